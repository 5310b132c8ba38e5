/*
 * Wireless extensions: requests reach a test handler table hung on the
 * loopback device of a namespace of the case's own, with the descriptor
 * rules on name lengths, set and get buffers, the statistics read, the
 * permission check, commits, and the events a setting sends as link
 * messages (and the ones that are dropped).
 */
#include <varno/ktest.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/iw_handler.h>
#include <varno/net.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/socket.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>
#include "ktest_testnet.h"
#include "ktest_user_page.h"
#include "ktest_procfs.h"
#include "ktest_mm_borrowed.h"
#include "../../net/wireless/wext_internal.h"
#include <varno/sprintf.h>
#include <varno/delay.h>

namespace {

constexpr u16 IW_PRIV_SIZE_FIXED_ = 0x0800; /* an argument word's fixed-size bit */

constinit int calls = 0;
constinit int commits = 0;
constinit int seen_length = -1;
constinit char seen[64];

int test_commit(struct net_device *, struct iw_request_info *, union iwreq_data *, char *)
{
	commits++;
	return 0;
}

int test_set_point(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	calls++;
	seen_length = wrqu->data.length;
	memcpy(seen, extra, wrqu->data.length < sizeof(seen) ? wrqu->data.length : sizeof(seen));
	return 0;
}

/* The driver's network name: name_len bytes of 'g'. */
constinit u16 name_len = 0;

int test_get_name(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	memset(extra, 'g', name_len);
	wrqu->data.length = name_len;
	return 0;
}

int test_set_mode(struct net_device *, struct iw_request_info *, union iwreq_data *, char *)
{
	calls++;
	return -EIWCOMMIT;
}

/* A buffer setting the driver applies only at the commit. */
int test_set_point_commit(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu, char *extra)
{
	test_set_point(dev, info, wrqu, extra);
	return -EIWCOMMIT;
}

constinit struct iw_statistics test_stats = {};

struct iw_statistics *test_get_stats(struct net_device *) { return &test_stats; }

/* Private commands: two integers in the request both ways, five through the buffer. */
constinit int priv_set_seen[2] = {};

int test_priv_set(struct net_device *, struct iw_request_info *, union iwreq_data *, char *extra)
{
	memcpy(priv_set_seen, extra, sizeof(priv_set_seen));
	return 0;
}

int test_priv_get(struct net_device *, struct iw_request_info *info, union iwreq_data *, char *extra)
{
	const int n = info->cmd == SIOCIWFIRSTPRIV + 1 ? 2 : 5;
	for (int i = 0; i < n; i++)
		reinterpret_cast<int *>(extra)[i] = 100 + i;
	return 0;
}

constexpr u16 INT_ARGS(u16 n, bool fixed) { return (u16)((4 << 12) | (fixed ? IW_PRIV_SIZE_FIXED_ : 0) | n); }

constexpr iw_handler test_private[] = { test_priv_set, test_priv_get, nullptr, test_priv_get };

constinit const struct iw_priv_args test_private_args[] = {
	{ SIOCIWFIRSTPRIV, INT_ARGS(2, true), 0, "set2" },
	{ SIOCIWFIRSTPRIV + 1, 0, INT_ARGS(2, true), "get2" },
	{ SIOCIWFIRSTPRIV + 3, 0, INT_ARGS(5, true), "get5" },
};

constexpr unsigned int SET_MLME = 0x8B16; /* exactly 20 bytes */
constexpr unsigned int SET_GENIE = 0x8B30; /* up to 1024 bytes, no event */

struct handler_table {
	iw_handler h[SIOCGIWENCODEEXT - SIOCIWFIRST + 1];
};

constexpr handler_table make_handlers()
{
	handler_table t = {};
	t.h[0] = test_commit;
	t.h[SIOCSIWMODE - SIOCIWFIRST] = test_set_mode;
	t.h[SIOCSIWESSID - SIOCIWFIRST] = test_set_point;
	t.h[SIOCSIWNICKN - SIOCIWFIRST] = test_set_point;
	t.h[SIOCGIWESSID - SIOCIWFIRST] = test_get_name;
	t.h[SET_MLME - SIOCIWFIRST] = test_set_point;
	t.h[SET_GENIE - SIOCIWFIRST] = test_set_point_commit;
	t.h[SIOCSIWENCODEEXT - SIOCIWFIRST] = test_set_point;
	t.h[SIOCSIWSPY - SIOCIWFIRST] = iw_handler_set_spy;
	t.h[SIOCGIWSPY - SIOCIWFIRST] = iw_handler_get_spy;
	t.h[SIOCSIWTHRSPY - SIOCIWFIRST] = iw_handler_set_thrspy;
	t.h[SIOCGIWTHRSPY - SIOCIWFIRST] = iw_handler_get_thrspy;
	return t;
}

constinit const handler_table test_standard = make_handlers();

constinit const struct iw_handler_def test_handlers = {
	.standard = test_standard.h,
	.num_standard = sizeof(test_standard.h) / sizeof(test_standard.h[0]),
	.num_private = sizeof(test_private) / sizeof(test_private[0]),
	.num_private_args = sizeof(test_private_args) / sizeof(test_private_args[0]),
	.private_ = test_private,
	.private_args = test_private_args,
	.get_wireless_stats = test_get_stats,
};

/* A driver that keeps no statistics. */
constinit const struct iw_handler_def no_stats_handlers = {
	.standard = nullptr,
	.num_standard = 0,
	.num_private = 0,
	.num_private_args = 0,
	.private_ = nullptr,
	.private_args = nullptr,
	.get_wireless_stats = nullptr,
};

/* A namespace whose loopback device answers with the test handlers. */
class [[nodiscard]] WirelessNet {
public:
	WirelessNet()
	{
		if (tn_.net())
			tn_.net()->loopback_dev->wireless_handlers = &test_handlers;
	}
	~WirelessNet()
	{
		if (tn_.net()) {
			tn_.net()->loopback_dev->wireless_handlers = nullptr;
			tn_.net()->loopback_dev->wireless_data = nullptr;
		}
	}
	WirelessNet(const WirelessNet &) = delete;
	WirelessNet &operator=(const WirelessNet &) = delete;
	struct net *net() const { return tn_.net(); }

	/* One request; the kernel buffers stand for the program's. */
	int ioctl(unsigned int cmd, struct iwreq *iwr, const char *name = "lo")
	{
		ktest_user::KernelAccess kernel;
		strscpy(iwr->ifr_ifrn.ifrn_name, name, IFNAMSIZ);
		struct iwreq copy = *iwr;
		int ret = wext_handle_ioctl(net(), &copy, cmd, iwr);
		return ret;
	}

private:
	TestNet tn_;
};

struct iwreq point_req(void *p, u16 length)
{
	struct iwreq r = {};
	r.u.data.pointer = p;
	r.u.data.length = length;
	return r;
}

void names_and_buffers_follow_the_descriptors(struct ktest *t)
{
	WirelessNet w;
	KTEST_ASSERT(t, w.net());
	char name[48];
	memset(name, 'n', sizeof(name));
	name[4] = 0;
	/* An extended key: 40 bytes of fixed part whose bytes 38-39 give the key length (10), then the key. */
	char key[104] = {};
	key[38] = 10;

	const struct {
		const char *name;
		unsigned int cmd;
		u16 length;
		void *pointer;
		int result;
		int handler_length; /* -1: the handler is not called */
	} cases[] = {
		{ "name whose last byte is the terminator", SIOCSIWESSID, 5, name, 0, 4 },
		{ "name of 4 bytes", SIOCSIWESSID, 4, name, 0, 4 },
		{ "name one past the maximum", SIOCSIWESSID, 33, name, 0, 32 },
		{ "name two past the maximum", SIOCSIWESSID, 34, name, -EFAULT, -1 },
		{ "nickname of 40 bytes", SIOCSIWNICKN, 40, name, -EFAULT, -1 },
		{ "set with a length and no buffer", SIOCSIWESSID, 3, nullptr, -EFAULT, -1 },
		{ "empty set without a buffer", SIOCSIWESSID, 0, nullptr, 0, 0 },
		{ "no handler for the command", SIOCSIWRATE, 0, nullptr, -EOPNOTSUPP, -1 },
		{ "request of its exact size", SET_MLME, 20, name, 0, 20 },
		{ "request below its minimum", SET_MLME, 19, name, -EINVAL, -1 },
		{ "request above its maximum", SET_MLME, 21, name, -E2BIG, -1 },
		{ "key covering its length", SIOCSIWENCODEEXT, 50, key, 0, 50 },
		{ "key shorter than its length", SIOCSIWENCODEEXT, 49, key, -EFAULT, -1 },
		{ "key below the fixed part", SIOCSIWENCODEEXT, 39, key, -EINVAL, -1 },
	};
	for (const auto &c : cases) {
		calls = 0;
		seen_length = -1;
		struct iwreq r = point_req(c.pointer, c.length);
		KTEST_CASE_EQ(t, c.name, w.ioctl(c.cmd, &r), c.result);
		KTEST_CASE_EQ(t, c.name, seen_length, c.handler_length);
	}

	struct iwreq r = point_req(name, 4);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCSIWESSID, &r, "nosuchdev0"), -ENODEV);

	/* A handler that asks for a commit gets the device's commit handler's result. */
	calls = commits = 0;
	r = {};
	r.u.mode = 2;
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCSIWMODE, &r), 0);
	KTEST_EXPECT_EQ(t, calls, 1);
	KTEST_EXPECT_EQ(t, commits, 1);
}

/*
 * A handler that asks for a commit gets the device's commit handler's result
 * on the native entry and on the 32-bit one, whose requests and buffers lie
 * below 4 GiB in a borrowed address space.
 */
void commits_on_both_entries(struct ktest *t)
{
	WirelessNet w;
	KTEST_ASSERT(t, w.net());
	ktest_mm::BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	const unsigned long page = mm.map_at(0x10000000UL, 1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, page);
	const unsigned long req = page, data = page + 256;
	char ie[6] = { 'i', 'e', 'd', 'a', 't', 'a' };
	KTEST_ASSERT(t, !copy_to_user((void __user *)data, ie, sizeof(ie)));

	const struct {
		const char *name;
		unsigned int cmd;
		bool compat;
		int handler_length;
	} cases[] = {
		{ "buffer setting, native", SET_GENIE, false, 6 },
		{ "buffer setting, 32-bit", SET_GENIE, true, 6 },
		{ "value setting, native", SIOCSIWMODE, false, -1 },
		{ "value setting, 32-bit", SIOCSIWMODE, true, -1 },
	};
	for (const auto &c : cases) {
		calls = commits = 0;
		seen_length = -1;
		int ret;
		if (c.compat) {
			struct iwreq r = {};
			strscpy(r.ifr_ifrn.ifrn_name, "lo", IFNAMSIZ);
			auto *p = reinterpret_cast<struct compat_iw_point *>(&r.u.data);
			p->pointer = (u32)data;
			p->length = sizeof(ie);
			KTEST_ASSERT(t, !copy_to_user((void __user *)req, &r, sizeof(r)));
			ret = compat_wext_handle_ioctl(w.net(), c.cmd, req);
		} else {
			struct iwreq r = point_req(ie, sizeof(ie));
			ret = w.ioctl(c.cmd, &r);
		}
		KTEST_CASE_EQ(t, c.name, ret, 0);
		KTEST_CASE_EQ(t, c.name, calls, 1);
		KTEST_CASE_EQ(t, c.name, commits, 1);
		KTEST_CASE_EQ(t, c.name, seen_length, c.handler_length);
	}
}

void statistics_read_needs_room(struct ktest *t)
{
	WirelessNet w;
	KTEST_ASSERT(t, w.net());
	test_stats = {};
	test_stats.status = 3;
	test_stats.qual.qual = 70;
	test_stats.qual.updated = IW_QUAL_ALL_UPDATED | IW_QUAL_DBM;
	test_stats.discard.retries = 9;

	char buf[sizeof(struct iw_statistics)];
	struct iwreq r = point_req(buf, 10);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCGIWSTATS, &r), -E2BIG);
	r = point_req(buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCGIWSTATS, &r), 0);
	KTEST_EXPECT_EQ(t, r.u.data.length, sizeof(struct iw_statistics));
	KTEST_EXPECT_EQ(t, memcmp(buf, &test_stats, sizeof(buf)), 0);
	KTEST_EXPECT_EQ(t, test_stats.qual.updated, IW_QUAL_ALL_UPDATED | IW_QUAL_DBM);
	/* A reader that says so marks the figures as seen. */
	r = point_req(buf, sizeof(buf));
	r.u.data.flags = 1;
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCGIWSTATS, &r), 0);
	KTEST_EXPECT_EQ(t, test_stats.qual.updated, IW_QUAL_DBM);
	r = point_req(nullptr, sizeof(buf));
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCGIWSTATS, &r), -EFAULT);
}

void settings_need_the_administrator(struct ktest *t)
{
	WirelessNet w;
	KTEST_ASSERT(t, w.net());
	struct cred *cred = prepare_creds();
	KTEST_ASSERT(t, cred);
	cap_lower(&cred->cap_effective, CAP_NET_ADMIN);
	const struct cred *old = override_creds(cred);
	char buf[64];
	calls = 0;
	struct iwreq r = point_req(buf, 4);
	/* Refused before the device is looked up. */
	const int set = w.ioctl(SIOCSIWESSID, &r, "nosuchdev0");
	r = point_req(buf, sizeof(buf));
	const int get_key = w.ioctl(SIOCGIWENCODE, &r);
	r = point_req(buf, sizeof(struct iw_statistics));
	const int get_stats = w.ioctl(SIOCGIWSTATS, &r);
	revert_creds(old);
	put_cred(cred);
	KTEST_EXPECT_EQ(t, set, -EPERM);
	KTEST_EXPECT_EQ(t, get_key, -EPERM);
	KTEST_EXPECT_EQ(t, get_stats, 0);
	KTEST_EXPECT_EQ(t, calls, 0);
}

/* A routing-netlink socket of the namespace listening to link messages. */
class [[nodiscard]] LinkListener {
public:
	explicit LinkListener(struct net *net)
	{
		struct sockaddr_nl a = { AF_NETLINK, 0, 0, 1U << (RTNLGRP_LINK - 1) };
		if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock_))
			sock_ = nullptr;
		else if (kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)))
			release();
	}
	~LinkListener() { release(); }
	LinkListener(const LinkListener &) = delete;
	LinkListener &operator=(const LinkListener &) = delete;
	bool ok() const { return sock_ != nullptr; }
	int recv(void *buf, size_t len, int flags = 0)
	{
		struct msghdr msg = {};
		struct kvec v = { buf, len };
		return kernel_recvmsg(sock_, &msg, &v, 1, len, MSG_DONTWAIT | flags);
	}

private:
	void release()
	{
		if (sock_)
			sock_release(sock_);
		sock_ = nullptr;
	}
	struct socket *sock_ = nullptr;
};

/* The wireless event of the next link message, or null. */
const struct iw_event *next_event(LinkListener &l, char *buf, size_t len, int flags = 0)
{
	const int n = l.recv(buf, len, flags);
	if (n <= 0)
		return nullptr;
	auto *nlh = reinterpret_cast<struct nlmsghdr *>(buf);
	if (nlh->nlmsg_type != RTM_NEWLINK)
		return nullptr;
	auto *attr = reinterpret_cast<struct nlattr *>(static_cast<char *>(nlmsg_data(nlh)) +
						       NLMSG_ALIGN(sizeof(struct ifinfomsg)));
	int rem = (int)nlh->nlmsg_len - NLMSG_HDRLEN - (int)NLMSG_ALIGN(sizeof(struct ifinfomsg));
	for (; rem >= (int)sizeof(*attr) && attr->nla_len >= sizeof(*attr) && attr->nla_len <= rem;
	     rem -= NLA_ALIGN(attr->nla_len),
	     attr = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(attr) + NLA_ALIGN(attr->nla_len)))
		if (attr->nla_type == IFLA_WIRELESS)
			return static_cast<const struct iw_event *>(nla_data(attr));
	return nullptr;
}

void settings_and_driver_events_reach_link_listeners(struct ktest *t)
{
	WirelessNet w;
	KTEST_ASSERT(t, w.net());
	LinkListener l(w.net());
	KTEST_ASSERT(t, l.ok());
	struct net_device *lo = w.net()->loopback_dev;

	char name[8] = "wifi";
	struct iwreq r = point_req(name, 4);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCSIWESSID, &r), 0);
	/* Dropped: too long for its descriptor, and an unknown event. */
	union iwreq_data big = {};
	big.data.length = 300;
	wireless_send_event(lo, IWEVCUSTOM, &big, name);
	union iwreq_data none = {};
	wireless_send_event(lo, 0x8D00, &none, nullptr);
	union iwreq_data q = {};
	q.qual.qual = 55;
	q.qual.updated = IW_QUAL_QUAL_UPDATED;
	wireless_send_event(lo, IWEVQUAL, &q, nullptr);
	{
		RtnlGuard g;
		wireless_nlevent_flush();
	}

	char buf[512];
	const struct iw_event *ev = next_event(l, buf, sizeof(buf));
	KTEST_ASSERT(t, ev);
	KTEST_EXPECT_EQ(t, ev->cmd, SIOCSIWESSID);
	KTEST_EXPECT_EQ(t, ev->len, 16 + 4);
	/* The point's length and flags follow the common part; its data follows them. */
	const char *p = reinterpret_cast<const char *>(ev);
	KTEST_EXPECT_EQ(t, *reinterpret_cast<const u16 *>(p + IW_EV_LCP_LEN), 4);
	KTEST_EXPECT_EQ(t, memcmp(p + 16, "wifi", 4), 0);

	ev = next_event(l, buf, sizeof(buf));
	KTEST_ASSERT(t, ev);
	KTEST_EXPECT_EQ(t, ev->cmd, IWEVQUAL);
	KTEST_EXPECT_EQ(t, ev->len, 12);
	KTEST_EXPECT_EQ(t, ev->u.qual.qual, 55);
	KTEST_EXPECT(t, next_event(l, buf, sizeof(buf)) == nullptr);

	/* A 32-bit reader gets the form without padding: a point's length right after the command. */
	r = point_req(name, 4);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCSIWESSID, &r), 0);
	wireless_send_event(lo, IWEVQUAL, &q, nullptr);
	{
		RtnlGuard g;
		wireless_nlevent_flush();
	}
	ev = next_event(l, buf, sizeof(buf), MSG_CMSG_COMPAT);
	KTEST_ASSERT(t, ev);
	p = reinterpret_cast<const char *>(ev);
	KTEST_EXPECT_EQ(t, ev->len, 8 + 4);
	KTEST_EXPECT_EQ(t, ev->cmd, SIOCSIWESSID);
	KTEST_EXPECT_EQ(t, *reinterpret_cast<const u16 *>(p + 4), 4);
	KTEST_EXPECT_EQ(t, memcmp(p + 8, "wifi", 4), 0);
	ev = next_event(l, buf, sizeof(buf), MSG_CMSG_COMPAT);
	KTEST_ASSERT(t, ev);
	p = reinterpret_cast<const char *>(ev);
	KTEST_EXPECT_EQ(t, ev->len, 8);
	KTEST_EXPECT_EQ(t, (u8)p[4], 55);

	/*
	 * Without an explicit flush the work item delivers what was queued once
	 * the lock is free. The wait lets the dismantling of earlier cases'
	 * namespaces end first: its device events would flush the queue too.
	 */
	msleep(300);
	{
		RtnlGuard g;
		wireless_send_event(lo, IWEVQUAL, &q, nullptr);
		msleep(20);
		KTEST_EXPECT(t, next_event(l, buf, sizeof(buf)) == nullptr);
	}
	ev = nullptr;
	for (int i = 0; i < 100 && !ev; i++) {
		ev = next_event(l, buf, sizeof(buf));
		if (!ev)
			msleep(10);
	}
	KTEST_ASSERT(t, ev);
	KTEST_EXPECT_EQ(t, ev->cmd, IWEVQUAL);
}

/*
 * A point's event carries its length and flags and never the bytes that pad
 * the point out: a caller's point (a driver's, or the copy the 32-bit entry
 * makes on its stack) holds whatever was there before.
 */
void point_events_carry_no_padding(struct ktest *t)
{
	WirelessNet w;
	KTEST_ASSERT(t, w.net());
	LinkListener l(w.net());
	KTEST_ASSERT(t, l.ok());

	union iwreq_data d;
	memset(&d, 0xAA, sizeof(d));
	d.data.length = 4;
	d.data.flags = 0x1234;
	wireless_send_event(w.net()->loopback_dev, IWEVCUSTOM, &d, "abcd");
	{
		RtnlGuard g;
		wireless_nlevent_flush();
	}
	char buf[512];
	const struct iw_event *ev = next_event(l, buf, sizeof(buf));
	KTEST_ASSERT(t, ev);
	KTEST_EXPECT_EQ(t, ev->cmd, IWEVCUSTOM);
	KTEST_EXPECT_EQ(t, ev->len, 16 + 4);
	const char *p = reinterpret_cast<const char *>(ev);
	KTEST_EXPECT_EQ(t, *reinterpret_cast<const u16 *>(p + 8), 4);
	KTEST_EXPECT_EQ(t, *reinterpret_cast<const u16 *>(p + 10), 0x1234);
	static const char zeros[4] = {};
	KTEST_EXPECT_EQ(t, memcmp(p + 4, zeros, 4), 0);
	KTEST_EXPECT_EQ(t, memcmp(p + 12, zeros, 4), 0);
	KTEST_EXPECT_EQ(t, memcmp(p + 16, "abcd", 4), 0);

	/* A 32-bit program's name setting: its point is rebuilt on the kernel's stack. */
	ktest_mm::BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	const unsigned long page = mm.map_at(0x10000000UL, 1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, page);
	const unsigned long req = page, data = page + 256;
	KTEST_ASSERT(t, !copy_to_user((void __user *)data, "wifi", 4));
	struct iwreq r = {};
	strscpy(r.ifr_ifrn.ifrn_name, "lo", IFNAMSIZ);
	auto *cp = reinterpret_cast<struct compat_iw_point *>(&r.u.data);
	cp->pointer = (u32)data;
	cp->length = 4;
	KTEST_ASSERT(t, !copy_to_user((void __user *)req, &r, sizeof(r)));
	KTEST_EXPECT_EQ(t, compat_wext_handle_ioctl(w.net(), SIOCSIWESSID, req), 0);
	{
		RtnlGuard g;
		wireless_nlevent_flush();
	}
	ev = next_event(l, buf, sizeof(buf));
	KTEST_ASSERT(t, ev);
	KTEST_EXPECT_EQ(t, ev->cmd, SIOCSIWESSID);
	KTEST_EXPECT_EQ(t, ev->len, 16 + 4);
	p = reinterpret_cast<const char *>(ev);
	KTEST_EXPECT_EQ(t, *reinterpret_cast<const u16 *>(p + 8), 4);
	KTEST_EXPECT_EQ(t, memcmp(p + 12, zeros, 4), 0);
	KTEST_EXPECT_EQ(t, memcmp(p + 16, "wifi", 4), 0);
}

void private_commands_use_the_driver_descriptions(struct ktest *t)
{
	WirelessNet w;
	KTEST_ASSERT(t, w.net());

	/* Fixed arguments that fit in the request travel in it. */
	struct iwreq r = {};
	reinterpret_cast<int *>(&r.u)[0] = 7;
	reinterpret_cast<int *>(&r.u)[1] = 8;
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCIWFIRSTPRIV, &r), 0);
	KTEST_EXPECT_EQ(t, priv_set_seen[0], 7);
	KTEST_EXPECT_EQ(t, priv_set_seen[1], 8);
	r = {};
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCIWFIRSTPRIV + 1, &r), 0);
	KTEST_EXPECT_EQ(t, reinterpret_cast<int *>(&r.u)[1], 101);

	/* Five integers do not fit: they come through the buffer. */
	int five[6] = { 0, 0, 0, 0, 0, -1 };
	r = point_req(five, 5);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCIWFIRSTPRIV + 3, &r), 0);
	KTEST_EXPECT_EQ(t, five[0], 100);
	KTEST_EXPECT_EQ(t, five[4], 104);
	KTEST_EXPECT_EQ(t, five[5], -1);
	r = point_req(nullptr, 5);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCIWFIRSTPRIV + 3, &r), -EFAULT);
	r = {};
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCIWFIRSTPRIV + 2, &r), -EOPNOTSUPP); /* no handler */

	/* The list of private commands: too small a buffer gives -E2BIG and no copy back. */
	struct iw_priv_args list[3];
	r = point_req(list, 2);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCGIWPRIV, &r), -E2BIG);
	KTEST_EXPECT_EQ(t, r.u.data.length, 2);
	r = point_req(list, 3);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCGIWPRIV, &r), 0);
	KTEST_EXPECT_EQ(t, r.u.data.length, 3);
	KTEST_EXPECT_EQ(t, strcmp(list[2].name, "get5"), 0);
	KTEST_EXPECT_EQ(t, list[2].get_args, INT_ARGS(5, true));
}

/* /proc/net/wireless of the initial namespace, whose loopback device plays a wireless one for a moment. */
void proc_lists_wireless_devices(struct ktest *t)
{
	static char text[1024];
	struct net_device *lo = init_net.loopback_dev;
	const char *header = "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
			     " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";

	KTEST_EXPECT_EQ(t, strcmp(ktest_procfs::read("net/wireless", text, sizeof(text), false), header), 0);

	test_stats = {};
	test_stats.status = 3;
	test_stats.qual.qual = 70;
	test_stats.qual.level = 200;
	test_stats.qual.noise = 166;
	test_stats.qual.updated = IW_QUAL_QUAL_UPDATED | IW_QUAL_LEVEL_UPDATED | IW_QUAL_DBM;
	test_stats.discard.retries = 9;
	test_stats.miss.beacon = 2;
	lo->wireless_handlers = &test_handlers;
	ktest_procfs::read("net/wireless", text, sizeof(text), false);
	const u8 updated_after = test_stats.qual.updated;
	lo->wireless_handlers = &no_stats_handlers;
	static char zeros[1024];
	ktest_procfs::read("net/wireless", zeros, sizeof(zeros), false);
	lo->wireless_handlers = nullptr;

	char want[256];
	snprintf(want, sizeof(want), "%s    lo: 0003   70.  -56.  -90   %6d %6d %6d %6d %6d   %6d\n", header, 0, 0, 0,
		 9, 0, 2);
	KTEST_EXPECT_EQ(t, strcmp(text, want), 0);
	KTEST_EXPECT_EQ(t, updated_after, IW_QUAL_DBM);
	snprintf(want, sizeof(want), "%s    lo: 0000    0     0     0   %6d %6d %6d %6d %6d   %6d\n", header, 0, 0, 0,
		 0, 0, 0);
	KTEST_EXPECT_EQ(t, strcmp(zeros, want), 0);
}

void spy_records_and_threshold_events(struct ktest *t)
{
	WirelessNet w;
	KTEST_ASSERT(t, w.net());
	struct net_device *lo = w.net()->loopback_dev;
	char buf[IW_MAX_SPY * (sizeof(struct sockaddr) + sizeof(struct iw_quality))];
	struct iwreq r = point_req(buf, IW_MAX_SPY);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCGIWSPY, &r), -EOPNOTSUPP); /* the driver keeps no spy records */

	static struct iw_spy_data spy;
	static struct iw_public_data pub;
	spy = {};
	pub = { &spy, nullptr };
	lo->wireless_data = &pub;
	LinkListener l(w.net());
	KTEST_ASSERT(t, l.ok());

	struct sockaddr addrs[3] = {};
	for (int i = 0; i < 3; i++)
		for (int b = 0; b < 6; b++)
			addrs[i].sa_data[b] = (char)(0x10 * (i + 1) + b);
	r = point_req(addrs, 3);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCSIWSPY, &r), 0);
	struct iw_quality q = { 60, 77, 0, IW_QUAL_ALL_UPDATED };
	wireless_spy_update(lo, reinterpret_cast<const unsigned char *>(addrs[1].sa_data), &q);

	memset(buf, 0xff, sizeof(buf));
	r = point_req(buf, IW_MAX_SPY);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCGIWSPY, &r), 0);
	KTEST_EXPECT_EQ(t, r.u.data.length, 3);
	const auto *got = reinterpret_cast<const struct sockaddr *>(buf);
	const auto *quals = reinterpret_cast<const struct iw_quality *>(buf + 3 * sizeof(struct sockaddr));
	KTEST_EXPECT_EQ(t, got[2].sa_family, 1);
	KTEST_EXPECT_EQ(t, memcmp(got[2].sa_data, addrs[2].sa_data, 6), 0);
	KTEST_EXPECT_EQ(t, quals[0].level, 0);
	KTEST_EXPECT_EQ(t, quals[1].level, 77);
	KTEST_EXPECT_EQ(t, quals[1].updated, IW_QUAL_ALL_UPDATED);
	r = point_req(buf, IW_MAX_SPY);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCGIWSPY, &r), 0);
	KTEST_EXPECT_EQ(t, quals[1].updated, 0);

	/* Thresholds 50 and 70: crossing a mark is reported, moving between them is not. */
	struct iw_thrspy thr = {};
	thr.low.level = 50;
	thr.high.level = 70;
	r = point_req(&thr, 1);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCSIWTHRSPY, &r), 0);
	const u8 levels[] = { 60, 40, 45, 75, 65 };
	for (u8 level : levels) {
		struct iw_quality lq = { 10, level, 0, IW_QUAL_LEVEL_UPDATED };
		wireless_spy_update(lo, reinterpret_cast<const unsigned char *>(addrs[0].sa_data), &lq);
	}
	{
		RtnlGuard g;
		wireless_nlevent_flush();
	}
	char msg[512];
	const u8 want[] = { 40, 75 };
	for (u8 level : want) {
		const struct iw_event *ev = next_event(l, msg, sizeof(msg));
		KTEST_ASSERT(t, ev);
		KTEST_EXPECT_EQ(t, ev->cmd, SIOCGIWTHRSPY);
		const auto *p = reinterpret_cast<const struct iw_thrspy *>(reinterpret_cast<const char *>(ev) + 16);
		KTEST_EXPECT_EQ(t, p->qual.level, level);
		KTEST_EXPECT_EQ(t, p->low.level, 50);
		KTEST_EXPECT_EQ(t, memcmp(p->addr.sa_data, addrs[0].sa_data, 6), 0);
	}
	KTEST_EXPECT(t, next_event(l, msg, sizeof(msg)) == nullptr);

	struct iw_thrspy back = {};
	r = point_req(&back, 1);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCGIWTHRSPY, &r), 0);
	KTEST_EXPECT_EQ(t, back.high.level, 70);
}

/*
 * A full-length name that an older tool counts with its terminator is set
 * and announced like any other: the event carries the 32 bytes the handler
 * took, not a 33rd the buffer never held.
 */
void full_name_counted_with_its_terminator_is_announced(struct ktest *t)
{
	WirelessNet w;
	KTEST_ASSERT(t, w.net());
	LinkListener l(w.net());
	KTEST_ASSERT(t, l.ok());
	char name[IW_ESSID_MAX_SIZE + 1];
	memset(name, 'n', IW_ESSID_MAX_SIZE);
	name[IW_ESSID_MAX_SIZE] = 0;

	calls = 0;
	seen_length = -1;
	struct iwreq r = point_req(name, IW_ESSID_MAX_SIZE + 1);
	KTEST_EXPECT_EQ(t, w.ioctl(SIOCSIWESSID, &r), 0);
	KTEST_EXPECT_EQ(t, calls, 1);
	KTEST_EXPECT_EQ(t, seen_length, IW_ESSID_MAX_SIZE);
	{
		RtnlGuard g;
		wireless_nlevent_flush();
	}
	char buf[512];
	const struct iw_event *ev = next_event(l, buf, sizeof(buf));
	KTEST_ASSERT(t, ev);
	KTEST_EXPECT_EQ(t, ev->cmd, SIOCSIWESSID);
	KTEST_EXPECT_EQ(t, ev->len, 16 + IW_ESSID_MAX_SIZE);
	const char *p = reinterpret_cast<const char *>(ev);
	KTEST_EXPECT_EQ(t, *reinterpret_cast<const u16 *>(p + IW_EV_LCP_LEN), IW_ESSID_MAX_SIZE);
	KTEST_EXPECT_EQ(t, memcmp(p + 16, name, IW_ESSID_MAX_SIZE), 0);
	KTEST_EXPECT(t, next_event(l, buf, sizeof(buf)) == nullptr);
}

/*
 * Reading the name into a buffer of the maximum plus one, as tools that
 * count the terminator do: a full-length name fits, with its terminator.
 */
void name_read_counts_the_terminator_in_the_room(struct ktest *t)
{
	WirelessNet w;
	KTEST_ASSERT(t, w.net());
	const struct {
		const char *name;
		u16 name_len, buffer;
		int result;
		u16 length; /* written back */
	} cases[] = {
		{ "full name, buffer counting the terminator", IW_ESSID_MAX_SIZE, IW_ESSID_MAX_SIZE + 1, 0,
		  IW_ESSID_MAX_SIZE + 1 },
		{ "short name, buffer counting the terminator", 4, IW_ESSID_MAX_SIZE + 1, 0, 5 },
		{ "full name, buffer of the maximum", IW_ESSID_MAX_SIZE, IW_ESSID_MAX_SIZE, 0, IW_ESSID_MAX_SIZE },
		{ "full name, buffer too small", IW_ESSID_MAX_SIZE, 20, -E2BIG, 0 },
	};
	for (const auto &c : cases) {
		char buf[IW_ESSID_MAX_SIZE + 8];
		memset(buf, 'x', sizeof(buf));
		name_len = c.name_len;
		struct iwreq r = point_req(buf, c.buffer);
		KTEST_CASE_EQ(t, c.name, w.ioctl(SIOCGIWESSID, &r), c.result);
		if (c.result)
			continue;
		KTEST_CASE_EQ(t, c.name, r.u.data.length, c.length);
		char want[IW_ESSID_MAX_SIZE + 8];
		memset(want, 'x', sizeof(want));
		memset(want, 'g', c.name_len);
		if (c.length > c.name_len)
			want[c.name_len] = 0;
		KTEST_CASE_EQ(t, c.name, memcmp(buf, want, sizeof(buf)), 0);
	}
}

} // namespace

KTEST_SUITE(wext, KTEST_CASE(names_and_buffers_follow_the_descriptors), KTEST_CASE(commits_on_both_entries),
	    KTEST_CASE(statistics_read_needs_room),
	    KTEST_CASE(settings_need_the_administrator), KTEST_CASE(settings_and_driver_events_reach_link_listeners),
	    KTEST_CASE(private_commands_use_the_driver_descriptions), KTEST_CASE(proc_lists_wireless_devices),
	    KTEST_CASE(spy_records_and_threshold_events),
	    KTEST_CASE(point_events_carry_no_padding),
	    KTEST_CASE(full_name_counted_with_its_terminator_is_announced),
	    KTEST_CASE(name_read_counts_the_terminator_in_the_room));
