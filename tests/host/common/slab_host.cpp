/*
 * Host object allocator shared by every host test: the kernel's kmalloc and
 * slab-cache interface over the C library's malloc, so AddressSanitizer sees
 * every object exactly (overruns, use after free, leaks). List this file
 * under TESTS in varno_host_test (it uses the C library directly).
 *
 * slab_host.h adds two test controls: a live-object count and failure
 * injection, so tests can check that nothing leaks and drive -ENOMEM paths.
 */
#include <varno/types.h>
#include <varno/slab.h>
#include "slab_host.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

std::atomic<long> live_objects{0};
// Allocations still allowed to succeed: -1 means no limit, 0 means every further one fails.
std::atomic<long> fail_budget{-1};
std::atomic<long> failed{0};

// Takes one unit from the budget. With a budget of 2, two calls bring it to 0 and the third fails;
// it then stays at 0 until slab_host_fail_after() sets it again. A failed exchange reloads b, so
// threads racing for the last unit cannot both get it.
bool allocation_allowed()
{
	long b = fail_budget.load();
	while (b >= 0) {
		if (b == 0) {
			failed++;
			return false;
		}
		if (fail_budget.compare_exchange_weak(b, b - 1))
			return true;
	}
	return true;
}

void *host_alloc(size_t size, size_t align, gfp_t flags)
{
	if (!allocation_allowed())
		return nullptr;
	void *p;
	if (align > alignof(max_align_t)) {
		// aligned_alloc() wants a multiple of the alignment, which must be a power of two for this
		// mask: size 100 with align 64 becomes 128.
		size_t rounded = (size + align - 1) & ~(align - 1);
		p = aligned_alloc(align, rounded);
	} else {
		p = malloc(size);
	}
	if (!p)
		return nullptr;
	if (flags & __GFP_ZERO)
		memset(p, 0, size);
	live_objects++;
	return p;
}

} // namespace

struct kmem_cache {
	const char *name;
	size_t size;
	size_t align;
	void (*ctor)(void *);
};

extern "C" {

// Every negative n is stored as -1. The count of failed allocations is not reset, so compare it
// before and after.
void slab_host_fail_after(long n) { fail_budget.store(n < 0 ? -1 : n); }
long slab_host_live_objects(void) { return live_objects.load(); }
long slab_host_failed_allocations(void) { return failed.load(); }

void *__kmalloc(size_t size, gfp_t flags)
{
	// Neither a zero size nor an oversized request reaches host_alloc(), so they use no budget and
	// are not counted as injected failures.
	if (!size)
		return ZERO_SIZE_PTR;
	if (size > KMALLOC_MAX_SIZE)
		return nullptr;
	return host_alloc(size, 0, flags);
}

void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
	return __kmalloc(size, flags);
}
void *__kmalloc_node_track_caller_usable(size_t size, gfp_t flags, int node, unsigned long caller, size_t *usable)
{
	void *p = __kmalloc(size, flags);

	if (p)
		*usable = ksize(p);
	return p;
}
void *kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc(size, flags); }

// Also the release path for cache objects, pages and vmalloc blocks: all come from host_alloc(),
// so one live count covers them.
void kfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	live_objects--;
	free(const_cast<void *>(p));
}

size_t ksize(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return 0;
	return malloc_usable_size(const_cast<void *>(p));
}

void kzfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	memset(const_cast<void *>(p), 0, ksize(p));
	kfree(p);
}

// Always moves to a new block, even when shrinking, so each nonzero resize uses budget. A null p
// has old size 0 and acts as kmalloc(). On failure the old block is left intact and still belongs
// to the caller.
void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	size_t old = ksize(p);
	void *n = kmalloc(new_size, flags);
	if (!n)
		return nullptr;
	if (old)
		memcpy(n, p, old < new_size ? old : new_size);
	kfree(p);
	return n;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	// strnlen() stops at max, so s needs no terminator within that range: "hello" with max 3 gives
	// "hel" in 4 bytes.
	size_t len = strnlen(s, max);
	char *d = (char *)kmalloc(len + 1, gfp);
	if (d) {
		memcpy(d, s, len);
		d[len] = '\0';
	}
	return d;
}

char *kstrdup(const char *s, gfp_t gfp) { return s ? kstrndup(s, strlen(s), gfp) : nullptr; }

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);
	// A zero len yields ZERO_SIZE_PTR, which is not null but must not be written through.
	if (p && !ZERO_OR_NULL_PTR(p))
		memcpy(p, src, len);
	return p;
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *))
{
	auto *s = (struct kmem_cache *)calloc(1, sizeof(struct kmem_cache));
	// Creating a cache uses budget too, so tests can make it fail, but the cache itself is not
	// counted as a live object.
	if (!s || !allocation_allowed()) {
		free(s);
		if (flags & SLAB_PANIC) {
			fprintf(stderr, "kmem_cache_create: Failed to create slab '%s'.\n", name);
			abort();
		}
		return nullptr;
	}
	s->name = name;
	s->size = size ? size : 1;
	s->align = align;
	s->ctor = ctor;
	return s;
}

void kmem_cache_destroy(struct kmem_cache *s) { free(s); }

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	void *p = host_alloc(s->size, s->align, flags);
	// The constructor runs on every allocation, after any zero fill, so the values it sets survive
	// __GFP_ZERO.
	if (p && s->ctor)
		s->ctor(p);
	return p;
}

void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t flags, int node) { return kmem_cache_alloc(s, flags); }
void kmem_cache_free(struct kmem_cache *s, void *obj) { kfree(obj); }
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++)
		kfree(p[i]);
}

bool slab_is_available(void) { return true; }

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	// Order 2 gives 4096 << 2 = 16384 bytes, page aligned; failure comes back as 0.
	return (unsigned long)host_alloc((size_t)4096 << order, 4096, gfp_mask);
}
unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }
void free_pages(unsigned long addr, unsigned int order) { kfree((void *)addr); }

void *vmalloc(unsigned long size) { return size ? host_alloc(size, 0, GFP_KERNEL) : nullptr; }
void *vzalloc(unsigned long size) { return size ? host_alloc(size, 0, GFP_KERNEL | __GFP_ZERO) : nullptr; }
void vfree(const void *addr) { kfree(addr); }
/* As the kernel's: blocks above a page that kmalloc refuses come from vmalloc. */
void *kvmalloc(size_t size, gfp_t flags)
{
	// Flags lacking any bit of GFP_KERNEL stay with kmalloc(), so an oversized request with them
	// returns null. Of the flags, only __GFP_ZERO carries over to the vmalloc side.
	if (size <= KMALLOC_MAX_SIZE || (flags & GFP_KERNEL) != GFP_KERNEL)
		return kmalloc(size, flags);
	return (flags & __GFP_ZERO) ? vzalloc(size) : vmalloc(size);
}
void kvfree(const void *addr) { kfree(addr); }

}
