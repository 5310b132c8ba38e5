/*
 * Feature negotiation: the active offload features of a device are what
 * the user wants among the switchable ones, fixed by the driver and by the
 * rules that tie features together (segmentation needs scatter-gather and
 * checksumming), then committed through the driver.
 */
#include "dev_internal.h"
#include <varno/dynamic_debug.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/rtnetlink.h>

// These messages go through dynamic debug, so they stay silent until switched on.
#define netdev_dbg(dev, fmt, ...) dynamic_netdev_dbg(dev, fmt, ##__VA_ARGS__)

namespace {

constexpr netdev_features_t F(int bit)
{
	// Widened before the shift: a plain int 1 could not reach bits above 31.
	return (netdev_features_t)1 << bit;
}

constexpr netdev_features_t ALL_TSO = F(NETIF_F_TSO_BIT) | F(NETIF_F_TSO_ECN_BIT) |
				       F(NETIF_F_TSO_MANGLEID_BIT) | F(NETIF_F_TSO6_BIT);
constexpr netdev_features_t CSUM_MASK = F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_HW_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT);
// In netdev_increment_features, one device that has such a feature is enough to give it to the
// combined set, if the mask allows it.
constexpr netdev_features_t ONE_FOR_ALL = F(NETIF_F_SG_BIT) | F(NETIF_F_HIGHDMA_BIT) | F(NETIF_F_FRAGLIST_BIT) |
					   F(NETIF_F_VLAN_CHALLENGED_BIT) | F(NETIF_F_GSO_ROBUST_BIT) | ALL_TSO |
					   F(NETIF_F_UFO_BIT) | F(NETIF_F_GSO_SCTP_BIT);
// The opposite rule: the combined set keeps these just while each device added to it has them.
constexpr netdev_features_t ALL_FOR_ALL = F(NETIF_F_FSO_BIT) | F(NETIF_F_NOCACHE_COPY_BIT);
/* Features an upper device takes away from its lower devices when it does not want them. */
constexpr netdev_features_t UPPER_DISABLES = F(NETIF_F_LRO_BIT);
// Stops the build if a change of bit numbers or of the sets above moves the combined mask.
static_assert((ONE_FOR_ALL | CSUM_MASK) == 0x803F047Bull);

// Removes combinations that cannot work. The order matters, since later rules look at what earlier
// ones left: with scatter-gather, TSO and MANGLEID but no checksumming, the checksum rule drops
// TSO, and then the MANGLEID rule finds TSO gone and drops that too.
netdev_features_t netdev_fix_features(struct net_device *dev, netdev_features_t features)
{
	// HW_CSUM works for any protocol, so the protocol-specific bits add nothing and the general
	// one wins.
	if ((features & F(NETIF_F_HW_CSUM_BIT)) &&
	    (features & (F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT)))) {
		netdev_warn(dev, "mixed HW and IP checksum settings.\n");
		features &= ~(F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT));
	}
	if ((features & ALL_TSO) && !(features & F(NETIF_F_SG_BIT))) {
		netdev_dbg(dev, "Dropping TSO features since no SG feature.\n");
		features &= ~ALL_TSO;
	}
	if ((features & F(NETIF_F_TSO_BIT)) && !(features & F(NETIF_F_HW_CSUM_BIT)) &&
	    !(features & F(NETIF_F_IP_CSUM_BIT))) {
		netdev_dbg(dev, "Dropping TSO features since no CSUM feature.\n");
		features &= ~(F(NETIF_F_TSO_BIT) | F(NETIF_F_TSO_ECN_BIT));
	}
	if ((features & F(NETIF_F_TSO6_BIT)) && !(features & F(NETIF_F_HW_CSUM_BIT)) &&
	    !(features & F(NETIF_F_IPV6_CSUM_BIT))) {
		netdev_dbg(dev, "Dropping TSO6 features since no CSUM feature.\n");
		features &= ~F(NETIF_F_TSO6_BIT);
	}
	if ((features & F(NETIF_F_TSO_MANGLEID_BIT)) && !(features & F(NETIF_F_TSO_BIT)))
		features &= ~F(NETIF_F_TSO_MANGLEID_BIT);
	// ECN support qualifies the other segmentation features and means nothing when it is the last
	// one left.
	if ((features & ALL_TSO) == F(NETIF_F_TSO_ECN_BIT))
		features &= ~F(NETIF_F_TSO_ECN_BIT);
	if ((features & F(NETIF_F_GSO_BIT)) && !(features & F(NETIF_F_SG_BIT))) {
		netdev_dbg(dev, "Dropping NETIF_F_GSO since no SG feature.\n");
		features &= ~F(NETIF_F_GSO_BIT);
	}
	if (features & F(NETIF_F_UFO_BIT)) {
		// UFO serves both IP versions, so without HW_CSUM it needs both protocol checksums;
		// IP_CSUM alone is not enough.
		if (!(features & F(NETIF_F_HW_CSUM_BIT)) &&
		    (features & (F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT))) !=
			    (F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT))) {
			netdev_dbg(dev, "Dropping NETIF_F_UFO since no checksum offload features.\n");
			features &= ~F(NETIF_F_UFO_BIT);
		}
		if (!(features & F(NETIF_F_SG_BIT))) {
			netdev_dbg(dev, "Dropping NETIF_F_UFO since no NETIF_F_SG feature.\n");
			features &= ~F(NETIF_F_UFO_BIT);
		}
	}
	if ((features & dev->gso_partial_features) && !(features & F(NETIF_F_GSO_PARTIAL_BIT))) {
		netdev_dbg(dev, "Dropping partially supported GSO features since no GSO partial.\n");
		features &= ~dev->gso_partial_features;
	}
	/* Busy polling is what the driver's operation offers. */
	if (dev->netdev_ops && dev->netdev_ops->ndo_busy_poll)
		features |= F(NETIF_F_BUSY_POLL_BIT);
	else
		features &= ~F(NETIF_F_BUSY_POLL_BIT);
	return features;
}

/* Drops what an upper device that stands above dev has switched off. */
netdev_features_t sync_upper_features(struct net_device *dev, struct net_device *upper,
				      netdev_features_t features)
{
	// Visits the set bits lowest first: for binary 1010, left & -left gives 0010, left &= left - 1
	// leaves 1000, and the next round ends the loop. The test is on what the upper device wants,
	// not on what it has active.
	for (netdev_features_t left = UPPER_DISABLES & features & ~upper->wanted_features; left; left &= left - 1) {
		netdev_features_t feature = left & -left;

		netdev_dbg(dev, "Dropping feature 0x%016llx, upper dev %s has it off.\n",
			   (unsigned long long)feature, upper->name);
		features &= ~feature;
	}
	return features;
}

/* Switches off on a lower device what dev is about to go without. */
void sync_lower_features(struct net_device *dev, struct net_device *lower, netdev_features_t features)
{
	for (netdev_features_t left = UPPER_DISABLES & ~features & lower->features; left; left &= left - 1) {
		netdev_features_t feature = left & -left;

		netdev_dbg(dev, "Disabling feature 0x%016llx on lower dev %s.\n", (unsigned long long)feature,
			   lower->name);
		// Cleared before the update, because the lower device recomputes its features from
		// wanted_features and would otherwise switch the feature on again. That update goes on to
		// the devices below it in turn.
		lower->wanted_features &= ~feature;
		netdev_update_features(lower);
		if (unlikely(lower->features & feature))
			WARN(1, "netdevice: %s%s\nfailed to disable 0x%016llx on %s!\n", netdev_name(dev),
			     netdev_reg_state(dev), (unsigned long long)feature, lower->name);
	}
}

} // namespace

extern "C" {

// Computes, checks and commits the feature set. Returns 0 when nothing changed, 1 when the set
// changed and -1 when the driver failed, leaving the announcement to the callers.
int __netdev_update_features(struct net_device *dev)
{
	ASSERT_RTNL();
	// Bits outside hw_features keep their state and the user's wishes are added: active 1100,
	// switchable 0110 and wanted 0010 give 1000 | 0010, which is 1010.
	netdev_features_t features = (dev->features & ~dev->hw_features) | dev->wanted_features;

	if (dev->netdev_ops && dev->netdev_ops->ndo_fix_features)
		features = dev->netdev_ops->ndo_fix_features(dev, features);
	features = netdev_fix_features(dev, features);

	// This iterator starts at the list head, while the one for lower devices starts at the first
	// entry, because the two helpers step differently.
	struct list_head *iter = &dev->adj_list.upper;
	for (struct net_device *upper; (upper = netdev_upper_get_next_dev_rcu(dev, &iter));)
		features = sync_upper_features(dev, upper, features);

	bool changed = dev->features != features;
	int err = 0;
	if (changed) {
		netdev_dbg(dev, "Features changed: 0x%016llx -> 0x%016llx\n",
			   (unsigned long long)dev->features, (unsigned long long)features);
		if (dev->netdev_ops && dev->netdev_ops->ndo_set_features)
			err = dev->netdev_ops->ndo_set_features(dev, features);
		if (unlikely(err < 0)) {
			netdev_err(dev, "set_features() failed (%d); wanted 0x%016llx, left 0x%016llx\n", err,
				   (unsigned long long)features, (unsigned long long)dev->features);
			// Not zero, so netdev_update_features still announces: a driver that failed part way
			// may have changed something. The lower devices are not touched.
			return -1;
		}
	}

	/* What this device goes without, the devices below it go without too. */
	iter = dev->adj_list.lower.next;
	for (struct net_device *lower; (lower = netdev_lower_get_next(dev, &iter));)
		sync_lower_features(dev, lower, features);

	// A positive result from the driver skips this store and leaves dev->features as the driver
	// has it, yet still counts as a change.
	if (changed && !err)
		dev->features = features;
	return changed ? 1 : 0;
}

void netdev_update_features(struct net_device *dev)
{
	if (__netdev_update_features(dev))
		netdev_features_change(dev);
}
EXPORT_SYMBOL(netdev_update_features);

// Announces even when the computed set is the same, unlike netdev_update_features.
void netdev_change_features(struct net_device *dev)
{
	__netdev_update_features(dev);
	netdev_features_change(dev);
}
EXPORT_SYMBOL(netdev_change_features);

// Folds one device's features into the set of a device built on several. With IP_CSUM in all,
// HW_CSUM in one and HW_CSUM in the mask, both are set for a moment and the last step leaves
// HW_CSUM alone.
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one,
					    netdev_features_t mask)
{
	if (mask & F(NETIF_F_HW_CSUM_BIT))
		mask |= CSUM_MASK;
	mask |= F(NETIF_F_VLAN_CHALLENGED_BIT);
	all |= one & (ONE_FOR_ALL | CSUM_MASK) & mask;
	// Takes away all-or-nothing features that this device lacks; other bits pass through
	// unchanged.
	all &= one | ~ALL_FOR_ALL;
	if (all & F(NETIF_F_HW_CSUM_BIT))
		all &= ~(F(NETIF_F_IP_CSUM_BIT) | F(NETIF_F_IPV6_CSUM_BIT));
	return all;
}
EXPORT_SYMBOL(netdev_increment_features);

// Withdraws the wish for LRO, recomputes, then does the same for the whole stack of devices below,
// since packets merged there would still reach this one.
void dev_disable_lro(struct net_device *dev)
{
	dev->wanted_features &= ~F(NETIF_F_LRO_BIT);
	netdev_update_features(dev);
	if (unlikely(dev->features & F(NETIF_F_LRO_BIT)))
		WARN(1, "netdevice: %s%s\nfailed to disable LRO!\n", netdev_name(dev), netdev_reg_state(dev));

	struct list_head *iter = dev->adj_list.lower.next;
	for (struct net_device *lower; (lower = netdev_lower_get_next(dev, &iter));)
		dev_disable_lro(lower);
}
EXPORT_SYMBOL(dev_disable_lro);

} // extern "C"
