/*
 * The kernel side of the NTP clock model: the per-tick length the
 * time-keeper steers to, the once-per-second processing (leap seconds,
 * error growth, phase slewing) and the adjtimex request handling.
 *
 * All NTP variables change only under the time-keeper's lock: the
 * time-keeper calls second_overflow(), ntp_clear() and __do_adjtimex()
 * with it held.
 */
#pragma once
#include <varno/types.h>
#include <varno/ktime.h>
#include <uapi/varno/timex.h>

#include <varno/time64.h>

struct timespec64;

/* One NTP interval is one tick. */
#define NTP_INTERVAL_FREQ  250
#define NTP_INTERVAL_LENGTH (1000000000 / NTP_INTERVAL_FREQ)
/* Scaled values are nanoseconds shifted left by this. */
#define NTP_SCALE_SHIFT    32
/* ppm << 16 to scaled ns per second: 1000 << 16. */
#define PPM_SCALE          65536000LL
/* Largest freq a request may carry so that freq * PPM_SCALE fits 63 bits. */
#define PPM_SCALE_INV_SHIFT 19
#define PPM_SCALE_INV      34359739LL
#define MAXPHASE           500000000L      /* ns */
#define MAXFREQ            500000L         /* ns/s, i.e. 500 ppm */
#define MAXFREQ_SCALED     ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define MINSEC             256             /* FLL forced: from this update interval on */
#define MAXSEC             2048            /* FLL otherwise: above this */
#define MAXTC              10              /* time constant */
#define MAXTIMECONST       MAXTC
#define NTP_PHASE_LIMIT    16000000L       /* µs, maximum error */
#define MAXERROR_GROWTH    500L            /* µs per second */
#define ADJTIME_MAX_SLEW   500L            /* µs per second */
#define USER_TICK_USEC     10000L          /* 100 user ticks per second */
#define LLONG_MAX_FREQ     140737488355LL  /* LLONG_MAX / PPM_SCALE */
#define TIME64_MAX_LEAP    ((time64_t)0x7fffffffffffffffLL)

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned long tick_usec;
extern unsigned long tick_nsec;

void ntp_init(void);
void ntp_clear(void);
u64 ntp_tick_length(void);
ktime_t ntp_get_next_leap(void);
int second_overflow(time64_t secs);
int ntp_validate_timex(struct timex *txc);
int __do_adjtimex(struct timex *txc, struct timespec64 *ts, s32 *time_tai);
void ntp_notify_cmos_timer(void);

/* Time-keeping side: validate, step if asked, and apply a request under the time-keeper's lock. */
int do_adjtimex(struct timex *txc);

#ifdef __cplusplus
}
#endif
