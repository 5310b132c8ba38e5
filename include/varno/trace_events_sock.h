/*
 * Sockets out of room: a memory charge the protocol's limits refused, a
 * full receive queue; and a UDP datagram whose queueing failed.
 */
#pragma once
#include <varno/tracepoint.h>

struct sock;
struct proto;
struct sk_buff;

DECLARE_TRACE(sock_exceed_buf_limit, TP_PROTO(struct sock *sk, struct proto *prot, long allocated),
	      TP_ARGS(sk, prot, allocated))
DECLARE_TRACE(sock_rcvqueue_full, TP_PROTO(struct sock *sk, struct sk_buff *skb), TP_ARGS(sk, skb))
DECLARE_TRACE(udp_fail_queue_rcv_skb, TP_PROTO(int rc, struct sock *sk), TP_ARGS(rc, sk))
