/* IPv4's part of netfilter: routing a rewritten packet again and checksums at the hooks. */
#pragma once
#include <varno/types.h>

struct net;
struct sk_buff;

#ifdef __cplusplus
extern "C" {
#endif
/* Route a locally sent packet again after its addresses or mark changed; addr_type 0: classify the source. */
int ip_route_me_harder(struct net *net, struct sk_buff *skb, unsigned int addr_type);
/* The folded transport checksum from dataoff on: 0 when good or trusted. */
__sum16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
#ifdef __cplusplus
}
#endif
