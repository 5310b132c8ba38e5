/*
 * The administrative side of the neighbour tables: routing-netlink messages
 * for entries, proxy entries and table parameters, notifications, the
 * per-table statistics file and the walk behind protocol /proc files.
 */
#include <varno/neighbour.h>
#include <varno/netlink.h>
#include <varno/rtnetlink.h>
#include <varno/sock.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/string.h>
#include <varno/net_namespace.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/bottom_half.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/netlink.h>
#include "neighbour_internal.h"

// The address families that a request can name to reach a table. neigh_find_table() maps each one
// to a slot of neigh_tables.
#define AF_INET  2
#define AF_INET6 10
#define AF_DECNET 12

// These structs are copied whole into netlink messages, so their size is part of what user space
// parses. A changed field breaks the build here instead of breaking readers. The 88 bytes of
// ndt_stats, for example, are the eleven 64-bit counters that neigh_sum_stats() fills.
static_assert(sizeof(struct ndmsg) == 12);
static_assert(sizeof(struct nda_cacheinfo) == 16);
static_assert(sizeof(struct ndt_config) == 32);
static_assert(sizeof(struct ndt_stats) == 88);

namespace {

// Yields null for an unknown family, and also for a known one whose slot in neigh_tables is empty.
// neigh_request_target() turns both cases into -EAFNOSUPPORT.
struct neigh_table *neigh_find_table(int family)
{
	switch (family) {
	case AF_INET:
		return neigh_tables[NEIGH_ARP_TABLE];
	case AF_INET6:
		return neigh_tables[NEIGH_ND_TABLE];
	case AF_DECNET:
		return neigh_tables[NEIGH_DN_TABLE];
	}
	return nullptr;
}

// Upper bound for one message built by neigh_fill_info(); __neigh_notify() allocates exactly this
// much. An attribute added there must be added here too. The fixed part is 12 bytes of ndmsg, 20
// for the cache info (4 of header and 16 of data) and 8 for the probe count, with two
// maximum-length addresses on top.
size_t neigh_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ndmsg)) + (size_t)nla_total_size(MAX_NEIGH_HA_LEN) /* NDA_DST */
	       + (size_t)nla_total_size(MAX_NEIGH_HA_LEN) /* NDA_LLADDR */
	       + (size_t)nla_total_size(sizeof(struct nda_cacheinfo)) + (size_t)nla_total_size(4); /* NDA_PROBES */
}

/* A time in ticks as 64-bit milliseconds. */
int nla_put_msecs(struct sk_buff *skb, int attrtype, unsigned long njiffies, int padattr)
{
	// Widened to 64 bits because the attribute is declared as u64 to user space. padattr names the
	// filler attribute that nla_put_64bit() may insert to align the payload.
	u64 ms = jiffies_to_msecs(njiffies);

	return nla_put_64bit(skb, attrtype, sizeof(u64), &ms, padattr);
}

// The unsigned subtraction stays right when the tick counter wraps between the two readings: with
// then five ticks before the wrap and now five after it, the result is 10 ticks, which is then
// converted to clock_t units.
u32 clock_age(unsigned long now, unsigned long then)
{
	return (u32)jiffies_to_clock_t(now - then);
}

} // namespace

extern "C" {

// Appends one complete message for an entry, or nothing. On lack of room the partial message is
// cut off again, so messages already in the buffer stay intact and a dump can send them and retry
// this entry in the next buffer. Used by both the dump and the notifications.
int neigh_fill_info(struct sk_buff *skb, struct neighbour *neigh, u32 pid, u32 seq, int type,
		    unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;

	auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = (u8)neigh->ops->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = neigh->flags;
	ndm->ndm_type = neigh->type;
	ndm->ndm_ifindex = neigh->dev->ifindex;

	if (nla_put(skb, NDA_DST, neigh->tbl->key_len, neigh->primary_key))
		goto nla_put_failure;

	{
		struct nda_cacheinfo ci;
		unsigned long now = jiffies;

		// State, hardware address and ages are read in one locked section so that they describe
		// the same moment. Bottom halves go off first: a softirq on this CPU that wanted the lock
		// for writing would otherwise spin on the reader it interrupted.
		local_bh_disable();
		read_lock(&neigh->lock);
		ndm->ndm_state = neigh->nud_state;
		// The link-layer address is reported just for states in NUD_VALID; in other states the
		// attribute is absent, not zero-filled.
		if (neigh->nud_state & NUD_VALID) {
			char haddr[MAX_NEIGH_HA_LEN];

			neigh_ha_snapshot(haddr, neigh, neigh->dev);
			if (nla_put(skb, NDA_LLADDR, neigh->dev->addr_len, haddr) < 0) {
				// The lock and the bottom halves have to be released before the jump, since the
				// shared failure label just trims the message.
				read_unlock(&neigh->lock);
				local_bh_enable();
				goto nla_put_failure;
			}
		}
		ci.ndm_used = clock_age(now, neigh->used);
		ci.ndm_confirmed = clock_age(now, neigh->confirmed);
		ci.ndm_updated = clock_age(now, neigh->updated);
		// One reference is left out of the reported number, so an entry whose count is 1 shows as
		// 0 users.
		ci.ndm_refcnt = (u32)atomic_read(&neigh->refcnt) - 1;
		read_unlock(&neigh->lock);
		local_bh_enable();

		if (nla_put_u32(skb, NDA_PROBES, (u32)atomic_read(&neigh->probes)) ||
		    nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
			goto nla_put_failure;
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}
EXPORT_SYMBOL(neigh_fill_info);

} // extern "C"

namespace {

// Proxy counterpart of neigh_fill_info(). A proxy entry has no resolution state, so it goes out as
// NUD_NONE with no link-layer address, and NTF_PROXY is or-ed in so that a reader can tell it from
// an ordinary neighbour.
int pneigh_fill_info(struct sk_buff *skb, struct pneigh_entry *pn, u32 pid, u32 seq, int type,
		     unsigned int flags, struct neigh_table *tbl)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;

	auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = (u8)tbl->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = (u8)(pn->flags | NTF_PROXY);
	ndm->ndm_type = 1; /* unicast */
	// A proxy entry need not be bound to a device; index 0 stands for that, just as it does in add
	// and delete requests.
	ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
	ndm->ndm_state = NUD_NONE;

	if (nla_put(skb, NDA_DST, tbl->key_len, pn->key)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

} // namespace

extern "C" {

// Multicasts the state of an entry to the listeners of RTNLGRP_NEIGH. Allocation is atomic, so
// callers need not be able to sleep. There is no return value: a failure is recorded on the
// listening sockets instead, which lets them notice that they missed an event.
void __neigh_notify(struct neighbour *n, int type, int flags)
{
	struct net *net = dev_net(n->dev);
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);

	if (!skb)
		goto errout;
	err = neigh_fill_info(skb, n, 0, 0, type, (unsigned int)flags);
	if (err < 0) {
		// The buffer was sized by neigh_nlmsg_size(), so running out of room means that estimate
		// no longer matches neigh_fill_info().
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	// Ownership of the buffer passes to rtnl_notify(), so it must not be touched or freed after
	// this call.
	rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}
EXPORT_SYMBOL(__neigh_notify);

// Asks user space to resolve the entry: the message has the form of a get request but travels from
// the kernel to the multicast group, where a resolver daemon can pick it up and answer with a
// new-neighbour request.
void neigh_app_ns(struct neighbour *n)
{
	__neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST);
}
EXPORT_SYMBOL(neigh_app_ns);

} // extern "C"

namespace {

/* Steps shared by add and delete: the device and the table of a request. */
int neigh_request_target(struct net *net, const struct ndmsg *ndm, struct nlattr *dst_attr,
			 struct net_device **devp, struct neigh_table **tblp)
{
	// Stays null when the request gives index 0. That is valid for proxy entries; the callers
	// reject it for ordinary ones after handling the proxy case.
	struct net_device *dev = nullptr;

	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev)
			return -ENODEV;
	}
	struct neigh_table *tbl = neigh_find_table(ndm->ndm_family);
	if (!tbl)
		return -EAFNOSUPPORT;
	// The key is later read as key_len bytes straight from the attribute, so a shorter one has to
	// be refused here. A longer one is accepted and its tail ignored.
	if (nla_len(dst_attr) < tbl->key_len)
		return -EINVAL;
	*devp = dev;
	*tblp = tbl;
	return 0;
}

// Handles RTM_NEWNEIGH. Validation comes first, then the proxy branch, which ends early, then
// lookup or creation according to the netlink flags, and finally the state change through
// neigh_update(). Each path that obtains a neighbour drops its reference before returning.
int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	int flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NDA_MAX + 1];
	struct net_device *dev = nullptr;
	struct neigh_table *tbl;
	struct neighbour *neigh;

	ASSERT_RTNL();
	if (nlmsg_len(nlh) < (int)sizeof(struct ndmsg))
		return -EINVAL;
	int err = nlmsg_parse(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nullptr);
	if (err < 0)
		return -EINVAL;
	if (!tb[NDA_DST])
		return -EINVAL;

	auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev)
			return -ENODEV;
		// The address length depends on the device, so this check needs the device resolved.
		// Without it, neigh_update() could be handed fewer address bytes than the device uses.
		if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len)
			return -EINVAL;
	}
	err = neigh_request_target(net, ndm, tb[NDA_DST], &dev, &tbl);
	if (err)
		return err;
	void *dst = nla_data(tb[NDA_DST]);
	const u8 *lladdr = tb[NDA_LLADDR] ? (const u8 *)nla_data(tb[NDA_LLADDR]) : nullptr;

	// The final argument of 1 asks pneigh_lookup() to create the entry if it is absent, so adding
	// an existing proxy entry just overwrites its flags. The create, exclusive and replace flags
	// are not consulted on this path.
	if (ndm->ndm_flags & NTF_PROXY) {
		struct pneigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, 1);
		if (!pn)
			return -ENOBUFS;
		pn->flags = ndm->ndm_flags;
		return 0;
	}
	if (!dev)
		return -EINVAL;

	// The flags decide the outcome. Absent without NLM_F_CREATE gives -ENOENT; present with
	// NLM_F_EXCL gives -EEXIST; present without NLM_F_REPLACE goes on, but with the override flag
	// cleared.
	neigh = neigh_lookup(tbl, dst, dev);
	if (!neigh) {
		if (!(nlh->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
		neigh = __neigh_create(tbl, dst, dev, true);
		if (IS_ERR(neigh))
			return (int)PTR_ERR(neigh);
	} else {
		if (nlh->nlmsg_flags & NLM_F_EXCL) {
			neigh_release(neigh);
			return -EEXIST;
		}
		if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
			flags &= ~NEIGH_UPDATE_F_OVERRIDE;
	}

	// NTF_USE triggers resolution as if traffic had used the entry. The state and address in the
	// request are ignored in that case, and the request reports success without waiting for the
	// outcome.
	if (ndm->ndm_flags & NTF_USE) {
		neigh_event_send(neigh, nullptr);
		err = 0;
	} else {
		err = neigh_update(neigh, lladdr, (u8)ndm->ndm_state, (u32)flags);
	}
	neigh_release(neigh);
	return err;
}

// Handles RTM_DELNEIGH. A proxy entry is removed outright, whereas an ordinary neighbour is
// administratively moved to NUD_FAILED by neigh_update(); nothing is unlinked from the hash here.
int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct net_device *dev = nullptr;
	struct neigh_table *tbl;

	ASSERT_RTNL();
	if (nlmsg_len(nlh) < (int)sizeof(struct ndmsg))
		return -EINVAL;
	struct nlattr *dst_attr = nlmsg_find_attr(nlh, sizeof(struct ndmsg), NDA_DST);
	if (!dst_attr)
		return -EINVAL;
	auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
	int err = neigh_request_target(net, ndm, dst_attr, &dev, &tbl);
	if (err)
		return err;

	if (ndm->ndm_flags & NTF_PROXY)
		return pneigh_delete(tbl, net, nla_data(dst_attr), dev);
	if (!dev)
		return -EINVAL;

	struct neighbour *neigh = neigh_lookup(tbl, nla_data(dst_attr), dev);
	if (!neigh)
		return -ENOENT;
	err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(neigh);
	return err;
}

/* Whether a dump's filters leave out an entry of dev (read section held). */
bool neigh_dump_filtered(struct net_device *dev, int filter_idx, int filter_master_idx)
{
	if (filter_idx && dev->ifindex != filter_idx)
		return true;
	// The master lookup relies on RCU, which neigh_dump_table() holds around its walk. A device
	// with no master never matches a master filter.
	if (filter_master_idx) {
		struct net_device *master = netdev_master_upper_dev_get_rcu(dev);
		if (!master || master->ifindex != filter_master_idx)
			return true;
	}
	return false;
}

/* A filter attribute must carry a whole 32-bit index; anything shorter filters nothing. */
int neigh_dump_filter_value(const struct nlattr *a)
{
	if (!a || nla_len(a) < 4)
		return 0;
	return (int)nla_get_u32(a);
}

// Dumps one table until the buffer is full. args[1] holds the bucket and args[2] the position in
// its chain. After a stop at bucket 5, position 2, the next call skips entries 0 and 1 of bucket
// 5, starts with the third, and takes bucket 6 from its beginning. Returns -1 when there is more
// to send.
int neigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	const struct nlmsghdr *nlh = cb->nlh;
	struct nlattr *tb[NDA_MAX + 1];
	int rc, h, s_h = (int)cb->args[1];
	int idx, s_idx = idx = (int)cb->args[2];
	int filter_master_idx = 0, filter_idx = 0;
	unsigned int flags = NLM_F_MULTI;

	if (nlmsg_parse(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nullptr) == 0) {
		filter_idx = neigh_dump_filter_value(tb[NDA_IFINDEX]);
		filter_master_idx = neigh_dump_filter_value(tb[NDA_MASTER]);
		// Tells the requester that the kernel applied the filter, so it can distinguish a filtered
		// answer from a complete one.
		if (filter_idx || filter_master_idx)
			flags |= NLM_F_DUMP_FILTERED;
	}

	rcu_read_lock_bh();
	struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);

	for (h = s_h; h < (1 << nht->hash_shift); h++) {
		// The saved position belongs to the bucket where the previous call stopped; later buckets
		// have to start from zero.
		if (h > s_h)
			s_idx = 0;
		idx = 0;
		for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[h]); n;
		     n = rcu_dereference_bh(n->next)) {
			if (idx < s_idx || !net_eq(dev_net(n->dev), net))
				goto next;
			if (neigh_dump_filtered(n->dev, filter_idx, filter_master_idx))
				goto next;
			if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
					    flags) < 0) {
				rc = -1;
				goto out;
			}
next:
			// Skipped entries are counted too, whether they belong to another namespace or were
			// filtered out. The saved position is therefore a plain chain index, and it would
			// point at the wrong entry if just the sent ones were counted.
			idx++;
		}
	}
	rc = (int)skb->len;
out:
	rcu_read_unlock_bh();
	cb->args[1] = h;
	cb->args[2] = idx;
	return rc;
}

// Same resume scheme as neigh_dump_table(), but with its position in args[3] and args[4], and
// under the table lock rather than RCU because the proxy chains are followed as plain pointers.
int pneigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int rc, h, s_h = (int)cb->args[3];
	int idx, s_idx = idx = (int)cb->args[4];

	local_bh_disable();
	read_lock(&tbl->lock);
	// The bound is inclusive: PNEIGH_HASHMASK is the highest bucket index, not the number of
	// buckets.
	for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
		if (h > s_h)
			s_idx = 0;
		idx = 0;
		for (struct pneigh_entry *n = tbl->phash_buckets[h]; n; n = n->next) {
			if (idx < s_idx || !net_eq(n->net, net))
				goto next;
			if (pneigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
					     NLM_F_MULTI, tbl) < 0) {
				read_unlock(&tbl->lock);
				local_bh_enable();
				rc = -1;
				goto out;
			}
next:
			idx++;
		}
	}
	read_unlock(&tbl->lock);
	local_bh_enable();
	rc = (int)skb->len;
out:
	cb->args[3] = h;
	cb->args[4] = idx;
	return rc;
}

// Entry point for RTM_GETNEIGH dumps. args[0] remembers the table and the remaining args belong to
// the per-table dumper. Once the tables are done, args[0] equals NEIGH_NR_TABLES, so the next call
// adds nothing and its empty buffer ends the dump.
int neigh_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
	int family = ((struct rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family;
	bool proxy = false;
	int t, s_t = (int)cb->args[0];

	// A family-only request may be shorter than ndmsg, so the length is checked before the flags
	// are read. Proxy entries are dumped when NTF_PROXY is the sole flag set; otherwise ordinary
	// neighbours are.
	if (nlmsg_len(cb->nlh) >= (int)sizeof(struct ndmsg) &&
	    ((struct ndmsg *)nlmsg_data(cb->nlh))->ndm_flags == NTF_PROXY)
		proxy = true;

	for (t = 0; t < NEIGH_NR_TABLES; t++) {
		struct neigh_table *tbl = neigh_tables[t];
		int err;

		if (!tbl)
			continue;
		if (t < s_t || (family && tbl->family != family))
			continue;
		// The bucket and chain positions refer to table s_t. Past that table they are cleared, or
		// the next table would be entered in the middle.
		if (t > s_t)
			memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
		if (proxy)
			err = pneigh_dump_table(tbl, skb, cb);
		else
			err = neigh_dump_table(tbl, skb, cb);
		if (err < 0)
			break;
	}
	cb->args[0] = t;
	return (int)skb->len;
}

/* ---- tables ---- */

int neightbl_fill_parms(struct sk_buff *skb, struct neigh_parms *parms)
{
	// The nest is opened before its contents are known to fit; the failure path cancels it, so a
	// reader never sees a half-filled set. Both fill functions that call this hold the table lock.
	struct nlattr *nest = nla_nest_start(skb, NDTA_PARMS);
	if (!nest)
		return -ENOBUFS;

	if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)parms->dev->ifindex)) ||
	    nla_put_u32(skb, NDTPA_REFCNT, (u32)atomic_read(&parms->refcnt)) ||
	    nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, (u32)NEIGH_VAR(parms, QUEUE_LEN_BYTES)) ||
	    nla_put_u32(skb, NDTPA_QUEUE_LEN, (u32)(NEIGH_VAR(parms, QUEUE_LEN_BYTES) / SKB_TRUESIZE_ETH_FRAME)) ||
	    nla_put_u32(skb, NDTPA_PROXY_QLEN, (u32)NEIGH_VAR(parms, PROXY_QLEN)) ||
	    nla_put_u32(skb, NDTPA_APP_PROBES, (u32)NEIGH_VAR(parms, APP_PROBES)) ||
	    nla_put_u32(skb, NDTPA_UCAST_PROBES, (u32)NEIGH_VAR(parms, UCAST_PROBES)) ||
	    nla_put_u32(skb, NDTPA_MCAST_PROBES, (u32)NEIGH_VAR(parms, MCAST_PROBES)) ||
	    nla_put_u32(skb, NDTPA_MCAST_REPROBES, (u32)NEIGH_VAR(parms, MCAST_REPROBES)) ||
	    nla_put_msecs(skb, NDTPA_REACHABLE_TIME, (unsigned long)parms->reachable_time, NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_BASE_REACHABLE_TIME, (unsigned long)NEIGH_VAR(parms, BASE_REACHABLE_TIME),
			  NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_GC_STALETIME, (unsigned long)NEIGH_VAR(parms, GC_STALETIME), NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_DELAY_PROBE_TIME, (unsigned long)NEIGH_VAR(parms, DELAY_PROBE_TIME),
			  NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_RETRANS_TIME, (unsigned long)NEIGH_VAR(parms, RETRANS_TIME), NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_ANYCAST_DELAY, (unsigned long)NEIGH_VAR(parms, ANYCAST_DELAY), NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_PROXY_DELAY, (unsigned long)NEIGH_VAR(parms, PROXY_DELAY), NDTPA_PAD) ||
	    nla_put_msecs(skb, NDTPA_LOCKTIME, (unsigned long)NEIGH_VAR(parms, LOCKTIME), NDTPA_PAD))
		goto nla_put_failure;
	// Success gives a positive length rather than 0, which is why the callers test for a negative
	// result.
	return nla_nest_end(skb, nest);

nla_put_failure:
	nla_nest_cancel(skb, nest);
	return -EMSGSIZE;
}

// Adds up the per-CPU counters. Possible CPUs are visited, not just online ones, so that the
// counts of a CPU taken offline are kept. The other CPUs may go on counting meanwhile, so the
// totals are no exact snapshot.
void neigh_sum_stats(struct neigh_table *tbl, struct ndt_stats *ndst)
{
	memset(ndst, 0, sizeof(*ndst));
	int cpu;
	for_each_possible_cpu(cpu) {
		struct neigh_statistics *st = per_cpu_ptr(tbl->stats, cpu);

		ndst->ndts_allocs += st->allocs;
		ndst->ndts_destroys += st->destroys;
		ndst->ndts_hash_grows += st->hash_grows;
		ndst->ndts_res_failed += st->res_failed;
		ndst->ndts_lookups += st->lookups;
		ndst->ndts_hits += st->hits;
		ndst->ndts_rcv_probes_mcast += st->rcv_probes_mcast;
		ndst->ndts_rcv_probes_ucast += st->rcv_probes_ucast;
		ndst->ndts_periodic_gc_runs += st->periodic_gc_runs;
		ndst->ndts_forced_gc_runs += st->forced_gc_runs;
		ndst->ndts_table_fulls += st->table_fulls;
	}
}

// Builds the table-wide message: name, thresholds, configuration, summed statistics and default
// parameters. The table lock is held from the first field to the last, so each failure goes
// through the label that unlocks before trimming the message.
int neightbl_fill_info(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq, int type, int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);

	local_bh_disable();
	read_lock(&tbl->lock);
	ndtmsg->ndtm_family = (u8)tbl->family;
	ndtmsg->ndtm_pad1 = 0;
	ndtmsg->ndtm_pad2 = 0;

	if (nla_put_string(skb, NDTA_NAME, tbl->id) ||
	    nla_put_msecs(skb, NDTA_GC_INTERVAL, (unsigned long)tbl->gc_interval, NDTA_PAD) ||
	    nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) ||
	    nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) ||
	    nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3))
		goto nla_put_failure;
	{
		// The two timestamps are sent as elapsed times, since raw tick values would mean nothing
		// to user space.
		unsigned long now = jiffies;
		long flush_delta = (long)(now - tbl->last_flush);
		long rand_delta = (long)(now - tbl->last_rand);
		struct ndt_config ndc = {};

		ndc.ndtc_key_len = (u16)tbl->key_len;
		ndc.ndtc_entry_size = (u16)tbl->entry_size;
		ndc.ndtc_entries = (u32)atomic_read(&tbl->entries);
		ndc.ndtc_last_flush = jiffies_to_msecs((unsigned long)flush_delta);
		ndc.ndtc_last_rand = jiffies_to_msecs((unsigned long)rand_delta);
		ndc.ndtc_proxy_qlen = tbl->proxy_queue.qlen;

		// The hash can be replaced while entries are looked up, so its fields are copied out
		// inside an RCU section. The mask follows from the shift: a shift of 3 means 8 buckets and
		// a mask of 7.
		rcu_read_lock_bh();
		struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);
		ndc.ndtc_hash_rnd = nht->hash_rnd[0];
		ndc.ndtc_hash_mask = ((1U << nht->hash_shift) - 1);
		rcu_read_unlock_bh();

		if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
			goto nla_put_failure;
	}
	{
		struct ndt_stats ndst;

		neigh_sum_stats(tbl, &ndst);
		if (nla_put_64bit(skb, NDTA_STATS, sizeof(ndst), &ndst, NDTA_PAD))
			goto nla_put_failure;
	}
	if (neightbl_fill_parms(skb, &tbl->parms) < 0)
		goto nla_put_failure;

	read_unlock(&tbl->lock);
	local_bh_enable();
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	read_unlock(&tbl->lock);
	local_bh_enable();
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Message for one device's parameter set. It carries just the table name and the parameters, and
// takes the table lock itself, so the caller must not hold that lock.
int neightbl_fill_param_info(struct sk_buff *skb, struct neigh_table *tbl, struct neigh_parms *parms, u32 pid,
			     u32 seq, int type, unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);

	local_bh_disable();
	read_lock(&tbl->lock);
	ndtmsg->ndtm_family = (u8)tbl->family;
	ndtmsg->ndtm_pad1 = 0;
	ndtmsg->ndtm_pad2 = 0;
	if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
		read_unlock(&tbl->lock);
		local_bh_enable();
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	read_unlock(&tbl->lock);
	local_bh_enable();
	nlmsg_end(skb, nlh);
	return 0;
}

// Types that nlmsg_parse() enforces on a set request. Entries left empty, such as the
// configuration and the statistics, are output attributes that neightbl_set() does not read.
constinit const struct nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
	[NDTA_UNSPEC] = {},
	[NDTA_NAME] = { .type = NLA_STRING },
	[NDTA_THRESH1] = { .type = NLA_U32 },
	[NDTA_THRESH2] = { .type = NLA_U32 },
	[NDTA_THRESH3] = { .type = NLA_U32 },
	[NDTA_CONFIG] = {},
	[NDTA_PARMS] = { .type = NLA_NESTED },
	[NDTA_STATS] = {},
	[NDTA_GC_INTERVAL] = { .type = NLA_U64 },
};

// The same for the nested parameters. The reference count and the current reachable time have no
// type here and no case in neightbl_set(), so sending them changes nothing.
constinit const struct nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
	[NDTPA_UNSPEC] = {},
	[NDTPA_IFINDEX] = { .type = NLA_U32 },
	[NDTPA_REFCNT] = {},
	[NDTPA_REACHABLE_TIME] = {},
	[NDTPA_BASE_REACHABLE_TIME] = { .type = NLA_U64 },
	[NDTPA_RETRANS_TIME] = { .type = NLA_U64 },
	[NDTPA_GC_STALETIME] = { .type = NLA_U64 },
	[NDTPA_DELAY_PROBE_TIME] = { .type = NLA_U64 },
	[NDTPA_QUEUE_LEN] = { .type = NLA_U32 },
	[NDTPA_APP_PROBES] = { .type = NLA_U32 },
	[NDTPA_UCAST_PROBES] = { .type = NLA_U32 },
	[NDTPA_MCAST_PROBES] = { .type = NLA_U32 },
	[NDTPA_ANYCAST_DELAY] = { .type = NLA_U64 },
	[NDTPA_PROXY_DELAY] = { .type = NLA_U64 },
	[NDTPA_PROXY_QLEN] = { .type = NLA_U32 },
	[NDTPA_LOCKTIME] = { .type = NLA_U64 },
	[NDTPA_QUEUE_LENBYTES] = { .type = NLA_U32 },
	[NDTPA_MCAST_REPROBES] = { .type = NLA_U32 },
};

// Index 0 selects the default set, the one without a device, and just for the initial namespace.
// Another index has to match both the device and the namespace. The caller holds the table lock,
// which keeps the list stable during the walk.
struct neigh_parms *lookup_neigh_parms(struct neigh_table *tbl, struct net *net, int ifindex)
{
	struct neigh_parms *p;

	list_for_each_entry(p, &tbl->parms_list, list) {
		if ((p->dev && p->dev->ifindex == ifindex && net_eq(p->net, net)) ||
		    (!p->dev && !ifindex && net_eq(net, &init_net)))
			return p;
	}
	return nullptr;
}

int ms_to_ticks(const struct nlattr *a)
{
	return (int)msecs_to_jiffies((unsigned int)nla_get_u64(a));
}

// Handles RTM_SETNEIGHTBL. The table is found by its name, narrowed by family if one is given;
// then the nested parameters and the table-wide limits are changed under the write lock.
int neightbl_set(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[NDTA_MAX + 1];
	struct neigh_table *tbl = nullptr;
	bool found = false;
	int err;

	if (nlmsg_len(nlh) < (int)sizeof(struct ndtmsg))
		return -EINVAL;
	err = nlmsg_parse(nlh, sizeof(struct ndtmsg), tb, NDTA_MAX, nl_neightbl_policy);
	if (err < 0)
		return -EINVAL;
	if (!tb[NDTA_NAME])
		return -EINVAL;

	auto *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
	for (int tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
		tbl = neigh_tables[tidx];
		if (!tbl)
			continue;
		// Family 0 matches any table, so the name alone decides.
		if (ndtmsg->ndtm_family && tbl->family != ndtmsg->ndtm_family)
			continue;
		if (nla_strcmp(tb[NDTA_NAME], tbl->id) == 0) {
			found = true;
			break;
		}
	}
	if (!found)
		return -ENOENT;

	local_bh_disable();
	write_lock(&tbl->lock);

	if (tb[NDTA_PARMS]) {
		struct nlattr *tbp[NDTPA_MAX + 1];
		// Without an interface attribute the index stays 0, which makes lookup_neigh_parms() pick
		// the default set.
		int ifindex = 0;

		err = nla_parse(tbp, NDTPA_MAX, (const struct nlattr *)nla_data(tb[NDTA_PARMS]),
				nla_len(tb[NDTA_PARMS]), nl_ntbl_parm_policy);
		if (err < 0)
			goto errout_tbl_lock;
		if (tbp[NDTPA_IFINDEX])
			ifindex = (int)nla_get_u32(tbp[NDTPA_IFINDEX]);

		struct neigh_parms *p = lookup_neigh_parms(tbl, net, ifindex);
		if (!p) {
			err = -ENOENT;
			goto errout_tbl_lock;
		}
		// Attributes are applied in ascending number, not in message order. Both queue length
		// forms write the same variable, so when a request has both, the one with the higher
		// attribute number takes effect.
		for (int i = 1; i <= NDTPA_MAX; i++) {
			if (!tbp[i])
				continue;
			switch (i) {
			case NDTPA_QUEUE_LEN: {
				/* Packets of a full frame each; a count whose bytes pass the int limit stops at it. */
				u64 bytes = (u64)nla_get_u32(tbp[i]) * SKB_TRUESIZE_ETH_FRAME;
				neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, bytes > INT_MAX ? INT_MAX : (int)bytes);
				break;
			}
			case NDTPA_QUEUE_LENBYTES:
				neigh_var_set(p, NEIGH_VAR_QUEUE_LEN_BYTES, (int)nla_get_u32(tbp[i]));
				break;
			case NDTPA_PROXY_QLEN:
				neigh_var_set(p, NEIGH_VAR_PROXY_QLEN, (int)nla_get_u32(tbp[i]));
				break;
			case NDTPA_APP_PROBES:
				neigh_var_set(p, NEIGH_VAR_APP_PROBES, (int)nla_get_u32(tbp[i]));
				break;
			case NDTPA_UCAST_PROBES:
				neigh_var_set(p, NEIGH_VAR_UCAST_PROBES, (int)nla_get_u32(tbp[i]));
				break;
			case NDTPA_MCAST_PROBES:
				neigh_var_set(p, NEIGH_VAR_MCAST_PROBES, (int)nla_get_u32(tbp[i]));
				break;
			case NDTPA_MCAST_REPROBES:
				neigh_var_set(p, NEIGH_VAR_MCAST_REPROBES, (int)nla_get_u32(tbp[i]));
				break;
			case NDTPA_BASE_REACHABLE_TIME:
				neigh_var_set(p, NEIGH_VAR_BASE_REACHABLE_TIME, ms_to_ticks(tbp[i]));
				// The reachable time in use is a randomised value derived from the base. It is
				// drawn again here so that a new base applies at once.
				p->reachable_time =
					(int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME));
				break;
			case NDTPA_GC_STALETIME:
				neigh_var_set(p, NEIGH_VAR_GC_STALETIME, ms_to_ticks(tbp[i]));
				break;
			case NDTPA_DELAY_PROBE_TIME:
				neigh_var_set(p, NEIGH_VAR_DELAY_PROBE_TIME, ms_to_ticks(tbp[i]));
				// The notifiers run with the table lock held for writing and bottom halves off, so
				// they must neither sleep nor take that lock.
				call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
				break;
			case NDTPA_RETRANS_TIME:
				neigh_var_set(p, NEIGH_VAR_RETRANS_TIME, ms_to_ticks(tbp[i]));
				break;
			case NDTPA_ANYCAST_DELAY:
				neigh_var_set(p, NEIGH_VAR_ANYCAST_DELAY, ms_to_ticks(tbp[i]));
				break;
			case NDTPA_PROXY_DELAY:
				neigh_var_set(p, NEIGH_VAR_PROXY_DELAY, ms_to_ticks(tbp[i]));
				break;
			case NDTPA_LOCKTIME:
				neigh_var_set(p, NEIGH_VAR_LOCKTIME, ms_to_ticks(tbp[i]));
				break;
			}
		}
	}

	// The thresholds and the collection interval belong to the whole table, which the namespaces
	// share, so changing them is left to the initial namespace. Others get the -ENOENT set here; a
	// request with none of these attributes passes.
	err = -ENOENT;
	if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) &&
	    !net_eq(net, &init_net))
		goto errout_tbl_lock;
	if (tb[NDTA_THRESH1])
		tbl->gc_thresh1 = (int)nla_get_u32(tb[NDTA_THRESH1]);
	if (tb[NDTA_THRESH2])
		tbl->gc_thresh2 = (int)nla_get_u32(tb[NDTA_THRESH2]);
	if (tb[NDTA_THRESH3])
		tbl->gc_thresh3 = (int)nla_get_u32(tb[NDTA_THRESH3]);
	if (tb[NDTA_GC_INTERVAL])
		tbl->gc_interval = ms_to_ticks(tb[NDTA_GC_INTERVAL]);
	err = 0;

errout_tbl_lock:
	write_unlock(&tbl->lock);
	local_bh_enable();
	return err;
}

// Dumps each table as one table-wide message followed by one message per device parameter set.
// args[0] is the table and args[1] the number of parameter sets already handled in it. The default
// set is left out of the second part because neightbl_fill_info() has included it.
int neightbl_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int family, tidx, nidx = 0;
	int tbl_skip = (int)cb->args[0];
	int neigh_skip = (int)cb->args[1];

	family = ((struct rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family;

	for (tidx = 0; tidx < NEIGH_NR_TABLES; tidx++) {
		struct neigh_table *tbl = neigh_tables[tidx];
		struct neigh_parms *p;

		if (!tbl)
			continue;
		if (tidx < tbl_skip || (family && tbl->family != family))
			continue;
		/* A table-wide message that does not fit resumes this table from its first record. */
		nidx = 0;
		if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
				       NLM_F_MULTI) < 0)
			break;

		bool full = false;
		local_bh_disable();
		read_lock(&tbl->lock);
		list_for_each_entry(p, &tbl->parms_list, list) {
			if (p == &tbl->parms || !net_eq(p->net, net))
				continue;
			if (nidx < neigh_skip)
				goto next;
			/* Filled with the table lock dropped: the record filler takes it. */
			read_unlock(&tbl->lock);
			local_bh_enable();
			if (neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
						     RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) {
				full = true;
				local_bh_disable();
				read_lock(&tbl->lock);
				break;
			}
			local_bh_disable();
			read_lock(&tbl->lock);
next:
			nidx++;
		}
		read_unlock(&tbl->lock);
		local_bh_enable();
		if (full)
			break;
		// The skip count applies just to the table where the previous call stopped.
		neigh_skip = 0;
	}
	cb->args[0] = tidx;
	cb->args[1] = nidx;
	return (int)skb->len;
}

} // namespace

/* ---- statistics file ---- */

namespace {

// Position 0 is the heading line and position n stands for CPU n - 1, so position 3 means CPU 2.
// Impossible CPUs are passed over, and the position is moved to the CPU actually chosen so that
// the walk goes on from there.
void *neigh_stat_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (*pos == 0)
		return SEQ_START_TOKEN;
	auto *tbl = (struct neigh_table *)seq->private_;
	for (int cpu = (int)*pos - 1; (unsigned int)cpu < nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return per_cpu_ptr(tbl->stats, cpu);
	}
	return nullptr;
}

void *neigh_stat_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	auto *tbl = (struct neigh_table *)seq->private_;
	// The position is already one above the CPU just shown, so it equals the next CPU to try.
	// After the heading it is 0 and the search starts at CPU 0.
	for (int cpu = (int)*pos; (unsigned int)cpu < nr_cpu_ids; ++cpu) {
		if (!cpu_possible(cpu))
			continue;
		*pos = cpu + 1;
		return per_cpu_ptr(tbl->stats, cpu);
	}
	(*pos)++;
	return nullptr;
}

void neigh_stat_seq_stop(struct seq_file *, void *)
{
}

// One row per CPU, in hexadecimal. The entry count belongs to the table and is repeated in each
// row, while the other columns are that CPU's own. The order of arguments has to follow the
// heading.
int neigh_stat_seq_show(struct seq_file *seq, void *v)
{
	auto *tbl = (struct neigh_table *)seq->private_;
	auto *st = (struct neigh_statistics *)v;

	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
				"rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
		return 0;
	}
	seq_printf(seq,
		   "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx %08lx\n",
		   atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups, st->hits,
		   st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
		   st->forced_gc_runs, st->unres_discards, st->table_fulls);
	return 0;
}

constinit const struct seq_operations neigh_stat_seq_ops = {
	.start = neigh_stat_seq_start,
	.stop = neigh_stat_seq_stop,
	.next = neigh_stat_seq_next,
	.show = neigh_stat_seq_show,
};

int neigh_stat_seq_open(struct inode *inode, struct file *file)
{
	int ret = seq_open(file, &neigh_stat_seq_ops);

	// seq_open() creates the seq_file, so the table pointer given to proc_create_data() can be
	// stored in it just after success.
	if (!ret)
		((struct seq_file *)file->private_data)->private_ = PDE_DATA(inode);
	return ret;
}

constinit const struct file_operations neigh_stat_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = neigh_stat_seq_open,
	.release = seq_release,
};

} // namespace

// The file is named after the table and registered in the initial namespace. The table itself is
// its private data, so the table must outlive the file; neigh_stat_proc_remove() uses the same
// name and directory.
bool neigh_stat_proc_create(struct neigh_table *tbl)
{
	return proc_create_data(tbl->id, 0444, init_net.proc_net_stat, &neigh_stat_seq_fops, tbl) != nullptr;
}

void neigh_stat_proc_remove(struct neigh_table *tbl)
{
	remove_proc_entry(tbl->id, init_net.proc_net_stat);
}

/* ---- the walk behind protocol /proc files ---- */

namespace {

// Finds the first entry of the reader's namespace that passes the filters and records its bucket,
// where neigh_get_next() goes on. It also clears the proxy flag, marking the walk as being in its
// neighbour part.
struct neighbour *neigh_get_first(struct seq_file *seq)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_hash_table *nht = state->nht;
	struct neighbour *n = nullptr;
	unsigned int bucket;

	state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
	for (bucket = 0; bucket < (1U << nht->hash_shift); bucket++) {
		n = rcu_dereference_bh(nht->hash_buckets[bucket]);
		while (n) {
			if (!net_eq(dev_net(n->dev), net))
				goto next;
			// A protocol can supply an iterator that yields several records per neighbour; an
			// entry for which it yields none is passed over. The position is a throwaway here
			// because walk_to_idx() counts the first record itself.
			if (state->neigh_sub_iter) {
				loff_t fakep = 0;
				if (state->neigh_sub_iter(state, n, &fakep))
					break;
				goto next;
			}
			if (!(state->flags & NEIGH_SEQ_SKIP_NOARP))
				break;
			// True if a bit other than NUD_NOARP is set. With the skip flag, entries that are just
			// NOARP, or have no state bits at all, are left out.
			if (n->nud_state & ~NUD_NOARP)
				break;
next:
			n = rcu_dereference_bh(n->next);
		}
		if (n)
			break;
	}
	state->bucket = bucket;
	return n;
}

struct neighbour *neigh_get_next(struct seq_file *seq, struct neighbour *n, loff_t *pos)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_hash_table *nht = state->nht;

	// The current neighbour may still have sub-records. In that case the same entry is returned
	// again and the chain is not advanced.
	if (state->neigh_sub_iter) {
		void *v = state->neigh_sub_iter(state, n, pos);
		if (v)
			return n;
	}
	n = rcu_dereference_bh(n->next);
	while (true) {
		while (n) {
			if (!net_eq(dev_net(n->dev), net))
				goto next;
			if (state->neigh_sub_iter) {
				void *v = state->neigh_sub_iter(state, n, pos);
				if (v)
					return n;
				goto next;
			}
			if (!(state->flags & NEIGH_SEQ_SKIP_NOARP))
				break;
			if (n->nud_state & ~NUD_NOARP)
				break;
next:
			n = rcu_dereference_bh(n->next);
		}
		if (n)
			break;
		if (++state->bucket >= (1U << nht->hash_shift))
			break;
		n = rcu_dereference_bh(nht->hash_buckets[state->bucket]);
	}
	// One record was consumed, so the countdown drops by one. neigh_seq_next() passes null because
	// it moves a single step and keeps its own position. The returns for sub-records above leave
	// the countdown to the iterator.
	if (n && pos)
		--(*pos);
	return n;
}

/* The position-th record of a walk, counting down pos as the walk goes. */
template <typename T, T *(*first)(struct seq_file *), T *(*next)(struct seq_file *, T *, loff_t *)>
T *walk_to_idx(struct seq_file *seq, loff_t *pos)
{
	// With a position of 3, the first record lowers it to 2 and two more steps bring it to 0,
	// giving the third record. If the records run out, the remainder stays in pos for the caller
	// to use.
	T *v = first(seq);

	if (v) {
		--(*pos);
		while (*pos) {
			v = next(seq, v, pos);
			if (!v)
				break;
		}
	}
	return *pos ? nullptr : v;
}

struct neighbour *neigh_get_idx(struct seq_file *seq, loff_t *pos)
{
	return walk_to_idx<struct neighbour, neigh_get_first, neigh_get_next>(seq, pos);
}

// Sets the proxy flag, from which neigh_seq_next() learns that the records it is given are now
// proxy entries and no longer neighbours.
struct pneigh_entry *pneigh_get_first(struct seq_file *seq)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_table *tbl = state->tbl;
	struct pneigh_entry *pn = nullptr;
	unsigned int bucket;

	state->flags |= NEIGH_SEQ_IS_PNEIGH;
	for (bucket = 0; bucket <= PNEIGH_HASHMASK; bucket++) {
		pn = tbl->phash_buckets[bucket];
		while (pn && !net_eq(pn->net, net))
			pn = pn->next;
		if (pn)
			break;
	}
	state->bucket = bucket;
	return pn;
}

// Goes on in the current chain first, then through the later buckets, stopping at an entry of the
// reader's namespace or after the last bucket.
struct pneigh_entry *pneigh_get_next(struct seq_file *seq, struct pneigh_entry *pn, loff_t *pos)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	struct net *net = seq_file_net(seq);
	struct neigh_table *tbl = state->tbl;

	do {
		pn = pn->next;
	} while (pn && !net_eq(pn->net, net));

	while (!pn) {
		if (++state->bucket > PNEIGH_HASHMASK)
			break;
		pn = tbl->phash_buckets[state->bucket];
		while (pn && !net_eq(pn->net, net))
			pn = pn->next;
		if (pn)
			break;
	}
	if (pn && pos)
		--(*pos);
	return pn;
}

struct pneigh_entry *pneigh_get_idx(struct seq_file *seq, loff_t *pos)
{
	return walk_to_idx<struct pneigh_entry, pneigh_get_first, pneigh_get_next>(seq, pos);
}

void *neigh_get_idx_any(struct seq_file *seq, loff_t *pos)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	// Worked on as a copy so that the seq_file position stays unchanged. Both walks share the
	// countdown: with 2 neighbours and position 4, the first walk leaves 2, and the second then
	// returns the second proxy entry.
	loff_t idxpos = *pos;
	void *rc = neigh_get_idx(seq, &idxpos);

	if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
		rc = pneigh_get_idx(seq, &idxpos);
	return rc;
}

} // namespace

extern "C" {

// Begins a walk for a protocol's /proc file. The private data of the seq_file must be, or begin
// with, a neigh_seq_state. The RCU section opened here stays open until neigh_seq_stop().
void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int neigh_seq_flags)
{
	auto *state = (struct neigh_seq_state *)seq->private_;

	state->tbl = tbl;
	state->bucket = 0;
	state->flags = (neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH);

	rcu_read_lock_bh();
	// The hash is fetched once and kept for this pass, so a table resized meanwhile does not alter
	// the bucket count under the walk.
	state->nht = rcu_dereference_bh(tbl->nht);
	return *pos ? neigh_get_idx_any(seq, pos) : SEQ_START_TOKEN;
}
EXPORT_SYMBOL(neigh_seq_start);

// Steps from the heading to the first record, through the neighbours, and then on to the proxy
// entries unless the caller asked for neighbours alone. The position advances even when there is
// no further record.
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	void *rc;

	if (v == SEQ_START_TOKEN) {
		rc = neigh_get_first(seq);
		if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
			rc = pneigh_get_first(seq);
		goto out;
	}
	if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
		rc = neigh_get_next(seq, (struct neighbour *)v, nullptr);
		if (rc)
			goto out;
		if (!(state->flags & NEIGH_SEQ_NEIGH_ONLY))
			rc = pneigh_get_first(seq);
	} else {
		// The proxy part is never entered for a neighbour-only walk, so both flags together mean
		// the state is corrupt.
		BUG_ON(state->flags & NEIGH_SEQ_NEIGH_ONLY);
		rc = pneigh_get_next(seq, (struct pneigh_entry *)v, nullptr);
	}
out:
	++(*pos);
	return rc;
}
EXPORT_SYMBOL(neigh_seq_next);

// Closes the section opened by neigh_seq_start(). seq_file calls stop even when start found no
// record, so the two stay balanced.
void neigh_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock_bh();
}
EXPORT_SYMBOL(neigh_seq_stop);

} // extern "C"

// Registers the handlers under family 0, the unspecified one, which rtnetlink falls back to when a
// family has no handler of its own. The get messages have just a dump handler, so there is no
// request for a single entry.
static int __init neigh_init(void)
{
	rtnl_register(0, RTM_NEWNEIGH, neigh_add, nullptr, nullptr);
	rtnl_register(0, RTM_DELNEIGH, neigh_delete, nullptr, nullptr);
	rtnl_register(0, RTM_GETNEIGH, nullptr, neigh_dump_info, nullptr);
	rtnl_register(0, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, nullptr);
	rtnl_register(0, RTM_SETNEIGHTBL, neightbl_set, nullptr, nullptr);
	return 0;
}
subsys_initcall(neigh_init);
