/*
 * Trace events of NMI handling (system "nmi"): each handler run, by name,
 * with its running time and its result.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_nmi.h>

namespace {

// Records one NMI handler run as its address, running time and result, and prints it later from
// the record. All values arrive ready-made as arguments and have a fixed size, so no size function
// is needed.
const char NMI[] = "nmi";

struct trace_event_raw_nmi_handler {
	struct trace_entry ent;
	void *handler;
	s64 delta_ns;
	int handled;
};
static_assert(sizeof(trace_event_raw_nmi_handler) == 40);
// Four bytes of tail padding follow handled and bring the size to 40.
static_assert(__builtin_offsetof(trace_event_raw_nmi_handler, handled) == 32);

void fill_nmi_handler(trace_event_raw_nmi_handler *e, void *handler, s64 delta_ns, int handled)
{
	e->handler = handler;
	e->delta_ns = delta_ns;
	e->handled = handled;
}
void output_nmi_handler(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_nmi_handler>(ent);
	// The handler is stored as an address; %ps looks up its symbol name at print time, and the
	// parentheses are plain text.
	trace_seq_printf(s, "%ps() delta_ns: %lld handled: %d\n", e->handler, (long long)e->delta_ns, e->handled);
}
const struct ftrace_event_field nmi_handler_fields[] = {
	TRACE_FIELD(trace_event_raw_nmi_handler, "void *", handler, 0),
	TRACE_FIELD(trace_event_raw_nmi_handler, "s64", delta_ns, 1),
	TRACE_FIELD(trace_event_raw_nmi_handler, "int", handled, 1),
};
const char print_fmt_nmi_handler[] =
	"\"%ps() delta_ns: %lld handled: %d\", REC->handler, REC->delta_ns, REC->handled";

} // namespace

TRACE_EVENT_CLASS(NMI, nmi_handler);
TRACE_EVENT_DEFINE(nmi_handler, nmi_handler);
