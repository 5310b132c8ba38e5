/*
 * Associative arrays (include/varno/assoc_array.h).
 *
 * A 16-way radix tree over the index key, four key bits per level, with
 * shortcuts standing for runs of key bits that every leaf below shares.
 * Leaves sit in any free slot of the node their key leads to; a slot that
 * the key selects only matters when it holds a node or shortcut, so a node
 * never holds a leaf whose key would lead the walk into a metadata slot.
 *
 * Live nodes are never rearranged: a change builds new nodes off to the
 * side and then links them in with single pointer stores, so a reader that
 * holds an old node keeps seeing a consistent (old) picture of it. What a
 * change unlinks is freed after an RCU grace period.
 *
 * Readers descend recursively rather than climbing back pointers, because
 * back pointers of live nodes are rewritten by edits. The depth is bounded
 * by the key length divided by the level step.
 */
#include <varno/assoc_array_priv.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/kernel.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/atomic.h>

namespace {

using ptr_t = struct assoc_array_ptr *;

inline bool is_meta(const assoc_array_ptr *p) { return assoc_array_ptr_is_meta(p); }
inline bool is_leaf(const assoc_array_ptr *p) { return assoc_array_ptr_is_leaf(p); }
inline bool is_node(const assoc_array_ptr *p) { return assoc_array_ptr_is_node(p); }
inline bool is_shortcut(const assoc_array_ptr *p) { return assoc_array_ptr_is_shortcut(p); }
inline assoc_array_node *to_node(const assoc_array_ptr *p) { return assoc_array_ptr_to_node(p); }
inline assoc_array_shortcut *to_shortcut(const assoc_array_ptr *p) { return assoc_array_ptr_to_shortcut(p); }
inline ptr_t node_ptr(const assoc_array_node *n) { return assoc_array_node_to_ptr(n); }
inline ptr_t shortcut_ptr(const assoc_array_shortcut *s) { return assoc_array_shortcut_to_ptr(s); }

// Rounds a key bit position down to the start of the key word holding it. Both key chunk callbacks
// are only given such positions. With 64-bit words, level 72 gives 64.
inline int chunk_base(int level) { return level & ~ASSOC_ARRAY_KEY_CHUNK_MASK; }

// `chunk` must be the key word that contains `level`, because only the offset within the word is
// used. At level 8 the chunk 0xabc gives (0xabc >> 8) & 15 = 10.
inline unsigned int slot_of(unsigned long chunk, int level)
{
	return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

// Rounds up, so a partly used last word counts in full: with 64-bit words, 8 bits take one word
// and 68 bits take two.
inline int key_chunks(int bits)
{
	return (bits + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
}

/* Clear the bits at and beyond `bits` in the last of the key's chunks. */
inline void trim_key(unsigned long *key, int bits)
{
	// A whole number of words has nothing to clear. Skipping that case also avoids index -1 when
	// bits is 0. For 8 bits the mask is 0xff.
	int partial = bits & ASSOC_ARRAY_KEY_CHUNK_MASK;
	if (partial)
		key[key_chunks(bits) - 1] &= (1UL << partial) - 1;
}

// Zeroed memory is part of the contract: a null slot means free, a null back pointer means top of
// the tree, and the leaf count starts at 0.
assoc_array_node *new_node()
{
	return (assoc_array_node *)kzalloc(sizeof(assoc_array_node), GFP_KERNEL);
}

// The key words are allocated directly behind the struct. They hold the key from bit 0, not from
// the level where the shortcut begins, so a shortcut can later be moved to start higher up without
// new key words. gc_copy depends on that.
assoc_array_shortcut *new_shortcut(int skip_to_level)
{
	size_t size = sizeof(assoc_array_shortcut) + key_chunks(skip_to_level) * sizeof(unsigned long);
	auto *sc = (assoc_array_shortcut *)kzalloc(size, GFP_KERNEL);
	if (sc)
		sc->skip_to_level = skip_to_level;
	return sc;
}

/* Leaves below a node, shortcut or leaf. */
unsigned long leaf_count(const assoc_array_ptr *p)
{
	// Shortcuts keep no count of their own, so the number comes from the first node behind them.
	while (is_shortcut(p))
		p = to_shortcut(p)->next_node;
	if (!p)
		return 0;
	return is_node(p) ? to_node(p)->nr_leaves_on_branch : 1;
}

/* The pointer through which the live tree reaches a node or shortcut. */
ptr_t *parent_link(assoc_array *array, ptr_t back, int slot)
{
	// A null back pointer marks the top of the tree. A shortcut has only one way down, so the slot
	// is ignored there. The edit builders store the returned address, so the tree must not change
	// before the edit is applied.
	if (!back)
		return &array->root;
	if (is_shortcut(back))
		return &to_shortcut(back)->next_node;
	BUG_ON(!is_node(back));
	return &to_node(back)->slots[slot];
}

/* Both kinds of metadata begin with the back pointer. */
ptr_t *back_pointer_of(ptr_t meta)
{
	return is_shortcut(meta) ? &to_shortcut(meta)->back_pointer : &to_node(meta)->back_pointer;
}

assoc_array_walk_status walk(const assoc_array *array, const assoc_array_ops *ops,
			     const void *index_key, assoc_array_walk_result *result)
{
	ptr_t cursor = READ_ONCE(array->root);
	if (!cursor)
		return assoc_array_walk_tree_empty;

	int level = 0;
	unsigned long chunk = ops->get_key_chunk(index_key, 0);

	for (;;) {
		// `level` is the number of key bits used up so far. Shortcuts may follow each other
		// directly, hence a loop and not a single test.
		while (is_shortcut(cursor)) {
			assoc_array_shortcut *sc = to_shortcut(cursor);
			int skip = sc->skip_to_level;
			BUG_ON(skip < level);
			// Compare one key word at a time, counting only bits from level up to skip. With level
			// 4 and skip 12 there is one pass at base 0, and the two masks leave bits 4 to 11.
			for (int base = chunk_base(level); base < skip; base += ASSOC_ARRAY_KEY_CHUNK_SIZE) {
				unsigned long k = base == chunk_base(level) ? chunk
									    : ops->get_key_chunk(index_key, base);
				unsigned long sc_chunk = sc->index_key[base >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
				unsigned long diff = k ^ sc_chunk;
				if (base < level)
					diff &= ~0UL << (level - base);
				if (skip - base < ASSOC_ARRAY_KEY_CHUNK_SIZE)
					diff &= (1UL << (skip - base)) - 1;
				if (diff) {
					// insert_mid_shortcut works out the split point from these values. `level` is
					// the start of the differing key word and `sc_level` is where the shortcut
					// begins; the lowest set bit of `dissimilarity` is the first key bit that
					// differs.
					result->wrong_shortcut.shortcut = sc;
					result->wrong_shortcut.level = base;
					result->wrong_shortcut.sc_level = level;
					result->wrong_shortcut.sc_segments = sc_chunk;
					result->wrong_shortcut.dissimilarity = diff;
					return assoc_array_walk_found_wrong_shortcut;
				}
			}
			// The word in hand stays valid unless the skip ends in another one.
			if (chunk_base(skip) != chunk_base(level))
				chunk = ops->get_key_chunk(index_key, chunk_base(skip));
			level = skip;
			cursor = READ_ONCE(sc->next_node);
		}

		assoc_array_node *node = to_node(cursor);
		unsigned int slot = slot_of(chunk, level);
		ptr_t p = READ_ONCE(node->slots[slot]);
		// Stopping here does not say whether the key is present. The callers still compare each
		// leaf of the node with the key.
		if (!p || is_leaf(p)) {
			result->terminal_node.node = node;
			result->terminal_node.level = level;
			result->terminal_node.slot = (int)slot;
			return assoc_array_walk_found_terminal_node;
		}
		cursor = p;
		level += ASSOC_ARRAY_LEVEL_STEP;
		if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
			chunk = ops->get_key_chunk(index_key, level);
	}
}

int subtree_iterate(ptr_t p, int (*iterator)(const void *, void *), void *data)
{
	// A nonzero return from the iterator stops the whole traversal and is passed up unchanged. The
	// leaves of a node are visited before its subtrees.
	while (is_shortcut(p))
		p = READ_ONCE(to_shortcut(p)->next_node);
	if (!p)
		return 0;
	if (is_leaf(p))
		return iterator(assoc_array_ptr_to_leaf(p), data);

	assoc_array_node *node = to_node(p);
	for (ptr_t &slot : node->slots) {
		ptr_t q = READ_ONCE(slot);
		if (q && is_leaf(q)) {
			int ret = iterator(assoc_array_ptr_to_leaf(q), data);
			if (ret)
				return ret;
		}
	}
	for (ptr_t &slot : node->slots) {
		ptr_t q = READ_ONCE(slot);
		if (q && is_meta(q)) {
			int ret = subtree_iterate(q, iterator, data);
			if (ret)
				return ret;
		}
	}
	return 0;
}

/*
 * Free a subtree that no reader can reach any more. Below the top, every
 * back pointer and parent slot must match the path taken.
 */
void destroy_subtree(ptr_t p, const assoc_array_ops *ops, bool check, ptr_t back, int slot)
{
	// Null `ops` means the objects are left alone, as when a collapse has moved the leaves to a
	// new node. `check` is off for a top that was cut out of a larger tree, since its parent slot
	// need not be 0.
	if (!p)
		return;
	if (is_leaf(p)) {
		if (ops)
			ops->free_object(assoc_array_ptr_to_leaf(p));
		return;
	}
	if (is_shortcut(p)) {
		assoc_array_shortcut *sc = to_shortcut(p);
		BUG_ON(check && (sc->back_pointer != back || sc->parent_slot != slot));
		destroy_subtree(sc->next_node, ops, true, p, 0);
		kfree(sc);
		return;
	}
	assoc_array_node *node = to_node(p);
	BUG_ON(check && (node->back_pointer != back || node->parent_slot != slot));
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		destroy_subtree(node->slots[i], ops, true, p, i);
	kfree(node);
}

// Frees this one block and nothing below it. What a replaced or abandoned node points to is still
// used by the tree, so a recursive free would destroy live data.
void free_meta(ptr_t p)
{
	if (p && is_meta(p))
		kfree(is_shortcut(p) ? (void *)to_shortcut(p) : (void *)to_node(p));
}

assoc_array_edit *new_edit(assoc_array *array, const assoc_array_ops *ops)
{
	// The zeroing is relied on: apply, cancel and cleanup treat a null field as a step this edit
	// does not need.
	auto *edit = (assoc_array_edit *)kzalloc(sizeof(assoc_array_edit), GFP_KERNEL);
	if (edit) {
		edit->array = array;
		edit->ops = ops;
	}
	return edit;
}

void fill_segment_cache(assoc_array_edit *edit, const assoc_array_node *node, int level,
			const void *index_key)
{
	const assoc_array_ops *ops = edit->ops;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		// The node must be full, because each slot that is not metadata is passed on as an object
		// without a null test. The mark 0xff cannot be mistaken for a slot number, as those run
		// from 0 to 15.
		ptr_t p = node->slots[i];
		if (is_meta(p))
			edit->segment_cache[i] = 0xff;
		else
			edit->segment_cache[i] = (u8)slot_of(
				ops->get_object_key_chunk(assoc_array_ptr_to_leaf(p), chunk_base(level)), level);
	}
	// The extra last entry is the new key's own slot, so the search for a shared slot treats the
	// new leaf like the old ones.
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] =
		(u8)slot_of(ops->get_key_chunk(index_key, chunk_base(level)), level);
}

/*
 * The key's node is full: replace it by a node with the same metadata and a
 * side node one level down taking the leaves of one shared slot. When all
 * seventeen leaves share the slot, first put a shortcut over the run of key
 * bits they all share and split where they part.
 */
bool split_node(assoc_array_edit *edit, const assoc_array_walk_result *result, const void *index_key)
{
	const assoc_array_ops *ops = edit->ops;
	assoc_array_node *node = result->terminal_node.node;
	int level = result->terminal_node.level;

	assoc_array_node *n0 = new_node();
	if (!n0)
		return false;
	// Each allocation is recorded in new_meta at once, so that on a false return
	// assoc_array_insert can release it through assoc_array_cancel_edit.
	edit->new_meta[0] = node_ptr(n0);
	assoc_array_node *n1 = new_node();
	if (!n1)
		return false;
	edit->new_meta[1] = node_ptr(n1);

	fill_segment_cache(edit, node, level, index_key);
	bool only_leaves = true, one_slot = true;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (edit->segment_cache[i] == 0xff)
			only_leaves = false;
		if (edit->segment_cache[i] != edit->segment_cache[ASSOC_ARRAY_FAN_OUT])
			one_slot = false;
	}

	ptr_t *link = parent_link(edit->array, node->back_pointer, node->parent_slot);
	if (only_leaves && one_slot) {
		// Find the lowest key bit at which some leaf differs from the new key and round it down to
		// a level: a difference at bit 9 gives skip 8. All seventeen keys agree below that level,
		// and at it they fall into at least two slots.
		int diff = INT_MAX;
		for (ptr_t p : node->slots) {
			int x = ops->diff_objects(assoc_array_ptr_to_leaf(p), index_key);
			BUG_ON(x < 0);
			if (x < diff)
				diff = x;
		}
		// Sharing a slot at this level means the four bits here are equal, so the first difference
		// has to lie beyond them.
		BUG_ON(diff == INT_MAX || diff < level + ASSOC_ARRAY_LEVEL_STEP);
		int skip = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
		BUG_ON(skip <= 0);

		assoc_array_shortcut *sc = new_shortcut(skip);
		if (!sc)
			return false;
		edit->new_meta[2] = shortcut_ptr(sc);
		for (int c = 0; c < key_chunks(skip); c++)
			sc->index_key[c] = ops->get_key_chunk(index_key, c << ASSOC_ARRAY_KEY_CHUNK_SHIFT);
		trim_key(sc->index_key, skip);
		sc->back_pointer = node->back_pointer;
		sc->parent_slot = node->parent_slot;
		sc->next_node = node_ptr(n0);
		n0->back_pointer = shortcut_ptr(sc);
		n0->parent_slot = 0;
		edit->set[0].ptr = link;
		edit->set[0].to = shortcut_ptr(sc);

		// n0 now stands at the deeper level, so the slots must be worked out again from the key
		// bits there; the old ones are all the same.
		level = skip;
		fill_segment_cache(edit, node, level, index_key);
	} else {
		n0->back_pointer = node->back_pointer;
		n0->parent_slot = node->parent_slot;
		edit->set[0].ptr = link;
		edit->set[0].to = node_ptr(n0);
	}
	// The new leaf is not counted yet. assoc_array_apply_edit adds it by climbing from
	// adjust_count_on, which passes through n0.
	n0->nr_leaves_on_branch = node->nr_leaves_on_branch;

	/* The side node goes where two entries first share a slot. */
	int shared = -1;
	// Two entries must share a slot. With m metadata slots, 16 - m leaves and the new key remain,
	// and none of them selects a metadata slot, so 17 - m entries have only 16 - m slots to go to.
	for (int i = 0; i <= ASSOC_ARRAY_FAN_OUT && shared < 0; i++) {
		if (edit->segment_cache[i] == 0xff)
			continue;
		for (int j = i + 1; j <= ASSOC_ARRAY_FAN_OUT; j++) {
			if (edit->segment_cache[j] == edit->segment_cache[i]) {
				shared = edit->segment_cache[i];
				break;
			}
		}
	}
	BUG_ON(shared < 0);

	int nbp = 0;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr_t p = node->slots[i];
		if (is_meta(p)) {
			// Metadata must keep its slot number, because key bits select it. Its back pointer is
			// only noted here, since the child still hangs in the live tree until the edit is
			// applied.
			n0->slots[i] = p;
			edit->set_backpointers[nbp++] = back_pointer_of(p);
		}
	}
	edit->set_backpointers_to = node_ptr(n0);
	BUG_ON(n0->slots[shared]);
	n0->slots[shared] = node_ptr(n1);
	n1->back_pointer = node_ptr(n0);
	n1->parent_slot = (u8)shared;

	int side = 0, next_free = 0;
	// Hands out the empty slots of n0 in rising order. It may only run once the metadata and n1
	// are in place, or a leaf could take a slot that belongs to them.
	auto free_slot_of_n0 = [&]() -> ptr_t * {
		while (next_free < ASSOC_ARRAY_FAN_OUT && n0->slots[next_free])
			next_free++;
		BUG_ON(next_free >= ASSOC_ARRAY_FAN_OUT);
		return &n0->slots[next_free];
	};
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr_t p = node->slots[i];
		if (is_meta(p))
			continue;
		if (edit->segment_cache[i] == shared) {
			n1->slots[side++] = p;
			n1->nr_leaves_on_branch++;
		} else {
			*free_slot_of_n0() = p;
		}
	}
	if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] == shared) {
		BUG_ON(side >= ASSOC_ARRAY_FAN_OUT);
		// The new leaf's position is recorded but left empty. assoc_array_apply_edit fills it
		// before the new nodes are linked in.
		edit->leaf_p = &n1->slots[side++];
		edit->adjust_count_on = n1;
	} else {
		edit->leaf_p = free_slot_of_n0();
		edit->adjust_count_on = n0;
	}
	// With m metadata slots, n0 needs m + 1 + (17 - m - side) = 18 - side slots, which fits into
	// 16 only when at least two entries went to the side node.
	BUG_ON(side < 2);
	edit->excised_meta[0] = node_ptr(node);
	return true;
}

bool insert_into_terminal_node(assoc_array_edit *edit, const assoc_array_walk_result *result,
			       const void *index_key)
{
	assoc_array_node *node = result->terminal_node.node;
	int free_slot = -1;
	// The scan goes on after a free slot turns up, because a leaf with the same key may sit
	// further along. Stopping early would store the key twice.
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr_t p = node->slots[i];
		if (!p) {
			free_slot = i;
		} else if (is_leaf(p) &&
			   edit->ops->compare_object(assoc_array_ptr_to_leaf(p), index_key)) {
			edit->leaf_p = &node->slots[i];
			// Same key: the new object takes over the slot, the old one is released by
			// edit_cleanup, and no count changes.
			edit->dead_leaf = p;
			edit->adjust_count_by = 0;
			return true;
		}
	}
	if (free_slot >= 0) {
		edit->leaf_p = &node->slots[free_slot];
		edit->adjust_count_on = node;
		return true;
	}
	return split_node(edit, result, index_key);
}

/*
 * The key leaves a shortcut part way: a new node goes in where they part,
 * with what is left of the shortcut on either side of it.
 */
bool insert_mid_shortcut(assoc_array_edit *edit, const assoc_array_walk_result *result)
{
	assoc_array_shortcut *sc = result->wrong_shortcut.shortcut;
	int sc_level = result->wrong_shortcut.sc_level;
	// Level where the key and the shortcut part. With base 0 and dissimilarity 0x200 the lowest
	// set bit is 9, which rounds down to level 8.
	int diff_level = result->wrong_shortcut.level +
			 (__builtin_ctzl(result->wrong_shortcut.dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK);
	BUG_ON(diff_level < sc_level || diff_level >= sc->skip_to_level);

	assoc_array_node *n0 = new_node();
	if (!n0)
		return false;
	edit->new_meta[0] = node_ptr(n0);
	ptr_t target = sc->next_node;
	// The count covers only what already hangs below the shortcut; applying the edit adds the new
	// leaf.
	n0->nr_leaves_on_branch = leaf_count(target);

	ptr_t *link = parent_link(edit->array, sc->back_pointer, sc->parent_slot);
	// If some bits still match, a shorter shortcut leads to n0. If the very first four bits
	// differ, n0 takes the old shortcut's place directly.
	if (diff_level > sc_level) {
		assoc_array_shortcut *lead = new_shortcut(diff_level);
		if (!lead)
			return false;
		edit->new_meta[1] = shortcut_ptr(lead);
		for (int c = 0; c < key_chunks(diff_level); c++)
			lead->index_key[c] = sc->index_key[c];
		trim_key(lead->index_key, diff_level);
		lead->back_pointer = sc->back_pointer;
		lead->parent_slot = sc->parent_slot;
		lead->next_node = node_ptr(n0);
		n0->back_pointer = shortcut_ptr(lead);
		n0->parent_slot = 0;
		edit->set[0].ptr = link;
		edit->set[0].to = shortcut_ptr(lead);
	} else {
		n0->back_pointer = sc->back_pointer;
		n0->parent_slot = (u8)sc->parent_slot;
		edit->set[0].ptr = link;
		edit->set[0].to = node_ptr(n0);
	}

	// The slot by which the old path continues. The new key differs in these four bits, so it
	// selects another slot, which is empty.
	unsigned int tslot = slot_of(sc->index_key[diff_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT], diff_level);
	// n0 uses up four key bits itself. With a split at level 8 and a skip to 16, bits 12 to 15 are
	// left for a trailing shortcut. With a skip to 12 nothing is left, and the target hangs
	// directly in n0.
	if (diff_level + ASSOC_ARRAY_LEVEL_STEP < sc->skip_to_level) {
		assoc_array_shortcut *trail = new_shortcut(sc->skip_to_level);
		if (!trail)
			return false;
		edit->new_meta[2] = shortcut_ptr(trail);
		for (int c = 0; c < key_chunks(sc->skip_to_level); c++)
			trail->index_key[c] = sc->index_key[c];
		trail->back_pointer = node_ptr(n0);
		trail->parent_slot = (int)tslot;
		trail->next_node = target;
		n0->slots[tslot] = shortcut_ptr(trail);
		edit->set_backpointers[0] = back_pointer_of(target);
		edit->set_backpointers_to = shortcut_ptr(trail);
	} else {
		// The target used to be a shortcut's child, for which the parent slot is 0. It now has a
		// real slot in n0, so its parent slot must change along with its back pointer. Under a
		// trailing shortcut it stays 0.
		n0->slots[tslot] = target;
		edit->set_backpointers[0] = back_pointer_of(target);
		edit->set_backpointers_to = node_ptr(n0);
		/*
		 * A shortcut keeps its slot in an int; the slot is below 16, so
		 * the low byte (x86 is little-endian) is the whole value.
		 */
		edit->set_parent_slot[0].p = is_shortcut(target)
			? (u8 *)&to_shortcut(target)->parent_slot
			: &to_node(target)->parent_slot;
		edit->set_parent_slot[0].to = (u8)tslot;
	}

	// The leaf can go in any slot but the one the old path uses.
	edit->leaf_p = &n0->slots[tslot == 0 ? 1 : 0];
	edit->adjust_count_on = n0;
	edit->excised_meta[0] = shortcut_ptr(sc);
	return true;
}

void edit_cleanup(struct callback_head *head)
{
	// Runs after the grace period, when no reader can still hold what the edit unlinked. Replaced
	// blocks are freed singly, an excised subtree as a whole.
	assoc_array_edit *edit = container_of(head, assoc_array_edit, rcu);
	if (edit->dead_leaf)
		edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
	for (ptr_t p : edit->excised_meta)
		free_meta(p);
	if (edit->excised_subtree) {
		ptr_t top = edit->excised_subtree;
		if (is_meta(top))
			*back_pointer_of(top) = nullptr;
		destroy_subtree(top, edit->ops_for_excised_subtree, false, nullptr, 0);
	}
	kfree(edit);
}

/* Gather the leaves of a subtree being collapsed, leaving out the dead one. */
void collect_leaves(ptr_t p, const ptr_t *skip_slot, assoc_array_node *into, int &n)
{
	while (is_shortcut(p))
		p = to_shortcut(p)->next_node;
	assoc_array_node *node = to_node(p);
	for (ptr_t &slot : node->slots) {
		ptr_t q = slot;
		// The slot is compared by address: the leaf being deleted is still in place while the edit
		// is built.
		if (!q || &slot == skip_slot)
			continue;
		if (is_meta(q)) {
			collect_leaves(q, skip_slot, into, n);
		} else {
			// `n` is shared by the whole recursion, so leaves from different nodes are packed one
			// after another.
			BUG_ON(n >= ASSOC_ARRAY_FAN_OUT);
			into->slots[n++] = q;
		}
	}
}

// Passed unchanged through the recursion. The iterator returns true to keep an object. Cleanup of
// the old tree calls free_object on kept objects too, so the iterator must take whatever hold the
// new tree needs on them.
struct gc_ctx {
	const assoc_array_ops *ops;
	bool (*iterator)(void *object, void *data);
	void *data;
};

bool node_holds_only_leaves(const assoc_array_node *node)
{
	for (ptr_t p : node->slots)
		if (p && is_meta(p))
			return false;
	return true;
}

/*
 * Copy a subtree keeping the leaves the iterator accepts, then tighten it.
 * Returns the copy, or null with the partial copy destroyed.
 */
ptr_t gc_copy(ptr_t old, ptr_t back, int slot, const gc_ctx &ctx)
{
	if (is_shortcut(old)) {
		assoc_array_shortcut *os = to_shortcut(old);
		assoc_array_shortcut *ns = new_shortcut(os->skip_to_level);
		if (!ns)
			return nullptr;
		for (int c = 0; c < key_chunks(os->skip_to_level); c++)
			ns->index_key[c] = os->index_key[c];
		ns->back_pointer = back;
		ns->parent_slot = slot;
		ptr_t child = gc_copy(os->next_node, shortcut_ptr(ns), 0, ctx);
		// A failed child has already destroyed its own partial copy, so only this shortcut remains
		// to be freed.
		if (!child) {
			kfree(ns);
			return nullptr;
		}
		ns->next_node = child;
		/* A shortcut whose node folded into a shortcut, or a node small enough to stand alone. */
		bool drop = is_shortcut(child) ||
			    (node_holds_only_leaves(to_node(child)) &&
			     to_node(child)->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT);
		if (!drop)
			return shortcut_ptr(ns);
		// A child shortcut can take over because it holds the key from bit 0. If this one covers
		// bits 4 to 11 and the child ends at 24, the child now covers 4 to 23. A node of leaves
		// needs no shortcut, since lookups compare the full key.
		if (is_shortcut(child)) {
			to_shortcut(child)->back_pointer = back;
			to_shortcut(child)->parent_slot = slot;
		} else {
			to_node(child)->back_pointer = back;
			to_node(child)->parent_slot = (u8)slot;
		}
		kfree(ns);
		return child;
	}

	assoc_array_node *on = to_node(old);
	assoc_array_node *nn = new_node();
	if (!nn)
		return nullptr;
	nn->back_pointer = back;
	nn->parent_slot = (u8)slot;
	ptr_t np = node_ptr(nn);
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr_t p = on->slots[i];
		if (!p)
			continue;
		if (is_leaf(p)) {
			if (ctx.iterator(assoc_array_ptr_to_leaf(p), ctx.data))
				nn->slots[i] = p;
			continue;
		}
		ptr_t child = gc_copy(p, np, i, ctx);
		if (!child) {
			// Accepted leaves already in the copy are passed to free_object, which gives back the
			// hold the iterator took on them.
			destroy_subtree(np, ctx.ops, false, nullptr, 0);
			return nullptr;
		}
		nn->slots[i] = child;
	}

	int free = 0;
	for (ptr_t p : nn->slots)
		if (!p)
			free++;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr_t p = nn->slots[i];
		if (!p || !is_node(p))
			continue;
		assoc_array_node *child = to_node(p);
		// The extra one is the child's own slot, which becomes free when it is folded in. With 3
		// free slots a child of 4 leaves still fits. Child nodes that hold metadata are kept.
		if (!node_holds_only_leaves(child) || child->nr_leaves_on_branch > (unsigned long)free + 1)
			continue;
		nn->slots[i] = nullptr;
		free++;
		int to = 0;
		for (ptr_t q : child->slots) {
			if (!q)
				continue;
			while (nn->slots[to])
				to++;
			nn->slots[to] = q;
			free--;
		}
		// The copy has not been published, so the child can be freed without a grace period.
		kfree(child);
	}

	// Counting waits until the folding is done; the remaining children set their own counts before
	// they returned.
	unsigned long count = 0;
	int occupants = 0;
	ptr_t only = nullptr;
	for (ptr_t p : nn->slots) {
		if (!p)
			continue;
		occupants++;
		only = p;
		count += is_leaf(p) ? 1 : leaf_count(p);
	}
	nn->nr_leaves_on_branch = count;

	// A node with a single shortcut below it decides nothing: the shortcut's key already includes
	// the four bits this node would test. A lone child node is kept.
	if (occupants == 1 && is_shortcut(only)) {
		to_shortcut(only)->back_pointer = back;
		to_shortcut(only)->parent_slot = slot;
		kfree(nn);
		return only;
	}
	return np;
}

} // namespace

extern "C" {

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key)
{
	// The caller must be inside an RCU read section or keep edits out, and must stay so while it
	// uses the object unless it takes its own hold on it.
	assoc_array_walk_result result;
	if (walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
		return nullptr;
	for (ptr_t &slot : result.terminal_node.node->slots) {
		ptr_t p = READ_ONCE(slot);
		if (p && is_leaf(p) && ops->compare_object(assoc_array_ptr_to_leaf(p), index_key))
			return assoc_array_ptr_to_leaf(p);
	}
	return nullptr;
}

int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
	ptr_t root = READ_ONCE(array->root);
	if (!root)
		return 0;
	return subtree_iterate(root, iterator, iterator_data);
}

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key, void *object)
{
	// Leaves and metadata are told apart by a mark in the pointer itself, so an object whose
	// address looks marked cannot be stored.
	BUG_ON(is_meta(assoc_array_leaf_to_ptr(object)));

	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return (assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->leaf = assoc_array_leaf_to_ptr(object);
	edit->adjust_count_by = 1;

	assoc_array_walk_result result;
	bool ok;
	switch (walk(array, ops, index_key, &result)) {
	case assoc_array_walk_tree_empty: {
		assoc_array_node *node = new_node();
		ok = node != nullptr;
		if (ok) {
			// The first node becomes the root once the edit is applied. Until then array->root
			// stays null and readers see an empty tree.
			edit->new_meta[0] = node_ptr(node);
			edit->leaf_p = &node->slots[0];
			edit->adjust_count_on = node;
			edit->set[0].ptr = &array->root;
			edit->set[0].to = node_ptr(node);
		}
		break;
	}
	case assoc_array_walk_found_terminal_node:
		ok = insert_into_terminal_node(edit, &result, index_key);
		break;
	case assoc_array_walk_found_wrong_shortcut:
	default:
		ok = insert_mid_shortcut(edit, &result);
		break;
	}
	if (!ok) {
		assoc_array_cancel_edit(edit);
		return (assoc_array_edit *)ERR_PTR(-ENOMEM);
	}
	return edit;
}

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
	// Swaps the object before the edit is applied. The slot was chosen from the index key given to
	// assoc_array_insert, so the new object must have that same key.
	BUG_ON(!object);
	edit->leaf = assoc_array_leaf_to_ptr(object);
}

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
					    const struct assoc_array_ops *ops, const void *index_key)
{
	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return (assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->adjust_count_by = -1;

	assoc_array_walk_result result;
	// A missing key is no error: null means there is nothing to apply, while an ERR_PTR value
	// means memory ran out.
	if (walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node) {
		assoc_array_cancel_edit(edit);
		return nullptr;
	}
	assoc_array_node *node = result.terminal_node.node;
	ptr_t *victim = nullptr;
	for (ptr_t &slot : node->slots) {
		ptr_t p = slot;
		if (p && is_leaf(p) && ops->compare_object(assoc_array_ptr_to_leaf(p), index_key)) {
			victim = &slot;
			break;
		}
	}
	if (!victim) {
		assoc_array_cancel_edit(edit);
		return nullptr;
	}
	BUG_ON(array->nr_leaves_on_tree == 0);

	edit->dead_leaf = *victim;
	edit->set[0].ptr = victim;
	edit->set[0].to = nullptr;
	edit->adjust_count_on = node;

	// The last leaf takes the whole tree with it. ops_for_excised_subtree stays null because
	// edit_cleanup releases the dead leaf itself, and the count is reset when apply finds a null
	// root.
	if (array->nr_leaves_on_tree == 1) {
		edit->set[1].ptr = &array->root;
		edit->set[1].to = nullptr;
		edit->adjust_count_on = nullptr;
		edit->excised_subtree = array->root;
		return edit;
	}

	// The counts still include the leaf being deleted, so 17 now means 16 afterwards, which just
	// fills one node.
	constexpr unsigned long COLLAPSE = ASSOC_ARRAY_FAN_OUT + 1;
	if (node->nr_leaves_on_branch > COLLAPSE)
		return edit;

	/* Climb while the whole branch would fit in one node once the leaf is gone. */
	assoc_array_node *top = node;
	for (;;) {
		ptr_t up = top->back_pointer;
		while (up && is_shortcut(up))
			up = to_shortcut(up)->back_pointer;
		if (!up)
			break;
		BUG_ON(!is_node(up));
		if (to_node(up)->nr_leaves_on_branch > COLLAPSE)
			break;
		top = to_node(up);
	}
	// Nothing would be gained: the node cannot merge upward and has no subtree to fold in.
	if (top == node && node_holds_only_leaves(node))
		return edit;

	assoc_array_node *nn = new_node();
	if (!nn) {
		assoc_array_cancel_edit(edit);
		return (assoc_array_edit *)ERR_PTR(-ENOMEM);
	}
	edit->new_meta[0] = node_ptr(nn);
	nn->back_pointer = top->back_pointer;
	nn->parent_slot = top->parent_slot;
	// Still counts the dead leaf, which collect_leaves leaves out; the -1 applied from
	// adjust_count_on corrects it.
	nn->nr_leaves_on_branch = top->nr_leaves_on_branch;
	int copied = 0;
	collect_leaves(node_ptr(top), victim, nn, copied);
	BUG_ON((unsigned long)copied != top->nr_leaves_on_branch - 1);

	// set[0] empties the slot in the old node and set[1] then swaps in the replacement, so readers
	// on either node find the leaf gone.
	edit->set[1].ptr = parent_link(array, top->back_pointer, top->parent_slot);
	edit->set[1].to = node_ptr(nn);
	edit->excised_subtree = node_ptr(top);
	edit->adjust_count_on = nn;
	return edit;
}

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
					   const struct assoc_array_ops *ops)
{
	if (!array->root)
		return nullptr;
	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return (assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->set[1].ptr = &array->root;
	edit->set[1].to = nullptr;
	edit->excised_subtree = array->root;
	// Here the objects go with the tree, unlike in a collapse, so cleanup needs the ops to release
	// them.
	edit->ops_for_excised_subtree = ops;
	return edit;
}

void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	// The order is the point of this function. The leaf, parent slot and back pointers are stored
	// before the links, with barriers between, so a reader that follows a new link finds the new
	// nodes filled in. The caller must keep other edits out from building the edit until this
	// returns.
	if (edit->leaf_p) {
		WRITE_ONCE(*edit->leaf_p, edit->leaf);
		smp_wmb();
	}
	if (edit->set_parent_slot[0].p) {
		WRITE_ONCE(*edit->set_parent_slot[0].p, edit->set_parent_slot[0].to);
		smp_wmb();
	}
	for (ptr_t *bp : edit->set_backpointers)
		if (bp)
			WRITE_ONCE(*bp, edit->set_backpointers_to);
	smp_wmb();
	for (auto &s : edit->set) {
		if (s.ptr) {
			WRITE_ONCE(*s.ptr, s.to);
			smp_wmb();
		}
	}

	assoc_array *array = edit->array;
	// Readers do not use the counts, so they are updated after the links, with plain arithmetic. A
	// replacement leaves adjust_count_on null and skips this.
	if (!array->root) {
		array->nr_leaves_on_tree = 0;
	} else if (edit->adjust_count_on) {
		assoc_array_node *node = edit->adjust_count_on;
		for (;;) {
			node->nr_leaves_on_branch += edit->adjust_count_by;
			ptr_t up = node->back_pointer;
			while (up && is_shortcut(up))
				up = to_shortcut(up)->back_pointer;
			if (!up)
				break;
			BUG_ON(!is_node(up));
			node = to_node(up);
		}
		array->nr_leaves_on_tree += edit->adjust_count_by;
	}
	// From here the edit belongs to the callback, and the caller must not touch it again.
	call_rcu(&edit->rcu, edit_cleanup);
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	// The new blocks were not linked in, so they are freed at once. The live tree is unchanged,
	// and the object meant for insertion remains the caller's.
	for (ptr_t p : edit->new_meta)
		free_meta(p);
	kfree(edit);
}

int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	if (!array->root)
		return 0;
	assoc_array_edit *edit = new_edit(array, ops);
	if (!edit)
		return -ENOMEM;
	gc_ctx ctx = { ops, iterator, iterator_data };
	// The copy is built beside the live tree, so running out of memory leaves the array as it was.
	ptr_t new_root = gc_copy(array->root, nullptr, 0, ctx);
	if (!new_root) {
		kfree(edit);
		return -ENOMEM;
	}
	edit->set[0].ptr = &array->root;
	edit->set[0].to = new_root;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	assoc_array_apply_edit(edit);
	// The edit names no node to count on, so the total is taken from the copy. If all leaves were
	// rejected, the root is an empty node and the total is 0.
	array->nr_leaves_on_tree = leaf_count(new_root);
	return 0;
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	// Frees at once without a grace period, so the caller must make sure no reader is left.
	destroy_subtree(array->root, ops, true, nullptr, 0);
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

} // extern "C"
