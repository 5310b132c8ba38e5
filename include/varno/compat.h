/*
 * 32-bit user layouts (the i386 ABI, and x32 where it shares them) and the
 * conversions between them and the kernel's 64-bit records. Every field
 * is 32 bits; signed ones are sign-extended when widened.
 */
#pragma once
#include <varno/types.h>
#include <varno/uio.h>
#include <varno/signal_types.h>
#include <uapi/varno/time.h>
#include <uapi/varno/itimer.h>
#include <uapi/varno/timex.h>
#include <uapi/varno/resource.h>


typedef s32 compat_time_t;
typedef s32 compat_long_t;
typedef u32 compat_ulong_t;
typedef s32 compat_clock_t;
typedef s32 compat_pid_t;
typedef s32 compat_int_t;
typedef u32 compat_uint_t;
typedef u32 compat_old_sigset_t;
typedef u32 compat_sigset_word;
typedef int clockid_t; /* as in <varno/hrtimer.h> */

#define _COMPAT_NSIG_WORDS 2
#define COMPAT_RLIM_INFINITY 0xffffffffU
#define COMPAT_USER_HZ 100
/* Set in the system-call number of an x32 entry. */
#define __X32_SYSCALL_BIT 0x40000000

struct compat_timespec {
	compat_time_t tv_sec;
	s32 tv_nsec;
};

struct compat_timeval {
	compat_time_t tv_sec;
	s32 tv_usec;
};

struct compat_itimerspec {
	struct compat_timespec it_interval;
	struct compat_timespec it_value;
};

struct compat_itimerval {
	struct compat_timeval it_interval;
	struct compat_timeval it_value;
};

struct compat_rlimit {
	compat_ulong_t rlim_cur;
	compat_ulong_t rlim_max;
};

struct compat_tms {
	compat_clock_t tms_utime;
	compat_clock_t tms_stime;
	compat_clock_t tms_cutime;
	compat_clock_t tms_cstime;
};

struct compat_rusage {
	struct compat_timeval ru_utime;
	struct compat_timeval ru_stime;
	compat_long_t ru_maxrss;
	compat_long_t ru_ixrss;
	compat_long_t ru_idrss;
	compat_long_t ru_isrss;
	compat_long_t ru_minflt;
	compat_long_t ru_majflt;
	compat_long_t ru_nswap;
	compat_long_t ru_inblock;
	compat_long_t ru_oublock;
	compat_long_t ru_msgsnd;
	compat_long_t ru_msgrcv;
	compat_long_t ru_nsignals;
	compat_long_t ru_nvcsw;
	compat_long_t ru_nivcsw;
};

struct compat_timex {
	compat_uint_t modes;
	compat_long_t offset;
	compat_long_t freq;
	compat_long_t maxerror;
	compat_long_t esterror;
	compat_int_t status;
	compat_long_t constant;
	compat_long_t precision;
	compat_long_t tolerance;
	struct compat_timeval time;
	compat_long_t tick;
	compat_long_t ppsfreq;
	compat_long_t jitter;
	compat_int_t shift;
	compat_long_t stabil;
	compat_long_t jitcnt;
	compat_long_t calcnt;
	compat_long_t errcnt;
	compat_long_t stbcnt;
	compat_int_t tai;
	compat_int_t _reserved[11];
};

typedef struct {
	compat_sigset_word sig[_COMPAT_NSIG_WORDS];
} compat_sigset_t;

/* The 64-byte notification request of timer_create; past the thread id nothing is read. */
struct compat_sigevent {
	compat_int_t sigev_value;
	compat_int_t sigev_signo;
	compat_int_t sigev_notify;
	compat_int_t sigev_tid;
	compat_int_t _pad[12];
};

struct compat_sysinfo {
	s32 uptime;
	u32 loads[3];
	u32 totalram;
	u32 freeram;
	u32 sharedram;
	u32 bufferram;
	u32 totalswap;
	u32 freeswap;
	u16 procs;
	u16 pad;
	u32 totalhigh;
	u32 freehigh;
	u32 mem_unit;
	char _f[20 - 2 * sizeof(u32) - sizeof(int)];
};

static_assert(sizeof(struct compat_timespec) == 8);
static_assert(sizeof(struct compat_itimerspec) == 16);
static_assert(sizeof(struct compat_rlimit) == 8);
static_assert(sizeof(struct compat_tms) == 16);
static_assert(sizeof(struct compat_rusage) == 72);
static_assert(sizeof(struct compat_timex) == 128);
static_assert(__builtin_offsetof(struct compat_timex, time) == 36);
static_assert(__builtin_offsetof(struct compat_timex, tai) == 80);
static_assert(sizeof(struct compat_sysinfo) == 64);
static_assert(sizeof(struct compat_sigevent) == 64);

struct siginfo;
struct sched_param;
struct sigevent;
struct restart_block;

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the current system call came in through the x32 ABI. */
bool in_x32_syscall(void);

int __compat_get_timespec(struct timespec *ts, const struct compat_timespec __user *cts);
int __compat_put_timespec(const struct timespec *ts, struct compat_timespec __user *cts);
int compat_get_timespec(struct timespec *ts, const void __user *uts);
int compat_put_timespec(const struct timespec *ts, void __user *uts);
int __compat_get_timeval(struct timeval *tv, const struct compat_timeval __user *ctv);
int __compat_put_timeval(const struct timeval *tv, struct compat_timeval __user *ctv);
int compat_get_timeval(struct timeval *tv, const void __user *utv);
int compat_put_timeval(const struct timeval *tv, void __user *utv);
int compat_convert_timespec(struct timespec __user **kts, const void __user *cts);
int get_compat_itimerspec(struct itimerspec *dst, const struct compat_itimerspec __user *src);
int put_compat_itimerspec(struct compat_itimerspec __user *dst, const struct itimerspec *src);
int compat_get_timex(struct timex *txc, const struct compat_timex __user *utp);
int compat_put_timex(struct compat_timex __user *utp, const struct timex *txc);
int put_compat_rusage(const struct rusage *r, struct compat_rusage __user *ru);
int get_compat_sigevent(struct sigevent *event, const struct compat_sigevent __user *u_event);
long compat_get_bitmap(unsigned long *mask, const compat_ulong_t __user *umask, unsigned long bitmap_size);
long compat_put_bitmap(compat_ulong_t __user *umask, unsigned long *mask, unsigned long bitmap_size);
void __user *compat_alloc_user_space(unsigned long len);
void sigset_from_compat(sigset_t *set, const compat_sigset_t *compat);
void sigset_to_compat(compat_sigset_t *compat, const sigset_t *set);


long compat_sys_time(compat_time_t __user *tloc);
long compat_sys_stime(compat_time_t __user *tptr);
long compat_sys_gettimeofday(struct compat_timeval __user *tv, struct timezone __user *tz);
long compat_sys_settimeofday(struct compat_timeval __user *tv, struct timezone __user *tz);
long compat_sys_adjtimex(struct compat_timex __user *utp);
long compat_sys_clock_settime(int which_clock, struct compat_timespec __user *tp);
long compat_sys_nanosleep(struct compat_timespec __user *rqtp, struct compat_timespec __user *rmtp);
long compat_nanosleep_restart(struct restart_block *restart);
long compat_sys_sigprocmask(int how, compat_old_sigset_t __user *nset, compat_old_sigset_t __user *oset);
long compat_sys_times(struct compat_tms __user *tbuf);
long compat_sys_setrlimit(unsigned int resource, struct compat_rlimit __user *rlim);
long compat_sys_old_getrlimit(unsigned int resource, struct compat_rlimit __user *rlim);
long compat_sys_getrlimit(unsigned int resource, struct compat_rlimit __user *rlim);
long compat_sys_getrusage(int who, struct compat_rusage __user *ru);
long compat_sys_wait4(compat_pid_t pid, compat_uint_t __user *stat_addr, int options,
		      struct compat_rusage __user *ru);
long compat_sys_waitid(int which, compat_pid_t pid, struct siginfo __user *uinfo, int options,
		       struct compat_rusage __user *uru);
long compat_sys_sysinfo(struct compat_sysinfo __user *info);
long compat_sys_sched_setaffinity(compat_pid_t pid, unsigned int len, compat_ulong_t __user *user_mask_ptr);
long compat_sys_sched_getaffinity(compat_pid_t pid, unsigned int len, compat_ulong_t __user *user_mask_ptr);
long compat_sys_sched_rr_get_interval(compat_pid_t pid, struct compat_timespec __user *interval);
long compat_sys_sigpending(compat_old_sigset_t __user *set);
long compat_sys_rt_sigtimedwait(compat_sigset_t __user *uthese, struct siginfo __user *uinfo,
				struct compat_timespec __user *uts, compat_size_t sigsetsize);
long compat_sys_getitimer(int which, struct compat_itimerval __user *it);
long compat_sys_setitimer(int which, struct compat_itimerval __user *in, struct compat_itimerval __user *out);
long compat_sys_timer_create(clockid_t which_clock, struct compat_sigevent __user *timer_event_spec,
			     int __user *created_timer_id);
long compat_sys_timer_settime(int timer_id, int flags, struct compat_itimerspec __user *new_setting,
			      struct compat_itimerspec __user *old_setting);
long compat_sys_timer_gettime(int timer_id, struct compat_itimerspec __user *setting);
long compat_sys_clock_settime(clockid_t which_clock, struct compat_timespec __user *tp);
long compat_sys_clock_gettime(clockid_t which_clock, struct compat_timespec __user *tp);
long compat_sys_clock_getres(clockid_t which_clock, struct compat_timespec __user *tp);
long compat_sys_clock_adjtime(clockid_t which_clock, struct compat_timex __user *utp);
long compat_sys_clock_nanosleep(clockid_t which_clock, int flags, struct compat_timespec __user *rqtp,
				struct compat_timespec __user *rmtp);
long compat_clock_nanosleep_restart(struct restart_block *restart);
long compat_sys_move_pages(pid_t pid, compat_ulong_t nr_pages, compat_uptr_t __user *pages32,
			   const int __user *nodes, int __user *status, int flags);

#ifdef __cplusplus
}
#endif
