/*
 * Socket buffers: the header caches, every way of allocating a buffer and
 * the reference rules that free header, data area and page fragments.
 *
 * A header is taken from "skbuff_head_cache", or as the first of a pair
 * from "skbuff_fclone_cache" when the caller expects to clone it soon (the
 * clone then needs no allocation). The data area is one allocation: the
 * linear bytes rounded up to a cache line, then the shared information;
 * whatever slack the slab object has becomes tailroom. Receive buffers of up
 * to a page come from the per-processor page-fragment caches instead, many
 * to one 32 KiB block.
 *
 * `users` counts the references to a header, `dataref` the headers sharing
 * a data area (the high half those that reference only the payload), and
 * `fclone_ref` the headers of a fast-clone pair in use. A holder that is the
 * only one skips the atomic operation: nobody else can race with it.
 */
#include <varno/skbuff.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include "skbuff_internal.h"
#include <varno/netdevice.h>
#include <varno/sock.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/page_services.h>
#include <varno/percpu.h>
#include <varno/locallock.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/trace_events_skb.h>
#include <varno/skbuff_free.h>
#include <varno/skbuff_alloc.h>

constinit struct kmem_cache *skbuff_head_cache;
constinit struct kmem_cache *skbuff_fclone_cache;

constinit int sysctl_max_skb_frags = MAX_SKB_FRAGS;
EXPORT_SYMBOL(sysctl_max_skb_frags);

/* Headers parked by device polling, returned to the cache 64 at a time. */
#define NAPI_SKB_CACHE_SIZE 64

struct napi_alloc_cache {
	struct page_frag_cache page;
	unsigned int skb_count;
	void *skb_cache[NAPI_SKB_CACHE_SIZE];
};

DEFINE_PER_CPU(struct page_frag_cache, netdev_alloc_cache);
DEFINE_PER_CPU(struct napi_alloc_cache, napi_alloc_cache);
DEFINE_LOCAL_IRQ_LOCK(netdev_alloc_lock);
DEFINE_LOCAL_IRQ_LOCK(napi_alloc_cache_lock);

/* ---- allocation ---- */

struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int flags, int node)
{
	return __alloc_skb_inline(size, gfp_mask, flags, node, _RET_IP_);
}
EXPORT_SYMBOL(__alloc_skb);

struct sk_buff *alloc_skb_plain(unsigned int size, gfp_t gfp_mask)
{
	return __alloc_skb_inline(size, gfp_mask, 0, NUMA_NO_NODE, _RET_IP_);
}
EXPORT_SYMBOL(alloc_skb_plain);

struct sk_buff *alloc_skb_fclone_plain(unsigned int size, gfp_t gfp_mask)
{
	return __alloc_skb_inline(size, gfp_mask, SKB_ALLOC_FCLONE, NUMA_NO_NODE, _RET_IP_);
}
EXPORT_SYMBOL(alloc_skb_fclone_plain);

struct sk_buff *__alloc_skb_head(gfp_t gfp_mask, int node)
{
	struct sk_buff *skb = (struct sk_buff *)kmem_cache_alloc_node(skbuff_head_cache, gfp_mask & ~__GFP_DMA, node);

	if (!skb)
		return nullptr;
	skb_zero_header(skb);
	skb->head = nullptr;
	skb->truesize = sizeof(struct sk_buff);
	atomic_set(&skb->users, 1);
	skb->mac_header = (u16)~0U;
	return skb;
}

struct sk_buff *__build_skb(void *data, unsigned int frag_size)
{
	unsigned int size = frag_size ? frag_size : (unsigned int)ksize(data);
	struct sk_buff *skb;

	/* An area without room for the shared information cannot be a buffer. */
	if (WARN_ON(size < SKB_SHINFO_RECORD_SIZE))
		return nullptr;
	skb = (struct sk_buff *)kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_header_init(skb, data, (unsigned int)SKB_WITH_OVERHEAD(size), size + SKB_HEAD_RECORD_SIZE);
	skb_shinfo_init(skb);
	return skb;
}

static bool skb_page_from_reserves(const void *data)
{
	return skb_page_is_pfmemalloc(virt_to_page(data));
}

struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
	struct sk_buff *skb = __build_skb(data, frag_size);

	if (skb && frag_size) {
		skb->head_frag = 1;
		if (skb_page_from_reserves(data))
			skb->pfmemalloc = 1;
	}
	return skb;
}
EXPORT_SYMBOL(build_skb);

void *netdev_alloc_frag(unsigned int fragsz)
{
	void *data;

	local_lock(netdev_alloc_lock);
	data = __alloc_page_frag(this_cpu_ptr(&netdev_alloc_cache), fragsz, GFP_ATOMIC | __GFP_COLD);
	local_unlock(netdev_alloc_lock);
	return data;
}
EXPORT_SYMBOL(netdev_alloc_frag);

void *napi_alloc_frag(unsigned int fragsz)
{
	void *data;

	local_lock(napi_alloc_cache_lock);
	data = __alloc_page_frag(&this_cpu_ptr(&napi_alloc_cache)->page, fragsz, GFP_ATOMIC | __GFP_COLD);
	local_unlock(napi_alloc_cache_lock);
	return data;
}
EXPORT_SYMBOL(napi_alloc_frag);

/* The largest receive request (headroom included) that a page fragment serves. */
#define SKB_FRAG_MAX_LEN SKB_WITH_OVERHEAD(PAGE_SIZE)

/* Whether a receive buffer of len bytes (headroom included) goes to __alloc_skb. */
static bool skb_rx_needs_slab(unsigned int len, gfp_t gfp_mask)
{
	return len > SKB_FRAG_MAX_LEN || (gfp_mask & (__GFP_DIRECT_RECLAIM | __GFP_DMA));
}

/* Wrap a page fragment of the receive path; the fragment goes back when no header can be had. */
static struct sk_buff *skb_wrap_rx_frag(void *data, unsigned int fragsz, bool pfmemalloc)
{
	struct sk_buff *skb;

	if (unlikely(!data))
		return nullptr;
	skb = __build_skb(data, fragsz);
	if (unlikely(!skb)) {
		__free_page_frag(data);
		return nullptr;
	}
	if (pfmemalloc)
		skb->pfmemalloc = 1;
	skb->head_frag = 1;
	return skb;
}

/*
 * A receive buffer of len bytes after NET_SKB_PAD of headroom: a page
 * fragment from this processor's cache (the polling one when napi) unless
 * the size or the mask calls for the slab.
 */
static struct sk_buff *skb_alloc_rx(unsigned int len, gfp_t gfp_mask, bool napi)
{
	struct page_frag_cache *nc;
	struct sk_buff *skb;
	bool pfmemalloc;
	void *data;

	len += NET_SKB_PAD;
	if (skb_rx_needs_slab(len, gfp_mask)) {
		skb = __alloc_skb(len, gfp_mask, SKB_ALLOC_RX, NUMA_NO_NODE);
	} else {
		len = (unsigned int)(SKB_DATA_ALIGN(len) + SKB_SHINFO_RECORD_SIZE);
		if (sk_memalloc_socks())
			gfp_mask |= __GFP_MEMALLOC;

		/* Two locks, two caches: explicit calls rather than a guard. */
		if (napi) {
			local_lock(napi_alloc_cache_lock);
			nc = &this_cpu_ptr(&napi_alloc_cache)->page;
		} else {
			local_lock(netdev_alloc_lock);
			nc = this_cpu_ptr(&netdev_alloc_cache);
		}
		data = __alloc_page_frag(nc, len, gfp_mask);
		pfmemalloc = nc->pfmemalloc;
		if (napi)
			local_unlock(napi_alloc_cache_lock);
		else
			local_unlock(netdev_alloc_lock);

		skb = skb_wrap_rx_frag(data, len, pfmemalloc);
	}
	if (skb)
		skb_reserve(skb, NET_SKB_PAD);
	return skb;
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp_mask)
{
	struct sk_buff *skb = skb_alloc_rx(len, gfp_mask, false);

	if (skb)
		skb->dev = dev;
	return skb;
}
EXPORT_SYMBOL(__netdev_alloc_skb);

struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int len, gfp_t gfp_mask)
{
	struct sk_buff *skb = skb_alloc_rx(len, gfp_mask, true);

	if (skb)
		skb->dev = napi->dev;
	return skb;
}
EXPORT_SYMBOL(__napi_alloc_skb);

/* ---- freeing ---- */

/* The steps of a free are in skbuff_free.h; the exported entry points below are made of them. */
void skb_free_head(struct sk_buff *skb)
{
	__skb_free_head(skb);
}

void skb_release_data(struct sk_buff *skb)
{
	__skb_release_data(skb);
}

namespace {

__always_inline void drop_route_and_secpath(struct sk_buff *skb)
{
	skb_dst_drop(skb);
	secpath_reset(skb);
}

/*
 * FIXME: release the connection-tracking entry and the bridge-filtering
 * state here once connection tracking or bridge filtering is built to
 * attach them; until then a buffer that carries one was corrupted: it is
 * reported and the field cleared.
 */
__always_inline void drop_netfilter_state(struct sk_buff *skb)
{
	WARN_ONCE(skb->nfct || skb->nf_bridge, "skbuff: buffer carries state nothing attaches yet\n");
	skb->nfct = nullptr;
	skb->nf_bridge = nullptr;
}

/* Route, security path, then the netfilter state: what a buffer learned on its way, in one call. */
void skb_drop_foreign_state(struct sk_buff *skb)
{
	drop_route_and_secpath(skb);
	drop_netfilter_state(skb);
}

} // namespace

void skb_drop_route_and_secpath(struct sk_buff *skb)
{
	drop_route_and_secpath(skb);
}

void skb_drop_netfilter_state(struct sk_buff *skb)
{
	drop_netfilter_state(skb);
}

/* Forget what the buffer learned on its way so far, before another device (or namespace, xnet) takes it. */
void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
	skb->tstamp = 0;
	skb->pkt_type = PACKET_HOST;
	skb->skb_iif = 0;
	skb->ignore_df = 0;
	skb_drop_foreign_state(skb);
	skb->nf_trace = 0;
	if (!xnet)
		return;
	skb->ipvs_property = 0;
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
		skb->sk = nullptr;
	} else {
		BUG_ON(skb->sk);
	}
	skb->mark = 0;
}
EXPORT_SYMBOL_GPL(skb_scrub_packet);

void skb_release_head_state(struct sk_buff *skb)
{
	__skb_release_head_state(skb);
}

void skb_release_all(struct sk_buff *skb)
{
	__skb_release_all(skb);
}

void kfree_skbmem(struct sk_buff *skb)
{
	__kfree_skbmem(skb);
}

void __kfree_skb(struct sk_buff *skb)
{
	__kfree_skb_inline(skb);
}
EXPORT_SYMBOL(__kfree_skb);

DEFINE_TRACE(kfree_skb);
EXPORT_SYMBOL(__tracepoint_kfree_skb);
DEFINE_TRACE(consume_skb);

void kfree_skb(struct sk_buff *skb)
{
	if (unlikely(!skb))
		return;
	if (!skb_unref_inline(skb))
		return;
	trace_kfree_skb(skb, __builtin_return_address(0));
	__kfree_skb_inline(skb);
}
EXPORT_SYMBOL(kfree_skb);

void consume_skb(struct sk_buff *skb)
{
	consume_skb_inline(skb);
}
EXPORT_SYMBOL(consume_skb);

void kfree_skb_list(struct sk_buff *segs)
{
	while (segs) {
		struct sk_buff *next = segs->next;

		kfree_skb(segs);
		segs = next;
	}
}
EXPORT_SYMBOL(kfree_skb_list);

void kfree_skb_partial(struct sk_buff *skb, bool head_stolen)
{
	kfree_skb_partial_inline(skb, head_stolen);
}
EXPORT_SYMBOL(kfree_skb_partial);

void __kfree_skb_flush(void)
{
	struct napi_alloc_cache *nc;

	local_lock(napi_alloc_cache_lock);
	nc = this_cpu_ptr(&napi_alloc_cache);
	if (nc->skb_count) {
		kmem_cache_free_bulk(skbuff_head_cache, nc->skb_count, nc->skb_cache);
		nc->skb_count = 0;
	}
	local_unlock(napi_alloc_cache_lock);
}

/* Park the released header; a full array goes back in one bulk free. */
static void _kfree_skb_defer(struct sk_buff *skb)
{
	struct napi_alloc_cache *nc;

	skb_release_all(skb);

	local_lock(napi_alloc_cache_lock);
	nc = this_cpu_ptr(&napi_alloc_cache);
	nc->skb_cache[nc->skb_count++] = skb;
	if (unlikely(nc->skb_count == NAPI_SKB_CACHE_SIZE)) {
		kmem_cache_free_bulk(skbuff_head_cache, NAPI_SKB_CACHE_SIZE, nc->skb_cache);
		nc->skb_count = 0;
	}
	local_unlock(napi_alloc_cache_lock);
}

void __kfree_skb_defer(struct sk_buff *skb)
{
	_kfree_skb_defer(skb);
}

void napi_consume_skb(struct sk_buff *skb, int budget)
{
	if (unlikely(!skb))
		return;

	/* Not called from device polling: the any-context free. */
	if (unlikely(!budget)) {
		dev_consume_skb_any(skb);
		return;
	}
	if (!skb_unref_inline(skb))
		return;
	trace_consume_skb(skb);

	/* A pair goes back to its own cache. */
	if (skb->fclone != SKB_FCLONE_UNAVAILABLE) {
		__kfree_skb(skb);
		return;
	}
	_kfree_skb_defer(skb);
}
EXPORT_SYMBOL(napi_consume_skb);

unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
	unsigned char *data = skb->data;

	if (!skb_pull(skb, len))
		return nullptr;
	skb_postpull_rcsum(skb, data, len);
	return skb->data;
}
EXPORT_SYMBOL_GPL(skb_pull_rcsum);

void __init skb_init(void)
{
	skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(struct sk_buff), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(struct sk_buff_fclones), 0,
						SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	local_irq_lock_init(netdev_alloc_lock);
	local_irq_lock_init(napi_alloc_cache_lock);
}
