/*
 * IPv4 multicast routing through a router namespace: host A (10.53.1.1)
 * and host B (10.53.2.1) on two links of the router R. A routing daemon of
 * the test's own (a raw IGMP socket) attaches to R's table, adds the two
 * links as virtual interfaces and a forwarding entry: A's datagrams to the
 * group reach B's member with one TTL less when their TTL passes the
 * threshold; a flow without an entry is reported to the daemon (NOCACHE)
 * and waits until the entry comes; the counters, /proc/net/ip_mr_vif and
 * ip_mr_cache and the route dump show the state; the daemon's exit takes
 * its own interfaces and entries and leaves the static ones. Also PIM
 * registers, entries from route messages, the router's own packets and
 * the expiry of unresolved entries.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/inetdevice.h>
#include <varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/socket.h>
#include <varno/net.h>
#include <varno/delay.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/sock.h>
#include <varno/igmp.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/mroute.h>
#include <uapi/varno/netconf.h>
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/ipmr.h>
#include <varno/cred.h>
#include <varno/completion.h>
#include <varno/kthread.h>
#include <varno/netfilter.h>
#include <asm/checksum_64.h>
#include "ktest_testnet.h"
#include "ktest_procfs.h"

namespace {

constexpr __be32 ip4(u32 a, u32 b, u32 c, u32 d)
{
	return __builtin_bswap32(a << 24 | b << 16 | c << 8 | d);
}

constexpr __be32 HOST_A = ip4(10, 53, 1, 1), R_LEFT = ip4(10, 53, 1, 2);
constexpr __be32 HOST_B = ip4(10, 53, 2, 1), R_RIGHT = ip4(10, 53, 2, 2);
constexpr __be32 GROUP = ip4(239, 53, 0, 1);
constexpr u16 PORT = 5700;

/* The UDP frames a device sent: how many, and the TTL of the last. */
struct UdpSeen {
	atomic_t n;
	atomic_t ttl;

	bool sent(struct sk_buff *skb)
	{
		u8 h[ETH_HLEN + 20];

		if (skb->len >= sizeof(h) && !skb_copy_bits(skb, 0, h, sizeof(h)) && h[12] == 0x08 && h[13] == 0x00 &&
		    h[ETH_HLEN + 9] == IPPROTO_UDP) {
			atomic_set(&ttl, h[ETH_HLEN + 8]);
			atomic_inc(&n);
		}
		return true;
	}
};

/* A - left - R - right - B, as in the forwarding suite; nothing forwards unicast here. */
struct Routed {
	LinkPair<UdpSeen> left{ "mca0", "mcr0", 0x60, HOST_A, R_LEFT };
	LinkPair<UdpSeen> right{ "mcr1", "mcb0", 0x62, 0, HOST_B };
	bool ok = false;

	Routed()
	{
		if (!left.ok() || !right.ok())
			return;
		RtnlGuard g;
		if (dev_change_net_namespace(right.dev[0], r(), "mcr%d"))
			return;
		if (!(right.dev[0]->flags & IFF_UP) && dev_open(right.dev[0]))
			return;
		ok = true;
	}
	bool addressed() { return !add_address(r(), right.dev[0]->ifindex, R_RIGHT, 24); }
	struct net *a() const { return left.net(0); }
	struct net *r() const { return left.net(1); }
	struct net *b() const { return right.net(1); }
	struct net_device *r_left() const { return left.dev[1]; }
	struct net_device *r_right() const { return right.dev[0]; }
	UdpSeen &to_b() const { return right.watch(0); }
};

class Sock {
public:
	Sock(struct net *net, int type, int proto)
	{
		if (sock_create_kern(net, PF_INET, type, proto, &s_))
			s_ = nullptr;
	}
	~Sock()
	{
		if (s_)
			sock_release(s_);
	}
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
	return kernel_setsockopt(s, SOL_IP, opt, static_cast<char *>(const_cast<void *>(val)), len);
}

int setopt_int(struct socket *s, int opt, int v)
{
	return setopt(s, opt, &v, sizeof(v));
}

/* A virtual interface by local address (flags 0) or by interface index. */
int add_vif(struct socket *s, vifi_t vifi, unsigned char flags, __be32 local, int ifindex = 0)
{
	struct vifctl vc = {};

	vc.vifc_vifi = vifi;
	vc.vifc_flags = flags;
	vc.vifc_threshold = 1;
	if (flags & VIFF_USE_IFINDEX)
		vc.vifc_lcl_ifindex = ifindex;
	else
		vc.vifc_lcl_addr.s_addr = local;
	return setopt(s, MRT_ADD_VIF, &vc, sizeof(vc));
}

int mfc(struct socket *s, int opt, __be32 origin, __be32 group, vifi_t parent, int oif = -1, u8 ttl = 1)
{
	struct mfcctl mc = {};

	mc.mfcc_origin.s_addr = origin;
	mc.mfcc_mcastgrp.s_addr = group;
	mc.mfcc_parent = parent;
	if (oif >= 0)
		mc.mfcc_ttls[oif] = ttl;
	return setopt(s, opt, &mc, sizeof(mc));
}

int join_group(struct socket *sock, __be32 group, int ifindex)
{
	struct ip_mreqn imr = {};

	imr.imr_multiaddr.s_addr = group;
	imr.imr_ifindex = ifindex;
	RtnlGuard g;
	lock_sock(sock->sk);
	int err = ip_mc_join_group(sock->sk, &imr);
	release_sock(sock->sk);
	return err;
}

/* A datagram within wait_ms, or -EAGAIN. */
int recv_wait(struct socket *sock, void *buf, size_t len, int wait_ms)
{
	struct msghdr mh = {};
	struct kvec v = { buf, len };

	for (int i = 0;; i++) {
		int got = kernel_recvmsg(sock, &mh, &v, 1, len, MSG_DONTWAIT);
		if (got != -EAGAIN || i >= wait_ms)
			return got;
		msleep(1);
	}
}

/* The next cache report on the daemon socket within wait_ms (real IGMP, protocol non-zero, is passed over). */
bool report_wait(struct socket *daemon, struct igmpmsg *msg, int wait_ms)
{
	u8 buf[256];

	for (;;) {
		int got = recv_wait(daemon, buf, sizeof(buf), wait_ms);
		if (got < 0)
			return false;
		if (got >= (int)sizeof(*msg) && buf[9] == 0) {
			memcpy(msg, buf, sizeof(*msg));
			return true;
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

/* The daemon's view of an entry's counters; pktcnt -1 when there is no entry. */
struct sioc_sg_req sg_counters(struct socket *daemon, __be32 src, __be32 grp)
{
	struct sioc_sg_req sg = {};

	sg.src.s_addr = src;
	sg.grp.s_addr = grp;
	if (kernel_sock_ioctl(daemon, SIOCGETSGCNT, reinterpret_cast<unsigned long>(&sg)))
		sg.pktcnt = (unsigned long)-1;
	return sg;
}

/* Waits up to a second for the entry to have seen n packets (the forwarding decision is made then). */
bool wait_entry_packets(struct socket *daemon, __be32 src, __be32 grp, unsigned long n)
{
	for (int i = 0; i < 1000; i++) {
		if (sg_counters(daemon, src, grp).pktcnt == n)
			return true;
		msleep(1);
	}
	return false;
}

/* A's sender: datagrams to the group leave through A's link with the given TTL. */
struct socket *group_sender(const Routed &t, Sock &s, u8 ttl)
{
	if (!s.get())
		return nullptr;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = HOST_A;
	if (kernel_bind(s.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)))
		return nullptr;
	inet_sk(s.get()->sk)->mc_index = t.left.dev[0]->ifindex;
	inet_sk(s.get()->sk)->mc_ttl = ttl;
	return s.get();
}

/* The daemon socket's requests that are refused, and the ones refused to other sockets. */
void control_requests_and_refusals(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	Sock udp(net.r(), SOCK_DGRAM, IPPROTO_UDP), icmp(net.r(), SOCK_RAW, IPPROTO_ICMP);
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP), second(net.r(), SOCK_RAW, IPPROTO_IGMP);
	KTEST_ASSERT(t, udp.get() && icmp.get() && daemon.get() && second.get());

	/* Only a raw IGMP socket may be a daemon; one per table. */
	KTEST_EXPECT_EQ(t, setopt_int(udp.get(), MRT_INIT, 1), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, setopt_int(icmp.get(), MRT_INIT, 1), -EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), MRT_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF_ALL(net.r(), MC_FORWARDING), 1);
	KTEST_EXPECT_EQ(t, setopt_int(second.get(), MRT_INIT, 1), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, setopt_int(second.get(), MRT_DONE, 1), -EACCES);

	struct vifctl vc = {};
	vc.vifc_vifi = 1;
	vc.vifc_lcl_addr.s_addr = R_LEFT;
	struct mfcctl mc = {};
	mc.mfcc_mcastgrp.s_addr = GROUP;
	const struct {
		const char *what;
		int opt;
		const void *val;
		unsigned int len;
		int err;
	} refused[] = {
		{ "interface request of the wrong size", MRT_ADD_VIF, &vc, sizeof(vc) - 1, -EINVAL },
		{ "entry request of the wrong size", MRT_ADD_MFC, &mc, sizeof(mc) + 4, -EINVAL },
		{ "the version cannot be set", MRT_VERSION, &vc, 4, -ENOPROTOOPT },
		{ "an option past the last", MRT_MAX + 1, &vc, 4, -ENOPROTOOPT },
	};
	for (const auto &c : refused)
		KTEST_CASE_EQ(t, c.what, setopt(daemon.get(), c.opt, c.val, c.len), c.err);

	const struct {
		const char *what;
		vifi_t vifi;
		unsigned char flags;
		__be32 local;
		int err;
	} vifs[] = {
		{ "index 32 is past the table", 32, 0, R_LEFT, -ENFILE },
		{ "an address R does not own", 1, 0, ip4(10, 53, 9, 9), -EADDRNOTAVAIL },
		{ "unknown flags", 1, 0x2, R_LEFT, -EINVAL },
		{ "an interface index without a device", 1, VIFF_USE_IFINDEX, 0, -EADDRNOTAVAIL },
		{ "by address", 1, 0, R_LEFT, 0 },
		{ "the same index again", 1, 0, R_RIGHT, -EADDRINUSE },
		{ "by address at the top", 5, 0, R_RIGHT, 0 },
		{ "a register interface", 3, VIFF_REGISTER, 0, 0 },
		{ "a second register interface", 4, VIFF_REGISTER, 0, -EADDRINUSE },
		{ "a tunnel without an IPIP driver", 6, VIFF_TUNNEL, R_LEFT, -ENOBUFS },
	};
	for (const auto &c : vifs)
		KTEST_CASE_EQ(t, c.what, add_vif(daemon.get(), c.vifi, c.flags, c.local, 999), c.err);
	{
		RtnlGuard g;
		struct net_device *reg = __dev_get_by_name(net.r(), "pimreg");
		KTEST_EXPECT(t, reg && (reg->flags & IFF_UP) && reg->type == 779 && reg->mtu == 1472);
		/* Each interface counts one more routing user of its device. */
		KTEST_EXPECT_EQ(t, IN_DEV_CONF_GET(__in_dev_get_rtnl(net.r_left()), MC_FORWARDING), 1);
		KTEST_EXPECT_EQ(t, IN_DEV_CONF_GET(__in_dev_get_rtnl(net.r_right()), MC_FORWARDING), 1);
	}

	const struct {
		const char *what;
		__be32 group;
		vifi_t parent;
		int err;
	} entries[] = {
		{ "parent 32", GROUP, 32, -ENFILE },
		{ "a unicast group", ip4(10, 53, 0, 1), 1, -EINVAL },
		{ "a group", GROUP, 1, 0 },
		{ "the same again (an update)", GROUP, 1, 0 },
		{ "any group", 0, 1, 0 },
	};
	for (const auto &c : entries)
		KTEST_CASE_EQ(t, c.what, mfc(daemon.get(), MRT_ADD_MFC, HOST_A, c.group, c.parent, 5), c.err);
	KTEST_EXPECT_EQ(t, mfc(daemon.get(), MRT_DEL_MFC_PROXY, HOST_A, GROUP, 2), -ENOENT);
	KTEST_EXPECT_EQ(t, mfc(daemon.get(), MRT_DEL_MFC_PROXY, HOST_A, GROUP, 1), 0);
	KTEST_EXPECT_EQ(t, mfc(daemon.get(), MRT_DEL_MFC, HOST_A, GROUP, 0), -ENOENT);

	/* Deleting the highest interface lowers the top past the free slots below it to the register's. */
	vc.vifc_vifi = 5;
	KTEST_EXPECT_EQ(t, setopt(daemon.get(), MRT_DEL_VIF, &vc, sizeof(vc)), 0);
	KTEST_EXPECT_EQ(t, setopt(daemon.get(), MRT_DEL_VIF, &vc, sizeof(vc)), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, ipmr_get_table(net.r(), 253)->maxvif, 4);

	/* The version reads as the native int, cut to the length asked for. */
	int version = 0, len = 2;
	KTEST_EXPECT_EQ(t, kernel_getsockopt(daemon.get(), SOL_IP, MRT_VERSION, reinterpret_cast<char *>(&version), &len), 0);
	KTEST_EXPECT_EQ(t, len, 2);
	KTEST_EXPECT_EQ(t, version, 0x0305);
	int val = -1;
	len = 4;
	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), MRT_PIM, 1), 0);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(daemon.get(), SOL_IP, MRT_ASSERT, reinterpret_cast<char *>(&val), &len), 0);
	KTEST_EXPECT_EQ(t, val, 1);
	KTEST_EXPECT_EQ(t, kernel_getsockopt(udp.get(), SOL_IP, MRT_VERSION, reinterpret_cast<char *>(&val), &len),
			-EOPNOTSUPP);

	/* A daemon keeps its table; another socket may pick table 5, which is made for it. */
	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), MRT_TABLE, 5), -EBUSY);
	KTEST_EXPECT_EQ(t, setopt_int(second.get(), MRT_TABLE, 1000000000), -EINVAL);
	KTEST_EXPECT_EQ(t, setopt_int(second.get(), MRT_TABLE, 5), 0);
	KTEST_EXPECT(t, ipmr_get_table(net.r(), 5) != nullptr);
	KTEST_EXPECT_EQ(t, setopt_int(second.get(), MRT_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF_ALL(net.r(), MC_FORWARDING), 2);
	KTEST_EXPECT_EQ(t, add_vif(second.get(), 0, VIFF_REGISTER, 0), 0);
	{
		RtnlGuard g;
		KTEST_EXPECT(t, __dev_get_by_name(net.r(), "pimreg5") != nullptr);
	}
	/* Done: the second daemon's register device goes with it. */
	KTEST_EXPECT_EQ(t, setopt_int(second.get(), MRT_DONE, 1), 0);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF_ALL(net.r(), MC_FORWARDING), 1);
	{
		RtnlGuard g;
		KTEST_EXPECT(t, __dev_get_by_name(net.r(), "pimreg5") == nullptr);
	}
	daemon.close();
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF_ALL(net.r(), MC_FORWARDING), 0);
	RtnlGuard g;
	KTEST_EXPECT(t, __dev_get_by_name(net.r(), "pimreg") == nullptr);
	KTEST_EXPECT_EQ(t, IN_DEV_CONF_GET(__in_dev_get_rtnl(net.r_left()), MC_FORWARDING), 0);
}

/*
 * The daemon's interfaces and one entry: A's datagrams reach B's member
 * with one TTL less when their TTL is above the threshold, and the counters
 * and /proc files show what passed.
 */
void forwarded_along_the_entry(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP), tx(net.a(), SOCK_DGRAM, IPPROTO_UDP);
	struct socket *member = udp_socket(net.b(), 0, PORT);
	KTEST_ASSERT(t, daemon.get() && member);
	KTEST_ASSERT(t, join_group(member, GROUP, net.right.dev[1]->ifindex) == 0);
	struct socket *sender = group_sender(net, tx, 4);
	KTEST_ASSERT(t, sender);
	char buf[64];

	/* Without a daemon R is a host: the group is not its own, nothing passes. */
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, GROUP, PORT, "early", 5), 5);
	KTEST_EXPECT_EQ(t, recv_wait(member, buf, sizeof(buf), 30), -EAGAIN);

	KTEST_ASSERT(t, setopt_int(daemon.get(), MRT_INIT, 1) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 0, 0, R_LEFT) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 1, VIFF_USE_IFINDEX, 0, net.r_right()->ifindex) == 0);

	/* A packet leaves on an interface only with a TTL above its threshold; it arrives with one less. */
	const struct {
		const char *what;
		u8 ttl, threshold;
		bool passes;
	} cases[] = {
		{ "TTL 4 over threshold 3", 4, 3, true },
		{ "TTL 3 at threshold 3", 3, 3, false },
		{ "TTL 2 over threshold 1", 2, 1, true },
		{ "TTL 2 at threshold 2", 2, 2, false },
	};
	int sent = 0, passed = 0;
	for (const auto &c : cases) {
		KTEST_ASSERT(t, mfc(daemon.get(), MRT_ADD_MFC, HOST_A, GROUP, 0, 1, c.threshold) == 0);
		inet_sk(sender->sk)->mc_ttl = c.ttl;
		int before = atomic_read(&net.to_b().n);
		KTEST_EXPECT_EQ(t, udp_send_bytes(sender, GROUP, PORT, "hello", 5), 5);
		sent++;
		KTEST_CASE_EQ(t, c.what, wait_entry_packets(daemon.get(), HOST_A, GROUP, (unsigned long)sent), true);
		int got = recv_wait(member, buf, sizeof(buf), c.passes ? 1000 : 20);
		KTEST_CASE_EQ(t, c.what, got, c.passes ? 5 : -EAGAIN);
		if (c.passes) {
			passed++;
			KTEST_CASE_EQ(t, c.what, atomic_read(&net.to_b().n), before + 1);
			KTEST_CASE_EQ(t, c.what, atomic_read(&net.to_b().ttl), c.ttl - 1);
		}
	}

	/* Every packet the entry saw counts on it and on its parent; only those sent count outgoing. */
	struct sioc_sg_req sg = {};
	sg.src.s_addr = HOST_A;
	sg.grp.s_addr = GROUP;
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(daemon.get(), SIOCGETSGCNT, reinterpret_cast<unsigned long>(&sg)), 0);
	KTEST_EXPECT_EQ(t, sg.pktcnt, (unsigned long)sent);
	KTEST_EXPECT_EQ(t, sg.bytecnt, 33UL * sent);
	KTEST_EXPECT_EQ(t, sg.wrong_if, 0UL);
	sg.grp.s_addr = ip4(239, 53, 0, 2);
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(daemon.get(), SIOCGETSGCNT, reinterpret_cast<unsigned long>(&sg)),
			-EADDRNOTAVAIL);
	struct sioc_vif_req vr = {};
	vr.vifi = 1;
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(daemon.get(), SIOCGETVIFCNT, reinterpret_cast<unsigned long>(&vr)), 0);
	KTEST_EXPECT_EQ(t, vr.icount, 0UL);
	KTEST_EXPECT_EQ(t, vr.ocount, (unsigned long)passed);
	KTEST_EXPECT_EQ(t, vr.obytes, 33UL * passed);
	vr.vifi = 2;
	KTEST_EXPECT_EQ(t, kernel_sock_ioctl(daemon.get(), SIOCGETVIFCNT, reinterpret_cast<unsigned long>(&vr)), -EINVAL);

	static char text[1024], want[512];
	snprintf(want, sizeof(want),
		 "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n"
		 " 0 mcr0            132       4         0       0 00000 0201350A 00000000\n"
		 " 1 mcr1              0       0        66       2 00008 %08X 00000000\n",
		 (unsigned int)net.r_right()->ifindex);
	KTEST_EXPECT_STREQ(t, net_proc(net.r(), "ip_mr_vif", text, sizeof(text)), want);
	KTEST_EXPECT_STREQ(t, net_proc(net.r(), "ip_mr_cache", text, sizeof(text)),
			   "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n"
			   "010035EF 0101350A 0          4      132        0  1:2  \n");
	/* Another namespace has a table of its own, empty. */
	struct mr_table *other = ipmr_get_table(net.b(), 253);
	KTEST_ASSERT(t, other && other != ipmr_get_table(net.r(), 253));
	for (auto &line : other->mfc_cache_array)
		KTEST_EXPECT(t, list_empty(&line));

	/* A packet on the wrong interface is counted, not forwarded; with asserts on the daemon hears of it. */
	KTEST_ASSERT(t, mfc(daemon.get(), MRT_ADD_MFC, HOST_A, GROUP, 1, 0, 1) == 0);
	KTEST_ASSERT(t, setopt_int(daemon.get(), MRT_ASSERT, 1) == 0);
	struct igmpmsg msg;
	while (report_wait(daemon.get(), &msg, 0))
		;
	inet_sk(sender->sk)->mc_ttl = 8;
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, GROUP, PORT, "wrong", 5), 5);
	KTEST_EXPECT(t, report_wait(daemon.get(), &msg, 1000) && msg.im_msgtype == IGMPMSG_WRONGVIF &&
				msg.im_vif == 0 && msg.im_src.s_addr == HOST_A && msg.im_dst.s_addr == GROUP);
	/* A second one within three seconds is not reported again. */
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, GROUP, PORT, "wrong", 5), 5);
	KTEST_EXPECT(t, wait_entry_packets(daemon.get(), HOST_A, GROUP, (unsigned long)sent + 2));
	KTEST_EXPECT_EQ(t, sg_counters(daemon.get(), HOST_A, GROUP).wrong_if, 2UL);
	KTEST_EXPECT(t, !report_wait(daemon.get(), &msg, 20));
	KTEST_EXPECT_EQ(t, recv_wait(member, buf, sizeof(buf), 20), -EAGAIN);
	sock_release(member);
}

/*
 * A flow without an entry: its first packet is reported to the daemon and
 * kept; the entry that resolves it sends the kept packet on. At most ten
 * flows wait at a time: the eleventh is neither kept nor reported.
 */
void unknown_flows_reported_and_resolved(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP), other(net.r(), SOCK_RAW, IPPROTO_IGMP),
		tx(net.a(), SOCK_DGRAM, IPPROTO_UDP);
	struct socket *member = udp_socket(net.b(), 0, PORT);
	KTEST_ASSERT(t, daemon.get() && other.get() && member);
	KTEST_ASSERT(t, join_group(member, GROUP, net.right.dev[1]->ifindex) == 0);
	struct socket *sender = group_sender(net, tx, 8);
	KTEST_ASSERT(t, sender);
	KTEST_ASSERT(t, setopt_int(daemon.get(), MRT_INIT, 1) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 0, 0, R_LEFT) == 0);
	/* The outgoing interface is static: another privileged socket added it. */
	KTEST_ASSERT(t, add_vif(other.get(), 1, 0, R_RIGHT) == 0);
	char buf[64];
	static char text[2048];

	struct igmpmsg msg = {};
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, GROUP, PORT, "first", 5), 5);
	KTEST_ASSERT(t, report_wait(daemon.get(), &msg, 1000));
	KTEST_EXPECT_EQ(t, (int)msg.im_msgtype, IGMPMSG_NOCACHE);
	KTEST_EXPECT_EQ(t, (int)msg.im_mbz, 0);
	KTEST_EXPECT_EQ(t, (int)msg.im_vif, 0);
	KTEST_EXPECT_EQ(t, msg.im_src.s_addr, HOST_A);
	KTEST_EXPECT_EQ(t, msg.im_dst.s_addr, GROUP);
	KTEST_EXPECT_EQ(t, recv_wait(member, buf, sizeof(buf), 20), -EAGAIN);
	/* More packets of the flow wait too, unreported. */
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, GROUP, PORT, "again", 5), 5);
	KTEST_EXPECT(t, !report_wait(daemon.get(), &msg, 30));
	KTEST_EXPECT_STREQ(t, net_proc(net.r(), "ip_mr_cache", text, sizeof(text)),
			   "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n"
			   "010035EF 0101350A -1         0        0        0\n");

	/* Nine more flows are reported; the eleventh is not. */
	int reports = 0;
	for (u32 i = 2; i <= 11; i++) {
		KTEST_EXPECT_EQ(t, udp_send_bytes(sender, ip4(239, 53, 0, i), PORT, "flow", 4), 4);
		if (report_wait(daemon.get(), &msg, i <= 10 ? 1000 : 30)) {
			reports++;
			KTEST_EXPECT_EQ(t, msg.im_dst.s_addr, ip4(239, 53, 0, i));
		}
	}
	KTEST_EXPECT_EQ(t, reports, 9);

	/* The daemon's answer sends the kept packets on, in the order they came. */
	KTEST_ASSERT(t, mfc(daemon.get(), MRT_ADD_MFC, HOST_A, GROUP, 0, 1, 1) == 0);
	KTEST_EXPECT_EQ(t, recv_wait(member, buf, sizeof(buf), 1000), 5);
	KTEST_EXPECT(t, !memcmp(buf, "first", 5));
	KTEST_EXPECT_EQ(t, recv_wait(member, buf, sizeof(buf), 1000), 5);
	KTEST_EXPECT(t, !memcmp(buf, "again", 5));
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().ttl), 7);
	/* And the next one goes straight through. */
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, GROUP, PORT, "later", 5), 5);
	KTEST_EXPECT_EQ(t, recv_wait(member, buf, sizeof(buf), 1000), 5);

	/* A static entry from the other socket; then the daemon exits. */
	KTEST_ASSERT(t, mfc(other.get(), MRT_ADD_MFC, HOST_A, ip4(239, 53, 0, 99), 0, 1, 1) == 0);
	daemon.close();
	snprintf(text, sizeof(text), "%s", net_proc(net.r(), "ip_mr_vif", text, sizeof(text)));
	KTEST_EXPECT(t, !strstr(text, " 0 mcr0"));
	KTEST_EXPECT(t, strstr(text, " 1 mcr1") && strstr(text, " 08000 0202350A "));
	KTEST_EXPECT_STREQ(t, net_proc(net.r(), "ip_mr_cache", text, sizeof(text)),
			   "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n"
			   "630035EF 0101350A 0          0        0        0  1:1  \n");
	sock_release(member);
}

/* The forwarding entries as a route dump of family 128 lists them: resolved first, then unresolved. */
void entries_in_the_route_dump(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP), tx(net.a(), SOCK_DGRAM, IPPROTO_UDP);
	struct socket *sender = group_sender(net, tx, 8);
	KTEST_ASSERT(t, daemon.get() && sender);
	KTEST_ASSERT(t, setopt_int(daemon.get(), MRT_INIT, 1) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 0, 0, R_LEFT) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 1, 0, R_RIGHT) == 0);
	KTEST_ASSERT(t, mfc(daemon.get(), MRT_ADD_MFC, HOST_A, GROUP, 0, 1, 3) == 0);
	struct igmpmsg msg;
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, ip4(239, 53, 0, 7), PORT, "unknown", 7), 7);
	KTEST_ASSERT(t, report_wait(daemon.get(), &msg, 1000));

	struct socket *nl;
	KTEST_ASSERT(t, sock_create_kern(net.r(), PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &nl) == 0);
	struct {
		struct nlmsghdr h;
		struct rtmsg rt;
	} req = {};
	req.h.nlmsg_len = sizeof(req);
	req.h.nlmsg_type = RTM_GETROUTE;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	req.h.nlmsg_seq = 7;
	req.rt.rtm_family = RTNL_FAMILY_IPMR;
	struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	struct kvec v = { &req, sizeof(req) };
	mh.msg_name = &a;
	mh.msg_namelen = sizeof(a);
	KTEST_ASSERT(t, kernel_sendmsg(nl, &mh, &v, 1, sizeof(req)) == (int)sizeof(req));

	struct seen {
		__be32 src, dst;
		u32 iif;
		bool multipath, stats;
		u8 hops, protocol, type;
	} got[4] = {};
	int n = 0;
	bool done = false;
	static u8 buf[8192];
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
			if (n >= 4)
				continue;
			auto *rtm = static_cast<struct rtmsg *>(NLMSG_DATA(h));
			struct seen &s = got[n++];
			s.protocol = rtm->rtm_protocol;
			s.type = rtm->rtm_type;
			int alen = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(*rtm));
			for (auto *at = reinterpret_cast<struct nlattr *>((u8 *)rtm + NLMSG_ALIGN(sizeof(*rtm)));
			     alen >= (int)sizeof(*at) && at->nla_len >= sizeof(*at) && at->nla_len <= alen;
			     alen -= NLA_ALIGN(at->nla_len), at = reinterpret_cast<struct nlattr *>((u8 *)at + NLA_ALIGN(at->nla_len))) {
				const u8 *d = reinterpret_cast<const u8 *>(at) + NLA_HDRLEN;
				switch (at->nla_type) {
				case RTA_SRC:
					memcpy(&s.src, d, 4);
					break;
				case RTA_DST:
					memcpy(&s.dst, d, 4);
					break;
				case RTA_IIF:
					memcpy(&s.iif, d, 4);
					break;
				case RTA_MULTIPATH:
					s.multipath = at->nla_len == NLA_HDRLEN + 8;
					s.hops = d[3];
					break;
				case RTA_MFC_STATS:
					s.stats = true;
					break;
				}
			}
		}
	}
	sock_release(nl);
	KTEST_ASSERT(t, n == 2);
	KTEST_EXPECT(t, got[0].src == HOST_A && got[0].dst == GROUP && got[0].iif == (u32)net.r_left()->ifindex);
	KTEST_EXPECT(t, got[0].multipath);
	KTEST_EXPECT_EQ(t, (int)got[0].hops, 3);
	KTEST_EXPECT(t, got[0].stats);
	KTEST_EXPECT_EQ(t, (int)got[0].protocol, 17);
	KTEST_EXPECT_EQ(t, (int)got[0].type, RTN_MULTICAST);
	KTEST_EXPECT(t, got[1].src == HOST_A && got[1].dst == ip4(239, 53, 0, 7));
	KTEST_EXPECT(t, !got[1].iif && !got[1].multipath && !got[1].stats);
}

/* A packet sent raw from A to R's address: the given protocol's header, then an inner datagram to the group. */
int send_raw(struct socket *raw, const u8 *msg, size_t len)
{
	struct sockaddr_in sin = {};
	struct msghdr mh = {};
	struct kvec v = { const_cast<u8 *>(msg), len };

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = R_LEFT;
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(raw, &mh, &v, 1, len);
}

/* An inner datagram of A to the group at p: IPv4 header with the given total length field, UDP, "pim!". */
size_t inner_datagram(u8 *p, u16 tot_len_field)
{
	auto *iph = reinterpret_cast<struct iphdr *>(p);

	memset(p, 0, 32);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = __builtin_bswap16(tot_len_field);
	iph->ttl = 9;
	iph->protocol = IPPROTO_UDP;
	iph->saddr = HOST_A;
	iph->daddr = GROUP;
	ip_send_check(iph);
	p[20] = 0;
	p[21] = 1;
	p[22] = PORT >> 8;
	p[23] = PORT & 0xff;
	p[25] = 12;
	memcpy(p + 28, "pim!", 4);
	return 32;
}

/*
 * Marks and hashes what R receives from A; counts the unwrapped packets
 * coming off the register device, and those that kept both.
 */
struct RegisterState {
	const struct net_device *from_a;
	atomic_t inner, kept;
};

unsigned int mark_outer_check_inner(void *priv, struct sk_buff *skb, const struct nf_hook_state *)
{
	auto *st = static_cast<RegisterState *>(priv);

	if (skb->dev == st->from_a) {
		skb->mark = 0x5A;
		skb->hash = 0x1234;
		skb->l4_hash = 1;
	} else if (skb->dev && skb->dev->type == 779) {
		atomic_inc(&st->inner);
		if (skb->mark == 0x5A && skb->hash == 0x1234 && skb->l4_hash)
			atomic_inc(&st->kept);
	}
	return NF_ACCEPT;
}

/* An IPv4 pre-routing hook of a namespace for as long as the case needs it. */
struct PreRoutingHook {
	struct net *net;
	struct nf_hook_ops ops = {};
	bool ok;

	PreRoutingHook(struct net *n, nf_hookfn *fn, void *priv) : net(n)
	{
		ops.hook = fn;
		ops.priv = priv;
		ops.pf = NFPROTO_IPV4;
		ops.hooknum = NF_INET_PRE_ROUTING;
		ok = nf_register_net_hook(net, &ops) == 0;
	}
	~PreRoutingHook() { remove(); }
	void remove()
	{
		if (ok)
			nf_unregister_net_hook(net, &ops);
		ok = false;
	}
};

/*
 * PIM registers: a version 2 register (IP protocol 103) to R unwraps its
 * datagram onto the register interface, from where the entry of that
 * parent forwards it; malformed and null registers are dropped; a version
 * 1 register (inside IGMP) counts only in PIM mode. The unwrapped packet
 * stays in R's namespace: it keeps the register's mark and its layer-4
 * flow hash. A register interface as an outgoing one gives the daemon the
 * whole packet.
 */
void pim_registers_received_and_sent(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP), pim(net.a(), SOCK_RAW, IPPROTO_PIM),
		igmp(net.a(), SOCK_RAW, IPPROTO_IGMP), tx(net.a(), SOCK_DGRAM, IPPROTO_UDP);
	struct socket *member = udp_socket(net.b(), 0, PORT);
	KTEST_ASSERT(t, daemon.get() && pim.get() && igmp.get() && member);
	KTEST_ASSERT(t, join_group(member, GROUP, net.right.dev[1]->ifindex) == 0);
	KTEST_ASSERT(t, setopt_int(daemon.get(), MRT_INIT, 1) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 0, 0, R_LEFT) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 1, 0, R_RIGHT) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 2, VIFF_REGISTER, 0) == 0);
	KTEST_ASSERT(t, mfc(daemon.get(), MRT_ADD_MFC, HOST_A, GROUP, 2, 1, 1) == 0);
	char buf[64];
	RegisterState state = { net.r_left(), ATOMIC_INIT(0), ATOMIC_INIT(0) };
	PreRoutingHook hook(net.r(), mark_outer_check_inner, &state);
	KTEST_ASSERT(t, hook.ok);

	const struct {
		const char *what;
		bool v1;
		u8 type;
		u32 flags;
		bool bad_csum;
		u16 inner_len;
		bool pim_mode;
		bool passes;
	} cases[] = {
		{ "a version 2 register", false, 0x21, 0, false, 32, false, true },
		{ "a null register", false, 0x21, 0x40000000, false, 32, false, false },
		{ "not a register", false, 0x20, 0, false, 32, false, false },
		{ "a bad checksum", false, 0x21, 0, true, 32, false, false },
		{ "inner length past the packet", false, 0x21, 0, false, 33, false, false },
		{ "inner length 0", false, 0x21, 0, false, 0, false, false },
		{ "a version 1 register outside PIM mode", true, 0x14, 0, false, 32, false, false },
		{ "a version 1 register in PIM mode", true, 0x14, 0, false, 32, true, true },
	};
	int passed = 0;
	for (const auto &c : cases) {
		u8 msg[8 + 32];

		KTEST_ASSERT(t, setopt_int(daemon.get(), MRT_PIM, c.pim_mode) == 0);
		memset(msg, 0, 8);
		msg[0] = c.type;
		if (c.v1) {
			msg[1] = 1; /* register */
			const __be32 version = __builtin_bswap32(0x10000000);
			memcpy(msg + 4, &version, 4);
		} else {
			const __be32 flags = __builtin_bswap32(c.flags);
			memcpy(msg + 4, &flags, 4);
		}
		inner_datagram(msg + 8, c.inner_len);
		/* Version 2 sums the header alone, IGMP the whole message. */
		u16 sum = ip_compute_csum(msg, c.v1 ? (int)sizeof(msg) : 8);
		if (c.bad_csum)
			sum = (u16)(sum + 1);
		memcpy(msg + 2, &sum, 2);
		KTEST_CASE_EQ(t, c.what, send_raw(c.v1 ? igmp.get() : pim.get(), msg, sizeof(msg)), (int)sizeof(msg));
		int got = recv_wait(member, buf, sizeof(buf), c.passes ? 1000 : 20);
		KTEST_CASE_EQ(t, c.what, got, c.passes ? 4 : -EAGAIN);
		if (c.passes) {
			passed++;
			KTEST_CASE_EQ(t, c.what, atomic_read(&net.to_b().ttl), 8);
		}
	}
	hook.remove();
	KTEST_EXPECT_EQ(t, atomic_read(&state.inner), passed);
	KTEST_EXPECT_EQ(t, atomic_read(&state.kept), passed);
	KTEST_EXPECT_EQ(t, sg_counters(daemon.get(), HOST_A, GROUP).pktcnt, (unsigned long)passed);
	{
		RtnlGuard g;
		struct net_device *reg = __dev_get_by_name(net.r(), "pimreg");
		KTEST_ASSERT(t, reg);
		KTEST_EXPECT_EQ(t, reg->stats.rx_packets, (unsigned long)passed);
	}

	/* Out through the register interface: the daemon gets the whole packet behind a header of its own. */
	const __be32 group2 = ip4(239, 53, 0, 2);
	KTEST_ASSERT(t, mfc(daemon.get(), MRT_ADD_MFC, HOST_A, group2, 0, 2, 1) == 0);
	struct socket *sender = group_sender(net, tx, 8);
	KTEST_ASSERT(t, sender);
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, group2, PORT, "whole", 5), 5);
	u8 rep[128];
	int len;
	do
		len = recv_wait(daemon.get(), rep, sizeof(rep), 1000);
	while (len > 0 && rep[9] != 0);
	KTEST_ASSERT(t, len == 20 + 33);
	const auto *m = reinterpret_cast<const struct igmpmsg *>(rep);
	KTEST_EXPECT_EQ(t, (int)m->im_msgtype, IGMPMSG_WHOLEPKT);
	KTEST_EXPECT_EQ(t, (int)m->im_vif, 2);
	KTEST_EXPECT_EQ(t, (int)(rep[0] & 0x0f), 5);
	KTEST_EXPECT_EQ(t, (int)(rep[2] << 8 | rep[3]), 20 + 33);
	const auto *inner = reinterpret_cast<const struct iphdr *>(rep + 20);
	KTEST_EXPECT(t, inner->daddr == group2 && inner->saddr == HOST_A && inner->ttl == 8);
	KTEST_EXPECT(t, !memcmp(rep + 48, "whole", 5));
	sock_release(member);
}

/* An entry request of family 128 as "ip mroute"-like tools send it: the error its acknowledgement carries. */
struct MrouteRequest {
	u8 family = RTNL_FAMILY_IPMR, dst_len = 32, protocol = 4;
	int iif = 0; /* 0: no RTA_IIF */
	int hops = 1; /* next hops in RTA_MULTIPATH */
	__be32 group = GROUP;

	int send(struct net *net, int type) const
	{
		static u8 buf[512];
		memset(buf, 0, sizeof(buf));
		auto *h = reinterpret_cast<struct nlmsghdr *>(buf);
		h->nlmsg_type = (u16)type;
		h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE;
		auto *rtm = reinterpret_cast<struct rtmsg *>(buf + NLMSG_HDRLEN);
		rtm->rtm_family = family;
		rtm->rtm_dst_len = dst_len;
		rtm->rtm_src_len = 32;
		rtm->rtm_type = RTN_MULTICAST;
		rtm->rtm_protocol = protocol;
		size_t len = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(*rtm));
		auto put = [&](u16 at, const void *data, size_t n) {
			auto *a = reinterpret_cast<struct nlattr *>(buf + len);
			a->nla_type = at;
			a->nla_len = (u16)(NLA_HDRLEN + n);
			memcpy(buf + len + NLA_HDRLEN, data, n);
			len += NLA_ALIGN(NLA_HDRLEN + n);
		};
		put(RTA_SRC, &HOST_A, 4);
		put(RTA_DST, &group, 4);
		if (iif)
			put(RTA_IIF, &iif, 4);
		u8 nh[32 * 8] = {};
		for (int i = 0; i < hops; i++) {
			nh[i * 8] = 8;
			nh[i * 8 + 3] = 1;
		}
		put(RTA_MULTIPATH, nh, (size_t)hops * 8);
		h->nlmsg_len = (u32)len;
		return rtnl_request(net, buf, len);
	}
};

/* Entries added and deleted by route messages: refusals, and which kind outlives the daemon. */
void entries_from_route_messages(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP), watcher(net.r(), SOCK_RAW, IPPROTO_IGMP);
	KTEST_ASSERT(t, daemon.get() && watcher.get());
	KTEST_ASSERT(t, setopt_int(daemon.get(), MRT_INIT, 1) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 0, 0, R_LEFT) == 0);
	/* The outgoing interface is static, so that entries over it can outlive the daemon. */
	KTEST_ASSERT(t, add_vif(watcher.get(), 1, 0, R_RIGHT) == 0);
	const int left = net.r_left()->ifindex;

	struct Case {
		const char *what;
		MrouteRequest req;
		int err;
	};
	auto with = [&](auto f) {
		MrouteRequest r;
		r.iif = left;
		f(r);
		return r;
	};
	const Case cases[] = {
		{ "destination length 24", with([](MrouteRequest &r) { r.dst_len = 24; }), -EINVAL },
		{ "protocol boot", with([](MrouteRequest &r) { r.protocol = 3; }), -EINVAL },
		{ "no incoming interface", with([](MrouteRequest &r) { r.iif = 0; }), -ENFILE },
		{ "an unknown incoming interface", with([](MrouteRequest &r) { r.iif = 9999; }), -ENODEV },
		{ "32 next hops", with([](MrouteRequest &r) { r.hops = 32; }), -EINVAL },
		{ "31 next hops", with([](MrouteRequest &r) { r.hops = 31; r.group = ip4(239, 53, 0, 31); }), 0 },
		{ "a static entry", with([](MrouteRequest &) {}), 0 },
		{ "a daemon's entry", with([](MrouteRequest &r) { r.protocol = 17; r.group = ip4(239, 53, 0, 17); }), 0 },
	};
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.what, c.req.send(net.r(), RTM_NEWROUTE), c.err);
	KTEST_EXPECT_EQ(t, sg_counters(watcher.get(), HOST_A, GROUP).pktcnt, 0UL);
	KTEST_EXPECT_EQ(t, sg_counters(watcher.get(), HOST_A, ip4(239, 53, 0, 17)).pktcnt, 0UL);

	/* The daemon goes: its own entry with it, the static ones stay (without its interface). */
	daemon.close();
	KTEST_EXPECT_EQ(t, sg_counters(watcher.get(), HOST_A, ip4(239, 53, 0, 17)).pktcnt, (unsigned long)-1);
	KTEST_EXPECT_EQ(t, sg_counters(watcher.get(), HOST_A, GROUP).pktcnt, 0UL);
	MrouteRequest del;
	KTEST_EXPECT_EQ(t, del.send(net.r(), RTM_DELROUTE), 0);
	KTEST_EXPECT_EQ(t, sg_counters(watcher.get(), HOST_A, GROUP).pktcnt, (unsigned long)-1);
	KTEST_EXPECT_EQ(t, del.send(net.r(), RTM_DELROUTE), -ENOENT);
}

/*
 * The router's own multicast: sent on its left link, it also comes back
 * through the loop and goes on along its entry like a received packet; a
 * packet of its own that left on another interface than the entry's
 * parent is dropped without counting as a wrong-interface arrival.
 */
void own_packets_routed_after_the_loop(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP), tx(net.r(), SOCK_DGRAM, IPPROTO_UDP);
	struct socket *member = udp_socket(net.b(), 0, PORT);
	KTEST_ASSERT(t, daemon.get() && tx.get() && member);
	KTEST_ASSERT(t, join_group(member, GROUP, net.right.dev[1]->ifindex) == 0);
	KTEST_ASSERT(t, setopt_int(daemon.get(), MRT_INIT, 1) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 0, 0, R_LEFT) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 1, 0, R_RIGHT) == 0);
	KTEST_ASSERT(t, mfc(daemon.get(), MRT_ADD_MFC, R_LEFT, GROUP, 0, 1, 1) == 0);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = R_LEFT;
	KTEST_ASSERT(t, kernel_bind(tx.get(), reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0);
	struct inet_sock *inet = inet_sk(tx.get()->sk);
	inet->mc_index = net.r_left()->ifindex;
	inet->mc_ttl = 5;
	char buf[16];

	KTEST_EXPECT_EQ(t, udp_send_bytes(tx.get(), GROUP, PORT, "mine", 4), 4);
	KTEST_EXPECT_EQ(t, recv_wait(member, buf, sizeof(buf), 1000), 4);
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().ttl), 4);
	KTEST_EXPECT_EQ(t, sg_counters(daemon.get(), R_LEFT, GROUP).pktcnt, 1UL);

	/* Out of the right link instead: the entry sees it, counts no wrong interface, sends nothing. */
	atomic_set(&net.to_b().n, 0);
	inet->mc_index = net.r_right()->ifindex;
	KTEST_EXPECT_EQ(t, udp_send_bytes(tx.get(), GROUP, PORT, "side", 4), 4);
	KTEST_EXPECT(t, wait_entry_packets(daemon.get(), R_LEFT, GROUP, 2));
	KTEST_EXPECT_EQ(t, sg_counters(daemon.get(), R_LEFT, GROUP).wrong_if, 0UL);
	/* B hears the one the router sent on its link, with the sender's TTL. */
	KTEST_EXPECT_EQ(t, recv_wait(member, buf, sizeof(buf), 1000), 4);
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().n), 1);
	KTEST_EXPECT_EQ(t, atomic_read(&net.to_b().ttl), 5);
	sock_release(member);
}

/*
 * Unresolved entries live ten seconds: the expiry timer drops those whose
 * time is up with their kept packets, and stays armed for the rest. The
 * case ages one entry by hand and runs the timer now instead of waiting.
 */
void unresolved_entries_expire(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP), tx(net.a(), SOCK_DGRAM, IPPROTO_UDP);
	struct socket *sender = group_sender(net, tx, 8);
	KTEST_ASSERT(t, daemon.get() && sender);
	KTEST_ASSERT(t, setopt_int(daemon.get(), MRT_INIT, 1) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 0, 0, R_LEFT) == 0);
	const __be32 old_group = ip4(239, 53, 0, 1), new_group = ip4(239, 53, 0, 2);
	struct igmpmsg msg;
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, old_group, PORT, "old", 3), 3);
	KTEST_ASSERT(t, report_wait(daemon.get(), &msg, 1000));
	KTEST_EXPECT_EQ(t, udp_send_bytes(sender, new_group, PORT, "new", 3), 3);
	KTEST_ASSERT(t, report_wait(daemon.get(), &msg, 1000));

	struct mr_table *mrt = ipmr_get_table(net.r(), 253);
	KTEST_ASSERT(t, mrt && atomic_read(&mrt->cache_resolve_queue_len) == 2);
	/* Nothing else touches the queue now: A sends no more. */
	struct mfc_cache *c, *aged = nullptr;
	list_for_each_entry(c, &mrt->mfc_unres_queue, list) {
		/* Still to come, and no more than ten seconds off. */
		KTEST_EXPECT(t, time_after(c->mfc_un.unres.expires, jiffies) &&
					!time_after(c->mfc_un.unres.expires, jiffies + MFC_UNRES_LIFE));
		if (c->mfc_mcastgrp == old_group)
			aged = c;
	}
	KTEST_ASSERT(t, aged);
	aged->mfc_un.unres.expires = jiffies - 1;
	mod_timer(&mrt->ipmr_expire_timer, jiffies);
	for (int i = 0; i < 1000 && atomic_read(&mrt->cache_resolve_queue_len) != 1; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, atomic_read(&mrt->cache_resolve_queue_len), 1);
	KTEST_EXPECT(t, timer_pending(&mrt->ipmr_expire_timer));
	static char text[512];
	KTEST_EXPECT_STREQ(t, net_proc(net.r(), "ip_mr_cache", text, sizeof(text)),
			   "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n"
			   "020035EF 0101350A -1         0        0        0\n");
}

/* A thread that switches the router-alert option off on a socket. */
struct RouterAlertOff {
	struct socket *sock;
	struct completion started, done;
	int result;
};

int router_alert_off_fn(void *arg)
{
	auto *r = static_cast<RouterAlertOff *>(arg);

	complete(&r->started);
	r->result = setopt_int(r->sock, IP_ROUTER_ALERT, 0);
	complete(&r->done);
	return 0;
}

/*
 * The router-alert option switched off takes the daemon off its table as
 * MRT_DONE does. The teardown waits for the rtnl lock, and while it waits
 * it holds no socket lock: a membership change on the same socket takes
 * the rtnl lock first and the socket's after it, and the two would wait
 * for each other.
 */
void daemon_detached_by_router_alert_off(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP);
	KTEST_ASSERT(t, daemon.get());
	KTEST_ASSERT(t, setopt_int(daemon.get(), MRT_INIT, 1) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 0, 0, R_LEFT) == 0);
	struct mr_table *mrt = ipmr_get_table(net.r(), 253);
	KTEST_ASSERT(t, mrt);

	RouterAlertOff r = { daemon.get(), {}, {}, -1 };
	init_completion(&r.started);
	init_completion(&r.done);
	rtnl_lock();
	struct task_struct *tsk = kthread_run(router_alert_off_fn, &r, "ipmr_ra_off");
	if (IS_ERR(tsk)) {
		rtnl_unlock();
		KTEST_ASSERT(t, false);
	}
	wait_for_completion(&r.started);
	/* The teardown cannot finish while the lock is held here. */
	const bool waiting = wait_for_completion_timeout(&r.done, HZ / 10) == 0;
	const bool socket_locked = sock_owned_by_user(daemon.get()->sk);
	rtnl_unlock();
	wait_for_completion(&r.done);
	KTEST_EXPECT(t, waiting);
	KTEST_EXPECT(t, !socket_locked);
	KTEST_EXPECT_EQ(t, r.result, 0);
	KTEST_EXPECT(t, !rcu_access_pointer(mrt->mroute_sk));
	KTEST_EXPECT_EQ(t, mrt->maxvif, 0);
	KTEST_EXPECT_EQ(t, IPV4_DEVCONF_ALL(net.r(), MC_FORWARDING), 0);
	/* Off again: the socket is on the chain no more. */
	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), IP_ROUTER_ALERT, 0), -ENOBUFS);
}

} // namespace

namespace {

void mc_forwarding_changes_notified(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	struct socket *listener;
	KTEST_ASSERT(t, sock_create_kern(net.r(), PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &listener) == 0);
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 1u << (RTNLGRP_IPV4_NETCONF - 1) };
	if (kernel_bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa))) {
		sock_release(listener);
		KTEST_ASSERT(t, false);
	}
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP);
	const int left = net.r_left()->ifindex;
	int seen[8][2];

	KTEST_ASSERT(t, daemon.get());
	/* The daemon's start, an interface it adds, its end: each change of the setting is told. */
	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), MRT_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, add_vif(daemon.get(), 0, VIFF_USE_IFINDEX, 0, left), 0);
	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), MRT_DONE, 1), 0);
	const int n = netconf_notices(listener, seen, 8);
	const int want[][2] = { { NETCONFA_IFINDEX_ALL, 1 }, { left, 1 }, { NETCONFA_IFINDEX_ALL, 0 }, { left, 0 } };
	KTEST_EXPECT_EQ(t, n, 4);
	for (int i = 0; i < 4 && i < n; i++) {
		KTEST_CASE_EQ(t, "notice's interface", seen[i][0], want[i][0]);
		KTEST_CASE_EQ(t, "notice's mc_forwarding", seen[i][1], want[i][1]);
	}
	sock_release(listener);
}

/* The interface's own mc_forwarding count, -100 when it has no IPv4 record. */
int device_mc_forwarding(struct net_device *dev)
{
	RtnlGuard g;
	struct in_device *in_dev = __in_dev_get_rtnl(dev);

	return in_dev ? IN_DEV_CONF_GET(in_dev, MC_FORWARDING) : -100;
}

/*
 * An MTU below what IPv4 takes drops the device's IPv4 record; the one made
 * when the MTU is raised again counts from 0 although an interface on the
 * device is still there. Deleting that interface leaves the count at 0, not
 * -1: a negative count reads as routing on, and the next interface would
 * bring it to 0 and routing on the device would stay off.
 */
void mc_forwarding_count_after_a_new_ipv4_record(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP);
	KTEST_ASSERT(t, daemon.get());
	struct net_device *dev = net.r_right();
	KTEST_ASSERT(t, setopt_int(daemon.get(), MRT_INIT, 1) == 0);
	KTEST_ASSERT(t, add_vif(daemon.get(), 1, VIFF_USE_IFINDEX, 0, dev->ifindex) == 0);
	KTEST_EXPECT_EQ(t, device_mc_forwarding(dev), 1);
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, dev_set_mtu(dev, 60), 0);
		KTEST_EXPECT(t, !__in_dev_get_rtnl(dev));
		KTEST_EXPECT_EQ(t, dev_set_mtu(dev, 1500), 0);
	}
	KTEST_EXPECT_EQ(t, device_mc_forwarding(dev), 0);
	struct vifctl vc = {};
	vc.vifc_vifi = 1;
	KTEST_EXPECT_EQ(t, setopt(daemon.get(), MRT_DEL_VIF, &vc, sizeof(vc)), 0);
	KTEST_EXPECT_EQ(t, device_mc_forwarding(dev), 0);
	KTEST_EXPECT_EQ(t, add_vif(daemon.get(), 1, VIFF_USE_IFINDEX, 0, dev->ifindex), 0);
	KTEST_EXPECT_EQ(t, device_mc_forwarding(dev), 1);
}

/* What a route query's answer said: its type, error, input interface and first next hop. */
struct QueryAnswer {
	int got; /* 0: nothing yet */
	int error;
	u8 type;
	u32 iif;
	int nexthops, first_oif;
};

QueryAnswer query_answer(struct socket *nl)
{
	alignas(8) static char buf[1024];
	QueryAnswer a = {};
	struct msghdr mh = {};
	struct kvec v = { buf, sizeof(buf) };
	int got = kernel_recvmsg(nl, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);
	auto *h = reinterpret_cast<struct nlmsghdr *>(buf);

	if (got < (int)NLMSG_HDRLEN)
		return a;
	a.got = got;
	if (h->nlmsg_type == NLMSG_ERROR) {
		a.error = static_cast<struct nlmsgerr *>(NLMSG_DATA(h))->error;
		return a;
	}
	auto *rtm = static_cast<struct rtmsg *>(NLMSG_DATA(h));
	a.type = rtm->rtm_type;
	int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(struct rtmsg));
	for (auto *at = reinterpret_cast<struct nlattr *>(buf + NLMSG_LENGTH(sizeof(struct rtmsg))); nla_ok(at, rem);
	     at = nla_next(at, &rem)) {
		if (nla_type(at) == RTA_IIF)
			a.iif = nla_get_u32(at);
		if (nla_type(at) == RTA_MULTIPATH) {
			auto *nh = static_cast<struct rtnexthop *>(nla_data(at));

			a.nexthops = nla_len(at) / (int)sizeof(struct rtnexthop);
			if (a.nexthops)
				a.first_oif = nh->rtnh_ifindex;
		}
	}
	return a;
}

/* Sends "ip route get group from src iif dev" on nl; the send's result. */
int query_route(struct socket *nl, __be32 src, __be32 group, u32 iif)
{
	struct {
		struct nlmsghdr h;
		struct rtmsg rt;
		struct nlattr a1;
		__be32 dst;
		struct nlattr a2;
		__be32 src;
		struct nlattr a3;
		u32 iif;
	} m = {};
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	struct kvec v = { &m, sizeof(m) };

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_GETROUTE;
	m.h.nlmsg_flags = NLM_F_REQUEST;
	m.rt.rtm_family = AF_INET;
	m.a1 = { NLA_HDRLEN + 4, RTA_DST };
	m.dst = group;
	m.a2 = { NLA_HDRLEN + 4, RTA_SRC };
	m.src = src;
	m.a3 = { NLA_HDRLEN + 4, RTA_IIF };
	m.iif = iif;
	mh.msg_name = &sa;
	mh.msg_namelen = sizeof(sa);
	return kernel_sendmsg(nl, &mh, &v, 1, sizeof(m));
}

void multicast_route_queries(struct ktest *t)
{
	Routed net;
	KTEST_ASSERT(t, net.ok && net.addressed());
	Sock daemon(net.r(), SOCK_RAW, IPPROTO_IGMP);
	struct socket *nl;
	KTEST_ASSERT(t, daemon.get());
	KTEST_ASSERT(t, sock_create_kern(net.r(), PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &nl) == 0);
	const u32 left = (u32)net.r_left()->ifindex, right = (u32)net.r_right()->ifindex;
	const __be32 held = ip4(239, 53, 0, 7), lapsing = ip4(239, 53, 0, 8);

	KTEST_EXPECT_EQ(t, setopt_int(daemon.get(), MRT_INIT, 1), 0);
	KTEST_EXPECT_EQ(t, add_vif(daemon.get(), 0, 0, R_LEFT), 0);
	KTEST_EXPECT_EQ(t, add_vif(daemon.get(), 1, 0, R_RIGHT), 0);
	KTEST_EXPECT_EQ(t, mfc(daemon.get(), MRT_ADD_MFC, HOST_A, GROUP, 0, 1, 1), 0);

	/* An entry answers at once: its input interface and where it forwards. */
	KTEST_EXPECT(t, query_route(nl, HOST_A, GROUP, left) > 0);
	QueryAnswer a = query_answer(nl);
	KTEST_EXPECT(t, a.got > 0 && a.error == 0);
	KTEST_EXPECT_EQ(t, (int)a.type, RTN_MULTICAST);
	KTEST_EXPECT_EQ(t, a.iif, left);
	KTEST_EXPECT_EQ(t, a.nexthops, 1);
	KTEST_EXPECT_EQ(t, a.first_oif, (int)right);

	/* No entry: the query waits (no answer now), and the entry that resolves it answers it. */
	KTEST_EXPECT(t, query_route(nl, HOST_A, held, left) > 0);
	KTEST_EXPECT_EQ(t, query_answer(nl).got, 0);
	struct igmpmsg msg;
	KTEST_EXPECT(t, report_wait(daemon.get(), &msg, 1000));
	KTEST_EXPECT_EQ(t, mfc(daemon.get(), MRT_ADD_MFC, HOST_A, held, 0, 1, 1), 0);
	a = query_answer(nl);
	KTEST_EXPECT(t, a.got > 0 && a.error == 0);
	KTEST_EXPECT_EQ(t, (int)a.type, RTN_MULTICAST);
	KTEST_EXPECT_EQ(t, a.first_oif, (int)right);

	/* A waiting query whose entry lapses is told -ETIMEDOUT. */
	KTEST_EXPECT(t, query_route(nl, HOST_A, lapsing, left) > 0);
	KTEST_EXPECT_EQ(t, query_answer(nl).got, 0);
	struct mr_table *mrt = ipmr_get_table(net.r(), 253);
	KTEST_ASSERT(t, mrt);
	KTEST_EXPECT(t, report_wait(daemon.get(), &msg, 1000));
	/* Nothing else touches the queue now: only the query waits there. */
	struct mfc_cache *c;
	list_for_each_entry(c, &mrt->mfc_unres_queue, list)
		if (c->mfc_mcastgrp == lapsing)
			c->mfc_un.unres.expires = jiffies - 1;
	mod_timer(&mrt->ipmr_expire_timer, jiffies);
	for (int i = 0; i < 1000 && atomic_read(&mrt->cache_resolve_queue_len) != 0; i++)
		msleep(1);
	a = query_answer(nl);
	KTEST_EXPECT_EQ(t, a.error, -ETIMEDOUT);
	KTEST_EXPECT_EQ(t, a.got, (int)NLMSG_LENGTH(sizeof(struct nlmsgerr)));
	sock_release(nl);
}

} // namespace

KTEST_SUITE(ipmr, KTEST_CASE(mc_forwarding_changes_notified), KTEST_CASE(multicast_route_queries), KTEST_CASE(control_requests_and_refusals), KTEST_CASE(forwarded_along_the_entry),
	    KTEST_CASE(unknown_flows_reported_and_resolved), KTEST_CASE(entries_in_the_route_dump), KTEST_CASE(pim_registers_received_and_sent),
	    KTEST_CASE(entries_from_route_messages), KTEST_CASE(own_packets_routed_after_the_loop),
	    KTEST_CASE(unresolved_entries_expire), KTEST_CASE(daemon_detached_by_router_alert_off),
	    KTEST_CASE(mc_forwarding_count_after_a_new_ipv4_record));
