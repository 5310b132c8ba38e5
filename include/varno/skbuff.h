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
#include <varno/mm.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/sched/clock.h>
#include <varno/sched/clock_local.h>

struct sock;
struct net_device;
struct sec_path;
struct nf_conntrack;
struct nf_bridge_info;
struct page;
struct napi_struct;

/* Offsets from head: a buffer never spans more than 4 GiB. */
typedef unsigned int sk_buff_data_t;

/*
 * TCP's own send stamp, kept where the receive time would be: the local
 * clock in µs and the tick count, taken together. The µs half wraps
 * after about 71 minutes; the tick half then still orders and measures.
 */
struct skb_mstamp {
	union {
		u64 v64;
		struct {
			u32 stamp_us;
			u32 stamp_jiffies;
		};
	};
};

/* Taken for every segment sent and every acknowledgement: the clock read in line. */
static __always_inline void skb_mstamp_get(struct skb_mstamp *cl)
{
	u64 val = local_clock_inline();

	cl->stamp_us = (u32)(val / NSEC_PER_USEC);
	cl->stamp_jiffies = (u32)jiffies;
}

/* µs from t0 to t1; from the ticks when the µs half went backwards or cannot hold the span. */
static inline u32 skb_mstamp_us_delta(const struct skb_mstamp *t1, const struct skb_mstamp *t0)
{
	s32 delta_us = (s32)(t1->stamp_us - t0->stamp_us);
	u32 delta_jiffies = t1->stamp_jiffies - t0->stamp_jiffies;

	/* 536,870 ticks of 4,000 µs are the most a signed 32-bit µs count holds. */
	if (delta_us <= 0 || delta_jiffies >= (u32)(S32_MAX / (USEC_PER_SEC / HZ)))
		return delta_jiffies * (u32)(USEC_PER_SEC / HZ);
	return (u32)delta_us;
}

/* Whether t1 was taken after t0: the ticks decide, the µs only within one tick. */
static inline bool skb_mstamp_after(const struct skb_mstamp *t1, const struct skb_mstamp *t0)
{
	s32 diff = (s32)(t1->stamp_jiffies - t0->stamp_jiffies);

	if (!diff)
		diff = (s32)(t1->stamp_us - t0->stamp_us);
	return diff > 0;
}

/* _skb_refdst: the route pointer, with bit 0 set when it is held without a reference. */
#define SKB_DST_NOREF	1UL
#define SKB_DST_PTRMASK	~(SKB_DST_NOREF)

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
	raw_spinlock_t raw_lock; /* for queues touched with interrupts off */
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
#define PACKET_OUTGOING  4
#define PACKET_LOOPBACK  5
#define PACKET_USER      6
#define PACKET_KERNEL    7

/*
 * A free or an orphaning that names no usual destructor (Known left at
 * nullptr) calls any through the pointer.
 */
template <typename T>
constexpr bool skb_no_known_destructor = false;
template <>
constexpr bool skb_no_known_destructor<decltype(nullptr)> = true;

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

/*
 * Sums over packet bytes: update() sums one block onto a running sum,
 * combine() adds a block's sum found at byte offset of the packet (an odd
 * offset swaps the bytes of the ones'-complement sum).
 */
struct skb_checksum_ops {
	__wsum (*update)(const void *mem, int len, __wsum wsum);
	__wsum (*combine)(__wsum csum, __wsum csum2, int offset, int len);
};

/* The sequential reader's place in [lower_offset, upper_offset) of root_skb. */
struct skb_seq_state {
	u32 lower_offset;
	u32 upper_offset;
	u32 frag_idx;
	u32 stepped_offset; /* bytes of cur_skb's packet before the current piece */
	struct sk_buff *root_skb;
	struct sk_buff *cur_skb;
	u8 *frag_data;      /* the mapped fragment page, or null */
};

struct scatterlist;
struct ts_config;
struct pipe_inode_info;
struct splice_pipe_desc;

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

static inline struct skb_shared_hwtstamps *skb_hwtstamps(struct sk_buff *skb)
{
	return &skb_shinfo(skb)->hwtstamps;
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

/* The tail room a writer may fill: what the owner reserved stays free. */
static inline int skb_availroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail) - (int)skb->reserved_tailroom;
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
	raw_spin_lock_init(&list->raw_lock);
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
/* For a header the caller made linear and found whole: the paged part still cannot be pulled. */
static inline unsigned char *__skb_pull(struct sk_buff *skb, unsigned int len)
{
	skb->len -= len;
	BUG_ON(skb->len < skb->data_len);
	skb->data += len;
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
/*
 * Extend the linear data at the front; before `head` the system stops. In
 * line for every caller (the exported entry stays for others); the fatal
 * report, with the layout as the push left it, is out of line.
 */
[[noreturn]] __cold void skb_under_panic(struct sk_buff *skb, unsigned int len, void *addr);
__always_inline unsigned char *skb_push(struct sk_buff *skb, unsigned int len)
{
	/* Compared before moving: a pointer below head is not even formed. */
	if (unlikely(len > (unsigned long)skb_headroom(skb)))
		skb_under_panic(skb, len, ({ __label__ here; here: &&here; }));
	return __skb_push(skb, len);
}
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
/* __alloc_skb(size, gfp_mask, 0, any node), its flag tests folded away. */
struct sk_buff *alloc_skb_plain(unsigned int size, gfp_t gfp_mask);
/* __alloc_skb(size, gfp_mask, SKB_ALLOC_FCLONE, any node), the same way. */
struct sk_buff *alloc_skb_fclone_plain(unsigned int size, gfp_t gfp_mask);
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
void skb_scrub_packet(struct sk_buff *skb, bool xnet);
void skb_release_data(struct sk_buff *skb);
void skb_free_head(struct sk_buff *skb);
void kfree_skbmem(struct sk_buff *skb);
void skb_release_all(struct sk_buff *skb);
#ifdef __cplusplus
}
#endif

static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	return alloc_skb_plain(size, priority);
}
static inline struct sk_buff *alloc_skb_fclone(unsigned int size, gfp_t priority)
{
	return alloc_skb_fclone_plain(size, priority);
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


/* ---- shared data: fragments, chain, clones ---- */

static inline unsigned int skb_frag_size(const skb_frag_t *frag) { return frag->size; }
static inline void skb_frag_size_set(skb_frag_t *frag, unsigned int size) { frag->size = size; }
static inline void skb_frag_size_add(skb_frag_t *frag, int delta) { frag->size += delta; }
static inline void skb_frag_size_sub(skb_frag_t *frag, int delta) { frag->size -= delta; }
static inline struct page *skb_frag_page(const skb_frag_t *frag) { return frag->page; }
static inline void *skb_frag_address(const skb_frag_t *frag)
{
	return (char *)page_address(frag->page) + frag->page_offset;
}
static inline void __skb_frag_ref(skb_frag_t *frag) { get_page(frag->page); }
static inline void skb_frag_ref(struct sk_buff *skb, int f) { __skb_frag_ref(&skb_shinfo(skb)->frags[f]); }
static inline void __skb_frag_unref(skb_frag_t *frag) { put_page(frag->page); }
static inline void skb_frag_unref(struct sk_buff *skb, int f) { __skb_frag_unref(&skb_shinfo(skb)->frags[f]); }

/* A page taken from the emergency reserves carries an index of all ones. */
static inline bool skb_page_is_pfmemalloc(const struct page *page)
{
	return compound_head((struct page *)page)->index == ~0UL;
}

static inline void __skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
	skb_frag_t *frag = &skb_shinfo(skb)->frags[i];

	frag->page = page;
	frag->page_offset = (u32)off;
	skb_frag_size_set(frag, (unsigned int)size);
	if (skb_page_is_pfmemalloc(page))
		skb->pfmemalloc = 1;
}
/* Set fragment i and count the fragments up to it; lengths are the caller's. */
static inline void skb_fill_page_desc(struct sk_buff *skb, int i, struct page *page, int off, int size)
{
	__skb_fill_page_desc(skb, i, page, off, size);
	skb_shinfo(skb)->nr_frags = (u8)(i + 1);
}

static inline bool skb_has_frag_list(const struct sk_buff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
static inline void skb_frag_list_init(struct sk_buff *skb) { skb_shinfo(skb)->frag_list = nullptr; }
#define skb_walk_frags(skb, iter) for (iter = skb_shinfo(skb)->frag_list; iter; iter = iter->next)

/* Held by more than one user: must not be changed in place. */
static inline bool skb_shared(const struct sk_buff *skb) { return atomic_read(&skb->users) != 1; }

/* Another header also covers this one's headers (payload-only holders do not count). */
static inline bool skb_header_cloned(const struct sk_buff *skb)
{
	int dataref;

	if (!skb->cloned)
		return false;
	dataref = atomic_read(&skb_shinfo(skb)->dataref);
	dataref = (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT);
	return dataref != 1;
}

/*
 * skb, not yet shared with anyone, keeps only its payload for itself: the
 * room before its data belongs to whichever clone is made of it, which may
 * then write its own headers there in place. Its dataref holds one payload
 * reference beside the one of the area.
 */
static inline void __skb_header_release(struct sk_buff *skb)
{
	skb->nohdr = 1;
	atomic_set(&skb_shinfo(skb)->dataref, 1 + (1 << SKB_DATAREF_SHIFT));
}

/* A clone may write len bytes of headers in place when nobody else sees them. */
static inline bool skb_clone_writable(const struct sk_buff *skb, unsigned int len)
{
	return !skb_header_cloned(skb) && skb_headroom(skb) + len <= skb->hdr_len;
}

static inline bool skb_pfmemalloc(const struct sk_buff *skb) { return skb->pfmemalloc; }

/* ---- header offsets (from head) ---- */

static inline unsigned char *skb_transport_header(const struct sk_buff *skb) { return skb->head + skb->transport_header; }
static inline unsigned char *skb_network_header(const struct sk_buff *skb) { return skb->head + skb->network_header; }
static inline unsigned char *skb_mac_header(const struct sk_buff *skb) { return skb->head + skb->mac_header; }
static inline bool skb_mac_header_was_set(const struct sk_buff *skb) { return skb->mac_header != (u16)~0U; }
static inline void skb_reset_network_header(struct sk_buff *skb) { skb->network_header = (u16)(skb->data - skb->head); }
static inline void skb_reset_transport_header(struct sk_buff *skb) { skb->transport_header = (u16)(skb->data - skb->head); }
static inline void skb_reset_mac_header(struct sk_buff *skb) { skb->mac_header = (u16)(skb->data - skb->head); }
static inline void skb_set_network_header(struct sk_buff *skb, int offset)
{
	skb->network_header = (u16)(skb->data - skb->head + offset);
}
static inline void skb_set_transport_header(struct sk_buff *skb, int offset)
{
	skb->transport_header = (u16)(skb->data - skb->head + offset);
}
/* The link-layer header's length: from its start to the network header. */
static inline void skb_reset_mac_len(struct sk_buff *skb) { skb->mac_len = (u16)(skb->network_header - skb->mac_header); }
static inline unsigned int skb_end_offset(const struct sk_buff *skb) { return skb->end; }
/* The flow hash as recorded, without computing one. */
static inline u32 skb_get_hash_raw(const struct sk_buff *skb) { return skb->hash; }
static inline int skb_checksum_start_offset(const struct sk_buff *skb) { return skb->csum_start - skb_headroom(skb); }

static inline void skb_copy_from_linear_data(const struct sk_buff *skb, void *to, unsigned int len)
{
	__builtin_memcpy(to, skb->data, len);
}
static inline void skb_copy_to_linear_data(struct sk_buff *skb, const void *from, unsigned int len)
{
	__builtin_memcpy(skb->data, from, len);
}

#ifdef __cplusplus
extern "C" {
#endif
extern struct kmem_cache *skbuff_head_cache;
extern struct kmem_cache *skbuff_fclone_cache;

/* ---- reshaping ---- */
struct sk_buff *__skb_clone(struct sk_buff *n, struct sk_buff *skb);
void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old);
void copy_skb_header(struct sk_buff *n, const struct sk_buff *old);
struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src);
struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp_mask);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp_mask);
struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp_mask, bool fclone);
struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom);
/*
 * An output's buffer with at least headroom bytes in front: a new one,
 * charged to skb's socket, and skb consumed; NULL when none could be had,
 * skb then left to the caller to count and free.
 */
struct sk_buff *skb_realloc_headroom_owned(struct sk_buff *skb, unsigned int headroom);
struct sk_buff *pskb_extract(struct sk_buff *skb, int off, int to_copy, gfp_t gfp);
int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp_mask);
int ___pskb_trim(struct sk_buff *skb, unsigned int len);
unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta);
/* Drops the first len bytes of the page fragments (the caller fixes the lengths). */
void skb_frags_drop_head(struct sk_buff *skb, int len);
int skb_pad(struct sk_buff *skb, int pad);
int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp_mask);
void skb_headers_offset_update(struct sk_buff *skb, int off);
int skb_ensure_writable(struct sk_buff *skb, int write_len);
int skb_prepare_for_shift(struct sk_buff *skb);
int skb_cow_data(struct sk_buff *skb, int tailbits, struct sk_buff **trailer);

/* ---- packet bytes ---- */
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len);
__wsum __skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum,
		      const struct skb_checksum_ops *ops);
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len, __wsum csum);
__sum16 __skb_checksum_complete_head(struct sk_buff *skb, int len);
__sum16 __skb_checksum_complete(struct sk_buff *skb);
__wsum skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, __wsum csum);
void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to);
__wsum csum_partial_ext(const void *buff, int len, __wsum sum);
__wsum csum_block_add_ext(__wsum csum, __wsum csum2, int offset, int len);
int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len);
void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st);
void skb_abort_seq_read(struct skb_seq_state *st);
unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config);
int skb_append_pagefrags(struct sk_buff *skb, struct page *page, int offset, size_t size);
void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize);
int skb_splice_bits(struct sk_buff *skb, struct sock *sk, unsigned int offset, struct pipe_inode_info *pipe,
		    unsigned int tlen, unsigned int flags);
void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i);
int skb_append_datato_frags(struct sock *sk, struct sk_buff *skb,
			    int (*getfrag)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
			    void *from, int length);
unsigned int skb_zerocopy_headlen(const struct sk_buff *from);
int skb_zerocopy(struct sk_buff *to, struct sk_buff *from, int len, int hlen);
/* A transmit that will not happen: a zero-copy sender learns its pages were not sent from. */
void skb_tx_error(struct sk_buff *skb);

/* ---- transmit timestamps ---- */
extern int sysctl_tstamp_allow_data;
/* Report a stamp of kind tstype (SCM_TSTAMP_*) of a sent buffer to sk's error queue. */
void __skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps, struct sock *sk, int tstype);
void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps);
/* A driver's clone (skb_clone_sk) comes back with the device's time; always consumed. */
void skb_complete_tx_timestamp(struct sk_buff *skb, struct skb_shared_hwtstamps *hwtstamps);
void __skb_complete_tx_timestamp(struct sk_buff *skb, struct sock *sk, int tstype);
bool skb_may_tx_timestamp(struct sock *sk, bool tsonly);
void skb_complete_wifi_ack(struct sk_buff *skb, bool acked);
struct sk_buff *skb_clone_sk(struct sk_buff *skb);

/* ---- locked queues ---- */
void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk);
void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk);
struct sk_buff *skb_dequeue(struct sk_buff_head *list);
struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list);
void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list);
void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list);
void skb_queue_purge(struct sk_buff_head *list);
void skb_rbtree_purge(struct rb_root *root);
#ifdef __cplusplus
}
#endif

/* Buffers kept in a red-black tree (through rbnode) instead of a list. */
static inline struct sk_buff *rb_to_skb(struct rb_node *node)
{
	return node ? container_of(node, struct sk_buff, rbnode) : nullptr;
}
static inline struct sk_buff *skb_rb_first(const struct rb_root *root)
{
	return rb_to_skb(rb_first(root));
}
static inline struct sk_buff *skb_rb_last(const struct rb_root *root)
{
	return rb_to_skb(rb_last(root));
}
static inline struct sk_buff *skb_rb_next(struct sk_buff *skb)
{
	return rb_to_skb(rb_next(&skb->rbnode));
}
static inline struct sk_buff *skb_rb_prev(struct sk_buff *skb)
{
	return rb_to_skb(rb_prev(&skb->rbnode));
}

/* ---- queues without their lock (the caller holds it or owns the queue) ---- */

static inline bool skb_queue_empty(const struct sk_buff_head *list)
{
	return list->next == (const struct sk_buff *)list;
}
static inline u32 skb_queue_len(const struct sk_buff_head *list) { return list->qlen; }
static inline bool skb_queue_is_last(const struct sk_buff_head *list, const struct sk_buff *skb)
{
	return skb->next == (const struct sk_buff *)list;
}
static inline bool skb_queue_is_first(const struct sk_buff_head *list, const struct sk_buff *skb)
{
	return skb->prev == (const struct sk_buff *)list;
}
static inline struct sk_buff *skb_peek(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->next;

	return skb == (const struct sk_buff *)list ? nullptr : skb;
}
static inline struct sk_buff *skb_peek_tail(const struct sk_buff_head *list)
{
	struct sk_buff *skb = list->prev;

	return skb == (const struct sk_buff *)list ? nullptr : skb;
}

static inline void __skb_insert(struct sk_buff *newsk, struct sk_buff *prev, struct sk_buff *next,
				struct sk_buff_head *list)
{
	newsk->next = next;
	newsk->prev = prev;
	next->prev = prev->next = newsk;
	list->qlen++;
}
static inline void __skb_queue_after(struct sk_buff_head *list, struct sk_buff *prev, struct sk_buff *newsk)
{
	__skb_insert(newsk, prev, prev->next, list);
}
static inline void __skb_queue_before(struct sk_buff_head *list, struct sk_buff *next, struct sk_buff *newsk)
{
	__skb_insert(newsk, next->prev, next, list);
}
static inline void __skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_queue_after(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
	__skb_queue_before(list, (struct sk_buff *)list, newsk);
}
static inline void __skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
	struct sk_buff *next = skb->next, *prev = skb->prev;

	list->qlen--;
	skb->next = skb->prev = nullptr;
	next->prev = prev;
	prev->next = next;
}
static inline struct sk_buff *__skb_dequeue(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek(list);

	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline struct sk_buff *__skb_dequeue_tail(struct sk_buff_head *list)
{
	struct sk_buff *skb = skb_peek_tail(list);

	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
static inline void __skb_queue_purge(struct sk_buff_head *list)
{
	struct sk_buff *skb;

	while ((skb = __skb_dequeue(list)) != nullptr)
		kfree_skb(skb);
}
#define skb_queue_walk(queue, skb) \
	for (skb = (queue)->next; skb != (struct sk_buff *)(queue); skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp) \
	for (skb = (queue)->next, tmp = skb->next; skb != (struct sk_buff *)(queue); skb = tmp, tmp = skb->next)

/* Copy the user zero-copy pages of skb before they are shared or copied: 0 or -ENOMEM. */
static inline int skb_orphan_frags(struct sk_buff *skb, gfp_t gfp_mask)
{
	if (likely(!(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY)))
		return 0;
	return skb_copy_ubufs(skb, gfp_mask);
}

static inline struct sk_buff *__pskb_copy(struct sk_buff *skb, int headroom, gfp_t gfp_mask)
{
	return __pskb_copy_fclone(skb, headroom, gfp_mask, false);
}
/* A copy of the linear part with the paged data shared. */
static inline struct sk_buff *pskb_copy(struct sk_buff *skb, gfp_t gfp_mask)
{
	return __pskb_copy(skb, skb_headroom(skb), gfp_mask);
}
static inline struct sk_buff *pskb_copy_for_clone(struct sk_buff *skb, gfp_t gfp_mask)
{
	return __pskb_copy_fclone(skb, skb_headroom(skb), gfp_mask, true);
}

/* Make the first len bytes linear: false when the buffer is shorter or memory is short. */
static inline bool pskb_may_pull(struct sk_buff *skb, unsigned int len)
{
	if (likely(len <= skb_headlen(skb)))
		return true;
	if (unlikely(len > skb->len))
		return false;
	return __pskb_pull_tail(skb, (int)(len - skb_headlen(skb))) != nullptr;
}

/* skb_pull for a buffer whose first len bytes may still be paged. */
static inline unsigned char *pskb_pull(struct sk_buff *skb, unsigned int len)
{
	if (unlikely(len > skb->len))
		return nullptr;
	if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(len - skb_headlen(skb))))
		return nullptr;
	skb->len -= len;
	skb->data += len;
	return skb->data;
}

static inline int __pskb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->data_len)
		return ___pskb_trim(skb, len);
	__skb_trim(skb, len);
	return 0;
}
/* Shorten to len, paged data included: 0 or -ENOMEM. */
static inline int pskb_trim(struct sk_buff *skb, unsigned int len)
{
	return len < skb->len ? __pskb_trim(skb, len) : 0;
}

/* Trim to len; a complete checksum no longer covers the data and is dropped. */
static inline int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
	if (len >= skb->len)
		return 0;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	return __pskb_trim(skb, len);
}

static inline int skb_network_offset(const struct sk_buff *skb)
{
	return (int)(skb_network_header(skb) - skb->data);
}

static inline void skb_clear_hash(struct sk_buff *skb)
{
	skb->hash = 0;
	skb->sw_hash = 0;
	skb->l4_hash = 0;
}

/* Give a clone its own copy of the data before it is written: 0 or -ENOMEM. */
static inline int skb_unclone(struct sk_buff *skb, gfp_t pri)
{
	if (skb_cloned(skb))
		return pskb_expand_head(skb, 0, 0, pri);
	return 0;
}

/* All bytes into the linear part: 0 or -ENOMEM. */
static inline int __skb_linearize(struct sk_buff *skb)
{
	return __pskb_pull_tail(skb, (int)skb->data_len) ? 0 : -ENOMEM;
}
static inline int skb_linearize(struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? __skb_linearize(skb) : 0;
}
/* Linear and private. */
static inline int skb_linearize_cow(struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) || skb_cloned(skb) ? __skb_linearize(skb) : 0;
}

/* Zero-fill the buffer up to len bytes; on failure the buffer is freed. */
static inline int skb_put_padto(struct sk_buff *skb, unsigned int len)
{
	unsigned int size = skb->len;

	if (unlikely(size < len)) {
		len -= size;
		if (skb_pad(skb, (int)len))
			return -ENOMEM;
		__skb_put(skb, len);
	}
	return 0;
}

/* At least headroom bytes of private headroom: 0 or -ENOMEM. */
static inline int __skb_cow(struct sk_buff *skb, unsigned int headroom, bool cloned)
{
	int delta = 0;

	if (headroom > (unsigned int)skb_headroom(skb))
		delta = (int)headroom - skb_headroom(skb);
	if (delta || cloned)
		return pskb_expand_head(skb, ALIGN(delta > 0 ? delta : 0, NET_SKB_PAD), 0, GFP_ATOMIC);
	return 0;
}
static inline int skb_cow(struct sk_buff *skb, unsigned int headroom)
{
	return __skb_cow(skb, headroom, skb_cloned(skb));
}
static inline int skb_cow_head(struct sk_buff *skb, unsigned int headroom)
{
	return __skb_cow(skb, headroom, skb_header_cloned(skb));
}

/* Give up skb for its replacement nskb; when none could be made skb is dropped all the same. */
static inline struct sk_buff *skb_replace_by(struct sk_buff *skb, struct sk_buff *nskb)
{
	if (likely(nskb))
		consume_skb(skb);
	else
		kfree_skb(skb);
	return nskb;
}
/* A buffer the caller may change: the shared original is exchanged for a clone. */
static inline struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri)
{
	return skb_shared(skb) ? skb_replace_by(skb, skb_clone(skb, pri)) : skb;
}
/* A buffer whose data the caller may change: cloned data is exchanged for a copy. */
static inline struct sk_buff *skb_unshare(struct sk_buff *skb, gfp_t pri)
{
	return skb_cloned(skb) ? skb_replace_by(skb, skb_copy(skb, pri)) : skb;
}

/* ---- segmentation and merging ---- */

/* A gso_size that means: each chain member is one segment. */
#define GSO_BY_FRAGS 0xFFFF

/* What segmentation keeps in the control buffer, behind the layers' own 32 bytes. */
struct skb_gso_cb {
	union {
		int mac_offset;  /* offset from head of the outermost link header */
		int data_offset; /* offset of the data in a partial segment */
	};
	int encap_level;        /* bytes of outer headers above the current layer */
	__wsum csum;            /* running software checksum of the payload */
	u16 csum_start;         /* where that sum starts, from head */
};
#define SKB_SGO_CB_OFFSET 32
#define SKB_GSO_CB(skb) ((struct skb_gso_cb *)((skb)->cb + SKB_SGO_CB_OFFSET))
static_assert(SKB_SGO_CB_OFFSET + sizeof(struct skb_gso_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline bool skb_is_gso(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_size != 0;
}

static inline bool skb_is_gso_v6(const struct sk_buff *skb)
{
	return skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6;
}

/* A segment the device will checksum: an outer layer's sum starts where the device's does. */
static inline void gso_reset_checksum(struct sk_buff *skb, __wsum res)
{
	SKB_GSO_CB(skb)->csum = res;
	SKB_GSO_CB(skb)->csum_start = skb->csum_start;
}

/*
 * A segment whose payload sum segmentation computed in software: the
 * folded checksum from the transport header, res (the complemented check
 * field) carried on for an outer layer.
 */
static inline __sum16 gso_make_checksum(struct sk_buff *skb, __wsum res)
{
	unsigned char *csum_start = skb_transport_header(skb);
	int plen = (int)((skb->head + SKB_GSO_CB(skb)->csum_start) - csum_start);
	__wsum partial = SKB_GSO_CB(skb)->csum;

	SKB_GSO_CB(skb)->csum = res;
	SKB_GSO_CB(skb)->csum_start = (u16)(csum_start - skb->head);
	return csum_fold(csum_partial(csum_start, plen, partial));
}

typedef u64 netdev_features_t;

extern "C" {
__be16 skb_network_protocol(struct sk_buff *skb, int *depth);
bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off);
int skb_maybe_pull_tail(struct sk_buff *skb, unsigned int len, unsigned int max);
__sum16 *skb_checksum_setup_ip(struct sk_buff *skb, int proto, unsigned int off);
int skb_checksum_setup(struct sk_buff *skb, bool recalculate);
/*
 * Check a packet whose transport part is transport_len bytes with skb_chkf
 * (data at the transport header): skb, or a trimmed clone the caller frees
 * when the packet holds more; NULL when the check fails.
 */
struct sk_buff *skb_checksum_trimmed(struct sk_buff *skb, unsigned int transport_len,
				     __sum16 (*skb_chkf)(struct sk_buff *skb));
/* A large-receive aggregate reached forwarding: say so (rate-limited). */
void __skb_warn_lro_forwarding(const struct sk_buff *skb);
/*
 * header_len bytes of linear room and page fragments covering data_len
 * bytes (sizes set; len and data_len are the caller's to set); NULL with
 * *errcode -EMSGSIZE (more than MAX_SKB_FRAGS pages) or -ENOBUFS.
 */
/* The head of a buffer with page fragments: a sleeping allocation tries harder for it. */
static inline gfp_t skb_frags_head_gfp(gfp_t gfp_mask)
{
	return (gfp_mask & __GFP_DIRECT_RECLAIM) ? gfp_mask | __GFP_REPEAT : gfp_mask;
}
struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
				     int *errcode, gfp_t gfp_mask);
int skb_vlan_push(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci);
int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci);
int skb_vlan_pop(struct sk_buff *skb);
struct sk_buff *skb_vlan_untag(struct sk_buff *skb);
struct sk_buff *skb_segment(struct sk_buff *head_skb, netdev_features_t features);
int skb_gro_receive(struct sk_buff **head, struct sk_buff *skb);
bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize);
int skb_shift(struct sk_buff *tgt, struct sk_buff *skb, int shiftlen);
void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len);
unsigned int skb_gso_transport_seglen(const struct sk_buff *skb);
bool skb_gso_validate_mtu(const struct sk_buff *skb, unsigned int mtu);
}
