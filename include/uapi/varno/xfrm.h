/*
 * The IPsec configuration messages of netlink protocol 6 (NETLINK_XFRM):
 * message types, their fixed parts and attributes.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/netlink.h>


/* Lays out the records that IPsec tools and the kernel exchange over netlink, with security
   associations and policies as the two main objects. A message type picks the fixed part that
   follows the netlink header, and optional data such as keys, templates and encapsulation travels
   as attributes behind it. Larger records embed the address, selector, identity and lifetime
   records, so changing one of those moves the fields of its users. Types start at 0x10 because
   netlink keeps lower values for its own control messages; counting on from there makes
   XFRM_MSG_MAPPING 0x26. */
enum {
	XFRM_MSG_BASE = 0x10,
	XFRM_MSG_NEWSA = 0x10,
	XFRM_MSG_DELSA,
	XFRM_MSG_GETSA,
	XFRM_MSG_NEWPOLICY,
	XFRM_MSG_DELPOLICY,
	XFRM_MSG_GETPOLICY,
	XFRM_MSG_ALLOCSPI,
	XFRM_MSG_ACQUIRE,
	XFRM_MSG_EXPIRE_,
	XFRM_MSG_UPDPOLICY,
	XFRM_MSG_UPDSA,
	XFRM_MSG_POLEXPIRE_,
	XFRM_MSG_FLUSHSA,
	XFRM_MSG_FLUSHPOLICY,
	XFRM_MSG_NEWAE_,
	XFRM_MSG_GETAE,
	XFRM_MSG_REPORT,
	XFRM_MSG_MIGRATE,
	XFRM_MSG_NEWSADINFO,
	XFRM_MSG_GETSADINFO,
	XFRM_MSG_NEWSPDINFO,
	XFRM_MSG_GETSPDINFO,
	XFRM_MSG_MAPPING,
	XFRM_MSG_MAX = XFRM_MSG_MAPPING,
};

/* Attribute numbers come from position, so a new one belongs just before XFRMA_MAX; inserting one
   earlier would renumber those after it. */
enum {
	XFRMA_UNSPEC,
	XFRMA_ALG_AUTH,
	XFRMA_ALG_CRYPT,
	XFRMA_ALG_COMP,
	XFRMA_ENCAP,
	XFRMA_TMPL,
	XFRMA_SA,
	XFRMA_POLICY,
	XFRMA_SEC_CTX,
	XFRMA_LTIME_VAL,
	XFRMA_REPLAY_VAL,
	XFRMA_REPLAY_THRESH,
	XFRMA_ETIMER_THRESH,
	XFRMA_SRCADDR,
	XFRMA_COADDR,
	XFRMA_LASTUSED,
	XFRMA_POLICY_TYPE,
	XFRMA_MIGRATE,
	XFRMA_ALG_AEAD,
	XFRMA_KMADDRESS,
	XFRMA_ALG_AUTH_TRUNC,
	XFRMA_MARK,
	XFRMA_TFCPAD,
	XFRMA_REPLAY_ESN_VAL,
	XFRMA_SA_EXTRA_FLAGS,
	XFRMA_MAX = XFRMA_SA_EXTRA_FLAGS,
};

/* Multicast groups. */
#define XFRMNLGRP_ACQUIRE 1
#define XFRMNLGRP_EXPIRE 2
/* This is a group number, not a mask: in a socket address's nl_groups it is bit 3 - 1, the value
   4. */
#define XFRMNLGRP_SA 3
#define XFRMNLGRP_POLICY 4

/* Sixteen bytes for either family, with a4 sharing storage with a6[0]. The union cannot tell which
   form it holds, so a family field elsewhere must. */
typedef union {
	u32 a4;
	u32 a6[4];
} xfrm_user_address_t;

struct xfrm_user_selector {
	xfrm_user_address_t daddr;
	xfrm_user_address_t saddr;
	u16 dport;
	u16 dport_mask;
	u16 sport;
	u16 sport_mask;
	u16 family;
	u8 prefixlen_d;
	u8 prefixlen_s;
	u8 proto;
	/* The fields before this end at byte 45, so 3 padding bytes precede it; clear the record
	   before filling it. */
	int ifindex;
	u32 user;
};

struct xfrm_user_id {
	xfrm_user_address_t daddr;
	u32 spi;
	u8 proto;
};

struct xfrm_user_lifetime_cfg {
	u64 soft_byte_limit, hard_byte_limit;
	u64 soft_packet_limit, hard_packet_limit;
	u64 soft_add_expires_seconds, hard_add_expires_seconds;
	u64 soft_use_expires_seconds, hard_use_expires_seconds;
};

struct xfrm_user_lifetime_cur {
	u64 bytes, packets, add_time, use_time;
};

struct xfrm_user_stats {
	u32 replay_window;
	u32 replay;
	u32 integrity_failed;
};

/* An algorithm with its key (alg_key_len bits) behind it. */
struct xfrm_user_algo {
	char alg_name[64];
	/* Counted in bits while alg_key is bytes: a 128-bit key takes 16 bytes, making 68 + 16 = 84 in
	   all. */
	unsigned int alg_key_len;
	char alg_key[];
};

struct xfrm_user_algo_auth {
	char alg_name[64];
	unsigned int alg_key_len;
	unsigned int alg_trunc_len;
	char alg_key[];
};

/* A combined algorithm: its ICV length (bits) where the truncated form keeps its truncation. */
struct xfrm_user_algo_aead {
	char alg_name[64];
	unsigned int alg_key_len;
	/* Sits at offset 68, like alg_trunc_len above. */
	unsigned int alg_icv_len;
	char alg_key[];
};

struct xfrm_usersa_info {
	struct xfrm_user_selector sel;
	struct xfrm_user_id id;
	/* The source address stands alone here because the destination is already in id. */
	xfrm_user_address_t saddr;
	struct xfrm_user_lifetime_cfg lft;
	struct xfrm_user_lifetime_cur curlft;
	struct xfrm_user_stats stats;
	u32 seq;
	u32 reqid;
	u16 family;
	u8 mode;
	u8 replay_window;
	u8 flags;
};

struct xfrm_usersa_id {
	xfrm_user_address_t daddr;
	u32 spi;
	u16 family;
	u8 proto;
};

struct xfrm_usersa_flush {
	u8 proto;
};

struct xfrm_userpolicy_info {
	struct xfrm_user_selector sel;
	struct xfrm_user_lifetime_cfg lft;
	struct xfrm_user_lifetime_cur curlft;
	u32 priority;
	u32 index;
	u8 dir;
	u8 action;
	u8 flags;
	u8 share;
};

struct xfrm_userpolicy_id {
	struct xfrm_user_selector sel;
	u32 index;
	u8 dir;
};

struct xfrm_user_tmpl {
	struct xfrm_user_id id;
	/* The template has its own family, so tunnel endpoints need not share the selector's. */
	u16 family;
	xfrm_user_address_t saddr;
	u32 reqid;
	u8 mode;
	u8 share;
	u8 optional;
	u32 aalgos;
	u32 ealgos;
	u32 calgos;
};

/* The key manager's messages to the listeners of its groups. */
struct xfrm_user_acquire {
	struct xfrm_user_id id;
	xfrm_user_address_t saddr;
	struct xfrm_user_selector sel;
	struct xfrm_userpolicy_info policy;
	u32 aalgos;
	u32 ealgos;
	u32 calgos;
	u32 seq;
};

struct xfrm_user_expire {
	struct xfrm_usersa_info state;
	/* Nonzero for the hard limit, zero for the soft one. */
	u8 hard;
};

struct xfrm_user_polexpire {
	struct xfrm_userpolicy_info pol;
	u8 hard;
};

/* XFRMA_ENCAP: the UDP encapsulation of an association (ports in network order). */
struct xfrm_user_encap_tmpl {
	u16 encap_type;
	u16 encap_sport;
	u16 encap_dport;
	xfrm_user_address_t encap_oa;
};

struct xfrm_userpolicy_type {
	u8 type;
	u16 reserved1;
	u8 reserved2;
};

/* XFRMA_SEC_CTX: a security context, its text following the header. */
struct xfrm_user_sec_ctx {
	u16 len;
	u16 exttype;
	u8 ctx_alg;
	u8 ctx_doi;
	/* Length of the text alone, whereas len also covers the 8-byte header. */
	u16 ctx_len;
};
