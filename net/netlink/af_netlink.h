/*
 * The netlink socket record and the per-protocol table, shared by the
 * netlink sources (af_netlink.cpp, genetlink.cpp).
 */
#pragma once
#include <varno/netlink.h>
#include <varno/sock.h>
#include <varno/mutex.h>
#include <varno/rhashtable.h>
#include <varno/workqueue.h>

/* netlink_sock.flags */
#define NLK_F_KERNEL 0x01
#define NLK_F_PKTINFO  0x02
#define NLK_F_BCAST_ERROR 0x04
#define NLK_F_NO_ENOBUFS 0x08
#define NLK_F_ALL_NSID 0x10
#define NLK_F_CAP_ACK 0x20

/* netlink_sock.state bits */
#define NLK_S_CONGESTED 0x0

struct netlink_sock {
	struct sock sk; /* first: a sock is a netlink_sock */
	u32 portid;
	u32 dst_portid;
	u32 dst_group;
	u32 flags;
	u32 subscriptions;
	u32 ngroups;
	unsigned long *groups;
	/* Holds bit numbers, unlike flags: NLK_S_CONGESTED is 0 and stands for the mask 1UL << 0,
	   while the NLK_F_ values are masks already. */
	unsigned long state;
	size_t max_recvmsg_len;
	wait_queue_head_t wait;
	bool bound;
	bool cb_running;
	int dump_done_errno;
	struct netlink_callback cb;
	struct mutex *cb_mutex;
	struct mutex cb_def_mutex;
	void (*netlink_rcv)(struct sk_buff *skb);
	int (*netlink_bind)(struct net *net, int group);
	void (*netlink_unbind)(struct net *net, int group);
	struct module *module;
	struct rhash_head node;
	struct rcu_head rcu;
	struct work_struct work;
};

/* A plain cast with no offset taken off, which is right only while sk stays the first member of
   netlink_sock. */
static inline struct netlink_sock *nlk_sk(struct sock *sk)
{
	return reinterpret_cast<struct netlink_sock *>(sk);
}

struct listeners {
	struct rcu_head rcu;
	/* Flexible array: sizeof(struct listeners) does not count it, so an allocation has to add the
	   room for its words. */
	unsigned long masks[];
};

struct netlink_table {
	struct rhashtable hash;
	struct hlist_head mc_list;
	struct listeners __rcu *listeners;
	unsigned int flags;
	unsigned int groups;
	struct mutex *cb_mutex;
	struct module *module;
	int (*bind)(struct net *net, int group);
	void (*unbind)(struct net *net, int group);
	int registered;
};

extern "C" struct netlink_table *nl_table;
/* Generic sockets between unhashing and their last unbind callback. */
extern "C" atomic_t genl_sk_destructing_cnt;
/* genl_unregister_family sleeps here until genl_sk_destructing_cnt reads 0, so whoever brings the
   count to 0 has to wake this queue afterwards. */
extern "C" wait_queue_head_t genl_sk_destructing_waitq;
