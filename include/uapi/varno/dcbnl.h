/*
 * Data-centre bridging over routing netlink: the message header, commands,
 * attributes and the records carried whole inside attributes.
 */
#pragma once
#include <varno/types.h>

/* Gives a four-byte header whose cmd selects the operation, with the attributes that carry its
   parameters numbered separately. One enum numbers the top-level attributes; the smaller ones
   number attributes nested inside those and start again from 0, so a number means something only
   within its parent. Most values come from position alone, and inserting a member in the middle
   would renumber the ones after it. The eight-entry arrays in the records are indexed by traffic
   class or by priority. */
struct dcbmsg {
	u8 dcb_family;
	u8 cmd;
	u16 dcb_pad;
};

enum dcbnl_commands {
	DCB_CMD_UNDEFINED,
	DCB_CMD_GSTATE,
	DCB_CMD_SSTATE,
	DCB_CMD_PGTX_GCFG,
	DCB_CMD_PGTX_SCFG,
	DCB_CMD_PGRX_GCFG,
	DCB_CMD_PGRX_SCFG,
	DCB_CMD_PFC_GCFG,
	DCB_CMD_PFC_SCFG,
	DCB_CMD_SET_ALL,
	DCB_CMD_GPERM_HWADDR,
	DCB_CMD_GCAP,
	DCB_CMD_GNUMTCS,
	DCB_CMD_SNUMTCS,
	DCB_CMD_PFC_GSTATE,
	DCB_CMD_PFC_SSTATE,
	DCB_CMD_BCN_GCFG,
	DCB_CMD_BCN_SCFG,
	DCB_CMD_GAPP,
	DCB_CMD_SAPP,
	DCB_CMD_IEEE_SET,
	DCB_CMD_IEEE_GET,
	DCB_CMD_GDCBX,
	DCB_CMD_SDCBX,
	DCB_CMD_GFEATCFG,
	DCB_CMD_SFEATCFG,
	DCB_CMD_CEE_GET,
	DCB_CMD_IEEE_DEL,
	__DCB_CMD_ENUM_MAX,
	/* The sentinel is one past the last command, so this works out as 27, DCB_CMD_IEEE_DEL, and
	   follows when a command is added just before the sentinel. */
	DCB_CMD_MAX = __DCB_CMD_ENUM_MAX - 1,
};

enum dcbnl_attrs {
	DCB_ATTR_UNDEFINED,
	DCB_ATTR_IFNAME,
	DCB_ATTR_STATE,
	DCB_ATTR_PFC_STATE,
	DCB_ATTR_PFC_CFG,
	DCB_ATTR_NUM_TC,
	DCB_ATTR_PG_CFG,
	DCB_ATTR_SET_ALL,
	DCB_ATTR_PERM_HWADDR,
	DCB_ATTR_CAP,
	DCB_ATTR_NUMTCS,
	DCB_ATTR_BCN,
	DCB_ATTR_APP,
	DCB_ATTR_IEEE,
	DCB_ATTR_DCBX,
	DCB_ATTR_FEATCFG,
	DCB_ATTR_CEE,
	__DCB_ATTR_ENUM_MAX,
	/* Works out as 16; a table indexed by attribute number needs DCB_ATTR_MAX + 1 entries, because
	   slot 0 is the undefined one. */
	DCB_ATTR_MAX = __DCB_ATTR_ENUM_MAX - 1,
};

enum ieee_attrs {
	DCB_ATTR_IEEE_UNSPEC,
	DCB_ATTR_IEEE_ETS,
	DCB_ATTR_IEEE_PFC,
	DCB_ATTR_IEEE_APP_TABLE,
	DCB_ATTR_IEEE_PEER_ETS,
	DCB_ATTR_IEEE_PEER_PFC,
	DCB_ATTR_IEEE_PEER_APP,
	DCB_ATTR_IEEE_MAXRATE,
	DCB_ATTR_IEEE_QCN,
	DCB_ATTR_IEEE_QCN_STATS,
	__DCB_ATTR_IEEE_MAX,
	DCB_ATTR_IEEE_MAX = __DCB_ATTR_IEEE_MAX - 1,
};

enum ieee_attrs_app {
	DCB_ATTR_IEEE_APP_UNSPEC,
	DCB_ATTR_IEEE_APP,
};

enum cee_attrs {
	DCB_ATTR_CEE_UNSPEC,
	DCB_ATTR_CEE_PEER_PG,
	DCB_ATTR_CEE_PEER_PFC,
	DCB_ATTR_CEE_PEER_APP_TABLE,
	DCB_ATTR_CEE_TX_PG,
	DCB_ATTR_CEE_RX_PG,
	DCB_ATTR_CEE_PFC,
	DCB_ATTR_CEE_APP_TABLE,
	DCB_ATTR_CEE_FEAT,
};

enum peer_app_attr {
	DCB_ATTR_CEE_PEER_APP_UNSPEC,
	DCB_ATTR_CEE_PEER_APP_INFO,
	DCB_ATTR_CEE_PEER_APP,
};

enum dcbnl_pfc_up_attrs {
	DCB_PFC_UP_ATTR_UNDEFINED,
	DCB_PFC_UP_ATTR_0,
	/* Priorities 1 to 6 have no names but keep their numbers: priority p is DCB_PFC_UP_ATTR_0 + p,
	   so 7 gives 8. */
	DCB_PFC_UP_ATTR_7 = 8,
	DCB_PFC_UP_ATTR_ALL,
	DCB_PFC_UP_ATTR_MAX = DCB_PFC_UP_ATTR_ALL,
};

enum dcbnl_pg_attrs {
	DCB_PG_ATTR_UNDEFINED,
	DCB_PG_ATTR_TC_0,
	DCB_PG_ATTR_TC_7 = 8,
	DCB_PG_ATTR_TC_MAX,
	DCB_PG_ATTR_TC_ALL,
	DCB_PG_ATTR_BW_ID_0,
	/* The first group ends with TC_ALL at 10, so BW_ID_0 is 11 and entry 7 is 11 + 7 = 18. */
	DCB_PG_ATTR_BW_ID_7 = 18,
	DCB_PG_ATTR_BW_ID_MAX,
	DCB_PG_ATTR_BW_ID_ALL,
	DCB_PG_ATTR_MAX = DCB_PG_ATTR_BW_ID_ALL,
};

enum dcbnl_tc_attrs {
	DCB_TC_ATTR_PARAM_UNDEFINED,
	DCB_TC_ATTR_PARAM_PGID,
	DCB_TC_ATTR_PARAM_UP_MAPPING,
	DCB_TC_ATTR_PARAM_STRICT_PRIO,
	DCB_TC_ATTR_PARAM_BW_PCT,
	DCB_TC_ATTR_PARAM_ALL,
	DCB_TC_ATTR_PARAM_MAX = DCB_TC_ATTR_PARAM_ALL,
};

enum dcbnl_cap_attrs {
	DCB_CAP_ATTR_UNDEFINED,
	DCB_CAP_ATTR_ALL,
	DCB_CAP_ATTR_PG,
	DCB_CAP_ATTR_PFC,
	DCB_CAP_ATTR_UP2TC,
	DCB_CAP_ATTR_PG_TCS,
	DCB_CAP_ATTR_PFC_TCS,
	DCB_CAP_ATTR_GSP,
	DCB_CAP_ATTR_BCN,
	DCB_CAP_ATTR_DCBX,
	DCB_CAP_ATTR_MAX = DCB_CAP_ATTR_DCBX,
};

enum dcbnl_numtcs_attrs {
	DCB_NUMTCS_ATTR_UNDEFINED,
	DCB_NUMTCS_ATTR_ALL,
	DCB_NUMTCS_ATTR_PG,
	DCB_NUMTCS_ATTR_PFC,
	DCB_NUMTCS_ATTR_MAX = DCB_NUMTCS_ATTR_PFC,
};

enum dcbnl_bcn_attrs {
	DCB_BCN_ATTR_UNDEFINED,
	DCB_BCN_ATTR_RP_0,
	DCB_BCN_ATTR_RP_7 = 8,
	DCB_BCN_ATTR_RP_ALL,
	DCB_BCN_ATTR_BCNA_0,
	DCB_BCN_ATTR_BCNA_1,
	DCB_BCN_ATTR_ALPHA,
	DCB_BCN_ATTR_BETA,
	DCB_BCN_ATTR_GD,
	DCB_BCN_ATTR_GI,
	DCB_BCN_ATTR_TMAX,
	DCB_BCN_ATTR_TD,
	DCB_BCN_ATTR_RMIN,
	DCB_BCN_ATTR_W,
	DCB_BCN_ATTR_RD,
	DCB_BCN_ATTR_RU,
	DCB_BCN_ATTR_WRTT,
	DCB_BCN_ATTR_RI,
	DCB_BCN_ATTR_C,
	DCB_BCN_ATTR_ALL,
	DCB_BCN_ATTR_MAX = DCB_BCN_ATTR_ALL,
};

enum dcbnl_app_attrs {
	DCB_APP_ATTR_UNDEFINED,
	DCB_APP_ATTR_IDTYPE,
	DCB_APP_ATTR_ID,
	DCB_APP_ATTR_PRIORITY,
	DCB_APP_ATTR_MAX = DCB_APP_ATTR_PRIORITY,
};

enum dcbnl_featcfg_attrs {
	DCB_FEATCFG_ATTR_UNDEFINED,
	DCB_FEATCFG_ATTR_ALL,
	DCB_FEATCFG_ATTR_PG,
	DCB_FEATCFG_ATTR_PFC,
	DCB_FEATCFG_ATTR_APP,
	DCB_FEATCFG_ATTR_MAX = DCB_FEATCFG_ATTR_APP,
};

/* Lies outside the 0 to 7 range of priorities and traffic classes. */
#define DCB_ATTR_VALUE_UNDEFINED 0xff

/* prio_tc is indexed by priority and holds a traffic class; the tc_ arrays are indexed by traffic
   class. All fields are bytes, so there is no padding: 3 + 7 * 8 = 59 bytes. */
struct ieee_ets {
	u8 willing;
	u8 ets_cap;
	u8 cbs;
	u8 tc_tx_bw[8];
	u8 tc_rx_bw[8];
	u8 tc_tsa[8];
	u8 prio_tc[8];
	u8 tc_reco_bw[8];
	u8 tc_reco_tsa[8];
	u8 reco_prio_tc[8];
};

struct ieee_maxrate {
	u64 tc_maxrate[8];
};

/* The eight leading bytes keep the 32-bit arrays aligned without padding: 8 + 11 * 32 = 360 bytes. */
struct ieee_qcn {
	u8 rpg_enable[8];
	u32 rppp_max_rps[8];
	u32 rpg_time_reset[8];
	u32 rpg_byte_reset[8];
	u32 rpg_threshold[8];
	u32 rpg_max_rate[8];
	u32 rpg_ai_rate[8];
	u32 rpg_hai_rate[8];
	u32 rpg_gd[8];
	u32 rpg_min_dec_fac[8];
	u32 rpg_min_rate[8];
	u32 cndd_state_machine[8];
};

struct ieee_qcn_stats {
	u64 rppp_rp_centiseconds[8];
	u32 rppp_created_rps[8];
};

/* There is padding after mbc and after delay: delay sits at offset 4 and requests at 8. Code that
   fills the record and copies it whole must clear it first, or stale bytes go out with it. */
struct ieee_pfc {
	u8 pfc_cap;
	u8 pfc_en;
	u8 mbc;
	u16 delay;
	u64 requests[8];
	u64 indications[8];
};

struct cee_pg {
	u8 willing;
	u8 error;
	u8 pg_en;
	u8 tcs_supported;
	u8 pg_bw[8];
	u8 prio_pg[8];
};

struct cee_pfc {
	u8 willing;
	u8 error;
	u8 pfc_en;
	u8 tcs_supported;
};

/* The selector decides how protocol is read, for example as an EtherType or as a port number. */
struct dcb_app {
	u8 selector;
	u8 priority;
	u16 protocol;
};

struct dcb_peer_app_info {
	u8 willing;
	u8 error;
};
