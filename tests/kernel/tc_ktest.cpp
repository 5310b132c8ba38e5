/*
 * Traffic control: a classful discipline, a classifier and an action type
 * of the test's own, registered for the suite, driven through the routing
 * netlink requests a configuration tool sends; mq on a multi-queue
 * device; the classification and action loops; size and rate tables and
 * the class hash; and the user program tests/user/tc_qdisc.c.
 */
#include "ktest_testnet.h"
#include "ktest_uprog.h"
#include <varno/act_api.h>
#include <varno/percpu.h>
#include <varno/ktest.h>
#include <varno/cgroup.h>
#include <varno/delay.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/pkt_cls.h>
#include <varno/netprio_cgroup.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>

namespace {

/* ---- a request builder ---- */

struct TcRequest {
	// The header and the byte buffer share storage, so a change to h.nlmsg_len is at once part of
	// the bytes that send() hands to the socket. nlmsg_len doubles as the write position: put()
	// appends at its aligned value. put() checks no bound, so a request has to stay within the
	// 1024 bytes.
	union {
		struct nlmsghdr h;
		char buf[1024];
	};
	// Stack of the nests that are open, innermost last. Four levels is the deepest a request here
	// goes: add_filter() with a verdict opens the options, the action list, position 1 and the
	// action's own options.
	struct nlattr *nests[4];
	int depth = 0;

	// The meaning of info depends on the request: for filters it carries the priority in the upper
	// 16 bits and the protocol in the lower ones, and other requests leave it 0. NLM_F_ACK is
	// always added because send() waits for an acknowledgement even when the request succeeds.
	TcRequest(u16 type, u16 flags, int ifindex, u32 handle, u32 parent, u32 info = 0)
	{
		// This has to come before the header fields are set, since they lie in the same bytes. It
		// also leaves zeros in the padding that put() skips between attributes.
		memset(buf, 0, sizeof(buf));
		h.nlmsg_len = NLMSG_LENGTH(sizeof(struct tcmsg));
		h.nlmsg_type = type;
		h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
		auto *t = (struct tcmsg *)NLMSG_DATA(&h);
		t->tcm_ifindex = ifindex;
		t->tcm_handle = handle;
		t->tcm_parent = parent;
		t->tcm_info = info;
	}
	/* An action request: the 4-byte header. */
	explicit TcRequest(u16 type, u16 flags)
	{
		memset(buf, 0, sizeof(buf));
		// The family header stays zero from the memset; only its length counts here.
		// NLMSG_LENGTH(4) is 20, so the first attribute starts at byte 20, against 36 for the
		// requests with a struct tcmsg.
		h.nlmsg_len = NLMSG_LENGTH(sizeof(struct tcamsg));
		h.nlmsg_type = type;
		h.nlmsg_flags = (u16)(NLM_F_REQUEST | NLM_F_ACK | flags);
	}
	struct nlattr *put(u16 type, const void *data, int len)
	{
		// Appends one attribute at the aligned end of the message. nla_len is the exact length,
		// while the message grows by the aligned one: put_str with "mq" has 3 bytes of data, so
		// nla_len is 7 and nlmsg_len grows by 8. The returned pointer stays good while more is
		// appended, as the buffer does not move.
		auto *a = (struct nlattr *)(buf + NLMSG_ALIGN(h.nlmsg_len));
		a->nla_type = type;
		a->nla_len = (u16)(NLA_HDRLEN + len);
		// begin() passes a null pointer with length 0, so the copy has to be skipped for an empty
		// attribute.
		if (len)
			memcpy((char *)a + NLA_HDRLEN, data, (size_t)len);
		h.nlmsg_len = NLMSG_ALIGN(h.nlmsg_len) + NLA_ALIGN(a->nla_len);
		return a;
	}
	void put_u32(u16 type, u32 v) { put(type, &v, 4); }
	void put_str(u16 type, const char *s) { put(type, s, (int)strlen(s) + 1); }
	// Opens a nest as an attribute with a header and no data. Its length of 4 is provisional until
	// the matching end() writes the real one, so a nest left open would look empty to the parser.
	void begin(u16 type) { nests[depth++] = put(type, nullptr, 0); }
	void end()
	{
		// Closes the innermost open nest. Its length runs from its own header to the present end
		// of the message, so inner nests must be closed first. A nest with a single u32 gets 4 + 8
		// = 12.
		struct nlattr *n = nests[--depth];
		n->nla_len = (u16)((buf + h.nlmsg_len) - (char *)n);
	}
	/* Sends it from a kernel socket: the error its acknowledgement carries, past any replies. */
	int send(struct net *net = &init_net)
	{
		struct socket *sock;
		struct sockaddr_nl a = { AF_NETLINK, 0, 0, 0 };
		struct msghdr mh = {};
		struct kvec v = { buf, h.nlmsg_len };
		int err;

		if (sock_create_kern(net, PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock))
			return -ENOMEM;
		// The request is built completely before this point; the sequence number is the last field
		// to be written. A new socket is used for each call, so answers of an earlier request
		// cannot be taken for this one's.
		h.nlmsg_seq = 77;
		mh.msg_name = &a;
		mh.msg_namelen = sizeof(a);
		err = kernel_sendmsg(sock, &mh, &v, 1, h.nlmsg_len);
		if (err >= 0) {
			// -EIO stands for "no acknowledgement found yet" and keeps the loop below going. It is
			// also the result if eight reads bring none or if a read fails or comes back empty.
			err = -EIO;
			// Static to keep 8 KiB off the kernel stack. Two calls running at the same time would
			// share it.
			static char ans[8192];
			for (int tries = 0; tries < 8 && err == -EIO; tries++) {
				struct msghdr rh = {};
				struct kvec rv = { ans, sizeof(ans) };
				int got = kernel_recvmsg(sock, &rh, &rv, 1, sizeof(ans), 0);
				if (got <= 0)
					break;
				// One read may return several messages, and a get request is answered with data
				// before its acknowledgement. Messages of other types are therefore stepped over;
				// NLMSG_NEXT also lowers got by what it passes.
				for (auto *m = (struct nlmsghdr *)ans; NLMSG_OK(m, got); m = NLMSG_NEXT(m, got))
					if (m->nlmsg_type == NLMSG_ERROR) {
						// The payload of NLMSG_ERROR begins with the error number, and 0 there is
						// the plain acknowledgement of success. The break leaves the inner loop;
						// the outer one ends because err is no longer -EIO.
						err = *static_cast<int *>(NLMSG_DATA(m));
						break;
					}
			}
		}
		sock_release(sock);
		return err;
	}
};

/* ---- a driver that counts and frees ---- */

atomic_t xmitted;

netdev_tx_t count_xmit(struct sk_buff *skb, struct net_device *)
{
	// Accepting a packet with NETDEV_TX_OK makes the driver its owner, so it is freed here and not
	// by the caller. The cases compare this counter with the number of packets they expect to have
	// left the discipline.
	atomic_inc(&xmitted);
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops count_ops = {
	.ndo_start_xmit = count_xmit,
};

void count_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &count_ops;
	dev->tx_queue_len = 100;
}

struct net_device *new_dev(unsigned int txqs, unsigned int real)
{
	// txqs is the number of transmit queues allocated and real the number in use, with one receive
	// queue. Returns null when allocation or registration fails, having freed what it had made.
	struct net_device *dev = alloc_netdev_mqs(0, "kttc%d", NET_NAME_USER, count_setup, txqs, 1);

	if (!dev)
		return nullptr;
	// Set before registration and before the device is opened, so the default disciplines are
	// attached with this number in view. mq_children_and_classes relies on it with 8 queues
	// allocated and 4 in use.
	dev->real_num_tx_queues = real;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	testnet_no_ipv6(dev);
	// Taken only now, because register_netdev() takes the rtnl lock itself and would deadlock
	// under the guard, whereas dev_open() needs its caller to hold it.
	RtnlGuard g;
	dev_open(dev);
	return dev;
}

void free_dev(struct net_device *dev)
{
	// Takes the rtnl lock itself, so a caller must not hold a RtnlGuard here. Unregistering also
	// takes down the disciplines still attached to the device, which is why cases read their
	// counters before this call.
	unregister_netdev(dev);
	free_netdev(dev);
}

struct sk_buff *frame(struct net_device *dev, u32 mark)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	// Leaves 16 bytes of headroom and then 60 zeroed bytes of data. The length of 60 matters to
	// other cases: size_table_on_transmit expects 300 bytes from five such frames.
	skb_reserve(skb, 16);
	memset(skb_put(skb, 60), 0, 60);
	skb->dev = dev;
	skb->protocol = eth_htons(0x88b5);
	skb->mark = mark;
	skb_reset_network_header(skb);
	return skb;
}

/* ---- "kttree": two classes, each with a fifo, and a filter chain ---- */

struct kt_class {
	u32 classid;
	struct Qdisc *leaf;
	// Counts packets the leaf accepted, at enqueue time, so it says how filters steered a packet
	// and nothing about whether it was sent.
	u64 packets;
	// Goes up in kt_bind() and down in kt_unbind(), so it returns to 0 once the filters that point
	// at this class are gone.
	int filters; /* bound filter results */
	int qlen_notified;
};

struct kt_tree {
	struct kt_class cl[2];
	struct tcf_proto __rcu *filter_list;
};

kt_tree *tree(struct Qdisc *sch)
{
	return (kt_tree *)qdisc_priv(sch);
}

// Compares the whole id, major and minor, and returns null for an id the tree does not have.
// Filters, netlink lookups and kt_enqueue() all go through it, so the three agree on which classes
// exist.
kt_class *tree_class(struct Qdisc *sch, u32 classid)
{
	for (auto &c : tree(sch)->cl)
		if (c.classid == classid)
			return &c;
	return nullptr;
}

int kt_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	// Classifies the packet and hands it to the leaf of the class found. With the filters of the
	// first case, mark 7 gives class id 0x10002 and goes to cl[1], mark 0 matches nothing and
	// stays with cl[0], and mark 9 gets the verdict "shot" and is dropped.
	kt_tree *q = tree(sch);
	struct tcf_result res = {};
	kt_class *cl = &q->cl[0];

	int r = tc_classify(skb, rcu_dereference_bh(q->filter_list), &res, false);
	if (r == TC_ACT_SHOT) {
		sch->qstats.drops++;
		// Enqueue runs under the root's lock, so a dropped packet is not freed here but put at the
		// front of the caller's list, which is freed after the lock is released.
		skb->next = *to_free;
		*to_free = skb;
		return NET_XMIT_DROP;
	}
	// A negative answer means no filter matched. A match that names a class the tree does not have
	// is treated the same way, and the packet goes to the first class.
	if (r >= 0 && tree_class(sch, res.classid))
		cl = tree_class(sch, res.classid);
	int ret = cl->leaf->enqueue(skb, cl->leaf, to_free);
	// The tree's queue length must be the sum of its leaves' lengths, so it rises only when the
	// leaf really took the packet. kt_dequeue() makes the opposite step.
	if (ret == NET_XMIT_SUCCESS) {
		cl->packets++;
		sch->q.qlen++;
	}
	return ret;
}

struct sk_buff *kt_dequeue(struct Qdisc *sch)
{
	// Strict order: the second class gets its turn only when the first one's leaf gives nothing.
	// Byte and packet totals are counted here, on the way out, so dropped packets do not appear in
	// them.
	for (auto &c : tree(sch)->cl) {
		struct sk_buff *skb = c.leaf->dequeue(c.leaf);
		if (skb) {
			sch->q.qlen--;
			sch->bstats.packets++;
			sch->bstats.bytes += skb->len;
			return skb;
		}
	}
	return nullptr;
}

struct sk_buff *kt_peek_none(struct Qdisc *)
{
	// For the disciplines ktpeek and ktcpu, which drop each packet at enqueue and so have nothing
	// to show.
	return nullptr;
}

struct sk_buff *kt_peek(struct Qdisc *sch)
{
	for (auto &c : tree(sch)->cl)
		if (struct sk_buff *skb = c.leaf->ops->peek(c.leaf))
			return skb;
	return nullptr;
}

void kt_reset(struct Qdisc *sch)
{
	for (auto &c : tree(sch)->cl)
		qdisc_reset(c.leaf);
	sch->q.qlen = 0;
}

void kt_destroy(struct Qdisc *sch)
{
	kt_tree *q = tree(sch);

	// The filters go first, while the classes are still whole: destroying a ktmark filter calls
	// kt_unbind() on the class it is bound to. The leaf test below covers a tree whose kt_init()
	// stopped before both leaves were made.
	tcf_destroy_chain(&q->filter_list);
	for (auto &c : q->cl)
		if (c.leaf)
			qdisc_destroy(c.leaf);
}

int kt_init(struct Qdisc *sch, struct nlattr *)
{
	kt_tree *q = tree(sch);
	int err = 0;

	for (int i = 0; i < 2; i++) {
		// Minor numbers start at 1, since minor 0 denotes the discipline itself. With handle
		// 0x10000 the classes are 0x10001 and 0x10002.
		q->cl[i].classid = TC_H_MAKE(sch->handle, (u32)(i + 1));
		// Each class starts with a packet fifo of limit 10. On failure the function returns with
		// the earlier leaf still in place, and kt_destroy() is what releases it.
		q->cl[i].leaf = fifo_create_dflt(sch, &pfifo_qdisc_ops, 10, &err);
		if (!q->cl[i].leaf)
			return err;
	}
	return 0;
}

unsigned long kt_get(struct Qdisc *sch, u32 classid)
{
	kt_class *c = tree_class(sch, classid);

	return c ? (unsigned long)c : 0;
}

// kt_get() hands out the class address without taking a reference, as the classes live inside the
// tree's private area as long as the tree does. There is thus nothing to give back.
void kt_put(struct Qdisc *, unsigned long) {}

int kt_notified_without_class; /* qlen_notify calls that named no class */

void kt_qlen_notify(struct Qdisc *, unsigned long cl)
{
	// A notification with class 0 is counted apart, so that a case can tell "not called" from
	// "called without a class".
	if (cl)
		((kt_class *)cl)->qlen_notified++;
	else
		kt_notified_without_class++;
}

struct Qdisc *kt_leaf(struct Qdisc *, unsigned long cl)
{
	return ((kt_class *)cl)->leaf;
}

int kt_graft(struct Qdisc *sch, unsigned long arg, struct Qdisc *new_q, struct Qdisc **old)
{
	auto *cl = (kt_class *)arg;

	// Taking a leaf away without a replacement leaves the no-op discipline in its place, so
	// cl->leaf can be called without a null check in enqueue and dequeue.
	if (!new_q)
		new_q = &noop_qdisc;
	// The lock of the root is the one held while packets are enqueued and dequeued, so the leaf
	// cannot change in the middle of either. The previous leaf is returned to the caller, which
	// has to dispose of it.
	spin_lock_bh(&qdisc_root_sleeping(sch)->q.lock);
	*old = cl->leaf;
	cl->leaf = new_q;
	spin_unlock_bh(&qdisc_root_sleeping(sch)->q.lock);
	return 0;
}

void kt_walk(struct Qdisc *sch, struct qdisc_walker *w)
{
	if (w->stop)
		return;
	for (int i = 0; i < 2; i++) {
		// A walk can be continued later: the first skip classes are counted but not shown. With
		// skip 1 only the second class reaches the callback. When the callback fails, count is not
		// raised, so the next part starts again with the class that did not get through.
		if (w->count < w->skip) {
			w->count++;
			continue;
		}
		if (w->fn(sch, (unsigned long)&tree(sch)->cl[i], w) < 0) {
			w->stop = 1;
			return;
		}
		w->count++;
	}
}

struct tcf_proto __rcu **kt_tcf_chain(struct Qdisc *sch, unsigned long cl)
{
	// Filters belong to the tree as a whole, which is asked for with class 0. A class has no chain
	// of its own and answers null.
	return cl ? nullptr : &tree(sch)->filter_list;
}

unsigned long kt_bind(struct Qdisc *sch, unsigned long, u32 classid)
{
	kt_class *c = tree_class(sch, classid);

	// An unknown class id binds to nothing and returns 0. The filter is still accepted then, and
	// its packets fall to the first class in kt_enqueue().
	if (c)
		c->filters++;
	return (unsigned long)c;
}

void kt_unbind(struct Qdisc *, unsigned long cl)
{
	if (cl)
		((kt_class *)cl)->filters--;
}

int kt_dump_class(struct Qdisc *, unsigned long cl, struct sk_buff *, struct tcmsg *tcm)
{
	auto *c = (kt_class *)cl;

	tcm->tcm_handle = c->classid;
	tcm->tcm_info = c->leaf->handle;
	return 0;
}

int kt_dump_class_stats(struct Qdisc *, unsigned long cl, struct gnet_dump *d)
{
	auto *c = (kt_class *)cl;

	struct gnet_stats_basic_packed b = {};
	// Only the packet count is kept per class, so the byte count in this record is 0.
	b.packets = (u32)c->packets;
	return gnet_stats_copy_basic(nullptr, d, nullptr, &b);
}

constinit const struct Qdisc_class_ops kt_class_ops = {
	.graft = kt_graft,
	.leaf = kt_leaf,
	.qlen_notify = kt_qlen_notify,
	.get = kt_get,
	.put = kt_put,
	.walk = kt_walk,
	.tcf_chain = kt_tcf_chain,
	.bind_tcf = kt_bind,
	.unbind_tcf = kt_unbind,
	.dump = kt_dump_class,
	.dump_stats = kt_dump_class_stats,
};

constinit struct Qdisc_ops kttree_ops = {
	.cl_ops = &kt_class_ops,
	.id = "kttree",
	.priv_size = (int)sizeof(kt_tree),
	.enqueue = kt_enqueue,
	.dequeue = kt_dequeue,
	.peek = kt_peek,
	.init = kt_init,
	.reset = kt_reset,
	.destroy = kt_destroy,
};

/* ---- "ktmark": filters matching the packet mark ---- */

enum { KTM_MARK = 1, KTM_CLASSID, KTM_ACT, KTM_MAX = KTM_ACT };
constexpr u32 KTM_RECLASSIFY = 0xFFFF; /* a mark whose filter always asks to classify again */

struct ktm_filter {
	u32 handle, mark, classid;
	// The class address that kt_bind() returned, or 0 if the class id named no class. It is handed
	// on as class_ in the result and is what the unbind call needs.
	unsigned long bound;
	struct tcf_exts exts;
	bool used;
};

struct ktm_head {
	ktm_filter f[4];
};

int ktm_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
	// Looks through the slots in array order for the packet's mark. Without a match it returns -1,
	// which sends tc_classify() on to the next instance of the chain. A match without actions is
	// TC_ACT_OK, and with actions their verdict is the answer.
	auto *head = (ktm_head *)rcu_dereference_bh(tp->root);

	for (auto &f : head->f) {
		if (!f.used || (f.mark != skb->mark && f.mark != KTM_RECLASSIFY))
			continue;
		// Comes before the result is filled in, since a request to classify again carries no
		// class. Such a filter matches whatever mark the packet has.
		if (f.mark == KTM_RECLASSIFY)
			return TC_ACT_RECLASSIFY;
		res->classid = f.classid;
		res->class_ = f.bound;
		if (f.exts.nr_actions) {
			int r = tcf_exts_exec(skb, &f.exts, res);
			// A negative verdict means the actions leave the decision open, so the search goes on
			// with the next slot. The class written to res above stays there until a later match
			// replaces it.
			if (r < 0)
				continue;
			return r;
		}
		return TC_ACT_OK;
	}
	return -1;
}

int ktm_init(struct tcf_proto *tp)
{
	// The zeroed memory makes the four slots free, as used is false in each of them.
	auto *head = (ktm_head *)kzalloc(sizeof(ktm_head), GFP_KERNEL);

	if (!head)
		return -ENOBUFS;
	rcu_assign_pointer(tp->root, head);
	return 0;
}

void ktm_release(struct tcf_proto *tp, ktm_filter &f)
{
	if (f.bound)
		tp->q->ops->cl_ops->unbind_tcf(tp->q, f.bound);
	tcf_exts_destroy(&f.exts);
	f.used = false;
}

bool ktm_destroy(struct tcf_proto *tp, bool force)
{
	auto *head = (ktm_head *)rtnl_dereference(tp->root);

	// Without force the instance refuses to go while it still holds a filter, and nothing has been
	// changed by then. With force the filters are released first.
	if (!force)
		for (auto &f : head->f)
			if (f.used)
				return false;
	for (auto &f : head->f)
		if (f.used)
			ktm_release(tp, f);
	RCU_INIT_POINTER(tp->root, nullptr);
	// A packet may be inside ktm_classify() with the old root in hand. Clearing the pointer stops
	// new readers, and this waits for the ones already there, so the memory can be freed after it.
	synchronize_net();
	kfree(head);
	return true;
}

unsigned long ktm_get(struct tcf_proto *tp, u32 handle)
{
	auto *head = (ktm_head *)rtnl_dereference(tp->root);

	for (auto &f : head->f)
		if (f.used && f.handle == handle)
			return (unsigned long)&f;
	return 0;
}

int ktm_change(struct net *net, struct sk_buff *, struct tcf_proto *tp, unsigned long, u32 handle,
	       struct nlattr **tca, unsigned long *arg, bool ovr)
{
	auto *head = (ktm_head *)rtnl_dereference(tp->root);
	struct nlattr *tb[KTM_MAX + 1];

	if (!tca[TCA_OPTIONS])
		return -EINVAL;
	int err = nla_parse(tb, KTM_MAX, (const struct nlattr *)nla_data(tca[TCA_OPTIONS]),
			    nla_len(tca[TCA_OPTIONS]), nullptr);
	if (err < 0)
		return err;
	if (!tb[KTM_MARK] || !tb[KTM_CLASSID])
		return -EINVAL;
	auto *f = (ktm_filter *)*arg;
	// *arg is the filter to change, or 0 for a new one, which takes the first free slot. A fifth
	// filter in one instance is refused with -ENOSPC.
	if (!f) {
		for (auto &slot : head->f)
			if (!slot.used) {
				f = &slot;
				break;
			}
		if (!f)
			return -ENOSPC;
		tcf_exts_init(&f->exts, KTM_ACT, 0);
		// Handle 0 asks for one to be chosen, and the slot's position serves: the first slot gives
		// 1, the fourth 4.
		f->handle = handle ? handle : (u32)(f - head->f) + 1;
	}
	struct tcf_exts e;
	tcf_exts_init(&e, KTM_ACT, 0);
	// The actions are built in a local record before the filter is touched. If they are refused,
	// an existing filter keeps its mark, class and actions, and a new slot is still marked unused.
	err = tcf_exts_validate(net, tp, tb, tca[TCA_RATE], &e, ovr);
	if (err)
		return err;
	if (f->bound)
		tp->q->ops->cl_ops->unbind_tcf(tp->q, f->bound);
	f->mark = nla_get_u32(tb[KTM_MARK]);
	f->classid = nla_get_u32(tb[KTM_CLASSID]);
	f->bound = tp->q->ops->cl_ops->bind_tcf(tp->q, 0, f->classid);
	tcf_exts_change(tp, &f->exts, &e);
	f->used = true;
	*arg = (unsigned long)f;
	return 0;
}

int ktm_delete(struct tcf_proto *tp, unsigned long arg)
{
	ktm_release(tp, *(ktm_filter *)arg);
	return 0;
}

void ktm_walk(struct tcf_proto *tp, struct tcf_walker *w)
{
	auto *head = (ktm_head *)rtnl_dereference(tp->root);

	for (auto &f : head->f) {
		// Free slots do not count as positions, so skip and count refer to filters in use. As in
		// kt_walk(), the filter whose callback failed is not counted and comes first in the next
		// part.
		if (!f.used)
			continue;
		if (w->count < w->skip) {
			w->count++;
			continue;
		}
		if (w->fn(tp, (unsigned long)&f, w) < 0) {
			w->stop = 1;
			return;
		}
		w->count++;
	}
}

int ktm_dump(struct net *, struct tcf_proto *, unsigned long fh, struct sk_buff *skb, struct tcmsg *t)
{
	auto *f = (ktm_filter *)fh;

	// Without a filter nothing is added and the present length is returned, which the caller reads
	// as success. A negative value is kept for a message with no room left.
	if (!f)
		return (int)skb->len;
	t->tcm_handle = f->handle;
	struct nlattr *nest = nla_nest_start(skb, TCA_OPTIONS);
	if (!nest || nla_put_u32(skb, KTM_MARK, f->mark) || nla_put_u32(skb, KTM_CLASSID, f->classid) ||
	    tcf_exts_dump(skb, &f->exts) < 0)
		return -1;
	nla_nest_end(skb, nest);
	return (int)skb->len;
}

constinit struct tcf_proto_ops ktmark_ops = {
	.kind = "ktmark",
	.classify = ktm_classify,
	.init = ktm_init,
	.destroy = ktm_destroy,
	.get = ktm_get,
	.change = ktm_change,
	.delete_filter = ktm_delete,
	.walk = ktm_walk,
	.dump = ktm_dump,
};

/* ---- "ktverdict": an action answering its configured verdict ---- */

enum { KTV_VERDICT = 1, KTV_INDEX, KTV_MAX = KTV_INDEX };

// Filled in when ktverdict_net_ops is registered. ktv_tn() gives a usable result only between that
// registration and the matching unregistration, which TestKinds brackets.
int ktverdict_net_id;

struct tc_action_net *ktv_tn(struct net *net)
{
	return (struct tc_action_net *)net_generic(net, ktverdict_net_id);
}

int ktv_act(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *)
{
	// The action is passed as const, but its counters have to change, hence the cast. They are
	// updated under the instance's own lock, as several filters or processors may run the same
	// instance. The verdict itself is the number ktv_init() stored.
	auto *p = const_cast<struct tc_action *>(a);

	spin_lock(&p->tcfa_lock);
	p->tcfa_bstats.packets++;
	p->tcfa_bstats.bytes += skb->len;
	spin_unlock(&p->tcfa_lock);
	return a->tcfa_action;
}

int ktv_dump(struct sk_buff *skb, struct tc_action *a, int, int)
{
	if (nla_put_u32(skb, KTV_VERDICT, (u32)a->tcfa_action) || nla_put_u32(skb, KTV_INDEX, a->tcfa_index))
		return -1;
	return (int)skb->len;
}

int ktv_lookup(struct net *net, struct tc_action **a, u32 index)
{
	return tcf_hash_search(ktv_tn(net), a, index);
}

int ktv_init(struct net *net, struct nlattr *nla, struct nlattr *est, struct tc_action **a, int ovr, int bind)
{
	struct nlattr *tb[KTV_MAX + 1];
	struct tc_action_net *tn = ktv_tn(net);

	if (!nla)
		return -EINVAL;
	int err = nla_parse(tb, KTV_MAX, (const struct nlattr *)nla_data(nla), nla_len(nla), nullptr);
	if (err < 0)
		return err;
	if (!tb[KTV_VERDICT])
		return -EINVAL;
	// Index 0 is never an instance's own number: it asks the table to choose a free one.
	u32 index = tb[KTV_INDEX] ? nla_get_u32(tb[KTV_INDEX]) : 0;
	int ret = 0;
	// If the index is in the table, the check hands back that instance and takes a reference on
	// it. Otherwise a new one is created and 1 is returned at the end, which tells the caller that
	// the instance is new. Changing an existing one returns 0.
	if (!tcf_hash_check(tn, index, a, bind)) {
		ret = tcf_hash_create(tn, index, est, a, tn->ops, bind, false);
		if (ret)
			return ret;
		ret = 1;
	} else if (!ovr) {
		return 0; /* bound to the existing one, unchanged */
	}
	(*a)->tcfa_action = (int)nla_get_u32(tb[KTV_VERDICT]);
	// The instance enters the table only after its verdict is set, so a lookup cannot come upon
	// one that is half filled in.
	if (ret == 1)
		tcf_hash_insert(tn, *a);
	return ret;
}

int ktv_walk(struct net *net, struct sk_buff *skb, struct netlink_callback *cb, int type,
	     const struct tc_action_ops *ops)
{
	return tcf_generic_walker(ktv_tn(net), skb, cb, type, ops);
}

constinit struct tc_action_ops ktverdict_ops = {
	.kind = "ktverdict",
	.type = 0x7e57,
	.size = sizeof(struct tc_action),
	.act = ktv_act,
	.dump = ktv_dump,
	.lookup = ktv_lookup,
	.init = ktv_init,
	.walk = ktv_walk,
};

int ktv_net_init(struct net *net)
{
	struct tc_action_net *tn = ktv_tn(net);

	tn->hinfo = (struct tcf_hashinfo *)kzalloc(sizeof(struct tcf_hashinfo), GFP_KERNEL);
	if (!tn->hinfo)
		return -ENOMEM;
	tn->ops = &ktverdict_ops;
	// 15 is a mask, not a count: the table has 16 buckets, numbered 0 to 15. table_size() loops up
	// to and including hmask for the same reason.
	return tcf_hashinfo_init(tn->hinfo, 15);
}

void ktv_net_exit(struct net *net)
{
	struct tc_action_net *tn = ktv_tn(net);

	tcf_hashinfo_destroy(tn->ops, tn->hinfo);
	kfree(tn->hinfo);
}

constinit struct pernet_operations ktverdict_net_ops = {
	.init = ktv_net_init,
	.exit = ktv_net_exit,
	.id = &ktverdict_net_id,
	.size = sizeof(struct tc_action_net),
};

/* Registers the three types for one case. */
class TestKinds {
public:
	TestKinds()
	{
		// The three registrations stop at the first that fails, so a case has to check ok() before
		// it uses any of the types. The destructor takes them away at the end of the case, and a
		// device whose root is a kttree must be freed before that.
		ok_ = register_qdisc(&kttree_ops) == 0 && register_tcf_proto_ops(&ktmark_ops) == 0 &&
		      tcf_register_action(&ktverdict_ops, &ktverdict_net_ops) == 0;
	}
	~TestKinds()
	{
		unregister_qdisc(&kttree_ops);
		unregister_tcf_proto_ops(&ktmark_ops);
		tcf_unregister_action(&ktverdict_ops, &ktverdict_net_ops);
	}
	TestKinds(const TestKinds &) = delete;
	TestKinds &operator=(const TestKinds &) = delete;
	bool ok() const { return ok_; }

private:
	bool ok_;
};

int add_root(struct net_device *dev, u32 handle, const char *kind, u16 flags = NLM_F_CREATE | NLM_F_EXCL)
{
	TcRequest r(RTM_NEWQDISC, flags, dev->ifindex, handle, TC_H_ROOT);
	// The kind is the only attribute, so the discipline gets no options. The default flags create
	// a root and refuse to replace one the user has already configured; cases that replace one
	// pass NLM_F_REPLACE.
	r.put_str(TCA_KIND, kind);
	return r.send();
}

/* A ktmark filter: prio and protocol, handle, the mark and the class; an optional ktverdict action. */
int add_filter(struct net_device *dev, u32 parent, u32 prio, u16 proto, u32 handle, u32 mark, u32 classid,
	       int verdict = -100, u16 flags = NLM_F_CREATE)
{
	// The info word is the priority in the upper half and the protocol in the lower: priority 1
	// with ALL gives 0x00010300. The protocol is in network order, as the caller passes it.
	TcRequest r(RTM_NEWTFILTER, flags, dev->ifindex, handle, parent, TC_H_MAKE(prio << 16, proto));
	r.put_str(TCA_KIND, "ktmark");
	r.begin(TCA_OPTIONS);
	r.put_u32(KTM_MARK, mark);
	r.put_u32(KTM_CLASSID, classid);
	// -100 stands for "no action". A value such as -1 would not do, as it is a verdict an action
	// can really give.
	if (verdict != -100) {
		// The nesting the parsers expect: the filter's action attribute, in it position 1 of the
		// action list, in that the kind and the kind's own options with the verdict. Three ends
		// close these; the last one below closes the filter's options.
		r.begin(KTM_ACT);
		r.begin(1);
		r.put_str(TCA_ACT_KIND, "ktverdict");
		r.begin(TCA_ACT_OPTIONS);
		r.put_u32(KTV_VERDICT, (u32)verdict);
		r.end();
		r.end();
		r.end();
	}
	r.end();
	return r.send();
}

int xmit_marked(struct net_device *dev, u32 mark, int n)
{
	int ok = 0;

	for (int i = 0; i < n; i++) {
		struct sk_buff *skb = frame(dev, mark);
		// dev_queue_xmit() takes the packet over whatever it returns, so there is nothing to free
		// here. A packet the classifier drops returns NET_XMIT_DROP and is not counted, and a
		// frame that could not be allocated is not counted either.
		if (skb && dev_queue_xmit(skb) == NET_XMIT_SUCCESS)
			ok++;
	}
	return ok;
}

constexpr u16 ALL = 0x0300; /* every protocol, in network order */

int action_request(u16 type, u16 flags, const char *kind, u32 index);

/* ---- cases ---- */

void filters_steer_packets_into_classes(struct ktest *t)
{
	TestKinds kinds;
	KTEST_ASSERT(t, kinds.ok());
	struct net_device *dev = new_dev(1, 1);
	KTEST_ASSERT(t, dev);

	KTEST_EXPECT_EQ(t, add_root(dev, 0x10000, "kttree"), 0);
	struct Qdisc *root = dev->qdisc;
	KTEST_ASSERT(t, !strcmp(root->ops->id, "kttree") && root->handle == 0x10000);
	KTEST_EXPECT(t, qdisc_lookup(dev, 0x10000) == root);

	/* Mark 7 goes to class 1:2; mark 9 is dropped by the filter's action; the rest go to 1:1. */
	KTEST_EXPECT_EQ(t, add_filter(dev, 0x10000, 1, ALL, 1, 7, 0x10002), 0);
	// Handle 1 is used for both filters without a clash, because a different priority makes a
	// separate ktmark instance. This filter is bound to class 1:1 although its action drops what
	// it matches, which is why cl[0].filters is 1 below.
	KTEST_EXPECT_EQ(t, add_filter(dev, 0x10000, 2, ALL, 1, 9, 0x10001, TC_ACT_SHOT), 0);
	kt_tree *q = tree(root);
	KTEST_EXPECT_EQ(t, q->cl[1].filters, 1);
	KTEST_EXPECT_EQ(t, q->cl[0].filters, 1);

	atomic_set(&xmitted, 0);
	KTEST_EXPECT_EQ(t, xmit_marked(dev, 7, 3), 3);
	KTEST_EXPECT_EQ(t, xmit_marked(dev, 0, 2), 2);
	// The result is not checked here, since none of the four is meant to get through. They appear
	// in the root's drop counter instead.
	xmit_marked(dev, 9, 4);
	KTEST_EXPECT_EQ(t, q->cl[1].packets, 3);
	KTEST_EXPECT_EQ(t, q->cl[0].packets, 2);
	KTEST_EXPECT_EQ(t, root->qstats.drops, 4);
	// The driver may be called later from softirq context, so the case waits up to about half a
	// second for the 3 + 2 packets that were accepted.
	for (int i = 0; i < 100 && atomic_read(&xmitted) < 5; i++)
		msleep(5);
	KTEST_EXPECT_EQ(t, atomic_read(&xmitted), 5);

	/* The action instance the filter made counted the packets it dropped. */
	struct tc_action *act = nullptr;
	// The filter named no index, so the action got the first automatic one, 1, in a table that was
	// created empty with the registration above. The search takes no reference, so the counts
	// checked next are the filter's own.
	KTEST_EXPECT(t, tcf_hash_search(ktv_tn(&init_net), &act, 1));
	KTEST_ASSERT(t, act);
	KTEST_EXPECT_EQ(t, act->tcfa_bstats.packets, 4);
	KTEST_EXPECT_EQ(t, act->tcfa_bindcnt, 1);

	/* A bound action cannot be deleted on its own. */
	{
		TcRequest r(RTM_DELACTION, 0);
		r.begin(TCA_ACT_TAB);
		r.begin(1);
		r.put_str(TCA_ACT_KIND, "ktverdict");
		r.put_u32(TCA_ACT_INDEX, 1);
		r.end();
		r.end();
		// The filter's bind is what stands in the way. The same request is sent again after the
		// filters are gone and then finds no instance.
		KTEST_EXPECT_EQ(t, r.send(), -EPERM);
		/* A flush of the type stops at it with the same refusal, and it stays. */
		KTEST_EXPECT_EQ(t, action_request(RTM_DELACTION, NLM_F_ROOT, "ktverdict", 0), -EPERM);
		KTEST_EXPECT(t, tcf_hash_search(ktv_tn(&init_net), &act, 1));
	}

	/* A get names the filter; a class of the tree is found by its id. */
	{
		TcRequest r(RTM_GETTFILTER, 0, dev->ifindex, 1, 0x10000, TC_H_MAKE(1u << 16, ALL));
		KTEST_EXPECT_EQ(t, r.send(), 0);
		TcRequest c(RTM_GETTCLASS, 0, dev->ifindex, 0x10002, 0x10000);
		KTEST_EXPECT_EQ(t, c.send(), 0);
		// Minor 9 is not one of the tree's two classes, so kt_get() answers 0 and the request
		// fails with -ENOENT.
		TcRequest d(RTM_GETTCLASS, 0, dev->ifindex, 0x10009, 0x10000);
		KTEST_EXPECT_EQ(t, d.send(), -ENOENT);
		// The class exists, but kt_class_ops has no operation for deleting one, so the refusal is
		// -EOPNOTSUPP and not -ENOENT.
		TcRequest e(RTM_DELTCLASS, 0, dev->ifindex, 0x10002, 0x10000);
		KTEST_EXPECT_EQ(t, e.send(), -EOPNOTSUPP);
	}

	/* Grafting a bfifo under class 1:2 replaces its leaf; 5: under itself is a loop. */
	{
		TcRequest r(RTM_NEWQDISC, NLM_F_CREATE, dev->ifindex, 0x50000, 0x10002);
		r.put_str(TCA_KIND, "bfifo");
		KTEST_EXPECT_EQ(t, r.send(), 0);
		KTEST_EXPECT(t, q->cl[1].leaf == qdisc_lookup(dev, 0x50000));
		KTEST_EXPECT(t, !strcmp(q->cl[1].leaf->ops->id, "bfifo"));
		// The parent 0x50001 has the major number of the bfifo itself. The next request is the
		// same mistake one level up: the root 0x10000 is to be placed under its own class 0x10001.
		TcRequest loop(RTM_NEWQDISC, NLM_F_REPLACE, dev->ifindex, 0x50000, 0x50001);
		KTEST_EXPECT_EQ(t, loop.send(), -ELOOP);
		TcRequest self(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dev->ifindex, 0x10000, 0x10001);
		KTEST_EXPECT_EQ(t, self.send(), -ELOOP);
	}

	/* Deleting the first filter: mark 7 now falls to the default class. */
	{
		TcRequest r(RTM_DELTFILTER, 0, dev->ifindex, 1, 0x10000, TC_H_MAKE(1u << 16, ALL));
		KTEST_EXPECT_EQ(t, r.send(), 0);
		KTEST_EXPECT_EQ(t, q->cl[1].filters, 0);
		KTEST_EXPECT_EQ(t, xmit_marked(dev, 7, 1), 1);
		// Two unmarked packets from before and the one just sent. The filter for mark 9 is still
		// there but does not match mark 7.
		KTEST_EXPECT_EQ(t, q->cl[0].packets, 3);
	}

	/* Flushing the chain unbinds the action, which a delete then removes. */
	{
		// Handle 0 and info 0 name no filter, priority or protocol, and that is what makes the
		// request a flush of the whole chain.
		TcRequest r(RTM_DELTFILTER, 0, dev->ifindex, 0, 0x10000, 0);
		KTEST_EXPECT_EQ(t, r.send(), 0);
		KTEST_EXPECT(t, rtnl_dereference(q->filter_list) == nullptr);
		KTEST_EXPECT_EQ(t, q->cl[0].filters, 0);
		TcRequest d(RTM_DELACTION, 0);
		d.begin(TCA_ACT_TAB);
		d.begin(1);
		d.put_str(TCA_ACT_KIND, "ktverdict");
		d.put_u32(TCA_ACT_INDEX, 1);
		d.end();
		d.end();
		/* The filter's bind went with it, and with it the only reference. */
		KTEST_EXPECT_EQ(t, d.send(), -ENOENT);
	}

	/* Deleting the root brings the default back. */
	{
		TcRequest r(RTM_DELQDISC, 0, dev->ifindex, 0, TC_H_ROOT);
		KTEST_EXPECT_EQ(t, r.send(), 0);
		KTEST_EXPECT(t, !strcmp(dev->qdisc->ops->id, "pfifo_fast") && dev->qdisc->handle == 0);
		// The bfifo grafted under class 1:2 went together with the tree, as kt_destroy() destroys
		// the leaf of each class.
		KTEST_EXPECT(t, qdisc_lookup(dev, 0x50000) == nullptr);
	}
	free_dev(dev);
}

/* The priorities of a chain's instances, first to last. */
int chain_prios(struct Qdisc *root, u32 *out, int max)
{
	int n = 0;

	// The priority sits in the upper 16 bits of tp->prio, in the same form as in the request. The
	// walk ends after max instances, so a longer chain is cut off and not written past the array.
	for (struct tcf_proto *tp = rtnl_dereference(tree(root)->filter_list); tp && n < max;
	     tp = rtnl_dereference(tp->next))
		out[n++] = tp->prio >> 16;
	return n;
}

void filter_chains_keep_priority_order(struct ktest *t)
{
	TestKinds kinds;
	KTEST_ASSERT(t, kinds.ok());
	struct net_device *dev = new_dev(1, 1);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, add_root(dev, 0x10000, "kttree") == 0);

	// The steps act on one chain and build on each other; order is the chain after the step, ended
	// by 0. An automatic priority in an empty chain is 0xC000. With 5, 0x9000 and 0xC000 present,
	// the new instance goes in before 0x9000 and takes one less, 0x8FFF. A refused step repeats
	// the order before it, since it must leave the chain as it was.
	static const struct {
		const char *name;
		u32 prio;
		u16 proto;
		u16 flags;
		int expect;
		u32 order[5];
	} steps[] = {
		{ "automatic into an empty chain", 0, 0x0008, NLM_F_CREATE, 0, { 0xC000 } },
		{ "prio 5", 5, 0x0008, NLM_F_CREATE, 0, { 5, 0xC000 } },
		{ "prio 0x9000", 0x9000, 0x0008, NLM_F_CREATE, 0, { 5, 0x9000, 0xC000 } },
		{ "automatic between 5 and 0x9000", 0, 0x0008, NLM_F_CREATE, 0, { 5, 0x8FFF, 0x9000, 0xC000 } },
		{ "prio 0 without create", 0, 0x0008, 0, -ENOENT, { 5, 0x8FFF, 0x9000, 0xC000 } },
		{ "existing prio, other protocol", 5, 0x0608, NLM_F_CREATE, -EINVAL, { 5, 0x8FFF, 0x9000, 0xC000 } },
		{ "new prio without a protocol", 7, 0, NLM_F_CREATE, -EINVAL, { 5, 0x8FFF, 0x9000, 0xC000 } },
		{ "new prio without create", 7, 0x0008, 0, -ENOENT, { 5, 0x8FFF, 0x9000, 0xC000 } },
	};
	u32 handle = 1;
	for (const auto &s : steps) {
		// The filter handle rises with each step, so no step fails or succeeds because of a handle
		// that an earlier one used.
		KTEST_CASE_EQ(t, s.name, add_filter(dev, 0x10000, s.prio, s.proto, handle++, 1, 0x10001, -100, s.flags),
			      s.expect);
		u32 got[8];
		int n = chain_prios(dev->qdisc, got, 8);
		int want = 0;
		while (want < 5 && s.order[want])
			want++;
		KTEST_CASE_EQ(t, s.name, n, want);
		for (int i = 0; i < n && i < want; i++)
			KTEST_CASE_EQ(t, s.name, got[i], s.order[i]);
	}

	/* Requests that name a discipline without a chain. */
	{
		// The leaf of class 1:1 becomes a pfifo, which has no classes and so cannot hold filters.
		// The three refusals after it differ: a discipline without classes and a handle that does
		// not exist give -EINVAL, while an unknown class of a classful discipline gives -ENOENT.
		TcRequest r(RTM_NEWQDISC, NLM_F_CREATE, dev->ifindex, 0x20000, 0x10001);
		r.put_str(TCA_KIND, "pfifo");
		KTEST_EXPECT_EQ(t, r.send(), 0);
		KTEST_EXPECT_EQ(t, add_filter(dev, 0x20000, 1, ALL, 1, 1, 0x10001), -EINVAL);
		KTEST_EXPECT_EQ(t, add_filter(dev, 0x70000, 1, ALL, 1, 1, 0x10001), -EINVAL);
		KTEST_EXPECT_EQ(t, add_filter(dev, 0x10005, 1, ALL, 1, 1, 0x10001), -ENOENT);
	}

	/* A flush with a protocol is refused; one with everything 0 empties the chain. */
	{
		TcRequest r(RTM_DELTFILTER, 0, dev->ifindex, 0, 0x10000, 0x0008);
		KTEST_EXPECT_EQ(t, r.send(), -ENOENT);
		TcRequest f(RTM_DELTFILTER, 0, dev->ifindex, 0, 0x10000, 0);
		KTEST_EXPECT_EQ(t, f.send(), 0);
		u32 got[8];
		KTEST_EXPECT_EQ(t, chain_prios(dev->qdisc, got, 8), 0);
	}
	KTEST_EXPECT_EQ(t, unregister_tcf_proto_ops(&ktmark_ops), 0);
	KTEST_EXPECT_EQ(t, unregister_tcf_proto_ops(&ktmark_ops), -ENOENT);
	// Registered again so that the destructor of kinds finds the type in place. Taking it away
	// above is possible at this point because the flush has left no ktmark instance in the chain.
	register_tcf_proto_ops(&ktmark_ops);
	free_dev(dev);
}

/* ---- the classification and action loops, on instances built by hand ---- */

int answer_script[8];
// How many times a scripted classifier or action was called, which shows where a loop stopped and
// not just what it answered.
int answer_calls;

int scripted(struct sk_buff *, const struct tcf_proto *tp, struct tcf_result *)
{
	answer_calls++;
	// The class id of the instance serves as its index into answer_script and names no class here.
	// scripted_act() uses the action's index in the same way.
	return answer_script[tp->classid];
}

int scripted_act(struct sk_buff *, const struct tc_action *a, struct tcf_result *)
{
	answer_calls++;
	return answer_script[a->tcfa_index];
}

void classification_and_action_loops(struct ktest *t)
{
	struct Qdisc_ops fake_ops = {};
	strscpy(fake_ops.id, "ktloop", sizeof(fake_ops.id));
	struct Qdisc fake_q = {};
	fake_q.ops = &fake_ops;
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	skb->protocol = eth_htons(0x0800);

	/* Protocols: the tag in the metadata counts, not the inner protocol. */
	static const struct {
		const char *name;
		u16 vlan_tci;
		u16 tp_proto;
		int expect;
	} protos[] = {
		{ "same protocol", 0, 0x0800, TC_ACT_OK },
		{ "every protocol", 0, ETH_P_ALL, TC_ACT_OK },
		{ "other protocol", 0, 0x86dd, TC_ACT_UNSPEC },
		{ "tagged: the tag's protocol", 5, 0x8100, TC_ACT_OK },
		{ "tagged: not the inner one", 5, 0x0800, TC_ACT_UNSPEC },
	};
	for (const auto &c : protos) {
		struct tcf_proto tp = {};
		tp.classify = scripted;
		tp.protocol = eth_htons(c.tp_proto);
		tp.q = &fake_q;
		answer_script[0] = TC_ACT_OK;
		// vlan_proto is set to 0x8100 for each row, tagged or not, so it is vlan_tci that decides:
		// 0 means the packet's own protocol counts, 5 that the tag's does.
		skb->vlan_tci = c.vlan_tci;
		skb->vlan_proto = eth_htons(0x8100);
		struct tcf_result res = {};
		rcu_read_lock_bh();
		KTEST_CASE_EQ(t, c.name, tc_classify(skb, &tp, &res, false), c.expect);
		rcu_read_unlock_bh();
	}
	skb->vlan_tci = 0;

	/* Reclassification: four restarts, then a shot; compat mode answers at once. */
	{
		struct tcf_proto tp = {};
		tp.classify = scripted;
		tp.protocol = eth_htons(ETH_P_ALL);
		tp.prio = 0x00070000;
		tp.q = &fake_q;
		answer_script[0] = TC_ACT_RECLASSIFY;
		struct tcf_result res = {};
		answer_calls = 0;
		rcu_read_lock_bh();
		KTEST_EXPECT_EQ(t, tc_classify(skb, &tp, &res, false), TC_ACT_SHOT);
		// One first call and four restarts. The limit is what keeps an instance that always asks
		// to start again from holding the processor forever.
		KTEST_EXPECT_EQ(t, answer_calls, 5);
		answer_calls = 0;
		KTEST_EXPECT_EQ(t, tc_classify(skb, &tp, &res, true), TC_ACT_RECLASSIFY);
		KTEST_EXPECT_EQ(t, answer_calls, 1);
		rcu_read_unlock_bh();
	}

	/* A negative answer goes on to the next instance. */
	{
		struct tcf_proto second = {};
		second.classify = scripted;
		second.protocol = eth_htons(ETH_P_ALL);
		second.classid = 1;
		struct tcf_proto first = second;
		first.classid = 0;
		// The link is made after the copy above, so second keeps a null next and ends the chain.
		// The class ids 0 and 1 pick the answers -1 and "shot", and the latter can only come from
		// the second instance.
		RCU_INIT_POINTER(first.next, &second);
		answer_script[0] = -1;
		answer_script[1] = TC_ACT_SHOT;
		struct tcf_result res = {};
		rcu_read_lock_bh();
		KTEST_EXPECT_EQ(t, tc_classify(skb, &first, &res, false), TC_ACT_SHOT);
		rcu_read_unlock_bh();
	}

	/* The action loop: pipe goes on, repeat runs again, anything else ends it. */
	static struct tc_action_ops scripted_ops = {};
	scripted_ops.act = scripted_act;
	static const struct {
		const char *name;
		int verdicts[3];
		int n;
		// calls is how many actions ran. It is what proves that "ok first" ended there: the second
		// action would have answered "shot", yet only 1 call is expected.
		int expect, calls;
	} lists[] = {
		{ "pipe, pipe, shot", { TC_ACT_PIPE, TC_ACT_PIPE, TC_ACT_SHOT }, 3, TC_ACT_SHOT, 3 },
		{ "ok first", { TC_ACT_OK, TC_ACT_SHOT, 0 }, 2, TC_ACT_OK, 1 },
		{ "pipe to the end", { TC_ACT_PIPE, TC_ACT_PIPE, 0 }, 2, TC_ACT_PIPE, 2 },
		{ "no actions", { 0, 0, 0 }, 0, TC_ACT_UNSPEC, 0 },
		{ "other values pass", { 42, 0, 0 }, 1, 42, 1 },
	};
	for (const auto &c : lists) {
		struct tc_action a[3] = {};
		struct tc_action *arr[3];
		// The three actions are set up for each row, even those beyond n. An action that ran past
		// the list's length would therefore still be counted.
		for (int i = 0; i < 3; i++) {
			a[i].ops = &scripted_ops;
			a[i].tcfa_index = (u32)i;
			answer_script[i] = c.verdicts[i];
			arr[i] = &a[i];
		}
		answer_calls = 0;
		struct tcf_result res = {};
		KTEST_CASE_EQ(t, c.name, tcf_action_exec(skb, arr, c.n, &res), c.expect);
		KTEST_CASE_EQ(t, c.name, answer_calls, c.calls);
	}
	/* A packet marked to skip classification: OK, nothing runs, the mark is gone. */
	{
		struct tc_action a = {};
		a.ops = &scripted_ops;
		struct tc_action *arr[1] = { &a };
		answer_script[0] = TC_ACT_SHOT;
		answer_calls = 0;
		skb->tc_verd |= TC_NCLS;
		struct tcf_result res = {};
		KTEST_EXPECT_EQ(t, tcf_action_exec(skb, arr, 1, &res), TC_ACT_OK);
		KTEST_EXPECT_EQ(t, answer_calls, 0);
		KTEST_EXPECT_EQ(t, skb->tc_verd & TC_NCLS, 0);
	}
	kfree_skb(skb);
}

int new_actions(const int *positions, int n, u16 flags = 0)
{
	// Sends one ktverdict action per entry, with the entry as its position in the action list and
	// no index, so each new instance gets an automatic one. The list is read from position 1 up to
	// the first gap: positions 1, 2 and 4 make two actions.
	TcRequest r(RTM_NEWACTION, flags);
	r.begin(TCA_ACT_TAB);
	for (int i = 0; i < n; i++) {
		r.begin((u16)positions[i]);
		r.put_str(TCA_ACT_KIND, "ktverdict");
		r.begin(TCA_ACT_OPTIONS);
		r.put_u32(KTV_VERDICT, TC_ACT_PIPE);
		r.end();
		r.end();
	}
	r.end();
	return r.send();
}

int table_size(struct tcf_hashinfo *h)
{
	int n = 0;
	struct tc_action *a;

	// hmask is the highest bucket number, so the loop includes it; stopping one short would leave
	// out a bucket.
	for (unsigned int i = 0; i <= h->hmask; i++)
		hlist_for_each_entry(a, &h->htab[i], tcfa_head)
			n++;
	return n;
}

int action_request(u16 type, u16 flags, const char *kind, u32 index)
{
	TcRequest r(type, flags);
	r.begin(TCA_ACT_TAB);
	r.begin(1);
	// A null kind and index 0 leave their attributes out altogether. The rows "flush without a
	// kind" and "get without an index" depend on that.
	if (kind)
		r.put_str(TCA_ACT_KIND, kind);
	if (index)
		r.put_u32(TCA_ACT_INDEX, index);
	r.end();
	r.end();
	return r.send();
}

void action_tables_and_requests(struct ktest *t)
{
	TestKinds kinds;
	KTEST_ASSERT(t, kinds.ok());
	// The table was allocated when the kinds were registered and belongs to that registration, so
	// h must not be used after kinds goes out of scope.
	struct tcf_hashinfo *h = ktv_tn(&init_net)->hinfo;

	/* Positions 1, 2 and 4: only the first two are made. */
	static const int gap[] = { 1, 2, 4 };
	KTEST_EXPECT_EQ(t, new_actions(gap, 3), 0);
	KTEST_EXPECT_EQ(t, table_size(h), 2);
	struct tc_action *a = nullptr;
	KTEST_EXPECT(t, tcf_hash_search(ktv_tn(&init_net), &a, 1) && tcf_hash_search(ktv_tn(&init_net), &a, 2));

	// The rows run in order on one table and left is its size after each, so a refused request
	// must not change it. An unknown kind gets different answers: -EINVAL when an action is looked
	// up, -ENOENT when one is to be created.
	static const struct {
		const char *name;
		u16 type, flags;
		const char *kind;
		u32 index;
		int expect;
		int left; /* instances in the table afterwards */
	} cases[] = {
		{ "get by index", RTM_GETACTION, 0, "ktverdict", 2, 0, 2 },
		{ "get of a missing index", RTM_GETACTION, 0, "ktverdict", 99, -ENOENT, 2 },
		{ "get without an index", RTM_GETACTION, 0, "ktverdict", 0, -EINVAL, 2 },
		{ "get of an unknown kind", RTM_GETACTION, 0, "nosuchact", 1, -EINVAL, 2 },
		{ "new of an unknown kind", RTM_NEWACTION, 0, "nosuchact", 0, -ENOENT, 2 },
		{ "delete index 1", RTM_DELACTION, 0, "ktverdict", 1, 0, 1 },
		{ "delete it again", RTM_DELACTION, 0, "ktverdict", 1, -ENOENT, 1 },
		{ "flush without a kind", RTM_DELACTION, NLM_F_ROOT, nullptr, 0, -EINVAL, 1 },
		{ "flush", RTM_DELACTION, NLM_F_ROOT, "ktverdict", 0, 0, 0 },
		{ "flush of an empty table", RTM_DELACTION, NLM_F_ROOT, "ktverdict", 0, 0, 0 },
	};
	for (const auto &c : cases) {
		int err = c.type == RTM_NEWACTION ? ([&] {
			TcRequest r(RTM_NEWACTION, 0);
			r.begin(TCA_ACT_TAB);
			r.begin(1);
			r.put_str(TCA_ACT_KIND, c.kind);
			r.end();
			r.end();
			return r.send();
		})()
						  : action_request(c.type, c.flags, c.kind, c.index);
		KTEST_CASE_EQ(t, c.name, err, c.expect);
		KTEST_CASE_EQ(t, c.name, table_size(h), c.left);
	}
	{
		TcRequest r(RTM_NEWACTION, 0);
		KTEST_EXPECT_EQ(t, r.send(), -EINVAL); /* no TCA_ACT_TAB */
	}

	/* Automatic indexes go on after the last one and skip 0 at the wrap. */
	h->index = 0;
	static const int one[] = { 1 };
	KTEST_EXPECT_EQ(t, new_actions(one, 1), 0);
	KTEST_EXPECT_EQ(t, new_actions(one, 1), 0);
	// The counter holds the index given out last: two creations from 0 gave 1 and 2, the next one
	// gives 3.
	KTEST_EXPECT_EQ(t, h->index, 2u);
	KTEST_EXPECT_EQ(t, new_actions(one, 1), 0);
	KTEST_EXPECT_EQ(t, h->index, 3u);
	// One more step would wrap to 0, which is reserved for "choose one", so 1 is the next
	// candidate. Indexes 1, 2 and 3 are in use at this point; deleting 1 first is what lets the
	// new action get it.
	h->index = 0xFFFFFFFFu;
	KTEST_EXPECT_EQ(t, action_request(RTM_DELACTION, 0, "ktverdict", 1), 0);
	KTEST_EXPECT_EQ(t, new_actions(one, 1), 0);
	KTEST_EXPECT_EQ(t, h->index, 1u);
	KTEST_EXPECT_EQ(t, action_request(RTM_DELACTION, NLM_F_ROOT, "ktverdict", 0), 0);
	KTEST_EXPECT_EQ(t, table_size(h), 0);

	/* Registration: the operations are required; a type number or a name is one type. */
	static struct tc_action_ops dup = ktverdict_ops;
	// The copy keeps the type number of ktverdict under a new name, so it is the number alone that
	// makes it a duplicate. The pernet operations are empty, and the refusal leaves nothing to
	// undo.
	strscpy(dup.kind, "ktother", sizeof(dup.kind));
	static struct pernet_operations none = {};
	KTEST_EXPECT_EQ(t, tcf_register_action(&dup, &none), -EEXIST);
	static struct tc_action_ops partial = {};
	strscpy(partial.kind, "ktpartial", sizeof(partial.kind));
	// Only act is set. Without dump, lookup, init and walk the type could not be served, and
	// registration refuses it.
	partial.act = ktv_act;
	KTEST_EXPECT_EQ(t, tcf_register_action(&partial, &none), -EINVAL);
}

/* A request naming ktverdict actions by index, one per position 1, 2, ...; new ones answer pipe. */
int indexed_actions(u16 type, const u32 *indexes, int n)
{
	TcRequest r(type, 0);
	r.begin(TCA_ACT_TAB);
	for (int i = 0; i < n; i++) {
		r.begin((u16)(i + 1));
		r.put_str(TCA_ACT_KIND, "ktverdict");
		// A new action carries its index among the kind's own options, where ktv_init() reads it.
		// For get and delete the index stands beside the kind, because the instance is looked up
		// before any options are parsed.
		if (type == RTM_NEWACTION) {
			r.begin(TCA_ACT_OPTIONS);
			r.put_u32(KTV_VERDICT, TC_ACT_PIPE);
			r.put_u32(KTV_INDEX, indexes[i]);
			r.end();
		} else {
			r.put_u32(TCA_ACT_INDEX, indexes[i]);
		}
		r.end();
	}
	r.end();
	return r.send();
}

void actions_named_twice_in_one_request(struct ktest *t)
{
	TestKinds kinds;
	KTEST_ASSERT(t, kinds.ok());
	struct tcf_hashinfo *h = ktv_tn(&init_net)->hinfo;
	struct tc_action *a = nullptr;
	static const u32 twice[] = { 5, 5 };
	static const u32 once[] = { 5 };

	/* One list cannot hold an instance twice: creating with it twice is refused, nothing is kept. */
	KTEST_EXPECT_EQ(t, indexed_actions(RTM_NEWACTION, twice, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, table_size(h), 0);

	// Created by a request and not by a filter, the instance starts with one reference and no
	// bind.
	KTEST_EXPECT_EQ(t, indexed_actions(RTM_NEWACTION, once, 1), 0);
	KTEST_ASSERT(t, tcf_hash_search(ktv_tn(&init_net), &a, 5));
	KTEST_EXPECT_EQ(t, a->tcfa_refcnt, 1);
	/* Naming the existing one twice gives back what the second position took. */
	KTEST_EXPECT_EQ(t, indexed_actions(RTM_NEWACTION, twice, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, table_size(h), 1);
	// Each of the two positions took a reference on the same instance, and the refusal has to give
	// back both. A count left above 1 would keep the instance alive after the delete at the end of
	// the case.
	KTEST_EXPECT_EQ(t, a->tcfa_refcnt, 1);
	KTEST_EXPECT_EQ(t, a->tcfa_bindcnt, 0);

	/* A get reports it once; a delete releases it once. */
	KTEST_EXPECT_EQ(t, indexed_actions(RTM_GETACTION, twice, 2), 0);
	KTEST_EXPECT_EQ(t, a->tcfa_refcnt, 1);
	KTEST_EXPECT_EQ(t, indexed_actions(RTM_DELACTION, twice, 2), 0);
	KTEST_EXPECT_EQ(t, table_size(h), 0);
}

/* A table dump split over messages: each part resumes after the instances that went out. */
void action_dumps_resume_after_a_full_message(struct ktest *t)
{
	TestKinds kinds;
	KTEST_ASSERT(t, kinds.ok());
	struct tc_action_net *tn = ktv_tn(&init_net);
	static const int one[] = { 1 };

	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, new_actions(one, 1), 0);
	KTEST_ASSERT(t, table_size(tn->hinfo) == 3);

	/* Dumps of the routing netlink socket run under the rtnl lock. */
	auto walk = [&](struct sk_buff *skb, struct netlink_callback *cb) {
		// Calls the walker as a dump would. cb carries the position from one call to the next, and
		// the return value is the number of instances written.
		rtnl_lock();
		int n = tcf_generic_walker(tn, skb, cb, RTM_GETACTION, tn->ops);
		rtnl_unlock();
		return n;
	};
	struct netlink_callback cb = {};
	struct sk_buff *big = alloc_skb(4096, GFP_KERNEL);
	KTEST_ASSERT(t, big);
	KTEST_EXPECT_EQ(t, walk(big, &cb), 3);
	// The three instances have the same kind and the same attributes, so each takes a third of the
	// message. The sizes of the short messages below are computed from this.
	int each = (int)big->len / 3;
	kfree_skb(big);

	/*
	 * Room for two instances and two bytes: the third one's nest does not
	 * fit, and the next part must start with it.
	 */
	static const struct {
		const char *name;
		// A nest header takes 4 bytes. With 2 spare bytes the third nest cannot even be opened;
		// with 8 it is opened and its contents do not fit, so the walker has to take it out again.
		int spare; /* bytes left after two instances */
	} cases[] = {
		{ "no room for a nest header", 2 },
		{ "a nest header but not its dump", 8 },
	};
	for (const auto &c : cases) {
		cb = {};
		struct sk_buff *part = alloc_skb(4096, GFP_KERNEL);
		KTEST_ASSERT(t, part);
		// Uses up the tail room except for two instances and the spare bytes. The filler's
		// contents do not matter, as the message is only measured and then freed.
		skb_put(part, skb_tailroom(part) - (2 * each + c.spare));
		KTEST_CASE_EQ(t, c.name, walk(part, &cb), 2);
		// The position to resume from counts the instances that went out. If the third were
		// counted as well, the next part would skip it.
		KTEST_CASE_EQ(t, c.name, cb.args[0], 2);
		kfree_skb(part);
		struct sk_buff *rest = alloc_skb(4096, GFP_KERNEL);
		KTEST_ASSERT(t, rest);
		// The same cb in a fresh message: exactly one instance is left, and its length shows that
		// it was written whole.
		KTEST_CASE_EQ(t, c.name, walk(rest, &cb), 1);
		KTEST_CASE_EQ(t, c.name, (int)rest->len, each);
		kfree_skb(rest);
	}
	KTEST_EXPECT_EQ(t, action_request(RTM_DELACTION, NLM_F_ROOT, "ktverdict", 0), 0);
}

void mq_children_and_classes(struct ktest *t)
{
	TestKinds kinds;
	KTEST_ASSERT(t, kinds.ok());
	/* Queues 0-3 get the default type, set to pfifo for the case; 4-7 get pfifo_fast. */
	char old_default[16];
	qdisc_get_default(old_default, sizeof(old_default));
	KTEST_EXPECT_EQ(t, qdisc_set_default("nosuchq"), -ENOENT);
	KTEST_ASSERT(t, qdisc_set_default("pfifo") == 0);
	struct net_device *dev = new_dev(8, 4);
	// Put back as soon as the device is open, and before the check of dev, so a failed case does
	// not leave pfifo as the system's default. By then the children have been created with it.
	qdisc_set_default(old_default);
	KTEST_ASSERT(t, dev);

	struct Qdisc *root = dev->qdisc;
	KTEST_ASSERT(t, !strcmp(root->ops->id, "mq"));
	KTEST_EXPECT(t, root->flags & TCQ_F_MQROOT);
	int indexed = 0;
	// Counts the disciplines that can be looked up on the device. The expected number is that of
	// the queues in use, 4, not that of the 8 allocated.
	for (auto &b : dev->qdisc_hash) {
		struct Qdisc *q;
		hlist_for_each_entry(q, &b, hash)
			indexed++;
	}
	KTEST_EXPECT_EQ(t, indexed, 4);
	for (unsigned int i = 0; i < 8; i++) {
		struct Qdisc *child = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
		KTEST_CASE_EQ(t, "child type", strcmp(child->ops->id, i < 4 ? "pfifo" : "pfifo_fast"), 0);
		KTEST_CASE_EQ(t, "child flags", child->flags & (TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT),
			      TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT);
		// The parent is the class of the queue, with minor numbers starting at 1. The major part
		// is 0, because the default mq root has no handle.
		KTEST_CASE_EQ(t, "child parent", child->parent, i + 1);
	}
	// An mq class is its queue number plus one. Minor 8 is valid although only four queues are in
	// use, while 0 and 9 name no queue and give 0.
	static const struct {
		u32 classid;
		unsigned long cl;
	} gets[] = { { 0, 0 }, { 1, 1 }, { 8, 8 }, { 9, 0 } };
	for (const auto &g : gets)
		KTEST_CASE_EQ(t, "mq get", root->ops->cl_ops->get(root, g.classid), g.cl);

	/* mq with a handle of its own: its classes are the queues. */
	KTEST_EXPECT_EQ(t, add_root(dev, 0x10000, "mq", NLM_F_CREATE | NLM_F_REPLACE), 0);
	root = dev->qdisc;
	KTEST_ASSERT(t, root->handle == 0x10000);
	static const struct {
		const char *name;
		u16 type, flags;
		u32 handle, parent;
		const char *kind;
		int expect;
	} reqs[] = {
		{ "pfifo onto queue 3", RTM_NEWQDISC, NLM_F_CREATE, 0x50000, 0x10003, "pfifo", 0 },
		{ "mq below mq", RTM_NEWQDISC, NLM_F_CREATE, 0x60000, 0x10002, "mq", -EOPNOTSUPP },
		{ "onto class 9", RTM_NEWQDISC, NLM_F_CREATE, 0x60000, 0x10009, "pfifo", -ENOENT },
		{ "get class 2", RTM_GETTCLASS, 0, 0x10002, 0x10000, nullptr, 0 },
		{ "get class 9", RTM_GETTCLASS, 0, 0x10009, 0x10000, nullptr, -ENOENT },
		{ "change class 2", RTM_NEWTCLASS, 0, 0x10002, 0x10000, nullptr, -EOPNOTSUPP },
		{ "delete class 2", RTM_DELTCLASS, 0, 0x10002, 0x10000, nullptr, -EOPNOTSUPP },
		{ "create class 12", RTM_NEWTCLASS, NLM_F_CREATE, 0x1000c, 0x10000, nullptr, -EOPNOTSUPP },
		{ "class of the wrong qdisc", RTM_GETTCLASS, 0, 0x20002, 0x10000, nullptr, -EINVAL },
		{ "filter on mq", RTM_NEWTFILTER, NLM_F_CREATE, 1, 0x10000, "ktmark", -EOPNOTSUPP },
		{ "rate estimator on mq", RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, 0x70000, TC_H_ROOT, "mq",
		  -EOPNOTSUPP },
	};
	for (const auto &c : reqs) {
		// Only the filter row needs a priority and a protocol in the info word; for the others it
		// stays 0.
		TcRequest r(c.type, c.flags, dev->ifindex, c.handle, c.parent,
			    c.type == RTM_NEWTFILTER ? TC_H_MAKE(1u << 16, ALL) : 0);
		if (c.kind)
			r.put_str(TCA_KIND, c.kind);
		// The row is recognised by its name, so renaming it in the table would drop the attribute.
		// The rate attribute is all that sets it apart from the request that replaced the root
		// above, so it alone causes the refusal.
		if (!strcmp(c.name, "rate estimator on mq")) {
			static const u8 est[2] = { 0, 0 };
			r.put(TCA_RATE, est, 2);
		}
		KTEST_CASE_EQ(t, c.name, r.send(), c.expect);
	}
	// Class 1:3 is the queue with index 2. Its child can be found by its handle and keeps the flag
	// for a single queue, like the child it replaced.
	struct Qdisc *leaf = netdev_get_tx_queue(dev, 2)->qdisc_sleeping;
	KTEST_EXPECT(t, leaf->handle == 0x50000 && !strcmp(leaf->ops->id, "pfifo"));
	KTEST_EXPECT(t, qdisc_lookup(dev, 0x50000) == leaf);
	KTEST_EXPECT(t, leaf->flags & TCQ_F_ONETXQUEUE);

	/* Traffic on queue 2 shows in the mq root's sums. */
	struct sk_buff *skb = frame(dev, 0);
	KTEST_ASSERT(t, skb);
	skb->queue_mapping = 2;
	{
		// Hands the packet straight to queue 2's discipline, so no queue selection can move it
		// elsewhere. The bottom-half read lock covers the use of txq->qdisc, as on the normal
		// transmit path.
		rcu_read_lock_bh();
		struct netdev_queue *txq = netdev_get_tx_queue(dev, 2);
		struct Qdisc *q = rcu_dereference_bh(txq->qdisc);
		KTEST_EXPECT(t, q == leaf);
		KTEST_EXPECT_EQ(t, __dev_xmit_skb(skb, q, dev, txq), NET_XMIT_SUCCESS);
		rcu_read_unlock_bh();
	}
	{
		struct sk_buff *msg = alloc_skb(256, GFP_KERNEL);
		KTEST_ASSERT(t, msg);
		RtnlGuard g;
		// mq queues nothing itself; its dump adds up the counters of its children into the root's.
		// The message is thrown away, as the case only needs the sums that are checked after it.
		root->ops->dump(root, msg);
		kfree_skb(msg);
	}
	KTEST_EXPECT_EQ(t, root->bstats.packets, 1u);
	free_dev(dev);
}

void size_rate_tables_and_class_hash(struct ktest *t)
{
	// A size table attribute laid out by hand: the nest header, then the base record and the data,
	// each with its own header. The members follow each other without gaps, so sizeof(attr) is the
	// nest's length.
	struct {
		struct nlattr nest;
		struct nlattr base_hdr;
		struct tc_sizespec base;
		struct nlattr data_hdr;
		u16 data[4];
	} attr = {};
	attr.nest.nla_type = TCA_STAB;
	attr.nest.nla_len = sizeof(attr);
	attr.base_hdr.nla_type = TCA_STAB_BASE;
	attr.base_hdr.nla_len = NLA_HDRLEN + sizeof(struct tc_sizespec);
	attr.base.cell_log = 6;
	attr.base.tsize = 4;
	attr.data_hdr.nla_type = TCA_STAB_DATA;
	attr.data_hdr.nla_len = NLA_HDRLEN + sizeof(attr.data);
	const u16 data[4] = { 100, 200, 300, 400 };
	memcpy(attr.data, data, sizeof(data));

	int err = 0;
	struct qdisc_size_table *a = qdisc_get_stab(&attr.nest, &err);
	KTEST_ASSERT(t, a);
	struct qdisc_size_table *b = qdisc_get_stab(&attr.nest, &err);
	KTEST_EXPECT(t, a == b);
	// Two requests with the same contents share one table, so both references have to be put back
	// before it goes away.
	KTEST_EXPECT_EQ(t, a->refcnt, 2);
	// The slot is the adjusted length shifted right by cell_log, here 6, so a slot covers 64
	// bytes. 100 >> 6 is 1, which gives 200. 1000 >> 6 is 15, past the four entries: 15 / 4 = 3
	// times the last entry plus entry 15 % 4 = 3 makes 1600. size_log 2 turns 200 into 800.
	static const struct {
		unsigned int len;
		int overhead, cell_align;
		u8 size_log;
		unsigned int expect;
	} lens[] = {
		{ 1000, 0, 0, 0, 400u * 3 + 400 }, /* slot 15: beyond the table */
		{ 100, 0, 0, 0, 200 },             /* slot 1 */
		{ 100, 0, 0, 2, 800 },             /* shifted by size_log */
		{ 10, 0, -64, 0, 100 },            /* below 0: slot 0 */
	};
	for (const auto &c : lens) {
		a->szopts.size_log = c.size_log;
		a->szopts.cell_align = (short)c.cell_align;
		struct sk_buff *skb = alloc_skb(c.len, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		skb_put(skb, c.len);
		__qdisc_calculate_pkt_len(skb, a);
		KTEST_CASE_EQ(t, "packet length", qdisc_skb_cb(skb)->pkt_len, c.expect);
		kfree_skb(skb);
	}
	a->szopts.size_log = 0;
	a->szopts.cell_align = 0;
	qdisc_put_stab(b);
	qdisc_put_stab(a);

	/* Data that does not match tsize, and a missing base. */
	attr.base.tsize = 5;
	KTEST_EXPECT(t, qdisc_get_stab(&attr.nest, &err) == nullptr && err == -EINVAL);
	attr.base_hdr.nla_type = 5;
	KTEST_EXPECT(t, qdisc_get_stab(&attr.nest, &err) == nullptr && err == -EINVAL);

	/* Rate tables: exactly 1024 bytes, shared by content. */
	static struct {
		struct nlattr hdr;
		u32 data[256];
	} rt;
	rt.hdr.nla_type = 1;
	rt.hdr.nla_len = NLA_HDRLEN + 1024;
	for (int i = 0; i < 256; i++)
		rt.data[i] = (u32)(i + 1) * 10;
	struct tc_ratespec spec = {};
	spec.rate = 125000;
	spec.cell_log = 3;
	{
		RtnlGuard g;
		struct qdisc_rate_table *r1 = qdisc_get_rtab(&spec, &rt.hdr);
		KTEST_ASSERT(t, r1);
		KTEST_EXPECT_EQ(t, spec.linklayer, TC_LINKLAYER_ETHERNET);
		// The first call filled in the link layer it detected. Set back to 0, the specification is
		// again the one the first table was made from, and the second call finds that table.
		spec.linklayer = 0;
		struct qdisc_rate_table *r2 = qdisc_get_rtab(&spec, &rt.hdr);
		KTEST_EXPECT(t, r1 == r2 && r1->refcnt == 2);
		rt.hdr.nla_len = NLA_HDRLEN + 1020;
		KTEST_EXPECT(t, qdisc_get_rtab(&spec, &rt.hdr) == nullptr);
		rt.hdr.nla_len = NLA_HDRLEN + 1024;
		qdisc_put_rtab(r2);
		qdisc_put_rtab(r1);
		// Putting back a null table is accepted, so callers need not test for it.
		qdisc_put_rtab(nullptr);
	}

	/* Precomputed rates: the time of len bytes is (len * mult) >> shift. */
	static const struct {
		u32 rate;
		u64 rate64;
		u32 mult;
		u8 shift;
		unsigned int len;
		u64 ns;
	} rates[] = {
		{ 0, 0, 1, 0, 0, 0 },
		{ 125000000, 0, 0, 0, 1500, 12000 }, /* 1 Gbit/s */
		{ 1000, 125000000, 0, 0, 1500, 12000 },
	};
	for (const auto &c : rates) {
		struct tc_ratespec conf = {};
		conf.rate = c.rate;
		struct psched_ratecfg r;
		psched_ratecfg_precompute(&r, &conf, c.rate64);
		if (c.mult)
			KTEST_CASE_EQ(t, "rate 0", r.mult == c.mult && r.shift == c.shift, true);
		else
			KTEST_CASE_EQ(t, "time of 1500 bytes", ((u64)c.len * r.mult) >> r.shift, c.ns);
	}

	/* The class hash doubles past three quarters and finds every class. */
	struct Qdisc_class_hash h;
	KTEST_ASSERT(t, qdisc_class_hash_init(&h) == 0);
	KTEST_EXPECT_EQ(t, h.hashsize, 4u);
	static struct Qdisc_class_common cls[13];
	struct net_device *dev = new_dev(1, 1);
	KTEST_ASSERT(t, dev);
	for (int i = 0; i < 13; i++) {
		// The minor numbers go up in steps of 37 from 1 to 445, so they spread over the buckets,
		// and 2, which is looked up later, is not among them.
		cls[i].classid = TC_H_MAKE(0x10000u, (u32)(i * 37 + 1));
		qdisc_class_hash_insert(&h, &cls[i]);
		qdisc_class_hash_grow(dev->qdisc, &h);
	}
	// Starting from 4, the table doubles when the elements exceed three quarters of its size: to 8
	// at the 4th class, to 16 at the 7th and to 32 at the 13th.
	KTEST_EXPECT_EQ(t, h.hashsize, 32u);
	KTEST_EXPECT_EQ(t, h.hashelems, 13u);
	bool all = true;
	for (auto &c : cls)
		all = all && qdisc_class_find(&h, c.classid) == &c;
	KTEST_EXPECT(t, all);
	KTEST_EXPECT(t, qdisc_class_find(&h, 0x10002) == nullptr);
	qdisc_class_hash_remove(&h, &cls[0]);
	KTEST_EXPECT(t, qdisc_class_find(&h, cls[0].classid) == nullptr);
	qdisc_class_hash_destroy(&h);
	free_dev(dev);
}


/* ---- extended matches, with a kind of the test's own ---- */

constexpr u16 KT_EM_KIND = 0x7e;
int em_calls;

/* A simple term: its value is its answer. */
int kt_em_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *)
{
	em_calls++;
	// For a term marked simple, data holds the value itself. In the parsed kind below it is the
	// address of a copy and has to be followed.
	return m->data != 0;
}

constinit struct tcf_ematch_ops kt_em_ops = {
	.kind = KT_EM_KIND,
	.match = kt_em_match,
};

/* A kind that parses its payload into a copy of its own (freed by the framework). */
constexpr u16 KT_EM_PARSED = 0x7f;

int kt_em_parse(struct net *, void *data, int len, struct tcf_ematch *m)
{
	void *copy = kmemdup(data, (size_t)len, GFP_KERNEL);

	if (!copy)
		return -ENOMEM;
	m->data = (unsigned long)copy;
	return 0;
}

int kt_em_parsed_match(struct sk_buff *, struct tcf_ematch *m, struct tcf_pkt_info *)
{
	em_calls++;
	return *(const u32 *)m->data != 0;
}

constinit struct tcf_ematch_ops kt_em_parsed_ops = {
	.kind = KT_EM_PARSED,
	.datalen = 4,
	.change = kt_em_parse,
	.match = kt_em_parsed_match,
};

struct EmTerm {
	u16 kind;
	// The relation to the next term together with the marks for simple and inverted. A term
	// without a relation ends its list.
	u16 flags;
	u32 value;   /* the simple value, or a container's target */
	int paylen;  /* bytes of payload: 4, or fewer to cut it */
};

/* Builds the tree attribute of terms and validates it into tree: the result. */
int em_build(struct tcf_proto *tp, u16 nmatches, const EmTerm *terms, int n, struct tcf_ematch_tree *tree)
{
	// Used only to lay out attributes; this request is not sent. top is taken before begin()
	// because the nest will start exactly at the present end of the message.
	TcRequest r(RTM_NEWTFILTER, 0, 0, 0, 0);
	auto *top = (struct nlattr *)(r.buf + r.h.nlmsg_len);
	r.begin(1);
	struct tcf_ematch_tree_hdr hdr = { nmatches, 0 };
	r.put(TCA_EMATCH_TREE_HDR, &hdr, sizeof(hdr));
	r.begin(TCA_EMATCH_TREE_LIST);
	for (int i = 0; i < n; i++) {
		struct {
			struct tcf_ematch_hdr h;
			u32 v;
		} term = { { 0, terms[i].kind, terms[i].flags, 0 }, terms[i].value };
		// Header and value go out as one piece. With paylen below 4 the attribute ends inside the
		// value, which is how the row with the short payload is made.
		r.put((u16)(i + 1), &term, (int)sizeof(term.h) + terms[i].paylen);
	}
	r.end();
	r.end();
	return tcf_em_tree_validate(tp, top, tree);
}

void extended_match_trees(struct ktest *t)
{
	struct net_device *dev = new_dev(1, 1);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, tcf_em_register(&kt_em_ops) == 0);
	KTEST_EXPECT_EQ(t, tcf_em_register(&kt_em_ops), -EEXIST);
	KTEST_ASSERT(t, tcf_em_register(&kt_em_parsed_ops) == 0);
	struct tcf_proto tp = {};
	tp.q = dev->qdisc;
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, skb);

	constexpr u16 S = TCF_EM_SIMPLE, AND = TCF_EM_REL_AND, OR = TCF_EM_REL_OR, INV = TCF_EM_INVERT;
	constexpr u16 K = KT_EM_KIND, C = TCF_EM_CONTAINER, P = KT_EM_PARSED;
	static const struct {
		const char *name;
		u16 nmatches;
		EmTerm terms[5];
		int n;
		// A container names the term its inner list starts at, and that must lie behind the
		// container. Term 2 pointing to 2 or to 1 is refused, pointing to 3 is accepted. This
		// rules out loops during evaluation.
		int valid;     /* what validation answers */
		int result;    /* the tree's answer when valid */
		// Shows where evaluation stopped early. In "container first", term 0 opens the list at
		// term 2: 1 AND 0 is false, so the outer AND is decided after 2 matches and term 1 is not
		// run. Inverted and with OR, the same inner result is true and again decides after 2.
		int calls;     /* matches evaluated */
	} cases[] = {
		{ "A false AND B", 2, { { K, S | AND, 0, 4 }, { K, S, 1, 4 } }, 2, 0, 0, 1 },
		{ "A true AND B", 2, { { K, S | AND, 1, 4 }, { K, S, 0, 4 } }, 2, 0, 0, 2 },
		{ "A true AND B true", 2, { { K, S | AND, 1, 4 }, { K, S, 1, 4 } }, 2, 0, 1, 2 },
		{ "inverted A OR B", 2, { { K, S | OR | INV, 0, 4 }, { K, S, 0, 4 } }, 2, 0, 1, 1 },
		{ "container first", 4, { { C, AND, 2, 4 }, { K, S, 1, 4 }, { K, S | AND, 1, 4 }, { K, S, 0, 4 } },
		  4, 0, 0, 2 },
		{ "inverted container OR", 4,
		  { { C, OR | INV, 2, 4 }, { K, S, 1, 4 }, { K, S | AND, 1, 4 }, { K, S, 0, 4 } }, 4, 0, 1, 2 },
		{ "three claimed, two given", 3, { { K, S | AND, 1, 4 }, { K, S, 1, 4 } }, 2, -EINVAL, 0, 0 },
		{ "container to itself", 4, { { K, S | AND, 1, 4 }, { K, S | AND, 1, 4 }, { C, AND, 2, 4 }, { K, S, 1, 4 } },
		  4, -EINVAL, 0, 0 },
		{ "container backwards", 4,
		  { { K, S | AND, 1, 4 }, { K, S | AND, 1, 4 }, { C, AND, 1, 4 }, { K, S, 1, 4 } }, 4, -EINVAL, 0, 0 },
		{ "container forwards", 4,
		  { { K, S | AND, 1, 4 }, { K, S | AND, 1, 4 }, { C, TCF_EM_REL_END, 3, 4 }, { K, S, 1, 4 } }, 4, 0, 1,
		  3 },
		{ "short simple payload", 1, { { K, S, 1, 2 } }, 1, -EINVAL, 0, 0 },
		{ "relation 3", 2, { { K, S | 3, 1, 4 }, { K, S, 1, 4 } }, 2, -EINVAL, 0, 0 },
		{ "unknown kind", 1, { { 0x7d, S, 1, 4 } }, 1, -ENOENT, 0, 0 },
		{ "parsed kind", 2, { { P, AND, 1, 4 }, { P, 0, 0, 4 } }, 2, 0, 0, 2 },
		/* Simple, its parsed copy would be dumped as a pointer's low half and never freed. */
		{ "parsed kind marked simple", 2, { { K, S | AND, 1, 4 }, { P, S, 1, 4 } }, 2, -EINVAL, 0, 0 },
	};
	for (const auto &c : cases) {
		struct tcf_ematch_tree tree;
		int err;
		{
			RtnlGuard g;
			err = em_build(&tp, c.nmatches, c.terms, c.n, &tree);
		}
		KTEST_CASE_EQ(t, c.name, err, c.valid);
		if (err) {
			// The tree was not initialised before the call, so the null pointer shows that
			// validation cleared it itself and leaves nothing to destroy.
			KTEST_CASE_EQ(t, c.name, tree.matches == nullptr, true);
			continue;
		}
		em_calls = 0;
		KTEST_CASE_EQ(t, c.name, tcf_em_tree_match(skb, &tree, nullptr), c.result);
		KTEST_CASE_EQ(t, c.name, em_calls, c.calls);
		/* Dumped and read back, it answers the same. */
		struct sk_buff *msg = alloc_skb(1024, GFP_KERNEL);
		KTEST_ASSERT(t, msg);
		KTEST_CASE_EQ(t, c.name, tcf_em_tree_dump(msg, &tree, 1), 0);
		struct tcf_ematch_tree again;
		{
			RtnlGuard g;
			// The dump was written with type 1 into an empty message, so its nest is the first
			// thing in the data, in the same form em_build() makes.
			KTEST_CASE_EQ(t, c.name, tcf_em_tree_validate(&tp, (struct nlattr *)msg->data, &again), 0);
		}
		KTEST_CASE_EQ(t, c.name, tcf_em_tree_match(skb, &again, nullptr), c.result);
		tcf_em_tree_destroy(&again);
		kfree_skb(msg);
		tcf_em_tree_destroy(&tree);
	}

	/* 33 nested containers overflow the evaluation stack. */
	{
		struct tcf_ematch_tree tree = {};
		static struct tcf_ematch terms[34];
		for (int i = 0; i < 33; i++) {
			terms[i] = {};
			// A term without ops is a container and its data the index of the term it opens: 0
			// opens 1, and so on until 32 opens 33, a simple term that is true. The array is given
			// to the matcher directly, without validation.
			terms[i].data = (unsigned long)(i + 1);
		}
		terms[33] = {};
		terms[33].ops = &kt_em_ops;
		terms[33].flags = TCF_EM_SIMPLE;
		terms[33].data = 1;
		tree.hdr.nmatches = 34;
		tree.matches = terms;
		KTEST_EXPECT_EQ(t, tcf_em_tree_match(skb, &tree, nullptr), -1);
		tree.hdr.nmatches = 0;
		struct tcf_ematch_tree empty = {};
		// A tree without terms sets no condition, so it matches.
		KTEST_EXPECT_EQ(t, tcf_em_tree_match(skb, &empty, nullptr), 1);
	}
	tcf_em_unregister(&kt_em_parsed_ops);
	tcf_em_unregister(&kt_em_ops);
	kfree_skb(skb);
	free_dev(dev);
}


/* ---- the network priority and class-id groups ---- */

/* What "ktpeek" saw of the frames of ethertypes 0x88b6-0x88b9. */
struct Peek {
	bool seen;
	u32 priority;
	u32 classid;
};
Peek peeked[4];

int ktpeek_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	// The protocol is in network order, and on a little-endian machine the two bytes have to be
	// swapped: 0x88b6 is read as 0xb688 and becomes 0x88b6 again.
	unsigned int type = ((unsigned int)(skb->protocol & 0xff) << 8) | (skb->protocol >> 8);

	// The class id comes from the sending socket, so a frame without one is not recorded. Each
	// ethertype has its own slot, and a later frame of the same type overwrites an earlier one.
	if (type >= 0x88b6 && type <= 0x88b9 && skb->sk) {
		Peek &p = peeked[type - 0x88b6];
		p.seen = true;
		p.priority = skb->priority;
		p.classid = sock_cgroup_classid(&skb->sk->sk_cgrp_data);
	}
	sch->qstats.drops++;
	skb->next = *to_free;
	*to_free = skb;
	// The sender is told the packet was accepted although it goes to the list of packets to free,
	// so sending does not fail for the program under test.
	return NET_XMIT_SUCCESS;
}

constinit struct Qdisc_ops ktpeek_ops = {
	.id = "ktpeek",
	.enqueue = ktpeek_enqueue,
	.peek = kt_peek_none,
};

void net_prio_and_cls_tag_sockets(struct ktest *t)
{
	/*
	 * The socket word: a group pointer reads prioidx 1 and classid 0. The
	 * pointer rows (0x1000) name the root group, whose reference a word
	 * replaced by data gives back without effect.
	 */
	static const struct {
		const char *name;
		// The 64-bit word in its data form has a mark in bit 0, the priority index in bits 16 to
		// 31 and the class id in the upper half. The last row's word thus holds index 3 and class
		// id 7; writing class id 8 must leave the 3 alone.
		u64 before;
		int field; /* 0: classid, 1: prioidx */
		u32 value;
		u16 prioidx;
		u32 classid;
		bool data;
	} words[] = {
		{ "pointer form", 0x1000, 0, 0, 1, 0, false },
		{ "class id 0 into a pointer", 0x1000, 0, 0, 1, 0, false },
		{ "class id into a pointer", 0x1000, 0, 5, 0, 5, true },
		{ "prioidx into a pointer", 0x1000, 1, 9, 9, 0, true },
		{ "class id into data", 0x0000000700030001ull, 0, 8, 3, 8, true },
	};
	for (const auto &w : words) {
		struct sock_cgroup_data d;
		d.val = w.before == 0x1000 ? reinterpret_cast<u64>(&cgrp_dfl_root.cgrp) : w.before;
		// The first row is only read. In the second, the value written is the one the pointer form
		// already reads as, so the word must stay a pointer; a different value turns it into data,
		// with the other field starting from 0.
		if (strcmp(w.name, "pointer form")) {
			if (w.field == 0)
				sock_cgroup_set_classid(&d, w.value);
			else
				sock_cgroup_set_prioidx(&d, (u16)w.value);
		}
		KTEST_CASE_EQ(t, w.name, sock_cgroup_prioidx(&d), w.prioidx);
		KTEST_CASE_EQ(t, w.name, sock_cgroup_classid(&d), w.classid);
		KTEST_CASE_EQ(t, w.name, (d.is_data & 1) != 0, w.data);
	}

	KTEST_ASSERT(t, register_qdisc(&ktpeek_ops) == 0);
	// The records are cleared before the program runs and read after it has ended, with ktpeek
	// registered in between.
	memset(peeked, 0, sizeof(peeked));
	static const char *const lines[] = {
		"netprio_cls: files", "netprio_cls: frames of a group's sockets", "netprio_cls: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "netprio_cls", nullptr, lines });
	unregister_qdisc(&ktpeek_ops);

	/* The sockets of the moved program carry the group's class id and get its priority on lo. */
	static const struct {
		const char *name;
		u32 priority, classid;
	} frames[] = {
		{ "socket opened before the move", 6, 0x10001 },
		{ "socket opened after the move", 6, 0x10001 },
		{ "socket with its own priority", 3, 0x10001 },
		/* A received socket takes the receiver's group, not its opener's. */
		{ "socket passed from the root group", 6, 0x10001 },
	};
	for (int i = 0; i < 4; i++) {
		// Row i belongs to ethertype 0x88b6 + i, the order in which ktpeek_enqueue() fills its
		// slots.
		KTEST_CASE_EQ(t, frames[i].name, peeked[i].seen, true);
		KTEST_CASE_EQ(t, frames[i].name, peeked[i].priority, frames[i].priority);
		KTEST_CASE_EQ(t, frames[i].name, peeked[i].classid, frames[i].classid);
	}
}

void user_program_tc_qdisc(struct ktest *t)
{
	static const char *const lines[] = {
		"tc_qdisc: default, pfifo, blackhole, delete", "tc_qdisc: malformed requests",
		"tc_qdisc: /proc/net/psched", "tc_qdisc: passed", nullptr,
	};
	ktest_uprog::check_run(t, { "tc_qdisc", nullptr, lines });
}


/* ---- rate estimators and statistics dumps ---- */

struct EstAttr {
	struct nlattr hdr;
	struct tc_estimator parm;
	u8 pad[2];
};

struct nlattr *est_attr(EstAttr *a, int interval, int ewma_log, int payload = 2)
{
	memset(a, 0, sizeof(*a));
	// The length is set by the caller's payload and not by the record, so a request can claim to
	// be too short. The full record is 2 bytes, and a payload of 1 must be refused.
	a->hdr.nla_len = (u16)(NLA_HDRLEN + payload);
	a->hdr.nla_type = TCA_RATE;
	// The interval is a power of two in seconds: -1 is half a second, 3 is eight seconds. Values
	// from -2 to 3 are accepted, and the first two rows of bad lie just outside on either side.
	a->parm.interval = (signed char)interval;
	a->parm.ewma_log = (unsigned char)ewma_log;
	return &a->hdr;
}

/* Polls every 5 ms for up to three seconds. */
template <typename F> bool poll_until(F cond)
{
	for (int i = 0; i < 600; i++) {
		if (cond())
			return true;
		msleep(5);
	}
	return cond();
}

bool est_active(const struct gnet_stats_basic_packed *b, const struct gnet_stats_rate_est64 *r)
{
	RtnlGuard g;
	return gen_estimator_active(b, r);
}

/*
 * The timer's averages: a half-second interval makes a byte difference d
 * into 2d a second; a packet counter that wraps still gives the right rate;
 * a replacement starts from the published rate and, with weight 1/2, halves
 * it each run without traffic; removal stops the updates.
 */
void rate_estimators(struct ktest *t)
{
	static struct gnet_stats_basic_packed b;
	static struct gnet_stats_rate_est64 r;
	static DEFINE_SPINLOCK(lock);
	EstAttr a;

	static const struct {
		int interval, ewma_log, payload;
	} bad[] = { { 4, 0, 2 }, { -3, 0, 2 }, { 0, 0, 1 } };
	for (const auto &c : bad) {
		KTEST_CASE_EQ(t, "bad parameters",
			      gen_new_estimator(&b, nullptr, &r, &lock, nullptr, est_attr(&a, c.interval, c.ewma_log,
											 c.payload)),
			      -EINVAL);
		KTEST_EXPECT(t, !est_active(&b, &r));
	}

	b = {};
	// Set before the estimator is created, as that takes the present counters as its starting
	// point. From 0xfffffff0 to 0x10 the 32-bit difference is 32, which at two intervals a second
	// gives 64 packets; 1000 bytes give 2000.
	b.packets = 0xfffffff0U;
	r = {};
	KTEST_ASSERT(t, gen_new_estimator(&b, nullptr, &r, &lock, nullptr, est_attr(&a, -1, 0)) == 0);
	KTEST_EXPECT(t, est_active(&b, &r));
	spin_lock_bh(&lock);
	b.bytes = 1000;
	b.packets = 0x10; /* 32 packets, across the wrap */
	spin_unlock_bh(&lock);
	KTEST_EXPECT(t, poll_until([] { return READ_ONCE(r.bps) != 0; }));
	// With ewma_log 0 a run's own result replaces the average, so the next run without traffic
	// would bring it back to 0. Both rates are therefore read as soon as the first one appears.
	KTEST_EXPECT_EQ(t, READ_ONCE(r.bps), 2000u);
	KTEST_EXPECT_EQ(t, READ_ONCE(r.pps), 64u);

	KTEST_ASSERT(t, gen_replace_estimator(&b, nullptr, &r, &lock, nullptr, est_attr(&a, -1, 1)) == 0);
	KTEST_EXPECT(t, poll_until([] { return READ_ONCE(r.bps) != 2000; }));
	// Read once, so that the test below works on a single value while the timer goes on. It
	// accepts 1000, 500, 250 and 125: 2000 divided by the value must come out even and be a power
	// of two.
	u64 bps = READ_ONCE(r.bps);
	/* 1000 after one run; a busy host may have let more than one pass. */
	KTEST_EXPECT(t, bps && bps < 2000 && 2000 % bps == 0 && ((2000 / bps) & (2000 / bps - 1)) == 0);

	/* Two for one pair: one removal takes both. */
	KTEST_ASSERT(t, gen_new_estimator(&b, nullptr, &r, &lock, nullptr, est_attr(&a, 3, 2)) == 0);
	gen_kill_estimator(&b, &r);
	KTEST_EXPECT(t, !est_active(&b, &r));
	// Taken after the removal, so it holds the last rates that were published.
	struct gnet_stats_rate_est64 before = r;
	spin_lock_bh(&lock);
	b.bytes += 100000;
	spin_unlock_bh(&lock);
	// Longer than the half-second interval, so the replaced estimator's timer would have run at
	// least once in this time if it were still there, and the 100000 new bytes would show.
	msleep(600);
	KTEST_EXPECT_EQ(t, r.bps, before.bps);
	KTEST_EXPECT_EQ(t, r.pps, before.pps);
}

struct DumpSeen {
	bool nest, rate32, rate64, flat;
	struct gnet_stats_rate_est est32;
	struct gnet_stats_rate_est64 est64;
	struct tc_stats flat_stats;
};

DumpSeen parse_dump(struct sk_buff *skb)
{
	DumpSeen s = {};
	const auto *head = (const struct nlattr *)skb->data;
	// The records are searched for by type, so their order in the message does not matter. They
	// are copied out because attribute data is only aligned to 4 bytes, while the 64-bit record
	// holds u64 fields.
	if (const struct nlattr *n = nla_find(head, (int)skb->len, TCA_STATS2)) {
		s.nest = true;
		if (const struct nlattr *e = nla_find((const struct nlattr *)nla_data(n), nla_len(n), TCA_STATS_RATE_EST)) {
			s.rate32 = true;
			memcpy(&s.est32, nla_data(e), sizeof(s.est32));
		}
		if (const struct nlattr *e = nla_find((const struct nlattr *)nla_data(n), nla_len(n), TCA_STATS_RATE_EST64)) {
			s.rate64 = true;
			memcpy(&s.est64, nla_data(e), sizeof(s.est64));
		}
	}
	if (const struct nlattr *f = nla_find(head, (int)skb->len, TCA_STATS)) {
		s.flat = true;
		memcpy(&s.flat_stats, nla_data(f), sizeof(s.flat_stats));
	}
	return s;
}

/* The rate in a dump: capped to 32 bits with the full pair beside it, the packet rate truncated. */
void statistics_dumps(struct ktest *t)
{
	static const struct {
		const char *name;
		u64 bps, pps;
		u32 want_bps, want_pps;
		// The 64-bit record is added only when the byte rate does not fit: 0xffffffff still does,
		// so the second row has none. The packet rate does not call for it; 0x100000003 just loses
		// its upper half and reads 3.
		bool want64;
	} cases[] = {
		{ "bps past 32 bits", 0x100000000ULL, 5, 0xffffffffU, 5, true },
		{ "bps at the 32-bit limit", 0xffffffffULL, 5, 0xffffffffU, 5, false },
		{ "pps past 32 bits", 7, 0x100000003ULL, 7, 3, false },
	};
	for (const auto &c : cases) {
		struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		struct gnet_dump d;
		struct gnet_stats_rate_est64 r = { c.bps, c.pps };
		// The chain stops at the first step that fails. The finishing step closes the nest and
		// writes the flat record, so the message can be parsed only after it.
		bool ok = gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD) == 0 &&
			  gnet_stats_copy_rate_est(&d, nullptr, &r) == 0 && gnet_stats_finish_copy(&d) == 0;
		KTEST_CASE_EQ(t, c.name, ok, true);
		DumpSeen s = parse_dump(skb);
		KTEST_CASE_EQ(t, c.name, s.nest && s.rate32 && s.flat, true);
		KTEST_CASE_EQ(t, c.name, s.est32.bps, c.want_bps);
		KTEST_CASE_EQ(t, c.name, s.est32.pps, c.want_pps);
		KTEST_CASE_EQ(t, c.name, s.flat_stats.bps, c.want_bps);
		KTEST_CASE_EQ(t, c.name, s.rate64, c.want64);
		if (c.want64)
			KTEST_CASE_EQ(t, c.name, s.est64.bps, c.bps);
		kfree_skb(skb);
	}

	/* Counters without an estimator: no rate at all. Type 0: no nest, only the flat record. */
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	struct gnet_stats_basic_packed b = { 1234, 5 };
	struct gnet_stats_rate_est64 r = { 99, 9 };
	struct gnet_dump d;
	{
		RtnlGuard g;
		KTEST_EXPECT_EQ(t, gnet_stats_start_copy_compat(skb, 0, TCA_STATS, 0, nullptr, &d, TCA_PAD), 0);
		KTEST_EXPECT_EQ(t, gnet_stats_copy_basic(nullptr, &d, nullptr, &b), 0);
		// Given the counters, this asks whether an estimator runs for the pair b and r. There is
		// none, so the rate of 99 must not show up. The rows above pass null for the counters and
		// skip that question. The lookup is the reason for the rtnl guard.
		KTEST_EXPECT_EQ(t, gnet_stats_copy_rate_est(&d, &b, &r), 0);
		KTEST_EXPECT_EQ(t, gnet_stats_finish_copy(&d), 0);
	}
	DumpSeen s = parse_dump(skb);
	KTEST_EXPECT(t, !s.nest && s.flat);
	KTEST_EXPECT_EQ(t, s.flat_stats.bytes, 1234u);
	KTEST_EXPECT_EQ(t, s.flat_stats.packets, 5u);
	KTEST_EXPECT_EQ(t, s.flat_stats.bps, 0u);
	KTEST_EXPECT_EQ(t, skb->len, (unsigned int)nla_total_size(sizeof(struct tc_stats)));
	kfree_skb(skb);

	/* A full message: the step fails and has let the lock go. */
	static DEFINE_SPINLOCK(lock);
	skb = alloc_skb(32, GFP_KERNEL);
	KTEST_ASSERT(t, skb);
	// Leaves 8 bytes: enough for the header of the nest, so the start succeeds and holds the lock,
	// but too few for the basic record.
	skb_put(skb, skb_tailroom(skb) - 8);
	KTEST_EXPECT_EQ(t, gnet_stats_start_copy_compat(skb, TCA_STATS2, 0, 0, &lock, &d, TCA_PAD), 0);
	KTEST_EXPECT_EQ(t, gnet_stats_copy_basic(nullptr, &d, nullptr, &b), -1);
	// The lock can only be taken here if the failed step released it, which means a caller must
	// not unlock again after a failure.
	KTEST_EXPECT(t, spin_trylock(&lock));
	spin_unlock(&lock);
	kfree_skb(skb);
}

/* TCA_RATE on a qdisc request: an estimator over its counters while it lives; bad parameters refuse it. */
void qdisc_rate_estimator(struct ktest *t)
{
	struct net_device *dev = new_dev(1, 1);
	KTEST_ASSERT(t, dev);
	EstAttr a;
	{
		TcRequest r(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dev->ifindex, 0x10000, TC_H_ROOT);
		r.put_str(TCA_KIND, "pfifo");
		// Interval 5 is out of range. The whole request has to fail, not just the estimator, and
		// the check after this block shows that the device kept its earlier root.
		est_attr(&a, 5, 0);
		r.put(TCA_RATE, &a.parm, sizeof(a.parm));
		KTEST_EXPECT_EQ(t, r.send(), -EINVAL);
	}
	KTEST_EXPECT(t, strcmp(dev->qdisc->ops->id, "pfifo"));
	{
		TcRequest r(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dev->ifindex, 0x10000, TC_H_ROOT);
		r.put_str(TCA_KIND, "pfifo");
		est_attr(&a, -2, 1);
		r.put(TCA_RATE, &a.parm, sizeof(a.parm));
		KTEST_EXPECT_EQ(t, r.send(), 0);
	}
	struct Qdisc *q = dev->qdisc;
	KTEST_ASSERT(t, !strcmp(q->ops->id, "pfifo"));
	// The addresses are saved while the discipline exists. An estimator is identified by this
	// pair, so the pair can still be looked up after the device is freed.
	const struct gnet_stats_basic_packed *qb = &q->bstats;
	const struct gnet_stats_rate_est64 *qr = &q->rate_est;
	KTEST_EXPECT(t, est_active(qb, qr));
	/* Traffic shows in the estimate. */
	KTEST_EXPECT_EQ(t, xmit_marked(dev, 0, 20), 20);
	KTEST_EXPECT(t, poll_until([qr] { return READ_ONCE(qr->pps) != 0; }));
	free_dev(dev);
	/* Only the addresses are compared: the qdisc is gone. */
	KTEST_EXPECT(t, !est_active(qb, qr));
}


/* A root's size table decides the length the discipline counts: overhead added, or a cell's size. */
void size_table_on_transmit(struct ktest *t)
{
	// Five frames of 60 bytes make 300 bytes. An overhead of 24 makes each count as 84, together
	// 420. With cells of 64 bytes, 60 falls into slot 0, whose size is 100, together 500.
	static const struct {
		const char *name;
		bool stab;
		int overhead;
		unsigned char cell_log;
		unsigned int tsize;
		u64 want_bytes; /* of five 60-byte frames */
	} cases[] = {
		{ "no table", false, 0, 0, 0, 300 },
		{ "overhead only", true, 24, 0, 0, 420 },
		{ "cells of 64 bytes", true, 0, 6, 4, 500 },
	};
	const u16 data[4] = { 100, 200, 300, 400 };
	for (const auto &c : cases) {
		struct net_device *dev = new_dev(1, 1);
		KTEST_ASSERT(t, dev);
		TcRequest r(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, dev->ifindex, 0x10000, TC_H_ROOT);
		r.put_str(TCA_KIND, "pfifo");
		if (c.stab) {
			struct tc_sizespec spec = {};
			spec.overhead = c.overhead;
			spec.cell_log = c.cell_log;
			spec.tsize = c.tsize;
			r.begin(TCA_STAB);
			r.put(TCA_STAB_BASE, &spec, sizeof(spec));
			if (c.tsize)
				r.put(TCA_STAB_DATA, data, (int)(c.tsize * sizeof(u16)));
			r.end();
		}
		KTEST_CASE_EQ(t, c.name, r.send(), 0);
		KTEST_CASE_EQ(t, c.name, xmit_marked(dev, 0, 5), 5);
		KTEST_CASE_EQ(t, c.name, dev->qdisc->bstats.packets, 5u);
		KTEST_CASE_EQ(t, c.name, dev->qdisc->bstats.bytes, c.want_bytes);
		// The length added at enqueue must be the one subtracted at dequeue. If one side used the
		// table and the other the real length, a remainder would stay here.
		KTEST_CASE_EQ(t, c.name, dev->qdisc->qstats.backlog, 0u);
		free_dev(dev);
	}
}

/* ---- per-processor counters ---- */

int ktcpu_init(struct Qdisc *sch, struct nlattr *)
{
	// Set during init, so that the discipline has its per-processor counters by the time it takes
	// its first packet.
	sch->flags |= TCQ_F_CPUSTATS;
	return 0;
}

/* Drops everything, counting on the processor it runs on. */
int ktcpu_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	qdisc_qstats_cpu_drop(sch);
	skb->next = *to_free;
	*to_free = skb;
	return NET_XMIT_DROP;
}

constinit struct Qdisc_ops ktcpu_ops = {
	.id = "ktcpu",
	.enqueue = ktcpu_enqueue,
	.peek = kt_peek_none,
	.init = ktcpu_init,
};

/* The basic and queue records of the TCA_STATS2 nest among attrs. */
bool stats_records(const struct nlattr *attrs, int len, int nest_type, struct gnet_stats_basic_packed *b,
		   struct gnet_stats_queue *q)
{
	// Returns false when the nest or either record is absent and leaves b and q as they were. The
	// nest's type is a parameter because disciplines and actions use different ones.
	const struct nlattr *n = nla_find(attrs, len, nest_type);
	if (!n)
		return false;
	const struct nlattr *rb = nla_find((const struct nlattr *)nla_data(n), nla_len(n), TCA_STATS_BASIC);
	const struct nlattr *rq = nla_find((const struct nlattr *)nla_data(n), nla_len(n), TCA_STATS_QUEUE);
	if (!rb || !rq)
		return false;
	memcpy(b, nla_data(rb), sizeof(*b));
	memcpy(q, nla_data(rq), sizeof(*q));
	return true;
}

/* RTM_GETQDISC for one qdisc of dev: the answer's length (or an error) with the answer in ans. */
int get_qdisc(struct net_device *dev, u32 handle, char *ans, size_t len)
{
	// TcRequest::send() steps over the data and returns only the acknowledgement, so a request
	// whose answer is to be read is built here. It asks for no acknowledgement, and the first
	// message received is taken as the answer.
	struct {
		struct nlmsghdr h;
		struct tcmsg tcm;
	} m = {};
	struct socket *sock;
	struct sockaddr_nl sa = { AF_NETLINK, 0, 0, 0 };
	struct msghdr mh = {};
	struct kvec v = { &m, sizeof(m) };

	m.h.nlmsg_len = sizeof(m);
	m.h.nlmsg_type = RTM_GETQDISC;
	/* The answer goes to the group of traffic-control listeners, and with an echo to the asker too. */
	m.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ECHO;
	m.tcm.tcm_ifindex = dev->ifindex;
	m.tcm.tcm_handle = handle;
	if (sock_create_kern(dev_net(dev), PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock))
		return -ENOMEM;
	mh.msg_name = &sa;
	mh.msg_namelen = sizeof(sa);
	int err = kernel_sendmsg(sock, &mh, &v, 1, sizeof(m));
	if (err >= 0) {
		struct msghdr rh = {};
		struct kvec rv = { ans, len };
		err = kernel_recvmsg(sock, &rh, &rv, 1, len, 0);
	}
	sock_release(sock);
	return err;
}

void per_cpu_counters(struct ktest *t)
{
	KTEST_ASSERT(t, register_qdisc(&ktcpu_ops) == 0);
	struct net_device *dev = new_dev(1, 1);
	// KTEST_ASSERT ends the case, so the registration is undone first; otherwise ktcpu_ops would
	// stay registered.
	if (!dev)
		unregister_qdisc(&ktcpu_ops);
	KTEST_ASSERT(t, dev);
	KTEST_EXPECT_EQ(t, add_root(dev, 0x10000, "ktcpu"), 0);
	struct Qdisc *q = dev->qdisc;
	KTEST_EXPECT(t, !strcmp(q->ops->id, "ktcpu") && q->cpu_bstats && q->cpu_qstats);
	// The expectation above does not stop the case when it fails, so the same conditions are
	// tested again before the counters are used.
	if (!strcmp(q->ops->id, "ktcpu") && q->cpu_bstats && q->cpu_qstats) {
		/* Drops land in the per-processor counters, the shared ones stay untouched. */
		xmit_marked(dev, 0, 3);
		u64 bytes = 0;
		u32 packets = 0, drops = 0;
		int cpu;
		// Each processor gets its own values, 100 bytes and 1 packet for the first, 200 and 2 for
		// the second, so a sum that left one out would be wrong. The drops are added up because
		// the three packets may have been sent from different processors.
		for_each_possible_cpu(cpu) {
			drops += per_cpu_ptr(q->cpu_qstats, cpu)->drops;
			per_cpu_ptr(q->cpu_bstats, cpu)->bstats.bytes = 100u * (u64)(cpu + 1);
			per_cpu_ptr(q->cpu_bstats, cpu)->bstats.packets = (u32)cpu + 1;
			bytes += 100u * (u64)(cpu + 1);
			packets += (u32)cpu + 1;
		}
		KTEST_EXPECT_EQ(t, drops, 3u);
		KTEST_EXPECT_EQ(t, q->qstats.drops, 0u);
		// Values that must not appear in the message: if the shared counters were reported or
		// added in, the byte and packet checks below would fail.
		q->bstats.bytes = 999999;
		q->bstats.packets = 77;
		/* The qdisc's message ("tc -s qdisc show") sums the processors' counters. */
		static char ans[4096];
		const int got = get_qdisc(dev, 0x10000, ans, sizeof(ans));
		const auto *h = (const struct nlmsghdr *)ans;
		KTEST_EXPECT(t, got > 0 && h->nlmsg_type == RTM_NEWQDISC);
		struct gnet_stats_basic_packed b = {};
		struct gnet_stats_queue qs = {};
		const int hdr = (int)NLMSG_LENGTH(sizeof(struct tcmsg));
		KTEST_EXPECT(t, got > hdr && stats_records((const struct nlattr *)(ans + hdr), (int)h->nlmsg_len - hdr,
							   TCA_STATS2, &b, &qs));
		KTEST_EXPECT_EQ(t, b.bytes, bytes);
		KTEST_EXPECT_EQ(t, b.packets, packets);
		KTEST_EXPECT_EQ(t, qs.drops, 3u);
	}
	free_dev(dev);
	unregister_qdisc(&ktcpu_ops);

	/* An action asking for per-processor counters gets them, and its statistics sum them. */
	TestKinds kinds;
	KTEST_ASSERT(t, kinds.ok());
	struct tc_action *a = nullptr;
	KTEST_ASSERT(t, tcf_hash_create(ktv_tn(&init_net), 0, nullptr, &a, &ktverdict_ops, 0, true) == 0);
	KTEST_EXPECT(t, a->cpu_bstats && a->cpu_qstats);
	if (a->cpu_bstats && a->cpu_qstats) {
		int cpu;
		u32 packets = 0;
		for_each_possible_cpu(cpu) {
			per_cpu_ptr(a->cpu_bstats, cpu)->bstats.packets = 2;
			per_cpu_ptr(a->cpu_qstats, cpu)->overlimits = 1;
			packets += 2;
		}
		struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
		KTEST_ASSERT(t, skb);
		{
			/* Dumps run under the routing-netlink lock, as the rate-estimator lookup asks. */
			RtnlGuard g;
			KTEST_EXPECT_EQ(t, tcf_action_copy_stats(skb, a, 0), 0);
		}
		struct gnet_stats_basic_packed b = {};
		struct gnet_stats_queue qs = {};
		KTEST_EXPECT(t, stats_records((const struct nlattr *)skb->data, (int)skb->len, TCA_ACT_STATS, &b, &qs));
		KTEST_EXPECT_EQ(t, b.packets, packets);
		// Each processor counted 2 packets and 1 overlimit, so the sum of the latter is half that
		// of the former.
		KTEST_EXPECT_EQ(t, qs.overlimits, packets / 2);
		kfree_skb(skb);
	}
	// The instance was created but not inserted into the table, so no delete request could find
	// it; it has to be released directly.
	tcf_hash_cleanup(a, nullptr);
	/* A plain action has none. */
	KTEST_ASSERT(t, tcf_hash_create(ktv_tn(&init_net), 0, nullptr, &a, &ktverdict_ops, 0, false) == 0);
	KTEST_EXPECT(t, !a->cpu_bstats && !a->cpu_qstats);
	tcf_hash_cleanup(a, nullptr);
}

/* ---- a head-dropping fifo below a class ---- */

/*
 * The tree's parent counts a packet that its child took with success; for a
 * head drop the child tells it what the exchange freed. Either way the
 * parent's backlog follows the child's.
 */
void head_drop_keeps_the_parents_backlog(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int limit;
		unsigned int lens[4];
	} cases[] = {
		{ "limit 2", 2, { 100, 80, 60, 30 } },
		{ "limit 1", 1, { 60, 100, 40, 200 } },
		{ "limit 0", 0, { 100, 60, 80, 20 } },
	};
	TestKinds kinds;
	KTEST_ASSERT(t, kinds.ok());
	for (const auto &c : cases) {
		struct net_device *dev = new_dev(1, 1);
		KTEST_ASSERT(t, dev);
		KTEST_ASSERT(t, add_root(dev, 0x10000, "kttree") == 0);
		struct Qdisc *root = dev->qdisc;
		int err = 0;
		struct Qdisc *child;
		{
			RtnlGuard g;
			// The child names the root as its parent but is not grafted into it. The case calls
			// its enqueue directly and does the parent's counting itself, while a head drop
			// reports to the root through the tree.
			child = fifo_create_dflt(root, &pfifo_head_drop_qdisc_ops, c.limit, &err);
		}
		KTEST_ASSERT(t, child);
		struct sk_buff *skbs[4], *to_free = nullptr;
		for (int i = 0; i < 4; i++) {
			skbs[i] = frame(dev, 0);
			KTEST_ASSERT(t, skbs[i]);
			// Normally set on the way through dev_queue_xmit(), which is bypassed here. The
			// backlog is counted in these lengths, which differ from the real length of the
			// frames.
			qdisc_skb_cb(skbs[i])->pkt_len = c.lens[i];
		}
		spin_lock_bh(&root->q.lock);
		for (int i = 0; i < 4; i++) {
			if (child->enqueue(skbs[i], child, &to_free) == NET_XMIT_SUCCESS) {
				root->q.qlen++;
				root->qstats.backlog += c.lens[i];
			}
			// With limit 2, 100 and 80 are accepted and the backlog is 180. The third packet
			// pushes out the 100 and brings 60, so the child reports a loss of 40 and both stand
			// at 140. The fourth replaces 80 by 30, leaving 90.
			KTEST_CASE_EQ(t, c.name, root->qstats.backlog, child->qstats.backlog);
		}
		// With limit 0 the child still keeps the packet that came last, so its length is 1.
		KTEST_CASE_EQ(t, c.name, child->q.qlen, c.limit ? c.limit : 1u);
		// The root's own leaves hold no packets, so its counters go back to 0 before the lock is
		// released and anything else can look at them.
		root->q.qlen = 0;
		root->qstats.backlog = 0;
		spin_unlock_bh(&root->q.lock);
		kfree_skb_list(to_free);
		{
			RtnlGuard g;
			qdisc_destroy(child);
		}
		free_dev(dev);
	}
}

/* ---- a driver that stops its queue after the ninth packet ---- */

atomic_t stop_sent;

netdev_tx_t stop_at_nine_xmit(struct sk_buff *skb, struct net_device *dev)
{
	// The count is raised and tested in one step, so exactly one packet sees the value 9. That
	// packet is still accepted; only later ones find the queue stopped.
	if (atomic_inc_return(&stop_sent) == 9)
		netif_tx_stop_queue(netdev_get_tx_queue(dev, skb->queue_mapping));
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops stop_at_nine_ops = {
	.ndo_start_xmit = stop_at_nine_xmit,
};

void stop_at_nine_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &stop_at_nine_ops;
	dev->tx_queue_len = 100;
}

/*
 * A discipline of two transmit queues sends a whole batch of nine; the
 * driver stops the queue with the last of them. The tenth packet stays
 * queued, not refused: the driver never saw it.
 */
void stopped_queue_ends_the_run(struct ktest *t)
{
	// Two transmit queues keep the root from being tied to a single one, which is checked below. A
	// discipline tied to one queue could look at that queue's state before taking a packet out.
	struct net_device *dev = alloc_netdev_mqs(0, "kttc%d", NET_NAME_USER, stop_at_nine_setup, 2, 1);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, register_netdev(dev) == 0);
	testnet_no_ipv6(dev);
	{
		RtnlGuard g;
		dev_open(dev);
	}
	KTEST_ASSERT(t, add_root(dev, 0x10000, "pfifo") == 0);
	struct Qdisc *q = dev->qdisc;
	KTEST_ASSERT(t, !(q->flags & TCQ_F_ONETXQUEUE));
	struct sk_buff *skbs[10], *to_free = nullptr;
	for (auto &skb : skbs) {
		skb = frame(dev, 0);
		KTEST_ASSERT(t, skb);
		skb->queue_mapping = 0;
		qdisc_skb_cb(skb)->pkt_len = skb->len;
	}
	atomic_set(&stop_sent, 0);
	spin_lock_bh(&q->q.lock);
	// The ten packets are queued under the lock before the run starts, so the run finds a full
	// batch waiting. Their lengths were set by hand, as this goes around dev_queue_xmit().
	for (auto *skb : skbs)
		q->enqueue(skb, q, &to_free);
	qdisc_run(q);
	spin_unlock_bh(&q->q.lock);
	KTEST_EXPECT(t, !to_free);
	KTEST_EXPECT_EQ(t, atomic_read(&stop_sent), 9);
	KTEST_EXPECT_EQ(t, q->q.qlen, 1u);
	// No requeue means that the tenth packet was not taken out and put back: the run ended before
	// touching it.
	KTEST_EXPECT_EQ(t, q->qstats.requeues, 0u);

	// Waking the queue schedules the discipline for the transmit softirq, which can run as soon as
	// bottom halves are enabled again. The loop after it covers the case that it runs later.
	local_bh_disable();
	netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
	local_bh_enable();
	for (int i = 0; i < 100 && atomic_read(&stop_sent) < 10; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, atomic_read(&stop_sent), 10);
	KTEST_EXPECT_EQ(t, q->q.qlen, 0u);
	free_dev(dev);
}

/*
 * A child whose class has gone (deleted while its packets were counted):
 * the parent still loses what the child lost, and its class operations are
 * not handed a class that is not there.
 */
void reduce_backlog_after_the_class_went(struct ktest *t)
{
	TestKinds kinds;
	KTEST_ASSERT(t, kinds.ok());
	struct net_device *dev = new_dev(1, 1);
	KTEST_ASSERT(t, dev);
	KTEST_ASSERT(t, add_root(dev, 0x10000, "kttree") == 0);
	struct Qdisc *root = dev->qdisc;
	struct Qdisc *child;
	int err = 0;
	{
		RtnlGuard g;
		child = fifo_create_dflt(root, &pfifo_qdisc_ops, 10, &err);
	}
	KTEST_ASSERT(t, child);
	static const struct {
		const char *name;
		u32 parent;
		int class_calls, orphan_calls;
	} cases[] = {
		{ "class 1:1", 0x10001, 1, 0 },
		{ "class 1:7, gone", 0x10007, 0, 0 },
	};
	for (const auto &c : cases) {
		// Class 1:1 is watched in both rows. In the second the child's parent is 1:7, and this
		// class must not be notified in its place.
		kt_class *cl = tree_class(root, 0x10001);
		KTEST_ASSERT(t, cl);
		cl->qlen_notified = 0;
		kt_notified_without_class = 0;
		// The parent id is what the walk up the tree uses to find the class, so changing it is
		// enough to make the child look orphaned.
		child->parent = c.parent;
		spin_lock_bh(&root->q.lock);
		root->q.qlen = 3;
		root->qstats.backlog = 300;
		// The drop counter runs on through the rows, so the difference is compared. Queue length
		// and backlog are set afresh: 3 - 2 leaves 1 and 300 - 200 leaves 100, in both rows.
		u32 drops = root->qstats.drops;
		qdisc_tree_reduce_backlog(child, 2, 200);
		KTEST_CASE_EQ(t, c.name, root->q.qlen, 1u);
		KTEST_CASE_EQ(t, c.name, root->qstats.backlog, 100u);
		KTEST_CASE_EQ(t, c.name, root->qstats.drops - drops, 2u);
		// The lengths were made up, so they are cleared before the lock is released; no packet
		// stands behind them for a transmit run to find.
		root->q.qlen = 0;
		root->qstats.backlog = 0;
		spin_unlock_bh(&root->q.lock);
		KTEST_CASE_EQ(t, c.name, cl->qlen_notified, c.class_calls);
		KTEST_CASE_EQ(t, c.name, kt_notified_without_class, c.orphan_calls);
	}
	{
		RtnlGuard g;
		qdisc_destroy(child);
	}
	free_dev(dev);
}

} // namespace

KTEST_SUITE(tc, KTEST_CASE(filters_steer_packets_into_classes), KTEST_CASE(filter_chains_keep_priority_order),
	    KTEST_CASE(classification_and_action_loops), KTEST_CASE(action_tables_and_requests),
	    KTEST_CASE(actions_named_twice_in_one_request), KTEST_CASE(action_dumps_resume_after_a_full_message),
	    KTEST_CASE(mq_children_and_classes), KTEST_CASE(size_rate_tables_and_class_hash),
	    KTEST_CASE(extended_match_trees), KTEST_CASE(net_prio_and_cls_tag_sockets),
	    KTEST_CASE(user_program_tc_qdisc), KTEST_CASE(rate_estimators), KTEST_CASE(statistics_dumps),
	    KTEST_CASE(qdisc_rate_estimator), KTEST_CASE(size_table_on_transmit), KTEST_CASE(per_cpu_counters),
	    KTEST_CASE(head_drop_keeps_the_parents_backlog), KTEST_CASE(stopped_queue_ends_the_run),
	    KTEST_CASE(reduce_backlog_after_the_class_went));
