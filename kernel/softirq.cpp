/*
 * Softirqs, tasklets and the hard-interrupt bracket.
 *
 * Nothing here runs a softirq on the interrupt stack or on the way out of an
 * interrupt. A raised softirq runs either in the task that raised it inside
 * a bottom-half-disabled section (when it leaves the outermost one) or in
 * one of the two per-CPU threads: "ktimersoftd/%u" for the timer softirqs,
 * "ksoftirqd/%u" for all others (and for the timer softirqs too while the
 * processor's real-time queue is throttled). Softirq N of a processor is serialised by
 * that processor's local lock N, so different softirqs of one processor may
 * run in different tasks at once while one softirq never runs twice.
 */
#include "softirq.h"

#include <varno/bug.h>
#include <varno/cpuhotplug.h>
#include <varno/delay.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/kernel_stat.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcutree.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/tick.h>
#include <varno/migrate_disable.h>
#ifndef __VARNO_HOST_TEST
#include <varno/sched/migrate_pin.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/smpboot.h>
#include <varno/atomic.h>
#endif
#include <varno/trace_events_irq.h>

extern "C" {

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

#ifdef __VARNO_HOST_TEST
DEFINE_PER_CPU(struct task_struct, boot_softirq_task);
DEFINE_PER_CPU(struct task_struct *, softirq_curr);
#endif
DEFINE_PER_CPU(struct task_struct *, ksoftirqd);
DEFINE_PER_CPU(struct task_struct *, ktimer_softirqd);
DEFINE_PER_CPU(struct softirq_runner, softirq_runners);
DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

} // extern "C"

DEFINE_TRACE(softirq_entry);
DEFINE_TRACE(softirq_exit);
DEFINE_TRACE(softirq_raise);

namespace {

constinit struct softirq_action softirq_vec[NR_SOFTIRQS] = {};

/*
 * One lock per softirq number and processor. The owner may take it again
 * (a softirq handler that enters a bottom-half-disabled section raising the
 * same softirq); only the outermost release drops it.
 */
struct softirq_local_lock {
	spinlock_t lock;
	struct task_struct *owner;
	int nestcnt;       /* re-entries of the owner */
	unsigned long flags;
};

struct softirq_locks {
	struct softirq_local_lock lock[NR_SOFTIRQS];
};
DEFINE_PER_CPU(struct softirq_locks, local_softirq_locks);

/*
 * The local locks' sleeping spinlocks, the uncontended turn in line: a
 * softirq run takes one. Every turn is taken and let go by a task that
 * pinned itself before (do_current_softirqs), so the lock takes no pin of
 * its own; a contended turn goes to the out-of-line lock or unlock.
 */
static __always_inline void softirq_local_spin_lock(spinlock_t *lock)
{
#if !defined(__VARNO_HOST_TEST) && VARNO_SLEEPING_SPINLOCKS
	rt_spin_lock_pinned_inline(lock);
#else
	spin_lock(lock);
#endif
}

static __always_inline bool softirq_local_spin_trylock(spinlock_t *lock)
{
#if !defined(__VARNO_HOST_TEST) && VARNO_SLEEPING_SPINLOCKS
	return rt_spin_trylock__no_mg(lock);
#else
	return spin_trylock(lock);
#endif
}

static __always_inline void softirq_local_spin_unlock(spinlock_t *lock)
{
#if !defined(__VARNO_HOST_TEST) && VARNO_SLEEPING_SPINLOCKS
	rt_spin_unlock_pinned_inline(lock);
#else
	spin_unlock(lock);
#endif
}

void lock_softirq(int nr)
{
	struct softirq_local_lock *lv = &this_cpu_ptr(&local_softirq_locks)->lock[nr];
	struct task_struct *cur = softirq_current();

	if (lv->owner == cur) {
		lv->nestcnt++;
		return;
	}
	softirq_local_spin_lock(&lv->lock);
	lv->owner = cur;
	lv->nestcnt = 1;
}

/* As lock_softirq, but false instead of waiting when another task holds it. */
bool trylock_softirq(int nr)
{
	struct softirq_local_lock *lv = &this_cpu_ptr(&local_softirq_locks)->lock[nr];
	struct task_struct *cur = softirq_current();

	if (lv->owner == cur) {
		lv->nestcnt++;
		return true;
	}
	if (!softirq_local_spin_trylock(&lv->lock))
		return false;
	lv->owner = cur;
	lv->nestcnt = 1;
	return true;
}

void unlock_softirq(int nr)
{
	struct softirq_local_lock *lv = &this_cpu_ptr(&local_softirq_locks)->lock[nr];

	if (--lv->nestcnt)
		return;
	lv->owner = nullptr;
	softirq_local_spin_unlock(&lv->lock);
}

void handle_softirq(unsigned int nr, struct task_struct *cur)
{
	struct softirq_action *h = &softirq_vec[nr];
	unsigned int old_flags = cur->flags;

	cur->flags &= ~PF_MEMALLOC;
	cur->flags |= PF_IN_SOFTIRQ;
	local_irq_enable();

	int prev_count = preempt_count();
	kstat_incr_softirqs_this_cpu(nr);
	trace_softirq_entry(nr);
	if (h->action)
		h->action(h);
	trace_softirq_exit(nr);
	if (unlikely(prev_count != preempt_count())) {
		pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
		       nr, softirq_to_name[nr], (void *)h->action, prev_count, preempt_count());
		preempt_count_set(prev_count);
	}

	local_irq_disable();
	cur->flags &= ~PF_IN_SOFTIRQ;
	cur->flags = (cur->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

inline bool is_timer_softirq(unsigned int mask)
{
	return mask & SOFTIRQ_TIMER_MASK;
}

/*
 * Wakes a softirq thread. Before the threads exist the pending bit waits:
 * each thread's set-up takes over the pending bits of its class.
 */
void wakeup_thread(struct task_struct *tsk)
{
	if (tsk)
		softirq_task_wake(tsk);
}

/*
 * "ktimersoftd/%u" is a real-time thread: while this processor's real-time
 * queue is throttled it waits with the queue for the next period, and so
 * would every timer it is to expire, the alarm of the very task that used
 * the period up among them. The rest of the period belongs to the other
 * classes: "ksoftirqd/%u" then holds the raised timer softirqs as well, and
 * whichever of the two threads comes first runs them. True when it was
 * given any. Interrupts are disabled.
 */
bool share_throttled_timer_softirqs(struct task_struct *ks, struct task_struct *kt)
{
	unsigned int timers = kt->softirqs_raised & SOFTIRQ_TIMER_MASK;

	if (!timers || !softirq_rt_throttled())
		return false;
	ks->softirqs_raised |= timers;
	return true;
}

/*
 * vec is the per-CPU list itself, not one processor's copy: the caller may
 * be preempted and moved until interrupts are off here, so the copy is
 * chosen only then, on the processor whose softirq is raised.
 */
void tasklet_common_schedule(struct tasklet_struct *t, struct tasklet_head *vec, unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	struct tasklet_head *head = this_cpu_ptr(vec);
	/* RUN held by a runner or another scheduler: it will see SCHED. */
	if (!tasklet_trylock(t))
		goto out;
	for (;;) {
		if (test_bit(TASKLET_STATE_SCHED, &t->state)) {
			t->next = nullptr;
			*head->tail = t;
			head->tail = &t->next;
			raise_softirq_irqoff(nr);
			tasklet_unlock(t);
			break;
		}
		unsigned long expected = 1UL << TASKLET_STATE_RUN;
		if (AtomicRef(t->state).compare_exchange(expected, 0UL,
							 MemoryOrder::AcqRel, MemoryOrder::Relaxed))
			break;
	}
out:
	local_irq_restore(flags);
}

bool tasklet_tryunlock(struct tasklet_struct *t)
{
	unsigned long expected = 1UL << TASKLET_STATE_RUN;
	return AtomicRef(t->state).compare_exchange(expected, 0UL, MemoryOrder::AcqRel, MemoryOrder::Relaxed);
}

/*
 * Due while disabled: tasklet_enable() queues it again. The runner is
 * preemptible and the count was read before: an enable that dropped it
 * to 0 since then found no PENDING bit to act on, so look at the count
 * again once the bit is out. Whichever of the two clears the bit queues it.
 */
void tasklet_mark_pending(struct tasklet_struct *t)
{
	atomic_fence(MemoryOrder::Release);
	AtomicRef(t->state).store(1UL << TASKLET_STATE_PENDING, MemoryOrder::Release);
	atomic_fence(MemoryOrder::SeqCst);
	if (!atomic_read(&t->count) && test_and_clear_bit(TASKLET_STATE_PENDING, &t->state))
		tasklet_schedule(t);
}

constexpr int TASKLET_UNLOCK_BUDGET = 1000000;

void tasklet_action_common(struct tasklet_head *head)
{
	local_irq_disable();
	struct tasklet_struct *list = head->head;
	head->head = nullptr;
	head->tail = &head->head;
	local_irq_enable();

	int loops = TASKLET_UNLOCK_BUDGET;

	while (list) {
		struct tasklet_struct *t = list;
		list = list->next;

		if (!tasklet_trylock(t)) {
			WARN_ON(1);
			continue;
		}
		t->next = nullptr;

		if (atomic_read(&t->count)) {
disabled:
			tasklet_mark_pending(t);
			continue;
		}

		if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
			WARN_ON(1);
again:
		t->func(t->data);

		while (!tasklet_tryunlock(t)) {
			if (atomic_read(&t->count))
				goto disabled;
			/* Scheduled again while it ran: run it again now rather than requeue. */
			if (test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
				goto again;
			if (!--loops) {
				printk("hm, tasklet state: %08lx\n", t->state);
				WARN_ON(1);
				tasklet_unlock(t);
				break;
			}
		}
	}
}

void tasklet_action(struct softirq_action *)
{
	tasklet_action_common(this_cpu_ptr(&tasklet_vec));
}

void tasklet_hi_action(struct softirq_action *)
{
	tasklet_action_common(this_cpu_ptr(&tasklet_hi_vec));
}

} // namespace


extern "C" {

void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	softirq_vec[nr].action = action;
}

} // extern "C"

extern "C" {

void wakeup_proper_softirq(unsigned int nr)
{
	struct task_struct *ks = this_cpu_read(ksoftirqd);
	struct task_struct *kt = this_cpu_read(ktimer_softirqd);

	if (!is_timer_softirq(1U << nr)) {
		wakeup_thread(ks);
		return;
	}
	if (ks && kt && share_throttled_timer_softirqs(ks, kt))
		wakeup_thread(ks);
	wakeup_thread(kt);
}

/* The raise event's probes, out of the raise's own line. */
noinline __cold void trace_softirq_raise_probes(unsigned int nr)
{
	trace_softirq_raise(nr);
}

} // extern "C"

namespace {

/* In line in the raises: the network receive path raises for every packet it queues. */
__always_inline void raise_softirq_irqoff_inline(unsigned int nr)
{
	/* A hard interrupt wakes the threads in irq_exit(); a section runs it on leaving. */
	if (softirq_raise_mark(nr, softirq_current()))
		wakeup_proper_softirq(nr);
}

} // namespace

extern "C" {

void raise_softirq_irqoff(unsigned int nr)
{
	raise_softirq_irqoff_inline(nr);
}

void __raise_softirq_irqoff(unsigned int nr)
{
	raise_softirq_irqoff_inline(nr);
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void __raise_softirq_irqoff_ksoft(unsigned int nr)
{
	struct task_struct *ks = this_cpu_read(ksoftirqd);
	struct task_struct *kt = this_cpu_read(ktimer_softirqd);
	unsigned int mask = 1U << nr;

	if (WARN_ON_ONCE(!ks || !kt))
		return;
	trace_softirq_raise(nr);
	set_softirq_pending(local_softirq_pending() | mask);
	(is_timer_softirq(mask) ? kt : ks)->softirqs_raised |= mask;
	wakeup_proper_softirq(nr);
}

/*
 * The pins of bottom-half sections and of the softirqs run at their end,
 * the common case inline: every socket lock and device transmit opens and
 * closes a section.
 */
static __always_inline void softirq_pin(void)
{
#ifndef __VARNO_HOST_TEST
	migrate_disable_inline();
#else
	migrate_disable();
#endif
}

static __always_inline void softirq_unpin(void)
{
#ifndef __VARNO_HOST_TEST
	migrate_enable_inline();
#else
	migrate_enable();
#endif
}

/*
 * Whether the task running its softirqs holds a pin already. The end of a
 * bottom-half section runs them inside the section's own pin, which stays
 * until the depth drops below 1 after the run: a pin of the run's would
 * only nest under it. The softirq threads come without one.
 */
static __always_inline bool softirq_caller_pinned(const struct task_struct *cur)
{
#ifndef __VARNO_HOST_TEST
	return task_migrate_pinned(cur);
#else
	(void)cur;
	return false;
#endif
}

void do_current_softirqs(void)
{
	struct task_struct *cur = softirq_current();
	struct softirq_runner *sr = this_cpu_ptr(&softirq_runners);
	const bool pinned = softirq_caller_pinned(cur);

	/* No restart limit: a handler that raises itself again runs again here. */
	while (cur->softirqs_raised) {
		unsigned int nr = (unsigned int)__builtin_ctz(cur->softirqs_raised);
		unsigned int mask = 1U << nr;

		cur->softirqs_raised &= ~mask;

		local_irq_enable();
		if (!pinned)
			softirq_pin();
		/*
		 * A timer softirq in ksoftirqd is a copy shared while this
		 * processor's real-time queue is throttled: ktimersoftd keeps it
		 * raised. Its lock taken means ktimersoftd (or a task in a
		 * bottom-half-disabled section) was preempted running it, maybe
		 * by the very task that used the period up, and, as a throttled
		 * real-time thread, it cannot go on before the next period. Waiting
		 * for it here would hold up the other timer softirqs, the alarm of
		 * that task among them: the holder runs this one.
		 */
		if (is_timer_softirq(mask) && cur == this_cpu_read(ksoftirqd)) {
			if (!trylock_softirq((int)nr)) {
				if (!pinned)
					softirq_unpin();
				local_irq_disable();
				continue;
			}
		} else {
			lock_softirq((int)nr);
		}
		local_irq_disable();

		sr->runner[nr] = cur;
		/* Someone else holding the bit may have run it meanwhile. */
		unsigned int pending = local_softirq_pending();
		if (pending & mask) {
			set_softirq_pending(pending & ~mask);
			handle_softirq(nr, cur);
		}
		sr->runner[nr] = nullptr;
		WARN_ON(cur->softirq_nestcnt != 1);

		local_irq_enable();
		unlock_softirq((int)nr);
		if (!pinned)
			softirq_unpin();
		local_irq_disable();
	}
}

void __local_bh_disable(void)
{
	struct task_struct *cur = softirq_current();

	if (cur->softirq_nestcnt++ == 0)
		softirq_pin();
}

void __local_bh_enable(void)
{
	struct task_struct *cur = softirq_current();

	if (WARN_ON(cur->softirq_nestcnt == 0))
		return;

	local_irq_disable();
	if (cur->softirq_nestcnt == 1 && cur->softirqs_raised)
		do_current_softirqs();
	local_irq_enable();

	if (--cur->softirq_nestcnt == 0)
		softirq_unpin();
}

void _local_bh_enable(void)
{
	struct task_struct *cur = softirq_current();

	if (WARN_ON(cur->softirq_nestcnt == 0))
		return;
	if (--cur->softirq_nestcnt == 0)
		softirq_unpin();
}

void thread_do_softirq(void)
{
	struct task_struct *cur = softirq_current();
	unsigned long flags;

	if (in_serving_softirq() || !cur->softirqs_raised)
		return;
	local_irq_save(flags);
	cur->softirq_nestcnt++;
	do_current_softirqs();
	cur->softirq_nestcnt--;
	local_irq_restore(flags);
}

bool in_serving_softirq(void)
{
	return softirq_current()->flags & PF_IN_SOFTIRQ;
}

void irq_enter(void)
{
	rcu_irq_enter();
	/* The interrupt that wakes an idle CPU first catches jiffies and the idle time up. */
	if (is_idle_task(softirq_current()) && !in_interrupt())
		tick_irq_enter();
	preempt_count_add(HARDIRQ_OFFSET);
}

void irq_exit(void)
{
	local_irq_disable();
	preempt_count_sub(HARDIRQ_OFFSET);

	if (!in_interrupt() && local_softirq_pending()) {
		unsigned long flags;
		struct task_struct *ks = this_cpu_read(ksoftirqd);
		struct task_struct *kt = this_cpu_read(ktimer_softirqd);

		/* Without the threads yet, their set-up takes the pending bits over. */
		local_irq_save(flags);
		if (ks && kt)
			share_throttled_timer_softirqs(ks, kt);
		if (ks && ks->softirqs_raised)
			softirq_task_wake(ks);
		if (kt && kt->softirqs_raised)
			softirq_task_wake(kt);
		local_irq_restore(flags);
	}
	/* The interrupt may have armed a timer the stopped tick must wake up for. */
	if (!in_interrupt() && idle_cpu(smp_processor_id()) && !need_resched())
		tick_nohz_irq_exit();
	rcu_irq_exit();
}

unsigned int softirq_pending_not_in_hand(void)
{
	unsigned int pending = local_softirq_pending() & ~SOFTIRQ_STOP_IDLE_MASK;
	struct softirq_runner *sr = this_cpu_ptr(&softirq_runners);
	struct softirq_locks *locks = this_cpu_ptr(&local_softirq_locks);

	for (unsigned int i = 0; i < NR_SOFTIRQS; i++) {
		struct task_struct *tsk = sr->runner[i];

		/* A runner that is running or waits on a lock has the softirq in hand. */
		if (!tsk || !softirq_runner_busy(tsk))
			continue;
		pending &= ~(1U << i);
		pending &= ~tsk->softirqs_raised;
		/*
		 * So have the tasks queued on its local lock behind it: each goes on
		 * with the rest of its own softirqs once it has the lock. Under
		 * socket load "ksoftirqd/%u", woken for the scheduler softirq,
		 * first waits here for the network receive softirq a blocked
		 * sender is running.
		 */
		pending &= ~softirq_lock_waiters_raised(&locks->lock[i].lock);
	}
	return pending;
}

void softirq_check_pending_idle(void)
{
	/* Processors enter idle at once: the count is shared. */
	static constinit int reports;

	if (AtomicRef(reports).load(MemoryOrder::Relaxed) >= 10)
		return;

	unsigned int warnpending = softirq_pending_not_in_hand();
	if (warnpending && AtomicRef(reports).fetch_add(1) < 10)
		pr_err("NOHZ: local_softirq_pending %02x\n", warnpending);
}

/* ---- Threads ---- */

int ksoftirqd_should_run(unsigned int cpu)
{
	return softirq_current()->softirqs_raised != 0;
}

int ktimer_softirqd_should_run(unsigned int cpu)
{
	return softirq_current()->softirqs_raised != 0;
}

void run_ksoftirqd(unsigned int cpu)
{
	struct task_struct *cur = softirq_current();

	local_irq_disable();
	cur->softirq_nestcnt++;
	do_current_softirqs();
	cur->softirq_nestcnt--;
	local_irq_enable();
	rcu_all_qs();
}

void ksoftirqd_set_sched_params(unsigned int cpu)
{
	local_irq_disable();
	softirq_current()->softirqs_raised = local_softirq_pending() & ~SOFTIRQ_TIMER_MASK;
	local_irq_enable();
}

void ktimer_softirqd_set_sched_params(unsigned int cpu)
{
	softirq_thread_set_fifo(true);
	local_irq_disable();
	softirq_current()->softirqs_raised = local_softirq_pending() & SOFTIRQ_TIMER_MASK;
	local_irq_enable();
}

void ktimer_softirqd_clr_sched_params(unsigned int cpu, bool online)
{
	softirq_thread_set_fifo(false);
}

/* ---- Tasklets ---- */

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}

void __tasklet_schedule(struct tasklet_struct *t)
{
	tasklet_common_schedule(t, &tasklet_vec, TASKLET_SOFTIRQ);
}

void __tasklet_hi_schedule(struct tasklet_struct *t)
{
	tasklet_common_schedule(t, &tasklet_hi_vec, HI_SOFTIRQ);
}

void __tasklet_hi_schedule_first(struct tasklet_struct *t)
{
	BUG_ON(!irqs_disabled());
	__tasklet_hi_schedule(t);
}

void tasklet_enable(struct tasklet_struct *t)
{
	if (!atomic_dec_and_test(&t->count))
		return;
	/* Due while disabled: always back onto the normal list. */
	if (test_and_clear_bit(TASKLET_STATE_PENDING, &t->state))
		tasklet_schedule(t);
}

void tasklet_unlock_wait(struct tasklet_struct *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		msleep(1);
}

void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");

	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		do {
			msleep(1);
		} while (test_bit(TASKLET_STATE_SCHED, &t->state));
	}
	tasklet_unlock_wait(t);
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu)
{
	BUG_ON(cpu_online(cpu));
	BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));

	if (!test_bit(TASKLET_STATE_SCHED, &t->state))
		return;

	struct tasklet_head *head = &per_cpu(tasklet_vec, cpu);
	for (struct tasklet_struct **i = &head->head; *i; i = &(*i)->next) {
		if (*i == t) {
			*i = t->next;
			if (*i == nullptr)
				head->tail = i;
			return;
		}
	}
	BUG();
}

int takeover_tasklets(unsigned int cpu)
{
	const unsigned int nr[2] = { TASKLET_SOFTIRQ, HI_SOFTIRQ };

	/* The receiving lists are chosen with interrupts off: the caller may move before. */
	local_irq_disable();
	struct tasklet_head *heads[2][2] = {
		{ &per_cpu(tasklet_vec, cpu), this_cpu_ptr(&tasklet_vec) },
		{ &per_cpu(tasklet_hi_vec, cpu), this_cpu_ptr(&tasklet_hi_vec) },
	};
	for (int i = 0; i < 2; i++) {
		struct tasklet_head *dead = heads[i][0], *here = heads[i][1];
		if (&dead->head != dead->tail) {
			*here->tail = dead->head;
			here->tail = dead->tail;
			dead->head = nullptr;
			dead->tail = &dead->head;
		}
		raise_softirq_irqoff(nr[i]);
	}
	local_irq_enable();
	return 0;
}

/* ---- Start-up ---- */

void __init softirq_early_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct softirq_locks *locks = &per_cpu(local_softirq_locks, cpu);
		for (auto &lv : locks->lock) {
			spin_lock_init(&lv.lock);
			lv.owner = nullptr;
			lv.nestcnt = 0;
			lv.flags = 0;
		}
	}
}

void __init softirq_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
		per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

} // extern "C"

#ifndef __VARNO_HOST_TEST
static constinit struct smp_hotplug_thread softirq_threads = {
	.store = &ksoftirqd,
	.list = {},
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.create = nullptr,
	.setup = ksoftirqd_set_sched_params,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.cpumask = {},
	.selfparking = false,
	.thread_comm = "ksoftirqd/%u",
};

static constinit struct smp_hotplug_thread softirq_timer_threads = {
	.store = &ktimer_softirqd,
	.list = {},
	.thread_should_run = ktimer_softirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.create = nullptr,
	.setup = ktimer_softirqd_set_sched_params,
	.cleanup = ktimer_softirqd_clr_sched_params,
	.park = nullptr,
	.unpark = nullptr,
	.cpumask = {},
	.selfparking = false,
	.thread_comm = "ktimersoftd/%u",
};

static int __init spawn_ksoftirqd(void)
{
	BUG_ON(cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr,
					 takeover_tasklets));
	BUG_ON(smpboot_register_percpu_thread_cpumask(&softirq_threads, cpu_possible_mask));
	BUG_ON(smpboot_register_percpu_thread_cpumask(&softirq_timer_threads, cpu_possible_mask));
	return 0;
}
early_initcall(spawn_ksoftirqd);
#endif
