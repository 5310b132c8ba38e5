/*
 * What IP tunnels share: the tunnel key and metadata of flow-based tunnels,
 * the per-processor counters of tunnel devices, and the encapsulating
 * transmit and the header removal on receive.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/seqlock.h>
#include <uapi/varno/in6.h>

struct sk_buff;
struct sock;
struct rtable;
struct net_device;
struct rtnl_link_stats64;

/* Tunnel flags (tun_flags, network order on the wire of the encapsulation attributes). */
#define TUNNEL_CSUM		0x01
#define TUNNEL_ROUTING		0x02
#define TUNNEL_KEY		0x04
#define TUNNEL_SEQ		0x08
#define TUNNEL_STRICT		0x10
#define TUNNEL_REC		0x20
#define TUNNEL_VERSION		0x40
#define TUNNEL_NO_KEY		0x80
#define TUNNEL_DONT_FRAGMENT	0x0100
#define TUNNEL_OAM		0x0200
#define TUNNEL_CRIT_OPT		0x0400
#define TUNNEL_GENEVE_OPT	0x0800
#define TUNNEL_VXLAN_OPT	0x1000
#define TUNNEL_NOCACHE		0x2000

struct ip_tunnel_key {
	__be64 tun_id;
	union {
		struct {
			__be32 src;
			__be32 dst;
		} ipv4;
		struct {
			struct in6_addr src;
			struct in6_addr dst;
		} ipv6;
	} u;
	__be16 tun_flags;
	u8 tos;
	u8 ttl;
	__be32 label;
	__be16 tp_src;
	__be16 tp_dst;
};

/* The per-processor route cache a tunnel keeps for its outer packets. */
struct dst_cache {
	void *cache;
	unsigned long reset_ts;
};

/* mode bits: which direction the metadata is for, and whether the outer header is IPv6. */
#define IP_TUNNEL_INFO_TX	0x01
#define IP_TUNNEL_INFO_IPV6	0x02

struct ip_tunnel_info {
	struct ip_tunnel_key key;
	struct dst_cache dst_cache;
	u8 options_len;
	u8 mode;
};

static inline unsigned short ip_tunnel_info_af(const struct ip_tunnel_info *info)
{
	return info->mode & IP_TUNNEL_INFO_IPV6 ? 10 /* AF_INET6 */ : 2 /* AF_INET */;
}

/* A tunnel device's traffic, counted per processor. */
struct pcpu_sw_netstats {
	u64 rx_packets;
	u64 rx_bytes;
	u64 tx_packets;
	u64 tx_bytes;
	seqcount_t syncp;
};

/* Users that need tunnel metadata on received packets. */
extern "C" atomic_t ip_tunnel_metadata_cnt;

#ifdef __cplusplus
extern "C" {
#endif
void iptunnel_xmit(struct sock *sk, struct rtable *rt, struct sk_buff *skb, __be32 src, __be32 dst, u8 proto,
		   u8 tos, u8 ttl, __be16 df, bool xnet);
int __iptunnel_pull_header(struct sk_buff *skb, int hdr_len, __be16 inner_proto, bool raw_proto, bool xnet);
int iptunnel_handle_offloads(struct sk_buff *skb, int gso_type_mask);
struct metadata_dst *iptunnel_metadata_reply(struct metadata_dst *md, gfp_t flags);
struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *tot);
void ip_tunnel_need_metadata(void);
void ip_tunnel_unneed_metadata(void);
void ip_tunnel_core_init(void);
#ifdef __cplusplus
}
#endif

static inline int iptunnel_pull_header(struct sk_buff *skb, int hdr_len, __be16 inner_proto, bool xnet)
{
	return __iptunnel_pull_header(skb, hdr_len, inner_proto, false, xnet);
}
