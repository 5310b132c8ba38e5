/*
 * The IPv4 protocol registries: the receive handler of every IP protocol
 * number (inet_protos), and the socket switch that maps a socket type and
 * protocol to its protocol record and operations (inet_protosw).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <uapi/varno/in.h>
#include <varno/netdevice.h>

struct sk_buff;
struct proto;
struct net;
struct socket;
struct proto_ops;

struct net_protocol {
	void (*early_demux)(struct sk_buff *skb);
	int (*handler)(struct sk_buff *skb);
	void (*err_handler)(struct sk_buff *skb, u32 info);
	unsigned int no_policy : 1, netns_ok : 1, icmp_strict_tag_validation : 1;
};

/* A transport protocol's (or inner header's) segmentation and receive-offload callbacks. */
struct net_offload {
	struct offload_callbacks callbacks;
	unsigned int flags; /* INET6_PROTO_GSO_EXTHDR: an extension header offload steps over */
};
#define INET6_PROTO_GSO_EXTHDR 0x1

/* Flags of a socket-switch entry. */
#define INET_PROTOSW_REUSE	0x01
#define INET_PROTOSW_PERMANENT	0x02
#define INET_PROTOSW_ICSK	0x04

struct inet_protosw {
	struct list_head list;
	unsigned short type;
	unsigned short protocol;
	struct proto *prot;
	const struct proto_ops *ops;
	unsigned char flags;
};

#define MAX_INET_PROTOS IPPROTO_MAX

extern "C" const struct net_protocol *inet_protos[MAX_INET_PROTOS];
extern "C" const struct net_offload *inet_offloads[MAX_INET_PROTOS];
/* The socket calls of IPv4 datagram sockets, for protocols registered outside af_inet. */
extern "C" const struct proto_ops inet_dgram_ops;
/* Those of IPv4 stream sockets, which an IPv6 connection to an IPv4 peer may become. */
extern "C" const struct proto_ops inet_stream_ops;

#ifdef __cplusplus
extern "C" {
#endif
int inet_add_protocol(const struct net_protocol *prot, unsigned char num);
int inet_del_protocol(const struct net_protocol *prot, unsigned char num);
int inet_add_offload(const struct net_offload *prot, unsigned char num);
/* The IPv4 and TCP layers of segmentation and receive offload. */
struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int inet_gro_complete(struct sk_buff *skb, int nhoff);
struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int tcp_gro_complete(struct sk_buff *skb);
int tcpv4_offload_init(void);
int udpv4_offload_init(void);
int tcpv6_offload_init(void);
int udpv6_offload_init(void);
int udpv6_offload_exit(void);
/* The IPv6 next-header offload table: transport protocols and the extension headers stepped over. */
extern const struct net_offload *inet6_offloads[MAX_INET_PROTOS];
int inet6_add_offload(const struct net_offload *prot, unsigned char num);
int inet6_del_offload(const struct net_offload *prot, unsigned char num);
struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **ipv6_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int ipv6_gro_complete(struct sk_buff *skb, int nhoff);
int inet_del_offload(const struct net_offload *prot, unsigned char num);
void inet_register_protosw(struct inet_protosw *p);
void inet_unregister_protosw(struct inet_protosw *p);
/* 0, -EINVAL for a socket type past the switch, -EPERM where a permanent entry holds the protocol. */
int inet_protosw_add(struct list_head *sw, spinlock_t *lock, const char *who, struct inet_protosw *p);
void inet_protosw_del(spinlock_t *lock, const char *who, struct inet_protosw *p);
int inet_protosw_lookup(struct net *net, struct socket *sock, struct list_head *sw, int family, int *protocol,
			int kern, struct proto **prot, unsigned char *flags);
#ifdef __cplusplus
}
#endif
