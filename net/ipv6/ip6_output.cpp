/*
 * IPv6 output: route lookups for sockets' flows (with the source address
 * chosen for the route), the header a datagram or segment is sent with,
 * the local-output and post-routing hooks, and the hand-over to the
 * neighbour layer, which resolves the next hop through neighbour discovery.
 *
 * Packets longer than the path are cut into fragments here (ip6_fragment):
 * members of a fragment list already cut at 8-byte boundaries only get
 * headers in front, anything else is copied, a fragment at a time.
 *
 * Corked datagrams are queued in buffers cut at fragment boundaries and
 * leave as one packet whose further buffers hang on its fragment list; a
 * datagram sent in one call (ip6_make_skb) is built the same way on a
 * private queue and cork.
 */
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <varno/flow_dissector.h>
#include <net/ip6_route.h>
#include <net/lwtunnel.h>
#include <net/ip6mr.h>
#include "route_internal.h"
#include <net/addrconf.h>
#include <net/ndisc.h>
#include <varno/bottom_half_inline.h>
#include <net/transp_v6.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/netfilter.h>
#include <varno/sock.h>
#include <varno/uio.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/random.h>
#include <varno/once.h>
#include <varno/inet_hashtables.h>
#include <net/ip.h>
#include <net/transp_v6.h>
#include <varno/security.h>
#include <varno/scm.h>
#include <varno/sock_opts.h>

namespace {

inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

/*
 * A multicast packet this host also listens to (or a multicast router
 * here may want) goes back up through loopback as a clone; a packet of
 * hop limit 0 goes no further. Interface- and node-local groups never
 * leave the host. False when the packet is gone.
 */
noinline bool ip6_finish_output2_mcast(struct net *net, struct sock *sk, struct sk_buff *skb,
						struct dst_entry *dst, struct net_device *dev)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct inet6_dev *idev = ip6_dst_idev(dst);

	if (!(dev->flags & IFF_LOOPBACK) && sk_mc_loop(sk) &&
	    ((mroute6_socket(net, skb) && !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) ||
	     ipv6_chk_mcast_addr(dev, &hdr->daddr, &hdr->saddr))) {
		struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);

		if (newskb)
			NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev,
				dev_loopback_xmit);
		if (hdr->hop_limit == 0) {
			IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
			kfree_skb(skb);
			return false;
		}
	}
	IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTMCASTPKTS);
	IP6_ADD_STATS(net, idev, IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
	if ((hdr->daddr.s6_addr[1] & 0x0f) <= IPV6_ADDR_SCOPE_NODELOCAL && !(dev->flags & IFF_LOOPBACK)) {
		kfree_skb(skb);
		return false;
	}
	return true;
}

__always_inline int ip6_finish_output2(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net_device *dev = dst->dev;
	unsigned int hh_len = ll_reserved_space(dev);

	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb->dev = dev;
	if (unlikely((unsigned int)skb_headroom(skb) < hh_len && dev->header_ops)) {
		struct sk_buff *skb2 = skb_realloc_headroom_owned(skb, hh_len);

		if (!skb2) {
			IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTDISCARDS);
			kfree_skb(skb);
			return -ENOMEM;
		}
		skb = skb2;
	}
	/* Every sender counted the packet and its octets already: only multicast is counted here. */
	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) && !ip6_finish_output2_mcast(net, sk, skb, dst, dev))
		return 0;
	/* An encapsulation that takes over transmission: done or failed at 0 or below, else on as usual. */
	if (unlikely(lwtunnel_xmit_redirect(dst->lwtstate))) {
		int res = lwtunnel_xmit(skb);

		if (res <= 0)
			return res;
	}
	const struct rt6_info *rt = reinterpret_cast<const struct rt6_info *>(dst);

	return neigh_output_next_hop(
		&nd_tbl, dev, &dst->pending_confirm, skb,
		[&] { return rt6_output_nexthop(rt, &ipv6_hdr(skb)->daddr); },
		[](struct net_device *d, const struct in6_addr *key) { return __ipv6_neigh_lookup_noref(d, key); },
		[&] { IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTNOROUTES); });
}

} // namespace

namespace {

/* ip6_skb_dst_mtu in line, for the output's finish. */
__always_inline unsigned int ip6_skb_mtu(const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	const struct sock *sk = skb->sk;

	if (sk && sk_fullsock(sk) && sk->sk_family == AF_INET6 && inet6_sk(sk) && !dev_xmit_recursion() &&
	    inet6_sk(sk)->pmtudisc >= IPV6_PMTUDISC_PROBE)
		return READ_ONCE(dst->dev->mtu);
	return ip6_dst_mtu_inline(dst);
}

} // namespace

unsigned int ip6_skb_dst_mtu(const struct sk_buff *skb)
{
	return ip6_skb_mtu(skb);
}
EXPORT_SYMBOL(ip6_skb_dst_mtu);

namespace {

/* Length of the linear part plus the page fragments: what a fragment-list member adds is not counted. */
unsigned int skb_pagelen6(const struct sk_buff *skb)
{
	unsigned int len = skb_headlen(skb);

	for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	return len;
}

/* Complete a checksum the device was to fill in, before the data is cut up. */
int ip6_frag_checksum_help(struct sk_buff *skb)
{
	int offset = skb_checksum_start_offset(skb);
	__sum16 sum;

	if (offset < 0 || (unsigned int)offset + skb->csum_offset + 2 > skb_headlen(skb))
		return -EINVAL;
	sum = csum_fold(skb_checksum(skb, offset, (int)skb->len - offset, 0));
	if (sum == 0)
		sum = 0xffff;
	memcpy(skb->data + offset + skb->csum_offset, &sum, 2);
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}

void ip6_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	skb_dst_drop(to);
	skb_dst_copy(to, from);
	to->dev = from->dev;
	to->mark = from->mark;
	to->tc_index = from->tc_index;
	to->nfct = from->nfct;
	to->nfctinfo = from->nfctinfo;
	/*
	 * FIXME: take a reference on the connection-tracking entry (and copy the
	 * bridge netfilter state) once connection tracking and bridging exist;
	 * nothing attaches either to a packet yet, so both pointers are null here.
	 */
	to->nf_trace = from->nf_trace;
	to->secmark = from->secmark;
}

/* Give back the socket charge of the fragment-list members checked before upto. */
void ip6_fraglist_uncharge(struct sk_buff *skb, struct sk_buff *upto)
{
	for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag != upto; frag = frag->next) {
		frag->sk = nullptr;
		frag->destructor = nullptr;
		skb->truesize += frag->truesize;
	}
}

/* Whether the fragment list of skb already sits at boundaries the fast path can send as they are. */
bool ip6_fraglist_ok(struct sk_buff *skb, unsigned int hlen, unsigned int room, unsigned int ll_rs)
{
	unsigned int first_len = skb_pagelen6(skb);
	struct sk_buff *frag;

	if (first_len - hlen > room || ((first_len - hlen) & 7) || skb_cloned(skb) ||
	    (unsigned int)skb_headroom(skb) < ll_rs + sizeof(struct frag_hdr))
		return false;
	skb_walk_frags(skb, frag) {
		/*
		 * The headers go in front of the member's data, into bytes a clone
		 * (a tap's copy of a received fragment, its headers still in view)
		 * may show as its own: such a member is copied instead.
		 */
		if (frag->len > room || ((frag->len & 7) && frag->next) ||
		    (unsigned int)skb_headroom(frag) < hlen + ll_rs + sizeof(struct frag_hdr) || skb_shared(frag) ||
		    skb_cloned(frag))
			goto slow;
		/* A charge moves to the members; a request's reference stays with the head. */
		if (skb->sk && sk_fullsock(skb->sk)) {
			frag->sk = skb->sk;
			frag->destructor = sock_wfree;
		}
		skb->truesize -= frag->truesize;
	}
	return true;
slow:
	ip6_fraglist_uncharge(skb, frag);
	return false;
}

/* The fast path: every member of the fragment list leaves behind a copy of the head's headers. */
int ip6_fraglist_send(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int hlen, u8 nexthdr,
		      __be32 frag_id, int (*output)(struct net *, struct sock *, struct sk_buff *))
{
	struct dst_entry *dst = skb_dst(skb);
	struct inet6_dev *idev = ip6_dst_idev(dst);
	struct sk_buff *frag;
	struct frag_hdr *fh;
	unsigned int offset = 0;
	int err = 0;
	u8 *tmp_hdr = static_cast<u8 *>(kmemdup(skb_network_header(skb), hlen, GFP_ATOMIC));

	if (!tmp_hdr) {
		ip6_fraglist_uncharge(skb, nullptr);
		IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -ENOMEM;
	}
	frag = skb_shinfo(skb)->frag_list;
	skb_frag_list_init(skb);

	/* The first fragment: the fragment header goes in between the unfragmentable part and the rest. */
	skb_pull(skb, hlen);
	fh = reinterpret_cast<struct frag_hdr *>(__skb_push(skb, sizeof(struct frag_hdr)));
	__skb_push(skb, hlen);
	skb_reset_network_header(skb);
	memcpy(skb_network_header(skb), tmp_hdr, hlen);
	fh->nexthdr = nexthdr;
	fh->reserved = 0;
	fh->frag_off = __builtin_bswap16(IP6_MF);
	fh->identification = frag_id;
	unsigned int first_len = skb_pagelen6(skb);

	skb->data_len = first_len - skb_headlen(skb);
	skb->len = first_len;
	ipv6_hdr(skb)->payload_len = __builtin_bswap16((u16)(first_len - sizeof(struct ipv6hdr)));

	dst_hold(dst);
	for (;;) {
		/* Ready the next one before the current leaves: its offset follows from the current's length. */
		if (frag) {
			frag->ip_summed = CHECKSUM_NONE;
			skb_reset_transport_header(frag);
			fh = reinterpret_cast<struct frag_hdr *>(__skb_push(frag, sizeof(struct frag_hdr)));
			__skb_push(frag, hlen);
			skb_reset_network_header(frag);
			memcpy(skb_network_header(frag), tmp_hdr, hlen);
			offset += skb->len - hlen - sizeof(struct frag_hdr);
			fh->nexthdr = nexthdr;
			fh->reserved = 0;
			fh->frag_off = __builtin_bswap16((u16)offset);
			if (frag->next)
				fh->frag_off = (u16)(fh->frag_off | __builtin_bswap16(IP6_MF));
			fh->identification = frag_id;
			ipv6_hdr(frag)->payload_len = __builtin_bswap16((u16)(frag->len - sizeof(struct ipv6hdr)));
			ip6_copy_metadata(frag, skb);
		}
		err = output(net, sk, skb);
		if (!err)
			IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGCREATES);
		if (err || !frag)
			break;
		skb = frag;
		frag = skb->next;
		skb->next = nullptr;
	}
	kfree(tmp_hdr);
	if (err == 0) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGOKS);
		dst_release(dst);
		return 0;
	}
	kfree_skb_list(frag);
	IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGFAILS);
	dst_release(dst);
	return err;
}

/* The route's features metric asks for a fragment header on every packet. */
bool ip6_dst_allfrag(const struct dst_entry *dst)
{
	return (dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG) != 0;
}

/* Options of one option header holding type; whether it is there (the header is in the linear part). */
bool ipv6_opt_has_tlv(const u8 *opt, unsigned int optlen, u8 type)
{
	unsigned int off = 2;

	while (off < optlen) {
		if (opt[off] == IPV6_TLV_PAD1) {
			off++;
			continue;
		}
		if (off + 2 > optlen)
			return false;
		if (opt[off] == type)
			return true;
		off += 2U + opt[off + 1];
	}
	return false;
}


__always_inline int ip6_finish_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	unsigned int mtu = ip6_skb_mtu(skb);

	/* A route that wants a fragment header on every packet gets one on a packet that fits as well. */
	if ((skb->len > mtu && !skb_shinfo(skb)->gso_size) || ip6_dst_allfrag(skb_dst(skb)) ||
	    (IP6CB(skb)->frag_max_size && skb->len > IP6CB(skb)->frag_max_size))
		return ip6_fragment(net, sk, skb, ip6_finish_output2);
	return ip6_finish_output2(net, sk, skb);
}

constinit u32 ip6_idents_hashrnd;

} // namespace

int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr)
{
	unsigned int offset = sizeof(struct ipv6hdr);
	unsigned int packet_len = (unsigned int)(skb_tail_pointer(skb) - skb_network_header(skb));
	bool found_rhdr = false;

	*nexthdr = &ipv6_hdr(skb)->nexthdr;
	while (offset <= packet_len) {
		switch (**nexthdr) {
		case IPPROTO_HOPOPTS:
			break;
		case IPPROTO_ROUTING:
			found_rhdr = true;
			break;
		case IPPROTO_DSTOPTS: {
			/* Options before a routing header are read by every hop; a home address is too. */
			if (offset + 2 > packet_len)
				return -EINVAL;
			const u8 *opt = skb_network_header(skb) + offset;
			unsigned int optlen = (opt[1] + 1U) << 3;

			if (offset + optlen > packet_len)
				return -EINVAL;
			if (ipv6_opt_has_tlv(opt, optlen, IPV6_TLV_HAO))
				break;
			if (found_rhdr)
				return (int)offset;
			break;
		}
		default:
			return (int)offset;
		}
		if (offset + sizeof(struct ipv6_opt_hdr) > packet_len)
			return -EINVAL;
		auto *exthdr = reinterpret_cast<struct ipv6_opt_hdr *>(skb_network_header(skb) + offset);
		offset += ipv6_optlen(exthdr);
		if (offset > 0xFFFF)
			return -EINVAL;
		*nexthdr = &exthdr->nexthdr;
	}
	return -EINVAL;
}
EXPORT_SYMBOL(ip6_find_1stfragopt);

namespace {

/* One identification for the address pair, from the IPv4 generator's buckets; never 0. */
u32 __ipv6_select_ident(struct net *net, u32 hashrnd, const struct in6_addr *dst, const struct in6_addr *src)
{
	u32 hash = jhash_3words(dst->s6_addr32[0] ^ dst->s6_addr32[1], dst->s6_addr32[2], dst->s6_addr32[3], hashrnd);

	hash = jhash_3words(src->s6_addr32[0] ^ src->s6_addr32[1], src->s6_addr32[2], src->s6_addr32[3], hash);
	hash ^= net_hash_mix(net);
	u32 id = ip_idents_reserve(hash, 1);

	if (unlikely(!id))
		id = 0x80000000U;
	return id;
}

constinit u32 ip6_proxy_idents_hashrnd;

} // namespace

__be32 ipv6_select_ident(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	/* The seed is drawn once, at the first use; racing first users wait for it and all use the one drawn. */
	DO_ONCE(get_random_bytes, &ip6_idents_hashrnd, (int)sizeof(ip6_idents_hashrnd));
	return __builtin_bswap32(__ipv6_select_ident(net, ip6_idents_hashrnd, daddr, saddr));
}
EXPORT_SYMBOL(ipv6_select_ident);

/*
 * The identification for the fragments a packet forwarded on behalf of
 * another sender (a tunnel's guest) is cut into later: from a seed of its
 * own, kept in the packet's shared information. A header that cannot be
 * read leaves the packet as it was.
 */
void ipv6_proxy_select_ident(struct net *net, struct sk_buff *skb)
{
	struct in6_addr addrs[2];

	if (skb_copy_bits(skb, skb_network_offset(skb) + (int)offsetof(struct ipv6hdr, saddr), addrs, sizeof(addrs)))
		return;
	DO_ONCE(get_random_bytes, &ip6_proxy_idents_hashrnd, (int)sizeof(ip6_proxy_idents_hashrnd));
	u32 id = __ipv6_select_ident(net, ip6_proxy_idents_hashrnd, &addrs[1], &addrs[0]);

	skb_shinfo(skb)->ip6_frag_id = __builtin_bswap32(id);
}
EXPORT_SYMBOL_GPL(ipv6_proxy_select_ident);

int ip6_fragment(struct net *net, struct sock *sk, struct sk_buff *skb,
		 int (*output)(struct net *, struct sock *, struct sk_buff *))
{
	struct rt6_info *rt = dst_rt6_info(skb_dst(skb));
	/* Counted on the route's device too; the packet holds the route until it is freed. */
	struct inet6_dev *idev = ip6_dst_idev(&rt->dst);
	struct ipv6_pinfo *np = skb->sk && sk_fullsock(skb->sk) && skb->sk->sk_family == AF_INET6 ? inet6_sk(skb->sk)
												    : nullptr;
	u8 *prevhdr, nexthdr;
	unsigned int mtu, hlen, room, ll_rs;
	__be32 frag_id;
	int err, hroom;

	err = ip6_find_1stfragopt(skb, &prevhdr);
	if (err < 0)
		goto fail;
	hlen = (unsigned int)err;
	nexthdr = *prevhdr;

	mtu = ip6_skb_dst_mtu(skb);
	/* A packet nobody allowed this host to cut up goes back to its sender as too big. */
	if (unlikely(!skb->ignore_df && skb->len > mtu))
		goto fail_toobig;
	if (IP6CB(skb)->frag_max_size) {
		if (IP6CB(skb)->frag_max_size > mtu)
			goto fail_toobig;
		mtu = IP6CB(skb)->frag_max_size;
		if (mtu < IPV6_MIN_MTU)
			mtu = IPV6_MIN_MTU;
	}
	if (np && np->frag_size && np->frag_size < mtu)
		mtu = np->frag_size;
	if (mtu < hlen + sizeof(struct frag_hdr) + 8)
		goto fail_toobig;
	room = mtu - hlen - sizeof(struct frag_hdr);

	frag_id = ipv6_select_ident(net, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr);
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		err = ip6_frag_checksum_help(skb);
		if (err)
			goto fail;
	}
	ll_rs = ll_reserved_space(rt->dst.dev);
	hroom = (int)ll_rs;

	if (skb_has_frag_list(skb) && ip6_fraglist_ok(skb, hlen, room, ll_rs)) {
		*prevhdr = IPPROTO_FRAGMENT;
		return ip6_fraglist_send(net, sk, skb, hlen, nexthdr, frag_id, output);
	}

	/* The slow path: each fragment's data is copied into a buffer of its own behind a copy of the headers. */
	{
		int left = (int)(skb->len - hlen), ptr = (int)hlen, offset = 0;
		unsigned int troom = rt->dst.dev->needed_tailroom;

		*prevhdr = IPPROTO_FRAGMENT;
		while (left > 0) {
			int len = left;

			if (len > (int)room)
				len = (int)(room & ~7U);
			struct sk_buff *frag = alloc_skb((unsigned int)len + hlen + sizeof(struct frag_hdr) +
							 (unsigned int)hroom + troom, GFP_ATOMIC);

			if (!frag) {
				err = -ENOMEM;
				goto fail;
			}
			ip6_copy_metadata(frag, skb);
			skb_reserve(frag, hroom);
			skb_put(frag, (unsigned int)len + hlen + sizeof(struct frag_hdr));
			skb_reset_network_header(frag);
			frag->transport_header = (u16)(frag->network_header + hlen + sizeof(struct frag_hdr));
			if (skb->sk)
				skb_set_owner_w(frag, skb->sk);
			skb_copy_from_linear_data(skb, skb_network_header(frag), hlen);
			auto *fh = reinterpret_cast<struct frag_hdr *>(skb_network_header(frag) + hlen);

			fh->nexthdr = nexthdr;
			fh->reserved = 0;
			fh->identification = frag_id;
			fh->frag_off = __builtin_bswap16((u16)offset);
			if (left - len > 0)
				fh->frag_off = (u16)(fh->frag_off | __builtin_bswap16(IP6_MF));
			if (skb_copy_bits(skb, ptr, skb_transport_header(frag), len))
				BUG();
			left -= len;
			ipv6_hdr(frag)->payload_len = __builtin_bswap16((u16)(frag->len - sizeof(struct ipv6hdr)));
			ptr += len;
			offset += len;
			err = output(net, sk, frag);
			if (err)
				goto fail;
			IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGCREATES);
		}
	}
	IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGOKS);
	consume_skb(skb);
	return 0;

fail_toobig:
	/* A route that wants a fragment header on every packet: the socket's segments would go without one. */
	if (skb->sk && sk_fullsock(skb->sk) && ip6_dst_allfrag(skb_dst(skb)))
		sk_nocaps_add(skb->sk, NETIF_F_GSO_MASK);
	skb->dev = skb_dst(skb)->dev;
	icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
	err = -EMSGSIZE;
fail:
	IP6_INC_STATS(net, idev, IPSTATS_MIB_FRAGFAILS);
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(ip6_fragment);

namespace {

/* __ip6_local_out in line, for ip6_local_out. */
__always_inline int ip6_local_out_header(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int len = (int)skb->len - (int)sizeof(struct ipv6hdr);

	if (len > 0xFFFF)
		len = 0;
	ipv6_hdr(skb)->payload_len = __builtin_bswap16((u16)len);
	IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	return nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

} // namespace

int __ip6_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	return ip6_local_out_header(net, sk, skb);
}
EXPORT_SYMBOL(__ip6_local_out);

__always_inline int ip6_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct net_device *dev = skb_dst(skb)->dev;
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (unlikely(idev && idev->cnf.disable_ipv6)) {
		IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
		kfree_skb(skb);
		return 0;
	}
	return NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dev, ip6_finish_output);
}
EXPORT_SYMBOL(ip6_output);

__always_inline int ip6_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	int err = ip6_local_out_header(net, sk, skb);

	/* The output of nearly every route here, in line. */
	if (likely(err == 1))
		err = skb_dst(skb)->output == ip6_output ? ip6_output(net, sk, skb) : dst_output(net, sk, skb);
	return err;
}
EXPORT_SYMBOL(ip6_local_out);

/* The route's hop-limit metric, else its device's setting, else the namespace's for all devices. */
__always_inline int ip6_dst_hoplimit(struct dst_entry *dst)
{
	int hoplimit = (int)dst_metric_raw(dst, RTAX_HOPLIMIT);

	if (hoplimit == 0) {
		struct inet6_dev *idev;

		rcu_read_lock();
		idev = __in6_dev_get(dst->dev);
		hoplimit = idev ? idev->cnf.hop_limit : dev_net(dst->dev)->ipv6.devconf_all->hop_limit;
		rcu_read_unlock();
	}
	return hoplimit;
}
EXPORT_SYMBOL(ip6_dst_hoplimit);

namespace {

/* The route of the flow and, when it has none, its source address; *dst is set only on success. */
int ip6_dst_lookup_tail(struct net *net, const struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
	struct dst_entry *d = ip6_route_output(net, sk, fl6);
	int err;

	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	err = d->error;
	if (ipv6_addr_any(&fl6->saddr)) {
		/* No usable route: the best source of the host's own, then a route from that source. */
		struct rt6_info *rt = err ? nullptr : dst_rt6_info(d);
		/* A local route's device is the loopback; the source belongs to the address's own device. */
		struct net_device *sdev = !rt ? nullptr
				      : (rt->rt6i_flags & RT6F_LOCAL) && rt->rt6i_idev ? rt->rt6i_idev->dev : d->dev;
		/* The sending socket's preferences count; a reply without one has none. */
		const unsigned int prefs = sk && sk_fullsock(sk) && inet6_sk(sk) ? inet6_sk(sk)->srcprefs : 0;

		const int route_err = err;

		err = ip6_route_get_saddr(net, rt, sdev, &fl6->daddr, prefs, &fl6->saddr);
		if (!rt && err) {
			/* No source either: the missing route is the answer. */
			err = route_err;
		} else if (!rt) {
			/* A source-specific route may serve the flow now that it has a source. */
			dst_release(d);
			d = ip6_route_output_flags(net, sk, fl6, fl6->flowi6_oif ? LOOKUP6_F_IFACE : 0);
			if (IS_ERR(d))
				return (int)PTR_ERR(d);
			err = d->error;
		}
	}
	if (err) {
		dst_release(d);
		if (err == -ENETUNREACH)
			IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTNOROUTES);
		return err;
	}
	*dst = d;
	return 0;
}

} // namespace

int ip6_dst_lookup(struct net *net, struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6)
{
	*dst = nullptr;
	return ip6_dst_lookup_tail(net, sk, dst, fl6);
}
EXPORT_SYMBOL(ip6_dst_lookup);

struct dst_entry *ip6_dst_lookup_flow(const struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst)
{
	struct net *net = sock_net(sk);
	struct dst_entry *dst = nullptr;
	int err = ip6_dst_lookup_tail(net, sk, &dst, fl6);

	if (err)
		return static_cast<struct dst_entry *>(ERR_PTR(err));
	/*
	 * A socket's IPv4 source in IPv6 clothes never goes out in an IPv6
	 * packet to an IPv6 peer. (An ICMPv6 error about a tunnelled IPv4
	 * packet is sent from such an address on purpose, through
	 * ip6_dst_lookup.)
	 */
	if (ipv6_addr_v4mapped(&fl6->saddr) && !(ipv6_addr_v4mapped(&fl6->daddr) || ipv6_addr_any(&fl6->daddr))) {
		dst_release(dst);
		return static_cast<struct dst_entry *>(ERR_PTR(-EAFNOSUPPORT));
	}
	if (final_dst)
		fl6->daddr = *final_dst;
	/* Labelled policies choose by the sender's label: a socket's flow carries it. */
	if (sk && !fl6->flowi6_secid && sk_fullsock(sk))
		security_sk_classify_flow(const_cast<struct sock *>(sk), flowi6_to_flowi(fl6));
	/* A flow an outbound policy covers leaves through its bundle (or not at all). */
	return xfrm_lookup_route(net, dst, reinterpret_cast<const struct flowi *>(fl6), sk, 0);
}
EXPORT_SYMBOL(ip6_dst_lookup_flow);

namespace {

/* Whether a route key fails to cover the flow's address: neither its host route nor the cached address. */
__always_inline bool ip6_rt_check(const struct rt6key *key, const struct in6_addr *fl_addr,
				  const struct in6_addr *addr_cache)
{
	return (key->plen != 128 || !ipv6_addr_equal(fl_addr, &key->addr)) &&
	       (!addr_cache || !ipv6_addr_equal(fl_addr, addr_cache));
}

/* The socket's cached route if it still suits the flow, else released and none. */
struct dst_entry *ip6_sk_dst_check(struct sock *sk, struct dst_entry *dst, const struct flowi6 *fl6)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (!dst)
		return nullptr;
	if (dst->ops->family != AF_INET6) {
		dst_release(dst);
		return nullptr;
	}
	struct rt6_info *rt = dst_rt6_info(dst);

	if (ip6_rt_check(&rt->rt6i_dst, &fl6->daddr, np->daddr_cache) ||
	    ip6_rt_check(&rt->rt6i_src, &fl6->saddr, np->saddr_cache) ||
	    (!(fl6->flowi6_flags & FLOW_F_SKIP_NEXTHOP_OIF) && fl6->flowi6_oif && fl6->flowi6_oif != dst->dev->ifindex)) {
		dst_release(dst);
		return nullptr;
	}
	return dst;
}

} // namespace

struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst)
{
	struct dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie);

	dst = ip6_sk_dst_check(sk, dst, fl6);
	if (dst)
		return dst;
	return ip6_dst_lookup_flow(sk, fl6, final_dst);
}
EXPORT_SYMBOL_GPL(ip6_sk_dst_lookup_flow);

/*
 * The flow label a packet of fl6 goes out with: the flow's own, else (when
 * the namespace and the sender want one) 20 bits of the packet's flow hash,
 * computed from the flow and kept in the packet when it has none yet.
 */
__always_inline __be32 ip6_make_flowlabel(struct net *net, struct sk_buff *skb, __be32 flowlabel, bool autolabel,
			  const struct flowi6 *fl6)
{
	const int mode = READ_ONCE(net->ipv6.sysctl_auto_flowlabels);

	flowlabel &= IPV6_FLOWLABEL_MASK;
	if (flowlabel || mode == IP6_AUTO_FLOW_LABEL_OFF || (!autolabel && mode != IP6_AUTO_FLOW_LABEL_FORCED))
		return flowlabel;
	u32 hash = (skb->l4_hash || skb->sw_hash) ? skb->hash : __skb_get_hash_flowi6(skb, fl6);

	flowlabel = (__be32)hash & IPV6_FLOWLABEL_MASK;
	if (READ_ONCE(net->ipv6.sysctl_flowlabel_state_ranges))
		flowlabel |= IPV6_FLOWLABEL_STATELESS_FLAG;
	return flowlabel;
}
EXPORT_SYMBOL(ip6_make_flowlabel);

namespace {

/* A socket that chose nothing labels its flows when the namespace labels them unless told not to, or always. */
bool ip6_default_np_autolabel(struct net *net)
{
	const int mode = READ_ONCE(net->ipv6.sysctl_auto_flowlabels);

	return mode == IP6_AUTO_FLOW_LABEL_OPTOUT || mode == IP6_AUTO_FLOW_LABEL_FORCED;
}

} // namespace

bool ip6_autoflowlabel(struct net *net, const struct ipv6_pinfo *np)
{
	if (!np->autoflowlabel_set)
		return ip6_default_np_autolabel(net);
	return np->autoflowlabel;
}

int ip6_xmit(const struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, u32 mark, struct ipv6_txoptions *opt,
	     int tclass)
{
	struct net *net = sock_net(sk);
	const struct ipv6_pinfo *np = inet6_sk(sk);
	struct dst_entry *dst = skb_dst(skb);
	const unsigned int opt_len = opt ? opt->opt_flen + opt->opt_nflen : 0;
	unsigned int head_room = sizeof(struct ipv6hdr) + opt_len + ll_reserved_space(dst->dev);
	struct in6_addr *first_hop = &fl6->daddr;
	u8 proto = fl6->flowi6_proto;
	struct ipv6hdr *hdr;
	int hlimit;

	if (unlikely((unsigned int)skb_headroom(skb) < head_room)) {
		struct sk_buff *skb2 = skb_realloc_headroom_owned(skb, head_room);

		if (!skb2) {
			IP6_INC_STATS(net, nullptr, IPSTATS_MIB_OUTDISCARDS);
			kfree_skb(skb);
			return -ENOBUFS;
		}
		skb = skb2;
	}
	if (opt) {
		if (opt->opt_flen)
			ipv6_push_frag_opts(skb, opt, &proto);
		if (opt->opt_nflen)
			ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop);
	}
	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	hdr = ipv6_hdr(skb);
	hlimit = np ? np->hop_limit : -1;
	if (hlimit < 0)
		hlimit = ip6_dst_hoplimit(dst);
	/* The control sockets of replies choose no label of their own: the namespace decides. */
	ip6_flow_hdr(hdr, (unsigned int)tclass,
		     ip6_make_flowlabel(net, skb, fl6->flowlabel,
					np ? ip6_autoflowlabel(net, np) : ip6_default_np_autolabel(net),
					fl6));
	hdr->nexthdr = proto;
	hdr->hop_limit = (u8)hlimit;
	hdr->saddr = fl6->saddr;
	hdr->daddr = *first_hop;
	skb->priority = sk->sk_priority;
	skb->mark = mark;
	/*
	 * A segmentation-offload packet is cut to the route's MTU further down
	 * (or by the device): only a plain one larger than the MTU is refused.
	 */
	if (skb->len - sizeof(struct ipv6hdr) > 0xFFFF ||
	    (skb->len > ip6_dst_mtu_inline(dst) && !skb->ignore_df && !skb_is_gso(skb))) {
		ipv6_local_error(const_cast<struct sock *>(sk), EMSGSIZE, fl6, dst_mtu(dst));
		IP6_INC_STATS(net, nullptr, IPSTATS_MIB_FRAGFAILS);
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTREQUESTS);
	IP6_ADD_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTOCTETS, skb->len);
	return ip6_local_out(net, const_cast<struct sock *>(sk), skb);
}
EXPORT_SYMBOL(ip6_xmit);


namespace {

/* A cork flag: every packet of the datagram carries a fragment header. */
constexpr unsigned int IPCORK_ALLFRAG = 2;

/* One header of a set, copied whole. */
template <typename T>
T *ip6_opt_dup(const T *src, gfp_t gfp)
{
	return src ? static_cast<T *>(kmemdup(src, ipv6_optlen(src), gfp)) : nullptr;
}

/* The cork's private copy of the headers goes, its route and its flow with it. */
__always_inline void ip6_cork_release(struct inet_cork_full *cork, struct inet6_cork *v6_cork)
{
	if (v6_cork->opt) {
		kfree(v6_cork->opt->dst0opt);
		kfree(v6_cork->opt->dst1opt);
		kfree(v6_cork->opt->hopopt);
		kfree(v6_cork->opt->srcrt);
		kfree(v6_cork->opt);
		v6_cork->opt = nullptr;
	}
	if (cork->base.dst) {
		dst_release(cork->base.dst);
		cork->base.dst = nullptr;
		cork->base.flags &= ~IPCORK_ALLFRAG;
	}
	/* Cleared in line rather than by a call that clears byte by byte: this runs for every datagram. */
	__builtin_memset(&cork->fl, 0, sizeof(cork->fl));
	cork->base.length = 0;
}

/* The IPv6 header and unfragmentable options a queued buffer has room for. */
unsigned int ip6_nethdr_room(const struct sk_buff *skb)
{
	return (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
}

/*
 * The plain route at the end of a transform bundle (dst itself for a plain
 * route); x is the route's first transform (dst_xfrm), looked up once by
 * the caller for all of these.
 */
struct dst_entry *ip6_dst_path(struct dst_entry *dst, const struct xfrm_state *x)
{
	return x ? xfrm_dst_of(dst)->path : dst;
}

/* Room the route's transforms add in front of, and behind, each packet. */
unsigned int ip6_dst_header_len(struct dst_entry *dst, const struct xfrm_state *x)
{
	return x ? xfrm_dst_of(dst)->header_len : 0;
}

unsigned int ip6_dst_trailer_len(struct dst_entry *dst, const struct xfrm_state *x)
{
	return x ? xfrm_dst_of(dst)->trailer_len : 0;
}

/* Is the route's first transform a tunnel-mode one (its own headers already taken off the bundle's MTU)? */
bool ip6_dst_xfrm_tunnel(const struct xfrm_state *x)
{
	return x && x->props.mode == XFRM_MODE_TUNNEL;
}

/*
 * The MTU a datagram of sk is cut to on dst (whose first transform is x),
 * or a negative error. Through a tunnel the bundle's MTU holds; otherwise
 * the plain path's, from which the append takes the transforms' header
 * room itself.
 */
int ip6_cork_mtu(struct sock *sk, struct dst_entry *dst, const struct xfrm_state *x)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	unsigned int mtu = np->pmtudisc >= IPV6_PMTUDISC_PROBE ? READ_ONCE(dst->dev->mtu)
			   : ip6_dst_mtu_inline(ip6_dst_xfrm_tunnel(x) ? dst : ip6_dst_path(dst, x));

	if (np->frag_size && np->frag_size < mtu)
		mtu = np->frag_size;
	return mtu < IPV6_MIN_MTU ? -EINVAL : (int)mtu;
}

/*
 * The cork of a datagram's first part: a private copy of the headers it
 * leaves with (the caller's set may change under later parts), the route,
 * the flow, the hop limit, traffic class and mark, and the MTU it is cut to.
 */
__always_inline int ip6_setup_cork(struct sock *sk, struct inet_cork_full *cork, struct inet6_cork *v6_cork,
				   struct ipcm6_cookie *ipc6, const struct sockcm_cookie *sockc,
				   struct dst_entry *dst, struct flowi6 *fl6)
{
	struct ipv6_txoptions *opt = ipc6->opt;

	if (opt) {
		if (WARN_ON(v6_cork->opt))
			return -EINVAL;
		v6_cork->opt = static_cast<struct ipv6_txoptions *>(kzalloc(sizeof(*opt), sk->sk_allocation));
		if (unlikely(!v6_cork->opt))
			return -ENOBUFS;
		v6_cork->opt->tot_len = sizeof(*opt);
		v6_cork->opt->opt_flen = opt->opt_flen;
		v6_cork->opt->opt_nflen = opt->opt_nflen;
		v6_cork->opt->dst0opt = ip6_opt_dup(opt->dst0opt, sk->sk_allocation);
		if (opt->dst0opt && !v6_cork->opt->dst0opt)
			return -ENOBUFS;
		v6_cork->opt->dst1opt = ip6_opt_dup(opt->dst1opt, sk->sk_allocation);
		if (opt->dst1opt && !v6_cork->opt->dst1opt)
			return -ENOBUFS;
		v6_cork->opt->hopopt = ip6_opt_dup(opt->hopopt, sk->sk_allocation);
		if (opt->hopopt && !v6_cork->opt->hopopt)
			return -ENOBUFS;
		v6_cork->opt->srcrt = ip6_opt_dup(opt->srcrt, sk->sk_allocation);
		if (opt->srcrt && !v6_cork->opt->srcrt)
			return -ENOBUFS;
	}
	const struct xfrm_state *x = dst_xfrm(dst);
	const int mtu = ip6_cork_mtu(sk, dst, x);

	if (mtu < 0)
		return mtu;
	dst_hold(dst);
	cork->base.dst = dst;
	cork->fl.u.ip6 = *fl6;
	v6_cork->hop_limit = (u8)ipc6->hlimit;
	v6_cork->tclass = (u8)ipc6->tclass;
	cork->base.mark = sockc->mark;
	cork->base.fragsize = (u32)mtu;
	if (ip6_dst_allfrag(ip6_dst_path(dst, x)))
		cork->base.flags |= IPCORK_ALLFRAG;
	cork->base.length = 0;
	return 0;
}

/*
 * A UDP datagram longer than the path for a device that fragments it
 * itself: the whole of it in one buffer, the headers in its linear part
 * and the data in page fragments, marked with the fragment size (the
 * fragmentable part of each fragment but the last a multiple of 8) and
 * the identification every fragment will carry. The data goes into the
 * page cache the caller appends with (a one-call send's own, as it holds
 * no socket lock), never straight into the socket's.
 */
int ip6_ufo_append_data(struct sock *sk, struct sk_buff_head *queue, struct page_frag *pfrag, ip6_getfrag_t getfrag,
			void *from, int length, int hh_len, int fragheaderlen, int exthdrlen, int transhdrlen, int mtu,
			unsigned int flags, const struct flowi6 *fl6)
{
	struct sk_buff *skb = skb_peek_tail(queue);
	int err;

	if (!skb) {
		skb = ip_ufo_head_skb(sk, queue, hh_len, exthdrlen, fragheaderlen, transhdrlen, flags, &err);
		if (!skb)
			return err;
		skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	} else if (skb_is_gso(skb)) {
		goto append;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_size = (u16)((mtu - fragheaderlen - (int)sizeof(struct frag_hdr)) & ~7);
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	skb_shinfo(skb)->ip6_frag_id = ipv6_select_ident(sock_net(sk), &fl6->daddr, &fl6->saddr);
append:
	return ip_append_all_page_frags(sk, skb, pfrag, getfrag, from, length - transhdrlen);
}

/*
 * Add one part to the datagram queued on queue. The data goes straight
 * into buffers cut at fragment boundaries (the fragmentable part of every
 * buffer but the last a multiple of 8), each with room in front for the
 * link-layer, IPv6, fragment and transform headers, so that fragmenting
 * later only puts headers in front. On a scatter-gather device a buffer
 * that has room takes later parts in page fragments.
 */
int __ip6_append_data(struct sock *sk, struct flowi6 *fl6, struct sk_buff_head *queue, struct inet_cork_full *cork,
		      struct inet6_cork *v6_cork, struct page_frag *pfrag, ip6_getfrag_t getfrag, void *from, int length,
		      int transhdrlen, unsigned int flags, int dontfrag, const struct sockcm_cookie *sockc)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct dst_entry *dst = cork->base.dst;
	auto *rt = dst_rt6_info(dst);
	struct net_device *dev = dst->dev;
	struct ipv6_txoptions *opt = v6_cork->opt;
	struct sk_buff *skb = skb_peek_tail(queue);
	const struct xfrm_state *x = dst_xfrm(dst);
	const unsigned int header_len = ip6_dst_header_len(dst, x), trailer_len = ip6_dst_trailer_len(dst, x);
	int exthdrlen = 0, dst_exthdrlen = 0;
	int offset = 0;
	int err;

	/* The headers of the first fragment only: the fragmentable options and the transforms' own. */
	if (!skb) {
		exthdrlen = opt ? opt->opt_flen : 0;
		dst_exthdrlen = (int)header_len - (int)rt->rt6i_nfheader_len;
	}
	/* Through a tunnel-mode transform the cork's MTU already is the bundle's, less the transforms' headers. */
	const bool xfrm_tunnel = ip6_dst_xfrm_tunnel(x);
	int mtu = (int)cork->base.fragsize;
	const int orig_mtu = mtu;
	const int hh_len = (int)ll_reserved_space(dev);
	const int fragheaderlen = (int)sizeof(struct ipv6hdr) + rt->rt6i_nfheader_len + (opt ? opt->opt_nflen : 0);
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - (int)sizeof(struct frag_hdr);
	const int headersize = (int)sizeof(struct ipv6hdr) + (opt ? opt->opt_flen + opt->opt_nflen : 0) +
			       (ip6_dst_allfrag(dst) ? (int)sizeof(struct frag_hdr) : 0) + rt->rt6i_nfheader_len;
	const bool may_fragment = np->pmtudisc < IPV6_PMTUDISC_DO || np->pmtudisc == IPV6_PMTUDISC_OMIT;
	/*
	 * The largest packet: the path's MTU for a socket that keeps to it, but
	 * never beyond the 65535 bytes of payload the header's length carries
	 * (a device's own MTU, which a socket probing or keeping to the
	 * interface takes, may be set higher than that).
	 */
	const int maxnonfragsize = may_fragment || mtu > (int)sizeof(struct ipv6hdr) + IPV6_MAXPLEN
					   ? (int)sizeof(struct ipv6hdr) + IPV6_MAXPLEN
					   : mtu;
	const bool sg = (dev->features & NETIF_F_SG) != 0;

	if (cork->base.length + length > mtu - headersize && dontfrag &&
	    (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_RAW)) {
		ipv6_local_rxpmtu(sk, fl6, (u32)(mtu - headersize + (int)sizeof(struct ipv6hdr)));
		goto emsgsize;
	}
	if (cork->base.length + length > maxnonfragsize - headersize) {
emsgsize:
		ipv6_local_error(sk, EMSGSIZE, fl6, (u32)(mtu - headersize + (int)sizeof(struct ipv6hdr)));
		return -EMSGSIZE;
	}
	{
		/* The device completes a lone, small UDP datagram's checksum when it can. */
		const u8 csummode = transhdrlen && sk->sk_protocol == IPPROTO_UDP &&
					    headersize == (int)sizeof(struct ipv6hdr) && length < mtu - headersize &&
					    !(flags & MSG_MORE) && (dev->features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM))
					    ? CHECKSUM_PARTIAL
					    : CHECKSUM_NONE;
		/* The socket's transmit stamp requests ride on the first new buffer of the call. */
		u8 tx_flags = 0;
		u32 tskey = 0;

		if (sk->sk_type == SOCK_DGRAM || sk->sk_type == SOCK_RAW) {
			__sock_tx_timestamp(sockc->tsflags, &tx_flags);
			if (sock_flag(sk, SOCK_WIFI_STATUS))
				tx_flags |= SKBTX_WIFI_STATUS;
			if ((tx_flags & (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP)) &&
			    (sockc->tsflags & SOF_TIMESTAMPING_OPT_ID))
				tskey = sk->sk_tskey++;
		}
		cork->base.length += length;
		/* A device that fragments UDP itself takes the datagram whole, in one buffer. */
		if ((skb && skb_is_gso(skb)) ||
		    (length + fragheaderlen > mtu && skb_queue_len(queue) <= 1 && sk->sk_protocol == IPPROTO_UDP &&
		     (dev->features & NETIF_F_UFO) && !header_len && sk->sk_type == SOCK_DGRAM && !sk->sk_no_check_tx)) {
			err = ip6_ufo_append_data(sk, queue, pfrag, getfrag, from, length, hh_len, fragheaderlen,
						  exthdrlen, transhdrlen, mtu, flags, fl6);
			if (err)
				goto error;
			return 0;
		}
		while (length > 0) {
			int copy = (cork->base.length <= mtu && !(cork->base.flags & IPCORK_ALLFRAG) ? mtu : maxfraglen) -
				   (skb ? (int)skb->len : 0);

			if (copy < length)
				copy = maxfraglen - (skb ? (int)skb->len : 0);
			if (!skb || copy <= 0) {
				struct sk_buff *skb_prev = skb;
				const int fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;

				/* The first buffer of a call leaves room for the transforms' headers. */
				if (!xfrm_tunnel && offset == 0) {
					mtu = skb_prev ? orig_mtu : orig_mtu - (int)header_len;
					maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - (int)sizeof(struct frag_hdr);
				}
				const int limit = cork->base.length <= mtu && !(cork->base.flags & IPCORK_ALLFRAG) ? mtu
														 : maxfraglen;
				int datalen = length + fraggap;

				if (datalen > limit - fragheaderlen)
					datalen = maxfraglen - fragheaderlen - (int)trailer_len;
				int alloclen = (flags & MSG_MORE) && !sg ? mtu : datalen + fragheaderlen;

				alloclen += dst_exthdrlen;
				if (datalen != length + fraggap)
					datalen += (int)trailer_len; /* not the last fragment */
				alloclen += (int)trailer_len + (int)sizeof(struct frag_hdr);
				const int fraglen = datalen + fragheaderlen;

				copy = datalen - transhdrlen - fraggap;
				if (copy < 0) {
					err = -EINVAL;
					goto error;
				}
				if (transhdrlen) {
					skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + hh_len),
								  (flags & MSG_DONTWAIT) != 0, &err);
				} else {
					skb = nullptr;
					if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
						skb = sock_wmalloc(sk, (unsigned long)(alloclen + hh_len), 1, sk->sk_allocation);
					err = -ENOBUFS;
				}
				if (!skb)
					goto error;
				skb->protocol = __builtin_bswap16(ETH_P_IPV6);
				skb->ip_summed = csummode;
				skb->csum = 0;
				skb_reserve(skb, hh_len + (int)sizeof(struct frag_hdr) + dst_exthdrlen);
				skb_shinfo(skb)->tx_flags = tx_flags;
				skb_shinfo(skb)->tskey = tskey;
				tx_flags = 0;
				tskey = 0;
				char *data = reinterpret_cast<char *>(skb_put(skb, (unsigned int)fraglen));

				skb_set_network_header(skb, exthdrlen);
				data += fragheaderlen;
				skb->transport_header = (u16)(skb->network_header + fragheaderlen);
				if (fraggap) {
					/* The bytes past the previous buffer's 8-byte boundary move here, with their sum. */
					skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen,
									   reinterpret_cast<u8 *>(data) + transhdrlen,
									   fraggap, 0);
					skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
					data += fraggap;
					if (pskb_trim(skb_prev, (unsigned int)maxfraglen)) {
						kfree_skb(skb);
						err = -ENOMEM;
						goto error;
					}
				}
				if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
					kfree_skb(skb);
					err = -EFAULT;
					goto error;
				}
				offset += copy;
				length -= datalen - fraggap;
				transhdrlen = 0;
				exthdrlen = 0;
				dst_exthdrlen = 0;
				__skb_queue_tail(queue, skb);
				continue;
			}
			if (copy > length)
				copy = length;
			/*
			 * Into the linear part only what its room holds: a buffer cut
			 * while the device still offered scatter-gather, or the first
			 * of a datagram through a transform (cut to the MTU less the
			 * transform's headers), may hold less than the fill limit, and
			 * takes the bytes in page fragments instead.
			 */
			if (!sg && skb_tailroom(skb) >= copy) {
				const unsigned int off = skb->len;

				if (getfrag(from, reinterpret_cast<char *>(skb_put(skb, (unsigned int)copy)), offset, copy,
					    (int)off, skb) < 0) {
					__skb_trim(skb, off);
					err = -EFAULT;
					goto error;
				}
			} else {
				copy = ip_append_page_frags(sk, skb, pfrag, getfrag, from, offset, copy);
				if (copy < 0) {
					err = copy;
					goto error;
				}
			}
			offset += copy;
			length -= copy;
		}
	}
	return 0;
error:
	cork->base.length -= length;
	IP6_INC_STATS(sock_net(sk), ip6_dst_idev(dst), IPSTATS_MIB_OUTDISCARDS);
	return err;
}

/* What was queued goes unsent, counted as discarded; the cork is released. */
void __ip6_flush_pending_frames(struct sock *sk, struct sk_buff_head *queue, struct inet_cork_full *cork,
				struct inet6_cork *v6_cork)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue_tail(queue)) != nullptr) {
		if (skb_dst(skb))
			IP6_INC_STATS(sock_net(sk), ip6_dst_idev(skb_dst(skb)), IPSTATS_MIB_OUTDISCARDS);
		kfree_skb(skb);
	}
	ip6_cork_release(cork, v6_cork);
}

} // namespace

/*
 * Corked sending: each call adds its data to the socket's write queue,
 * the first with room for the transport header (counted in its length,
 * never written by the copy callback); the cork keeps the route,
 * the flow, the hop limit and the traffic class of the first call, which
 * the later ones share.
 */
int ip6_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen,
		    struct ipcm6_cookie *ipc6, struct flowi6 *fl6, struct dst_entry *dst, unsigned int flags,
		    const struct sockcm_cookie *sockc)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->sk_write_queue)) {
		const int err = ip6_setup_cork(sk, &inet->cork, &np->cork, ipc6, sockc, dst, fl6);

		if (err)
			return err;
		/* The fragmentable options travel in the first fragment, in front of the transport header. */
		const int exthdrlen = np->cork.opt ? np->cork.opt->opt_flen : 0;

		length += exthdrlen;
		transhdrlen += exthdrlen;
	} else {
		fl6 = &inet->cork.fl.u.ip6;
		transhdrlen = 0;
	}
	const int dontfrag = ipc6->dontfrag < 0 ? np->dontfrag : ipc6->dontfrag;

	return __ip6_append_data(sk, fl6, &sk->sk_write_queue, &inet->cork, &np->cork, sk_page_frag(sk), getfrag,
				 from, length, transhdrlen, flags, dontfrag, sockc);
}
EXPORT_SYMBOL(ip6_append_data);

/*
 * The queued buffers as one packet: the first with the headers in front,
 * the others, stripped of their header room, on its fragment list, ready
 * to leave as fragments as they were cut. The queue and the cork are
 * released.
 */
__always_inline struct sk_buff *__ip6_make_skb(struct sock *sk, struct sk_buff_head *queue,
					       struct inet_cork_full *cork, struct inet6_cork *v6_cork)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct dst_entry *dst = cork->base.dst;
	struct flowi6 *fl6 = &cork->fl.u.ip6;
	struct ipv6_txoptions *opt = v6_cork->opt;
	struct in6_addr final = fl6->daddr;
	struct in6_addr *first_hop = &final;
	u8 proto = fl6->flowi6_proto;
	struct sk_buff *skb = __skb_dequeue(queue), *tmp;
	struct sk_buff **tail_skb;

	if (!skb || !dst)
		goto out;
	tail_skb = &skb_shinfo(skb)->frag_list;
	/* The room in front of the network header is the fragmentable options'. */
	if (skb->data < skb_network_header(skb))
		skb_pull(skb, (unsigned int)skb_network_offset(skb));
	while ((tmp = __skb_dequeue(queue)) != nullptr) {
		skb_pull(tmp, ip6_nethdr_room(skb));
		*tail_skb = tmp;
		tail_skb = &tmp->next;
		skb->len += tmp->len;
		skb->data_len += tmp->len;
		skb->truesize += tmp->truesize;
		tmp->destructor = nullptr;
		tmp->sk = nullptr;
	}
	skb->ignore_df = np->pmtudisc < IPV6_PMTUDISC_DO || np->pmtudisc == IPV6_PMTUDISC_OMIT;
	skb_pull(skb, ip6_nethdr_room(skb));
	if (opt && opt->opt_flen)
		ipv6_push_frag_opts(skb, opt, &proto);
	if (opt && opt->opt_nflen)
		ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop);
	{
		auto *hdr = reinterpret_cast<struct ipv6hdr *>(skb_push(skb, sizeof(struct ipv6hdr)));

		skb_reset_network_header(skb);
		ip6_flow_hdr(hdr, v6_cork->tclass,
			     ip6_make_flowlabel(net, skb, fl6->flowlabel, ip6_autoflowlabel(net, np), fl6));
		hdr->payload_len = 0;
		hdr->hop_limit = v6_cork->hop_limit;
		hdr->nexthdr = proto;
		hdr->saddr = fl6->saddr;
		hdr->daddr = *first_hop;
	}
	skb->priority = sk->sk_priority;
	skb->mark = cork->base.mark;
	dst_hold(dst);
	skb_dst_set(skb, dst);
	{
		struct inet6_dev *idev = ip6_dst_idev(dst);

		IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTREQUESTS);
		IP6_ADD_STATS(net, idev, IPSTATS_MIB_OUTOCTETS, skb->len);
		if (fl6->flowi6_proto == IPPROTO_ICMPV6)
			icmp6_out_count(net, skb_transport_header(skb)[0], idev);
	}
out:
	__skb_queue_purge(queue);
	ip6_cork_release(cork, v6_cork);
	return skb;
}
EXPORT_SYMBOL(__ip6_make_skb);

/*
 * A datagram in one call, assembled as a corked one but on a private queue
 * and cork, so that the socket's own stay untouched and its lock is not
 * needed. Page fragments come from a cache of this call's own for the same
 * reason; the buffers keep their references to its page. None for a probe;
 * an error pointer when the cork cannot be set up or the data not appended
 * (what was queued is dropped, counted as discarded).
 */
struct sk_buff *ip6_make_skb(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen,
			     struct ipcm6_cookie *ipc6, struct flowi6 *fl6, struct dst_entry *dst, unsigned int flags,
			     const struct sockcm_cookie *sockc)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet_cork_full cork = {};
	struct inet6_cork v6_cork = {};
	struct sk_buff_head queue;

	if (flags & MSG_PROBE)
		return nullptr;
	__skb_queue_head_init(&queue);
	int ret = ip6_setup_cork(sk, &cork, &v6_cork, ipc6, sockc, dst, fl6);

	if (ret) {
		ip6_cork_release(&cork, &v6_cork);
		return static_cast<struct sk_buff *>(ERR_PTR(ret));
	}
	const int dontfrag = ipc6->dontfrag < 0 ? np->dontfrag : ipc6->dontfrag;
	/* The fragmentable options travel in the first fragment, in front of the transport header. */
	const int exthdrlen = v6_cork.opt ? v6_cork.opt->opt_flen : 0;

	ret = __ip6_append_data(sk, fl6, &queue, &cork, &v6_cork, &current->task_frag, getfrag, from,
				length + exthdrlen, transhdrlen + exthdrlen, flags, dontfrag, sockc);
	if (ret) {
		__ip6_flush_pending_frames(sk, &queue, &cork, &v6_cork);
		return static_cast<struct sk_buff *>(ERR_PTR(ret));
	}
	return __ip6_make_skb(sk, &queue, &cork, &v6_cork);
}
EXPORT_SYMBOL(ip6_make_skb);

int ip6_push_pending_frames(struct sock *sk)
{
	struct sk_buff *skb = __ip6_make_skb(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);

	return skb ? ip6_send_skb(skb) : 0;
}
EXPORT_SYMBOL(ip6_push_pending_frames);

void ip6_flush_pending_frames(struct sock *sk)
{
	__ip6_flush_pending_frames(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);
}
EXPORT_SYMBOL(ip6_flush_pending_frames);

int ip6_send_skb(struct sk_buff *skb)
{
	struct net *net = sock_net(skb->sk);
	/* The route goes with the packet: its device's counters are held apart. */
	struct inet6_dev *idev = skb_dst(skb) ? ip6_dst_idev(skb_dst(skb)) : nullptr;
	int err;

	if (idev)
		in6_dev_hold(idev);
	err = ip6_local_out(net, skb->sk, skb);
	/* A queue's congestion notice is no failure; a queue's drop is one. */
	if (err > 0)
		err = net_xmit_errno(err);
	if (err)
		IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTDISCARDS);
	if (idev)
		in6_dev_put(idev);
	return err;
}
EXPORT_SYMBOL(ip6_send_skb);
