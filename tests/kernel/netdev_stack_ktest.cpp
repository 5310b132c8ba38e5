/*
 * Stacked network devices: the rules of linking a device under another
 * (loops, second masters, links made twice), the all-depth lists and their
 * path counts, a refused change leaving the graph and sysfs as they were,
 * the master in link messages and IFLA_MASTER requests, the sysfs links;
 * VLAN-tagged frames handed to their VLAN device or left on the real one,
 * the counted VLAN id register, the presence switch and device messages;
 * LRO that an upper device goes without taken off the devices below it.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/ethtool.h>
#include <varno/etherdevice.h>
#include <varno/errno.h>
#include <varno/if_vlan.h>
#include <varno/iw_handler.h>
#include <varno/kernfs.h>
#include <varno/netdevice.h>
#include <varno/percpu.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/bottom_half.h>
#include <uapi/varno/rtnetlink.h>
#include <net/l3mdev.h>
#include <varno/inetdevice.h>
#include <net/fib_rules.h>
#include <uapi/varno/neighbour.h>
#include <varno/neighbour.h>
#include <net/dst_metadata.h>
#include "ktest_log.h"
#include "ktest_testnet.h"
#include "../../net/core/dev_internal.h"

namespace {

/* ---- devices of the test's own; a master takes slaves over IFLA_MASTER ---- */

netdev_tx_t stk_xmit(struct sk_buff *skb, struct net_device *)
{
	// The frame is consumed here and NETDEV_TX_OK reported, so the caller must not touch or
	// requeue it afterwards.
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

// Reached through the operations table when a link request names this device as IFLA_MASTER. The
// master passes itself as the private pointer of the link, and the link's own error goes straight
// back to the requester.
int stk_add_slave(struct net_device *dev, struct net_device *slave)
{
	return netdev_master_upper_dev_link(slave, dev, dev, nullptr);
}

int stk_del_slave(struct net_device *dev, struct net_device *slave)
{
	netdev_upper_dev_unlink(slave, dev);
	return 0;
}

// Counted by the two filter callbacks below, which accept whatever id they are given. They are
// globals, so a case that reads them must zero them first.
int vid_adds, vid_kills;

int stk_add_vid(struct net_device *, __be16, u16)
{
	vid_adds++;
	return 0;
}

int stk_kill_vid(struct net_device *, __be16, u16)
{
	vid_kills++;
	return 0;
}

// Has no ndo_add_slave, which is what makes a device with this table answer -EOPNOTSUPP when it is
// named as a master.
constinit const struct net_device_ops stk_ops = {
	.ndo_start_xmit = stk_xmit,
	.ndo_vlan_rx_add_vid = stk_add_vid,
	.ndo_vlan_rx_kill_vid = stk_kill_vid,
};

constinit const struct net_device_ops stk_master_ops = {
	.ndo_start_xmit = stk_xmit,
	.ndo_add_slave = stk_add_slave,
	.ndo_del_slave = stk_del_slave,
};

// The operations table is put in after ether_setup() has filled in the Ethernet defaults.
// lro_setup() builds on this function too.
void stk_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &stk_ops;
}

void stk_master_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &stk_master_ops;
}

/* Registered devices in a namespace of their own, unregistered (and unlinked first) at the end. */
class Devs {
public:
	static constexpr int N = 4;
	// Stops at the first failure without reporting it: n_ then stays below n, so a caller has to
	// check ok(n) before using operator[]. At most N devices fit in d_. Names follow the index,
	// stk0 for d[0] and so on, and the cases rely on that when they look up sysfs links.
	explicit Devs(int n, void (*setup)(struct net_device *) = stk_setup, int priv = 0)
	{
		char name[IFNAMSIZ];

		if (!net_.net())
			return;
		for (int i = 0; i < n; i++) {
			snprintf(name, sizeof(name), "stk%d", i);
			struct net_device *dev = alloc_netdev(priv, name, NET_NAME_USER, setup);
			if (!dev)
				return;
			dev_net_set(dev, net_.net());
			// A device that failed to register has not entered d_, so the destructor would not
			// find it; it is freed on the spot.
			if (register_netdev(dev)) {
				free_netdev(dev);
				return;
			}
			d_[n_++] = dev;
		}
	}
	// Takes rtnl itself, so a case must have released its own guard by then. Cases that hold one
	// to the end declare it after their Devs object, and locals are destroyed in reverse order.
	~Devs()
	{
		{
			// The guard lives in a block of its own because unregister_netdev() below takes rtnl
			// itself and would deadlock with it still held.
			RtnlGuard g;
			unlink_all();
		}
		for (int i = n_ - 1; i >= 0; i--) {
			unregister_netdev(d_[i]);
			free_netdev(d_[i]);
		}
	}
	Devs(const Devs &) = delete;
	Devs &operator=(const Devs &) = delete;
	bool ok(int n) const { return n_ == n; }
	struct net_device *operator[](int i) const { return d_[i]; }
	struct net *net() const { return net_.net(); }
	/* Takes every device out of every stack it is in (rtnl held). */
	void unlink_all()
	{
		// Unlinking changes the list being walked, so one link is removed per device and pass, and
		// passes repeat until one finds no lower device left. With 0 under 1 under 2, the first
		// pass removes both links and the second finds nothing and ends the loop.
		for (bool again = true; again;) {
			again = false;
			for (int i = 0; i < n_; i++) {
				// The walk over lower devices starts at the first entry, while the walks over
				// upper devices further down start at the list head: the two kinds of iterator
				// advance at different moments.
				struct list_head *iter = d_[i]->adj_list.lower.next;
				struct net_device *lower = netdev_lower_get_next(d_[i], &iter);
				if (lower) {
					netdev_upper_dev_unlink(lower, d_[i]);
					again = true;
				}
			}
		}
	}

private:
	// The namespace outlives the devices in it: the destructor's body unregisters them before this
	// member is destroyed.
	TestNet net_;
	struct net_device *d_[N] = {};
	int n_ = 0;
};

/* Whether dev's sysfs directory holds an entry of that name (and, given target, pointing there). */
bool sysfs_link(struct net_device *dev, const char *name, struct net_device *target = nullptr)
{
	// The lookup takes a reference on the entry, given back below once the target has been
	// compared.
	struct kernfs_node *kn = kernfs_find_and_get(dev->dev.kobj.sd, name);

	if (!kn)
		return false;
	// Without a target the existence of the entry is enough, so the function also serves for plain
	// directories such as "statistics". With one, the link must point at that device's own sysfs
	// directory.
	bool ok = !target || kn->symlink.target_kn == target->dev.kobj.sd;
	kernfs_put(kn);
	return ok;
}

int count_all_uppers(struct net_device *dev)
{
	// Starts at the list head itself, since the iterator steps forward before it returns a device.
	// Starting at .next would skip the first upper device.
	struct list_head *iter = &dev->all_adj_list.upper;
	int n = 0;

	rcu_read_lock();
	while (netdev_all_upper_get_next_dev_rcu(dev, &iter))
		n++;
	rcu_read_unlock();
	return n;
}

int count_all_lowers(struct net_device *dev)
{
	// Starts at the first entry, since this iterator returns the current entry and then steps on.
	// The _rcu walk above needs the read lock; this one leaves it to the caller to hold rtnl.
	struct list_head *iter = dev->all_adj_list.lower.next;
	int n = 0;

	while (netdev_all_lower_get_next(dev, &iter))
		n++;
	return n;
}

/* ---- linking rules, in one sequence over four devices ---- */

void linking_rules(struct ktest *t)
{
	Devs d(4);
	KTEST_ASSERT(t, d.ok(4));
	// The steps form one sequence, each working on the graph the earlier ones left. "1 under 0" is
	// a loop because 0 already went under 1, and "1 under 2" because 2 did. Reordering or removing
	// a step changes what the later ones should return.
	struct Step {
		const char *name;
		int lower, upper;
		bool master;
		int want;
	} steps[] = {
		{ "a device under itself", 0, 0, false, -EBUSY },
		{ "0 under 1", 0, 1, false, 0 },
		{ "0 under 1 again", 0, 1, false, -EEXIST },
		{ "1 under 0: a loop", 1, 0, false, -EBUSY },
		{ "2 under 1", 2, 1, false, 0 },
		{ "1 under 2: a loop", 1, 2, false, -EBUSY },
		{ "0 under master 3", 0, 3, true, 0 },
		{ "0 under a second master 2", 0, 2, true, -EBUSY },
		{ "0 under 2 beside its master", 0, 2, false, 0 },
	};
	// Declared after d, so it is released before the destructor of d takes rtnl again.
	RtnlGuard g;
	for (const Step &s : steps) {
		// The master link carries the upper device itself as private pointer, which the lookups
		// below expect back. The plain link has none, so the same lookup gives null there.
		int err = s.master ? netdev_master_upper_dev_link(d[s.lower], d[s.upper], d[s.upper], nullptr)
				   : netdev_upper_dev_link(d[s.lower], d[s.upper]);
		KTEST_CASE_EQ(t, s.name, err, s.want);
	}
	/* The master is first among the direct uppers, with its private pointer; the others follow. */
	KTEST_EXPECT(t, netdev_master_upper_dev_get(d[0]) == d[3]);
	// Expected order is 3, 1, 2: device 3 was linked third but comes first as the master, and the
	// other two keep the order in which they were linked.
	struct list_head *iter = &d[0]->adj_list.upper;
	rcu_read_lock();
	KTEST_EXPECT(t, netdev_upper_get_next_dev_rcu(d[0], &iter) == d[3]);
	// After the step iter rests on the entry just returned, so the private pointer read from it
	// belongs to the link with d[3].
	KTEST_EXPECT(t, netdev_adjacent_get_private(iter) == d[3]);
	KTEST_EXPECT(t, netdev_upper_get_next_dev_rcu(d[0], &iter) == d[1]);
	KTEST_EXPECT(t, netdev_upper_get_next_dev_rcu(d[0], &iter) == d[2]);
	KTEST_EXPECT(t, netdev_upper_get_next_dev_rcu(d[0], &iter) == nullptr);
	KTEST_EXPECT(t, netdev_master_upper_dev_get_rcu(d[0]) == d[3]);
	KTEST_EXPECT(t, netdev_master_upper_dev_get_rcu(d[2]) == nullptr);
	rcu_read_unlock();
	// The private pointer is found from either end of the link. A null lower device, or one not
	// directly below, gives null instead of an error.
	KTEST_EXPECT(t, netdev_lower_dev_get_private(d[3], d[0]) == d[3]);
	KTEST_EXPECT(t, netdev_lower_dev_get_private(d[1], d[0]) == nullptr);
	KTEST_EXPECT(t, netdev_lower_dev_get_private(d[3], nullptr) == nullptr);
	KTEST_EXPECT(t, netdev_lower_dev_get_private(d[3], d[1]) == nullptr);
	/* sysfs mirrors the direct links only. */
	KTEST_EXPECT(t, sysfs_link(d[0], "master", d[3]));
	KTEST_EXPECT(t, sysfs_link(d[0], "upper_stk1", d[1]));
	KTEST_EXPECT(t, sysfs_link(d[1], "lower_stk0", d[0]));
	KTEST_EXPECT(t, sysfs_link(d[3], "lower_stk0", d[0]));
	KTEST_EXPECT(t, !sysfs_link(d[2], "master"));
	/* A rename moves the links that name the device. */
	{
		struct net_device *lower = d[0];
		// Device 0 has three uppers at this point, and the lower_ link in each of them carries its
		// name. The old name has to be gone as well as the new one present, and renaming back must
		// restore the first state.
		KTEST_EXPECT_EQ(t, dev_change_name(lower, "stkr0"), 0);
		KTEST_EXPECT(t, sysfs_link(d[1], "lower_stkr0", lower));
		KTEST_EXPECT(t, !sysfs_link(d[1], "lower_stk0"));
		KTEST_EXPECT_EQ(t, dev_change_name(lower, "stk0"), 0);
		KTEST_EXPECT(t, sysfs_link(d[1], "lower_stk0", lower));
	}
	netdev_upper_dev_unlink(d[0], d[3]);
	KTEST_EXPECT(t, netdev_master_upper_dev_get(d[0]) == nullptr);
	KTEST_EXPECT(t, !sysfs_link(d[0], "master"));
	KTEST_EXPECT(t, !sysfs_link(d[3], "lower_stk0"));
	KTEST_EXPECT(t, !netdev_has_upper_dev(d[0], d[3]));
	// Removing the master link leaves the plain link to device 1 in place.
	KTEST_EXPECT(t, netdev_has_upper_dev(d[0], d[1]));
}

/*
 * A lower device moved where its name is taken goes under the fallback
 * name: the upper device left behind keeps no link naming it by its old
 * name (a later device of that name could not be linked there), and the
 * links come back, under the names of the day, when it returns.
 */
void moved_lower_takes_its_links_along(struct ktest *t)
{
	Devs d(2);
	KTEST_ASSERT(t, d.ok(2));
	// Destroyed before d, being declared later. Device 0 therefore has to be moved back, and the
	// device called there unregistered, before the function ends.
	TestNet other;
	KTEST_ASSERT(t, other.net());
	// Occupies the name stk0 in the other namespace, so that device 0 cannot keep its name when it
	// arrives.
	struct net_device *there = alloc_netdev(0, "stk0", NET_NAME_USER, stk_setup);
	KTEST_ASSERT(t, there);
	dev_net_set(there, other.net());
	if (register_netdev(there)) {
		free_netdev(there);
		KTEST_ASSERT(t, false);
	}
	{
		RtnlGuard g;
		KTEST_ASSERT(t, netdev_upper_dev_link(d[0], d[1]) == 0);
		KTEST_EXPECT(t, sysfs_link(d[1], "lower_stk0", d[0]));
		// With stk0 taken, the pattern "stk%d" yields the first free number, stk1. That is also
		// the name of the upper device left behind, which is no clash because the two are in
		// different namespaces.
		KTEST_EXPECT_EQ(t, dev_change_net_namespace(d[0], other.net(), "stk%d"), 0);
		KTEST_EXPECT(t, !strcmp(d[0]->name, "stk1"));
		// Neither the old nor the new name may appear in the upper device's directory while the
		// two devices are in different namespaces, and the link the other way is gone too.
		KTEST_EXPECT(t, !sysfs_link(d[1], "lower_stk0"));
		KTEST_EXPECT(t, !sysfs_link(d[1], "lower_stk1"));
		KTEST_EXPECT(t, !sysfs_link(d[0], "upper_stk1"));
		/* Back where stk1 is the upper device's name: stk0 again, linked both ways. */
		KTEST_EXPECT_EQ(t, dev_change_net_namespace(d[0], d.net(), "stk%d"), 0);
		KTEST_EXPECT(t, !strcmp(d[0]->name, "stk0"));
		KTEST_EXPECT(t, sysfs_link(d[1], "lower_stk0", d[0]));
		KTEST_EXPECT(t, sysfs_link(d[0], "upper_stk1", d[1]));
	}
	unregister_netdev(there);
	free_netdev(there);
}

/* ---- all-depth lists: C under B1 and B2, both under A ---- */

void all_depth_lists_count_paths(struct ktest *t)
{
	Devs d(4);
	KTEST_ASSERT(t, d.ok(4));
	// C is the bottom and A the top. The second half of the diamond is linked while the first
	// already stands, so A becomes an upper device of C by a second path and must be counted, not
	// listed twice.
	struct net_device *a = d[0], *b1 = d[1], *b2 = d[2], *c = d[3];
	RtnlGuard g;

	// Levels count from the bottom: a device with nothing below it is at 0, B1 over C at 1, and A
	// over both at 2.
	KTEST_EXPECT_EQ(t, dev_get_nest_level(c), 0);
	KTEST_ASSERT(t, netdev_upper_dev_link(c, b1) == 0);
	KTEST_ASSERT(t, netdev_upper_dev_link(b1, a) == 0);
	KTEST_ASSERT(t, netdev_upper_dev_link(c, b2) == 0);
	KTEST_ASSERT(t, netdev_upper_dev_link(b2, a) == 0);
	KTEST_EXPECT(t, netdev_has_upper_dev(c, a));
	KTEST_EXPECT_EQ(t, count_all_uppers(c), 3); /* B1, B2, A once */
	KTEST_EXPECT_EQ(t, count_all_lowers(a), 3); /* B1, B2, C once */
	KTEST_EXPECT_EQ(t, dev_get_nest_level(a), 2);
	KTEST_EXPECT_EQ(t, dev_get_nest_level(b1), 1);
	/* A linking above A itself is a loop at any depth. */
	KTEST_EXPECT_EQ(t, netdev_upper_dev_link(a, c), -EBUSY);

	/* One path gone: C stays under A through the other. */
	netdev_upper_dev_unlink(b1, a);
	// The path through B2 still leads from C to A. An implementation that dropped the entry with
	// the first path would fail here.
	KTEST_EXPECT(t, netdev_has_upper_dev(c, a));
	KTEST_EXPECT_EQ(t, count_all_uppers(c), 3);
	// B1 has left A's list while B2 and C remain, so 3 becomes 2. C still has all three above it,
	// because its own link to B1 was not touched.
	KTEST_EXPECT_EQ(t, count_all_lowers(a), 2);
	netdev_upper_dev_unlink(b2, a);
	KTEST_EXPECT(t, !netdev_has_upper_dev(c, a));
	// With the second path gone the count for A reaches zero and the entry goes: C keeps B1 and
	// B2, and A has nothing below.
	KTEST_EXPECT_EQ(t, count_all_uppers(c), 2);
	KTEST_EXPECT_EQ(t, count_all_lowers(a), 0);
	KTEST_EXPECT(t, !netdev_has_any_upper_dev(a));
	KTEST_EXPECT(t, netdev_has_any_upper_dev(c));
}

/* ---- a refused change leaves nothing behind ---- */

struct Refuser {
	struct notifier_block nb;
	unsigned long event;
	int changelower;
};

// Sees the events of devices throughout the system, so names not starting with "stk" are passed
// over. The record in a lower-state event is compared by address with this refuser, so an event
// from elsewhere is not counted.
int refuse_upper(struct notifier_block *nb, unsigned long event, void *ptr)
{
	Refuser *r = container_of(nb, Refuser, nb);
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	if (strncmp(dev->name, "stk", 3))
		return NOTIFIER_RESULT_DONE;
	if (event == NETDEV_CHANGELOWERSTATE &&
	    static_cast<struct netdev_notifier_changelowerstate_info *>(ptr)->lower_state_info == r)
		r->changelower++;
	if (event != r->event)
		return NOTIFIER_RESULT_DONE;
	auto *info = static_cast<struct netdev_notifier_changeupper_info *>(ptr);
	// Just linking is refused; the same event for an unlink passes, so a link can still be taken
	// down while the refusal is in force. The cast above holds because r->event is set to nothing
	// but the two upper-change events.
	return info->linking ? notifier_from_errno(-EADDRNOTAVAIL) : NOTIFIER_RESULT_DONE;
}

void refused_change_leaves_nothing(struct ktest *t)
{
	const unsigned long events[] = { NETDEV_PRECHANGEUPPER, NETDEV_CHANGEUPPER };

	// The same checks run with the refusal at the early event and at the late one, with fresh
	// devices each time so that one pass leaves nothing for the next.
	for (unsigned long event : events) {
		Devs d(3);
		KTEST_ASSERT(t, d.ok(3));
		struct net_device *a = d[0], *b = d[1], *c = d[2];
		Refuser r = {};

		r.nb.notifier_call = refuse_upper;
		/* Registration replays events (under its own rtnl); the refuser says no only to its event. */
		KTEST_ASSERT(t, register_netdevice_notifier(&r.nb) == 0);
		{
			RtnlGuard g;
			// Linked before the refusal is switched on. C below B gives the refused link some
			// depth: A must be absent from C's all-depth list as well as from B's.
			KTEST_EXPECT_EQ(t, netdev_upper_dev_link(c, b), 0);
			r.event = event;
			const char *name = event == NETDEV_CHANGEUPPER ? "changeupper" : "prechangeupper";
			KTEST_CASE_EQ(t, name, netdev_master_upper_dev_link(b, a, nullptr, nullptr), -EADDRNOTAVAIL);
			KTEST_CASE_EQ(t, name, netdev_has_upper_dev(b, a), false);
			KTEST_CASE_EQ(t, name, netdev_has_upper_dev(c, a), false);
			KTEST_CASE_EQ(t, name, count_all_lowers(a), 0);
			// The one upper device left is B, from the link made before the refusal.
			KTEST_CASE_EQ(t, name, count_all_uppers(c), 1);
			KTEST_CASE_EQ(t, name, sysfs_link(b, "upper_stk0"), false);
			KTEST_CASE_EQ(t, name, sysfs_link(b, "master"), false);
			KTEST_CASE_EQ(t, name, sysfs_link(a, "lower_stk1"), false);
			/* The lower-state event reaches subscribers with the driver's record. */
			netdev_lower_state_changed(c, &r);
			KTEST_CASE_EQ(t, name, r.changelower, 1);
			r.event = 0;
		}
		// The block lies on the stack of this pass, so it has to leave the notifier chain before r
		// goes out of scope.
		unregister_netdevice_notifier(&r.nb);
	}
}

/* ---- the master in link messages and over IFLA_MASTER ---- */

struct SetMaster {
	struct nlmsghdr h;
	struct ifinfomsg ifm;
	struct nlattr a;
	u32 master;
};

// Returns the kernel's answer to the request. Call it with rtnl released, because handling a link
// request takes that lock.
int set_master(struct net *net, int ifindex, int master)
{
	SetMaster m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_SETLINK;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	m.ifm.ifi_index = ifindex;
	m.a.nla_len = sizeof(m.a) + sizeof(u32);
	m.a.nla_type = IFLA_MASTER;
	m.master = (u32)master;
	return rtnl_request(net, &m, sizeof(m));
}

/* IFLA_MASTER of the device's link message: the index, 0 when absent, or -1 when there is no message. */
int master_in_message(struct net_device *dev)
{
	// Building the message needs rtnl held; the guard also means that callers must not hold it
	// already.
	RtnlGuard g;
	struct sk_buff *skb = rtmsg_ifinfo_build_skb(RTM_NEWLINK, dev, 0, GFP_KERNEL);

	if (!skb)
		return -1;
	struct nlattr *a = nlmsg_find_attr(nlmsg_hdr(skb), sizeof(struct ifinfomsg), IFLA_MASTER);
	// An attribute that is absent and one holding 0 read the same, which suits the callers: both
	// mean no master. The value is copied out before the buffer holding it is freed.
	int idx = a ? (int)nla_get_u32(a) : 0;
	kfree_skb(skb);
	return idx;
}

void master_in_link_messages(struct ktest *t)
{
	Devs masters(2, stk_master_setup);
	KTEST_ASSERT(t, masters.ok(2));
	struct net_device *m = masters[0], *other = masters[1];
	struct net_device *slave;
	{
		RtnlGuard g;
		// Not part of the Devs object, so it has to be unlinked, unregistered and freed by hand
		// below, before the namespace borrowed from masters goes away.
		slave = alloc_netdev(0, "stks", NET_NAME_USER, stk_setup);
		KTEST_ASSERT(t, slave);
		dev_net_set(slave, masters.net());
		// The variant that expects rtnl to be held already; register_netdev() would try to take it
		// a second time.
		KTEST_ASSERT(t, register_netdevice(slave) == 0);
	}
	struct Case {
		const char *name;
		int master; /* 0: none, -1: no such index */
		int want_err;
		struct net_device *want_master;
	} cases[] = {
		{ "to a master", m->ifindex, 0, m },
		{ "to the same master", m->ifindex, 0, m },
		{ "to an unknown index", 9999, -EINVAL, nullptr },
		{ "to another master", other->ifindex, 0, other },
		{ "to a device that takes no slaves", slave->ifindex, -EOPNOTSUPP, nullptr },
		{ "to none", 0, 0, nullptr },
	};
	// The requests run in order on one slave, so "to the same master" repeats a link that exists
	// and "to another master" has to leave the first one on the way.
	for (const Case &c : cases) {
		KTEST_CASE_EQ(t, c.name, set_master(masters.net(), slave->ifindex, c.master), c.want_err);
		// After a refused request the slave's master is left unchecked, and the case after it must
		// work from whatever state that is.
		if (c.want_err)
			continue;
		KTEST_CASE_EQ(t, c.name, master_in_message(slave), c.want_master ? c.want_master->ifindex : 0);
		// Taken only now, because set_master() and master_in_message() above both need the lock
		// free.
		RtnlGuard g;
		KTEST_CASE_EQ(t, c.name, netdev_master_upper_dev_get(slave) == c.want_master, true);
		// For the case without a master the target is null, so this asks whether an entry called
		// "master" exists at all and expects none.
		KTEST_CASE_EQ(t, c.name, sysfs_link(slave, "master", c.want_master), c.want_master != nullptr);
	}
	{
		// After a full run the last case has left no master and this does nothing. It matters when
		// a case failed and a link remained, which would be in the way of unregistering.
		RtnlGuard g;
		if (struct net_device *up = netdev_master_upper_dev_get(slave))
			netdev_upper_dev_unlink(slave, up);
	}
	unregister_netdev(slave);
	free_netdev(slave);
}

/* ---- VLAN: tagged frames to their VLAN device ---- */

void vlan_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &stk_ops;
	dev->priv_flags |= IFF_802_1Q_VLAN;
}

// What a packet handler noted about the last frame, plus a running count. The handler is embedded
// so that its address leads back to the record.
struct Heard {
	struct packet_type pt;
	int frames;
	u8 pkt_type;
	u32 priority;
	unsigned int len;
	bool tagged_in_data; /* the tag is back in the frame after the addresses */
	u16 tci_in_data;     /* its control word as written there */
};

int heard(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *)
{
	Heard *h = container_of(pt, Heard, pt);
	// Reads in front of skb->data, where the link header still lies after it was pulled. The
	// pointer is good until the buffer is freed below.
	const u8 *mac = skb_mac_header(skb);

	/* The arrival device's handlers also see what its VLAN device took: count only its own. */
	if (dev != pt->dev) {
		kfree_skb(skb);
		return NET_RX_SUCCESS;
	}

	h->frames++;
	h->pkt_type = skb->pkt_type;
	h->priority = skb->priority;
	h->len = skb->len;
	// A frame whose tag was put back has 0x81 0x00 after the two addresses, at bytes 12 and 13,
	// and its control word in bytes 14 and 15, high byte first.
	h->tagged_in_data = mac[12] == 0x81 && mac[13] == 0x00;
	h->tci_in_data = h->tagged_in_data ? (u16)(mac[14] << 8 | mac[15]) : 0;
	// The handler owns the buffer it is given, so both ways out free it.
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

/* A tagged IPv4 frame for dest received on dev. */
void receive_tagged(struct net_device *dev, const u8 *dest, u16 tci)
{
	// Room for 128 bytes: 16 reserved in front, then 18 of link header (14 of Ethernet and 4 of
	// tag) and 28 of payload, 62 in total. The reserve leaves headroom in front of the frame.
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return;
	skb_reserve(skb, 16);
	u8 *p = static_cast<u8 *>(skb_put(skb, 18 + 28));
	memset(p, 0, 18 + 28);
	memcpy(p, dest, ETH_ALEN);
	memcpy(p + 6, "\x02\x00\x00\x00\x00\x09", ETH_ALEN);
	p[12] = 0x81;
	p[13] = 0x00;
	// The control word goes in high byte first. For 0x6005 the bytes are 0x60 and 0x05: priority 3
	// in the top three bits, id 5 in the low twelve.
	p[14] = (u8)(tci >> 8);
	p[15] = (u8)tci;
	p[16] = 0x08;
	p[17] = 0x00;
	p[18] = 0x45;
	skb->dev = dev;
	// Pulls the 14-byte Ethernet header, so 32 bytes remain and start with the control word. The
	// receive path takes the 4 remaining tag bytes off, which leaves the 28 that the handlers see.
	skb->protocol = eth_type_trans(skb, dev);
	// The receive function expects to run with bottom halves off, as in a driver's poll routine.
	local_bh_disable();
	netif_receive_skb(skb);
	local_bh_enable();
}

void vlan_frames_reach_their_device(struct ktest *t)
{
	Devs d(1);
	KTEST_ASSERT(t, d.ok(1));
	struct net_device *real = d[0];
	struct net_device *vlan = alloc_netdev(sizeof(struct vlan_dev_priv), "stkv", NET_NAME_USER, vlan_setup);
	KTEST_ASSERT(t, vlan);
	struct vlan_dev_priv *vp = vlan_dev_priv(vlan);
	vp->vlan_proto = eth_htons(ETH_P_8021Q);
	vp->vlan_id = 5;
	vp->real_dev = real;
	// Maps tag priority 3 to packet priority 7, which the frames with 0x6005 must show. The other
	// entries stay zero, so priority 0 gives 0.
	vp->ingress_priority_map[3] = 7;
	// The test plays the part of VLAN device creation here: counters and private data are set up
	// before registration and freed by hand at the end.
	vp->vlan_pcpu_stats = alloc_percpu(struct vlan_pcpu_stats);
	dev_net_set(vlan, d.net());
	eth_hw_addr_random(vlan);
	bool registered = vp->vlan_pcpu_stats && register_netdev(vlan) == 0;
	// One part of the group's lookup table, indexed by VLAN id within the part. Id 5 falls in part
	// 0 at place 5.
	struct net_device **part = static_cast<struct net_device **>(
		kcalloc(VLAN_GROUP_ARRAY_PART_LEN, sizeof(struct net_device *), GFP_KERNEL));
	// Stays -1 when registration or an allocation failed, so the expectation below reports a
	// failed set-up and the frame checks are skipped.
	int added = -1;
	if (registered && part) {
		RtnlGuard g;
		// Has to come first: adding the id is what gives the real device its vlan_info, which the
		// lines below fill in.
		added = vlan_vid_add(real, vp->vlan_proto, 5);
		if (!added) {
			struct vlan_info *vi = rcu_dereference_protected(real->vlan_info, 1);
			part[5] = vlan;
			vi->grp.vlan_devices_arrays[VLAN_PROTO_8021Q][0] = part;
			vi->grp.nr_vlan_devs = 1;
			// The group holds the array from here on; clearing the pointer turns the kfree() below
			// into a no-op for it.
			part = nullptr;
			added = netdev_upper_dev_link(real, vlan);
		}
	}
	kfree(part);
	KTEST_EXPECT_EQ(t, added, 0);

	Heard on_vlan = {}, on_real = {};
	// Both handlers listen for IPv4, the type inside the tag, and each is bound to one device.
	// Which of the two counts a frame shows where it was delivered.
	on_vlan.pt.type = eth_htons(ETH_P_IP);
	on_vlan.pt.dev = vlan;
	on_vlan.pt.func = heard;
	on_real.pt.type = eth_htons(ETH_P_IP);
	on_real.pt.dev = real;
	on_real.pt.func = heard;
	if (!added) {
		dev_add_pack(&on_vlan.pt);
		dev_add_pack(&on_real.pt);
		const u8 other_host[ETH_ALEN] = { 0x02, 0, 0, 0, 0, 0x77 };
		// For id 7 the frame carries the real device's own address and is still expected as
		// PACKET_OTHERHOST, since no device took its tag. Id 0 is only a priority mark, so that
		// frame stays PACKET_HOST, and its priority 3 is not mapped because the map belongs to the
		// VLAN device.
		struct Case {
			const char *name;
			const u8 *dest;
			u16 tci;
			bool reorder; /* the VLAN device takes frames with the tag taken out */
			bool to_vlan;
			u8 pkt_type;
			u32 priority;
		} cases[] = {
			{ "id 5 for the VLAN device's address", vlan->dev_addr, 0x6005, false, true, PACKET_HOST, 7 },
			{ "id 5, tag taken out", vlan->dev_addr, 0x6005, true, true, PACKET_HOST, 7 },
			{ "id 5 at priority 0", vlan->dev_addr, 0x0005, false, true, PACKET_HOST, 0 },
			{ "id 5 for another host", other_host, 0x0005, true, true, PACKET_OTHERHOST, 0 },
			{ "id 7: no VLAN device", real->dev_addr, 0x0007, true, false, PACKET_OTHERHOST, 0 },
			{ "id 0: priority tag only", real->dev_addr, 0x6000, true, false, PACKET_HOST, 0 },
		};
		u64 rx = 0;
		for (const Case &c : cases) {
			Heard &h = c.to_vlan ? on_vlan : on_real;
			Heard &not_h = c.to_vlan ? on_real : on_vlan;
			// Counts are compared with those from before the frame, so each case stands alone
			// although the records are shared by all of them.
			int before = h.frames, not_before = not_h.frames;

			// Set before the frame is sent in, as it decides during reception whether the tag is
			// written back into the frame.
			vp->flags = c.reorder ? VLAN_FLAG_REORDER_HDR : 0;
			receive_tagged(real, c.dest, c.tci);
			KTEST_CASE_EQ(t, c.name, h.frames, before + 1);
			KTEST_CASE_EQ(t, c.name, not_h.frames, not_before);
			KTEST_CASE_EQ(t, c.name, h.pkt_type, c.pkt_type);
			KTEST_CASE_EQ(t, c.name, h.priority, c.priority);
			// The length is the same with and without the tag in the frame: a restored tag lies in
			// front of the data, with the link header.
			KTEST_CASE_EQ(t, c.name, h.len, 28);
			KTEST_CASE_EQ(t, c.name, h.tagged_in_data, c.to_vlan && !c.reorder);
			/* The tag put back is the one received, without the buffer's own tag-present flag. */
			if (h.tagged_in_data)
				KTEST_CASE_EQ(t, c.name, h.tci_in_data, c.tci);
			if (c.to_vlan)
				rx++;
		}
		// The counters are per CPU and frames may have been handled on more than one, so the sum
		// over possible CPUs is compared. Four of the six cases go to the VLAN device, the one for
		// another host included.
		u64 counted = 0;
		int cpu;
		for_each_possible_cpu(cpu)
			counted += per_cpu_ptr(vp->vlan_pcpu_stats, cpu)->rx_packets;
		KTEST_EXPECT_EQ(t, counted, rx);
		// The handlers are on this function's stack and must be off the lists before it returns.
		dev_remove_pack(&on_vlan.pt);
		dev_remove_pack(&on_real.pt);

		RtnlGuard g;
		KTEST_EXPECT(t, vlan_dev_real_dev(vlan) == real);
		KTEST_EXPECT_EQ(t, dev_get_nest_level(vlan), 1);
		rcu_read_lock();
		KTEST_EXPECT(t, __vlan_find_dev_deep_rcu(real, vp->vlan_proto, 5) == vlan);
		KTEST_EXPECT(t, __vlan_find_dev_deep_rcu(real, vp->vlan_proto, 6) == nullptr);
		rcu_read_unlock();
		// The link goes before the id. Id 5 is the last one on the real device, so its removal
		// must also clear vlan_info.
		netdev_upper_dev_unlink(real, vlan);
		vlan_vid_del(real, vp->vlan_proto, 5);
		KTEST_EXPECT(t, rcu_dereference_protected(real->vlan_info, 1) == nullptr);
	}
	if (registered)
		unregister_netdev(vlan);
	// vp lies in the device's private area, so the counters are freed while the device still
	// exists, and after it can no longer receive.
	free_percpu(vp->vlan_pcpu_stats);
	free_netdev(vlan);
}

/* The id register calls the hardware filter once per protocol and id, however many users ask. */
void vlan_ids_are_counted(struct ktest *t)
{
	Devs d(2);
	KTEST_ASSERT(t, d.ok(2));
	struct net_device *hw = d[0], *sw = d[1];
	const __be16 q = eth_htons(ETH_P_8021Q), ad = eth_htons(ETH_P_8021AD);

	// Turns on filtering for 802.1Q alone, so ids of the other protocol are kept in the register
	// without a call to the driver.
	hw->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
	vid_adds = vid_kills = 0;
	RtnlGuard g;
	// The second add of the same id raises a count and does not call the driver; the third has
	// another protocol and is an entry of its own. So vid_adds stays at 1 after three adds.
	KTEST_EXPECT_EQ(t, vlan_vid_add(hw, q, 10), 0);
	KTEST_EXPECT_EQ(t, vlan_vid_add(hw, q, 10), 0);
	KTEST_EXPECT_EQ(t, vlan_vid_add(hw, ad, 10), 0); /* no 802.1ad filter: no call */
	KTEST_EXPECT_EQ(t, vid_adds, 1);
	KTEST_EXPECT(t, !vlan_uses_dev(hw)); /* ids, but no VLAN device */
	/* Copying the ids onto another device registers each there once. */
	KTEST_EXPECT_EQ(t, vlan_vids_add_by_dev(sw, hw), 0);
	// Two, not three: the source holds id 10 once per protocol, and the double registration there
	// is not carried over.
	KTEST_EXPECT_EQ(t, rcu_dereference_protected(sw->vlan_info, 1)->nr_vids, 2);
	vlan_vids_del_by_dev(sw, hw);
	KTEST_EXPECT(t, rcu_dereference_protected(sw->vlan_info, 1) == nullptr);

	// Two adds need two deletions. The first lowers the count, and with the second the driver is
	// told to drop the id.
	vlan_vid_del(hw, q, 10);
	KTEST_EXPECT_EQ(t, vid_kills, 0);
	vlan_vid_del(hw, q, 10);
	KTEST_EXPECT_EQ(t, vid_kills, 1);
	vlan_vid_del(hw, q, 10); /* no longer registered: nothing */
	KTEST_EXPECT_EQ(t, vid_kills, 1);
	// The 802.1ad entry for id 10 is still registered and keeps vlan_info alive; deleting it frees
	// the record.
	KTEST_EXPECT(t, rcu_dereference_protected(hw->vlan_info, 1) != nullptr);
	vlan_vid_del(hw, ad, 10);
	KTEST_EXPECT(t, rcu_dereference_protected(hw->vlan_info, 1) == nullptr);
	hw->features &= ~NETIF_F_HW_VLAN_CTAG_FILTER;
}

/* ---- presence, default settings table, messages ---- */

void presence_switch_stops_and_wakes_queues(struct ktest *t)
{
	Devs d(1);
	KTEST_ASSERT(t, d.ok(1));
	struct net_device *dev = d[0];
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	{
		// Opening needs rtnl, and the device must be running for the first half: detaching stops
		// the queues only of a running device.
		RtnlGuard g;
		KTEST_ASSERT(t, dev_open(dev) == 0);
	}
	netif_device_detach(dev);
	KTEST_EXPECT(t, !netif_device_present(dev));
	KTEST_EXPECT(t, test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state));
	// Detaching is not counted, so the single attach below undoes both calls.
	netif_device_detach(dev); /* already away: nothing changes */
	netif_device_attach(dev);
	KTEST_EXPECT(t, netif_device_present(dev));
	KTEST_EXPECT(t, !test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state));
	RtnlGuard g;
	dev_close(dev);
	/* Closed: detaching leaves the queues alone. */
	netif_device_detach(dev);
	// The bit was cleared by the attach and must stay clear, which shows that detaching skips the
	// queues of a closed device.
	KTEST_EXPECT(t, !test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state));
	netif_device_attach(dev);
	KTEST_EXPECT(t, !netdev_is_rx_handler_busy(dev));
	KTEST_EXPECT(t, !netdev_is_rx_handler_busy(nullptr));
}

// Both are empty and differ only in their addresses, which is what the case compares.
constinit const struct ethtool_ops stk_ethtool_a = {}, stk_ethtool_b = {};

void default_settings_table_only_replaces_the_empty_one(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "stke", NET_NAME_USER, stk_setup);
	KTEST_ASSERT(t, dev);
	// The first call finds the table that allocation gave the device and replaces it; the second
	// finds one chosen by a driver and must leave it. The device is not registered, so freeing it
	// is all the clean-up needed.
	netdev_set_default_ethtool_ops(dev, &stk_ethtool_a);
	KTEST_EXPECT(t, dev->ethtool_ops == &stk_ethtool_a);
	netdev_set_default_ethtool_ops(dev, &stk_ethtool_b);
	KTEST_EXPECT(t, dev->ethtool_ops == &stk_ethtool_a);
	free_netdev(dev);
}

void device_messages_name_the_device(struct ktest *t)
{
	// Static because two kilobytes are too much for a kernel stack.
	static char text[2048], dict[64];
	// Left unregistered, so its name is still the pattern with %d in it. The message must then say
	// "(unnamed net_device)" and not print the pattern.
	struct net_device *unnamed = alloc_netdev(0, "stkm%d", NET_NAME_ENUM, stk_setup);
	KTEST_ASSERT(t, unnamed);
	Devs d(1);
	KTEST_ASSERT(t, d.ok(1));

	// Taken before the messages, so that since() collects what was logged after this point and
	// nothing older.
	u64 seq = ktest_log::seq_now();
	netdev_info(unnamed, "first %d\n", 1);
	netdev_warn(d[0], "second %s\n", "x");
	netdev_printk(KERN_NOTICE, nullptr, "third\n");
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "(unnamed net_device) (uninitialized): first 1\n"));
	KTEST_EXPECT(t, strstr(text, "stk0: second x\n"));
	KTEST_EXPECT(t, strstr(text, "(NULL net_device): third\n"));
	KTEST_EXPECT_STREQ(t, netdev_drivername(d[0]), "");
	free_netdev(unnamed);
}

/* ---- address lists mirrored into lower devices and a driver's filter ---- */

struct netdev_hw_addr *find_addr(struct netdev_hw_addr_list *list, const u8 *addr)
{
	struct netdev_hw_addr *ha;

	list_for_each_entry(ha, &list->list, list)
		if (!memcmp(ha->addr, addr, ETH_ALEN))
			return ha;
	return nullptr;
}

int filter_calls;
const u8 *filter_refuses; /* the address the filter has no room for */

// A refused address returns before the counter, so filter_calls holds the number of addresses
// accepted.
int filter_sync(struct net_device *, const unsigned char *addr)
{
	if (filter_refuses && !memcmp(addr, filter_refuses, ETH_ALEN))
		return -ENOSPC;
	filter_calls++;
	return 0;
}

void address_lists_mirror_into_lower_devices(struct ktest *t)
{
	Devs d(3);
	KTEST_ASSERT(t, d.ok(3));
	struct net_device *upper = d[0], *lower = d[1], *other = d[2];
	const u8 x[ETH_ALEN] = { 0x01, 0, 0x5e, 0x7f, 0, 0x11 }, y[ETH_ALEN] = { 0x01, 0, 0x5e, 0x7f, 0, 0x12 };
	/* Devices may hold groups of their own already: counts are taken from here. */
	const int upper0 = upper->mc.count, other0 = other->mc.count;

	KTEST_ASSERT(t, dev_mc_add(upper, x) == 0);
	KTEST_ASSERT(t, dev_mc_add(upper, y) == 0);
	int lower1 = 0;
	for (int pass = 0; pass < 2; pass++) { /* the second sync changes nothing */
		// dev_mc_sync() expects the source's address lock to be held by the caller.
		// dev_mc_unsync() further down takes the locks itself and is called without.
		spin_lock_bh(&upper->addr_list_lock);
		KTEST_EXPECT_EQ(t, dev_mc_sync(lower, upper), 0);
		spin_unlock_bh(&upper->addr_list_lock);
		if (!pass)
			lower1 = lower->mc.count;
		KTEST_EXPECT_EQ(t, lower->mc.count, lower1);
		KTEST_ASSERT(t, find_addr(&lower->mc, x) && find_addr(&lower->mc, y));
		KTEST_EXPECT_EQ(t, find_addr(&upper->mc, x)->sync_cnt, 1);
		// One reference is the user's from dev_mc_add() and one stands for the copy in the lower
		// device. There the address has a single reference, the one given by the sync, and a
		// second sync must not raise any of these.
		KTEST_EXPECT_EQ(t, find_addr(&upper->mc, x)->refcount, 2);
		KTEST_EXPECT_EQ(t, find_addr(&lower->mc, x)->refcount, 1);
	}
	/* Deleted by its user: the next sync takes it from both lists. */
	KTEST_EXPECT_EQ(t, dev_mc_del(upper, x), 0);
	KTEST_EXPECT(t, find_addr(&upper->mc, x) != nullptr);
	spin_lock_bh(&upper->addr_list_lock);
	KTEST_EXPECT_EQ(t, dev_mc_sync(lower, upper), 0);
	spin_unlock_bh(&upper->addr_list_lock);
	KTEST_EXPECT(t, find_addr(&upper->mc, x) == nullptr);
	KTEST_EXPECT(t, find_addr(&lower->mc, x) == nullptr);
	KTEST_EXPECT_EQ(t, lower->mc.count, lower1 - 1);
	dev_mc_unsync(lower, upper);
	// Unsyncing takes the copy away and leaves y in the upper device with its user's reference
	// alone: 2 back to 1, and sync_cnt to 0.
	KTEST_EXPECT(t, find_addr(&lower->mc, y) == nullptr);
	KTEST_EXPECT_EQ(t, find_addr(&upper->mc, y)->refcount, 1);
	KTEST_EXPECT_EQ(t, find_addr(&upper->mc, y)->sync_cnt, 0);

	/* Devices of another address length are neither synced nor unsynced. */
	other->addr_len = 4;
	spin_lock_bh(&upper->addr_list_lock);
	KTEST_EXPECT_EQ(t, dev_mc_sync(other, upper), -EINVAL);
	spin_unlock_bh(&upper->addr_list_lock);
	dev_mc_unsync(other, upper);
	KTEST_EXPECT_EQ(t, other->mc.count, other0);
	other->addr_len = ETH_ALEN;

	/* A driver's filter: a refusal stops the walk; what was given keeps its mirror. */
	KTEST_ASSERT(t, dev_mc_add(upper, x) == 0); /* after y in the list */
	filter_calls = 0;
	filter_refuses = x;
	spin_lock_bh(&upper->addr_list_lock);
	// y comes first and is accepted, then x is refused and the walk ends with the error. y keeps
	// its sync_cnt of 1, so the repeated call skips it.
	KTEST_EXPECT_EQ(t, __hw_addr_sync_dev(&upper->mc, upper, filter_sync, nullptr), -ENOSPC);
	KTEST_EXPECT_EQ(t, find_addr(&upper->mc, y)->sync_cnt, 1);
	KTEST_EXPECT_EQ(t, find_addr(&upper->mc, x)->sync_cnt, 0);
	// The list may hold addresses from before the case, which were given too, so the second walk
	// is measured from this number.
	const int given = filter_calls;
	filter_refuses = nullptr;
	KTEST_EXPECT_EQ(t, __hw_addr_sync_dev(&upper->mc, upper, filter_sync, nullptr), 0);
	KTEST_EXPECT_EQ(t, filter_calls, given + 1); /* only x was left to give */
	KTEST_EXPECT_EQ(t, find_addr(&upper->mc, x)->sync_cnt, 1);
	// The driver has no removal callback here; the counts are taken back all the same.
	__hw_addr_unsync_dev(&upper->mc, upper, nullptr);
	KTEST_EXPECT_EQ(t, find_addr(&upper->mc, x)->refcount, 1);
	KTEST_EXPECT_EQ(t, find_addr(&upper->mc, x)->sync_cnt, 0);
	spin_unlock_bh(&upper->addr_list_lock);
	// Deleting takes the address lock itself, so it comes after the unlock.
	dev_mc_del(upper, x);
	dev_mc_del(upper, y);
	KTEST_EXPECT_EQ(t, upper->mc.count, upper0);
}

/* ---- layer-3 masters ---- */

u32 table_of_master(const struct net_device *dev)
{
	return (u32)(100 + dev->ifindex);
}

// The second table leaves the lookup null: such a device is a layer-3 master but has no table to
// offer, and must answer 0.
constinit const struct l3mdev_ops l3_table_ops = { .l3mdev_fib_table = table_of_master };
constinit const struct l3mdev_ops l3_no_table_ops = {};

void l3_masters_and_their_tables(struct ktest *t)
{
	Devs d(4);
	KTEST_ASSERT(t, d.ok(4));
	struct net_device *plain = d[0], *slave = d[1], *master = d[2], *bare = d[3];
	struct net *net = d.net();

	// The roles are set through flags and operations directly, as a layer-3 master driver would
	// do. They are cleared at the end, before the devices are unregistered.
	master->priv_flags |= IFF_L3MDEV_MASTER;
	master->l3mdev_ops = &l3_table_ops;
	bare->priv_flags |= IFF_L3MDEV_MASTER;
	bare->l3mdev_ops = &l3_no_table_ops;
	slave->priv_flags |= IFF_L3MDEV_SLAVE;
	{
		RtnlGuard g;
		KTEST_ASSERT(t, netdev_master_upper_dev_link(slave, master, nullptr, nullptr) == 0);
	}
	// A slave has no table of its own; it must report that of the master it is linked under.
	const u32 table = table_of_master(master);
	struct Case {
		const char *name;
		struct net_device *dev;
		int ifindex;
		u32 table;
	} cases[] = {
		{ "a plain device", plain, 0, 0 },
		{ "a slave", slave, master->ifindex, table },
		{ "a master", master, master->ifindex, table },
		{ "a master without a table", bare, bare->ifindex, 0 },
	};
	// Covers the two _rcu lookups, which need it held by the caller.
	rcu_read_lock();
	for (const Case &c : cases) {
		KTEST_CASE_EQ(t, c.name, l3mdev_master_ifindex_rcu(c.dev), c.ifindex);
		KTEST_CASE_EQ(t, c.name, l3mdev_fib_table_rcu(c.dev), c.table);
		KTEST_CASE_EQ(t, c.name, l3mdev_fib_table_by_index(net, c.dev->ifindex), c.table);
	}
	KTEST_EXPECT_EQ(t, l3mdev_master_ifindex_rcu(nullptr), 0);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, l3mdev_fib_table_by_index(net, 0), 0);
	KTEST_EXPECT_EQ(t, l3mdev_fib_table_by_index(net, 99999), 0);

	// Each side of a flow is replaced by its master where it has one. The flag tells later lookups
	// to skip the check of the output interface, and must stay clear when nothing was replaced.
	struct FlowCase {
		const char *name;
		int oif, iif;
		int want_oif, want_iif;
		bool flagged;
	} flows[] = {
		{ "out through a slave", slave->ifindex, plain->ifindex, master->ifindex, plain->ifindex, true },
		{ "in through a slave", plain->ifindex, slave->ifindex, plain->ifindex, master->ifindex, true },
		{ "no master on either side", plain->ifindex, plain->ifindex, plain->ifindex, plain->ifindex, false },
		{ "no interfaces", 0, 0, 0, 0, false },
	};
	for (const FlowCase &f : flows) {
		struct flowi fl = {};

		fl.u.ip4.flowi4_oif = f.oif;
		fl.u.ip4.flowi4_iif = f.iif;
		l3mdev_update_flow(net, &fl);
		KTEST_CASE_EQ(t, f.name, fl.u.ip4.flowi4_oif, f.want_oif);
		KTEST_CASE_EQ(t, f.name, fl.u.ip4.flowi4_iif, f.want_iif);
		KTEST_CASE_EQ(t, f.name, !!(fl.u.ip4.flowi4_flags & FLOW_F_SKIP_NEXTHOP_OIF), f.flagged);
	}

	/* Rule matching prefers the output interface's master. */
	struct fib_lookup_arg arg = {};
	struct flowi fl = {};
	// Both interfaces are masters here, but only one has a table. Finding that table shows that
	// the output side was asked first.
	fl.u.ip6.flowi6_oif = master->ifindex;
	fl.u.ip6.flowi6_iif = bare->ifindex;
	KTEST_EXPECT_EQ(t, l3mdev_fib_rule_match(net, &fl, &arg), 1);
	KTEST_EXPECT_EQ(t, arg.table, table);
	// The output side is no master now, so the input side decides.
	fl.u.ip6.flowi6_oif = plain->ifindex;
	fl.u.ip6.flowi6_iif = master->ifindex;
	// Cleared so that the number left by the previous match cannot pass for a new one.
	arg.table = 0;
	KTEST_EXPECT_EQ(t, l3mdev_fib_rule_match(net, &fl, &arg), 1);
	KTEST_EXPECT_EQ(t, arg.table, table);
	fl.u.ip6.flowi6_iif = bare->ifindex; /* a master without a table matches nothing */
	KTEST_EXPECT_EQ(t, l3mdev_fib_rule_match(net, &fl, &arg), 0);
	struct flowi6 fl6 = {};
	fl6.flowi6_oif = slave->ifindex;
	// The master's operations have no link-scope lookup, so the answer is null and not a call
	// through an empty pointer.
	KTEST_EXPECT(t, l3mdev_link_scope_lookup(net, &fl6) == nullptr);
	slave->priv_flags &= ~IFF_L3MDEV_SLAVE;
	master->priv_flags &= ~IFF_L3MDEV_MASTER;
	bare->priv_flags &= ~IFF_L3MDEV_MASTER;
}

/* ---- forwarding-database entries and link statistics over routing netlink ---- */

struct FdbMsg {
	struct nlmsghdr h;
	struct ndmsg ndm;
	struct nlattr lladdr;
	u8 addr[8];
	struct nlattr vlan;
	u16 vid;
	u16 pad;
};

// A vid below 0 leaves the VLAN attribute out. addr_len goes into the attribute as given, so a
// short address can be sent on purpose; it must not exceed the 8 bytes of addr.
int fdb_request(struct net *net, int type, int ifindex, u8 flags, u16 state, const u8 *addr, int addr_len,
		int vid, u16 nlflags = 0)
{
	FdbMsg m = {};

	m.h.nlmsg_type = (u16)type;
	m.h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | nlflags);
	m.ndm.ndm_family = 7;
	m.ndm.ndm_ifindex = ifindex;
	m.ndm.ndm_flags = flags;
	m.ndm.ndm_state = state;
	m.lladdr.nla_len = (u16)(sizeof(struct nlattr) + addr_len);
	m.lladdr.nla_type = NDA_LLADDR;
	memcpy(m.addr, addr, addr_len);
	m.vlan.nla_len = sizeof(struct nlattr) + sizeof(u16);
	m.vlan.nla_type = NDA_VLAN;
	m.vid = (u16)vid;
	// Cut before vlan the message is 16 + 12 + 4 + 8 = 40 bytes long, and whole it is 48.
	m.h.nlmsg_len = vid >= 0 ? sizeof(m) : offsetof(FdbMsg, vlan);
	return rtnl_exchange(net, &m, m.h.nlmsg_len, [](struct nlmsghdr *) {});
}

/* The addresses a family-7 neighbour dump lists for the device. */
int fdb_dump(struct net *net, int ifindex, const u8 *want, bool *seen)
{
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifm;
	} m = {};
	int n = 0;

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_GETNEIGH;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	m.ifm.ifi_family = 7;
	*seen = false;
	int err = rtnl_exchange(net, &m, sizeof(m), [&](struct nlmsghdr *h) {
		auto *ndm = static_cast<struct ndmsg *>(NLMSG_DATA(h));
		// The dump covers the other devices of the namespace too, so entries for another index are
		// left out of the count.
		if (h->nlmsg_type != RTM_NEWNEIGH || ndm->ndm_ifindex != ifindex)
			return;
		n++;
		struct nlattr *a = nlmsg_find_attr(h, sizeof(struct ndmsg), NDA_LLADDR);
		if (a && !memcmp(nla_data(a), want, ETH_ALEN) && ndm->ndm_state == NUD_PERMANENT &&
		    ndm->ndm_flags == NTF_SELF)
			*seen = true;
	});
	return err ? err : n;
}

void fdb_entries_added_and_dumped(struct ktest *t)
{
	Devs d(1);
	KTEST_ASSERT(t, d.ok(1));
	struct net_device *dev = d[0];
	struct net *net = d.net();
	const u8 uc[ETH_ALEN] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	const u8 mc[ETH_ALEN] = { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 };
	const u8 link_local[ETH_ALEN] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e };
	const int ix = dev->ifindex;
	// The cases run in order: "again" succeeds on the entry made just before it, and the same
	// request with NLM_F_EXCL must then fail with -EEXIST.
	struct Case {
		const char *name;
		int type, ifindex;
		u8 flags;
		u16 state;
		const u8 *addr;
		int addr_len, vid;
		u16 nlflags;
		int want;
	} cases[] = {
		{ "neither part: not a bridge port", RTM_NEWNEIGH, ix, 0, NUD_PERMANENT, uc, 6, -1, 0, -EOPNOTSUPP },
		{ "index 0", RTM_NEWNEIGH, 0, NTF_SELF, NUD_PERMANENT, uc, 6, -1, 0, -EINVAL },
		{ "unknown index", RTM_NEWNEIGH, 99999, NTF_SELF, NUD_PERMANENT, uc, 6, -1, 0, -ENODEV },
		{ "a 5-byte address", RTM_NEWNEIGH, ix, NTF_SELF, NUD_PERMANENT, uc, 5, -1, 0, -EINVAL },
		{ "vlan 0", RTM_NEWNEIGH, ix, NTF_SELF, NUD_PERMANENT, uc, 6, 0, 0, -EINVAL },
		{ "vlan 4095", RTM_NEWNEIGH, ix, NTF_SELF, NUD_PERMANENT, uc, 6, 4095, 0, -EINVAL },
		{ "a vlan on the default table", RTM_NEWNEIGH, ix, NTF_SELF, NUD_PERMANENT, uc, 6, 5, 0, -EINVAL },
		{ "not static", RTM_NEWNEIGH, ix, NTF_SELF, 0x02, uc, 6, -1, 0, -EINVAL },
		{ "static unicast", RTM_NEWNEIGH, ix, NTF_SELF, NUD_PERMANENT, uc, 6, -1, 0, 0 },
		{ "again", RTM_NEWNEIGH, ix, NTF_SELF, NUD_PERMANENT, uc, 6, -1, 0, 0 },
		{ "again, exclusive", RTM_NEWNEIGH, ix, NTF_SELF, NUD_PERMANENT, uc, 6, -1, NLM_F_EXCL, -EEXIST },
		{ "static multicast", RTM_NEWNEIGH, ix, NTF_SELF, NUD_PERMANENT, mc, 6, -1, 0, 0 },
		{ "link-local group", RTM_NEWNEIGH, ix, NTF_SELF, NUD_PERMANENT, link_local, 6, -1, 0, 0 },
	};
	for (const Case &c : cases)
		KTEST_CASE_EQ(t, c.name,
			      fdb_request(net, c.type, c.ifindex, c.flags, c.state, c.addr, c.addr_len, c.vid, c.nlflags),
			      c.want);
	KTEST_EXPECT(t, find_addr(&dev->uc, uc) != nullptr);
	// The link-local group is expected in the unicast list although its multicast bit is set; the
	// ordinary group lands in the multicast list.
	KTEST_EXPECT(t, find_addr(&dev->uc, link_local) != nullptr);
	KTEST_EXPECT(t, find_addr(&dev->mc, mc) != nullptr);
	bool seen;
	KTEST_EXPECT_EQ(t, fdb_dump(net, ix, uc, &seen), dev->uc.count + dev->mc.count);
	KTEST_EXPECT(t, seen);
	// Deleting, like adding, requires the permanent state. The entry survives this refusal, and
	// the next line removes it.
	KTEST_EXPECT_EQ(t, fdb_request(net, RTM_DELNEIGH, ix, NTF_SELF, 0, uc, 6, -1), -EINVAL);
	KTEST_EXPECT_EQ(t, fdb_request(net, RTM_DELNEIGH, ix, NTF_SELF, NUD_PERMANENT, uc, 6, -1), 0);
	KTEST_EXPECT_EQ(t, fdb_request(net, RTM_DELNEIGH, ix, NTF_SELF, NUD_PERMANENT, mc, 6, -1), 0);
	KTEST_EXPECT_EQ(t, fdb_request(net, RTM_DELNEIGH, ix, NTF_SELF, NUD_PERMANENT, link_local, 6, -1), 0);
	KTEST_EXPECT(t, find_addr(&dev->uc, uc) == nullptr);
	KTEST_EXPECT(t, find_addr(&dev->mc, mc) == nullptr);
	KTEST_EXPECT_EQ(t, fdb_dump(net, ix, uc, &seen), dev->uc.count + dev->mc.count);
	KTEST_EXPECT(t, !seen);

	/*
	 * More unicast entries than one dump buffer holds: the dump is resumed in
	 * the middle of the device's list and still sends each entry once.
	 */
	constexpr int many = 300;
	u8 addr[ETH_ALEN] = { 0x02, 0x66, 0x00, 0x00, 0x00, 0x00 };
	for (int i = 0; i < many; i++) {
		addr[4] = (u8)(i >> 8);
		addr[5] = (u8)i;
		KTEST_ASSERT(t, dev_uc_add(dev, addr) == 0);
	}
	// One counter per address, so that an entry sent twice cannot make up for one that was left
	// out. Cleared by hand because static storage keeps its contents between runs.
	static u8 times[many];
	memset(times, 0, sizeof(times));
	int others = 0;
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifm;
	} m = {};
	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_GETNEIGH;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	m.ifm.ifi_family = 7;
	// Names the device in the request, so the callback counts what arrives without looking at the
	// index.
	m.ifm.ifi_index = ix;
	KTEST_EXPECT_EQ(t, rtnl_exchange(net, &m, sizeof(m), [&](struct nlmsghdr *h) {
		struct nlattr *a = nlmsg_find_attr(h, sizeof(struct ndmsg), NDA_LLADDR);
		const u8 *got = a ? static_cast<const u8 *>(nla_data(a)) : nullptr;
		// A message without an address gets the number many, which is out of range and so counts
		// among the others.
		int i = got ? got[4] << 8 | got[5] : many;

		if (got && got[0] == 0x02 && got[1] == 0x66 && i < many)
			times[i]++;
		else
			others++;
	}), 0);
	int once = 0;
	for (int i = 0; i < many; i++)
		once += times[i] == 1;
	KTEST_EXPECT_EQ(t, once, many);
	// What remains after the 300 must be the device's other addresses, such as the multicast
	// groups it joined by itself.
	KTEST_EXPECT_EQ(t, others + many, dev->uc.count + dev->mc.count);
	for (int i = 0; i < many; i++) {
		addr[4] = (u8)(i >> 8);
		addr[5] = (u8)i;
		KTEST_EXPECT_EQ(t, dev_uc_del(dev, addr), 0);
	}
}

void link_statistics_requests(struct ktest *t)
{
	Devs d(1);
	KTEST_ASSERT(t, d.ok(1));
	struct net_device *dev = d[0];
	// A known value in the device's own drop counter, which must come out in the 64-bit counters
	// of the reply. It is reset below.
	atomic_long_set(&dev->rx_dropped, 3);
	struct {
		struct nlmsghdr h;
		struct if_stats_msg ifsm;
	} m = {};
	struct Case {
		const char *name;
		int ifindex;
		u32 mask;
		int want_err;
		bool want_link64;
	} cases[] = {
		{ "the 64-bit counters", dev->ifindex, 1, 0, true },
		{ "no mask", dev->ifindex, 0, -EINVAL, false },
		{ "no index", 0, 1, -EINVAL, false },
		{ "an unknown index", 99999, 1, -ENODEV, false },
		{ "offload counters of a device without them", dev->ifindex, 8, 0, false },
	};
	for (const Case &c : cases) {
		// An attribute other than the expected one adds 100, so the count can match neither 0 nor
		// 1 once something extra was sent.
		int replies = 0, attrs = 0;
		u64 dropped = 0;

		m.h.nlmsg_len = sizeof(m);
		m.h.nlmsg_type = RTM_GETSTATS;
		m.h.nlmsg_flags = NLM_F_REQUEST;
		m.ifsm.ifindex = (u32)c.ifindex;
		m.ifsm.filter_mask = c.mask;
		int err = rtnl_exchange(d.net(), &m, sizeof(m), [&](struct nlmsghdr *h) {
			if (h->nlmsg_type != RTM_NEWSTATS)
				return;
			replies++;
			struct nlattr *a;
			int rem;
			nla_for_each_attr(a, nlmsg_attrdata(h, sizeof(struct if_stats_msg)),
					  nlmsg_attrlen(h, sizeof(struct if_stats_msg)), rem) {
				if (nla_type(a) == IFLA_STATS_LINK_64) {
					attrs++;
					dropped = static_cast<struct rtnl_link_stats64 *>(nla_data(a))->rx_dropped;
				} else if (nla_type(a)) { /* type 0 is alignment padding */
					attrs += 100;
				}
			}
		});
		KTEST_CASE_EQ(t, c.name, err, c.want_err);
		// A refused request brings an error and no reply. A valid request brings one reply even
		// when the device has nothing for the asked kind, as the offload case shows.
		KTEST_CASE_EQ(t, c.name, replies, c.want_err ? 0 : 1);
		KTEST_CASE_EQ(t, c.name, attrs, c.want_link64 ? 1 : 0);
		KTEST_CASE_EQ(t, c.name, dropped, c.want_link64 ? 3 : 0);
	}
	atomic_long_set(&dev->rx_dropped, 0);

	/*
	 * A dump whose buffer fills at the extended statistics of a device (a kind
	 * whose filler finds no room the first time): the next call sends that
	 * device whole, its 64-bit counters included.
	 */
	static struct rtnl_link_ops full_once = {};
	full_once.kind = "stkfull";
	full_once.fill_linkxstats = [](struct sk_buff *skb, const struct net_device *, int *, int) {
		static bool filled_before;
		if (!filled_before) {
			filled_before = true;
			// Tells the dump that the buffer is full. Only the first call does so; later ones
			// write one small attribute.
			return -EMSGSIZE;
		}
		return nla_put_u32(skb, 1, 7);
	};
	struct net *net = d.net();
	/* The loopback device comes first, so the first call has sent something. */
	KTEST_ASSERT(t, (net->loopback_dev->ifindex & 255) < (dev->ifindex & 255));
	dev->rtnl_link_ops = &full_once;
	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_GETSTATS;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	m.ifsm.ifindex = 0;
	m.ifsm.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64) | IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_XSTATS);
	// A device cut off after its 64-bit counters and then sent again would give 2, and one skipped
	// on resuming would give 0. Each count has to be exactly 1.
	int link64 = 0, xstats = 0, lo_msgs = 0;
	KTEST_EXPECT_EQ(t, rtnl_exchange(net, &m, sizeof(m), [&](struct nlmsghdr *h) {
		auto *ifsm = static_cast<struct if_stats_msg *>(NLMSG_DATA(h));
		if (h->nlmsg_type != RTM_NEWSTATS)
			return;
		if (ifsm->ifindex == (u32)net->loopback_dev->ifindex)
			lo_msgs++;
		if (ifsm->ifindex != (u32)dev->ifindex)
			return;
		struct nlattr *a;
		int rem;
		nla_for_each_attr(a, nlmsg_attrdata(h, sizeof(*ifsm)), nlmsg_attrlen(h, sizeof(*ifsm)), rem) {
			link64 += nla_type(a) == IFLA_STATS_LINK_64;
			xstats += nla_type(a) == IFLA_STATS_LINK_XSTATS;
		}
	}), 0);
	// Taken off before the device is unregistered, as this table stands for no real kind of link.
	dev->rtnl_link_ops = nullptr;
	KTEST_EXPECT_EQ(t, lo_msgs, 1);
	KTEST_EXPECT_EQ(t, link64, 1);
	KTEST_EXPECT_EQ(t, xstats, 1);
}

/* ---- a tunnel packet's metadata, copied before the driver fills it ---- */

int md_fills;
// Points into the metadata the packet holds at the time of the call, so it may be read only until
// that packet is freed.
struct ip_tunnel_info *md_seen;

int fill_md(struct net_device *, struct sk_buff *skb)
{
	md_fills++;
	md_seen = &skb_metadata_dst(skb)->u.tun_info;
	return 0;
}

constinit const struct net_device_ops md_ops = { .ndo_start_xmit = stk_xmit, .ndo_fill_metadata_dst = fill_md };

void tunnel_metadata_is_copied_for_the_driver(struct ktest *t)
{
	// Neither device is registered; the function under test needs no more than their operations.
	struct net_device *tun = alloc_netdev(0, "stkt", NET_NAME_USER, stk_setup);
	KTEST_ASSERT(t, tun);
	tun->netdev_ops = &md_ops;
	struct net_device *plain = alloc_netdev(0, "stkp", NET_NAME_USER, stk_setup);
	KTEST_ASSERT(t, plain);
	struct Case {
		const char *name;
		struct net_device *dev;
		bool metadata;
		u8 mode;
		int want;
	} cases[] = {
		{ "a transmit record", tun, true, IP_TUNNEL_INFO_TX, 0 },
		{ "a receive record", tun, true, 0, -EINVAL },
		{ "no record", tun, false, 0, -ENOMEM },
		{ "a driver without the operation", plain, true, IP_TUNNEL_INFO_TX, -EINVAL },
	};
	for (const Case &c : cases) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		struct metadata_dst *md = nullptr;
		if (c.metadata) {
			md = metadata_dst_alloc(2, GFP_KERNEL);
			KTEST_ASSERT(t, md);
			md->u.tun_info.mode = c.mode;
			// The two option bytes are stored straight after the structure, hence md + 1. The copy
			// must bring them along, as they are outside the structure itself.
			md->u.tun_info.options_len = 2;
			memcpy(md + 1, "ab", 2);
			skb_dst_set(skb, &md->dst);
			// The packet owns the first reference and loses it when its record is replaced by the
			// copy. Without this second one the original could be freed before its address is
			// compared below.
			dst_hold(&md->dst); /* the case's own look at the original */
		}
		md_fills = 0;
		md_seen = nullptr;
		KTEST_CASE_EQ(t, c.name, dev_fill_metadata_dst(c.dev, skb), c.want);
		// The driver runs in the successful case alone; the failures are found before it is
		// called.
		KTEST_CASE_EQ(t, c.name, md_fills, c.want ? 0 : 1);
		if (!c.want) {
			/* The driver wrote into a copy of its own, options and mode kept. */
			KTEST_CASE_EQ(t, c.name, md_seen != &md->u.tun_info, true);
			KTEST_CASE_EQ(t, c.name, md_seen->options_len, 2);
			KTEST_CASE_EQ(t, c.name, md_seen->mode, IP_TUNNEL_INFO_TX);
			// Steps back from the tunnel record to the whole structure it sits in, to reach the
			// options behind it.
			struct metadata_dst *copy = container_of(md_seen, struct metadata_dst, u.tun_info);
			KTEST_CASE_EQ(t, c.name, memcmp(copy + 1, "ab", 2), 0);
		}
		kfree_skb(skb);
		if (md)
			dst_release(&md->dst);
	}
	free_netdev(tun);
	free_netdev(plain);
}

/* ---- family blocks inside IFLA_AF_SPEC ---- */

constexpr int AF_TEST_SET = 40, AF_TEST_QUIET = 41, AF_TEST_READONLY = 42, AF_TEST_UNKNOWN = 43;
// Both the source for af_fill() and the target of af_set(), so a value set by a request comes back
// in the next link message.
u32 af_value;
int af_sets;

int af_fill(struct sk_buff *skb, const struct net_device *, u32)
{
	return nla_put_u32(skb, 1, af_value);
}

// With -ENODATA a family says that it has nothing to report, and its block must then be absent
// from the message.
int af_fill_nothing(struct sk_buff *, const struct net_device *, u32)
{
	return -ENODATA;
}

// Accepts a block only if attribute 1 is there with a 4-byte value. af_set() relies on this: it
// reads the attribute without checking again.
int af_validate(const struct net_device *, const struct nlattr *attr)
{
	const struct nlattr *v = nla_find(static_cast<const struct nlattr *>(nla_data(attr)), nla_len(attr), 1);
	return v && nla_len(v) == 4 ? 0 : -EINVAL;
}

int af_set(struct net_device *, const struct nlattr *attr)
{
	af_sets++;
	af_value = nla_get_u32(nla_find(static_cast<const struct nlattr *>(nla_data(attr)), nla_len(attr), 1));
	return 0;
}

// This family alone has a set routine. The read-only one fills link messages but refuses settings,
// and the quiet one contributes no block.
struct rtnl_af_ops af_test_set = { {}, AF_TEST_SET, af_fill, nullptr, af_validate, af_set };
struct rtnl_af_ops af_test_quiet = { {}, AF_TEST_QUIET, af_fill_nothing, nullptr, nullptr, nullptr };
struct rtnl_af_ops af_test_readonly = { {}, AF_TEST_READONLY, af_fill, nullptr, nullptr, nullptr };

/* IFLA_AF_SPEC { family { 1: value } } on the device: RTM_SETLINK's answer. */
int set_af(struct net *net, int ifindex, int family, int len, u32 value)
{
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifm;
		struct nlattr spec;
		struct nlattr fam;
		struct nlattr a;
		u32 value;
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_SETLINK;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	m.ifm.ifi_index = ifindex;
	m.spec.nla_type = IFLA_AF_SPEC;
	// Lengths from the outside in: 3 headers and the value make 16, the family block 12, the
	// innermost 4 + len. With len 2 only the inner length shrinks, so the block is well formed and
	// the family's own check has to refuse it.
	m.spec.nla_len = 3 * sizeof(struct nlattr) + sizeof(u32);
	m.fam.nla_type = (u16)family;
	m.fam.nla_len = 2 * sizeof(struct nlattr) + sizeof(u32);
	m.a.nla_type = 1;
	m.a.nla_len = (u16)(sizeof(struct nlattr) + len);
	m.value = value;
	return rtnl_request(net, &m, sizeof(m));
}

void family_blocks_in_link_messages(struct ktest *t)
{
	Devs d(1);
	KTEST_ASSERT(t, d.ok(1));
	struct net_device *dev = d[0];
	// Registration is global and not tied to the device, so the three are taken out again before
	// the case ends.
	rtnl_af_register(&af_test_set);
	rtnl_af_register(&af_test_quiet);
	rtnl_af_register(&af_test_readonly);
	af_value = 7;
	af_sets = 0;
	struct Case {
		const char *name;
		int family, len;
		u32 value;
		int want;
	} cases[] = {
		{ "a family that takes settings", AF_TEST_SET, 4, 9, 0 },
		{ "a block its family refuses", AF_TEST_SET, 2, 11, -EINVAL },
		{ "a family without settings", AF_TEST_READONLY, 4, 12, -EOPNOTSUPP },
		{ "an unknown family", AF_TEST_UNKNOWN, 4, 13, -EAFNOSUPPORT },
	};
	for (const Case &c : cases)
		KTEST_CASE_EQ(t, c.name, set_af(d.net(), dev->ifindex, c.family, c.len, c.value), c.want);
	// The refused requests carried 11, 12 and 13. One set and a value of 9 show that none of them
	// reached the family.
	KTEST_EXPECT_EQ(t, af_sets, 1);
	KTEST_EXPECT_EQ(t, af_value, 9);

	/* The link message: a block per family that has something to say. */
	{
		RtnlGuard g;
		struct sk_buff *skb = rtmsg_ifinfo_build_skb(RTM_NEWLINK, dev, 0, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		struct nlattr *spec = nlmsg_find_attr(nlmsg_hdr(skb), sizeof(struct ifinfomsg), IFLA_AF_SPEC);
		KTEST_ASSERT(t, spec);
		struct nlattr *set = nla_find(static_cast<struct nlattr *>(nla_data(spec)), nla_len(spec), AF_TEST_SET);
		struct nlattr *ro = nla_find(static_cast<struct nlattr *>(nla_data(spec)), nla_len(spec), AF_TEST_READONLY);
		KTEST_EXPECT(t, set && ro);
		// The quiet family is registered too, so its absence comes from its -ENODATA.
		KTEST_EXPECT(t, !nla_find(static_cast<struct nlattr *>(nla_data(spec)), nla_len(spec), AF_TEST_QUIET));
		if (set) {
			struct nlattr *v = nla_find(static_cast<struct nlattr *>(nla_data(set)), nla_len(set), 1);
			KTEST_EXPECT(t, v && nla_get_u32(v) == 9);
		}
		kfree_skb(skb);
	}
	rtnl_af_unregister(&af_test_readonly);
	rtnl_af_unregister(&af_test_quiet);
	rtnl_af_unregister(&af_test_set);
}

/* IFLA_AF_SPEC { AF_INET { IFLA_INET_CONF { setting: value (len bytes) } } } on the device. */
int set_inet_conf(struct net *net, int ifindex, u16 setting, int len, u32 value)
{
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifm;
		struct nlattr spec;
		struct nlattr fam;
		struct nlattr conf;
		struct nlattr a;
		u32 value;
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_SETLINK;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	m.ifm.ifi_index = ifindex;
	m.spec.nla_type = IFLA_AF_SPEC;
	// Four nested headers here: 20 bytes for the outermost attribute, 16 for the family, 12 for
	// the configuration block and 4 + len for the setting.
	m.spec.nla_len = 4 * sizeof(struct nlattr) + sizeof(u32);
	m.fam.nla_type = AF_INET;
	m.fam.nla_len = 3 * sizeof(struct nlattr) + sizeof(u32);
	m.conf.nla_type = NLA_F_NESTED | 1; /* IFLA_INET_CONF */
	m.conf.nla_len = 2 * sizeof(struct nlattr) + sizeof(u32);
	m.a.nla_type = setting;
	m.a.nla_len = (u16)(sizeof(struct nlattr) + len);
	m.value = value;
	return rtnl_request(net, &m, sizeof(m));
}

/*
 * IPv4's block of link messages: its settings written one by one (and
 * then counted as set on the device), refused out of range or short, and
 * reported whole, in setting order, in the device's link message.
 */
void ipv4_block_in_link_messages(struct ktest *t)
{
	Devs d(1);
	KTEST_ASSERT(t, d.ok(1));
	struct net_device *dev = d[0];
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	KTEST_ASSERT(t, in_dev);
	// Settings are numbered from 1 while the array starts at 0, hence the -1 here and below. The
	// value is kept because the refused 2-byte write names this setting and must leave it as it
	// was.
	const int arp_notify = in_dev->cnf.data[IPV4_DEVCONF_ARP_NOTIFY - 1];

	const struct {
		const char *name;
		u16 setting;
		int len;
		u32 value;
		int want;
	} cases[] = {
		{ "log_martians", IPV4_DEVCONF_LOG_MARTIANS, 4, 1, 0 },
		{ "the last setting", IPV4_DEVCONF_DROP_GRATUITOUS_ARP, 4, 1, 0 },
		{ "setting 0", 0, 4, 1, -EINVAL },
		{ "one past the last", IPV4_DEVCONF_MAX + 1, 4, 1, -EINVAL },
		{ "a 2-byte value", IPV4_DEVCONF_ARP_NOTIFY, 2, 1, -EINVAL },
	};
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.name, set_inet_conf(d.net(), dev->ifindex, c.setting, c.len, c.value), c.want);
	KTEST_EXPECT_EQ(t, in_dev->cnf.data[IPV4_DEVCONF_LOG_MARTIANS - 1], 1);
	// A bit per setting records that it was set on this device in particular.
	KTEST_EXPECT(t, in_dev->cnf.state & (1UL << (IPV4_DEVCONF_LOG_MARTIANS - 1)));
	KTEST_EXPECT_EQ(t, in_dev->cnf.data[IPV4_DEVCONF_DROP_GRATUITOUS_ARP - 1], 1);
	KTEST_EXPECT_EQ(t, in_dev->cnf.data[IPV4_DEVCONF_ARP_NOTIFY - 1], arp_notify);
	{
		RtnlGuard g;
		struct sk_buff *skb = rtmsg_ifinfo_build_skb(RTM_NEWLINK, dev, 0, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		struct nlattr *spec = nlmsg_find_attr(nlmsg_hdr(skb), sizeof(struct ifinfomsg), IFLA_AF_SPEC);
		struct nlattr *inet = spec ? nla_find(static_cast<struct nlattr *>(nla_data(spec)), nla_len(spec), AF_INET)
					   : nullptr;
		struct nlattr *conf = inet ? nla_find(static_cast<struct nlattr *>(nla_data(inet)), nla_len(inet), 1)
					   : nullptr;
		// The block is a plain array of 32-bit values without headers of their own, so its length
		// must be exactly four bytes per setting.
		KTEST_EXPECT(t, conf && nla_len(conf) == IPV4_DEVCONF_MAX * 4);
		if (conf && nla_len(conf) == IPV4_DEVCONF_MAX * 4) {
			const u32 *v = static_cast<const u32 *>(nla_data(conf));
			int same = 0;
			for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
				same += v[i] == (u32)in_dev->cnf.data[i];
			KTEST_EXPECT_EQ(t, same, IPV4_DEVCONF_MAX);
			KTEST_EXPECT_EQ(t, v[IPV4_DEVCONF_LOG_MARTIANS - 1], 1u);
		}
		kfree_skb(skb);
	}
}

/* ---- bridge-port messages of family 7 ---- */

int br_sets;

// The flags give the state of the switches and the mask says which of them to report. Hairpin is
// in both and reads 1, learning only in the mask and reads 0; the guard switch is in neither and
// must not appear.
int port_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask, int nlflags)
{
	/* Hairpin on, learning off, among the two switches the port reports. */
	return ndo_dflt_bridge_getlink(skb, pid, seq, dev, BRIDGE_MODE_VEPA, BR_HAIRPIN_MODE,
				       BR_HAIRPIN_MODE | BR_LEARNING, nlflags, filter_mask, nullptr);
}

int port_setlink(struct net_device *, struct nlmsghdr *, u16)
{
	br_sets++;
	return 0;
}

constinit const struct net_device_ops port_ops = {
	.ndo_start_xmit = stk_xmit,
	.ndo_bridge_getlink = port_getlink,
	.ndo_bridge_setlink = port_setlink,
};

// A negative flags value cuts the message after the ifinfomsg, at 32 bytes, so no attribute goes
// along. Otherwise it is 44 bytes, the 2-byte value being padded to 4.
int bridge_setlink(struct net *net, int ifindex, int family, int flags)
{
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifm;
		struct nlattr spec;
		struct nlattr fl;
		u16 flags;
		u16 pad;
	} m = {};

	m.h.nlmsg_type = RTM_SETLINK;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
	m.ifm.ifi_family = (u8)family;
	m.ifm.ifi_index = ifindex;
	m.spec.nla_type = IFLA_AF_SPEC;
	m.spec.nla_len = 2 * sizeof(struct nlattr) + 4;
	m.fl.nla_type = IFLA_BRIDGE_FLAGS;
	m.fl.nla_len = sizeof(struct nlattr) + sizeof(u16);
	m.flags = (u16)flags;
	m.h.nlmsg_len = flags >= 0 ? sizeof(m) : sizeof(m.h) + sizeof(m.ifm);
	return rtnl_exchange(net, &m, m.h.nlmsg_len, [](struct nlmsghdr *) {});
}

void bridge_port_messages(struct ktest *t)
{
	Devs d(1);
	KTEST_ASSERT(t, d.ok(1));
	struct net_device *port = d[0];
	// Swapped in on a registered device, and put back at the end before it is unregistered.
	port->netdev_ops = &port_ops;
	br_sets = 0;
	struct Case {
		const char *name;
		int ifindex, family, flags; /* flags -1: no flags attribute (the master's part) */
		int want;
	} cases[] = {
		{ "the device itself", port->ifindex, 7, BRIDGE_FLAGS_SELF, 0 },
		{ "no flags: the master, which it lacks", port->ifindex, 7, -1, -EOPNOTSUPP },
		{ "master and self, no master", port->ifindex, 7, BRIDGE_FLAGS_MASTER | BRIDGE_FLAGS_SELF, -EOPNOTSUPP },
		{ "family 0: a link request, whose families know no such block", port->ifindex, 0, BRIDGE_FLAGS_SELF,
		  -EAFNOSUPPORT },
		{ "an unknown device", 99999, 7, BRIDGE_FLAGS_SELF, -ENODEV },
	};
	for (const Case &c : cases)
		KTEST_CASE_EQ(t, c.name, bridge_setlink(d.net(), c.ifindex, c.family, c.flags), c.want);
	// Of the five requests the first alone may reach the port's own operation. The count also
	// catches one that called it and then returned the expected error.
	KTEST_EXPECT_EQ(t, br_sets, 1);

	/* The family-7 link dump: the port's description with the switches it reports. */
	struct {
		struct nlmsghdr h;
		struct ifinfomsg ifm;
	} m = {};
	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_GETLINK;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	m.ifm.ifi_family = 7;
	// -1 stands for an attribute that was absent, which keeps it apart from a switch reported as
	// 0.
	int found = 0, hairpin = -1, learning = -1, mode = -1, selfflag = -1;
	int err = rtnl_exchange(d.net(), &m, sizeof(m), [&](struct nlmsghdr *h) {
		auto *ifm = static_cast<struct ifinfomsg *>(NLMSG_DATA(h));
		if (h->nlmsg_type != RTM_NEWLINK || ifm->ifi_index != port->ifindex || ifm->ifi_family != 7)
			return;
		found++;
		struct nlattr *spec = nlmsg_find_attr(h, sizeof(*ifm), IFLA_AF_SPEC);
		struct nlattr *prot = nlmsg_find_attr(h, sizeof(*ifm), IFLA_PROTINFO);
		if (spec) {
			struct nlattr *f = nla_find(static_cast<struct nlattr *>(nla_data(spec)), nla_len(spec), IFLA_BRIDGE_FLAGS);
			struct nlattr *md = nla_find(static_cast<struct nlattr *>(nla_data(spec)), nla_len(spec), IFLA_BRIDGE_MODE);
			selfflag = f ? nla_get_u16(f) : -1;
			mode = md ? nla_get_u16(md) : -1;
		}
		if (prot) {
			struct nlattr *hp = nla_find(static_cast<struct nlattr *>(nla_data(prot)), nla_len(prot), IFLA_BRPORT_MODE);
			struct nlattr *ln = nla_find(static_cast<struct nlattr *>(nla_data(prot)), nla_len(prot), IFLA_BRPORT_LEARNING);
			hairpin = hp ? nla_get_u8(hp) : -1;
			learning = ln ? nla_get_u8(ln) : -1;
			KTEST_EXPECT(t, !nla_find(static_cast<struct nlattr *>(nla_data(prot)), nla_len(prot), IFLA_BRPORT_GUARD));
		}
	});
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, found, 1);
	KTEST_EXPECT_EQ(t, selfflag, BRIDGE_FLAGS_SELF);
	KTEST_EXPECT_EQ(t, mode, BRIDGE_MODE_VEPA);
	KTEST_EXPECT_EQ(t, hairpin, 1);
	KTEST_EXPECT_EQ(t, learning, 0);
	port->netdev_ops = &stk_ops;
}

/* ---- header length of a received Ethernet frame ---- */

void ethernet_header_lengths(struct ktest *t)
{
	static u8 frame[128];
	// Expected lengths add up the headers: 0x46 means 6 words, so 14 + 24 + 8 = 46 for UDP. A type
	// that cannot be followed ends after the link header, and a frame shorter than that header
	// returns its own length.
	struct Case {
		const char *name;
		u16 type;
		u8 ip_first; /* version and header length of an IPv4 header */
		u8 proto;
		unsigned int len;
		u32 want;
	} cases[] = {
		{ "shorter than the link header", 0x0800, 0x45, 6, 10, 10 },
		{ "IPv4 and TCP", 0x0800, 0x45, 6, 100, 14 + 20 + 20 },
		{ "IPv4 with options and UDP", 0x0800, 0x46, 17, 100, 14 + 24 + 8 },
		{ "an unknown link type", 0x88B5, 0x45, 6, 100, 14 },
	};
	for (const Case &c : cases) {
		memset(frame, 0, sizeof(frame));
		frame[12] = (u8)(c.type >> 8);
		frame[13] = (u8)c.type;
		u8 *ip = frame + 14;
		ip[0] = c.ip_first;
		ip[2] = 0;
		// The IPv4 total length is the frame without its link header, 86 for a frame of 100. The
		// 10-byte frame ends before this field matters.
		ip[3] = (u8)(c.len - 14);
		ip[8] = 64;
		ip[9] = c.proto;
		ip[12] = 10;
		ip[15] = 1;
		ip[16] = 10;
		ip[19] = 2;
		// The low half of the first byte counts 4-byte words, so the transport header follows the
		// options: at 20 for 0x45 and at 24 for 0x46.
		u8 *l4 = ip + (c.ip_first & 0xf) * 4;
		l4[12] = 0x50; /* a TCP header of 20 bytes */
		KTEST_CASE_EQ(t, c.name, eth_get_headlen(frame, c.len), c.want);
	}
	u8 mac[ETH_ALEN];
	KTEST_EXPECT_EQ(t, eth_platform_get_mac_address(nullptr, mac), -ENODEV);
}

/* A neighbour's cached Ethernet header: right-aligned in its 16 bytes, none for raw 802.3, a new destination in place. */
void ethernet_header_cache(struct ktest *t)
{
	struct net_device *dev = alloc_netdev(0, "kth%d", NET_NAME_USER, ether_setup);
	auto *n = static_cast<struct neighbour *>(kzalloc(sizeof(struct neighbour), GFP_KERNEL));

	KTEST_ASSERT(t, dev && n);
	static const u8 own[ETH_ALEN] = { 2, 0, 0, 0, 0, 1 }, peer[ETH_ALEN] = { 2, 0, 0, 0, 0, 2 },
			moved[ETH_ALEN] = { 2, 0, 0, 0, 0, 3 };
	memcpy(dev->dev_addr, own, ETH_ALEN);
	n->dev = dev;
	memcpy(n->ha, peer, ETH_ALEN);
	// The 14-byte header is kept at the end of the 16-byte area, so it begins at byte 2:
	// destination at 2, source at 8, type at 14.
	const u8 *bytes = reinterpret_cast<const u8 *>(n->hh.hh_data);

	// Refused, and the length stays 0, the sign that nothing is cached. Such frames carry a length
	// in place of the type, so their header cannot be reused from one packet to the next.
	KTEST_EXPECT_EQ(t, eth_header_ops.cache(n, &n->hh, eth_htons(ETH_P_802_3)), -1);
	KTEST_EXPECT_EQ(t, n->hh.hh_len, 0);
	KTEST_EXPECT_EQ(t, eth_header_ops.cache(n, &n->hh, eth_htons(ETH_P_IP)), 0);
	KTEST_EXPECT_EQ(t, n->hh.hh_len, ETH_HLEN);
	KTEST_EXPECT_EQ(t, memcmp(bytes + 2, peer, ETH_ALEN), 0);
	KTEST_EXPECT_EQ(t, memcmp(bytes + 8, own, ETH_ALEN), 0);
	KTEST_EXPECT(t, bytes[14] == 0x08 && bytes[15] == 0x00);
	// Writes the new destination alone; source and type stay from the first fill.
	eth_header_ops.cache_update(&n->hh, dev, moved);
	KTEST_EXPECT_EQ(t, memcmp(bytes + 2, moved, ETH_ALEN), 0);
	KTEST_EXPECT_EQ(t, memcmp(bytes + 8, own, ETH_ALEN), 0);
	kfree(n);
	free_netdev(dev);
}

/* ---- large-receive offload through a stack: an upper device that goes without it ---- */

constexpr netdev_features_t LRO = __NETIF_F(LRO);

// LRO must be in hw_features to be switchable at all, and in features so that the devices start
// with it on.
void lro_setup(struct net_device *dev)
{
	stk_setup(dev);
	dev->hw_features |= LRO;
	dev->features |= LRO;
}

/*
 * Stack 0 under 1 under 2, every one able to switch LRO. Whichever device
 * is recomputed, a lower device never keeps LRO that an upper device does
 * not want, and turning it off on the top takes it off all the way down.
 */
void lro_is_taken_from_lower_devices(struct ktest *t)
{
	Devs d(3, lro_setup);
	KTEST_ASSERT(t, d.ok(3));
	RtnlGuard g;
	KTEST_ASSERT(t, netdev_upper_dev_link(d[0], d[1]) == 0);
	KTEST_ASSERT(t, netdev_upper_dev_link(d[1], d[2]) == 0);

	// DISABLE goes through dev_disable_lro(), which recomputes by itself. The other two only
	// change a wish, and nothing follows until the features are recomputed.
	enum Op { WANT, UNWANT, DISABLE };
	static const struct {
		const char *name;
		Op op;
		int dev; /* whose wish changes, or on which dev_disable_lro runs */
		int recompute; /* whose features are then recomputed, -1 for all (none after DISABLE) */
		bool lro[3];
	} steps[] = {
		{ "all want it", WANT, 0, -1, { true, true, true } },
		{ "the middle goes without: the bottom loses it", UNWANT, 1, 1, { false, false, true } },
		{ "the bottom asks again: its upper still has it off", WANT, 0, 0, { false, false, true } },
		{ "the middle wants it again", WANT, 1, 1, { false, true, true } },
		{ "then the bottom gets it back", WANT, 0, 0, { true, true, true } },
		{ "off at the top takes it all the way down", DISABLE, 2, -1, { false, false, false } },
	};
	// The steps build on each other. After the middle device goes without, the bottom one still
	// wants LRO but may not have it; when the middle wants it again the bottom stays off until it
	// is recomputed itself.
	for (const auto &s : steps) {
		struct net_device *dev = d[s.dev];
		if (s.op == WANT)
			dev->wanted_features |= LRO;
		else if (s.op == UNWANT)
			dev->wanted_features &= ~LRO;
		else
			dev_disable_lro(dev);
		if (s.op != DISABLE && s.recompute < 0)
			for (int i = 0; i < 3; i++)
				netdev_update_features(d[i]);
		else if (s.recompute >= 0)
			netdev_update_features(d[s.recompute]);
		for (int i = 0; i < 3; i++)
			KTEST_CASE_EQ(t, s.name, !!(d[i]->features & LRO), s.lro[i]);
	}
	d.unlink_all();
}

/* ---- the extra groups of a device's sysfs directory ---- */

struct attribute *kt_driver_attrs[] = { nullptr };
// Names a directory and gives it no files, which is enough for its presence to be looked up.
const struct attribute_group kt_driver_group = { "ktdriver", nullptr, nullptr, kt_driver_attrs, nullptr };
const struct iw_handler_def kt_wireless_handlers = {};

void sysfs_groups_follow_the_device(struct ktest *t)
{
	static const struct {
		const char *name;
		bool driver_group;
		bool wireless;
	} cases[] = {
		{ "plain", false, false },
		{ "driver group", true, false },
		{ "wireless", false, true },
		{ "wireless with driver group", true, true },
	};
	TestNet tn;
	KTEST_ASSERT(t, tn.net());
	for (const auto &c : cases) {
		struct net_device *dev = alloc_netdev(0, "ktsg%d", NET_NAME_USER, stk_setup);
		KTEST_ASSERT(t, dev);
		dev_net_set(dev, tn.net());
		// Groups and handlers are set before registration, which is when the sysfs directory and
		// its groups are created.
		if (c.driver_group)
			dev->sysfs_groups[0] = &kt_driver_group;
		if (c.wireless)
			dev->wireless_handlers = &kt_wireless_handlers;
		KTEST_ASSERT(t, register_netdev(dev) == 0);
		KTEST_CASE_EQ(t, c.name, sysfs_link(dev, "statistics"), true);
		KTEST_CASE_EQ(t, c.name, sysfs_link(dev, "ktdriver"), c.driver_group);
		KTEST_CASE_EQ(t, c.name, sysfs_link(dev, "wireless"), c.wireless);
		unregister_netdev(dev);
		free_netdev(dev);
	}
}

} // namespace

// A case runs only if it is listed here; defining the function is not enough.
KTEST_SUITE(netdev_stack, KTEST_CASE(linking_rules), KTEST_CASE(moved_lower_takes_its_links_along), KTEST_CASE(ethernet_header_cache), KTEST_CASE(all_depth_lists_count_paths),
	    KTEST_CASE(refused_change_leaves_nothing), KTEST_CASE(master_in_link_messages),
	    KTEST_CASE(vlan_frames_reach_their_device), KTEST_CASE(vlan_ids_are_counted),
	    KTEST_CASE(presence_switch_stops_and_wakes_queues),
	    KTEST_CASE(default_settings_table_only_replaces_the_empty_one),
	    KTEST_CASE(device_messages_name_the_device), KTEST_CASE(address_lists_mirror_into_lower_devices),
	    KTEST_CASE(l3_masters_and_their_tables), KTEST_CASE(fdb_entries_added_and_dumped),
	    KTEST_CASE(link_statistics_requests), KTEST_CASE(tunnel_metadata_is_copied_for_the_driver),
	    KTEST_CASE(family_blocks_in_link_messages), KTEST_CASE(ipv4_block_in_link_messages),
	    KTEST_CASE(bridge_port_messages),
	    KTEST_CASE(ethernet_header_lengths), KTEST_CASE(sysfs_groups_follow_the_device),
	    KTEST_CASE(lro_is_taken_from_lower_devices));

/*
 * The transmit watchdog: a device whose queue stays stopped past its time-out
 * has its driver's time-out routine called, with the one-time warning.
 */
namespace {

// Raised from the watchdog's timer while the test polls it from its own thread, hence atomic.
atomic_t wd_timeouts;

// Waking the queue ends the stall, so the next run of the timer finds nothing to report and the
// count stays at 1.
void wd_tx_timeout(struct net_device *dev)
{
	atomic_inc(&wd_timeouts);
	/* The driver's recovery: the queue runs again. */
	netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
}

constinit const struct net_device_ops wd_ops = {
	.ndo_start_xmit = stk_xmit,
	.ndo_tx_timeout = wd_tx_timeout,
};

void wd_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &wd_ops;
	// One jiffy, so a stopped queue with an older transmit time is overdue the first time the
	// timer looks.
	dev->watchdog_timeo = 1;
}

/* Only in the suite's own boot, which allows the watchdog's warning. */
void stalled_queue_is_timed_out(struct ktest *t)
{
	if (!ktest_named("netdev_watchdog"))
		KTEST_SKIP(t, "needs its own boot (the watchdog warns)");
	TestNet net;
	KTEST_ASSERT(t, net.net());
	// Two transmit queues, so that one can stall while the other shows that a running queue is
	// left alone, and one receive queue.
	struct net_device *dev = alloc_netdev_mqs(0, "stkw0", NET_NAME_USER, wd_setup, 2, 1);
	KTEST_ASSERT(t, dev);
	dev_net_set(dev, net.net());
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	atomic_set(&wd_timeouts, 0);
	{
		RtnlGuard g;
		KTEST_ASSERT(t, dev_open(dev) == 0);
	}
	struct netdev_queue *q0 = netdev_get_tx_queue(dev, 0), *q1 = netdev_get_tx_queue(dev, 1);
	/* The device's last transmit is the latest of its queues'. */
	q0->trans_start = jiffies - 3 * HZ;
	q1->trans_start = jiffies - 2 * HZ;
	KTEST_EXPECT_EQ(t, dev_trans_start(dev), q1->trans_start);
	/* A stopped queue that sent nothing for longer than the time-out. */
	netif_tx_stop_all_queues(dev);
	// Leaves queue 0 as the one stopped queue. Its time-out count must become 1 and that of queue
	// 1 stay 0.
	netif_tx_wake_queue(q1);
	KTEST_EXPECT(t, timer_pending(&dev->watchdog_timer));
	/* The timer runs once a second (rounded): a generous bound only against a stalled host. */
	for (int i = 0; i < 600 && !atomic_read(&wd_timeouts); i++)
		msleep(50);
	KTEST_EXPECT_EQ(t, atomic_read(&wd_timeouts), 1);
	KTEST_EXPECT_EQ(t, q0->trans_timeout, 1);
	KTEST_EXPECT_EQ(t, q1->trans_timeout, 0);
	// The watchdog freezes the queues while it looks at them and must have let go of them again.
	KTEST_EXPECT(t, !test_bit(__QUEUE_STATE_FROZEN, &q0->state));
	/* Closing stops the timer and gives back its reference: unregistration completes. */
	{
		RtnlGuard g;
		dev_close(dev);
	}
	// A timer still pending would hold its reference on the device, and the unregistration below
	// would wait for it.
	KTEST_EXPECT(t, !timer_pending(&dev->watchdog_timer));
	unregister_netdev(dev);
	free_netdev(dev);
}

} // namespace

KTEST_SUITE(netdev_watchdog, KTEST_CASE(stalled_queue_is_timed_out));
