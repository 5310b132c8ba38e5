/*
 * Traffic control over routing netlink: the message header of qdisc,
 * class and filter requests, handles, the attributes and the option and
 * statistics records of the built-in disciplines.
 */
#pragma once
#include <varno/types.h>

/* Handles: major number in the upper half, minor in the lower. */
#define TC_H_MAJ_MASK 0xFFFF0000U
#define TC_H_MIN_MASK 0x0000FFFFU
#define TC_H_MAJ(h) ((h) & TC_H_MAJ_MASK)
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define TC_H_MAKE(maj, min) (((maj) & TC_H_MAJ_MASK) | ((min) & TC_H_MIN_MASK))
#define TC_H_UNSPEC 0U
#define TC_H_ROOT 0xFFFFFFFFU
#define TC_H_INGRESS 0xFFFFFFF1U

struct tcmsg {
	unsigned char tcm_family;
	unsigned char tcm__pad1;
	unsigned short tcm__pad2;
	int tcm_ifindex;
	u32 tcm_handle;
	u32 tcm_parent;
	u32 tcm_info;
};

enum {
	TCA_UNSPEC,
	TCA_KIND,
	TCA_OPTIONS,
	TCA_STATS,
	TCA_XSTATS,
	TCA_RATE,
	TCA_FCNT,
	TCA_STATS2,
	TCA_STAB,
	TCA_PAD,
	__TCA_MAX
};
#define TCA_MAX (__TCA_MAX - 1)

/* Nested in TCA_STAB. */
enum {
	TCA_STAB_UNSPEC,
	TCA_STAB_BASE,
	TCA_STAB_DATA,
	__TCA_STAB_MAX
};
#define TCA_STAB_MAX (__TCA_STAB_MAX - 1)

struct tc_sizespec {
	unsigned char cell_log;
	unsigned char size_log;
	short cell_align;
	int overhead;
	unsigned int linklayer;
	unsigned int mpu;
	unsigned int mtu;
	unsigned int tsize;
};

struct tc_ratespec {
	unsigned char cell_log;
	u8 linklayer;
	unsigned short overhead;
	short cell_align;
	unsigned short mpu;
	u32 rate;
};

enum {
	TC_LINKLAYER_UNAWARE,
	TC_LINKLAYER_ETHERNET,
	TC_LINKLAYER_ATM,
};

struct tc_fifo_qopt {
	u32 limit;
};

#define TC_PRIO_MAX 15
struct tc_prio_qopt {
	int bands;
	u8 priomap[TC_PRIO_MAX + 1];
};

/* Nested in TCA_STATS2. */
enum {
	TCA_STATS_UNSPEC,
	TCA_STATS_BASIC,
	TCA_STATS_RATE_EST,
	TCA_STATS_QUEUE,
	TCA_STATS_APP,
	TCA_STATS_RATE_EST64,
	TCA_STATS_PAD,
	__TCA_STATS_MAX
};

struct gnet_stats_basic {
	u64 bytes;
	u32 packets;
	u32 __pad;
};

struct gnet_stats_rate_est {
	u32 bps;
	u32 pps;
};

struct gnet_stats_rate_est64 {
	u64 bps;
	u64 pps;
};

struct gnet_stats_queue {
	u32 qlen;
	u32 backlog;
	u32 drops;
	u32 requeues;
	u32 overlimits;
};

/* TCA_RATE: the averaging period is 2^interval seconds; each sample weighs 2^-ewma_log. */
struct tc_estimator {
	signed char interval;
	unsigned char ewma_log;
};

/* The legacy TCA_STATS record. */
struct tc_stats {
	u64 bytes;
	u32 packets;
	u32 drops;
	u32 overlimits;
	u32 bps;
	u32 pps;
	u32 qlen;
	u32 backlog;
	u32 __pad;
};

/* Classification and action verdicts. */
#define TC_ACT_UNSPEC (-1)
#define TC_ACT_OK 0
#define TC_ACT_RECLASSIFY 1
#define TC_ACT_SHOT 2
#define TC_ACT_PIPE 3
#define TC_ACT_STOLEN 4
#define TC_ACT_QUEUED 5
#define TC_ACT_REPEAT 6
#define TC_ACT_REDIRECT 7

/* The header of action requests. */
struct tcamsg {
	unsigned char tca_family;
	unsigned char tca__pad1;
	unsigned short tca__pad2;
};

enum {
	TCA_ACT_UNSPEC,
	TCA_ACT_KIND,
	TCA_ACT_OPTIONS,
	TCA_ACT_INDEX,
	TCA_ACT_STATS,
	TCA_ACT_PAD,
	__TCA_ACT_MAX
};
#define TCA_ACT_MAX __TCA_ACT_MAX
#define TCA_ACT_MAX_PRIO 32
#define TCA_ACT_TAB 1
#define TCAA_MAX 1
#define TCA_OLD_COMPAT (TCA_ACT_MAX + 1)
