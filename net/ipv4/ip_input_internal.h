/*
 * The IPv4 receive path of every frame of ethertype 0x0800 in line: the
 * header checks, the input route and local delivery. ip_input.cpp gives
 * ip_rcv and ip_local_deliver their external names; the device layer's
 * receive dispatch runs the body for IPv4's handler without the call.
 */
#pragma once
#include <net/xfrm.h>
#include <net/ip.h>
#include <varno/tcp.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/icmp.h>
#include <net/raw.h>
#include <net/snmp.h>
#include <net/inet_ecn.h>
#include <varno/inetdevice.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>

/* Parse the options of a received header; false drops the packet. */
bool ip_rcv_options(struct sk_buff *skb, struct net_device *dev);

/* The layer-3 master of a packet's device may take it (nullptr) or hand back the packet to go on with. */
struct sk_buff *ip_rcv_l3mdev(struct sk_buff *skb);

/* net: the namespace of the packet's device. */
static __always_inline int ip_local_deliver_inline(struct net *net, struct sk_buff *skb);

/* Hand the packet to raw sockets and its protocol's handler; a negative result asks for another protocol. */
static __always_inline int ip_local_deliver_finish(struct net *net, struct sock *, struct sk_buff *skb)
{
	/* The header was made linear and checked on input. */
	__skb_pull(skb, (unsigned int)(skb->transport_header - skb->network_header));
	rcu_read_lock();
	{
		int protocol = ip_hdr(skb)->protocol;
		const struct net_protocol *ipprot;
		int raw;

resubmit:
		raw = raw_local_deliver(skb, protocol);
		ipprot = rcu_dereference(inet_protos[protocol]);
		if (ipprot) {
			if (!ipprot->no_policy) {
				if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
					kfree_skb(skb);
					goto out;
				}
			}
			/* TCP's handler called directly, other protocols' through their pointer. */
			int ret = call_known<tcp_v4_rcv>(ipprot->handler, skb);

			if (ret < 0) {
				protocol = -ret;
				goto resubmit;
			}
			__IP_INC_STATS(net, IPSTATS_MIB_INDELIVERS);
		} else if (raw) {
			__IP_INC_STATS(net, IPSTATS_MIB_INDELIVERS);
			consume_skb(skb);
		} else {
			/* A packet the input policy refuses is freed without a word. */
			if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
				__IP_INC_STATS(net, IPSTATS_MIB_INUNKNOWNPROTOS);
				icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
			}
			kfree_skb(skb);
		}
	}
out:
	rcu_read_unlock();
	return 0;
}

/*
 * Multicast and broadcast routes are counted; a unicast packet that came in
 * a link-layer broadcast or multicast frame is refused (false) where
 * "drop_unicast_in_l2_multicast" is set for all interfaces or this one.
 */
static __always_inline bool ip_rcv_route_type(struct net *net, struct sk_buff *skb, const struct rtable *rt)
{
	if (rt->rt_type == RTN_MULTICAST) {
		__IP_INC_STATS(net, IPSTATS_MIB_INMCASTPKTS);
		__IP_ADD_STATS(net, IPSTATS_MIB_INMCASTOCTETS, skb->len);
	} else if (rt->rt_type == RTN_BROADCAST) {
		__IP_INC_STATS(net, IPSTATS_MIB_INBCASTPKTS);
		__IP_ADD_STATS(net, IPSTATS_MIB_INBCASTOCTETS, skb->len);
	} else if (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) {
		struct in_device *in_dev = __in_dev_get_rcu(skb->dev);

		if (in_dev && IN_DEV_ORCONF(in_dev, DROP_UNICAST_IN_L2_MULTICAST))
			return false;
	}
	return true;
}

static __always_inline int ip_rcv_finish(struct net *net, struct sock *, struct sk_buff *skb)
{
	if (unlikely(skb->dev->priv_flags & (IFF_L3MDEV_MASTER | IFF_L3MDEV_SLAVE))) {
		skb = ip_rcv_l3mdev(skb);
		if (!skb)
			return NET_RX_SUCCESS;
	}
	const struct iphdr *iph = ip_hdr(skb);

	/* The transport may know the packet's socket, and with it a cached input route. */
	if (READ_ONCE(net->ipv4.sysctl_ip_early_demux) && !skb_dst(skb) && !skb->sk && !ip_is_fragment(iph)) {
		const struct net_protocol *ipprot;

		rcu_read_lock();
		ipprot = rcu_dereference(inet_protos[iph->protocol]);
		if (ipprot && ipprot->early_demux) {
			ipprot->early_demux(skb);
			iph = ip_hdr(skb);
		}
		rcu_read_unlock();
	}
	/* Tunnel metadata alone is no route: it is dropped and the route looked up. */
	if (!skb_dst(skb) || unlikely(skb_dst(skb)->flags & DST_METADATA)) {
		skb_dst_drop(skb);
		int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);

		if (unlikely(err)) {
			if (err == -EXDEV)
				__NET_INC_STATS(net, VARNO_MIB_IPRPFILTER);
			goto drop;
		}
	}
	{
		/* The route as found; a source route option may replace it. */
		struct dst_entry *dst = skb_dst(skb);

		if (unlikely(dst->tclassid))
			ip_rt_account(dst->tclassid, skb->len);
		if (iph->ihl > 5) {
			if (!ip_rcv_options(skb, skb->dev))
				goto drop;
			dst = skb_dst(skb);
		}
		if (unlikely(!ip_rcv_route_type(net, skb, reinterpret_cast<const struct rtable *>(dst))))
			goto drop;
		/* Local delivery, the input route of nearly every packet here, runs in line. */
		if (likely(dst->input == ip_local_deliver))
			return ip_local_deliver_inline(net, skb);
	}
	return dst_input(skb);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

static __always_inline int ip_local_deliver_inline(struct net *net, struct sk_buff *skb)
{
	if (ip_is_fragment(ip_hdr(skb))) {
		if (ip_defrag(net, skb, IP_DEFRAG_LOCAL_DELIVER))
			return 0;
	}
	return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, net, nullptr, skb, skb->dev, nullptr,
		       ip_local_deliver_finish);
}

static __always_inline int ip_rcv_inline(struct sk_buff *skb, struct net_device *dev)
{
	const struct iphdr *iph;
	struct net *net = dev_net(dev);
	u32 len;

	if (skb->pkt_type == PACKET_OTHERHOST)
		goto drop;
	__IP_INC_STATS(net, IPSTATS_MIB_INPKTS);
	__IP_ADD_STATS(net, IPSTATS_MIB_INOCTETS, skb->len);
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb) {
		__IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
		goto out;
	}
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto inhdr_error;
	iph = ip_hdr(skb);
	if (iph->ihl < 5 || iph->version != 4)
		goto inhdr_error;
	/* The ECN counters follow the order of the code points: not-ECT, ECT(1), ECT(0), CE. */
	__IP_ADD_STATS(net, IPSTATS_MIB_NOECTPKTS + (iph->tos & INET_ECN_MASK),
		       skb_shinfo(skb)->gso_segs > 1 ? skb_shinfo(skb)->gso_segs : 1);
	if (!pskb_may_pull(skb, iph->ihl * 4U))
		goto inhdr_error;
	iph = ip_hdr(skb);
	if (unlikely(ip_fast_csum(iph, iph->ihl))) {
		__IP_INC_STATS(net, IPSTATS_MIB_CSUMERRORS);
		goto inhdr_error;
	}
	len = __builtin_bswap16(iph->tot_len);
	if (skb->len < len) {
		__IP_INC_STATS(net, IPSTATS_MIB_INTRUNCATEDPKTS);
		goto drop;
	}
	if (len < (iph->ihl * 4U))
		goto inhdr_error;
	/* Link-layer padding goes; the checksum state follows the trim. */
	if (skb->len > len) {
		if (pskb_trim(skb, len)) {
			__IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
			goto drop;
		}
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
		/* Trimming a clone gives it a head of its own: the old one may be freed by the other holder. */
		iph = ip_hdr(skb);
	}
	skb->transport_header = (u16)(skb->network_header + iph->ihl * 4);
	__builtin_memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	IPCB(skb)->iif = skb->skb_iif;
	skb_orphan(skb);
	return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ip_rcv_finish);
inhdr_error:
	__IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
drop:
	kfree_skb(skb);
out:
	return NET_RX_DROP;
}
