/* ICMP for IPv4: receive, error sending, and the unreachable codes' socket errors. */
#pragma once
#include <varno/types.h>
#include <uapi/varno/icmp.h>

struct sk_buff;

struct icmp_err {
	int errno_;
	unsigned int fatal : 1;
};
extern "C" const struct icmp_err icmp_err_convert[NR_ICMP_UNREACH + 1];

static inline struct icmphdr *icmp_hdr(const struct sk_buff *skb);

#ifdef __cplusplus
extern "C" {
#endif
int icmp_rcv(struct sk_buff *skb);
/* One sent message of this type, for the ICMP counters. */
void icmp_out_count(struct net *net, unsigned char type);
void icmp_err(struct sk_buff *skb, u32 info);
/* Answer skb_in with an error of type and code (info: the gateway, pointer or MTU). */
void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info);
/* The system-wide bucket every rate-limited ICMP message (v4 and v6) passes. */
bool icmp_global_allow(void);
extern int sysctl_icmp_msgs_per_sec;
extern int sysctl_icmp_msgs_burst;
void icmp_init(void);
#ifdef __cplusplus
}
#endif

#include <varno/skbuff.h>
static inline struct icmphdr *icmp_hdr(const struct sk_buff *skb)
{
	return (struct icmphdr *)skb_transport_header(skb);
}
