/*
 * Tunnel mode for IPv4: the whole packet travels inside a new IPv4 header
 * between the association's end points, and comes out of it on the far
 * side as a packet received anew.
 */
#include <net/xfrm.h>
#include <net/ip.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/string.h>

namespace {

int xfrm4_mode_tunnel_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct xfrm_dst *xdst = xfrm_dst_of(dst);
	struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);

	skb_set_network_header(skb, -x->props.header_len);
	/* The protocol byte, which the transform rewrites, is found through the link-layer mark. */
	skb->mac_header = (u16)(skb->network_header + __builtin_offsetof(struct iphdr, protocol));
	skb->transport_header = (u16)(skb->network_header + sizeof(struct iphdr));
	struct iphdr *top = ip_hdr(skb);
	top->version = 4;
	top->ihl = 5;
	top->tos = cb->tos;
	/* The packet inside is of the entry's family: IPv6 in IPv6-in-IPv4, else IPv4. */
	top->protocol = dst->ops->family == AF_INET6 ? 41 : IPPROTO_IPIP;
	top->frag_off = (x->props.flags & XFRM_STATE_NOPMTUDISC) ? 0 : (cb->frag_off & __builtin_bswap16(IP_DF));
	top->ttl = (u8)dev_net(xdst->route->dev)->ipv4.sysctl_ip_default_ttl;
	top->saddr = x->props.saddr.a4;
	top->daddr = x->id.daddr.a4;
	top->tot_len = 0;
	top->check = 0;
	__ip_select_ident(dev_net(dst->dev), top, 1);
	return 0;
}

int xfrm4_mode_tunnel_input(struct xfrm_state *, struct sk_buff *skb)
{
	if (XFRM_MODE_SKB_CB(skb)->protocol != IPPROTO_IPIP)
		return -EINVAL;
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return -EINVAL;
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	skb_reset_network_header(skb);
	skb->pkt_type = PACKET_HOST;
	return 0;
}

constinit struct xfrm_mode xfrm4_tunnel_mode = {
	.input2 = xfrm4_mode_tunnel_input,
	.input = xfrm_prepare_input,
	.output2 = xfrm4_mode_tunnel_output,
	.output = xfrm4_prepare_output,
	.encap = XFRM_MODE_TUNNEL,
	.flags = XFRM_MODE_FLAG_TUNNEL,
};

} // namespace

void xfrm4_mode_tunnel_init(void)
{
	xfrm_register_mode(&xfrm4_tunnel_mode, AF_INET, XFRM_MODE_TUNNEL);
}
