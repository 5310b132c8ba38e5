/* SPDX-License-Identifier: GPL-2.0 */
/*
 * IPv4 multicast group membership: the groups each interface has joined
 * (with the device's link-layer filter behind them) and the groups each
 * socket has joined, which decide who receives a multicast datagram.
 */
#ifndef _VARNO_IGMP_H
#define _VARNO_IGMP_H

#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/rcupdate.h>
#include <uapi/varno/in.h>
#include <varno/timer.h>

struct in_device;
struct sock;
struct net;

#define IGMP_ALL_HOSTS 0xE0000001U /* 224.0.0.1, host order */
#define IGMP_ALL_ROUTER 0xE0000002U /* 224.0.0.2, host order */

/* Version 3 membership report and its group records. */
struct igmpv3_grec {
	u8 grec_type;
	u8 grec_auxwords;
	__be16 grec_nsrcs;
	__be32 grec_mca;
	__be32 grec_src[];
};

struct igmpv3_report {
	u8 type;
	u8 resv1;
	u16 csum;
	__be16 resv2;
	__be16 ngrec;
};

/* Version 3 query: the version 2 header, then robustness, interval and sources. */
struct igmpv3_query {
	u8 type;
	u8 code;
	u16 csum;
	__be32 group;
	u8 qrv : 3, suppress : 1, resv : 4;
	u8 qqic;
	__be16 nsrcs;
	__be32 srcs[];
};

#define IGMPV3_MODE_IS_INCLUDE 1
#define IGMPV3_MODE_IS_EXCLUDE 2
#define IGMPV3_CHANGE_TO_INCLUDE 3
#define IGMPV3_CHANGE_TO_EXCLUDE 4
#define IGMPV3_ALLOW_NEW_SOURCES 5
#define IGMPV3_BLOCK_OLD_SOURCES 6
#define IGMPV3_ALL_MCR 0xE0000016U /* 224.0.0.22, host order */

/* Wire header of IGMP version 1 and 2 messages. */
struct igmphdr {
	u8 type;
	u8 code;
	u16 csum;
	__be32 group;
};

#define IGMP_HOST_MEMBERSHIP_QUERY	0x11
#define IGMP_HOST_MEMBERSHIP_REPORT	0x12
#define IGMP_PIM			0x14	/* PIM version 1 */
#define IGMPV2_HOST_MEMBERSHIP_REPORT	0x16
#define IGMP_HOST_LEAVE_MESSAGE		0x17
#define IGMPV3_HOST_MEMBERSHIP_REPORT	0x22

/* One source of an interface group: how many listeners exclude and include it. */
struct ip_sf_list {
	struct ip_sf_list *sf_next;
	__be32 sf_inaddr;
	unsigned long sf_count[2];	/* listeners excluding / including it */
	unsigned char sf_gsresp;	/* named in the group-and-source query being answered */
	unsigned char sf_oldin;		/* in the interface's filter before the change at hand */
	unsigned char sf_crcount;	/* retransmissions of its change still to send */
};

/* A socket's sources for one membership, in insertion order; charged to its option memory. */
struct ip_sf_socklist {
	unsigned int sl_max;
	unsigned int sl_count;
	struct callback_head rcu;
	__be32 sl_addr[];
};

#define IP_SFLSIZE(count) (sizeof(struct ip_sf_socklist) + (count) * sizeof(__be32))
/* Lists grown one source at a time grow by this many. */
#define IP_SFBLOCK 10

/* A group joined on one interface; the interface list holds one reference. */
struct ip_mc_list {
	struct in_device *interface;
	__be32 multiaddr;
	unsigned int sfmode;		/* 0 exclude, 1 include */
	struct ip_sf_list *sources;	/* in insertion order */
	struct ip_sf_list *tomb;	/* removed sources whose change is still being reported */
	unsigned long sfcount[2];	/* listeners in exclude / include mode */
	union {
		struct ip_mc_list *next;
		struct ip_mc_list *next_rcu;
	};
	struct ip_mc_list *next_hash;
	int users;
	atomic_t refcnt;
	spinlock_t lock;
	char tm_running;
	char reporter;
	char unsolicit_count;
	char loaded;			/* the link-layer filter entry is installed */
	unsigned char gsquery;		/* a group-specific query is being answered */
	unsigned char crcount;		/* state-change records still to send */
	struct timer_list timer;	/* the report timer; pending, it holds a reference */
	struct callback_head rcu;
};

/* One group a socket joined, charged to its option memory. */
struct ip_mc_socklist {
	struct ip_mc_socklist *next_rcu;
	struct ip_mreqn multi;
	unsigned int sfmode;
	struct ip_sf_socklist __rcu *sflist;
	struct callback_head rcu;
};

#define IP_MC_HASH_BITS 9

#ifdef __cplusplus
extern "C" {
#endif
void ip_mc_inc_group(struct in_device *in_dev, __be32 addr);
void ip_mc_dec_group(struct in_device *in_dev, __be32 addr);
int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr);
void ip_mc_drop_socket(struct sock *sk);
int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto);
int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif);
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex);
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex);
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter __user *optval, int __user *optlen);
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter __user *optval, int __user *optlen);
void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);
struct sk_buff;
int ip_mc_check_igmp(struct sk_buff *skb, struct sk_buff **skb_trimmed);
int igmp_mc_init(void);
#ifdef __cplusplus
}
#endif

#endif
