/*
 * File-side sockets: so far the wait and notification record the protocol
 * side wakes, and the asynchronous notice sent through it.
 */
#pragma once
#include <varno/types.h>
#include <varno/wait.h>

struct fasync_struct;

/* socket_wq flags: bit numbers. */
#define SOCKWQ_ASYNC_NOSPACE	0 /* a sender found no room and wants a notice when there is */
#define SOCKWQ_ASYNC_WAITDATA	1 /* a reader waits for data */

/* How sock_wake_async notifies. */
enum {
	SOCK_WAKE_IO,
	SOCK_WAKE_WAITD,
	SOCK_WAKE_SPACE,
	SOCK_WAKE_URG,
};

/* Where readers, writers and pollers of a socket sleep; freed after a grace period. */
struct socket_wq {
	wait_queue_head_t wait;
	struct fasync_struct *fasync_list;
	unsigned long flags;
	struct callback_head rcu;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Signal-driven I/O notice: -1 when nobody asked for one, else 0. */
int sock_wake_async(struct socket_wq *wq, int how, int band);
#ifdef __cplusplus
}
#endif
