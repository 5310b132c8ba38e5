/*
 * High-resolution timers: callbacks at nanosecond times of one of four
 * clocks. Each CPU keeps, per clock, a time-ordered tree of armed timers; in
 * high-resolution mode the earliest expiry is programmed into the CPU's
 * clock event device, before that the tick checks the trees.
 *
 * A timer marked irqsafe runs its callback in hard-interrupt context; every
 * other timer is parked on its clock's expired list and run by the
 * high-resolution-timer softirq, which in this build is a thread, so such
 * callbacks may take sleeping locks.
 */
#pragma once
#include <varno/types.h>
#include <varno/ktime.h>
#include <varno/list.h>
#include <varno/timerqueue.h>
#include <varno/spinlock_types_raw.h>
#include <varno/seqlock.h>
#include <varno/wait.h>
#include <varno/percpu.h>

struct hrtimer_clock_base;
struct hrtimer_cpu_base;
struct task_struct;
struct clock_event_device;
struct restart_block;
struct timespec;

enum hrtimer_restart {
	HRTIMER_NORESTART = 0,
	HRTIMER_RESTART = 1,
};

/* Bit 0: relative to the clock's current time; bit 1: keep on this CPU. */
enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0,
	HRTIMER_MODE_REL = 1,
	HRTIMER_MODE_PINNED = 2,
	HRTIMER_MODE_ABS_PINNED = 2,
	HRTIMER_MODE_REL_PINNED = 3,
};

enum hrtimer_base_type {
	HRTIMER_BASE_MONOTONIC = 0,
	HRTIMER_BASE_REALTIME = 1,
	HRTIMER_BASE_BOOTTIME = 2,
	HRTIMER_BASE_TAI = 3,
	HRTIMER_MAX_CLOCK_BASES = 4,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

#ifndef CLOCK_REALTIME
#define CLOCK_REALTIME  0
#endif
#ifndef CLOCK_MONOTONIC
#define CLOCK_MONOTONIC 1
#endif
#ifndef CLOCK_BOOTTIME
#define CLOCK_BOOTTIME  7
#endif
#ifndef CLOCK_TAI
#define CLOCK_TAI       11
#endif
typedef int clockid_t;

#ifndef KTIME_MAX
#define KTIME_MAX ((ktime_t)0x7fffffffffffffffLL)
#endif

/* Resolution of a CPU that has not (yet) switched to high resolution: one tick. */
#define HRTIMER_LOW_RES_NSEC 4000000U

struct hrtimer {
	struct timerqueue_node node;	/* node.expires: the hard (latest) expiry */
	ktime_t _softexpires;		/* the earliest time the timer may run */
	enum hrtimer_restart (*function)(struct hrtimer *);
	struct hrtimer_clock_base *base;
	u8 state;
	struct list_head cb_entry;	/* on the base's expired list while parked for the softirq */
	int irqsafe;
	ktime_t praecox;
	u8 is_rel;
};

struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task;
};

struct hrtimer_clock_base {
	struct hrtimer_cpu_base *cpu_base;
	int index;
	clockid_t clockid;
	struct timerqueue_head active;
	struct list_head expired;
	ktime_t (*get_time)(void);
	ktime_t offset;
};

struct hrtimer_cpu_base {
	raw_spinlock_t lock;
	seqcount_t seq;
	struct hrtimer *running;
	struct hrtimer *running_soft;
	unsigned int cpu;
	unsigned int active_bases;
	unsigned int clock_was_set_seq;
	bool migration_enabled;
	bool nohz_active;
	unsigned int in_hrtirq : 1,
		     hres_active : 1,
		     hang_detected : 1;
	ktime_t expires_next;
	struct hrtimer *next_timer;
	unsigned int nr_events;
	unsigned int nr_retries;
	unsigned int nr_hangs;
	unsigned int max_hang_time;
	wait_queue_head_t wait;
	struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned int hrtimer_resolution;
extern bool hrtimer_hres_enabled;

ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs);

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode);
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);
enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer);
void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
			    enum hrtimer_mode mode);
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
void hrtimer_wait_for_timer(const struct hrtimer *timer);
/*
 * hrtimer_wait_for_timer in two steps, for a timer that may be freed once
 * the caller's lock is dropped: the CPU base to wait on (NULL: nothing to
 * wait for), read under that lock, then the wait, which reads nothing of
 * the timer.
 */
struct hrtimer_cpu_base *hrtimer_callback_wait_base(const struct hrtimer *timer);
void hrtimer_wait_for_callback_on(struct hrtimer_cpu_base *cpu_base, const struct hrtimer *timer);
bool hrtimer_active(const struct hrtimer *timer);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t __hrtimer_get_remaining(const struct hrtimer *timer, bool adjust);
u64 hrtimer_get_next_event(void);

void hrtimer_interrupt(struct clock_event_device *dev);
void hrtimer_run_queues(void);
void clock_was_set(void);
void clock_was_set_delayed(void);
void hrtimers_resume(void);
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_dead_cpu(unsigned int scpu);
void hrtimers_init(void);

/* Sleeping until a high-resolution time. */
int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode, long state);
long hrtimer_nanosleep(struct timespec *rqtp, struct timespec *rmtp,
		       const enum hrtimer_mode mode, const clockid_t clockid);
long __hrtimer_nanosleep(struct timespec *rqtp, struct timespec *rmtp,
			 const enum hrtimer_mode mode, const clockid_t clockid, long state);
long hrtimer_nanosleep_restart(struct restart_block *restart);
long sys_nanosleep(struct timespec *rqtp, struct timespec *rmtp);
int update_rmtp(struct hrtimer *timer, struct timespec *rmtp);
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta,
				   const enum hrtimer_mode mode, int clock);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode);
void cpu_chill(void);
#ifdef __cplusplus
}
#endif

/* ktime_add_safe() for the hot paths: the sum, or KTIME_MAX when it wrapped or went negative. */
static inline ktime_t __ktime_add_safe(const ktime_t lhs, const ktime_t rhs)
{
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);
	/*
	 * res < 0 || res < lhs || res < rhs, in one sign test: of two operands
	 * of one sign the sum is below neither unless negative (it wrapped); of
	 * operands of opposite signs it is below the non-negative one.
	 */
	if ((res | (lhs ^ rhs)) < 0)
		res = KTIME_MAX;
	return res;
}

static inline void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}

static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
	timer->node.expires = time;
	timer->_softexpires = time;
}

static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expires = __ktime_add_safe(time, (ktime_t)delta);
}

static inline void hrtimer_add_expires_ns(struct hrtimer *timer, u64 ns)
{
	timer->node.expires = ktime_add_safe(timer->node.expires, (ktime_t)ns);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, (ktime_t)ns);
}

static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }

static inline void hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode)
{
	ktime_t soft = hrtimer_get_softexpires(timer);
	hrtimer_start_range_ns(timer, soft, (u64)(hrtimer_get_expires(timer) - soft), mode);
}

static inline bool hrtimer_is_queued(const struct hrtimer *timer)
{
	return timer->state & HRTIMER_STATE_ENQUEUED;
}

static inline ktime_t hrtimer_cb_get_time(const struct hrtimer *timer)
{
	return timer->base->get_time();
}

static inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, hrtimer_cb_get_time(timer), interval);
}

static inline ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
	return __hrtimer_get_remaining(timer, false);
}

static inline ktime_t hrtimer_expires_remaining(const struct hrtimer *timer)
{
	return timer->node.expires - timer->base->get_time();
}
