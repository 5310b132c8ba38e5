/*
 * What receive offload keeps in a packet while the protocols' callbacks
 * look at it, and how they reach the header of their layer.
 */
#pragma once
#include <varno/netdevice.h>
#include <varno/skbuff.h>

/* A packet's receive-offload state, in its control buffer while offload looks at it. */
struct napi_gro_cb {
	void *frag0;              /* the first fragment's data when all headers lie there */
	unsigned int frag0_len;   /* usable bytes at frag0 */
	int data_offset;          /* the header the current layer examines */
	u16 flush;                /* nonzero: never hold this packet */
	u16 flush_id;             /* IP identifiers did not follow on */
	u16 count;                /* packets merged into this held one */
	u16 gro_remcsum_start;
	unsigned long age;        /* jiffies when first held */
	u16 proto;
	u8 same_flow : 1, encap_mark : 1, csum_valid : 1, csum_cnt : 3, free : 2;
	u8 is_ipv6 : 1, is_fou : 1, is_atomic : 1, recursion_counter : 4;
	__wsum csum;
	struct sk_buff *last;     /* the last packet merged into the fragment list */
};
#define NAPI_GRO_CB(skb) ((struct napi_gro_cb *)(skb)->cb)
#define NAPI_GRO_FREE 1
#define NAPI_GRO_FREE_STOLEN_HEAD 2

/* Where the current layer's header starts, and how much of the packet is left from there. */
static inline unsigned int skb_gro_offset(const struct sk_buff *skb)
{
	return (unsigned int)NAPI_GRO_CB(skb)->data_offset;
}

static inline unsigned int skb_gro_len(const struct sk_buff *skb)
{
	return skb->len - (unsigned int)NAPI_GRO_CB(skb)->data_offset;
}

static inline void skb_gro_pull(struct sk_buff *skb, unsigned int len)
{
	NAPI_GRO_CB(skb)->data_offset += (int)len;
}

/* The header at offset in the first fragment, when hlen bytes of it lie there. */
static inline void *skb_gro_header_fast(struct sk_buff *skb, unsigned int offset)
{
	return (u8 *)NAPI_GRO_CB(skb)->frag0 + offset;
}

static inline bool skb_gro_header_hard(struct sk_buff *skb, unsigned int hlen)
{
	return NAPI_GRO_CB(skb)->frag0_len < hlen;
}

/* The header at offset made linear (hlen bytes from the GRO start), or NULL; fast access is off after it. */
static inline void *skb_gro_header_slow(struct sk_buff *skb, unsigned int hlen, unsigned int offset)
{
	if (!pskb_may_pull(skb, hlen))
		return nullptr;
	NAPI_GRO_CB(skb)->frag0 = nullptr;
	NAPI_GRO_CB(skb)->frag0_len = 0;
	return skb->data + offset;
}

/* The header of the current layer, hlen bytes from the GRO start readable, or NULL. */
static inline void *skb_gro_header(struct sk_buff *skb, unsigned int hlen, unsigned int offset)
{
	void *p = skb_gro_header_fast(skb, offset);

	if (skb_gro_header_hard(skb, hlen))
		p = skb_gro_header_slow(skb, hlen, offset);
	return p;
}

/* A pulled header no longer counts in a running checksum of the data. */
static inline void skb_gro_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	if (NAPI_GRO_CB(skb)->csum_valid)
		NAPI_GRO_CB(skb)->csum = csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(start, (int)len, 0));
}

/*
 * Whether the transport checksum of the data from the GRO offset is bad,
 * with psum the pseudo-header's sum: a device's verdict is used when it
 * gave one, else the sum is computed. A good one leaves the packet marked
 * as checked, so that neither the merged packet nor one dispatched
 * unmerged is summed again.
 */
static inline bool skb_gro_checksum_bad(struct sk_buff *skb, __wsum psum)
{
	if (skb->ip_summed == CHECKSUM_UNNECESSARY && NAPI_GRO_CB(skb)->csum_cnt) {
		NAPI_GRO_CB(skb)->csum_cnt--;
		return false;
	}
	if (NAPI_GRO_CB(skb)->csum_valid) {
		if (csum_fold(csum_add(NAPI_GRO_CB(skb)->csum, psum)))
			return true;
	} else {
		NAPI_GRO_CB(skb)->csum = psum;
		if (__skb_gro_checksum_complete(skb))
			return true;
	}
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	skb->csum_level = 0;
	return false;
}

/* Calls a layer's receive callback, unless encapsulations nest too deep (then: flush). */
static inline struct sk_buff **call_gro_receive(struct sk_buff **(*cb)(struct sk_buff **, struct sk_buff *),
					       struct sk_buff **head, struct sk_buff *skb)
{
	if (unlikely(++NAPI_GRO_CB(skb)->recursion_counter == 15)) {
		NAPI_GRO_CB(skb)->flush |= 1;
		return nullptr;
	}
	return cb(head, skb);
}

/* The network header of a packet under receive offload, in the first fragment when it lies there. */
static inline void *skb_gro_network_header(struct sk_buff *skb)
{
	return (NAPI_GRO_CB(skb)->frag0 ? static_cast<u8 *>(NAPI_GRO_CB(skb)->frag0) : skb->data) +
	       skb_network_offset(skb);
}
