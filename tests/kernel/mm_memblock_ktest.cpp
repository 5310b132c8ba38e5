/*
 * The live boot-memory registry and node set-up at the end of start-up:
 * both lists keep their invariants, free ranges lie in memory and outside
 * every reservation, the image itself is reserved, and every online node
 * has its node data and the local distance.
 */
#include <varno/ktest.h>
#include <varno/memblock.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/topology.h>
#include <asm/numa.h>
#include <asm/page.h>

static void check_list(struct ktest *t, const struct memblock_type *type)
{
	phys_addr_t sum = 0;

	KTEST_ASSERT(t, type->cnt >= 1 && type->cnt <= type->max);
	for (unsigned long i = 0; i < type->cnt; i++) {
		const struct memblock_region *r = &type->regions[i];

		sum += r->size;
		if (i == 0)
			continue;
		const struct memblock_region *p = r - 1;
		KTEST_EXPECT(t, p->base + p->size <= r->base);
		/* Touching neighbours of one node and flags would have been merged. */
		KTEST_EXPECT(t, p->base + p->size != r->base || p->nid != r->nid || p->flags != r->flags);
	}
	KTEST_EXPECT_EQ(t, sum, type->total_size);
}

static void lists_keep_their_invariants(struct ktest *t)
{
	check_list(t, &memblock.memory);
	check_list(t, &memblock.reserved);
	KTEST_EXPECT(t, memblock_phys_mem_size() > 0);
}

static void free_ranges_are_memory_and_unreserved(struct ktest *t)
{
	u64 i;
	phys_addr_t start, end;
	int n = 0;

	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
		/* Two touching reservations of different nodes leave an empty gap between them. */
		KTEST_EXPECT(t, start <= end);
		if (start == end)
			continue;
		KTEST_EXPECT(t, memblock_is_region_memory(start, end - start));
		KTEST_EXPECT(t, !memblock_is_region_reserved(start, end - start));
		n++;
	}
	KTEST_EXPECT(t, n > 0);
}

static void image_is_reserved(struct ktest *t)
{
	KTEST_EXPECT(t, memblock_is_reserved(__pa_symbol(&memblock)));
	KTEST_EXPECT(t, memblock_is_memory(__pa_symbol(&memblock)));
}

static void online_nodes_have_data(struct ktest *t)
{
	int nid;

	KTEST_EXPECT(t, num_online_nodes() >= 1);
	for_each_online_node(nid) {
		KTEST_EXPECT(t, node_data[nid] != nullptr);
		KTEST_EXPECT_EQ(t, __node_distance(nid, nid), LOCAL_DISTANCE);
	}
	/* Every memory region got the node of its block. */
	for (unsigned long r = 0; r < memblock.memory.cnt; r++) {
		int rnid = memblock.memory.regions[r].nid;
		KTEST_EXPECT(t, rnid >= 0 && rnid < MAX_NUMNODES && node_online(rnid));
	}
}

KTEST_SUITE(mm_memblock, KTEST_CASE(lists_keep_their_invariants),
	    KTEST_CASE(free_ranges_are_memory_and_unreserved), KTEST_CASE(image_is_reserved),
	    KTEST_CASE(online_nodes_have_data));
