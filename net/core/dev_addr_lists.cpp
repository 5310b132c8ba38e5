/*
 * Hardware-address lists of a device: its own addresses, the unicast
 * filter and the multicast list. Each address of one kind is one entry
 * with a reference count; the global reference (taken by users outside the
 * kernel) is held at most once. The receive-mode update hands the lists to
 * the driver.
 */
#include "dev_internal.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>

namespace {

int __hw_addr_create_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
			unsigned char addr_type, bool global, bool sync)
{
	auto *ha = (struct netdev_hw_addr *)kzalloc(sizeof(struct netdev_hw_addr), GFP_ATOMIC);

	if (!ha)
		return -ENOMEM;
	memcpy(ha->addr, addr, addr_len);
	ha->type = addr_type;
	ha->refcount = 1;
	ha->global_use = global;
	ha->synced = sync ? 1 : 0;
	ha->sync_cnt = 0;
	list_add_tail_rcu(&ha->list, &list->list);
	list->count++;
	return 0;
}

int __hw_addr_add_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
		     unsigned char addr_type, bool global, bool sync, int sync_count)
{
	struct netdev_hw_addr *ha;

	if (addr_len > MAX_ADDR_LEN)
		return -EINVAL;
	list_for_each_entry(ha, &list->list, list) {
		if (memcmp(ha->addr, addr, addr_len) || ha->type != addr_type)
			continue;
		if (global) {
			/* One global reference at most. */
			if (ha->global_use)
				return 0;
			ha->global_use = true;
		}
		if (sync) {
			if (ha->synced && sync_count)
				return -EEXIST;
			ha->synced++;
		}
		ha->refcount++;
		return 0;
	}
	return __hw_addr_create_ex(list, addr, addr_len, addr_type, global, sync);
}

int __hw_addr_del_entry(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha, bool global,
			bool sync)
{
	if (global && !ha->global_use)
		return -ENOENT;
	if (sync && !ha->synced)
		return -ENOENT;
	if (global)
		ha->global_use = false;
	if (sync)
		ha->synced--;
	if (--ha->refcount)
		return 0;
	list_del_rcu(&ha->list);
	kfree_rcu(ha, rcu_head);
	list->count--;
	return 0;
}

int __hw_addr_del_ex(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
		     unsigned char addr_type, bool global, bool sync)
{
	struct netdev_hw_addr *ha;

	list_for_each_entry(ha, &list->list, list) {
		if (!memcmp(ha->addr, addr, addr_len) && (ha->type == addr_type || !addr_type))
			return __hw_addr_del_entry(list, ha, global, sync);
	}
	return -ENOENT;
}

/* Drops one plain reference of an entry on its own list (the last removes it). */
void hw_addr_put(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha)
{
	__hw_addr_del_entry(list, ha, false, false);
}

/* The plain forms: not global, not from a sync. */
int __hw_addr_add(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char addr_type)
{
	return __hw_addr_add_ex(list, addr, addr_len, addr_type, false, false, 0);
}

int __hw_addr_del(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char addr_type)
{
	return __hw_addr_del_ex(list, addr, addr_len, addr_type, false, false);
}

} // namespace

extern "C" {

int __hw_addr_sync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr *ha, int addr_len)
{
	int err = __hw_addr_add_ex(to_list, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt);

	if (err && err != -EEXIST)
		return err;
	if (!err) {
		ha->sync_cnt++;
		ha->refcount++;
	}
	return 0;
}

void __hw_addr_unsync_one(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
			  struct netdev_hw_addr *ha, int addr_len)
{
	if (__hw_addr_del_ex(to_list, ha->addr, addr_len, ha->type, false, true))
		return;
	ha->sync_cnt--;
	hw_addr_put(from_list, ha);
}

int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	int err;

	list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
		if (!ha->sync_cnt) {
			err = __hw_addr_sync_one(to_list, ha, addr_len);
			if (err)
				return err;
		} else if (ha->refcount == 1) {
			__hw_addr_unsync_one(to_list, from_list, ha, addr_len);
		}
	}
	return 0;
}
EXPORT_SYMBOL(__hw_addr_sync);

int __hw_addr_sync_multiple(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
			    int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	int err;

	list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
		if (ha->sync_cnt == ha->refcount) {
			__hw_addr_unsync_one(to_list, from_list, ha, addr_len);
		} else {
			err = __hw_addr_sync_one(to_list, ha, addr_len);
			if (err)
				return err;
		}
	}
	return 0;
}

void __hw_addr_unsync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &from_list->list, list)
		if (ha->sync_cnt)
			__hw_addr_unsync_one(to_list, from_list, ha, addr_len);
}
EXPORT_SYMBOL(__hw_addr_unsync);

int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *, const unsigned char *),
		       int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;
	int err;

	/* What every user has deleted leaves the filter first; a refusing driver keeps it for later. */
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt || ha->refcount != 1)
			continue;
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		hw_addr_put(list, ha);
	}
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (ha->sync_cnt)
			continue;
		err = sync(dev, ha->addr);
		if (err)
			return err;
		ha->sync_cnt++;
		ha->refcount++;
	}
	return 0;
}
EXPORT_SYMBOL(__hw_addr_sync_dev);

void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt)
			continue;
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		hw_addr_put(list, ha);
	}
}
EXPORT_SYMBOL(__hw_addr_unsync_dev);

} // extern "C"

namespace {

void __dev_set_rx_mode(struct net_device *dev);

/* to's address-list lock, nested inside from's: a stacked device names its nesting level. */
void addr_lock_nested(struct net_device *to)
{
	int subclass = 1; /* one level below the caller's */

	if (to->netdev_ops && to->netdev_ops->ndo_get_lock_subclass)
		subclass = to->netdev_ops->ndo_get_lock_subclass(to);
	spin_lock_nested(&to->addr_list_lock, subclass);
	(void)subclass;
}

/* Mirrors from's list into to's (from's lock held by the caller). */
int dev_list_sync(struct net_device *to, struct netdev_hw_addr_list *to_list, struct net_device *from,
		  struct netdev_hw_addr_list *from_list, bool multiple)
{
	int err;

	if (to->addr_len != from->addr_len)
		return -EINVAL;
	addr_lock_nested(to);
	err = multiple ? __hw_addr_sync_multiple(to_list, from_list, to->addr_len)
		       : __hw_addr_sync(to_list, from_list, to->addr_len);
	if (!err)
		__dev_set_rx_mode(to);
	spin_unlock(&to->addr_list_lock);
	return err;
}

void dev_list_unsync(struct net_device *to, struct netdev_hw_addr_list *to_list, struct net_device *from,
		     struct netdev_hw_addr_list *from_list)
{
	if (to->addr_len != from->addr_len)
		return;
	spin_lock_bh(&from->addr_list_lock);
	addr_lock_nested(to);
	__hw_addr_unsync(to_list, from_list, to->addr_len);
	__dev_set_rx_mode(to);
	spin_unlock(&to->addr_list_lock);
	spin_unlock_bh(&from->addr_list_lock);
}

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
		/* A reference that could not be taken is not dropped later. */
		if (dev->uc.count > 0 && !dev->uc_promisc) {
			if (!dev_adjust_promiscuity(dev, 1))
				dev->uc_promisc = true;
		} else if (dev->uc.count == 0 && dev->uc_promisc) {
			dev_adjust_promiscuity(dev, -1);
			dev->uc_promisc = false;
		}
	}
	if (dev->netdev_ops && dev->netdev_ops->ndo_set_rx_mode)
		dev->netdev_ops->ndo_set_rx_mode(dev);
}

/* An add or delete on one of the filter lists, then the receive-mode update. */
int dev_list_change(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
		    unsigned char type, bool add, bool global)
{
	int err;

	spin_lock_bh(&dev->addr_list_lock);
	if (add)
		err = __hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, 0);
	else
		err = __hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
	if (!err)
		__dev_set_rx_mode(dev);
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}

/* An add that fails when the address is already on the list. */
int dev_list_add_excl(struct net_device *dev, struct netdev_hw_addr_list *list, const unsigned char *addr,
		      unsigned char type)
{
	struct netdev_hw_addr *ha;
	int err;

	spin_lock_bh(&dev->addr_list_lock);
	list_for_each_entry(ha, &list->list, list) {
		if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type) {
			err = -EEXIST;
			goto out;
		}
	}
	err = __hw_addr_create_ex(list, addr, dev->addr_len, type, true, false);
	if (!err)
		__dev_set_rx_mode(dev);
out:
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}

} // namespace

extern "C" {

void __hw_addr_init(struct netdev_hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
}

int dev_addr_init(struct net_device *dev)
{
	static const unsigned char zero[MAX_ADDR_LEN] = {};

	__hw_addr_init(&dev->dev_addrs);
	int err = __hw_addr_add(&dev->dev_addrs, zero, MAX_ADDR_LEN, HWADDR_TYPE_LAN);
	if (!err)
		dev->dev_addr = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list)->addr;
	return err;
}

void dev_addr_flush(struct net_device *dev)
{
	__hw_addr_flush(&dev->dev_addrs);
	dev->dev_addr = nullptr;
}

int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
	ASSERT_RTNL();
	int err = __hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}
EXPORT_SYMBOL(dev_addr_add);

int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
	ASSERT_RTNL();
	/*
	 * The current address stays while it is its only holder; kind 0 matches
	 * it as the deletion below would (dev_addr points into that entry).
	 */
	struct netdev_hw_addr *ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
	if (!memcmp(ha->addr, addr, dev->addr_len) && (ha->type == addr_type || !addr_type) && ha->refcount == 1)
		return -ENOENT;
	int err = __hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}
EXPORT_SYMBOL(dev_addr_del);

int dev_uc_add(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_change(dev, &dev->uc, addr, HWADDR_TYPE_UNICAST, true, false);
}
EXPORT_SYMBOL(dev_uc_add);

int dev_uc_del(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_change(dev, &dev->uc, addr, HWADDR_TYPE_UNICAST, false, false);
}
EXPORT_SYMBOL(dev_uc_del);

int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_add_excl(dev, &dev->uc, addr, HWADDR_TYPE_UNICAST);
}
EXPORT_SYMBOL(dev_uc_add_excl);

} // extern "C"

namespace {

/* A multicast address joined or left, by the kernel (global) or by a user of the address. */
int __dev_mc_add(struct net_device *dev, const unsigned char *addr, bool global)
{
	return dev_list_change(dev, &dev->mc, addr, HWADDR_TYPE_MULTICAST, true, global);
}

int __dev_mc_del(struct net_device *dev, const unsigned char *addr, bool global)
{
	return dev_list_change(dev, &dev->mc, addr, HWADDR_TYPE_MULTICAST, false, global);
}

} // namespace

extern "C" {

int dev_mc_add(struct net_device *dev, const unsigned char *addr)
{
	return __dev_mc_add(dev, addr, false);
}
EXPORT_SYMBOL(dev_mc_add);

int dev_mc_del(struct net_device *dev, const unsigned char *addr)
{
	return __dev_mc_del(dev, addr, false);
}
EXPORT_SYMBOL(dev_mc_del);

int dev_mc_add_global(struct net_device *dev, const unsigned char *addr)
{
	return __dev_mc_add(dev, addr, true);
}
EXPORT_SYMBOL(dev_mc_add_global);

int dev_mc_del_global(struct net_device *dev, const unsigned char *addr)
{
	return __dev_mc_del(dev, addr, true);
}
EXPORT_SYMBOL(dev_mc_del_global);

int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr)
{
	return dev_list_add_excl(dev, &dev->mc, addr, HWADDR_TYPE_MULTICAST);
}
EXPORT_SYMBOL(dev_mc_add_excl);

/* Empty filter lists for a new device. */
void dev_uc_init(struct net_device *dev)
{
	__hw_addr_init(&dev->uc);
	dev->uc_promisc = false;
}
EXPORT_SYMBOL(dev_uc_init);

void dev_mc_init(struct net_device *dev)
{
	__hw_addr_init(&dev->mc);
}
EXPORT_SYMBOL(dev_mc_init);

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

int dev_uc_sync(struct net_device *to, struct net_device *from)
{
	return dev_list_sync(to, &to->uc, from, &from->uc, false);
}
EXPORT_SYMBOL(dev_uc_sync);

int dev_uc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return dev_list_sync(to, &to->uc, from, &from->uc, true);
}
EXPORT_SYMBOL(dev_uc_sync_multiple);

void dev_uc_unsync(struct net_device *to, struct net_device *from)
{
	dev_list_unsync(to, &to->uc, from, &from->uc);
}
EXPORT_SYMBOL(dev_uc_unsync);

int dev_mc_sync(struct net_device *to, struct net_device *from)
{
	return dev_list_sync(to, &to->mc, from, &from->mc, false);
}
EXPORT_SYMBOL(dev_mc_sync);

int dev_mc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return dev_list_sync(to, &to->mc, from, &from->mc, true);
}
EXPORT_SYMBOL(dev_mc_sync_multiple);

void dev_mc_unsync(struct net_device *to, struct net_device *from)
{
	dev_list_unsync(to, &to->mc, from, &from->mc);
}
EXPORT_SYMBOL(dev_mc_unsync);

void dev_set_rx_mode(struct net_device *dev)
{
	spin_lock_bh(&dev->addr_list_lock);
	__dev_set_rx_mode(dev);
	spin_unlock_bh(&dev->addr_list_lock);
}

} // extern "C"
