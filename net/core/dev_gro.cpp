/*
 * Receive offload: a polling driver hands packets one by one to
 * napi_gro_receive (or fills page fragments for napi_gro_frags), and
 * consecutive packets of one flow are merged into one large packet before
 * dispatch. Each context holds at most eight packets waiting for more of
 * their flow; the protocols' offload callbacks compare headers, merge and
 * fix the headers up at the end.
 *
 * Everything here runs in the context's poll, which only the owner of its
 * SCHED bit executes: the held list and the fragment buffer need no lock.
 */
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/skbuff.h>
#include <varno/rculist.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/checksum.h>
#include <net/dst.h>
#include <net/gro.h>
#include <varno/net_utils.h>
#include "dev_internal.h"
#include <varno/trace_events_net.h>

DEFINE_TRACE(napi_gro_receive_entry);
DEFINE_TRACE(napi_gro_frags_entry);

/* Every protocol's offload record, by priority; read under RCU. */
LIST_HEAD(offload_base);

namespace {

constexpr unsigned int MAX_GRO_SKBS = 8;
/* The fragment buffer's head; a reused one gets its usual headroom back. */
constexpr unsigned int GRO_MAX_HEAD = 304;
constexpr unsigned int NET_SKB_PAD_GRO = 64;

DEFINE_SPINLOCK(offload_lock);

/* Fast header access: the first fragment when the linear part is empty at the link-layer header. */
void skb_gro_reset_offset(struct sk_buff *skb)
{
	const struct skb_shared_info *pinfo = skb_shinfo(skb);
	const skb_frag_t *frag0 = &pinfo->frags[0];

	NAPI_GRO_CB(skb)->data_offset = 0;
	NAPI_GRO_CB(skb)->frag0 = nullptr;
	NAPI_GRO_CB(skb)->frag0_len = 0;
	if (skb_mac_header(skb) == skb_tail_pointer(skb) && pinfo->nr_frags) {
		NAPI_GRO_CB(skb)->frag0 = skb_frag_address(frag0);
		unsigned int room = (unsigned int)(skb_end_pointer(skb) - skb_tail_pointer(skb));
		unsigned int size = skb_frag_size(frag0);
		NAPI_GRO_CB(skb)->frag0_len = size < room ? size : room;
	}
}

/* Moves grow bytes of header from the first fragment into the linear part. */
void gro_pull_from_frag0(struct sk_buff *skb, unsigned int grow)
{
	struct skb_shared_info *pinfo = skb_shinfo(skb);

	BUG_ON(skb->end - skb->tail < grow);
	memcpy(skb_tail_pointer(skb), NAPI_GRO_CB(skb)->frag0, grow);
	skb->data_len -= grow;
	skb->tail += grow;
	pinfo->frags[0].page_offset += grow;
	skb_frag_size_sub(&pinfo->frags[0], (int)grow);
	if (unlikely(!skb_frag_size(&pinfo->frags[0]))) {
		skb_frag_unref(skb, 0);
		memmove(pinfo->frags, pinfo->frags + 1, --pinfo->nr_frags * sizeof(pinfo->frags[0]));
	}
}

/* Whether a held packet and a new one come from the same link: device, tag and link-layer header. */
bool same_link(const struct sk_buff *p, const struct sk_buff *skb)
{
	if (p->dev != skb->dev || p->vlan_tci != skb->vlan_tci)
		return false;
	/* No route here carries tunnel metadata: a route on either packet is no difference. */
	unsigned int maclen = skb->dev->hard_header_len;
	return !memcmp(skb_mac_header(p), skb_mac_header(skb), maclen);
}

/* Clear the per-round state of every held packet; mark those of the new packet's flow. */
void gro_list_prepare(struct napi_struct *napi, struct sk_buff *skb)
{
	u32 hash = skb_get_hash_raw(skb);

	for (struct sk_buff *p = napi->gro_list; p; p = p->next) {
		NAPI_GRO_CB(p)->flush = 0;
		if (hash != skb_get_hash_raw(p)) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		NAPI_GRO_CB(p)->same_flow = same_link(p, skb) ? 1 : 0;
	}
}

struct packet_offload *first_offload(__be16 type, bool receive)
{
	struct packet_offload *ptype;

	list_for_each_entry_rcu(ptype, &offload_base, list) {
		if (ptype->type != type)
			continue;
		if (receive ? ptype->callbacks.gro_receive != nullptr : ptype->callbacks.gro_complete != nullptr)
			return ptype;
	}
	return nullptr;
}

gro_result_t dev_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	enum gro_result ret;
	struct sk_buff **pp = nullptr;

	if (!(skb->dev->features & NETIF_F_GRO) || skb_shinfo(skb)->gso_size || skb_shinfo(skb)->frag_list ||
	    skb->csum_bad)
		return GRO_NORMAL;

	gro_list_prepare(napi, skb);

	rcu_read_lock();
	struct packet_offload *ptype = first_offload(skb->protocol, true);
	if (!ptype) {
		rcu_read_unlock();
		return GRO_NORMAL;
	}
	skb_set_network_header(skb, (int)skb_gro_offset(skb));
	skb_reset_mac_len(skb);
	NAPI_GRO_CB(skb)->same_flow = 0;
	NAPI_GRO_CB(skb)->flush = 0;
	NAPI_GRO_CB(skb)->free = 0;
	NAPI_GRO_CB(skb)->encap_mark = 0;
	NAPI_GRO_CB(skb)->recursion_counter = 0;
	NAPI_GRO_CB(skb)->is_fou = 0;
	NAPI_GRO_CB(skb)->is_atomic = 1;
	NAPI_GRO_CB(skb)->gro_remcsum_start = 0;
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		NAPI_GRO_CB(skb)->csum = skb->csum;
		NAPI_GRO_CB(skb)->csum_valid = 1;
		NAPI_GRO_CB(skb)->csum_cnt = 0;
		break;
	case CHECKSUM_UNNECESSARY:
		NAPI_GRO_CB(skb)->csum_cnt = skb->csum_level + 1;
		NAPI_GRO_CB(skb)->csum_valid = 0;
		break;
	default:
		NAPI_GRO_CB(skb)->csum_cnt = 0;
		NAPI_GRO_CB(skb)->csum_valid = 0;
	}
	pp = ptype->callbacks.gro_receive(&napi->gro_list, skb);
	rcu_read_unlock();

	if (pp) {
		struct sk_buff *nskb = *pp;

		*pp = nskb->next;
		nskb->next = nullptr;
		napi_gro_complete(nskb);
		napi->gro_count--;
	}

	ret = NAPI_GRO_CB(skb)->free ? GRO_MERGED_FREE : GRO_MERGED;
	if (NAPI_GRO_CB(skb)->same_flow)
		return ret;
	if (NAPI_GRO_CB(skb)->flush) {
		ret = GRO_NORMAL;
	} else {
		if (unlikely(napi->gro_count >= MAX_GRO_SKBS)) {
			/* A full list: the oldest, last on it, goes up to make room. */
			struct sk_buff *nskb = napi->gro_list;

			pp = &napi->gro_list;
			while (nskb->next) {
				pp = &nskb->next;
				nskb = *pp;
			}
			*pp = nullptr;
			nskb->next = nullptr;
			napi_gro_complete(nskb);
		} else {
			napi->gro_count++;
		}
		NAPI_GRO_CB(skb)->count = 1;
		NAPI_GRO_CB(skb)->age = jiffies;
		NAPI_GRO_CB(skb)->last = skb;
		skb_shinfo(skb)->gso_size = (u16)skb_gro_len(skb);
		skb->next = napi->gro_list;
		napi->gro_list = skb;
		ret = GRO_HELD;
	}

	/* Held or dispatched unmerged: its headers move out of the first fragment now. */
	int grow = (int)skb_gro_offset(skb) - (int)skb_headlen(skb);
	if (grow > 0)
		gro_pull_from_frag0(skb, (unsigned int)grow);
	return ret;
}

void napi_skb_free_stolen_head(struct sk_buff *skb)
{
	skb_dst_drop(skb);
	kfree_skb_partial(skb, true);
}

gro_result_t napi_skb_finish(gro_result_t ret, struct sk_buff *skb)
{
	switch (ret) {
	case GRO_NORMAL:
		if (netif_receive_skb_internal(skb))
			ret = GRO_DROP;
		break;
	case GRO_DROP:
		kfree_skb(skb);
		break;
	case GRO_MERGED_FREE:
		if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
			napi_skb_free_stolen_head(skb);
		else
			__kfree_skb(skb);
		break;
	case GRO_HELD:
	case GRO_MERGED:
		break;
	}
	return ret;
}

/* The fragment buffer back to its context, emptied, for the driver's next frame. */
void napi_reuse_skb(struct napi_struct *napi, struct sk_buff *skb)
{
	if (unlikely(skb->pfmemalloc)) {
		consume_skb(skb);
		return;
	}
	/*
	 * Fragments still attached (a frame dropped before it was looked at)
	 * would be read as the start of the driver's next frame: they go.
	 */
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	for (int i = 0; i < shinfo->nr_frags; i++)
		skb_frag_unref(skb, i);
	shinfo->nr_frags = 0;
	skb->len -= skb->data_len;
	skb->data_len = 0;
	skb_pull(skb, skb_headlen(skb));
	skb_reserve(skb, (int)NET_SKB_PAD_GRO - skb_headroom(skb));
	skb->vlan_tci = 0;
	skb->dev = napi->dev;
	skb->skb_iif = 0;
	/*
	 * Offload may have found the old frame's checksum good and said so
	 * here; a driver that does not check sums leaves this alone, and the
	 * next frame would be taken as checked.
	 */
	skb->ip_summed = CHECKSUM_NONE;
	skb->csum_level = 0;
	skb->csum_valid = 0;
	skb->csum_complete_sw = 0;
	skb->csum_bad = 0;
	skb->encapsulation = 0;
	skb_shinfo(skb)->gso_type = 0;
	skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
	napi->skb = skb;
}

/* The fragment buffer with its Ethernet header pulled, or NULL when the frame has none. */
struct sk_buff *napi_frags_skb(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->skb;
	unsigned int hlen = ETH_HLEN;

	napi->skb = nullptr;
	skb_reset_mac_header(skb);
	skb_gro_reset_offset(skb);

	const struct ethhdr *eth = static_cast<const struct ethhdr *>(skb_gro_header_fast(skb, 0));
	if (unlikely(skb_gro_header_hard(skb, hlen))) {
		/*
		 * Made linear from the fragments, which may use the first one
		 * up: the fast access to it ends here, as for any header read
		 * the slow way.
		 */
		eth = static_cast<const struct ethhdr *>(skb_gro_header_slow(skb, hlen, 0));
		if (unlikely(!eth)) {
			if (net_ratelimit())
				pr_warn("%s: dropping impossible skb from %s\n", "napi_frags_skb", napi->dev->name);
			napi_reuse_skb(napi, skb);
			return nullptr;
		}
	} else {
		gro_pull_from_frag0(skb, hlen);
		NAPI_GRO_CB(skb)->frag0 = (u8 *)NAPI_GRO_CB(skb)->frag0 + hlen;
		NAPI_GRO_CB(skb)->frag0_len -= hlen;
	}
	skb_pull(skb, hlen);
	/* The type as it stands: tags and length fields are the final fix-up's. */
	skb->protocol = eth->h_proto;
	return skb;
}

gro_result_t napi_frags_finish(struct napi_struct *napi, struct sk_buff *skb, gro_result_t ret)
{
	switch (ret) {
	case GRO_NORMAL:
	case GRO_HELD:
		__skb_push(skb, ETH_HLEN);
		skb->protocol = eth_type_trans(skb, skb->dev);
		if (ret == GRO_NORMAL && netif_receive_skb_internal(skb))
			ret = GRO_DROP;
		break;
	case GRO_DROP:
		napi_reuse_skb(napi, skb);
		break;
	case GRO_MERGED_FREE:
		if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
			napi_skb_free_stolen_head(skb);
		else
			napi_reuse_skb(napi, skb);
		break;
	case GRO_MERGED:
		break;
	}
	return ret;
}

} // namespace

extern "C" {

void dev_add_offload(struct packet_offload *po)
{
	struct packet_offload *elem;

	SpinLock guard(offload_lock);
	list_for_each_entry(elem, &offload_base, list) {
		if (po->priority < elem->priority)
			break;
	}
	list_add_rcu(&po->list, elem->list.prev);
}
EXPORT_SYMBOL(dev_add_offload);

void dev_remove_offload(struct packet_offload *po)
{
	struct packet_offload *po1;
	bool found = false;

	{
		SpinLock guard(offload_lock);
		list_for_each_entry(po1, &offload_base, list) {
			if (po == po1) {
				list_del_rcu(&po->list);
				found = true;
				break;
			}
		}
	}
	if (!found)
		pr_warn("dev_remove_offload: %p not found\n", po);
	synchronize_net();
}
EXPORT_SYMBOL(dev_remove_offload);

struct packet_offload *gro_find_receive_by_type(__be16 type)
{
	return first_offload(type, true);
}
EXPORT_SYMBOL(gro_find_receive_by_type);

struct packet_offload *gro_find_complete_by_type(__be16 type)
{
	return first_offload(type, false);
}
EXPORT_SYMBOL(gro_find_complete_by_type);

int napi_gro_complete(struct sk_buff *skb)
{
	int err = -ENOENT;

	static_assert(sizeof(struct napi_gro_cb) <= sizeof(skb->cb));
	if (NAPI_GRO_CB(skb)->count == 1) {
		skb_shinfo(skb)->gso_size = 0;
		return netif_receive_skb_internal(skb);
	}
	rcu_read_lock();
	struct packet_offload *ptype = first_offload(skb->protocol, false);
	if (ptype)
		err = ptype->callbacks.gro_complete(skb, 0);
	rcu_read_unlock();
	if (err) {
		/* A protocol that merges but cannot finish what it merged. */
		WARN_ON(!ptype);
		kfree_skb(skb);
		return NET_RX_SUCCESS;
	}
	return netif_receive_skb_internal(skb);
}
EXPORT_SYMBOL(napi_gro_complete);

void napi_gro_flush(struct napi_struct *napi, bool flush_old)
{
	struct sk_buff *skb, *prev = nullptr;

	/* Held newest first: reverse the list to complete the oldest first. */
	for (skb = napi->gro_list; skb; skb = skb->next) {
		skb->prev = prev;
		prev = skb;
	}
	for (skb = prev; skb; skb = prev) {
		skb->next = nullptr;
		if (flush_old && NAPI_GRO_CB(skb)->age == jiffies)
			return;
		prev = skb->prev;
		napi_gro_complete(skb);
		napi->gro_count--;
	}
	napi->gro_list = nullptr;
}
EXPORT_SYMBOL(napi_gro_flush);

gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	trace_napi_gro_receive_entry(skb);
	skb->napi_id = napi->napi_id;
	skb_gro_reset_offset(skb);
	return napi_skb_finish(dev_gro_receive(napi, skb), skb);
}
EXPORT_SYMBOL(napi_gro_receive);

struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->skb;

	if (!skb) {
		skb = napi_alloc_skb(napi, GRO_MAX_HEAD);
		if (skb) {
			napi->skb = skb;
			skb->napi_id = napi->napi_id;
		}
	}
	return skb;
}
EXPORT_SYMBOL(napi_get_frags);

gro_result_t napi_gro_frags(struct napi_struct *napi)
{
	struct sk_buff *skb = napi_frags_skb(napi);

	if (!skb)
		return GRO_DROP;
	trace_napi_gro_frags_entry(skb);
	return napi_frags_finish(napi, skb, dev_gro_receive(napi, skb));
}
EXPORT_SYMBOL(napi_gro_frags);

__sum16 __skb_gro_checksum_complete(struct sk_buff *skb)
{
	__wsum wsum = skb_checksum(skb, (int)skb_gro_offset(skb), (int)skb_gro_len(skb), 0);
	__sum16 sum = csum_fold(csum_add(NAPI_GRO_CB(skb)->csum, wsum));

	/* Valid in software although the hardware's complete sum said otherwise: the hardware is wrong. */
	if (likely(!sum) && unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
		netdev_rx_csum_fault(skb->dev);
	NAPI_GRO_CB(skb)->csum = wsum;
	NAPI_GRO_CB(skb)->csum_valid = 1;
	return sum;
}
EXPORT_SYMBOL(__skb_gro_checksum_complete);

} // extern "C"
