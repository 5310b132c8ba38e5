/*
 * Slab pages freed while a task reclaims are credited to the task's reclaim
 * record, so that reclaim counts what shrinking caches gave back; a task
 * outside reclaim has no record and nothing is counted. Direct reclaim for
 * an allocation sets such a record up and hands what it counted back as
 * progress.
 */
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/slub_def.h>
#include <varno/vmscan.h>
#include <varno/shrinker.h>
#include <varno/topology.h>
#include "../../mm/page_alloc_internal.h"

namespace {

void ctor_fill(void *p) { *(u32 *)p = 0x5eedf00d; }

/* Empty slabs discarded by shrinking and destroying a cache, counted page by page. */
void freed_slab_pages_are_credited(struct ktest *t)
{
	constexpr int kSlabs = 4;
	/* A constructor keeps the cache from merging with another: its slabs are its own. */
	struct kmem_cache *s = kmem_cache_create("slab_reclaim_test", 512, 0, 0, ctor_fill);
	KTEST_ASSERT(t, s);
	const int per_slab = oo_objects(s->oo);
	const unsigned long pages_per_slab = 1UL << oo_order(s->oo);
	void **objs = static_cast<void **>(kcalloc((size_t)(kSlabs * per_slab), sizeof(void *), GFP_KERNEL));
	KTEST_ASSERT(t, objs);

	struct Case {
		const char *what;
		bool in_reclaim;
	} cases[] = { { "outside reclaim", false }, { "in reclaim", true } };
	for (const Case &c : cases) {
		for (int i = 0; i < kSlabs * per_slab; i++) {
			objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
			KTEST_ASSERT(t, objs[i]);
		}
		for (int i = 0; i < kSlabs * per_slab; i++)
			kmem_cache_free(s, objs[i]);

		struct reclaim_state rs = {};
		struct reclaim_state *saved = current->reclaim_state;
		if (c.in_reclaim)
			current->reclaim_state = &rs;
		kmem_cache_shrink(s);
		current->reclaim_state = saved;
		const unsigned long expect = c.in_reclaim ? kSlabs * pages_per_slab : 0;
		if (rs.reclaimed_slab != expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: %lu pages credited, expected %lu", c.what,
				   rs.reclaimed_slab, expect);
	}

	/* Destroying a cache with a slab still in it frees that slab too. */
	void *last = kmem_cache_alloc(s, GFP_KERNEL);
	KTEST_ASSERT(t, last);
	kmem_cache_free(s, last);
	struct reclaim_state rs = {};
	struct reclaim_state *saved = current->reclaim_state;
	current->reclaim_state = &rs;
	kmem_cache_destroy(s);
	current->reclaim_state = saved;
	KTEST_EXPECT_EQ(t, rs.reclaimed_slab, pages_per_slab);
	kfree(objs);
}

/* A cache that frees all its slabs the first time its shrinker asks it to scan. */
struct SlabCache {
	struct shrinker s = {};
	struct kmem_cache *cache = nullptr;
	void **objs = nullptr;
	int nr = 0;
	struct task_struct *owner = current; /* answers only this task's reclaim */
	bool scanned = false;
	bool had_record = false;
	unsigned long credited = 0;

	static SlabCache *of(struct shrinker *s) { return container_of(s, SlabCache, s); }
	static unsigned long count(struct shrinker *s, struct shrink_control *)
	{
		SlabCache *c = of(s);
		return c->owner == current && !c->scanned ? 2 : 0;
	}
	static unsigned long scan(struct shrinker *s, struct shrink_control *)
	{
		SlabCache *c = of(s);
		if (c->scanned)
			return 0;
		c->scanned = true;
		struct reclaim_state *rs = current->reclaim_state;
		c->had_record = rs != nullptr;
		const unsigned long before = rs ? rs->reclaimed_slab : 0;
		for (int i = 0; i < c->nr; i++)
			kmem_cache_free(c->cache, c->objs[i]);
		kmem_cache_shrink(c->cache);
		c->credited = rs ? rs->reclaimed_slab - before : 0;
		return (unsigned long)c->nr;
	}
};

/*
 * Direct reclaim for an allocation counts the slab pages a shrinker frees:
 * an allocation whose only reclaimable memory is in caches makes progress
 * instead of heading for the out-of-memory killer.
 */
void direct_reclaim_counts_freed_slab(struct ktest *t)
{
	constexpr int kSlabs = 4;
	SlabCache c;
	c.cache = kmem_cache_create("slab_reclaim_direct", 512, 0, 0, ctor_fill);
	KTEST_ASSERT(t, c.cache);
	const int per_slab = oo_objects(c.cache->oo);
	const unsigned long pages = kSlabs * (1UL << oo_order(c.cache->oo));
	c.nr = kSlabs * per_slab;
	c.objs = static_cast<void **>(kcalloc((size_t)c.nr, sizeof(void *), GFP_KERNEL));
	KTEST_ASSERT(t, c.objs);
	for (int i = 0; i < c.nr; i++) {
		c.objs[i] = kmem_cache_alloc(c.cache, GFP_KERNEL);
		KTEST_ASSERT(t, c.objs[i]);
	}
	c.s.count_objects = SlabCache::count;
	c.s.scan_objects = SlabCache::scan;
	c.s.seeks = DEFAULT_SEEKS;
	c.s.batch = 1;
	KTEST_ASSERT(t, register_shrinker(&c.s) == 0);
	/* Work carried over, so the first call scans however little LRU pressure there is. */
	atomic_long_set(&c.s.nr_deferred[0], 1000);

	struct alloc_context ac = {};
	ac.zonelist = node_zonelist(numa_node_id(), GFP_KERNEL);
	unsigned long progress = 0;
	for (int i = 0; i < 10 && !c.scanned; i++)
		progress = __perform_reclaim(GFP_KERNEL, 0, &ac);
	unregister_shrinker(&c.s);

	KTEST_EXPECT(t, c.scanned);
	KTEST_EXPECT(t, c.had_record);
	KTEST_EXPECT_EQ(t, c.credited, pages);
	KTEST_EXPECT(t, progress >= c.credited);
	KTEST_EXPECT(t, current->reclaim_state == nullptr);
	KTEST_EXPECT(t, !(current->flags & PF_MEMALLOC));
	kfree(c.objs);
	kmem_cache_destroy(c.cache);
}

} // namespace

KTEST_SUITE(slab_reclaim, KTEST_CASE(freed_slab_pages_are_credited),
	    KTEST_CASE(direct_reclaim_counts_freed_slab));
