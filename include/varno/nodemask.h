/*
 * Memory-node sets: one 64-bit word, nodes 0 to 63.
 */
#pragma once
#include <varno/types.h>
#include <varno/bitmap.h>

#define MAX_NUMNODES 64

typedef struct {
	unsigned long bits[BITS_TO_LONGS(MAX_NUMNODES)];
} nodemask_t;

#ifdef __cplusplus
extern "C" {
#endif
int __next_node_in(int node, const nodemask_t *srcp);
int node_random(const nodemask_t *maskp);
#ifdef __cplusplus
}
#endif

#define node_set(node, dst)     set_bit((node), (dst).bits)
#define node_clear(node, dst)   clear_bit((node), (dst).bits)
#define node_isset(node, mask)  test_bit((node), (mask).bits)
#define nodes_clear(dst)        bitmap_zero((dst).bits, MAX_NUMNODES)
#define nodes_setall(dst)       bitmap_fill((dst).bits, MAX_NUMNODES)
#define nodes_empty(src)        bitmap_empty((src).bits, MAX_NUMNODES)
#define nodes_weight(src)       bitmap_weight((src).bits, MAX_NUMNODES)
#define first_node(src)         ((int)find_first_bit((src).bits, MAX_NUMNODES))
#define next_node(n, src)       ((int)find_next_bit((src).bits, MAX_NUMNODES, (unsigned long)((n) + 1)))
#define next_node_in(n, src)    __next_node_in((n), &(src))
#define for_each_node_mask(node, mask) \
	for ((node) = first_node(mask); (node) < MAX_NUMNODES; (node) = next_node((node), (mask)))
#define nodelist_parse(buf, dst) bitmap_parselist((buf), (dst).bits, MAX_NUMNODES)
#define nodemask_parse_user(ubuf, ulen, dst) bitmap_parse_user((ubuf), (ulen), (dst).bits, MAX_NUMNODES)

/* Node state sets: which nodes exist, are online, have memory, have processors. */
enum node_states {
	N_POSSIBLE,      /* the node could be online at some point */
	N_ONLINE,        /* the node is online */
	N_NORMAL_MEMORY, /* the node has memory */
	N_HIGH_MEMORY = N_NORMAL_MEMORY,
	N_MEMORY = N_HIGH_MEMORY,
	N_CPU,           /* the node has one or more processors */
	NR_NODE_STATES
};

#ifdef __cplusplus
extern "C" {
#endif
extern nodemask_t node_states[NR_NODE_STATES];
extern int nr_online_nodes;
extern int nr_node_ids;
#ifdef __cplusplus
}
#endif

static inline int node_state(int node, enum node_states state) { return node_isset(node, node_states[state]); }
static inline void node_set_state(int node, enum node_states state) { node_set(node, node_states[state]); }
static inline void node_clear_state(int node, enum node_states state) { node_clear(node, node_states[state]); }
static inline int num_node_state(enum node_states state) { return nodes_weight(node_states[state]); }

#define for_each_node_state(node, state) for_each_node_mask((node), node_states[state])
#define node_online_map        node_states[N_ONLINE]
#define node_possible_map      node_states[N_POSSIBLE]
#define num_online_nodes()     num_node_state(N_ONLINE)
#define num_possible_nodes()   num_node_state(N_POSSIBLE)
#define node_online(node)      node_state((node), N_ONLINE)
#define node_possible(node)    node_state((node), N_POSSIBLE)
#define first_online_node      first_node(node_states[N_ONLINE])
#define first_memory_node      first_node(node_states[N_MEMORY])
#define for_each_node(node)        for_each_node_state((node), N_POSSIBLE)
#define for_each_online_node(node) for_each_node_state((node), N_ONLINE)

static inline void node_set_online(int nid)
{
	node_set_state(nid, N_ONLINE);
	nr_online_nodes = num_node_state(N_ONLINE);
}

static inline void node_set_offline(int nid)
{
	node_clear_state(nid, N_ONLINE);
	nr_online_nodes = num_node_state(N_ONLINE);
}

/* Set algebra and remapping of node sets (memory policies, cpusets). */
#define nodes_and(dst, a, b)     bitmap_and((dst).bits, (a).bits, (b).bits, MAX_NUMNODES)
#define nodes_or(dst, a, b)      bitmap_or((dst).bits, (a).bits, (b).bits, MAX_NUMNODES)
#define nodes_andnot(dst, a, b)  bitmap_andnot((dst).bits, (a).bits, (b).bits, MAX_NUMNODES)
#define nodes_equal(a, b)        bitmap_equal((a).bits, (b).bits, MAX_NUMNODES)
#define nodes_intersects(a, b)   bitmap_intersects((a).bits, (b).bits, MAX_NUMNODES)
#define nodes_subset(a, b)       bitmap_subset((a).bits, (b).bits, MAX_NUMNODES)
#define nodes_addr(src)          ((src).bits)
/* Node n of old's k-th member moves to new's k-th member (wrapping); others stay. */
#define node_remap(n, old, new_) bitmap_bitremap((n), (old).bits, (new_).bits, MAX_NUMNODES)
#define nodes_remap(dst, src, old, new_) \
	bitmap_remap((dst).bits, (src).bits, (old).bits, (new_).bits, MAX_NUMNODES)
#define nodes_onto(dst, orig, relmap) bitmap_onto((dst).bits, (orig).bits, (relmap).bits, MAX_NUMNODES)
#define nodes_fold(dst, orig, sz)     bitmap_fold((dst).bits, (orig).bits, (sz), MAX_NUMNODES)

static inline nodemask_t nodemask_of_node(int node)
{
	nodemask_t m;
	nodes_clear(m);
	node_set(node, m);
	return m;
}

/* The arguments "%*pb" and "%*pbl" take for a node mask. */
#ifndef nodemask_pr_args
#define nodemask_pr_args(maskp) (int)MAX_NUMNODES, (maskp)->bits
#endif
