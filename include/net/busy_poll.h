/*
 * Busy polling: a socket that expects data shortly polls the device queue
 * its packets last came through from the reading task, instead of
 * sleeping until the receive softirq delivers them.
 */
#pragma once
#include <varno/sock.h>
#include <varno/sched.h>

/* Busy polling of the receive queue pays only for a task with nothing else to do. */
static inline bool sk_can_busy_loop(const struct sock *sk)
{
	return sk->sk_ll_usec && sk->sk_napi_id && !need_resched() && !signal_pending(current);
}

#ifdef __cplusplus
extern "C" {
#endif
/* Polls the socket's device queue (once when nonblock); true when its receive queue then holds data. */
bool sk_busy_loop(struct sock *sk, int nonblock);
#ifdef __cplusplus
}
#endif
