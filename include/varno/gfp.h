/*
 * Request flags of every page and object allocation (gfp_t), their
 * derivations (zone, migrate type) and the page allocator's entry points.
 */
#pragma once
#include <varno/types.h>

#define ___GFP_DMA            0x01u
#define ___GFP_HIGHMEM        0x02u
#define ___GFP_DMA32          0x04u
#define ___GFP_MOVABLE        0x08u
#define ___GFP_RECLAIMABLE    0x10u
#define ___GFP_HIGH           0x20u
#define ___GFP_IO             0x40u
#define ___GFP_FS             0x80u
#define ___GFP_COLD           0x100u
#define ___GFP_NOWARN         0x200u
#define ___GFP_REPEAT         0x400u
#define ___GFP_NOFAIL         0x800u
#define ___GFP_NORETRY        0x1000u
#define ___GFP_MEMALLOC       0x2000u
#define ___GFP_COMP           0x4000u
#define ___GFP_ZERO           0x8000u
#define ___GFP_NOMEMALLOC     0x10000u
#define ___GFP_HARDWALL       0x20000u
#define ___GFP_THISNODE       0x40000u
#define ___GFP_ATOMIC         0x80000u
#define ___GFP_ACCOUNT        0x100000u
#define ___GFP_NOTRACK        0x200000u
#define ___GFP_DIRECT_RECLAIM 0x400000u
#define ___GFP_OTHER_NODE     0x800000u
#define ___GFP_WRITE          0x1000000u
#define ___GFP_KSWAPD_RECLAIM 0x2000000u

#define __GFP_DMA            ((gfp_t)___GFP_DMA)
#define __GFP_HIGHMEM        ((gfp_t)___GFP_HIGHMEM)
#define __GFP_DMA32          ((gfp_t)___GFP_DMA32)
#define __GFP_MOVABLE        ((gfp_t)___GFP_MOVABLE)
#define __GFP_RECLAIMABLE    ((gfp_t)___GFP_RECLAIMABLE)
#define __GFP_HIGH           ((gfp_t)___GFP_HIGH)
#define __GFP_IO             ((gfp_t)___GFP_IO)
#define __GFP_FS             ((gfp_t)___GFP_FS)
#define __GFP_COLD           ((gfp_t)___GFP_COLD)
#define __GFP_NOWARN         ((gfp_t)___GFP_NOWARN)
#define __GFP_REPEAT         ((gfp_t)___GFP_REPEAT)
#define __GFP_NOFAIL         ((gfp_t)___GFP_NOFAIL)
#define __GFP_NORETRY        ((gfp_t)___GFP_NORETRY)
#define __GFP_MEMALLOC       ((gfp_t)___GFP_MEMALLOC)
#define __GFP_COMP           ((gfp_t)___GFP_COMP)
#define __GFP_ZERO           ((gfp_t)___GFP_ZERO)
#define __GFP_NOMEMALLOC     ((gfp_t)___GFP_NOMEMALLOC)
#define __GFP_HARDWALL       ((gfp_t)___GFP_HARDWALL)
#define __GFP_THISNODE       ((gfp_t)___GFP_THISNODE)
#define __GFP_ATOMIC         ((gfp_t)___GFP_ATOMIC)
#define __GFP_ACCOUNT        ((gfp_t)___GFP_ACCOUNT)
#define __GFP_NOTRACK        ((gfp_t)___GFP_NOTRACK)
#define __GFP_DIRECT_RECLAIM ((gfp_t)___GFP_DIRECT_RECLAIM)
#define __GFP_OTHER_NODE     ((gfp_t)___GFP_OTHER_NODE)
#define __GFP_WRITE          ((gfp_t)___GFP_WRITE)
#define __GFP_KSWAPD_RECLAIM ((gfp_t)___GFP_KSWAPD_RECLAIM)
#define __GFP_RECLAIM        ((gfp_t)(___GFP_DIRECT_RECLAIM | ___GFP_KSWAPD_RECLAIM))

#define __GFP_BITS_SHIFT 26
#define __GFP_BITS_MASK  ((gfp_t)((1u << __GFP_BITS_SHIFT) - 1))

#define GFP_ATOMIC   (__GFP_HIGH | __GFP_ATOMIC | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL   (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)
#define GFP_NOWAIT   (__GFP_KSWAPD_RECLAIM)
#define GFP_NOIO     (__GFP_RECLAIM)
#define GFP_NOFS     (__GFP_RECLAIM | __GFP_IO)
#define GFP_TEMPORARY (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_RECLAIMABLE)
#define GFP_USER     (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_DMA      __GFP_DMA
#define GFP_DMA32    __GFP_DMA32
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
#define GFP_TRANSHUGE_LIGHT \
	((GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM)
#define GFP_TRANSHUGE (GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM)

/* Zone modifiers and mobility bits. */
#define GFP_ZONEMASK      (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
#define GFP_MOVABLE_MASK  (__GFP_RECLAIMABLE | __GFP_MOVABLE)
#define GFP_MOVABLE_SHIFT 3
/* Everything but reclaim and I/O: the mask in force during early boot. */
#define GFP_BOOT_MASK     (__GFP_BITS_MASK & ~(__GFP_RECLAIM | __GFP_IO | __GFP_FS))
/* Flags that reclaim-driven callers may not pass on to nested allocations. */
#define GFP_RECLAIM_MASK                                                            \
	(__GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_REPEAT | \
	 __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC | __GFP_ATOMIC)
#define GFP_CONSTRAINT_MASK (__GFP_HARDWALL | __GFP_THISNODE)
#define GFP_SLAB_BUG_MASK   (__GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK)

static_assert(GFP_TRANSHUGE == 0x4342ca && GFP_TRANSHUGE_LIGHT == 0x342ca);
static_assert(GFP_HIGHUSER_MOVABLE == 0x24200ca && GFP_TEMPORARY == 0x24000d0);
static_assert(GFP_ATOMIC == 0x2080020 && GFP_KERNEL == 0x24000c0 && GFP_BOOT_MASK == 0x1bfff3f);

/*
 * Highest usable zone by the four zone-modifier bits, two bits per entry.
 * Combinations that make no sense (DMA with DMA32, ...) give ZONE_DMA.
 */
#define GFP_ZONE_TABLE 0x1320122u

static inline bool gfpflags_allow_blocking(gfp_t flags) { return !!(flags & __GFP_DIRECT_RECLAIM); }

/* Values of enum zone_type (<varno/mmzone.h>); gfp_zone returns one of them. */
static inline int gfp_zone(gfp_t flags)
{
	unsigned bit = flags & GFP_ZONEMASK;

	return (int)((GFP_ZONE_TABLE >> (bit * 2)) & 3);
}

/*
 * The migrate type (enum migratetype) of a request. Mobility grouping can be
 * switched off at boot; then every request is unmovable.
 */
#ifdef __cplusplus
extern "C" {
#endif
extern int page_group_by_mobility_disabled;
extern gfp_t gfp_allowed_mask;
#ifdef __cplusplus
}
#endif

static inline int gfpflags_to_migratetype(gfp_t gfp_flags)
{
	if (unlikely(page_group_by_mobility_disabled))
		return 0;
	return (int)((gfp_flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT);
}

static inline bool gfp_has_io_fs(gfp_t gfp) { return (gfp & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS); }

struct page;
struct zonelist;
struct zone;
struct per_cpu_pages;

#ifdef __cplusplus
extern "C" {
#endif
/* The allocator's single entry, __alloc_pages_nodemask, is in <varno/mmzone.h>. */
struct page *alloc_pages(gfp_t gfp_mask, unsigned int order);
struct page *alloc_pages_current(gfp_t gfp_mask, unsigned int order);
/* On node nid (NUMA_NO_NODE: the current node). */
struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order);
struct page *__alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order);
void __free_pages(struct page *page, unsigned int order);
/* __free_pages(page, 0) of each page of an array in turn; a NULL entry is fatal. */
void free_page_array(struct page *const *pages, unsigned int nr);
void free_hot_cold_page(struct page *page, bool cold);
void free_hot_cold_page_list(struct list_head *list, bool cold);
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void free_pages(unsigned long addr, unsigned int order);

void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);
void drain_all_pages(struct zone *zone);
void drain_local_pages(struct zone *zone);

void page_alloc_init(void);
void page_alloc_init_late(void);
void setup_per_cpu_pageset(void);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
#ifdef __cplusplus
}
#endif

#define alloc_page(gfp)       alloc_pages(gfp, 0)
#define __get_free_page(gfp)  __get_free_pages((gfp), 0)
#define __get_dma_pages(gfp, order) __get_free_pages((gfp) | GFP_DMA, (order))
#define free_page(addr)       free_pages((addr), 0)
#define __free_page(page)     __free_pages((page), 0)
