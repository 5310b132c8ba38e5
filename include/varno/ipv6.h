/*
 * The IPv6 part of an internet socket: ipv6_pinfo sits at the end of every
 * IPv6 protocol's socket object, found through the inet socket's pinet6.
 */
#pragma once
#include <net/inet_sock.h>
#include <net/ipv6.h>
#include <uapi/varno/in6.h>
#include <varno/atomic.h>
#include <varno/rcupdate.h>

/* Path-MTU discovery modes (IP6_OPT_MTU_DISCOVER). */
#define IPV6_PMTUDISC_DONT	0
#define IPV6_PMTUDISC_WANT	1
#define IPV6_PMTUDISC_DO	2
#define IPV6_PMTUDISC_PROBE	3
#define IPV6_PMTUDISC_INTERFACE	4
#define IPV6_PMTUDISC_OMIT	5

/*
 * The IPv6 half of a corked datagram's state: a private copy of the
 * extension headers it leaves with, its hop limit and traffic class.
 */
struct inet6_cork {
	struct ipv6_txoptions *opt;
	u8 hop_limit;
	u8 tclass;
};

struct ipv6_pinfo {
	/* The source address datagrams are sent from (any: chosen per route). */
	struct in6_addr saddr;
	struct in6_pktinfo sticky_pktinfo;
	__be32 flow_label;
	u32 frag_size;
	s16 hop_limit;
	s16 mcast_hops;
	int ucast_oif;
	int mcast_oif;
	union {
		struct {
			u16 srcrt : 1, osrcrt : 1, rxinfo : 1, rxoinfo : 1, rxhlim : 1, rxohlim : 1, hopopts : 1,
				ohopopts : 1, dstopts : 1, odstopts : 1, rxflow : 1, rxtclass : 1, rxpmtu : 1,
				rxorigdstaddr : 1;
		} bits;
		u16 all;
	} rxopt;
	u8 recverr : 1, sndflow : 1, mc_loop : 1, dontfrag : 1, repflow : 1, autoflowlabel : 1,
		autoflowlabel_set : 1;
	u8 pmtudisc : 3;
	/* Source selection's preferences: temporary (1), public (2), care-of (4) addresses. */
	u8 srcprefs : 3;
	u8 min_hopcount;
	u8 tclass;
	/* The routes a connection cached for sending and receiving were valid for these table versions. */
	u32 dst_cookie;
	/*
	 * The addresses the cached route was stored for, when the flow's were
	 * the socket's own; a route for a wider prefix stays good for them.
	 */
	const struct in6_addr *daddr_cache;
	const struct in6_addr *saddr_cache;
	u32 rx_dst_cookie;
	/* Flow information of the last packet received in order. */
	__be32 rcv_flowinfo;
	/* A stream socket's copy of the last in-order packet that carried options it asked for. */
	struct sk_buff *pktoptions;
	/* The latest path-MTU notice (IP6_OPT_RECVPATHMTU), swapped in and out atomically. */
	struct sk_buff *rxpmtu;
	/* The flow labels the socket holds (IPV6_FLOWLABEL_MGR). */
	struct ipv6_fl_socklist __rcu *ipv6_fl_list;
	/* The groups it joined, read under RCU. */
	struct ipv6_mc_socklist __rcu *ipv6_mc_list;
	/* Its anycast memberships, under RTNL. */
	struct ipv6_ac_socklist *ipv6_ac_list;
	/* The sticky extension headers, read by senders under RCU, replaced by exchange. */
	struct ipv6_txoptions __rcu *opt;
	/* What a corked datagram leaves with, fixed by its first part. */
	struct inet6_cork cork;
};

static inline struct ipv6_pinfo *inet6_sk(const struct sock *sk)
{
	return static_cast<struct ipv6_pinfo *>(inet_sk(sk)->pinet6);
}

/* Where a socket's own IPv6 record is: the last bytes of its protocol's object. */
static inline struct ipv6_pinfo *inet6_sk_generic(struct sock *sk)
{
	return (struct ipv6_pinfo *)((char *)sk + sk->sk_prot->obj_size - sizeof(struct ipv6_pinfo));
}

/* A sock of family AF_INET6 with no protocol state beyond the inet socket (ping). */
struct inet6_plain_sock {
	struct inet_sock inet;
	struct ipv6_pinfo inet6;
};

/* Raw IPv6 sockets: the checksum the kernel fills in and the ICMPv6 type filter. */
struct raw6_sock {
	struct inet_sock inet;
	u32 checksum; /* fill in the checksum at offset */
	u32 offset;
	struct icmp6_filter filter;
	u32 ip6mr_table; /* multicast routing table of the socket; 0 means the default */
	struct ipv6_pinfo inet6;
};

static inline struct raw6_sock *raw6_sk(const struct sock *sk)
{
	return (struct raw6_sock *)sk;
}

/* A reference to the socket's sticky set, or none; dropped with txopt_put. */
static inline struct ipv6_txoptions *txopt_get(const struct ipv6_pinfo *np)
{
	struct ipv6_txoptions *opt;

	rcu_read_lock();
	opt = rcu_dereference(np->opt);
	if (opt && !atomic_inc_not_zero(&opt->refcnt))
		opt = nullptr;
	rcu_read_unlock();
	return opt;
}

static inline void txopt_put(struct ipv6_txoptions *opt)
{
	if (opt && atomic_dec_and_test(&opt->refcnt))
		kfree_rcu(opt, rcu);
}

/* A socket's IPv6 source address when bound (any otherwise). */
static inline const struct in6_addr *inet6_rcv_saddr(const struct sock *sk)
{
	return &sk->sk_v6_rcv_saddr;
}

#ifdef __cplusplus
extern "C" {
#endif
int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
/* The same for 32-bit callers, whose group requests have a layout of their own. */
int compat_ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int compat_ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
/* Put the receive control messages the socket asked for. */
void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);

/* The error queue of IP6_OPT_RECVERR sockets and the path-MTU notice of IP6_OPT_RECVPATHMTU ones. */
struct flowi6;
void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info);
void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu);
int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
/* The packet-information item alone (what an IPv4 datagram of a dual-stack socket also gets). */
void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
/* The items only an IPv6 packet has: hop limit, class, flow, extension headers, original destination. */
void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
/* Connect a datagram socket: an IPv6 peer, or over IPv4 an IPv4 or IPv4-mapped one. */
int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* The same, the caller holding the socket lock. */
int __ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* Route a connected datagram socket and cache the route; fix_sk_saddr also fills unbound addresses. */
int ip6_datagram_dst_update(struct sock *sk, bool fix_sk_saddr);
/* Route a connected socket again when its cached route went stale (when its lock is released). */
void ip6_datagram_release_cb(struct sock *sk);
/* The same for sockets of IPv6 addresses only (raw, echo): any other family is -EAFNOSUPPORT. */
int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ip6_datagram_recv_name(struct sockaddr_in6 *sin6, const struct sk_buff *skb, __be16 port, int *addr_len);
struct ipcm6_cookie;
struct sockcm_cookie;
/*
 * Parse the ancillary data of a send: socket-level items into sockc; packet
 * information, flow information, hop limit, traffic class and dontfrag into
 * fl6 and ipc6; extension headers into ipc6->opt (pointing into the
 * message's buffer; without a set they are refused).
 */
int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
			  struct ipcm6_cookie *ipc6, struct sockcm_cookie *sockc);
struct seq_file;
/* One socket's line of the IPv6 datagram listings (ports in host order). */
void ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, u16 srcp, u16 destp, int bucket);
int inet6_release(struct socket *sock);
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
void inet6_destroy_sock(struct sock *sk);
#ifdef __cplusplus
}
#endif
