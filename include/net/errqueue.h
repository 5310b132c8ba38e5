/*
 * Error-queue records of datagram sockets: each rides in the control block
 * of the packet buffer queued on the socket's error queue.
 */
#pragma once
#include <varno/skbuff.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <uapi/varno/errqueue.h>

struct sock;

struct sock_exterr_skb {
	union {
		struct inet_skb_parm h4;
		struct inet6_skb_parm h6;
	} header;
	struct sock_extended_err ee;
	/* From the buffer's network header to the address reported to the reader. */
	u16 addr_offset;
	__be16 port;
};

static inline struct sock_exterr_skb *SKB_EXT_ERR(struct sk_buff *skb)
{
	static_assert(sizeof(struct sock_exterr_skb) <= sizeof(skb->cb));
	return reinterpret_cast<struct sock_exterr_skb *>(skb->cb);
}

extern "C" {
/* Queue a record for the error-queue reader; -ENOMEM over the receive budget (the caller frees it). */
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *sock_dequeue_err_skb(struct sock *sk);
}
