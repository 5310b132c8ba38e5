/*
 * Trace events of the legacy vsyscall page (system "vsyscall"): each call
 * into it about to be emulated, by slot number.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_vsyscall.h>

namespace {

const char VSYSCALL[] = "vsyscall";

struct trace_event_raw_emulate_vsyscall {
	struct trace_entry ent;
	int nr;
};
static_assert(sizeof(trace_event_raw_emulate_vsyscall) == 20);

void fill_emulate_vsyscall(trace_event_raw_emulate_vsyscall *e, int nr) { e->nr = nr; }
void output_emulate_vsyscall(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_emulate_vsyscall>(ent);
	trace_seq_printf(s, "nr = %d\n", e->nr);
}
const struct ftrace_event_field emulate_vsyscall_fields[] = {
	TRACE_FIELD(trace_event_raw_emulate_vsyscall, "int", nr, 1),
};
const char print_fmt_emulate_vsyscall[] = "\"nr = %d\", REC->nr";

} // namespace

TRACE_EVENT_CLASS(VSYSCALL, emulate_vsyscall);
TRACE_EVENT_DEFINE(emulate_vsyscall, emulate_vsyscall);
