/*
 * skb_clone() with its body in line, for the one path that clones a buffer
 * on every operation (TCP's transmit of each new segment, which keeps the
 * original on its write queue); skb_clone() is this same body for every
 * other caller. In line, the fields the clone clears and its new owner sets
 * at once are written once.
 */
#pragma once
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <net/dst.h>
#include <net/xfrm.h>

/* The header fields a copy of a header takes from the original. */
static __always_inline void copy_skb_header_inline(struct sk_buff *n, const struct sk_buff *old)
{
	n->tstamp = old->tstamp;
	n->dev = old->dev;
	__builtin_memcpy(n->cb, old->cb, sizeof(old->cb));
	/*
	 * FIXME: take connection-tracking and bridge-filtering references once
	 * either is built; nothing attaches that state to a buffer yet.
	 */
	skb_dst_copy(n, old);
	n->sp = secpath_get(old->sp);
	n->nfct = old->nfct;
	n->nf_bridge = old->nf_bridge;
	n->queue_mapping = old->queue_mapping;
	__builtin_memcpy((char *)n + offsetof(struct sk_buff, headers_start),
			 (const char *)old + offsetof(struct sk_buff, headers_start),
			 offsetof(struct sk_buff, headers_end) - offsetof(struct sk_buff, headers_start));
}

/* n becomes a second header over skb's data area. */
static __always_inline struct sk_buff *skb_clone_into(struct sk_buff *n, struct sk_buff *skb)
{
	/* Read before n is written: the flag bits of n then take one store. */
	const u8 head_frag = skb->head_frag;

	n->next = n->prev = nullptr;
	n->sk = nullptr;
	copy_skb_header_inline(n, skb);

	n->len = skb->len;
	n->data_len = skb->data_len;
	n->mac_len = skb->mac_len;
	n->hdr_len = skb->nohdr ? (u16)skb_headroom(skb) : skb->hdr_len;
	n->cloned = 1;
	n->nohdr = 0;
	/* Not inherited; a header from the cache would otherwise keep stale bits. */
	n->peeked = 0;
	n->xmit_more = 0;
	n->destructor = nullptr;
	n->tail = skb->tail;
	n->end = skb->end;
	n->head = skb->head;
	n->head_frag = head_frag;
	n->data = skb->data;
	n->truesize = skb->truesize;
	atomic_set(&n->users, 1);

	atomic_inc(&skb_shinfo(skb)->dataref);
	skb->cloned = 1;
	return n;
}

static __always_inline struct sk_buff *skb_clone_inline(struct sk_buff *skb, gfp_t gfp_mask)
{
	struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);
	struct sk_buff *n;

	if (skb_orphan_frags(skb, gfp_mask))
		return nullptr;

	/* Only the owner of the first header can lend the partner: no race on fclone_ref. */
	if (skb->fclone == SKB_FCLONE_ORIG && atomic_read(&fclones->fclone_ref) == 1) {
		n = &fclones->skb2;
		atomic_set(&fclones->fclone_ref, 2);
	} else {
		if (skb_pfmemalloc(skb))
			gfp_mask |= __GFP_MEMALLOC;
		n = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, gfp_mask);
		if (!n)
			return nullptr;
		n->fclone = SKB_FCLONE_UNAVAILABLE;
	}
	return skb_clone_into(n, skb);
}
