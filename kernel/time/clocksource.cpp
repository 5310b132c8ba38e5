/*
 * The clocksource registry, the choice of the time-keeper's clock and the
 * watchdog that demotes counters which drift against a trusted one.
 *
 * Lock order: clocksource_mutex, then watchdog_lock. The mutex serialises
 * every registry change and selection (a selection may stop all CPUs inside
 * timekeeping_notify, so it must be free to sleep); watchdog_lock guards the
 * watch list, the watchdog pointer and the flag bits the watchdog changes.
 */
#include <varno/clocksource.h>
#include <varno/lockdep.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/tick.h>
#include <varno/timer.h>
#include <varno/workqueue.h>

#include "clocksource_internal.h"
#include "tick-internal.h"

namespace {

constexpr u64 NSEC_PER_SEC_U64 = 1000000000ULL;
/* Margin the time-keeper may steer mult by: 11 %. */
constexpr u32 MAX_ADJ_PERCENT = 11;

} // namespace

/*
 * The pair (mult, shift) converting a frequency "from" into "to" so that
 * (cycles * mult) >> shift does not overflow 64 bits for maxsec seconds of
 * input, with as much precision as that allows.
 */
extern "C" void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	u64 tmp;
	u32 sft, sftacc = 32;

	/* Bits maxsec seconds of input need above 32: the result may not use them. */
	tmp = ((u64)maxsec * from) >> 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}

	/* The largest shift whose multiplier still fits into sftacc bits. */
	for (sft = 32; sft > 0; sft--) {
		tmp = (u64)to << sft;
		tmp += from / 2;
		tmp /= from;
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}
EXPORT_SYMBOL_GPL(clocks_calc_mult_shift);

static u32 clocksource_max_adjustment(u32 mult)
{
	return (u32)((u64)mult * MAX_ADJ_PERCENT / 100);
}

/*
 * The most cycles that convert without overflow at the highest steered
 * multiplier, and half the nanoseconds they cover at the lowest one: how
 * long the tick may be put off without the clock wrapping under it.
 */
extern "C" u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc)
{
	u64 max_nsecs, max_cycles;
	u64 high = (u64)mult + maxadj;

	/* Summed in 64 bits: a multiplier near the top must not wrap to a tiny divisor. */
	max_cycles = high ? ~0ULL / high : mask;
	if (max_cycles > mask)
		max_cycles = mask;

	max_nsecs = (max_cycles * (u64)(mult - maxadj)) >> shift;
	if (max_cyc)
		*max_cyc = max_cycles;
	return max_nsecs / 2;
}

extern "C" void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	if (freq) {
		/* The counter's wrap time, capped for wide counters to keep precision. */
		u64 sec = cs->mask / freq / scale;
		if (!sec)
			sec = 1;
		else if (sec > CLOCKSOURCE_MAX_CONVERSION_SEC && cs->mask > 0xffffffffULL)
			sec = CLOCKSOURCE_MAX_CONVERSION_SEC;

		clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, (u32)(NSEC_PER_SEC_U64 / scale),
				       (u32)(sec * scale));

		/* Room for the 11 % steering, at the cost of precision if need be. */
		cs->maxadj = clocksource_max_adjustment(cs->mult);
		while ((u64)cs->mult + cs->maxadj > 0xffffffffULL || cs->maxadj > cs->mult) {
			cs->mult >>= 1;
			cs->shift--;
			cs->maxadj = clocksource_max_adjustment(cs->mult);
		}
	} else {
		cs->maxadj = clocksource_max_adjustment(cs->mult);
		WARN_ONCE((u64)cs->mult + cs->maxadj > 0xffffffffULL,
			  "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
	}

	cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask,
						&cs->max_cycles);

	pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n",
		cs->name, (unsigned long long)cs->mask, (unsigned long long)cs->max_cycles,
		(long long)cs->max_idle_ns);
}
EXPORT_SYMBOL_GPL(__clocksource_update_freq_scale);

/* ---- registry state ---- */

static LIST_HEAD(clocksource_list);
static DEFINE_MUTEX(clocksource_mutex);
static struct clocksource *curr_clocksource;
static int finished_booting;
static char override_name[CS_NAME_LEN];

/* ---- watchdog state (watchdog_lock) ---- */

static void clocksource_watchdog_work(struct work_struct *work);

static LIST_HEAD(watchdog_list);
static struct clocksource *watchdog;
static struct timer_list watchdog_timer;
static DECLARE_WORK(watchdog_work, clocksource_watchdog_work);
static DEFINE_SPINLOCK(watchdog_lock);
static int watchdog_running;
static atomic_t watchdog_reset_pending = ATOMIC_INIT(0);

/* The registered clock sources, best rated first, and those being watched. */
static auto registered()
{
	return ListView<struct clocksource, &clocksource::list>(clocksource_list);
}
static auto watched()
{
	return ListView<struct clocksource, &clocksource::wd_list>(watchdog_list);
}

static bool on_watchdog_list(struct clocksource *cs)
{
	for (struct clocksource &pos : watched())
		if (&pos == cs)
			return true;
	return false;
}

static bool clocksource_is_registered(const struct clocksource *cs)
{
	/* A never-registered static clocksource has a zeroed link. */
	return cs->list.next && cs->list.next != &cs->list;
}

static void queue_watchdog_work(void)
{
	queue_work(system_wq, &watchdog_work);
}

static void __clocksource_unstable(struct clocksource *cs)
{
	cs->flags &= ~(CS_FLAG_VALID_FOR_HRES | CS_FLAG_WATCHDOG);
	cs->flags |= CS_FLAG_UNSTABLE;
	/* Before the end of boot the demotion runs from clocksource_done_booting(). */
	if (finished_booting)
		queue_watchdog_work();
}

extern "C" void clocksource_mark_unstable(struct clocksource *cs)
{
	SpinLockIrqSave guard(watchdog_lock);
	if (!(cs->flags & CS_FLAG_UNSTABLE)) {
		/* The demotion step only looks at the watch list. */
		if (!on_watchdog_list(cs))
			list_add(&cs->wd_list, &watchdog_list);
		__clocksource_unstable(cs);
	}
}

/* Unsigned distance between two readings; one that went backwards counts as none. */
static cycle_t watchdog_delta(cycle_t now, cycle_t last, cycle_t mask)
{
	cycle_t d = (now - last) & mask;

	return (d & ~(mask >> 1)) ? 0 : d;
}

extern "C" void clocksource_watchdog(unsigned long data)
{
	struct clocksource *cs;
	int next_cpu, reset_pending;

	SpinLockIrqSave guard(watchdog_lock);
	if (!watchdog_running)
		return;

	reset_pending = atomic_read(&watchdog_reset_pending);

	list_for_each_entry(cs, &watchdog_list, wd_list) {
		cycle_t csnow, wdnow, cslast, wdlast;
		s64 cs_nsec, wd_nsec, skew;
		unsigned long irqs;

		if (cs->flags & CS_FLAG_UNSTABLE) {
			if (finished_booting)
				queue_watchdog_work();
			continue;
		}

		/* Back to back, so the two readings describe the same instant. */
		local_irq_save(irqs);
		csnow = cs->read(cs);
		wdnow = watchdog->read(watchdog);
		local_irq_restore(irqs);

		if (!(cs->flags & CS_FLAG_WATCHDOG) || atomic_read(&watchdog_reset_pending)) {
			cs->flags |= CS_FLAG_WATCHDOG;
			cs->wd_last = wdnow;
			cs->cs_last = csnow;
			continue;
		}

		wd_nsec = clocksource_cyc2ns(watchdog_delta(wdnow, cs->wd_last, watchdog->mask),
					     watchdog->mult, watchdog->shift);
		cs_nsec = clocksource_cyc2ns(watchdog_delta(csnow, cs->cs_last, cs->mask), cs->mult,
					     cs->shift);
		wdlast = cs->wd_last;
		cslast = cs->cs_last;
		cs->cs_last = csnow;
		cs->wd_last = wdnow;

		/* A suspend or touch overlapped this interval: nothing to judge. */
		if (atomic_read(&watchdog_reset_pending))
			continue;

		skew = cs_nsec - wd_nsec;
		if (skew < 0)
			skew = -skew;
		if (skew > WATCHDOG_THRESHOLD_NS) {
			pr_warn("clocksource: timekeeping watchdog on CPU%d: Marking clocksource '%s' as unstable because the skew is too large:\n",
				(int)raw_smp_processor_id(), cs->name);
			pr_warn("clocksource:                       '%s' wd_now: %llx wd_last: %llx mask: %llx\n",
				watchdog->name, (unsigned long long)wdnow, (unsigned long long)wdlast,
				(unsigned long long)watchdog->mask);
			pr_warn("clocksource:                       '%s' cs_now: %llx cs_last: %llx mask: %llx\n",
				cs->name, (unsigned long long)csnow, (unsigned long long)cslast,
				(unsigned long long)cs->mask);
			__clocksource_unstable(cs);
			continue;
		}

		if (!(cs->flags & CS_FLAG_VALID_FOR_HRES) && (cs->flags & CS_FLAG_CONTINUOUS) &&
		    (watchdog->flags & CS_FLAG_CONTINUOUS)) {
			cs->flags |= CS_FLAG_VALID_FOR_HRES;
			if (!finished_booting)
				continue;
			if (cs != curr_clocksource) {
				/* Selection needs the mutex: leave it to the kwatchdog thread. */
				cs->flags |= CS_FLAG_RESELECT;
				queue_watchdog_work();
			} else {
				tick_clock_notify();
			}
		}
	}

	if (reset_pending)
		atomic_dec(&watchdog_reset_pending);

	/*
	 * A stop and a start while this pass waited for the lock armed the
	 * timer afresh: arming it again would add a pending timer.
	 */
	if (timer_pending(&watchdog_timer))
		return;

	/* Rotate the check over all online CPUs. */
	next_cpu = (int)cpumask_next((int)raw_smp_processor_id(), cpu_online_mask);
	if ((unsigned int)next_cpu >= nr_cpu_ids)
		next_cpu = (int)cpumask_first(cpu_online_mask);
	watchdog_timer.expires += WATCHDOG_INTERVAL_JIFFIES;
	add_timer_on(&watchdog_timer, next_cpu);
}

/* watchdog_lock held. */
static void clocksource_start_watchdog_locked(void)
{
	lockdep_assert_held(&watchdog_lock);
	if (watchdog_running || !watchdog || list_empty(&watchdog_list))
		return;
	setup_timer(&watchdog_timer, clocksource_watchdog, 0);
	watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL_JIFFIES;
	add_timer_on(&watchdog_timer, (int)cpumask_first(cpu_online_mask));
	watchdog_running = 1;
}

/* watchdog_lock held. */
static void clocksource_stop_watchdog_locked(void)
{
	lockdep_assert_held(&watchdog_lock);
	if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
		return;
	del_timer(&watchdog_timer);
	watchdog_running = 0;
}

/* watchdog_lock held: the baselines belong to the previous reference. */
static void clocksource_reset_watchdog_locked(void)
{
	lockdep_assert_held(&watchdog_lock);
	for (struct clocksource &cs : watched())
		cs.flags &= ~CS_FLAG_WATCHDOG;
}

static void clocksource_resume_watchdog(void)
{
	atomic_inc(&watchdog_reset_pending);
}

static void clocksource_enqueue_watchdog(struct clocksource *cs)
{
	SpinLockIrqSave guard(watchdog_lock);
	if (cs->flags & CS_FLAG_MUST_VERIFY) {
		/* It may already be there if it was declared unstable before registering. */
		if (!on_watchdog_list(cs))
			list_add(&cs->wd_list, &watchdog_list);
		cs->flags &= ~CS_FLAG_WATCHDOG;
	} else {
		/*
		 * Declared unstable before registering, it waits on the watch
		 * list for the demotion: resetting the link would cut the list.
		 */
		if (!on_watchdog_list(cs))
			INIT_LIST_HEAD(&cs->wd_list);
		if ((cs->flags & CS_FLAG_CONTINUOUS) && !(cs->flags & CS_FLAG_UNSTABLE))
			cs->flags |= CS_FLAG_VALID_FOR_HRES;
	}
}

/* clocksource_mutex held. */
static void clocksource_select_watchdog_locked(bool fallback)
{
	struct clocksource *old_wd;

	lockdep_assert_held(&clocksource_mutex);
	SpinLockIrqSave guard(watchdog_lock);
	old_wd = watchdog;
	if (fallback)
		watchdog = nullptr;

	for (struct clocksource &cs : registered()) {
		if (cs.flags & CS_FLAG_MUST_VERIFY)
			continue;
		if (fallback && &cs == old_wd)
			continue;
		if (!watchdog || cs.rating > watchdog->rating)
			watchdog = &cs;
	}
	if (!watchdog)
		watchdog = old_wd;
	if (watchdog != old_wd)
		clocksource_reset_watchdog_locked();

	clocksource_start_watchdog_locked();
}

/* clocksource_mutex held, cs not watched any more or never. */
static void clocksource_dequeue_watchdog_locked(struct clocksource *cs)
{
	lockdep_assert_held(&clocksource_mutex);
	lockdep_assert_held(&watchdog_lock);
	if (cs == watchdog)
		return;
	/*
	 * Must-verify clocksources are always on the list; another one gets
	 * there when declared unstable. Either way it must not stay linked.
	 */
	if (on_watchdog_list(cs)) {
		list_del_init(&cs->wd_list);
		clocksource_stop_watchdog_locked();
	}
}

/* ---- registry ---- */

/* After every entry of a rating at least as high: equal ratings keep registration order. */
static void clocksource_enqueue_locked(struct clocksource *cs)
{
	struct list_head *entry = &clocksource_list;

	lockdep_assert_held(&clocksource_mutex);
	for (struct clocksource &tmp : registered()) {
		if (tmp.rating < cs->rating)
			break;
		entry = &tmp.list;
	}
	list_add(&cs->list, entry);
}

static void __clocksource_change_rating_locked(struct clocksource *cs, int rating)
{
	lockdep_assert_held(&clocksource_mutex);
	list_del(&cs->list);
	cs->rating = rating;
	clocksource_enqueue_locked(cs);
}

/*
 * The demotion step: unstable clocksources leave the watch list and drop
 * to rating 0. True when a selection should follow. clocksource_mutex held.
 */
static int clocksource_demote_unstable_locked(void)
{
	struct clocksource *cs, *tmp;
	LIST_HEAD(unstable);
	int select = 0;

	lockdep_assert_held(&clocksource_mutex);
	{
		SpinLockIrqSave guard(watchdog_lock);
		list_for_each_entry_safe(cs, tmp, &watchdog_list, wd_list) {
			if (cs->flags & CS_FLAG_UNSTABLE) {
				list_del_init(&cs->wd_list);
				list_add(&cs->wd_list, &unstable);
				select = 1;
			}
			if (cs->flags & CS_FLAG_RESELECT) {
				cs->flags &= ~CS_FLAG_RESELECT;
				select = 1;
			}
		}
		clocksource_stop_watchdog_locked();
	}

	list_for_each_entry_safe(cs, tmp, &unstable, wd_list) {
		list_del_init(&cs->wd_list);
		/*
		 * Declared unstable before registering: not in the registry to
		 * move, but its rating drops all the same, so that it registers
		 * behind every other clock instead of being chosen.
		 */
		if (clocksource_is_registered(cs))
			__clocksource_change_rating_locked(cs, 0);
		else
			cs->rating = 0;
	}
	return select;
}

/* clocksource_mutex held. */
static struct clocksource *clocksource_find_best_locked(bool oneshot, bool skipcur)
{
	lockdep_assert_held(&clocksource_mutex);
	if (!finished_booting)
		return nullptr;

	for (struct clocksource &cs : registered()) {
		if (skipcur && &cs == curr_clocksource)
			continue;
		if (oneshot && !(cs.flags & CS_FLAG_VALID_FOR_HRES))
			continue;
		return &cs;
	}
	return nullptr;
}

/* clocksource_mutex held. */
static void __clocksource_select_locked(bool skipcur)
{
	bool oneshot = tick_oneshot_mode_active();
	struct clocksource *best, *cs;

	lockdep_assert_held(&clocksource_mutex);
	best = clocksource_find_best_locked(oneshot, skipcur);
	if (!best)
		return;

	if (override_name[0]) {
		list_for_each_entry(cs, &clocksource_list, list) {
			if (skipcur && cs == curr_clocksource)
				continue;
			if (strcmp(cs->name, override_name) != 0)
				continue;
			if ((cs->flags & CS_FLAG_VALID_FOR_HRES) || !oneshot) {
				best = cs;
			} else if (cs->flags & CS_FLAG_UNSTABLE) {
				pr_warn("clocksource: Override clocksource %s is unstable and not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
					cs->name);
				override_name[0] = 0;
			} else {
				pr_info("clocksource: Override clocksource %s is not currently HRT compatible - deferring\n",
					cs->name);
			}
			break;
		}
	}

	if (curr_clocksource != best && !timekeeping_notify(best)) {
		pr_info("clocksource: Switched to clocksource %s\n", best->name);
		curr_clocksource = best;
	}
}

static void clocksource_select_locked(void)
{
	lockdep_assert_held(&clocksource_mutex);
	__clocksource_select_locked(false);
}

static void clocksource_select_fallback_locked(void)
{
	lockdep_assert_held(&clocksource_mutex);
	__clocksource_select_locked(true);
}

extern "C" int __init clocksource_done_booting(void)
{
	MutexGuard guard(clocksource_mutex);
	curr_clocksource = clocksource_default_clock();
	finished_booting = 1;
	/* Clocksources found unstable before now are demoted before the first choice. */
	clocksource_demote_unstable_locked();
	clocksource_select_locked();
	return 0;
}
fs_initcall(clocksource_done_booting);

extern "C" int clocksource_watchdog_kthread(void *data)
{
	MutexGuard guard(clocksource_mutex);
	if (clocksource_demote_unstable_locked())
		clocksource_select_locked();
	return 0;
}

static void clocksource_watchdog_work(struct work_struct *work)
{
	struct task_struct *t;

	/*
	 * The demotion takes the mutex and may stop all CPUs: a thread of its
	 * own, never the timer callback. If it cannot be created, the next
	 * unstable or reselect event queues this work again.
	 */
	t = kthread_create_on_node(clocksource_watchdog_kthread, nullptr, NUMA_NO_NODE, "kwatchdog");
	if (!IS_ERR(t))
		wake_up_process(t);
}

extern "C" int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
	__clocksource_update_freq_scale(cs, scale, freq);

	MutexGuard guard(clocksource_mutex);
	clocksource_enqueue_locked(cs);
	clocksource_enqueue_watchdog(cs);
	clocksource_select_locked();
	clocksource_select_watchdog_locked(false);
	return 0;
}
EXPORT_SYMBOL_GPL(__clocksource_register_scale);

extern "C" void clocksource_change_rating(struct clocksource *cs, int rating)
{
	MutexGuard guard(clocksource_mutex);
	__clocksource_change_rating_locked(cs, rating);
	clocksource_select_locked();
	clocksource_select_watchdog_locked(false);
}
EXPORT_SYMBOL(clocksource_change_rating);

/* clocksource_mutex held. */
static int clocksource_unbind_locked(struct clocksource *cs)
{
	lockdep_assert_held(&clocksource_mutex);
	if (cs == watchdog) {
		clocksource_select_watchdog_locked(true);
		if (cs == watchdog)
			return -EBUSY;
	}
	if (cs == curr_clocksource) {
		clocksource_select_fallback_locked();
		if (curr_clocksource == cs)
			return -EBUSY;
	}

	{
		SpinLockIrqSave guard(watchdog_lock);
		clocksource_dequeue_watchdog_locked(cs);
	}

	list_del_init(&cs->list);
	return 0;
}

extern "C" int clocksource_unregister(struct clocksource *cs)
{
	MutexGuard guard(clocksource_mutex);
	if (!clocksource_is_registered(cs))
		return 0;
	return clocksource_unbind_locked(cs);
}
EXPORT_SYMBOL(clocksource_unregister);

/* Interrupts off, at system suspend: the least trusted first. */
extern "C" void clocksource_suspend(void)
{
	struct clocksource *cs;

	list_for_each_entry_reverse(cs, &clocksource_list, list)
		if (cs->suspend)
			cs->suspend(cs);
}

extern "C" void clocksource_resume(void)
{
	for (struct clocksource &cs : registered())
		if (cs.resume)
			cs.resume(&cs);
	clocksource_resume_watchdog();
}

extern "C" void clocksource_touch_watchdog(void)
{
	clocksource_resume_watchdog();
}

/* ---- views and the sysfs handlers ---- */

extern "C" struct clocksource *clocksource_current(void)
{
	MutexGuard guard(clocksource_mutex);
	return curr_clocksource;
}

extern "C" struct clocksource *clocksource_current_watchdog(void)
{
	SpinLockIrqSave guard(watchdog_lock);
	return watchdog;
}

extern "C" void clocksource_reselect(void)
{
	MutexGuard guard(clocksource_mutex);
	clocksource_select_locked();
}

extern "C" const char *clocksource_override_name(void)
{
	return override_name;
}

/* A clocksource name from written text: at most 31 characters, one trailing newline dropped. */
extern "C" ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt)
{
	size_t ret = cnt;

	if (!cnt || cnt >= CS_NAME_LEN)
		return -EINVAL;
	if (buf[cnt - 1] == '\n')
		cnt--;
	if (cnt > 0)
		memcpy(dst, buf, cnt);
	dst[cnt] = 0;
	return (ssize_t)ret;
}

extern "C" ssize_t current_clocksource_show(char *buf)
{
	MutexGuard guard(clocksource_mutex);
	return scnprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

extern "C" ssize_t current_clocksource_store(const char *buf, size_t count)
{
	MutexGuard guard(clocksource_mutex);
	ssize_t ret = sysfs_get_uname(buf, override_name, count);
	if (ret >= 0)
		clocksource_select_locked();
	return ret;
}

extern "C" ssize_t available_clocksource_show(char *buf)
{
	ssize_t count = 0;
	bool oneshot = tick_oneshot_mode_active();

	{
		MutexGuard guard(clocksource_mutex);
		for (struct clocksource &src : registered()) {
			/* In oneshot mode only what could run it may be offered. */
			if (oneshot && !(src.flags & CS_FLAG_VALID_FOR_HRES))
				continue;
			/* Keep room for the newline and the terminating zero. */
			ssize_t room = (ssize_t)PAGE_SIZE - count - 2;
			count += scnprintf(buf + count, room > 0 ? (size_t)room : 0, "%s ", src.name);
		}
	}
	count += scnprintf(buf + count, PAGE_SIZE - (size_t)count, "\n");
	return count;
}

extern "C" ssize_t unbind_clocksource_store(const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	ssize_t ret;

	ret = sysfs_get_uname(buf, name, count);
	if (ret < 0)
		return ret;

	ret = -ENODEV;
	{
		MutexGuard guard(clocksource_mutex);
		for (struct clocksource &cs : registered()) {
			if (strcmp(cs.name, name))
				continue;
			ret = clocksource_unbind_locked(&cs);
			break;
		}
	}
	return ret ? ret : (ssize_t)count;
}

/* ---- boot options ---- */

static int __init boot_override_clocksource(char *str)
{
	MutexGuard guard(clocksource_mutex);
	if (str)
		strlcpy(override_name, str, sizeof(override_name));
	return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int __init boot_override_clock(char *str)
{
	static char acpi_pm_name[] = "acpi_pm";

	if (!strcmp(str, "pmtmr")) {
		pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
		return boot_override_clocksource(acpi_pm_name);
	}
	pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
	return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);
