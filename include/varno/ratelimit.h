/*
 * Rate limiting of repeated events (mostly messages): at most `burst` events
 * per `interval` jiffies pass, the rest are counted and reported once the
 * next interval starts (or, with RATELIMIT_MSG_ON_RELEASE, by the owner).
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>
#include <varno/jiffies.h>
#include <varno/printk.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST    10

/* flags: leave the "callbacks suppressed" report to the owner. */
#define RATELIMIT_MSG_ON_RELEASE 1UL

struct ratelimit_state {
	raw_spinlock_t lock;
	int interval;        /* jiffies; 0 disables limiting */
	int burst;           /* events allowed per interval */
	int printed;         /* events allowed in the current interval */
	int missed;          /* events refused since the last report */
	unsigned long begin; /* start of the interval; 0: not started */
	unsigned long flags;
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	{ __RAW_SPIN_LOCK_UNLOCKED(name.lock), (interval_init), (burst_init), 0, 0, 0, 0 }

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(struct ratelimit_state *rs, int interval, int burst)
{
	raw_spin_lock_init(&rs->lock);
	rs->interval = interval;
	rs->burst = burst;
	rs->printed = 0;
	rs->missed = 0;
	rs->begin = 0;
	rs->flags = 0;
}

static inline void ratelimit_set_flags(struct ratelimit_state *rs, unsigned long flags)
{
	rs->flags = flags;
}

#ifdef __cplusplus
extern "C" {
#endif
extern struct ratelimit_state printk_ratelimit_state;
/* 1: go ahead; 0: suppressed. Never waits; usable from any context. */
int ___ratelimit(struct ratelimit_state *rs, const char *func);
#ifdef __cplusplus
}
#endif

#define __ratelimit(state) ___ratelimit(state, __func__)

/* One limiter per call site, with the default interval and burst. */
#define printk_ratelimited(fmt, ...) ({                                         \
	static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL,          \
				      DEFAULT_RATELIMIT_BURST);                 \
	__ratelimit(&_rs) ? printk(fmt, ##__VA_ARGS__) : 0;                     \
})

#define pr_emerg_ratelimited(fmt, ...)  printk_ratelimited(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert_ratelimited(fmt, ...)  printk_ratelimited(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit_ratelimited(fmt, ...)   printk_ratelimited(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_ratelimited(fmt, ...)    printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...)   printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_ratelimited(fmt, ...) printk_ratelimited(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...)   printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
