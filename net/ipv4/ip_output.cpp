/*
 * IPv4 output: the local-output and post-routing steps of every sent
 * packet, the hand-off to the link layer, identification numbers, and the
 * building of one datagram from user data for the datagram protocols.
 */
#include <varno/bottom_half_inline.h>
#include <net/ip.h>
#include <varno/slab.h>
#include <net/inetpeer.h>
#include <net/route.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/netfilter.h>
#include <varno/net_namespace.h>
#include <varno/sock.h>
#include <varno/random.h>
#include <varno/jhash.h>
#include <varno/inet_hashtables.h>
#include <varno/prandom.h>
#include <varno/jiffies.h>
#include <varno/uio.h>
#include <varno/string.h>
#include <varno/net_utils.h>
#include <varno/export.h>
#include <net/icmp.h>
#include <net/arp.h>
#include <varno/err.h>
#include <net/snmp.h>
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/l3mdev.h>
#include <net/xfrm.h>
#include "route_internal.h"
#include "ip_output_internal.h"

namespace {

/*
 * Identifier buckets, shared by every namespace: a flow's packets take
 * consecutive identifiers from its bucket, and a bucket left idle jumps
 * ahead by a random amount up to the ticks it was idle, so that the next
 * identifier cannot be told from the last one seen.
 */
constexpr unsigned int IP_IDENTS_SZ = 2048;
constinit atomic_t ip_idents[IP_IDENTS_SZ];
constinit u32 ip_tstamps[IP_IDENTS_SZ];
constinit u32 ip_idents_hashrnd;
constinit bool ip_idents_hashrnd_set;

} // namespace

void ip_finish_output2_no_neigh(void)
{
	if (net_ratelimit())
		pr_debug("%s: No header cache and no neighbour!\n", "ip_finish_output2");
}

/*
 * A buffer of several segments is measured by its segments. Segments that
 * would not fit the path are cut here and each fragmented: a segment must
 * never reach the wire larger than the route allows.
 */
int ip_finish_output_gso(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu)
{
	if (skb_gso_validate_mtu(skb, mtu))
		return ip_finish_output2(net, sk, skb);
	netdev_features_t features = netif_skb_features(skb);
	struct sk_buff *segs = skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK);

	if (IS_ERR_OR_NULL(segs)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	consume_skb(skb);
	int ret = 0;

	while (segs) {
		struct sk_buff *nskb = segs->next;

		segs->next = nullptr;
		int err = ip_fragment(net, sk, segs, mtu, ip_finish_output2);

		if (err && !ret)
			ret = err;
		segs = nskb;
	}
	return ret;
}

namespace {

/* Compute a partial transport checksum in software before the data is cut up. */
int ip_frag_checksum_help(struct sk_buff *skb)
{
	int offset = skb_checksum_start_offset(skb);
	__wsum csum;
	__sum16 sum;

	if (offset < 0 || (unsigned int)offset + skb->csum_offset + 2 > skb_headlen(skb))
		return -EINVAL;
	csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
	sum = csum_fold(csum);
	if (sum == 0)
		sum = 0xffff;
	memcpy(skb->data + offset + skb->csum_offset, &sum, 2);
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}

/* Undo the socket charge of the fast-path members checked so far. */
void ip_fraglist_uncharge(struct sk_buff *skb, struct sk_buff *upto)
{
	for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag != upto; frag = frag->next) {
		frag->sk = nullptr;
		frag->destructor = nullptr;
		skb->truesize += frag->truesize;
	}
}

unsigned int skb_pagelen(const struct sk_buff *skb)
{
	unsigned int len = skb_headlen(skb);

	for (unsigned int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		len += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	return len;
}

/* Send the members of a prepared fragment list, each behind a copy of the head's header. */
int ip_fraglist_send(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int hlen,
		     int (*output)(struct net *, struct sock *, struct sk_buff *))
{
	struct sk_buff *frag = skb_shinfo(skb)->frag_list;
	struct iphdr *iph = ip_hdr(skb);
	unsigned int offset = 0;
	int err;

	unsigned int headlen = skb_headlen(skb);
	/* As on the copying path: DF only where the fragments keep to the path MTU. */
	const u16 df = (IPCB(skb)->flags & IPSKB_FRAG_PMTU) ? IP_DF : 0;

	skb_frag_list_init(skb);
	skb->len = skb_pagelen(skb);
	skb->data_len = skb->len - headlen;
	iph->tot_len = __builtin_bswap16((u16)skb->len);
	iph->frag_off = __builtin_bswap16((u16)(df | IP_MF));
	ip_send_check(iph);

	for (;;) {
		if (frag) {
			struct iphdr *fiph;

			frag->ip_summed = CHECKSUM_NONE;
			skb_reset_transport_header(frag);
			__skb_push(frag, hlen);
			skb_reset_network_header(frag);
			memcpy(skb_network_header(frag), iph, hlen);
			fiph = ip_hdr(frag);
			fiph->tot_len = __builtin_bswap16((u16)frag->len);
			ip_copy_metadata(frag, skb);
			if (offset == 0) {
				memcpy(&IPCB(frag)->opt, &IPCB(skb)->opt, sizeof(struct ip_options));
				ip_options_fragment(frag);
			}
			offset += skb->len - hlen;
			fiph->frag_off = __builtin_bswap16((u16)(df | (offset >> 3) | (frag->next ? IP_MF : 0)));
			ip_send_check(fiph);
		}
		err = output(net, sk, skb);
		if (!err)
			IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
		if (err || !frag)
			break;
		skb = frag;
		frag = skb->next;
		skb->next = nullptr;
		iph = ip_hdr(skb);
	}
	if (err == 0) {
		IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
		return 0;
	}
	kfree_skb_list(frag);
	IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
	return err;
}

/* Whether the fragment list of skb already sits at fragment boundaries the fast path can use. */
bool ip_fraglist_ok(struct sock *sk, struct sk_buff *skb, unsigned int hlen, unsigned int mtu)
{
	unsigned int first_len = skb_pagelen(skb);
	struct sk_buff *frag;

	if (first_len - hlen > mtu || ((first_len - hlen) & 7) || ip_is_fragment(ip_hdr(skb)) ||
	    skb_cloned(skb))
		return false;
	skb_walk_frags(skb, frag) {
		/*
		 * The header goes in front of the member's data, into bytes a clone
		 * (a tap's copy of a received fragment, its headers still in view)
		 * may show as its own: such a member is copied instead.
		 */
		if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < (int)hlen ||
		    skb_shared(frag) || skb_cloned(frag))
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
	ip_fraglist_uncharge(skb, frag);
	return false;
}

} // namespace

int ip_fragment(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int mtu,
		int (*output)(struct net *, struct sock *, struct sk_buff *))
{
	struct iphdr *iph = ip_hdr(skb);

	if ((iph->frag_off & __builtin_bswap16(IP_DF)) == 0)
		return ip_do_fragment(net, sk, skb, output);
	if (unlikely(!skb->ignore_df || (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu))) {
		IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, __builtin_bswap32(mtu));
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	return ip_do_fragment(net, sk, skb, output);
}
EXPORT_SYMBOL(ip_fragment);

void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	skb_dst_drop(to);
	skb_dst_copy(to, from);
	to->dev = from->dev;
	to->mark = from->mark;
	IPCB(to)->flags = IPCB(from)->flags;
	to->tc_index = from->tc_index;
	to->nfct = from->nfct;
	to->nfctinfo = from->nfctinfo;
	/*
	 * FIXME: take a reference on the connection-tracking entry (and copy the
	 * bridge netfilter state) once connection tracking and bridging exist;
	 * nothing attaches either to a packet yet, so both pointers are null here.
	 */
	to->nf_trace = from->nf_trace;
	to->ipvs_property = from->ipvs_property;
	to->secmark = from->secmark;
}
EXPORT_SYMBOL(ip_copy_metadata);

/*
 * Cut skb into fragments of the route's MTU and hand each to output.
 * A packet whose fragment list already sits at fragment boundaries only
 * gets a header in front of each member; anything else is copied.
 */
int ip_do_fragment(struct net *net, struct sock *sk, struct sk_buff *skb,
		   int (*output)(struct net *, struct sock *, struct sk_buff *))
{
	struct iphdr *iph;
	struct sk_buff *skb2;
	struct rtable *rt = skb_rtable(skb);
	unsigned int mtu, hlen, ll_rs;
	int left, len, ptr, offset, err = 0;
	__be16 not_last_frag;

	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		err = ip_frag_checksum_help(skb);
		if (err)
			goto fail;
	}
	iph = ip_hdr(skb);
	mtu = ip_skb_dst_mtu(sk, skb);
	if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size < mtu)
		mtu = IPCB(skb)->frag_max_size;
	hlen = iph->ihl * 4U;
	mtu = mtu - hlen; /* the data space of one fragment */
	IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;
	ll_rs = ll_reserved_space(rt->dst.dev);

	if (skb_has_frag_list(skb) && ip_fraglist_ok(sk, skb, hlen, mtu))
		return ip_fraglist_send(net, sk, skb, hlen, output);

	/* The slow path: copy each piece into a buffer of its own. */
	left = (int)(skb->len - hlen);
	ptr = (int)hlen;
	offset = (__builtin_bswap16(iph->frag_off) & IP_OFFSET) << 3;
	not_last_frag = iph->frag_off & __builtin_bswap16(IP_MF);

	while (left > 0) {
		len = left;
		if (len > (int)mtu)
			len = (int)mtu;
		if (len < left)
			len &= ~7;
		skb2 = alloc_skb((unsigned int)len + hlen + ll_rs, GFP_ATOMIC);
		if (!skb2) {
			err = -ENOMEM;
			goto fail;
		}
		ip_copy_metadata(skb2, skb);
		skb_reserve(skb2, (int)ll_rs);
		skb_put(skb2, (unsigned int)len + hlen);
		skb_reset_network_header(skb2);
		skb2->transport_header = (u16)(skb2->network_header + hlen);
		if (skb->sk)
			skb_set_owner_w(skb2, skb->sk);
		skb_copy_from_linear_data(skb, skb_network_header(skb2), hlen);
		if (skb_copy_bits(skb, ptr, skb_transport_header(skb2), len))
			BUG();
		left -= len;

		iph = ip_hdr(skb2);
		iph->frag_off = __builtin_bswap16((u16)(offset >> 3));
		if (IPCB(skb)->flags & IPSKB_FRAG_PMTU)
			iph->frag_off = (u16)(iph->frag_off | __builtin_bswap16(IP_DF));
		/* Later fragments carry only the options marked for copying. */
		if (offset == 0)
			ip_options_fragment(skb);
		if (left > 0 || not_last_frag)
			iph->frag_off = (u16)(iph->frag_off | __builtin_bswap16(IP_MF));
		ptr += len;
		offset += len;
		iph->tot_len = __builtin_bswap16((u16)(len + hlen));
		ip_send_check(iph);
		err = output(net, sk, skb2);
		if (err)
			goto fail;
		IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
	}
	consume_skb(skb);
	IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
	return err;
fail:
	kfree_skb(skb);
	IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
	return err;
}
EXPORT_SYMBOL(ip_do_fragment);

int ip_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	return ip_output_inline(net, sk, skb);
}
EXPORT_SYMBOL(ip_output);

/*
 * Multicast and broadcast routes: local members get a copy looped back
 * through the post-routing hook; multicast with TTL 0 goes no further.
 */
int ip_mc_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = rt->dst.dev;

	IP_INC_STATS(net, IPSTATS_MIB_OUTPKTS);
	IP_ADD_STATS(net, IPSTATS_MIB_OUTOCTETS, skb->len);
	skb->dev = dev;
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	if (rt->rt_flags & RTCF_MULTICAST) {
		if (sk_mc_loop(sk) && ((rt->rt_flags & RTCF_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED))) {
			struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);

			if (newskb)
				NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev,
					dev_loopback_xmit);
		}
		/* TTL 0: for this host only. */
		if (ip_hdr(skb)->ttl == 0) {
			kfree_skb(skb);
			return 0;
		}
	}
	if (rt->rt_flags & RTCF_BROADCAST) {
		struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);

		if (newskb)
			NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev,
				dev_loopback_xmit);
	}
	if (IPCB(skb)->flags & IPSKB_REROUTED)
		return ip_finish_output(net, sk, skb);
	return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dev, ip_finish_output);
}
EXPORT_SYMBOL(ip_mc_output);

int __ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	return ip_local_out_header(net, sk, skb);
}

int ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	return ip_local_out_inline(net, sk, skb);
}
EXPORT_SYMBOL(ip_local_out);

void ip_idents_init(void)
{
	get_random_bytes(ip_idents, sizeof(ip_idents));
}

u32 ip_idents_reserve(u32 hash, int segs)
{
	const unsigned int bucket = hash % IP_IDENTS_SZ;
	atomic_t *p_id = &ip_idents[bucket];
	u32 old = __atomic_load_n(&ip_tstamps[bucket], __ATOMIC_RELAXED);
	const u32 now = (u32)jiffies;
	u32 delta = 0;
	int cur, next;

	if (old != now && __atomic_compare_exchange_n(&ip_tstamps[bucket], &old, now, false, __ATOMIC_RELAXED,
						      __ATOMIC_RELAXED))
		delta = prandom_u32_max(now - old);
	do {
		cur = atomic_read(p_id);
		next = (int)((u32)cur + delta + (u32)segs);
	} while (atomic_cmpxchg(p_id, cur, next) != cur);
	return (u32)cur + delta;
}
EXPORT_SYMBOL(ip_idents_reserve);

void __ip_select_ident(struct net *net, struct iphdr *iph, int segs)
{
	if (unlikely(!__atomic_load_n(&ip_idents_hashrnd_set, __ATOMIC_ACQUIRE))) {
		ip_idents_hashrnd = get_random_u32();
		__atomic_store_n(&ip_idents_hashrnd_set, true, __ATOMIC_RELEASE);
	}
	u32 hash = jhash_3words(iph->daddr, iph->saddr, iph->protocol ^ (u32)((unsigned long)net >> 6),
				ip_idents_hashrnd);
	u32 id = ip_idents_reserve(hash, segs);

	iph->id = __builtin_bswap16((u16)id);
}

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct msghdr *msg = static_cast<struct msghdr *>(from);

	(void)offset;
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		if (copy_from_iter(to, (size_t)len, &msg->msg_iter) != (size_t)len)
			return -EFAULT;
		return 0;
	}
	/* The sum of a block at an odd position is byte-rotated. */
	__wsum csum = 0;

	if (csum_and_copy_from_iter(to, (size_t)len, &csum, &msg->msg_iter) != (size_t)len)
		return -EFAULT;
	skb->csum = csum_block_add_ext(skb->csum, csum, odd, len);
	return 0;
}
EXPORT_SYMBOL(ip_generic_getfrag);

namespace {

/* Sockets that ignore DF may have their datagrams fragmented on the way. */
inline bool ip_sk_ignore_df(const struct sock *sk)
{
	u8 pmtudisc = inet_sk(sk)->pmtudisc;

	return pmtudisc < IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_OMIT;
}

/*
 * The largest datagram a cork of MTU mtu may build: the path's MTU for a
 * socket that keeps DF, but never beyond the 65535 bytes a header's length
 * field carries (the loopback's MTU is 65536).
 */
inline int ip_cork_max_datagram(const struct sock *sk, int mtu)
{
	return ip_sk_ignore_df(sk) || mtu > 0xFFFF ? 0xFFFF : mtu;
}

void ip_cork_release(struct inet_cork *cork)
{
	cork->flags &= ~IPCORK_OPT;
	kfree(cork->opt);
	cork->opt = nullptr;
	if (cork->dst) {
		dst_release(cork->dst);
		cork->dst = nullptr;
	}
}

/* Do the new bytes continue the last page fragment of skb? */
inline bool page_frag_continues(const struct sk_buff *skb, int i, const struct page_frag *pfrag)
{
	if (!i)
		return false;
	const skb_frag_t *f = &skb_shinfo(skb)->frags[i - 1];

	return skb_frag_page(f) == pfrag->page && f->page_offset + skb_frag_size(f) == pfrag->offset;
}

} // namespace

/*
 * Up to copy bytes into page fragments of skb, from the socket's or task's
 * page fragment: the bytes copied, or a negative error. IPv4 and IPv6 build
 * their datagrams' page parts with it.
 */
int ip_append_page_frags(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag, ip_getfrag_t getfrag,
			 void *from, int offset, int copy)
{
	int i = skb_shinfo(skb)->nr_frags;

	if (!sk_page_frag_refill(sk, pfrag))
		return -ENOMEM;
	if (!page_frag_continues(skb, i, pfrag)) {
		if (i == MAX_SKB_FRAGS)
			return -EMSGSIZE;
		__skb_fill_page_desc(skb, i, pfrag->page, (int)pfrag->offset, 0);
		skb_shinfo(skb)->nr_frags = (unsigned char)++i;
		get_page(pfrag->page);
	}
	copy = min_t(int, copy, (int)(pfrag->size - pfrag->offset));
	if (getfrag(from, static_cast<char *>(page_address(pfrag->page)) + pfrag->offset, offset, copy,
		    (int)skb->len, skb) < 0)
		return -EFAULT;
	pfrag->offset += (u32)copy;
	skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
	skb->len += (unsigned int)copy;
	skb->data_len += (unsigned int)copy;
	skb->truesize += (unsigned int)copy;
	atomic_add(copy, &sk->sk_wmem_alloc);
	return copy;
}

/* All len bytes into page fragments of skb: 0, or a negative error. */
int ip_append_all_page_frags(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag, ip_getfrag_t getfrag,
			     void *from, int len)
{
	for (int offset = 0; len > 0;) {
		const int copy = ip_append_page_frags(sk, skb, pfrag, getfrag, from, offset, len);

		if (copy < 0)
			return copy;
		offset += copy;
		len -= copy;
	}
	return 0;
}

/*
 * The one buffer of a datagram a device fragments itself, queued on queue:
 * room for the link-layer header, then its network headers (the network
 * header proper net_offset bytes in) and the transport header in the linear
 * part; or none, with *err.
 */
struct sk_buff *ip_ufo_head_skb(struct sock *sk, struct sk_buff_head *queue, int hh_len, int net_offset,
				int fragheaderlen, int transhdrlen, unsigned int flags, int *err)
{
	struct sk_buff *skb = sock_alloc_send_skb(sk, (unsigned long)(hh_len + fragheaderlen + transhdrlen + 20),
						  (flags & MSG_DONTWAIT) != 0, err);

	if (!skb)
		return nullptr;
	skb_reserve(skb, hh_len);
	skb_put(skb, (unsigned int)(fragheaderlen + transhdrlen));
	skb_set_network_header(skb, net_offset);
	skb->transport_header = (u16)(skb->network_header + fragheaderlen);
	skb->csum = 0;
	__skb_queue_tail(queue, skb);
	return skb;
}

namespace {

/*
 * A UDP datagram longer than the path for a device that fragments UDP
 * itself: the whole of it in one buffer, the headers in its linear part and
 * the data in page fragments from pfrag, marked with the fragment size (the
 * data of each fragment but the last a multiple of 8).
 */
int ip_ufo_append_data(struct sock *sk, struct sk_buff_head *queue, struct page_frag *pfrag, ip_getfrag_t getfrag,
		       void *from, int length, int hh_len, int fragheaderlen, int transhdrlen, int maxfraglen,
		       unsigned int flags)
{
	struct sk_buff *skb = skb_peek_tail(queue);
	int err;

	if (!skb) {
		skb = ip_ufo_head_skb(sk, queue, hh_len, 0, fragheaderlen, transhdrlen, flags, &err);
		if (!skb)
			return err;
	} else if (skb_is_gso(skb)) {
		goto append;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_size = (u16)(maxfraglen - fragheaderlen);
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
append:
	return ip_append_all_page_frags(sk, skb, pfrag, getfrag, from, length - transhdrlen);
}

/*
 * Append length bytes (the transport header's transhdrlen among them) to the
 * buffers of queue. Every buffer but the last ends on a fragment boundary and
 * keeps room for an IPv4 header in front, so that the joined datagram leaves
 * as its own fragments without a copy. A new buffer takes its data in its
 * linear area; on a scatter-gather device a buffer that still has room takes
 * later data in page fragments from pfrag.
 */
int __ip_append_data(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork,
		     struct page_frag *pfrag, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		     unsigned int flags)
{
	struct rtable *rt = reinterpret_cast<struct rtable *>(cork->dst);
	struct net_device *dev = rt->dst.dev;
	const int mtu = (int)cork->fragsize;
	const int fragheaderlen = (int)sizeof(struct iphdr) + ((cork->flags & IPCORK_OPT) ? cork->opt->opt.optlen : 0);
	const int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	const int maxnonfragsize = ip_cork_max_datagram(sk, mtu);
	const int hh_len = (int)ll_reserved_space(dev);
	const bool sg = (dev->features & NETIF_F_SG) != 0;
	struct sk_buff *skb = skb_peek_tail(queue);
	int offset = 0;
	int err;

	if (cork->length + length > maxnonfragsize - fragheaderlen) {
		/* Told on the error queue too, with the room the path has. */
		ip_local_error(sk, EMSGSIZE, fl4->daddr, inet_sk(sk)->inet_dport, (u32)(mtu - (fragheaderlen - 20)));
		return -EMSGSIZE;
	}
	/*
	 * A datagram that is whole with this first append and fits one packet
	 * leaves its transport checksum to a device that can sum it.
	 */
	const u8 csummode = transhdrlen && length + fragheaderlen <= mtu &&
				    (dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) && !(flags & MSG_MORE)
			    ? CHECKSUM_PARTIAL
			    : CHECKSUM_NONE;
	/* A datagram stamped in software takes the socket's next stamp identifier, when asked for. */
	u32 tskey = 0;

	if (unlikely(cork->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP)) &&
	    (sk->sk_tsflags & SOF_TIMESTAMPING_OPT_ID))
		tskey = sk->sk_tskey++;
	cork->length += length;
	/* A device that fragments UDP itself takes the datagram whole, in one buffer. */
	if (unlikely((skb && skb_is_gso(skb)) ||
		     (length > mtu && skb_queue_len(queue) <= 1 && sk->sk_protocol == IPPROTO_UDP &&
		      (dev->features & NETIF_F_UFO) && !dst_xfrm(&rt->dst) && sk->sk_type == SOCK_DGRAM &&
		      !sk->sk_no_check_tx))) {
		err = ip_ufo_append_data(sk, queue, pfrag, getfrag, from, length, hh_len, fragheaderlen, transhdrlen,
					 maxfraglen, flags);
		if (err)
			goto error;
		return 0;
	}
	while (length > 0) {
		int copy = skb ? mtu - (int)skb->len : 0;

		if (skb && copy < length)
			copy = maxfraglen - (int)skb->len;
		/* Without page fragments a buffer is only grown within the room it was given. */
		if (skb && !sg && copy > skb_tailroom(skb))
			copy = skb_tailroom(skb);
		if (!skb || copy <= 0) {
			struct sk_buff *skb_prev = skb;
			int fraggap = skb_prev && (int)skb_prev->len > maxfraglen ? (int)skb_prev->len - maxfraglen : 0;
			int datalen = length + fraggap;

			if (datalen > mtu - fragheaderlen)
				datalen = maxfraglen - fragheaderlen;
			const int fraglen = datalen + fragheaderlen;
			/* More to come and no page fragments: a buffer of the whole MTU, so later appends fill it. */
			const int alloclen = (flags & MSG_MORE) && !sg ? mtu : fraglen;

			if (transhdrlen) {
				skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + hh_len + 15),
							  (flags & MSG_DONTWAIT) != 0, &err);
			} else {
				skb = nullptr;
				if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
					skb = sock_wmalloc(sk, (unsigned long)(alloclen + hh_len + 15), 1, sk->sk_allocation);
				err = -ENOBUFS;
			}
			if (!skb)
				goto error;
			skb->ip_summed = transhdrlen ? csummode : CHECKSUM_NONE;
			skb->csum = 0;
			skb_reserve(skb, hh_len);
			/* Only the first buffer of a datagram is stamped. */
			skb_shinfo(skb)->tx_flags = cork->tx_flags;
			cork->tx_flags = 0;
			skb_shinfo(skb)->tskey = tskey;
			tskey = 0;
			char *data = reinterpret_cast<char *>(skb_put(skb, (unsigned int)fraglen));

			skb_reset_network_header(skb);
			skb->transport_header = (u16)(skb->network_header + fragheaderlen);
			data += fragheaderlen;
			if (fraggap) {
				/* What overhangs the previous buffer's boundary (in its page fragments, maybe) starts this one. */
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen,
								   reinterpret_cast<u8 *>(data + transhdrlen), fraggap, 0);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				data += fraggap;
				if (pskb_trim(skb_prev, (unsigned int)maxfraglen)) {
					kfree_skb(skb);
					err = -ENOMEM;
					goto error;
				}
			}
			copy = datalen - transhdrlen - fraggap;
			if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
				kfree_skb(skb);
				err = -EFAULT;
				goto error;
			}
			offset += copy;
			length -= datalen - fraggap;
			transhdrlen = 0;
			__skb_queue_tail(queue, skb);
			continue;
		}
		if (copy > length)
			copy = length;
		if (!sg) {
			const int off = (int)skb->len;

			if (getfrag(from, reinterpret_cast<char *>(skb_put(skb, (unsigned int)copy)), offset, copy, off,
				    skb) < 0) {
				__skb_trim(skb, (unsigned int)off);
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
	return 0;
error:
	cork->length -= length;
	IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
	return err;
}

void __ip_flush_pending_frames(struct sk_buff_head *queue, struct inet_cork *cork)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue_tail(queue)) != nullptr)
		kfree_skb(skb);
	ip_cork_release(cork);
}

} // namespace

int ip_setup_cork(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc, struct rtable **rtp)
{
	struct ip_options_rcu *opt = ipc->opt;
	struct rtable *rt = *rtp;

	if (opt) {
		if (!cork->opt) {
			cork->opt = static_cast<struct ip_options_rcu *>(
				kmalloc(sizeof(struct ip_options_data), sk->sk_allocation));
			if (unlikely(!cork->opt))
				return -ENOBUFS;
		}
		memcpy(cork->opt, opt, sizeof(struct ip_options_rcu) + opt->opt.optlen);
		cork->flags |= IPCORK_OPT;
		cork->addr = ipc->addr;
	}
	if (!rt)
		return -EFAULT;
	/* Sockets that probe, or keep to the interface, ignore what the path taught. */
	cork->fragsize = inet_sk(sk)->pmtudisc < IP_PMTUDISC_PROBE ? dst_mtu(&rt->dst) : READ_ONCE(rt->dst.dev->mtu);
	cork->dst = &rt->dst;
	*rtp = nullptr;
	cork->length = 0;
	cork->ttl = ipc->ttl;
	cork->tos = ipc->tos;
	cork->priority = ipc->priority;
	cork->tx_flags = ipc->tx_flags;
	cork->mark = ipc->sockc.mark;
	return 0;
}
EXPORT_SYMBOL(ip_setup_cork);

int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		   struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	int err;

	(void)fl4;
	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->sk_write_queue)) {
		err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp);
		if (err)
			return err;
	} else {
		transhdrlen = 0;
	}
	return __ip_append_data(sk, fl4, &sk->sk_write_queue, &inet->cork.base, sk_page_frag(sk), getfrag, from, length,
				transhdrlen, flags);
}
EXPORT_SYMBOL(ip_append_data);

ssize_t ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset, size_t size, int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct inet_cork *cork = &inet->cork.base;
	struct sk_buff *skb;

	if (inet->hdrincl)
		return -EPERM;
	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->sk_write_queue))
		return -EINVAL;
	struct rtable *rt = reinterpret_cast<struct rtable *>(cork->dst);

	if (!(rt->dst.dev->features & NETIF_F_SG))
		return -EOPNOTSUPP;
	const int mtu = (int)cork->fragsize;
	const int fragheaderlen = (int)sizeof(struct iphdr) + ((cork->flags & IPCORK_OPT) ? cork->opt->opt.optlen : 0);
	const int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	const int maxnonfragsize = ip_cork_max_datagram(sk, mtu);
	const int hh_len = (int)ll_reserved_space(rt->dst.dev);
	int err;

	if (cork->length + (int)size > maxnonfragsize - fragheaderlen) {
		ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - (fragheaderlen - 20)));
		return -EMSGSIZE;
	}
	skb = skb_peek_tail(&sk->sk_write_queue);
	/* A device that fragments UDP itself takes the pages into the one buffer, to be cut by the MTU. */
	if ((int)(size + skb->len) > mtu && skb_queue_len(&sk->sk_write_queue) == 1 && sk->sk_protocol == IPPROTO_UDP &&
	    (rt->dst.dev->features & NETIF_F_UFO)) {
		if (skb->ip_summed != CHECKSUM_PARTIAL)
			return -EOPNOTSUPP;
		skb_shinfo(skb)->gso_size = (u16)(mtu - fragheaderlen);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	}
	cork->length += (int)size;
	while (size > 0) {
		int len = mtu - (int)skb->len;

		if (skb_is_gso(skb))
			len = (int)size;
		else if (len < (int)size)
			len = maxfraglen - (int)skb->len;
		if (len <= 0) {
			struct sk_buff *skb_prev = skb;
			int fraggap = (int)skb_prev->len > maxfraglen ? (int)skb_prev->len - maxfraglen : 0;
			int alloclen = fragheaderlen + hh_len + fraggap + 15;

			skb = sock_wmalloc(sk, (unsigned long)alloclen, 1, sk->sk_allocation);
			if (unlikely(!skb)) {
				err = -ENOBUFS;
				goto error;
			}
			skb->ip_summed = CHECKSUM_NONE;
			skb->csum = 0;
			skb_reserve(skb, hh_len);
			skb_put(skb, (unsigned int)(fragheaderlen + fraggap));
			skb_reset_network_header(skb);
			skb->transport_header = (u16)(skb->network_header + fragheaderlen);
			if (fraggap) {
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, skb_transport_header(skb),
								   fraggap, 0);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				/* The overhang sits in the previous buffer's page fragments. */
				if (pskb_trim(skb_prev, (unsigned int)maxfraglen)) {
					kfree_skb(skb);
					err = -ENOMEM;
					goto error;
				}
			}
			__skb_queue_tail(&sk->sk_write_queue, skb);
			continue;
		}
		if (len > (int)size)
			len = (int)size;
		if (skb_append_pagefrags(skb, page, offset, (size_t)len)) {
			err = -EMSGSIZE;
			goto error;
		}
		if (skb->ip_summed == CHECKSUM_NONE) {
			void *vaddr = page_address(page);
			__wsum csum = csum_partial(static_cast<char *>(vaddr) + offset, len, 0);

			skb->csum = csum_block_add_ext(skb->csum, csum, (int)skb->len, len);
		}
		skb->len += (unsigned int)len;
		skb->data_len += (unsigned int)len;
		skb->truesize += (unsigned int)len;
		atomic_add(len, &sk->sk_wmem_alloc);
		offset += len;
		size -= (size_t)len;
	}
	return 0;
error:
	cork->length -= (int)size;
	IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
	return err;
}
EXPORT_SYMBOL(ip_append_page);

struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct rtable *rt = reinterpret_cast<struct rtable *>(cork->dst);
	struct sk_buff *skb, *tmp_skb;
	struct sk_buff **tail_skb;
	struct iphdr *iph;
	__be16 df = 0;

	skb = __skb_dequeue(queue);
	if (!skb)
		goto out;
	tail_skb = &skb_shinfo(skb)->frag_list;
	if (skb->data < skb_network_header(skb))
		skb_pull(skb, (unsigned int)skb_network_offset(skb));
	/* The later buffers join the first as its fragment list, without their header room. */
	while ((tmp_skb = __skb_dequeue(queue)) != nullptr) {
		skb_pull(tmp_skb, (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)));
		*tail_skb = tmp_skb;
		tail_skb = &tmp_skb->next;
		skb->len += tmp_skb->len;
		skb->data_len += tmp_skb->len;
		skb->truesize += tmp_skb->truesize;
		tmp_skb->destructor = nullptr;
		tmp_skb->sk = nullptr;
	}
	skb->ignore_df = ip_sk_ignore_df(sk);
	/* Wanted path-MTU discovery sends DF only on what fits; a larger datagram is fragmented here. */
	if (inet->pmtudisc == IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_PROBE ||
	    (skb->len <= dst_mtu(&rt->dst) && ip_dont_fragment(inet, &rt->dst)))
		df = __builtin_bswap16(IP_DF);
	iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = (u8)(cork->tos != -1 ? cork->tos : inet->tos);
	iph->frag_off = df;
	if (cork->ttl)
		iph->ttl = cork->ttl;
	else if (rt->rt_type == RTN_MULTICAST)
		iph->ttl = inet->mc_ttl;
	else
		iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
	iph->protocol = sk->sk_protocol;
	iph->saddr = fl4->saddr;
	iph->daddr = fl4->daddr;
	iph->id = 0;
	if (cork->flags & IPCORK_OPT) {
		iph->ihl = (u8)(iph->ihl + cork->opt->opt.optlen / 4);
		ip_options_build(skb, &cork->opt->opt, cork->addr, rt, 0);
	}
	ip_select_ident_segs(net, skb, sk, 1);
	/* The cork's priority follows a TOS of this send; the socket's is a whole word (a queueing class). */
	skb->priority = cork->tos != -1 ? (u32)(int)cork->priority : sk->sk_priority;
	skb->mark = cork->mark;
	/* The route's reference passes from the cork to the packet. */
	cork->dst = nullptr;
	skb_dst_set(skb, &rt->dst);
	/* Ping and raw ICMP senders build the message themselves: its type is the first byte. */
	if (iph->protocol == IPPROTO_ICMP && skb->len > (unsigned int)(int)(skb_transport_header(skb) - skb->data))
		icmp_out_count(net, *skb_transport_header(skb));
	ip_cork_release(cork);
out:
	return skb;
}
EXPORT_SYMBOL(__ip_make_skb);

int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4)
{
	struct sk_buff *skb = __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork.base);

	if (!skb)
		return 0;
	return ip_send_skb(sock_net(sk), skb);
}
EXPORT_SYMBOL(ip_push_pending_frames);

void ip_flush_pending_frames(struct sock *sk)
{
	__ip_flush_pending_frames(&sk->sk_write_queue, &inet_sk(sk)->cork.base);
}
EXPORT_SYMBOL(ip_flush_pending_frames);

namespace {

/* Copy a piece of a reply's transport bytes, summing it where it lands. */
int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	__wsum csum = csum_partial_copy_nocheck(static_cast<const char *>(dptr) + offset, to, len, 0);

	skb->csum = csum_block_add_ext(skb->csum, csum, odd, len);
	return 0;
}

} // namespace

/*
 * Answer skb from the per-processor control socket sk (callers keep bottom
 * halves off): the transport bytes of arg go back to where skb came from,
 * with skb's options echoed. Nothing is reported: a reply that cannot be
 * routed or built is simply not sent.
 */
void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, const struct ip_options *sopt, __be32 daddr,
			   __be32 saddr, const struct ip_reply_arg *arg, unsigned int len)
{
	struct net *net = sock_net(sk);
	struct ip_options_data replyopts;
	struct ipcm_cookie ipc = {};
	struct flowi4 fl4;
	struct rtable *rt;
	struct sk_buff *nskb;
	int oif;
	int err;

	if (__ip_options_echo(net, &replyopts.opt.opt, skb, sopt))
		return;
	ipc.addr = daddr;
	ipc.opt = nullptr;
	ipc.ttl = 0;
	ipc.tos = -1;
	if (replyopts.opt.opt.optlen) {
		ipc.opt = &replyopts.opt;
		if (replyopts.opt.opt.srr)
			daddr = replyopts.opt.opt.faddr;
	}
	oif = arg->bound_dev_if;
	if (!oif && skb->skb_iif) {
		rcu_read_lock();
		if (netif_index_is_l3_master(net, skb->skb_iif))
			oif = skb->skb_iif;
		rcu_read_unlock();
	}
	/* The reply's ports are the received ones swapped; both lead every transport header that has them. */
	const __be16 *ports = reinterpret_cast<const __be16 *>(skb_transport_header(skb));
	flowi4_init_output(&fl4, oif, IP4_REPLY_MARK(net, skb->mark), (u8)(arg->tos & 0x1e), RT_SCOPE_UNIVERSE,
			   ip_hdr(skb)->protocol, (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOW_F_ANYSRC : 0, daddr, saddr,
			   ports[0], ports[1]);
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		return;
	inet_sk(sk)->tos = arg->tos;
	sk->sk_priority = skb->priority;
	sk->sk_protocol = ip_hdr(skb)->protocol;
	sk->sk_bound_dev_if = arg->bound_dev_if;
	sk->sk_sndbuf = (int)sysctl_wmem_default;
	sk->sk_mark = fl4.flowi4_mark;
	ipc.sockc.mark = fl4.flowi4_mark;
	err = ip_append_data(sk, &fl4, ip_reply_glue_bits, arg->iov[0].iov_base, (int)len, 0, &ipc, &rt, MSG_DONTWAIT);
	if (unlikely(err)) {
		ip_flush_pending_frames(sk);
		goto out;
	}
	nskb = skb_peek(&sk->sk_write_queue);
	if (nskb) {
		if (arg->csumoffset >= 0)
			*(reinterpret_cast<__sum16 *>(skb_transport_header(nskb)) + arg->csumoffset) =
				csum_fold(csum_add(nskb->csum, arg->csum));
		nskb->ip_summed = CHECKSUM_NONE;
		ip_push_pending_frames(sk, &fl4);
	}
out:
	if (rt)
		ip_rt_put(rt);
}
EXPORT_SYMBOL_GPL(ip_send_unicast_reply);

struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
			    int transhdrlen, struct ipcm_cookie *ipc, struct rtable *rt, unsigned int flags, int *err)
{
	struct inet_cork cork = {};
	struct sk_buff_head queue;
	struct rtable *held = rt;

	*err = 0;
	if (flags & MSG_PROBE)
		return nullptr;
	__skb_queue_head_init(&queue);
	cork.tos = -1;
	/* The caller keeps its own reference: the cork takes a second one. */
	dst_hold(&rt->dst);
	*err = ip_setup_cork(sk, &cork, ipc, &held);
	if (*err) {
		if (held)
			ip_rt_put(held);
		ip_cork_release(&cork);
		return nullptr;
	}
	*err = __ip_append_data(sk, fl4, &queue, &cork, &current->task_frag, getfrag, from, length, transhdrlen, flags);
	if (*err) {
		__ip_flush_pending_frames(&queue, &cork);
		return nullptr;
	}
	return __ip_make_skb(sk, fl4, &queue, &cork);
}
EXPORT_SYMBOL(ip_make_skb);

int ip_send_skb(struct net *net, struct sk_buff *skb)
{
	int err = ip_local_out_inline(net, skb->sk, skb);

	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (err)
		IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
	return err;
}
EXPORT_SYMBOL(ip_send_skb);

int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	return ip_queue_xmit_inline(sk, skb, fl);
}
EXPORT_SYMBOL(ip_queue_xmit);

int ip_build_and_send_pkt(struct sk_buff *skb, const struct sock *sk, __be32 saddr, __be32 daddr,
			  const struct ip_options_rcu *opt)
{
	struct rtable *rt = skb_rtable(skb);
	const struct ip_options *o = opt ? &opt->opt : nullptr;

	ip_fill_header(const_cast<struct sock *>(sk), skb, rt, saddr, ip_options_first_hop(opt, daddr), o, daddr, false);
	return ip_local_out_inline(sock_net(sk), skb->sk, skb);
}
EXPORT_SYMBOL_GPL(ip_build_and_send_pkt);

void ip_init(void)
{
	ip_rt_init();
	inet_initpeers();
}
