/*
 * A socket's poll joins the socket's wait queue before it reads the
 * socket's state. The full barrier between the two pairs with the one a
 * waker takes between changing that state and looking for sleepers
 * (skwq_has_sleeper): either the poll sees the change or the waker sees
 * the poll's entry.
 */
#pragma once
#include <varno/atomic.h>
#include <varno/poll.h>

static inline void sock_poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	if (!poll_does_not_wait(p)) {
		poll_wait(filp, wait_address, p);
		smp_mb();
	}
}
