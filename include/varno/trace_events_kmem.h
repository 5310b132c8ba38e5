/*
 * The allocators' tracepoints (system "kmem"): objects taken from and given
 * back to the slab caches and kmalloc, blocks of pages allocated and freed,
 * blocks taken from a zone's free lists under its lock, per-CPU pages
 * drained back to the buddy lists, and allocations that had to take a
 * block of another migrate type.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

struct page;

DECLARE_TRACE(kmalloc,
	      TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc, gfp_t gfp_flags),
	      TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags))
DECLARE_TRACE(kmem_cache_alloc,
	      TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc, gfp_t gfp_flags),
	      TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags))
DECLARE_TRACE(kmalloc_node,
	      TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc, gfp_t gfp_flags,
		       int node),
	      TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags, node))
DECLARE_TRACE(kmem_cache_alloc_node,
	      TP_PROTO(unsigned long call_site, const void *ptr, size_t bytes_req, size_t bytes_alloc, gfp_t gfp_flags,
		       int node),
	      TP_ARGS(call_site, ptr, bytes_req, bytes_alloc, gfp_flags, node))
DECLARE_TRACE(kfree, TP_PROTO(unsigned long call_site, const void *ptr), TP_ARGS(call_site, ptr))
DECLARE_TRACE(kmem_cache_free, TP_PROTO(unsigned long call_site, const void *ptr), TP_ARGS(call_site, ptr))
DECLARE_TRACE(mm_page_alloc, TP_PROTO(struct page *page, unsigned int order, gfp_t gfp_flags, int migratetype),
	      TP_ARGS(page, order, gfp_flags, migratetype))
DECLARE_TRACE(mm_page_alloc_zone_locked, TP_PROTO(struct page *page, unsigned int order, int migratetype),
	      TP_ARGS(page, order, migratetype))
DECLARE_TRACE(mm_page_alloc_extfrag,
	      TP_PROTO(struct page *page, int alloc_order, int fallback_order, int alloc_migratetype,
		       int fallback_migratetype),
	      TP_ARGS(page, alloc_order, fallback_order, alloc_migratetype, fallback_migratetype))
DECLARE_TRACE(mm_page_free, TP_PROTO(struct page *page, unsigned int order), TP_ARGS(page, order))
DECLARE_TRACE(mm_page_free_batched, TP_PROTO(struct page *page, int cold), TP_ARGS(page, cold))
DECLARE_TRACE(mm_page_pcpu_drain, TP_PROTO(struct page *page, unsigned int order, int migratetype),
	      TP_ARGS(page, order, migratetype))
