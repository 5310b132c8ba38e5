/*
 * Policy-routing rule messages (RTM_NEWRULE, RTM_DELRULE, RTM_GETRULE): the
 * header, its attributes, the rule actions and flags.
 */
#pragma once
#include <varno/types.h>

/* Rule flags: kept with the rule, and reported in messages. */
#define FIB_RULE_PERMANENT	0x00000001
#define FIB_RULE_INVERT		0x00000002
#define FIB_RULE_UNRESOLVED	0x00000004
#define FIB_RULE_IIF_DETACHED	0x00000008
#define FIB_RULE_DEV_DETACHED	FIB_RULE_IIF_DETACHED
#define FIB_RULE_OIF_DETACHED	0x00000010
#define FIB_RULE_F_FIND_SADDR	0x00010000

struct fib_rule_hdr {
	u8 family;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	u8 table;
	u8 res1;
	u8 res2;
	u8 action;
	u32 flags;
};

enum {
	FRA_UNSPEC,
	FRA_DST,
	FRA_SRC,
	FRA_IIFNAME,
	FRA_GOTO,
	FRA_UNUSED2,
	FRA_PRIORITY,
	FRA_UNUSED3,
	FRA_UNUSED4,
	FRA_UNUSED5,
	FRA_FWMARK,
	FRA_FLOW,
	FRA_TUN_ID,
	FRA_SUPPRESS_IFGROUP,
	FRA_SUPPRESS_PREFIXLEN,
	FRA_TABLE,
	FRA_FWMASK,
	FRA_OIFNAME,
	FRA_PAD,
	FRA_L3MDEV,
	__FRA_MAX
};
#define FRA_MAX (__FRA_MAX - 1)
#define FRA_IFNAME FRA_IIFNAME

enum {
	FR_ACT_UNSPEC,
	FR_ACT_TO_TBL,
	FR_ACT_GOTO,
	FR_ACT_NOP,
	FR_ACT_RES3,
	FR_ACT_RES4,
	FR_ACT_BLACKHOLE,
	FR_ACT_UNREACHABLE,
	FR_ACT_PROHIBIT,
	__FR_ACT_MAX,
};
#define FR_ACT_MAX (__FR_ACT_MAX - 1)
