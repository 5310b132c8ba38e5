/*
 * Socket diagnostics (NETLINK_SOCK_DIAG): one kernel socket per network
 * namespace, the table of one handler per address family that answers its
 * requests, the helpers handlers build their answers with, the destroy
 * operation, and the events that report the end of a TCP or UDP socket to
 * listeners of the destroy groups.
 *
 * Requests are handled one at a time (sock_diag_mutex); handlers are looked
 * up and called under sock_diag_table_mutex, so a module cannot unregister
 * its handler while it runs.
 */
#include <varno/sock_diag.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/filter.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/workqueue.h>

namespace {

constinit const struct sock_diag_handler *sock_diag_handlers[AF_MAX] = {};
using diag_rcv_fn = int (*)(struct sk_buff *skb, struct nlmsghdr *nlh);
constinit diag_rcv_fn inet_rcv_compat = nullptr;
DEFINE_MUTEX(sock_diag_table_mutex);
DEFINE_MUTEX(sock_diag_mutex);
constinit struct workqueue_struct *broadcast_wq = nullptr;

/* Room for one socket's description in a destruction event. */
constexpr size_t SOCK_DIAG_EVENT_SIZE = 268;

/* The family's diagnostic module, when one is known by that alias. */
void request_diag_module(int family)
{
	request_module("net-pf-%d-proto-%d-type-%d", PF_NETLINK, NETLINK_SOCK_DIAG, family);
}

struct broadcast_sk {
	struct sock *sk;
	struct work_struct work;
};

void sock_diag_broadcast_destroy_work(struct work_struct *work)
{
	struct broadcast_sk *bsk = container_of(work, struct broadcast_sk, work);
	struct sock *sk = bsk->sk;
	const enum sknetlink_groups group = sock_diag_destroy_group(sk);

	/* The socket core hands over only sockets of a destroy group. */
	WARN_ON(group == SKNLGRP_NONE);
	struct sk_buff *skb = group == SKNLGRP_NONE ? nullptr : nlmsg_new(SOCK_DIAG_EVENT_SIZE, GFP_KERNEL);
	if (skb) {
		int err = -EOPNOTSUPP;

		mutex_lock(&sock_diag_table_mutex);
		const struct sock_diag_handler *hndl =
			sk->sk_family < AF_MAX ? sock_diag_handlers[sk->sk_family] : nullptr;
		if (hndl && hndl->get_info)
			err = hndl->get_info(skb, sk);
		mutex_unlock(&sock_diag_table_mutex);
		if (!err)
			netlink_broadcast(sock_net(sk)->diag_nlsk, skb, 0, group, GFP_KERNEL);
		else
			kfree_skb(skb);
	}
	sk_destruct(sk);
	kfree(bsk);
}

int __sock_diag_cmd(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct sock_diag_req))
		return -EINVAL;
	const auto *req = static_cast<const struct sock_diag_req *>(nlmsg_data(nlh));
	if (req->sdiag_family >= AF_MAX)
		return -EINVAL;
	const unsigned int family = req->sdiag_family;

	if (!READ_ONCE(sock_diag_handlers[family]))
		request_diag_module((int)family);

	int err;
	mutex_lock(&sock_diag_table_mutex);
	const struct sock_diag_handler *hndl = sock_diag_handlers[family];
	if (!hndl)
		err = -ENOENT;
	else if (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY)
		err = hndl->dump(skb, nlh);
	else if (nlh->nlmsg_type == SOCK_DESTROY && hndl->destroy)
		err = hndl->destroy(skb, nlh);
	else
		err = -EOPNOTSUPP;
	mutex_unlock(&sock_diag_table_mutex);
	return err;
}

int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	switch (nlh->nlmsg_type) {
	case TCPDIAG_GETSOCK:
	case DCCPDIAG_GETSOCK: {
		if (!READ_ONCE(inet_rcv_compat))
			request_diag_module(AF_INET);
		mutex_lock(&sock_diag_table_mutex);
		const int ret = inet_rcv_compat ? inet_rcv_compat(skb, nlh) : -EOPNOTSUPP;
		mutex_unlock(&sock_diag_table_mutex);
		return ret;
	}
	case SOCK_DIAG_BY_FAMILY:
	case SOCK_DESTROY:
		return __sock_diag_cmd(skb, nlh);
	default:
		return -EINVAL;
	}
}

void sock_diag_rcv(struct sk_buff *skb)
{
	mutex_lock(&sock_diag_mutex);
	netlink_rcv_skb(skb, &sock_diag_rcv_msg);
	mutex_unlock(&sock_diag_mutex);
}

/* A listener of a destroy group wants the events described: load the family's handler. */
int sock_diag_bind(struct net *, int group)
{
	switch (group) {
	case SKNLGRP_INET_TCP_DESTROY:
	case SKNLGRP_INET_UDP_DESTROY:
		if (!READ_ONCE(sock_diag_handlers[AF_INET]))
			request_diag_module(AF_INET);
		break;
	case SKNLGRP_INET6_TCP_DESTROY:
	case SKNLGRP_INET6_UDP_DESTROY:
		if (!READ_ONCE(sock_diag_handlers[AF_INET6]))
			request_diag_module(AF_INET6);
		break;
	default:
		break;
	}
	return 0;
}

int diag_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};

	cfg.groups = SKNLGRP_MAX;
	cfg.flags = NL_CFG_USER_RECV;
	cfg.input = sock_diag_rcv;
	cfg.bind = sock_diag_bind;
	net->diag_nlsk = netlink_kernel_create(net, NETLINK_SOCK_DIAG, &cfg);
	return net->diag_nlsk ? 0 : -ENOMEM;
}

void diag_net_exit(struct net *net)
{
	netlink_kernel_release(net->diag_nlsk);
	net->diag_nlsk = nullptr;
}

struct pernet_operations diag_net_ops = {
	.init = diag_net_init,
	.exit = diag_net_exit,
};

} // namespace

extern "C" {

int sock_diag_register(const struct sock_diag_handler *h)
{
	if (h->family >= AF_MAX)
		return -EINVAL;
	int err = 0;
	mutex_lock(&sock_diag_table_mutex);
	if (sock_diag_handlers[h->family])
		err = -EBUSY;
	else
		WRITE_ONCE(sock_diag_handlers[h->family], h);
	mutex_unlock(&sock_diag_table_mutex);
	return err;
}
EXPORT_SYMBOL_GPL(sock_diag_register);

void sock_diag_unregister(const struct sock_diag_handler *h)
{
	if (h->family >= AF_MAX)
		return;
	mutex_lock(&sock_diag_table_mutex);
	BUG_ON(sock_diag_handlers[h->family] != h);
	WRITE_ONCE(sock_diag_handlers[h->family], nullptr);
	mutex_unlock(&sock_diag_table_mutex);
}
EXPORT_SYMBOL_GPL(sock_diag_unregister);

void sock_diag_register_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
	mutex_lock(&sock_diag_table_mutex);
	WRITE_ONCE(inet_rcv_compat, fn);
	mutex_unlock(&sock_diag_table_mutex);
}
EXPORT_SYMBOL_GPL(sock_diag_register_inet_compat);

void sock_diag_unregister_inet_compat(int (*fn)(struct sk_buff *skb, struct nlmsghdr *nlh))
{
	mutex_lock(&sock_diag_table_mutex);
	if (inet_rcv_compat == fn)
		WRITE_ONCE(inet_rcv_compat, nullptr);
	mutex_unlock(&sock_diag_table_mutex);
}
EXPORT_SYMBOL_GPL(sock_diag_unregister_inet_compat);

/* Lock-free: concurrent first callers race on one compare-and-swap and all read the winner. */
u64 sock_gen_cookie(struct sock *sk)
{
	u64 res = (u64)atomic64_read(&sk->sk_cookie);

	if (!res) {
		const long fresh = atomic64_inc_return(&sock_net(sk)->cookie_gen);
		atomic64_cmpxchg(&sk->sk_cookie, 0, fresh);
		res = (u64)atomic64_read(&sk->sk_cookie);
	}
	return res;
}
EXPORT_SYMBOL_GPL(sock_gen_cookie);

void sock_diag_save_cookie(struct sock *sk, u32 *cookie)
{
	const u64 res = sock_gen_cookie(sk);

	cookie[0] = (u32)res;
	cookie[1] = (u32)(res >> 32);
}
EXPORT_SYMBOL_GPL(sock_diag_save_cookie);

int sock_diag_check_cookie(struct sock *sk, const u32 *cookie)
{
	/* Both words all ones: the requester names no cookie. */
	if (cookie[0] == ~0U && cookie[1] == ~0U)
		return 0;
	const u64 res = sock_gen_cookie(sk);
	if ((u32)res != cookie[0] || (u32)(res >> 32) != cookie[1])
		return -ESTALE;
	return 0;
}
EXPORT_SYMBOL_GPL(sock_diag_check_cookie);

int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype)
{
	struct nlattr *attr = nla_reserve(skb, attrtype, SK_MEMINFO_VARS * sizeof(u32));

	if (!attr)
		return -EMSGSIZE;
	u32 *mem = static_cast<u32 *>(nla_data(attr));
	mem[SK_MEMINFO_RMEM_ALLOC] = (u32)atomic_read(&sk->sk_rmem_alloc);
	mem[SK_MEMINFO_RCVBUF] = (u32)READ_ONCE(sk->sk_rcvbuf);
	mem[SK_MEMINFO_WMEM_ALLOC] = (u32)sk_wmem_alloc_get(sk);
	mem[SK_MEMINFO_SNDBUF] = (u32)READ_ONCE(sk->sk_sndbuf);
	mem[SK_MEMINFO_FWD_ALLOC] = (u32)READ_ONCE(sk->sk_forward_alloc);
	mem[SK_MEMINFO_WMEM_QUEUED] = (u32)READ_ONCE(sk->sk_wmem_queued);
	mem[SK_MEMINFO_OPTMEM] = (u32)atomic_read(&sk->sk_omem_alloc);
	mem[SK_MEMINFO_BACKLOG] = (u32)READ_ONCE(sk->sk_backlog.len);
	mem[SK_MEMINFO_DROPS] = (u32)atomic_read(&sk->sk_drops);
	return 0;
}
EXPORT_SYMBOL_GPL(sock_diag_put_meminfo);

int sock_diag_put_filterinfo(bool may_report, struct sock *sk, struct sk_buff *skb, int attrtype)
{
	/* A requester that may not see programs learns only that it was not told. */
	if (!may_report) {
		nla_reserve(skb, attrtype, 0);
		return 0;
	}
	int err = 0;
	rcu_read_lock();
	const struct sk_filter *filter = rcu_dereference(sk->sk_filter);
	const struct sock_fprog_kern *fprog = filter ? filter->prog->orig_prog : nullptr;
	if (fprog) {
		const int flen = (int)(fprog->len * sizeof(struct sock_filter));
		struct nlattr *attr = nla_reserve(skb, attrtype, flen);
		if (attr)
			memcpy(nla_data(attr), fprog->filter, (size_t)flen);
		else
			err = -EMSGSIZE;
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(sock_diag_put_filterinfo);

int sock_diag_destroy(struct sock *sk, int err)
{
	if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (!sk->sk_prot->diag_destroy)
		return -EOPNOTSUPP;
	return sk->sk_prot->diag_destroy(sk, err);
}
EXPORT_SYMBOL_GPL(sock_diag_destroy);

/* Takes over the socket's final destruction; it runs once the event is built. */
void sock_diag_broadcast_destroy(struct sock *sk)
{
	auto *bsk = static_cast<struct broadcast_sk *>(kmalloc(sizeof(struct broadcast_sk), GFP_ATOMIC));

	if (!bsk) {
		sk_destruct(sk);
		return;
	}
	bsk->sk = sk;
	INIT_WORK(&bsk->work, sock_diag_broadcast_destroy_work);
	queue_work(broadcast_wq, &bsk->work);
}

} // extern "C"

static int __init sock_diag_init(void)
{
	broadcast_wq = alloc_workqueue("sock_diag_events", 0, 0);
	BUG_ON(!broadcast_wq);
	return register_pernet_subsys(&diag_net_ops);
}
device_initcall(sock_diag_init);
