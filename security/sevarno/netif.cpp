/*
 * The interface label cache: the policy's SID of a network interface, by
 * namespace and index, in 64 chains of at most 1024 entries in all;
 * lookups under RCU, changes under the cache's lock. An interface leaves
 * when it goes down; the whole cache empties on every policy change.
 */
#define pr_fmt(fmt) fmt

#include "include/avc.h"
#include "include/netcache.h"
#include "include/security.h"

#include <varno/init.h>
#include <varno/list.h>
#include <varno/netdevice.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {

constexpr unsigned SEV_NETIF_HASH_SIZE = 64;
constexpr u32 SEV_NETIF_HASH_MAX = 1024;

struct netif_security_struct {
	struct net *ns;
	int ifindex;
	u32 sid;
};

struct sev_netif {
	struct list_head list;
	struct netif_security_struct nsec;
	struct callback_head callback_head;
};

constinit u32 sev_netif_total;
constinit struct list_head sev_netif_hash[SEV_NETIF_HASH_SIZE];
DEFINE_SPINLOCK(sev_netif_lock);

inline u32 sev_netif_hashfn(const struct net *ns, int ifindex)
{
	return ((u32)(uintptr_t)ns + (u32)ifindex) & (SEV_NETIF_HASH_SIZE - 1);
}

struct sev_netif *sev_netif_find(const struct net *ns, int ifindex)
{
	struct sev_netif *netif;
	list_for_each_entry_rcu(netif, &sev_netif_hash[sev_netif_hashfn(ns, ifindex)], list)
		if (netif->nsec.ns == ns && netif->nsec.ifindex == ifindex)
			return netif;
	return nullptr;
}

int sev_netif_insert(struct sev_netif *netif)
{
	if (sev_netif_total >= SEV_NETIF_HASH_MAX)
		return -ENOSPC;
	list_add_rcu(&netif->list, &sev_netif_hash[sev_netif_hashfn(netif->nsec.ns, netif->nsec.ifindex)]);
	sev_netif_total++;
	return 0;
}

void sev_netif_free(struct callback_head *head)
{
	kfree(container_of(head, struct sev_netif, callback_head));
}

void sev_netif_destroy(struct sev_netif *netif)
{
	list_del_rcu(&netif->list);
	sev_netif_total--;
	call_rcu(&netif->callback_head, sev_netif_free);
}

int sev_netif_sid_slow(struct net *ns, int ifindex, u32 *sid)
{
	struct net_device *dev = dev_get_by_index(ns, ifindex);
	if (!dev) {
		pr_warn("SEVarno: failure in sev_netif_sid_slow(), invalid network interface (%d)\n", ifindex);
		return -ENOENT;
	}
	int ret;
	spin_lock_bh(&sev_netif_lock);
	struct sev_netif *netif = sev_netif_find(ns, ifindex);
	if (netif) {
		*sid = netif->nsec.sid;
		ret = 0;
		goto out;
	}
	{
		auto *n = static_cast<struct sev_netif *>(kzalloc(sizeof(struct sev_netif), GFP_ATOMIC));
		u32 if_sid;
		ret = n ? security_netif_sid(dev->name, &if_sid) : -ENOMEM;
		if (!ret) {
			n->nsec.ns = ns;
			n->nsec.ifindex = ifindex;
			n->nsec.sid = if_sid;
			ret = sev_netif_insert(n);
		}
		if (ret) {
			kfree(n);
		} else {
			*sid = if_sid;
		}
	}
out:
	spin_unlock_bh(&sev_netif_lock);
	dev_put(dev);
	if (ret)
		pr_warn("SEVarno: failure in sev_netif_sid_slow(), unable to determine network interface label (%d)\n",
			ifindex);
	return ret;
}

void sev_netif_kill(const struct net *ns, int ifindex)
{
	rcu_read_lock();
	spin_lock_bh(&sev_netif_lock);
	struct sev_netif *netif = sev_netif_find(ns, ifindex);
	if (netif)
		sev_netif_destroy(netif);
	spin_unlock_bh(&sev_netif_lock);
	rcu_read_unlock();
}

int sev_netif_netdev_notifier_handler(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	if (event == NETDEV_DOWN)
		sev_netif_kill(dev_net(dev), dev->ifindex);
	return 0; /* done: the chain goes on */
}

constinit struct notifier_block sev_netif_netdev_notifier = {
	.notifier_call = sev_netif_netdev_notifier_handler,
};

int __init sev_netif_init(void)
{
	if (!sevarno_enabled)
		return 0;
	for (auto &head : sev_netif_hash)
		INIT_LIST_HEAD(&head);
	register_netdevice_notifier(&sev_netif_netdev_notifier);
	return 0;
}
__initcall(sev_netif_init);

} // namespace

extern "C" int sev_netif_sid(struct net *ns, int ifindex, u32 *sid)
{
	rcu_read_lock();
	struct sev_netif *netif = sev_netif_find(ns, ifindex);
	if (netif) {
		*sid = netif->nsec.sid;
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return sev_netif_sid_slow(ns, ifindex, sid);
}

extern "C" void sev_netif_flush(void)
{
	spin_lock_bh(&sev_netif_lock);
	for (auto &head : sev_netif_hash) {
		struct sev_netif *netif, *tmp;
		list_for_each_entry_safe(netif, tmp, &head, list)
			sev_netif_destroy(netif);
	}
	spin_unlock_bh(&sev_netif_lock);
}
