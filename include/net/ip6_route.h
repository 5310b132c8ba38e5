/*
 * IPv6 routes: the route entries packets and sockets carry, the flag bits,
 * and the lookups for received and locally sent packets. Lookups never
 * return nothing: a failure is a reject entry carrying the error.
 */
#pragma once
#include <net/dst.h>
#include <net/flow.h>
#include <net/ipv6.h>
#include <varno/list.h>

struct inet6_dev;
struct net;
struct net_device;
struct nlattr;
struct rtnexthop;
struct nlmsghdr;

#define RT6F_UP		0x00000001U
#define RT6F_GATEWAY	0x00000002U
#define RT6F_HOST	0x00000004U
#define RT6F_DYNAMIC	0x00000010U
#define RT6F_MODIFIED	0x00000020U
#define RT6F_REJECT	0x00000200U
#define RT6F_DEFAULT	0x00010000U
#define RT6F_ALLONLINK	0x00020000U
#define RT6F_ADDRCONF	0x00040000U
#define RT6F_PREFIX_RT	0x00080000U
#define RT6F_ANYCAST	0x00100000U
#define RT6F_NONEXTHOP	0x00200000U
#define RT6F_EXPIRES	0x00400000U
#define RT6F_ROUTEINFO	0x00800000U
#define RT6F_FLOW	0x02000000U
#define RT6F_POLICY	0x04000000U
#define RT6F_PREF_MASK	0x18000000U
#define RT6F_PREF(p)	(((u32)(p) << 27) & RT6F_PREF_MASK)
#define RT6F_CACHE	0x01000000U
#define RT6F_PCPU	0x40000000U
#define RT6F_LOCAL	0x80000000U

/* Lookup flags. */
#define LOOKUP6_F_IFACE			0x01
#define LOOKUP6_F_REACHABLE		0x02
#define LOOKUP6_F_HAS_SADDR		0x04
#define LOOKUP6_F_SRCPREF_TMP		0x08
#define LOOKUP6_F_SRCPREF_PUBLIC	0x10
#define LOOKUP6_F_SRCPREF_COA		0x20
#define LOOKUP6_F_IGNORE_LINKSTATE	0x40

struct rt6key {
	struct in6_addr addr;
	int plen;
};

struct fib6_node;
struct fib6_table;

struct rt6_info {
	struct dst_entry dst;
	/* The next route of the same tree node (under the table lock). */
	struct rt6_info *rt6_next;
	/* The route a cached clone was made from (a reference), or NULL. */
	struct rt6_info *from;
	struct fib6_table *rt6i_table;
	/* The tree node holding the route; NULL while it is in no tree (read under RCU). */
	struct fib6_node *rt6i_node;
	struct in6_addr rt6i_gateway;
	/* The equal-cost multipath group, and how many others are in it. */
	struct list_head rt6i_siblings;
	unsigned int rt6i_nsiblings;
	/* Tree-node leaf pointers referring to the route; while any, the tree holds one entry reference. */
	atomic_t rt6i_ref;
	struct rt6key rt6i_dst;
	struct rt6key rt6i_src;
	struct rt6key rt6i_prefsrc;
	u32 rt6i_flags;
	/* Every live entry is on one CPU's uncached list, so that a departing device can be taken out of it. */
	struct list_head rt6i_uncached;
	struct uncached_list *rt6i_uncached_list;
	struct inet6_dev *rt6i_idev;
	/* The per-CPU copies of a tree route (per-CPU memory); NULL for clones and copies. */
	struct rt6_info **rt6i_pcpu;
	u32 rt6i_metric;
	/* The path MTU learned for a cached clone, 0 when none. */
	u32 rt6i_pmtu;
	u16 rt6i_nfheader_len;
	u8 rt6i_protocol;
	int rt6i_genid;
};

static inline struct rt6_info *dst_rt6_info(struct dst_entry *dst)
{
	return reinterpret_cast<struct rt6_info *>(dst);
}

/* The IPv6 data of the device a route sends through (what its counters go to). */
static inline struct inet6_dev *ip6_dst_idev(struct dst_entry *dst)
{
	return dst_rt6_info(dst)->rt6i_idev;
}

static inline void ip6_rt_put(struct rt6_info *rt)
{
	dst_release(&rt->dst);
}

/* The next hop of a packet to daddr over rt. */
static inline const struct in6_addr *rt6_nexthop(const struct rt6_info *rt, const struct in6_addr *daddr)
{
	if (rt->rt6i_flags & RT6F_GATEWAY)
		return &rt->rt6i_gateway;
	return daddr;
}

/* The neighbour key of output to daddr over rt: the gateway; else a cached clone's own destination; else daddr. */
static inline const struct in6_addr *rt6_output_nexthop(const struct rt6_info *rt, const struct in6_addr *daddr)
{
	if (rt->rt6i_flags & RT6F_GATEWAY)
		return &rt->rt6i_gateway;
	return (rt->rt6i_flags & RT6F_CACHE) ? &rt->rt6i_dst.addr : daddr;
}

/* What a route is added for: the fields of a route request. */
struct fib6_config {
	u32 fc_table;
	u32 fc_metric;
	int fc_dst_len;
	int fc_src_len;
	int fc_ifindex;
	u32 fc_flags;
	u32 fc_protocol;
	u8 fc_type; /* RTN_UNICAST, RTN_LOCAL, RTN_MULTICAST ... */
	struct in6_addr fc_dst;
	struct in6_addr fc_src;
	struct in6_addr fc_prefsrc;
	struct in6_addr fc_gateway;
	struct net *fc_net;
	unsigned long fc_expires; /* ticks from now, with RT6F_EXPIRES */
	struct nlattr *fc_mx;
	int fc_mx_len;
	/* RTA_MULTIPATH: the next-hop entries and their bytes. */
	struct rtnexthop *fc_mp;
	int fc_mp_len;
	/* The request's header and port when it came over rtnetlink. */
	struct nlmsghdr *fc_nlh;
	u32 fc_portid;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Attach the input route of a received packet (an error route when none). */
void ip6_route_input(struct sk_buff *skb);
/* The route of a locally sent flow, with a reference; never NULL. */
struct dst_entry *ip6_route_output_flags(struct net *net, const struct sock *sk, struct flowi6 *fl6, int flags);
/* The route to daddr, or NULL when none is usable. */
/* The route of a flow by the simple per-table lookup (no router selection), with a reference; never none. */
struct dst_entry *ip6_route_lookup(struct net *net, struct flowi6 *fl6, int flags);
struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr, int oif,
			    int strict);
int ip6_route_add(struct fib6_config *cfg);
int ip6_route_del(struct fib6_config *cfg);
/* The local route of an address on idev (not yet in the table), or an error pointer. */
struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr, bool anycast);
/* The route of a neighbour discovery or listener message out of dev (no table), or an error pointer. */
struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6);
/* Free the unused routes of neighbour discovery and listener messages; how many remain. */
int icmp6_dst_gc(void);
/*
 * The source of a flow to daddr over rt: the route's preferred source when
 * it has one, else the best address of dev (the route's sending device).
 */
int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct net_device *dev,
			const struct in6_addr *daddr, unsigned int prefs, struct in6_addr *saddr);
/* Inserts rt in its table; a failed insertion lets go of rt unless it is no-cache (its holder keeps it). */
int ip6_ins_rt(struct rt6_info *rt);
/* Takes rt out of its table and drops the caller's reference on it, whatever the result. */
int ip6_del_rt(struct rt6_info *rt);
void addrconf_prefix_route(const struct in6_addr *pfx, int plen, struct net_device *dev, unsigned long expires,
			   u32 flags);
/* The default route through gateway gw on dev learned from an advertisement, referenced; or NULL. */
struct rt6_info *rt6_get_dflt_router(struct net *net, const struct in6_addr *gw, struct net_device *dev);
struct rt6_info *rt6_add_dflt_router(struct net *net, const struct in6_addr *gw, struct net_device *dev,
				     unsigned int pref);
void rt6_ifdown(struct net *net, struct net_device *dev);
/* IPv6 routing's start-up; ip6_route_cleanup undoes all of it. */
int ip6_route_init(void);
void ip6_route_cleanup(void);
/* Binds the first namespace's null, prohibit and blackhole routes to its loopback device's IPv6 record. */
void ip6_route_init_special_entries(void);
struct ctl_table;
/* The namespace's own copy of the net.ipv6.route table, or none when memory is short. */
struct ctl_table *ipv6_route_sysctl_init(struct net *net);
/* A path MTU report (an ICMPv6 Packet Too Big carried in skb): the route to its offending packet learns mtu. */
void ip6_update_pmtu(struct sk_buff *skb, struct net *net, __be32 mtu, int oif, u32 mark);
/* A redirect received in skb (its ICMPv6 header at the transport header) applied to the destination's route. */
void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif, u32 mark);
struct sock;
/* The same for a datagram socket: its namespace, device and mark, and its cached route refreshed. */
void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, __be32 mtu);
/* A redirect quoting the packet it is about (that packet's header at skb's data). */
void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark);
void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk);
/* The neighbour an entry sends to (its gateway, else skb's destination, else daddr), made if need be. */
struct neighbour;
struct neighbour *ip6_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
/* A removed address stops being the preferred source of the routes through its device. */
struct inet6_ifaddr;
void rt6_remove_prefsrc(struct inet6_ifaddr *ifp);
void rt6_purge_dflt_routers(struct net *net);
/* SIOCADDRT and SIOCDELRT on an IPv6 socket: a route record from the user. */
int ipv6_route_ioctl(struct net *net, unsigned int cmd, void __user *arg);
int rt6_route_rcv(struct net_device *dev, const u8 *opt, int len, const struct in6_addr *gwaddr);
/*
 * A copy of orig (its device, gateway, keys and metrics) that discards
 * everything sent over it; consumes the caller's reference on orig. An
 * error pointer without memory.
 */
struct dst_entry *ip6_blackhole_route(struct net *net, struct dst_entry *orig);
/* A new cached /128 clone of ort for daddr (and saddr), not in any tree; NULL without memory. */
struct rt6_info *ip6_rt_cache_alloc(struct rt6_info *ort, const struct in6_addr *daddr,
				    const struct in6_addr *saddr);
/* The route of a lookup in one table: a referenced route, the namespace's null route when none. */
struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags);
void rt6_clean_tohost(struct net *net, struct in6_addr *gateway);
/* The device's IPv6 MTU became mtu: routes over it with an MTU of their own follow. */
void rt6_mtu_change(struct net_device *dev, unsigned int mtu);
/* Sets one of the route's metrics in metrics of its own (copied first when shared). */
void rt6_metric_set(struct dst_entry *dst, int metric, u32 val);
/* The route of prefix pfx/plen on dev in the main table having every flag of flags and none of noflags, referenced; or NULL. */
struct rt6_info *rt6_get_prefix_route(struct net *net, const struct in6_addr *pfx, int plen,
				      const struct net_device *dev, u32 flags, u32 noflags);
#ifdef __cplusplus
}
#endif

static inline struct dst_entry *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6)
{
	return ip6_route_output_flags(net, sk, fl6, 0);
}
