/*
 * POSIX clocks and per-process timers: the clock operations table, the
 * timer record, the CPU-time clock ids and the entry points shared by the
 * static, CPU-time, alarm and dynamic clocks.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/signal_types.h>
#include <varno/spinlock.h>
#include <varno/hrtimer.h>
#include <varno/alarmtimer.h>
#include <varno/rcupdate.h>
#include <varno/sched/cputime.h>
#include <varno/time.h>
#include <uapi/varno/time.h>
#include <uapi/varno/itimer.h>

struct task_struct;
struct signal_struct;
struct pid;
struct sigqueue;
struct restart_block;
struct timex;
typedef struct siginfo siginfo_t;


#define ITIMER_REAL    0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF    2

/* Notification kinds of a sigevent. */
#define SIGEV_SIGNAL    0
#define SIGEV_NONE      1
#define SIGEV_THREAD    2
#define SIGEV_THREAD_ID 4

/* The 64-byte notification request of timer_create. */
struct sigevent {
	ksigval_t sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int _pad[12];
		int _tid;
	} _sigev_un;
};
#define sigev_notify_thread_id _sigev_un._tid

/* CPU-time clock ids: bits 0-1 the clock, bit 2 a thread clock, bits 3 and up ~pid. */
#define CPUCLOCK_PROF      0
#define CPUCLOCK_VIRT      1
#define CPUCLOCK_SCHED     2
#define CPUCLOCK_MAX       3
#define CLOCKFD            CPUCLOCK_MAX
#define CLOCKFD_MASK       (CPUCLOCK_PERTHREAD_MASK | CPUCLOCK_CLOCK_MASK)
#define CPUCLOCK_CLOCK_MASK 3
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_PID(clock)        ((pid_t)~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock)  (((clock) & (clockid_t)CPUCLOCK_PERTHREAD_MASK) != 0)
#define CPUCLOCK_WHICH(clock)      ((clock) & (clockid_t)CPUCLOCK_CLOCK_MASK)
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((~(clockid_t)(pid) << 3) | (clockid_t)(clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock) \
	MAKE_PROCESS_CPUCLOCK((tid), (clock) | CPUCLOCK_PERTHREAD_MASK)
#define FD_TO_CLOCKID(fd)   ((~(clockid_t)(fd) << 3) | CLOCKFD)
#define CLOCKID_TO_FD(clk)  ((unsigned int)~((clk) >> 3))

/* A CPU-time timer's place in its target's lists. */
struct cpu_timer_list {
	struct list_head entry;
	unsigned long long expires;
	unsigned long long incr;
	struct task_struct *task;
	int firing;
};

/* One POSIX timer. */
struct k_itimer {
	struct list_head list;
	struct hlist_node t_hash;
	spinlock_t it_lock;
	clockid_t it_clock;
	int it_id;
	int it_overrun;
	int it_overrun_last;
	int it_requeue_pending;
	int it_sigev_notify;
	struct signal_struct *it_signal;
	union {
		struct pid *it_pid;
		struct task_struct *it_process;
	};
	struct sigqueue *sigq;
	union {
		struct {
			struct hrtimer timer;
			ktime_t interval;
		} real;
		struct cpu_timer_list cpu;
		struct {
			struct alarm alarmtimer;
			ktime_t interval;
		} alarm;
		struct callback_head rcu;
	} it;
};

/*
 * Adds n missed intervals to an overrun count. The count is reported as an
 * int (timer_getoverrun, si_overrun); a timer with a tiny interval whose
 * signal waits long enough misses more than that holds, so the count stops
 * at INT_MAX rather than wrapping negative.
 */
static inline int timer_overrun_add(int overrun, s64 n)
{
	/* Any n above UINT_MAX takes every int count past INT_MAX. */
	s64 sum = (s64)overrun + (n > (s64)UINT_MAX ? (s64)UINT_MAX : n);
	return sum > INT_MAX ? INT_MAX : (int)sum;
}

/* A clock's operations; a NULL slot is an operation the clock does not have. */
struct k_clock {
	int (*clock_getres)(const clockid_t which_clock, struct timespec *tp);
	int (*clock_set)(const clockid_t which_clock, const struct timespec *tp);
	int (*clock_get)(const clockid_t which_clock, struct timespec *tp);
	int (*clock_adj)(const clockid_t which_clock, struct timex *tx);
	int (*timer_create)(struct k_itimer *timer);
	long (*nsleep)(const clockid_t which_clock, int flags, struct timespec *rqtp,
		       struct timespec *rmtp);
	long (*nsleep_restart)(struct restart_block *restart_block);
	int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
			 struct itimerspec *old_setting);
	int (*timer_del)(struct k_itimer *timr);
	void (*timer_get)(struct k_itimer *timr, struct itimerspec *cur_setting);
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct k_clock clock_posix_cpu;
extern const struct k_clock clock_posix_dynamic;

void posix_timers_register_clock(const clockid_t clock_id, const struct k_clock *new_clock);
int posix_timer_event(struct k_itimer *timr, int si_private);
void do_schedule_next_timer(siginfo_t *info);
void exit_itimers(struct signal_struct *sig);
long clock_nanosleep_restart(struct restart_block *restart_block);

/* Interval timers. */
enum hrtimer_restart it_real_fn(struct hrtimer *timer);
int do_getitimer(int which, struct itimerval *value);
int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
unsigned int alarm_setitimer(unsigned int seconds);
struct timeval itimer_get_remtime(struct hrtimer *timer);

/* CPU-time clocks and timers. */
int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec *tp);
int posix_cpu_clock_get(const clockid_t which_clock, struct timespec *tp);
int posix_cpu_clock_set(const clockid_t which_clock, const struct timespec *tp);
int posix_cpu_timer_create(struct k_itimer *new_timer);
int posix_cpu_timer_set(struct k_itimer *timer, int timer_flags, struct itimerspec *new_setting,
			struct itimerspec *old);
void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec *itp);
int posix_cpu_timer_del(struct k_itimer *timer);
void posix_cpu_timer_schedule(struct k_itimer *timer);
void run_posix_cpu_timers(struct task_struct *tsk);
void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times);
void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, cputime_t *newval,
			   cputime_t *oldval);
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);
void posix_cpu_timers_exit(struct task_struct *tsk);
void posix_cpu_timers_exit_group(struct task_struct *tsk);
/* Checks one task's CPU-time expiries now (what the CPU's expiry thread does for each queued task). */
void posix_cpu_timers_check_task(struct task_struct *tsk);

/* Alarm clocks: re-arms a periodic timer whose signal was taken. */
void alarm_timer_schedule(struct k_itimer *timr);

/* The POSIX clock, timer and interval-timer system calls. */
long sys_getitimer(int which, struct itimerval *value);
long sys_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
long sys_alarm(unsigned int seconds);
long sys_clock_gettime(clockid_t which_clock, struct timespec *tp);
long sys_clock_settime(clockid_t which_clock, const struct timespec *tp);
long sys_clock_getres(clockid_t which_clock, struct timespec *tp);
long sys_clock_adjtime(clockid_t which_clock, struct timex *utx);
long sys_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec *rqtp,
			 struct timespec *rmtp);
long sys_timer_create(clockid_t which_clock, struct sigevent *timer_event_spec,
		      int *created_timer_id);
long sys_timer_settime(int timer_id, int flags, const struct itimerspec *new_setting,
		       struct itimerspec *old_setting);
long sys_timer_gettime(int timer_id, struct itimerspec *setting);
long sys_timer_getoverrun(int timer_id);
long sys_timer_delete(int timer_id);
#ifdef __cplusplus
}
#endif
