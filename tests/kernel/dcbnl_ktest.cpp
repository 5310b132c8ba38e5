/*
 * Data-centre bridging: the application table's CEE and IEEE semantics
 * and its events, the reports' contents and their failure on a table too
 * large for one message, and a user program's requests against a test
 * device whose driver keeps DCB settings of its own.
 */
#include <varno/ktest.h>
#include <varno/dcbnl.h>
#include <varno/etherdevice.h>
#include <varno/errno.h>
#include <varno/netdevice.h>
#include <varno/netlink.h>
#include <varno/notifier.h>
#include <varno/rtnetlink.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <uapi/varno/rtnetlink.h>
#include "ktest_uprog.h"
#include "ktest_testnet.h"

namespace {

/* ---- a device whose driver keeps the settings ---- */

struct dcb_state {
	u8 state = 1;
	u8 pfc[8] = {};
	u32 bcn[24] = {};
	bool ets_fails = true;
};
dcb_state drv;

netdev_tx_t dcb_xmit(struct sk_buff *skb, struct net_device *)
{
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

constinit const struct net_device_ops dcb_netdev_ops = {
	.ndo_start_xmit = dcb_xmit,
};

int drv_getets(struct net_device *, struct ieee_ets *) { return -EIO; }
int drv_setets(struct net_device *, struct ieee_ets *) { return drv.ets_fails ? -EINVAL : 0; }
int drv_getpfc(struct net_device *, struct ieee_pfc *pfc)
{
	pfc->pfc_en = 0x5a;
	return 0;
}
u8 drv_getstate(struct net_device *) { return drv.state; }
u8 drv_setstate(struct net_device *, u8 v)
{
	drv.state = v;
	return 0;
}
void drv_getpgtccfg(struct net_device *, int tc, u8 *prio, u8 *pgid, u8 *pct, u8 *map)
{
	*prio = 1;
	*pgid = (u8)tc;
	*pct = 12;
	*map = (u8)(1 << tc);
}
void drv_getpgbwg(struct net_device *, int g, u8 *pct) { *pct = (u8)(10 + g); }
void drv_setpgtccfg(struct net_device *, int, u8, u8, u8, u8) {}
void drv_setpgbwg(struct net_device *, int, u8) {}
void drv_getpfccfg(struct net_device *, int p, u8 *v) { *v = drv.pfc[p]; }
void drv_setpfccfg(struct net_device *, int p, u8 v) { drv.pfc[p] = v; }
/* Reports every capability but the group strict priority. */
u8 drv_getcap(struct net_device *, int cap, u8 *v)
{
	if (cap == DCB_CAP_ATTR_GSP)
		return 1;
	*v = (u8)(0x10 + cap);
	return 0;
}
void drv_getbcncfg(struct net_device *, int a, u32 *v) { *v = a * 100; }
void drv_setbcncfg(struct net_device *, int a, u32 v) { drv.bcn[a] = v; }
void drv_getbcnrp(struct net_device *, int p, u8 *v) { *v = (u8)p; }
void drv_setbcnrp(struct net_device *, int, u8) {}
u8 drv_getfeatcfg(struct net_device *, int, u8 *) { return 1; }
u8 drv_getdcbx(struct net_device *) { return 8; }

constinit const struct dcbnl_rtnl_ops drv_ops = {
	.ieee_getets = drv_getets,
	.ieee_setets = drv_setets,
	.ieee_getpfc = drv_getpfc,
	.getstate = drv_getstate,
	.setstate = drv_setstate,
	.setpgtccfgtx = drv_setpgtccfg,
	.setpgbwgcfgtx = drv_setpgbwg,
	.setpgtccfgrx = drv_setpgtccfg,
	.setpgbwgcfgrx = drv_setpgbwg,
	.getpgtccfgtx = drv_getpgtccfg,
	.getpgbwgcfgtx = drv_getpgbwg,
	.getpgtccfgrx = drv_getpgtccfg,
	.getpgbwgcfgrx = drv_getpgbwg,
	.setpfccfg = drv_setpfccfg,
	.getpfccfg = drv_getpfccfg,
	.getcap = drv_getcap,
	.getbcncfg = drv_getbcncfg,
	.setbcncfg = drv_setbcncfg,
	.getbcnrp = drv_getbcnrp,
	.setbcnrp = drv_setbcnrp,
	.getfeatcfg = drv_getfeatcfg,
	.getdcbx = drv_getdcbx,
};

/* The same device without a DCBX mode or any IEEE reads. */
constinit const struct dcbnl_rtnl_ops bare_ops = {
	.getstate = drv_getstate,
};

void dcb_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &dcb_netdev_ops;
	dev->dcbnl_ops = &drv_ops;
}

struct DcbDev {
	struct net_device *dev;
	explicit DcbDev(const char *name)
	{
		dev = alloc_netdev(0, name, NET_NAME_USER, dcb_setup);
		if (dev && register_netdev(dev)) {
			free_netdev(dev);
			dev = nullptr;
		}
	}
	~DcbDev()
	{
		if (dev) {
			unregister_netdev(dev);
			free_netdev(dev);
		}
	}
	DcbDev(const DcbDev &) = delete;
	DcbDev &operator=(const DcbDev &) = delete;
};

struct EventLog {
	struct notifier_block nb;
	int events;
	struct dcb_app_type last;
};
EventLog event_log;

int log_event(struct notifier_block *, unsigned long ev, void *data)
{
	if (ev == DCB_APP_EVENT) {
		event_log.events++;
		event_log.last = *static_cast<struct dcb_app_type *>(data);
	}
	return NOTIFIER_RESULT_OK;
}

void cee_and_ieee_table_semantics(struct ktest *t)
{
	DcbDev d("ktdcb%d");
	KTEST_ASSERT(t, d.dev);
	struct net_device *dev = d.dev;
	event_log = {};
	event_log.nb.notifier_call = log_event;
	KTEST_ASSERT(t, register_dcbevent_notifier(&event_log.nb) == 0);

	/* CEE: priority 0 for a missing entry changes nothing but still raises the event. */
	struct dcb_app a = { .selector = 0, .priority = 0, .protocol = 0x8906 };
	KTEST_EXPECT_EQ(t, dcb_setapp(dev, &a), 0);
	KTEST_EXPECT_EQ(t, event_log.events, 1);
	KTEST_EXPECT_EQ(t, dcb_getapp(dev, &a), 0);
	KTEST_EXPECT_EQ(t, event_log.last.ifindex, dev->ifindex);
	KTEST_EXPECT_EQ(t, event_log.last.dcbx, 8);
	/* Two non-zero priorities: one entry holding the second. */
	a.priority = 3;
	KTEST_EXPECT_EQ(t, dcb_setapp(dev, &a), 0);
	a.priority = 5;
	KTEST_EXPECT_EQ(t, dcb_setapp(dev, &a), 0);
	KTEST_EXPECT_EQ(t, dcb_getapp(dev, &a), 5);
	KTEST_EXPECT_EQ(t, dcb_ieee_getapp_mask(dev, &a), 1 << 5);
	a.priority = 0;
	KTEST_EXPECT_EQ(t, dcb_setapp(dev, &a), 0);
	KTEST_EXPECT_EQ(t, dcb_getapp(dev, &a), 0);
	KTEST_EXPECT_EQ(t, event_log.events, 4);

	/* IEEE: one protocol, several priorities; the exact entry only once. */
	struct dcb_app i3 = { .selector = 1, .priority = 3, .protocol = 3260 };
	struct dcb_app i5 = { .selector = 1, .priority = 5, .protocol = 3260 };
	struct dcb_app i0 = { .selector = 1, .priority = 0, .protocol = 3260 };
	KTEST_EXPECT_EQ(t, dcb_ieee_setapp(dev, &i3), 0);
	KTEST_EXPECT_EQ(t, dcb_ieee_setapp(dev, &i5), 0);
	KTEST_EXPECT_EQ(t, dcb_ieee_setapp(dev, &i5), -EEXIST);
	KTEST_EXPECT_EQ(t, event_log.events, 6);
	/* The newer entry comes first in list order. */
	KTEST_EXPECT_EQ(t, dcb_ieee_getapp_mask(dev, &i3), 1 << 5);
	/* Priority 0 matches an entry of any priority. */
	KTEST_EXPECT_EQ(t, dcb_ieee_setapp(dev, &i0), -EEXIST);
	KTEST_EXPECT_EQ(t, dcb_ieee_delapp(dev, &i0), 0);
	KTEST_EXPECT_EQ(t, dcb_ieee_getapp_mask(dev, &i3), 1 << 3);
	KTEST_EXPECT_EQ(t, dcb_ieee_delapp(dev, &i5), -ENOENT);
	KTEST_EXPECT_EQ(t, dcb_ieee_delapp(dev, &i3), 0);
	KTEST_EXPECT_EQ(t, dcb_ieee_delapp(dev, &i3), -ENOENT);
	KTEST_EXPECT_EQ(t, dcb_ieee_getapp_mask(dev, &i3), 0);
	KTEST_EXPECT_EQ(t, event_log.events, 8);

	KTEST_EXPECT_EQ(t, unregister_dcbevent_notifier(&event_log.nb), 0);
	KTEST_EXPECT_EQ(t, dcb_setapp(dev, &a), 0);
	KTEST_EXPECT_EQ(t, event_log.events, 8);

	/* A priority byte past the eight of the mask has no bit in it. */
	static const u8 wide_prios[] = { 8, 33, 255 };
	for (u8 prio : wide_prios) {
		struct dcb_app wide = { .selector = 1, .priority = prio, .protocol = 3261 };
		KTEST_EXPECT_EQ(t, dcb_ieee_setapp(dev, &wide), 0);
		KTEST_EXPECT_EQ(t, dcb_ieee_getapp_mask(dev, &wide), 0);
		KTEST_EXPECT_EQ(t, dcb_ieee_delapp(dev, &wide), 0);
	}
}

/* The attribute of the given type inside a nest (or at the top of a message), or null. */
struct nlattr *find_in(struct nlattr *nest, int type)
{
	return nest ? nla_find(static_cast<struct nlattr *>(nla_data(nest)), nla_len(nest), type) : nullptr;
}

void reports_follow_the_driver(struct ktest *t)
{
	DcbDev d("ktdcb%d");
	KTEST_ASSERT(t, d.dev);
	struct net_device *dev = d.dev;
	struct nlmsghdr *nlh;

	struct sk_buff *skb = dcbnl_newmsg(RTM_GETDCB, DCB_CMD_IEEE_GET, 7, 9, 0, &nlh);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, nlh->nlmsg_type, RTM_GETDCB);
	KTEST_EXPECT_EQ(t, nlh->nlmsg_seq, 9u);
	KTEST_EXPECT_EQ(t, static_cast<struct dcbmsg *>(nlmsg_data(nlh))->cmd, DCB_CMD_IEEE_GET);
	KTEST_EXPECT_EQ(t, dcbnl_ieee_fill(skb, dev), 0);
	nlmsg_end(skb, nlh);
	struct nlattr *ieee = nlmsg_find_attr(nlh, sizeof(struct dcbmsg), DCB_ATTR_IEEE);
	/* The failing ETS read only leaves its record out. */
	KTEST_EXPECT(t, ieee && !find_in(ieee, DCB_ATTR_IEEE_ETS));
	struct nlattr *pfc = find_in(ieee, DCB_ATTR_IEEE_PFC);
	KTEST_EXPECT(t, pfc && nla_len(pfc) == 136 && static_cast<struct ieee_pfc *>(nla_data(pfc))->pfc_en == 0x5a);
	struct nlattr *dcbx = nlmsg_find_attr(nlh, sizeof(struct dcbmsg), DCB_ATTR_DCBX);
	KTEST_EXPECT(t, dcbx && nla_get_u8(dcbx) == 8);
	kfree_skb(skb);

	/* CEE: both directions' groups with all four class values, PFC per priority, no features. */
	skb = dcbnl_newmsg(RTM_GETDCB, DCB_CMD_CEE_GET, 0, 0, 0, &nlh);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, dcbnl_cee_fill(skb, dev), 0);
	nlmsg_end(skb, nlh);
	struct nlattr *cee = nlmsg_find_attr(nlh, sizeof(struct dcbmsg), DCB_ATTR_CEE);
	struct nlattr *rx = find_in(cee, DCB_ATTR_CEE_RX_PG);
	struct nlattr *tc3 = find_in(rx, DCB_PG_ATTR_TC_0 + 3);
	KTEST_EXPECT(t, find_in(cee, DCB_ATTR_CEE_TX_PG) && tc3);
	struct nlattr *map = find_in(tc3, DCB_TC_ATTR_PARAM_UP_MAPPING);
	KTEST_EXPECT(t, map && nla_get_u8(map) == 1 << 3 && find_in(tc3, DCB_TC_ATTR_PARAM_BW_PCT));
	struct nlattr *bw7 = find_in(rx, DCB_PG_ATTR_BW_ID_7);
	KTEST_EXPECT(t, bw7 && nla_get_u8(bw7) == 17);
	KTEST_EXPECT(t, find_in(find_in(cee, DCB_ATTR_CEE_PFC), DCB_PFC_UP_ATTR_7) != nullptr);
	struct nlattr *feat = find_in(cee, DCB_ATTR_CEE_FEAT);
	KTEST_EXPECT(t, feat && nla_len(feat) == 0);
	kfree_skb(skb);

	/* Without getdcbx and IEEE reads: no DCBX mode, an empty IEEE block. */
	dev->dcbnl_ops = &bare_ops;
	skb = dcbnl_newmsg(RTM_GETDCB, DCB_CMD_IEEE_GET, 0, 0, 0, &nlh);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, dcbnl_ieee_fill(skb, dev), 0);
	nlmsg_end(skb, nlh);
	KTEST_EXPECT(t, !nlmsg_find_attr(nlh, sizeof(struct dcbmsg), DCB_ATTR_DCBX));
	kfree_skb(skb);
	dev->dcbnl_ops = &drv_ops;

	/* More application entries than one message holds: the report and its multicast fail. */
	constexpr int MANY = 500;
	for (int i = 0; i < MANY; i++) {
		struct dcb_app app = { .selector = 1, .priority = 1, .protocol = (u16)(1000 + i) };
		KTEST_ASSERT(t, dcb_ieee_setapp(dev, &app) == 0);
	}
	skb = dcbnl_newmsg(RTM_GETDCB, DCB_CMD_IEEE_GET, 0, 0, 0, &nlh);
	KTEST_ASSERT(t, skb);
	KTEST_EXPECT_EQ(t, dcbnl_ieee_fill(skb, dev), -EMSGSIZE);
	kfree_skb(skb);
	KTEST_EXPECT_EQ(t, dcbnl_ieee_notify(dev, RTM_SETDCB, DCB_CMD_IEEE_SET, 0, 0), -EMSGSIZE);
	for (int i = 0; i < MANY; i++) {
		struct dcb_app app = { .selector = 1, .priority = 1, .protocol = (u16)(1000 + i) };
		KTEST_EXPECT_EQ(t, dcb_ieee_delapp(dev, &app), 0);
	}
	/* A device without DCB has no reports to multicast. */
	KTEST_EXPECT_EQ(t, dcbnl_cee_notify(init_net.loopback_dev, RTM_SETDCB, DCB_CMD_SET_ALL, 0, 0), -EOPNOTSUPP);
}

void user_program_requests(struct ktest *t)
{
	DcbDev d("ktdcb%d");
	KTEST_ASSERT(t, d.dev);
	drv = {};
	const char *const args[] = { d.dev->name, nullptr };
	const char *const lines[] = { "dcbnl: passed", nullptr };
	ktest_uprog::check_run(t, { "dcbnl", args, lines });
	KTEST_EXPECT_EQ(t, drv.state, 1);
}

} // namespace

KTEST_SUITE(dcbnl, KTEST_CASE(cee_and_ieee_table_semantics), KTEST_CASE(reports_follow_the_driver),
	    KTEST_CASE(user_program_requests));
