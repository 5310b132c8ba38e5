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

/* An IPv4 address addr/plen on device ifindex of net, as "ip addr add" asks for it. */
inline int add_address(struct net *net, int ifindex, __be32 addr, u8 plen)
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
	m.h.nlmsg_type = RTM_NEWADDR;
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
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
