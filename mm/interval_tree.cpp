/*
 * The interval trees of the reverse map: a file mapping's areas (i_mmap)
 * and an anon_vma's chain entries, each keyed by the page range
 * [vm_pgoff, vm_pgoff + pages - 1] of the area. Both are augmented
 * red-black trees ordered by the first page, each node keeping the largest
 * last page of its subtree; one template serves both.
 */
#include <varno/mman.h>
#include <varno/rmap.h>
#include <varno/rbtree_augmented.h>
#include <varno/export.h>

namespace {

template <typename Traits>
struct IntervalTree {
	using T = typename Traits::Node;

	static T *entry(struct rb_node *rb) { return Traits::entry(rb); }

	static unsigned long compute_last(T *node)
	{
		unsigned long max = Traits::last(node);
		struct rb_node *rb = Traits::rb(node);
		if (rb->rb_left && Traits::subtree_last(entry(rb->rb_left)) > max)
			max = Traits::subtree_last(entry(rb->rb_left));
		if (rb->rb_right && Traits::subtree_last(entry(rb->rb_right)) > max)
			max = Traits::subtree_last(entry(rb->rb_right));
		return max;
	}

	static void propagate(struct rb_node *rb, struct rb_node *stop)
	{
		while (rb != stop) {
			T *node = entry(rb);
			unsigned long last = compute_last(node);
			if (Traits::subtree_last(node) == last)
				break;
			Traits::subtree_last(node) = last;
			rb = rb_parent(rb);
		}
	}

	static void copy(struct rb_node *rb_old, struct rb_node *rb_new)
	{
		Traits::subtree_last(entry(rb_new)) = Traits::subtree_last(entry(rb_old));
	}

	static void rotate(struct rb_node *rb_old, struct rb_node *rb_new)
	{
		T *old_node = entry(rb_old);
		Traits::subtree_last(entry(rb_new)) = Traits::subtree_last(old_node);
		Traits::subtree_last(old_node) = compute_last(old_node);
	}

	static constexpr struct rb_augment_callbacks augment = { propagate, copy, rotate };

	static void insert(T *node, struct rb_root *root)
	{
		struct rb_node **link = &root->rb_node, *rb_parent = nullptr;
		unsigned long start = Traits::start(node), last = Traits::last(node);

		while (*link) {
			rb_parent = *link;
			T *parent = entry(rb_parent);
			if (Traits::subtree_last(parent) < last)
				Traits::subtree_last(parent) = last;
			if (start < Traits::start(parent))
				link = &rb_parent->rb_left;
			else
				link = &rb_parent->rb_right;
		}
		Traits::subtree_last(node) = last;
		rb_link_node(Traits::rb(node), rb_parent, link);
		rb_insert_augmented(Traits::rb(node), root, &augment);
	}

	/* Place node directly after prev in tree order (fork keeps the parent's order this way). */
	static void insert_after(T *node, T *prev, struct rb_root *root)
	{
		struct rb_node **link;
		T *parent;
		unsigned long last = Traits::last(node);

		if (!Traits::rb(prev)->rb_right) {
			parent = prev;
			link = &Traits::rb(prev)->rb_right;
		} else {
			parent = entry(Traits::rb(prev)->rb_right);
			if (Traits::subtree_last(parent) < last)
				Traits::subtree_last(parent) = last;
			while (Traits::rb(parent)->rb_left) {
				parent = entry(Traits::rb(parent)->rb_left);
				if (Traits::subtree_last(parent) < last)
					Traits::subtree_last(parent) = last;
			}
			link = &Traits::rb(parent)->rb_left;
		}
		Traits::subtree_last(node) = last;
		rb_link_node(Traits::rb(node), Traits::rb(parent), link);
		rb_insert_augmented(Traits::rb(node), root, &augment);
	}

	static void remove(T *node, struct rb_root *root) { rb_erase_augmented(Traits::rb(node), root, &augment); }

	/* The leftmost node of node's subtree overlapping [start, last]. */
	static T *subtree_search(T *node, unsigned long start, unsigned long last)
	{
		for (;;) {
			struct rb_node *rb = Traits::rb(node);
			if (rb->rb_left) {
				T *left = entry(rb->rb_left);
				if (start <= Traits::subtree_last(left)) {
					/* Something on the left overlaps and comes first. */
					node = left;
					continue;
				}
			}
			if (Traits::start(node) <= last) {
				if (start <= Traits::last(node))
					return node;
				if (rb->rb_right) {
					node = entry(rb->rb_right);
					if (start <= Traits::subtree_last(node))
						continue;
				}
			}
			return nullptr;
		}
	}

	static T *iter_first(struct rb_root *root, unsigned long start, unsigned long last)
	{
		if (!root->rb_node)
			return nullptr;
		T *node = entry(root->rb_node);
		if (Traits::subtree_last(node) < start)
			return nullptr;
		return subtree_search(node, start, last);
	}

	static T *iter_next(T *node, unsigned long start, unsigned long last)
	{
		struct rb_node *rb = Traits::rb(node)->rb_right, *prev;

		for (;;) {
			if (rb) {
				T *right = entry(rb);
				if (start <= Traits::subtree_last(right))
					return subtree_search(right, start, last);
			}
			/* Climb until coming up from a left child. */
			do {
				rb = rb_parent(Traits::rb(node));
				if (!rb)
					return nullptr;
				prev = Traits::rb(node);
				node = entry(rb);
				rb = Traits::rb(node)->rb_right;
			} while (prev == rb);

			if (last < Traits::start(node))
				return nullptr;
			if (start <= Traits::last(node))
				return node;
		}
	}
};

struct VmaTraits {
	using Node = struct vm_area_struct;
	static struct rb_node *rb(Node *n) { return &n->shared.rb; }
	static Node *entry(struct rb_node *rb) { return rb_entry(rb, struct vm_area_struct, shared.rb); }
	static unsigned long start(Node *n) { return n->vm_pgoff; }
	static unsigned long last(Node *n) { return n->vm_pgoff + vma_pages(n) - 1; }
	static unsigned long &subtree_last(Node *n) { return n->shared.rb_subtree_last; }
};

struct AvcTraits {
	using Node = struct anon_vma_chain;
	static struct rb_node *rb(Node *n) { return &n->rb; }
	static Node *entry(struct rb_node *rb) { return rb_entry(rb, struct anon_vma_chain, rb); }
	static unsigned long start(Node *n) { return n->vma->vm_pgoff; }
	static unsigned long last(Node *n) { return n->vma->vm_pgoff + vma_pages(n->vma) - 1; }
	static unsigned long &subtree_last(Node *n) { return n->rb_subtree_last; }
};

using VmaTree = IntervalTree<VmaTraits>;
using AvcTree = IntervalTree<AvcTraits>;

} // namespace

extern "C" {

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root) { VmaTree::insert(node, root); }

void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev, struct rb_root *root)
{
	VmaTree::insert_after(node, prev, root);
}

void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root) { VmaTree::remove(node, root); }

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long start, unsigned long last)
{
	return VmaTree::iter_first(root, start, last);
}

struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
						   unsigned long last)
{
	return VmaTree::iter_next(node, start, last);
}

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root)
{
	AvcTree::insert(node, root);
}

void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root)
{
	AvcTree::remove(node, root);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
							 unsigned long last)
{
	return AvcTree::iter_first(root, start, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
							unsigned long last)
{
	return AvcTree::iter_next(node, start, last);
}

} // extern "C"
