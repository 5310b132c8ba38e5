/*
 * The device-model side of a network device: the class "net", whose
 * directories under /sys/class/net are seen per network namespace, the
 * files of each device directory and its "statistics" subdirectory, the
 * uevent variables, and the release that frees the record's memory (so a
 * reference to the embedded device keeps the record).
 */
#include "dev_internal.h"
#include <varno/capability.h>
#include <varno/device/class.h>
#include <varno/etherdevice.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/net_namespace.h>
#include <varno/nsproxy.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/sprintf.h>
#include <varno/user_namespace.h>

namespace {

/*
 * A writer that finds the rtnl lock busy starts the call again rather than
 * waiting: unregistration holds the lock while it waits for the device's
 * open files to drain.
 */
long restart_syscall(void)
{
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

inline struct net_device *to_net_dev(struct device *d)
{
	return container_of(d, struct net_device, dev);
}

/* Readable while the device is being set up or registered. */
inline bool dev_isalive(const struct net_device *dev)
{
	return dev->reg_state <= NETREG_REGISTERED;
}

/* ---- the network-namespace tag of sysfs ---- */

bool net_current_may_mount(void)
{
	struct net *net = current->nsproxy->net_ns;

	return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

void *net_grab_current_ns(void)
{
	struct net *ns = current->nsproxy->net_ns;

	if (ns)
		atomic_inc(&ns->passive);
	return ns;
}

const void *net_initial_ns(void)
{
	return &init_net;
}

const void *net_netlink_ns(struct sock *sk)
{
	return sock_net(sk);
}

void net_drop(void *ns)
{
	net_drop_ns(ns);
}

constinit const struct kobj_ns_type_operations net_ns_type_operations = {
	KOBJ_NS_TYPE_NET, net_current_may_mount, net_grab_current_ns, net_netlink_ns,
	net_initial_ns, net_drop,
};

/* ---- files ---- */

using show_fn = ssize_t (*)(const struct net_device *dev, char *buf);

/* Reads a field of a live device under the device-list lock. */
ssize_t netdev_show(const struct device *d, char *buf, show_fn format)
{
	const struct net_device *dev = to_net_dev(const_cast<struct device *>(d));
	ssize_t ret = -EINVAL;

	spin_lock_bh(&dev_base_lock);
	if (dev_isalive(dev))
		ret = format(dev, buf);
	spin_unlock_bh(&dev_base_lock);
	return ret;
}

/* Changes a live device under the rtnl lock; restarts the call when the lock is busy. */
ssize_t netdev_store(struct device *d, const char *buf, size_t len,
		     int (*set)(struct net_device *, unsigned long))
{
	struct net_device *dev = to_net_dev(d);
	unsigned long new_value;

	if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	int ret = kstrtoul(buf, 0, &new_value);
	if (ret)
		return ret;
	if (!rtnl_trylock())
		return restart_syscall();
	if (dev_isalive(dev)) {
		ret = set(dev, new_value);
		if (ret == 0)
			ret = (int)len;
	}
	rtnl_unlock();
	return ret;
}

#define NETDEV_SHOW(field, fmt)                                                              \
	ssize_t format_##field(const struct net_device *dev, char *buf)                       \
	{                                                                                    \
		return sprintf(buf, fmt, dev->field);                                        \
	}                                                                                    \
	ssize_t field##_show(struct device *d, struct device_attribute *, char *buf)         \
	{                                                                                    \
		return netdev_show(d, buf, format_##field);                                  \
	}

#define NETDEV_SHOW_RO(field, fmt) \
	NETDEV_SHOW(field, fmt)    \
	DEVICE_ATTR_RO(field)

#define NETDEV_SHOW_RW(field, fmt) NETDEV_SHOW(field, fmt)

NETDEV_SHOW_RO(dev_id, "%#x\n");
NETDEV_SHOW_RO(dev_port, "%d\n");
NETDEV_SHOW_RO(addr_assign_type, "%d\n");
NETDEV_SHOW_RO(addr_len, "%d\n");
NETDEV_SHOW_RO(ifindex, "%d\n");
NETDEV_SHOW_RO(type, "%d\n");
NETDEV_SHOW_RO(link_mode, "%d\n");
NETDEV_SHOW_RW(mtu, "%d\n");
NETDEV_SHOW_RW(flags, "%#x\n");
NETDEV_SHOW_RW(tx_queue_len, "%lu\n");
NETDEV_SHOW_RW(group, "%d\n");

ssize_t iflink_show(struct device *d, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", dev_get_iflink(to_net_dev(d)));
}
DEVICE_ATTR_RO(iflink);

ssize_t format_name_assign_type(const struct net_device *dev, char *buf)
{
	return dev->name_assign_type ? sprintf(buf, "%d\n", dev->name_assign_type) : -EINVAL;
}

ssize_t name_assign_type_show(struct device *d, struct device_attribute *, char *buf)
{
	return netdev_show(d, buf, format_name_assign_type);
}
DEVICE_ATTR_RO(name_assign_type);

ssize_t address_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);
	ssize_t ret = -EINVAL;

	spin_lock_bh(&dev_base_lock);
	if (dev_isalive(dev))
		ret = sysfs_format_mac(buf, dev->dev_addr, dev->addr_len);
	spin_unlock_bh(&dev_base_lock);
	return ret;
}
DEVICE_ATTR_RO(address);

ssize_t broadcast_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);

	if (!dev_isalive(dev))
		return -EINVAL;
	return sysfs_format_mac(buf, dev->broadcast, dev->addr_len);
}
DEVICE_ATTR_RO(broadcast);

int change_carrier(struct net_device *dev, unsigned long new_carrier)
{
	if (!netif_running(dev))
		return -EINVAL;
	return dev_change_carrier(dev, new_carrier != 0);
}

ssize_t carrier_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_carrier);
}

ssize_t carrier_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);

	if (netif_running(dev))
		return sprintf(buf, "%d\n", !!netif_carrier_ok(dev));
	return -EINVAL;
}
DEVICE_ATTR_RW(carrier);

ssize_t dormant_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);

	if (netif_running(dev))
		return sprintf(buf, "%d\n", !!netif_dormant(dev));
	return -EINVAL;
}
DEVICE_ATTR_RO(dormant);

const char *const operstates[] = { "unknown", "notpresent", "down", "lowerlayerdown", "testing",
				   "dormant", "up" };

ssize_t operstate_show(struct device *d, struct device_attribute *, char *buf)
{
	const struct net_device *dev = to_net_dev(d);
	unsigned char operstate;

	spin_lock_bh(&dev_base_lock);
	operstate = dev->operstate;
	if (!netif_running(dev))
		operstate = IF_OPER_DOWN;
	spin_unlock_bh(&dev_base_lock);
	if (operstate >= ARRAY_SIZE(operstates))
		return -EINVAL;
	return sprintf(buf, "%s\n", operstates[operstate]);
}
DEVICE_ATTR_RO(operstate);

ssize_t carrier_changes_show(struct device *d, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", atomic_read(&to_net_dev(d)->carrier_changes));
}
DEVICE_ATTR_RO(carrier_changes);

int change_mtu(struct net_device *dev, unsigned long new_mtu)
{
	return dev_set_mtu(dev, (int)new_mtu);
}

ssize_t mtu_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_mtu);
}
DEVICE_ATTR_RW(mtu);

int change_flags(struct net_device *dev, unsigned long flags)
{
	return dev_change_flags(dev, (unsigned int)flags);
}

ssize_t flags_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_flags);
}
DEVICE_ATTR_RW(flags);

int change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
	unsigned long orig_len = dev->tx_queue_len;

	if (new_len != orig_len) {
		dev->tx_queue_len = new_len;
		int res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
		if (res) {
			dev->tx_queue_len = orig_len;
			return res;
		}
	}
	return 0;
}

ssize_t tx_queue_len_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(d, buf, len, change_tx_queue_len);
}
DEVICE_ATTR_RW(tx_queue_len);

int change_group(struct net_device *dev, unsigned long new_group)
{
	dev_set_group(dev, (int)new_group);
	return 0;
}

ssize_t group_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_group);
}
/* The file is "netdev_group". */
struct device_attribute dev_attr_netdev_group = {
	.attr = { .name = "netdev_group", .mode = 0644 }, .show = group_show, .store = group_store
};

ssize_t ifalias_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	struct net_device *dev = to_net_dev(d);
	size_t count = len;

	if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	/* A trailing newline is not part of the alias. */
	if (len > 0 && buf[len - 1] == '\n')
		--count;
	if (!rtnl_trylock())
		return restart_syscall();
	ssize_t ret = dev_set_alias(dev, buf, count);
	rtnl_unlock();
	return ret < 0 ? ret : (ssize_t)len;
}

ssize_t ifalias_show(struct device *d, struct device_attribute *, char *buf)
{
	const struct net_device *dev = to_net_dev(d);
	ssize_t ret = 0;

	if (!rtnl_trylock())
		return restart_syscall();
	if (dev->ifalias)
		ret = sprintf(buf, "%s\n", dev->ifalias);
	rtnl_unlock();
	return ret;
}
DEVICE_ATTR_RW(ifalias);

struct attribute *net_class_attrs[] = {
	&dev_attr_netdev_group.attr, &dev_attr_type.attr, &dev_attr_dev_id.attr,
	&dev_attr_dev_port.attr, &dev_attr_iflink.attr, &dev_attr_ifindex.attr,
	&dev_attr_name_assign_type.attr, &dev_attr_addr_assign_type.attr, &dev_attr_addr_len.attr,
	&dev_attr_link_mode.attr, &dev_attr_address.attr, &dev_attr_broadcast.attr,
	&dev_attr_dormant.attr, &dev_attr_operstate.attr, &dev_attr_carrier_changes.attr,
	&dev_attr_ifalias.attr, &dev_attr_carrier.attr, &dev_attr_mtu.attr, &dev_attr_flags.attr,
	&dev_attr_tx_queue_len.attr, nullptr,
};

constinit const struct attribute_group net_class_group = { nullptr, nullptr, nullptr, net_class_attrs,
							     nullptr };
const struct attribute_group *net_class_groups[] = { &net_class_group, nullptr };

/* ---- statistics ---- */

/* One counter of the snapshot, by its place among the 64-bit counters. */
ssize_t netstat_show(const struct device *d, char *buf, unsigned long offset)
{
	struct net_device *dev = to_net_dev(const_cast<struct device *>(d));
	ssize_t ret = -EINVAL;

	WARN_ON(offset > sizeof(struct rtnl_link_stats64) || offset % sizeof(u64) != 0);
	spin_lock_bh(&dev_base_lock);
	if (dev_isalive(dev)) {
		struct rtnl_link_stats64 temp;
		const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);

		ret = sprintf(buf, "%llu\n", *(const unsigned long long *)((const u8 *)stats + offset));
	}
	spin_unlock_bh(&dev_base_lock);
	return ret;
}

#define NETSTAT_ENTRY(name)                                                                         \
	ssize_t name##_show(struct device *d, struct device_attribute *, char *buf)                  \
	{                                                                                           \
		return netstat_show(d, buf, offsetof(struct rtnl_link_stats64, name));              \
	}                                                                                           \
	DEVICE_ATTR_RO(name)

NETSTAT_ENTRY(rx_packets);
NETSTAT_ENTRY(tx_packets);
NETSTAT_ENTRY(rx_bytes);
NETSTAT_ENTRY(tx_bytes);
NETSTAT_ENTRY(rx_errors);
NETSTAT_ENTRY(tx_errors);
NETSTAT_ENTRY(rx_dropped);
NETSTAT_ENTRY(tx_dropped);
NETSTAT_ENTRY(multicast);
NETSTAT_ENTRY(collisions);
NETSTAT_ENTRY(rx_length_errors);
NETSTAT_ENTRY(rx_over_errors);
NETSTAT_ENTRY(rx_crc_errors);
NETSTAT_ENTRY(rx_frame_errors);
NETSTAT_ENTRY(rx_fifo_errors);
NETSTAT_ENTRY(rx_missed_errors);
NETSTAT_ENTRY(tx_aborted_errors);
NETSTAT_ENTRY(tx_carrier_errors);
NETSTAT_ENTRY(tx_fifo_errors);
NETSTAT_ENTRY(tx_heartbeat_errors);
NETSTAT_ENTRY(tx_window_errors);
NETSTAT_ENTRY(rx_compressed);
NETSTAT_ENTRY(tx_compressed);
NETSTAT_ENTRY(rx_nohandler);

struct attribute *netstat_attrs[] = {
	&dev_attr_rx_packets.attr, &dev_attr_tx_packets.attr, &dev_attr_rx_bytes.attr,
	&dev_attr_tx_bytes.attr, &dev_attr_rx_errors.attr, &dev_attr_tx_errors.attr,
	&dev_attr_rx_dropped.attr, &dev_attr_tx_dropped.attr, &dev_attr_multicast.attr,
	&dev_attr_collisions.attr, &dev_attr_rx_length_errors.attr, &dev_attr_rx_over_errors.attr,
	&dev_attr_rx_crc_errors.attr, &dev_attr_rx_frame_errors.attr, &dev_attr_rx_fifo_errors.attr,
	&dev_attr_rx_missed_errors.attr, &dev_attr_tx_aborted_errors.attr,
	&dev_attr_tx_carrier_errors.attr, &dev_attr_tx_fifo_errors.attr,
	&dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
	&dev_attr_rx_compressed.attr, &dev_attr_tx_compressed.attr, &dev_attr_rx_nohandler.attr,
	nullptr,
};

constinit const struct attribute_group netstat_group = { "statistics", nullptr, nullptr, netstat_attrs,
							   nullptr };
const struct attribute_group *netdev_groups[] = { &netstat_group, nullptr };

/* ---- the class ---- */

int netdev_uevent(struct device *d, struct kobj_uevent_env *env)
{
	struct net_device *dev = to_net_dev(d);
	int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);

	if (retval)
		return retval;
	return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

void netdev_release(struct device *d)
{
	struct net_device *dev = to_net_dev(d);

	BUG_ON(dev->reg_state != NETREG_RELEASED);
	kfree(dev->ifalias);
	kvfree(netdev_freemem(dev));
}

const void *net_namespace(struct device *d)
{
	return dev_net(to_net_dev(d));
}

struct class_ net_class = {};

} // namespace

extern "C" {

int netdev_register_kobject(struct net_device *dev)
{
	struct device *d = &dev->dev;

	device_initialize(d);
	d->class_ = &net_class;
	d->release = netdev_release;
	d->platform_data = nullptr;
	d->groups = netdev_groups;
	int error = dev_set_name(d, "%s", dev->name);
	if (error)
		return error;
	return device_add(d);
}

void netdev_unregister_kobject(struct net_device *dev)
{
	/* The todo list's reference, dropped once unregistration completes. */
	kobject_get(&dev->dev.kobj);
	device_del(&dev->dev);
}

int __init netdev_kobject_init(void)
{
	kobj_ns_type_register(&net_ns_type_operations);
	net_class.name = "net";
	net_class.dev_groups = net_class_groups;
	net_class.dev_uevent = netdev_uevent;
	net_class.dev_release = netdev_release;
	net_class.ns_type = &net_ns_type_operations;
	net_class.namespace_ = net_namespace;
	return class_register(&net_class);
}

} // extern "C"
