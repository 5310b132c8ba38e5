/*
 * Routing netlink: message types, groups and the link message's header and
 * attributes.
 */
#pragma once
#include <varno/types.h>

enum {
	RTM_BASE = 16,
	RTM_NEWLINK = 16,
	RTM_DELLINK,
	RTM_GETLINK,
	RTM_SETLINK,
	RTM_NEWADDR = 20,
	RTM_DELADDR,
	RTM_GETADDR,
	RTM_NEWROUTE = 24,
	RTM_DELROUTE,
	RTM_GETROUTE,
	RTM_NEWNEIGH = 28,
	RTM_DELNEIGH,
	RTM_GETNEIGH,
	RTM_NEWRULE = 32,
	RTM_DELRULE,
	RTM_GETRULE,
	RTM_NEWQDISC = 36,
	RTM_DELQDISC,
	RTM_GETQDISC,
	RTM_NEWTCLASS = 40,
	RTM_DELTCLASS,
	RTM_GETTCLASS,
	RTM_NEWTFILTER = 44,
	RTM_DELTFILTER,
	RTM_GETTFILTER,
	RTM_NEWACTION = 48,
	RTM_DELACTION,
	RTM_GETACTION,
	RTM_NEWPREFIX = 52,
	RTM_NEWMULTICAST = 56,
	RTM_DELMULTICAST,
	RTM_GETMULTICAST,
	RTM_NEWANYCAST = 60,
	RTM_DELANYCAST,
	RTM_GETANYCAST,
	RTM_NEWNEIGHTBL = 64,
	RTM_GETNEIGHTBL = 66,
	RTM_SETNEIGHTBL,
	RTM_NEWNDUSEROPT = 68,
	RTM_NEWADDRLABEL = 72,
	RTM_DELADDRLABEL,
	RTM_GETADDRLABEL,
	RTM_GETDCB = 78,
	RTM_SETDCB,
	RTM_NEWNETCONF = 80,
	RTM_DELNETCONF,
	RTM_GETNETCONF,
	RTM_NEWNSID = 88,
	RTM_DELNSID = 89,
	RTM_GETNSID = 90,
	RTM_NEWSTATS = 92,
	RTM_GETSTATS = 94,
	__RTM_MAX = 95,
};
#define RTM_MAX 95
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)

/* Every message begins with the family byte. */
struct rtgenmsg {
	unsigned char rtgen_family;
};

/* The header of a link message. */
struct ifinfomsg {
	unsigned char ifi_family;
	unsigned char __ifi_pad;
	unsigned short ifi_type;
	int ifi_index;
	unsigned int ifi_flags;
	unsigned int ifi_change;
};

enum rtnetlink_groups {
	RTNLGRP_NONE,
	RTNLGRP_LINK,
	RTNLGRP_NOTIFY,
	RTNLGRP_NEIGH,
	RTNLGRP_TC,
	RTNLGRP_IPV4_IFADDR,
	RTNLGRP_IPV4_MROUTE,
	RTNLGRP_IPV4_ROUTE,
	RTNLGRP_IPV4_RULE,
	RTNLGRP_IPV6_IFADDR,
	RTNLGRP_IPV6_MROUTE,
	RTNLGRP_IPV6_ROUTE,
	RTNLGRP_IPV6_IFINFO,
	RTNLGRP_DECnet_IFADDR,
	RTNLGRP_NOP2,
	RTNLGRP_DECnet_ROUTE,
	RTNLGRP_DECnet_RULE,
	RTNLGRP_NOP4,
	RTNLGRP_IPV6_PREFIX,
	RTNLGRP_IPV6_RULE,
	RTNLGRP_ND_USEROPT,
	RTNLGRP_PHONET_IFADDR,
	RTNLGRP_PHONET_ROUTE,
	RTNLGRP_DCB,
	RTNLGRP_IPV4_NETCONF,
	RTNLGRP_IPV6_NETCONF,
	RTNLGRP_MDB,
	RTNLGRP_MPLS_ROUTE,
	RTNLGRP_NSID,
	__RTNLGRP_MAX,
};
#define RTNLGRP_MAX (__RTNLGRP_MAX - 1)

/* Link attributes. */
enum {
	IFLA_UNSPEC,
	IFLA_ADDRESS,
	IFLA_BROADCAST,
	IFLA_IFNAME,
	IFLA_MTU,
	IFLA_LINK,
	IFLA_QDISC,
	IFLA_STATS,
	IFLA_COST,
	IFLA_PRIORITY,
	IFLA_MASTER,
	IFLA_WIRELESS,
	IFLA_PROTINFO,
	IFLA_TXQLEN,
	IFLA_MAP,
	IFLA_WEIGHT,
	IFLA_OPERSTATE,
	IFLA_LINKMODE,
	IFLA_LINKINFO,
	IFLA_NET_NS_PID,
	IFLA_IFALIAS,
	IFLA_NUM_VF,
	IFLA_VFINFO_LIST,
	IFLA_STATS64,
	IFLA_VF_PORTS,
	IFLA_PORT_SELF,
	IFLA_AF_SPEC,
	IFLA_GROUP,
	IFLA_NET_NS_FD,
	IFLA_EXT_MASK,
	IFLA_PROMISCUITY,
	IFLA_NUM_TX_QUEUES,
	IFLA_NUM_RX_QUEUES,
	IFLA_CARRIER,
	IFLA_PHYS_PORT_ID,
	IFLA_CARRIER_CHANGES,
	IFLA_PHYS_SWITCH_ID,
	IFLA_LINK_NETNSID,
	IFLA_PHYS_PORT_NAME,
	IFLA_PROTO_DOWN,
	IFLA_GSO_MAX_SEGS,
	IFLA_GSO_MAX_SIZE,
	IFLA_PAD,
	IFLA_XDP,
	__IFLA_MAX,
};
#define IFLA_MAX (__IFLA_MAX - 1)

/* Inside IFLA_LINKINFO. */
enum {
	IFLA_INFO_UNSPEC,
	IFLA_INFO_KIND,
	IFLA_INFO_DATA,
	IFLA_INFO_XSTATS,
	IFLA_INFO_SLAVE_KIND,
	IFLA_INFO_SLAVE_DATA,
	__IFLA_INFO_MAX,
};
#define IFLA_INFO_MAX (__IFLA_INFO_MAX - 1)

/* Virtual functions: IFLA_VFINFO_LIST holds one IFLA_VF_INFO nest per function. */
enum {
	IFLA_VF_INFO_UNSPEC,
	IFLA_VF_INFO,
	__IFLA_VF_INFO_MAX,
};
#define IFLA_VF_INFO_MAX (__IFLA_VF_INFO_MAX - 1)

/* Inside IFLA_VF_INFO. */
enum {
	IFLA_VF_UNSPEC,
	IFLA_VF_MAC,
	IFLA_VF_VLAN,
	IFLA_VF_TX_RATE,
	IFLA_VF_SPOOFCHK,
	IFLA_VF_LINK_STATE,
	IFLA_VF_RATE,
	IFLA_VF_RSS_QUERY_EN,
	IFLA_VF_STATS,
	IFLA_VF_TRUST,
	IFLA_VF_IB_NODE_GUID,
	IFLA_VF_IB_PORT_GUID,
	IFLA_VF_VLAN_LIST,
	__IFLA_VF_MAX,
};
#define IFLA_VF_MAX (__IFLA_VF_MAX - 1)

struct ifla_vf_mac {
	u32 vf;
	u8 mac[32];
};

struct ifla_vf_vlan {
	u32 vf;
	u32 vlan; /* 0 - 4095, 0 disables the tag */
	u32 qos;
};

/* Inside IFLA_VF_VLAN_LIST. */
enum {
	IFLA_VF_VLAN_INFO_UNSPEC,
	IFLA_VF_VLAN_INFO,
	__IFLA_VF_VLAN_INFO_MAX,
};
#define IFLA_VF_VLAN_INFO_MAX (__IFLA_VF_VLAN_INFO_MAX - 1)
#define MAX_VLAN_LIST_LEN 1

struct ifla_vf_vlan_info {
	u32 vf;
	u32 vlan;
	u32 qos;
	__be16 vlan_proto; /* 802.1Q or 802.1ad */
};

struct ifla_vf_tx_rate {
	u32 vf;
	u32 rate; /* maximum rate, Mbit/s */
};

struct ifla_vf_rate {
	u32 vf;
	u32 min_tx_rate; /* Mbit/s */
	u32 max_tx_rate;
};

struct ifla_vf_spoofchk {
	u32 vf;
	u32 setting;
};

struct ifla_vf_guid {
	u32 vf;
	u64 guid;
};

enum {
	IFLA_VF_LINK_STATE_AUTO,    /* follow the physical link */
	IFLA_VF_LINK_STATE_ENABLE,
	IFLA_VF_LINK_STATE_DISABLE,
	__IFLA_VF_LINK_STATE_MAX,
};

struct ifla_vf_link_state {
	u32 vf;
	u32 link_state;
};

struct ifla_vf_rss_query_en {
	u32 vf;
	u32 setting;
};

/* Inside IFLA_VF_STATS: 64-bit counters. */
enum {
	IFLA_VF_STATS_RX_PACKETS,
	IFLA_VF_STATS_TX_PACKETS,
	IFLA_VF_STATS_RX_BYTES,
	IFLA_VF_STATS_TX_BYTES,
	IFLA_VF_STATS_BROADCAST,
	IFLA_VF_STATS_MULTICAST,
	IFLA_VF_STATS_PAD,
	__IFLA_VF_STATS_MAX,
};
#define IFLA_VF_STATS_MAX (__IFLA_VF_STATS_MAX - 1)

struct ifla_vf_trust {
	u32 vf;
	u32 setting;
};

/* Port profiles: IFLA_VF_PORTS holds IFLA_VF_PORT nests; each, and IFLA_PORT_SELF, these. */
enum {
	IFLA_VF_PORT_UNSPEC,
	IFLA_VF_PORT,
	__IFLA_VF_PORT_MAX,
};
#define IFLA_VF_PORT_MAX (__IFLA_VF_PORT_MAX - 1)

enum {
	IFLA_PORT_UNSPEC,
	IFLA_PORT_VF,
	IFLA_PORT_PROFILE,
	IFLA_PORT_VSI_TYPE,
	IFLA_PORT_INSTANCE_UUID,
	IFLA_PORT_HOST_UUID,
	IFLA_PORT_REQUEST,
	IFLA_PORT_RESPONSE,
	__IFLA_PORT_MAX,
};
#define IFLA_PORT_MAX (__IFLA_PORT_MAX - 1)

#define PORT_PROFILE_MAX 40
#define PORT_UUID_MAX    16
#define PORT_SELF_VF     -1

/* Inside IFLA_XDP. */
enum {
	IFLA_XDP_UNSPEC,
	IFLA_XDP_FD,
	IFLA_XDP_ATTACHED,
	__IFLA_XDP_MAX,
};
#define IFLA_XDP_MAX (__IFLA_XDP_MAX - 1)

/* The map attribute's record. */
struct rtnl_link_ifmap {
	u64 mem_start;
	u64 mem_end;
	u64 base_addr;
	u16 irq;
	u8 dma;
	u8 port;
};

/* The 32-bit statistics attribute (IFLA_STATS). */
struct rtnl_link_stats {
	u32 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped,
		tx_dropped, multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors,
		rx_frame_errors, rx_fifo_errors, rx_missed_errors, tx_aborted_errors,
		tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors,
		rx_compressed, tx_compressed, rx_nohandler;
};

/* Network-namespace id messages. */
struct rtgen_nsid_attrs;
enum {
	NETNSA_NONE,
	NETNSA_NSID,
	NETNSA_PID,
	NETNSA_FD,
	__NETNSA_MAX,
};
#define NETNSA_MAX (__NETNSA_MAX - 1)
#define NETNSA_NSID_NOT_ASSIGNED -1

/* Route messages: the body, route types, origins, scopes, tables and attributes. */
struct rtmsg {
	u8 rtm_family;
	u8 rtm_dst_len;
	u8 rtm_src_len;
	u8 rtm_tos;
	u8 rtm_table;
	u8 rtm_protocol;
	u8 rtm_scope;
	u8 rtm_type;
	u32 rtm_flags;
};

enum {
	RTN_UNSPEC,
	RTN_UNICAST,
	RTN_LOCAL,
	RTN_BROADCAST,
	RTN_ANYCAST,
	RTN_MULTICAST,
	RTN_BLACKHOLE,
	RTN_UNREACHABLE,
	RTN_PROHIBIT,
	RTN_THROW,
	RTN_NAT,
	RTN_XRESOLVE,
	__RTN_MAX,
};
#define RTN_MAX (__RTN_MAX - 1)

#define ROUTE_PROTO_UNSPEC	0
#define ROUTE_PROTO_REDIRECT	1
#define ROUTE_PROTO_KERNEL	2
#define ROUTE_PROTO_RA	9
#define ROUTE_PROTO_BOOT	3
#define ROUTE_PROTO_STATIC	4

enum rt_scope_t {
	RT_SCOPE_UNIVERSE = 0,
	RT_SCOPE_SITE = 200,
	RT_SCOPE_LINK = 253,
	RT_SCOPE_HOST = 254,
	RT_SCOPE_NOWHERE = 255,
};

#define RTM_FLAG_NOTIFY	0x100
#define RTM_FLAG_CLONED	0x200
#define RTM_FLAG_EQUALIZE	0x400
#define RTM_FLAG_PREFIX	0x800
#define RTM_FLAG_LOOKUP_TABLE	0x1000

enum rt_class_t {
	RT_TABLE_UNSPEC = 0,
	RT_TABLE_COMPAT = 252,
	RT_TABLE_DEFAULT = 253,
	RT_TABLE_MAIN = 254,
	RT_TABLE_LOCAL = 255,
	RT_TABLE_MAX = 0xFFFFFFFF,
};

enum rtattr_type_t {
	RTA_UNSPEC,
	RTA_DST,
	RTA_SRC,
	RTA_IIF,
	RTA_OIF,
	RTA_GATEWAY,
	RTA_PRIORITY,
	RTA_PREFSRC,
	RTA_METRICS,
	RTA_MULTIPATH,
	RTA_PROTOINFO,
	RTA_FLOW,
	RTA_CACHEINFO,
	RTA_SESSION,
	RTA_MP_ALGO,
	RTA_TABLE,
	RTA_MARK,
	RTA_MFC_STATS,
	RTA_VIA,
	RTA_NEWDST,
	RTA_PREF,
	RTA_ENCAP_TYPE,
	RTA_ENCAP,
	RTA_EXPIRES,
	RTA_PAD,
	__RTA_MAX,
};
#define RTA_MAX (__RTA_MAX - 1)

/* RTA_CACHEINFO: what a route entry has seen; times in clock ticks. */
struct rta_cacheinfo {
	u32 rta_clntref;
	u32 rta_lastuse;
	s32 rta_expires;
	u32 rta_error;
	u32 rta_used;
	u32 rta_id;
	u32 rta_ts;
	u32 rta_tsage;
};

/* The route metrics (nested in RTA_METRICS). */
enum {
	RTAX_UNSPEC,
	RTAX_LOCK,
	RTAX_MTU,
	RTAX_WINDOW,
	RTAX_RTT,
	RTAX_RTTVAR,
	RTAX_SSTHRESH,
	RTAX_CWND,
	RTAX_ADVMSS,
	RTAX_REORDERING,
	RTAX_HOPLIMIT,
	RTAX_INITCWND,
	RTAX_FEATURES,
	RTAX_RTO_MIN,
	RTAX_INITRWND,
	RTAX_QUICKACK,
	RTAX_CC_ALGO,
	__RTAX_MAX
};
#define RTAX_MAX (__RTAX_MAX - 1)

/* RTAX_FEATURES bits a user may set. */
#define RTAX_FEATURE_ECN	(1 << 0)
#define RTAX_FEATURE_SACK	(1 << 1)
#define RTAX_FEATURE_TIMESTAMP	(1 << 2)
#define RTAX_FEATURE_ALLFRAG	(1 << 3)
#define RTAX_FEATURE_MASK	(RTAX_FEATURE_ECN | RTAX_FEATURE_SACK | RTAX_FEATURE_TIMESTAMP | RTAX_FEATURE_ALLFRAG)

/* Next-hop flags of routes. */
/* One next hop of RTA_MULTIPATH, its attributes behind it. */
struct rtnexthop {
	unsigned short rtnh_len;
	unsigned char rtnh_flags;
	unsigned char rtnh_hops;
	int rtnh_ifindex;
};
#define RTNH_ALIGNTO	4
#define RTNH_ALIGN(len)	(((len) + RTNH_ALIGNTO - 1) & ~(RTNH_ALIGNTO - 1))

#define RTNH_FLAG_DEAD		1
#define RTNH_FLAG_PERVASIVE	2
#define RTNH_FLAG_ONLINK		4
#define RTNH_FLAG_OFFLOAD		8
#define RTNH_FLAG_LINKDOWN		16

/* Link statistics requests (RTM_GETSTATS) and replies (RTM_NEWSTATS). */
struct if_stats_msg {
	unsigned char family;
	unsigned char pad1;
	unsigned short pad2;
	unsigned int ifindex;
	unsigned int filter_mask;
};

enum {
	IFLA_STATS_UNSPEC,
	IFLA_STATS_LINK_64,
	IFLA_STATS_LINK_XSTATS,
	IFLA_STATS_LINK_XSTATS_SLAVE,
	IFLA_STATS_LINK_OFFLOAD_XSTATS,
	__IFLA_STATS_MAX,
};
#define IFLA_STATS_MAX (__IFLA_STATS_MAX - 1)
#define IFLA_STATS_FILTER_BIT(ATTR) (1 << (ATTR - 1))

enum {
	IFLA_OFFLOAD_XSTATS_UNSPEC,
	IFLA_OFFLOAD_XSTATS_CPU_HIT,
	__IFLA_OFFLOAD_XSTATS_MAX,
};
#define IFLA_OFFLOAD_XSTATS_MAX (__IFLA_OFFLOAD_XSTATS_MAX - 1)

/* Bridge attributes inside IFLA_AF_SPEC of family-7 link messages. */
#define BRIDGE_FLAGS_MASTER 1
#define BRIDGE_FLAGS_SELF   2
#define BRIDGE_MODE_VEB       0
#define BRIDGE_MODE_VEPA      1
#define BRIDGE_MODE_UNDEF     0xFFFF
enum {
	IFLA_BRIDGE_FLAGS,
	IFLA_BRIDGE_MODE,
	IFLA_BRIDGE_VLAN_INFO,
	__IFLA_BRIDGE_MAX,
};
#define IFLA_BRIDGE_MAX (__IFLA_BRIDGE_MAX - 1)

/* A bridge port's switches inside IFLA_PROTINFO. */
enum {
	IFLA_BRPORT_UNSPEC,
	IFLA_BRPORT_STATE,
	IFLA_BRPORT_PRIORITY,
	IFLA_BRPORT_COST,
	IFLA_BRPORT_MODE,
	IFLA_BRPORT_GUARD,
	IFLA_BRPORT_PROTECT,
	IFLA_BRPORT_FAST_LEAVE,
	IFLA_BRPORT_LEARNING,
	IFLA_BRPORT_UNICAST_FLOOD,
	IFLA_BRPORT_PROXYARP,
	IFLA_BRPORT_LEARNING_SYNC,
	__IFLA_BRPORT_MAX,
};
#define IFLA_BRPORT_MAX (__IFLA_BRPORT_MAX - 1)
#define BR_HAIRPIN_MODE   0x1
#define BR_BPDU_GUARD     0x2
#define BR_ROOT_BLOCK     0x4
#define BR_MULTICAST_FAST_LEAVE 0x8
#define BR_LEARNING       0x20
#define BR_FLOOD          0x40
#define BR_PROXYARP       0x100
#define BR_LEARNING_SYNC  0x200
