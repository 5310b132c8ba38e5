/* ARP: the IPv4 neighbour table and the address resolution protocol of broadcast links. */
#pragma once
#include <varno/types.h>
#include <varno/neighbour.h>
#include <varno/netdevice.h>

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
