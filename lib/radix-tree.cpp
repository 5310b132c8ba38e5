/*
 * Radix tree (include/varno/radix-tree.h).
 *
 * Nodes are published with one pointer store after they are initialised and
 * freed only after an RCU grace period, so lockless readers always walk
 * valid memory; when shrinking leaves an item at the root, the old top's
 * slot 0 becomes the retry marker so a reader that already holds it walks
 * again from the root.
 */
#include <varno/radix-tree.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/locallock.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "../mm/local_lock_fast.h"

namespace {

constexpr const char WARN_FILE[] = "lib/radix-tree.cpp";
constexpr gfp_t GFP_MASK = (1u << ROOT_TAG_SHIFT) - 1;

constinit struct kmem_cache *radix_tree_node_cachep = nullptr;
constinit unsigned long height_to_maxnodes[RADIX_TREE_MAX_PATH + 1] = {};
constinit bool warned_preload = false;

inline struct radix_tree_node *entry_to_node(void *ptr)
{
	return (struct radix_tree_node *)((unsigned long)ptr & ~RADIX_TREE_INTERNAL_NODE);
}

inline void *node_to_entry(struct radix_tree_node *node)
{
	return (void *)((unsigned long)node | RADIX_TREE_INTERNAL_NODE);
}

inline unsigned long shift_maxindex(unsigned int shift)
{
	return (RADIX_TREE_MAP_SIZE << shift) - 1;
}

inline unsigned long node_maxindex(const struct radix_tree_node *node)
{
	return shift_maxindex(node->shift);
}

inline unsigned int slot_offset(const struct radix_tree_node *node, void **slot)
{
	return (unsigned int)(slot - (void **)node->slots);
}

inline void tag_set(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	node->tags[tag][0] |= 1UL << offset;
}

inline void tag_clear(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	node->tags[tag][0] &= ~(1UL << offset);
}

inline bool tag_get(const struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	return (READ_ONCE(node->tags[tag][0]) >> offset) & 1;
}

inline bool any_tag_set(const struct radix_tree_node *node, unsigned int tag)
{
	return node->tags[tag][0] != 0;
}

inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
	return root->gfp_mask & GFP_MASK;
}

inline bool root_tag_get(const struct radix_tree_root *root, unsigned int tag)
{
	return READ_ONCE(root->gfp_mask) & (1u << (tag + ROOT_TAG_SHIFT));
}

inline void root_tag_set(struct radix_tree_root *root, unsigned int tag)
{
	root->gfp_mask |= 1u << (tag + ROOT_TAG_SHIFT);
}

inline void root_tag_clear(struct radix_tree_root *root, unsigned int tag)
{
	root->gfp_mask &= ~(1u << (tag + ROOT_TAG_SHIFT));
}

inline void root_tag_clear_all(struct radix_tree_root *root)
{
	root->gfp_mask &= GFP_MASK;
}

inline unsigned int root_tags(const struct radix_tree_root *root)
{
	return root->gfp_mask >> ROOT_TAG_SHIFT;
}

/* The top value, and the "shift + 6" of the top node (0 without nodes). */
unsigned int load_root(struct radix_tree_root *root, void **entryp, unsigned long *maxindex)
{
	void *entry = rcu_dereference_raw(root->rnode);
	*entryp = entry;
	if (radix_tree_is_internal_node(entry) && entry != RADIX_TREE_RETRY) {
		struct radix_tree_node *node = entry_to_node(entry);
		*maxindex = node_maxindex(node);
		return node->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

inline unsigned int descend(struct radix_tree_node *parent, void **entryp, unsigned long index)
{
	unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
	*entryp = rcu_dereference_raw(parent->slots[offset]);
	return offset;
}

struct radix_tree_node *node_alloc(struct radix_tree_root *root)
{
	struct radix_tree_node *node = nullptr;
	gfp_t gfp_mask = root_gfp_mask(root);

	if (!gfpflags_allow_blocking(gfp_mask) && !in_interrupt()) {
		/* Try the cache quietly first; the preload pool is the reserve. */
		node = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep,
								  gfp_mask | __GFP_NOWARN);
		if (!node) {
			local_lock(radix_tree_preloads_lock);
			struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
			if (rtp->nr) {
				node = rtp->nodes;
				rtp->nodes = (struct radix_tree_node *)node->private_data;
				node->private_data = nullptr;
				rtp->nr--;
			}
			local_unlock(radix_tree_preloads_lock);
		}
	} else {
		node = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
	}
	BUG_ON(radix_tree_is_internal_node(node));
	return node;
}

void node_rcu_free(struct callback_head *head)
{
	struct radix_tree_node *node = container_of(head, struct radix_tree_node, callback_head);

	/* Give the cache back a zeroed node: only these words can be non-zero now. */
	for (int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		tag_clear(node, tag, 0);
	node->slots[0] = nullptr;
	node->count = 0;
	node->callback_head.next = nullptr;
	node->callback_head.func = nullptr;
	kmem_cache_free(radix_tree_node_cachep, node);
}

inline void node_free(struct radix_tree_node *node)
{
	call_rcu(&node->callback_head, node_rcu_free);
}

/* Add top nodes until the tree covers index; returns the new top "shift + 6". */
int extend(struct radix_tree_root *root, unsigned long index, unsigned int shift)
{
	unsigned int maxshift = shift;
	while (index > shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	void *slot = root->rnode;
	if (!slot)
		return (int)maxshift + RADIX_TREE_MAP_SHIFT;

	do {
		struct radix_tree_node *node = node_alloc(root);
		if (!node)
			return -ENOMEM;
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (root_tag_get(root, tag))
				tag_set(node, tag, 0);
		BUG_ON(shift > BITS_PER_LONG);
		node->shift = (unsigned char)shift;
		node->offset = 0;
		node->count = 1;
		node->parent = nullptr;
		if (radix_tree_is_internal_node(slot))
			entry_to_node(slot)->parent = node;
		node->slots[0] = slot;
		slot = node_to_entry(node);
		rcu_assign_pointer(root->rnode, (struct radix_tree_node *)slot);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
	return (int)maxshift + RADIX_TREE_MAP_SHIFT;
}

/* Clear tag on the slot and upward while nothing else below carries it. */
void node_tag_clear(struct radix_tree_root *root, struct radix_tree_node *node, unsigned int tag,
		    unsigned int offset)
{
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

bool shrink(struct radix_tree_root *root)
{
	bool shrunk = false;

	for (;;) {
		void *entry = root->rnode;
		if (!radix_tree_is_internal_node(entry))
			break;
		struct radix_tree_node *node = entry_to_node(entry);
		if (node->count != 1)
			break;
		void *child = node->slots[0];
		if (!child)
			break;
		if (!radix_tree_is_internal_node(child) && node->shift)
			break;
		if (radix_tree_is_internal_node(child))
			entry_to_node(child)->parent = nullptr;
		WRITE_ONCE(root->rnode, (struct radix_tree_node *)child);
		/*
		 * A reader may still be about to read slot 0 of the old top and
		 * would find the item at the wrong level: make it walk again.
		 */
		if (!radix_tree_is_internal_node(child))
			WRITE_ONCE(node->slots[0], RADIX_TREE_RETRY);
		node_free(node);
		shrunk = true;
	}
	return shrunk;
}

/*
 * Tops up this processor's pool to nr nodes; in line in the preload calls
 * (one per page-cache insertion). The hold that the preload hands back is
 * taken in the lock's fast form, and radix_tree_preload_end() releases it so.
 */
__always_inline int preload_fill(gfp_t gfp_mask, unsigned int nr)
{
	gfp_mask &= ~__GFP_ACCOUNT;
	(void)local_lock_fast(&radix_tree_preloads_lock);
	struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
	while (rtp->nr < nr) {
		local_unlock(radix_tree_preloads_lock);
		auto *node = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
		if (!node)
			return -ENOMEM;
		local_lock(radix_tree_preloads_lock);
		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr < nr) {
			node->private_data = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			kmem_cache_free(radix_tree_node_cachep, node);
		}
	}
	return 0;
}

/* One pass of radix_tree_locate_item(); returns where the pass stopped. */
unsigned long locate_pass(struct radix_tree_node *node, void *item, unsigned long index,
			  unsigned long *found)
{
	for (;;) {
		unsigned int shift = node->shift;
		unsigned int i;
		for (i = (index >> shift) & RADIX_TREE_MAP_MASK; i < RADIX_TREE_MAP_SIZE;
		     i++, index += 1UL << shift) {
			void *entry = rcu_dereference_raw(node->slots[i]);
			if (entry == RADIX_TREE_RETRY)
				return index;
			if (!radix_tree_is_internal_node(entry)) {
				if (entry && entry == item) {
					*found = index;
					return index;
				}
				continue;
			}
			node = entry_to_node(entry);
			break;
		}
		if (i == RADIX_TREE_MAP_SIZE)
			return index;
	}
}

/*
 * The walk of __radix_tree_lookup, in line in radix_tree_lookup and
 * radix_tree_lookup_slot too: the page cache asks them on every read.
 */
__always_inline void *lookup(struct radix_tree_root *root, unsigned long index, struct radix_tree_node **nodep,
			     void ***slotp)
{
	struct radix_tree_node *parent;
	void **slot;
	void *entry;
	unsigned long maxindex;

restart:
	parent = nullptr;
	slot = (void **)&root->rnode;
	load_root(root, &entry, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(entry)) {
		if (entry == RADIX_TREE_RETRY)
			goto restart;
		parent = entry_to_node(entry);
		unsigned int offset = descend(parent, &entry, index);
		slot = (void **)&parent->slots[offset];
	}

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return entry;
}

void node_ctor(void *arg)
{
	auto *node = (struct radix_tree_node *)arg;
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

} // namespace

extern "C" {

DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads) = { 0, nullptr };
DEFINE_LOCAL_IRQ_LOCK(radix_tree_preloads_lock);

int __radix_tree_create(struct radix_tree_root *root, unsigned long index, unsigned order,
			struct radix_tree_node **nodep, void ***slotp)
{
	struct radix_tree_node *node = nullptr;
	void *child;
	void **slot = (void **)&root->rnode;
	unsigned long maxindex;
	unsigned int offset = 0;
	unsigned long max = index | ((1UL << order) - 1);

	unsigned int shift = load_root(root, &child, &maxindex);
	if (max > maxindex) {
		int err = extend(root, max, shift);
		if (err < 0)
			return err;
		shift = (unsigned int)err;
		child = root->rnode;
		if (order == shift)
			shift += RADIX_TREE_MAP_SHIFT;
	}

	while (shift > order) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (!child) {
			struct radix_tree_node *n = node_alloc(root);
			if (!n)
				return -ENOMEM;
			n->shift = (unsigned char)shift;
			n->offset = (unsigned char)offset;
			n->parent = node;
			rcu_assign_pointer(*slot, node_to_entry(n));
			if (node)
				node->count++;
			child = node_to_entry(n);
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}
		node = entry_to_node(child);
		offset = descend(node, &child, index);
		slot = &node->slots[offset];
	}

	if (nodep)
		*nodep = node;
	if (slotp)
		*slotp = slot;
	return 0;
}

int __radix_tree_insert(struct radix_tree_root *root, unsigned long index, unsigned order, void *item)
{
	struct radix_tree_node *node;
	void **slot;

	BUG_ON(radix_tree_is_internal_node(item));

	int error = __radix_tree_create(root, index, order, &node, &slot);
	if (error)
		return error;
	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);

	if (node) {
		unsigned int offset = slot_offset(node, slot);
		node->count++;
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			BUG_ON(tag_get(node, tag, offset));
	} else {
		BUG_ON(root_tags(root));
	}
	return 0;
}
EXPORT_SYMBOL(__radix_tree_insert);

void *__radix_tree_lookup(struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp)
{
	return lookup(root, index, nodep, slotp);
}

void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index)
{
	return lookup(root, index, nullptr, nullptr);
}
EXPORT_SYMBOL(radix_tree_lookup);

void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index)
{
	void **slot;
	if (!lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}
EXPORT_SYMBOL(radix_tree_lookup_slot);

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	void *entry;
	unsigned long maxindex;

	load_root(root, &entry, &maxindex);
	BUG_ON(index > maxindex);

	while (radix_tree_is_internal_node(entry)) {
		struct radix_tree_node *parent = entry_to_node(entry);
		unsigned int offset = descend(parent, &entry, index);
		BUG_ON(!entry);
		if (!tag_get(parent, tag, offset))
			tag_set(parent, tag, offset);
	}
	BUG_ON(!entry);

	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return entry;
}
EXPORT_SYMBOL(radix_tree_tag_set);

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct radix_tree_node *parent = nullptr;
	void *entry;
	unsigned long maxindex;
	unsigned int offset = 0;

	load_root(root, &entry, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(entry)) {
		parent = entry_to_node(entry);
		offset = descend(parent, &entry, index);
	}
	if (entry)
		node_tag_clear(root, parent, tag, offset);
	return entry;
}
EXPORT_SYMBOL(radix_tree_tag_clear);

int radix_tree_tag_get(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	void *entry;
	unsigned long maxindex;

	if (!root_tag_get(root, tag))
		return 0;
	load_root(root, &entry, &maxindex);
	if (index > maxindex || !entry)
		return 0;

	while (radix_tree_is_internal_node(entry)) {
		if (entry == RADIX_TREE_RETRY)
			break;
		struct radix_tree_node *parent = entry_to_node(entry);
		unsigned int offset = descend(parent, &entry, index);
		if (!entry || !tag_get(parent, tag, offset))
			return 0;
	}
	return 1;
}
EXPORT_SYMBOL(radix_tree_tag_get);

int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag)
{
	return root_tag_get(root, tag);
}
EXPORT_SYMBOL(radix_tree_tagged);

void radix_tree_clear_tags(struct radix_tree_root *root, struct radix_tree_node *node, void **slot)
{
	if (node) {
		unsigned int offset = slot_offset(node, slot);
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);
	} else {
		root_tag_clear_all(root);
	}
}

bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node)
{
	bool deleted = false;

	do {
		if (node->count) {
			if (node == entry_to_node(root->rnode))
				deleted |= shrink(root);
			return deleted;
		}
		struct radix_tree_node *parent = node->parent;
		if (parent) {
			WRITE_ONCE(parent->slots[node->offset], nullptr);
			parent->count--;
		} else {
			root_tag_clear_all(root);
			WRITE_ONCE(root->rnode, nullptr);
		}
		node_free(node);
		deleted = true;
		node = parent;
	} while (node);
	return deleted;
}

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct radix_tree_node *node;
	void **slot;

	void *entry = __radix_tree_lookup(root, index, &node, &slot);
	if (!entry)
		return nullptr;
	if (item && entry != item)
		return nullptr;

	if (!node) {
		root_tag_clear_all(root);
		WRITE_ONCE(root->rnode, nullptr);
		return entry;
	}

	unsigned int offset = slot_offset(node, slot);
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		node_tag_clear(root, node, tag, offset);
	WRITE_ONCE(node->slots[offset], nullptr);
	node->count--;
	__radix_tree_delete_node(root, node);
	return entry;
}
EXPORT_SYMBOL(radix_tree_delete_item);

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}
EXPORT_SYMBOL(radix_tree_delete);

unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root, unsigned long *first_indexp,
					     unsigned long last_index, unsigned long nr_to_tag,
					     unsigned int iftag, unsigned int settag)
{
	void *child;
	unsigned long maxindex, tagged = 0;
	unsigned long index = *first_indexp;

	load_root(root, &child, &maxindex);
	last_index = min(last_index, maxindex);
	if (index > last_index || !nr_to_tag)
		return 0;
	if (!root_tag_get(root, iftag)) {
		*first_indexp = last_index + 1;
		return 0;
	}
	if (!radix_tree_is_internal_node(child)) {
		*first_indexp = last_index + 1;
		root_tag_set(root, settag);
		return 1;
	}

	struct radix_tree_node *node = entry_to_node(child);
	for (;;) {
		unsigned int offset = descend(node, &child, index);
		if (child && tag_get(node, iftag, offset)) {
			if (radix_tree_is_internal_node(child)) {
				node = entry_to_node(child);
				continue;
			}
			tagged++;
			tag_set(node, settag, offset);
			struct radix_tree_node *parent = node;
			while (parent->parent) {
				unsigned int poff = parent->offset;
				parent = parent->parent;
				if (tag_get(parent, settag, poff))
					break;
				tag_set(parent, settag, poff);
			}
		}
		/* On to the next slot of this node, climbing out of finished nodes. */
		index = ((index >> node->shift) + 1) << node->shift;
		if (index > last_index || !index)
			break;
		offset = (index >> node->shift) & RADIX_TREE_MAP_MASK;
		while (offset == 0) {
			node = node->parent;
			offset = (index >> node->shift) & RADIX_TREE_MAP_MASK;
		}
		if (tagged >= nr_to_tag)
			break;
	}

	if (tagged > 0)
		root_tag_set(root, settag);
	*first_indexp = index;
	return tagged;
}
EXPORT_SYMBOL(radix_tree_range_tag_if_tagged);

void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter, unsigned flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	struct radix_tree_node *node;
	void *child;
	unsigned long index, maxindex;
	unsigned int offset;

	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
		return nullptr;

	/* next_index 0 after a non-zero index: the end of the index space was passed. */
	index = iter->next_index;
	if (!index && iter->index)
		return nullptr;
	/* The last chunk was one item over a range: go on past the range. */
	if (!(flags & RADIX_TREE_ITER_TAGGED) && iter->tags && index == iter->index + 1) {
		index = iter->index + iter->tags;
		if (!index)
			return nullptr;
	}

restart:
	load_root(root, &child, &maxindex);
	if (index > maxindex || !child)
		return nullptr;

	if (!radix_tree_is_internal_node(child)) {
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		return (void **)&root->rnode;
	}
	if (child == RADIX_TREE_RETRY)
		goto restart;

	do {
		node = entry_to_node(child);
		offset = descend(node, &child, index);

		if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;
			if (flags & RADIX_TREE_ITER_TAGGED) {
				unsigned long rest = offset + 1 < RADIX_TREE_MAP_SIZE
							     ? node->tags[tag][0] >> (offset + 1)
							     : 0;
				offset = rest ? offset + 1 + (unsigned)__builtin_ctzl(rest)
					      : RADIX_TREE_MAP_SIZE;
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE)
					if (rcu_dereference_raw(node->slots[offset]))
						break;
			}
			index &= ~node_maxindex(node);
			index += (unsigned long)offset << node->shift;
			if (!index)
				return nullptr;
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = rcu_dereference_raw(node->slots[offset]);
		}
		if (!child || child == RADIX_TREE_RETRY)
			goto restart;
	} while (radix_tree_is_internal_node(child));

	iter->index = (index & ~node_maxindex(node)) | ((unsigned long)offset << node->shift);
	if (unlikely(node->shift)) {
		/*
		 * An item above the bottom level covers 2^shift indices with one
		 * slot, and the chunk's steps go one index per slot: the chunk is
		 * that slot alone, found at the first index of its range.
		 */
		const unsigned long range = 1UL << node->shift;
		if (flags & RADIX_TREE_ITER_TAGGED) {
			iter->next_index = iter->index + range;
			iter->tags = 1;
		} else {
			iter->next_index = iter->index + 1;
			iter->tags = range;
		}
		return (void **)&node->slots[offset];
	}
	iter->next_index = (index | node_maxindex(node)) + 1;
	iter->tags = (flags & RADIX_TREE_ITER_TAGGED) ? node->tags[tag][0] >> offset : 0;
	return (void **)&node->slots[offset];
}
EXPORT_SYMBOL(radix_tree_next_chunk);

} // extern "C"

namespace {

/*
 * Up to max_items results from first_index on: every slot, or with tagged
 * only those carrying tag. take(slot, iter, n) stores result n and says
 * whether it counts; it may move slot to retry the chunk.
 */
template <typename Take>
unsigned int gang_lookup(struct radix_tree_root *root, unsigned long first_index,
			 unsigned int max_items, bool tagged, unsigned int tag, Take take)
{
	const unsigned int flags = tagged ? RADIX_TREE_ITER_TAGGED | tag : 0;
	struct radix_tree_iter iter;
	unsigned int ret = 0;

	if (!max_items)
		return 0;
	for (void **slot = radix_tree_iter_init(&iter, first_index);
	     slot || (slot = radix_tree_next_chunk(root, &iter, flags));
	     slot = radix_tree_next_slot(slot, &iter, flags & RADIX_TREE_ITER_TAGGED)) {
		if (take(slot, iter, ret) && ++ret == max_items)
			break;
	}
	return ret;
}

/* The items themselves: empty slots are skipped, a moved node retries the chunk. */
auto take_item(void **results)
{
	return [results](void **&slot, struct radix_tree_iter &iter, unsigned int n) {
		results[n] = rcu_dereference_raw(*slot);
		if (!results[n])
			return false;
		if (radix_tree_is_internal_node(results[n])) {
			slot = radix_tree_iter_retry(&iter);
			return false;
		}
		return true;
	};
}

/* The slots, with their indices when asked for. */
auto take_slot(void ***results, unsigned long *indices)
{
	return [results, indices](void **&slot, struct radix_tree_iter &iter, unsigned int n) {
		results[n] = slot;
		if (indices)
			indices[n] = iter.index;
		return true;
	};
}

} // namespace

extern "C" {

unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items)
{
	return gang_lookup(root, first_index, max_items, false, 0, take_item(results));
}
EXPORT_SYMBOL(radix_tree_gang_lookup);

unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
					 unsigned long *indices, unsigned long first_index,
					 unsigned int max_items)
{
	return gang_lookup(root, first_index, max_items, false, 0, take_slot(results, indices));
}
EXPORT_SYMBOL(radix_tree_gang_lookup_slot);

unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	return gang_lookup(root, first_index, max_items, true, tag, take_item(results));
}
EXPORT_SYMBOL(radix_tree_gang_lookup_tag);

unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag)
{
	return gang_lookup(root, first_index, max_items, true, tag, take_slot(results, nullptr));
}
EXPORT_SYMBOL(radix_tree_gang_lookup_tag_slot);

unsigned long radix_tree_locate_item(struct radix_tree_root *root, void *item)
{
	unsigned long max_index, cur_index = 0, found_index = ~0UL;

	do {
		rcu_read_lock();
		void *entry = rcu_dereference_raw(root->rnode);
		if (!radix_tree_is_internal_node(entry)) {
			rcu_read_unlock();
			if (entry && entry == item)
				found_index = 0;
			break;
		}
		struct radix_tree_node *node = entry_to_node(entry);
		max_index = node_maxindex(node);
		if (cur_index > max_index) {
			rcu_read_unlock();
			break;
		}
		cur_index = locate_pass(node, item, cur_index, &found_index);
		rcu_read_unlock();
	} while (found_index == ~0UL && cur_index != 0 && cur_index <= max_index);

	return found_index;
}

int radix_tree_preload(gfp_t gfp_mask)
{
	/* Preloading exists for callers that may sleep now but not later. */
	if (!gfpflags_allow_blocking(gfp_mask) && !warned_preload) {
		warned_preload = true;
		warn_slowpath_null(WARN_FILE, 396);
	}
	return preload_fill(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}
EXPORT_SYMBOL(radix_tree_preload);

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
	if (gfpflags_allow_blocking(gfp_mask))
		return preload_fill(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
	/* Preloading does not help: take the lock so preload_end() is balanced. */
	(void)local_lock_fast(&radix_tree_preloads_lock);
	return 0;
}
EXPORT_SYMBOL(radix_tree_maybe_preload);

int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order)
{
	if (!gfpflags_allow_blocking(gfp_mask)) {
		local_lock(radix_tree_preloads_lock);
		return 0;
	}
	/*
	 * 2^order consecutive items fill s subtrees of height h completely;
	 * they hang under a path of at most (max path - h) new nodes.
	 */
	unsigned long s = 1UL << order;
	unsigned int h = 0;
	while (s > RADIX_TREE_MAP_SIZE) {
		s >>= RADIX_TREE_MAP_SHIFT;
		h++;
	}
	return preload_fill(gfp_mask, (unsigned)((RADIX_TREE_PRELOAD_SIZE - h) + s * height_to_maxnodes[h]));
}

void radix_tree_preload_end(void)
{
	local_unlock_fast_var(&radix_tree_preloads_lock);
}
EXPORT_SYMBOL(radix_tree_preload_end);

int radix_tree_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;

	/* A dead processor's pool would otherwise be lost. */
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		struct radix_tree_preload *rtp = &per_cpu(radix_tree_preloads, cpu);
		while (rtp->nr) {
			struct radix_tree_node *node = rtp->nodes;
			rtp->nodes = (struct radix_tree_node *)node->private_data;
			kmem_cache_free(radix_tree_node_cachep, node);
			rtp->nr--;
		}
	}
	return NOTIFIER_RESULT_OK;
}

#ifndef __VARNO_HOST_TEST
static constinit struct notifier_block radix_tree_cpu_nb = {
	.notifier_call = radix_tree_callback,
	.next = nullptr,
	.priority = 0,
};
#endif

void __init radix_tree_init(void)
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, node_ctor);
	height_to_maxnodes[0] = 0;
	for (unsigned int h = 1; h <= RADIX_TREE_MAX_PATH; h++)
		height_to_maxnodes[h] = height_to_maxnodes[h - 1] * RADIX_TREE_MAP_SIZE + 1;
#ifndef __VARNO_HOST_TEST
	/* Host builds have no processors coming and going. */
	register_cpu_notifier(&radix_tree_cpu_nb);
#endif
}

}
