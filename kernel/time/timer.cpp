/*
 * The timer wheel: low-resolution timers counted in jiffies, and the per-tick
 * work of the current task.
 *
 * Every base (two per CPU) has its own raw lock, always taken with interrupts
 * off. A timer names its base through the CPU field and the deferrable bit
 * of its flags; moving it to another base sets the migrating bit between
 * dropping the old lock and taking the new one, and lock_timer_base() waits
 * that window out, so no path ever needs two base locks at once (except the
 * serialised tear-down of a dead CPU).
 *
 * Callbacks run in the timer softirq, in thread context with interrupts on,
 * one at a time per base; running_timer names the one in progress so that
 * del_timer_sync() can sleep until it is over.
 */
#include "timer_wheel.h"

#include <varno/bug.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/hrtimer.h>
#include <varno/posix-timers.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq_work.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/cputime.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/swait.h>
#include <varno/trace_events_timer.h>

using namespace timer_wheel;

DEFINE_TRACE(timer_init);
DEFINE_TRACE(timer_start);
DEFINE_TRACE(timer_expire_entry);
DEFINE_TRACE(timer_expire_exit);
DEFINE_TRACE(timer_cancel);

namespace {

constexpr u64 TIME_MAX = 0x7fffffffffffffffULL;

} // namespace

#ifdef __VARNO_HOST_TEST
/* Host tests simulate several CPUs, each with its own pair of wheels. */
namespace {
struct timer_base host_timer_bases[HOST_NR_CPUS][NR_BASES];
}
struct timer_base *timer_cpu_bases(unsigned int cpu)
{
	return host_timer_bases[cpu];
}
#else
namespace {
DEFINE_PER_CPU(struct timer_base[NR_BASES], timer_bases);
}
struct timer_base *timer_cpu_bases(unsigned int cpu)
{
	return per_cpu(timer_bases, cpu);
}
#endif

extern "C" {
int sysctl_timer_migration = 1;
}

namespace {

inline struct timer_base *get_timer_cpu_base(u32 tflags, unsigned int cpu)
{
	return &timer_cpu_bases(cpu)[(tflags & TIMER_DEFERRABLE) ? BASE_DEF : BASE_STD];
}

inline struct timer_base *get_timer_this_cpu_base(u32 tflags)
{
	return get_timer_cpu_base(tflags, smp_processor_id());
}

inline struct timer_base *get_timer_base(u32 tflags)
{
	return get_timer_cpu_base(tflags, tflags & TIMER_CPUMASK);
}

inline unsigned int timer_get_idx(const struct timer_list *timer)
{
	return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}

/*
 * Files the timer in bucket idx. The bucket list is a stack: the newest
 * timer of a bucket runs first, which costs nothing since a bucket's timers
 * are all due at once. tflags are the timer's flags as read under the base
 * lock, which holds them still: they are not read back after the bucket
 * stores.
 */
__always_inline void enqueue_timer(struct timer_base *base, struct timer_list *timer, unsigned int idx, u32 tflags)
{
	hlist_add_head(&timer->entry, base->vectors + idx);
	base->pending_map[idx / LVL_SIZE] |= 1UL << (idx % LVL_SIZE);
	timer->flags = (tflags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

/*
 * A CPU idling without its tick computed its wake-up from the wheel as it
 * stood; a new earlier timer must make it look again. Deferrable timers
 * never wake an idle CPU.
 */
inline void trigger_dyntick_cpu(struct timer_base *base, struct timer_list *timer)
{
	/* A busy base, the common case, is told by its idle mark alone. */
	if (!base->is_idle)
		return;
	if (!base->nohz_active)
		return;
	if (timer->flags & TIMER_DEFERRABLE)
		return;
	if (!time_before(timer->expires, base->next_expiry))
		return;
	base->next_expiry = timer->expires;
	wake_up_nohz_cpu((int)base->cpu);
}

/*
 * Every arming files a timer here: inline, like the lock around it. Every
 * caller has just taken base->lock itself, so no check that it is held;
 * tflags as for enqueue_timer().
 */
__always_inline void internal_add_timer(struct timer_base *base, struct timer_list *timer, u32 tflags)
{
	enqueue_timer(base, timer, calc_wheel_index(timer->expires, base->clk), tflags);
	trigger_dyntick_cpu(base, timer);
}

__always_inline void internal_add_timer(struct timer_base *base, struct timer_list *timer)
{
	internal_add_timer(base, timer, timer->flags);
}

/*
 * An idle CPU's clock may lag jiffies by a long stretch; a timer filed
 * against the stale clock would land in a coarser level than its real
 * distance deserves. Catch the clock up first, but never past the earliest
 * pending expiry, whose bucket must still come round. A timer armed already
 * expired leaves next_expiry behind the clock: the clock then stays, since
 * taking it back would make the buckets filed against it come round early.
 */
noinline void __forward_timer_base(struct timer_base *base)
{
	unsigned long jnow = READ_ONCE(jiffies);

	base->must_forward_clk = base->is_idle;
	if ((long)(jnow - base->clk) < 2)
		return;
	if (time_after(base->next_expiry, jnow))
		base->clk = jnow;
	else if (time_after(base->next_expiry, base->clk))
		base->clk = base->next_expiry;
}

/* Every arming forwards: the test of a busy base, which needs none, is inline. */
__always_inline void forward_timer_base(struct timer_base *base)
{
	if (base->must_forward_clk)
		__forward_timer_base(base);
}

/* One try at locking the timer's base: false while it moves, or moved meanwhile. */
__always_inline bool try_lock_timer_base(struct timer_list *timer, struct timer_base **basep, unsigned long *flags)
{
	u32 tf = READ_ONCE(timer->flags);

	if (tf & TIMER_MIGRATING)
		return false;
	struct timer_base *base = get_timer_base(tf);
	/* Every arm and cancel comes here: the lock's inline form saves a call. */
	unsigned long f = __raw_spin_lock_irqsave(&base->lock);
	if (unlikely(READ_ONCE(timer->flags) != tf)) {
		__raw_spin_unlock_irqrestore(&base->lock, f);
		return false;
	}
	*basep = base;
	*flags = f;
	return true;
}

/*
 * Inline, with the wait for a moving timer as the loop's back edge: one copy
 * of the lock, and no call whose pointer to the saved flags would keep them
 * in memory.
 */
__always_inline struct timer_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
{
	struct timer_base *base;

	while (unlikely(!try_lock_timer_base(timer, &base, flags)))
		cpu_relax();
	return base;
}

/* The counterpart of lock_timer_base(), inline like it. */
__always_inline void unlock_timer_base(struct timer_base *base, unsigned long flags)
{
	__raw_spin_unlock_irqrestore(&base->lock, flags);
}

/* Every cancel of a pending timer comes here: inline. */
__always_inline void detach_timer(struct timer_list *timer, bool clear_pending)
{
	struct hlist_node *entry = &timer->entry;

	trace_timer_cancel(timer);
	__hlist_del(entry);
	if (clear_pending)
		entry->pprev = nullptr;
	entry->next = (struct hlist_node *)LIST_POISON2;
}

/* Callers have just locked base, as for internal_add_timer(). */
__always_inline int detach_if_pending(struct timer_list *timer, struct timer_base *base, bool clear_pending)
{
	if (!timer_pending(timer))
		return 0;
	unsigned int idx = timer_get_idx(timer);
	/* Last timer of its bucket: the bucket is no longer pending. */
	if (!timer->entry.next && timer->entry.pprev == &base->vectors[idx].first)
		base->pending_map[idx / LVL_SIZE] &= ~(1UL << (idx % LVL_SIZE));
	detach_timer(timer, clear_pending);
	return 1;
}

/* The CPU whose wheel a new arming goes to; base is the timer's, locked. */
unsigned int get_target_cpu(const struct timer_base *base, u32 tflags)
{
	unsigned int cpu = smp_processor_id();

	/*
	 * A busy CPU keeps its own timers, pinned or not: no need to look
	 * for another. This CPU's run queue is running current: a task other
	 * than the idle task says so without a call, so it is asked first.
	 */
	if (!is_idle_task(current))
		return cpu;
	if ((tflags & TIMER_PINNED) || !base->migration_enabled)
		return cpu;
	if (!idle_cpu((int)cpu))
		return cpu;
	return (unsigned int)get_nohz_timer_target();
}

/*
 * Moves the timer's base selector from the locked base to new_base, which is
 * returned locked. The migrating bit bridges the moment no lock is held.
 */
struct timer_base *switch_timer_base(struct timer_list *timer, struct timer_base *base,
				     struct timer_base *new_base)
{
	WRITE_ONCE(timer->flags, timer->flags | TIMER_MIGRATING);
	raw_spin_unlock(&base->lock);
	raw_spin_lock(&new_base->lock);
	WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | new_base->cpu);
	return new_base;
}

constexpr unsigned int NO_IDX = ~0U;

/*
 * The locked part of an arming, inline in both branches of __mod_timer():
 * idx and clk are the bucket computed under the lock for a pending timer,
 * NO_IDX for one that was not, whose copy then drops the test of them.
 */
__always_inline int __mod_timer_locked(struct timer_list *timer, unsigned long expires, bool pending_only,
				       struct timer_base *base, unsigned long flags, unsigned int idx,
				       unsigned long clk)
{
	struct timer_base *new_base;
	unsigned int target_cpu;
	int ret;

	ret = detach_if_pending(timer, base, false);
	if (!ret && pending_only) {
		unlock_timer_base(base, flags);
		return ret;
	}

	/*
	 * The deferrable bit picks the same wheel on every CPU: a timer already
	 * on the target CPU stays on its base. A timer whose callback runs
	 * right now stays where it is, so that del_timer_sync() still finds
	 * the callback through the timer's base.
	 */
	/* Only holders of the timer's base lock change its flags: this reading lasts until a move. */
	u32 tflags = timer->flags;
	target_cpu = get_target_cpu(base, tflags);
	if (base->cpu != target_cpu && base->running_timer != timer) {
		new_base = get_timer_cpu_base(tflags, target_cpu);
		base = switch_timer_base(timer, base, new_base);
		tflags = timer->flags;
		forward_timer_base(base);
	}

	timer->expires = expires;
	trace_timer_start(timer, expires, tflags);
	if (idx != NO_IDX && clk == base->clk) {
		enqueue_timer(base, timer, idx, tflags);
		trigger_dyntick_cpu(base, timer);
	} else {
		internal_add_timer(base, timer, tflags);
	}
	unlock_timer_base(base, flags);
	return ret;
}

/* Inline in mod_timer() and mod_timer_pending(), so that an arming makes one call, not two. */
__always_inline int __mod_timer(struct timer_list *timer, unsigned long expires, bool pending_only)
{
	struct timer_base *base;
	unsigned long flags;

	BUG_ON(!timer->function);

	if (timer_pending(timer)) {
		/* Re-arming at the same expiry: nothing to do, not even to lock. */
		if (timer->expires == expires)
			return 1;

		base = lock_timer_base(timer, &flags);
		forward_timer_base(base);
		unsigned long clk = base->clk;
		unsigned int idx = calc_wheel_index(expires, clk);
		/*
		 * Same bucket: only the expiry changes. The timer may have
		 * expired between the unlocked test and the lock; then it has
		 * no place to keep and is armed afresh below. While the base's
		 * expiry pass is inside a callback (running_timer set), the
		 * timer may be one the pass took off the wheel with its bucket
		 * and has not run yet: the same bucket number then means the
		 * wheel's bucket one turn later, not that batch, so the timer
		 * is moved like any other.
		 */
		if (timer_pending(timer) && idx == timer_get_idx(timer) && !base->running_timer) {
			timer->expires = expires;
			unlock_timer_base(base, flags);
			return 1;
		}
		return __mod_timer_locked(timer, expires, pending_only, base, flags, idx, clk);
	}
	base = lock_timer_base(timer, &flags);
	forward_timer_base(base);
	return __mod_timer_locked(timer, expires, pending_only, base, flags, NO_IDX, 0);
}

/*
 * Runs one callback. A callback that leaves the preemption count changed
 * would poison everything the softirq thread runs after it: report it once
 * and repair the count.
 */
void call_timer_fn(struct timer_list *timer, void (*fn)(unsigned long), unsigned long data)
{
	int count = preempt_count();

	trace_timer_expire_entry(timer);
	fn(data);
	trace_timer_expire_exit(timer);

	if (unlikely(count != preempt_count())) {
		WARN_ONCE(1, "timer: %pF preempt leak: %08x -> %08x\n", (void *)fn, count,
			  preempt_count());
		preempt_count_set(count);
	}
}

void expire_timers(struct timer_base *base, struct hlist_head *head)
{
	lockdep_assert_held(&base->lock);
	while (!hlist_empty(head)) {
		struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);

		WRITE_ONCE(base->running_timer, timer);
		detach_timer(timer, true);
		void (*fn)(unsigned long) = timer->function;
		unsigned long data = timer->data;

		raw_spin_unlock_irq(&base->lock);
		call_timer_fn(timer, fn, data);
		raw_spin_lock_irq(&base->lock);
		/*
		 * Cleared under the lock: to every other holder of it, a
		 * running_timer of NULL then means no batch of this pass is
		 * waiting off the wheel (mod_timer's same-bucket shortcut).
		 */
		WRITE_ONCE(base->running_timer, nullptr);
	}
}

/* Moves every due bucket of base->clk onto heads; returns how many. */
int __collect_expired_timers(struct timer_base *base, struct hlist_head *heads)
{
	unsigned long clk = base->clk;
	int levels = 0;

	for (unsigned int i = 0; i < LVL_DEPTH; i++) {
		unsigned int idx = (unsigned int)(clk & LVL_MASK) + i * LVL_SIZE;
		unsigned long bit = 1UL << (idx % LVL_SIZE);

		if (base->pending_map[i] & bit) {
			base->pending_map[i] &= ~bit;
			struct hlist_head *vec = base->vectors + idx;
			heads[levels].first = vec->first;
			if (vec->first)
				vec->first->pprev = &heads[levels].first;
			vec->first = nullptr;
			levels++;
		}
		/* A coarser level is only due when this one wraps. */
		if (clk & LVL_CLK_MASK)
			break;
		clk >>= LVL_CLK_SHIFT;
	}
	return levels;
}

int collect_expired_timers(struct timer_base *base, struct hlist_head *heads)
{
	/*
	 * After a long idle stretch, stepping the clock one jiffy at a time
	 * through empty buckets would be wasted work: jump to the next bucket
	 * that holds anything. One reading of jiffies for all of it: a tick
	 * between two readings could otherwise put the clock past the bucket
	 * found due just after the first, which would then wait a whole turn
	 * of its level.
	 */
	const unsigned long now = READ_ONCE(jiffies);

	if ((long)(now - base->clk) > 2) {
		unsigned long next = next_pending_expiry(base->pending_map, base->clk);

		if (time_after(next, now)) {
			/* The caller increments the clock to now. */
			base->clk = now - 1;
			return 0;
		}
		base->clk = next;
	}
	return __collect_expired_timers(base, heads);
}

void __run_timers(struct timer_base *base)
{
	struct hlist_head heads[LVL_DEPTH];
	int levels;

	if (!time_after_eq(jiffies, base->clk))
		return;

	{
		RawSpinLockIrq guard(base->lock);
		/*
		 * Callbacks that re-arm must not forward the clock under the
		 * pass. Cleared under the lock: cleared before it, an arming
		 * from another CPU in between would skip the forwarding and
		 * file its timer against the clock of a long idle stretch, at
		 * a level far too coarse for it.
		 */
		base->must_forward_clk = false;
		while (time_after_eq(jiffies, base->clk)) {
			levels = collect_expired_timers(base, heads);
			base->clk++;
			while (levels--)
				expire_timers(base, heads + levels);
		}
	}
	swake_up_all(&base->wait_for_running_timer);
}

void wait_for_running_timer(struct timer_list *timer)
{
	u32 tf = READ_ONCE(timer->flags);

	if (tf & TIMER_MIGRATING)
		return;
	struct timer_base *base = get_timer_base(tf);
	swait_event(base->wait_for_running_timer, READ_ONCE(base->running_timer) != timer);
}

u64 cmp_next_hrtimer_event(u64 basem, u64 expires)
{
	u64 nextevt = hrtimer_get_next_event();

	if (expires <= nextevt)
		return expires;
	if (nextevt <= basem)
		return basem;
	/* The tick fires on period boundaries: waking earlier gains nothing. */
	return (nextevt + TICK_NSEC - 1) / TICK_NSEC * TICK_NSEC;
}

void init_timer_cpu(unsigned int cpu)
{
	for (int i = 0; i < NR_BASES; i++) {
		struct timer_base *base = &timer_cpu_bases(cpu)[i];

		base->cpu = cpu;
		raw_spin_lock_init(&base->lock);
		base->clk = jiffies;
		__init_swait_queue_head(&base->wait_for_running_timer, "timer_base", nullptr);
	}
}

void migrate_timer_list(struct timer_base *new_base, struct hlist_head *head)
{
	unsigned int cpu = new_base->cpu;

	while (!hlist_empty(head)) {
		struct timer_list *timer = hlist_entry(head->first, struct timer_list, entry);

		detach_timer(timer, false);
		timer->flags = (timer->flags & ~TIMER_BASEMASK) | cpu;
		internal_add_timer(new_base, timer);
	}
}

constinit DEFINE_MUTEX(timer_keys_mutex);

} // namespace

extern "C" {

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name)
{
	timer->entry.pprev = nullptr;
	timer->flags = flags | raw_smp_processor_id();
	trace_timer_init(timer);
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, false);
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, true);
}

void add_timer(struct timer_list *timer)
{
	BUG_ON(timer_pending(timer));
	mod_timer(timer, timer->expires);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	struct timer_base *new_base, *base;
	unsigned long flags;

	BUG_ON(timer_pending(timer) || !timer->function);

	new_base = get_timer_cpu_base(timer->flags, (unsigned int)cpu);
	base = lock_timer_base(timer, &flags);
	if (base != new_base)
		base = switch_timer_base(timer, base, new_base);
	forward_timer_base(base);
	trace_timer_start(timer, timer->expires, timer->flags);
	internal_add_timer(base, timer);
	unlock_timer_base(base, flags);
}

int del_timer(struct timer_list *timer)
{
	unsigned long flags;

	if (!timer_pending(timer))
		return 0;
	struct timer_base *base = lock_timer_base(timer, &flags);
	int ret = detach_if_pending(timer, base, true);
	unlock_timer_base(base, flags);
	return ret;
}

int try_to_del_timer_sync(struct timer_list *timer)
{
	unsigned long flags;
	int ret = -1;
	struct timer_base *base = lock_timer_base(timer, &flags);

	if (base->running_timer != timer)
		ret = detach_if_pending(timer, base, true);
	unlock_timer_base(base, flags);
	return ret;
}

int del_timer_sync(struct timer_list *timer)
{
	/* Waiting in hard-interrupt context for a thread-run callback cannot end. */
	WARN_ON(in_irq() && !(timer->flags & TIMER_IRQSAFE));
	for (;;) {
		int ret = try_to_del_timer_sync(timer);
		if (ret >= 0)
			return ret;
		wait_for_running_timer(timer);
	}
}

void run_timer_softirq(struct softirq_action *h)
{
	struct timer_base *base = get_timer_this_cpu_base(0);

	irq_work_tick_soft();
	__run_timers(base);
	__run_timers(get_timer_this_cpu_base(TIMER_DEFERRABLE));
}

void run_local_timers(void)
{
	struct timer_base *base = get_timer_this_cpu_base(0);

	hrtimer_run_queues();
	if (time_before(jiffies, base->clk)) {
		base = get_timer_this_cpu_base(TIMER_DEFERRABLE);
		if (time_before(jiffies, base->clk))
			return;
	}
	raise_softirq(TIMER_SOFTIRQ);
}

void update_process_times(int user_tick)
{
	struct task_struct *p = current;

	account_process_tick(p, user_tick);
	scheduler_tick();
	run_local_timers();
	rcu_check_callbacks(user_tick);
	run_posix_cpu_timers(p);
	/* Without a self-interrupt, queued hard-interrupt work runs from the tick. */
	if (in_irq())
		irq_work_tick();
}

u64 get_next_timer_interrupt(unsigned long basej, u64 basem)
{
	struct timer_base *base = get_timer_this_cpu_base(0);
	u64 expires = TIME_MAX;
	unsigned long nextevt;
	bool is_max_delta;

	if (!cpu_online(smp_processor_id()))
		return expires;

	RawSpinLock guard(base->lock);
	nextevt = next_pending_expiry(base->pending_map, base->clk);
	/*
	 * Only an empty wheel has nothing to wake for: the last level's
	 * farthest bucket can come due at the marker's own distance from
	 * the clock, so the value alone does not tell.
	 */
	is_max_delta = wheel_is_empty(base->pending_map);
	base->next_expiry = nextevt;
	/*
	 * Move the clock up to the idle entry so that timers armed while
	 * idle are filed against the present, not the last pass.
	 */
	if (time_after(basej, base->clk)) {
		if (time_after(nextevt, basej))
			base->clk = basej;
		else if (time_after(nextevt, base->clk))
			base->clk = nextevt;
	}

	if (time_before_eq(nextevt, basej)) {
		expires = basem;
		base->is_idle = false;
	} else {
		if (!is_max_delta)
			expires = basem + (u64)(nextevt - basej) * TICK_NSEC;
		/* Sleeping past the next tick: new timers must wake us. */
		if (expires - basem > TICK_NSEC) {
			base->must_forward_clk = true;
			base->is_idle = true;
		}
	}
	guard.unlock();

	return cmp_next_hrtimer_event(basem, expires);
}

void timer_clear_idle(void)
{
	get_timer_this_cpu_base(0)->is_idle = false;
}

void timers_update_migration(bool update_nohz)
{
	struct timer_base *mine = &timer_cpu_bases(smp_processor_id())[BASE_STD];
	/* Tickless mode is active once it has told us (update_nohz) on any CPU. */
	bool nohz = update_nohz || mine->nohz_active;
	bool on = sysctl_timer_migration && nohz;
	unsigned int cpu;

	/*
	 * The early exit covers only the migration switch: turning tickless
	 * mode on must reach nohz_active even when migration stays off, or
	 * idle CPUs would never be woken for new timers.
	 */
	if (mine->migration_enabled == on && !update_nohz)
		return;

	for_each_possible_cpu(cpu) {
		struct timer_base *bases = timer_cpu_bases(cpu);

		bases[BASE_STD].migration_enabled = on;
		bases[BASE_DEF].migration_enabled = on;
		per_cpu(hrtimer_bases, cpu).migration_enabled = on;
		if (!update_nohz)
			continue;
		bases[BASE_STD].nohz_active = true;
		bases[BASE_DEF].nohz_active = true;
		per_cpu(hrtimer_bases, cpu).nohz_active = true;
	}
}

int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos);

int timer_migration_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			    loff_t *ppos)
{
	MutexGuard guard(timer_keys_mutex);
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write)
		timers_update_migration(false);
	return ret;
}

int timers_prepare_cpu(unsigned int cpu)
{
	for (int b = 0; b < NR_BASES; b++) {
		struct timer_base *base = &timer_cpu_bases(cpu)[b];

		base->clk = jiffies;
		base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
		base->is_idle = false;
		base->must_forward_clk = true;
	}
	return 0;
}

int timers_dead_cpu(unsigned int cpu)
{
	BUG_ON(cpu_online(cpu));

	for (int b = 0; b < NR_BASES; b++) {
		struct timer_base *old_base = &timer_cpu_bases(cpu)[b];
		struct timer_base *new_base = &timer_cpu_bases(smp_processor_id())[b];

		/* Ours first, then the dead CPU's. */
		RawSpinLockIrq new_guard(new_base->lock);
		RawSpinLock old_guard(old_base->lock);

		BUG_ON(old_base->running_timer);

		/*
		 * Our clock may still stand where a long tickless sleep left it:
		 * catch it up first, or the moved timers are filed at levels far
		 * too coarse for their distance and run late.
		 */
		forward_timer_base(new_base);
		for (unsigned int i = 0; i < WHEEL_SIZE; i++)
			migrate_timer_list(new_base, old_base->vectors + i);
		for (unsigned int i = 0; i < LVL_DEPTH; i++)
			old_base->pending_map[i] = 0;
	}
	return 0;
}

void __init init_timers(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		init_timer_cpu(cpu);
	/* The boot CPU's wheels are ready; others are reset as they come up. */
	BUG_ON(cpuhp_setup_state_nocalls(CPUHP_TIMERS_DEAD, "timers:dead", timers_prepare_cpu,
					 timers_dead_cpu));
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

} // extern "C"

namespace {

/*
 * Rounding to whole seconds. Each CPU is skewed by 3 jiffies so that the
 * batched timers of different CPUs do not all fire in the same tick.
 */
unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	unsigned long skew = (unsigned long)cpu * 3;
	unsigned long rem;

	j += skew;
	rem = j % HZ;
	/* Less than a quarter second past a whole second rounds down. */
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= skew;

	/* Rounding must never make a timer due already: keep it as asked. */
	if (!time_after(j, jiffies))
		return original;
	return j;
}

} // namespace

extern "C" {

unsigned long __round_jiffies(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, false);
}

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;

	return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long round_jiffies(unsigned long j)
{
	return round_jiffies_common(j, (int)raw_smp_processor_id(), false);
}

unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, (int)raw_smp_processor_id());
}

unsigned long __round_jiffies_up(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, true);
}

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;

	return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies_up(unsigned long j)
{
	return round_jiffies_common(j, (int)raw_smp_processor_id(), true);
}

unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, (int)raw_smp_processor_id());
}

} // extern "C"
