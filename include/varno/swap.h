/*
 * Swap entries and the swap cache as the fault, unmap and page-table code
 * use them. A swap entry in a non-present pte holds a type (bits 9-13) and
 * an offset; types 29 (hardware poison) and 30/31 (migration) are not swap.
 */
#pragma once
#include <varno/types.h>
#include <asm/pgtable.h>

struct page;
struct vm_area_struct;

#define MAX_SWAPFILES        29
#define SWP_HWPOISON_TYPE    29
#define SWP_MIGRATION_READ   30
#define SWP_MIGRATION_WRITE  31

static inline swp_entry_t swp_entry(unsigned long type, unsigned long offset) { return __swp_entry(type, offset); }
static inline unsigned long swp_type(swp_entry_t e) { return __swp_type(e); }
static inline unsigned long swp_offset(swp_entry_t e) { return __swp_offset(e); }
/* The entry of a non-present pte, without its soft-dirty mark. */
static inline swp_entry_t pte_to_swp_entry(pte_t pte)
{
	if (pte_swp_soft_dirty(pte))
		pte = pte_swp_clear_soft_dirty(pte);
	return __pte_to_swp_entry(pte);
}
static inline pte_t swp_entry_to_pte(swp_entry_t e) { return __swp_entry_to_pte(e); }
static inline bool non_swap_entry(swp_entry_t e) { return swp_type(e) >= MAX_SWAPFILES; }
static inline bool is_migration_entry(swp_entry_t e)
{
	return swp_type(e) == SWP_MIGRATION_READ || swp_type(e) == SWP_MIGRATION_WRITE;
}
static inline swp_entry_t make_migration_entry(struct page *page, bool write);
static inline swp_entry_t make_hwpoison_entry(struct page *page);

#ifdef __cplusplus
extern "C" {
#endif
/* The page of entry in the swap cache, with a reference; or NULL. */
struct page *lookup_swap_cache(swp_entry_t entry);
/* The page of entry, read back into the swap cache if needed; or NULL. */
struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *vma, unsigned long addr);
/* The page of entry in the swap cache with a reference, its read started if it had to be made; or NULL. */
struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *vma, unsigned long addr);
/*
 * The (locked) page has no other user than one mapping: it may be written
 * in place. total_mapcount (if given) receives its map count.
 */
bool reuse_swap_page(struct page *page, int *total_mapcount);
/* Drops the page's swap slot when nothing refers to it any more; 1 when dropped. */
int try_to_free_swap(struct page *page);
/* One more pte refers to entry: 0, or -ENOENT for an entry not in use. */
int swap_duplicate(swp_entry_t entry);
/* One pte fewer refers to entry. */
void swap_free(swp_entry_t entry);
/* A pte holding entry goes away (teardown): drops the cached page too when unused. */
int free_swap_and_cache(swp_entry_t entry);
/* Gives the (locked) anonymous page a swap slot and puts it in the swap cache: 1, or 0 when full. */
int add_to_swap(struct page *page);
void delete_from_swap_cache(struct page *page);
/* Pages out of a teardown: references dropped in one batch, and their swap slots when unused. */
void free_pages_and_swap_cache(struct page **pages, int nr);

/* ---- swap slots for shmem swap-out and swapoff ---- */
struct writeback_control;
/* Pages of swap space in all areas; 0: nothing can go to swap. */
extern long total_swap_pages;
/* A free swap slot, reserved for the swap cache; val 0 when there is none. */
swp_entry_t get_swap_page(void);
/* Puts the (locked) page in the swap cache at entry: 0, or -EEXIST/-ENOMEM. */
int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask);
/* Gives back a slot reserved by get_swap_page whose page never stayed in the swap cache. */
void swapcache_free(swp_entry_t entry);
/* The slot's user is a shmem page-tree entry (swapoff asks shmem for it). */
int swap_shmem_alloc(swp_entry_t entry);
/* Writes the locked swap-cache page to its slot; the page is unlocked when the write is issued. */
int swap_writepage(struct page *page, struct writeback_control *wbc);
/* The users of the (swap-cache) page's slot, the swap cache itself not counted. */
int page_swapcount(struct page *page);
/* Puts newpage in oldpage's place in the swap cache (both locked): 0 or -ENOENT. */
int swap_cache_replace_page(struct page *oldpage, struct page *newpage);
/* Free swap space that pages can be written to; 0: anonymous pages cannot leave memory. */
long get_nr_swap_pages(void);
/* Swap is short enough that pages kept in memory should give their slots back. */
bool vm_swap_full(void);
/* Moves the pages that may be evictable again off the unevictable list. */
void check_move_unevictable_pages(struct page **pages, int nr_pages);
#ifdef __cplusplus
}
#endif

#include <varno/mm.h>
static inline swp_entry_t make_migration_entry(struct page *page, bool write)
{
	return swp_entry(write ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ, page_to_pfn(page));
}
static inline swp_entry_t make_hwpoison_entry(struct page *page)
{
	return swp_entry(SWP_HWPOISON_TYPE, page_to_pfn(page));
}

/*
 * Workingset: shadow entries of evicted page-cache pages and the tree nodes
 * that hold only shadows. A page-cache tree node's count keeps its pages in
 * the low 7 bits and its shadow entries from bit 7 up.
 */
#include <varno/radix-tree.h>
#include <varno/list_lru.h>
#include <varno/locallock.h>

struct address_space;

#define RADIX_TREE_COUNT_SHIFT	(RADIX_TREE_MAP_SHIFT + 1)
#define RADIX_TREE_COUNT_MASK	((1U << RADIX_TREE_COUNT_SHIFT) - 1)

static inline unsigned int workingset_node_pages(struct radix_tree_node *node)
{
	return node->count & RADIX_TREE_COUNT_MASK;
}
static inline void workingset_node_pages_inc(struct radix_tree_node *node) { node->count++; }
static inline void workingset_node_pages_dec(struct radix_tree_node *node) { node->count--; }
static inline unsigned int workingset_node_shadows(struct radix_tree_node *node)
{
	return node->count >> RADIX_TREE_COUNT_SHIFT;
}
static inline void workingset_node_shadows_inc(struct radix_tree_node *node)
{
	node->count += 1U << RADIX_TREE_COUNT_SHIFT;
}
static inline void workingset_node_shadows_dec(struct radix_tree_node *node)
{
	node->count -= 1U << RADIX_TREE_COUNT_SHIFT;
}

#ifdef __cplusplus
extern "C" {
#endif
/* Tree nodes holding only shadow entries; changed under tree_lock and workingset_shadow_lock. */
extern struct list_lru __workingset_shadow_nodes;
DECLARE_LOCAL_IRQ_LOCK(workingset_shadow_lock);
void *workingset_eviction(struct address_space *mapping, struct page *page);
bool workingset_refault(void *shadow);
void workingset_activation(struct page *page);
#ifdef __cplusplus
}
#endif

/* LRU batches and page release (mm/swap.cpp). */
#ifdef __cplusplus
extern "C" {
#endif
struct kvec;
/* log2 of the pages read around a swapped-in page. */
extern int page_cluster;
void swap_setup(void);
void add_page_to_unevictable_list(struct page *page);
void put_pages_list(struct list_head *pages);
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);
int workingset_init(void);
/* A page may be reclaimed: its mapping is not locked in memory and it is not mlocked. */
bool page_evictable(struct page *page);
/* The clock bits dropped from shadow entries on a machine of this many pages (tests). */
unsigned int workingset_bucket_order_for(unsigned long pages);
#ifdef __cplusplus
}
#endif

/* Page reclaim and single-page LRU isolation. */
#include <varno/vmscan.h>
