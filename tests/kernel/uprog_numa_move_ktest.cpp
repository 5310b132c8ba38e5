/*
 * move_pages on huge pages from a user program (tests/user/numa_move.c,
 * "huge"): a huge page a child maps as well stays where it is unless every
 * page may move, one the program maps alone moves. Needs the two-node
 * machine with a huge page pool on both nodes (ktest.uprog_numa_move_two_nodes).
 */
#include <varno/hugetlb.h>
#include <varno/ktest.h>
#include <varno/nodemask.h>
#include "ktest_uprog.h"

namespace {

void huge_pages_move(struct ktest *t)
{
	if (num_node_state(N_MEMORY) < 2)
		KTEST_SKIP(t, "needs two nodes with memory");
	struct hstate *h = default_hstate();
	if (h->free_huge_pages_node[0] < 2 || h->free_huge_pages_node[1] < 2)
		KTEST_SKIP(t, "needs two free huge pages on each node (hugepages=8)");

	const unsigned long free_before = h->free_huge_pages;
	const char *const args[] = { "huge", nullptr };
	const char *const lines[] = { "numa_move huge ok", nullptr };
	ktest_uprog::check_run(t, { "numa_move", args, lines });
	/* Every huge page the moves took or gave back is in the pool again. */
	KTEST_EXPECT_EQ(t, h->free_huge_pages, free_before);
}

} // namespace

KTEST_SUITE(uprog_numa_move, KTEST_CASE(huge_pages_move));
