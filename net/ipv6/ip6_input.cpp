/*
 * IPv6 receive: header checks of every frame of ethertype 0x86DD, the
 * hop-by-hop header (which only the first position may hold), the input
 * route, and local delivery along the next-header chain: each extension
 * header's handler moves the transport header on and returns 1, raw
 * sockets get copies, and the upper-layer handler consumes the packet.
 */
#include <net/ipv6.h>
#include <net/xfrm.h>
#include <net/inet_ecn.h>
#include <net/ip6_route.h>
#include <net/transp_v6.h>
#include <net/addrconf.h>
#include <varno/netdevice.h>
#include <varno/netfilter.h>
#include <varno/sock.h>
#include <varno/tcp.h>
#include <varno/export.h>

namespace {

/* Whether the upper-layer header at skb's data is a listener discovery message. */
bool ipv6_is_mld(struct sk_buff *skb, int nexthdr)
{
	if (nexthdr != IPPROTO_ICMPV6 || !pskb_may_pull(skb, 1))
		return false;
	switch (skb->data[0]) {
	case ICMPV6_MGM_QUERY:
	case ICMPV6_MGM_REPORT:
	case ICMPV6_MGM_REDUCTION:
	case ICMPV6_MLD2_REPORT:
		return true;
	default:
		return false;
	}
}

__always_inline int ip6_input_finish(struct net *net, struct sock *, struct sk_buff *skb)
{
	const struct inet6_protocol *ipprot;
	unsigned int nhoff;
	int nexthdr;
	struct inet6_dev *idev;
	bool raw;
	/* An upper-layer protocol took the packet: only another one may follow it (foo in UDP). */
	bool have_final = false;

	rcu_read_lock();
	idev = __in6_dev_get(skb->dev);
resubmit:
	/* The next header starts at the transport header; what lies before it is done with. */
	if (!pskb_pull(skb, (unsigned int)(skb->transport_header - (skb->data - skb->head))))
		goto discard;
	nhoff = IP6CB(skb)->nhoff;
	nexthdr = skb_network_header(skb)[nhoff];
resubmit_final:
	raw = raw6_local_deliver(skb, nexthdr);
	ipprot = rcu_dereference(inet6_protos[nexthdr]);
	if (ipprot) {
		int ret;

		if (have_final) {
			/* No extension header inside an upper-layer protocol's payload. */
			if (!(ipprot->flags & INET6_PROTO_FINAL))
				goto discard;
		} else if (ipprot->flags & INET6_PROTO_FINAL) {
			/* A multicast packet goes up only where the device listens on its group for its source. */
			const struct ipv6hdr *hdr = ipv6_hdr(skb);

			have_final = true;
			/* A device's full sum then covers the upper layer's bytes alone. */
			skb_postpull_rcsum(skb, skb_network_header(skb),
					   (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)));
			if (ipv6_addr_is_multicast(&hdr->daddr) &&
			    !ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, &hdr->saddr) && !ipv6_is_mld(skb, nexthdr))
				goto discard;
		}
		/* A protocol that does not check the inbound policy itself is checked here. */
		if (!(ipprot->flags & INET6_PROTO_NOPOLICY) && !xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb))
			goto discard;
		ret = ipprot->handler(skb);
		if (ret > 0) {
			/*
			 * An upper-layer protocol answers with the protocol its payload
			 * is, the data already at that header; an extension header has
			 * moved the transport header and nhoff on.
			 */
			if (ipprot->flags & INET6_PROTO_FINAL) {
				nexthdr = ret;
				goto resubmit_final;
			}
			goto resubmit;
		}
		if (ret == 0)
			__IP6_INC_STATS(net, idev, IPSTATS_MIB_INDELIVERS);
	} else {
		if (!raw) {
			/* What the inbound policy refuses gets no answer either. */
			if (xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
				__IP6_INC_STATS(net, idev, IPSTATS_MIB_INUNKNOWNPROTOS);
				icmpv6_param_prob(skb, ICMPV6_UNK_NEXTHDR, (int)nhoff);
			} else {
				kfree_skb(skb);
			}
		} else {
			__IP6_INC_STATS(net, idev, IPSTATS_MIB_INDELIVERS);
			consume_skb(skb);
		}
	}
	rcu_read_unlock();
	return 0;

discard:
	__IP6_INC_STATS(net, idev, IPSTATS_MIB_INDISCARDS);
	rcu_read_unlock();
	kfree_skb(skb);
	return 0;
}

} // namespace

__always_inline int ip6_input(struct sk_buff *skb)
{
	return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_IN, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
		       ip6_input_finish);
}
EXPORT_SYMBOL(ip6_input);

__always_inline int ip6_rcv_finish(struct net *net, struct sock *, struct sk_buff *skb)
{
	/* The transport may know the packet's socket, and with it a cached input route. */
	if (READ_ONCE(net->ipv4.sysctl_ip_early_demux) && !skb_dst(skb) && !skb->sk) {
		const struct inet6_protocol *ipprot;

		rcu_read_lock();
		ipprot = rcu_dereference(inet6_protos[ipv6_hdr(skb)->nexthdr]);
		/* TCP's demultiplexing called directly, other protocols' through their pointer. */
		if (ipprot && ipprot->early_demux)
			call_known<tcp_v6_early_demux>(ipprot->early_demux, skb);
		rcu_read_unlock();
	}
	if (!skb_dst(skb))
		ip6_route_input(skb);
	if (!skb_dst(skb)) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	/* Local delivery, the input route of nearly every packet here, runs in line. */
	if (likely(skb_dst(skb)->input == ip6_input))
		return ip6_input(skb);
	return dst_input(skb);
}
EXPORT_SYMBOL(ip6_rcv_finish);

int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	const struct ipv6hdr *hdr;
	struct net *net = dev_net(dev);
	struct inet6_dev *idev;
	u32 pkt_len;

	if (skb->pkt_type == PACKET_OTHERHOST) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	rcu_read_lock();
	idev = __in6_dev_get(dev);
	__IP6_INC_STATS(net, idev, IPSTATS_MIB_INPKTS);
	__IP6_ADD_STATS(net, idev, IPSTATS_MIB_INOCTETS, skb->len);
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb) {
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_INDISCARDS);
		rcu_read_unlock();
		return NET_RX_DROP;
	}
	if (!idev || READ_ONCE(idev->cnf.disable_ipv6)) {
		/* A device without IPv6, or with IPv6 switched off, takes no IPv6 packets. */
		__IP6_INC_STATS(net, idev, IPSTATS_MIB_INDISCARDS);
		goto drop;
	}
	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	/* A packet sent to this host keeps its route: it arrived on the device of the address it was sent to. */
	IP6CB(skb)->iif = dev->ifindex;
	if (skb_dst(skb) && dst_rt6_info(skb_dst(skb))->rt6i_idev)
		IP6CB(skb)->iif = dst_rt6_info(skb_dst(skb))->rt6i_idev->dev->ifindex;
	if (!pskb_may_pull(skb, sizeof(*hdr)))
		goto err;
	hdr = ipv6_hdr(skb);
	if (hdr->version != 6)
		goto err;
	/* The ECN counters follow the order of the code points (the traffic class's low two bits). */
	__IP6_ADD_STATS(net, idev, IPSTATS_MIB_NOECTPKTS + ((hdr->flow_lbl[0] >> 4) & INET_ECN_MASK),
			skb_shinfo(skb)->gso_segs > 1 ? skb_shinfo(skb)->gso_segs : 1);
	/* A multicast source is no source; a loopback address never arrives from a link. */
	if (ipv6_addr_is_multicast(&hdr->saddr))
		goto err;
	if (!(dev->flags & IFF_LOOPBACK) && (ipv6_addr_loopback(&hdr->daddr) || ipv6_addr_loopback(&hdr->saddr)))
		goto err;
	/* Multicast scope 0 is reserved: no group lives there. */
	if (ipv6_addr_is_multicast(&hdr->daddr) && (hdr->daddr.s6_addr[1] & 0x0f) == 0)
		goto err;
	/* Interface-local multicast scope stays on the host. */
	if (!(skb->pkt_type == PACKET_LOOPBACK || (dev->flags & IFF_LOOPBACK)) && ipv6_addr_is_multicast(&hdr->daddr) &&
	    (hdr->daddr.s6_addr[1] & 0x0f) == IPV6_ADDR_SCOPE_NODELOCAL)
		goto err;
	/* A unicast packet carried in a link-layer multicast or broadcast frame, where the device refuses those. */
	if (!ipv6_addr_is_multicast(&hdr->daddr) &&
	    (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) &&
	    idev->cnf.drop_unicast_in_l2_multicast)
		goto err;
	skb->transport_header = (u16)(skb->network_header + sizeof(*hdr));
	IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
	pkt_len = __builtin_bswap16(hdr->payload_len);
	/* A zero payload length beside a hop-by-hop header is a jumbogram's: its option gives the length. */
	if (pkt_len || hdr->nexthdr != IPPROTO_HOPOPTS) {
		if (pkt_len + sizeof(struct ipv6hdr) > skb->len) {
			__IP6_INC_STATS(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
			goto drop;
		}
		/* Only a packet that loses link-layer padding loses its device's full checksum. */
		if (pskb_trim_rcsum(skb, pkt_len + sizeof(struct ipv6hdr))) {
			__IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
			goto drop;
		}
		hdr = ipv6_hdr(skb);
	}
	if (hdr->nexthdr == IPPROTO_HOPOPTS) {
		/* Counted and freed there when bad. */
		if (ipv6_parse_hopopts(skb) < 0) {
			rcu_read_unlock();
			return NET_RX_DROP;
		}
		/* The jumbo option, when there is one, has checked the length and trimmed the packet to it. */
		if (!pkt_len && ipv6_find_tlv(skb, sizeof(struct ipv6hdr), IPV6_TLV_JUMBO) < 0)
			goto err;
	}
	rcu_read_unlock();
	skb_orphan(skb);
	return NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ip6_rcv_finish);
err:
	__IP6_INC_STATS(net, idev, IPSTATS_MIB_INHDRERRORS);
drop:
	rcu_read_unlock();
	kfree_skb(skb);
	return NET_RX_DROP;
}
EXPORT_SYMBOL(ipv6_rcv);
