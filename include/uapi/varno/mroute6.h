/*
 * IPv6 multicast routing as a routing daemon sees it: the socket options of
 * its raw ICMPv6 socket, the multicast interface (mif) and forwarding entry
 * requests, the counter ioctls and the upcalls the kernel queues on that
 * socket.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/in6.h>

#define MRT6_BASE	200
#define MRT6_INIT	(MRT6_BASE)	/* claim the table */
#define MRT6_DONE	(MRT6_BASE + 1)	/* give it up */
#define MRT6_ADD_MIF	(MRT6_BASE + 2)
#define MRT6_DEL_MIF	(MRT6_BASE + 3)
#define MRT6_ADD_MFC	(MRT6_BASE + 4)
#define MRT6_DEL_MFC	(MRT6_BASE + 5)
#define MRT6_VERSION	(MRT6_BASE + 6)
#define MRT6_ASSERT	(MRT6_BASE + 7)	/* report packets on a wrong interface */
#define MRT6_PIM	(MRT6_BASE + 8)
#define MRT6_TABLE	(MRT6_BASE + 9)	/* choose the socket's table */
#define MRT6_ADD_MFC_PROXY	(MRT6_BASE + 10)
#define MRT6_DEL_MFC_PROXY	(MRT6_BASE + 11)
#define MRT6_MAX	(MRT6_BASE + 11)

#define SIOCGETMIFCNT_IN6	0x89E0	/* counters of a mif */
#define SIOCGETSGCNT_IN6	0x89E1	/* counters of a (source, group) entry */

#define MAXMIFS		32
typedef unsigned short mifi_t;

#define MIFF_REGISTER	0x1	/* PIM register interface */

/* The output set of an entry: bit i marks mif i. */
typedef u32 if_mask;
#define NIFBITS		(sizeof(if_mask) * 8)
struct if_set {
	if_mask ifs_bits[(256 + NIFBITS - 1) / NIFBITS];
};
#define IF_SET(n, p)	((p)->ifs_bits[(n) / NIFBITS] |= (1U << ((n) % NIFBITS)))
#define IF_ISSET(n, p)	((p)->ifs_bits[(n) / NIFBITS] & (1U << ((n) % NIFBITS)))

struct mif6ctl {
	mifi_t mif6c_mifi;
	unsigned char mif6c_flags;
	unsigned char vifc_threshold;
	u16 mif6c_pifi;		/* interface index of the physical interface */
	unsigned int vifc_rate_limit;
};

struct mf6cctl {
	struct sockaddr_in6 mf6cc_origin;
	struct sockaddr_in6 mf6cc_mcastgrp;
	mifi_t mf6cc_parent;
	struct if_set mf6cc_ifset;
};

struct sioc_sg_req6 {
	struct sockaddr_in6 src;
	struct sockaddr_in6 grp;
	unsigned long pktcnt;
	unsigned long bytecnt;
	unsigned long wrong_if;
};

struct sioc_mif_req6 {
	mifi_t mifi;
	unsigned long icount;
	unsigned long ocount;
	unsigned long ibytes;
	unsigned long obytes;
};

/* An upcall: where real ICMPv6 has its type, im6_mbz is 0, which no message type is. */
struct mrt6msg {
	u8 im6_mbz;
	u8 im6_msgtype;
	u16 im6_mif;
	u32 im6_pad;
	struct in6_addr im6_src, im6_dst;
};

#define MRT6MSG_NOCACHE		1	/* no entry for (source, group) */
#define MRT6MSG_WRONGMIF	2	/* a packet on a wrong interface */
#define MRT6MSG_WHOLEPKT	3	/* a whole packet for the register interface */

/* The route message family of IPv6 multicast forwarding entries. */
#define RTNL_FAMILY_IP6MR	129
