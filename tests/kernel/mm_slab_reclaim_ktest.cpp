/*
 * Slab pages freed while a task reclaims are credited to the task's reclaim
 * record, so that reclaim counts what shrinking caches gave back; a task
 * outside reclaim has no record and nothing is counted.
 */
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/slub_def.h>
#include <varno/vmscan.h>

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

} // namespace

KTEST_SUITE(slab_reclaim, KTEST_CASE(freed_slab_pages_are_credited));
