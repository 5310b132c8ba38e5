/* The IPv6 transports: protocol records, registries and receive handlers. */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <net/protocol.h>
#include <net/ipv6.h>

struct sk_buff;
struct proto;
struct inet6_skb_parm;

/* A protocol handler of the IPv6 next-header chain. */
struct inet6_protocol {
	void (*early_demux)(struct sk_buff *skb);
	/*
	 * 0 or below: consumed. Above 0 from an extension header: go on with
	 * the header IP6CB(skb)->nhoff names; from a final (upper-layer)
	 * protocol: the protocol of the payload it left at skb's data.
	 */
	int (*handler)(struct sk_buff *skb);
	void (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
			    __be32 info);
	unsigned int flags;
};
#define INET6_PROTO_NOPOLICY	0x1
#define INET6_PROTO_FINAL	0x2

extern "C" const struct inet6_protocol *inet6_protos[MAX_INET_PROTOS];
extern "C" struct proto udpv6_prot;
extern "C" struct proto udplitev6_prot;
extern "C" struct proto pingv6_prot;
extern "C" struct proto rawv6_prot;
extern "C" const struct proto_ops inet6_dgram_ops;
extern "C" const struct proto_ops inet6_sockraw_ops;
extern "C" const struct proto_ops inet6_stream_ops;
extern "C" struct proto tcpv6_prot;

#ifdef __cplusplus
extern "C" {
#endif
int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char num);
int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char num);
/* 0, -EINVAL for a socket type past the switch, -EPERM where a permanent entry holds the protocol. */
int inet6_register_protosw(struct inet_protosw *p);
void inet6_unregister_protosw(struct inet_protosw *p);

/* Each protocol's receive handler and socket type; the exits undo them. */
int udpv6_init(void);
void udpv6_exit(void);
int udplitev6_init(void);
void udplitev6_exit(void);
/* The per-namespace /proc/net/udp6 file, and the /proc/net/udplite6 files of every namespace. */
int udp6_proc_init(struct net *net);
void udp6_proc_exit(struct net *net);
int udplite6_proc_init(void);
void udplite6_proc_exit(void);
struct ctl_table;
/* The namespace's own copy of the net.ipv6.icmp table, or none when memory is short. */
struct ctl_table *ipv6_icmp_sysctl_init(struct net *net);
struct udp_table;
/* The best socket of a UDP or UDP-Lite table for a datagram, with a reference. */
struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			       const struct in6_addr *daddr, __be16 dport, int dif, struct udp_table *udptable,
			       struct sk_buff *skb);
struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			     const struct in6_addr *daddr, __be16 dport, int dif);
/* The UDP socket of a received datagram (addresses from its header, its arrival interface), with a reference. */
struct sock *udp6_lib_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport);
/* A received datagram of protocol proto (UDP or UDP-Lite) through its table: always consumed, 0. */
int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
/* An ICMPv6 error quoting a datagram sent from the table's socket. */
void __udp6_lib_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info,
		    struct udp_table *udptable);
int pingv6_init(void);
void pingv6_exit(void);
int rawv6_init(void);
void rawv6_exit(void);
/* /proc/net/raw6 of every namespace. */
int raw6_proc_init(void);
void raw6_proc_exit(void);
int icmpv6_init(void);
void icmpv6_cleanup(void);
/* Neighbour discovery: its table and per-namespace sockets, then (after routing) its device events. */
int ndisc_init(void);
void ndisc_cleanup(void);
int ndisc_late_init(void);
void ndisc_late_cleanup(void);
/* Give raw sockets of the next header a copy; whether one took it. */
bool raw6_local_deliver(struct sk_buff *skb, int nexthdr);
/* The filter raw sockets' mobility-header delivery asks first: 0 delivers, positive skips, negative stops. */
typedef int mh_filter_t(struct sock *sock, struct sk_buff *skb);
int rawv6_mh_filter_register(mh_filter_t *filter);
int rawv6_mh_filter_unregister(mh_filter_t *filter);
void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset, __be32 info);
/* An echo request from an IPv6 echo socket: len, or a negative error. */
struct msghdr;
int ping_v6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len);
/* Send an ICMPv6 error about skb. */
/* Send an ICMPv6 error about skb through the registered sender (info in host order: pointer or MTU). */
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info);
typedef void ip6_icmp_send_t(struct sk_buff *skb, u8 type, u8 code, u32 info, const struct in6_addr *force_saddr);
int inet6_register_icmp_sender(ip6_icmp_send_t *fn);
/* The flow of an ICMPv6 message of type from saddr to daddr out of oif (0: any), classified for sk. */
void icmpv6_flow_init(struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif);
int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn);
/* The sender: the error from force_saddr when given, else from the address the packet was sent to. */
void icmp6_send(struct sk_buff *skb, u8 type, u8 code, u32 info, const struct in6_addr *force_saddr);
/* An IPv4 error about a tunnelled IPv6 packet, told to its sender as ICMPv6; 0 when one was attempted. */
int ip6_err_gen_icmpv6_unreach(struct sk_buff *skb, int nhs, int type, unsigned int data_len);
/* A parameter problem about skb (type 4, code, pointer); it always consumes skb. */
void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos);
/* The error number and fatality of an ICMPv6 error. */
int icmpv6_err_convert(u8 type, u8 code, int *err);
/* The route of an ICMPv6 error for fl6 about skb (never to an anycast source), or an error pointer. */
struct dst_entry *icmpv6_route_lookup(struct net *net, struct sk_buff *skb, struct sock *sk, struct flowi6 *fl6);
/* Tell the upper layer of a quoted packet (its IPv6 header at skb's data) about an error or a redirect. */
void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info);
/* An ICMPv6 message being built: the packet quoted or echoed, where copying starts in it, the type. */
struct icmpv6_msg {
	struct sk_buff *skb;
	int offset;
	u8 type;
};
/* The copier of a message's body for the corked datagram path: copied and summed at its place. */
int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
struct icmp6hdr;
/*
 * Finish the message queued on sk: the header thdr goes in front, the
 * checksum over it and every queued part with fl6's pseudo-header (len
 * bytes of ICMPv6), and the datagram is sent. 0 (nothing queued: nothing sent).
 */
int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, int len);
/* Count a sent ICMPv6 message of its type. */
struct inet6_dev;
/* Counts one sent ICMPv6 message, on idev too when given. */
void icmp6_out_count(struct net *net, u8 type, struct inet6_dev *idev);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
/*
 * Send one ICMPv6 message built by the caller (header and body, checksum
 * filled in here) from saddr (any: chosen for the route) to daddr over
 * the route for oif; 0 or a negative error.
 */
int icmpv6_push_msg(struct net *net, int oif, const struct in6_addr *saddr, const struct in6_addr *daddr, int hlimit,
		    void *msg, int len);
#ifdef __cplusplus
}
#endif
