/*
 * Routing netlink: the rtnl lock that serialises network configuration, the
 * handler table of (family, message type) pairs, the per-namespace kernel
 * socket and its receive dispatcher, the notification senders, and the link
 * messages (RTM_NEWLINK, RTM_DELLINK, RTM_GETLINK, RTM_SETLINK) with the
 * registry of link kinds.
 */
#include <varno/rtnetlink.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/mutex.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <uapi/varno/rtnetlink.h>
#include "dev_internal.h"
#include <net/dst.h>
#include <varno/tcp.h>
#include <varno/jiffies.h>

extern "C" {

// A request on a namespace's NETLINK_ROUTE socket runs under one global mutex: rtnetlink_rcv takes
// it, rtnetlink_rcv_msg picks a callback by family and type, and a dump request drops the mutex
// while the dump is started. Callbacks sit in tables filled by registration, with family 0 as the
// fallback where a family has none. The mutex also covers the list of link kinds and the buffers
// queued for freeing, which are freed just after it is released. Outgoing messages pass through
// thin wrappers around the namespace's socket, and a notifier turns device events into link
// messages.
DEFINE_MUTEX(rtnl_mutex);

} // extern "C"

namespace {

/* Buffers freed once the lock is released (only touched under the lock). */
struct sk_buff *defer_kfree_skb_list;

// One slot of a family's table, indexed by message type less RTM_BASE. A null member means the
// family has no such callback, and the lookups then try family 0.
struct rtnl_link {
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
	rtnl_calcit_func calcit;
};

constexpr int RTNL_FAMILY_MAX = 129;
// Each family's table is allocated by its first registration and is null until then. The extra
// element makes index 129 itself valid.
struct rtnl_link *rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

// Stops the kernel on a type outside the table, so it suits registration by kernel code. The
// receive path checks its type separately, because that number comes from user space.
inline int rtm_msgindex(int msgtype)
{
	int msgindex = msgtype - RTM_BASE;

	BUG_ON(msgindex < 0 || msgindex >= RTM_NR_MSGTYPES);
	return msgindex;
}

// The fallback works per callback, not per table: a family that registered only a dump for this
// type still gets its doit from family 0. A family above 129 goes straight to family 0.
rtnl_doit_func rtnl_get_doit(int protocol, int msgindex)
{
	struct rtnl_link *tab = nullptr;

	if (protocol <= RTNL_FAMILY_MAX)
		tab = rtnl_msg_handlers[protocol];
	if (!tab || !tab[msgindex].doit)
		tab = rtnl_msg_handlers[0];
	return tab ? tab[msgindex].doit : nullptr;
}

rtnl_dumpit_func rtnl_get_dumpit(int protocol, int msgindex)
{
	struct rtnl_link *tab = nullptr;

	if (protocol <= RTNL_FAMILY_MAX)
		tab = rtnl_msg_handlers[protocol];
	if (!tab || !tab[msgindex].dumpit)
		tab = rtnl_msg_handlers[0];
	return tab ? tab[msgindex].dumpit : nullptr;
}

// Looked up apart from the dump callback, so a family's own dump can be paired with the calcit of
// family 0.
rtnl_calcit_func rtnl_get_calcit(int protocol, int msgindex)
{
	struct rtnl_link *tab = nullptr;

	if (protocol <= RTNL_FAMILY_MAX)
		tab = rtnl_msg_handlers[protocol];
	if (!tab || !tab[msgindex].calcit)
		tab = rtnl_msg_handlers[0];
	return tab ? tab[msgindex].calcit : nullptr;
}

LIST_HEAD(link_ops);

} // namespace

extern "C" {

// Kinds are compared by exact name. The list has no lock of its own, so callers hold the rtnl
// lock, as rtnl_link_register does.
const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
	const struct rtnl_link_ops *ops;

	list_for_each_entry(ops, &link_ops, list)
		if (!strcmp(ops->kind, kind))
			return ops;
	return nullptr;
}
EXPORT_SYMBOL_GPL(rtnl_link_ops_get);

void rtnl_lock(void)
{
	mutex_lock(&rtnl_mutex);
}
EXPORT_SYMBOL(rtnl_lock);

void __rtnl_unlock(void)
{
	// The list is detached while the lock is still held, since the next holder may add to it at
	// once. The freeing then happens outside the lock and does not prolong it.
	struct sk_buff *head = defer_kfree_skb_list;

	defer_kfree_skb_list = nullptr;
	mutex_unlock(&rtnl_mutex);
	while (head) {
		// The link is read first because kfree_skb may release the buffer that holds it.
		struct sk_buff *next = head->next;

		kfree_skb(head);
		head = next;
	}
}

void rtnl_unlock(void)
{
	/* The second half of pending unregistrations releases the lock itself. */
	netdev_run_todo();
}
EXPORT_SYMBOL(rtnl_unlock);

int rtnl_trylock(void)
{
	return mutex_trylock(&rtnl_mutex);
}
EXPORT_SYMBOL(rtnl_trylock);

int rtnl_is_locked(void)
{
	return mutex_is_locked(&rtnl_mutex);
}
EXPORT_SYMBOL(rtnl_is_locked);

// Puts a whole chain in front of the list without walking it: with C queued, a chain A to B gives
// A, B, C. The buffers must already be linked from head to tail, and the old link of tail is
// overwritten.
void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail)
{
	if (head && tail) {
		tail->next = defer_kfree_skb_list;
		defer_kfree_skb_list = head;
	}
}
EXPORT_SYMBOL(rtnl_kfree_skbs);

void rtnl_assert_failed(const char *file, int line)
{
	pr_err("RTNL: assertion failed at %s (%d)\n", file, line);
	dump_stack();
}
EXPORT_SYMBOL(rtnl_assert_failed);

// A null callback leaves the slot's present one in place, so doit and dumpit can be registered by
// separate calls. The first call for a family may sleep in the allocation, and -ENOBUFS means
// nothing was registered.
int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
		    rtnl_calcit_func calcit)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	int msgindex = rtm_msgindex(msgtype);
	struct rtnl_link *tab = rtnl_msg_handlers[protocol];

	if (!tab) {
		tab = (struct rtnl_link *)kcalloc(RTM_NR_MSGTYPES, sizeof(*tab), GFP_KERNEL);
		if (!tab)
			return -ENOBUFS;
		rtnl_msg_handlers[protocol] = tab;
	}
	if (doit)
		tab[msgindex].doit = doit;
	if (dumpit)
		tab[msgindex].dumpit = dumpit;
	if (calcit)
		tab[msgindex].calcit = calcit;
	return 0;
}
EXPORT_SYMBOL_GPL(__rtnl_register);

// For callers that cannot go on without their handler: a failed allocation panics instead of
// returning.
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
		   rtnl_calcit_func calcit)
{
	if (__rtnl_register(protocol, msgtype, doit, dumpit, calcit) < 0)
		panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n",
		      protocol, msgtype);
}
EXPORT_SYMBOL_GPL(rtnl_register);

int rtnl_unregister(int protocol, int msgtype)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	int msgindex = rtm_msgindex(msgtype);

	if (!rtnl_msg_handlers[protocol])
		return -ENOENT;
	// All three callbacks of the type go at once, but the table stays allocated for the family's
	// other types.
	rtnl_msg_handlers[protocol][msgindex] = {};
	return 0;
}
EXPORT_SYMBOL_GPL(rtnl_unregister);

void rtnl_unregister_all(int protocol)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	kfree(rtnl_msg_handlers[protocol]);
	rtnl_msg_handlers[protocol] = nullptr;
}
EXPORT_SYMBOL_GPL(rtnl_unregister_all);

int __rtnl_link_register(struct rtnl_link_ops *ops)
{
	if (rtnl_link_ops_get(ops->kind))
		return -EEXIST;
	/* A kind that builds its devices is taken down like any device by default. */
	if (ops->setup && !ops->dellink)
		ops->dellink = unregister_netdevice_queue;
	/* Kinds without dellink cannot be removed with their namespace. */
	if (!ops->dellink)
		return -EINVAL;
	// Reached only with a dellink set and a name not yet on the list, which __rtnl_link_unregister
	// and rtnl_link_ops_get rely on.
	list_add_tail(&ops->list, &link_ops);
	return 0;
}
EXPORT_SYMBOL_GPL(__rtnl_link_register);

int rtnl_link_register(struct rtnl_link_ops *ops)
{
	rtnl_lock();
	int err = __rtnl_link_register(ops);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL_GPL(rtnl_link_register);

void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	struct net *net;

	for_each_net(net) {
		struct net_device *dev, *n;
		LIST_HEAD(list_kill);

		// The safe iterator is needed because dellink may take the device off the namespace's list
		// while it is walked.
		for_each_netdev_safe(net, dev, n)
			if (dev->rtnl_link_ops == ops)
				ops->dellink(dev, &list_kill);
		// Devices are gathered per namespace and unregistered as one batch. The kind leaves the
		// list only after this has been done for every namespace.
		unregister_netdevice_many(&list_kill);
	}
	list_del(&ops->list);
}
EXPORT_SYMBOL_GPL(__rtnl_link_unregister);

/*
 * The lock, taken once no namespace has devices still in the second half of
 * their unregistration: such a device may yet run its kind's destructor.
 */
static void rtnl_lock_unregistering_all(void)
{
	DEFINE_WAIT(wait);

	for (;;) {
		bool unregistering = false;
		struct net *net;

		// The task is queued before the counts are read, so a wake-up that comes between the check
		// and schedule() is not lost.
		prepare_to_wait(&netdev_unregistering_wq, &wait, TASK_UNINTERRUPTIBLE);
		rtnl_lock();
		for_each_net(net) {
			if (net->dev_unreg_count > 0) {
				unregistering = true;
				break;
			}
		}
		// Leaves the loop with the lock held, and the caller must release it.
		if (!unregistering)
			break;
		__rtnl_unlock();
		schedule();
	}
	finish_wait(&netdev_unregistering_wq, &wait);
}

void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	/* No namespace is set up or torn down meanwhile: none keeps a device of the kind out of sight. */
	mutex_lock(&net_mutex);
	// net_mutex is taken before the rtnl lock, and the two are released in the reverse order.
	rtnl_lock_unregistering_all();
	__rtnl_link_unregister(ops);
	rtnl_unlock();
	mutex_unlock(&net_mutex);
}
EXPORT_SYMBOL_GPL(rtnl_link_unregister);

int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo)
{
	struct sock *rtnl = net->rtnl;
	int err = 0;

	NETLINK_CB(skb).dst_group = group;
	// The broadcast consumes one reference and the unicast another, so an echo needs a second one
	// taken beforehand. The broadcast passes over pid, which is why the requester gets its copy
	// separately.
	if (echo)
		atomic_inc(&skb->users);
	netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
	if (echo)
		err = netlink_unicast(rtnl, skb, pid, MSG_DONTWAIT);
	return err;
}

int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid)
{
	int err = netlink_unicast(net->rtnl, skb, pid, MSG_DONTWAIT);

	// A successful netlink_unicast returns a byte count, which callers expecting 0 would take for
	// an error.
	return err > 0 ? 0 : err;
}
EXPORT_SYMBOL(rtnl_unicast);

int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error)
{
	struct rta_cacheinfo ci = {};

	ci.rta_id = id;
	ci.rta_error = error;
	if (dst) {
		ci.rta_lastuse = (u32)jiffies_delta_to_clock_t((long)(jiffies - dst->lastuse));
		ci.rta_used = (u32)dst->__use;
		ci.rta_clntref = (u32)atomic_read(&dst->__refcnt);
	}
	if (expires) {
		// The magnitude is converted and the sign put back afterwards, so an expiry already past
		// stays negative. Capping the magnitude at INT_MAX keeps both signs within s32. An expires
		// of 0 leaves the field 0.
		unsigned long clock = (unsigned long)jiffies_to_clock_t((unsigned long)(expires < 0 ? -expires : expires));

		/* A life longer than the signed field holds is reported as the longest it holds. */
		if (clock > (unsigned long)INT_MAX)
			clock = INT_MAX;
		ci.rta_expires = expires < 0 ? -(s32)clock : (s32)clock;
	}
	return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}
EXPORT_SYMBOL_GPL(rtnl_put_cacheinfo);

/*
 * RTA_METRICS with every metric that is set: the congestion-control key by
 * its algorithm's name, the features a user may set, the rest as numbers.
 * 0 when nothing was set (no attribute), the message length, or -EMSGSIZE.
 */
int rtnetlink_put_metrics(struct sk_buff *skb, const u32 *metrics)
{
	struct nlattr *mx = nla_nest_start(skb, RTA_METRICS);
	bool any = false;

	if (!mx)
		return -ENOBUFS;
	for (int i = 0; i < RTAX_MAX; i++) {
		u32 val = metrics[i];

		if (!val)
			continue;
		// Attribute types start at 1 while the array starts at 0, so metrics[0] is sent as type 1.
		if (i + 1 == RTAX_CC_ALGO) {
			char name[TCP_CA_NAME_MAX];

			// A key that no longer has a name is left out, and the other metrics are still sent.
			if (!tcp_ca_get_name_by_key(val, name))
				continue;
			if (nla_put_string(skb, RTAX_CC_ALGO, name))
				goto nla_put_failure;
		} else {
			if (i + 1 == RTAX_FEATURES)
				val &= RTAX_FEATURE_MASK;
			// Tested again because the feature mask may have cleared every bit that was set.
			if (!val)
				continue;
			if (nla_put_u32(skb, i + 1, val))
				goto nla_put_failure;
		}
		any = true;
	}
	if (!any) {
		nla_nest_cancel(skb, mx);
		return 0;
	}
	return nla_nest_end(skb, mx);

nla_put_failure:
	nla_nest_cancel(skb, mx);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(rtnetlink_put_metrics);

void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh,
		 gfp_t flags)
{
	int report = 0;

	// Only a request that asked for NLM_F_ECHO gets the notification reported back to its sender.
	// A null nlh means no request caused it.
	if (nlh)
		report = (nlh->nlmsg_flags & NLM_F_ECHO) != 0;
	nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}
EXPORT_SYMBOL(rtnl_notify);

void rtnl_set_sk_err(struct net *net, u32 group, int error)
{
	netlink_set_err(net->rtnl, 0, group, error);
}
EXPORT_SYMBOL(rtnl_set_sk_err);

} // extern "C"

/* ---- the receive side ---- */

namespace {

int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	int type = nlh->nlmsg_type;

	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	type -= RTM_BASE;
	/* A bare header carries no family byte: nothing to do. */
	if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtgenmsg)))
		return 0;

	int family = ((struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family;
	// Types come in groups of four: new, delete, get, set. RTM_GETLINK is 18, less 16 is 2, and 2
	// & 3 is 2, a get. RTM_NEWADDR is 20, giving 4 and then 0, a new.
	int kind = type & 3;

	if (kind != 2 && !netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
		rtnl_dumpit_func dumpit = rtnl_get_dumpit(family, type);
		if (!dumpit)
			return -EOPNOTSUPP;
		rtnl_calcit_func calcit = rtnl_get_calcit(family, type);
		u16 min_dump_alloc = calcit ? calcit(skb, nlh) : 0;

		// The socket's cb_mutex is rtnl_mutex itself, and starting the dump takes it, so holding
		// it here would deadlock. It is taken again afterwards because rtnetlink_rcv releases it.
		__rtnl_unlock();
		struct netlink_dump_control c = {};
		c.dump = dumpit;
		c.min_dump_alloc = min_dump_alloc;
		int err = netlink_dump_start(net->rtnl, skb, nlh, &c);
		rtnl_lock();
		return err;
	}

	rtnl_doit_func doit = rtnl_get_doit(family, type);
	if (!doit)
		return -EOPNOTSUPP;
	return doit(skb, nlh);
}

/* The family-0 dump of a message type: the same type's dump of every family in turn. */
int rtnl_dump_all(struct sk_buff *skb, struct netlink_callback *cb)
{
	int idx;
	// The family reached by the last call, or 0 on the first one. Family 0 is skipped since its
	// own entry may be this function.
	int s_idx = cb->family;

	if (s_idx == 0)
		s_idx = 1;
	for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
		int type = cb->nlh->nlmsg_type - RTM_BASE;

		if (idx < s_idx || idx == 17 /* packet */)
			continue;
		if (!rtnl_msg_handlers[idx] || !rtnl_msg_handlers[idx][type].dumpit)
			continue;
		// A family reached for the first time starts with cleared state, while the one being
		// resumed keeps its saved position.
		if (idx > s_idx) {
			memset(&cb->args[0], 0, sizeof(cb->args));
			cb->prev_seq = 0;
			cb->seq = 0;
		}
		// A nonzero result ends this call and leaves idx on the same family, which is asked again
		// next time. Once it returns 0 the loop moves on. After the last family idx is 130, so a
		// further call adds nothing and the dump ends.
		if (rtnl_msg_handlers[idx][type].dumpit(skb, cb))
			break;
	}
	cb->family = (u16)idx;
	return (int)skb->len;
}

void rtnetlink_rcv(struct sk_buff *skb)
{
	rtnl_lock();
	netlink_rcv_skb(skb, rtnetlink_rcv_msg);
	rtnl_unlock();
}

int rtnetlink_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};

	cfg.groups = RTNLGRP_MAX;
	cfg.input = rtnetlink_rcv;
	// Makes dump callbacks run under the rtnl lock, and is the reason rtnetlink_rcv_msg must drop
	// it before starting a dump.
	cfg.cb_mutex = &rtnl_mutex;
	cfg.flags = NL_CFG_USER_RECV;
	struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, &cfg);
	if (!sk)
		return -ENOMEM;
	net->rtnl = sk;
	return 0;
}

void rtnetlink_net_exit(struct net *net)
{
	netlink_kernel_release(net->rtnl);
	net->rtnl = nullptr;
}

struct pernet_operations rtnetlink_net_ops = {
	.init = rtnetlink_net_init,
	.exit = rtnetlink_net_exit,
};

int rtnetlink_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev(ptr);

	switch (event) {
	case NETDEV_UP:
	case NETDEV_DOWN:
	case NETDEV_PRE_UP:
	case NETDEV_POST_INIT:
	case NETDEV_REGISTER:
	case NETDEV_CHANGE:
	case NETDEV_PRE_TYPE_CHANGE:
	case NETDEV_GOING_DOWN:
	case NETDEV_UNREGISTER:
	case NETDEV_UNREGISTER_FINAL:
	case NETDEV_RELEASE:
	case NETDEV_JOIN:
	case NETDEV_BONDING_INFO:
	/* Asked before the change, which is announced when it is made. */
	case NETDEV_PRECHANGEMTU:
		break;
	// An event not listed above is announced, so a newly added event type sends a link message
	// unless it is put in the silent list.
	default:
		rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

struct notifier_block rtnetlink_dev_notifier = {
	.notifier_call = rtnetlink_event,
	.next = nullptr,
	.priority = 0,
};

} // namespace

static int __init rtnetlink_init(void)
{
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	register_netdevice_notifier(&rtnetlink_dev_notifier);
	rtnl_link_msgs_init();
	// These serve requests for which the family has no dump of its own, including family 0 itself.
	rtnl_register(0, RTM_GETADDR, nullptr, rtnl_dump_all, nullptr);
	rtnl_register(0, RTM_GETROUTE, nullptr, rtnl_dump_all, nullptr);
	return 0;
}
subsys_initcall(rtnetlink_init);
