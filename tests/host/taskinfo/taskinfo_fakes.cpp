/*
 * The scheduler and task services the task-inspection helpers call, for
 * the host: the boot task heading a fake process table, the running task,
 * a scripted wait_task_inactive and a counting put_task_stack.
 */
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/slab.h>
#include "taskinfo_fakes.h"

extern "C" {

DEFINE_PER_CPU(struct task_struct *, current_task);
DEFINE_PER_CPU(int, __preempt_count);
struct task_struct init_task;

int taskinfo_wait_calls;
int taskinfo_stack_puts;

static unsigned long wait_answers[8];
static int wait_n;

void taskinfo_script_wait(const unsigned long *answers, int n)
{
	wait_n = n < 8 ? n : 8;
	for (int i = 0; i < wait_n; i++)
		wait_answers[i] = answers[i];
	taskinfo_wait_calls = 0;
}

unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
	const int i = taskinfo_wait_calls++;
	return i < wait_n ? wait_answers[i] : 0;
}

/* No warning is expected here: a corrupted list must stop the test at once. */
void warn_slowpath_fmt(const char *file, const int line, const char *fmt, ...)
{
	__builtin_trap();
}

void put_task_stack(struct task_struct *tsk)
{
	taskinfo_stack_puts++;
	atomic_dec(&tsk->stack_refcount);
}

} // extern "C"

namespace {

constexpr int MAX_OBJECTS = 64;
struct mm_struct our_mm, other_mm;
void *objects[MAX_OBJECTS];
int nobjects;

void *track(void *p)
{
	if (p && nobjects < MAX_OBJECTS)
		objects[nobjects++] = p;
	return p;
}

} // namespace

extern "C" {

void taskinfo_free_processes(void)
{
	while (nobjects)
		kfree(objects[--nobjects]);
	INIT_LIST_HEAD(&init_task.tasks);
}

void taskinfo_reset_processes(int our_mm_users)
{
	taskinfo_free_processes();
	atomic_set(&our_mm.mm_users, our_mm_users);
	atomic_set(&other_mm.mm_users, 1);
}

struct task_struct *taskinfo_add_process(bool kthread, const enum taskinfo_mm *threads, int nthreads,
					 int live)
{
	auto *sig = (struct signal_struct *)track(kzalloc(sizeof(struct signal_struct), GFP_KERNEL));
	struct task_struct *leader = nullptr;

	INIT_LIST_HEAD(&sig->thread_head);
	atomic_set(&sig->live, live);
	for (int i = 0; i < nthreads; i++) {
		auto *t = (struct task_struct *)track(kzalloc(sizeof(struct task_struct), GFP_KERNEL));

		t->signal = sig;
		t->flags = kthread ? PF_KTHREAD : 0;
		t->mm = threads[i] == TASKINFO_OUR_MM ? &our_mm :
			threads[i] == TASKINFO_OTHER_MM ? &other_mm : nullptr;
		if (!leader) {
			leader = t;
			list_add_tail(&t->tasks, &init_task.tasks);
		}
		t->group_leader = leader;
		list_add_tail(&t->thread_node, &sig->thread_head);
	}
	return leader;
}

} // extern "C"
