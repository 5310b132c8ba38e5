/*
 * IPv4 receive: header checks of every frame of ethertype 0x0800, input
 * routing, and local delivery to raw sockets and the protocol handler of
 * the packet's protocol number.
 */
#include <net/xfrm.h>
#include <net/ip.h>
#include <varno/tcp.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/icmp.h>
#include <net/raw.h>
#include <net/snmp.h>
#include <varno/inetdevice.h>
#include <varno/ratelimit.h>
#include <varno/netdevice.h>
#include <varno/etherdevice.h>
#include <varno/netfilter.h>
#include <varno/export.h>
#include <net/l3mdev.h>
#include "ip_input_internal.h"

/* Parse the options of a received header; false drops the packet. */
bool ip_rcv_options(struct sk_buff *skb, struct net_device *dev)
{
	struct ip_options *opt;
	const struct iphdr *iph;

	/* Options may be rewritten in place: a clone gets its own data first. */
	if (skb_cow(skb, skb_headroom(skb))) {
		__IP_INC_STATS(dev_net(dev), IPSTATS_MIB_INDISCARDS);
		return false;
	}
	iph = ip_hdr(skb);
	opt = &(IPCB(skb)->opt);
	opt->optlen = (unsigned char)(iph->ihl * 4 - sizeof(struct iphdr));
	if (ip_options_compile(dev_net(dev), opt, skb)) {
		__IP_INC_STATS(dev_net(dev), IPSTATS_MIB_INHDRERRORS);
		return false;
	}
	if (unlikely(opt->srr)) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);

		if (in_dev) {
			if (!IPV4_DEVCONF_ALL(dev_net(dev), ACCEPT_SOURCE_ROUTE) ||
			    !IN_DEV_CONF_GET(in_dev, ACCEPT_SOURCE_ROUTE)) {
				if (IN_DEV_ORCONF(in_dev, LOG_MARTIANS))
					pr_info_ratelimited("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr,
							    &iph->daddr);
				return false;
			}
		}
		if (ip_options_rcv_srr(skb, dev))
			return false;
	}
	return true;
}

struct sk_buff *ip_rcv_l3mdev(struct sk_buff *skb)
{
	struct net_device *master = netif_is_l3_slave(skb->dev) ? netdev_master_upper_dev_get_rcu(skb->dev)
								 : skb->dev;

	if (master && master->l3mdev_ops && master->l3mdev_ops->l3mdev_l3_rcv)
		skb = master->l3mdev_ops->l3mdev_l3_rcv(master, skb, AF_INET);
	return skb;
}

int ip_local_deliver(struct sk_buff *skb)
{
	return ip_local_deliver_inline(dev_net(skb->dev), skb);
}
EXPORT_SYMBOL(ip_local_deliver);

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	return ip_rcv_inline(skb, dev);
}
EXPORT_SYMBOL(ip_rcv);
