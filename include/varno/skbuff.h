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
 * Headers come from two caches: "skbuff_head_cache" for single headers and
 * "skbuff_fclone_cache" for fast-clone pairs (a header with its future clone
 * beside it). `users` counts references to a header, `dataref` in the shared
 * information the headers sharing one data area.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/ktime.h>
#include <varno/rbtree.h>
#include <varno/atomic.h>
#include <varno/gfp.h>
#include <varno/spinlock.h>
#include <varno/checksum.h>

struct sock;
struct net_device;
struct sec_path;
struct nf_conntrack;
struct nf_bridge_info;
struct page;
struct napi_struct;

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

/* A queue of buffers with its own lock; the links overlay the first two of sk_buff. */
struct sk_buff_head {
	struct sk_buff *next;
	struct sk_buff *prev;
	u32 qlen;
	spinlock_t lock;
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

/* Data areas and their slack are measured in cache lines. */
#define SKB_DATA_ALIGN(x) (((x) + 63UL) & ~63UL)
/* The linear room left in an area of x bytes once the shared information sits at its end. */
#define SKB_WITH_OVERHEAD(x) ((x) - SKB_SHINFO_RECORD_SIZE)
/* What a slab-backed area of x linear bytes costs with its header and shared information. */
#define SKB_TRUESIZE(x) ((x) + SKB_HEAD_RECORD_SIZE + SKB_SHINFO_RECORD_SIZE)
/* Headroom of a receive buffer. */
#define NET_SKB_PAD 64

/* __alloc_skb flags. */
#define SKB_ALLOC_FCLONE 0x01 /* a fast-clone pair */
#define SKB_ALLOC_RX     0x02 /* receive path: may use the emergency reserves */

/* A header and its future clone, allocated as one record. */
struct sk_buff_fclones {
	struct sk_buff skb1;
	struct sk_buff skb2;
	atomic_t fclone_ref; /* headers of the pair in use */
};

/* The dataref halves: a payload-only (nohdr) header holds one of each. */
#define SKB_DATAREF_SHIFT 16
#define SKB_DATAREF_MASK ((1 << SKB_DATAREF_SHIFT) - 1)

/* Fragments per buffer the TCP send path uses (net.core.max_skb_frags). */
extern "C" int sysctl_max_skb_frags;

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

/* The data area is shared with another header: only its payload may be written. */
static inline bool skb_cloned(const struct sk_buff *skb)
{
	return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}

static inline void __skb_queue_head_init(struct sk_buff_head *list)
{
	list->prev = list->next = (struct sk_buff *)list;
	list->qlen = 0;
}
static inline void skb_queue_head_init(struct sk_buff_head *list)
{
	spin_lock_init(&list->lock);
	__skb_queue_head_init(list);
}

/* Move the empty buffer's data and tail forward: room for headers pushed later. */
static inline void skb_reserve(struct sk_buff *skb, int len)
{
	skb->data += len;
	skb->tail += len;
}

static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	atomic_inc(&skb->users);
	return skb;
}

static inline void skb_reset_tail_pointer(struct sk_buff *skb)
{
	skb->tail = (sk_buff_data_t)(skb->data - skb->head);
}
static inline void skb_set_tail_pointer(struct sk_buff *skb, const int offset)
{
	skb_reset_tail_pointer(skb);
	skb->tail += offset;
}

/* The unchecked edits, for callers that have checked the room themselves. */
static inline unsigned char *__skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb_tail_pointer(skb);

	skb->tail += len;
	skb->len += len;
	return tmp;
}
static inline unsigned char *__skb_push(struct sk_buff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	return skb->data;
}
static inline void __skb_trim(struct sk_buff *skb, unsigned int len)
{
	skb->len = len;
	skb_set_tail_pointer(skb, (int)len);
}

/* The checksum of a complete buffer loses the bytes just pulled off its front. */
static inline void skb_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(start, (int)len, 0));
	else if (skb->ip_summed == CHECKSUM_PARTIAL &&
		 (int)skb->csum_start - skb_headroom(skb) < 0)
		skb->ip_summed = CHECKSUM_NONE;
}

#ifdef __cplusplus
extern "C" {
#endif
/* Extend the linear data at the tail; past `end` the system stops. */
unsigned char *skb_put(struct sk_buff *skb, unsigned int len);
/* Put len bytes at the end of tail, the last buffer of skb's chain. */
unsigned char *pskb_put(struct sk_buff *skb, struct sk_buff *tail, unsigned int len);
/* Extend the linear data at the front; before `head` the system stops. */
unsigned char *skb_push(struct sk_buff *skb, unsigned int len);
/* Remove len bytes from the front; null (and nothing changed) when the buffer is shorter. */
unsigned char *skb_pull(struct sk_buff *skb, unsigned int len);
/* skb_pull keeping the checksum state true. */
unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len);
/* Shorten to len if longer (linear buffers only). */
void skb_trim(struct sk_buff *skb, unsigned int len);
/* The fatal report of an over- or underrun. */
[[noreturn]] void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[]);

/* Allocation: each returns the new buffer or null. */
struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp_mask, int flags, int node);
struct sk_buff *__alloc_skb_head(gfp_t gfp_mask, int node);
struct sk_buff *__build_skb(void *data, unsigned int frag_size);
struct sk_buff *build_skb(void *data, unsigned int frag_size);
void *netdev_alloc_frag(unsigned int fragsz);
void *napi_alloc_frag(unsigned int fragsz);
struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int len, gfp_t gfp_mask);
struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int len, gfp_t gfp_mask);
void skb_init(void);

/* Freeing. */
void kfree_skb(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
void __kfree_skb(struct sk_buff *skb);
void kfree_skb_list(struct sk_buff *segs);
void kfree_skb_partial(struct sk_buff *skb, bool head_stolen);
void napi_consume_skb(struct sk_buff *skb, int budget);
void __kfree_skb_flush(void);
void __kfree_skb_defer(struct sk_buff *skb);
void skb_release_head_state(struct sk_buff *skb);
void skb_release_data(struct sk_buff *skb);
void skb_free_head(struct sk_buff *skb);
void kfree_skbmem(struct sk_buff *skb);
void skb_release_all(struct sk_buff *skb);
#ifdef __cplusplus
}
#endif

static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	return __alloc_skb(size, priority, 0, -1);
}
static inline struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority)
{
	return __alloc_skb(size, priority, SKB_ALLOC_FCLONE, -1);
}
static inline struct sk_buff *alloc_skb_head(gfp_t priority)
{
	return __alloc_skb_head(priority, -1);
}
static inline struct sk_buff *netdev_alloc_skb(struct net_device *dev, unsigned int length)
{
	return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
static inline struct sk_buff *napi_alloc_skb(struct napi_struct *napi, unsigned int length)
{
	return __napi_alloc_skb(napi, length, GFP_ATOMIC);
}

/* ---- buffer queues (sk_buff_head) ---- */

static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
	return list->next == (const struct sk_buff *)list;
}

/* The first buffer, or null; the caller holds the queue's lock or owns the queue. */
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->next;

	return skb == (const struct sk_buff *)list ? nullptr : skb;
}

static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *skb)
{
	struct sk_buff *prev = list->prev;

	skb->next = (struct sk_buff *)list;
	skb->prev = prev;
	prev->next = skb;
	list->prev = skb;
	list->qlen++;
}

static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	struct sk_buff *next = skb->next, *prev = skb->prev;

	list->qlen--;
	next->prev = prev;
	prev->next = next;
	skb->next = skb->prev = nullptr;
}

static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek(list);

	if (skb)
		__skb_unlink(skb, list);
	return skb;
}

static inline void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *skb)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	__skb_queue_tail(list, skb);
	spin_unlock_irqrestore(&list->lock, flags);
}

static inline struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
	unsigned long flags;

	spin_lock_irqsave(&list->lock, flags);
	struct sk_buff *skb = __skb_dequeue(list);
	spin_unlock_irqrestore(&list->lock, flags);
	return skb;
}

/* Free every queued buffer. */
static inline void skb_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;

	while ((skb = skb_dequeue(list)) != nullptr)
		kfree_skb(skb);
}

static inline bool skb_shared(const struct sk_buff *skb)
{
	return atomic_read(&skb->users) != 1;
}
