/*
 * What the socket-buffer files share among themselves and nobody else
 * needs: the reserve-aware allocation of data areas.
 */
#pragma once
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/gfp.h>

/*
 * A data area of size bytes, first without the emergency reserves; only a
 * context allowed to use them asks again, and *pfmemalloc tells which it was
 * (the area is then marked as coming from them). *usable is the size the
 * slab granted, slack included.
 */
static inline void *__kmalloc_reserve(size_t size, gfp_t flags, int node, unsigned long ip, bool *pfmemalloc,
				      size_t *usable)
{
	bool ret_pfmemalloc = false;
	void *obj = __kmalloc_node_track_caller_usable(size, flags | __GFP_NOMEMALLOC | __GFP_NOWARN, node, ip, usable);

	if (!obj && gfp_pfmemalloc_allowed(flags)) {
		ret_pfmemalloc = true;
		obj = __kmalloc_node_track_caller_usable(size, flags, node, ip, usable);
	}
	if (pfmemalloc)
		*pfmemalloc = ret_pfmemalloc;
	return obj;
}
#define kmalloc_reserve(size, gfp, node, pfmemalloc, usable) \
	__kmalloc_reserve(size, gfp, node, _RET_IP_, pfmemalloc, usable)

/* The receive flag for a copy of skb: a buffer from the reserves may draw on them again. */
static inline int skb_alloc_rx_flag(const struct sk_buff *skb)
{
	return skb_pfmemalloc(skb) ? SKB_ALLOC_RX : 0;
}
