/*
 * What the generation and the delivery halves of the signal code share.
 */
#pragma once
#include <varno/signal.h>
#include <varno/uidgid.h>

/* Releases an entry the current task dequeued (parked for real-time tasks). */
void signal_sigqueue_release(struct sigqueue *q);
/* Frees an entry that is not preallocated, with its charge. */
void signal_sigqueue_free(struct sigqueue *q);
/* Frees an entry parked in tsk's cache. */
void signal_free_cached_sigqueue(struct task_struct *tsk);
bool signal_prepare(int sig, struct task_struct *p, bool force);
bool signal_sig_ignored(struct task_struct *t, int sig, bool force);
/* A user id as the receiver sees it. */
uid_t signal_uid_seen(kuid_t uid);
