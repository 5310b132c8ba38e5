/*
 * Data-centre bridging: the policies of the message attributes, the
 * system-wide application-priority table with its event chain, the IEEE
 * and CEE full-state reports and their multicast.
 *
 * The settings themselves live in the adapter; only the application table
 * is kept here, for drivers that keep none of their own.
 */
#include <varno/dcbnl.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <uapi/varno/rtnetlink.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/spinlock.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/export.h>
#include "dcbnl_internal.h"

/* The records are copied whole into attributes: their sizes are part of the protocol. */
static_assert(sizeof(struct ieee_ets) == 59 && sizeof(struct ieee_maxrate) == 64);
static_assert(sizeof(struct ieee_qcn) == 360 && sizeof(struct ieee_qcn_stats) == 96);
static_assert(sizeof(struct ieee_pfc) == 136 && sizeof(struct cee_pg) == 20 && sizeof(struct dcb_app) == 4);

// An entry left empty names neither a type nor a length. The name's length excludes the
// terminating zero: with IFNAMSIZ at 16, up to 15 characters pass, and the name still fits an
// IFNAMSIZ buffer with its terminator.
const struct nla_policy dcbnl_rtnl_policy[DCB_ATTR_MAX + 1] = {
	[DCB_ATTR_UNDEFINED] = {},
	[DCB_ATTR_IFNAME] = { .type = NLA_NUL_STRING, .len = IFNAMSIZ - 1 },
	[DCB_ATTR_STATE] = { .type = NLA_U8 },
	[DCB_ATTR_PFC_STATE] = { .type = NLA_U8 },
	[DCB_ATTR_PFC_CFG] = { .type = NLA_NESTED },
	[DCB_ATTR_NUM_TC] = {},
	[DCB_ATTR_PG_CFG] = { .type = NLA_NESTED },
	[DCB_ATTR_SET_ALL] = { .type = NLA_U8 },
	[DCB_ATTR_PERM_HWADDR] = { .type = NLA_FLAG },
	[DCB_ATTR_CAP] = { .type = NLA_NESTED },
	[DCB_ATTR_NUMTCS] = {},
	[DCB_ATTR_BCN] = { .type = NLA_NESTED },
	[DCB_ATTR_APP] = { .type = NLA_NESTED },
	[DCB_ATTR_IEEE] = { .type = NLA_NESTED },
	[DCB_ATTR_DCBX] = { .type = NLA_U8 },
	[DCB_ATTR_FEATCFG] = { .type = NLA_NESTED },
	[DCB_ATTR_CEE] = {},
};

// The eight values are set by bare number, so a renumbering of the attributes must be matched here
// by hand. dcbnl_cee_fill writes the same one-byte attributes, one per priority, counting up from
// DCB_PFC_UP_ATTR_0.
const struct nla_policy dcbnl_pfc_up_nest[DCB_PFC_UP_ATTR_MAX + 1] = {
	[0] = {},
	[1] = { .type = NLA_U8 }, [2] = { .type = NLA_U8 }, [3] = { .type = NLA_U8 },
	[4] = { .type = NLA_U8 }, [5] = { .type = NLA_U8 }, [6] = { .type = NLA_U8 },
	[7] = { .type = NLA_U8 }, [8] = { .type = NLA_U8 },
	[DCB_PFC_UP_ATTR_ALL] = { .type = NLA_FLAG },
};

// Two runs of eight: the first holds a nest per traffic class, the second a plain byte per
// bandwidth group. dcbnl_cee_pg_fill writes reports of the same shape. Asking for all classes is
// itself a nest, while asking for all groups is a bare flag.
const struct nla_policy dcbnl_pg_nest[DCB_PG_ATTR_MAX + 1] = {
	[0] = {},
	[1] = { .type = NLA_NESTED }, [2] = { .type = NLA_NESTED }, [3] = { .type = NLA_NESTED },
	[4] = { .type = NLA_NESTED }, [5] = { .type = NLA_NESTED }, [6] = { .type = NLA_NESTED },
	[7] = { .type = NLA_NESTED }, [8] = { .type = NLA_NESTED },
	[DCB_PG_ATTR_TC_MAX] = {},
	[DCB_PG_ATTR_TC_ALL] = { .type = NLA_NESTED },
	[11] = { .type = NLA_U8 }, [12] = { .type = NLA_U8 }, [13] = { .type = NLA_U8 },
	[14] = { .type = NLA_U8 }, [15] = { .type = NLA_U8 }, [16] = { .type = NLA_U8 },
	[17] = { .type = NLA_U8 }, [18] = { .type = NLA_U8 },
	[DCB_PG_ATTR_BW_ID_MAX] = {},
	[DCB_PG_ATTR_BW_ID_ALL] = { .type = NLA_FLAG },
};

// The contents of one traffic-class nest of dcbnl_pg_nest. The flag stands in for the four values
// when all of them are wanted.
const struct nla_policy dcbnl_tc_param_nest[DCB_TC_ATTR_PARAM_MAX + 1] = {
	[0] = {},
	[DCB_TC_ATTR_PARAM_PGID] = { .type = NLA_U8 },
	[DCB_TC_ATTR_PARAM_UP_MAPPING] = { .type = NLA_U8 },
	[DCB_TC_ATTR_PARAM_STRICT_PRIO] = { .type = NLA_U8 },
	[DCB_TC_ATTR_PARAM_BW_PCT] = { .type = NLA_U8 },
	[DCB_TC_ATTR_PARAM_ALL] = { .type = NLA_FLAG },
};

const struct nla_policy dcbnl_cap_nest[DCB_CAP_ATTR_MAX + 1] = {
	[0] = {},
	[DCB_CAP_ATTR_ALL] = { .type = NLA_FLAG },
	[2] = { .type = NLA_U8 }, [3] = { .type = NLA_U8 }, [4] = { .type = NLA_U8 },
	[5] = { .type = NLA_U8 }, [6] = { .type = NLA_U8 }, [7] = { .type = NLA_U8 },
	[8] = { .type = NLA_U8 }, [9] = { .type = NLA_U8 },
};

const struct nla_policy dcbnl_numtcs_nest[DCB_NUMTCS_ATTR_MAX + 1] = {
	[0] = {},
	[DCB_NUMTCS_ATTR_ALL] = { .type = NLA_FLAG },
	[DCB_NUMTCS_ATTR_PG] = { .type = NLA_U8 },
	[DCB_NUMTCS_ATTR_PFC] = { .type = NLA_U8 },
};

// Picks the policy of one attribute number at compile time, so that the table below need not spell
// out each range. A number outside the ranges, such as 0, gets the empty policy.
static constexpr struct nla_policy bcn_entry(int type)
{
	if (type >= DCB_BCN_ATTR_RP_0 && type <= DCB_BCN_ATTR_RP_7)
		return { NLA_U8, 0 };
	if (type == DCB_BCN_ATTR_RP_ALL || type == DCB_BCN_ATTR_ALL)
		return { NLA_FLAG, 0 };
	if (type >= DCB_BCN_ATTR_BCNA_0 && type <= DCB_BCN_ATTR_C)
		return { NLA_U32, 0 };
	return { 0, 0 };
}

// The 26 calls cover the numbers 0 to 25. If DCB_BCN_ATTR_MAX grows, the new slots are silently
// left empty until calls are added here; if it shrinks, the table no longer compiles.
const struct nla_policy dcbnl_bcn_nest[DCB_BCN_ATTR_MAX + 1] = {
	bcn_entry(0),  bcn_entry(1),  bcn_entry(2),  bcn_entry(3),  bcn_entry(4),  bcn_entry(5),
	bcn_entry(6),  bcn_entry(7),  bcn_entry(8),  bcn_entry(9),  bcn_entry(10), bcn_entry(11),
	bcn_entry(12), bcn_entry(13), bcn_entry(14), bcn_entry(15), bcn_entry(16), bcn_entry(17),
	bcn_entry(18), bcn_entry(19), bcn_entry(20), bcn_entry(21), bcn_entry(22), bcn_entry(23),
	bcn_entry(24), bcn_entry(25),
};

const struct nla_policy dcbnl_app_nest[DCB_APP_ATTR_MAX + 1] = {
	[0] = {},
	[DCB_APP_ATTR_IDTYPE] = { .type = NLA_U8 },
	[DCB_APP_ATTR_ID] = { .type = NLA_U16 },
	[DCB_APP_ATTR_PRIORITY] = { .type = NLA_U8 },
};

const struct nla_policy dcbnl_featcfg_nest[DCB_FEATCFG_ATTR_MAX + 1] = {
	[0] = {},
	[DCB_FEATCFG_ATTR_ALL] = { .type = NLA_FLAG },
	[DCB_FEATCFG_ATTR_PG] = { .type = NLA_U8 },
	[DCB_FEATCFG_ATTR_PFC] = { .type = NLA_U8 },
	[DCB_FEATCFG_ATTR_APP] = { .type = NLA_U8 },
};

// The configuration entries are binary structures, so they give a size and no type. The
// application table is a nest, because it holds a varying number of records.
const struct nla_policy dcbnl_ieee_policy[DCB_ATTR_IEEE_MAX + 1] = {
	[0] = {},
	[DCB_ATTR_IEEE_ETS] = { .len = sizeof(struct ieee_ets) },
	[DCB_ATTR_IEEE_PFC] = { .len = sizeof(struct ieee_pfc) },
	[DCB_ATTR_IEEE_APP_TABLE] = { .type = NLA_NESTED },
	[DCB_ATTR_IEEE_PEER_ETS] = {},
	[DCB_ATTR_IEEE_PEER_PFC] = {},
	[DCB_ATTR_IEEE_PEER_APP] = {},
	[DCB_ATTR_IEEE_MAXRATE] = { .len = sizeof(struct ieee_maxrate) },
	[DCB_ATTR_IEEE_QCN] = { .len = sizeof(struct ieee_qcn) },
	[DCB_ATTR_IEEE_QCN_STATS] = { .len = sizeof(struct ieee_qcn_stats) },
};

namespace {

// The entries of all devices share this one list and are told apart by ifindex. New ones go to the
// front, so a lookup that several entries satisfy returns the latest added.
LIST_HEAD(dcb_app_list);
// Guards the list and the contents of its entries. It is taken with bottom halves off, so a
// softirq on the same processor cannot spin on a lock its own processor holds.
DEFINE_SPINLOCK(dcb_lock);
// An atomic chain: its callbacks may not sleep. The table functions call it after dropping
// dcb_lock, so a callback may itself call dcb_getapp without deadlock.
ATOMIC_NOTIFIER_HEAD(dcbevent_notif_chain);

/* First entry of the device with the same selector and protocol and, when prio is not 0, that priority. */
struct dcb_app_type *dcb_app_lookup(const struct dcb_app *app, int ifindex, u8 prio)
{
	// The caller holds dcb_lock, and the entry returned may be used only until the lock is
	// dropped: after that another caller can free it.
	struct dcb_app_type *itr;

	list_for_each_entry(itr, &dcb_app_list, list) {
		if (itr->app.selector == app->selector && itr->app.protocol == app->protocol &&
		    itr->ifindex == ifindex && (!prio || itr->app.priority == prio))
			return itr;
	}
	return nullptr;
}

// The caller holds dcb_lock and has already decided that the entry may be added: duplicates are
// not looked for here.
int dcb_app_add(const struct dcb_app *app, int ifindex)
{
	// Called under a spinlock, so the allocation may not sleep.
	auto *entry = static_cast<struct dcb_app_type *>(kmalloc(sizeof(struct dcb_app_type), GFP_ATOMIC));

	if (!entry)
		return -ENOMEM;
	entry->app = *app;
	entry->ifindex = ifindex;
	// The stored entry carries no mode; the mode is read afresh for each event and each report.
	entry->dcbx = 0;
	list_add(&entry->list, &dcb_app_list);
	return 0;
}

/* The event record of a table change: the DCBX mode is 0 for a device that cannot report one. */
void dcb_event_record(struct dcb_app_type *ev, struct net_device *dev, const struct dcb_app *app)
{
	// Clears the list pointers as well: the record is never on the list and only borrows the
	// entry's type to carry the event to the callbacks.
	memset(ev, 0, sizeof(*ev));
	ev->ifindex = dev->ifindex;
	ev->app = *app;
	if (dev->dcbnl_ops && dev->dcbnl_ops->getdcbx)
		ev->dcbx = dev->dcbnl_ops->getdcbx(dev);
}

/* The DCBX mode read under dcb_lock for a report, or -EOPNOTSUPP. */
int dcb_read_dcbx(struct net_device *dev)
{
	return dev->dcbnl_ops->getdcbx ? dev->dcbnl_ops->getdcbx(dev) : -EOPNOTSUPP;
}

// Adds the peer's application table as one nest. If the driver cannot supply it, the block is left
// out and the result is still 0, so the rest of the report goes on. On an error the nest stays
// open, and the caller has to give up the whole message.
int dcbnl_build_peer_app(struct net_device *dev, struct sk_buff *skb, int app_nested_type,
			 int app_info_type, int app_entry_type)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	struct dcb_peer_app_info info;
	struct dcb_app *table = nullptr;
	u16 app_count;
	int err;

	memset(&info, 0, sizeof(info));
	if (ops->peer_getappinfo(dev, &info, &app_count))
		return 0;
	if (app_count) {
		// This may sleep, so the function must be called without dcb_lock. The count is 16 bits
		// wide and a record 4 bytes, so the most asked for is 65535 * 4 = 262140 bytes.
		table = static_cast<struct dcb_app *>(kmalloc(sizeof(struct dcb_app) * app_count, GFP_KERNEL));
		if (!table)
			return -ENOMEM;
		if (ops->peer_getapptable(dev, table)) {
			kfree(table);
			return 0;
		}
	}

	err = -EMSGSIZE;
	struct nlattr *app = nla_nest_start(skb, app_nested_type);
	if (!app)
		goto out;
	// A zero app_info_type means the report has no place for the general information, and only the
	// table entries are written.
	if (app_info_type && nla_put(skb, app_info_type, sizeof(info), &info))
		goto out;
	for (int i = 0; i < app_count; i++) {
		if (nla_put(skb, app_entry_type, sizeof(struct dcb_app), &table[i]))
			goto out;
	}
	nla_nest_end(skb, app);
	err = 0;
out:
	// With no entries the table is still null, which kfree accepts.
	kfree(table);
	return err;
}

/* One direction's priority-group block of the CEE report. */
int dcbnl_cee_pg_fill(struct sk_buff *skb, struct net_device *dev, bool tx)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	struct nlattr *pg = nla_nest_start(skb, tx ? DCB_ATTR_CEE_TX_PG : DCB_ATTR_CEE_RX_PG);

	if (!pg)
		return -EMSGSIZE;
	for (int i = 0; i < 8; i++) {
		// Preset to undefined, so a value the driver does not fill in is reported as such and not
		// as stack contents.
		u8 pgid = DCB_ATTR_VALUE_UNDEFINED, up_map = DCB_ATTR_VALUE_UNDEFINED;
		u8 prio = DCB_ATTR_VALUE_UNDEFINED, tc_pct = DCB_ATTR_VALUE_UNDEFINED;
		struct nlattr *tc = nla_nest_start(skb, DCB_PG_ATTR_TC_0 + i);

		if (!tc)
			return -EMSGSIZE;
		if (tx)
			ops->getpgtccfgtx(dev, i, &prio, &pgid, &tc_pct, &up_map);
		else
			ops->getpgtccfgrx(dev, i, &prio, &pgid, &tc_pct, &up_map);
		if (nla_put_u8(skb, DCB_TC_ATTR_PARAM_PGID, pgid) ||
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_UP_MAPPING, up_map) ||
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_STRICT_PRIO, prio) ||
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_BW_PCT, tc_pct))
			return -EMSGSIZE;
		nla_nest_end(skb, tc);
	}
	for (int i = 0; i < 8; i++) {
		u8 tc_pct = DCB_ATTR_VALUE_UNDEFINED;

		if (tx)
			ops->getpgbwgcfgtx(dev, i, &tc_pct);
		else
			ops->getpgbwgcfgrx(dev, i, &tc_pct);
		if (nla_put_u8(skb, DCB_PG_ATTR_BW_ID_0 + i, tc_pct))
			return -EMSGSIZE;
	}
	nla_nest_end(skb, pg);
	return 0;
}

// Builds a full report of the device's state and multicasts it to the DCB group. seq and portid
// only go into the message header.
int dcbnl_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid, int dcbx_ver)
{
	struct net *net = dev_net(dev);
	struct sk_buff *skb;
	struct nlmsghdr *nlh;
	int err;

	if (!dev->dcbnl_ops)
		return -EOPNOTSUPP;
	skb = dcbnl_newmsg(event, (u8)cmd, portid, seq, 0, &nlh);
	if (!skb)
		return -ENOBUFS;
	// The version only picks the report: 8 gives the IEEE one, any other value the CEE one.
	err = dcbx_ver == 8 ? dcbnl_ieee_fill(skb, dev) : dcbnl_cee_fill(skb, dev);
	if (err < 0) {
		kfree_skb(skb);
		// Listeners get the error on their sockets, so they learn that a change went unreported
		// and can ask for the state again.
		rtnl_set_sk_err(net, RTNLGRP_DCB, err);
		return err;
	}
	// Sets the final length in the header, which is known only now that all attributes are in
	// place.
	nlmsg_end(skb, nlh);
	// This takes over the buffer, which must not be touched or freed afterwards.
	rtnl_notify(skb, net, 0, RTNLGRP_DCB, nullptr, GFP_KERNEL);
	return 0;
}

} // namespace

// To be run before the first entry is added: resetting a filled list would lose its entries
// without freeing them.
void dcbnl_app_table_init()
{
	INIT_LIST_HEAD(&dcb_app_list);
}

extern "C" {

int register_dcbevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&dcbevent_notif_chain, nb);
}
EXPORT_SYMBOL(register_dcbevent_notifier);

int unregister_dcbevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&dcbevent_notif_chain, nb);
}
EXPORT_SYMBOL(unregister_dcbevent_notifier);

int call_dcbevent_notifiers(unsigned long val, void *v)
{
	return atomic_notifier_call_chain(&dcbevent_notif_chain, val, v);
}

// Looks up the priority for the selector and protocol in app; the priority passed in is ignored.
// The answer is 0 when there is no entry.
u8 dcb_getapp(struct net_device *dev, struct dcb_app *app)
{
	u8 prio = 0;

	spin_lock_bh(&dcb_lock);
	struct dcb_app_type *itr = dcb_app_lookup(app, dev->ifindex, 0);
	// Copied out while the lock is held, since the entry may be gone once it is dropped.
	if (itr)
		prio = itr->app.priority;
	spin_unlock_bh(&dcb_lock);
	return prio;
}
EXPORT_SYMBOL(dcb_getapp);

// Sets, changes or removes a mapping by its priority alone. For a new protocol, priority 3 adds an
// entry, a later 5 overwrites it in place, and a later 0 deletes it. Priority 0 for a protocol
// without an entry changes nothing, yet returns 0 and sends the event.
int dcb_setapp(struct net_device *dev, struct dcb_app *new_app)
{
	struct dcb_app_type event;
	int err = 0;

	// Taken before the lock and from the caller's values, so the event does not depend on an entry
	// that may be freed before the callbacks run.
	dcb_event_record(&event, dev, new_app);
	spin_lock_bh(&dcb_lock);
	struct dcb_app_type *itr = dcb_app_lookup(new_app, dev->ifindex, 0);
	if (itr) {
		if (new_app->priority) {
			itr->app.priority = new_app->priority;
		} else {
			list_del(&itr->list);
			kfree(itr);
		}
	} else if (new_app->priority) {
		err = dcb_app_add(new_app, dev->ifindex);
	}
	spin_unlock_bh(&dcb_lock);
	if (err)
		return err;
	call_dcbevent_notifiers(DCB_APP_EVENT, &event);
	return 0;
}
EXPORT_SYMBOL(dcb_setapp);

// Gives the priority as a bit instead of a number: an entry with priority 3 answers 0x08. Priority
// 0 can thus be told from a missing entry, as it answers 0x01 and a missing entry 0.
u8 dcb_ieee_getapp_mask(struct net_device *dev, struct dcb_app *app)
{
	u8 prio = 0;

	spin_lock_bh(&dcb_lock);
	struct dcb_app_type *itr = dcb_app_lookup(app, dev->ifindex, 0);
	/*
	 * A request may store any priority byte; one past the eight of the
	 * mask has no bit (shifted by 32 or more, the processor shifts by the
	 * count's low five bits: priority 33 answered the bit of priority 1).
	 */
	if (itr && itr->app.priority < 8)
		prio = (u8)(1U << itr->app.priority);
	spin_unlock_bh(&dcb_lock);
	return prio;
}
EXPORT_SYMBOL(dcb_ieee_getapp_mask);

// Unlike dcb_setapp this never overwrites: one protocol may have several entries with different
// priorities. With 3 in the table, 5 is added beside it, while a second 3 gets -EEXIST.
int dcb_ieee_setapp(struct net_device *dev, struct dcb_app *new_app)
{
	struct dcb_app_type event;
	int err;

	dcb_event_record(&event, dev, new_app);
	// Lookup and insertion share one hold of the lock, so two callers cannot both find the entry
	// missing and add it twice.
	spin_lock_bh(&dcb_lock);
	if (dcb_app_lookup(new_app, dev->ifindex, new_app->priority))
		err = -EEXIST;
	else
		err = dcb_app_add(new_app, dev->ifindex);
	spin_unlock_bh(&dcb_lock);
	if (err)
		return err;
	call_dcbevent_notifiers(DCB_APP_EVENT, &event);
	return 0;
}
EXPORT_SYMBOL(dcb_ieee_setapp);

// Removes the entry that matches in priority too, so the protocol's other priorities stay. A
// missing entry gives -ENOENT and no event.
int dcb_ieee_delapp(struct net_device *dev, struct dcb_app *del)
{
	struct dcb_app_type event;

	dcb_event_record(&event, dev, del);
	spin_lock_bh(&dcb_lock);
	struct dcb_app_type *itr = dcb_app_lookup(del, dev->ifindex, del->priority);
	if (!itr) {
		spin_unlock_bh(&dcb_lock);
		return -ENOENT;
	}
	list_del(&itr->list);
	kfree(itr);
	spin_unlock_bh(&dcb_lock);
	call_dcbevent_notifiers(DCB_APP_EVENT, &event);
	return 0;
}
EXPORT_SYMBOL(dcb_ieee_delapp);

// Starts a message with its netlink and DCB headers filled in. The caller owns the buffer and,
// after adding attributes, must finish it with nlmsg_end on the header handed back through nlhp.
// Null means that the allocation failed or the headers did not fit.
struct sk_buff *dcbnl_newmsg(int type, u8 cmd, u32 port, u32 seq, u32 flags, struct nlmsghdr **nlhp)
{
	struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);

	if (!skb)
		return nullptr;
	struct nlmsghdr *nlh = nlmsg_put(skb, port, seq, type, sizeof(struct dcbmsg), (int)flags);
	if (!nlh) {
		kfree_skb(skb);
		return nullptr;
	}
	auto *dcb = static_cast<struct dcbmsg *>(nlmsg_data(nlh));
	dcb->dcb_family = 0;
	dcb->cmd = cmd;
	// The buffer is not cleared when allocated, so the padding is zeroed before it can reach user
	// space.
	dcb->dcb_pad = 0;
	if (nlhp)
		*nlhp = nlh;
	return skb;
}

// The device must have dcbnl_ops; dcbnl_notify checks this first. A hook that is absent or fails
// only leaves its attribute out, but running out of room ends the report with -EMSGSIZE. The
// message is then half built with nests open, and the caller must discard it.
int dcbnl_ieee_fill(struct sk_buff *skb, struct net_device *dev)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	struct dcb_app_type *itr;
	int dcbx;

	if (nla_put_string(skb, DCB_ATTR_IFNAME, dev->name))
		return -EMSGSIZE;
	struct nlattr *ieee = nla_nest_start(skb, DCB_ATTR_IEEE);
	if (!ieee)
		return -EMSGSIZE;

	if (ops->ieee_getets) {
		struct ieee_ets ets;
		// The structure is copied out whole, so whatever the driver leaves unset must read as
		// zero. The same holds for each record below.
		memset(&ets, 0, sizeof(ets));
		if (!ops->ieee_getets(dev, &ets) && nla_put(skb, DCB_ATTR_IEEE_ETS, sizeof(ets), &ets))
			return -EMSGSIZE;
	}
	if (ops->ieee_getmaxrate) {
		struct ieee_maxrate maxrate;
		memset(&maxrate, 0, sizeof(maxrate));
		if (!ops->ieee_getmaxrate(dev, &maxrate) &&
		    nla_put(skb, DCB_ATTR_IEEE_MAXRATE, sizeof(maxrate), &maxrate))
			return -EMSGSIZE;
	}
	if (ops->ieee_getqcn) {
		struct ieee_qcn qcn;
		memset(&qcn, 0, sizeof(qcn));
		if (!ops->ieee_getqcn(dev, &qcn) && nla_put(skb, DCB_ATTR_IEEE_QCN, sizeof(qcn), &qcn))
			return -EMSGSIZE;
	}
	if (ops->ieee_getqcnstats) {
		struct ieee_qcn_stats qcn_stats;
		memset(&qcn_stats, 0, sizeof(qcn_stats));
		if (!ops->ieee_getqcnstats(dev, &qcn_stats) &&
		    nla_put(skb, DCB_ATTR_IEEE_QCN_STATS, sizeof(qcn_stats), &qcn_stats))
			return -EMSGSIZE;
	}
	if (ops->ieee_getpfc) {
		struct ieee_pfc pfc;
		memset(&pfc, 0, sizeof(pfc));
		if (!ops->ieee_getpfc(dev, &pfc) && nla_put(skb, DCB_ATTR_IEEE_PFC, sizeof(pfc), &pfc))
			return -EMSGSIZE;
	}

	// The nest is written even when the device has no entries; it is then empty.
	struct nlattr *app = nla_nest_start(skb, DCB_ATTR_IEEE_APP_TABLE);
	if (!app)
		return -EMSGSIZE;
	// Held over the walk so that no entry is freed under it. Writing an attribute only fills room
	// already in the buffer and does not sleep.
	spin_lock_bh(&dcb_lock);
	list_for_each_entry(itr, &dcb_app_list, list) {
		if (itr->ifindex == dev->ifindex &&
		    nla_put(skb, DCB_ATTR_IEEE_APP, sizeof(itr->app), &itr->app)) {
			spin_unlock_bh(&dcb_lock);
			return -EMSGSIZE;
		}
	}
	// The driver's getdcbx runs under a spinlock here, so it may not sleep.
	dcbx = dcb_read_dcbx(dev);
	spin_unlock_bh(&dcb_lock);
	nla_nest_end(skb, app);

	if (ops->ieee_peer_getets) {
		struct ieee_ets ets;
		memset(&ets, 0, sizeof(ets));
		if (!ops->ieee_peer_getets(dev, &ets) &&
		    nla_put(skb, DCB_ATTR_IEEE_PEER_ETS, sizeof(ets), &ets))
			return -EMSGSIZE;
	}
	if (ops->ieee_peer_getpfc) {
		struct ieee_pfc pfc;
		memset(&pfc, 0, sizeof(pfc));
		if (!ops->ieee_peer_getpfc(dev, &pfc) &&
		    nla_put(skb, DCB_ATTR_IEEE_PEER_PFC, sizeof(pfc), &pfc))
			return -EMSGSIZE;
	}
	if (ops->peer_getappinfo && ops->peer_getapptable) {
		// Running out of memory for the peer's table is also reported as -EMSGSIZE.
		if (dcbnl_build_peer_app(dev, skb, DCB_ATTR_IEEE_PEER_APP, DCB_ATTR_IEEE_APP_UNSPEC,
					 DCB_ATTR_IEEE_APP))
			return -EMSGSIZE;
	}
	nla_nest_end(skb, ieee);
	// Written after the outer nest is closed, so that it lands beside it at the top level. A
	// negative value means the driver cannot tell the mode; mode 0 is still reported.
	if (dcbx >= 0 && nla_put_u8(skb, DCB_ATTR_DCBX, (u8)dcbx))
		return -EMSGSIZE;
	return 0;
}

// The CEE counterpart of dcbnl_ieee_fill, with the same rules: absent hooks are skipped, and after
// an error the caller discards the message.
int dcbnl_cee_fill(struct sk_buff *skb, struct net_device *dev)
{
	const struct dcbnl_rtnl_ops *ops = dev->dcbnl_ops;
	struct dcb_app_type *itr;
	int dcbx;

	if (nla_put_string(skb, DCB_ATTR_IFNAME, dev->name))
		return -EMSGSIZE;
	struct nlattr *cee = nla_nest_start(skb, DCB_ATTR_CEE);
	if (!cee)
		return -EMSGSIZE;

	// A direction is reported only if the driver has both its hooks, since dcbnl_cee_pg_fill calls
	// them without a check.
	if (ops->getpgtccfgtx && ops->getpgbwgcfgtx && dcbnl_cee_pg_fill(skb, dev, true))
		return -EMSGSIZE;
	if (ops->getpgtccfgrx && ops->getpgbwgcfgrx && dcbnl_cee_pg_fill(skb, dev, false))
		return -EMSGSIZE;

	if (ops->getpfccfg) {
		struct nlattr *pfc = nla_nest_start(skb, DCB_ATTR_CEE_PFC);
		if (!pfc)
			return -EMSGSIZE;
		for (int i = 0; i < 8; i++) {
			u8 value = DCB_ATTR_VALUE_UNDEFINED;
			ops->getpfccfg(dev, i, &value);
			if (nla_put_u8(skb, DCB_PFC_UP_ATTR_0 + i, value))
				return -EMSGSIZE;
		}
		nla_nest_end(skb, pfc);
	}

	// From here until the lock is dropped, a failure must leave through dcb_unlock; a plain return
	// would keep the lock held.
	spin_lock_bh(&dcb_lock);
	struct nlattr *app_nest = nla_nest_start(skb, DCB_ATTR_CEE_APP_TABLE);
	if (!app_nest)
		goto dcb_unlock;
	list_for_each_entry(itr, &dcb_app_list, list) {
		if (itr->ifindex != dev->ifindex)
			continue;
		// Each entry becomes a nest of three attributes, as in dcbnl_app_nest, where the IEEE
		// report copies the 4-byte record whole.
		struct nlattr *app = nla_nest_start(skb, DCB_ATTR_APP);
		if (!app || nla_put_u8(skb, DCB_APP_ATTR_IDTYPE, itr->app.selector) ||
		    nla_put_u16(skb, DCB_APP_ATTR_ID, itr->app.protocol) ||
		    nla_put_u8(skb, DCB_APP_ATTR_PRIORITY, itr->app.priority))
			goto dcb_unlock;
		nla_nest_end(skb, app);
	}
	nla_nest_end(skb, app_nest);
	dcbx = dcb_read_dcbx(dev);
	spin_unlock_bh(&dcb_lock);

	if (ops->getfeatcfg) {
		struct nlattr *feat = nla_nest_start(skb, DCB_ATTR_CEE_FEAT);
		if (!feat)
			return -EMSGSIZE;
		// Starts past the flag that asks for all features, as it is no feature itself. value is
		// read only if the driver reported success, so it needs no preset.
		for (int i = DCB_FEATCFG_ATTR_ALL + 1; i <= DCB_FEATCFG_ATTR_MAX; i++) {
			u8 value;
			if (!ops->getfeatcfg(dev, i, &value) && nla_put_u8(skb, i, value))
				return -EMSGSIZE;
		}
		nla_nest_end(skb, feat);
	}
	if (ops->cee_peer_getpg) {
		struct cee_pg pg;
		memset(&pg, 0, sizeof(pg));
		if (!ops->cee_peer_getpg(dev, &pg) && nla_put(skb, DCB_ATTR_CEE_PEER_PG, sizeof(pg), &pg))
			return -EMSGSIZE;
	}
	if (ops->cee_peer_getpfc) {
		struct cee_pfc pfc;
		memset(&pfc, 0, sizeof(pfc));
		if (!ops->cee_peer_getpfc(dev, &pfc) &&
		    nla_put(skb, DCB_ATTR_CEE_PEER_PFC, sizeof(pfc), &pfc))
			return -EMSGSIZE;
	}
	if (ops->peer_getappinfo && ops->peer_getapptable) {
		// Here the peer's general information has an attribute of its own, so it precedes the
		// entries.
		if (dcbnl_build_peer_app(dev, skb, DCB_ATTR_CEE_PEER_APP_TABLE, DCB_ATTR_CEE_PEER_APP_INFO,
					 DCB_ATTR_CEE_PEER_APP))
			return -EMSGSIZE;
	}
	nla_nest_end(skb, cee);
	if (dcbx >= 0 && nla_put_u8(skb, DCB_ATTR_DCBX, (u8)dcbx))
		return -EMSGSIZE;
	return 0;

dcb_unlock:
	spin_unlock_bh(&dcb_lock);
	return -EMSGSIZE;
}

int dcbnl_ieee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid)
{
	return dcbnl_notify(dev, event, cmd, seq, portid, 8);
}
EXPORT_SYMBOL(dcbnl_ieee_notify);

int dcbnl_cee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid)
{
	return dcbnl_notify(dev, event, cmd, seq, portid, 4);
}
EXPORT_SYMBOL(dcbnl_cee_notify);

} // extern "C"
