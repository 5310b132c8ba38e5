/*
 * FDDI: the frame header (a frame-control byte, two station addresses and
 * an 802.2 LLC or SNAP header) and the defaults of an FDDI device.
 */
#pragma once
#include <varno/netdevice.h>
#include <varno/skbuff.h>

#define ARPHRD_FDDI 774

#define FDDI_K_ALEN      6    /* station address */
#define FDDI_K_8022_HLEN 16   /* frame control, addresses and a 3-byte LLC header */
#define FDDI_K_SNAP_HLEN 21   /* frame control, addresses and a SNAP header */
#define FDDI_K_8022_DLEN 4475 /* payload after an LLC header */
#define FDDI_K_SNAP_DLEN 4470 /* payload after a SNAP header: the MTU */

#define FDDI_FC_K_ASYNC_LLC_DEF 0x54 /* frame control of the frames we send */
#define FDDI_EXTENDED_SAP       0xAA /* DSAP and SSAP of a SNAP header */
#define FDDI_UI_CMD             0x03 /* unnumbered information */

struct fddi_8022_1_hdr {
	u8 dsap;
	u8 ssap;
	u8 ctrl;
} __attribute__((packed));

struct fddi_8022_2_hdr {
	u8 dsap;
	u8 ssap;
	u8 ctrl_1;
	u8 ctrl_2;
} __attribute__((packed));

struct fddi_snap_hdr {
	u8 dsap;
	u8 ssap;
	u8 ctrl;
	u8 oui[3];
	__be16 ethertype;
} __attribute__((packed));

struct fddihdr {
	u8 fc;
	u8 daddr[FDDI_K_ALEN];
	u8 saddr[FDDI_K_ALEN];
	union {
		struct fddi_8022_1_hdr llc_8022_1;
		struct fddi_8022_2_hdr llc_8022_2;
		struct fddi_snap_hdr llc_snap;
	} hdr;
} __attribute__((packed));
static_assert(sizeof(struct fddihdr) == FDDI_K_SNAP_HLEN);

#ifdef __cplusplus
extern "C" {
#endif
extern const struct header_ops fddi_header_ops;
int fddi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
		const void *saddr, unsigned int len);
__be16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev);
int fddi_change_mtu(struct net_device *dev, int new_mtu);
void fddi_setup(struct net_device *dev);
struct net_device *alloc_fddidev(int sizeof_priv);
#ifdef __cplusplus
}
#endif
