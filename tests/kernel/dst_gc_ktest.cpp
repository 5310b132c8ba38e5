/*
 * Route-entry release and the collector: the last release frees an entry
 * kept in no cache, while a cached one stays with its cache until its
 * family lets go of it; entries a family hands over while still held
 * are dead at once but live until the last holder lets go, what packets
 * sent through them meet depends on their device, the collector backs off
 * while it frees little, and devices going down or away take their held
 * entries with them (to the discard functions, or onto the loopback).
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/workqueue.h>
#include <varno/delay.h>
#include <net/dst.h>
#include "ktest_testnet.h"

namespace {

atomic_t destroyed;

void count_destroy(struct dst_entry *)
{
	atomic_inc(&destroyed);
}

int test_input(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 1;
}

int test_output(struct net *, struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 1;
}

/* A family of the suite's own, whose entries count their destruction. */
struct TestFamily {
	struct dst_ops ops = {};

	TestFamily()
	{
		ops.family = AF_UNSPEC;
		ops.destroy = count_destroy;
		ops.kmem_cachep = kmem_cache_create("ktest_dst", sizeof(struct dst_entry), 0, 0, nullptr);
		if (dst_entries_init(&ops) < 0 && ops.kmem_cachep) {
			kmem_cache_destroy(ops.kmem_cachep);
			ops.kmem_cachep = nullptr;
		}
		atomic_set(&destroyed, 0);
	}
	~TestFamily()
	{
		dst_entries_destroy(&ops);
		if (ops.kmem_cachep)
			kmem_cache_destroy(ops.kmem_cachep);
	}
	struct dst_entry *alloc(struct net_device *dev)
	{
		auto *dst = static_cast<struct dst_entry *>(dst_alloc(&ops, dev, 1, DST_OBSOLETE_NONE, 0));

		if (dst) {
			dst->input = test_input;
			dst->output = test_output;
		}
		return dst;
	}
};

/* Runs the collector now and waits for it and for the frees it left to the grace period. */
void collect()
{
	mod_delayed_work(system_wq, &dst_gc_work, 0);
	flush_delayed_work(&dst_gc_work);
	rcu_barrier();
}

void set_up(struct net_device *dev, bool up)
{
	RtnlGuard g;

	dev_change_flags(dev, up ? dev->flags | IFF_UP : dev->flags & ~IFF_UP);
}

/*
 * An entry handed over while held: dead at once, its functions kept only
 * while its device is up, not freed by its last release but by the next
 * collector run after it.
 */
void handed_over_entries_live_until_released(struct ktest *t)
{
	static const struct {
		const char *name;
		bool device, up;
	} cases[] = {
		{ "device up", true, true },
		{ "device down", true, false },
		{ "no device", false, false },
	};
	TestNet tn;
	TestFamily fam;

	KTEST_ASSERT(t, tn.net() && fam.ops.kmem_cachep);
	dst_release(nullptr);
	for (const auto &c : cases) {
		struct net_device *lo = tn.net()->loopback_dev;

		set_up(lo, c.up);
		struct dst_entry *dst = fam.alloc(c.device ? lo : nullptr);

		KTEST_ASSERT(t, dst);
		dst_hold(dst);
		dst_free(dst);
		KTEST_CASE_EQ(t, c.name, dst->obsolete, DST_OBSOLETE_DEAD);
		KTEST_CASE_EQ(t, c.name, dst->input == test_input, c.up);
		KTEST_CASE_EQ(t, c.name, dst->output == test_output, c.up);
		/* Handing it over again changes nothing. */
		dst_free(dst);
		dst_release(dst);
		dst_release(dst);
		rcu_barrier();
		KTEST_CASE_EQ(t, c.name, atomic_read(&destroyed), 0);
		collect();
		KTEST_CASE_EQ(t, c.name, atomic_read(&destroyed), 1);
		atomic_set(&destroyed, 0);
	}
	set_up(tn.net()->loopback_dev, true);
	/* Nobody holds it: freed as soon as the readers of the moment are gone. */
	struct dst_entry *dst = fam.alloc(nullptr);

	KTEST_ASSERT(t, dst);
	atomic_set(&dst->__refcnt, 0);
	const int counted = dst_entries_get_slow(&fam.ops);

	rcu_read_lock();
	dst_free(dst);
	KTEST_EXPECT_EQ(t, atomic_read(&destroyed), 0);
	/* Its memory waits for the readers, but it is no longer one of the family's entries. */
	KTEST_EXPECT_EQ(t, dst_entries_get_slow(&fam.ops), counted - 1);
	rcu_read_unlock();
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_read(&destroyed), 1);
	/*
	 * A no-cache entry is freed by its last release. Any other entry is its
	 * cache's: at a count of zero it stays, fit to be handed out again, even
	 * when its family marked it dead itself, until the family lets go of it.
	 * The last reference may be a packet's, dropped with the packet's route.
	 */
	static const struct {
		const char *name;
		unsigned short flags;
		int obsolete;
		bool packet;
	} release_cases[] = {
		{ "no-cache", DST_NOCACHE, DST_OBSOLETE_NONE, false },
		{ "cached", 0, DST_OBSOLETE_NONE, false },
		{ "cached, dead", 0, DST_OBSOLETE_DEAD, false },
		{ "no-cache, a packet's", DST_NOCACHE, DST_OBSOLETE_NONE, true },
		{ "cached, a packet's", 0, DST_OBSOLETE_NONE, true },
	};

	for (const auto &c : release_cases) {
		atomic_set(&destroyed, 0);
		dst = static_cast<struct dst_entry *>(dst_alloc(&fam.ops, nullptr, 1, c.obsolete, c.flags));
		KTEST_ASSERT(t, dst);
		dst->input = test_input;
		dst->output = test_output;
		if (c.packet) {
			struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

			KTEST_ASSERT(t, skb);
			/* A borrowed route is not the packet's to release. */
			skb_dst_set_noref(skb, dst);
			skb_dst_drop(skb);
			KTEST_CASE_EQ(t, c.name, atomic_read(&dst->__refcnt), 1);
			skb_dst_set(skb, dst);
			skb_dst_drop(skb);
			KTEST_CASE_EQ(t, c.name, skb_dst(skb) == nullptr, true);
			kfree_skb(skb);
		} else {
			dst_release(dst);
		}
		rcu_barrier();
		const bool cached = !(c.flags & DST_NOCACHE);

		KTEST_CASE_EQ(t, c.name, atomic_read(&destroyed), cached ? 0 : 1);
		if (!cached)
			continue;
		/* Handed out again, it still carries packets, and its family's free waits for its holder. */
		KTEST_CASE_EQ(t, c.name, dst_entries_get_slow(&fam.ops), 1);
		dst_hold(dst);
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb_dst_set(skb, dst);
		KTEST_CASE_EQ(t, c.name, dst_output(&init_net, nullptr, skb), 1);
		dst_hold(dst);
		dst_free(dst);
		dst_release(dst);
		rcu_barrier();
		KTEST_CASE_EQ(t, c.name, atomic_read(&destroyed), 0);
		collect();
		KTEST_CASE_EQ(t, c.name, atomic_read(&destroyed), 1);
	}
	/* Nobody holds it when its family lets go: freed without waiting for the collector. */
	atomic_set(&destroyed, 0);
	dst = fam.alloc(nullptr);
	KTEST_ASSERT(t, dst);
	dst_release(dst);
	dst_free(dst);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_read(&destroyed), 1);
	/* A no-cache entry handed over while held is the collector's alone: freed once, by it. */
	atomic_set(&destroyed, 0);
	dst = static_cast<struct dst_entry *>(dst_alloc(&fam.ops, nullptr, 1, DST_OBSOLETE_NONE, DST_NOCACHE));
	KTEST_ASSERT(t, dst);
	dst_free(dst);
	dst_release(dst);
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_read(&destroyed), 0);
	collect();
	KTEST_EXPECT_EQ(t, atomic_read(&destroyed), 1);
	KTEST_EXPECT_EQ(t, dst_entries_get_slow(&fam.ops), 0);
}

/*
 * The last reference of an entry with a child drops the parent's reference
 * on it: a child the parent owned (not hashed by its family) goes with it,
 * or to the collector while others still hold it; a child of the family's
 * own stays with its cache, unless it is kept in none.
 */
void children_follow_their_parent(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned short child_flags;
		bool held_elsewhere;
		int destroyed_with_parent; /* parent included */
	} cases[] = {
		{ "the parent's", DST_NOHASH, false, 2 },
		{ "the parent's, held elsewhere", DST_NOHASH, true, 1 },
		{ "the family's, cached", 0, false, 1 },
		{ "the family's, kept nowhere", DST_NOCACHE, false, 2 },
	};
	TestFamily fam;

	KTEST_ASSERT(t, fam.ops.kmem_cachep);
	for (const auto &c : cases) {
		atomic_set(&destroyed, 0);
		auto *parent = static_cast<struct dst_entry *>(dst_alloc(&fam.ops, nullptr, 1, 0, DST_NOCACHE));
		auto *child = static_cast<struct dst_entry *>(dst_alloc(&fam.ops, nullptr, 1, 0, c.child_flags));

		KTEST_ASSERT(t, parent && child);
		parent->child = child;
		if (c.held_elsewhere)
			dst_hold(child);
		dst_release(parent);
		/* A child kept nowhere is freed from the parent's grace-period callback: a second wait. */
		rcu_barrier();
		rcu_barrier();
		KTEST_CASE_EQ(t, c.name, atomic_read(&destroyed), c.destroyed_with_parent);
		if (c.destroyed_with_parent == 2)
			continue;
		KTEST_CASE_EQ(t, c.name, atomic_read(&child->__refcnt), c.held_elsewhere ? 1 : 0);
		if (c.held_elsewhere) {
			/* Handed to the collector: dead, and freed once its holder lets go. */
			KTEST_CASE_EQ(t, c.name, (int)child->obsolete, DST_OBSOLETE_DEAD);
			dst_release(child);
		} else {
			dst_free(child);
		}
		collect();
		KTEST_CASE_EQ(t, c.name, atomic_read(&destroyed), 2);
	}
	KTEST_EXPECT_EQ(t, dst_entries_get_slow(&fam.ops), 0);
}

/*
 * A lock-free reader may have found an entry before its last holder let
 * it go: the collector run that finds it unreferenced frees it only after
 * the readers of that moment are gone.
 */
void collector_frees_after_readers(struct ktest *t)
{
	TestFamily fam;

	KTEST_ASSERT(t, fam.ops.kmem_cachep);
	struct dst_entry *dst = fam.alloc(nullptr);

	KTEST_ASSERT(t, dst);
	dst_free(dst);
	dst_release(dst);
	rcu_read_lock();
	mod_delayed_work(system_wq, &dst_gc_work, 0);
	/* Spinning, not sleeping, inside the read section: the collector preempts or runs beside us. */
	bool ran = false;

	for (int i = 0; i < 200000 && !ran; i++) {
		udelay(50);
		ran = !work_busy(&dst_gc_work.work);
	}
	KTEST_EXPECT(t, ran);
	KTEST_EXPECT(t, READ_ONCE(dst_garbage.list) != dst && READ_ONCE(dst_busy_list) != dst);
	KTEST_EXPECT_EQ(t, atomic_read(&destroyed), 0);
	rcu_read_unlock();
	rcu_barrier();
	KTEST_EXPECT_EQ(t, atomic_read(&destroyed), 1);
	KTEST_EXPECT_EQ(t, dst_entries_get_slow(&fam.ops), 0);
}

/* With one entry that stays held, the collector waits longer after every fruitless run, up to 120 s. */
void collector_backs_off_while_entries_stay_held(struct ktest *t)
{
	static const unsigned long expires[] = { 150, 400, 775, 1275, 1900, 2650, 3525, 4525 };
	struct dst_garbage_state g = {};

	g.timer_inc = HZ / 2;
	g.timer_expires = HZ / 10;
	for (unsigned long e : expires) {
		dst_gc_backoff(&g, 0, 1);
		KTEST_EXPECT_EQ(t, g.timer_expires, e);
	}
	for (int i = 0; i < 100; i++)
		dst_gc_backoff(&g, 0, 1);
	KTEST_EXPECT_EQ(t, g.timer_expires, 120UL * HZ);
	/* A tenth freed still counts as fruitless; more brings the collector back soon. */
	dst_gc_backoff(&g, 1, 10);
	KTEST_EXPECT_EQ(t, g.timer_expires, 120UL * HZ);
	dst_gc_backoff(&g, 2, 10);
	KTEST_EXPECT_EQ(t, g.timer_inc, (unsigned long)HZ / 2);
	KTEST_EXPECT_EQ(t, g.timer_expires, (unsigned long)HZ / 10);
}

struct TestDev {
	static netdev_tx_t xmit(struct sk_buff *skb, struct net_device *)
	{
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	static constexpr struct net_device_ops ops = { .ndo_start_xmit = xmit };
	static void setup(struct net_device *dev)
	{
		ether_setup(dev);
		dev->netdev_ops = &ops;
	}
};

/*
 * Held entries of a device going down get the discard functions, whether
 * still on the garbage list or already on the busy list; a device going
 * away hands them to its namespace's loopback, so its unregistration ends.
 */
void devices_going_take_held_entries_along(struct ktest *t)
{
	TestNet tn;
	TestFamily fam;

	KTEST_ASSERT(t, tn.net() && fam.ops.kmem_cachep);
	struct net_device *lo = tn.net()->loopback_dev;

	static const bool busy_cases[] = { false, true };

	for (bool busy : busy_cases) {
		const char *name = busy ? "busy list" : "garbage list";
		struct dst_entry *dst = fam.alloc(lo);

		KTEST_ASSERT(t, dst);
		dst_free(dst);
		KTEST_CASE_EQ(t, name, dst->output == test_output, true);
		if (busy)
			collect();
		set_up(lo, false);
		KTEST_CASE_EQ(t, name, dst->input == dst_discard, true);
		KTEST_CASE_EQ(t, name, dst->output == dst_discard_out, true);
		set_up(lo, true);
		dst_release(dst);
		collect();
		KTEST_CASE_EQ(t, name, atomic_read(&destroyed), 1);
		atomic_set(&destroyed, 0);
	}

	struct net_device *dev = alloc_netdev(0, "kdst%d", NET_NAME_USER, TestDev::setup);

	KTEST_ASSERT(t, dev);
	dev_net_set(dev, tn.net());
	if (register_netdev(dev)) {
		free_netdev(dev);
		KTEST_ASSERT(t, false);
	}
	{
		RtnlGuard g;
		dev_open(dev);
	}
	struct dst_entry *dst = fam.alloc(dev);

	KTEST_ASSERT(t, dst);
	dst_free(dst);
	unregister_netdev(dev);
	KTEST_EXPECT(t, dst->dev == lo);
	free_netdev(dev);
	dst_release(dst);
	collect();
	KTEST_EXPECT_EQ(t, atomic_read(&destroyed), 1);
}


/*
 * A reader that loaded an entry's metrics pointer just before a writer
 * replaced or dropped the record still reads it: the record that lost its
 * last holder stays allocated (and unchanged) until the readers of the
 * moment are gone. The allocations made meanwhile on this CPU would be
 * handed the record back at once if it had been freed.
 */
void metrics_outlive_their_readers(struct ktest *t)
{
	enum Op { COW, RELEASE, DESTROY };
	static const struct {
		const char *name;
		Op op;
		bool shared;
	} cases[] = {
		{ "copy on write of the last shared reference", COW, true },
		{ "release of the last reference", RELEASE, true },
		{ "own record back to the defaults", DESTROY, false },
	};
	TestFamily fam;

	KTEST_ASSERT(t, fam.ops.kmem_cachep);
	for (const auto &c : cases) {
		struct dst_entry *dst = fam.alloc(nullptr);

		KTEST_ASSERT(t, dst);
		auto *m = static_cast<struct dst_metrics *>(kzalloc(sizeof(struct dst_metrics), GFP_KERNEL));

		KTEST_ASSERT(t, m);
		atomic_set(&m->refcnt, 1);
		m->metrics[RTAX_MTU - 1] = 1400;
		/* The entry holds the record's only reference. */
		dst->_metrics = (unsigned long)m | DST_METRICS_REFCOUNTED | (c.shared ? DST_METRICS_READ_ONLY : 0);

		struct dst_metrics *again[16] = {};
		bool reused = false, copied = true;

		rcu_read_lock();
		preempt_disable();
		const u32 *seen = dst_metrics_ptr(dst);

		switch (c.op) {
		case COW:
			copied = dst_cow_metrics_generic(dst, dst->_metrics) != nullptr;
			break;
		case RELEASE:
			dst_release_metrics(dst);
			break;
		case DESTROY:
			__dst_destroy_metrics_generic(dst, dst->_metrics);
			break;
		}
		for (auto &a : again) {
			a = static_cast<struct dst_metrics *>(kmalloc(sizeof(struct dst_metrics), GFP_ATOMIC));
			reused |= a == m;
		}
		const u32 mtu = seen[RTAX_MTU - 1];

		preempt_enable();
		rcu_read_unlock();
		KTEST_CASE_EQ(t, c.name, copied, true);
		KTEST_CASE_EQ(t, c.name, reused, false);
		KTEST_CASE_EQ(t, c.name, mtu, 1400U);
		for (auto *a : again)
			kfree(a);
		dst_release(dst);
		dst_free(dst);
		rcu_barrier();
	}
}

} // namespace

KTEST_SUITE(dst_gc, KTEST_CASE(handed_over_entries_live_until_released), KTEST_CASE(children_follow_their_parent),
	    KTEST_CASE(collector_frees_after_readers),
	    KTEST_CASE(collector_backs_off_while_entries_stay_held), KTEST_CASE(devices_going_take_held_entries_along),
	    KTEST_CASE(metrics_outlive_their_readers));
