/*
 * Memory start-up: zone and node initialisation, zonelists, the boot
 * options that shape the zones, the "mminit" debugging output, and the
 * hand-over of boot memory to the page allocator.
 */
#pragma once
#include <varno/types.h>
#include <varno/printk.h>

/* Apart from constants and types, the one piece of executable logic here is a logging macro at the
   end; the rest is the interface to start-up code defined elsewhere. That code shares its state
   through plain extern variables, while page ranges and sizes travel as bare unsigned long values,
   so the compiler cannot tell a pfn from a count. The structures are only forward-declared because
   they are used through pointers alone. Variables and functions sit in one C-linkage block, so
   their definitions need the same linkage to link. */
struct page;
struct zone;
struct pglist_data;
struct ctl_table;

/* Verbosity levels of mminit_dprintk: printed when below mminit_loglevel. */
enum mminit_level {
	/* Values rise with verbosity, starting at 0, and mminit_dprintk compares them numerically, so
	   reordering or inserting a level changes what a given mminit_loglevel prints. */
	MMINIT_WARNING,
	MMINIT_VERIFY,
	MMINIT_TRACE,
};

/* Page-descriptor initialisation context. */
enum memmap_context {
	MEMMAP_EARLY,
	MEMMAP_HOTPLUG,
};

/* Zonelist order settings, indexes of zonelist_order_name. */
#define ZONELIST_ORDER_DEFAULT 0
#define ZONELIST_ORDER_NODE    1
#define ZONELIST_ORDER_ZONE    2
/* Size in bytes of numa_zonelist_order, terminator included: a name stored there can have at most
   15 characters. */
#define NUMA_ZONELIST_ORDER_LEN 16

extern "C" {
/* Signed, and compared strictly: at 0 or below nothing is printed, at 1 warnings only, at 3 all
   three levels. */
extern int mminit_loglevel;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern unsigned long dma_reserve;
extern unsigned long required_kernelcore;
extern unsigned long required_movablecore;
extern bool mirrored_kernelcore;
extern int movable_zone;
/* This array and others below are declared without a bound, so sizeof does not work on them here
   and an index must be kept within the definition's size by the caller. */
extern unsigned long zone_movable_pfn[];
extern unsigned long arch_zone_lowest_possible_pfn[];
extern unsigned long arch_zone_highest_possible_pfn[];
/* Also declared in mm_tables.h; the two declarations must keep the same type, since a source file
   may include both headers. */
extern unsigned long highest_memmap_pfn;
extern int current_zonelist_order;
extern int user_zonelist_order;
extern char numa_zonelist_order[NUMA_ZONELIST_ORDER_LEN];
extern const char *const zonelist_order_name[3];
extern int node_load[];
extern int node_order[];
extern unsigned long vm_total_pages;
extern int reset_managed_pages_done;

/* Zone and node set-up. */
void set_pageblock_order(void);
void set_dma_reserve(unsigned long new_dma_reserve);
void free_area_init_nodes(unsigned long *max_zone_pfn);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
			 unsigned long *zholes_size);
void free_area_init(unsigned long *zones_size);
/* The size comes first and the start pfn fourth, whereas init_currently_empty_zone() takes the
   start before the size. Swapped arguments still compile, as both are unsigned long. */
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		      enum memmap_context context);
int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
			      unsigned long size);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn,
				      unsigned long range_end_pfn);
unsigned long find_min_pfn_with_active_regions(void);
unsigned long node_map_pfn_alignment(void);
int __early_pfn_to_nid(unsigned long pfn, void *state);
int early_pfn_to_nid(unsigned long pfn);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);
void sparse_memory_present_with_active_regions(int nid);
void build_all_zonelists(struct pglist_data *pgdat, struct zone *zone);
int numa_zonelist_order_handler(struct ctl_table *table, int write, void *buffer,
				size_t *length, loff_t *ppos);
/* The count is signed, so one call can express a decrease as well as an increase. */
void adjust_managed_page_count(struct page *page, long count);
void set_zone_contiguous(struct zone *zone);
void clear_zone_contiguous(struct zone *zone);
struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
				     struct zone *zone);
void page_alloc_init_late(void);
int mm_sysfs_init(void);
void mminit_verify_zonelist(void);
void mminit_verify_pageflags_layout(void);

/* Boot-option handlers (also reached by tests). */
int cmdline_parse_kernelcore(char *p);
int cmdline_parse_movablecore(char *p);
int setup_numa_zonelist_order(char *s);

/* x86 zone limits and the DMA reserve. */
void zone_sizes_init(void);
void memblock_find_dma_reserve(void);

/* Sparse model: one call per run of present sections of one boot node. */
typedef void (*sparse_run_fn)(void *data, unsigned long pnum_begin, unsigned long pnum_end,
			      unsigned long count, int nid);
void alloc_usemap_and_memmap(sparse_run_fn alloc_func, void *data);

/*
 * Boot-memory allocation calls (zeroed, direct-map addresses); they belong
 * with bootmem.h's helpers and are declared here until it carries them.
 */
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
/* Size, alignment and goal share one type throughout this family, so a wrong order goes unnoticed
   by the compiler. */
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size,
				   unsigned long align, unsigned long goal);
void *__alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
			   unsigned long goal);
void *__alloc_bootmem_node_high(struct pglist_data *pgdat, unsigned long size,
				unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size,
			       unsigned long align, unsigned long goal);
void free_bootmem(unsigned long addr, unsigned long size);
/* Takes an integer physical address, while the allocation calls above return direct-map pointers;
   convert such a pointer before passing it. */
void free_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size);
void free_bootmem_late(unsigned long addr, unsigned long size);

/* Boot memory release. */
unsigned long free_all_bootmem(void);
void reset_node_managed_pages(struct pglist_data *pgdat);
void reset_all_zones_managed_pages(void);
}

/* The prefix and fmt arguments must be string literals, because they are pasted into the format at
   compile time. The level expression may be evaluated twice, and the remaining arguments are not
   evaluated when the message is suppressed, so none should have side effects. With mminit_loglevel
   at 2, MMINIT_VERIFY (1) passes the test and goes out at KERN_DEBUG, while MMINIT_TRACE (2) is
   dropped. The ## removes the comma when no arguments follow fmt, and the do/while wrapper keeps
   the macro one statement inside an unbraced if/else. */
#define mminit_dprintk(level, prefix, fmt, ...)                                          \
	do {                                                                             \
		if ((int)(level) < mminit_loglevel) {                                    \
			if ((level) <= MMINIT_WARNING)                                   \
				printk(KERN_WARNING "mminit::" prefix " " fmt, ##__VA_ARGS__); \
			else                                                             \
				printk(KERN_DEBUG "mminit::" prefix " " fmt, ##__VA_ARGS__); \
		}                                                                        \
	} while (0)
