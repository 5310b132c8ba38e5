/* What the system-sleep files share: test levels, the sysfs root, the notifier chain. */
#pragma once
#include <varno/suspend.h>
#include <varno/kobject.h>

/* Where a test transition stops: the step of that name, then wait and undo. */
enum {
	TEST_NONE,
	TEST_CORE,
	TEST_CPUS,
	TEST_PLATFORM,
	TEST_DEVICES,
	TEST_FREEZER,
	__TEST_AFTER_LAST,
};
#define TEST_FIRST TEST_NONE
#define TEST_MAX (__TEST_AFTER_LAST - 1)

extern int pm_test_level;
extern const char *const pm_tests[__TEST_AFTER_LAST];
extern struct kobject *power_kobj;
extern const char *pm_labels[];
extern const char *pm_states[PM_SUSPEND_MAX];
extern unsigned int pm_test_delay;

int __pm_notifier_call_chain(unsigned long val, int nr_to_call, int *nr_calls);
int pm_notifier_call_chain(unsigned long val);
/* Whether a test stop at @level applies (after waiting pm_test_delay seconds). */
bool suspend_test(int level);
void pm_states_init(void);
/* The suspend state a "state" write names, PM_SUSPEND_MAX for "disk", PM_SUSPEND_ON for none. */
suspend_state_t decode_state(const char *buf, size_t n);

/* ---- hibernation ---- */
#include <varno/list.h>
#include <varno/types.h>
#include <varno/ktime.h>
#include <varno/gfp.h>
#include <varno/mm_types.h>
#include <varno/mmzone.h>
#include <varno/fs.h>
#include <varno/blk_types.h>

struct swsusp_info {
	char uts[390]; /* the architecture record in its first bytes, the rest zero */
	u16 pad;
	u32 version_code;
	u32 pad2;
	unsigned long num_physpages;
	int cpus;
	u32 pad3;
	unsigned long image_pages;
	unsigned long pages;
	unsigned long size;
} __attribute__((aligned(4096)));
static_assert(__builtin_offsetof(struct swsusp_info, version_code) == 392, "image header layout");
static_assert(__builtin_offsetof(struct swsusp_info, num_physpages) == 400, "image header layout");
static_assert(__builtin_offsetof(struct swsusp_info, image_pages) == 416, "image header layout");
static_assert(__builtin_offsetof(struct swsusp_info, size) == 432, "image header layout");
static_assert(sizeof(struct swsusp_info) == 4096, "image header is one page");

/* Bits of one frame each, in page-sized leaves under a radix tree per memory range. */
#define BM_END_OF_MAP (~0UL)
#define BM_BITS_PER_BLOCK (PAGE_SIZE * 8)
#define BM_BLOCK_SHIFT (PAGE_SHIFT + 3)
#define BM_BLOCK_MASK ((1UL << BM_BLOCK_SHIFT) - 1)
#define BM_ENTRIES_PER_LEVEL (PAGE_SIZE / sizeof(unsigned long))
#define BM_RTREE_LEVEL_SHIFT (PAGE_SHIFT - 3)
#define BM_RTREE_LEVEL_MASK ((1UL << BM_RTREE_LEVEL_SHIFT) - 1)
#define LINKED_PAGE_DATA_SIZE (PAGE_SIZE - sizeof(void *))

struct rtree_node {
	struct list_head list;
	unsigned long *data;
};

struct mem_zone_bm_rtree {
	struct list_head list;
	struct list_head nodes;
	struct list_head leaves;
	unsigned long start_pfn;
	unsigned long end_pfn;
	struct rtree_node *rtree;
	int levels;
	unsigned int blocks;
};

struct bm_position {
	struct mem_zone_bm_rtree *zone;
	struct rtree_node *node;
	unsigned long node_pfn;
	int node_bit;
};

struct linked_page;

struct memory_bitmap {
	struct list_head zones;
	struct linked_page *p_list;
	struct bm_position cur;
};

/* A range of frames one tree covers, end exclusive. */
struct mem_extent {
	struct list_head hook;
	unsigned long start;
	unsigned long end;
};

#define PG_ANY 0
#define PG_SAFE 1
/* Freeing a bitmap: its pages lose their free marks too (else the marks stay for a restore). */
#define PG_UNSAFE_CLEAR 1
#define PG_UNSAFE_KEEP 0

int memory_bm_create(struct memory_bitmap *bm, gfp_t gfp_mask, int safe_needed);
/* The same over a sorted list of extents instead of the populated zones. */
int memory_bm_create_extents(struct memory_bitmap *bm, gfp_t gfp_mask, int safe_needed, struct list_head *extents);
void memory_bm_free(struct memory_bitmap *bm, int clear_nosave_free);
void memory_bm_set_bit(struct memory_bitmap *bm, unsigned long pfn);
void memory_bm_clear_bit(struct memory_bitmap *bm, unsigned long pfn);
int memory_bm_test_bit(struct memory_bitmap *bm, unsigned long pfn);
bool memory_bm_pfn_present(struct memory_bitmap *bm, unsigned long pfn);
int mem_bm_set_bit_check(struct memory_bitmap *bm, unsigned long pfn);
void memory_bm_position_reset(struct memory_bitmap *bm);
unsigned long memory_bm_next_pfn(struct memory_bitmap *bm);
void memory_bm_clear_current(struct memory_bitmap *bm);
void duplicate_memory_bitmap(struct memory_bitmap *dst, struct memory_bitmap *src);
unsigned int snapshot_additional_pages(struct zone *zone);

/* The image stream: a page at a time for the writer and from the loader. */
struct snapshot_handle {
	unsigned int cur; /* pages handed out or taken so far */
	void *buffer;	  /* where the current page is */
	int sync_read;	  /* finish the previous transfer before writing the next page */
};
#define data_of(handle) ((handle).buffer)

extern unsigned long image_size;
extern unsigned long reserved_size;
extern bool hibernate_restore_protection;
extern int in_suspend;
extern dev_t swsusp_resume_device;
extern sector_t swsusp_resume_block;
extern bool freezer_test_done;
extern int hibernation_mode;
extern struct pbe *restore_pblist;
extern unsigned int nr_copy_pages;
extern unsigned int nr_meta_pages;

int create_basic_memory_bitmaps(void);
void free_basic_memory_bitmaps(void);
int hibernate_preallocate_memory(void);
void swsusp_free(void);
int snapshot_read_next(struct snapshot_handle *handle);
int snapshot_write_next(struct snapshot_handle *handle);
void snapshot_write_finalize(struct snapshot_handle *handle);
int snapshot_image_loaded(struct snapshot_handle *handle);
unsigned long snapshot_get_image_size(void);
void clear_free_pages(void);
void enable_restore_image_protection(void);
bool swsusp_page_is_free(struct page *page);

/* Hibernation control and its storage. */
int hibernation_snapshot(int platform_mode);
int hibernation_restore(int platform_mode);
int hibernation_platform_enter(void);
int load_image_and_restore(void);
int software_resume(void);
void swsusp_show_speed(ktime_t start, ktime_t stop, unsigned int nr_pages, const char *msg);
bool hibernation_test(int level);

#define SF_PLATFORM_MODE 1
#define SF_NOCOMPRESS_MODE 2
#define SF_CRC32_MODE 4

extern atomic_t snapshot_device_available;
extern bool snapshot_test;

int swsusp_write(unsigned int flags);
int swsusp_check(void);
int swsusp_read(unsigned int *flags_p);
void swsusp_close(fmode_t mode);
int swsusp_unmark(void);
int swsusp_swap_in_use(void);
/* Gives back the swap pages of the image this kernel wrote. */
void swsusp_free_image_swap(void);
sector_t alloc_swapdev_block(int swap);
void free_all_swap_pages(int swap);
