/*
 * Object allocation: slab caches and kmalloc.
 *
 * A cache hands out fixed-size objects cut from slabs (blocks of pages);
 * kmalloc serves variable sizes from a fixed set of size-class caches and
 * larger requests straight from the page allocator. The cache structure
 * itself is private to the allocator (varno/slub_def.h).
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>

/* Cache flags. Callers may pass the bits of CACHE_CREATE_MASK only. */
#define SLAB_SANITY_CHECKS    0x00000100UL
#define SLAB_RED_ZONE         0x00000400UL
#define SLAB_POISON           0x00000800UL
#define SLAB_HWCACHE_ALIGN    0x00002000UL
#define SLAB_CACHE_DMA        0x00004000UL
#define SLAB_STORE_USER       0x00010000UL
#define SLAB_RECLAIM_ACCOUNT  0x00020000UL
#define SLAB_PANIC            0x00040000UL
#define SLAB_DESTROY_BY_RCU   0x00080000UL
#define SLAB_TRACE            0x00200000UL
#define SLAB_UNMERGEABLE      0x00800000UL
#define SLAB_ACCOUNT          0x04000000UL
#define SLAB_CMPXCHG_DOUBLE   0x40000000UL
#define SLAB_OBJECT_POISON    0x80000000UL

#define CACHE_CREATE_MASK     0x04af6d00UL
#define SLAB_DEBUG_FLAGS      0x00210d00UL
#define SLAB_NEVER_MERGE      0x00a90c00UL
#define SLAB_MERGE_SAME       0x04024000UL

/* 0-byte requests get this; every pointer value up to it counts as NULL or zero-size. */
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

#define KMALLOC_SHIFT_HIGH   13
#define KMALLOC_MAX_CACHE_SIZE (1UL << KMALLOC_SHIFT_HIGH)
#define KMALLOC_SHIFT_MAX    22
#define KMALLOC_MAX_SIZE     (1UL << KMALLOC_SHIFT_MAX)
#define KMALLOC_MIN_SIZE     8

struct kmem_cache;
struct page;

#ifndef _RET_IP_
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))
#endif

#ifdef __cplusplus
extern "C" {
#endif
extern struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
extern struct kmem_cache *kmalloc_dma_caches[KMALLOC_SHIFT_HIGH + 1];

void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_node(size_t size, gfp_t flags, int node);
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller);
/*
 * As __kmalloc_node_track_caller, and *usable = the bytes granted (what
 * ksize would say of the result); usable is never NULL.
 */
void *__kmalloc_node_track_caller_usable(size_t size, gfp_t flags, int node, unsigned long caller, size_t *usable);
#ifdef __VARNO_HOST_TEST
void *kmalloc(size_t size, gfp_t flags);
void *kmalloc_node(size_t size, gfp_t flags, int node);
#endif
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order);
void *kmalloc_large_node(size_t size, gfp_t flags, int node);
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
void kzfree(const void *p);
size_t ksize(const void *p);
const char *__check_heap_object(const void *ptr, unsigned long n, struct page *page);

char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
/* Shares a string that lies in the image's read-only data instead of copying it. */
const char *kstrdup_const(const char *s, gfp_t gfp);
/* Frees only what kstrdup_const really copied. */
void kfree_const(const void *x);
void *memdup_user(const void *src, size_t len);
void *memdup_user_nul(const void *src, size_t len);
char *strndup_user(const char *s, long n);
/* Stops the system unless n bytes at ptr are one plausible kernel object. */
void __check_object_size(const void *ptr, unsigned long n, bool to_user);
/* Where obj lies relative to the current stack: 0 not on it, 2 inside it, -1 straddling an end. */
int check_stack_object(const void *obj, unsigned long len);
long __probe_kernel_read(void *dst, const void *src, size_t size);
long __probe_kernel_write(void *dst, const void *src, size_t size);
long probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);
/* probe_kernel_read/write without the object-size check: code patching's copies of instruction bytes. */
long probe_kernel_copy(void *dst, const void *src, size_t size);
long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count);

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
int kmem_cache_shrink(struct kmem_cache *s);
unsigned int kmem_cache_size(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags);
void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t flags, int node);
void *kmem_cache_alloc_trace(struct kmem_cache *s, gfp_t flags, size_t size);
void *kmem_cache_alloc_node_trace(struct kmem_cache *s, gfp_t flags, int node, size_t size);
void kmem_cache_free(struct kmem_cache *s, void *obj);
int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);
int __kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p);
void __kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);
bool slab_is_available(void);
/* Whether p is an object the allocator handed out (and may take back with kfree). */
bool slab_owns_object(const void *p);
void kmem_cache_init(void);
void kmem_cache_init_late(void);

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
void *kvmalloc(size_t size, gfp_t flags);
void kvfree(const void *addr);
#ifdef __cplusplus
}
#endif

/*
 * The size-class index of a request of 1..KMALLOC_MAX_CACHE_SIZE bytes:
 * 8, 16, 32, 64, 96 (index 1), 128, 192 (index 2), then the next power of two.
 */
static __always_inline constexpr unsigned int kmalloc_index(size_t size)
{
	if (size <= 64)
		return size <= 8 ? 3 : size <= 16 ? 4 : size <= 32 ? 5 : 6;
	if (size <= 96)
		return 1;
	if (size <= 128)
		return 7;
	if (size <= 192)
		return 2;
	return (unsigned int)(64 - __builtin_clzl(size - 1));
}

/* Pages of 2^order that hold size bytes (size > 0). */
static __always_inline constexpr unsigned int kmalloc_large_order(size_t size)
{
	const size_t pages = (size - 1) >> 12;
	return pages ? (unsigned int)(64 - __builtin_clzl(pages)) : 0;
}

#ifndef __VARNO_HOST_TEST
/*
 * kmalloc and kmalloc_node: a size known at build time (without GFP_DMA)
 * goes straight to its size-class cache, or to the page allocator above the
 * largest class; every other request takes the out-of-line lookup.
 */
static __always_inline void *kmalloc(size_t size, gfp_t flags)
{
	if (__builtin_constant_p(size) && size) {
		if (size > KMALLOC_MAX_CACHE_SIZE)
			return kmalloc_order_trace(size, flags, kmalloc_large_order(size));
		if (__builtin_constant_p(flags & GFP_DMA) && !(flags & GFP_DMA))
			return kmem_cache_alloc_trace(kmalloc_caches[kmalloc_index(size)], flags, size);
	}
	return __kmalloc(size, flags);
}

static __always_inline void *kmalloc_node(size_t size, gfp_t flags, int node)
{
	if (__builtin_constant_p(size) && size && size <= KMALLOC_MAX_CACHE_SIZE &&
	    __builtin_constant_p(flags & GFP_DMA) && !(flags & GFP_DMA))
		return kmem_cache_alloc_node_trace(kmalloc_caches[kmalloc_index(size)], flags, node, size);
	return __kmalloc_node(size, flags, node);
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
