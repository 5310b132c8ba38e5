/*
 * IPv4 route entries: the route a packet or socket carries after input or
 * output routing. Finished routes are cached on the next hop that made them
 * (or its exception for the destination) and freed with their last
 * reference; generation counters of the namespace make cached ones stale.
 */
#pragma once
#include <net/dst.h>
#include <net/flow.h>
#include <varno/in_route.h>
#include <varno/net_namespace.h>
#include <uapi/varno/rtnetlink.h>

struct fib_nh;
struct uncached_list;
struct in_device;

struct rtable {
	struct dst_entry dst;
	int rt_genid;
	unsigned int rt_flags;
	u16 rt_type;
	u8 rt_is_input;
	u8 rt_uses_gateway;
	int rt_iif;
	__be32 rt_gateway;
	u32 rt_pmtu;
	u32 rt_table_id;
	struct list_head rt_uncached;
	struct uncached_list *rt_uncached_list;
	const struct fib_nh *rt_nh; /* the next hop it was made through: compared, never followed */
};

static inline struct rtable *skb_rtable(const struct sk_buff *skb)
{
	return reinterpret_cast<struct rtable *>(skb_dst(skb));
}

static inline bool rt_is_input_route(const struct rtable *rt)
{
	return rt->rt_is_input != 0;
}
static inline bool rt_is_output_route(const struct rtable *rt)
{
	return rt->rt_is_input == 0;
}

/*
 * The interface a received packet counts as having come in on: a looped-back
 * one carries the route it left by, chosen for the device its sender was
 * bound to; any other the device it came through.
 */
static inline int inet_iif(const struct sk_buff *skb)
{
	const struct rtable *rt = skb_rtable(skb);

	if (rt && rt->rt_iif)
		return rt->rt_iif;
	return skb->skb_iif;
}

static inline __be32 rt_nexthop(const struct rtable *rt, __be32 daddr)
{
	if (rt->rt_gateway)
		return rt->rt_gateway;
	return daddr;
}

static inline void ip_rt_put(struct rtable *rt)
{
	dst_release(&rt->dst);
}

#ifdef __cplusplus
extern "C" {
#endif
struct rtable *__ip_route_output_key_hash(struct net *net, struct flowi4 *flp, int mp_hash);
struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp, const struct sock *sk);
/*
 * The route of a connecting socket's flow: a destination or source still 0
 * is filled in by a first lookup (the flow's interface and TOS are kept),
 * then the socket's route is looked up with its policy.
 */
struct rtable *ip_route_connect(struct flowi4 *fl4, struct sock *sk);
/*
 * After the connect chose the socket's ports: when they differ from the
 * flow's original ones (orig_sport, orig_dport), the flow takes them and
 * rt is released and looked up again; else rt is returned as it is.
 */
struct rtable *ip_route_newports(struct flowi4 *fl4, struct rtable *rt, __be16 orig_sport, __be16 orig_dport,
				 struct sock *sk);
struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig);
int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev);
/* Counts a received packet of a route with realms (tclassid) in this processor's realm table. */
void ip_rt_account(u32 tclassid, unsigned int len);
void rt_cache_flush(struct net *net);
void ip_rt_multicast_event(struct in_device *in_dev);
void rt_flush_dev(struct net_device *dev);
/* A dying next hop lets go of its cached routes: the input slot, and every processor's output slot. */
void rt_fibinfo_free(struct rtable **rtp);
void rt_fibinfo_free_cpus(struct rtable **rtp);
void ip_rt_init(void);
void ip_static_sysctl_init(void);
/* The reply to a route query: the route entry the buffer carries, as an RTM_NEWROUTE message. */
int rt_fill_info(struct net *net, __be32 dst, __be32 src, u32 table_id, struct flowi4 *fl4, struct sk_buff *skb,
		 u32 portid, u32 seq, int event, int nowait, unsigned int flags);

/* What the network teaches about paths: learned MTUs and redirected gateways, per destination. */
struct fib_nh_exception *find_exception(struct fib_nh *nh, __be32 daddr);
void update_or_create_fnhe(struct fib_nh *nh, __be32 daddr, __be32 gw, u32 pmtu, unsigned long expires);
void ip_del_fnhe(struct fib_nh *nh, __be32 daddr);
u32 fnhe_hashfun(__be32 daddr);
void ip_rt_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark, u8 protocol,
		      int flow_flags);
void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);
void ip_do_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk);
void ip_rt_send_redirect(struct sk_buff *skb);
void fnhe_free_all(struct fib_nh *nh);

/* Path MTU and redirect settings, in ticks where they are times. */
extern int ip_rt_mtu_expires;
extern int ip_rt_min_pmtu;
extern int ip_rt_gc_timeout;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_silence;
#ifdef __cplusplus
}
#endif

/* The output route of a flow, without the policy lookup or a multipath hash. */
static inline struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *flp)
{
	return __ip_route_output_key_hash(net, flp, -1);
}

static inline struct rtable *ip_route_output_key(struct net *net, struct flowi4 *flp)
{
	return ip_route_output_flow(net, flp, nullptr);
}

static inline int rt_genid_ipv4(struct net *net)
{
	return atomic_read(&net->ipv4.rt_genid);
}

/* Exceptions set under an older generation are reset when a route binds them. */
static inline int fnhe_genid(struct net *net)
{
	return atomic_read(&net->ipv4.fnhe_genid);
}

/* Every learned exception of net becomes stale: its path MTU and gateway are forgotten at next use. */
static inline void fnhe_genid_bump(struct net *net)
{
	atomic_inc(&net->ipv4.fnhe_genid);
}
