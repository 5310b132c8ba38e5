/* IPv4's side of the IPsec input loop: the entry point and the finish of transport-mode packets. */
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/udp.h>
#include <varno/string.h>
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

int xfrm4_rcv(struct sk_buff *skb)
{
	xfrm_input_set_entry(skb, AF_INET, __builtin_offsetof(struct iphdr, daddr));
	return xfrm_input(skb, ip_hdr(skb)->protocol, 0, 0);
}
EXPORT_SYMBOL(xfrm4_rcv);

/*
 * ESP in UDP (NAT traversal): the socket's peers send IKE and ESP to the
 * same port. Type 1 puts an 8-byte zero marker in front of ESP; type 2
 * puts ESP right after the header and lets IKE begin with four zero
 * bytes instead. Whatever is not ESP goes to the socket as a datagram.
 */
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb)
{
	unsigned int encap_type = READ_ONCE(udp_sk(sk)->encap_type);

	if (!encap_type)
		return 1;
	if (skb->len < sizeof(struct udphdr))
		return 1;
	unsigned int len = skb->len - sizeof(struct udphdr);
	if (!pskb_may_pull(skb, sizeof(struct udphdr) + (len < 8 ? len : 8)))
		return 1;
	const u8 *payload = skb->data + sizeof(struct udphdr);
	u32 word0 = 0, word1 = 0;
	if (len >= 4)
		memcpy(&word0, payload, 4);
	if (len >= 8)
		memcpy(&word1, payload + 4, 4);
	if (len == 1 && payload[0] == 0xff) {
		/* A keep-alive holds the NAT's mapping open; it carries nothing. */
		consume_skb(skb);
		return 0;
	}
	unsigned int strip;
	if (encap_type == UDP_ENCAP_ESPINUDP_NON_IKE) {
		if (len <= 16 || word0 || word1)
			return 1;
		strip = sizeof(struct udphdr) + 8;
	} else {
		if (len <= 8 || !word0)
			return 1;
		strip = sizeof(struct udphdr);
	}
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
		kfree_skb(skb);
		return 0;
	}
	struct iphdr *iph = ip_hdr(skb);
	unsigned int iphlen = iph->ihl * 4u;
	/* Too short to carry the IP header's worth behind what is stripped: not a packet to decapsulate. */
	if (skb->len < iphlen + strip || (unsigned int)(skb->data - skb_network_header(skb)) != iphlen) {
		kfree_skb(skb);
		return 0;
	}
	/* The IP header moves up over what is stripped: the packet reads as plain ESP from here on. */
	iph->tot_len = __builtin_bswap16((u16)(__builtin_bswap16(iph->tot_len) - strip));
	iph->protocol = 50;
	u8 *old = skb_network_header(skb);
	skb_pull(skb, strip);
	memmove(old + strip, old, iphlen);
	skb_set_network_header(skb, -(int)iphlen);
	skb_reset_transport_header(skb);
	ip_send_check(ip_hdr(skb));
	return xfrm4_rcv_encap(skb, 50, 0, (int)encap_type);
}
EXPORT_SYMBOL(xfrm4_udp_encap_rcv);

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
