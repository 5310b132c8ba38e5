/* IPv6's side of the IPsec input loop: the entry points and the finish of transport-mode packets. */
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <varno/netfilter.h>
#include <varno/netdevice.h>
#include <varno/export.h>
#include <varno/spinlock.h>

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
	__skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	/* The extension headers left in front of the payload count in its length. */
	ipv6_hdr(skb)->payload_len = __builtin_bswap16((u16)(skb->len - sizeof(struct ipv6hdr)));
	int ret = nf_hook(NFPROTO_IPV6, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
			  ip6_rcv_finish);
	if (ret == 1)
		ip6_rcv_finish(dev_net(skb->dev), nullptr, skb);
	return -1;
}

/*
 * A home address option or a type 2 routing header would swap the packet's
 * addresses: only an association for them (or a wildcard one) admits it,
 * and it is recorded in the packet's security path as any other would be.
 */
int xfrm6_input_addr(struct sk_buff *skb, xfrm_address_t *daddr, xfrm_address_t *saddr, u8 proto)
{
	struct net *net = dev_net(skb->dev);
	struct xfrm_state *x = nullptr;
	static const xfrm_address_t any = {};

	if (!skb->sp || atomic_read(&skb->sp->refcnt) != 1) {
		struct sec_path *sp = secpath_dup(skb->sp);

		if (!sp)
			return -1;
		secpath_put(skb->sp);
		skb->sp = sp;
	}
	if (1 + skb->sp->len >= XFRM_MAX_DEPTH)
		return -1;
	const xfrm_address_t *tries[3][2] = { { daddr, saddr }, { daddr, &any }, { &any, &any } };

	for (int i = 0; i < 3; i++) {
		x = xfrm_state_lookup_byaddr(net, skb->mark, tries[i][0], tries[i][1], proto, AF_INET6);
		if (!x)
			continue;
		spin_lock(&x->lock);
		bool ok = (!i || (x->props.flags & XFRM_STATE_WILDRECV)) && x->km.state == XFRM_STATE_VALID &&
			  !xfrm_state_check_expire(x);
		spin_unlock(&x->lock);
		if (ok && x->type->input(x, skb) > 0)
			break;
		xfrm_state_put(x);
		x = nullptr;
	}
	if (!x) {
		xfrm_audit_state_notfound_simple(skb, AF_INET6);
		return -1;
	}
	skb->sp->xvec[skb->sp->len++] = x;
	spin_lock(&x->lock);
	x->curlft.bytes += skb->len;
	x->curlft.packets++;
	spin_unlock(&x->lock);
	return 1;
}
EXPORT_SYMBOL(xfrm6_input_addr);

} // extern "C"
