/*
 * Associative array layout, shared by the implementation and by code that
 * needs to look at the tree's shape (tests, debugging aids).
 */
#pragma once
#include <varno/assoc_array.h>

/* Describes a 16-way tree whose links are tagged pointers: the low bits of a struct
   assoc_array_ptr * tell a leaf from a node or a shortcut. Links run down through slots and
   next_node, and back up through back_pointer and parent_slot. Code asks an is_ helper for the
   kind before it strips the tag with the matching to_ helper, since the to_ helpers check nothing. */
#define ASSOC_ARRAY_FAN_OUT         16
#define ASSOC_ARRAY_FAN_MASK        (ASSOC_ARRAY_FAN_OUT - 1)
/* Four key bits pick one of 16 slots, so 1 << 4 has to stay equal to the fan-out. */
#define ASSOC_ARRAY_LEVEL_STEP      4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE  64
/* Key bit 70 lies in chunk 70 >> 6 = 1, at bit 70 & 63 = 6. */
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 6
#define ASSOC_ARRAY_KEY_CHUNK_MASK  (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)

/* Bit 1 carries meaning only while bit 0 is set. */
#define ASSOC_ARRAY_PTR_TYPE_MASK     0x1UL
#define ASSOC_ARRAY_PTR_LEAF_TYPE     0x0UL
#define ASSOC_ARRAY_PTR_META_TYPE     0x1UL
#define ASSOC_ARRAY_PTR_SUBTYPE_MASK  0x2UL
#define ASSOC_ARRAY_PTR_NODE_SUBTYPE  0x0UL
#define ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE 0x2UL

struct assoc_array_node {
	struct assoc_array_ptr *back_pointer;
	u8 parent_slot;
	struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
	unsigned long nr_leaves_on_branch;
};

/* The key words trail the structure, so an allocation must add room for them. */
struct assoc_array_shortcut {
	struct assoc_array_ptr *back_pointer;
	int parent_slot;
	int skip_to_level;
	struct assoc_array_ptr *next_node;
	unsigned long index_key[];
};

struct assoc_array_edit {
	struct callback_head rcu;
	struct assoc_array *array;
	const struct assoc_array_ops *ops;
	const struct assoc_array_ops *ops_for_excised_subtree;
	struct assoc_array_ptr *leaf;
	struct assoc_array_ptr **leaf_p;
	struct assoc_array_ptr *dead_leaf;
	struct assoc_array_ptr *new_meta[3];
	struct assoc_array_ptr *excised_meta[1];
	struct assoc_array_ptr *excised_subtree;
	/* Up to 16 back pointers, one for each slot, share the single value in set_backpointers_to. */
	struct assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
	struct assoc_array_ptr *set_backpointers_to;
	struct assoc_array_node *adjust_count_on;
	long adjust_count_by;
	struct {
		struct assoc_array_ptr **ptr;
		struct assoc_array_ptr *to;
	} set[2];
	struct {
		u8 *p;
		u8 to;
	} set_parent_slot[1];
	u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

enum assoc_array_walk_status {
	assoc_array_walk_tree_empty,
	assoc_array_walk_found_terminal_node,
	assoc_array_walk_found_wrong_shortcut,
};

struct assoc_array_walk_result {
	struct {
		struct assoc_array_node *node;
		int level;
		int slot;
	} terminal_node;
	struct {
		struct assoc_array_shortcut *shortcut;
		int level;     /* first bit of the key chunk that differed */
		int sc_level;  /* first key bit the shortcut stands for */
		unsigned long sc_segments;
		unsigned long dissimilarity;
	} wrong_shortcut;
};

/* A null slot has bit 0 clear and so counts as a leaf; test for null first. */
static inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *x)
{
	return ((unsigned long)x & ASSOC_ARRAY_PTR_TYPE_MASK) == ASSOC_ARRAY_PTR_META_TYPE;
}
static inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *x)
{
	return !assoc_array_ptr_is_meta(x);
}
static inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *x)
{
	return ((unsigned long)x & 3UL) == (ASSOC_ARRAY_PTR_META_TYPE | ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}
static inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *x)
{
	return ((unsigned long)x & 3UL) == (ASSOC_ARRAY_PTR_META_TYPE | ASSOC_ARRAY_PTR_NODE_SUBTYPE);
}
static inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *x)
{
	return (void *)x;
}
/* Clears both tag bits, 0x1001 giving 0x1000. */
static inline struct assoc_array_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *x)
{
	return (struct assoc_array_node *)((unsigned long)x & ~3UL);
}
static inline struct assoc_array_shortcut *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *x)
{
	return (struct assoc_array_shortcut *)((unsigned long)x & ~3UL);
}
static inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p)
{
	return (struct assoc_array_ptr *)p;
}
static inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_node *p)
{
	return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE);
}
/* Needs an address aligned to 4 bytes: 0x1000 becomes 0x1003, while a node there becomes 0x1001. */
static inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_shortcut *p)
{
	return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE |
					  ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}
