/*
 * Socket buffers: cutting one large buffer into wire-sized segments for a
 * device that cannot, merging received segments of one flow back into one
 * buffer, and the moves of payload between queued buffers that TCP makes
 * when it coalesces, shifts or splits them.
 *
 * Payload moves as page-fragment descriptors (a page reference each)
 * wherever the buffers allow it; bytes are copied only into linear heads
 * or for a device that cannot gather.
 */
#include <varno/skbuff.h>
#include <varno/net_utils.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/sock.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/checksum.h>
#include <varno/tcp.h>
#include <net/gro.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <uapi/varno/udp.h>

namespace {

constexpr __be16 be16(u16 v)
{
	return (__be16)__builtin_bswap16(v);
}

constexpr u16 ETH_P_8021Q_ = 0x8100;
constexpr u16 ETH_P_8021AD_ = 0x88A8;
constexpr u16 ETH_P_TEB_ = 0x6558;
constexpr u16 ETH_P_FCOE_ = 0x8906;
constexpr unsigned int VLAN_HLEN_ = 4;

/* Bytes of tunnel headers in front of the outermost link header the segments copy. */
inline int skb_tnl_header_len(const struct sk_buff *skb)
{
	return (int)skb->mac_header - SKB_GSO_CB(skb)->mac_offset;
}

/* Whether the device can complete the checksum of a packet of this network protocol. */
bool can_checksum_protocol(netdev_features_t features, __be16 protocol)
{
	if (protocol == be16(ETH_P_FCOE_))
		return !!(features & __NETIF_F(FCOE_CRC));
	if (features & NETIF_F_HW_CSUM)
		return true;
	if (protocol == be16(ETH_P_IP))
		return !!(features & __NETIF_F(IP_CSUM));
	if (protocol == be16(ETH_P_IPV6))
		return !!(features & __NETIF_F(IPV6_CSUM));
	return false;
}

/* Every segmentation type of the buffer is one the device can do itself. */
bool gso_types_ok(netdev_features_t features, unsigned int gso_type)
{
	netdev_features_t wanted = (netdev_features_t)gso_type << NETIF_F_GSO_SHIFT;

	return (features & wanted) == wanted;
}

inline bool skb_has_shared_frag(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) && (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG);
}

/* The page that holds a page-fragment head, and the data's offset in it. */
inline struct page *head_page(const struct sk_buff *skb, unsigned int *offset)
{
	struct page *page = compound_head(virt_to_page(skb->head));

	*offset = (unsigned int)(skb->data - (unsigned char *)page_address(page));
	return page;
}

} // namespace

extern "C" {

__be16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
	__be16 type = skb->protocol;

	if (type == be16(ETH_P_TEB_)) {
		if (unlikely(!pskb_may_pull(skb, sizeof(struct ethhdr))))
			return 0;
		type = reinterpret_cast<const struct ethhdr *>(skb->data)->h_proto;
	}
	int vlan_depth = skb->mac_len;

	if (type == be16(ETH_P_8021Q_) || type == be16(ETH_P_8021AD_)) {
		if (vlan_depth) {
			if (WARN_ON(vlan_depth < (int)VLAN_HLEN_))
				return 0;
			vlan_depth -= (int)VLAN_HLEN_;
		} else {
			vlan_depth = ETH_HLEN;
		}
		do {
			if (unlikely(!pskb_may_pull(skb, (unsigned int)vlan_depth + VLAN_HLEN_)))
				return 0;
			/* The tag's own type field follows its 2-byte control word. */
			type = *reinterpret_cast<const __be16 *>(skb->data + vlan_depth + 2);
			vlan_depth += (int)VLAN_HLEN_;
		} while (type == be16(ETH_P_8021Q_) || type == be16(ETH_P_8021AD_));
	}
	if (depth)
		*depth = vlan_depth;
	return type;
}
EXPORT_SYMBOL(skb_network_protocol);

struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features)
{
	struct sk_buff *segs = nullptr, *tail = nullptr;
	struct sk_buff *list_skb = skb_shinfo(head_skb)->frag_list;
	skb_frag_t *frag = skb_shinfo(head_skb)->frags;
	unsigned int mss = skb_shinfo(head_skb)->gso_size;
	const unsigned int doffset = (unsigned int)(head_skb->data - skb_mac_header(head_skb));
	struct sk_buff *frag_skb = head_skb;
	unsigned int offset = doffset;
	const int tnl_hlen = skb_tnl_header_len(head_skb);
	unsigned int partial_segs = 0;
	/* The payload: the bytes after data on entry, before the headers are pushed back. */
	unsigned int len = head_skb->len;
	int nfrags = skb_shinfo(head_skb)->nr_frags;
	int err = -ENOMEM;
	int i = 0;

	__skb_push(head_skb, doffset);
	__be16 proto = skb_network_protocol(head_skb, nullptr);
	if (unlikely(!proto))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	const bool sg = !!(features & NETIF_F_SG);
	const bool csum = can_checksum_protocol(features, proto);

	if (sg && csum && mss != GSO_BY_FRAGS) {
		bool partial = !!(features & NETIF_F_GSO_PARTIAL);

		if (!partial && list_skb && gso_types_ok(features, skb_shinfo(head_skb)->gso_type)) {
			/* A chain of equal paged members can go to the device as one segment per member group. */
			const unsigned int frag_len = list_skb->len;
			struct sk_buff *iter;

			partial = true;
			skb_walk_frags(head_skb, iter) {
				if ((frag_len != iter->len && iter->next) || skb_headlen(iter)) {
					partial = false;
					break;
				}
				len -= iter->len;
			}
			if (len != frag_len)
				partial = false;
		}
		if (partial) {
			partial_segs = len / mss;
			if (partial_segs > 1)
				mss *= partial_segs;
			else
				partial_segs = 0;
		}
	}

	const int headroom = skb_headroom(head_skb);
	unsigned int pos = skb_headlen(head_skb);

	do {
		struct sk_buff *nskb;
		skb_frag_t *nskb_frag;
		int hsize;

		if (unlikely(mss == GSO_BY_FRAGS)) {
			len = list_skb->len;
		} else {
			len = head_skb->len - offset;
			if (len > mss)
				len = mss;
		}
		hsize = (int)skb_headlen(head_skb) - (int)offset;
		if (hsize < 0)
			hsize = 0;
		if (hsize > (int)len || !sg)
			hsize = (int)len;

		if (!hsize && i >= nfrags && list_skb && skb_headlen(list_skb) &&
		    (skb_headlen(list_skb) == len || sg)) {
			BUG_ON(skb_headlen(list_skb) > len);

			i = 0;
			nfrags = skb_shinfo(list_skb)->nr_frags;
			frag = skb_shinfo(list_skb)->frags;
			frag_skb = list_skb;
			pos += skb_headlen(list_skb);
			while (pos < offset + len) {
				BUG_ON(i >= nfrags);
				unsigned int size = skb_frag_size(frag);

				if (pos + size > offset + len)
					break;
				i++;
				pos += size;
				frag++;
			}
			nskb = skb_clone(list_skb, GFP_ATOMIC);
			list_skb = list_skb->next;
			if (unlikely(!nskb))
				goto err;
			if (unlikely(pskb_trim(nskb, len))) {
				kfree_skb(nskb);
				goto err;
			}
			unsigned int before_size = skb_end_offset(nskb);

			if (skb_cow_head(nskb, doffset + (unsigned int)headroom)) {
				kfree_skb(nskb);
				goto err;
			}
			nskb->truesize += skb_end_offset(nskb) - before_size;
			skb_release_head_state(nskb);
			__skb_push(nskb, doffset);
		} else {
			nskb = __alloc_skb((unsigned int)hsize + doffset + (unsigned int)headroom, GFP_ATOMIC,
					   skb_pfmemalloc(head_skb) ? SKB_ALLOC_RX : 0, NUMA_NO_NODE);
			if (unlikely(!nskb))
				goto err;
			skb_reserve(nskb, headroom);
			__skb_put(nskb, doffset);
		}

		if (segs)
			tail->next = nskb;
		else
			segs = nskb;
		tail = nskb;

		__copy_skb_header(nskb, head_skb);
		skb_headers_offset_update(nskb, skb_headroom(nskb) - headroom);
		skb_reset_mac_len(nskb);
		memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + (unsigned int)tnl_hlen);

		if (nskb->len == len + doffset)
			goto perform_csum_check;

		if (!sg) {
			if (!nskb->remcsum_offload)
				nskb->ip_summed = CHECKSUM_NONE;
			SKB_GSO_CB(nskb)->csum =
				skb_copy_and_csum_bits(head_skb, (int)offset, skb_put(nskb, len), (int)len, 0);
			SKB_GSO_CB(nskb)->csum_start = (u16)(skb_headroom(nskb) + (int)doffset);
			continue;
		}

		nskb_frag = skb_shinfo(nskb)->frags;
		memcpy(skb_put(nskb, (unsigned int)hsize), head_skb->data + offset, (size_t)hsize);
		skb_shinfo(nskb)->tx_flags = skb_shinfo(head_skb)->tx_flags & SKBTX_SHARED_FRAG;

		while (pos < offset + len) {
			if (i >= nfrags) {
				BUG_ON(!list_skb || skb_headlen(list_skb));
				i = 0;
				nfrags = skb_shinfo(list_skb)->nr_frags;
				frag = skb_shinfo(list_skb)->frags;
				frag_skb = list_skb;
				BUG_ON(!nfrags);
				list_skb = list_skb->next;
			}
			if (unlikely(skb_shinfo(nskb)->nr_frags >= MAX_SKB_FRAGS)) {
				pr_warn_ratelimited("skb_segment: too many frags: %u %u\n", pos, mss);
				goto err;
			}
			if (unlikely(skb_orphan_frags(frag_skb, GFP_ATOMIC)))
				goto err;

			*nskb_frag = *frag;
			__skb_frag_ref(nskb_frag);
			unsigned int size = skb_frag_size(nskb_frag);

			if (pos < offset) {
				nskb_frag->page_offset += offset - pos;
				skb_frag_size_sub(nskb_frag, (int)(offset - pos));
			}
			skb_shinfo(nskb)->nr_frags++;
			if (pos + size <= offset + len) {
				i++;
				frag++;
				pos += size;
			} else {
				skb_frag_size_sub(nskb_frag, (int)(pos + size - (offset + len)));
				break;
			}
			nskb_frag++;
		}
		nskb->data_len = len - (unsigned int)hsize;
		nskb->len += nskb->data_len;
		nskb->truesize += nskb->data_len;

perform_csum_check:
		if (!csum) {
			if (skb_has_shared_frag(nskb) && __skb_linearize(nskb))
				goto err;
			if (!nskb->remcsum_offload)
				nskb->ip_summed = CHECKSUM_NONE;
			SKB_GSO_CB(nskb)->csum = skb_checksum(nskb, (int)doffset, (int)(nskb->len - doffset), 0);
			SKB_GSO_CB(nskb)->csum_start = (u16)(skb_headroom(nskb) + (int)doffset);
		}
	} while ((offset += len) < head_skb->len);

	segs->prev = tail;

	if (partial_segs) {
		unsigned int type = skb_shinfo(head_skb)->gso_type;
		const unsigned short gso_size = skb_shinfo(head_skb)->gso_size;

		if (features & NETIF_F_GSO_PARTIAL)
			type |= SKB_GSO_PARTIAL;
		type &= ~SKB_GSO_DODGY;
		for (struct sk_buff *iter = segs; iter; iter = iter->next) {
			skb_shinfo(iter)->gso_size = gso_size;
			skb_shinfo(iter)->gso_segs = (u16)partial_segs;
			skb_shinfo(iter)->gso_type = (u16)type;
			SKB_GSO_CB(iter)->data_offset = skb_headroom(iter) + (int)doffset;
		}
		if (tail->len - doffset <= gso_size)
			skb_shinfo(tail)->gso_size = 0;
		else if (tail != segs)
			skb_shinfo(tail)->gso_segs = (u16)DIV_ROUND_UP(tail->len - doffset, gso_size);
	}

	/* The socket's send memory comes back only when the last segment is freed. */
	if (head_skb->destructor == sock_wfree) {
		unsigned int ts = head_skb->truesize;
		auto *d = head_skb->destructor;
		struct sock *sk = head_skb->sk;

		head_skb->truesize = tail->truesize;
		head_skb->destructor = tail->destructor;
		head_skb->sk = tail->sk;
		tail->truesize = ts;
		tail->destructor = d;
		tail->sk = sk;
	}
	return segs;

err:
	kfree_skb_list(segs);
	return (struct sk_buff *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(skb_segment);

int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	struct skb_shared_info *pinfo, *skbinfo = skb_shinfo(skb);
	unsigned int offset = skb_gro_offset(skb);
	const unsigned int headlen = skb_headlen(skb);
	const unsigned int len = skb_gro_len(skb);
	struct sk_buff *p = *head;
	struct sk_buff *lp;
	unsigned int delta_truesize;

	if (unlikely(p->len + len >= 65536))
		return -E2BIG;

	lp = NAPI_GRO_CB(p)->last;
	pinfo = skb_shinfo(lp);

	if (headlen <= offset) {
		int i = skbinfo->nr_frags;
		int nr_frags = pinfo->nr_frags + i;

		if (nr_frags > MAX_SKB_FRAGS)
			goto merge;
		unsigned int eat = offset - headlen;

		pinfo->nr_frags = (u8)nr_frags;
		skbinfo->nr_frags = 0;
		skb_frag_t *frag = pinfo->frags + nr_frags;
		skb_frag_t *frag2 = skbinfo->frags + i;
		do {
			*--frag = *--frag2;
		} while (--i);
		frag->page_offset += eat;
		skb_frag_size_sub(frag, (int)eat);

		/* The area this buffer kept (its head) is not the merged packet's. */
		delta_truesize = skb->truesize - SKB_TRUESIZE(skb_end_offset(skb));
		skb->truesize -= skb->data_len;
		skb->len -= skb->data_len;
		skb->data_len = 0;
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE;
		goto done;
	} else if (skb->head_frag) {
		int nr_frags = pinfo->nr_frags;
		skb_frag_t *frag = pinfo->frags + nr_frags;

		if (nr_frags + 1 + skbinfo->nr_frags > MAX_SKB_FRAGS)
			goto merge;
		unsigned int first_offset;
		struct page *page = head_page(skb, &first_offset);

		first_offset += offset;
		pinfo->nr_frags = (u8)(nr_frags + 1 + skbinfo->nr_frags);
		frag->page = page;
		frag->page_offset = first_offset;
		skb_frag_size_set(frag, headlen - offset);
		memcpy(frag + 1, skbinfo->frags, sizeof(*frag) * skbinfo->nr_frags);
		/* The descriptors moved with their page references; the head page's reference goes with it. */
		skbinfo->nr_frags = 0;
		delta_truesize = skb->truesize - SKB_HEAD_RECORD_SIZE;
		NAPI_GRO_CB(skb)->free = NAPI_GRO_FREE_STOLEN_HEAD;
		goto done;
	}

merge:
	delta_truesize = skb->truesize;
	if (offset > headlen) {
		unsigned int eat = offset - headlen;

		skbinfo->frags[0].page_offset += eat;
		skb_frag_size_sub(&skbinfo->frags[0], (int)eat);
		skb->data_len -= eat;
		skb->len -= eat;
		offset = headlen;
	}
	skb_pull(skb, offset);
	if (NAPI_GRO_CB(p)->last == p)
		skb_shinfo(p)->frag_list = skb;
	else
		NAPI_GRO_CB(p)->last->next = skb;
	NAPI_GRO_CB(p)->last = skb;
	/* The held packet keeps only this buffer's payload: its header area is never read again. */
	skb->nohdr = 1;
	atomic_add(1 << SKB_DATAREF_SHIFT, &skb_shinfo(skb)->dataref);
	lp = p;

done:
	NAPI_GRO_CB(p)->count++;
	p->data_len += len;
	p->truesize += delta_truesize;
	p->len += len;
	if (lp != p) {
		lp->data_len += len;
		lp->truesize += delta_truesize;
		lp->len += len;
	}
	NAPI_GRO_CB(skb)->same_flow = 1;
	return 0;
}
EXPORT_SYMBOL_GPL(skb_gro_receive);

bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize)
{
	int i, delta, len = (int)from->len;

	*fragstolen = false;
	if (skb_cloned(to))
		return false;
	if (len <= skb_tailroom(to)) {
		if (len)
			BUG_ON(skb_copy_bits(from, 0, skb_put(to, (unsigned int)len), len));
		*delta_truesize = 0;
		return true;
	}
	if (skb_has_frag_list(to) || skb_has_frag_list(from))
		return false;

	if (skb_headlen(from) != 0) {
		if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
			return false;
		if (!from->head_frag || skb_cloned(from))
			return false;
		delta = (int)from->truesize - (int)SKB_HEAD_RECORD_SIZE;
		unsigned int off;
		struct page *page = head_page(from, &off);

		skb_fill_page_desc(to, skb_shinfo(to)->nr_frags, page, (int)off, (int)skb_headlen(from));
		if (skb_page_is_pfmemalloc(page))
			to->pfmemalloc = 1;
		*fragstolen = true;
	} else {
		if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags > MAX_SKB_FRAGS)
			return false;
		delta = (int)from->truesize - (int)SKB_TRUESIZE(skb_end_offset(from));
	}

	WARN_ON_ONCE(delta < len);

	memcpy(skb_shinfo(to)->frags + skb_shinfo(to)->nr_frags, skb_shinfo(from)->frags,
	       skb_shinfo(from)->nr_frags * sizeof(skb_frag_t));
	skb_shinfo(to)->nr_frags = (u8)(skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags);

	if (!skb_cloned(from))
		skb_shinfo(from)->nr_frags = 0;
	else
		for (i = 0; i < skb_shinfo(from)->nr_frags; i++)
			skb_frag_ref(from, i);

	to->truesize += (unsigned int)delta;
	to->len += (unsigned int)len;
	to->data_len += (unsigned int)len;
	*delta_truesize = delta;
	return true;
}
EXPORT_SYMBOL(skb_try_coalesce);

int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen)
{
	int from = 0, to, merge, todo = shiftlen;
	skb_frag_t *fragfrom, *fragto;

	BUG_ON(shiftlen > (int)skb->len);
	BUG_ON(skb_headlen(skb));

	to = skb_shinfo(tgt)->nr_frags;
	fragfrom = &skb_shinfo(skb)->frags[from];

	/* The target's last fragment ends where the source's first begins: the two grow into one. */
	if (!to || skb_shinfo(tgt)->frags[to - 1].page != fragfrom->page ||
	    skb_shinfo(tgt)->frags[to - 1].page_offset + skb_frag_size(&skb_shinfo(tgt)->frags[to - 1]) !=
		    fragfrom->page_offset) {
		merge = -1;
	} else {
		merge = to - 1;
		todo -= (int)skb_frag_size(fragfrom);
		if (todo < 0) {
			if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
				return 0;
			/* Un-cloning moved the shared information: look the descriptors up again. */
			fragfrom = &skb_shinfo(skb)->frags[from];
			fragto = &skb_shinfo(tgt)->frags[merge];
			skb_frag_size_add(fragto, shiftlen);
			skb_frag_size_sub(fragfrom, shiftlen);
			fragfrom->page_offset += (unsigned int)shiftlen;
			goto onlymerged;
		}
		from++;
	}

	/* The whole source would not fit: give up before anything is un-cloned. */
	if (shiftlen == (int)skb->len && skb_shinfo(skb)->nr_frags - from > MAX_SKB_FRAGS - to)
		return 0;
	if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
		return 0;

	while (todo > 0 && from < skb_shinfo(skb)->nr_frags) {
		if (to == MAX_SKB_FRAGS)
			return 0;
		fragfrom = &skb_shinfo(skb)->frags[from];
		fragto = &skb_shinfo(tgt)->frags[to];
		if (todo >= (int)skb_frag_size(fragfrom)) {
			*fragto = *fragfrom;
			todo -= (int)skb_frag_size(fragfrom);
			from++;
			to++;
		} else {
			__skb_frag_ref(fragfrom);
			fragto->page = fragfrom->page;
			fragto->page_offset = fragfrom->page_offset;
			skb_frag_size_set(fragto, (unsigned int)todo);
			fragfrom->page_offset += (unsigned int)todo;
			skb_frag_size_sub(fragfrom, todo);
			todo = 0;
			to++;
			break;
		}
	}

	/* Nothing above could fail any more: the moved descriptors now belong to the target. */
	skb_shinfo(tgt)->nr_frags = (u8)to;
	if (merge >= 0) {
		fragfrom = &skb_shinfo(skb)->frags[0];
		fragto = &skb_shinfo(tgt)->frags[merge];
		skb_frag_size_add(fragto, (int)skb_frag_size(fragfrom));
		__skb_frag_unref(fragfrom);
	}
	to = 0;
	while (from < skb_shinfo(skb)->nr_frags)
		skb_shinfo(skb)->frags[to++] = skb_shinfo(skb)->frags[from++];
	skb_shinfo(skb)->nr_frags = (u8)to;
	BUG_ON(todo > 0 && !skb_shinfo(skb)->nr_frags);

onlymerged:
	skb->ip_summed = CHECKSUM_PARTIAL;
	tgt->ip_summed = CHECKSUM_PARTIAL;
	skb->len -= (unsigned int)shiftlen;
	skb->data_len -= (unsigned int)shiftlen;
	skb->truesize -= (unsigned int)shiftlen;
	tgt->len += (unsigned int)shiftlen;
	tgt->data_len += (unsigned int)shiftlen;
	tgt->truesize += (unsigned int)shiftlen;
	return shiftlen;
}
EXPORT_SYMBOL(skb_shift);

void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len)
{
	const unsigned int pos = skb_headlen(skb);

	skb_shinfo(skb1)->tx_flags |= skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG;
	if (len < pos) {
		/* The cut is in the linear part: its rest is copied, every fragment moves. */
		memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
		for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
			skb_shinfo(skb1)->frags[i] = skb_shinfo(skb)->frags[i];
		skb_shinfo(skb1)->nr_frags = skb_shinfo(skb)->nr_frags;
		skb_shinfo(skb)->nr_frags = 0;
		skb1->data_len = skb->data_len;
		skb1->len += skb1->data_len;
		skb->data_len = 0;
		skb->len = len;
		skb_set_tail_pointer(skb, (int)len);
		return;
	}

	const int nfrags = skb_shinfo(skb)->nr_frags;
	unsigned int at = pos;
	int k = 0;

	skb_shinfo(skb)->nr_frags = 0;
	skb1->len = skb1->data_len = skb->len - len;
	skb->len = len;
	skb->data_len = len - pos;
	for (int i = 0; i < nfrags; i++) {
		const unsigned int size = skb_frag_size(&skb_shinfo(skb)->frags[i]);

		if (at + size > len) {
			skb_shinfo(skb1)->frags[k] = skb_shinfo(skb)->frags[i];
			if (at < len) {
				/* The fragment across the cut is held by both: skb keeps its front. */
				skb_frag_ref(skb, i);
				skb_shinfo(skb1)->frags[0].page_offset += len - at;
				skb_frag_size_sub(&skb_shinfo(skb1)->frags[0], (int)(len - at));
				skb_frag_size_set(&skb_shinfo(skb)->frags[i], len - at);
				skb_shinfo(skb)->nr_frags++;
			}
			k++;
		} else {
			skb_shinfo(skb)->nr_frags++;
		}
		at += size;
	}
	skb_shinfo(skb1)->nr_frags = (u8)k;
}
EXPORT_SYMBOL(skb_split);

unsigned int skb_gso_transport_seglen(const struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	unsigned int thlen = 0;

	if (skb->encapsulation) {
		thlen = (unsigned int)(skb->inner_transport_header - skb->transport_header);
		if (likely(shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
			thlen += reinterpret_cast<const struct tcphdr *>(skb->head + skb->inner_transport_header)->doff *
				 4U;
	} else if (likely(shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))) {
		thlen = tcp_hdrlen(skb);
	} else if (unlikely(shinfo->gso_type & SKB_GSO_SCTP)) {
		thlen = 12;
	}
	return thlen + shinfo->gso_size;
}
EXPORT_SYMBOL_GPL(skb_gso_transport_seglen);

bool skb_gso_validate_mtu(const struct sk_buff *skb, unsigned int mtu)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);
	const unsigned int hlen = (unsigned int)(skb->transport_header - skb->network_header) +
				  skb_gso_transport_seglen(skb);

	if (shinfo->gso_size != GSO_BY_FRAGS)
		return hlen <= mtu;
	/* Each chain member is one segment: every one of them must fit. */
	const struct sk_buff *iter;

	skb_walk_frags(skb, iter) {
		if (hlen - GSO_BY_FRAGS + skb_headlen(iter) > mtu)
			return false;
	}
	return true;
}
EXPORT_SYMBOL_GPL(skb_gso_validate_mtu);

} // extern "C"

/* ---- checksum set-up for buffers whose transport checksum a peer left to compute ---- */

bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
	if (unlikely(start > skb_headlen(skb)) || unlikely((int)start + off > (int)skb_headlen(skb) - 2)) {
		pr_warn_ratelimited("skbuff: bad partial csum: csum=%u/%u len=%u\n", start, off, skb_headlen(skb));
		return false;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_headroom(skb) + start);
	skb->csum_offset = off;
	skb_set_transport_header(skb, start);
	return true;
}
EXPORT_SYMBOL_GPL(skb_partial_csum_set);

/* At least len linear bytes, pulling up to max: 0, -ENOMEM, or -EPROTO when the packet is shorter. */
int skb_maybe_pull_tail(struct sk_buff *skb, unsigned int len, unsigned int max)
{
	if (skb_headlen(skb) >= len)
		return 0;
	if (max > skb->len)
		max = skb->len;
	if (max > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(max - skb_headlen(skb))))
		return -ENOMEM;
	if (skb_headlen(skb) < len)
		return -EPROTO;
	return 0;
}
EXPORT_SYMBOL(skb_maybe_pull_tail);

/* The transport checksum field at off, set up to be completed: a pointer to it, or an error pointer. */
__sum16 *skb_checksum_setup_ip(struct sk_buff *skb, int proto, unsigned int off)
{
	int err;

	switch (proto) {
	case IPPROTO_TCP:
		err = skb_maybe_pull_tail(skb, off + sizeof(struct tcphdr), off + 60);
		if (!err && !skb_partial_csum_set(skb, (u16)off, offsetof(struct tcphdr, check)))
			err = -EPROTO;
		return err ? (__sum16 *)ERR_PTR(err) : &tcp_hdr(skb)->check;
	case IPPROTO_UDP:
		err = skb_maybe_pull_tail(skb, off + sizeof(struct udphdr), off + sizeof(struct udphdr));
		if (!err && !skb_partial_csum_set(skb, (u16)off, offsetof(struct udphdr, check)))
			err = -EPROTO;
		return err ? (__sum16 *)ERR_PTR(err)
			   : &reinterpret_cast<struct udphdr *>(skb_transport_header(skb))->check;
	}
	return (__sum16 *)ERR_PTR(-EPROTO);
}
EXPORT_SYMBOL(skb_checksum_setup_ip);

namespace {

int skb_checksum_setup_ipv4(struct sk_buff *skb, bool recalculate)
{
	int err = skb_maybe_pull_tail(skb, sizeof(struct iphdr), 128);

	if (err < 0)
		return err;
	const struct iphdr *iph = ip_hdr(skb);

	/* A fragment's transport header is in the first one only: nothing to set up here. */
	if (iph->frag_off & __builtin_bswap16(IP_OFFSET | IP_MF))
		return -EPROTO;
	unsigned int off = iph->ihl * 4U;
	__sum16 *csum = skb_checksum_setup_ip(skb, iph->protocol, off);

	if (IS_ERR(csum))
		return (int)PTR_ERR(csum);
	iph = ip_hdr(skb);
	if (recalculate)
		*csum = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - off, iph->protocol, 0);
	return 0;
}

constexpr unsigned int IPV6_MAX_SETUP_HDR = 256;
constexpr int IPPROTO_AUTH_HDR = 51;

int skb_checksum_setup_ipv6(struct sk_buff *skb, bool recalculate)
{
	unsigned int off = sizeof(struct ipv6hdr);
	int err = skb_maybe_pull_tail(skb, off, IPV6_MAX_SETUP_HDR);

	if (err < 0)
		return err;
	int nexthdr = ipv6_hdr(skb)->nexthdr;
	const unsigned int len = sizeof(struct ipv6hdr) + __builtin_bswap16(ipv6_hdr(skb)->payload_len);
	bool fragment = false, done = false;

	/* Through the extension headers to the transport header, within the packet. */
	while (off <= len && !done) {
		switch (nexthdr) {
		case IPPROTO_DSTOPTS:
		case IPPROTO_HOPOPTS:
		case IPPROTO_ROUTING:
		case IPPROTO_AUTH_HDR: {
			err = skb_maybe_pull_tail(skb, off + 2, IPV6_MAX_SETUP_HDR);
			if (err < 0)
				return err;
			const u8 *hp = skb_network_header(skb) + off;

			off += nexthdr == IPPROTO_AUTH_HDR ? (hp[1] + 2U) * 4 : (hp[1] + 1U) * 8;
			nexthdr = hp[0];
			break;
		}
		case IPPROTO_FRAGMENT: {
			err = skb_maybe_pull_tail(skb, off + 8, IPV6_MAX_SETUP_HDR);
			if (err < 0)
				return err;
			const u8 *hp = skb_network_header(skb) + off;
			const u16 frag_off = (u16)(hp[2] << 8 | hp[3]);

			/* Offset (the high 13 bits) or more-fragments (bit 0). */
			if (frag_off & 0xFFF9)
				fragment = true;
			nexthdr = hp[0];
			off += 8;
			break;
		}
		default:
			done = true;
			break;
		}
	}
	if (!done || fragment)
		return -EPROTO;
	__sum16 *csum = skb_checksum_setup_ip(skb, nexthdr, off);

	if (IS_ERR(csum))
		return (int)PTR_ERR(csum);
	if (recalculate)
		*csum = (__sum16)~csum_ipv6_magic(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, skb->len - off,
						 (u8)nexthdr, 0);
	return 0;
}

} // namespace

int skb_checksum_setup(struct sk_buff *skb, bool recalculate)
{
	switch (skb->protocol) {
	case __builtin_bswap16(ETH_P_IP):
		return skb_checksum_setup_ipv4(skb, recalculate);
	case __builtin_bswap16(ETH_P_IPV6):
		return skb_checksum_setup_ipv6(skb, recalculate);
	default:
		return -EPROTO;
	}
}
EXPORT_SYMBOL(skb_checksum_setup);

struct sk_buff *skb_checksum_trimmed(struct sk_buff *skb, unsigned int transport_len,
				     __sum16 (*skb_chkf)(struct sk_buff *skb))
{
	struct sk_buff *skb_chk;
	unsigned int offset = (unsigned int)(skb_transport_header(skb) - skb->data);
	unsigned int len = offset + transport_len;
	__sum16 ret;

	if (skb->len < len)
		return nullptr;
	if (skb->len > len) {
		skb_chk = skb_clone(skb, GFP_ATOMIC);
		if (!skb_chk)
			return nullptr;
		if (pskb_trim_rcsum(skb_chk, len))
			goto err;
	} else {
		skb_chk = skb;
	}
	if (!pskb_may_pull(skb_chk, offset))
		goto err;
	/* The check sees the transport header at data; a complete checksum follows the pull and the push. */
	skb_pull_rcsum(skb_chk, offset);
	ret = skb_chkf(skb_chk);
	__skb_push(skb_chk, offset);
	if (skb_chk->ip_summed == CHECKSUM_COMPLETE)
		skb_chk->csum = csum_add(skb_chk->csum, csum_partial(skb_chk->data, (int)offset, 0));
	if (ret)
		goto err;
	return skb_chk;
err:
	if (skb_chk && skb_chk != skb)
		kfree_skb(skb_chk);
	return nullptr;
}
EXPORT_SYMBOL(skb_checksum_trimmed);

void __skb_warn_lro_forwarding(const struct sk_buff *skb)
{
	if (net_ratelimit())
		pr_warn("skbuff: %s: received packets cannot be forwarded while LRO is enabled\n", skb->dev->name);
}
EXPORT_SYMBOL(__skb_warn_lro_forwarding);
