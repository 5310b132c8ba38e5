/*
 * IPv4 multicast routing: per namespace a list of tables, each with its
 * virtual interfaces, resolved (origin, group) forwarding entries and a
 * short queue of unresolved ones waiting for the routing daemon's answer.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/timer_types.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <uapi/varno/mroute.h>
#include <net/mroute_base.h>

struct net;
struct net_device;
struct sock;
struct sk_buff;
struct rtmsg;

constexpr u32 RT_TABLE_MR_DEFAULT = 253;
constexpr u32 MRT_TABLE_LIMIT = 1000000000;

struct vif_device {
	struct net_device *dev;	/* slot in use exactly when set; holds a reference */
	unsigned long bytes_in, bytes_out;
	unsigned long pkt_in, pkt_out;
	unsigned long rate_limit;
	unsigned char threshold;
	unsigned short flags;
	__be32 local, remote;
	int link;
};

struct mfc_cache {
	struct list_head list;
	__be32 mfc_mcastgrp;
	__be32 mfc_origin;
	vifi_t mfc_parent;	/* 0xFFFF while unresolved */
	int mfc_flags;
	union {
		struct {
			unsigned long expires;
			struct sk_buff_head unresolved;
		} unres;
		struct {
			unsigned long last_assert;
			int minvif;
			int maxvif;
			unsigned long bytes;
			unsigned long pkt;
			unsigned long wrong_if;
			unsigned long lastuse;
			unsigned char ttls[MAXVIFS];
		} res;
	} mfc_un;
	struct callback_head rcu;
};

struct mr_table {
	struct list_head list;
	struct net *net;
	u32 id;
	struct sock __rcu *mroute_sk;
	struct timer_list ipmr_expire_timer;
	struct list_head mfc_unres_queue;
	struct list_head mfc_cache_array[MFC_LINES];
	struct vif_device vif_table[MAXVIFS];
	int maxvif;
	atomic_t cache_resolve_queue_len;
	bool mroute_do_assert;
	bool mroute_do_pim;
	int mroute_reg_vif_num;
};

#ifdef __cplusplus
extern "C" {
#endif
int ip_mr_init(void);
int ip_mr_input(struct sk_buff *skb);
int ip_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
int ipmr_ioctl(struct sock *sk, int cmd, void __user *arg);
int ipmr_compat_ioctl(struct sock *sk, unsigned int cmd, void __user *arg);
int pim_rcv_v1(struct sk_buff *skb);
struct mr_table *ipmr_get_table(struct net *net, u32 id);
struct rtmsg;
int ipmr_get_route(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr, struct rtmsg *rtm, int nowait,
		   u32 portid);
#ifdef __cplusplus
}
#endif
