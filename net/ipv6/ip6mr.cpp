/*
 * IPv6 multicast routing. A routing daemon in user space owns the policy:
 * through a raw ICMPv6 socket it claims a table, adds multicast interfaces
 * (mifs) and (origin, group) forwarding entries, and hears from the kernel
 * about packets no entry covers (NOCACHE), packets on a wrong interface
 * (asserts) and whole packets for the PIM register interface "pim6reg". The
 * kernel sends each received multicast packet out of every output mif of its
 * entry whose threshold the packet's hop limit passes, with one hop less.
 *
 * Locking: the table list, the resolved lines and the daemon socket change
 * under RTNL and are read under RCU; mrt_lock guards the mif slots and an
 * entry's parent and thresholds; mfc_unres_lock guards every unresolved
 * queue. Both are global, shared by the tables of all namespaces.
 */
#include <net/ip6mr.h>
#include <net/fib_rules.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/transp_v6.h>
#include <net/dst.h>
#include <net/snmp.h>
#include <net/inet_sock.h>
#include <varno/ipv6.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/net_namespace.h>
#include <varno/netfilter.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/rculist.h>
#include <varno/rwlock.h>
#include <varno/spinlock.h>
#include <varno/slab.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/capability.h>
#include <varno/uaccess.h>
#include <varno/seq_file.h>
#include <varno/seq_file_net.h>
#include <varno/proc_fs.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/notifier.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/net_utils.h>
#include <varno/sch_generic.h>
#include <asm/checksum_64.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/mroute.h>
#include <uapi/varno/if.h>
#include <uapi/varno/netconf.h>

namespace {

constexpr unsigned short ARPHRD_PIMREG = 779;
constexpr u8 ROUTE_PROTO_MROUTED = 17;
constexpr u32 PIM_NULL_REGISTER = 0x40000000;
constexpr u8 PIM_V2_REGISTER = 0x21;
// No slot can have this number: stored in mf6c_parent it marks an entry still waiting for its
// route, and code that tests mf6c_parent >= MAXMIFS, such as __ip6mr_fill_mroute, recognises it
// before indexing the mif table.
constexpr mifi_t MIF_UNRESOLVED = 0xFFFF;
constexpr u16 MIFF_STATIC = VIFF_STATIC;
constexpr unsigned int UPCALL_LEN = 80;

/* The 8-byte PIM version 2 register header; the encapsulated packet follows. */
struct pimreghdr {
	u8 type;
	u8 reserved;
	u16 csum;
	__be32 flags;
};

// These records are copied to and from user space byte for byte, so their layout is checked while
// building: moving one field would make a daemon's requests be read wrongly.
static_assert(sizeof(struct mif6ctl) == 12 && __builtin_offsetof(struct mif6ctl, mif6c_pifi) == 4 &&
	      __builtin_offsetof(struct mif6ctl, vifc_rate_limit) == 8);
static_assert(sizeof(struct mf6cctl) == 92 && __builtin_offsetof(struct mf6cctl, mf6cc_parent) == 56 &&
	      __builtin_offsetof(struct mf6cctl, mf6cc_ifset) == 60);
static_assert(sizeof(struct sioc_mif_req6) == 40 && sizeof(struct sioc_sg_req6) == 80);
static_assert(sizeof(struct mrt6msg) == 40 && __builtin_offsetof(struct mrt6msg, im6_src) == 8);

/* The 32-bit forms of the counter requests. */
struct compat_sioc_mif_req6 {
	// The 2-byte mifi is followed by 2 bytes of padding, then four 4-byte counters: 2 + 2 + 16 =
	// 20, the size asserted below.
	mifi_t mifi;
	u32 icount, ocount, ibytes, obytes;
};
// Two 28-byte socket addresses and three 4-byte counters give 56 + 12 = 68 bytes.
struct [[gnu::packed]] compat_sioc_sg_req6 {
	struct sockaddr_in6 src, grp;
	u32 pktcnt, bytecnt, wrong_if;
};
static_assert(sizeof(struct compat_sioc_mif_req6) == 20 && sizeof(struct compat_sioc_sg_req6) == 68);

// Where both locks are held, mrt_lock is taken first, as in ip6_mr_input and the netlink dump.
// Code that holds mfc_unres_lock must not take mrt_lock, or the two orders could deadlock against
// each other.
constinit DEFINE_RWLOCK(mrt_lock);
constinit DEFINE_SPINLOCK(mfc_unres_lock);
constinit struct kmem_cache *mrt_cachep;

using MrtWriteGuard = mroute::WriteGuard<mrt_lock>;
using MrtReadGuard = mroute::ReadGuard<mrt_lock>;

inline bool mif_exists(const struct mr6_table *mrt, int idx)
{
	return mrt->vif6_table[idx].dev != nullptr;
}

/* The XOR of the eight words of both addresses, in the processor's order; its low bits pick the line. */
inline unsigned int mfc6_hash(const struct in6_addr *mcastgrp, const struct in6_addr *origin)
{
	u32 h = 0;

	for (int i = 0; i < 4; i++)
		h ^= mcastgrp->s6_addr32[i] ^ origin->s6_addr32[i];
	return h & (MFC_LINES - 1);
}

constexpr struct in6_addr any6 = {};

void ipmr_expire_process(struct timer_list *t);
int mroute_clean_tables(struct mr6_table *mrt, bool all);
void mr6_netlink_event(struct mr6_table *mrt, struct mfc6_cache *mfc, int cmd);
int ip6mr_cache_report(struct mr6_table *mrt, struct sk_buff *pkt, mifi_t mifi, int assert);
void ip6_mr_forward(struct net *net, struct mr6_table *mrt, struct sk_buff *skb, struct mfc6_cache *c);
int __ip6mr_fill_mroute(const struct mr6_table *mrt, struct sk_buff *skb, const struct mfc6_cache *c,
			struct rtmsg *rtm);

/* ---- tables ---- */

struct mr6_table *ip6mr_new_table(struct net *net, u32 id)
{
	// Asking for an existing id returns that table, so callers need not check first. The callers
	// hold RTNL, which keeps two of them from adding the same id at once.
	struct mr6_table *mrt = ip6mr_get_table(net, id);

	if (mrt)
		return mrt;
	mrt = static_cast<struct mr6_table *>(kzalloc(sizeof(*mrt), GFP_KERNEL));
	if (!mrt)
		return nullptr;
	mrt->net = net;
	mrt->id = id;
	for (auto &line : mrt->mfc6_cache_array)
		INIT_LIST_HEAD(&line);
	INIT_LIST_HEAD(&mrt->mfc6_unres_queue);
	timer_setup(&mrt->ipmr_expire_timer, ipmr_expire_process, 0);
	// -1 means that the table has no register interface; slot numbers start at 0.
	mrt->mroute_reg_vif_num = -1;
	// Linking comes last: RCU readers may find the table from here on, so its lists, timer and
	// register number must be ready.
	list_add_tail_rcu(&mrt->list, &net->ipv6.mr6_tables);
	return mrt;
}

// The caller has taken the table off the namespace's list already. The timer is stopped first
// because its handler uses the table; the cleaning that follows empties the unresolved queue
// without setting the timer again.
void ip6mr_free_table(struct mr6_table *mrt)
{
	del_timer_sync(&mrt->ipmr_expire_timer);
	mroute_clean_tables(mrt, true);
	kfree(mrt);
}

/* ---- rules: which table a flow's multicast routing uses ---- */

struct ip6mr_result {
	struct mr6_table *mrt;
};

int ip6mr_rule_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
	// A rule whose action is not a table lookup ends here with the error that stands for its
	// action.
	if (int err = fib_rule_table_action(rule))
		return err;
	struct mr6_table *mrt = ip6mr_get_table(rule->fr_net, rule->table);
	// -EAGAIN makes the rule walk go on with the next rule, so a rule naming a table nobody
	// created is passed over rather than ending the lookup.
	if (!mrt)
		return -EAGAIN;
	static_cast<struct ip6mr_result *>(arg->result)->mrt = mrt;
	return 0;
}

// The generic rule code has compared interfaces and mark by the time it calls this, and multicast
// rules add no selector of their own, so the answer is a match.
int ip6mr_rule_match(struct fib_rule *, struct flowi *, int) { return 1; }

int ip6mr_rule_configure(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *, struct nlattr **) { return 0; }

int ip6mr_rule_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **) { return 1; }

int ip6mr_rule_fill(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *frh)
{
	frh->dst_len = 0;
	frh->src_len = 0;
	frh->tos = 0;
	return 0;
}

constinit const struct fib_rule_policy_table ip6mr_rule_policy = fib_rule_generic_policy();

// A template: ip6mr_rules_init registers it for each namespace, and the list, owner namespace and
// RCU fields start out empty.
constinit const struct fib_rules_ops ip6mr_rules_ops_template = {
	.family = RTNL_FAMILY_IP6MR,
	.list = {},
	.rule_size = sizeof(struct fib_rule),
	.addr_size = sizeof(struct in6_addr),
	.unresolved_rules = 0,
	.nr_goto_rules = 0,
	.action = ip6mr_rule_action,
	.suppress = nullptr,
	.match = ip6mr_rule_match,
	.configure = ip6mr_rule_configure,
	.delete_ = nullptr,
	.compare = ip6mr_rule_compare,
	.fill = ip6mr_rule_fill,
	.nlmsg_payload = nullptr,
	.flush_cache = nullptr,
	.nlgroup = RTNLGRP_IPV6_RULE,
	.policy = ip6mr_rule_policy.p,
	.rules_list = {},
	.owner = nullptr,
	.fro_net = nullptr,
	.rcu = {},
};

int ip6mr_fib_lookup(struct net *net, struct flowi6 *flp6, struct mr6_table **mrt)
{
	// The rule action reports its table through this result. The caller's pointer is written on
	// success only, so callers must test the return value before they use the table.
	struct ip6mr_result res = {};
	struct fib_lookup_arg arg = {};

	arg.result = &res;
	arg.flags = FIB_LOOKUP_NOREF;
	int err = fib_rules_lookup(net->ipv6.mr6_rules_ops, flowi6_to_flowi(flp6), 0, &arg);
	if (err < 0)
		return err;
	*mrt = res.mrt;
	return 0;
}

/* The table of a received packet: its arrival device and mark. */
struct mr6_table *ip6mr_input_table(struct net *net, const struct sk_buff *skb)
{
	struct flowi6 fl6 = {};
	struct mr6_table *mrt;

	fl6.flowi6_iif = skb->dev->ifindex;
	fl6.flowi6_mark = skb->mark;
	int err = ip6mr_fib_lookup(net, &fl6, &mrt);
	// The error travels inside the pointer, so callers must test with IS_ERR; a null check would
	// miss it.
	if (err)
		return static_cast<struct mr6_table *>(ERR_PTR(err));
	return mrt;
}

/* ---- multicast interfaces ---- */

/* The highest mif on dev, or -1. */
int ip6mr_find_vif(const struct mr6_table *mrt, const struct net_device *dev)
{
	int ct;

	// When nothing matches the loop runs down to -1, which is the return value for not found.
	// Callers use a result of 0 or more as a slot number without a further check.
	for (ct = mrt->maxvif - 1; ct >= 0; ct--)
		if (mrt->vif6_table[ct].dev == dev)
			break;
	return ct;
}

// A packet sent to the register device never reaches a wire: the daemon gets a copy of it whole,
// to wrap into a PIM register message itself, and the original is freed here whether or not the
// report succeeded.
netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct flowi6 fl6 = {};
	struct mr6_table *mrt;

	fl6.flowi6_oif = dev->ifindex;
	// A packet with no recorded arrival interface is looked up with interface index 1.
	fl6.flowi6_iif = skb->skb_iif ? skb->skb_iif : 1;
	fl6.flowi6_mark = skb->mark;
	int err = ip6mr_fib_lookup(net, &fl6, &mrt);
	if (err < 0) {
		kfree_skb(skb);
		return static_cast<netdev_tx_t>(err);
	}
	{
		// The lock keeps mroute_reg_vif_num steady while the report puts it into the message.
		MrtReadGuard g;
		dev->stats.tx_bytes += skb->len;
		dev->stats.tx_packets++;
		ip6mr_cache_report(mrt, skb, (mifi_t)mrt->mroute_reg_vif_num, MRT6MSG_WHOLEPKT);
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

int reg_vif_get_iflink(const struct net_device *)
{
	return 0;
}

constexpr struct net_device_ops reg_vif_netdev_ops = {
	.ndo_start_xmit = reg_vif_xmit,
	.ndo_get_iflink = reg_vif_get_iflink,
};

void reg_vif_setup(struct net_device *dev)
{
	dev->type = ARPHRD_PIMREG;
	// 1500 - 40 - 8 = 1452 bytes, which leaves room for an outer IPv6 header and 8 more bytes
	// around a full-sized packet.
	dev->mtu = 1500 - sizeof(struct ipv6hdr) - 8;
	dev->flags = IFF_NOARP;
	dev->netdev_ops = &reg_vif_netdev_ops;
	// Unregistering the device also frees it, so once registration has succeeded no path here
	// calls free_netdev itself.
	dev->destructor = free_netdev;
	// The device belongs to its namespace's table and must not be moved to another namespace.
	dev->features |= NETIF_F_NETNS_LOCAL;
}

struct net_device *ip6mr_reg_vif(struct net *net, const struct mr6_table *mrt)
{
	// The default table's device has the bare name and another table's carries its id, for example
	// pim6reg100 for table 100, so the devices of several tables can exist side by side in one
	// namespace.
	char name[IFNAMSIZ];

	if (mrt->id == RT6_TABLE_MR_DEFAULT)
		strcpy(name, "pim6reg");
	else
		snprintf(name, sizeof(name), "pim6reg%u", mrt->id);
	struct net_device *dev = alloc_netdev(0, name, NET_NAME_UNKNOWN, reg_vif_setup);
	if (!dev)
		return nullptr;
	dev_net_set(dev, net);
	// Before registration succeeds the device is freed directly; after it, a failure to open must
	// go through unregister_netdevice.
	if (register_netdevice(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	if (dev_open(dev)) {
		unregister_netdevice(dev);
		return nullptr;
	}
	// This reference belongs to the mif slot. dev_get_by_index takes the matching one for ordinary
	// interfaces, so mif6_delete can drop one reference in both cases.
	dev_hold(dev);
	return dev;
}

/* One more or one less routing user of a device: its mc_forwarding count, told to settings listeners. */
void mif_mc_forwarding_change(struct net_device *dev, int delta)
{
	struct inet6_dev *idev = __in6_dev_get(dev);

	if (!idev)
		return;
	/*
	 * A device whose MTU fell below what IPv6 takes lost its record, and the
	 * new one counts from 0 the mifs made before: the count stays at 0
	 * rather than turn negative, which would read as routing on.
	 */
	if (delta < 0 && idev->cnf.mc_forwarding + delta < 0)
		return;
	idev->cnf.mc_forwarding += delta;
	inet6_netconf_notify_devconf(dev_net(dev), NETCONFA_MC_FORWARDING, dev->ifindex, &idev->cnf);
}

// Runs under RTNL. The caller has checked that the mif number is below MAXMIFS, since it indexes
// the slot array here at once. Errors leave the slot unused and undo the device reference and, for
// the register interface, the device itself.
int mif6_add(struct net *net, struct mr6_table *mrt, const struct mif6ctl *vifc, bool mrtsock)
{
	const int vifi = vifc->mif6c_mifi;
	struct mif_device *v = &mrt->vif6_table[vifi];
	struct net_device *dev;
	int err;

	if (mif_exists(mrt, vifi))
		return -EADDRINUSE;
	switch (vifc->mif6c_flags) {
	case MIFF_REGISTER:
		// A table has at most one register interface, because mroute_reg_vif_num can name only one
		// slot.
		if (mrt->mroute_reg_vif_num >= 0)
			return -EADDRINUSE;
		dev = ip6mr_reg_vif(net, mrt);
		if (!dev)
			return -ENOBUFS;
		err = dev_set_allmulti(dev, 1);
		if (err) {
			unregister_netdevice(dev);
			dev_put(dev);
			return err;
		}
		break;
	case 0:
		dev = dev_get_by_index(net, vifc->mif6c_pifi);
		if (!dev)
			return -EADDRNOTAVAIL;
		// Routing must hear groups this host has not joined, so the device is made to accept all
		// multicast; mif6_delete takes the count back.
		err = dev_set_allmulti(dev, 1);
		if (err) {
			dev_put(dev);
			return err;
		}
		break;
	// Unknown flags are refused before a device is touched, so nothing has to be undone.
	default:
		return -EINVAL;
	}
	mif_mc_forwarding_change(dev, 1);

	v->rate_limit = vifc->vifc_rate_limit;
	// A mif added by a socket other than the table's daemon is marked static, and then survives
	// the cleaning done when the daemon closes its socket.
	v->flags = (unsigned short)(vifc->mif6c_flags | (mrtsock ? 0 : MIFF_STATIC));
	v->threshold = vifc->vifc_threshold;
	v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
	// ip6mr_forward2 routes by this index. The register device gets 0 from reg_vif_get_iflink,
	// since no lower device carries its packets.
	v->link = (v->flags & MIFF_REGISTER) ? dev_get_iflink(dev) : dev->ifindex;

	// Readers take a slot to be in use as soon as dev is set, so the fields above are filled first
	// and dev is published under the write lock.
	MrtWriteGuard g;
	v->dev = dev;
	if (v->flags & MIFF_REGISTER)
		mrt->mroute_reg_vif_num = vifi;
	// maxvif is one more than the highest slot in use, the bound of the loops over mifs. Adding
	// mif 4 to a table with maxvif 2 makes it 5, and slots 2 and 3 may stay empty below it.
	if (vifi + 1 > mrt->maxvif)
		mrt->maxvif = vifi + 1;
	return 0;
}

/* notify: called for a device that is going away, which must not be unregistered again. */
int mif6_delete(struct mr6_table *mrt, int vifi, bool notify, struct list_head *head)
{
	struct mif_device *v;
	struct net_device *dev;

	// Callers hold RTNL. An empty slot below maxvif yields the same error as a number out of
	// range, so a caller may simply try slot after slot.
	if (vifi < 0 || vifi >= mrt->maxvif)
		return -EADDRNOTAVAIL;
	v = &mrt->vif6_table[vifi];
	{
		// The slot is emptied first, under the write lock: once it is released no forwarding path
		// can pick this device from the slot, and the rest of the teardown can go on without the
		// lock.
		MrtWriteGuard g;
		dev = v->dev;
		v->dev = nullptr;
		if (!dev)
			return -EADDRNOTAVAIL;
		if (vifi == mrt->mroute_reg_vif_num)
			mrt->mroute_reg_vif_num = -1;
		// When the highest mif goes, maxvif shrinks past the empty slots below it. With maxvif 5,
		// mifs 0 and 1 in use and mif 4 deleted, the loop stops at 1 and maxvif becomes 2; if none
		// is left, tmp ends at -1 and maxvif at 0.
		if (vifi + 1 == mrt->maxvif) {
			int tmp;

			for (tmp = vifi - 1; tmp >= 0; tmp--)
				if (mif_exists(mrt, tmp))
					break;
			mrt->maxvif = tmp + 1;
		}
	}
	dev_set_allmulti(dev, -1);
	mif_mc_forwarding_change(dev, -1);
	// The register device exists for this slot alone and goes with it. With a list in head it is
	// only queued, so that mroute_clean_tables can unregister in one batch.
	if ((v->flags & MIFF_REGISTER) && !notify)
		unregister_netdevice_queue(dev, head);
	// The slot's reference goes last, as the calls above still use the device.
	dev_put(dev);
	return 0;
}

int ip6mr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	struct mr6_table *mrt;

	if (event != NETDEV_UNREGISTER)
		return NOTIFIER_RESULT_DONE;
	// A device may be a mif in several tables and in several slots of one, so the walk does not
	// stop at the first hit. Deleting may lower maxvif during the loop, which only skips slots
	// that are empty.
	list_for_each_entry(mrt, &net->ipv6.mr6_tables, list) {
		for (int ct = 0; ct < mrt->maxvif; ct++)
			if (mrt->vif6_table[ct].dev == dev)
				mif6_delete(mrt, ct, true, nullptr);
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block ip6_mr_notifier = {
	.notifier_call = ip6mr_device_event,
};

/* ---- forwarding entries ---- */

void ip6mr_cache_free_rcu(struct callback_head *head)
{
	kmem_cache_free(mrt_cachep, container_of(head, struct mfc6_cache, rcu));
}

// Readers may still be walking a hash line through this entry, so its memory is given back only
// after an RCU grace period. The entry must be off its list before this call.
void ip6mr_cache_free(struct mfc6_cache *c)
{
	call_rcu(&c->rcu, ip6mr_cache_free_rcu);
}

struct mfc6_cache *ip6mr_cache_alloc(void)
{
	auto *c = static_cast<struct mfc6_cache *>(kmem_cache_zalloc(mrt_cachep, GFP_KERNEL));

	if (c) {
		// Set so far back that the first packet on a wrong interface can be reported at once:
		// last_assert + MFC_ASSERT_THRESH is then jiffies - 1, which time_after counts as past.
		c->mfc_un.res.last_assert = jiffies - MFC_ASSERT_THRESH - 1;
		// minvif = MAXMIFS with maxvif = 0 is the empty range; the forwarding loop would not run
		// even once.
		c->mfc_un.res.minvif = MAXMIFS;
	}
	return c;
}

struct mfc6_cache *ip6mr_cache_alloc_unres(void)
{
	// The caller holds a spinlock, so the allocation must not sleep, unlike that of resolved
	// entries.
	auto *c = static_cast<struct mfc6_cache *>(kmem_cache_zalloc(mrt_cachep, GFP_ATOMIC));

	if (c) {
		skb_queue_head_init(&c->mfc_un.unres.unresolved);
		c->mfc_un.unres.expires = jiffies + MFC_UNRES_LIFE;
	}
	return c;
}

// Finds exact pairs only; wildcard entries are the business of ip6mr_cache_find_any, which callers
// try next. The caller must be inside an RCU read section or hold RTNL, and use the entry no
// longer than that.
struct mfc6_cache *ip6mr_cache_find(struct mr6_table *mrt, const struct in6_addr *origin,
				    const struct in6_addr *mcastgrp)
{
	struct mfc6_cache *c;

	list_for_each_entry_rcu(c, &mrt->mfc6_cache_array[mfc6_hash(mcastgrp, origin)], list)
		if (ipv6_addr_equal(&c->mf6c_origin, origin) && ipv6_addr_equal(&c->mf6c_mcastgrp, mcastgrp))
			return c;
	return nullptr;
}

/* The (*,*) entry whose threshold on mifi lets packets out. */
struct mfc6_cache *ip6mr_cache_find_any_parent(struct mr6_table *mrt, int mifi)
{
	struct mfc6_cache *c;

	list_for_each_entry_rcu(c, &mrt->mfc6_cache_array[0], list)
		if (ipv6_addr_any(&c->mf6c_origin) && ipv6_addr_any(&c->mf6c_mcastgrp) && c->mfc_un.res.ttls[mifi] < 255)
			return c;
	return nullptr;
}

struct mfc6_cache *ip6mr_cache_find_any(struct mr6_table *mrt, const struct in6_addr *mcastgrp, int mifi)
{
	// Looks for a (*,G) entry first: one that lists the mif itself, or one whose parent has a
	// (*,*) entry that lists the mif. Failing that, any (*,*) entry that lists the mif will do. An
	// all-zero group goes straight to the (*,*) search.
	struct mfc6_cache *c, *proxy;

	if (!ipv6_addr_any(mcastgrp)) {
		list_for_each_entry_rcu(c, &mrt->mfc6_cache_array[mfc6_hash(mcastgrp, &any6)], list) {
			if (!ipv6_addr_any(&c->mf6c_origin) || !ipv6_addr_equal(&c->mf6c_mcastgrp, mcastgrp))
				continue;
			if (c->mfc_un.res.ttls[mifi] < 255)
				return c;
			proxy = ip6mr_cache_find_any_parent(mrt, c->mf6c_parent);
			if (proxy && proxy->mfc_un.res.ttls[mifi] < 255)
				return c;
		}
	}
	return ip6mr_cache_find_any_parent(mrt, mifi);
}

void ip6mr_update_thresholds(const struct mr6_table *mrt, struct mfc6_cache *cache, const unsigned char *ttls)
{
	// Rebuilds the thresholds from nothing: 255 closes a mif, since no hop limit exceeds it, and
	// mifs that do not exist now stay closed even if the daemon listed them. With mifs 1 and 3
	// open, minvif becomes 1 and maxvif 4, so the forwarding loop looks at slots 3, 2 and 1 only.
	cache->mfc_un.res.minvif = MAXMIFS;
	cache->mfc_un.res.maxvif = 0;
	memset(cache->mfc_un.res.ttls, 255, MAXMIFS);
	for (int vifi = 0; vifi < mrt->maxvif; vifi++) {
		if (mif_exists(mrt, vifi) && ttls[vifi] && ttls[vifi] < 255) {
			cache->mfc_un.res.ttls[vifi] = ttls[vifi];
			if (cache->mfc_un.res.minvif > vifi)
				cache->mfc_un.res.minvif = vifi;
			if (cache->mfc_un.res.maxvif <= vifi)
				cache->mfc_un.res.maxvif = vifi + 1;
		}
	}
	cache->mfc_un.res.lastuse = jiffies;
}

/* An unresolved entry goes, and its waiting packets with it. */
/*
 * A route request that waits for an entry is queued with the packets behind
 * a pseudo IPv6 header of version 0; the reply built so far follows it.
 */
bool ip6mr_pending_request(const struct sk_buff *skb)
{
	return ipv6_hdr(skb)->version == 0;
}

/* The waiting reply turns into an error message for its requester. */
void ip6mr_request_fail(struct net *net, struct sk_buff *skb, int error)
{
	// Pulling off the pseudo header brings the netlink header to the front. The message is cut to
	// 36 bytes, a 16-byte header and the 20-byte error record, and sent to the port kept in the
	// control block.
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb_pull(skb, sizeof(struct ipv6hdr)));

	nlh->nlmsg_type = NLMSG_ERROR;
	nlh->nlmsg_len = (u32)nlmsg_msg_size(sizeof(struct nlmsgerr));
	skb_trim(skb, nlh->nlmsg_len);
	auto *e = static_cast<struct nlmsgerr *>(nlmsg_data(nlh));
	e->error = error;
	memset(&e->msg, 0, sizeof(e->msg));
	rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
}

void ip6mr_destroy_unres(struct mr6_table *mrt, struct mfc6_cache *c)
{
	struct sk_buff *skb;

	// Callers hold mfc_unres_lock and have unlinked the entry. The counter falls here together
	// with the entry, so a caller must not lower it again.
	atomic_dec(&mrt->cache_resolve_queue_len);
	while ((skb = __skb_dequeue(&c->mfc_un.unres.unresolved))) {
		if (ip6mr_pending_request(skb))
			ip6mr_request_fail(mrt->net, skb, -ETIMEDOUT);
		else
			kfree_skb(skb);
	}
	ip6mr_cache_free(c);
}

/* With mfc_unres_lock held: lapsed entries go, the timer is set for the next one to lapse. */
void ipmr_do_expire_process(struct mr6_table *mrt)
{
	const unsigned long now = jiffies;
	unsigned long expires = MFC_UNRES_LIFE;
	struct mfc6_cache *c, *next;

	// Entries past their time are announced as deleted and dropped, and the rest yield the
	// shortest time left. If two entries have 300 and 120 ticks to go, the timer is set 120 ticks
	// ahead; with an empty queue it is left alone.
	list_for_each_entry_safe(c, next, &mrt->mfc6_unres_queue, list) {
		if (time_after(c->mfc_un.unres.expires, now)) {
			const unsigned long interval = c->mfc_un.unres.expires - now;

			if (interval < expires)
				expires = interval;
			continue;
		}
		list_del(&c->list);
		mr6_netlink_event(mrt, c, RTM_DELROUTE);
		ip6mr_destroy_unres(mrt, c);
	}
	if (!list_empty(&mrt->mfc6_unres_queue))
		mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
}

void ipmr_expire_process(struct timer_list *t)
{
	struct mr6_table *mrt = from_timer(mrt, t, ipmr_expire_timer);

	/* The queue's writers may hold the lock for long; the timer tries again at the next tick instead of waiting. */
	if (!spin_trylock(&mfc_unres_lock)) {
		mod_timer(&mrt->ipmr_expire_timer, jiffies + 1);
		return;
	}
	// del_timer does not wait for a handler that is already running, so the queue may have been
	// emptied before the lock was won.
	if (!list_empty(&mrt->mfc6_unres_queue))
		ipmr_do_expire_process(mrt);
	spin_unlock(&mfc_unres_lock);
}

/* The packets that waited for an entry go out along it, in the order they came. */
void ip6mr_cache_resolve(struct net *net, struct mr6_table *mrt, struct mfc6_cache *uc, struct mfc6_cache *c)
{
	struct sk_buff *skb;

	// Works on an unresolved entry already unlinked, so its queue needs no lock. Waiting route
	// requests get their answer completed from the new entry, and real packets are forwarded along
	// it; both kinds are consumed.
	rcu_read_lock();
	while ((skb = __skb_dequeue(&uc->mfc_un.unres.unresolved))) {
		if (ip6mr_pending_request(skb)) {
			auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb->data + sizeof(struct ipv6hdr));
			int filled;

			{
				// The lock is held just for filling in the mifs and is released before the reply
				// is sent.
				MrtReadGuard g;
				filled = __ip6mr_fill_mroute(mrt, skb, c, static_cast<struct rtmsg *>(nlmsg_data(nlh)));
			}
			if (filled > 0) {
				skb_pull(skb, sizeof(struct ipv6hdr));
				// The attributes were appended behind the header written earlier, so the message
				// length is measured again from the header to the new tail.
				nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(nlh));
				rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
			} else {
				ip6mr_request_fail(net, skb, -EMSGSIZE);
			}
			continue;
		}
		MrtReadGuard g;
		ip6_mr_forward(net, mrt, skb, c);
	}
	rcu_read_unlock();
}

int ip6mr_cache_report(struct mr6_table *mrt, struct sk_buff *pkt, mifi_t mifi, int assert)
{
	// Builds the message and queues it on the daemon's socket without consuming pkt, which stays
	// the caller's to free or forward. A negative result means that the daemon did not get it.
	struct mrt6msg *msg;
	struct sk_buff *skb;
	int ret;

	if (assert == MRT6MSG_WHOLEPKT) {
		/* The message goes in front of the packet's own IPv6 header. */
		const int off = skb_network_offset(pkt);

		// The data pointer may stand before or behind the network header. If it stands behind, the
		// bytes between them count as extra headroom, because skb_push has to step back over them
		// before the message header goes in front.
		skb = skb_realloc_headroom(pkt, sizeof(*msg) + (off < 0 ? (unsigned int)-off : 0U));
		if (!skb)
			return -ENOBUFS;
		if (off > 0)
			skb_pull(skb, (unsigned int)off);
		else if (off < 0)
			skb_push(skb, (unsigned int)-off);
		skb_push(skb, sizeof(*msg));
		skb_reset_transport_header(skb);
		msg = reinterpret_cast<struct mrt6msg *>(skb_transport_header(skb));
		// A message starts with a zero byte where an IPv6 header would have its version, which
		// lets the daemon tell it from a real ICMPv6 packet on the same socket.
		msg->im6_mbz = 0;
		msg->im6_msgtype = MRT6MSG_WHOLEPKT;
		msg->im6_mif = (u16)mrt->mroute_reg_vif_num;
		msg->im6_pad = 0;
		msg->im6_src = ipv6_hdr(pkt)->saddr;
		msg->im6_dst = ipv6_hdr(pkt)->daddr;
		skb_reset_network_header(skb);
	} else {
		skb = alloc_skb(UPCALL_LEN, GFP_ATOMIC);
		if (!skb)
			return -ENOBUFS;
		// A fixed 80 bytes are sent: the 40-byte message with the packet's two addresses, and
		// zeros after it. The packet itself is not included.
		skb_put(skb, UPCALL_LEN);
		memset(skb->data, 0, UPCALL_LEN);
		skb_reset_network_header(skb);
		skb_reset_transport_header(skb);
		msg = reinterpret_cast<struct mrt6msg *>(skb->data);
		msg->im6_mbz = 0;
		msg->im6_msgtype = (u8)assert;
		msg->im6_mif = mifi;
		msg->im6_pad = 0;
		msg->im6_src = ipv6_hdr(pkt)->saddr;
		msg->im6_dst = ipv6_hdr(pkt)->daddr;
		if (skb_dst(pkt)) {
			// The message shares the packet's route, so it takes a reference of its own, released
			// when the message is freed.
			dst_hold(skb_dst(pkt));
			skb_dst_set(skb, skb_dst(pkt));
		}
	}
	skb->ip_summed = CHECKSUM_UNNECESSARY;

	// The socket may be given up at any moment, so it is read and used within one RCU section.
	// Without a daemon the message is dropped and -EINVAL returned.
	rcu_read_lock();
	struct sock *mroute6_sk = rcu_dereference(mrt->mroute6_sk);
	if (!mroute6_sk) {
		rcu_read_unlock();
		kfree_skb(skb);
		return -EINVAL;
	}
	ret = sock_queue_rcv_skb(mroute6_sk, skb);
	rcu_read_unlock();
	if (ret < 0) {
		// The socket did not take the buffer, so it is still ours to free below. The warning is
		// rate limited, because a slow daemon could otherwise flood the log.
		if (net_ratelimit())
			pr_warn("mroute6: pending queue full, dropping entries\n");
		kfree_skb(skb);
	}
	return ret;
}

int ip6mr_cache_unresolved(struct mr6_table *mrt, mifi_t mifi, struct sk_buff *skb)
{
	// Takes over skb on every path: it is queued on the entry or freed. It may be a real packet or
	// the pseudo packet of a route request; both supply the addresses from the IPv6 header in
	// front.
	const struct ipv6hdr *ip6h = ipv6_hdr(skb);
	struct mfc6_cache *c;
	bool found = false;
	int err;

	spin_lock_bh(&mfc_unres_lock);
	// One unresolved entry serves one (origin, group) pair, so later packets of the flow join its
	// queue and the daemon is asked just once.
	list_for_each_entry(c, &mrt->mfc6_unres_queue, list) {
		if (ipv6_addr_equal(&c->mf6c_mcastgrp, &ip6h->daddr) && ipv6_addr_equal(&c->mf6c_origin, &ip6h->saddr)) {
			found = true;
			break;
		}
	}
	if (!found) {
		// The limit bounds the memory that flows without a route can take. The count is read and
		// raised under mfc_unres_lock, so two processors adding entries cannot pass the limit
		// together.
		if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC_MAX_UNRES || !(c = ip6mr_cache_alloc_unres())) {
			spin_unlock_bh(&mfc_unres_lock);
			kfree_skb(skb);
			return -ENOBUFS;
		}
		c->mf6c_parent = MIF_UNRESOLVED;
		c->mf6c_origin = ip6h->saddr;
		c->mf6c_mcastgrp = ip6h->daddr;
		// The daemon is asked before the entry is linked: if it cannot be told, nobody would
		// resolve the entry, so the entry is dropped. It was never on a list, so it is freed at
		// once without RCU.
		err = ip6mr_cache_report(mrt, skb, mifi, MRT6MSG_NOCACHE);
		if (err < 0) {
			spin_unlock_bh(&mfc_unres_lock);
			kmem_cache_free(mrt_cachep, c);
			kfree_skb(skb);
			return err;
		}
		atomic_inc(&mrt->cache_resolve_queue_len);
		list_add(&c->list, &mrt->mfc6_unres_queue);
		mr6_netlink_event(mrt, c, RTM_NEWROUTE);
		// Called for its second half: it sets the timer, now that the queue is not empty. The new
		// entry has its full life ahead and cannot be among those removed, so c stays usable
		// below.
		ipmr_do_expire_process(mrt);
	}
	// Each entry keeps a bounded number of packets; what comes beyond that is dropped while the
	// entry goes on waiting.
	if (c->mfc_un.unres.unresolved.qlen >= MFC_MAX_UNRES_SKBS) {
		kfree_skb(skb);
		err = -ENOBUFS;
	} else {
		// The queue outlives the RCU section that may be all that keeps the packet's route alive,
		// so the packet takes a real reference first.
		skb_dst_force(skb);
		__skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
		err = 0;
	}
	spin_unlock_bh(&mfc_unres_lock);
	return err;
}

int ip6mr_mfc_delete(struct mr6_table *mrt, const struct mf6cctl *mfc, int parent)
{
	const struct in6_addr *origin = &mfc->mf6cc_origin.sin6_addr, *grp = &mfc->mf6cc_mcastgrp.sin6_addr;
	// A parent of -1 matches any parent; the proxy forms of the request pass a number, so that
	// several entries with the same addresses but different parents can be told apart. Only the
	// first match is deleted.
	struct mfc6_cache *c, *next;

	list_for_each_entry_safe(c, next, &mrt->mfc6_cache_array[mfc6_hash(grp, origin)], list) {
		if (ipv6_addr_equal(&c->mf6c_origin, origin) && ipv6_addr_equal(&c->mf6c_mcastgrp, grp) &&
		    (parent == -1 || parent == c->mf6c_parent)) {
			{
				MrtWriteGuard g;
				list_del_rcu(&c->list);
			}
			mr6_netlink_event(mrt, c, RTM_DELROUTE);
			ip6mr_cache_free(c);
			return 0;
		}
	}
	return -ENOENT;
}

int ip6mr_mfc_add(struct net *net, struct mr6_table *mrt, const struct mf6cctl *mfc, bool mrtsock, int parent)
{
	// Changes the entry if it exists, otherwise creates it and hands it the packets that were
	// waiting. Runs under RTNL, so no other writer can add the same entry between the search and
	// the insertion.
	const struct in6_addr *origin = &mfc->mf6cc_origin.sin6_addr, *grp = &mfc->mf6cc_mcastgrp.sin6_addr;
	const unsigned int line = mfc6_hash(grp, origin);
	struct mfc6_cache *uc = nullptr, *c;
	unsigned char ttls[MAXMIFS];

	if (mfc->mf6cc_parent >= MAXMIFS)
		return -ENFILE;
	/* A listed mif passes packets whose hop limit is at least 2. */
	for (int i = 0; i < MAXMIFS; i++)
		ttls[i] = IF_ISSET(i, &mfc->mf6cc_ifset) ? 1 : 255;
	list_for_each_entry(c, &mrt->mfc6_cache_array[line], list) {
		if (ipv6_addr_equal(&c->mf6c_origin, origin) && ipv6_addr_equal(&c->mf6c_mcastgrp, grp) &&
		    (parent == -1 || parent == c->mf6c_parent)) {
			{
				// The entry is in use by forwarding on other processors, so parent and thresholds
				// change together under the write lock; a reader never sees the new parent with
				// the old outputs.
				MrtWriteGuard g;
				c->mf6c_parent = mfc->mf6cc_parent;
				ip6mr_update_thresholds(mrt, c, ttls);
				if (!mrtsock)
					c->mfc_flags |= MFC_STATIC;
			}
			mr6_netlink_event(mrt, c, RTM_NEWROUTE);
			return 0;
		}
	}
	// The all-zero group is allowed because it makes the (*,*) entry; any other group must be a
	// multicast address.
	if (!ipv6_addr_any(grp) && !ipv6_addr_is_multicast(grp))
		return -EINVAL;
	c = ip6mr_cache_alloc();
	if (!c)
		return -ENOMEM;
	c->mf6c_origin = *origin;
	c->mf6c_mcastgrp = *grp;
	c->mf6c_parent = mfc->mf6cc_parent;
	ip6mr_update_thresholds(mrt, c, ttls);
	if (!mrtsock)
		c->mfc_flags |= MFC_STATIC;
	{
		// The new entry is linked before the unresolved queue is searched. Packets that arrive
		// from now on find it, so they no longer add to the queue that is about to be emptied.
		MrtWriteGuard g;
		list_add_rcu(&c->list, &mrt->mfc6_cache_array[line]);
	}

	/* Packets that waited for this entry go now. */
	spin_lock_bh(&mfc_unres_lock);
	// The waiting entry, if there is one, is taken off the queue under the lock and served after
	// the lock is released, since forwarding its packets takes mrt_lock. The counter is lowered
	// here because ip6mr_destroy_unres is not used for it.
	struct mfc6_cache *it;
	list_for_each_entry(it, &mrt->mfc6_unres_queue, list) {
		if (ipv6_addr_equal(&it->mf6c_origin, &c->mf6c_origin) &&
		    ipv6_addr_equal(&it->mf6c_mcastgrp, &c->mf6c_mcastgrp)) {
			list_del(&it->list);
			atomic_dec(&mrt->cache_resolve_queue_len);
			uc = it;
			break;
		}
	}
	// With nothing left to lapse the timer is not needed; the next unresolved entry sets it again.
	if (list_empty(&mrt->mfc6_unres_queue))
		del_timer(&mrt->ipmr_expire_timer);
	spin_unlock_bh(&mfc_unres_lock);
	// The entry may still be announced in full after this: the event below comes last and carries
	// the counts of packets just sent.
	if (uc) {
		ip6mr_cache_resolve(net, mrt, uc, c);
		ip6mr_cache_free(uc);
	}
	mr6_netlink_event(mrt, c, RTM_NEWROUTE);
	return 0;
}

int mroute_clean_tables(struct mr6_table *mrt, bool all)
{
	// With all false, as when the daemon leaves, static mifs and entries stay; with all true the
	// table is emptied before it is freed. Unresolved entries go in both cases.
	struct mfc6_cache *c, *next;
	LIST_HEAD(list);

	for (int i = 0; i < mrt->maxvif; i++) {
		if (!all && (mrt->vif6_table[i].flags & MIFF_STATIC))
			continue;
		// Register devices are collected in the list and unregistered together after the loop.
		// Empty slots make mif6_delete fail, which is ignored here.
		mif6_delete(mrt, i, false, &list);
	}
	unregister_netdevice_many(&list);
	for (auto &line : mrt->mfc6_cache_array) {
		list_for_each_entry_safe(c, next, &line, list) {
			if (!all && (c->mfc_flags & MFC_STATIC))
				continue;
			{
				MrtWriteGuard g;
				list_del_rcu(&c->list);
			}
			mr6_netlink_event(mrt, c, RTM_DELROUTE);
			ip6mr_cache_free(c);
		}
	}
	// The counter spares taking the lock that is shared by all tables when there is nothing to
	// remove.
	if (atomic_read(&mrt->cache_resolve_queue_len) != 0) {
		spin_lock_bh(&mfc_unres_lock);
		list_for_each_entry_safe(c, next, &mrt->mfc6_unres_queue, list) {
			list_del(&c->list);
			mr6_netlink_event(mrt, c, RTM_DELROUTE);
			ip6mr_destroy_unres(mrt, c);
		}
		spin_unlock_bh(&mfc_unres_lock);
	}
	return 0;
}

/* ---- forwarding ---- */

inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	// Rounds down to a multiple of 16 and adds 16, which leaves at least the space asked for: 14
	// bytes of link header give 16, and 14 + 4 give 32.
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

int ip6mr_forward2_finish(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	/* The outgoing device's counters too, as for unicast forwarding. */
	struct inet6_dev *idev = ip6_dst_idev(skb_dst(skb));

	__IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTFORWDATAGRAMS);
	__IP6_ADD_STATS(net, idev, IPSTATS_MIB_OUTOCTETS, skb->len);
	return dst_output(net, sk, skb);
}

void ip6mr_forward2(struct net *net, struct mr6_table *mrt, struct sk_buff *skb, struct mfc6_cache *, int vifi)
{
	struct mif_device *vif = &mrt->vif6_table[vifi];
	// Called with mrt_lock held for reading, which keeps the device in its slot. Consumes skb: it
	// is handed to the output path or freed.
	struct net_device *dev = vif->dev;
	struct flowi6 fl6 = {};
	struct dst_entry *dst;

	if (!dev)
		goto out_free;
	// The register interface has no link to send on: the packet goes to the daemon whole, and our
	// copy is freed after the report.
	if (vif->flags & MIFF_REGISTER) {
		vif->pkt_out++;
		vif->bytes_out += skb->len;
		dev->stats.tx_bytes += skb->len;
		dev->stats.tx_packets++;
		ip6mr_cache_report(mrt, skb, (mifi_t)vifi, MRT6MSG_WHOLEPKT);
		goto out_free;
	}
	// The route is forced out of this mif's device, so the unicast routes to the group have no say
	// in where the packet leaves.
	fl6.flowi6_oif = vif->link;
	fl6.daddr = ipv6_hdr(skb)->daddr;
	dst = ip6_route_output(net, nullptr, &fl6);
	// ip6_route_output returns an entry even on failure, with the error inside it, so the
	// reference has to be released here as well.
	if (dst->error) {
		dst_release(dst);
		goto out_free;
	}
	// The route the packet came in with is released before the new one is put in its place.
	skb_dst_drop(skb);
	skb_dst_set(skb, dst);
	skb->dev = dev;
	vif->pkt_out++;
	vif->bytes_out += skb->len;
	// A clone shares its data with the other copies of the packet. This gives it a writable header
	// and room for the link header, so lowering the hop limit below changes this copy alone.
	if (skb_cow(skb, sizeof(struct ipv6hdr) + ll_reserved_space(dev)))
		goto out_free;
	ipv6_hdr(skb)->hop_limit--;
	/* The output path must not hand a forwarded packet back to the daemon. */
	IP6CB(skb)->flags |= IP6SKB_FORWARDED;
	NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, skb->dev, dev, ip6mr_forward2_finish);
	return;
out_free:
	kfree_skb(skb);
}

/* With mrt_lock held for reading; consumes the packet. */
void ip6_mr_forward(struct net *net, struct mr6_table *mrt, struct sk_buff *skb, struct mfc6_cache *c)
{
	const int true_vifi = ip6mr_find_vif(mrt, skb->dev);
	const int vif = c->mf6c_parent;
	const bool any_source = ipv6_addr_any(&c->mf6c_origin);
	int psend = -1;

	// The counters of an entry include packets that are then dropped because they came in on the
	// wrong interface.
	c->mfc_un.res.pkt++;
	c->mfc_un.res.bytes += skb->len;
	c->mfc_un.res.lastuse = jiffies;

	if (any_source && true_vifi >= 0) {
		struct mfc6_cache *proxy = ip6mr_cache_find_any_parent(mrt, vif);

		/* A (*,G) entry whose parent's (*,*) entry takes packets from this interface. */
		if (proxy && proxy->mfc_un.res.ttls[true_vifi] < 255)
			goto forward;
	}
	// The packet must have come in on the entry's parent; otherwise it could be travelling in a
	// loop. It is counted and dropped, and the daemon may be told.
	if (mrt->vif6_table[vif].dev != skb->dev) {
		c->mfc_un.res.wrong_if++;
		// The arrival interface must itself be a mif and asserts must be on. Without PIM mode the
		// mif must also be one of the entry's outputs. At most one report goes out per
		// MFC_ASSERT_THRESH ticks for an entry, so a steady stream on the wrong side cannot flood
		// the daemon.
		if (true_vifi >= 0 && mrt->mroute_do_assert &&
		    (mrt->mroute_do_pim || c->mfc_un.res.ttls[true_vifi] < 255) &&
		    time_after(jiffies, c->mfc_un.res.last_assert + MFC_ASSERT_THRESH)) {
			c->mfc_un.res.last_assert = jiffies;
			ip6mr_cache_report(mrt, skb, (mifi_t)true_vifi, MRT6MSG_WRONGMIF);
		}
		goto dont_forward;
	}
forward:
	// Input is counted on the parent mif, even if a (*,*) entry let the packet in from another
	// interface.
	mrt->vif6_table[vif].pkt_in++;
	mrt->vif6_table[vif].bytes_in += skb->len;

	if (any_source && ipv6_addr_any(&c->mf6c_mcastgrp)) {
		/* (*,*): only towards the parent, and never back where it came from. */
		if (true_vifi >= 0 && true_vifi != c->mf6c_parent &&
		    ipv6_hdr(skb)->hop_limit > c->mfc_un.res.ttls[c->mf6c_parent]) {
			psend = c->mf6c_parent;
			goto last_forward;
		}
		goto dont_forward;
	}
	// Sending lags one step behind the search: a mif that qualifies is remembered, and a clone
	// goes to the one before it. With outputs 1 and 3, slot 3 is remembered, then slot 1 is found
	// and a clone goes to 3, and the original goes to 1 after the loop. So n outputs need n - 1
	// clones.
	for (int ct = c->mfc_un.res.maxvif - 1; ct >= c->mfc_un.res.minvif; ct--) {
		// A threshold of 255 never passes, as the hop limit is 8 bits. For a wildcard origin the
		// arrival mif is left out, so the packet is not sent back where it came from.
		if ((!any_source || ct != true_vifi) && ipv6_hdr(skb)->hop_limit > c->mfc_un.res.ttls[ct]) {
			if (psend != -1) {
				struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

				if (skb2)
					ip6mr_forward2(net, mrt, skb2, c, psend);
			}
			psend = ct;
		}
	}
last_forward:
	// No output qualified if psend is still -1, and the packet is then freed below.
	if (psend != -1) {
		ip6mr_forward2(net, mrt, skb, c, psend);
		return;
	}
dont_forward:
	kfree_skb(skb);
}

/* ---- PIM register receive ---- */

int pim6_rcv(struct sk_buff *skb)
{
	// Unwraps a PIM register message and feeds the inner multicast packet back into the receive
	// path as if it had arrived on the table's register device. It returns 0 even when it drops
	// the packet.
	struct net *net = dev_net(skb->dev);
	struct net_device *reg_dev = nullptr;
	const struct pimreghdr *pim;
	const struct ipv6hdr *encap;
	struct mr6_table *mrt;
	unsigned int plen;

	// Both headers must lie in the linear part before they are read through pointers. This can
	// move the data, so the pointers are taken after it.
	if (!pskb_may_pull(skb, sizeof(*pim) + sizeof(*encap)))
		goto drop;
	pim = reinterpret_cast<const struct pimreghdr *>(skb_transport_header(skb));
	// A null register carries no packet to unwrap. The flag constant is byte-swapped because the
	// field is in network order.
	if (pim->type != PIM_V2_REGISTER || (pim->flags & __builtin_bswap32(PIM_NULL_REGISTER)))
		goto drop;
	// Two forms of checksum are accepted: over the 8-byte header together with the IPv6 pseudo
	// header, or over the whole message without it. The packet is dropped only if both fail.
	if (csum_ipv6_magic(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, sizeof(*pim), IPPROTO_PIM,
			    skb_checksum(skb, 0, sizeof(*pim), 0)) != 0 &&
	    csum_fold(skb_checksum(skb, 0, skb->len, 0)) != 0)
		goto drop;
	encap = reinterpret_cast<const struct ipv6hdr *>(skb_transport_header(skb) + sizeof(*pim));
	plen = __builtin_bswap16(encap->payload_len);
	if (!ipv6_addr_is_multicast(&encap->daddr) || plen == 0 || plen + sizeof(*pim) > skb->len)
		goto drop;
	mrt = ip6mr_input_table(net, skb);
	if (IS_ERR(mrt))
		goto drop;
	{
		MrtReadGuard g;
		if (mrt->mroute_reg_vif_num >= 0)
			reg_dev = mrt->vif6_table[mrt->mroute_reg_vif_num].dev;
		// The reference keeps the device alive after the lock is released, until the inner packet
		// has been handed on.
		if (reg_dev)
			dev_hold(reg_dev);
	}
	if (!reg_dev)
		goto drop;
	// The outer header becomes the link header and the 8-byte register header is pulled off, so
	// data and network header both point at the inner IPv6 header.
	skb->mac_header = skb->network_header;
	skb_pull(skb, (unsigned int)(reinterpret_cast<const u8 *>(encap) - skb->data));
	skb_reset_network_header(skb);
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	// Checksum and hash results obtained for the outer packet say nothing about the inner one, so
	// they are reset.
	skb->ip_summed = CHECKSUM_NONE;
	skb->dev = reg_dev;
	reg_dev->stats.rx_packets++;
	reg_dev->stats.rx_bytes += skb->len;
	if (!skb->l4_hash)
		skb_clear_hash(skb);
	skb->queue_mapping = 0;
	skb_scrub_packet(skb, false);
	netif_rx(skb);
	dev_put(reg_dev);
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

constinit const struct inet6_protocol pim6_protocol = {
	.early_demux = nullptr,
	.handler = pim6_rcv,
	.err_handler = nullptr,
	.flags = 0,
};

/* ---- /proc ---- */

/* /proc/net/ip6_mr_vif: a header, then the mifs in use of the default table, under the read lock. */
struct ipmr_vif_iter {
	struct seq_net_private p;
	struct mr6_table *mrt;
	int ct;
};

struct mif_device *ip6mr_vif_seq_idx(struct ipmr_vif_iter *iter, loff_t pos)
{
	struct mr6_table *mrt = iter->mrt;

	// pos counts used slots only. With mifs 0, 2 and 5 in use, position 1 gives mif 2. The slot
	// number stays in iter->ct, where the next step continues.
	for (iter->ct = 0; iter->ct < mrt->maxvif; ++iter->ct) {
		if (!mif_exists(mrt, iter->ct))
			continue;
		if (pos-- == 0)
			return &mrt->vif6_table[iter->ct];
	}
	return nullptr;
}

void *ip6mr_vif_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *iter = static_cast<struct ipmr_vif_iter *>(seq->private_);
	struct mr6_table *mrt = ip6mr_get_table(seq_file_net(seq), RT6_TABLE_MR_DEFAULT);

	if (!mrt)
		return ERR_PTR(-ENOENT);
	iter->mrt = mrt;
	// Taken here and released by the stop method, so the table of mifs holds still while one
	// buffer is filled. The error return above comes before the lock, which is why stop checks for
	// an error pointer.
	read_lock(&mrt_lock);
	// Position 0 is the header line, so position n stands for the mif with index n - 1 among those
	// in use.
	return *pos ? ip6mr_vif_seq_idx(iter, *pos - 1) : SEQ_START_TOKEN;
}

void *ip6mr_vif_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *iter = static_cast<struct ipmr_vif_iter *>(seq->private_);
	struct mr6_table *mrt = iter->mrt;

	++*pos;
	if (v == SEQ_START_TOKEN)
		return ip6mr_vif_seq_idx(iter, 0);
	while (++iter->ct < mrt->maxvif) {
		if (!mif_exists(mrt, iter->ct))
			continue;
		return &mrt->vif6_table[iter->ct];
	}
	return nullptr;
}

void ip6mr_vif_seq_stop(struct seq_file *seq, void *v)
{
	if (!IS_ERR(v))
		read_unlock(&mrt_lock);
}

int ip6mr_vif_seq_show(struct seq_file *seq, void *v)
{
	auto *iter = static_cast<struct ipmr_vif_iter *>(seq->private_);

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n");
		return 0;
	}
	auto *mif = static_cast<const struct mif_device *>(v);

	// The slot number is the distance of the record from the start of the array.
	seq_printf(seq, "%2td %-10s %8ld %7ld  %8ld %7ld %05X\n", mif - iter->mrt->vif6_table,
		   mif->dev ? mif->dev->name : "none", mif->bytes_in, mif->pkt_in, mif->bytes_out, mif->pkt_out,
		   mif->flags);
	return 0;
}

constinit const struct seq_operations ip6mr_vif_seq_ops = {
	.start = ip6mr_vif_seq_start,
	.stop = ip6mr_vif_seq_stop,
	.next = ip6mr_vif_seq_next,
	.show = ip6mr_vif_seq_show,
};

void ip6mr_mfc_seq_line(struct seq_file *seq, const struct mr6_table *mrt, const struct mfc6_cache *c, bool resolved)
{
	seq_printf(seq, "%pI6 %pI6 %-3hd", &c->mf6c_mcastgrp, &c->mf6c_origin, (short)c->mf6c_parent);
	if (resolved) {
		seq_printf(seq, " %8lu %8lu %8lu", c->mfc_un.res.pkt, c->mfc_un.res.bytes, c->mfc_un.res.wrong_if);
		// Only open outputs are listed, each as mif:threshold, for example 3:1.
		for (int n = c->mfc_un.res.minvif; n < c->mfc_un.res.maxvif; n++)
			if (mif_exists(mrt, n) && c->mfc_un.res.ttls[n] < 255)
				seq_printf(seq, " %2d:%-3d", n, c->mfc_un.res.ttls[n]);
	} else {
		seq_printf(seq, " %8lu %8lu %8lu", 0UL, 0UL, 0UL);
	}
	seq_putc(seq, '\n');
}

/*
 * /proc/net/ip6_mr_cache: a header, the resolved entries line by line under
 * the read lock, then the unresolved ones under their own lock; cache names
 * the list being walked (and so the lock held), none at the end.
 */
struct ipmr_mfc_iter {
	struct seq_net_private p;
	struct mr6_table *mrt;
	struct list_head *cache;
	int ct;
};

struct mfc6_cache *ipmr_mfc_seq_idx(struct ipmr_mfc_iter *it, loff_t pos)
{
	struct mr6_table *mrt = it->mrt;
	struct mfc6_cache *mfc;

	// Returns with the lock held that protects the entry found, and with it->cache telling which
	// one that is. If the position lies beyond the last entry, no lock is held and it->cache is
	// null.
	read_lock(&mrt_lock);
	for (it->ct = 0; it->ct < MFC_LINES; it->ct++) {
		it->cache = &mrt->mfc6_cache_array[it->ct];
		list_for_each_entry_rcu(mfc, it->cache, list)
			if (pos-- == 0)
				return mfc;
	}
	read_unlock(&mrt_lock);
	spin_lock_bh(&mfc_unres_lock);
	it->cache = &mrt->mfc6_unres_queue;
	list_for_each_entry(mfc, it->cache, list)
		if (pos-- == 0)
			return mfc;
	spin_unlock_bh(&mfc_unres_lock);
	it->cache = nullptr;
	return nullptr;
}

void *ipmr_mfc_seq_start(struct seq_file *seq, loff_t *pos)
{
	auto *it = static_cast<struct ipmr_mfc_iter *>(seq->private_);
	struct mr6_table *mrt = ip6mr_get_table(seq_file_net(seq), RT6_TABLE_MR_DEFAULT);

	if (!mrt)
		return ERR_PTR(-ENOENT);
	it->mrt = mrt;
	// A null cache tells the stop method that neither list lock is held, as is the case when only
	// the header has been shown.
	it->cache = nullptr;
	it->ct = 0;
	/* Resolved entries leave their lines under RCU. */
	rcu_read_lock();
	return *pos ? ipmr_mfc_seq_idx(it, *pos - 1) : SEQ_START_TOKEN;
}

void *ipmr_mfc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *it = static_cast<struct ipmr_mfc_iter *>(seq->private_);
	struct mr6_table *mrt = it->mrt;
	auto *mfc = static_cast<struct mfc6_cache *>(v);

	++*pos;
	if (v == SEQ_START_TOKEN)
		return ipmr_mfc_seq_idx(it, 0);
	// The list is circular, so a next pointer equal to the list head means that this was the last
	// entry of the line.
	if (mfc->list.next != it->cache)
		return list_entry(mfc->list.next, struct mfc6_cache, list);
	if (it->cache == &mrt->mfc6_unres_queue)
		goto end_of_list;
	/* The next non-empty line, else the unresolved queue. */
	while (++it->ct < MFC_LINES) {
		it->cache = &mrt->mfc6_cache_array[it->ct];
		if (!list_empty(it->cache))
			return list_first_entry(it->cache, struct mfc6_cache, list);
	}
	// The read lock is released before the other lock is taken, and it->cache is switched in
	// between, so that stop releases the right one.
	read_unlock(&mrt_lock);
	it->cache = &mrt->mfc6_unres_queue;
	it->ct = 0;
	spin_lock_bh(&mfc_unres_lock);
	if (!list_empty(it->cache))
		return list_first_entry(it->cache, struct mfc6_cache, list);
end_of_list:
	spin_unlock_bh(&mfc_unres_lock);
	it->cache = nullptr;
	return nullptr;
}

void ipmr_mfc_seq_stop(struct seq_file *seq, void *v)
{
	auto *it = static_cast<struct ipmr_mfc_iter *>(seq->private_);

	// After an error start had not entered the RCU section, so there is nothing to leave.
	if (IS_ERR(v))
		return;
	if (it->cache == &it->mrt->mfc6_unres_queue)
		spin_unlock_bh(&mfc_unres_lock);
	else if (it->cache)
		read_unlock(&mrt_lock);
	rcu_read_unlock();
}

int ipmr_mfc_seq_show(struct seq_file *seq, void *v)
{
	auto *it = static_cast<struct ipmr_mfc_iter *>(seq->private_);

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Group                            Origin                           Iif      Pkts  Bytes     "
			      "Wrong  Oifs\n");
		return 0;
	}
	ip6mr_mfc_seq_line(seq, it->mrt, static_cast<const struct mfc6_cache *>(v),
			   it->cache != &it->mrt->mfc6_unres_queue);
	return 0;
}

constinit const struct seq_operations ipmr_mfc_seq_ops = {
	.start = ipmr_mfc_seq_start,
	.stop = ipmr_mfc_seq_stop,
	.next = ipmr_mfc_seq_next,
	.show = ipmr_mfc_seq_show,
};

int ip6mr_vif_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ip6mr_vif_seq_ops, sizeof(struct ipmr_vif_iter));
}

int ipmr_mfc_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &ipmr_mfc_seq_ops, sizeof(struct ipmr_mfc_iter));
}

constinit const struct file_operations ip6mr_vif_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ip6mr_vif_open,
	.release = seq_release_net,
};

constinit const struct file_operations ip6mr_mfc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ipmr_mfc_open,
	.release = seq_release_net,
};

} // namespace

struct mr6_table *ip6mr_get_table(struct net *net, u32 id)
{
	struct mr6_table *mrt;

	// The caller needs RTNL or an RCU read section for the walk; the table is returned without a
	// reference.
	list_for_each_entry_rcu(mrt, &net->ipv6.mr6_tables, list)
		if (mrt->id == id)
			return mrt;
	return nullptr;
}
EXPORT_SYMBOL(ip6mr_get_table);

/* ---- the daemon's socket ---- */

namespace {

inline u32 raw6_table_id(const struct sock *sk)
{
	// A socket that never chose a table has 0 here and works on the default one.
	u32 id = raw6_sk(sk)->ip6mr_table;

	return id ? id : RT6_TABLE_MR_DEFAULT;
}

/* Only a raw ICMPv6 socket has a table selection to read. */
inline bool is_mroute6_socket_kind(const struct sock *sk)
{
	return sk->sk_type == SOCK_RAW && inet_sk(sk)->inet_num == IPPROTO_ICMPV6;
}

int ip6mr_sk_init(struct mr6_table *mrt, struct sock *sk)
{
	struct net *net = sock_net(sk);

	{
		MrtWriteGuard g;
		// A table has one daemon at a time. Test and claim happen under the write lock, on top of
		// the RTNL held by the caller.
		if (rtnl_dereference(mrt->mroute6_sk))
			return -EADDRINUSE;
		rcu_assign_pointer(mrt->mroute6_sk, sk);
		// ip6_mr_input_copy checks this count before it does any work, so claiming a table
		// switches multicast routing on for the namespace and the last release switches it off.
		net->ipv6.devconf_all->mc_forwarding++;
	}
	inet6_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all);
	return 0;
}

} // namespace

int ip6mr_sk_done(struct sock *sk)
{
	struct net *net = sock_net(sk);
	struct mr6_table *mrt;
	int err = -EACCES;

	if (!is_mroute6_socket_kind(sk))
		return err;
	/* Every raw ICMPv6 socket comes here when it closes, the kernel's own too: most own nothing. */
	bool owns = false;
	// This first pass is done without RTNL, and closing a socket that owns no table ends here. The
	// answer may be out of date by the time RTNL is held, so the loop below tests the owner again.
	rcu_read_lock();
	list_for_each_entry_rcu(mrt, &net->ipv6.mr6_tables, list)
		owns |= rcu_access_pointer(mrt->mroute6_sk) == sk;
	rcu_read_unlock();
	if (!owns)
		return err;
	RtnlGuard rtnl;
	list_for_each_entry(mrt, &net->ipv6.mr6_tables, list) {
		if (sk != rtnl_dereference(mrt->mroute6_sk))
			continue;
		{
			MrtWriteGuard g;
			// The socket is taken away before the table is cleaned, so packets that arrive during
			// the cleaning are no longer reported to it.
			RCU_INIT_POINTER(mrt->mroute6_sk, nullptr);
			net->ipv6.devconf_all->mc_forwarding--;
		}
		inet6_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all);
		mroute_clean_tables(mrt, false);
		err = 0;
		break;
	}
	return err;
}
EXPORT_SYMBOL(ip6mr_sk_done);

struct sock *mroute6_socket(struct net *net, struct sk_buff *skb)
{
	// Yields the socket of the table chosen by the packet's output device, arrival interface and
	// mark. Null means that the lookup failed or that nobody has claimed the table.
	struct flowi6 fl6 = {};
	struct mr6_table *mrt;

	fl6.flowi6_oif = skb->dev->ifindex;
	fl6.flowi6_iif = skb->skb_iif ? skb->skb_iif : 1;
	fl6.flowi6_mark = skb->mark;
	if (ip6mr_fib_lookup(net, &fl6, &mrt) < 0)
		return nullptr;
	return rcu_access_pointer(mrt->mroute6_sk);
}
EXPORT_SYMBOL(mroute6_socket);

namespace {

int ip6_mroute_setsockopt_locked(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	struct net *net = sock_net(sk);
	struct mr6_table *mrt;
	struct mif6ctl vif;
	struct mf6cctl mfc;
	mifi_t mifi;
	int val;

	mrt = ip6mr_get_table(net, raw6_table_id(sk));
	if (!mrt)
		return -ENOENT;
	// Being the daemon decides two things below: the owner needs no capability, and what it adds
	// is not marked static.
	const bool is_daemon = sk == rtnl_dereference(mrt->mroute6_sk);
	if (optname != MRT6_INIT && !is_daemon && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EACCES;

	switch (optname) {
	case MRT6_INIT:
		if (optlen < sizeof(int))
			return -EINVAL;
		return ip6mr_sk_init(mrt, sk);
	case MRT6_DONE:
		return -EACCES; /* handled without RTNL by the caller */
	case MRT6_ADD_MIF:
		if (optlen < sizeof(vif))
			return -EINVAL;
		if (copy_from_user(&vif, optval, sizeof(vif)))
			return -EFAULT;
		if (vif.mif6c_mifi >= MAXMIFS)
			return -ENFILE;
		return mif6_add(net, mrt, &vif, is_daemon);
	case MRT6_DEL_MIF:
		if (optlen < sizeof(mifi_t))
			return -EINVAL;
		if (copy_from_user(&mifi, optval, sizeof(mifi_t)))
			return -EFAULT;
		return mif6_delete(mrt, mifi, false, nullptr);
	case MRT6_ADD_MFC:
	case MRT6_DEL_MFC:
	case MRT6_ADD_MFC_PROXY:
	case MRT6_DEL_MFC_PROXY: {
		if (optlen < sizeof(mfc))
			return -EINVAL;
		if (copy_from_user(&mfc, optval, sizeof(mfc)))
			return -EFAULT;
		// The plain requests ignore the parent when they look for an entry; only the proxy forms
		// make it part of the key.
		const int parent =
			(optname == MRT6_ADD_MFC_PROXY || optname == MRT6_DEL_MFC_PROXY) ? mfc.mf6cc_parent : -1;
		if (optname == MRT6_DEL_MFC || optname == MRT6_DEL_MFC_PROXY)
			return ip6mr_mfc_delete(mrt, &mfc, parent);
		return ip6mr_mfc_add(net, mrt, &mfc, is_daemon, parent);
	}
	case MRT6_PIM: {
		if (optlen != sizeof(val))
			return -EINVAL;
		if (get_user(val, reinterpret_cast<int __user *>(optval)))
			return -EFAULT;
		const bool on = val != 0;
		// Switching PIM mode switches asserts along with it. Repeating the current value changes
		// nothing, so a separate MRT6_ASSERT setting survives that.
		if (on != mrt->mroute_do_pim) {
			mrt->mroute_do_pim = on;
			mrt->mroute_do_assert = on;
		}
		return 0;
	}
	case MRT6_TABLE: {
		u32 uval;

		if (optlen != sizeof(uval))
			return -EINVAL;
		if (get_user(uval, reinterpret_cast<u32 __user *>(optval)))
			return -EFAULT;
		if (uval > MRT6_TABLE_MAX)
			return -EINVAL;
		// The owner of a table may not select another one: its later requests would go to the new
		// table while it still owned the old.
		if (is_daemon)
			return -EBUSY;
		// Selecting a table creates it if needed. The socket's own choice is stored only after
		// that has worked, so it never names a table that could not be made.
		if (!ip6mr_new_table(net, uval))
			return -ENOMEM;
		raw6_sk(sk)->ip6mr_table = uval;
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
}

} // namespace

int ip6_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	/* Any other socket would have its memory read as a raw socket's table selection. */
	if (!is_mroute6_socket_kind(sk))
		return -EOPNOTSUPP;
	// These options are handled before RTNL is taken. MRT6_DONE has to be, since ip6mr_sk_done
	// takes RTNL itself and would otherwise wait for its own caller.
	if (optname == MRT6_DONE || optname == MRT6_ASSERT || optname == MRT6_VERSION) {
		struct net *net = sock_net(sk);
		struct mr6_table *mrt;
		int val;

		rcu_read_lock();
		mrt = ip6mr_get_table(net, raw6_table_id(sk));
		const bool is_daemon = mrt && sk == rcu_access_pointer(mrt->mroute6_sk);
		rcu_read_unlock();
		if (!mrt)
			return -ENOENT;
		if (!is_daemon && !ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EACCES;
		if (optname == MRT6_VERSION)
			return -ENOPROTOOPT;
		if (optname == MRT6_DONE)
			return ip6mr_sk_done(sk);
		if (optlen != sizeof(val))
			return -EINVAL;
		if (get_user(val, reinterpret_cast<int __user *>(optval)))
			return -EFAULT;
		mrt->mroute_do_assert = val != 0;
		return 0;
	}
	RtnlGuard rtnl;
	return ip6_mroute_setsockopt_locked(sk, optname, optval, optlen);
}
EXPORT_SYMBOL(ip6_mroute_setsockopt);

int ip6_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	struct mr6_table *mrt;
	int olr, val;

	if (!is_mroute6_socket_kind(sk))
		return -EOPNOTSUPP;
	rcu_read_lock();
	mrt = ip6mr_get_table(sock_net(sk), raw6_table_id(sk));
	if (!mrt) {
		rcu_read_unlock();
		return -ENOENT;
	}
	switch (optname) {
	case MRT6_VERSION:
		val = MRT_VERSION_NUMBER;
		break;
	case MRT6_PIM:
		val = mrt->mroute_do_pim;
		break;
	case MRT6_ASSERT:
		val = mrt->mroute_do_assert;
		break;
	default:
		rcu_read_unlock();
		return -ENOPROTOOPT;
	}
	rcu_read_unlock();
	if (get_user(olr, optlen))
		return -EFAULT;
	if (olr < 0)
		return -EINVAL;
	// At most 4 bytes are returned, and fewer if the buffer is shorter; the length really written
	// goes back through optlen. A negative length was refused above, before the cast could turn it
	// into a huge one.
	const unsigned int len = (unsigned int)olr < sizeof(int) ? (unsigned int)olr : sizeof(int);
	if (put_user((int)len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, len))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(ip6_mroute_getsockopt);

namespace {

/* The counters behind both forms of the requests. */
int ip6mr_mif_counters(struct mr6_table *mrt, mifi_t mifi, unsigned long out[4])
{
	// Slots below maxvif may be empty, so the device is tested too, under the lock: a number
	// beyond the range gives -EINVAL and an empty slot -EADDRNOTAVAIL.
	if (mifi >= mrt->maxvif)
		return -EINVAL;
	MrtReadGuard g;
	const struct mif_device *v = &mrt->vif6_table[mifi];
	if (!v->dev)
		return -EADDRNOTAVAIL;
	out[0] = v->pkt_in;
	out[1] = v->pkt_out;
	out[2] = v->bytes_in;
	out[3] = v->bytes_out;
	return 0;
}

int ip6mr_sg_counters(struct mr6_table *mrt, const struct in6_addr *src, const struct in6_addr *grp,
		      unsigned long out[3])
{
	// Looks for the exact pair, so a flow carried by a wildcard entry has no counters of its own
	// here.
	MrtReadGuard g;
	rcu_read_lock();
	struct mfc6_cache *c = ip6mr_cache_find(mrt, src, grp);
	if (!c) {
		rcu_read_unlock();
		return -EADDRNOTAVAIL;
	}
	out[0] = c->mfc_un.res.pkt;
	out[1] = c->mfc_un.res.bytes;
	out[2] = c->mfc_un.res.wrong_if;
	rcu_read_unlock();
	return 0;
}

/* Both forms: Mif and Sg are the request records, whose counters are unsigned long or 32 bits. */
template <typename Mif, typename Sg>
int ip6mr_counter_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	struct mr6_table *mrt;
	unsigned long cnt[4];
	int err;

	if (!is_mroute6_socket_kind(sk))
		return -ENOIOCTLCMD;
	rcu_read_lock();
	mrt = ip6mr_get_table(sock_net(sk), raw6_table_id(sk));
	rcu_read_unlock();
	if (!mrt)
		return -ENOENT;
	// The counters are gathered as unsigned long and narrowed when stored in the 32-bit records,
	// where they wrap: 4294967297 packets read as 1. The request record is read first and written
	// back whole, so its key fields return unchanged.
	switch (cmd) {
	case SIOCGETMIFCNT_IN6: {
		Mif vr;

		if (copy_from_user(&vr, arg, sizeof(vr)))
			return -EFAULT;
		err = ip6mr_mif_counters(mrt, vr.mifi, cnt);
		if (err)
			return err;
		vr.icount = cnt[0];
		vr.ocount = cnt[1];
		vr.ibytes = cnt[2];
		vr.obytes = cnt[3];
		return copy_to_user(arg, &vr, sizeof(vr)) ? -EFAULT : 0;
	}
	case SIOCGETSGCNT_IN6: {
		Sg sr;

		if (copy_from_user(&sr, arg, sizeof(sr)))
			return -EFAULT;
		const struct in6_addr src = sr.src.sin6_addr, grp = sr.grp.sin6_addr;
		err = ip6mr_sg_counters(mrt, &src, &grp, cnt);
		if (err)
			return err;
		sr.pktcnt = cnt[0];
		sr.bytecnt = cnt[1];
		sr.wrong_if = cnt[2];
		return copy_to_user(arg, &sr, sizeof(sr)) ? -EFAULT : 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}

} // namespace

int ip6mr_ioctl(struct sock *sk, int cmd, void __user *arg)
{
	return ip6mr_counter_ioctl<struct sioc_mif_req6, struct sioc_sg_req6>(sk, (unsigned int)cmd, arg);
}
EXPORT_SYMBOL(ip6mr_ioctl);

int ip6mr_compat_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	return ip6mr_counter_ioctl<struct compat_sioc_mif_req6, struct compat_sioc_sg_req6>(sk, cmd, arg);
}
EXPORT_SYMBOL(ip6mr_compat_ioctl);

/* ---- route messages ---- */

namespace {

int __ip6mr_fill_mroute(const struct mr6_table *mrt, struct sk_buff *skb, const struct mfc6_cache *c,
			struct rtmsg *rtm)
{
	/* An unresolved entry has no interfaces yet. */
	if (c->mf6c_parent >= MAXMIFS)
		return -ENOENT;
	// The callers keep the mifs from changing, through mrt_lock or RTNL; otherwise the device
	// could vanish between the test and the read of its index.
	if (mif_exists(mrt, c->mf6c_parent) &&
	    nla_put_u32(skb, RTA_IIF, (u32)mrt->vif6_table[c->mf6c_parent].dev->ifindex) < 0)
		return -EMSGSIZE;
	/* Next hops are a plain list, not nested attributes: no nested flag on the type. */
	auto *mp_attr = reinterpret_cast<struct nlattr *>(skb_tail_pointer(skb));
	// The attribute is opened with length 0 and corrected once the next hops behind it are known,
	// so nothing else may be added to the buffer in between.
	if (nla_put(skb, RTA_MULTIPATH, 0, nullptr) < 0)
		return -EMSGSIZE;
	for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
		if (mif_exists(mrt, ct) && c->mfc_un.res.ttls[ct] < 255) {
			auto *nhp = static_cast<struct mfc_nexthop *>(nla_reserve_nohdr(skb, sizeof(struct mfc_nexthop)));
			if (!nhp)
				return -EMSGSIZE;
			nhp->rtnh_flags = 0;
			nhp->rtnh_hops = c->mfc_un.res.ttls[ct];
			nhp->rtnh_ifindex = mrt->vif6_table[ct].dev->ifindex;
			nhp->rtnh_len = sizeof(*nhp);
		}
	}
	mp_attr->nla_len = (u16)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(mp_attr));
	struct rta_mfc_stats mfcs = {};
	mfcs.mfcs_packets = c->mfc_un.res.pkt;
	mfcs.mfcs_bytes = c->mfc_un.res.bytes;
	mfcs.mfcs_wrong_if = c->mfc_un.res.wrong_if;
	// If lastuse was set by another processor a moment ahead of the jiffies read here, the
	// subtraction would wrap, so the idle time is then given as 0.
	const u64 lastuse = time_after_eq(jiffies, c->mfc_un.res.lastuse) ? jiffies - c->mfc_un.res.lastuse : 0;
	const u64 expires = (u64)jiffies_to_clock_t((unsigned long)lastuse);
	if (nla_put_64bit(skb, RTA_MFC_STATS, sizeof(mfcs), &mfcs, RTA_PAD) ||
	    nla_put_64bit(skb, RTA_EXPIRES, sizeof(expires), &expires, RTA_PAD))
		return -EMSGSIZE;
	rtm->rtm_type = RTN_MULTICAST;
	// 1 means that the answer is complete. ip6mr_get_route passes it on, while a request that was
	// queued to wait returns 0.
	return 1;
}

int ip6mr_fill_mroute(const struct mr6_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
		      const struct mfc6_cache *c, int cmd, int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(struct rtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	rtm->rtm_family = RTNL_FAMILY_IP6MR;
	rtm->rtm_dst_len = 128;
	rtm->rtm_src_len = 128;
	rtm->rtm_tos = 0;
	// This field has 8 bits, so table 300 shows as 44 here; the RTA_TABLE attribute below carries
	// the full number.
	rtm->rtm_table = (u8)mrt->id;
	rtm->rtm_type = RTN_MULTICAST;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	rtm->rtm_protocol = (c->mfc_flags & MFC_STATIC) ? ROUTE_PROTO_STATIC : ROUTE_PROTO_MROUTED;
	rtm->rtm_flags = 0;
	if (nla_put_u32(skb, RTA_TABLE, mrt->id) || nla_put(skb, RTA_SRC, 16, &c->mf6c_origin) ||
	    nla_put(skb, RTA_DST, 16, &c->mf6c_mcastgrp))
		goto nla_put_failure;
	{
		int err = __ip6mr_fill_mroute(mrt, skb, c, rtm);
		// -ENOENT is how an unresolved entry answers. It is still a valid message, with addresses
		// but without interfaces.
		if (err < 0 && err != -ENOENT)
			goto nla_put_failure;
	}
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	// A half-written message is taken out again, so the messages already in the buffer stay intact
	// and a dump can go on from this entry.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int __ip6mr_get_route(struct mr6_table *mrt, struct sk_buff *skb, struct rtmsg *rtm, int nowait, u32 portid)
{
	// The addresses come from the route attached to the request. An exact entry is tried first,
	// then a wildcard one if the request's device is a mif, as for received packets.
	struct rt6_info *rt = dst_rt6_info(skb_dst(skb));
	MrtReadGuard g;
	struct mfc6_cache *cache = ip6mr_cache_find(mrt, &rt->rt6i_src.addr, &rt->rt6i_dst.addr);

	if (!cache && skb->dev) {
		const int vif = ip6mr_find_vif(mrt, skb->dev);

		if (vif >= 0)
			cache = ip6mr_cache_find_any(mrt, &rt->rt6i_dst.addr, vif);
	}
	if (cache)
		return __ip6mr_fill_mroute(mrt, skb, cache, rtm);
	// A caller that cannot wait gets -EAGAIN instead of having its request queued.
	if (nowait)
		return -EAGAIN;
	const int vif = skb->dev ? ip6mr_find_vif(mrt, skb->dev) : -1;

	if (vif < 0)
		return -ENODEV;
	/* The request waits for the entry: the reply so far goes behind a version-0 pseudo header. */
	struct sk_buff *req = alloc_skb(sizeof(struct ipv6hdr) + skb->len + skb_tailroom(skb), GFP_ATOMIC);

	if (!req)
		return -ENOMEM;
	NETLINK_CB(req).portid = portid;
	skb_reset_network_header(req);
	auto *iph = reinterpret_cast<struct ipv6hdr *>(skb_put(req, sizeof(struct ipv6hdr)));
	// Zeroing the header leaves version 0, the mark by which ip6mr_pending_request later tells
	// this buffer from a real packet. The buffer was allocated with the old tailroom on top, so
	// there is space to add the route attributes once the entry is known.
	memset(iph, 0, sizeof(*iph));
	iph->nexthdr = IPPROTO_NONE;
	iph->saddr = rt->rt6i_src.addr;
	iph->daddr = rt->rt6i_dst.addr;
	memcpy(skb_put(req, skb->len), skb->data, skb->len);
	return ip6mr_cache_unresolved(mrt, (mifi_t)vif, req);
}

} // namespace

int ip6mr_get_route(struct net *net, struct sk_buff *skb, struct rtmsg *rtm, int nowait, u32 portid)
{
	struct mr6_table *mrt = ip6mr_get_table(net, RT6_TABLE_MR_DEFAULT);

	if (!mrt)
		return -ENOENT;
	rcu_read_lock();
	const int err = __ip6mr_get_route(mrt, skb, rtm, nowait, portid);
	rcu_read_unlock();
	return err;
}

namespace {

size_t mr6_msgsize(bool unresolved, int maxvif)
{
	// Must cover what ip6mr_fill_mroute writes, or the event cannot be built. An unresolved entry
	// needs 12 + 8 + 20 + 20 = 60 bytes after the netlink header; a resolved one adds room for a
	// next hop per slot up to maxvif and for the padding of the two 64-bit attributes.
	size_t len = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) + nla_total_size(16) + nla_total_size(16);

	if (!unresolved)
		len += nla_total_size(4) + nla_total_size(0) + (size_t)maxvif * NLA_ALIGN(sizeof(struct mfc_nexthop)) +
		       nla_total_size(0) + nla_total_size((int)sizeof(struct rta_mfc_stats)) + nla_total_size(0) +
		       nla_total_size(8);
	return len;
}

void mr6_netlink_event(struct mr6_table *mrt, struct mfc6_cache *mfc, int cmd)
{
	struct net *net = mrt->net;
	const bool unresolved = mfc->mf6c_parent >= MAXMIFS;
	// Some callers hold mfc_unres_lock, so the allocation must not sleep.
	struct sk_buff *skb = nlmsg_new(mr6_msgsize(unresolved, mrt->maxvif), GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	err = ip6mr_fill_mroute(mrt, skb, 0, 0, mfc, cmd, 0);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV6_MROUTE, nullptr, GFP_ATOMIC);
	return;
errout:
	// Listeners who miss an event are told so through an error on their sockets, and can then read
	// the table afresh.
	rtnl_set_sk_err(net, RTNLGRP_IPV6_MROUTE, err);
}

int ip6mr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct mr6_table *mrt;
	struct mfc6_cache *mfc;
	const unsigned int s_t = (unsigned int)cb->args[0];
	unsigned int s_h = (unsigned int)cb->args[1];
	unsigned int s_e = (unsigned int)cb->args[2];
	unsigned int t = 0, h = 0, e = 0;

	rcu_read_lock();
	read_lock(&mrt_lock);
	list_for_each_entry_rcu(mrt, &net->ipv6.mr6_tables, list) {
		if (t < s_t)
			goto next_table;
		if (t > s_t)
			s_h = 0;
		for (h = s_h; h < MFC_LINES; h++) {
			list_for_each_entry_rcu(mfc, &mrt->mfc6_cache_array[h], list) {
				if (e < s_e)
					goto next_entry;
				// No room left: the counters still name this entry, so the next call begins with
				// it.
				if (ip6mr_fill_mroute(mrt, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, mfc,
						      RTM_NEWROUTE, NLM_F_MULTI) < 0)
					goto done;
next_entry:
				e++;
			}
			e = s_e = 0;
		}
		/* The unresolved entries come last in a table, as line MFC_LINES. */
		spin_lock_bh(&mfc_unres_lock);
		list_for_each_entry(mfc, &mrt->mfc6_unres_queue, list) {
			if (e < s_e)
				goto next_entry2;
			if (ip6mr_fill_mroute(mrt, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, mfc,
					      RTM_NEWROUTE, NLM_F_MULTI) < 0) {
				spin_unlock_bh(&mfc_unres_lock);
				goto done;
			}
next_entry2:
			e++;
		}
		spin_unlock_bh(&mfc_unres_lock);
		e = s_e = 0;
		s_h = 0;
next_table:
		t++;
	}
done:
	read_unlock(&mrt_lock);
	rcu_read_unlock();
	// Once the walk is through, t equals the number of tables, so the next call skips each of
	// them, writes nothing, and the empty buffer ends the dump.
	cb->args[2] = e;
	cb->args[1] = h;
	cb->args[0] = t;
	return (int)skb->len;
}

/* ---- namespaces ---- */

int ip6mr_rules_init(struct net *net)
{
	INIT_LIST_HEAD(&net->ipv6.mr6_tables);
	struct fib_rules_ops *ops = fib_rules_register(&ip6mr_rules_ops_template, net);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	RtnlGuard rtnl;
	struct mr6_table *mrt = ip6mr_new_table(net, RT6_TABLE_MR_DEFAULT);
	if (!mrt) {
		fib_rules_unregister(ops);
		return -ENOMEM;
	}
	// This rule sends lookups to the default table, so a namespace works without any rule set by
	// an administrator. Its high preference number places it behind rules with lower ones.
	int err = fib_default_rule_add(ops, 0x7FFF, RT6_TABLE_MR_DEFAULT, 0);
	if (err < 0) {
		// The table is unlinked before it is freed, the order ip6mr_rules_exit keeps too.
		list_del_rcu(&mrt->list);
		ip6mr_free_table(mrt);
		fib_rules_unregister(ops);
		return err;
	}
	net->ipv6.mr6_rules_ops = ops;
	return 0;
}

void ip6mr_rules_exit(struct net *net)
{
	struct mr6_table *mrt, *next;

	RtnlGuard rtnl;
	// The next table is fetched before the current one is freed, which the safe form of the walk
	// takes care of.
	list_for_each_entry_safe(mrt, next, &net->ipv6.mr6_tables, list) {
		list_del_rcu(&mrt->list);
		ip6mr_free_table(mrt);
	}
	fib_rules_unregister(net->ipv6.mr6_rules_ops);
	net->ipv6.mr6_rules_ops = nullptr;
}

int ip6mr_net_init(struct net *net)
{
	int err = ip6mr_rules_init(net);
	if (err < 0)
		return err;
	// The two proc files are made after the rules and the default table they show. If one cannot
	// be created, what was set up before it is undone.
	if (!proc_create("ip6_mr_vif", 0, net->proc_net, &ip6mr_vif_fops))
		goto fail;
	if (!proc_create("ip6_mr_cache", 0, net->proc_net, &ip6mr_mfc_fops)) {
		remove_proc_entry("ip6_mr_vif", net->proc_net);
		goto fail;
	}
	return 0;
fail:
	ip6mr_rules_exit(net);
	return -ENOMEM;
}

void ip6mr_net_exit(struct net *net)
{
	remove_proc_entry("ip6_mr_cache", net->proc_net);
	remove_proc_entry("ip6_mr_vif", net->proc_net);
	ip6mr_rules_exit(net);
}

constinit struct pernet_operations ip6mr_net_ops = {
	.init = ip6mr_net_init,
	.exit = ip6mr_net_exit,
};

} // namespace

/* ---- input ---- */

int ip6_mr_input(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct mfc6_cache *cache;
	struct mr6_table *mrt;
	int ret = 0;

	rcu_read_lock();
	mrt = ip6mr_input_table(net, skb);
	if (IS_ERR(mrt)) {
		rcu_read_unlock();
		kfree_skb(skb);
		return (int)PTR_ERR(mrt);
	}
	// Held to the end of the function: forwarding and queueing both run under it, and it is
	// released after the RCU section has been left. The packet is consumed on every path.
	MrtReadGuard g;
	cache = ip6mr_cache_find(mrt, &ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr);
	if (!cache) {
		const int vif = ip6mr_find_vif(mrt, skb->dev);

		if (vif >= 0)
			cache = ip6mr_cache_find_any(mrt, &ipv6_hdr(skb)->daddr, vif);
	}
	if (!cache) {
		const int vif = ip6mr_find_vif(mrt, skb->dev);

		// An unknown flow on a mif is queued while the daemon is asked. A packet from a device
		// that is not a mif of this table has no place to go and is dropped.
		if (vif >= 0) {
			ret = ip6mr_cache_unresolved(mrt, (mifi_t)vif, skb);
		} else {
			kfree_skb(skb);
			ret = -ENODEV;
		}
		rcu_read_unlock();
		return ret;
	}
	ip6_mr_forward(net, mrt, skb, cache);
	rcu_read_unlock();
	return 0;
}
EXPORT_SYMBOL(ip6_mr_input);

void ip6_mr_input_copy(struct sk_buff *skb)
{
	// The low four bits of the second address byte hold the scope: ff02::1 has 2 and stops here,
	// ff05::2 has 5 and goes on. Routing works on a clone, so the caller keeps its own packet for
	// local delivery.
	const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;

	/* Interface- and link-local groups are never routed; a packet this host forwarded is not again. */
	if (!dev_net(skb->dev)->ipv6.devconf_all->mc_forwarding || (daddr->s6_addr[1] & 0x0f) <= 2 ||
	    (IP6CB(skb)->flags & IP6SKB_FORWARDED))
		return;
	if (struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC))
		ip6_mr_input(skb2);
}
EXPORT_SYMBOL(ip6_mr_input_copy);

int __init ip6_mr_init(void)
{
	int err;

	// The entry cache comes first, since tables and entries depend on it; a failure further down
	// undoes the completed steps in reverse order through the labels.
	mrt_cachep = kmem_cache_create("ip6_mrt_cache", sizeof(struct mfc6_cache), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!mrt_cachep)
		return -ENOMEM;
	err = register_pernet_subsys(&ip6mr_net_ops);
	if (err)
		goto reg_pernet_fail;
	err = register_netdevice_notifier(&ip6_mr_notifier);
	if (err)
		goto reg_notif_fail;
	if (inet6_add_protocol(&pim6_protocol, IPPROTO_PIM) < 0) {
		pr_err("%s: can't add PIM protocol\n", "ip6_mr_init");
		err = -EAGAIN;
		goto add_proto_fail;
	}
	rtnl_register(RTNL_FAMILY_IP6MR, RTM_GETROUTE, nullptr, ip6mr_rtm_dumproute, nullptr);
	return 0;
add_proto_fail:
	unregister_netdevice_notifier(&ip6_mr_notifier);
reg_notif_fail:
	unregister_pernet_subsys(&ip6mr_net_ops);
reg_pernet_fail:
	kmem_cache_destroy(mrt_cachep);
	return err;
}

void ip6_mr_cleanup(void)
{
	// Undoes the setup in the opposite order: first the ways in which requests and packets arrive,
	// then the namespaces with their tables, and last the cache their entries came from.
	rtnl_unregister(RTNL_FAMILY_IP6MR, RTM_GETROUTE);
	inet6_del_protocol(&pim6_protocol, IPPROTO_PIM);
	unregister_netdevice_notifier(&ip6_mr_notifier);
	unregister_pernet_subsys(&ip6mr_net_ops);
	kmem_cache_destroy(mrt_cachep);
}
