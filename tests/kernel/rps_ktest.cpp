/*
 * Receive steering on four processors: a device of the test's own whose
 * receive queue has a steering map sends every packet to the map's
 * processor (a packet-type handler notes where it ran), an offline target
 * leaves the packet where it arrived, a flow follows the processor its
 * reader moved to only once the old backlog has drained, and the answers
 * of rps_may_expire_flow; the sysfs and sysctl files through a user program.
 */
#include <varno/ktest.h>
#include <varno/bottom_half.h>
#include <varno/cpu.h>
#include <varno/sched/affinity.h>
#include <varno/jiffies.h>
#include <varno/err.h>
#include <varno/sched/policy.h>
#include <varno/sched.h>
#include <varno/kthread.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/migrate_disable.h>
#include <varno/netdevice.h>
#include <varno/rcupdate.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/topology.h>
#include "ktest_uprog.h"
#include "../../net/core/dev_internal.h"

namespace {

constexpr u16 TEST_PROTO = 0x88B6; /* the second local experimental EtherType */

netdev_tx_t rps_test_xmit(struct sk_buff *skb, struct net_device *)
{
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops rps_test_ops = {
	.ndo_start_xmit = rps_test_xmit,
};

void rps_test_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &rps_test_ops;
}

/* Where each received packet was handled. */
struct Where {
	struct packet_type pt;
	atomic_t frames;
	atomic_t on_cpu[NR_CPUS < 8 ? NR_CPUS : 8];
};

Where where;

int note_cpu(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	unsigned int cpu = raw_smp_processor_id();

	if (cpu < ARRAY_SIZE(where.on_cpu))
		atomic_inc(&where.on_cpu[cpu]);
	atomic_inc(&where.frames);
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/* A registered, open device with one handler for its frames; torn down with the object. */
class SteeredDev {
public:
	SteeredDev()
	{
		dev_ = alloc_netdev(0, "rpst%d", NET_NAME_USER, rps_test_setup);
		if (!dev_)
			return;
		if (register_netdev(dev_)) {
			free_netdev(dev_);
			dev_ = nullptr;
			return;
		}
		{
			RtnlGuard rtnl;
			dev_open(dev_);
		}
		memset(&where, 0, sizeof(where));
		where.pt.type = eth_htons(TEST_PROTO);
		where.pt.dev = dev_;
		where.pt.func = note_cpu;
		dev_add_pack(&where.pt);
	}
	~SteeredDev()
	{
		if (!dev_)
			return;
		dev_remove_pack(&where.pt);
		/* The queue's release removes the map and the flow table. */
		unregister_netdev(dev_);
		free_netdev(dev_);
	}
	SteeredDev(const SteeredDev &) = delete;
	SteeredDev &operator=(const SteeredDev &) = delete;
	struct net_device *dev() const { return dev_; }

	/* Installs a map of one processor on receive queue 0 (-1: remove it). */
	void set_map(int cpu)
	{
		struct rps_map *map = nullptr;

		if (cpu >= 0) {
			map = (struct rps_map *)kzalloc(64, GFP_KERNEL);
			if (!map)
				return;
			map->cpus[map->len++] = (u16)cpu;
		}
		struct rps_map *old = rcu_dereference_protected(dev_->_rx[0].rps_map, true);
		rcu_assign_pointer(dev_->_rx[0].rps_map, map);
		if (map)
			static_branch_inc(&rps_needed);
		if (old) {
			static_branch_dec(&rps_needed);
			synchronize_rcu();
			kfree(old);
		}
	}

	/* Installs a flow table of n slots on receive queue 0. */
	struct rps_dev_flow_table *set_flow_table(unsigned int n)
	{
		auto *table = (struct rps_dev_flow_table *)vmalloc(RPS_DEV_FLOW_TABLE_SIZE(n));
		if (!table)
			return nullptr;
		table->mask = n - 1;
		for (unsigned int i = 0; i < n; i++)
			table->flows[i] = { RPS_NO_CPU, RPS_NO_FILTER, 0 };
		rcu_assign_pointer(dev_->_rx[0].rps_flow_table, table);
		return table;
	}

private:
	struct net_device *dev_ = nullptr;
};

struct sk_buff *frame_with_hash(struct net_device *dev, u32 hash)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	memset(skb_put(skb, 46), 0x5a, 46);
	skb->dev = dev;
	skb->protocol = eth_htons(TEST_PROTO);
	skb_reset_mac_header(skb);
	/* A hash the driver gave: the steering must not dissect it again. */
	skb->hash = hash;
	skb->l4_hash = 1;
	return skb;
}

/* Sends n frames from this processor; returns the sender's processor. */
unsigned int send_frames(struct net_device *dev, int n, u32 hash)
{
	MigrateDisableGuard pinned;
	unsigned int self = raw_smp_processor_id();

	for (int i = 0; i < n; i++) {
		struct sk_buff *skb = frame_with_hash(dev, hash + (u32)i * 0x10000);

		if (skb)
			netif_rx_ni(skb);
	}
	return self;
}

/* Waits (without judging time) until n frames were handled. */
void wait_frames(int n)
{
	for (int ms = 0; ms < 5000 && atomic_read(&where.frames) < n; ms++)
		msleep(1);
}

unsigned int other_cpu(unsigned int self)
{
	for (unsigned int c = 1; c < nr_cpu_ids; c++)
		if (cpu_online((self + c) % nr_cpu_ids))
			return (self + c) % nr_cpu_ids;
	return self;
}

void a_map_of_one_processor_steers_there(struct ktest *t)
{
	if (num_online_cpus() < 3)
		KTEST_SKIP(t, "needs three processors");
	SteeredDev sd;
	KTEST_ASSERT(t, sd.dev());
	unsigned int self;
	{
		MigrateDisableGuard pinned;
		self = raw_smp_processor_id();
	}
	unsigned int target = other_cpu(self);
	unsigned int kicks_before[4]; /* softnet_seq_counters() fills four */
	unsigned int received_before = softnet_seq_counters((int)target, kicks_before);

	sd.set_map((int)target);
	unsigned int sender = send_frames(sd.dev(), 16, 0x12345678);
	wait_frames(16);
	KTEST_EXPECT_EQ(t, atomic_read(&where.frames), 16);
	KTEST_EXPECT_EQ(t, atomic_read(&where.on_cpu[target]), 16);
	unsigned int counters[4];
	if (sender != target)
		KTEST_EXPECT(t, softnet_seq_counters((int)target, counters) > received_before);

	/* The target goes away: the map yields nothing and the packets stay where they arrive. */
	if (cpu_down(target) == 0) {
		memset(&where.on_cpu, 0, sizeof(where.on_cpu));
		atomic_set(&where.frames, 0);
		sender = send_frames(sd.dev(), 8, 0x2345678);
		wait_frames(8);
		KTEST_EXPECT_EQ(t, atomic_read(&where.frames), 8);
		KTEST_EXPECT_EQ(t, atomic_read(&where.on_cpu[sender]), 8);
		KTEST_EXPECT_EQ(t, cpu_up(target), 0);
	}
	sd.set_map(-1);
}

struct TakeDown {
	unsigned int cpu;
	int err;
	struct completion done;
};

int take_cpu_away(void *arg)
{
	auto *d = (TakeDown *)arg;

	d->err = cpu_down(d->cpu);
	complete(&d->done);
	return 0;
}

/*
 * A packet is steered to another processor, and that processor goes away
 * before this one's softirq has sent it the kick: the packet is received
 * on a live processor, and once the processor is back its backlog takes
 * and delivers packets again.
 */
void a_target_gone_before_its_kick_receives_again(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	SteeredDev sd;
	KTEST_ASSERT(t, sd.dev());
	const int policy = (int)current->policy;
	const struct sched_param was = { (int)current->rt_priority };
	struct sched_param fifo = { 1 };
	/* Above this processor's softirq thread: the kick waits for the end of our section. */
	KTEST_ASSERT(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo) == 0);
	TakeDown d = {};
	init_completion(&d.done);
	d.err = -1;
	bool gone = false;
	{
		BhDisableGuard bh;
		const unsigned int self = raw_smp_processor_id();
		for (unsigned int c = 1; c < nr_cpu_ids && !d.cpu; c++)
			if (c != self && cpu_online(c))
				d.cpu = c;
		struct task_struct *k = d.cpu ? kthread_create(take_cpu_away, &d, "ktrps_down") : nullptr;
		if (k && !IS_ERR(k)) {
			sd.set_map((int)d.cpu);
			struct sk_buff *skb = frame_with_hash(sd.dev(), 0x13572468);
			if (skb)
				netif_rx(skb);
			cpumask_t others;
			cpumask_copy(&others, cpu_online_mask);
			cpumask_clear_cpu(self, &others);
			set_cpus_allowed_ptr(k, &others);
			wake_up_process(k);
			/* Spins (no sleep) until the target is offline. */
			const unsigned long end = jiffies + 5 * HZ;
			while (cpu_online(d.cpu) && time_before(jiffies, end))
				cpu_relax();
			gone = !cpu_online(d.cpu);
		}
	}
	sched_setscheduler_nocheck(current, policy, &was);
	if (d.cpu)
		wait_for_completion(&d.done);
	if (!gone || d.err) {
		sd.set_map(-1);
		if (d.err == 0)
			cpu_up(d.cpu);
		KTEST_SKIP(t, "no processor to take away");
	}
	wait_frames(1);
	KTEST_EXPECT_EQ(t, atomic_read(&where.frames), 1);
	KTEST_ASSERT(t, cpu_up(d.cpu) == 0);

	memset(&where.on_cpu, 0, sizeof(where.on_cpu));
	atomic_set(&where.frames, 0);
	send_frames(sd.dev(), 8, 0x2468ace0);
	wait_frames(8);
	KTEST_EXPECT_EQ(t, atomic_read(&where.frames), 8);
	KTEST_EXPECT_EQ(t, atomic_read(&where.on_cpu[d.cpu]), 8);
	sd.set_map(-1);
}

/* A socket flow table of our own for the case; the previous one comes back after. */
class SockFlowTable {
public:
	explicit SockFlowTable(unsigned int n)
	{
		old_ = rcu_dereference_protected(rps_sock_flow_table, true);
		old_mask_ = rps_cpu_mask;
		table_ = (struct rps_sock_flow_table *)vmalloc(RPS_SOCK_FLOW_TABLE_SIZE(n));
		if (!table_)
			return;
		table_->mask = n - 1;
		for (unsigned int i = 0; i < n; i++)
			table_->ents[i] = RPS_NO_CPU;
		rps_cpu_mask = (u32)rps_roundup_pow_of_two(nr_cpu_ids) - 1;
		rcu_assign_pointer(rps_sock_flow_table, table_);
	}
	~SockFlowTable()
	{
		if (!table_)
			return;
		rcu_assign_pointer(rps_sock_flow_table, old_);
		rps_cpu_mask = old_mask_;
		synchronize_rcu();
		vfree(table_);
	}
	SockFlowTable(const SockFlowTable &) = delete;
	SockFlowTable &operator=(const SockFlowTable &) = delete;
	bool ok() const { return table_ != nullptr; }
	/* The application reads the flow of hash on processor cpu. */
	void read_on(u32 hash, u32 cpu) { table_->ents[hash & table_->mask] = (hash & ~rps_cpu_mask) | cpu; }

private:
	struct rps_sock_flow_table *table_ = nullptr, *old_ = nullptr;
	u32 old_mask_ = 0;
};

/* The steering answer for one frame of hash, and the flow slot it used (null: none). */
int steer(struct net_device *dev, u32 hash, struct rps_dev_flow **slot)
{
	struct sk_buff *skb = frame_with_hash(dev, hash);
	int cpu = -2;

	*slot = nullptr;
	if (!skb)
		return cpu;
	{
		MigrateDisableGuard pinned;
		rcu_read_lock();
		cpu = get_rps_cpu(dev, skb, slot);
		rcu_read_unlock();
	}
	kfree_skb(skb);
	return cpu;
}

void a_flow_moves_only_once_its_old_backlog_drained(struct ktest *t)
{
	if (nr_cpu_ids < 4 || num_online_cpus() < 4)
		KTEST_SKIP(t, "needs four processors");
	SteeredDev sd;
	KTEST_ASSERT(t, sd.dev());
	SockFlowTable sock_table(64);
	KTEST_ASSERT(t, sock_table.ok());
	sd.set_map(1);
	struct rps_dev_flow_table *table = sd.set_flow_table(8);
	KTEST_ASSERT(t, table);
	constexpr u32 hash = 0xabcd0125;
	struct rps_dev_flow *slot;

	/* Nobody reads the flow yet: the map decides, no slot is used. */
	KTEST_EXPECT_EQ(t, steer(sd.dev(), hash, &slot), 1);
	KTEST_EXPECT(t, slot == nullptr);
	/* An entry of another flow (upper bits differ) is ignored. */
	sock_table.read_on(hash ^ 0x40000000, 2);
	KTEST_EXPECT_EQ(t, steer(sd.dev(), hash, &slot), 1);

	/* The reader is on 2: the flow goes there, starting at 2's backlog position. */
	sock_table.read_on(hash, 2);
	KTEST_EXPECT_EQ(t, steer(sd.dev(), hash, &slot), 2);
	KTEST_ASSERT(t, slot == &table->flows[hash & table->mask]);
	KTEST_EXPECT_EQ(t, slot->cpu, 2);
	unsigned int head2 = slot->last_qtail;

	/* The reader moves to 3 while packets of the flow still wait on 2: it stays on 2. */
	sock_table.read_on(hash, 3);
	slot->last_qtail = head2 + 1000;
	KTEST_EXPECT_EQ(t, steer(sd.dev(), hash, &slot), 2);
	KTEST_EXPECT_EQ(t, slot->cpu, 2);
	/* Once 2 has taken them all out, the flow follows the reader. */
	slot->last_qtail = head2 - 1000;
	KTEST_EXPECT_EQ(t, steer(sd.dev(), hash, &slot), 3);
	KTEST_EXPECT_EQ(t, slot->cpu, 3);

	/* The reader's processor goes away: the map takes over again. */
	if (cpu_down(3) == 0) {
		KTEST_EXPECT_EQ(t, steer(sd.dev(), hash, &slot), 1);
		KTEST_EXPECT_EQ(t, cpu_up(3), 0);
	}
	/* A packet recorded on a queue the device does not have is processed locally. */
	{
		struct sk_buff *skb = frame_with_hash(sd.dev(), hash);
		KTEST_ASSERT(t, skb);
		skb->queue_mapping = 5;
		MigrateDisableGuard pinned;
		rcu_read_lock();
		KTEST_EXPECT_EQ(t, get_rps_cpu(sd.dev(), skb, &slot), -1);
		rcu_read_unlock();
		kfree_skb(skb);
	}
	sd.set_map(-1);
}

void may_expire_flow_rows(struct ktest *t)
{
	if (nr_cpu_ids < 4 || num_online_cpus() < 4)
		KTEST_SKIP(t, "needs four processors");
	SteeredDev sd;
	KTEST_ASSERT(t, sd.dev());
	/* Without a table every filter may go. */
	KTEST_EXPECT(t, rps_may_expire_flow(sd.dev(), 0, 5, 9));

	SockFlowTable sock_table(64);
	KTEST_ASSERT(t, sock_table.ok());
	struct rps_dev_flow_table *table = sd.set_flow_table(8);
	KTEST_ASSERT(t, table);
	constexpr u32 hash = 0x77770005; /* slot 5 */
	struct rps_dev_flow *slot;
	sock_table.read_on(hash, 2);
	KTEST_ASSERT(t, steer(sd.dev(), hash, &slot) == 2);
	KTEST_ASSERT(t, slot == &table->flows[5]);
	slot->filter = 9;
	unsigned int head2 = slot->last_qtail;

	static const struct {
		const char *name;
		u32 flow_id;
		u16 filter;
		int qtail_back; /* last_qtail = head - this */
		u16 cpu;
		bool expire;
	} rows[] = {
		{ "recent traffic keeps the filter", 5, 9, 0, 2, false },
		{ "just inside ten times the mask", 5, 9, 69, 2, false },
		{ "older than ten times the mask", 5, 9, 70, 2, true },
		{ "a filter the slot no longer holds", 5, 10, 0, 2, true },
		{ "a flow id above the mask", 8, 9, 0, 2, true },
		{ "a slot steered nowhere", 5, 9, 0, RPS_NO_CPU, true },
	};
	for (const auto &r : rows) {
		slot->cpu = r.cpu;
		slot->last_qtail = head2 - (unsigned int)r.qtail_back;
		KTEST_CASE_EQ(t, r.name, rps_may_expire_flow(sd.dev(), 0, r.flow_id, r.filter), r.expire);
	}
}

void real_receive_queues_follow_their_directories(struct ktest *t)
{
	struct net_device *dev = alloc_netdev_mqs(0, "rpsq%d", NET_NAME_USER, rps_test_setup, 1, 4);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	for (unsigned int i = 0; i < 4; i++)
		KTEST_EXPECT(t, dev->_rx[i].kobj.state_in_sysfs);
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 5), -EINVAL);
		KTEST_EXPECT_EQ(t, dev->real_num_rx_queues, 4u);
		KTEST_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 2), 0);
	}
	KTEST_EXPECT_EQ(t, dev->real_num_rx_queues, 2u);
	KTEST_EXPECT(t, dev->_rx[1].kobj.state_in_sysfs);
	KTEST_EXPECT(t, !dev->_rx[2].kobj.state_in_sysfs && !dev->_rx[3].kobj.state_in_sysfs);
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 3), 0);
	}
	KTEST_EXPECT(t, dev->_rx[2].kobj.state_in_sysfs && !dev->_rx[3].kobj.state_in_sysfs);
	/* Unregistration waits for the queues' device references: it completes. */
	unregister_netdev(dev);
	free_netdev(dev);
}

/* The queues cpu's transmit steering map lists, in map order; 0 entries without a map. */
unsigned int xps_queues_of(struct net_device *dev, unsigned int cpu, u16 *out, unsigned int room)
{
	unsigned int n = 0;

	rcu_read_lock();
	struct xps_dev_maps *maps = rcu_dereference(dev->xps_maps);
	struct xps_map *map = maps ? rcu_dereference(maps->cpu_map[cpu]) : nullptr;
	for (unsigned int i = 0; map && i < map->len && n < room; i++)
		out[n++] = map->queues[i];
	rcu_read_unlock();
	return n;
}

unsigned int xps_room_of(struct net_device *dev, unsigned int cpu)
{
	rcu_read_lock();
	struct xps_dev_maps *maps = rcu_dereference(dev->xps_maps);
	struct xps_map *map = maps ? rcu_dereference(maps->cpu_map[cpu]) : nullptr;
	unsigned int room = map ? map->alloc_len : 0;
	rcu_read_unlock();
	return room;
}

struct cpumask mask_of(unsigned long bits)
{
	struct cpumask m;

	cpumask_clear(&m);
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		if (bits & (1UL << cpu))
			cpumask_set_cpu(cpu, &m);
	return m;
}

/* The queue a packet of flow hash sent from cpu goes out on. */
unsigned int picked_queue(struct net_device *dev, unsigned int cpu, u32 hash)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	if (!skb)
		return ~0u;
	skb->sender_cpu = cpu + 1;
	skb->hash = hash;
	skb->l4_hash = 1;
	unsigned int q = netdev_pick_tx(dev, skb) - dev->_tx;
	kfree_skb(skb);
	return q;
}

void transmit_steering_maps(struct ktest *t)
{
	if (num_online_cpus() < 4)
		KTEST_SKIP(t, "needs four processors");
	struct net_device *dev = alloc_netdev_mqs(0, "xpst%d", NET_NAME_USER, rps_test_setup, 24, 1);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	u16 q[48];

	/* Queue 3 for processors 1 and 2: packets they send take it, whatever the flow. */
	struct cpumask m = mask_of(0x6);
	KTEST_EXPECT_EQ(t, netif_set_xps_queue(dev, &m, 3), 0);
	KTEST_EXPECT_EQ(t, xps_queues_of(dev, 1, q, 48), 1u);
	KTEST_EXPECT_EQ(t, q[0], 3);
	KTEST_EXPECT_EQ(t, xps_queues_of(dev, 0, q, 48), 0u);
	KTEST_EXPECT_EQ(t, xps_room_of(dev, 2), 20u);
	static const u32 hashes[] = { 0x1u, 0x80000000u, 0xffffffffu };
	for (u32 hash : hashes)
		KTEST_EXPECT_EQ(t, picked_queue(dev, 2, hash), 3u);
	/* Without a map the flow hash spreads over all queues in use. */
	KTEST_EXPECT_EQ(t, picked_queue(dev, 0, 0x80000000u), 12u);

	/* Queue 5 for processor 2 only: processor 1 loses nothing, 2 spreads over both by hash. */
	m = mask_of(0x4);
	KTEST_EXPECT_EQ(t, netif_set_xps_queue(dev, &m, 5), 0);
	KTEST_EXPECT_EQ(t, xps_queues_of(dev, 2, q, 48), 2u);
	KTEST_EXPECT_EQ(t, picked_queue(dev, 2, 0x1u), 3u);
	KTEST_EXPECT_EQ(t, picked_queue(dev, 2, 0xffffffffu), 5u);
	KTEST_EXPECT_EQ(t, xps_queues_of(dev, 1, q, 48), 1u);

	/* Setting queue 3 to processor 0 alone takes it from 1 and 2; 1 has no map left. */
	m = mask_of(0x1);
	KTEST_EXPECT_EQ(t, netif_set_xps_queue(dev, &m, 3), 0);
	KTEST_EXPECT_EQ(t, xps_queues_of(dev, 1, q, 48), 0u);
	KTEST_EXPECT_EQ(t, xps_queues_of(dev, 2, q, 48), 1u);
	KTEST_EXPECT_EQ(t, q[0], 5);
	KTEST_EXPECT_EQ(t, netdev_get_tx_queue(dev, 3)->numa_node, cpu_to_node(0));

	/* Empty masks take both queues out; with no map left the record goes. */
	m = mask_of(0);
	KTEST_EXPECT_EQ(t, netif_set_xps_queue(dev, &m, 3), 0);
	KTEST_EXPECT(t, rcu_access_pointer(dev->xps_maps) != nullptr);
	KTEST_EXPECT_EQ(t, netif_set_xps_queue(dev, &m, 5), 0);
	KTEST_EXPECT(t, rcu_access_pointer(dev->xps_maps) == nullptr);
	KTEST_EXPECT_EQ(t, netdev_get_tx_queue(dev, 5)->numa_node, -1);

	/* The 21st queue of one processor moves its map to one with twice the room. */
	m = mask_of(0x8);
	for (u16 i = 0; i < 21; i++)
		KTEST_EXPECT_EQ(t, netif_set_xps_queue(dev, &m, i), 0);
	KTEST_EXPECT_EQ(t, xps_queues_of(dev, 3, q, 48), 21u);
	KTEST_EXPECT_EQ(t, xps_room_of(dev, 3), 40u);
	/* Setting a listed queue again changes nothing. */
	KTEST_EXPECT_EQ(t, netif_set_xps_queue(dev, &m, 7), 0);
	KTEST_EXPECT_EQ(t, xps_queues_of(dev, 3, q, 48), 21u);

	/* An offline processor of the mask gets no map. */
	KTEST_ASSERT(t, cpu_down(1) == 0);
	m = mask_of(0x2 | 0x1);
	KTEST_EXPECT_EQ(t, netif_set_xps_queue(dev, &m, 22), 0);
	KTEST_EXPECT_EQ(t, xps_queues_of(dev, 1, q, 48), 0u);
	KTEST_EXPECT_EQ(t, xps_queues_of(dev, 0, q, 48), 1u);
	KTEST_EXPECT_EQ(t, cpu_up(1), 0);

	/* Shrinking to 4 queues drops 4 and above from every map. */
	dev->num_tc = 1;
	dev->tc_to_txq[0] = { 8, 0 };
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 0), -EINVAL);
		KTEST_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 25), -EINVAL);
		KTEST_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 4), 0);
	}
	KTEST_EXPECT_EQ(t, dev->real_num_tx_queues, 4u);
	KTEST_EXPECT(t, dev->_tx[3].kobj.state_in_sysfs && !dev->_tx[4].kobj.state_in_sysfs);
	unsigned int n = xps_queues_of(dev, 3, q, 48);
	KTEST_EXPECT_EQ(t, n, 4u);
	for (unsigned int i = 0; i < n; i++)
		KTEST_EXPECT(t, q[i] < 4);
	KTEST_EXPECT_EQ(t, xps_queues_of(dev, 0, q, 48), 0u);
	KTEST_EXPECT_EQ(t, netdev_get_tx_queue(dev, 22)->numa_node, -1);
	/* Class 0 covered eight queues: classification is off now. */
	KTEST_EXPECT_EQ(t, dev->num_tc, 0);
	/* A packet steered to a queue past the count falls back to the hash. */
	KTEST_EXPECT(t, picked_queue(dev, 3, 0x12345678u) < 4u);

	/* A class whose queues no longer exist sends its priorities to class 0. */
	dev->num_tc = 2;
	dev->tc_to_txq[0] = { 2, 0 };
	dev->tc_to_txq[1] = { 2, 2 };
	dev->prio_tc_map[1] = 1;
	dev->prio_tc_map[2] = 0;
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 3), 0);
	}
	KTEST_EXPECT_EQ(t, dev->num_tc, 2);
	KTEST_EXPECT_EQ(t, dev->prio_tc_map[1], 0);
	dev->num_tc = 0;

	/* Unregistration drops the maps that are left. */
	unregister_netdev(dev);
	KTEST_EXPECT(t, rcu_access_pointer(dev->xps_maps) == nullptr);
	free_netdev(dev);

	int rss = netif_get_num_default_rss_queues();
	KTEST_EXPECT_EQ(t, rss, 4);
}

/*
 * The flow limiter of this processor: below half the backlog limit nothing
 * is refused; above it, a flow that brought more than 64 of the last 128
 * packets is refused (and counted) while other flows still pass.
 */
void flow_limiter_refuses_a_dominant_flow(struct ktest *t)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	KTEST_ASSERT(t, skb);
	unsigned int len = sizeof(struct sd_flow_limit) + 16;
	auto *fl = static_cast<struct sd_flow_limit *>(kzalloc(len, GFP_KERNEL));
	KTEST_ASSERT(t, fl);
	fl->num_buckets = 16;
	skb->l4_hash = 1;
	unsigned int half = (unsigned int)netdev_max_backlog / 2;

	migrate_disable();
	struct sd_flow_limit **slot = softnet_flow_limit((int)smp_processor_id());
	struct sd_flow_limit *saved = rcu_dereference_protected(*slot, true);
	rcu_assign_pointer(*slot, fl);
	static const struct {
		const char *name;
		u32 hash;
		int qlen_from_half; /* the backlog's length, relative to half its limit */
		int packets;
		int refused; /* of those packets */
	} cases[] = {
		{ "well below half the backlog", 5, -400, 100, 0 },
		{ "one short of half", 5, -1, 100, 0 },
		{ "one flow fills the history", 5, 0, 100, 36 },
		{ "another flow still passes", 6, 0, 10, 0 },
	};
	for (const auto &c : cases) {
		int refused = 0;
		u64 before = fl->count;

		skb->hash = c.hash;
		for (int i = 0; i < c.packets; i++)
			refused += skb_flow_limit(skb, (unsigned int)((int)half + c.qlen_from_half));
		KTEST_CASE_EQ(t, c.name, refused, c.refused);
		KTEST_CASE_EQ(t, c.name, fl->count - before, (u64)c.refused);
	}
	rcu_assign_pointer(*slot, saved);
	migrate_enable();
	synchronize_rcu();
	kfree(fl);
	kfree_skb(skb);
}

void user_program_rps_sysfs(struct ktest *t)
{
	static const char *const lines[] = {
		"rps_sysfs: rps_flow_cnt", "rps_sysfs: flow_limit_cpu_bitmap", "rps_sysfs: rps_cpus",
		"rps_sysfs: rps_sock_flow_entries", "rps_sysfs: flow_limit_table_len",
		"rps_sysfs: transmit queue files", "rps_sysfs: unprivileged writes refused",
		"rps_sysfs: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "rps_sysfs", nullptr, lines });
}

} // namespace

KTEST_SUITE(rps, KTEST_CASE(a_map_of_one_processor_steers_there),
	    KTEST_CASE(a_flow_moves_only_once_its_old_backlog_drained), KTEST_CASE(may_expire_flow_rows),
	    KTEST_CASE(real_receive_queues_follow_their_directories), KTEST_CASE(transmit_steering_maps),
	    KTEST_CASE(user_program_rps_sysfs), KTEST_CASE(flow_limiter_refuses_a_dominant_flow),
	    KTEST_CASE(a_target_gone_before_its_kick_receives_again));
