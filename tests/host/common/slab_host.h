/*
 * Test controls of the host object allocator (slab_host.cpp): count live
 * objects and make allocations fail on demand so error paths can be driven.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* Let the next n allocations succeed and fail every one after; n < 0: never fail. */
void slab_host_fail_after(long n);
/* Objects handed out by kmalloc/kmem_cache_alloc/vmalloc/pages and not yet freed. */
long slab_host_live_objects(void);
/* Allocations refused because of slab_host_fail_after(). */
long slab_host_failed_allocations(void);
#ifdef __cplusplus
}

/* Scoped failure injection: allocations fail after `n` more while it lives. */
class SlabHostFailAfter {
public:
	explicit SlabHostFailAfter(long n) { slab_host_fail_after(n); }
	~SlabHostFailAfter() { slab_host_fail_after(-1); }
	SlabHostFailAfter(const SlabHostFailAfter &) = delete;
	SlabHostFailAfter &operator=(const SlabHostFailAfter &) = delete;
};
#endif
