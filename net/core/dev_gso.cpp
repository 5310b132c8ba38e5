/*
 * Transmit validation: what a packet must become before its driver sees
 * it. The features that apply to this packet on this device decide: a
 * large (segmentation-offload) packet the device cannot cut is cut here,
 * through the offload records of its protocols; a packet whose checksum the
 * device cannot complete has it computed; one with fragments the device
 * cannot gather is made linear.
 */
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/rculist.h>
#include <varno/checksum.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <varno/net_utils.h>
#include "dev_internal.h"

namespace {

constexpr netdev_features_t F(int bit)
{
	return (netdev_features_t)1 << bit;
}

constexpr netdev_features_t GSO_MASK = 0xFFFF0000ull; /* bits 16-31 */
constexpr netdev_features_t CSUM_MASK = F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_HW_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT);

constexpr __be16 be16(u16 v)
{
	return (__be16)__builtin_bswap16(v);
}

constexpr u16 ETH_P_8021Q_ = 0x8100;
constexpr u16 ETH_P_8021AD_ = 0x88A8;
constexpr u16 ETH_P_MPLS_UC_ = 0x8847;
constexpr u16 ETH_P_MPLS_MC_ = 0x8848;
constexpr u16 ETH_P_FCOE_ = 0x8906;
/* The tag-present bit of vlan_tci. */
constexpr u16 VLAN_TAG_PRESENT_ = 0x1000;
constexpr unsigned int VLAN_TAG_LEN = 4;

inline bool eth_type_vlan(__be16 type)
{
	return type == be16(ETH_P_8021Q_) || type == be16(ETH_P_8021AD_);
}

/*
 * Writes the tag held in skb's tag fields into the frame, behind its two
 * addresses, for a device that cannot insert it; the fields are cleared.
 * False when there is no room to be had or the frame holds no addresses.
 */
bool vlan_tag_into_frame(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, 2 * ETH_ALEN) || skb_cow_head(skb, VLAN_TAG_LEN) < 0)
		return false;
	skb_push(skb, VLAN_TAG_LEN);
	memmove(skb->data, skb->data + VLAN_TAG_LEN, 2 * ETH_ALEN);
	u8 *tag = skb->data + 2 * ETH_ALEN;
	const u16 tci = skb->vlan_tci & (u16)~VLAN_TAG_PRESENT_;

	memcpy(tag, &skb->vlan_proto, 2);
	tag[2] = (u8)(tci >> 8);
	tag[3] = (u8)tci;
	if (skb_mac_header_was_set(skb))
		skb->mac_header -= VLAN_TAG_LEN;
	skb->protocol = skb->vlan_proto;
	skb->vlan_proto = 0;
	skb->vlan_tci = 0;
	return true;
}

} // namespace

/* Whether segmentation-offload packet skb can go to a device with features as it is. */
bool net_gso_ok(netdev_features_t features, unsigned int gso_type)
{
	netdev_features_t feature = (netdev_features_t)gso_type << NETIF_F_GSO_SHIFT;

	return (features & feature) == feature;
}
EXPORT_SYMBOL(net_gso_ok);

bool skb_gso_ok(const struct sk_buff *skb, netdev_features_t features)
{
	return net_gso_ok(features, skb_shinfo(skb)->gso_type) &&
	       (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}
EXPORT_SYMBOL(skb_gso_ok);

namespace {

bool netif_needs_gso(const struct sk_buff *skb, netdev_features_t features)
{
	return skb_is_gso(skb) && (!skb_gso_ok(skb, features) ||
				    (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY));
}

bool can_checksum_protocol(netdev_features_t features, __be16 protocol)
{
	if (protocol == be16(ETH_P_FCOE_))
		return !!(features & F(NETIF_F_FCOE_CRC_BIT));
	if (features & NETIF_F_HW_CSUM)
		return true;
	if (protocol == be16(ETH_P_IP))
		return !!(features & F(NETIF_F_IP_CSUM_BIT));
	if (protocol == be16(ETH_P_IPV6))
		return !!(features & F(NETIF_F_IPV6_CSUM_BIT));
	return false;
}

/* The intersection of two feature sets, where a device's HW_CSUM grants the narrower checksums too. */
netdev_features_t netdev_intersect_features(netdev_features_t f1, netdev_features_t f2)
{
	if ((f1 ^ f2) & NETIF_F_HW_CSUM) {
		if (f1 & NETIF_F_HW_CSUM)
			f1 |= F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT);
		else
			f2 |= F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT);
	}
	return f1 & f2;
}

netdev_features_t harmonize_features(struct sk_buff *skb, netdev_features_t features)
{
	int depth;
	__be16 type = skb_network_protocol(skb, &depth);

	if (type == be16(ETH_P_MPLS_UC_) || type == be16(ETH_P_MPLS_MC_))
		features &= skb->dev->mpls_features;
	if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, type))
		features &= ~(CSUM_MASK | GSO_MASK);
	return features;
}

/* Two VLAN tags: only what every device can do for such a frame, unless the driver says more. */
netdev_features_t dflt_features_check(struct sk_buff *skb, netdev_features_t features)
{
	bool two = false;

	if (skb->vlan_tci & VLAN_TAG_PRESENT_)
		two = eth_type_vlan(skb->protocol);
	else if (eth_type_vlan(skb->protocol) && skb_headlen(skb) >= ETH_HLEN + 4 + 2)
		two = eth_type_vlan(*reinterpret_cast<const __be16 *>(skb_mac_header(skb) + ETH_HLEN + 2));
	if (!two)
		return features;
	return netdev_intersect_features(features, NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
							   NETIF_F_HW_CSUM | F(NETIF_F_HW_VLAN_CTAG_TX_BIT) |
							   F(NETIF_F_HW_VLAN_STAG_TX_BIT));
}

void skb_warn_bad_offload(const struct sk_buff *skb)
{
	static const netdev_features_t null_features = 0;
	const struct net_device *dev = skb->dev;
	const char *name = "";

	if (!net_ratelimit())
		return;
	if (dev) {
		if (dev->dev.parent && dev->dev.parent->driver)
			name = dev->dev.parent->driver->name;
		else if (dev->name[0] && !strchr(dev->name, '%'))
			name = dev->name;
		else
			name = "(unnamed net_device)";
	}
	/* A request or time-wait socket has no route capabilities of its own. */
	const struct sock *sk = skb->sk && sk_fullsock(skb->sk) ? skb->sk : nullptr;

	WARN(1, "%s: caps=(%pNF, %pNF) len=%d data_len=%d gso_size=%d gso_type=%d ip_summed=%d\n", name,
	     dev ? &dev->features : &null_features, sk ? &sk->sk_route_caps : &null_features, skb->len,
	     skb->data_len, skb_shinfo(skb)->gso_size, skb_shinfo(skb)->gso_type, skb->ip_summed);
}

} // namespace

extern "C" {

int skb_checksum_help(struct sk_buff *skb)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE) {
		skb->ip_summed = CHECKSUM_NONE;
		return 0;
	}
	if (unlikely(skb_is_gso(skb))) {
		skb_warn_bad_offload(skb);
		return -EINVAL;
	}
	/* A page the sender may still write to cannot be summed in place. */
	if (skb_is_nonlinear(skb) && (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG) && __skb_linearize(skb))
		return -ENOMEM;

	int offset = skb_checksum_start_offset(skb);

	BUG_ON(offset >= (int)skb_headlen(skb));
	__wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);

	offset += skb->csum_offset;
	BUG_ON(offset + (int)sizeof(__sum16) > (int)skb_headlen(skb));
	if (skb_cloned(skb) && !skb_clone_writable(skb, (unsigned int)offset + sizeof(__sum16))) {
		int ret = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);

		if (ret)
			return ret;
	}
	__sum16 sum = csum_fold(csum);

	*reinterpret_cast<__sum16 *>(skb->data + offset) = sum ? sum : (__sum16)0xFFFF;
	skb->ip_summed = CHECKSUM_NONE;
	return 0;
}
EXPORT_SYMBOL(skb_checksum_help);

/*
 * Whether a device described by spec can finish skb's partial checksum:
 * the packet (or, for an encapsulated one whose sum starts at its inner
 * transport header, its inner packet) must be of kinds the device takes.
 * When it cannot, the sum is made here if csum_help asks for it (never for
 * a segmentation-offload packet, whose segments are summed when cut).
 */
bool __skb_csum_offload_chk(struct sk_buff *skb, const struct skb_csum_offl_spec *spec, bool *csum_encapped,
			    bool csum_help)
{
	const int csum_start = skb_checksum_start_offset(skb);
	const u8 *nhdr;
	int protocol;
	u8 ip_proto;

	auto ipproto_of = [](__be16 type) {
		if (type == __builtin_bswap16(ETH_P_IP))
			return (int)IPPROTO_IP;
		if (type == __builtin_bswap16(ETH_P_IPV6))
			return (int)IPPROTO_IPV6;
		return -1;
	};

	if (eth_type_vlan(skb->protocol) && !spec->vlan_okay)
		goto need_help;
	if (csum_start == (int)(skb_transport_header(skb) - skb->data)) {
		int depth = skb->mac_len;

		*csum_encapped = false;
		protocol = ipproto_of(skb_network_protocol(skb, &depth));
		nhdr = skb_network_header(skb);
		if (spec->no_not_encapped)
			goto need_help;
	} else if (skb->encapsulation && spec->encap_okay &&
		   csum_start == (int)(skb->head + skb->inner_transport_header - skb->data)) {
		*csum_encapped = true;
		/* The inner protocol is an Ethernet type, or (type bit set) an IP protocol number. */
		protocol = skb->inner_protocol_type ? skb->inner_ipproto : ipproto_of(skb->inner_protocol);
		nhdr = skb->head + skb->inner_network_header;
	} else {
		goto need_help;
	}

	switch (protocol) {
	case IPPROTO_IP: {
		const auto *iph = reinterpret_cast<const struct iphdr *>(nhdr);

		if (!spec->ipv4_okay)
			goto need_help;
		ip_proto = iph->protocol;
		if (iph->ihl != 5 && !spec->ip_options_okay)
			goto need_help;
		break;
	}
	case IPPROTO_IPV6: {
		const auto *ip6 = reinterpret_cast<const struct ipv6hdr *>(nhdr);

		if (!spec->ipv6_okay || (spec->no_encapped_ipv6 && *csum_encapped))
			goto need_help;
		ip_proto = ip6->nexthdr;
		nhdr += sizeof(*ip6);
		break;
	}
	default:
		goto need_help;
	}

	for (;;) {
		switch (ip_proto) {
		case IPPROTO_TCP:
			if (!spec->tcp_okay || skb->csum_offset != 16)
				goto need_help;
			return true;
		case IPPROTO_UDP:
			if (!spec->udp_okay || skb->csum_offset != 6)
				goto need_help;
			return true;
		case IPPROTO_SCTP:
			/* An SCTP sum is a CRC: the ones'-complement help would make it wrong. */
			if (!spec->sctp_okay || skb->csum_offset != 8)
				return false;
			return true;
		case 0:	 /* hop-by-hop options */
		case 43: /* routing */
		case 60: /* destination options */
			if (protocol != IPPROTO_IPV6 || !spec->ext_hdrs_okay)
				goto need_help;
			ip_proto = nhdr[0];
			nhdr += (nhdr[1] + 1) << 3;
			continue;
		default:
			goto need_help;
		}
	}

need_help:
	if (csum_help && !skb_shinfo(skb)->gso_size)
		skb_checksum_help(skb);
	return false;
}
EXPORT_SYMBOL(__skb_csum_offload_chk);

struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	struct packet_offload *ptype;
	int vlan_depth = skb->mac_len;
	__be16 type = skb_network_protocol(skb, &vlan_depth);

	if (unlikely(!type))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	skb_pull(skb, (unsigned int)vlan_depth);
	rcu_read_lock();
	list_for_each_entry_rcu(ptype, &offload_base, list) {
		if (ptype->type == type && ptype->callbacks.gso_segment) {
			segs = ptype->callbacks.gso_segment(skb, features);
			break;
		}
	}
	rcu_read_unlock();
	__skb_push(skb, (unsigned int)(skb->data - skb_mac_header(skb)));
	return segs;
}
EXPORT_SYMBOL(skb_mac_gso_segment);

struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path)
{
	/* The stack prepared the checksum of what it sends (partial) or knows it good (unnecessary). */
	auto checksum_bad = [&]() {
		return tx_path ? skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY
			       : skb->ip_summed == CHECKSUM_NONE;
	};

	if (unlikely(checksum_bad())) {
		int err = skb_cow_head(skb, 0);

		if (err < 0)
			return (struct sk_buff *)ERR_PTR(err);
	}
	if (features & NETIF_F_GSO_PARTIAL) {
		netdev_features_t partial_features = F(NETIF_F_GSO_ROBUST_BIT);
		struct net_device *dev = skb->dev;

		partial_features |= dev->features & dev->gso_partial_features;
		if (!skb_gso_ok(skb, features | partial_features))
			features &= ~NETIF_F_GSO_PARTIAL;
	}
	SKB_GSO_CB(skb)->mac_offset = skb_headroom(skb);
	SKB_GSO_CB(skb)->encap_level = 0;
	skb_reset_mac_header(skb);
	skb_reset_mac_len(skb);

	struct sk_buff *segs = skb_mac_gso_segment(skb, features);

	if (unlikely(checksum_bad()))
		skb_warn_bad_offload(skb);
	return segs;
}
EXPORT_SYMBOL(__skb_gso_segment);

netdev_features_t netif_skb_features(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	netdev_features_t features = dev->features;

	if (skb_is_gso(skb)) {
		if (skb_shinfo(skb)->gso_segs > dev->gso_max_segs)
			features &= ~GSO_MASK;
		if (!(skb_shinfo(skb)->gso_type & SKB_GSO_PARTIAL))
			features &= ~dev->gso_partial_features;
		/* The identifiers may be changed only where the header says they need not count up. */
		if (skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4) {
			const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(
				skb->encapsulation ? skb->head + skb->inner_network_header : skb_network_header(skb));

			if (!(iph->frag_off & be16(IP_DF)))
				features &= ~NETIF_F_TSO_MANGLEID;
		}
	}
	if (skb->encapsulation)
		features &= dev->hw_enc_features;
	if ((skb->vlan_tci & VLAN_TAG_PRESENT_) || eth_type_vlan(skb->protocol))
		features = netdev_intersect_features(features, dev->vlan_features | F(NETIF_F_HW_VLAN_CTAG_TX_BIT) |
								       F(NETIF_F_HW_VLAN_STAG_TX_BIT));
	if (dev->netdev_ops->ndo_features_check)
		features &= dev->netdev_ops->ndo_features_check(skb, dev, features);
	else
		features &= dflt_features_check(skb, features);
	return harmonize_features(skb, features);
}
EXPORT_SYMBOL(netif_skb_features);

struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev)
{
	return __validate_xmit_skb(skb, dev);
}
EXPORT_SYMBOL_GPL(validate_xmit_skb);

struct sk_buff *validate_xmit_skb_features(struct sk_buff *skb, struct net_device *dev)
{
	netdev_features_t features = netif_skb_features(skb);

	if (skb->vlan_tci & VLAN_TAG_PRESENT_) {
		const netdev_features_t insert = skb->vlan_proto == be16(ETH_P_8021AD_) ? F(NETIF_F_HW_VLAN_STAG_TX_BIT)
										       : F(NETIF_F_HW_VLAN_CTAG_TX_BIT);

		if (!(features & insert) && !vlan_tag_into_frame(skb))
			goto out_kfree_skb;
	}
	if (netif_needs_gso(skb, features)) {
		struct sk_buff *segs = __skb_gso_segment(skb, features, true);

		if (IS_ERR(segs))
			goto out_kfree_skb;
		if (segs) {
			consume_skb(skb);
			skb = segs;
		}
	} else {
		if (skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
					      (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG))) &&
		    __skb_linearize(skb))
			goto out_kfree_skb;
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			if (skb->encapsulation)
				skb->inner_transport_header = (u16)(skb->csum_start);
			else
				skb->transport_header = (u16)(skb->csum_start);
			if (!(features & CSUM_MASK) && skb_checksum_help(skb))
				goto out_kfree_skb;
		}
	}
	return skb;

out_kfree_skb:
	kfree_skb(skb);
	atomic_long_add(1, &dev->tx_dropped);
	return nullptr;
}

struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev)
{
	struct sk_buff *next, *head = nullptr, *tail = nullptr;

	for (; skb; skb = next) {
		next = skb->next;
		skb->next = nullptr;
		/* A segment list's head keeps its last segment in prev. */
		skb->prev = skb;
		skb = validate_xmit_skb(skb, dev);
		if (!skb)
			continue;
		if (!head)
			head = skb;
		else
			tail->next = skb;
		tail = skb->prev;
	}
	return head;
}
EXPORT_SYMBOL_GPL(validate_xmit_skb_list);

} // extern "C"
