/*
 * Kernel threads: the creation queue kthreadd serves, the trampoline every
 * kernel thread starts in, stop, park and bind; and kthread workers.
 *
 * A requester never forks its thread itself: kthreadd does, so the new
 * thread starts from kthreadd's clean attributes (no inherited credentials,
 * CPU mask, policy or signal handlers). The thread's control record lives
 * in the trampoline's own stack frame; vfork_done points at its exited
 * completion, which the exit path completes. Anybody who looks at another
 * thread's record pins that thread's stack first.
 */
#include <varno/kthread.h>
#include <varno/lockdep.h>
#include <varno/freezer.h>
#include <varno/sched.h>
#include <varno/trace_events_sched.h>
#include <varno/sched/policy.h>
#include <varno/sched/affinity.h>
#include <varno/completion.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include <varno/bitops.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/nodemask.h>
#include <varno/seqlock.h>
#include <varno/spinlock.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/topology.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>

namespace {

constinit LIST_HEAD(kthread_create_list);
constinit DEFINE_SPINLOCK(kthread_create_lock);

/* Ownership of a request passes to whoever takes done from it first. */
struct completion *take_done(struct kthread_create_info *create)
{
	return AtomicRef(create->done).exchange(nullptr, MemoryOrder::SeqCst);
}

/* The record of a kernel thread, or null for any other task. */
struct kthread *record_of(struct completion *vfork)
{
	return vfork ? container_of(vfork, struct kthread, exited) : nullptr;
}

/* Pins the task's stack unless it is already being freed (count 0, or no stack left). */
bool try_get_task_stack(struct task_struct *p)
{
	int v = atomic_read(&p->stack_refcount);

	while (v) {
		int seen = atomic_cmpxchg(&p->stack_refcount, v, v + 1);
		if (seen == v) {
			if (READ_ONCE(p->stack))
				return true;
			put_task_stack(p);
			return false;
		}
		v = seen;
	}
	return false;
}

/*
 * The record of a thread that may exit meanwhile: its stack stays pinned
 * (release it with put_task_stack) so that the record stays readable.
 */
struct kthread *to_live_kthread(struct task_struct *k)
{
	struct completion *vfork = READ_ONCE(k->vfork_done);

	if (vfork && try_get_task_stack(k))
		return record_of(vfork);
	return nullptr;
}

void set_comm(struct task_struct *tsk, const char *name)
{
	spin_lock(&tsk->alloc_lock);
	strscpy(tsk->comm, name, sizeof(tsk->comm));
	spin_unlock(&tsk->alloc_lock);
}

void __kthread_parkme(struct kthread *self)
{
	set_current_state(TASK_PARKED);
	while (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
		if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags))
			complete(&self->parked);
		schedule();
		set_current_state(TASK_PARKED);
	}
	clear_bit(KTHREAD_IS_PARKED, &self->flags);
	__set_current_state(TASK_RUNNING);
}

/* The thread must be asleep in state; a running thread would pick its own CPU meanwhile. */
void __kthread_bind_mask(struct task_struct *p, const struct cpumask *mask, long state)
{
	unsigned long flags;

	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	do_set_cpus_allowed(p, mask);
	p->flags |= PF_NO_SETAFFINITY;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

void __kthread_unpark(struct task_struct *k, struct kthread *kthread)
{
	clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (test_and_clear_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
		/* Its CPU may have gone away and come back while it slept: bind it again. */
		if (test_bit(KTHREAD_IS_PER_CPU, &kthread->flags))
			__kthread_bind_mask(k, cpumask_of(kthread->cpu), TASK_PARKED);
	}
	/*
	 * Woken even when it was not marked parked yet: a thread parking itself
	 * may have seen the request just before it was cleared and be about to
	 * mark itself and sleep. Its state is parked from before that look, so
	 * this wake-up finds it and it looks again; a thread not parking is
	 * not in that state and is left alone.
	 */
	wake_up_state(k, TASK_PARKED);
}

/* The first code of every kernel thread; the request belongs to its requester. */
int kthread(void *_create)
{
	auto *create = static_cast<struct kthread_create_info *>(_create);
	int (*threadfn)(void *data) = create->threadfn;
	void *data = create->data;
	struct completion *done;
	struct kthread self;
	int ret;

	self.flags = 0;
	self.cpu = 0;
	self.data = data;
	init_completion(&self.exited);
	init_completion(&self.parked);
	current->vfork_done = &self.exited;

	done = take_done(create);
	if (!done) {
		/* The requester was killed and left the request to us. */
		kfree(create);
		do_exit(-EINTR);
	}

	/*
	 * Sleep until the requester (or kthread_stop) wakes us. Not preempted
	 * between telling the requester and sleeping: the requester must find
	 * us off the run queue, or its first wake-up (and any policy it sets
	 * meanwhile) would meet a thread that is still runnable here.
	 */
	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = current;
	preempt_disable();
	complete(done);
	schedule_preempt_disabled();
	preempt_enable();

	ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self.flags)) {
		current->no_cgroup_migration = 0;
		__kthread_parkme(&self);
		ret = threadfn(data);
	}
	do_exit(ret);
}

void create_kthread(struct kthread_create_info *create)
{
	int pid;

	current->pref_node_fork = (short)create->node;
	pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | SIGCHLD);
	if (pid < 0) {
		struct completion *done = take_done(create);

		if (!done) {
			kfree(create);
			return;
		}
		create->result = static_cast<struct task_struct *>(ERR_PTR(pid));
		complete(done);
	}
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
struct task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					     const char namefmt[], va_list args)
{
	struct completion done;
	struct task_struct *task;
	auto *create = static_cast<struct kthread_create_info *>(kmalloc(sizeof(struct kthread_create_info),
									 GFP_KERNEL));

	if (!create)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	init_completion(&done);
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->result = nullptr;
	create->done = &done;

	/* Taken by every request and twice by kthreadd for it: the uncontended turns in line. */
	rt_spin_lock_inline(&kthread_create_lock);
	list_add_tail(&create->list, &kthread_create_list);
	rt_spin_unlock_inline(&kthread_create_lock);

	wake_up_process(kthreadd_task);

	if (unlikely(wait_for_completion_killable(&done))) {
		/*
		 * Killed: if kthreadd or the new thread has not taken the request
		 * yet, it is theirs to free now. Otherwise somebody is about to
		 * complete our on-stack completion, and we must wait for that.
		 */
		if (take_done(create))
			return static_cast<struct task_struct *>(ERR_PTR(-EINTR));
		wait_for_completion(&done);
	}
	task = create->result;
	if (!IS_ERR(task)) {
		static const struct sched_param param = { .sched_priority = 0 };

		vsnprintf(task->comm, sizeof(task->comm), namefmt, args);
		/* A policy or mask an administrator gave kthreadd is not inherited. */
		sched_setscheduler_nocheck(task, SCHED_NORMAL, &param);
		set_cpus_allowed_ptr(task, cpu_possible_mask);
	}
	kfree(create);
	return task;
}
#pragma GCC diagnostic pop

}  // namespace

extern "C" {

struct task_struct *kthreadd_task;

struct kthread *to_kthread(struct task_struct *k)
{
	if (!(k->flags & PF_KTHREAD))
		return nullptr;
	return record_of(READ_ONCE(k->vfork_done));
}

/* The record lives on the thread's stack and goes with it. */
void free_kthread_struct(struct task_struct *k)
{
	(void)k;
}

bool kthread_should_stop(void)
{
	struct kthread *self = to_kthread(current);

	return self && test_bit(KTHREAD_SHOULD_STOP, &self->flags);
}

bool kthread_should_park(void)
{
	struct kthread *self = to_kthread(current);

	return self && test_bit(KTHREAD_SHOULD_PARK, &self->flags);
}

/* A freezable thread's stop test: freezes first when asked, and tells whether it was frozen. */
bool kthread_freezable_should_stop(bool *was_frozen)
{
	bool frozen = false;

	if (unlikely(freezing(current)))
		frozen = __refrigerator(true);
	if (was_frozen)
		*was_frozen = frozen;
	return kthread_should_stop();
}

void *kthread_data(struct task_struct *k)
{
	return record_of(k->vfork_done)->data;
}

void *kthread_probe_data(struct task_struct *k)
{
	struct kthread *kthread = record_of(READ_ONCE(k->vfork_done));
	void *data = nullptr;

	if (kthread)
		__probe_kernel_read(&data, &kthread->data, sizeof(data));
	return data;
}

int tsk_fork_get_node(struct task_struct *tsk)
{
	if (tsk == kthreadd_task)
		return tsk->pref_node_fork;
	return NUMA_NO_NODE;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
{
	struct task_struct *task;
	va_list args;

	va_start(args, namefmt);
	task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
	va_end(args);
	return task;
}

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
	__kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE);
}

void kthread_bind(struct task_struct *p, unsigned int cpu)
{
	__kthread_bind_mask(p, cpumask_of(cpu), TASK_UNINTERRUPTIBLE);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt)
{
	struct task_struct *p = kthread_create_on_node(threadfn, data, cpu_to_node((int)cpu), namefmt, cpu);

	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	/* It sleeps in its trampoline until woken: the record cannot go away. */
	struct kthread *kthread = to_kthread(p);
	kthread->cpu = cpu;
	set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
	return p;
}
#pragma GCC diagnostic pop

void kthread_parkme(void)
{
	struct kthread *self = to_kthread(current);

	if (self)
		__kthread_parkme(self);
}

void kthread_unpark(struct task_struct *k)
{
	struct kthread *kthread = to_live_kthread(k);

	if (kthread) {
		__kthread_unpark(k, kthread);
		put_task_stack(k);
	}
}

int kthread_park(struct task_struct *k)
{
	struct kthread *kthread = to_live_kthread(k);

	if (!kthread)
		return -ENOSYS;
	if (!test_bit(KTHREAD_IS_PARKED, &kthread->flags)) {
		if (k != current) {
			/*
			 * A park the thread did by itself completed parked with
			 * nobody waiting: that count must not satisfy this wait.
			 */
			reinit_completion(&kthread->parked);
			set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
			wake_up_process(k);
			wait_for_completion(&kthread->parked);
		} else {
			set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
		}
	}
	put_task_stack(k);
	return 0;
}

DEFINE_TRACE(sched_kthread_stop);
DEFINE_TRACE(sched_kthread_stop_ret);

int kthread_stop(struct task_struct *k)
{
	struct kthread *kthread;
	int ret;

	trace_sched_kthread_stop(k);
	get_task_struct(k);
	kthread = to_live_kthread(k);
	if (kthread) {
		set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
		__kthread_unpark(k, kthread);
		wake_up_process(k);
		wait_for_completion(&kthread->exited);
		put_task_stack(k);
	}
	ret = k->exit_code;
	put_task_struct(k);
	trace_sched_kthread_stop_ret(ret);
	return ret;
}

int kthreadd(void *unused)
{
	struct task_struct *tsk = current;

	(void)unused;
	set_comm(tsk, "kthreadd");
	ignore_signals(tsk);
	set_cpus_allowed_ptr(tsk, cpu_possible_mask);

	spin_lock(&tsk->alloc_lock);
	write_seqcount_begin(&tsk->mems_allowed_seq);
	tsk->mems_allowed = node_states[N_MEMORY];
	write_seqcount_end(&tsk->mems_allowed_seq);
	spin_unlock(&tsk->alloc_lock);

	tsk->flags |= PF_NOFREEZE;
	/* No thread it forks may move to another control group before it is ready. */
	tsk->no_cgroup_migration = 1;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		rt_spin_lock_inline(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			struct kthread_create_info *create =
				list_first_entry(&kthread_create_list, struct kthread_create_info, list);

			list_del_init(&create->list);
			rt_spin_unlock_inline(&kthread_create_lock);
			create_kthread(create);
			rt_spin_lock_inline(&kthread_create_lock);
		}
		rt_spin_unlock_inline(&kthread_create_lock);
	}
}

/* Kernel-thread workers. */

void __kthread_init_worker(struct kthread_worker *worker, const char *name, void *key)
{
	(void)name;
	(void)key;
	memset(worker, 0, sizeof(*worker));
	spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr)
{
	auto *worker = static_cast<struct kthread_worker *>(worker_ptr);
	struct kthread_work *work;

	WARN_ON(worker->task && worker->task != current);
	worker->task = current;
	if (worker->flags & KTW_FREEZABLE)
		set_freezable();

repeat:
	set_current_state(TASK_INTERRUPTIBLE);
	if (kthread_should_stop()) {
		__set_current_state(TASK_RUNNING);
		spin_lock_irq(&worker->lock);
		worker->task = nullptr;
		spin_unlock_irq(&worker->lock);
		return 0;
	}

	work = nullptr;
	spin_lock_irq(&worker->lock);
	if (!list_empty(&worker->work_list)) {
		work = list_first_entry(&worker->work_list, struct kthread_work, node);
		list_del_init(&work->node);
	}
	worker->current_work = work;
	spin_unlock_irq(&worker->lock);

	if (work) {
		__set_current_state(TASK_RUNNING);
		work->func(work);
	} else if (!freezing(current)) {
		schedule();
	}
	try_to_freeze();
	goto repeat;
}

}  // extern "C"

namespace {

/* The item is not queued and not being cancelled. */
bool queuing_blocked(struct kthread_worker *worker, struct kthread_work *work)
{
	(void)worker;
	return !list_empty(&work->node) || work->canceling;
}

void kthread_insert_work_sanity_check(struct kthread_worker *worker, struct kthread_work *work)
{
	WARN_ON_ONCE(!list_empty(&work->node));
	/* An item must only ever be used with one worker. */
	WARN_ON_ONCE(work->worker && work->worker != worker);
}

/* Worker lock held. */
void kthread_insert_work(struct kthread_worker *worker, struct kthread_work *work, struct list_head *pos)
{
	lockdep_assert_held(&worker->lock);
	kthread_insert_work_sanity_check(worker, work);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (!worker->current_work && likely(worker->task))
		wake_up_process(worker->task);
}

/* Worker lock held. */
void __kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				  unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct kthread_work *work = &dwork->work;

	lockdep_assert_held(&worker->lock);

	WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn ||
		     timer->data != (unsigned long)dwork);

	if (!delay) {
		kthread_insert_work(worker, work, &worker->work_list);
		return;
	}

	kthread_insert_work_sanity_check(worker, work);
	list_add(&work->node, &worker->delayed_work_list);
	work->worker = worker;
	timer->expires = jiffies + delay;
	add_timer(timer);
}

/* The item sits on the worker's delayed list, its timer not yet run. Worker lock held. */
bool waits_for_timer(struct kthread_worker *worker, struct kthread_work *work)
{
	struct kthread_work *cur;

	lockdep_assert_held(&worker->lock);
	list_for_each_entry(cur, &worker->delayed_work_list, node)
		if (cur == work)
			return true;
	return false;
}

void kthread_flush_work_fn(struct kthread_work *work)
{
	struct kthread_flush_work *fwork = container_of(work, struct kthread_flush_work, work);

	complete(&fwork->done);
}

/*
 * Deletes a delayed item's timer with the lock dropped; canceling keeps
 * anybody from queueing the item meanwhile. Worker lock held.
 */
void kthread_cancel_delayed_timer(struct kthread_worker *worker, struct kthread_work *work,
				  unsigned long *flags)
{
	struct kthread_delayed_work *dwork = to_kthread_delayed_work(work);

	lockdep_assert_held(&worker->lock);

	work->canceling++;
	spin_unlock_irqrestore(&worker->lock, *flags);
	del_timer_sync(&dwork->timer);
	spin_lock_irqsave(&worker->lock, *flags);
	work->canceling--;
}

bool __kthread_cancel_work_sync(struct kthread_work *work, bool is_dwork)
{
	struct kthread_worker *worker = work->worker;
	unsigned long flags;
	bool ret = false;

	if (!worker)
		return false;

	spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);

	if (is_dwork)
		kthread_cancel_delayed_timer(worker, work, &flags);
	if (!list_empty(&work->node)) {
		list_del_init(&work->node);
		ret = true;
	}
	if (worker->current_work == work) {
		/* It runs: wait for it, with queueing refused meanwhile. */
		work->canceling++;
		spin_unlock_irqrestore(&worker->lock, flags);
		kthread_flush_work(work);
		spin_lock_irqsave(&worker->lock, flags);
		work->canceling--;
	}
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
struct kthread_worker *__kthread_create_worker(int cpu, unsigned int flags, const char namefmt[],
					       va_list args)
{
	struct kthread_worker *worker;
	struct task_struct *task;

	worker = static_cast<struct kthread_worker *>(kzalloc(sizeof(*worker), GFP_KERNEL));
	if (!worker)
		return static_cast<struct kthread_worker *>(ERR_PTR(-ENOMEM));
	kthread_init_worker(worker);

	if (cpu >= 0) {
		char name[TASK_COMM_LEN];

		/* kthread_create_on_cpu formats the result once more, with the CPU number. */
		vsnprintf(name, sizeof(name), namefmt, args);
		task = kthread_create_on_cpu(kthread_worker_fn, worker, (unsigned int)cpu, name);
	} else {
		task = __kthread_create_on_node(kthread_worker_fn, worker, NUMA_NO_NODE, namefmt, args);
	}

	if (IS_ERR(task)) {
		kfree(worker);
		return static_cast<struct kthread_worker *>(ERR_PTR(PTR_ERR(task)));
	}
	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
}
#pragma GCC diagnostic pop

}  // namespace

extern "C" {

struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
	struct kthread_worker *worker;
	va_list args;

	va_start(args, namefmt);
	worker = __kthread_create_worker(-1, flags, namefmt, args);
	va_end(args);
	return worker;
}

struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
	struct kthread_worker *worker;
	va_list args;

	va_start(args, namefmt);
	worker = __kthread_create_worker(cpu, flags, namefmt, args);
	va_end(args);
	return worker;
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
	bool ret = false;
	unsigned long flags;

	spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(worker, work)) {
		kthread_insert_work(worker, work, &worker->work_list);
		ret = true;
	}
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

void kthread_delayed_work_timer_fn(unsigned long data)
{
	auto *dwork = reinterpret_cast<struct kthread_delayed_work *>(data);
	struct kthread_work *work = &dwork->work;
	struct kthread_worker *worker = work->worker;

	if (WARN_ON_ONCE(!worker))
		return;

	spin_lock(&worker->lock);
	WARN_ON_ONCE(work->worker != worker);
	/* It sits on delayed_work_list until now. */
	WARN_ON_ONCE(list_empty(&work->node));
	list_del_init(&work->node);
	kthread_insert_work(worker, work, &worker->work_list);
	spin_unlock(&worker->lock);
}

bool kthread_queue_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
				unsigned long delay)
{
	struct kthread_work *work = &dwork->work;
	unsigned long flags;
	bool ret = false;

	spin_lock_irqsave(&worker->lock, flags);
	if (!queuing_blocked(worker, work)) {
		__kthread_queue_delayed_work(worker, dwork, delay);
		ret = true;
	}
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

bool kthread_mod_delayed_work(struct kthread_worker *worker, struct kthread_delayed_work *dwork,
			      unsigned long delay)
{
	struct kthread_work *work = &dwork->work;
	unsigned long flags;
	bool ret = false;

	spin_lock_irqsave(&worker->lock, flags);

	/* Never queued: just queue it. */
	if (!work->worker)
		goto fast_queue;

	WARN_ON_ONCE(work->worker != worker);

	/* A cancel is waiting with the lock dropped: it wins. */
	if (work->canceling)
		goto out;

	kthread_cancel_delayed_timer(worker, work, &flags);
	if (!list_empty(&work->node)) {
		list_del_init(&work->node);
		ret = true;
	}
fast_queue:
	__kthread_queue_delayed_work(worker, dwork, delay);
out:
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

void kthread_flush_work(struct kthread_work *work)
{
	struct kthread_flush_work fwork;
	struct kthread_worker *worker;
	bool noop = false;

	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);

	worker = work->worker;
	if (!worker)
		return;

	spin_lock_irq(&worker->lock);
	WARN_ON_ONCE(work->worker != worker);

	/*
	 * Only an item on work_list is queued: one still waiting for its timer
	 * has nothing to wait for yet, and a flush item put after it on the
	 * delayed list would never run (the timer moves the item alone).
	 */
	if (!list_empty(&work->node) && !waits_for_timer(worker, work))
		kthread_insert_work(worker, &fwork.work, work->node.next);
	else if (worker->current_work == work)
		kthread_insert_work(worker, &fwork.work, worker->work_list.next);
	else
		noop = true;
	spin_unlock_irq(&worker->lock);

	if (!noop)
		wait_for_completion(&fwork.done);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
	struct kthread_flush_work fwork;

	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);
	kthread_queue_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(struct kthread_work *work)
{
	return __kthread_cancel_work_sync(work, false);
}

bool kthread_cancel_delayed_work_sync(struct kthread_delayed_work *dwork)
{
	return __kthread_cancel_work_sync(&dwork->work, true);
}

void kthread_destroy_worker(struct kthread_worker *worker)
{
	struct task_struct *task = worker->task;

	if (WARN_ON(!task))
		return;
	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->work_list));
	kfree(worker);
}

}  // extern "C"
