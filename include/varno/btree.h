/*
 * B+ trees: fixed-length keys of one or more unsigned longs mapped to
 * non-null pointers, in 128-byte nodes from a memory pool (so a user can
 * keep a reserve). Keys compare as unsigned long sequences, the first long
 * most significant; entries within a node are kept in descending order.
 * The user serialises every operation on a tree.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/mempool.h>

struct btree_head {
	unsigned long *node;
	mempool_t *mempool;
	int height;
};

struct btree_geo {
	int keylen;
	int no_pairs;
	int no_longs;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct btree_geo btree_geo32;
extern struct btree_geo btree_geo64;
extern struct btree_geo btree_geo128;

void *btree_alloc(gfp_t gfp_mask, void *pool_data);
void btree_free(void *element, void *pool_data);
void btree_init_mempool(struct btree_head *head, mempool_t *mempool);
int btree_init(struct btree_head *head);
void btree_destroy(struct btree_head *head);
void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val,
		 gfp_t gfp);
int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val);
void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
int btree_merge(struct btree_head *target, struct btree_head *victim, struct btree_geo *geo, gfp_t gfp);
void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
void *btree_get_prev(struct btree_head *head, struct btree_geo *geo, unsigned long *key);

size_t btree_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
		     void (*func)(void *elem, unsigned long opaque, unsigned long *key, size_t index,
				  void *func2),
		     void *func2);
size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
			  void (*func)(void *elem, unsigned long opaque, unsigned long *key, size_t index,
				       void *func2),
			  void *func2);

void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func);
void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func);
void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func);
void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func);

int btree_module_init(void);
void btree_module_exit(void);
#ifdef __cplusplus
}
#endif

/* The user callbacks the adapters call. */
typedef void (*visitorl_t)(void *elem, unsigned long opaque, unsigned long key, size_t index);
typedef void (*visitor32_t)(void *elem, unsigned long opaque, u32 key, size_t index);
typedef void (*visitor64_t)(void *elem, unsigned long opaque, u64 key, size_t index);
typedef void (*visitor128_t)(void *elem, unsigned long opaque, u64 key1, u64 key2, size_t index);
