/*
 * The kernel connector: a message bus over netlink protocol 11. Kernel users
 * register a callback under a two-number identity; user messages sent to
 * port 0 and addressed to that identity reach it, and kernel users send
 * messages to a port or a group (drivers/connector/connector.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/gfp.h>

#define CN_IDX_PROC 0x1
#define CN_VAL_PROC 0x1

#define CN_NETLINK_USERS 11
#define CONNECTOR_MAX_MSG_SIZE 16384

struct cb_id {
	u32 idx;
	u32 val;
};

/* On the wire: the payload of every connector netlink message. */
struct cn_msg {
	struct cb_id id;
	u32 seq;
	u32 ack;
	u16 len; /* of data */
	u16 flags;
	u8 data[];
};
static_assert(sizeof(struct cn_msg) == 20, "cn_msg header size");

struct sock;
struct sk_buff;
struct netlink_skb_parms;

struct cn_queue_dev {
	atomic_t refcnt; /* one per callback entry */
	unsigned char name[32];
	struct list_head queue_list;
	spinlock_t queue_lock; /* taken with bottom halves disabled */
	struct sock *nls;
};

struct cn_callback_id {
	unsigned char name[32];
	struct cb_id id;
};

struct cn_callback_entry {
	struct list_head callback_entry;
	atomic_t refcnt; /* 1 for the list, 1 per running call */
	struct cn_queue_dev *pdev;
	struct cn_callback_id id;
	void (*callback)(struct cn_msg *, struct netlink_skb_parms *);
	u32 seq, group;
};

struct cn_dev {
	struct cb_id id;
	u32 seq, groups;
	struct sock *nls;
	void (*input)(struct sk_buff *skb);
	struct cn_queue_dev *cbdev;
};

#ifdef __cplusplus
extern "C" {
#endif

int cn_add_callback(const struct cb_id *id, const char *name,
		    void (*callback)(struct cn_msg *, struct netlink_skb_parms *));
void cn_del_callback(const struct cb_id *id);
void cn_rx_skb(struct sk_buff *skb);
int cn_netlink_send_mult(struct cn_msg *msg, u16 len, u32 portid, u32 group, gfp_t gfp_mask);
int cn_netlink_send(struct cn_msg *msg, u32 portid, u32 group, gfp_t gfp_mask);

int cn_queue_add_callback(struct cn_queue_dev *dev, const char *name, const struct cb_id *id,
			  void (*callback)(struct cn_msg *, struct netlink_skb_parms *));
void cn_queue_del_callback(struct cn_queue_dev *dev, const struct cb_id *id);
void cn_queue_release_callback(struct cn_callback_entry *cbq);
struct cn_queue_dev *cn_queue_alloc_dev(const char *name, struct sock *nls);
void cn_queue_free_dev(struct cn_queue_dev *dev);

#ifdef __cplusplus
}
#endif

static inline bool cn_cb_equal(const struct cb_id *i1, const struct cb_id *i2)
{
	return i1->idx == i2->idx && i1->val == i2->val;
}
