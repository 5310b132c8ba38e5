/*
 * Transport mode for IPv4: the transform's header goes between the IP
 * header and the payload, so the IP header moves out of its way on output
 * and back over it on input.
 */
#include <net/xfrm.h>
#include <net/ip.h>
#include <varno/string.h>

namespace {

int xfrm4_transport_output(struct xfrm_state *x, struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	int ihl = iph->ihl * 4;

	skb_set_network_header(skb, -x->props.header_len);
	/* The protocol byte, which the transform rewrites, is found through the link-layer mark. */
	skb->mac_header = (u16)(skb->network_header + __builtin_offsetof(struct iphdr, protocol));
	skb->transport_header = (u16)(skb->network_header + ihl);
	skb_pull(skb, (unsigned int)ihl);
	memmove(skb_network_header(skb), iph, (size_t)ihl);
	return 0;
}

int xfrm4_transport_input(struct xfrm_state *, struct sk_buff *skb)
{
	int ihl = (int)(skb->data - skb_transport_header(skb));

	if (skb->transport_header != skb->network_header) {
		memmove(skb_transport_header(skb), skb_network_header(skb), (size_t)ihl);
		skb->network_header = skb->transport_header;
	}
	ip_hdr(skb)->tot_len = __builtin_bswap16((u16)(skb->len + (unsigned)ihl));
	skb_reset_transport_header(skb);
	return 0;
}

constinit struct xfrm_mode xfrm4_transport_mode = {
	.input = xfrm4_transport_input,
	.output = xfrm4_transport_output,
	.encap = XFRM_MODE_TRANSPORT,
};

} // namespace

void xfrm4_mode_transport_init(void)
{
	xfrm_register_mode(&xfrm4_transport_mode, AF_INET, XFRM_MODE_TRANSPORT);
}
