/*
 * The scheduler core: run-queue helpers, the central loop (schedule and
 * __schedule), the switch's scheduler half with a new task's first return
 * from it (schedule_tail), the preemption entry points and
 * reschedule requests, the periodic and high-resolution ticks.
 */
#include <varno/export.h>
#include <varno/perf_event.h>
#include "sched.h"
#include "clock_internal.h"
#include <varno/trace_events_sched.h>
#include <varno/blkdev.h>
#include <varno/profile.h>
#include <varno/delayacct.h>
#include <varno/sched/mm.h>
#include <asm/mmu_context.h>
#include <asm/mmu_switch.h>
#include "fair_lb.h"
#include "fair_switch.h"
#include "../rcu/note_switch.h"
#include <varno/sched/loadavg.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/debug_locks.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <asm/switch_to.h>
#include <asm/paravirt.h>
#include <asm/apic.h>
#include <asm/irq_vectors.h>
#include <varno/module.h>
#include <varno/workqueue.h>
#include <varno/sched/loadavg.h>
#include <varno/atomic.h>
#include <varno/uaccess.h>
#include <varno/kprobes.h>

extern "C" {

DEFINE_PER_CPU(struct rq, runqueues);

unsigned int sysctl_sched_features = SCHED_FEATURES_DEFAULT;

#define SCHED_FEAT_NAME(name, enabled) #name,
const char *const sched_feat_names[__SCHED_FEAT_NR] = { SCHED_FEATURE_LIST(SCHED_FEAT_NAME) };
#undef SCHED_FEAT_NAME

/* Milliseconds; rt_avg decays with half this period. */
unsigned int sysctl_sched_time_avg = 1000;

/* Schedule statistics: a counter, on while positive. */
int sched_schedstats_enabled;

} // extern "C"

/*
 * The reschedule interrupt of another processor. The platform's SMP
 * operations do not exist yet; the local APIC driver's send operation is
 * what they will use.
 */
extern "C" void sched_send_reschedule(int cpu)
{
	apic->send_IPI(cpu, RESCHEDULE_VECTOR);
}

/* ---- Preemption count and entry points ---- */

static inline void debug_locks_report(const char *cond)
{
	if (debug_locks_off() && !debug_locks_silent)
		WARN(1, "DEBUG_LOCKS_WARN_ON(%s)", cond);
}

static __always_inline void preempt_latency_start(int val, unsigned long ip)
{
	if (preempt_count() == val) {
		if (in_lock_text(ip))
			ip = 0;
		current->thread_info.preempt_disable_ip = ip;
	}
}

/* The reports of the inline count checks (<varno/preempt.h>). */
extern "C" void preempt_count_add_report(void)
{
	if (!oops_in_progress)
		debug_locks_report("(preempt_count() & PREEMPT_MASK) >= PREEMPT_MASK - 10");
}

extern "C" bool preempt_count_sub_report(int val)
{
	if (oops_in_progress)
		return false;
	if (val > preempt_count())
		debug_locks_report("val > preempt_count()");
	else
		debug_locks_report("(val < PREEMPT_MASK) && !(preempt_count() & PREEMPT_MASK)");
	return true;
}
/* preempt_disable and preempt_enable in modules reach these. */
EXPORT_SYMBOL(preempt_count_add_report);
EXPORT_SYMBOL(preempt_count_sub_report);

static __always_inline bool need_resched_any(void)
{
	return test_tsk_need_resched_any(current);
}

/* Raise the count by one directly, remembering where preemption went off. */
static __always_inline void preempt_disable_for_schedule(unsigned long ip)
{
	__preempt_count_add(1);
	preempt_latency_start(1, ip);
	barrier();
}

/*
 * Not traced, nor is preempt_schedule_notrace: the function tracer's
 * callbacks end in preempt_enable_notrace, which comes here with the count
 * already back at zero; a traced entry would call the callback again,
 * which would come back here, until the stack ran out.
 */
static __always_inline notrace void preempt_schedule_common_ip(unsigned long ip)
{
	do {
		preempt_disable_for_schedule(ip);
		__schedule(true);
		barrier();
		__preempt_count_sub(1);
	} while (need_resched_any());
}

extern "C" __sched void preempt_schedule_common(void)
{
	preempt_schedule_common_ip((unsigned long)__builtin_return_address(0));
}

static inline bool preempt_held_off(void)
{
	if (preempt_count() || irqs_disabled())
		return true;
	/* A lazy request waits while the task is pinned; an immediate one does not. */
	return !test_tsk_need_resched(current) && current->thread_info.preempt_lazy_count;
}

extern "C" __sched void preempt_schedule(void)
{
	if (preempt_held_off())
		return;
	preempt_schedule_common_ip((unsigned long)__builtin_return_address(0));
}
EXPORT_SYMBOL(preempt_schedule);

extern "C" __sched notrace void preempt_schedule_notrace(void)
{
	if (preempt_held_off())
		return;
	preempt_schedule_common_ip((unsigned long)__builtin_return_address(0));
}
EXPORT_SYMBOL(preempt_schedule_notrace);

extern "C" __sched void preempt_schedule_irq(void)
{
	BUG_ON(preempt_count() || !irqs_disabled());
	do {
		preempt_count_add(1);
		local_irq_enable();
		__schedule(true);
		local_irq_disable();
		preempt_count_sub(1);
	} while (need_resched_any());
}

/* Set the immediate request and report whether the task was not polling for it. */
static inline bool set_nr_and_not_polling(struct task_struct *p)
{
	unsigned long old = AtomicRef(p->thread_info.flags).fetch_or(_TIF_NEED_RESCHED, MemoryOrder::SeqCst);
	return !(old & _TIF_POLLING_NRFLAG);
}

DEFINE_TRACE(sched_wake_idle_without_ipi);

extern "C" void resched_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (test_tsk_need_resched(curr))
		return;
	int cpu = cpu_of(rq);
	if (cpu == smp_processor_id()) {
		set_tsk_need_resched(curr);
		set_preempt_need_resched();
		return;
	}
	if (set_nr_and_not_polling(curr))
		sched_send_reschedule(cpu);
	else /* the idle task polls the flag; no interrupt needed */
		trace_sched_wake_idle_without_ipi(cpu);
}

extern "C" void resched_curr_lazy(struct rq *rq)
{
	__resched_curr_lazy(rq);
}

extern "C" void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	RawSpinLockIrqSave guard{ rq->lock };
	resched_curr(rq);
}

extern "C" int __cond_resched_lock(spinlock_t *lock)
{
	if (!preempt_test_after_sub())
		return 0;
	spin_unlock(lock);
	preempt_schedule_common();
	spin_lock(lock);
	return 1;
}

/* ---- Run-queue locking ---- */

extern "C" struct rq *__task_rq_lock(struct task_struct *p)
{
	return __task_rq_lock_inline(p);
}

extern "C" struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
	return task_rq_lock_inline(p, flags);
}

extern "C" void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	BUG_ON(!irqs_disabled());
	if (rq1 == rq2) {
		raw_spin_lock(&rq1->lock);
	} else if (rq1 < rq2) {
		raw_spin_lock(&rq1->lock);
		raw_spin_lock(&rq2->lock);
	} else {
		raw_spin_lock(&rq2->lock);
		raw_spin_lock(&rq1->lock);
	}
}

extern "C" void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	raw_spin_unlock(&rq1->lock);
	if (rq1 != rq2)
		raw_spin_unlock(&rq2->lock);
}

extern "C" int double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	if (unlikely(!irqs_disabled())) {
		raw_spin_unlock(&this_rq->lock);
		BUG();
	}
	raw_spin_unlock(&this_rq->lock);
	double_rq_lock(this_rq, busiest);
	return 1;
}

extern "C" void double_unlock_balance(struct rq *this_rq, struct rq *busiest)
{
	raw_spin_unlock(&busiest->lock);
}

/* ---- Clock, queueing and preemption between classes ---- */

extern "C" void update_rq_clock(struct rq *rq)
{
	__update_rq_clock(rq);
}

extern "C" void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	__enqueue_task(rq, p, flags);
}

extern "C" void dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	__dequeue_task(rq, p, flags);
}

extern "C" void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	__activate_task(rq, p, flags);
}

extern "C" void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	__deactivate_task(rq, p, flags);
}

extern "C" void add_nr_running(struct rq *rq, unsigned int count)
{
	__add_nr_running(rq, count);
}

extern "C" void sub_nr_running(struct rq *rq, unsigned int count)
{
	__sub_nr_running(rq, count);
}

extern "C" void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
	__check_preempt_curr(rq, p, flags);
}

/* Explicit calls: the callbacks push and pull tasks, dropping and retaking rq->lock. */
extern "C" void __balance_callback(struct rq *rq)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	struct callback_head *head = rq->balance_callback;
	rq->balance_callback = nullptr;
	while (head) {
		auto func = (void (*)(struct rq *))head->func;
		struct callback_head *next = head->next;
		head->next = nullptr;
		func(rq);
		head = next;
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

static inline void balance_callback(struct rq *rq)
{
	if (unlikely(rq->balance_callback))
		__balance_callback(rq);
}

extern "C" void sched_avg_update(struct rq *rq)
{
	s64 period = (s64)sysctl_sched_time_avg * 1000000LL / 2;
	while ((s64)(rq_clock(rq) - rq->age_stamp) > period) {
		rq->age_stamp += (u64)period;
		rq->rt_avg /= 2;
	}
}

/* ---- The placeholder class of a processor being unplugged ---- */

extern "C" void put_prev_task_fake(struct rq *rq, struct task_struct *prev) {}

extern "C" const struct sched_class fake_sched_class = {
	.put_prev_task = put_prev_task_fake,
};

/* ---- The central loop ---- */

static noinline void __schedule_bug(struct task_struct *prev)
{
	if (oops_in_progress)
		return;
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
	       preempt_count());
	print_modules();
	if (preempt_count() != 1) {
		void *ip = (void *)current->thread_info.preempt_disable_ip;
		printk(KERN_ERR "Preemption disabled at:");
		printk(KERN_CONT "[<%p>] %pS\n", ip, ip);
		printk(KERN_CONT "\n");
	}
	if (panic_on_warn)
		panic("scheduling while atomic\n");
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

static inline void schedule_debug(struct task_struct *prev)
{
	if (task_stack_end_corrupted(prev))
		panic("corrupted stack end detected inside scheduler\n");
	if (unlikely(preempt_count() != 1)) {
		__schedule_bug(prev);
		preempt_count_set_raw((int)(PREEMPT_NEED_RESCHED | 1));
	}
	profile_hit(SCHED_PROFILING, __builtin_return_address(0));
	if (sched_schedstats_enabled > 0)
		this_rq()->sched_count++;
}

static inline struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev)
{
	const struct sched_class *cls;
	struct task_struct *p;

	/* Only fair tasks queued: skip the walk, and run the fair class's pick in line. */
	if (likely(prev->sched_class == &fair_sched_class && rq->nr_running == rq->cfs.h_nr_running)) {
		p = fair_pick_next_task(rq, prev);
		if (unlikely(p == RETRY_TASK))
			goto again;
		if (unlikely(!p))
			p = idle_sched_class.pick_next_task(rq, prev, nullptr);
		return p;
	}
again:
	for_each_class(cls) {
		p = cls->pick_next_task(rq, prev, nullptr);
		if (p) {
			if (unlikely(p == RETRY_TASK))
				goto again;
			return p;
		}
	}
	BUG();
	return nullptr;
}

/* ---- Preemption notifiers ---- */

extern "C" {
atomic_t preempt_notifier_key;
}

static __always_inline void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next)
{
	if (atomic_read(&preempt_notifier_key) <= 0)
		return;
	for (struct hlist_node *n = curr->preempt_notifiers.first; n; n = n->next) {
		auto *notifier = container_of(n, struct preempt_notifier, link);
		notifier->ops->sched_out(notifier, next);
	}
}

static __always_inline void fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
	if (atomic_read(&preempt_notifier_key) <= 0)
		return;
	for (struct hlist_node *n = curr->preempt_notifiers.first; n; n = n->next) {
		auto *notifier = container_of(n, struct preempt_notifier, link);
		notifier->ops->sched_in(notifier, smp_processor_id());
	}
}

/* ---- The switch ---- */

static inline void sched_info_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	if (prev == next)
		return;
	/* One reading of the clock: the stores below cannot change it. */
	const unsigned long long now = rq_clock(rq);
	if (prev != rq->idle) {
		unsigned long long delta = now - prev->sched_info.last_arrival;
		rq->rq_cpu_time += delta;
		if (prev->state == TASK_RUNNING && !prev->sched_info.last_queued)
			prev->sched_info.last_queued = now;
	}
	if (next != rq->idle) {
		unsigned long long delta = 0;
		if (next->sched_info.last_queued)
			delta = now - next->sched_info.last_queued;
		next->sched_info.last_queued = 0;
		next->sched_info.run_delay += delta;
		next->sched_info.last_arrival = now;
		next->sched_info.pcount++;
		rq->rq_sched_info.run_delay += delta;
		rq->rq_sched_info.pcount++;
	}
}

/*
 * Runs in the task that was switched to (or in schedule_tail for a new task),
 * with the run-queue lock still held from the switch. Inline in
 * context_switch and schedule_tail.
 */
static __always_inline struct rq *finish_switch(struct task_struct *prev)
{
	struct rq *rq = this_rq();
	struct mm_struct *mm = rq->prev_mm;

	if (WARN_ONCE(preempt_count() != 2, "corrupted preempt_count: %s/%d/0x%x\n", current->comm,
		      current->pid, preempt_count()))
		preempt_count_set_raw((int)(PREEMPT_NEED_RESCHED | 2));
	rq->prev_mm = nullptr;

	long prev_state = READ_ONCE(prev->state);

	if (unlikely(perf_event_task_sched_hooks_on() || current->sched_migrated))
		perf_event_task_sched_in(prev, current);

	/* After this store prev may run elsewhere or be freed. */
	AtomicRef(prev->on_cpu).store(0, MemoryOrder::Release);
	/* Inline, as __schedule takes the lock: once on every switch. */
	__raw_spin_unlock_irq(&rq->lock);

	fire_sched_in_preempt_notifiers(current);

	/* The structure reference a kernel thread held on the tables it ran on lazily. */
	if (mm)
		mmdrop_delayed(mm);

	if (unlikely(prev_state == TASK_DEAD)) {
		/* Once per exit: the fair class's task_dead body in line. */
		if (likely(prev->sched_class == &fair_sched_class))
			entity_remove_load_avg(&prev->se);
		else if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		put_task_struct(prev);
	}
	return rq;
}

extern "C" struct rq *finish_task_switch(struct task_struct *prev)
{
	return finish_switch(prev);
}

/* A new task's first return from the switch, on its way out of the fork. */
extern "C" void schedule_tail(struct task_struct *prev)
{
	struct rq *rq = finish_switch(prev);
	balance_callback(rq);
	/* The new task entered with the scheduler's level of the count. */
	preempt_enable();

	/* The identifier as the task sees it, in its own pid namespace. A fault is ignored. */
	if (current->set_child_tid)
		(void)put_user(task_pid_vnr(current), current->set_child_tid);
}

static inline struct rq *context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	sched_info_switch(rq, prev, next);
	if (unlikely(perf_event_task_sched_hooks_on()))
		perf_event_task_sched_out(prev, next);
	fire_sched_out_preempt_notifiers(prev, next);
	WRITE_ONCE(next->on_cpu, 1);

	/*
	 * A kernel thread borrows the address space of the task before it,
	 * lazily and with a structure reference; a task with its own switches
	 * the tables.
	 */
	struct mm_struct *mm = next->mm;
	struct mm_struct *oldmm = prev->active_mm;
	arch_start_context_switch(prev);
	if (!mm) {
		next->active_mm = oldmm;
		mmgrab(oldmm);
		enter_lazy_tlb(oldmm, next);
	} else {
		mm_switch_irqs_off(oldmm, mm);
	}
	if (!prev->mm) {
		prev->active_mm = nullptr;
		rq->prev_mm = oldmm;
	}

	/* A fault on next's stack must happen here, not inside the switch. */
	(void)READ_ONCE(*(volatile unsigned char *)next->thread.sp);

	switch_to(prev, next, prev);
	barrier();
	return finish_switch(prev);
}

extern "C" __sched void __schedule(bool preempt)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *prev = rq->curr;
	struct task_struct *next;
	unsigned long *switch_count;

	schedule_debug(prev);

	if (sched_feat(HRTICK) && hrtimer_active(&rq->hrtick_timer))
		hrtimer_cancel(&rq->hrtick_timer);

	local_irq_disable();
	rcu_note_context_switch_inline();
	raw_spin_lock(&rq->lock);

	rq->clock_skip_update <<= 1;

	switch_count = &prev->nivcsw;
	/* One reading of the state, for the test and the signal check. */
	long prev_state = preempt ? 0 : prev->state;
	if (prev_state) {
		if (unlikely(signal_pending_state(prev_state, prev))) {
			prev->state = TASK_RUNNING;
		} else {
			__deactivate_task<fair_dequeue_task>(rq, prev, DEQUEUE_SLEEP);
			prev->on_rq = 0;
		}
		switch_count = &prev->nvcsw;
	}

	if (task_on_rq_queued(prev))
		__update_rq_clock(rq);

	next = pick_next_task(rq, prev);
	clear_tsk_need_resched(prev);
	clear_preempt_need_resched();
	rq->clock_skip_update = 0;

	if (likely(prev != next)) {
		rq->nr_switches++;
		rq->curr = next;
		++*switch_count;
		trace_sched_switch(preempt, prev, next);
		rq = context_switch(rq, prev, next);
	} else {
		raw_spin_unlock_irq(&rq->lock);
	}

	balance_callback(rq);
}

static inline void sched_submit_work(struct task_struct *tsk)
{
	if (!tsk->state)
		return;
	/*
	 * Requests held back on a plug must not wait for this task to wake.
	 * A task blocked on a sleeping lock must not flush its plug here: the
	 * flush takes other sleeping locks, and a task waits on one at a time.
	 * The flush comes before a worker's notice to its pool: it may block
	 * on a contended lock itself, which notes the worker asleep and
	 * running again in between, and the notice must be the last one.
	 */
	if (tsk->plug && !tsk_is_pi_blocked(tsk)) {
		blk_schedule_flush_plug(tsk);
		if (!tsk->state)
			return;
	}
	/*
	 * A worker going to sleep lets its pool wake another one, also when it
	 * sleeps on a contended lock: the pool's other items must not wait
	 * for that lock.
	 */
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_sleeping(tsk);
}

static inline void sched_update_worker(struct task_struct *tsk)
{
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_running(tsk);
}

extern "C" __sched void schedule(void)
{
	struct task_struct *tsk = current;

	sched_submit_work(tsk);
	do {
		preempt_disable();
		__schedule(false);
		sched_preempt_enable_no_resched();
	} while (need_resched_any());
	sched_update_worker(tsk);
}

extern "C" __sched void schedule_preempt_disabled(void)
{
	sched_preempt_enable_no_resched();
	schedule();
	preempt_disable();
}

extern "C" __sched long io_schedule_timeout(long timeout)
{
	struct task_struct *tsk = current;
	unsigned int old_iowait = tsk->in_iowait;
	tsk->in_iowait = 1;
	/* Plugged requests go out first: the I/O waited for may be among them. */
	blk_schedule_flush_plug(tsk);
	delayacct_blkio_start();
	struct rq *rq = raw_rq();
	atomic_inc(&rq->nr_iowait);
	long ret = schedule_timeout(timeout);
	tsk->in_iowait = old_iowait;
	atomic_dec(&rq->nr_iowait);
	delayacct_blkio_end();
	return ret;
}

extern "C" __sched void io_schedule(void)
{
	io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}

/* ---- Ticks ---- */

extern "C" void scheduler_tick(void)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr = rq->curr;

	sched_clock_tick();

	raw_spin_lock(&rq->lock);
	update_rq_clock(rq);
	curr->sched_class->task_tick(rq, curr, 0);
	cpu_load_update_active(rq);
	calc_global_load_tick(rq);
	raw_spin_unlock(&rq->lock);

	perf_event_task_tick();
	rq->idle_balance = (unsigned char)idle_cpu(cpu);
	trigger_load_balance(rq);
}

extern "C" enum hrtimer_restart hrtick(struct hrtimer *timer)
{
	struct rq *rq = container_of(timer, struct rq, hrtick_timer);
	WARN_ON_ONCE(cpu_of(rq) != smp_processor_id());
	RawSpinLock guard{ rq->lock };
	update_rq_clock(rq);
	rq->curr->sched_class->task_tick(rq, rq->curr, 1);
	return HRTIMER_NORESTART;
}

extern "C" void __hrtick_start(void *arg)
{
	struct rq *rq = static_cast<struct rq *>(arg);
	RawSpinLock guard{ rq->lock };
	hrtimer_start_expires(&rq->hrtick_timer, HRTIMER_MODE_ABS_PINNED);
	rq->hrtick_csd_pending = 0;
}

extern "C" void hrtick_start(struct rq *rq, s64 delay)
{
	struct hrtimer *timer = &rq->hrtick_timer;
	/* Shorter slices than 10us cost more in timer handling than they save. */
	s64 ns = delay > 10000 ? delay : 10000;
	ktime_t time = hrtimer_cb_get_time(timer) + ns;
	hrtimer_set_expires(timer, time);
	if (rq == this_rq()) {
		hrtimer_start_expires(timer, HRTIMER_MODE_ABS_PINNED);
	} else if (!rq->hrtick_csd_pending) {
		/* The timer is per CPU: the run queue's own CPU arms it. */
		smp_call_function_single_async(cpu_of(rq), &rq->hrtick_csd);
		rq->hrtick_csd_pending = 1;
	}
}

extern "C" void init_rq_hrtick(struct rq *rq)
{
	rq->hrtick_csd_pending = 0;
	rq->hrtick_csd.flags = 0;
	rq->hrtick_csd.func = __hrtick_start;
	rq->hrtick_csd.info = rq;
	hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rq->hrtick_timer.function = hrtick;
	rq->hrtick_timer.irqsafe = 1;
}

/* ---- Queries ---- */

extern "C" int task_curr(const struct task_struct *p)
{
	return cpu_curr(task_cpu(p)) == p;
}

extern "C" int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (rq->curr != rq->idle)
		return 0;
	if (rq->nr_running)
		return 0;
	if (!llist_empty(&rq->wake_list))
		return 0;
	return 1;
}

extern "C" struct task_struct *idle_task(int cpu)
{
	return cpu_rq(cpu)->idle;
}

extern "C" bool single_task_running(void)
{
	return raw_rq()->nr_running == 1;
}

extern "C" int in_sched_functions(unsigned long addr)
{
	return in_lock_functions(addr) ||
	       (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

/* Where a probe hit's preemption points lead: never probed. */
NOKPROBE_SYMBOL(preempt_schedule);
