/*
 * Segmenting a tunnelled packet (GRE, UDP tunnels): the inner packet is cut
 * by its own layers and each segment gets the outer headers back.
 */
#pragma once

#include <varno/skbuff.h>

/* The packet as its inner layers see it: the tnl_hlen bytes of tunnel header pulled, protocol the inner one. */
inline void tunnel_gso_enter_inner(struct sk_buff *skb, int tnl_hlen, __be16 protocol)
{
	skb->encapsulation = 0;
	SKB_GSO_CB(skb)->encap_level = 0;
	skb_pull(skb, (unsigned int)tnl_hlen);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, (int)(skb->inner_network_header - skb->mac_header));
	skb->mac_len = (u16)(skb->inner_network_header - skb->mac_header);
	skb->protocol = protocol;
}

/*
 * Put the packet back as it came when the inner layers did not cut it
 * (failed, or left it to the device). The inner layers moved the transport
 * header to the inner one (and an inner IP layer entered directly leaves
 * the data past its own headers): the outer transport header is the
 * tunnel header, the pulled bytes in front of the inner packet.
 */
inline void tunnel_gso_unwind(struct sk_buff *skb, __be16 protocol, int pulled, u16 mac_offset, u16 mac_len)
{
	skb->protocol = protocol;
	skb->encapsulation = 1;
	skb_push(skb, (unsigned int)pulled);
	skb->transport_header = (u16)(skb->inner_mac_header - pulled);
	skb->mac_header = mac_offset;
	skb->network_header = (u16)(skb->mac_header + mac_len);
	skb->mac_len = mac_len;
}

/*
 * A segment with its outer headers (outer_hlen bytes from the link header
 * on) pushed back and the tunnel header at tunnel_offset; a segment whose
 * sum is left to the device keeps its inner header offsets for it.
 */
inline void tunnel_gso_restore_outer(struct sk_buff *skb, __be16 protocol, u16 mac_len, int outer_hlen,
				     int tunnel_offset)
{
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		skb->inner_mac_header = skb->mac_header;
		skb->inner_network_header = skb->network_header;
		skb->inner_transport_header = skb->transport_header;
		skb->encapsulation = 1;
	}
	skb->mac_len = mac_len;
	skb->protocol = protocol;
	skb_push(skb, (unsigned int)outer_hlen);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, mac_len);
	skb_set_transport_header(skb, tunnel_offset);
}
