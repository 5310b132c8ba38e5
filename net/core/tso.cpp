/*
 * Segmentation for drivers that cannot cut a TCP buffer themselves but can
 * send a frame from a header and data pieces: each segment gets a copy of
 * the buffer's headers, with its own identification, length and sequence
 * number, followed by descriptors of the payload where it already lies.
 */
#include <net/tso.h>
#include <varno/tcp.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/mm.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <varno/etherdevice.h>

namespace {

int skb_transport_offset(const struct sk_buff *skb)
{
	return (int)(skb_transport_header(skb) - skb->data);
}

/* Move to the next page fragment once the current piece is used up. */
void tso_next_piece(const struct sk_buff *skb, struct tso_t *tso)
{
	if (tso->size == 0 && tso->next_frag_idx < skb_shinfo(skb)->nr_frags) {
		const skb_frag_t *frag = &skb_shinfo(skb)->frags[tso->next_frag_idx];

		tso->size = skb_frag_size(frag);
		tso->data = static_cast<u8 *>(page_address(frag->page)) + frag->page_offset;
		tso->next_frag_idx++;
	}
}

} // namespace

/* One header and one data descriptor per segment, and one more per page fragment. */
int tso_count_descs(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_segs * 2 + skb_shinfo(skb)->nr_frags;
}
EXPORT_SYMBOL(tso_count_descs);

void tso_build_hdr(const struct sk_buff *skb, char *hdr, struct tso_t *tso, int size, bool is_last)
{
	const int hdr_len = skb_transport_offset(skb) + (int)tcp_hdrlen(skb);
	const int mac_hdr_len = skb_network_offset(skb);

	memcpy(hdr, skb->data, (size_t)hdr_len);
	if (!tso->ipv6) {
		auto *iph = reinterpret_cast<struct iphdr *>(hdr + mac_hdr_len);

		iph->id = __builtin_bswap16(tso->ip_id);
		iph->tot_len = __builtin_bswap16((u16)(size + hdr_len - mac_hdr_len));
		tso->ip_id++;
	} else {
		auto *iph = reinterpret_cast<struct ipv6hdr *>(hdr + mac_hdr_len);

		iph->payload_len = __builtin_bswap16((u16)(size + (int)tcp_hdrlen(skb)));
	}
	auto *tcph = reinterpret_cast<struct tcphdr *>(hdr + skb_transport_offset(skb));
	const __be32 seq = __builtin_bswap32(tso->tcp_seq);

	memcpy(&tcph->seq, &seq, sizeof(seq));
	/* Only the last segment ends the push, the stream or the connection. */
	if (!is_last) {
		tcph->psh = 0;
		tcph->fin = 0;
		tcph->rst = 0;
	}
}
EXPORT_SYMBOL(tso_build_hdr);

void tso_build_data(const struct sk_buff *skb, struct tso_t *tso, int size)
{
	tso->tcp_seq += (u32)size;
	tso->size -= (size_t)size;
	tso->data = static_cast<u8 *>(tso->data) + size;
	tso_next_piece(skb, tso);
}
EXPORT_SYMBOL(tso_build_data);

void tso_start(struct sk_buff *skb, struct tso_t *tso)
{
	const int hdr_len = skb_transport_offset(skb) + (int)tcp_hdrlen(skb);
	int depth = 0;

	tso->ip_id = __builtin_bswap16(ip_hdr(skb)->id);
	tso->tcp_seq = __builtin_bswap32(tcp_hdr(skb)->seq);
	tso->next_frag_idx = 0;
	tso->ipv6 = skb_network_protocol(skb, &depth) == __builtin_bswap16(ETH_P_IPV6);
	tso->size = skb_headlen(skb) - (unsigned int)hdr_len;
	tso->data = skb->data + hdr_len;
	tso_next_piece(skb, tso);
}
EXPORT_SYMBOL(tso_start);
