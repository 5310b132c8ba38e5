/*
 * The signal types that the task record embeds. Only what the scheduler and
 * the task record need today: the signal subsystem extends this header.
 */
#pragma once
#include <varno/types.h>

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

/* A value carried with a queued signal (host tests may have the C library's, of the same layout). */
#ifndef __sigval_t_defined
typedef union sigval {
	int sival_int;
	void *sival_ptr;
} sigval_t;
#endif

/* The native 128-byte record; the per-kind union is filled by the signal code. */
typedef struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	int __pad0;
	union {
		int _pad[28];
		/* POSIX timers: the timer id, overruns, the value and the re-arm generation. */
		struct {
			int _tid;
			int _overrun;
			sigval_t _sigval;
			int _sys_private;
		} _timer;
	} _sifields;
} siginfo_t;

/* POSIX timer signals. */
#ifndef si_overrun
#define si_tid         _sifields._timer._tid
#define si_overrun     _sifields._timer._overrun
#define si_value       _sifields._timer._sigval
#define si_int         _sifields._timer._sigval.sival_int
#define si_ptr         _sifields._timer._sigval.sival_ptr
#define si_sys_private _sifields._timer._sys_private
#endif
#ifndef SI_TIMER
#define SI_TIMER  (-2)
#define __SI_TIMER (1 << 16)
#endif
