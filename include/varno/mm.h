/*
 * Pages: frame numbers, kernel addresses, the placement fields of the flag
 * word (zone, node, last cpupid), reference counts and compound pages.
 *
 * Every page frame has one descriptor in the virtual memory map, an array
 * indexed by frame number, so pfn <-> page is pointer arithmetic. A frame
 * is reached from the kernel through the direct mapping (__va/__pa).
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>
#include <varno/atomic.h>
#include <varno/gfp.h>
#include <varno/mm_types.h>
#include <varno/page-flags.h>
#include <varno/mmzone.h>
#include <varno/mmdebug.h>
#include <asm/page.h>

#ifdef __VARNO_HOST_TEST
/*
 * Host tests: tests/host/common/physmem_host.cpp points these at a host
 * buffer standing for RAM and a real descriptor array. Without it a frame
 * number is a host address shifted and descriptors are never dereferenced.
 */
inline struct page *host_vmemmap = (struct page *)0x100000000000UL;
inline unsigned long host_direct_map = 0;
#define vmemmap host_vmemmap
#define __mm_pa(x) ((unsigned long)(x) - host_direct_map)
#define __mm_va(x) ((void *)((unsigned long)(x) + host_direct_map))
#else
#ifndef VMEMMAP_START
#define VMEMMAP_START _AC(0xffffea0000000000, UL)
#endif
#define vmemmap ((struct page *)VMEMMAP_START)
#define __mm_pa(x) __pa(x)
#define __mm_va(x) __va(x)
#endif

#define page_to_pfn(page) ((unsigned long)((page) - vmemmap))
#define pfn_to_page(pfn)  (vmemmap + (pfn))
#define virt_to_pfn(kaddr) (__mm_pa(kaddr) >> PAGE_SHIFT)
#define virt_to_page(kaddr) pfn_to_page(__mm_pa(kaddr) >> PAGE_SHIFT)
#define nth_page(page, n) ((page) + (n))
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
#define page_to_phys(page) ((phys_addr_t)page_to_pfn(page) << PAGE_SHIFT)

static inline void *lowmem_page_address(const struct page *page)
{
	return __mm_va((unsigned long)page_to_pfn(page) << PAGE_SHIFT);
}
static inline void *page_address(const struct page *page) { return lowmem_page_address(page); }

/*
 * The flag word above the page flags (bit 0 least significant):
 *   38-54 last cpupid, 55-57 zone index, 58-63 node id.
 * Bits 55-63 together are the zone id: two pages are in the same zone
 * exactly when their zone ids are equal.
 */
#define LAST_CPUPID_SHIFT   17
#define LAST_CPUPID_PGSHIFT 38
#define LAST_CPUPID_MASK    ((1UL << LAST_CPUPID_SHIFT) - 1)
#define ZONES_PGSHIFT       55
#define ZONES_MASK          ((1UL << ZONES_SHIFT) - 1)
#define NODES_PGSHIFT       58
#define NODES_MASK          ((1UL << NODES_SHIFT) - 1)
#define ZONEID_PGSHIFT      ZONES_PGSHIFT
#define ZONEID_SHIFT        (NODES_SHIFT + ZONES_SHIFT)
#define ZONEID_MASK         ((1UL << ZONEID_SHIFT) - 1)

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned long totalram_pages;
extern unsigned long totalreserve_pages;
struct task_struct;
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
/* The "drop_caches" row of /proc/sys/vm: its value and the handler that drops clean caches. */
struct ctl_table;
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			       loff_t *ppos);
#ifdef __cplusplus
}
#endif

static inline enum zone_type page_zonenum(const struct page *page)
{
	return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline int page_to_nid(const struct page *page)
{
	return (int)((page->flags >> NODES_PGSHIFT) & NODES_MASK);
}
static inline int page_zone_id(const struct page *page)
{
	return (int)((page->flags >> ZONEID_PGSHIFT) & ZONEID_MASK);
}
static inline struct zone *page_zone(const struct page *page)
{
	return &NODE_DATA(page_to_nid(page))->node_zones[page_zonenum(page)];
}
static inline pg_data_t *page_pgdat(const struct page *page)
{
	return NODE_DATA(page_to_nid(page));
}
static inline bool is_zone_device_page(const struct page *page)
{
	return page_zonenum(page) == ZONE_DEVICE;
}
static inline void set_page_zone(struct page *page, enum zone_type zone)
{
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= ((unsigned long)zone & ZONES_MASK) << ZONES_PGSHIFT;
}
static inline void set_page_node(struct page *page, unsigned long node)
{
	page->flags &= ~(NODES_MASK << NODES_PGSHIFT);
	page->flags |= (node & NODES_MASK) << NODES_PGSHIFT;
}
static inline void set_page_links(struct page *page, enum zone_type zone, unsigned long node,
				  unsigned long pfn)
{
	set_page_zone(page, zone);
	set_page_node(page, node);
}

static inline int page_cpupid_last(const struct page *page)
{
	return (int)((page->flags >> LAST_CPUPID_PGSHIFT) & LAST_CPUPID_MASK);
}
/*
 * All ones: no user recorded (the state of a freed page). A plain write of
 * the flags word: only for a page nobody else can reach yet; a live page
 * takes page_cpupid_xchg_last(page, -1).
 */
static inline void page_cpupid_reset_last(struct page *page)
{
	page->flags |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;
}

/* Reference count. */
static inline int page_ref_count(const struct page *page) { return atomic_read(&page->_refcount); }
static inline int page_count(const struct page *page) { return atomic_read(&compound_head(page)->_refcount); }
static inline void set_page_count(struct page *page, int v) { atomic_set(&page->_refcount, v); }
static inline void init_page_count(struct page *page) { set_page_count(page, 1); }
static inline void page_ref_add(struct page *page, int nr) { atomic_add(nr, &page->_refcount); }
static inline void page_ref_sub(struct page *page, int nr) { atomic_sub(nr, &page->_refcount); }
static inline void page_ref_inc(struct page *page) { atomic_inc(&page->_refcount); }
static inline void page_ref_dec(struct page *page) { atomic_dec(&page->_refcount); }
static inline bool page_ref_sub_and_test(struct page *page, int nr)
{
	return atomic_sub_return(nr, &page->_refcount) == 0;
}
static inline int page_ref_inc_return(struct page *page) { return atomic_add_return(1, &page->_refcount); }
static inline bool page_ref_dec_and_test(struct page *page) { return atomic_dec_and_test(&page->_refcount); }
static inline int page_ref_dec_return(struct page *page) { return atomic_sub_return(1, &page->_refcount); }
/* Takes a reference unless the count is u; true when taken. */
static inline bool page_ref_add_unless(struct page *page, int nr, int u)
{
	int c = atomic_read(&page->_refcount);

	while (c != u) {
		int old = atomic_cmpxchg(&page->_refcount, c, c + nr);
		if (old == c)
			return true;
		c = old;
	}
	return false;
}
static inline bool page_ref_freeze(struct page *page, int count)
{
	return atomic_cmpxchg(&page->_refcount, count, 0) == count;
}
static inline void page_ref_unfreeze(struct page *page, int count) { atomic_set(&page->_refcount, count); }
static inline bool put_page_testzero(struct page *page) { return page_ref_dec_and_test(page); }
static inline bool get_page_unless_zero(struct page *page) { return page_ref_add_unless(page, 1, 0); }

/* Map count: -1 means unmapped. */
static inline void page_mapcount_reset(struct page *page) { atomic_set(&page->_mapcount, -1); }
static inline atomic_t *compound_mapcount_ptr(struct page *page) { return &page[1].compound_mapcount; }
static inline int page_mapcount(struct page *page)
{
	return atomic_read(&page->_mapcount) + 1;
}

static inline unsigned long page_private(const struct page *page) { return page->private_; }
static inline void set_page_private(struct page *page, unsigned long v) { page->private_ = v; }

/*
 * Compound pages: a high-order block handed out as one object. The head has
 * PG_head; the first tail page holds the order and the destructor id; every
 * tail points at the head (compound_head) and has no references of its own.
 */
enum compound_dtor_id {
	NULL_COMPOUND_DTOR,
	COMPOUND_PAGE_DTOR,
	HUGETLB_PAGE_DTOR,
	NR_COMPOUND_DTORS,
};
typedef void compound_page_dtor(struct page *);
#ifdef __cplusplus
extern "C" {
#endif
extern compound_page_dtor *const compound_page_dtors[NR_COMPOUND_DTORS];
/* HUGETLB_PAGE_DTOR: a huge page goes back to its pool. */
void free_huge_page(struct page *page);
#ifdef __cplusplus
}
#endif

static inline void set_compound_page_dtor(struct page *page, enum compound_dtor_id id)
{
	page[1].compound_dtor = id;
}
static inline compound_page_dtor *get_compound_page_dtor(struct page *page)
{
	return compound_page_dtors[page[1].compound_dtor];
}
static inline unsigned int compound_order(struct page *page)
{
	if (!PageHead(page))
		return 0;
	return page[1].compound_order;
}
static inline void set_compound_order(struct page *page, unsigned int order)
{
	page[1].compound_order = order;
}
static inline unsigned long compound_nr(struct page *page) { return 1UL << compound_order(page); }

/*
 * Lays the 2^order pages at page out as one compound page. The page
 * allocator's prep_compound_page is this; the host tests' stand-in
 * allocator uses it too, so both build the same layout.
 */
static inline void compound_page_layout(struct page *page, unsigned int order)
{
	unsigned long nr_pages = 1UL << order;

	set_compound_page_dtor(page, COMPOUND_PAGE_DTOR);
	set_compound_order(page, order);
	__SetPageHead(page);
	for (unsigned long i = 1; i < nr_pages; i++) {
		struct page *p = page + i;

		set_page_count(p, 0);
		p->mapping = TAIL_MAPPING;
		set_compound_head(p, page);
	}
	atomic_set(compound_mapcount_ptr(page), -1);
}

static inline bool is_migrate_isolate_page(struct page *page)
{
	return get_pageblock_migratetype(page) == MIGRATE_ISOLATE;
}

static inline bool PageHighMem(const struct page *page) { return false; }

#ifdef __cplusplus
extern "C" {
#endif
/*
 * References. put_page frees the page (through its compound destructor for
 * a compound page) when the last reference goes.
 */
void get_page(struct page *page);
void put_page(struct page *page);
void __put_page(struct page *page);
/* A device page's reference on its device's page map (varno/memremap.h). */
void put_zone_device_page(struct page *page);

/*
 * put_page's body, in line for the paths that drop a reference per page of
 * every request (a bio's completion): the head's reference dropped, the
 * page released at the last, and a device page's reference on its page map
 * dropped with it.
 */
static __always_inline void put_page_inline(struct page *page)
{
	page = compound_head(page);
	/* Read while the reference is held: once it goes, the page may be reused. */
	const bool device = is_zone_device_page(page);

	if (put_page_testzero(page))
		__put_page(page);
	if (unlikely(device))
		put_zone_device_page(page);
}

void prep_compound_page(struct page *page, unsigned int order);
void free_compound_page(struct page *page);
/* Each page of a non-compound order-n block becomes independently freeable. */
void split_page(struct page *page, unsigned int order);
/* Boot memory handed to the buddy allocator (caller: the boot allocator). */
void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order);
void adjust_managed_page_count(struct page *page, long count);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void free_contig_range(unsigned long pfn, unsigned long nr_pages);
bool is_free_buddy_page(struct page *page);
void mark_free_pages(struct zone *zone);
int page_cpupid_xchg_last(struct page *page, int cpupid);

/* Pin the user pages of [start, start + nr_pages pages); the count pinned or -errno. */
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
/* The vsyscall page as an area ("[vsyscall]"): none for a missing or 32-bit space, or without the page. */
struct vm_area_struct *get_gate_vma(struct mm_struct *mm);
int in_gate_area(struct mm_struct *mm, unsigned long addr);
#ifdef __cplusplus
}
#endif
