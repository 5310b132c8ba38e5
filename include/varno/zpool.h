/*
 * Pools of compressed objects: allocators register a driver under a type
 * name; users create pools by type and allocate, free, map and shrink
 * through them without knowing the allocator. zbud is the only driver.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/atomic.h>

struct module;
struct zpool;

struct zpool_ops {
	/* Move the object's content elsewhere and free its handle: 0 on success. */
	int (*evict)(struct zpool *pool, unsigned long handle);
};

enum zpool_mapmode {
	ZPOOL_MM_RW = 0,
	ZPOOL_MM_RO = 1,
	ZPOOL_MM_WO = 2,
	ZPOOL_MM_DEFAULT = ZPOOL_MM_RW,
};

struct zpool_driver {
	const char *type;
	struct module *owner;
	atomic_t refcount;
	struct list_head list;
	void *(*create)(const char *name, gfp_t gfp, const struct zpool_ops *zpool_ops, struct zpool *zpool);
	void (*destroy)(void *pool);
	int (*malloc)(void *pool, size_t size, gfp_t gfp, unsigned long *handle);
	void (*free)(void *pool, unsigned long handle);
	int (*shrink)(void *pool, unsigned int pages, unsigned int *reclaimed);
	void *(*map)(void *pool, unsigned long handle, enum zpool_mapmode mm);
	void (*unmap)(void *pool, unsigned long handle);
	u64 (*total_size)(void *pool);
};

#ifdef __cplusplus
extern "C" {
#endif
void zpool_register_driver(struct zpool_driver *driver);
int zpool_unregister_driver(struct zpool_driver *driver);
bool zpool_has_pool(char *type);
struct zpool *zpool_create_pool(const char *type, const char *name, gfp_t gfp, const struct zpool_ops *ops);
void zpool_destroy_pool(struct zpool *pool);
const char *zpool_get_type(struct zpool *pool);
int zpool_malloc(struct zpool *pool, size_t size, gfp_t gfp, unsigned long *handle);
void zpool_free(struct zpool *pool, unsigned long handle);
int zpool_shrink(struct zpool *pool, unsigned int pages, unsigned int *reclaimed);
void *zpool_map_handle(struct zpool *pool, unsigned long handle, enum zpool_mapmode mm);
void zpool_unmap_handle(struct zpool *pool, unsigned long handle);
u64 zpool_get_total_size(struct zpool *pool);
#ifdef __cplusplus
}
#endif

/* ---- zbud: two objects a page ---- */
struct zbud_pool;
struct zbud_ops {
	int (*evict)(struct zbud_pool *pool, unsigned long handle);
};

#define ZBUD_CHUNK_SHIFT	6
#define ZBUD_CHUNK_SIZE		(1 << ZBUD_CHUNK_SHIFT)
#define ZBUD_NCHUNKS		((PAGE_SIZE - ZBUD_CHUNK_SIZE) >> ZBUD_CHUNK_SHIFT)
#define ZBUD_DATA_CHUNKS	63

#include <varno/spinlock.h>
struct zbud_pool {
	spinlock_t lock;
	struct list_head unbuddied[ZBUD_DATA_CHUNKS];	/* pages with one buddy, by free chunks */
	struct list_head buddied;
	struct list_head lru;			/* most recently allocated into first */
	u64 pages_nr;
	const struct zbud_ops *ops;
	struct zpool *zpool;
	const struct zpool_ops *zpool_ops;
};

/* In the first chunk of each page. */
struct zbud_header {
	struct list_head buddy;
	struct list_head lru;
	unsigned int first_chunks;
	unsigned int last_chunks;
	bool under_reclaim;
};

#ifdef __cplusplus
extern "C" {
#endif
struct zbud_pool *zbud_create_pool(gfp_t gfp, const struct zbud_ops *ops);
void zbud_destroy_pool(struct zbud_pool *pool);
int zbud_alloc(struct zbud_pool *pool, size_t size, gfp_t gfp, unsigned long *handle);
void zbud_free(struct zbud_pool *pool, unsigned long handle);
int zbud_reclaim_page(struct zbud_pool *pool, unsigned int retries);
void *zbud_map(struct zbud_pool *pool, unsigned long handle);
void zbud_unmap(struct zbud_pool *pool, unsigned long handle);
u64 zbud_get_pool_size(struct zbud_pool *pool);
#ifdef __cplusplus
}
#endif
