/*
 * The ESP engine (one authenc AEAD transform of an association's two
 * algorithms), shared by the IPv4 and IPv6 transform types:
 * the operations of an xfrm_type for protocol 50.
 */
#pragma once
#include <net/xfrm.h>

int esp_init_state(struct xfrm_state *x);
void esp_destroy(struct xfrm_state *x);
int esp_input(struct xfrm_state *x, struct sk_buff *skb);
int esp_output(struct xfrm_state *x, struct sk_buff *skb);
u32 esp_get_mtu(struct xfrm_state *x, int mtu);
