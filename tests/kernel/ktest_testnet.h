/* A network namespace of a test case's own whose loopback device is up; put when the case ends. */
#pragma once
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sched.h>
#include <varno/net.h>
#include <varno/netlink.h>
#include <varno/socket.h>
#include <uapi/varno/if_addr.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>
#include <net/snmp.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <varno/etherdevice.h>
#include <varno/sock.h>
#include <net/dst.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/rcupdate.h>
#include <uapi/varno/in.h>
#include <varno/cred.h>
#include <varno/delay.h>
#include <varno/capability.h>
#include <uapi/varno/netconf.h>

/*
 * Route entries of a family of a case's own, for cases about who holds a
 * route: each is made with one reference and kept in no cache (so the last
 * release frees it), and their destructions counted.
 */
class CountedRoutes {
public:
	explicit CountedRoutes(const char *cache)
	{
		ops_.family = AF_UNSPEC;
		ops_.destroy = count;
		ops_.kmem_cachep = kmem_cache_create(cache, sizeof(struct dst_entry), 0, 0, nullptr);
		atomic_set(&destroyed_, 0);
	}
	~CountedRoutes()
	{
		rcu_barrier();
		kmem_cache_destroy(ops_.kmem_cachep);
	}
	CountedRoutes(const CountedRoutes &) = delete;
	CountedRoutes &operator=(const CountedRoutes &) = delete;
	bool ok() const { return ops_.kmem_cachep != nullptr; }
	struct dst_entry *alloc(struct net_device *dev)
	{
		return static_cast<struct dst_entry *>(dst_alloc(&ops_, dev, 1, DST_OBSOLETE_NONE, DST_NOCACHE));
	}
	/* Routes destroyed so far, once the frees put off for readers have run. */
	int destroyed()
	{
		rcu_barrier();
		return atomic_read(&destroyed_);
	}

private:
	static void count(struct dst_entry *) { atomic_inc(&destroyed_); }
	static inline atomic_t destroyed_;
	struct dst_ops ops_ = {};
};

/*
 * Lets every route entry already let go be freed: the namespaces earlier
 * cases put are torn down, the caches' grace periods end (an entry a cache
 * lets go unheld is freed after one more), the collector runs now, and the
 * frees it left to the grace period are waited for.
 */
inline void ktest_collect_dsts()
{
	net_ns_barrier();
	rcu_barrier();
	mod_delayed_work(system_wq, &dst_gc_work, 0);
	flush_delayed_work(&dst_gc_work);
	rcu_barrier();
}

/*
 * Destructions of the entries a case watches, seen through their family's
 * route operations (whose destroy it wraps while it lives).
 */
class WatchDestroy {
public:
	explicit WatchDestroy(struct dst_ops *ops) : ops_(ops)
	{
		orig_ = ops->destroy;
		watched_[0] = watched_[1] = nullptr;
		atomic_set(&seen_, 0);
		ops->destroy = hook;
	}
	~WatchDestroy() { ops_->destroy = orig_; }
	WatchDestroy(const WatchDestroy &) = delete;
	WatchDestroy &operator=(const WatchDestroy &) = delete;
	void watch(struct dst_entry *a, struct dst_entry *b)
	{
		atomic_set(&seen_, 0);
		WRITE_ONCE(watched_[0], a);
		WRITE_ONCE(watched_[1], b);
	}
	int seen() const { return atomic_read(&seen_); }

private:
	static void hook(struct dst_entry *dst)
	{
		for (struct dst_entry *w : watched_)
			if (READ_ONCE(w) == dst)
				atomic_inc(&seen_);
		/* A family without a destroy operation gets none called. */
		if (orig_)
			orig_(dst);
	}
	static inline struct dst_entry *watched_[2];
	static inline atomic_t seen_;
	static inline void (*orig_)(struct dst_entry *);
	struct dst_ops *ops_;
};

class TestNet {
public:
	TestNet() : net_(copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net))
	{
		if (IS_ERR(net_)) {
			net_ = nullptr;
			return;
		}
		RtnlGuard g;
		dev_change_flags(net_->loopback_dev, net_->loopback_dev->flags | IFF_UP);
	}
	~TestNet()
	{
		if (net_)
			put_net(net_);
	}
	TestNet(const TestNet &) = delete;
	TestNet &operator=(const TestNet &) = delete;
	struct net *net() const { return net_; }
	/* One of the namespace's IP counters. */
	long stat(int field) const { return IP_READ_STATS(net_, field); }

private:
	struct net *net_;
};

/* One rtnetlink request sent from a kernel socket in net: the error its acknowledgement carries. */
inline int rtnl_request(struct net *net, void *msg, size_t len)
{
	struct socket *sock;
	struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	struct kvec v = { msg, len };
	char ans[256];
	int err;

	if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock))
		return -ENOMEM;
	mh.msg_name = &a;
	mh.msg_namelen = sizeof(a);
	err = kernel_sendmsg(sock, &mh, &v, 1, len);
	if (err >= 0) {
		struct msghdr rh = {};
		struct kvec rv = { ans, sizeof(ans) };
		int got = kernel_recvmsg(sock, &rh, &rv, 1, sizeof(ans), 0);
		auto *h = reinterpret_cast<struct nlmsghdr *>(ans);

		err = (got >= (int)NLMSG_LENGTH(sizeof(int)) && h->nlmsg_type == NLMSG_ERROR)
			      ? *static_cast<int *>(NLMSG_DATA(h))
			      : -EIO;
	}
	sock_release(sock);
	return err;
}

/*
 * One request from a kernel socket of net and what comes back: every answer
 * message is handed to each (a dump's until its end); the acknowledged error,
 * or 0 when the answers were not an error.
 */
template <typename F>
inline int rtnl_exchange(struct net *net, void *msg, size_t len, F each)
{
	static char ans[8192];
	struct socket *sock;
	struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	struct kvec v = { msg, len };
	int err;

	if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock))
		return -ENOMEM;
	mh.msg_name = &a;
	mh.msg_namelen = sizeof(a);
	err = kernel_sendmsg(sock, &mh, &v, 1, len);
	for (bool more = err >= 0; more;) {
		struct msghdr rh = {};
		struct kvec rv = { ans, sizeof(ans) };
		int got = kernel_recvmsg(sock, &rh, &rv, 1, sizeof(ans), 0);

		err = got < 0 ? got : 0;
		more = false;
		for (auto *h = reinterpret_cast<struct nlmsghdr *>(ans); got > 0 && NLMSG_OK(h, (unsigned int)got);
		     h = NLMSG_NEXT(h, got)) {
			if (h->nlmsg_type == NLMSG_ERROR) {
				err = *static_cast<int *>(NLMSG_DATA(h));
				break;
			}
			if (h->nlmsg_type == NLMSG_DONE)
				break;
			each(h);
			more = h->nlmsg_flags & NLM_F_MULTI;
		}
	}
	sock_release(sock);
	return err;
}

/* A UDP socket of net bound to addr:port (either may be 0 for any), or none. */
inline struct socket *udp_socket(struct net *net, __be32 addr, u16 port)
{
	struct socket *sock;
	struct sockaddr_in sin = {};

	if (sock_create_kern(net, PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock))
		return nullptr;
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = addr;
	sin.sin_port = __builtin_bswap16(port);
	if (kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin))) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

/* One datagram of len bytes to to:port: the count sent or the error. */
inline int udp_send_bytes(struct socket *sock, __be32 to, u16 port, const void *data, size_t len)
{
	struct sockaddr_in sin = {};
	struct msghdr mh = {};
	struct kvec v = { const_cast<void *>(data), len };

	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = to;
	sin.sin_port = __builtin_bswap16(port);
	mh.msg_name = &sin;
	mh.msg_namelen = sizeof(sin);
	return kernel_sendmsg(sock, &mh, &v, 1, len);
}

inline int udp_send(struct socket *sock, __be32 to, u16 port, const char *text)
{
	return udp_send_bytes(sock, to, port, text, strlen(text));
}

/* An IPv4 address request (RTM_NEWADDR or RTM_DELADDR) for addr/plen on device ifindex of net. */
inline int address_request(struct net *net, u16 type, u16 flags, int ifindex, __be32 addr, u8 plen)
{
	struct {
		struct nlmsghdr h;
		struct ifaddrmsg ifa;
		struct nlattr a1;
		__be32 local;
		struct nlattr a2;
		__be32 address;
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = type;
	m.h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
	m.ifa.ifa_family = AF_INET;
	m.ifa.ifa_prefixlen = plen;
	m.ifa.ifa_index = (u32)ifindex;
	m.a1.nla_len = NLA_HDRLEN + 4;
	m.a1.nla_type = IFA_LOCAL;
	m.local = addr;
	m.a2.nla_len = NLA_HDRLEN + 4;
	m.a2.nla_type = IFA_ADDRESS;
	m.address = addr;
	return rtnl_request(net, &m, sizeof(m));
}

/* An IPv4 address addr/plen on device ifindex of net, as "ip addr add" asks for it. */
inline int add_address(struct net *net, int ifindex, __be32 addr, u8 plen)
{
	return address_request(net, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, ifindex, addr, plen);
}

/* "ip addr del addr/plen dev ifindex". */
inline int del_address(struct net *net, int ifindex, __be32 addr, u8 plen)
{
	return address_request(net, RTM_DELADDR, 0, ifindex, addr, plen);
}

/* One metric of a route request's RTA_METRICS nest. */
struct RouteMetric {
	u16 type;
	u32 value;
};

/*
 * "ip [-6] route add type dst/plen dev ifindex table table scope scope" with
 * the metrics given, for the family whose address dst (alen bytes) is: the
 * acknowledgement's error.
 */
inline int route_request_family(struct net *net, u8 family, u8 table, u8 type, u8 scope, int ifindex,
				const void *dst, size_t alen, u8 plen, const RouteMetric *mx, int nmx)
{
	alignas(8) char buf[256] = {};
	auto *h = reinterpret_cast<struct nlmsghdr *>(buf);
	auto *rt = static_cast<struct rtmsg *>(NLMSG_DATA(h));
	size_t len = NLMSG_LENGTH(sizeof(*rt));
	auto put = [&](u16 atype, const void *data, size_t dlen) {
		auto *a = reinterpret_cast<struct nlattr *>(buf + len);

		a->nla_type = atype;
		a->nla_len = (u16)(NLA_HDRLEN + dlen);
		memcpy(buf + len + NLA_HDRLEN, data, dlen);
		len += NLA_ALIGN(NLA_HDRLEN + dlen);
	};

	h->nlmsg_type = RTM_NEWROUTE;
	h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	rt->rtm_family = family;
	rt->rtm_dst_len = plen;
	rt->rtm_table = table;
	rt->rtm_protocol = ROUTE_PROTO_STATIC;
	rt->rtm_scope = scope;
	rt->rtm_type = type;
	const u32 oif = (u32)ifindex;
	put(RTA_DST, dst, alen);
	put(RTA_OIF, &oif, 4);
	if (nmx) {
		auto *nest = reinterpret_cast<struct nlattr *>(buf + len);
		const size_t start = len;

		len += NLA_HDRLEN;
		for (int i = 0; i < nmx; i++)
			put(mx[i].type, &mx[i].value, 4);
		nest->nla_type = RTA_METRICS;
		nest->nla_len = (u16)(len - start);
	}
	h->nlmsg_len = (u32)len;
	return rtnl_request(net, buf, len);
}

/* "ip route add type dst/plen dev ifindex table table scope scope" with the metrics given. */
inline int route_request(struct net *net, u8 table, u8 type, u8 scope, int ifindex, __be32 dst, u8 plen,
			 const RouteMetric *mx = nullptr, int nmx = 0)
{
	return route_request_family(net, AF_INET, table, type, scope, ifindex, &dst, sizeof(dst), plen, mx, nmx);
}

/* "ip route add dst/plen dev ifindex" in the main table. */
inline int add_link_route(struct net *net, int ifindex, __be32 dst, u8 plen)
{
	return route_request(net, RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_LINK, ifindex, dst, plen);
}

/* An IPv6 address from its eight groups, written as in text. */
constexpr struct in6_addr A6(u16 a, u16 b = 0, u16 c = 0, u16 d = 0, u16 e = 0, u16 f = 0, u16 g = 0, u16 h = 0)
{
	struct in6_addr r = {};
	const u16 w[8] = { a, b, c, d, e, f, g, h };

	for (int i = 0; i < 8; i++) {
		r.in6_u.u6_addr8[2 * i] = (u8)(w[i] >> 8);
		r.in6_u.u6_addr8[2 * i + 1] = (u8)w[i];
	}
	return r;
}

/* "ip -6 route add dst/plen dev ifindex" in the main table with the metrics given. */
inline int route6_request(struct net *net, int ifindex, const struct in6_addr &dst, u8 plen,
			  const RouteMetric *mx = nullptr, int nmx = 0)
{
	return route_request_family(net, AF_INET6, RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_UNIVERSE, ifindex, &dst,
				    sizeof(dst), plen, mx, nmx);
}

/* Addresses used at once: cases not about duplicate address detection (a device iteration's callback). */
inline void no_probes(struct net_device *dev, void *)
{
	if (struct inet6_dev *idev = __in6_dev_get(dev)) {
		idev->cnf.dad_transmits = 0;
		idev->cnf.rtr_solicits = 0;
	}
}

/* An IPv6 address addr/64 on device ifindex of net, as "ip -6 addr add ... nodad" asks for it. */
inline int add_address6(struct net *net, int ifindex, const struct in6_addr &addr)
{
	struct {
		struct nlmsghdr h;
		struct ifaddrmsg ifa;
		struct nlattr a1;
		struct in6_addr local;
	} m = {};

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_NEWADDR;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	m.ifa.ifa_family = AF_INET6;
	m.ifa.ifa_prefixlen = 64;
	m.ifa.ifa_flags = IFA6F_NODAD;
	m.ifa.ifa_index = (u32)ifindex;
	m.a1.nla_len = NLA_HDRLEN + 16;
	m.a1.nla_type = IFA_LOCAL;
	m.local = addr;
	int err = rtnl_request(net, &m, sizeof(m));
	if (err)
		return err;
	/*
	 * On a running device the address is usable once its local route is
	 * in, which the address work puts there a moment after the request:
	 * until then a connect to it finds no route.
	 */
	for (int i = 0; i < 2000; i++) {
		struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &addr, nullptr, 0);
		bool usable = !ifp || !netif_running(ifp->idev->dev) || (ifp->rt && READ_ONCE(ifp->rt->rt6i_node));

		if (ifp)
			in6_ifa_put(ifp);
		if (usable)
			break;
		msleep(1);
	}
	return 0;
}

/*
 * A test device whose frame counts are the test's own: no duplicate address
 * probes, router solicitations or other IPv6 traffic of its own (before it is up).
 */
inline void testnet_no_ipv6(struct net_device *dev)
{
	rcu_read_lock();
	if (struct inet6_dev *idev = __in6_dev_get(dev))
		idev->cnf.disable_ipv6 = 1;
	rcu_read_unlock();
}

/* A link pair whose devices pass every frame on unseen. */
struct NoWatch {
	bool sent(struct sk_buff *) { return true; }
};

/*
 * Two Ethernet-like devices, each in a namespace of its own, joined back to
 * back: what one sends, the other receives. Watch is the test's record of
 * one device: its sent() sees every frame the device sends, before the
 * peer gets it, and drops the frame by answering false. A Watch lives in
 * the device's private area, which starts zeroed and runs no constructor.
 */
template <typename Watch = NoWatch>
class [[nodiscard]] LinkPair {
	static_assert(__is_trivial(Watch), "a watch must be valid when zeroed");

	struct link {
		struct net_device *peer;
		Watch watch;
	};

	static netdev_tx_t xmit(struct sk_buff *skb, struct net_device *dev)
	{
		auto *l = static_cast<struct link *>(netdev_priv(dev));
		struct net_device *peer = l->peer;

		/* A watch that takes frames keeps them, unfreed, as a slow device queue would. */
		if constexpr (requires(Watch &w, struct sk_buff *s) { w.take(s); }) {
			if (l->watch.take(skb))
				return NETDEV_TX_OK;
		}
		if (!l->watch.sent(skb) || !peer || !(peer->flags & IFF_UP)) {
			dev_kfree_skb_any(skb);
			return NETDEV_TX_OK;
		}
		skb_orphan(skb);
		skb_dst_drop(skb);
		/* What crosses a wire keeps none of the sender's own marks: a frame as a NIC would make it. */
		skb->ignore_df = 0;
		skb->protocol = eth_type_trans(skb, peer);
		netif_rx(skb);
		return NETDEV_TX_OK;
	}

	static constexpr struct net_device_ops ops = {
		.ndo_start_xmit = xmit,
	};

	static void setup(struct net_device *dev)
	{
		ether_setup(dev);
		dev->netdev_ops = &ops;
	}

public:
	/*
	 * Devices name0 and name1 with link-layer addresses 02:00:00:00:00:mac
	 * and mac+1, brought up (before_open, if given, sees each first) and
	 * given the IPv4 addresses addr0/plen and addr1/plen unless those are 0.
	 */
	LinkPair(const char *name0, const char *name1, u8 mac, __be32 addr0, __be32 addr1, u8 plen = 24,
		 void (*before_open)(struct net_device *dev, void *arg) = nullptr, void *arg = nullptr)
	{
		if (!a_.net() || !b_.net())
			return;
		const char *names[2] = { name0, name1 };
		__be32 addrs[2] = { addr0, addr1 };
		for (int i = 0; i < 2; i++) {
			dev[i] = alloc_netdev(sizeof(struct link), names[i], NET_NAME_USER, setup);
			if (!dev[i])
				return;
			dev[i]->dev_addr[0] = 0x02;
			dev[i]->dev_addr[5] = (u8)(mac + i);
			dev_net_set(dev[i], net(i));
			if (register_netdev(dev[i])) {
				free_netdev(dev[i]);
				dev[i] = nullptr;
				return;
			}
		}
		link_of(0)->peer = dev[1];
		link_of(1)->peer = dev[0];
		for (int i = 0; i < 2; i++) {
			if (before_open)
				before_open(dev[i], arg);
			{
				RtnlGuard g;
				dev_open(dev[i]);
			}
			if (addrs[i] && add_address(net(i), dev[i]->ifindex, addrs[i], plen))
				return;
		}
		ok_ = true;
	}
	~LinkPair()
	{
		for (auto *d : dev) {
			if (d) {
				auto *l = static_cast<struct link *>(netdev_priv(d));

				l->peer = nullptr;
				unregister_netdev(d);
				/*
				 * Frames a watch took and still keeps go with the stopped device, as a
				 * driver's queue does: each holds its route, and the route a device of
				 * the namespace, which could not go while they lived.
				 */
				if constexpr (requires(Watch &w) { w.drop_taken(); })
					l->watch.drop_taken();
				free_netdev(d);
			}
		}
		rcu_barrier();
	}
	LinkPair(const LinkPair &) = delete;
	LinkPair &operator=(const LinkPair &) = delete;
	bool ok() const { return ok_; }
	struct net *net(int i) const { return i ? b_.net() : a_.net(); }
	Watch &watch(int i) const { return link_of(i)->watch; }
	struct net_device *dev[2] = {};

private:
	struct link *link_of(int i) const { return static_cast<struct link *>(netdev_priv(dev[i])); }

	TestNet a_, b_;
	bool ok_ = false;
};

/* For its lifetime, the task's credentials lack the network administration and raw capabilities. */
struct WithoutNetAdmin {
	struct cred *cred;
	const struct cred *old;

	WithoutNetAdmin()
	{
		cred = prepare_creds();
		cap_lower(&cred->cap_effective, CAP_NET_ADMIN);
		cap_lower(&cred->cap_effective, CAP_NET_RAW);
		old = override_creds(cred);
	}
	~WithoutNetAdmin()
	{
		revert_creds(old);
		put_cred(cred);
	}
};

/*
 * A message for sock within a second (flags added to MSG_DONTWAIT): its length or the error. On
 * success *m describes the control messages received into cbuf, for CMSG_FIRSTHDR and CMSG_NXTHDR.
 */
inline int recv_with_control(struct socket *sock, void *buf, size_t size, void *cbuf, size_t csize, int flags,
			     struct msghdr *m)
{
	int got = -EAGAIN;

	for (int i = 0; i < 1000 && got == -EAGAIN; i++) {
		struct kvec v = { buf, size };

		*m = {};
		m->msg_control = cbuf;
		m->msg_controllen = csize;
		got = kernel_recvmsg(sock, m, &v, 1, size, flags | MSG_DONTWAIT);
		if (got == -EAGAIN)
			msleep(1);
	}
	if (got >= 0) {
		m->msg_control = cbuf;
		m->msg_controllen = csize - m->msg_controllen;
	}
	return got;
}

/* The (index, mc_forwarding) pairs of the settings notices a listener of net got, in order; their count. */
inline int netconf_notices(struct socket *listener, int (*out)[2], int max)
{
	alignas(8) static char buf[2048];
	int n = 0;

	for (;;) {
		struct msghdr mh = {};
		struct kvec v = { buf, sizeof(buf) };
		int got = kernel_recvmsg(listener, &mh, &v, 1, sizeof(buf), MSG_DONTWAIT);

		if (got <= 0)
			return n;
		for (auto *h = reinterpret_cast<struct nlmsghdr *>(buf); NLMSG_OK(h, got); h = NLMSG_NEXT(h, got)) {
			if (h->nlmsg_type != RTM_NEWNETCONF)
				continue;
			int ifindex = 0, value = -1;
			int rem = (int)h->nlmsg_len - (int)NLMSG_LENGTH(NLMSG_ALIGN(sizeof(struct netconfmsg)));
			auto *a = reinterpret_cast<struct nlattr *>(reinterpret_cast<char *>(h) +
								    NLMSG_LENGTH(NLMSG_ALIGN(sizeof(struct netconfmsg))));
			for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
				if (nla_type(a) == NETCONFA_IFINDEX)
					ifindex = (int)nla_get_u32(a);
				else if (nla_type(a) == NETCONFA_MC_FORWARDING)
					value = (int)nla_get_u32(a);
			}
			if (n < max) {
				out[n][0] = ifindex;
				out[n][1] = value;
			}
			n++;
		}
	}
}
