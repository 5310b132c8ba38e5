/* What the data-centre bridging request handler shares with the table and report code. */
#pragma once
#include <varno/netlink.h>

extern const struct nla_policy dcbnl_rtnl_policy[DCB_ATTR_MAX + 1];
extern const struct nla_policy dcbnl_pfc_up_nest[DCB_PFC_UP_ATTR_MAX + 1];
extern const struct nla_policy dcbnl_pg_nest[DCB_PG_ATTR_MAX + 1];
extern const struct nla_policy dcbnl_tc_param_nest[DCB_TC_ATTR_PARAM_MAX + 1];
extern const struct nla_policy dcbnl_cap_nest[DCB_CAP_ATTR_MAX + 1];
extern const struct nla_policy dcbnl_numtcs_nest[DCB_NUMTCS_ATTR_MAX + 1];
extern const struct nla_policy dcbnl_bcn_nest[DCB_BCN_ATTR_MAX + 1];
extern const struct nla_policy dcbnl_app_nest[DCB_APP_ATTR_MAX + 1];
extern const struct nla_policy dcbnl_featcfg_nest[DCB_FEATCFG_ATTR_MAX + 1];
extern const struct nla_policy dcbnl_ieee_policy[DCB_ATTR_IEEE_MAX + 1];

static inline int dcbnl_parse_nested(struct nlattr **tb, int maxtype, const struct nlattr *nla,
				     const struct nla_policy *policy)
{
	return nla_parse(tb, maxtype, static_cast<const struct nlattr *>(nla_data(nla)), nla_len(nla),
			 policy);
}

void dcbnl_app_table_init();
