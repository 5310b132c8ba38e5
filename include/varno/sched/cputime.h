/*
 * Processor time accounting by tick sampling.
 *
 * Every tick charges one tick to the interrupted task (user, nice, system,
 * interrupt, soft-interrupt or guest time) or to the processor (idle or
 * I/O wait), unless the hypervisor says the time was stolen. The charges
 * go to the task and to per-processor totals. The user/system split shown
 * to user space scales the exact run time by the ratio of sampled ticks.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/percpu.h>
#include <varno/jiffies.h>

struct task_struct;
struct prev_cputime;

/* Processor time in ticks; one tick is 1. The scaled values equal the plain ones here. */
typedef unsigned long cputime_t;

#define cputime_one_jiffy      ((cputime_t)1)
#define CPUTIME_NSEC_PER_TICK  (1000000000ULL / HZ)

static inline u64 cputime_to_nsecs(cputime_t ct) { return (u64)ct * CPUTIME_NSEC_PER_TICK; }
static inline cputime_t nsecs_to_cputime(u64 ns) { return (cputime_t)(ns / CPUTIME_NSEC_PER_TICK); }
static inline cputime_t cputime_to_jiffies(cputime_t ct) { return ct; }
static inline cputime_t jiffies_to_cputime(unsigned long j) { return j; }

enum cpu_usage_stat {
	CPUTIME_USER = 0,
	CPUTIME_NICE = 1,
	CPUTIME_SYSTEM = 2,
	CPUTIME_SOFTIRQ = 3,
	CPUTIME_IRQ = 4,
	CPUTIME_IDLE = 5,
	CPUTIME_IOWAIT = 6,
	CPUTIME_STEAL = 7,
	CPUTIME_GUEST = 8,
	CPUTIME_GUEST_NICE = 9,
	NR_STATS,
};

/* Per-processor totals in ticks (the processor lines of /proc/stat). */
struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};

/* A sample of a task's or thread group's times. */
struct task_cputime {
	cputime_t utime;
	cputime_t stime;
	unsigned long long sum_exec_runtime;
};

/* The thread-group sums process-wide CPU timers compare against. */
struct task_cputime_atomic {
	atomic64_t utime;
	atomic64_t stime;
	atomic64_t sum_exec_runtime;
};

struct thread_group_cputimer {
	struct task_cputime_atomic cputime_atomic;
	int running;   /* set while process-wide CPU timers are armed */
	int checking_timer;   /* one thread is checking the process-wide timers */
};

/* Interrupt nesting as the tick sees it: hard-interrupt, soft-interrupt and NMI fields. */
#define CPUTIME_IRQ_NEST_MASK   0x1fff00UL
#define CPUTIME_HARDIRQ_MASK    0x0f0000UL
#define CPUTIME_HARDIRQ_OFFSET  0x010000UL

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

void account_process_tick(struct task_struct *p, int user_tick);
void account_idle_ticks(unsigned long ticks);
void account_user_time(struct task_struct *p, cputime_t cputime, cputime_t cputime_scaled);
void account_system_time(struct task_struct *p, int hardirq_offset, cputime_t cputime,
			 cputime_t cputime_scaled);
void account_idle_time(cputime_t cputime);
void account_steal_time(cputime_t cputime);

void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev, cputime_t *ut,
		    cputime_t *st);
void task_cputime_adjusted(struct task_struct *p, cputime_t *ut, cputime_t *st);
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
/* Adds run time to the thread group's totals while process-wide CPU timers need them. */
void account_group_exec_runtime(struct task_struct *p, u64 ns);
/* The cpuacct controller's charges: exact run time, and tick samples by cpu_usage_stat index. */
void cpuacct_charge(struct task_struct *tsk, u64 cputime);
void cpuacct_account_field(struct task_struct *tsk, int index, u64 val);
void thread_group_cputime_adjusted(struct task_struct *p, cputime_t *ut, cputime_t *st);
#ifdef __cplusplus
}
#endif

#define kcpustat_cpu(cpu)   per_cpu(kernel_cpustat, cpu)
#define kcpustat_this_cpu   this_cpu_ptr(&kernel_cpustat)
