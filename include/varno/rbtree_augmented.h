/*
 * Augmented red-black trees: the user keeps a per-node summary of its subtree
 * (the interval tree's largest end, for example) up to date through three
 * callbacks. Only the rotate callback crosses into the out-of-line
 * rebalancing; propagate and copy stay in the user's inline erase below.
 */
#pragma once
#include <varno/rbtree.h>

struct rb_augment_callbacks {
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	void (*copy)(struct rb_node *old_node, struct rb_node *new_node);
	void (*rotate)(struct rb_node *old_node, struct rb_node *new_node);
};

#ifdef __cplusplus
extern "C" {
#endif
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old_node, struct rb_node *new_node));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old_node, struct rb_node *new_node));
#ifdef __cplusplus
}
#endif

static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
				       const struct rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

#define __rb_parent(pc)   ((struct rb_node *)((pc) & ~3UL))
#define __rb_color(pc)    ((pc) & 1UL)
#define __rb_is_black(pc) __rb_color(pc)
#define __rb_is_red(pc)   (!__rb_color(pc))
#define rb_color(rb)      __rb_color((rb)->__rb_parent_color)
#define rb_is_red(rb)     __rb_is_red((rb)->__rb_parent_color)
#define rb_is_black(rb)   __rb_is_black((rb)->__rb_parent_color)

static inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
	WRITE_ONCE(rb->__rb_parent_color, rb_color(rb) | (unsigned long)p);
}

static inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, unsigned long color)
{
	WRITE_ONCE(rb->__rb_parent_color, (unsigned long)p | color);
}

/* Point parent's slot that held old (or the root) at new. */
static inline void __rb_change_child(struct rb_node *old_node, struct rb_node *new_node,
				     struct rb_node *parent, struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old_node)
			WRITE_ONCE(parent->rb_left, new_node);
		else
			WRITE_ONCE(parent->rb_right, new_node);
	} else {
		WRITE_ONCE(root->rb_node, new_node);
	}
}

static inline void __rb_change_child_rcu(struct rb_node *old_node, struct rb_node *new_node,
					 struct rb_node *parent, struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old_node)
			rcu_assign_pointer(parent->rb_left, new_node);
		else
			rcu_assign_pointer(parent->rb_right, new_node);
	} else {
		rcu_assign_pointer(root->rb_node, new_node);
	}
}

/*
 * Unlink node. Returns the parent at which the erase rebalancing must start
 * (a black position went missing below it), or null when none is needed.
 */
static __always_inline struct rb_node *__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
							     const struct rb_augment_callbacks *augment)
{
	struct rb_node *child = node->rb_right;
	struct rb_node *tmp = node->rb_left;
	struct rb_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->__rb_parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		/* A lone child is red and its parent black: recolouring suffices. */
		tmp->__rb_parent_color = pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		struct rb_node *successor = child, *child2;

		tmp = child->rb_left;
		if (!tmp) {
			parent = successor;
			child2 = successor->rb_right;
			augment->copy(node, successor);
		} else {
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			child2 = successor->rb_right;
			WRITE_ONCE(parent->rb_left, child2);
			WRITE_ONCE(successor->rb_right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		tmp = node->rb_left;
		WRITE_ONCE(successor->rb_left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->__rb_parent_color;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			successor->__rb_parent_color = pc;
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			unsigned long pc2 = successor->__rb_parent_color;
			successor->__rb_parent_color = pc;
			rebalance = __rb_is_black(pc2) ? parent : nullptr;
		}
		tmp = successor;
	}

	augment->propagate(tmp, nullptr);
	return rebalance;
}

static __always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
					       const struct rb_augment_callbacks *augment)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);
	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}
