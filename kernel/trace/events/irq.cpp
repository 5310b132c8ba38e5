/*
 * Trace events of the interrupt core (system "irq"): each hard-interrupt
 * handler run with its result, and softirqs raised and run.
 */
#include "../trace_event_class.h"

#include <varno/interrupt.h>
#include <varno/sprintf.h>
#include <varno/trace_events_irq.h>

namespace {

// Records which interrupt handler ran and what it returned, and which softirq was raised, entered
// or left. Each class pairs a fill function, run when the event happens, with an output function
// that formats the stored record later, plus a field table and a format string for readers of raw
// records. The handler's name is stored only on entry, so an exit line is understood together with
// the entry before it. The softirq format string also depends on an enumeration map, registered at
// the end, that turns its symbolic constants into numbers.
const char IRQ[] = "irq";

struct trace_event_raw_irq_handler_entry {
	struct trace_entry ent;
	int irq;
	u32 __data_loc_name;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_irq_handler_entry) == 24);

// Measures the same action->name that fill_irq_handler_entry stores; the two must stay in step.
// The interrupt number is part of the fixed 24 bytes and adds nothing here.
u32 size_irq_handler_entry(int, struct irqaction *action) { return trace_dyn_strlen(action->name); }
void fill_irq_handler_entry(trace_event_raw_irq_handler_entry *e, trace_dyn_writer &w, int irq,
			    struct irqaction *action)
{
	e->irq = irq;
	w.string(e->__data_loc_name, action->name);
}
void output_irq_handler_entry(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_irq_handler_entry>(ent);
	trace_seq_printf(s, "irq=%d name=%s\n", e->irq, trace_event_str(e, e->__data_loc_name));
}
const struct ftrace_event_field irq_handler_entry_fields[] = {
	TRACE_FIELD(trace_event_raw_irq_handler_entry, "int", irq, 1),
	TRACE_FIELD_DYN(trace_event_raw_irq_handler_entry, "char", name, 1),
};
const char print_fmt_irq_handler_entry[] = "\"irq=%d name=%s\", REC->irq, __get_str(name)";

struct trace_event_raw_irq_handler_exit {
	struct trace_entry ent;
	int irq;
	int ret;
};
static_assert(sizeof(trace_event_raw_irq_handler_exit) == 24);

// The action is accepted because the event passes it, but it is not recorded. With several
// handlers on one interrupt, the name has to be taken from the matching irq_handler_entry record.
void fill_irq_handler_exit(trace_event_raw_irq_handler_exit *e, int irq, struct irqaction *, int ret)
{
	e->irq = irq;
	e->ret = ret;
}
void output_irq_handler_exit(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_irq_handler_exit>(ent);
	// Any nonzero result counts as handled, so 1 and 2 print the same word and only 0 prints
	// unhandled. The exact number stays available in the raw ret field.
	trace_seq_printf(s, "irq=%d ret=%s\n", e->irq, e->ret ? "handled" : "unhandled");
}
const struct ftrace_event_field irq_handler_exit_fields[] = {
	TRACE_FIELD(trace_event_raw_irq_handler_exit, "int", irq, 1),
	TRACE_FIELD(trace_event_raw_irq_handler_exit, "int", ret, 1),
};
const char print_fmt_irq_handler_exit[] = "\"irq=%d ret=%s\", REC->irq, REC->ret ? \"handled\" : \"unhandled\"";

struct trace_event_raw_softirq {
	struct trace_entry ent;
	unsigned int vec;
};
static_assert(sizeof(trace_event_raw_softirq) == 20);

void fill_softirq(trace_event_raw_softirq *e, unsigned int vec_nr) { e->vec = vec_nr; }
void output_softirq(struct trace_seq *s, struct trace_entry *ent)
{
	// Indexed by the softirq number, so the order must match the enumeration: vec 3 selects the
	// fourth name and prints vec=3 [action=NET_RX]. A new softirq needs an entry here, in the
	// format string and in softirq_maps.
	static const char *const names[] = { "HI",	"TIMER", "NET_TX", "NET_RX",  "BLOCK",
					     "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU" };
	auto *e = trace_event_rec<trace_event_raw_softirq>(ent);
	trace_symbol_buf other;
	trace_seq_printf(s, "vec=%u [action=%s]\n", e->vec, trace_symbol_name(e->vec, names, other));
}
const struct ftrace_event_field softirq_fields[] = { TRACE_FIELD(trace_event_raw_softirq, "unsigned int", vec, 0) };
/* Writable: the enumeration map below puts the numbers in place of the softirqs' names. */
char print_fmt_softirq[] =
	"\"vec=%u [action=%s]\", REC->vec, __print_symbolic(REC->vec, { HI_SOFTIRQ, \"HI\" }, { TIMER_SOFTIRQ, "
	"\"TIMER\" }, { NET_TX_SOFTIRQ, \"NET_TX\" }, { NET_RX_SOFTIRQ, \"NET_RX\" }, { BLOCK_SOFTIRQ, \"BLOCK\" }, "
	"{ IRQ_POLL_SOFTIRQ, \"IRQ_POLL\" }, { TASKLET_SOFTIRQ, \"TASKLET\" }, { SCHED_SOFTIRQ, \"SCHED\" }, { "
	"HRTIMER_SOFTIRQ, \"HRTIMER\" }, { RCU_SOFTIRQ, \"RCU\" })";

// Outside readers cannot resolve kernel enumerators, so each symbol used in print_fmt_softirq has
// an entry here with its value. For NET_RX_SOFTIRQ the pair in the format string then starts with
// the number instead of the symbol. The first member limits the entry to this system.
struct trace_enum_map softirq_maps[] = {
	{ IRQ, "HI_SOFTIRQ", HI_SOFTIRQ },	     { IRQ, "TIMER_SOFTIRQ", TIMER_SOFTIRQ },
	{ IRQ, "NET_TX_SOFTIRQ", NET_TX_SOFTIRQ },   { IRQ, "NET_RX_SOFTIRQ", NET_RX_SOFTIRQ },
	{ IRQ, "BLOCK_SOFTIRQ", BLOCK_SOFTIRQ },     { IRQ, "IRQ_POLL_SOFTIRQ", IRQ_POLL_SOFTIRQ },
	{ IRQ, "TASKLET_SOFTIRQ", TASKLET_SOFTIRQ }, { IRQ, "SCHED_SOFTIRQ", SCHED_SOFTIRQ },
	{ IRQ, "HRTIMER_SOFTIRQ", HRTIMER_SOFTIRQ }, { IRQ, "RCU_SOFTIRQ", RCU_SOFTIRQ },
};

} // namespace

TRACE_EVENT_CLASS_DYN(IRQ, irq_handler_entry);
TRACE_EVENT_DEFINE(irq_handler_entry, irq_handler_entry);
TRACE_EVENT_CLASS(IRQ, irq_handler_exit);
TRACE_EVENT_DEFINE(irq_handler_exit, irq_handler_exit);
// The three softirq events share one record and one line format; only the event itself tells
// raise, entry and exit apart.
TRACE_EVENT_CLASS(IRQ, softirq);
TRACE_EVENT_DEFINE(softirq_entry, softirq);
TRACE_EVENT_DEFINE(softirq_exit, softirq);
TRACE_EVENT_DEFINE(softirq_raise, softirq);

// Registers the table; without it the format string would keep the symbolic names.
TRACE_ENUM_MAPS(softirq_maps);
