/*
 * Trace events of tasks (system "task"): a task created by fork or clone,
 * with its flags, and a task given a new name.
 */
#include "../trace_event_class.h"

#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <varno/trace_events_task.h>

namespace {

const char TASK[] = "task";

struct trace_event_raw_task_newtask {
	struct trace_entry ent;
	pid_t pid;
	char comm[16];
	unsigned long clone_flags;
	short oom_score_adj;
};
static_assert(sizeof(trace_event_raw_task_newtask) == 56);
static_assert(__builtin_offsetof(trace_event_raw_task_newtask, clone_flags) == 40);

void fill_task_newtask(trace_event_raw_task_newtask *e, struct task_struct *task, unsigned long clone_flags)
{
	e->pid = task->pid;
	memcpy(e->comm, task->comm, sizeof(e->comm));
	e->clone_flags = clone_flags;
	e->oom_score_adj = task->signal->oom_score_adj;
}
void output_task_newtask(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_task_newtask>(ent);
	trace_seq_printf(s, "pid=%d comm=%s clone_flags=%lx oom_score_adj=%hd\n", e->pid, e->comm, e->clone_flags,
			 e->oom_score_adj);
}
const struct ftrace_event_field task_newtask_fields[] = {
	TRACE_FIELD(trace_event_raw_task_newtask, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_task_newtask, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_task_newtask, "unsigned long", clone_flags, 0),
	TRACE_FIELD(trace_event_raw_task_newtask, "short", oom_score_adj, 1),
};
const char print_fmt_task_newtask[] = "\"pid=%d comm=%s clone_flags=%lx oom_score_adj=%hd\", REC->pid, REC->comm, "
				      "REC->clone_flags, REC->oom_score_adj";

struct trace_event_raw_task_rename {
	struct trace_entry ent;
	pid_t pid;
	char oldcomm[16];
	char newcomm[16];
	short oom_score_adj;
};
static_assert(sizeof(trace_event_raw_task_rename) == 56);
static_assert(__builtin_offsetof(trace_event_raw_task_rename, oom_score_adj) == 52);

void fill_task_rename(trace_event_raw_task_rename *e, struct task_struct *task, const char *comm)
{
	e->pid = task->pid;
	memcpy(e->oldcomm, task->comm, sizeof(e->oldcomm));
	strlcpy(e->newcomm, comm, sizeof(e->newcomm));
	e->oom_score_adj = task->signal->oom_score_adj;
}
void output_task_rename(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_task_rename>(ent);
	trace_seq_printf(s, "pid=%d oldcomm=%s newcomm=%s oom_score_adj=%hd\n", e->pid, e->oldcomm, e->newcomm,
			 e->oom_score_adj);
}
const struct ftrace_event_field task_rename_fields[] = {
	TRACE_FIELD(trace_event_raw_task_rename, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_task_rename, "char[16]", oldcomm, 1),
	TRACE_FIELD(trace_event_raw_task_rename, "char[16]", newcomm, 1),
	TRACE_FIELD(trace_event_raw_task_rename, "short", oom_score_adj, 1),
};
const char print_fmt_task_rename[] = "\"pid=%d oldcomm=%s newcomm=%s oom_score_adj=%hd\", REC->pid, REC->oldcomm, "
				     "REC->newcomm, REC->oom_score_adj";

} // namespace

TRACE_EVENT_CLASS(TASK, task_newtask);
TRACE_EVENT_DEFINE(task_newtask, task_newtask);
TRACE_EVENT_CLASS(TASK, task_rename);
TRACE_EVENT_DEFINE(task_rename, task_rename);
