/*
 * Segmentation of MPLS packets: the label stack is set aside, the inner
 * packet is segmented by its own protocol, and the stack goes back onto
 * every segment (the segmentation copies the outer headers it finds in
 * front of the data; this code moves each segment's data and header
 * offsets back over them).
 */
#include <varno/if_vlan.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/netdevice.h>
#include <varno/printk.h>
#include <varno/skbuff.h>

extern "C" struct sk_buff *mpls_gso_segment(struct sk_buff *skb, netdev_features_t features);

struct sk_buff *mpls_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	const u16 mac_offset = skb->mac_header;
	const u16 mac_len = skb->mac_len;
	const __be16 mpls_protocol = skb->protocol;

	skb_reset_network_header(skb);
	const unsigned int mpls_hlen = (unsigned int)(skb->inner_network_header - skb->network_header);
	if (unlikely(!pskb_may_pull(skb, mpls_hlen)))
		return segs;

	skb->protocol = skb->inner_protocol;
	skb_pull(skb, mpls_hlen);
	skb->mac_len = 0;
	skb_reset_mac_header(skb);

	features &= skb->dev->mpls_features;
	segs = skb_mac_gso_segment(skb, features);
	if (IS_ERR_OR_NULL(segs)) {
		skb->protocol = mpls_protocol;
		skb->encapsulation = 1;
		__skb_push(skb, mpls_hlen);
		skb_reset_transport_header(skb);
		skb->mac_header = mac_offset;
		skb->mac_len = mac_len;
		skb->network_header = (u16)(skb->mac_header + skb->mac_len);
		return segs;
	}
	/*
	 * The inner layers leave each segment starting at its inner network
	 * header, the copied link header and label stack in front of it: put
	 * the data back at the link header and the fields back to MPLS.
	 */
	for (struct sk_buff *seg = segs; seg; seg = seg->next) {
		seg->mac_len = mac_len;
		seg->protocol = mpls_protocol;
		seg->inner_network_header = (u16)(seg->data - seg->head);
		__skb_push(seg, mpls_hlen + mac_len);
		skb_reset_mac_header(seg);
		skb_set_network_header(seg, mac_len);
	}
	return segs;
}
EXPORT_SYMBOL(mpls_gso_segment);

namespace {

constinit struct packet_offload mpls_mc_offload = {
	.type = __builtin_bswap16(ETH_P_MPLS_MC),
	.priority = 15,
	.callbacks = { .gso_segment = mpls_gso_segment, .gro_receive = nullptr, .gro_complete = nullptr },
	.list = {},
};

constinit struct packet_offload mpls_uc_offload = {
	.type = __builtin_bswap16(ETH_P_MPLS_UC),
	.priority = 15,
	.callbacks = { .gso_segment = mpls_gso_segment, .gro_receive = nullptr, .gro_complete = nullptr },
	.list = {},
};

int mpls_gso_init(void)
{
	pr_info("mpls_gso: MPLS GSO support\n");
	dev_add_offload(&mpls_uc_offload);
	dev_add_offload(&mpls_mc_offload);
	return 0;
}

/* Removal of the records, for a build of this file as a module (built in, it never runs). */
void __exit mpls_gso_exit(void)
{
	dev_remove_offload(&mpls_uc_offload);
	dev_remove_offload(&mpls_mc_offload);
}

} // namespace

device_initcall(mpls_gso_init);
