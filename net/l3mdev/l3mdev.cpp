/*
 * Which layer-3 master a device belongs to and which table it uses. No
 * master driver is part of the system: without one, every answer is "none".
 */
#include <net/l3mdev.h>
#include <net/fib_rules.h>
#include <varno/export.h>
#include <varno/rcupdate.h>

extern "C" {

// The caller must hold the RCU read lock. With master 7 and slave 3, either device gives 7; 0
// means no master.
int l3mdev_master_ifindex_rcu(const struct net_device *dev)
{
	if (!dev)
		return 0;
	if (netif_is_l3_master(dev))
		return dev->ifindex;
	if (netif_is_l3_slave(dev)) {
		struct net_device *master = netdev_master_upper_dev_get_rcu(const_cast<struct net_device *>(dev));
		// The slave flag and the link to the master are separate facts, so the master may be
		// absent even here.
		return master ? master->ifindex : 0;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(l3mdev_master_ifindex_rcu);

// A master answers through its own callback and a slave through its master's. Where a link or
// callback is missing the result is 0, meaning no table. The caller holds the RCU read lock.
u32 l3mdev_fib_table_rcu(const struct net_device *dev)
{
	if (!dev)
		return 0;
	if (netif_is_l3_master(dev))
		return dev->l3mdev_ops && dev->l3mdev_ops->l3mdev_fib_table ? dev->l3mdev_ops->l3mdev_fib_table(dev)
									      : 0;
	if (netif_is_l3_slave(dev)) {
		const struct net_device *master =
			netdev_master_upper_dev_get_rcu(const_cast<struct net_device *>(dev));
		if (master && master->l3mdev_ops && master->l3mdev_ops->l3mdev_fib_table)
			return master->l3mdev_ops->l3mdev_fib_table(master);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(l3mdev_fib_table_rcu);

u32 l3mdev_fib_table_by_index(struct net *net, int ifindex)
{
	u32 tb_id = 0;

	if (!ifindex)
		return 0;
	// The lock covers both the device lookup and the callback; only a plain number leaves the
	// section.
	rcu_read_lock();
	if (struct net_device *dev = dev_get_by_index_rcu(net, ifindex))
		tb_id = l3mdev_fib_table_rcu(dev);
	rcu_read_unlock();
	return tb_id;
}
EXPORT_SYMBOL_GPL(l3mdev_fib_table_by_index);

struct dst_entry *l3mdev_link_scope_lookup(struct net *net, struct flowi6 *fl6)
{
	struct dst_entry *dst = nullptr;

	if (!fl6->flowi6_oif)
		return nullptr;
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, fl6->flowi6_oif);
	if (dev && netif_is_l3_slave(dev))
		dev = netdev_master_upper_dev_get_rcu(dev);
	// dev is tested again because the step from slave to master may have made it null.
	if (dev && netif_is_l3_master(dev) && dev->l3mdev_ops && dev->l3mdev_ops->l3mdev_link_scope_lookup)
		dst = dev->l3mdev_ops->l3mdev_link_scope_lookup(dev, fl6);
	rcu_read_unlock();
	return dst;
}
EXPORT_SYMBOL_GPL(l3mdev_link_scope_lookup);

// Only a master's own index matches here, not a slave's; l3mdev_update_flow() is what turns a
// slave's index into its master's. The outgoing device is tried first, and arg->table is written
// only when the result is 1.
int l3mdev_fib_rule_match(struct net *net, struct flowi *fl, struct fib_lookup_arg *arg)
{
	const int ifindexes[] = { fl->u.__fl_common.flowic_oif, fl->u.__fl_common.flowic_iif };
	int rc = 0;

	rcu_read_lock();
	for (int ifindex : ifindexes) {
		struct net_device *dev = dev_get_by_index_rcu(net, ifindex);

		if (dev && netif_is_l3_master(dev) && dev->l3mdev_ops && dev->l3mdev_ops->l3mdev_fib_table) {
			arg->table = dev->l3mdev_ops->l3mdev_fib_table(dev);
			rc = 1;
			break;
		}
	}
	rcu_read_unlock();
	return rc;
}

// Replaces a slave's index with its master's, outgoing before incoming, and stops at the first
// that has a master. With slave 3 under master 7, an outgoing 3 becomes 7 and the incoming index
// is left as it was.
void l3mdev_update_flow(struct net *net, struct flowi *fl)
{
	struct flowi_common *c = &fl->u.__fl_common;

	rcu_read_lock();
	int *slots[] = { &c->flowic_oif, &c->flowic_iif };
	for (int *slot : slots) {
		if (!*slot)
			continue;
		// An index whose device is gone gives a null device and so 0, and the next slot is tried.
		int ifindex = l3mdev_master_ifindex_rcu(dev_get_by_index_rcu(net, *slot));
		if (ifindex) {
			*slot = ifindex;
			// The index now names the master, while next hops lie on its slaves, so the route
			// lookup must not insist that the two agree. A flow that already named the master gets
			// the flag too.
			c->flowic_flags |= FLOW_F_SKIP_NEXTHOP_OIF;
			break;
		}
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(l3mdev_update_flow);

} // extern "C"
