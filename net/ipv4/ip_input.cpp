/*
 * IPv4 receive: header checks of every frame of ethertype 0x0800, input
 * routing, and local delivery to raw sockets and the protocol handler of
 * the packet's protocol number.
 */
#include <net/ip.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/icmp.h>
#include <net/raw.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/netfilter.h>
#include <varno/export.h>

namespace {

/* Hand the packet to raw sockets and its protocol's handler; a negative result asks for another protocol. */
int ip_local_deliver_finish(struct net *net, struct sock *, struct sk_buff *skb)
{
	skb_pull(skb, (unsigned int)(skb->transport_header - skb->network_header));
	rcu_read_lock();
	{
		int protocol = ip_hdr(skb)->protocol;
		const struct net_protocol *ipprot;
		int raw;

resubmit:
		raw = raw_local_deliver(skb, protocol);
		ipprot = rcu_dereference(inet_protos[protocol]);
		if (ipprot) {
			int ret = ipprot->handler(skb);

			if (ret < 0) {
				protocol = -ret;
				goto resubmit;
			}
		} else {
			if (!raw)
				icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
			kfree_skb(skb);
		}
	}
	rcu_read_unlock();
	(void)net;
	return 0;
}

int ip_rcv_finish(struct net *net, struct sock *, struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (!skb_dst(skb)) {
		int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);

		if (unlikely(err))
			goto drop;
	}
	if (iph->ihl > 5) {
		/* FIXME: IP options are not parsed yet; packets carrying them are dropped. */
		goto drop;
	}
	(void)net;
	return dst_input(skb);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

} // namespace

int ip_local_deliver(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);

	if (ip_hdr(skb)->frag_off & __builtin_bswap16(IP_MF | IP_OFFSET)) {
		/* FIXME: fragments are dropped until reassembly exists. */
		kfree_skb(skb);
		return 0;
	}
	return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, net, nullptr, skb, skb->dev, nullptr,
		       ip_local_deliver_finish);
}
EXPORT_SYMBOL(ip_local_deliver);

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	const struct iphdr *iph;
	struct net *net = dev_net(dev);
	u32 len;

	if (skb->pkt_type == PACKET_OTHERHOST)
		goto drop;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		goto out;
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto drop;
	iph = ip_hdr(skb);
	if (iph->ihl < 5 || iph->version != 4)
		goto drop;
	if (!pskb_may_pull(skb, iph->ihl * 4U))
		goto drop;
	iph = ip_hdr(skb);
	if (unlikely(ip_fast_csum(iph, iph->ihl)))
		goto drop;
	len = __builtin_bswap16(iph->tot_len);
	if (skb->len < len || len < (iph->ihl * 4U))
		goto drop;
	/* Link-layer padding goes; the checksum state follows the trim. */
	if (skb->len > len) {
		if (pskb_trim(skb, len))
			goto drop;
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
	}
	skb->transport_header = (u16)(skb->network_header + iph->ihl * 4);
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	IPCB(skb)->iif = skb->skb_iif;
	skb_orphan(skb);
	return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, net, nullptr, skb, dev, nullptr, ip_rcv_finish);
drop:
	kfree_skb(skb);
out:
	return NET_RX_DROP;
}
EXPORT_SYMBOL(ip_rcv);
