/* Neighbour discovery: the neighbour table of IPv6 and its messages. */
#pragma once
#include <varno/neighbour.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <uapi/varno/icmpv6.h>

/* Option types of neighbour discovery messages. */
#define ND_OPT_SOURCE_LL_ADDR	1
#define ND_OPT_TARGET_LL_ADDR	2
#define ND_OPT_REDIRECT_HDR	4
#define ND_OPT_PREFIX_INFO	3
#define ND_OPT_MTU		5
#define ND_OPT_ROUTE_INFO	24
#define ND_OPT_RDNSS		25

/* Link-layer addresses of IPv6 groups: Ethernet-like links take 33:33 and the group's last four bytes. */
static inline void ipv6_eth_mc_map(const struct in6_addr *addr, char *buf)
{
	buf[0] = 0x33;
	buf[1] = 0x33;
	__builtin_memcpy(buf + 2, &addr->s6_addr32[3], 4);
}

/* ARCnet has one broadcast station, 0. */
static inline void ipv6_arcnet_mc_map(const struct in6_addr *, char *buf)
{
	buf[0] = 0x00;
}

/* InfiniBand: the IPv6 multicast GID prefix with the link's scope and partition, then the group's last ten bytes. */
static inline void ipv6_ib_mc_map(const struct in6_addr *addr, const unsigned char *broadcast, char *buf)
{
	unsigned char scope = broadcast[5] & 0xF;

	buf[0] = 0;
	buf[1] = (char)0xff;
	buf[2] = (char)0xff;
	buf[3] = (char)0xff;
	buf[4] = (char)0xff;
	buf[5] = (char)(0x10 | scope);
	buf[6] = 0x60;
	buf[7] = 0x1b;
	buf[8] = (char)broadcast[8];
	buf[9] = (char)broadcast[9];
	__builtin_memcpy(buf + 10, addr->s6_addr + 6, 10);
}

/* GRE over IPv4: the tunnel's fixed far end, else the IPv4 address of a mapped group; 0 or -EINVAL. */
static inline int ipv6_ipgre_mc_map(const struct in6_addr *addr, const unsigned char *broadcast, char *buf)
{
	if ((broadcast[0] | broadcast[1] | broadcast[2] | broadcast[3]) != 0) {
		__builtin_memcpy(buf, broadcast, 4);
	} else {
		/* Only an IPv4-mapped group has an IPv4 address to go to. */
		if ((addr->s6_addr32[0] | addr->s6_addr32[1] | (addr->s6_addr32[2] ^ __builtin_bswap32(0x0000ffff))) != 0)
			return -EINVAL;
		__builtin_memcpy(buf, &addr->s6_addr32[3], 4);
	}
	return 0;
}

/* RTM_NEWNDUSEROPT: an option of a router advertisement that programs want (DNS servers ...), copied whole after it. */
struct nduseroptmsg {
	unsigned char nduseropt_family;
	unsigned char nduseropt_pad1;
	unsigned short nduseropt_opts_len; /* bytes of the option */
	int nduseropt_ifindex;
	u8 nduseropt_icmp_type;
	u8 nduseropt_icmp_code;
	unsigned short nduseropt_pad2;
	unsigned int nduseropt_pad3;
};

enum {
	NDUSEROPT_UNSPEC,
	NDUSEROPT_SRCADDR,
	__NDUSEROPT_MAX
};
#define ND_OPT_DNSSL		31

/* The head of every option: its type and its length in units of 8 bytes. */
struct nd_opt_hdr {
	u8 nd_opt_type;
	u8 nd_opt_len;
};

/* A route information option of a router advertisement. */
struct route_info {
	u8 type;
	u8 length;
	u8 prefix_len;
	u8 route_pref; /* bits 3 and 4: the route's preference; the others reserved */
	__be32 lifetime;
	u8 prefix[0];
};

/*
 * A message's options as parsed: the first of each type 1, 2, 4 and 5 by
 * type; the first prefix option in slot 3 and the last in slot 0; the first
 * and last route information and user options.
 */
#define __ND_OPT_ARRAY_MAX	(ND_OPT_MTU + 1)
struct ndisc_options {
	struct nd_opt_hdr *nd_opt_array[__ND_OPT_ARRAY_MAX];
	struct nd_opt_hdr *nd_opts_ri;
	struct nd_opt_hdr *nd_opts_ri_end;
	struct nd_opt_hdr *nd_useropts;
	struct nd_opt_hdr *nd_useropts_end;
	/* Kept for a link layer's own ND operations; the common parser leaves them empty. */
	struct nd_opt_hdr *nd_802154_opt_array[ND_OPT_TARGET_LL_ADDR + 1];
};
#define nd_opts_src_lladdr	nd_opt_array[ND_OPT_SOURCE_LL_ADDR]
#define nd_opts_tgt_lladdr	nd_opt_array[ND_OPT_TARGET_LL_ADDR]
#define nd_opts_pi		nd_opt_array[ND_OPT_PREFIX_INFO]
#define nd_opts_pi_end		nd_opt_array[0]
#define nd_opts_rh		nd_opt_array[ND_OPT_REDIRECT_HDR]
#define nd_opts_mtu		nd_opt_array[ND_OPT_MTU]

/*
 * What a link type adds to neighbour discovery: options of its own that it
 * recognises, parses, learns from and sends. Every operation is optional.
 */
struct ndisc_ops {
	int (*is_useropt)(const struct net_device *dev, u8 nd_opt_type);
	int (*parse_options)(const struct net_device *dev, struct nd_opt_hdr *nd_opt, struct ndisc_options *ndopts);
	void (*update)(const struct net_device *dev, struct neighbour *n, u32 flags, u8 icmp6_type,
		       const struct ndisc_options *ndopts);
	int (*opt_addr_space)(const struct net_device *dev, u8 icmp6_type, struct neighbour *neigh, u8 *ha_buf,
			      u8 **ha);
	void (*fill_addr_option)(const struct net_device *dev, struct sk_buff *skb, u8 icmp6_type, const u8 *ha);
	/* After address configuration made (or refreshed) an address from a router's prefix. */
	void (*prefix_rcv_add_addr)(struct net *net, struct net_device *dev, const struct prefix_info *pinfo,
				    struct inet6_dev *in6_dev, struct in6_addr *addr, int addr_type, u32 addr_flags,
				    bool sllao, bool tokenized, u32 valid_lft, u32 prefered_lft,
				    bool dev_addr_generated);
};

static inline int ndisc_ops_is_useropt(const struct net_device *dev, u8 nd_opt_type)
{
	if (dev && dev->ndisc_ops && dev->ndisc_ops->is_useropt)
		return dev->ndisc_ops->is_useropt(dev, nd_opt_type);
	return 0;
}

static inline int ndisc_ops_parse_options(const struct net_device *dev, struct nd_opt_hdr *nd_opt,
					  struct ndisc_options *ndopts)
{
	if (dev && dev->ndisc_ops && dev->ndisc_ops->parse_options)
		return dev->ndisc_ops->parse_options(dev, nd_opt, ndopts);
	return 0;
}

static inline void ndisc_ops_update(const struct net_device *dev, struct neighbour *n, u32 flags, u8 icmp6_type,
				    const struct ndisc_options *ndopts)
{
	if (dev && dev->ndisc_ops && dev->ndisc_ops->update)
		dev->ndisc_ops->update(dev, n, flags, icmp6_type, ndopts);
}

static inline int ndisc_ops_opt_addr_space(const struct net_device *dev, u8 icmp6_type)
{
	if (dev && dev->ndisc_ops && dev->ndisc_ops->opt_addr_space)
		return dev->ndisc_ops->opt_addr_space(dev, icmp6_type, nullptr, nullptr, nullptr);
	return 0;
}

static inline void ndisc_ops_fill_addr_option(const struct net_device *dev, struct sk_buff *skb, u8 icmp6_type)
{
	if (dev && dev->ndisc_ops && dev->ndisc_ops->fill_addr_option)
		dev->ndisc_ops->fill_addr_option(dev, skb, icmp6_type, nullptr);
}

static inline void ndisc_ops_prefix_rcv_add_addr(struct net *net, struct net_device *dev,
						 const struct prefix_info *pinfo, struct inet6_dev *in6_dev,
						 struct in6_addr *addr, int addr_type, u32 addr_flags, bool sllao,
						 bool tokenized, u32 valid_lft, u32 prefered_lft,
						 bool dev_addr_generated)
{
	if (dev && dev->ndisc_ops && dev->ndisc_ops->prefix_rcv_add_addr)
		dev->ndisc_ops->prefix_rcv_add_addr(net, dev, pinfo, in6_dev, addr, addr_type, addr_flags, sllao,
						    tokenized, valid_lft, prefered_lft, dev_addr_generated);
}

struct nd_msg {
	struct icmp6hdr icmph;
	struct in6_addr target;
	u8 opt[0];
};

/* A router solicitation: the ICMPv6 header, its data word zero, then options. */
struct rs_msg {
	struct icmp6hdr icmph;
	u8 opt[0];
};

/* A redirect: the better first hop (target) for a destination (dest). */
/* A router advertisement: hop limit, flags and lifetime in the ICMPv6 header, then its two times (ms). */
struct ra_msg {
	struct icmp6hdr icmph;
	__be32 reachable_time;
	__be32 retrans_timer;
};

struct rd_msg {
	struct icmp6hdr icmph;
	struct in6_addr target;
	struct in6_addr dest;
	u8 opt[0];
};

/* Flags of a neighbour advertisement (the first byte of icmp6_dataun). */
#define ND_NA_ROUTER		0x80
#define ND_NA_SOLICITED		0x40
#define ND_NA_OVERRIDE		0x20

extern "C" struct neigh_table nd_tbl;

/* The hash of a neighbour-discovery key on dev: the device folded into the first word, each word weighed. */
static __always_inline u32 ndisc_hashfn(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	const u32 *p32 = static_cast<const u32 *>(pkey);
	u32 v = (u32)((unsigned long)dev ^ ((unsigned long)dev >> 32));

	return ((p32[0] ^ v) * hash_rnd[0]) + (p32[1] * hash_rnd[1]) + (p32[2] * hash_rnd[2]) +
	       (p32[3] * hash_rnd[3]);
}

/*
 * The neighbour-discovery entry for (dev, pkey) without taking a reference:
 * for callers with bottom halves off inside an RCU read section.
 */
static __always_inline struct neighbour *__ipv6_neigh_lookup_noref(struct net_device *dev, const void *pkey)
{
	struct neigh_hash_table *nht = rcu_dereference_bh(nd_tbl.nht);
	u32 hash_val = ndisc_hashfn(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);

	for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[hash_val]); n;
	     n = rcu_dereference_bh(n->next)) {
		if (n->dev == dev && ipv6_addr_equal(reinterpret_cast<const struct in6_addr *>(n->primary_key),
						     static_cast<const struct in6_addr *>(pkey)))
			return n;
	}
	return nullptr;
}

/* A sender of a datagram to daddr over dst heard from the other end: the next hop's entry is fresh without a probe. */
static inline void ip6_confirm_neigh(const struct dst_entry *dst, const struct in6_addr *daddr)
{
	const struct rt6_info *rt = reinterpret_cast<const struct rt6_info *>(dst);

	neigh_confirm_key(&nd_tbl, rt6_output_nexthop(rt, daddr), dst->dev);
}

#ifdef __cplusplus
void ndisc_send_na(struct net_device *dev, const struct in6_addr *daddr, const struct in6_addr *solicited_addr,
		   bool router, bool solicited, bool override, bool inc_opt);
extern "C" {
#endif
/* A solicitation whose target is no unicast address of the device: answered for its anycast addresses. */
void ndisc_recv_ns_acast(struct sk_buff *skb, const u8 *lladdr);
/* The router flag of the proxy entry for pkey on dev, -1 without one. */
int pndisc_is_router(const void *pkey, struct net_device *dev);
int ndisc_rcv(struct sk_buff *skb);
/* The options of a message, or NULL when they are malformed (the whole message is then refused). */
struct ndisc_options *ndisc_parse_options(const struct net_device *dev, u8 *opt, int opt_len,
					  struct ndisc_options *ndopts);
/* The next option of cur's type up to end, or NULL. */
struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur, struct nd_opt_hdr *end);
/* The link-layer address a source or target option carries, or NULL when its size is not the device's. */
u8 *ndisc_opt_addr_data(struct nd_opt_hdr *p, struct net_device *dev);
/* The one place received neighbour discovery changes an entry. */
void ndisc_update(const struct net_device *dev, struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
		  u8 icmp6_type, struct ndisc_options *ndopts);
/* A message of len bytes for dev, with room for the headers in front; or NULL. */
struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len);
/* Append an option of type carrying data_len bytes of data after pad zero bytes. */
void __ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data, int data_len, int pad);
/* Checksum, head and send a built message (freed on failure). */
void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr);
/* Send a solicitation for solicit from saddr (any: chosen) to daddr. */
void ndisc_send_ns(struct net_device *dev, const struct in6_addr *solicit, const struct in6_addr *daddr,
		   const struct in6_addr *saddr);
/* Map a multicast address to its link-layer group address: 0, or -EINVAL. */
/* Send a router solicitation from saddr to daddr. */
void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr);
int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir);
void ndisc_ifdown(struct net_device *dev);
/* The handler of a record's four timing rows under net/ipv6/neigh. */
struct ctl_table;
int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
/*
 * Tell the source of skb, a packet being forwarded back out of the link it
 * came in on, that target is the better first hop for its destination.
 */
void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target);
#ifdef __cplusplus
}
#endif
