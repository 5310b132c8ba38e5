/*
 * The UDP checksum over IPv6 on both sides: what the receive path learns
 * of a datagram's coverage and sum before it looks for a socket, and the
 * field tunnel senders put in front of a datagram they built themselves.
 */
#include <varno/skbuff.h>
#include <varno/checksum.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/export.h>
#include <varno/string.h>
#include <asm/checksum_64.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include "udp_impl.h"

namespace {

/* UDP-Lite's length field is its coverage: 0 for all of it, else at least the header and at most the datagram. */
int udplite6_checksum_init(struct sk_buff *skb, const struct udphdr *uh)
{
	if (!uh->check) {
		printk_ratelimited(KERN_DEBUG "UDPLite: zeroed checksum field\n");
		return 1;
	}
	const u32 cscov = __builtin_bswap16(uh->len);

	if (cscov == 0)
		return 0;
	if (cscov < sizeof(*uh) || cscov > skb->len) {
		printk_ratelimited(KERN_DEBUG "UDPLite: bad csum coverage %d/%d\n", (int)cscov, (int)skb->len);
		return 1;
	}
	if (cscov < skb->len) {
		UDP6_SKB_CB(skb)->partial_cov = 1;
		UDP6_SKB_CB(skb)->cscov = (u16)cscov;
		/* The device's sum covers all of it, not the part that counts. */
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			skb->ip_summed = CHECKSUM_NONE;
	}
	return 0;
}

} // namespace

int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);

	UDP6_SKB_CB(skb)->partial_cov = 0;
	UDP6_SKB_CB(skb)->cscov = (u16)skb->len;
	if (proto == IPPROTO_UDPLITE && udplite6_checksum_init(skb, uh))
		return 1;
	/* None sent: whether that is acceptable is the receiver's to say. */
	if (!uh->check)
		return 0;
	/*
	 * A UDP-Lite sum is always checked over its coverage, whatever the
	 * device said. A datagram still to be summed by a device never left
	 * this host: it cannot have been damaged.
	 */
	if (proto != IPPROTO_UDPLITE &&
	    (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL))
		return 0;
	/* UDP covers it all: a jumbogram runs past what the 16-bit coverage field holds. */
	const __wsum sum =
		skb_checksum(skb, 0, proto == IPPROTO_UDPLITE ? (int)UDP6_SKB_CB(skb)->cscov : (int)skb->len, 0);

	return csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, (u8)proto, sum) != 0;
}
EXPORT_SYMBOL(udp6_csum_init);

void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
		   int len)
{
	struct udphdr *uh = udp_hdr(skb);

	if (nocheck) {
		uh->check = 0;
	} else if (skb_is_gso(skb)) {
		/* Each segment's sum is finished from the pseudo-header's. */
		uh->check = (__sum16)~csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
	} else if (skb->ip_summed == CHECKSUM_PARTIAL) {
		/*
		 * The device finishes an inner sum; once it has, everything from
		 * that sum's start on adds up to the complement of the seed it
		 * holds now, so this header's sum is known already.
		 */
		uh->check = 0;
		const unsigned char *csum_start = skb->head + skb->csum_start;
		const unsigned char *l4 = skb_transport_header(skb);
		__sum16 seed;

		memcpy(&seed, csum_start + skb->csum_offset, sizeof(seed));
		const __wsum sum = csum_partial(l4, (int)(csum_start - l4), (__wsum) ~(u32)seed);

		uh->check = csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, sum);
		if (uh->check == 0)
			uh->check = (__sum16)0xFFFF;
	} else {
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = (__sum16)~csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
	}
}
EXPORT_SYMBOL(udp6_set_csum);
