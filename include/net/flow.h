/* The flow keys: what a route is looked up for, for IPv4 and IPv6. */
#pragma once
#include <varno/types.h>
#include <uapi/varno/in6.h>

#define FLOW_F_ANYSRC		0x01
#define FLOW_F_KNOWN_NEXTHOP		0x02
#define FLOW_F_SKIP_NEXTHOP_OIF		0x04

/*
 * The fields both families' flows begin with, so that a security module can
 * label a flow of either kind through `struct flowi`.
 */
struct flowi_common {
	int flowic_oif;
	int flowic_iif;
	u32 flowic_mark;
	u32 flowic_secid;
	u8 flowic_tos;
	u8 flowic_scope;
	u8 flowic_proto;
	u8 flowic_flags;
};

/*
 * The upper-layer word of a flow: the ports, the ICMP type and code, the
 * IPsec SPI, the GRE key or the mobility header's type, as the protocol
 * has it.
 */
union flowi_uli {
	struct {
		__be16 dport;
		__be16 sport;
	} ports;
	struct {
		u8 type;
		u8 code;
	} icmpt;
	__be32 spi;
	__be32 gre_key;
	struct {
		u8 type;
	} mht;
};

struct flowi4 {
	int flowi4_oif;
	int flowi4_iif;
	u32 flowi4_mark;
	u32 flowi4_secid;
	u8 flowi4_tos;
	u8 flowi4_scope;
	u8 flowi4_proto;
	u8 flowi4_flags;
	__be32 daddr;
	__be32 saddr;
	union flowi_uli uli;
#define fl4_sport uli.ports.sport
#define fl4_dport uli.ports.dport
#define fl4_icmp_type uli.icmpt.type
#define fl4_icmp_code uli.icmpt.code
#define fl4_ipsec_spi uli.spi
#define fl4_gre_key uli.gre_key
};

struct flowi6 {
	int flowi6_oif;
	int flowi6_iif;
	u32 flowi6_mark;
	u32 flowi6_secid;
	u8 __flowi6_unused[2]; /* where an IPv4 flow has its TOS and scope */
	u8 flowi6_proto;
	u8 flowi6_flags;
	struct in6_addr daddr;
	struct in6_addr saddr;
	__be32 flowlabel;
	union flowi_uli uli;
#define fl6_sport uli.ports.sport
#define fl6_dport uli.ports.dport
#define fl6_icmp_type uli.icmpt.type
#define fl6_icmp_code uli.icmpt.code
#define fl6_ipsec_spi uli.spi
#define fl6_mh_type uli.mht.type
#define fl6_gre_key uli.gre_key
};

/* A flow of either family, as the address-family operations of connection sockets pass it. */
struct flowi {
	union {
		struct flowi_common __fl_common;
		struct flowi4 ip4;
		struct flowi6 ip6;
	} u;
};

static_assert(__builtin_offsetof(struct flowi4, flowi4_secid) == __builtin_offsetof(struct flowi_common, flowic_secid));
static_assert(__builtin_offsetof(struct flowi6, flowi6_secid) == __builtin_offsetof(struct flowi_common, flowic_secid));
static_assert(__builtin_offsetof(struct flowi4, flowi4_flags) == __builtin_offsetof(struct flowi_common, flowic_flags));
static_assert(__builtin_offsetof(struct flowi6, flowi6_flags) == __builtin_offsetof(struct flowi_common, flowic_flags));

/* A family's flow seen as the common record (it is the union's first member). */
static inline struct flowi *flowi4_to_flowi(struct flowi4 *fl4) { return reinterpret_cast<struct flowi *>(fl4); }
static inline struct flowi *flowi6_to_flowi(struct flowi6 *fl6) { return reinterpret_cast<struct flowi *>(fl6); }

static inline void flowi4_init_output(struct flowi4 *fl4, int oif, u32 mark, u8 tos, u8 scope, u8 proto,
				      u8 flags, __be32 daddr, __be32 saddr, __be16 dport, __be16 sport)
{
	*fl4 = {};
	fl4->flowi4_oif = oif;
	fl4->flowi4_iif = 1; /* the loopback device: a locally sent packet */
	fl4->flowi4_mark = mark;
	fl4->flowi4_tos = tos;
	fl4->flowi4_scope = scope;
	fl4->flowi4_proto = proto;
	fl4->flowi4_flags = flags;
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = dport;
	fl4->fl4_sport = sport;
}

/*
 * The flow cache: per processor and namespace, the result of an expensive
 * lookup for a flow key (net/core/flow.cpp). Results are objects of the
 * caller, counted by the operations below; bumping the namespace's
 * flow_cache_genid makes every cached result stale at once.
 */
struct net;
struct flow_cache_object;

struct flow_cache_ops {
	/* A new reference, or NULL when the object is dead. */
	struct flow_cache_object *(*get)(struct flow_cache_object *flo);
	/* Non-zero while the object is still valid. */
	int (*check)(struct flow_cache_object *flo);
	/* Drop the cache's reference. */
	void (*delete_)(struct flow_cache_object *flo);
};

struct flow_cache_object {
	const struct flow_cache_ops *ops;
};

/*
 * Called on a miss, with the stale object of the entry (the cache's
 * reference, to reuse or drop) or NULL: an object reference, NULL or an
 * error pointer.
 */
typedef struct flow_cache_object *(*flow_resolve_t)(struct net *net, const struct flowi *key, u16 family, u8 dir,
						    struct flow_cache_object *oldobj, void *ctx);

#ifdef __cplusplus
extern "C" {
#endif
int flow_cache_init(struct net *net);
void flow_cache_fini(struct net *net);
/* A new reference for the caller, NULL, or an error pointer (-ENOBUFS while too much awaits destruction). */
struct flow_cache_object *flow_cache_lookup(struct net *net, const struct flowi *key, u16 family, u8 dir,
					    flow_resolve_t resolver, void *ctx);
/* Drop every stale entry on every processor; may sleep. */
void flow_cache_flush(struct net *net);
void flow_cache_flush_deferred(struct net *net);
#ifdef __cplusplus
}
#endif
