/*
 * CPU affinity, task migration and migrate_disable.
 *
 * A task with migration disabled is pinned to the processor in its `cpu`
 * field and stays preemptible; its effective allowed set is that one
 * processor. An affinity change made while it is pinned only records the
 * new mask, and the last migrate_enable applies it (leaving through the
 * stopper when the current processor is no longer allowed).
 */
#include <varno/syscalls.h>
#include <varno/lockdep.h>
#include <varno/types.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/topology.h>
#include <varno/numa.h>
#include <varno/irqflags.h>
#include <varno/rcupdate.h>
#include <varno/mutex.h>
#include <varno/uaccess.h>
#include <varno/stop_machine.h>
#include <varno/security.h>
#include <varno/capability.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/cpuset.h>
#include <varno/sched/migrate_pin.h>
#include <uapi/varno/sched.h>
#include "sched.h"
#include "pid_lookup.h"

extern "C" {
constinit DEFINE_MUTEX(sched_down_mutex);
constinit struct cpumask sched_down_cpumask;
}

/* CPU hotplug: migrate_me no longer picks a processor that is being taken down. */
extern "C" void tell_sched_cpu_down_begin(int cpu)
{
	MutexGuard guard{ sched_down_mutex };
	cpumask_set_cpu((unsigned int)cpu, &sched_down_cpumask);
}

extern "C" void tell_sched_cpu_down_done(int cpu)
{
	MutexGuard guard{ sched_down_mutex };
	cpumask_clear_cpu(cpu, &sched_down_cpumask);
}

DEFINE_PER_CPU(struct cpumask, sched_cpumasks);

/* A lazy preemption request held off by the pin is acted on at the end. */
static inline void preempt_lazy_disable_cur(void)
{
	current->thread_info.preempt_lazy_count++;
	barrier();
}

static inline void preempt_lazy_enable_cur(void)
{
	barrier();
	current->thread_info.preempt_lazy_count--;
	preempt_disable();
	preempt_enable();
}

static inline bool migrate_atomic_context(void)
{
	return preempt_count() != 0 || irqs_disabled();
}

/* The full path of both forms; with nowait, false (nothing taken) where the pin would sleep. */
static __always_inline bool migrate_disable_full(bool nowait)
{
	struct task_struct *p = current;

	if (migrate_disable_fast())
		return true;
	if (migrate_atomic_context()) {
		p->migrate_disable_atomic++;
		return true;
	}
	if (p->migrate_disable_atomic) {
		tracing_off();
		WARN_ON_ONCE(1);
	}
	if (p->migrate_disable) {
		p->migrate_disable++;
		return true;
	}

	preempt_disable();
	preempt_lazy_disable_cur();
	bool pinned = true;
	if (nowait)
		pinned = pin_current_cpu_nowait();
	else
		pin_current_cpu();
	if (pinned)
		p->migrate_disable = 1;
	else
		preempt_lazy_enable_cur();
	preempt_enable();
	return pinned;
}

extern "C" void migrate_disable(void)
{
	migrate_disable_full(false);
}

extern "C" bool migrate_disable_nowait(void)
{
	return migrate_disable_full(true);
}

/*
 * Dequeue/requeue around the class's mask update, so that a queued or
 * running task is accounted with its new set.
 */
static void __do_set_cpus_allowed_tail(struct task_struct *p, const struct cpumask *new_mask)
{
	struct rq *rq = task_rq(p);
	bool queued = task_on_rq_queued(p);
	bool running = task_current(rq, p);

	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE);
	if (running)
		put_prev_task(rq, p);

	p->sched_class->set_cpus_allowed(p, new_mask);

	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE);
	if (running)
		set_curr_task(rq, p);
}

extern "C" void migrate_enable(void)
{
	struct task_struct *p = current;

	if (migrate_enable_fast())
		return;
	if (migrate_atomic_context()) {
		p->migrate_disable_atomic--;
		return;
	}
	if (p->migrate_disable_atomic) {
		tracing_off();
		WARN_ON_ONCE(1);
	}
	/*
	 * Unbalanced: no pin of ours to drop. Going on would drop another
	 * task's hold on this processor's take-down and the lazy count.
	 */
	if (WARN_ON_ONCE(p->migrate_disable <= 0))
		return;
	if (p->migrate_disable > 1) {
		p->migrate_disable--;
		return;
	}

	preempt_disable();
	p->migrate_disable = 0;

	if (p->migrate_disable_update) {
		unsigned long flags;
		struct rq *rq = task_rq_lock(p, &flags);

		update_rq_clock(rq);
		__do_set_cpus_allowed_tail(p, &p->cpus_allowed);
		task_rq_unlock(rq, p, &flags);
		p->migrate_disable_update = 0;

		WARN_ON((int)smp_processor_id() != (int)task_cpu(p));
		if (!cpumask_test_cpu((int)task_cpu(p), &p->cpus_allowed)) {
			const struct cpumask *valid = (p->flags & PF_KTHREAD) ? cpu_online_mask
									      : cpu_active_mask;
			struct migration_arg arg;
			struct cpumask tmp;

			cpumask_and(&tmp, valid, &p->cpus_allowed);
			arg.task = p;
			arg.dest_cpu = (int)cpumask_first(&tmp);
			unpin_current_cpu();
			preempt_lazy_enable_cur();
			preempt_enable();
			stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
			return;
		}
	}
	unpin_current_cpu();
	preempt_enable();
	preempt_lazy_enable_cur();
}

extern "C" void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask)
{
	cpumask_copy(&p->cpus_allowed, new_mask);
	p->nr_cpus_allowed = (int)cpumask_weight(new_mask);
}

extern "C" void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	if (p->migrate_disable) {
		/* Applied to the class at the last migrate_enable. */
		cpumask_copy(&p->cpus_allowed, new_mask);
		p->migrate_disable_update = 1;
		return;
	}
	__do_set_cpus_allowed_tail(p, new_mask);
}

/* rq and p->pi_lock held; returns the new run queue, locked. */
extern "C" struct rq *move_queued_task(struct rq *rq, struct task_struct *p, int new_cpu)
{
	lockdep_assert_held(&rq->lock);
	lockdep_assert_held(&p->pi_lock);
	p->on_rq = TASK_ON_RQ_MIGRATING;
	dequeue_task(rq, p, 0);
	set_task_cpu(p, (unsigned int)new_cpu);
	raw_spin_unlock(&rq->lock);

	rq = cpu_rq(new_cpu);
	raw_spin_lock(&rq->lock);
	BUG_ON((int)task_cpu(p) != new_cpu);
	enqueue_task(rq, p, 0);
	p->on_rq = TASK_ON_RQ_QUEUED;
	check_preempt_curr(rq, p, 0);
	return rq;
}

extern "C" struct rq *__migrate_task(struct rq *rq, struct task_struct *p, int dest_cpu)
{
	if (!cpu_active(dest_cpu) || !tsk_cpu_allowed(p, dest_cpu))
		return rq;
	return move_queued_task(rq, p, dest_cpu);
}

/* Runs in the stopper of the processor the task was on, so it is not running there. */
extern "C" int migration_cpu_stop(void *data)
{
	struct migration_arg *arg = (struct migration_arg *)data;
	struct task_struct *p = arg->task;
	struct rq *rq = this_rq();

	local_irq_disable();
	sched_ttwu_pending();

	raw_spin_lock(&p->pi_lock);
	raw_spin_lock(&rq->lock);
	if (task_rq(p) == rq) {
		/*
		 * The task is not running, so its pin depth is settled here. An
		 * affinity change may have seen it unpinned just before it
		 * pinned itself, or pinned just before it unpinned past the
		 * deferred update: either way the change is finished now.
		 */
		if (p->migrate_disable) {
			/* Pinned: it leaves at its migrate_enable. */
			if (!cpumask_test_cpu((int)task_cpu(p), &p->cpus_allowed))
				p->migrate_disable_update = 1;
		} else {
			if (p->migrate_disable_update) {
				update_rq_clock(rq);
				__do_set_cpus_allowed_tail(p, &p->cpus_allowed);
				p->migrate_disable_update = 0;
			}
			/*
			 * No usable processor was left in the mask when the
			 * caller chose (they went down while the task was
			 * pinned): the fallback choice, as a wake-up makes it.
			 */
			int dest_cpu = arg->dest_cpu;
			if ((unsigned int)dest_cpu >= nr_cpu_ids)
				dest_cpu = select_fallback_rq(cpu_of(rq), p);
			if (task_on_rq_queued(p))
				rq = __migrate_task(rq, p, dest_cpu);
			else
				p->wake_cpu = dest_cpu;
		}
	}
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock(&p->pi_lock);
	local_irq_enable();
	return 0;
}

extern "C" int __set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask,
				      bool check)
{
	const struct cpumask *valid = (p->flags & PF_KTHREAD) ? cpu_online_mask : cpu_active_mask;
	unsigned long flags;
	struct rq *rq;
	int ret = 0;

	rq = task_rq_lock(p, &flags);
	update_rq_clock(rq);

	if (check && (p->flags & PF_NO_SETAFFINITY)) {
		ret = -EINVAL;
		goto out;
	}
	if (cpumask_equal(&p->cpus_allowed, new_mask))
		goto out;
	if (!cpumask_intersects(new_mask, valid)) {
		ret = -EINVAL;
		goto out;
	}

	do_set_cpus_allowed(p, new_mask);

	if (p->flags & PF_KTHREAD) {
		/*
		 * A kernel thread on an online but not yet active processor must
		 * be per-CPU. The mask is what counts: with migration disabled the
		 * class's count follows only at migrate_enable.
		 */
		WARN_ON(cpumask_intersects(new_mask, cpu_online_mask) &&
			!cpumask_intersects(new_mask, cpu_active_mask) && cpumask_weight(new_mask) != 1);
	}

	/* Still allowed where it is. */
	if (cpumask_test_cpu((int)task_cpu(p), new_mask))
		goto out;

	{
		struct cpumask both;
		cpumask_and(&both, valid, new_mask);
		int dest_cpu = (int)cpumask_first(&both);

		/*
		 * Another task's pin depth is its own, changed without our
		 * locks while it runs: the stopper on its processor sees it
		 * settled and finishes the change (migration_cpu_stop). The
		 * caller's own depth is settled; pinned, it moves at its
		 * migrate_enable.
		 */
		bool running = p == current ? !p->migrate_disable : task_running(rq, p);
		if (running || p->state == TASK_WAKING) {
			struct migration_arg arg = { p, dest_cpu };
			int cpu = cpu_of(rq);

			task_rq_unlock(rq, p, &flags);
			stop_one_cpu((unsigned int)cpu, migration_cpu_stop, &arg);
			return 0;
		}
		/* Not running, pinned: it moves at its migrate_enable. */
		if (task_on_rq_queued(p) && !p->migrate_disable)
			rq = move_queued_task(rq, p, dest_cpu);
	}
out:
	task_rq_unlock(rq, p, &flags);
	return ret;
}

extern "C" int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	return __set_cpus_allowed_ptr(p, new_mask, false);
}

static void effective_allowed(const struct task_struct *p, struct cpumask *mask)
{
	if (p->migrate_disable) {
		cpumask_clear(mask);
		cpumask_set_cpu(task_cpu(p), mask);
	} else {
		cpumask_copy(mask, &p->cpus_allowed);
	}
}

extern "C" int select_fallback_rq(int cpu, struct task_struct *p)
{
	enum { cpuset, possible, fail } state = cpuset;
	struct cpumask allowed;
	int nid = cpu_to_node(cpu);
	int dest_cpu;

	if (nid != NUMA_NO_NODE) {
		const struct cpumask *nodemask = cpumask_of_node(nid);
		effective_allowed(p, &allowed);
		for_each_cpu(dest_cpu, nodemask) {
			if (cpu_active(dest_cpu) && cpumask_test_cpu(dest_cpu, &allowed))
				return dest_cpu;
		}
	}

	for (;;) {
		effective_allowed(p, &allowed);
		for_each_cpu(dest_cpu, &allowed) {
			if (!cpu_online(dest_cpu))
				continue;
			if (!(p->flags & PF_KTHREAD) && !cpu_active(dest_cpu))
				continue;
			goto out;
		}
		switch (state) {
		case cpuset: {
			/* Widen to the task's cpuset. */
			cpuset_cpus_allowed_fallback(p);
			state = possible;
			break;
		}
		case possible:
			do_set_cpus_allowed(p, cpu_possible_mask);
			state = fail;
			break;
		case fail:
			BUG();
		}
	}
out:
	if (state != cpuset && p->mm) {
		static unsigned long last;
		if (printk_timed_ratelimit(&last, 5000))
			printk_deferred("process %d (%s) no longer affine to cpu%d\n", task_pid_nr(p),
					p->comm, cpu);
	}
	return dest_cpu;
}

extern "C" int migrate_me(void)
{
	struct task_struct *p = current;
	struct migration_arg arg;
	struct cpumask *mask;
	unsigned long flags;
	struct rq *rq;
	int dest_cpu;

	if ((p->flags & PF_NO_SETAFFINITY) || p->state != TASK_RUNNING)
		return 0;

	MutexGuard guard{ sched_down_mutex };
	rq = task_rq_lock(p, &flags);

	mask = this_cpu_ptr(&sched_cpumasks);
	cpumask_andnot(mask, &p->cpus_allowed, &sched_down_cpumask);
	if (cpumask_empty(mask)) {
		task_rq_unlock(rq, p, &flags);
		return 0;
	}

	{
		struct cpumask active;
		cpumask_and(&active, mask, cpu_active_mask);
		dest_cpu = (int)cpumask_first(&active);
	}
	arg.task = p;
	arg.dest_cpu = dest_cpu;
	int cpu = cpu_of(rq);
	task_rq_unlock(rq, p, &flags);
	stop_one_cpu((unsigned int)cpu, migration_cpu_stop, &arg);
	return 1;
}

extern "C" long sched_setaffinity(pid_t pid, const struct cpumask *in_mask)
{
	struct cpumask cpus_allowed, new_mask;
	struct task_struct *p;
	long retval;

	p = get_process_by_pid(pid);
	if (!p)
		return -ESRCH;

	if (p->flags & PF_NO_SETAFFINITY) {
		retval = -EINVAL;
		goto out_put_task;
	}
	if (!check_same_owner(p)) {
		/* The right counts in the target's user namespace, not only the initial one. */
		rcu_read_lock();
		bool allowed = ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE);
		rcu_read_unlock();
		if (!allowed) {
			retval = -EPERM;
			goto out_put_task;
		}
	}
	retval = security_task_setscheduler(p);
	if (retval)
		goto out_put_task;

	cpuset_cpus_allowed(p, &cpus_allowed);
	cpumask_and(&new_mask, in_mask, &cpus_allowed);

	/* A deadline task's bandwidth is admitted over its whole root domain. */
	if (p->policy == SCHED_DEADLINE && sysctl_sched_rt_runtime >= 0) {
		rcu_read_lock();
		bool covered = cpumask_subset(&task_rq(p)->rd->span, &new_mask);
		rcu_read_unlock();
		if (!covered) {
			retval = -EBUSY;
			goto out_put_task;
		}
	}

	for (;;) {
		retval = __set_cpus_allowed_ptr(p, &new_mask, true);
		if (retval)
			break;
		cpuset_cpus_allowed(p, &cpus_allowed);
		if (cpumask_subset(&new_mask, &cpus_allowed))
			break;
		/* The control-group set changed meanwhile: follow it. */
		cpumask_copy(&new_mask, &cpus_allowed);
	}

out_put_task:
	put_task_struct(p);
	return retval;
}

extern "C" long sched_getaffinity(pid_t pid, struct cpumask *mask)
{
	unsigned long flags;
	struct task_struct *p = find_readable_process(pid);
	if (IS_ERR(p))
		return PTR_ERR(p);
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	cpumask_and(mask, &p->cpus_allowed, cpu_active_mask);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	rcu_read_unlock();
	return 0;
}

/* The user-visible mask is 64 bytes: longer masks are cut, shorter ones padded with zeros. */
constexpr unsigned int USER_CPUMASK_BYTES = 64;

SYSCALL_DEFINE3(sched_setaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
{
	struct cpumask new_mask;

	if (len < USER_CPUMASK_BYTES) {
		cpumask_clear(&new_mask);
	} else {
		len = USER_CPUMASK_BYTES;
	}
	if (copy_from_user(cpumask_bits(&new_mask), user_mask_ptr, len))
		return -EFAULT;
	return sched_setaffinity(pid, &new_mask);
}

SYSCALL_DEFINE3(sched_getaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
{
	struct cpumask mask;
	long ret;

	if ((len * 8U) < nr_cpu_ids)
		return -EINVAL;
	if (len & (sizeof(unsigned long) - 1))
		return -EINVAL;

	ret = sched_getaffinity(pid, &mask);
	if (ret)
		return ret;

	unsigned int retlen = min(len, USER_CPUMASK_BYTES);
	if (copy_to_user(user_mask_ptr, cpumask_bits(&mask), retlen))
		return -EFAULT;
	return retlen;
}
