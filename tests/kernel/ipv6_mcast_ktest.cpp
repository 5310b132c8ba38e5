/*
 * IPv6 group membership and listener discovery between two namespaces over
 * a link pair of the test's own: the membership options and their
 * refusals, /proc/net/igmp6 and mcfilter6, the version 2 reports a join and
 * a leave send (captured as they leave the device), version 1 reports and
 * done messages, queries answered and a table of refused ones, the query
 * fields that set the device's robustness and intervals, datagrams to a
 * group delivered to every joined socket, source filters deciding for
 * the device and for each socket, the snooping check of frames, and the
 * user program mcast6_sock (the options and /proc files from user space).
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/rtnetlink.h>
#include <varno/ipv6.h>
#include <varno/checksum.h>
#include <varno/string.h>
#include <varno/socket.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/sock.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <net/ipv6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/mld.h>
#include <uapi/varno/icmpv6.h>
#include <uapi/varno/in.h>
#include "ktest_testnet.h"
#include "ktest_uprog.h"

namespace {

constexpr struct in6_addr GROUP = A6(0xff02, 0, 0, 0, 0, 0, 0, 0xabcd);
constexpr struct in6_addr GROUP2 = A6(0xff02, 0, 0, 0, 0, 0, 0, 0xabce);
constexpr struct in6_addr UNJOINED = A6(0xff02, 0, 0, 0, 0, 0, 0, 0xabcf);
constexpr struct in6_addr ALL_NODES = A6(0xff02, 0, 0, 0, 0, 0, 0, 1);
constexpr struct in6_addr ALL_ROUTERS = A6(0xff02, 0, 0, 0, 0, 0, 0, 2);
constexpr struct in6_addr ALL_MLDV2 = A6(0xff02, 0, 0, 0, 0, 0, 0, 0x16);
/* The EUI-64 link-local addresses of 02:00:00:00:00:41 and :42. */
constexpr struct in6_addr LL0 = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x41);
constexpr struct in6_addr LL1 = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x42);
constexpr struct in6_addr OTHER_SRC = A6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99);
constexpr struct in6_addr QUERIER = A6(0xfe80, 0, 0, 0, 0, 0, 0, 1);
constexpr struct in6_addr GLOBAL_SRC = A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1);

/* The flags of the device's record of group, or -1 without one. */
long group_flags(struct inet6_dev *idev, const struct in6_addr &group)
{
	unsigned long flags;
	long res = -1;

	read_lock_irqsave(&idev->lock, flags);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
		if (ipv6_addr_equal(&mc->mca_addr, &group))
			res = mc->mca_flags;
	read_unlock_irqrestore(&idev->lock, flags);
	return res;
}

template <typename F> bool wait_until(F done)
{
	unsigned long end = jiffies + 10 * HZ;

	while (time_before(jiffies, end)) {
		if (done())
			return true;
		msleep(5);
	}
	return done();
}

/* What a listener discovery message said, as it left the device. */
struct MldFrame {
	u8 type;     /* ICMPv6 type */
	u8 hop;      /* IPv6 hop limit */
	bool ra;     /* a hop-by-hop header with the listener-discovery router alert */
	struct in6_addr daddr;
	struct in6_addr group; /* of a version 1 message */
	u8 nrec;               /* records kept of a version 2 report */
	struct {
		u8 type;
		u16 nsrcs;
		struct in6_addr group;
		struct in6_addr src0;
	} rec[4];
};

/* Records every listener discovery frame a device sends (the first 64). */
struct MldWatch {
	atomic_t n;
	MldFrame frames[64];

	bool sent(struct sk_buff *skb)
	{
		const u8 *p = skb->data;
		unsigned int len = skb_headlen(skb);

		if (len < 14 + 40 + 8 + 24 || p[12] != 0x86 || p[13] != 0xdd || p[14 + 6] != IPPROTO_HOPOPTS)
			return true;
		const u8 *ip = p + 14, *hbh = ip + 40, *icmp = hbh + 8;

		if (hbh[0] != IPPROTO_ICMPV6 || icmp[0] < ICMPV6_MGM_QUERY ||
		    (icmp[0] > ICMPV6_MGM_REDUCTION && icmp[0] != ICMPV6_MLD2_REPORT))
			return true;
		int i = atomic_inc_return(&n) - 1;

		if (i >= 64)
			return true;
		MldFrame &f = frames[i];

		f.type = icmp[0];
		f.hop = ip[7];
		f.ra = hbh[2] == IPV6_TLV_ROUTERALERT && hbh[3] == 2 && hbh[4] == 0 && hbh[5] == 0;
		memcpy(&f.daddr, ip + 24, 16);
		memcpy(&f.group, icmp + 8, 16);
		if (f.type == ICMPV6_MLD2_REPORT) {
			unsigned int nrec = (unsigned int)(icmp[6] << 8 | icmp[7]);
			const u8 *r = icmp + 8, *end = p + len;

			for (unsigned int k = 0; k < nrec && k < 4 && r + 20 <= end; k++) {
				u16 ns = (u16)(r[2] << 8 | r[3]);

				f.rec[k].type = r[0];
				f.rec[k].nsrcs = ns;
				memcpy(&f.rec[k].group, r + 4, 16);
				if (ns && r + 36 <= end)
					memcpy(&f.rec[k].src0, r + 20, 16);
				f.nrec = (u8)(k + 1);
				r += 20 + 16 * ns;
			}
		}
		return true;
	}
	int count() { return atomic_read(&n) < 64 ? atomic_read(&n) : 64; }
	/* A version 2 report sent from index from on with a record of type for group (-1: any type). */
	int find_rec(int from, int type, const struct in6_addr &group, u16 *nsrcs = nullptr,
		     struct in6_addr *src0 = nullptr)
	{
		for (int i = from; i < count(); i++) {
			const MldFrame &f = frames[i];

			if (f.type != ICMPV6_MLD2_REPORT)
				continue;
			for (int k = 0; k < f.nrec; k++) {
				if ((type < 0 || f.rec[k].type == type) && ipv6_addr_equal(&f.rec[k].group, &group)) {
					if (nsrcs)
						*nsrcs = f.rec[k].nsrcs;
					if (src0)
						*src0 = f.rec[k].src0;
					return i;
				}
			}
		}
		return -1;
	}
	/* A version 1 message of type about group sent from index from on. */
	int find_v1(int from, u8 type, const struct in6_addr &group)
	{
		for (int i = from; i < count(); i++)
			if (frames[i].type == type && ipv6_addr_equal(&frames[i].group, &group))
				return i;
		return -1;
	}
};

void quiet_dev(struct net_device *dev, void *)
{
	if (struct inet6_dev *idev = __in6_dev_get(dev)) {
		idev->cnf.dad_transmits = 0;
		idev->cnf.rtr_solicits = 0;
		/* State-change reports retransmitted within 100 ms. */
		idev->cnf.mldv2_unsolicited_report_interval = HZ / 10;
		idev->cnf.mldv1_unsolicited_report_interval = HZ / 10;
	}
}

/* mp0 and mp1 in namespaces of their own, up, with usable link-local addresses. */
class [[nodiscard]] McPair : public LinkPair<MldWatch> {
public:
	McPair() : LinkPair("mp0", "mp1", 0x41, 0, 0, 0, quiet_dev, nullptr)
	{
		if (!LinkPair::ok())
			return;
		for (int i = 0; i < 2; i++) {
			const struct in6_addr &ll = i ? LL1 : LL0;

			if (!wait_until([&] { return ipv6_chk_addr(net(i), &ll, dev[i], 1) == 1; }))
				return;
		}
		ok_ = true;
	}
	bool ok() const { return ok_; }
	struct inet6_dev *idev(int i) const { return __in6_dev_get(dev[i]); }

private:
	bool ok_ = false;
};

struct socket *udp6_sock(struct net *net, const struct in6_addr &addr, int scope, u16 port)
{
	struct socket *sock;
	struct sockaddr_in6 sin = {};

	if (sock_create_kern(net, PF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return nullptr;
	sock->sk->sk_reuse = 1;
	if (port) {
		sin.sin6_family = AF_INET6;
		sin.sin6_addr = addr;
		sin.sin6_port = __builtin_bswap16(port);
		sin.sin6_scope_id = (u32)scope;
		if (kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin))) {
			sock_release(sock);
			return nullptr;
		}
	}
	return sock;
}

int send_to(struct socket *sock, const struct in6_addr &to, int scope, u16 port, const char *text)
{
	struct sockaddr_in6 sin = {};
	struct msghdr mh = {};
	struct kvec v = { const_cast<char *>(text), strlen(text) };

	sin.sin6_family = AF_INET6;
	sin.sin6_addr = to;
	sin.sin6_port = __builtin_bswap16(port);
	sin.sin6_scope_id = (u32)scope;
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(sock, &mh, &v, 1, v.iov_len);
}

/* A datagram waited for (up to 1.5 s), or -EAGAIN. */
int recv_from(struct socket *sock, char *buf, size_t len, int tries = 1500)
{
	for (int i = 0; i < tries; i++) {
		struct msghdr mh = {};
		struct kvec v = { buf, len };
		int got = kernel_recvmsg(sock, &mh, &v, 1, len, MSG_DONTWAIT);

		if (got != -EAGAIN)
			return got;
		msleep(1);
	}
	return -EAGAIN;
}

int mreq_opt(struct socket *sock, int opt, const struct in6_addr &group, int ifindex)
{
	struct ipv6_mreq m = {};

	m.ipv6mr_multiaddr = group;
	m.ipv6mr_ifindex = ifindex;
	return kernel_setsockopt(sock, SOL_IPV6, opt, reinterpret_cast<char *>(&m), sizeof(m));
}

void put_sin6(struct sockaddr_storage *ss, const struct in6_addr &a)
{
	auto *sin = reinterpret_cast<struct sockaddr_in6 *>(ss);

	memset(ss, 0, sizeof(*ss));
	sin->sin6_family = AF_INET6;
	sin->sin6_addr = a;
}

int group_opt(struct socket *sock, int opt, const struct in6_addr &group, int ifindex)
{
	struct group_req r = {};

	r.gr_interface = (u32)ifindex;
	put_sin6(&r.gr_group, group);
	return kernel_setsockopt(sock, SOL_IPV6, opt, reinterpret_cast<char *>(&r), sizeof(r));
}

int source_opt(struct socket *sock, int opt, const struct in6_addr &group, const struct in6_addr &src, int ifindex)
{
	struct group_source_req r = {};

	r.gsr_interface = (u32)ifindex;
	put_sin6(&r.gsr_group, group);
	put_sin6(&r.gsr_source, src);
	return kernel_setsockopt(sock, SOL_IPV6, opt, reinterpret_cast<char *>(&r), sizeof(r));
}

/* One of the namespace's /proc/net listings, made by its show routine. */
class Listing {
public:
	Listing(struct net *net, int (*show)(struct seq_file *, void *))
	{
		buf_ = static_cast<char *>(kzalloc(SIZE, GFP_KERNEL));
		if (!buf_)
			return;
		m_.buf = buf_;
		m_.size = SIZE;
		m_.private_ = net;
		show(&m_, nullptr);
		buf_[m_.count < SIZE ? m_.count : SIZE - 1] = '\0';
	}
	~Listing() { kfree(buf_); }
	Listing(const Listing &) = delete;
	Listing &operator=(const Listing &) = delete;
	const char *text() const { return buf_ ? buf_ : ""; }
	bool has(const char *what) const { return strstr(text(), what) != nullptr; }

private:
	static constexpr size_t SIZE = 8192;
	char *buf_;
	struct seq_file m_ = {};
};

/*
 * Joins and leaves through the options: the refusals, duplicates by
 * interface, a leave by interface 0, and what the device's group record
 * counts meanwhile.
 */
void membership_options(struct ktest *t)
{
	McPair lp;

	KTEST_ASSERT(t, lp.ok());
	int if0 = lp.dev[0]->ifindex;
	struct socket *s = udp6_sock(lp.net(0), A6(0), 0, 0);
	struct socket *tcp;

	KTEST_ASSERT(t, s);
	KTEST_ASSERT(t, sock_create_kern(lp.net(0), PF_INET6, SOCK_STREAM, IPPROTO_TCP, &tcp) == 0);
	const struct {
		const char *name;
		struct socket *sock;
		int opt;
		struct in6_addr group;
		int ifindex;
		int want;
	} cases[] = {
		{ "a unicast address is no group", s, IP6_OPT_ADD_MEMBERSHIP, LL1, if0, -EINVAL },
		{ "no such interface", s, IP6_OPT_ADD_MEMBERSHIP, GROUP, 9999, -ENODEV },
		{ "a connection takes no basic join", tcp, IP6_OPT_ADD_MEMBERSHIP, GROUP, if0, -EPROTO },
		{ "leaving a group never joined", s, IP6_OPT_DROP_MEMBERSHIP, GROUP, if0, -EADDRNOTAVAIL },
		{ "join", s, IP6_OPT_ADD_MEMBERSHIP, GROUP, if0, 0 },
		{ "the same join again", s, IP6_OPT_ADD_MEMBERSHIP, GROUP, if0, -EADDRINUSE },
		{ "the group on any interface", s, IP6_OPT_MCAST_JOIN_GROUP, GROUP, 0, -EADDRINUSE },
		{ "leave by interface 0", s, IP6_OPT_MCAST_LEAVE_GROUP, GROUP, 0, 0 },
		{ "left already", s, IP6_OPT_DROP_MEMBERSHIP, GROUP, if0, -EADDRNOTAVAIL },
		{ "a connection joins with a group request", tcp, IP6_OPT_MCAST_JOIN_GROUP, GROUP2, if0, 0 },
	};
	for (const auto &c : cases) {
		int got = c.opt == IP6_OPT_MCAST_JOIN_GROUP || c.opt == IP6_OPT_MCAST_LEAVE_GROUP
				  ? group_opt(c.sock, c.opt, c.group, c.ifindex)
				  : mreq_opt(c.sock, c.opt, c.group, c.ifindex);

		KTEST_CASE_EQ(t, c.name, got, c.want);
	}
	/* A group request with an IPv4 address names no IPv6 group. */
	{
		struct group_req r = {};

		r.gr_interface = (u32)if0;
		r.gr_group.ss_family = AF_INET;
		KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IPV6, IP6_OPT_MCAST_JOIN_GROUP, reinterpret_cast<char *>(&r),
						     sizeof(r)),
				-EADDRNOTAVAIL);
		KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IPV6, IP6_OPT_MCAST_JOIN_GROUP, reinterpret_cast<char *>(&r),
						     sizeof(r) - 1),
				-EINVAL);
	}
	/* Two sockets on one group: one device record of two users, gone with the last. */
	struct socket *s2 = udp6_sock(lp.net(0), A6(0), 0, 0);

	KTEST_ASSERT(t, s2);
	KTEST_EXPECT_EQ(t, mreq_opt(s, IP6_OPT_ADD_MEMBERSHIP, GROUP, if0), 0);
	KTEST_EXPECT_EQ(t, mreq_opt(s2, IP6_OPT_ADD_MEMBERSHIP, GROUP, if0), 0);
	KTEST_EXPECT(t, ipv6_chk_mcast_addr(lp.dev[0], &GROUP, nullptr));
	{
		Listing l(lp.net(0), igmp6_mc_seq_show);
		char line[96];

		snprintf(line, sizeof(line), "%-4d %-15s ff02000000000000000000000000abcd     2 ", if0, "mp0");
		KTEST_EXPECT(t, l.has(line));
		/* The all-nodes group is listened to but never reported. */
		snprintf(line, sizeof(line), "%-4d %-15s ff020000000000000000000000000001     1 0000000C 0\n", if0,
			 "mp0");
		KTEST_EXPECT(t, l.has(line));
	}
	sock_release(s);
	KTEST_EXPECT(t, ipv6_chk_mcast_addr(lp.dev[0], &GROUP, nullptr));
	sock_release(s2);
	KTEST_EXPECT(t, !ipv6_chk_mcast_addr(lp.dev[0], &GROUP, nullptr));
	KTEST_EXPECT(t, ipv6_chk_mcast_addr(lp.dev[0], &GROUP2, nullptr));
	sock_release(tcp);
	KTEST_EXPECT(t, !ipv6_chk_mcast_addr(lp.dev[0], &GROUP2, nullptr));
	{
		Listing l(lp.net(0), igmp6_mc_seq_show);

		KTEST_EXPECT(t, !l.has("abcd"));
		KTEST_EXPECT(t, !l.has("abce"));
	}
}

/*
 * Version 2: a join leaves the device as a change-to-exclude record for
 * the group, to all MLDv2 routers with hop limit 1 and a router alert; a
 * leave as a change-to-include record without sources. A join of one
 * source is a change-to-include record naming it, a filter turned to
 * exclude one source a change-to-exclude record naming that, and a source
 * blocked later a block record.
 */
void version2_reports_on_the_wire(struct ktest *t)
{
	McPair lp;

	KTEST_ASSERT(t, lp.ok());
	int if0 = lp.dev[0]->ifindex;
	MldWatch &w = lp.watch(0);
	struct socket *s = udp6_sock(lp.net(0), A6(0), 0, 0);

	KTEST_ASSERT(t, s);
	int from = w.count();

	KTEST_EXPECT_EQ(t, mreq_opt(s, IP6_OPT_ADD_MEMBERSHIP, GROUP, if0), 0);
	KTEST_EXPECT(t, wait_until([&] { return w.find_rec(from, MLD2_CHANGE_TO_EXCLUDE, GROUP) >= 0; }));
	int i = w.find_rec(from, MLD2_CHANGE_TO_EXCLUDE, GROUP);

	if (i >= 0) {
		KTEST_EXPECT_EQ(t, w.frames[i].hop, 1);
		KTEST_EXPECT(t, w.frames[i].ra);
		KTEST_EXPECT(t, ipv6_addr_equal(&w.frames[i].daddr, &ALL_MLDV2));
	}
	/* Sent robustness (2) times. */
	KTEST_EXPECT(t, wait_until([&] { return w.find_rec(i + 1, MLD2_CHANGE_TO_EXCLUDE, GROUP) >= 0; }));
	/* The all-nodes group appears in no report. */
	KTEST_EXPECT_EQ(t, w.find_rec(0, -1, ALL_NODES), -1);

	from = w.count();
	KTEST_EXPECT_EQ(t, mreq_opt(s, IP6_OPT_DROP_MEMBERSHIP, GROUP, if0), 0);
	KTEST_EXPECT(t, wait_until([&] { return w.find_rec(from, MLD2_CHANGE_TO_INCLUDE, GROUP) >= 0; }));
	u16 nsrcs = 99;

	w.find_rec(from, MLD2_CHANGE_TO_INCLUDE, GROUP, &nsrcs);
	KTEST_EXPECT_EQ(t, nsrcs, 0);

	from = w.count();
	KTEST_EXPECT_EQ(t, source_opt(s, IP6_OPT_MCAST_JOIN_SOURCE_GROUP, GROUP2, LL1, if0), 0);
	KTEST_EXPECT(t, wait_until([&] { return w.find_rec(from, MLD2_CHANGE_TO_INCLUDE, GROUP2) >= 0; }));
	struct in6_addr src = {};

	nsrcs = 0;
	w.find_rec(from, MLD2_CHANGE_TO_INCLUDE, GROUP2, &nsrcs, &src);
	KTEST_EXPECT_EQ(t, nsrcs, 1);
	KTEST_EXPECT(t, ipv6_addr_equal(&src, &LL1));
	/* Blocking a second source while including one is refused: the modes differ. */
	KTEST_EXPECT_EQ(t, source_opt(s, IP6_OPT_MCAST_BLOCK_SOURCE, GROUP2, OTHER_SRC, if0), -EINVAL);

	/* The whole filter turned to exclude one source: a change-to-exclude record naming it. */
	{
		auto *gf = static_cast<struct group_filter *>(kzalloc(GROUP_FILTER_SIZE(1), GFP_KERNEL));

		KTEST_ASSERT(t, gf);
		gf->gf_interface = (u32)if0;
		put_sin6(&gf->gf_group, GROUP2);
		gf->gf_fmode = MCAST_EXCLUDE;
		gf->gf_numsrc = 1;
		put_sin6(&gf->gf_slist[0], OTHER_SRC);
		from = w.count();
		KTEST_EXPECT_EQ(t, kernel_setsockopt(s, SOL_IPV6, IP6_OPT_MCAST_MSFILTER, reinterpret_cast<char *>(gf),
						     (unsigned int)GROUP_FILTER_SIZE(1)),
				0);
		kfree(gf);
		KTEST_EXPECT(t, wait_until([&] { return w.find_rec(from, MLD2_CHANGE_TO_EXCLUDE, GROUP2) >= 0; }));
		nsrcs = 0;
		src = {};
		w.find_rec(from, MLD2_CHANGE_TO_EXCLUDE, GROUP2, &nsrcs, &src);
		KTEST_EXPECT_EQ(t, nsrcs, 1);
		KTEST_EXPECT(t, ipv6_addr_equal(&src, &OTHER_SRC));
	}
	/* One more source blocked in exclude mode: a block record naming it. */
	KTEST_EXPECT(t, wait_until([&] { return !lp.idev(0)->mc_ifc_count; }));
	from = w.count();
	KTEST_EXPECT_EQ(t, source_opt(s, IP6_OPT_MCAST_BLOCK_SOURCE, GROUP2, LL1, if0), 0);
	KTEST_EXPECT(t, wait_until([&] { return w.find_rec(from, MLD2_BLOCK_OLD_SOURCES, GROUP2) >= 0; }));
	nsrcs = 0;
	src = {};
	w.find_rec(from, MLD2_BLOCK_OLD_SOURCES, GROUP2, &nsrcs, &src);
	KTEST_EXPECT_EQ(t, nsrcs, 1);
	KTEST_EXPECT(t, ipv6_addr_equal(&src, &LL1));
	sock_release(s);
}

/* An MLD query as received on dev: len bytes of ICMPv6 message from saddr with hop limit hop. */
struct sk_buff *query_skb(struct net_device *dev, const struct in6_addr &saddr, const struct in6_addr &daddr, u8 hop,
			  bool ra, const u8 *msg, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(128 + 48 + len, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));

	memset(h, 0, sizeof(*h));
	ip6_flow_hdr(h, 0, 0);
	h->payload_len = __builtin_bswap16((u16)(8 + len));
	h->nexthdr = IPPROTO_HOPOPTS;
	h->hop_limit = hop;
	h->saddr = saddr;
	h->daddr = daddr;
	static constexpr u8 hbh[8] = { IPPROTO_ICMPV6, 0, IPV6_TLV_ROUTERALERT, 2, 0, 0, IPV6_TLV_PADN, 0 };

	memcpy(skb_put(skb, 8), hbh, 8);
	skb_set_transport_header(skb, (int)skb->len);
	memcpy(skb_put(skb, len), msg, len);
	skb_pull(skb, 48);
	skb->dev = dev;
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	skb->pkt_type = PACKET_MULTICAST;
	if (ra) {
		IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
		IP6CB(skb)->ra = 0;
	}
	return skb;
}

/* A version 2 query: group (:: for a general one), maximum response code, QRV, QQIC and sources. */
unsigned int make_query2(u8 *buf, const struct in6_addr &group, u16 mrc, u8 qrv, u8 qqic, unsigned int nsrcs,
			 const struct in6_addr *srcs)
{
	auto *q = reinterpret_cast<struct mld2_query *>(buf);

	memset(buf, 0, sizeof(struct mld2_query));
	q->mld2q_type = ICMPV6_MGM_QUERY;
	q->mld2q_mrc = __builtin_bswap16(mrc);
	q->mld2q_mca = group;
	q->mld2q_qrv = qrv & 7;
	q->mld2q_qqic = qqic;
	q->mld2q_nsrcs = __builtin_bswap16((u16)nsrcs);
	for (unsigned int i = 0; i < nsrcs; i++)
		memcpy(buf + sizeof(struct mld2_query) + 16 * i, &srcs[i], 16);
	return (unsigned int)sizeof(struct mld2_query) + 16 * nsrcs;
}

int deliver_query(struct net_device *dev, const struct in6_addr &saddr, const struct in6_addr &daddr, u8 hop, bool ra,
		  const u8 *msg, unsigned int len)
{
	struct sk_buff *skb = query_skb(dev, saddr, daddr, hop, ra, msg, len);

	if (!skb)
		return -ENOMEM;
	local_bh_disable();
	rcu_read_lock();
	int err = igmp6_event_query(skb);

	rcu_read_unlock();
	local_bh_enable();
	kfree_skb(skb);
	return err;
}

/*
 * Queries the host refuses, and the fields of accepted ones: the decoded
 * maximum response delay, query interval and robustness (clamped), and a
 * version 1 query's switch to version 1 for robustness x interval +
 * response interval.
 */
void query_checks_and_fields(struct ktest *t)
{
	McPair lp;

	KTEST_ASSERT(t, lp.ok());
	struct net_device *dev = lp.dev[0];
	struct inet6_dev *idev = lp.idev(0);
	u8 q[28 + 16];
	unsigned int qlen = make_query2(q, A6(0), 1000, 2, 125, 0, nullptr);
	u8 q_src[28 + 16];
	unsigned int q_src_len = make_query2(q_src, A6(0), 1000, 2, 125, 1, &OTHER_SRC);
	u8 q_unicast[28];

	make_query2(q_unicast, LL0, 1000, 2, 125, 0, nullptr);
	const struct {
		const char *name;
		const struct in6_addr *saddr;
		u8 hop;
		bool ra;
		const u8 *msg;
		unsigned int len;
		int want;
	} refused[] = {
		{ "26 bytes", &QUERIER, 1, true, q, 26, -EINVAL },
		{ "20 bytes", &QUERIER, 1, true, q, 20, -EINVAL },
		{ "no router alert", &QUERIER, 1, false, q, qlen, -EINVAL },
		{ "hop limit 2", &QUERIER, 2, true, q, qlen, -EINVAL },
		{ "a global source", &GLOBAL_SRC, 1, true, q, qlen, -EINVAL },
		{ "a general query naming a source", &QUERIER, 1, true, q_src, q_src_len, -EINVAL },
		{ "a unicast group", &QUERIER, 1, true, q_unicast, sizeof(q_unicast), -EINVAL },
	};
	for (const auto &c : refused) {
		KTEST_CASE_EQ(t, c.name, deliver_query(dev, *c.saddr, ALL_NODES, c.hop, c.ra, c.msg, c.len), c.want);
		KTEST_CASE_EQ(t, c.name, (long)idev->mc_v1_seen, 0L);
	}
	const struct {
		const char *name;
		u16 mrc;
		u8 qrv, qqic;
		int sys_qrv;
		unsigned long maxdelay, qi;
		unsigned int want_qrv;
	} fields[] = {
		{ "exponential response code", 0x8000, 2, 125, 2, msecs_to_jiffies(32768), 125 * HZ, 2 },
		{ "linear code", 500, 3, 100, 2, msecs_to_jiffies(500), 100 * HZ, 3 },
		{ "exponential interval code", 1000, 2, 0x90, 2, msecs_to_jiffies(1000), 256 * HZ, 2 },
		{ "robustness 1 clamped to 2", 1000, 1, 125, 2, msecs_to_jiffies(1000), 125 * HZ, 2 },
		{ "robustness 1 taken when the setting is 1", 1000, 1, 125, 1, msecs_to_jiffies(1000), 125 * HZ, 1 },
	};
	int saved_qrv = sysctl_mld_qrv;

	for (const auto &c : fields) {
		sysctl_mld_qrv = c.sys_qrv;
		idev->mc_qrv = 2;
		unsigned int n = make_query2(q, A6(0), c.mrc, c.qrv, c.qqic, 0, nullptr);

		KTEST_CASE_EQ(t, c.name, deliver_query(dev, QUERIER, ALL_NODES, 1, true, q, n), 0);
		KTEST_CASE_EQ(t, c.name, idev->mc_maxdelay, c.maxdelay);
		KTEST_CASE_EQ(t, c.name, idev->mc_qi, c.qi);
		KTEST_CASE_EQ(t, c.name, (unsigned int)idev->mc_qrv, c.want_qrv);
	}
	sysctl_mld_qrv = saved_qrv;
	idev->mc_qrv = 2;
	idev->mc_qi = 125 * HZ;
	idev->mc_qri = 10 * HZ;

	/* A 24-byte query: version 1 for 2 x 125 s + 10 s. */
	struct mld_msg v1 = {};

	v1.mld_type = ICMPV6_MGM_QUERY;
	v1.mld_maxdelay = __builtin_bswap16(100);
	unsigned long before = jiffies;

	KTEST_EXPECT_EQ(t, deliver_query(dev, QUERIER, ALL_NODES, 1, true, reinterpret_cast<u8 *>(&v1), sizeof(v1)), 0);
	KTEST_EXPECT(t, idev->mc_v1_seen - before >= 260 * HZ && idev->mc_v1_seen - jiffies <= 260 * HZ);
	/* In version 1 mode a longer query is read as a version 1 one, not refused. */
	KTEST_EXPECT_EQ(t, deliver_query(dev, QUERIER, ALL_NODES, 1, true, q, 26), 0);
	/* Forced version 2 refuses version 1 queries. */
	idev->mc_v1_seen = 0;
	idev->cnf.force_mld_version = 2;
	KTEST_EXPECT_EQ(t, deliver_query(dev, QUERIER, ALL_NODES, 1, true, reinterpret_cast<u8 *>(&v1), sizeof(v1)),
			-EINVAL);
	idev->cnf.force_mld_version = 0;
}

/*
 * Queries answered on the wire: a general version 2 query with a current-
 * state "is exclude" record of the joined group, a group-and-source query
 * of an include-mode group with an "is include" record of the source
 * asked about, and a version 1 query with a version 1 report; then a
 * version 1 leave sends a done message to all routers only when this host
 * reported last, and another listener's report takes that over.
 */
void queries_answered(struct ktest *t)
{
	McPair lp;

	KTEST_ASSERT(t, lp.ok());
	int if0 = lp.dev[0]->ifindex;
	MldWatch &w = lp.watch(0);
	struct socket *s = udp6_sock(lp.net(0), A6(0), 0, 0);

	KTEST_ASSERT(t, s);
	KTEST_EXPECT_EQ(t, mreq_opt(s, IP6_OPT_ADD_MEMBERSHIP, GROUP, if0), 0);
	KTEST_EXPECT_EQ(t, source_opt(s, IP6_OPT_MCAST_JOIN_SOURCE_GROUP, GROUP2, LL1, if0), 0);
	/* The joins' state-change reports are all out before the queries. */
	KTEST_EXPECT(t, wait_until([&] { return !lp.idev(0)->mc_ifc_count; }));
	u8 q[28 + 32];
	int from = w.count();
	unsigned int n = make_query2(q, A6(0), 200, 2, 125, 0, nullptr);

	KTEST_EXPECT_EQ(t, deliver_query(lp.dev[0], QUERIER, ALL_NODES, 1, true, q, n), 0);
	KTEST_EXPECT(t, wait_until([&] { return w.find_rec(from, MLD2_MODE_IS_EXCLUDE, GROUP) >= 0; }));
	KTEST_EXPECT(t, wait_until([&] { return w.find_rec(from, MLD2_MODE_IS_INCLUDE, GROUP2) >= 0; }));

	const struct in6_addr asked[2] = { OTHER_SRC, LL1 };

	from = w.count();
	n = make_query2(q, GROUP2, 200, 2, 125, 2, asked);
	KTEST_EXPECT_EQ(t, deliver_query(lp.dev[0], QUERIER, GROUP2, 1, true, q, n), 0);
	KTEST_EXPECT(t, wait_until([&] { return w.find_rec(from, MLD2_MODE_IS_INCLUDE, GROUP2) >= 0; }));
	u16 nsrcs = 0;
	struct in6_addr src = {};

	w.find_rec(from, MLD2_MODE_IS_INCLUDE, GROUP2, &nsrcs, &src);
	KTEST_EXPECT_EQ(t, nsrcs, 1);
	KTEST_EXPECT(t, ipv6_addr_equal(&src, &LL1));
	/* A query about a source the group does not include is not answered. */
	from = w.count();
	n = make_query2(q, GROUP2, 20, 2, 125, 1, &OTHER_SRC);
	KTEST_EXPECT_EQ(t, deliver_query(lp.dev[0], QUERIER, GROUP2, 1, true, q, n), 0);
	msleep(200);
	KTEST_EXPECT_EQ(t, w.find_rec(from, MLD2_MODE_IS_INCLUDE, GROUP2), -1);
	KTEST_EXPECT_EQ(t, w.find_rec(from, MLD2_MODE_IS_EXCLUDE, GROUP2), -1);

	/* Version 1. */
	struct mld_msg v1 = {};

	v1.mld_type = ICMPV6_MGM_QUERY;
	v1.mld_maxdelay = __builtin_bswap16(100);
	from = w.count();
	KTEST_EXPECT_EQ(t, deliver_query(lp.dev[0], QUERIER, ALL_NODES, 1, true, reinterpret_cast<u8 *>(&v1), sizeof(v1)),
			0);
	KTEST_EXPECT(t, wait_until([&] { return w.find_v1(from, ICMPV6_MGM_REPORT, GROUP) >= 0; }));
	int i = w.find_v1(from, ICMPV6_MGM_REPORT, GROUP);

	if (i >= 0) {
		KTEST_EXPECT(t, ipv6_addr_equal(&w.frames[i].daddr, &GROUP));
		KTEST_EXPECT_EQ(t, w.frames[i].hop, 1);
		KTEST_EXPECT(t, w.frames[i].ra);
	}
	/* A join in version 1 mode is a version 1 report at once. */
	from = w.count();
	KTEST_EXPECT_EQ(t, mreq_opt(s, IP6_OPT_ADD_MEMBERSHIP, UNJOINED, if0), 0);
	KTEST_EXPECT(t, w.find_v1(from, ICMPV6_MGM_REPORT, UNJOINED) >= 0);
	/* We reported last: the leave is a done message to all routers. */
	KTEST_EXPECT(t, wait_until([&] {
		long f = group_flags(lp.idev(0), GROUP);

		return f >= 0 && (f & MAF_LAST_REPORTER) && !(f & MAF_TIMER_RUNNING);
	}));
	from = w.count();
	KTEST_EXPECT_EQ(t, mreq_opt(s, IP6_OPT_DROP_MEMBERSHIP, GROUP, if0), 0);
	i = w.find_v1(from, ICMPV6_MGM_REDUCTION, GROUP);
	KTEST_EXPECT(t, i >= 0);
	if (i >= 0)
		KTEST_EXPECT(t, ipv6_addr_equal(&w.frames[i].daddr, &ALL_ROUTERS));
	/* Another listener's report for UNJOINED: no done message when leaving it. */
	KTEST_EXPECT(t, wait_until([&] { return !(group_flags(lp.idev(0), UNJOINED) & MAF_TIMER_RUNNING); }));
	{
		struct sk_buff *skb = query_skb(lp.dev[0], LL1, UNJOINED, 1, true, reinterpret_cast<u8 *>(&v1), sizeof(v1));

		KTEST_ASSERT(t, skb);
		auto *rep = reinterpret_cast<struct mld_msg *>(skb_transport_header(skb));

		rep->mld_type = ICMPV6_MGM_REPORT;
		rep->mld_mca = UNJOINED;
		local_bh_disable();
		KTEST_EXPECT_EQ(t, igmp6_event_report(skb), 0);
		local_bh_enable();
		kfree_skb(skb);
	}
	from = w.count();
	KTEST_EXPECT_EQ(t, mreq_opt(s, IP6_OPT_DROP_MEMBERSHIP, UNJOINED, if0), 0);
	KTEST_EXPECT_EQ(t, w.find_v1(from, ICMPV6_MGM_REDUCTION, UNJOINED), -1);
	sock_release(s);
}

/*
 * Datagrams to a group between the namespaces: both sockets joined on the
 * port get a copy, a socket bound to another group and one of another
 * port none; a group nobody on the device joined reaches no socket; and
 * seventy members of one port each get a copy.
 */
void group_datagrams_to_every_member(struct ktest *t)
{
	McPair lp;

	KTEST_ASSERT(t, lp.ok());
	int if0 = lp.dev[0]->ifindex, if1 = lp.dev[1]->ifindex;
	struct socket *a = udp6_sock(lp.net(1), A6(0), 0, 7001);
	struct socket *b = udp6_sock(lp.net(1), A6(0), 0, 7001);
	struct socket *other_group = udp6_sock(lp.net(1), GROUP2, if1, 7001);
	struct socket *other_port = udp6_sock(lp.net(1), A6(0), 0, 7002);
	struct socket *tx = udp6_sock(lp.net(0), A6(0), 0, 0);
	char buf[32];

	KTEST_ASSERT(t, a && b && other_group && other_port && tx);
	{
		int oif = if0;

		KTEST_EXPECT_EQ(t, kernel_setsockopt(tx, SOL_IPV6, IP6_OPT_MULTICAST_IF, reinterpret_cast<char *>(&oif),
						     sizeof(oif)),
				0);
	}
	KTEST_EXPECT_EQ(t, mreq_opt(a, IP6_OPT_ADD_MEMBERSHIP, GROUP, if1), 0);
	KTEST_EXPECT_EQ(t, group_opt(b, IP6_OPT_MCAST_JOIN_GROUP, GROUP, if1), 0);
	KTEST_EXPECT_EQ(t, group_opt(other_port, IP6_OPT_MCAST_JOIN_GROUP, GROUP, if1), 0);
	const long mp0 = IP6_READ_STATS(lp.net(1), IPSTATS_MIB_INMCASTPKTS);
	const long mo0 = IP6_READ_STATS(lp.net(1), IPSTATS_MIB_INMCASTOCTETS);

	KTEST_EXPECT_EQ(t, send_to(tx, GROUP, if0, 7001, "to-group"), 8);
	KTEST_EXPECT_EQ(t, recv_from(a, buf, sizeof(buf)), 8);
	/* Received multicast is counted with its octets: this datagram's 56 and whatever else came in. */
	const long mp = IP6_READ_STATS(lp.net(1), IPSTATS_MIB_INMCASTPKTS) - mp0;
	const long mo = IP6_READ_STATS(lp.net(1), IPSTATS_MIB_INMCASTOCTETS) - mo0;

	KTEST_EXPECT(t, mp >= 1);
	KTEST_EXPECT(t, mo >= 56 && mo >= 40 * mp);
	KTEST_EXPECT_EQ(t, memcmp(buf, "to-group", 8), 0);
	KTEST_EXPECT_EQ(t, recv_from(b, buf, sizeof(buf)), 8);
	KTEST_EXPECT_EQ(t, recv_from(other_group, buf, sizeof(buf), 50), -EAGAIN);
	KTEST_EXPECT_EQ(t, recv_from(other_port, buf, sizeof(buf), 50), -EAGAIN);

	KTEST_EXPECT_EQ(t, send_to(tx, UNJOINED, if0, 7001, "nobody"), 6);
	KTEST_EXPECT_EQ(t, recv_from(a, buf, sizeof(buf), 200), -EAGAIN);
	KTEST_EXPECT_EQ(t, recv_from(b, buf, sizeof(buf), 50), -EAGAIN);

	/* More members on one port than one batch of receivers holds: every one gets its copy. */
	constexpr int MANY = 70;
	struct socket *many[MANY] = {};
	int joined = 0, got = 0;

	for (int i = 0; i < MANY; i++) {
		many[i] = udp6_sock(lp.net(1), A6(0), 0, 7003);
		if (many[i] && mreq_opt(many[i], IP6_OPT_ADD_MEMBERSHIP, GROUP, if1) == 0)
			joined++;
	}
	KTEST_EXPECT_EQ(t, joined, MANY);
	KTEST_EXPECT_EQ(t, send_to(tx, GROUP, if0, 7003, "to-many"), 7);
	for (int i = 0; i < MANY; i++)
		if (many[i] && recv_from(many[i], buf, sizeof(buf), i ? 20 : 1500) == 7)
			got++;
	KTEST_EXPECT_EQ(t, got, MANY);
	for (struct socket *s : many)
		if (s)
			sock_release(s);
	struct socket *all[] = { a, b, other_group, other_port, tx };

	for (struct socket *s : all)
		sock_release(s);
}

/* Counts the UDP datagrams to port 7101 a device puts on the wire. */
struct UdpWireWatch {
	atomic_t n;

	bool sent(struct sk_buff *skb)
	{
		const u8 *p = skb->data;

		if (skb_headlen(skb) >= 14 + 40 + 8 && p[12] == 0x86 && p[13] == 0xdd && p[14 + 6] == IPPROTO_UDP &&
		    p[14 + 40 + 2] == 7101 >> 8 && p[14 + 40 + 3] == (7101 & 0xff))
			atomic_inc(&n);
		return true;
	}
};

/*
 * A multicast datagram sent out on a link comes back to this host's own
 * members once, through loopback, when the sender allows loop-back and the
 * device has joined the group; a hop limit of 0 keeps it off the wire
 * (counted as an output discard). Interface- and node-local groups never
 * go out on the link, looped back or not.
 */
void multicast_loop_back_and_local_scopes(struct ktest *t)
{
	LinkPair<UdpWireWatch> lp("ml0", "ml1", 0x51, 0, 0, 0, quiet_dev, nullptr);

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(0);
	const int if0 = lp.dev[0]->ifindex;
	const struct in6_addr ll0 = A6(0xfe80, 0, 0, 0, 0, 0xff, 0xfe00, 0x51);

	KTEST_ASSERT(t, wait_until([&] { return ipv6_chk_addr(net, &ll0, lp.dev[0], 1) == 1; }));
	static const struct in6_addr LINK_GROUP = A6(0xff02, 0, 0, 0, 0, 0, 0, 0x7101);
	static const struct in6_addr IF_GROUP = A6(0xff01, 0, 0, 0, 0, 0, 0, 0x7101);
	static const struct {
		const char *name;
		const struct in6_addr *group;
		bool join, loop;
		int hops;
		int local, wire, discards;
	} cases[] = {
		{ "link-local group joined, loop-back on", &LINK_GROUP, true, true, 1, 1, 1, 0 },
		{ "link-local group joined, loop-back off", &LINK_GROUP, true, false, 1, 0, 1, 0 },
		{ "link-local group not joined, loop-back on", &LINK_GROUP, false, true, 1, 0, 1, 0 },
		{ "hop limit 0: looped back only", &LINK_GROUP, true, true, 0, 1, 0, 1 },
		{ "interface-local group, loop-back on", &IF_GROUP, true, true, 1, 1, 0, 0 },
		{ "interface-local group, loop-back off", &IF_GROUP, true, false, 1, 0, 0, 0 },
	};

	for (const auto &c : cases) {
		struct socket *rx = udp6_sock(net, A6(0), 0, 7101);
		struct socket *tx = udp6_sock(net, A6(0), 0, 0);
		char buf[32];

		KTEST_ASSERT(t, rx && tx);
		int oif = if0, loop = c.loop, hops = c.hops;

		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(tx, SOL_IPV6, IP6_OPT_MULTICAST_IF, reinterpret_cast<char *>(&oif),
						sizeof(oif)),
			      0);
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(tx, SOL_IPV6, IP6_OPT_MULTICAST_LOOP, reinterpret_cast<char *>(&loop),
						sizeof(loop)),
			      0);
		KTEST_CASE_EQ(t, c.name,
			      kernel_setsockopt(tx, SOL_IPV6, IP6_OPT_MULTICAST_HOPS, reinterpret_cast<char *>(&hops),
						sizeof(hops)),
			      0);
		if (c.join)
			KTEST_CASE_EQ(t, c.name, mreq_opt(rx, IP6_OPT_ADD_MEMBERSHIP, *c.group, if0), 0);
		const int wire0 = atomic_read(&lp.watch(0).n);
		const long discards0 = (long)IP6_READ_STATS(net, IPSTATS_MIB_OUTDISCARDS);

		KTEST_CASE_EQ(t, c.name, send_to(tx, *c.group, if0, 7101, "looped"), 6);
		int got = 0;

		while (recv_from(rx, buf, sizeof(buf), got ? 50 : (c.local ? 1500 : 200)) == 6)
			got++;
		KTEST_CASE_EQ(t, c.name, got, c.local);
		KTEST_CASE_EQ(t, c.name, atomic_read(&lp.watch(0).n) - wire0, c.wire);
		KTEST_CASE_EQ(t, c.name, (long)IP6_READ_STATS(net, IPSTATS_MIB_OUTDISCARDS) - discards0, (long)c.discards);
		sock_release(tx);
		sock_release(rx);
	}
}

/*
 * Source filters: the device's verdict per source and each socket's, for
 * include and exclude listeners alone and together; a datagram from the
 * included source reaches the includer, not the excluder; the filter
 * listing; the last included source leaving takes the membership with it;
 * the 65th source refused; a whole filter set and read back.
 */
void source_filters(struct ktest *t)
{
	McPair lp;

	KTEST_ASSERT(t, lp.ok());
	int if0 = lp.dev[0]->ifindex, if1 = lp.dev[1]->ifindex;
	struct net_device *dev1 = lp.dev[1];
	struct socket *inc = udp6_sock(lp.net(1), A6(0), 0, 7003);
	struct socket *exc = udp6_sock(lp.net(1), A6(0), 0, 7003);
	struct socket *tx = udp6_sock(lp.net(0), A6(0), 0, 0);
	char buf[32];

	KTEST_ASSERT(t, inc && exc && tx);
	{
		int oif = if0;

		KTEST_EXPECT_EQ(t, kernel_setsockopt(tx, SOL_IPV6, IP6_OPT_MULTICAST_IF, reinterpret_cast<char *>(&oif),
						     sizeof(oif)),
				0);
	}
	/* Include LL0 only. */
	KTEST_EXPECT_EQ(t, source_opt(inc, IP6_OPT_MCAST_JOIN_SOURCE_GROUP, GROUP, LL0, if1), 0);
	KTEST_EXPECT(t, ipv6_chk_mcast_addr(dev1, &GROUP, &LL0));
	KTEST_EXPECT(t, !ipv6_chk_mcast_addr(dev1, &GROUP, &OTHER_SRC));
	KTEST_EXPECT(t, ipv6_chk_mcast_addr(dev1, &GROUP, nullptr));
	KTEST_EXPECT(t, inet6_mc_check(inc->sk, &GROUP, &LL0));
	KTEST_EXPECT(t, !inet6_mc_check(inc->sk, &GROUP, &OTHER_SRC));
	/* Another socket excluding nothing: the device takes every source. */
	KTEST_EXPECT_EQ(t, group_opt(exc, IP6_OPT_MCAST_JOIN_GROUP, GROUP, if1), 0);
	KTEST_EXPECT(t, ipv6_chk_mcast_addr(dev1, &GROUP, &OTHER_SRC));
	/* It excludes LL0: still wanted by the includer. */
	KTEST_EXPECT_EQ(t, source_opt(exc, IP6_OPT_MCAST_BLOCK_SOURCE, GROUP, LL0, if1), 0);
	KTEST_EXPECT(t, ipv6_chk_mcast_addr(dev1, &GROUP, &LL0));
	KTEST_EXPECT(t, !inet6_mc_check(exc->sk, &GROUP, &LL0));
	KTEST_EXPECT(t, inet6_mc_check(exc->sk, &GROUP, &OTHER_SRC));
	/* A socket with no membership of the group takes whatever the device does. */
	KTEST_EXPECT(t, inet6_mc_check(tx->sk, &GROUP, &LL0));
	{
		Listing l(lp.net(1), igmp6_mcf_seq_show);
		char line[128];

		snprintf(line, sizeof(line), "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", if1, "mp1", &GROUP, &LL0, 1UL, 1UL);
		KTEST_EXPECT(t, !strncmp(l.text(), "Idx Device                Multicast Address", 43));
		KTEST_EXPECT(t, l.has(line));
	}
	KTEST_EXPECT_EQ(t, send_to(tx, GROUP, if0, 7003, "from-ll0"), 8);
	KTEST_EXPECT_EQ(t, recv_from(inc, buf, sizeof(buf)), 8);
	KTEST_EXPECT_EQ(t, recv_from(exc, buf, sizeof(buf), 100), -EAGAIN);
	/* Unblocking and blocking again; unblocking one never blocked fails. */
	KTEST_EXPECT_EQ(t, source_opt(exc, IP6_OPT_MCAST_UNBLOCK_SOURCE, GROUP, LL0, if1), 0);
	KTEST_EXPECT_EQ(t, source_opt(exc, IP6_OPT_MCAST_UNBLOCK_SOURCE, GROUP, LL0, if1), -EADDRNOTAVAIL);
	KTEST_EXPECT(t, inet6_mc_check(exc->sk, &GROUP, &LL0));
	KTEST_EXPECT_EQ(t, source_opt(exc, IP6_OPT_MCAST_BLOCK_SOURCE, GROUP, LL0, if1), 0);
	KTEST_EXPECT_EQ(t, source_opt(exc, IP6_OPT_MCAST_BLOCK_SOURCE, GROUP, LL0, if1), -EADDRNOTAVAIL);
	/* The excluder leaves, then the includer's last source goes, the group with it. */
	KTEST_EXPECT_EQ(t, group_opt(exc, IP6_OPT_MCAST_LEAVE_GROUP, GROUP, if1), 0);
	KTEST_EXPECT(t, !ipv6_chk_mcast_addr(dev1, &GROUP, &OTHER_SRC));
	KTEST_EXPECT_EQ(t, source_opt(inc, IP6_OPT_MCAST_LEAVE_SOURCE_GROUP, GROUP, LL0, if1), 0);
	KTEST_EXPECT(t, !ipv6_chk_mcast_addr(dev1, &GROUP, nullptr));
	KTEST_EXPECT_EQ(t, group_opt(inc, IP6_OPT_MCAST_LEAVE_GROUP, GROUP, if1), -EADDRNOTAVAIL);

	/* The source limit: 64 by default. */
	KTEST_EXPECT_EQ(t, group_opt(exc, IP6_OPT_MCAST_JOIN_GROUP, GROUP2, if1), 0);
	int err = 0, added = 0;

	for (int i = 0; i < 65 && !err; i++) {
		err = source_opt(exc, IP6_OPT_MCAST_BLOCK_SOURCE, GROUP2, A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, (u16)(i + 1)),
				 if1);
		if (!err)
			added++;
	}
	KTEST_EXPECT_EQ(t, added, 64);
	KTEST_EXPECT_EQ(t, err, -ENOBUFS);

	/* A whole filter: include two sources, read back. */
	{
		size_t sz = GROUP_FILTER_SIZE(2);
		auto *gf = static_cast<struct group_filter *>(kzalloc(GROUP_FILTER_SIZE(4), GFP_KERNEL));

		KTEST_ASSERT(t, gf);
		gf->gf_interface = (u32)if1;
		put_sin6(&gf->gf_group, GROUP2);
		gf->gf_fmode = MCAST_INCLUDE;
		gf->gf_numsrc = 2;
		put_sin6(&gf->gf_slist[0], LL0);
		put_sin6(&gf->gf_slist[1], OTHER_SRC);
		KTEST_EXPECT_EQ(t, kernel_setsockopt(exc, SOL_IPV6, IP6_OPT_MCAST_MSFILTER, reinterpret_cast<char *>(gf),
						     (unsigned int)sz),
				0);
		KTEST_EXPECT(t, ipv6_chk_mcast_addr(dev1, &GROUP2, &OTHER_SRC));
		KTEST_EXPECT(t, !ipv6_chk_mcast_addr(dev1, &GROUP2, &GLOBAL_SRC));
		/* A count above the limit, and a count the buffer does not hold. */
		gf->gf_numsrc = 65;
		KTEST_EXPECT_EQ(t, kernel_setsockopt(exc, SOL_IPV6, IP6_OPT_MCAST_MSFILTER, reinterpret_cast<char *>(gf),
						     (unsigned int)sz),
				-ENOBUFS);
		gf->gf_numsrc = 3;
		KTEST_EXPECT_EQ(t, kernel_setsockopt(exc, SOL_IPV6, IP6_OPT_MCAST_MSFILTER, reinterpret_cast<char *>(gf),
						     (unsigned int)sz),
				-EINVAL);
		memset(gf, 0, GROUP_FILTER_SIZE(4));
		gf->gf_interface = (u32)if1;
		put_sin6(&gf->gf_group, GROUP2);
		gf->gf_numsrc = 4;
		int len = (int)GROUP_FILTER_SIZE(4);

		KTEST_EXPECT_EQ(t, kernel_getsockopt(exc, SOL_IPV6, IP6_OPT_MCAST_MSFILTER, reinterpret_cast<char *>(gf),
						     &len),
				0);
		KTEST_EXPECT_EQ(t, len, (int)GROUP_FILTER_SIZE(2));
		KTEST_EXPECT_EQ(t, gf->gf_fmode, (u32)MCAST_INCLUDE);
		KTEST_EXPECT_EQ(t, gf->gf_numsrc, 2U);
		bool seen_ll0 = false, seen_other = false;

		for (int i = 0; i < 2; i++) {
			auto *sin = reinterpret_cast<struct sockaddr_in6 *>(&gf->gf_slist[i]);

			KTEST_EXPECT_EQ(t, sin->sin6_family, AF_INET6);
			seen_ll0 |= ipv6_addr_equal(&sin->sin6_addr, &LL0);
			seen_other |= ipv6_addr_equal(&sin->sin6_addr, &OTHER_SRC);
		}
		KTEST_EXPECT(t, seen_ll0 && seen_other);
		/* Include nothing: the membership goes. */
		memset(gf, 0, GROUP_FILTER_SIZE(0));
		gf->gf_interface = (u32)if1;
		put_sin6(&gf->gf_group, GROUP2);
		gf->gf_fmode = MCAST_INCLUDE;
		KTEST_EXPECT_EQ(t, kernel_setsockopt(exc, SOL_IPV6, IP6_OPT_MCAST_MSFILTER, reinterpret_cast<char *>(gf),
						     (unsigned int)GROUP_FILTER_SIZE(0)),
				0);
		KTEST_EXPECT(t, !ipv6_chk_mcast_addr(dev1, &GROUP2, nullptr));
		kfree(gf);
	}
	struct socket *all[] = { inc, exc, tx };

	for (struct socket *s : all)
		sock_release(s);
}

/*
 * A membership on a device the group does not route through: a source
 * blocked and unblocked by interface 0 changes that device's filter, and
 * the filter read back with a count of 0xffffffff (take all) lists every
 * source.
 */
void filter_of_a_membership_off_the_route(struct ktest *t)
{
	McPair lp;

	KTEST_ASSERT(t, lp.ok());
	struct net *net = lp.net(1);
	struct net_device *route_dev = nullptr;
	struct rt6_info *rt = rt6_lookup(net, &GROUP, nullptr, 0, 0);

	if (rt) {
		route_dev = rt->dst.dev;
		ip6_rt_put(rt);
	}
	KTEST_ASSERT(t, route_dev);
	struct net_device *dev = route_dev == lp.dev[1] ? net->loopback_dev : lp.dev[1];
	struct socket *s = udp6_sock(net, A6(0), 0, 0);

	KTEST_ASSERT(t, s);
	KTEST_EXPECT_EQ(t, group_opt(s, IP6_OPT_MCAST_JOIN_GROUP, GROUP, dev->ifindex), 0);
	KTEST_EXPECT_EQ(t, source_opt(s, IP6_OPT_MCAST_BLOCK_SOURCE, GROUP, OTHER_SRC, 0), 0);
	KTEST_EXPECT(t, !inet6_mc_check(s->sk, &GROUP, &OTHER_SRC));
	KTEST_EXPECT(t, !ipv6_chk_mcast_addr(dev, &GROUP, &OTHER_SRC));
	KTEST_EXPECT(t, ipv6_chk_mcast_addr(dev, &GROUP, &LL0));

	auto *gf = static_cast<struct group_filter *>(kzalloc(GROUP_FILTER_SIZE(2), GFP_KERNEL));

	KTEST_ASSERT(t, gf);
	gf->gf_interface = (u32)dev->ifindex;
	put_sin6(&gf->gf_group, GROUP);
	gf->gf_numsrc = 0xffffffffU;
	int len = (int)GROUP_FILTER_SIZE(2);

	KTEST_EXPECT_EQ(t, kernel_getsockopt(s, SOL_IPV6, IP6_OPT_MCAST_MSFILTER, reinterpret_cast<char *>(gf), &len),
			0);
	KTEST_EXPECT_EQ(t, len, (int)GROUP_FILTER_SIZE(1));
	KTEST_EXPECT_EQ(t, gf->gf_fmode, (u32)MCAST_EXCLUDE);
	KTEST_EXPECT_EQ(t, gf->gf_numsrc, 1U);
	KTEST_EXPECT(t, ipv6_addr_equal(&reinterpret_cast<struct sockaddr_in6 *>(&gf->gf_slist[0])->sin6_addr,
					&OTHER_SRC));
	kfree(gf);

	KTEST_EXPECT_EQ(t, source_opt(s, IP6_OPT_MCAST_UNBLOCK_SOURCE, GROUP, OTHER_SRC, 0), 0);
	KTEST_EXPECT(t, ipv6_chk_mcast_addr(dev, &GROUP, &OTHER_SRC));
	sock_release(s);
	KTEST_EXPECT(t, !ipv6_chk_mcast_addr(dev, &GROUP, nullptr));
}

/* A robustness setting of 256, more than the byte a device keeps: a join is still reported. */
void robustness_setting_above_a_byte(struct ktest *t)
{
	int saved_qrv = sysctl_mld_qrv;

	sysctl_mld_qrv = 256;
	McPair lp;

	sysctl_mld_qrv = saved_qrv;
	KTEST_ASSERT(t, lp.ok());
	KTEST_EXPECT_EQ(t, (unsigned int)lp.idev(0)->mc_qrv, 255U);
	/* The start-up reports, 255 of them, would fill the watch: one more ends them. */
	lp.idev(0)->mc_dad_count = 1;
	MldWatch &w = lp.watch(0);
	struct socket *s = udp6_sock(lp.net(0), A6(0), 0, 0);

	KTEST_ASSERT(t, s);
	int from = w.count();

	KTEST_EXPECT_EQ(t, mreq_opt(s, IP6_OPT_ADD_MEMBERSHIP, GROUP, lp.dev[0]->ifindex), 0);
	KTEST_EXPECT(t, wait_until([&] { return w.find_rec(from, MLD2_CHANGE_TO_EXCLUDE, GROUP) >= 0; }));
	sock_release(s);
}

/* Sets the socket's filter of group on ifindex: mode and the n sources 2001:db8::base+i. */
int set_filter(struct socket *sock, const struct in6_addr &group, int ifindex, u32 mode, unsigned int n, u16 base)
{
	size_t sz = GROUP_FILTER_SIZE(n);
	auto *gf = static_cast<struct group_filter *>(kzalloc(sz, GFP_KERNEL));

	if (!gf)
		return -ENOMEM;
	gf->gf_interface = (u32)ifindex;
	put_sin6(&gf->gf_group, group);
	gf->gf_fmode = mode;
	gf->gf_numsrc = n;
	for (unsigned int i = 0; i < n; i++)
		put_sin6(&gf->gf_slist[i], A6(0x2001, 0xdb8, 0, 0, 0, 0, 0, (u16)(base + i)));
	int err = kernel_setsockopt(sock, SOL_IPV6, IP6_OPT_MCAST_MSFILTER, reinterpret_cast<char *>(gf),
				    (unsigned int)sz);

	kfree(gf);
	return err;
}

/*
 * Records longer than a 1280-byte packet holds (75 sources after the
 * headers): answering a general query, an include-mode group of 100
 * sources goes out over two packets whose records add up to 100, while an
 * exclude-mode group's record, which may be cut short, starts a packet of
 * its own and stops at 75 sources.
 */
void records_split_or_cut_at_the_mtu(struct ktest *t)
{
	McPair lp;

	KTEST_ASSERT(t, lp.ok());
	int if0 = lp.dev[0]->ifindex;
	{
		RtnlGuard g;

		KTEST_ASSERT(t, dev_set_mtu(lp.dev[0], 1280) == 0);
	}
	MldWatch &w = lp.watch(0);
	struct socket *inc = udp6_sock(lp.net(0), A6(0), 0, 0);
	struct socket *exc = udp6_sock(lp.net(0), A6(0), 0, 0);

	KTEST_ASSERT(t, inc && exc);
	int saved_msf = sysctl_mld_max_msf;

	sysctl_mld_max_msf = 100;
	KTEST_EXPECT_EQ(t, group_opt(inc, IP6_OPT_MCAST_JOIN_GROUP, GROUP, if0), 0);
	KTEST_EXPECT_EQ(t, set_filter(inc, GROUP, if0, MCAST_INCLUDE, 100, 1), 0);
	KTEST_EXPECT_EQ(t, group_opt(exc, IP6_OPT_MCAST_JOIN_GROUP, GROUP2, if0), 0);
	KTEST_EXPECT_EQ(t, set_filter(exc, GROUP2, if0, MCAST_EXCLUDE, 100, 0x1000), 0);
	sysctl_mld_max_msf = saved_msf;
	KTEST_EXPECT(t, wait_until([&] { return !lp.idev(0)->mc_ifc_count; }));

	u8 q[28];
	int from = w.count();
	unsigned int n = make_query2(q, A6(0), 100, 2, 125, 0, nullptr);

	KTEST_EXPECT_EQ(t, deliver_query(lp.dev[0], QUERIER, ALL_NODES, 1, true, q, n), 0);
	unsigned int inc_total, inc_recs, inc_over, exc_recs;
	u16 exc_nsrcs;
	auto tally = [&] {
		inc_total = inc_recs = inc_over = exc_recs = 0;
		exc_nsrcs = 0;
		for (int i = from; i < w.count(); i++) {
			const MldFrame &f = w.frames[i];

			if (f.type != ICMPV6_MLD2_REPORT)
				continue;
			for (int k = 0; k < f.nrec; k++) {
				if (f.rec[k].type == MLD2_MODE_IS_INCLUDE && ipv6_addr_equal(&f.rec[k].group, &GROUP)) {
					inc_over += f.rec[k].nsrcs > 75;
					inc_total += f.rec[k].nsrcs;
					inc_recs++;
				}
				if (f.rec[k].type == MLD2_MODE_IS_EXCLUDE && ipv6_addr_equal(&f.rec[k].group, &GROUP2)) {
					exc_nsrcs = f.rec[k].nsrcs;
					exc_recs++;
				}
			}
		}
		return inc_total >= 100 && exc_recs;
	};

	KTEST_EXPECT(t, wait_until(tally));
	/* Nothing more of the response trails behind. */
	msleep(50);
	tally();
	KTEST_EXPECT_EQ(t, inc_over, 0U);
	KTEST_EXPECT_EQ(t, inc_total, 100U);
	KTEST_EXPECT_EQ(t, inc_recs, 2U);
	KTEST_EXPECT_EQ(t, exc_recs, 1U);
	KTEST_EXPECT_EQ(t, (unsigned int)exc_nsrcs, 75U);
	sock_release(inc);
	sock_release(exc);
}

/* A frame for the snooping check: IPv6 header (payload length plen), headers and message, then pad bytes. */
struct sk_buff *snoop_frame(u8 version, const struct in6_addr &saddr, const struct in6_addr &daddr, bool hbh, u8 proto,
			    const u8 *msg, unsigned int len, int plen_adjust, unsigned int pad, bool bad_csum)
{
	struct sk_buff *skb = alloc_skb(64 + 48 + len + pad, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));

	memset(h, 0, sizeof(*h));
	ip6_flow_hdr(h, 0, 0);
	h->version = version & 0xf;
	h->payload_len = __builtin_bswap16((u16)((hbh ? 8 : 0) + len + plen_adjust));
	h->nexthdr = hbh ? IPPROTO_HOPOPTS : proto;
	h->hop_limit = 1;
	h->saddr = saddr;
	h->daddr = daddr;
	if (hbh) {
		const u8 opts[8] = { proto, 0, IPV6_TLV_ROUTERALERT, 2, 0, 0, IPV6_TLV_PADN, 0 };

		memcpy(skb_put(skb, 8), opts, 8);
	}
	u8 *m = static_cast<u8 *>(skb_put(skb, len));

	memcpy(m, msg, len);
	if (proto == IPPROTO_ICMPV6 && len >= 4) {
		auto *ih = reinterpret_cast<struct icmp6hdr *>(m);

		ih->icmp6_cksum = 0;
		ih->icmp6_cksum = csum_ipv6_magic(&saddr, &daddr, len, IPPROTO_ICMPV6, csum_partial(m, (int)len, 0));
		if (bad_csum)
			ih->icmp6_cksum ^= 0x0101;
	}
	if (pad)
		memset(skb_put(skb, pad), 0, pad);
	skb->protocol = __builtin_bswap16(ETH_P_IPV6);
	return skb;
}

/*
 * The check that snooping link layers make of a frame: well-formed
 * reports, done messages and queries pass; malformed listener discovery
 * is -EINVAL, anything else -ENOMSG; a padded frame is checked on a
 * trimmed copy that is handed back, the frame itself left as it was.
 */
void snooping_checks(struct ktest *t)
{
	u8 v2report[8 + 20] = { ICMPV6_MLD2_REPORT, 0, 0, 0, 0, 0, 0, 1, MLD2_CHANGE_TO_EXCLUDE };
	u8 v1query[24] = { ICMPV6_MGM_QUERY };
	u8 v2query[28] = { ICMPV6_MGM_QUERY };
	u8 gs_query[28] = { ICMPV6_MGM_QUERY };
	u8 done[24] = { ICMPV6_MGM_REDUCTION };
	u8 echo[24] = { ICMPV6_ECHO_REQUEST };
	u8 udp[24] = {};
	u8 nd[24] = { NDISC_NEIGHBOUR_SOLICITATION };

	memcpy(v2report + 12, &GROUP, 16);
	memcpy(done + 8, &GROUP, 16);
	memcpy(gs_query + 8, &GROUP, 16);
	const struct {
		const char *name;
		u8 version;
		const struct in6_addr *saddr, *daddr;
		bool hbh;
		u8 proto;
		const u8 *msg;
		unsigned int len;
		int plen_adjust;
		unsigned int pad;
		bool bad_csum;
		int want;
	} cases[] = {
		{ "version 2 report", 6, &LL0, &ALL_MLDV2, true, IPPROTO_ICMPV6, v2report, sizeof(v2report), 0, 0, false, 0 },
		{ "done message", 6, &LL0, &ALL_ROUTERS, true, IPPROTO_ICMPV6, done, sizeof(done), 0, 0, false, 0 },
		{ "version 1 query", 6, &QUERIER, &ALL_NODES, true, IPPROTO_ICMPV6, v1query, 24, 0, 0, false, 0 },
		{ "version 2 query", 6, &QUERIER, &ALL_NODES, true, IPPROTO_ICMPV6, v2query, 28, 0, 0, false, 0 },
		{ "group query to the group", 6, &QUERIER, &GROUP, true, IPPROTO_ICMPV6, gs_query, 28, 0, 0, false, 0 },
		{ "padded report", 6, &LL0, &ALL_MLDV2, true, IPPROTO_ICMPV6, v2report, sizeof(v2report), 0, 18, false, 0 },
		{ "a report without hop-by-hop header", 6, &LL0, &ALL_MLDV2, false, IPPROTO_ICMPV6, v2report,
		  sizeof(v2report), 0, 0, false, -ENOMSG },
		{ "echo request behind hop-by-hop", 6, &LL0, &ALL_NODES, true, IPPROTO_ICMPV6, echo, sizeof(echo), 0, 0,
		  false, -ENOMSG },
		{ "neighbour solicitation", 6, &LL0, &ALL_NODES, true, IPPROTO_ICMPV6, nd, sizeof(nd), 0, 0, false,
		  -ENOMSG },
		{ "UDP behind hop-by-hop", 6, &LL0, &ALL_NODES, true, IPPROTO_UDP, udp, sizeof(udp), 0, 0, false, -ENOMSG },
		{ "26-byte query", 6, &QUERIER, &ALL_NODES, true, IPPROTO_ICMPV6, v2query, 26, 0, 0, false, -EINVAL },
		{ "general query to a unicast address", 6, &QUERIER, &LL0, true, IPPROTO_ICMPV6, v2query, 28, 0, 0, false,
		  -EINVAL },
		{ "query from a global address", 6, &GLOBAL_SRC, &ALL_NODES, true, IPPROTO_ICMPV6, v1query, 24, 0, 0, false,
		  -EINVAL },
		{ "bad checksum", 6, &LL0, &ALL_MLDV2, true, IPPROTO_ICMPV6, v2report, sizeof(v2report), 0, 0, true,
		  -EINVAL },
		{ "payload length past the frame", 6, &LL0, &ALL_MLDV2, true, IPPROTO_ICMPV6, v2report, sizeof(v2report), 8,
		  0, false, -EINVAL },
		{ "a message shorter than 24 bytes", 6, &LL0, &ALL_MLDV2, true, IPPROTO_ICMPV6, v2report, 16, 0, 0, false,
		  -EINVAL },
		{ "IP version 4", 4, &LL0, &ALL_MLDV2, true, IPPROTO_ICMPV6, v2report, sizeof(v2report), 0, 0, false,
		  -EINVAL },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = snoop_frame(c.version, *c.saddr, *c.daddr, c.hbh, c.proto, c.msg, c.len,
						  c.plen_adjust, c.pad, c.bad_csum);

		KTEST_ASSERT(t, skb);
		unsigned int len_before = skb->len;
		struct sk_buff *trimmed = nullptr;
		int got = ipv6_mc_check_mld(skb, &trimmed);

		KTEST_CASE_EQ(t, c.name, got, c.want);
		KTEST_CASE_EQ(t, c.name, skb->len, len_before);
		if (got == 0) {
			KTEST_CASE_EQ(t, c.name, trimmed == skb, c.pad == 0);
			KTEST_CASE_EQ(t, c.name, trimmed ? trimmed->len : 0U, len_before - c.pad);
			KTEST_CASE_EQ(t, c.name,
				      (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)), 40U + 8U);
		} else {
			KTEST_CASE_EQ(t, c.name, trimmed == nullptr, true);
		}
		if (trimmed && trimmed != skb)
			kfree_skb(trimmed);
		kfree_skb(skb);
	}
}

void user_program_mcast6_sock(struct ktest *t)
{
	static const char *const lines[] = {
		"mcast6_sock: memberships", "mcast6_sock: settings", "mcast6_sock: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "mcast6_sock", nullptr, lines });
}

} // namespace

KTEST_SUITE(ipv6_mcast, KTEST_CASE(membership_options), KTEST_CASE(version2_reports_on_the_wire),
	    KTEST_CASE(query_checks_and_fields), KTEST_CASE(queries_answered),
	    KTEST_CASE(group_datagrams_to_every_member), KTEST_CASE(multicast_loop_back_and_local_scopes), KTEST_CASE(source_filters),
	    KTEST_CASE(filter_of_a_membership_off_the_route), KTEST_CASE(robustness_setting_above_a_byte),
	    KTEST_CASE(records_split_or_cut_at_the_mtu), KTEST_CASE(snooping_checks),
	    KTEST_CASE(user_program_mcast6_sock));
