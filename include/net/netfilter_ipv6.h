/* IPv6's part of netfilter: the operations modules reach through nf_ipv6_ops, re-routing and checksums. */
#pragma once
#include <varno/types.h>
#include <varno/rcupdate.h>

struct net;
struct sk_buff;
struct sock;
struct in6_addr;
struct net_device;

/* What netfilter modules may ask of IPv6 without linking against it; set while the family is up. */
struct nf_ipv6_ops {
	int (*chk_addr)(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
	void (*route_input)(struct sk_buff *skb);
	int (*fragment)(struct net *net, struct sock *sk, struct sk_buff *skb,
			int (*output)(struct net *, struct sock *, struct sk_buff *));
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct nf_ipv6_ops __rcu *nf_ipv6_ops;
/* Route a locally sent packet again after its addresses or mark changed: 0 or an error. */
int ip6_route_me_harder(struct net *net, struct sk_buff *skb);
/* The folded transport checksum from dataoff on: 0 when good or trusted. */
__sum16 nf_ip6_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
int ipv6_netfilter_init(void);
void ipv6_netfilter_fini(void);
#ifdef __cplusplus
}
#endif
