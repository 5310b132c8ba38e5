/*
 * High-resolution timers.
 *
 * Every CPU owns one hrtimer_cpu_base with a time-ordered tree per clock.
 * Until the CPU switches to high-resolution mode the tick looks at the trees
 * (hrtimer_run_queues); afterwards the earliest expiry of all four trees is
 * programmed into the CPU's one-shot clock event device and hrtimer_interrupt
 * runs what is due.
 *
 * Only irq-safe timers (sleepers, the scheduling tick, the scheduler's
 * bandwidth and deadline timers) run in the hard interrupt. Every other timer
 * that comes due is taken out of its tree, parked on its clock's expired list
 * (still counted as active) and run by HRTIMER_SOFTIRQ in the softirq thread,
 * so its callback may block on the sleeping locks of this build. Cancelling
 * such a timer while its callback runs sleeps until the callback is done.
 */
#include <varno/hrtimer.h>
#include <varno/sched.h>
#include <varno/trace_events_hist.h>
#include <varno/timekeeping.h>
#include <varno/interrupt.h>
#include <varno/swork.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/cpumask.h>
#include <varno/cpuhotplug.h>
#include <varno/spinlock.h>
#include <varno/irqflags.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/timerfd.h>
#include "tick-internal.h"
#include "hrtimer_queue.h"
#include "timekeeping_read.h"

DEFINE_TRACE(hrtimer_interrupt);
DEFINE_TRACE(hrtimer_init);
DEFINE_TRACE(hrtimer_expire_entry);
DEFINE_TRACE(hrtimer_expire_exit);

namespace {

using hrtimer_fn = enum hrtimer_restart (*)(struct hrtimer *);

/*
 * A timer moving between CPU bases points here; lock_hrtimer_base() waits
 * until the move is over. Never locked, never holds timers.
 */
constinit struct hrtimer_cpu_base migration_cpu_base = {
	.lock = __RAW_SPIN_LOCK_UNLOCKED(migration_cpu_base.lock),
	.clock_base = { { .cpu_base = &migration_cpu_base } },
};
constexpr struct hrtimer_clock_base *migration_base = &migration_cpu_base.clock_base[0];

/* The hardest expiry an interrupt that hung may push the next event out by. */
constexpr ktime_t max_hang_backoff = 100 * NSEC_PER_MSEC;

/* How many times one interrupt re-runs the queues before it gives up. */
constexpr int max_interrupt_passes = 3;

struct hrtimer_cpu_base *this_cpu_base()
{
	return this_cpu_ptr(&hrtimer_bases);
}

bool callback_running(const struct hrtimer *timer, const struct hrtimer_cpu_base *cpu_base)
{
	return cpu_base->running == timer || cpu_base->running_soft == timer;
}

/*
 * Lock the CPU base the timer is on. The timer may move to another CPU base
 * meanwhile (it then points at the migration base), so check after locking.
 * Arming and cancelling take it on every call: the lock's inline form saves
 * them a call of the lock functions.
 */
__always_inline bool try_lock_hrtimer_base(const struct hrtimer *timer, struct hrtimer_clock_base **basep,
					   struct hrtimer_cpu_base **cpu_basep, unsigned long *flags)
{
	struct hrtimer_clock_base *base = READ_ONCE(timer->base);
	if (unlikely(base == migration_base))
		return false;
	struct hrtimer_cpu_base *cpu_base = base->cpu_base;
	unsigned long f = __raw_spin_lock_irqsave(&cpu_base->lock);
	if (unlikely(base != timer->base)) {
		__raw_spin_unlock_irqrestore(&cpu_base->lock, f);
		return false;
	}
	*basep = base;
	*cpu_basep = cpu_base;
	*flags = f;
	return true;
}

/*
 * Inline, with the wait for a timer moving to another CPU base as the loop's
 * back edge: one copy of the lock, and no call whose pointer to the saved
 * flags would keep them in memory. A clock base's CPU base never changes:
 * the one locked is handed back, so that the caller need not read it again
 * past the lock's barrier.
 */
__always_inline struct hrtimer_clock_base *lock_hrtimer_base(const struct hrtimer *timer,
							      struct hrtimer_cpu_base **cpu_basep,
							      unsigned long *flags)
{
	struct hrtimer_clock_base *base;
	while (unlikely(!try_lock_hrtimer_base(timer, &base, cpu_basep, flags)))
		cpu_relax();
	return base;
}

/*
 * The base's get_time(). For the monotonic clock, the clock of nearly every
 * timer armed, that is ktime_get(): its body is read inline instead of being
 * called through the pointer.
 */
__always_inline ktime_t clock_base_now(const struct hrtimer_clock_base *base)
{
	/* Compared in memory; any other clock's pointer is read again on its own path. */
	if (likely(base->get_time == ktime_get))
		return __ktime_get();
	ktime_t (*get_time)(void) = READ_ONCE(base->get_time);
	return get_time();
}

/* Refresh the clock offsets (only after a clock change) and read the monotonic time. */
ktime_t hrtimer_update_base(struct hrtimer_cpu_base *base)
{
	return ktime_get_update_offsets_now(&base->clock_was_set_seq,
					    &base->clock_base[HRTIMER_BASE_REALTIME].offset,
					    &base->clock_base[HRTIMER_BASE_BOOTTIME].offset,
					    &base->clock_base[HRTIMER_BASE_TAI].offset);
}

/* Program the device with the next event unless it is already programmed for it. */
void hrtimer_force_reprogram(struct hrtimer_cpu_base *cpu_base, bool skip_equal)
{
	lockdep_assert_held(&cpu_base->lock);
	if (!cpu_base->hres_active)
		return;
	ktime_t expires_next = __hrtimer_get_next_event(cpu_base);
	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	cpu_base->expires_next = expires_next;
	/*
	 * After a hung interrupt the device is programmed a safe distance ahead;
	 * earlier events wait for that interrupt rather than hang it again.
	 */
	if (cpu_base->hang_detected)
		return;
	tick_program_event(expires_next, 1);
}

/* A new earliest timer of its base: program the device if it is due before what is set. */
void hrtimer_reprogram(struct hrtimer *timer, struct hrtimer_clock_base *base)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	ktime_t expires = hrtimer_get_expires(timer) - base->offset;

	WARN_ON_ONCE(hrtimer_get_expires(timer) < 0);
	/* A remote CPU's device cannot be programmed from here. */
	if (base->cpu_base != cpu_base)
		return;
	/* hrtimer_interrupt programs the device itself when its queues are done. */
	if (cpu_base->in_hrtirq)
		return;
	if (expires < 0)
		expires = 0;
	if (expires >= cpu_base->expires_next)
		return;
	cpu_base->next_timer = timer;
	if (cpu_base->hang_detected)
		return;
	cpu_base->expires_next = expires;
	tick_program_event(expires, 1);
}

__always_inline void remove_hrtimer(struct hrtimer *timer, struct hrtimer_clock_base *base,
				    struct hrtimer_cpu_base *cpu_base, bool restart)
{
	if (!hrtimer_is_queued(timer))
		return;
	/*
	 * The device need only follow when the timer is on this CPU; a remote
	 * CPU takes the stale event as a spurious interrupt. Interrupts are
	 * off, so this CPU is asked only when the timer was the next one.
	 */
	u8 state = restart ? (u8)HRTIMER_STATE_ENQUEUED : (u8)HRTIMER_STATE_INACTIVE;
	if (__remove_hrtimer(timer, base, cpu_base, state) && cpu_base == this_cpu_base())
		hrtimer_force_reprogram(cpu_base, true);
}

/*
 * The target is another CPU in high-resolution mode whose device fires
 * after this timer: it could not be told in time, so keep the timer here.
 */
bool hrtimer_check_target(const struct hrtimer *timer, const struct hrtimer_clock_base *new_base)
{
	if (!new_base->cpu_base->hres_active)
		return false;
	ktime_t expires = hrtimer_get_expires(timer) - new_base->offset;
	return expires <= new_base->cpu_base->expires_next;
}

struct hrtimer_cpu_base *get_target_base(struct hrtimer_cpu_base *base, bool pinned)
{
	/*
	 * A busy CPU keeps its own timers, pinned or not: no need to look for
	 * another. The base is this CPU's, whose run queue is running current:
	 * a task other than the idle task says so without a call, so it is
	 * asked first.
	 */
	if (!is_idle_task(current))
		return base;
	if (pinned || !base->migration_enabled)
		return base;
	if (!idle_cpu((int)base->cpu))
		return base;
	return &per_cpu(hrtimer_bases, get_nohz_timer_target());
}

/* Move the timer (locked through base, not enqueued) to the base it should run on, if another. */
noinline struct hrtimer_clock_base *move_hrtimer_base(struct hrtimer *timer, struct hrtimer_clock_base *base,
						       struct hrtimer_cpu_base *this_base, bool pinned)
{
	struct hrtimer_cpu_base *new_cpu_base = get_target_base(this_base, pinned);
	if (new_cpu_base == this_base && base->cpu_base == this_base)
		return base;

	int basenum = base->index;

	for (;;) {
		struct hrtimer_clock_base *new_base = &new_cpu_base->clock_base[basenum];

		if (base != new_base) {
			/* A running callback re-arms on its own base: the callback still uses it. */
			if (unlikely(callback_running(timer, base->cpu_base)))
				return base;

			WRITE_ONCE(timer->base, migration_base);
			raw_spin_unlock(&base->cpu_base->lock);
			raw_spin_lock(&new_base->cpu_base->lock);

			if (new_cpu_base != this_base && hrtimer_check_target(timer, new_base)) {
				raw_spin_unlock(&new_base->cpu_base->lock);
				raw_spin_lock(&base->cpu_base->lock);
				new_cpu_base = this_base;
				WRITE_ONCE(timer->base, base);
				continue;
			}
			WRITE_ONCE(timer->base, new_base);
		} else if (new_cpu_base != this_base && hrtimer_check_target(timer, new_base)) {
			new_cpu_base = this_base;
			continue;
		}
		return new_base;
	}
}

/*
 * The base the timer (locked through base and *cpu_basep, not enqueued)
 * should run on, locked, with its CPU base left in *cpu_basep. Most timers
 * stay where they are: on this CPU, the target of any busy CPU, pinned or
 * not, and of a pinned timer or one of a CPU that keeps its timers; that
 * is told inline, the choice of another CPU and the move are out of line.
 */
__always_inline struct hrtimer_clock_base *switch_hrtimer_base(struct hrtimer *timer,
							       struct hrtimer_clock_base *base,
							       struct hrtimer_cpu_base **cpu_basep, bool pinned)
{
	struct hrtimer_cpu_base *cpu_base = *cpu_basep;
	/* This CPU's base is the one whose cpu is this CPU (the migration base is never locked). */
	if (likely(cpu_base->cpu == (unsigned int)raw_smp_processor_id() &&
		   (!is_idle_task(current) || pinned || !cpu_base->migration_enabled)))
		return base;
	base = move_hrtimer_base(timer, base, this_cpu_base(), pinned);
	*cpu_basep = base->cpu_base;
	return base;
}

/* Bracket a callback so that hrtimer_active() can tell the dequeue-to-call window. */
void seq_barrier(struct hrtimer_cpu_base *cpu_base)
{
	raw_write_seqcount_begin(&cpu_base->seq);
	raw_write_seqcount_end(&cpu_base->seq);
}

/* Run one irq-safe timer in hard-interrupt context; cpu_base->lock is held, interrupts off. */
void __run_hrtimer(struct hrtimer_cpu_base *cpu_base, struct hrtimer_clock_base *base,
		   struct hrtimer *timer, ktime_t *now)
{
	lockdep_assert_held(&cpu_base->lock);
	cpu_base->running = timer;
	seq_barrier(cpu_base);
	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE);
	hrtimer_fn fn = timer->function;

	raw_spin_unlock(&cpu_base->lock);
	trace_hrtimer_expire_entry(timer, now);
	enum hrtimer_restart restart = fn(timer);
	trace_hrtimer_expire_exit(timer);
	raw_spin_lock(&cpu_base->lock);

	/* Unless the callback re-armed the timer itself, which wins. */
	if (restart != HRTIMER_NORESTART && !hrtimer_is_queued(timer))
		enqueue_hrtimer(timer, base);

	seq_barrier(cpu_base);
	WARN_ON_ONCE(cpu_base->running != timer);
	cpu_base->running = nullptr;
}

/*
 * Expire what is due at now: run irq-safe timers, park the others for the
 * softirq. Returns whether the softirq has work.
 */
bool __hrtimer_run_queues(struct hrtimer_cpu_base *cpu_base, ktime_t now)
{
	bool raise = false;

	lockdep_assert_held(&cpu_base->lock);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];
		if (!(cpu_base->active_bases & (1U << i)))
			continue;
		ktime_t basenow = now + base->offset;

		struct timerqueue_node *node;
		while ((node = timerqueue_getnext(&base->active))) {
			struct hrtimer *timer = container_of(node, struct hrtimer, node);
			/*
			 * The tree is ordered by hard expiry; a timer whose soft
			 * expiry is still ahead ends this base's pass, even if a later
			 * one's range has begun: they wait for the next event.
			 */
			if (basenow < hrtimer_get_softexpires(timer))
				break;
			trace_hrtimer_interrupt((int)raw_smp_processor_id(), (long long)(hrtimer_get_expires(timer) - basenow),
						current,
						timer->function == hrtimer_wakeup ?
							container_of(timer, struct hrtimer_sleeper, timer)->task :
							nullptr);
			if (timer->irqsafe)
				__run_hrtimer(cpu_base, base, timer, &basenow);
			else {
				hrtimer_park_expired(timer, base);
				raise = true;
			}
		}
	}
	return raise;
}

/* Recompute this CPU's next event after the clock offsets changed; interrupts off. */
void retrigger_next_event(void *)
{
	struct hrtimer_cpu_base *base = this_cpu_base();
	if (!base->hres_active)
		return;
	RawSpinLock guard(base->lock);
	hrtimer_update_base(base);
	hrtimer_force_reprogram(base, false);
}

void hrtimer_switch_to_hres(void)
{
	struct hrtimer_cpu_base *base = this_cpu_base();

	if (tick_switch_to_oneshot(hrtimer_interrupt)) {
		pr_warn("Could not switch to high resolution mode on CPU %d\n", (int)base->cpu);
		return;
	}
	base->hres_active = 1;
	hrtimer_resolution = 1;
	tick_setup_sched_timer();
	/* The device now runs in one-shot mode and must learn the next expiry. */
	retrigger_next_event(nullptr);
}


/* Every processor reprograms its next event against the new clock. */
void retrigger_all_cpus(void)
{
	on_each_cpu(retrigger_next_event, nullptr, 1);
}

void run_clock_set_delay(struct swork_event *)
{
	clock_was_set();
}

constinit struct swork_event clock_set_delay_work = {
	.item = LIST_HEAD_INIT(clock_set_delay_work.item),
	.flags = 0,
	.func = run_clock_set_delay,
};

/*
 * The simple-work thread exists only from the early initcalls on, but the
 * tick may ask for the delayed update before: remember that and queue it
 * once the thread is there.
 */
constinit bool clock_set_delay_ready;
constinit bool clock_set_delay_missed;

int __init create_clock_set_delay_thread(void)
{
	WARN_ON(swork_get());
	unsigned long flags;
	local_irq_save(flags);
	clock_set_delay_ready = true;
	bool missed = clock_set_delay_missed;
	local_irq_restore(flags);
	if (missed)
		swork_queue(&clock_set_delay_work);
	return 0;
}
early_initcall(create_clock_set_delay_thread);

int __init setup_hrtimer_hres(char *str)
{
	return kstrtobool(str, &hrtimer_hres_enabled) == 0;
}
__setup("highres=", setup_hrtimer_hres);

/* Soft timers whose CPU died go to the matching base of this CPU; both bases locked. */
void migrate_hrtimer_list(struct hrtimer_clock_base *old_base, struct hrtimer_clock_base *new_base)
{
	struct timerqueue_node *node;

	lockdep_assert_held(&old_base->cpu_base->lock);
	lockdep_assert_held(&new_base->cpu_base->lock);
	while ((node = timerqueue_getnext(&old_base->active))) {
		struct hrtimer *timer = container_of(node, struct hrtimer, node);
		BUG_ON(callback_running(timer, old_base->cpu_base));
		/* Keep the state enqueued, so hrtimer_active() never sees it idle. */
		__remove_hrtimer(timer, old_base, HRTIMER_STATE_ENQUEUED);
		timer->base = new_base;
		enqueue_hrtimer(timer, new_base);
	}
	/*
	 * Timers parked for the dead CPU's softirq run in ours. Each follows
	 * the list to its new base: one still naming the dead CPU's base would
	 * be locked, cancelled and re-armed under that base's lock while it
	 * sits on our list and, once re-armed, in our tree.
	 */
	struct hrtimer *timer;
	list_for_each_entry(timer, &old_base->expired, cb_entry)
		timer->base = new_base;
	list_splice_tail_init(&old_base->expired, &new_base->expired);
}

int cancel_running_timer(struct hrtimer *timer);

/*
 * The body of hrtimer_try_to_cancel(), inline in hrtimer_cancel(): every
 * cancel comes here. With wait_running, a running callback is waited for
 * (hrtimer_cancel) straight from its test, after the unlock, instead of
 * answering -1 for the caller to test again.
 */
__always_inline int try_to_cancel(struct hrtimer *timer, bool wait_running)
{
	/*
	 * Lock-free check first: most cancels are of timers that already ran.
	 * An enqueued timer is active without further ado. One byte, read
	 * once before the lock's barrier: tested in memory.
	 */
	if (timer->state == HRTIMER_STATE_INACTIVE && !hrtimer_active(timer))
		return 0;

	unsigned long flags;
	struct hrtimer_cpu_base *cpu_base;
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &cpu_base, &flags);
	if (unlikely(callback_running(timer, cpu_base))) {
		__raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
		return wait_running ? cancel_running_timer(timer) : -1;
	}
	/* The timer cannot move while the lock is held: unlock through the base at hand. */
	if (!hrtimer_is_queued(timer)) {
		__raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
		return 0;
	}
	remove_hrtimer(timer, base, cpu_base, false);
	__raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return 1;
}

/* The callback of the timer being cancelled runs: wait for it and try again. */
noinline int cancel_running_timer(struct hrtimer *timer)
{
	for (;;) {
		/* Sleeps for a soft callback; an irq-safe one is over in a moment. */
		hrtimer_wait_for_timer(timer);
		cpu_relax();
		int ret = try_to_cancel(timer, false);
		if (ret >= 0)
			return ret;
	}
}

} // namespace

/* One per CPU; the template's cpu_base pointers are fixed up by hrtimers_prepare_cpu(). */
DEFINE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases) = {
	.lock = __RAW_SPIN_LOCK_UNLOCKED(hrtimer_bases.lock),
	.clock_base = {
		{ .cpu_base = &hrtimer_bases, .index = HRTIMER_BASE_MONOTONIC,
		  .clockid = CLOCK_MONOTONIC, .get_time = ktime_get },
		{ .cpu_base = &hrtimer_bases, .index = HRTIMER_BASE_REALTIME,
		  .clockid = CLOCK_REALTIME, .get_time = ktime_get_real },
		{ .cpu_base = &hrtimer_bases, .index = HRTIMER_BASE_BOOTTIME,
		  .clockid = CLOCK_BOOTTIME, .get_time = ktime_get_boottime },
		{ .cpu_base = &hrtimer_bases, .index = HRTIMER_BASE_TAI,
		  .clockid = CLOCK_TAI, .get_time = ktime_get_clocktai },
	},
};

/* Everything below is reached by other subsystems under these names. */
extern "C" {


constinit unsigned int hrtimer_resolution = HRTIMER_LOW_RES_NSEC;
EXPORT_SYMBOL_GPL(hrtimer_resolution);
constinit bool hrtimer_hres_enabled = true;

/* The event of an initialisation, out of line: with the tracepoint off hrtimer_init saves no register. */
noinline void hrtimer_init_event(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	trace_hrtimer_init(timer, clock_id, mode);
}

/* An unknown clock: the warning and the monotonic base, then the event. */
noinline void hrtimer_init_unknown_clock(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	__hrtimer_init(timer, this_cpu_base(), clock_id, mode);
	trace_hrtimer_init(timer, clock_id, mode);
}

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	hrtimer_init_body(timer, clock_id, mode);
}
EXPORT_SYMBOL_GPL(hrtimer_init);

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode)
{
	unsigned long flags;
	struct hrtimer_cpu_base *cpu_base;
	struct hrtimer_clock_base *base = lock_hrtimer_base(timer, &cpu_base, &flags);

	/* Removed keeping the enqueued state: it stays active across the re-arm. */
	remove_hrtimer(timer, base, cpu_base, true);

	/*
	 * One reading of the clock serves both the relative expiry and the
	 * early-start mark: a move to another CPU keeps the clock (the same
	 * base index), so the new base would read the same time.
	 */
	ktime_t now = clock_base_now(base);
	if (mode & HRTIMER_MODE_REL)
		tim = __ktime_add_safe(tim, now);
	/* The saturating sum is one sign test: no cheaper special case for a timer without a range. */
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	struct hrtimer_clock_base *new_base = switch_hrtimer_base(timer, base, &cpu_base, mode & HRTIMER_MODE_PINNED);

	timer->praecox = tim < now ? now : 0;

	if (enqueue_hrtimer(timer, new_base, cpu_base)) {
		if (cpu_base->hres_active)
			hrtimer_reprogram(timer, new_base);
		else if (cpu_base->nohz_active)
			/* An idle tickless CPU must re-evaluate when to wake. */
			wake_up_nohz_cpu((int)cpu_base->cpu);
	}
	/* timer->base is new_base now: unlock its CPU base, at hand. */
	__raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}
EXPORT_SYMBOL_GPL(hrtimer_start_range_ns);

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	return try_to_cancel(timer, false);
}
EXPORT_SYMBOL_GPL(hrtimer_try_to_cancel);

struct hrtimer_cpu_base *hrtimer_callback_wait_base(const struct hrtimer *timer)
{
	struct hrtimer_clock_base *base = READ_ONCE(timer->base);
	if (!base || !base->cpu_base || timer->irqsafe)
		return nullptr;
	return base->cpu_base;
}

/* Only the timer's address is compared: it may be freed while this waits. */
void hrtimer_wait_for_callback_on(struct hrtimer_cpu_base *cpu_base, const struct hrtimer *timer)
{
	if (cpu_base)
		wait_event(cpu_base->wait, !callback_running(timer, cpu_base));
}

void hrtimer_wait_for_timer(const struct hrtimer *timer)
{
	hrtimer_wait_for_callback_on(hrtimer_callback_wait_base(timer), timer);
}

int hrtimer_cancel(struct hrtimer *timer)
{
	return try_to_cancel(timer, true);
}
EXPORT_SYMBOL_GPL(hrtimer_cancel);

bool hrtimer_active(const struct hrtimer *timer)
{
	for (;;) {
		struct hrtimer_cpu_base *cpu_base = READ_ONCE(timer->base)->cpu_base;
		unsigned int seq = raw_read_seqcount_begin(&cpu_base->seq);

		if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE ||
		    READ_ONCE(cpu_base->running_soft) == timer ||
		    READ_ONCE(cpu_base->running) == timer)
			return true;

		if (!read_seqcount_retry(&cpu_base->seq, seq) &&
		    cpu_base == READ_ONCE(timer->base)->cpu_base)
			return false;
	}
}
EXPORT_SYMBOL_GPL(hrtimer_active);

u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	if (now - hrtimer_get_expires(timer) < 0)
		return 0;
	if (WARN_ON(hrtimer_is_queued(timer)))
		return 0;
	return __hrtimer_forward(timer, now, interval, (ktime_t)hrtimer_resolution);
}
EXPORT_SYMBOL_GPL(hrtimer_forward);

ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust)
{
	unsigned long flags;
	struct hrtimer_cpu_base *cpu_base;
	lock_hrtimer_base(timer, &cpu_base, &flags);
	ktime_t rem = hrtimer_expires_remaining(timer);
	__raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	return rem;
}
EXPORT_SYMBOL_GPL(__hrtimer_get_remaining);

u64 hrtimer_get_next_event(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	RawSpinLockIrqSave guard(cpu_base->lock);

	/* In high resolution the device already carries the hrtimer events. */
	if (cpu_base->hres_active)
		return (u64)KTIME_MAX;
	return (u64)__hrtimer_get_next_event(cpu_base);
}

void hrtimer_interrupt(struct clock_event_device *dev)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();
	int passes = 0;

	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;

	raw_spin_lock(&cpu_base->lock);
	ktime_t entry_time = hrtimer_update_base(cpu_base);
	ktime_t now = entry_time;
	ktime_t expires_next;
	for (;;) {
		cpu_base->in_hrtirq = 1;
		/*
		 * A timer queued here by another CPU while the queues run must not
		 * program the device behind this pass's back.
		 */
		cpu_base->expires_next = KTIME_MAX;
		bool raise = __hrtimer_run_queues(cpu_base, now);
		expires_next = __hrtimer_get_next_event(cpu_base);
		cpu_base->expires_next = expires_next;
		cpu_base->in_hrtirq = 0;
		raw_spin_unlock(&cpu_base->lock);

		if (raise)
			raise_softirq_irqoff(HRTIMER_SOFTIRQ);

		if (!tick_program_event(expires_next, 0)) {
			cpu_base->hang_detected = 0;
			return;
		}

		/* The next event is already past: run the queues again. */
		raw_spin_lock(&cpu_base->lock);
		now = hrtimer_update_base(cpu_base);
		cpu_base->nr_retries++;
		if (++passes >= max_interrupt_passes)
			break;
	}

	/*
	 * The queues keep coming due faster than they run (a slow machine, a
	 * host that stalled us). Give the system a breather of as long as this
	 * interrupt took, at most 100 ms, and stop new timers from programming
	 * the device until then.
	 */
	cpu_base->nr_hangs++;
	cpu_base->hang_detected = 1;
	raw_spin_unlock(&cpu_base->lock);

	ktime_t delta = now - entry_time;
	if ((unsigned int)delta > cpu_base->max_hang_time)
		cpu_base->max_hang_time = (unsigned int)delta;
	expires_next = now + (delta > max_hang_backoff ? max_hang_backoff : delta);
	tick_program_event(expires_next, 1);

	static constinit bool hang_reported;
	if (!hang_reported) {
		hang_reported = true;
		pr_warn("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
	}
}

void hrtimer_run_queues(void)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();

	if (cpu_base->hres_active)
		return;

	/*
	 * The tick is where a CPU moves to high resolution: once a one-shot
	 * capable device and a high-resolution clock source are there.
	 */
	if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
		hrtimer_switch_to_hres();
		return;
	}

	bool raise;
	{
		RawSpinLock guard(cpu_base->lock);
		ktime_t now = hrtimer_update_base(cpu_base);
		raise = __hrtimer_run_queues(cpu_base, now);
	}
	if (raise)
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);
}

/* HRTIMER_SOFTIRQ: the expired timers that are not irq-safe, in the softirq thread. */
static void run_hrtimer_softirq(struct softirq_action *h)
{
	struct hrtimer_cpu_base *cpu_base = this_cpu_base();

	raw_spin_lock_irq(&cpu_base->lock);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		struct hrtimer_clock_base *base = &cpu_base->clock_base[i];

		while (!list_empty(&base->expired)) {
			struct hrtimer *timer = list_first_entry(&base->expired, struct hrtimer, cb_entry);

			cpu_base->running_soft = timer;
			seq_barrier(cpu_base);
			__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE);
			hrtimer_fn fn = timer->function;

			raw_spin_unlock_irq(&cpu_base->lock);
			/* The time is read only for a listener of the event. */
			if (static_key_enabled(&__tracepoint_hrtimer_expire_entry.key)) {
				ktime_t now = base->get_time();
				trace_hrtimer_expire_entry(timer, &now);
			}
			enum hrtimer_restart restart = fn(timer);
			trace_hrtimer_expire_exit(timer);
			raw_spin_lock_irq(&cpu_base->lock);

			if (restart == HRTIMER_RESTART && !hrtimer_is_queued(timer) &&
			    enqueue_hrtimer(timer, base)) {
				if (cpu_base->hres_active)
					hrtimer_reprogram(timer, base);
				else if (cpu_base->nohz_active)
					wake_up_nohz_cpu((int)cpu_base->cpu);
			}

			seq_barrier(cpu_base);
			WARN_ON_ONCE(cpu_base->running_soft != timer);
			cpu_base->running_soft = nullptr;
		}
	}
	raw_spin_unlock_irq(&cpu_base->lock);

	/* Cancellers waiting for one of these callbacks to finish. */
	__wake_up(&cpu_base->wait, TASK_NORMAL, 1, nullptr);
}

void clock_was_set(void)
{
	retrigger_all_cpus();
	timerfd_clock_was_set();
}

void clock_was_set_delayed(void)
{
	unsigned long flags;
	local_irq_save(flags);
	bool ready = clock_set_delay_ready;
	if (!ready)
		clock_set_delay_missed = true;
	local_irq_restore(flags);
	if (ready)
		swork_queue(&clock_set_delay_work);
}

void hrtimers_resume(void)
{
	WARN_ONCE(!irqs_disabled(), KERN_INFO "hrtimers_resume() called with IRQs enabled!");
	retrigger_next_event(nullptr);
	clock_was_set_delayed();
}

int hrtimers_prepare_cpu(unsigned int cpu)
{
	struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);

	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		cpu_base->clock_base[i].cpu_base = cpu_base;
		timerqueue_init_head(&cpu_base->clock_base[i].active);
		INIT_LIST_HEAD(&cpu_base->clock_base[i].expired);
	}
	raw_spin_lock_init(&cpu_base->lock);
	seqcount_init(&cpu_base->seq);
	cpu_base->hres_active = 0;
	cpu_base->hang_detected = 0;
	cpu_base->cpu = cpu;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->active_bases = 0;
	cpu_base->next_timer = nullptr;
	init_waitqueue_head(&cpu_base->wait);
	return 0;
}

int hrtimers_dead_cpu(unsigned int scpu)
{
	BUG_ON(cpu_online((int)scpu));
	tick_cancel_sched_timer((int)scpu);

	local_irq_disable();
	struct hrtimer_cpu_base *old_base = &per_cpu(hrtimer_bases, scpu);
	struct hrtimer_cpu_base *new_base = this_cpu_base();
	bool raise = false;
	{
		/* Ours first: the only place two CPU-base locks are held. */
		RawSpinLock new_guard(new_base->lock);
		RawSpinLock old_guard(old_base->lock);

		for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
			migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
			if (!list_empty(&new_base->clock_base[i].expired))
				raise = true;
		}
	}

	if (raise)
		raise_softirq_irqoff(HRTIMER_SOFTIRQ);

	/* Run what is due already and program the device for the rest. */
	struct tick_device *td = tick_get_device(smp_processor_id());
	if (new_base->hres_active && td && td->evtdev)
		hrtimer_interrupt(td->evtdev);
	local_irq_enable();
	return 0;
}

void __init hrtimers_init(void)
{
	hrtimers_prepare_cpu(smp_processor_id());
	/* CPUs that come up later get their base prepared, and a dead one's timers move. */
	BUG_ON(cpuhp_setup_state_nocalls(CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare",
					 hrtimers_prepare_cpu, hrtimers_dead_cpu));
	open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq);
}

} // extern "C"
