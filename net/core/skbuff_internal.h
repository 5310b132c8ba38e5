/*
 * What the socket-buffer files share among themselves and nobody else
 * needs: the reserve-aware allocation of data areas.
 */
#pragma once
#include <varno/skbuff.h>

/*
 * A data area of size bytes, first without the emergency reserves; only a
 * context allowed to use them asks again, and *pfmemalloc tells which it was.
 */
void *__kmalloc_reserve(size_t size, gfp_t flags, int node, unsigned long ip, bool *pfmemalloc);
#define kmalloc_reserve(size, gfp, node, pfmemalloc) \
	__kmalloc_reserve(size, gfp, node, _RET_IP_, pfmemalloc)

/* The receive flag for a copy of skb: a buffer from the reserves may draw on them again. */
static inline int skb_alloc_rx_flag(const struct sk_buff *skb)
{
	return skb_pfmemalloc(skb) ? SKB_ALLOC_RX : 0;
}
