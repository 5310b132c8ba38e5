/*
 * The part of VLAN support that is always in the core: a received tagged
 * packet handed to its VLAN device, the lookups and accessors of VLAN
 * devices, and the counted register of the ids each real device is asked
 * to filter in hardware.
 */
#include <varno/if_vlan.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// The caller must be in an RCU read section: vlan_info is freed after a grace period once the last
// id goes.
struct net_device *vlan_find_dev(struct net_device *dev, __be16 vlan_proto, u16 vlan_id)
{
	struct vlan_info *vlan_info = rcu_dereference(dev->vlan_info);

	return vlan_info ? vlan_group_get_device(&vlan_info->grp, vlan_proto, vlan_id) : nullptr;
}

/* Puts the tag from the buffer's fields back into the data, after the addresses. */
struct sk_buff *vlan_reorder_header_back(struct sk_buff *skb)
{
	// The distance from the MAC header to the data, so that the data pointer can be restored at
	// the end. With 14 bytes: push 14, push 4 for the tag, move the 12 address bytes down by 4,
	// write the tag at bytes 12 to 15, then pull 18. The data pointer ends where it began, with
	// the tag in front of it.
	const int offset = (int)(skb->data - skb_mac_header(skb));

	__skb_push(skb, (unsigned int)offset);
	// The addresses are about to be overwritten, so the head must be private and have 4 spare
	// bytes. This may move the head, which is why p is taken only afterwards. On failure the
	// buffer is freed here and the caller must drop its pointer.
	if (skb_cow_head(skb, VLAN_HLEN) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	u8 *p = __skb_push(skb, VLAN_HLEN);
	memmove(p, p + VLAN_HLEN, 2 * ETH_ALEN);
	skb->mac_header = (u16)(skb->mac_header - VLAN_HLEN);
	/* Bit 12 of the field only says a tag is there: the frame gets the received control word. */
	const __be16 tci = eth_htons((u16)(skb->vlan_tci & ~VLAN_TAG_PRESENT));
	memcpy(p + 2 * ETH_ALEN, &skb->vlan_proto, 2);
	memcpy(p + 2 * ETH_ALEN + 2, &tci, 2);
	skb_pull(skb, (unsigned int)offset + VLAN_HLEN);
	skb_reset_mac_len(skb);
	return skb;
}

// Both vlan_vid_add and vlan_vid_del ask this, so the device is told to remove ids under the same
// condition as it was told to add them.
bool vlan_hw_filter_capable(const struct net_device *dev, __be16 proto)
{
	if (proto == eth_htons(ETH_P_8021Q) && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER))
		return true;
	if (proto == eth_htons(ETH_P_8021AD) && (dev->features & __NETIF_F(HW_VLAN_STAG_FILTER)))
		return true;
	return false;
}

// The key is the pair: id 10 under 802.1Q and id 10 under 802.1ad are separate entries with
// separate counts. Callers hold RTNL, which keeps the list still.
struct vlan_vid_info *vlan_vid_info_get(struct vlan_info *vlan_info, __be16 proto, u16 vid)
{
	struct vlan_vid_info *vid_info;

	list_for_each_entry(vid_info, &vlan_info->vid_list, list)
		if (vid_info->proto == proto && vid_info->vid == vid)
			return vid_info;
	return nullptr;
}

// Runs after the grace period, when no receiver can still be looking into the group arrays. Parts
// that were never allocated are null, which kfree accepts.
void vlan_info_rcu_free(struct rcu_head *rcu)
{
	struct vlan_info *vlan_info = container_of(rcu, struct vlan_info, rcu);

	for (int i = 0; i < VLAN_PROTO_NUM; i++)
		for (int j = 0; j < VLAN_GROUP_ARRAY_SPLIT_PARTS; j++)
			kfree(vlan_info->grp.vlan_devices_arrays[i][j]);
	kfree(vlan_info);
}

} // namespace

extern "C" {

// On true the packet belongs to the VLAN device and its tag fields are cleared. False has two
// meanings, told apart by *skbp: still set, no VLAN device matched and the packet is unchanged;
// null, the buffer is gone and must not be touched.
bool vlan_do_receive(struct sk_buff **skbp)
{
	struct sk_buff *skb = *skbp;
	const __be16 vlan_proto = skb->vlan_proto;
	const u16 vlan_id = skb_vlan_tag_get_id(skb);
	struct net_device *vlan_dev = vlan_find_dev(skb->dev, vlan_proto, vlan_id);

	if (!vlan_dev)
		return false;
	// The fields below are modified, so a shared buffer is replaced by a clone. If that fails the
	// reference is dropped and *skbp becomes null.
	skb = *skbp = skb_share_check(skb, GFP_ATOMIC);
	if (unlikely(!skb))
		return false;

	skb->dev = vlan_dev;
	// The packet was classified against the real device's address. A VLAN device may have a
	// different one, so a frame addressed to it is marked as its own here.
	if (unlikely(skb->pkt_type == PACKET_OTHERHOST) &&
	    ether_addr_equal(eth_hdr(skb)->h_dest, vlan_dev->dev_addr))
		skb->pkt_type = PACKET_HOST;

	struct vlan_dev_priv *vlan = vlan_dev_priv(vlan_dev);
	if (!(vlan->flags & VLAN_FLAG_REORDER_HDR) &&
	    !(vlan_dev->priv_flags & (IFF_MACVLAN_PORT | IFF_BRIDGE_PORT))) {
		skb = *skbp = vlan_reorder_header_back(skb);
		if (!skb)
			return false;
	}

	// The top three bits of the tag select the priority: 0xB00A is priority 5 with the present bit
	// and id 10. This and the header rebuild above both read vlan_tci, so it may be cleared only
	// after them.
	skb->priority = vlan->ingress_priority_map[(skb->vlan_tci >> VLAN_PRIO_SHIFT) & 0x7];
	skb->vlan_tci = 0;

	/*
	 * Receive runs preemptible (only kept on its processor): another
	 * receiver on this processor must not enter the update section while
	 * it is open, or the counts and the sequence lose a step.
	 */
	preempt_disable();
	struct vlan_pcpu_stats *stats = this_cpu_ptr(vlan->vlan_pcpu_stats);
	write_seqcount_begin(&stats->syncp);
	stats->rx_packets++;
	stats->rx_bytes += skb->len;
	if (skb->pkt_type == PACKET_MULTICAST)
		stats->rx_multicast++;
	write_seqcount_end(&stats->syncp);
	preempt_enable();
	return true;
}

// The master is tried only when the device has no vlan_info at all. A device with ids of its own
// but no match gives null without going further up.
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 vlan_proto, u16 vlan_id)
{
	struct vlan_info *vlan_info = rcu_dereference(dev->vlan_info);

	if (vlan_info)
		return vlan_group_get_device(&vlan_info->grp, vlan_proto, vlan_id);
	/* A device under a master (a bond's port) takes its master's VLAN devices. */
	struct net_device *upper_dev = netdev_master_upper_dev_get_rcu(dev);
	return upper_dev ? __vlan_find_dev_deep_rcu(upper_dev, vlan_proto, vlan_id) : nullptr;
}
EXPORT_SYMBOL(__vlan_find_dev_deep_rcu);

struct net_device *vlan_dev_real_dev(const struct net_device *dev)
{
	struct net_device *ret = vlan_dev_priv(dev)->real_dev;

	// VLAN devices can be stacked, so this walks down until it meets a device that is not one. The
	// device passed in must itself be a VLAN device, since its private area is read unchecked.
	while (is_vlan_dev(ret))
		ret = vlan_dev_priv(ret)->real_dev;
	return ret;
}
EXPORT_SYMBOL(vlan_dev_real_dev);

u16 vlan_dev_vlan_id(const struct net_device *dev)
{
	return vlan_dev_priv(dev)->vlan_id;
}
EXPORT_SYMBOL(vlan_dev_vlan_id);

__be16 vlan_dev_vlan_proto(const struct net_device *dev)
{
	return vlan_dev_priv(dev)->vlan_proto;
}
EXPORT_SYMBOL(vlan_dev_vlan_proto);

// The first add of an id creates its entry and programs the hardware filter; later adds only raise
// the count. Each successful call needs one vlan_vid_del. The caller holds RTNL.
int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid)
{
	struct vlan_info *vlan_info;
	struct vlan_vid_info *vid_info;
	bool vlan_info_created = false;
	int err;

	ASSERT_RTNL();
	vlan_info = rcu_dereference_protected(dev->vlan_info, rtnl_is_locked());
	if (!vlan_info) {
		vlan_info = static_cast<struct vlan_info *>(kzalloc(sizeof(*vlan_info), GFP_KERNEL));
		if (!vlan_info)
			return -ENOMEM;
		vlan_info->real_dev = dev;
		INIT_LIST_HEAD(&vlan_info->vid_list);
		vlan_info_created = true;
	}
	vid_info = vlan_vid_info_get(vlan_info, proto, vid);
	if (!vid_info) {
		vid_info = static_cast<struct vlan_vid_info *>(kzalloc(sizeof(*vid_info), GFP_KERNEL));
		if (!vid_info) {
			err = -ENOMEM;
			goto out_free_vlan_info;
		}
		vid_info->proto = proto;
		vid_info->vid = vid;
		if (vlan_hw_filter_capable(dev, proto)) {
			// The hardware is asked before the entry joins the list, so a refusal leaves only the
			// unlinked entry to free.
			err = netif_device_present(dev) ? dev->netdev_ops->ndo_vlan_rx_add_vid(dev, proto, vid)
							: -ENODEV;
			if (err) {
				kfree(vid_info);
				goto out_free_vlan_info;
			}
		}
		list_add(&vid_info->list, &vlan_info->vid_list);
		vlan_info->nr_vids++;
	}
	// A new entry comes zeroed from kzalloc, so its first add takes the count from 0 to 1.
	vid_info->refcount++;
	// Published last, when the structure is complete: readers under RCU never see it half built,
	// and the error path can free it directly because nobody else has seen it.
	if (vlan_info_created)
		rcu_assign_pointer(dev->vlan_info, vlan_info);
	return 0;

out_free_vlan_info:
	if (vlan_info_created)
		kfree(vlan_info);
	return err;
}
EXPORT_SYMBOL(vlan_vid_add);

void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid)
{
	struct vlan_info *vlan_info;
	struct vlan_vid_info *vid_info;

	ASSERT_RTNL();
	vlan_info = rcu_dereference_protected(dev->vlan_info, rtnl_is_locked());
	if (!vlan_info)
		return;
	vid_info = vlan_vid_info_get(vlan_info, proto, vid);
	if (!vid_info)
		return;
	// Only the last user's removal goes on to the hardware and the list.
	if (--vid_info->refcount)
		return;
	if (vlan_hw_filter_capable(dev, proto)) {
		int err = netif_device_present(dev) ? dev->netdev_ops->ndo_vlan_rx_kill_vid(dev, proto, vid)
						    : -ENODEV;
		// A refusal is only logged; the entry is removed all the same.
		if (err)
			pr_warn("failed to kill vid %04x/%d for device %s\n", proto, vid, dev->name);
	}
	// The list is walked under RTNL in this code, so an entry can be freed at once. The vlan_info
	// itself is also read under RCU, so it is unlinked first and freed after a grace period.
	list_del(&vid_info->list);
	kfree(vid_info);
	vlan_info->nr_vids--;
	if (!vlan_info->nr_vids) {
		RCU_INIT_POINTER(dev->vlan_info, nullptr);
		call_rcu(&vlan_info->rcu, vlan_info_rcu_free);
	}
}
EXPORT_SYMBOL(vlan_vid_del);

// Takes one reference on dev for each id registered on by_dev, whatever that id's count there. It
// is all or nothing.
int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
	struct vlan_vid_info *vid_info;
	struct vlan_info *vlan_info;
	int err;

	ASSERT_RTNL();
	vlan_info = rcu_dereference_protected(by_dev->vlan_info, rtnl_is_locked());
	if (!vlan_info)
		return 0;
	list_for_each_entry(vid_info, &vlan_info->vid_list, list) {
		err = vlan_vid_add(dev, vid_info->proto, vid_info->vid);
		if (err)
			goto unwind;
	}
	return 0;

unwind:
	// Starts at the entry before the one that failed: with 10, 20, 30 and a failure at 30, it
	// removes 20 and then 10.
	list_for_each_entry_continue_reverse(vid_info, &vlan_info->vid_list, list)
		vlan_vid_del(dev, vid_info->proto, vid_info->vid);
	return err;
}
EXPORT_SYMBOL(vlan_vids_add_by_dev);

void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
	struct vlan_vid_info *vid_info;
	struct vlan_info *vlan_info;

	ASSERT_RTNL();
	vlan_info = rcu_dereference_protected(by_dev->vlan_info, rtnl_is_locked());
	if (!vlan_info)
		return;
	list_for_each_entry(vid_info, &vlan_info->vid_list, list)
		vlan_vid_del(dev, vid_info->proto, vid_info->vid);
}
EXPORT_SYMBOL(vlan_vids_del_by_dev);

bool vlan_uses_dev(const struct net_device *dev)
{
	struct vlan_info *vlan_info;

	ASSERT_RTNL();
	vlan_info = rcu_dereference_protected(dev->vlan_info, rtnl_is_locked());
	// Ids alone do not count as use: vlan_info exists as soon as one is registered, even with no
	// VLAN device in the group.
	return vlan_info && vlan_info->grp.nr_vlan_devs;
}
EXPORT_SYMBOL(vlan_uses_dev);

} // extern "C"
