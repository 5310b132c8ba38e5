/*
 * The boot task: the task record of the code that runs start_kernel. It is
 * a static object because it exists before any allocator does; its stack is
 * the boot stack of head_64.S. sched_init turns it into the boot processor's
 * idle task, and it stays that (as "swapper/0") once kernel_init runs in a
 * thread of its own.
 */
#include <varno/export.h>
#include <varno/mm_space.h>
#include <varno/sched.h>
#include <varno/fdtable.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/cred.h>
#include <varno/fs_struct.h>
#include <varno/pid.h>
#include <varno/nsproxy.h>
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

/* Processes (FK): the boot task's thread group and handler table. */
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;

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
	/* Address spaces: the boot task is a kernel thread running on the kernel's. */
	.mm = nullptr,
	.active_mm = &init_mm,
	/* Signals: a restart of an interrupted call that set no restart of its own fails. */
	.restart_block = { .fn = do_no_restart_syscall },
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.thread_group = LIST_HEAD_INIT(init_task.thread_group),
	/* Processes (FK): the boot task is the only thread of the first group. */
	.thread_node = LIST_HEAD_INIT(init_signals.thread_head),
	/* Process ids (PC): the boot task's pid is never hashed. */
	.pids = {
		{ .node = {}, .pid = &init_struct_pid },   /* PIDTYPE_PID */
		{ .node = {}, .pid = &init_struct_pid },   /* PIDTYPE_PGID */
		{ .node = {}, .pid = &init_struct_pid },   /* PIDTYPE_SID */
	},
	/* Credentials (PC). */
	.real_cred = &init_cred,
	.cred = &init_cred,
	.comm = "swapper",
	.files = &init_files,
	/* Processes (FK). */
	.signal = &init_signals,
	.sighand = &init_sighand,
	.pending = {
		.list = LIST_HEAD_INIT(init_task.pending.list),
	},
	/* Auditing: no login user, no session. */
	.loginuid = INVALID_UID,
	.sessionid = (unsigned int)-1,
	/* RCU: not inside a read-side section, not queued on any node. */
	.rcu_node_entry = LIST_HEAD_INIT(init_task.rcu_node_entry),
	.numa_preferred_nid = -1,
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.stack_refcount = { 1 },
	/* Processes (FK). */
	.ptraced = LIST_HEAD_INIT(init_task.ptraced),
	.ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
	/* The boot task's file-system context. */
	.fs = &init_fs,
	/* Namespaces: the initial set. */
	.nsproxy = &init_nsproxy,
	.sysvsem = { .undo_list = nullptr },
	.sysvshm = { .shm_clist = LIST_HEAD_INIT(init_task.sysvshm.shm_clist) },
	.perf_event_lock = __SPIN_LOCK_UNLOCKED(init_task.perf_event_lock),
	.perf_event_mutex = __MUTEX_INITIALIZER(init_task.perf_event_mutex),
	.perf_event_list = LIST_HEAD_INIT(init_task.perf_event_list),
	/* The x86 state of the boot task is filled by the processor code at start-up. */
};

/*
 * Limits of the boot task's group, inherited by every task: the process and
 * pending-signal counts are set by fork_init from the memory size.
 */
#define INIT_RLIM(cur, max) { (cur), (max) }
constinit struct signal_struct init_signals = {
	.sigcnt = { 1 },
	.live = { 1 },
	.nr_threads = 1,
	.thread_head = LIST_HEAD_INIT(init_task.thread_node),
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.curr_target = &init_task,
	.shared_pending = {
		.list = LIST_HEAD_INIT(init_signals.shared_pending.list),
		.signal = {},
	},
	.posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
	.cpu_timers = {
		LIST_HEAD_INIT(init_signals.cpu_timers[0]),
		LIST_HEAD_INIT(init_signals.cpu_timers[1]),
		LIST_HEAD_INIT(init_signals.cpu_timers[2]),
	},
	.stats_lock = __SEQLOCK_UNLOCKED(init_signals.stats_lock),
	.rlim = {
		INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY), /* RLIMIT_CPU */
		INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY), /* RLIMIT_FSIZE */
		INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY), /* RLIMIT_DATA */
		INIT_RLIM(8UL << 20, RLIM_INFINITY), /* RLIMIT_STACK */
		INIT_RLIM(0, RLIM_INFINITY), /* RLIMIT_CORE */
		INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY), /* RLIMIT_RSS */
		INIT_RLIM(0, 0), /* RLIMIT_NPROC */
		INIT_RLIM(1024, 4096), /* RLIMIT_NOFILE */
		INIT_RLIM(64UL << 10, 64UL << 10), /* RLIMIT_MEMLOCK */
		INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY), /* RLIMIT_AS */
		INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY), /* RLIMIT_LOCKS */
		INIT_RLIM(0, 0), /* RLIMIT_SIGPENDING */
		INIT_RLIM(819200, 819200), /* RLIMIT_MSGQUEUE */
		INIT_RLIM(0, 0), /* RLIMIT_NICE */
		INIT_RLIM(0, 0), /* RLIMIT_RTPRIO */
		INIT_RLIM(RLIM_INFINITY, RLIM_INFINITY), /* RLIMIT_RTTIME */
	},
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
};

constinit struct sighand_struct init_sighand = {
	.count = { 1 },
	.action = {},
	.siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

/* The running task of each processor; the boot task until the scheduler switches. */
DEFINE_PER_CPU(struct task_struct *, current_task) = &init_task;
/* Inline preemption and current() in modules read it. */
EXPORT_SYMBOL(current_task);


}
