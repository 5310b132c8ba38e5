/*
 * UDP's layer of segmentation offload: a datagram larger than the path
 * allows, handed down whole, is checksummed once and cut into segments that
 * the IPv4 layer turns into fragments of one datagram. On receive only
 * tunnel traffic merges: a datagram goes on to the offload layer of the
 * socket its ports reach when that socket has one; plain UDP is never
 * merged.
 */
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/checksum.h>
#include <net/ip.h>
#include <net/udp.h>
#include <net/protocol.h>
#include <net/gro.h>
#include <varno/export.h>
#include <varno/sock.h>

namespace {

bool gso_ok(const struct sk_buff *skb, netdev_features_t features)
{
	netdev_features_t feature = (netdev_features_t)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT;

	return (features & feature) == feature && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_UDP) || !pskb_may_pull(skb, sizeof(struct udphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	const unsigned int mss = skb_shinfo(skb)->gso_size;

	if (unlikely(skb->len <= mss))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (gso_ok(skb, features | NETIF_F_GSO_ROBUST)) {
		/* The device fragments it; the count is recomputed, the sender may not be trusted. */
		skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(skb->len, mss);
		return nullptr;
	}

	/* No device can sum a datagram sent as several fragments: the one checksum is computed here. */
	struct udphdr *uh = udp_hdr(skb);
	const struct iphdr *iph = ip_hdr(skb);

	uh->check = 0;
	__wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);

	uh->check = csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, csum);
	if (uh->check == 0)
		uh->check = (__sum16)0xFFFF;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	/* Nothing is left for the segments to sum. */
	if (!skb->encap_hdr_csum)
		features |= NETIF_F_HW_CSUM;
	return skb_segment(skb, features);
}

} // namespace

struct sock *udp4_lib_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct rtable *rt = skb_rtable(skb);
	const int iif = rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;

	return udp4_lib_lookup(dev_net(skb->dev), iph->saddr, sport, iph->daddr, dport, iif);
}
EXPORT_SYMBOL_GPL(udp4_lib_lookup_skb);

/*
 * A datagram under receive offload, its header at uh: handed to the offload
 * layer of the tunnel socket its ports reach; anything else is flushed
 * (goes up unmerged). Nothing here flushes a packet the socket's layer took.
 */
struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb, struct udphdr *uh, udp_lookup_t lookup)
{
	struct sk_buff **pp = nullptr;
	struct sock *sk;

	/* One tunnel level only, and only a datagram whose sum is known good or left to the device. */
	if (NAPI_GRO_CB(skb)->encap_mark ||
	    (skb->ip_summed != CHECKSUM_PARTIAL && NAPI_GRO_CB(skb)->csum_cnt == 0 && !NAPI_GRO_CB(skb)->csum_valid))
		goto out;
	NAPI_GRO_CB(skb)->encap_mark = 1;
	rcu_read_lock();
	sk = lookup(skb, uh->source, uh->dest);
	if (!sk || !udp_sk(sk)->gro_receive) {
		rcu_read_unlock();
		if (sk)
			sock_put(sk);
		goto out;
	}
	for (struct sk_buff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		const auto *uh2 = reinterpret_cast<const struct udphdr *>(p->data + skb_gro_offset(p));

		/* Different ports, or a sum in only one of the two: not the same tunnel flow. */
		if (*reinterpret_cast<const u32 *>(&uh->source) != *reinterpret_cast<const u32 *>(&uh2->source) ||
		    (!uh->check) != (!uh2->check))
			NAPI_GRO_CB(p)->same_flow = 0;
	}
	skb_gro_pull(skb, sizeof(struct udphdr));
	skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));
	{
		auto *usk = udp_sk(sk);

		if (unlikely(++NAPI_GRO_CB(skb)->recursion_counter == 15))
			NAPI_GRO_CB(skb)->flush |= 1;
		else
			pp = usk->gro_receive(sk, head, skb);
	}
	rcu_read_unlock();
	sock_put(sk);
	return pp;
out:
	NAPI_GRO_CB(skb)->flush = 1;
	return pp;
}
EXPORT_SYMBOL(udp_gro_receive);

int udp_gro_complete(struct sk_buff *skb, int nhoff, udp_lookup_t lookup)
{
	auto *uh = reinterpret_cast<struct udphdr *>(skb->data + nhoff);
	int err = -ENOSYS;

	uh->len = __builtin_bswap16((u16)(skb->len - (unsigned int)nhoff));
	skb->encapsulation = 1;
	rcu_read_lock();
	struct sock *sk = lookup(skb, uh->source, uh->dest);
	if (sk && udp_sk(sk)->gro_complete)
		err = udp_sk(sk)->gro_complete(sk, skb, nhoff + (int)sizeof(struct udphdr));
	rcu_read_unlock();
	if (sk)
		sock_put(sk);
	if (skb->remcsum_offload)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
	return err;
}
EXPORT_SYMBOL(udp_gro_complete);

namespace {

struct sk_buff **udp4_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	auto *uh = static_cast<struct udphdr *>(skb_gro_header(skb, skb_gro_offset(skb) + sizeof(struct udphdr),
							      skb_gro_offset(skb)));

	if (unlikely(!uh)) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	/* A zero sum means none was sent: nothing to check. */
	if (!NAPI_GRO_CB(skb)->flush && uh->check) {
		const auto *iph = static_cast<const struct iphdr *>(skb_gro_network_header(skb));
		__wsum psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_UDP, 0);

		if (skb_gro_checksum_bad(skb, psum)) {
			NAPI_GRO_CB(skb)->flush = 1;
			return nullptr;
		}
	}
	NAPI_GRO_CB(skb)->is_ipv6 = 0;
	return udp_gro_receive(head, skb, uh, udp4_lib_lookup_skb);
}

int udp4_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct iphdr *iph = ip_hdr(skb);
	auto *uh = reinterpret_cast<struct udphdr *>(skb->data + nhoff);

	if (uh->check) {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
		uh->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - (unsigned int)nhoff,
							IPPROTO_UDP, 0);
	} else {
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
	}
	return udp_gro_complete(skb, nhoff, udp4_lib_lookup_skb);
}

constinit const struct net_offload udpv4_offload = {
	.callbacks = { udp4_ufo_fragment, udp4_gro_receive, udp4_gro_complete },
	.flags = 0,
};

} // namespace

int udpv4_offload_init(void)
{
	return inet_add_offload(&udpv4_offload, IPPROTO_UDP);
}
