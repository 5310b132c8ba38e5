/*
 * Routing-netlink requests that act on a device without changing its link
 * attributes: forwarding-database entries of family 7 (a device without
 * such operations maps static entries onto its address lists), bridge-port
 * messages handed to the bridge master and/or the device, and link
 * statistics (RTM_GETSTATS).
 */
#include "dev_internal.h"
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/sock.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <uapi/varno/neighbour.h>
#include <uapi/varno/rtnetlink.h>

namespace {

// Family 7 requests reach these handlers through the table filled by rtnl_bridge_msgs_init, and
// statistics requests through family 0. An add, delete or link change runs the bridge master's
// operation first and the device's own second, and clears the flag of each part that succeeded, so
// the request shows what was left undone. Dumps save their position in cb->args and resume there
// on the next call, so their counters must advance the same way each time. The exported defaults
// stand in for devices whose drivers lack forwarding-database operations and help drivers describe
// a port.
constexpr int PF_BRIDGE_ = 7;

// Adds one whole entry or nothing: when an attribute does not fit, the header is cancelled too, so
// a dump can send what came before and repeat this entry in the next buffer. A vid of 0 adds no
// VLAN attribute.
int nlmsg_populate_fdb_fill(struct sk_buff *skb, struct net_device *dev, const u8 *addr, u16 vid, u32 pid,
			    u32 seq, int type, unsigned int flags, int nlflags, u16 ndm_state)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), nlflags);

	if (!nlh)
		return -EMSGSIZE;
	auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
	ndm->ndm_family = PF_BRIDGE_;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = (u8)flags;
	ndm->ndm_type = 0;
	ndm->ndm_ifindex = dev->ifindex;
	ndm->ndm_state = ndm_state;
	if (nla_put(skb, NDA_LLADDR, ETH_ALEN, addr))
		goto nla_put_failure;
	if (vid && nla_put(skb, NDA_VLAN, sizeof(u16), &vid))
		goto nla_put_failure;
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

/* Unicast and link-local group addresses (01:80:c2:00:00:0X) go to the unicast filter. */
bool fdb_in_uc_list(const u8 *addr)
{
	static const u8 link_local[ETH_ALEN] = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x00 };

	if (!is_multicast_ether_addr(addr))
		return true;
	// 01:80:c2:00:00:0e matches in five bytes and 0x0e & 0xf0 is 0, so it goes to the unicast
	// list. 01:80:c2:00:00:10 leaves 0x10 and goes to the multicast list.
	return !memcmp(addr, link_local, ETH_ALEN - 1) && (addr[5] & 0xf0) == 0;
}

/* The VLAN attribute of an FDB request: 0 when absent, else 1..4094. */
int fdb_vid_parse(struct nlattr *vlan_attr, u16 *p_vid, const char *op)
{
	// An explicit 0 is refused below, so callers can read 0 as "no VLAN given".
	u16 vid = 0;

	if (vlan_attr) {
		if (nla_len(vlan_attr) != sizeof(u16)) {
			pr_info("PF_BRIDGE: %s with invalid vlan\n", op);
			return -EINVAL;
		}
		vid = nla_get_u16(vlan_attr);
		if (!vid || vid >= 4095) {
			pr_info("PF_BRIDGE: %s with invalid vlan id %d\n", op, vid);
			return -EINVAL;
		}
	}
	*p_vid = vid;
	return 0;
}

/* The request's port, address and VLAN, or the error with its log line. */
int fdb_request(struct sk_buff *skb, struct nlmsghdr *nlh, const char *op, struct ndmsg **ndmp,
		struct nlattr **tb, struct net_device **devp, u8 **addrp, u16 *vidp)
{
	struct net *net = sock_net(skb->sk);
	// The header, the attribute table and the address handed back all point into the request, so
	// they are valid only as long as skb is.
	int err = nlmsg_parse(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nullptr);

	if (err < 0)
		return err;
	auto *ndm = static_cast<struct ndmsg *>(nlmsg_data(nlh));
	if (ndm->ndm_ifindex == 0) {
		pr_info("PF_BRIDGE: %s with invalid ifindex\n", op);
		return -EINVAL;
	}
	struct net_device *dev = __dev_get_by_index(net, ndm->ndm_ifindex);
	if (!dev) {
		pr_info("PF_BRIDGE: %s with unknown ifindex\n", op);
		return -ENODEV;
	}
	// The exact length matters, since later code copies or compares ETH_ALEN bytes without looking
	// at it again.
	if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
		pr_info("PF_BRIDGE: %s with invalid address\n", op);
		return -EINVAL;
	}
	err = fdb_vid_parse(tb[NDA_VLAN], vidp, op);
	if (err)
		return err;
	*ndmp = ndm;
	*devp = dev;
	*addrp = static_cast<u8 *>(nla_data(tb[NDA_LLADDR]));
	return 0;
}

// With both flags set the master is asked first, and its failure ends the request before the
// device is touched. A request that fits neither branch returns -EOPNOTSUPP.
int rtnl_fdb_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct nlattr *tb[NDA_MAX + 1];
	struct ndmsg *ndm;
	struct net_device *dev;
	u8 *addr;
	u16 vid;
	int err;

	if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
		return -EINVAL;
	err = fdb_request(skb, nlh, "RTM_NEWNEIGH", &ndm, tb, &dev, &addr, &vid);
	if (err)
		return err;
	err = -EOPNOTSUPP;
	// No flags at all counts as NTF_MASTER, but only for a bridge port. On a device that is not a
	// port, flags of 0 match neither branch.
	if ((!ndm->ndm_flags || ndm->ndm_flags & NTF_MASTER) && (dev->priv_flags & IFF_BRIDGE_PORT)) {
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);
		const struct net_device_ops *ops = br_dev ? br_dev->netdev_ops : nullptr;

		if (ops && ops->ndo_fdb_add)
			err = ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
		// Also taken when there is no master or it lacks the operation, with err still
		// -EOPNOTSUPP.
		if (err)
			return err;
		// ndm lies in the request itself, so the cleared bit records that the master's part is
		// done even if the device's part fails next.
		ndm->ndm_flags &= ~NTF_MASTER;
	}
	if (ndm->ndm_flags & NTF_SELF) {
		if (dev->netdev_ops->ndo_fdb_add)
			err = dev->netdev_ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
		else
			err = ndo_dflt_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
		// Only the device's own table is announced from here. Nothing is sent by this function for
		// the master's part.
		if (!err) {
			rtnl_fdb_notify(dev, addr, vid, RTM_NEWNEIGH, ndm->ndm_state);
			ndm->ndm_flags &= ~NTF_SELF;
		}
	}
	return err;
}

// Works in the same order as rtnl_fdb_add and clears the flags the same way.
int rtnl_fdb_del(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct nlattr *tb[NDA_MAX + 1];
	struct ndmsg *ndm;
	struct net_device *dev;
	u8 *addr;
	u16 vid;
	int err;

	// Stricter than the dispatcher's netlink_net_capable: the privilege must hold in the initial
	// user namespace, not just in the one owning the network namespace.
	if (!netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
		return -EINVAL;
	err = fdb_request(skb, nlh, "RTM_DELNEIGH", &ndm, tb, &dev, &addr, &vid);
	if (err)
		return err;
	err = -EOPNOTSUPP;
	if ((!ndm->ndm_flags || ndm->ndm_flags & NTF_MASTER) && (dev->priv_flags & IFF_BRIDGE_PORT)) {
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);
		const struct net_device_ops *ops = br_dev ? br_dev->netdev_ops : nullptr;

		if (ops && ops->ndo_fdb_del)
			err = ops->ndo_fdb_del(ndm, tb, dev, addr, vid);
		if (err)
			return err;
		ndm->ndm_flags &= ~NTF_MASTER;
	}
	if (ndm->ndm_flags & NTF_SELF) {
		if (dev->netdev_ops->ndo_fdb_del)
			err = dev->netdev_ops->ndo_fdb_del(ndm, tb, dev, addr, vid);
		else
			err = ndo_dflt_fdb_del(ndm, tb, dev, addr, vid);
		if (!err) {
			rtnl_fdb_notify(dev, addr, vid, RTM_DELNEIGH, ndm->ndm_state);
			ndm->ndm_flags &= ~NTF_SELF;
		}
	}
	return err;
}

// Counts every entry, sent or skipped, and leaves *idx on the first one that did not fit. With
// cb->args[2] at 3, entries 0 to 2 are passed over and the fourth is sent. The count runs on from
// the value passed in, so several lists can share it.
int nlmsg_populate_fdb(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int *idx,
		       struct netdev_hw_addr_list *list)
{
	struct netdev_hw_addr *ha;
	const u32 portid = NETLINK_CB(cb->skb).portid;
	const u32 seq = cb->nlh->nlmsg_seq;

	list_for_each_entry(ha, &list->list, list) {
		if (*idx < (int)cb->args[2])
			goto skip;
		if (nlmsg_populate_fdb_fill(skb, dev, ha->addr, 0, portid, seq, RTM_NEWNEIGH, NTF_SELF, NLM_F_MULTI,
					    NUD_PERMANENT))
			return -EMSGSIZE;
skip:
		*idx += 1;
	}
	return 0;
}

// The position has three levels: hash bucket, device within the bucket, entry within the device.
int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct net_device *br_dev = nullptr;
	const struct net_device_ops *cops = nullptr;
	int brport_idx = 0, br_idx = 0;
	int s_h = (int)cb->args[0], s_idx = (int)cb->args[1];
	/*
	 * Entries of a device are counted from its first one; the operations skip
	 * those below the saved count (cb->args[2]), sent by the last call.
	 */
	int fidx = 0;
	int h, idx = 0, err = 0;
	struct nlattr *tb[IFLA_MAX + 1];

	// The filters are optional: a request that is too short or does not parse leaves both at 0 and
	// every device is dumped.
	if (nlmsg_len(cb->nlh) >= (int)sizeof(struct ifinfomsg) &&
	    nlmsg_parse(cb->nlh, sizeof(struct ifinfomsg), tb, IFLA_MAX, nullptr) == 0) {
		if (tb[IFLA_MASTER] && nla_len(tb[IFLA_MASTER]) >= (int)sizeof(u32))
			br_idx = (int)nla_get_u32(tb[IFLA_MASTER]);
		brport_idx = static_cast<struct ifinfomsg *>(nlmsg_data(cb->nlh))->ifi_index;
	}
	if (br_idx) {
		br_dev = __dev_get_by_index(net, br_idx);
		if (!br_dev)
			return -ENODEV;
		cops = br_dev->netdev_ops;
	}

	// The saved device number belongs only to the bucket being resumed, so it is zeroed for the
	// later ones.
	for (h = s_h; h < 256; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
			if (brport_idx && dev->ifindex != brport_idx)
				continue;
			// Without a master in the request, each port is dumped through the operations of its
			// own master.
			if (!br_idx) {
				if (dev->priv_flags & IFF_BRIDGE_PORT) {
					struct net_device *m = netdev_master_upper_dev_get(dev);
					cops = m ? m->netdev_ops : nullptr;
					br_dev = m;
				}
			} else {
				if (dev != br_dev && !(dev->priv_flags & IFF_BRIDGE_PORT))
					continue;
				// The bridge named in the request is not its own master, so IFF_EBRIDGE is what
				// lets it through.
				if (br_dev != netdev_master_upper_dev_get(dev) && !(dev->priv_flags & IFF_EBRIDGE))
					continue;
			}
			// Devices dropped by the filters are not counted in idx. The request, and so the
			// filter, is the same on each call, which keeps the saved number meaningful.
			if (idx < s_idx)
				goto cont;
			// For a port the master's entries come first and the device's own follow. fidx runs on
			// across both, so one saved count covers the pair.
			if ((dev->priv_flags & IFF_BRIDGE_PORT) && cops && cops->ndo_fdb_dump) {
				err = cops->ndo_fdb_dump(skb, cb, br_dev, dev, &fidx);
				if (err == -EMSGSIZE)
					goto out;
			}
			if (dev->netdev_ops->ndo_fdb_dump)
				err = dev->netdev_ops->ndo_fdb_dump(skb, cb, dev, nullptr, &fidx);
			else
				err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, &fidx);
			// Only a full buffer stops the dump. Another error from a device just ends that
			// device's part.
			if (err == -EMSGSIZE)
				goto out;
			if (!br_idx)
				cops = nullptr;
			/* The next device's entries start from the first. */
			cb->args[2] = 0;
			fidx = 0;
cont:
			idx++;
		}
	}
out:
	// After a full buffer these name the device that was cut short and its first unsent entry.
	// After a complete walk h is 256, so the next call finds nothing and returns an empty buffer.
	cb->args[0] = h;
	cb->args[1] = idx;
	cb->args[2] = fidx;
	return (int)skb->len;
}

int brport_nla_put_flag(struct sk_buff *skb, u32 flags, u32 mask, unsigned int attrnum, unsigned int flag)
{
	// A flag outside mask is left out altogether, so the reader can tell "not reported" from
	// "off", which is sent as 0.
	if (mask & flag)
		return nla_put_u8(skb, (int)attrnum, !!(flags & flag));
	return 0;
}

/* The first IFLA_BRIDGE_FLAGS inside IFLA_AF_SPEC, or null; -EINVAL in *err when too short. */
struct nlattr *bridge_flags_attr(struct nlattr *br_spec, int *err)
{
	struct nlattr *attr;
	int rem;

	*err = 0;
	if (!br_spec)
		return nullptr;
	nla_for_each_attr(attr, static_cast<struct nlattr *>(nla_data(br_spec)), nla_len(br_spec), rem) {
		if (nla_type(attr) == IFLA_BRIDGE_FLAGS) {
			if (nla_len(attr) < (int)sizeof(u16))
				*err = -EINVAL;
			// An attribute that is too short is returned as well, so the caller must look at *err
			// before reading it.
			return attr;
		}
	}
	return nullptr;
}

/* RTM_SETLINK and RTM_DELLINK of family 7: the master's part, then the device's own. */
int rtnl_bridge_change(struct sk_buff *skb, struct nlmsghdr *nlh, bool set)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *br_flags_attr;
	u16 flags = 0;
	int err;

	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg))
		return -EINVAL;
	auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
	if (ifm->ifi_family != PF_BRIDGE_)
		return -EPFNOSUPPORT;
	struct net_device *dev = __dev_get_by_index(net, ifm->ifi_index);
	if (!dev) {
		pr_info("PF_BRIDGE: %s with unknown ifindex\n", set ? "RTM_SETLINK" : "RTM_DELLINK");
		return -ENODEV;
	}
	struct nlattr *br_spec = nlmsg_find_attr(nlh, sizeof(struct ifinfomsg), IFLA_AF_SPEC);
	br_flags_attr = bridge_flags_attr(br_spec, &err);
	if (err)
		return err;
	if (br_flags_attr)
		flags = nla_get_u16(br_flags_attr);

	err = -EOPNOTSUPP;
	// Without flags the request goes to the master alone. With only BRIDGE_FLAGS_SELF this part is
	// skipped and the device is asked directly.
	if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);
		int (*op)(struct net_device *, struct nlmsghdr *, u16) = nullptr;

		if (br_dev)
			op = set ? br_dev->netdev_ops->ndo_bridge_setlink : br_dev->netdev_ops->ndo_bridge_dellink;
		// Leaving without the write-back at the end loses nothing, since no flag has been cleared
		// yet.
		if (!op)
			return -EOPNOTSUPP;
		err = op(dev, nlh, flags);
		if (err)
			goto out;
		flags &= ~BRIDGE_FLAGS_MASTER;
	}
	if (flags & BRIDGE_FLAGS_SELF) {
		int (*op)(struct net_device *, struct nlmsghdr *, u16) =
			set ? dev->netdev_ops->ndo_bridge_setlink : dev->netdev_ops->ndo_bridge_dellink;

		if (!op) {
			err = -EOPNOTSUPP;
		} else {
			err = op(dev, nlh, flags);
			if (!err) {
				flags &= ~BRIDGE_FLAGS_SELF;
				// The change is already made at this point, yet a failed notification becomes the
				// result of the request.
				err = rtnl_bridge_notify(dev);
			}
		}
	}
out:
	// The bits still set are the parts not carried out. With master and self both asked (1 | 2 =
	// 3), a master that succeeds and a device that fails leave 2 in the request.
	if (br_flags_attr)
		memcpy(nla_data(br_flags_attr), &flags, sizeof(flags));
	return err;
}

int rtnl_bridge_setlink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	return rtnl_bridge_change(skb, nlh, true);
}

int rtnl_bridge_dellink(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	return rtnl_bridge_change(skb, nlh, false);
}

// Runs under RCU and resumes by item number, where an item is one operation asked about one
// device.
int rtnl_bridge_getlink(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	struct net_device *dev;
	const u32 portid = NETLINK_CB(cb->skb).portid;
	const u32 seq = cb->nlh->nlmsg_seq;
	u32 filter_mask = 0;
	int idx = 0, err;

	if (nlmsg_len(cb->nlh) > (int)sizeof(struct ifinfomsg)) {
		struct nlattr *extfilt = nlmsg_find_attr(cb->nlh, sizeof(struct ifinfomsg), IFLA_EXT_MASK);

		if (extfilt) {
			if (nla_len(extfilt) < (int)sizeof(filter_mask))
				return -EINVAL;
			filter_mask = nla_get_u32(extfilt);
		}
	}
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct net_device *br_dev = netdev_master_upper_dev_get_rcu(dev);
		// A port can yield two items, its master's view first and then its own.
		const struct net_device_ops *ops[] = { br_dev ? br_dev->netdev_ops : nullptr, dev->netdev_ops };

		for (const struct net_device_ops *o : ops) {
			if (!o || !o->ndo_bridge_getlink)
				continue;
			if (idx >= (int)cb->args[0]) {
				err = o->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
				// -EOPNOTSUPP means this item has nothing to say about the device, and the dump
				// goes on.
				if (err < 0 && err != -EOPNOTSUPP) {
					/* This item comes first in the next call. */
					rcu_read_unlock();
					cb->args[0] = idx;
					// An error is passed on only when the buffer is empty. Otherwise what was
					// gathered is sent and the item is tried again in a new buffer.
					return skb->len ? (int)skb->len : err;
				}
			}
			// Items already sent or left unanswered count too, so the number means the same
			// position in the next call.
			idx++;
		}
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	return (int)skb->len;
}

/* ---- link statistics ---- */

bool stats_attr_valid(unsigned int mask, int attrid, int idxattr)
{
	// An idxattr of 0 admits every attribute in the mask. A nonzero one admits only the attribute
	// where the last call broke off, until the filler resets it to 0 on completing that attribute.
	return (mask & IFLA_STATS_FILTER_BIT(attrid)) && (!idxattr || idxattr == attrid);
}

// -ENODATA means there is nothing to report and is no failure to the caller. On other errors
// *prividx names the statistic that was not finished, and 0 means all were written.
int rtnl_get_offload_stats(struct sk_buff *skb, struct net_device *dev, int *prividx)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	bool written = false;
	int err;

	if (!ops->ndo_has_offload_stats || !ops->ndo_get_offload_stats)
		return -ENODATA;
	if (*prividx <= IFLA_OFFLOAD_XSTATS_CPU_HIT && ops->ndo_has_offload_stats(dev, IFLA_OFFLOAD_XSTATS_CPU_HIT)) {
		struct nlattr *attr = nla_reserve_64bit(skb, IFLA_OFFLOAD_XSTATS_CPU_HIT,
							sizeof(struct rtnl_link_stats64), 0);
		if (!attr) {
			*prividx = IFLA_OFFLOAD_XSTATS_CPU_HIT;
			return -EMSGSIZE;
		}
		// Reserving does not clear the payload, so bytes the driver leaves untouched would
		// otherwise carry old kernel memory to user space.
		memset(nla_data(attr), 0, sizeof(struct rtnl_link_stats64));
		err = ops->ndo_get_offload_stats(IFLA_OFFLOAD_XSTATS_CPU_HIT, dev, nla_data(attr));
		if (err) {
			*prividx = IFLA_OFFLOAD_XSTATS_CPU_HIT;
			return err;
		}
		written = true;
	}
	if (!written)
		return -ENODATA;
	*prividx = 0;
	return 0;
}

// Writes one statistics message. *idxattr and *prividx say where to start and, after -EMSGSIZE,
// where to go on: the attribute and the place inside it.
int rtnl_fill_statsinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq, int flags,
			unsigned int filter_mask, int *idxattr, int *prividx)
{
	struct nlattr *attr;
	// The starting values are kept so that the failure path can tell whether any progress was made
	// inside an attribute, and can go back if not.
	int s_prividx = *prividx, s_idxattr = *idxattr;
	int err;

	ASSERT_RTNL();
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct if_stats_msg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifsm = static_cast<struct if_stats_msg *>(nlmsg_data(nlh));
	ifsm->family = 0;
	ifsm->pad1 = 0;
	ifsm->pad2 = 0;
	ifsm->ifindex = (u32)dev->ifindex;
	ifsm->filter_mask = filter_mask;

	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, *idxattr)) {
		attr = nla_reserve_64bit(skb, IFLA_STATS_LINK_64, sizeof(struct rtnl_link_stats64), 0);
		if (!attr)
			goto nla_put_failure;
		dev_get_stats(dev, static_cast<struct rtnl_link_stats64 *>(nla_data(attr)));
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS, *idxattr)) {
		const struct rtnl_link_ops *ops = dev->rtnl_link_ops;

		if (ops && ops->fill_linkxstats) {
			*idxattr = IFLA_STATS_LINK_XSTATS;
			// *idxattr is set before the nest is opened and cleared only once the nest is
			// complete, so any failure in between leaves it naming this attribute.
			attr = nla_nest_start(skb, IFLA_STATS_LINK_XSTATS);
			if (!attr)
				goto nla_put_failure;
			err = ops->fill_linkxstats(skb, dev, prividx, *idxattr);
			// Closed before err is looked at, so a partly filled nest has a correct length if the
			// message is kept.
			nla_nest_end(skb, attr);
			if (err)
				goto nla_put_failure;
			*idxattr = 0;
		}
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS_SLAVE, *idxattr)) {
		struct net_device *master = netdev_master_upper_dev_get(dev);
		// Here the master's kind describes its port: the operations are the master's, but dev is
		// still the device asked about.
		const struct rtnl_link_ops *ops = master ? master->rtnl_link_ops : nullptr;

		if (ops && ops->fill_linkxstats) {
			*idxattr = IFLA_STATS_LINK_XSTATS_SLAVE;
			attr = nla_nest_start(skb, IFLA_STATS_LINK_XSTATS_SLAVE);
			if (!attr)
				goto nla_put_failure;
			err = ops->fill_linkxstats(skb, dev, prividx, *idxattr);
			nla_nest_end(skb, attr);
			if (err)
				goto nla_put_failure;
			*idxattr = 0;
		}
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, *idxattr)) {
		*idxattr = IFLA_STATS_LINK_OFFLOAD_XSTATS;
		attr = nla_nest_start(skb, IFLA_STATS_LINK_OFFLOAD_XSTATS);
		if (!attr)
			goto nla_put_failure;
		err = rtnl_get_offload_stats(skb, dev, prividx);
		// A device without such statistics gets no empty nest, and the message goes on as a
		// success.
		if (err == -ENODATA)
			nla_nest_cancel(skb, attr);
		else
			nla_nest_end(skb, attr);
		if (err && err != -ENODATA)
			goto nla_put_failure;
		*idxattr = 0;
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	/* A dump keeps what it has when it moved on inside an attribute, to resume there. */
	if (!(flags & NLM_F_MULTI) || s_prividx == *prividx) {
		/*
		 * Nothing of this message is kept, so the next call starts it where
		 * this one did, not at the attribute that found no room: the ones
		 * before it would be lost otherwise.
		 */
		nlmsg_cancel(skb, nlh);
		*idxattr = s_idxattr;
	} else {
		// The partial message is finished and sent with the dump. The result is still -EMSGSIZE,
		// so the caller stops here and the next call resumes inside the attribute.
		nlmsg_end(skb, nlh);
	}
	return -EMSGSIZE;
}

// Must allow at least as much as rtnl_fill_statsinfo writes for the same mask, since
// rtnl_stats_get allocates its reply from this figure.
size_t if_nlmsg_stats_size(const struct net_device *dev, u32 filter_mask)
{
	size_t size = 0;

	// The second term leaves room for an empty padding attribute, which nla_reserve_64bit may
	// insert to align the 64-bit counters.
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_64, 0))
		size += nla_total_size(sizeof(struct rtnl_link_stats64)) + nla_total_size(0);
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS, 0)) {
		const struct rtnl_link_ops *ops = dev->rtnl_link_ops;

		if (ops && ops->get_linkxstats_size)
			size += nla_total_size(ops->get_linkxstats_size(dev, IFLA_STATS_LINK_XSTATS)) + nla_total_size(0);
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_XSTATS_SLAVE, 0)) {
		struct net_device *master = netdev_master_upper_dev_get(const_cast<struct net_device *>(dev));
		const struct rtnl_link_ops *ops = master ? master->rtnl_link_ops : nullptr;

		if (ops && ops->get_linkxstats_size)
			size += nla_total_size(ops->get_linkxstats_size(dev, IFLA_STATS_LINK_XSTATS_SLAVE)) +
				nla_total_size(0);
	}
	if (stats_attr_valid(filter_mask, IFLA_STATS_LINK_OFFLOAD_XSTATS, 0)) {
		const struct net_device_ops *ops = dev->netdev_ops;

		// Room for the nest header, the counters and their padding, under the same conditions as
		// rtnl_get_offload_stats tests.
		if (ops->ndo_has_offload_stats && ops->ndo_get_offload_stats &&
		    ops->ndo_has_offload_stats(dev, IFLA_OFFLOAD_XSTATS_CPU_HIT))
			size += nla_total_size(0) + nla_total_size(sizeof(struct rtnl_link_stats64)) + nla_total_size(0);
	}
	return size;
}

// Answers for one device in one message, so both an index and a nonzero mask are required. There
// is no second call to resume in.
int rtnl_stats_get(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	int idxattr = 0, prividx = 0;
	int err;

	if (nlmsg_len(nlh) < (int)sizeof(struct if_stats_msg))
		return -EINVAL;
	auto *ifsm = static_cast<struct if_stats_msg *>(nlmsg_data(nlh));
	if (!ifsm->ifindex || !ifsm->filter_mask)
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(net, (int)ifsm->ifindex);
	if (!dev)
		return -ENODEV;
	const u32 filter_mask = ifsm->filter_mask;
	struct sk_buff *nskb = nlmsg_new(if_nlmsg_stats_size(dev, filter_mask) + NLMSG_ALIGN(sizeof(struct if_stats_msg)),
					 GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	err = rtnl_fill_statsinfo(nskb, dev, RTM_NEWSTATS, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, filter_mask,
				  &idxattr, &prividx);
	if (err < 0) {
		// A reply that does not fit means the size estimate and the filler disagree.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		return err;
	}
	return rtnl_unicast(nskb, net, NETLINK_CB(skb).portid);
}

// Walks the index hash like rtnl_fdb_dump, but the third and fourth saved values are the attribute
// and the place inside it.
int rtnl_stats_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int s_h = (int)cb->args[0], s_idx = (int)cb->args[1];
	int s_idxattr = (int)cb->args[2], s_prividx = (int)cb->args[3];
	int h, idx = 0, err;

	cb->seq = net->dev_base_seq;
	if (nlmsg_len(cb->nlh) < (int)sizeof(struct if_stats_msg))
		return -EINVAL;
	const u32 filter_mask = static_cast<struct if_stats_msg *>(nlmsg_data(cb->nlh))->filter_mask;
	if (!filter_mask)
		return -EINVAL;

	for (h = s_h; h < 256; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		hlist_for_each_entry(dev, &net->dev_index_head[h], index_hlist) {
			if (idx < s_idx)
				goto cont;
			err = rtnl_fill_statsinfo(skb, dev, RTM_NEWSTATS, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
						  NLM_F_MULTI, filter_mask, &s_idxattr, &s_prividx);
			// A message that does not fit even an empty buffer would fail the same way on every
			// call, so the dump could not advance.
			WARN_ON(err == -EMSGSIZE && skb->len == 0);
			if (err)
				goto out;
			// The device is complete, so the next one starts at its first attribute.
			s_prividx = 0;
			s_idxattr = 0;
			// A device generation different from the last one recorded means the device list
			// changed during the dump, and the reader is told that the result may be inconsistent.
			if (cb->prev_seq && cb->seq != cb->prev_seq)
				nlmsg_hdr(skb)->nlmsg_flags |= NLM_F_DUMP_INTR;
			cb->prev_seq = cb->seq;
cont:
			idx++;
		}
	}
out:
	// idx is the device that was cut short, and the next call re-enters it with the saved
	// attribute state.
	cb->args[3] = s_prividx;
	cb->args[2] = s_idxattr;
	cb->args[1] = idx;
	cb->args[0] = h;
	return (int)skb->len;
}

} // namespace

extern "C" {

int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 vid, u16 flags)
{
	int err = -EINVAL;

	// A state of 0 is accepted as static. Any other state must include NUD_PERMANENT, because the
	// address lists have no ageing.
	if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
		pr_info("%s: FDB only supports static addresses\n", dev->name);
		return err;
	}
	if (vid) {
		pr_info("%s: vlans aren't supported yet for dev_uc|mc_add()\n", dev->name);
		return err;
	}
	if (fdb_in_uc_list(addr))
		err = dev_uc_add_excl(dev, addr);
	else
		err = dev_mc_add_excl(dev, addr);
	// An address already present counts as success unless the request insisted on creating it.
	if (err == -EEXIST && !(flags & NLM_F_EXCL))
		err = 0;
	return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_add);

int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 vid)
{
	// Unlike the add, this needs NUD_PERMANENT to be set: a state of 0 passes there and gives
	// -EINVAL here.
	if (!(ndm->ndm_state & NUD_PERMANENT)) {
		pr_info("%s: FDB only supports static addresses\n", dev->name);
		return -EINVAL;
	}
	return fdb_in_uc_list(addr) ? dev_uc_del(dev, addr) : dev_mc_del(dev, addr);
}
EXPORT_SYMBOL(ndo_dflt_fdb_del);

int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
		      struct net_device *filter_dev, int *idx)
{
	int err;

	// Keeps the lists from changing during the walk, and both are covered by one hold. Nothing
	// under it may sleep.
	spin_lock_bh(&dev->addr_list_lock);
	err = nlmsg_populate_fdb(skb, cb, dev, idx, &dev->uc);
	// Skipped when the unicast list filled the buffer. *idx runs on, so multicast entries are
	// numbered after the unicast ones.
	if (!err)
		err = nlmsg_populate_fdb(skb, cb, dev, idx, &dev->mc);
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_dump);

// The caller gets no result: listeners of the neighbour group receive the message, or an error on
// their sockets telling them one was missed.
void rtnl_fdb_notify(struct net_device *dev, u8 *addr, u16 vid, int type, u16 ndm_state)
{
	struct net *net = dev_net(dev);
	struct sk_buff *skb = nlmsg_new(NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(ETH_ALEN) +
					nla_total_size(sizeof(u16)), GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	// Port id and sequence 0 mark a message sent by the kernel itself and not as an answer to a
	// request.
	err = nlmsg_populate_fdb_fill(skb, dev, addr, vid, 0, 0, type, NTF_SELF, 0, ndm_state);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	// The buffer is handed over here and must not be touched or freed afterwards.
	rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// Lets a driver describe a port from plain values: flags holds the settings and mask says which of
// them the driver knows. On failure nothing is left in skb, because the whole message is
// cancelled.
int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode, u32 flags,
			    u32 mask, int nlflags, u32 filter_mask,
			    int (*vlan_fill)(struct sk_buff *skb, struct net_device *dev, u32 filter_mask))
{
	struct nlattr *br_afspec, *protinfo;
	struct net_device *br_dev = netdev_master_upper_dev_get(dev);
	// A device that is not running is reported as down whatever its stored state says.
	u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
	// Pairs each port attribute with its flag bit. A further on/off setting needs only a new row,
	// and more room in the notification buffer of rtnl_bridge_notify.
	static const struct {
		int attr;
		u32 flag;
	} port_flags[] = {
		{ IFLA_BRPORT_MODE, BR_HAIRPIN_MODE },     { IFLA_BRPORT_GUARD, BR_BPDU_GUARD },
		{ IFLA_BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE }, { IFLA_BRPORT_PROTECT, BR_ROOT_BLOCK },
		{ IFLA_BRPORT_LEARNING, BR_LEARNING },      { IFLA_BRPORT_LEARNING_SYNC, BR_LEARNING_SYNC },
		{ IFLA_BRPORT_UNICAST_FLOOD, BR_FLOOD },    { IFLA_BRPORT_PROXYARP, BR_PROXYARP },
	};

	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(struct ifinfomsg), nlflags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = static_cast<struct ifinfomsg *>(nlmsg_data(nlh));
	ifm->ifi_family = PF_BRIDGE_;
	ifm->__ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = 0;

	if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
	    nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
	    (br_dev && nla_put_u32(skb, IFLA_MASTER, (u32)br_dev->ifindex)) ||
	    (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
	    (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, (u32)dev_get_iflink(dev))))
		goto nla_put_failure;

	br_afspec = nla_nest_start(skb, IFLA_AF_SPEC);
	if (!br_afspec)
		goto nla_put_failure;
	if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF)) {
		nla_nest_cancel(skb, br_afspec);
		goto nla_put_failure;
	}
	if (mode != BRIDGE_MODE_UNDEF && nla_put_u16(skb, IFLA_BRIDGE_MODE, mode)) {
		nla_nest_cancel(skb, br_afspec);
		goto nla_put_failure;
	}
	// The callback is optional. It writes into the open nest, and a negative result abandons the
	// whole message.
	if (vlan_fill && vlan_fill(skb, dev, filter_mask) < 0) {
		nla_nest_cancel(skb, br_afspec);
		goto nla_put_failure;
	}
	nla_nest_end(skb, br_afspec);

	protinfo = nla_nest_start(skb, IFLA_PROTINFO | NLA_F_NESTED);
	if (!protinfo)
		goto nla_put_failure;
	for (const auto &pf : port_flags) {
		if (brport_nla_put_flag(skb, flags, mask, (unsigned int)pf.attr, pf.flag)) {
			nla_nest_cancel(skb, protinfo);
			goto nla_put_failure;
		}
	}
	nla_nest_end(skb, protinfo);
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}
EXPORT_SYMBOL_GPL(ndo_dflt_bridge_getlink);

// Sends the device's current bridge settings to link listeners after a change. A device without
// ndo_bridge_getlink has nothing to send, which counts as success.
int rtnl_bridge_notify(struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct sk_buff *skb;
	int err = -EOPNOTSUPP;

	if (!dev->netdev_ops->ndo_bridge_getlink)
		return 0;
	skb = nlmsg_new(152, GFP_ATOMIC);
	if (!skb) {
		err = -ENOMEM;
		goto errout;
	}
	// The mask of 0 asks for no optional extras, which keeps the message within the fixed buffer.
	err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
	if (err < 0)
		goto errout;
	/* A bridge describes only its ports: nothing to send for itself. */
	if (!skb->len) {
		kfree_skb(skb);
		return 0;
	}
	rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
	return 0;
errout:
	// A full buffer here means the fixed size above no longer covers what a driver writes.
	WARN_ON(err == -EMSGSIZE);
	kfree_skb(skb);
	if (err)
		rtnl_set_sk_err(net, RTNLGRP_LINK, err);
	return err;
}

void rtnl_bridge_msgs_init(void)
{
	rtnl_register(PF_BRIDGE_, RTM_NEWNEIGH, rtnl_fdb_add, nullptr, nullptr);
	rtnl_register(PF_BRIDGE_, RTM_DELNEIGH, rtnl_fdb_del, nullptr, nullptr);
	rtnl_register(PF_BRIDGE_, RTM_GETNEIGH, nullptr, rtnl_fdb_dump, nullptr);
	rtnl_register(PF_BRIDGE_, RTM_GETLINK, nullptr, rtnl_bridge_getlink, nullptr);
	rtnl_register(PF_BRIDGE_, RTM_DELLINK, rtnl_bridge_dellink, nullptr, nullptr);
	rtnl_register(PF_BRIDGE_, RTM_SETLINK, rtnl_bridge_setlink, nullptr, nullptr);
	// Registered for family 0, so it answers for any family without a statistics handler of its
	// own.
	rtnl_register(0, RTM_GETSTATS, rtnl_stats_get, rtnl_stats_dump, nullptr);
}

} // extern "C"
