/*
 * IPv6 multicast routing through a router namespace: host A
 * (2001:db8:1::1) and host B (2001:db8:2::1) on two links of the router R.
 * A routing daemon of the test's own (a raw ICMPv6 socket) claims R's
 * table, adds the two links as mifs and forwarding entries: A's datagrams
 * to the group reach B with one hop less when their hop limit passes the
 * threshold; a flow without an entry is reported to the daemon (NOCACHE)
 * and waits until the entry comes; packets on the wrong mif are reported
 * once per 3 s; the counters and /proc/net/ip6_mr_vif and ip6_mr_cache
 * show the state; the daemon's exit takes its own mifs and entries and
 * leaves the static ones. PIM registers sent to R are unwrapped onto the
 * register device (a table of malformed ones is dropped), and packets an
 * entry sends to the register mif reach the daemon whole. The user program ip6mr_daemon does the same as
 * a daemon in user space would.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/rtnetlink.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/kthread.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/sock.h>
#include <varno/skbuff.h>
#include <varno/ipv6.h>
#include <varno/cred.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ip6mr.h>
#include "ktest_testnet.h"
#include "ktest_procfs.h"
#include "ktest_uprog.h"
#include <asm/checksum_64.h>

namespace {

constexpr struct in6_addr HOST_A = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1), R_LEFT = A6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2);
constexpr struct in6_addr HOST_B = A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 1), R_RIGHT = A6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 2);
constexpr struct in6_addr GROUP = A6(0xff0e, 0, 0, 0, 0, 0, 0x5700, 1);
constexpr u16 PORT = 5700;

/* The UDP frames a device sent: how many, and the hop limit of the last. */
struct UdpSeen {
	atomic_t n;
	atomic_t hop_limit;

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 40];

		if (skb->len >= sizeof(h) && !skb_copy_bits(skb, 0, h, sizeof(h)) && h[12] == 0x86 && h[13] == 0xdd &&
		    h[ETH_HLEN + 6] == IPPROTO_UDP) {
			atomic_set(&hop_limit, h[ETH_HLEN + 7]);
			atomic_inc(&n);
		}
		return true;
	}
};

/* A - left - R - right - B. */
struct Routed {
	LinkPair<UdpSeen> left{ "m6a0", "m6r0", 0x64, 0, 0, 24, no_probes };
	LinkPair<UdpSeen> right{ "m6r1", "m6b0", 0x66, 0, 0, 24, no_probes };
	bool ok = false;

	Routed()
	{
		if (!left.ok() || !right.ok())
			return;
		r()->ipv6.devconf_dflt->dad_transmits = 0;
		r()->ipv6.devconf_dflt->rtr_solicits = 0;
		{
			RtnlGuard g;
			if (dev_change_net_namespace(right.dev[0], r(), "m6r%d"))
				return;
			if (!(right.dev[0]->flags & IFF_UP) && dev_open(right.dev[0]))
				return;
		}
		ok = !add_address6(a(), left.dev[0]->ifindex, HOST_A) &&
		     !add_address6(r(), left.dev[1]->ifindex, R_LEFT) &&
		     !add_address6(r(), right.dev[0]->ifindex, R_RIGHT) &&
		     !add_address6(b(), right.dev[1]->ifindex, HOST_B);
	}
	struct net *a() const { return left.net(0); }
	struct net *r() const { return left.net(1); }
	struct net *b() const { return right.net(1); }
	struct net_device *r_left() const { return left.dev[1]; }
	struct net_device *r_right() const { return right.dev[0]; }
	UdpSeen &to_b() const { return right.watch(0); }
	UdpSeen &to_a() const { return left.watch(1); }
};

class Sock {
public:
	Sock(struct net *net, int type, int proto)
	{
		if (sock_create_kern(net, PF_INET6, type, proto, &s_))
			s_ = nullptr;
	}
	~Sock() { close(); }
	Sock(const Sock &) = delete;
	Sock &operator=(const Sock &) = delete;
	struct socket *get() const { return s_; }
	/* Closes it now, as a daemon that exits. */
	void close()
	{
		if (s_)
			sock_release(s_);
		s_ = nullptr;
	}

private:
	struct socket *s_;
};

int setopt(struct socket *s, int opt, const void *val, unsigned int len)
{
	return kernel_setsockopt(s, SOL_IPV6, opt, static_cast<char *>(const_cast<void *>(val)), len);
}

int setopt_int(struct socket *s, int opt, int v)
{
	return setopt(s, opt, &v, sizeof(v));
}

int add_mif(struct socket *s, mifi_t mifi, unsigned char flags, int ifindex)
{
	struct mif6ctl mc = {};

	mc.mif6c_mifi = mifi;
	mc.mif6c_flags = flags;
	mc.vifc_threshold = 1;
	mc.mif6c_pifi = (u16)ifindex;
	return setopt(s, MRT6_ADD_MIF, &mc, sizeof(mc));
}

int del_mif(struct socket *s, mifi_t mifi)
{
	return setopt(s, MRT6_DEL_MIF, &mifi, sizeof(mifi));
}

constexpr u32 MIF(int i)
{
	return 1U << i;
}

/* oifs: bit i for mif i. */
struct mf6cctl mfc_req(const struct in6_addr &origin, const struct in6_addr &group, mifi_t parent, u32 oifs)
{
	struct mf6cctl mc = {};

	mc.mf6cc_origin.sin6_family = AF_INET6;
	mc.mf6cc_origin.sin6_addr = origin;
	mc.mf6cc_mcastgrp.sin6_family = AF_INET6;
	mc.mf6cc_mcastgrp.sin6_addr = group;
	mc.mf6cc_parent = parent;
	mc.mf6cc_ifset.ifs_bits[0] = oifs;
	return mc;
}

int mfc(struct socket *s, int opt, const struct in6_addr &origin, const struct in6_addr &group, mifi_t parent, u32 oifs)
{
	struct mf6cctl mc = mfc_req(origin, group, parent, oifs);

	return setopt(s, opt, &mc, sizeof(mc));
}

/* The next upcall on the daemon socket within wait_ms. */
bool upcall_wait(struct socket *daemon, struct mrt6msg *msg, int wait_ms, int *len = nullptr)
{
	u8 buf[256];

	for (int i = 0;; i++) {
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };
		int got = kernel_recvmsg(daemon, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);

		if (got >= (int)sizeof(*msg) && buf[0] == 0) {
			memcpy(msg, buf, sizeof(*msg));
			if (len)
				*len = got;
			return true;
		}
		if (got == -EAGAIN) {
			if (i >= wait_ms)
				return false;
			msleep(1);
		}
	}
}

/* The text of /proc/net/<name> as a task of net sees it. */
const char *net_proc(struct net *net, const char *name, char *buf, size_t size)
{
	char path[64];
	struct nsproxy *old = current->nsproxy;
	struct nsproxy *np = create_new_namespaces(0, current, current_user_ns(), current->fs);

	buf[0] = 0;
	if (IS_ERR(np))
		return buf;
	put_net(np->net_ns);
	np->net_ns = get_net(net);
	get_nsproxy(old);
	switch_task_namespaces(current, np);
	snprintf(path, sizeof(path), "net/%s", name);
	ktest_procfs::read(path, buf, size, false);
	switch_task_namespaces(current, old);
	return buf;
}

struct sioc_sg_req6 sg_counters(struct socket *daemon, const struct in6_addr &src, const struct in6_addr &grp)
{
	struct sioc_sg_req6 sg = {};

	sg.src.sin6_addr = src;
	sg.grp.sin6_addr = grp;
	if (kernel_sock_ioctl(daemon, SIOCGETSGCNT_IN6, reinterpret_cast<unsigned long>(&sg)))
		sg.pktcnt = (unsigned long)-1;
	return sg;
}

int mif_counters(struct socket *daemon, mifi_t mifi, struct sioc_mif_req6 *r)
{
	*r = {};
	r->mifi = mifi;
	return kernel_sock_ioctl(daemon, SIOCGETMIFCNT_IN6, reinterpret_cast<unsigned long>(r));
}

bool wait_entry_packets(struct socket *daemon, const struct in6_addr &src, const struct in6_addr &grp, unsigned long n)
{
	for (int i = 0; i < 1000; i++) {
		if (sg_counters(daemon, src, grp).pktcnt == n)
			return true;
		msleep(1);
	}
	return false;
}

bool wait_count(const atomic_t &v, int n, int wait_ms = 1000)
{
	for (int i = 0; i < wait_ms; i++) {
		if (atomic_read(&v) >= n)
			return true;
		msleep(1);
	}
	return atomic_read(&v) >= n;
}

/* A's sender: datagrams to the group leave through A's link with the given hop limit. */
class Sender {
public:
	Sender(const Routed &t, int hops) : s_(t.a(), SOCK_DGRAM, IPPROTO_UDP)
	{
		if (!s_.get())
			return;
		inet6_sk(s_.get()->sk)->mcast_oif = t.left.dev[0]->ifindex;
		inet6_sk(s_.get()->sk)->mcast_hops = (s16)hops;
	}
	bool ok() const { return s_.get() != nullptr; }
	void hops(int h) { inet6_sk(s_.get()->sk)->mcast_hops = (s16)h; }
	int send(const struct in6_addr &group = GROUP)
	{
		struct sockaddr_in6 sin = {};
		struct msghdr mh = {};
		char data[] = "to the group";
		struct kvec v = { data, sizeof(data) };

		sin.sin6_family = AF_INET6;
		sin.sin6_addr = group;
		sin.sin6_port = __builtin_bswap16(PORT);
		mh.msg_name = &sin;
		mh.msg_namelen = sizeof(sin);
		return kernel_sendmsg(s_.get(), &mh, &v, 1, sizeof(data));
	}

private:
	Sock s_;
};

/* The daemon socket's requests that are refused, and the ones refused to other sockets. */
void control_requests_and_refusals(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sock udp(net.r(), SOCK_DGRAM, IPPROTO_UDP), raw(net.r(), SOCK_RAW, IPPROTO_RAW);
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_ICMPV6), second(net.r(), SOCK_RAW, IPPROTO_ICMPV6);
	KTEST_ASSERT(t, udp.get() && raw.get() && daemon.get() && second.get());
	const int left = net.r_left()->ifindex, right = net.r_right()->ifindex;

	/* Only a raw ICMPv6 socket may be a daemon; one per table. */
	KTEST_EXPECT_EQ(t, setopt_int(udp.get(), MRT6_INIT, 1), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, setopt_int(raw.get(), MRT6_INIT, 1), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, setopt_int(udp.get(), MRT6_TABLE, 5), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, setopt(daemon.get(), MRT6_INIT, "ab", 2), -EINVAL);
	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), MRT6_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, net.r()->ipv6.devconf_all->mc_forwarding, 1);
	KTEST_EXPECT_EQ(t, setopt_int(second.get(), MRT6_INIT, 1), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, setopt_int(second.get(), MRT6_DONE, 1), -EACCES);

	struct mif6ctl mc = {};
	struct mf6cctl fc = mfc_req(HOST_A, GROUP, 0, MIF(1));
	u32 big_table = MRT6_TABLE_MAX + 1;
	const struct {
		const char *what;
		int opt;
		const void *val;
		unsigned int len;
		int err;
	} refused[] = {
		{ "mif request too short", MRT6_ADD_MIF, &mc, sizeof(mc) - 1, -EINVAL },
		{ "mif deletion too short", MRT6_DEL_MIF, &mc, 1, -EINVAL },
		{ "entry request too short", MRT6_ADD_MFC, &fc, sizeof(fc) - 1, -EINVAL },
		{ "entry deletion too short", MRT6_DEL_MFC_PROXY, &fc, sizeof(fc) - 1, -EINVAL },
		{ "the version cannot be set", MRT6_VERSION, &mc, 4, -ENOPROTOOPT },
		{ "asserts take an int", MRT6_ASSERT, &mc, 2, -EINVAL },
		{ "PIM mode takes an int", MRT6_PIM, &mc, 8, -EINVAL },
		{ "a table identifier past the longest name", MRT6_TABLE, &big_table, 4, -EINVAL },
		{ "the owner cannot change its table", MRT6_TABLE, "\1\0\0\0", 4, -EBUSY },
		{ "an option past the last", MRT6_MAX + 1, &mc, 4, -ENOPROTOOPT },
	};
	for (const auto &c : refused)
		KTEST_CASE_EQ(t, c.what, setopt(daemon.get(), c.opt, c.val, c.len), c.err);

	const struct {
		const char *what;
		mifi_t mifi;
		unsigned char flags;
		int ifindex;
		int err;
	} mifs[] = {
		{ "index 32 is past the table", 32, 0, left, -ENFILE },
		{ "an interface index without a device", 1, 0, 999, -EADDRNOTAVAIL },
		{ "unknown flags", 1, 2, left, -EINVAL },
		{ "the left link", 0, 0, left, 0 },
		{ "the same index again", 0, 0, right, -EADDRINUSE },
		{ "the right link", 1, 0, right, 0 },
		{ "a register interface", 5, MIFF_REGISTER, 0, 0 },
		{ "a second register interface", 6, MIFF_REGISTER, 0, -EADDRINUSE },
	};
	for (const auto &c : mifs)
		KTEST_CASE_EQ(t, c.what, add_mif(daemon.get(), c.mifi, c.flags, c.ifindex), c.err);
	{
		RtnlGuard g;
		struct net_device *reg = __dev_get_by_name(net.r(), "pim6reg");
		KTEST_EXPECT(t, reg && (reg->flags & IFF_UP) && reg->type == 779 && reg->mtu == 1452);
		KTEST_EXPECT_EQ(t, __in6_dev_get(net.r_left())->cnf.mc_forwarding, 1);
		KTEST_EXPECT_EQ(t, __in6_dev_get(net.r_right())->cnf.mc_forwarding, 1);
	}

	const struct {
		const char *what;
		struct mf6cctl req;
		int opt;
		int err;
	} entries[] = {
		{ "incoming mif 32", mfc_req(HOST_A, GROUP, 32, MIF(1)), MRT6_ADD_MFC, -ENFILE },
		{ "a unicast group", mfc_req(HOST_A, HOST_B, 0, MIF(1)), MRT6_ADD_MFC, -EINVAL },
		{ "deleting what is not there", mfc_req(HOST_A, GROUP, 0, MIF(1)), MRT6_DEL_MFC, -ENOENT },
		{ "an (S,G) entry", mfc_req(HOST_A, GROUP, 0, MIF(1)), MRT6_ADD_MFC, 0 },
		{ "the proxy deletion wants the same parent", mfc_req(HOST_A, GROUP, 1, 0), MRT6_DEL_MFC_PROXY, -ENOENT },
		{ "updating it", mfc_req(HOST_A, GROUP, 0, MIF(1) | MIF(5)), MRT6_ADD_MFC, 0 },
		{ "a (*,*) entry", mfc_req({}, {}, 0, MIF(1)), MRT6_ADD_MFC, 0 },
	};
	for (const auto &c : entries)
		KTEST_CASE_EQ(t, c.what, setopt(daemon.get(), c.opt, &c.req, sizeof(c.req)), c.err);

	/* Reading: the version whole and cut to two bytes; asserts and PIM as set. */
	int val = 0, len = sizeof(val);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(daemon.get(), SOL_IPV6, MRT6_VERSION, reinterpret_cast<char *>(&val), &len), 0);
	KTEST_EXPECT(t, val == 0x305 && len == 4);
	u16 half = 0;
	len = 2;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(daemon.get(), SOL_IPV6, MRT6_VERSION, reinterpret_cast<char *>(&half), &len), 0);
	KTEST_EXPECT(t, half == 0x305 && len == 2);
	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), MRT6_PIM, 1), 0);
	len = sizeof(val);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(daemon.get(), SOL_IPV6, MRT6_ASSERT, reinterpret_cast<char *>(&val), &len), 0);
	KTEST_EXPECT_EQ(t, val, 1);
	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), MRT6_PIM, 0), 0);
	len = -1;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(daemon.get(), SOL_IPV6, MRT6_PIM, reinterpret_cast<char *>(&val), &len), -EINVAL);

	/* Counters: past the highest mif, a free slot below it. */
	struct sioc_mif_req6 mr;
	KTEST_EXPECT_EQ(t, mif_counters(daemon.get(), 6, &mr), -EINVAL);
	KTEST_EXPECT_EQ(t, mif_counters(daemon.get(), 3, &mr), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, mif_counters(daemon.get(), 1, &mr), 0);
	/* Only the exact source finds an entry: the (*,*) one is not found for A. */
	KTEST_EXPECT_EQ(t, sg_counters(daemon.get(), HOST_A, GROUP).pktcnt, 0UL);
	KTEST_EXPECT_EQ(t, sg_counters(daemon.get(), HOST_B, GROUP).pktcnt, (unsigned long)-1);

	/* Deleting the register mif at the top lowers the table's end to the right link. */
	KTEST_EXPECT_EQ(t, del_mif(daemon.get(), 5), 0);
	KTEST_EXPECT_EQ(t, del_mif(daemon.get(), 5), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, mif_counters(daemon.get(), 2, &mr), -EINVAL);
	{
		RtnlGuard g;
		KTEST_EXPECT(t, !__dev_get_by_name(net.r(), "pim6reg"));
	}

	/* A mif the second socket adds is static; it stays when the daemon goes. */
	KTEST_EXPECT_EQ(t, add_mif(second.get(), 3, 0, left), 0);
	char buf[1024];
	KTEST_EXPECT(t, strstr(net_proc(net.r(), "ip6_mr_vif", buf, sizeof(buf)), " 3 m6r0 "));
	KTEST_EXPECT(t, strstr(buf, "08000\n"));
	daemon.close();
	KTEST_EXPECT_EQ(t, net.r()->ipv6.devconf_all->mc_forwarding, 0);
	net_proc(net.r(), "ip6_mr_vif", buf, sizeof(buf));
	KTEST_EXPECT(t, strstr(buf, " 3 m6r0 ") && !strstr(buf, " 0 m6r0 ") && !strstr(buf, " 1 m6r1 "));
	net_proc(net.r(), "ip6_mr_cache", buf, sizeof(buf));
	KTEST_EXPECT(t, !strstr(buf, "2001:0db8"));
	/* The table is free again; the static mif stays until its device goes. */
	KTEST_EXPECT_EQ(t, setopt_int(second.get(), MRT6_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, del_mif(second.get(), 3), 0);
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, __in6_dev_get(net.r_left())->cnf.mc_forwarding, 0);
	}
}

/* The daemon's start, a mif it adds, its end: each change of mc_forwarding is told to settings listeners. */
void mc_forwarding_changes_notified(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	struct socket *listener;
	KTEST_ASSERT(t, sock_create_kern(net.r(), PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &listener) == 0);
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 1u << (RTNLGRP_IPV6_NETCONF - 1) };
	if (kernel_bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) {
		sock_release(listener);
		KTEST_ASSERT(t, false);
	}
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_ICMPV6);
	const int left = net.r_left()->ifindex;
	int seen[8][2];

	KTEST_ASSERT(t, daemon.get());
	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), MRT6_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, add_mif(daemon.get(), 0, 0, left), 0);
	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), MRT6_DONE, 1), 0);
	const int n = netconf_notices(listener, seen, 8);
	const int want[][2] = { { NETCONFA_IFINDEX_ALL, 1 }, { left, 1 }, { NETCONFA_IFINDEX_ALL, 0 }, { left, 0 } };
	KTEST_EXPECT_EQ(t, n, 4);
	for (int i = 0; i < 4 && i < n; i++) {
		KTEST_CASE_EQ(t, "notice's interface", seen[i][0], want[i][0]);
		KTEST_CASE_EQ(t, "notice's mc_forwarding", seen[i][1], want[i][1]);
	}
	sock_release(listener);
}

/* One of the device's own IPv6 counters, -100 when it has no IPv6 record. */
long device_ip6_stat(struct net_device *dev, int field)
{
	RtnlGuard g;
	struct inet6_dev *idev = __in6_dev_get(dev);

	return idev ? SNMP_READ_STATS(idev->stats.ipv6, field) : -100;
}

/* The device's own mc_forwarding count, -100 when it has no IPv6 record. */
int device_mc_forwarding(struct net_device *dev)
{
	RtnlGuard g;
	struct inet6_dev *idev = __in6_dev_get(dev);

	return idev ? idev->cnf.mc_forwarding : -100;
}

/*
 * An MTU below what IPv6 takes drops the device's IPv6 record; the one made
 * when the MTU is raised again counts from 0 although a mif on the device is
 * still there. Deleting that mif leaves the count at 0, not -1: a negative
 * count reads as routing on, and the next mif would bring it to 0.
 */
void mc_forwarding_count_after_a_new_ipv6_record(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_ICMPV6);
	KTEST_ASSERT(t, daemon.get());
	struct net_device *dev = net.r_right();
	KTEST_ASSERT(t, setopt_int(daemon.get(), MRT6_INIT, 1) == 0);
	KTEST_ASSERT(t, add_mif(daemon.get(), 1, 0, dev->ifindex) == 0);
	KTEST_EXPECT_EQ(t, device_mc_forwarding(dev), 1);
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, dev_set_mtu(dev, 1000), 0);
		KTEST_EXPECT(t, !__in6_dev_get(dev));
		KTEST_EXPECT_EQ(t, dev_set_mtu(dev, 1500), 0);
	}
	KTEST_EXPECT_EQ(t, device_mc_forwarding(dev), 0);
	KTEST_EXPECT_EQ(t, del_mif(daemon.get(), 1), 0);
	KTEST_EXPECT_EQ(t, device_mc_forwarding(dev), 0);
	KTEST_EXPECT_EQ(t, add_mif(daemon.get(), 1, 0, dev->ifindex), 0);
	KTEST_EXPECT_EQ(t, device_mc_forwarding(dev), 1);
}

struct Daemon {
	Sock s;
	bool ok = false;

	explicit Daemon(const Routed &net) : s(net.r(), SOCK_RAW, IPPROTO_ICMPV6)
	{
		ok = s.get() && !setopt_int(s.get(), MRT6_INIT, 1) && !add_mif(s.get(), 0, 0, net.r_left()->ifindex) &&
		     !add_mif(s.get(), 1, 0, net.r_right()->ifindex);
	}
	struct socket *get() const { return s.get(); }
};

/* An entry's output mifs get the packets whose hop limit passes, with one hop less. */
void forwarded_along_the_entry(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Daemon d(net);
	Sender a(net, 2);
	KTEST_ASSERT(t, d.ok && a.ok());
	KTEST_ASSERT(t, mfc(d.get(), MRT6_ADD_MFC, HOST_A, GROUP, 0, MIF(1)) == 0);

	const long fwd = IP6_READ_STATS(net.r(), IPSTATS_MIB_OUTFORWDATAGRAMS);
	KTEST_EXPECT(t, a.send() > 0);
	KTEST_EXPECT(t, wait_count(net.to_b().n, 1));
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().hop_limit), 1);
	/* Counted as forwarded for the namespace and for the outgoing device. */
	KTEST_EXPECT_EQ(t, IP6_READ_STATS(net.r(), IPSTATS_MIB_OUTFORWDATAGRAMS), fwd + 1);
	KTEST_EXPECT_EQ(t, device_ip6_stat(net.r_right(), IPSTATS_MIB_OUTFORWDATAGRAMS), 1);
	/* Hop limit 1 is not more than the threshold 1: it stays. */
	a.hops(1);
	KTEST_EXPECT(t, a.send() > 0);
	KTEST_EXPECT(t, wait_entry_packets(d.get(), HOST_A, GROUP, 2));
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().n), 1);
	/* Nothing went back out of the left link. */
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_a().n), 0);

	struct sioc_sg_req6 sg = sg_counters(d.get(), HOST_A, GROUP);
	KTEST_EXPECT(t, sg.pktcnt == 2 && sg.bytecnt > 0 && sg.wrong_if == 0);
	struct sioc_mif_req6 in, out;
	KTEST_EXPECT_EQ(t, mif_counters(d.get(), 0, &in), 0);
	KTEST_EXPECT_EQ(t, mif_counters(d.get(), 1, &out), 0);
	KTEST_EXPECT(t, in.icount == 2 && in.ocount == 0 && out.ocount == 1 && out.icount == 0);
	KTEST_EXPECT_EQ(t, out.obytes * 2, sg.bytecnt);

	char buf[1024], want[160];
	net_proc(net.r(), "ip6_mr_cache", buf, sizeof(buf));
	snprintf(want, sizeof(want), "%pI6 %pI6 0   %8lu %8lu %8lu  1:1  \n", &GROUP, &HOST_A, 2UL, sg.bytecnt, 0UL);
	KTEST_EXPECT(t, strstr(buf, want));
	KTEST_EXPECT(t, !strncmp(buf, "Group                            Origin                           Iif", 69));
	net_proc(net.r(), "ip6_mr_vif", buf, sizeof(buf));
	snprintf(want, sizeof(want), " 1 m6r1       %8ld %7ld  %8ld %7ld 00000\n", 0L, 0L, (long)out.obytes, 1L);
	KTEST_EXPECT(t, strstr(buf, want));
	KTEST_EXPECT(t, !strncmp(buf, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n", 54));

	/* A (*,G) entry never sends back out of the arrival mif; an (S,G) entry that lists it does. */
	KTEST_EXPECT_EQ(t, mfc(d.get(), MRT6_ADD_MFC, HOST_A, GROUP, 0, MIF(0) | MIF(1)), 0);
	a.hops(5);
	KTEST_EXPECT(t, a.send() > 0);
	KTEST_EXPECT(t, wait_count(net.to_a().n, 1) && wait_count(net.to_b().n, 2));
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().hop_limit), 4);
	KTEST_EXPECT_EQ(t, mfc(d.get(), MRT6_DEL_MFC, HOST_A, GROUP, 0, 0), 0);
	constexpr struct in6_addr any = {};
	KTEST_EXPECT_EQ(t, mfc(d.get(), MRT6_ADD_MFC, any, GROUP, 0, MIF(0) | MIF(1)), 0);
	KTEST_EXPECT(t, a.send() > 0);
	KTEST_EXPECT(t, wait_count(net.to_b().n, 3));
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_a().n), 1);
}

/* A flow without an entry waits for the daemon's answer, and packets on the wrong mif are reported. */
void unknown_flows_reported_and_resolved(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Daemon d(net);
	Sender a(net, 8);
	KTEST_ASSERT(t, d.ok && a.ok());
	struct mrt6msg msg;
	int len = 0;

	/* Five packets: one upcall, four kept. */
	for (int i = 0; i < 5; i++)
		KTEST_EXPECT(t, a.send() > 0);
	KTEST_ASSERT(t, upcall_wait(d.get(), &msg, 1000, &len));
	KTEST_EXPECT(t, msg.im6_msgtype == MRT6MSG_NOCACHE && msg.im6_mif == 0 && msg.im6_pad == 0 && len == 80);
	KTEST_EXPECT(t, ipv6_addr_equal(&msg.im6_src, &HOST_A) && ipv6_addr_equal(&msg.im6_dst, &GROUP));
	msleep(20);
	KTEST_EXPECT(t, !upcall_wait(d.get(), &msg, 0));
	char buf[1024], want[160];
	net_proc(net.r(), "ip6_mr_cache", buf, sizeof(buf));
	snprintf(want, sizeof(want), "%pI6 %pI6 -1  %8lu %8lu %8lu\n", &GROUP, &HOST_A, 0UL, 0UL, 0UL);
	KTEST_EXPECT(t, strstr(buf, want));
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().n), 0);

	/* The entry sends the kept packets on; the fifth was dropped. */
	KTEST_EXPECT_EQ(t, mfc(d.get(), MRT6_ADD_MFC, HOST_A, GROUP, 0, MIF(1)), 0);
	KTEST_EXPECT(t, wait_count(net.to_b().n, 4));
	msleep(20);
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().n), 4);
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().hop_limit), 7);
	net_proc(net.r(), "ip6_mr_cache", buf, sizeof(buf));
	KTEST_EXPECT(t, !strstr(buf, want));

	/* Arrival on the wrong mif: counted, reported once with asserts on, not again within 3 s. */
	KTEST_EXPECT_EQ(t, mfc(d.get(), MRT6_ADD_MFC, HOST_A, GROUP, 1, MIF(0)), 0);
	KTEST_EXPECT_EQ(t, setopt_int(d.get(), MRT6_ASSERT, 1), 0);
	KTEST_EXPECT(t, a.send() > 0 && a.send() > 0);
	KTEST_EXPECT(t, wait_entry_packets(d.get(), HOST_A, GROUP, 6));
	KTEST_EXPECT_EQ(t, sg_counters(d.get(), HOST_A, GROUP).wrong_if, 2UL);
	KTEST_ASSERT(t, upcall_wait(d.get(), &msg, 1000, &len));
	KTEST_EXPECT(t, msg.im6_msgtype == MRT6MSG_WRONGMIF && msg.im6_mif == 0 && len == 80);
	KTEST_EXPECT(t, !upcall_wait(d.get(), &msg, 20));
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().n), 4);

	/* A packet arriving on no mif with no entry: no upcall. */
	const struct in6_addr other = A6(0xff0e, 0, 0, 0, 0, 0, 0x5700, 2);
	KTEST_EXPECT_EQ(t, del_mif(d.get(), 0), 0);
	KTEST_EXPECT(t, a.send(other) > 0);
	KTEST_EXPECT(t, !upcall_wait(d.get(), &msg, 50));
}

/* Ten unresolved flows at most; the eleventh is dropped unreported; lapsed ones go. */
void unresolved_entries_limited_and_expire(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Daemon d(net);
	Sender a(net, 8);
	KTEST_ASSERT(t, d.ok && a.ok());
	struct mrt6msg msg;

	for (u16 g = 1; g <= 11; g++)
		KTEST_EXPECT(t, a.send(A6(0xff0e, 0, 0, 0, 0, 0, 0x5800, g)) > 0);
	int upcalls = 0;
	while (upcall_wait(d.get(), &msg, 200))
		upcalls++;
	KTEST_EXPECT_EQ(t, upcalls, 10);
	struct mr6_table *mrt = ip6mr_get_table(net.r(), RT6_TABLE_MR_DEFAULT);
	KTEST_ASSERT(t, mrt);
	KTEST_EXPECT_EQ(t, atomic_read(&mrt->cache_resolve_queue_len), 10);

	/* Made to lapse now rather than in 10 s (nothing else touches the queue now): the timer takes them all. */
	struct mfc6_cache *c;
	list_for_each_entry(c, &mrt->mfc6_unres_queue, list)
		c->mfc_un.unres.expires = jiffies - 1;
	mod_timer(&mrt->ipmr_expire_timer, jiffies);
	for (int i = 0; i < 1000 && atomic_read(&mrt->cache_resolve_queue_len) != 0; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, atomic_read(&mrt->cache_resolve_queue_len), 0);
	char buf[1024];
	net_proc(net.r(), "ip6_mr_cache", buf, sizeof(buf));
	KTEST_EXPECT(t, !strstr(buf, "-1 "));
	/* A flow that lapsed is reported again. */
	KTEST_EXPECT(t, a.send(A6(0xff0e, 0, 0, 0, 0, 0, 0x5800, 1)) > 0);
	KTEST_EXPECT(t, upcall_wait(d.get(), &msg, 1000) && msg.im6_msgtype == MRT6MSG_NOCACHE);
}

/* A PIM register from A to R carrying an inner IPv6 packet; the PIM checksum covers the whole message. */
int send_register(struct socket *raw, u32 flags, const struct in6_addr &inner_dst, u16 inner_plen, bool good_csum)
{
	u8 msg[8 + 40 + 8] = {};

	msg[0] = 0x21;
	msg[4] = (u8)(flags >> 24);
	u8 *in = msg + 8;
	in[0] = 0x60;
	in[4] = (u8)(inner_plen >> 8);
	in[5] = (u8)inner_plen;
	in[6] = IPPROTO_UDP;
	in[7] = 5;
	memcpy(in + 8, &HOST_A, 16);
	memcpy(in + 24, &inner_dst, 16);
	const u16 sum = csum_fold(csum_partial(msg, sizeof(msg), 0));
	memcpy(msg + 2, &sum, 2);
	if (!good_csum)
		msg[2] ^= 0x55;
	struct sockaddr_in6 sin = {};
	struct msghdr mh = {};
	struct kvec v = { msg, sizeof(msg) };

	sin.sin6_family = AF_INET6;
	sin.sin6_addr = R_LEFT;
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(raw, &mh, &v, 1, sizeof(msg));
}

/* Registers received and unwrapped onto "pim6reg"; an entry's copy for the register mif goes to the daemon whole. */
void pim_registers_received_and_sent(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Daemon d(net);
	Sock raw(net.a(), SOCK_RAW, IPPROTO_PIM);
	KTEST_ASSERT(t, d.ok && raw.get());
	KTEST_ASSERT(t, add_mif(d.get(), 2, MIFF_REGISTER, 0) == 0);
	KTEST_EXPECT_EQ(t, setopt_int(d.get(), MRT6_PIM, 1), 0);
	struct net_device *reg;
	{
		RtnlGuard g;
		reg = __dev_get_by_name(net.r(), "pim6reg");
	}
	KTEST_ASSERT(t, reg);

	const struct {
		const char *what;
		u32 flags;
		struct in6_addr dst;
		u16 plen;
		bool good_csum;
		bool unwrapped;
	} regs[] = {
		{ "a null register", 0x40000000, GROUP, 8, true, false },
		{ "an inner unicast destination", 0, HOST_B, 8, true, false },
		{ "an inner payload length of 0", 0, GROUP, 0, true, false },
		{ "an inner payload longer than the message", 0, GROUP, 64, true, false },
		{ "a bad checksum", 0, GROUP, 8, false, false },
		{ "a register", 0, GROUP, 8, true, true },
	};
	for (const auto &c : regs) {
		const unsigned long before = reg->stats.rx_packets;

		KTEST_CASE_EQ(t, c.what, send_register(raw.get(), c.flags, c.dst, c.plen, c.good_csum), 56);
		/* A dropped one is given as long as a good one takes to come through. */
		for (int i = 0; i < (c.unwrapped ? 500 : 25) && reg->stats.rx_packets == before; i++)
			msleep(1);
		KTEST_CASE_EQ(t, c.what, reg->stats.rx_packets - before, c.unwrapped ? 1UL : 0UL);
	}
	/* The unwrapped packet arrived on the register mif: the daemon hears of its flow from there. */
	struct mrt6msg msg;
	KTEST_EXPECT(t, upcall_wait(d.get(), &msg, 1000) && msg.im6_msgtype == MRT6MSG_NOCACHE && msg.im6_mif == 2);

	/* An entry listing the register mif: the daemon gets the packet whole, behind the message. */
	Sender a(net, 4);
	KTEST_ASSERT(t, a.ok());
	KTEST_EXPECT_EQ(t, mfc(d.get(), MRT6_ADD_MFC, HOST_A, GROUP, 0, MIF(2)), 0);
	KTEST_EXPECT(t, a.send() > 0);
	u8 buf[256];
	int got = -EAGAIN;
	for (int i = 0; i < 1000; i++) {
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };
		got = kernel_recvmsg(d.get(), &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);
		if (got > 0 && buf[0] == 0 && buf[1] == MRT6MSG_WHOLEPKT)
			break;
		if (got == -EAGAIN)
			msleep(1);
	}
	KTEST_ASSERT(t, got > 40 + 40 + 8);
	memcpy(&msg, buf, sizeof(msg));
	KTEST_EXPECT(t, msg.im6_msgtype == MRT6MSG_WHOLEPKT && msg.im6_mif == 2 && ipv6_addr_equal(&msg.im6_dst, &GROUP));
	/* Behind the message: the IPv6 packet as it arrived, its length from its own header. */
	KTEST_EXPECT_EQ(t, buf[40] >> 4, 6);
	KTEST_EXPECT_EQ(t, got, 40 + 40 + (buf[44] << 8 | buf[45]));
	KTEST_EXPECT_EQ(t, buf[40 + 7], 4);
	struct sioc_mif_req6 mr;
	KTEST_EXPECT(t, mif_counters(d.get(), 2, &mr) == 0 && mr.ocount == 1);
}

/* One route message of the family-129 dump. */
struct DumpedEntry {
	struct in6_addr src, dst;
	u32 iif, table_attr;
	int nexthops;
	u8 first_hops, protocol, type, table, dst_len;
	bool stats;
};

/* One route message's header fields and attributes. */
void parse_route(const struct nlmsghdr *h, DumpedEntry &e)
{
	auto *rtm = static_cast<const struct rtmsg *>(NLMSG_DATA(h));

	e = {};
	e.protocol = rtm->rtm_protocol;
	e.type = rtm->rtm_type;
	e.table = rtm->rtm_table;
	e.dst_len = rtm->rtm_dst_len;
	int alen = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(*rtm));
	for (auto *at = reinterpret_cast<struct nlattr *>((u8 *)rtm + NLMSG_ALIGN(sizeof(*rtm)));
	     alen >= (int)sizeof(*at) && at->nla_len >= sizeof(*at) && at->nla_len <= alen;
	     alen -= NLA_ALIGN(at->nla_len), at = reinterpret_cast<struct nlattr *>((u8 *)at + NLA_ALIGN(at->nla_len))) {
		const u8 *d = reinterpret_cast<const u8 *>(at) + NLA_HDRLEN;
		switch (at->nla_type) {
		case RTA_SRC:
			memcpy(&e.src, d, 16);
			break;
		case RTA_DST:
			memcpy(&e.dst, d, 16);
			break;
		case RTA_IIF:
			memcpy(&e.iif, d, 4);
			break;
		case RTA_TABLE:
			memcpy(&e.table_attr, d, 4);
			break;
		case RTA_MULTIPATH:
			e.nexthops = (at->nla_len - NLA_HDRLEN) / 8;
			if (e.nexthops)
				e.first_hops = d[3];
			break;
		case RTA_MFC_STATS:
			e.stats = true;
			break;
		default:
			break;
		}
	}
}

/* The route dump of family 129 in net: the number of entries (at most max kept), or a negative error. */
int dump_entries(struct net *net, DumpedEntry *out, int max)
{
	struct socket *nl;
	if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &nl))
		return -ENOMEM;
	struct {
		struct nlmsghdr h;
		struct rtmsg rt;
	} req = {};
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETROUTE;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.h.nlmsg_seq = 9;
	req.rt.rtm_family = RTNL_FAMILY_IP6MR;
	struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	struct kvec v = { &req, sizeof(req) };
	mh.msg_name = &a;
	mh.msg_namelen = sizeof(a);
	int n = kernel_sendmsg(nl, &mh, &v, 1, sizeof(req)) == (int)sizeof(req) ? 0 : -EIO;
	static u8 buf[8192];
	bool done = n < 0;
	while (!done) {
		struct msghdr rh = {};
		struct kvec rv = { buf, sizeof(buf) };
		int len = kernel_recvmsg(nl, &rh, &rv, 1, sizeof(buf), 0);
		if (len <= 0)
			break;
		for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
			if (h->nlmsg_type != RTM_NEWROUTE) {
				done = true;
				break;
			}
			if (n >= max) {
				n++;
				continue;
			}
			parse_route(h, out[n++]);
		}
	}
	sock_release(nl);
	return n;
}

/* The dump: resolved entries with their interfaces and counters, then the unresolved ones; other tables too. */
void entries_in_the_route_dump(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Daemon d(net);
	Sock other(net.r(), SOCK_RAW, IPPROTO_ICMPV6);
	Sender a(net, 8);
	KTEST_ASSERT(t, d.ok && other.get() && a.ok());
	KTEST_ASSERT(t, mfc(d.get(), MRT6_ADD_MFC, HOST_A, GROUP, 0, MIF(1)) == 0);
	const struct in6_addr unknown = A6(0xff0e, 0, 0, 0, 0, 0, 0x5700, 7);
	struct mrt6msg msg;
	KTEST_EXPECT(t, a.send(unknown) > 0);
	KTEST_ASSERT(t, upcall_wait(d.get(), &msg, 1000));
	/* A second table, whose identifier does not fit the header's byte, with a static entry of its own. */
	KTEST_ASSERT(t, setopt_int(other.get(), MRT6_TABLE, 300) == 0);
	KTEST_ASSERT(t, add_mif(other.get(), 0, 0, net.r_left()->ifindex) == 0);
	KTEST_ASSERT(t, mfc(other.get(), MRT6_ADD_MFC, HOST_B, GROUP, 0, 0) == 0);

	DumpedEntry e[4];
	KTEST_ASSERT(t, dump_entries(net.r(), e, 4) == 3);
	/* Table 254: the resolved entry, then the unresolved one. */
	KTEST_EXPECT(t, ipv6_addr_equal(&e[0].src, &HOST_A) && ipv6_addr_equal(&e[0].dst, &GROUP));
	KTEST_EXPECT(t, e[0].table == 254 && e[0].table_attr == 254 && e[0].dst_len == 128 && e[0].type == RTN_MULTICAST);
	KTEST_EXPECT_EQ(t, (int)e[0].protocol, 17);
	KTEST_EXPECT_EQ(t, e[0].iif, (u32)net.r_left()->ifindex);
	KTEST_EXPECT(t, e[0].nexthops == 1 && e[0].first_hops == 1 && e[0].stats);
	KTEST_EXPECT(t, ipv6_addr_equal(&e[1].dst, &unknown) && e[1].nexthops == 0 && !e[1].stats && e[1].iif == 0);
	/* Table 300: its byte is 300's low 8 bits; a socket that owns nothing there made a static entry. */
	KTEST_EXPECT(t, ipv6_addr_equal(&e[2].src, &HOST_B) && e[2].table == 44 && e[2].table_attr == 300);
	KTEST_EXPECT_EQ(t, (int)e[2].protocol, ROUTE_PROTO_STATIC);
}

/* Route lookups over rtnetlink in one namespace; the answers come to the socket's own port. */
class RouteAsker {
public:
	explicit RouteAsker(struct net *net)
	{
		if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &nl_))
			nl_ = nullptr;
	}
	~RouteAsker()
	{
		if (nl_)
			sock_release(nl_);
	}
	RouteAsker(const RouteAsker &) = delete;
	RouteAsker &operator=(const RouteAsker &) = delete;
	bool ok() const { return nl_; }

	/* "ip -6 route get dst from src iif dev". */
	int ask(const struct in6_addr &src, const struct in6_addr &dst, int iif)
	{
		struct {
			struct nlmsghdr h;
			struct rtmsg rt;
			struct nlattr src_a;
			struct in6_addr src;
			struct nlattr dst_a;
			struct in6_addr dst;
			struct nlattr iif_a;
			u32 iif;
		} req = {};
		req.h.nlmsg_len = sizeof(req);
		req.h.nlmsg_type = RTM_GETROUTE;
		req.h.nlmsg_flags = NLM_F_REQUEST;
		req.h.nlmsg_seq = ++seq_;
		req.rt.rtm_family = AF_INET6;
		req.src_a = { NLA_HDRLEN + 16, RTA_SRC };
		req.src = src;
		req.dst_a = { NLA_HDRLEN + 16, RTA_DST };
		req.dst = dst;
		req.iif_a = { NLA_HDRLEN + 4, RTA_IIF };
		req.iif = (u32)iif;
		struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
		struct msghdr mh = {};
		struct kvec v = { &req, sizeof(req) };
		mh.msg_name = &a;
		mh.msg_namelen = sizeof(a);
		return kernel_sendmsg(nl_, &mh, &v, 1, sizeof(req)) == (int)sizeof(req) ? 0 : -EIO;
	}

	/* The next message within wait_ms: its type, and the error code of an error message or the route in it. */
	bool next(int wait_ms, u16 *type, int *error, DumpedEntry *e)
	{
		static u8 buf[4096];

		for (int i = 0;; i++) {
			struct msghdr mh = {};
			struct kvec v = { buf, sizeof(buf) };
			int got = kernel_recvmsg(nl_, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);

			if (got >= (int)NLMSG_HDRLEN) {
				auto *h = reinterpret_cast<struct nlmsghdr *>(buf);
				*type = h->nlmsg_type;
				*error = 0;
				if (h->nlmsg_type == NLMSG_ERROR)
					*error = static_cast<struct nlmsgerr *>(NLMSG_DATA(h))->error;
				else
					parse_route(h, *e);
				return true;
			}
			if (i >= wait_ms)
				return false;
			msleep(1);
		}
	}

private:
	struct socket *nl_;
	u32 seq_ = 0;
};

/*
 * A lookup of a multicast route for packets arriving on a mif is answered
 * from the forwarding cache; without an entry it waits for the daemon, and
 * the answer follows once the entry comes, or an error once it lapses.
 */
void route_lookups_answered_from_the_cache(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	Daemon d(net);
	RouteAsker q(net.r());
	KTEST_ASSERT(t, d.ok && q.ok());
	const int left = net.r_left()->ifindex;
	struct mrt6msg msg;
	u16 type;
	int error;
	DumpedEntry e;

	/* No entry yet: the reply so far comes at once, the daemon hears of the route's pair. */
	KTEST_ASSERT(t, q.ask(HOST_A, GROUP, left) == 0);
	KTEST_ASSERT(t, q.next(1000, &type, &error, &e));
	KTEST_EXPECT_EQ(t, type, (u16)RTM_NEWROUTE);
	KTEST_EXPECT_EQ(t, e.nexthops, 0);
	KTEST_ASSERT(t, upcall_wait(d.get(), &msg, 1000));
	KTEST_EXPECT(t, msg.im6_msgtype == MRT6MSG_NOCACHE && msg.im6_mif == 0);
	KTEST_EXPECT(t, ipv6_addr_is_multicast(&msg.im6_dst));
	const struct in6_addr key_src = msg.im6_src, key_grp = msg.im6_dst;

	/* The entry resolves the waiting request: the completed reply. */
	KTEST_ASSERT(t, mfc(d.get(), MRT6_ADD_MFC, key_src, key_grp, 0, MIF(1)) == 0);
	KTEST_ASSERT(t, q.next(1000, &type, &error, &e));
	KTEST_EXPECT_EQ(t, type, (u16)RTM_NEWROUTE);
	KTEST_EXPECT(t, e.type == RTN_MULTICAST && e.nexthops == 1 && e.stats);
	KTEST_EXPECT_EQ(t, e.iif, (u32)left);
	KTEST_EXPECT(t, ipv6_addr_equal(&e.dst, &GROUP));

	/* With the entry there, one complete answer and nothing after it. */
	KTEST_ASSERT(t, q.ask(HOST_A, GROUP, left) == 0);
	KTEST_ASSERT(t, q.next(1000, &type, &error, &e));
	KTEST_EXPECT(t, type == RTM_NEWROUTE && e.type == RTN_MULTICAST && e.nexthops == 1);
	KTEST_EXPECT(t, !q.next(20, &type, &error, &e));
	KTEST_EXPECT(t, !upcall_wait(d.get(), &msg, 0));

	/* A request whose entry never comes is answered with a time-out when it lapses. */
	KTEST_ASSERT(t, mfc(d.get(), MRT6_DEL_MFC, key_src, key_grp, 0, 0) == 0);
	KTEST_ASSERT(t, q.ask(HOST_A, GROUP, left) == 0);
	KTEST_ASSERT(t, q.next(1000, &type, &error, &e) && type == RTM_NEWROUTE);
	KTEST_ASSERT(t, upcall_wait(d.get(), &msg, 1000));
	struct mr6_table *mrt = ip6mr_get_table(net.r(), RT6_TABLE_MR_DEFAULT);
	KTEST_ASSERT(t, mrt);
	/* Made to lapse now rather than in 10 s (nothing else touches the queue now). */
	struct mfc6_cache *c;
	list_for_each_entry(c, &mrt->mfc6_unres_queue, list)
		c->mfc_un.unres.expires = jiffies - 1;
	mod_timer(&mrt->ipmr_expire_timer, jiffies);
	KTEST_ASSERT(t, q.next(1000, &type, &error, &e));
	KTEST_EXPECT_EQ(t, type, (u16)NLMSG_ERROR);
	KTEST_EXPECT_EQ(t, error, -ETIMEDOUT);

	/* Arrival on a device that is no mif: the lookup fails. */
	KTEST_ASSERT(t, del_mif(d.get(), 0) == 0);
	KTEST_ASSERT(t, q.ask(HOST_A, GROUP, left) == 0);
	KTEST_ASSERT(t, q.next(1000, &type, &error, &e));
	KTEST_EXPECT_EQ(t, type, (u16)NLMSG_ERROR);
	KTEST_EXPECT(t, error < 0);
	KTEST_EXPECT(t, !upcall_wait(d.get(), &msg, 20));
}

/* The program ip6mr_daemon, run in R's namespace, while A sends to the group every 20 ms. */
struct SenderThread {
	Routed *net;
	volatile bool stop;
};

int sender_thread(void *arg)
{
	auto *st = static_cast<SenderThread *>(arg);
	Sender a(*st->net, 9);

	while (!st->stop && !kthread_should_stop()) {
		if (a.ok())
			a.send();
		msleep(20);
	}
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

void user_program_ip6mr_daemon(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok);
	SenderThread st = { &net, false };
	struct task_struct *k = kthread_run(sender_thread, &st, "ip6mr-sender");
	KTEST_ASSERT(t, !IS_ERR(k));

	struct nsproxy *old = current->nsproxy;
	struct nsproxy *np = create_new_namespaces(0, current, current_user_ns(), current->fs);
	if (!IS_ERR(np)) {
		put_net(np->net_ns);
		np->net_ns = get_net(net.r());
		get_nsproxy(old);
		switch_task_namespaces(current, np);
		static const char *const args[] = { "m6r0", "m6r1", nullptr };
		static const char *const lines[] = {
			"ip6mr_daemon: refusals", "ip6mr_daemon: upcall", "ip6mr_daemon: forwarded",
			"ip6mr_daemon: listings", "ip6mr_daemon: passed", nullptr,
		};
		ktest_uprog::check_run(t, { "ip6mr_daemon", args, lines });
		switch_task_namespaces(current, old);
	}
	st.stop = true;
	kthread_stop(k);
	KTEST_EXPECT(t, !IS_ERR(np));
	/* What the program's entry forwarded left R towards B with one hop less. */
	KTEST_EXPECT(t, atomic_read(&net.to_b().n) > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().hop_limit), 8);
	KTEST_EXPECT_EQ(t, net.r()->ipv6.devconf_all->mc_forwarding, 0);
}

} // namespace

KTEST_SUITE(ipv6_mr, KTEST_CASE(control_requests_and_refusals), KTEST_CASE(mc_forwarding_changes_notified),
	    KTEST_CASE(mc_forwarding_count_after_a_new_ipv6_record), KTEST_CASE(forwarded_along_the_entry),
	    KTEST_CASE(unknown_flows_reported_and_resolved), KTEST_CASE(unresolved_entries_limited_and_expire),
	    KTEST_CASE(pim_registers_received_and_sent), KTEST_CASE(entries_in_the_route_dump),
	    KTEST_CASE(route_lookups_answered_from_the_cache),
	    KTEST_CASE(user_program_ip6mr_daemon));
