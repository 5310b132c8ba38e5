/*
 * Backing devices and their writeback contexts: the types.
 *
 * A backing_dev_info stands for whatever stores a mapping's pages. Each has
 * a root writeback context (bdi_writeback) and, with control-group
 * writeback, one context per memory cgroup that dirties pages on it.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/timer_types.h>
#include <varno/radix-tree.h>
#include <varno/rbtree.h>
#include <varno/percpu_counter.h>
#include <varno/percpu-refcount.h>
#include <varno/flex_proportions.h>
#include <varno/rcupdate.h>

struct page;
struct device;
struct dentry;
struct cgroup_subsys_state;

/* Bits of bdi_writeback.state. */
enum wb_state {
	WB_registered = 0,		/* accepts flusher work */
	WB_writeback_running = 1,
	WB_has_dirty_io = 2,		/* some inode list is not empty */
};

/* Bits of bdi_writeback_congested.state. */
enum wb_congested_state {
	WB_async_congested = 0,
	WB_sync_congested = 1,
};

typedef int(congested_fn_t)(void *data, int bits);

/* The per-context counters, in pages. */
enum wb_stat_item {
	WB_RECLAIMABLE = 0,
	WB_WRITEBACK = 1,
	WB_DIRTIED = 2,
	WB_WRITTEN = 3,
	NR_WB_STAT_ITEMS
};

/* The capabilities word of a backing device. */
#define BDI_CAP_NO_DIRTY_ACCOUNTING	0x00000001
#define BDI_CAP_NEVER_WRITES_BACK	0x00000002
#define BDI_CAP_NO_WRITEBACK_ACCOUNTING	0x00000004
#define BDI_CAP_NEEDS_STABLE_PAGES	0x00000008
#define BDI_CAP_STRICT_DIRTY_LIMIT	0x00000010
#define BDI_CAP_PER_CGROUP_WRITEBACK	0x00000020
#define BDI_CAP_NO_ACCT_AND_WRITEBACK \
	(BDI_CAP_NO_DIRTY_ACCOUNTING | BDI_CAP_NEVER_WRITES_BACK | BDI_CAP_NO_WRITEBACK_ACCOUNTING)

/*
 * Congestion of the contexts of one io cgroup on one device. The root
 * context's record (io cgroup id 1) lives as long as the device.
 */
struct bdi_writeback_congested {
	unsigned long state;		/* WB_async_congested, WB_sync_congested */
	atomic_t refcnt;		/* contexts using it; guarded with cgwb_lock */
	struct backing_dev_info *bdi;	/* cleared when the device unlinks the record */
	int blkcg_id;
	struct rb_node rb_node;		/* in bdi->cgwb_congested_tree */
};

/* One writeback context: inode lists, flusher work, counters, estimates. */
struct bdi_writeback {
	struct backing_dev_info *bdi;

	unsigned long state;		/* bits of wb_state */
	unsigned long last_old_flush;	/* ticks of the last periodic flush */

	struct list_head b_dirty;	/* dirty inodes, newest first */
	struct list_head b_io;		/* inodes picked for this pass */
	struct list_head b_more_io;	/* inodes left for a later pass */
	struct list_head b_dirty_time;	/* inodes with only dirty timestamps */
	spinlock_t list_lock;		/* guards the four lists and the estimates */

	struct percpu_counter stat[NR_WB_STAT_ITEMS];

	struct bdi_writeback_congested *congested;

	/* Bandwidth and rate estimates, in pages and pages per second. */
	unsigned long bw_time_stamp;
	unsigned long dirtied_stamp;
	unsigned long written_stamp;
	unsigned long write_bandwidth;
	unsigned long avg_write_bandwidth;
	unsigned long dirty_ratelimit;
	unsigned long balanced_dirty_ratelimit;

	struct fprop_local_percpu completions;
	int dirty_exceeded;

	spinlock_t work_lock;		/* guards work_list and queueing of dwork */
	struct list_head work_list;
	struct delayed_work dwork;	/* the flusher: wb_workfn */

	struct list_head bdi_node;	/* in bdi->wb_list */

	/* Control-group contexts only (the root context has no count). */
	struct percpu_ref refcnt;
	struct fprop_local_percpu memcg_completions;
	struct cgroup_subsys_state *memcg_css;
	struct cgroup_subsys_state *blkcg_css;
	struct list_head memcg_node;	/* in the memory cgroup's list of contexts */
	struct list_head blkcg_node;	/* in the io cgroup's list of contexts */
	union {
		struct work_struct release_work;
		struct rcu_head rcu;
	};
};

struct backing_dev_info {
	struct list_head bdi_list;	/* in the global bdi_list (RCU) */
	unsigned long ra_pages;		/* readahead window, pages */
	unsigned int capabilities;	/* BDI_CAP_* */
	congested_fn_t *congested_fn;	/* stacked devices ask their members */
	void *congested_data;

	const char *name;

	unsigned int min_ratio;
	unsigned int max_ratio, max_prop_frac;

	atomic_long_t tot_write_bandwidth;

	struct bdi_writeback wb;	/* the root context */
	struct list_head wb_list;	/* every context, root first (RCU) */
	struct radix_tree_root cgwb_tree;		/* contexts by memory-cgroup id */
	struct rb_root cgwb_congested_tree;		/* congestion records by io-cgroup id */
	atomic_t usage_cnt;		/* 1 + the cgroup contexts not yet released */

	wait_queue_head_t wb_waitq;

	struct device *dev;
	struct device *owner;

	struct timer_list laptop_mode_wb_timer;

	struct dentry *debug_dir;
	struct dentry *debug_stats;
};
