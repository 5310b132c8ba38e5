/*
 * The network device layer's tracepoints: a buffer queued for sending,
 * handed to the driver and sent; a received buffer at the entry of each
 * receive function, queued on a backlog and taken by the core receive
 * path; and each poll of a NAPI context with its work and budget.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

struct sk_buff;
struct net_device;
struct napi_struct;

DECLARE_TRACE(net_dev_queue, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb))
DECLARE_TRACE(net_dev_start_xmit, TP_PROTO(const struct sk_buff *skb, const struct net_device *dev), TP_ARGS(skb, dev))
DECLARE_TRACE(net_dev_xmit, TP_PROTO(struct sk_buff *skb, int rc, struct net_device *dev, unsigned int skb_len),
	      TP_ARGS(skb, rc, dev, skb_len))
DECLARE_TRACE(netif_rx_entry, TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb))
DECLARE_TRACE(netif_rx_ni_entry, TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb))
DECLARE_TRACE(netif_receive_skb_entry, TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb))
DECLARE_TRACE(napi_gro_receive_entry, TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb))
DECLARE_TRACE(napi_gro_frags_entry, TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb))
DECLARE_TRACE(netif_rx, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb))
DECLARE_TRACE(netif_receive_skb, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb))
DECLARE_TRACE(napi_poll, TP_PROTO(struct napi_struct *napi, int work, int budget), TP_ARGS(napi, work, budget))
