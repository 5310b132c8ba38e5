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

/* The native 128-byte record; the per-kind union is filled by the signal code. */
typedef struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	int __pad0;
	union {
		int _pad[28];
	} _sifields;
} siginfo_t;
