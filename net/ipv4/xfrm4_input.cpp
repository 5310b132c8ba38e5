/* IPv4's side of the IPsec input loop: the entry point and the finish of transport-mode packets. */
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/route.h>
#include <varno/netfilter.h>
#include <varno/netdevice.h>
#include <varno/export.h>

namespace {

int xfrm4_rcv_encap_finish(struct net *, struct sock *, struct sk_buff *skb)
{
	if (!skb_dst(skb)) {
		const struct iphdr *iph = ip_hdr(skb);

		if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
			kfree_skb(skb);
			return 1;
		}
	}
	return dst_input(skb);
}

} // namespace

extern "C" {

int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	xfrm_input_set_entry(skb, AF_INET, __builtin_offsetof(struct iphdr, daddr));
	return xfrm_input(skb, nexthdr, spi, encap_type);
}
EXPORT_SYMBOL(xfrm4_rcv_encap);

int xfrm4_rcv(struct sk_buff *skb)
{
	return xfrm4_rcv_encap(skb, ip_hdr(skb)->protocol, 0, 0);
}
EXPORT_SYMBOL(xfrm4_rcv);

int xfrm4_transport_finish(struct sk_buff *skb, int)
{
	struct iphdr *iph = ip_hdr(skb);

	iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
	__skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	iph->tot_len = __builtin_bswap16((u16)skb->len);
	ip_send_check(iph);
	int ret = nf_hook(NFPROTO_IPV4, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
			  xfrm4_rcv_encap_finish);
	if (ret == 1)
		xfrm4_rcv_encap_finish(dev_net(skb->dev), nullptr, skb);
	return 0;
}

} // extern "C"
