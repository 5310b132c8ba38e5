/*
 * The time-keeper: turns readings of the current clocksource into the
 * system's clocks (realtime, monotonic, raw monotonic, boot time and TAI),
 * is advanced from the tick, and steers its conversion multiplier so that
 * the clock follows NTP's idea of the tick length.
 *
 * Writers take timekeeper_lock (raw, interrupts off) and change the live
 * record only inside a write section of tk_core.seq. The tick update works
 * on shadow_timekeeper and copies it over the live one in one short section.
 * Readers retry on the sequence count and never lock; NMI-safe readers use
 * the latched copies tk_fast_mono and tk_fast_raw, which a system suspend
 * freezes at the suspend instant.
 */
#include <varno/types.h>
#include <varno/lockdep.h>
#include <varno/compiler.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/clockchips.h>
#include <varno/clocksource.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/ktime.h>
#include <varno/module.h>
#include <varno/nmi.h>
#include <varno/notifier.h>
#include <varno/pm.h>
#include <varno/printk.h>
#include <varno/sched/loadavg.h>
#include <varno/seqlock.h>
#include <varno/spinlock.h>
#include <varno/stop_machine.h>
#include <varno/string.h>
#include <varno/tick.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/timex.h>
#include "timekeeping_read.h"
#include <varno/atomic.h>

namespace {

constexpr unsigned int TK_UPD_ALL = TK_UPD_CLEAR_NTP | TK_UPD_MIRROR | TK_UPD_CLOCK_WAS_SET;

/* Counter value the frozen readers see while timekeeping is suspended. */
constinit cycle_t cycles_at_suspend;

cycle_t dummy_clock_read(struct clocksource *)
{
	return cycles_at_suspend;
}

} // namespace

/*
 * Reads a frozen counter: what the readers see before timekeeping_init and
 * what the fast readers see while suspended.
 */
static constinit struct clocksource dummy_clock = {
	.read = dummy_clock_read,
	.mask = ~0ULL,
	.mult = 1,
	.shift = 0,
	.name = "dummy",
};

#define TK_DUMMY_READ_BASE { .clock = &dummy_clock, .mask = ~0ULL, .mult = 1 }

extern "C" {

[[gnu::aligned(64)]] constinit struct tk_core_t tk_core = {
	.seq = SEQCNT_ZERO(tk_core.seq),
	.timekeeper = {
		.tkr_mono = TK_DUMMY_READ_BASE,
		.tkr_raw = TK_DUMMY_READ_BASE,
		.next_leap_ktime = KTIME_MAX,
	},
};
constinit struct timekeeper shadow_timekeeper = {
	.tkr_mono = TK_DUMMY_READ_BASE,
	.tkr_raw = TK_DUMMY_READ_BASE,
	.next_leap_ktime = KTIME_MAX,
};
DEFINE_RAW_SPINLOCK(timekeeper_lock);

constinit struct tk_fast tk_fast_mono = {
	.seq = SEQCNT_ZERO(tk_fast_mono.seq),
	.base = { TK_DUMMY_READ_BASE, TK_DUMMY_READ_BASE },
};
constinit struct tk_fast tk_fast_raw = {
	.seq = SEQCNT_ZERO(tk_fast_raw.seq),
	.base = { TK_DUMMY_READ_BASE, TK_DUMMY_READ_BASE },
};

int timekeeping_suspended;
bool persistent_clock_exists;

} // extern "C"

/* Told of every update; registration and calls happen under timekeeper_lock. */
static struct notifier_block *pvclock_gtod_chain;

/* ---- helpers on the time-keeper record ---- */

static inline struct timespec64 ts_to_ts64(const struct timespec &ts)
{
	return { ts.tv_sec, ts.tv_nsec };
}

static inline struct timespec ts64_to_ts(const struct timespec64 &ts)
{
	return { (long)ts.tv_sec, ts.tv_nsec };
}

static inline struct timespec64 tk_xtime(const struct timekeeper *tk)
{
	return { (time64_t)tk->xtime_sec, (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift) };
}

static void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec = (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

static inline void tk_normalize_xtime(struct timekeeper *tk)
{
	while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec++;
	}
}

static void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec += (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
	tk_normalize_xtime(tk);
}

static void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
	struct timespec64 tmp;

	/* offs_real must always be the negation of wall_to_monotonic. */
	set_normalized_timespec64(&tmp, -tk->wall_to_monotonic.tv_sec, -(s64)tk->wall_to_monotonic.tv_nsec);
	WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(tmp));
	tk->wall_to_monotonic = ts64_to_ts(wtm);
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -(s64)wtm.tv_nsec);
	tk->offs_real = timespec64_to_ktime(tmp);
	tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

static void __timekeeping_set_tai_offset(struct timekeeper *tk, s32 tai_offset)
{
	tk->tai_offset = tai_offset;
	tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tai_offset, 0));
}

/* Switches tk to clock; the caller holds the writer lock. */
static void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
	struct clocksource *old_clock = tk->tkr_mono.clock;

	lockdep_assert_held(&timekeeper_lock);

	++tk->cs_was_changed_seq;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);
	tk->tkr_raw.clock = clock;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	/* Cycles per NTP interval, rounded to the nearest whole cycle. */
	u64 ntpinterval = (u64)NTP_INTERVAL_LENGTH << clock->shift;
	u64 interval = (ntpinterval + clock->mult / 2) / clock->mult;
	if (interval == 0)
		interval = 1;

	tk->cycle_interval = interval;
	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = (s64)(ntpinterval - tk->xtime_interval);
	tk->raw_interval = interval * clock->mult;

	/* Keep the time across the switch: rescale the shifted nanoseconds. */
	if (old_clock && old_clock != &dummy_clock) {
		int shift_change = (int)clock->shift - (int)old_clock->shift;
		if (shift_change < 0)
			tk->tkr_mono.xtime_nsec >>= -shift_change;
		else
			tk->tkr_mono.xtime_nsec <<= shift_change;
	}
	tk->tkr_raw.xtime_nsec = 0;

	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;
	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;

	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
	tk->ntp_err_mult = 0;
}

/* Accounts the time since the last update, so that a change loses none of it. */
static void timekeeping_forward_now(struct timekeeper *tk)
{
	cycle_t cycle_now = tk_clock_read(&tk->tkr_mono);
	cycle_t delta = clocksource_delta(cycle_now, tk->tkr_mono.cycle_last, tk->tkr_mono.mask);

	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;

	tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
	tk_normalize_xtime(tk);

	struct timespec64 raw = ts_to_ts64(tk->raw_time);
	timespec64_add_ns(&raw, (u64)clocksource_cyc2ns(delta, tk->tkr_raw.mult, tk->tkr_raw.shift));
	tk->raw_time = ts64_to_ts(raw);
}

/*
 * Writer side of a latch: readers use base[seq & 1], so each copy is
 * written only while readers are steered to the other one.
 */
static void update_fast_timekeeper(const struct tk_read_base *tkr, struct tk_fast *tkf)
{
	struct tk_read_base *base = tkf->base;

	smp_wmb();
	AtomicRef(tkf->seq.sequence).store(tkf->seq.sequence + 1, MemoryOrder::Relaxed);
	smp_wmb();
	memcpy(base, tkr, sizeof(*base));
	smp_wmb();
	AtomicRef(tkf->seq.sequence).store(tkf->seq.sequence + 1, MemoryOrder::Relaxed);
	smp_wmb();
	memcpy(base + 1, base, sizeof(*base));
}

static u64 __ktime_get_fast_ns(struct tk_fast *tkf)
{
	unsigned int seq;
	u64 now;

	do {
		seq = AtomicRef(tkf->seq.sequence).load(MemoryOrder::Relaxed);
		smp_rmb();
		const struct tk_read_base *tkr = tkf->base + (seq & 0x01);
		now = (u64)ktime_to_ns(tkr->base) + timekeeping_get_ns(tkr);
	} while (read_seqcount_retry(&tkf->seq, seq));
	return now;
}

static void update_pvclock_gtod(struct timekeeper *tk, bool was_set)
{
	for (struct notifier_block *nb = pvclock_gtod_chain; nb; nb = nb->next) {
		int ret = nb->notifier_call(nb, was_set, tk);
		if (ret & NOTIFIER_STOP_BIT)
			break;
	}
}

static inline void tk_update_leap_state(struct timekeeper *tk)
{
	tk->next_leap_ktime = ntp_get_next_leap();
	if (tk->next_leap_ktime != KTIME_MAX)
		/* Convert to monotonic time. */
		tk->next_leap_ktime = ktime_sub(tk->next_leap_ktime, tk->offs_real);
}

/* The readers' bases, derived from the wall-clock and raw state. */
static inline void tk_update_ktime_data(struct timekeeper *tk)
{
	u64 seconds = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	u32 nsec = (u32)tk->wall_to_monotonic.tv_nsec;

	tk->tkr_mono.base = (ktime_t)(seconds * NSEC_PER_SEC + nsec);

	/* Rounded down to the second, for cheap second-resolution reads. */
	nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	if (nsec >= NSEC_PER_SEC)
		seconds++;
	tk->ktime_sec = (unsigned long)seconds;

	tk->tkr_raw.base = timespec64_to_ktime(ts_to_ts64(tk->raw_time));
}

static void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
	if (action & TK_UPD_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_clear();
	}

	tk_update_leap_state(tk);
	tk_update_ktime_data(tk);

	update_vsyscall(tk);
	update_pvclock_gtod(tk, action & TK_UPD_CLOCK_WAS_SET);

	update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
	update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);

	if (action & TK_UPD_CLOCK_WAS_SET)
		tk->clock_was_set_seq++;
	if (action & TK_UPD_MIRROR)
		memcpy(&shadow_timekeeper, &tk_core.timekeeper, sizeof(tk_core.timekeeper));
}

/* RAII writer section: the lock, then the sequence count. */
class [[nodiscard]] TkWriteSection {
public:
	TkWriteSection()
	{
		raw_spin_lock_irqsave(&timekeeper_lock, flags_);
		write_seqcount_begin(&tk_core.seq);
	}
	~TkWriteSection()
	{
		write_seqcount_end(&tk_core.seq);
		raw_spin_unlock_irqrestore(&timekeeper_lock, flags_);
	}
	TkWriteSection(const TkWriteSection &) = delete;
	TkWriteSection &operator=(const TkWriteSection &) = delete;

private:
	unsigned long flags_ = 0;
};

/* Runs fn on a consistent snapshot of the live time-keeper. */
template <typename Fn>
static inline void tk_read(Fn fn)
{
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		fn(&tk_core.timekeeper);
	} while (read_seqcount_retry(&tk_core.seq, seq));
}

/* ---- the tick update ---- */

/*
 * Carries whole seconds out of xtime_nsec, feeding each to NTP, which may
 * answer with a leap second to apply at once.
 */
static unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
	u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
	unsigned int clock_set = 0;

	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;

		int leap = second_overflow((time64_t)tk->xtime_sec);
		if (unlikely(leap)) {
			struct timespec64 ts = { leap, 0 };

			tk->xtime_sec += (u64)(s64)leap;
			tk_set_wall_to_mono(tk, timespec64_sub(ts_to_ts64(tk->wall_to_monotonic), ts));
			__timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
			clock_set = TK_UPD_CLOCK_WAS_SET;
		}
	}
	return clock_set;
}

/* Accumulates 2^shift intervals if offset holds that many; returns what is left. */
static cycle_t logarithmic_accumulation(struct timekeeper *tk, cycle_t offset, unsigned int shift,
					unsigned int *clock_set)
{
	cycle_t interval = tk->cycle_interval << shift;

	if (offset < interval)
		return offset;

	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;

	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk);

	/* Raw time keeps its sub-nanosecond remainder, so it never drifts from the counter. */
	u64 raw_nsecs = ((u64)tk->raw_time.tv_nsec << tk->tkr_raw.shift) + tk->tkr_raw.xtime_nsec +
			(tk->raw_interval << shift);
	u64 snsec_per_sec = (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
	while (raw_nsecs >= snsec_per_sec) {
		raw_nsecs -= snsec_per_sec;
		tk->raw_time.tv_sec++;
	}
	tk->raw_time.tv_nsec = (long)(raw_nsecs >> tk->tkr_raw.shift);
	tk->tkr_raw.xtime_nsec = raw_nsecs - ((u64)tk->raw_time.tv_nsec << tk->tkr_raw.shift);

	tk->ntp_error += (s64)(tk->ntp_tick << shift);
	tk->ntp_error -= (s64)((tk->xtime_interval + (u64)tk->xtime_remainder)
			       << (tk->ntp_error_shift + shift));
	return offset;
}

/*
 * Changes the multiplier by +-2^adj_scale. The cycles since cycle_last now
 * convert with the new multiplier, so xtime_nsec is corrected by the same
 * amount to keep the current instant where it was.
 */
static void timekeeping_apply_adjustment(struct timekeeper *tk, cycle_t offset, bool negative,
					 unsigned int adj_scale)
{
	s64 scale = (s64)1 << adj_scale;
	s64 mult_adj = negative ? -scale : scale;
	s64 interval = (negative ? -(s64)tk->cycle_interval : (s64)tk->cycle_interval) * scale;
	s64 off = (negative ? -(s64)offset : (s64)offset) * scale;

	if (mult_adj > 0 && (u64)tk->tkr_mono.mult + (u64)mult_adj > 0xffffffffULL) {
		/* NTP asked for more than the multiplier can hold. */
		WARN_ON_ONCE(1);
		return;
	}

	tk->tkr_mono.mult = (u32)((s64)tk->tkr_mono.mult + mult_adj);
	tk->xtime_interval = (u64)((s64)tk->xtime_interval + interval);
	tk->tkr_mono.xtime_nsec = (u64)((s64)tk->tkr_mono.xtime_nsec - off);
	tk->ntp_error -= (s64)((u64)(interval - off) << tk->ntp_error_shift);
}

/* Steers the multiplier towards NTP's tick length (a power-of-two step). */
static void timekeeping_freqadjust(struct timekeeper *tk, cycle_t offset)
{
	s64 interval = (s64)tk->cycle_interval;
	s64 xinterval = (s64)tk->xtime_interval;
	u32 base = tk->tkr_mono.clock->mult;
	u32 max = tk->tkr_mono.clock->maxadj;
	u32 cur_adj = tk->tkr_mono.mult;

	/* The error step's +1 is not part of the frequency. */
	if (tk->ntp_err_mult)
		xinterval -= (s64)tk->cycle_interval;

	tk->ntp_tick = ntp_tick_length();

	s64 tick_error = (s64)(tk->ntp_tick >> tk->ntp_error_shift);
	tick_error -= xinterval + tk->xtime_remainder;

	if (likely(tick_error >= 0 && tick_error <= interval))
		return;

	bool negative = tick_error < 0;

	/* Stay inside clock mult +- maxadj. */
	if (negative && (u32)(cur_adj - 1) <= (u32)(base - max))
		return;
	if (!negative && (u32)(cur_adj + 1) >= (u32)(base + max))
		return;

	unsigned int adj_scale = 0;
	if (tick_error < 0)
		tick_error = -tick_error;
	while (tick_error > interval) {
		u32 adj = 1U << (adj_scale + 1);

		if (negative && (u32)(cur_adj - adj) <= (u32)(base - max))
			break;
		if (!negative && (u32)(cur_adj + adj) >= (u32)(base + max))
			break;
		adj_scale++;
		tick_error >>= 1;
	}
	timekeeping_apply_adjustment(tk, offset, negative, adj_scale);
}

static void timekeeping_adjust(struct timekeeper *tk, cycle_t offset)
{
	static bool warned_maxadj;

	timekeeping_freqadjust(tk, offset);

	/* Work off accumulated error with a one-unit step while it lasts. */
	if (!tk->ntp_err_mult && tk->ntp_error > 0) {
		tk->ntp_err_mult = 1;
		timekeeping_apply_adjustment(tk, offset, false, 0);
	} else if (tk->ntp_err_mult && tk->ntp_error <= 0) {
		timekeeping_apply_adjustment(tk, offset, true, 0);
		tk->ntp_err_mult = 0;
	}

	struct clocksource *clock = tk->tkr_mono.clock;
	s64 diff = (s64)tk->tkr_mono.mult - (s64)clock->mult;
	if (unlikely(clock->maxadj && (diff < 0 ? -diff : diff) > (s64)clock->maxadj) && !warned_maxadj) {
		warned_maxadj = true;
		printk_deferred(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
				(long)tk->tkr_mono.mult, (long)clock->mult + (long)clock->maxadj);
	}

	/* A step down can push xtime_nsec below zero: move that into the error instead. */
	if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
		s64 neg = -(s64)tk->tkr_mono.xtime_nsec;
		tk->tkr_mono.xtime_nsec = 0;
		tk->ntp_error += (s64)((u64)neg << tk->ntp_error_shift);
	}
}

extern "C" {

void update_wall_time(void)
{
	struct timekeeper *real_tk = &tk_core.timekeeper;
	struct timekeeper *tk = &shadow_timekeeper;
	unsigned int clock_set = 0;

	RawSpinLockIrqSave guard(timekeeper_lock);

	if (unlikely(timekeeping_suspended))
		return;

	{
		cycle_t offset = clocksource_delta(tk_clock_read(&tk->tkr_mono), tk->tkr_mono.cycle_last,
						   tk->tkr_mono.mask);
		if (offset < real_tk->cycle_interval)
			return;

		/*
		 * Consume a long gap (tickless idle) in chunks of 2^shift
		 * intervals, halving the chunk as the gap shrinks; shift is
		 * capped so that ntp_tick << shift cannot overflow.
		 */
		int shift = (fls64(offset) - 1) - (fls64(tk->cycle_interval) - 1);
		if (shift < 0)
			shift = 0;
		int maxshift = 62 - (fls64(ntp_tick_length()) - 1);
		if (shift > maxshift)
			shift = maxshift;
		while (offset >= tk->cycle_interval) {
			offset = logarithmic_accumulation(tk, offset, (unsigned int)shift, &clock_set);
			if (shift > 0 && offset < tk->cycle_interval << shift)
				shift--;
		}

		timekeeping_adjust(tk, offset);
		clock_set |= accumulate_nsecs_to_secs(tk);
	}

	write_seqcount_begin(&tk_core.seq);
	/* Computed on the shadow; readers only wait for this copy. */
	timekeeping_update(tk, clock_set);
	memcpy(real_tk, tk, sizeof(*tk));
	write_seqcount_end(&tk_core.seq);
	guard.unlock();
	if (clock_set)
		clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
	jiffies_64 += ticks;
	calc_global_load(ticks);
}

void xtime_update(unsigned long ticks)
{
	{
		RawSpinLock guard(jiffies_lock);
		write_seqcount_begin(&jiffies_seq);
		do_timer(ticks);
		write_seqcount_end(&jiffies_seq);
	}
	update_wall_time();
}

/* ---- clocksource changes ---- */

static int change_clocksource(void *data)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *new_clock = static_cast<struct clocksource *>(data);
	TkWriteSection ws;

	timekeeping_forward_now(tk);
	/* A module on its way out is not switched to. */
	if (try_module_get(new_clock->owner)) {
		if (!new_clock->enable || new_clock->enable(new_clock) == 0) {
			struct clocksource *old = tk->tkr_mono.clock;
			tk_setup_internals(tk, new_clock);
			if (old->disable)
				old->disable(old);
			module_put(old->owner);
		} else {
			module_put(new_clock->owner);
		}
	}
	timekeeping_update(tk, TK_UPD_ALL);
	return 0;
}

int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	if (tk->tkr_mono.clock == clock)
		return 0;
	stop_machine(change_clocksource, clock, nullptr);
	tick_clock_notify();
	return tk->tkr_mono.clock == clock ? 0 : -1;
}

bool timekeeping_valid_for_hres(void)
{
	bool ret = false;
	tk_read([&](const struct timekeeper *tk) {
		ret = tk->tkr_mono.clock->flags & CS_FLAG_VALID_FOR_HRES;
	});
	return ret;
}

u64 timekeeping_max_deferment(void)
{
	u64 ret = 0;
	tk_read([&](const struct timekeeper *tk) { ret = tk->tkr_mono.clock->max_idle_ns; });
	return ret;
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	RawSpinLockIrqSave guard(timekeeper_lock);
	struct notifier_block **nl = &pvclock_gtod_chain;
	while (*nl && (*nl)->priority >= nb->priority)
		nl = &(*nl)->next;
	nb->next = *nl;
	*nl = nb;
	update_pvclock_gtod(tk, true);
	return 0;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
	RawSpinLockIrqSave guard(timekeeper_lock);
	for (struct notifier_block **nl = &pvclock_gtod_chain; *nl; nl = &(*nl)->next) {
		if (*nl == nb) {
			*nl = nb->next;
			return 0;
		}
	}
	return -ENOENT;
}

/* ---- start-up ---- */

/* The firmware's boot time is not known here. */
void read_boot_clock64(struct timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
}

void __init timekeeping_init(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 now, boot, tmp;

	read_persistent_clock64(&now);
	if (!timespec64_valid_strict(&now)) {
		pr_warn("WARNING: Persistent clock returned invalid value!\n"
			"         Check your CMOS/BIOS settings.\n");
		now.tv_sec = 0;
		now.tv_nsec = 0;
	} else if (now.tv_sec || now.tv_nsec) {
		persistent_clock_exists = true;
	}

	read_boot_clock64(&boot);
	if (!timespec64_valid_strict(&boot)) {
		pr_warn("WARNING: Boot clock returned invalid value!\n"
			"         Check your CMOS/BIOS settings.\n");
		boot.tv_sec = 0;
		boot.tv_nsec = 0;
	}

	TkWriteSection ws;
	ntp_init();

	struct clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);
	tk_setup_internals(tk, clock);

	tk_set_xtime(tk, &now);
	tk->raw_time.tv_sec = 0;
	tk->raw_time.tv_nsec = 0;
	if (boot.tv_sec == 0 && boot.tv_nsec == 0)
		boot = tk_xtime(tk);

	/* Monotonic time starts at 0 at the boot instant. */
	set_normalized_timespec64(&tmp, -boot.tv_sec, -(s64)boot.tv_nsec);
	tk_set_wall_to_mono(tk, tmp);

	timekeeping_update(tk, TK_UPD_MIRROR | TK_UPD_CLOCK_WAS_SET);
}

/* ---- readers ---- */

static ktime_t *const offsets[TK_OFFS_MAX] = {
	[TK_OFFS_REAL] = &tk_core.timekeeper.offs_real,
	[TK_OFFS_BOOT] = &tk_core.timekeeper.offs_boot,
	[TK_OFFS_TAI] = &tk_core.timekeeper.offs_tai,
};

ktime_t ktime_get(void)
{
	return __ktime_get();
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base, *offset = offsets[offs];
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = ktime_add(tk->tkr_mono.base, *offset);
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ktime_add_ns(base, nsecs);
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	ktime_t *offset = offsets[offs];
	unsigned int seq;
	ktime_t tconv;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		tconv = ktime_add(tmono, *offset);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return tconv;
}

ktime_t ktime_get_raw(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_raw.base;
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ktime_add_ns(base, nsecs);
}

u32 ktime_get_resolution_ns(void)
{
	u32 nsecs = 0;

	WARN_ON(timekeeping_suspended);
	tk_read([&](const struct timekeeper *tk) { nsecs = tk->tkr_mono.mult >> tk->tkr_mono.shift; });
	return nsecs;
}

void ktime_get_ts64(struct timespec64 *ts)
{
	struct timespec64 tomono = { 0, 0 };
	u64 nsec = 0;

	WARN_ON(timekeeping_suspended);
	tk_read([&](const struct timekeeper *tk) {
		ts->tv_sec = (time64_t)tk->xtime_sec;
		nsec = timekeeping_get_ns(&tk->tkr_mono);
		tomono = ts_to_ts64(tk->wall_to_monotonic);
	});
	ts->tv_sec += tomono.tv_sec;
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsec + (u64)tomono.tv_nsec);
}

time64_t ktime_get_seconds(void)
{
	WARN_ON(timekeeping_suspended);
	return (time64_t)READ_ONCE(tk_core.timekeeper.ktime_sec);
}

time64_t __ktime_get_real_seconds(void)
{
	return (time64_t)READ_ONCE(tk_core.timekeeper.xtime_sec);
}

time64_t ktime_get_real_seconds(void)
{
	return __ktime_get_real_seconds();
}

unsigned long get_seconds(void)
{
	return get_seconds_inline();
}

void getrawmonotonic64(struct timespec64 *ts)
{
	struct timespec64 ts64 = { 0, 0 };
	u64 nsecs = 0;

	tk_read([&](const struct timekeeper *tk) {
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
		ts64 = ts_to_ts64(tk->raw_time);
	});
	timespec64_add_ns(&ts64, nsecs);
	*ts = ts64;
}

int __getnstimeofday64(struct timespec64 *ts)
{
	u64 nsecs = 0;

	tk_read([&](const struct timekeeper *tk) {
		ts->tv_sec = (time64_t)tk->xtime_sec;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	});
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsecs);

	/* The value is filled anyway, for callers that can live with a frozen clock. */
	if (unlikely(timekeeping_suspended))
		return -EAGAIN;
	return 0;
}

void getnstimeofday64(struct timespec64 *ts)
{
	WARN_ON(__getnstimeofday64(ts));
}

void do_gettimeofday(struct timeval *tv)
{
	struct timespec64 now;

	getnstimeofday64(&now);
	tv->tv_sec = (long)now.tv_sec;
	tv->tv_usec = now.tv_nsec / 1000;
}

struct timespec64 current_kernel_time64(void)
{
	return current_kernel_time64_inline();
}

struct timespec64 __current_kernel_time(void)
{
	return tk_xtime(&tk_core.timekeeper);
}

struct timespec64 get_monotonic_coarse64(void)
{
	struct timespec64 now = { 0, 0 }, mono = { 0, 0 };

	tk_read([&](const struct timekeeper *tk) {
		now = tk_xtime(tk);
		mono = ts_to_ts64(tk->wall_to_monotonic);
	});
	set_normalized_timespec64(&now, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
	return now;
}

void getboottime64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t t = ktime_sub(tk->offs_real, tk->offs_boot);

	*ts = ktime_to_timespec64(t);
}

u64 ktime_get_mono_fast_ns(void)
{
	return __ktime_get_fast_ns(&tk_fast_mono);
}

u64 ktime_get_raw_fast_ns(void)
{
	return __ktime_get_fast_ns(&tk_fast_raw);
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);

		base = tk->tkr_mono.base;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
		base = ktime_add_ns(base, nsecs);

		if (*cwsseq != tk->clock_was_set_seq) {
			*cwsseq = tk->clock_was_set_seq;
			*offs_real = tk->offs_real;
			*offs_boot = tk->offs_boot;
			*offs_tai = tk->offs_tai;
		}

		/* The realtime view already shows the leap second the next tick applies. */
		if (unlikely(base >= tk->next_leap_ktime))
			*offs_real = ktime_sub(tk->offs_real, ktime_set(1, 0));
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base;
}

void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base_raw, base_real;
	u64 nsec_raw, nsec_real;
	cycle_t now;

	WARN_ON_ONCE(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now = tk_clock_read(&tk->tkr_mono);
		systime_snapshot->cs_was_changed_seq = tk->cs_was_changed_seq;
		systime_snapshot->clock_was_set_seq = tk->clock_was_set_seq;
		base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
		base_raw = tk->tkr_raw.base;
		nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, now);
		nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, now);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	systime_snapshot->cycles = now;
	systime_snapshot->real = ktime_add_ns(base_real, nsec_real);
	systime_snapshot->raw = ktime_add_ns(base_raw, nsec_raw);
}

} // extern "C"

/* ---- system sleep ---- */

constinit struct timespec64 timekeeping_suspend_time;
constinit bool sleeptime_injected;

/*
 * Points the NMI-safe readers at a frozen copy of the read bases: the clock
 * source may stop or lose its state during suspend, so they keep returning
 * the instant of the suspend instead of reading it.
 */
static void halt_fast_timekeeper(struct timekeeper *tk)
{
	static struct tk_read_base tkr_dummy;

	memcpy(&tkr_dummy, &tk->tkr_mono, sizeof(tkr_dummy));
	/*
	 * The reading the time-keeper was just brought forward to: monotonic
	 * time resumes from exactly there. A fresh read would run ahead of it,
	 * and the fast readers would step back by the gap at resume.
	 */
	cycles_at_suspend = tk->tkr_mono.cycle_last;
	tkr_dummy.clock = &dummy_clock;
	update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);

	memcpy(&tkr_dummy, &tk->tkr_raw, sizeof(tkr_dummy));
	tkr_dummy.clock = &dummy_clock;
	update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

/* Asleep for delta: realtime and boot time move on, monotonic time does not. */
static void __timekeeping_inject_sleeptime(struct timekeeper *tk, const struct timespec64 *delta)
{
	if (!timespec64_valid_strict(delta)) {
		printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_xtime_add(tk, delta);
	tk_set_wall_to_mono(tk, timespec64_sub(ts_to_ts64(tk->wall_to_monotonic), *delta));
	tk->offs_boot = ktime_add(tk->offs_boot, timespec64_to_ktime(*delta));
	tk_debug_account_sleep_time(delta);
}

/*
 * cycles * mult >> shift for a sleep long enough that the product would
 * overflow: whole chunks of max cycles first, then the rest.
 */
static u64 nonstop_sleep_ns(u64 cycles, u32 mult, u32 shift)
{
	u64 max = ~0ULL / mult;
	u64 nsec = 0;

	if (cycles > max) {
		nsec = ((max * mult) >> shift) * (cycles / max);
		cycles %= max;
	}
	return nsec + ((cycles * mult) >> shift);
}

extern "C" {

void timekeeping_inject_sleeptime64(struct timespec64 *delta)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	{
		TkWriteSection ws;

		timekeeping_forward_now(tk);
		__timekeeping_inject_sleeptime(tk, delta);
		timekeeping_update(tk, TK_UPD_ALL);
	}
	clock_was_set();
}

bool timekeeping_rtc_skipresume(void)
{
	return sleeptime_injected;
}

bool timekeeping_rtc_skipsuspend(void)
{
	return persistent_clock_exists;
}

int timekeeping_suspend(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	/* realtime - persistent clock at the previous suspend. */
	static struct timespec64 old_delta;

	read_persistent_clock64(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_exists = true;

	{
		TkWriteSection ws;

		timekeeping_forward_now(tk);
		timekeeping_suspended = 1;

		/*
		 * The persistent clock counts whole seconds: measured against it
		 * alone, every cycle would lose up to a second. Keeping the
		 * difference to realtime as it was at the last suspend stops that
		 * drift; a jump of two seconds or more is a clock setting instead.
		 */
		if (persistent_clock_exists) {
			struct timespec64 delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
			struct timespec64 delta_delta = timespec64_sub(delta, old_delta);

			if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec <= -2)
				old_delta = delta;
			else
				timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
		}

		timekeeping_update(tk, TK_UPD_MIRROR);
		halt_fast_timekeeper(tk);
	}

	tick_suspend();
	clocksource_suspend();
	clockevents_suspend();
	return 0;
}

void timekeeping_resume(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *clock = tk->tkr_mono.clock;
	struct timespec64 ts_new, ts_delta = { 0, 0 };

	sleeptime_injected = false;
	read_persistent_clock64(&ts_new);

	clockevents_resume();
	clocksource_resume();

	{
		TkWriteSection ws;
		cycle_t cycle_now = tk_clock_read(&tk->tkr_mono);

		/* A clock source that counted through the sleep measures it best. */
		if ((clock->flags & CS_FLAG_SUSPEND_NONSTOP) && cycle_now > tk->tkr_mono.cycle_last) {
			cycle_t cycles = clocksource_delta(cycle_now, tk->tkr_mono.cycle_last, tk->tkr_mono.mask);

			ts_delta = ns_to_timespec64((s64)nonstop_sleep_ns(cycles, clock->mult, clock->shift));
			sleeptime_injected = true;
		} else if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
			ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
			sleeptime_injected = true;
		}

		if (sleeptime_injected)
			__timekeeping_inject_sleeptime(tk, &ts_delta);

		tk->tkr_mono.cycle_last = cycle_now;
		tk->tkr_raw.cycle_last = cycle_now;
		tk->ntp_error = 0;
		timekeeping_suspended = 0;
		timekeeping_update(tk, TK_UPD_MIRROR | TK_UPD_CLOCK_WAS_SET);
	}

	touch_softlockup_watchdog();
	tick_resume();
	hrtimers_resume();
}

} // extern "C"

static struct syscore_ops timekeeping_syscore_ops = {
	.node = LIST_HEAD_INIT(timekeeping_syscore_ops.node),
	.suspend = timekeeping_suspend,
	.resume = timekeeping_resume,
	.shutdown = nullptr,
};

static int __init timekeeping_init_ops(void)
{
	register_syscore_ops(&timekeeping_syscore_ops);
	return 0;
}
device_initcall(timekeeping_init_ops);

/* ---- device cross-timestamps ---- */

/* base * mult / div, failing when the product of the parts could overflow. */
static int scale64_check_overflow(u64 mult, u64 div, u64 *base)
{
	u64 tmp = *base / div;
	u64 rem = *base % div;

	if ((fls64(mult) + fls64(tmp) > 64) || (fls64(mult) + fls64(rem) > 64))
		return -EOVERFLOW;
	tmp *= mult;
	rem *= mult;
	rem /= div;
	*base = tmp + rem;
	return 0;
}

/* a * mul / div without a 128-bit division. */
static u64 mul_u64_u32_div_exact(u64 a, u32 mul, u32 div)
{
	return a / div * mul + a % div * mul / div;
}

/* Whether test lies strictly between before and after, allowing for one counter wrap. */
static bool cycle_between(cycle_t before, cycle_t test, cycle_t after)
{
	if (test > before && test < after)
		return true;
	if (test < before && before > after)
		return true;
	return false;
}

/*
 * The device timestamp predates the current interval: interpolate its
 * system times between the history snapshot and the interval start, from
 * whichever end is nearer.
 */
static int adjust_historical_crosststamp(struct system_time_snapshot *history, cycle_t partial_history_cycles,
					 cycle_t total_history_cycles, bool discontinuity,
					 struct system_device_crosststamp *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	u64 corr_raw, corr_real;
	bool interp_forward;
	int ret;

	if (total_history_cycles == 0 || partial_history_cycles == 0)
		return 0;

	interp_forward = partial_history_cycles > total_history_cycles / 2;
	partial_history_cycles = interp_forward ? total_history_cycles - partial_history_cycles
						: partial_history_cycles;

	corr_raw = (u64)ktime_to_ns(ktime_sub(ts->sys_monoraw, history->raw));
	ret = scale64_check_overflow(partial_history_cycles, total_history_cycles, &corr_raw);
	if (ret)
		return ret;

	/* After a clock step the realtime history is useless: scale the raw correction. */
	if (discontinuity) {
		corr_real = mul_u64_u32_div_exact(corr_raw, tk->tkr_mono.mult, tk->tkr_raw.mult);
	} else {
		corr_real = (u64)ktime_to_ns(ktime_sub(ts->sys_realtime, history->real));
		ret = scale64_check_overflow(partial_history_cycles, total_history_cycles, &corr_real);
		if (ret)
			return ret;
	}

	if (interp_forward) {
		ts->sys_monoraw = ktime_add_ns(history->raw, corr_raw);
		ts->sys_realtime = ktime_add_ns(history->real, corr_real);
	} else {
		ts->sys_monoraw = ktime_sub_ns(ts->sys_monoraw, corr_raw);
		ts->sys_realtime = ktime_sub_ns(ts->sys_realtime, corr_real);
	}
	return 0;
}

extern "C" int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
								struct system_counterval_t *sys_counterval,
								void *ctx),
					     void *ctx, struct system_time_snapshot *history_begin,
					     struct system_device_crosststamp *xtstamp)
{
	struct system_counterval_t system_counterval;
	struct timekeeper *tk = &tk_core.timekeeper;
	cycle_t cycles, now, interval_start;
	unsigned int clock_was_set_seq = 0;
	ktime_t base_real, base_raw;
	u64 nsec_real, nsec_raw;
	u8 cs_was_changed_seq = 0;
	unsigned int seq;
	bool do_interp;
	int ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = get_time_fn(&xtstamp->device, &system_counterval, ctx);
		if (ret)
			return ret;
		if (tk->tkr_mono.clock != system_counterval.cs)
			return -ENODEV;
		cycles = system_counterval.cycles;

		now = tk_clock_read(&tk->tkr_mono);
		interval_start = tk->tkr_mono.cycle_last;
		if (!cycle_between(interval_start, cycles, now)) {
			clock_was_set_seq = tk->clock_was_set_seq;
			cs_was_changed_seq = tk->cs_was_changed_seq;
			cycles = interval_start;
			do_interp = true;
		} else {
			do_interp = false;
		}

		base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
		base_raw = tk->tkr_raw.base;
		nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, system_counterval.cycles);
		nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, system_counterval.cycles);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	xtstamp->sys_realtime = ktime_add_ns(base_real, nsec_real);
	xtstamp->sys_monoraw = ktime_add_ns(base_raw, nsec_raw);

	if (do_interp) {
		if (!history_begin || !cycle_between(history_begin->cycles, system_counterval.cycles, cycles) ||
		    history_begin->cs_was_changed_seq != cs_was_changed_seq)
			return -EINVAL;
		cycle_t partial_history_cycles = cycles - system_counterval.cycles;
		cycle_t total_history_cycles = cycles - history_begin->cycles;
		bool discontinuity = history_begin->clock_was_set_seq != clock_was_set_seq;

		ret = adjust_historical_crosststamp(history_begin, partial_history_cycles, total_history_cycles,
						    discontinuity, xtstamp);
		if (ret)
			return ret;
	}
	return 0;
}

/* ---- setting the clocks ---- */

extern "C" {

int do_settimeofday64(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	int ret = 0;

	if (!timespec64_valid_strict(ts))
		return -EINVAL;

	{
		TkWriteSection ws;

		timekeeping_forward_now(tk);

		struct timespec64 xt = tk_xtime(tk);
		struct timespec64 ts_delta = { ts->tv_sec - xt.tv_sec, ts->tv_nsec - xt.tv_nsec };
		struct timespec64 wtm = ts_to_ts64(tk->wall_to_monotonic);

		/* The new time would lie before the boot instant as monotonic time counts it. */
		if (timespec64_compare(&wtm, &ts_delta) > 0) {
			ret = -EINVAL;
		} else {
			tk_set_wall_to_mono(tk, timespec64_sub(wtm, ts_delta));
			tk_set_xtime(tk, ts);
		}
		timekeeping_update(tk, TK_UPD_ALL);
	}

	clock_was_set();
	return ret;
}

int timekeeping_inject_offset(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	int ret = 0;

	if ((unsigned long)ts->tv_nsec >= (unsigned long)NSEC_PER_SEC)
		return -EINVAL;

	{
		TkWriteSection ws;

		timekeeping_forward_now(tk);

		/*
		 * The realtime lies within 0..KTIME_SEC_MAX seconds, so a shift
		 * beyond that range can only be refused; checked first, so that
		 * the sum below cannot overflow.
		 */
		bool in_range = ts->tv_sec > -KTIME_SEC_MAX && ts->tv_sec < KTIME_SEC_MAX;
		struct timespec64 tmp = {};
		if (in_range)
			tmp = timespec64_add(tk_xtime(tk), *ts);
		struct timespec64 wtm = ts_to_ts64(tk->wall_to_monotonic);
		if (!in_range || timespec64_compare(&wtm, ts) > 0 || !timespec64_valid_strict(&tmp)) {
			ret = -EINVAL;
		} else {
			tk_xtime_add(tk, ts);
			tk_set_wall_to_mono(tk, timespec64_sub(wtm, *ts));
		}
		timekeeping_update(tk, TK_UPD_ALL);
	}

	clock_was_set();
	return ret;
}

s32 timekeeping_get_tai_offset(void)
{
	s32 ret = 0;
	tk_read([&](const struct timekeeper *tk) { ret = tk->tai_offset; });
	return ret;
}

void timekeeping_set_tai_offset(s32 tai_offset)
{
	{
		TkWriteSection ws;
		struct timekeeper *tk = &tk_core.timekeeper;

		__timekeeping_set_tai_offset(tk, tai_offset);
		timekeeping_update(tk, TK_UPD_MIRROR | TK_UPD_CLOCK_WAS_SET);
	}
	clock_was_set();
}

int do_adjtimex(struct timex *txc)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts;
	s32 orig_tai, tai;
	int ret;

	ret = ntp_validate_timex(txc);
	if (ret)
		return ret;

	if (txc->modes & TX_MODE_SETOFFSET) {
		struct timespec64 delta;
		delta.tv_sec = txc->time.tv_sec;
		delta.tv_nsec = txc->time.tv_usec;
		if (!(txc->modes & TX_MODE_NANO))
			delta.tv_nsec *= 1000;
		ret = timekeeping_inject_offset(&delta);
		if (ret)
			return ret;
	}

	getnstimeofday64(&ts);

	{
		TkWriteSection ws;

		orig_tai = tai = tk->tai_offset;
		ret = __do_adjtimex(txc, &ts, &tai);

		if (tai != orig_tai) {
			__timekeeping_set_tai_offset(tk, tai);
			timekeeping_update(tk, TK_UPD_MIRROR | TK_UPD_CLOCK_WAS_SET);
		}
		tk_update_leap_state(tk);
	}

	if (tai != orig_tai)
		clock_was_set();
	ntp_notify_cmos_timer();
	return ret;
}

} // extern "C"

EXPORT_SYMBOL(ktime_get);
EXPORT_SYMBOL(ktime_get_with_offset);
EXPORT_SYMBOL(ktime_mono_to_any);
EXPORT_SYMBOL(ktime_get_raw);
EXPORT_SYMBOL(ktime_get_resolution_ns);
EXPORT_SYMBOL(ktime_get_ts64);
EXPORT_SYMBOL(ktime_get_seconds);
EXPORT_SYMBOL(ktime_get_real_seconds);
EXPORT_SYMBOL(get_seconds);
EXPORT_SYMBOL(getrawmonotonic64);
EXPORT_SYMBOL(__getnstimeofday64);
EXPORT_SYMBOL(getnstimeofday64);
EXPORT_SYMBOL(do_gettimeofday);
EXPORT_SYMBOL(current_kernel_time64);
EXPORT_SYMBOL(get_monotonic_coarse64);
EXPORT_SYMBOL(getboottime64);
EXPORT_SYMBOL(ktime_get_mono_fast_ns);
EXPORT_SYMBOL(ktime_get_raw_fast_ns);
EXPORT_SYMBOL(ktime_get_snapshot);
EXPORT_SYMBOL(get_device_system_crosststamp);
EXPORT_SYMBOL(do_settimeofday64);
EXPORT_SYMBOL(pvclock_gtod_register_notifier);
EXPORT_SYMBOL(pvclock_gtod_unregister_notifier);
