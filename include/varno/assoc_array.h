/*
 * Associative arrays: index keys of any length, given as a series of 64-bit
 * chunks by the user, mapped to opaque leaf objects.
 *
 * Readers look up and iterate under rcu_read_lock() alone. Every change is
 * prepared as an edit that holds all the memory it will need; applying it
 * cannot fail and cancelling it leaves the array as it was. The user
 * serialises preparation and apply/cancel with its own lock.
 */
#pragma once
#include <varno/types.h>

/* Opaque tagged pointer: leaf (bit 0 clear), node (01) or shortcut (11). */
struct assoc_array_ptr;

struct assoc_array {
	struct assoc_array_ptr *root;
	unsigned long nr_leaves_on_tree;
};

#define ASSOC_ARRAY_INIT { nullptr, 0 }

/* How the array reaches into the user's keys and objects. */
struct assoc_array_ops {
	/* The 64 key bits starting at bit `level` (a multiple of 64). */
	unsigned long (*get_key_chunk)(const void *index_key, int level);
	unsigned long (*get_object_key_chunk)(const void *object, int level);
	bool (*compare_object)(const void *object, const void *index_key);
	/* First differing bit position, or -1 when the keys are equal. */
	int (*diff_objects)(const void *object, const void *index_key);
	void (*free_object)(void *object);
};

struct assoc_array_edit;

#ifdef __cplusplus
extern "C" {
#endif

static inline void assoc_array_init(struct assoc_array *array)
{
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key);
int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data);
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key);
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
					   const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);

#ifdef __cplusplus
}
#endif
