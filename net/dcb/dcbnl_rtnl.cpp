/*
 * Data-centre bridging requests: RTM_GETDCB and RTM_SETDCB are checked,
 * the device is found by name and the command in the message header runs
 * against the driver's operations. Each command answers with one unicast
 * reply; changes of all settings, of one application entry and of the IEEE
 * settings also multicast a full report.
 */
#include <varno/dcbnl.h>
#include <varno/netdevice.h>
#include <varno/net_namespace.h>
#include <varno/rtnetlink.h>
#include <uapi/varno/rtnetlink.h>
#include <uapi/varno/capability.h>
#include <varno/netlink.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/init.h>
#include "dcbnl_internal.h"

namespace {

using dcb_handler = int (*)(struct net_device *, struct nlmsghdr *, u32, struct nlattr **,
			    struct sk_buff *);

#define DCB_OPS(dev) ((dev)->dcbnl_ops)

int dcbnl_getstate(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **, struct sk_buff *skb)
{
	if (!DCB_OPS(dev)->getstate)
		return -EOPNOTSUPP;
	return nla_put_u8(skb, DCB_ATTR_STATE, DCB_OPS(dev)->getstate(dev));
}

int dcbnl_getpfcstate(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **, struct sk_buff *skb)
{
	if (!DCB_OPS(dev)->getpfcstate)
		return -EOPNOTSUPP;
	return nla_put_u8(skb, DCB_ATTR_PFC_STATE, DCB_OPS(dev)->getpfcstate(dev));
}

int dcbnl_getdcbx(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **, struct sk_buff *skb)
{
	if (!DCB_OPS(dev)->getdcbx)
		return -EOPNOTSUPP;
	return nla_put_u8(skb, DCB_ATTR_DCBX, DCB_OPS(dev)->getdcbx(dev));
}

int dcbnl_getperm_hwaddr(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **,
			 struct sk_buff *skb)
{
	u8 perm_addr[32];

	if (!DCB_OPS(dev)->getpermhwaddr)
		return -EOPNOTSUPP;
	memset(perm_addr, 0, sizeof(perm_addr));
	DCB_OPS(dev)->getpermhwaddr(dev, perm_addr);
	return nla_put(skb, DCB_ATTR_PERM_HWADDR, sizeof(perm_addr), perm_addr);
}

int dcbnl_setstate(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_STATE])
		return -EINVAL;
	if (!DCB_OPS(dev)->setstate)
		return -EOPNOTSUPP;
	u8 value = nla_get_u8(tb[DCB_ATTR_STATE]);
	return nla_put_u8(skb, DCB_ATTR_STATE, DCB_OPS(dev)->setstate(dev, value));
}

int dcbnl_setpfcstate(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb,
		      struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_PFC_STATE])
		return -EINVAL;
	if (!DCB_OPS(dev)->setpfcstate)
		return -EOPNOTSUPP;
	DCB_OPS(dev)->setpfcstate(dev, nla_get_u8(tb[DCB_ATTR_PFC_STATE]));
	return nla_put_u8(skb, DCB_ATTR_PFC_STATE, 0);
}

int dcbnl_setdcbx(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	if (!DCB_OPS(dev)->setdcbx)
		return -EOPNOTSUPP;
	if (!tb[DCB_ATTR_DCBX])
		return -EINVAL;
	u8 value = nla_get_u8(tb[DCB_ATTR_DCBX]);
	return nla_put_u8(skb, DCB_ATTR_DCBX, DCB_OPS(dev)->setdcbx(dev, value));
}

int dcbnl_setall(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb, struct sk_buff *skb)
{
	if (!tb[DCB_ATTR_SET_ALL])
		return -EINVAL;
	if (!DCB_OPS(dev)->setall)
		return -EOPNOTSUPP;
	int ret = nla_put_u8(skb, DCB_ATTR_SET_ALL, DCB_OPS(dev)->setall(dev));
	dcbnl_cee_notify(dev, RTM_SETDCB, DCB_CMD_SET_ALL, seq, 0);
	return ret;
}

int dcbnl_getpfccfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	struct nlattr *data[DCB_PFC_UP_ATTR_MAX + 1];

	if (!tb[DCB_ATTR_PFC_CFG])
		return -EINVAL;
	if (!DCB_OPS(dev)->getpfccfg)
		return -EOPNOTSUPP;
	int ret = dcbnl_parse_nested(data, DCB_PFC_UP_ATTR_MAX, tb[DCB_ATTR_PFC_CFG], dcbnl_pfc_up_nest);
	if (ret)
		return ret;
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_PFC_CFG);
	if (!nest)
		return -EMSGSIZE;
	bool all = data[DCB_PFC_UP_ATTR_ALL] != nullptr;
	for (int i = DCB_PFC_UP_ATTR_0; i <= DCB_PFC_UP_ATTR_7; i++) {
		if (!all && !data[i])
			continue;
		u8 value;
		DCB_OPS(dev)->getpfccfg(dev, i - DCB_PFC_UP_ATTR_0, &value);
		if (nla_put_u8(skb, i, value)) {
			nla_nest_cancel(skb, nest);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, nest);
	return 0;
}

int dcbnl_getcap(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	struct nlattr *data[DCB_CAP_ATTR_MAX + 1];

	if (!tb[DCB_ATTR_CAP])
		return -EINVAL;
	if (!DCB_OPS(dev)->getcap)
		return -EOPNOTSUPP;
	int ret = dcbnl_parse_nested(data, DCB_CAP_ATTR_MAX, tb[DCB_ATTR_CAP], dcbnl_cap_nest);
	if (ret)
		return ret;
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_CAP);
	if (!nest)
		return -EMSGSIZE;
	bool all = data[DCB_CAP_ATTR_ALL] != nullptr;
	for (int i = DCB_CAP_ATTR_ALL + 1; i <= DCB_CAP_ATTR_MAX; i++) {
		if (!all && !data[i])
			continue;
		u8 value;
		if (!DCB_OPS(dev)->getcap(dev, i, &value) && nla_put_u8(skb, i, value)) {
			nla_nest_cancel(skb, nest);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, nest);
	return 0;
}

int dcbnl_getnumtcs(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	struct nlattr *data[DCB_NUMTCS_ATTR_MAX + 1];

	if (!tb[DCB_ATTR_NUMTCS])
		return -EINVAL;
	if (!DCB_OPS(dev)->getnumtcs)
		return -EOPNOTSUPP;
	int ret = dcbnl_parse_nested(data, DCB_NUMTCS_ATTR_MAX, tb[DCB_ATTR_NUMTCS], dcbnl_numtcs_nest);
	if (ret)
		return ret;
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_NUMTCS);
	if (!nest)
		return -EMSGSIZE;
	bool all = data[DCB_NUMTCS_ATTR_ALL] != nullptr;
	for (int i = DCB_NUMTCS_ATTR_ALL + 1; i <= DCB_NUMTCS_ATTR_MAX; i++) {
		if (!all && !data[i])
			continue;
		u8 value;
		if (DCB_OPS(dev)->getnumtcs(dev, i, &value)) {
			nla_nest_cancel(skb, nest);
			return -EINVAL;
		}
		if (nla_put_u8(skb, i, value)) {
			nla_nest_cancel(skb, nest);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, nest);
	return 0;
}

int dcbnl_getfeatcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	struct nlattr *data[DCB_FEATCFG_ATTR_MAX + 1];

	if (!DCB_OPS(dev)->getfeatcfg)
		return -EOPNOTSUPP;
	if (!tb[DCB_ATTR_FEATCFG])
		return -EINVAL;
	int ret = dcbnl_parse_nested(data, DCB_FEATCFG_ATTR_MAX, tb[DCB_ATTR_FEATCFG], dcbnl_featcfg_nest);
	if (ret)
		return ret;
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_FEATCFG);
	if (!nest)
		return -EMSGSIZE;
	bool all = data[DCB_FEATCFG_ATTR_ALL] != nullptr;
	for (int i = DCB_FEATCFG_ATTR_ALL + 1; i <= DCB_FEATCFG_ATTR_MAX; i++) {
		if (!all && !data[i])
			continue;
		u8 value;
		ret = DCB_OPS(dev)->getfeatcfg(dev, i, &value);
		if (ret) {
			/* The reply goes out without the block. */
			nla_nest_cancel(skb, nest);
			return ret;
		}
		if (nla_put_u8(skb, i, value)) {
			nla_nest_cancel(skb, nest);
			return -EMSGSIZE;
		}
	}
	nla_nest_end(skb, nest);
	return 0;
}

int dcbnl_bcn_getcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	struct nlattr *data[DCB_BCN_ATTR_MAX + 1];

	if (!tb[DCB_ATTR_BCN])
		return -EINVAL;
	if (!DCB_OPS(dev)->getbcnrp || !DCB_OPS(dev)->getbcncfg)
		return -EOPNOTSUPP;
	int ret = dcbnl_parse_nested(data, DCB_BCN_ATTR_MAX, tb[DCB_ATTR_BCN], dcbnl_bcn_nest);
	if (ret)
		return ret;
	struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_BCN);
	if (!nest)
		return -EMSGSIZE;
	bool all = data[DCB_BCN_ATTR_ALL] != nullptr;
	for (int i = DCB_BCN_ATTR_RP_0; i <= DCB_BCN_ATTR_RP_7; i++) {
		if (!all && !data[i])
			continue;
		u8 value;
		DCB_OPS(dev)->getbcnrp(dev, i - DCB_BCN_ATTR_RP_0, &value);
		if (nla_put_u8(skb, i, value))
			goto cancel;
	}
	for (int i = DCB_BCN_ATTR_BCNA_0; i <= DCB_BCN_ATTR_RI; i++) {
		if (!all && !data[i])
			continue;
		u32 value;
		DCB_OPS(dev)->getbcncfg(dev, i, &value);
		if (nla_put_u32(skb, i, value))
			goto cancel;
	}
	nla_nest_end(skb, nest);
	return 0;
cancel:
	nla_nest_cancel(skb, nest);
	return -EMSGSIZE;
}

int dcbnl_setpfccfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	struct nlattr *data[DCB_PFC_UP_ATTR_MAX + 1];

	if (!tb[DCB_ATTR_PFC_CFG])
		return -EINVAL;
	if (!DCB_OPS(dev)->setpfccfg)
		return -EOPNOTSUPP;
	int ret = dcbnl_parse_nested(data, DCB_PFC_UP_ATTR_MAX, tb[DCB_ATTR_PFC_CFG], dcbnl_pfc_up_nest);
	if (ret)
		return ret;
	for (int i = DCB_PFC_UP_ATTR_0; i <= DCB_PFC_UP_ATTR_7; i++) {
		if (data[i])
			DCB_OPS(dev)->setpfccfg(dev, i - DCB_PFC_UP_ATTR_0, nla_get_u8(data[i]));
	}
	return nla_put_u8(skb, DCB_ATTR_PFC_CFG, 0);
}

int dcbnl_setnumtcs(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	struct nlattr *data[DCB_NUMTCS_ATTR_MAX + 1];
	int ret;

	if (!tb[DCB_ATTR_NUMTCS])
		return -EINVAL;
	if (!DCB_OPS(dev)->setnumtcs)
		return -EOPNOTSUPP;
	ret = dcbnl_parse_nested(data, DCB_NUMTCS_ATTR_MAX, tb[DCB_ATTR_NUMTCS], dcbnl_numtcs_nest);
	if (ret)
		return ret;
	for (int i = DCB_NUMTCS_ATTR_ALL + 1; i <= DCB_NUMTCS_ATTR_MAX; i++) {
		if (!data[i])
			continue;
		ret = DCB_OPS(dev)->setnumtcs(dev, i, nla_get_u8(data[i]));
		if (ret)
			break;
	}
	return nla_put_u8(skb, DCB_ATTR_NUMTCS, ret ? 1 : 0);
}

/* The refusal of a missing setfeatcfg is -ENOTSUPP (524), as clients of this command expect. */
constexpr int DCB_ENOTSUPP = 524;

int dcbnl_setfeatcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	struct nlattr *data[DCB_FEATCFG_ATTR_MAX + 1];
	int ret;

	if (!DCB_OPS(dev)->setfeatcfg)
		return -DCB_ENOTSUPP;
	if (!tb[DCB_ATTR_FEATCFG])
		return -EINVAL;
	ret = dcbnl_parse_nested(data, DCB_FEATCFG_ATTR_MAX, tb[DCB_ATTR_FEATCFG], dcbnl_featcfg_nest);
	if (ret)
		return ret;
	for (int i = DCB_FEATCFG_ATTR_ALL + 1; i <= DCB_FEATCFG_ATTR_MAX; i++) {
		if (!data[i])
			continue;
		ret = DCB_OPS(dev)->setfeatcfg(dev, i, nla_get_u8(data[i]));
		if (ret)
			break;
	}
	return nla_put_u8(skb, DCB_ATTR_FEATCFG, (u8)ret);
}

int dcbnl_bcn_setcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	struct nlattr *data[DCB_BCN_ATTR_MAX + 1];

	if (!tb[DCB_ATTR_BCN])
		return -EINVAL;
	if (!DCB_OPS(dev)->setbcncfg || !DCB_OPS(dev)->setbcnrp)
		return -EOPNOTSUPP;
	int ret = dcbnl_parse_nested(data, DCB_BCN_ATTR_MAX, tb[DCB_ATTR_BCN], dcbnl_bcn_nest);
	if (ret)
		return ret;
	for (int i = DCB_BCN_ATTR_RP_0; i <= DCB_BCN_ATTR_RP_7; i++) {
		if (data[i])
			DCB_OPS(dev)->setbcnrp(dev, i - DCB_BCN_ATTR_RP_0, nla_get_u8(data[i]));
	}
	for (int i = DCB_BCN_ATTR_BCNA_0; i <= DCB_BCN_ATTR_RI; i++) {
		if (data[i])
			DCB_OPS(dev)->setbcncfg(dev, i, nla_get_u32(data[i]));
	}
	return nla_put_u8(skb, DCB_ATTR_BCN, 0);
}

int __dcbnl_pg_getcfg(struct net_device *dev, struct nlattr **tb, struct sk_buff *skb, bool tx)
{
	const struct dcbnl_rtnl_ops *ops = DCB_OPS(dev);
	struct nlattr *pg_tb[DCB_PG_ATTR_MAX + 1];
	struct nlattr *param_tb[DCB_TC_ATTR_PARAM_MAX + 1];

	if (!tb[DCB_ATTR_PG_CFG])
		return -EINVAL;
	if (!ops->getpgtccfgtx || !ops->getpgtccfgrx || !ops->getpgbwgcfgtx || !ops->getpgbwgcfgrx)
		return -EOPNOTSUPP;
	int ret = dcbnl_parse_nested(pg_tb, DCB_PG_ATTR_MAX, tb[DCB_ATTR_PG_CFG], dcbnl_pg_nest);
	if (ret)
		return ret;
	struct nlattr *pg_nest = nla_nest_start(skb, DCB_ATTR_PG_CFG);
	if (!pg_nest)
		return -EMSGSIZE;

	bool tc_all = pg_tb[DCB_PG_ATTR_TC_ALL] != nullptr;
	for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
		if (!tc_all && !pg_tb[i])
			continue;
		struct nlattr *data = tc_all ? pg_tb[DCB_PG_ATTR_TC_ALL] : pg_tb[i];
		if (dcbnl_parse_nested(param_tb, DCB_TC_ATTR_PARAM_MAX, data, dcbnl_tc_param_nest))
			goto cancel;
		struct nlattr *param_nest = nla_nest_start(skb, i);
		if (!param_nest)
			goto cancel;
		u8 pgid = DCB_ATTR_VALUE_UNDEFINED, up_map = DCB_ATTR_VALUE_UNDEFINED;
		u8 prio = DCB_ATTR_VALUE_UNDEFINED, tc_pct = DCB_ATTR_VALUE_UNDEFINED;
		if (tx)
			ops->getpgtccfgtx(dev, i - DCB_PG_ATTR_TC_0, &prio, &pgid, &tc_pct, &up_map);
		else
			ops->getpgtccfgrx(dev, i - DCB_PG_ATTR_TC_0, &prio, &pgid, &tc_pct, &up_map);
		bool p_all = param_tb[DCB_TC_ATTR_PARAM_ALL] != nullptr;
		if ((p_all || param_tb[DCB_TC_ATTR_PARAM_PGID]) &&
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_PGID, pgid))
			goto cancel;
		if ((p_all || param_tb[DCB_TC_ATTR_PARAM_UP_MAPPING]) &&
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_UP_MAPPING, up_map))
			goto cancel;
		if ((p_all || param_tb[DCB_TC_ATTR_PARAM_STRICT_PRIO]) &&
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_STRICT_PRIO, prio))
			goto cancel;
		if ((p_all || param_tb[DCB_TC_ATTR_PARAM_BW_PCT]) &&
		    nla_put_u8(skb, DCB_TC_ATTR_PARAM_BW_PCT, tc_pct))
			goto cancel;
		nla_nest_end(skb, param_nest);
	}

	for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++) {
		if (!pg_tb[DCB_PG_ATTR_BW_ID_ALL] && !pg_tb[i])
			continue;
		u8 tc_pct = DCB_ATTR_VALUE_UNDEFINED;
		if (tx)
			ops->getpgbwgcfgtx(dev, i - DCB_PG_ATTR_BW_ID_0, &tc_pct);
		else
			ops->getpgbwgcfgrx(dev, i - DCB_PG_ATTR_BW_ID_0, &tc_pct);
		if (nla_put_u8(skb, i, tc_pct))
			goto cancel;
	}
	nla_nest_end(skb, pg_nest);
	return 0;
cancel:
	nla_nest_cancel(skb, pg_nest);
	return -EMSGSIZE;
}

int dcbnl_pgtx_getcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	return __dcbnl_pg_getcfg(dev, tb, skb, true);
}

int dcbnl_pgrx_getcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	return __dcbnl_pg_getcfg(dev, tb, skb, false);
}

int __dcbnl_pg_setcfg(struct net_device *dev, struct nlattr **tb, struct sk_buff *skb, bool tx)
{
	const struct dcbnl_rtnl_ops *ops = DCB_OPS(dev);
	struct nlattr *pg_tb[DCB_PG_ATTR_MAX + 1];
	struct nlattr *param_tb[DCB_TC_ATTR_PARAM_MAX + 1];

	if (!tb[DCB_ATTR_PG_CFG])
		return -EINVAL;
	if (!ops->setpgtccfgtx || !ops->setpgtccfgrx || !ops->setpgbwgcfgtx || !ops->setpgbwgcfgrx)
		return -EOPNOTSUPP;
	int ret = dcbnl_parse_nested(pg_tb, DCB_PG_ATTR_MAX, tb[DCB_ATTR_PG_CFG], dcbnl_pg_nest);
	if (ret)
		return ret;

	auto value_or_undefined = [&](int attr) -> u8 {
		return param_tb[attr] ? nla_get_u8(param_tb[attr]) : (u8)DCB_ATTR_VALUE_UNDEFINED;
	};
	for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
		if (!pg_tb[i])
			continue;
		ret = dcbnl_parse_nested(param_tb, DCB_TC_ATTR_PARAM_MAX, pg_tb[i], dcbnl_tc_param_nest);
		if (ret)
			return ret;
		u8 prio = value_or_undefined(DCB_TC_ATTR_PARAM_STRICT_PRIO);
		u8 pgid = value_or_undefined(DCB_TC_ATTR_PARAM_PGID);
		u8 tc_pct = value_or_undefined(DCB_TC_ATTR_PARAM_BW_PCT);
		u8 up_map = value_or_undefined(DCB_TC_ATTR_PARAM_UP_MAPPING);
		if (tx)
			ops->setpgtccfgtx(dev, i - DCB_PG_ATTR_TC_0, prio, pgid, tc_pct, up_map);
		else
			ops->setpgtccfgrx(dev, i - DCB_PG_ATTR_TC_0, prio, pgid, tc_pct, up_map);
	}
	for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++) {
		if (!pg_tb[i])
			continue;
		u8 tc_pct = nla_get_u8(pg_tb[i]);
		if (tx)
			ops->setpgbwgcfgtx(dev, i - DCB_PG_ATTR_BW_ID_0, tc_pct);
		else
			ops->setpgbwgcfgrx(dev, i - DCB_PG_ATTR_BW_ID_0, tc_pct);
	}
	return nla_put_u8(skb, DCB_ATTR_PG_CFG, 0);
}

int dcbnl_pgtx_setcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	return __dcbnl_pg_setcfg(dev, tb, skb, true);
}

int dcbnl_pgrx_setcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	return __dcbnl_pg_setcfg(dev, tb, skb, false);
}

int dcbnl_getapp(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
	struct nlattr *app_tb[DCB_APP_ATTR_MAX + 1];
	int up;

	if (!tb[DCB_ATTR_APP])
		return -EINVAL;
	int ret = dcbnl_parse_nested(app_tb, DCB_APP_ATTR_MAX, tb[DCB_ATTR_APP], dcbnl_app_nest);
	if (ret)
		return ret;
	if (!app_tb[DCB_APP_ATTR_IDTYPE] || !app_tb[DCB_APP_ATTR_ID])
		return -EINVAL;
	u8 idtype = nla_get_u8(app_tb[DCB_APP_ATTR_IDTYPE]);
	if (idtype > 1)
		return -EINVAL;
	u16 id = nla_get_u16(app_tb[DCB_APP_ATTR_ID]);

	if (DCB_OPS(dev)->getapp) {
		up = DCB_OPS(dev)->getapp(dev, idtype, id);
		if (up < 0)
			return up;
	} else {
		struct dcb_app app = { .selector = idtype, .priority = 0, .protocol = id };
		up = dcb_getapp(dev, &app);
	}

	struct nlattr *app_nest = nla_nest_start(skb, DCB_ATTR_APP);
	if (!app_nest)
		return -EMSGSIZE;
	if (nla_put_u8(skb, DCB_APP_ATTR_IDTYPE, idtype) || nla_put_u16(skb, DCB_APP_ATTR_ID, id) ||
	    nla_put_u8(skb, DCB_APP_ATTR_PRIORITY, (u8)up)) {
		nla_nest_cancel(skb, app_nest);
		return -EMSGSIZE;
	}
	nla_nest_end(skb, app_nest);
	return 0;
}

int dcbnl_setapp(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb, struct sk_buff *skb)
{
	struct nlattr *app_tb[DCB_APP_ATTR_MAX + 1];
	int ret;

	if (!tb[DCB_ATTR_APP])
		return -EINVAL;
	ret = dcbnl_parse_nested(app_tb, DCB_APP_ATTR_MAX, tb[DCB_ATTR_APP], dcbnl_app_nest);
	if (ret)
		return ret;
	if (!app_tb[DCB_APP_ATTR_IDTYPE] || !app_tb[DCB_APP_ATTR_ID] || !app_tb[DCB_APP_ATTR_PRIORITY])
		return -EINVAL;
	u8 idtype = nla_get_u8(app_tb[DCB_APP_ATTR_IDTYPE]);
	if (idtype > 1)
		return -EINVAL;
	u16 id = nla_get_u16(app_tb[DCB_APP_ATTR_ID]);
	u8 up = nla_get_u8(app_tb[DCB_APP_ATTR_PRIORITY]);

	if (DCB_OPS(dev)->setapp) {
		ret = DCB_OPS(dev)->setapp(dev, idtype, id, up);
		if (ret < 0)
			return ret;
	} else {
		struct dcb_app app = { .selector = idtype, .priority = up, .protocol = id };
		ret = dcb_setapp(dev, &app);
	}
	ret = nla_put_u8(skb, DCB_ATTR_APP, (u8)ret);
	dcbnl_cee_notify(dev, RTM_SETDCB, DCB_CMD_SAPP, seq, 0);
	return ret;
}

/* Runs fn on each well-formed application entry of the table; stops at the first failure. */
template <typename Fn> int dcbnl_for_each_app(struct nlattr *table, Fn fn)
{
	struct nlattr *attr;
	int rem;

	nla_for_each_attr(attr, static_cast<struct nlattr *>(nla_data(table)), nla_len(table), rem) {
		if (nla_type(attr) != DCB_ATTR_IEEE_APP)
			continue;
		/* An entry too short to hold a record ends the walk. */
		if (nla_len(attr) < (int)sizeof(struct dcb_app))
			break;
		int err = fn(static_cast<struct dcb_app *>(nla_data(attr)));
		if (err)
			return err;
	}
	return 0;
}

int dcbnl_ieee_set(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb, struct sk_buff *skb)
{
	const struct dcbnl_rtnl_ops *ops = DCB_OPS(dev);
	struct nlattr *ieee[DCB_ATTR_IEEE_MAX + 1];
	int err;

	if (!ops)
		return -EOPNOTSUPP;
	if (!tb[DCB_ATTR_IEEE])
		return -EINVAL;
	err = dcbnl_parse_nested(ieee, DCB_ATTR_IEEE_MAX, tb[DCB_ATTR_IEEE], dcbnl_ieee_policy);
	if (err)
		return err;

	if (ieee[DCB_ATTR_IEEE_ETS] && ops->ieee_setets) {
		err = ops->ieee_setets(dev, static_cast<struct ieee_ets *>(nla_data(ieee[DCB_ATTR_IEEE_ETS])));
		if (err)
			goto err;
	}
	if (ieee[DCB_ATTR_IEEE_MAXRATE] && ops->ieee_setmaxrate) {
		err = ops->ieee_setmaxrate(
			dev, static_cast<struct ieee_maxrate *>(nla_data(ieee[DCB_ATTR_IEEE_MAXRATE])));
		if (err)
			goto err;
	}
	if (ieee[DCB_ATTR_IEEE_QCN] && ops->ieee_setqcn) {
		err = ops->ieee_setqcn(dev, static_cast<struct ieee_qcn *>(nla_data(ieee[DCB_ATTR_IEEE_QCN])));
		if (err)
			goto err;
	}
	if (ieee[DCB_ATTR_IEEE_PFC] && ops->ieee_setpfc) {
		err = ops->ieee_setpfc(dev, static_cast<struct ieee_pfc *>(nla_data(ieee[DCB_ATTR_IEEE_PFC])));
		if (err)
			goto err;
	}
	if (ieee[DCB_ATTR_IEEE_APP_TABLE]) {
		err = dcbnl_for_each_app(ieee[DCB_ATTR_IEEE_APP_TABLE], [&](struct dcb_app *app) {
			return ops->ieee_setapp ? ops->ieee_setapp(dev, app) : dcb_ieee_setapp(dev, app);
		});
	}
err:
	err = nla_put_u8(skb, DCB_ATTR_IEEE, (u8)err);
	dcbnl_ieee_notify(dev, RTM_SETDCB, DCB_CMD_IEEE_SET, seq, 0);
	return err;
}

int dcbnl_ieee_del(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb, struct sk_buff *skb)
{
	const struct dcbnl_rtnl_ops *ops = DCB_OPS(dev);
	struct nlattr *ieee[DCB_ATTR_IEEE_MAX + 1];
	int err;

	if (!ops)
		return -EOPNOTSUPP;
	if (!tb[DCB_ATTR_IEEE])
		return -EINVAL;
	err = dcbnl_parse_nested(ieee, DCB_ATTR_IEEE_MAX, tb[DCB_ATTR_IEEE], dcbnl_ieee_policy);
	if (err)
		return err;
	if (ieee[DCB_ATTR_IEEE_APP_TABLE]) {
		err = dcbnl_for_each_app(ieee[DCB_ATTR_IEEE_APP_TABLE], [&](struct dcb_app *app) {
			return ops->ieee_delapp ? ops->ieee_delapp(dev, app) : dcb_ieee_delapp(dev, app);
		});
	}
	err = nla_put_u8(skb, DCB_ATTR_IEEE, (u8)err);
	dcbnl_ieee_notify(dev, RTM_SETDCB, DCB_CMD_IEEE_DEL, seq, 0);
	return err;
}

int dcbnl_ieee_get(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **, struct sk_buff *skb)
{
	if (!DCB_OPS(dev))
		return -EOPNOTSUPP;
	return dcbnl_ieee_fill(skb, dev);
}

int dcbnl_cee_get(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **, struct sk_buff *skb)
{
	if (!DCB_OPS(dev))
		return -EOPNOTSUPP;
	return dcbnl_cee_fill(skb, dev);
}

struct reply_func {
	int type; /* the reply's message type: RTM_SETDCB for a set command */
	dcb_handler cb;
};

constexpr struct reply_func reply_funcs[DCB_CMD_MAX + 1] = {
	[DCB_CMD_UNDEFINED] = { 0, nullptr },
	[DCB_CMD_GSTATE] = { RTM_GETDCB, dcbnl_getstate },
	[DCB_CMD_SSTATE] = { RTM_SETDCB, dcbnl_setstate },
	[DCB_CMD_PGTX_GCFG] = { RTM_GETDCB, dcbnl_pgtx_getcfg },
	[DCB_CMD_PGTX_SCFG] = { RTM_SETDCB, dcbnl_pgtx_setcfg },
	[DCB_CMD_PGRX_GCFG] = { RTM_GETDCB, dcbnl_pgrx_getcfg },
	[DCB_CMD_PGRX_SCFG] = { RTM_SETDCB, dcbnl_pgrx_setcfg },
	[DCB_CMD_PFC_GCFG] = { RTM_GETDCB, dcbnl_getpfccfg },
	[DCB_CMD_PFC_SCFG] = { RTM_SETDCB, dcbnl_setpfccfg },
	[DCB_CMD_SET_ALL] = { RTM_SETDCB, dcbnl_setall },
	[DCB_CMD_GPERM_HWADDR] = { RTM_GETDCB, dcbnl_getperm_hwaddr },
	[DCB_CMD_GCAP] = { RTM_GETDCB, dcbnl_getcap },
	[DCB_CMD_GNUMTCS] = { RTM_GETDCB, dcbnl_getnumtcs },
	[DCB_CMD_SNUMTCS] = { RTM_SETDCB, dcbnl_setnumtcs },
	[DCB_CMD_PFC_GSTATE] = { RTM_GETDCB, dcbnl_getpfcstate },
	[DCB_CMD_PFC_SSTATE] = { RTM_SETDCB, dcbnl_setpfcstate },
	[DCB_CMD_BCN_GCFG] = { RTM_GETDCB, dcbnl_bcn_getcfg },
	[DCB_CMD_BCN_SCFG] = { RTM_SETDCB, dcbnl_bcn_setcfg },
	[DCB_CMD_GAPP] = { RTM_GETDCB, dcbnl_getapp },
	[DCB_CMD_SAPP] = { RTM_SETDCB, dcbnl_setapp },
	[DCB_CMD_IEEE_SET] = { RTM_SETDCB, dcbnl_ieee_set },
	[DCB_CMD_IEEE_GET] = { RTM_GETDCB, dcbnl_ieee_get },
	[DCB_CMD_GDCBX] = { RTM_GETDCB, dcbnl_getdcbx },
	[DCB_CMD_SDCBX] = { RTM_SETDCB, dcbnl_setdcbx },
	[DCB_CMD_GFEATCFG] = { RTM_GETDCB, dcbnl_getfeatcfg },
	[DCB_CMD_SFEATCFG] = { RTM_SETDCB, dcbnl_setfeatcfg },
	[DCB_CMD_CEE_GET] = { RTM_GETDCB, dcbnl_cee_get },
	[DCB_CMD_IEEE_DEL] = { RTM_SETDCB, dcbnl_ieee_del },
};

int dcb_doit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	struct net *net = sock_net(skb->sk);
	struct nlattr *tb[DCB_ATTR_MAX + 1];
	u32 portid = NETLINK_CB(skb).portid;
	int ret;

	if (nlh->nlmsg_type == RTM_SETDCB && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct dcbmsg)))
		return -EINVAL;
	ret = nlmsg_parse(nlh, sizeof(struct dcbmsg), tb, DCB_ATTR_MAX, dcbnl_rtnl_policy);
	if (ret < 0)
		return ret;

	auto *dcb = static_cast<struct dcbmsg *>(nlmsg_data(nlh));
	if (dcb->cmd > DCB_CMD_MAX)
		return -EINVAL;
	const struct reply_func *fn = &reply_funcs[dcb->cmd];
	if (!fn->cb)
		return -EOPNOTSUPP;
	if (fn->type == RTM_SETDCB && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	if (!tb[DCB_ATTR_IFNAME])
		return -EINVAL;
	struct net_device *netdev =
		__dev_get_by_name(net, static_cast<const char *>(nla_data(tb[DCB_ATTR_IFNAME])));
	if (!netdev)
		return -ENODEV;
	if (!netdev->dcbnl_ops)
		return -EOPNOTSUPP;

	struct nlmsghdr *reply_nlh = nullptr;
	struct sk_buff *reply_skb =
		dcbnl_newmsg(fn->type, dcb->cmd, portid, nlh->nlmsg_seq, nlh->nlmsg_flags, &reply_nlh);
	if (!reply_skb)
		return -ENOBUFS;
	ret = fn->cb(netdev, nlh, nlh->nlmsg_seq, tb, reply_skb);
	if (ret < 0) {
		kfree_skb(reply_skb);
		return ret;
	}
	nlmsg_end(reply_skb, reply_nlh);
	return rtnl_unicast(reply_skb, net, portid);
}

int dcbnl_init()
{
	dcbnl_app_table_init();
	rtnl_register(PF_UNSPEC, RTM_GETDCB, dcb_doit, nullptr, nullptr);
	rtnl_register(PF_UNSPEC, RTM_SETDCB, dcb_doit, nullptr, nullptr);
	return 0;
}

} // namespace

device_initcall(dcbnl_init);
