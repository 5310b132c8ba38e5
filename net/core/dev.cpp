/*
 * Network devices: the per-processor receive backlogs and the receive
 * softirq, dispatch to packet-type handlers, receive handlers and taps, the
 * transmit path, the any-context free of socket buffers, and the start-up
 * of the device layer.
 *
 * Freeing a buffer may run its destructor and take sleeping locks, which a
 * hard interrupt or a section with interrupts off must not; such callers
 * hand the buffer to this processor's completion queue and the transmit
 * softirq frees it.
 */
#include <varno/rtnetlink.h>
#include <varno/netdevice.h>
#include <varno/if_vlan.h>
#include <uapi/varno/errqueue.h>
#include <net/dst.h>
#include <net/dst_metadata.h>
#include <varno/skbuff.h>
#include <varno/interrupt.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/migrate_disable.h>
#include <varno/net_namespace.h>
#include <varno/net_utils.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/sock.h>
#include <varno/workqueue.h>
#include <varno/timekeeping.h>
#include <varno/jump_label.h>
#include "dev_internal.h"
#include "../../drivers/net/loopback_inline.h"
#include <varno/if_vlan.h>
#include <varno/flow_dissector.h>
#include <varno/netfilter.h>
#include <varno/pkt_cls.h>
#include <varno/filter.h>
#include <uapi/varno/pkt_sched.h>
#include <varno/smp_call.h>
#include <varno/cpumask.h>
#include <varno/cpu_rmap.h>
#include <varno/sched/migrate_pin.h>
#include <varno/bottom_half_inline.h>
#include <varno/bottom_half_raise.h>
#include <varno/sch_generic.h>
#include <varno/etherdevice.h>
#include <varno/checksum.h>
#include <varno/netprio_cgroup.h>
#include <uapi/varno/tcp.h>
#include <net/ip.h>
#include "../ipv4/ip_input_internal.h"
#include <varno/trace_events_net.h>
#include <varno/trace_events_skb.h>

DEFINE_TRACE(net_dev_queue);
DEFINE_TRACE(net_dev_start_xmit);
DEFINE_TRACE(net_dev_xmit);
DEFINE_TRACE(netif_rx_entry);
DEFINE_TRACE(netif_rx_ni_entry);
DEFINE_TRACE(netif_receive_skb_entry);
DEFINE_TRACE(netif_rx);
DEFINE_TRACE(netif_receive_skb);
DEFINE_TRACE(napi_poll);
EXPORT_SYMBOL(__tracepoint_napi_poll);

extern "C" {

/* Raised while some socket wants receive times: packets are stamped only then. */
DEFINE_STATIC_KEY_FALSE(netstamp_needed);
/* 1: a packet is stamped when it is queued; 0: when it is dispatched. */
int netdev_tstamp_prequeue = 1;

void net_enable_timestamp(void)
{
	static_branch_inc(&netstamp_needed);
}
EXPORT_SYMBOL(net_enable_timestamp);

void net_disable_timestamp(void)
{
	static_branch_dec(&netstamp_needed);
}
EXPORT_SYMBOL(net_disable_timestamp);

} // extern "C"

namespace {

inline void net_timestamp_check(bool cond, struct sk_buff *skb)
{
	if (static_branch_unlikely(&netstamp_needed) && cond && !skb->tstamp)
		skb->tstamp = ktime_get_real();
}

} // namespace

/* Per-processor state of the device layer. */
struct softnet_data {
	struct list_head poll_list;        /* NAPI contexts to poll */
	struct sk_buff_head process_queue; /* the backlog being dispatched */
	unsigned int processed;
	unsigned int time_squeeze;
	unsigned int received_rps;
	struct softnet_data *rps_ipi_list; /* processors to kick when this softirq ends */
	struct Qdisc *output_queue; /* disciplines the transmit softirq drains */
	struct Qdisc **output_queue_tailp;
	struct sk_buff *completion_queue; /* buffers the transmit softirq frees */
	unsigned int input_queue_head __attribute__((aligned(64)));
	struct call_single_data csd __attribute__((aligned(64))); /* kicks this processor */
	struct softnet_data *rps_ipi_next;
	unsigned int input_queue_tail;
	unsigned int dropped;
	struct sk_buff_head input_pkt_queue; /* any processor appends (raw lock, interrupts off) */
	struct napi_struct backlog;
	struct sk_buff_head tofree_queue;
	struct work_struct flush_works; /* flush_backlog, queued on this processor */
	int cpu;
	struct sd_flow_limit *flow_limit; /* read under RCU; NULL: no flow limiting here */
};

DEFINE_PER_CPU(struct softnet_data, softnet_data);
int netdev_flow_limit_table_len = 4096;

/* The free reason rides in the control block while the buffer waits. */
struct dev_kfree_skb_cb {
	enum skb_free_reason reason;
};

static inline struct dev_kfree_skb_cb *get_kfree_skb_cb(const struct sk_buff *skb)
{
	return (struct dev_kfree_skb_cb *)skb->cb;
}

void __dev_kfree_skb_irq(struct sk_buff *skb, enum skb_free_reason reason)
{
	if (unlikely(!skb))
		return;
	if (likely(atomic_read(&skb->users) == 1)) {
		smp_rmb();
		atomic_set(&skb->users, 0);
	} else if (likely(!atomic_dec_and_test(&skb->users))) {
		return;
	}
	get_kfree_skb_cb(skb)->reason = reason;
	/* Interrupts off: a hard interrupt may park on the same queue. */
	IrqSaveGuard irqs_off;
	skb->next = this_cpu_read(softnet_data.completion_queue);
	this_cpu_write(softnet_data.completion_queue, skb);
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
}
EXPORT_SYMBOL(__dev_kfree_skb_irq);

void __dev_kfree_skb_any(struct sk_buff *skb, enum skb_free_reason reason)
{
	if (in_irq() || irqs_disabled())
		__dev_kfree_skb_irq(skb, reason);
	else if (reason == SKB_REASON_DROPPED)
		kfree_skb(skb);
	else
		consume_skb(skb);
}
EXPORT_SYMBOL(__dev_kfree_skb_any);

extern "C" void __netif_schedule(struct Qdisc *q)
{
	if (test_and_set_bit(__QDISC_STATE_SCHED, &q->state))
		return;
	IrqSaveGuard irqs_off;
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);

	q->next_sched = nullptr;
	*sd->output_queue_tailp = q;
	sd->output_queue_tailp = &q->next_sched;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
}
EXPORT_SYMBOL(__netif_schedule);

/* Drains the disciplines scheduled on this processor. */
static void run_output_queue(struct softnet_data *sd)
{
	struct Qdisc *head;

	{
		IrqSaveGuard irqs_off;

		head = sd->output_queue;
		sd->output_queue = nullptr;
		sd->output_queue_tailp = &sd->output_queue;
	}
	while (head) {
		struct Qdisc *q = head;

		head = head->next_sched;
		spin_lock(&q->q.lock);
		clear_bit(__QDISC_STATE_SCHED, &q->state);
		qdisc_run(q);
		spin_unlock(&q->q.lock);
	}
}

static void net_tx_action(struct softirq_action *h)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	struct sk_buff *clist;

	if (sd->output_queue)
		run_output_queue(sd);
	if (!sd->completion_queue)
		return;
	{
		IrqSaveGuard irqs_off;

		clist = sd->completion_queue;
		sd->completion_queue = nullptr;
	}

	while (clist) {
		struct sk_buff *skb = clist;

		clist = clist->next;
		WARN_ON(atomic_read(&skb->users));
		/* Freed here, not by kfree_skb or consume_skb: their events are told here. */
		if (likely(get_kfree_skb_cb(skb)->reason == SKB_REASON_CONSUMED))
			trace_consume_skb(skb);
		else
			trace_kfree_skb(skb, (void *)net_tx_action);
		/* A pair goes back to its own cache; single headers are returned in bulk. */
		if (skb->fclone != SKB_FCLONE_UNAVAILABLE)
			__kfree_skb(skb);
		else
			__kfree_skb_defer(skb);
	}
	__kfree_skb_flush();
}

int netdev_max_backlog = 1000;
EXPORT_SYMBOL(netdev_max_backlog);
int netdev_budget = 300;
int weight_p = 64;

extern "C" {
/* Taps on every device, and the protocol handlers by type. */
struct list_head ptype_all = LIST_HEAD_INIT(ptype_all);
}

extern "C" void napi_add_to_poll_list(struct napi_struct *n)
{
	list_add_tail(&n->poll_list, &this_cpu_ptr(&softnet_data)->poll_list);
	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

namespace {

constexpr int PTYPE_HASH_SIZE = 16;
struct list_head ptype_base[PTYPE_HASH_SIZE];
DEFINE_SPINLOCK(ptype_lock);

inline u16 ntohs16(__be16 v)
{
	return (u16)((v >> 8) | (v << 8));
}

constexpr __be16 ETH_P_ALL_BE = 0x0300; /* 0x0003 in network order */

struct list_head *ptype_head(const struct packet_type *pt)
{
	if (pt->type == ETH_P_ALL_BE)
		return pt->dev ? &pt->dev->ptype_all : &ptype_all;
	return pt->dev ? &pt->dev->ptype_specific : &ptype_base[ntohs16(pt->type) & (PTYPE_HASH_SIZE - 1)];
}

inline int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
	atomic_inc(&skb->users);
	return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

/* Offers the packet to every record of a list whose type matches; inline, as it runs for every packet. */
__always_inline void deliver_ptype_list_skb(struct sk_buff *skb, struct packet_type **pt, struct net_device *orig_dev,
					    __be16 type, struct list_head *ptype_list)
{
	struct packet_type *ptype, *pt_prev = *pt;

	list_for_each_entry_rcu(ptype, ptype_list, list) {
		if (ptype->type != type)
			continue;
		if (pt_prev)
			deliver_skb(skb, pt_prev, orig_dev);
		pt_prev = ptype;
	}
	*pt = pt_prev;
}

DEFINE_STATIC_KEY_FALSE(ingress_needed);
DEFINE_STATIC_KEY_FALSE(egress_needed);

} // namespace

void net_inc_ingress_queue(void)
{
	static_branch_inc(&ingress_needed);
}
EXPORT_SYMBOL_GPL(net_inc_ingress_queue);

void net_dec_ingress_queue(void)
{
	static_branch_dec(&ingress_needed);
}
EXPORT_SYMBOL_GPL(net_dec_ingress_queue);

void net_inc_egress_queue(void)
{
	static_branch_inc(&egress_needed);
}
EXPORT_SYMBOL_GPL(net_inc_egress_queue);

void net_dec_egress_queue(void)
{
	static_branch_dec(&egress_needed);
}
EXPORT_SYMBOL_GPL(net_dec_egress_queue);

namespace {

/*
 * A classifier chain's verdict on a packet: NULL when the chain took it
 * (dropped, stolen or redirected), else the packet to go on with. The
 * chains are filled by ingress and egress disciplines; until one is
 * registered they stay empty and every packet goes on.
 */
struct sk_buff *tc_chain_verdict(struct sk_buff *skb, struct tcf_proto *cl, int *ret, bool ingress)
{
	struct tcf_result res = {};

	switch (tc_classify(skb, cl, &res, false)) {
	case TC_ACT_OK:
	case TC_ACT_RECLASSIFY:
		skb->tc_index = (u16)TC_H_MIN(res.classid);
		return skb;
	case TC_ACT_SHOT:
		*ret = NET_XMIT_DROP;
		kfree_skb(skb);
		return nullptr;
	case TC_ACT_STOLEN:
	case TC_ACT_QUEUED:
		*ret = NET_XMIT_SUCCESS;
		consume_skb(skb);
		return nullptr;
	case TC_ACT_REDIRECT:
		if (ingress)
			__skb_push(skb, skb->mac_len);
		*ret = NET_XMIT_SUCCESS;
		skb_do_redirect(skb);
		return nullptr;
	default:
		return skb;
	}
}

struct sk_buff *sch_handle_ingress(struct sk_buff *skb, struct packet_type **pt_prev, int *ret,
				   struct net_device *orig_dev)
{
	struct tcf_proto *cl = rcu_dereference_bh(skb->dev->ingress_cl_list);

	if (!cl)
		return skb;
	if (*pt_prev) {
		*ret = deliver_skb(skb, *pt_prev, orig_dev);
		*pt_prev = nullptr;
	}
	skb_set_tc_at(skb, TC_AT_INGRESS);
	return tc_chain_verdict(skb, cl, ret, true);
}

/* Netfilter's ingress hooks of the packet's device: 1 to go on, else the packet was taken (0) or dropped. */
int nf_ingress(struct sk_buff *skb, struct packet_type **pt_prev, int *ret, struct net_device *orig_dev)
{
	if (!rcu_access_pointer(skb->dev->nf_hooks_ingress))
		return 1;
	if (*pt_prev) {
		*ret = deliver_skb(skb, *pt_prev, orig_dev);
		*pt_prev = nullptr;
	}
	int verdict = 1;

	rcu_read_lock();
	struct nf_hook_entry *e = rcu_dereference(skb->dev->nf_hooks_ingress);

	if (e) {
		struct nf_hook_state state;

		nf_hook_state_init(&state, e, NF_NETDEV_INGRESS, INT_MIN, NFPROTO_NETDEV, skb->dev, nullptr, nullptr,
				   dev_net(skb->dev), nullptr);
		verdict = nf_hook_slow(skb, &state);
	}
	rcu_read_unlock();
	return verdict;
}

/* The link-layer protocols a packet from the emergency reserves may be handed to. */
__always_inline bool skb_pfmemalloc_protocol(const struct sk_buff *skb)
{
	const __be16 type = skb->protocol;

	return type == eth_htons(ETH_P_ARP) || type == eth_htons(ETH_P_IP) || type == eth_htons(ETH_P_IPV6) ||
	       eth_type_vlan(type);
}

__always_inline int __netif_receive_skb_core(struct sk_buff *skb, bool pfmemalloc)
{
	struct packet_type *ptype, *pt_prev = nullptr;
	struct net_device *orig_dev = skb->dev;
	bool deliver_exact = false;
	int ret = NET_RX_DROP;
	rx_handler_func_t *rx_handler;

	net_timestamp_check(!netdev_tstamp_prequeue, skb);
	trace_netif_receive_skb(skb);
	skb_reset_network_header(skb);
	if (skb->transport_header == (typeof(skb->transport_header))~0U)
		skb_reset_transport_header(skb);
	skb_reset_mac_len(skb);

another_round:
	skb->skb_iif = skb->dev->ifindex;
	this_cpu_inc(softnet_data.processed);

	if (eth_type_vlan(skb->protocol)) {
		skb = skb_vlan_untag(skb);
		if (unlikely(!skb))
			return ret;
	}

	/* A packet handed back by traffic control skips the taps and classification on this pass. */
	if (unlikely(skb->tc_verd & TC_NCLS)) {
		skb->tc_verd = (u16)(skb->tc_verd & ~TC_NCLS);
		goto skip_classify;
	}

	if (!pfmemalloc) {
		list_for_each_entry_rcu(ptype, &ptype_all, list) {
			if (pt_prev)
				ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = ptype;
		}
		list_for_each_entry_rcu(ptype, &skb->dev->ptype_all, list) {
			if (pt_prev)
				ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = ptype;
		}
	}

	if (static_branch_unlikely(&ingress_needed)) {
		skb = sch_handle_ingress(skb, &pt_prev, &ret, orig_dev);
		if (!skb)
			return ret;
		int nf = nf_ingress(skb, &pt_prev, &ret, orig_dev);

		if (nf != 1)
			return ret;
	}
	skb->tc_verd = 0;

skip_classify:
	/* The emergency reserves serve only the protocols that may free memory. */
	if (pfmemalloc && !skb_pfmemalloc_protocol(skb))
		goto drop;

	if (skb_vlan_tag_present(skb)) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		if (vlan_do_receive(&skb))
			goto another_round;
		else if (unlikely(!skb))
			return ret;
	}

	rx_handler = rcu_dereference(skb->dev->rx_handler);
	if (rx_handler) {
		if (pt_prev) {
			ret = deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = nullptr;
		}
		switch (rx_handler(&skb)) {
		case RX_HANDLER_CONSUMED:
			return NET_RX_SUCCESS;
		case RX_HANDLER_ANOTHER:
			goto another_round;
		case RX_HANDLER_EXACT:
			deliver_exact = true;
			break;
		case RX_HANDLER_PASS:
			break;
		}
	}

	/* No VLAN device took the tagged frame: it is for another host unless its id is 0. */
	if (unlikely(skb_vlan_tag_present(skb))) {
		if (skb_vlan_tag_get_id(skb))
			skb->pkt_type = PACKET_OTHERHOST;
		skb->vlan_tci = 0;
	}

	{
		__be16 type = skb->protocol;

		if (!deliver_exact)
			deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type,
					       &ptype_base[ntohs16(type) & (PTYPE_HASH_SIZE - 1)]);
		deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &orig_dev->ptype_specific);
		if (unlikely(skb->dev != orig_dev))
			deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &skb->dev->ptype_specific);
	}

	/* IPv4's receive in line, other types' through their pointer. */
	if (pt_prev) {
		if (likely(pt_prev->func == ip_rcv))
			return ip_rcv_inline(skb, skb->dev);
		return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	}

drop:
	if (deliver_exact)
		atomic_long_add(1, &skb->dev->rx_nohandler);
	else
		atomic_long_add(1, &skb->dev->rx_dropped);
	kfree_skb(skb);
	return ret == NET_RX_SUCCESS && pt_prev ? ret : NET_RX_DROP;
}

/*
 * A packet from the emergency reserves while sockets that may use them
 * exist: no tap gets it, only the protocols that may free memory do, and
 * they run with the task allowed into the reserves, as the packet's
 * socket is. The task's own permission is put back afterwards.
 */
noinline int __netif_receive_skb_pfmemalloc(struct sk_buff *skb)
{
	const unsigned int noreclaim_flag = current->flags & PF_MEMALLOC;

	current->flags |= PF_MEMALLOC;
	const int ret = __netif_receive_skb_core(skb, true);
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;
	return ret;
}

__always_inline int __netif_receive_skb(struct sk_buff *skb)
{
	if (unlikely(sk_memalloc_socks() && skb->pfmemalloc))
		return __netif_receive_skb_pfmemalloc(skb);
	return __netif_receive_skb_core(skb, false);
}

} // namespace

/* ---- receive packet and flow steering ---- */

/* The backlog position of a processor: packets ever taken out of it. */
static inline unsigned int backlog_head(unsigned int cpu)
{
	return READ_ONCE(per_cpu(softnet_data, cpu).input_queue_head);
}

/* Moves a flow to processor next; the flow starts afresh at next's backlog. */
static struct rps_dev_flow *set_rps_cpu(struct net_device *dev, struct sk_buff *skb,
				 struct rps_dev_flow *rflow, u16 next_cpu)
{
	if (next_cpu < nr_cpu_ids) {
		struct cpu_rmap *rmap = dev->rx_cpu_rmap;

		if (skb->queue_mapping && rmap && (dev->features & NETIF_F_NTUPLE) &&
		    dev->netdev_ops->ndo_rx_flow_steer) {
			u16 rxq_index = cpu_rmap_lookup_index(rmap, next_cpu);

			if (rxq_index != skb->queue_mapping - 1) {
				struct netdev_rx_queue *rxqueue = dev->_rx + rxq_index;
				struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);

				if (flow_table) {
					u32 flow_id = skb_get_hash(skb) & flow_table->mask;
					int rc = dev->netdev_ops->ndo_rx_flow_steer(dev, skb, rxq_index, flow_id);

					if (rc >= 0) {
						struct rps_dev_flow *old_rflow = rflow;

						rflow = &flow_table->flows[flow_id];
						rflow->filter = (u16)rc;
						if (old_rflow->filter == rflow->filter)
							old_rflow->filter = RPS_NO_FILTER;
					}
				}
			}
		}
		rflow->last_qtail = backlog_head(next_cpu);
	}
	rflow->cpu = next_cpu;
	return rflow;
}

/*
 * The processor whose backlog takes the packet, or -1 for this one. A flow
 * follows the processor its application reads on, but only once the old
 * processor has taken out every packet of the flow queued there, so a flow
 * is never reordered.
 */
extern "C" int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp)
{
	struct netdev_rx_queue *rxqueue = dev->_rx;
	int cpu = -1;

	if (skb->queue_mapping) {
		u16 index = (u16)(skb->queue_mapping - 1);

		if (unlikely(index >= dev->real_num_rx_queues)) {
			static bool warned;

			if (dev->real_num_rx_queues > 1 && !warned) {
				warned = true;
				pr_warn("%s received packet on queue %u, but number of RX queues is %u\n",
					dev->name, index, dev->real_num_rx_queues);
			}
			return -1;
		}
		rxqueue += index;
	}

	struct rps_map *map = rcu_dereference(rxqueue->rps_map);
	struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
	if (!flow_table && !map)
		return -1;

	skb_reset_network_header(skb);
	u32 hash = skb_get_hash(skb);
	if (!hash)
		return -1;

	struct rps_sock_flow_table *sock_flow_table = rcu_dereference(rps_sock_flow_table);
	if (flow_table && sock_flow_table) {
		u32 ident = READ_ONCE(sock_flow_table->ents[hash & sock_flow_table->mask]);

		if (!((ident ^ hash) & ~rps_cpu_mask)) {
			u32 next_cpu = ident & rps_cpu_mask;
			struct rps_dev_flow *rflow = &flow_table->flows[hash & flow_table->mask];
			u32 tcpu = rflow->cpu;

			if (unlikely(tcpu != next_cpu) &&
			    (tcpu >= nr_cpu_ids || !cpu_online(tcpu) ||
			     (int)(backlog_head(tcpu) - rflow->last_qtail) >= 0)) {
				tcpu = next_cpu;
				rflow = set_rps_cpu(dev, skb, rflow, (u16)next_cpu);
			}
			if (tcpu < nr_cpu_ids && cpu_online(tcpu)) {
				*rflowp = rflow;
				return (int)tcpu;
			}
		}
	}

	if (map) {
		u16 tcpu = map->cpus[((u64)hash * map->len) >> 32];

		if (cpu_online(tcpu))
			cpu = tcpu;
	}
	return cpu;
}

namespace {

/* The processor's own backlog goes on its poll list; every packet's first into an empty backlog does. */
__always_inline void backlog_schedule_own(struct softnet_data *sd)
{
	__list_add_inline(&sd->backlog.poll_list, sd->poll_list.prev, &sd->poll_list);
	__raise_softirq_irqoff_inline(NET_RX_SOFTIRQ);
}

/*
 * Another processor's backlog is kicked once this processor's receive
 * softirq ends, so a burst of steered packets costs one call per target.
 */
void rps_ipi_queued_or_schedule(struct softnet_data *sd)
{
	struct softnet_data *mysd = this_cpu_ptr(&softnet_data);

	if (sd != mysd) {
		sd->rps_ipi_next = mysd->rps_ipi_list;
		mysd->rps_ipi_list = sd;
		__raise_softirq_irqoff(NET_RX_SOFTIRQ);
		return;
	}
	backlog_schedule_own(sd);
}

void rps_kick_missed(struct softnet_data *sd);

/* Kicks the processors on the list remsd; one gone away meanwhile (the call refused) gets none. */
void net_rps_send_kicks(struct softnet_data *remsd)
{
	while (remsd) {
		struct softnet_data *next = remsd->rps_ipi_next;

		if (!cpu_online(remsd->cpu) || smp_call_function_single_async(remsd->cpu, &remsd->csd))
			rps_kick_missed(remsd);
		remsd = next;
	}
}

/* Sends the collected kicks; called with interrupts off, returns with them on. */
void net_rps_action_and_irq_enable(struct softnet_data *sd)
{
	struct softnet_data *remsd = sd->rps_ipi_list;

	if (!remsd) {
		local_irq_enable();
		return;
	}
	sd->rps_ipi_list = nullptr;
	local_irq_enable();
	preempt_check_resched();
	net_rps_send_kicks(remsd);
}

/* Appends to a processor's backlog and schedules its polling. */
} // namespace

/*
 * With the backlog half full, a flow that brought more than half of the
 * last packets this processor's limiter saw is refused.
 */
bool skb_flow_limit(struct sk_buff *skb, unsigned int qlen)
{
	bool refuse = false;

	if (qlen < (unsigned int)(netdev_max_backlog >> 1))
		return false;
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	rcu_read_lock();
	struct sd_flow_limit *fl = rcu_dereference(sd->flow_limit);
	if (fl) {
		unsigned int new_flow = skb_get_hash(skb) & (fl->num_buckets - 1);
		unsigned int old_flow = fl->history[fl->history_head];

		fl->history[fl->history_head] = (u16)new_flow;
		fl->history_head = (fl->history_head + 1) & (FLOW_LIMIT_HISTORY - 1);
		if (likely(fl->buckets[old_flow]))
			fl->buckets[old_flow]--;
		if (++fl->buckets[new_flow] > (FLOW_LIMIT_HISTORY >> 1)) {
			fl->count++;
			refuse = true;
		}
	}
	rcu_read_unlock();
	return refuse;
}

namespace {

/*
 * Into the backlog sd, of this processor or of the one steering chose;
 * own: sd is known to be this processor's.
 */
__always_inline int enqueue_to_backlog_sd(struct sk_buff *skb, struct softnet_data *sd, unsigned int *qtail,
					  bool own)
{
	/* Taken for every packet a device hands up: the lock in line. */
	unsigned long flags = __raw_spin_lock_irqsave(&sd->input_pkt_queue.raw_lock);

	if (!netif_running(skb->dev))
		goto drop;
	{
		unsigned int qlen = skb_queue_len(&sd->input_pkt_queue);

		if (qlen > (unsigned int)netdev_max_backlog || skb_flow_limit(skb, qlen))
			goto drop;
		if (qlen == 0 && !test_bit(NAPI_STATE_SCHED, &sd->backlog.state)) {
			__set_bit(NAPI_STATE_SCHED, &sd->backlog.state);
			if (own)
				backlog_schedule_own(sd);
			else
				rps_ipi_queued_or_schedule(sd);
		}
		__skb_queue_tail(&sd->input_pkt_queue, skb);
		*qtail = ++sd->input_queue_tail;
	}
	__raw_spin_unlock_irqrestore(&sd->input_pkt_queue.raw_lock, flags);
	return NET_RX_SUCCESS;

drop:
	sd->dropped++;
	__raw_spin_unlock_irqrestore(&sd->input_pkt_queue.raw_lock, flags);
	atomic_long_add(1, &skb->dev->rx_dropped);
	kfree_skb(skb);
	return NET_RX_DROP;
}

__always_inline int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail)
{
	return enqueue_to_backlog_sd(skb, &per_cpu(softnet_data, cpu), qtail, false);
}

__always_inline int netif_rx_internal(struct sk_buff *skb)
{
	unsigned int qtail;
	int ret;

	net_timestamp_check(netdev_tstamp_prequeue, skb);
	trace_netif_rx(skb);
	/*
	 * Pinned while it enqueues. A device that hands up from a transmit
	 * (loopback, tunnels) does so inside the transmit's bottom-half
	 * section, which pins the task already, and a pin of its own would
	 * only nest: it takes none then.
	 */
	const bool pinned_here = migrate_disable_unless_pinned();
	if (static_branch_unlikely(&rps_needed)) {
		struct rps_dev_flow voidflow, *rflow = &voidflow;

		rcu_read_lock();
		int cpu = get_rps_cpu(skb->dev, skb, &rflow);
		if (cpu < 0)
			cpu = smp_processor_id();
		ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
		rcu_read_unlock();
	} else {
		/* Pinned: this processor's own backlog, without the offset table. */
		ret = enqueue_to_backlog_sd(skb, this_cpu_ptr(&softnet_data), &qtail, true);
	}
	migrate_enable_if_pinned_here(pinned_here);
	return ret;
}

/* Moves the whole non-empty queue from to the tail of to, as one splice; from is left empty. */
__always_inline void backlog_splice_tail_init(struct sk_buff_head *from, struct sk_buff_head *to)
{
	struct sk_buff *first = from->next, *last = from->prev, *tail = to->prev;

	first->prev = tail;
	tail->next = first;
	last->next = (struct sk_buff *)to;
	to->prev = last;
	to->qlen += from->qlen;
	from->next = from->prev = (struct sk_buff *)from;
	from->qlen = 0;
}

/*
 * The processor of sd went away before the kick for the backlog we
 * scheduled there: nobody polls that backlog now. Its packets are received
 * here and it is idle again, to be scheduled afresh by the first packet
 * once its processor is back.
 */
void rps_kick_missed(struct softnet_data *sd)
{
	struct sk_buff_head moved;
	unsigned long flags;

	__skb_queue_head_init(&moved);
	raw_spin_lock_irqsave(&sd->input_pkt_queue.raw_lock, flags);
	if (!skb_queue_empty(&sd->input_pkt_queue)) {
		sd->input_queue_head += skb_queue_len(&sd->input_pkt_queue);
		backlog_splice_tail_init(&sd->input_pkt_queue, &moved);
	}
	sd->backlog.state = 0;
	raw_spin_unlock_irqrestore(&sd->input_pkt_queue.raw_lock, flags);
	while (struct sk_buff *skb = __skb_dequeue(&moved))
		netif_rx_internal(skb);
}

__always_inline int process_backlog(struct napi_struct *napi, int quota)
{
	struct softnet_data *sd = container_of(napi, struct softnet_data, backlog);
	int work = 0;

	/* Kick the processors we filled now rather than after our own backlog. */
	if (sd->rps_ipi_list) {
		local_irq_disable();
		net_rps_action_and_irq_enable(sd);
	}
	napi->weight = weight_p;
	for (;;) {
		struct sk_buff *skb;

		local_irq_disable();
		while ((skb = __skb_dequeue(&sd->process_queue))) {
			local_irq_enable();
			rcu_read_lock();
			__netif_receive_skb(skb);
			rcu_read_unlock();
			sd->input_queue_head++;
			if (++work >= quota)
				return work;
			local_irq_disable();
		}
		/*
		 * Taken with interrupts off; the unlock turns them on before
		 * its preempt test, so that a request to preempt made
		 * meanwhile is met there rather than at a later enable.
		 */
		raw_spin_lock(&sd->input_pkt_queue.raw_lock);
		if (skb_queue_empty(&sd->input_pkt_queue)) {
			napi->state = 0;
			__raw_spin_unlock_irq(&sd->input_pkt_queue.raw_lock);
			return work;
		}
		backlog_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
		__raw_spin_unlock_irq(&sd->input_pkt_queue.raw_lock);
	}
}

/* One poll of n, taken off its list; a device's context (not a backlog) when !may_be_backlog. */
template <bool may_be_backlog>
__always_inline int napi_poll_one(struct napi_struct *n, struct list_head *repoll)
{
	int weight = n->weight;
	int work = 0;

	/* Netpoll may have completed it meanwhile. */
	if (test_bit(NAPI_STATE_SCHED, &n->state)) {
		/* The backlog, every packet of a virtual device's, polled in line. */
		work = may_be_backlog && n->poll == process_backlog ? process_backlog(n, weight) : n->poll(n, weight);
		trace_napi_poll(n, work, weight);
	}
	WARN_ON_ONCE(work > weight);
	if (work < weight)
		return work;
	/* A disable waits for the context: complete it instead of polling again. */
	if (unlikely(napi_disable_pending(n))) {
		napi_complete(n);
		return work;
	}
	/* Polled again later, it holds nothing for merging meanwhile. */
	if (n->gro_list)
		napi_gro_flush(n, false);
	if (unlikely(!list_empty(&n->poll_list))) {
		static bool warned;

		if (!warned) {
			warned = true;
			pr_warn("%s: Budget exhausted after napi rescheduled\n",
				n->dev ? n->dev->name : "backlog");
		}
		return work;
	}
	list_add_tail(&n->poll_list, repoll);
	return work;
}

int napi_poll(struct napi_struct *n, struct list_head *repoll)
{
	list_del_init_inline(&n->poll_list);
	/* A backlog has no device; netpoll polls only the contexts of devices it is set up on. */
	struct net_device *const dev = n->dev;
	if (likely(!dev || !rcu_access_pointer(dev->npinfo)))
		return napi_poll_one<true>(n, repoll);
	/* Netpoll may poll this context from anywhere: its lock keeps the two polls apart. */
	spin_lock(&n->poll_lock);
	WRITE_ONCE(n->poll_owner, smp_processor_id());
	const int work = napi_poll_one<false>(n, repoll);
	WRITE_ONCE(n->poll_owner, -1);
	spin_unlock(&n->poll_lock);
	return work;
}

void net_rx_action(struct softirq_action *)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	unsigned long time_limit = jiffies + 2;
	int budget = netdev_budget;
	LIST_HEAD(list);
	LIST_HEAD(repoll);
	struct sk_buff_head tofree;

	local_irq_disable();
	list_splice_init(&sd->poll_list, &list);
	/* Buffers left to free are rare: one test of the queue when there are none. */
	const bool frees = !skb_queue_empty(&sd->tofree_queue);
	if (unlikely(frees)) {
		__skb_queue_head_init(&tofree);
		while (struct sk_buff *skb = __skb_dequeue(&sd->tofree_queue))
			__skb_queue_tail(&tofree, skb);
	}
	local_irq_enable();
	if (unlikely(frees)) {
		while (struct sk_buff *skb = __skb_dequeue(&tofree))
			kfree_skb(skb);
	}

	for (;;) {
		if (list_empty(&list)) {
			if (list_empty(&repoll) && !sd->rps_ipi_list)
				return;
			break;
		}
		struct napi_struct *n = list_first_entry(&list, struct napi_struct, poll_list);
		budget -= napi_poll(n, &repoll);
		if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
			sd->time_squeeze++;
			break;
		}
	}

	__kfree_skb_flush();
	local_irq_disable();
	list_splice_tail_init(&sd->poll_list, &list);
	list_splice_tail_init(&repoll, &list);
	list_splice(&list, &sd->poll_list);
	if (!list_empty(&sd->poll_list))
		__raise_softirq_irqoff_ksoft(NET_RX_SOFTIRQ);
	net_rps_action_and_irq_enable(sd);
}

/* Moves the packets of unregistering devices out of this processor's backlog. */
void flush_backlog(struct work_struct *work)
{
	struct softnet_data *sd = container_of(work, struct softnet_data, flush_works);
	struct sk_buff *skb, *tmp;
	unsigned long flags;

	local_bh_disable();
	raw_spin_lock_irqsave(&sd->input_pkt_queue.raw_lock, flags);
	skb_queue_walk_safe(&sd->input_pkt_queue, skb, tmp) {
		if (skb->dev->reg_state == NETREG_UNREGISTERING) {
			__skb_unlink(skb, &sd->input_pkt_queue);
			__skb_queue_tail(&sd->tofree_queue, skb);
			sd->input_queue_head++;
		}
	}
	raw_spin_unlock_irqrestore(&sd->input_pkt_queue.raw_lock, flags);
	/*
	 * Bottom halves off keep out only this task's own softirq: another
	 * task of this processor may run the receive softirq meanwhile, which
	 * takes from both queues with interrupts off. So are they walked here.
	 */
	{
		IrqSaveGuard irqs_off;

		skb_queue_walk_safe(&sd->process_queue, skb, tmp) {
			if (skb->dev->reg_state == NETREG_UNREGISTERING) {
				__skb_unlink(skb, &sd->process_queue);
				__skb_queue_tail(&sd->tofree_queue, skb);
				sd->input_queue_head++;
			}
		}
	}
	/* Interrupts are on again: an interrupt's raise must not land inside the pending mask's update. */
	if (!skb_queue_empty(&sd->tofree_queue))
		raise_softirq(NET_RX_SOFTIRQ);
	local_bh_enable();
}

/* Gives every tap a copy of a packet being sent. */
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
	struct packet_type *ptype, *pt_prev = nullptr;
	struct sk_buff *skb2 = nullptr;
	struct list_head *ptype_list = &ptype_all;

	rcu_read_lock();
again:
	list_for_each_entry_rcu(ptype, ptype_list, list) {
		if (skb->sk && ptype->af_packet_priv &&
		    (ptype->id_match ? ptype->id_match(ptype, skb->sk)
				     : ptype->af_packet_priv == (void *)skb->sk))
			continue;
		if (pt_prev) {
			deliver_skb(skb2, pt_prev, skb->dev);
			pt_prev = ptype;
			continue;
		}
		skb2 = skb_clone(skb, GFP_ATOMIC);
		if (!skb2)
			goto out_unlock;
		/* The copy's time is when it left: the sender may keep a stamp of its own in the field. */
		skb2->tstamp = 0;
		net_timestamp_check(true, skb2);
		skb_reset_mac_header(skb2);
		/* A header the sender left outside the data would lead the taps astray. */
		if (unlikely(skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb_tail_pointer(skb2))) {
			if (net_ratelimit())
				pr_crit("protocol %04x is buggy, dev %s\n", ntohs16(skb2->protocol), dev->name);
			skb_reset_network_header(skb2);
		}
		skb2->transport_header = skb2->network_header;
		skb2->pkt_type = PACKET_OUTGOING;
		pt_prev = ptype;
	}
	if (ptype_list == &ptype_all) {
		ptype_list = &dev->ptype_all;
		goto again;
	}
out_unlock:
	if (pt_prev)
		pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
	rcu_read_unlock();
}

__always_inline int xmit_one(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq, bool more)
{
	if (!list_empty(&ptype_all) || !list_empty(&dev->ptype_all))
		dev_queue_xmit_nit(skb, dev);
	skb->xmit_more = more ? 1 : 0;
	const unsigned int len = skb->len;
	trace_net_dev_start_xmit(skb, dev);
	/* The loopback device's transmit in line, other drivers' through their pointer. */
	netdev_tx_t (*const start_xmit)(struct sk_buff *, struct net_device *) = dev->netdev_ops->ndo_start_xmit;
	int rc = likely(start_xmit == loopback_xmit) ? loopback_xmit_inline(skb, dev) : start_xmit(skb, dev);
	trace_net_dev_xmit(skb, rc, dev, len);
	/* The watchdog measures a stall from the queue's last transmit. */
	if (rc == NETDEV_TX_OK && READ_ONCE(txq->xmit_lock_owner) != -1)
		txq->trans_start = jiffies;
	return rc;
}

constexpr int XMIT_RECURSION_LIMIT = 10;

} // namespace

extern "C" {

/* The queue for skb; a forwarding accelerator's own queue choice is taken as it is. */
static __always_inline struct netdev_queue *pick_tx(struct net_device *dev, struct sk_buff *skb, void *accel_priv)
{
	unsigned int index = 0;

	/* Steering keys on the processor that sent the packet, recorded once. */
	if (skb->sender_cpu - 1 >= NR_CPUS)
		skb->sender_cpu = raw_smp_processor_id() + 1;
	if (dev->real_num_tx_queues != 1) {
		if (dev->netdev_ops->ndo_select_queue)
			index = dev->netdev_ops->ndo_select_queue(dev, skb, accel_priv, __netdev_pick_tx);
		else
			index = __netdev_pick_tx(dev, skb);
		if (!accel_priv && index >= dev->real_num_tx_queues) {
			if (net_ratelimit())
				pr_warn("%s selects TX queue %d, but real number of TX queues is %d\n",
					dev->name, index, dev->real_num_tx_queues);
			index = 0;
		}
	}
	skb->queue_mapping = (u16)index;
	return netdev_get_tx_queue(dev, index);
}

struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb)
{
	return pick_tx(dev, skb, nullptr);
}
EXPORT_SYMBOL(netdev_pick_tx);

int netif_rx(struct sk_buff *skb)
{
	trace_netif_rx_entry(skb);
	return netif_rx_internal(skb);
}
EXPORT_SYMBOL(netif_rx);

int netif_rx_ni(struct sk_buff *skb)
{
	trace_netif_rx_ni_entry(skb);
	local_bh_disable();
	int err = netif_rx_internal(skb);
	local_bh_enable();
	return err;
}
EXPORT_SYMBOL(netif_rx_ni);

int netif_receive_skb_internal(struct sk_buff *skb)
{
	int ret;

	net_timestamp_check(netdev_tstamp_prequeue, skb);
	rcu_read_lock();
	if (static_branch_unlikely(&rps_needed)) {
		struct rps_dev_flow voidflow, *rflow = &voidflow;
		int cpu = get_rps_cpu(skb->dev, skb, &rflow);

		if (cpu >= 0) {
			ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
			rcu_read_unlock();
			return ret;
		}
	}
	ret = __netif_receive_skb(skb);
	rcu_read_unlock();
	return ret;
}

int netif_receive_skb(struct sk_buff *skb)
{
	trace_netif_receive_skb_entry(skb);
	return netif_receive_skb_internal(skb);
}
EXPORT_SYMBOL(netif_receive_skb);

void netdev_rx_csum_fault(struct net_device *dev)
{
	if (net_ratelimit()) {
		pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
		dump_stack();
	}
}
EXPORT_SYMBOL(netdev_rx_csum_fault);

void dev_add_pack(struct packet_type *pt)
{
	struct list_head *head = ptype_head(pt);

	spin_lock(&ptype_lock);
	list_add_rcu(&pt->list, head);
	spin_unlock(&ptype_lock);
}
EXPORT_SYMBOL(dev_add_pack);

void __dev_remove_pack(struct packet_type *pt)
{
	struct list_head *head = ptype_head(pt);
	struct packet_type *pt1;

	SpinLock guard(ptype_lock);
	list_for_each_entry(pt1, head, list) {
		if (pt == pt1) {
			list_del_rcu(&pt->list);
			return;
		}
	}
	pr_warn("dev_remove_pack: %p not found\n", pt);
}
EXPORT_SYMBOL(__dev_remove_pack);

void dev_remove_pack(struct packet_type *pt)
{
	__dev_remove_pack(pt);
	synchronize_net();
}
EXPORT_SYMBOL(dev_remove_pack);

bool netdev_is_rx_handler_busy(struct net_device *dev)
{
	ASSERT_RTNL();
	return dev && rcu_dereference_protected(dev->rx_handler, rtnl_is_locked());
}
EXPORT_SYMBOL_GPL(netdev_is_rx_handler_busy);

int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler,
			       void *rx_handler_data)
{
	ASSERT_RTNL();
	if (dev->rx_handler)
		return -EBUSY;
	rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
	rcu_assign_pointer(dev->rx_handler, rx_handler);
	return 0;
}
EXPORT_SYMBOL_GPL(netdev_rx_handler_register);

void netdev_rx_handler_unregister(struct net_device *dev)
{
	ASSERT_RTNL();
	RCU_INIT_POINTER(dev->rx_handler, nullptr);
	synchronize_net();
	RCU_INIT_POINTER(dev->rx_handler_data, nullptr);
}
EXPORT_SYMBOL_GPL(netdev_rx_handler_unregister);

__always_inline struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev,
				    struct netdev_queue *txq, int *ret)
{
	struct sk_buff *skb = first;
	int rc = NETDEV_TX_OK;

	while (skb) {
		struct sk_buff *next = skb->next;

		skb->next = nullptr;
		rc = xmit_one(skb, dev, txq, next != nullptr);
		/* A drop or an error is the driver's: it has the packet, and the rest goes on. */
		if (unlikely(rc >= NET_XMIT_MASK)) {
			skb->next = next;
			goto out;
		}
		skb = next;
		/* A driver that stopped its queue takes no more until it wakes it. */
		if (unlikely(skb && netif_xmit_stopped(txq))) {
			rc = NETDEV_TX_BUSY;
			break;
		}
	}
out:
	*ret = rc;
	return skb;
}
EXPORT_SYMBOL(dev_hard_start_xmit);

namespace {

/*
 * The traffic-control length: the bytes the packet takes on the wire, its
 * headers once more for every further segment of an offloaded one. A
 * segment count from an untrusted source is not believed here.
 */
__always_inline void qdisc_pkt_len_init(struct sk_buff *skb)
{
	const struct skb_shared_info *shinfo = skb_shinfo(skb);

	qdisc_skb_cb(skb)->pkt_len = skb->len;
	if (!shinfo->gso_size || !skb_mac_header_was_set(skb))
		return;
	unsigned int hdr_len = (unsigned int)(skb_transport_header(skb) - skb_mac_header(skb));
	const unsigned char *th = skb_transport_header(skb);
	if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
		if (th + sizeof(struct tcphdr) > skb_tail_pointer(skb))
			return;
		hdr_len += ((const struct tcphdr *)th)->doff * 4U;
	} else {
		if (th + 8 > skb_tail_pointer(skb))
			return;
		hdr_len += 8;
	}
	unsigned int segs = shinfo->gso_segs;
	if (shinfo->gso_type & SKB_GSO_DODGY)
		segs = skb->len > hdr_len ? DIV_ROUND_UP(skb->len - hdr_len, shinfo->gso_size) : 0;
	if (segs > 1)
		qdisc_skb_cb(skb)->pkt_len += (segs - 1) * hdr_len;
}

} // namespace

namespace {

struct sk_buff *sch_handle_egress(struct sk_buff *skb, int *ret, struct net_device *dev)
{
	struct tcf_proto *cl = rcu_dereference_bh(dev->egress_cl_list);

	if (!cl)
		return skb;
	return tc_chain_verdict(skb, cl, ret, false);
}

} // namespace

static __always_inline int __dev_queue_xmit(struct sk_buff *skb, void *accel_priv)
{
	struct net_device *dev = skb->dev;
	int rc = -ENOMEM;

	skb_reset_mac_header(skb);
	if (unlikely(skb_shinfo(skb)->tx_flags & SKBTX_SCHED_TSTAMP))
		__skb_tstamp_tx(skb, nullptr, skb->sk, SCM_TSTAMP_SCHED);
	local_bh_disable_inline();
	rcu_read_lock();

	/* A device without a priority map (nearly all) costs the one test. */
	if (unlikely(rcu_access_pointer(dev->priomap)))
		skb_update_prio(skb);
	qdisc_pkt_len_init(skb);
	struct netdev_queue *txq;
	struct Qdisc *q;

	skb_set_tc_at(skb, TC_AT_EGRESS);
	if (static_branch_unlikely(&egress_needed)) {
		skb = sch_handle_egress(skb, &rc, dev);
		if (!skb)
			goto out;
	}
	/*
	 * Past here the packet may wait in a queue beyond the sender's read
	 * section: it lets its route go, or keeps it counted on a device that
	 * still needs it after transmit.
	 */
	if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
		skb_dst_drop(skb);
	else
		skb_dst_force(skb);
	txq = pick_tx(dev, skb, accel_priv);
	q = rcu_dereference(txq->qdisc);
	trace_net_dev_queue(skb);
	if (q->enqueue) {
		rc = __dev_xmit_skb(skb, q, dev, txq);
		goto out;
	}
	if (dev->flags & IFF_UP) {
		int cpu = smp_processor_id();
		struct task_struct *const self = current;

		/*
		 * A loop is this task coming back into the driver it is in. Held by
		 * another task of this processor (preempted in the driver), the
		 * queue is waited for.
		 */
		bool looped = READ_ONCE(txq->xmit_lock_owner) == cpu && READ_ONCE(txq->xmit_lock_task) == self;

		if (!looped && self->xmit_recursion <= XMIT_RECURSION_LIMIT) {
			bool lltx = dev->features & NETIF_F_LLTX;

			if (!lltx) {
				__netif_tx_lock(txq, cpu);
			}
			if (!test_bit(__QUEUE_STATE_DRV_XOFF, &txq->state) &&
			    !test_bit(__QUEUE_STATE_FROZEN, &txq->state)) {
				skb = __validate_xmit_skb(skb, dev);
				if (!skb) {
					/* Dropped and counted by the validation: the caller sees -ENOMEM. */
					rc = -ENOMEM;
					if (!lltx) {
						__netif_tx_unlock(txq);
					}
					goto out;
				}
				/* The nesting is the task's: another task preempted in a driver here is not ours. */
				self->xmit_recursion++;
				skb = dev_hard_start_xmit(skb, dev, txq, &rc);
				self->xmit_recursion--;
				if (!skb) {
					if (!lltx) {
						__netif_tx_unlock(txq);
					}
					goto out;
				}
			}
			if (!lltx) {
				__netif_tx_unlock(txq);
			}
			if (net_ratelimit())
				pr_crit("Virtual device %s asks to queue packet!\n", dev->name);
		} else {
			if (net_ratelimit())
				pr_crit("Dead loop on virtual device %s, fix it urgently!\n", dev->name);
		}
	}
	rc = -ENETDOWN;
	rcu_read_unlock();
	local_bh_enable();
	atomic_long_add(1, &dev->tx_dropped);
	kfree_skb_list(skb);
	return rc;
out:
	rcu_read_unlock();
	local_bh_enable_inline();
	return rc;
}

int dev_queue_xmit(struct sk_buff *skb)
{
	return __dev_queue_xmit(skb, nullptr);
}
EXPORT_SYMBOL(dev_queue_xmit);

int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv)
{
	return __dev_queue_xmit(skb, accel_priv);
}
EXPORT_SYMBOL(dev_queue_xmit_accel);

/* The packet's own copy of its tunnel metadata, which the driver may then fill in; null without one. */
static struct ip_tunnel_info *skb_tunnel_info_unclone(struct sk_buff *skb)
{
	struct metadata_dst *md = skb_metadata_dst(skb);

	if (!md)
		return nullptr;
	const u8 optslen = md->u.tun_info.options_len;
	struct metadata_dst *copy = metadata_dst_alloc(optslen, GFP_ATOMIC);
	if (!copy)
		return nullptr;
	/* The key, options and mode; the route cache stays the copy's own (empty). */
	copy->u.tun_info.key = md->u.tun_info.key;
	copy->u.tun_info.options_len = optslen;
	copy->u.tun_info.mode = md->u.tun_info.mode;
	memcpy(copy + 1, md + 1, optslen);
	skb_dst_drop(skb);
	skb_dst_set(skb, &copy->dst);
	return &copy->u.tun_info;
}

int dev_fill_metadata_dst(struct net_device *dev, struct sk_buff *skb)
{
	if (!dev->netdev_ops || !dev->netdev_ops->ndo_fill_metadata_dst)
		return -EINVAL;
	struct ip_tunnel_info *info = skb_tunnel_info_unclone(skb);
	if (!info)
		return -ENOMEM;
	if (unlikely(!(info->mode & IP_TUNNEL_INFO_TX)))
		return -EINVAL;
	return dev->netdev_ops->ndo_fill_metadata_dst(dev, skb);
}
EXPORT_SYMBOL_GPL(dev_fill_metadata_dst);

netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev,
					  netdev_features_t features)
{
	return features;
}
EXPORT_SYMBOL(passthru_features_check);

/* A locally sent multicast or broadcast copy turned back into reception on its own device. */
int dev_loopback_xmit(struct net *, struct sock *, struct sk_buff *skb)
{
	skb_reset_mac_header(skb);
	skb_pull(skb, (unsigned int)(skb_network_header(skb) - skb->data));
	skb->pkt_type = PACKET_LOOPBACK;
	skb->ip_summed = CHECKSUM_UNNECESSARY;
	WARN_ON(!skb_dst(skb));
	skb_dst_force(skb);
	netif_rx_ni(skb);
	return 0;
}
EXPORT_SYMBOL(dev_loopback_xmit);

/* Nonzero while this task is inside a device's transmit: a looped copy then would recurse. */
int dev_xmit_recursion(void)
{
	return current->xmit_recursion;
}

bool is_skb_forwardable(const struct net_device *dev, const struct sk_buff *skb)
{
	if (!(dev->flags & IFF_UP))
		return false;
	/* Room for one VLAN tag; a buffer of several segments is measured when it is cut. */
	if (skb->len <= dev->mtu + dev->hard_header_len + 4)
		return true;
	return skb_is_gso(skb);
}
EXPORT_SYMBOL_GPL(is_skb_forwardable);

/*
 * Make a packet one device sent fit for another's receive: nothing of the
 * sender's namespace, socket or route stays with it. 0, or 1 when it was
 * dropped (and counted).
 */
int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
	if (skb_orphan_frags(skb, GFP_ATOMIC) || unlikely(!is_skb_forwardable(dev, skb))) {
		atomic_long_add(1, &dev->rx_dropped);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	skb_scrub_packet(skb, true);
	skb->priority = 0;
	skb->protocol = eth_type_trans(skb, dev);
	/* The link header pulled off no longer belongs to the sum. */
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(skb_mac_header(skb), ETH_HLEN, 0));
	else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
		skb->ip_summed = CHECKSUM_NONE;
	return 0;
}
EXPORT_SYMBOL_GPL(__dev_forward_skb);

int dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
	return __dev_forward_skb(dev, skb) ?: netif_rx_internal(skb);
}
EXPORT_SYMBOL_GPL(dev_forward_skb);

/* Runs on a processor another one kicked: its backlog has packets. */
static void rps_trigger_softirq(void *data)
{
	struct softnet_data *sd = (struct softnet_data *)data;

	list_add_tail(&sd->backlog.poll_list, &sd->poll_list);
	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
	sd->received_rps++;
}

extern "C" {

DEFINE_STATIC_KEY_FALSE(rps_needed);
EXPORT_SYMBOL(rps_needed);
struct rps_sock_flow_table __rcu *rps_sock_flow_table;
EXPORT_SYMBOL(rps_sock_flow_table);
u32 rps_cpu_mask;
EXPORT_SYMBOL(rps_cpu_mask);

void sock_rps_record_flow_hash(u32 hash)
{
	if (!hash || !static_branch_unlikely(&rps_needed))
		return;
	rcu_read_lock();
	struct rps_sock_flow_table *table = rcu_dereference(rps_sock_flow_table);
	if (table) {
		u32 index = hash & table->mask;
		u32 val = (hash & ~rps_cpu_mask) | raw_smp_processor_id();

		/* Written only on change: the line stays shared while a flow stays put. */
		if (READ_ONCE(table->ents[index]) != val)
			WRITE_ONCE(table->ents[index], val);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(sock_rps_record_flow_hash);

bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id)
{
	struct netdev_rx_queue *rxqueue = dev->_rx + rxq_index;
	bool expire = true;

	rcu_read_lock();
	struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
	if (flow_table && flow_id <= flow_table->mask) {
		struct rps_dev_flow *rflow = &flow_table->flows[flow_id];
		unsigned int cpu = READ_ONCE(rflow->cpu);

		if (rflow->filter == filter_id && cpu < nr_cpu_ids &&
		    (int)(backlog_head(cpu) - rflow->last_qtail) < (int)(10 * flow_table->mask))
			expire = false;
	}
	rcu_read_unlock();
	return expire;
}
EXPORT_SYMBOL(rps_may_expire_flow);


} // extern "C"

/*
 * Backlog flushes run on a high-priority queue of their own that may be
 * waited for from memory reclaim: namespace clean-up (itself on a reclaim
 * queue) unregisters devices and so waits for these flushes.
 */
static struct workqueue_struct *backlog_flush_wq;

unsigned int softnet_seq_counters(int cpu, unsigned int out[4])
{
	const struct softnet_data *sd = &per_cpu(softnet_data, cpu);

	out[0] = sd->processed;
	out[1] = sd->dropped;
	out[2] = sd->time_squeeze;
	rcu_read_lock();
	const struct sd_flow_limit *fl = rcu_dereference(sd->flow_limit);
	out[3] = fl ? (unsigned int)fl->count : 0;
	rcu_read_unlock();
	return sd->received_rps;
}

struct sd_flow_limit **softnet_flow_limit(int cpu)
{
	return &per_cpu(softnet_data, cpu).flow_limit;
}

struct sk_buff *softnet_take_completion_queue(void)
{
	struct softnet_data *sd = this_cpu_ptr(&softnet_data);
	struct sk_buff *clist;

	if (!READ_ONCE(sd->completion_queue))
		return nullptr;
	IrqSaveGuard irqs_off;
	clist = sd->completion_queue;
	sd->completion_queue = nullptr;
	return clist;
}

struct list_head *ptype_bucket(int hash)
{
	return &ptype_base[hash];
}

void flush_all_backlogs(void)
{
	int cpu;

	get_online_cpus();
	for_each_online_cpu(cpu)
		queue_work_on(cpu, backlog_flush_wq, &per_cpu(softnet_data, cpu).flush_works);
	for_each_online_cpu(cpu)
		flush_work(&per_cpu(softnet_data, cpu).flush_works);
	put_online_cpus();
}

} // extern "C"

/*
 * A processor went away: its completion queue, scheduled disciplines and
 * polling contexts move to this processor, and its backlog is received
 * again here.
 */
static int dev_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	unsigned int oldcpu = (unsigned int)(unsigned long)hcpu;

	if ((action & ~CPU_TASKS_FROZEN) != CPU_DEAD)
		return NOTIFIER_RESULT_OK;

	struct softnet_data *oldsd = &per_cpu(softnet_data, oldcpu);
	struct softnet_data *sd, *remsd;
	{
		IrqSaveGuard irqs_off;

		sd = this_cpu_ptr(&softnet_data);
		/* The completion queue: appended at the end of ours. */
		struct sk_buff **list_skb = &sd->completion_queue;
		while (*list_skb)
			list_skb = &(*list_skb)->next;
		*list_skb = oldsd->completion_queue;
		oldsd->completion_queue = nullptr;

		if (oldsd->output_queue) {
			*sd->output_queue_tailp = oldsd->output_queue;
			sd->output_queue_tailp = oldsd->output_queue_tailp;
			oldsd->output_queue = nullptr;
			oldsd->output_queue_tailp = &oldsd->output_queue;
		}
		while (!list_empty(&oldsd->poll_list)) {
			struct napi_struct *napi = list_first_entry(&oldsd->poll_list, struct napi_struct, poll_list);

			list_del_init(&napi->poll_list);
			if (napi->poll == process_backlog) {
				napi->state = 0;
			} else {
				list_add_tail(&napi->poll_list, &sd->poll_list);
				__raise_softirq_irqoff(NET_RX_SOFTIRQ);
			}
		}
		raise_softirq_irqoff(NET_TX_SOFTIRQ);
		/* The kicks its softirq did not get to send: the backlogs wait for them. */
		remsd = oldsd->rps_ipi_list;
		oldsd->rps_ipi_list = nullptr;
	}
	net_rps_send_kicks(remsd);

	/* The dead processor's packets, received again on this one. */
	while (struct sk_buff *skb = __skb_dequeue(&oldsd->process_queue)) {
		netif_rx_ni(skb);
		oldsd->input_queue_head++;
	}
	/* Taken under the lock: a processor whose kick for it went missing may be emptying it too. */
	struct sk_buff_head moved;
	unsigned long flags;

	__skb_queue_head_init(&moved);
	raw_spin_lock_irqsave(&oldsd->input_pkt_queue.raw_lock, flags);
	if (!skb_queue_empty(&oldsd->input_pkt_queue))
		backlog_splice_tail_init(&oldsd->input_pkt_queue, &moved);
	raw_spin_unlock_irqrestore(&oldsd->input_pkt_queue.raw_lock, flags);
	while (struct sk_buff *skb = __skb_dequeue(&moved)) {
		netif_rx_ni(skb);
		oldsd->input_queue_head++;
	}
	while (struct sk_buff *skb = __skb_dequeue(&oldsd->tofree_queue))
		kfree_skb(skb);
	return NOTIFIER_RESULT_OK;
}

static struct notifier_block dev_cpu_notifier = {
	.notifier_call = dev_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

static int __init net_dev_init(void)
{
	int cpu;

	if (dev_proc_init())
		panic("net_dev_init: cannot create the /proc/net device files\n");
	if (netdev_kobject_init())
		panic("net_dev_init: cannot register the net class\n");
	for (auto &head : ptype_base)
		INIT_LIST_HEAD(&head);
	backlog_flush_wq = alloc_workqueue("net_flush", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
	if (!backlog_flush_wq)
		panic("net_dev_init: cannot allocate the backlog flush queue\n");
	if (netdev_register_pernet())
		panic("net_dev_init: cannot register the device tables\n");

	for_each_possible_cpu(cpu) {
		struct softnet_data *sd = &per_cpu(softnet_data, cpu);

		INIT_WORK(&sd->flush_works, flush_backlog);
		skb_queue_head_init(&sd->input_pkt_queue);
		skb_queue_head_init(&sd->process_queue);
		skb_queue_head_init(&sd->tofree_queue);
		INIT_LIST_HEAD(&sd->poll_list);
		INIT_LIST_HEAD(&sd->backlog.poll_list);
		sd->output_queue_tailp = &sd->output_queue;
		sd->cpu = cpu;
		sd->csd.func = rps_trigger_softirq;
		sd->csd.info = sd;
		sd->backlog.poll = process_backlog;
		sd->backlog.weight = weight_p;
	}
	dev_boot_phase = 0;

	if (loopback_register_pernet())
		panic("net_dev_init: cannot register the loopback device\n");
	if (netdev_register_default_device_ops())
		panic("net_dev_init: cannot register the device exits\n");

	open_softirq(NET_TX_SOFTIRQ, net_tx_action);
	open_softirq(NET_RX_SOFTIRQ, net_rx_action);
	register_cpu_notifier(&dev_cpu_notifier);
	dst_subsys_init();
	return 0;
}
subsys_initcall(net_dev_init);

/* A grace period of the network's RCU readers: an expedited one under the routing-netlink lock. */
extern "C" void synchronize_net(void)
{
	if (rtnl_is_locked())
		synchronize_rcu_expedited();
	else
		synchronize_rcu();
}
EXPORT_SYMBOL(synchronize_net);
