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
#include <varno/export.h>
#include <varno/etherdevice.h>
#include <varno/ethtool.h>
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
#include <varno/cpumask.h>
#include <varno/jiffies.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/vmalloc.h>

namespace {

/*
 * A writer that finds the rtnl lock busy starts the call again rather than
 * waiting: unregistration holds the lock while it waits for the device's
 * open files to drain.
 */
long restart_syscall(void)
{
	// The pending-signal flag sends the return to user space through signal handling, which is
	// where -ERESTARTNOINTR is turned into a fresh run of the same system call. Without the flag
	// that path could be skipped and the raw code could reach the program.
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
	// This relies on the order of the registration states: those up to NETREG_REGISTERED count as
	// usable, and the later unregistering and released ones do not. Callers test it under a lock
	// if the answer must still hold while they use the device.
	return dev->reg_state <= NETREG_REGISTERED;
}

/* ---- the network-namespace tag of sysfs ---- */

bool net_current_may_mount(void)
{
	struct net *net = current->nsproxy->net_ns;

	// The capability is checked in the user namespace that owns the network namespace, so an
	// administrator of a container can mount sysfs for that container without rights on the host.
	return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

void *net_grab_current_ns(void)
{
	struct net *ns = current->nsproxy->net_ns;

	// The passive count keeps the memory of the namespace, not the running namespace itself, so a
	// mounted sysfs does not stop the namespace from being torn down. net_drop gives this
	// reference back.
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

// The initializers are positional and must follow the member order of the structure. The grab and
// drop entries form a pair: what net_grab_current_ns counts, net_drop releases.
constinit const struct kobj_ns_type_operations net_ns_type_operations = {
	KOBJ_NS_TYPE_NET, net_current_may_mount, net_grab_current_ns, net_netlink_ns,
	net_initial_ns, net_drop,
};

/* ---- files ---- */

using show_fn = ssize_t (*)(const struct net_device *dev, char *buf);

/* Reads a field of a live device under the device-list lock. */
ssize_t netdev_show(const struct device *d, char *buf, show_fn format)
{
	// container_of needs a non-const pointer here, so const is cast away and put back at once on
	// the result. The formatters therefore cannot change the device.
	const struct net_device *dev = to_net_dev(const_cast<struct device *>(d));
	ssize_t ret = -EINVAL;

	spin_lock_bh(&dev_base_lock);
	// A device past registration leaves ret at -EINVAL, so a file still held open during removal
	// gives an error rather than stale fields. The formatter runs inside a spinlock with bottom
	// halves off and must not sleep.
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

	// The right is needed in the user namespace owning the device's network namespace. Setters
	// that demand more go through netdev_store_init_admin, which adds its own check before calling
	// here.
	if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	// Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16. Parsing comes
	// before the lock so that malformed text is refused without touching rtnl.
	int ret = kstrtoul(buf, 0, &new_value);
	if (ret)
		return ret;
	if (!rtnl_trylock())
		return restart_syscall();
	if (dev_isalive(dev)) {
		ret = set(dev, new_value);
		// A setter reports success as 0, but a sysfs write must return the number of bytes taken.
		// Returning len tells the writer that the whole buffer was consumed.
		if (ret == 0)
			ret = (int)len;
	}
	rtnl_unlock();
	return ret;
}

// Generates a formatter and a show method for one field. The method's name, the field name plus
// _show, is what the DEVICE_ATTR macros look up, so the field name also becomes the file name when
// those macros are used.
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

// Only the show half is made here, because DEVICE_ATTR_RW also names a store method that has to be
// declared first. The attribute itself is defined further down, after the matching store.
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
NETDEV_SHOW_RW(gro_flush_timeout, "%lu\n");

ssize_t iflink_show(struct device *d, struct device_attribute *, char *buf)
{
	// The value comes from a helper rather than a plain field, so this does not go through
	// netdev_show and does not test the registration state.
	return sprintf(buf, "%d\n", dev_get_iflink(to_net_dev(d)));
}
DEVICE_ATTR_RO(iflink);

ssize_t format_name_assign_type(const struct net_device *dev, char *buf)
{
	// Zero means that no origin was recorded for the name. Reading the file then fails with
	// -EINVAL instead of printing 0.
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

	// The lock covers both the liveness test and the formatting, so the address is printed for a
	// device that is still alive at that moment.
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
	// The carrier can be set only while the interface is up, the same condition carrier_show
	// applies to reading. netdev_store has already taken the rtnl lock when this runs.
	if (!netif_running(dev))
		return -EINVAL;
	// Whatever number is written is reduced to on or off: 0 drops the carrier, while 1 and 7 both
	// raise it.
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

// Indexed directly by the operstate value, so the order of the strings is part of the interface. A
// new state has to be added at the position of its number.
const char *const operstates[] = { "unknown", "notpresent", "down", "lowerlayerdown", "testing",
				   "dormant", "up" };

ssize_t operstate_show(struct device *d, struct device_attribute *, char *buf)
{
	const struct net_device *dev = to_net_dev(d);
	unsigned char operstate;

	spin_lock_bh(&dev_base_lock);
	operstate = dev->operstate;
	// An interface that is not running reads as "down" whatever state is stored. Only the local
	// copy is changed; the device's field keeps its value.
	if (!netif_running(dev))
		operstate = IF_OPER_DOWN;
	spin_unlock_bh(&dev_base_lock);
	// The stored value is used as an array index just below, so a number past the table is turned
	// into an error first. With seven strings, 6 prints "up" and 7 gives -EINVAL.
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

/* A written value wider than the field is refused, not cut down to another value. */
int change_mtu(struct net_device *dev, unsigned long new_mtu)
{
	// For example 4294968796, which is 2^32 + 1500, would become 1500 in the cast below and seem
	// to succeed.
	if (new_mtu > INT_MAX)
		return -EINVAL;
	return dev_set_mtu(dev, (int)new_mtu);
}

ssize_t mtu_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_mtu);
}
DEVICE_ATTR_RW(mtu);

int change_flags(struct net_device *dev, unsigned long flags)
{
	// Flags are 32 bits wide while the parsed number is an unsigned long. The test keeps high bits
	// from vanishing in the cast.
	if (flags > UINT_MAX)
		return -EINVAL;
	return dev_change_flags(dev, (unsigned int)flags);
}

ssize_t flags_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_flags);
}
DEVICE_ATTR_RW(flags);

int change_tx_queue_len(struct net_device *dev, unsigned long new_len)
{
	// The old length is kept for two purposes: writing the same value again skips the notifiers,
	// and a refusal can be rolled back.
	unsigned long orig_len = dev->tx_queue_len;

	if (new_len != orig_len) {
		// The new length is stored before the notifiers are called, so that listeners who look at
		// the device see the value they are being asked to accept.
		dev->tx_queue_len = new_len;
		int res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
		if (res) {
			netdev_err(dev, "refused to change device tx_queue_len\n");
			// One listener refusing is enough to undo the change. The writer gets -EFAULT
			// whichever error the listener gave.
			dev->tx_queue_len = orig_len;
			return -EFAULT;
		}
	}
	return 0;
}

/* A change that needs CAP_NET_ADMIN in the initial user namespace besides the device's own. */
ssize_t netdev_store_init_admin(struct device *d, const char *buf, size_t len,
				int (*set)(struct net_device *, unsigned long))
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(d, buf, len, set);
}

ssize_t tx_queue_len_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store_init_admin(d, buf, len, change_tx_queue_len);
}
DEVICE_ATTR_RW(tx_queue_len);

int change_gro_flush_timeout(struct net_device *dev, unsigned long val)
{
	dev->gro_flush_timeout = val;
	return 0;
}

ssize_t gro_flush_timeout_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store_init_admin(d, buf, len, change_gro_flush_timeout);
}
DEVICE_ATTR_RW(gro_flush_timeout);

/* The link speed or duplex from the driver's settings, asked only of an open device. */
ssize_t link_setting_show(struct device *d, char *buf,
			  ssize_t (*format)(const struct ethtool_link_ksettings *, char *))
{
	struct net_device *dev = to_net_dev(d);
	ssize_t ret = -EINVAL;

	if (!rtnl_trylock())
		return restart_syscall();
	if (netif_running(dev)) {
		struct ethtool_link_ksettings ks;

		// A nonzero result means the settings could not be obtained, and ret then stays -EINVAL,
		// the same answer as for a closed device. The structure is read only after success.
		if (!__ethtool_get_link_ksettings(dev, &ks))
			ret = format(&ks, buf);
	}
	rtnl_unlock();
	return ret;
}

ssize_t format_speed(const struct ethtool_link_ksettings *ks, char *buf)
{
	// The cast makes an all-ones speed print as -1 instead of 4294967295. Ordinary speeds are
	// unaffected.
	return sprintf(buf, "%d\n", (int)ks->base.speed);
}

ssize_t speed_show(struct device *d, struct device_attribute *, char *buf)
{
	return link_setting_show(d, buf, format_speed);
}
DEVICE_ATTR_RO(speed);

ssize_t format_duplex(const struct ethtool_link_ksettings *ks, char *buf)
{
	const char *duplex = ks->base.duplex == 0 ? "half" : ks->base.duplex == 1 ? "full" : "unknown";

	return sprintf(buf, "%s\n", duplex);
}

ssize_t duplex_show(struct device *d, struct device_attribute *, char *buf)
{
	return link_setting_show(d, buf, format_duplex);
}
DEVICE_ATTR_RO(duplex);

int change_group(struct net_device *dev, unsigned long new_group)
{
	// The upper bound is that of an unsigned 32-bit number although the group is kept and shown as
	// an int, so 4294967295 is accepted and reads back as -1.
	if (new_group > UINT_MAX)
		return -EINVAL;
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
	// count is the length of the alias and len the length of the write. They differ by one when
	// the text ends in a newline: "uplink\n" has len 7 and count 6.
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
	// Success reports the full len, including the stripped newline. Reporting one byte less would
	// make many programs write the remaining newline as a second call, which would then replace
	// the alias.
	return ret < 0 ? ret : (ssize_t)len;
}

ssize_t ifalias_show(struct device *d, struct device_attribute *, char *buf)
{
	const struct net_device *dev = to_net_dev(d);
	ssize_t ret = 0;

	if (!rtnl_trylock())
		return restart_syscall();
	// The rtnl lock keeps ifalias_store from replacing the string while it is printed. A device
	// without an alias gives an empty file, not an error.
	if (dev->ifalias)
		ret = sprintf(buf, "%s\n", dev->ifalias);
	rtnl_unlock();
	return ret;
}
DEVICE_ATTR_RW(ifalias);

/* The physical port's identity and name, asked of the driver under the rtnl lock. */
ssize_t phys_port_id_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);
	ssize_t ret = -EINVAL;

	if (!rtnl_trylock())
		return restart_syscall();
	if (dev_isalive(dev)) {
		struct netdev_phys_item_id ppid;

		ret = dev_get_phys_port_id(dev, &ppid);
		// The format prints id_len bytes as hex digits without separators, so the two bytes 0xde
		// 0xad read as "dead". A driver error is passed through unchanged and ppid is then not
		// read.
		if (!ret)
			ret = sprintf(buf, "%*phN\n", ppid.id_len, ppid.id);
	}
	rtnl_unlock();
	return ret;
}
DEVICE_ATTR_RO(phys_port_id);

ssize_t phys_port_name_show(struct device *d, struct device_attribute *, char *buf)
{
	struct net_device *dev = to_net_dev(d);
	ssize_t ret = -EINVAL;

	if (!rtnl_trylock())
		return restart_syscall();
	if (dev_isalive(dev)) {
		char name[IFNAMSIZ];

		// The buffer size is handed down, so the name is limited to IFNAMSIZ bytes including its
		// terminator.
		ret = dev_get_phys_port_name(dev, name, sizeof(name));
		if (!ret)
			ret = sprintf(buf, "%s\n", name);
	}
	rtnl_unlock();
	return ret;
}
DEVICE_ATTR_RO(phys_port_name);

/* No switch device reports an identity here. */
ssize_t phys_switch_id_show(struct device *d, struct device_attribute *, char *)
{
	struct net_device *dev = to_net_dev(d);
	ssize_t ret = -EINVAL;

	if (!rtnl_trylock())
		return restart_syscall();
	// A live device answers -EOPNOTSUPP and one being removed -EINVAL, so a reader can tell a
	// missing feature from a vanishing device.
	if (dev_isalive(dev))
		ret = -EOPNOTSUPP;
	rtnl_unlock();
	return ret;
}
DEVICE_ATTR_RO(phys_switch_id);

NETDEV_SHOW_RW(proto_down, "%d\n");

int change_proto_down(struct net_device *dev, unsigned long proto_down)
{
	return dev_change_proto_down(dev, proto_down != 0);
}

ssize_t proto_down_store(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return netdev_store(d, buf, len, change_proto_down);
}
DEVICE_ATTR_RW(proto_down);

// sysfs walks this list up to the null entry, which has to stay last. An attribute defined above
// shows up as a file only if it is listed here.
struct attribute *net_class_attrs[] = {
	&dev_attr_netdev_group.attr, &dev_attr_type.attr, &dev_attr_dev_id.attr,
	&dev_attr_dev_port.attr, &dev_attr_iflink.attr, &dev_attr_ifindex.attr,
	&dev_attr_name_assign_type.attr, &dev_attr_addr_assign_type.attr, &dev_attr_addr_len.attr,
	&dev_attr_link_mode.attr, &dev_attr_address.attr, &dev_attr_broadcast.attr,
	&dev_attr_speed.attr, &dev_attr_duplex.attr, &dev_attr_dormant.attr,
	&dev_attr_operstate.attr, &dev_attr_carrier_changes.attr, &dev_attr_ifalias.attr,
	&dev_attr_carrier.attr, &dev_attr_mtu.attr, &dev_attr_flags.attr,
	&dev_attr_tx_queue_len.attr, &dev_attr_gro_flush_timeout.attr, &dev_attr_phys_port_id.attr,
	&dev_attr_phys_port_name.attr, &dev_attr_phys_switch_id.attr, &dev_attr_proto_down.attr,
	nullptr,
};

// The first member is the group's name. With null there, the files are placed directly in the
// device directory and not in a subdirectory.
constinit const struct attribute_group net_class_group = { nullptr, nullptr, nullptr, net_class_attrs,
							     nullptr };
const struct attribute_group *net_class_groups[] = { &net_class_group, nullptr };

/* ---- statistics ---- */

/* One counter of the snapshot, by its place among the 64-bit counters. */
ssize_t netstat_show(const struct device *d, char *buf, unsigned long offset)
{
	struct net_device *dev = to_net_dev(const_cast<struct device *>(d));
	ssize_t ret = -EINVAL;

	// The offset must lie on a 64-bit boundary, since the read below treats it as the start of one
	// counter. In this code the offsets come from offsetof in NETSTAT_ENTRY.
	WARN_ON(offset > sizeof(struct rtnl_link_stats64) || offset % sizeof(u64) != 0);
	spin_lock_bh(&dev_base_lock);
	if (dev_isalive(dev)) {
		struct rtnl_link_stats64 temp;
		// temp is storage for the snapshot, but the pointer returned is the one to read from. Both
		// are used only within this block, while the lock is held.
		const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);

		// Stepping in bytes reaches the counter: one with two 64-bit counters before it has offset
		// 16. This lets one function serve all the statistics files.
		ret = sprintf(buf, "%llu\n", *(const unsigned long long *)((const u8 *)stats + offset));
	}
	spin_unlock_bh(&dev_base_lock);
	return ret;
}

// The name must be a member of rtnl_link_stats64, since it supplies the offset as well as the file
// name. A new counter also needs an entry in netstat_attrs to become visible.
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

// The name makes this group a subdirectory. netdev_register_kobject adds it to the device's groups
// at registration, unlike net_class_group, which comes with the class.
constinit const struct attribute_group netstat_group = { "statistics", nullptr, nullptr, netstat_attrs,
							   nullptr };
/* Present on wireless devices; its files belong to the wireless drivers, none of which is built. */
struct attribute *wireless_attrs[] = { nullptr };
constinit const struct attribute_group wireless_group = { "wireless", nullptr, nullptr, wireless_attrs, nullptr };

/* ---- the receive queues: queues/rx-N ---- */

struct rx_queue_attribute {
	// sysfs hands back a pointer to this embedded member, and container_of recovers the whole
	// structure with its typed handlers. An attribute in the queue lists must therefore be
	// embedded in such a structure.
	struct attribute attr;
	ssize_t (*show)(struct netdev_rx_queue *queue, char *buf);
	ssize_t (*store)(struct netdev_rx_queue *queue, const char *buf, size_t len);
};

inline struct netdev_rx_queue *to_rx_queue(struct kobject *kobj)
{
	return container_of(kobj, struct netdev_rx_queue, kobj);
}

ssize_t rx_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *attribute = container_of(attr, struct rx_queue_attribute, attr);

	// The kobject type has one pair of show and store functions for all its files. This one picks
	// the handler of the file being read, and a file without a show handler gives -EIO.
	if (!attribute->show)
		return -EIO;
	return attribute->show(to_rx_queue(kobj), buf);
}

ssize_t rx_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *attribute = container_of(attr, struct rx_queue_attribute, attr);

	if (!attribute->store)
		return -EIO;
	return attribute->store(to_rx_queue(kobj), buf, count);
}

constinit const struct sysfs_ops rx_queue_sysfs_ops = {
	.show = rx_queue_attr_show,
	.store = rx_queue_attr_store,
};

/* Text of a processor bitmap; a line end is not part of it. */
int parse_cpumask(const char *buf, size_t len, struct cpumask *mask)
{
	// Trimmed from the end until a real character is met, so "3\n" is parsed as "3". The text is
	// hexadecimal, so this selects processors 0 and 1.
	while (len && (buf[len - 1] == '\n' || buf[len - 1] == '\0'))
		len--;
	cpumask_clear(mask);
	// The result is 0 or a negative error, and text naming bits beyond nr_cpumask_bits is refused.
	// The mask was cleared first, but callers should use it only on success.
	return bitmap_parse(buf, (unsigned int)len, cpumask_bits(mask), (int)nr_cpumask_bits);
}

ssize_t show_rps_map(struct netdev_rx_queue *queue, char *buf)
{
	struct cpumask mask;

	cpumask_clear(&mask);
	rcu_read_lock();
	// The map may be replaced by a writer at this moment. The read-side section keeps the old one
	// allocated until the loop below is done.
	struct rps_map *map = rcu_dereference(queue->rps_map);
	if (map)
		for (unsigned int i = 0; i < map->len; i++)
			cpumask_set_cpu(map->cpus[i], &mask);
	rcu_read_unlock();
	return sprintf(buf, "%*pb\n", cpumask_pr_args(&mask));
}

// Held across the pointer swap and the rps_needed updates in store_rps_map, so two writers cannot
// both take the same old map and count or free it twice.
DEFINE_MUTEX(rps_map_mutex);

ssize_t store_rps_map(struct netdev_rx_queue *queue, const char *buf, size_t len)
{
	struct cpumask mask;
	int cpu;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	int err = parse_cpumask(buf, len, &mask);
	if (err)
		return err;

	// Sized by the processors asked for, which is at least the number that pass the online filter
	// below. The allocation is never smaller than 64 bytes.
	size_t size = RPS_MAP_SIZE(cpumask_weight(&mask));
	auto *map = (struct rps_map *)kzalloc(size < 64 ? 64 : size, GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	unsigned int i = 0;
	// Offline processors are dropped silently. Writing 5 asks for processors 0 and 2; with only 0
	// and 1 online the map holds just processor 0 and its length is 1.
	for_each_cpu_and(cpu, &mask, cpu_online_mask)
		map->cpus[i++] = (u16)cpu;
	if (i) {
		map->len = i;
	} else {
		// No usable processor means no map at all: writing 0 switches the steering off for this
		// queue. A published map therefore has at least one entry.
		kfree(map);
		map = nullptr;
	}

	mutex_lock(&rps_map_mutex);
	struct rps_map *old_map = rcu_dereference_protected(queue->rps_map, true);
	// The map is complete before this line. The assignment orders those writes ahead of the
	// pointer, so a reader that sees the pointer also sees the contents.
	rcu_assign_pointer(queue->rps_map, map);
	// rps_needed counts the queues that have a map. Raising it for the new map before lowering it
	// for the old one keeps the count from touching zero during a replacement.
	if (map)
		static_branch_inc(&rps_needed);
	if (old_map)
		static_branch_dec(&rps_needed);
	mutex_unlock(&rps_map_mutex);
	// Readers that fetched the old pointer may still be walking it, so the memory is freed only
	// after a grace period.
	if (old_map)
		kfree_rcu(old_map, rcu);
	return (ssize_t)len;
}

ssize_t show_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, char *buf)
{
	unsigned long val = 0;

	rcu_read_lock();
	struct rps_dev_flow_table *flow_table = rcu_dereference(queue->rps_flow_table);
	// The table stores its size as a mask. Widening before adding one matters for the largest
	// table: a mask of 0xffffffff gives 4294967296 and not 0. A queue without a table reads as 0.
	if (flow_table)
		val = (unsigned long)flow_table->mask + 1;
	rcu_read_unlock();
	return sprintf(buf, "%lu\n", val);
}

void rps_dev_flow_table_release(struct rcu_head *rcu)
{
	// The table comes from vmalloc and has to go back through vfree, hence this callback in place
	// of the kfree_rcu used for the processor map.
	vfree(container_of(rcu, struct rps_dev_flow_table, rcu));
}

// Serializes only the exchange of the table pointer, so each writer gets a different old table and
// none is released twice. Allocation and filling happen outside it, because vmalloc may sleep.
DEFINE_SPINLOCK(rps_dev_flow_lock);

ssize_t store_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, const char *buf, size_t len)
{
	unsigned long count;
	struct rps_dev_flow_table *table = nullptr;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	int rc = kstrtoul(buf, 0, &count);
	if (rc < 0)
		return rc;
	// Writing 0 skips the allocation and leaves table null, which removes the current table below.
	if (count) {
		/* The mask must fit 32 bits: at most 2^32 slots. */
		if (count > (1UL << 32))
			return -EINVAL;
		// Sizes are rounded up to a power of two so that a hash can be reduced with a mask. A
		// count of 1000 gives 1024 slots and a mask of 1023, and the file then reads 1024.
		unsigned long mask = rps_roundup_pow_of_two(count) - 1;
		table = (struct rps_dev_flow_table *)vmalloc(RPS_DEV_FLOW_TABLE_SIZE(mask + 1));
		if (!table)
			return -ENOMEM;
		table->mask = (unsigned int)mask;
		// vmalloc does not clear memory, so each slot is set before the table is published. The
		// index is an unsigned long because a 32-bit one would wrap and never pass a mask of
		// 0xffffffff.
		for (unsigned long i = 0; i <= mask; i++) {
			table->flows[i].cpu = RPS_NO_CPU;
			table->flows[i].filter = RPS_NO_FILTER;
			table->flows[i].last_qtail = 0;
		}
	}

	spin_lock(&rps_dev_flow_lock);
	struct rps_dev_flow_table *old_table = rcu_dereference_protected(queue->rps_flow_table, true);
	rcu_assign_pointer(queue->rps_flow_table, table);
	spin_unlock(&rps_dev_flow_lock);
	// The old table may still be in use by readers under RCU, so its release is deferred until
	// they are done.
	if (old_table)
		call_rcu(&old_table->rcu, rps_dev_flow_table_release);
	return (ssize_t)len;
}

struct rx_queue_attribute rps_cpus_attribute = {
	.attr = { .name = "rps_cpus", .mode = 0644 }, .show = show_rps_map, .store = store_rps_map
};
struct rx_queue_attribute rps_dev_flow_table_cnt_attribute = {
	.attr = { .name = "rps_flow_cnt", .mode = 0644 },
	.show = show_rps_dev_flow_table_cnt,
	.store = store_rps_dev_flow_table_cnt,
};

struct attribute *rx_queue_default_attrs[] = {
	&rps_cpus_attribute.attr, &rps_dev_flow_table_cnt_attribute.attr, nullptr,
};

void rx_queue_release(struct kobject *kobj)
{
	struct netdev_rx_queue *queue = to_rx_queue(kobj);

	// This runs when the last reference to the queue's kobject is gone, so no file operation can
	// install a new map and the pointer is read without a lock.
	struct rps_map *map = rcu_dereference_protected(queue->rps_map, true);
	if (map) {
		RCU_INIT_POINTER(queue->rps_map, nullptr);
		// Balances the increment made in store_rps_map when the map was installed. Leaving it out
		// would keep the branch enabled with no map behind it.
		static_branch_dec(&rps_needed);
		kfree_rcu(map, rcu);
	}
	struct rps_dev_flow_table *flow_table = rcu_dereference_protected(queue->rps_flow_table, true);
	if (flow_table) {
		RCU_INIT_POINTER(queue->rps_flow_table, nullptr);
		call_rcu(&flow_table->rcu, rps_dev_flow_table_release);
	}
	// The kobject is embedded in the queue and not freed here. Clearing it lets
	// rx_queue_add_kobject initialize it again when the number of queues grows back.
	memset(kobj, 0, sizeof(*kobj));
	// Comes last because the queue belongs to the device: once this reference is dropped the
	// device may go away. It pairs with the dev_hold in rx_queue_add_kobject.
	dev_put(queue->dev);
}

/* Queue directories belong to the device's namespace when its class has namespaces. */
const void *rx_queue_namespace(struct kobject *kobj)
{
	struct device *d = &to_rx_queue(kobj)->dev->dev;

	// The queue takes the same tag as its device, so its directory is visible in the same
	// namespaces. Without a namespaced class the null result means no tag.
	if (d->class_ && d->class_->ns_type)
		return d->class_->namespace_(d);
	return nullptr;
}

constinit const struct kobj_type rx_queue_ktype = {
	.release = rx_queue_release,
	.sysfs_ops = &rx_queue_sysfs_ops,
	.default_attrs = rx_queue_default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = rx_queue_namespace,
};

int rx_queue_add_kobject(struct net_device *dev, unsigned int index)
{
	struct netdev_rx_queue *queue = dev->_rx + index;
	struct kobject *kobj = &queue->kobj;

	// Set before the kobject is added. With a null parent, the kset decides the location, which
	// puts the directory under "queues".
	kobj->kset = dev->queues_kset;
	// Even when this fails the kobject is initialized and holds a reference, so the error path
	// must use kobject_put, which runs rx_queue_release.
	int error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
	if (error)
		goto err;
	if (dev->sysfs_rx_queue_group) {
		error = sysfs_create_group(kobj, dev->sysfs_rx_queue_group);
		if (error)
			goto err;
	}
	// Announced after the group's files exist, so a listener reacting to the event finds the
	// directory filled.
	kobject_uevent(kobj, KOBJ_ADD);
	dev_hold(queue->dev);
	return 0;
err:
	/* No reference was taken yet: the release must not drop one. */
	dev_hold(queue->dev);
	kobject_put(kobj);
	return error;
}

/* ---- the transmit queues: queues/tx-N ---- */

struct netdev_queue_attribute {
	struct attribute attr;
	ssize_t (*show)(struct netdev_queue *queue, char *buf);
	ssize_t (*store)(struct netdev_queue *queue, const char *buf, size_t len);
};

inline struct netdev_queue *to_netdev_queue(struct kobject *kobj)
{
	return container_of(kobj, struct netdev_queue, kobj);
}

ssize_t netdev_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *attribute = container_of(attr, struct netdev_queue_attribute, attr);

	if (!attribute->show)
		return -EIO;
	return attribute->show(to_netdev_queue(kobj), buf);
}

ssize_t netdev_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
				size_t count)
{
	auto *attribute = container_of(attr, struct netdev_queue_attribute, attr);

	if (!attribute->store)
		return -EIO;
	return attribute->store(to_netdev_queue(kobj), buf, count);
}

constinit const struct sysfs_ops netdev_queue_sysfs_ops = {
	.show = netdev_queue_attr_show,
	.store = netdev_queue_attr_store,
};

ssize_t show_trans_timeout(struct netdev_queue *queue, char *buf)
{
	unsigned long trans_timeout;

	// The transmit lock gives a consistent view of the counter against the transmit path.
	// Interrupts are enabled again unconditionally, which fits a sysfs read in process context.
	spin_lock_irq(&queue->_xmit_lock);
	trans_timeout = queue->trans_timeout;
	spin_unlock_irq(&queue->_xmit_lock);
	return sprintf(buf, "%lu", trans_timeout);
}

unsigned int get_netdev_queue_index(struct netdev_queue *queue)
{
	struct net_device *dev = queue->dev;
	// The queues are one array, so the index is the distance from its start: the element at
	// dev->_tx + 3 gives 3. A queue outside the array stops the kernel.
	unsigned int i = (unsigned int)(queue - dev->_tx);

	BUG_ON(i >= dev->num_tx_queues);
	return i;
}

ssize_t show_tx_maxrate(struct netdev_queue *queue, char *buf)
{
	return sprintf(buf, "%lu\n", queue->tx_maxrate);
}

ssize_t set_tx_maxrate(struct netdev_queue *queue, const char *buf, size_t len)
{
	struct net_device *dev = queue->dev;
	unsigned int index = get_netdev_queue_index(queue);
	unsigned int rate = 0;

	// Base 10 only, so "0x10" is refused here although netdev_store would accept it. The text is
	// checked before the lock is tried.
	int err = kstrtouint(buf, 10, &rate);
	if (err < 0)
		return err;
	if (!rtnl_trylock())
		return restart_syscall();
	// The answer when the driver has no method for a rate limit. The recorded rate then stays as
	// it was.
	err = -EOPNOTSUPP;
	if (dev->netdev_ops->ndo_set_tx_maxrate)
		err = dev->netdev_ops->ndo_set_tx_maxrate(dev, (int)index, rate);
	/* Stored under the lock: two writers leave the rate the driver got last. */
	if (!err)
		queue->tx_maxrate = rate;
	rtnl_unlock();
	return err ? err : (ssize_t)len;
}

ssize_t show_xps_map(struct netdev_queue *queue, char *buf)
{
	struct net_device *dev = queue->dev;
	unsigned int index = get_netdev_queue_index(queue);
	struct cpumask mask;
	unsigned int cpu;

	cpumask_clear(&mask);
	rcu_read_lock();
	struct xps_dev_maps *dev_maps = rcu_dereference(dev->xps_maps);
	if (dev_maps) {
		// The maps are kept per processor and list queues, while this file shows the processors of
		// one queue, so the relation is inverted here. If processor 0 lists queues 0 and 1 and
		// processor 1 lists queue 1, queue 1 shows processors 0 and 1.
		for_each_possible_cpu(cpu) {
			struct xps_map *map = rcu_dereference(dev_maps->cpu_map[cpu]);

			// The test of map covers processors with no list. RCU keeps the memory in place but
			// does not freeze the contents, so the length and entries are read with READ_ONCE.
			for (unsigned int i = 0; map && i < READ_ONCE(map->len); i++) {
				if (READ_ONCE(map->queues[i]) == index) {
					cpumask_set_cpu(cpu, &mask);
					break;
				}
			}
		}
	}
	rcu_read_unlock();
	return sprintf(buf, "%*pb\n", cpumask_pr_args(&mask));
}

ssize_t store_xps_map(struct netdev_queue *queue, const char *buf, size_t len)
{
	struct cpumask mask;

	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	int err = parse_cpumask(buf, len, &mask);
	if (err)
		return err;
	// Unlike the receive map, nothing is installed here: the helper updates the per-processor maps
	// of the whole device for this one queue index.
	err = netif_set_xps_queue(queue->dev, &mask, (u16)get_netdev_queue_index(queue));
	return err ? err : (ssize_t)len;
}

struct netdev_queue_attribute queue_trans_timeout = {
	.attr = { .name = "tx_timeout", .mode = 0444 }, .show = show_trans_timeout, .store = nullptr
};
struct netdev_queue_attribute queue_tx_maxrate = {
	.attr = { .name = "tx_maxrate", .mode = 0644 }, .show = show_tx_maxrate, .store = set_tx_maxrate
};
struct netdev_queue_attribute xps_cpus_attribute = {
	.attr = { .name = "xps_cpus", .mode = 0644 }, .show = show_xps_map, .store = store_xps_map
};

/* byte_queue_limits: the dynamic limit of the queue and its bounds. */
constexpr unsigned int DQL_MAX_TEXT_LIMIT = DQL_MAX_LIMIT;

ssize_t bql_set(const char *buf, size_t count, unsigned int *pvalue)
{
	unsigned int value;

	// Both spellings are needed because the comparison is exact and a shell's echo adds a newline.
	if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
		value = DQL_MAX_TEXT_LIMIT;
	} else {
		int err = kstrtouint(buf, 10, &value);
		if (err < 0)
			return err;
		// The named maximum is also the highest number accepted. On an error return the target
		// field has not been written.
		if (value > DQL_MAX_TEXT_LIMIT)
			return -EINVAL;
	}
	*pvalue = value;
	return (ssize_t)count;
}

ssize_t bql_show_hold_time(struct netdev_queue *queue, char *buf)
{
	return sprintf(buf, "%u\n", jiffies_to_msecs(queue->dql.slack_hold_time));
}

ssize_t bql_set_hold_time(struct netdev_queue *queue, const char *buf, size_t len)
{
	unsigned int value;

	int err = kstrtouint(buf, 10, &value);
	if (err < 0)
		return err;
	// Kept in jiffies but read and written in milliseconds, so a value may come back rounded. With
	// 100 jiffies a second, 15 ms is stored as 2 jiffies and reads as 20.
	queue->dql.slack_hold_time = (unsigned int)msecs_to_jiffies(value);
	return (ssize_t)len;
}

ssize_t bql_show_inflight(struct netdev_queue *queue, char *buf)
{
	// Both counters run freely and may wrap. The unsigned difference stays right across a wrap: 5
	// queued and 4294967290 completed give 11.
	return sprintf(buf, "%u\n", queue->dql.num_queued - queue->dql.num_completed);
}

// NAME is the file and FIELD the member of dql; they differ for the bounds, where limit_max maps
// to max_limit. Each use produces the two handlers and the attribute that dql_attrs lists.
#define BQL_ATTR(NAME, FIELD)                                                                \
	ssize_t bql_show_##NAME(struct netdev_queue *queue, char *buf)                        \
	{                                                                                    \
		return sprintf(buf, "%u\n", queue->dql.FIELD);                               \
	}                                                                                    \
	ssize_t bql_set_##NAME(struct netdev_queue *queue, const char *buf, size_t len)       \
	{                                                                                    \
		return bql_set(buf, len, &queue->dql.FIELD);                                  \
	}                                                                                    \
	struct netdev_queue_attribute bql_##NAME##_attribute = {                             \
		.attr = { .name = #NAME, .mode = 0644 }, .show = bql_show_##NAME, .store = bql_set_##NAME \
	};

BQL_ATTR(limit, limit)
BQL_ATTR(limit_max, max_limit)
BQL_ATTR(limit_min, min_limit)

struct netdev_queue_attribute bql_hold_time_attribute = {
	.attr = { .name = "hold_time", .mode = 0644 }, .show = bql_show_hold_time, .store = bql_set_hold_time
};
struct netdev_queue_attribute bql_inflight_attribute = {
	.attr = { .name = "inflight", .mode = 0444 }, .show = bql_show_inflight, .store = nullptr
};

struct attribute *dql_attrs[] = {
	&bql_limit_attribute.attr, &bql_limit_max_attribute.attr, &bql_limit_min_attribute.attr,
	&bql_hold_time_attribute.attr, &bql_inflight_attribute.attr, nullptr,
};

// Not part of the kobject type's default files, so netdev_queue_add_kobject creates it separately
// and netdev_queue_update_kobjects has to remove it again.
constinit const struct attribute_group dql_group = { "byte_queue_limits", nullptr, nullptr, dql_attrs,
						       nullptr };

struct attribute *netdev_queue_default_attrs[] = {
	&queue_trans_timeout.attr,
	&xps_cpus_attribute.attr,
	&queue_tx_maxrate.attr,
	nullptr,
};

void netdev_queue_release(struct kobject *kobj)
{
	struct netdev_queue *queue = to_netdev_queue(kobj);

	// Only the embedded kobject is cleared, which makes it fit for another registration;
	// queue->dev outside it is still valid for the line below.
	memset(kobj, 0, sizeof(*kobj));
	dev_put(queue->dev);
}

const void *netdev_queue_namespace(struct kobject *kobj)
{
	struct device *d = &to_netdev_queue(kobj)->dev->dev;

	if (d->class_ && d->class_->ns_type)
		return d->class_->namespace_(d);
	return nullptr;
}

constinit const struct kobj_type netdev_queue_ktype = {
	.release = netdev_queue_release,
	.sysfs_ops = &netdev_queue_sysfs_ops,
	.default_attrs = netdev_queue_default_attrs,
	.child_ns_type = nullptr,
	.namespace_ = netdev_queue_namespace,
};

int netdev_queue_add_kobject(struct net_device *dev, unsigned int index)
{
	struct netdev_queue *queue = dev->_tx + index;
	struct kobject *kobj = &queue->kobj;

	kobj->kset = dev->queues_kset;
	int error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
	if (error)
		goto err;
	error = sysfs_create_group(kobj, &dql_group);
	if (error)
		goto err;
	kobject_uevent(kobj, KOBJ_ADD);
	dev_hold(queue->dev);
	return 0;
err:
	// Taken only so that netdev_queue_release, run by the kobject_put below, has a reference to
	// drop. The success path takes its reference at the end in the same way.
	dev_hold(queue->dev);
	kobject_put(kobj);
	return error;
}

/* The "queues" directory with one directory per queue in use. */
int register_queue_kobjects(struct net_device *dev)
{
	// txq and rxq record how many queue directories were completed, and the error path removes
	// exactly that many.
	int error = 0, txq = 0, rxq = 0;

	dev->queues_kset = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
	if (!dev->queues_kset)
		return -ENOMEM;
	error = net_rx_queue_update_kobjects(dev, 0, (int)dev->real_num_rx_queues);
	if (error)
		goto error;
	rxq = (int)dev->real_num_rx_queues;
	error = netdev_queue_update_kobjects(dev, 0, (int)dev->real_num_tx_queues);
	if (error)
		goto error;
	txq = (int)dev->real_num_tx_queues;
	return 0;
error:
	// The update functions undo their own partial work, so a failure in the receive step arrives
	// here with both counts 0 and these calls do nothing. After a transmit failure only the
	// receive queues remain to be removed.
	netdev_queue_update_kobjects(dev, txq, 0);
	net_rx_queue_update_kobjects(dev, rxq, 0);
	kset_unregister(dev->queues_kset);
	dev->queues_kset = nullptr;
	return error;
}

void remove_queue_kobjects(struct net_device *dev)
{
	// The queue directories go before the set that contains them. Each kobject_put in these calls
	// may drop the device reference its queue holds.
	net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, 0);
	netdev_queue_update_kobjects(dev, (int)dev->real_num_tx_queues, 0);
	kset_unregister(dev->queues_kset);
	dev->queues_kset = nullptr;
}

/* ---- the class ---- */

int netdev_uevent(struct device *d, struct kobj_uevent_env *env)
{
	struct net_device *dev = to_net_dev(d);
	// The first failing variable ends the work with its error, so an event is not completed with
	// only part of the device's identity.
	int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);

	if (retval)
		return retval;
	return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

void netdev_release(struct device *d)
{
	struct net_device *dev = to_net_dev(d);

	// Freeing a record that is still registered would leave dangling pointers, so the kernel stops
	// here unless unregistration has run to its end.
	BUG_ON(dev->reg_state != NETREG_RELEASED);
	// The alias is a separate allocation owned by the device. It has to go first, since the
	// pointer to it lies in the record freed next.
	kfree(dev->ifalias);
	kvfree(netdev_freemem(dev));
}

const void *net_namespace(struct device *d)
{
	// The returned pointer is the tag that decides in which namespace's /sys/class/net the device
	// is seen. The queue directories reach this function through the class.
	return dev_net(to_net_dev(d));
}

// Left empty here and filled in by netdev_kobject_init before it is registered. Devices refer to
// it by address, so there is one class for all namespaces.
struct class_ net_class = {};

} // namespace

extern "C" {

int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
	int i, error = 0;

	// Runs only when the count grows. When it shrinks, i simply starts at old_num for the removal
	// loop below.
	for (i = old_num; i < new_num; i++) {
		error = rx_queue_add_kobject(dev, (unsigned int)i);
		if (error) {
			// Lowering the target turns the loop below into a rollback. Going from 2 to 5 with a
			// failure at index 4 removes 3 and 2; index 4 was already cleaned up by
			// rx_queue_add_kobject.
			new_num = old_num;
			break;
		}
	}
	// Removes from the top down. From 4 to 2 this takes 3 and 2; after a successful growth i
	// equals new_num, so the first decrement ends the loop.
	while (--i >= new_num) {
		struct kobject *kobj = &dev->_rx[i].kobj;

		if (dev->sysfs_rx_queue_group)
			sysfs_remove_group(kobj, dev->sysfs_rx_queue_group);
		kobject_put(kobj);
	}
	return error;
}

int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
	int i, error = 0;

	for (i = old_num; i < new_num; i++) {
		error = netdev_queue_add_kobject(dev, (unsigned int)i);
		if (error) {
			new_num = old_num;
			break;
		}
	}
	// The same scheme as for the receive queues: it shrinks the set or rolls back a failed growth.
	// The error from the growth loop survives it, and a plain shrink returns 0.
	while (--i >= new_num) {
		struct netdev_queue *queue = dev->_tx + i;

		sysfs_remove_group(&queue->kobj, &dql_group);
		kobject_put(&queue->kobj);
	}
	return error;
}

int netdev_register_kobject(struct net_device *dev)
{
	struct device *d = &dev->dev;

	// From here on the embedded device is reference counted. The error returns below do not drop
	// this first reference, so the record stays valid for the caller.
	device_initialize(d);
	d->class_ = &net_class;
	d->release = netdev_release;
	d->platform_data = nullptr;
	const struct attribute_group **groups = dev->sysfs_groups;
	// d->groups points at the start of the array while groups moves on, so a driver's group in the
	// first slot is kept and "statistics" then takes the second.
	d->groups = groups;
	/* A driver's own group stays first. */
	if (*groups)
		groups++;
	*groups++ = &netstat_group;
	if (dev->ieee80211_ptr || dev->wireless_handlers)
		*groups++ = &wireless_group;
	// The name is passed as an argument to "%s", so a percent sign in it is not read as a format.
	int error = dev_set_name(d, "%s", dev->name);
	if (error)
		return error;
	// Creates the directory with the groups collected above, so the list must be complete before
	// this call.
	error = device_add(d);
	if (error)
		return error;
	// The "queues" directory is a child of the device's kobject and can be made only once the
	// device has been added. If it fails, device_del takes the device out again.
	error = register_queue_kobjects(dev);
	if (error) {
		device_del(d);
		return error;
	}
	return 0;
}

void netdev_unregister_kobject(struct net_device *dev)
{
	/* The todo list's reference, dropped once unregistration completes. */
	kobject_get(&dev->dev.kobj);
	// Done before device_del because the queue directories live inside the device directory. The
	// reference taken above keeps the record in memory through both steps.
	remove_queue_kobjects(dev);
	device_del(&dev->dev);
}

/* A file directly in /sys/class/net (one per namespace when ns is given). */
int netdev_class_create_file_ns(struct class_attribute *class_attr, const void *ns)
{
	return class_create_file_ns(&net_class, class_attr, ns);
}
EXPORT_SYMBOL(netdev_class_create_file_ns);

void netdev_class_remove_file_ns(struct class_attribute *class_attr, const void *ns)
{
	class_remove_file_ns(&net_class, class_attr, ns);
}
EXPORT_SYMBOL(netdev_class_remove_file_ns);

int __init netdev_kobject_init(void)
{
	// The namespace operations are registered before the class that refers to them through
	// ns_type, so that they are known when sysfs first needs them.
	kobj_ns_type_register(&net_ns_type_operations);
	net_class.name = "net";
	net_class.dev_groups = net_class_groups;
	net_class.dev_uevent = netdev_uevent;
	net_class.dev_release = netdev_release;
	net_class.ns_type = &net_ns_type_operations;
	net_class.namespace_ = net_namespace;
	// Registering makes /sys/class/net appear, so all the fields are set beforehand. The result is
	// passed on, and a failure here means no network device can be placed in the class.
	return class_register(&net_class);
}

} // extern "C"
