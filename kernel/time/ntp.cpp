/*
 * NTP clock discipline: the state an NTP daemon sets through adjtimex, the
 * phase- and frequency-locked loops that turn it into the length of the next
 * tick, the once-per-second leap-second and error processing, and the
 * periodic copy of synchronised time into the CMOS clock.
 *
 * Every variable here changes only under timekeeper_lock: the time-keeper
 * calls second_overflow(), ntp_clear() and __do_adjtimex() with it held. The
 * CMOS synchronisation only reads them.
 */
#include <varno/rtc.h>
#include <varno/timex.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/swork.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/workqueue.h>

#include "ntp_internal.h"

namespace {

constexpr long SECS_PER_DAY = 86400;
/* Phase and frequency loop gains, as shifts. */
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
/* adjtime slews at most 500 µs per second: 2000 ns per tick, scaled. */
constexpr s64 MAX_TICK_ADJ_SCALED = (s64)(ADJTIME_MAX_SLEW * 1000 / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT;
/* One tick's length before any correction, scaled: 4,000,000 ns << 32. */
constexpr u64 NOMINAL_TICK_LENGTH = ((u64)USER_TICK_USEC * 100000ULL << NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;

/* Right shift of a signed value that rounds toward zero, as the magnitude would. */
constexpr s64 shift_right(s64 v, int s)
{
	return v < 0 ? -(s64)(((u64)(-(v + 1)) + 1) >> s) : (s64)((u64)v >> s);
}

/* Multiplying by 2^s instead of shifting keeps negative values well defined. */
constexpr s64 scale_up(s64 v, int s)
{
	return v * ((s64)1 << s);
}

constexpr s64 clamp_s64(s64 v, s64 lo, s64 hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

/* Floor modulo: the second of the day even before 1970. */
constexpr s64 day_second(s64 secs)
{
	s64 r = secs % SECS_PER_DAY;
	return r < 0 ? r + SECS_PER_DAY : r;
}

static_assert(shift_right(-17, 2) == -4 && shift_right(17, 2) == 4, "magnitude shift");

} // namespace

extern "C" {
unsigned long tick_usec = USER_TICK_USEC;
unsigned long tick_nsec = NTP_INTERVAL_LENGTH;
}

static u64 tick_length = NOMINAL_TICK_LENGTH;
static u64 tick_length_base = NOMINAL_TICK_LENGTH;
static int time_state = TIME_OK;
static int time_status = TX_STA_UNSYNC;
static s64 time_offset;
static long time_constant = 2;
static long time_maxerror = NTP_PHASE_LIMIT;
static long time_esterror = NTP_PHASE_LIMIT;
static s64 time_freq;
static time64_t time_reftime;
static long time_adjust;
static s64 ntp_tick_adj;
static time64_t ntp_next_leap_sec = TIME64_MAX;

static bool ntp_synced(void)
{
	return !(time_status & TX_STA_UNSYNC);
}

/* The length of one second and of one tick from tick_usec, the boot-time adjustment and the frequency. */
static void ntp_update_frequency(void)
{
	u64 second_length, new_base;

	second_length = ((u64)tick_usec * 100000ULL) << NTP_SCALE_SHIFT;
	second_length += (u64)ntp_tick_adj;
	second_length += (u64)time_freq;

	tick_nsec = (unsigned long)((second_length / HZ) >> NTP_SCALE_SHIFT);
	new_base = second_length / NTP_INTERVAL_FREQ;

	/* Takes effect at once, keeping whatever phase and slew this second already carries. */
	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

extern "C" void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= TX_STA_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;

	ntp_update_frequency();

	tick_length = tick_length_base;
	time_offset = 0;
	ntp_next_leap_sec = TIME64_MAX;
}

extern "C" void ntp_init(void)
{
	ntp_clear();
}

extern "C" u64 ntp_tick_length(void)
{
	return tick_length;
}

extern "C" ktime_t ntp_get_next_leap(void)
{
	/* Only insertions are announced; a deletion shows when it happens. */
	if (time_state == TIME_INS && (time_status & TX_STA_INS))
		return ktime_set(ntp_next_leap_sec, 0);
	return KTIME_MAX;
}

extern "C" int second_overflow(time64_t secs)
{
	int leap = 0;
	s64 delta;

	switch (time_state) {
	case TIME_OK:
		if (time_status & TX_STA_INS) {
			time_state = TIME_INS;
			ntp_next_leap_sec = secs - day_second(secs) + SECS_PER_DAY;
		} else if (time_status & TX_STA_DEL) {
			time_state = TIME_DEL;
			ntp_next_leap_sec = secs + SECS_PER_DAY - day_second(secs + 1);
		}
		break;
	case TIME_INS:
		if (!(time_status & TX_STA_INS)) {
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = -1;
			time_state = TIME_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if (!(time_status & TX_STA_DEL)) {
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = 1;
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		ntp_next_leap_sec = TIME64_MAX;
		time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(time_status & (TX_STA_INS | TX_STA_DEL)))
			time_state = TIME_OK;
		break;
	}

	/*
	 * Without updates the error bound grows until the clock counts as
	 * unsynchronised. Compared before adding: a caller may have set it
	 * near the top of a long.
	 */
	if (time_maxerror > NTP_PHASE_LIMIT - MAXERROR_GROWTH) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= TX_STA_UNSYNC;
	} else {
		time_maxerror += MAXERROR_GROWTH;
	}

	/* Slew a fraction of the remaining phase offset this second. */
	tick_length = tick_length_base;
	delta = shift_right(time_offset, SHIFT_PLL + (int)time_constant);
	time_offset -= delta;
	tick_length += (u64)delta;

	if (time_adjust) {
		if (time_adjust > ADJTIME_MAX_SLEW) {
			time_adjust -= ADJTIME_MAX_SLEW;
			tick_length += (u64)MAX_TICK_ADJ_SCALED;
		} else if (time_adjust < -ADJTIME_MAX_SLEW) {
			time_adjust += ADJTIME_MAX_SLEW;
			tick_length -= (u64)MAX_TICK_ADJ_SCALED;
		} else {
			tick_length += (u64)scale_up((s64)time_adjust * 1000 / NTP_INTERVAL_FREQ,
						     NTP_SCALE_SHIFT);
			time_adjust = 0;
		}
	}
	return leap;
}

/* The frequency-locked loop's share: only for long update intervals. */
static s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	time_status &= ~TX_STA_MODE;

	if (secs < MINSEC)
		return 0;
	if (!(time_status & TX_STA_FLL) && secs <= MAXSEC)
		return 0;

	time_status |= TX_STA_MODE;
	return scale_up(offset64, NTP_SCALE_SHIFT - SHIFT_FLL) / secs;
}

static void ntp_update_offset(long offset, time64_t now_sec)
{
	s64 freq_adj, offset64;
	long secs;

	if (!(time_status & TX_STA_PLL))
		return;

	if (!(time_status & TX_STA_NANO)) {
		/* Clamped in µs first, so the conversion cannot overflow. */
		offset = (long)clamp_s64(offset, -1000000, 1000000);
		offset *= 1000;
	}
	offset = (long)clamp_s64(offset, -MAXPHASE, MAXPHASE);

	secs = (long)(now_sec - time_reftime);
	if (time_status & TX_STA_FREQHOLD)
		secs = 0;
	time_reftime = now_sec;

	offset64 = offset;
	freq_adj = ntp_update_offset_fll(offset64, secs);

	/*
	 * The phase-locked loop's share, its interval capped by the time
	 * constant. A clock stepped back since the last update gives a negative
	 * interval, which would only scale the product out of range: none.
	 */
	if (secs < 0)
		secs = 0;
	if (secs > (1L << (SHIFT_PLL + 1 + time_constant)))
		secs = 1L << (SHIFT_PLL + 1 + time_constant);
	freq_adj += scale_up(offset64 * secs, NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + (int)time_constant));

	time_freq = clamp_s64(time_freq + freq_adj, -MAXFREQ_SCALED, MAXFREQ_SCALED);
	time_offset = scale_up(offset64, NTP_SCALE_SHIFT) / NTP_INTERVAL_FREQ;
}

static void process_adj_status(const struct timex *txc, time64_t now_sec)
{
	if ((time_status & TX_STA_PLL) && !(txc->status & TX_STA_PLL)) {
		/* Leaving PLL mode abandons a pending leap. */
		time_state = TIME_OK;
		ntp_next_leap_sec = TIME64_MAX;
	}
	if (!(time_status & TX_STA_PLL) && (txc->status & TX_STA_PLL))
		time_reftime = now_sec;

	time_status = (time_status & TX_STA_RONLY) | (txc->status & ~TX_STA_RONLY);
}

static void process_adjtimex_modes(const struct timex *txc, time64_t now_sec, s32 *time_tai)
{
	if (txc->modes & TX_MODE_STATUS)
		process_adj_status(txc, now_sec);

	if (txc->modes & TX_MODE_NANO)
		time_status |= TX_STA_NANO;
	if (txc->modes & TX_MODE_MICRO)
		time_status &= ~TX_STA_NANO;

	if (txc->modes & TX_MODE_FREQUENCY)
		time_freq = clamp_s64((s64)txc->freq * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);

	if (txc->modes & TX_MODE_MAXERROR)
		time_maxerror = txc->maxerror;
	if (txc->modes & TX_MODE_ESTERROR)
		time_esterror = txc->esterror;

	if (txc->modes & TX_MODE_TIMECONST) {
		long c = txc->constant;

		/* Capped before the microsecond bias so a huge value cannot overflow. */
		if (c > MAXTC)
			c = MAXTC;
		else if (!(time_status & TX_STA_NANO))
			c += 4;
		time_constant = (long)clamp_s64(c, 0, MAXTC);
	}

	/*
	 * Only what the 32-bit offset holds, with room for the one more a
	 * pending insertion reports; a larger constant would be truncated.
	 */
	if ((txc->modes & TX_MODE_TAI) && txc->constant > 0 && txc->constant < S32_MAX)
		*time_tai = (s32)txc->constant;

	if (txc->modes & TX_MODE_OFFSET)
		ntp_update_offset(txc->offset, now_sec);

	if (txc->modes & TX_MODE_TICK)
		tick_usec = (unsigned long)txc->tick;

	if (txc->modes & (TX_MODE_TICK | TX_MODE_FREQUENCY | TX_MODE_OFFSET))
		ntp_update_frequency();
}

extern "C" int ntp_validate_timex(struct timex *txc)
{
	if (txc->modes & TX_MODE_ADJTIME) {
		/* The old adjtime interface: a slew, or (with NANO) only a read. */
		if (!(txc->modes & TX_MODE_OFFSET))
			return -EINVAL;
		if (!(txc->modes & TX_MODE_NANO) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (!txc->modes)
			return 0;
		if (!capable(CAP_SYS_TIME))
			return -EPERM;
		/* Within 10 % of the nominal 100-per-second user tick. */
		if ((txc->modes & TX_MODE_TICK) &&
		    (txc->tick < USER_TICK_USEC * 9 / 10 || txc->tick > USER_TICK_USEC * 11 / 10))
			return -EINVAL;
	}

	if (txc->modes & TX_MODE_SETOFFSET) {
		if (!capable(CAP_SYS_TIME))
			return -EPERM;
		if (txc->modes & TX_MODE_NANO) {
			if ((unsigned long)txc->time.tv_usec >= (unsigned long)NSEC_PER_SEC)
				return -EINVAL;
		} else {
			if ((unsigned long)txc->time.tv_usec >= (unsigned long)USEC_PER_SEC)
				return -EINVAL;
		}
	}

	/* freq * PPM_SCALE must not overflow. */
	if (txc->modes & TX_MODE_FREQUENCY) {
		if (txc->freq > LLONG_MAX_FREQ || txc->freq < -LLONG_MAX_FREQ)
			return -EINVAL;
	}
	return 0;
}

extern "C" int __do_adjtimex(struct timex *txc, struct timespec64 *ts, s32 *time_tai)
{
	int result;

	if (txc->modes & TX_MODE_ADJTIME) {
		long save_adjust = time_adjust;

		if (!(txc->modes & TX_MODE_NANO)) {
			time_adjust = txc->offset;
			ntp_update_frequency();
		}
		txc->offset = save_adjust;
	} else {
		if (txc->modes)
			process_adjtimex_modes(txc, ts->tv_sec, time_tai);

		txc->offset = (long)shift_right(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
		if (!(time_status & TX_STA_NANO))
			txc->offset /= 1000;
	}

	result = time_state;
	if (time_status & (TX_STA_UNSYNC | TX_STA_CLOCKERR))
		result = TIME_ERROR;

	txc->freq = (long)shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV,
				      NTP_SCALE_SHIFT);
	txc->maxerror = time_maxerror;
	txc->esterror = time_esterror;
	txc->status = time_status;
	txc->constant = time_constant;
	txc->precision = 1;
	txc->tolerance = (long)(MAXFREQ_SCALED / PPM_SCALE);
	txc->tick = (long)tick_usec;
	txc->tai = *time_tai;

	/* No pulse-per-second source. */
	txc->ppsfreq = 0;
	txc->jitter = 0;
	txc->shift = 0;
	txc->stabil = 0;
	txc->jitcnt = 0;
	txc->calcnt = 0;
	txc->errcnt = 0;
	txc->stbcnt = 0;

	txc->time.tv_sec = (long)ts->tv_sec;
	txc->time.tv_usec = ts->tv_nsec;
	if (!(time_status & TX_STA_NANO))
		txc->time.tv_usec /= 1000;

	/* The reading is already past a leap the tick has not applied yet: report it as applied. */
	if (ts->tv_sec >= ntp_next_leap_sec) {
		if (time_state == TIME_INS && (time_status & TX_STA_INS)) {
			result = TIME_OOP;
			txc->tai++;
			txc->time.tv_sec--;
		}
		if (time_state == TIME_DEL && (time_status & TX_STA_DEL)) {
			result = TIME_WAIT;
			txc->tai--;
			txc->time.tv_sec++;
		}
		if (time_state == TIME_OOP && ts->tv_sec == ntp_next_leap_sec)
			result = TIME_WAIT;
	}
	return result;
}

/* ---- CMOS synchronisation ---- */

static void sync_cmos_clock(struct work_struct *work);

static struct delayed_work sync_cmos_work;
static struct swork_event ntp_cmos_swork;

static void sync_cmos_clock(struct work_struct *work)
{
	struct timespec64 adjust, now, next;
	int fail = 1;

	/* An unsynchronised clock has nothing worth keeping; ntp_clear() stops the cycle here. */
	if (!ntp_synced())
		return;

	/* The CMOS clock ticks over at a half second: write only near one. */
	getnstimeofday64(&now);
	s64 from_half = now.tv_nsec - NSEC_PER_SEC / 2;
	if (from_half < 0)
		from_half = -from_half;
	if (from_half <= (s64)(tick_nsec * 5)) {
		adjust = now;
		if (persistent_clock_is_local)
			adjust.tv_sec -= (time64_t)sys_tz.tz_minuteswest * 60;
		fail = update_persistent_clock64(adjust);
		if (fail == -ENODEV)
			fail = rtc_set_ntp_time(adjust);
	}

	/* Next half second, minus half a tick for the work's own latency. */
	next.tv_nsec = (NSEC_PER_SEC / 2) - now.tv_nsec - (NSEC_PER_SEC / HZ / 2);
	if (next.tv_nsec <= 0)
		next.tv_nsec += NSEC_PER_SEC;
	next.tv_sec = (!fail || fail == -ENODEV) ? 659 : 0;
	if (next.tv_nsec >= NSEC_PER_SEC) {
		next.tv_sec++;
		next.tv_nsec -= NSEC_PER_SEC;
	}
	queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, timespec64_to_jiffies(&next));
}

/* In the simple-work thread: the work queue's locks sleep, the adjtimex caller may not. */
static void run_clock_set_delay(struct swork_event *event)
{
	queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, 0);
}

extern "C" void ntp_notify_cmos_timer(void)
{
	swork_queue(&ntp_cmos_swork);
}

extern "C" int __init create_cmos_delay_thread(void)
{
	WARN_ON(swork_get());
	INIT_SWORK(&ntp_cmos_swork, run_clock_set_delay);
	INIT_DELAYED_WORK(&sync_cmos_work, sync_cmos_clock);
	return 0;
}
early_initcall(create_cmos_delay_thread);

/* ---- boot option ---- */

static int __init ntp_tick_adj_setup(char *str)
{
	long long adj;

	if (kstrtoll(str, 0, &adj))
		return 1;
	/* Scaled ns per second; unsigned so a large value wraps instead of overflowing. */
	ntp_tick_adj = (s64)((u64)adj << NTP_SCALE_SHIFT);
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);
