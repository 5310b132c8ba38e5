/*
 * The flow dissector: a packet's headers parsed from the link-layer protocol
 * down to the transport ports, each requested field stored into a record
 * the caller lays out; and the flow hash built on it for receive steering,
 * transmit queue choice and fan-out.
 */
#pragma once
#include <varno/types.h>
#include <varno/skbuff.h>

struct flowi4;
struct flowi6;

/* The ids index flow_dissector.offset, so each must stay below FLOW_DISSECTOR_KEY_MAX; a new id
   goes just before it, and the array then grows by itself. */
enum flow_dissector_key_id {
	FLOW_DISSECTOR_KEY_CONTROL = 0,
	FLOW_DISSECTOR_KEY_BASIC = 1,
	FLOW_DISSECTOR_KEY_IPV4_ADDRS = 2,
	FLOW_DISSECTOR_KEY_IPV6_ADDRS = 3,
	FLOW_DISSECTOR_KEY_PORTS = 4,
	FLOW_DISSECTOR_KEY_ETH_ADDRS = 5,
	FLOW_DISSECTOR_KEY_TIPC_ADDRS = 6,
	FLOW_DISSECTOR_KEY_VLAN = 7,
	FLOW_DISSECTOR_KEY_FLOW_LABEL = 8,
	FLOW_DISSECTOR_KEY_GRE_KEYID = 9,
	FLOW_DISSECTOR_KEY_MPLS_ENTROPY = 10,
	FLOW_DISSECTOR_KEY_MAX,
};

/* flow_dissector_key_control.flags */
#define FLOW_DIS_IS_FRAGMENT	0x1
/* Each flag is its own bit, so one word can carry several: 0x1 | 0x4 = 0x5 is a fragment met
   together with encapsulation. */
#define FLOW_DIS_FIRST_FRAG	0x2
#define FLOW_DIS_ENCAPSULATION	0x4

/* Dissection flags */
#define FLOW_DISSECTOR_F_PARSE_1ST_FRAG		0x1
#define FLOW_DISSECTOR_F_STOP_AT_L3		0x2
#define FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL	0x4
#define FLOW_DISSECTOR_F_STOP_AT_ENCAP		0x8

struct flow_dissector_key_control {
	u16 thoff;
	u16 addr_type;
	u32 flags;
};

struct flow_dissector_key_basic {
	__be16 n_proto;
	u8 ip_proto;
	/* Lies inside the hashed part of flow_keys, so it must hold the same value for every packet of
	   a flow; clearing the record beforehand ensures that. */
	u8 padding;
};

struct flow_dissector_key_tags {
	u32 flow_label;
};

struct flow_dissector_key_vlan {
	/* 12 + 3 bits leave one bit of the u16 unused. Ids run 0 to 4095 and priorities 0 to 7; larger
	   values are cut, so 4096 would be stored as 0. */
	u16 vlan_id : 12, vlan_priority : 3;
	u16 padding;
};

struct flow_dissector_key_keyid {
	__be32 keyid;
};

struct flow_dissector_key_ports {
	/* Both views share the same four bytes: writing ports sets src and dst at once, all in network
	   byte order. */
	union {
		__be32 ports;
		struct {
			__be16 src;
			__be16 dst;
		};
	};
};

struct flow_dissector_key_ipv4_addrs {
	__be32 src;
	__be32 dst;
};

struct flow_dissector_key_ipv6_addrs {
	u8 src[16];
	u8 dst[16];
};

struct flow_dissector_key_tipc_addrs {
	__be32 srcnode;
};

struct flow_dissector_key_addrs {
	/* The union does not record which member is in use; its size is that of the largest, the 32
	   bytes of the IPv6 pair. */
	union {
		struct flow_dissector_key_ipv4_addrs v4addrs;
		struct flow_dissector_key_ipv6_addrs v6addrs;
		struct flow_dissector_key_tipc_addrs tipcaddrs;
	};
};

struct flow_dissector_key_eth_addrs {
	unsigned char dst[6];
	unsigned char src[6];
};

/* Places one key in the caller's record: for flow_keys, the basic key goes with offset 8 and the
   ports key with 24. */
struct flow_dissector_key {
	enum flow_dissector_key_id key_id;
	size_t offset;
};

struct flow_dissector {
	unsigned int used_keys;
	/* Narrower than the size_t in flow_dissector_key, so a target field must start within the
	   first 65535 bytes of its record. */
	unsigned short offset[FLOW_DISSECTOR_KEY_MAX];
};

/* The standard target record; the hash covers basic up to the used part of addrs. */
struct flow_keys {
	/* Kept ahead of the hash start, so header offsets and fragment flags do not alter the hash. */
	struct flow_dissector_key_control control;
#define FLOW_KEYS_HASH_START_FIELD basic
	struct flow_dissector_key_basic basic;
	struct flow_dissector_key_tags tags;
	struct flow_dissector_key_vlan vlan;
	struct flow_dissector_key_keyid keyid;
	struct flow_dissector_key_ports ports;
	/* Must stay last, so that the hash can stop early: IPv4 ends at 28 + 8 = 36, giving 36 - 8 =
	   28 hashed bytes, against 60 - 8 = 52 for IPv6. */
	struct flow_dissector_key_addrs addrs;
};

#ifdef __cplusplus
static_assert(sizeof(struct flow_keys) == 60, "flow_keys layout");
static_assert(offsetof(struct flow_keys, basic) == 8 && offsetof(struct flow_keys, tags) == 12 &&
		      offsetof(struct flow_keys, vlan) == 16 && offsetof(struct flow_keys, keyid) == 20 &&
		      offsetof(struct flow_keys, ports) == 24 && offsetof(struct flow_keys, addrs) == 28,
	      "flow_keys offsets");
#endif

struct flow_keys_digest {
	u8 data[16];
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct flow_dissector flow_keys_dissector;
extern struct flow_dissector flow_keys_dissector_symmetric;
extern struct flow_dissector flow_keys_buf_dissector;

void skb_flow_dissector_init(struct flow_dissector *flow_dissector, const struct flow_dissector_key *key,
			     unsigned int key_count);
bool __skb_flow_dissect(const struct sk_buff *skb, struct flow_dissector *flow_dissector,
			void *target_container, void *data, __be16 proto, int nhoff, int hlen,
			unsigned int flags);
__be32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, void *data, int hlen);
void __skb_get_hash(struct sk_buff *skb);
u32 __skb_get_hash_symmetric(const struct sk_buff *skb);
u32 skb_get_hash_perturb(const struct sk_buff *skb, u32 perturb);
u32 flow_hash_from_keys(struct flow_keys *keys);
u32 __skb_get_hash_flowi4(struct sk_buff *skb, const struct flowi4 *fl4);
u32 __skb_get_hash_flowi6(struct sk_buff *skb, const struct flowi6 *fl6);
u32 __get_hash_from_flowi4(const struct flowi4 *fl4, struct flow_keys *keys);
u32 __get_hash_from_flowi6(const struct flowi6 *fl6, struct flow_keys *keys);
__be32 flow_get_u32_src(const struct flow_keys *flow);
__be32 flow_get_u32_dst(const struct flow_keys *flow);
void make_flow_keys_digest(struct flow_keys_digest *digest, const struct flow_keys *flow);
u32 __skb_get_poff(const struct sk_buff *skb, void *data, const struct flow_keys *keys, int hlen);
u32 skb_get_poff(const struct sk_buff *skb);
int init_default_flow_dissectors(void);

#ifdef __cplusplus
}
#endif

static inline bool skb_flow_dissect_flow_keys(const struct sk_buff *skb, struct flow_keys *flow,
					      unsigned int flags)
{
	*flow = {};
	/* The record was cleared first, so keys the packet lacks read as zero instead of stale memory. */
	return __skb_flow_dissect(skb, &flow_keys_dissector, flow, nullptr, 0, 0, 0, flags);
}

/* The packet's flow hash, computed and stored on first use. */
static inline u32 skb_get_hash(struct sk_buff *skb)
{
	/* Either flag marks the stored hash as valid; the value itself is not tested, so a hash of 0
	   needs no special case. */
	if (!skb->l4_hash && !skb->sw_hash)
		__skb_get_hash(skb);
	return skb->hash;
}
