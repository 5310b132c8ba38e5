/* IPv6's side of the IPsec input loop: the entry points and the finish of transport-mode packets. */
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <varno/netfilter.h>
#include <varno/netdevice.h>
#include <varno/export.h>

extern "C" {

int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, __be32 spi, void *tunnel)
{
	xfrm_input_set_entry(skb, AF_INET6, __builtin_offsetof(struct ipv6hdr, daddr));
	reinterpret_cast<struct xfrm_tunnel_skb_cb *>(skb->cb)->tunnel = tunnel;
	return xfrm_input(skb, nexthdr, spi, 0);
}
EXPORT_SYMBOL(xfrm6_rcv_spi);

int xfrm6_rcv_tnl(struct sk_buff *skb, void *tunnel)
{
	return xfrm6_rcv_spi(skb, skb_network_header(skb)[IP6CB(skb)->nhoff], 0, tunnel);
}
EXPORT_SYMBOL(xfrm6_rcv_tnl);

int xfrm6_rcv(struct sk_buff *skb)
{
	return xfrm6_rcv_tnl(skb, nullptr);
}
EXPORT_SYMBOL(xfrm6_rcv);

int xfrm6_transport_finish(struct sk_buff *skb, int)
{
	skb_network_header(skb)[IP6CB(skb)->nhoff] = XFRM_MODE_SKB_CB(skb)->protocol;
	ipv6_hdr(skb)->payload_len = __builtin_bswap16((u16)skb->len);
	__skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	int ret = nf_hook(NFPROTO_IPV6, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
			  ip6_rcv_finish);
	if (ret == 1)
		ip6_rcv_finish(dev_net(skb->dev), nullptr, skb);
	return -1;
}

} // extern "C"
