/*
 * Slabs across NUMA nodes: an allocation for any node, on a processor whose
 * node has no partial slab of the cache, takes a partial slab of another
 * node as often as the cache's remote_node_defrag_ratio allows (at its
 * maximum, all but a chance of 23 in 1024), and never with the ratio 0.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/slab.h>
#include <varno/slub_def.h>
#include <varno/topology.h>

namespace {

constexpr int LOCAL = 0, REMOTE = 1;
constexpr size_t OBJ_SIZE = 256;
/* Enough for the remote partial slabs of any object count per slab and min_partial. */
constexpr int MAX_OBJS = 4096;

/* A constructor keeps the cache from being merged with another of its size. */
void ctor(void *p) {}

struct page *slab_page(const void *obj)
{
	return compound_head(virt_to_page(obj));
}

/*
 * One trial: more than min_partial slabs partial on the remote node and
 * none on the local one, the processor's slab flushed; then an allocation
 * for any node. Whether it came from one of the remote partial slabs, or
 * -1 when the set-up could not be made.
 */
int took_remote_partial(struct kmem_cache *s, int ratio, void **objs)
{
	const int per_slab = oo_objects(s->oo);
	const int count = ((int)s->min_partial + 2) * per_slab;
	if (count > MAX_OBJS)
		return -1;

	int n = 0;
	for (; n < count; n++) {
		objs[n] = kmem_cache_alloc_node(s, GFP_KERNEL, REMOTE);
		if (!objs[n] || page_to_nid(slab_page(objs[n])) != REMOTE)
			break;
	}
	int result = -1;
	if (n == count) {
		/* The processor's slab goes back to its node's lists, and one free object makes each full slab partial. */
		kmem_cache_shrink(s);
		struct page *last = nullptr;
		for (int i = 0; i < n; i++) {
			if (slab_page(objs[i]) == last)
				continue;
			last = slab_page(objs[i]);
			kmem_cache_free(s, objs[i]);
			objs[i] = nullptr;
		}
		if (s->node[REMOTE]->nr_partial > s->min_partial && !s->node[LOCAL]->nr_partial) {
			s->remote_node_defrag_ratio = ratio;
			void *obj = kmem_cache_alloc(s, GFP_KERNEL);
			if (obj) {
				result = 0;
				for (int i = 0; i < n && !result; i++)
					result = objs[i] && slab_page(objs[i]) == slab_page(obj);
				kmem_cache_free(s, obj);
			}
		}
	}
	for (int i = 0; i < n; i++)
		if (objs[i])
			kmem_cache_free(s, objs[i]);
	/* Nothing stays for the next trial: no slab is partial or held by the processor. */
	kmem_cache_shrink(s);
	return result;
}

void remote_partial_by_ratio(struct ktest *t)
{
	if (num_online_nodes() < 2 || !node_state(REMOTE, N_MEMORY))
		KTEST_SKIP(t, "needs memory on a second node");
	const unsigned int cpu = cpumask_first(cpumask_of_node(LOCAL));
	if (cpu >= nr_cpu_ids)
		KTEST_SKIP(t, "no processor on node 0");

	void **objs = (void **)kcalloc(MAX_OBJS, sizeof(void *), GFP_KERNEL);
	KTEST_ASSERT(t, objs);
	struct kmem_cache *s = kmem_cache_create("ktest_remote_partial", OBJ_SIZE, 0, 0, ctor);
	if (!s) {
		kfree(objs);
		KTEST_ASSERT(t, s);
	}
	set_cpus_allowed_ptr(current, cpumask_of(cpu));

	/* Each trial reads the time-stamp counter once: at the maximum a few may miss. */
	constexpr int TRIALS = 10, MISSES_ALLOWED = 3;
	static const struct {
		const char *what;
		int ratio;
		int min_taken, max_taken;
	} cases[] = {
		{ "ratio at its maximum", 1000, TRIALS - MISSES_ALLOWED, TRIALS },
		{ "ratio 0", 0, 0, 0 },
	};
	for (const auto &c : cases) {
		int taken = 0, failed = 0;
		for (int i = 0; i < TRIALS; i++) {
			const int r = took_remote_partial(s, c.ratio, objs);
			if (r < 0)
				failed++;
			else
				taken += r;
		}
		KTEST_CASE_EQ(t, c.what, failed, 0);
		KTEST_CASE_EQ(t, c.what, taken >= c.min_taken && taken <= c.max_taken, true);
	}

	set_cpus_allowed_ptr(current, cpu_possible_mask);
	kmem_cache_destroy(s);
	kfree(objs);
}

} // namespace

KTEST_SUITE(slab_nodes, KTEST_CASE(remote_partial_by_ratio));
