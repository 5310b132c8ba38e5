/* Route entries that carry tunnel metadata for flow-based tunnels instead of a route. */
#pragma once
#include <net/dst.h>
#include <net/ip_tunnels.h>

struct metadata_dst {
	struct dst_entry dst;
	union {
		struct ip_tunnel_info tun_info;
	} u;
};

#ifdef __cplusplus
extern "C" {
#endif
/* A metadata entry with room for optslen option bytes behind its tunnel information; NULL without memory. */
struct metadata_dst *metadata_dst_alloc(u8 optslen, gfp_t flags);
void metadata_dst_free(struct metadata_dst *md);
/* One metadata entry per possible processor, each as metadata_dst_alloc makes it; NULL without memory. */
struct metadata_dst *metadata_dst_alloc_percpu(u8 optslen, gfp_t flags);
#ifdef __cplusplus
}
#endif

static inline struct metadata_dst *skb_metadata_dst(const struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	return dst && (dst->flags & DST_METADATA) ? reinterpret_cast<struct metadata_dst *>(dst) : nullptr;
}
