/*
 * Writeback of dirty page cache: the parameter block of one writeback pass,
 * the dirty-throttling domains and their limits, the vm sysctls of dirty
 * memory, and the entry points of the per-device flushers.
 */
#pragma once
#include <varno/types.h>
#include <varno/blk_types.h>
#include <varno/flex_proportions.h>
#include <varno/gfp.h>
#include <varno/jiffies.h>
#include <varno/mm_types.h>
#include <varno/spinlock.h>
#include <varno/timer_types.h>

struct address_space;
struct backing_dev_info;
struct bdi_writeback;
struct ctl_table;
struct inode;
struct page;
struct pglist_data;
struct super_block;

enum writeback_sync_modes {
	WB_SYNC_NONE, /* start I/O, skip pages already under writeback */
	WB_SYNC_ALL,  /* data integrity: wait for pages under writeback, write them again */
};

/* Why a flusher pass was started; the trace events print the names. */
enum wb_reason {
	WB_REASON_BACKGROUND,
	WB_REASON_TRY_TO_FREE_PAGES,
	WB_REASON_SYNC,
	WB_REASON_PERIODIC,
	WB_REASON_LAPTOP_TIMER,
	WB_REASON_FREE_MORE_MEM,
	WB_REASON_FS_FREE_SPACE,
	WB_REASON_FORKER_THREAD,
	WB_REASON_MAX,
};

/* One writeback pass; built zeroed on the caller's stack. */
struct writeback_control {
	long nr_to_write;   /* pages still allowed; each page written takes one */
	long pages_skipped; /* pages found but not written */
	loff_t range_start; /* first byte */
	loff_t range_end;   /* last byte, inclusive; LLONG_MAX = to the end */
	enum writeback_sync_modes sync_mode;

	unsigned for_kupdate : 1;       /* periodic, age-based flush */
	unsigned for_background : 1;    /* over the background threshold */
	unsigned tagged_writepages : 1; /* walk only pages tagged TOWRITE at the start */
	unsigned for_reclaim : 1;       /* page reclaim */
	unsigned range_cyclic : 1;      /* start at writeback_index, wrap once */
	unsigned for_sync : 1;          /* part of a sync */

	/* Foreign-inode detection of control-group writeback. */
	struct bdi_writeback *wb;
	struct inode *inode;
	int wb_id;
	int wb_lcand_id;
	int wb_tcand_id;
	size_t wb_bytes;
	size_t wb_lcand_bytes;
	size_t wb_tcand_bytes;
};

/* A data-integrity pass writes synchronously and lets the scheduler not idle after each write. */
static inline int wbc_to_write_flags(const struct writeback_control *wbc)
{
	return wbc->sync_mode == WB_SYNC_ALL ? (int)(REQ_SYNC | REQ_NOIDLE) : 0;
}

/* A dirty-throttling domain: the whole system, or a memory cgroup. */
struct wb_domain {
	spinlock_t lock; /* dirty_limit and dirty_limit_tstamp */
	struct fprop_global completions;
	struct timer_list period_timer; /* ages completions */
	unsigned long period_time;      /* end of this period, 0 while the timer idles */
	unsigned long dirty_limit_tstamp;
	unsigned long dirty_limit; /* hard limit: follows thresh up at once, down slowly */
};

/* One throttling computation for a context in one domain; built on the stack. */
struct dirty_throttle_control {
	struct wb_domain *dom;
	struct dirty_throttle_control *gdtc; /* the global control, for a memory-cgroup one */
	struct bdi_writeback *wb;
	struct fprop_local_percpu *wb_completions;

	unsigned long avail; /* dirtyable memory */
	unsigned long dirty;
	unsigned long thresh;
	unsigned long bg_thresh;

	unsigned long wb_dirty;
	unsigned long wb_thresh;
	unsigned long wb_bg_thresh;

	unsigned long pos_ratio; /* 10 fraction bits */
};

/* Fraction bits of the position ratio and of rate scaling. */
#define RATELIMIT_CALC_SHIFT 10

typedef int (*writepage_t)(struct page *page, struct writeback_control *wbc, void *data);

#ifdef __cplusplus
extern "C" {
#endif

/* ---- vm sysctls of dirty memory ---- */
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval; /* centiseconds */
extern unsigned int dirty_expire_interval;    /* centiseconds */
extern unsigned int dirtytime_expire_interval; /* seconds */
extern int laptop_mode;                        /* ticks */
extern int block_dump;
extern long ratelimit_pages;
extern unsigned int bdi_min_ratio;
extern struct wb_domain global_wb_domain;

/*
 * A centisecond setting as ticks, rounded up. The millisecond count of a
 * setting past INT_MAX / 10 would not fit the conversion (it would wrap to
 * a short time): such settings, and negative ones written as unsigned,
 * mean as long as the clock can wait.
 */
static inline unsigned long centisecs_to_jiffies(unsigned int cs)
{
	return cs > 0x7fffffffU / 10 ? MAX_JIFFY_OFFSET : msecs_to_jiffies(cs * 10);
}

int dirty_background_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_background_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos);
int dirtytime_interval_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* The handler of the retired "nr_pdflush_threads" row. */
int pdflush_proc_obsolete(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* ---- one mapping's writeback ---- */
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
		      void *data);
int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
int write_one_page(struct page *page, int wait);
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end);
int mapping_tagged(struct address_space *mapping, int tag);
void wait_for_stable_page(struct page *page);
void sb_mark_inode_writeback(struct inode *inode);
void sb_clear_inode_writeback(struct inode *inode);

/* ---- dirty limits and throttling ---- */
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
bool node_dirty_ok(struct pglist_data *pgdat);
int wb_domain_init(struct wb_domain *dom, gfp_t gfp);
void wb_domain_exit(struct wb_domain *dom);
void wb_domain_writeout_inc(struct wb_domain *dom, struct fprop_local_percpu *completions,
			    unsigned int max_prop_frac);
void wb_writeout_inc(struct bdi_writeback *wb);
unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh);
int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);
bool wb_over_bg_thresh(struct bdi_writeback *wb);
void writeback_set_ratelimit(void);
void page_writeback_init(void);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
/* Pages dirtied by exited tasks and not yet charged to a writer, per processor. */
void dirty_throttle_leaks_add(int nr);

/* ---- laptop mode ---- */
void laptop_io_completion(struct backing_dev_info *info);
void laptop_sync_completion(void);
void laptop_mode_timer_fn(unsigned long data);

/* ---- position ratio and bandwidth estimates ---- */
void wb_position_ratio(struct dirty_throttle_control *dtc);
void wb_update_bandwidth(struct bdi_writeback *wb, unsigned long start_time);
void __wb_update_bandwidth(struct dirty_throttle_control *gdtc, struct dirty_throttle_control *mdtc,
			   unsigned long start_time, bool update_ratelimit);
void domain_update_bandwidth(struct dirty_throttle_control *dtc, unsigned long now);
void wb_update_dirty_ratelimit(struct dirty_throttle_control *dtc, unsigned long dirtied, unsigned long elapsed);

/* ---- the flushers (fs/fs-writeback) ---- */
void wb_start_writeback(struct bdi_writeback *wb, long nr_pages, bool range_cyclic, enum wb_reason reason);
void wb_start_background_writeback(struct bdi_writeback *wb);
void wakeup_flusher_threads(long nr_pages, enum wb_reason reason);
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
bool try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
bool try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);

#ifdef __cplusplus
}
#endif

/*
 * ---- flusher work items (fs/fs-writeback.cpp) ----
 * A queued request to a context's flusher. A super-block request split over
 * the contexts of a device (bdi_split_work_to_wbs) shares one completion.
 */
struct wb_completion {
	atomic_t cnt; /* 1 for the waiter, plus one per queued item not yet done */
};
#define DEFINE_WB_COMPLETION_ONSTACK(cmpl) struct wb_completion cmpl = { .cnt = { 1 } }

struct wb_writeback_work {
	long nr_pages;                  /* pages still to write; the pass ends at 0 or below */
	struct super_block *sb;         /* only this super block's inodes, or all */
	unsigned long *older_than_this; /* cutoff for selecting from b_dirty, set by the pass */
	enum writeback_sync_modes sync_mode;
	unsigned int tagged_writepages : 1;
	unsigned int for_kupdate : 1;   /* periodic flush of expired inodes */
	unsigned int range_cyclic : 1;
	unsigned int for_background : 1;
	unsigned int for_sync : 1;      /* all timestamp-only inodes; pages waited for afterwards */
	unsigned int auto_free : 1;     /* allocated by the queueing entry, freed when done */
	enum wb_reason reason;
	struct list_head list;          /* in the context's work_list */
	struct wb_completion *done;
};

#ifdef __cplusplus
extern "C" {
#endif
struct work_struct;
struct writeback_control;
/* The flusher's work function (the context's dwork). */
void wb_workfn(struct work_struct *work);
/* Queues an item; a context no longer registered finishes it at once. */
void wb_queue_work(struct bdi_writeback *wb, struct wb_writeback_work *work);
/* A context's share of a device-wide page count, by write bandwidth. */
long wb_split_bdi_pages(struct bdi_writeback *wb, long nr_pages);
int sync_inode(struct inode *inode, struct writeback_control *wbc);
int sync_inode_metadata(struct inode *inode, int wait);
#ifdef __cplusplus
}
#endif
