/*
 * Clocksources: free-running counters the time-keeping core reads between
 * ticks, kept in a registry ordered by rating, plus the watchdog that checks
 * counters which cannot be trusted on their own against a trusted one.
 *
 * A driver fills a static struct clocksource (read, mask, rating, flags,
 * name) and registers it with its frequency:
 *
 *	static struct clocksource cs_foo = { .read = foo_read, .mask = CLOCKSOURCE_MASK(32),
 *					     .rating = 250, .flags = CS_FLAG_CONTINUOUS, ... };
 *	clocksource_register_hz(&cs_foo, foo_hz);
 *
 * Nanoseconds = (cycles * mult) >> shift; mult and shift are computed at
 * registration unless the frequency given is 0.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>

struct clocksource;
struct module;

#ifndef VARNO_CYCLE_T_DEFINED
#define VARNO_CYCLE_T_DEFINED
/* A raw counter value. */
typedef u64 cycle_t;
#endif

/* How the user-space time page reads a counter. */
#define VCLOCK_NONE    0
#define VCLOCK_TSC     1
#define VCLOCK_PVCLOCK 2

struct arch_clocksource_data {
	int vclock_mode;
};

struct clocksource {
	cycle_t (*read)(struct clocksource *cs);
	cycle_t mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	struct arch_clocksource_data archdata;
	u64 max_cycles;
	const char *name;
	struct list_head list;
	int rating;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	unsigned long flags;
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	struct list_head wd_list;
	cycle_t cs_last;
	cycle_t wd_last;
	struct module *owner;
};

/* Bits of clocksource::flags (0x04 and 0x08 are unused). */
#define CS_FLAG_CONTINUOUS      0x01UL
#define CS_FLAG_MUST_VERIFY     0x02UL
#define CS_FLAG_WATCHDOG        0x10UL
#define CS_FLAG_VALID_FOR_HRES  0x20UL
#define CS_FLAG_UNSTABLE        0x40UL
#define CS_FLAG_SUSPEND_NONSTOP 0x80UL
#define CS_FLAG_RESELECT        0x100UL

/* The mask of a counter that is bits wide. */
#define CLOCKSOURCE_MASK(bits) ((cycle_t)((bits) < 64 ? ((1ULL << (bits)) - 1) : ~0ULL))

/* Longest a counter's conversion may span before mult * cycles could overflow (wide counters). */
#define CLOCKSOURCE_MAX_CONVERSION_SEC 600
/* Watchdog period in ticks (half a second) and the skew it tolerates. */
#define WATCHDOG_INTERVAL_JIFFIES 125
#define WATCHDOG_THRESHOLD_NS     62500000LL

#ifdef __cplusplus
extern "C" {
#endif

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
void clocksource_change_rating(struct clocksource *cs, int rating);
int clocksource_unregister(struct clocksource *cs);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_touch_watchdog(void);
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc);
struct clocksource *clocksource_default_clock(void);
int register_refined_jiffies(long cycles_per_second);

/* Time-keeping side: switch the time-keeper to clock; 0 when it now runs on it. */
int timekeeping_notify(struct clocksource *clock);

extern struct clocksource clocksource_jiffies;

#ifdef __cplusplus
}
#endif

static inline int __clocksource_register(struct clocksource *cs)
{
	return __clocksource_register_scale(cs, 1, 0);
}
static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
	return __clocksource_register_scale(cs, 1, hz);
}
static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}
static inline void __clocksource_update_freq_hz(struct clocksource *cs, u32 hz)
{
	__clocksource_update_freq_scale(cs, 1, hz);
}
static inline void __clocksource_update_freq_khz(struct clocksource *cs, u32 khz)
{
	__clocksource_update_freq_scale(cs, 1000, khz);
}

/* Nanoseconds in cycles at mult/shift; the caller keeps cycles below max_cycles. */
static inline s64 clocksource_cyc2ns(cycle_t cycles, u32 mult, u32 shift)
{
	return (s64)((cycles * mult) >> shift);
}
