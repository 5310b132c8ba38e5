/*
 * Changing a registered device: open, close and flags; promiscuity and
 * all-multicast counts; MTU, hardware address, name, alias, group and
 * carrier. Everything here runs under the rtnl lock and announces its
 * changes on the netdevice chain and as link messages.
 */
#include <varno/netpoll.h>
#include <varno/audit.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include "dev_internal.h"
#include <varno/bpf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mutex.h>
#include <varno/net_namespace.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rtnetlink.h>
#include <varno/seqlock.h>
#include <varno/slab.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/if.h>

extern "C" {
// Guards the device name for readers that take no lock: they retry when the count moved while they
// copied. A bare seqcount does not keep two writers apart, so the writers here take
// devnet_rename_mutex first.
extern seqcount_t devnet_rename_seq;
extern struct mutex devnet_rename_mutex;
}

namespace {

// Brings the device up but sends neither NETDEV_UP nor a link message: dev_open does that itself,
// and dev_change_flags does it through __dev_notify_flags. It does not test IFF_UP, so the caller
// must know that the device is down.
int __dev_open(struct net_device *dev)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	int ret;

	ASSERT_RTNL();
	if (!netif_device_present(dev))
		return -ENODEV;
	// Subscribers may refuse here, while nothing has been changed and nothing needs undoing.
	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_UP, dev));
	if (ret)
		return ret;

	/* Netpoll stays away from a device while it opens. */
	netpoll_poll_disable(dev);
	// Set before ndo_open, so that driver code run by the open already finds the device running. A
	// failure below clears it again.
	set_bit(__LINK_STATE_START, &dev->state);
	// A missing operation counts as success, while a rejected address keeps ndo_open from being
	// called.
	if (ops && ops->ndo_validate_addr)
		ret = ops->ndo_validate_addr(dev);
	if (!ret && ops && ops->ndo_open)
		ret = ops->ndo_open(dev);
	netpoll_poll_enable(dev);
	if (ret) {
		clear_bit(__LINK_STATE_START, &dev->state);
		return ret;
	}
	// The flag goes up once the driver has opened; the receive filter and the transmit queues are
	// set up after it.
	dev->flags |= IFF_UP;
	dev_set_rx_mode(dev);
	dev_activate(dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}

// Takes devices linked through close_list and works in two passes, so that one dev_deactivate_many
// call covers the whole batch before any driver is stopped. It does not skip devices that are down
// and does not announce NETDEV_DOWN; both are left to the callers.
void __dev_close_many(struct list_head *head)
{
	struct net_device *dev;

	ASSERT_RTNL();
	list_for_each_entry(dev, head, close_list) {
		// Sent while the driver still runs and IFF_UP is still set. The result is ignored: a close
		// cannot be refused.
		call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
		clear_bit(__LINK_STATE_START, &dev->state);
		/* Make sure the receive path sees the device stopped before it is torn down. */
		smp_mb();
	}
	// The queues are quiet before ndo_stop, so the driver is not handed packets while it releases
	// what it needs to send them.
	dev_deactivate_many(head);
	list_for_each_entry(dev, head, close_list) {
		const struct net_device_ops *ops = dev->netdev_ops;

		netpoll_poll_disable(dev);
		// The result of the driver's stop is dropped; the device counts as down whatever it
		// returns.
		if (ops && ops->ndo_stop)
			ops->ndo_stop(dev);
		dev->flags &= ~IFF_UP;
		netpoll_poll_enable(dev);
	}
}

void __dev_close(struct net_device *dev)
{
	LIST_HEAD(single);

	list_add(&dev->close_list, &single);
	__dev_close_many(&single);
	// The list head lives on this stack. Unlinking it leaves the device's close_list pointing at
	// itself instead of at a dead frame.
	list_del(&single);
}

/*
 * The device's count of what (promiscuity or allmulti) moved by inc into
 * *count, or -EOVERFLOW, logged, when it would wrap past the top or below
 * zero: the count is then left as it is.
 */
int moved_count(const struct net_device *dev, const char *what, unsigned int cur, int inc, unsigned int *count)
{
	*count = cur + (unsigned int)inc;
	// The sum is unsigned, so a wrap is well defined and shows as movement the wrong way:
	// 4294967295 plus 1 gives 0, which is less than cur.
	if (inc > 0 && *count < cur) {
		pr_warn("%s: %s touches roof, set %s failed. %s feature of device might be broken.\n", dev->name, what,
			what, what);
		return -EOVERFLOW;
	}
	// Dropping one from 0 gives 4294967295, which is more than cur, and is refused; dropping one
	// from 2 gives 1 and passes.
	if (inc < 0 && *count > cur) {
		pr_warn("%s: %s drops below zero, set %s failed.\n", dev->name, what, what);
		return -EOVERFLOW;
	}
	return 0;
}

} // namespace

// Keeps IFF_PROMISC equal to "the count is not zero" and tells the log, audit and the driver when
// that flips. It neither notifies the chain nor reprograms the receive filter; that is left to the
// callers.
extern "C" int dev_adjust_promiscuity(struct net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags, count;

	if (moved_count(dev, "promiscuity", dev->promiscuity, inc, &count))
		return -EOVERFLOW;
	dev->promiscuity = count;
	if (count)
		dev->flags |= IFF_PROMISC;
	else
		dev->flags &= ~IFF_PROMISC;
	// A second user moves the count from 1 to 2 and leaves the flag alone, so nothing is logged
	// and the driver is not called.
	if (dev->flags != old_flags) {
		pr_info("device %s %s promiscuous mode\n", dev->name,
			dev->flags & IFF_PROMISC ? "entered" : "left");
		// prom and old_prom carry the masked flag bit, not the count of users.
		if (audit_enabled)
			audit_log(current->audit_context, GFP_ATOMIC, AUDIT_ANOM_PROMISCUOUS,
				  "dev=%s prom=%d old_prom=%d auid=%u uid=%u gid=%u ses=%u", dev->name,
				  dev->flags & IFF_PROMISC, old_flags & IFF_PROMISC,
				  from_kuid(&init_user_ns, audit_get_loginuid(current)),
				  from_kuid(&init_user_ns, current_uid()), from_kgid(&init_user_ns, current_gid()),
				  audit_get_sessionid(current));
		if (dev->netdev_ops && dev->netdev_ops->ndo_change_rx_flags)
			dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
	}
	return 0;
}

namespace {

// With notify false the caller announces the change itself, as __dev_change_flags needs: its own
// caller sends one announcement for all the flags together.
int __dev_set_promiscuity(struct net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags;

	ASSERT_RTNL();
	int err = dev_adjust_promiscuity(dev, inc);
	if (err)
		return err;
	if (notify)
		__dev_notify_flags(dev, old_flags, IFF_PROMISC);
	return 0;
}

// Unlike the promiscuity counterpart, this reprograms the receive filter itself when the flag
// flips, so callers need not.
int __dev_set_allmulti(struct net_device *dev, int inc, bool notify)
{
	unsigned int old_flags = dev->flags, old_gflags = dev->gflags;

	ASSERT_RTNL();
	unsigned int count;
	if (moved_count(dev, "allmulti", dev->allmulti, inc, &count))
		return -EOVERFLOW;
	dev->allmulti = count;
	if (count)
		dev->flags |= IFF_ALLMULTI;
	else
		dev->flags &= ~IFF_ALLMULTI;
	if (dev->flags != old_flags) {
		if (dev->netdev_ops && dev->netdev_ops->ndo_change_rx_flags)
			dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
		dev_set_rx_mode(dev);
		if (notify)
			__dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags);
	}
	return 0;
}

/* Sets an MTU through the driver, or stores it when the driver has no operation. */
int __dev_set_mtu(struct net_device *dev, int new_mtu)
{
	// A driver that has the operation must store dev->mtu itself; the assignment below is not
	// reached for it.
	if (dev->netdev_ops && dev->netdev_ops->ndo_change_mtu)
		return dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
	dev->mtu = (unsigned int)new_mtu;
	return 0;
}

} // namespace

extern "C" {

// Opening a device that is already up succeeds without announcing anything again.
int dev_open(struct net_device *dev)
{
	if (dev->flags & IFF_UP)
		return 0;
	int ret = __dev_open(dev);
	if (ret < 0)
		return ret;
	rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
	call_netdevice_notifiers(NETDEV_UP, dev);
	return ret;
}
EXPORT_SYMBOL(dev_open);

// Drops devices that are not up from the caller's list, closes the rest as one batch, then
// announces each. With unlink false the closed devices stay on the list, and the caller has to
// take them off.
void dev_close_many(struct list_head *head, bool unlink)
{
	struct net_device *dev, *tmp;

	list_for_each_entry_safe(dev, tmp, head, close_list)
		if (!(dev->flags & IFF_UP))
			list_del_init(&dev->close_list);
	__dev_close_many(head);
	list_for_each_entry_safe(dev, tmp, head, close_list) {
		rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
		call_netdevice_notifiers(NETDEV_DOWN, dev);
		if (unlink)
			list_del_init(&dev->close_list);
	}
}
EXPORT_SYMBOL(dev_close_many);

int dev_close(struct net_device *dev)
{
	if (dev->flags & IFF_UP) {
		LIST_HEAD(single);

		list_add(&dev->close_list, &single);
		dev_close_many(&single, true);
		list_del(&single);
	}
	return 0;
}
EXPORT_SYMBOL(dev_close);

// Builds the flags shown to users. Promiscuity and all-multicast come from gflags, what the user
// asked for, not from dev->flags, which kernel users raise as well: a capture that takes
// promiscuity from 0 to 1 sets IFF_PROMISC in dev->flags but not in this result. The running,
// carrier and dormant bits are computed from the live state and stay clear on a stopped device.
unsigned int dev_get_flags(const struct net_device *dev)
{
	unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP |
					    IFF_DORMANT)) |
			     (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));

	if (netif_running(dev)) {
		if (netif_oper_up(dev))
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (netif_dormant(dev))
			flags |= IFF_DORMANT;
	}
	return flags;
}
EXPORT_SYMBOL(dev_get_flags);

// Applies the user's flags without announcing them; dev_change_flags adds the announcement. The
// return value is the result of opening the device, or 0 when no open was needed.
int __dev_change_flags(struct net_device *dev, unsigned int flags)
{
	unsigned int old_flags = dev->flags;
	int ret = 0;

	ASSERT_RTNL();
	// Just the plain bits are copied from the request. IFF_UP, promiscuity and all-multicast keep
	// their present value because changing them takes the work done below, and the volatile bits
	// are not the user's to set.
	dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST |
			       IFF_PORTSEL | IFF_AUTOMEDIA)) |
		     (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));

	if ((old_flags ^ flags) & IFF_MULTICAST) {
		if (dev->netdev_ops && dev->netdev_ops->ndo_change_rx_flags)
			dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
	}
	dev_set_rx_mode(dev);

	if ((old_flags ^ flags) & IFF_UP) {
		if (old_flags & IFF_UP)
			__dev_close(dev);
		else
			ret = __dev_open(dev);
	}
	// Compared with gflags, not dev->flags, so the user holds at most one reference however often
	// the flag is set. With a capture already holding one, setting the flag moves the count from 1
	// to 2, and clearing it returns to 1 with the device still promiscuous.
	if ((flags ^ dev->gflags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? 1 : -1;
		unsigned int before = dev->flags;

		/* The user's own reference is noted only when it was taken. */
		dev->gflags ^= IFF_PROMISC;
		if (__dev_set_promiscuity(dev, inc, false) < 0)
			dev->gflags ^= IFF_PROMISC;
		else if (dev->flags != before)
			dev_set_rx_mode(dev);
	}
	if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? 1 : -1;

		dev->gflags ^= IFF_ALLMULTI;
		if (__dev_set_allmulti(dev, inc, false) < 0)
			dev->gflags ^= IFF_ALLMULTI;
	}
	return ret;
}
EXPORT_SYMBOL(__dev_change_flags);

// Tells the outside what a finished change did. gchanges selects the bits reported in the link
// message, and zero sends none; the notifier events are worked out from dev->flags against
// old_flags.
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges)
{
	unsigned int changes = dev->flags ^ old_flags;

	if (gchanges)
		rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);
	if (changes & IFF_UP) {
		if (dev->flags & IFF_UP)
			call_netdevice_notifiers(NETDEV_UP, dev);
		else
			call_netdevice_notifiers(NETDEV_DOWN, dev);
	}
	// NETDEV_CHANGE goes out just for a device that is up, and for bits other than the masked
	// ones: toggling IFF_NOARP raises it, toggling IFF_PROMISC alone does not. An up or down move
	// has its own event above.
	if (dev->flags & IFF_UP && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
		struct netdev_notifier_change_info change_info = {};

		change_info.flags_changed = changes;
		call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &change_info.info);
	}
}

int dev_change_flags(struct net_device *dev, unsigned int flags)
{
	unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
	int ret = __dev_change_flags(dev, flags);

	if (ret < 0)
		return ret;
	// Both words count. When the user drops promiscuity that a capture still holds, dev->flags
	// stays the same and gflags alone shows the change.
	unsigned int changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
	__dev_notify_flags(dev, old_flags, changes);
	return ret;
}
EXPORT_SYMBOL(dev_change_flags);

int dev_set_promiscuity(struct net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	int err = __dev_set_promiscuity(dev, inc, true);

	if (err < 0)
		return err;
	// The filter depends on the flag, not on the count, so it is reprogrammed just when the flag
	// flipped.
	if (dev->flags != old_flags)
		dev_set_rx_mode(dev);
	return err;
}
EXPORT_SYMBOL(dev_set_promiscuity);

int dev_set_allmulti(struct net_device *dev, int inc)
{
	return __dev_set_allmulti(dev, inc, true);
}
EXPORT_SYMBOL(dev_set_allmulti);

// Two rounds of notifiers surround the change: the first may refuse before anything happens, the
// second may refuse afterwards and has the old value put back.
int dev_set_mtu(struct net_device *dev, int new_mtu)
{
	if (new_mtu == (int)dev->mtu)
		return 0;
	if (new_mtu < 0)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev));
	if (err)
		return err;

	int orig_mtu = (int)dev->mtu;
	err = __dev_set_mtu(dev, new_mtu);
	if (err)
		return err;
	err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGEMTU, dev));
	if (err) {
		// Subscribers called before the one that refused have already taken up the new MTU, so the
		// event is sent again once the old value is restored.
		__dev_set_mtu(dev, orig_mtu);
		call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
	}
	return err;
}
EXPORT_SYMBOL(dev_set_mtu);

// Renames a device that is down; one that is up gives -EBUSY. The name, the sysfs object, the name
// hash and the links of adjacent devices change in that order, and a refusal by a subscriber runs
// the same steps again with the names swapped.
int dev_change_name(struct net_device *dev, const char *newname)
{
	unsigned char old_assign_type;
	char oldname[IFNAMSIZ];
	int err = 0, ret;
	struct net *net = dev_net(dev);

	ASSERT_RTNL();
	BUG_ON(!net);
	if (dev->flags & IFF_UP)
		return -EBUSY;

	mutex_lock(&devnet_rename_mutex);
	write_seqcount_begin(&devnet_rename_seq);
	if (strncmp(newname, dev->name, IFNAMSIZ) == 0) {
		write_seqcount_end(&devnet_rename_seq);
		mutex_unlock(&devnet_rename_mutex);
		return 0;
	}
	memcpy(oldname, dev->name, IFNAMSIZ);
	// Writes the chosen name into dev->name, which is why the old one was saved first.
	err = dev_get_valid_name(net, dev, newname);
	if (err < 0) {
		write_seqcount_end(&devnet_rename_seq);
		mutex_unlock(&devnet_rename_mutex);
		return err;
	}
	// An empty name or one still holding a % pattern was never a real name, so there is no rename
	// to log.
	if (oldname[0] && !strchr(oldname, '%'))
		pr_info("%s: renamed from %s\n", dev->name, oldname);
	old_assign_type = dev->name_assign_type;
	dev->name_assign_type = NET_NAME_RENAMED;

	/* Explicit calls: an undo after a refusal retakes the section and the mutex. */
rollback:
	/* A device without a sysfs presence only renames its object. */
	if (device_is_registered(&dev->dev))
		ret = device_rename(&dev->dev, dev->name);
	else
		ret = dev_set_name(&dev->dev, "%s", dev->name);
	// The name hash has not been touched yet in this pass, so restoring the name and its assign
	// type is enough.
	if (ret) {
		memcpy(dev->name, oldname, IFNAMSIZ);
		dev->name_assign_type = old_assign_type;
		write_seqcount_end(&devnet_rename_seq);
		mutex_unlock(&devnet_rename_mutex);
		return ret;
	}
	write_seqcount_end(&devnet_rename_seq);
	mutex_unlock(&devnet_rename_mutex);

	spin_lock_bh(&dev_base_lock);
	hlist_del_rcu(&dev->name_hlist);
	spin_unlock_bh(&dev_base_lock);
	// The same node goes into another bucket. Without the grace period a reader still standing on
	// it would follow its new next pointer into the wrong chain and miss entries.
	synchronize_rcu();
	spin_lock_bh(&dev_base_lock);
	hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
	spin_unlock_bh(&dev_base_lock);

	netdev_adjacent_rename_links(dev, oldname);
	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
	if (ret) {
		// err is not negative in the first pass alone. It takes the refusal here, so a second
		// refusal during the undo falls through to the message instead of looping, and the caller
		// still gets the first error.
		if (err >= 0) {
			char swap[IFNAMSIZ];

			err = ret;
			mutex_lock(&devnet_rename_mutex);
			write_seqcount_begin(&devnet_rename_seq);
			memcpy(swap, dev->name, IFNAMSIZ);
			memcpy(dev->name, oldname, IFNAMSIZ);
			// After the swap oldname holds the refused name. For eth0 renamed to lan0, dev->name
			// is eth0 again and oldname is lan0, which lets the shared code rename the adjacent
			// links back.
			memcpy(oldname, swap, IFNAMSIZ);
			unsigned char t = dev->name_assign_type;
			dev->name_assign_type = old_assign_type;
			old_assign_type = t;
			goto rollback;
		}
		pr_err("%s: name change rollback failed: %d\n", dev->name, ret);
	}
	return err;
}
EXPORT_SYMBOL(dev_change_name);

// Stores a terminated copy of the alias and returns len, even when the text ended earlier. A zero
// len removes the alias.
int dev_set_alias(struct net_device *dev, const char *alias, size_t len)
{
	ASSERT_RTNL();
	if (len >= IFALIASZ)
		return -EINVAL;
	if (!len) {
		kfree(dev->ifalias);
		dev->ifalias = nullptr;
		return 0;
	}
	char *n = (char *)krealloc(dev->ifalias, len + 1, GFP_KERNEL);
	// A failed krealloc leaves the old block alone, so dev->ifalias must not be overwritten before
	// this test.
	if (!n)
		return -ENOMEM;
	dev->ifalias = n;
	/* The text need not be terminated: nothing past its len bytes is read. */
	size_t copy = strnlen(alias, len);
	memcpy(n, alias, copy);
	n[copy] = '\0';
	return (int)len;
}
EXPORT_SYMBOL(dev_set_alias);

void dev_set_group(struct net_device *dev, int new_group)
{
	dev->group = new_group;
}
EXPORT_SYMBOL(dev_set_group);

int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!ops || !ops->ndo_set_mac_address)
		return -EOPNOTSUPP;
	auto *ia = (struct ifreq_sockaddr *)sa;
	// The address must be of the device's own link type.
	if (ia->sa_family != dev->type)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = ops->ndo_set_mac_address(dev, sa);
	if (err)
		return err;
	dev->addr_assign_type = 3;
	// Sent after the driver has accepted the address; the result is ignored, so subscribers cannot
	// refuse.
	call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	add_device_randomness(dev->dev_addr, dev->addr_len);
	return 0;
}
EXPORT_SYMBOL(dev_set_mac_address);

int dev_change_carrier(struct net_device *dev, bool new_carrier)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!ops || !ops->ndo_change_carrier)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return ops->ndo_change_carrier(dev, new_carrier);
}
EXPORT_SYMBOL(dev_change_carrier);

/* The driver's protocol-down switch: the core neither stores nor announces it. */
int dev_change_proto_down(struct net_device *dev, bool proto_down)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (!ops || !ops->ndo_change_proto_down)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return ops->ndo_change_proto_down(dev, proto_down);
}
EXPORT_SYMBOL(dev_change_proto_down);

// Moves a device by taking it out of one namespace as if unregistered and listing it in the other
// as if new. The checks that can fail come before the close, because nothing after it is undone. A
// device already in the target namespace is left alone and gives 0.
int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat)
{
	ASSERT_RTNL();
	if (dev->features & NETIF_F_NETNS_LOCAL)
		return -EINVAL;
	if (dev->reg_state != NETREG_REGISTERED)
		return -EINVAL;
	if (net_eq(dev_net(dev), net))
		return 0;

	/*
	 * The name is taken there: the fallback pattern may give another. It
	 * is settled now and taken only once the old namespace has seen the
	 * device leave under the name it knew, whose sysfs links name it so.
	 */
	char newname[IFNAMSIZ] = {};
	if (__dev_get_by_name(net, dev->name)) {
		if (!pat || dev_prep_valid_name(net, pat, newname) < 0)
			return -EEXIST;
	}

	dev_close(dev);
	unlist_netdevice(dev);
	// Receivers and lockless lookups that found the device before it was unlisted finish here,
	// before its queues are shut down.
	synchronize_net();

	dev_shutdown(dev);
	/* Subscribers see the device leave and arrive; a move cannot be refused. */
	call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
	// Lets RCU callbacks queued by subscribers during NETDEV_UNREGISTER finish before they hear
	// the final event.
	rcu_barrier();
	call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
	rtmsg_ifinfo(RTM_DELLINK, dev, ~0U, GFP_KERNEL);
	dev_uc_flush(dev);
	dev_mc_flush(dev);
	kobject_uevent(&dev->dev.kobj, KOBJ_REMOVE);
	netdev_adjacent_del_links(dev);

	if (newname[0]) {
		/* Written like a rename, so that readers by index never copy half. */
		mutex_lock(&devnet_rename_mutex);
		write_seqcount_begin(&devnet_rename_seq);
		memcpy(dev->name, newname, IFNAMSIZ);
		write_seqcount_end(&devnet_rename_seq);
		mutex_unlock(&devnet_rename_mutex);
	}
	dev_net_set(dev, net);
	// The index is kept if it is free in the new namespace: a device with index 5 stays 5 unless
	// another device there has it.
	if (__dev_get_by_index(net, dev->ifindex))
		dev->ifindex = dev_new_index(net);

	kobject_uevent(&dev->dev.kobj, KOBJ_ADD);
	/* Moves the device's sysfs entries to the new namespace's view. */
	if (device_is_registered(&dev->dev))
		WARN_ON(device_rename(&dev->dev, dev->name));
	netdev_adjacent_add_links(dev);

	// Listed after the namespace, name and index are settled, because lookups find the device by
	// them.
	list_netdevice(dev);
	dev_init_scheduler(dev);
	call_netdevice_notifiers(NETDEV_REGISTER, dev);
	rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
	synchronize_net();
	return 0;
}
EXPORT_SYMBOL_GPL(dev_change_net_namespace);

// Hands an XDP program to the driver. A negative fd leaves prog null, which asks the driver to run
// without one.
int dev_change_xdp_fd(struct net_device *dev, int fd)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	struct bpf_prog *prog = nullptr;
	struct netdev_xdp xdp = {};
	int err;

	ASSERT_RTNL();
	if (!ops->ndo_xdp)
		return -EOPNOTSUPP;
	if (fd >= 0) {
		prog = bpf_prog_get_type((u32)fd, BPF_PROG_TYPE_XDP);
		if (IS_ERR(prog))
			return (int)PTR_ERR(prog);
	}
	xdp.command = XDP_SETUP_PROG;
	xdp.prog = prog;
	err = ops->ndo_xdp(dev, &xdp);
	// The lookup took a reference. The driver keeps it on success; on failure it is given back
	// here.
	if (err < 0 && prog)
		bpf_prog_put(prog);
	return err;
}
EXPORT_SYMBOL(dev_change_xdp_fd);

} // extern "C"
