/*
 * Trace events of the process life cycle (system "sched"): a dead task
 * freed after its grace period, a task waited for until it is off its
 * processor, a wait for children started, a new
 * program executed, a kernel thread stopped with its result, a priority
 * inherited through a lock and a task found hung. The switch, wake-up, migration, fork and exit events
 * are the tracing core's own (trace_events.cpp).
 */
#include "../trace_event_class.h"

#include <varno/binfmts.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/trace_events_sched.h>

namespace {

const char SCHED[] = "sched";

/* A task by name, number and priority. */
struct trace_event_raw_sched_process_template {
	struct trace_entry ent;
	char comm[16];
	pid_t pid;
	int prio;
};
static_assert(sizeof(trace_event_raw_sched_process_template) == 40);

void fill_sched_process_template(trace_event_raw_sched_process_template *e, struct task_struct *p)
{
	memcpy(e->comm, p->comm, sizeof(e->comm));
	e->pid = p->pid;
	e->prio = p->prio;
}
void output_sched_process_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_process_template>(ent);
	trace_seq_printf(s, "comm=%s pid=%d prio=%d\n", e->comm, e->pid, e->prio);
}
const struct ftrace_event_field sched_process_template_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_process_template, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_sched_process_template, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_sched_process_template, "int", prio, 1),
};
const char print_fmt_sched_process_template[] = "\"comm=%s pid=%d prio=%d\", REC->comm, REC->pid, REC->prio";

/* The waiting task, and the number of the awaited process (0: any child). */
struct trace_event_raw_sched_process_wait {
	struct trace_entry ent;
	char comm[16];
	pid_t pid;
	int prio;
};
static_assert(sizeof(trace_event_raw_sched_process_wait) == 40);

void fill_sched_process_wait(trace_event_raw_sched_process_wait *e, struct pid *pid)
{
	memcpy(e->comm, current->comm, sizeof(e->comm));
	e->pid = pid ? pid->numbers[0].nr : 0;
	e->prio = current->prio;
}
void output_sched_process_wait(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_process_wait>(ent);
	trace_seq_printf(s, "comm=%s pid=%d prio=%d\n", e->comm, e->pid, e->prio);
}
const struct ftrace_event_field sched_process_wait_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_process_wait, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_sched_process_wait, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_sched_process_wait, "int", prio, 1),
};
const char print_fmt_sched_process_wait[] = "\"comm=%s pid=%d prio=%d\", REC->comm, REC->pid, REC->prio";

/* The program's file name, with the task's number before and after exec. */
struct trace_event_raw_sched_process_exec {
	struct trace_entry ent;
	u32 __data_loc_filename;
	pid_t pid;
	pid_t old_pid;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_sched_process_exec) == 28);
static_assert(__builtin_offsetof(trace_event_raw_sched_process_exec, __data) == 28);

u32 size_sched_process_exec(struct task_struct *, pid_t, struct varno_binprm *bprm)
{
	return trace_dyn_strlen(bprm->filename);
}
void fill_sched_process_exec(trace_event_raw_sched_process_exec *e, trace_dyn_writer &w, struct task_struct *p,
			     pid_t old_pid, struct varno_binprm *bprm)
{
	w.string(e->__data_loc_filename, bprm->filename);
	e->pid = p->pid;
	e->old_pid = old_pid;
}
void output_sched_process_exec(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_process_exec>(ent);
	trace_seq_printf(s, "filename=%s pid=%d old_pid=%d\n", trace_event_str(e, e->__data_loc_filename), e->pid,
			 e->old_pid);
}
const struct ftrace_event_field sched_process_exec_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_sched_process_exec, "char", filename, 1),
	TRACE_FIELD(trace_event_raw_sched_process_exec, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_sched_process_exec, "pid_t", old_pid, 1),
};
const char print_fmt_sched_process_exec[] =
	"\"filename=%s pid=%d old_pid=%d\", __get_str(filename), REC->pid, REC->old_pid";

/* A task by name and number. */
struct trace_event_raw_sched_kthread_stop {
	struct trace_entry ent;
	char comm[16];
	pid_t pid;
};
static_assert(sizeof(trace_event_raw_sched_kthread_stop) == 36);

void fill_sched_kthread_stop(trace_event_raw_sched_kthread_stop *e, struct task_struct *t)
{
	memcpy(e->comm, t->comm, sizeof(e->comm));
	e->pid = t->pid;
}
void output_sched_kthread_stop(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_kthread_stop>(ent);
	trace_seq_printf(s, "comm=%s pid=%d\n", e->comm, e->pid);
}
const struct ftrace_event_field sched_kthread_stop_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_kthread_stop, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_sched_kthread_stop, "pid_t", pid, 1),
};
const char print_fmt_sched_kthread_stop[] = "\"comm=%s pid=%d\", REC->comm, REC->pid";

struct trace_event_raw_sched_kthread_stop_ret {
	struct trace_entry ent;
	int ret;
};
static_assert(sizeof(trace_event_raw_sched_kthread_stop_ret) == 20);

void fill_sched_kthread_stop_ret(trace_event_raw_sched_kthread_stop_ret *e, int ret) { e->ret = ret; }
void output_sched_kthread_stop_ret(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_kthread_stop_ret>(ent);
	trace_seq_printf(s, "ret=%d\n", e->ret);
}
const struct ftrace_event_field sched_kthread_stop_ret_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_kthread_stop_ret, "int", ret, 1),
};
const char print_fmt_sched_kthread_stop_ret[] = "\"ret=%d\", REC->ret";

/* The priority a task has and the one it takes from the top waiter of its locks (its own without one). */
struct trace_event_raw_sched_pi_setprio {
	struct trace_entry ent;
	char comm[16];
	pid_t pid;
	int oldprio;
	int newprio;
};
static_assert(sizeof(trace_event_raw_sched_pi_setprio) == 44);

void fill_sched_pi_setprio(trace_event_raw_sched_pi_setprio *e, struct task_struct *tsk, struct task_struct *pi_task)
{
	memcpy(e->comm, tsk->comm, sizeof(e->comm));
	e->pid = tsk->pid;
	e->oldprio = tsk->prio;
	e->newprio = pi_task ? pi_task->prio : tsk->prio;
}
void output_sched_pi_setprio(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_pi_setprio>(ent);
	trace_seq_printf(s, "comm=%s pid=%d oldprio=%d newprio=%d\n", e->comm, e->pid, e->oldprio, e->newprio);
}
const struct ftrace_event_field sched_pi_setprio_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_pi_setprio, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_sched_pi_setprio, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_sched_pi_setprio, "int", oldprio, 1),
	TRACE_FIELD(trace_event_raw_sched_pi_setprio, "int", newprio, 1),
};
const char print_fmt_sched_pi_setprio[] =
	"\"comm=%s pid=%d oldprio=%d newprio=%d\", REC->comm, REC->pid, REC->oldprio, REC->newprio";

struct trace_event_raw_sched_process_hang {
	struct trace_entry ent;
	char comm[16];
	pid_t pid;
};
static_assert(sizeof(trace_event_raw_sched_process_hang) == 36);

void fill_sched_process_hang(trace_event_raw_sched_process_hang *e, struct task_struct *tsk)
{
	memcpy(e->comm, tsk->comm, sizeof(e->comm));
	e->pid = tsk->pid;
}
void output_sched_process_hang(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_process_hang>(ent);
	trace_seq_printf(s, "comm=%s pid=%d\n", e->comm, e->pid);
}
const struct ftrace_event_field sched_process_hang_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_process_hang, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_sched_process_hang, "pid_t", pid, 1),
};
const char print_fmt_sched_process_hang[] = "\"comm=%s pid=%d\", REC->comm, REC->pid";

} // namespace

TRACE_EVENT_DEFINE(SCHED, sched_process_free, sched_process_template);
TRACE_EVENT_DEFINE(SCHED, sched_wait_task, sched_process_template);
TRACE_EVENT_DEFINE(SCHED, sched_process_wait, sched_process_wait);
TRACE_EVENT_DEFINE_DYN(SCHED, sched_process_exec, sched_process_exec);
TRACE_EVENT_DEFINE(SCHED, sched_kthread_stop, sched_kthread_stop);
TRACE_EVENT_DEFINE(SCHED, sched_kthread_stop_ret, sched_kthread_stop_ret);
TRACE_EVENT_DEFINE(SCHED, sched_pi_setprio, sched_pi_setprio);
TRACE_EVENT_DEFINE(SCHED, sched_process_hang, sched_process_hang);
