/*
 * The steps of freeing a socket buffer, in line. The exported frees of
 * net/core/skbuff.cpp (kfree_skb, consume_skb, __kfree_skb and the single
 * steps) are made of these bodies; a hot path that frees the buffers it
 * reads may run them in its own body with consume_skb_inline, naming the
 * destructor its buffers usually carry so that it is called directly.
 */
#pragma once
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/slab_fast.h>
#include <varno/mm.h>
#include <varno/page_services.h>
#include <varno/preempt.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/trace_events_skb.h>

/* Releases the route entry, then the security path. */
void skb_drop_route_and_secpath(struct sk_buff *skb);
/* Drops the connection-tracking and bridge-filtering state (see net/core/skbuff.cpp). */
void skb_drop_netfilter_state(struct sk_buff *skb);

/* A head to free is always an allocation of its own (the callers test it for NULL first). */
static __always_inline void __skb_free_head(struct sk_buff *skb)
{
	if (skb->head_frag)
		__free_page_frag(skb->head);
	else
		kfree_inline<true>(skb->head);
}

/* Fragments in the area, or the zero-copy flag set: nr_frags and tx_flags read as one little-endian half-word. */
static __always_inline bool skb_shinfo_frags_or_zerocopy(const struct skb_shared_info *shinfo)
{
	static_assert(offsetof(struct skb_shared_info, tx_flags) == offsetof(struct skb_shared_info, nr_frags) + 1,
		      "the fragment count and the transmit flags are adjacent bytes");
	static_assert(sizeof(shinfo->nr_frags) == 1 && sizeof(shinfo->tx_flags) == 1, "both are single bytes");
	u16 both;

	__builtin_memcpy(&both, reinterpret_cast<const u8 *>(shinfo) + offsetof(struct skb_shared_info, nr_frags),
			 sizeof(both));
	return both & (0xFFu | ((unsigned int)SKBTX_DEV_ZEROCOPY << 8));
}

static __always_inline void __skb_release_data(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	/* A clone shares the area: only the last of its headers frees it. */
	if (skb->cloned &&
	    atomic_sub_return(skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1, &shinfo->dataref))
		return;

	/*
	 * Most areas hold no fragments and no zero-copy pages: the count and the
	 * flag are tested in one load of the two bytes that hold them.
	 */
	if (unlikely(skb_shinfo_frags_or_zerocopy(shinfo))) {
		for (unsigned int i = 0; i < shinfo->nr_frags; i++)
			put_page(shinfo->frags[i].page);

		if (shinfo->tx_flags & SKBTX_DEV_ZEROCOPY) {
			struct ubuf_info *uarg = (struct ubuf_info *)shinfo->destructor_arg;

			if (uarg->callback)
				uarg->callback(uarg, true);
		}
	}
	if (shinfo->frag_list)
		kfree_skb_list(shinfo->frag_list);

	__skb_free_head(skb);
}

/*
 * Known: the destructor the caller's buffers usually carry (called directly
 * then), or none. Body: what runs for a buffer that carries it, Known itself
 * or an inline body of the same steps.
 */
template <auto Known = nullptr, auto Body = Known>
static __always_inline void __skb_release_head_state(struct sk_buff *skb)
{
	/*
	 * Most buffers never picked up a route, a security path or netfilter
	 * state: one test passes the first two, one the other two.
	 */
	if (unlikely(skb->_skb_refdst | (unsigned long)skb->sp))
		skb_drop_route_and_secpath(skb);
	if (skb->destructor) {
		/* It releases socket memory under locks that sleep here (in_irq(), tested in memory). */
		WARN_ON(preempt_count_any(HARDIRQ_MASK));
		if constexpr (skb_no_known_destructor<decltype(Known)>)
			skb->destructor(skb);
		else if (likely(skb->destructor == Known))
			Body(skb);
		else
			skb->destructor(skb);
	}
	if (unlikely((unsigned long)skb->nfct | (unsigned long)skb->nf_bridge))
		skb_drop_netfilter_state(skb);
}

template <auto Known = nullptr, auto Body = Known>
static __always_inline void __skb_release_all(struct sk_buff *skb)
{
	__skb_release_head_state<Known, Body>(skb);
	if (likely(skb->head))
		__skb_release_data(skb);
}

static __always_inline void __kfree_skbmem(struct sk_buff *skb)
{
	struct sk_buff_fclones *fclones;

	switch (skb->fclone) {
	case SKB_FCLONE_UNAVAILABLE:
		kmem_cache_free_inline(skbuff_head_cache, skb);
		return;

	case SKB_FCLONE_ORIG:
		fclones = container_of(skb, struct sk_buff_fclones, skb1);
		/* The partner was never lent: the pair is free at once. */
		if (atomic_read(&fclones->fclone_ref) == 1)
			break;
		if (!atomic_dec_and_test(&fclones->fclone_ref))
			return;
		break;

	default: /* SKB_FCLONE_CLONE */
		fclones = container_of(skb, struct sk_buff_fclones, skb2);
		if (!atomic_dec_and_test(&fclones->fclone_ref))
			return;
		break;
	}
	kmem_cache_free(skbuff_fclone_cache, fclones);
}

/*
 * A buffer that is not a clone, whose head is not a page fragment and that
 * is not one of a clone pair: most buffers a socket frees. The three fields
 * share one byte, so this is one test of it.
 */
static __always_inline bool skb_plain_head(const struct sk_buff *skb)
{
	return !skb->cloned && !skb->head_frag && skb->fclone == SKB_FCLONE_UNAVAILABLE;
}

template <auto Known = nullptr, auto Body = Known>
static __always_inline void __kfree_skb_inline(struct sk_buff *skb)
{
	__skb_release_head_state<Known, Body>(skb);
	/*
	 * A plain buffer (tested once, after its destructor) owns its area
	 * alone, frees its head with kfree and its header to the header cache:
	 * what __skb_release_data and __kfree_skbmem do in that case.
	 */
	if (likely(skb_plain_head(skb))) {
		if (likely(skb->head)) {
			struct skb_shared_info *shinfo = skb_shinfo(skb);

			if (unlikely(skb_shinfo_frags_or_zerocopy(shinfo) || shinfo->frag_list))
				__skb_release_data(skb);
			else
				kfree_inline<true>(skb->head);
		}
		kmem_cache_free_inline(skbuff_head_cache, skb);
		return;
	}
	if (likely(skb->head))
		__skb_release_data(skb);
	__kfree_skbmem(skb);
}

/*
 * kfree_skb_partial() in line: a buffer whose head another took over (a
 * stolen head) gives back its state and its record only, any other is
 * freed whole.
 */
static __always_inline void kfree_skb_partial_inline(struct sk_buff *skb, bool head_stolen)
{
	if (head_stolen) {
		__skb_release_head_state(skb);
		kmem_cache_free(skbuff_head_cache, skb);
	} else {
		__kfree_skb_inline(skb);
	}
}

/* Drop one reference: true when it was the last and the buffer must go. */
static __always_inline bool skb_unref_inline(struct sk_buff *skb)
{
	if (likely(atomic_member_is_one(skb, users)))
		return true;
	return atomic_member_dec_and_test(skb, users);
}

/*
 * consume_skb() in line: the same steps, Known (when given) the destructor
 * called directly, or its steps run in line as Body.
 */
template <auto Known = nullptr, auto Body = Known>
static __always_inline void consume_skb_inline(struct sk_buff *skb)
{
	if (unlikely(!skb))
		return;
	if (!skb_unref_inline(skb))
		return;
	trace_consume_skb(skb);
	__kfree_skb_inline<Known, Body>(skb);
}
