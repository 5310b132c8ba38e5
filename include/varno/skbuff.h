/*
 * Socket buffers: one packet as a header record (sk_buff) and one data area.
 *
 * The data area is the linear bytes followed by the shared information
 * (skb_shared_info). `head` is the start of the area and `data` the first
 * packet byte; `tail` and `end` are offsets from `head`: the end of the
 * linear bytes and the start of the shared information. Bytes beyond the
 * linear part sit in page fragments and the frag_list chain, counted in
 * `data_len`.
 *
 * Only the layout and the elementary tail operations live here so far.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/ktime.h>
#include <varno/rbtree.h>
#include <asm/checksum_64.h>

struct sock;
struct net_device;
struct sec_path;
struct nf_conntrack;
struct nf_bridge_info;
struct page;

/* Offsets from head: a buffer never spans more than 4 GiB. */
typedef unsigned int sk_buff_data_t;

/* TCP's own send stamp, kept where the receive time would be. */
struct skb_mstamp {
	u64 v64;
};

struct sk_buff {
	union {
		struct {
			struct sk_buff *next;
			struct sk_buff *prev;
			union {
				ktime_t tstamp;
				struct skb_mstamp skb_mstamp;
			};
		};
		struct rb_node rbnode;
	};
	struct sock *sk;
	struct net_device *dev;
	/* Private to whichever layer holds the buffer at the moment. */
	char cb[48] __aligned(8);
	unsigned long _skb_refdst; /* bit 0: route held without a reference */
	void (*destructor)(struct sk_buff *skb);
	struct sec_path *sp;
	struct nf_conntrack *nfct;
	struct nf_bridge_info *nf_bridge;

	unsigned int len;
	unsigned int data_len;
	u16 mac_len;
	u16 hdr_len;
	u16 queue_mapping;

	u8 __cloned_offset[0];
	u8 cloned : 1, nohdr : 1, fclone : 2, peeked : 1, head_frag : 1, xmit_more : 1,
		__unused : 1;

	/* Everything up to headers_end is copied as one block when a header is duplicated. */
	u32 headers_start[0];
	u8 __pkt_type_offset[0];
	u8 pkt_type : 3, pfmemalloc : 1, ignore_df : 1, nfctinfo : 3;
	u8 nf_trace : 1, ip_summed : 2, ooo_okay : 1, l4_hash : 1, sw_hash : 1,
		wifi_acked_valid : 1, wifi_acked : 1;
	u8 no_fcs : 1, encapsulation : 1, encap_hdr_csum : 1, csum_valid : 1,
		csum_complete_sw : 1, csum_level : 2, csum_bad : 1;
	u8 ndisc_nodetype : 2, ipvs_property : 1, inner_protocol_type : 1,
		remcsum_offload : 1;

	u16 tc_index;
	u16 tc_verd;
	union {
		__wsum csum;
		struct {
			u16 csum_start;
			u16 csum_offset;
		};
	};
	u32 priority;
	int skb_iif;
	u32 hash;
	__be16 vlan_proto;
	u16 vlan_tci;
	union {
		unsigned int napi_id;
		unsigned int sender_cpu;
	};
	u32 secmark;
	union {
		u32 mark;
		u32 reserved_tailroom;
	};
	union {
		__be16 inner_protocol;
		u8 inner_ipproto;
	};
	u16 inner_transport_header;
	u16 inner_network_header;
	u16 inner_mac_header;
	__be16 protocol;
	u16 transport_header;
	u16 network_header;
	u16 mac_header;
	u32 headers_end[0];

	sk_buff_data_t tail;
	sk_buff_data_t end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	atomic_t users;
};

/* Checksum states (ip_summed). */
#define CHECKSUM_NONE        0
#define CHECKSUM_UNNECESSARY 1
#define CHECKSUM_COMPLETE    2
#define CHECKSUM_PARTIAL     3

/* Packet classes (pkt_type). */
#define PACKET_HOST      0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3

/* Fast-clone state (fclone). */
enum {
	SKB_FCLONE_UNAVAILABLE,
	SKB_FCLONE_ORIG,
	SKB_FCLONE_CLONE,
};

#define MAX_SKB_FRAGS 17

typedef struct skb_frag_struct {
	struct page *page;
	u32 page_offset;
	u32 size;
} skb_frag_t;

struct skb_shared_hwtstamps {
	ktime_t hwtstamp;
};

/* tx_flags */
enum {
	SKBTX_HW_TSTAMP = 1 << 0,
	SKBTX_SW_TSTAMP = 1 << 1,
	SKBTX_IN_PROGRESS = 1 << 2,
	SKBTX_DEV_ZEROCOPY = 1 << 3,
	SKBTX_WIFI_STATUS = 1 << 4,
	SKBTX_SHARED_FRAG = 1 << 5,
	SKBTX_SCHED_TSTAMP = 1 << 6,
};

/* gso_type */
enum {
	SKB_GSO_TCPV4 = 1 << 0,
	SKB_GSO_UDP = 1 << 1,
	SKB_GSO_DODGY = 1 << 2,
	SKB_GSO_TCP_ECN = 1 << 3,
	SKB_GSO_TCP_FIXEDID = 1 << 4,
	SKB_GSO_TCPV6 = 1 << 5,
	SKB_GSO_FCOE = 1 << 6,
	SKB_GSO_GRE = 1 << 7,
	SKB_GSO_GRE_CSUM = 1 << 8,
	SKB_GSO_IPXIP4 = 1 << 9,
	SKB_GSO_IPXIP6 = 1 << 10,
	SKB_GSO_UDP_TUNNEL = 1 << 11,
	SKB_GSO_UDP_TUNNEL_CSUM = 1 << 12,
	SKB_GSO_PARTIAL = 1 << 13,
	SKB_GSO_TUNNEL_REMCSUM = 1 << 14,
	SKB_GSO_SCTP = 1 << 15,
};

/* Completion of a zero-copy send from user pages. */
struct ubuf_info {
	void (*callback)(struct ubuf_info *, bool zerocopy_success);
	void *ctx;
	unsigned long desc;
};

/* At head + end; everything before dataref is zeroed when a data area is set up. */
struct skb_shared_info {
	u8 nr_frags;
	u8 tx_flags;
	u16 gso_size;
	u16 gso_segs;
	u16 gso_type;
	struct sk_buff *frag_list;
	struct skb_shared_hwtstamps hwtstamps;
	u32 tskey;
	__be32 ip6_frag_id;
	/* Low half: every reference to the area; high half: payload-only ones. */
	atomic_t dataref;
	void *destructor_arg;
	skb_frag_t frags[MAX_SKB_FRAGS];
};

/* The records round up to these cache-line multiples (the size rules depend on them). */
#define SKB_HEAD_RECORD_SIZE 256
#define SKB_SHINFO_RECORD_SIZE 320
static_assert(((sizeof(struct sk_buff) + 63) & ~63UL) == SKB_HEAD_RECORD_SIZE);
static_assert(((sizeof(struct skb_shared_info) + 63) & ~63UL) == SKB_SHINFO_RECORD_SIZE);

static inline unsigned char *skb_end_pointer(const struct sk_buff *skb)
{
	return skb->head + skb->end;
}
static inline struct skb_shared_info *skb_shinfo(const struct sk_buff *skb)
{
	return (struct skb_shared_info *)skb_end_pointer(skb);
}
static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb)
{
	return skb->head + skb->tail;
}
static inline bool skb_is_nonlinear(const struct sk_buff *skb)
{
	return skb->data_len != 0;
}
static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	return skb->len - skb->data_len;
}
static inline int skb_headroom(const struct sk_buff *skb)
{
	return (int)(skb->data - skb->head);
}
/* Room at the tail for skb_put: none once the buffer holds paged data. */
static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}

#ifdef __cplusplus
extern "C" {
#endif
/* Extend the linear data at the tail; past `end` the system stops. */
unsigned char *skb_put(struct sk_buff *skb, unsigned int len);
/* Shorten to len if longer (linear buffers only). */
void skb_trim(struct sk_buff *skb, unsigned int len);
/* The fatal report of an over- or underrun. */
[[noreturn]] void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[]);
#ifdef __cplusplus
}
#endif
