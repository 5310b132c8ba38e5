/*
 * What the device layer's own files share: the name and index tables, the
 * registration halves, the flag changes and the per-processor receive state.
 */
#pragma once
#include <varno/netdevice.h>
#include <varno/skbuff.h>
#include <varno/etherdevice.h>
#include <varno/spinlock.h>
#include <varno/wait.h>

struct net;

extern "C" {
/* Writers of the device tables hold it beside the rtnl lock. */
extern spinlock_t dev_base_lock;
extern struct list_head ptype_all;
/* The protocols' offload records, by priority (receive offload and segmentation). */
extern struct list_head offload_base;

void list_netdevice(struct net_device *dev);
void unlist_netdevice(struct net_device *dev);
int netdev_init(struct net *net);
void netdev_exit(struct net *net);
struct hlist_head *dev_name_hash(struct net *net, const char *name);
/*
 * The name dev_get_valid_name would give a device in net, written to buf
 * (IFNAMSIZ bytes) and not to any device: its result, or the error.
 */
int dev_prep_valid_name(struct net *net, const char *name, char *buf);

void rollback_registered_many(struct list_head *head);
void rollback_registered(struct net_device *dev);
/* The unlock that skips the second half of unregistration. */
void __rtnl_unlock(void);
/* Woken each time a device of some namespace finishes its unregistration. */
extern wait_queue_head_t netdev_unregistering_wq;

/* Links a context on this processor's poll list and raises the receive softirq (interrupts off). */
void napi_add_to_poll_list(struct napi_struct *n);

/* The loopback device's transmit, which the transmit path calls directly. */
netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev);

/* Flushes every processor's backlog of packets for devices that are leaving. */
void flush_all_backlogs(void);

/* The link message announcing a device (RTM_NEWLINK or RTM_DELLINK). */
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags);
struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change,
				       gfp_t flags);
void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags);
/* Registers the forwarding-database, bridge-port and statistics requests. */
void rtnl_bridge_msgs_init(void);
}

extern "C" {
/* The device-model object of a device (class "net"). */
int netdev_register_kobject(struct net_device *dev);
void netdev_unregister_kobject(struct net_device *dev);
/* Adds or removes queues/rx-N and tx-N directories when the number of queues in use changes. */
int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);
int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);

/* Queueing disciplines of a device. */
void dev_init_scheduler(struct net_device *dev);
void dev_activate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_shutdown(struct net_device *dev);

/* The receive-mode update (takes the address-list lock). */
void dev_set_rx_mode(struct net_device *dev);
/*
 * A promiscuity count change with its log, audit record and driver call,
 * refused (-EOVERFLOW) when the count would wrap; nothing is announced.
 * The receive-mode update takes its reference so, under the address-list lock.
 */
int dev_adjust_promiscuity(struct net_device *dev, int inc);

/* Link watch. */
void linkwatch_forget_dev(struct net_device *dev);
void linkwatch_init_dev(struct net_device *dev);
void linkwatch_run_queue(void);

int netdev_register_pernet(void);
int netdev_register_default_device_ops(void);
int loopback_register_pernet(void);
void rtnl_link_msgs_init(void);
int dev_proc_init(void);
int netdev_kobject_init(void);
/* For /proc/net/softnet_stat (processed, dropped, squeezed, flow-limited) and ptype. */
unsigned int softnet_seq_counters(int cpu, unsigned int out[4]);

/*
 * A processor's flow limiter: which buckets the last 128 packets that
 * reached it fell into, and how many packets it refused.
 */
#define FLOW_LIMIT_HISTORY 128
struct sd_flow_limit {
	u64 count;
	unsigned int num_buckets; /* a power of two */
	unsigned int history_head;
	u16 history[FLOW_LIMIT_HISTORY];
	u8 buckets[];
};
static_assert(sizeof(struct sd_flow_limit) == 272);
/* A history slot holds a bucket number: no table may have more buckets than it can name. */
constexpr unsigned int FLOW_LIMIT_MAX_BUCKETS = 1U << (8 * sizeof(sd_flow_limit::history[0]));
/* Buckets of flow limiters created from now on ("flow_limit_table_len"). */
extern int netdev_flow_limit_table_len;
/* The slot of cpu's flow limiter (published with RCU; NULL: no limiting). */
struct sd_flow_limit **softnet_flow_limit(int cpu);
/* This processor's transmit completion queue, taken whole (interrupts off meanwhile). */
struct sk_buff *softnet_take_completion_queue(void);
/* Whether this processor's limiter refuses skb with qlen packets in the backlog. */
bool skb_flow_limit(struct sk_buff *skb, unsigned int qlen);
struct list_head *ptype_bucket(int hash);

/* validate_xmit_skb for a frame the common case below does not cover: its features worked out. */
struct sk_buff *validate_xmit_skb_features(struct sk_buff *skb, struct net_device *dev);
/*
 * Most frames are linear, unsegmented, not tunnelled, untagged IPv4 or
 * IPv6, going to a device that sums any protocol and has no check of its
 * own (loopback, virtual devices): for them the features leave everything
 * below as it is, and are not worked out. In line for the transmit path.
 */
static __always_inline struct sk_buff *__validate_xmit_skb(struct sk_buff *skb, struct net_device *dev)
{
	const struct net_device *skb_dev = skb->dev;
	constexpr u16 vlan_tag_present = 0x1000;

	if (!skb_is_nonlinear(skb) && !skb_is_gso(skb) && !skb->encapsulation &&
	    !(skb->vlan_tci & vlan_tag_present) &&
	    (skb->protocol == (__be16)__builtin_bswap16(ETH_P_IP) ||
	     skb->protocol == (__be16)__builtin_bswap16(ETH_P_IPV6)) &&
	    (skb_dev->features & NETIF_F_HW_CSUM) && !skb_dev->netdev_ops->ndo_features_check) {
		if (skb->ip_summed == CHECKSUM_PARTIAL)
			skb->transport_header = (u16)(skb->csum_start);
		return skb;
	}
	return validate_xmit_skb_features(skb, dev);
}
}
