/*
 * Swap entries and the swap cache as the fault, unmap and page-table code
 * use them. An entry holds the area's type in bits 57..61 and the slot's
 * offset in bits 0..56; bits 62..63 stay clear, so that a page-cache tree
 * can keep the value shifted left by 2. Its form in a non-present pte is
 * the architecture's (type in bits 9-13 there). Types 29 (hardware poison)
 * and 30/31 (migration) are not swap.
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

#define SWP_TYPE_SHIFT		57
#define SWP_OFFSET_MASK		((1UL << SWP_TYPE_SHIFT) - 1)

static inline swp_entry_t swp_entry(unsigned long type, unsigned long offset)
{
	return swp_entry_t{(type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK)};
}
static inline unsigned long swp_type(swp_entry_t e) { return e.val >> SWP_TYPE_SHIFT; }
static inline unsigned long swp_offset(swp_entry_t e) { return e.val & SWP_OFFSET_MASK; }
/* The entry of a non-present pte, without its soft-dirty mark. */
static inline swp_entry_t pte_to_swp_entry(pte_t pte)
{
	if (pte_swp_soft_dirty(pte))
		pte = pte_swp_clear_soft_dirty(pte);
	const swp_entry_t arch = __pte_to_swp_entry(pte);
	return swp_entry(__swp_type(arch), __swp_offset(arch));
}
static inline pte_t swp_entry_to_pte(swp_entry_t e)
{
	return __swp_entry_to_pte(__swp_entry(swp_type(e), swp_offset(e)));
}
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
/* One more pte refers to entry: 0, or -ENOMEM when no continuation page can be had for its count. */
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

/* ---- swap areas (mm/swapfile*.cpp), the swap cache (mm/swap_state.cpp), swap I/O (mm/page_io.cpp) ---- */
#include <varno/plist.h>
#include <varno/spinlock.h>
#include <varno/workqueue.h>
#include <varno/atomic.h>
#include <varno/kdev_t.h>
#include <varno/mm_types.h>

typedef u64 sector_t;
struct block_device;
struct file;
struct filename;
struct sysinfo;
struct bio;
struct address_space;

#define MAX_SWAP_AREAS		MAX_SWAPFILES

/* Area flags; the bits from SWP_SCANNING up count the scans in progress. */
enum {
	SWP_USED = 0x1,
	SWP_WRITEOK = 0x2,
	SWP_DISCARDABLE = 0x4,
	SWP_DISCARDING = 0x8,
	SWP_SOLIDSTATE = 0x10,
	SWP_CONTINUED = 0x20,
	SWP_BLKDEV = 0x40,
	SWP_FILE = 0x80,
	SWP_AREA_DISCARD = 0x100,
	SWP_PAGE_DISCARD = 0x200,
	SWP_STABLE_WRITES = 0x400,
	SWP_SCANNING = 0x800,
};

/* swapon's flags word. */
#define SWAPON_PREFER		0x8000
#define SWAPON_PRIO_MASK	0x7fff
#define SWAPON_PRIO_SHIFT	0
#define SWAPON_DISCARD		0x10000
#define SWAPON_DISCARD_ONCE	0x20000
#define SWAPON_DISCARD_PAGES	0x40000
#define SWAPON_FLAGS_VALID	0x7ffff

/* A slot's count byte. */
#define SWAP_COUNT_MAX		0x3e
#define SWAP_SLOT_BAD		0x3f
#define SWAP_CACHE_BIT		0x40
#define SWAP_COUNT_CONTINUED	0x80
#define SWAP_CONT_DIGIT_MAX	0x7f
#define SWAP_SLOT_SHMEM		0xbf

#define SWAP_CLUSTER_PAGES	256
#define SWAP_BADPAGES_MAX	637

/* The first page of every swap area. */
union swap_header {
	struct {
		char reserved[PAGE_SIZE - 10];
		char magic[10];
	} magic;
	struct {
		char bootbits[1024];
		u32 version;
		u32 last_page;
		u32 nr_badpages;
		unsigned char sws_uuid[16];
		unsigned char sws_volume[16];
		u32 padding[117];
		u32 badpages[1];
	} info;
};

struct swap_extent {
	struct list_head list;
	unsigned long start_page;
	unsigned long nr_pages;
	sector_t start_block;	/* in pages of the device */
};

/* A cluster record: data (24 bits) is a count or the next cluster; flags (8 bits). */
struct swap_cluster_info {
	unsigned int data : 24;
	unsigned int flags : 8;
};
#define CLUSTER_FREE		1
#define CLUSTER_NEXT_NULL	2

struct swap_cluster_list {
	struct swap_cluster_info head;
	struct swap_cluster_info tail;
};

struct percpu_cluster {
	struct swap_cluster_info index;	/* null: none */
	unsigned int next;
};

struct swap_info_struct {
	unsigned long flags;
	signed short prio;
	struct plist_node list;
	struct plist_node avail_list;
	signed char type;
	unsigned int max;
	unsigned char *swap_map;
	struct swap_cluster_info *cluster_info;
	struct swap_cluster_list free_clusters;
	unsigned int lowest_bit;
	unsigned int highest_bit;
	unsigned int pages;
	unsigned int inuse_pages;
	unsigned int cluster_next;
	unsigned int cluster_nr;
	struct percpu_cluster *percpu_cluster;
	struct swap_extent *curr_swap_extent;
	struct swap_extent first_swap_extent;
	struct block_device *bdev;
	struct file *swap_file;
	unsigned int old_block_size;
	unsigned long *frontswap_map;
	atomic_t frontswap_pages;
	spinlock_t lock;
	struct work_struct discard_work;
	struct swap_cluster_list discard_clusters;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct swap_info_struct *swap_info[MAX_SWAP_AREAS];
extern unsigned int nr_swapfiles;
extern spinlock_t swap_lock;
extern atomic_long_t nr_swap_pages;
long sys_swapon(const char __user *specialfile, int swap_flags);
long sys_swapoff(const char __user *specialfile);
/*
 * swapon and swapoff after the caller's checks, on a name the caller got
 * (and which they release); swapon takes an error pointer for a name that
 * could not be copied and returns its error once it has an entry.
 */
long do_swapon(struct filename *name, int swap_flags);
long do_swapoff(struct filename *name);
/* Checks a swap header page (converting a byte-swapped one in place): the page count, or 0. */
unsigned long read_swap_header(struct swap_info_struct *p, union swap_header *swap_header, struct inode *inode);
struct swap_info_struct *swap_info_get(swp_entry_t entry);
struct swap_info_struct *page_swap_info(struct page *page);
struct address_space *__page_file_mapping(struct page *page);
pgoff_t __page_file_index(struct page *page);
sector_t map_swap_entry(swp_entry_t entry, struct block_device **bdev);
sector_t map_swap_page(struct page *page, struct block_device **bdev);
int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
		    sector_t start_block);
void destroy_swap_extents(struct swap_info_struct *sis);
int swap_type_of(dev_t device, sector_t offset, struct block_device **bdev_p);
sector_t swapdev_block(int type, pgoff_t offset);
unsigned int count_swap_pages(int type, int free);
void si_swapinfo(struct sysinfo *val);
/* ---- slots ---- */
swp_entry_t get_swap_page_of_type(int type);
unsigned long scan_swap_map(struct swap_info_struct *si, unsigned char usage);
void inc_cluster_info_page(struct swap_info_struct *si, struct swap_cluster_info *ci, unsigned long offset);
void dec_cluster_info_page(struct swap_info_struct *si, struct swap_cluster_info *ci, unsigned long offset);
void swap_discard_work(struct work_struct *work);
void swap_do_scheduled_discard(struct swap_info_struct *si);
void swap_cluster_schedule_discard(struct swap_info_struct *si, unsigned int idx);
void discard_swap_cluster(struct swap_info_struct *si, unsigned long start, unsigned long n);
/* ---- counts ---- */
int swapcache_prepare(swp_entry_t entry);
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
unsigned char swap_entry_free(struct swap_info_struct *p, swp_entry_t entry, unsigned char usage);
int swp_swapcount(swp_entry_t entry);
void free_swap_count_continuations(struct swap_info_struct *si);
static inline unsigned char swap_count(unsigned char ent) { return ent & ~SWAP_CACHE_BIT; }
/* ---- the swap cache ---- */
int __add_to_swap_cache(struct page *page, swp_entry_t entry);
void __delete_from_swap_cache(struct page *page);
struct page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
				     unsigned long addr, bool *new_page_allocated);
void free_page_and_swap_cache(struct page *page);
unsigned long total_swapcache_pages(void);
void swapper_spaces_init(void);
/* The swap cache's address space of entry's area. */
struct address_space *swap_address_space(swp_entry_t entry);
void show_swap_cache_info(void);
/* ---- I/O ---- */
int __swap_writepage(struct page *page, struct writeback_control *wbc, void (*end_write_func)(struct bio *));
int swap_readpage(struct page *page);
int swap_set_page_dirty(struct page *page);
void end_swap_bio_write(struct bio *bio);
void end_swap_bio_read(struct bio *bio);
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, u64 *span);
/* ---- emptying an area ---- */
int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse);
#ifdef __cplusplus
}
#endif


#include <varno/mm.h>
static inline swp_entry_t make_migration_entry(struct page *page, bool write)
{
	return swp_entry(write ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ, page_to_pfn(page));
}
/* The read-only migration entry of the page a migration pte names, with the pte's soft-dirty mark. */
static inline pte_t migration_pte_make_read(pte_t pte)
{
	const pte_t read = swp_entry_to_pte(swp_entry(SWP_MIGRATION_READ, swp_offset(pte_to_swp_entry(pte))));
	return pte_swp_soft_dirty(pte) ? pte_swp_mksoft_dirty(read) : read;
}
static inline swp_entry_t make_hwpoison_entry(struct page *page)
{
	return swp_entry(SWP_HWPOISON_TYPE, page_to_pfn(page));
}

/*
 * page_mapping of a page already known to be a head page, in line: none for
 * a slab page, the swap cache's space for a page in it, none for an
 * anonymous page, else the mapping without its flag bits.
 */
static __always_inline struct address_space *head_page_mapping(struct page *page)
{
	if (unlikely(PageSlab(page)))
		return nullptr;
	if (unlikely(PageSwapCache(page)))
		return swap_address_space(swp_entry_t{page_private(page)});
	unsigned long mapping = (unsigned long)page->mapping;
	if (mapping & PAGE_MAPPING_ANON)
		return nullptr;
	return (struct address_space *)(mapping & ~PAGE_MAPPING_FLAGS);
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
/* Guards each processor's LRU batches (mm/swap.cpp). */
DECLARE_LOCAL_IRQ_LOCK(swapvec_lock);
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
