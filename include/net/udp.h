/* UDP over IPv4: the socket table, the protocol record and the receive and error handlers. */
#pragma once
#include <net/inet_sock.h>
#include <uapi/varno/udp.h>

struct sk_buff;
struct file;
struct socket;
struct poll_table_struct;

struct udp_sock {
	struct inet_sock inet;
	int pending;
	unsigned int corkflag;
	u16 len;
};

static inline struct udp_sock *udp_sk(const struct sock *sk)
{
	return (struct udp_sock *)sk;
}

static inline struct udphdr *udp_hdr(const struct sk_buff *skb)
{
	return (struct udphdr *)skb_transport_header(skb);
}

extern "C" struct proto udp_prot;

#ifdef __cplusplus
extern "C" {
#endif
int udp_rcv(struct sk_buff *skb);
void udp_err(struct sk_buff *skb, u32 info);
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
void udp_init(void);
/* The port table, shared with UDP over IPv6. */
int udp_lib_get_port(struct sock *sk, unsigned short snum, bool (*conflict)(const struct sock *, const struct sock *));
void udp_lib_unhash(struct sock *sk);
int udp_lib_hash(struct sock *sk);
struct sock *udp_lib_lookup_best(struct net *net, unsigned short hnum, int (*score)(struct sock *sk, const void *key),
				 const void *key);
struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif);
#ifdef __cplusplus
}
#endif
