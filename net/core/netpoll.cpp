/*
 * Netpoll: builds whole Ethernet/IP/UDP frames itself and hands them to
 * the driver directly, polling the device when it is busy, so that a
 * client can get a message out with interrupts off and without sockets,
 * routes or neighbours. Frames the driver refuses wait for a work item.
 */
#define MODULE_PARAM_PREFIX "netpoll."

#include <varno/netpoll.h>
#include <varno/moduleparam.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/export.h>
#include <varno/inetdevice.h>
#include <varno/init.h>
#include <varno/if_vlan.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kstrtox.h>
#include <varno/nsproxy.h>
#include <varno/sched.h>
#include <varno/net_utils.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>
#include <varno/sch_generic.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <net/addrconf.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <asm/checksum_64.h>
#include <uapi/varno/ip.h>
#include <uapi/varno/udp.h>
#include <varno/trace_events_net.h>
#include <varno/srcu.h>
#include <varno/preempt.h>
#include "dev_internal.h"

#define np_info(np, fmt, ...) pr_info("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_err(np, fmt, ...) pr_err("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_notice(np, fmt, ...) pr_notice("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)

namespace {

constexpr int MAX_UDP_CHUNK = 1460;
constexpr int MAX_SKBS = 32;
constexpr int MAX_SKB_SIZE = MAX_UDP_CHUNK + sizeof(struct udphdr) + sizeof(struct iphdr) + sizeof(struct ethhdr);
constexpr unsigned long USEC_PER_POLL = 50;

struct sk_buff_head skb_pool;
/* Readers of a device's netpoll state that may sleep (disable waits for open and close). */
DEFINE_STATIC_SRCU(netpoll_srcu);
constinit atomic_t ip_ident = ATOMIC_INIT(0);

void refill_skbs(void)
{
	unsigned long flags;

	spin_lock_irqsave(&skb_pool.lock, flags);
	while (skb_pool.qlen < MAX_SKBS) {
		struct sk_buff *skb = alloc_skb(MAX_SKB_SIZE, GFP_ATOMIC);
		if (!skb)
			break;
		__skb_queue_tail(&skb_pool, skb);
	}
	spin_unlock_irqrestore(&skb_pool.lock, flags);
}

void poll_napi(struct net_device *dev)
{
	struct napi_struct *napi;
	int cpu = smp_processor_id();

	list_for_each_entry(napi, &dev->napi_list, dev_list) {
		if (READ_ONCE(napi->poll_owner) == cpu || !spin_trylock(&napi->poll_lock))
			continue;
		/* Only a scheduled context, and not one the softirq or a disable holds. */
		if (test_bit(NAPI_STATE_SCHED, &napi->state) && !test_and_set_bit(NAPI_STATE_NPSVC, &napi->state)) {
			int work = napi->poll(napi, 0);
			trace_napi_poll(napi, work, 0);
			WARN_ONCE(work, "%pS exceeded budget in poll\n", napi->poll);
			clear_bit(NAPI_STATE_NPSVC, &napi->state);
		}
		spin_unlock(&napi->poll_lock);
	}
}

netdev_tx_t netpoll_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq)
{
	/*
	 * A tag the device cannot insert itself goes into the bytes here: the
	 * driver would send the frame untagged. Failing that the frame is lost,
	 * and counts as handled.
	 */
	if (skb_vlan_tag_present(skb)) {
		netdev_features_t features = netif_skb_features(skb);
		netdev_features_t insert = skb->vlan_proto == eth_htons(ETH_P_8021AD) ? __NETIF_F(HW_VLAN_STAG_TX)
										      : __NETIF_F(HW_VLAN_CTAG_TX);

		if (!(features & insert)) {
			/* Pushing a tag moves the one in the fields into the bytes; the new one is then dropped. */
			if (skb_vlan_push(skb, skb->vlan_proto, 0)) {
				dev_kfree_skb_any(skb);
				return NETDEV_TX_OK;
			}
			skb->vlan_tci = 0;
		}
	}
	netdev_tx_t status = dev->netdev_ops->ndo_start_xmit(skb, dev);

	if (status == NETDEV_TX_OK && txq->xmit_lock_owner != -1)
		txq->trans_start = jiffies;
	return status;
}

void queue_process(struct work_struct *work)
{
	auto *npinfo = container_of(work, struct netpoll_info, tx_work.work);
	struct sk_buff *skb;
	unsigned long flags;

	while ((skb = skb_dequeue(&npinfo->txq))) {
		struct net_device *dev = skb->dev;

		if (!netif_device_present(dev) || !netif_running(dev)) {
			kfree_skb(skb);
			continue;
		}
		local_irq_save(flags);
		if (skb->queue_mapping >= dev->real_num_tx_queues)
			skb->queue_mapping = (u16)(skb->queue_mapping % dev->real_num_tx_queues);
		struct netdev_queue *txq = netdev_get_tx_queue(dev, skb->queue_mapping);
		bool lltx = dev->features & NETIF_F_LLTX;
		if (!lltx) {
			__netif_tx_lock(txq, smp_processor_id());
		}
		bool sent = !netif_xmit_frozen_or_stopped(txq) && netpoll_start_xmit(skb, dev, txq) == NETDEV_TX_OK;
		if (!lltx) {
			__netif_tx_unlock(txq);
		}
		local_irq_restore(flags);
		if (!sent) {
			skb_queue_head(&npinfo->txq, skb);
			schedule_delayed_work(&npinfo->tx_work, HZ / 10);
			return;
		}
	}
}

/*
 * Free what waits on this processor's completion queue: at once what may
 * be freed in any context, the rest back through the queue.
 */
void zap_completion_queue(void)
{
	preempt_disable();
	struct sk_buff *clist = softnet_take_completion_queue();

	while (clist) {
		struct sk_buff *skb = clist;

		clist = clist->next;
		skb->next = nullptr;
		if (!skb->destructor && !skb->sp && !skb->nfct && !skb->_skb_refdst && !skb_has_frag_list(skb)) {
			__kfree_skb(skb);
		} else {
			atomic_inc(&skb->users);
			__dev_kfree_skb_any(skb, SKB_REASON_CONSUMED);
		}
	}
	preempt_enable();
}

/* A buffer for a frame, from the allocator or the pool; the device is polled to make room. */
struct sk_buff *find_skb(struct netpoll *np, int len, int reserve)
{
	zap_completion_queue();
	refill_skbs();
	for (int count = 0; count < 10; count++) {
		struct sk_buff *skb = alloc_skb((unsigned int)len, GFP_ATOMIC);
		if (!skb)
			skb = skb_dequeue(&skb_pool);
		if (skb) {
			atomic_set(&skb->users, 1);
			skb_reserve(skb, reserve);
			return skb;
		}
		netpoll_poll_dev(np->dev);
	}
	return nullptr;
}

void netpoll_async_cleanup(struct work_struct *work)
{
	struct netpoll *np = container_of(work, struct netpoll, cleanup_work);

	rtnl_lock();
	__netpoll_cleanup(np);
	rtnl_unlock();
	kfree(np);
}

/* Parses an address: IPv4 without a colon, else IPv6; 0 for IPv4, 1 for IPv6, -1 invalid. */
int netpoll_parse_ip_addr(const char *str, union inet_addr *addr)
{
	const char *end;

	if (!strchr(str, ':') && in4_pton(str, -1, (u8 *)&addr->ip, -1, &end) > 0) {
		if (!*end)
			return 0;
	}
	if (in6_pton(str, -1, addr->in6.s6_addr, -1, &end) > 0) {
		if (!*end)
			return 1;
	}
	return -1;
}

} // namespace

extern "C" {

constinit unsigned int carrier_timeout = 4;
/* Seconds netpoll_setup waits for carrier on a device it opened. */
module_param(carrier_timeout, uint, 0644);

void netpoll_poll_dev(struct net_device *dev)
{
	struct netpoll_info *ni = rcu_dereference_bh(dev->npinfo);

	/* Being opened or closed: stay away. */
	if (!ni || down_trylock(&ni->dev_lock))
		return;
	const struct net_device_ops *ops = dev->netdev_ops;
	if (!netif_running(dev) || !ops->ndo_poll_controller) {
		up(&ni->dev_lock);
		return;
	}
	ops->ndo_poll_controller(dev);
	poll_napi(dev);
	up(&ni->dev_lock);
	zap_completion_queue();
}
EXPORT_SYMBOL(netpoll_poll_dev);

void netpoll_poll_disable(struct net_device *dev)
{
	/* Inside the sleepable domain: clean-up waits for it before the state may go. */
	int idx = srcu_read_lock(&netpoll_srcu);
	struct netpoll_info *ni = srcu_dereference(dev->npinfo, &netpoll_srcu);

	if (ni)
		down(&ni->dev_lock);
	srcu_read_unlock(&netpoll_srcu, idx);
}
EXPORT_SYMBOL(netpoll_poll_disable);

void netpoll_poll_enable(struct net_device *dev)
{
	rcu_read_lock();
	struct netpoll_info *ni = rcu_dereference(dev->npinfo);
	if (ni)
		up(&ni->dev_lock);
	rcu_read_unlock();
}
EXPORT_SYMBOL(netpoll_poll_enable);

void netpoll_send_skb_on_dev(struct netpoll *np, struct sk_buff *skb, struct net_device *dev)
{
	netdev_tx_t status = NETDEV_TX_BUSY;

	WARN_ON_ONCE(!irqs_disabled());
	struct netpoll_info *npinfo = rcu_dereference_bh(np->dev->npinfo);
	if (!npinfo || !netif_running(dev) || !netif_device_present(dev)) {
		__dev_kfree_skb_irq(skb, SKB_REASON_DROPPED);
		return;
	}
	bool in_poll = false;
	struct napi_struct *napi;
	list_for_each_entry(napi, &dev->napi_list, dev_list)
		if (READ_ONCE(napi->poll_owner) == smp_processor_id())
			in_poll = true;

	if (skb_queue_len(&npinfo->txq) == 0 && !in_poll) {
		struct netdev_queue *txq = netdev_pick_tx(dev, skb);
		bool lltx = dev->features & NETIF_F_LLTX;

		/* One tick, in 50 microsecond steps. */
		for (unsigned long tries = jiffies_to_usecs(1) / USEC_PER_POLL; tries > 0; --tries) {
			bool locked = lltx || __netif_tx_trylock(txq);
			if (locked) {
				if (!netif_xmit_frozen_or_stopped(txq))
					status = netpoll_start_xmit(skb, dev, txq);
				if (!lltx)
					__netif_tx_unlock(txq);
				if (status == NETDEV_TX_OK)
					break;
			}
			netpoll_poll_dev(np->dev);
			udelay(USEC_PER_POLL);
		}
		WARN_ONCE(!irqs_disabled(), "netpoll_send_skb_on_dev(): %s enabled interrupts in poll (%pS)\n",
			  dev->name, dev->netdev_ops->ndo_start_xmit);
	}
	if (status != NETDEV_TX_OK) {
		skb_queue_tail(&npinfo->txq, skb);
		schedule_delayed_work(&npinfo->tx_work, 0);
	}
}
EXPORT_SYMBOL(netpoll_send_skb_on_dev);

void netpoll_send_udp(struct netpoll *np, const char *msg, int len)
{
	int total_len, ip_len, udp_len;
	struct net_device *dev = np->dev;

	WARN_ON_ONCE(!irqs_disabled());
	udp_len = len + (int)sizeof(struct udphdr);
	ip_len = udp_len + (np->ipv6 ? (int)sizeof(struct ipv6hdr) : (int)sizeof(struct iphdr));
	int reserve = ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
	total_len = ip_len + reserve;

	struct sk_buff *skb = find_skb(np, total_len + dev->needed_tailroom, total_len - len);
	if (!skb)
		return;
	skb_copy_to_linear_data(skb, msg, (unsigned int)len);
	skb_put(skb, (unsigned int)len);

	skb_push(skb, sizeof(struct udphdr));
	skb_reset_transport_header(skb);
	auto *udph = (struct udphdr *)skb->data;
	udph->source = eth_htons(np->local_port);
	udph->dest = eth_htons(np->remote_port);
	udph->len = eth_htons((u16)udp_len);
	udph->check = 0;

	__be16 proto;
	if (np->ipv6) {
		udph->check = csum_ipv6_magic(&np->local_ip.in6, &np->remote_ip.in6, (u32)udp_len, IPPROTO_UDP,
					      csum_partial(udph, udp_len, 0));
		if (udph->check == 0)
			udph->check = (__sum16)0xFFFF;
		skb_push(skb, sizeof(struct ipv6hdr));
		skb_reset_network_header(skb);
		auto *ip6h = (struct ipv6hdr *)skb->data;
		memset(ip6h, 0, sizeof(*ip6h));
		ip6h->version = 6;
		ip6h->payload_len = eth_htons((u16)(sizeof(struct udphdr) + (unsigned int)len));
		ip6h->nexthdr = IPPROTO_UDP;
		ip6h->hop_limit = 32;
		ip6h->saddr = np->local_ip.in6;
		ip6h->daddr = np->remote_ip.in6;
		proto = eth_htons(ETH_P_IPV6);
	} else {
		udph->check = csum_tcpudp_magic(np->local_ip.ip, np->remote_ip.ip, (u32)udp_len, IPPROTO_UDP,
						csum_partial(udph, udp_len, 0));
		if (udph->check == 0)
			udph->check = (__sum16)0xFFFF;
		skb_push(skb, sizeof(struct iphdr));
		skb_reset_network_header(skb);
		auto *iph = (struct iphdr *)skb->data;
		memset(iph, 0, sizeof(*iph));
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = eth_htons((u16)ip_len);
		iph->id = eth_htons((u16)atomic_inc_return(&ip_ident));
		iph->ttl = 64;
		iph->protocol = IPPROTO_UDP;
		iph->saddr = np->local_ip.ip;
		iph->daddr = np->remote_ip.ip;
		iph->check = ip_fast_csum(iph, iph->ihl);
		proto = eth_htons(ETH_P_IP);
	}
	auto *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
	skb_reset_mac_header(skb);
	skb->protocol = eth->h_proto = proto;
	memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
	memcpy(eth->h_dest, np->remote_mac, ETH_ALEN);
	skb->dev = dev;

	unsigned long flags;
	local_irq_save(flags);
	netpoll_send_skb_on_dev(np, skb, np->dev);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(netpoll_send_udp);

void netpoll_print_options(struct netpoll *np)
{
	np_info(np, "local port %d\n", np->local_port);
	if (np->ipv6)
		np_info(np, "local IPv6 address %pI6c\n", &np->local_ip.in6);
	else
		np_info(np, "local IPv4 address %pI4\n", &np->local_ip.ip);
	np_info(np, "interface '%s'\n", np->dev_name);
	np_info(np, "remote port %d\n", np->remote_port);
	if (np->ipv6)
		np_info(np, "remote IPv6 address %pI6c\n", &np->remote_ip.in6);
	else
		np_info(np, "remote IPv4 address %pI4\n", &np->remote_ip.ip);
	np_info(np, "remote ethernet address %pM\n", np->remote_mac);
}
EXPORT_SYMBOL(netpoll_print_options);

int netpoll_parse_options(struct netpoll *np, char *opt)
{
	char *cur = opt, *delim;
	int ipv6;
	bool ipversion_set = false;

	if (*cur != '@') {
		if ((delim = strchr(cur, '@')) == nullptr)
			goto parse_failed;
		*delim = 0;
		if (kstrtou16(cur, 10, &np->local_port))
			goto parse_failed;
		cur = delim;
	}
	cur++;

	if (*cur != '/') {
		ipversion_set = true;
		if ((delim = strchr(cur, '/')) == nullptr)
			goto parse_failed;
		*delim = 0;
		ipv6 = netpoll_parse_ip_addr(cur, &np->local_ip);
		if (ipv6 < 0)
			goto parse_failed;
		np->ipv6 = ipv6;
		cur = delim;
	}
	cur++;

	if (*cur != ',') {
		if ((delim = strchr(cur, ',')) == nullptr)
			goto parse_failed;
		*delim = 0;
		strscpy(np->dev_name, cur, sizeof(np->dev_name));
		cur = delim;
	}
	cur++;

	if (*cur != '@') {
		if ((delim = strchr(cur, '@')) == nullptr)
			goto parse_failed;
		*delim = 0;
		if (*cur == ' ' || *cur == '\t')
			np_info(np, "warning: whitespace is not allowed\n");
		if (kstrtou16(cur, 10, &np->remote_port))
			goto parse_failed;
		cur = delim;
	}
	cur++;

	if ((delim = strchr(cur, '/')) == nullptr)
		goto parse_failed;
	*delim = 0;
	ipv6 = netpoll_parse_ip_addr(cur, &np->remote_ip);
	if (ipv6 < 0)
		goto parse_failed;
	else if (ipversion_set && np->ipv6 != (bool)ipv6)
		goto parse_failed;
	else
		np->ipv6 = ipv6;
	cur = delim + 1;

	if (*cur != 0) {
		if (!mac_pton(cur, np->remote_mac))
			goto parse_failed;
	}
	netpoll_print_options(np);
	return 0;

parse_failed:
	np_info(np, "couldn't parse config at '%s'!\n", cur);
	return -1;
}
EXPORT_SYMBOL(netpoll_parse_options);

int __netpoll_setup(struct netpoll *np, struct net_device *ndev)
{
	struct netpoll_info *npinfo;
	const struct net_device_ops *ops;
	int err;

	np->dev = ndev;
	strscpy(np->dev_name, ndev->name, IFNAMSIZ);
	INIT_WORK(&np->cleanup_work, netpoll_async_cleanup);

	ops = ndev->netdev_ops;
	if ((ndev->priv_flags & IFF_DISABLE_NETPOLL) || !ops->ndo_poll_controller) {
		np_err(np, "%s doesn't support polling, aborting\n", np->dev_name);
		err = -ENOTSUPP;
		goto fail;
	}
	if (!rtnl_dereference(ndev->npinfo)) {
		npinfo = (struct netpoll_info *)kmalloc(sizeof(*npinfo), GFP_KERNEL);
		err = -ENOMEM;
		if (!npinfo)
			goto fail;
		sema_init(&npinfo->dev_lock, 1);
		skb_queue_head_init(&npinfo->txq);
		INIT_DELAYED_WORK(&npinfo->tx_work, queue_process);
		atomic_set(&npinfo->refcnt, 1);
		if (ops->ndo_netpoll_setup) {
			err = ops->ndo_netpoll_setup(ndev, npinfo);
			if (err) {
				kfree(npinfo);
				goto fail;
			}
		}
	} else {
		npinfo = rtnl_dereference(ndev->npinfo);
		atomic_inc(&npinfo->refcnt);
	}
	npinfo->netpoll = np;
	rcu_assign_pointer(ndev->npinfo, npinfo);
	return 0;

fail:
	/*
	 * Not attached: a clean-up of this client must neither drop another
	 * client's share of the device's state nor a device reference.
	 */
	np->dev = nullptr;
	return err;
}
EXPORT_SYMBOL(__netpoll_setup);

int netpoll_setup(struct netpoll *np)
{
	struct net_device *ndev;
	int err;

	rtnl_lock();
	ndev = __dev_get_by_name(current->nsproxy->net_ns, np->dev_name);
	if (!ndev) {
		np_err(np, "%s doesn't exist, aborting\n", np->dev_name);
		err = -ENODEV;
		goto unlock;
	}
	dev_hold(ndev);
	if (netdev_master_upper_dev_get(ndev)) {
		np_err(np, "%s is a slave device, aborting\n", np->dev_name);
		err = -EBUSY;
		goto put;
	}
	if (!netif_running(ndev)) {
		np_info(np, "device %s not up yet, forcing it\n", np->dev_name);
		err = dev_open(ndev);
		if (err) {
			np_err(np, "failed to open %s\n", ndev->name);
			goto put;
		}
		rtnl_unlock();
		unsigned long atmost = jiffies + carrier_timeout * HZ;
		unsigned long atleast = jiffies + HZ / 10;
		while (!netif_carrier_ok(ndev)) {
			if (time_after(jiffies, atmost)) {
				np_notice(np, "timeout waiting for carrier\n");
				break;
			}
			msleep(1);
		}
		if (time_before(jiffies, atleast)) {
			np_notice(np, "carrier detect appears untrustworthy, waiting 4 seconds\n");
			msleep(4000);
		}
		rtnl_lock();
	}
	if (!np->local_ip.ip && !np->ipv6) {
		struct in_device *in_dev = __in_dev_get_rtnl(ndev);

		if (!in_dev || !in_dev->ifa_list) {
			np_err(np, "no IP address for %s, aborting\n", np->dev_name);
			err = -EDESTADDRREQ;
			goto put;
		}
		np->local_ip.ip = in_dev->ifa_list->ifa_local;
		np_info(np, "local IP %pI4\n", &np->local_ip.ip);
	} else if (np->ipv6 && ipv6_addr_any(&np->local_ip.in6)) {
		struct inet6_dev *idev = __in6_dev_get(ndev);
		err = -EDESTADDRREQ;
		if (idev) {
			struct inet6_ifaddr *ifp;
			read_lock(&idev->lock);
			list_for_each_entry(ifp, &idev->addr_list, if_list) {
				if (ipv6_addr_type(&ifp->addr) & ADDR6T_LINKLOCAL)
					continue;
				np->local_ip.in6 = ifp->addr;
				err = 0;
				break;
			}
			read_unlock(&idev->lock);
		}
		if (err) {
			np_err(np, "no IPv6 address for %s, aborting\n", np->dev_name);
			goto put;
		}
		np_info(np, "local IPv6 %pI6c\n", &np->local_ip.in6);
	}
	refill_skbs();
	err = __netpoll_setup(np, ndev);
	if (err)
		goto put;
	rtnl_unlock();
	return 0;

put:
	dev_put(ndev);
unlock:
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(netpoll_setup);

void __netpoll_cleanup(struct netpoll *np)
{
	struct netpoll_info *npinfo = rtnl_dereference(np->dev->npinfo);

	if (!npinfo)
		return;
	synchronize_srcu(&netpoll_srcu);
	if (atomic_dec_and_test(&npinfo->refcnt)) {
		const struct net_device_ops *ops = np->dev->netdev_ops;

		if (ops->ndo_netpoll_cleanup)
			ops->ndo_netpoll_cleanup(np->dev);
		RCU_INIT_POINTER(np->dev->npinfo, nullptr);
		/*
		 * Senders find the state under RCU: once they are done nothing
		 * queues a frame or arms the work again. The work itself may be
		 * running, and sleeping, right now: wait for it before freeing
		 * what it uses (a callback after the grace period could only
		 * cancel a pending run, not wait for a running one).
		 */
		synchronize_rcu();
		cancel_delayed_work_sync(&npinfo->tx_work);
		skb_queue_purge(&npinfo->txq);
		kfree(npinfo);
	}
}
EXPORT_SYMBOL(__netpoll_cleanup);

void __netpoll_free_async(struct netpoll *np)
{
	schedule_work(&np->cleanup_work);
}
EXPORT_SYMBOL(__netpoll_free_async);

void netpoll_cleanup(struct netpoll *np)
{
	rtnl_lock();
	if (np->dev) {
		__netpoll_cleanup(np);
		dev_put(np->dev);
		np->dev = nullptr;
	}
	rtnl_unlock();
}
EXPORT_SYMBOL(netpoll_cleanup);

} // extern "C"

static int __init netpoll_init(void)
{
	skb_queue_head_init(&skb_pool);
	return 0;
}
core_initcall(netpoll_init);
