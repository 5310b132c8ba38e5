/*
 * Red-black tree rebalancing. The insert and erase loops are written once as
 * always-inline templates over the rotate callback, so the plain tree gets
 * them with a no-op callback folded away and the augmented entry points pass
 * the user's.
 *
 * Invariants: the root is black, a red node has no red child, and every path
 * from a node down to a missing child passes the same number of black nodes.
 */
#include <varno/rbtree_augmented.h>
#include <varno/export.h>

namespace {

inline void rb_set_black(struct rb_node *rb)
{
	WRITE_ONCE(rb->__rb_parent_color, rb->__rb_parent_color | RB_BLACK);
}

/* Parent of a node known to be red: its parent word carries no colour bit. */
inline struct rb_node *rb_red_parent(struct rb_node *red)
{
	return (struct rb_node *)red->__rb_parent_color;
}

/*
 * After a rotation new took old's place: new inherits old's parent word,
 * old becomes new's child of the given colour, and old's former parent slot
 * is pointed at new.
 */
inline void rotate_set_parents(struct rb_node *old_node, struct rb_node *new_node,
			       struct rb_root *root, unsigned long color)
{
	struct rb_node *parent = rb_parent(old_node);
	new_node->__rb_parent_color = old_node->__rb_parent_color;
	rb_set_parent_color(old_node, new_node, color);
	__rb_change_child(old_node, new_node, parent, root);
}

struct NoAugment {
	static void rotate(struct rb_node *, struct rb_node *) {}
};

/*
 * The rebalancing steps come in mirror-image pairs: one for a node on the
 * left of its parent, one for the right. Each is written once, over the two
 * child links: Near is the side the node hangs on, Far the other one.
 */
using ChildLink = struct rb_node *rb_node::*;

/*
 * One step of insert rebalancing for a red node under a red parent that is
 * gparent's Near child. Returns false when the red moved up to gparent and
 * the loop must go on.
 */
template <ChildLink Near, ChildLink Far, typename Rotate>
__always_inline bool insert_step(struct rb_node *&node, struct rb_node *&parent,
				 struct rb_node *gparent, struct rb_root *root, Rotate augment_rotate)
{
	struct rb_node *tmp = gparent->*Far;

	if (tmp && rb_is_red(tmp)) {
		/* Red uncle: push the blackness down from gparent. */
		rb_set_parent_color(tmp, gparent, RB_BLACK);
		rb_set_parent_color(parent, gparent, RB_BLACK);
		node = gparent;
		parent = rb_parent(node);
		rb_set_parent_color(node, parent, RB_RED);
		return false;
	}
	tmp = parent->*Far;
	if (node == tmp) {
		/* Inner grandchild: rotate it outward first. */
		tmp = node->*Near;
		WRITE_ONCE(parent->*Far, tmp);
		WRITE_ONCE(node->*Near, parent);
		if (tmp)
			rb_set_parent_color(tmp, parent, RB_BLACK);
		rb_set_parent_color(parent, node, RB_RED);
		augment_rotate(parent, node);
		parent = node;
		tmp = node->*Far;
	}
	WRITE_ONCE(gparent->*Near, tmp);
	WRITE_ONCE(parent->*Far, gparent);
	if (tmp)
		rb_set_parent_color(tmp, gparent, RB_BLACK);
	rotate_set_parents(gparent, parent, root, RB_RED);
	augment_rotate(gparent, parent);
	return true;
}

template <typename Rotate>
__always_inline void insert_fixup(struct rb_node *node, struct rb_root *root, Rotate augment_rotate)
{
	struct rb_node *parent = rb_red_parent(node), *gparent;

	for (;;) {
		if (!parent) {
			rb_set_parent_color(node, nullptr, RB_BLACK);
			return;
		}
		if (rb_is_black(parent))
			return;

		gparent = rb_red_parent(parent);
		bool done = parent != gparent->rb_right
			? insert_step<&rb_node::rb_left, &rb_node::rb_right>(node, parent, gparent, root, augment_rotate)
			: insert_step<&rb_node::rb_right, &rb_node::rb_left>(node, parent, gparent, root, augment_rotate);
		if (done)
			return;
	}
}

/*
 * One step of erase rebalancing: a black position went missing below parent
 * on its Near side (at "node", null at first). Returns false when the
 * deficit moved up to parent's parent and the loop must go on.
 */
template <ChildLink Near, ChildLink Far, typename Rotate>
__always_inline bool erase_step(struct rb_node *&node, struct rb_node *&parent,
				struct rb_root *root, Rotate augment_rotate)
{
	struct rb_node *sibling = parent->*Far, *tmp1, *tmp2;

	if (rb_is_red(sibling)) {
		/* Red sibling: rotate it above parent so the sibling is black. */
		tmp1 = sibling->*Near;
		WRITE_ONCE(parent->*Far, tmp1);
		WRITE_ONCE(sibling->*Near, parent);
		rb_set_parent_color(tmp1, parent, RB_BLACK);
		rotate_set_parents(parent, sibling, root, RB_RED);
		augment_rotate(parent, sibling);
		sibling = tmp1;
	}
	tmp1 = sibling->*Far;
	if (!tmp1 || rb_is_black(tmp1)) {
		tmp2 = sibling->*Near;
		if (!tmp2 || rb_is_black(tmp2)) {
			/* Black sibling with black children: recolour and go up. */
			rb_set_parent_color(sibling, parent, RB_RED);
			if (rb_is_red(parent)) {
				rb_set_black(parent);
				return true;
			}
			node = parent;
			parent = rb_parent(node);
			return !parent;
		}
		/* Only the inner nephew is red: rotate it to the outside. */
		tmp1 = tmp2->*Far;
		WRITE_ONCE(sibling->*Near, tmp1);
		WRITE_ONCE(tmp2->*Far, sibling);
		WRITE_ONCE(parent->*Far, tmp2);
		if (tmp1)
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
		augment_rotate(sibling, tmp2);
		tmp1 = sibling;
		sibling = tmp2;
	}
	/* The outer nephew is red: one rotation at parent ends it. */
	tmp2 = sibling->*Near;
	WRITE_ONCE(parent->*Far, tmp2);
	WRITE_ONCE(sibling->*Near, parent);
	rb_set_parent_color(tmp1, sibling, RB_BLACK);
	if (tmp2)
		rb_set_parent(tmp2, parent);
	rotate_set_parents(parent, sibling, root, RB_BLACK);
	augment_rotate(parent, sibling);
	return true;
}

/* A black position went missing below parent (at its child "node", null at first). */
template <typename Rotate>
__always_inline void erase_fixup(struct rb_node *parent, struct rb_root *root, Rotate augment_rotate)
{
	struct rb_node *node = nullptr;

	for (;;) {
		bool done = node != parent->rb_right
			? erase_step<&rb_node::rb_left, &rb_node::rb_right>(node, parent, root, augment_rotate)
			: erase_step<&rb_node::rb_right, &rb_node::rb_left>(node, parent, root, augment_rotate);
		if (done)
			return;
	}
}

void dummy_propagate(struct rb_node *, struct rb_node *) {}
void dummy_copy(struct rb_node *, struct rb_node *) {}
void dummy_rotate(struct rb_node *, struct rb_node *) {}

constexpr struct rb_augment_callbacks no_augment = { dummy_propagate, dummy_copy, dummy_rotate };

struct rb_node *left_deepest(const struct rb_node *node)
{
	for (;;) {
		if (node->rb_left)
			node = node->rb_left;
		else if (node->rb_right)
			node = node->rb_right;
		else
			return const_cast<struct rb_node *>(node);
	}
}

} // namespace

extern "C" {

void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	insert_fixup(node, root, NoAugment::rotate);
}
EXPORT_SYMBOL(rb_insert_color);

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
			   void (*augment_rotate)(struct rb_node *old_node, struct rb_node *new_node))
{
	insert_fixup(node, root, augment_rotate);
}
EXPORT_SYMBOL(__rb_insert_augmented);

void rb_erase(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, &no_augment);
	if (rebalance)
		erase_fixup(rebalance, root, NoAugment::rotate);
}
EXPORT_SYMBOL(rb_erase);

void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
		      void (*augment_rotate)(struct rb_node *old_node, struct rb_node *new_node))
{
	erase_fixup(parent, root, augment_rotate);
}
EXPORT_SYMBOL(__rb_erase_color);

struct rb_node *rb_first(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}
EXPORT_SYMBOL(rb_first);

struct rb_node *rb_last(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}
EXPORT_SYMBOL(rb_last);

struct rb_node *rb_next(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_right) {
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		return const_cast<struct rb_node *>(node);
	}
	/* Up until we arrive from a left child: that parent comes next. */
	while ((parent = rb_parent(node)) && node == parent->rb_right)
		node = parent;
	return parent;
}
EXPORT_SYMBOL(rb_next);

struct rb_node *rb_prev(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_left) {
		node = node->rb_left;
		while (node->rb_right)
			node = node->rb_right;
		return const_cast<struct rb_node *>(node);
	}
	while ((parent = rb_parent(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}
EXPORT_SYMBOL(rb_prev);

void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	*new_node = *victim;
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, new_node);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, new_node);
	__rb_change_child(victim, new_node, parent, root);
}
EXPORT_SYMBOL(rb_replace_node);

void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);

	*new_node = *victim;
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, new_node);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, new_node);
	/* Last, and ordered after the copies above: readers see a whole node. */
	__rb_change_child_rcu(victim, new_node, parent, root);
}
EXPORT_SYMBOL(rb_replace_node_rcu);

struct rb_node *rb_first_postorder(const struct rb_root *root)
{
	if (!root->rb_node)
		return nullptr;
	return left_deepest(root->rb_node);
}
EXPORT_SYMBOL(rb_first_postorder);

struct rb_node *rb_next_postorder(const struct rb_node *node)
{
	if (!node)
		return nullptr;
	struct rb_node *parent = rb_parent(node);
	if (parent && node == parent->rb_left && parent->rb_right)
		return left_deepest(parent->rb_right);
	return parent;
}
EXPORT_SYMBOL(rb_next_postorder);

}
