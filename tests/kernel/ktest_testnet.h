/* A network namespace of a test case's own whose loopback device is up; put when the case ends. */
#pragma once
#include <varno/err.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sched.h>
#include <net/snmp.h>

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
