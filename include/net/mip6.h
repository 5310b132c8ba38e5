/*
 * Mobile IPv6: the mobility header as the raw sockets of protocol 135 see
 * it, and the message types whose minimum lengths the receive check knows.
 */
#pragma once
#include <varno/types.h>

/* The mobility header's first six bytes; the message follows. */
struct ip6_mh {
	u8 ip6mh_proto;	 /* the payload protocol: always 59, none */
	u8 ip6mh_hdrlen; /* in 8-byte units, the first 8 not counted */
	u8 ip6mh_type;
	u8 ip6mh_reserved;
	u16 ip6mh_cksum;
	u8 data[0];
} __attribute__((packed));

#define IP6_MH_TYPE_BRR		0 /* binding refresh request */
#define IP6_MH_TYPE_HOTI	1 /* home test init */
#define IP6_MH_TYPE_COTI	2 /* care-of test init */
#define IP6_MH_TYPE_HOT		3 /* home test */
#define IP6_MH_TYPE_COT		4 /* care-of test */
#define IP6_MH_TYPE_BU		5 /* binding update */
#define IP6_MH_TYPE_BACK	6 /* binding acknowledgement */
#define IP6_MH_TYPE_BERROR	7 /* binding error */
#define IP6_MH_TYPE_MAX		IP6_MH_TYPE_BERROR

struct sock;
struct sk_buff;

#ifdef __cplusplus
extern "C" {
#endif
/* The raw-socket check of a received mobility header: 0 delivers, -1 ends the delivery. */
int mip6_mh_filter(struct sock *sk, struct sk_buff *skb);
/* Takes the types and the filter away again (never run: the unit is part of the image). */
void mip6_fini(void);
#ifdef __cplusplus
}
#endif
