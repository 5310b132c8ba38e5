/*
 * A device's IPv6 settings through /proc/sys/net/ipv6/conf/<dev> in a
 * namespace of the case's own: a table of rows written and read back
 * (bounds, units, the value the device's record then holds), and
 * keep_addr_on_down deciding, with the namespace's "all" value first,
 * whether a global address outlives a down and comes back at the next up;
 * and the automatic flow labels the namespace's settings call for.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/net_namespace.h>
#include <varno/jiffies.h>
#include <varno/delay.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include "ktest_testnet.h"
#include "ktest_netproc.h"

namespace {

/* Up to ten seconds for cond, checked every 10 ms. */
template <typename F> bool eventually(F cond)
{
	for (int i = 0; i < 1000; i++) {
		if (cond())
			return true;
		msleep(10);
	}
	return cond();
}

/* Rows of one device written through /proc/sys and read back, and what the record holds then. */
void device_rows(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *dev = alloc_netdev(0, "cfr%d", NET_NAME_ENUM, ether_setup);

	KTEST_ASSERT(t, dev);
	dev_net_set(dev, net);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	struct inet6_dev *idev;
	{
		RtnlGuard g;
		idev = __in6_dev_get(dev);
	}
	KTEST_ASSERT(t, idev);
	static const struct {
		const char *name;
		const char *dir; /* nullptr: the device's */
		const char *row;
		const char *text;
		long written;
		int ipv6_devconf::*field;
		int stored;
		const char *echo;
	} cases[] = {
		{ "hop limit 0 refused", nullptr, "hop_limit", "0\n", -EINVAL, &ipv6_devconf::hop_limit, 64, nullptr },
		{ "hop limit 255 taken", nullptr, "hop_limit", "255\n", 4, &ipv6_devconf::hop_limit, 255, "255" },
		{ "hop limit 256 refused", nullptr, "hop_limit", "256\n", -EINVAL, &ipv6_devconf::hop_limit, 255,
		  nullptr },
		{ "MTU below 1280 refused", nullptr, "mtu", "1279\n", -EINVAL, &ipv6_devconf::mtu6, 1500, nullptr },
		{ "MTU above the device's refused", nullptr, "mtu", "1501\n", -EINVAL, &ipv6_devconf::mtu6, 1500,
		  nullptr },
		{ "MTU within taken", nullptr, "mtu", "1400\n", 5, &ipv6_devconf::mtu6, 1400, "1400" },
		{ "solicitations below -1 refused", nullptr, "router_solicitations", "-2\n", -EINVAL,
		  &ipv6_devconf::rtr_solicits, 3, nullptr },
		{ "unlimited solicitations", nullptr, "router_solicitations", "-1\n", 3, &ipv6_devconf::rtr_solicits,
		  -1, "-1" },
		{ "interval in seconds", nullptr, "router_solicitation_interval", "2\n", 2,
		  &ipv6_devconf::rtr_solicit_interval, 2 * HZ, "2" },
		{ "report interval in milliseconds", nullptr, "mldv1_unsolicited_report_interval", "500\n", 4,
		  &ipv6_devconf::mldv1_unsolicited_report_interval, HZ / 2, "500" },
		{ "multicast forwarding is read-only", nullptr, "mc_forwarding", "1\n", -EACCES,
		  &ipv6_devconf::mc_forwarding, 0, nullptr },
		{ "keep addresses on down", nullptr, "keep_addr_on_down", "1\n", 2, &ipv6_devconf::keep_addr_on_down, 1,
		  "1" },
		{ "all has no MTU ceiling", "all", "mtu", "9000\n", 5, &ipv6_devconf::mtu6, 9000, "9000" },
	};
	for (const auto &c : cases) {
		struct ipv6_devconf *cnf = c.dir ? net->ipv6.devconf_all : &idev->cnf;
		char path[96], buf[32];

		snprintf(path, sizeof(path), "sys/net/ipv6/conf/%s/%s", c.dir ? c.dir : dev->name, c.row);
		KTEST_CASE_EQ(t, c.name, netns_proc_write(net, path, c.text), c.written);
		KTEST_CASE_EQ(t, c.name, cnf->*c.field, c.stored);
		if (c.echo)
			KTEST_CASE_EQ(t, c.name, strcmp(netns_proc(net, path, buf, sizeof(buf), true), c.echo), 0);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

/* keep_addr_on_down: "all" decides when non-zero, else the device; kept means above zero. */
void keep_addr_on_down(struct ktest *t)
{
	static const struct {
		const char *name;
		const char *all, *dev;
		bool kept;
	} cases[] = {
		{ "neither keeps", "0\n", "0\n", false },
		{ "the device keeps", "0\n", "1\n", true },
		{ "all keeps for the device", "1\n", "0\n", true },
		{ "all refusing overrides the device", "-1\n", "1\n", false },
	};
	const struct in6_addr G = { { { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x61 } } };
	const struct in6_addr LOOP = { { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } } };

	for (const auto &c : cases) {
		TestNet tn;

		KTEST_ASSERT(t, tn.net());
		struct net *net = tn.net();
		struct net_device *lo = net->loopback_dev;

		KTEST_CASE_EQ(t, c.name, netns_proc_write(net, "sys/net/ipv6/conf/all/keep_addr_on_down", c.all),
			      (long)strlen(c.all));
		KTEST_CASE_EQ(t, c.name, netns_proc_write(net, "sys/net/ipv6/conf/lo/keep_addr_on_down", c.dev),
			      (long)strlen(c.dev));
		{
			RtnlGuard g;
			KTEST_CASE_EQ(t, c.name,
				      inet6_addr_add(net, lo->ifindex, &G, nullptr, 64, 0, 0xffffffffU, 0xffffffffU), 0);
		}
		KTEST_CASE_EQ(t, c.name, eventually([&] { return ipv6_chk_addr(net, &G, lo, 1) == 1; }), true);
		{
			RtnlGuard g;
			dev_close(lo);
		}
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &G, lo, 1);

		KTEST_CASE_EQ(t, c.name, ifp != nullptr, c.kept);
		if (ifp) {
			/* Kept, but unusable until probed again. */
			KTEST_CASE_EQ(t, c.name, (ifp->flags & IFA6F_TENTATIVE) != 0, true);
			KTEST_CASE_EQ(t, c.name, ipv6_chk_addr(net, &G, lo, 1), 0);
			in6_ifa_put(ifp);
		}
		/* The loopback address itself is never kept. */
		KTEST_CASE_EQ(t, c.name, ipv6_chk_addr(net, &LOOP, lo, 1), 0);
		{
			RtnlGuard g;
			dev_open(lo);
		}
		KTEST_CASE_EQ(t, c.name, eventually([&] { return ipv6_chk_addr(net, &LOOP, lo, 1) == 1; }), true);
		if (!c.kept) {
			/* The up has run: an address it did not bring back is not coming. */
			ifp = ipv6_get_ifaddr(net, &G, lo, 1);
			KTEST_CASE_EQ(t, c.name, ifp == nullptr, true);
			if (ifp)
				in6_ifa_put(ifp);
		} else {
			KTEST_CASE_EQ(t, c.name, eventually([&] { return ipv6_chk_addr(net, &G, lo, 1) == 1; }), true);
			/* Its local route is back: the address is delivered to this host. */
			struct rt6_info *rt = rt6_lookup(net, &G, nullptr, 0, 0);

			KTEST_CASE_EQ(t, c.name, rt && (rt->rt6i_flags & RT6F_LOCAL), true);
			if (rt)
				ip6_rt_put(rt);
		}
	}
}

/*
 * Automatic flow labels by the namespace's auto_flowlabels and
 * flowlabel_state_ranges: the flow's own label wins, else 20 bits of the
 * packet's flow hash (bits 8-11, 16-23 and 24-31: 0x3b2a1 of 0xa1b2c3d4)
 * when the mode and the sender's choice call for one.
 */
void automatic_flow_labels(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	static const struct {
		const char *name;
		int mode, state_ranges;
		bool autolabel;
		u32 given, want;
	} cases[] = {
		{ "opt-out mode, sender wants one", 1, 0, true, 0, 0x3b2a1 },
		{ "opt-out mode, sender declined", 1, 0, false, 0, 0 },
		{ "off", 0, 0, true, 0, 0 },
		{ "forced despite the sender", 3, 0, false, 0, 0x3b2a1 },
		{ "opt-in mode, sender asked", 2, 0, true, 0, 0x3b2a1 },
		{ "the flow's label, without its class bits", 3, 0, true, 0x0ab12345, 0x12345 },
		{ "stateless range marked", 1, 1, true, 0, 0xbb2a1 },
	};
	struct flowi6 fl6 = {};

	fl6.daddr.s6_addr[15] = 1;
	fl6.flowi6_proto = IPPROTO_UDP;
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

		KTEST_ASSERT(t, skb);
		skb->hash = 0xa1b2c3d4;
		skb->sw_hash = 1;
		net->ipv6.sysctl_auto_flowlabels = c.mode;
		net->ipv6.sysctl_flowlabel_state_ranges = c.state_ranges;
		__be32 label = ip6_make_flowlabel(net, skb, __builtin_bswap32(c.given), c.autolabel, &fl6);

		KTEST_CASE_EQ(t, c.name, __builtin_bswap32(label), c.want);
		kfree_skb(skb);
	}
	/* A packet without a hash gets the flow's, kept for its later users; the same flow, the same label. */
	net->ipv6.sysctl_auto_flowlabels = 3;
	net->ipv6.sysctl_flowlabel_state_ranges = 0;
	struct sk_buff *a = alloc_skb(64, GFP_KERNEL), *b = alloc_skb(64, GFP_KERNEL);

	KTEST_ASSERT(t, a && b);
	__be32 la = ip6_make_flowlabel(net, a, 0, false, &fl6), lb = ip6_make_flowlabel(net, b, 0, false, &fl6);

	KTEST_EXPECT_EQ(t, (int)a->sw_hash, 1);
	KTEST_EXPECT_EQ(t, la, lb);
	KTEST_EXPECT_EQ(t, la, (__be32)a->hash & IPV6_FLOWLABEL_MASK);
	kfree_skb(a);
	kfree_skb(b);
}

/* A writer calling one settings row's handler over and over, each call starting again while the rtnl lock is busy. */
struct BusyWriter {
	struct ctl_table *row;
	const char *text;
	atomic_t calls;
	atomic_t others; /* calls that ended otherwise than by asking to start again */
};

int busy_writer(void *p)
{
	auto *w = static_cast<BusyWriter *>(p);

	while (!kthread_should_stop()) {
		char buf[8] = {};
		size_t len = strlen(w->text);
		loff_t pos = 0;
		mm_segment_t old_fs = get_fs();

		memcpy(buf, w->text, len);
		set_fs(KERNEL_DS);
		int ret = w->row->proc_handler(w->row, 1, buf, &len, &pos);
		set_fs(old_fs);
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
		atomic_inc(&w->calls);
		if (ret != -ERESTARTNOINTR || pos != 0)
			atomic_inc(&w->others);
		cpu_relax();
	}
	return 0;
}

/*
 * The rows that act on devices under the rtnl lock: while another holds
 * it, a write starts its call again and the stored value never changes in
 * between (neither the packet paths nor a reader see a value whose
 * effects were not made); once the lock is free, the write takes.
 */
void writes_wait_for_rtnl(struct ktest *t)
{
	TestNet tn;

	KTEST_ASSERT(t, tn.net());
	struct net *net = tn.net();
	struct net_device *lo = net->loopback_dev;
	struct inet6_dev *idev = __in6_dev_get(lo);

	KTEST_ASSERT(t, idev);
	static const struct {
		const char *name;
		bool all;
		const char *row;
		int ipv6_devconf::*field;
	} cases[] = {
		{ "the device's forwarding", false, "forwarding", &ipv6_devconf::forwarding },
		{ "the device's disable_ipv6", false, "disable_ipv6", &ipv6_devconf::disable_ipv6 },
		{ "the device's proxy_ndp", false, "proxy_ndp", &ipv6_devconf::proxy_ndp },
		{ "all/ignore_routes_with_linkdown", true, "ignore_routes_with_linkdown",
		  &ipv6_devconf::ignore_routes_with_linkdown },
	};
	for (const auto &c : cases) {
		struct ctl_table_header *h = c.all ? net->ipv6.conf_all_hdr : idev->sysctl_header;
		struct ipv6_devconf *cnf = c.all ? net->ipv6.devconf_all : &idev->cnf;
		BusyWriter w = { nullptr, "1\n", ATOMIC_INIT(0), ATOMIC_INIT(0) };

		for (struct ctl_table *r = h ? h->ctl_table_arg : nullptr; r && r->procname; r++)
			if (!strcmp(r->procname, c.row))
				w.row = r;
		KTEST_CASE_EQ(t, c.name, w.row != nullptr, true);
		if (!w.row)
			continue;
		KTEST_CASE_EQ(t, c.name, cnf->*c.field, 0);
		bool seen = false;
		{
			RtnlGuard g;
			struct task_struct *tsk = kthread_run(busy_writer, &w, "conf_writer");

			KTEST_CASE_EQ(t, c.name, IS_ERR(tsk), false);
			if (IS_ERR(tsk))
				continue;
			const unsigned long end = jiffies + HZ / 2;

			while (time_before(jiffies, end) || atomic_read(&w.calls) < 100) {
				if (READ_ONCE(cnf->*c.field) != 0)
					seen = true;
				cpu_relax();
			}
			kthread_stop(tsk);
		}
		KTEST_CASE_EQ(t, c.name, seen, false);
		KTEST_CASE_EQ(t, c.name, atomic_read(&w.others), 0);
		KTEST_CASE_EQ(t, c.name, cnf->*c.field, 0);
		char path[96];

		snprintf(path, sizeof(path), "sys/net/ipv6/conf/%s/%s", c.all ? "all" : lo->name, c.row);
		/* The lock may still be busy with other work a moment: the write starts again as a writer's would. */
		auto write = [&](const char *text) {
			long ret;

			for (int tries = 0; (ret = netns_proc_write(net, path, text)) == -ERESTARTNOINTR && tries < 1000;
			     tries++) {
				clear_tsk_thread_flag(current, TIF_SIGPENDING);
				msleep(1);
			}
			clear_tsk_thread_flag(current, TIF_SIGPENDING);
			return ret;
		};
		KTEST_CASE_EQ(t, c.name, write("1\n"), 2L);
		KTEST_CASE_EQ(t, c.name, cnf->*c.field, 1);
		KTEST_CASE_EQ(t, c.name, write("0\n"), 2L);
		KTEST_CASE_EQ(t, c.name, cnf->*c.field, 0);
	}
}

} // namespace

KTEST_SUITE(ipv6_conf, KTEST_CASE(device_rows), KTEST_CASE(keep_addr_on_down), KTEST_CASE(automatic_flow_labels),
	    KTEST_CASE(writes_wait_for_rtnl));
