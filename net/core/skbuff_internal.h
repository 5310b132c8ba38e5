/*
 * What the socket-buffer files share among themselves and nobody else
 * needs: the reserve-aware allocation of data areas (its body in
 * varno/skbuff_alloc.h).
 */
#pragma once
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include <varno/skbuff_alloc.h>

#define kmalloc_reserve(size, gfp, node, pfmemalloc, usable) \
	__kmalloc_reserve(size, gfp, node, _RET_IP_, pfmemalloc, usable)

/* The receive flag for a copy of skb: a buffer from the reserves may draw on them again. */
static inline int skb_alloc_rx_flag(const struct sk_buff *skb)
{
	return skb_pfmemalloc(skb) ? SKB_ALLOC_RX : 0;
}
