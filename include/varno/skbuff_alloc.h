/*
 * The steps of allocating a socket buffer, in line. The exported
 * allocations of net/core/skbuff.cpp (__alloc_skb, alloc_skb_plain,
 * alloc_skb_fclone_plain) and the send allocations of net/core/sock_mem.cpp
 * (sock_alloc_send_pskb, sock_alloc_send_skb) are made of these bodies; a
 * hot send path may run the send allocation in its own body with
 * sock_alloc_send_inline.
 */
#pragma once
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/slab.h>
#include <varno/slab_fast.h>
#include <varno/gfp.h>
#include <varno/compiler.h>

/*
 * A data area of size bytes, first without the emergency reserves; only a
 * context allowed to use them asks again, and *pfmemalloc tells which it was
 * (the area is then marked as coming from them). *usable is the size the
 * slab granted, slack included. ip is the area's owner (the caller's address).
 */
static __always_inline void *__kmalloc_reserve(size_t size, gfp_t flags, int node, unsigned long ip, bool *pfmemalloc,
				      size_t *usable)
{
	bool ret_pfmemalloc = false;
	void *obj = kmalloc_track_caller_usable_inline(size, flags | __GFP_NOMEMALLOC | __GFP_NOWARN, node, ip, usable);

	if (!obj && gfp_pfmemalloc_allowed(flags)) {
		ret_pfmemalloc = true;
		obj = __kmalloc_node_track_caller_usable(size, flags, node, ip, usable);
	}
	if (pfmemalloc)
		*pfmemalloc = ret_pfmemalloc;
	return obj;
}

/* The header bytes a fresh buffer has zeroed: everything before the layout fields. */
constexpr size_t SKB_HEADER_ZEROED = offsetof(struct sk_buff, tail);
static_assert(SKB_HEADER_ZEROED % sizeof(u64) == 0, "the zeroed part of a header is whole words");

/*
 * Zero a header up to the layout fields. The size is fixed and the zeroing
 * is written as that many word stores, unrolled: a string store would
 * repeat once per word.
 */
static __always_inline void skb_zero_header(struct sk_buff *skb)
{
	u64 *word = reinterpret_cast<u64 *>(skb);

#pragma GCC unroll 64
	for (size_t i = 0; i < SKB_HEADER_ZEROED / sizeof(u64); i++)
		word[i] = 0;
}

/*
 * The zeroing of a fresh header with data: the last zeroed word holds the
 * MAC and transport header offsets, which start unset (0xFFFF), so that
 * word is stored once with them in it.
 */
static __always_inline void skb_zero_header_unset_offsets(struct sk_buff *skb)
{
	constexpr size_t last = SKB_HEADER_ZEROED / sizeof(u64) - 1;
	constexpr u16 unset = (u16)~0U;
	static_assert(offsetof(struct sk_buff, mac_header) / sizeof(u64) == last &&
			      offsetof(struct sk_buff, transport_header) / sizeof(u64) == last,
		      "the MAC and transport header offsets are in the last zeroed word");
	u64 *word = reinterpret_cast<u64 *>(skb);
	u64 offsets = 0;

#pragma GCC unroll 64
	for (size_t i = 0; i < last; i++)
		word[i] = 0;
	__builtin_memcpy(reinterpret_cast<u8 *>(&offsets) + offsetof(struct sk_buff, mac_header) - last * sizeof(u64),
			 &unset, sizeof(unset));
	__builtin_memcpy(reinterpret_cast<u8 *>(&offsets) + offsetof(struct sk_buff, transport_header) -
				 last * sizeof(u64),
			 &unset, sizeof(unset));
	word[last] = offsets;
}

/* A fresh header: zeroed up to the layout fields, one user, no headers set. */
static __always_inline void skb_header_init(struct sk_buff *skb, void *data, unsigned int size,
					    unsigned int truesize)
{
	skb_zero_header_unset_offsets(skb);
	skb->truesize = truesize;
	atomic_set(&skb->users, 1);
	skb->head = (unsigned char *)data;
	skb->data = (unsigned char *)data;
	skb_reset_tail_pointer(skb);
	skb->end = size;
}

/* A fresh data area: the shared information before dataref zeroed, one reference. */
static __always_inline void skb_shinfo_init(struct sk_buff *skb)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);

	__builtin_memset(shinfo, 0, offsetof(struct skb_shared_info, dataref));
	atomic_set(&shinfo->dataref, 1);
}

/*
 * The body of __alloc_skb. Flags and node known to the caller fold the
 * tests away (alloc_skb's: no flags, any node). ip is the data area's owner.
 */
static __always_inline struct sk_buff *__alloc_skb_inline(unsigned int size, gfp_t gfp_mask, int flags, int node,
							   unsigned long ip)
{
	struct kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
	struct sk_buff *skb;
	bool pfmemalloc;
	size_t area, granted;
	u8 *data;

	/* The flag first: a caller's constant flags then skip the key's read. */
	if ((flags & SKB_ALLOC_RX) && sk_memalloc_socks())
		gfp_mask |= __GFP_MEMALLOC;

	/* Headers never need DMA memory. */
	skb = (struct sk_buff *)kmem_cache_alloc_node_inline(cache, gfp_mask & ~__GFP_DMA, node);
	if (!skb)
		return nullptr;

	/* Sized wide: a request near 4 GiB must fail, not wrap to a small area. */
	area = SKB_DATA_ALIGN((size_t)size) + SKB_SHINFO_RECORD_SIZE;
	data = (u8 *)__kmalloc_reserve(area, gfp_mask, node, ip, &pfmemalloc, &granted);
	if (!data) {
		kmem_cache_free(cache, skb);
		return nullptr;
	}
	/* The slab's slack becomes tailroom. */
	size = (unsigned int)SKB_WITH_OVERHEAD(granted);

	skb_header_init(skb, data, size, SKB_TRUESIZE(size));
	skb->pfmemalloc = pfmemalloc;
	skb_shinfo_init(skb);

	if (flags & SKB_ALLOC_FCLONE) {
		struct sk_buff_fclones *fclones = container_of(skb, struct sk_buff_fclones, skb1);

		skb->fclone = SKB_FCLONE_ORIG;
		atomic_set(&fclones->fclone_ref, 1);
		fclones->skb2.fclone = SKB_FCLONE_CLONE;
		fclones->skb2.pfmemalloc = pfmemalloc;
	}
	return skb;
}

/*
 * Charge a transmit buffer that has no owner (a fresh one, or one just
 * orphaned), with destructor as its release: sock_wfree, or a family's own
 * that ends in sock_wfree's steps and would replace it at once. A socket
 * that is not a full socket only keeps a reference.
 */
static __always_inline void skb_charge_w(struct sk_buff *skb, struct sock *sk,
					 void (*destructor)(struct sk_buff *) = sock_wfree)
{
	/*
	 * Owner and destructor are stored before the socket is read: a fresh
	 * header's zeroes under them are then overwritten with no read in
	 * between, and are not stored at all.
	 */
	skb->sk = sk;
	skb->destructor = destructor;
	/* The state is read once (sk_fullsock() would read it for each kind). */
	const unsigned char state = sk->sk_state;

	if (unlikely(state == TCP_TIME_WAIT || state == TCP_NEW_SYN_RECV)) {
		/* A TIME-WAIT record or a request goes back to its own kind's release. */
		skb->destructor = sock_edemux;
		sock_hold(sk);
		return;
	}
	if (sk->sk_txhash) {
		skb->hash = sk->sk_txhash;
		skb->l4_hash = 1;
	}
	atomic_add((int)skb->truesize, &sk->sk_wmem_alloc);
}

/*
 * Until there is send room: 0, or the error that ends the wait (a pending
 * socket error, the send side shut, no time left or a signal).
 */
int sock_wait_send_room(struct sock *sk, int noblock);

/* No control block to fill: the fresh buffer goes to its charge as allocated. */
struct skb_no_cb_fill {
	__always_inline void operator()(struct sk_buff *) const {}
};

/*
 * A buffer of header_len linear bytes and data_len bytes in page fragments
 * (pages of order up to max_page_order, each fragment filled from its
 * start), charged to sk at its true size, waiting up to the send time-out
 * for room. A socket without an error, with its send side open and room
 * left goes straight to the allocation; any other goes through the wait,
 * which makes the same tests again in the same order. ip is the data
 * area's owner. fill_cb writes the caller's control block into the new
 * buffer, which nobody else can see yet; a linear buffer's is written
 * before its charge, beside the header's zeroing, so that those words are
 * stored once with the caller's values instead of zeroed and written
 * again after the charge's atomic add. destructor is the one the charge
 * installs (see skb_charge_w).
 */
template <typename FillCb = skb_no_cb_fill>
static __always_inline struct sk_buff *sock_alloc_send_inline(struct sock *sk, unsigned long header_len,
							      unsigned long data_len, int noblock, int *errcode,
							      int max_page_order, unsigned long ip,
							      FillCb fill_cb = FillCb{},
							      void (*destructor)(struct sk_buff *) = sock_wfree)
{
	struct sk_buff *skb;
	int err;

	if (unlikely(READ_ONCE(sk->sk_err) || (sk->sk_shutdown & SEND_SHUTDOWN) ||
		     sk_wmem_alloc_get(sk) >= sk->sk_sndbuf)) {
		err = sock_wait_send_room(sk, noblock);
		if (err)
			goto failure;
	}

	if (data_len) {
		skb = alloc_skb_with_frags(header_len, data_len, max_page_order, &err, sk->sk_allocation);
		if (!skb)
			goto failure;
		/* A new buffer has neither owner nor destructor: nothing to orphan. */
		skb_charge_w(skb, sk, destructor);
		fill_cb(skb);
		return skb;
	}
	/* Linear only: the head as alloc_skb_with_frags would allocate it, without its page loop. */
	skb = __alloc_skb_inline((unsigned int)header_len, skb_frags_head_gfp(sk->sk_allocation), 0, NUMA_NO_NODE,
				 ip);
	if (!skb) {
		err = -ENOBUFS;
		goto failure;
	}
	/* Here, beside the zeroing, so that the words it writes are stored once. */
	fill_cb(skb);
	skb_charge_w(skb, sk, destructor);
	return skb;

failure:
	*errcode = err;
	return nullptr;
}
