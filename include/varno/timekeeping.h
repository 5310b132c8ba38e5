/*
 * Reading and setting the system clocks kept by the time-keeper: monotonic,
 * realtime (wall clock), raw monotonic, boot time and TAI.
 *
 * Readers retry under the time-keeper's sequence count and never block; they
 * must not interrupt a writer on the same CPU (NMI and tracing code use the
 * *_fast_ns readers instead). Setters run in process context.
 */
#pragma once
#include <varno/types.h>
#include <varno/ktime.h>

struct clocksource;
struct notifier_block;
struct timeval;
struct timex;

typedef u64 cycle_t;

/* Offsets from monotonic time to the other clocks. */
enum tk_offsets {
	TK_OFFS_REAL = 0,
	TK_OFFS_BOOT = 1,
	TK_OFFS_TAI = 2,
	TK_OFFS_MAX = 3,
};

/* One counter reading with the clocks' values at it. */
struct system_time_snapshot {
	cycle_t cycles;
	ktime_t real;
	ktime_t raw;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
};

/* A counter value as a device reports it, with the clocksource it counts. */
struct system_counterval_t {
	cycle_t cycles;
	struct clocksource *cs;
};

/* A device's time and the system clocks at the same instant. */
struct system_device_crosststamp {
	ktime_t device;
	ktime_t sys_realtime;
	ktime_t sys_monoraw;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Set between suspend and resume. */
extern int timekeeping_suspended;
/* The persistent (CMOS) clock gave a usable time at boot. */
extern bool persistent_clock_exists;
/* The persistent clock keeps local time, not UTC (set by the first time-zone setting). */
extern int persistent_clock_is_local;

/* Start-up, with interrupts off. */
void timekeeping_init(void);

/* Tick side: jiffies and the wall clock. do_timer expects jiffies_lock held. */
void do_timer(unsigned long ticks);
void xtime_update(unsigned long ticks);
void update_wall_time(void);

/* 0 if the time-keeper now runs on clock, -1 otherwise. */
int timekeeping_notify(struct clocksource *clock);
bool timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);

int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);

/* Readers. */
ktime_t ktime_get(void);
ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_raw(void);
u32 ktime_get_resolution_ns(void);
void ktime_get_ts64(struct timespec64 *ts);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
time64_t __ktime_get_real_seconds(void);
unsigned long get_seconds(void);
void getrawmonotonic64(struct timespec64 *ts);
int __getnstimeofday64(struct timespec64 *ts);
void getnstimeofday64(struct timespec64 *ts);
void do_gettimeofday(struct timeval *tv);
struct timespec64 current_kernel_time64(void);
struct timespec64 __current_kernel_time(void);
struct timespec64 get_monotonic_coarse64(void);
void getboottime64(struct timespec64 *ts);
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai);
void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot);
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time,
						     struct system_counterval_t *system_counterval,
						     void *ctx),
				  void *ctx, struct system_time_snapshot *history_begin,
				  struct system_device_crosststamp *xtstamp);

/* Setters: 0 or -EINVAL. */
int do_settimeofday64(const struct timespec64 *ts);
int timekeeping_inject_offset(struct timespec64 *ts);
s32 timekeeping_get_tai_offset(void);
void timekeeping_set_tai_offset(s32 tai_offset);
int do_adjtimex(struct timex *txc);

/* The platform's battery-backed clock (the CMOS RTC on x86). */
void read_persistent_clock64(struct timespec64 *ts);
int update_persistent_clock64(struct timespec64 now);
/* When the boot loader or firmware started; this system does not know (0). */
void read_boot_clock64(struct timespec64 *ts);

/*
 * System sleep: the system-core hooks that freeze the clocks and add the
 * time spent asleep to realtime and boot time (never to monotonic time).
 */
int timekeeping_suspend(void);
void timekeeping_resume(void);
/* An RTC driver's measured sleep, when timekeeping could not measure it itself. */
void timekeeping_inject_sleeptime64(struct timespec64 *delta);
bool timekeeping_rtc_skipresume(void);
bool timekeeping_rtc_skipsuspend(void);

#ifdef __cplusplus
}
#endif

/* Conveniences over the readers above. */
static inline ktime_t ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }
static inline ktime_t ktime_mono_to_real(ktime_t mono) { return ktime_mono_to_any(mono, TK_OFFS_REAL); }

static inline u64 ktime_get_ns(void) { return (u64)ktime_to_ns(ktime_get()); }
static inline u64 ktime_get_real_ns(void) { return (u64)ktime_to_ns(ktime_get_real()); }
static inline u64 ktime_get_boot_ns(void) { return (u64)ktime_to_ns(ktime_get_boottime()); }
static inline u64 ktime_get_tai_ns(void) { return (u64)ktime_to_ns(ktime_get_clocktai()); }
static inline u64 ktime_get_raw_ns(void) { return (u64)ktime_to_ns(ktime_get_raw()); }

static inline void ktime_get_real_ts64(struct timespec64 *ts) { getnstimeofday64(ts); }
static inline void get_monotonic_boottime64(struct timespec64 *ts)
{
	*ts = ktime_to_timespec64(ktime_get_boottime());
}
static inline void timekeeping_clocktai64(struct timespec64 *ts)
{
	*ts = ktime_to_timespec64(ktime_get_clocktai());
}
