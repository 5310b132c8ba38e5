/*
 * Timer files: one-shot or periodic timers whose expirations are read as a
 * 64-bit count, so that they can be waited for with read, poll and epoll.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>
#include <uapi/varno/itimer.h>

/* Arming flags. */
#define TFD_TIMER_ABSTIME        (1 << 0)
#define TFD_TIMER_CANCEL_ON_SET  (1 << 1)
/* Creation flags: the open flags of the same values. */
#define TFD_CLOEXEC  O_CLOEXEC
#define TFD_NONBLOCK O_NONBLOCK

#define TFD_SHARED_FCNTL_FLAGS (TFD_CLOEXEC | TFD_NONBLOCK)
#define TFD_CREATE_FLAGS TFD_SHARED_FCNTL_FLAGS
#define TFD_SETTIME_FLAGS (TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)

/* ioctl: set the expiration count (write, type 'T', number 0, a 64-bit count). */
#define TFD_IOC_SET_TICKS 0x40085400u

struct compat_itimerspec;

#ifdef __cplusplus
extern "C" {
#endif
/* Called by time-keeping whenever the real-time clock is set. */
void timerfd_clock_was_set(void);

long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int ufd, int flags, const struct itimerspec __user *utmr,
			 struct itimerspec __user *otmr);
long sys_timerfd_gettime(int ufd, struct itimerspec __user *otmr);
long compat_sys_timerfd_settime(int ufd, int flags, const struct compat_itimerspec __user *utmr,
				struct compat_itimerspec __user *otmr);
long compat_sys_timerfd_gettime(int ufd, struct compat_itimerspec __user *otmr);
#ifdef __cplusplus
}
#endif
