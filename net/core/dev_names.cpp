/*
 * Device names, interface indexes and the lookups: each namespace keeps its
 * devices in registration order and in two hashes of 256 chains, by name
 * and by index. Writers hold the rtnl lock and dev_base_lock; readers hold
 * the rtnl lock or walk under RCU. Also the boot-time settings by name.
 */
#include "dev_internal.h"
#include <varno/cmdline.h>
#include <varno/ctype.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/net_namespace.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/seqlock.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <uapi/varno/if.h>

#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

extern "C" {

DEFINE_SPINLOCK(dev_base_lock);
EXPORT_SYMBOL(dev_base_lock);

seqcount_t devnet_rename_seq = SEQCNT_ZERO(devnet_rename_seq);
DEFINE_MUTEX(devnet_rename_mutex);

} // extern "C"

namespace {

/* The boot-time settings ("netdev=" and "ether="). */
struct netdev_boot_entry {
	char name[IFNAMSIZ];
	struct ifmap map;
};
constexpr int NETDEV_BOOT_SETUP_MAX = 8;
constinit netdev_boot_entry dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

inline struct hlist_head *dev_index_hash(struct net *net, int ifindex)
{
	return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

void dev_base_seq_inc(struct net *net)
{
	while (++net->dev_base_seq == 0)
		;
}

/* A name hash of at most IFNAMSIZ characters, salted with the namespace. */
unsigned int name_hash(struct net *net, const char *name)
{
	return full_name_hash(net, name, strnlen(name, IFNAMSIZ));
}

bool is_name_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
	       (unsigned char)c == 0xa0;
}

/* The template is a validated name with one "%d" and no other conversion. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

/* The lowest free unit of a "%d" template, printed into buf; see dev_alloc_name. */
int __dev_alloc_name(struct net *net, const char *name, char *buf)
{
	const char *p = strnchr(name, IFNAMSIZ - 1, '%');
	int i = 0;

	if (p) {
		if (p[1] != 'd' || strchr(p + 2, '%'))
			return -EINVAL;
		unsigned long page = get_zeroed_page(GFP_ATOMIC);
		if (!page)
			return -ENOMEM;
		auto *inuse = (unsigned long *)page;
		constexpr int max_netdevices = 8 * 4096;
		struct net_device *d;
		char probe[IFNAMSIZ];

		for_each_netdev(net, d) {
			if (sscanf(d->name, name, &i) != 1)
				continue;
			if (i < 0 || i >= max_netdevices)
				continue;
			snprintf(probe, IFNAMSIZ, name, i);
			if (!strncmp(probe, d->name, IFNAMSIZ))
				set_bit(i, inuse);
		}
		i = (int)find_first_zero_bit(inuse, max_netdevices);
		free_page(page);
	}
	if (buf != name)
		snprintf(buf, IFNAMSIZ, name, i);
	if (!__dev_get_by_name(net, buf))
		return i;
	return -ENFILE;
}
#pragma GCC diagnostic pop

} // namespace

extern "C" {

struct hlist_head *dev_name_hash(struct net *net, const char *name)
{
	unsigned int hash = name_hash(net, name);

	return &net->dev_name_head[(u32)(hash * 0x61C88647u) >> (32 - NETDEV_HASHBITS)];
}

bool dev_valid_name(const char *name)
{
	if (*name == '\0')
		return false;
	if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
		return false;
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (; *name; name++) {
		if (*name == '/' || *name == ':' || is_name_blank(*name))
			return false;
	}
	return true;
}
EXPORT_SYMBOL(dev_valid_name);

int dev_alloc_name(struct net_device *dev, const char *name)
{
	char buf[IFNAMSIZ];
	struct net *net = dev_net(dev);

	BUG_ON(!net);
	int ret = __dev_alloc_name(net, name, buf);
	if (ret >= 0)
		strscpy(dev->name, buf, IFNAMSIZ);
	return ret;
}
EXPORT_SYMBOL(dev_alloc_name);

int dev_prep_valid_name(struct net *net, const char *name, char *buf)
{
	if (!dev_valid_name(name))
		return -EINVAL;
	if (strchr(name, '%'))
		return __dev_alloc_name(net, name, buf);
	if (__dev_get_by_name(net, name))
		return -EEXIST;
	if (buf != name)
		strscpy(buf, name, IFNAMSIZ);
	return 0;
}

int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name)
{
	char buf[IFNAMSIZ];
	int ret = dev_prep_valid_name(net, name, buf);

	if (ret >= 0)
		strscpy(dev->name, buf, IFNAMSIZ);
	return ret;
}
EXPORT_SYMBOL(dev_get_valid_name);

int dev_new_index(struct net *net)
{
	int ifindex = net->ifindex;

	for (;;) {
		if (ifindex == INT_MAX || ++ifindex <= 0)
			ifindex = 1;
		if (!__dev_get_by_index(net, ifindex)) {
			net->ifindex = ifindex;
			return ifindex;
		}
	}
}

void list_netdevice(struct net_device *dev)
{
	struct net *net = dev_net(dev);

	ASSERT_RTNL();
	spin_lock_bh(&dev_base_lock);
	list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
	hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
	hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
	spin_unlock_bh(&dev_base_lock);
	dev_base_seq_inc(net);
}

void unlist_netdevice(struct net_device *dev)
{
	ASSERT_RTNL();
	spin_lock_bh(&dev_base_lock);
	list_del_rcu(&dev->dev_list);
	hlist_del_rcu(&dev->name_hlist);
	hlist_del_rcu(&dev->index_hlist);
	spin_unlock_bh(&dev_base_lock);
	dev_base_seq_inc(dev_net(dev));
}

struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
	struct net_device *dev;

	hlist_for_each_entry(dev, dev_name_hash(net, name), name_hlist)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(__dev_get_by_name);

struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
	struct net_device *dev;

	hlist_for_each_entry_rcu(dev, dev_name_hash(net, name), name_hlist)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(dev_get_by_name_rcu);

struct net_device *dev_get_by_name(struct net *net, const char *name)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_name_rcu(net, name);
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}
EXPORT_SYMBOL(dev_get_by_name);

struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;

	hlist_for_each_entry(dev, dev_index_hash(net, ifindex), index_hlist)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(__dev_get_by_index);

struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
	struct net_device *dev;

	hlist_for_each_entry_rcu(dev, dev_index_hash(net, ifindex), index_hlist)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(dev_get_by_index_rcu);

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}
EXPORT_SYMBOL(dev_get_by_index);

struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *ha)
{
	struct net_device *dev;

	for_each_netdev_rcu(net, dev)
		if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len))
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(dev_getbyhwaddr_rcu);

struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
	struct net_device *dev;

	ASSERT_RTNL();
	for_each_netdev(net, dev)
		if (dev->type == type)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(__dev_getfirstbyhwtype);

struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type)
{
	struct net_device *dev, *ret = nullptr;

	rcu_read_lock();
	for_each_netdev_rcu(net, dev)
		if (dev->type == type) {
			dev_hold(dev);
			ret = dev;
			break;
		}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(dev_getfirstbyhwtype);

struct net_device *__dev_get_by_flags(struct net *net, unsigned short if_flags, unsigned short mask)
{
	struct net_device *dev;

	ASSERT_RTNL();
	for_each_netdev(net, dev)
		if (((dev->flags ^ if_flags) & mask) == 0)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(__dev_get_by_flags);

int netdev_get_name(struct net *net, char *name, int ifindex)
{
	for (;;) {
		unsigned int seq = raw_read_seqcount_begin(&devnet_rename_seq) & ~1u;

		rcu_read_lock();
		struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
		if (!dev) {
			rcu_read_unlock();
			return -ENODEV;
		}
		strcpy(name, dev->name);
		rcu_read_unlock();
		if (!read_seqcount_retry(&devnet_rename_seq, seq))
			return 0;
		/* A rename was under way: wait for it by taking its mutex. */
		mutex_lock(&devnet_rename_mutex);
		mutex_unlock(&devnet_rename_mutex);
	}
}

int netdev_init(struct net *net)
{
	if (net != &init_net)
		INIT_LIST_HEAD(&net->dev_base_head);
	net->dev_name_head =
		(struct hlist_head *)kzalloc(NETDEV_HASHENTRIES * sizeof(struct hlist_head), GFP_KERNEL);
	if (!net->dev_name_head)
		return -ENOMEM;
	net->dev_index_head =
		(struct hlist_head *)kzalloc(NETDEV_HASHENTRIES * sizeof(struct hlist_head), GFP_KERNEL);
	if (!net->dev_index_head) {
		kfree(net->dev_name_head);
		net->dev_name_head = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void netdev_exit(struct net *net)
{
	kfree(net->dev_name_head);
	kfree(net->dev_index_head);
	net->dev_name_head = nullptr;
	net->dev_index_head = nullptr;
}

int netdev_boot_setup(char *str)
{
	int ints[5];

	str = get_options(str, ARRAY_SIZE(ints), ints);
	if (!str || !*str)
		return 0;

	struct ifmap map = {};
	if (ints[0] > 0)
		map.irq = (unsigned char)ints[1];
	if (ints[0] > 1)
		map.base_addr = (unsigned short)ints[2];
	if (ints[0] > 2)
		map.mem_start = (unsigned long)ints[3];
	if (ints[0] > 3)
		map.mem_end = (unsigned long)ints[4];

	for (auto &e : dev_boot_setup) {
		if (e.name[0] == '\0' || e.name[0] == ' ') {
			memset(e.name, 0, IFNAMSIZ);
			strscpy(e.name, str, IFNAMSIZ);
			e.map = map;
			return 1;
		}
	}
	return 0;
}
__setup("netdev=", netdev_boot_setup);

int netdev_boot_setup_check(struct net_device *dev)
{
	for (auto &e : dev_boot_setup) {
		if (e.name[0] != '\0' && e.name[0] != ' ' && !strcmp(dev->name, e.name)) {
			dev->irq = e.map.irq;
			dev->base_addr = e.map.base_addr;
			dev->mem_start = e.map.mem_start;
			dev->mem_end = e.map.mem_end;
			return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(netdev_boot_setup_check);

unsigned long netdev_boot_base(const char *prefix, int unit)
{
	char name[IFNAMSIZ];

	snprintf(name, IFNAMSIZ, "%s%d", prefix, unit);
	if (__dev_get_by_name(&init_net, name))
		return 1;
	for (auto &e : dev_boot_setup)
		if (!strcmp(name, e.name))
			return e.map.base_addr;
	return 0;
}

} // extern "C"
