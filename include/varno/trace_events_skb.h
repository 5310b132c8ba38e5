/*
 * The socket-buffer tracepoints: a buffer freed after an error (with the
 * place that dropped it) and one freed after normal use.
 */
#pragma once
#include <varno/tracepoint.h>

struct sk_buff;

DECLARE_TRACE(kfree_skb, TP_PROTO(struct sk_buff *skb, void *location), TP_ARGS(skb, location))
DECLARE_TRACE(consume_skb, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb))
DECLARE_TRACE(skb_copy_datagram_iovec, TP_PROTO(const struct sk_buff *skb, int len), TP_ARGS(skb, len))
