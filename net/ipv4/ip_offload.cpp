/*
 * IPv4's layer of segmentation and receive offload: on transmit the large
 * packet's transport protocol cuts it and the IP headers of the segments are
 * written here (identification, length, checksum); on receive, packets
 * whose IP headers say they may continue one flow go on to the transport
 * protocol's merge, and the merged packet's header is fixed at the end.
 * IPv4 inside IPv4 reuses both directions with one encapsulation level.
 */
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/skbuff.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/rcupdate.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/gro.h>

namespace {

constexpr __be16 be16(u16 v)
{
	return (__be16)__builtin_bswap16(v);
}

inline u16 host16(__be16 v)
{
	return __builtin_bswap16((u16)v);
}

/* The header checksum of iph after its total length changed to new_len (network order). */
inline void ip_set_tot_len(struct iphdr *iph, __be16 new_len)
{
	u32 sum = (u16)~iph->check;

	sum += (u16)~iph->tot_len;
	sum += (u16)new_len;
	sum = (sum & 0xFFFF) + (sum >> 16);
	sum = (sum & 0xFFFF) + (sum >> 16);
	iph->tot_len = new_len;
	iph->check = (__sum16)~sum;
}

} // namespace

extern "C" {

struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	bool udpfrag = false, fixedid = false, gso_partial, encap;
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	const struct net_offload *ops;
	unsigned int offset = 0;
	struct iphdr *iph;
	int proto, tot_len;
	int nhoff;
	int ihl;
	int id;

	skb_reset_network_header(skb);
	nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
	if (unlikely(!pskb_may_pull(skb, sizeof(*iph))))
		goto out;
	iph = ip_hdr(skb);
	ihl = iph->ihl * 4;
	if (ihl < (int)sizeof(*iph))
		goto out;
	id = host16(iph->id);
	proto = iph->protocol;
	if (unlikely(!pskb_may_pull(skb, (unsigned int)ihl)))
		goto out;
	skb_pull(skb, (unsigned int)ihl);

	/* An inner header: only what the device can do inside a tunnel. */
	encap = SKB_GSO_CB(skb)->encap_level > 0;
	if (encap)
		features &= skb->dev->hw_enc_features;
	SKB_GSO_CB(skb)->encap_level += ihl;
	skb_reset_transport_header(skb);

	segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	if (!skb->encapsulation || encap) {
		udpfrag = !!(skb_shinfo(skb)->gso_type & SKB_GSO_UDP);
		fixedid = !!(skb_shinfo(skb)->gso_type & SKB_GSO_TCP_FIXEDID);
		/* A fixed identifier is only sound where fragmentation is forbidden. */
		if (fixedid && !(ip_hdr(skb)->frag_off & be16(IP_DF)))
			goto out;
	}
	ops = __atomic_load_n(&inet_offloads[proto], __ATOMIC_ACQUIRE);
	if (likely(ops && ops->callbacks.gso_segment))
		segs = ops->callbacks.gso_segment(skb, features);
	if (IS_ERR_OR_NULL(segs))
		goto out;

	gso_partial = !!(skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL);
	skb = segs;
	do {
		iph = reinterpret_cast<struct iphdr *>(skb_mac_header(skb) + nhoff);
		if (udpfrag) {
			iph->frag_off = be16((u16)(offset >> 3));
			if (skb->next)
				iph->frag_off |= be16(IP_MF);
			offset += skb->len - (unsigned int)nhoff - (unsigned int)ihl;
			tot_len = (int)skb->len - nhoff;
		} else if (skb_is_gso(skb)) {
			if (!fixedid) {
				iph->id = be16((u16)id);
				id += skb_shinfo(skb)->gso_segs;
			}
			if (gso_partial)
				tot_len = skb_shinfo(skb)->gso_size + SKB_GSO_CB(skb)->data_offset +
					  (int)(skb->head - reinterpret_cast<unsigned char *>(iph));
			else
				tot_len = (int)skb->len - nhoff;
		} else {
			if (!fixedid)
				iph->id = be16((u16)id++);
			tot_len = (int)skb->len - nhoff;
		}
		iph->tot_len = be16((u16)tot_len);
		ip_send_check(iph);
		if (encap)
			skb->inner_network_header = skb->network_header;
		skb->network_header = (u16)(reinterpret_cast<unsigned char *>(iph) - skb->head);
	} while ((skb = skb->next));

out:
	return segs;
}
EXPORT_SYMBOL(inet_gso_segment);

struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	const struct net_offload *ops;
	struct sk_buff **pp = nullptr;
	struct sk_buff *p;
	const struct iphdr *iph;
	unsigned int hlen, off;
	int flush = 1;
	int proto;
	u16 id;

	off = skb_gro_offset(skb);
	hlen = off + sizeof(*iph);
	iph = static_cast<const struct iphdr *>(skb_gro_header(skb, hlen, off));
	if (unlikely(!iph))
		goto out;

	proto = iph->protocol;
	rcu_read_lock();
	ops = rcu_dereference(inet_offloads[proto]);
	if (!ops || !ops->callbacks.gro_receive)
		goto out_unlock;
	/* Headers with options are never merged: comparing them costs more than it saves. */
	if (*reinterpret_cast<const u8 *>(iph) != 0x45)
		goto out_unlock;
	if (unlikely(ip_fast_csum(reinterpret_cast<const u8 *>(iph), 5)))
		goto out_unlock;

	id = host16(iph->id);
	flush = (u16)((host16(iph->tot_len) ^ skb_gro_len(skb)) | (host16(iph->frag_off) & ~IP_DF));

	for (p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		const struct iphdr *iph2 = reinterpret_cast<const struct iphdr *>(p->data + off);

		/* Saddr and daddr are adjacent: one 64-bit compare would do, two 32-bit ones are clearer. */
		if (iph->protocol != iph2->protocol || iph->saddr != iph2->saddr || iph->daddr != iph2->daddr) {
			NAPI_GRO_CB(p)->same_flow = 0;
			continue;
		}
		NAPI_GRO_CB(p)->flush |= (u16)((iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
					       ((iph->frag_off ^ iph2->frag_off) & be16(IP_DF)));
		NAPI_GRO_CB(p)->flush |= (u16)flush;

		/* Without DF on both, the identifiers must count up by one per merged segment. */
		u16 flush_id = (u16)(id - host16(iph2->id));

		if (!NAPI_GRO_CB(p)->is_atomic || !(iph->frag_off & be16(IP_DF)))
			flush_id = flush_id == NAPI_GRO_CB(p)->count ? 0 : 0xFFFF;
		if (NAPI_GRO_CB(skb)->is_atomic)
			NAPI_GRO_CB(p)->flush_id = flush_id;
		else
			NAPI_GRO_CB(p)->flush_id |= flush_id;
	}

	NAPI_GRO_CB(skb)->is_atomic = !!(iph->frag_off & be16(IP_DF));
	NAPI_GRO_CB(skb)->flush |= (u16)flush;
	skb_set_network_header(skb, (int)off);
	skb_gro_pull(skb, sizeof(*iph));
	skb_gro_postpull_rcsum(skb, iph, sizeof(*iph));
	skb_set_transport_header(skb, (int)skb_gro_offset(skb));
	pp = call_gro_receive(ops->callbacks.gro_receive, head, skb);

out_unlock:
	rcu_read_unlock();
out:
	NAPI_GRO_CB(skb)->flush |= (u16)flush;
	return pp;
}
EXPORT_SYMBOL(inet_gro_receive);

int inet_gro_complete(struct sk_buff *skb, int nhoff)
{
	__be16 newlen = be16((u16)(skb->len - (unsigned int)nhoff));
	auto *iph = reinterpret_cast<struct iphdr *>(skb->data + nhoff);
	const struct net_offload *ops;
	int proto = iph->protocol;
	int err = -ENOSYS;

	if (skb->encapsulation) {
		skb->inner_protocol = be16(ETH_P_IP);
		skb->inner_network_header = (u16)(skb->data + nhoff - skb->head);
	}
	ip_set_tot_len(iph, newlen);

	rcu_read_lock();
	ops = rcu_dereference(inet_offloads[proto]);
	if (WARN_ON(!ops || !ops->callbacks.gro_complete))
		goto out_unlock;
	err = ops->callbacks.gro_complete(skb, nhoff + (int)sizeof(*iph));
out_unlock:
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(inet_gro_complete);

} // extern "C"

namespace {

struct sk_buff **ipip_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
	if (NAPI_GRO_CB(skb)->encap_mark) {
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	}
	NAPI_GRO_CB(skb)->encap_mark = 1;
	return inet_gro_receive(head, skb);
}

int ipip_gro_complete(struct sk_buff *skb, int nhoff)
{
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
	return inet_gro_complete(skb, nhoff);
}

constinit struct packet_offload ip_packet_offload = {
	.type = be16(ETH_P_IP),
	.priority = 0,
	.callbacks = { inet_gso_segment, inet_gro_receive, inet_gro_complete },
	.list = {},
};

constinit const struct net_offload ipip_offload = {
	.callbacks = { inet_gso_segment, ipip_gro_receive, ipip_gro_complete },
	.flags = 0,
};

int __init ipv4_offload_init(void)
{
	if (udpv4_offload_init() < 0)
		pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", __func__);
	if (tcpv4_offload_init() < 0)
		pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", __func__);
	dev_add_offload(&ip_packet_offload);
	inet_add_offload(&ipip_offload, IPPROTO_IPIP);
	return 0;
}

} // namespace

fs_initcall(ipv4_offload_init);
