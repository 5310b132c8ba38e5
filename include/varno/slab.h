/*
 * Object allocation: kmalloc and slab caches.
 *
 * STAND-IN until the slab allocator lands (mm/slab_standin.cpp): the same
 * interface over power-of-two size classes carved from boot memory. Objects
 * are recycled within their class; nothing returns to the page level.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>

#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_PANIC         0x00040000UL
#define SLAB_DESTROY_BY_RCU 0x00080000UL
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL
#define SLAB_ACCOUNT       0x04000000UL

#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)
#define KMALLOC_MAX_SIZE (1UL << 22)

struct kmem_cache;

#ifdef __cplusplus
extern "C" {
#endif
void *__kmalloc(size_t size, gfp_t flags);
void *kmalloc(size_t size, gfp_t flags);
void *kmalloc_node(size_t size, gfp_t flags, int node);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
void kzfree(const void *p);
size_t ksize(const void *p);
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
/* Shares a string that lies in the image's read-only data instead of copying it. */
const char *kstrdup_const(const char *s, gfp_t gfp);
/* Frees only what kstrdup_const really copied. */
void kfree_const(const void *x);

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags);
void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t flags, int node);
void kmem_cache_free(struct kmem_cache *s, void *obj);
bool slab_is_available(void);
/* Whether p is an object the allocator handed out (and may take back with kfree). */
bool slab_owns_object(const void *p);

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
void *kvmalloc(size_t size, gfp_t flags);
void kvfree(const void *addr);
#ifdef __cplusplus
}
#endif

static inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
static inline void *kzalloc_node(size_t size, gfp_t flags, int node) { return kmalloc_node(size, flags | __GFP_ZERO, node); }
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kmalloc(bytes, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags) { return kmem_cache_alloc(s, flags | __GFP_ZERO); }
