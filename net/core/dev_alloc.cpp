/*
 * The network device record: allocation with its private area, queue
 * arrays, per-processor reference counters and own address list, release,
 * and the accessors that only read the record.
 */
#include "dev_internal.h"
#include <varno/jiffies.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/net_namespace.h>
#include <varno/ethtool.h>

namespace {

/* Zeroed memory: the object allocator first, virtually contiguous memory when that fails. */
void *netdev_zalloc(size_t size)
{
	void *p = kzalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_REPEAT);

	if (!p)
		p = vzalloc(size);
	return p;
}

int netif_alloc_netdev_queues(struct net_device *dev)
{
	unsigned int count = dev->num_tx_queues;

	if (count < 1 || count > 0xffff)
		return -EINVAL;
	auto *tx = (struct netdev_queue *)netdev_zalloc(count * sizeof(struct netdev_queue));
	if (!tx)
		return -ENOMEM;
	dev->_tx = tx;
	for (unsigned int i = 0; i < count; i++) {
		spin_lock_init(&tx[i]._xmit_lock);
		tx[i].xmit_lock_owner = -1;
		tx[i].numa_node = -1;
		tx[i].dev = dev;
		dql_init(&tx[i].dql, HZ);
	}
	spin_lock_init(&dev->tx_global_lock);
	return 0;
}

int netif_alloc_rx_queues(struct net_device *dev)
{
	unsigned int count = dev->num_rx_queues;
	auto *rx = (struct netdev_rx_queue *)netdev_zalloc(count * sizeof(struct netdev_rx_queue));

	if (!rx)
		return -ENOMEM;
	dev->_rx = rx;
	for (unsigned int i = 0; i < count; i++)
		rx[i].dev = dev;
	return 0;
}

} // namespace

extern "C" {

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs,
				    unsigned int rxqs)
{
	BUG_ON(strlen(name) >= sizeof(((struct net_device *)nullptr)->name));

	if (txqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
		return nullptr;
	}
	if (rxqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
		return nullptr;
	}

	size_t alloc_size = sizeof(struct net_device);
	if (sizeof_priv)
		alloc_size = ((alloc_size + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1)) + sizeof_priv;
	alloc_size += NETDEV_ALIGN - 1;

	char *p = (char *)netdev_zalloc(alloc_size);
	if (!p)
		return nullptr;
	auto *dev = (struct net_device *)(((unsigned long)p + NETDEV_ALIGN - 1) & ~(unsigned long)(NETDEV_ALIGN - 1));
	dev->padded = (unsigned short)((char *)dev - p);

	dev->pcpu_refcnt = alloc_percpu(int);
	if (!dev->pcpu_refcnt)
		goto free_dev;
	if (dev_addr_init(dev))
		goto free_pcpu;
	dev_mc_init(dev);
	dev_uc_init(dev);

	dev_net_set(dev, &init_net);
	dev->gso_max_size = 65536;
	dev->gso_max_segs = 65535;
	INIT_LIST_HEAD(&dev->napi_list);
	INIT_LIST_HEAD(&dev->unreg_list);
	INIT_LIST_HEAD(&dev->close_list);
	INIT_LIST_HEAD(&dev->link_watch_list);
	INIT_LIST_HEAD(&dev->ptype_all);
	INIT_LIST_HEAD(&dev->ptype_specific);
	INIT_LIST_HEAD(&dev->dev_list);
	INIT_LIST_HEAD(&dev->todo_list);
	INIT_LIST_HEAD(&dev->adj_list.upper);
	INIT_LIST_HEAD(&dev->adj_list.lower);
	INIT_LIST_HEAD(&dev->all_adj_list.upper);
	INIT_LIST_HEAD(&dev->all_adj_list.lower);
	spin_lock_init(&dev->addr_list_lock);
	dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
	setup(dev);

	if (!dev->tx_queue_len) {
		dev->priv_flags |= IFF_NO_QUEUE;
		dev->tx_queue_len = 1;
	}

	dev->num_tx_queues = txqs;
	dev->real_num_tx_queues = txqs;
	if (netif_alloc_netdev_queues(dev))
		goto free_all;
	dev->num_rx_queues = rxqs;
	dev->real_num_rx_queues = rxqs;
	if (netif_alloc_rx_queues(dev))
		goto free_all;

	strscpy(dev->name, name, sizeof(dev->name));
	dev->name_assign_type = name_assign_type;
	dev->group = 0;
	if (!dev->ethtool_ops)
		dev->ethtool_ops = &default_ethtool_ops;
	return dev;

free_all:
	free_netdev(dev);
	return nullptr;
free_pcpu:
	free_percpu(dev->pcpu_refcnt);
free_dev:
	kvfree(p);
	return nullptr;
}
EXPORT_SYMBOL(alloc_netdev_mqs);

void *netdev_freemem(struct net_device *dev)
{
	return (char *)dev - dev->padded;
}

void free_netdev(struct net_device *dev)
{
	kvfree(dev->_tx);
	dev->_tx = nullptr;
	kvfree(dev->_rx);
	dev->_rx = nullptr;
	kfree(rcu_dereference_protected(dev->ingress_queue, 1));
	RCU_INIT_POINTER(dev->ingress_queue, nullptr);
	dev_addr_flush(dev);
	struct napi_struct *napi, *tmp;
	list_for_each_entry_safe(napi, tmp, &dev->napi_list, dev_list)
		netif_napi_del(napi);
	free_percpu(dev->pcpu_refcnt);
	dev->pcpu_refcnt = nullptr;

	if (dev->reg_state == NETREG_UNINITIALIZED) {
		kfree(dev->ifalias);
		kvfree(netdev_freemem(dev));
		return;
	}
	BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
	dev->reg_state = NETREG_RELEASED;
	/* The device model's release frees the memory with the last reference. */
	put_device(&dev->dev);
}
EXPORT_SYMBOL(free_netdev);

void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops)
{
	if (dev->ethtool_ops == &default_ethtool_ops)
		dev->ethtool_ops = ops;
}
EXPORT_SYMBOL_GPL(netdev_set_default_ethtool_ops);

int init_dummy_netdev(struct net_device *dev)
{
	memset((void *)dev, 0, sizeof(struct net_device));
	dev->reg_state = NETREG_DUMMY;
	INIT_LIST_HEAD(&dev->napi_list);
	INIT_LIST_HEAD(&dev->adj_list.upper);
	INIT_LIST_HEAD(&dev->adj_list.lower);
	INIT_LIST_HEAD(&dev->all_adj_list.upper);
	INIT_LIST_HEAD(&dev->all_adj_list.lower);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	set_bit(__LINK_STATE_START, &dev->state);
	return 0;
}
EXPORT_SYMBOL_GPL(init_dummy_netdev);

void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *stats)
{
	constexpr size_t n = sizeof(*stats) / sizeof(unsigned long);
	static_assert(n == 23);
	const unsigned long *src = (const unsigned long *)stats;
	u64 *dst = (u64 *)stats64;

	for (size_t i = 0; i < n; i++)
		dst[i] = src[i];
	stats64->rx_nohandler = 0;
}
EXPORT_SYMBOL(netdev_stats_to_stats64);

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage)
{
	const struct net_device_ops *ops = dev->netdev_ops;

	if (ops && ops->ndo_get_stats64) {
		memset(storage, 0, sizeof(*storage));
		ops->ndo_get_stats64(dev, storage);
	} else if (ops && ops->ndo_get_stats) {
		netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
	} else {
		netdev_stats_to_stats64(storage, &dev->stats);
	}
	storage->rx_dropped += (unsigned long)atomic_long_read(&dev->rx_dropped);
	storage->tx_dropped += (unsigned long)atomic_long_read(&dev->tx_dropped);
	storage->rx_nohandler += (unsigned long)atomic_long_read(&dev->rx_nohandler);
	return storage;
}
EXPORT_SYMBOL(dev_get_stats);

int dev_get_iflink(const struct net_device *dev)
{
	if (dev->netdev_ops && dev->netdev_ops->ndo_get_iflink)
		return dev->netdev_ops->ndo_get_iflink(dev);
	return dev->ifindex;
}
EXPORT_SYMBOL(dev_get_iflink);

int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len)
{
	if (!dev->netdev_ops || !dev->netdev_ops->ndo_get_phys_port_name)
		return -EOPNOTSUPP;
	return dev->netdev_ops->ndo_get_phys_port_name(dev, name, len);
}
EXPORT_SYMBOL(dev_get_phys_port_name);

int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_item_id *ppid)
{
	if (!dev->netdev_ops || !dev->netdev_ops->ndo_get_phys_port_id)
		return -EOPNOTSUPP;
	return dev->netdev_ops->ndo_get_phys_port_id(dev, ppid);
}
EXPORT_SYMBOL(dev_get_phys_port_id);

int netdev_refcnt_read(const struct net_device *dev)
{
	int *refs = dev->pcpu_refcnt;
	int refcnt = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		refcnt += *per_cpu_ptr(refs, cpu);
	return refcnt;
}
EXPORT_SYMBOL(netdev_refcnt_read);

} // extern "C"
