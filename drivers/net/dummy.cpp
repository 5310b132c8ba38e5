/*
 * The dummy network device: an interface that takes every frame, counts it
 * and throws it away. "numdummies" interfaces are made at load; more come
 * through the link kind "dummy", whose alias loads this module on demand.
 *
 * Transmit takes no lock: each processor adds to its own counters, and the
 * statistics read sums them without synchronisation (64-bit counters updated
 * in place).
 */
#include <varno/etherdevice.h>
#include <varno/ethtool.h>
#include <varno/errno.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/netlink.h>
#include <varno/percpu.h>
#include <varno/random.h>
#include <varno/rtnetlink.h>
#include <varno/string.h>
#include <uapi/varno/rtnetlink.h>

namespace {

int numdummies = 1;

struct pcpu_dstats {
	u64 tx_packets;
	u64 tx_bytes;
} __attribute__((aligned(8)));
static_assert(sizeof(pcpu_dstats) == 16);

/* The interface's per-CPU statistics pointer holds the counters. */
pcpu_dstats *dstats(const struct net_device *dev)
{
	return (pcpu_dstats *)dev->ml_priv;
}

/* Offloads the device claims: nothing it is handed needs doing. */
constexpr netdev_features_t DUMMY_FEATURES =
	NETIF_F_SG | __NETIF_F(HW_CSUM) | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_LLTX |
	NETIF_F_TSO | NETIF_F_UFO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6 |
	__NETIF_F(GSO_GRE) | __NETIF_F(GSO_GRE_CSUM) | __NETIF_F(GSO_IPXIP4) | __NETIF_F(GSO_IPXIP6) |
	__NETIF_F(GSO_UDP_TUNNEL) | __NETIF_F(GSO_UDP_TUNNEL_CSUM);
static_assert(DUMMY_FEATURES == 0x1FBB1069);

void set_multicast_list(struct net_device *)
{
}

struct rtnl_link_stats64 *dummy_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
	int i;

	for_each_possible_cpu(i) {
		const pcpu_dstats *d = per_cpu_ptr(dstats(dev), i);
		stats->tx_packets += READ_ONCE(d->tx_packets);
		stats->tx_bytes += READ_ONCE(d->tx_bytes);
	}
	return stats;
}

netdev_tx_t dummy_xmit(struct sk_buff *skb, struct net_device *dev)
{
	/* The transmit path runs with bottom halves off: this processor's record is ours. */
	pcpu_dstats *d = this_cpu_ptr(dstats(dev));
	d->tx_packets++;
	d->tx_bytes += skb->len;
	dev_consume_skb_any(skb);
	return NETDEV_TX_OK;
}

int dummy_dev_init(struct net_device *dev)
{
	dev->ml_priv = alloc_percpu(pcpu_dstats);
	return dev->ml_priv ? 0 : -ENOMEM;
}

void dummy_dev_uninit(struct net_device *dev)
{
	free_percpu(dstats(dev));
	dev->ml_priv = nullptr;
}

int dummy_change_carrier(struct net_device *dev, bool new_carrier)
{
	if (new_carrier)
		netif_carrier_on(dev);
	else
		netif_carrier_off(dev);
	return 0;
}

constinit const struct net_device_ops dummy_netdev_ops = {
	.ndo_init = dummy_dev_init,
	.ndo_uninit = dummy_dev_uninit,
	.ndo_start_xmit = dummy_xmit,
	.ndo_set_rx_mode = set_multicast_list,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_get_stats64 = dummy_get_stats64,
	.ndo_change_carrier = dummy_change_carrier,
};

/* Settings operations: the driver's name and version only. */
void dummy_get_drvinfo(struct net_device *, struct ethtool_drvinfo *info)
{
	strscpy(info->driver, "dummy", sizeof(info->driver));
	strscpy(info->version, "1.0", sizeof(info->version));
}

constinit const struct ethtool_ops dummy_ethtool_ops = {
	.get_drvinfo = dummy_get_drvinfo,
};

void dummy_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &dummy_netdev_ops;
	dev->ethtool_ops = &dummy_ethtool_ops;
	dev->destructor = free_netdev;

	dev->flags |= IFF_NOARP;
	dev->flags &= ~IFF_MULTICAST;
	dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
	dev->features |= DUMMY_FEATURES;
	dev->hw_features |= DUMMY_FEATURES;
	dev->hw_enc_features |= DUMMY_FEATURES;
	eth_hw_addr_random(dev);
}

int dummy_validate(struct nlattr *tb[], struct nlattr *[])
{
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
			return -EINVAL;
		if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS])))
			return -EADDRNOTAVAIL;
	}
	return 0;
}

struct rtnl_link_ops dummy_link_ops = {
	.kind = "dummy",
	.setup = dummy_setup,
	.validate = dummy_validate,
	/* Removal of a link (and of every link when the kind goes) is plain unregistration. */
	.dellink = unregister_netdevice_queue,
};

int dummy_init_one(void)
{
	struct net_device *dev = alloc_netdev(0, "dummy%d", NET_NAME_ENUM, dummy_setup);
	if (!dev)
		return -ENOMEM;
	dev->rtnl_link_ops = &dummy_link_ops;
	int err = register_netdevice(dev);
	if (err < 0)
		free_netdev(dev);
	return err;
}

} // namespace

module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");

static int dummy_init(void)
{
	rtnl_lock();
	int err = __rtnl_link_register(&dummy_link_ops);
	if (err < 0) {
		rtnl_unlock();
		return err;
	}
	for (int i = 0; i < numdummies && !err; i++)
		err = dummy_init_one();
	if (err < 0)
		__rtnl_link_unregister(&dummy_link_ops);
	rtnl_unlock();
	return err;
}

static void dummy_exit(void)
{
	rtnl_link_unregister(&dummy_link_ops);
}

module_init(dummy_init);
module_exit(dummy_exit);

MODULE_LICENSE("GPL");
MODULE_ALIAS_RTNL_LINK("dummy");
