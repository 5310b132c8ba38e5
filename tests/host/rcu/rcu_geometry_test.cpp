/*
 * The RCU node tree's shape: levels and nodes per level for CPU counts and
 * leaf fan-outs, rejected fan-outs, the CPUs each node covers with its bit
 * and parent, and the default forcing interval.
 */
#include <gtest/gtest.h>
#include "tree_geometry.h"

namespace geo = rcu_geometry;

namespace {

// lvl0 and lvl1 are the node counts of root and second level, and nodes is their sum; lvl1 is 0
// when the root is itself the only leaf. fanout_after is the leaf fan-out in force afterwards,
// which differs from the requested one when that was rejected.
struct ShapeCase {
	int cpus;
	int fanout_leaf;
	bool adjusted;
	bool rejected;
	int levels;
	int lvl0;
	int lvl1;
	int nodes;
	int fanout_after;
};

// Leaves are the CPU count divided by the leaf fan-out, rounded up: 300 / 16 gives 19 leaves, and
// with the root 20 nodes. One leaf alone needs no level above it, so 16 CPUs take one node and 17
// take three. A rejected fan-out leaves the built-in shape of 1 + 32 nodes in place.
const ShapeCase SHAPES[] = {
	{ 512, 16, false, false, 2, 1, 32, 33, 16 }, /* the built-in geometry */
	{ 4, 16, true, false, 1, 1, 0, 1, 16 },
	{ 1, 16, true, false, 1, 1, 0, 1, 16 },
	{ 16, 16, true, false, 1, 1, 0, 1, 16 },
	{ 17, 16, true, false, 2, 1, 2, 3, 16 },
	{ 64, 16, true, false, 2, 1, 4, 5, 16 },
	{ 300, 16, true, false, 2, 1, 19, 20, 16 },
	{ 8, 4, true, false, 2, 1, 2, 3, 4 },
	{ 64, 64, true, false, 1, 1, 0, 1, 64 },
	{ 4, 1, true, true, 2, 1, 32, 33, 16 },     /* fan-out below 2: rejected */
	{ 4, 65, true, true, 2, 1, 32, 33, 16 },    /* above 64: rejected */
	{ 512, 2, true, true, 2, 1, 32, 33, 16 },   /* 2 x 64 cannot cover 512 CPUs */
};

TEST(RcuGeometry, ShapeForCpusAndFanout)
{
	for (const auto &c : SHAPES) {
		SCOPED_TRACE(testing::Message() << c.cpus << " CPUs, leaf fan-out " << c.fanout_leaf);
		geo::Geometry g = geo::compute(c.cpus, c.fanout_leaf);
		EXPECT_EQ(g.adjusted, c.adjusted);
		EXPECT_EQ(g.rejected, c.rejected);
		EXPECT_EQ(g.levels, c.levels);
		EXPECT_EQ(g.num_lvl[0], c.lvl0);
		// A one-level tree has no second level to compare.
		if (g.levels == 2)
			EXPECT_EQ(g.num_lvl[1], c.lvl1);
		EXPECT_EQ(g.num_nodes, c.nodes);
		EXPECT_EQ(g.fanout_leaf, c.fanout_after);
	}
}

/* Builds every node's place as rcu_init_one does and checks the leaves tile the CPUs. */
void check_tiling(int cpus, int fanout_leaf, bool exact)
{
	SCOPED_TRACE(testing::Message() << cpus << " CPUs, leaf fan-out " << fanout_leaf << (exact ? ", exact" : ""));
	geo::Geometry g = geo::compute(cpus, fanout_leaf);
	int spread[geo::MAX_LEVELS] = {};
	// Index of each level's first node in the flat node numbering: the root is 0 and the next
	// level starts right after it.
	int first[geo::MAX_LEVELS] = { 0, g.num_lvl[0] };
	geo::level_spread(g, cpus, exact, spread);

	// The first CPU not yet covered. Each leaf must begin exactly here, so a gap and an overlap
	// both fail.
	int next_cpu = 0;
	const int leaf = g.levels - 1;
	for (int j = 0; j < g.num_lvl[leaf]; j++) {
		geo::NodePlace p = geo::place(g, spread, first, cpus, leaf, j);
		// A leaf starting beyond the last CPU covers none. Stopping here hides no missing CPUs,
		// because next_cpu is compared with the total after the loop.
		if (p.grplo >= cpus)
			break;
		EXPECT_EQ(p.grplo, next_cpu);
		EXPECT_GE(p.grphi, p.grplo);
		EXPECT_LE(p.grphi - p.grplo + 1, 64) << "a leaf's CPUs must fit its bit mask";
		next_cpu = p.grphi + 1;
		if (leaf == 1) {
			// Fatal checks, since the parent index is used to place the parent node just below.
			ASSERT_GE(p.parent, 0);
			ASSERT_LT(p.parent, first[1]);
			geo::NodePlace parent = geo::place(g, spread, first, cpus, 0, p.parent);
			EXPECT_LE(parent.grplo, p.grplo);
			EXPECT_GE(parent.grphi, p.grphi);
			// grpnum is the node's bit in its parent's 64-bit mask.
			EXPECT_LT(p.grpnum, 64);
		} else {
			EXPECT_EQ(p.parent, -1);
			EXPECT_EQ(p.grpnum, 0);
		}
	}
	EXPECT_EQ(next_cpu, cpus) << "every CPU is covered by exactly one leaf";
	geo::NodePlace root = geo::place(g, spread, first, cpus, 0, 0);
	EXPECT_EQ(root.grplo, 0);
	EXPECT_EQ(root.grphi, cpus - 1);
	EXPECT_EQ(root.parent, -1);
}

TEST(RcuGeometry, LeavesTileTheCpus)
{
	static const struct {
		int cpus, fanout;
		bool exact;
	} cases[] = {
		{ 1, 16, false }, { 4, 16, false }, { 17, 16, false }, { 20, 16, false },
		{ 100, 16, false }, { 300, 16, false }, { 512, 16, false }, { 8, 4, false },
		{ 33, 16, true }, { 512, 16, true }, { 100, 8, true },
	};
	for (const auto &c : cases)
		check_tiling(c.cpus, c.fanout, c.exact);
}

TEST(RcuGeometry, FourCpusOneNode)
{
	geo::Geometry g = geo::compute(4, 16);
	int spread[geo::MAX_LEVELS] = {};
	int first[geo::MAX_LEVELS] = { 0, 0 };
	geo::level_spread(g, 4, false, spread);
	geo::NodePlace p = geo::place(g, spread, first, 4, 0, 0);
	EXPECT_EQ(g.num_nodes, 1);
	EXPECT_EQ(p.grplo, 0);
	EXPECT_EQ(p.grphi, 3);
}

// 512 CPUs over 32 leaves give 16 each, and the root's spread is its 32 children. Leaf 31 thus
// covers CPUs 496 to 511 and is bit 31 of node 0.
TEST(RcuGeometry, FullTreeLeavesOf16)
{
	geo::Geometry g = geo::compute(512, 16);
	int spread[geo::MAX_LEVELS] = {};
	int first[geo::MAX_LEVELS] = { 0, 1 };
	geo::level_spread(g, 512, false, spread);
	EXPECT_EQ(spread[0], 32);
	EXPECT_EQ(spread[1], 16);
	for (int j = 0; j < 32; j++) {
		geo::NodePlace p = geo::place(g, spread, first, 512, 1, j);
		EXPECT_EQ(p.grplo, 16 * j);
		EXPECT_EQ(p.grphi, 16 * j + 15);
		EXPECT_EQ(p.grpnum, j);
		EXPECT_EQ(p.parent, 0);
	}
}

// The rows sit on both sides of each step: one jiffy, plus one more for each full 256 CPUs, so 511
// still gives 2 and 512 gives 3.
TEST(RcuGeometry, DefaultForcingInterval)
{
	static const struct {
		int cpus;
		unsigned long jiffies;
	} cases[] = { { 1, 1 }, { 255, 1 }, { 256, 2 }, { 511, 2 }, { 512, 3 } };
	for (const auto &c : cases)
		EXPECT_EQ(geo::default_fqs_jiffies(c.cpus), c.jiffies) << c.cpus << " CPUs";
}

} // namespace
