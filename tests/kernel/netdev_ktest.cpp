/*
 * Network devices: allocation limits, names and indexes, registration and
 * unregistration with the notifier events in their order, a subscriber
 * joining late and one refusing, flag, MTU and name changes, a reference
 * held across unregistration, and packets sent through the loopback device
 * to a packet-type handler and a tap of the test's own; link watch turning
 * carrier changes into the operational state and the disciplines, and the
 * settings files of a device's sysfs directory.
 */
#include <varno/pkt_cls.h>
#include <varno/ktest.h>
#include <varno/etherdevice.h>
#include <varno/ethtool.h>
#include <varno/errno.h>
#include <varno/delay.h>
#include <varno/kthread.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/if_vlan.h>
#include <varno/netpoll.h>
#include <varno/rtnetlink.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/sched/policy.h>
#include <varno/sched/affinity.h>
#include <varno/skbuff.h>
#include <varno/sch_generic.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/completion.h>
#include <varno/workqueue.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sched.h>
#include <varno/err.h>
#include <uapi/varno/if.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/bottom_half.h>
#include <varno/rcupdate.h>
#include <net/gro.h>
#include <net/snmp.h>
#include <net/busy_poll.h>
#include <varno/net.h>
#include <varno/sock.h>
#include <varno/file.h>
#include <varno/poll.h>
#include <varno/datagram.h>
#include <varno/sock_opts.h>
#include <uapi/varno/in.h>
#include "ktest_uprog.h"
#include "ktest_log.h"
#include <varno/audit.h>
#include <varno/trace_events_random.h>
#include <varno/ctype.h>
#include "ktest_procfs.h"
#include "ktest_sysfs_files.h"
#include "ktest_testnet.h"
#include "../../net/core/dev_internal.h"

namespace {

/* ---- a device of the test's own ---- */

atomic_t test_xmits;

netdev_tx_t test_xmit(struct sk_buff *skb, struct net_device *)
{
	atomic_inc(&test_xmits);
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

int test_uninits;

void test_uninit(struct net_device *)
{
	test_uninits++;
}

constinit const struct net_device_ops test_ops = {
	.ndo_uninit = test_uninit,
	.ndo_start_xmit = test_xmit,
};

void test_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &test_ops;
}

void quiet_setup(struct net_device *dev)
{
	dev->mtu = 1000;
	dev->netdev_ops = &test_ops;
}

struct net_device *new_test_dev(const char *name)
{
	return alloc_netdev(0, name, NET_NAME_USER, test_setup);
}

/* Allocates and registers under the lock; the device or null. */
struct net_device *register_test_dev(const char *name)
{
	struct net_device *dev = new_test_dev(name);

	if (!dev)
		return nullptr;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

void destroy_test_dev(struct net_device *dev)
{
	unregister_netdev(dev);
	free_netdev(dev);
}

/* ---- a notifier that writes down what it hears ---- */

struct Recorder {
	struct notifier_block nb;
	const char *prefix; /* only devices whose name starts so */
	unsigned long events[32];
	int n;
	unsigned long refuse_event; /* refuse this event ... */
	int refuse_after;           /* ... from its (refuse_after + 1)th time on */
	int seen_refusable;
};

int record_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	Recorder *r = container_of(nb, Recorder, nb);
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (strncmp(dev->name, r->prefix, strlen(r->prefix)))
		return NOTIFIER_RESULT_DONE;
	if (r->n < (int)ARRAY_SIZE(r->events))
		r->events[r->n++] = event;
	if (r->refuse_event == event && r->seen_refusable++ >= r->refuse_after)
		return notifier_from_errno(-EADDRINUSE);
	return NOTIFIER_RESULT_DONE;
}

void recorder_init(Recorder *r, const char *prefix)
{
	memset(r, 0, sizeof(*r));
	r->nb.notifier_call = record_event;
	r->prefix = prefix;
}

/* Whether the recorder heard exactly these events; reports what it heard when not. */
template <size_t N>
bool heard(struct ktest *t, int line, const Recorder &r, const unsigned long (&want)[N])
{
	bool same = (size_t)r.n == N;

	for (size_t i = 0; same && i < N; i++)
		same = r.events[i] == want[i];
	if (!same) {
		char buf[128];
		int len = 0;

		for (int i = 0; i < r.n && len < (int)sizeof(buf) - 12; i++)
			len += snprintf(buf + len, sizeof(buf) - len, " %lu", r.events[i]);
		buf[len] = 0;
		ktest_fail(t, __FILE__, line, "events heard:%s", buf);
	}
	return same;
}
#define EXPECT_EVENTS(t, r, ...) heard(t, __LINE__, r, (const unsigned long[]){ __VA_ARGS__ })

/* ---- cases ---- */

void allocation_limits(struct ktest *t)
{
	static const struct {
		unsigned int txqs, rxqs;
		bool ok;
	} cases[] = {
		{ 0, 1, false }, { 1, 0, false }, { 65536, 1, false }, { 1, 1, true }, { 8, 4, true },
	};

	for (const auto &c : cases) {
		struct net_device *dev = alloc_netdev_mqs(0, "ktq%d", NET_NAME_USER, test_setup, c.txqs, c.rxqs);

		KTEST_EXPECT_EQ(t, dev != nullptr, c.ok);
		if (!dev)
			continue;
		KTEST_EXPECT_EQ(t, dev->num_tx_queues, c.txqs);
		KTEST_EXPECT_EQ(t, dev->real_num_rx_queues, c.rxqs);
		for (unsigned int i = 0; i < c.txqs; i++) {
			KTEST_EXPECT(t, netdev_get_tx_queue(dev, i)->dev == dev);
			KTEST_EXPECT_EQ(t, netdev_get_tx_queue(dev, i)->xmit_lock_owner, -1);
		}
		/* With no private area the private pointer is just past the aligned record. */
		KTEST_EXPECT(t, (char *)netdev_priv(dev) >= (char *)dev + sizeof(*dev));
		KTEST_EXPECT_EQ(t, ((unsigned long)dev) % NETDEV_ALIGN, 0);
		KTEST_EXPECT_EQ(t, dev->reg_state, NETREG_UNINITIALIZED);
		free_netdev(dev);
	}

	/* A setup that leaves no queue length: length 1 and no queue; one that sets it keeps it. */
	struct net_device *q = alloc_netdev(0, "ktq0", NET_NAME_USER, quiet_setup);
	struct net_device *e = alloc_netdev(0, "ktq1", NET_NAME_USER, test_setup);
	KTEST_ASSERT(t, q && e);
	KTEST_EXPECT_EQ(t, q->tx_queue_len, 1);
	KTEST_EXPECT(t, q->priv_flags & IFF_NO_QUEUE);
	KTEST_EXPECT_EQ(t, e->tx_queue_len, 1000);
	KTEST_EXPECT(t, !(e->priv_flags & IFF_NO_QUEUE));

	/* Without statistics operations: the record's counters plus the core's drops. */
	struct rtnl_link_stats64 st;
	e->stats.rx_packets = 7;
	atomic_long_add(3, &e->rx_dropped);
	atomic_long_add(2, &e->rx_nohandler);
	dev_get_stats(e, &st);
	KTEST_EXPECT_EQ(t, st.rx_packets, 7);
	KTEST_EXPECT_EQ(t, st.rx_dropped, 3);
	KTEST_EXPECT_EQ(t, st.rx_nohandler, 2);
	free_netdev(q);
	free_netdev(e);
}

void valid_names(struct ktest *t)
{
	static const struct {
		const char *name;
		bool valid;
	} cases[] = {
		{ "eth0", true },  { "", false },    { ".", false },    { "..", false },
		{ "a/b", false },  { "a:b", false }, { "a b", false },  { "a\tb", false },
		{ "a\xa0" "b", false }, { "123456789012345", true }, { "1234567890123456", false },
		{ "...", true },
	};

	for (const auto &c : cases)
		if (dev_valid_name(c.name) != c.valid)
			ktest_fail(t, __FILE__, __LINE__, "dev_valid_name(\"%s\") != %d", c.name, c.valid);
}

void template_names_take_the_lowest_free_unit(struct ktest *t)
{
	struct net_device *a = register_test_dev("ktn%d");
	struct net_device *b = register_test_dev("ktn%d");
	struct net_device *c = register_test_dev("ktn%d");
	KTEST_ASSERT(t, a && b && c);
	KTEST_EXPECT(t, !strcmp(a->name, "ktn0"));
	KTEST_EXPECT(t, !strcmp(b->name, "ktn1"));
	KTEST_EXPECT(t, !strcmp(c->name, "ktn2"));
	KTEST_EXPECT(t, a->ifindex < b->ifindex && b->ifindex < c->ifindex);

	destroy_test_dev(b);
	/* "ktn05" does not print back as unit 5: it leaves no unit taken. */
	struct net_device *odd = register_test_dev("ktn05");
	struct net_device *d = register_test_dev("ktn%d");
	KTEST_ASSERT(t, odd && d);
	KTEST_EXPECT(t, !strcmp(d->name, "ktn1"));

	struct net_device *probe = new_test_dev("x");
	KTEST_ASSERT(t, probe);
	{
		RtnlGuard rtnl;
		static const struct {
			const char *name;
			int valid_err;
			int alloc_err;
		} cases[] = {
			{ "ktn0", -EEXIST, -ENFILE }, { "ktn%s", -EINVAL, -EINVAL },
			{ "k%d%d", -EINVAL, -EINVAL }, { "ktn%d", 3, 3 },
		};
		for (const auto &cs : cases) {
			KTEST_EXPECT_EQ(t, dev_get_valid_name(&init_net, probe, cs.name), cs.valid_err);
			KTEST_EXPECT_EQ(t, dev_alloc_name(probe, cs.name), cs.alloc_err);
		}

		/* Lookups under the lock, under RCU with a reference, by index and by flags. */
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktn2") == c);
		KTEST_EXPECT(t, __dev_get_by_index(&init_net, c->ifindex) == c);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktn9") == nullptr);
		KTEST_EXPECT(t, __dev_get_by_flags(&init_net, IFF_LOOPBACK, IFF_LOOPBACK) == init_net.loopback_dev);
	}
	free_netdev(probe);

	int before = netdev_refcnt_read(c);
	struct net_device *ref = dev_get_by_name(&init_net, "ktn2");
	KTEST_EXPECT(t, ref == c);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(c), before + 1);
	dev_put(ref);
	ref = dev_get_by_index(&init_net, c->ifindex);
	KTEST_EXPECT(t, ref == c);
	dev_put(ref);
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(c), before);

	char name[IFNAMSIZ];
	KTEST_EXPECT_EQ(t, netdev_get_name(&init_net, name, c->ifindex), 0);
	KTEST_EXPECT(t, !strcmp(name, "ktn2"));
	KTEST_EXPECT_EQ(t, netdev_get_name(&init_net, name, 0x7ffffff0), -ENODEV);

	destroy_test_dev(a);
	destroy_test_dev(c);
	destroy_test_dev(d);
	destroy_test_dev(odd);
	KTEST_EXPECT(t, dev_get_by_name(&init_net, "ktn0") == nullptr);
}

void notifier_events_in_order(struct ktest *t)
{
	static Recorder r;
	recorder_init(&r, "kte");
	KTEST_ASSERT(t, register_netdevice_notifier(&r.nb) == 0);

	struct net_device *dev = register_test_dev("kte0");
	KTEST_ASSERT(t, dev);
	EXPECT_EVENTS(t, r,  NETDEV_POST_INIT, NETDEV_REGISTER );
	r.n = 0;
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, dev_open(dev), 0);
		KTEST_EXPECT(t, dev->flags & IFF_UP);
		KTEST_EXPECT(t, dev_get_flags(dev) & IFF_RUNNING);
		KTEST_EXPECT_EQ(t, dev_open(dev), 0); /* already up: no events */
	}
	EXPECT_EVENTS(t, r,  NETDEV_PRE_UP, NETDEV_UP );

	/* A late subscriber hears of the device as registered and up. */
	static Recorder late;
	recorder_init(&late, "kte");
	KTEST_ASSERT(t, register_netdevice_notifier(&late.nb) == 0);
	EXPECT_EVENTS(t, late,  NETDEV_REGISTER, NETDEV_UP );

	r.n = 0;
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, dev_change_flags(dev, dev->flags & ~IFF_UP), 0);
	}
	EXPECT_EVENTS(t, r,  NETDEV_GOING_DOWN, NETDEV_DOWN );
	r.n = 0;
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP), 0);
	}
	EXPECT_EVENTS(t, r,  NETDEV_PRE_UP, NETDEV_UP );

	/* Unsubscribing tells the leaver that the device goes down and away. */
	late.n = 0;
	KTEST_ASSERT(t, unregister_netdevice_notifier(&late.nb) == 0);
	EXPECT_EVENTS(t, late,  NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER );

	r.n = 0;
	test_uninits = 0;
	destroy_test_dev(dev);
	EXPECT_EVENTS(t, r, NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER, NETDEV_UNREGISTER_FINAL);
	KTEST_EXPECT_EQ(t, test_uninits, 1);
	unregister_netdevice_notifier(&r.nb);
}

void refusals_roll_back(struct ktest *t)
{
	struct net_device *devs[3];

	for (int i = 0; i < 3; i++) {
		char name[IFNAMSIZ];

		snprintf(name, sizeof(name), "ktr%d", i);
		devs[i] = register_test_dev(name);
		KTEST_ASSERT(t, devs[i]);
	}

	/* A subscriber refusing the third device is removed after undoing the first two. */
	static Recorder r;
	recorder_init(&r, "ktr");
	r.refuse_event = NETDEV_REGISTER;
	r.refuse_after = 2;
	KTEST_EXPECT_EQ(t, register_netdevice_notifier(&r.nb), -EADDRINUSE);
	EXPECT_EVENTS(t, r,  NETDEV_REGISTER, NETDEV_REGISTER, NETDEV_REGISTER,
					NETDEV_UNREGISTER, NETDEV_UNREGISTER );
	KTEST_EXPECT_EQ(t, unregister_netdevice_notifier(&r.nb), -ENOENT);

	/* A refusal of the registration itself: the device goes back, the caller frees it. */
	recorder_init(&r, "ktx");
	r.refuse_event = NETDEV_REGISTER;
	KTEST_ASSERT(t, register_netdevice_notifier(&r.nb) == 0);
	struct net_device *dev = new_test_dev("ktx0");
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, register_netdev(dev), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERED);
	KTEST_EXPECT(t, dev_get_by_name(&init_net, "ktx0") == nullptr);
	free_netdev(dev);

	/* An MTU change refused after the fact is undone: the old MTU and the event twice. */
	r.n = 0;
	r.prefix = "ktr1";
	r.refuse_event = NETDEV_CHANGEMTU;
	r.refuse_after = 0;
	r.seen_refusable = 0;
	{
		RtnlGuard rtnl;
		static const struct {
			int mtu;
			int err;
		} cases[] = { { 1500, 0 }, { -1, -EINVAL }, { 9000, -EADDRINUSE } };

		for (const auto &c : cases)
			KTEST_EXPECT_EQ(t, dev_set_mtu(devs[1], c.mtu), c.err);
		KTEST_EXPECT_EQ(t, devs[1]->mtu, 1500);
	}
	EXPECT_EVENTS(t, r,  NETDEV_PRECHANGEMTU, NETDEV_CHANGEMTU, NETDEV_CHANGEMTU );
	unregister_netdevice_notifier(&r.nb);

	/* Renames: not while up; then by hash under the new name only. */
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, dev_open(devs[0]), 0);
		KTEST_EXPECT_EQ(t, dev_change_name(devs[0], "ktrenamed"), -EBUSY);
		dev_close(devs[0]);
		KTEST_EXPECT_EQ(t, dev_change_name(devs[0], "ktr2"), -EEXIST);
		KTEST_EXPECT_EQ(t, dev_change_name(devs[0], "ktrenamed"), 0);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktrenamed") == devs[0]);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktr0") == nullptr);
		KTEST_EXPECT_EQ(t, devs[0]->name_assign_type, NET_NAME_RENAMED);
		KTEST_EXPECT_EQ(t, dev_change_name(devs[0], "ktr%d"), 0);
		KTEST_EXPECT(t, !strcmp(devs[0]->name, "ktr0"));
	}
	for (auto *d : devs)
		destroy_test_dev(d);
}

/*
 * Registrations that fail after the driver's init: a preset index in use
 * and a refused NETDEV_POST_INIT. Each calls the driver's uninit once and
 * leaves the device unregistered and out of the tables, for the caller to
 * free. Then the index counter at the largest int wraps to a free index.
 */
void registration_failures_undo_the_driver_init(struct ktest *t)
{
	static Recorder r;
	recorder_init(&r, "ktf");
	r.refuse_event = NETDEV_POST_INIT;
	KTEST_ASSERT(t, register_netdevice_notifier(&r.nb) == 0);
	static const struct {
		const char *name;
		int ifindex; /* preset; 1 is the loopback device's */
		int err;
	} cases[] = { { "ktfbusy", 1, -EBUSY }, { "ktfpost", 0, -EADDRINUSE } };

	for (const auto &c : cases) {
		struct net_device *dev = new_test_dev(c.name);
		KTEST_ASSERT(t, dev);
		dev->ifindex = c.ifindex;
		int uninits = test_uninits;
		KTEST_CASE_EQ(t, c.name, register_netdev(dev), c.err);
		KTEST_CASE_EQ(t, c.name, test_uninits - uninits, 1);
		KTEST_CASE_EQ(t, c.name, dev->reg_state, NETREG_UNINITIALIZED);
		KTEST_CASE_EQ(t, c.name, dev_get_by_name(&init_net, c.name) == nullptr, true);
		free_netdev(dev);
	}
	unregister_netdevice_notifier(&r.nb);

	int saved;
	{
		RtnlGuard rtnl;
		saved = init_net.ifindex;
		init_net.ifindex = INT_MAX - 1;
	}
	struct net_device *top = register_test_dev("ktftop");
	struct net_device *wrapped = register_test_dev("ktfwrap");
	{
		RtnlGuard rtnl;
		init_net.ifindex = saved;
	}
	KTEST_ASSERT(t, top && wrapped);
	KTEST_EXPECT_EQ(t, top->ifindex, INT_MAX);
	/* Never 0 or negative: from 1 up, the first index no device has. */
	KTEST_EXPECT(t, wrapped->ifindex > 1 && wrapped->ifindex < INT_MAX);
	KTEST_EXPECT(t, __dev_get_by_index(&init_net, wrapped->ifindex - 1) != nullptr);
	destroy_test_dev(top);
	destroy_test_dev(wrapped);
}

/* ---- a reference held across unregistration ---- */

struct Holder {
	struct net_device *dev;
	struct completion started;
};

int hold_then_put(void *arg)
{
	auto *h = (Holder *)arg;

	complete(&h->started);
	msleep(400);
	dev_put(h->dev);
	return 0;
}

void unregistration_waits_for_references(struct ktest *t)
{
	struct net_device *dev = register_test_dev("ktw0");
	KTEST_ASSERT(t, dev);
	static Holder h;
	h.dev = dev;
	init_completion(&h.started);
	dev_hold(dev);

	struct task_struct *k = kthread_run(hold_then_put, &h, "ktw_holder");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&h.started);
	unsigned long start = jiffies;
	unregister_netdev(dev);
	unsigned long waited = jiffies - start;
	/* The second half waited for the holder (about 400 ms) and ended within a polling step. */
	KTEST_EXPECT(t, waited >= msecs_to_jiffies(300));
	KTEST_EXPECT(t, waited <= msecs_to_jiffies(1500));
	KTEST_EXPECT_EQ(t, netdev_refcnt_read(dev), 0);
	KTEST_EXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERED);
	free_netdev(dev);
}

/*
 * The link-watch worker runs the second half of an unregistration (its
 * rtnl unlock takes the pending list), and while it waits a new link-watch
 * event takes the device's last reference: only the waiter itself can
 * serve that event, which it does when it rebroadcasts the unregistration.
 */
struct WatchWaiter {
	struct notifier_block nb;
	struct net_device *dev;
	struct completion waiting, gone;
	bool by_work; /* the second half ran in a work item */
} watch_waiter;

int watch_waiter_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (dev == watch_waiter.dev && event == NETDEV_UNREGISTER_FINAL && !completion_done(&watch_waiter.waiting)) {
		watch_waiter.by_work = current_work() != nullptr;
		complete(&watch_waiter.waiting);
	}
	return NOTIFIER_RESULT_DONE;
}

void watch_waiter_destructor(struct net_device *dev)
{
	complete(&watch_waiter.gone);
	free_netdev(dev);
}

int carrier_then_put(void *)
{
	struct net_device *dev = watch_waiter.dev;

	wait_for_completion(&watch_waiter.waiting);
	/* The event's reference is taken before this one goes. */
	netif_carrier_on(dev);
	dev_put(dev);
	return 0;
}

void link_watch_waiter_serves_its_own_event(struct ktest *t)
{
	struct net_device *dev = register_test_dev("ktlw0");
	KTEST_ASSERT(t, dev);
	dev->destructor = watch_waiter_destructor;
	watch_waiter = {};
	watch_waiter.dev = dev;
	watch_waiter.nb.notifier_call = watch_waiter_event;
	init_completion(&watch_waiter.waiting);
	init_completion(&watch_waiter.gone);
	KTEST_ASSERT(t, register_netdevice_notifier(&watch_waiter.nb) == 0);
	dev_hold(dev);
	struct task_struct *k = kthread_run(carrier_then_put, nullptr, "ktlw_holder");
	KTEST_ASSERT(t, !IS_ERR(k));

	/*
	 * Leave the second half pending with the lock let go, as a dump's start
	 * does; the carrier event has the link-watch worker take the lock next.
	 */
	rtnl_lock();
	unregister_netdevice(dev);
	netif_carrier_off(dev);
	__rtnl_unlock();
	KTEST_EXPECT(t, wait_for_completion_timeout(&watch_waiter.gone, msecs_to_jiffies(5000)) != 0);
	KTEST_EXPECT(t, watch_waiter.by_work);
	unregister_netdevice_notifier(&watch_waiter.nb);
}

/* ---- packets through the loopback device ---- */

constexpr u16 TEST_PROTO = 0x88B5; /* the local experimental EtherType */

struct Catch {
	struct packet_type pt;
	atomic_t frames;
	atomic_t bytes;
	atomic_t outgoing;
	atomic_t matched; /* frames whose payload matched */
};

Catch proto_catch, tap_catch;

int catch_frame(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		struct net_device *orig_dev)
{
	Catch *c = container_of(pt, Catch, pt);

	atomic_inc(&c->frames);
	atomic_add((int)skb->len, &c->bytes);
	if (skb->pkt_type == PACKET_OUTGOING)
		atomic_inc(&c->outgoing);
	else if (skb->len >= 4 && !memcmp(skb->data, "KTND", 4) && dev == orig_dev)
		atomic_inc(&c->matched);
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/* A 64-byte test frame as a driver hands it up: no link header, the data at the payload. */
struct sk_buff *frame_as_received(struct net_device *dev)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	if (!skb)
		return nullptr;
	memcpy(skb_put(skb, 64), "KTND", 4);
	skb->dev = dev;
	skb->protocol = eth_htons(TEST_PROTO);
	return skb;
}

struct sk_buff *test_frame(struct net_device *dev, unsigned int payload)
{
	struct sk_buff *skb = alloc_skb(payload + ETH_HLEN + 32, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, ETH_HLEN + 16);
	u8 *p = (u8 *)skb_put(skb, payload);
	for (unsigned int i = 0; i < payload; i++)
		p[i] = (u8)i;
	memcpy(p, "KTND", 4);
	/* The payload is the frame's network part, as a protocol's output leaves it. */
	skb_reset_network_header(skb);
	skb->dev = dev;
	skb->protocol = eth_htons(TEST_PROTO);
	if (dev->header_ops && dev->header_ops->create &&
	    dev->header_ops->create(skb, dev, TEST_PROTO, dev->broadcast, nullptr, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

void loopback_carries_frames_to_handlers(struct ktest *t)
{
	struct net_device *lo = init_net.loopback_dev;
	KTEST_ASSERT(t, lo);
	KTEST_EXPECT_EQ(t, lo->ifindex, 1);
	KTEST_EXPECT(t, !strcmp(lo->name, "lo"));
	KTEST_EXPECT_EQ(t, lo->mtu, 65536);
	KTEST_EXPECT_EQ(t, lo->type, ARPHRD_LOOPBACK);
	KTEST_EXPECT(t, lo->priv_flags & IFF_NO_QUEUE);
	KTEST_EXPECT(t, !(lo->hw_features & NETIF_F_NOCACHE_COPY));

	bool was_up = lo->flags & IFF_UP;
	memset(&proto_catch, 0, sizeof(proto_catch));
	memset(&tap_catch, 0, sizeof(tap_catch));
	proto_catch.pt.type = eth_htons(TEST_PROTO);
	proto_catch.pt.func = catch_frame;
	tap_catch.pt.type = eth_htons(ETH_P_ALL);
	tap_catch.pt.dev = lo;
	tap_catch.pt.func = catch_frame;
	dev_add_pack(&proto_catch.pt);
	dev_add_pack(&tap_catch.pt);

	/* Down: the "noop" discipline drops the frame and says so. */
	if (was_up) {
		RtnlGuard rtnl;
		dev_close(lo);
	}
	struct rtnl_link_stats64 before, after;
	dev_get_stats(lo, &before);
	struct sk_buff *skb = test_frame(lo, 100);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_CN);
	dev_get_stats(lo, &after);
	KTEST_EXPECT_EQ(t, after.tx_packets, before.tx_packets);
	/* The queue's discipline (the device keeps its root one while down, if it was up before). */
	KTEST_EXPECT(t, rcu_access_pointer(netdev_get_tx_queue(lo, 0)->qdisc) == &noop_qdisc);

	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, dev_open(lo), 0);
	}
	/* A "noqueue" of its own: no queue, the transmit goes straight to the driver. */
	KTEST_EXPECT(t, !strcmp(lo->qdisc->ops->id, "noqueue") && !lo->qdisc->enqueue);
	static const unsigned int sizes[] = { 4, 100, 1400, 9000 };
	unsigned int total = 0;
	dev_get_stats(lo, &before);
	for (unsigned int len : sizes) {
		skb = test_frame(lo, len);
		KTEST_ASSERT(t, skb);
		KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
		total += len;
	}
	/* Delivery happens in the receive softirq: wait for it. */
	for (int i = 0; i < 100 && atomic_read(&proto_catch.frames) < (int)ARRAY_SIZE(sizes); i++)
		msleep(10);
	dev_get_stats(lo, &after);

	KTEST_EXPECT_EQ(t, atomic_read(&proto_catch.frames), ARRAY_SIZE(sizes));
	KTEST_EXPECT_EQ(t, atomic_read(&proto_catch.matched), ARRAY_SIZE(sizes));
	KTEST_EXPECT_EQ(t, atomic_read(&proto_catch.bytes), total);
	/* The tap on lo sees each frame going out and coming in. */
	KTEST_EXPECT_EQ(t, atomic_read(&tap_catch.frames), 2 * ARRAY_SIZE(sizes));
	KTEST_EXPECT_EQ(t, atomic_read(&tap_catch.outgoing), ARRAY_SIZE(sizes));
	KTEST_EXPECT_EQ(t, after.tx_packets - before.tx_packets, ARRAY_SIZE(sizes));
	KTEST_EXPECT_EQ(t, after.rx_packets - before.rx_packets, ARRAY_SIZE(sizes));
	KTEST_EXPECT_EQ(t, after.tx_bytes - before.tx_bytes, total);

	/* A frame of a protocol nobody handles is dropped and counted (the tap still sees it). */
	dev_remove_pack(&proto_catch.pt);
	skb = test_frame(lo, 64);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	for (int i = 0; i < 100 && atomic_read(&tap_catch.frames) < 2 * (int)ARRAY_SIZE(sizes) + 2; i++)
		msleep(10);
	msleep(20);
	struct rtnl_link_stats64 last;
	dev_get_stats(lo, &last);
	KTEST_EXPECT_EQ(t, atomic_read(&proto_catch.frames), ARRAY_SIZE(sizes));
	KTEST_EXPECT_EQ(t, atomic_read(&tap_catch.frames), 2 * ARRAY_SIZE(sizes) + 2);
	/* The tap took it, so it is not counted as dropped. */
	KTEST_EXPECT_EQ(t, last.rx_dropped, after.rx_dropped);

	dev_remove_pack(&tap_catch.pt);
	if (!was_up) {
		RtnlGuard rtnl;
		dev_close(lo);
	}
}

void receive_on_a_stopped_device_drops(struct ktest *t)
{
	struct net_device *dev = register_test_dev("ktd0");
	KTEST_ASSERT(t, dev);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_put(skb, 64);
	skb->dev = dev;
	KTEST_EXPECT_EQ(t, netif_rx_ni(skb), NET_RX_DROP);
	struct rtnl_link_stats64 st;
	dev_get_stats(dev, &st);
	KTEST_EXPECT_EQ(t, st.rx_dropped, 1);

	/* Up, with no handler for the protocol: accepted, then dropped by dispatch. */
	{
		RtnlGuard rtnl;
		dev_open(dev);
	}
	skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_put(skb, 64);
	skb->dev = dev;
	skb->protocol = eth_htons(0x88B6);
	KTEST_EXPECT_EQ(t, netif_rx_ni(skb), NET_RX_SUCCESS);
	for (int i = 0; i < 100; i++) {
		dev_get_stats(dev, &st);
		if (st.rx_dropped == 2)
			break;
		msleep(10);
	}
	KTEST_EXPECT_EQ(t, st.rx_dropped, 2);
	destroy_test_dev(dev);
}

/*
 * One processor's backlog, filled while its softirq waits for the end of
 * our section: it holds one frame more than its limit and refuses the
 * next, counting the refusal for the processor and the device; every
 * frame it took is delivered.
 */
Catch full_catch;

void a_full_backlog_refuses_one_past_its_limit(struct ktest *t)
{
	struct net_device *dev = register_test_dev("ktbl0");
	KTEST_ASSERT(t, dev);
	{
		RtnlGuard rtnl;
		dev_open(dev);
	}
	memset(&full_catch, 0, sizeof(full_catch));
	full_catch.pt.type = eth_htons(TEST_PROTO);
	full_catch.pt.dev = dev;
	full_catch.pt.func = catch_frame;
	dev_add_pack(&full_catch.pt);

	const int limit = READ_ONCE(netdev_max_backlog);
	const int n = limit + 2;
	int delivered = 0;
	/*
	 * Bottom halves off keep out only this task's own softirq: a task that
	 * preempts this one may run the processor's receive softirq and empty
	 * the backlog meanwhile (its count of processed frames moves). Such a
	 * fill proves nothing about the limit and is made again.
	 */
	for (int attempt = 0;; attempt++) {
		struct sk_buff_head frames;
		skb_queue_head_init(&frames);
		for (int i = 0; i < n; i++) {
			struct sk_buff *skb = frame_as_received(dev);
			KTEST_ASSERT(t, skb);
			__skb_queue_tail(&frames, skb);
		}
		struct rtnl_link_stats64 before, after;
		dev_get_stats(dev, &before);
		int accepted = 0, refused = 0;
		unsigned int c0[4], c1[4];
		{
			BhDisableGuard bh;
			const unsigned int cpu = raw_smp_processor_id();
			softnet_seq_counters((int)cpu, c0);
			while (struct sk_buff *skb = __skb_dequeue(&frames)) {
				if (netif_rx(skb) == NET_RX_SUCCESS)
					accepted++;
				else
					refused++;
			}
			softnet_seq_counters((int)cpu, c1);
		}
		delivered += accepted;
		if (c1[0] != c0[0]) {
			KTEST_ASSERT(t, attempt < 5);
			/* The next fill starts from an empty backlog. */
			for (int i = 0; i < 200 && atomic_read(&full_catch.frames) < delivered; i++)
				msleep(10);
			continue;
		}
		KTEST_EXPECT_EQ(t, accepted, limit + 1);
		KTEST_EXPECT_EQ(t, refused, 1);
		KTEST_EXPECT_EQ(t, c1[1] - c0[1], 1u);
		dev_get_stats(dev, &after);
		KTEST_EXPECT_EQ(t, after.rx_dropped - before.rx_dropped, 1);
		break;
	}
	for (int i = 0; i < 200 && atomic_read(&full_catch.frames) < delivered; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&full_catch.frames), delivered);
	dev_remove_pack(&full_catch.pt);
	destroy_test_dev(dev);
}

/*
 * A frame that traffic control hands back marked "no classification"
 * passes the taps by on that pass and loses the mark; the protocol handler
 * still gets it, and the next frame is seen by the taps again.
 */
Catch ncls_proto, ncls_tap;
atomic_t ncls_marks_seen;

int catch_ncls_frame(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		     struct net_device *orig_dev)
{
	if (skb->tc_verd & TC_NCLS)
		atomic_inc(&ncls_marks_seen);
	return catch_frame(skb, dev, pt, orig_dev);
}

void unclassified_frames_skip_the_taps(struct ktest *t)
{
	struct net_device *dev = register_test_dev("ktd%d");
	KTEST_ASSERT(t, dev);
	{
		RtnlGuard rtnl;
		KTEST_ASSERT(t, dev_open(dev) == 0);
	}
	memset(&ncls_proto, 0, sizeof(ncls_proto));
	memset(&ncls_tap, 0, sizeof(ncls_tap));
	atomic_set(&ncls_marks_seen, 0);
	ncls_proto.pt.type = eth_htons(TEST_PROTO);
	ncls_proto.pt.dev = dev;
	ncls_proto.pt.func = catch_ncls_frame;
	ncls_tap.pt.type = eth_htons(ETH_P_ALL);
	ncls_tap.pt.dev = dev;
	ncls_tap.pt.func = catch_ncls_frame;
	dev_add_pack(&ncls_proto.pt);
	dev_add_pack(&ncls_tap.pt);

	static const struct {
		const char *name;
		u16 tc_verd;
		int tap_frames; /* the tap's count after the frame */
	} cases[] = {
		{ "marked no classification", TC_NCLS, 0 },
		{ "unmarked", 0, 1 },
		{ "marked again", TC_NCLS, 1 },
	};
	int delivered = 0;
	for (const auto &c : cases) {
		struct sk_buff *skb = frame_as_received(dev);
		KTEST_ASSERT(t, skb);
		skb->tc_verd = c.tc_verd;
		local_bh_disable();
		netif_receive_skb(skb);
		local_bh_enable();
		delivered++;
		KTEST_CASE_EQ(t, c.name, atomic_read(&ncls_proto.frames), delivered);
		KTEST_CASE_EQ(t, c.name, atomic_read(&ncls_tap.frames), c.tap_frames);
		/* Nobody downstream sees the mark. */
		KTEST_CASE_EQ(t, c.name, atomic_read(&ncls_marks_seen), 0);
	}
	dev_remove_pack(&ncls_tap.pt);
	dev_remove_pack(&ncls_proto.pt);
	destroy_test_dev(dev);
}

/*
 * While some socket may use the emergency reserves, a frame drawn from
 * them reaches no tap and only the protocols that may free memory (ARP
 * here), which run allowed into the reserves; a frame of another protocol
 * is dropped and counted. An ordinary frame is dispatched as always, and
 * the task's permission is left as it was.
 */
Catch reserve_tap, reserve_arp, reserve_other;
atomic_t reserve_memalloc_seen;

int catch_reserve_frame(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			struct net_device *orig_dev)
{
	if (current->flags & PF_MEMALLOC)
		atomic_inc(&reserve_memalloc_seen);
	return catch_frame(skb, dev, pt, orig_dev);
}

void reserve_frames_reach_only_memory_protocols(struct ktest *t)
{
	struct net_device *dev = register_test_dev("ktr%d");
	KTEST_ASSERT(t, dev);
	{
		RtnlGuard rtnl;
		KTEST_ASSERT(t, dev_open(dev) == 0);
	}
	struct {
		Catch *c;
		u16 type;
	} const handlers[] = { { &reserve_tap, ETH_P_ALL }, { &reserve_arp, ETH_P_ARP }, { &reserve_other, TEST_PROTO } };
	for (const auto &h : handlers) {
		memset(h.c, 0, sizeof(*h.c));
		h.c->pt.type = eth_htons(h.type);
		h.c->pt.dev = dev;
		h.c->pt.func = catch_reserve_frame;
		dev_add_pack(&h.c->pt);
	}
	/* As a socket that may use the reserves raises it (sk_set_memalloc). */
	static_key_slow_inc(&memalloc_socks);

	static const struct {
		const char *name;
		bool pfmemalloc;
		u16 type;
		int tap, arp, other; /* frames each handler got */
		int memalloc;        /* of them, seen with the task allowed into the reserves */
		int dropped;
	} cases[] = {
		{ "reserve frame of a memory protocol", true, ETH_P_ARP, 0, 1, 0, 1, 0 },
		{ "reserve frame of another protocol", true, TEST_PROTO, 0, 0, 0, 0, 1 },
		{ "ordinary frame", false, TEST_PROTO, 1, 0, 1, 0, 0 },
	};
	for (const auto &c : cases) {
		for (const auto &h : handlers)
			atomic_set(&h.c->frames, 0);
		atomic_set(&reserve_memalloc_seen, 0);
		struct sk_buff *skb = frame_as_received(dev);
		/* Not an assertion: the reserves' switch and the handlers must go back below. */
		KTEST_EXPECT(t, skb);
		if (!skb)
			break;
		skb->pfmemalloc = c.pfmemalloc;
		skb->protocol = eth_htons(c.type);
		struct rtnl_link_stats64 before, after;
		dev_get_stats(dev, &before);
		const unsigned int flags_before = current->flags & PF_MEMALLOC;
		local_bh_disable();
		netif_receive_skb(skb);
		local_bh_enable();
		dev_get_stats(dev, &after);
		KTEST_CASE_EQ(t, c.name, atomic_read(&reserve_tap.frames), c.tap);
		KTEST_CASE_EQ(t, c.name, atomic_read(&reserve_arp.frames), c.arp);
		KTEST_CASE_EQ(t, c.name, atomic_read(&reserve_other.frames), c.other);
		KTEST_CASE_EQ(t, c.name, atomic_read(&reserve_memalloc_seen), c.memalloc);
		KTEST_CASE_EQ(t, c.name, (int)(after.rx_dropped - before.rx_dropped), c.dropped);
		KTEST_CASE_EQ(t, c.name, current->flags & PF_MEMALLOC, flags_before);
	}
	static_key_slow_dec(&memalloc_socks);
	for (const auto &h : handlers)
		dev_remove_pack(&h.c->pt);
	destroy_test_dev(dev);
}

/*
 * A device hands a frame up from a plain task, from inside a pinned
 * section and from inside a bottom-half section (a transmit's, where
 * loopback hands up): the hand-off pins only where the caller is not
 * pinned already, and leaves the caller's pin as it found it; the frame
 * is delivered every time.
 */
Catch handoff_catch;

void receive_hand_off_keeps_the_callers_pin(struct ktest *t)
{
	struct net_device *dev = register_test_dev("ktp%d");
	KTEST_ASSERT(t, dev);
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, dev_open(dev), 0);
	}
	memset(&handoff_catch, 0, sizeof(handoff_catch));
	handoff_catch.pt.type = eth_htons(TEST_PROTO);
	handoff_catch.pt.dev = dev;
	handoff_catch.pt.func = catch_frame;
	dev_add_pack(&handoff_catch.pt);

	enum class Caller { task, pinned, bottom_half };
	static const struct {
		const char *what;
		Caller caller;
	} cases[] = {
		{ "from a task", Caller::task },
		{ "from a pinned section", Caller::pinned },
		{ "from a bottom-half section", Caller::bottom_half },
	};
	int delivered = 0;
	for (const auto &c : cases) {
		struct sk_buff *skb = frame_as_received(dev);
		KTEST_ASSERT(t, skb);

		const int depth = READ_ONCE(current->migrate_disable);
		if (c.caller == Caller::pinned)
			migrate_disable();
		else if (c.caller == Caller::bottom_half)
			local_bh_disable();
		const int inside = READ_ONCE(current->migrate_disable);
		KTEST_CASE_EQ(t, c.what, netif_rx(skb), NET_RX_SUCCESS);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(current->migrate_disable), inside);
		if (c.caller == Caller::pinned)
			migrate_enable();
		else if (c.caller == Caller::bottom_half)
			local_bh_enable();
		KTEST_CASE_EQ(t, c.what, READ_ONCE(current->migrate_disable), depth);

		delivered++;
		for (int i = 0; i < 100 && atomic_read(&handoff_catch.matched) < delivered; i++)
			msleep(10);
		KTEST_CASE_EQ(t, c.what, atomic_read(&handoff_catch.matched), delivered);
	}
	dev_remove_pack(&handoff_catch.pt);
	synchronize_net();
	destroy_test_dev(dev);
}

/* ---- hardware-address lists ---- */

int rx_mode_updates;

/* ---- a device that notes the route its frames carry into the driver ---- */

struct {
	atomic_t frames;
	bool routed, borrowed;
	int refs;
} route_seen;

netdev_tx_t route_xmit(struct sk_buff *skb, struct net_device *)
{
	if (skb->protocol == eth_htons(TEST_PROTO)) {
		struct dst_entry *dst = skb_dst(skb);

		route_seen.routed = dst != nullptr;
		route_seen.borrowed = skb_dst_is_noref(skb);
		route_seen.refs = dst ? atomic_read(&dst->__refcnt) : 0;
		smp_wmb();
		atomic_inc(&route_seen.frames);
	}
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops route_ops = {
	.ndo_start_xmit = route_xmit,
};

/*
 * A device of the test's own, registered and brought up without IPv6's
 * traffic of its own; NULL when any of that failed (nothing is left then).
 */
struct net_device *open_test_device(const char *name, void (*setup)(struct net_device *))
{
	struct net_device *dev = alloc_netdev(0, name, NET_NAME_USER, setup);

	if (!dev)
		return nullptr;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	testnet_no_ipv6(dev);
	int err;
	{
		RtnlGuard rtnl;
		err = dev_open(dev);
	}
	if (err) {
		unregister_netdev(dev);
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

void route_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &route_ops;
}

/*
 * A device that releases routes on transmit gets its frames without one,
 * the route's count back to the sender's own; a device that keeps them
 * gets the route counted, also when the sender only lent it for its read
 * section and the frame waited in the device's queue past it. Loopback
 * keeps the route, counted, into its backlog.
 */
void transmit_releases_or_counts_the_route(struct ktest *t)
{
	static const struct {
		const char *name;
		bool keeps, borrowed, routed;
	} cases[] = {
		{ "a releasing device, a counted route", false, false, false },
		{ "a releasing device, a borrowed route", false, true, false },
		{ "a keeping device, a counted route", true, false, true },
		{ "a keeping device, a borrowed route", true, true, true },
	};
	CountedRoutes routes("ktest_netdev_dst");
	KTEST_ASSERT(t, routes.ok());
	struct net_device *dev = open_test_device("ktrt0", route_setup);
	KTEST_ASSERT(t, dev);
	/* The frames wait in a queue of the device's own. */
	KTEST_EXPECT(t, dev->qdisc && dev->qdisc->enqueue);
	const unsigned int priv = dev->priv_flags;
	KTEST_EXPECT(t, priv & IFF_XMIT_DST_RELEASE);

	for (const auto &c : cases) {
		dev->priv_flags = c.keeps ? priv & ~IFF_XMIT_DST_RELEASE : priv;
		struct dst_entry *dst = routes.alloc(dev);
		struct sk_buff *skb = test_frame(dev, 64);
		if (!dst || !skb) {
			KTEST_CASE_EQ(t, c.name, dst && skb, true);
			kfree_skb(skb);
			dst_release(dst);
			continue;
		}
		const int frames0 = atomic_read(&route_seen.frames);

		rcu_read_lock();
		if (c.borrowed) {
			skb_dst_set_noref(skb, dst);
		} else {
			dst_hold(dst);
			skb_dst_set(skb, dst);
		}
		KTEST_CASE_EQ(t, c.name, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
		rcu_read_unlock();
		for (int i = 0; i < 100 && atomic_read(&route_seen.frames) == frames0; i++)
			msleep(10);
		smp_rmb();
		KTEST_CASE_EQ(t, c.name, atomic_read(&route_seen.frames), frames0 + 1);
		KTEST_CASE_EQ(t, c.name, route_seen.routed, c.routed);
		KTEST_CASE_EQ(t, c.name, route_seen.borrowed, false);
		KTEST_CASE_EQ(t, c.name, route_seen.refs, c.routed ? 2 : 0);
		KTEST_CASE_EQ(t, c.name, atomic_read(&dst->__refcnt), 1);
		dst_release(dst);
	}
	dev->priv_flags = priv;
	destroy_test_dev(dev);
	KTEST_EXPECT_EQ(t, routes.destroyed(), (int)ARRAY_SIZE(cases));

	/* Loopback: the backlog holds the frame, and with it a reference of its own. */
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net_device *lo = tn.net()->loopback_dev;
	struct dst_entry *dst = routes.alloc(lo);
	struct sk_buff *skb = test_frame(lo, 64);
	KTEST_ASSERT(t, dst && skb);
	local_bh_disable();
	rcu_read_lock();
	skb_dst_set_noref(skb, dst);
	KTEST_EXPECT_EQ(t, lo->netdev_ops->ndo_start_xmit(skb, lo), NETDEV_TX_OK);
	const int queued_refs = atomic_read(&dst->__refcnt);
	rcu_read_unlock();
	local_bh_enable();
	KTEST_EXPECT_EQ(t, queued_refs, 2);
	/* Received (and dropped: nobody takes the protocol), the frame lets it go. */
	for (int i = 0; i < 100 && atomic_read(&dst->__refcnt) != 1; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 1);
	dst_release(dst);
}

/* ---- the transmit nesting is the task's ---- */

struct NestingProbe {
	struct completion in_driver, sent;
	atomic_t release;
	int inside, after;
	bool released;
};
NestingProbe *nesting_probe;

/* Notes the nesting seen in the driver, then holds the packet until the test has looked from its own task. */
netdev_tx_t nesting_xmit(struct sk_buff *skb, struct net_device *)
{
	NestingProbe *p = nesting_probe;

	p->inside = dev_xmit_recursion();
	complete(&p->in_driver);
	const unsigned long end = jiffies + 2 * HZ;
	while (!atomic_read(&p->release) && time_before(jiffies, end))
		cpu_relax();
	p->released = atomic_read(&p->release);
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops nesting_ops = {
	.ndo_start_xmit = nesting_xmit,
};

void nesting_setup(struct net_device *dev)
{
	dev->mtu = 1000;
	dev->netdev_ops = &nesting_ops;
}

struct NestingSender {
	struct net_device *dev;
	int rc;
};

int send_one_nested(void *arg)
{
	auto *s = static_cast<NestingSender *>(arg);
	struct sk_buff *skb = test_frame(s->dev, 60);

	s->rc = skb ? dev_queue_xmit(skb) : -ENOMEM;
	nesting_probe->after = dev_xmit_recursion();
	complete(&nesting_probe->sent);
	return 0;
}

/*
 * A task preempted inside a queue-less device's driver leaves its nesting
 * to itself: another task of the same processor is not inside a transmit
 * (it may loop its multicast back, and counts its own depth only).
 */
void transmit_nesting_is_the_tasks(struct ktest *t)
{
	struct net_device *dev = open_test_device("ktnest0", nesting_setup);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT(t, dev->priv_flags & IFF_NO_QUEUE);
	NestingProbe probe = {};
	init_completion(&probe.in_driver);
	init_completion(&probe.sent);
	atomic_set(&probe.release, 0);
	nesting_probe = &probe;

	cpumask_t allowed;
	cpumask_copy(&allowed, &current->cpus_allowed);
	const unsigned int cpu = raw_smp_processor_id();
	const bool pinned = set_cpus_allowed_ptr(current, cpumask_of(cpu)) == 0;
	KTEST_EXPECT(t, pinned);
	NestingSender s = { dev, -1 };
	struct task_struct *k = kthread_create(send_one_nested, &s, "ktnest_sender");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, cpu);
	/* Above the sender: woken from its driver, this task runs at once on their processor. */
	const int policy = (int)current->policy;
	const struct sched_param was = { (int)current->rt_priority };
	struct sched_param fifo = { 1 };
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(current, SCHED_FIFO, &fifo), 0);
	KTEST_EXPECT_EQ(t, dev_xmit_recursion(), 0);
	wake_up_process(k);
	wait_for_completion(&probe.in_driver);
	const int seen_here = dev_xmit_recursion();
	atomic_set(&probe.release, 1);
	wait_for_completion(&probe.sent);
	sched_setscheduler_nocheck(current, policy, &was);
	if (pinned)
		set_cpus_allowed_ptr(current, &allowed);

	KTEST_EXPECT_EQ(t, probe.inside, 1);
	KTEST_EXPECT_EQ(t, seen_here, 0);
	KTEST_EXPECT(t, probe.released);
	KTEST_EXPECT_EQ(t, probe.after, 0);
	KTEST_EXPECT_EQ(t, s.rc, NET_XMIT_SUCCESS);
	nesting_probe = nullptr;
	destroy_test_dev(dev);
}

/* ---- a queue-less device sending back into itself ---- */

struct SelfLoop {
	int calls;     /* hand-offs to the driver */
	int deepest;   /* the nesting the driver saw at its deepest */
	int inner_rc;  /* what the innermost send back into the device returned */
};
SelfLoop self_loop;

/* Sends a copy of every packet back into its own device, then takes the packet. */
netdev_tx_t self_loop_xmit(struct sk_buff *skb, struct net_device *dev)
{
	self_loop.calls++;
	self_loop.deepest = max(self_loop.deepest, dev_xmit_recursion());
	if (struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC)) {
		copy->dev = dev;
		const int rc = dev_queue_xmit(copy);
		if (rc != NET_XMIT_SUCCESS)
			self_loop.inner_rc = rc;
	}
	consume_skb(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops self_loop_ops = {
	.ndo_start_xmit = self_loop_xmit,
};

void self_loop_setup(struct net_device *dev)
{
	dev->mtu = 1000;
	dev->netdev_ops = &self_loop_ops;
}

/*
 * A queue-less device whose driver sends into itself: with a transmit lock
 * the second send finds its own task holding the queue and is stopped at
 * once; a lockless one nests 11 hand-offs deep and the 12th is stopped.
 * Each stopped send is -ENETDOWN and one drop of the device, never a wait
 * on the lock its own task holds.
 */
void queue_less_devices_stop_a_loop_into_themselves(struct ktest *t)
{
	static const struct {
		const char *name;
		bool lltx;
		int calls;
	} cases[] = {
		{ "locked queue", false, 1 },
		{ "lockless", true, 11 },
	};
	for (const auto &c : cases) {
		struct net_device *dev = open_test_device("ktself%d", self_loop_setup);
		KTEST_ASSERT(t, dev);
		KTEST_CASE_EQ(t, c.name, (dev->priv_flags & IFF_NO_QUEUE) != 0, true);
		if (c.lltx)
			dev->features |= NETIF_F_LLTX;
		self_loop = { 0, 0, 0 };
		const long dropped = atomic_long_read(&dev->tx_dropped);
		struct sk_buff *skb = test_frame(dev, 60);
		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, c.name, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
		KTEST_CASE_EQ(t, c.name, self_loop.calls, c.calls);
		KTEST_CASE_EQ(t, c.name, self_loop.deepest, c.calls);
		KTEST_CASE_EQ(t, c.name, self_loop.inner_rc, -ENETDOWN);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&dev->tx_dropped) - dropped, 1L);
		KTEST_CASE_EQ(t, c.name, dev_xmit_recursion(), 0);
		destroy_test_dev(dev);
	}
}

/* ---- a device with a discipline sending back into it ---- */

struct QueuedLoop {
	int calls;
	int busy_held; /* driver calls that found the discipline's busy lock taken */
	int inner_rc;
};
QueuedLoop queued_loop;

/*
 * Sends one copy of the first packet back into its own device, only when
 * the discipline's busy lock is free: with it taken the send would wait
 * on it for good.
 */
netdev_tx_t queued_loop_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct Qdisc *q = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;

	if (queued_loop.calls++ == 0) {
		if (spin_is_locked(&q->busylock)) {
			queued_loop.busy_held++;
		} else if (struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC)) {
			copy->dev = dev;
			queued_loop.inner_rc = dev_queue_xmit(copy);
		}
	} else if (spin_is_locked(&q->busylock)) {
		queued_loop.busy_held++;
	}
	consume_skb(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops queued_loop_ops = {
	.ndo_start_xmit = queued_loop_xmit,
};

void queued_loop_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &queued_loop_ops;
	dev->tx_queue_len = 16;
}

/*
 * A driver under a discipline that sends into its own device, the
 * discipline bypassed while empty or not: the send back is queued for the
 * run in progress and sent by it, and no driver call runs with the
 * discipline's busy lock held (senders would wait on it through the whole
 * run, and the send back on its own task).
 */
void drivers_run_with_the_busy_lock_free(struct ktest *t)
{
	static const struct {
		const char *name;
		bool bypass;
	} cases[] = {
		{ "bypassed", true },
		{ "enqueued", false },
	};
	struct net_device *dev = open_test_device("ktqloop0", queued_loop_setup);
	KTEST_ASSERT(t, dev);
	struct Qdisc *q = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
	KTEST_ASSERT(t, q->enqueue != nullptr && (q->flags & TCQ_F_CAN_BYPASS));
	for (const auto &c : cases) {
		if (!c.bypass)
			q->flags &= ~TCQ_F_CAN_BYPASS;
		queued_loop = { 0, 0, -1 };
		struct sk_buff *skb = test_frame(dev, 60);
		KTEST_ASSERT(t, skb);
		KTEST_CASE_EQ(t, c.name, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
		KTEST_CASE_EQ(t, c.name, queued_loop.busy_held, 0);
		KTEST_CASE_EQ(t, c.name, queued_loop.calls, queued_loop.busy_held ? 1 : 2);
		KTEST_CASE_EQ(t, c.name, queued_loop.inner_rc, queued_loop.busy_held ? -1 : NET_XMIT_SUCCESS);
		KTEST_CASE_EQ(t, c.name, q->q.qlen, 0u);
	}
	q->flags |= TCQ_F_CAN_BYPASS;
	destroy_test_dev(dev);
}

/* ---- a tag the device cannot insert ---- */

struct TagSeen {
	int calls;
	unsigned int len;
	u16 vlan_tci;
	__be16 protocol;
	int mac_offset; /* the mac header from the data start */
	u8 head[20];
};
TagSeen tag_seen;

netdev_tx_t tag_seen_xmit(struct sk_buff *skb, struct net_device *)
{
	tag_seen.calls++;
	tag_seen.len = skb->len;
	tag_seen.vlan_tci = skb->vlan_tci;
	tag_seen.protocol = skb->protocol;
	tag_seen.mac_offset = (int)(skb_mac_header(skb) - skb->data);
	skb_copy_bits(skb, 0, tag_seen.head, sizeof(tag_seen.head));
	consume_skb(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops tag_seen_ops = {
	.ndo_start_xmit = tag_seen_xmit,
};

void tag_seen_setup(struct net_device *dev)
{
	dev->mtu = 1000;
	dev->netdev_ops = &tag_seen_ops;
}

/*
 * A frame whose tag is in its tag fields, sent to a device that cannot
 * insert a tag of that protocol, leaves with the tag written behind its
 * addresses; a device that inserts it gets the frame as it was. A frame
 * too short to hold the addresses is dropped and counted.
 */
void tags_the_device_cannot_insert_are_written_into_the_frame(struct ktest *t)
{
	static const struct {
		const char *name;
		u16 proto;
		netdev_features_t hw;
		unsigned int len;
		bool written;
		int rc;
	} cases[] = {
		{ "802.1Q, no insertion", ETH_P_8021Q, 0, 60, true, NET_XMIT_SUCCESS },
		{ "802.1Q, inserted by the device", ETH_P_8021Q, __NETIF_F(HW_VLAN_CTAG_TX), 60, false, NET_XMIT_SUCCESS },
		{ "802.1ad, the device inserts 802.1Q only", ETH_P_8021AD, __NETIF_F(HW_VLAN_CTAG_TX), 60, true,
		  NET_XMIT_SUCCESS },
		{ "802.1ad, inserted by the device", ETH_P_8021AD, __NETIF_F(HW_VLAN_STAG_TX), 60, false, NET_XMIT_SUCCESS },
		{ "shorter than the addresses", ETH_P_8021Q, 0, 10, false, -ENOMEM },
	};
	struct net_device *dev = open_test_device("kttag0", tag_seen_setup);
	KTEST_ASSERT(t, dev);
	for (const auto &c : cases) {
		dev->features = c.hw;
		tag_seen = {};
		struct sk_buff *skb = test_frame(dev, c.len);
		KTEST_ASSERT(t, skb);
		u8 sent[20] = {};
		memcpy(sent, skb->data, min_t(unsigned int, c.len, sizeof(sent)));
		skb->vlan_proto = eth_htons(c.proto);
		skb->vlan_tci = VLAN_TAG_PRESENT | 0x2123; /* priority 1, id 0x123 */
		const long dropped = atomic_long_read(&dev->tx_dropped);
		KTEST_CASE_EQ(t, c.name, dev_queue_xmit(skb), c.rc);
		if (c.rc != NET_XMIT_SUCCESS) {
			KTEST_CASE_EQ(t, c.name, tag_seen.calls, 0);
			KTEST_CASE_EQ(t, c.name, atomic_long_read(&dev->tx_dropped) - dropped, 1L);
			continue;
		}
		KTEST_CASE_EQ(t, c.name, tag_seen.calls, 1);
		KTEST_CASE_EQ(t, c.name, tag_seen.mac_offset, 0);
		if (!c.written) {
			KTEST_CASE_EQ(t, c.name, tag_seen.len, c.len);
			KTEST_CASE_EQ(t, c.name, tag_seen.vlan_tci, (u16)(VLAN_TAG_PRESENT | 0x2123));
			KTEST_CASE_EQ(t, c.name, memcmp(tag_seen.head, sent, sizeof(sent)), 0);
			continue;
		}
		const u8 tag[4] = { (u8)(c.proto >> 8), (u8)c.proto, 0x21, 0x23 };
		KTEST_CASE_EQ(t, c.name, tag_seen.len, c.len + 4);
		KTEST_CASE_EQ(t, c.name, tag_seen.vlan_tci, 0);
		KTEST_CASE_EQ(t, c.name, tag_seen.protocol, eth_htons(c.proto));
		KTEST_CASE_EQ(t, c.name, memcmp(tag_seen.head, sent, 12), 0);
		KTEST_CASE_EQ(t, c.name, memcmp(tag_seen.head + 12, tag, 4), 0);
		KTEST_CASE_EQ(t, c.name, memcmp(tag_seen.head + 16, sent + 12, 4), 0);
	}
	destroy_test_dev(dev);
}

/* ---- what a driver's answer does to the rest of a list ---- */

enum class DrvStep { take, drop, stop, busy };

struct ScriptedDriver {
	const DrvStep *steps;
	int calls;
	int while_stopped; /* packets handed over while the queue was stopped */
};
ScriptedDriver scripted;

/* Follows its script, one step per packet: sends, drops (an error of its own), stops its queue, or refuses. */
netdev_tx_t scripted_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);

	if (test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state))
		scripted.while_stopped++;
	switch (scripted.steps[scripted.calls++]) {
	case DrvStep::busy:
		return NETDEV_TX_BUSY;
	case DrvStep::drop:
		kfree_skb(skb);
		return NET_XMIT_DROP;
	case DrvStep::stop:
		netif_tx_stop_queue(txq);
		[[fallthrough]];
	case DrvStep::take:
		break;
	}
	consume_skb(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops scripted_ops = {
	.ndo_start_xmit = scripted_xmit,
};

void scripted_setup(struct net_device *dev)
{
	dev->mtu = 1000;
	dev->netdev_ops = &scripted_ops;
}

/*
 * A list of three packets handed to a driver: a drop or an error of the
 * driver is a finished packet and the rest is sent; a refusal, or a queue
 * the driver stopped with packets left, hands the rest back (busy). A
 * queue-less device's sender sees the driver's own drop, not a queueing
 * failure of the device.
 */
void driver_answers_end_or_continue_a_list(struct ktest *t)
{
	struct net_device *dev = open_test_device("ktdrv0", scripted_setup);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT(t, dev->priv_flags & IFF_NO_QUEUE);
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	static const struct {
		const char *name;
		DrvStep steps[3];
		int calls;
		int rest; /* index of the first packet handed back, -1 for none */
		int rc;
	} cases[] = {
		{ "all taken", { DrvStep::take, DrvStep::take, DrvStep::take }, 3, -1, NETDEV_TX_OK },
		{ "first dropped", { DrvStep::drop, DrvStep::take, DrvStep::take }, 3, -1, NETDEV_TX_OK },
		{ "last dropped", { DrvStep::take, DrvStep::take, DrvStep::drop }, 3, -1, NET_XMIT_DROP },
		{ "second refused", { DrvStep::take, DrvStep::busy, DrvStep::take }, 2, 1, NETDEV_TX_BUSY },
		{ "stopped after the first", { DrvStep::stop, DrvStep::take, DrvStep::take }, 1, 1, NETDEV_TX_BUSY },
		{ "stopped on the last", { DrvStep::take, DrvStep::take, DrvStep::stop }, 3, -1, NETDEV_TX_OK },
	};
	for (const auto &c : cases) {
		struct sk_buff *skbs[3];
		for (auto &skb : skbs) {
			skb = test_frame(dev, 60);
			KTEST_ASSERT(t, skb);
		}
		skbs[0]->next = skbs[1];
		skbs[1]->next = skbs[2];
		scripted = { c.steps, 0, 0 };
		clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);
		int rc = -1;
		local_bh_disable();
		__netif_tx_lock(txq, smp_processor_id());
		struct sk_buff *rest = dev_hard_start_xmit(skbs[0], dev, txq, &rc);
		__netif_tx_unlock(txq);
		local_bh_enable();
		KTEST_CASE_EQ(t, c.name, scripted.calls, c.calls);
		KTEST_CASE_EQ(t, c.name, scripted.while_stopped, 0);
		KTEST_CASE_EQ(t, c.name, rc, c.rc);
		const bool as_wanted = rest == (c.rest < 0 ? nullptr : skbs[c.rest]);
		KTEST_CASE_EQ(t, c.name, as_wanted, true);
		/* What came back is the caller's; anything else may be gone already. */
		if (as_wanted)
			kfree_skb_list(rest);
	}
	clear_bit(__QUEUE_STATE_DRV_XOFF, &txq->state);

	/* Through the device layer: the driver's drop is the sender's answer, the device counts nothing. */
	static const DrvStep drop_one[] = { DrvStep::drop };
	scripted = { drop_one, 0, 0 };
	struct sk_buff *skb = test_frame(dev, 60);
	KTEST_ASSERT(t, skb);
	/* Two references of the test's own: a second free by the device layer shows, and harms nothing. */
	skb_get(skb);
	skb_get(skb);
	struct rtnl_link_stats64 before, after;
	dev_get_stats(dev, &before);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_DROP);
	dev_get_stats(dev, &after);
	KTEST_EXPECT_EQ(t, after.tx_dropped, before.tx_dropped);
	const int refs = atomic_read(&skb->users);
	KTEST_EXPECT_EQ(t, refs, 2);
	for (int i = 0; i < refs; i++)
		kfree_skb(skb);
	destroy_test_dev(dev);
}

/* ---- what a tap's copy of a sent frame says ---- */

struct TapSeen {
	int copies;
	ktime_t tstamp;
	long network, transport; /* offsets from the data start */
	int pkt_type;
};
TapSeen tap_seen;

int record_tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	tap_seen.copies++;
	tap_seen.tstamp = skb->tstamp;
	tap_seen.network = skb_network_header(skb) - skb->data;
	tap_seen.transport = skb_transport_header(skb) - skb->data;
	tap_seen.pkt_type = skb->pkt_type;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/*
 * A tap's copy of a frame going out carries the time it left (none while
 * no socket wants times), whatever the sender kept in the field, and a
 * network header inside its data: one the sender left outside is put at
 * the data start. The transport header starts where the network one does.
 */
void taps_see_sent_frames_with_sound_headers_and_time(struct ktest *t)
{
	struct net_device *dev = open_test_device("ktdrv1", scripted_setup);
	KTEST_ASSERT(t, dev);
	static struct packet_type tap = {};
	tap.type = eth_htons(ETH_P_ALL);
	tap.dev = dev;
	tap.func = record_tap;
	dev_add_pack(&tap);
	static const DrvStep take[] = { DrvStep::take };
	static const struct {
		const char *name;
		int network; /* where the sender left it, from the data start */
		bool stamps; /* some socket wants receive times */
		long want_network;
	} cases[] = {
		{ "header inside", 4, false, 4 },
		{ "header past the tail", 68, false, 0 },
		{ "header before the data", -8, false, 0 },
		{ "times wanted", 0, true, 0 },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = test_frame(dev, 60);
		KTEST_ASSERT(t, skb);
		skb_set_network_header(skb, c.network);
		/* What a sender may leave in the field (TCP keeps its send time there). */
		skb->tstamp = (ktime_t)0x123456789abcLL;
		scripted = { take, 0, 0 };
		tap_seen = {};
		if (c.stamps)
			net_enable_timestamp();
		const ktime_t t0 = ktime_get_real();
		KTEST_CASE_EQ(t, c.name, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
		const ktime_t t1 = ktime_get_real();
		if (c.stamps)
			net_disable_timestamp();
		KTEST_CASE_EQ(t, c.name, tap_seen.copies, 1);
		KTEST_CASE_EQ(t, c.name, scripted.calls, 1);
		KTEST_CASE_EQ(t, c.name, tap_seen.pkt_type, PACKET_OUTGOING);
		KTEST_CASE_EQ(t, c.name, tap_seen.network, c.want_network);
		KTEST_CASE_EQ(t, c.name, tap_seen.transport, c.want_network);
		if (c.stamps)
			KTEST_CASE_EQ(t, c.name, tap_seen.tstamp >= t0 && tap_seen.tstamp <= t1, true);
		else
			KTEST_CASE_EQ(t, c.name, (long long)tap_seen.tstamp, 0LL);
	}
	dev_remove_pack(&tap);
	destroy_test_dev(dev);
}

void count_rx_mode(struct net_device *)
{
	rx_mode_updates++;
}

constinit const struct net_device_ops filter_ops = {
	.ndo_start_xmit = test_xmit,
	.ndo_set_rx_mode = count_rx_mode,
};

void filter_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &filter_ops;
}

/* addr is on the device's multicast list. */
bool mc_listed(struct net_device *dev, const unsigned char *addr)
{
	struct netdev_hw_addr *ha;
	bool found = false;

	spin_lock_bh(&dev->addr_list_lock);
	list_for_each_entry(ha, &dev->mc.list, list)
		found |= !memcmp(ha->addr, addr, ETH_ALEN);
	spin_unlock_bh(&dev->addr_list_lock);
	return found;
}

void address_lists_count_references(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "kta%d", NET_NAME_USER, filter_setup);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	{
		RtnlGuard rtnl;
		dev_open(dev);
	}
	/*
	 * IPv6 joins the solicited-node group of the link-local address from
	 * its address work, which a loaded host may run late: wait for it, so
	 * that no join of its own falls among the cases below.
	 */
	const unsigned char sol[6] = { 0x33, 0x33, 0xff, dev->dev_addr[3], dev->dev_addr[4], dev->dev_addr[5] };
	for (int i = 0; i < 500 && !mc_listed(dev, sol); i++)
		msleep(10);
	KTEST_EXPECT(t, mc_listed(dev, sol));
	/* Groups no protocol joins on its own (IPv4 holds 01:00:5e:00:00:01 for 224.0.0.1 while up). */
	static const unsigned char m1[6] = { 0x01, 0x00, 0x5e, 0, 0, 0x71 };
	static const unsigned char m2[6] = { 0x01, 0x00, 0x5e, 0, 0, 0x72 };
	static const unsigned char u1[6] = { 0x02, 0, 0, 0, 0, 7 };
	enum Op { MC_ADD, MC_DEL, MC_ADD_GLOBAL, MC_DEL_GLOBAL, MC_ADD_EXCL, UC_ADD, UC_DEL, UC_ADD_EXCL };
	static const struct {
		Op op;
		const unsigned char *addr;
		int err;
		int mc_count, uc_count;
		bool promisc; /* a unicast filter the device cannot do makes it promiscuous */
	} cases[] = {
		{ MC_ADD, m1, 0, 1, 0, false },
		{ MC_ADD, m1, 0, 1, 0, false },       /* a second reference, no second entry */
		{ MC_ADD_GLOBAL, m1, 0, 1, 0, false },
		{ MC_ADD_GLOBAL, m1, 0, 1, 0, false }, /* one global reference at most */
		{ MC_DEL_GLOBAL, m1, 0, 1, 0, false },
		{ MC_DEL_GLOBAL, m1, -ENOENT, 1, 0, false },
		{ MC_ADD_EXCL, m1, -EEXIST, 1, 0, false },
		{ MC_ADD_EXCL, m2, 0, 2, 0, false },
		{ MC_DEL, m1, 0, 2, 0, false },
		{ MC_DEL, m1, 0, 1, 0, false },        /* the last reference goes with the entry */
		{ MC_DEL, m1, -ENOENT, 1, 0, false },
		{ UC_ADD, u1, 0, 1, 1, true },
		{ UC_ADD_EXCL, u1, -EEXIST, 1, 1, true },
		{ UC_DEL, u1, 0, 1, 0, false },
		{ UC_DEL, u1, -ENOENT, 1, 0, false },
		{ MC_DEL, m2, 0, 0, 0, false },
	};
	/* The groups the device joined when it came up (IPv6's all-nodes and solicited-node groups) stay. */
	const int mc_base = dev->mc.count;

	for (const auto &c : cases) {
		int err = 0;
		int before = rx_mode_updates;

		switch (c.op) {
		case MC_ADD: err = dev_mc_add(dev, c.addr); break;
		case MC_DEL: err = dev_mc_del(dev, c.addr); break;
		case MC_ADD_GLOBAL: err = dev_mc_add_global(dev, c.addr); break;
		case MC_DEL_GLOBAL: err = dev_mc_del_global(dev, c.addr); break;
		case MC_ADD_EXCL: err = dev_mc_add_excl(dev, c.addr); break;
		case UC_ADD: err = dev_uc_add(dev, c.addr); break;
		case UC_DEL: err = dev_uc_del(dev, c.addr); break;
		case UC_ADD_EXCL: err = dev_uc_add_excl(dev, c.addr); break;
		}
		KTEST_EXPECT_EQ(t, err, c.err);
		KTEST_EXPECT_EQ(t, dev->mc.count - mc_base, c.mc_count);
		KTEST_EXPECT_EQ(t, dev->uc.count, c.uc_count);
		KTEST_EXPECT_EQ(t, !!(dev->flags & IFF_PROMISC), c.promisc);
		/* Every change that took reaches the driver. */
		KTEST_EXPECT_EQ(t, rx_mode_updates - before, err == 0 ? 1 : 0);
	}

	/* The current address stays while it is its only holder. */
	{
		RtnlGuard rtnl;
		static const unsigned char zero[6] = {};
		KTEST_EXPECT_EQ(t, dev_addr_del(dev, zero, HWADDR_TYPE_LAN), -ENOENT);
		/* Kind 0 matches any kind, the current address's too: it stays all the same. */
		KTEST_EXPECT_EQ(t, dev_addr_del(dev, zero, 0), -ENOENT);
		KTEST_EXPECT_EQ(t, dev->dev_addrs.count, 1);
		KTEST_EXPECT_EQ(t, dev_addr_add(dev, zero, HWADDR_TYPE_LAN), 0);
		KTEST_EXPECT_EQ(t, dev_addr_del(dev, zero, HWADDR_TYPE_LAN), 0);
		KTEST_EXPECT_EQ(t, dev->dev_addrs.count, 1);
	}
	destroy_test_dev(dev);
}

/* ---- feature negotiation ---- */

int set_features_calls;

int record_set_features(struct net_device *, netdev_features_t)
{
	set_features_calls++;
	return 0;
}

constinit const struct net_device_ops feature_ops = {
	.ndo_start_xmit = test_xmit,
	.ndo_set_features = record_set_features,
};

void feature_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &feature_ops;
}

int never_busy_poll(struct napi_struct *)
{
	return -1;
}

constinit const struct net_device_ops busy_poll_ops = {
	.ndo_start_xmit = test_xmit,
	.ndo_busy_poll = never_busy_poll,
};

void busy_poll_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &busy_poll_ops;
}

void features_follow_their_rules(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "ktf%d", NET_NAME_USER, feature_setup);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	/* Registration dropped segmentation without scatter-gather. */
	KTEST_EXPECT(t, !(dev->features & NETIF_F_GSO));
	KTEST_EXPECT(t, dev->features & NETIF_F_GRO);

	constexpr netdev_features_t SG = NETIF_F_SG, TSO = NETIF_F_TSO, GSO = NETIF_F_GSO, UFO = NETIF_F_UFO;
	constexpr netdev_features_t IPC = (netdev_features_t)1 << NETIF_F_IP_CSUM_BIT;
	constexpr netdev_features_t IP6C = (netdev_features_t)1 << NETIF_F_IPV6_CSUM_BIT;
	constexpr netdev_features_t HWC = NETIF_F_HW_CSUM;
	constexpr netdev_features_t SWITCHABLE = SG | TSO | GSO | UFO | IPC | IP6C | HWC;
	static const struct {
		netdev_features_t wanted, result;
	} cases[] = {
		{ SG | TSO | IPC, SG | TSO | IPC },
		{ TSO | IPC, IPC },                 /* TSO needs SG */
		{ SG | TSO, SG },                   /* TSO needs a checksum */
		{ SG | HWC | IPC, SG | HWC },        /* HW and IP checksums do not mix */
		{ SG | GSO, SG | GSO },
		{ GSO, 0 },                         /* GSO needs SG */
		{ SG | UFO | IPC, SG | IPC },        /* UFO needs both IP checksums or HW */
		{ SG | UFO | IPC | IP6C, SG | UFO | IPC | IP6C },
		{ SG | UFO | IPC | IP6C, SG | UFO | IPC | IP6C }, /* unchanged: the driver is not asked */
	};
	{
		RtnlGuard rtnl;
		dev->hw_features = SWITCHABLE | NETIF_F_GRO;
		for (const auto &c : cases) {
			int calls = set_features_calls;
			netdev_features_t before = dev->features & SWITCHABLE;

			dev->wanted_features = c.wanted | NETIF_F_GRO;
			netdev_update_features(dev);
			KTEST_EXPECT_EQ(t, dev->features & SWITCHABLE, c.result);
			KTEST_EXPECT_EQ(t, set_features_calls - calls, before != c.result ? 1 : 0);
		}
	}

	/* Folding lower devices: NOCACHE_COPY stays only when every one has it. */
	netdev_features_t all = NETIF_F_NOCACHE_COPY | SG;
	all = netdev_increment_features(all, SG, SG);
	KTEST_EXPECT_EQ(t, all, SG);
	all = netdev_increment_features(0, SG | HWC | IPC, SG | HWC);
	KTEST_EXPECT_EQ(t, all, SG | HWC);

	/* Busy polling is there exactly when the driver offers it, whatever is wanted. */
	constexpr netdev_features_t BUSY = __NETIF_F(BUSY_POLL);
	KTEST_EXPECT(t, !(dev->features & BUSY));
	{
		RtnlGuard rtnl;
		dev->wanted_features |= BUSY;
		netdev_update_features(dev);
	}
	KTEST_EXPECT(t, !(dev->features & BUSY));
	struct net_device *busy = alloc_netdev(0, "ktf%d", NET_NAME_USER, busy_poll_setup);
	KTEST_ASSERT(t, busy);
	KTEST_ASSERT(t, register_netdev(busy) == 0);
	KTEST_EXPECT(t, busy->features & BUSY);
	destroy_test_dev(busy);
	destroy_test_dev(dev);
}

/* ---- link watch: carrier changes of an open device ---- */

struct ChangeWatch {
	struct notifier_block nb;
	struct net_device *dev;
	atomic_t changes;
	unsigned long first_at; /* jiffies of the first NETDEV_CHANGE */
};

ChangeWatch change_watch;

int watch_change(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NETDEV_CHANGE && netdev_notifier_info_to_dev(ptr) == READ_ONCE(change_watch.dev)) {
		if (atomic_read(&change_watch.changes) == 0)
			WRITE_ONCE(change_watch.first_at, jiffies);
		atomic_inc(&change_watch.changes);
	}
	return NOTIFIER_RESULT_DONE;
}

/* Whether every transmit queue runs its configured discipline (else the no-op one). */
bool queues_active(struct net_device *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);

		if (rcu_access_pointer(txq->qdisc) != txq->qdisc_sleeping || txq->qdisc_sleeping == &noop_qdisc)
			return false;
	}
	return true;
}

/*
 * An open device whose carrier comes up has its disciplines waiting: the
 * event is handled at once, not a second after the last pass. Losing the
 * carrier takes the disciplines down (frames are dropped, not handed to a
 * driver without a link), and getting it back brings them up again.
 */
void link_watch_follows_the_carrier(struct ktest *t)
{
	struct net_device *dev = new_test_dev("ktlw%d");
	KTEST_ASSERT(t, dev);
	netif_carrier_off(dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	testnet_no_ipv6(dev);
	KTEST_EXPECT_EQ(t, dev->operstate, IF_OPER_DOWN);
	change_watch.nb.notifier_call = watch_change;
	atomic_set(&change_watch.changes, 0);
	WRITE_ONCE(change_watch.dev, dev);
	KTEST_ASSERT(t, register_netdevice_notifier(&change_watch.nb) == 0);
	unsigned long t0;
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, dev_open(dev), 0);
		KTEST_EXPECT(t, !queues_active(dev));
		/* A full pass now: the next one that is not urgent waits a second. */
		t0 = jiffies;
		linkwatch_run_queue();
		atomic_set(&change_watch.changes, 0);
	}
	netif_carrier_on(dev);
	for (int i = 0; i < 300 && !atomic_read(&change_watch.changes); i++)
		msleep(10);
	KTEST_EXPECT(t, atomic_read(&change_watch.changes) > 0);
	KTEST_EXPECT(t, time_before(READ_ONCE(change_watch.first_at), t0 + HZ));
	KTEST_EXPECT_EQ(t, dev->operstate, IF_OPER_UP);
	KTEST_EXPECT(t, queues_active(dev));

	static const struct {
		const char *name;
		bool carrier;
		unsigned char operstate;
		bool active;
	} steps[] = {
		{ "carrier lost", false, IF_OPER_DOWN, false },
		{ "carrier back", true, IF_OPER_UP, true },
	};
	for (const auto &s : steps) {
		if (s.carrier)
			netif_carrier_on(dev);
		else
			netif_carrier_off(dev);
		RtnlGuard rtnl;
		linkwatch_run_queue();
		KTEST_CASE_EQ(t, s.name, dev->operstate, s.operstate);
		KTEST_CASE_EQ(t, s.name, queues_active(dev), s.active);
	}
	unregister_netdevice_notifier(&change_watch.nb);
	WRITE_ONCE(change_watch.dev, nullptr);
	destroy_test_dev(dev);
}

/* ---- device files in sysfs ---- */

int reported_duplex;

int fixed_link_ksettings(struct net_device *, struct ethtool_link_ksettings *ks)
{
	ks->base.speed = 1000;
	ks->base.duplex = (u8)reported_duplex;
	return 0;
}

constinit const struct ethtool_ops fixed_link_ethtool_ops = {
	.get_link_ksettings = fixed_link_ksettings,
};

void fixed_link_setup(struct net_device *dev)
{
	test_setup(dev);
	dev->ethtool_ops = &fixed_link_ethtool_ops;
}

/*
 * The link's speed and duplex as the driver reports them, for an open
 * device only; the GRO flush timeout stored as written; values too wide
 * for their field refused; a queue length a subscriber refuses fails with
 * -EFAULT and leaves the old length.
 */
void sysfs_files_show_and_change_settings(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	struct net_device *dev = alloc_netdev(0, "ktsf%d", NET_NAME_USER, fixed_link_setup);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	testnet_no_ipv6(dev);
	char dir[48], rel[80], buf[64];
	snprintf(dir, sizeof(dir), "class/net/%s", dev->name);

	static const struct {
		const char *name, *file;
		bool open;
		int duplex;
		const char *want; /* the text, or null for -EINVAL */
	} reads[] = {
		{ "speed of a closed device", "speed", false, 1, nullptr },
		{ "duplex of a closed device", "duplex", false, 1, nullptr },
		{ "speed", "speed", true, 1, "1000\n" },
		{ "duplex full", "duplex", true, 1, "full\n" },
		{ "duplex half", "duplex", true, 0, "half\n" },
		{ "duplex unknown", "duplex", true, 0xff, "unknown\n" },
	};
	for (const auto &c : reads) {
		{
			RtnlGuard rtnl;
			if (c.open != netif_running(dev))
				KTEST_CASE_EQ(t, c.name, c.open ? dev_open(dev) : dev_close(dev), 0);
		}
		reported_duplex = c.duplex;
		snprintf(rel, sizeof(rel), "%s/%s", dir, c.file);
		ssize_t n = ktest_sysfs::read_at(rel, buf, sizeof(buf));
		if (c.want) {
			KTEST_CASE_EQ(t, c.name, n, (ssize_t)strlen(c.want));
			KTEST_CASE_EQ(t, c.name, strcmp(buf, c.want), 0);
		} else {
			KTEST_CASE_EQ(t, c.name, n, (ssize_t)-EINVAL);
		}
	}

	snprintf(rel, sizeof(rel), "%s/gro_flush_timeout", dir);
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(rel, "20000\n", 6), (ssize_t)6);
	KTEST_EXPECT_EQ(t, dev->gro_flush_timeout, 20000UL);
	KTEST_EXPECT(t, ktest_sysfs::read_at(rel, buf, sizeof(buf)) > 0 && !strcmp(buf, "20000\n"));
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(rel, "x", 1), (ssize_t)-EINVAL);

	/* Values wider than the field are refused, not cut down to one that fits. */
	static const struct {
		const char *file, *text;
	} too_wide[] = {
		{ "mtu", "4294968796" }, /* 2^32 + 1500 */
		{ "flags", "0x100001003" },
		{ "netdev_group", "4294967296" },
	};
	unsigned int mtu_before = dev->mtu, flags_before = dev->flags;
	for (const auto &c : too_wide) {
		snprintf(rel, sizeof(rel), "%s/%s", dir, c.file);
		KTEST_CASE_EQ(t, c.file, ktest_sysfs::write_at(rel, c.text, strlen(c.text)), (ssize_t)-EINVAL);
	}
	KTEST_EXPECT_EQ(t, dev->mtu, mtu_before);
	KTEST_EXPECT_EQ(t, dev->flags, flags_before);
	KTEST_EXPECT_EQ(t, dev->group, 0);

	static Recorder r;
	recorder_init(&r, "ktsf");
	r.refuse_event = NETDEV_CHANGE_TX_QUEUE_LEN;
	KTEST_ASSERT(t, register_netdevice_notifier(&r.nb) == 0);
	unsigned long len_before = dev->tx_queue_len;
	snprintf(rel, sizeof(rel), "%s/tx_queue_len", dir);
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(rel, "77", 2), (ssize_t)-EFAULT);
	KTEST_EXPECT_EQ(t, dev->tx_queue_len, len_before);
	r.refuse_event = 0;
	KTEST_EXPECT_EQ(t, ktest_sysfs::write_at(rel, "77", 2), (ssize_t)2);
	KTEST_EXPECT_EQ(t, dev->tx_queue_len, 77UL);
	unregister_netdevice_notifier(&r.nb);
	destroy_test_dev(dev);
}

/* ---- the default discipline ---- */

u32 sent_priorities[16];
atomic_t sent_count;

netdev_tx_t record_xmit(struct sk_buff *skb, struct net_device *)
{
	int n = atomic_inc_return(&sent_count) - 1;

	if (n < 16)
		sent_priorities[n] = skb->priority;
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops record_ops = {
	.ndo_start_xmit = record_xmit,
};

void record_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &record_ops;
	dev->tx_queue_len = 4;
}

void pfifo_fast_bands_and_limit(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "ktp%d", NET_NAME_USER, record_setup);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	testnet_no_ipv6(dev);
	KTEST_EXPECT(t, dev->qdisc == &noop_qdisc);
	{
		RtnlGuard rtnl;
		dev_open(dev);
	}
	struct Qdisc *q = dev->qdisc;
	KTEST_ASSERT(t, q != &noop_qdisc);
	KTEST_EXPECT(t, !strcmp(q->ops->id, "pfifo_fast"));
	atomic_set(&sent_count, 0);

	/* Queue stopped: four fit, the rest are dropped and counted. */
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	netif_tx_stop_queue(txq);
	static const struct {
		u32 priority;
		int rc;
	} cases[] = {
		{ 1, NET_XMIT_SUCCESS }, /* band 2 */
		{ 0, NET_XMIT_SUCCESS }, /* band 1 */
		{ 6, NET_XMIT_SUCCESS }, /* band 0 */
		{ 7, NET_XMIT_SUCCESS }, /* band 0 */
		{ 0, NET_XMIT_DROP },
		{ 6, NET_XMIT_DROP },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = test_frame(dev, 60);
		KTEST_ASSERT(t, skb);
		skb->priority = c.priority;
		KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), c.rc);
	}
	KTEST_EXPECT_EQ(t, q->q.qlen, 4);
	KTEST_EXPECT_EQ(t, q->qstats.drops, 2);
	KTEST_EXPECT_EQ(t, atomic_read(&sent_count), 0);

	/*
	 * Woken, the discipline drains in band order, after the first packet: it
	 * found the discipline empty, went straight for the stopped driver and
	 * waits as the refused packet that goes first.
	 */
	local_bh_disable();
	netif_tx_wake_queue(txq);
	local_bh_enable();
	for (int i = 0; i < 100 && atomic_read(&sent_count) < 4; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&sent_count), 4);
	static const u32 order[] = { 1, 6, 7, 0 };
	for (int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, sent_priorities[i], order[i]);
	KTEST_EXPECT_EQ(t, q->q.qlen, 0);

	/* Empty and idle: a packet bypasses the queue. */
	struct sk_buff *skb = test_frame(dev, 60);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	KTEST_EXPECT_EQ(t, atomic_read(&sent_count), 5);

	/* Closed: the discipline is kept but "noop" drops. */
	{
		RtnlGuard rtnl;
		dev_close(dev);
	}
	KTEST_EXPECT(t, rcu_access_pointer(txq->qdisc) == &noop_qdisc);
	KTEST_EXPECT(t, dev->qdisc == q);
	destroy_test_dev(dev);
}

/* ---- the fifo kinds and blackhole ---- */

void fifo_kinds_obey_their_limits(struct ktest *t)
{
	static const struct {
		const struct Qdisc_ops *ops;
		unsigned int limit; /* 0: the default */
		int rc[5];
		unsigned int qlen, drops, delivered;
	} cases[] = {
		/* Five 74-byte frames into a stopped queue. */
		{ &pfifo_qdisc_ops, 3, { 0, 0, 0, NET_XMIT_DROP, NET_XMIT_DROP }, 3, 2, 3 },
		{ &bfifo_qdisc_ops, 200, { 0, 0, NET_XMIT_DROP, NET_XMIT_DROP, NET_XMIT_DROP }, 2, 3, 2 },
		{ &pfifo_head_drop_qdisc_ops, 2, { 0, 0, NET_XMIT_CN, NET_XMIT_CN, NET_XMIT_CN }, 2, 3, 2 },
		{ &blackhole_qdisc_ops, 0, { 0, 0, 0, 0, 0 }, 0, 5, 0 },
		{ &pfifo_qdisc_ops, 0, { 0, 0, 0, 0, 0 }, 5, 0, 5 }, /* the default: the queue length */
	};
	for (const auto &c : cases) {
		struct net_device *dev = alloc_netdev(0, "ktq%d", NET_NAME_USER, record_setup);
		KTEST_ASSERT(t, dev);
		dev->tx_queue_len = 5;
		KTEST_ASSERT(t, register_netdev(dev) == 0);
		testnet_no_ipv6(dev);
		struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
		struct Qdisc *q = qdisc_create_dflt(txq, c.ops, TC_H_ROOT);
		KTEST_ASSERT(t, q);
		{
			RtnlGuard rtnl;
			if (c.limit)
				KTEST_EXPECT_EQ(t, fifo_set_limit(q, c.limit), 0);
			dev_open(dev);
			KTEST_EXPECT_EQ(t, qdisc_graft(dev, nullptr, nullptr, nullptr, 0, q, nullptr), 0);
			KTEST_EXPECT(t, rcu_access_pointer(txq->qdisc) == q);
			KTEST_EXPECT(t, dev->qdisc == q);
		}
		atomic_set(&sent_count, 0);
		netif_tx_stop_queue(txq);
		for (int i = 0; i < 5; i++) {
			struct sk_buff *skb = test_frame(dev, 60);
			KTEST_ASSERT(t, skb);
			skb->priority = (u32)i;
			KTEST_EXPECT_EQ(t, dev_queue_xmit(skb), c.rc[i]);
		}
		KTEST_EXPECT_EQ(t, q->q.qlen, c.qlen);
		KTEST_EXPECT_EQ(t, q->qstats.drops, c.drops);
		local_bh_disable();
		netif_tx_wake_queue(txq);
		local_bh_enable();
		for (int i = 0; i < 100 && atomic_read(&sent_count) < (int)c.delivered; i++)
			msleep(10);
		msleep(10);
		KTEST_EXPECT_EQ(t, atomic_read(&sent_count), c.delivered);
		/*
		 * pfifo_head_drop kept the newest queued packet; the first one went
		 * for the stopped driver and waited as the refused packet.
		 */
		if (c.ops == &pfifo_head_drop_qdisc_ops)
			KTEST_EXPECT(t, sent_priorities[0] == 0 && sent_priorities[1] == 4);
		destroy_test_dev(dev);
	}

	/* A default limit wider than 32 bits is the largest limit, not its low bits. */
	static const struct {
		const struct Qdisc_ops *ops;
		unsigned long tx_queue_len;
	} wide[] = {
		{ &pfifo_qdisc_ops, 1UL << 32 },  /* cut down: 0, every packet dropped */
		{ &bfifo_qdisc_ops, 2836835 },    /* times 1514 bytes, cut down: 894 */
		{ &bfifo_qdisc_ops, ~0UL },
	};
	for (const auto &c : wide) {
		struct net_device *dev = alloc_netdev(0, "ktq%d", NET_NAME_USER, record_setup);
		KTEST_ASSERT(t, dev);
		KTEST_ASSERT(t, register_netdev(dev) == 0);
		dev->tx_queue_len = c.tx_queue_len;
		struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), c.ops, TC_H_ROOT);
		KTEST_ASSERT(t, q);
		KTEST_CASE_EQ(t, c.ops->id, q->limit, U32_MAX);
		KTEST_CASE_EQ(t, c.ops->id, (q->flags & TCQ_F_CAN_BYPASS) != 0, true);
		{
			RtnlGuard rtnl;
			qdisc_destroy(q);
		}
		dev->tx_queue_len = 5;
		destroy_test_dev(dev);
	}

	/* The default discipline's limit is the queue length as well: 2^32 is the largest, not 0. */
	{
		struct net_device *dev = alloc_netdev(0, "ktq%d", NET_NAME_USER, record_setup);
		KTEST_ASSERT(t, dev);
		KTEST_ASSERT(t, register_netdev(dev) == 0);
		dev->tx_queue_len = 1UL << 32;
		struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &pfifo_fast_ops, TC_H_ROOT);
		KTEST_ASSERT(t, q);
		struct sk_buff *skb = test_frame(dev, 60);
		KTEST_ASSERT(t, skb);
		qdisc_skb_cb(skb)->pkt_len = skb->len;
		struct sk_buff *to_free = nullptr;
		KTEST_EXPECT_EQ(t, q->enqueue(skb, q, &to_free), NET_XMIT_SUCCESS);
		KTEST_EXPECT_EQ(t, q->q.qlen, 1U);
		kfree_skb_list(to_free);
		{
			RtnlGuard rtnl;
			qdisc_destroy(q);
		}
		dev->tx_queue_len = 5;
		destroy_test_dev(dev);
	}
}

/* ---- bulk dequeue across transmit queues ---- */

u16 sent_queues[16];

netdev_tx_t record_queue_xmit(struct sk_buff *skb, struct net_device *)
{
	int n = atomic_inc_return(&sent_count) - 1;

	if (n < 16) {
		sent_priorities[n] = skb->priority;
		sent_queues[n] = skb->queue_mapping;
	}
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops record_queue_ops = {
	.ndo_start_xmit = record_queue_xmit,
};

void record_queue_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &record_queue_ops;
	dev->tx_queue_len = 16;
}

/*
 * One fifo over two transmit queues: a batch stops at a packet for the
 * other queue, which is kept back (still counted) and goes first once its
 * queue runs; nothing is lost or reordered.
 */
void bulk_dequeue_keeps_another_queues_packet(struct ktest *t)
{
	struct net_device *dev = alloc_netdev_mqs(0, "ktb%d", NET_NAME_USER, record_queue_setup, 2, 1);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	testnet_no_ipv6(dev);
	struct netdev_queue *txq[2] = { netdev_get_tx_queue(dev, 0), netdev_get_tx_queue(dev, 1) };
	struct Qdisc *q = qdisc_create_dflt(txq[0], &pfifo_qdisc_ops, TC_H_ROOT);
	KTEST_ASSERT(t, q);
	{
		RtnlGuard rtnl;
		dev_open(dev);
		KTEST_EXPECT_EQ(t, qdisc_graft(dev, nullptr, nullptr, nullptr, 0, q, nullptr), 0);
	}
	atomic_set(&sent_count, 0);
	netif_tx_stop_queue(txq[0]);
	netif_tx_stop_queue(txq[1]);
	static const u16 mapping[] = { 0, 0, 1, 0 };
	for (u32 i = 0; i < 4; i++) {
		struct sk_buff *skb = test_frame(dev, 60);
		KTEST_ASSERT(t, skb);
		skb->priority = i;
		skb->queue_mapping = mapping[i];
		rcu_read_lock_bh();
		KTEST_EXPECT_EQ(t, __dev_xmit_skb(skb, q, dev, txq[mapping[i]]), NET_XMIT_SUCCESS);
		rcu_read_unlock_bh();
	}
	KTEST_EXPECT_EQ(t, q->q.qlen, 4U);

	/* Queue 0 runs: its first two go; the packet for queue 1 stops the batch and waits, the last behind it. */
	local_bh_disable();
	netif_tx_wake_queue(txq[0]);
	local_bh_enable();
	for (int i = 0; i < 100 && atomic_read(&sent_count) < 2; i++)
		msleep(10);
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&sent_count), 2);
	KTEST_EXPECT_EQ(t, q->q.qlen, 2U);
	KTEST_ASSERT(t, q->skb_bad_txq);
	KTEST_EXPECT_EQ(t, q->skb_bad_txq->priority, 2U);

	/* Queue 1 runs: the kept packet goes first, then the rest, in order. */
	local_bh_disable();
	netif_tx_wake_queue(txq[1]);
	local_bh_enable();
	for (int i = 0; i < 100 && atomic_read(&sent_count) < 4; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&sent_count), 4);
	for (int i = 0; i < 4; i++) {
		KTEST_EXPECT_EQ(t, sent_priorities[i], (u32)i);
		KTEST_EXPECT_EQ(t, sent_queues[i], mapping[i]);
	}
	KTEST_EXPECT_EQ(t, q->q.qlen, 0U);
	KTEST_EXPECT(t, !q->skb_bad_txq);
	destroy_test_dev(dev);
}

/* ---- Ethernet ---- */

inline struct ethhdr *eth_hdr_at(const struct sk_buff *skb)
{
	return (struct ethhdr *)skb->data;
}

constinit const struct net_device_ops ether_ops = {
	.ndo_start_xmit = test_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_change_mtu = eth_change_mtu,
};

void ethernet_headers_and_limits(struct ktest *t)
{
	struct net_device *dev = alloc_etherdev(0);
	KTEST_ASSERT(t, dev);
	dev->netdev_ops = &ether_ops;
	static const unsigned char own[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	memcpy(dev->dev_addr, own, 6);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	KTEST_EXPECT(t, !strncmp(dev->name, "eth", 3));
	KTEST_EXPECT(t, !memcmp(dev->perm_addr, own, 6));

	char buf[4096];
	KTEST_EXPECT_EQ(t, sysfs_format_mac(buf, own, 6), 18);
	KTEST_EXPECT(t, !strcmp(buf, "02:11:22:33:44:55\n"));

	{
		RtnlGuard rtnl;
		static const struct {
			int mtu, err;
		} mtus[] = { { 67, -EINVAL }, { 68, 0 }, { 1500, 0 }, { 1501, -EINVAL }, { 576, 0 } };
		for (const auto &c : mtus)
			KTEST_EXPECT_EQ(t, dev_set_mtu(dev, c.mtu), c.err);
		KTEST_EXPECT_EQ(t, dev->mtu, 576);

		/* Station addresses: not group or zero; running devices refuse without live change. */
		struct ifreq_sockaddr sa = { ARPHRD_ETHER, {} };
		static const struct {
			unsigned char first;
			bool up;
			int err;
		} addrs[] = { { 0x01, false, -EADDRNOTAVAIL }, { 0x00, false, -EADDRNOTAVAIL },
			      { 0x02, true, -EBUSY }, { 0x06, false, 0 } };
		for (const auto &c : addrs) {
			memset(sa.sa_data, 0, sizeof(sa.sa_data));
			sa.sa_data[0] = (char)c.first;
			if (c.first == 0x02 || c.first == 0x06)
				sa.sa_data[5] = 9;
			if (c.up)
				dev_open(dev);
			else
				dev_close(dev);
			KTEST_EXPECT_EQ(t, dev_set_mac_address(dev, (struct sockaddr *)&sa), c.err);
		}
		KTEST_EXPECT_EQ(t, dev->dev_addr[0], 0x06);
		KTEST_EXPECT_EQ(t, dev->addr_assign_type, 3);
	}

	/* Received frames: for us, broadcast, multicast, another host; 802.3 lengths. */
	static const struct {
		unsigned char dest0;
		bool broadcast;
		u16 proto;
		unsigned char pkt_type;
		u16 want;
	} frames[] = {
		{ 0x06, false, 0x0800, PACKET_HOST, 0x0800 },
		{ 0xff, true, 0x0806, PACKET_BROADCAST, 0x0806 },
		{ 0x01, false, 0x86dd, PACKET_MULTICAST, 0x86dd },
		{ 0x0a, false, 0x0800, PACKET_OTHERHOST, 0x0800 },
		{ 0x06, false, 100, PACKET_HOST, ETH_P_802_2 },
	};
	for (const auto &f : frames) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		auto *eth = (struct ethhdr *)skb_put(skb, 64);
		memset(eth, 0, 64);
		if (f.broadcast)
			memset(eth->h_dest, 0xff, 6);
		else if (f.dest0 == 0x06)
			memcpy(eth->h_dest, dev->dev_addr, 6);
		else
			eth->h_dest[0] = f.dest0;
		eth->h_proto = eth_htons(f.proto);
		KTEST_EXPECT_EQ(t, eth_htons(eth_type_trans(skb, dev)), f.want);
		KTEST_EXPECT_EQ(t, skb->pkt_type, f.pkt_type);
		KTEST_EXPECT_EQ(t, skb->len, 64 - ETH_HLEN);
		kfree_skb(skb);
	}

	/* Without a destination: resolved later on Ethernet, zero on the loopback device. */
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb_reserve(skb, 32);
	KTEST_EXPECT_EQ(t, eth_header(skb, dev, ETH_P_802_2, nullptr, nullptr, 100), -ETH_HLEN);
	KTEST_EXPECT_EQ(t, eth_hdr_at(skb)->h_proto, eth_htons(100));
	skb_pull(skb, ETH_HLEN);
	KTEST_EXPECT_EQ(t, eth_header(skb, init_net.loopback_dev, ETH_P_IP, nullptr, nullptr, 100), ETH_HLEN);
	kfree_skb(skb);
	destroy_test_dev(dev);
}

/* ---- namespace moves ---- */

void devices_move_between_namespaces(struct ktest *t)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_EXPECT(t, net->loopback_dev && net->loopback_dev->ifindex == 1);

	static Recorder r;
	recorder_init(&r, "ktm");
	KTEST_ASSERT(t, register_netdevice_notifier(&r.nb) == 0);

	struct net_device *a = register_test_dev("ktm0");
	struct net_device *same = register_test_dev("ktm1");
	KTEST_ASSERT(t, a && same);
	r.n = 0;
	{
		RtnlGuard rtnl;
		/* The loopback device stays in its namespace. */
		KTEST_EXPECT_EQ(t, dev_change_net_namespace(init_net.loopback_dev, net, nullptr), -EINVAL);
		KTEST_EXPECT_EQ(t, dev_change_net_namespace(a, net, nullptr), 0);
		KTEST_EXPECT(t, dev_net(a) == net);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktm0") == nullptr);
		KTEST_EXPECT(t, __dev_get_by_name(net, "ktm0") == a);
		KTEST_EXPECT(t, __dev_get_by_index(net, a->ifindex) == a);
		KTEST_EXPECT_EQ(t, a->reg_state, NETREG_REGISTERED);
	}
	EXPECT_EVENTS(t, r, NETDEV_UNREGISTER, NETDEV_UNREGISTER_FINAL, NETDEV_REGISTER);

	/* A device whose name is taken in the initial namespace comes back under dev<index>. */
	struct net_device *b = new_test_dev("ktm1");
	KTEST_ASSERT(t, b);
	dev_net_set(b, net);
	KTEST_ASSERT(t, register_netdev(b) == 0);
	char fallback[IFNAMSIZ];
	snprintf(fallback, sizeof(fallback), "dev%d", b->ifindex);

	/* The namespace goes: its devices without a link kind move to the initial one. */
	put_net(net);
	for (int i = 0; i < 500 && (dev_net(a) != &init_net || dev_net(b) != &init_net); i++)
		msleep(10);
	KTEST_EXPECT(t, dev_net(a) == &init_net);
	KTEST_EXPECT(t, dev_net(b) == &init_net);
	{
		RtnlGuard rtnl;
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktm0") == a);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, fallback) == b);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktm1") == same);
		/* Its index is its own again unless another device took it meanwhile. */
		KTEST_EXPECT(t, __dev_get_by_index(&init_net, a->ifindex) == a);
	}
	unregister_netdevice_notifier(&r.nb);
	destroy_test_dev(a);
	destroy_test_dev(b);
	destroy_test_dev(same);
}

/* ---- the device layer's /proc/net files ---- */

int ptype_seen_nothing(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	kfree_skb(skb);
	return NET_RX_DROP;
}

/*
 * "dev" sums its drop, frame and carrier columns and prints a number wider
 * than its field whole; "dev_mcast" has a line per multicast entry (an
 * address of no length leaves the line ending in the blank after the
 * fourth column); "ptype" hides a handler bound to another namespace's
 * device; "softnet_stat" has one line per online processor.
 */
void proc_net_files_show_devices_handlers_and_processors(struct ktest *t)
{
	static char buf[16384];
	char want[160];

	struct net_device *dev = register_test_dev("ktpf0");
	struct net_device *bare = alloc_netdev(0, "ktpf1", NET_NAME_USER, quiet_setup);
	KTEST_ASSERT(t, dev && bare);
	KTEST_ASSERT(t, register_netdev(bare) == 0);
	struct net *other = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(other));

	struct net_device_stats *s = &dev->stats;
	s->rx_bytes = 1, s->rx_packets = 2, s->rx_errors = 3, s->rx_dropped = 4, s->rx_missed_errors = 5;
	s->rx_fifo_errors = 6, s->rx_length_errors = 7, s->rx_over_errors = 8, s->rx_crc_errors = 9;
	s->rx_frame_errors = 10, s->rx_compressed = 11, s->multicast = 12, s->tx_bytes = 123456789012UL;
	s->tx_packets = 14, s->tx_errors = 15, s->tx_dropped = 16, s->tx_fifo_errors = 17, s->collisions = 18;
	s->tx_carrier_errors = 19, s->tx_aborted_errors = 20, s->tx_window_errors = 21;
	s->tx_heartbeat_errors = 22, s->tx_compressed = 23;
	ktest_procfs::read("net/dev", buf, sizeof(buf), false);
	KTEST_EXPECT(t, !strncmp(buf, "Inter-|   Receive   ", 20));
	KTEST_EXPECT(t, strstr(buf, "\n ktpf0:       1       2    3    9    6    34         11        12 123456789012"
				    "      14   15   16   17    18      82         23\n") != nullptr);

	static const unsigned char group[6] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb };
	KTEST_EXPECT_EQ(t, dev_mc_add(dev, group), 0);
	KTEST_EXPECT_EQ(t, dev_mc_add_global(dev, group), 0);
	KTEST_EXPECT_EQ(t, dev_mc_add(bare, group), 0);
	ktest_procfs::read("net/dev_mcast", buf, sizeof(buf), false);
	snprintf(want, sizeof(want), "%-4d ktpf0           2     1     01005e0000fb\n", dev->ifindex);
	KTEST_CASE_EQ(t, "dev_mcast: an address", strstr(buf, want) != nullptr, true);
	snprintf(want, sizeof(want), "%-4d ktpf1           1     0     \n", bare->ifindex);
	KTEST_CASE_EQ(t, "dev_mcast: no address", strstr(buf, want) != nullptr, true);
	dev_mc_del_global(dev, group);
	dev_mc_del(dev, group);
	dev_mc_del(bare, group);
	ktest_procfs::read("net/dev_mcast", buf, sizeof(buf), false);
	KTEST_CASE_EQ(t, "dev_mcast: emptied", strstr(buf, want) == nullptr && strstr(buf, "01005e0000fb") == nullptr,
		      true);

	struct packet_type mine = {}, tap = {}, foreign = {};
	mine.type = eth_htons(0x88b6), mine.dev = dev, mine.func = ptype_seen_nothing;
	tap.type = eth_htons(ETH_P_ALL), tap.dev = dev, tap.func = ptype_seen_nothing;
	foreign.type = eth_htons(0x88b5), foreign.dev = other->loopback_dev, foreign.func = ptype_seen_nothing;
	dev_add_pack(&mine);
	dev_add_pack(&tap);
	dev_add_pack(&foreign);
	ktest_procfs::read("net/ptype", buf, sizeof(buf), false);
	KTEST_CASE_EQ(t, "ptype: header", strncmp(buf, "Type Device      Function\n", 26), 0);
	KTEST_CASE_EQ(t, "ptype: own device", strstr(buf, "\n88b6 ktpf0    ") != nullptr, true);
	KTEST_CASE_EQ(t, "ptype: all protocols", strstr(buf, "\nALL  ktpf0    ") != nullptr, true);
	KTEST_CASE_EQ(t, "ptype: other namespace", strstr(buf, "\n88b5 ") == nullptr, true);
	dev_remove_pack(&foreign);
	dev_remove_pack(&tap);
	dev_remove_pack(&mine);

	ktest_procfs::read("net/softnet_stat", buf, sizeof(buf), false);
	unsigned int lines = 0;
	bool well_formed = true;
	for (const char *p = buf; *p; lines++) {
		const char *nl = strchr(p, '\n');
		if (!nl || nl - p != 11 * 8 + 10) {
			well_formed = false;
			break;
		}
		for (int f = 0; f < 11; f++)
			for (int c = 0; c < 8; c++)
				well_formed &= (bool)isxdigit(p[f * 9 + c]);
		p = nl + 1;
	}
	KTEST_EXPECT(t, well_formed);
	KTEST_EXPECT_EQ(t, lines, num_online_cpus());

	put_net(other);
	destroy_test_dev(bare);
	destroy_test_dev(dev);
}

/* A move where the name or the index is taken; an open device is closed first. */
void moves_settle_taken_names_and_indexes(struct ktest *t)
{
	struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	struct net_device *mover = register_test_dev("ktv0");
	struct net_device *there = new_test_dev("ktv0");
	KTEST_ASSERT(t, mover && there);
	dev_net_set(there, net);
	KTEST_ASSERT(t, register_netdev(there) == 0);
	static Recorder r;
	recorder_init(&r, "ktv");
	KTEST_ASSERT(t, register_netdevice_notifier(&r.nb) == 0);
	r.n = 0;
	struct net_device *blocker = nullptr;
	int there_idx;
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, dev_open(mover), 0);
		/* Taken and no usable fallback: nothing happens. */
		static const char *const refused[] = { nullptr, "ktv0", "ktv/%d", "ktv%s" };
		for (const char *pat : refused) {
			KTEST_EXPECT_EQ(t, dev_change_net_namespace(mover, net, pat), -EEXIST);
			KTEST_EXPECT(t, dev_net(mover) == &init_net && !strcmp(mover->name, "ktv0"));
			KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktv0") == mover);
			KTEST_EXPECT(t, mover->flags & IFF_UP);
		}
		KTEST_EXPECT_EQ(t, dev_change_net_namespace(mover, &init_net, nullptr), 0);
		/* The index of the device already there is taken by the mover when it is free. */
		int idx = mover->ifindex;
		bool idx_taken = __dev_get_by_index(net, idx) != nullptr;
		KTEST_EXPECT_EQ(t, dev_change_net_namespace(mover, net, "ktv%d"), 0);
		KTEST_EXPECT(t, !strcmp(mover->name, "ktv1"));
		KTEST_EXPECT(t, __dev_get_by_name(net, "ktv1") == mover);
		KTEST_EXPECT(t, __dev_get_by_name(net, "ktv0") == there);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktv0") == nullptr);
		KTEST_EXPECT(t, __dev_get_by_index(&init_net, idx) == nullptr);
		KTEST_EXPECT(t, __dev_get_by_index(net, mover->ifindex) == mover);
		KTEST_EXPECT(t, idx_taken ? mover->ifindex != idx : mover->ifindex == idx);
		KTEST_EXPECT(t, !(mover->flags & IFF_UP));
		KTEST_EXPECT(t, !strcmp(dev_name(&mover->dev), "ktv1"));
		KTEST_EXPECT_EQ(t, mover->reg_state, NETREG_REGISTERED);
		/* Back where the index is now someone else's: a new one. */
		there_idx = there->ifindex;
		if (!__dev_get_by_index(&init_net, mover->ifindex)) {
			blocker = new_test_dev("kub0");
			KTEST_ASSERT(t, blocker);
			blocker->ifindex = mover->ifindex;
			KTEST_EXPECT_EQ(t, register_netdevice(blocker), 0);
		}
		int old = mover->ifindex;
		KTEST_EXPECT_EQ(t, dev_change_net_namespace(mover, &init_net, nullptr), 0);
		KTEST_EXPECT(t, mover->ifindex != old);
		KTEST_EXPECT(t, __dev_get_by_index(&init_net, mover->ifindex) == mover);
		KTEST_EXPECT_EQ(t, there->ifindex, there_idx);
		if (blocker)
			unregister_netdevice(blocker);
	}
	if (blocker)
		free_netdev(blocker);
	EXPECT_EVENTS(t, r, NETDEV_PRE_UP, NETDEV_UP, NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER,
		      NETDEV_UNREGISTER_FINAL, NETDEV_REGISTER, NETDEV_UNREGISTER, NETDEV_UNREGISTER_FINAL,
		      NETDEV_REGISTER);
	unregister_netdevice_notifier(&r.nb);
	destroy_test_dev(mover);
	destroy_test_dev(there);
	put_net(net);
}

/* ---- promiscuity and all-multicast counts ---- */

char prom_text[256];
int prom_records;

void capture_promiscuous(int type, const char *text, size_t len)
{
	if (type != AUDIT_ANOM_PROMISCUOUS)
		return;
	prom_records++;
	len = min(len, sizeof(prom_text) - 1);
	memcpy(prom_text, text, len);
	prom_text[len] = '\0';
}

void counts_never_wrap(struct ktest *t)
{
	struct net_device *dev = register_test_dev("ktc0");
	KTEST_ASSERT(t, dev);
	static const struct {
		bool promisc; /* else all-multicast */
		unsigned int count;
		int inc;
		int err;
		unsigned int after;
		const char *logged;
	} cases[] = {
		{ true, 0, 1, 0, 1, "device ktc0 entered promiscuous mode" },
		{ true, 1, -1, 0, 0, "device ktc0 left promiscuous mode" },
		{ true, 0xFFFFFFFFu, 1, -EOVERFLOW, 0xFFFFFFFFu, "ktc0: promiscuity touches roof" },
		{ true, 0xFFFFFFFEu, 3, -EOVERFLOW, 0xFFFFFFFEu, "ktc0: promiscuity touches roof" },
		{ true, 0, -1, -EOVERFLOW, 0, "ktc0: promiscuity drops below zero" },
		{ true, 1, -2, -EOVERFLOW, 1, "ktc0: promiscuity drops below zero" },
		{ false, 0xFFFFFFFFu, 1, -EOVERFLOW, 0xFFFFFFFFu, "ktc0: allmulti touches roof" },
		{ false, 0, -1, -EOVERFLOW, 0, "ktc0: allmulti drops below zero" },
		{ false, 2, -2, 0, 0, nullptr },
	};
	static char text[4096], dict[256];

	for (const auto &c : cases) {
		unsigned int flag = c.promisc ? IFF_PROMISC : IFF_ALLMULTI;
		unsigned int *count = c.promisc ? &dev->promiscuity : &dev->allmulti;
		u64 seq = ktest_log::seq_now();
		int err;
		{
			RtnlGuard rtnl;
			*count = c.count;
			dev->flags = c.count ? dev->flags | flag : dev->flags & ~flag;
			err = c.promisc ? dev_set_promiscuity(dev, c.inc) : dev_set_allmulti(dev, c.inc);
		}
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		if (err != c.err || *count != c.after || !!(dev->flags & flag) != (c.after != 0) ||
		    (c.logged && !strstr(text, c.logged)))
			ktest_fail(t, __FILE__, __LINE__, "%s %u%+d: %d, count %u, flags %#x, log \"%s\"",
				   c.promisc ? "promiscuity" : "allmulti", c.count, c.inc, err, *count, dev->flags, text);
	}
	/*
	 * The user's request through the flags holds one reference, noted only
	 * when it was taken: clearing the flag then drops no reference of another.
	 */
	{
		RtnlGuard rtnl;
		static const struct {
			unsigned int flag;
			unsigned int *count;
		} kinds[] = { { IFF_PROMISC, &dev->promiscuity }, { IFF_ALLMULTI, &dev->allmulti } };
		for (const auto &k : kinds) {
			*k.count = 0xFFFFFFFFu;
			dev->flags |= k.flag;
			KTEST_EXPECT_EQ(t, dev_change_flags(dev, dev->flags | k.flag), 0);
			KTEST_EXPECT(t, !(dev->gflags & k.flag));
			KTEST_EXPECT(t, !(dev_get_flags(dev) & k.flag));
			KTEST_EXPECT_EQ(t, dev_change_flags(dev, dev_get_flags(dev) & ~k.flag), 0);
			KTEST_EXPECT_EQ(t, *k.count, 0xFFFFFFFFu);
			*k.count = 1;
			KTEST_EXPECT_EQ(t, dev_change_flags(dev, dev_get_flags(dev) | k.flag), 0);
			KTEST_EXPECT_EQ(t, dev_change_flags(dev, dev_get_flags(dev) | k.flag), 0);
			KTEST_EXPECT_EQ(t, *k.count, 2);
			KTEST_EXPECT(t, dev->gflags & k.flag);
			KTEST_EXPECT_EQ(t, dev_change_flags(dev, dev_get_flags(dev) & ~k.flag), 0);
			KTEST_EXPECT_EQ(t, *k.count, 1);
			KTEST_EXPECT(t, dev->flags & k.flag);
		}
		dev->promiscuity = dev->allmulti = 0;
		dev->flags &= ~(IFF_PROMISC | IFF_ALLMULTI);
	}

	/* With auditing on, entering and leaving promiscuous mode are recorded; a count change alone is not. */
	u32 saved_enabled = audit_enabled;
	audit_enabled = 1;
	prom_records = 0;
	audit_record_watch = capture_promiscuous;
	{
		RtnlGuard rtnl;
		static const struct {
			int inc;
			int records;
			const char *text;
		} steps[] = {
			{ 1, 1, "dev=ktc0 prom=256 old_prom=0 auid=" },
			{ 1, 1, "dev=ktc0 prom=256 old_prom=0 auid=" },
			{ -1, 1, "dev=ktc0 prom=256 old_prom=0 auid=" },
			{ -1, 2, "dev=ktc0 prom=0 old_prom=256 auid=" },
		};
		for (const auto &st : steps) {
			KTEST_EXPECT_EQ(t, dev_set_promiscuity(dev, st.inc), 0);
			KTEST_EXPECT_EQ(t, prom_records, st.records);
			KTEST_EXPECT(t, strstr(prom_text, st.text));
			KTEST_EXPECT(t, strstr(prom_text, " uid=0 gid=0 ses="));
		}
	}

	/*
	 * A device that cannot filter unicast addresses holds a reference of its
	 * own while it has secondary ones: logged and recorded the same way, and
	 * not taken when the count is at its top.
	 */
	static const unsigned char uc[6] = { 0x02, 0, 0, 0, 0, 0x33 };
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, dev_open(dev), 0);
		dev->promiscuity = 0xFFFFFFFFu;
		dev->flags |= IFF_PROMISC;
		u64 seq = ktest_log::seq_now();
		KTEST_EXPECT_EQ(t, dev_uc_add(dev, uc), 0);
		KTEST_EXPECT_EQ(t, dev->promiscuity, 0xFFFFFFFFu);
		KTEST_EXPECT(t, !dev->uc_promisc);
		KTEST_EXPECT_EQ(t, dev_uc_del(dev, uc), 0);
		KTEST_EXPECT_EQ(t, dev->promiscuity, 0xFFFFFFFFu);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		KTEST_EXPECT(t, strstr(text, "ktc0: promiscuity touches roof"));

		dev->promiscuity = 0;
		dev->flags &= ~IFF_PROMISC;
		prom_records = 0;
		seq = ktest_log::seq_now();
		KTEST_EXPECT_EQ(t, dev_uc_add(dev, uc), 0);
		KTEST_EXPECT_EQ(t, dev->promiscuity, 1);
		KTEST_EXPECT(t, dev->uc_promisc && (dev->flags & IFF_PROMISC));
		KTEST_EXPECT_EQ(t, prom_records, 1);
		KTEST_EXPECT_EQ(t, dev_uc_del(dev, uc), 0);
		KTEST_EXPECT_EQ(t, dev->promiscuity, 0);
		KTEST_EXPECT(t, !dev->uc_promisc && !(dev->flags & IFF_PROMISC));
		KTEST_EXPECT_EQ(t, prom_records, 2);
		ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
		KTEST_EXPECT(t, strstr(text, "device ktc0 entered promiscuous mode"));
		KTEST_EXPECT(t, strstr(text, "device ktc0 left promiscuous mode"));
		dev_close(dev);
	}
	audit_record_watch = nullptr;
	audit_enabled = saved_enabled;
	destroy_test_dev(dev);
}

/* ---- open failures, a refused rename, the alias ---- */

int failing_open_err;

int failing_open(struct net_device *)
{
	return failing_open_err;
}

constinit const struct net_device_ops failing_open_ops = {
	.ndo_uninit = test_uninit,
	.ndo_open = failing_open,
	.ndo_start_xmit = test_xmit,
	.ndo_set_mac_address = eth_mac_addr,
};

/* Hardware addresses fed to the entropy pool (six bytes each). */
int address_feeds;

void count_address_feed(void *, int bytes, unsigned long)
{
	if (bytes == ETH_ALEN)
		address_feeds++;
}

void failing_open_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &failing_open_ops;
}

void refused_changes_leave_the_device_as_it_was(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "ktf0", NET_NAME_USER, failing_open_setup);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	static Recorder r;
	recorder_init(&r, "ktf");
	KTEST_ASSERT(t, register_netdevice_notifier(&r.nb) == 0);

	/* Refused by a subscriber, failed by the driver: closed, nothing announced as up. */
	r.n = 0;
	r.refuse_event = NETDEV_PRE_UP;
	{
		RtnlGuard rtnl;
		unsigned int before = dev->flags;
		KTEST_EXPECT_EQ(t, dev_open(dev), -EADDRINUSE);
		KTEST_EXPECT_EQ(t, dev_change_flags(dev, before | IFF_UP), -EADDRINUSE);
		KTEST_EXPECT_EQ(t, dev->flags, before);
		KTEST_EXPECT(t, !netif_running(dev));
		r.refuse_event = 0;
		failing_open_err = -EIO;
		KTEST_EXPECT_EQ(t, dev_open(dev), -EIO);
		KTEST_EXPECT_EQ(t, dev->flags, before);
		KTEST_EXPECT(t, !netif_running(dev));
		failing_open_err = 0;
		/* Closing a device that is down sends nothing. */
		KTEST_EXPECT_EQ(t, dev_close(dev), 0);
	}
	EXPECT_EVENTS(t, r, NETDEV_PRE_UP, NETDEV_PRE_UP, NETDEV_PRE_UP);

	/* An open and an address change feed the address to the entropy pool. */
	address_feeds = 0;
	KTEST_ASSERT(t, register_trace_add_device_randomness(count_address_feed, nullptr) == 0);
	{
		RtnlGuard rtnl;
		struct sockaddr sa = {};
		sa.sa_family = dev->type;
		sa.sa_data[0] = 0x02;
		sa.sa_data[5] = 0x41;
		KTEST_EXPECT_EQ(t, dev_open(dev), 0);
		int after_open = address_feeds;
		KTEST_EXPECT(t, after_open >= 1);
		dev_close(dev);
		KTEST_EXPECT_EQ(t, dev_set_mac_address(dev, &sa), 0);
		KTEST_EXPECT(t, address_feeds > after_open);
	}
	unregister_trace_add_device_randomness(count_address_feed, nullptr);
	r.n = 0;

	/* A rename refused by a subscriber: the old name everywhere, the new one free. */
	r.n = 0;
	r.refuse_event = NETDEV_CHANGENAME;
	r.seen_refusable = 0;
	r.refuse_after = 0;
	u64 seq = ktest_log::seq_now();
	{
		RtnlGuard rtnl;
		KTEST_EXPECT_EQ(t, dev_change_name(dev, "ktf7"), -EADDRINUSE);
		KTEST_EXPECT(t, !strcmp(dev->name, "ktf0"));
		KTEST_EXPECT(t, !strcmp(dev_name(&dev->dev), "ktf0"));
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktf0") == dev);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktf7") == nullptr);
		KTEST_EXPECT_EQ(t, dev->name_assign_type, NET_NAME_USER);
	}
	/* The undo is announced too; its refusal is only logged. */
	EXPECT_EVENTS(t, r, NETDEV_CHANGENAME, NETDEV_CHANGENAME);
	static char text[2048], dict[128];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "ktf0: name change rollback failed: -98"));
	r.n = 0;
	r.refuse_event = 0;
	{
		RtnlGuard rtnl;
		static const struct {
			const char *name;
			int ret;
			const char *now;
		} names[] = {
			{ "", -EINVAL, "ktf0" },	  { ".", -EINVAL, "ktf0" },
			{ "..", -EINVAL, "ktf0" },	  { "k/f", -EINVAL, "ktf0" },
			{ "k:f", -EINVAL, "ktf0" },	  { "k f", -EINVAL, "ktf0" },
			{ "ktf4567890123456", -EINVAL, "ktf0" }, { "ktf0", 0, "ktf0" },
			{ "ktf%d", 1, "ktf1" },	  { "ktf%d", 0, "ktf0" },
		};
		for (const auto &c : names) {
			int ret = dev_change_name(dev, c.name);
			if (ret != c.ret || strcmp(dev->name, c.now))
				ktest_fail(t, __FILE__, __LINE__, "rename to \"%s\": %d, now %s", c.name, ret, dev->name);
		}
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktf0") == dev);
		KTEST_EXPECT(t, __dev_get_by_name(&init_net, "ktf1") == nullptr);
	}
	EXPECT_EVENTS(t, r, NETDEV_CHANGENAME, NETDEV_CHANGENAME);

	/* The alias: 255 bytes are stored, 256 refused, an early NUL ends it, 0 clears it. */
	{
		RtnlGuard rtnl;
		static char alias[IFALIASZ + 1];
		memset(alias, 'a', sizeof(alias) - 1);
		KTEST_EXPECT_EQ(t, dev_set_alias(dev, alias, IFALIASZ - 1), IFALIASZ - 1);
		KTEST_EXPECT_EQ(t, strlen(dev->ifalias), IFALIASZ - 1);
		KTEST_EXPECT_EQ(t, dev_set_alias(dev, alias, IFALIASZ), -EINVAL);
		KTEST_EXPECT_EQ(t, strlen(dev->ifalias), IFALIASZ - 1);
		KTEST_EXPECT_EQ(t, dev_set_alias(dev, "up\0link", 7), 7);
		KTEST_EXPECT(t, !strcmp(dev->ifalias, "up"));
		/* An unterminated text ending at the last byte of a mapping is read no further. */
		char *page = (char *)vmalloc(PAGE_SIZE);
		KTEST_ASSERT(t, page);
		memcpy(page + PAGE_SIZE - 7, "linkone", 7);
		KTEST_EXPECT_EQ(t, dev_set_alias(dev, page + PAGE_SIZE - 7, 7), 7);
		KTEST_EXPECT(t, !strcmp(dev->ifalias, "linkone"));
		vfree(page);
		KTEST_EXPECT_EQ(t, dev_set_alias(dev, "x", 0), 0);
		KTEST_EXPECT(t, dev->ifalias == nullptr);
		/* Without the driver's operations. */
		KTEST_EXPECT_EQ(t, dev_change_carrier(dev, false), -EOPNOTSUPP);
		KTEST_EXPECT_EQ(t, dev_change_proto_down(dev, true), -EOPNOTSUPP);
	}
	unregister_netdevice_notifier(&r.nb);
	destroy_test_dev(dev);
}

/* ---- processors going away under traffic ---- */

Catch hotplug_catch;

int send_to_loopback(void *)
{
	struct net_device *lo = init_net.loopback_dev;

	while (!kthread_should_stop()) {
		struct sk_buff *skb = test_frame(lo, 32);
		if (skb)
			dev_queue_xmit(skb);
		if (need_resched())
			schedule_timeout_uninterruptible(1);
	}
	return 0;
}

void backlogs_survive_processors_going_away(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	struct net_device *lo = init_net.loopback_dev;
	bool was_up = lo->flags & IFF_UP;
	{
		RtnlGuard rtnl;
		dev_open(lo);
	}
	memset(&hotplug_catch, 0, sizeof(hotplug_catch));
	hotplug_catch.pt.type = eth_htons(TEST_PROTO);
	hotplug_catch.pt.func = catch_frame;
	dev_add_pack(&hotplug_catch.pt);

	struct rtnl_link_stats64 before, after;
	dev_get_stats(lo, &before);
	struct task_struct *k = kthread_run(send_to_loopback, nullptr, "ktnd_sender");
	KTEST_ASSERT(t, !IS_ERR(k));
	int downs = 0;
	for (int round = 0; round < 4; round++) {
		unsigned int cpu = 1 + (unsigned int)round % (num_possible_cpus() - 1);

		msleep(50);
		if (cpu_down(cpu) == 0) {
			downs++;
			msleep(50);
			KTEST_EXPECT_EQ(t, cpu_up(cpu), 0);
		}
	}
	kthread_stop(k);
	/* Every frame the backlogs took is delivered, wherever it waited. */
	dev_get_stats(lo, &after);
	u64 accepted = after.rx_packets - before.rx_packets;
	for (int i = 0; i < 200 && (u64)atomic_read(&hotplug_catch.frames) < accepted; i++)
		msleep(10);
	KTEST_EXPECT(t, downs > 0);
	KTEST_EXPECT(t, accepted > 0);
	KTEST_EXPECT_EQ(t, (u64)atomic_read(&hotplug_catch.frames), accepted);
	dev_remove_pack(&hotplug_catch.pt);
	if (!was_up) {
		RtnlGuard rtnl;
		dev_close(lo);
	}
}

/* ---- registration racing readers ---- */

/*
 * Readers of /proc/net/dev, of the devices by index, and of /sys/class/net
 * (its listing and the attributes of each test device in it) while devices
 * come and go. "lo" never leaves, so every listing must name it.
 */
struct Reader {
	bool sysfs;
	atomic_t reads;
	atomic_t bad; /* a listing without lo, /proc/net/dev without its header */
	atomic_t lookups;
	atomic_t attrs; /* test devices' attributes read */
	char buf[4096];
};

struct NetLister {
	struct dir_context ctx;
	bool lo;
	int n;
	char names[8][IFNAMSIZ];
};

int net_list_actor(struct dir_context *ctx, const char *name, int namlen, loff_t, u64, unsigned int)
{
	auto *l = container_of(ctx, NetLister, ctx);
	if (namlen == 2 && !memcmp(name, "lo", 2))
		l->lo = true;
	if (namlen > 3 && namlen < IFNAMSIZ && !memcmp(name, "kts", 3) && l->n < 8) {
		memcpy(l->names[l->n], name, (size_t)namlen);
		l->names[l->n++][namlen] = 0;
	}
	return 0;
}

void read_sysfs_devices(Reader *r)
{
	struct file *dir = ktest_sysfs::open_at("class/net", O_RDONLY | O_DIRECTORY);
	if (IS_ERR(dir)) {
		atomic_inc(&r->bad);
		return;
	}
	NetLister l = {};
	l.ctx.actor = net_list_actor;
	int err = iterate_dir(dir, &l.ctx);
	fput(dir);
	if (err < 0 || !l.lo)
		atomic_inc(&r->bad);
	/* The devices listed may be gone by now: a failed read is no fault, a read is a use. */
	static const char *const files[] = { "ifindex", "operstate", "statistics/tx_packets", "mtu" };
	for (int i = 0; i < l.n; i++)
		for (const char *f : files) {
			char rel[64];
			snprintf(rel, sizeof(rel), "class/net/%s/%s", l.names[i], f);
			if (ktest_sysfs::read_at(rel, r->buf, sizeof(r->buf)) > 0)
				atomic_inc(&r->attrs);
		}
}

int read_devices(void *arg)
{
	auto *r = (Reader *)arg;

	while (!kthread_should_stop()) {
		if (r->sysfs) {
			read_sysfs_devices(r);
		} else {
			ktest_procfs::read("net/dev", r->buf, sizeof(r->buf), false);
			if (strncmp(r->buf, "Inter-|", 7) || !strstr(r->buf, "    lo:"))
				atomic_inc(&r->bad);
			for (int idx = 1; idx < 64; idx++) {
				struct net_device *dev = dev_get_by_index(&init_net, idx);
				if (!dev)
					continue;
				struct rtnl_link_stats64 st;
				char name[IFNAMSIZ];
				dev_get_stats(dev, &st);
				netdev_get_name(&init_net, name, idx);
				dev_put(dev);
				atomic_inc(&r->lookups);
			}
		}
		atomic_inc(&r->reads);
		schedule_timeout_uninterruptible(1);
	}
	return 0;
}

/*
 * Rounds of three devices registered (one opened) and unregistered in one
 * batch for ms milliseconds (and at least four), with two readers of
 * /proc/net/dev and two of /sys/class/net running all along; attrs_read
 * gets how many attributes of the test devices the sysfs readers read.
 */
void race_registration(struct ktest *t, unsigned long ms, int *attrs_read)
{
	static Reader readers[4];
	struct task_struct *k[4];

	KTEST_ASSERT(t, ktest_sysfs::mounted());
	for (int i = 0; i < 4; i++) {
		memset(&readers[i], 0, sizeof(readers[i]));
		readers[i].sysfs = i & 1;
		k[i] = kthread_run(read_devices, &readers[i], "ktnd_reader%d", i);
		KTEST_ASSERT(t, !IS_ERR(k[i]));
	}
	unsigned long end = jiffies + msecs_to_jiffies(ms);
	unsigned long slowest = 0;
	int rounds = 0;
	while (time_before(jiffies, end) || rounds < 4) {
		struct net_device *devs[3];
		int n = 0;

		for (auto &d : devs) {
			d = register_test_dev("kts%d");
			if (d)
				n++;
		}
		KTEST_EXPECT_EQ(t, n, 3);
		{
			RtnlGuard rtnl;
			if (devs[0])
				dev_open(devs[0]);
		}
		/* Give the readers a moment with the devices there. */
		if (rounds % 8 == 0)
			schedule_timeout_uninterruptible(1);
		unsigned long start = jiffies;
		{
			LIST_HEAD(kill);

			rtnl_lock();
			for (auto *d : devs)
				if (d)
					unregister_netdevice_queue(d, &kill);
			unregister_netdevice_many(&kill);
			rtnl_unlock(); /* completes the batch */
		}
		if (jiffies - start > slowest)
			slowest = jiffies - start;
		for (auto *d : devs)
			if (d) {
				KTEST_EXPECT_EQ(t, d->reg_state, NETREG_UNREGISTERED);
				free_netdev(d);
			}
		rounds++;
	}
	for (auto *task : k)
		kthread_stop(task);
	/* Readers hold references only briefly: no unregistration waited long enough to warn. */
	KTEST_EXPECT(t, slowest < msecs_to_jiffies(10000));
	for (auto &r : readers) {
		KTEST_EXPECT(t, atomic_read(&r.reads) > 0);
		KTEST_EXPECT_EQ(t, atomic_read(&r.bad), 0);
	}
	KTEST_EXPECT(t, dev_get_by_name(&init_net, "kts0") == nullptr);
	KTEST_EXPECT(t, !ktest_sysfs::exists("class/net/kts0"));
	int attrs = atomic_read(&readers[1].attrs) + atomic_read(&readers[3].attrs);
	pr_info("ktest: netdev: %d rounds, %d listings of /sys/class/net, %d attributes of its test devices read, "
		"slowest batch %lu jiffies\n",
		rounds, atomic_read(&readers[1].reads) + atomic_read(&readers[3].reads), attrs, slowest);
	*attrs_read = attrs;
}

void registration_races_readers(struct ktest *t)
{
	/* A second and a half of rounds, and a few whatever the host's load makes of the time. */
	int attrs;
	race_registration(t, 1500, &attrs);
}

/* The same for the soak's length (a minute unless "uprog_soak=" says otherwise). */
void registration_races_readers_soak(struct ktest *t)
{
	if (!ktest_named("netdev_soak"))
		KTEST_SKIP(t, "a soak: run it by name");
	/* A minute of rounds reads the test devices' files many times over. */
	int attrs = 0;
	race_registration(t, 1000ul * ktest_uprog::soak_seconds(), &attrs);
	KTEST_EXPECT(t, attrs > 0);
}

/* ---- a polled device of the test's own ---- */

/*
 * The device's "ring" is a queue the test fills; its poll hands at most the
 * budget of packets on, in ring order, or (flooding) makes up a fresh packet
 * for every unit of budget, so that it never runs dry.
 */
struct polled_dev {
	struct napi_struct napi;
	struct sk_buff_head ring;
	bool flood;
	bool hold_one;         /* every poll leaves one packet held for merging */
	int most_held;         /* most packets found held when a poll began */
	unsigned int slow_us;
	atomic_t polls;
	atomic_t inside;
	atomic_t overlaps;     /* polls begun while another was inside */
	atomic_t zero_polls;   /* polls with no budget (netpoll's) */
	atomic_t delivered;
	int most;              /* most packets one poll handed on */
	int out_of_order;
	int next_seq;
};

polled_dev *polled_of(struct napi_struct *n)
{
	return container_of(n, polled_dev, napi);
}

int polled_poll(struct napi_struct *n, int budget)
{
	polled_dev *pd = polled_of(n);
	int work = 0;

	if (atomic_inc_return(&pd->inside) > 1)
		atomic_inc(&pd->overlaps);
	atomic_inc(&pd->polls);
	if (!budget)
		atomic_inc(&pd->zero_polls);
	if (pd->slow_us)
		udelay(pd->slow_us);
	if ((int)n->gro_count > pd->most_held)
		pd->most_held = (int)n->gro_count;
	if (pd->hold_one) {
		/* As a driver's merge would leave it: held alone, dispatched as it is when flushed. */
		struct sk_buff *skb = alloc_skb(64, GFP_ATOMIC);
		if (skb) {
			skb->dev = n->dev;
			NAPI_GRO_CB(skb)->count = 1;
			skb->next = n->gro_list;
			n->gro_list = skb;
			n->gro_count++;
		}
	}
	while (work < budget) {
		if (pd->flood) {
			work++;
			continue;
		}
		struct sk_buff *skb = skb_dequeue(&pd->ring);
		if (!skb)
			break;
		int seq;
		memcpy(&seq, skb->data, sizeof(seq));
		if (seq != pd->next_seq)
			pd->out_of_order++;
		pd->next_seq = seq + 1;
		dev_kfree_skb_any(skb);
		work++;
		atomic_inc(&pd->delivered);
	}
	if (work > pd->most)
		pd->most = work;
	atomic_dec(&pd->inside);
	if (work < budget)
		napi_complete_done(n, work);
	return work;
}

struct net_device *polled_device(const char *name, int weight, unsigned long extra_state = 0,
			       void (*setup)(struct net_device *) = test_setup)
{
	struct net_device *dev = alloc_netdev(sizeof(polled_dev), name, NET_NAME_USER, setup);
	if (!dev)
		return nullptr;
	polled_dev *pd = (polled_dev *)netdev_priv(dev);
	skb_queue_head_init(&pd->ring);
	pd->napi.state = extra_state;
	netif_napi_add(dev, &pd->napi, polled_poll, weight);
	return dev;
}

void polled_kick(polled_dev *pd)
{
	BhDisableGuard bh;
	napi_schedule(&pd->napi);
}

bool wait_for(atomic_t *v, int want, unsigned int ms)
{
	while (atomic_read(v) < want && ms--)
		msleep(1);
	return atomic_read(v) >= want;
}

void napi_contexts_start_disabled_and_take_identifiers(struct ktest *t)
{
	struct net_device *a = polled_device("ktp0", 16);
	struct net_device *b = polled_device("ktp1", 16);
	struct net_device *quiet = polled_device("ktp2", 16, 1UL << NAPI_STATE_NO_BUSY_POLL);
	KTEST_ASSERT(t, a && b && quiet);
	struct napi_struct *na = &((polled_dev *)netdev_priv(a))->napi;
	struct napi_struct *nb = &((polled_dev *)netdev_priv(b))->napi;
	struct napi_struct *nq = &((polled_dev *)netdev_priv(quiet))->napi;

	/* Created disabled: nobody may schedule them until the driver enables them. */
	KTEST_EXPECT(t, test_bit(NAPI_STATE_SCHED, &na->state));
	KTEST_EXPECT(t, !napi_schedule_prep(na));
	KTEST_EXPECT(t, list_empty(&na->poll_list));
	KTEST_EXPECT(t, a->napi_list.next == &na->dev_list);

	/* Identifiers start above the processor numbers and are handed out in turn. */
	KTEST_EXPECT(t, na->napi_id >= MIN_NAPI_ID);
	KTEST_EXPECT_EQ(t, nb->napi_id, na->napi_id + 1);
	KTEST_EXPECT(t, !test_bit(NAPI_STATE_HASHED, &nq->state));
	KTEST_EXPECT_EQ(t, nq->napi_id, 0);
	rcu_read_lock();
	KTEST_EXPECT(t, napi_by_id(na->napi_id) == na);
	KTEST_EXPECT(t, napi_by_id(nb->napi_id) == nb);
	KTEST_EXPECT(t, napi_by_id(0) == nullptr);
	rcu_read_unlock();

	/* Enabled: scheduling wins once; a disable takes it back. */
	napi_enable(na);
	KTEST_EXPECT(t, !test_bit(NAPI_STATE_SCHED, &na->state));
	KTEST_EXPECT(t, napi_schedule_prep(na));
	KTEST_EXPECT(t, !napi_schedule_prep(na));
	napi_complete_done(na, 0);
	KTEST_EXPECT(t, !test_bit(NAPI_STATE_SCHED, &na->state));
	napi_disable(na);
	KTEST_EXPECT(t, test_bit(NAPI_STATE_SCHED, &na->state));
	KTEST_EXPECT(t, test_bit(NAPI_STATE_NPSVC, &na->state));
	KTEST_EXPECT(t, !napi_disable_pending(na));
	KTEST_EXPECT(t, !napi_schedule(na));

	/* Detached: no longer found; the identifier table forgets it once. */
	unsigned int id = nb->napi_id;
	netif_napi_del(nb);
	KTEST_EXPECT(t, list_empty(&b->napi_list));
	KTEST_EXPECT(t, !napi_hash_del(nb));
	rcu_read_lock();
	KTEST_EXPECT(t, napi_by_id(id) == nullptr);
	rcu_read_unlock();
	/* A fresh context never reuses an identifier still held. */
	netif_napi_add(b, nb, polled_poll, 16);
	KTEST_EXPECT(t, nb->napi_id > id);
	uint32_t held = na->napi_id;
	free_netdev(a);
	free_netdev(b);
	free_netdev(quiet);
	rcu_read_lock();
	KTEST_EXPECT(t, napi_by_id(held) == nullptr);
	rcu_read_unlock();
}

void napi_polls_in_order_within_the_weight(struct ktest *t)
{
	static const struct {
		int weight, packets;
	} cases[] = { { 1, 5 }, { 4, 50 }, { 4, 48 }, { 16, 300 }, { 64, 1000 } };

	for (const auto &c : cases) {
		char name[32];
		snprintf(name, sizeof(name), "weight %d, %d packets", c.weight, c.packets);
		struct net_device *dev = polled_device("ktp%d", c.weight);
		KTEST_ASSERT(t, dev);
		polled_dev *pd = (polled_dev *)netdev_priv(dev);
		napi_enable(&pd->napi);
		int queued = 0;
		for (int seq = 0; seq < c.packets; seq++) {
			struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
			if (!skb)
				break;
			memcpy(skb_put(skb, sizeof(seq)), &seq, sizeof(seq));
			skb_queue_tail(&pd->ring, skb);
			queued++;
		}
		KTEST_CASE_EQ(t, name, queued, c.packets);
		polled_kick(pd);
		KTEST_EXPECT(t, wait_for(&pd->delivered, c.packets, 5000));
		/* The last poll, short of the weight, completes the context. */
		KTEST_EXPECT(t, wait_for(&pd->polls, c.packets / c.weight + 1, 1000));
		msleep(2);
		KTEST_CASE_EQ(t, name, atomic_read(&pd->delivered), c.packets);
		KTEST_CASE_EQ(t, name, pd->out_of_order, 0);
		KTEST_CASE_EQ(t, name, pd->most, c.weight);
		KTEST_CASE_EQ(t, name, atomic_read(&pd->polls), c.packets / c.weight + 1);
		KTEST_CASE_EQ(t, name, test_bit(NAPI_STATE_SCHED, &pd->napi.state), false);
		KTEST_CASE_EQ(t, name, list_empty(&pd->napi.poll_list), true);
		napi_disable(&pd->napi);
		free_netdev(dev);
	}
}

void napi_disable_waits_for_a_running_poll(struct ktest *t)
{
	/* A flooded context uses its whole weight every time: only the pending disable stops it. */
	struct net_device *dev = polled_device("ktp%d", 8);
	KTEST_ASSERT(t, dev);
	polled_dev *pd = (polled_dev *)netdev_priv(dev);
	pd->flood = true;
	pd->slow_us = 200;
	napi_enable(&pd->napi);
	polled_kick(pd);
	KTEST_EXPECT(t, wait_for(&pd->polls, 20, 5000));
	napi_disable(&pd->napi);
	KTEST_EXPECT_EQ(t, atomic_read(&pd->inside), 0);
	KTEST_EXPECT(t, list_empty(&pd->napi.poll_list));
	KTEST_EXPECT(t, test_bit(NAPI_STATE_SCHED, &pd->napi.state));
	int polls = atomic_read(&pd->polls);
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&pd->polls), polls);
	/* Enabled again, it floods again until disabled. */
	napi_enable(&pd->napi);
	polled_kick(pd);
	KTEST_EXPECT(t, wait_for(&pd->polls, polls + 5, 5000));
	napi_disable(&pd->napi);
	KTEST_EXPECT_EQ(t, atomic_read(&pd->inside), 0);
	free_netdev(dev);
}

/*
 * A context that uses its whole weight every time is polled again and
 * again without completing: what it held for merging goes up after each
 * such poll, not only when it finally completes.
 */
void napi_full_polls_flush_what_they_hold(struct ktest *t)
{
	struct net_device *dev = polled_device("ktp%d", 8);
	KTEST_ASSERT(t, dev);
	polled_dev *pd = (polled_dev *)netdev_priv(dev);
	pd->flood = true;
	pd->hold_one = true;
	napi_enable(&pd->napi);
	polled_kick(pd);
	KTEST_EXPECT(t, wait_for(&pd->polls, 20, 5000));
	napi_disable(&pd->napi);
	const int polls = atomic_read(&pd->polls);
	KTEST_EXPECT_EQ(t, pd->most_held, 0);
	KTEST_EXPECT(t, pd->napi.gro_list == nullptr);
	/* Every held packet went up (and was dropped: nobody takes it). */
	KTEST_EXPECT_EQ(t, atomic_long_read(&dev->rx_dropped), (long)polls);
	free_netdev(dev);
}

void napi_held_packets_wait_only_for_the_flush_timer(struct ktest *t)
{
	static const struct {
		const char *name;
		int work_done;
		unsigned long timeout_ns;
		bool held;
	} cases[] = {
		{ "no timeout", 3, 0, false },
		{ "nothing done flushes at once", 0, 50000000, false },
		{ "work done waits for the timer", 3, 50000000, true },
	};

	for (const auto &c : cases) {
		struct net_device *dev = polled_device("ktp%d", 16);
		KTEST_ASSERT(t, dev);
		polled_dev *pd = (polled_dev *)netdev_priv(dev);
		dev->gro_flush_timeout = c.timeout_ns;
		napi_enable(&pd->napi);
		/* Two packets held newest first, as a poll would leave them. */
		for (int i = 0; i < 2; i++) {
			struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
			KTEST_ASSERT(t, skb);
			skb->dev = dev;
			/* Held alone: completing it dispatches it as it is. */
			NAPI_GRO_CB(skb)->count = 1;
			skb->next = pd->napi.gro_list;
			pd->napi.gro_list = skb;
			pd->napi.gro_count++;
		}
		KTEST_ASSERT(t, napi_schedule_prep(&pd->napi));
		{
			BhDisableGuard bh;
			napi_complete_done(&pd->napi, c.work_done);
		}
		KTEST_CASE_EQ(t, c.name, test_bit(NAPI_STATE_SCHED, &pd->napi.state), false);
		KTEST_CASE_EQ(t, c.name, pd->napi.gro_list != nullptr, c.held);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&dev->rx_dropped), c.held ? 0 : 2);
		/* The timer schedules the context; its poll completes it and the packets go up (no handler takes them). */
		for (int ms = 0; ms < 1000 && READ_ONCE(pd->napi.gro_list); ms++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, pd->napi.gro_list == nullptr, true);
		KTEST_CASE_EQ(t, c.name, atomic_read(&pd->polls), c.held ? 1 : 0);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&dev->rx_dropped), 2);
		napi_disable(&pd->napi);
		free_netdev(dev);
	}
}

/* ---- netpoll and the softirq polling one context ---- */

void quiet_poll_controller(struct net_device *) {}

constinit const struct net_device_ops netpolled_ops = {
	.ndo_start_xmit = test_xmit,
	.ndo_poll_controller = quiet_poll_controller,
};

void netpolled_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &netpolled_ops;
}

struct NetpollRacer {
	struct net_device *dev;
	atomic_t rounds;
};

int netpoll_the_device(void *arg)
{
	auto *r = (NetpollRacer *)arg;

	while (!kthread_should_stop()) {
		{
			BhDisableGuard bh;
			rcu_read_lock();
			netpoll_poll_dev(r->dev);
			rcu_read_unlock();
		}
		atomic_inc(&r->rounds);
		cpu_relax();
		if (need_resched())
			schedule();
	}
	return 0;
}

/*
 * A device with netpoll set up: netpoll polls its scheduled context from
 * another processor while the receive softirq keeps polling it too. The
 * two never poll the context at the same time.
 */
void napi_softirq_and_netpoll_poll_in_turn(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	struct net_device *dev = polled_device("ktnp%d", 8, 0, netpolled_setup);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	testnet_no_ipv6(dev);
	polled_dev *pd = (polled_dev *)netdev_priv(dev);
	struct netpoll np = {};
	np.name = "ktnp";
	char config[64];
	snprintf(config, sizeof(config), "6665@10.0.0.1/%s,6666@10.0.0.2/02:00:00:00:00:07", dev->name);
	KTEST_ASSERT(t, netpoll_parse_options(&np, config) == 0);
	KTEST_ASSERT(t, netpoll_setup(&np) == 0);

	pd->flood = true;
	pd->slow_us = 100;
	napi_enable(&pd->napi);
	polled_kick(pd);
	NetpollRacer r = { dev, {} };
	atomic_set(&r.rounds, 0);
	struct task_struct *k = kthread_create(netpoll_the_device, &r, "ktnp_racer");
	KTEST_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, (raw_smp_processor_id() + 1) % num_online_cpus());
	wake_up_process(k);
	KTEST_EXPECT(t, wait_for(&pd->polls, 500, 5000));
	kthread_stop(k);
	napi_disable(&pd->napi);
	KTEST_EXPECT(t, atomic_read(&r.rounds) > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&pd->overlaps), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&pd->inside), 0);
	netpoll_cleanup(&np);
	unregister_netdev(dev);
	free_netdev(dev);
}

/* ---- busy polling from a socket ---- */

/* A polled device whose poll hands its ring's packets straight to one socket's receive queue. */
struct busy_dev {
	struct napi_struct napi;
	struct sk_buff_head ring;
	struct sock *to;
	atomic_t polls;
};

int busy_dev_poll(struct napi_struct *n, int budget)
{
	busy_dev *bd = container_of(n, busy_dev, napi);
	int work = 0;

	atomic_inc(&bd->polls);
	while (work < budget) {
		struct sk_buff *skb = skb_dequeue(&bd->ring);
		if (!skb)
			break;
		skb_queue_tail(&bd->to->sk_receive_queue, skb);
		work++;
	}
	if (work < budget)
		napi_complete_done(n, work);
	return work;
}

/*
 * A packet waits on the device's ring, nothing has scheduled the device:
 * only a socket with a busy-poll time and a known device queue polls that
 * queue itself, once, from a non-blocking read or from poll when the
 * caller asks for busy polling, and finds the packet; the others see an
 * empty queue and leave the device alone.
 */
void sockets_busy_poll_their_device_queue(struct ktest *t)
{
	enum How { BY_READ, BY_BUSY_POLL, BY_PLAIN_POLL };
	static const struct {
		const char *name;
		unsigned int ll_usec; /* SO_BUSY_POLL */
		bool queue_known;     /* the socket knows its device queue */
		How how;
		bool polled;
	} cases[] = {
		{ "busy-poll time set: a non-blocking read polls once", 50, true, BY_READ, true },
		{ "no busy-poll time: the read finds nothing", 0, true, BY_READ, false },
		{ "no device queue known: nothing to poll", 50, false, BY_READ, false },
		{ "poll asking for busy polling polls first", 50, true, BY_BUSY_POLL, true },
		{ "poll not asking for it leaves the device alone", 50, true, BY_PLAIN_POLL, false },
		{ "poll without a busy-poll time", 0, true, BY_BUSY_POLL, false },
	};
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	const atomic_long_t *busy_rx = &tn.net()->ipv4.net_statistics.mibs[VARNO_MIB_BUSYPOLLRXPACKETS];

	for (const auto &c : cases) {
		struct net_device *dev = alloc_netdev(sizeof(busy_dev), "ktbp%d", NET_NAME_USER, test_setup);
		KTEST_ASSERT(t, dev);
		busy_dev *bd = (busy_dev *)netdev_priv(dev);
		skb_queue_head_init(&bd->ring);
		netif_napi_add(dev, &bd->napi, busy_dev_poll, 16);
		napi_enable(&bd->napi);
		struct socket *sock = nullptr;
		KTEST_ASSERT(t, sock_create_kern(tn.net(), AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
		struct file *file = sock_alloc_file(sock, 0, nullptr);
		KTEST_ASSERT(t, !IS_ERR(file));
		struct sock *sk = sock->sk;
		bd->to = sk;
		int val = (int)c.ll_usec;
		KTEST_CASE_EQ(t, c.name, kernel_setsockopt(sock, SOL_SOCKET, SO_BUSY_POLL, (char *)&val, sizeof(val)), 0);
		/* Where the receive path would have noted the context its last packet came through. */
		sk->sk_napi_id = c.queue_known ? bd->napi.napi_id : 0;
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		memcpy(skb_put(skb, 4), "busy", 4);
		skb_queue_tail(&bd->ring, skb);
		const long rx_before = atomic_long_read(busy_rx);

		bool got = false;
		if (c.how == BY_READ) {
			int err = 0;
			struct sk_buff *in = skb_recv_datagram(sk, 0, 1, &err);
			got = in && in->len == 4 && !memcmp(in->data, "busy", 4);
			if (in)
				kfree_skb(in);
			else
				KTEST_CASE_EQ(t, c.name, err, -EAGAIN);
		} else {
			poll_table pt;
			init_poll_funcptr(&pt, nullptr);
			pt._key = POLLIN | (c.how == BY_BUSY_POLL ? POLL_BUSY_LOOP : 0);
			const unsigned int mask = file->f_op->poll(file, &pt);
			got = mask & POLLIN;
			/* The bit tells the caller the socket may busy-poll, asked for or not. */
			KTEST_CASE_EQ(t, c.name, (mask & POLL_BUSY_LOOP) != 0, c.ll_usec && c.queue_known);
		}
		KTEST_CASE_EQ(t, c.name, got, c.polled);
		KTEST_CASE_EQ(t, c.name, atomic_read(&bd->polls), c.polled ? 1 : 0);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(busy_rx) - rx_before, c.polled ? 1L : 0L);
		KTEST_CASE_EQ(t, c.name, skb_queue_len(&bd->ring), c.polled ? 0u : 1u);
		/* Polled to the end of its ring, the device was completed by its poll. */
		KTEST_CASE_EQ(t, c.name, test_bit(NAPI_STATE_SCHED, &bd->napi.state), false);

		fput(file);
		flush_delayed_fput();
		skb_queue_purge(&bd->ring);
		napi_disable(&bd->napi);
		free_netdev(dev);
	}
}

struct BusySignalled {
	struct sock *sk;
	bool found;
	struct completion done;
};

/* Busy-polls a socket with a signal already pending, as a reader interrupted in its wait. */
int busy_poll_signalled(void *arg)
{
	auto *b = (BusySignalled *)arg;

	allow_signal(SIGUSR1);
	send_sig(SIGUSR1, current, 0);
	b->found = sk_busy_loop(b->sk, 0);
	flush_signals(current);
	complete(&b->done);
	return 0;
}

/*
 * A blocking busy poll with nothing arriving polls until its time is up,
 * unless a signal comes: then it stops at once, as a sleeping reader
 * would wake, with its long busy-poll time unspent.
 */
void busy_polling_stops_for_a_signal(struct ktest *t)
{
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	struct net_device *dev = alloc_netdev(sizeof(busy_dev), "ktbp%d", NET_NAME_USER, test_setup);
	KTEST_ASSERT(t, dev);
	busy_dev *bd = (busy_dev *)netdev_priv(dev);
	skb_queue_head_init(&bd->ring);
	netif_napi_add(dev, &bd->napi, busy_dev_poll, 16);
	napi_enable(&bd->napi);
	struct socket *sock = nullptr;
	KTEST_ASSERT(t, sock_create_kern(tn.net(), AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
	struct sock *sk = sock->sk;
	bd->to = sk;
	int val = 5 * 1000 * 1000; /* five seconds */
	KTEST_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_SOCKET, SO_BUSY_POLL, (char *)&val, sizeof(val)), 0);
	sk->sk_napi_id = bd->napi.napi_id;

	BusySignalled b = { sk, true, {} };
	init_completion(&b.done);
	struct task_struct *k = kthread_run(busy_poll_signalled, &b, "ktbp_signal");
	KTEST_ASSERT(t, !IS_ERR(k));
	wait_for_completion(&b.done);
	KTEST_EXPECT(t, !b.found);
	/* One poll, then the pending signal ended the loop. */
	KTEST_EXPECT_EQ(t, atomic_read(&bd->polls), 1);
	KTEST_EXPECT_EQ(t, test_bit(NAPI_STATE_SCHED, &bd->napi.state), false);

	sock_release(sock);
	napi_disable(&bd->napi);
	free_netdev(dev);
}

/* ---- the receive paths note the polled context a packet came through ---- */

/*
 * Two Ethernet-like devices back to back, each in a namespace of its own.
 * What one sends waits on its peer's ring, which only the peer's polled
 * context takes in, through receive offload, as a driver's poll would.
 * While a device holds, a frame for it schedules nothing: only a reader
 * that busy-polls the device's queue picks it up.
 */
struct ring_dev {
	struct napi_struct napi;
	struct sk_buff_head ring;
	struct net_device *peer;
	bool hold;
	atomic_t polls;
};

int ring_dev_poll(struct napi_struct *n, int budget)
{
	ring_dev *rd = container_of(n, ring_dev, napi);
	int work = 0;

	atomic_inc(&rd->polls);
	while (work < budget) {
		struct sk_buff *skb = skb_dequeue(&rd->ring);
		if (!skb)
			break;
		skb->protocol = eth_type_trans(skb, n->dev);
		napi_gro_receive(n, skb);
		work++;
	}
	if (work < budget) {
		napi_complete_done(n, work);
		/* A frame queued after the ring looked empty would wait for the next one otherwise. */
		if (!READ_ONCE(rd->hold) && !skb_queue_empty(&rd->ring))
			napi_schedule(n);
	}
	return work;
}

netdev_tx_t ring_dev_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct net_device *peer = READ_ONCE(static_cast<ring_dev *>(netdev_priv(dev))->peer);

	if (!peer || !(peer->flags & IFF_UP)) {
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	ring_dev *pd = static_cast<ring_dev *>(netdev_priv(peer));
	skb_orphan(skb);
	skb_dst_drop(skb);
	skb->ignore_df = 0;
	skb_queue_tail(&pd->ring, skb);
	if (!READ_ONCE(pd->hold))
		napi_schedule(&pd->napi);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops ring_dev_ops = {
	.ndo_start_xmit = ring_dev_xmit,
};

void ring_dev_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &ring_dev_ops;
}

constexpr __be32 RING_A4[2] = { __builtin_bswap32(0x0a4d0001), __builtin_bswap32(0x0a4d0002) }; /* 10.77.0.x */
constexpr struct in6_addr RING_A6[2] = { A6(0xfd4d, 0, 0, 0, 0, 0, 0, 1), A6(0xfd4d, 0, 0, 0, 0, 0, 0, 2) };

class [[nodiscard]] RingPair {
public:
	explicit RingPair(bool v6)
	{
		if (!n_[0].net() || !n_[1].net())
			return;
		for (int i = 0; i < 2; i++) {
			dev_[i] = alloc_netdev(sizeof(ring_dev), i ? "ktnr1" : "ktnr0", NET_NAME_USER, ring_dev_setup);
			if (!dev_[i])
				return;
			skb_queue_head_init(&rd(i)->ring);
			dev_[i]->dev_addr[0] = 0x02;
			dev_[i]->dev_addr[5] = (u8)(0x40 + i);
			dev_net_set(dev_[i], n_[i].net());
			if (register_netdev(dev_[i])) {
				free_netdev(dev_[i]);
				dev_[i] = nullptr;
				return;
			}
			netif_napi_add(dev_[i], &rd(i)->napi, ring_dev_poll, 16);
			napi_enable(&rd(i)->napi);
		}
		rd(0)->peer = dev_[1];
		rd(1)->peer = dev_[0];
		for (int i = 0; i < 2; i++) {
			if (v6)
				no_probes(dev_[i], nullptr);
			else
				testnet_no_ipv6(dev_[i]);
			{
				RtnlGuard g;
				if (dev_open(dev_[i]))
					return;
			}
			if (v6 ? add_address6(n_[i].net(), dev_[i]->ifindex, RING_A6[i])
			       : add_address(n_[i].net(), dev_[i]->ifindex, RING_A4[i], 24))
				return;
		}
		ok_ = true;
	}
	~RingPair()
	{
		for (auto *d : dev_)
			if (d)
				WRITE_ONCE(static_cast<ring_dev *>(netdev_priv(d))->peer, nullptr);
		synchronize_net();
		for (int i = 0; i < 2; i++) {
			if (!dev_[i])
				continue;
			napi_disable(&rd(i)->napi);
			unregister_netdev(dev_[i]);
			skb_queue_purge(&rd(i)->ring);
			free_netdev(dev_[i]);
		}
		rcu_barrier();
	}
	RingPair(const RingPair &) = delete;
	RingPair &operator=(const RingPair &) = delete;
	bool ok() const { return ok_; }
	struct net *net(int i) const { return n_[i].net(); }
	ring_dev *rd(int i) const { return static_cast<ring_dev *>(netdev_priv(dev_[i])); }

	/* Device i stops scheduling its context: once its last poll is over, frames wait on its ring. */
	void hold(int i) const
	{
		WRITE_ONCE(rd(i)->hold, true);
		for (int ms = 0; ms < 1000 && test_bit(NAPI_STATE_SCHED, &rd(i)->napi.state); ms++)
			msleep(1);
	}

private:
	TestNet n_[2];
	struct net_device *dev_[2] = {};
	bool ok_ = false;
};

/* The address of side i of the pair, as a socket address of the family, with port. */
int ring_addr(struct sockaddr_storage *ss, bool v6, int i, u16 port)
{
	memset(ss, 0, sizeof(*ss));
	if (v6) {
		auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(ss);
		sin6->sin6_family = AF_INET6;
		sin6->sin6_addr = RING_A6[i];
		sin6->sin6_port = __builtin_bswap16(port);
		return sizeof(*sin6);
	}
	auto *sin = reinterpret_cast<struct sockaddr_in *>(ss);
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = RING_A4[i];
	sin->sin_port = __builtin_bswap16(port);
	return sizeof(*sin);
}

/* Wait (a bounded while) until sk has something to read. */
bool ring_wait_readable(struct sock *sk)
{
	for (int ms = 0; ms < 2000 && skb_queue_empty(&sk->sk_receive_queue); ms++)
		msleep(1);
	return !skb_queue_empty(&sk->sk_receive_queue);
}

/*
 * A socket that received a packet through a polled device context notes
 * that context; with a busy-poll time, a later non-blocking read on an
 * empty queue polls the device itself and finds the packet waiting on its
 * ring, which nothing else would take in. A UDP socket notes it only when
 * connected (a socket receiving from anyone is read where it is read);
 * TCP connections always do.
 */
void receive_paths_note_the_polled_context(struct ktest *t)
{
	static const struct {
		const char *name;
		bool v6;
		int type;
		bool connect; /* UDP: the receiver is connected to the sender */
		bool noted;
	} cases[] = {
		{ "UDP, connected", false, SOCK_DGRAM, true, true },
		{ "UDP, not connected", false, SOCK_DGRAM, false, false },
		{ "TCP", false, SOCK_STREAM, true, true },
		{ "UDPv6, connected", true, SOCK_DGRAM, true, true },
		{ "UDPv6, not connected", true, SOCK_DGRAM, false, false },
		{ "TCPv6", true, SOCK_STREAM, true, true },
	};
	constexpr u16 RX_PORT = 4100, TX_PORT = 4200;

	for (const auto &c : cases) {
		RingPair rp(c.v6);
		KTEST_ASSERT(t, rp.ok());
		const int family = c.v6 ? AF_INET6 : AF_INET;
		const int proto = c.type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP;
		struct socket *rx = nullptr, *tx = nullptr, *lsn = nullptr;
		struct sockaddr_storage ss;
		int len;

		KTEST_ASSERT(t, !sock_create_kern(rp.net(1), family, c.type, proto, c.type == SOCK_DGRAM ? &rx : &lsn));
		KTEST_ASSERT(t, !sock_create_kern(rp.net(0), family, c.type, proto, &tx));
		len = ring_addr(&ss, c.v6, 1, RX_PORT);
		KTEST_CASE_EQ(t, c.name, kernel_bind(c.type == SOCK_DGRAM ? rx : lsn, (struct sockaddr *)&ss, len), 0);
		len = ring_addr(&ss, c.v6, 0, TX_PORT);
		KTEST_CASE_EQ(t, c.name, kernel_bind(tx, (struct sockaddr *)&ss, len), 0);
		if (c.type == SOCK_STREAM) {
			KTEST_CASE_EQ(t, c.name, kernel_listen(lsn, 4), 0);
			len = ring_addr(&ss, c.v6, 1, RX_PORT);
			KTEST_CASE_EQ(t, c.name, kernel_connect(tx, (struct sockaddr *)&ss, len, 0), 0);
			KTEST_CASE_EQ(t, c.name, kernel_accept(lsn, &rx, 0), 0);
		} else {
			if (c.connect) {
				len = ring_addr(&ss, c.v6, 0, TX_PORT);
				KTEST_CASE_EQ(t, c.name, kernel_connect(rx, (struct sockaddr *)&ss, len, 0), 0);
			}
			len = ring_addr(&ss, c.v6, 1, RX_PORT);
			KTEST_CASE_EQ(t, c.name, kernel_connect(tx, (struct sockaddr *)&ss, len, 0), 0);
		}
		if (!rx) {
			sock_release(tx);
			sock_release(lsn);
			KTEST_ASSERT(t, rx);
		}
		char buf[8];
		struct kvec v;
		struct msghdr m;

		/*
		 * The first packets come in through the receiver's device, scheduled
		 * as usual. Two of them: accept is offered a connection's child before
		 * the segment completing its handshake has been processed, so the
		 * first may still meet a handshake being finished (a path that notes
		 * nothing); the second comes in on the established connection.
		 */
		for (int k = 0; k < 2; k++) {
			v = { const_cast<char *>("one"), 3 };
			m = {};
			KTEST_CASE_EQ(t, c.name, kernel_sendmsg(tx, &m, &v, 1, 3), 3);
			KTEST_CASE_EQ(t, c.name, ring_wait_readable(rx->sk), true);
			v = { buf, sizeof(buf) };
			m = {};
			KTEST_CASE_EQ(t, c.name, kernel_recvmsg(rx, &m, &v, 1, sizeof(buf), MSG_DONTWAIT), 3);
		}
		KTEST_CASE_EQ(t, c.name, READ_ONCE(rx->sk->sk_napi_id), c.noted ? rp.rd(1)->napi.napi_id : 0u);

		/* The second waits on the ring; only busy polling takes it in. */
		int val = 50;
		KTEST_CASE_EQ(t, c.name, kernel_setsockopt(rx, SOL_SOCKET, SO_BUSY_POLL, (char *)&val, sizeof(val)), 0);
		rp.hold(1);
		v = { const_cast<char *>("two"), 3 };
		m = {};
		KTEST_CASE_EQ(t, c.name, kernel_sendmsg(tx, &m, &v, 1, 3), 3);
		for (int ms = 0; ms < 2000 && skb_queue_empty(&rp.rd(1)->ring); ms++)
			msleep(1);
		KTEST_CASE_EQ(t, c.name, skb_queue_empty(&rp.rd(1)->ring), false);
		const int polls = atomic_read(&rp.rd(1)->polls);
		v = { buf, sizeof(buf) };
		m = {};
		memset(buf, 0, sizeof(buf));
		const int got = kernel_recvmsg(rx, &m, &v, 1, sizeof(buf), MSG_DONTWAIT);
		KTEST_CASE_EQ(t, c.name, got, c.noted ? 3 : -EAGAIN);
		if (c.noted)
			KTEST_CASE_EQ(t, c.name, memcmp(buf, "two", 3), 0);
		KTEST_CASE_EQ(t, c.name, atomic_read(&rp.rd(1)->polls) - polls, c.noted ? 1 : 0);
		if (!c.noted)
			KTEST_CASE_EQ(t, c.name, skb_queue_empty(&rp.rd(1)->ring), false);

		sock_release(rx);
		sock_release(tx);
		if (lsn)
			sock_release(lsn);
	}
}

void user_program_rtnl_link(struct ktest *t)
{
	static const char *const lines[] = {
		"rtnl_link: a new namespace has only lo, down", "rtnl_link: malformed requests",
		"rtnl_link: MTU, up and rename", "rtnl_link: device ioctls", "rtnl_link: /proc/net/dev", "rtnl_link: /sys/class/net", "rtnl_link: namespace ids",
		"rtnl_link: unprivileged read, no change", "rtnl_link: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "rtnl_link", nullptr, lines });
}

} // namespace

KTEST_SUITE(netdev, KTEST_CASE(allocation_limits), KTEST_CASE(valid_names),
	    KTEST_CASE(template_names_take_the_lowest_free_unit), KTEST_CASE(notifier_events_in_order),
	    KTEST_CASE(refusals_roll_back), KTEST_CASE(registration_failures_undo_the_driver_init),
	    KTEST_CASE(unregistration_waits_for_references),
	    KTEST_CASE(loopback_carries_frames_to_handlers), KTEST_CASE(receive_on_a_stopped_device_drops),
	    KTEST_CASE(receive_hand_off_keeps_the_callers_pin), KTEST_CASE(unclassified_frames_skip_the_taps),
	    KTEST_CASE(reserve_frames_reach_only_memory_protocols),
	    KTEST_CASE(transmit_releases_or_counts_the_route), KTEST_CASE(transmit_nesting_is_the_tasks),
	    KTEST_CASE(queue_less_devices_stop_a_loop_into_themselves),
	    KTEST_CASE(drivers_run_with_the_busy_lock_free),
	    KTEST_CASE(tags_the_device_cannot_insert_are_written_into_the_frame),
	    KTEST_CASE(address_lists_count_references), KTEST_CASE(fifo_kinds_obey_their_limits),
	    KTEST_CASE(ethernet_headers_and_limits), KTEST_CASE(pfifo_fast_bands_and_limit),
	    KTEST_CASE(features_follow_their_rules), KTEST_CASE(bulk_dequeue_keeps_another_queues_packet), KTEST_CASE(devices_move_between_namespaces),
	    KTEST_CASE(registration_races_readers), KTEST_CASE(backlogs_survive_processors_going_away),
	    KTEST_CASE(napi_contexts_start_disabled_and_take_identifiers),
	    KTEST_CASE(napi_polls_in_order_within_the_weight), KTEST_CASE(napi_disable_waits_for_a_running_poll),
	    KTEST_CASE(napi_held_packets_wait_only_for_the_flush_timer),
	    KTEST_CASE(sockets_busy_poll_their_device_queue), KTEST_CASE(receive_paths_note_the_polled_context),
	    KTEST_CASE(user_program_rtnl_link),
	    KTEST_CASE(driver_answers_end_or_continue_a_list),
	    KTEST_CASE(napi_full_polls_flush_what_they_hold), KTEST_CASE(napi_softirq_and_netpoll_poll_in_turn),
	    KTEST_CASE(taps_see_sent_frames_with_sound_headers_and_time), KTEST_CASE(busy_polling_stops_for_a_signal),
	    KTEST_CASE(a_full_backlog_refuses_one_past_its_limit),
	    KTEST_CASE(counts_never_wrap), KTEST_CASE(refused_changes_leave_the_device_as_it_was),
	    KTEST_CASE(moves_settle_taken_names_and_indexes), KTEST_CASE(link_watch_follows_the_carrier),
	    KTEST_CASE(proc_net_files_show_devices_handlers_and_processors),
	    KTEST_CASE(sysfs_files_show_and_change_settings),
	    /* Last: it keeps a work queue worker waiting for a second and a half. */
	    KTEST_CASE(link_watch_waiter_serves_its_own_event));
KTEST_SUITE(netdev_soak, KTEST_CASE(registration_races_readers_soak));
