/*
 * Trace events of the GPIO library (system "gpio"): a line's direction
 * set, and its value read or set, by global line number.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_gpio.h>

namespace {

// System name shared by the two classes below.
const char GPIO[] = "gpio";

struct trace_event_raw_gpio_direction {
	struct trace_entry ent;
	unsigned gpio;
	// Used as a truth value: anything but 0 is printed as in.
	int in;
	int err;
};
// 16 bytes of ent and three 4-byte members, with no padding.
static_assert(sizeof(trace_event_raw_gpio_direction) == 28);

void fill_gpio_direction(trace_event_raw_gpio_direction *e, unsigned gpio, int in, int err)
{
	e->gpio = gpio;
	e->in = in;
	e->err = err;
}

void output_gpio_direction(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_gpio_direction>(ent);
	trace_seq_printf(s, "%u %3s (%d)\n", e->gpio, e->in ? "in" : "out", e->err);
}

const struct ftrace_event_field gpio_direction_fields[] = {
	TRACE_FIELD(trace_event_raw_gpio_direction, "unsigned", gpio, 0),
	TRACE_FIELD(trace_event_raw_gpio_direction, "int", in, 1),
	TRACE_FIELD(trace_event_raw_gpio_direction, "int", err, 1),
};
// Repeats the choice between in and out, because the record holds the number and not the word.
const char print_fmt_gpio_direction[] = "\"%u %3s (%d)\", REC->gpio, REC->in ? \"in\" : \"out\", REC->err";

struct trace_event_raw_gpio_value {
	struct trace_entry ent;
	unsigned gpio;
	// Tells a read from a write: nonzero prints get, 0 prints set.
	int get;
	int value;
};
static_assert(sizeof(trace_event_raw_gpio_value) == 28);

// value is stored as given for both directions, so get has to be looked at to know whether it was
// read or written.
void fill_gpio_value(trace_event_raw_gpio_value *e, unsigned gpio, int get, int value)
{
	e->gpio = gpio;
	e->get = get;
	e->value = value;
}

void output_gpio_value(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_gpio_value>(ent);
	trace_seq_printf(s, "%u %3s %d\n", e->gpio, e->get ? "get" : "set", e->value);
}

const struct ftrace_event_field gpio_value_fields[] = {
	TRACE_FIELD(trace_event_raw_gpio_value, "unsigned", gpio, 0),
	TRACE_FIELD(trace_event_raw_gpio_value, "int", get, 1),
	TRACE_FIELD(trace_event_raw_gpio_value, "int", value, 1),
};
// Both words have three letters, so %3s adds no padding here.
const char print_fmt_gpio_value[] = "\"%u %3s %d\", REC->gpio, REC->get ? \"get\" : \"set\", REC->value";

} // namespace

TRACE_EVENT_CLASS(GPIO, gpio_direction);
TRACE_EVENT_DEFINE(gpio_direction, gpio_direction);
TRACE_EVENT_CLASS(GPIO, gpio_value);
TRACE_EVENT_DEFINE(gpio_value, gpio_value);
