/*
 * The IPComp engine (RFC 3173), shared by the IPv4 and IPv6 transform
 * types: the operations of an xfrm_type for protocol 108.
 */
#pragma once
#include <net/xfrm.h>

int ipcomp_init_state(struct xfrm_state *x);
void ipcomp_destroy(struct xfrm_state *x);
int ipcomp_input(struct xfrm_state *x, struct sk_buff *skb);
int ipcomp_output(struct xfrm_state *x, struct sk_buff *skb);
