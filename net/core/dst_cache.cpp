/*
 * The per-processor route cache of a tunnel: each processor keeps the last
 * route (and source address) it resolved for the tunnel's outer packets,
 * until the tunnel resets the cache or the route goes stale.
 */
#include <net/dst.h>
#include <net/ip_tunnels.h>
#include <net/ip6_fib.h>
#include <net/dst_cache.h>
#include <uapi/varno/in.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/jiffies.h>
#include <varno/preempt.h>
#include <varno/string.h>
#include <varno/export.h>

// Keeps one referenced route per processor, with the source address that goes with it. A getter
// returns a further reference, which the caller must release, or null on a miss; the caller then
// resolves the route and stores it through the setter. The two address families share a union, so
// the getter must match the setter that filled the slot. A slot is fresh while refresh_ts, stamped
// on a miss, is later than the cache's reset_ts. Preemption stays off around slot access, so a
// task cannot move to another processor halfway.
struct dst_cache_pcpu {
	unsigned long refresh_ts;
	struct dst_entry *dst;
	u32 cookie;
	union {
		struct in_addr in_saddr;
		struct in6_addr in6_saddr;
	};
};

namespace {

struct dst_cache_pcpu *cache_pcpu(struct dst_cache *dst_cache)
{
	return this_cpu_ptr(static_cast<struct dst_cache_pcpu *>(dst_cache->cache));
}

void dst_cache_per_cpu_dst_set(struct dst_cache_pcpu *dst_cache, struct dst_entry *dst, u32 cookie)
{
	dst_release(dst_cache->dst);
	if (dst)
		dst_hold(dst);
	dst_cache->cookie = cookie;
	dst_cache->dst = dst;
}

struct dst_entry *dst_cache_per_cpu_get(struct dst_cache *dst_cache, struct dst_cache_pcpu *idst)
{
	struct dst_entry *dst = idst->dst;

	if (!dst)
		goto fail;
	// The caller's reference is taken first: if the slot proves stale, its own reference is
	// dropped below and the route must outlive that.
	dst_hold(dst);
	// The stamp must be strictly later. With a reset at tick 1000, a miss at 1000 leaves the slot
	// stale, while one at 1001 makes the next stored route usable. An obsolete route survives only
	// if its check operation accepts the stored cookie.
	if (unlikely(!time_after(idst->refresh_ts, dst_cache->reset_ts) ||
		     (dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, idst->cookie))))) {
		dst_cache_per_cpu_dst_set(idst, nullptr, 0);
		dst_release(dst);
		goto fail;
	}
	return dst;
fail:
	// Stamped here and not in the setters, so a reset during the caller's route lookup still
	// outdates the result.
	idst->refresh_ts = jiffies;
	return nullptr;
}

} // namespace

struct dst_entry *dst_cache_get(struct dst_cache *dst_cache)
{
	if (!dst_cache->cache)
		return nullptr;
	preempt_disable();
	struct dst_entry *dst = dst_cache_per_cpu_get(dst_cache, cache_pcpu(dst_cache));

	preempt_enable();
	return dst;
}
EXPORT_SYMBOL_GPL(dst_cache_get);

struct dst_entry *dst_cache_get_ip4(struct dst_cache *dst_cache, __be32 *saddr)
{
	if (!dst_cache->cache)
		return nullptr;
	preempt_disable();
	struct dst_cache_pcpu *idst = cache_pcpu(dst_cache);
	struct dst_entry *dst = dst_cache_per_cpu_get(dst_cache, idst);

	if (dst)
		*saddr = idst->in_saddr.s_addr;
	preempt_enable();
	return dst;
}
EXPORT_SYMBOL_GPL(dst_cache_get_ip4);

struct dst_entry *dst_cache_get_ip6(struct dst_cache *dst_cache, struct in6_addr *saddr)
{
	if (!dst_cache->cache)
		return nullptr;
	preempt_disable();
	struct dst_cache_pcpu *idst = cache_pcpu(dst_cache);
	struct dst_entry *dst = dst_cache_per_cpu_get(dst_cache, idst);

	if (dst)
		*saddr = idst->in6_saddr;
	preempt_enable();
	return dst;
}
EXPORT_SYMBOL_GPL(dst_cache_get_ip6);

void dst_cache_set_ip4(struct dst_cache *dst_cache, struct dst_entry *dst, __be32 saddr)
{
	if (!dst_cache->cache)
		return;
	preempt_disable();
	struct dst_cache_pcpu *idst = cache_pcpu(dst_cache);

	dst_cache_per_cpu_dst_set(idst, dst, 0);
	idst->in_saddr.s_addr = saddr;
	preempt_enable();
}
EXPORT_SYMBOL_GPL(dst_cache_set_ip4);

void dst_cache_set_ip6(struct dst_cache *dst_cache, struct dst_entry *dst, const struct in6_addr *saddr)
{
	if (!dst_cache->cache)
		return;
	preempt_disable();
	struct dst_cache_pcpu *idst = cache_pcpu(dst_cache);

	// The cookie is kept for the check operation in dst_cache_per_cpu_get; the IPv4 setter stores
	// 0.
	dst_cache_per_cpu_dst_set(idst, dst, rt6_get_cookie(reinterpret_cast<const struct rt6_info *>(dst)));
	idst->in6_saddr = *saddr;
	preempt_enable();
}
EXPORT_SYMBOL_GPL(dst_cache_set_ip6);

int dst_cache_init(struct dst_cache *dst_cache, gfp_t gfp)
{
	dst_cache->cache = alloc_percpu_gfp(struct dst_cache_pcpu, gfp | __GFP_ZERO);
	if (!dst_cache->cache)
		return -ENOMEM;
	dst_cache_reset(dst_cache);
	return 0;
}
EXPORT_SYMBOL_GPL(dst_cache_init);

void dst_cache_reset(struct dst_cache *dst_cache)
{
	// No slot is touched here: each processor drops its old route at its next get.
	dst_cache->reset_ts = jiffies;
}
EXPORT_SYMBOL_GPL(dst_cache_reset);

void dst_cache_destroy(struct dst_cache *dst_cache)
{
	int cpu;

	if (!dst_cache->cache)
		return;
	// Any possible processor may have left a reference in its slot, including one now offline.
	for_each_possible_cpu(cpu)
		dst_release(per_cpu_ptr(static_cast<struct dst_cache_pcpu *>(dst_cache->cache), cpu)->dst);
	free_percpu(dst_cache->cache);
	dst_cache->cache = nullptr;
}
EXPORT_SYMBOL_GPL(dst_cache_destroy);
