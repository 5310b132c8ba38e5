/*
 * Page flags: bits 0-22 of page->flags, and the page "types" kept in
 * _mapcount. The flag word's upper fields (last cpupid, zone, node) are laid
 * out in <varno/mm.h>.
 *
 * Naming follows the usual pattern: PageFoo() tests, SetPageFoo() /
 * ClearPageFoo() change the bit atomically, __SetPageFoo() /
 * __ClearPageFoo() change it non-atomically (only on pages nobody else can
 * see: free or just allocated).
 */
#pragma once
#include <varno/types.h>
#include <varno/bitops.h>
#include <varno/compiler.h>
#include <varno/mm_types.h>

enum pageflags {
	PG_locked,        /* 0 */
	PG_error,
	PG_referenced,
	PG_uptodate,
	PG_dirty,
	PG_lru,           /* 5 */
	PG_active,
	PG_slab,
	PG_owner_priv_1,
	PG_arch_1,
	PG_reserved,      /* 10 */
	PG_private,
	PG_private_2,
	PG_writeback,
	PG_head,
	PG_swapcache,     /* 15 */
	PG_mappedtodisk,
	PG_reclaim,
	PG_swapbacked,
	PG_unevictable,
	PG_mlocked,       /* 20 */
	PG_uncached,
	PG_hwpoison,
	__NR_PAGEFLAGS,   /* 23 */

	PG_checked = PG_owner_priv_1,
	PG_pinned = PG_owner_priv_1,
	PG_savepinned = PG_dirty,
	PG_foreign = PG_owner_priv_1,
	PG_slob_free = PG_private,
	PG_fscache = PG_private_2,
	PG_double_map = PG_private_2,
	PG_isolated = PG_reclaim,
};

/* None of these may be set on a page that is being freed. */
#define PAGE_FLAGS_CHECK_AT_FREE                                                         \
	(1UL << PG_locked | 1UL << PG_lru | 1UL << PG_active | 1UL << PG_slab |          \
	 1UL << PG_reserved | 1UL << PG_private | 1UL << PG_private_2 |                  \
	 1UL << PG_writeback | 1UL << PG_swapcache | 1UL << PG_unevictable |             \
	 1UL << PG_mlocked)
/* Cleared when a page is freed; must all be clear on a page handed out. */
#define PAGE_FLAGS_CHECK_AT_PREP ((1UL << __NR_PAGEFLAGS) - 1 - (1UL << PG_hwpoison))

static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x18bce1);
static_assert(PAGE_FLAGS_CHECK_AT_PREP == 0x3fffff);

/* page->mapping low bits. */
#define PAGE_MAPPING_ANON     0x1UL
#define PAGE_MAPPING_MOVABLE  0x2UL
#define PAGE_MAPPING_KSM      (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)
#define PAGE_MAPPING_FLAGS    (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)

/* Poison in page->mapping of compound tail pages. */
#define TAIL_MAPPING ((struct address_space *)0xdead000000000400UL)

/* Values of _mapcount that mark a page's type rather than a map count. */
#define PAGE_BUDDY_MAPCOUNT_VALUE  (-128)
#define PAGE_KMEMCG_MAPCOUNT_VALUE (-512)

/* Head page of any page: tails store head | 1 in compound_head. */
static __always_inline struct page *compound_head(const struct page *page)
{
	unsigned long head = __atomic_load_n(&page->compound_head, __ATOMIC_RELAXED);

	if (head & 1)
		return (struct page *)(head - 1);
	return (struct page *)page;
}

static __always_inline bool PageTail(const struct page *page)
{
	return __atomic_load_n(&page->compound_head, __ATOMIC_RELAXED) & 1;
}

static __always_inline void set_compound_head(struct page *page, struct page *head)
{
	__atomic_store_n(&page->compound_head, (unsigned long)head + 1, __ATOMIC_RELAXED);
}

static __always_inline void clear_compound_head(struct page *page)
{
	__atomic_store_n(&page->compound_head, 0UL, __ATOMIC_RELAXED);
}

#define __PAGEFLAG_OPS(uname, lname)                                                     \
	static __always_inline bool Page##uname(const struct page *page)                 \
	{                                                                                \
		return test_bit_const(PG_##lname, &page->flags);                         \
	}                                                                                \
	static __always_inline void SetPage##uname(struct page *page)                    \
	{                                                                                \
		set_bit(PG_##lname, &page->flags);                                       \
	}                                                                                \
	static __always_inline void ClearPage##uname(struct page *page)                  \
	{                                                                                \
		clear_bit(PG_##lname, &page->flags);                                     \
	}                                                                                \
	static __always_inline void __SetPage##uname(struct page *page)                  \
	{                                                                                \
		__set_bit(PG_##lname, &page->flags);                                     \
	}                                                                                \
	static __always_inline void __ClearPage##uname(struct page *page)                \
	{                                                                                \
		__clear_bit(PG_##lname, &page->flags);                                   \
	}                                                                                \
	static __always_inline bool TestSetPage##uname(struct page *page)                \
	{                                                                                \
		return test_and_set_bit(PG_##lname, &page->flags);                       \
	}                                                                                \
	static __always_inline bool TestClearPage##uname(struct page *page)              \
	{                                                                                \
		return test_and_clear_bit(PG_##lname, &page->flags);                     \
	}

__PAGEFLAG_OPS(Locked, locked)
__PAGEFLAG_OPS(Error, error)
__PAGEFLAG_OPS(Referenced, referenced)
__PAGEFLAG_OPS(Uptodate, uptodate)
__PAGEFLAG_OPS(Dirty, dirty)
__PAGEFLAG_OPS(LRU, lru)
__PAGEFLAG_OPS(Active, active)
__PAGEFLAG_OPS(Slab, slab)
__PAGEFLAG_OPS(OwnerPriv1, owner_priv_1)
__PAGEFLAG_OPS(Checked, checked)
__PAGEFLAG_OPS(Pinned, pinned)
__PAGEFLAG_OPS(SavePinned, savepinned)
__PAGEFLAG_OPS(Foreign, foreign)
__PAGEFLAG_OPS(Arch1, arch_1)
__PAGEFLAG_OPS(Reserved, reserved)
__PAGEFLAG_OPS(Private, private)
__PAGEFLAG_OPS(Private2, private_2)
__PAGEFLAG_OPS(Writeback, writeback)
__PAGEFLAG_OPS(Head, head)
__PAGEFLAG_OPS(SwapCache, swapcache)
__PAGEFLAG_OPS(MappedToDisk, mappedtodisk)
__PAGEFLAG_OPS(Reclaim, reclaim)
__PAGEFLAG_OPS(Isolated, isolated)
__PAGEFLAG_OPS(SwapBacked, swapbacked)
__PAGEFLAG_OPS(Unevictable, unevictable)
__PAGEFLAG_OPS(Mlocked, mlocked)
__PAGEFLAG_OPS(Uncached, uncached)
__PAGEFLAG_OPS(HWPoison, hwpoison)
__PAGEFLAG_OPS(SlobFree, slob_free)
__PAGEFLAG_OPS(DoubleMap, double_map)
__PAGEFLAG_OPS(Fscache, fscache)

#undef __PAGEFLAG_OPS

static __always_inline bool PageCompound(const struct page *page)
{
	return PageHead(page) || PageTail(page);
}

/* A page is the head of a free buddy block (zone lock protects the mark). */
static __always_inline bool PageBuddy(const struct page *page)
{
	return atomic_read(&page->_mapcount) == PAGE_BUDDY_MAPCOUNT_VALUE;
}
static __always_inline void __SetPageBuddy(struct page *page)
{
	atomic_set(&page->_mapcount, PAGE_BUDDY_MAPCOUNT_VALUE);
}
static __always_inline void __ClearPageBuddy(struct page *page)
{
	atomic_set(&page->_mapcount, -1);
}

static __always_inline bool PageKmemcg(const struct page *page)
{
	return atomic_read(&page->_mapcount) == PAGE_KMEMCG_MAPCOUNT_VALUE;
}
static __always_inline void __SetPageKmemcg(struct page *page)
{
	atomic_set(&page->_mapcount, PAGE_KMEMCG_MAPCOUNT_VALUE);
}
static __always_inline void __ClearPageKmemcg(struct page *page)
{
	atomic_set(&page->_mapcount, -1);
}

static __always_inline bool PageAnon(const struct page *page)
{
	page = compound_head(page);
	return ((unsigned long)page->mapping & PAGE_MAPPING_ANON) != 0;
}

static __always_inline bool __PageMovable(const struct page *page)
{
	return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}

/* The flag word /proc/kpageflags shows for a page (bit 20 alone for none). */
extern "C" u64 stable_page_flags(struct page *page);
