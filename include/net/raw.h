/* Raw IPv4 sockets: the protocol record, delivery of copies and ICMP errors. */
#pragma once
#include <net/inet_sock.h>
#include <uapi/varno/icmp.h>

struct sk_buff;

struct raw_sock {
	struct inet_sock inet;
	struct icmp_filter filter;
};

static inline struct raw_sock *raw_sk(const struct sock *sk)
{
	return (struct raw_sock *)sk;
}

extern "C" struct proto raw_prot;

#define SOL_RAW 255

#ifdef __cplusplus
extern "C" {
#endif
/* Give every matching raw socket a copy; 1 when one took it. */
int raw_local_deliver(struct sk_buff *skb, int protocol);
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);
void raw_init(void);
#ifdef __cplusplus
}
#endif
