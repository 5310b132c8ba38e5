/*
 * Trace events of the process life cycle (system "sched"): a dead task
 * freed after its grace period, a task waited for until it is off its
 * processor, a wait for children started, a new
 * program executed, a kernel thread stopped with its result, a priority
 * inherited through a lock and a task found hung; a task being woken and
 * one moved to another processor; the statistics' waits, sleeps and run
 * times; NUMA balancing's moves, swaps and failed moves; and an idle
 * processor woken through its polled flag. The switch, wake-up, fork and
 * exit events are the tracing core's own (trace_events.cpp).
 */
#include "../trace_event_class.h"

#include <varno/binfmts.h>
#include <varno/pid.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/topology.h>
#include <varno/trace_events_sched.h>

namespace {

// The classes here other than sched_process_exec have a fixed size: task names are copied into
// 16-byte arrays, so no size_ function or string writer is needed and they are declared with
// TRACE_EVENT_CLASS. Exec records a file name of varying length and uses the _DYN form.
const char SCHED[] = "sched";

/* A task by name, number and priority. */
struct trace_event_raw_sched_process_template {
	struct trace_entry ent;
	char comm[16];
	pid_t pid;
	int prio;
};
// Adds up as 16 for ent, 16 for comm and four each for pid and prio. Several records below begin
// with the same run of ent, comm and pid, which ends at offset 36.
static_assert(sizeof(trace_event_raw_sched_process_template) == 40);

void fill_sched_process_template(trace_event_raw_sched_process_template *e, struct task_struct *p)
{
	// Copies the full 16 bytes whatever the length of the name, so p->comm must be at least that
	// long, and printing with %s relies on a terminating zero within the array.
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
// Keeps to the format string of output_sched_process_template, without its trailing newline.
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
	// This number belongs to the awaited process while comm and prio around it belong to the
	// waiter, so "comm=sh pid=812 prio=120" does not mean that sh is 812. numbers[0] is the number
	// in the outermost pid namespace; a null pid is recorded as 0.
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
// The members end at 28 with no tail padding, so __data and sizeof agree here; this second
// assertion pins the place where the file name may begin.
static_assert(__builtin_offsetof(trace_event_raw_sched_process_exec, __data) == 28);

u32 size_sched_process_exec(struct task_struct *, pid_t, struct varno_binprm *bprm)
{
	// Just the file name varies in length; the task and the old number are accepted so that the
	// arguments match those of the fill function.
	return trace_dyn_strlen(bprm->filename);
}
void fill_sched_process_exec(trace_event_raw_sched_process_exec *e, trace_dyn_writer &w, struct task_struct *p,
			     pid_t old_pid, struct varno_binprm *bprm)
{
	w.string(e->__data_loc_filename, bprm->filename);
	// The task holds its number after the exec, so the earlier one has to be passed in. When
	// thread 105 of process 100 executes a program, it takes over the leader's number and the line
	// shows "pid=100 old_pid=105"; for a process with a single thread both are equal.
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

// Holds the result without a task: the line "ret=0" does not say which thread was stopped, so it
// has to be read alongside the sched_kthread_stop records.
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
	// The old priority is read from the task when the event fires, so it has to fire before
	// tsk->prio is changed, or oldprio would already show the new value.
	e->oldprio = tsk->prio;
	// A null pi_task means there is no waiter to inherit from, and then newprio equals oldprio. A
	// task at 120 with a waiter at 98 prints "oldprio=120 newprio=98"; without the waiter it
	// prints 120 twice.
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

// Has the same members as the record of sched_kthread_stop but is a class of its own, so a change
// to one leaves the other as it is.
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

/* A task being woken, on the processor it is on when the event fires. */
struct trace_event_raw_sched_wakeup_template {
	struct trace_entry ent;
	char comm[16];
	pid_t pid;
	int prio;
	int success;
	int target_cpu;
};
static_assert(sizeof(trace_event_raw_sched_wakeup_template) == 48);

void fill_sched_wakeup_template(trace_event_raw_sched_wakeup_template *e, struct task_struct *p)
{
	memcpy(e->comm, p->comm, sizeof(e->comm));
	e->pid = p->pid;
	e->prio = p->prio;
	// A constant, so it says nothing about the outcome of the wake-up. The field table lists it
	// for readers of the raw record, while the printed line leaves it out.
	e->success = 1;
	// The processor is taken from the task at this moment; if another one is chosen later in the
	// wake-up, this record does not show it.
	e->target_cpu = (int)task_cpu(p);
}
void output_sched_wakeup_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_wakeup_template>(ent);
	// %03d pads with zeros to three digits, so processor 5 prints as "target_cpu=005".
	// sched_migrate_task prints its processors without padding.
	trace_seq_printf(s, "comm=%s pid=%d prio=%d target_cpu=%03d\n", e->comm, e->pid, e->prio, e->target_cpu);
}
const struct ftrace_event_field sched_wakeup_template_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_wakeup_template, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_sched_wakeup_template, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_sched_wakeup_template, "int", prio, 1),
	TRACE_FIELD(trace_event_raw_sched_wakeup_template, "int", success, 1),
	TRACE_FIELD(trace_event_raw_sched_wakeup_template, "int", target_cpu, 1),
};
const char print_fmt_sched_wakeup_template[] =
	"\"comm=%s pid=%d prio=%d target_cpu=%03d\", REC->comm, REC->pid, REC->prio, REC->target_cpu";

/* A task moved: the processor it is on before the move and the one it goes to. */
struct trace_event_raw_sched_migrate_task {
	struct trace_entry ent;
	char comm[16];
	pid_t pid;
	int prio;
	int orig_cpu;
	int dest_cpu;
};
static_assert(sizeof(trace_event_raw_sched_migrate_task) == 48);

void fill_sched_migrate_task(trace_event_raw_sched_migrate_task *e, struct task_struct *p, int dest_cpu)
{
	memcpy(e->comm, p->comm, sizeof(e->comm));
	e->pid = p->pid;
	e->prio = p->prio;
	// Read from the task and not passed in, so the event has to fire while p still counts as being
	// on its old processor. With p on 2 and dest_cpu 5, the record holds 2 and 5; fired after the
	// move, both would be 5.
	e->orig_cpu = (int)task_cpu(p);
	e->dest_cpu = dest_cpu;
}
void output_sched_migrate_task(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_migrate_task>(ent);
	trace_seq_printf(s, "comm=%s pid=%d prio=%d orig_cpu=%d dest_cpu=%d\n", e->comm, e->pid, e->prio,
			 e->orig_cpu, e->dest_cpu);
}
const struct ftrace_event_field sched_migrate_task_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_migrate_task, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_sched_migrate_task, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_sched_migrate_task, "int", prio, 1),
	TRACE_FIELD(trace_event_raw_sched_migrate_task, "int", orig_cpu, 1),
	TRACE_FIELD(trace_event_raw_sched_migrate_task, "int", dest_cpu, 1),
};
const char print_fmt_sched_migrate_task[] = "\"comm=%s pid=%d prio=%d orig_cpu=%d dest_cpu=%d\", REC->comm, "
					    "REC->pid, REC->prio, REC->orig_cpu, REC->dest_cpu";

/* A span of a task's time the statistics measured, in nanoseconds. */
struct trace_event_raw_sched_stat_template {
	struct trace_entry ent;
	char comm[16];
	pid_t pid;
	u64 delay;
};
// comm and pid end at 36, and the eight-byte alignment of delay leaves a gap of four bytes, so 40
// + 8 gives 48.
static_assert(sizeof(trace_event_raw_sched_stat_template) == 48);
// The size alone would not catch a reordering: with delay at 32 and pid at 40, the struct would
// still round up to 48.
static_assert(__builtin_offsetof(trace_event_raw_sched_stat_template, delay) == 40);

void fill_sched_stat_template(trace_event_raw_sched_stat_template *e, struct task_struct *tsk, u64 delay)
{
	memcpy(e->comm, tsk->comm, sizeof(e->comm));
	e->pid = tsk->pid;
	e->delay = delay;
}
void output_sched_stat_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_stat_template>(ent);
	// The cast makes the argument match %Lu whatever type u64 stands for.
	trace_seq_printf(s, "comm=%s pid=%d delay=%Lu [ns]\n", e->comm, e->pid, (unsigned long long)e->delay);
}
const struct ftrace_event_field sched_stat_template_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_stat_template, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_sched_stat_template, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_sched_stat_template, "u64", delay, 0),
};
const char print_fmt_sched_stat_template[] =
	"\"comm=%s pid=%d delay=%Lu [ns]\", REC->comm, REC->pid, (unsigned long long)REC->delay";

/* Run time charged to a task, and its virtual run time after the charge. */
struct trace_event_raw_sched_stat_runtime {
	struct trace_entry ent;
	char comm[16];
	pid_t pid;
	u64 runtime;
	u64 vruntime;
};
// The same four-byte gap after pid puts runtime at 40 and vruntime at 48.
static_assert(sizeof(trace_event_raw_sched_stat_runtime) == 56);

void fill_sched_stat_runtime(trace_event_raw_sched_stat_runtime *e, struct task_struct *tsk, u64 runtime,
			     u64 vruntime)
{
	memcpy(e->comm, tsk->comm, sizeof(e->comm));
	e->pid = tsk->pid;
	e->runtime = runtime;
	e->vruntime = vruntime;
}
void output_sched_stat_runtime(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_stat_runtime>(ent);
	trace_seq_printf(s, "comm=%s pid=%d runtime=%Lu [ns] vruntime=%Lu [ns]\n", e->comm, e->pid,
			 (unsigned long long)e->runtime, (unsigned long long)e->vruntime);
}
const struct ftrace_event_field sched_stat_runtime_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_stat_runtime, "char[16]", comm, 1),
	TRACE_FIELD(trace_event_raw_sched_stat_runtime, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_sched_stat_runtime, "u64", runtime, 0),
	TRACE_FIELD(trace_event_raw_sched_stat_runtime, "u64", vruntime, 0),
};
// The type name "unsigned long long" is split across two string literals, which the compiler
// joins, so the space at the end of the first piece matters.
const char print_fmt_sched_stat_runtime[] =
	"\"comm=%s pid=%d runtime=%Lu [ns] vruntime=%Lu [ns]\", REC->comm, REC->pid, (unsigned long "
	"long)REC->runtime, (unsigned long long)REC->vruntime";

/* A task NUMA balancing moves (or failed to move), with the nodes of both processors. */
struct trace_event_raw_sched_move_task_template {
	struct trace_entry ent;
	pid_t pid;
	pid_t tgid;
	pid_t ngid;
	int src_cpu;
	int src_nid;
	int dst_cpu;
	int dst_nid;
};
// Seven members of four bytes follow ent, 16 + 28. There is no task name among them, so a reader
// who wants one has to match pid with other events.
static_assert(sizeof(trace_event_raw_sched_move_task_template) == 44);

void fill_sched_move_task_template(trace_event_raw_sched_move_task_template *e, struct task_struct *tsk,
				   int src_cpu, int dst_cpu)
{
	e->pid = tsk->pid;
	e->tgid = tsk->tgid;
	e->ngid = task_numa_group_id(tsk);
	e->src_cpu = src_cpu;
	// The caller passes processors alone, and their nodes are looked up here when the event fires.
	// On a machine with processors 0 to 7 on node 0 and 8 to 15 on node 1, a move from 3 to 12
	// gives src_nid=0 and dst_nid=1.
	e->src_nid = cpu_to_node(src_cpu);
	e->dst_cpu = dst_cpu;
	e->dst_nid = cpu_to_node(dst_cpu);
}
void output_sched_move_task_template(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_move_task_template>(ent);
	trace_seq_printf(s, "pid=%d tgid=%d ngid=%d src_cpu=%d src_nid=%d dst_cpu=%d dst_nid=%d\n", e->pid, e->tgid,
			 e->ngid, e->src_cpu, e->src_nid, e->dst_cpu, e->dst_nid);
}
const struct ftrace_event_field sched_move_task_template_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_move_task_template, "pid_t", pid, 1),
	TRACE_FIELD(trace_event_raw_sched_move_task_template, "pid_t", tgid, 1),
	TRACE_FIELD(trace_event_raw_sched_move_task_template, "pid_t", ngid, 1),
	TRACE_FIELD(trace_event_raw_sched_move_task_template, "int", src_cpu, 1),
	TRACE_FIELD(trace_event_raw_sched_move_task_template, "int", src_nid, 1),
	TRACE_FIELD(trace_event_raw_sched_move_task_template, "int", dst_cpu, 1),
	TRACE_FIELD(trace_event_raw_sched_move_task_template, "int", dst_nid, 1),
};
const char print_fmt_sched_move_task_template[] =
	"\"pid=%d tgid=%d ngid=%d src_cpu=%d src_nid=%d dst_cpu=%d dst_nid=%d\", REC->pid, REC->tgid, REC->ngid, "
	"REC->src_cpu, REC->src_nid, REC->dst_cpu, REC->dst_nid";

/* Two tasks exchanging processors. */
struct trace_event_raw_sched_swap_numa {
	struct trace_entry ent;
	pid_t src_pid;
	pid_t src_tgid;
	pid_t src_ngid;
	int src_cpu;
	int src_nid;
	pid_t dst_pid;
	pid_t dst_tgid;
	pid_t dst_ngid;
	int dst_cpu;
	int dst_nid;
};
// Two halves of five four-byte members each, the src half first: 16 + 40.
static_assert(sizeof(trace_event_raw_sched_swap_numa) == 56);

// The arguments come in pairs, each task followed by its processor. The processors are recorded as
// given and not read from the tasks, so crossing the pairs would yield a plausible but wrong
// record.
void fill_sched_swap_numa(trace_event_raw_sched_swap_numa *e, struct task_struct *src_tsk, int src_cpu,
			  struct task_struct *dst_tsk, int dst_cpu)
{
	e->src_pid = src_tsk->pid;
	e->src_tgid = src_tsk->tgid;
	e->src_ngid = task_numa_group_id(src_tsk);
	e->src_cpu = src_cpu;
	e->src_nid = cpu_to_node(src_cpu);
	e->dst_pid = dst_tsk->pid;
	e->dst_tgid = dst_tsk->tgid;
	e->dst_ngid = task_numa_group_id(dst_tsk);
	e->dst_cpu = dst_cpu;
	e->dst_nid = cpu_to_node(dst_cpu);
}
void output_sched_swap_numa(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_sched_swap_numa>(ent);
	trace_seq_printf(s,
			 "src_pid=%d src_tgid=%d src_ngid=%d src_cpu=%d src_nid=%d dst_pid=%d dst_tgid=%d "
			 "dst_ngid=%d dst_cpu=%d dst_nid=%d\n",
			 e->src_pid, e->src_tgid, e->src_ngid, e->src_cpu, e->src_nid, e->dst_pid, e->dst_tgid,
			 e->dst_ngid, e->dst_cpu, e->dst_nid);
}
const struct ftrace_event_field sched_swap_numa_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_swap_numa, "pid_t", src_pid, 1),
	TRACE_FIELD(trace_event_raw_sched_swap_numa, "pid_t", src_tgid, 1),
	TRACE_FIELD(trace_event_raw_sched_swap_numa, "pid_t", src_ngid, 1),
	TRACE_FIELD(trace_event_raw_sched_swap_numa, "int", src_cpu, 1),
	TRACE_FIELD(trace_event_raw_sched_swap_numa, "int", src_nid, 1),
	TRACE_FIELD(trace_event_raw_sched_swap_numa, "pid_t", dst_pid, 1),
	TRACE_FIELD(trace_event_raw_sched_swap_numa, "pid_t", dst_tgid, 1),
	TRACE_FIELD(trace_event_raw_sched_swap_numa, "pid_t", dst_ngid, 1),
	TRACE_FIELD(trace_event_raw_sched_swap_numa, "int", dst_cpu, 1),
	TRACE_FIELD(trace_event_raw_sched_swap_numa, "int", dst_nid, 1),
};
// Ten conversions and ten arguments in the same order. A member added to one half of the record
// belongs in the other half too, then in the field table, in the output function and here.
const char print_fmt_sched_swap_numa[] =
	"\"src_pid=%d src_tgid=%d src_ngid=%d src_cpu=%d src_nid=%d dst_pid=%d dst_tgid=%d dst_ngid=%d dst_cpu=%d "
	"dst_nid=%d\", REC->src_pid, REC->src_tgid, REC->src_ngid, REC->src_cpu, REC->src_nid, REC->dst_pid, "
	"REC->dst_tgid, REC->dst_ngid, REC->dst_cpu, REC->dst_nid";

// A processor is all there is to record, since the event is about the idle processor that was
// woken and not about a task.
struct trace_event_raw_sched_wake_idle_without_ipi {
	struct trace_entry ent;
	int cpu;
};
static_assert(sizeof(trace_event_raw_sched_wake_idle_without_ipi) == 20);

void fill_sched_wake_idle_without_ipi(trace_event_raw_sched_wake_idle_without_ipi *e, int cpu) { e->cpu = cpu; }
void output_sched_wake_idle_without_ipi(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "cpu=%d\n", trace_event_rec<trace_event_raw_sched_wake_idle_without_ipi>(ent)->cpu);
}
const struct ftrace_event_field sched_wake_idle_without_ipi_fields[] = {
	TRACE_FIELD(trace_event_raw_sched_wake_idle_without_ipi, "int", cpu, 1),
};
const char print_fmt_sched_wake_idle_without_ipi[] = "\"cpu=%d\", REC->cpu";

} // namespace

/* A perf event counts these records by the nanoseconds they report. */
template <> struct trace_event_perf_count<fill_sched_stat_template> {
	// The specialisation names the fill function, so it is tied to the class and not to one event:
	// all four events of sched_stat_template count by their delay. A wait with a delay of 5000
	// yields 5000 here. The parameters are those of the fill function without the record pointer.
	static u64 of(struct task_struct *, u64 delay) { return delay; }
};
// Counts the charge and leaves the third argument unused: runtime is what this one charge added,
// while vruntime is a standing total, so summing it over records would count the same time
// repeatedly.
template <> struct trace_event_perf_count<fill_sched_stat_runtime> {
	static u64 of(struct task_struct *, u64 runtime, u64) { return runtime; }
};
/* A wake-up and a measured wait are about their task, not the one running. */
template <> struct trace_event_perf_task<fill_sched_wakeup_template> {
	static struct task_struct *of(struct task_struct *p) { return p; }
};
// This class has both specialisations, one for the count and one for the task. A task that slept
// or waited was not running during that span, so the delay is credited to tsk and not to whichever
// task is current.
template <> struct trace_event_perf_task<fill_sched_stat_template> {
	static struct task_struct *of(struct task_struct *tsk, u64) { return tsk; }
};

// The specialisations above have to stand before these lines, because C++ requires a template to
// be specialised before a use that would instantiate its general version. Moved below, they would
// come too late for the classes they are meant for.
TRACE_EVENT_CLASS(SCHED, sched_process_template);
TRACE_EVENT_DEFINE(sched_process_free, sched_process_template);
TRACE_EVENT_DEFINE(sched_wait_task, sched_process_template);
TRACE_EVENT_CLASS(SCHED, sched_process_wait);
TRACE_EVENT_DEFINE(sched_process_wait, sched_process_wait);
TRACE_EVENT_CLASS_DYN(SCHED, sched_process_exec);
TRACE_EVENT_DEFINE(sched_process_exec, sched_process_exec);
TRACE_EVENT_CLASS(SCHED, sched_kthread_stop);
TRACE_EVENT_DEFINE(sched_kthread_stop, sched_kthread_stop);
TRACE_EVENT_CLASS(SCHED, sched_kthread_stop_ret);
TRACE_EVENT_DEFINE(sched_kthread_stop_ret, sched_kthread_stop_ret);
TRACE_EVENT_CLASS(SCHED, sched_pi_setprio);
TRACE_EVENT_DEFINE(sched_pi_setprio, sched_pi_setprio);
TRACE_EVENT_CLASS(SCHED, sched_process_hang);
TRACE_EVENT_DEFINE(sched_process_hang, sched_process_hang);
TRACE_EVENT_CLASS(SCHED, sched_wakeup_template);
TRACE_EVENT_DEFINE(sched_waking, sched_wakeup_template);
TRACE_EVENT_CLASS(SCHED, sched_migrate_task);
TRACE_EVENT_DEFINE(sched_migrate_task, sched_migrate_task);
TRACE_EVENT_CLASS(SCHED, sched_stat_template);
TRACE_EVENT_DEFINE(sched_stat_wait, sched_stat_template);
TRACE_EVENT_DEFINE(sched_stat_sleep, sched_stat_template);
TRACE_EVENT_DEFINE(sched_stat_iowait, sched_stat_template);
TRACE_EVENT_DEFINE(sched_stat_blocked, sched_stat_template);
TRACE_EVENT_CLASS(SCHED, sched_stat_runtime);
TRACE_EVENT_DEFINE(sched_stat_runtime, sched_stat_runtime);
// Both events print the same line, so dst_cpu is where the task goes in sched_move_numa and where
// it failed to go in sched_stick_numa; the event name decides how to read it.
TRACE_EVENT_CLASS(SCHED, sched_move_task_template);
TRACE_EVENT_DEFINE(sched_move_numa, sched_move_task_template);
TRACE_EVENT_DEFINE(sched_stick_numa, sched_move_task_template);
TRACE_EVENT_CLASS(SCHED, sched_swap_numa);
TRACE_EVENT_DEFINE(sched_swap_numa, sched_swap_numa);
TRACE_EVENT_CLASS(SCHED, sched_wake_idle_without_ipi);
TRACE_EVENT_DEFINE(sched_wake_idle_without_ipi, sched_wake_idle_without_ipi);
