/*
 * tcp_wfree() in line, for the loopback device's transmit, which frees
 * nearly every TCP segment sent through "lo"; tcp_wfree() is this same body
 * for every other caller. Putting a throttled sender on its processor's
 * restart list stays out of line.
 */
#pragma once
#include <varno/tcp.h>
#include <varno/sock.h>
#include <varno/percpu.h>
#include <varno/bitops.h>
#include <varno/sched.h>

/* This processor's softirq thread (kernel/softirq.cpp). */
extern "C" {
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);
}

/* Lists a throttled sender for this processor's restart tasklet (tcp_output.cpp). */
void tcp_wfree_restart(struct tcp_sock *tp);

static __always_inline void tcp_wfree_inline(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	struct tcp_sock *tp = tcp_sk(sk);

	/* One byte of the charge stays: the reference that keeps the socket while it waits for the tasklet. */
	int wmem = atomic_sub_return((int)skb->truesize - 1, &sk->sk_wmem_alloc);

	/* Under softirq load the queue drains further before the sender is woken. */
	if (wmem >= (int)SKB_TRUESIZE(1) && this_cpu_read(ksoftirqd) == current)
		goto out;
	if (test_and_clear_bit(TSQ_THROTTLED, &tp->tsq_flags) && !test_and_set_bit(TSQ_QUEUED, &tp->tsq_flags)) {
		tcp_wfree_restart(tp);
		return;
	}
out:
	/* sk_free's step in line: the last byte of the charge may be the last hold on the socket. */
	if (atomic_dec_and_test(&sk->sk_wmem_alloc))
		__sk_free(sk);
}
