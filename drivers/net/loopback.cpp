/*
 * The loopback device: one "lo" in every network namespace, registered
 * first so it has index 1. What it sends comes straight back through the
 * receive backlog of the same processor.
 */
#include <varno/etherdevice.h>
#include <varno/ethtool.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/net_namespace.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/sock.h>
#include <net/dst.h>
#include "../../net/core/dev_internal.h"
#include "../../net/ethernet/eth_inline.h"
#include "loopback_inline.h"

netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev)
{
	return loopback_xmit_inline(skb, dev);
}

namespace {

struct rtnl_link_stats64 *loopback_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	u64 bytes = 0, packets = 0;
	int i;

	for_each_possible_cpu(i) {
		const struct pcpu_lstats *lb_stats = per_cpu_ptr(dev->lstats, i);

		bytes += READ_ONCE(lb_stats->bytes);
		packets += READ_ONCE(lb_stats->packets);
	}
	stats->rx_packets = packets;
	stats->tx_packets = packets;
	stats->rx_bytes = bytes;
	stats->tx_bytes = bytes;
	return stats;
}

int loopback_dev_init(struct net_device *dev)
{
	dev->lstats = alloc_percpu(struct pcpu_lstats);
	if (!dev->lstats)
		return -ENOMEM;
	return 0;
}

void loopback_dev_free(struct net_device *dev)
{
	dev_net(dev)->loopback_dev = nullptr;
	free_percpu(dev->lstats);
	free_netdev(dev);
}

int loopback_set_mac_address(struct net_device *dev, void *p)
{
	return eth_mac_addr(dev, p);
}

constinit const struct net_device_ops loopback_ops = {
	.ndo_init = loopback_dev_init,
	.ndo_start_xmit = loopback_xmit,
	.ndo_set_mac_address = loopback_set_mac_address,
	.ndo_get_stats64 = loopback_get_stats64,
};

u32 always_on(struct net_device *)
{
	return 1;
}

/* Settings operations: the link is always up. */
constinit const struct ethtool_ops loopback_ethtool_ops = {
	.get_link = always_on,
};

void loopback_setup(struct net_device *dev)
{
	dev->mtu = 64 * 1024;
	dev->hard_header_len = ETH_HLEN;
	dev->min_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	dev->type = ARPHRD_LOOPBACK;
	dev->flags = IFF_LOOPBACK;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
	dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
	dev->hw_features = NETIF_F_TSO | NETIF_F_UFO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID |
			   NETIF_F_TSO6 | NETIF_F_GSO_SCTP;
	dev->features = dev->hw_features | NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_HW_CSUM |
			NETIF_F_RXCSUM | NETIF_F_SCTP_CRC | NETIF_F_HIGHDMA | NETIF_F_LLTX |
			NETIF_F_NETNS_LOCAL | NETIF_F_VLAN_CHALLENGED | NETIF_F_LOOPBACK;
	dev->ethtool_ops = &loopback_ethtool_ops;
	dev->header_ops = &eth_header_ops;
	dev->netdev_ops = &loopback_ops;
	dev->destructor = loopback_dev_free;
}

int loopback_net_init(struct net *net)
{
	int err = -ENOMEM;
	struct net_device *dev = alloc_netdev(0, "lo", NET_NAME_UNKNOWN, loopback_setup);

	if (!dev)
		goto out;
	dev_net_set(dev, net);
	err = register_netdev(dev);
	if (err) {
		/*
		 * A registration refused after loopback_dev_init ran leaves its
		 * statistics behind: the destructor runs only for a device that
		 * was registered, and the device has no uninit of its own.
		 */
		free_percpu(dev->lstats);
		dev->lstats = nullptr;
		free_netdev(dev);
		goto out;
	}
	BUG_ON(dev->ifindex != 1);
	net->loopback_dev = dev;
	return 0;

out:
	if (net == &init_net)
		panic("loopback: Failed to register netdevice: %d\n", err);
	return err;
}

struct pernet_operations loopback_net_ops = {
	.init = loopback_net_init,
};

} // namespace

extern "C" int loopback_register_pernet(void)
{
	return register_pernet_device(&loopback_net_ops);
}
