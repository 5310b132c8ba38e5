/*
 * The reserved non-RAM ranges: an interval tree ordered by start (equal
 * starts to the left), each node knowing the largest end below it, so the
 * lowest overlapping range is found in one descent. Ranges may overlap: two
 * compatible reservations of one range are two records. The caller holds
 * memtype_lock.
 */
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/rbtree_augmented.h>
#include <varno/sched.h>
#include <varno/lockdep.h>
#include <asm/pat.h>
#include "pat_internal.h"

// Checks, inserts, trims, removes and looks up the reserved ranges, all held in the one tree
// rooted here. The extern "C" functions are the entry points and each asserts the lock; the static
// helpers rely on that. An insert is preceded by a walk over the overlapping records, so a type
// conflict leaves the tree untouched. Searches descend by subtree_max_end, which the insert path
// and the rebalancing callbacks must keep exact, or an overlap would be missed.
static struct rb_root memtype_rbroot = { nullptr };

static struct memtype *node_memtype(struct rb_node *node)
{
	// A null node gives a null record, which ends the walk in memtype_rb_match after the last
	// node.
	return rb_entry_safe(node, struct memtype, rb);
}

static int is_node_overlap(const struct memtype *node, u64 start, u64 end)
{
	// Ends are exclusive: 0x1000-0x2000 and 0x2000-0x3000 touch but do not overlap.
	return node->start < end && node->end > start;
}

static u64 get_subtree_max_end(struct rb_node *node)
{
	return node ? node_memtype(node)->subtree_max_end : 0;
}

static u64 compute_subtree_max_end(struct memtype *data)
{
	u64 max_end = data->end;
	u64 child_max_end = get_subtree_max_end(data->rb.rb_right);

	if (child_max_end > max_end)
		max_end = child_max_end;
	child_max_end = get_subtree_max_end(data->rb.rb_left);
	if (child_max_end > max_end)
		max_end = child_max_end;
	return max_end;
}

// Recomputes maxima from rb upward. Once a node's value is unchanged, its ancestors cannot change
// either, so the climb stops early.
static void memtype_rb_augment_cb_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct memtype *node = node_memtype(rb);
		const u64 subtree_max_end = compute_subtree_max_end(node);

		if (node->subtree_max_end == subtree_max_end)
			break;
		node->subtree_max_end = subtree_max_end;
		rb = rb_parent(&node->rb);
	}
}

static void memtype_rb_augment_cb_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	node_memtype(rb_new)->subtree_max_end = node_memtype(rb_old)->subtree_max_end;
}

static void memtype_rb_augment_cb_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct memtype *old_root = node_memtype(rb_old);

	// rb_new now heads the same set of nodes, so it inherits the old maximum. This must precede
	// the recompute, which overwrites that value from old_root's new children.
	node_memtype(rb_new)->subtree_max_end = old_root->subtree_max_end;
	old_root->subtree_max_end = compute_subtree_max_end(old_root);
}

static const struct rb_augment_callbacks memtype_rb_augment_cb = {
	memtype_rb_augment_cb_propagate, memtype_rb_augment_cb_copy,
	memtype_rb_augment_cb_rotate,
};

/* The record with the lowest start among those overlapping [start, end). */
static struct memtype *memtype_rb_lowest_match(struct rb_root *root, u64 start, u64 end)
{
	struct rb_node *node = root->rb_node;

	while (node) {
		struct memtype *data = node_memtype(node);

		// Some range on the left ends after start. If it does not overlap, it begins at or beyond
		// end, and so does everything further right, so skipping this node and its right side
		// loses nothing.
		if (get_subtree_max_end(node->rb_left) > start)
			node = node->rb_left;
		else if (is_node_overlap(data, start, end))
			return data;
		else if (start >= data->start)
			node = node->rb_right;
		else
			break;
	}
	return nullptr;
}

enum { MEMTYPE_EXACT_MATCH, MEMTYPE_END_MATCH };

static struct memtype *memtype_rb_match(struct rb_root *root, u64 start, u64 end, int match_type)
{
	struct memtype *match = memtype_rb_lowest_match(root, start, end);

	// In-order steps visit rising starts, so the first start at or beyond end finishes the search.
	while (match && match->start < end) {
		if (match_type == MEMTYPE_EXACT_MATCH && match->start == start && match->end == end)
			return match;
		if (match_type == MEMTYPE_END_MATCH && match->start < start && match->end == end)
			return match;
		match = node_memtype(rb_next(&match->rb));
	}
	return nullptr;
}

// With newtype, the first overlapping record's type replaces the requested one and later overlaps
// must agree with it; without newtype, the first must already equal reqtype. On failure *newtype
// is not written.
static int memtype_rb_check_conflict(struct rb_root *root, u64 start, u64 end,
				     enum page_cache_mode reqtype,
				     enum page_cache_mode *newtype)
{
	struct memtype *match = memtype_rb_lowest_match(root, start, end);
	enum page_cache_mode found_type = reqtype;

	if (!match)
		goto success;
	if (match->type != found_type && !newtype)
		goto failure;

	if (pat_debug_enable)
		pr_info("x86/PAT: Overlap at 0x%Lx-0x%Lx\n", (unsigned long long)match->start,
			(unsigned long long)match->end);
	found_type = match->type;

	for (struct rb_node *node = rb_next(&match->rb); node; node = rb_next(node)) {
		match = node_memtype(node);
		if (match->start >= end)	/* checked all possible matches */
			goto success;
		if (is_node_overlap(match, start, end) && match->type != found_type)
			goto failure;
	}
success:
	if (newtype)
		*newtype = found_type;
	return 0;

failure:
	pr_info("x86/PAT: %s:%d conflicting memory types %Lx-%Lx %s<->%s\n", current->comm, current->pid,
		(unsigned long long)start, (unsigned long long)end, cattr_name(found_type), cattr_name(match->type));
	return -EBUSY;
}

static void memtype_rb_insert(struct rb_root *root, struct memtype *newdata)
{
	struct rb_node **node = &root->rb_node;
	struct rb_node *parent = nullptr;

	while (*node) {
		struct memtype *data = node_memtype(*node);

		parent = *node;
		// Every node passed becomes an ancestor of the new one, so its maximum is raised on the
		// way down, before rebalancing copies maxima between nodes.
		if (data->subtree_max_end < newdata->end)
			data->subtree_max_end = newdata->end;
		if (newdata->start <= data->start)
			node = &(*node)->rb_left;
		else
			node = &(*node)->rb_right;
	}
	newdata->subtree_max_end = newdata->end;
	rb_link_node(&newdata->rb, parent, node);
	rb_insert_augmented(&newdata->rb, root, &memtype_rb_augment_cb);
}

extern "C" int rbt_memtype_check_insert(struct memtype *new_entry, enum page_cache_mode *ret_type)
{
	lockdep_assert_held(&memtype_lock);
	int err = memtype_rb_check_conflict(&memtype_rbroot, new_entry->start, new_entry->end,
					    new_entry->type, ret_type);
	if (!err) {
		if (ret_type)
			new_entry->type = *ret_type;
		new_entry->subtree_max_end = new_entry->end;
		memtype_rb_insert(&memtype_rbroot, new_entry);
	}
	return err;
}

// Returns the unlinked record on an exact match, null when a record was only shortened, or an
// ERR_PTR. With 0x1000-0x5000 stored, releasing 0x3000-0x5000 leaves 0x1000-0x3000 and returns
// null.
extern "C" struct memtype *rbt_memtype_erase(u64 start, u64 end)
{
	lockdep_assert_held(&memtype_lock);
	struct memtype *data = memtype_rb_match(&memtype_rbroot, start, end, MEMTYPE_EXACT_MATCH);

	if (!data) {
		/* A release of the tail of a record shrinks it. */
		data = memtype_rb_match(&memtype_rbroot, start, end, MEMTYPE_END_MATCH);
		if (!data)
			return static_cast<struct memtype *>(ERR_PTR(-EINVAL));
	}

	if (data->start == start) {
		rb_erase_augmented(&data->rb, &memtype_rbroot, &memtype_rb_augment_cb);
		return data;
	}
	// Unlinked before end shrinks, because insertion only raises maxima; erasing lets the
	// ancestors drop the old end.
	rb_erase_augmented(&data->rb, &memtype_rbroot, &memtype_rb_augment_cb);
	data->end = start;
	data->subtree_max_end = data->end;
	memtype_rb_insert(&memtype_rbroot, data);
	return nullptr;
}

extern "C" struct memtype *rbt_memtype_lookup(u64 addr)
{
	lockdep_assert_held(&memtype_lock);
	return memtype_rb_lowest_match(&memtype_rbroot, addr, addr + PAGE_SIZE);
}

extern "C" int rbt_memtype_copy_nth_element(struct memtype *out, loff_t pos)
{
	lockdep_assert_held(&memtype_lock);
	struct rb_node *node = rb_first(&memtype_rbroot);

	// Counts from 1, so a position of 0 or past the last record runs off the tree and yields 1,
	// with out unwritten.
	for (loff_t i = 1; node && i != pos; i++)
		node = rb_next(node);
	if (!node)
		return 1;
	*out = *node_memtype(node);
	return 0;
}
