/*
 * Registration and unregistration of network devices, the netdevice
 * notifier chain, and the per-namespace hooks that unregister or move a
 * dying namespace's devices. Unregistration runs in two halves: the first
 * (rollback_registered_many) takes the device out of sight under the rtnl
 * lock; the second (netdev_run_todo, run by rtnl_unlock) waits for the last
 * foreign reference without holding the lock, then lets the record go.
 */
#include "dev_internal.h"
#include <varno/cpu.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/jiffies.h>
#include <varno/net_namespace.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/wait.h>
#include <varno/sprintf.h>
#include <varno/init.h>
#include <uapi/varno/rtnetlink.h>

extern "C" {

int dev_boot_phase = 1;
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);

} // extern "C"

namespace {

RAW_NOTIFIER_HEAD(netdev_chain);
LIST_HEAD(net_todo_list);

void net_set_todo(struct net_device *dev)
{
	list_add_tail(&dev->todo_list, &net_todo_list);
	dev_net(dev)->dev_unreg_count++;
}

int call_netdevice_notifier(struct notifier_block *nb, unsigned long val, struct net_device *dev)
{
	struct netdev_notifier_info info = { dev };

	return nb->notifier_call(nb, val, &info);
}

/* The events that undo a device's presence for one subscriber. */
void tell_gone(struct notifier_block *nb, struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
		call_netdevice_notifier(nb, NETDEV_DOWN, dev);
	}
	call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
}

/* Waits until nobody but the todo list holds the device. */
void netdev_wait_allrefs(struct net_device *dev)
{
	unsigned long rebroadcast_time, warning_time;

	rebroadcast_time = warning_time = jiffies;
	int refcnt = netdev_refcnt_read(dev);

	while (refcnt != 0) {
		if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
			rtnl_lock();
			call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
			__rtnl_unlock();
			rcu_barrier();
			rtnl_lock();
			call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
			/*
			 * A link-watch event still holds the device: serve it here,
			 * as this task may be the link-watch worker itself.
			 */
			if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
				linkwatch_run_queue();
			__rtnl_unlock();
			rebroadcast_time = jiffies;
		}
		msleep(250);
		refcnt = netdev_refcnt_read(dev);
		if (time_after(jiffies, warning_time + 10 * HZ)) {
			pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
				 dev->name, refcnt);
			warning_time = jiffies;
		}
	}
}

void default_device_exit(struct net *net)
{
	struct net_device *dev, *aux;

	RtnlGuard rtnl;
	for_each_netdev_safe(net, dev, aux) {
		char fb_name[IFNAMSIZ];

		if (dev->features & NETIF_F_NETNS_LOCAL)
			continue;
		/* Devices of a link kind go with the namespace's batch. */
		if (dev->rtnl_link_ops)
			continue;
		snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
		int err = dev_change_net_namespace(dev, &init_net, fb_name);
		if (err)
			pr_emerg("%s: failed to move %s to init_net: %d\n", __func__, dev->name, err);
	}
}

bool namespaces_unregistering(struct list_head *net_list)
{
	struct net *net;

	list_for_each_entry(net, net_list, exit_list)
		if (net->dev_unreg_count > 0)
			return true;
	return false;
}

void default_device_exit_batch(struct list_head *net_list)
{
	struct net_device *dev;
	struct net *net;
	LIST_HEAD(dev_kill_list);
	DEFINE_WAIT(wait);

	/* Explicit calls: the lock is dropped and retaken while waiting, and kept on leaving. */
	for (;;) {
		prepare_to_wait(&netdev_unregistering_wq, &wait, TASK_UNINTERRUPTIBLE);
		rtnl_lock();
		if (!namespaces_unregistering(net_list))
			break;
		__rtnl_unlock();
		schedule();
	}
	finish_wait(&netdev_unregistering_wq, &wait);

	list_for_each_entry(net, net_list, exit_list) {
		list_for_each_entry_reverse(dev, &net->dev_base_head, dev_list) {
			if (dev->rtnl_link_ops && dev->rtnl_link_ops->dellink)
				dev->rtnl_link_ops->dellink(dev, &dev_kill_list);
			else
				unregister_netdevice_queue(dev, &dev_kill_list);
		}
	}
	unregister_netdevice_many(&dev_kill_list);
	rtnl_unlock();
}

struct pernet_operations default_device_ops = {
	.exit = default_device_exit,
	.exit_batch = default_device_exit_batch,
};

int netdev_net_init(struct net *net)
{
	return netdev_init(net);
}

void netdev_net_exit(struct net *net)
{
	netdev_exit(net);
}

struct pernet_operations netdev_net_ops = {
	.init = netdev_net_init,
	.exit = netdev_net_exit,
};

} // namespace

extern "C" {

int call_netdevice_notifiers_info(unsigned long val, struct net_device *dev,
				  struct netdev_notifier_info *info)
{
	ASSERT_RTNL();
	info->dev = dev;
	return raw_notifier_call_chain(&netdev_chain, val, info);
}
EXPORT_SYMBOL(call_netdevice_notifiers_info);

int call_netdevice_notifiers(unsigned long val, struct net_device *dev)
{
	struct netdev_notifier_info info;

	return call_netdevice_notifiers_info(val, dev, &info);
}
EXPORT_SYMBOL(call_netdevice_notifiers);

int register_netdevice_notifier(struct notifier_block *nb)
{
	struct net_device *dev, *last;
	struct net *net;
	int err;

	RtnlGuard rtnl;
	err = raw_notifier_chain_register(&netdev_chain, nb);
	if (err)
		return err;
	if (dev_boot_phase)
		return 0;
	for_each_net(net) {
		for_each_netdev(net, dev) {
			err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
			if (err)
				goto rollback;
			if (dev->flags & IFF_UP)
				call_netdevice_notifier(nb, NETDEV_UP, dev);
		}
	}
	return 0;

rollback:
	last = dev;
	for_each_net(net) {
		for_each_netdev(net, dev) {
			if (dev == last)
				goto outroll;
			tell_gone(nb, dev);
		}
	}
outroll:
	raw_notifier_chain_unregister(&netdev_chain, nb);
	return err;
}
EXPORT_SYMBOL(register_netdevice_notifier);

int unregister_netdevice_notifier(struct notifier_block *nb)
{
	struct net_device *dev;
	struct net *net;

	RtnlGuard rtnl;
	int err = raw_notifier_chain_unregister(&netdev_chain, nb);
	if (err)
		return err;
	for_each_net(net)
		for_each_netdev(net, dev)
			tell_gone(nb, dev);
	return 0;
}
EXPORT_SYMBOL(unregister_netdevice_notifier);

void netdev_state_change(struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		struct netdev_notifier_change_info change_info = {};

		change_info.flags_changed = 0;
		call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &change_info.info);
		rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
	}
}
EXPORT_SYMBOL(netdev_state_change);

void netdev_features_change(struct net_device *dev)
{
	call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
}
EXPORT_SYMBOL(netdev_features_change);

void netdev_notify_peers(struct net_device *dev)
{
	RtnlGuard rtnl;
	call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
	call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
}
EXPORT_SYMBOL(netdev_notify_peers);

void netdev_bonding_info_change(struct net_device *dev, struct netdev_bonding_info *bonding_info)
{
	struct netdev_notifier_bonding_info info;

	memcpy(&info.bonding_info, bonding_info, sizeof(struct netdev_bonding_info));
	call_netdevice_notifiers_info(NETDEV_BONDING_INFO, dev, &info.info);
}
EXPORT_SYMBOL(netdev_bonding_info_change);

int register_netdevice(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	int ret;

	BUG_ON(dev_boot_phase);
	ASSERT_RTNL();
	BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
	BUG_ON(!net);

	spin_lock_init(&dev->addr_list_lock);

	ret = dev_get_valid_name(net, dev, dev->name);
	if (ret < 0)
		return ret;

	if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
		ret = dev->netdev_ops->ndo_init(dev);
		if (ret) {
			if (ret > 0)
				ret = -EIO;
			return ret;
		}
	}

	if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
	    (!dev->netdev_ops || !dev->netdev_ops->ndo_vlan_rx_add_vid ||
	     !dev->netdev_ops->ndo_vlan_rx_kill_vid)) {
		WARN(1, "netdevice: %s%s\nBuggy VLAN acceleration in driver!\n", netdev_name(dev),
		     netdev_reg_state(dev));
		ret = -EINVAL;
		goto err_uninit;
	}

	ret = -EBUSY;
	if (!dev->ifindex)
		dev->ifindex = dev_new_index(net);
	else if (__dev_get_by_index(net, dev->ifindex))
		goto err_uninit;

	dev->hw_features |= NETIF_F_GSO | NETIF_F_GRO;
	dev->features |= NETIF_F_GSO | NETIF_F_GRO;
	dev->wanted_features = dev->features & dev->hw_features;
	if (!(dev->flags & IFF_LOOPBACK))
		dev->hw_features |= NETIF_F_NOCACHE_COPY;
	if (dev->hw_features & NETIF_F_TSO)
		dev->hw_features |= NETIF_F_TSO_MANGLEID;
	if (dev->vlan_features & NETIF_F_TSO)
		dev->vlan_features |= NETIF_F_TSO_MANGLEID;
	if (dev->mpls_features & NETIF_F_TSO)
		dev->mpls_features |= NETIF_F_TSO_MANGLEID;
	if (dev->hw_enc_features & NETIF_F_TSO)
		dev->hw_enc_features |= NETIF_F_TSO_MANGLEID;
	dev->vlan_features |= NETIF_F_HIGHDMA;
	dev->hw_enc_features |= NETIF_F_SG | NETIF_F_GSO_PARTIAL;
	dev->mpls_features |= NETIF_F_SG;

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
	if (ret)
		goto err_uninit;

	ret = netdev_register_kobject(dev);
	if (ret)
		goto err_uninit;
	dev->reg_state = NETREG_REGISTERED;
	__netdev_update_features(dev);

	set_bit(__LINK_STATE_PRESENT, &dev->state);
	linkwatch_init_dev(dev);
	dev_init_scheduler(dev);

	dev_hold(dev);
	list_netdevice(dev);

	if (!dev->addr_assign_type)
		memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
	if (ret) {
		rollback_registered(dev);
		dev->reg_state = NETREG_UNREGISTERED;
		/* No second half runs: drop the reference it would have dropped. */
		kobject_put(&dev->dev.kobj);
		return ret;
	}
	if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
		rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
	return 0;

err_uninit:
	if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
		dev->netdev_ops->ndo_uninit(dev);
	return ret;
}
EXPORT_SYMBOL(register_netdevice);

int register_netdev(struct net_device *dev)
{
	RtnlGuard rtnl;
	return register_netdevice(dev);
}
EXPORT_SYMBOL(register_netdev);

void rollback_registered_many(struct list_head *head)
{
	struct net_device *dev, *tmp;
	LIST_HEAD(close_head);

	BUG_ON(dev_boot_phase);
	ASSERT_RTNL();

	list_for_each_entry_safe(dev, tmp, head, unreg_list) {
		if (dev->reg_state == NETREG_UNINITIALIZED) {
			pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name,
				 dev);
			WARN_ON(1);
			list_del(&dev->unreg_list);
			continue;
		}
		dev->dismantle = true;
		BUG_ON(dev->reg_state != NETREG_REGISTERED);
	}

	list_for_each_entry(dev, head, unreg_list)
		list_add_tail(&dev->close_list, &close_head);
	dev_close_many(&close_head, true);

	list_for_each_entry(dev, head, unreg_list) {
		unlist_netdevice(dev);
		dev->reg_state = NETREG_UNREGISTERING;
	}
	flush_all_backlogs();
	synchronize_net();

	list_for_each_entry(dev, head, unreg_list) {
		struct sk_buff *skb = nullptr;

		dev_shutdown(dev);
		call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
		if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
			skb = rtmsg_ifinfo_build_skb(RTM_DELLINK, dev, ~0U, GFP_KERNEL);
		dev_uc_flush(dev);
		dev_mc_flush(dev);
		if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
			dev->netdev_ops->ndo_uninit(dev);
		/* The stacking driver should have unlinked it from every upper device. */
		WARN_ON(netdev_has_any_upper_dev(dev));
		if (skb)
			rtmsg_ifinfo_send(skb, dev, GFP_KERNEL);
		netdev_unregister_kobject(dev);
		netif_reset_xps_queues_gt(dev, 0);
	}

	synchronize_net();
	list_for_each_entry(dev, head, unreg_list)
		dev_put(dev);
}

void rollback_registered(struct net_device *dev)
{
	LIST_HEAD(single);

	list_add(&dev->unreg_list, &single);
	rollback_registered_many(&single);
	list_del(&single);
}

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head)
{
	ASSERT_RTNL();
	if (head) {
		list_move_tail(&dev->unreg_list, head);
	} else {
		rollback_registered(dev);
		net_set_todo(dev);
	}
}
EXPORT_SYMBOL(unregister_netdevice_queue);

void unregister_netdevice_many(struct list_head *head)
{
	struct net_device *dev;

	if (list_empty(head))
		return;
	rollback_registered_many(head);
	list_for_each_entry(dev, head, unreg_list)
		net_set_todo(dev);
	list_del(head);
}
EXPORT_SYMBOL(unregister_netdevice_many);

void unregister_netdev(struct net_device *dev)
{
	RtnlGuard rtnl;
	unregister_netdevice(dev);
}
EXPORT_SYMBOL(unregister_netdev);

void netdev_run_todo(void)
{
	struct list_head list;

	list_replace_init(&net_todo_list, &list);
	__rtnl_unlock();

	if (!list_empty(&list))
		rcu_barrier();

	while (!list_empty(&list)) {
		struct net_device *dev = list_first_entry(&list, struct net_device, todo_list);

		list_del(&dev->todo_list);
		rtnl_lock();
		call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
		__rtnl_unlock();

		if (unlikely(dev->reg_state != NETREG_UNREGISTERING)) {
			pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
			dump_stack();
			continue;
		}
		dev->reg_state = NETREG_UNREGISTERED;
		linkwatch_forget_dev(dev);
		netdev_wait_allrefs(dev);

		BUG_ON(netdev_refcnt_read(dev));
		BUG_ON(!list_empty(&dev->ptype_all));
		BUG_ON(!list_empty(&dev->ptype_specific));
		WARN_ON(dev->ip_ptr);
		WARN_ON(dev->ip6_ptr);
		WARN_ON(dev->dn_ptr);

		struct net *net = dev_net(dev);
		if (dev->destructor)
			dev->destructor(dev);

		rtnl_lock();
		net->dev_unreg_count--;
		__rtnl_unlock();
		wake_up(&netdev_unregistering_wq);

		/* Frees the record once the device model lets go of it. */
		kobject_put(&dev->dev.kobj);
	}
}

int __init netdev_register_pernet(void)
{
	return register_pernet_subsys(&netdev_net_ops);
}

int __init netdev_register_default_device_ops(void)
{
	return register_pernet_device(&default_device_ops);
}

} // extern "C"
