/*
 * Interval tree: closed ranges [start, last] of unsigned longs in an
 * augmented red-black tree ordered by start, each node keeping the largest
 * `last` of its subtree so that overlap searches skip whole subtrees.
 */
#pragma once
#include <varno/rbtree.h>

struct interval_tree_node {
	struct rb_node rb;
	unsigned long start;
	unsigned long last;
	unsigned long __subtree_last;
};

#ifdef __cplusplus
extern "C" {
#endif
void interval_tree_insert(struct interval_tree_node *node, struct rb_root *root);
void interval_tree_remove(struct interval_tree_node *node, struct rb_root *root);
struct interval_tree_node *interval_tree_iter_first(struct rb_root *root, unsigned long start,
						    unsigned long last);
struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node, unsigned long start,
						   unsigned long last);
#ifdef __cplusplus
}
#endif
