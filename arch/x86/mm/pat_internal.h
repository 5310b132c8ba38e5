/*
 * Memory-type records shared by the reservation code and its interval tree.
 */
#pragma once
#include <varno/types.h>
#include <varno/rbtree.h>
#include <asm/pgtable_types.h>

struct mutex;

/* One reserved range of non-RAM physical memory, [start, end). */
struct memtype {
	u64 start;
	u64 end;
	u64 subtree_max_end;	/* largest end in this node's subtree */
	enum page_cache_mode type;
	struct rb_node rb;
};

extern "C" {
/* Serialises the tree of records. */
extern struct mutex memtype_lock;
int rbt_memtype_check_insert(struct memtype *new_entry, enum page_cache_mode *ret_type);
struct memtype *rbt_memtype_erase(u64 start, u64 end);
struct memtype *rbt_memtype_lookup(u64 addr);
int rbt_memtype_copy_nth_element(struct memtype *out, loff_t pos);
}
