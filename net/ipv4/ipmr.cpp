/*
 * IPv4 multicast routing. A routing daemon in user space owns the policy:
 * through a raw IGMP socket it attaches to a table, adds virtual interfaces
 * and (origin, group) forwarding entries, and hears from the kernel about
 * packets no entry covers (NOCACHE), packets on a wrong interface (asserts)
 * and whole packets for the PIM register interface. The kernel copies each
 * received multicast packet to every outgoing interface of its entry whose
 * TTL threshold the packet passes, with one TTL less.
 *
 * Locking: the table list, the resolved buckets and the daemon socket
 * change under the rtnl lock and are read under RCU; mrt_lock guards the
 * interface slots and an entry's parent and thresholds; mfc_unres_lock
 * guards every unresolved queue.
 */
#include <net/ipmr.h>
#include <net/fib_rules.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/raw.h>
#include <net/dst.h>
#include <net/snmp.h>
#include <net/protocol.h>
#include <net/inet_sock.h>
#include <varno/igmp.h>
#include <varno/inetdevice.h>
#include <uapi/varno/netconf.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/neighbour.h>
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
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/sockios.h>
#include <uapi/varno/if.h>

namespace {

// Forwards IPv4 multicast along entries kept per table, and gives user space the means to manage
// them. A packet enters at ip_mr_input, which picks a table through the rule lookup and finds an
// entry; ip_mr_forward then chooses the outputs and ipmr_queue_xmit sends one copy to each.
// Without an entry, ipmr_cache_unresolved holds the packet and tells the daemon, until
// ipmr_mfc_add releases it through ipmr_cache_resolve or the expiry timer drops it. Socket options
// and route messages both change entries through ipmr_mfc_add and ipmr_mfc_delete, so the two
// share one set of rules.
constexpr unsigned short ARPHRD_PIMREG = 779;
constexpr int SIOCADDTUNNEL = 0x89F1;
constexpr int SIOCDELTUNNEL = 0x89F2;
constexpr u8 ROUTE_PROTO_MROUTED = 17;
constexpr u32 PIM_NULL_REGISTER = 0x40000000;
constexpr u8 PIM_V2_REGISTER = 0x21;
constexpr u8 PIM_V1_REGISTER = 1;
constexpr u32 PIM_V1_VERSION = 0x10000000;

/* The 8-byte PIM version 2 register header; the encapsulated packet follows. */
struct pimreghdr {
	u8 type;
	u8 reserved;
	u16 csum;
	__be32 flags;
};

/* What the IPIP tunnel device's add and delete requests carry. */
struct ip_tunnel_parm {
	char name[IFNAMSIZ];
	int link;
	__be16 i_flags;
	__be16 o_flags;
	__be32 i_key;
	__be32 o_key;
	struct iphdr iph;
};
static_assert(sizeof(struct ip_tunnel_parm) == 52);

// These structures are exchanged with user space, so their sizes and offsets are a fixed
// interface. The build stops if a change of a field would move them.
static_assert(sizeof(struct vifctl) == 16);
static_assert(sizeof(struct mfcctl) == 60 && __builtin_offsetof(struct mfcctl, mfcc_ttls) == 10 &&
	      __builtin_offsetof(struct mfcctl, mfcc_pkt_cnt) == 44 &&
	      __builtin_offsetof(struct mfcctl, mfcc_expire) == 56);
static_assert(sizeof(struct sioc_vif_req) == 40 && sizeof(struct sioc_sg_req) == 32);
static_assert(sizeof(struct igmpmsg) == 20 && __builtin_offsetof(struct igmpmsg, im_msgtype) == 8);

/* The 32-bit forms of the counter requests. */
struct compat_sioc_vif_req {
	// A 32-bit program's unsigned long has 4 bytes, hence u32 counters. Two bytes of vifi, two of
	// padding and four times four make the 20 bytes asserted below.
	vifi_t vifi;
	u32 icount, ocount, ibytes, obytes;
};
struct compat_sioc_sg_req {
	struct in_addr src, grp;
	u32 pktcnt, bytecnt, wrong_if;
};
static_assert(sizeof(struct compat_sioc_vif_req) == 20 && sizeof(struct compat_sioc_sg_req) == 20);

constinit DEFINE_RWLOCK(mrt_lock);
// ipmr_cache_unresolved takes this lock while its callers hold mrt_lock for reading. Code that
// holds this lock must therefore not wait for mrt_lock, or the two orders could deadlock.
constinit DEFINE_SPINLOCK(mfc_unres_lock);
constinit struct kmem_cache *mrt_cachep;

// A null dev is the one sign of a free slot. vif_delete leaves flags, addresses and counters
// behind, so the other fields of a free slot may be stale.
inline bool vif_exists(const struct mr_table *mrt, int idx)
{
	return mrt->vif_table[idx].dev != nullptr;
}

using MrtWriteGuard = mroute::WriteGuard<mrt_lock>;
using MrtReadGuard = mroute::ReadGuard<mrt_lock>;

inline unsigned int mfc_hash(__be32 mcastgrp, __be32 origin)
{
	// The mask takes the place of a modulo, which needs MFC_LINES to be a power of two. For (0, 0)
	// the result is 0, so the (*,*) entries share bucket 0, and a (*,G) entry is hashed by its
	// group alone.
	return ((u32)mcastgrp ^ ((u32)origin >> 2)) & (MFC_LINES - 1);
}

void ipmr_expire_process(struct timer_list *t);
int mroute_clean_tables(struct mr_table *mrt, bool all);
void mroute_netlink_event(struct mr_table *mrt, struct mfc_cache *mfc, int cmd);
int ipmr_cache_report(struct mr_table *mrt, struct sk_buff *pkt, int vifi, int assert);
void ip_mr_forward(struct net *net, struct mr_table *mrt, struct sk_buff *skb, struct mfc_cache *cache,
		   int local);

/* ---- tables ---- */

struct mr_table *ipmr_new_table(struct net *net, u32 id)
{
	// The default id is accepted whatever the limit is. Other ids are bounded, and they also end
	// up in the name "pimreg%u", where IFNAMSIZ leaves 9 digits after the six letters.
	if (id != RT_TABLE_MR_DEFAULT && id >= MRT_TABLE_LIMIT)
		return static_cast<struct mr_table *>(ERR_PTR(-EINVAL));
	// Asking for an id that exists returns that table, so a second caller shares it and no
	// duplicate is made.
	struct mr_table *mrt = ipmr_get_table(net, id);
	if (mrt)
		return mrt;
	mrt = static_cast<struct mr_table *>(kzalloc(sizeof(*mrt), GFP_KERNEL));
	if (!mrt)
		return static_cast<struct mr_table *>(ERR_PTR(-ENOMEM));
	mrt->net = net;
	mrt->id = id;
	for (auto &line : mrt->mfc_cache_array)
		INIT_LIST_HEAD(&line);
	INIT_LIST_HEAD(&mrt->mfc_unres_queue);
	timer_setup(&mrt->ipmr_expire_timer, ipmr_expire_process, 0);
	// -1 means no register interface. The zeroed allocation would otherwise name slot 0, which is
	// a valid interface number.
	mrt->mroute_reg_vif_num = -1;
	// Readers walk this list under RCU, so the table is linked only after its buckets, queue and
	// timer are set up.
	list_add_tail_rcu(&mrt->list, &net->ipv4.mr_tables);
	return mrt;
}

void ipmr_free_table(struct mr_table *mrt)
{
	// Waits for a running expiry handler to finish, since that handler uses the table and may arm
	// the timer again. The callers unlink the table from the namespace's list first.
	del_timer_sync(&mrt->ipmr_expire_timer);
	mroute_clean_tables(mrt, true);
	kfree(mrt);
}

/* ---- rules: which table a flow's multicast routing uses ---- */

struct ipmr_result {
	struct mr_table *mrt;
};

int ipmr_rule_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
	if (int err = fib_rule_table_action(rule))
		return err;
	struct mr_table *mrt = ipmr_get_table(rule->fr_net, rule->table);
	// -EAGAIN makes the rule walk go on to the next rule, so a rule that names a table not yet
	// created does not end the lookup.
	if (!mrt)
		return -EAGAIN;
	static_cast<struct ipmr_result *>(arg->result)->mrt = mrt;
	return 0;
}

// Rules here have no selectors of their own: every flow matches, and what the generic rule code
// checks decides alone.
int ipmr_rule_match(struct fib_rule *, struct flowi *, int) { return 1; }

int ipmr_rule_configure(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *, struct nlattr **) { return 0; }

int ipmr_rule_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **) { return 1; }

int ipmr_rule_fill(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *frh)
{
	frh->dst_len = 0;
	frh->src_len = 0;
	frh->tos = 0;
	return 0;
}

constinit const struct fib_rule_policy_table ipmr_rule_policy = fib_rule_generic_policy();

constinit const struct fib_rules_ops ipmr_rules_ops_template = {
	.family = RTNL_FAMILY_IPMR,
	.list = {},
	.rule_size = sizeof(struct fib_rule),
	.addr_size = sizeof(u32),
	.unresolved_rules = 0,
	.nr_goto_rules = 0,
	.action = ipmr_rule_action,
	.suppress = nullptr,
	.match = ipmr_rule_match,
	.configure = ipmr_rule_configure,
	.delete_ = nullptr,
	.compare = ipmr_rule_compare,
	.fill = ipmr_rule_fill,
	.nlmsg_payload = nullptr,
	.flush_cache = nullptr,
	.nlgroup = RTNLGRP_IPV4_RULE,
	.policy = ipmr_rule_policy.p,
	.rules_list = {},
	.owner = nullptr,
	.fro_net = nullptr,
	.rcu = {},
};

// Runs the namespace's multicast rules over the flow. *mrt is written on success only, so a caller
// must test the result before it uses the table.
int ipmr_fib_lookup(struct net *net, struct flowi4 *flp4, struct mr_table **mrt)
{
	struct ipmr_result res = {};
	struct fib_lookup_arg arg = {};

	arg.result = &res;
	arg.flags = FIB_LOOKUP_NOREF;
	int err = fib_rules_lookup(net->ipv4.mr_rules_ops, reinterpret_cast<struct flowi *>(flp4), 0, &arg);
	if (err < 0)
		return err;
	*mrt = res.mrt;
	return 0;
}

struct mr_table *ipmr_rt_fib_lookup(struct net *net, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct iphdr *iph = ip_hdr(skb);
	struct flowi4 fl4 = {};
	struct mr_table *mrt;

	fl4.daddr = iph->daddr;
	fl4.saddr = iph->saddr;
	// 0x1E keeps the four type-of-service bits and drops the precedence bits and the lowest bit: a
	// tos of 0xB9 becomes 0x18.
	fl4.flowi4_tos = (u8)(iph->tos & 0x1E);
	fl4.flowi4_mark = skb->mark;
	// For a packet this host sent, skb->dev is the device it left by, so it goes in as the output
	// interface and index 1, the loopback device, stands as the input. A received packet has an
	// input interface only.
	if (rt_is_output_route(rt)) {
		fl4.flowi4_oif = skb->dev->ifindex;
		fl4.flowi4_iif = 1;
	} else {
		fl4.flowi4_iif = skb->dev->ifindex;
	}
	int err = ipmr_fib_lookup(net, &fl4, &mrt);
	if (err)
		return static_cast<struct mr_table *>(ERR_PTR(err));
	return mrt;
}

/* ---- virtual interfaces ---- */

/* The highest virtual interface on dev, or -1. */
int ipmr_find_vif(const struct mr_table *mrt, const struct net_device *dev)
{
	int ct;

	// Searching down from the top makes the loop variable end at -1 when nothing matches, which is
	// the "not found" result that callers test with vif >= 0.
	for (ct = mrt->maxvif - 1; ct >= 0; ct--)
		if (mrt->vif_table[ct].dev == dev)
			break;
	return ct;
}

/* Settings of a device made here are its own: later changes of the defaults leave them. */
int ipmr_init_vif_indev(const struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	if (!in_dev)
		return -EINVAL;
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
		set_bit(i, &in_dev->cnf.state);
	if (in_dev->arp_parms)
		for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++)
			set_bit(i, in_dev->arp_parms->data_state);
	// Packets reach a tunnel or register device with source addresses whose unicast route points
	// to another interface. Reverse-path filtering would drop them.
	IPV4_DEVCONF(in_dev->cnf, RP_FILTER) = 0;
	return 0;
}

/* Asks the IPIP driver's "tunl0" to add or delete the tunnel of a virtual interface. */
int ipmr_tunnel_request(struct net *net, const struct vifctl *v, int cmd, char *name_out)
{
	struct net_device *tunl = __dev_get_by_name(net, "tunl0");
	struct ip_tunnel_parm p = {};
	struct ifreq ifr = {};

	// Without the IPIP driver's base device no tunnel can be made. ipmr_new_tunnel turns this
	// error into null, and vif_add then reports -ENOBUFS.
	if (!tunl || !tunl->netdev_ops || !tunl->netdev_ops->ndo_do_ioctl)
		return -EOPNOTSUPP;
	p.iph.daddr = v->vifc_rmt_addr.s_addr;
	p.iph.saddr = v->vifc_lcl_addr.s_addr;
	p.iph.version = 4;
	p.iph.ihl = 5;
	p.iph.protocol = IPPROTO_IPIP;
	// The name follows from the interface number, so vifc_vifi 3 gives "dvmrp3". The delete
	// request builds the same name again and needs no stored copy.
	snprintf(p.name, IFNAMSIZ, "dvmrp%d", v->vifc_vifi);
	memcpy(ifr.ifr_name, p.name, IFNAMSIZ);
	ifr.ifru_data = reinterpret_cast<void __user *>(&p);
	// The driver's handler expects a user-space pointer, while p lies on the kernel stack. Raising
	// the address limit lets its user copies accept p, and the old limit must be restored straight
	// after the call.
	mm_segment_t oldfs = get_fs();
	set_fs(KERNEL_DS);
	int err = tunl->netdev_ops->ndo_do_ioctl(tunl, &ifr, cmd);
	set_fs(oldfs);
	if (name_out)
		memcpy(name_out, p.name, IFNAMSIZ);
	return err;
}

void ipmr_del_tunnel(struct net_device *dev, const struct vifctl *v)
{
	dev_close(dev);
	ipmr_tunnel_request(dev_net(dev), v, SIOCDELTUNNEL, nullptr);
}

// Makes the tunnel, finds the new device by the name the request used, then configures and opens
// it. The device is returned with a reference held, which vif_delete drops in the end; null stands
// for any failure.
struct net_device *ipmr_new_tunnel(struct net *net, const struct vifctl *v)
{
	char name[IFNAMSIZ];

	if (ipmr_tunnel_request(net, v, SIOCADDTUNNEL, name))
		return nullptr;
	struct net_device *dev = __dev_get_by_name(net, name);
	if (!dev)
		return nullptr;
	dev->flags |= IFF_MULTICAST;
	if (ipmr_init_vif_indev(dev) || dev_open(dev)) {
		// The tunnel exists by now, so a failed setup has to unregister it; otherwise its name
		// would stay taken and the next attempt on this number would meet it.
		unregister_netdevice(dev);
		return nullptr;
	}
	dev_hold(dev);
	return dev;
}

netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct flowi4 fl4 = {};
	struct mr_table *mrt;

	fl4.flowi4_oif = dev->ifindex;
	// A packet that was not received on any interface has skb_iif 0; index 1, the loopback device,
	// stands in for it in the rule lookup.
	fl4.flowi4_iif = skb->skb_iif ? skb->skb_iif : 1;
	fl4.flowi4_mark = skb->mark;
	int err = ipmr_fib_lookup(net, &fl4, &mrt);
	if (err < 0) {
		kfree_skb(skb);
		return static_cast<netdev_tx_t>(err);
	}
	{
		// Keeps mroute_reg_vif_num steady while the report is built. The report is a copy of the
		// packet, so the original is still freed below.
		MrtReadGuard g;
		dev->stats.tx_bytes += skb->len;
		dev->stats.tx_packets++;
		ipmr_cache_report(mrt, skb, mrt->mroute_reg_vif_num, IGMPMSG_WHOLEPKT);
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
	// The room a register packet leaves for its content: 1500 bytes less the 20-byte outer IP
	// header and the 8-byte register header gives 1472.
	dev->mtu = ETH_DATA_LEN - sizeof(struct iphdr) - 8;
	dev->flags = IFF_NOARP;
	dev->netdev_ops = &reg_vif_netdev_ops;
	dev->destructor = free_netdev;
	// The device belongs to one namespace's table, so it must not be moved to another namespace.
	dev->features |= NETIF_F_NETNS_LOCAL;
}

struct net_device *ipmr_reg_vif(struct net *net, const struct mr_table *mrt)
{
	char name[IFNAMSIZ];

	// The default table gets the plain name; another table appends its id, so table 7 uses
	// "pimreg7". Each table has at most one register interface, so the names don't collide.
	if (mrt->id == RT_TABLE_MR_DEFAULT)
		strcpy(name, "pimreg");
	else
		snprintf(name, sizeof(name), "pimreg%u", mrt->id);
	struct net_device *dev = alloc_netdev(0, name, NET_NAME_UNKNOWN, reg_vif_setup);
	if (!dev)
		return nullptr;
	dev_net_set(dev, net);
	// Until registration succeeds the device is plain memory and free_netdev releases it. After
	// that it has to go through unregister_netdevice, as in the next failure branch.
	if (register_netdevice(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	if (ipmr_init_vif_indev(dev) || dev_open(dev)) {
		unregister_netdevice(dev);
		return nullptr;
	}
	// The slot's own reference. vif_delete releases it with dev_put after the slot has been
	// cleared.
	dev_hold(dev);
	return dev;
}

/* One more or one less routing user of an interface: its mc_forwarding count, and routes made before. */
void vif_mc_forwarding_change(struct net_device *dev, int delta)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	if (!in_dev)
		return;
	/*
	 * A device whose MTU fell below what IPv4 takes lost its record, and the
	 * new one counts from 0 the interfaces made before: the count stays at 0
	 * rather than turn negative, which would read as routing on.
	 */
	if (delta < 0 && IPV4_DEVCONF(in_dev->cnf, MC_FORWARDING) + delta < 0)
		return;
	IPV4_DEVCONF(in_dev->cnf, MC_FORWARDING) += delta;
	inet_netconf_notify_devconf(dev_net(dev), NETCONFA_MC_FORWARDING, dev->ifindex, &in_dev->cnf);
	ip_rt_multicast_event(in_dev);
}

int vif_add(struct net *net, struct mr_table *mrt, const struct vifctl *vifc, bool mrtsock)
{
	int vifi = vifc->vifc_vifi;
	struct vif_device *v = &mrt->vif_table[vifi];
	struct net_device *dev;
	int err;

	// An occupied slot is refused rather than replaced, so the daemon has to delete an interface
	// before it can reuse the number.
	if (vif_exists(mrt, vifi))
		return -EADDRINUSE;
	// The whole flags value is compared, so a combination such as VIFF_TUNNEL with VIFF_REGISTER
	// matches no case and ends in -EINVAL. Each case that goes on leaves dev with one reference
	// held.
	switch (vifc->vifc_flags) {
	case VIFF_REGISTER:
		// A table has one slot for the register interface's number, so a second register interface
		// is refused.
		if (mrt->mroute_reg_vif_num >= 0)
			return -EADDRINUSE;
		dev = ipmr_reg_vif(net, mrt);
		if (!dev)
			return -ENOBUFS;
		// Receiving all multicast is counted per device. Each successful +1 here is matched by the
		// -1 in vif_delete, and a failure has to undo what this case made.
		err = dev_set_allmulti(dev, 1);
		if (err) {
			unregister_netdevice(dev);
			dev_put(dev);
			return err;
		}
		break;
	case VIFF_TUNNEL:
		dev = ipmr_new_tunnel(net, vifc);
		if (!dev)
			return -ENOBUFS;
		err = dev_set_allmulti(dev, 1);
		if (err) {
			ipmr_del_tunnel(dev, vifc);
			dev_put(dev);
			return err;
		}
		break;
	case VIFF_USE_IFINDEX:
	case 0:
		if (vifc->vifc_flags == VIFF_USE_IFINDEX) {
			dev = dev_get_by_index(net, vifc->vifc_lcl_ifindex);
			// A device without an IPv4 record could not carry the mc_forwarding count, so it is
			// refused and its reference given back.
			if (dev && !__in_dev_get_rtnl(dev)) {
				dev_put(dev);
				return -EADDRNOTAVAIL;
			}
		} else {
			// The true argument asks for a reference, so this way of finding a device ends with
			// the same ownership as dev_get_by_index above.
			dev = __ip_dev_find(net, vifc->vifc_lcl_addr.s_addr, true);
		}
		if (!dev)
			return -EADDRNOTAVAIL;
		err = dev_set_allmulti(dev, 1);
		if (err) {
			dev_put(dev);
			return err;
		}
		break;
	default:
		return -EINVAL;
	}
	vif_mc_forwarding_change(dev, 1);

	v->rate_limit = vifc->vifc_rate_limit;
	v->local = vifc->vifc_lcl_addr.s_addr;
	v->remote = vifc->vifc_rmt_addr.s_addr;
	// VIFF_STATIC marks an interface that was not added by the attached daemon.
	// mroute_clean_tables leaves such interfaces alone when the daemon goes.
	v->flags = (unsigned short)(vifc->vifc_flags | (mrtsock ? 0 : VIFF_STATIC));
	v->threshold = vifc->vifc_threshold;
	v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
	v->link = dev->ifindex;
	// A tunnel sends through the device beneath it, so link takes that index for the route lookup
	// in ipmr_queue_xmit. For the register device reg_vif_get_iflink gives 0.
	if (v->flags & (VIFF_TUNNEL | VIFF_REGISTER))
		v->link = dev_get_iflink(dev);

	// All other fields are written before this point. Setting dev under the lock publishes the
	// slot, so the forwarding path sees either a free slot or a complete one.
	MrtWriteGuard g;
	v->dev = dev;
	if (v->flags & VIFF_REGISTER)
		mrt->mroute_reg_vif_num = vifi;
	// maxvif is one more than the highest slot in use, and it bounds every scan. Adding slot 4 to
	// a table that holds 0 and 1 raises it from 2 to 5, with gaps at 2 and 3.
	if (vifi + 1 > mrt->maxvif)
		mrt->maxvif = vifi + 1;
	return 0;
}

/* notify: called for a device that is going away, which must not be unregistered again. */
int vif_delete(struct mr_table *mrt, int vifi, bool notify, struct list_head *head)
{
	struct vif_device *v;
	struct net_device *dev;

	// Numbers at or above maxvif cannot be in use, so they get the same error as a free slot below
	// it.
	if (vifi < 0 || vifi >= mrt->maxvif)
		return -EADDRNOTAVAIL;
	v = &mrt->vif_table[vifi];
	{
		// The slot is emptied under the write lock first, so no reader can pick the device up once
		// the lock is dropped. The slower teardown follows outside it.
		MrtWriteGuard g;
		dev = v->dev;
		v->dev = nullptr;
		if (!dev)
			return -EADDRNOTAVAIL;
		if (vifi == mrt->mroute_reg_vif_num)
			mrt->mroute_reg_vif_num = -1;
		// Removing the top slot moves maxvif down past gaps. With slots 0 and 2 in use, deleting 2
		// stops the search at 0 and leaves maxvif at 1; deleting the last one ends at -1 and gives
		// 0.
		if (vifi + 1 == mrt->maxvif) {
			int tmp;

			for (tmp = vifi - 1; tmp >= 0; tmp--)
				if (vif_exists(mrt, tmp))
					break;
			mrt->maxvif = tmp + 1;
		}
	}
	dev_set_allmulti(dev, -1);
	vif_mc_forwarding_change(dev, -1);
	// Tunnel and register devices were made by vif_add and go with their slot. A physical device
	// only loses the settings and the reference taken for it.
	if ((v->flags & (VIFF_TUNNEL | VIFF_REGISTER)) && !notify)
		unregister_netdevice_queue(dev, head);
	dev_put(dev);
	return 0;
}

int ipmr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct net *net = dev_net(dev);
	struct mr_table *mrt;

	// Only the removal of a device matters here, since a slot must not keep its reference beyond
	// that point. Devices that vif_delete itself unregisters come through here too, but their
	// slots are already empty.
	if (event != NETDEV_UNREGISTER)
		return NOTIFIER_RESULT_DONE;
	list_for_each_entry(mrt, &net->ipv4.mr_tables, list) {
		// One device can sit in several slots, so the scan goes on after a hit. maxvif may shrink
		// during the loop and is read again on each pass.
		for (int ct = 0; ct < mrt->maxvif; ct++)
			if (mrt->vif_table[ct].dev == dev)
				vif_delete(mrt, ct, true, nullptr);
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block ip_mr_notifier = {
	.notifier_call = ipmr_device_event,
};

/* ---- forwarding entries ---- */

void ipmr_cache_free_rcu(struct callback_head *head)
{
	struct mfc_cache *c = container_of(head, struct mfc_cache, rcu);

	kmem_cache_free(mrt_cachep, c);
}

void ipmr_cache_free(struct mfc_cache *c)
{
	// Readers may still be walking the bucket when an entry is unlinked, so its memory is returned
	// only after an RCU grace period.
	call_rcu(&c->rcu, ipmr_cache_free_rcu);
}

struct mfc_cache *ipmr_cache_alloc(void)
{
	auto *c = static_cast<struct mfc_cache *>(kmem_cache_zalloc(mrt_cachep, GFP_KERNEL));

	if (c) {
		// Puts the last assert just outside the quiet period, so the first packet on a wrong
		// interface can be reported at once. A zero could compare as recent, since jiffies wraps.
		c->mfc_un.res.last_assert = jiffies - MFC_ASSERT_THRESH - 1;
		// With minvif at MAXVIFS and maxvif at 0, a loop over the outputs runs zero times until
		// ipmr_update_thresholds narrows the range.
		c->mfc_un.res.minvif = MAXVIFS;
	}
	return c;
}

struct mfc_cache *ipmr_cache_alloc_unres(void)
{
	// ipmr_cache_unresolved calls this with a spinlock held, so the allocation must not sleep.
	auto *c = static_cast<struct mfc_cache *>(kmem_cache_zalloc(mrt_cachep, GFP_ATOMIC));

	if (c) {
		skb_queue_head_init(&c->mfc_un.unres.unresolved);
		c->mfc_un.unres.expires = jiffies + MFC_UNRES_LIFE;
	}
	return c;
}

struct mfc_cache *ipmr_cache_find(struct mr_table *mrt, __be32 origin, __be32 mcastgrp)
{
	struct mfc_cache *c;

	// Exact match on both addresses; the wildcard forms are the business of ipmr_cache_find_any.
	// The caller must be in an RCU read section for as long as it uses the result.
	list_for_each_entry_rcu(c, &mrt->mfc_cache_array[mfc_hash(mcastgrp, origin)], list)
		if (c->mfc_origin == origin && c->mfc_mcastgrp == mcastgrp)
			return c;
	return nullptr;
}

/* The (*,*) entry whose threshold on vifi lets packets out. */
struct mfc_cache *ipmr_cache_find_any_parent(struct mr_table *mrt, int vifi)
{
	struct mfc_cache *c;

	list_for_each_entry_rcu(c, &mrt->mfc_cache_array[mfc_hash(0, 0)], list)
		if (c->mfc_origin == 0 && c->mfc_mcastgrp == 0 && c->mfc_un.res.ttls[vifi] < 255)
			return c;
	return nullptr;
}

struct mfc_cache *ipmr_cache_find_any(struct mr_table *mrt, __be32 mcastgrp, int vifi)
{
	struct mfc_cache *c, *proxy;

	// For a given group a (*,G) entry is preferred to a (*,*) one. Group 0 would look for (*,*)
	// entries in the first loop, so it goes straight to the last step.
	if (mcastgrp != 0) {
		list_for_each_entry_rcu(c, &mrt->mfc_cache_array[mfc_hash(mcastgrp, 0)], list) {
			if (c->mfc_origin != 0 || c->mfc_mcastgrp != mcastgrp)
				continue;
			// The arrival interface is one of the entry's outputs, so the packet belongs to this
			// group's shared tree.
			if (c->mfc_un.res.ttls[vifi] < 255)
				return c;
			// Otherwise the entry still fits when a (*,*) entry for its parent interface also
			// covers the arrival interface. ip_mr_forward makes the same check again before it
			// forwards.
			proxy = ipmr_cache_find_any_parent(mrt, c->mfc_parent);
			if (proxy && proxy->mfc_un.res.ttls[vifi] < 255)
				return c;
		}
	}
	return ipmr_cache_find_any_parent(mrt, vifi);
}

void ipmr_update_thresholds(const struct mr_table *mrt, struct mfc_cache *cache, const unsigned char *ttls)
{
	cache->mfc_un.res.minvif = MAXVIFS;
	cache->mfc_un.res.maxvif = 0;
	// 255 closes an interface: a packet goes out only when its TTL is greater than the threshold,
	// and no TTL is greater than 255.
	memset(cache->mfc_un.res.ttls, 255, MAXVIFS);
	for (int vifi = 0; vifi < mrt->maxvif; vifi++) {
		// A threshold of 0 or 255 means "not an output", and so does an empty slot. With four live
		// slots and {0, 1, 255, 5}, slots 1 and 3 stay open, minvif becomes 1 and maxvif 4; slot 2
		// lies in the range but keeps 255.
		if (vif_exists(mrt, vifi) && ttls[vifi] && ttls[vifi] < 255) {
			cache->mfc_un.res.ttls[vifi] = ttls[vifi];
			if (cache->mfc_un.res.minvif > vifi)
				cache->mfc_un.res.minvif = vifi;
			if (cache->mfc_un.res.maxvif <= vifi)
				cache->mfc_un.res.maxvif = vifi + 1;
		}
	}
	cache->mfc_un.res.lastuse = jiffies;
}

int __ipmr_fill_mroute(const struct mr_table *mrt, struct sk_buff *skb, const struct mfc_cache *c,
		       struct rtmsg *rtm);

/* A route query waiting on an entry: it carries a placeholder IPv4 header of version 0. */
inline bool is_waiting_query(const struct sk_buff *skb)
{
	return ip_hdr(skb)->version == 0;
}

/* The waiting query's answer is the error: a netlink error message in place of the request. */
void answer_query_with_error(struct net *net, struct sk_buff *skb, int error)
{
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb_pull(skb, sizeof(struct iphdr)));

	nlh->nlmsg_type = NLMSG_ERROR;
	// The answer has a fixed size, a 16-byte message header plus 20 bytes of nlmsgerr, so the
	// buffer is cut to 36 bytes and the rest of the request is lost.
	nlh->nlmsg_len = NLMSG_LENGTH(sizeof(struct nlmsgerr));
	skb_trim(skb, nlh->nlmsg_len);
	auto *e = static_cast<struct nlmsgerr *>(nlmsg_data(nlh));
	e->error = error;
	memset(&e->msg, 0, sizeof(e->msg));
	rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
}

/* An unresolved entry goes: its waiting packets with it, its waiting route queries answered -ETIMEDOUT. */
void ipmr_destroy_unres(struct mr_table *mrt, struct mfc_cache *c)
{
	struct net *net = mrt->net;
	struct sk_buff *skb;

	// The counter follows the queue, so the caller must have unlinked the entry already, under
	// mfc_unres_lock. Each waiting buffer is then used up, by the answer or by freeing it.
	atomic_dec(&mrt->cache_resolve_queue_len);
	while ((skb = __skb_dequeue(&c->mfc_un.unres.unresolved))) {
		if (is_waiting_query(skb))
			answer_query_with_error(net, skb, -ETIMEDOUT);
		else
			kfree_skb(skb);
	}
	ipmr_cache_free(c);
}

void ipmr_expire_process(struct timer_list *t)
{
	struct mr_table *mrt = from_timer(mrt, t, ipmr_expire_timer);
	struct mfc_cache *c, *next;

	/* The queue's writers may hold the lock for long; the timer tries again shortly instead of waiting. */
	if (!spin_trylock(&mfc_unres_lock)) {
		mod_timer(&mrt->ipmr_expire_timer, jiffies + HZ / 10);
		return;
	}
	if (!list_empty(&mrt->mfc_unres_queue)) {
		// Starts from the full lifetime and shrinks to the shortest time left among the entries
		// that stay. With 4 and 7 seconds left, the timer is set to fire in 4.
		unsigned long now = jiffies, expires = MFC_UNRES_LIFE;

		list_for_each_entry_safe(c, next, &mrt->mfc_unres_queue, list) {
			if (time_after(c->mfc_un.unres.expires, now)) {
				unsigned long interval = c->mfc_un.unres.expires - now;

				if (interval < expires)
					expires = interval;
				continue;
			}
			list_del(&c->list);
			// The event is sent before the entry is destroyed, because the message is built from
			// the entry's addresses.
			mroute_netlink_event(mrt, c, RTM_DELROUTE);
			ipmr_destroy_unres(mrt, c);
		}
		if (!list_empty(&mrt->mfc_unres_queue))
			mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
	}
	spin_unlock(&mfc_unres_lock);
}

/* The packets that waited for an entry go out along it, in the order they came. */
void ipmr_cache_resolve(struct net *net, struct mr_table *mrt, struct mfc_cache *uc, struct mfc_cache *c)
{
	struct sk_buff *skb;

	rcu_read_lock();
	// uc is off the unresolved queue by now, so no other path can add to its packets, and the
	// dequeue needs no queue lock.
	while ((skb = __skb_dequeue(&uc->mfc_un.unres.unresolved))) {
		if (is_waiting_query(skb)) {
			/* The query's message waits behind the placeholder; the entry completes it. */
			auto *nlh = reinterpret_cast<struct nlmsghdr *>(skb_pull(skb, sizeof(struct iphdr)));

			if (__ipmr_fill_mroute(mrt, skb, c, static_cast<struct rtmsg *>(nlmsg_data(nlh))) > 0) {
				// Attributes were appended behind the message, so its length is only known now:
				// from the header to the end of the buffer's data.
				nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(nlh));
				rtnl_unicast(skb, net, NETLINK_CB(skb).portid);
			} else {
				// The error path strips the placeholder header itself, so the one pulled above is
				// put back first.
				skb_push(skb, sizeof(struct iphdr));
				answer_query_with_error(net, skb, -EMSGSIZE);
			}
			continue;
		}
		MrtReadGuard g;
		ip_mr_forward(net, mrt, skb, c, 0);
	}
	rcu_read_unlock();
}

int ipmr_cache_report(struct mr_table *mrt, struct sk_buff *pkt, int vifi, int assert)
{
	// Reports to the daemon over its raw socket. pkt stays the caller's in every case, since what
	// is queued is a copy, and the result is negative when the report was not delivered.
	const int ihl = ip_hdrlen(pkt);
	struct igmpmsg *msg;
	struct sk_buff *skb;
	int ret;

	if (assert == IGMPMSG_WHOLEPKT) {
		// A whole-packet report puts 20 bytes in front of the data, so the copy is made with that
		// much headroom.
		skb = skb_realloc_headroom(pkt, sizeof(struct iphdr));
		if (!skb)
			return -ENOBUFS;
		/* The old IP header stays in front of the packet; a new one describes the report. */
		skb_push(skb, sizeof(struct iphdr));
		skb_reset_network_header(skb);
		skb_reset_transport_header(skb);
		msg = reinterpret_cast<struct igmpmsg *>(skb_network_header(skb));
		memcpy(msg, skb_network_header(pkt), sizeof(struct iphdr));
		msg->im_msgtype = IGMPMSG_WHOLEPKT;
		msg->im_mbz = 0;
		msg->im_vif = (unsigned char)mrt->mroute_reg_vif_num;
		ip_hdr(skb)->ihl = sizeof(struct iphdr) >> 2;
		// The length covers both headers: a 100-byte packet is reported as 120. The addition is
		// done in host order and swapped back.
		ip_hdr(skb)->tot_len =
			__builtin_bswap16((u16)(__builtin_bswap16(ip_hdr(pkt)->tot_len) + sizeof(struct iphdr)));
	} else {
		// 128 bytes hold the longest IP header, 60 bytes with options, and the 8-byte IGMP header
		// behind it. No payload is copied.
		skb = alloc_skb(128, GFP_ATOMIC);
		if (!skb)
			return -ENOBUFS;
		skb_put(skb, (unsigned int)ihl);
		skb_reset_network_header(skb);
		skb_reset_transport_header(skb);
		skb_copy_to_linear_data(skb, skb_network_header(pkt), (unsigned int)ihl);
		msg = reinterpret_cast<struct igmpmsg *>(skb_network_header(skb));
		// igmpmsg lies over the copied IP header, and this zero falls on its protocol byte. A
		// daemon reading the raw socket can thereby tell a kernel report from a real IGMP packet.
		msg->im_mbz = 0;
		msg->im_vif = (unsigned char)vifi;
		msg->im_msgtype = (unsigned char)assert;
		if (skb_dst(pkt)) {
			// The report and the packet now share one route, and each will release it, so a second
			// reference is taken.
			dst_hold(skb_dst(pkt));
			skb_dst_set(skb, skb_dst(pkt));
		}
		auto *igmp = reinterpret_cast<struct igmphdr *>(skb_put(skb, sizeof(struct igmphdr)));
		memset(igmp, 0, sizeof(*igmp));
		igmp->type = (u8)assert;
		ip_hdr(skb)->tot_len = __builtin_bswap16((u16)skb->len);
	}
	rcu_read_lock();
	struct sock *mroute_sk = rcu_dereference(mrt->mroute_sk);
	if (!mroute_sk) {
		rcu_read_unlock();
		kfree_skb(skb);
		return -EINVAL;
	}
	// On success the socket owns the buffer; on failure, as when its receive queue is full, it is
	// still ours and is freed below.
	ret = sock_queue_rcv_skb(mroute_sk, skb);
	rcu_read_unlock();
	if (ret < 0) {
		if (net_ratelimit())
			pr_warn("mroute: pending queue full, dropping entries\n");
		kfree_skb(skb);
	}
	return ret;
}

int ipmr_cache_unresolved(struct mr_table *mrt, int vifi, struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct mfc_cache *c;
	bool found = false;
	int err;

	// Holds skb until an entry for its flow arrives. In every outcome skb is used up here, so a
	// caller must not touch it afterwards. The lock spans search and insert, so two packets of a
	// new flow can't create two entries.
	spin_lock_bh(&mfc_unres_lock);
	list_for_each_entry(c, &mrt->mfc_unres_queue, list) {
		if (c->mfc_mcastgrp == iph->daddr && c->mfc_origin == iph->saddr) {
			found = true;
			break;
		}
	}
	if (!found) {
		// The limit is tested first, so a full table costs no allocation. It bounds the memory
		// that packets of many unknown flows can tie up.
		if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC_MAX_UNRES ||
		    !(c = ipmr_cache_alloc_unres())) {
			spin_unlock_bh(&mfc_unres_lock);
			kfree_skb(skb);
			return -ENOBUFS;
		}
		// An unresolved entry has no parent yet. As an unsigned short, -1 is 65535, which is at
		// least MAXVIFS, and the message code recognises an unresolved entry by that.
		c->mfc_parent = (vifi_t)-1;
		c->mfc_origin = iph->saddr;
		c->mfc_mcastgrp = iph->daddr;
		// The daemon hears of a flow once, when its entry is made; later packets just join the
		// queue. If the report fails, nothing would resolve the entry, so it is not kept.
		err = ipmr_cache_report(mrt, skb, vifi, IGMPMSG_NOCACHE);
		if (err < 0) {
			spin_unlock_bh(&mfc_unres_lock);
			// The entry was never linked, so no reader can hold it and it is freed at once,
			// without a grace period.
			kmem_cache_free(mrt_cachep, c);
			kfree_skb(skb);
			return err;
		}
		atomic_inc(&mrt->cache_resolve_queue_len);
		list_add(&c->list, &mrt->mfc_unres_queue);
		mroute_netlink_event(mrt, c, RTM_NEWROUTE);
		// The timer is armed for the first entry alone. Later entries get the same lifetime and so
		// expire no earlier, and ipmr_expire_process sets the timer again for them.
		if (atomic_read(&mrt->cache_resolve_queue_len) == 1)
			mod_timer(&mrt->ipmr_expire_timer, c->mfc_un.unres.expires);
	}
	// A second limit, per flow: once the queue is full further packets are dropped, and those
	// already waiting keep their place.
	if (c->mfc_un.unres.unresolved.qlen >= MFC_MAX_UNRES_SKBS) {
		kfree_skb(skb);
		err = -ENOBUFS;
	} else {
		// The route may be borrowed under the present RCU read section. The packet outlives that
		// section on the queue, so it needs a reference of its own.
		skb_dst_force(skb);
		__skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
		err = 0;
	}
	spin_unlock_bh(&mfc_unres_lock);
	return err;
}

int ipmr_mfc_delete(struct mr_table *mrt, const struct mfcctl *mfc, int parent)
{
	struct mfc_cache *c, *next;
	const unsigned int line = mfc_hash(mfc->mfcc_mcastgrp.s_addr, mfc->mfcc_origin.s_addr);

	list_for_each_entry_safe(c, next, &mrt->mfc_cache_array[line], list) {
		if (c->mfc_origin == mfc->mfcc_origin.s_addr && c->mfc_mcastgrp == mfc->mfcc_mcastgrp.s_addr &&
		    (parent == -1 || parent == c->mfc_parent)) {
			list_del_rcu(&c->list);
			mroute_netlink_event(mrt, c, RTM_DELROUTE);
			ipmr_cache_free(c);
			return 0;
		}
	}
	return -ENOENT;
}

int ipmr_mfc_add(struct net *net, struct mr_table *mrt, const struct mfcctl *mfc, bool mrtsock, int parent)
{
	struct mfc_cache *uc = nullptr, *c;
	const __be32 origin = mfc->mfcc_origin.s_addr, grp = mfc->mfcc_mcastgrp.s_addr;
	const unsigned int line = mfc_hash(grp, origin);

	// Resolved entries always have a parent below MAXVIFS, because of this test. The forwarding
	// path relies on it when it indexes vif_table and ttls by the parent.
	if (mfc->mfcc_parent >= MAXVIFS)
		return -ENFILE;
	list_for_each_entry(c, &mrt->mfc_cache_array[line], list) {
		if (c->mfc_origin == origin && c->mfc_mcastgrp == grp && (parent == -1 || parent == c->mfc_parent)) {
			{
				// An existing entry is changed in place. The forwarding path reads parent and
				// thresholds with mrt_lock held, so it never sees the new parent with the old
				// outputs.
				MrtWriteGuard g;
				c->mfc_parent = mfc->mfcc_parent;
				ipmr_update_thresholds(mrt, c, mfc->mfcc_ttls);
				if (!mrtsock)
					c->mfc_flags |= MFC_STATIC;
			}
			mroute_netlink_event(mrt, c, RTM_NEWROUTE);
			return 0;
		}
	}
	// Group 0 is the wildcard of the (*,*) entries; any other group has to be a multicast address.
	if (grp != 0 && !ipv4_is_multicast(grp))
		return -EINVAL;
	c = ipmr_cache_alloc();
	if (!c)
		return -ENOMEM;
	c->mfc_origin = origin;
	c->mfc_mcastgrp = grp;
	c->mfc_parent = mfc->mfcc_parent;
	ipmr_update_thresholds(mrt, c, mfc->mfcc_ttls);
	if (!mrtsock)
		c->mfc_flags |= MFC_STATIC;
	// The entry is complete before it is linked, since readers can find it at once. It has to be
	// linked before the unresolved one is removed, so that new packets find one or the other.
	list_add_rcu(&c->list, &mrt->mfc_cache_array[line]);

	/* Packets that waited for this entry go now. */
	spin_lock_bh(&mfc_unres_lock);
	struct mfc_cache *it;
	list_for_each_entry(it, &mrt->mfc_unres_queue, list) {
		if (it->mfc_origin == c->mfc_origin && it->mfc_mcastgrp == c->mfc_mcastgrp) {
			list_del(&it->list);
			atomic_dec(&mrt->cache_resolve_queue_len);
			uc = it;
			break;
		}
	}
	// An empty queue needs no timer. If entries are left, the timer stays as set and sorts them
	// out when it fires.
	if (list_empty(&mrt->mfc_unres_queue))
		del_timer(&mrt->ipmr_expire_timer);
	spin_unlock_bh(&mfc_unres_lock);
	if (uc) {
		// Forwarding is done after mfc_unres_lock is dropped, because it takes mrt_lock, which
		// comes before that lock in order.
		ipmr_cache_resolve(net, mrt, uc, c);
		ipmr_cache_free(uc);
	}
	mroute_netlink_event(mrt, c, RTM_NEWROUTE);
	return 0;
}

int mroute_clean_tables(struct mr_table *mrt, bool all)
{
	struct mfc_cache *c, *next;
	LIST_HEAD(list);

	// vif_delete lowers maxvif when it removes the top slot, and that ends the loop correctly:
	// with slots 0 to 2 it stays 3 until slot 2 goes, then drops to 0. Free slots are met too and
	// change nothing.
	for (int i = 0; i < mrt->maxvif; i++) {
		if (!all && (mrt->vif_table[i].flags & VIFF_STATIC))
			continue;
		vif_delete(mrt, i, false, &list);
	}
	// The tunnel and register devices were collected on the list so that they can be unregistered
	// together, after their slots are empty.
	unregister_netdevice_many(&list);
	for (auto &line : mrt->mfc_cache_array) {
		list_for_each_entry_safe(c, next, &line, list) {
			if (!all && (c->mfc_flags & MFC_STATIC))
				continue;
			list_del_rcu(&c->list);
			mroute_netlink_event(mrt, c, RTM_DELROUTE);
			ipmr_cache_free(c);
		}
	}
	// Runs for both values of all: unresolved entries wait for a daemon's answer and are dropped
	// along with it.
	if (atomic_read(&mrt->cache_resolve_queue_len) != 0) {
		spin_lock_bh(&mfc_unres_lock);
		list_for_each_entry_safe(c, next, &mrt->mfc_unres_queue, list) {
			list_del(&c->list);
			mroute_netlink_event(mrt, c, RTM_DELROUTE);
			ipmr_destroy_unres(mrt, c);
		}
		spin_unlock_bh(&mfc_unres_lock);
	}
	return 0;
}

/* ---- forwarding ---- */

/* TTL one less, the header checksum adjusted for it rather than recomputed. */
inline void ipmr_decrease_ttl(struct iphdr *iph)
{
	u32 check = (u32)iph->check;

	// TTL is the high byte of its 16-bit word, so one less lowers the word by 0x0100 and raises
	// the checksum by as much. That is 1 in a little-endian load.
	check += (u32)__builtin_bswap16(0x0100);
	// The carry is folded back in, as ones' complement addition needs: 0xFFFE + 1 reaches 0xFFFF
	// and is stored as 0, while 0x1234 simply becomes 0x1235.
	iph->check = (u16)(check + (check >= 0xFFFF));
	iph->ttl--;
}

inline unsigned int ll_reserved_space(const struct net_device *dev)
{
	// Rounds down to a multiple of 16 and adds 16, so there is always room for the link header: 14
	// bytes give 16, and 20 bytes give 32.
	return ((dev->hard_header_len + dev->needed_headroom) & ~15U) + 16;
}

int ipmr_forward_finish(struct net *net, struct sock *, struct sk_buff *skb)
{
	struct ip_options *opt = &IPCB(skb)->opt;

	__IP_INC_STATS(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
	__IP_ADD_STATS(net, IPSTATS_MIB_OUTOCTETS, skb->len);
	// Options such as record route have to be updated on the way out, once the output route is
	// known.
	if (unlikely(opt->optlen))
		ip_forward_options(skb);
	return dst_output(net, nullptr, skb);
}

void ip_encap(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	const struct iphdr *old_iph = ip_hdr(skb);

	skb_push(skb, sizeof(struct iphdr));
	// The old IP header is now the payload, so it becomes the transport header. This has to be
	// copied before the network header is reset to the new front.
	skb->transport_header = skb->network_header;
	skb_reset_network_header(skb);
	struct iphdr *iph = ip_hdr(skb);

	iph->version = 4;
	iph->tos = old_iph->tos;
	// The TTL was already lowered by ipmr_queue_xmit, so the outer header starts with the inner
	// packet's new value.
	iph->ttl = old_iph->ttl;
	iph->frag_off = 0;
	iph->daddr = daddr;
	iph->saddr = saddr;
	iph->protocol = IPPROTO_IPIP;
	iph->ihl = 5;
	// skb->len already includes the 20 bytes pushed above, so it is the full length of the outer
	// packet.
	iph->tot_len = __builtin_bswap16((u16)skb->len);
	__ip_select_ident(net, iph, 1);
	ip_send_check(iph);
	// The parsed options describe the inner header. The new one has none, and leftovers would make
	// ipmr_forward_finish edit bytes that are not options.
	memset(&(IPCB(skb)->opt), 0, sizeof(IPCB(skb)->opt));
}

void ipmr_queue_xmit(struct net *net, struct mr_table *mrt, struct sk_buff *skb, struct mfc_cache *, int vifi)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct vif_device *vif = &mrt->vif_table[vifi];
	struct flowi4 fl4 = {};
	struct rtable *rt;
	unsigned int encap = 0;

	// Uses up skb on every path, by sending or by freeing it. The slot can be empty although the
	// entry names it, since removing an interface does not touch the entries.
	if (!vif->dev)
		goto out_free;
	// The register interface has no wire. The whole packet goes to the daemon, which does the
	// sending itself, so the route lookup and the TTL change below are skipped.
	if (vif->flags & VIFF_REGISTER) {
		vif->pkt_out++;
		vif->bytes_out += skb->len;
		vif->dev->stats.tx_bytes += skb->len;
		vif->dev->stats.tx_packets++;
		ipmr_cache_report(mrt, skb, vifi, IGMPMSG_WHOLEPKT);
		goto out_free;
	}
	fl4.flowi4_oif = vif->link;
	fl4.flowi4_tos = (u8)(iph->tos & 0x1E);
	fl4.flowi4_proto = IPPROTO_IPIP;
	// A tunnel is routed by its own two endpoints and needs 20 more bytes; on a plain interface
	// the group address itself is looked up on that link.
	if (vif->flags & VIFF_TUNNEL) {
		fl4.daddr = vif->remote;
		fl4.saddr = vif->local;
		encap = sizeof(struct iphdr);
	} else {
		fl4.daddr = iph->daddr;
	}
	rt = ip_route_output_key(net, &fl4);
	if (IS_ERR(rt))
		goto out_free;
	/* Multicast is never answered with an ICMP error: a DF packet too large is only counted. */
	if (skb->len + encap > dst_mtu(&rt->dst) && (iph->frag_off & __builtin_bswap16(IP_DF))) {
		// The size counts the tunnel header: with an MTU of 1500, a 1490-byte DF packet passes on
		// a plain interface but makes 1510 bytes in a tunnel and is dropped.
		IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
		ip_rt_put(rt);
		goto out_free;
	}
	encap += ll_reserved_space(rt->dst.dev);
	// Clones of one packet share their data, and the TTL is about to change. This gives the copy
	// private, writable headers and the headroom; since the data may move, the code below reads
	// the IP header afresh.
	if (skb_cow(skb, encap)) {
		ip_rt_put(rt);
		goto out_free;
	}
	vif->pkt_out++;
	vif->bytes_out += skb->len;
	skb_dst_drop(skb);
	// The reference from the route lookup passes to the packet here, so the later code must not
	// release rt.
	skb_dst_set(skb, &rt->dst);
	// Has to come before the encapsulation, which copies the TTL and would otherwise make ip_hdr
	// point at the outer header.
	ipmr_decrease_ttl(ip_hdr(skb));
	if (vif->flags & VIFF_TUNNEL) {
		ip_encap(net, skb, vif->local, vif->remote);
		vif->dev->stats.tx_packets++;
		vif->dev->stats.tx_bytes += skb->len;
	}
	// ip_mr_input recognises the looped-back copy by this flag and does not forward it a second
	// time.
	IPCB(skb)->flags |= IPSKB_FORWARDED;
	NF_HOOK(NFPROTO_IPV4, NF_INET_FORWARD, net, nullptr, skb, skb->dev, rt->dst.dev, ipmr_forward_finish);
	return;
out_free:
	kfree_skb(skb);
}

/* With mrt_lock held for reading; the packet is the caller's still when local. */
void ip_mr_forward(struct net *net, struct mr_table *mrt, struct sk_buff *skb, struct mfc_cache *cache,
		   int local)
{
	const int true_vifi = ipmr_find_vif(mrt, skb->dev);
	const int vif = cache->mfc_parent;
	int psend = -1;

	// The counters include packets that arrive on a wrong interface and are then dropped.
	cache->mfc_un.res.pkt++;
	cache->mfc_un.res.bytes += skb->len;
	cache->mfc_un.res.lastuse = jiffies;

	if (cache->mfc_origin == 0 && true_vifi >= 0) {
		struct mfc_cache *proxy = ipmr_cache_find_any_parent(mrt, vif);

		/* A (*,G) entry whose parent's (*,*) entry takes packets from this interface. */
		if (proxy && proxy->mfc_un.res.ttls[true_vifi] < 255)
			goto forward;
	}
	if (mrt->vif_table[vif].dev != skb->dev) {
		/* This host's own packet came back through the loop; it left on the right interface already. */
		if (rt_is_output_route(skb_rtable(skb)))
			goto dont_forward;
		// Counted for every such packet, while the report below is limited. It needs asserts
		// enabled, a known arrival interface, and either PIM mode or an arrival interface that is
		// also one of the entry's outputs.
		cache->mfc_un.res.wrong_if++;
		if (true_vifi >= 0 && mrt->mroute_do_assert &&
		    (mrt->mroute_do_pim || cache->mfc_un.res.ttls[true_vifi] < 255) &&
		    time_after(jiffies, cache->mfc_un.res.last_assert + MFC_ASSERT_THRESH)) {
			// Set before the report, so at most one goes out per entry in MFC_ASSERT_THRESH,
			// whether or not it was delivered.
			cache->mfc_un.res.last_assert = jiffies;
			ipmr_cache_report(mrt, skb, true_vifi, IGMPMSG_WRONGVIF);
		}
		goto dont_forward;
	}
forward:
	mrt->vif_table[vif].pkt_in++;
	mrt->vif_table[vif].bytes_in += skb->len;

	if (cache->mfc_origin == 0 && cache->mfc_mcastgrp == 0) {
		/* (*,*): only towards the parent, and never back where it came from. */
		if (true_vifi >= 0 && true_vifi != cache->mfc_parent &&
		    ip_hdr(skb)->ttl > cache->mfc_un.res.ttls[cache->mfc_parent]) {
			psend = cache->mfc_parent;
			goto last_forward;
		}
		goto dont_forward;
	}
	// psend trails one step behind: a clone is sent to an output only when another one turns up.
	// For outputs 3, 1 and 0, clones go to 3 and 1 and the last one can take the packet itself,
	// which saves a copy.
	for (int ct = cache->mfc_un.res.maxvif - 1; ct >= cache->mfc_un.res.minvif; ct--) {
		// An entry with a source relies on the parent check above. A wildcard entry may take
		// packets from several interfaces, so the arrival interface must be left out here, or the
		// packet would go back where it came from.
		if ((cache->mfc_origin != 0 || ct != true_vifi) && ip_hdr(skb)->ttl > cache->mfc_un.res.ttls[ct]) {
			if (psend != -1) {
				struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

				if (skb2)
					ipmr_queue_xmit(net, mrt, skb2, cache, psend);
			}
			psend = ct;
		}
	}
last_forward:
	if (psend != -1) {
		// The caller still has to deliver a local packet, so even the last output gets a clone.
		// Otherwise the packet itself is sent and must not be freed after that.
		if (local) {
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

			if (skb2)
				ipmr_queue_xmit(net, mrt, skb2, cache, psend);
		} else {
			ipmr_queue_xmit(net, mrt, skb, cache, psend);
			return;
		}
	}
dont_forward:
	if (!local)
		kfree_skb(skb);
}

/* ---- PIM register receive ---- */

/* Unwraps the packet inside a register as if the register device had received it. */
bool __pim_rcv(struct mr_table *mrt, struct sk_buff *skb, unsigned int pimlen)
{
	struct net_device *reg_dev = nullptr;
	auto *encap = reinterpret_cast<struct iphdr *>(skb_transport_header(skb) + pimlen);

	// Checks the inner header before anything is changed: a multicast destination and a length
	// that fits in the packet. With 128 bytes and an 8-byte header, tot_len may be at most 120. On
	// false the packet remains the caller's to free.
	if (!ipv4_is_multicast(encap->daddr) || encap->tot_len == 0 ||
	    __builtin_bswap16(encap->tot_len) + pimlen > skb->len)
		return false;
	{
		MrtReadGuard g;
		if (mrt->mroute_reg_vif_num >= 0)
			reg_dev = mrt->vif_table[mrt->mroute_reg_vif_num].dev;
		// The reference keeps the device alive after the lock is dropped, until the packet has
		// been handed to netif_rx.
		if (reg_dev)
			dev_hold(reg_dev);
	}
	if (!reg_dev)
		return false;
	skb->mac_header = skb->network_header;
	// Drops everything up to the inner IP header, which then becomes the network header, so that
	// the receive path sees an ordinary IPv4 packet.
	skb_pull(skb, (unsigned int)((u8 *)encap - skb->data));
	skb_reset_network_header(skb);
	skb->protocol = __builtin_bswap16(ETH_P_IP);
	// A checksum result from the hardware covered the outer packet, so the inner one must be
	// verified in software.
	skb->ip_summed = CHECKSUM_NONE;
	reg_dev->stats.rx_bytes += skb->len;
	reg_dev->stats.rx_packets++;
	skb->dev = reg_dev;
	/* A layer-4 flow hash is kept for the inner packet; any other hash is cleared. */
	if (!skb->l4_hash)
		skb_clear_hash(skb);
	skb->queue_mapping = 0;
	/* The packet stays in its namespace: route, security path and the like go, the mark stays. */
	skb_scrub_packet(skb, false);
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	netif_rx(skb);
	dev_put(reg_dev);
	return true;
}

int pim_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct pimreghdr *pim;
	struct mr_table *mrt;

	// Makes the 8-byte register header and the 20-byte inner IP header readable in one piece;
	// __pim_rcv reads both without a check of its own.
	if (!pskb_may_pull(skb, sizeof(*pim) + sizeof(struct iphdr)))
		goto drop;
	pim = reinterpret_cast<struct pimreghdr *>(skb_transport_header(skb));
	// Null registers carry no data to forward. The checksum is accepted over the 8-byte header
	// alone or over the whole packet; only a packet that fails both is dropped.
	if (pim->type != PIM_V2_REGISTER || (pim->flags & __builtin_bswap32(PIM_NULL_REGISTER)) ||
	    (csum_fold(skb_checksum(skb, 0, sizeof(*pim), 0)) != 0 && csum_fold(skb_checksum(skb, 0, skb->len, 0)) != 0))
		goto drop;
	mrt = ipmr_rt_fib_lookup(net, skb);
	if (IS_ERR(mrt))
		goto drop;
	if (!__pim_rcv(mrt, skb, sizeof(*pim)))
		goto drop;
	return 0;
drop:
	kfree_skb(skb);
	// 0 after a drop as well: the packet has been used up either way, and the protocol layer has
	// nothing more to do with it.
	return 0;
}

constinit const struct net_protocol pim_protocol = {
	.handler = pim_rcv,
	.netns_ok = 1,
};

/* ---- /proc ---- */

int ipmr_vif_seq_show(struct seq_file *seq, void *)
{
	struct mr_table *mrt = ipmr_get_table(seq_file_single_net(seq), RT_TABLE_MR_DEFAULT);

	seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
	if (!mrt)
		return 0;
	MrtReadGuard g;
	for (int i = 0; i < mrt->maxvif; i++) {
		const struct vif_device *v = &mrt->vif_table[i];

		if (!v->dev)
			continue;
		seq_printf(seq, "%2d %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", i, v->dev->name, v->bytes_in,
			   v->pkt_in, v->bytes_out, v->pkt_out, v->flags, v->local, v->remote);
	}
	return 0;
}

void ipmr_mfc_seq_line(struct seq_file *seq, const struct mr_table *mrt, const struct mfc_cache *c, bool resolved)
{
	// The parent is printed as a signed short, so the 65535 of an unresolved entry shows as -1.
	seq_printf(seq, "%08X %08X %-3hd", c->mfc_mcastgrp, c->mfc_origin, (short)c->mfc_parent);
	if (resolved) {
		seq_printf(seq, " %8lu %8lu %8lu", c->mfc_un.res.pkt, c->mfc_un.res.bytes, c->mfc_un.res.wrong_if);
		// The unused slots in the range are skipped, so the list holds just the live outputs, each
		// as interface and threshold.
		for (int n = c->mfc_un.res.minvif; n < c->mfc_un.res.maxvif; n++)
			if (vif_exists(mrt, n) && c->mfc_un.res.ttls[n] < 255)
				seq_printf(seq, " %2d:%-3d", n, c->mfc_un.res.ttls[n]);
	} else {
		seq_printf(seq, " %8lu %8lu %8lu", 0UL, 0UL, 0UL);
	}
	seq_putc(seq, '\n');
}

int ipmr_mfc_seq_show(struct seq_file *seq, void *)
{
	struct mr_table *mrt = ipmr_get_table(seq_file_single_net(seq), RT_TABLE_MR_DEFAULT);
	struct mfc_cache *c;

	seq_puts(seq, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
	if (!mrt)
		return 0;
	rcu_read_lock();
	for (auto &line : mrt->mfc_cache_array)
		list_for_each_entry_rcu(c, &line, list)
			ipmr_mfc_seq_line(seq, mrt, c, true);
	rcu_read_unlock();
	// Unresolved entries come after the resolved ones. Their union holds a packet queue instead of
	// counters, which is why the line function must be told the kind.
	spin_lock_bh(&mfc_unres_lock);
	list_for_each_entry(c, &mrt->mfc_unres_queue, list)
		ipmr_mfc_seq_line(seq, mrt, c, false);
	spin_unlock_bh(&mfc_unres_lock);
	return 0;
}

int ipmr_vif_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, ipmr_vif_seq_show);
}

int ipmr_mfc_open(struct inode *inode, struct file *file)
{
	return single_open_net(inode, file, ipmr_mfc_seq_show);
}

constinit const struct file_operations ipmr_vif_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ipmr_vif_open,
	.release = single_release_net,
};

constinit const struct file_operations ipmr_mfc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ipmr_mfc_open,
	.release = single_release_net,
};

} // namespace

/* ---- the daemon's socket ---- */

struct mr_table *ipmr_get_table(struct net *net, u32 id)
{
	struct mr_table *mrt;

	// The caller must hold the rtnl lock or be in an RCU read section, both for the walk and for
	// as long as it uses the table.
	list_for_each_entry_rcu(mrt, &net->ipv4.mr_tables, list)
		if (mrt->id == id)
			return mrt;
	return nullptr;
}
EXPORT_SYMBOL(ipmr_get_table);

namespace {

/* The daemon socket leaves: everything it made goes, what others made stays. */
void mrtsock_destruct(struct sock *sk)
{
	struct net *net = sock_net(sk);
	struct mr_table *mrt;

	RtnlGuard rtnl;
	// The socket is compared with each table's daemon, since ipmr_table alone does not show
	// whether it ever attached.
	list_for_each_entry(mrt, &net->ipv4.mr_tables, list) {
		if (sk != rtnl_dereference(mrt->mroute_sk))
			continue;
		IPV4_DEVCONF_ALL(net, MC_FORWARDING)--;
		inet_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all);
		// Cleared before the cleanup, so that reports made from now on find no daemon and fail at
		// once.
		RCU_INIT_POINTER(mrt->mroute_sk, nullptr);
		mroute_clean_tables(mrt, false);
	}
}

inline u32 raw_table_id(const struct sock *sk)
{
	u32 id = raw_sk(sk)->ipmr_table;

	// A socket that never chose a table holds 0 and works on the default one.
	return id ? id : RT_TABLE_MR_DEFAULT;
}

inline bool is_mroute_socket_kind(const struct sock *sk)
{
	return sk->sk_type == SOCK_RAW && inet_sk(sk)->inet_num == IPPROTO_IGMP;
}

int ip_mroute_setsockopt_locked(struct sock *sk, int optname, char __user *optval, unsigned int optlen,
				bool *rtnl_held)
{
	struct net *net = sock_net(sk);
	struct mr_table *mrt;
	struct vifctl vif;
	struct mfcctl mfc;
	int val, ret = 0;

	if (!is_mroute_socket_kind(sk))
		return -EOPNOTSUPP;
	mrt = ipmr_get_table(net, raw_table_id(sk));
	if (!mrt)
		return -ENOENT;
	// Beyond permission, this decides ownership: what the attached daemon adds goes when it
	// leaves, and what another privileged socket adds is marked static and stays.
	const bool is_daemon = sk == rtnl_dereference(mrt->mroute_sk);
	if (optname != MRT_INIT && !is_daemon && !ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EACCES;

	switch (optname) {
	case MRT_INIT:
		if (optlen != sizeof(int))
			return -EINVAL;
		// One daemon per table; a second one gets -EADDRINUSE until the first has left.
		if (rtnl_dereference(mrt->mroute_sk))
			return -EADDRINUSE;
		// Joins the router-alert receivers and names mrtsock_destruct as the cleanup for when the
		// socket leaves. The table is attached only if this worked, so no daemon exists without
		// its cleanup.
		ret = ip_ra_control(sk, 1, mrtsock_destruct);
		if (ret == 0) {
			rcu_assign_pointer(mrt->mroute_sk, sk);
			IPV4_DEVCONF_ALL(net, MC_FORWARDING)++;
			inet_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL,
						    net->ipv4.devconf_all);
		}
		return ret;
	case MRT_DONE:
		if (!is_daemon)
			return -EACCES;
		/* The destructor takes the rtnl lock itself. */
		rtnl_unlock();
		*rtnl_held = false;
		return ip_ra_control(sk, 0, nullptr);
	case MRT_ADD_VIF:
	case MRT_DEL_VIF:
		if (optlen != sizeof(vif))
			return -EINVAL;
		if (copy_from_user(&vif, optval, sizeof(vif)))
			return -EFAULT;
		// vif_add indexes vif_table with this number and has no check of its own, so it must stay
		// in front of that call.
		if (vif.vifc_vifi >= MAXVIFS)
			return -ENFILE;
		if (optname == MRT_ADD_VIF)
			return vif_add(net, mrt, &vif, is_daemon);
		return vif_delete(mrt, vif.vifc_vifi, false, nullptr);
	case MRT_ADD_MFC:
	case MRT_DEL_MFC:
	case MRT_ADD_MFC_PROXY:
	case MRT_DEL_MFC_PROXY: {
		if (optlen != sizeof(mfc))
			return -EINVAL;
		if (copy_from_user(&mfc, optval, sizeof(mfc)))
			return -EFAULT;
		// The proxy options match an entry by its parent as well, which lets several (*,*) entries
		// live side by side, one per parent. The plain options ignore the parent.
		const int parent = (optname == MRT_ADD_MFC_PROXY || optname == MRT_DEL_MFC_PROXY) ? mfc.mfcc_parent : -1;
		if (optname == MRT_DEL_MFC || optname == MRT_DEL_MFC_PROXY)
			return ipmr_mfc_delete(mrt, &mfc, parent);
		return ipmr_mfc_add(net, mrt, &mfc, is_daemon, parent);
	}
	case MRT_ASSERT:
		if (optlen != sizeof(val))
			return -EINVAL;
		if (get_user(val, reinterpret_cast<int __user *>(optval)))
			return -EFAULT;
		mrt->mroute_do_assert = val != 0;
		return 0;
	case MRT_PIM: {
		if (optlen != sizeof(val))
			return -EINVAL;
		if (get_user(val, reinterpret_cast<int __user *>(optval)))
			return -EFAULT;
		const bool on = val != 0;
		// PIM mode switches asserts along with it, but only when it really changes: setting the
		// same value again keeps a separate MRT_ASSERT choice.
		if (on != mrt->mroute_do_pim) {
			mrt->mroute_do_pim = on;
			mrt->mroute_do_assert = on;
		}
		return 0;
	}
	case MRT_TABLE: {
		u32 uval;

		if (optlen != sizeof(uval))
			return -EINVAL;
		if (get_user(uval, reinterpret_cast<u32 __user *>(optval)))
			return -EFAULT;
		// An attached daemon can't change its table, or its later options would act on a table
		// that it is not attached to.
		if (is_daemon)
			return -EBUSY;
		if (uval >= MRT_TABLE_LIMIT)
			return -EINVAL;
		struct mr_table *t = ipmr_new_table(net, uval);
		if (IS_ERR(t))
			return (int)PTR_ERR(t);
		raw_sk(sk)->ipmr_table = uval;
		return 0;
	}
	default:
		return -ENOPROTOOPT;
	}
}

/* ---- route messages ---- */

int __ipmr_fill_mroute(const struct mr_table *mrt, struct sk_buff *skb, const struct mfc_cache *c,
		       struct rtmsg *rtm)
{
	/* An unresolved entry has no interfaces yet. */
	if (c->mfc_parent >= MAXVIFS)
		return -ENOENT;
	// The parent slot may have been emptied since the entry was made; the message then goes out
	// without an input interface. mrt_lock or the rtnl lock keeps the slots steady for this code.
	if (vif_exists(mrt, c->mfc_parent) &&
	    nla_put_u32(skb, RTA_IIF, (u32)mrt->vif_table[c->mfc_parent].dev->ifindex) < 0)
		return -EMSGSIZE;
	/* Next hops are a plain list, not nested attributes: no nested flag on the type. */
	auto *mp_attr = reinterpret_cast<struct nlattr *>(skb_tail_pointer(skb));
	if (nla_put(skb, RTA_MULTIPATH, 0, nullptr) < 0)
		return -EMSGSIZE;
	for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
		if (vif_exists(mrt, ct) && c->mfc_un.res.ttls[ct] < 255) {
			auto *nhp = static_cast<struct mfc_nexthop *>(nla_reserve_nohdr(skb, sizeof(struct mfc_nexthop)));
			if (!nhp)
				return -EMSGSIZE;
			nhp->rtnh_flags = 0;
			nhp->rtnh_hops = c->mfc_un.res.ttls[ct];
			nhp->rtnh_ifindex = mrt->vif_table[ct].dev->ifindex;
			nhp->rtnh_len = sizeof(*nhp);
		}
	}
	// The next hops were appended without headers of their own, so the attribute, written with
	// length 0, gets its real length once the last one is in.
	mp_attr->nla_len = (u16)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(mp_attr));
	struct rta_mfc_stats mfcs = {};
	mfcs.mfcs_packets = c->mfc_un.res.pkt;
	mfcs.mfcs_bytes = c->mfc_un.res.bytes;
	mfcs.mfcs_wrong_if = c->mfc_un.res.wrong_if;
	// The entry may be used between the reading of its stamp and of jiffies. An age that would be
	// negative is shown as 0 instead of a huge number.
	u64 lastuse = time_after_eq(jiffies, c->mfc_un.res.lastuse) ? jiffies - c->mfc_un.res.lastuse : 0;
	u64 expires = (u64)jiffies_to_clock_t((unsigned long)lastuse);
	if (nla_put_64bit(skb, RTA_MFC_STATS, sizeof(mfcs), &mfcs, RTA_PAD) ||
	    nla_put_64bit(skb, RTA_EXPIRES, sizeof(expires), &expires, RTA_PAD))
		return -EMSGSIZE;
	rtm->rtm_type = RTN_MULTICAST;
	return 1;
}

int ipmr_fill_mroute(const struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
		     const struct mfc_cache *c, int cmd, int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(struct rtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	rtm->rtm_family = RTNL_FAMILY_IPMR;
	rtm->rtm_dst_len = 32;
	rtm->rtm_src_len = 32;
	rtm->rtm_tos = 0;
	// The field has one byte, so table 300 shows as 44 here. RTA_TABLE below carries the full
	// number.
	rtm->rtm_table = (u8)mrt->id;
	rtm->rtm_type = RTN_MULTICAST;
	rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	rtm->rtm_protocol = (c->mfc_flags & MFC_STATIC) ? ROUTE_PROTO_STATIC : ROUTE_PROTO_MROUTED;
	rtm->rtm_flags = 0;
	if (nla_put_u32(skb, RTA_TABLE, mrt->id) || nla_put(skb, RTA_SRC, 4, &c->mfc_origin) ||
	    nla_put(skb, RTA_DST, 4, &c->mfc_mcastgrp))
		goto nla_put_failure;
	{
		int err = __ipmr_fill_mroute(mrt, skb, c, rtm);
		// -ENOENT only says that the entry is unresolved. Its message is still valid and carries
		// the two addresses and the table, without interfaces or counters.
		if (err < 0 && err != -ENOENT)
			goto nla_put_failure;
	}
	nlmsg_end(skb, nlh);
	return 0;
nla_put_failure:
	// Takes the half-written message out again, so a dump can send the messages that fit and
	// continue with this one in the next buffer.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

size_t mroute_msgsize(bool unresolved, int maxvif)
{
	// An upper bound for what ipmr_fill_mroute writes: 12 bytes of rtmsg and three 8-byte
	// attributes make 36 for an unresolved entry. The zero-sized attributes below leave room for
	// the next-hop header and the 64-bit padding.
	size_t len = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) + nla_total_size(4) + nla_total_size(4);

	if (!unresolved)
		len += nla_total_size(4) + nla_total_size(0) + (size_t)maxvif * NLA_ALIGN(sizeof(struct mfc_nexthop)) +
		       nla_total_size(0) + nla_total_size((int)sizeof(struct rta_mfc_stats)) + nla_total_size(0) + nla_total_size(8);
	return len;
}

} // namespace

/*
 * The multicast part of a route query's answer for an input route: the
 * entry's interfaces and counters (1), or, with no entry yet, the query
 * held until one is resolved or the unresolved entry lapses (0: answered
 * later). nowait gives -EAGAIN instead of holding it.
 */
int ipmr_get_route(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr, struct rtmsg *rtm, int nowait,
		   u32 portid)
{
	struct mr_table *mrt = ipmr_get_table(net, RT_TABLE_MR_DEFAULT);
	struct mfc_cache *cache;
	int err;

	if (!mrt)
		return -ENOENT;
	rcu_read_lock();
	cache = ipmr_cache_find(mrt, saddr, daddr);
	if (!cache && skb->dev) {
		int vif = ipmr_find_vif(mrt, skb->dev);

		if (vif >= 0)
			cache = ipmr_cache_find_any(mrt, daddr, vif);
	}
	if (!cache) {
		struct net_device *dev = skb->dev;
		struct sk_buff *skb2;
		struct iphdr *iph;
		int vif = -1;

		// Nothing was resolved, and this caller can't be answered later, so it is told to try
		// again.
		if (nowait) {
			rcu_read_unlock();
			return -EAGAIN;
		}
		read_lock(&mrt_lock);
		if (dev)
			vif = ipmr_find_vif(mrt, dev);
		if (vif < 0) {
			read_unlock(&mrt_lock);
			rcu_read_unlock();
			return -ENODEV;
		}
		/* A copy of its own waits: the caller's buffer is not answered now. */
		skb2 = skb_copy(skb, GFP_ATOMIC);
		if (!skb2) {
			read_unlock(&mrt_lock);
			rcu_read_unlock();
			return -ENOMEM;
		}
		// The answer is sent from another context later, so the copy has to remember whom to reply
		// to.
		NETLINK_CB(skb2).portid = portid;
		skb_push(skb2, sizeof(struct iphdr));
		skb_reset_network_header(skb2);
		iph = ip_hdr(skb2);
		// The placeholder gives ipmr_cache_unresolved the two addresses it reads from any packet.
		// Version 0 can't occur in a real IPv4 header, so the query is told apart when the queue
		// is emptied.
		memset(iph, 0, sizeof(*iph));
		iph->ihl = sizeof(struct iphdr) >> 2;
		iph->saddr = saddr;
		iph->daddr = daddr;
		iph->version = 0;
		// The copy is used up by this call even when it fails, so the error path has nothing to
		// free.
		err = ipmr_cache_unresolved(mrt, vif, skb2);
		read_unlock(&mrt_lock);
		rcu_read_unlock();
		return err;
	}
	read_lock(&mrt_lock);
	err = __ipmr_fill_mroute(mrt, skb, cache, rtm);
	read_unlock(&mrt_lock);
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(ipmr_get_route);



namespace {

void mroute_netlink_event(struct mr_table *mrt, struct mfc_cache *mfc, int cmd)
{
	struct net *net = mrt->net;
	const bool unresolved = mfc->mfc_parent >= MAXVIFS;
	// Some callers hold mfc_unres_lock, so this must not sleep. maxvif is the largest number of
	// next hops that the message can hold.
	struct sk_buff *skb = nlmsg_new(mroute_msgsize(unresolved, mrt->maxvif), GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	err = ipmr_fill_mroute(mrt, skb, 0, 0, mfc, cmd, 0);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_IPV4_MROUTE, nullptr, GFP_ATOMIC);
	return;
errout:
	// Listeners can't see that an event is missing, so the error is set on their sockets as a sign
	// that their view is stale.
	rtnl_set_sk_err(net, RTNLGRP_IPV4_MROUTE, err);
}

int ipmr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct mr_table *mrt;
	struct mfc_cache *mfc;
	// A dump spans several calls. The three saved numbers are table, bucket and entry, and each
	// call skips up to that point: {0, 5, 2} resumes with the third entry of bucket 5 in the first
	// table.
	const unsigned int s_t = (unsigned int)cb->args[0];
	unsigned int s_h = (unsigned int)cb->args[1];
	unsigned int s_e = (unsigned int)cb->args[2];
	unsigned int t = 0, h = 0, e = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(mrt, &net->ipv4.mr_tables, list) {
		if (t < s_t)
			goto next_table;
		// The saved bucket applies to the table where the last call stopped; the tables after it
		// start at bucket 0.
		if (t > s_t)
			s_h = 0;
		for (h = s_h; h < MFC_LINES; h++) {
			list_for_each_entry_rcu(mfc, &mrt->mfc_cache_array[h], list) {
				if (e < s_e)
					goto next_entry;
				if (ipmr_fill_mroute(mrt, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, mfc,
						     RTM_NEWROUTE, NLM_F_MULTI) < 0)
					goto done;
next_entry:
				e++;
			}
			// Likewise, the saved entry number applies to the first bucket visited, so it is
			// cleared once that bucket is done. If the saved bucket is MFC_LINES the loop doesn't
			// run, and s_e stays for the unresolved queue.
			e = s_e = 0;
		}
		/* The unresolved entries come last in a table, as bucket MFC_LINES. */
		spin_lock_bh(&mfc_unres_lock);
		list_for_each_entry(mfc, &mrt->mfc_unres_queue, list) {
			if (e < s_e)
				goto next_entry2;
			if (ipmr_fill_mroute(mrt, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, mfc, RTM_NEWROUTE,
					     NLM_F_MULTI) < 0) {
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
	// When everything has been sent, t equals the number of tables. The next call skips them all
	// and returns an empty buffer, which ends the dump.
	rcu_read_unlock();
	cb->args[2] = e;
	cb->args[1] = h;
	cb->args[0] = t;
	return (int)skb->len;
}

constinit const struct nla_policy rtm_ipmr_policy[RTA_MAX + 1] = {
	[RTA_UNSPEC] = {},
	[RTA_DST] = { .type = NLA_U32, .len = 0 },
	[RTA_SRC] = { .type = NLA_U32, .len = 0 },
	[RTA_IIF] = { .type = NLA_U32, .len = 0 },
	[RTA_OIF] = {},
	[RTA_GATEWAY] = {},
	[RTA_PRIORITY] = {},
	[RTA_PREFSRC] = {},
	[RTA_METRICS] = {},
	[RTA_MULTIPATH] = { .type = 0, .len = sizeof(struct mfc_nexthop) },
	[RTA_PROTOINFO] = {},
	[RTA_FLOW] = {},
	[RTA_CACHEINFO] = {},
	[RTA_SESSION] = {},
	[RTA_MP_ALGO] = {},
	[RTA_TABLE] = { .type = NLA_U32, .len = 0 },
};

/* Thresholds from the next hops' hop counts, in order; at most 31 are taken. */
int ipmr_nla_get_ttls(const struct nlattr *nla, struct mfcctl *mfcc)
{
	int rem = nla_len(nla), vifi = 0;
	const u8 *p = static_cast<const u8 *>(nla_data(nla));

	while (rem >= (int)sizeof(struct mfc_nexthop)) {
		const auto *rtnh = reinterpret_cast<const struct mfc_nexthop *>(p);

		if (rtnh->rtnh_len < sizeof(*rtnh) || rtnh->rtnh_len > rem)
			break;
		// A next hop's position is its interface number: hop counts 0, 1, 5 set thresholds for
		// interfaces 0, 1 and 2. The ifindex field is not looked at, so unused interfaces need a
		// place holder.
		mfcc->mfcc_ttls[vifi] = rtnh->rtnh_hops;
		/* The 32nd next hop fills the array; its own bytes still count as unread, so it is refused. */
		if (++vifi == MAXVIFS)
			return -EINVAL;
		// The length is rounded up to 4 bytes, as the next record starts aligned: 8 stays 8 and 9
		// becomes 12.
		const int step = (int)((rtnh->rtnh_len + 3U) & ~3U);
		p += step;
		rem -= step;
	}
	// Leftover bytes mean a cut-off or malformed record, and the whole request is refused.
	return rem > 0 ? -EINVAL : 0;
}

int rtm_to_ipmr_mfcc(struct net *net, struct nlmsghdr *nlh, struct mfcctl *mfcc, bool *mrtsock,
		     struct mr_table **mrtret)
{
	struct nlattr *tb[RTA_MAX + 1];
	struct net_device *dev = nullptr;
	u32 tblid = RT_TABLE_MR_DEFAULT;
	int ret = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipmr_policy);

	if (ret < 0)
		return ret;
	const auto *rtm = static_cast<const struct rtmsg *>(nlmsg_data(nlh));
	if (rtm->rtm_family != RTNL_FAMILY_IPMR || rtm->rtm_dst_len != 32 || rtm->rtm_type != RTN_MULTICAST ||
	    rtm->rtm_scope != RT_SCOPE_UNIVERSE || (rtm->rtm_protocol != ROUTE_PROTO_STATIC && rtm->rtm_protocol != ROUTE_PROTO_MROUTED))
		return -EINVAL;
	memset(mfcc, 0, sizeof(*mfcc));
	// Without a usable RTA_IIF the parent stays at 65535, which ipmr_mfc_add refuses with -ENFILE.
	// A device that is no interface of the table ends the same way, since ipmr_find_vif gives -1.
	mfcc->mfcc_parent = (vifi_t)-1;
	for (int attr = 0; attr <= RTA_MAX; attr++) {
		const struct nlattr *a = tb[attr];

		if (!a)
			continue;
		switch (attr) {
		case RTA_SRC:
			memcpy(&mfcc->mfcc_origin.s_addr, nla_data(a), 4);
			break;
		case RTA_DST:
			memcpy(&mfcc->mfcc_mcastgrp.s_addr, nla_data(a), 4);
			break;
		case RTA_IIF:
			dev = __dev_get_by_index(net, (int)nla_get_u32(a));
			if (!dev)
				return -ENODEV;
			break;
		case RTA_MULTIPATH:
			if (ipmr_nla_get_ttls(a, mfcc) < 0)
				return -EINVAL;
			break;
		case RTA_PREFSRC:
			// The presence of this attribute, not its value, asks for a match by parent. The 1 is
			// returned to ipmr_rtm_route, which treats it like the proxy socket options.
			ret = 1;
			break;
		case RTA_TABLE:
			tblid = nla_get_u32(a);
			break;
		default:
			break;
		}
	}
	// The table must exist already; a route message does not create one as MRT_TABLE does.
	struct mr_table *mrt = ipmr_get_table(net, tblid);
	if (!mrt)
		return -ENOENT;
	*mrtret = mrt;
	*mrtsock = rtm->rtm_protocol == ROUTE_PROTO_MROUTED;
	// Resolved only after the loop, because the table may be named by an attribute that comes
	// after the interface.
	if (dev)
		mfcc->mfcc_parent = (vifi_t)ipmr_find_vif(mrt, dev);
	return ret;
}

int ipmr_rtm_route(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct mr_table *mrt = nullptr;
	struct mfcctl mfcc;
	bool mrtsock = false;
	int parent;

	int ret = rtm_to_ipmr_mfcc(net, nlh, &mfcc, &mrtsock, &mrt);
	if (ret < 0)
		return ret;
	// -1 matches any parent, as the plain socket options do.
	parent = ret ? mfcc.mfcc_parent : -1;
	if (nlh->nlmsg_type == RTM_NEWROUTE)
		return ipmr_mfc_add(net, mrt, &mfcc, mrtsock, parent);
	return ipmr_mfc_delete(mrt, &mfcc, parent);
}

/* ---- namespaces ---- */

/* The rule set, table 253 and the one rule that leads there. */
int ipmr_rules_init(struct net *net)
{
	// Done first, so that the list can be walked even if a later step fails.
	INIT_LIST_HEAD(&net->ipv4.mr_tables);
	struct fib_rules_ops *ops = fib_rules_register(&ipmr_rules_ops_template, net);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	// Taken after the rules are registered, since the table list and the default rule must change
	// under it. The guard covers the error paths below as well.
	RtnlGuard rtnl;
	struct mr_table *mrt = ipmr_new_table(net, RT_TABLE_MR_DEFAULT);
	if (IS_ERR(mrt)) {
		fib_rules_unregister(ops);
		return (int)PTR_ERR(mrt);
	}
	int err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_MR_DEFAULT, 0);
	if (err < 0) {
		// Undone in reverse order: the table is unlinked before it is freed, and the rule set goes
		// last.
		list_del_rcu(&mrt->list);
		ipmr_free_table(mrt);
		fib_rules_unregister(ops);
		return err;
	}
	net->ipv4.mr_rules_ops = ops;
	return 0;
}

void ipmr_rules_exit(struct net *net)
{
	struct mr_table *mrt, *next;

	RtnlGuard rtnl;
	// The safe form of the loop is needed because each table is freed while the list is being
	// walked.
	list_for_each_entry_safe(mrt, next, &net->ipv4.mr_tables, list) {
		list_del_rcu(&mrt->list);
		ipmr_free_table(mrt);
	}
	fib_rules_unregister(net->ipv4.mr_rules_ops);
	net->ipv4.mr_rules_ops = nullptr;
}

int ipmr_net_init(struct net *net)
{
	int err = ipmr_rules_init(net);
	if (err < 0)
		return err;
	if (!proc_create("ip_mr_vif", 0444, net->proc_net, &ipmr_vif_fops))
		goto fail;
	if (!proc_create("ip_mr_cache", 0444, net->proc_net, &ipmr_mfc_fops)) {
		remove_proc_entry("ip_mr_vif", net->proc_net);
		goto fail;
	}
	return 0;
// The rules and tables were already set up, so a failure to create a /proc file has to take them
// down again.
fail:
	ipmr_rules_exit(net);
	return -ENOMEM;
}

void ipmr_net_exit(struct net *net)
{
	// The files go first, so no reader can start on tables that are about to be freed.
	remove_proc_entry("ip_mr_cache", net->proc_net);
	remove_proc_entry("ip_mr_vif", net->proc_net);
	ipmr_rules_exit(net);
}

constinit struct pernet_operations ipmr_net_ops = {
	.init = ipmr_net_init,
	.exit = ipmr_net_exit,
};

} // namespace

int ip_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen)
{
	bool rtnl_held = true;

	rtnl_lock();
	// MRT_DONE gives the lock up on its own and reports it through the flag; unlocking a second
	// time here would release a lock this thread doesn't hold.
	int ret = ip_mroute_setsockopt_locked(sk, optname, optval, optlen, &rtnl_held);
	if (rtnl_held)
		rtnl_unlock();
	return ret;
}
EXPORT_SYMBOL(ip_mroute_setsockopt);

int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	struct mr_table *mrt;
	int olr, val;

	if (!is_mroute_socket_kind(sk))
		return -EOPNOTSUPP;
	rcu_read_lock();
	mrt = ipmr_get_table(sock_net(sk), raw_table_id(sk));
	if (!mrt) {
		rcu_read_unlock();
		return -ENOENT;
	}
	switch (optname) {
	case MRT_VERSION:
		val = MRT_VERSION_NUMBER;
		break;
	case MRT_ASSERT:
		val = mrt->mroute_do_assert;
		break;
	case MRT_PIM:
		val = mrt->mroute_do_pim;
		break;
	default:
		rcu_read_unlock();
		return -ENOPROTOOPT;
	}
	// The value is already copied into val, so the read section can end before the user copies,
	// which may sleep.
	rcu_read_unlock();
	if (get_user(olr, optlen))
		return -EFAULT;
	// At most four bytes are returned. A caller that offers 2 gets 2, and the length actually used
	// is written back before the value.
	unsigned int len = (unsigned int)olr < sizeof(int) ? (unsigned int)olr : sizeof(int);
	if (put_user((int)len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, len))
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(ip_mroute_getsockopt);

namespace {

/* The counters behind both forms of the requests. */
int ipmr_vif_counters(struct sock *sk, vifi_t vifi, unsigned long out[4])
{
	struct mr_table *mrt = ipmr_get_table(sock_net(sk), raw_table_id(sk));

	if (!mrt)
		return -ENOENT;
	// Keeps the index inside vif_table; a free slot below maxvif is caught separately under the
	// lock.
	if (vifi >= mrt->maxvif)
		return -EINVAL;
	MrtReadGuard g;
	const struct vif_device *v = &mrt->vif_table[vifi];
	if (!v->dev)
		return -EADDRNOTAVAIL;
	// Both request forms rely on this order: packets in, packets out, bytes in, bytes out.
	out[0] = v->pkt_in;
	out[1] = v->pkt_out;
	out[2] = v->bytes_in;
	out[3] = v->bytes_out;
	return 0;
}

int ipmr_sg_counters(struct sock *sk, __be32 src, __be32 grp, unsigned long out[3])
{
	struct mr_table *mrt = ipmr_get_table(sock_net(sk), raw_table_id(sk));

	if (!mrt)
		return -ENOENT;
	rcu_read_lock();
	// Only an exact (source, group) pair is found. Traffic that a wildcard entry forwards is not
	// reported here.
	struct mfc_cache *c = ipmr_cache_find(mrt, src, grp);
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

} // namespace

int ipmr_ioctl(struct sock *sk, int cmd, void __user *arg)
{
	unsigned long cnt[4];
	int err;

	if (!ipmr_get_table(sock_net(sk), raw_table_id(sk)))
		return -ENOENT;
	switch (cmd) {
	case SIOCGETVIFCNT: {
		struct sioc_vif_req vr;

		// The request is read in full first, since it carries the interface number and is then
		// sent back with the counters filled in.
		if (copy_from_user(&vr, arg, sizeof(vr)))
			return -EFAULT;
		err = ipmr_vif_counters(sk, vr.vifi, cnt);
		if (err)
			return err;
		vr.icount = cnt[0];
		vr.ocount = cnt[1];
		vr.ibytes = cnt[2];
		vr.obytes = cnt[3];
		return copy_to_user(arg, &vr, sizeof(vr)) ? -EFAULT : 0;
	}
	case SIOCGETSGCNT: {
		struct sioc_sg_req sr;

		if (copy_from_user(&sr, arg, sizeof(sr)))
			return -EFAULT;
		err = ipmr_sg_counters(sk, sr.src.s_addr, sr.grp.s_addr, cnt);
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
EXPORT_SYMBOL(ipmr_ioctl);

int ipmr_compat_ioctl(struct sock *sk, unsigned int cmd, void __user *arg)
{
	unsigned long cnt[4];
	int err;

	if (!ipmr_get_table(sock_net(sk), raw_table_id(sk)))
		return -ENOENT;
	switch (cmd) {
	case SIOCGETVIFCNT: {
		struct compat_sioc_vif_req vr;

		if (copy_from_user(&vr, arg, sizeof(vr)))
			return -EFAULT;
		err = ipmr_vif_counters(sk, vr.vifi, cnt);
		if (err)
			return err;
		// The 32-bit form keeps the low half of a counter, so 4294967301 is reported as 5 and a
		// reader must expect it to wrap.
		vr.icount = (u32)cnt[0];
		vr.ocount = (u32)cnt[1];
		vr.ibytes = (u32)cnt[2];
		vr.obytes = (u32)cnt[3];
		return copy_to_user(arg, &vr, sizeof(vr)) ? -EFAULT : 0;
	}
	case SIOCGETSGCNT: {
		struct compat_sioc_sg_req sr;

		if (copy_from_user(&sr, arg, sizeof(sr)))
			return -EFAULT;
		err = ipmr_sg_counters(sk, sr.src.s_addr, sr.grp.s_addr, cnt);
		if (err)
			return err;
		sr.pktcnt = (u32)cnt[0];
		sr.bytecnt = (u32)cnt[1];
		sr.wrong_if = (u32)cnt[2];
		return copy_to_user(arg, &sr, sizeof(sr)) ? -EFAULT : 0;
	}
	default:
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(ipmr_compat_ioctl);

/* ---- input ---- */

int ip_mr_input(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	// When local is set, this host has listeners too, and the packet must be both delivered and
	// forwarded. On every path skb is used up here.
	const bool local = skb_rtable(skb)->rt_flags & RTCF_LOCAL;
	struct mfc_cache *cache;
	struct mr_table *mrt;
	int ret = 0;

	/* A copy of a packet this host forwarded, looped back to its own listeners. */
	if (IPCB(skb)->flags & IPSKB_FORWARDED) {
		if (local)
			return ip_local_deliver(skb);
		kfree_skb(skb);
		return 0;
	}
	rcu_read_lock();
	mrt = ipmr_rt_fib_lookup(net, skb);
	if (IS_ERR(mrt)) {
		rcu_read_unlock();
		kfree_skb(skb);
		return (int)PTR_ERR(mrt);
	}
	if (!local) {
		// A router-alert packet goes to the sockets that asked for such packets. If none takes it,
		// it is forwarded like any other.
		if (IPCB(skb)->opt.router_alert) {
			if (ip_call_ra_chain(skb)) {
				rcu_read_unlock();
				return 0;
			}
		} else if (ip_hdr(skb)->protocol == IPPROTO_IGMP) {
			/* IGMP to a routed group (a PIM version 1 message among them) is the daemon's. */
			struct sock *mroute_sk = rcu_dereference(mrt->mroute_sk);

			if (mroute_sk) {
				/* No connection-tracking state is ever attached here, so there is none to drop. */
				bh_lock_sock(mroute_sk);
				raw_rcv(mroute_sk, skb);
				bh_unlock_sock(mroute_sk);
				rcu_read_unlock();
				return 0;
			}
		}
	}
	// The exact entry is tried first. The wildcards are tried only for packets from an interface
	// that belongs to the table.
	cache = ipmr_cache_find(mrt, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr);
	if (!cache) {
		int vif = ipmr_find_vif(mrt, skb->dev);

		if (vif >= 0)
			cache = ipmr_cache_find_any(mrt, ip_hdr(skb)->daddr, vif);
	}
	if (!cache) {
		if (local) {
			// Delivery uses the packet up, so the clone must be made before it; the clone then
			// waits for an entry in its place.
			struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

			ip_local_deliver(skb);
			if (!skb2) {
				rcu_read_unlock();
				return -ENOBUFS;
			}
			skb = skb2;
		}
		int vif;
		{
			// The interface is looked up again, now under the lock, so that its number still holds
			// while the packet is queued and reported.
			MrtReadGuard g;
			vif = ipmr_find_vif(mrt, skb->dev);
			if (vif >= 0)
				ret = ipmr_cache_unresolved(mrt, vif, skb);
		}
		rcu_read_unlock();
		// The unresolved queue took the packet if there was an interface. Otherwise it is still
		// ours and has to be freed.
		if (vif < 0) {
			kfree_skb(skb);
			return -ENODEV;
		}
		return ret;
	}
	{
		// ip_mr_forward needs this lock held and takes over the packet unless local is set; in
		// that case it sends clones and the packet is delivered below.
		MrtReadGuard g;
		ip_mr_forward(net, mrt, skb, cache, local);
	}
	rcu_read_unlock();
	if (local)
		return ip_local_deliver(skb);
	return 0;
}
EXPORT_SYMBOL(ip_mr_input);

int pim_rcv_v1(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct mr_table *mrt;

	if (!pskb_may_pull(skb, sizeof(struct igmphdr) + sizeof(struct iphdr)))
		goto drop;
	{
		const auto *pim = reinterpret_cast<const struct igmphdr *>(skb_transport_header(skb));

		mrt = ipmr_rt_fib_lookup(net, skb);
		if (IS_ERR(mrt))
			goto drop;
		// Version 1 travels inside IGMP, so the IGMP fields are read by position: the group field
		// holds the version and code the register type. It is accepted only while PIM mode is on.
		if (!mrt->mroute_do_pim || pim->group != __builtin_bswap32(PIM_V1_VERSION) || pim->code != PIM_V1_REGISTER)
			goto drop;
		if (!__pim_rcv(mrt, skb, sizeof(struct igmphdr)))
			goto drop;
	}
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(pim_rcv_v1);

int __init ip_mr_init(void)
{
	int err;

	// Created before anything can make an entry. SLAB_PANIC stops the boot if this fails, so the
	// result needs no check.
	mrt_cachep = kmem_cache_create("ip_mrt_cache", sizeof(struct mfc_cache), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				       nullptr);
	// Namespaces come before the notifier and the PIM handler, because both work on the tables
	// that ipmr_net_init sets up.
	err = register_pernet_subsys(&ipmr_net_ops);
	if (err)
		goto reg_pernet_fail;
	err = register_netdevice_notifier(&ip_mr_notifier);
	if (err)
		goto reg_notif_fail;
	if (inet_add_protocol(&pim_protocol, IPPROTO_PIM) < 0) {
		pr_err("%s: can't add PIM protocol\n", "ip_mr_init");
		err = -EAGAIN;
		goto add_proto_fail;
	}
	rtnl_register(RTNL_FAMILY_IPMR, RTM_GETROUTE, nullptr, ipmr_rtm_dumproute, nullptr);
	rtnl_register(RTNL_FAMILY_IPMR, RTM_NEWROUTE, ipmr_rtm_route, nullptr, nullptr);
	rtnl_register(RTNL_FAMILY_IPMR, RTM_DELROUTE, ipmr_rtm_route, nullptr, nullptr);
	return 0;
// Each label undoes the step before the one that failed and falls through to the earlier ones, so
// the order is the reverse of the setup.
add_proto_fail:
	unregister_netdevice_notifier(&ip_mr_notifier);
reg_notif_fail:
	unregister_pernet_subsys(&ipmr_net_ops);
reg_pernet_fail:
	kmem_cache_destroy(mrt_cachep);
	return err;
}
