/*
 * The FIB front end: the routing tables of each namespace, the lookup that
 * route resolution calls, address-type queries and source validation, the
 * route messages of routing netlink, and the routes that interface
 * addresses imply (local, broadcast and prefix routes), kept in step with
 * address and device events.
 */
#include <net/ip_fib.h>
#include <net/lwtunnel.h>
#include <net/arp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/l3mdev.h>
#include <varno/inetdevice.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/capability.h>
#include <varno/uaccess.h>
#include <uapi/varno/route.h>
#include <uapi/varno/sockios.h>
#include <varno/bottom_half.h>
#include <varno/skbuff.h>
#include <varno/trace_events_fib.h>

// Turns requests from three sources, routing netlink, the old route ioctls and address or device
// events, into a fib_config that ends in fib_table_insert or fib_table_delete on a table found by
// id in the namespace's hash. fib_main and fib_default are shortcuts into that hash, and
// fib_lookup uses them while there are no custom rules. Removal has two steps: the fib_sync_down
// functions mark what is lost, then fib_flush removes it from the tables and flushes the route
// cache. Changes run under RTNL and lookups under RCU. ip_fib_init has to run before any of this
// works.
DEFINE_TRACE(fib_validate_source);

/* A table id is read as 32 bits: a shorter RTA_TABLE is refused rather than read past its end. */
const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
	{},               /* RTA_UNSPEC */
	{ NLA_U32, 0 },   /* RTA_DST */
	{ NLA_U32, 0 },   /* RTA_SRC */
	{ NLA_U32, 0 },   /* RTA_IIF */
	{ NLA_U32, 0 },   /* RTA_OIF */
	{ NLA_U32, 0 },   /* RTA_GATEWAY */
	{ NLA_U32, 0 },   /* RTA_PRIORITY */
	{ NLA_U32, 0 },   /* RTA_PREFSRC */
	{ NLA_NESTED, 0 },/* RTA_METRICS */
	{ 0, 8 },         /* RTA_MULTIPATH */
	{},               /* RTA_PROTOINFO */
	{ NLA_U32, 0 },   /* RTA_FLOW */
	{},               /* RTA_CACHEINFO */
	{},               /* RTA_SESSION */
	{},               /* RTA_MP_ALGO */
	{ NLA_U32, 0 },   /* RTA_TABLE */
	{ NLA_U32, 0 },   /* RTA_MARK: read as 32 bits by route queries */
	{},               /* RTA_MFC_STATS */
	{},               /* RTA_VIA */
	{},               /* RTA_NEWDST */
	{},               /* RTA_PREF */
	{ NLA_U16, 0 },   /* RTA_ENCAP_TYPE */
	{ NLA_NESTED, 0 },/* RTA_ENCAP */
	{},               /* RTA_EXPIRES */
	{},               /* RTA_PAD */
};

namespace {

/* The table of dev's layer-3 master, 0 when it is in no master's domain (under RTNL). */
u32 l3mdev_table_of(const struct net_device *dev)
{
	rcu_read_lock();
	u32 tb_id = l3mdev_fib_table_rcu(dev);
	rcu_read_unlock();
	return tb_id;
}

// The config borrows from the message: fc_mx, fc_mp, fc_encap and fc_nlinfo.nlh point into it, so
// cfg must not be used once nlh is gone, and fc_mx must not be freed, unlike the one
// rtentry_to_fib_config builds.
int rtm_to_fib_config(struct net *net, struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_config *cfg)
{
	struct nlattr *tb[RTA_MAX + 1];
	struct rtmsg *rtm;
	int err;

	err = nlmsg_parse(nlh, sizeof(*rtm), tb, RTA_MAX, rtm_ipv4_policy);
	if (err < 0)
		return err;
	*cfg = {};
	rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_tos = rtm->rtm_tos;
	// The header field holds eight bits. RTA_TABLE is read later, in the loop, and replaces it, so
	// a table such as 1000 can only be named by the attribute.
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_scope = rtm->rtm_scope;
	cfg->fc_type = rtm->rtm_type;
	cfg->fc_flags = rtm->rtm_flags;
	cfg->fc_nlflags = nlh->nlmsg_flags;
	cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
	cfg->fc_nlinfo.nlh = nlh;
	cfg->fc_nlinfo.nl_net = net;
	if (cfg->fc_type > RTN_MAX)
		return -EINVAL;

	for (int i = 1; i <= RTA_MAX; i++) {
		struct nlattr *attr = tb[i];

		if (!attr)
			continue;
		switch (i) {
		case RTA_DST:
			cfg->fc_dst = nla_get_u32(attr);
			break;
		case RTA_OIF:
			cfg->fc_oif = (int)nla_get_u32(attr);
			break;
		case RTA_GATEWAY:
			cfg->fc_gw = nla_get_u32(attr);
			break;
		case RTA_PRIORITY:
			cfg->fc_priority = nla_get_u32(attr);
			break;
		case RTA_PREFSRC:
			cfg->fc_prefsrc = nla_get_u32(attr);
			break;
		case RTA_METRICS:
			cfg->fc_mx = static_cast<struct nlattr *>(nla_data(attr));
			cfg->fc_mx_len = nla_len(attr);
			break;
		case RTA_MULTIPATH:
			// The encapsulation types nested in the next hops are checked here, so a request with
			// a bad one ends before inet_rtm_newroute creates a table for it.
			err = lwtunnel_valid_encap_type_attr(static_cast<struct nlattr *>(nla_data(attr)), nla_len(attr));
			if (err < 0)
				return err;
			cfg->fc_mp = static_cast<struct rtnexthop *>(nla_data(attr));
			cfg->fc_mp_len = nla_len(attr);
			break;
		case RTA_FLOW:
			cfg->fc_flow = nla_get_u32(attr);
			break;
		case RTA_TABLE:
			cfg->fc_table = nla_get_u32(attr);
			break;
		case RTA_ENCAP:
			cfg->fc_encap = attr;
			break;
		case RTA_ENCAP_TYPE:
			cfg->fc_encap_type = nla_get_u16(attr);
			err = lwtunnel_valid_encap_type(cfg->fc_encap_type);
			if (err < 0)
				return err;
			break;
		default:
			break;
		}
	}
	return 0;
}

int inet_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct fib_config cfg;
	struct fib_table *tb;
	int err;

	err = rtm_to_fib_config(net, skb, nlh, &cfg);
	if (err < 0)
		return err;
	tb = fib_new_table(net, cfg.fc_table);
	if (!tb)
		return -ENOBUFS;
	return fib_table_insert(net, tb, &cfg);
}

int inet_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct fib_config cfg;
	struct fib_table *tb;
	int err;

	err = rtm_to_fib_config(net, skb, nlh, &cfg);
	if (err < 0)
		return err;
	// Unlike an insert, a delete must not create the table: a missing one means there is no such
	// route, reported as -ESRCH.
	tb = fib_get_table(net, cfg.fc_table);
	if (!tb)
		return -ESRCH;
	return fib_table_delete(net, tb, &cfg);
}

// The dump resumes across calls through cb->args: args[0] is the hash bucket, args[1] the position
// of the table in that bucket, and the rest belongs to fib_table_dump for its place inside the
// table. A request for cloned routes gets nothing from the tables.
int inet_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	unsigned int h, s_h;
	unsigned int e = 0, s_e;
	struct fib_table *tb;
	int dumped = 0, err = 0;

	if (nlmsg_len(cb->nlh) >= (int)sizeof(struct rtmsg) &&
	    (static_cast<struct rtmsg *>(nlmsg_data(cb->nlh))->rtm_flags & RTM_FLAG_CLONED))
		return (int)skb->len;
	s_h = (unsigned int)cb->args[0];
	s_e = (unsigned int)cb->args[1];

	rcu_read_lock();
	// s_e applies to the bucket the last call stopped in; it is cleared for the following ones,
	// whose tables would otherwise be skipped.
	for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
		e = 0;
		hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
			if (e < s_e)
				goto next;
			// Once a table has been finished in this call, its resume state must be wiped, or the
			// next table would start from a position that belongs to the one before.
			if (dumped)
				memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
			err = fib_table_dump(tb, skb, cb);
			if (err < 0) {
				// A full buffer is not a failure: what already fits is returned as a length, and
				// the saved h and e bring the next call back to this same table. The error itself
				// is returned only when nothing was written.
				if (likely(skb->len))
					goto out;
				goto out_err;
			}
			dumped = 1;
next:
			e++;
		}
	}
out:
	err = (int)skb->len;
out_err:
	rcu_read_unlock();
	cb->args[1] = e;
	cb->args[0] = h;
	return err;
}

/* Add or remove one route implied by an interface address. */
void fib_magic(int cmd, int type, __be32 dst, int dst_len, struct in_ifaddr *ifa)
{
	struct net *net = dev_net(ifa->ifa_dev->dev);
	struct fib_table *tb;
	struct fib_config cfg = {};

	cfg.fc_protocol = ROUTE_PROTO_KERNEL;
	cfg.fc_type = (u8)type;
	cfg.fc_dst = dst;
	cfg.fc_dst_len = (u8)dst_len;
	// The preferred source is part of what identifies the route. Callers pass the primary address
	// of the subnet, and a delete has to pass the same one as the insert did, or it describes
	// another route.
	cfg.fc_prefsrc = ifa->ifa_local;
	cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	cfg.fc_nlinfo.nl_net = net;
	/* A slave of a layer-3 master keeps its routes in the master's table. */
	cfg.fc_table = l3mdev_table_of(ifa->ifa_dev->dev);
	// Without a layer-3 master the prefix route goes to the main table, and the local and
	// broadcast routes to the local table. On a loopback device the prefix is added as RTN_LOCAL,
	// so it goes to the local table as well.
	if (!cfg.fc_table)
		cfg.fc_table = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
	cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;

	tb = fib_new_table(net, cfg.fc_table);
	if (!tb)
		return;
	if (cmd == RTM_NEWROUTE)
		fib_table_insert(net, tb, &cfg);
	else
		fib_table_delete(net, tb, &cfg);
}

// Marks the next hops that use dev, and walks the tables only if that affected a route. The route
// cache and the ARP entries of dev are dropped in either case.
void fib_disable_ip(struct net_device *dev, unsigned long event, bool force)
{
	if (fib_sync_down_dev(dev, event, force))
		fib_flush(dev_net(dev));
	rt_cache_flush(dev_net(dev));
	arp_ifdown(dev);
}

int fib_inetaddr_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct in_ifaddr *ifa = static_cast<struct in_ifaddr *>(ptr);
	struct net_device *dev = ifa->ifa_dev->dev;
	struct net *net = dev_net(dev);

	switch (event) {
	case NETDEV_UP:
		fib_add_ifaddr(ifa);
		fib_sync_up(dev, RTNH_FLAG_DEAD);
		atomic_inc(&net->ipv4.dev_addr_genid);
		rt_cache_flush(net);
		break;
	case NETDEV_DOWN:
		fib_del_ifaddr(ifa, nullptr);
		atomic_inc(&net->ipv4.dev_addr_genid);
		// When the last address goes, IPv4 on the device ends, so every route through it is taken
		// down. With addresses left, only the routes fib_del_ifaddr removed are affected and
		// flushing the cache is enough.
		if (!ifa->ifa_dev->ifa_list)
			fib_disable_ip(dev, event, true);
		else
			rt_cache_flush(net);
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

int fib_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);
	struct in_device *in_dev;
	struct net *net = dev_net(dev);

	// This comes before the in_device lookup because the device's routes must go even if it no
	// longer has IPv4 state; the code below returns early in that case.
	if (event == NETDEV_UNREGISTER) {
		fib_disable_ip(dev, event, true);
		rt_flush_dev(dev);
		return NOTIFIER_RESULT_DONE;
	}
	in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return NOTIFIER_RESULT_DONE;

	switch (event) {
	case NETDEV_UP:
		// Going down removed the routes but left the addresses in the list, so each address has
		// its routes added again before the next hops are revived.
		for_ifa(in_dev) {
			fib_add_ifaddr(ifa);
		} endfor_ifa(in_dev);
		fib_sync_up(dev, RTNH_FLAG_DEAD);
		atomic_inc(&net->ipv4.dev_addr_genid);
		rt_cache_flush(net);
		break;
	case NETDEV_DOWN:
		fib_disable_ip(dev, event, false);
		break;
	case NETDEV_CHANGE:
		// A carrier change only sets or clears the link state of next hops. No table is flushed,
		// so the routes are still there when the carrier returns.
		if (netif_running(dev) && netif_carrier_ok(dev))
			fib_sync_up(dev, RTNH_FLAG_LINKDOWN);
		else
			fib_sync_down_dev(dev, event, false);
		rt_cache_flush(net);
		break;
	case NETDEV_CHANGEMTU:
		rt_cache_flush(net);
		break;
	case NETDEV_CHANGEUPPER: {
		/* Joining or leaving a layer-3 master's domain: the routes of the old one go. */
		auto *info = static_cast<struct netdev_notifier_changeupper_info *>(ptr);

		if (info->upper_dev && netif_is_l3_master(info->upper_dev))
			fib_disable_ip(dev, NETDEV_DOWN, true);
		break;
	}
	default:
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

constinit struct notifier_block fib_inetaddr_notifier = {
	.notifier_call = fib_inetaddr_event,
};

constinit struct notifier_block fib_netdev_notifier = {
	.notifier_call = fib_netdev_event,
};

/* One lookup of the FIB lookup protocol, answered in place. */
void nl_fib_lookup(struct net *net, struct fib_result_nl *frn)
{
	struct fib_result res = {};
	struct flowi4 fl4 = {};
	struct fib_table *tb;

	fl4.daddr = frn->fl_addr;
	fl4.flowi4_mark = frn->fl_mark;
	fl4.flowi4_tos = frn->fl_tos;
	fl4.flowi4_scope = frn->fl_scope;
	rcu_read_lock();
	tb = fib_get_table(net, frn->tb_id_in ? (u32)frn->tb_id_in : (u32)RT_TABLE_MAIN);
	// This is the answer when the table does not exist. The result fields are written only when
	// err is 0; otherwise they keep what the request held, so a reader has to check err first.
	frn->err = -ENOENT;
	if (tb) {
		local_bh_disable();
		frn->tb_id = (unsigned char)tb->tb_id;
		frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
		if (!frn->err) {
			frn->prefixlen = res.prefixlen;
			frn->nh_sel = res.nh_sel;
			frn->type = res.type;
			frn->scope = res.scope;
		}
		local_bh_enable();
	}
	rcu_read_unlock();
}

/* A request too short for its header, its length or the lookup record is ignored. */
void nl_fib_input(struct sk_buff *skb)
{
	struct net *net = sock_net(skb->sk);
	struct nlmsghdr *nlh = nlmsg_hdr(skb);

	// Three separate limits: the buffer must hold a full request, must be as long as the message
	// claims to be, and the claimed length must leave room for the record. nl_fib_lookup reads and
	// writes that record without further checks.
	if (skb->len < (unsigned int)nlmsg_total_size(sizeof(struct fib_result_nl)) || skb->len < nlh->nlmsg_len ||
	    nlmsg_len(nlh) < (int)sizeof(struct fib_result_nl))
		return;
	/* The answer goes back in a copy: the request's buffer stays the sender's. */
	struct sk_buff *reply = skb_copy(skb, GFP_KERNEL);

	if (!reply)
		return;
	nlh = nlmsg_hdr(reply);
	nl_fib_lookup(net, static_cast<struct fib_result_nl *>(nlmsg_data(nlh)));
	// The port is taken from the request because it is the address of the answer; the copy's own
	// control block is set to 0 to show the kernel as sender.
	u32 portid = NETLINK_CB(skb).portid;

	NETLINK_CB(reply).portid = 0;
	NETLINK_CB(reply).dst_group = 0;
	netlink_unicast(net->ipv4.fibnl, reply, portid, MSG_DONTWAIT);
}

int nl_fib_lookup_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};

	cfg.input = nl_fib_input;
	struct sock *sk = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, &cfg);
	if (!sk)
		return -EAFNOSUPPORT;
	net->ipv4.fibnl = sk;
	return 0;
}

void nl_fib_lookup_exit(struct net *net)
{
	netlink_kernel_release(net->ipv4.fibnl);
	net->ipv4.fibnl = nullptr;
}

/* Every table of the namespace flushed and freed, then its rules. */
void ip_fib_net_exit(struct net *net)
{
	rtnl_lock();
	net->ipv4.fib_main = nullptr;
	net->ipv4.fib_default = nullptr;
	/* The local table goes first: it may share the main table's trie. */
	for (int i = FIB_TABLE_HASHSZ - 1; i >= 0; i--) {
		// Walking downwards gives the needed order: with 256 buckets the local table, id 255, is
		// in bucket 255 and the main table, id 254, in bucket 254.
		struct hlist_head *head = &net->ipv4.fib_table_hash[i];
		struct hlist_node *tmp;
		struct fib_table *tb;

		/* Every entry goes, also those of routes no device holds (unreachable, blackhole). */
		hlist_for_each_entry_safe(tb, tmp, head, tb_hlist) {
			hlist_del(&tb->tb_hlist);
			fib_table_flush(net, tb, true);
			fib_free_table(tb);
		}
	}
	fib4_rules_exit(net);
	rtnl_unlock();
	kfree(net->ipv4.fib_table_hash);
}

int fib_net_init(struct net *net)
{
	net->ipv4.fib_num_tclassid_users = 0;
	net->ipv4.fib_table_hash =
		static_cast<struct hlist_head *>(kzalloc(FIB_TABLE_HASHSZ * sizeof(struct hlist_head), GFP_KERNEL));
	if (!net->ipv4.fib_table_hash)
		return -ENOMEM;
	int err = fib4_rules_init(net);

	if (err < 0)
		goto out_free;
	err = nl_fib_lookup_init(net);
	if (err < 0)
		goto out_rules;
	err = fib_proc_init(net);
	if (err < 0)
		goto out_nlfib;
	return 0;

// The labels undo the steps in reverse, and each failure jumps to the label for the last step that
// succeeded. A new step needs its own label in the matching place.
out_nlfib:
	nl_fib_lookup_exit(net);
out_rules:
	rtnl_lock();
	fib4_rules_exit(net);
	rtnl_unlock();
out_free:
	kfree(net->ipv4.fib_table_hash);
	return err;
}

// The proc files and the lookup socket go first, since both give user space a way to read the
// tables that ip_fib_net_exit frees.
void fib_net_exit(struct net *net)
{
	fib_proc_exit(net);
	nl_fib_lookup_exit(net);
	ip_fib_net_exit(net);
}

constinit struct pernet_operations fib_net_ops = {
	.init = fib_net_init,
	.exit = fib_net_exit,
};

// Classifies an address by its route in one table. Zero-network and limited broadcast addresses
// count as broadcast and multicast ones as multicast without a lookup. A missing table gives
// RTN_BROADCAST, and an address with no route gives RTN_UNICAST.
unsigned int __inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr, u32 tb_id)
{
	struct flowi4 fl4 = {};
	struct fib_result res;
	unsigned int ret = RTN_BROADCAST;
	struct fib_table *table;

	if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
		return RTN_BROADCAST;
	if (ipv4_is_multicast(addr))
		return RTN_MULTICAST;
	fl4.daddr = addr;
	rcu_read_lock();
	table = fib_get_table(net, tb_id);
	if (table) {
		ret = RTN_UNICAST;
		if (!fib_table_lookup(table, &fl4, &res, FIB_LOOKUP_NOREF)) {
			// With a dev given, a route that leaves by another device does not count: an address
			// local to eth1 is RTN_UNICAST when asked for eth0. res.fi carries no reference, so it
			// is read before the RCU section ends.
			if (!dev || dev == res.fi->fib_dev)
				ret = res.type;
		}
	}
	rcu_read_unlock();
	return ret;
}

static_assert(sizeof(struct rtentry) == 120, "the route ioctls' record");

/* Whether mask, in network order, is a run of leading one bits. */
bool bad_mask(__be32 mask, __be32 addr)
{
	u32 hmask;

	if (addr & (mask = ~mask))
		return true;
	hmask = __builtin_bswap32(mask);
	return (hmask & (hmask + 1)) != 0;
}

inline __be32 sk_extract_addr(const struct sockaddr *addr)
{
	return reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr.s_addr;
}

/* Appends one metric to the block being built at mx (room for three). */
int put_rtax(struct nlattr *mx, int len, int type, u32 value)
{
	// len is the offset of the next free byte, and the new offset is returned. Each attribute
	// takes 8 bytes, a 4-byte header and a 4-byte value, so three calls go 0, 8, 16 and end at 24,
	// the size of the block.
	auto *nla = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(mx) + len);

	nla->nla_type = (u16)type;
	nla->nla_len = (u16)nla_attr_size(4);
	*static_cast<u32 *>(nla_data(nla)) = value;
	return len + nla_total_size(4);
}

/* The route request an old-style route ioctl describes. */
int rtentry_to_fib_config(struct net *net, unsigned int cmd, struct rtentry *rt, struct fib_config *cfg)
{
	__be32 addr;
	int plen;

	*cfg = {};
	cfg->fc_nlinfo.nl_net = net;
	if (rt->rt_dst.sa_family != AF_INET)
		return -EAFNOSUPPORT;

	/* A mask must cover every bit the destination has set. */
	plen = 32;
	addr = sk_extract_addr(&rt->rt_dst);
	if (!(rt->rt_flags & RTF_HOST)) {
		__be32 mask = sk_extract_addr(&rt->rt_genmask);

		if (rt->rt_genmask.sa_family != AF_INET) {
			if (mask || rt->rt_genmask.sa_family)
				return -EAFNOSUPPORT;
		}
		if (bad_mask(mask, addr))
			return -EINVAL;
		plen = __builtin_popcount(mask);
	}
	cfg->fc_dst_len = (u8)plen;
	cfg->fc_dst = addr;
	if (cmd != SIOCDELRT) {
		cfg->fc_nlflags = NLM_F_CREATE;
		cfg->fc_protocol = ROUTE_PROTO_BOOT;
	}
	// The ioctl's metric is one higher than the priority it sets, which leaves 0 free to mean that
	// none was given: metric 1 becomes priority 0.
	if (rt->rt_metric)
		cfg->fc_priority = (u32)(rt->rt_metric - 1);
	if (rt->rt_flags & RTF_REJECT) {
		cfg->fc_scope = RT_SCOPE_HOST;
		cfg->fc_type = RTN_UNREACHABLE;
		return 0;
	}
	cfg->fc_scope = RT_SCOPE_NOWHERE;
	cfg->fc_type = RTN_UNICAST;

	if (rt->rt_dev) {
		char devname[IFNAMSIZ];
		char *colon;
		struct net_device *dev;

		if (copy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1))
			return -EFAULT;
		devname[IFNAMSIZ - 1] = 0;
		// A name such as eth0:1 is an address label. It is cut at the colon to find the device
		// eth0, then the colon is put back to find the address with that label, whose local
		// address becomes the preferred source.
		colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		dev = __dev_get_by_name(net, devname);
		if (!dev)
			return -ENODEV;
		cfg->fc_oif = dev->ifindex;
		cfg->fc_table = l3mdev_table_of(dev);
		if (colon) {
			struct in_ifaddr *ifa;
			struct in_device *in_dev = __in_dev_get_rtnl(dev);

			if (!in_dev)
				return -ENODEV;
			*colon = ':';
			for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
				if (strcmp(ifa->ifa_label, devname) == 0)
					break;
			}
			if (!ifa)
				return -ENODEV;
			cfg->fc_prefsrc = ifa->ifa_local;
		}
	}

	addr = sk_extract_addr(&rt->rt_gateway);
	if (rt->rt_gateway.sa_family == AF_INET && addr) {
		cfg->fc_gw = addr;
		// A gateway must itself be a unicast address as seen from the route's table, where id 0
		// means main. Only then does the route get universe scope.
		if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type_table(net, addr, cfg->fc_table) == RTN_UNICAST)
			cfg->fc_scope = RT_SCOPE_UNIVERSE;
	}
	// A delete stops before the checks and defaults for new routes. Without a gateway its scope
	// stays RT_SCOPE_NOWHERE, while an added route gets link scope below.
	if (cmd == SIOCDELRT)
		return 0;
	if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw)
		return -EINVAL;
	if (cfg->fc_scope == RT_SCOPE_NOWHERE)
		cfg->fc_scope = RT_SCOPE_LINK;

	if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
		auto *mx = static_cast<struct nlattr *>(kzalloc(3 * (size_t)nla_total_size(4), GFP_KERNEL));
		int len = 0;

		if (!mx)
			return -ENOMEM;
		// The ioctl gives an MTU, but the metric stored is a segment size, less 40 bytes for the
		// IPv4 and TCP headers: 1500 becomes 1460.
		if (rt->rt_flags & RTF_MTU)
			len = put_rtax(mx, len, RTAX_ADVMSS, (u32)(rt->rt_mtu - 40));
		if (rt->rt_flags & RTF_WINDOW)
			len = put_rtax(mx, len, RTAX_WINDOW, (u32)rt->rt_window);
		if (rt->rt_flags & RTF_IRTT)
			len = put_rtax(mx, len, RTAX_RTT, (u32)rt->rt_irtt << 3);
		cfg->fc_mx = mx;
		cfg->fc_mx_len = len;
	}
	return 0;
}

} // namespace

int ip_rt_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct fib_config cfg;
	struct rtentry rt;
	int err;

	switch (cmd) {
	case SIOCADDRT:
	case SIOCDELRT:
		break;
	default:
		return -EINVAL;
	}
	if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (copy_from_user(&rt, arg, sizeof(rt)))
		return -EFAULT;

	// Held until the function returns: the conversion looks up devices and walks their address
	// lists, and the table change has to see the same state.
	RtnlGuard rtnl;

	err = rtentry_to_fib_config(net, cmd, &rt, &cfg);
	// The metrics block is allocated in the last step of the conversion, after which nothing
	// fails, so an error leaves nothing to free.
	if (err == 0) {
		struct fib_table *tb;

		if (cmd == SIOCDELRT) {
			tb = fib_get_table(net, cfg.fc_table);
			err = tb ? fib_table_delete(net, tb, &cfg) : -ESRCH;
		} else {
			tb = fib_new_table(net, cfg.fc_table);
			err = tb ? fib_table_insert(net, tb, &cfg) : -ENOBUFS;
		}
		/* The block was the request's own (route records keep no metrics of it). */
		kfree(cfg.fc_mx);
	}
	return err;
}
EXPORT_SYMBOL(ip_rt_ioctl);

struct fib_table *fib_get_table(struct net *net, u32 id)
{
	struct fib_table *tb;

	if (id == 0)
		id = RT_TABLE_MAIN;
	// Masking works as a hash only while the bucket count is a power of two. Different ids can
	// share a bucket, hence the comparison. The caller has to hold RCU or RTNL for the table to
	// stay valid.
	hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)], tb_hlist) {
		if (tb->tb_id == id)
			return tb;
	}
	return nullptr;
}
EXPORT_SYMBOL(fib_get_table);

struct fib_table *fib_new_table(struct net *net, u32 id)
{
	struct fib_table *tb, *alias = nullptr;

	if (id == 0)
		id = RT_TABLE_MAIN;
	tb = fib_get_table(net, id);
	if (tb)
		return tb;
	/* Without custom rules the local table lives in the main table's trie. */
	if (id == RT_TABLE_LOCAL && !net->ipv4.fib_has_custom_rules)
		alias = fib_new_table(net, RT_TABLE_MAIN);
	// The main table is created before this call if the local one is to share its trie. The
	// recursion ends after one level, because the inner call asks for the main table, which takes
	// no alias.
	tb = fib_trie_table(id, alias);
	if (!tb)
		return nullptr;
	if (id == RT_TABLE_MAIN)
		rcu_assign_pointer(net->ipv4.fib_main, tb);
	else if (id == RT_TABLE_DEFAULT)
		rcu_assign_pointer(net->ipv4.fib_default, tb);
	hlist_add_head_rcu(&tb->tb_hlist, &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
	return tb;
}
EXPORT_SYMBOL(fib_new_table);

// With no custom rules the local routes sit in the main table's trie, so main and then default are
// enough. res holds no reference to the route, and the read section here ends before the return,
// so the caller needs its own RCU section for as long as it uses res.
int fib_lookup(struct net *net, const struct flowi4 *flp, struct fib_result *res, unsigned int flags)
{
	struct fib_table *tb;
	int err = -ENETUNREACH;

	flags |= FIB_LOOKUP_NOREF;
	if (net->ipv4.fib_has_custom_rules)
		return __fib_lookup(net, const_cast<struct flowi4 *>(flp), res, flags);
	rcu_read_lock();
	res->tclassid = 0;
	tb = rcu_dereference(net->ipv4.fib_main);
	if (tb)
		err = fib_table_lookup(tb, flp, res, (int)flags);
	if (!err)
		goto out;
	tb = rcu_dereference(net->ipv4.fib_default);
	if (tb)
		err = fib_table_lookup(tb, flp, res, (int)flags);
out:
	if (err == -EAGAIN)
		err = -ENETUNREACH;
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(fib_lookup);

// Gives the local table a trie of its own, apart from main's. No local table, or one already
// separate, is success with nothing done; -ENOMEM leaves the old table in place.
int fib_unmerge(struct net *net)
{
	struct fib_table *old, *new_tb, *main_table;

	old = fib_get_table(net, RT_TABLE_LOCAL);
	if (!old)
		return 0;
	new_tb = fib_trie_unmerge(old);
	if (!new_tb)
		return -ENOMEM;
	if (new_tb == old)
		return 0;
	hlist_replace_rcu(&old->tb_hlist, &new_tb->tb_hlist);
	fib_free_table(old);
	/* The main trie still holds the local entries it shared: they live in the new trie now. */
	main_table = fib_get_table(net, RT_TABLE_MAIN);
	if (main_table)
		fib_table_flush_external(main_table);
	return 0;
}

unsigned int inet_addr_type_table(struct net *net, __be32 addr, u32 tb_id)
{
	return __inet_dev_addr_type(net, nullptr, addr, tb_id);
}
EXPORT_SYMBOL(inet_addr_type_table);

unsigned int inet_addr_type(struct net *net, __be32 addr)
{
	return __inet_dev_addr_type(net, nullptr, addr, RT_TABLE_LOCAL);
}
EXPORT_SYMBOL(inet_addr_type);

unsigned int inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr)
{
	return __inet_dev_addr_type(net, dev, addr, RT_TABLE_LOCAL);
}
EXPORT_SYMBOL(inet_dev_addr_type);

/* The address's type in the table of dev's layer-3 master (the local table when it has none), any next hop. */
unsigned int inet_addr_type_dev_table(struct net *net, const struct net_device *dev, __be32 addr)
{
	rcu_read_lock();
	u32 tb_id = l3mdev_fib_table_rcu(dev) ?: RT_TABLE_LOCAL;
	rcu_read_unlock();
	return __inet_dev_addr_type(net, nullptr, addr, tb_id);
}
EXPORT_SYMBOL(inet_addr_type_dev_table);

namespace {

/* Whether any next hop of fi leaves by dev, or by a slave of the layer-3 master dev. */
bool route_leaves_by(const struct fib_info *fi, const struct net_device *dev)
{
	for (int i = 0; i < fi->fib_nhs; i++) {
		const struct net_device *nh_dev = fi->fib_nh[i].nh_dev;

		if (nh_dev == dev || (nh_dev && l3mdev_master_ifindex_rcu(nh_dev) == dev->ifindex))
			return true;
	}
	return false;
}

} // namespace

// A negative result refuses the packet. 1 means the source is directly attached: its next hop has
// host scope (254). 0 means it is accepted but lies behind a gateway, whose next hop has link
// scope (253), or that this was not established.
int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev,
			struct in_device *idev, u32 *itag)
{
	struct net *net = dev_net(dev);
	int rpf = 0;
	struct fib_result res;
	struct flowi4 fl4 = {};
	bool no_addr;

	/* A packet IPsec let in came through its tunnel, not the way back to its source. */
	if (!skb->sp)
		rpf = max(IN_DEV_CONF_GET(idev, RP_FILTER), IPV4_DEVCONF_ALL(net, RP_FILTER));
	*itag = 0;
	// The lookup can be skipped only if nobody needs its result: no reverse path filter, no realms
	// in use, local sources accepted, and no redirect to consider, which takes a packet leaving by
	// the device it came in on.
	if (!rpf && !net->ipv4.fib_num_tclassid_users && IN_DEV_ACCEPT_LOCAL(idev) &&
	    (dev->ifindex != oif || !IN_DEV_ORCONF(idev, SEND_REDIRECTS)))
		return 0;

	/* A device enslaved to a layer-3 master is checked in its master's domain. */
	fl4.flowi4_iif = l3mdev_master_ifindex_rcu(dev);
	if (!fl4.flowi4_iif)
		fl4.flowi4_iif = oif ? oif : 1;
	// The addresses are swapped on purpose: the lookup asks for the route a reply would take back
	// to the source.
	fl4.daddr = src;
	fl4.saddr = dst;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
	fl4.flowi4_mark = IN_DEV_ORCONF(idev, SRC_VMARK) ? skb->mark : 0;
	no_addr = !idev->ifa_list;

	trace_fib_validate_source(dev, &fl4);
	if (fib_lookup(net, &fl4, &res, 0))
		goto last_resort;
	// A source that resolves to a broadcast address, for example, is refused even with filtering
	// off. One of our own addresses passes only if the device accepts local sources.
	if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !IN_DEV_ACCEPT_LOCAL(idev)))
		return -EINVAL;
	if (!rpf && !net->ipv4.fib_num_tclassid_users && (dev->ifindex != oif || !IN_DEV_ORCONF(idev, SEND_REDIRECTS)))
		goto last_resort;
	/* The realm the source's route leads to is the packet's source realm. */
	*itag = FIB_RES_NH(res).nh_tclassid << 16;
	// The upper half is the source realm and the lower half comes from the rule. With no realm on
	// the next hop and a res.tclassid of 0x00070009, itag becomes 0x00090000 | 0x0007, or
	// 0x00090007.
	if (!*itag)
		*itag = res.tclassid << 16;
	*itag |= res.tclassid >> 16;
	if (route_leaves_by(res.fi, dev))
		return FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
	// A device without addresses cannot be compared with the route any further, so filtering alone
	// decides: refused if it is on, accepted if not.
	if (no_addr)
		goto last_resort;
	if (rpf == 1)
		return -EXDEV;
	// Strict filtering has already refused the packet by now. This second lookup, limited to dev,
	// only chooses between returning 1 and 0; a miss still accepts the packet.
	fl4.flowi4_oif = dev->ifindex;
	if (!fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE) && res.type == RTN_UNICAST)
		return FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
	return 0;

last_resort:
	if (rpf)
		return -EXDEV;
	return 0;
}

// Finds the local address to answer from. A unicast packet to this host gives its own destination.
// For broadcast or multicast it is the preferred source of the route back to the sender, or
// failing that an address chosen from the device. The caller must hold RCU.
__be32 fib_compute_spec_dst(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct rtable *rt = skb_rtable(skb);
	struct in_device *in_dev;
	struct fib_result res;
	struct flowi4 fl4 = {};
	struct net *net;
	int scope;

	if ((rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)) == RTCF_LOCAL)
		return ip_hdr(skb)->daddr;
	in_dev = __in_dev_get_rcu(dev);
	BUG_ON(!in_dev);
	net = dev_net(dev);
	scope = RT_SCOPE_UNIVERSE;
	if (!ipv4_is_zeronet(ip_hdr(skb)->saddr)) {
		fl4.flowi4_iif = 1;
		fl4.daddr = ip_hdr(skb)->saddr;
		fl4.flowi4_tos = ip_hdr(skb)->tos & IPTOS_TOS_MASK;
		fl4.flowi4_scope = (u8)scope;
		fl4.flowi4_mark = IN_DEV_ORCONF(in_dev, SRC_VMARK) ? skb->mark : 0;
		if (!fib_lookup(net, &fl4, &res, 0))
			return FIB_RES_PREFSRC(net, res);
	} else {
		scope = RT_SCOPE_LINK;
	}
	return inet_select_addr(dev, ip_hdr(skb)->saddr, scope);
}

void fib_add_ifaddr(struct in_ifaddr *ifa)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *prim = ifa;
	__be32 mask = ifa->ifa_mask;
	__be32 addr = ifa->ifa_local;
	__be32 prefix = ifa->ifa_address & mask;

	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, prefix, mask);
		if (!prim) {
			pr_warn("%s: bug: prim == NULL\n", __func__);
			return;
		}
	}
	fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
	// A device that is down gets just the local route. The NETDEV_UP event runs this function
	// again for each address and adds the rest.
	if (!(dev->flags & IFF_UP))
		return;
	/* The broadcast address given with the address. */
	if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xffffffffU)
		fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
	    (prefix != addr || ifa->ifa_prefixlen < 32)) {
		if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
			fib_magic(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix,
				  ifa->ifa_prefixlen, prim);
		/* The network and directed broadcast addresses. */
		if (ifa->ifa_prefixlen < 31) {
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
		}
	}
}

// Undoes fib_add_ifaddr, but routes can be shared between addresses. The loop therefore collects
// in ok the ones still needed, and only the others are deleted. iprim, when given, must be the
// primary of the secondary address being removed.
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct net_device *dev = in_dev->dev;
	struct in_ifaddr *ifa1;
	struct in_ifaddr *prim = ifa, *prim1 = nullptr;
	__be32 brd = ifa->ifa_address | ~ifa->ifa_mask;
	__be32 any = ifa->ifa_address & ifa->ifa_mask;
	constexpr unsigned int LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
	unsigned int ok = 0;
	int subnet = 0;
	int gone = 1;

	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_ifa_byprefix(in_dev, any, ifa->ifa_mask);
		if (!prim) {
			if (!in_dev->dead)
				pr_warn("%s: bug: prim == NULL\n", __func__);
			return;
		}
		if (iprim && iprim != prim) {
			pr_warn("%s: bug: iprim != prim\n", __func__);
			return;
		}
	} else if (!ipv4_is_zeronet(any) && (any != ifa->ifa_local || ifa->ifa_prefixlen < 32)) {
		if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
			fib_magic(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any,
				  ifa->ifa_prefixlen, prim);
		subnet = 1;
	}
	if (in_dev->dead)
		goto no_promotions;

	/* Which of the implied routes other addresses still need. */
	for (ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
		// Finding the address still in the list means it is staying on the device, so the routes
		// that use it as preferred source must not be taken down at the end.
		if (ifa1 == ifa) {
			gone = 0;
			continue;
		}
		if (iprim && ifa1->ifa_mask == iprim->ifa_mask && inet_ifa_match(ifa1->ifa_address, iprim))
			continue;
		if (ifa1->ifa_flags & IFA_F_SECONDARY) {
			if (ifa1->ifa_mask != prim->ifa_mask || !inet_ifa_match(ifa1->ifa_address, prim)) {
				if (!prim1 || ifa1->ifa_mask != prim1->ifa_mask ||
				    !inet_ifa_match(ifa1->ifa_address, prim1))
					continue;
			}
		} else {
			/* Another primary with the same local address shares the local route. */
			if (prim->ifa_local != ifa1->ifa_local)
				continue;
			prim1 = ifa1;
		}
		if (ifa->ifa_local == ifa1->ifa_local)
			ok |= LOCAL_OK;
		if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
			ok |= BRD_OK;
		if (brd == ifa1->ifa_broadcast)
			ok |= BRD1_OK;
		if (any == ifa1->ifa_broadcast)
			ok |= BRD0_OK;
		if (prim1 == ifa1 && ifa1->ifa_prefixlen < 31) {
			__be32 brd1 = ifa1->ifa_address | ~ifa1->ifa_mask;
			__be32 any1 = ifa1->ifa_address & ifa1->ifa_mask;

			if (!ipv4_is_zeronet(any1)) {
				if (ifa->ifa_broadcast == brd1 || ifa->ifa_broadcast == any1)
					ok |= BRD_OK;
				if (brd == brd1 || brd == any1)
					ok |= BRD1_OK;
				if (any == brd1 || any == any1)
					ok |= BRD0_OK;
			}
		}
	}

no_promotions:
	if (!(ok & BRD_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (subnet && ifa->ifa_prefixlen < 31) {
		if (!(ok & BRD1_OK))
			fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
		if (!(ok & BRD0_OK))
			fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
	}
	if (!(ok & LOCAL_OK)) {
		unsigned int addr_type;

		fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
		// Asked after the delete on purpose: another device may still have the same address in
		// this table. Only when it is no longer local anywhere there are the routes that prefer it
		// as source marked and flushed.
		addr_type = inet_addr_type_dev_table(dev_net(dev), dev, ifa->ifa_local);
		if (gone && addr_type != RTN_LOCAL) {
			if (fib_sync_down_addr(dev, ifa->ifa_local))
				fib_flush(dev_net(dev));
		}
	}
}

void fib_flush(struct net *net)
{
	int flushed = 0;

	for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct hlist_head *head = &net->ipv4.fib_table_hash[h];
		struct hlist_node *tmp;
		struct fib_table *tb;

		hlist_for_each_entry_safe(tb, tmp, head, tb_hlist)
			flushed += fib_table_flush(net, tb);
	}
	// Cached routes stay valid if no table lost an entry, so the cache is left alone in that case.
	if (flushed)
		rt_cache_flush(net);
}

// The order matters. Registering the pernet operations sets up the table hash of existing
// namespaces, and registering the device notifier replays events for devices already present,
// which add routes to that hash. The trie code has to be ready before both.
void ip_fib_init(void)
{
	fib_trie_init();
	register_pernet_subsys(&fib_net_ops);
	register_netdevice_notifier(&fib_netdev_notifier);
	register_inetaddr_notifier(&fib_inetaddr_notifier);
	rtnl_register(PF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr, nullptr);
	rtnl_register(PF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr, nullptr);
	rtnl_register(PF_INET, RTM_GETROUTE, nullptr, inet_dump_fib, nullptr);
}
