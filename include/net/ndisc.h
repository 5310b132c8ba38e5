/* Neighbour discovery: the neighbour table of IPv6 and its messages. */
#pragma once
#include <varno/neighbour.h>
#include <net/ipv6.h>
#include <uapi/varno/icmpv6.h>

/* Option types of neighbour discovery messages. */
#define ND_OPT_SOURCE_LL_ADDR	1
#define ND_OPT_TARGET_LL_ADDR	2
#define ND_OPT_REDIRECT_HDR	4

struct nd_msg {
	struct icmp6hdr icmph;
	struct in6_addr target;
	u8 opt[0];
};

/* A redirect: the better first hop (target) for a destination (dest). */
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

#ifdef __cplusplus
void ndisc_send_na(struct net_device *dev, const struct in6_addr *daddr, const struct in6_addr *solicited_addr,
		   bool router, bool solicited, bool override, bool inc_opt);
extern "C" {
#endif
/* A solicitation whose target is no unicast address of the device: answered for its anycast addresses. */
void ndisc_recv_ns_acast(struct sk_buff *skb, const u8 *lladdr);
int ndisc_rcv(struct sk_buff *skb);
/* Send a solicitation for solicit from saddr (any: chosen) to daddr. */
void ndisc_send_ns(struct net_device *dev, const struct in6_addr *solicit, const struct in6_addr *daddr,
		   const struct in6_addr *saddr);
/* Map a multicast address to its link-layer group address: 0, or -EINVAL. */
/* Send a router solicitation from saddr to daddr. */
void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr);
int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir);
void ndisc_ifdown(struct net_device *dev);
/*
 * Tell the source of skb, a packet being forwarded back out of the link it
 * came in on, that target is the better first hop for its destination.
 */
void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target);
#ifdef __cplusplus
}
#endif
