/*
 * A netlink socket of the kernel's own used as a user program would use
 * one: bound, joined to groups, sending and receiving without waiting.
 */
#pragma once
#include <varno/net.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/socket.h>

namespace ktest_nl {

class [[nodiscard]] UserSock {
public:
	explicit UserSock(int proto, struct net *net = &init_net)
	{
		if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, proto, &sock_))
			sock_ = nullptr;
		else if (bind(0, 0))
			release();
	}
	~UserSock() { release(); }
	UserSock(const UserSock &) = delete;
	UserSock &operator=(const UserSock &) = delete;
	bool ok() const { return sock_ != nullptr; }
	struct socket *sock() const { return sock_; }
	struct sock *sk() const { return sock_->sk; }

	int bind(u32 pid, u32 groups)
	{
		struct sockaddr_nl a = { AF_NETLINK, 0, pid, groups };
		return kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
	}
	u32 portid()
	{
		struct sockaddr_nl a = {};
		int len = sizeof(a);
		kernel_getsockname(sock_, reinterpret_cast<struct sockaddr *>(&a), &len);
		return a.nl_pid;
	}
	int send(u32 pid, u32 groups, const void *buf, size_t len)
	{
		struct sockaddr_nl a = { AF_NETLINK, 0, pid, groups };
		struct msghdr msg = {};
		struct kvec v = { const_cast<void *>(buf), len };
		msg.msg_name = &a;
		msg.msg_namelen = sizeof(a);
		msg.msg_flags = MSG_DONTWAIT;
		return kernel_sendmsg(sock_, &msg, &v, 1, len);
	}
	int recv(void *buf, size_t len)
	{
		struct msghdr msg = {};
		struct kvec v = { buf, len };
		return kernel_recvmsg(sock_, &msg, &v, 1, len, MSG_DONTWAIT);
	}
	int join(int group)
	{
		return kernel_setsockopt(sock_, SOL_NETLINK, NLSO_JOIN_GROUP, reinterpret_cast<char *>(&group),
					 sizeof(group));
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

} // namespace ktest_nl
