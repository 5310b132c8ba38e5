/*
 * Task exit and release: do_exit tears a task down in a fixed order, hands
 * its children to a new parent and tells its own parent; the zombie that
 * remains is released by a waiter (kernel/child_wait.cpp) or, when nobody wants
 * its status, at once. release_task unhashes it and drops the references
 * whose last one frees it after two RCU stages.
 */
#define pr_fmt(fmt) fmt

#include <varno/sched/autogroup.h>
#include <varno/perf_event.h>
#include <varno/cgroup.h>
#include <varno/cn_proc.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/taskstats.h>
#include <varno/tty_audit.h>
#include <varno/trace_events_sched.h>
#include <varno/audit.h>
#include <varno/lockdep.h>
#include <varno/syscalls.h>
#include <varno/tty.h>
#include <varno/sched.h>
#include <varno/iocontext.h>
#include <varno/mempolicy.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <varno/pid.h>
#include <varno/uidgid.h>
#include <varno/pid_namespace.h>
#include <varno/cred.h>
#include <varno/completion.h>
#include <varno/task_work.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/slab.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/hrtimer.h>
#include <varno/posix-timers.h>
#include <varno/uaccess.h>
#include <asm/processor.h>
#include <varno/profile.h>
#include "fork_internal.h"
#include "signal_internal.h"
#include "time/posix-cpu-timers-exit.h"
#include <varno/mm_fault.h>
#include <varno/mm_tables.h>
#include <varno/ptrace.h>
#include <varno/acct.h>
#include <varno/writeback.h>
#include <varno/pipe_fs_i.h>
#include <varno/mm.h>
#include <varno/proc_fs.h>
#include <varno/task_io_accounting_ops.h>
#include <varno/blkdev.h>

static bool is_global_init(const struct task_struct *tsk)
{
	return tsk->tgid == 1;
}

/* A traced task whose tracer is not in its real parent's thread group. */
static bool ptrace_reparented(const struct task_struct *child)
{
	return !same_thread_group(child->real_parent, child->parent);
}

/* Release. */

static void __unhash_process(struct task_struct *p, bool group_dead)
{
	nr_threads--;
	detach_pid(p, PIDTYPE_PID);
	if (group_dead) {
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_rcu(&p->tasks);
		list_del_init(&p->sibling);
		__this_cpu_dec(process_counts);
	}
	list_del_rcu(&p->thread_group);
	list_del_rcu(&p->thread_node);
}

/* Called with tasklist_lock held for writing. */
static void __exit_signal(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	struct sighand_struct *sighand = tsk->sighand;
	struct tty_struct *tty = nullptr;

	lockdep_assert_held(&tasklist_lock);

	/* Nested in tasklist_lock, whose hold pins the task: no pin of its own. */
	rt_spin_lock_pinned_inline(&sighand->siglock);
	posix_cpu_timers_exit_inline<true>(tsk);
	if (group_dead) {
		posix_cpu_timers_exit_group_inline(tsk);
		tty = sig->tty;
		sig->tty = nullptr;
	} else {
		/* The old leader released by another thread's exec still holds the group's pid. */
		if (unlikely(has_group_leader_pid(tsk)))
			posix_cpu_timers_exit_group_inline(tsk);
		/* An exec in another thread waits for this one. */
		if (sig->notify_count > 0 && !--sig->notify_count)
			wake_up_process(sig->group_exit_task);
		if (tsk == sig->curr_target)
			sig->curr_target = next_thread(tsk);
	}

	/* The dead thread's share stays in the group's totals for getrusage and the waiter. */
	write_seqlock(&sig->stats_lock);
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->gtime += tsk->gtime;
	sig->min_flt += tsk->min_flt;
	sig->maj_flt += tsk->maj_flt;
	sig->nvcsw += tsk->nvcsw;
	sig->nivcsw += tsk->nivcsw;
	sig->inblock += task_io_get_inblock(tsk);
	sig->oublock += task_io_get_oublock(tsk);
	task_io_accounting_add(&sig->ioac, &tsk->ioac);
	sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
	sig->nr_threads--;
	__unhash_process(tsk, group_dead);
	write_sequnlock(&sig->stats_lock);

	flush_task_sigqueue_inline(tsk);
	tsk->sighand = nullptr;
	rt_spin_unlock_pinned_inline(&sighand->siglock);

	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	if (group_dead) {
		flush_sigqueue_inline(&sig->shared_pending);
		fork_tty_put(tty);
	}
}

DEFINE_TRACE(sched_process_free);

extern "C" void delayed_put_task_struct(struct callback_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);

	perf_event_delayed_put(tsk);
	trace_sched_process_free(tsk);
	put_task_struct(tsk);
}

extern "C" void release_task(struct task_struct *p)
{
	struct task_struct *leader;
	bool zap_leader;

repeat:
	rcu_read_lock();
	atomic_dec(&__task_cred(p)->user->processes);
	rcu_read_unlock();
	proc_flush_task(p);

	rt_write_lock_inline(&tasklist_lock);
	BUG_ON(!list_empty(&p->ptraced));
	if (unlikely(p->ptrace))
		__ptrace_unlink(p);
	BUG_ON(!list_empty(&p->ptrace_entry));

	__exit_signal(p);

	/*
	 * The last thread of a group whose leader is already a zombie: the
	 * leader's parent hears of the group's exit now.
	 */
	zap_leader = false;
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		zap_leader = do_notify_parent(leader, leader->exit_signal);
		if (zap_leader)
			leader->exit_state = EXIT_DEAD;
	}

	rt_write_unlock_inline(&tasklist_lock);
	release_thread(p);
	call_rcu(&p->rcu, delayed_put_task_struct);

	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

extern "C" struct task_struct *task_rcu_dereference(struct task_struct **ptask)
{
	struct sighand_struct *sighand;
	struct task_struct *task;

	for (;;) {
		task = READ_ONCE(*ptask);
		if (!task)
			return nullptr;
		/* The task may be freed and its memory reused meanwhile: read its sighand fault-safely. */
		if (probe_kernel_read(&sighand, &task->sighand, sizeof(sighand)))
			sighand = nullptr;
		smp_rmb();
		if (task == READ_ONCE(*ptask))
			break;
	}
	/* Past __exit_signal: the task may be freed once the read section ends. */
	return sighand ? task : nullptr;
}

extern "C" struct task_struct *try_get_task_struct(struct task_struct **ptask)
{
	struct task_struct *task;

	rcu_read_lock();
	task = task_rcu_dereference(ptask);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

/* Orphaned process groups. */

#define for_each_pid_task(pid, type, task) \
	if ((pid) != nullptr)              \
		hlist_for_each_entry(task, &(pid)->tasks[type], pids[type].node)

extern "C" int will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
	struct task_struct *p;

	for_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if (p == ignored_task || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return 0;
	}
	return 1;
}

extern "C" int is_current_pgrp_orphaned(void)
{
	int retval;

	read_lock(&tasklist_lock);
	retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

static bool has_stopped_jobs(struct pid *pgrp)
{
	struct task_struct *p;

	for_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return true;
	}
	return false;
}

/* The rest of the test once the parent is in another process group. */
static noinline void kill_orphaned_pgrp_other_group(struct task_struct *tsk, struct task_struct *parent,
						     struct pid *pgrp, struct task_struct *ignored_task)
{
	if (task_session(parent) == task_session(tsk) && will_become_orphaned_pgrp(pgrp, ignored_task) &&
	    has_stopped_jobs(pgrp)) {
		__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
		__kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
	}
}

/*
 * A stopped process group that loses its last parent outside the group but
 * inside the session would stay stopped for ever: hang it up and continue it.
 * The first test in line in every exit: most parents share the group.
 */
static __always_inline void kill_orphaned_pgrp_body(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;

	if (!parent)
		parent = tsk->real_parent;
	else
		ignored_task = nullptr;

	if (task_pgrp(parent) != pgrp)
		kill_orphaned_pgrp_other_group(tsk, parent, pgrp, ignored_task);
}

extern "C" void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
	kill_orphaned_pgrp_body(tsk, parent);
}

/* Reparenting. */

static struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;

	for_each_thread(p, t) {
		if (!(t->flags & PF_EXITING))
			return t;
	}
	return nullptr;
}

/* Called with tasklist_lock held for writing; may drop and retake it. */
static struct task_struct *find_child_reaper(struct task_struct *father)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(father);
	struct task_struct *reaper = pid_ns->child_reaper;

	lockdep_assert_held(&tasklist_lock);

	if (likely(reaper != father))
		return reaper;

	reaper = find_alive_thread(father);
	if (reaper) {
		pid_ns->child_reaper = reaper;
		return reaper;
	}

	write_unlock_irq(&tasklist_lock);
	if (unlikely(pid_ns == &init_pid_ns))
		panic("Attempted to kill init! exitcode=0x%08x\n",
		      father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code);
	zap_pid_ns_processes(pid_ns);
	write_lock_irq(&tasklist_lock);
	return father;
}

static struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
	struct task_struct *thread, *reaper;

	thread = find_alive_thread(father);
	if (thread)
		return thread;

	if (father->signal->has_child_subreaper) {
		for (reaper = father; !same_thread_group(reaper, child_reaper); reaper = reaper->real_parent) {
			if (reaper == &init_task)
				break;
			if (!reaper->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

/* A child moving to a parent outside the dying task's group. */
static void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
	if (unlikely(p->exit_state == EXIT_DEAD))
		return;

	/* The new parent did not choose this child's exit signal. */
	p->exit_signal = SIGCHLD;

	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
		}
	}
	kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
	struct task_struct *p, *t, *reaper;

	if (unlikely(!list_empty(&father->ptraced)))
		exit_ptrace(father, dead);

	reaper = find_child_reaper(father);
	if (list_empty(&father->children))
		return;

	reaper = find_new_reaper(father, reaper);
	list_for_each_entry(p, &father->children, sibling) {
		for_each_thread(p, t) {
			t->real_parent = reaper;
			BUG_ON((!t->ptrace) != (t->parent == father));
			if (likely(!t->ptrace))
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t);
		}
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(struct task_struct *tsk, bool group_dead)
{
	bool autoreap;
	struct task_struct *p, *n;
	LIST_HEAD(dead);

	rt_write_lock_inline(&tasklist_lock);
	forget_original_parent(tsk, &dead);

	if (group_dead)
		kill_orphaned_pgrp_body(tsk->group_leader, nullptr);

	if (unlikely(tsk->ptrace)) {
		int sig = thread_group_leader(tsk) && thread_group_empty(tsk) && !ptrace_reparented(tsk) ?
				  tsk->exit_signal :
				  SIGCHLD;
		autoreap = do_notify_parent(tsk, sig);
	} else if (thread_group_leader(tsk)) {
		/* A leader with live threads is notified by the last thread's release. */
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	} else {
		autoreap = true;
	}

	tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
	if (tsk->exit_state == EXIT_DEAD)
		list_add(&tsk->ptrace_entry, &dead);

	/* An exec in another thread waits for the leader to go. */
	if (unlikely(tsk->signal->notify_count < 0))
		wake_up_process(tsk->signal->group_exit_task);
	rt_write_unlock_inline(&tasklist_lock);

	list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

/* Exit. */

extern "C" __noreturn void do_exit(long code)
{
	struct task_struct *tsk = current;
	bool group_dead;

	profile_task_exit(tsk);
	WARN_ON(blk_needs_flush_plug(tsk));

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");

	/* A thread that raised its limit for a kernel access must not leave it raised. */
	set_fs(USER_DS);
	ptrace_event(PTRACE_EVENT_EXIT, (unsigned long)code);

	if (unlikely(tsk->flags & PF_EXITING)) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		tsk->flags |= PF_EXITPIDONE;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}

	exit_signals(tsk);
	/* A waker that saw the task alive has finished with its pi_lock before the teardown. */
	smp_mb();
	while (raw_spin_is_locked(&tsk->pi_lock))
		cpu_relax();

	if (unlikely(in_atomic())) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", current->comm, task_pid_nr(current),
			preempt_count());
		preempt_count_set(0);
	}

	if (tsk->mm)
		sync_mm_rss(tsk->mm);
	acct_update_integrals(tsk);
	group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead) {
		hrtimer_cancel(&tsk->signal->real_timer);
		exit_itimers(tsk->signal);
		if (tsk->mm) {
			update_hiwater_rss(tsk->mm);
			if (tsk->signal->maxrss < tsk->mm->hiwater_rss)
				tsk->signal->maxrss = tsk->mm->hiwater_rss;
		}
	}
	acct_collect(code, group_dead);
	audit_free(tsk);
	if (group_dead)
		tty_audit_exit();

	tsk->exit_code = (int)code;
	taskstats_exit(tsk, group_dead);

	exit_mm(tsk);

	if (group_dead)
		acct_process();
	/* After exit_mm: the event sees the final exit code and no address space. */
	trace_sched_process_exit(tsk);
	exit_sem(tsk);
	exit_shm(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	if (group_dead)
		disassociate_ctty(1);
	exit_task_namespaces(tsk);
	exit_task_work(tsk);
	exit_thread(tsk);
	perf_event_exit_task(tsk);
	sched_autogroup_exit_task(tsk);
	cgroup_exit(tsk);

	/*
	 * Before exit_notify: after it the parent may reap the task at once,
	 * and a reaped task no longer has the ids the event reports.
	 */
	proc_exit_connector(tsk);
	exit_notify(tsk, group_dead);

	mpol_put_task_policy(tsk);
	if (tsk->pi_state_cache) {
		kfree(tsk->pi_state_cache);
		tsk->pi_state_cache = nullptr;
	}
	tsk->flags |= PF_EXITPIDONE;
	if (tsk->io_context)
		exit_io_context(tsk);
	if (tsk->splice_pipe) {
		free_pipe_info(tsk->splice_pipe);
		tsk->splice_pipe = nullptr;
	}
	if (tsk->task_frag.page)
		put_page(tsk->task_frag.page);
	/* Pages dirtied and not yet paid for: the next writer on this processor pays. */
	if (tsk->nr_dirtied)
		dirty_throttle_leaks_add(tsk->nr_dirtied);

	/* The final schedule runs at the scheduler's level of the preempt count. */
	preempt_disable();
	exit_rcu();
	do_task_dead();
}

extern "C" __noreturn void complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}

extern "C" __noreturn void do_group_exit(int exit_code)
{
	struct signal_struct *sig = current->signal;

	BUG_ON(exit_code & 0x80);

	if (signal_group_exit(sig)) {
		exit_code = sig->group_exit_code;
	} else if (!thread_group_empty(current)) {
		struct sighand_struct *const sighand = current->sighand;

		spin_lock_irq(&sighand->siglock);
		if (signal_group_exit(sig)) {
			/* Another thread got here first. */
			exit_code = sig->group_exit_code;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	do_exit(exit_code);
}

SYSCALL_DEFINE1(exit, int, error_code)
{
	do_exit((error_code & 0xff) << 8);
}

SYSCALL_DEFINE1(exit_group, int, error_code)
{
	do_group_exit((error_code & 0xff) << 8);
}
