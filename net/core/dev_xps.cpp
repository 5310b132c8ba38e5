/*
 * Transmit steering: which transmit queues the packets sent from each
 * processor use, and the number of queues a device really uses.
 *
 * Writers serialise on xps_map_mutex and publish whole records; the
 * transmit path reads them under RCU. A map is changed in place only by
 * appending a queue into free room or by moving its last queue into a gap
 * and then shortening it, so a reader always sees valid queue indexes.
 */
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/rtnetlink.h>
#include <varno/rcupdate.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <varno/cpumask.h>
#include <varno/topology.h>
#include <varno/kexec.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/flow_dissector.h>
#include <varno/sch_generic.h>
#include "dev_internal.h"

namespace {

DEFINE_MUTEX(xps_map_mutex);

struct xps_map *xmap(struct xps_dev_maps *dev_maps, unsigned int cpu)
{
	return rcu_dereference_protected(dev_maps->cpu_map[cpu], lockdep_is_held(&xps_map_mutex));
}

struct xps_dev_maps *alloc_dev_maps()
{
	size_t size = sizeof(struct xps_dev_maps) + nr_cpu_ids * sizeof(struct xps_map *);

	return static_cast<struct xps_dev_maps *>(kzalloc(size < 64 ? 64 : size, GFP_KERNEL));
}

/* Unpublish the device's record and free it once readers are done with it. */
void drop_dev_maps(struct net_device *dev, struct xps_dev_maps *dev_maps)
{
	RCU_INIT_POINTER(dev->xps_maps, nullptr);
	kfree_rcu(dev_maps, rcu);
}

/*
 * Take queue index out of cpu's map. The map is returned while it lists
 * some queue (also when it never listed this one); NULL when cpu has none.
 */
struct xps_map *remove_xps_queue(struct xps_dev_maps *dev_maps, unsigned int cpu, u16 index)
{
	struct xps_map *map = xmap(dev_maps, cpu);

	if (!map)
		return nullptr;
	for (unsigned int pos = 0; pos < map->len; pos++) {
		if (map->queues[pos] != index)
			continue;
		if (map->len > 1) {
			WRITE_ONCE(map->queues[pos], map->queues[map->len - 1]);
			smp_wmb();
			WRITE_ONCE(map->len, map->len - 1);
			break;
		}
		RCU_INIT_POINTER(dev_maps->cpu_map[cpu], nullptr);
		kfree_rcu(map, rcu);
		return nullptr;
	}
	return map;
}

/* A map of cpu that can take one more queue index: the old one when it can. */
struct xps_map *expand_xps_map(struct xps_map *map, unsigned int cpu, u16 index)
{
	unsigned int alloc_len = XPS_MIN_MAP_ALLOC;

	if (map) {
		for (unsigned int pos = 0; pos < map->len; pos++)
			if (map->queues[pos] == index)
				return map;
		if (map->len < map->alloc_len)
			return map;
		alloc_len = map->alloc_len * 2;
	}
	auto *new_map = static_cast<struct xps_map *>(
		kzalloc_node(XPS_MAP_SIZE(alloc_len), GFP_KERNEL, cpu_to_node((int)cpu)));
	if (!new_map)
		return nullptr;
	for (unsigned int pos = 0; map && pos < map->len; pos++)
		new_map->queues[pos] = map->queues[pos];
	new_map->alloc_len = alloc_len;
	new_map->len = map ? map->len : 0;
	return new_map;
}

/* The steering queue of the packet's sending processor, or -1. */
int get_xps_queue(struct net_device *dev, struct sk_buff *skb)
{
	int queue_index = -1;

	rcu_read_lock();
	struct xps_dev_maps *dev_maps = rcu_dereference(dev->xps_maps);
	if (dev_maps && skb->sender_cpu - 1 < nr_cpu_ids) {
		struct xps_map *map = rcu_dereference(dev_maps->cpu_map[skb->sender_cpu - 1]);
		if (map) {
			unsigned int len = READ_ONCE(map->len);
			smp_rmb();
			if (len == 1)
				queue_index = READ_ONCE(map->queues[0]);
			else if (len)
				queue_index = READ_ONCE(
					map->queues[(u32)(((u64)skb_get_hash(skb) * len) >> 32)]);
			if (queue_index >= (int)dev->real_num_tx_queues)
				queue_index = -1;
		}
	}
	rcu_read_unlock();
	return queue_index;
}

/* Traffic classes whose queues lie beyond a new count fall back to class 0, or all go. */
void netif_setup_tc(struct net_device *dev, unsigned int txq)
{
	struct netdev_tc_txq *tc = &dev->tc_to_txq[0];

	if ((unsigned int)tc->offset + tc->count > txq) {
		pr_warn("Number of in use tx queues changed invalidating tc mappings. Priority traffic classification disabled!\n");
		dev->num_tc = 0;
		return;
	}
	for (int prio = 1; prio < TC_BITMASK + 1; prio++) {
		int q = dev->prio_tc_map[prio];

		tc = &dev->tc_to_txq[q];
		if ((unsigned int)tc->offset + tc->count > txq) {
			pr_warn("Number of in use tx queues changed. Priority %i to tc mapping %i is no longer valid. Setting map to 0\n",
				prio, q);
			dev->prio_tc_map[prio] = 0;
		}
	}
}

/* Empty the disciplines of the queues from index on: they are going out of use. */
void qdisc_reset_all_tx_gt(struct net_device *dev, unsigned int index)
{
	for (unsigned int i = index; i < dev->num_tx_queues; i++) {
		struct Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;

		if (q) {
			spin_lock_bh(&q->q.lock);
			qdisc_reset(q);
			spin_unlock_bh(&q->q.lock);
		}
	}
}

} // namespace

extern "C" {

int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index)
{
	struct xps_dev_maps *new_dev_maps = nullptr;
	int numa_node_id = -2;
	unsigned int cpu;

	MutexGuard g(xps_map_mutex);
	struct xps_dev_maps *dev_maps = rcu_dereference_protected(dev->xps_maps, lockdep_is_held(&xps_map_mutex));

	/* First make sure every processor of the mask can take the queue. */
	for_each_cpu_and(cpu, mask, cpu_online_mask) {
		if (!new_dev_maps)
			new_dev_maps = alloc_dev_maps();
		if (!new_dev_maps)
			return -ENOMEM;
		struct xps_map *map = dev_maps ? xmap(dev_maps, cpu) : nullptr;
		map = expand_xps_map(map, cpu, index);
		if (!map)
			goto error;
		RCU_INIT_POINTER(new_dev_maps->cpu_map[cpu], map);
	}

	if (new_dev_maps) {
		for_each_possible_cpu(cpu) {
			if (cpumask_test_cpu(cpu, mask) && cpu_online(cpu)) {
				struct xps_map *map = xmap(new_dev_maps, cpu);
				unsigned int pos = 0;

				while (pos < map->len && map->queues[pos] != index)
					pos++;
				if (pos == map->len) {
					WRITE_ONCE(map->queues[map->len], index);
					smp_wmb();
					WRITE_ONCE(map->len, map->len + 1);
				}
				if (numa_node_id == -2)
					numa_node_id = cpu_to_node((int)cpu);
				else if (numa_node_id != cpu_to_node((int)cpu))
					numa_node_id = -1;
			} else if (dev_maps) {
				RCU_INIT_POINTER(new_dev_maps->cpu_map[cpu], xmap(dev_maps, cpu));
			}
		}
		rcu_assign_pointer(dev->xps_maps, new_dev_maps);

		if (dev_maps) {
			for_each_possible_cpu(cpu) {
				struct xps_map *old = xmap(dev_maps, cpu);

				if (old && old != xmap(new_dev_maps, cpu))
					kfree_rcu(old, rcu);
			}
			kfree_rcu(dev_maps, rcu);
		}
		dev_maps = new_dev_maps;
	}

	netdev_get_tx_queue(dev, index)->numa_node = numa_node_id >= 0 ? numa_node_id : -1;

	if (!dev_maps)
		return 0;

	{
		bool active = dev_maps == new_dev_maps;

		for_each_possible_cpu(cpu) {
			if (cpumask_test_cpu(cpu, mask) && cpu_online(cpu))
				continue;
			if (remove_xps_queue(dev_maps, cpu, index))
				active = true;
		}
		if (!active)
			drop_dev_maps(dev, dev_maps);
	}
	return 0;

error:
	for_each_possible_cpu(cpu) {
		struct xps_map *map = xmap(new_dev_maps, cpu);

		if (map && (!dev_maps || map != xmap(dev_maps, cpu)))
			kfree(map);
	}
	kfree(new_dev_maps);
	return -ENOMEM;
}
EXPORT_SYMBOL(netif_set_xps_queue);

void netif_reset_xps_queues_gt(struct net_device *dev, u16 index)
{
	unsigned int cpu;

	MutexGuard g(xps_map_mutex);
	struct xps_dev_maps *dev_maps = rcu_dereference_protected(dev->xps_maps, lockdep_is_held(&xps_map_mutex));
	if (!dev_maps)
		return;

	bool active = false;
	for_each_possible_cpu(cpu) {
		unsigned int i = index;

		while (i < dev->num_tx_queues && remove_xps_queue(dev_maps, cpu, (u16)i))
			i++;
		if (i == dev->num_tx_queues)
			active = true;
	}
	if (!active)
		drop_dev_maps(dev, dev_maps);
	for (unsigned int i = index; i < dev->num_tx_queues; i++)
		netdev_get_tx_queue(dev, i)->numa_node = -1;
}

int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq)
{
	if (txq < 1 || txq > dev->num_tx_queues)
		return -EINVAL;
	if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
		ASSERT_RTNL();
		int rc = netdev_queue_update_kobjects(dev, (int)dev->real_num_tx_queues, (int)txq);
		if (rc)
			return rc;
		if (dev->num_tc)
			netif_setup_tc(dev, txq);
		if (txq < dev->real_num_tx_queues) {
			qdisc_reset_all_tx_gt(dev, txq);
			netif_reset_xps_queues_gt(dev, (u16)txq);
		}
	}
	dev->real_num_tx_queues = txq;
	return 0;
}
EXPORT_SYMBOL(netif_set_real_num_tx_queues);

int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq)
{
	if (rxq < 1 || rxq > dev->num_rx_queues)
		return -EINVAL;
	if (dev->reg_state == NETREG_REGISTERED) {
		ASSERT_RTNL();
		int rc = net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, (int)rxq);
		if (rc)
			return rc;
	}
	dev->real_num_rx_queues = rxq;
	return 0;
}
EXPORT_SYMBOL(netif_set_real_num_rx_queues);

int netif_get_num_default_rss_queues(void)
{
	/* A crash-dump kernel has little memory to spend on queues. */
	if (is_kdump_kernel())
		return 1;
	unsigned int n = num_online_cpus();
	return n < 8 ? (int)n : 8;
}
EXPORT_SYMBOL(netif_get_num_default_rss_queues);

u16 __skb_tx_hash(const struct net_device *dev, struct sk_buff *skb, unsigned int num_tx_queues)
{
	u32 qoffset = 0;
	u32 qcount = num_tx_queues;

	if (skb->queue_mapping) {
		u32 hash = skb->queue_mapping - 1u;

		while (hash >= num_tx_queues)
			hash -= num_tx_queues;
		return (u16)hash;
	}
	if (dev->num_tc) {
		u8 tc = dev->prio_tc_map[skb->priority & TC_BITMASK];

		qoffset = dev->tc_to_txq[tc].offset;
		qcount = dev->tc_to_txq[tc].count;
	}
	return (u16)((u16)(((u64)skb_get_hash(skb) * (u16)qcount) >> 32) + qoffset);
}
EXPORT_SYMBOL(__skb_tx_hash);

u16 __netdev_pick_tx(struct net_device *dev, struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	int queue_index = sk ? sk->sk_tx_queue_mapping : -1;

	if (queue_index < 0 || skb->ooo_okay || queue_index >= (int)dev->real_num_tx_queues) {
		int new_index = get_xps_queue(dev, skb);

		if (new_index < 0)
			new_index = __skb_tx_hash(dev, skb, dev->real_num_tx_queues);
		if (queue_index != new_index && sk && sk_fullsock(sk) && READ_ONCE(sk->sk_dst_cache))
			sk->sk_tx_queue_mapping = new_index;
		queue_index = new_index;
	}
	return (u16)queue_index;
}
EXPORT_SYMBOL(__netdev_pick_tx);

} // extern "C"
