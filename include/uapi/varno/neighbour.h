/*
 * Neighbour messages: the entry and table headers, their attributes, the
 * reachability states and the entry flags.
 */
#pragma once
#include <varno/types.h>

/* The two pads put ndm_ifindex at offset 4 and the header ends at 12 bytes without hidden holes.
   User programs rely on these offsets. */
struct ndmsg {
	u8 ndm_family;
	u8 ndm_pad1;
	u16 ndm_pad2;
	s32 ndm_ifindex;
	u16 ndm_state;
	u8 ndm_flags;
	u8 ndm_type;
};

/* Attribute numbers follow from position, so a new one goes just before __NDA_MAX; inserting it
   earlier would renumber those after it. Here __NDA_MAX is 11 and NDA_MAX is 10. */
enum {
	NDA_UNSPEC,
	NDA_DST,
	NDA_LLADDR,
	NDA_CACHEINFO,
	NDA_PROBES,
	NDA_VLAN,
	NDA_PORT,
	NDA_VNI,
	NDA_IFINDEX,
	NDA_MASTER,
	NDA_LINK_NETNSID,
	__NDA_MAX
};
#define NDA_MAX (__NDA_MAX - 1)

/* Entry flags (ndm_flags). */
#define NTF_USE    0x01
#define NTF_SELF   0x02
#define NTF_MASTER 0x04
#define NTF_PROXY  0x08
#define NTF_ROUTER 0x80

/* Reachability states (ndm_state). */
#define NUD_INCOMPLETE 0x01
#define NUD_REACHABLE  0x02
#define NUD_STALE      0x04
#define NUD_DELAY      0x08
#define NUD_PROBE      0x10
#define NUD_FAILED     0x20
#define NUD_NOARP      0x40
#define NUD_PERMANENT  0x80
/* Zero is the absence of every state bit, so a test with & never matches it; compare ndm_state for
   equality instead. */
#define NUD_NONE       0x00

struct nda_cacheinfo {
	u32 ndm_confirmed;
	u32 ndm_used;
	u32 ndm_updated;
	u32 ndm_refcnt;
};

struct ndt_stats {
	u64 ndts_allocs;
	u64 ndts_destroys;
	u64 ndts_hash_grows;
	u64 ndts_res_failed;
	u64 ndts_lookups;
	u64 ndts_hits;
	u64 ndts_rcv_probes_mcast;
	u64 ndts_rcv_probes_ucast;
	u64 ndts_periodic_gc_runs;
	u64 ndts_forced_gc_runs;
	u64 ndts_table_fulls;
};

/* Values of one parameter set, numbered by position like the entry attributes: NDTPA_PAD is 18, so
   NDTPA_MAX is 18 as well. */
enum {
	NDTPA_UNSPEC,
	NDTPA_IFINDEX,
	NDTPA_REFCNT,
	NDTPA_REACHABLE_TIME,
	NDTPA_BASE_REACHABLE_TIME,
	NDTPA_RETRANS_TIME,
	NDTPA_GC_STALETIME,
	NDTPA_DELAY_PROBE_TIME,
	NDTPA_QUEUE_LEN,
	NDTPA_APP_PROBES,
	NDTPA_UCAST_PROBES,
	NDTPA_MCAST_PROBES,
	NDTPA_ANYCAST_DELAY,
	NDTPA_PROXY_DELAY,
	NDTPA_PROXY_QLEN,
	NDTPA_LOCKTIME,
	NDTPA_QUEUE_LENBYTES,
	NDTPA_MCAST_REPROBES,
	NDTPA_PAD,
	__NDTPA_MAX
};
#define NDTPA_MAX (__NDTPA_MAX - 1)

struct ndtmsg {
	u8 ndtm_family;
	u8 ndtm_pad1;
	u16 ndtm_pad2;
};

/* Two 16-bit fields and seven 32-bit ones fill 32 bytes with no padding. */
struct ndt_config {
	u16 ndtc_key_len;
	u16 ndtc_entry_size;
	u32 ndtc_entries;
	u32 ndtc_last_flush;
	u32 ndtc_last_rand;
	u32 ndtc_hash_rnd;
	u32 ndtc_hash_mask;
	u32 ndtc_hash_chain_gc;
	u32 ndtc_proxy_qlen;
};

enum {
	NDTA_UNSPEC,
	NDTA_NAME,
	NDTA_THRESH1,
	NDTA_THRESH2,
	NDTA_THRESH3,
	NDTA_CONFIG,
	NDTA_PARMS,
	NDTA_STATS,
	NDTA_GC_INTERVAL,
	NDTA_PAD,
	__NDTA_MAX
};
#define NDTA_MAX (__NDTA_MAX - 1)
