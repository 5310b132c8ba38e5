/*
 * A per-processor cache of one route (and its source address) for a
 * tunnel's outer packets; reset_ts invalidates every processor's entry.
 */
#pragma once
#include <net/ip_tunnels.h>
#include <varno/gfp.h>

struct dst_entry;
struct in6_addr;

#ifdef __cplusplus
extern "C" {
#endif
int dst_cache_init(struct dst_cache *dst_cache, gfp_t gfp);
void dst_cache_destroy(struct dst_cache *dst_cache);
void dst_cache_reset(struct dst_cache *dst_cache);
/* A referenced route, or NULL on a miss (nothing cached, reset since, or no longer valid). */
struct dst_entry *dst_cache_get(struct dst_cache *dst_cache);
struct dst_entry *dst_cache_get_ip4(struct dst_cache *dst_cache, __be32 *saddr);
struct dst_entry *dst_cache_get_ip6(struct dst_cache *dst_cache, struct in6_addr *saddr);
void dst_cache_set_ip4(struct dst_cache *dst_cache, struct dst_entry *dst, __be32 saddr);
void dst_cache_set_ip6(struct dst_cache *dst_cache, struct dst_entry *dst, const struct in6_addr *saddr);
#ifdef __cplusplus
}
#endif
