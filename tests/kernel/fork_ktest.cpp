/*
 * Fork, exit and wait in the running kernel. The cases run in kernel_init,
 * process 1 and the child reaper, so a child whose parent exits first comes
 * back to the case itself. Status words are read through user-access
 * routines: the cases widen the address limit to reach their own stack.
 */
#include <varno/ktest.h>
#include <varno/process_calls.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/mm.h>
#include <varno/mmu_context.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/pid.h>
#include <varno/uidgid.h>
#include <varno/cred.h>
#include <varno/pid_namespace.h>
#include <varno/completion.h>
#include <varno/mmzone.h>
#include <varno/vmstat.h>
#include <varno/rcupdate.h>
#include <varno/errno.h>
#include <varno/delay.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/kthread.h>
#include <varno/timekeeping.h>
#include <varno/err.h>
#include <varno/hrtimer.h>
#include <varno/posix-timers.h>
#include <varno/rbtree.h>
#include <varno/trace_events_sched.h>
#include <asm/ptrace.h>
#include <asm/entry_common.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/wait.h>
#include <varno/ptrace.h>
#include <varno/slab.h>
#include <varno/capability.h>
#include <varno/cgroup.h>
#include <uapi/varno/prctl.h>
#include "ktest_user_page.h"
#include "ktest_child.h"

namespace {

/* Kernel-thread flags as kthreadd uses them. */
constexpr unsigned long THREAD_FLAGS = CLONE_FS | CLONE_FILES;

using ktest_user::KernelAccess;

/* A child that ends at once with the code it is given. */
int exit_with(void *arg)
{
	do_exit((long)arg);
}

/* A child that ends with code 0 once its gate opens. */
int exit_when_released(void *arg)
{
	wait_for_completion(static_cast<struct completion *>(arg));
	do_exit(0);
}

long wait_for(pid_t pid, int *status, int options)
{
	KernelAccess ka;
	return kernel_wait4(pid, status, options, nullptr);
}

void case_exit_codes_reach_the_parent(struct ktest *t)
{
	static const struct {
		const char *what;
		long code;
	} cases[] = {
		{ "exit(0)", 0 },
		{ "exit(1)", 1 << 8 },
		{ "exit(255)", 255 << 8 },
		{ "killed by signal 9", 9 },
		{ "killed by signal 11 with a core", 0x8b },
	};
	for (const auto &c : cases) {
		pid_t pid = kernel_thread(exit_with, (void *)c.code, THREAD_FLAGS | SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		int status = -1;
		long ret = wait_for(pid, &status, 0);
		if (ret != pid || status != (int)c.code)
			ktest_fail(t, __FILE__, __LINE__, "%s: wait4 %ld status %#x", c.what, ret, status);
	}
}

/*
 * A fork by a task with a signal pending is undone and asks for a restart
 * (-ERESTARTNOINTR), leaving the forking task as it was: the same
 * migration-pin depth, the signal still pending, and a fork after the
 * signal is gone succeeds and is reaped.
 */
struct pending_fork {
	long refused;
	bool pin_depth_kept;
	bool still_pending;
	long later;
	long reaped;
	int status;
};

int fork_with_a_signal_pending(void *arg)
{
	auto *r = static_cast<struct pending_fork *>(arg);

	allow_signal(SIGUSR1);
	send_sig(SIGUSR1, current, 0);
	const int depth = current->migrate_disable;
	r->refused = kernel_thread(exit_with, (void *)0, THREAD_FLAGS | SIGCHLD);
	r->pin_depth_kept = current->migrate_disable == depth;
	r->still_pending = signal_pending(current);
	flush_signals(current);
	r->later = kernel_thread(exit_with, (void *)(5L << 8), THREAD_FLAGS | SIGCHLD);
	r->status = -1;
	r->reaped = r->later > 0 ? wait_for((pid_t)r->later, &r->status, 0) : 0;
	do_exit(0);
}

void case_fork_with_a_signal_pending_restarts(struct ktest *t)
{
	struct pending_fork r = {};
	pid_t pid = kernel_thread(fork_with_a_signal_pending, &r, THREAD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	int status = -1;
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, 0), (long)pid);
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, r.refused, (long)-ERESTARTNOINTR);
	KTEST_EXPECT(t, r.pin_depth_kept);
	KTEST_EXPECT(t, r.still_pending);
	KTEST_EXPECT(t, r.later > 0);
	KTEST_EXPECT_EQ(t, r.reaped, r.later);
	KTEST_EXPECT_EQ(t, r.status, 5 << 8);
}

/*
 * The exit event fires late in the teardown, after the exit code is
 * stored: a probe reads the code the parent will get.
 */
struct exit_watch {
	struct completion gate;
	long code;
	pid_t pid;		/* the task to watch; 0 until its pid is known */
	int seen;
	int seen_code;
};

int exit_after_gate(void *arg)
{
	auto *w = static_cast<struct exit_watch *>(arg);
	wait_for_completion(&w->gate);
	do_exit(w->code);
}

void probe_exit_watch(void *data, struct task_struct *p)
{
	auto *w = static_cast<struct exit_watch *>(data);
	if (p->pid != READ_ONCE(w->pid))
		return;
	w->seen_code = p->exit_code;
	__atomic_add_fetch(&w->seen, 1, __ATOMIC_RELEASE);
}

void case_exit_event_sees_the_exit_code(struct ktest *t)
{
	static struct exit_watch w;
	w = {};
	init_completion(&w.gate);
	w.code = 3 << 8;
	KTEST_ASSERT(t, register_trace_sched_process_exit(probe_exit_watch, &w) == 0);
	pid_t pid = kernel_thread(exit_after_gate, &w, THREAD_FLAGS | SIGCHLD);
	if (pid > 0) {
		WRITE_ONCE(w.pid, pid);
		complete(&w.gate);
		int status = -1;
		KTEST_EXPECT_EQ(t, wait_for(pid, &status, 0), (long)pid);
		KTEST_EXPECT_EQ(t, status, (int)w.code);
	}
	unregister_trace_sched_process_exit(probe_exit_watch, &w);
	/* Probes run with preemption off: after a grace period none is left in this one. */
	synchronize_sched();
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&w.seen, __ATOMIC_ACQUIRE), 1);
	KTEST_EXPECT_EQ(t, w.seen_code, (int)w.code);
}

void case_wait_nohang_and_echild(struct ktest *t)
{
	DECLARE_COMPLETION_ONSTACK(gate);
	int status = -1;

	pid_t pid = kernel_thread(exit_when_released, &gate, THREAD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);

	/* Alive: nothing to report yet. */
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, WNOHANG), 0);
	KTEST_EXPECT_EQ(t, status, -1);

	/* Options wait4 does not know. */
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, WNOWAIT), -EINVAL);

	/* A child whose exit signal is SIGCHLD is no clone child. */
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, WNOHANG | __WCLONE), -ECHILD);

	complete(&gate);
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, 0), pid);
	KTEST_EXPECT_EQ(t, status, 0);

	/* Reaped: it is gone, and a pid nobody holds is no child. */
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, WNOHANG), -ECHILD);
	KTEST_EXPECT_EQ(t, wait_for(0x7ffffff0, &status, 0), -ECHILD);
	KTEST_EXPECT_EQ(t, wait_for(INT_MIN, &status, WNOHANG), -ECHILD);
}

void case_clone_child_needs_wclone(struct ktest *t)
{
	int status = -1;

	/* Exit signal 0: only a waiter asking for clone children (or all) sees it. */
	pid_t pid = kernel_thread(exit_with, (void *)(3L << 8), THREAD_FLAGS);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, WNOHANG), -ECHILD);
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, __WCLONE), pid);
	KTEST_EXPECT_EQ(t, status, 3 << 8);

	pid = kernel_thread(exit_with, (void *)(4L << 8), THREAD_FLAGS);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, __WALL), pid);
	KTEST_EXPECT_EQ(t, status, 4 << 8);
}

/* The middle task of a reparenting: forks a grandchild, reports it, exits. */
struct middle_args {
	struct completion *gate;
	struct completion forked;
	struct completion may_exit;
	pid_t grandchild;
};

int middle_fn(void *arg)
{
	struct middle_args *m = static_cast<struct middle_args *>(arg);

	m->grandchild = kernel_thread(exit_when_released, m->gate, THREAD_FLAGS | SIGCHLD);
	complete(&m->forked);
	wait_for_completion(&m->may_exit);
	do_exit(7 << 8);
}

/*
 * An address space's owner that lets go of it hands it to a child sharing
 * it before any other process that shares it. The other process is a
 * kernel thread that borrowed the space and passes for a user process (the
 * search passes over kernel threads); the child, a kernel thread too, is
 * found through the children.
 */
struct outsider_args {
	struct mm_struct *mm;
	struct completion ready;
	struct completion may_go;
	struct completion gone;
};

int outsider_fn(void *arg)
{
	auto *a = static_cast<struct outsider_args *>(arg);

	use_mm(a->mm);
	current->flags &= ~PF_KTHREAD;
	complete(&a->ready);
	wait_for_completion(&a->may_go);
	current->flags |= PF_KTHREAD;
	unuse_mm(a->mm);
	complete(&a->gone);
	return 0;
}

void case_address_space_owner_passes_to_a_child_first(struct ktest *t)
{
	struct mm_struct *mm = mm_alloc();
	KTEST_ASSERT(t, mm != nullptr);
	struct outsider_args a;
	struct completion child_gate;
	int status;

	a.mm = mm;
	init_completion(&a.ready);
	init_completion(&a.may_go);
	init_completion(&a.gone);
	init_completion(&child_gate);
	struct task_struct *outsider = kthread_run(outsider_fn, &a, "ktest_mm_outsider");
	KTEST_ASSERT(t, !IS_ERR(outsider));
	wait_for_completion(&a.ready);

	/* The child shares the space this thread borrows (kernel_thread clones the memory). */
	use_mm(mm);
	pid_t child = kernel_thread(exit_when_released, &child_gate, THREAD_FLAGS | SIGCHLD);
	rcu_read_lock();
	struct task_struct *c = child > 0 ? find_task_by_vpid(child) : nullptr;
	rcu_read_unlock();
	__atomic_store_n(&mm->owner, current, __ATOMIC_RELEASE);
	unuse_mm(mm);
	mm_update_next_owner(mm);
	struct task_struct *owner = __atomic_load_n(&mm->owner, __ATOMIC_ACQUIRE);
	__atomic_store_n(&mm->owner, (struct task_struct *)nullptr, __ATOMIC_RELEASE);

	KTEST_EXPECT(t, c != nullptr);
	if (owner != c)
		ktest_fail(t, __FILE__, __LINE__, "the owner is %s, not the child",
			   owner == outsider ? "the other process" : "another task");
	if (child > 0) {
		complete(&child_gate);
		KTEST_EXPECT_EQ(t, wait_for(child, &status, 0), child);
	}
	complete(&a.may_go);
	wait_for_completion(&a.gone);
	mmput(mm);
}

void case_orphan_goes_to_the_reaper(struct ktest *t)
{
	DECLARE_COMPLETION_ONSTACK(gate);
	struct middle_args m;
	int status = -1;

	init_completion(&m.forked);
	init_completion(&m.may_exit);
	m.gate = &gate;
	KTEST_ASSERT(t, task_active_pid_ns(current)->child_reaper == current);

	pid_t middle = kernel_thread(middle_fn, &m, THREAD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, middle > 0);
	wait_for_completion(&m.forked);
	KTEST_ASSERT(t, m.grandchild > 0);

	/* Not our child yet. */
	KTEST_EXPECT_EQ(t, wait_for(m.grandchild, &status, WNOHANG), -ECHILD);
	complete(&m.may_exit);
	KTEST_EXPECT_EQ(t, wait_for(middle, &status, 0), middle);
	KTEST_EXPECT_EQ(t, status, 7 << 8);

	/* Its parent has gone: the reaper (this task) inherited it. */
	rcu_read_lock();
	struct task_struct *gc = find_task_by_vpid(m.grandchild);
	bool ours = gc && gc->real_parent == current && gc->parent == current;
	rcu_read_unlock();
	KTEST_EXPECT(t, ours);

	complete(&gate);
	KTEST_EXPECT_EQ(t, wait_for(m.grandchild, &status, 0), m.grandchild);
	KTEST_EXPECT_EQ(t, status, 0);
}

/*
 * A process that becomes a child subreaper after its descendants were
 * forked still adopts their orphans (rather than the namespace's reaper,
 * this task).
 */
void case_late_subreaper_adopts_orphans(struct ktest *t)
{
	DECLARE_COMPLETION_ONSTACK(gate);
	struct middle_args m;
	bool adopted = false;
	pid_t grandchild = 0;
	int status;

	int code = ktest_child::run_in_child([&]() -> int {
		init_completion(&m.forked);
		init_completion(&m.may_exit);
		m.gate = &gate;
		pid_t middle = kernel_thread(middle_fn, &m, THREAD_FLAGS | SIGCHLD);
		if (middle <= 0)
			return 1;
		wait_for_completion(&m.forked);
		grandchild = m.grandchild;
		if (grandchild <= 0)
			return 2;
		if (sys_prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0))
			return 3;
		complete(&m.may_exit);
		if (wait_for(middle, &status, 0) != middle)
			return 4;
		rcu_read_lock();
		struct task_struct *gc = find_task_by_vpid(grandchild);
		adopted = gc && gc->real_parent == current;
		rcu_read_unlock();
		complete(&gate);
		if (adopted && wait_for(grandchild, &status, 0) != grandchild)
			return 5;
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT(t, adopted);
	/* Not adopted: this task, the namespace's reaper, has it. */
	if (!adopted && grandchild > 0)
		wait_for(grandchild, &status, 0);
}

/*
 * A fork under way while its parent's parent becomes a subreaper: the
 * child is held between the copy of its signal state and its link (the
 * cgroup fork lock, held for writing here), and the prctl runs in that
 * window. The child must still learn of the subreaper above it.
 */
struct held_fork_args {
	struct completion may_fork;
	pid_t grandchild;
};

int fork_and_report_mark(void *arg)
{
	auto *a = static_cast<struct held_fork_args *>(arg);
	int status;

	wait_for_completion(&a->may_fork);
	pid_t gc = kernel_thread(exit_with, (void *)0, THREAD_FLAGS | SIGCHLD);
	a->grandchild = gc;
	if (gc <= 0)
		do_exit(2 << 8);
	/* Not reaped yet: its signal state stays. */
	rcu_read_lock();
	struct task_struct *g = find_task_by_vpid(gc);
	bool marked = g && g->signal->has_child_subreaper;
	rcu_read_unlock();
	wait_for(gc, &status, 0);
	do_exit(marked ? 0 : 1 << 8);
}

void case_subreaper_set_during_a_fork_below_it(struct ktest *t)
{
	int status = -1;
	bool held = false;

	int code = ktest_child::run_in_child([&]() -> int {
		struct held_fork_args a;
		init_completion(&a.may_fork);
		a.grandchild = 0;
		pid_t middle = kernel_thread(fork_and_report_mark, &a, THREAD_FLAGS | SIGCHLD);
		if (middle <= 0)
			return 10;
		rcu_read_lock();
		struct task_struct *m = find_task_by_vpid(middle);
		if (m)
			get_task_struct(m);
		rcu_read_unlock();
		if (!m)
			return 11;

		percpu_down_write(&cgroup_threadgroup_rwsem);
		complete(&a.may_fork);
		/* Wait for the middle process to sleep in its fork, on the held lock. */
		for (int i = 0; i < 2000 && !held; i++) {
			msleep(1);
			held = READ_ONCE(m->state) != TASK_RUNNING && !a.grandchild;
		}
		if (held)
			msleep(20);
		int err = (int)sys_prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
		percpu_up_write(&cgroup_threadgroup_rwsem);
		put_task_struct(m);
		if (err)
			return 12;
		if (wait_for(middle, &status, 0) != middle)
			return 13;
		return (status >> 8) & 0xff;
	});
	KTEST_EXPECT(t, held);
	/* 0: marked; 1: the grandchild was linked with no subreaper above it. */
	KTEST_EXPECT_EQ(t, code, 0);
}

void case_clone_flags_refused(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned long flags;
		long err;
	} cases[] = {
		{ "new mount namespace with shared fs", CLONE_NEWNS | CLONE_FS, -EINVAL },
		{ "new user namespace with shared fs", CLONE_NEWUSER | CLONE_FS, -EINVAL },
		{ "thread without shared handlers", CLONE_THREAD | CLONE_VM, -EINVAL },
		{ "shared handlers without shared memory", CLONE_SIGHAND, -EINVAL },
		{ "thread with a new pid namespace", CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWPID, -EINVAL },
		{ "same parent from the namespace's init", CLONE_PARENT | SIGCHLD, -EINVAL },
	};
	int before = nr_threads;

	for (const auto &c : cases) {
		long ret = _do_fork(c.flags, (unsigned long)exit_with, 0, nullptr, nullptr, 0);
		if (ret != c.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld", c.what, ret);
	}
	KTEST_EXPECT_EQ(t, nr_threads, before);
}

/*
 * A fork refused after its child was built: by a signal that came to the
 * creator (the latest refusal, which unwinds every copy and the child's
 * pid), or by the thread limit (an early one). Run in a child of the case,
 * whose handler table the signal row changes.
 */
struct refused_fork {
	bool signal;		/* refused by a pending signal, else by the thread limit */
	long ret;
	int threads_before, threads_after;
	int processes_before, processes_after;
	bool still_pending;	/* the signal outlives the refusal, for the restart to see */
	long wait_result;	/* no child was left behind */
	long next_fork;		/* the next fork, once nothing refuses it, succeeds */
};

int refuse_a_fork(void *arg)
{
	auto *r = static_cast<struct refused_fork *>(arg);
	struct user_struct *user = current_user();

	if (r->signal) {
		allow_signal(SIGUSR1);
		send_sig(SIGUSR1, current, 1);
	}
	r->threads_before = nr_threads;
	r->processes_before = atomic_read(&user->processes);
	const int saved_max = max_threads;
	if (!r->signal)
		max_threads = nr_threads;
	r->ret = kernel_thread(exit_with, nullptr, THREAD_FLAGS | SIGCHLD);
	max_threads = saved_max;
	r->threads_after = nr_threads;
	r->processes_after = atomic_read(&user->processes);
	r->still_pending = signal_pending(current);
	r->wait_result = wait_for(-1, nullptr, WNOHANG);

	flush_signals(current);
	disallow_signal(SIGUSR1);
	int status = -1;
	r->next_fork = kernel_thread(exit_with, nullptr, THREAD_FLAGS | SIGCHLD);
	if (r->next_fork > 0 && wait_for((pid_t)r->next_fork, &status, 0) != r->next_fork)
		r->next_fork = -EBADE;
	do_exit(0);
}

void case_refused_fork_leaves_nothing(struct ktest *t)
{
	static const struct {
		const char *what;
		bool signal;
		long err;
	} cases[] = {
		{ "signal pending at the link", true, -ERESTARTNOINTR },
		{ "thread limit reached", false, -EAGAIN },
	};

	for (const auto &c : cases) {
		struct refused_fork r = {};
		int status = -1;
		r.signal = c.signal;
		pid_t helper = kernel_thread(refuse_a_fork, &r, THREAD_FLAGS | SIGCHLD);
		KTEST_ASSERT(t, helper > 0);
		KTEST_EXPECT_EQ(t, wait_for(helper, &status, 0), helper);
		if (r.ret != c.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: fork returned %ld", c.what, r.ret);
		if (r.threads_after != r.threads_before || r.processes_after != r.processes_before)
			ktest_fail(t, __FILE__, __LINE__, "%s: threads %d -> %d, processes %d -> %d", c.what,
				   r.threads_before, r.threads_after, r.processes_before, r.processes_after);
		if (r.still_pending != c.signal)
			ktest_fail(t, __FILE__, __LINE__, "%s: signal pending after the fork: %d", c.what,
				   r.still_pending);
		if (r.wait_result != -ECHILD)
			ktest_fail(t, __FILE__, __LINE__, "%s: wait found %ld", c.what, r.wait_result);
		if (r.next_fork <= 0)
			ktest_fail(t, __FILE__, __LINE__, "%s: the next fork gave %ld", c.what, r.next_fork);
	}
}

/* vfork: the creator sleeps until the child has released its memory (at exit here). */
struct vfork_args {
	volatile bool child_ran;
};

int vfork_child(void *arg)
{
	/* Give the parent every chance to run on if it were not waiting. */
	msleep(20);
	static_cast<struct vfork_args *>(arg)->child_ran = true;
	do_exit(0);
}

void case_vfork_waits_for_the_child(struct ktest *t)
{
	struct vfork_args v = { false };
	int status = -1;

	pid_t pid = kernel_thread(vfork_child, &v, THREAD_FLAGS | CLONE_VFORK | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	KTEST_EXPECT(t, v.child_ran);
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, 0), pid);
}

/*
 * A thread group: the leader exits as a group while its second thread
 * still lives; the leader is not reaped before the thread is gone, and the
 * status is the group's.
 */
struct group_args {
	struct completion thread_started;
	pid_t thread;
};

int group_thread(void *arg)
{
	struct group_args *g = static_cast<struct group_args *>(arg);

	complete(&g->thread_started);
	/* Runs until the group exit's SIGKILL arrives. */
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (fatal_signal_pending(current))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	msleep(20);
	do_exit(0);
}

int group_leader_fn(void *arg)
{
	struct group_args *g = static_cast<struct group_args *>(arg);

	g->thread = kernel_thread(group_thread, g, CLONE_THREAD | CLONE_SIGHAND | THREAD_FLAGS);
	if (g->thread > 0)
		wait_for_completion(&g->thread_started);
	do_group_exit(5 << 8);
}

void case_group_exit_waits_for_the_last_thread(struct ktest *t)
{
	struct group_args g;
	int status = -1;

	init_completion(&g.thread_started);
	pid_t leader = kernel_thread(group_leader_fn, &g, THREAD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, leader > 0);
	KTEST_EXPECT_EQ(t, wait_for(leader, &status, 0), leader);
	KTEST_EXPECT(t, g.thread > 0);
	KTEST_EXPECT_EQ(t, status, 5 << 8);

	/* By the time the leader is reaped, the thread is released too. */
	rcu_read_lock();
	struct task_struct *th = find_task_by_vpid(g.thread);
	rcu_read_unlock();
	KTEST_EXPECT(t, th == nullptr);
}

/* The child-status fields of a siginfo as waitid writes them. */
struct child_info {
	int signo, err, code, pad, pid, uid, status;
	int rest[25];
};
static_assert(sizeof(struct child_info) == 128);

long waitid_for(int which, pid_t pid, struct child_info *info, int options)
{
	KernelAccess ka;
	return sys_waitid(which, pid, reinterpret_cast<struct siginfo *>(info), options, nullptr);
}

void case_waitid_reports_and_nowait_keeps(struct ktest *t)
{
	struct child_info info;

	/* Killed by signal 11 with a core dump. */
	pid_t pid = kernel_thread(exit_with, (void *)0x8bL, THREAD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);

	memset(&info, 0x5a, sizeof(info));
	KTEST_EXPECT_EQ(t, waitid_for(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
	KTEST_EXPECT_EQ(t, info.signo, SIGCHLD);
	KTEST_EXPECT_EQ(t, info.err, 0);
	KTEST_EXPECT_EQ(t, info.code, 3);    /* dumped */
	KTEST_EXPECT_EQ(t, info.status, 11);
	KTEST_EXPECT_EQ(t, info.pid, pid);
	KTEST_EXPECT_EQ(t, info.uid, 0);

	/* WNOWAIT left the zombie: a second waitid reaps it. */
	memset(&info, 0x5a, sizeof(info));
	KTEST_EXPECT_EQ(t, waitid_for(P_PID, pid, &info, WEXITED), 0);
	KTEST_EXPECT_EQ(t, info.code, 3);
	KTEST_EXPECT_EQ(t, info.pid, pid);
	KTEST_EXPECT_EQ(t, waitid_for(P_PID, pid, &info, WEXITED | WNOHANG), -ECHILD);

	/* Nothing ready under WNOHANG: the record says so. */
	DECLARE_COMPLETION_ONSTACK(gate);
	pid = kernel_thread(exit_when_released, &gate, THREAD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	memset(&info, 0x5a, sizeof(info));
	KTEST_EXPECT_EQ(t, waitid_for(P_PID, pid, &info, WEXITED | WNOHANG), 0);
	KTEST_EXPECT_EQ(t, info.signo, 0);
	KTEST_EXPECT_EQ(t, info.code, 0);
	KTEST_EXPECT_EQ(t, info.pid, 0);
	KTEST_EXPECT_EQ(t, info.status, 0);

	/* Argument errors. */
	KTEST_EXPECT_EQ(t, waitid_for(P_PID, 0, &info, WEXITED), -EINVAL);
	KTEST_EXPECT_EQ(t, waitid_for(P_PGID, -1, &info, WEXITED), -EINVAL);
	KTEST_EXPECT_EQ(t, waitid_for(7, pid, &info, WEXITED), -EINVAL);
	KTEST_EXPECT_EQ(t, waitid_for(P_PID, pid, &info, WNOHANG), -EINVAL);

	complete(&gate);
	memset(&info, 0x5a, sizeof(info));
	KTEST_EXPECT_EQ(t, waitid_for(P_ALL, 0, &info, WEXITED | __WNOTHREAD), 0);
	KTEST_EXPECT_EQ(t, info.pid, pid);
	KTEST_EXPECT_EQ(t, info.code, 1);    /* exited */
	KTEST_EXPECT_EQ(t, info.status, 0);
}

/* A child that takes the real uid it is given, then ends with code 0. */
int exit_as_uid(void *arg)
{
	struct cred *cred = prepare_creds();

	if (cred) {
		cred->uid = KUIDT_INIT((uid_t)(long)arg);
		commit_creds(cred);
	}
	do_exit(0);
}

/* The uid field is the child's real uid, whether the zombie is kept or reaped. */
void case_waitid_reports_the_child_uid(struct ktest *t)
{
	struct child_info info;
	pid_t pid = kernel_thread(exit_as_uid, (void *)1234L, THREAD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);

	static const int waits[] = { WEXITED | WNOWAIT, WEXITED };
	for (int options : waits) {
		memset(&info, 0x5a, sizeof(info));
		KTEST_EXPECT_EQ(t, waitid_for(P_PID, pid, &info, options), 0);
		KTEST_EXPECT_EQ(t, info.pid, pid);
		KTEST_EXPECT_EQ(t, info.code, 1);    /* exited */
		KTEST_EXPECT_EQ(t, info.uid, 1234);
	}
	KTEST_EXPECT_EQ(t, waitid_for(P_PID, pid, &info, WEXITED | WNOHANG), -ECHILD);
}

/*
 * Group stop and continuation as the signal code records them: the stopped
 * group's flag and stop signal, then the continued flag. The child marks
 * itself, as a stop would.
 */
struct stop_args {
	struct completion stopped;
	struct completion continued;
	struct completion may_exit;
};

void mark_group(unsigned int set, unsigned int clear, int code)
{
	spin_lock_irq(&current->sighand->siglock);
	current->signal->flags = (current->signal->flags & ~clear) | set;
	current->signal->group_exit_code = code;
	spin_unlock_irq(&current->sighand->siglock);
}

int stop_then_continue(void *arg)
{
	struct stop_args *s = static_cast<struct stop_args *>(arg);

	mark_group(SIGNAL_STOP_STOPPED, 0, 19);
	__wake_up_parent(current, current->parent);
	complete(&s->stopped);
	wait_for_completion(&s->continued);
	mark_group(SIGNAL_STOP_CONTINUED, SIGNAL_STOP_STOPPED, 0);
	__wake_up_parent(current, current->parent);
	wait_for_completion(&s->may_exit);
	do_exit(0);
}

void case_stop_and_continue_are_reported_once(struct ktest *t)
{
	struct stop_args s;
	struct child_info info;
	int status = -1;

	init_completion(&s.stopped);
	init_completion(&s.continued);
	init_completion(&s.may_exit);
	pid_t pid = kernel_thread(stop_then_continue, &s, THREAD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, pid > 0);
	wait_for_completion(&s.stopped);

	/* A waiter that did not ask for stops does not see one. */
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, WNOHANG), 0);
	/* WNOWAIT reports without consuming. */
	KTEST_EXPECT_EQ(t, waitid_for(P_PID, pid, &info, WSTOPPED | WNOWAIT), 0);
	KTEST_EXPECT_EQ(t, info.code, 5);    /* stopped */
	KTEST_EXPECT_EQ(t, info.status, 19);
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, WUNTRACED), pid);
	KTEST_EXPECT_EQ(t, status, 0x137f);
	/* The same stop is reported once. */
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, WUNTRACED | WNOHANG), 0);

	complete(&s.continued);
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, WCONTINUED), pid);
	KTEST_EXPECT_EQ(t, status, 0xffff);
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, WCONTINUED | WNOHANG), 0);

	complete(&s.may_exit);
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, 0), pid);
	KTEST_EXPECT_EQ(t, status, 0);
}

void case_set_tid_address(struct ktest *t)
{
	int *old = current->clear_child_tid;
	int word;

	KTEST_EXPECT_EQ(t, sys_set_tid_address(&word), task_pid_vnr(current));
	KTEST_EXPECT(t, current->clear_child_tid == &word);
	current->clear_child_tid = old;
}

/*
 * A traced creator's child is traced with the rights its tracer had when it
 * attached to the creator, not with the tracer's present credentials (which
 * may have gained privileges since). The creator here is this thread, made
 * traced by its own parent for the length of the check, and the child a bare
 * record given to fork's trace set-up; both happen under tasklist_lock.
 */
void case_traced_child_keeps_the_tracers_rights_at_attach(struct ktest *t)
{
	struct task_struct *child = static_cast<struct task_struct *>(kzalloc(sizeof(*child), GFP_KERNEL));
	struct cred *at_attach = prepare_creds();
	KTEST_ASSERT(t, child && at_attach);
	at_attach->uid = at_attach->euid = KUIDT_INIT(4242);
	at_attach->cap_effective = at_attach->cap_permitted = CAP_EMPTY_SET;
	child->real_parent = current;

	write_lock_irq(&tasklist_lock);
	const unsigned int ptrace = current->ptrace;
	const struct cred *const ptracer_cred = current->ptracer_cred;
	current->ptrace = PT_PTRACED;
	current->ptracer_cred = at_attach;
	ptrace_init_task(child, true);
	const struct cred *const given = child->ptracer_cred;
	const bool linked = child->parent == current->parent && !list_empty(&child->ptrace_entry);
	list_del_init(&child->ptrace_entry);
	current->ptrace = ptrace;
	current->ptracer_cred = ptracer_cred;
	write_unlock_irq(&tasklist_lock);

	KTEST_EXPECT(t, linked);
	KTEST_EXPECT_EQ(t, child->ptrace, PT_PTRACED);
	KTEST_EXPECT(t, given == at_attach);
	if (given)
		put_cred(given);
	put_cred(at_attach);
	kfree(child);
}

/*
 * A parent stepped by a tracer (single step with a forced trap flag) forks
 * a child that does not step: the child of a traced process must not trap
 * on its first instruction.
 */
/* Exits with 1 for each of the stepping marks it was born with. */
int report_stepping(void *)
{
	do_exit(test_thread_flag(TIF_SINGLESTEP) + test_thread_flag(TIF_FORCED_TF) +
		!!(task_pt_regs(current)->flags & X86_EFLAGS_TF));
}

void case_child_does_not_inherit_single_step(struct ktest *t)
{
	unsigned long saved_flags = task_pt_regs(current)->flags;

	set_tsk_thread_flag(current, TIF_SINGLESTEP);
	set_tsk_thread_flag(current, TIF_FORCED_TF);
	task_pt_regs(current)->flags |= X86_EFLAGS_TF;
	pid_t pid = kernel_thread(report_stepping, nullptr, THREAD_FLAGS | SIGCHLD);
	clear_tsk_thread_flag(current, TIF_SINGLESTEP);
	clear_tsk_thread_flag(current, TIF_FORCED_TF);
	task_pt_regs(current)->flags = saved_flags;

	KTEST_ASSERT(t, pid > 0);
	int status = -1;
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, 0), pid);
	KTEST_EXPECT_EQ(t, status, 0);
}

/*
 * Each child draws its own stack canary: the task copy brings the parent's,
 * which must not survive, and the value is a full 64-bit draw (a 32-bit one
 * would leave the upper half zero in every child).
 */
constexpr int CANARY_CHILDREN = 8;

int report_canary(void *arg)
{
	*static_cast<unsigned long *>(arg) = current->stack_canary;
	do_exit(0);
}

void case_each_child_draws_its_own_canary(struct ktest *t)
{
	unsigned long canary[CANARY_CHILDREN] = {};
	unsigned long upper = 0;

	for (int i = 0; i < CANARY_CHILDREN; i++) {
		pid_t pid = kernel_thread(report_canary, &canary[i], THREAD_FLAGS | SIGCHLD);
		KTEST_ASSERT(t, pid > 0);
		int status = -1;
		KTEST_EXPECT_EQ(t, wait_for(pid, &status, 0), pid);
		KTEST_EXPECT_EQ(t, status, 0);
		KTEST_EXPECT(t, canary[i] != current->stack_canary);
		for (int j = 0; j < i; j++)
			KTEST_EXPECT(t, canary[i] != canary[j]);
		upper |= canary[i] >> 32;
	}
	KTEST_EXPECT(t, upper != 0);
}

/*
 * A new thread group's record starts cleared and with the parent's limits.
 * A first child leaves marks in fields that nothing else sets and is
 * reaped; once both grace periods have passed its record is back in the
 * cache, and the next child on this processor most likely gets it again.
 */
struct group_record {
	int timer_id;
	s64 real_incr;
	unsigned long maxrss, cmaxrss;
	u64 cutime, sum_runtime;
	bool limits_as_parent;
};

int mark_group_record(void *)
{
	current->signal->posix_timer_id = 0x5a5a5a5a;
	current->signal->it_real_incr = 12345;
	do_exit(0);
}

int report_group_record(void *arg)
{
	auto *r = static_cast<struct group_record *>(arg);
	const struct signal_struct *sig = current->signal;
	const struct signal_struct *parent = current->real_parent->signal;

	r->timer_id = sig->posix_timer_id;
	r->real_incr = sig->it_real_incr;
	r->maxrss = sig->maxrss;
	r->cmaxrss = sig->cmaxrss;
	r->cutime = sig->cutime;
	r->sum_runtime = sig->sum_sched_runtime;
	r->limits_as_parent = !memcmp(sig->rlim, parent->rlim, sizeof(sig->rlim));
	do_exit(0);
}

pid_t run_and_reap(int (*fn)(void *), void *arg, struct ktest *t)
{
	pid_t pid = kernel_thread(fn, arg, THREAD_FLAGS | SIGCHLD);
	int status = -1;

	KTEST_EXPECT(t, pid > 0);
	if (pid > 0) {
		KTEST_EXPECT_EQ(t, wait_for(pid, &status, 0), pid);
		KTEST_EXPECT_EQ(t, status, 0);
	}
	return pid;
}

void case_new_group_record_starts_clean(struct ktest *t)
{
	struct rlimit saved = current->signal->rlim[RLIMIT_NOFILE];

	/* A limit of the parent's own, so that the copy cannot pass by chance. */
	task_lock(current->group_leader);
	current->signal->rlim[RLIMIT_NOFILE].rlim_cur = saved.rlim_cur > 17 ? saved.rlim_cur - 17 : 1;
	task_unlock(current->group_leader);

	for (int round = 0; round < 4; round++) {
		struct group_record r = {};

		run_and_reap(mark_group_record, nullptr, t);
		/* The reaping's callback queues the last drop, which frees the record. */
		rcu_barrier();
		rcu_barrier();
		if (run_and_reap(report_group_record, &r, t) <= 0)
			break;
		KTEST_EXPECT_EQ(t, r.timer_id, 0);
		KTEST_EXPECT_EQ(t, r.real_incr, 0);
		KTEST_EXPECT_EQ(t, r.maxrss, 0UL);
		KTEST_EXPECT_EQ(t, r.cmaxrss, 0UL);
		KTEST_EXPECT_EQ(t, r.cutime, 0ULL);
		KTEST_EXPECT_EQ(t, r.sum_runtime, 0ULL);
		KTEST_EXPECT(t, r.limits_as_parent);
	}

	task_lock(current->group_leader);
	current->signal->rlim[RLIMIT_NOFILE] = saved;
	task_unlock(current->group_leader);
}

/*
 * The child's scheduler statistics count from zero: the task structure is a
 * copy of the parent's, so counts the parent carries (marked here far above
 * anything a short-lived child can reach) must not show in the child. The
 * first and last counters of each block are read, so that a clear that
 * stops short shows too.
 */
constexpr u64 SCHED_MARK = 1ULL << 40;

struct sched_counts {
	u64 wait_count, nr_wakeups_idle;
	unsigned long pcount;
	unsigned long long run_delay;
};

int report_sched_counts(void *arg)
{
	auto *c = static_cast<struct sched_counts *>(arg);

	c->wait_count = current->se.statistics.wait_count;
	c->nr_wakeups_idle = current->se.statistics.nr_wakeups_idle;
	c->pcount = current->sched_info.pcount;
	c->run_delay = current->sched_info.run_delay;
	do_exit(0);
}

void case_child_scheduler_counts_start_clean(struct ktest *t)
{
	struct sched_counts c = {};

	current->se.statistics.wait_count += SCHED_MARK;
	current->se.statistics.nr_wakeups_idle += SCHED_MARK;
	current->sched_info.pcount += SCHED_MARK;
	current->sched_info.run_delay += SCHED_MARK;
	pid_t pid = run_and_reap(report_sched_counts, &c, t);
	current->se.statistics.wait_count -= SCHED_MARK;
	current->se.statistics.nr_wakeups_idle -= SCHED_MARK;
	current->sched_info.pcount -= SCHED_MARK;
	current->sched_info.run_delay -= SCHED_MARK;
	if (pid <= 0)
		return;
	KTEST_EXPECT(t, c.wait_count < SCHED_MARK);
	KTEST_EXPECT(t, c.nr_wakeups_idle < SCHED_MARK);
	KTEST_EXPECT(t, c.pcount < SCHED_MARK);
	KTEST_EXPECT(t, c.run_delay < SCHED_MARK);
}

/*
 * A new process's interval timer and its task's deadline timer start set up
 * on the monotonic clock and idle, whatever the parent's copied deadline
 * timer held (its expiry marked here; the parent is no deadline task, so
 * that timer is never armed).
 */
constexpr ktime_t TIMER_MARK = 0x5a5a5a5a5a5a;

struct timer_facts {
	const struct hrtimer *timer;
	const struct hrtimer_clock_base *base;
	enum hrtimer_restart (*function)(struct hrtimer *);
	ktime_t softexpires, expires;
	u8 state;
	int irqsafe;
	bool cb_entry_empty, node_unlinked;
};

void note_timer(struct timer_facts *f, const struct hrtimer *timer)
{
	f->timer = timer;
	f->base = timer->base;
	f->function = timer->function;
	f->softexpires = timer->_softexpires;
	f->expires = timer->node.expires;
	f->state = timer->state;
	f->irqsafe = timer->irqsafe;
	f->cb_entry_empty = list_empty(&timer->cb_entry);
	f->node_unlinked = RB_EMPTY_NODE(&timer->node.node);
}

int report_timers(void *arg)
{
	auto *f = static_cast<struct timer_facts *>(arg);

	note_timer(&f[0], &current->signal->real_timer);
	note_timer(&f[1], &current->dl.dl_timer);
	do_exit(0);
}

void case_child_timers_start_idle_on_the_monotonic_clock(struct ktest *t)
{
	struct timer_facts f[2] = {};
	struct hrtimer *const parent_dl = &current->dl.dl_timer;
	const ktime_t soft = parent_dl->_softexpires, hard = parent_dl->node.expires;

	parent_dl->_softexpires = TIMER_MARK;
	parent_dl->node.expires = TIMER_MARK;
	pid_t pid = run_and_reap(report_timers, f, t);
	parent_dl->_softexpires = soft;
	parent_dl->node.expires = hard;
	if (pid <= 0)
		return;

	static const struct {
		const char *name;
		int irqsafe;
	} expect[2] = { { "real_timer", 0 }, { "dl_timer", 1 } };
	for (int i = 0; i < 2; i++) {
		const char *name = expect[i].name;
		KTEST_CASE_EQ(t, name, f[i].base != nullptr, true);
		if (f[i].base) {
			KTEST_CASE_EQ(t, name, f[i].base->clockid, CLOCK_MONOTONIC);
			KTEST_CASE_EQ(t, name, f[i].base->index, HRTIMER_BASE_MONOTONIC);
		}
		KTEST_CASE_EQ(t, name, f[i].softexpires, 0);
		KTEST_CASE_EQ(t, name, f[i].expires, 0);
		KTEST_CASE_EQ(t, name, f[i].state, HRTIMER_STATE_INACTIVE);
		KTEST_CASE_EQ(t, name, f[i].irqsafe, expect[i].irqsafe);
		KTEST_CASE_EQ(t, name, f[i].cb_entry_empty, true);
		KTEST_CASE_EQ(t, name, f[i].node_unlinked, true);
	}
	KTEST_CASE_EQ(t, "real_timer", f[0].function == it_real_fn, true);
	KTEST_CASE_EQ(t, "dl_timer", f[1].function != nullptr, true);
}

/*
 * A child is not yet named to any block trace, whatever its parent's mark
 * (a copied mark would keep the child's first traced request from noting
 * the child's own name).
 */
constexpr unsigned int BTRACE_MARK = 0x5a5a5a5a;

int report_btrace_seq(void *arg)
{
	*static_cast<unsigned int *>(arg) = current->btrace_seq;
	do_exit(0);
}

void case_child_is_not_yet_named_to_block_traces(struct ktest *t)
{
	unsigned int child_seq = BTRACE_MARK;
	const unsigned int saved = current->btrace_seq;

	current->btrace_seq = BTRACE_MARK;
	pid_t pid = run_and_reap(report_btrace_seq, &child_seq, t);
	current->btrace_seq = saved;
	if (pid <= 0)
		return;
	KTEST_EXPECT_EQ(t, child_seq, 0U);
}

/* The two start times a child reports, read by the child itself. */
struct start_times {
	u64 mono;
	u64 boot;
};

int report_start_times(void *arg)
{
	auto *st = static_cast<struct start_times *>(arg);
	st->mono = current->start_time;
	st->boot = current->real_start_time;
	do_exit(0);
}

/* Both start times are taken during the fork, each on its own clock. */
void case_child_start_times_lie_in_its_fork(struct ktest *t)
{
	struct start_times st = {};
	u64 mono_before = ktime_get_ns(), boot_before = ktime_get_boot_ns();
	pid_t pid = kernel_thread(report_start_times, &st, THREAD_FLAGS | SIGCHLD);
	u64 mono_after = ktime_get_ns(), boot_after = ktime_get_boot_ns();

	KTEST_ASSERT(t, pid > 0);
	int status = -1;
	KTEST_EXPECT_EQ(t, wait_for(pid, &status, 0), pid);
	KTEST_EXPECT(t, st.mono >= mono_before && st.mono <= mono_after);
	KTEST_EXPECT(t, st.boot >= boot_before && st.boot <= boot_after);
}

/* Counters a leaking fork or exit would move. */
struct usage {
	int threads;
	int processes;
	unsigned long stack_kb;
	unsigned long free_pages;
	unsigned long slab_pages;
};

struct usage measure(void)
{
	/* Both RCU stages of every release have run. */
	rcu_barrier();
	rcu_barrier();
	return { nr_threads, nr_processes(), global_page_state(NR_KERNEL_STACK_KB),
		 global_page_state(NR_FREE_PAGES), global_page_state(NR_SLAB_UNRECLAIMABLE) };
}

constexpr int SPAWN_THREADS = 2000;
constexpr char SPAWN_NAME[] = "ktest-spawn";

/* Ignores SIGCHLD, so that its children are reaped the moment they exit. */
struct spawner_args {
	int made;
	int failed;
	long wait_result;
};

int spawner_fn(void *arg)
{
	struct spawner_args *s = static_cast<struct spawner_args *>(arg);

	/* Its children are born with its name. */
	task_lock(current);
	strscpy(current->comm, SPAWN_NAME, sizeof(current->comm));
	task_unlock(current);

	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
	spin_unlock_irq(&current->sighand->siglock);

	for (int i = 0; i < SPAWN_THREADS; i++) {
		pid_t pid = kernel_thread(exit_with, nullptr, THREAD_FLAGS | SIGCHLD);
		if (pid > 0)
			s->made++;
		else
			s->failed++;
		/* Keep the number alive at once well below max_threads. */
		if (i % 64 == 63)
			msleep(1);
	}
	/* Children that are reaped at exit never report: the wait ends when the last is gone. */
	s->wait_result = kernel_wait4(-1, nullptr, 0, nullptr);
	do_exit(0);
}

void spawn_and_reap(struct ktest *t, struct spawner_args *s)
{
	int status = -1;
	pid_t spawner = kernel_thread(spawner_fn, s, THREAD_FLAGS | SIGCHLD);
	KTEST_ASSERT(t, spawner > 0);
	KTEST_EXPECT_EQ(t, wait_for(spawner, &status, 0), spawner);
}

/* Tasks still alive (or unreleased) that the spawner made: they carry its name. */
int count_spawned(void)
{
	struct task_struct *p, *th;
	int n = 0;

	rcu_read_lock();
	for_each_process_thread(p, th) {
		if (!strcmp(th->comm, SPAWN_NAME))
			n++;
	}
	rcu_read_unlock();
	return n;
}

/* Other subsystems may start or end a few threads of their own meanwhile (workers). */
constexpr int OTHER_THREADS = 4;

void case_thousands_of_threads_leave_nothing(struct ktest *t)
{
	struct spawner_args warm = {}, s = {};

	/* Fill the per-CPU stack caches and the slabs first. */
	spawn_and_reap(t, &warm);
	struct usage before = measure();

	spawn_and_reap(t, &s);
	/* The last children may not have made their final switch yet; a leak never settles. */
	struct usage after = measure();
	for (int i = 0; i < 100 && (after.threads != before.threads || after.stack_kb != before.stack_kb); i++) {
		msleep(10);
		after = measure();
	}

	KTEST_EXPECT_EQ(t, s.made, SPAWN_THREADS);
	KTEST_EXPECT_EQ(t, s.failed, 0);
	KTEST_EXPECT_EQ(t, s.wait_result, -ECHILD);
	KTEST_EXPECT_EQ(t, count_spawned(), 0);
	long threads = after.threads - before.threads, processes = after.processes - before.processes;
	long stack_kb = (long)after.stack_kb - (long)before.stack_kb;
	if (threads > OTHER_THREADS || processes > OTHER_THREADS || stack_kb > OTHER_THREADS * 16)
		ktest_fail(t, __FILE__, __LINE__, "over %d threads: %ld threads, %ld processes, %ld KiB of stack more",
			   SPAWN_THREADS, threads, processes, stack_kb);
	/* One leaked stack or record per thread would be thousands of pages. */
	long lost = (long)before.free_pages - (long)after.free_pages;
	if (lost > 256)
		ktest_fail(t, __FILE__, __LINE__, "%ld pages lost over %d threads", lost, SPAWN_THREADS);
	/*
	 * Per-CPU slabs of other processors and records still waiting for a grace
	 * period hold a few dozen pages at any moment; a leaked task record or
	 * signal record per thread would be hundreds.
	 */
	long slab_growth = (long)after.slab_pages - (long)before.slab_pages;
	if (slab_growth > 256)
		ktest_fail(t, __FILE__, __LINE__, "slab grew by %ld pages over %d threads", slab_growth,
			   SPAWN_THREADS);
}

}  // namespace

KTEST_SUITE(fork,
	    KTEST_CASE(case_exit_codes_reach_the_parent),
	    KTEST_CASE(case_fork_with_a_signal_pending_restarts),
	    KTEST_CASE(case_exit_event_sees_the_exit_code),
	    KTEST_CASE(case_wait_nohang_and_echild),
	    KTEST_CASE(case_clone_child_needs_wclone),
	    KTEST_CASE(case_orphan_goes_to_the_reaper),
	    KTEST_CASE(case_late_subreaper_adopts_orphans),
	    KTEST_CASE(case_subreaper_set_during_a_fork_below_it),
	    KTEST_CASE(case_address_space_owner_passes_to_a_child_first),
	    KTEST_CASE(case_clone_flags_refused),
	    KTEST_CASE(case_refused_fork_leaves_nothing),
	    KTEST_CASE(case_vfork_waits_for_the_child),
	    KTEST_CASE(case_group_exit_waits_for_the_last_thread),
	    KTEST_CASE(case_waitid_reports_and_nowait_keeps),
	    KTEST_CASE(case_waitid_reports_the_child_uid),
	    KTEST_CASE(case_stop_and_continue_are_reported_once),
	    KTEST_CASE(case_set_tid_address),
	    KTEST_CASE(case_traced_child_keeps_the_tracers_rights_at_attach),
	    KTEST_CASE(case_child_does_not_inherit_single_step),
	    KTEST_CASE(case_each_child_draws_its_own_canary),
	    KTEST_CASE(case_new_group_record_starts_clean),
	    KTEST_CASE(case_child_scheduler_counts_start_clean),
	    KTEST_CASE(case_child_is_not_yet_named_to_block_traces),
	    KTEST_CASE(case_child_timers_start_idle_on_the_monotonic_clock),
	    KTEST_CASE(case_child_start_times_lie_in_its_fork),
	    KTEST_CASE(case_thousands_of_threads_leave_nothing));
