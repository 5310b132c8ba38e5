/*
 * HIPPI: the 40-byte frame header (framing, the link-encapsulation header
 * with its 12-bit switch addresses, and a SNAP header), the I-field kept
 * per packet, and the defaults of a HIPPI device.
 */
#pragma once
#include <varno/netdevice.h>
#include <varno/skbuff.h>

#define ARPHRD_HIPPI 780

#define HIPPI_ALEN      6
#define HIPPI_HLEN      40
#define HIPPI_DATA_LEN  65280 /* the MTU */
#define HIPPI_EXTENDED_SAP 0xAA
#define HIPPI_UI_CMD       0x03

/* The framing-protocol header. */
struct hippi_fp_hdr {
	__be32 fixed;
	__be32 d2_size; /* payload length + 8 */
} __attribute__((packed));

/* The link-encapsulation header; bit fields from the low bit up. */
struct hippi_le_hdr {
	u8 fc : 3;
	u8 double_wide : 1;
	u8 message_type : 4;
	u8 dest_switch_addr[3];
	u8 src_addr_type : 4;
	u8 dest_addr_type : 4;
	u8 src_switch_addr[3];
	u16 reserved;
	u8 daddr[HIPPI_ALEN];
	u16 locally_administered;
	u8 saddr[HIPPI_ALEN];
} __attribute__((packed));

struct hippi_snap_hdr {
	u8 dsap;
	u8 ssap;
	u8 ctrl;
	u8 oui[3];
	__be16 ethertype;
} __attribute__((packed));

struct hippi_hdr {
	struct hippi_fp_hdr fp;
	struct hippi_le_hdr le;
	struct hippi_snap_hdr snap;
} __attribute__((packed));
static_assert(sizeof(struct hippi_hdr) == HIPPI_HLEN);

/* What a HIPPI packet keeps in its control buffer: the I-field of its destination. */
struct hippi_cb {
	u32 ifield;
};

static inline struct hippi_cb *hippi_cb(struct sk_buff *skb)
{
	return reinterpret_cast<struct hippi_cb *>(skb->cb);
}

struct neigh_parms;

#ifdef __cplusplus
extern "C" {
#endif
extern const struct header_ops hippi_header_ops;
int hippi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		 const void *saddr, unsigned int len);
__be16 hippi_type_trans(struct sk_buff *skb, struct net_device *dev);
int hippi_change_mtu(struct net_device *dev, int new_mtu);
int hippi_mac_addr(struct net_device *dev, void *p);
int hippi_neigh_setup_dev(struct net_device *dev, struct neigh_parms *p);
void hippi_setup(struct net_device *dev);
struct net_device *alloc_hippi_dev(int sizeof_priv);
#ifdef __cplusplus
}
#endif
