/*
 * The stacking graph of network devices: who sits directly above and below
 * each device (adj_list) and who at any depth (all_adj_list). Every link is
 * a pair of records, the upper device in the lower one's upper list and the
 * lower device in the upper one's lower list, with a count of the paths it
 * stands for. Writers hold the rtnl lock; readers walk the lists under it or
 * under RCU. A master is always the first entry of the direct upper list.
 */
#include "dev_internal.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <varno/net_namespace.h>

/* One adjacent device in one of a device's four lists. */
struct netdev_adjacent {
	struct net_device *dev;
	bool master;
	u16 ref_nr; /* the paths this adjacency stands for */
	void *private_;
	struct list_head list;
	struct rcu_head rcu;
};

namespace {

struct netdev_adjacent *adj_find(struct net_device *adj_dev, struct list_head *adj_list)
{
	struct netdev_adjacent *adj;

	list_for_each_entry(adj, adj_list, list)
		if (adj->dev == adj_dev)
			return adj;
	return nullptr;
}

struct netdev_adjacent *adj_first_rcu(struct list_head *head)
{
	struct list_head *first = READ_ONCE(head->next);

	return first == head ? nullptr : list_entry(first, struct netdev_adjacent, list);
}

bool adj_is_direct(struct net_device *dev, struct list_head *list)
{
	return list == &dev->adj_list.upper || list == &dev->adj_list.lower;
}

/* "upper_NAME" or "lower_NAME": 6 + 16 characters. */
void adj_link_name(char *buf, size_t len, struct net_device *dev, struct net_device *adj_dev,
		   struct list_head *list)
{
	snprintf(buf, len, list == &dev->adj_list.upper ? "upper_%s" : "lower_%s", adj_dev->name);
}

bool adj_sysfs_wanted(struct net_device *dev, struct net_device *adj_dev, struct list_head *list)
{
	return adj_is_direct(dev, list) && net_eq(dev_net(dev), dev_net(adj_dev)) &&
	       dev->reg_state == NETREG_REGISTERED;
}

int adj_insert(struct net_device *dev, struct net_device *adj_dev, u16 ref_nr,
	       struct list_head *dev_list, void *private_, bool master)
{
	struct netdev_adjacent *adj = adj_find(adj_dev, dev_list);
	bool linked = false;
	int ret;

	if (adj) {
		adj->ref_nr = (u16)(adj->ref_nr + ref_nr);
		return 0;
	}
	adj = static_cast<struct netdev_adjacent *>(kmalloc(sizeof(*adj), GFP_KERNEL));
	if (!adj)
		return -ENOMEM;
	adj->dev = adj_dev;
	adj->master = master;
	adj->ref_nr = ref_nr;
	adj->private_ = private_;
	dev_hold(adj_dev);
	pr_debug("dev_hold for %s, because of link added from %s to %s\n", adj_dev->name, dev->name,
		 adj_dev->name);

	if (adj_sysfs_wanted(dev, adj_dev, dev_list)) {
		ret = netdev_adjacent_sysfs_add(dev, adj_dev, dev_list);
		if (ret)
			goto free_adj;
		linked = true;
	}
	if (master) {
		if (dev->reg_state == NETREG_REGISTERED) {
			ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
			if (ret)
				goto remove_symlinks;
		}
		list_add_rcu(&adj->list, dev_list);
	} else {
		list_add_tail_rcu(&adj->list, dev_list);
	}
	return 0;

remove_symlinks:
	if (linked)
		netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
free_adj:
	kfree(adj);
	dev_put(adj_dev);
	return ret;
}

void adj_remove(struct net_device *dev, struct net_device *adj_dev, u16 ref_nr,
		struct list_head *dev_list)
{
	struct netdev_adjacent *adj = adj_find(adj_dev, dev_list);

	if (!adj) {
		pr_err("tried to remove device %s from %s\n", dev->name, adj_dev->name);
		BUG();
	}
	if (adj->ref_nr > ref_nr) {
		adj->ref_nr = (u16)(adj->ref_nr - ref_nr);
		pr_debug("%s to %s ref_nr-%d = %d\n", dev->name, adj_dev->name, ref_nr, adj->ref_nr);
		return;
	}
	if (adj->master && dev->reg_state == NETREG_REGISTERED)
		sysfs_remove_link(&dev->dev.kobj, "master");
	if (adj_sysfs_wanted(dev, adj_dev, dev_list))
		netdev_adjacent_sysfs_del(dev, adj_dev->name, dev_list);
	list_del_rcu(&adj->list);
	pr_debug("dev_put for %s, because link removed from %s to %s\n", adj_dev->name, dev->name,
		 adj_dev->name);
	dev_put(adj_dev);
	kfree_rcu(adj, rcu);
}

int adj_link_pair(struct net_device *dev, struct net_device *upper_dev, u16 ref_nr,
		  struct list_head *up_list, struct list_head *down_list, void *private_, bool master)
{
	int ret = adj_insert(dev, upper_dev, ref_nr, up_list, private_, master);

	if (ret)
		return ret;
	ret = adj_insert(upper_dev, dev, ref_nr, down_list, private_, false);
	if (ret)
		adj_remove(dev, upper_dev, ref_nr, up_list);
	return ret;
}

void adj_unlink_pair(struct net_device *dev, struct net_device *upper_dev, u16 ref_nr,
		     struct list_head *up_list, struct list_head *down_list)
{
	adj_remove(dev, upper_dev, ref_nr, up_list);
	adj_remove(upper_dev, dev, ref_nr, down_list);
}

int adj_full_link(struct net_device *dev, struct net_device *upper_dev, u16 ref_nr)
{
	return adj_link_pair(dev, upper_dev, ref_nr, &dev->all_adj_list.upper,
			     &upper_dev->all_adj_list.lower, nullptr, false);
}

void adj_full_unlink(struct net_device *dev, struct net_device *upper_dev, u16 ref_nr)
{
	adj_unlink_pair(dev, upper_dev, ref_nr, &dev->all_adj_list.upper, &upper_dev->all_adj_list.lower);
}

int adj_neighbour_link(struct net_device *dev, struct net_device *upper_dev, void *private_, bool master)
{
	int ret = adj_full_link(dev, upper_dev, 1);

	if (ret)
		return ret;
	ret = adj_link_pair(dev, upper_dev, 1, &dev->adj_list.upper, &upper_dev->adj_list.lower,
			    private_, master);
	if (ret)
		adj_full_unlink(dev, upper_dev, 1);
	return ret;
}

void adj_neighbour_unlink(struct net_device *dev, struct net_device *upper_dev)
{
	adj_full_unlink(dev, upper_dev, 1);
	adj_unlink_pair(dev, upper_dev, 1, &dev->adj_list.upper, &upper_dev->adj_list.lower);
}

/*
 * Undoes the full links made in steps 4 to 6 of a link, newest first: the
 * lists are walked in the order they were when the links were made, so a
 * position in each says how far a step got (stop_* is where it failed).
 */
void adj_rollback(struct net_device *dev, struct net_device *upper_dev, int step,
		  struct netdev_adjacent *stop_i, struct netdev_adjacent *stop_j)
{
	struct netdev_adjacent *i, *j;

	if (step > 6)
		step = 7;
	if (step >= 6) {
		list_for_each_entry(i, &dev->all_adj_list.lower, list) {
			if (step == 6 && i == stop_i)
				break;
			adj_full_unlink(i->dev, upper_dev, i->ref_nr);
		}
	}
	if (step >= 5) {
		list_for_each_entry(i, &upper_dev->all_adj_list.upper, list) {
			if (step == 5 && i == stop_i)
				break;
			adj_full_unlink(dev, i->dev, i->ref_nr);
		}
	}
	list_for_each_entry(i, &dev->all_adj_list.lower, list) {
		bool last = step == 4 && i == stop_i;

		list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
			if (last && j == stop_j)
				break;
			adj_full_unlink(i->dev, j->dev, i->ref_nr);
		}
		if (last)
			break;
	}
}

int __netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, bool master,
			    void *upper_priv, void *upper_info)
{
	struct netdev_notifier_changeupper_info info = {};
	struct netdev_adjacent *i, *j;
	int ret;

	ASSERT_RTNL();
	if (dev == upper_dev)
		return -EBUSY;
	/* A loop: the new upper device is already below. */
	if (adj_find(dev, &upper_dev->all_adj_list.upper))
		return -EBUSY;
	if (adj_find(upper_dev, &dev->adj_list.upper))
		return -EEXIST;
	if (master && netdev_master_upper_dev_get(dev))
		return -EBUSY;

	info.upper_dev = upper_dev;
	info.master = master;
	info.linking = true;
	info.upper_info = upper_info;
	ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, dev, &info.info));
	if (ret)
		return ret;

	ret = adj_neighbour_link(dev, upper_dev, upper_priv, master);
	if (ret)
		return ret;

	/*
	 * The all-depth lists of dev and upper_dev change only in steps 5 and
	 * 6, and only by entries for upper_dev and dev themselves, which the
	 * walks below never meet: dev is not below upper_dev's uppers, and
	 * upper_dev is not above dev's lowers (that would have been a loop).
	 */
	list_for_each_entry(i, &dev->all_adj_list.lower, list) {
		list_for_each_entry(j, &upper_dev->all_adj_list.upper, list) {
			pr_debug("Interlinking %s with %s, non-neighbour\n", i->dev->name, j->dev->name);
			ret = adj_full_link(i->dev, j->dev, i->ref_nr);
			if (ret) {
				adj_rollback(dev, upper_dev, 4, i, j);
				goto rollback_neighbour;
			}
		}
	}
	list_for_each_entry(i, &upper_dev->all_adj_list.upper, list) {
		pr_debug("linking %s's upper device %s with %s\n", upper_dev->name, i->dev->name, dev->name);
		ret = adj_full_link(dev, i->dev, i->ref_nr);
		if (ret) {
			adj_rollback(dev, upper_dev, 5, i, nullptr);
			goto rollback_neighbour;
		}
	}
	list_for_each_entry(i, &dev->all_adj_list.lower, list) {
		pr_debug("linking %s's lower device %s with %s\n", dev->name, i->dev->name, upper_dev->name);
		ret = adj_full_link(i->dev, upper_dev, i->ref_nr);
		if (ret) {
			adj_rollback(dev, upper_dev, 6, i, nullptr);
			goto rollback_neighbour;
		}
	}

	ret = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, dev, &info.info));
	if (ret) {
		adj_rollback(dev, upper_dev, 7, nullptr, nullptr);
		goto rollback_neighbour;
	}
	return 0;

rollback_neighbour:
	adj_neighbour_unlink(dev, upper_dev);
	return ret;
}

} // namespace

extern "C" {

int netdev_adjacent_sysfs_add(struct net_device *dev, struct net_device *adj_dev,
			      struct list_head *dev_list)
{
	char linkname[IFNAMSIZ + 7];

	adj_link_name(linkname, sizeof(linkname), dev, adj_dev, dev_list);
	return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, linkname);
}

void netdev_adjacent_sysfs_del(struct net_device *dev, const char *name, struct list_head *dev_list)
{
	char linkname[IFNAMSIZ + 7];

	snprintf(linkname, sizeof(linkname), dev_list == &dev->adj_list.upper ? "upper_%s" : "lower_%s",
		 name);
	sysfs_remove_link(&dev->dev.kobj, linkname);
}
EXPORT_SYMBOL(netdev_adjacent_sysfs_del);

void netdev_adjacent_rename_links(struct net_device *dev, const char *oldname)
{
	struct netdev_adjacent *iter;

	list_for_each_entry(iter, &dev->adj_list.upper, list) {
		if (!net_eq(dev_net(dev), dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.lower);
		netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.lower);
	}
	list_for_each_entry(iter, &dev->adj_list.lower, list) {
		if (!net_eq(dev_net(dev), dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_del(iter->dev, oldname, &iter->dev->adj_list.upper);
		netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.upper);
	}
}

/* Before a move to another namespace: the links to same-namespace neighbours go, both ways. */
void netdev_adjacent_del_links(struct net_device *dev)
{
	struct netdev_adjacent *iter;

	list_for_each_entry(iter, &dev->adj_list.upper, list) {
		if (!net_eq(dev_net(dev), dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_del(iter->dev, dev->name, &iter->dev->adj_list.lower);
		netdev_adjacent_sysfs_del(dev, iter->dev->name, &dev->adj_list.upper);
	}
	list_for_each_entry(iter, &dev->adj_list.lower, list) {
		if (!net_eq(dev_net(dev), dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_del(iter->dev, dev->name, &iter->dev->adj_list.upper);
		netdev_adjacent_sysfs_del(dev, iter->dev->name, &dev->adj_list.lower);
	}
}

/* After the move: links to the neighbours in the new namespace, both ways. */
void netdev_adjacent_add_links(struct net_device *dev)
{
	struct netdev_adjacent *iter;

	list_for_each_entry(iter, &dev->adj_list.upper, list) {
		if (!net_eq(dev_net(dev), dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.lower);
		netdev_adjacent_sysfs_add(dev, iter->dev, &dev->adj_list.upper);
	}
	list_for_each_entry(iter, &dev->adj_list.lower, list) {
		if (!net_eq(dev_net(dev), dev_net(iter->dev)))
			continue;
		netdev_adjacent_sysfs_add(iter->dev, dev, &iter->dev->adj_list.upper);
		netdev_adjacent_sysfs_add(dev, iter->dev, &dev->adj_list.lower);
	}
}

int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev)
{
	return __netdev_upper_dev_link(dev, upper_dev, false, nullptr, nullptr);
}
EXPORT_SYMBOL(netdev_upper_dev_link);

int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, void *upper_priv,
				 void *upper_info)
{
	return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv, upper_info);
}
EXPORT_SYMBOL(netdev_master_upper_dev_link);

void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
	struct netdev_notifier_changeupper_info info = {};
	struct netdev_adjacent *i, *j;

	ASSERT_RTNL();
	info.upper_dev = upper_dev;
	info.master = netdev_master_upper_dev_get(dev) == upper_dev;
	info.linking = false;
	call_netdevice_notifiers_info(NETDEV_PRECHANGEUPPER, dev, &info.info);

	adj_neighbour_unlink(dev, upper_dev);
	list_for_each_entry(i, &dev->all_adj_list.lower, list)
		list_for_each_entry(j, &upper_dev->all_adj_list.upper, list)
			adj_full_unlink(i->dev, j->dev, i->ref_nr);
	list_for_each_entry(i, &dev->all_adj_list.lower, list)
		adj_full_unlink(i->dev, upper_dev, i->ref_nr);
	list_for_each_entry(i, &upper_dev->all_adj_list.upper, list)
		adj_full_unlink(dev, i->dev, i->ref_nr);

	call_netdevice_notifiers_info(NETDEV_CHANGEUPPER, dev, &info.info);
}
EXPORT_SYMBOL(netdev_upper_dev_unlink);

bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev)
{
	ASSERT_RTNL();
	return adj_find(upper_dev, &dev->all_adj_list.upper) != nullptr;
}
EXPORT_SYMBOL(netdev_has_upper_dev);

bool netdev_has_any_upper_dev(struct net_device *dev)
{
	ASSERT_RTNL();
	return !list_empty(&dev->all_adj_list.upper);
}
EXPORT_SYMBOL(netdev_has_any_upper_dev);

struct net_device *netdev_master_upper_dev_get(struct net_device *dev)
{
	struct netdev_adjacent *upper;

	ASSERT_RTNL();
	if (list_empty(&dev->adj_list.upper))
		return nullptr;
	upper = list_first_entry(&dev->adj_list.upper, struct netdev_adjacent, list);
	return upper->master ? upper->dev : nullptr;
}
EXPORT_SYMBOL(netdev_master_upper_dev_get);

struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev)
{
	struct netdev_adjacent *upper = adj_first_rcu(&dev->adj_list.upper);

	return upper && upper->master ? upper->dev : nullptr;
}
EXPORT_SYMBOL(netdev_master_upper_dev_get_rcu);

void *netdev_adjacent_get_private(struct list_head *adj_list)
{
	return list_entry(adj_list, struct netdev_adjacent, list)->private_;
}
EXPORT_SYMBOL(netdev_adjacent_get_private);

void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev)
{
	struct netdev_adjacent *lower;

	if (!lower_dev)
		return nullptr;
	lower = adj_find(lower_dev, &dev->adj_list.lower);
	return lower ? lower->private_ : nullptr;
}
EXPORT_SYMBOL(netdev_lower_dev_get_private);

void *netdev_lower_get_first_private_rcu(struct net_device *dev)
{
	struct netdev_adjacent *lower = adj_first_rcu(&dev->adj_list.lower);

	return lower ? lower->private_ : nullptr;
}
EXPORT_SYMBOL(netdev_lower_get_first_private_rcu);

/* The RCU walks move before they read: *iter starts at the list head. */
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter)
{
	struct list_head *next = READ_ONCE((*iter)->next);

	if (next == &dev->adj_list.upper)
		return nullptr;
	*iter = next;
	return list_entry(next, struct netdev_adjacent, list)->dev;
}
EXPORT_SYMBOL(netdev_upper_get_next_dev_rcu);

struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter)
{
	struct list_head *next = READ_ONCE((*iter)->next);

	if (next == &dev->all_adj_list.upper)
		return nullptr;
	*iter = next;
	return list_entry(next, struct netdev_adjacent, list)->dev;
}
EXPORT_SYMBOL(netdev_all_upper_get_next_dev_rcu);

void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter)
{
	struct list_head *next = READ_ONCE((*iter)->next);

	if (next == &dev->adj_list.lower)
		return nullptr;
	*iter = next;
	return list_entry(next, struct netdev_adjacent, list)->private_;
}
EXPORT_SYMBOL(netdev_lower_get_next_private_rcu);

struct net_device *netdev_all_lower_get_next_rcu(struct net_device *dev, struct list_head **iter)
{
	struct list_head *next = READ_ONCE((*iter)->next);

	if (next == &dev->all_adj_list.lower)
		return nullptr;
	*iter = next;
	return list_entry(next, struct netdev_adjacent, list)->dev;
}
EXPORT_SYMBOL(netdev_all_lower_get_next_rcu);

/* The rtnl walks read before they move: *iter starts at the first entry. */
struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter)
{
	if (*iter == &dev->adj_list.lower)
		return nullptr;
	struct netdev_adjacent *lower = list_entry(*iter, struct netdev_adjacent, list);
	*iter = lower->list.next;
	return lower->dev;
}
EXPORT_SYMBOL(netdev_lower_get_next);

void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter)
{
	if (*iter == &dev->adj_list.lower)
		return nullptr;
	struct netdev_adjacent *lower = list_entry(*iter, struct netdev_adjacent, list);
	*iter = lower->list.next;
	return lower->private_;
}
EXPORT_SYMBOL(netdev_lower_get_next_private);

struct net_device *netdev_all_lower_get_next(struct net_device *dev, struct list_head **iter)
{
	if (*iter == &dev->all_adj_list.lower)
		return nullptr;
	struct netdev_adjacent *lower = list_entry(*iter, struct netdev_adjacent, list);
	*iter = lower->list.next;
	return lower->dev;
}
EXPORT_SYMBOL(netdev_all_lower_get_next);

int dev_get_nest_level(struct net_device *dev)
{
	struct netdev_adjacent *lower;
	int max_nest = -1;

	ASSERT_RTNL();
	list_for_each_entry(lower, &dev->adj_list.lower, list) {
		int nest = dev_get_nest_level(lower->dev);

		if (nest > max_nest)
			max_nest = nest;
	}
	return max_nest + 1;
}
EXPORT_SYMBOL(dev_get_nest_level);

void netdev_lower_state_changed(struct net_device *lower_dev, void *lower_state_info)
{
	struct netdev_notifier_changelowerstate_info info = {};

	ASSERT_RTNL();
	info.lower_state_info = lower_state_info;
	call_netdevice_notifiers_info(NETDEV_CHANGELOWERSTATE, lower_dev, &info.info);
}
EXPORT_SYMBOL(netdev_lower_state_changed);

int netdev_default_l2upper_neigh_construct(struct net_device *dev, struct neighbour *n)
{
	struct netdev_adjacent *lower, *undo;
	int err;

	list_for_each_entry(lower, &dev->adj_list.lower, list) {
		const struct net_device_ops *ops = lower->dev->netdev_ops;

		if (!ops->ndo_neigh_construct)
			continue;
		err = ops->ndo_neigh_construct(lower->dev, n);
		if (err) {
			list_for_each_entry(undo, &dev->adj_list.lower, list) {
				if (undo == lower)
					break;
				if (undo->dev->netdev_ops->ndo_neigh_destroy)
					undo->dev->netdev_ops->ndo_neigh_destroy(undo->dev, n);
			}
			return err;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(netdev_default_l2upper_neigh_construct);

void netdev_default_l2upper_neigh_destroy(struct net_device *dev, struct neighbour *n)
{
	struct netdev_adjacent *lower;

	list_for_each_entry(lower, &dev->adj_list.lower, list)
		if (lower->dev->netdev_ops->ndo_neigh_destroy)
			lower->dev->netdev_ops->ndo_neigh_destroy(lower->dev, n);
}
EXPORT_SYMBOL_GPL(netdev_default_l2upper_neigh_destroy);

} // extern "C"
