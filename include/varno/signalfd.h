/*
 * signalfd: a file through which a program reads the signals pending for
 * it, one 128-byte record per signal, instead of running handlers.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>
#include <varno/signal_types.h>
#include <varno/sched/signal.h>
#include <varno/compat.h>

#define SFD_CLOEXEC  O_CLOEXEC
#define SFD_NONBLOCK O_NONBLOCK

/* The record a read returns: 128 bytes, fields the signal's class does not fill are zero. */
struct signalfd_siginfo {
	u32 ssi_signo;
	s32 ssi_errno;
	s32 ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	s32 ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	s32 ssi_status;
	s32 ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	u16 ssi_addr_lsb;
	u8 __pad[46];
};
static_assert(sizeof(struct signalfd_siginfo) == 128);

#ifdef __cplusplus
extern "C" {
#endif
/*
 * Called before a signal-handler table is freed: waiters still on its
 * queue (epoll entries among them) are told it goes away.
 */
void signalfd_cleanup(struct sighand_struct *sighand);

long sys_signalfd4(int ufd, sigset_t __user *user_mask, size_t sizemask, int flags);
long sys_signalfd(int ufd, sigset_t __user *user_mask, size_t sizemask);
long compat_sys_signalfd4(int ufd, const compat_sigset_t __user *user_mask, compat_size_t sigsetsize, int flags);
long compat_sys_signalfd(int ufd, const compat_sigset_t __user *user_mask, compat_size_t sigsetsize);
#ifdef __cplusplus
}
#endif
