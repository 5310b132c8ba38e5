/*
 * Trace events of the out-of-memory killer (system "oom"): a process's
 * score adjustment changed.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_oom.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/string.h>

namespace {

// Records a task's pid, name and OOM score adjustment, and prints them as one line. The fill
// function copies the values into a fixed-size record, so the output function needs no live task
// when the trace is read. The field table and format string describe that record to readers and
// must change with it.
const char OOM[] = "oom";

struct trace_event_raw_oom_score_adj_update {
	struct trace_entry ent;
	pid_t pid;
	char comm[16];
	short oom_score_adj;
	char __data[0];
};
// With pid at 16, comm at 20 and the short at 36, __data lands at 38; int alignment rounds the
// size to 40.
static_assert(sizeof(trace_event_raw_oom_score_adj_update) == 40 &&
	      __builtin_offsetof(trace_event_raw_oom_score_adj_update, __data) == 38);

void fill_oom_score_adj_update(trace_event_raw_oom_score_adj_update *e, struct task_struct *task)
{
	e->pid = task->pid;
	// Takes all 16 bytes, terminator included, because the later %s needs it to stop.
	memcpy(e->comm, task->comm, sizeof(e->comm));
	e->oom_score_adj = task->signal->oom_score_adj;
}
void output_oom_score_adj_update(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_oom_score_adj_update>(ent);
	trace_seq_printf(s, "pid=%d comm=%s oom_score_adj=%hd\n", e->pid, e->comm, e->oom_score_adj);
}
const struct ftrace_event_field oom_score_adj_update_fields[] = {
	TRACE_FIELD(trace_event_raw_oom_score_adj_update, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_oom_score_adj_update, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_oom_score_adj_update, "short", oom_score_adj, 1),
};
const char print_fmt_oom_score_adj_update[] =
	"\"pid=%d comm=%s oom_score_adj=%hd\", REC->pid, REC->comm, REC->oom_score_adj";

} // namespace

TRACE_EVENT_CLASS(OOM, oom_score_adj_update);
TRACE_EVENT_DEFINE(oom_score_adj_update, oom_score_adj_update);
