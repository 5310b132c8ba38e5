/* Ping sockets: unprivileged ICMP echo over datagram sockets. */
#pragma once
#include <net/inet_sock.h>

struct sk_buff;
struct msghdr;
struct in6_addr;
struct net;

struct file_operations;
extern "C" struct proto ping_prot;

#ifdef __cplusplus
extern "C" {
#endif
bool ping_rcv(struct sk_buff *skb);
void ping_err(struct sk_buff *skb, int offset, u32 info);
void ping_init(void);
/* A ping listing's file in the namespace's /proc/net (icmp, icmp6). */
int ping_proc_register(struct net *net, const char *name, const struct file_operations *fops);
/* The identifier table, shared with IPv6 echo sockets. */
int ping_get_port(struct sock *sk, unsigned short ident);
int ping_hash(struct sock *sk);
void ping_unhash(struct sock *sk);
int ping_init_sock(struct sock *sk);
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len);
struct sock *ping_lookup_v6(struct net *net, u16 ident, const struct in6_addr *daddr, int dif);
#ifdef __cplusplus
}
#endif
