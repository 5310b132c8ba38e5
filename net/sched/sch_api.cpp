/*
 * The control side of queueing disciplines: the registry of discipline
 * types, a device's index of disciplines by handle, the routing-netlink
 * requests that create, change, graft, delete and list disciplines and
 * their classes, the tables disciplines share, and /proc/net/psched.
 */
#include "../core/dev_internal.h"
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rtnetlink.h>
#include <varno/rwsem.h>
#include <varno/sch_generic.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/fs.h>
#include <varno/string.h>
#include <uapi/varno/netlink.h>
#include <uapi/varno/rtnetlink.h>

namespace {

/* Discipline types in registration order. */
constinit struct Qdisc_ops *qdisc_base = nullptr;
// Guards the qdisc_base chain and the default_qdisc_ops pointer. Module loading must happen with
// it released, since a loaded module calls register_qdisc, which takes it for writing.
DECLARE_RWSEM(qdisc_mod_lock);

// Unlike the size tables below, this list has no lock of its own, and its reference counts are
// plain integers; callers of qdisc_get_rtab and qdisc_put_rtab must serialise themselves.
constinit struct qdisc_rate_table *qdisc_rtab_list = nullptr;
LIST_HEAD(qdisc_stab_list);
DEFINE_SPINLOCK(qdisc_stab_lock);

// Keeps the top four bits of the product, so the result is 0 to 15, matching the loops over 16
// buckets in the dump functions. Handle 0x10000 multiplies to 0x86470000 and lands in bucket 8;
// 0x20000 gives 0x0C8E0000 and bucket 0.
u32 qdisc_hash_bucket(u32 handle)
{
	return (handle * 0x61C88647u) >> 28;
}

// Root and ingress disciplines stay out of the index because the device points to them directly.
// The dumps list them separately, so indexing them too would report them twice.
bool hash_indexed(const struct Qdisc *q)
{
	return q->parent != TC_H_ROOT && !(q->flags & TCQ_F_INGRESS);
}

struct Qdisc *qdisc_match_from_root(struct Qdisc *root, u32 handle)
{
	if (!qdisc_is_builtin(root) && root->handle == handle)
		return root;
	/* noop_qdisc belongs to no device: nothing is indexed under it. */
	struct net_device *dev = qdisc_dev(root);
	if (!dev)
		return nullptr;
	struct Qdisc *q;
	hlist_for_each_entry_rcu(q, &dev->qdisc_hash[qdisc_hash_bucket(handle)], hash)
		if (q->handle == handle)
			return q;
	return nullptr;
}

struct netdev_queue *dev_ingress_queue(struct net_device *dev)
{
	return rtnl_dereference(dev->ingress_queue);
}

// Returns the existing queue or makes one. Both discipline pointers are set to noop_qdisc before
// rcu_assign_pointer publishes the queue, so a reader that sees it finds a usable discipline. Null
// means the allocation failed.
struct netdev_queue *dev_ingress_queue_create(struct net_device *dev)
{
	struct netdev_queue *queue = dev_ingress_queue(dev);

	if (queue)
		return queue;
	queue = (struct netdev_queue *)kzalloc(sizeof(*queue), GFP_KERNEL);
	if (!queue)
		return nullptr;
	queue->dev = dev;
	spin_lock_init(&queue->_xmit_lock);
	queue->xmit_lock_owner = -1;
	RCU_INIT_POINTER(queue->qdisc, &noop_qdisc);
	queue->qdisc_sleeping = &noop_qdisc;
	rcu_assign_pointer(dev->ingress_queue, queue);
	return queue;
}

/* ---- statistics attributes ---- */

/* ---- records and notifications ---- */

int tc_fill_qdisc(struct sk_buff *skb, struct Qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags,
		  int event)
{
	// Remembers where this record begins. One buffer may already hold other records, so a failure
	// trims back to here and leaves those intact, and the message length is counted from here.
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
	struct gnet_dump d;

	ASSERT_RTNL();
	if (!nlh)
		goto out_nlmsg_trim;
	{
		auto *tcm = (struct tcmsg *)nlmsg_data(nlh);
		tcm->tcm_family = AF_UNSPEC;
		tcm->tcm__pad1 = 0;
		tcm->tcm__pad2 = 0;
		tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
		tcm->tcm_parent = clid;
		tcm->tcm_handle = q->handle;
		tcm->tcm_info = (u32)atomic_read(&q->refcnt);
	}
	if (nla_put_string(skb, TCA_KIND, q->ops->id))
		goto nla_put_failure;
	if (q->ops->dump && q->ops->dump(q, skb) < 0)
		goto nla_put_failure;
	if (struct qdisc_size_table *stab = rtnl_dereference(q->stab)) {
		struct nlattr *nest = nla_nest_start(skb, TCA_STAB);
		if (!nest || nla_put(skb, TCA_STAB_BASE, sizeof(stab->szopts), &stab->szopts))
			goto nla_put_failure;
		nla_nest_end(skb, nest);
	}
	if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, qdisc_root_sleeping_lock(q), &d,
					 TCA_PAD) < 0)
		goto nla_put_failure;
	/* A failed step has released the lock already. */
	if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
		goto nla_put_failure;
	if (gnet_stats_copy_basic(nullptr, &d, qdisc_is_percpu_stats(q) ? q->cpu_bstats : nullptr, &q->bstats) < 0 ||
	    gnet_stats_copy_rate_est(&d, &q->bstats, &q->rate_est) < 0 ||
	    gnet_stats_copy_queue(&d, qdisc_is_percpu_stats(q) ? q->cpu_qstats : nullptr, &q->qstats, q->q.qlen) < 0)
		goto nla_put_failure;
	if (gnet_stats_finish_copy(&d) < 0)
		goto nla_put_failure;
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
	// Success is the positive length of the whole buffer, failure is -1. The dump code therefore
	// tests for <= 0, while the notifiers test for < 0.
	return (int)skb->len;

out_nlmsg_trim:
nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

u32 request_portid(struct sk_buff *oskb)
{
	return oskb ? NETLINK_CB(oskb).portid : 0;
}

// Puts up to two records in one message: a deletion for old, then a creation for new_q, flagged as
// a replacement when there was an old one. Builtin disciplines are left out. If neither qualifies,
// the buffer is freed and -EINVAL returned; callers here ignore the result.
int qdisc_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, u32 clid, struct Qdisc *old,
		 struct Qdisc *new_q)
{
	u32 portid = request_portid(oskb);
	u32 seq = n ? n->nlmsg_seq : 0;
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);

	if (!skb)
		return -ENOBUFS;
	if (old && !qdisc_is_builtin(old)) {
		if (tc_fill_qdisc(skb, old, clid, portid, seq, 0, RTM_DELQDISC) < 0)
			goto err_out;
	}
	if (new_q && !qdisc_is_builtin(new_q)) {
		if (tc_fill_qdisc(skb, new_q, clid, portid, seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
			goto err_out;
	}
	if (skb->len) {
		int err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n && (n->nlmsg_flags & NLM_F_ECHO));
		return err > 0 ? 0 : err;
	}
err_out:
	kfree_skb(skb);
	return -EINVAL;
}

// The notification must come first, because it reads the old discipline's handle, options and
// statistics, and qdisc_destroy gives up the reference that keeps them.
void notify_and_destroy(struct net *net, struct sk_buff *skb, struct nlmsghdr *n, u32 clid,
			struct Qdisc *old, struct Qdisc *new_q)
{
	if (new_q || old)
		qdisc_notify(net, skb, n, clid, old, new_q);
	if (old)
		qdisc_destroy(old);
}

/* ---- creation ---- */

constinit u32 autohandle = TC_H_MAKE(0x80000000U, 0);

// Builds a discipline in the order allocate, init, statistics, size table, estimator, index. Null
// comes with a reason in *errp, where -EAGAIN means a module was loaded with the RTNL released and
// the request must be parsed again from the start. The module reference from qdisc_lookup_ops
// passes to the new discipline, or is put on failure.
struct Qdisc *qdisc_create(struct net_device *dev, struct netdev_queue *dev_queue, struct Qdisc *p,
			   u32 parent, u32 handle, struct nlattr **tca, int *errp)
{
	struct nlattr *kind = tca[TCA_KIND];
	const struct Qdisc_ops *ops = qdisc_lookup_ops(kind);
	struct qdisc_size_table *stab;
	struct Qdisc *sch;
	int err;

	if (!ops && kind) {
		char name[16];

		if (nla_strlcpy(name, kind, sizeof(name)) < sizeof(name)) {
			/* The module may register the type; the device may change meanwhile. */
			rtnl_unlock();
			request_module("sch_%s", name);
			rtnl_lock();
			ops = qdisc_lookup_ops(kind);
			if (ops) {
				module_put(ops->owner);
				*errp = -EAGAIN;
				return nullptr;
			}
		}
	}
	if (!ops) {
		*errp = -ENOENT;
		return nullptr;
	}
	sch = qdisc_alloc(dev_queue, ops, &err);
	if (!sch)
		goto err_out2;
	sch->parent = parent;
	if (handle == TC_H_INGRESS) {
		sch->flags |= TCQ_F_INGRESS;
		// The caller passes TC_H_INGRESS, 0xFFFFFFF1, as handle; the discipline is known by its
		// major part alone, 0xFFFF0000.
		handle = TC_H_MAKE(TC_H_INGRESS, 0);
	} else {
		if (handle == 0) {
			handle = qdisc_alloc_handle(dev);
			err = -ENOMEM;
			if (handle == 0)
				goto err_out3;
		}
		if (dev->num_tx_queues <= 1)
			sch->flags |= TCQ_F_ONETXQUEUE;
	}
	sch->handle = handle;
	if (ops->init) {
		err = ops->init(sch, tca[TCA_OPTIONS]);
		if (err)
			goto err_out5;
	}
	// Tested after init, so a per-cpu flag that init sets on the discipline is honoured too.
	if (qdisc_is_percpu_stats(sch)) {
		sch->cpu_bstats = alloc_percpu(struct gnet_stats_basic_cpu);
		sch->cpu_qstats = alloc_percpu(struct gnet_stats_queue);
		err = -ENOMEM;
		if (!sch->cpu_bstats || !sch->cpu_qstats)
			goto err_out4;
	}
	if (tca[TCA_STAB]) {
		stab = qdisc_get_stab(tca[TCA_STAB], &err);
		if (!stab)
			goto err_out4;
		rcu_assign_pointer(sch->stab, stab);
	}
	if (tca[TCA_RATE]) {
		err = -EOPNOTSUPP;
		if (sch->flags & TCQ_F_MQROOT)
			goto err_out4;
		err = gen_new_estimator(&sch->bstats, sch->cpu_bstats, &sch->rate_est, qdisc_root_sleeping_lock(sch),
					nullptr, tca[TCA_RATE]);
		if (err)
			goto err_out4;
	}
	// Comes last, when nothing more can fail, so that no error path has to take the discipline out
	// of the index again.
	qdisc_hash_add(sch);
	return sch;

err_out5:
	/* init may have left state behind. */
	if (ops->destroy)
		ops->destroy(sch);
err_out3:
	dev_put(dev);
	free_percpu(sch->cpu_bstats);
	free_percpu(sch->cpu_qstats);
	// The structure may start some bytes into its allocation for alignment; padded is that offset,
	// and kfree needs the original address.
	kfree((char *)sch - sch->padded);
err_out2:
	module_put(ops->owner);
	*errp = err;
	return nullptr;

// From here init has succeeded, so its state is undone by destroy after the size table is put. A
// null table is accepted by qdisc_put_stab, which lets the steps before the table share this
// label.
err_out4:
	qdisc_put_stab(rtnl_dereference(sch->stab));
	RCU_INIT_POINTER(sch->stab, nullptr);
	if (ops->destroy)
		ops->destroy(sch);
	goto err_out3;
}

int qdisc_change(struct Qdisc *sch, struct nlattr **tca)
{
	if (tca[TCA_OPTIONS]) {
		if (!sch->ops->change)
			return -EINVAL;
		int err = sch->ops->change(sch, tca[TCA_OPTIONS]);
		if (err)
			return err;
	}
	// A request without TCA_STAB leaves this null, so the change removes whatever size table the
	// discipline had.
	struct qdisc_size_table *stab = nullptr;
	if (tca[TCA_STAB]) {
		int err;

		stab = qdisc_get_stab(tca[TCA_STAB], &err);
		if (!stab)
			return err;
	}
	struct qdisc_size_table *ostab = rtnl_dereference(sch->stab);
	// The new table is published before the old one is put. Readers that still hold the old
	// pointer are covered, because qdisc_put_stab frees after an RCU grace period.
	rcu_assign_pointer(sch->stab, stab);
	qdisc_put_stab(ostab);
	/* A new estimator that fails leaves the qdisc without one: the change stands. */
	if (tca[TCA_RATE] && !(sch->flags & TCQ_F_MQROOT))
		gen_replace_estimator(&sch->bstats, sch->cpu_bstats, &sch->rate_est, qdisc_root_sleeping_lock(sch),
				      nullptr, tca[TCA_RATE]);
	return 0;
}

/* ---- requests ---- */

int tc_modify_qdisc(struct sk_buff *skb, struct nlmsghdr *n)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX + 1];
	struct tcmsg *tcm;
	struct net_device *dev;
	u32 clid;
	struct Qdisc *q, *p;
	int err;

	if (!netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
replay:
	if (nlmsg_len(n) < (int)sizeof(struct tcmsg))
		return -EINVAL;
	err = nlmsg_parse(n, sizeof(struct tcmsg), tca, TCA_MAX, nullptr);
	if (err < 0)
		return err;
	tcm = (struct tcmsg *)nlmsg_data(n);
	clid = tcm->tcm_parent;
	q = p = nullptr;
	dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;

	if (clid) {
		if (clid != TC_H_ROOT) {
			if (clid != TC_H_INGRESS) {
				p = qdisc_lookup(dev, TC_H_MAJ(clid));
				if (!p)
					return -ENOENT;
				q = qdisc_leaf(p, clid);
			} else if (dev_ingress_queue_create(dev)) {
				q = dev_ingress_queue(dev)->qdisc_sleeping;
			}
		} else {
			q = dev->qdisc;
		}
		/* A default discipline counts as none. */
		if (q && q->handle == 0)
			q = nullptr;

		// No discipline at this place, no handle given, or a different handle: this may be a new
		// graft. When the given handle equals the one in place, the request falls through to the
		// change below.
		if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
			if (tcm->tcm_handle) {
				if (q && !(n->nlmsg_flags & NLM_F_REPLACE))
					return -EEXIST;
				if (TC_H_MIN(tcm->tcm_handle))
					return -EINVAL;
				// The handle may name a discipline attached elsewhere on the device. That one is
				// then shared rather than created, provided that its kind agrees and that hanging
				// it under p closes no loop.
				q = qdisc_lookup(dev, tcm->tcm_handle);
				if (!q)
					goto create_n_graft;
				if (n->nlmsg_flags & NLM_F_EXCL)
					return -EEXIST;
				if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
					return -EINVAL;
				if (q == p || (p && check_loop(q, p, 0)))
					return -ELOOP;
				// The new place needs a reference of its own. If the graft fails, the
				// qdisc_destroy after it gives this one back.
				atomic_inc(&q->refcnt);
				goto graft;
			}
			if (!q)
				goto create_n_graft;
			// Without a handle, an occupied place is replaced only when both CREATE and REPLACE
			// are set, and then either EXCL is set or the named kind differs. Otherwise the
			// request is treated as a change to the present discipline.
			if ((n->nlmsg_flags & NLM_F_CREATE) && (n->nlmsg_flags & NLM_F_REPLACE) &&
			    ((n->nlmsg_flags & NLM_F_EXCL) ||
			     (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))))
				goto create_n_graft;
		}
	} else {
		if (!tcm->tcm_handle)
			return -EINVAL;
		q = qdisc_lookup(dev, tcm->tcm_handle);
	}

	/* Change. */
	if (!q)
		return -ENOENT;
	if (n->nlmsg_flags & NLM_F_EXCL)
		return -EEXIST;
	if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
		return -EINVAL;
	err = qdisc_change(q, tca);
	if (err == 0)
		qdisc_notify(net, skb, n, clid, nullptr, q);
	return err;

create_n_graft:
	if (!(n->nlmsg_flags & NLM_F_CREATE))
		return -ENOENT;
	if (clid == TC_H_INGRESS) {
		// The parent id is passed as handle as well, since qdisc_create recognises ingress by its
		// handle.
		if (dev_ingress_queue(dev))
			q = qdisc_create(dev, dev_ingress_queue(dev), p, tcm->tcm_parent, tcm->tcm_parent, tca,
					 &err);
		else
			err = -ENOENT;
	} else {
		struct netdev_queue *dev_queue;

		// The child must be tied to a transmit queue: the one its parent's class ops select, else
		// the parent's own, else queue 0 for a root.
		if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue)
			dev_queue = p->ops->cl_ops->select_queue(p, tcm);
		else if (p)
			dev_queue = p->dev_queue;
		else
			dev_queue = netdev_get_tx_queue(dev, 0);
		q = qdisc_create(dev, dev_queue, p, tcm->tcm_parent, tcm->tcm_handle, tca, &err);
	}
	if (!q) {
		if (err == -EAGAIN)
			goto replay;
		return err;
	}

graft:
	err = qdisc_graft(dev, p, skb, n, clid, q, nullptr);
	if (err) {
		if (q)
			qdisc_destroy(q);
		return err;
	}
	return 0;
}

// Serves both RTM_GETQDISC and RTM_DELQDISC, which share the lookup; reading needs no capability.
// Deleting is a graft of null in the discipline's place, so it needs a parent id to say where, and
// a default discipline, with handle 0, counts as absent.
int tc_get_qdisc(struct sk_buff *skb, struct nlmsghdr *n)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX + 1];
	struct Qdisc *q = nullptr, *p = nullptr;
	int err;

	if (n->nlmsg_type != RTM_GETQDISC && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (nlmsg_len(n) < (int)sizeof(struct tcmsg))
		return -EINVAL;
	err = nlmsg_parse(n, sizeof(struct tcmsg), tca, TCA_MAX, nullptr);
	if (err < 0)
		return err;
	auto *tcm = (struct tcmsg *)nlmsg_data(n);
	struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;

	u32 clid = tcm->tcm_parent;
	if (clid) {
		if (clid != TC_H_ROOT) {
			if (TC_H_MAJ(clid) != TC_H_MAJ(TC_H_INGRESS)) {
				p = qdisc_lookup(dev, TC_H_MAJ(clid));
				if (!p)
					return -ENOENT;
				q = qdisc_leaf(p, clid);
			} else if (dev_ingress_queue(dev)) {
				q = dev_ingress_queue(dev)->qdisc_sleeping;
			}
		} else {
			q = dev->qdisc;
		}
		if (!q)
			return -ENOENT;
		if (tcm->tcm_handle && q->handle != tcm->tcm_handle)
			return -EINVAL;
	} else {
		q = qdisc_lookup(dev, tcm->tcm_handle);
		if (!q)
			return -ENOENT;
	}
	if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
		return -EINVAL;

	if (n->nlmsg_type == RTM_DELQDISC) {
		if (!clid)
			return -EINVAL;
		if (q->handle == 0)
			return -ENOENT;
		return qdisc_graft(dev, p, skb, n, clid, nullptr, q);
	}
	qdisc_notify(net, skb, n, clid, nullptr, q);
	return 0;
}

// q_idx counts positions within a device and s_q_idx is the position to resume at. Builtin
// disciplines write nothing but are counted, so positions stay the same between calls. When a
// record does not fit, the index is stored before being advanced, and the next call tries that
// discipline again.
int tc_dump_qdisc_root(struct Qdisc *root, struct sk_buff *skb, struct netlink_callback *cb, int *q_idx_p,
		       int s_q_idx, bool recur)
{
	int q_idx = *q_idx_p;
	int ret = 0;

	if (!root)
		return 0;
	struct Qdisc *q = root;
	if (q_idx < s_q_idx) {
		q_idx++;
	} else {
		if (!qdisc_is_builtin(q) &&
		    tc_fill_qdisc(skb, q, q->parent, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
				  RTM_NEWQDISC) <= 0)
			goto done;
		q_idx++;
	}
	/* The index belongs to the device: walk it only from the root, once. */
	if (!recur || !qdisc_dev(root))
		goto out;
	for (unsigned int b = 0; b < 16; b++) {
		hlist_for_each_entry(q, &qdisc_dev(root)->qdisc_hash[b], hash) {
			if (q_idx < s_q_idx) {
				q_idx++;
				continue;
			}
			if (!qdisc_is_builtin(q) &&
			    tc_fill_qdisc(skb, q, q->parent, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
					  NLM_F_MULTI, RTM_NEWQDISC) <= 0)
				goto done;
			q_idx++;
		}
	}
out:
	*q_idx_p = q_idx;
	return ret;
done:
	ret = -1;
	goto out;
}

// args[0] holds the device position and args[1] the position within it. If the buffer fills on
// device 1 at position 4, the next call skips device 0, skips positions 0 to 3 of device 1, and
// starts device 2 from 0.
int tc_dump_qdisc(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int s_idx = (int)cb->args[0], s_q_idx = (int)cb->args[1];
	int idx = 0, q_idx = 0;
	struct net_device *dev;

	ASSERT_RTNL(); /* dumps of routing netlink run under the lock */
	for_each_netdev(net, dev) {
		if (idx < s_idx)
			goto cont;
		if (idx > s_idx)
			s_q_idx = 0;
		q_idx = 0;
		if (tc_dump_qdisc_root(dev->qdisc, skb, cb, &q_idx, s_q_idx, true) < 0)
			goto done;
		// The ingress discipline takes the position after the indexed ones. It is dumped without
		// recursion, because the index was covered from the root already.
		if (struct netdev_queue *ing = dev_ingress_queue(dev))
			if (tc_dump_qdisc_root(ing->qdisc_sleeping, skb, cb, &q_idx, s_q_idx, false) < 0)
				goto done;
cont:
		idx++;
	}
done:
	cb->args[0] = idx;
	cb->args[1] = q_idx;
	return (int)skb->len;
}

/* ---- classes ---- */

int tc_fill_tclass(struct sk_buff *skb, struct Qdisc *q, unsigned long cl, u32 portid, u32 seq, u16 flags,
		   int event)
{
	const struct Qdisc_class_ops *cl_ops = q->ops->cl_ops;
	unsigned char *b = skb_tail_pointer(skb);
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
	struct gnet_dump d;

	if (!nlh)
		goto out_nlmsg_trim;
	{
		auto *tcm = (struct tcmsg *)nlmsg_data(nlh);
		tcm->tcm_family = AF_UNSPEC;
		tcm->tcm__pad1 = 0;
		tcm->tcm__pad2 = 0;
		tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
		// Initial values that the class's own dump may overwrite through tcm, which is why it is
		// handed the header as well as the buffer.
		tcm->tcm_parent = q->handle;
		tcm->tcm_handle = q->handle;
		tcm->tcm_info = 0;
		if (nla_put_string(skb, TCA_KIND, q->ops->id))
			goto nla_put_failure;
		if (cl_ops->dump && cl_ops->dump(q, cl, skb, tcm) < 0)
			goto nla_put_failure;
	}
	if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, qdisc_root_sleeping_lock(q), &d,
					 TCA_PAD) < 0)
		goto nla_put_failure;
	if (cl_ops->dump_stats && cl_ops->dump_stats(q, cl, &d) < 0)
		goto nla_put_failure;
	if (gnet_stats_finish_copy(&d) < 0)
		goto nla_put_failure;
	nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
	return (int)skb->len;

out_nlmsg_trim:
nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

int tclass_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n, struct Qdisc *q,
		  unsigned long cl, int event)
{
	u32 portid = request_portid(oskb);
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);

	if (!skb)
		return -ENOBUFS;
	if (tc_fill_tclass(skb, q, cl, portid, n ? n->nlmsg_seq : 0, 0, event) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	int err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n && (n->nlmsg_flags & NLM_F_ECHO));
	return err > 0 ? 0 : err;
}

// Finds the discipline, then the class, then acts by message type. The class reference from
// cops->get is held until out, across the callbacks and notifications.
int tc_ctl_tclass(struct sk_buff *skb, struct nlmsghdr *n)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tca[TCA_MAX + 1];
	unsigned long cl = 0, new_cl;
	u32 portid, clid, qid;
	int err;

	if (n->nlmsg_type != RTM_GETTCLASS && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (nlmsg_len(n) < (int)sizeof(struct tcmsg))
		return -EINVAL;
	err = nlmsg_parse(n, sizeof(struct tcmsg), tca, TCA_MAX, nullptr);
	if (err < 0)
		return err;
	auto *tcm = (struct tcmsg *)nlmsg_data(n);
	struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;

	/* The discipline the class belongs to, from the handle, the parent or the root. */
	portid = tcm->tcm_parent;
	// Despite its name, portid holds the parent class id here. With parent 0x00010001 and handle
	// 0x10, the major comes from the parent: qid is 0x00010000 and clid becomes 0x00010010. If
	// neither id has a major part, the root discipline's handle is used, and two different majors
	// are an error.
	clid = tcm->tcm_handle;
	qid = TC_H_MAJ(clid);
	if (portid != TC_H_ROOT) {
		u32 qid1 = TC_H_MAJ(portid);

		if (qid && qid1) {
			if (qid != qid1)
				return -EINVAL;
		} else if (qid1) {
			qid = qid1;
		} else if (qid == 0) {
			qid = dev->qdisc->handle;
		}
		if (portid)
			portid = TC_H_MAKE(qid, portid);
	} else if (qid == 0) {
		qid = dev->qdisc->handle;
	}

	struct Qdisc *q = qdisc_lookup(dev, qid);
	if (!q)
		return -ENOENT;
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops)
		return -EINVAL;

	// A zero class id with the root as parent means the discipline's own handle. With any other
	// parent it stays 0, no class is looked up, and change receives the 0.
	if (clid == 0) {
		if (portid == TC_H_ROOT)
			clid = qid;
	} else {
		clid = TC_H_MAKE(qid, clid);
	}
	if (clid)
		cl = cops->get(q, clid);

	if (cl == 0) {
		err = -ENOENT;
		if (n->nlmsg_type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE))
			goto out;
	} else {
		switch (n->nlmsg_type) {
		case RTM_NEWTCLASS:
			err = -EEXIST;
			if (n->nlmsg_flags & NLM_F_EXCL)
				goto out;
			break;
		case RTM_DELTCLASS:
			err = -EOPNOTSUPP;
			if (cops->delete_class)
				err = cops->delete_class(q, cl);
			// The notice goes out only after a successful delete; it can still dump the class,
			// because the reference from get is not yet put.
			if (err == 0)
				tclass_notify(net, skb, n, q, cl, RTM_DELTCLASS);
			goto out;
		case RTM_GETTCLASS:
			err = tclass_notify(net, skb, n, q, cl, RTM_NEWTCLASS);
			goto out;
		default:
			err = -EINVAL;
			goto out;
		}
	}

	// change receives the address of a copy, so the class it reports can be announced while cl
	// still names the one whose reference must be put.
	new_cl = cl;
	err = -EOPNOTSUPP;
	if (cops->change)
		err = cops->change(q, clid, portid, tca, &new_cl);
	if (err == 0)
		tclass_notify(net, skb, n, q, new_cl, RTM_NEWTCLASS);
out:
	if (cl)
		cops->put(q, cl);
	return err;
}

// The walker has to stay the first member: walk passes its address to the callback, which casts it
// back to this structure.
struct qdisc_dump_args {
	struct qdisc_walker w;
	struct sk_buff *skb;
	struct netlink_callback *cb;
};

int qdisc_class_dump(struct Qdisc *q, unsigned long cl, struct qdisc_walker *arg)
{
	auto *a = (struct qdisc_dump_args *)arg;

	return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
			      RTM_NEWTCLASS);
}

int tc_dump_tclass_qdisc(struct Qdisc *q, struct sk_buff *skb, struct tcmsg *tcm, struct netlink_callback *cb,
			 int *t_p, int s_t)
{
	// Disciplines that are passed over still advance the position, so the numbering does not
	// depend on the filter. A parent id in the request limits the dump to the discipline with that
	// major.
	if (qdisc_is_builtin(q) || *t_p < s_t || !q->ops->cl_ops ||
	    (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
		(*t_p)++;
		return 0;
	}
	// The saved class position belongs to the discipline where the last call stopped. For later
	// ones it is cleared, so that their walk starts at the first class.
	if (*t_p > s_t)
		memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
	struct qdisc_dump_args arg;
	arg.w.fn = qdisc_class_dump;
	arg.skb = skb;
	arg.cb = cb;
	arg.w.stop = 0;
	arg.w.skip = (int)cb->args[1];
	arg.w.count = 0;
	q->ops->cl_ops->walk(q, &arg.w);
	// A stopped walk leaves the position at this discipline, and the next call skips the count of
	// classes saved here.
	cb->args[1] = arg.w.count;
	if (arg.w.stop)
		return -1;
	(*t_p)++;
	return 0;
}

int tc_dump_tclass(struct sk_buff *skb, struct netlink_callback *cb)
{
	auto *tcm = (struct tcmsg *)nlmsg_data(cb->nlh);
	struct net *net = sock_net(skb->sk);
	int t = 0, s_t = (int)cb->args[0];

	if (nlmsg_len(cb->nlh) < (int)sizeof(*tcm))
		return 0;
	ASSERT_RTNL();
	struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return 0;
	if (tc_dump_tclass_qdisc(dev->qdisc, skb, tcm, cb, &t, s_t) < 0)
		goto done;
	for (unsigned int b = 0; b < 16; b++) {
		struct Qdisc *q;
		hlist_for_each_entry(q, &dev->qdisc_hash[b], hash)
			if (tc_dump_tclass_qdisc(q, skb, tcm, cb, &t, s_t) < 0)
				goto done;
	}
	// Nothing is dumped after ingress, so its result needs no check: on a full buffer t was not
	// advanced, and the next call resumes there.
	if (struct netdev_queue *ing = dev_ingress_queue(dev))
		tc_dump_tclass_qdisc(ing->qdisc_sleeping, skb, tcm, cb, &t, s_t);
done:
	cb->args[0] = t;
	return (int)skb->len;
}

/* ---- /proc/net/psched ---- */

int psched_show(struct seq_file *seq, void *)
{
	// Prints four hexadecimal words. With a timer resolution of 1 ns the line reads 000003e8
	// 00000040 000f4240 3b9aca00.
	seq_printf(seq, "%08x %08x %08x %08x\n", (u32)NSEC_PER_USEC, 64u, 1000000u,
		   (u32)(NSEC_PER_SEC / hrtimer_resolution));
	return 0;
}

int psched_open(struct inode *inode, struct file *file)
{
	return single_open(file, psched_show, nullptr);
}

constinit const struct file_operations psched_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = psched_open,
	.release = single_release,
};

int psched_net_init(struct net *net)
{
	if (!proc_create("psched", 0, net->proc_net, &psched_fops))
		return -ENOMEM;
	return 0;
}

void psched_net_exit(struct net *net)
{
	remove_proc_entry("psched", net->proc_net);
}

constinit struct pernet_operations psched_net_ops = {
	.init = psched_net_init,
	.exit = psched_net_exit,
};

// Wakes the discipline active on the queue, not the one that armed the timer, since dequeuing
// starts at the top and works down to it. RCU protects that pointer against a concurrent graft.
// The timer does not rearm itself.
enum hrtimer_restart qdisc_watchdog_fire(struct hrtimer *timer)
{
	struct qdisc_watchdog *wd = container_of(timer, struct qdisc_watchdog, timer);

	rcu_read_lock();
	__netif_schedule(rcu_dereference(wd->qdisc->dev_queue->qdisc));
	rcu_read_unlock();
	return HRTIMER_NORESTART;
}

// Folds higher bits into the low ones before masking, so mask must be a power of two minus 1. With
// mask 3, ids 0x00010010 and 0x00010020 fold to 0x11101 and 0x11132 and fall in buckets 1 and 2,
// although their own low bits are equal.
unsigned int qdisc_class_hash_bucket(u32 id, unsigned int mask)
{
	id ^= id >> 8;
	id ^= id >> 4;
	return id & mask;
}

struct hlist_head *qdisc_class_hash_alloc(unsigned int n)
{
	// kvmalloc does not clear memory, hence the loop over the heads; the table must be released
	// with kvfree.
	auto *h = (struct hlist_head *)kvmalloc(n * sizeof(struct hlist_head), GFP_KERNEL);

	if (h)
		for (unsigned int i = 0; i < n; i++)
			INIT_HLIST_HEAD(&h[i]);
	return h;
}

} // namespace

extern "C" {

/* ---- the registry ---- */

int register_qdisc(struct Qdisc_ops *qops)
{
	int rc = -EEXIST;

	down_write(&qdisc_mod_lock);
	struct Qdisc_ops **qp;
	// A duplicate id is refused. Otherwise the loop leaves qp at the chain's last next pointer,
	// where the new type is appended below.
	for (qp = &qdisc_base; *qp; qp = &(*qp)->next)
		if (!strcmp(qops->id, (*qp)->id))
			goto out;
	rc = -EINVAL;
	if (!qops->enqueue)
		qops->enqueue = noop_qdisc.ops->enqueue;
	// A type that can dequeue has to supply its own peek. The noop peek would report an empty
	// queue while dequeue still had packets to give.
	if (!qops->peek) {
		if (qops->dequeue)
			goto out;
		qops->peek = noop_qdisc.ops->peek;
	}
	if (!qops->dequeue)
		qops->dequeue = noop_qdisc.ops->dequeue;
	if (const struct Qdisc_class_ops *cops = qops->cl_ops) {
		// These four are called without a null test elsewhere in this code, for example in
		// qdisc_leaf and the class dump, so a type lacking one is turned away here.
		if (!(cops->get && cops->put && cops->walk && cops->leaf))
			goto out;
		if (cops->tcf_chain && !(cops->bind_tcf && cops->unbind_tcf))
			goto out;
	}
	qops->next = nullptr;
	*qp = qops;
	rc = 0;
out:
	up_write(&qdisc_mod_lock);
	return rc;
}
EXPORT_SYMBOL(register_qdisc);

int unregister_qdisc(struct Qdisc_ops *qops)
{
	int err = -ENOENT;

	down_write(&qdisc_mod_lock);
	for (struct Qdisc_ops **qp = &qdisc_base; *qp; qp = &(*qp)->next) {
		if (*qp == qops) {
			*qp = qops->next;
			qops->next = nullptr;
			err = 0;
			break;
		}
	}
	up_write(&qdisc_mod_lock);
	return err;
}
EXPORT_SYMBOL(unregister_qdisc);

// A match is returned with a module reference that the caller owns. Null covers a missing
// attribute, an unknown id and a module being unloaded.
const struct Qdisc_ops *qdisc_lookup_ops(const struct nlattr *kind)
{
	const struct Qdisc_ops *q = nullptr;

	if (!kind)
		return nullptr;
	down_read(&qdisc_mod_lock);
	for (q = qdisc_base; q; q = q->next) {
		if (nla_strcmp(kind, q->id) == 0) {
			if (!try_module_get(q->owner))
				q = nullptr;
			break;
		}
	}
	up_read(&qdisc_mod_lock);
	return q;
}

void qdisc_get_default(char *name, size_t len)
{
	// Held while copying, because qdisc_set_default may swap the pointer and drop the module that
	// owns the string.
	down_read(&qdisc_mod_lock);
	strscpy(name, default_qdisc_ops->id, len);
	up_read(&qdisc_mod_lock);
}

// Takes no lock: the caller must hold qdisc_mod_lock. qdisc_lookup_ops cannot serve here, because
// it takes that lock itself.
static const struct Qdisc_ops *qdisc_lookup_default(const char *name)
{
	for (const struct Qdisc_ops *q = qdisc_base; q; q = q->next)
		if (!strcmp(name, q->id))
			return try_module_get(q->owner) ? q : nullptr;
	return nullptr;
}

int qdisc_set_default(const char *name)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	down_write(&qdisc_mod_lock);
	const struct Qdisc_ops *ops = qdisc_lookup_default(name);
	if (!ops) {
		// Released so that the loaded module can register its type; the lookup is then repeated,
		// as the chain may have changed.
		up_write(&qdisc_mod_lock);
		request_module("sch_%s", name);
		down_write(&qdisc_mod_lock);
		ops = qdisc_lookup_default(name);
	}
	if (ops) {
		// The new type's reference was taken by the lookup, so the old default's can be dropped
		// under the same lock. If the lookup failed, the old default stays.
		module_put(default_qdisc_ops->owner);
		default_qdisc_ops = ops;
	}
	up_write(&qdisc_mod_lock);
	return ops ? 0 : -ENOENT;
}

/* ---- the device's index ---- */

void qdisc_hash_add(struct Qdisc *q)
{
	ASSERT_RTNL();
	// The unhashed test makes a repeated add harmless; qdisc_hash_del pairs with it by leaving the
	// node in the unhashed state.
	if (hash_indexed(q) && hlist_unhashed(&q->hash))
		hlist_add_head_rcu(&q->hash, &qdisc_dev(q)->qdisc_hash[qdisc_hash_bucket(q->handle)]);
}
EXPORT_SYMBOL(qdisc_hash_add);

void qdisc_hash_del(struct Qdisc *q)
{
	ASSERT_RTNL();
	if (!hlist_unhashed(&q->hash))
		hlist_del_init_rcu(&q->hash);
}
EXPORT_SYMBOL(qdisc_hash_del);

// Handle 0 belongs to default disciplines and matches nothing. The root is compared first, then
// the device's index, then the ingress discipline, which the index does not hold.
struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle)
{
	if (!handle)
		return nullptr;
	struct Qdisc *q = qdisc_match_from_root(dev->qdisc, handle);
	if (q)
		return q;
	if (struct netdev_queue *ing = rtnl_dereference(dev->ingress_queue))
		q = qdisc_match_from_root(ing->qdisc_sleeping, handle);
	return q;
}
EXPORT_SYMBOL(qdisc_lookup);

struct Qdisc *qdisc_leaf(struct Qdisc *p, u32 classid)
{
	const struct Qdisc_class_ops *cops = p->ops->cl_ops;

	if (!cops)
		return nullptr;
	unsigned long cl = cops->get(p, classid);
	if (!cl)
		return nullptr;
	struct Qdisc *leaf = cops->leaf(p, cl);
	cops->put(p, cl);
	return leaf;
}

// Steps the major number by one per try and wraps from 0xFFFF0000 back to 0x80000000. The counter
// is shared by all devices, so the first handle tried is 0x80010000. After 0x8000 tries, enough to
// cover the whole range, it returns 0 for none free.
u32 qdisc_alloc_handle(struct net_device *dev)
{
	int i = 0x8000;

	do {
		autohandle += TC_H_MAKE(0x10000U, 0);
		if (autohandle == TC_H_MAKE(TC_H_ROOT, 0))
			autohandle = TC_H_MAKE(0x80000000U, 0);
		if (!qdisc_lookup(dev, autohandle))
			return autohandle;
	} while (--i > 0);
	return 0;
}

/* ---- grafting ---- */

int qdisc_graft(struct net_device *dev, struct Qdisc *parent, struct sk_buff *skb, struct nlmsghdr *n,
		u32 classid, struct Qdisc *new_q, struct Qdisc *old)
{
	struct Qdisc *q = old;
	struct net *net = dev_net(dev);

	ASSERT_RTNL();
	if (parent) {
		const struct Qdisc_class_ops *cops = parent->ops->cl_ops;
		int err = -EOPNOTSUPP;

		if (cops && cops->graft) {
			unsigned long cl = cops->get(parent, classid);
			if (cl) {
				err = cops->graft(parent, cl, new_q, &old);
				cops->put(parent, cl);
			} else {
				err = -ENOENT;
			}
		}
		if (!err)
			notify_and_destroy(net, skb, n, classid, old, new_q);
		return err;
	}

	unsigned int num_q = dev->num_tx_queues;
	// On deletion new_q is null, so the flag of the old discipline has to tell ingress from root.
	bool ingress = (q && (q->flags & TCQ_F_INGRESS)) || (new_q && (new_q->flags & TCQ_F_INGRESS));
	if (ingress) {
		num_q = 1;
		if (!dev_ingress_queue(dev))
			return -ENOENT;
	}
	bool up = dev->flags & IFF_UP;
	// Transmission is stopped while the queues change discipline and restarted at the end, but
	// only if the device was up.
	if (up)
		dev_deactivate(dev);

	if (!new_q || !new_q->ops->attach) {
		for (unsigned int i = 0; i < num_q; i++) {
			struct netdev_queue *dev_queue = ingress ? dev_ingress_queue(dev) : netdev_get_tx_queue(dev, i);

			old = dev_graft_qdisc(dev_queue, new_q);
			// Each queue owns a reference. The caller's covers the first, and dev->qdisc takes one
			// more below: with 4 queues, a count of 1 grows by 3 and then 1 to 5.
			if (new_q && i > 0)
				atomic_inc(&new_q->refcnt);
			if (!ingress)
				qdisc_destroy(old);
		}
	}
	if (!ingress) {
		notify_and_destroy(net, skb, n, classid, dev->qdisc, new_q);
		// A type with attach skipped the loop above, so the caller's reference is still free to
		// serve dev->qdisc; attach then fills the individual queues.
		if (new_q && !new_q->ops->attach)
			atomic_inc(&new_q->refcnt);
		dev->qdisc = new_q ? new_q : &noop_qdisc;
		if (new_q && new_q->ops->attach)
			new_q->ops->attach(new_q);
	} else {
		notify_and_destroy(net, skb, n, classid, old, new_q);
	}
	if (up)
		dev_activate(dev);
	return 0;
}
EXPORT_SYMBOL(qdisc_graft);

struct check_loop_arg {
	struct qdisc_walker w;
	struct Qdisc *p;
	int depth;
};

static int check_loop_fn(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w)
{
	auto *arg = (struct check_loop_arg *)w;
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	struct Qdisc *leaf = cops->leaf(q, cl);

	// Fails when p is found below the discipline being grafted, and also when the nesting goes too
	// deep. Leaves at depths 0 to 7 are followed and one at depth 8 is refused, which bounds the
	// recursion.
	if (leaf) {
		if (leaf == arg->p || arg->depth > 7)
			return -ELOOP;
		return check_loop(leaf, arg->p, arg->depth + 1);
	}
	return 0;
}

// Asks whether p can be reached from q through class leaves. tc_modify_qdisc calls it before
// hanging q under p, since a cycle would send any walk up or down the tree round for ever.
int check_loop(struct Qdisc *q, struct Qdisc *p, int depth)
{
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;

	if (!cops)
		return 0;
	struct check_loop_arg arg = {};
	arg.w.fn = check_loop_fn;
	arg.depth = depth;
	arg.p = p;
	cops->walk(q, &arg.w);
	return arg.w.stop ? -ELOOP : 0;
}

/* ---- rate and size tables ---- */

struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab)
{
	if (!tab || r->rate == 0 || r->cell_log == 0 || nla_len(tab) != 1024)
		return nullptr;
	for (struct qdisc_rate_table *rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
		if (!memcmp(&rtab->rate, r, sizeof(*r)) && !memcmp(&rtab->data, nla_data(tab), 1024)) {
			rtab->refcnt++;
			return rtab;
		}
	}
	struct qdisc_rate_table *rtab = (struct qdisc_rate_table *)kmalloc(sizeof(*rtab), GFP_KERNEL);
	if (!rtab)
		return nullptr;
	rtab->rate = *r;
	rtab->refcnt = 1;
	memcpy(rtab->data, nla_data(tab), 1024);
	if (r->linklayer == TC_LINKLAYER_UNAWARE) {
		/* Cells of ATM's 48-byte payload give equal times to the sizes within one cell. */
		int low = (int)roundup(r->mpu, 48u);
		// With mpu 64 and cell_log 3, low is 96 and high is 144, giving cells 12 and 17. Equal
		// times in both mean that the table was computed in ATM cells. The answer is written to
		// the caller's r, while the stored rate keeps the value as requested.
		int high = (int)roundup((unsigned int)low + 1, 48u);
		int cell_low = low >> r->cell_log;
		int cell_high = (high >> r->cell_log) - 1;

		if (r->rate > 100000000 / 8 || rtab->data[0] == 0) {
			pr_debug("TC linklayer: Giving up ATM detection\n");
			r->linklayer = TC_LINKLAYER_ETHERNET;
		} else if (cell_high > cell_low && cell_high < 256 && rtab->data[cell_low] == rtab->data[cell_high]) {
			pr_debug("TC linklayer: Detected ATM, low(%d)=high(%d)=%u\n", cell_low, cell_high,
				 rtab->data[cell_high]);
			r->linklayer = TC_LINKLAYER_ATM;
		} else {
			r->linklayer = TC_LINKLAYER_ETHERNET;
		}
	}
	rtab->next = qdisc_rtab_list;
	qdisc_rtab_list = rtab;
	return rtab;
}
EXPORT_SYMBOL(qdisc_get_rtab);

void qdisc_put_rtab(struct qdisc_rate_table *tab)
{
	// Null is accepted. The table is unlinked and freed when its last user lets go.
	if (!tab || --tab->refcnt)
		return;
	for (struct qdisc_rate_table **rtabp = &qdisc_rtab_list; *rtabp; rtabp = &(*rtabp)->next) {
		if (*rtabp == tab) {
			*rtabp = tab->next;
			kfree(tab);
			return;
		}
	}
}
EXPORT_SYMBOL(qdisc_put_rtab);

static const struct nla_policy stab_policy[TCA_STAB_MAX + 1] = {
	[TCA_STAB_UNSPEC] = {},
	[TCA_STAB_BASE] = { .type = NLA_UNSPEC, .len = sizeof(struct tc_sizespec) },
	[TCA_STAB_DATA] = { .type = NLA_BINARY },
};

struct qdisc_size_table *qdisc_get_stab(struct nlattr *opt, int *errp)
{
	struct nlattr *tb[TCA_STAB_MAX + 1];
	int err = nla_parse(tb, TCA_STAB_MAX, (const struct nlattr *)nla_data(opt), nla_len(opt), stab_policy);

	if (err < 0) {
		*errp = err;
		return nullptr;
	}
	if (!tb[TCA_STAB_BASE]) {
		*errp = -EINVAL;
		return nullptr;
	}
	auto *s = (const struct tc_sizespec *)nla_data(tb[TCA_STAB_BASE]);
	const u16 *tab = nullptr;
	if (s->tsize > 0) {
		if (!tb[TCA_STAB_DATA]) {
			*errp = -EINVAL;
			return nullptr;
		}
		tab = (const u16 *)nla_data(tb[TCA_STAB_DATA]);
		// Widened to 64 bits so that the product cannot wrap. The match has to be exact: a tsize
		// of 3 needs 6 bytes.
		if ((u64)nla_len(tb[TCA_STAB_DATA]) != (u64)s->tsize * sizeof(u16)) {
			*errp = -EINVAL;
			return nullptr;
		}
	}

	spin_lock(&qdisc_stab_lock);
	struct qdisc_size_table *stab;
	list_for_each_entry(stab, &qdisc_stab_list, list) {
		if (memcmp(&stab->szopts, s, sizeof(*s)))
			continue;
		// The options compared equal, so both tables have the same tsize and this length fits
		// both. tab is null when tsize is 0, and then the options alone decide.
		if (tab && memcmp(stab->data, tab, s->tsize * sizeof(u16)))
			continue;
		stab->refcnt++;
		spin_unlock(&qdisc_stab_lock);
		return stab;
	}
	// Dropped before the allocation, because GFP_KERNEL may sleep and a spinlock holder must not.
	spin_unlock(&qdisc_stab_lock);

	stab = (struct qdisc_size_table *)kmalloc(sizeof(*stab) + s->tsize * sizeof(u16), GFP_KERNEL);
	if (!stab) {
		*errp = -ENOMEM;
		return nullptr;
	}
	stab->refcnt = 1;
	stab->szopts = *s;
	if (s->tsize > 0)
		memcpy(stab->data, tab, s->tsize * sizeof(u16));
	spin_lock(&qdisc_stab_lock);
	list_add_tail(&stab->list, &qdisc_stab_list);
	spin_unlock(&qdisc_stab_lock);
	return stab;
}

static void stab_kfree_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct qdisc_size_table, rcu));
}

void qdisc_put_stab(struct qdisc_size_table *tab)
{
	if (!tab)
		return;
	spin_lock(&qdisc_stab_lock);
	if (--tab->refcnt == 0) {
		list_del(&tab->list);
		// Packets may still be sized through this table by readers that fetched the pointer
		// earlier, so the memory outlives them by an RCU grace period.
		call_rcu(&tab->rcu, stab_kfree_rcu);
	}
	spin_unlock(&qdisc_stab_lock);
}
EXPORT_SYMBOL(qdisc_put_stab);

// Stores the length that disciplines account for; skb->len stays as it is. For 100 bytes with
// overhead 10, cell_align -1 and cell_log 3, 110 becomes 109 and slot 13, whose entry is then
// shifted left by size_log. With no table, just the overhead is added.
void __qdisc_calculate_pkt_len(struct sk_buff *skb, const struct qdisc_size_table *stab)
{
	int pkt_len = (int)skb->len + stab->szopts.overhead;

	if (stab->szopts.tsize) {
		int slot = pkt_len + stab->szopts.cell_align;
		// A negative alignment or overhead could otherwise index before the table.
		if (slot < 0)
			slot = 0;
		slot >>= stab->szopts.cell_log;
		// Beyond the table the size is extrapolated: with tsize 16, slot 40 gives twice the last
		// entry plus entry 8.
		if ((u32)slot < stab->szopts.tsize)
			pkt_len = stab->data[slot];
		else
			pkt_len = stab->data[stab->szopts.tsize - 1] * (slot / (int)stab->szopts.tsize) +
				  stab->data[slot % stab->szopts.tsize];
		pkt_len <<= stab->szopts.size_log;
	}
	// The accounted length is kept at 1 or more, so no packet counts as free or negative.
	if (pkt_len < 1)
		pkt_len = 1;
	qdisc_skb_cb(skb)->pkt_len = (unsigned int)pkt_len;
}
EXPORT_SYMBOL(__qdisc_calculate_pkt_len);

void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc)
{
	// The flag limits this to one warning per discipline. The handle is shifted to print its major
	// number, 8001 for 0x80010000.
	if (!(qdisc->flags & TCQ_F_WARN_NONWC)) {
		pr_warn("%s: %s qdisc %X: is non-work-conserving?\n", txt, qdisc->ops->id, qdisc->handle >> 16);
		qdisc->flags |= TCQ_F_WARN_NONWC;
	}
}
EXPORT_SYMBOL(qdisc_warn_nonwc);

/* ---- the watchdog of disciplines that wait for a time ---- */

void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc)
{
	// Expiry times are absolute CLOCK_MONOTONIC nanoseconds, and qdisc_watchdog_schedule_ns must
	// use the same mode.
	hrtimer_init(&wd->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
	wd->timer.function = qdisc_watchdog_fire;
	wd->qdisc = qdisc;
	wd->last_expires = 0;
}
EXPORT_SYMBOL(qdisc_watchdog_init);

void qdisc_watchdog_schedule_ns(struct qdisc_watchdog *wd, u64 expires)
{
	// A deactivated tree should not be woken, so no timer is armed for it.
	if (test_bit(__QDISC_STATE_DEACTIVATED, &qdisc_root_sleeping(wd->qdisc)->state))
		return;
	// Disciplines tend to ask for the same time on each dequeue attempt; skipping the repeat saves
	// restarting the timer.
	if (wd->last_expires == expires)
		return;
	wd->last_expires = expires;
	hrtimer_start(&wd->timer, ns_to_ktime(expires), HRTIMER_MODE_ABS_PINNED);
}
EXPORT_SYMBOL(qdisc_watchdog_schedule_ns);

void qdisc_watchdog_cancel(struct qdisc_watchdog *wd)
{
	hrtimer_cancel(&wd->timer);
}
EXPORT_SYMBOL(qdisc_watchdog_cancel);

/* ---- the class hash of classful disciplines ---- */

int qdisc_class_hash_init(struct Qdisc_class_hash *clhash)
{
	clhash->hash = qdisc_class_hash_alloc(4);
	if (!clhash->hash)
		return -ENOMEM;
	clhash->hashsize = 4;
	clhash->hashmask = 3;
	clhash->hashelems = 0;
	return 0;
}
EXPORT_SYMBOL(qdisc_class_hash_init);

void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash)
{
	kvfree(clhash->hash);
	clhash->hash = nullptr;
}
EXPORT_SYMBOL(qdisc_class_hash_destroy);

// Neither locks, checks for a duplicate classid, nor enlarges the table; the caller sees to these,
// calling qdisc_class_hash_grow for the last.
void qdisc_class_hash_insert(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
	INIT_HLIST_NODE(&cl->hnode);
	hlist_add_head(&cl->hnode, &clhash->hash[qdisc_class_hash_bucket(cl->classid, clhash->hashmask)]);
	clhash->hashelems++;
}
EXPORT_SYMBOL(qdisc_class_hash_insert);

void qdisc_class_hash_remove(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl)
{
	hlist_del(&cl->hnode);
	clhash->hashelems--;
}
EXPORT_SYMBOL(qdisc_class_hash_remove);

struct Qdisc_class_common *qdisc_class_find(const struct Qdisc_class_hash *hash, u32 id)
{
	struct Qdisc_class_common *cl;

	hlist_for_each_entry(cl, &hash->hash[qdisc_class_hash_bucket(id, hash->hashmask)], hnode)
		if (cl->classid == id)
			return cl;
	return nullptr;
}
EXPORT_SYMBOL(qdisc_class_find);

void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash)
{
	// Grows once the table is more than three quarters full: with 4 buckets, 3 classes give 12
	// against 12 and stay, and a fourth gives 16 and doubles it.
	if (clhash->hashelems * 4 <= clhash->hashsize * 3)
		return;
	unsigned int nsize = clhash->hashsize * 2;
	unsigned int nmask = nsize - 1;
	// Allocated before the tree lock is taken, as it may sleep. On failure the old table simply
	// stays: lookups still work, with longer chains.
	struct hlist_head *nhash = qdisc_class_hash_alloc(nsize);
	if (!nhash)
		return;
	struct hlist_head *ohash = clhash->hash;
	spinlock_t *tree_lock = &qdisc_root_sleeping(sch)->q.lock;

	// Keeps packet processing under this lock from looking up a class while nodes move between
	// tables. The new table, size and mask are switched together before release, so the old array
	// can be freed after it.
	spin_lock_bh(tree_lock);
	for (unsigned int i = 0; i < clhash->hashsize; i++) {
		struct Qdisc_class_common *cl;
		struct hlist_node *next;
		hlist_for_each_entry_safe(cl, next, &ohash[i], hnode) {
			hlist_del(&cl->hnode);
			hlist_add_head(&cl->hnode, &nhash[qdisc_class_hash_bucket(cl->classid, nmask)]);
		}
	}
	clhash->hash = nhash;
	clhash->hashsize = nsize;
	clhash->hashmask = nmask;
	spin_unlock_bh(tree_lock);
	kvfree(ohash);
}
EXPORT_SYMBOL(qdisc_class_hash_grow);

// Tells the ancestors of sch that n packets and len bytes have left it. The counters of sch itself
// are not touched, so the caller must have adjusted those.
void qdisc_tree_reduce_backlog(struct Qdisc *sch, int n, unsigned int len)
{
	if (n == 0 && len == 0)
		return;
	rcu_read_lock();
	while ((u32)(sch->parent) != 0) {
		u32 parentid = sch->parent;

		// One comparison ends the climb for both kinds of top: TC_H_ROOT and TC_H_INGRESS have the
		// same major part, 0xFFFF0000.
		if (TC_H_MAJ(parentid) == TC_H_MAJ(TC_H_INGRESS) || (sch->flags & TCQ_F_NOPARENT))
			break;
		sch = qdisc_lookup(qdisc_dev(sch), TC_H_MAJ(parentid));
		if (!sch) {
			WARN_ON_ONCE(1);
			break;
		}
		const struct Qdisc_class_ops *cops = sch->ops->cl_ops;
		if (cops && cops->qlen_notify) {
			/* A class already deleted has nothing to be told; its parent still loses the packets. */
			unsigned long cl = cops->get(sch, parentid);
			if (cl) {
				cops->qlen_notify(sch, cl);
				cops->put(sch, cl);
			}
		}
		// n may be negative when packets were added. Unsigned arithmetic then raises the count, 5
		// becoming 7 for n of -2, and the test below keeps such a call from counting as drops.
		sch->q.qlen -= (unsigned int)n;
		sch->qstats.backlog -= len;
		if (n >= 0)
			sch->qstats.drops += (unsigned int)n;
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(qdisc_tree_reduce_backlog);

// Replaces a division per packet by time = bytes * mult >> shift. At 125000000 bytes per second
// the quotient starts at 8 and doubles 28 times, so mult is 0x80000000 and shift 28; 1500 bytes
// then take 12000 ns.
void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf, u64 rate64)
{
	memset(r, 0, sizeof(*r));
	r->overhead = conf->overhead;
	r->rate_bytes_ps = conf->rate > rate64 ? conf->rate : rate64;
	r->linklayer = conf->linklayer & 0xF;
	r->mult = 1;
	// Avoids dividing by zero; a rate of 0 leaves mult at 1 and shift at 0.
	if (r->rate_bytes_ps > 0) {
		u64 factor = NSEC_PER_SEC;

		for (;;) {
			r->mult = (u32)(factor / r->rate_bytes_ps);
			// Stops with mult using all 32 bits for the best precision, or earlier if doubling
			// factor again would overflow 64 bits.
			if ((r->mult & (1U << 31)) || (factor & (1ULL << 63)))
				break;
			factor <<= 1;
			r->shift++;
		}
	}
}
EXPORT_SYMBOL(psched_ratecfg_precompute);

} // extern "C"

static int __init pktsched_init(void)
{
	// Done first because its failure ends initialisation, at a point where no type or request
	// handler has been registered that would need undoing.
	int err = register_pernet_subsys(&psched_net_ops);

	if (err) {
		pr_err("pktsched_init: cannot initialize per netns operations\n");
		return err;
	}
	register_qdisc(&pfifo_fast_ops);
	register_qdisc(&pfifo_qdisc_ops);
	register_qdisc(&bfifo_qdisc_ops);
	register_qdisc(&pfifo_head_drop_qdisc_ops);
	register_qdisc(&mq_qdisc_ops);
	register_qdisc(&noqueue_qdisc_ops);

	rtnl_register(PF_UNSPEC, RTM_NEWQDISC, tc_modify_qdisc, nullptr, nullptr);
	// Deletion and retrieval share a handler that tells them apart by message type; the class
	// requests below do the same with tc_ctl_tclass.
	rtnl_register(PF_UNSPEC, RTM_DELQDISC, tc_get_qdisc, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc, nullptr);
	rtnl_register(PF_UNSPEC, RTM_NEWTCLASS, tc_ctl_tclass, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELTCLASS, tc_ctl_tclass, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETTCLASS, tc_ctl_tclass, tc_dump_tclass, nullptr);
	return 0;
}
subsys_initcall(pktsched_init);
