/*
 * The boot task: the task record of the code that runs start_kernel. It is
 * a static object because it exists before any allocator does; its stack is
 * the boot stack of head_64.S. sched_init turns it into the boot processor's
 * idle task, and it stays that (as "swapper/0") once kernel_init runs in a
 * thread of its own.
 */
#include <varno/sched.h>
#include <varno/percpu.h>
#include <varno/sched/prio.h>
#include <asm/page.h>

extern "C" char init_thread_union[];

namespace {
constexpr cpumask_t all_cpus()
{
	cpumask_t m{};
	for (auto &w : m.bits)
		w = ~0UL;
	return m;
}
} // namespace

extern "C" {

constinit struct task_struct init_task = {
	.thread_info = INIT_THREAD_INFO(init_task),
	.state = TASK_RUNNING,
	.saved_state = TASK_RUNNING,
	.stack = init_thread_union,
	.usage = { 2 },
	.flags = PF_KTHREAD,
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	/* The class and the entities are set up by sched_init (init_idle); no code schedules before it. */
	.rt = {
		.run_list = LIST_HEAD_INIT(init_task.rt.run_list),
	},
	.policy = 0,
	.nr_cpus_allowed = NR_CPUS,
	.cpus_allowed = all_cpus(),
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.pushable_tasks = {
		.prio = MAX_PRIO,
		.prio_list = LIST_HEAD_INIT(init_task.pushable_tasks.prio_list),
		.node_list = LIST_HEAD_INIT(init_task.pushable_tasks.node_list),
	},
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.thread_group = LIST_HEAD_INIT(init_task.thread_group),
	.thread_node = LIST_HEAD_INIT(init_task.thread_node),
	.comm = "swapper",
	.pending = {
		.list = LIST_HEAD_INIT(init_task.pending.list),
	},
	.numa_preferred_nid = -1,
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.stack_refcount = { 1 },
	/* The x86 state of the boot task is filled by the processor code at start-up. */
};

/* The running task of each processor; the boot task until the scheduler switches. */
DEFINE_PER_CPU(struct task_struct *, current_task) = &init_task;

/* Writes the canary at the lowest word of the task's stack, checked on every schedule. */
void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

}
