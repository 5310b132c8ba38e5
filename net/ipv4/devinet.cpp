/*
 * IPv4 interface state and addresses: the per-device record, the address
 * lists with their primary/secondary order, the global address hash, source
 * address choice, the address notifier chain, and the address messages of
 * routing netlink.
 *
 * Every change runs under the rtnl lock; the packet paths read address
 * lists and the hash under RCU, and removed addresses are freed after a
 * grace period.
 */
#include <varno/inetdevice.h>
#include <varno/igmp.h>
#include <varno/sock.h>
#include <net/arp.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/notifier.h>
#include <varno/random.h>
#include <varno/jiffies.h>
#include <varno/workqueue.h>
#include <varno/timer.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/export.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <uapi/varno/if.h>
#include <varno/uaccess.h>
#include <varno/capability.h>
#include <net/route.h>
#include <varno/sysctl.h>
#include <uapi/varno/netconf.h>

namespace {

/* The settings of the initial namespace: "all" and "default". */
/* Settings in number order: 4-7 redirects and shared media on, 27-28 the IGMP report intervals. */
constinit struct ipv4_devconf ipv4_devconf = {
	.sysctl = nullptr,
	.data = { 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000, 0, 0, 0 },
	.state = 0,
};

/* As "all", and accept_source_route (9) on. */
constinit struct ipv4_devconf ipv4_devconf_dflt = {
	.sysctl = nullptr,
	.data = { 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000, 0, 0, 0 },
	.state = 0,
};

// Eight bits give 256 buckets. inet_addr_hash() shifts by this same constant, so changing it
// resizes the table and the range of the hash together.
constexpr unsigned int IN4_ADDR_HSIZE_SHIFT = 8;
constexpr unsigned int IN4_ADDR_HSIZE = 1U << IN4_ADDR_HSIZE_SHIFT;

/* Every address of every namespace with a non-zero local address. */
constinit struct hlist_head inet_addr_lst[IN4_ADDR_HSIZE];

// A blocking chain: its callbacks may sleep, so it is called from process context with the rtnl
// lock held and outside RCU read sections.
constinit BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

// Checked by nlmsg_parse() before a handler reads an attribute. A label is limited to IFNAMSIZ - 1
// characters, which leaves room for the terminating zero, and the cache info must be at least a
// whole struct, because rtm_to_ifaddr() copies that many bytes without looking at the length
// again.
const struct nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
	{},                                   /* IFA_UNSPEC */
	{ NLA_U32, 0 },                       /* IFA_ADDRESS */
	{ NLA_U32, 0 },                       /* IFA_LOCAL */
	{ NLA_STRING, IFNAMSIZ - 1 },         /* IFA_LABEL */
	{ NLA_U32, 0 },                       /* IFA_BROADCAST */
	{},                                   /* IFA_ANYCAST */
	{ 0, sizeof(struct ifa_cacheinfo) },  /* IFA_CACHEINFO */
	{},                                   /* IFA_MULTICAST */
	{ NLA_U32, 0 },                       /* IFA_FLAGS */
};

// The namespace pointer is mixed in so that one address used in several namespaces tends to land
// in different buckets. Namespaces can still share a bucket, so a lookup has to compare the
// namespace of an entry as well as its address.
u32 inet_addr_hash(const struct net *net, __be32 addr)
{
	u32 val = (u32)addr ^ (u32)((unsigned long)net >> 6);

	// The top 8 bits of the 32-bit product are kept: the shift is 32 - 8 = 24, which gives a
	// bucket from 0 to 255.
	return (val * 0x61C88647U) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

void inet_hash_insert(struct net *net, struct in_ifaddr *ifa)
{
	// The bucket depends on ifa_local, so that field must not change while the address is hashed.
	// The ioctl that sets an address therefore removes it first and inserts it again afterwards.
	u32 hash = inet_addr_hash(net, ifa->ifa_local);

	ASSERT_RTNL();
	hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[hash]);
}

void inet_hash_remove(struct in_ifaddr *ifa)
{
	ASSERT_RTNL();
	// Readers standing on this entry can still follow its next pointer. The entry is also marked
	// as unhashed, so an address taken out here can later be hashed again.
	hlist_del_init_rcu(&ifa->hash);
}

// The record starts zeroed, and other code counts on that: a null ifa_dev means there is no
// interface reference to drop, and a zero ifa_cstamp means the creation time is still to be set.
struct in_ifaddr *inet_alloc_ifa(void)
{
	return static_cast<struct in_ifaddr *>(kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL));
}

// Runs after the grace period and gives back the interface reference the address held. An address
// that was refused before it got an interface has no ifa_dev, hence the test.
void inet_rcu_free_ifa(struct callback_head *head)
{
	struct in_ifaddr *ifa = container_of(head, struct in_ifaddr, callback_head);

	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

// The address must already be off the interface list and the hash, or must never have been on
// them. Readers that found it earlier may go on using it until the grace period ends.
void inet_free_ifa(struct in_ifaddr *ifa)
{
	call_rcu(&ifa->callback_head, inet_rcu_free_ifa);
}

// Drops the reference taken in inetdev_init() once readers that fetched the record through the
// device pointer are done. Addresses still waiting for their own grace period hold further
// references, so the record may outlive this call.
void in_dev_rcu_put(struct callback_head *head)
{
	struct in_device *idev = container_of(head, struct in_device, callback_head);

	in_dev_put(idev);
}

/* Every setting and ARP parameter becomes the interface's own: they stop following "default". */
void ipv4_devconf_setall(struct in_device *in_dev)
{
	// One bit for each setting, with setting number n at bit n - 1. A set bit makes
	// devinet_copy_dflt_conf() pass over that setting when the default changes.
	in_dev->cnf.state = (1UL << IPV4_DEVCONF_MAX) - 1;
	if (in_dev->arp_parms)
		bitmap_fill(in_dev->arp_parms->data_state, NEIGH_VAR_DATA_MAX);
}

void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid);
int devinet_sysctl_register(struct in_device *idev);
void devinet_sysctl_unregister(struct in_device *idev);

// Lifetimes are in seconds and 0xffffffff means without end. An endless valid lifetime is stored
// as the permanent flag alone, and the expiry work skips addresses with that flag, so the stale
// ifa_valid_lft is not consulted there.
void set_ifa_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
	unsigned long now = jiffies;

	// Both flags are worked out anew, so renewing a deprecated address with a non-zero preferred
	// lifetime makes it preferred again.
	ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
	if (valid_lft == 0xffffffffU)
		ifa->ifa_flags |= IFA_F_PERMANENT;
	else
		ifa->ifa_valid_lft = valid_lft;
	if (prefered_lft == 0) {
		// A preferred lifetime of 0 deprecates the address at once instead of waiting for the next
		// run of the expiry work.
		ifa->ifa_flags |= IFA_F_DEPRECATED;
		ifa->ifa_preferred_lft = 0;
	} else if (prefered_lft != 0xffffffffU) {
		ifa->ifa_preferred_lft = prefered_lft;
	}
	// Ages are counted from this stamp, so setting the lifetimes again restarts them in full.
	ifa->ifa_tstamp = now;
	// The creation stamp is set the first time and survives later changes of the lifetimes, while
	// ifa_tstamp moves with each of them.
	if (!ifa->ifa_cstamp)
		ifa->ifa_cstamp = now;
}

bool same_subnet(const struct in_ifaddr *a, const struct in_ifaddr *b)
{
	return a->ifa_mask == b->ifa_mask && inet_ifa_match(b->ifa_address, a);
}

// Takes one address off the list and the hash and then tells netlink listeners and the notifier
// chain. ifap must be the link that points at ifa. The record stays allocated, because the message
// and the callbacks still read it; freeing it is left to the caller.
void inet_unlink_announce(struct in_device *in_dev, struct in_ifaddr **ifap, struct in_ifaddr *ifa,
			  struct nlmsghdr *nlh, u32 portid)
{
	(void)in_dev;
	*ifap = ifa->ifa_next;
	inet_hash_remove(ifa);
	rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
}

void __inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy, struct nlmsghdr *nlh,
		    u32 portid)
{
	struct in_ifaddr *promote = nullptr;
	struct in_ifaddr *ifa, *ifa1 = *ifap;
	// The primary behind which a promoted address will be placed. It starts at the list head and
	// moves to later primaries whose scope value is not below that of the deleted address, so the
	// list keeps its order by scope.
	struct in_ifaddr *last_prim = in_dev->ifa_list;
	struct in_ifaddr *prev_prom = nullptr;
	bool do_promote = IN_DEV_PROMOTE_SECONDARIES(in_dev);

	ASSERT_RTNL();
	// An interface being torn down loses its addresses one by one: promoting a secondary would
	// only set up routes for an address that is about to go too.
	if (in_dev->dead)
		goto no_promotions;

	/* The secondaries of a primary go with it, or the first of them takes its place. */
	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		struct in_ifaddr **ifap1 = &ifa1->ifa_next;

		while ((ifa = *ifap1) != nullptr) {
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
				last_prim = ifa;
			// Addresses that stay are stepped over, and prev_prom remembers the last of them. If
			// it is still null when a secondary is found, that secondary directly follows the old
			// primary and needs no move.
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || !same_subnet(ifa1, ifa)) {
				ifap1 = &ifa->ifa_next;
				prev_prom = ifa;
				continue;
			}
			if (!do_promote) {
				// The link ifap1 is left where it is: after the unlink it already points at the
				// next candidate.
				inet_unlink_announce(in_dev, ifap1, ifa, nlh, portid);
				inet_free_ifa(ifa);
			} else {
				// The first matching secondary is promoted and the search ends. Later secondaries
				// of the subnet stay on the list as secondaries of the new primary.
				promote = ifa;
				break;
			}
		}
	}

	/* The routes of the promoted address and those after it name the old primary as source. */
	for (ifa = promote; ifa; ifa = ifa->ifa_next) {
		// This runs while the old primary and its secondaries are still on the interface list. The
		// same routes are added back further down, after the promotion, so that they take the new
		// primary as their source.
		if (same_subnet(ifa1, ifa))
			fib_del_ifaddr(ifa, ifa1);
	}

no_promotions:
	inet_unlink_announce(in_dev, ifap, ifa1, nlh, portid);

	if (promote) {
		// Saved now, because the move below rewrites the next pointer of the promoted address,
		// while the routes to restore belong to the addresses that followed it at its old place.
		struct in_ifaddr *next_sec = promote->ifa_next;

		if (prev_prom) {
			/*
			 * After the last primary of its scope, or where the old primary
			 * stood when that was it (it headed the list and is gone now).
			 */
			struct in_ifaddr **at = last_prim == ifa1 ? ifap : &last_prim->ifa_next;

			// The address is unhooked from its old place before *at is read. When prev_prom is
			// itself the last primary, both are the same link, and reading it first would make the
			// promoted address point at itself.
			prev_prom->ifa_next = promote->ifa_next;
			promote->ifa_next = *at;
			rcu_assign_pointer(*at, promote);
		}
		// The flag is cleared before the message and the notifier call, so that listeners see the
		// address as a primary and set up its subnet accordingly.
		promote->ifa_flags &= ~IFA_F_SECONDARY;
		rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
		blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, promote);
		for (ifa = next_sec; ifa; ifa = ifa->ifa_next) {
			// The old primary is unlinked by now but not yet freed, so its mask and address still
			// serve to recognise the subnet.
			if (same_subnet(ifa1, ifa))
				fib_add_ifaddr(ifa);
		}
	}
	if (destroy)
		inet_free_ifa(ifa1);
}

/*
 * Addresses with finite lifetimes: one work item for every namespace
 * deprecates them when their preferred lifetime is over and deletes them
 * when their valid lifetime is. Events a few ticks apart are batched.
 */
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
// Added to an age so that an address due within about 20 ms is handled in the current run instead
// of causing another one: 5 ticks at HZ 250, 20 ticks at HZ 1000.
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = HZ > 50 ? HZ / 50 : 1;
// The delay, a quarter of a second, that is accepted to move a run onto a whole second.
constexpr unsigned long ADDRCONF_TIMER_FUZZ = HZ / 4;
// The shortest pause between the end of one run and the next one it schedules for itself, one
// second. It keeps the work from running back to back.
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MAX = HZ;

void check_lifetime(struct work_struct *work);
// One work item serves the whole table. It queues itself again at the end of each run, and
// check_lifetime_now() pulls that run forward.
constinit DECLARE_DELAYED_WORK(check_lifetime_work, check_lifetime);

/* Whether ifa's valid lifetime is over at now (age in seconds), and whether its preferred one is. */
bool ifa_valid_over(const struct in_ifaddr *ifa, unsigned long age)
{
	// The age is whole seconds rounded down, after the small allowance added in ifa_age(). A
	// lifetime of 10 is over once the age reaches 10.
	return ifa->ifa_valid_lft != 0xffffffffU && age >= ifa->ifa_valid_lft;
}

bool ifa_preferred_over(const struct in_ifaddr *ifa, unsigned long age)
{
	return ifa->ifa_preferred_lft != 0xffffffffU && age >= ifa->ifa_preferred_lft;
}

/*
 * The seconds since ifa's lifetimes were set, as of now (with the fuzz).
 * Lifetimes set after the work read now (while it waited for the rtnl
 * lock, or on another processor) are 0 seconds old, not a wrapped-around
 * age that would expire them at once.
 */
unsigned long ifa_age(const struct in_ifaddr *ifa, unsigned long now)
{
	if (time_after(ifa->ifa_tstamp, now))
		return 0;
	// With HZ 250 the allowance is 5 ticks: 2495 ticks after the stamp gives (2495 + 5) / 250 = 10
	// seconds, while 2494 ticks still gives 9.
	return (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
}

// Each bucket is looked at twice at most. A first pass under RCU finds out whether something is
// due and when the next event comes; a second pass under the rtnl lock makes the changes. Buckets
// with nothing due never take the lock, which keeps the regular run cheap.
void check_lifetime(struct work_struct *)
{
	unsigned long now = jiffies, next, next_sec, next_sched;
	struct in_ifaddr *ifa;
	struct hlist_node *n;

	// The latest time for the next run, about two minutes away. The first pass moves it closer
	// when an address has an earlier event.
	next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
	for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++) {
		bool change_needed = false;

		rcu_read_lock();
		hlist_for_each_entry_rcu(ifa, &inet_addr_lst[i], hash) {
			if (ifa->ifa_flags & IFA_F_PERMANENT)
				continue;
			unsigned long age = ifa_age(ifa, now);

			if (ifa_valid_over(ifa, age)) {
				change_needed = true;
			} else if (ifa->ifa_preferred_lft == 0xffffffffU) {
				// An endless preferred lifetime has no deprecation to wait for, so this address
				// does not affect the time of the next run.
				continue;
			} else if (age >= ifa->ifa_preferred_lft) {
				// The address is past its preferred lifetime, so its next event is the end of the
				// valid one. It needs the locked pass only if it has not been marked as deprecated
				// yet.
				if (time_before(ifa->ifa_tstamp + (u32)(ifa->ifa_valid_lft * HZ), next))
					next = ifa->ifa_tstamp + (u32)(ifa->ifa_valid_lft * HZ);
				if (!(ifa->ifa_flags & IFA_F_DEPRECATED))
					change_needed = true;
			} else if (time_before(ifa->ifa_tstamp + (u32)(ifa->ifa_preferred_lft * HZ), next)) {
				next = ifa->ifa_tstamp + (u32)(ifa->ifa_preferred_lft * HZ);
			}
		}
		rcu_read_unlock();
		if (!change_needed)
			continue;
		rtnl_lock();
rescan:
		// Conditions are tested afresh, since addresses may have been renewed or removed between
		// the RCU pass and getting the lock.
		hlist_for_each_entry_safe(ifa, n, &inet_addr_lst[i], hash) {
			if (ifa->ifa_flags & IFA_F_PERMANENT)
				continue;
			unsigned long age = ifa_age(ifa, now);

			if (ifa_valid_over(ifa, age)) {
				struct in_ifaddr **ifap;

				// The deletion needs the link that points at the address, not just the address, so
				// it is looked up on the interface list.
				for (ifap = &ifa->ifa_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
					if (*ifap == ifa) {
						struct sock *sk = dev_net(ifa->ifa_dev->dev)->ipv4.mc_autojoin_sk;

						/* A group joined for the address is left with it, as on a delete request. */
						if ((ifa->ifa_flags & IFA_F_MCAUTOJOIN) && sk)
							ip_mc_config(sk, false, ifa);
						/* Its secondaries may go with it: walk the bucket again. */
						__inet_del_ifa(ifa->ifa_dev, ifap, 1, nullptr, 0);
						// Deleting a primary can free secondaries that sit in this same bucket,
						// among them the saved successor n, so the walk cannot simply go on. Each
						// restart follows a removal, so the loop ends.
						goto rescan;
					}
				}
			} else if (ifa_preferred_over(ifa, age) && !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
				// The flag is set before the message goes out and also keeps later runs from
				// announcing the same deprecation again.
				ifa->ifa_flags |= IFA_F_DEPRECATED;
				rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
			}
		}
		rtnl_unlock();
	}

	next_sec = round_jiffies_up(next);
	next_sched = next;
	/* A whole second when it is close enough, so that work of several addresses comes together. */
	if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
		next_sched = next_sec;
	// The clock is read again because the passes above may have waited for the rtnl lock. The
	// minimum pause is counted from here, which also keeps the delay below from going negative
	// when the next event has already passed.
	now = jiffies;
	if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX))
		next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

/* A new or changed lifetime is looked at at once. */
void check_lifetime_now(void)
{
	// A pending run is dropped first, since queueing work that is already pending leaves its old,
	// later time in place. If the work is running at this moment, it is queued to run once more.
	cancel_delayed_work(&check_lifetime_work);
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

// Takes over ifa in every case: it ends up on the interface list or is freed, also on an error and
// when the local address is 0, which returns 0 without adding anything. Callers must copy what
// they need from it beforehand. ifa_dev must be set and hold its own reference.
int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct in_ifaddr *ifa1, **ifap, **last_primary;

	ASSERT_RTNL();
	if (!ifa->ifa_local) {
		inet_free_ifa(ifa);
		return 0;
	}
	// Whether an address is secondary is decided here from the list and not taken from the
	// request.
	ifa->ifa_flags &= ~IFA_F_SECONDARY;
	last_primary = &in_dev->ifa_list;

	for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
		// Primaries are kept with larger scope values in front. A link-scope address (253) goes
		// before existing universe ones (0), and a new universe address goes behind both.
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			// A primary and its secondaries have to share one scope.
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
	}

	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		// A primary goes behind the last primary of its rank. For a secondary ifap is still at the
		// end of the list, so it is appended and follows its primary.
		ifap = last_primary;
	}
	// The successor is filled in before the address is published, so a reader walking the list
	// without the lock sees either the old list or the complete new one.
	ifa->ifa_next = *ifap;
	rcu_assign_pointer(*ifap, ifa);
	// Hashed before the message and the notifier call, so that whoever reacts to them can already
	// find the address by lookup.
	inet_hash_insert(dev_net(in_dev->dev), ifa);
	check_lifetime_now();

	rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
	return 0;
}

int inet_insert_ifa(struct in_ifaddr *ifa)
{
	return __inet_insert_ifa(ifa, nullptr, 0);
}

// Builds the IPv4 state of a device and publishes it as the last step of the setup, so that
// readers do not meet a half-filled record. It returns the record or an error pointer, never null.
// On failure the device has gained neither the state nor a reference.
struct in_device *inetdev_init(struct net_device *dev)
{
	struct in_device *in_dev;

	ASSERT_RTNL();
	in_dev = static_cast<struct in_device *>(kzalloc(sizeof(*in_dev), GFP_KERNEL));
	if (!in_dev)
		return static_cast<struct in_device *>(ERR_PTR(-ENOMEM));
	memcpy(&in_dev->cnf, dev_net(dev)->ipv4.devconf_dflt, sizeof(in_dev->cnf));
	// The copy brought along the sysctl table and the state bits of the default record. Both are
	// cleared: the interface registers its own table, and none of its settings counts as set by
	// hand yet.
	in_dev->cnf.sysctl = nullptr;
	in_dev->cnf.state = 0;
	in_dev->dev = dev;
	in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
	if (!in_dev->arp_parms) {
		kfree(in_dev);
		return static_cast<struct in_device *>(ERR_PTR(-ENOMEM));
	}
	/* A forwarding interface must not merge what it receives: it passes the packets on. */
	if (IPV4_DEVCONF(in_dev->cnf, FORWARDING))
		dev_disable_lro(dev);
	{
		int err = devinet_sysctl_register(in_dev);

		if (err) {
			neigh_parms_release(&arp_tbl, in_dev->arp_parms);
			kfree(in_dev);
			return static_cast<struct in_device *>(ERR_PTR(err));
		}
	}
	dev_hold(dev);
	// The count starts at 0 in the zeroed record. This first reference belongs to the device
	// pointer and is given back through in_dev_rcu_put() after the teardown.
	in_dev_hold(in_dev);
	ip_mc_init_dev(in_dev);
	rcu_assign_pointer(dev->ip_ptr, in_dev);
	if (dev->flags & IFF_UP)
		ip_mc_up(in_dev);
	return in_dev;
}

// The reverse of inetdev_init(). The order matters: the addresses go while the device still finds
// its state, since the notifier callbacks may look it up, then the pointer is cleared, and the
// record itself waits for a grace period.
void inetdev_destroy(struct in_device *in_dev)
{
	struct in_ifaddr *ifa;
	struct net_device *dev = in_dev->dev;

	ASSERT_RTNL();
	// Set first: it stops promotions in __inet_del_ifa() and is what later allows
	// in_dev_finish_destroy() to free the record.
	in_dev->dead = 1;
	ip_mc_destroy_dev(in_dev);
	while ((ifa = in_dev->ifa_list) != nullptr) {
		// Removes the head of the list without freeing it, and the next line frees it. As the
		// record is marked dead, secondaries are not swept along but take their own turn as the
		// head.
		__inet_del_ifa(in_dev, &in_dev->ifa_list, 0, nullptr, 0);
		inet_free_ifa(ifa);
	}
	RCU_INIT_POINTER(dev->ip_ptr, nullptr);
	devinet_sysctl_unregister(in_dev);
	arp_ifdown(dev);
	neigh_parms_release(&arp_tbl, in_dev->arp_parms);
	/*
	 * The device reference goes now, not with the last reference to the
	 * state: a device whose registration is rolled back is freed at once,
	 * before any grace period ends.
	 */
	dev_put(dev);
	call_rcu(&in_dev->callback_head, in_dev_rcu_put);
}

/* The device's addresses take its new name; aliases keep their ":suffix". */
void inetdev_changename(struct net_device *dev, struct in_device *in_dev)
{
	struct in_ifaddr *ifa;
	int named = 0;

	for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		char old[IFNAMSIZ], *dot;

		memcpy(old, ifa->ifa_label, IFNAMSIZ);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		// The first address takes the plain device name. The others keep their alias part, or get
		// a number from their position when they had none: the second address without a colon
		// becomes ":2".
		if (named++ == 0)
			goto skip;
		dot = strchr(old, ':');
		if (!dot) {
			snprintf(old, IFNAMSIZ, ":%d", named);
			dot = old;
		}
		// Where name and suffix do not fit, the name is cut so that the suffix stays whole. With
		// 16 bytes for a label, a 12-character name and ":backup" (7 characters), the suffix is
		// written at offset 16 - 7 - 1 = 8 and ends exactly at the last byte.
		if (strlen(dot) + strlen(dev->name) < IFNAMSIZ)
			strcat(ifa->ifa_label, dot);
		else
			strcpy(ifa->ifa_label + (IFNAMSIZ - strlen(dot) - 1), dot);
skip:
		rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
	}
}

bool inetdev_valid_mtu(unsigned int mtu)
{
	// 68 bytes is the smallest MTU with which IPv4 can work: the longest header of 60 bytes plus
	// one fragment unit of 8.
	return mtu >= 68;
}

// Ties the IPv4 state to the life of the device. The state appears on registration, goes on
// unregistration, and also goes when the MTU falls below the IPv4 minimum; raising the MTU again
// creates a fresh one without the former addresses.
int inetdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	ASSERT_RTNL();
	if (!in_dev) {
		if (event == NETDEV_REGISTER) {
			in_dev = inetdev_init(dev);
			// The error is handed back in notifier form, which lets the registration of the device
			// be refused when its IPv4 state could not be made.
			if (IS_ERR(in_dev))
				return notifier_from_errno((int)PTR_ERR(in_dev));
			if (dev->flags & IFF_LOOPBACK) {
				IN_DEV_CONF_GET(in_dev, NOXFRM) = 1;
				IN_DEV_CONF_GET(in_dev, NOPOLICY) = 1;
				// The bits mark both values as the interface's own, so that a changed default does
				// not replace them.
				in_dev->cnf.state |= 1UL << (IPV4_DEVCONF_NOXFRM - 1);
				in_dev->cnf.state |= 1UL << (IPV4_DEVCONF_NOPOLICY - 1);
			}
		} else if (event == NETDEV_CHANGEMTU) {
			if (inetdev_valid_mtu(dev->mtu)) {
				in_dev = inetdev_init(dev);
				if (IS_ERR(in_dev))
					return notifier_from_errno((int)PTR_ERR(in_dev));
			}
		}
		return NOTIFIER_RESULT_DONE;
	}

	switch (event) {
	case NETDEV_REGISTER:
		pr_debug("%s: bug\n", __func__);
		RCU_INIT_POINTER(dev->ip_ptr, nullptr);
		break;
	case NETDEV_UP:
		if (!inetdev_valid_mtu(dev->mtu))
			break;
		if (dev->flags & IFF_LOOPBACK) {
			struct in_ifaddr *ifa = inet_alloc_ifa();

			if (ifa) {
				ifa->ifa_local = ifa->ifa_address = __builtin_bswap32(INADDR_LOOPBACK);
				ifa->ifa_prefixlen = 8;
				ifa->ifa_mask = inet_make_mask(8);
				// The reference belongs to the address and is dropped by inet_rcu_free_ifa() when
				// the address is freed.
				in_dev_hold(in_dev);
				ifa->ifa_dev = in_dev;
				ifa->ifa_scope = RT_SCOPE_HOST;
				memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
				set_ifa_lifetime(ifa, 0xffffffffU, 0xffffffffU);
				ipv4_devconf_setall(in_dev);
				inet_insert_ifa(ifa);
			}
		}
		ip_mc_up(in_dev);
		[[fallthrough]];
	case NETDEV_CHANGEADDR: {
		int all = IPV4_DEVCONF_ALL(dev_net(dev), ARP_NOTIFY), own = IN_DEV_CONF_GET(in_dev, ARP_NOTIFY);

		// The larger of the namespace-wide and the interface value decides, so either one is
		// enough to turn the announcements on. A request to notify peers enters below and does not
		// depend on the setting.
		if (!(all > own ? all : own))
			break;
		[[fallthrough]];
	}
	case NETDEV_NOTIFY_PEERS:
		/* Gratuitous requests tell the link where this host's addresses are now. */
		for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
			arp_send(1 /* request */, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr,
				 nullptr);
		break;
	case NETDEV_DOWN:
		ip_mc_down(in_dev);
		break;
	case NETDEV_PRE_TYPE_CHANGE:
		ip_mc_unmap(in_dev);
		break;
	case NETDEV_POST_TYPE_CHANGE:
		ip_mc_remap(in_dev);
		break;
	case NETDEV_CHANGEMTU:
		// A change that stays within what IPv4 needs has no effect here. A smaller MTU falls
		// through and is treated like the removal of the device.
		if (inetdev_valid_mtu(dev->mtu))
			break;
		[[fallthrough]];
	case NETDEV_UNREGISTER:
		inetdev_destroy(in_dev);
		break;
	case NETDEV_CHANGENAME:
		inetdev_changename(dev, in_dev);
		/* The settings directory takes the new name. */
		devinet_sysctl_unregister(in_dev);
		devinet_sysctl_register(in_dev);
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block ip_netdev_notifier = {
	.notifier_call = inetdev_event,
};

/* ---- routing netlink ---- */

size_t inet_nlmsg_size(void)
{
	// Must cover every attribute that inet_fill_ifaddr() can add. Optional ones are counted as if
	// present, so the result is an upper bound, and a new attribute there needs its space here.
	return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(4) /* IFA_ADDRESS */
	       + nla_total_size(4)                                          /* IFA_LOCAL */
	       + nla_total_size(4)                                          /* IFA_BROADCAST */
	       + nla_total_size(IFNAMSIZ)                                   /* IFA_LABEL */
	       + nla_total_size(4)                                          /* IFA_FLAGS */
	       + nla_total_size(sizeof(struct ifa_cacheinfo));              /* IFA_CACHEINFO */
}

// Hundredths of a second since the start of the tick counter, which begins at INITIAL_JIFFIES and
// not at 0. With HZ 250, 500 ticks give 500 * 100 / 250 = 200.
u32 cstamp_delta(unsigned long cstamp)
{
	return (u32)((cstamp - INITIAL_JIFFIES) * 100 / HZ);
}

// Adds one address message, complete or not at all: when an attribute does not fit, the started
// message is cut off again. Dumps rely on this to end a full buffer at a message boundary and
// resume with the same address.
int inet_fill_ifaddr(struct sk_buff *skb, struct in_ifaddr *ifa, u32 portid, u32 seq, int event,
		     unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
	u32 preferred, valid;

	if (!nlh)
		return -EMSGSIZE;
	struct ifaddrmsg *ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));

	ifm->ifa_family = AF_INET;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	// The header has room for the low 8 flag bits only. IFA_FLAGS further down carries the full
	// 32-bit value.
	ifm->ifa_flags = (u8)ifa->ifa_flags;
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = (u32)ifa->ifa_dev->dev->ifindex;

	if (!(ifm->ifa_flags & IFA_F_PERMANENT)) {
		preferred = ifa->ifa_preferred_lft;
		valid = ifa->ifa_valid_lft;
		if (preferred != 0xffffffffU) {
			/* A dump reads without the rtnl lock: lifetimes set since jiffies was read are new, not ended. */
			const unsigned long now = jiffies, tstamp = READ_ONCE(ifa->ifa_tstamp);
			long tval = time_after(tstamp, now) ? 0 : (long)((now - tstamp) / HZ);

			// What is reported is the time left. A preferred lifetime of 100 and a valid one of
			// 300, set 120 seconds ago, are reported as 0 and 180.
			preferred = preferred > tval ? (u32)(preferred - tval) : 0;
			if (valid != 0xffffffffU)
				valid = valid > tval ? (u32)(valid - tval) : 0;
		}
	} else {
		preferred = 0xffffffffU;
		valid = 0xffffffffU;
	}
	struct ifa_cacheinfo ci = { preferred, valid, cstamp_delta(ifa->ifa_cstamp), cstamp_delta(ifa->ifa_tstamp) };

	if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
	    (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
	    (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
	    (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
	    nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Announces a new, changed or deleted address to the listeners of the IPv4 address group. A
// request's sequence number and port are passed on so that its sender can match the message.
// Failure does not undo the change: it is put on the listeners' sockets as an error, which tells
// them they missed something.
void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid)
{
	u32 seq = nlh ? nlh->nlmsg_seq : 0;
	struct net *net = dev_net(ifa->ifa_dev->dev);
	struct sk_buff *skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
	if (err < 0) {
		// A message too big for its buffer means that inet_nlmsg_size() and inet_fill_ifaddr()
		// disagree.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

/* Parse an address request into a new address; an error pointer when it is refused. */
struct in_ifaddr *rtm_to_ifaddr(struct net *net, struct nlmsghdr *nlh, u32 *pvalid_lft, u32 *pprefered_lft)
{
	struct nlattr *tb[IFA_MAX + 1];
	struct in_ifaddr *ifa;
	struct ifaddrmsg *ifm;
	struct net_device *dev;
	struct in_device *in_dev;
	int err;

	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFA_MAX, ifa_ipv4_policy);
	if (err < 0)
		return static_cast<struct in_ifaddr *>(ERR_PTR(err));
	ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	// The local address is required, and a longer prefix than 32 bits would be meaningless for the
	// mask computed from it below.
	if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
		return static_cast<struct in_ifaddr *>(ERR_PTR(-EINVAL));
	dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	if (!dev)
		return static_cast<struct in_ifaddr *>(ERR_PTR(-ENODEV));
	in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return static_cast<struct in_ifaddr *>(ERR_PTR(-ENOBUFS));
	ifa = inet_alloc_ifa();
	if (!ifa)
		return static_cast<struct in_ifaddr *>(ERR_PTR(-ENOBUFS));

	// An interface given an address by request no longer follows later changes of the default
	// settings. This stays so even if the request is refused further on.
	ipv4_devconf_setall(in_dev);
	// From here inet_free_ifa() gives this reference back, once ifa_dev is set below.
	in_dev_hold(in_dev);
	// Without a separate peer address the address is its own peer; the subnet is then that of the
	// local address.
	if (!tb[IFA_ADDRESS])
		tb[IFA_ADDRESS] = tb[IFA_LOCAL];

	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
	// The 32-bit attribute takes precedence over the 8 bits of the header, which cannot express
	// the newer flags.
	ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	ifa->ifa_dev = in_dev;
	ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
	ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
	if (tb[IFA_BROADCAST])
		ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
	if (tb[IFA_LABEL])
		nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
	else
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);

	*pvalid_lft = 0xffffffffU;
	*pprefered_lft = 0xffffffffU;
	if (tb[IFA_CACHEINFO]) {
		struct ifa_cacheinfo ci;

		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		// An address must be valid for some time and cannot stay preferred longer than it is
		// valid. This also means that an endless preferred lifetime implies an endless valid one.
		if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
			inet_free_ifa(ifa);
			return static_cast<struct in_ifaddr *>(ERR_PTR(-EINVAL));
		}
		*pvalid_lft = ci.ifa_valid;
		*pprefered_lft = ci.ifa_prefered;
	}
	return ifa;
}

// Finds the address already on the interface with the same local address, mask and subnet, the
// same test by which the insert detects a duplicate. A local address of 0 matches nothing.
struct in_ifaddr *find_matching_ifa(struct in_ifaddr *ifa)
{
	struct in_device *in_dev = ifa->ifa_dev;

	if (!ifa->ifa_local)
		return nullptr;
	for (struct in_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
		    ifa1->ifa_local == ifa->ifa_local)
			return ifa1;
	}
	return nullptr;
}

} // namespace

namespace {

int ip_mc_config_group(struct sock *sk, bool join, __be32 group, int ifindex)
{
	struct ip_mreqn mreq = {};

	ASSERT_RTNL();
	mreq.imr_multiaddr.s_addr = group;
	mreq.imr_ifindex = ifindex;
	// The socket lock is taken inside the rtnl lock; code that needs both must keep this order.
	lock_sock(sk);
	int ret = join ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
	release_sock(sk);
	return ret;
}

} // namespace

// Uses ifa_address as the group and the interface of the address, so it must be called while the
// address still exists, before a deletion that frees it.
int ip_mc_config(struct sock *sk, bool join, const struct in_ifaddr *ifa)
{
	return ip_mc_config_group(sk, join, ifa->ifa_address, ifa->ifa_dev->dev->ifindex);
}

namespace {

// Adds an address or, when the request carries the replace flag, renews the lifetimes of one that
// is already there. Nothing else of an existing address changes: a label or broadcast in the
// request is dropped with the parsed record.
int inet_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct in_ifaddr *ifa, *ifa_existing;
	u32 valid_lft = 0xffffffffU, prefered_lft = 0xffffffffU;

	ASSERT_RTNL();
	ifa = rtm_to_ifaddr(net, nlh, &valid_lft, &prefered_lft);
	if (IS_ERR(ifa))
		return (int)PTR_ERR(ifa);

	ifa_existing = find_matching_ifa(ifa);
	if (!ifa_existing) {
		set_ifa_lifetime(ifa, valid_lft, prefered_lft);
		/*
		 * A group address flagged for auto-join is joined on its interface by
		 * the namespace's own socket. Only an address that stays can leave the
		 * group again: one the insert refuses or ignores leaves it here.
		 */
		const bool join = (ifa->ifa_flags & IFA_F_MCAUTOJOIN) && ifa->ifa_local;
		// Group and interface are copied out because the insert below may free the address, and
		// leaving the group afterwards still needs them.
		const __be32 group = ifa->ifa_address;
		const int ifindex = ifa->ifa_dev->dev->ifindex;

		if (join) {
			// The join comes before the insert, so an address is not announced for a group that
			// could not be joined.
			int ret = ip_mc_config_group(net->ipv4.mc_autojoin_sk, true, group, ifindex);

			if (ret < 0) {
				inet_free_ifa(ifa);
				return ret;
			}
		}
		int ret = __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).portid);

		if (ret < 0 && join)
			ip_mc_config_group(net->ipv4.mc_autojoin_sk, false, group, ifindex);
		return ret;
	}
	// The parsed record was only needed for the comparison. It was never published, and the
	// existing address stays in place.
	inet_free_ifa(ifa);
	if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
		return -EEXIST;
	set_ifa_lifetime(ifa_existing, valid_lft, prefered_lft);
	check_lifetime_now();
	rtmsg_ifa(RTM_NEWADDR, ifa_existing, nlh, NETLINK_CB(skb).portid);
	return 0;
}

// Deletes the first address that fits the attributes given; attributes that are absent do not
// restrict the choice. With only an interface index the first address of the list goes.
int inet_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[IFA_MAX + 1];
	struct in_device *in_dev;
	struct ifaddrmsg *ifm;
	struct in_ifaddr *ifa, **ifap;
	int err;

	ASSERT_RTNL();
	err = nlmsg_parse(nlh, sizeof(*ifm), tb, IFA_MAX, ifa_ipv4_policy);
	if (err < 0)
		return err;
	ifm = static_cast<struct ifaddrmsg *>(nlmsg_data(nlh));
	in_dev = inetdev_by_index(net, (int)ifm->ifa_index);
	if (!in_dev)
		return -ENODEV;
	for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
		if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
			continue;
		if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
			continue;
		if (tb[IFA_ADDRESS] &&
		    (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
			continue;
		if (ipv4_is_multicast(ifa->ifa_address))
			ip_mc_config(net->ipv4.mc_autojoin_sk, false, ifa);
		__inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

// Lists addresses across several calls. The position is kept in cb->args as device chain, device
// within the chain and address within the device. A call that adds nothing returns 0, which ends
// the dump.
int inet_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];
	int ip_idx = 0, s_ip_idx = (int)cb->args[2];

	for (h = s_h; h < 256; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		rcu_read_lock();
		// Combines the address and the device generation. If it differs from the value seen for
		// the previous message, the message is flagged as interrupted, and the reader knows the
		// listing may be inconsistent.
		cb->seq = (unsigned int)atomic_read(&net->ipv4.dev_addr_genid) ^ net->dev_base_seq;
		hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
			if (idx < s_idx)
				goto cont;
			// The saved address position applies to the device at which the last call stopped.
			// Devices after it start from their first address.
			if (h > s_h || idx > s_idx)
				s_ip_idx = 0;
			{
				struct in_device *in_dev = __in_dev_get_rcu(dev);
				struct in_ifaddr *ifa;

				if (!in_dev)
					goto cont;
				for (ifa = in_dev->ifa_list, ip_idx = 0; ifa; ifa = ifa->ifa_next, ip_idx++) {
					if (ip_idx < s_ip_idx)
						continue;
					if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
							     RTM_NEWADDR, NLM_F_MULTI) < 0) {
						// The message that did not fit was removed again, so the three indexes
						// still point at this address and the next call begins with it.
						rcu_read_unlock();
						goto done;
					}
					if (cb->prev_seq && cb->seq != cb->prev_seq)
						nlmsg_hdr(skb)->nlmsg_flags |= NLM_F_DUMP_INTR;
					cb->prev_seq = cb->seq;
				}
			}
cont:
			idx++;
		}
		rcu_read_unlock();
	}
	ip_idx = 0;
done:
	cb->args[0] = h;
	cb->args[1] = idx;
	cb->args[2] = ip_idx;
	return (int)skb->len;
}

/*
 * Forwarding switched for the whole namespace: every interface and the
 * default follow, a router takes no redirects, and routes made under the
 * old setting go.
 */
void inet_forward_change(struct net *net)
{
	const int on = IPV4_DEVCONF_ALL(net, FORWARDING);
	struct net_device *dev;

	ASSERT_RTNL();
	// Written first, so that a namespace about to forward already refuses redirects while its
	// interfaces are being switched over.
	IPV4_DEVCONF_ALL(net, ACCEPT_REDIRECTS) = !on;
	IPV4_DEVCONF((*net->ipv4.devconf_dflt), FORWARDING) = on;
	inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all);
	inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt);
	for_each_netdev(net, dev) {
		// Merged packets cannot be passed on as they came in, so receive merging is turned off
		// before the interface starts to forward.
		if (on)
			dev_disable_lro(dev);
		struct in_device *in_dev = __in_dev_get_rtnl(dev);
		if (in_dev) {
			IPV4_DEVCONF(in_dev->cnf, FORWARDING) = on;
			// The interface counts as having its own value from now on, as if it had been written
			// to its own file.
			set_bit(IPV4_DEVCONF_FORWARDING - 1, &in_dev->cnf.state);
			inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
		}
	}
	// Once at the end and not per interface, when all of them have the new value; routes looked up
	// from here on see a uniform setting.
	rt_cache_flush(net);
}

} // namespace

/* ---- interface settings messages ---- */

namespace {

// The space for one settings message. The list must match what inet_netconf_fill_devconf() adds
// for the same type: the index is counted each time, the others when they are asked for or when
// type is NETCONFA_ALL.
int inet_netconf_msgsize_devconf(int type)
{
	const bool all = type == NETCONFA_ALL;
	int size = (int)NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4); /* NETCONFA_IFINDEX */

	static constexpr int settings[] = { NETCONFA_FORWARDING, NETCONFA_RP_FILTER, NETCONFA_MC_FORWARDING,
					    NETCONFA_PROXY_NEIGH, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN };
	for (int attr : settings)
		if (all || type == attr)
			size += nla_total_size(4);
	return size;
}

int inet_netconf_fill_devconf(struct sk_buff *skb, int ifindex, struct ipv4_devconf *devconf, u32 portid, u32 seq,
			      int event, unsigned int flags, int type)
{
	const bool all = type == NETCONFA_ALL;
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), flags);

	if (!nlh)
		return -EMSGSIZE;
	static_cast<struct netconfmsg *>(nlmsg_data(nlh))->ncm_family = AF_INET;
	const struct {
		int attr;
		int value;
	} values[] = {
		{ NETCONFA_IFINDEX, ifindex },
		{ NETCONFA_FORWARDING, IPV4_DEVCONF(*devconf, FORWARDING) },
		{ NETCONFA_RP_FILTER, IPV4_DEVCONF(*devconf, RP_FILTER) },
		{ NETCONFA_MC_FORWARDING, IPV4_DEVCONF(*devconf, MC_FORWARDING) },
		{ NETCONFA_PROXY_NEIGH, IPV4_DEVCONF(*devconf, PROXY_ARP) },
		{ NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, IPV4_DEVCONF(*devconf, IGNORE_ROUTES_WITH_LINKDOWN) },
	};
	for (const auto &v : values) {
		// The index goes into each message, since it tells the reader which record the values
		// belong to.
		if (v.attr != NETCONFA_IFINDEX && !all && type != v.attr)
			continue;
		if (nla_put(skb, v.attr, sizeof(v.value), &v.value) < 0) {
			nlmsg_cancel(skb, nlh);
			return -EMSGSIZE;
		}
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// For binary attributes the length given is a maximum, so a shorter attribute passes. The handler
// therefore checks the length of the index itself before reading it.
constinit const struct nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
	{},				/* NETCONFA_UNSPEC */
	{ NLA_BINARY, sizeof(int) },	/* NETCONFA_IFINDEX */
	{ NLA_BINARY, sizeof(int) },	/* NETCONFA_FORWARDING */
	{ NLA_BINARY, sizeof(int) },	/* NETCONFA_RP_FILTER */
	{},				/* NETCONFA_MC_FORWARDING */
	{ NLA_BINARY, sizeof(int) },	/* NETCONFA_PROXY_NEIGH */
	{ NLA_BINARY, sizeof(int) },	/* NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN */
};

// Answers a query for one record with a single message to the asking socket, holding all the
// settings that such messages cover. The special indexes select the namespace-wide records;
// another index needs a device with IPv4 state.
int inet_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(in_skb->sk);
	struct nlattr *tb[NETCONFA_MAX + 1];
	struct ipv4_devconf *devconf;
	struct sk_buff *skb;
	int ifindex, err;

	err = nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy);
	if (err < 0)
		return err;
	if (!tb[NETCONFA_IFINDEX] || nla_len(tb[NETCONFA_IFINDEX]) < (int)sizeof(int))
		return -EINVAL;
	ifindex = (int)nla_get_u32(tb[NETCONFA_IFINDEX]);
	if (ifindex == NETCONFA_IFINDEX_ALL) {
		devconf = net->ipv4.devconf_all;
	} else if (ifindex == NETCONFA_IFINDEX_DEFAULT) {
		devconf = net->ipv4.devconf_dflt;
	} else {
		struct net_device *dev = __dev_get_by_index(net, ifindex);
		struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;

		if (!in_dev)
			return -EINVAL;
		devconf = &in_dev->cnf;
	}
	skb = nlmsg_new((size_t)inet_netconf_msgsize_devconf(NETCONFA_ALL), GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	err = inet_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
					RTM_NEWNETCONF, 0, NETCONFA_ALL);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

/* Every interface with IPv4 state, then "all" (chain 256) and "default" (257). */
int inet_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int h, s_h = (int)cb->args[0];
	int idx = 0, s_idx = (int)cb->args[1];

	for (h = s_h; h < 256; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		rcu_read_lock();
		cb->seq = (unsigned int)atomic_read(&net->ipv4.dev_addr_genid) ^ net->dev_base_seq;
		hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
			struct in_device *in_dev;

			if (idx < s_idx)
				goto cont;
			in_dev = __in_dev_get_rcu(dev);
			if (!in_dev)
				goto cont;
			if (inet_netconf_fill_devconf(skb, dev->ifindex, &in_dev->cnf, NETLINK_CB(cb->skb).portid,
						      cb->nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL) < 0) {
				rcu_read_unlock();
				goto done;
			}
			if (cb->prev_seq && cb->seq != cb->prev_seq)
				nlmsg_hdr(skb)->nlmsg_flags |= NLM_F_DUMP_INTR;
			cb->prev_seq = cb->seq;
cont:
			idx++;
		}
		rcu_read_unlock();
	}
	// The two namespace records continue the chain numbering. If one does not fit, h keeps its
	// number, the next call skips the device loop and resumes here; after both h is 258 and the
	// dump has nothing left.
	if (h == 256) {
		if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all,
					      NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
					      NETCONFA_ALL) < 0)
			goto done;
		h++;
	}
	if (h == 257) {
		if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt,
					      NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
					      NETCONFA_ALL) < 0)
			goto done;
		h++;
	}
done:
	cb->args[0] = h;
	cb->args[1] = idx;
	return (int)skb->len;
}

} // namespace

// Tells the listeners of the settings group that one value, or with NETCONFA_ALL the whole set,
// has changed or come into being. It allocates with GFP_KERNEL, so the caller must be able to
// sleep.
void inet_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv4_devconf *devconf)
{
	struct sk_buff *skb;
	int err = -ENOBUFS;

	/* Before the namespace's routing socket exists no one can listen. */
	if (!net->rtnl)
		return;
	skb = nlmsg_new((size_t)inet_netconf_msgsize_devconf(type), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = inet_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_IPV4_NETCONF, err);
}
EXPORT_SYMBOL(inet_netconf_notify_devconf);

namespace {

/* The index a settings record answers to: -1 for "all", -2 for "default", else its interface's. */
int devinet_conf_ifindex(struct net *net, struct ipv4_devconf *cnf)
{
	// The two namespace records are told apart by their addresses and have to be tested first:
	// they are not embedded in an in_device, so container_of() would yield garbage for them.
	if (cnf == net->ipv4.devconf_dflt)
		return NETCONFA_IFINDEX_DEFAULT;
	if (cnf == net->ipv4.devconf_all)
		return NETCONFA_IFINDEX_ALL;
	return container_of(cnf, struct in_device, cnf)->dev->ifindex;
}

/* forwarding of "all" (also net.ipv4.ip_forward), "default" or one interface. */
int devinet_sysctl_forward(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int *valp = static_cast<int *>(ctl->data);
	// Value and file position are kept because the write below takes effect at once, and a writer
	// that fails to get the lock has to put both back.
	int old = *valp;
	loff_t pos = *ppos;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	if (!write || *valp == old)
		return ret;
	struct net *net = static_cast<struct net *>(ctl->extra2);
	auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);

	if (cnf == net->ipv4.devconf_dflt) {
		// A new default is announced and is copied into interfaces created later. This branch does
		// not touch the ones that exist.
		inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
		return ret;
	}
	if (cnf == net->ipv4.devconf_all) {
		/* This table is only unregistered with its namespace, never under the rtnl lock: waiting is safe. */
		RtnlGuard rtnl;
		inet_forward_change(net);
		return ret;
	}
	/* An interface's directory goes under the rtnl lock: a writer must not wait for it. */
	if (!rtnl_trylock()) {
		*valp = old;
		*ppos = pos;
		// Together with the return value this makes the kernel restart the write by itself, unseen
		// by the caller. The old value had to be restored, or the second attempt would find no
		// change and skip the work.
		set_tsk_thread_flag(current, TIF_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	if (*valp)
		dev_disable_lro(container_of(cnf, struct in_device, cnf)->dev);
	inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, devinet_conf_ifindex(net, cnf), cnf);
	rtnl_unlock();
	rt_cache_flush(net);
	return ret;
}

/* Copies a changed default to every interface that has not set the setting itself. */
void devinet_copy_dflt_conf(struct net *net, int i)
{
	struct net_device *dev;

	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		if (in_dev && !test_bit(i, &in_dev->cnf.state))
			in_dev->cnf.data[i] = net->ipv4.devconf_dflt->data[i];
	}
	rcu_read_unlock();
}

// The general handler for a setting. A write marks the value as set in its record, even when the
// number stays the same, so an interface can be pinned to the current default. A write to the
// default is then passed on to the interfaces that are not pinned.
int devinet_conf_proc(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int old = *static_cast<int *>(ctl->data);
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	int now = *static_cast<int *>(ctl->data);

	if (write) {
		auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
		struct net *net = static_cast<struct net *>(ctl->extra2);
		// The index is derived from where the file's data pointer lies within the record. It is
		// the setting number less one, the same position as in the state bits.
		int i = (int)(static_cast<int *>(ctl->data) - cnf->data);

		set_bit(i, &cnf->state);
		if (cnf == net->ipv4.devconf_dflt)
			devinet_copy_dflt_conf(net, i);
		// Only the step from on to off flushes: routes made while the setting allowed them would
		// otherwise stay in use.
		if ((i == IPV4_DEVCONF_ACCEPT_LOCAL - 1 || i == IPV4_DEVCONF_ROUTE_LOCALNET - 1) && old && !now)
			rt_cache_flush(net);
		/* The settings that listeners of the settings group follow. */
		int type = i == IPV4_DEVCONF_RP_FILTER - 1			 ? NETCONFA_RP_FILTER
			   : i == IPV4_DEVCONF_PROXY_ARP - 1			 ? NETCONFA_PROXY_NEIGH
			   : i == IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN - 1 ? NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN
										 : 0;
		if (type && old != now)
			inet_netconf_notify_devconf(net, type, devinet_conf_ifindex(net, cnf), cnf);
	}
	return ret;
}

/* Settings that change which routes are valid. */
int ipv4_doint_and_flush(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int old = *static_cast<int *>(ctl->data);
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);

	if (write && *static_cast<int *>(ctl->data) != old)
		rt_cache_flush(static_cast<struct net *>(ctl->extra2));
	return ret;
}

// Each entry points into the initial namespace's record. That is a template position:
// __devinet_sysctl_register() moves the pointers to the record the copy is made for.
#define DEVINET_SYSCTL_ENTRY(attr, name, mval, proc)                                                       \
	{                                                                                                  \
		.procname = name, .data = &ipv4_devconf.data[IPV4_DEVCONF_##attr - 1], .maxlen = sizeof(int), \
		.mode = mval, .child = nullptr, .proc_handler = proc, .poll = nullptr,                     \
		.extra1 = &ipv4_devconf, .extra2 = nullptr,                                                \
	}
#define DEVINET_SYSCTL_RW_ENTRY(attr, name) DEVINET_SYSCTL_ENTRY(attr, name, 0644, devinet_conf_proc)
#define DEVINET_SYSCTL_FLUSHING_ENTRY(attr, name) DEVINET_SYSCTL_ENTRY(attr, name, 0644, ipv4_doint_and_flush)

/* One directory's files, pointing into the record they serve once copied. */
struct devinet_sysctl_table {
	// Kept so that the table can be unregistered again; the record finds this struct through its
	// sysctl pointer.
	struct ctl_table_header *sysctl_header;
	// One slot per setting and an empty entry that ends the table.
	struct ctl_table devinet_vars[IPV4_DEVCONF_MAX + 1];
};

constinit const struct devinet_sysctl_table devinet_sysctl = {
	.sysctl_header = nullptr,
	.devinet_vars = {
		DEVINET_SYSCTL_ENTRY(FORWARDING, "forwarding", 0644, devinet_sysctl_forward),
		DEVINET_SYSCTL_ENTRY(MC_FORWARDING, "mc_forwarding", 0444, devinet_conf_proc),
		DEVINET_SYSCTL_RW_ENTRY(ACCEPT_REDIRECTS, "accept_redirects"),
		DEVINET_SYSCTL_RW_ENTRY(SECURE_REDIRECTS, "secure_redirects"),
		DEVINET_SYSCTL_RW_ENTRY(SHARED_MEDIA, "shared_media"),
		DEVINET_SYSCTL_RW_ENTRY(RP_FILTER, "rp_filter"),
		DEVINET_SYSCTL_RW_ENTRY(SEND_REDIRECTS, "send_redirects"),
		DEVINET_SYSCTL_RW_ENTRY(ACCEPT_SOURCE_ROUTE, "accept_source_route"),
		DEVINET_SYSCTL_RW_ENTRY(ACCEPT_LOCAL, "accept_local"),
		DEVINET_SYSCTL_RW_ENTRY(SRC_VMARK, "src_valid_mark"),
		DEVINET_SYSCTL_RW_ENTRY(PROXY_ARP, "proxy_arp"),
		DEVINET_SYSCTL_RW_ENTRY(MEDIUM_ID, "medium_id"),
		DEVINET_SYSCTL_RW_ENTRY(BOOTP_RELAY, "bootp_relay"),
		DEVINET_SYSCTL_RW_ENTRY(LOG_MARTIANS, "log_martians"),
		DEVINET_SYSCTL_RW_ENTRY(TAG, "tag"),
		DEVINET_SYSCTL_RW_ENTRY(ARPFILTER, "arp_filter"),
		DEVINET_SYSCTL_RW_ENTRY(ARP_ANNOUNCE, "arp_announce"),
		DEVINET_SYSCTL_RW_ENTRY(ARP_IGNORE, "arp_ignore"),
		DEVINET_SYSCTL_RW_ENTRY(ARP_ACCEPT, "arp_accept"),
		DEVINET_SYSCTL_RW_ENTRY(ARP_NOTIFY, "arp_notify"),
		DEVINET_SYSCTL_RW_ENTRY(PROXY_ARP_PVLAN, "proxy_arp_pvlan"),
		DEVINET_SYSCTL_RW_ENTRY(FORCE_IGMP_VERSION, "force_igmp_version"),
		DEVINET_SYSCTL_RW_ENTRY(IGMPV2_UNSOLICITED_REPORT_INTERVAL, "igmpv2_unsolicited_report_interval"),
		DEVINET_SYSCTL_RW_ENTRY(IGMPV3_UNSOLICITED_REPORT_INTERVAL, "igmpv3_unsolicited_report_interval"),
		DEVINET_SYSCTL_RW_ENTRY(IGNORE_ROUTES_WITH_LINKDOWN, "ignore_routes_with_linkdown"),
		DEVINET_SYSCTL_RW_ENTRY(DROP_GRATUITOUS_ARP, "drop_gratuitous_arp"),
		DEVINET_SYSCTL_FLUSHING_ENTRY(NOXFRM, "disable_xfrm"),
		DEVINET_SYSCTL_FLUSHING_ENTRY(NOPOLICY, "disable_policy"),
		DEVINET_SYSCTL_FLUSHING_ENTRY(PROMOTE_SECONDARIES, "promote_secondaries"),
		DEVINET_SYSCTL_FLUSHING_ENTRY(ROUTE_LOCALNET, "route_localnet"),
		DEVINET_SYSCTL_FLUSHING_ENTRY(DROP_UNICAST_IN_L2_MULTICAST, "drop_unicast_in_l2_multicast"),
		{},
	},
};

// Makes the directory net/ipv4/conf/<dev_name> for the record p. On success p owns the copied
// table until __devinet_sysctl_unregister(); on failure nothing is left behind and p is unchanged.
int __devinet_sysctl_register(struct net *net, const char *dev_name, int ifindex, struct ipv4_devconf *p)
{
	char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
	auto *t = static_cast<struct devinet_sysctl_table *>(kmemdup(&devinet_sysctl, sizeof(devinet_sysctl), GFP_KERNEL));

	if (!t)
		return -ENOBUFS;
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
		// Keeps the offset and changes the base: an entry that lay 40 bytes into the initial
		// record lies 40 bytes into p afterwards. This works because the records have the same
		// type.
		t->devinet_vars[i].data = reinterpret_cast<char *>(t->devinet_vars[i].data) -
					  reinterpret_cast<char *>(&ipv4_devconf) + reinterpret_cast<char *>(p);
		// The handlers find the record and its namespace through these two pointers.
		t->devinet_vars[i].extra1 = p;
		t->devinet_vars[i].extra2 = net;
	}
	snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
	t->sysctl_header = register_net_sysctl(net, path, t->devinet_vars);
	if (!t->sysctl_header) {
		kfree(t);
		return -ENOBUFS;
	}
	p->sysctl = t;
	inet_netconf_notify_devconf(net, NETCONFA_ALL, ifindex, p);
	return 0;
}

void __devinet_sysctl_unregister(struct ipv4_devconf *cnf)
{
	auto *t = static_cast<struct devinet_sysctl_table *>(cnf->sysctl);

	// A record without a table is accepted, for instance when registering it again after a rename
	// did not succeed.
	if (!t)
		return;
	cnf->sysctl = nullptr;
	// The files are taken down before the table is freed, since they refer to it for as long as
	// they are registered.
	unregister_net_sysctl_table(t->sysctl_header);
	kfree(t);
}

int devinet_sysctl_register(struct in_device *idev)
{
	/* Names that would shadow the namespace's own directories. */
	if (!strcmp(idev->dev->name, "all") || !strcmp(idev->dev->name, "default"))
		return -EINVAL;
	// An interface has two directories, one for its ARP parameters and one for its IPv4 settings.
	// If the second fails the first is removed, so the caller sees both or neither.
	int err = neigh_sysctl_register(idev->dev, idev->arp_parms, nullptr);

	if (err)
		return err;
	err = __devinet_sysctl_register(dev_net(idev->dev), idev->dev->name, idev->dev->ifindex, &idev->cnf);
	if (err)
		neigh_sysctl_unregister(idev->arp_parms);
	return err;
}

void devinet_sysctl_unregister(struct in_device *idev)
{
	__devinet_sysctl_unregister(&idev->cnf);
	neigh_sysctl_unregister(idev->arp_parms);
}

// A second file for the forwarding value of the "all" record. It shares its storage and its
// handler with conf/all/forwarding, so a write to either one is seen in both.
constinit struct ctl_table ctl_forward_entry[] = {
	{
		.procname = "ip_forward", .data = &ipv4_devconf.data[IPV4_DEVCONF_FORWARDING - 1], .maxlen = sizeof(int),
		.mode = 0644, .child = nullptr, .proc_handler = devinet_sysctl_forward, .poll = nullptr,
		.extra1 = &ipv4_devconf, .extra2 = &init_net,
	},
	{},
};

// Sets up the settings of a namespace. The initial one uses the static records and tables
// directly, while others get copies, which is why the cleanup and devinet_exit_net() compare
// pointers before they free something.
int devinet_init_net(struct net *net)
{
	struct ipv4_devconf *all = &ipv4_devconf, *dflt = &ipv4_devconf_dflt;
	struct ctl_table *forw = ctl_forward_entry;

	if (!net_eq(net, &init_net)) {
		/* A new namespace starts from the initial namespace's current settings. */
		all = static_cast<struct ipv4_devconf *>(kmemdup(all, sizeof(*all), GFP_KERNEL));
		dflt = static_cast<struct ipv4_devconf *>(kmemdup(dflt, sizeof(*dflt), GFP_KERNEL));
		forw = static_cast<struct ctl_table *>(kmemdup(forw, sizeof(ctl_forward_entry), GFP_KERNEL));
		if (!all || !dflt || !forw)
			goto err;
		// The copied table still points at the initial namespace; without these three lines a
		// write here would switch forwarding there.
		forw[0].data = &all->data[IPV4_DEVCONF_FORWARDING - 1];
		forw[0].extra1 = all;
		forw[0].extra2 = net;
	}
	/* The handlers tell the records apart by the namespace's pointers to them. */
	net->ipv4.devconf_all = all;
	net->ipv4.devconf_dflt = dflt;
	if (__devinet_sysctl_register(net, "all", NETCONFA_IFINDEX_ALL, all))
		goto err;
	if (__devinet_sysctl_register(net, "default", NETCONFA_IFINDEX_DEFAULT, dflt))
		goto err_all;
	net->ipv4.forw_hdr = register_net_sysctl(net, "net/ipv4", forw);
	if (!net->ipv4.forw_hdr)
		goto err_dflt;
	// Starts the generation for dumps at a random value.
	atomic_set(&net->ipv4.dev_addr_genid, (int)get_random_u32());
	return 0;
err_dflt:
	__devinet_sysctl_unregister(dflt);
err_all:
	__devinet_sysctl_unregister(all);
err:
	// Copies that could not be allocated are null here, which kfree() accepts, so one path serves
	// a partial failure too.
	if (all != &ipv4_devconf) {
		kfree(all);
		kfree(dflt);
		kfree(forw);
	}
	return -ENOMEM;
}

void devinet_exit_net(struct net *net)
{
	// Read before unregistering, since the header that holds the pointer goes away with the
	// registration. For a copied table this is the last way to reach it.
	struct ctl_table *forw = net->ipv4.forw_hdr->ctl_table_arg;

	unregister_net_sysctl_table(net->ipv4.forw_hdr);
	__devinet_sysctl_unregister(net->ipv4.devconf_dflt);
	__devinet_sysctl_unregister(net->ipv4.devconf_all);
	if (net->ipv4.devconf_all != &ipv4_devconf) {
		kfree(forw);
		kfree(net->ipv4.devconf_all);
		kfree(net->ipv4.devconf_dflt);
	}
}

constinit struct pernet_operations devinet_ops = {
	.init = devinet_init_net,
	.exit = devinet_exit_net,
};

} // namespace

// The callback gets NETDEV_UP or NETDEV_DOWN with the address, under the rtnl lock. On NETDEV_DOWN
// the address is already off the list and the hash but can still be read.
int register_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inetaddr_chain, nb);
}
EXPORT_SYMBOL(register_inetaddr_notifier);

int unregister_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}
EXPORT_SYMBOL(unregister_inetaddr_notifier);

// Called when the last reference is gone. By then addresses and group memberships must have been
// removed; a record that was not marked dead is reported and left allocated, since a device may
// still point at it.
void in_dev_finish_destroy(struct in_device *idev)
{
	WARN_ON(idev->ifa_list);
	WARN_ON(idev->mc_list);
	if (!idev->dead) {
		pr_err("Freeing alive in_device %p\n", idev);
		return;
	}
	/* The multicast group hash, never taken down while the interface lived, goes with it. */
	kfree(idev->mc_hash);
	kfree(idev);
}
EXPORT_SYMBOL(in_dev_finish_destroy);

// The record is returned without a reference. It stays valid only while the caller keeps it so, as
// inet_rtm_deladdr() does by holding the rtnl lock.
struct in_device *inetdev_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;
	struct in_device *in_dev = nullptr;

	rcu_read_lock();
	dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		in_dev = __in_dev_get_rcu(dev);
	rcu_read_unlock();
	return in_dev;
}
EXPORT_SYMBOL(inetdev_by_index);

// Finds the device that owns a local address. With devref the caller gets a reference to drop;
// without it the result is good only for as long as the caller's own RCU section or rtnl lock
// lasts.
struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref)
{
	u32 hash = inet_addr_hash(net, addr);
	struct net_device *result = nullptr;
	struct in_ifaddr *ifa;

	rcu_read_lock();
	hlist_for_each_entry_rcu(ifa, &inet_addr_lst[hash], hash) {
		if (ifa->ifa_local == addr) {
			struct net_device *dev = ifa->ifa_dev->dev;

			// Buckets are shared between namespaces, and the same address may well exist in
			// another one.
			if (!net_eq(dev_net(dev), net))
				continue;
			result = dev;
			break;
		}
	}
	if (!result) {
		struct flowi4 fl4 = {};
		struct fib_result res = {};
		struct fib_table *local;

		fl4.daddr = addr;
		local = fib_get_table(net, RT_TABLE_LOCAL);
		if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF) && res.type == RTN_LOCAL)
			result = FIB_RES_DEV(res);
	}
	// Taken before the RCU section ends, as the device could be freed afterwards.
	if (result && devref)
		dev_hold(result);
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL(__ip_dev_find);

// Chooses a source address: a primary whose subnet holds dst, else the first primary of dev that
// the scope allows, else one from another device. Smaller scope values reach farther, so scope is
// an upper bound. The result is 0 when nothing fits.
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope)
{
	__be32 addr = 0;
	struct in_device *in_dev;
	struct net *net = dev_net(dev);

	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		goto no_in_dev;
	for_primary_ifa(in_dev) {
		if (ifa->ifa_scope > scope)
			continue;
		if (!dst || inet_ifa_match(dst, ifa)) {
			addr = ifa->ifa_local;
			break;
		}
		// Remembered as a fallback while the search for an address in the subnet of dst goes on.
		if (!addr)
			addr = ifa->ifa_local;
	} endfor_ifa(in_dev);
	if (addr)
		goto out_unlock;
no_in_dev:
	/* Any primary address of any device that is not link-scoped (no device has an L3 master here). */
	for_each_netdev_rcu(net, dev) {
		in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			continue;
		for_primary_ifa(in_dev) {
			// Link-scope addresses have no meaning beyond their own link, so they are not borrowed
			// for another device.
			if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
				addr = ifa->ifa_local;
				goto out_unlock;
			}
		} endfor_ifa(in_dev);
	}
out_unlock:
	rcu_read_unlock();
	return addr;
}
EXPORT_SYMBOL(inet_select_addr);

// Whether a lies in a subnet of this interface and, when b is given, b lies in that same subnet.
// Secondaries need no look, since they share the subnet of their primary.
int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b)
{
	int ret = 0;

	rcu_read_lock();
	for_primary_ifa(in_dev) {
		if (inet_ifa_match(a, ifa)) {
			if (!b || inet_ifa_match(b, ifa)) {
				ret = 1;
				break;
			}
		}
	} endfor_ifa(in_dev);
	rcu_read_unlock();
	return ret;
}

namespace {

__be32 confirm_addr_indev(struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
	unsigned int same = 0;
	__be32 addr = 0;

	for_ifa(in_dev) {
		if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
			addr = ifa->ifa_local;
			if (same)
				break;
		}
		if (!same) {
			same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
			if (same && addr) {
				// With local given, addr is exactly that address, and without dst no subnet has to
				// be met, so the first pair found is final.
				if (local || !dst)
					break;
				/* Is the selected addr in the dst subnet? */
				if (inet_ifa_match(addr, ifa))
					break;
				/* No, then can we use the new local src? */
				if (ifa->ifa_scope <= scope) {
					addr = ifa->ifa_local;
					break;
				}
				/* Search for a large dst subnet for addr. */
				same = 0;
			}
		}
	}
	endfor_ifa(in_dev);
	// An address without a fitting subnet does not count as confirmed.
	return same ? addr : 0;
}

} // namespace

/*
 * Confirm that local is an address of ours with scope at most scope
 * (any address when local is 0), in a subnet of dst when dst is given;
 * on in_dev, or on any device of the namespace when in_dev is none.
 */
__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope)
{
	__be32 addr = 0;
	struct net_device *dev;

	if (in_dev)
		return confirm_addr_indev(in_dev, dst, local, scope);
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		in_dev = __in_dev_get_rcu(dev);
		if (in_dev) {
			addr = confirm_addr_indev(in_dev, dst, local, scope);
			if (addr)
				break;
		}
	}
	rcu_read_unlock();
	return addr;
}
EXPORT_SYMBOL(inet_confirm_addr);

// Returns the primary address with exactly this mask whose subnet holds prefix, or null. No
// reference is taken; the rtnl lock keeps the address in place.
struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask)
{
	ASSERT_RTNL();
	for_primary_ifa(in_dev) {
		if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	} endfor_ifa(in_dev);
	return nullptr;
}

namespace {

/* The prefix length of an address's class, or -1 for one outside A, B and C (0.0.0.0/8: 0). */
int inet_abc_len(__be32 addr)
{
	u32 a = __builtin_bswap32(addr);

	// Tested before class A, whose leading zero bit these addresses have as well.
	if ((a >> 24) == 0)
		return 0;
	if (!(a & 0x80000000U))
		return 8;
	if ((a & 0xC0000000U) == 0x80000000U)
		return 16;
	if ((a & 0xE0000000U) == 0xC0000000U)
		return 24;
	return -1;
}

/* An address made or changed by an ioctl joins its interface. */
int inet_set_ifa(struct net_device *dev, struct in_ifaddr *ifa)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	ASSERT_RTNL();
	if (!in_dev) {
		inet_free_ifa(ifa);
		return -ENOBUFS;
	}
	ipv4_devconf_setall(in_dev);
	// An address that was removed to be changed still has its interface and the reference with it;
	// a new one gets both here.
	if (ifa->ifa_dev != in_dev) {
		WARN_ON(ifa->ifa_dev);
		in_dev_hold(in_dev);
		ifa->ifa_dev = in_dev;
	}
	if (ipv4_is_loopback(ifa->ifa_local))
		ifa->ifa_scope = RT_SCOPE_HOST;
	return inet_insert_ifa(ifa);
}

/* A contiguous mask: ones, then zeros. */
bool bad_mask(__be32 mask)
{
	u32 hmask = ~__builtin_bswap32(mask);

	return (hmask & (hmask + 1)) != 0;
}

} // namespace

// The older interface for addresses, one struct ifreq per call. Names may carry an alias such as
// eth0:1: the part before the colon finds the device and the whole is compared with the address
// labels. An address in use is changed by removing it without freeing it, editing it and inserting
// it again, so that hash, routes and listeners follow.
int devinet_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct ifreq ifr;
	struct sockaddr_in sin_orig;
	auto *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifru_addr);
	struct in_device *in_dev;
	struct in_ifaddr **ifap = nullptr, *ifa = nullptr;
	struct net_device *dev;
	bool tryaddrmatch = false;
	int ret = -EFAULT;

	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	// The name comes from user space and need not be terminated, while the string functions below
	// depend on it.
	ifr.ifr_name[IFNAMSIZ - 1] = 0;
	// Saved because the get requests clear the structure for their answer before the address the
	// caller passed in has been compared.
	memcpy(&sin_orig, sin, sizeof(*sin));
	char *colon = strchr(ifr.ifr_name, ':');
	if (colon)
		*colon = 0;
	// Called before the rtnl lock is taken, because a driver loaded for the name needs that lock
	// to register its device.
	dev_load(net, ifr.ifr_name);

	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFNETMASK:
		/* A caller naming an address asks for that one of the label's addresses. */
		tryaddrmatch = sin_orig.sin_family == AF_INET;
		memset(sin, 0, sizeof(*sin));
		sin->sin_family = AF_INET;
		break;
	case SIOCSIFFLAGS:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		break;
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFNETMASK:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (sin->sin_family != AF_INET)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	{
		RtnlGuard rtnl;

		ret = -ENODEV;
		dev = __dev_get_by_name(net, ifr.ifr_name);
		if (!dev)
			goto done;
		// The colon was cut out for the device lookup and is put back, since labels contain the
		// alias and the caller gets the name back unchanged.
		if (colon)
			*colon = ':';
		in_dev = __in_dev_get_rtnl(dev);
		if (in_dev) {
			if (tryaddrmatch) {
				for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
					if (!strcmp(ifr.ifr_name, ifa->ifa_label) && sin_orig.sin_addr.s_addr == ifa->ifa_local)
						break;
			}
			// Callers that pass no matching address get the first address with the label.
			if (!ifa) {
				for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
					if (!strcmp(ifr.ifr_name, ifa->ifa_label))
						break;
			}
		}
		ret = -EADDRNOTAVAIL;
		// Setting an address can create one, and flags belong to the device, so these two go on
		// without an address. The cases below for other requests may rely on ifa.
		if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
			goto done;

		switch (cmd) {
		case SIOCGIFADDR:
			sin->sin_addr.s_addr = ifa->ifa_local;
			ret = 0;
			break;
		case SIOCGIFBRDADDR:
			sin->sin_addr.s_addr = ifa->ifa_broadcast;
			ret = 0;
			break;
		case SIOCGIFDSTADDR:
			sin->sin_addr.s_addr = ifa->ifa_address;
			ret = 0;
			break;
		case SIOCGIFNETMASK:
			sin->sin_addr.s_addr = ifa->ifa_mask;
			ret = 0;
			break;
		case SIOCSIFFLAGS:
			if (colon) {
				/* An alias is up while it has its address; taking it down removes that. */
				ret = -EADDRNOTAVAIL;
				if (!ifa)
					break;
				ret = 0;
				if (!(ifr.ifru_flags & IFF_UP))
					__inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
				break;
			}
			// The field is a signed short. Going through unsigned short keeps a set top bit from
			// spreading into the upper half of the flags.
			ret = dev_change_flags(dev, (unsigned int)(unsigned short)ifr.ifru_flags);
			break;
		case SIOCSIFADDR: {
			ret = -EINVAL;
			int len = inet_abc_len(sin->sin_addr.s_addr);
			if (len < 0)
				break;
			if (!ifa) {
				ret = -ENOBUFS;
				ifa = inet_alloc_ifa();
				if (!ifa)
					break;
				memcpy(ifa->ifa_label, colon ? ifr.ifr_name : dev->name, IFNAMSIZ);
				ifa->ifa_label[IFNAMSIZ - 1] = 0;
			} else {
				ret = 0;
				if (ifa->ifa_local == sin->sin_addr.s_addr)
					break;
				// Keeps the record for reuse. The broadcast and scope of the former address are
				// reset, as they need not suit the new one.
				__inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
				ifa->ifa_broadcast = 0;
				ifa->ifa_scope = 0;
			}
			ifa->ifa_address = ifa->ifa_local = sin->sin_addr.s_addr;
			if (!(dev->flags & IFF_POINTOPOINT)) {
				ifa->ifa_prefixlen = (unsigned char)len;
				ifa->ifa_mask = inet_make_mask(len);
				// Prefixes of 31 and 32 bits leave no address over for broadcast.
				if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
					ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
			} else {
				// A point-to-point device reaches just its peer, so the address stands alone with
				// a full mask until SIOCSIFDSTADDR names the other end.
				ifa->ifa_prefixlen = 32;
				ifa->ifa_mask = inet_make_mask(32);
			}
			set_ifa_lifetime(ifa, 0xffffffffU, 0xffffffffU);
			ret = inet_set_ifa(dev, ifa);
			break;
		}
		case SIOCSIFBRDADDR:
			ret = 0;
			if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
				__inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
				ifa->ifa_broadcast = sin->sin_addr.s_addr;
				inet_insert_ifa(ifa);
			}
			break;
		case SIOCSIFDSTADDR:
			ret = 0;
			if (ifa->ifa_address == sin->sin_addr.s_addr)
				break;
			ret = -EINVAL;
			if (inet_abc_len(sin->sin_addr.s_addr) < 0)
				break;
			ret = 0;
			__inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
			ifa->ifa_address = sin->sin_addr.s_addr;
			inet_insert_ifa(ifa);
			break;
		case SIOCSIFNETMASK:
			ret = -EINVAL;
			if (bad_mask(sin->sin_addr.s_addr))
				break;
			ret = 0;
			if (ifa->ifa_mask != sin->sin_addr.s_addr) {
				__be32 old_mask = ifa->ifa_mask;

				__inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
				ifa->ifa_mask = sin->sin_addr.s_addr;
				ifa->ifa_prefixlen = (unsigned char)inet_mask_len(ifa->ifa_mask);
				/* A broadcast that followed the old mask follows the new one. */
				if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
				    ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
					ifa->ifa_broadcast = ifa->ifa_local | ~sin->sin_addr.s_addr;
				inet_insert_ifa(ifa);
			}
			break;
		}
	}
done:
	// The answer is copied after the guard's scope has ended, so a page fault on the user's buffer
	// does not hold up the rtnl lock. Set requests return nothing but the status.
	if (!ret && (cmd == SIOCGIFADDR || cmd == SIOCGIFBRDADDR || cmd == SIOCGIFDSTADDR || cmd == SIOCGIFNETMASK) &&
	    copy_to_user(arg, &ifr, sizeof(ifr)))
		ret = -EFAULT;
	return ret;
}

/* The interface's addresses for SIOCGIFCONF, one request each: the bytes written (or needed without buf). */
int inet_gifconf(struct net_device *dev, char __user *buf, int len)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	int done = 0;

	if (!in_dev)
		return 0;
	for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!buf) {
			done += (int)sizeof(struct ifreq);
			continue;
		}
		// Only whole entries are written. What no longer fits is left out without an error, and
		// the return value tells how much was stored.
		if (len < (int)sizeof(struct ifreq))
			break;
		struct ifreq ifr;

		memset(&ifr, 0, sizeof(ifr));
		strcpy(ifr.ifr_name, ifa->ifa_label);
		auto *sin = reinterpret_cast<struct sockaddr_in *>(&ifr.ifru_addr);
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = ifa->ifa_local;
		if (copy_to_user(buf + done, &ifr, sizeof(ifr)))
			return -EFAULT;
		done += (int)sizeof(ifr);
		len -= (int)sizeof(ifr);
	}
	return done;
}

namespace {

/* The IPv4 block of link messages: IFLA_INET_CONF, the interface's settings in setting order. */
constexpr int IFLA_INET_CONF_ATTR = 1;
// The highest attribute number accepted inside the block; it sizes the policy and the parse
// tables.
constexpr int IFLA_INET_MAX_ATTR = 1;

constinit const struct nla_policy ifla_inet_policy[IFLA_INET_MAX_ATTR + 1] = {
	{}, /* IFLA_INET_UNSPEC */
	{ NLA_NESTED, 0 }, /* IFLA_INET_CONF */
};

size_t inet_get_link_af_size(const struct net_device *dev, u32)
{
	if (!rcu_access_pointer(dev->ip_ptr))
		return 0;
	// The settings as 32-bit values. inet_fill_link_af() reserves the same amount, so both have to
	// change together.
	return nla_total_size(IPV4_DEVCONF_MAX * 4);
}

int inet_fill_link_af(struct sk_buff *skb, const struct net_device *dev, u32)
{
	/* Filled under the rtnl lock or in an RCU dump: both keep the record. */
	struct in_device *in_dev = __in_dev_get_rcu(dev);

	if (!in_dev)
		return -ENODATA;
	// The values are written straight into the reserved space. The position is the setting number
	// less one, and readers depend on that order.
	struct nlattr *nla = nla_reserve(skb, IFLA_INET_CONF_ATTR, IPV4_DEVCONF_MAX * 4);
	if (!nla)
		return -EMSGSIZE;
	u32 *vals = static_cast<u32 *>(nla_data(nla));
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
		vals[i] = (u32)in_dev->cnf.data[i];
	return 0;
}

// Checks a block before something is changed. inet_set_link_af() leans on it: it indexes the
// settings with the attribute type and does not test range or length again.
int inet_validate_link_af(const struct net_device *dev, const struct nlattr *nla)
{
	struct nlattr *tb[IFLA_INET_MAX_ATTR + 1];
	int err, rem;
	const struct nlattr *a;

	if (dev && !rcu_access_pointer(dev->ip_ptr))
		return -EAFNOSUPPORT;
	err = nla_parse(tb, IFLA_INET_MAX_ATTR, static_cast<const struct nlattr *>(nla_data(nla)), nla_len(nla),
			ifla_inet_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_INET_CONF_ATTR]) {
		nla_for_each_attr(a, static_cast<const struct nlattr *>(nla_data(tb[IFLA_INET_CONF_ATTR])),
				  nla_len(tb[IFLA_INET_CONF_ATTR]), rem) {
			const int cfgid = nla_type(a);

			// Inside the nested attribute the type is the setting number, valid from 1 to
			// IPV4_DEVCONF_MAX, and the payload must hold a 32-bit value.
			if (nla_len(a) < 4 || cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
				return -EINVAL;
		}
	}
	return 0;
}

/* Settings written here count as set for the interface itself; nothing is announced or flushed. */
int inet_set_link_af(struct net_device *dev, const struct nlattr *nla)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct nlattr *tb[IFLA_INET_MAX_ATTR + 1];
	const struct nlattr *a;
	int rem;

	if (!in_dev)
		return -EAFNOSUPPORT;
	// The block was parsed successfully during validation, so a failure here is a broken
	// assumption in the kernel and not bad input.
	if (nla_parse(tb, IFLA_INET_MAX_ATTR, static_cast<const struct nlattr *>(nla_data(nla)), nla_len(nla),
		      nullptr) < 0)
		BUG();
	if (tb[IFLA_INET_CONF_ATTR]) {
		nla_for_each_attr(a, static_cast<const struct nlattr *>(nla_data(tb[IFLA_INET_CONF_ATTR])),
				  nla_len(tb[IFLA_INET_CONF_ATTR]), rem) {
			const int i = nla_type(a);

			in_dev->cnf.data[i - 1] = (int)nla_get_u32(a);
			in_dev->cnf.state |= 1UL << (i - 1);
		}
	}
	return 0;
}

constinit struct rtnl_af_ops inet_af_ops = {
	.list = {},
	.family = AF_INET,
	.fill_link_af = inet_fill_link_af,
	.get_link_af_size = inet_get_link_af_size,
	.validate_link_af = inet_validate_link_af,
	.set_link_af = inet_set_link_af,
};

} // namespace

// Boot-time setup. The hash is readied first, since registering the notifier can already lead to
// addresses being inserted.
void devinet_init(void)
{
	for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++)
		INIT_HLIST_HEAD(&inet_addr_lst[i]);
	// Must precede the device notifier: on registration the notifier is told about devices that
	// already exist, and inetdev_init() then copies the default settings this creates.
	register_pernet_subsys(&devinet_ops);
	register_netdevice_notifier(&ip_netdev_notifier);
	rtnl_register(PF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, nullptr);
	rtnl_register(PF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, nullptr);
	rtnl_register(PF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, nullptr);
	rtnl_register(PF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf, nullptr);
	register_gifconf(PF_INET, inet_gifconf);
	rtnl_af_register(&inet_af_ops);
	// The first run finds little to do but starts the cycle, as later runs are queued by the work
	// itself.
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}
