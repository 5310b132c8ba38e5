/*
 * IPv4 multicast routing as a routing daemon sees it: the socket options of
 * its raw IGMP socket, the virtual interface and forwarding entry requests,
 * the counter ioctls and the cache reports the kernel queues on that socket.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/in.h>

#define MRT_BASE	200
#define MRT_INIT	(MRT_BASE)	/* become the table's daemon */
#define MRT_DONE	(MRT_BASE + 1)	/* stop being it */
#define MRT_ADD_VIF	(MRT_BASE + 2)
#define MRT_DEL_VIF	(MRT_BASE + 3)
#define MRT_ADD_MFC	(MRT_BASE + 4)
#define MRT_DEL_MFC	(MRT_BASE + 5)
#define MRT_VERSION	(MRT_BASE + 6)
#define MRT_ASSERT	(MRT_BASE + 7)	/* report packets on a wrong interface */
#define MRT_PIM		(MRT_BASE + 8)
#define MRT_TABLE	(MRT_BASE + 9)	/* choose the socket's table */
#define MRT_ADD_MFC_PROXY	(MRT_BASE + 10)
#define MRT_DEL_MFC_PROXY	(MRT_BASE + 11)
#define MRT_MAX		(MRT_BASE + 11)

#define SIOCGETVIFCNT	0x89E0	/* counters of a virtual interface */
#define SIOCGETSGCNT	0x89E1	/* counters of a (source, group) entry */

#define MAXVIFS		32
typedef unsigned long vifbitmap_t;
typedef unsigned short vifi_t;

#define VIFF_TUNNEL	0x1	/* IPIP tunnel */
#define VIFF_SRCRT	0x2	/* not used */
#define VIFF_REGISTER	0x4	/* PIM register interface */
#define VIFF_USE_IFINDEX	0x8	/* the request names an interface index */

struct vifctl {
	vifi_t vifc_vifi;
	unsigned char vifc_flags;
	unsigned char vifc_threshold;
	unsigned int vifc_rate_limit;
	union {
		struct in_addr vifc_lcl_addr;
		int vifc_lcl_ifindex;
	};
	struct in_addr vifc_rmt_addr;
};

struct mfcctl {
	struct in_addr mfcc_origin;
	struct in_addr mfcc_mcastgrp;
	vifi_t mfcc_parent;
	unsigned char mfcc_ttls[MAXVIFS];
	unsigned int mfcc_pkt_cnt;
	unsigned int mfcc_byte_cnt;
	unsigned int mfcc_wrong_if;
	int mfcc_expire;
};

struct sioc_sg_req {
	struct in_addr src;
	struct in_addr grp;
	unsigned long pktcnt;
	unsigned long bytecnt;
	unsigned long wrong_if;
};

struct sioc_vif_req {
	vifi_t vifi;
	unsigned long icount;
	unsigned long ocount;
	unsigned long ibytes;
	unsigned long obytes;
};

/* A cache report, laid over an IPv4 header: its protocol (im_mbz) is 0, which real IGMP never is. */
struct igmpmsg {
	u32 unused1, unused2;
	unsigned char im_msgtype;
	unsigned char im_mbz;
	unsigned char im_vif;
	unsigned char unused3;
	struct in_addr im_src, im_dst;
};

#define IGMPMSG_NOCACHE		1	/* no entry for (source, group) */
#define IGMPMSG_WRONGVIF	2	/* a packet on a wrong interface */
#define IGMPMSG_WHOLEPKT	3	/* a whole packet for the register interface */

/* The route message family of multicast forwarding entries. */
#define RTNL_FAMILY_IPMR	128

struct rta_mfc_stats {
	u64 mfcs_packets;
	u64 mfcs_bytes;
	u64 mfcs_wrong_if;
};
