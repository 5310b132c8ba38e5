/*
 * The signal types that the task record embeds. Only what the scheduler and
 * the task record need today: the signal subsystem extends this header.
 */
#pragma once
#include <varno/types.h>
#include <varno/uidgid.h>

#ifndef _NSIG
#define _NSIG       64
#endif
#define _NSIG_BPW   64
#define _NSIG_WORDS (_NSIG / _NSIG_BPW)

#ifndef SIGKILL
#define SIGKILL 9
#define SIGSTOP 19
#endif

typedef struct {
	unsigned long sig[_NSIG_WORDS];
} sigset_t;

struct sigpending {
	struct list_head list;
	sigset_t signal;
};

static inline bool sigismember(const sigset_t *set, int sig)
{
	unsigned long s = (unsigned long)(sig - 1);
	return (set->sig[s / _NSIG_BPW] >> (s % _NSIG_BPW)) & 1;
}

/* A queued signal's value (named apart from a host C library's, which host tests see too). */
union ksigval {
	int sival_int;
	void *sival_ptr;
};
typedef union ksigval ksigval_t;

/*
 * The native 128-byte record. Which member of the union is valid follows
 * from the class in the upper 16 bits of a non-negative si_code (see
 * <varno/signal.h>); a negative si_code always means the _rt member.
 */
typedef struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	int __pad0;
	union {
		int _pad[28];
		struct {
			pid_t _pid;
			uid_t _uid;
		} _kill;
		struct {
			int _tid;
			int _overrun;
			ksigval_t _sigval;
			int _sys_private;
		} _timer;
		struct {
			pid_t _pid;
			uid_t _uid;
			ksigval_t _sigval;
		} _rt;
		struct {
			pid_t _pid;
			uid_t _uid;
			int _status;
			long _utime;
			long _stime;
		} _sigchld;
		struct {
			void *_addr;
			short _addr_lsb;
			union {
				struct {
					void *_lower;
					void *_upper;
				} _addr_bnd;
				u32 _pkey;
			};
		} _sigfault;
		struct {
			long _band;
			int _fd;
		} _sigpoll;
		struct {
			void *_call_addr;
			int _syscall;
			unsigned int _arch;
		} _sigsys;
	} _sifields;
} siginfo_t;

/* Host tests see the host C library's macros of the same names instead. */
#ifndef __VARNO_HOST_TEST
#define si_pid       _sifields._kill._pid
#define si_uid       _sifields._kill._uid
#define si_tid       _sifields._timer._tid
#define si_overrun   _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status    _sifields._sigchld._status
#define si_utime     _sifields._sigchld._utime
#define si_stime     _sifields._sigchld._stime
#define si_value     _sifields._rt._sigval
#define si_int       _sifields._rt._sigval.sival_int
#define si_ptr       _sifields._rt._sigval.sival_ptr
#define si_addr      _sifields._sigfault._addr
#define si_addr_lsb  _sifields._sigfault._addr_lsb
#define si_lower     _sifields._sigfault._addr_bnd._lower
#define si_upper     _sifields._sigfault._addr_bnd._upper
#define si_pkey      _sifields._sigfault._pkey
#define si_band      _sifields._sigpoll._band
#define si_fd        _sifields._sigpoll._fd
#define si_call_addr _sifields._sigsys._call_addr
#define si_syscall   _sifields._sigsys._syscall
#define si_arch      _sifields._sigsys._arch
#endif

#ifdef __cplusplus
static_assert(sizeof(siginfo_t) == 128);
static_assert(__builtin_offsetof(siginfo_t, _sifields) == 16);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigchld._utime) == 32);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigfault._addr_bnd._upper) == 40);
static_assert(__builtin_offsetof(siginfo_t, _sifields._sigsys._arch) == 28);
#endif
