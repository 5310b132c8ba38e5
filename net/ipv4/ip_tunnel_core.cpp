/*
 * What every IP tunnel shares: the transmit that wraps a packet in an
 * outer IPv4 header, the removal of a tunnel header on receive, the
 * segmentation marks of encapsulated packets, tunnel devices' counters,
 * the reply metadata of flow-based tunnels, and the two route
 * encapsulation types (IPv4 and IPv6 tunnel parameters on a route).
 */
#include <net/ip_tunnels.h>
#include <net/dst_metadata.h>
#include <net/lwtunnel.h>
#include <net/ip.h>
#include <net/route.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/netlink.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/export.h>
#include <uapi/varno/lwtunnel.h>

constinit atomic_t ip_tunnel_metadata_cnt = ATOMIC_INIT(0);
EXPORT_SYMBOL_GPL(ip_tunnel_metadata_cnt);

namespace {

/* Counts one packet of len bytes sent by dev on this processor; 0 a drop, negative a failed transmit. */
void iptunnel_count_tx(struct net_device *dev, int len)
{
	if (!dev)
		return;
	if (len > 0) {
		if (dev->tstats) {
			preempt_disable();
			struct pcpu_sw_netstats *s = this_cpu_ptr(dev->tstats);

			raw_write_seqcount_begin(&s->syncp);
			s->tx_packets++;
			s->tx_bytes += (u64)len;
			raw_write_seqcount_end(&s->syncp);
			preempt_enable();
		} else {
			dev->stats.tx_packets++;
			dev->stats.tx_bytes += (unsigned long)len;
		}
	} else if (len < 0) {
		dev->stats.tx_errors++;
		dev->stats.tx_aborted_errors++;
	} else {
		dev->stats.tx_dropped++;
	}
}

} // namespace

void iptunnel_xmit(struct sock *sk, struct rtable *rt, struct sk_buff *skb, __be32 src, __be32 dst, u8 proto,
		   u8 tos, u8 ttl, __be16 df, bool xnet)
{
	int pkt_len = (int)skb->len - (int)(skb->head + skb->inner_network_header - skb->data);
	struct net *net = dev_net(rt->dst.dev);
	struct net_device *dev = skb->dev;
	struct iphdr *iph;
	int err;

	skb_scrub_packet(skb, xnet);
	if (!skb->l4_hash)
		skb_clear_hash(skb);
	skb_dst_set(skb, &rt->dst);
	memset(IPCB(skb), 0, sizeof(*IPCB(skb)));

	skb_push(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = sizeof(struct iphdr) >> 2;
	iph->frag_off = df;
	iph->protocol = proto;
	iph->tos = tos;
	iph->daddr = dst;
	iph->saddr = src;
	iph->ttl = ttl;
	const int segs = skb_shinfo(skb)->gso_segs;
	__ip_select_ident(net, iph, segs ? segs : 1);

	err = ip_local_out(net, sk, skb);
	/* Congestion (2) still sent the packet; anything else lost it. */
	if (err != 0 && err != 2)
		pkt_len = 0;
	iptunnel_count_tx(dev, pkt_len);
}
EXPORT_SYMBOL_GPL(iptunnel_xmit);

int __iptunnel_pull_header(struct sk_buff *skb, int hdr_len, __be16 inner_proto, bool raw_proto, bool xnet)
{
	if (unlikely(!pskb_may_pull(skb, (unsigned int)hdr_len)))
		return -ENOMEM;
	skb_pull_rcsum(skb, (unsigned int)hdr_len);

	if (!raw_proto && inner_proto == __builtin_bswap16(ETH_P_TEB)) {
		if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
			return -ENOMEM;
		/* The frame's own type, or 802.2 for a length field. */
		const u16 type = __builtin_bswap16(reinterpret_cast<const struct ethhdr *>(skb->data)->h_proto);

		skb->protocol = type >= ETH_P_802_3_MIN ? __builtin_bswap16(type) : __builtin_bswap16(ETH_P_802_2);
	} else {
		skb->protocol = inner_proto;
	}
	if (!skb->l4_hash)
		skb_clear_hash(skb);
	skb->vlan_tci = 0;
	skb->queue_mapping = 0;
	skb_scrub_packet(skb, xnet);

	if (skb_shinfo(skb)->gso_size) {
		int err = skb_unclone(skb, GFP_ATOMIC);

		if (err)
			return err;
		skb_shinfo(skb)->gso_type &= (u16) ~(SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6 |
						     SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM);
	}
	skb->encapsulation = 0;
	return 0;
}
EXPORT_SYMBOL_GPL(__iptunnel_pull_header);

int iptunnel_handle_offloads(struct sk_buff *skb, int gso_type_mask)
{
	if (likely(!skb->encapsulation)) {
		skb->inner_mac_header = skb->mac_header;
		skb->inner_network_header = skb->network_header;
		skb->inner_transport_header = skb->transport_header;
		skb->encapsulation = 1;
	}
	if (skb_shinfo(skb)->gso_size) {
		int err = skb_header_cloned(skb) ? pskb_expand_head(skb, 0, 0, GFP_ATOMIC) : 0;

		if (unlikely(err))
			return err;
		skb_shinfo(skb)->gso_type |= (u16)gso_type_mask;
		return 0;
	}
	/* No device may offload an inner checksum: the packet is summed as it is. */
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		skb->ip_summed = CHECKSUM_NONE;
		skb->encapsulation = 0;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(iptunnel_handle_offloads);

struct metadata_dst *iptunnel_metadata_reply(struct metadata_dst *md, gfp_t flags)
{
	struct metadata_dst *res;
	const struct ip_tunnel_info *src;
	struct ip_tunnel_info *dst;

	if (!md || (md->u.tun_info.mode & IP_TUNNEL_INFO_TX))
		return nullptr;
	res = metadata_dst_alloc(0, flags);
	if (!res)
		return nullptr;
	dst = &res->u.tun_info;
	src = &md->u.tun_info;
	dst->key.tun_id = src->key.tun_id;
	if (src->mode & IP_TUNNEL_INFO_IPV6)
		memcpy(&dst->key.u.ipv6.dst, &src->key.u.ipv6.src, sizeof(struct in6_addr));
	else
		dst->key.u.ipv4.dst = src->key.u.ipv4.src;
	dst->mode = src->mode | IP_TUNNEL_INFO_TX;
	return res;
}
EXPORT_SYMBOL_GPL(iptunnel_metadata_reply);

struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *tot)
{
	int i;

	memset(tot, 0, sizeof(*tot));
	tot->rx_errors = dev->stats.rx_errors;
	tot->tx_errors = dev->stats.tx_errors;
	tot->rx_dropped = dev->stats.rx_dropped;
	tot->tx_dropped = dev->stats.tx_dropped;
	tot->rx_length_errors = dev->stats.rx_length_errors;
	tot->rx_frame_errors = dev->stats.rx_frame_errors;
	tot->rx_crc_errors = dev->stats.rx_crc_errors;
	tot->rx_fifo_errors = dev->stats.rx_fifo_errors;
	tot->rx_over_errors = dev->stats.rx_over_errors;
	tot->rx_missed_errors = dev->stats.rx_missed_errors;
	tot->tx_fifo_errors = dev->stats.tx_fifo_errors;
	tot->tx_carrier_errors = dev->stats.tx_carrier_errors;
	tot->tx_aborted_errors = dev->stats.tx_aborted_errors;
	tot->tx_window_errors = dev->stats.tx_window_errors;
	tot->tx_heartbeat_errors = dev->stats.tx_heartbeat_errors;
	tot->multicast = dev->stats.multicast;
	tot->collisions = dev->stats.collisions;
	tot->rx_compressed = dev->stats.rx_compressed;
	tot->tx_compressed = dev->stats.tx_compressed;
	if (!dev->tstats)
		return tot;
	for_each_possible_cpu(i) {
		const struct pcpu_sw_netstats *s = per_cpu_ptr(dev->tstats, i);
		u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
		unsigned int start;

		do {
			start = read_seqcount_begin(&s->syncp);
			rx_packets = s->rx_packets;
			tx_packets = s->tx_packets;
			rx_bytes = s->rx_bytes;
			tx_bytes = s->tx_bytes;
		} while (read_seqcount_retry(&s->syncp, start));
		tot->rx_packets += rx_packets;
		tot->tx_packets += tx_packets;
		tot->rx_bytes += rx_bytes;
		tot->tx_bytes += tx_bytes;
	}
	return tot;
}
EXPORT_SYMBOL_GPL(ip_tunnel_get_stats64);

void ip_tunnel_need_metadata(void)
{
	WARN(!static_key_initialized, "%s used before call to jump_label_init", "static_key_slow_inc");
	atomic_inc(&ip_tunnel_metadata_cnt);
}
EXPORT_SYMBOL_GPL(ip_tunnel_need_metadata);

void ip_tunnel_unneed_metadata(void)
{
	WARN(!static_key_initialized, "%s used before call to jump_label_init", "static_key_slow_dec");
	atomic_dec(&ip_tunnel_metadata_cnt);
}
EXPORT_SYMBOL_GPL(ip_tunnel_unneed_metadata);

namespace {

inline struct ip_tunnel_info *lwt_tun_info(struct lwtunnel_state *lwtstate)
{
	return reinterpret_cast<struct ip_tunnel_info *>(lwtstate->data);
}

constexpr struct nla_policy ip_tun_policy[LWTUNNEL_IP_MAX + 1] = {
	[LWTUNNEL_IP_UNSPEC] = {},
	[LWTUNNEL_IP_ID] = { NLA_U64, 0 },
	[LWTUNNEL_IP_DST] = { NLA_U32, 0 },
	[LWTUNNEL_IP_SRC] = { NLA_U32, 0 },
	[LWTUNNEL_IP_TTL] = { NLA_U8, 0 },
	[LWTUNNEL_IP_TOS] = { NLA_U8, 0 },
	[LWTUNNEL_IP_FLAGS] = { NLA_U16, 0 },
	[LWTUNNEL_IP_PAD] = {},
};

constexpr struct nla_policy ip6_tun_policy[LWTUNNEL_IP6_MAX + 1] = {
	[LWTUNNEL_IP6_UNSPEC] = {},
	[LWTUNNEL_IP6_ID] = { NLA_U64, 0 },
	/* Addresses of at least their sixteen bytes. */
	[LWTUNNEL_IP6_DST] = { NLA_UNSPEC, sizeof(struct in6_addr) },
	[LWTUNNEL_IP6_SRC] = { NLA_UNSPEC, sizeof(struct in6_addr) },
	[LWTUNNEL_IP6_HOPLIMIT] = { NLA_U8, 0 },
	[LWTUNNEL_IP6_TC] = { NLA_U8, 0 },
	[LWTUNNEL_IP6_FLAGS] = { NLA_U16, 0 },
	[LWTUNNEL_IP6_PAD] = {},
};

/* The state of one route's tunnel parameters: the nest parsed by policy, the attributes present copied. */
template <int MAX>
int tun_build_state(struct nlattr *attr, const struct nla_policy (&policy)[MAX + 1], u16 type, u8 mode,
		    struct lwtunnel_state **ts, bool v6)
{
	struct nlattr *tb[MAX + 1];
	int err = nla_parse(tb, MAX, static_cast<struct nlattr *>(nla_data(attr)), nla_len(attr), policy);

	if (err < 0)
		return err;
	struct lwtunnel_state *new_state = lwtunnel_state_alloc(sizeof(struct ip_tunnel_info));

	if (!new_state)
		return -ENOMEM;
	new_state->type = type;
	struct ip_tunnel_info *tun_info = lwt_tun_info(new_state);

	if (tb[1]) /* ID */
		tun_info->key.tun_id = nla_get_u64(tb[1]);
	if (v6) {
		if (tb[LWTUNNEL_IP6_DST])
			nla_memcpy(&tun_info->key.u.ipv6.dst, tb[LWTUNNEL_IP6_DST], sizeof(struct in6_addr));
		if (tb[LWTUNNEL_IP6_SRC])
			nla_memcpy(&tun_info->key.u.ipv6.src, tb[LWTUNNEL_IP6_SRC], sizeof(struct in6_addr));
		if (tb[LWTUNNEL_IP6_HOPLIMIT])
			tun_info->key.ttl = nla_get_u8(tb[LWTUNNEL_IP6_HOPLIMIT]);
		if (tb[LWTUNNEL_IP6_TC])
			tun_info->key.tos = nla_get_u8(tb[LWTUNNEL_IP6_TC]);
		if (tb[LWTUNNEL_IP6_FLAGS])
			tun_info->key.tun_flags = nla_get_u16(tb[LWTUNNEL_IP6_FLAGS]);
	} else {
		if (tb[LWTUNNEL_IP_DST])
			tun_info->key.u.ipv4.dst = nla_get_u32(tb[LWTUNNEL_IP_DST]);
		if (tb[LWTUNNEL_IP_SRC])
			tun_info->key.u.ipv4.src = nla_get_u32(tb[LWTUNNEL_IP_SRC]);
		if (tb[LWTUNNEL_IP_TTL])
			tun_info->key.ttl = nla_get_u8(tb[LWTUNNEL_IP_TTL]);
		if (tb[LWTUNNEL_IP_TOS])
			tun_info->key.tos = nla_get_u8(tb[LWTUNNEL_IP_TOS]);
		if (tb[LWTUNNEL_IP_FLAGS])
			tun_info->key.tun_flags = nla_get_u16(tb[LWTUNNEL_IP_FLAGS]);
	}
	tun_info->mode = mode;
	tun_info->options_len = 0;
	*ts = new_state;
	return 0;
}

int ip_tun_build_state(struct net_device *, struct nlattr *attr, unsigned int, const void *,
		       struct lwtunnel_state **ts)
{
	return tun_build_state<LWTUNNEL_IP_MAX>(attr, ip_tun_policy, LWTUNNEL_ENCAP_IP, IP_TUNNEL_INFO_TX, ts, false);
}

int ip6_tun_build_state(struct net_device *, struct nlattr *attr, unsigned int, const void *,
			struct lwtunnel_state **ts)
{
	return tun_build_state<LWTUNNEL_IP6_MAX>(attr, ip6_tun_policy, LWTUNNEL_ENCAP_IP6,
						 IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6, ts, true);
}

int ip_tun_fill_encap_info(struct sk_buff *skb, struct lwtunnel_state *lwtstate)
{
	const struct ip_tunnel_info *tun_info = lwt_tun_info(lwtstate);

	if (nla_put_u64_64bit(skb, LWTUNNEL_IP_ID, tun_info->key.tun_id, LWTUNNEL_IP_PAD) ||
	    nla_put_u32(skb, LWTUNNEL_IP_DST, tun_info->key.u.ipv4.dst) ||
	    nla_put_u32(skb, LWTUNNEL_IP_SRC, tun_info->key.u.ipv4.src) ||
	    nla_put_u8(skb, LWTUNNEL_IP_TOS, tun_info->key.tos) || nla_put_u8(skb, LWTUNNEL_IP_TTL, tun_info->key.ttl) ||
	    nla_put_u16(skb, LWTUNNEL_IP_FLAGS, tun_info->key.tun_flags))
		return -ENOMEM;
	return 0;
}

int ip6_tun_fill_encap_info(struct sk_buff *skb, struct lwtunnel_state *lwtstate)
{
	const struct ip_tunnel_info *tun_info = lwt_tun_info(lwtstate);

	if (nla_put_u64_64bit(skb, LWTUNNEL_IP6_ID, tun_info->key.tun_id, LWTUNNEL_IP6_PAD) ||
	    nla_put(skb, LWTUNNEL_IP6_DST, sizeof(struct in6_addr), &tun_info->key.u.ipv6.dst) ||
	    nla_put(skb, LWTUNNEL_IP6_SRC, sizeof(struct in6_addr), &tun_info->key.u.ipv6.src) ||
	    nla_put_u8(skb, LWTUNNEL_IP6_TC, tun_info->key.tos) ||
	    nla_put_u8(skb, LWTUNNEL_IP6_HOPLIMIT, tun_info->key.ttl) ||
	    nla_put_u16(skb, LWTUNNEL_IP6_FLAGS, tun_info->key.tun_flags))
		return -ENOMEM;
	return 0;
}

int ip_tun_encap_nlsize(struct lwtunnel_state *)
{
	return nla_total_size(8)    /* LWTUNNEL_IP_ID */
	       + nla_total_size(4)  /* LWTUNNEL_IP_DST */
	       + nla_total_size(4)  /* LWTUNNEL_IP_SRC */
	       + nla_total_size(1)  /* LWTUNNEL_IP_TOS */
	       + nla_total_size(1)  /* LWTUNNEL_IP_TTL */
	       + nla_total_size(2); /* LWTUNNEL_IP_FLAGS */
}

int ip6_tun_encap_nlsize(struct lwtunnel_state *)
{
	return nla_total_size(8)    /* LWTUNNEL_IP6_ID */
	       + nla_total_size(16) /* LWTUNNEL_IP6_DST */
	       + nla_total_size(16) /* LWTUNNEL_IP6_SRC */
	       + nla_total_size(1)  /* LWTUNNEL_IP6_HOPLIMIT */
	       + nla_total_size(1)  /* LWTUNNEL_IP6_TC */
	       + nla_total_size(2); /* LWTUNNEL_IP6_FLAGS */
}

int ip_tun_cmp_encap(struct lwtunnel_state *a, struct lwtunnel_state *b)
{
	return memcmp(lwt_tun_info(a), lwt_tun_info(b), sizeof(struct ip_tunnel_info));
}

constinit const struct lwtunnel_encap_ops ip_tun_lwt_ops = {
	.build_state = ip_tun_build_state,
	.output = nullptr,
	.input = nullptr,
	.fill_encap = ip_tun_fill_encap_info,
	.get_encap_size = ip_tun_encap_nlsize,
	.cmp_encap = ip_tun_cmp_encap,
	.xmit = nullptr,
	.owner = nullptr,
};

constinit const struct lwtunnel_encap_ops ip6_tun_lwt_ops = {
	.build_state = ip6_tun_build_state,
	.output = nullptr,
	.input = nullptr,
	.fill_encap = ip6_tun_fill_encap_info,
	.get_encap_size = ip6_tun_encap_nlsize,
	.cmp_encap = ip_tun_cmp_encap,
	.xmit = nullptr,
	.owner = nullptr,
};

} // namespace

void __init ip_tunnel_core_init(void)
{
	lwtunnel_encap_add_ops(&ip_tun_lwt_ops, LWTUNNEL_ENCAP_IP);
	lwtunnel_encap_add_ops(&ip6_tun_lwt_ops, LWTUNNEL_ENCAP_IP6);
}
