/*
 * Hardware-address lists of a device: the unicast filter and multicast
 * lists, and the receive-mode update that hands them to the driver.
 */
#include "dev_internal.h"
#include <varno/slab.h>
#include <varno/rculist.h>

namespace {

void __hw_addr_flush(struct netdev_hw_addr_list *list)
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		list_del_rcu(&ha->list);
		kfree_rcu(ha, rcu_head);
	}
	list->count = 0;
}

void __dev_set_rx_mode(struct net_device *dev)
{
	if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
		return;
	if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
		if (dev->uc.count > 0 && !dev->uc_promisc) {
			dev->flags |= IFF_PROMISC;
			dev->promiscuity++;
			dev->uc_promisc = true;
		} else if (dev->uc.count == 0 && dev->uc_promisc) {
			if (--dev->promiscuity == 0)
				dev->flags &= ~IFF_PROMISC;
			dev->uc_promisc = false;
		}
	}
	if (dev->netdev_ops && dev->netdev_ops->ndo_set_rx_mode)
		dev->netdev_ops->ndo_set_rx_mode(dev);
}

} // namespace

extern "C" {

void dev_uc_flush(struct net_device *dev)
{
	spin_lock_bh(&dev->addr_list_lock);
	__hw_addr_flush(&dev->uc);
	spin_unlock_bh(&dev->addr_list_lock);
}

void dev_mc_flush(struct net_device *dev)
{
	spin_lock_bh(&dev->addr_list_lock);
	__hw_addr_flush(&dev->mc);
	spin_unlock_bh(&dev->addr_list_lock);
}

void dev_set_rx_mode(struct net_device *dev)
{
	spin_lock_bh(&dev->addr_list_lock);
	__dev_set_rx_mode(dev);
	spin_unlock_bh(&dev->addr_list_lock);
}

} // extern "C"
