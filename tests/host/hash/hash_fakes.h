/* Shared fixtures of the hash table tests. */
#pragma once
#include <atomic>
#include <cstddef>

#include "host_prefix.h"
#include <varno/rhashtable.h>
#include "host_unprefix.h"
#include "common/slab_host.h"

extern std::atomic<int> hash_warnings;
/* Depth of this thread's bottom-half-disabled sections. */
extern thread_local int hash_bh_depth;

/* A plain table entry with a 4-byte key. */
struct Obj {
	int key;
	rhash_head node;
	int value;
};

inline constexpr rhashtable_params OBJ_PARAMS = {
	.key_len = sizeof(int),
	.key_offset = offsetof(Obj, key),
	.head_offset = offsetof(Obj, node),
	.automatic_shrinking = true,
};

/* A list-table entry: several may share a key. */
struct Dup {
	int key;
	rhlist_head node;
	int id;
};

inline constexpr rhashtable_params DUP_PARAMS = {
	.key_len = sizeof(int),
	.key_offset = offsetof(Dup, key),
	.head_offset = offsetof(Dup, node),
};

/* The number of entries reachable from a table, following every chain. */
inline unsigned int chain_entries(const rhashtable *ht, const bucket_table *tbl)
{
	unsigned int n = 0;
	for (unsigned int i = 0; i < tbl->size; i++)
		for (rhash_head *p = tbl->buckets[i]; !rht_is_a_nulls(p); p = p->next)
			n++;
	return n;
}
