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

struct net_offload;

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

#ifdef __cplusplus
extern "C" {
#endif
int inet_add_protocol(const struct net_protocol *prot, unsigned char num);
int inet_del_protocol(const struct net_protocol *prot, unsigned char num);
int inet_add_offload(const struct net_offload *prot, unsigned char num);
int inet_del_offload(const struct net_offload *prot, unsigned char num);
void inet_register_protosw(struct inet_protosw *p);
void inet_unregister_protosw(struct inet_protosw *p);
void inet_protosw_add(struct list_head *sw, spinlock_t *lock, const char *who, struct inet_protosw *p);
void inet_protosw_del(spinlock_t *lock, const char *who, struct inet_protosw *p);
int inet_protosw_lookup(struct net *net, struct socket *sock, struct list_head *sw, int family, int *protocol,
			int kern, struct proto **prot, unsigned char *flags);
#ifdef __cplusplus
}
#endif
