/*
 * Busy polling: a socket that expects data shortly polls the device queue
 * its packets last came through from the reading task, instead of
 * sleeping until the receive softirq delivers them.
 */
#pragma once
#include <varno/sock.h>
#include <varno/sched.h>
#include <varno/netdevice.h>

/* Busy polling of the receive queue pays only for a task with nothing else to do. */
static inline bool sk_can_busy_loop(const struct sock *sk)
{
	return sk->sk_ll_usec && sk->sk_napi_id && !need_resched() && !signal_pending(current);
}

/*
 * The receive paths note on the socket the polled context its packet came
 * through. A packet that came through none (sent on this host, or from a
 * device without polling) names none: below the first context identifier
 * the field holds the sending processor.
 */
static inline void sk_mark_napi_id(struct sock *sk, const struct sk_buff *skb)
{
	const unsigned int id = skb->napi_id >= MIN_NAPI_ID ? skb->napi_id : 0;

	if (READ_ONCE(sk->sk_napi_id) != id)
		WRITE_ONCE(sk->sk_napi_id, id);
}

#ifdef __cplusplus
extern "C" {
#endif
/* Polls the socket's device queue (once when nonblock); true when its receive queue then holds data. */
bool sk_busy_loop(struct sock *sk, int nonblock);
#ifdef __cplusplus
}
#endif
