/*
 * Shape of the RCU node tree for a number of CPUs: how many levels and nodes,
 * how many children each level spreads over, and which CPUs each node
 * covers. Pure arithmetic, shared by rcu_init and its host test.
 */
#pragma once

namespace rcu_geometry {

inline constexpr int FANOUT = 64;           /* children of an interior node */
inline constexpr int FANOUT_LEAF_DEFAULT = 16;
inline constexpr int MAX_CPUS = 512;
inline constexpr int MAX_LEVELS = 2;
inline constexpr int MAX_NODES = 33;

struct Geometry {
	int levels;                 /* rcu_num_lvls */
	int num_lvl[MAX_LEVELS];    /* nodes per level, root level first */
	int num_nodes;              /* rcu_num_nodes */
	int fanout_leaf;            /* rcu_fanout_leaf after validation */
	bool adjusted;              /* the built-in geometry did not fit */
	bool rejected;              /* the leaf fan-out was out of range and reset */
};

/* The built-in geometry for the maximum CPU count. */
inline constexpr Geometry DEFAULT = { 2, { 1, 32 }, 33, FANOUT_LEAF_DEFAULT, false, false };

/*
 * Sizes the tree for nr_cpus CPUs with the requested leaf fan-out. A fan-out
 * outside 2..64, or too small to cover every CPU under one root, falls back
 * to the built-in geometry (the caller warns).
 */
Geometry compute(int nr_cpus, int fanout_leaf);

/*
 * Children per node at each level (leaves: CPUs per leaf). Balanced from the
 * leaves up unless the fixed fan-outs are asked for.
 */
void level_spread(const Geometry &g, int nr_cpus, bool exact, int spread[MAX_LEVELS]);

/* Where one node sits: the CPUs it covers and its bit and parent index. */
struct NodePlace {
	int grplo;
	int grphi;
	int grpnum;
	int parent;     /* index in the node array, -1 at the root */
};

/*
 * Node j of level `level`, with each level's first node at array index
 * first[level]. The CPU stride of a level is the product of the spreads
 * from the leaves up to it.
 */
NodePlace place(const Geometry &g, const int spread[MAX_LEVELS], const int first[MAX_LEVELS], int nr_cpus,
		int level, int j);

/* Jiffies between forcing passes when not set: one more per 256 CPUs. */
unsigned long default_fqs_jiffies(int nr_cpus);

} // namespace rcu_geometry
