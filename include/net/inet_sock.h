/*
 * The IPv4 part of every internet socket: it follows struct sock, so an
 * inet socket is a sock whose protocol record reserved room for it.
 */
#pragma once
#include <varno/sock.h>
#include <varno/rculist.h>
#include <net/flow.h>

/*
 * Parsed IPv4 header options: offsets from the start of the IP header
 * (0 = absent) and what still has to be filled in. Heads an option block
 * (__data holds the bytes) or sits in a packet's IPv4 control block.
 */
struct ip_options {
	__be32 faddr;
	__be32 nexthop;
	unsigned char optlen;
	unsigned char srr;
	unsigned char rr;
	unsigned char ts;
	unsigned char is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1,
		ts_needaddr : 1;
	unsigned char router_alert;
	unsigned char cipso;
	unsigned char __pad2;
	unsigned char __data[0]; /* a zero-length array: the record is also embedded */
};

/* A socket's option block, freed after a grace period when replaced. */
struct ip_options_rcu {
	struct callback_head rcu;
	struct ip_options opt;
};

/* Where a packet sent under opt goes first: the first hop of a source route, else daddr itself. */
static inline __be32 ip_options_first_hop(const struct ip_options_rcu *opt, __be32 daddr)
{
	return opt && opt->opt.srr ? opt->opt.faddr : daddr;
}

/* Room for the largest option block, for building echoes on the stack. */
struct ip_options_data {
	struct ip_options_rcu opt;
	char data[40];
};

#define inet_daddr		sk.__sk_common.skc_daddr
#define inet_rcv_saddr		sk.__sk_common.skc_rcv_saddr
#define inet_dport		sk.__sk_common.skc_dport
#define inet_num		sk.__sk_common.skc_num

#define IPCORK_OPT	1 /* the cork holds a copy of the options */

struct inet_cork {
	unsigned int flags;
	__be32 addr;
	struct ip_options_rcu *opt; /* the options' copy (room for 40 bytes), kept from cork to cork */
	u32 fragsize;
	int length;
	struct dst_entry *dst;
	u8 tx_flags;
	u8 ttl;
	s16 tos;
	char priority;
	u32 mark; /* the packets' mark: the first call's, from its control messages or the socket */
};

struct inet_cork_full {
	struct inet_cork base;
	union {
		struct flowi4 fl4;
		struct flowi fl;
	};
};

struct inet_sock {
	struct sock sk;
	void *pinet6;
	__be32 inet_saddr;
	s16 uc_ttl;
	u16 cmsg_flags;
	__be16 inet_sport;
	u16 inet_id;
	struct ip_options_rcu *inet_opt;
	int rx_dst_ifindex;
	u8 tos;
	u8 min_ttl;
	u8 mc_ttl;
	u8 pmtudisc;
	u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1,
		nodefrag : 1;
	u8 bind_address_no_port : 1;
	u8 rcv_tos;
	u8 convert_csum;
	int uc_index;
	int mc_index;
	__be32 mc_addr;
	struct ip_mc_socklist *mc_list; /* groups joined, newest first; rtnl to change, RCU to read */
	struct inet_cork_full cork;
};

/* Receive control-message bits (cmsg_flags). */
#define IP_CMSG_PKTINFO		(1 << 0)
#define IP_CMSG_TTL		(1 << 1)
#define IP_CMSG_TOS		(1 << 2)
#define IP_CMSG_RECVOPTS	(1 << 3)
#define IP_CMSG_RETOPTS		(1 << 4)
#define IP_CMSG_PASSSEC		(1 << 5)
#define IP_CMSG_ORIGDSTADDR	(1 << 6)
#define IP_CMSG_CHECKSUM	(1 << 7)
#define IP_CMSG_RECVFRAGSIZE	(1 << 8)

static inline struct inet_sock *inet_sk(const struct sock *sk)
{
	return (struct inet_sock *)sk;
}

/*
 * IPv4 addresses of a connection, also in their IPv4-mapped IPv6 form: an
 * AF_INET6 socket talking IPv4 is hashed and named by these.
 */
static inline void sk_daddr_set(struct sock *sk, __be32 addr)
{
	sk->sk_daddr = addr;
	sk->sk_v6_daddr.s6_addr32[0] = 0;
	sk->sk_v6_daddr.s6_addr32[1] = 0;
	sk->sk_v6_daddr.s6_addr32[2] = __builtin_bswap32(0x0000ffff);
	sk->sk_v6_daddr.s6_addr32[3] = addr;
}

static inline void sk_rcv_saddr_set(struct sock *sk, __be32 addr)
{
	sk->sk_rcv_saddr = addr;
	sk->sk_v6_rcv_saddr.s6_addr32[0] = 0;
	sk->sk_v6_rcv_saddr.s6_addr32[1] = 0;
	sk->sk_v6_rcv_saddr.s6_addr32[2] = __builtin_bswap32(0x0000ffff);
	sk->sk_v6_rcv_saddr.s6_addr32[3] = addr;
}

static inline u8 inet_sk_flowi_flags(const struct sock *sk)
{
	u8 flags = 0;

	if (inet_sk(sk)->transparent || inet_sk(sk)->hdrincl)
		flags |= FLOW_F_ANYSRC;
	return flags;
}

/*
 * The TOS of a socket's own flows: the routing bits of its TOS, and bit 0
 * when SO_DONTROUTE keeps it to directly connected destinations.
 */
static inline u8 inet_sk_flowi_tos(const struct sock *sk)
{
	return (u8)((inet_sk(sk)->tos & 0x1E) | (sock_flag(sk, SOCK_LOCALROUTE) ? 1 : 0));
}

/*
 * The options a send without options of its own carries: a copy of the
 * socket's (IP_OPTIONS), taken under RCU into copy; NULL when it has none.
 */
static inline struct ip_options_rcu *inet_sk_opt_copy(struct inet_sock *inet, struct ip_options_data *copy)
{
	struct ip_options_rcu *ret = nullptr;

	rcu_read_lock();
	const struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);

	if (inet_opt) {
		__builtin_memcpy(copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
		ret = &copy->opt;
	}
	rcu_read_unlock();
	return ret;
}

#ifdef __cplusplus
extern "C" {
#endif
void inet_sock_destruct(struct sock *sk);
int inet_queue_ioctl(struct sock *sk, int cmd, unsigned long arg, unsigned int hdrlen);
/* The stream-socket calls both internet families share. */
struct socket;
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
/* The same with the socket locked. */
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
/* Datagram and raw sockets of both families: an unbound socket takes a port first. */
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_listen(struct socket *sock, int backlog);
int inet_accept(struct socket *sock, struct socket *newsock, int flags);
int inet_shutdown(struct socket *sock, int how);
ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
#ifdef __cplusplus
}
#endif

/* Socket lists of the lookup tables: membership holds a reference; readers walk under RCU. */
#define sk_for_each(__sk, list) hlist_for_each_entry(__sk, list, sk_node)
#define sk_for_each_rcu(__sk, list) hlist_for_each_entry_rcu(__sk, list, sk_node)

static inline void sk_add_node_rcu(struct sock *sk, struct hlist_head *list)
{
	sock_hold(sk);
	hlist_add_head_rcu(&sk->sk_node, list);
}

static inline bool sk_del_node_init_rcu(struct sock *sk)
{
	if (hlist_unhashed(&sk->sk_node))
		return false;
	hlist_del_init_rcu(&sk->sk_node);
	__sock_put(sk);
	return true;
}
