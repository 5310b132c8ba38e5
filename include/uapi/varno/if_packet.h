/*
 * Packet sockets as programs see them: the link-level address, the option
 * numbers of level SOL_PACKET, the statistics, membership, auxiliary-data
 * and ring request records, and the status bits of ring frames.
 */
#pragma once
#include <varno/types.h>

#define SOL_PACKET 263

/* A device named by its index: 20 bytes. */
struct sockaddr_ll {
	unsigned short sll_family;
	__be16 sll_protocol;
	int sll_ifindex;
	unsigned short sll_hatype;
	unsigned char sll_pkttype;
	unsigned char sll_halen;
	unsigned char sll_addr[8];
};
#ifdef __cplusplus /* C has no static_assert keyword before C23 */
static_assert(sizeof(struct sockaddr_ll) == 20, "sockaddr_ll is 20 bytes");
#endif

/* The older form that names the device: 18 bytes. */
struct sockaddr_pkt {
	unsigned short spkt_family;
	unsigned char spkt_device[14];
	__be16 spkt_protocol;
};
#ifdef __cplusplus /* C has no static_assert keyword before C23 */
static_assert(sizeof(struct sockaddr_pkt) == 18, "sockaddr_pkt is 18 bytes");
#endif

/* Option numbers (level SOL_PACKET). */
#define PACKET_ADD_MEMBERSHIP	1
#define PACKET_DROP_MEMBERSHIP	2
#define PACKET_RX_RING		5
#define PACKET_STATISTICS	6
#define PACKET_COPY_THRESH	7
#define PACKET_AUXDATA		8
#define PACKET_ORIGDEV		9
#define PACKET_VERSION		10
#define PACKET_HDRLEN		11
#define PACKET_RESERVE		12
#define PACKET_TX_RING		13
#define PACKET_LOSS		14
#define PACKET_VNET_HDR		15
#define PACKET_TX_TIMESTAMP	16
#define PACKET_TIMESTAMP	17
#define PACKET_FANOUT		18
#define PACKET_TX_HAS_OFF	19
#define PACKET_QDISC_BYPASS	20
#define PACKET_ROLLOVER_STATS	21
#define PACKET_FANOUT_DATA	22

/* The error-queue control message type. */
#define PACKET_TX_TIMESTAMP_CMSG 16

struct tpacket_stats {
	unsigned int tp_packets;
	unsigned int tp_drops;
};

struct tpacket_stats_v3 {
	unsigned int tp_packets;
	unsigned int tp_drops;
	unsigned int tp_freeze_q_cnt;
};

struct tpacket_rollover_stats {
	u64 tp_all;
	u64 tp_huge;
	u64 tp_failed;
};

union tpacket_stats_u {
	struct tpacket_stats stats1;
	struct tpacket_stats_v3 stats3;
};

/* The auxiliary-data control message (type PACKET_AUXDATA): 20 bytes. */
struct tpacket_auxdata {
	u32 tp_status;
	u32 tp_len;
	u32 tp_snaplen;
	u16 tp_mac;
	u16 tp_net;
	u16 tp_vlan_tci;
	u16 tp_vlan_tpid;
};
#ifdef __cplusplus /* C has no static_assert keyword before C23 */
static_assert(sizeof(struct tpacket_auxdata) == 20, "tpacket_auxdata is 20 bytes");
#endif

/* Status bits of received frames and of the auxiliary record. */
#define TP_STATUS_KERNEL	0
#define TP_STATUS_USER		(1 << 0)
#define TP_STATUS_COPY		(1 << 1)
#define TP_STATUS_LOSING	(1 << 2)
#define TP_STATUS_CSUMNOTREADY	(1 << 3)
#define TP_STATUS_VLAN_VALID	(1 << 4)
#define TP_STATUS_BLK_TMO	(1 << 5)
#define TP_STATUS_VLAN_TPID_VALID (1 << 6)
#define TP_STATUS_CSUM_VALID	(1 << 7)

/* Status bits of transmit frames, and the timestamp source of a frame. */
#define TP_STATUS_AVAILABLE	0
#define TP_STATUS_SEND_REQUEST	(1 << 0)
#define TP_STATUS_SENDING	(1 << 1)
#define TP_STATUS_WRONG_FORMAT	(1 << 2)
#define TP_STATUS_TS_SOFTWARE	(1 << 29)
#define TP_STATUS_TS_RAW_HARDWARE (1U << 31)

/* Features a version-3 ring may ask for. */
#define TP_FT_REQ_FILL_RXHASH	0x1

/* Frame headers of the shared rings: version 1 (32 bytes). */
struct tpacket_hdr {
	unsigned long tp_status;
	unsigned int tp_len;
	unsigned int tp_snaplen;
	unsigned short tp_mac;
	unsigned short tp_net;
	unsigned int tp_sec;
	unsigned int tp_usec;
};

#define TPACKET_ALIGNMENT	16
#define TPACKET_ALIGN(x)	(((x) + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1))
#define TPACKET_HDRLEN		(TPACKET_ALIGN(sizeof(struct tpacket_hdr)) + sizeof(struct sockaddr_ll))

/* Version 2 (32 bytes). */
struct tpacket2_hdr {
	u32 tp_status;
	u32 tp_len;
	u32 tp_snaplen;
	u16 tp_mac;
	u16 tp_net;
	u32 tp_sec;
	u32 tp_nsec;
	u16 tp_vlan_tci;
	u16 tp_vlan_tpid;
	u8 tp_padding[4];
};

#define TPACKET2_HDRLEN		(TPACKET_ALIGN(sizeof(struct tpacket2_hdr)) + sizeof(struct sockaddr_ll))

struct tpacket_hdr_variant1 {
	u32 tp_rxhash;
	u32 tp_vlan_tci;
	u16 tp_vlan_tpid;
	u16 tp_padding;
};

/* Version 3: one packet in a block (48 bytes). */
struct tpacket3_hdr {
	u32 tp_next_offset;
	u32 tp_sec;
	u32 tp_nsec;
	u32 tp_snaplen;
	u32 tp_len;
	u32 tp_status;
	u16 tp_mac;
	u16 tp_net;
	union {
		struct tpacket_hdr_variant1 hv1;
	};
	u8 tp_padding[8];
};

#define TPACKET3_HDRLEN		(TPACKET_ALIGN(sizeof(struct tpacket3_hdr)) + sizeof(struct sockaddr_ll))

struct tpacket_bd_ts {
	unsigned int ts_sec;
	union {
		unsigned int ts_usec;
		unsigned int ts_nsec;
	};
};

struct tpacket_hdr_v1 {
	u32 block_status;
	u32 num_pkts;
	u32 offset_to_first_pkt;
	u32 blk_len;
	u64 seq_num __attribute__((aligned(8)));
	struct tpacket_bd_ts ts_first_pkt, ts_last_pkt;
};

union tpacket_bd_header_u {
	struct tpacket_hdr_v1 bh1;
};

/* The descriptor at the start of each version-3 block (48 bytes). */
struct tpacket_block_desc {
	u32 version;
	u32 offset_to_priv;
	union tpacket_bd_header_u hdr;
};

#define BLK_HDR_LEN		(((sizeof(struct tpacket_block_desc)) + 7) & ~7)
#ifdef __cplusplus /* C has no static_assert keyword before C23 */
static_assert(sizeof(struct tpacket_hdr) == 32, "tpacket_hdr is 32 bytes");
static_assert(sizeof(struct tpacket2_hdr) == 32, "tpacket2_hdr is 32 bytes");
static_assert(sizeof(struct tpacket3_hdr) == 48, "tpacket3_hdr is 48 bytes");
static_assert(sizeof(struct tpacket_block_desc) == 48, "tpacket_block_desc is 48 bytes");
#endif

enum tpacket_versions {
	TPACKET_V1,
	TPACKET_V2,
	TPACKET_V3,
};

/* Ring requests. */
struct tpacket_req {
	unsigned int tp_block_size;
	unsigned int tp_block_nr;
	unsigned int tp_frame_size;
	unsigned int tp_frame_nr;
};

struct tpacket_req3 {
	unsigned int tp_block_size;
	unsigned int tp_block_nr;
	unsigned int tp_frame_size;
	unsigned int tp_frame_nr;
	unsigned int tp_retire_blk_tov;
	unsigned int tp_sizeof_priv;
	unsigned int tp_feature_req_word;
};

union tpacket_req_u {
	struct tpacket_req req;
	struct tpacket_req3 req3;
};

/* A membership request: the short form has 8 address bytes (16 bytes), the long one 32 (40). */
struct packet_mreq {
	int mr_ifindex;
	unsigned short mr_type;
	unsigned short mr_alen;
	unsigned char mr_address[8];
};
#ifdef __cplusplus /* C has no static_assert keyword before C23 */
static_assert(sizeof(struct packet_mreq) == 16, "packet_mreq is 16 bytes");
#endif

struct packet_mreq_max {
	int mr_ifindex;
	unsigned short mr_type;
	unsigned short mr_alen;
	unsigned char mr_address[32];
};
#ifdef __cplusplus /* C has no static_assert keyword before C23 */
static_assert(sizeof(struct packet_mreq_max) == 40, "packet_mreq_max is 40 bytes");
#endif

#define PACKET_MR_MULTICAST	0
#define PACKET_MR_PROMISC	1
#define PACKET_MR_ALLMULTI	2
#define PACKET_MR_UNICAST	3

/* The virtual-network header that precedes data with PACKET_VNET_HDR: 10 bytes. */
struct virtio_net_hdr {
	u8 flags;
	u8 gso_type;
	u16 hdr_len;
	u16 gso_size;
	u16 csum_start;
	u16 csum_offset;
};
#ifdef __cplusplus /* C has no static_assert keyword before C23 */
static_assert(sizeof(struct virtio_net_hdr) == 10, "virtio_net_hdr is 10 bytes");
#endif

#define VIRTIO_NET_HDR_F_NEEDS_CSUM	1
#define VIRTIO_NET_HDR_F_DATA_VALID	2
#define VIRTIO_NET_HDR_GSO_NONE		0
#define VIRTIO_NET_HDR_GSO_TCPV4	1
#define VIRTIO_NET_HDR_GSO_UDP		3
#define VIRTIO_NET_HDR_GSO_TCPV6	4
#define VIRTIO_NET_HDR_GSO_ECN		0x80
