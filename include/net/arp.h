/* ARP: the IPv4 neighbour table and the address resolution protocol of broadcast links. */
#pragma once
#include <varno/types.h>
#include <varno/neighbour.h>
#include <varno/netdevice.h>
#include <net/route.h>

struct net;
struct sk_buff;

static inline u32 arp_hashfn(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	u32 key = *(const u32 *)pkey;
	u32 val = key ^ (u32)((unsigned long)dev ^ ((unsigned long)dev >> 32));

	return val * hash_rnd[0];
}

#ifdef __cplusplus
extern "C" {
#endif
extern struct neigh_table arp_tbl;
#ifdef __cplusplus
}
#endif

/*
 * The ARP entry for (dev, key) without taking a reference: for callers
 * with bottom halves off inside an RCU read section, which keeps the entry.
 */
static __always_inline struct neighbour *__ipv4_neigh_lookup_noref(struct net_device *dev, u32 key)
{
	struct neigh_hash_table *nht = rcu_dereference_bh(arp_tbl.nht);
	u32 hash_val = arp_hashfn(&key, dev, nht->hash_rnd) >> (32 - nht->hash_shift);

	for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[hash_val]); n;
	     n = rcu_dereference_bh(n->next)) {
		if (n->dev == dev && *(const u32 *)n->primary_key == key)
			return n;
	}
	return nullptr;
}

/*
 * A sender of a datagram to daddr over rt heard from the other end: the
 * next hop's entry is fresh without a probe. Loop-back and point-to-point
 * links have no entry of their own for a next hop.
 */
static inline void ipv4_confirm_neigh(const struct rtable *rt, __be32 daddr)
{
	struct net_device *dev = rt->dst.dev;
	__be32 nexthop = rt_nexthop(rt, daddr);

	if (!(dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)))
		neigh_confirm_key(&arp_tbl, &nexthop, dev);
}

#ifdef __cplusplus
extern "C" {
#endif
void arp_init(void);
int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
			   const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw);
void arp_xmit(struct sk_buff *skb);
int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir);
int arp_ioctl(struct net *net, unsigned int cmd, void __user *arg);
int arp_ifdown(struct net_device *dev);
#ifdef __cplusplus
}
#endif
