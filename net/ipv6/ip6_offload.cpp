/*
 * IPv6's layer of segmentation and receive offload. Both directions step
 * over the extension headers whose offload record says so (hop-by-hop,
 * routing and destination options) to reach the transport protocol; on
 * transmit each segment gets its payload length, on receive packets whose
 * fixed and extension headers match go on to the transport's merge.
 */
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/skbuff.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/rcupdate.h>
#include <net/ipv6.h>
#include <net/protocol.h>
#include <net/gro.h>

namespace {

constexpr u8 NEXTHDR_HOP_ = 0;
constexpr u8 NEXTHDR_ROUTING_ = 43;
constexpr u8 NEXTHDR_DEST_ = 60;

constexpr __be16 be16(u16 v)
{
	return (__be16)__builtin_bswap16(v);
}

constexpr __be32 be32(u32 v)
{
	return (__be32)__builtin_bswap32(v);
}

inline const struct net_offload *offload_of(int proto)
{
	return __atomic_load_n(&inet6_offloads[proto], __ATOMIC_ACQUIRE);
}

/* Pulls the extension headers offload steps over: the protocol number behind them. */
int ipv6_gso_pull_exthdrs(struct sk_buff *skb, int proto)
{
	for (;;) {
		if (proto != NEXTHDR_HOP_) {
			const struct net_offload *ops = offload_of(proto);

			if (unlikely(!ops) || !(ops->flags & INET6_PROTO_GSO_EXTHDR))
				break;
		}
		if (unlikely(!pskb_may_pull(skb, 8)))
			break;
		unsigned int len = ipv6_optlen(reinterpret_cast<const struct ipv6_opt_hdr *>(skb->data));

		if (unlikely(!pskb_may_pull(skb, len)))
			break;
		proto = reinterpret_cast<const struct ipv6_opt_hdr *>(skb->data)->nexthdr;
		skb_pull(skb, len);
	}
	return proto;
}

/* Bytes of the stepped-over extension headers behind iph (already linear), and the record behind them. */
unsigned int ipv6_exthdrs_len(const struct ipv6hdr *iph, const struct net_offload **opps)
{
	const u8 *opth = reinterpret_cast<const u8 *>(iph);
	unsigned int len = 0, optlen = sizeof(*iph);
	int proto = iph->nexthdr;

	*opps = nullptr;
	for (;;) {
		if (proto != NEXTHDR_HOP_) {
			*opps = offload_of(proto);
			if (unlikely(!*opps) || !((*opps)->flags & INET6_PROTO_GSO_EXTHDR))
				break;
		}
		opth += optlen;
		optlen = ipv6_optlen(reinterpret_cast<const struct ipv6_opt_hdr *>(opth));
		len += optlen;
		proto = reinterpret_cast<const struct ipv6_opt_hdr *>(opth)->nexthdr;
	}
	return len;
}

} // namespace

extern "C" {

struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	const struct net_offload *ops;
	struct ipv6hdr *ipv6h;
	bool encap, gso_partial, udpfrag;
	unsigned int offset = 0;
	int proto, nhoff;

	skb_reset_network_header(skb);
	nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
	if (unlikely(!pskb_may_pull(skb, sizeof(*ipv6h))))
		goto out;
	encap = SKB_GSO_CB(skb)->encap_level > 0;
	if (encap)
		features &= skb->dev->hw_enc_features;
	SKB_GSO_CB(skb)->encap_level += (int)sizeof(*ipv6h);
	ipv6h = ipv6_hdr(skb);
	skb_pull(skb, sizeof(*ipv6h));

	segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	proto = ipv6_gso_pull_exthdrs(skb, ipv6h->nexthdr);
	/* UDP is cut into fragments by this header: the inner one of an IP-in-IP packet, else the only one. */
	if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6)))
		udpfrag = proto == IPPROTO_UDP && encap;
	else
		udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;
	ops = offload_of(proto);
	if (likely(ops && ops->callbacks.gso_segment)) {
		skb_reset_transport_header(skb);
		segs = ops->callbacks.gso_segment(skb, features);
	}
	if (IS_ERR_OR_NULL(segs))
		goto out;

	gso_partial = !!(skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL);
	for (skb = segs; skb; skb = skb->next) {
		unsigned int payload_len;

		ipv6h = reinterpret_cast<struct ipv6hdr *>(skb_mac_header(skb) + nhoff);
		if (gso_partial)
			payload_len = skb_shinfo(skb)->gso_size + (unsigned int)SKB_GSO_CB(skb)->data_offset +
				      (unsigned int)(skb->head - reinterpret_cast<unsigned char *>(ipv6h + 1));
		else
			payload_len = skb->len - (unsigned int)nhoff - sizeof(*ipv6h);
		ipv6h->payload_len = be16((u16)payload_len);
		skb->network_header = (u16)(reinterpret_cast<unsigned char *>(ipv6h) - skb->head);
		if (udpfrag) {
			u8 *prevhdr;
			const int err = ip6_find_1stfragopt(skb, &prevhdr);

			if (err < 0) {
				kfree_skb_list(segs);
				return (struct sk_buff *)ERR_PTR(err);
			}
			auto *fptr = reinterpret_cast<struct frag_hdr *>(reinterpret_cast<u8 *>(ipv6h) + err);

			fptr->frag_off = be16((u16)(offset | (skb->next ? IP6_MF : 0)));
			/* Offsets count fragmentable bytes: not the headers in front of the fragment header. */
			offset += payload_len - ((unsigned int)err - sizeof(*ipv6h)) - sizeof(struct frag_hdr);
		}
		if (encap) {
			skb->inner_mac_header = skb->mac_header;
			skb->inner_network_header = skb->network_header;
			skb->inner_transport_header = skb->transport_header;
		}
	}
out:
	return segs;
}
EXPORT_SYMBOL(ipv6_gso_segment);

struct sk_buff **ipv6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	const struct net_offload *ops;
	struct sk_buff **pp = nullptr;
	struct ipv6hdr *iph;
	unsigned int nlen, hlen, off;
	int flush = 1;
	int proto;

	off = skb_gro_offset(skb);
	hlen = off + sizeof(*iph);
	iph = static_cast<struct ipv6hdr *>(skb_gro_header(skb, hlen, off));
	if (unlikely(!iph))
		goto out;

	skb_set_network_header(skb, (int)off);
	skb_gro_pull(skb, sizeof(*iph));
	skb_set_transport_header(skb, (int)skb_gro_offset(skb));
	flush += __builtin_bswap16(iph->payload_len) != skb_gro_len(skb);

	rcu_read_lock();
	proto = iph->nexthdr;
	ops = offload_of(proto);
	if (!ops || !ops->callbacks.gro_receive) {
		/* Extension headers first: they are stepped over in the packet itself, made linear. */
		pskb_pull(skb, skb_gro_offset(skb));
		NAPI_GRO_CB(skb)->frag0 = nullptr;
		NAPI_GRO_CB(skb)->frag0_len = 0;
		proto = ipv6_gso_pull_exthdrs(skb, proto);
		NAPI_GRO_CB(skb)->data_offset += (int)(skb->data - skb_transport_header(skb));
		skb_reset_transport_header(skb);
		__skb_push(skb, skb_gro_offset(skb));
		ops = offload_of(proto);
		if (!ops || !ops->callbacks.gro_receive)
			goto out_unlock;
		iph = ipv6_hdr(skb);
	}
	NAPI_GRO_CB(skb)->proto = (u16)proto;
	flush--;
	nlen = (unsigned int)(skb->transport_header - skb->network_header);

	for (struct sk_buff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		const auto *iph2 = reinterpret_cast<const struct ipv6hdr *>(p->data + off);
		u32 w1, w2;

		memcpy(&w1, iph, 4);
		memcpy(&w2, iph2, 4);
		const u32 first_word = w1 ^ w2;

		/* Version and flow label, then everything from the next header to the transport header. */
		if ((first_word & be32(0xF00FFFFF)) ||
		    memcmp(&iph->nexthdr, &iph2->nexthdr, nlen - offsetof(struct ipv6hdr, nexthdr))) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		/* A different traffic class: the same flow, but the held packet goes up now. */
		NAPI_GRO_CB(p)->flush |= !!(first_word & be32(0x0FF00000));
		NAPI_GRO_CB(p)->flush |= (u16)flush;
		NAPI_GRO_CB(p)->flush_id = 0;
	}

	NAPI_GRO_CB(skb)->is_atomic = 1;
	NAPI_GRO_CB(skb)->flush |= (u16)flush;
	skb_gro_postpull_rcsum(skb, iph, nlen);
	pp = call_gro_receive(ops->callbacks.gro_receive, head, skb);

out_unlock:
	rcu_read_unlock();
out:
	NAPI_GRO_CB(skb)->flush |= (u16)flush;
	return pp;
}
EXPORT_SYMBOL(ipv6_gro_receive);

int ipv6_gro_complete(struct sk_buff *skb, int nhoff)
{
	auto *iph = reinterpret_cast<struct ipv6hdr *>(skb->data + nhoff);
	const struct net_offload *ops;
	int err = -ENOSYS;

	if (skb->encapsulation) {
		skb->inner_protocol = be16(ETH_P_IPV6);
		skb->inner_network_header = (u16)(skb->data + nhoff - skb->head);
	}
	iph->payload_len = be16((u16)(skb->len - (unsigned int)nhoff - sizeof(*iph)));

	rcu_read_lock();
	nhoff += (int)(sizeof(*iph) + ipv6_exthdrs_len(iph, &ops));
	if (WARN_ON(!ops || !ops->callbacks.gro_complete))
		goto out_unlock;
	err = ops->callbacks.gro_complete(skb, nhoff);
out_unlock:
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(ipv6_gro_complete);

} // extern "C"

namespace {

constinit struct packet_offload ipv6_packet_offload = {
	.type = be16(ETH_P_IPV6),
	.priority = 0,
	.callbacks = { ipv6_gso_segment, ipv6_gro_receive, ipv6_gro_complete },
	.list = {},
};

constinit const struct net_offload rthdr_offload = {
	.callbacks = { nullptr, nullptr, nullptr },
	.flags = INET6_PROTO_GSO_EXTHDR,
};

constinit const struct net_offload dstopt_offload = {
	.callbacks = { nullptr, nullptr, nullptr },
	.flags = INET6_PROTO_GSO_EXTHDR,
};

/* A packet inside an IPv4 or IPv6 tunnel: merged by its inner IPv6 header, one tunnel level only. */
struct sk_buff **sit_ip6ip6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	if (NAPI_GRO_CB(skb)->encap_mark) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	NAPI_GRO_CB(skb)->encap_mark = 1;
	return ipv6_gro_receive(head, skb);
}

/* An IPv4 packet inside an IPv6 tunnel: merged by its inner IPv4 header. */
struct sk_buff **ip4ip6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	if (NAPI_GRO_CB(skb)->encap_mark) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	NAPI_GRO_CB(skb)->encap_mark = 1;
	return inet_gro_receive(head, skb);
}

int sit_gro_complete(struct sk_buff *skb, int nhoff)
{
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
	return ipv6_gro_complete(skb, nhoff);
}

int ip6ip6_gro_complete(struct sk_buff *skb, int nhoff)
{
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
	return ipv6_gro_complete(skb, nhoff);
}

int ip4ip6_gro_complete(struct sk_buff *skb, int nhoff)
{
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
	return inet_gro_complete(skb, nhoff);
}

constinit const struct net_offload sit_offload = {
	.callbacks = { ipv6_gso_segment, sit_ip6ip6_gro_receive, sit_gro_complete },
	.flags = 0,
};

constinit const struct net_offload ip4ip6_offload = {
	.callbacks = { inet_gso_segment, ip4ip6_gro_receive, ip4ip6_gro_complete },
	.flags = 0,
};

constinit const struct net_offload ip6ip6_offload = {
	.callbacks = { ipv6_gso_segment, sit_ip6ip6_gro_receive, ip6ip6_gro_complete },
	.flags = 0,
};

/* The routing and destination-options headers are walked past: both or neither. */
int ipv6_exthdrs_offload_init(void)
{
	int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING_);

	if (ret)
		return ret;
	ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST_);
	if (ret)
		inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING_);
	return ret;
}

int __init ipv6_offload_init(void)
{
	if (tcpv6_offload_init() < 0)
		pr_crit("%s: Cannot add TCP protocol offload\n", __func__);
	if (ipv6_exthdrs_offload_init() < 0)
		pr_crit("%s: Cannot add EXTHDRS protocol offload\n", __func__);
	dev_add_offload(&ipv6_packet_offload);
	inet_add_offload(&sit_offload, IPPROTO_IPV6);
	inet6_add_offload(&ip6ip6_offload, IPPROTO_IPV6);
	inet6_add_offload(&ip4ip6_offload, IPPROTO_IPIP);
	return 0;
}

} // namespace

fs_initcall(ipv6_offload_init);
