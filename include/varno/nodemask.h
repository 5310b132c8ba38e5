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
