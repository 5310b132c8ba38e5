/*
 * Layer-3 master devices: a master groups its slaves into a routing domain
 * of its own table. These answer, for any device, which master it belongs
 * to and which table that master uses, and steer flows into it.
 */
#pragma once
#include <varno/netdevice.h>
#include <net/flow.h>

struct dst_entry;
struct sk_buff;
struct fib_lookup_arg;

/* A master's operations (net_device::l3mdev_ops). */
struct l3mdev_ops {
	u32 (*l3mdev_fib_table)(const struct net_device *dev);
	struct sk_buff *(*l3mdev_l3_rcv)(struct net_device *dev, struct sk_buff *skb, u16 proto);
	struct sk_buff *(*l3mdev_l3_out)(struct net_device *dev, struct sock *sk, struct sk_buff *skb, u16 proto);
	struct dst_entry *(*l3mdev_link_scope_lookup)(const struct net_device *dev, struct flowi6 *fl6);
};

static inline bool netif_is_l3_master(const struct net_device *dev)
{
	return dev->priv_flags & IFF_L3MDEV_MASTER;
}

static inline bool netif_is_l3_slave(const struct net_device *dev)
{
	return dev->priv_flags & IFF_L3MDEV_SLAVE;
}

/* Whether ifindex is a layer-3 master of net; the caller holds the RCU read lock. */
static inline bool netif_index_is_l3_master(struct net *net, int ifindex)
{
	const struct net_device *dev = dev_get_by_index_rcu(net, ifindex);

	return dev && netif_is_l3_master(dev);
}

extern "C" {
int l3mdev_master_ifindex_rcu(const struct net_device *dev);
u32 l3mdev_fib_table_rcu(const struct net_device *dev);
u32 l3mdev_fib_table_by_index(struct net *net, int ifindex);
struct dst_entry *l3mdev_link_scope_lookup(struct net *net, struct flowi6 *fl6);
int l3mdev_fib_rule_match(struct net *net, struct flowi *fl, struct fib_lookup_arg *arg);
void l3mdev_update_flow(struct net *net, struct flowi *fl);
}
