/*
 * Radix tree: maps an unsigned long index to one pointer-sized item.
 *
 * 64 slots per node (6 index bits per level, at most 11 levels) and three
 * tag bitmaps summarised upward. Readers walk under RCU without locks; the
 * user's lock serialises changes. The two low bits of a slot tell items
 * (00, or 10 for the user's own encodings) from links to child nodes (01);
 * the lone value 1 is the retry marker that sends a reader back to the root.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/locallock.h>
#include <varno/percpu.h>
#include <varno/rcupdate.h>

#define RADIX_TREE_ENTRY_MASK    3UL
#define RADIX_TREE_INTERNAL_NODE 1UL
#define RADIX_TREE_RETRY         ((void *)RADIX_TREE_INTERNAL_NODE)

#define RADIX_TREE_MAP_SHIFT   6
#define RADIX_TREE_MAP_SIZE    (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK    (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS    3
#define RADIX_TREE_TAG_LONGS   1
#define RADIX_TREE_INDEX_BITS  64
#define RADIX_TREE_MAX_PATH    ((RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)

/* gfp_mask of the root: allocation flags below, tag summaries from here up. */
#define ROOT_TAG_SHIFT 26

/* radix_tree_next_chunk() flags */
#define RADIX_TREE_ITER_TAG_MASK 0x00FFu
#define RADIX_TREE_ITER_TAGGED   0x0100u
#define RADIX_TREE_ITER_CONTIG   0x0200u

struct radix_tree_node {
	unsigned char shift;
	unsigned char offset;
	unsigned int count;
	union {
		struct {
			struct radix_tree_node *parent;
			void *private_data;
		};
		struct callback_head callback_head;
	};
	struct list_head private_list;
	void __rcu *slots[RADIX_TREE_MAP_SIZE];
	unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

struct radix_tree_root {
	gfp_t gfp_mask;
	struct radix_tree_node __rcu *rnode;
};

#define RADIX_TREE_INIT(mask) { (mask), nullptr }
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(mask)
#define INIT_RADIX_TREE(root, mask) do { (root)->gfp_mask = (mask); (root)->rnode = nullptr; } while (0)

/*
 * tags: in tagged iteration the chunk's tag bits (bit 0 the current slot).
 * In untagged iteration it is 0, except after a chunk of one item that
 * covers a range of indices (an item of a node above the bottom level):
 * then it holds the range's size, so the next chunk starts past the range.
 */
struct radix_tree_iter {
	unsigned long index;
	unsigned long next_index;
	unsigned long tags;
};

struct radix_tree_preload {
	unsigned int nr;
	struct radix_tree_node *nodes;
};

struct notifier_block;

#ifdef __cplusplus
extern "C" {
#endif
DECLARE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);
DECLARE_LOCAL_IRQ_LOCK(radix_tree_preloads_lock);

int __radix_tree_create(struct radix_tree_root *root, unsigned long index, unsigned order,
			struct radix_tree_node **nodep, void ***slotp);
int __radix_tree_insert(struct radix_tree_root *root, unsigned long index, unsigned order, void *item);
void *__radix_tree_lookup(struct radix_tree_root *root, unsigned long index,
			  struct radix_tree_node **nodep, void ***slotp);
void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index);
void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, unsigned long index);
bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node);
void radix_tree_clear_tags(struct radix_tree_root *root, struct radix_tree_node *node, void **slot);
void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(struct radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag);
unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root, unsigned long *first_indexp,
					     unsigned long last_index, unsigned long nr_to_tag,
					     unsigned int iftag, unsigned int settag);
void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter, unsigned flags);
unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
					 unsigned long *indices, unsigned long first_index,
					 unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag);
unsigned long radix_tree_locate_item(struct radix_tree_root *root, void *item);
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order);
void radix_tree_preload_end(void);
int radix_tree_callback(struct notifier_block *nfb, unsigned long action, void *hcpu);
void radix_tree_init(void);
#ifdef __cplusplus
}
#endif

static inline bool radix_tree_is_internal_node(const void *ptr)
{
	return ((unsigned long)ptr & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}

static inline int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	return __radix_tree_insert(root, index, 0, item);
}

static inline bool radix_tree_empty(struct radix_tree_root *root)
{
	return root->rnode == nullptr;
}

static inline void *radix_tree_deref_slot(void **pslot)
{
	return rcu_dereference(*pslot);
}

/* A slot value that makes a lockless reader start its walk again. */
static inline bool radix_tree_deref_retry(void *arg)
{
	return unlikely(radix_tree_is_internal_node(arg));
}

/* Exceptional entries: the user's own encodings (bit 1 set), such as page-cache shadow entries. */
#define RADIX_TREE_EXCEPTIONAL_ENTRY	2UL
#define RADIX_TREE_EXCEPTIONAL_SHIFT	2

static inline bool radix_tree_exceptional_entry(const void *arg)
{
	return (unsigned long)arg & RADIX_TREE_EXCEPTIONAL_ENTRY;
}

/* An internal link or an exceptional entry: anything but an item pointer. */
static inline bool radix_tree_exception(const void *arg)
{
	return (unsigned long)arg & RADIX_TREE_ENTRY_MASK;
}

/* Replace an item in place (user's lock held). */
static inline void radix_tree_replace_slot(void **pslot, void *item)
{
	rcu_assign_pointer(*pslot, item);
}

/* ---- iteration: chunks from radix_tree_next_chunk(), slots stepped inline ---- */

static __always_inline void **radix_tree_iter_init(struct radix_tree_iter *iter, unsigned long start)
{
	/* index 0 and next_index start: the first chunk lookup is not "past the end". */
	iter->index = 0;
	iter->next_index = start;
	iter->tags = 0;
	return nullptr;
}

/* Ask for the chunk at the current index again (a link or retry marker was met). */
static inline void **radix_tree_iter_retry(struct radix_tree_iter *iter)
{
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

static __always_inline long radix_tree_chunk_size(struct radix_tree_iter *iter)
{
	return (long)(iter->next_index - iter->index);
}

static __always_inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter, unsigned flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (unlikely(!iter->tags))
			return nullptr;
		unsigned offset = (unsigned)__builtin_ctzl(iter->tags);
		iter->tags >>= offset;
		iter->index += offset + 1;
		return slot + offset + 1;
	}
	long count = radix_tree_chunk_size(iter);
	while (--count > 0) {
		slot++;
		iter->index++;
		if (likely(*slot))
			return slot;
		if (flags & RADIX_TREE_ITER_CONTIG) {
			/* A hole ends contiguous iteration for good. */
			iter->next_index = 0;
			break;
		}
	}
	return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                      \
	for (slot = radix_tree_iter_init(iter, start);                         \
	     slot || (slot = radix_tree_next_chunk(root, iter, 0));            \
	     slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                    \
	for (slot = radix_tree_iter_init(iter, start);                         \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG)); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)               \
	for (slot = radix_tree_iter_init(iter, start);                         \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED))
