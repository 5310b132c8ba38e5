/*
 * Multicast listener discovery on the wire: the version 1 message (query,
 * report and done), the version 2 query and report with its group records,
 * and the constants of both versions.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/in6.h>
#include <uapi/varno/icmpv6.h>

/* Version 1 query, report and done: the ICMPv6 header (its data the maximum delay), then the group. */
struct mld_msg {
	struct icmp6hdr mld_hdr;
	struct in6_addr mld_mca;
};
static_assert(sizeof(struct mld_msg) == 24);
#define mld_type	mld_hdr.icmp6_type
#define mld_code	mld_hdr.icmp6_code
#define mld_cksum	mld_hdr.icmp6_cksum
#define mld_maxdelay	mld_hdr.icmp6_dataun.un_data16[0]
#define mld_reserved	mld_hdr.icmp6_dataun.un_data16[1]

/* One group record of a version 2 report. */
struct mld2_grec {
	u8 grec_type;
	u8 grec_auxwords;
	__be16 grec_nsrcs;
	struct in6_addr grec_mca;
	struct in6_addr grec_src[];
};
static_assert(sizeof(struct mld2_grec) == 20);

/* A version 2 report: the ICMPv6 header, whose last 16 bits count the records. */
struct mld2_report {
	struct icmp6hdr mld2r_hdr;
	struct mld2_grec mld2r_grec[];
};
#define mld2r_type	mld2r_hdr.icmp6_type
#define mld2r_resv1	mld2r_hdr.icmp6_code
#define mld2r_cksum	mld2r_hdr.icmp6_cksum
#define mld2r_resv2	mld2r_hdr.icmp6_dataun.un_data16[0]
#define mld2r_ngrec	mld2r_hdr.icmp6_dataun.un_data16[1]

/* A version 2 query. */
struct mld2_query {
	struct icmp6hdr mld2q_hdr;
	struct in6_addr mld2q_mca;
	u8 mld2q_qrv : 3, mld2q_suppress : 1, mld2q_resv2 : 4;
	u8 mld2q_qqic;
	__be16 mld2q_nsrcs;
	struct in6_addr mld2q_srcs[];
};
static_assert(sizeof(struct mld2_query) == 28);
#define mld2q_type	mld2q_hdr.icmp6_type
#define mld2q_code	mld2q_hdr.icmp6_code
#define mld2q_cksum	mld2q_hdr.icmp6_cksum
#define mld2q_mrc	mld2q_hdr.icmp6_dataun.un_data16[0]
#define mld2q_resv1	mld2q_hdr.icmp6_dataun.un_data16[1]

/* Group record types of version 2 reports. */
#define MLD2_MODE_IS_INCLUDE	1
#define MLD2_MODE_IS_EXCLUDE	2
#define MLD2_CHANGE_TO_INCLUDE	3
#define MLD2_CHANGE_TO_EXCLUDE	4
#define MLD2_ALLOW_NEW_SOURCES	5
#define MLD2_BLOCK_OLD_SOURCES	6

/* The router-alert value of MLD messages. */
#define IPV6_OPT_ROUTERALERT_MLD	0x0000

#define MLD_QRV_DEFAULT		2
#define MLD_MAX_MSF_DEFAULT	64

/* net.ipv6.mld_max_msf and mld_qrv, one pair for the whole system. */
extern int sysctl_mld_max_msf;
extern int sysctl_mld_qrv;
/* Query interval and query response interval after a reset, in seconds. */
#define MLD_QI_DEFAULT		125
#define MLD_QRI_DEFAULT		10
