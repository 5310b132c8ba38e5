/*
 * Transport mode for IPv6: the transform's header goes behind the fixed
 * header and the extension headers that must stay in front of it
 * (hop-by-hop and routing), so those move out of its way on output and
 * back over it on input.
 */
#include <net/xfrm.h>
#include <net/ipv6.h>
#include <varno/string.h>

namespace {

int xfrm6_transport_output(struct xfrm_state *x, struct sk_buff *skb)
{
	u8 *prevhdr;
	u8 *iph;

	if (skb_linearize(skb))
		return -ENOMEM;
	iph = skb_network_header(skb);
	int hdr_len = xfrm6_find_1stfragopt(x, skb, &prevhdr);
	if (hdr_len < 0)
		return hdr_len;
	skb_set_network_header(skb, -x->props.header_len);
	/* The next-header byte the transform rewrites is found through the link-layer mark. */
	skb->mac_header = (u16)((prevhdr - x->props.header_len) - skb->head);
	skb->transport_header = (u16)(skb->network_header + hdr_len);
	skb_pull(skb, (unsigned int)hdr_len);
	memmove(skb_network_header(skb), iph, (size_t)hdr_len);
	return 0;
}

int xfrm6_transport_input(struct xfrm_state *, struct sk_buff *skb)
{
	int ihl = (int)(skb->data - skb_transport_header(skb));

	if (skb->transport_header != skb->network_header) {
		memmove(skb_transport_header(skb), skb_network_header(skb), (size_t)ihl);
		skb->network_header = skb->transport_header;
	}
	ipv6_hdr(skb)->payload_len = __builtin_bswap16((u16)(skb->len + (unsigned)ihl - sizeof(struct ipv6hdr)));
	skb_reset_transport_header(skb);
	return 0;
}

constinit struct xfrm_mode xfrm6_transport_mode = {
	.input = xfrm6_transport_input,
	.output = xfrm6_transport_output,
	.encap = XFRM_MODE_TRANSPORT,
};

} // namespace

void xfrm6_mode_transport_init(void)
{
	xfrm_register_mode(&xfrm6_transport_mode, AF_INET6, XFRM_MODE_TRANSPORT);
}
