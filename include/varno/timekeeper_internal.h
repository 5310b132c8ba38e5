/*
 * The time-keeper's state: what a reader needs to turn a counter value into
 * nanoseconds (tk_read_base), and the full record the tick update steers.
 * Exposed for the code that mirrors it elsewhere (the user-space time page,
 * paravirtual listeners).
 */
#pragma once
#include <varno/types.h>
#include <varno/ktime.h>
#include <varno/time.h>
#include <varno/seqlock.h>

struct clocksource;

typedef u64 cycle_t;

/*
 * The time of a read base at counter value now is
 * base + ((((now - cycle_last) & mask) * mult + xtime_nsec) >> shift).
 */
struct tk_read_base {
	struct clocksource *clock;
	cycle_t mask;
	cycle_t cycle_last; /* counter value at the last accumulation */
	u32 mult;           /* NTP-steered for monotonic, the clocksource's own for raw */
	u32 shift;
	u64 xtime_nsec;     /* ns since the clock's last whole second, << shift */
	ktime_t base;       /* the clock's value at the instant xtime_nsec counts from */
};

struct timekeeper {
	struct tk_read_base tkr_mono; /* monotonic and realtime */
	struct tk_read_base tkr_raw;  /* raw monotonic; xtime_nsec is the sub-ns remainder */
	u64 xtime_sec;                /* realtime seconds */
	unsigned long ktime_sec;      /* monotonic seconds */
	struct timespec wall_to_monotonic; /* realtime + this = monotonic */
	ktime_t offs_real;            /* monotonic -> realtime: -wall_to_monotonic */
	ktime_t offs_boot;            /* monotonic -> boot time: time spent suspended */
	ktime_t offs_tai;             /* monotonic -> TAI: offs_real + tai_offset s */
	s32 tai_offset;               /* TAI - UTC, seconds */
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
	ktime_t next_leap_ktime;      /* monotonic time of the next leap second, or KTIME_MAX */
	struct timespec raw_time;     /* raw monotonic at the last accumulation, whole ns */

	/* Per NTP interval (one tick) at the current multiplier: */
	cycle_t cycle_interval;       /* counter cycles */
	u64 xtime_interval;           /* shifted ns */
	s64 xtime_remainder;          /* shifted ns lost rounding to whole cycles */
	u64 raw_interval;             /* shifted raw ns */

	u64 ntp_tick;                 /* NTP's interval length, ns << 32 */
	s64 ntp_error;                /* NTP time - clock time, ns << 32 */
	u32 ntp_error_shift;          /* 32 - shift */
	u32 ntp_err_mult;             /* 1 while a +1 multiplier step works off ntp_error */
};

/* The live time-keeper under its sequence count (kernel/time/timekeeping.cpp). */
struct tk_core_t {
	seqcount_t seq;
	struct timekeeper timekeeper;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct tk_core_t tk_core;
#ifdef __cplusplus
}
#endif

/*
 * The body of current_kernel_time64(), the coarse wall clock of the last
 * tick: in line for the callers that read it on every call of theirs (the
 * file times of every read and write).
 */
static __always_inline struct timespec64 current_kernel_time64_inline(void)
{
	const struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 now;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now.tv_sec = (time64_t)tk->xtime_sec;
		now.tv_nsec = (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return now;
}

/*
 * The body of get_seconds(), the wall clock's seconds of the last tick:
 * one load, in line for the callers that stamp every segment with it
 * (TCP's timestamp record).
 */
static __always_inline unsigned long get_seconds_inline(void)
{
	return (unsigned long)READ_ONCE(tk_core.timekeeper.xtime_sec);
}

/*
 * A latched copy of a read base for readers that may interrupt the writer
 * (NMI, tracing): the writer updates base[0] while seq is odd and base[1]
 * while it is even, and a reader uses base[seq & 1].
 */
struct tk_fast {
	seqcount_t seq;
	struct tk_read_base base[2];
};

#ifdef __cplusplus
extern "C" {
#endif
/* Mirror the time-keeper into the user-space time page. */
void update_vsyscall(struct timekeeper *tk);
void update_vsyscall_tz(void);
#ifdef __cplusplus
}
#endif
