/*
 * IPv6 multicast routing: per namespace a list of tables, each with its
 * multicast interfaces (mifs), resolved (origin, group) forwarding entries
 * and a short queue of unresolved ones waiting for the routing daemon.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/timer_types.h>
#include <varno/rcupdate.h>
#include <varno/skbuff.h>
#include <uapi/varno/mroute6.h>
#include <net/mroute_base.h>

struct net;
struct net_device;
struct sock;
struct sk_buff;

constexpr u32 RT6_TABLE_MR_DEFAULT = 254;
constexpr u32 MRT6_TABLE_MAX = 99999999;	/* the longest "pim6reg%u" name fits */

struct mif_device {
	struct net_device *dev;	/* slot in use exactly when set; holds a reference */
	unsigned long bytes_in, bytes_out;
	unsigned long pkt_in, pkt_out;
	unsigned long rate_limit;
	unsigned char threshold;
	unsigned short flags;
	int link;
};

struct mfc6_cache {
	struct list_head list;
	struct in6_addr mf6c_mcastgrp;
	struct in6_addr mf6c_origin;
	mifi_t mf6c_parent;	/* 0xFFFF while unresolved */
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
			unsigned char ttls[MAXMIFS];
		} res;
	} mfc_un;
	struct callback_head rcu;
};

struct mr6_table {
	struct list_head list;
	struct net *net;
	u32 id;
	struct sock __rcu *mroute6_sk;
	struct timer_list ipmr_expire_timer;
	struct list_head mfc6_unres_queue;
	struct list_head mfc6_cache_array[MFC_LINES];
	struct mif_device vif6_table[MAXMIFS];
	int maxvif;
	atomic_t cache_resolve_queue_len;
	bool mroute_do_assert;
	bool mroute_do_pim;
	int mroute_reg_vif_num;
};

#ifdef __cplusplus
extern "C" {
#endif
int ip6_mr_init(void);
void ip6_mr_cleanup(void);
int ip6_mr_input(struct sk_buff *skb);
/* The multicast receive path's copy for forwarding, taken while the namespace forwards multicast. */
void ip6_mr_input_copy(struct sk_buff *skb);
struct sock *mroute6_socket(struct net *net, struct sk_buff *skb);
int ip6mr_sk_done(struct sock *sk);
int ip6_mroute_setsockopt(struct sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip6_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen);
int ip6mr_ioctl(struct sock *sk, int cmd, void __user *arg);
int ip6mr_compat_ioctl(struct sock *sk, unsigned int cmd, void __user *arg);
struct mr6_table *ip6mr_get_table(struct net *net, u32 id);
struct rtmsg;
/*
 * The forwarding attributes of the (S,G) entry of skb's route, appended to a
 * route reply being built: 1 when added, 0 when the request waits for the
 * entry (the reply then goes to portid once it resolves or lapses), or an
 * error (-EAGAIN without an entry and nowait set).
 */
int ip6mr_get_route(struct net *net, struct sk_buff *skb, struct rtmsg *rtm, int nowait, u32 portid);
#ifdef __cplusplus
}
#endif
