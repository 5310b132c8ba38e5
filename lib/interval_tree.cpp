/*
 * Interval tree over the augmented red-black tree. __subtree_last is the
 * largest `last` below and including a node; a search descends only into
 * subtrees whose value reaches the query's start.
 */
#include <varno/interval_tree.h>
#include <varno/rbtree_augmented.h>
#include <varno/export.h>

namespace {

inline struct interval_tree_node *itn(struct rb_node *rb)
{
	return rb_entry(rb, struct interval_tree_node, rb);
}

unsigned long compute_subtree_last(struct interval_tree_node *node)
{
	unsigned long max = node->last;
	if (node->rb.rb_left && itn(node->rb.rb_left)->__subtree_last > max)
		max = itn(node->rb.rb_left)->__subtree_last;
	if (node->rb.rb_right && itn(node->rb.rb_right)->__subtree_last > max)
		max = itn(node->rb.rb_right)->__subtree_last;
	return max;
}

void augment_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct interval_tree_node *node = itn(rb);
		unsigned long subtree_last = compute_subtree_last(node);
		/* Ancestors only depend on this value: unchanged here, unchanged above. */
		if (node->__subtree_last == subtree_last)
			break;
		node->__subtree_last = subtree_last;
		rb = rb_parent(&node->rb);
	}
}

void augment_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	itn(rb_new)->__subtree_last = itn(rb_old)->__subtree_last;
}

void interval_tree_augment_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct interval_tree_node *old_node = itn(rb_old);
	itn(rb_new)->__subtree_last = old_node->__subtree_last;
	old_node->__subtree_last = compute_subtree_last(old_node);
}

constexpr struct rb_augment_callbacks augment = {
	augment_propagate, augment_copy, interval_tree_augment_rotate,
};

/* The leftmost node of the subtree at node overlapping [start, last]. */
struct interval_tree_node *subtree_search(struct interval_tree_node *node, unsigned long start,
					  unsigned long last)
{
	for (;;) {
		if (node->rb.rb_left) {
			struct interval_tree_node *left = itn(node->rb.rb_left);
			if (start <= left->__subtree_last) {
				node = left;
				continue;
			}
		}
		if (node->start > last)
			return nullptr; /* everything further right starts later still */
		if (start <= node->last)
			return node;
		if (!node->rb.rb_right)
			return nullptr;
		node = itn(node->rb.rb_right);
		if (start > node->__subtree_last)
			return nullptr;
	}
}

} // namespace

extern "C" {

void interval_tree_insert(struct interval_tree_node *node, struct rb_root *root)
{
	struct rb_node **link = &root->rb_node, *rb_parent = nullptr;
	unsigned long start = node->start, last = node->last;

	while (*link) {
		rb_parent = *link;
		struct interval_tree_node *parent = itn(rb_parent);
		if (parent->__subtree_last < last)
			parent->__subtree_last = last;
		if (start < parent->start)
			link = &parent->rb.rb_left;
		else
			link = &parent->rb.rb_right;
	}
	node->__subtree_last = last;
	rb_link_node(&node->rb, rb_parent, link);
	__rb_insert_augmented(&node->rb, root, interval_tree_augment_rotate);
}
EXPORT_SYMBOL(interval_tree_insert);

void interval_tree_remove(struct interval_tree_node *node, struct rb_root *root)
{
	rb_erase_augmented(&node->rb, root, &augment);
}
EXPORT_SYMBOL(interval_tree_remove);

struct interval_tree_node *interval_tree_iter_first(struct rb_root *root, unsigned long start,
						    unsigned long last)
{
	if (!root->rb_node)
		return nullptr;
	struct interval_tree_node *node = itn(root->rb_node);
	if (node->__subtree_last < start)
		return nullptr;
	return subtree_search(node, start, last);
}
EXPORT_SYMBOL(interval_tree_iter_first);

struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node, unsigned long start,
						   unsigned long last)
{
	struct rb_node *rb = node->rb.rb_right, *prev;

	for (;;) {
		if (rb) {
			struct interval_tree_node *right = itn(rb);
			if (start <= right->__subtree_last)
				return subtree_search(right, start, last);
		}
		/* Climb past every parent reached from its right side. */
		do {
			rb = rb_parent(&node->rb);
			if (!rb)
				return nullptr;
			prev = &node->rb;
			node = itn(rb);
			rb = node->rb.rb_right;
		} while (prev == rb);

		if (node->start > last)
			return nullptr;
		if (start <= node->last)
			return node;
	}
}
EXPORT_SYMBOL(interval_tree_iter_next);

}
