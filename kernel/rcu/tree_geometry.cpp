/*
 * Shape of the RCU node tree (see tree_geometry.h).
 */
#include "tree_geometry.h"

namespace rcu_geometry {

namespace {
int div_round_up(int a, int b) { return (a + b - 1) / b; }
} // namespace


Geometry compute(int nr_cpus, int fanout_leaf)
{
	if (fanout_leaf == FANOUT_LEAF_DEFAULT && nr_cpus == MAX_CPUS)
		return DEFAULT;
	Geometry g = DEFAULT;
	g.adjusted = true;
	// Two levels cover at most fanout_leaf * 64 CPUs, so a leaf fan-out of 4 is refused above 256.
	// The built-in counts then stay, with both flags set.
	if (fanout_leaf < 2 || fanout_leaf > FANOUT || nr_cpus > fanout_leaf * FANOUT) {
		g.rejected = true;
		return g;
	}
	g.fanout_leaf = fanout_leaf;
	const int cap0 = fanout_leaf;
	const int cap1 = cap0 * FANOUT;
	g.levels = nr_cpus <= cap0 ? 1 : 2;
	const int cap_top = g.levels == 1 ? cap0 : cap1;
	// nr_cpus is within cap_top here, so a positive count gives one root; 100 CPUs at fan-out 16
	// get 7 leaves below it.
	g.num_lvl[0] = div_round_up(nr_cpus, cap_top);
	g.num_lvl[1] = 0;
	if (g.levels == 2)
		g.num_lvl[1] = div_round_up(nr_cpus, cap0);
	g.num_nodes = g.num_lvl[0] + g.num_lvl[1];
	return g;
}

void level_spread(const Geometry &g, int nr_cpus, bool exact, int spread[MAX_LEVELS])
{
	if (exact) {
		spread[g.levels - 1] = g.fanout_leaf;
		for (int i = g.levels - 2; i >= 0; i--)
			spread[i] = FANOUT;
		return;
	}
	int ccur = nr_cpus;
	for (int i = g.levels - 1; i >= 0; i--) {
		int cprv = ccur;
		ccur = g.num_lvl[i];
		// Leaves divide the CPUs, the root divides the leaves: 100 CPUs over 7 leaves give 15,
		// then 7.
		spread[i] = div_round_up(cprv, ccur);
	}
}

NodePlace place(const Geometry &g, const int spread[MAX_LEVELS], const int first[MAX_LEVELS], int nr_cpus,
		int level, int j)
{
	int stride = 1;
	for (int i = g.levels - 1; i >= level; i--)
		stride *= spread[i];
	NodePlace p{};
	p.grplo = j * stride;
	p.grphi = (j + 1) * stride - 1;
	// Rounded-up spreads can overshoot: at 15 CPUs per leaf, leaf 6 of 100 CPUs spans 90 to 104,
	// cut to 99.
	if (p.grphi >= nr_cpus)
		p.grphi = nr_cpus - 1;
	if (level == 0) {
		p.grpnum = 0;
		p.parent = -1;
	} else {
		p.grpnum = j % spread[level - 1];
		p.parent = first[level - 1] + j / spread[level - 1];
	}
	return p;
}

unsigned long default_fqs_jiffies(int nr_cpus)
{
	// The division truncates: 255 CPUs give 1, 512 give 3.
	return 1 + (unsigned long)nr_cpus / 256;
}

} // namespace rcu_geometry
