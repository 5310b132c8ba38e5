/*
 * Backing devices: registration, writeback contexts, their counters and
 * congestion, and the association of inodes with contexts.
 *
 * mm/backing-dev.cpp (devices, contexts, congestion, control-group
 * contexts) and fs/fs-writeback_cgroup.cpp (inode contexts, switching,
 * foreign-inode detection).
 */
#pragma once
#include <varno/backing-dev-defs.h>
#include <varno/blkdev.h>
#include <varno/fs.h>
#include <varno/sched.h>
#include <varno/bitops.h>
#include <varno/printk.h>

struct writeback_control;
struct wb_writeback_work;
struct pglist_data;

extern "C" {
extern struct backing_dev_info noop_backing_dev_info;
extern spinlock_t bdi_lock;		/* softirqs disabled; also guards the ratios */
extern struct list_head bdi_list;	/* registered devices; readers use RCU */
extern struct workqueue_struct *bdi_wq;	/* "writeback": every context's flusher */

/* Devices. */
int bdi_init(struct backing_dev_info *bdi);
__printf(3, 4) int bdi_register(struct backing_dev_info *bdi, struct device *parent,
				const char *fmt, ...);
int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev);
/* Registers bdi under owner's device number and holds owner until bdi_unregister. */
int bdi_register_owner(struct backing_dev_info *bdi, struct device *owner);
int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name);
void bdi_unregister(struct backing_dev_info *bdi);
void bdi_exit(struct backing_dev_info *bdi);
void bdi_destroy(struct backing_dev_info *bdi);

/* Contexts (internal to writeback). */
int wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi, int blkcg_id, gfp_t gfp);
void wb_exit(struct bdi_writeback *wb);
void wb_shutdown(struct bdi_writeback *wb);
void wb_wakeup_delayed(struct bdi_writeback *wb);

/* Congestion. sync: BLK_RW_ASYNC or BLK_RW_SYNC. */
enum {
	BLK_RW_ASYNC = 0,
	BLK_RW_SYNC = 1,
};

struct bdi_writeback_congested *wb_congested_get_create(struct backing_dev_info *bdi,
							 int blkcg_id, gfp_t gfp);
void wb_congested_put(struct bdi_writeback_congested *congested);
void set_wb_congested(struct bdi_writeback_congested *congested, int sync);
void clear_wb_congested(struct bdi_writeback_congested *congested, int sync);
int inode_congested(struct inode *inode, int cong_bits);
long congestion_wait(int sync, long timeout);
long wait_iff_congested(struct pglist_data *pgdat, int sync, long timeout);

/* Control-group contexts (mm/backing-dev.cpp). */
struct bdi_writeback *wb_get_create(struct backing_dev_info *bdi,
				    struct cgroup_subsys_state *memcg_css, gfp_t gfp);
struct bdi_writeback *wb_get_create_current(struct backing_dev_info *bdi, gfp_t gfp);
struct mem_cgroup;
struct blkcg;
void wb_memcg_offline(struct mem_cgroup *memcg);
void wb_blkcg_offline(struct blkcg *blkcg);

/* Inode contexts (fs/fs-writeback_cgroup.cpp). */
void __inode_attach_wb(struct inode *inode, struct page *page);
struct bdi_writeback *locked_inode_to_wb_and_lock_list(struct inode *inode);
struct bdi_writeback *inode_to_wb_and_lock_list(struct inode *inode);
void inode_switch_wbs(struct inode *inode, int new_wb_id);
void wbc_attach_and_unlock_inode(struct writeback_control *wbc, struct inode *inode);
void wbc_detach_inode(struct writeback_control *wbc);
void wbc_account_io(struct writeback_control *wbc, struct page *page, size_t bytes);
void bdi_split_work_to_wbs(struct backing_dev_info *bdi, struct wb_writeback_work *base_work,
			   bool skip_if_busy);
void cgroup_writeback_umount(void);
bool inode_cgwb_enabled(struct inode *inode);
}

/* The device an inode's pages are stored on. */
extern "C" struct backing_dev_info *inode_to_bdi(struct inode *inode);

/* The body of inode_to_bdi(), for paths that ask it on every read (a forced readahead). */
static __always_inline struct backing_dev_info *__inode_to_bdi(struct inode *inode)
{
	if (!inode)
		return &noop_backing_dev_info;
	/* A block device's pages are written by its disk's flusher. */
	if (__sb_is_blkdev_sb(inode->i_sb)) {
		struct request_queue *q = __I_BDEV(inode)->bd_queue;

		return q ? q->backing_dev_info : &noop_backing_dev_info;
	}
	return inode->i_sb->s_bdi;
}

static inline void inode_attach_wb(struct inode *inode, struct page *page)
{
	if (!__atomic_load_n(&inode->i_wb, __ATOMIC_ACQUIRE))
		__inode_attach_wb(inode, page);
}

/* Only the root context lives as long as its device without a count. */
static inline bool wb_is_root(const struct bdi_writeback *wb) { return wb == &wb->bdi->wb; }

static inline void wb_get(struct bdi_writeback *wb)
{
	if (!wb_is_root(wb))
		percpu_ref_get(&wb->refcnt);
}

static inline void wb_put(struct bdi_writeback *wb)
{
	if (!wb_is_root(wb))
		percpu_ref_put(&wb->refcnt);
}

static inline bool wb_tryget(struct bdi_writeback *wb)
{
	return wb_is_root(wb) || percpu_ref_tryget_live(&wb->refcnt);
}

static inline bool wb_dying(struct bdi_writeback *wb)
{
	return !wb_is_root(wb) && percpu_ref_is_dying(&wb->refcnt);
}

static inline struct bdi_writeback *inode_to_wb(const struct inode *inode) { return inode->i_wb; }

/*
 * Readers of i_wb without i_lock or list_lock: a switch waits an RCU grace
 * period after marking the inode, and holds tree_lock while it moves the
 * counters, so a reader that saw the mark takes tree_lock too.
 */
static inline struct bdi_writeback *unlocked_inode_to_wb_begin(struct inode *inode, bool *lockedp)
{
	rcu_read_lock();
	*lockedp = __atomic_load_n(&inode->i_state, __ATOMIC_ACQUIRE) & I_SWITCHING_WB;
	if (*lockedp)
		spin_lock_irq(&inode->i_mapping->tree_lock);
	return inode_to_wb(inode);
}

static inline void unlocked_inode_to_wb_end(struct inode *inode, bool locked)
{
	if (locked)
		spin_unlock_irq(&inode->i_mapping->tree_lock);
	rcu_read_unlock();
}

/*
 * Context counters: per processor, each processor folding its part into
 * the total once it reaches the batch, which grows with the logarithm of
 * the processor count. A fast read may be off by wb_stat_error().
 */
static inline s32 wb_stat_batch(void)
{
	unsigned int n = nr_cpu_ids ? nr_cpu_ids : 1;
	return 8 * (1 + (31 - __builtin_clz(n)));
}
#define WB_STAT_BATCH (wb_stat_batch())

static inline void __add_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item, s64 amount)
{
	__percpu_counter_add(&wb->stat[item], amount, WB_STAT_BATCH);
}
static inline void __inc_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item) { __add_wb_stat(wb, item, 1); }
static inline void inc_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item) { __inc_wb_stat(wb, item); }
static inline void __dec_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item) { __add_wb_stat(wb, item, -1); }
static inline void dec_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item) { __dec_wb_stat(wb, item); }

/* Fast approximate read, never negative. */
static inline s64 wb_stat(struct bdi_writeback *wb, enum wb_stat_item item)
{
	return percpu_counter_read_positive(&wb->stat[item]);
}

/* Exact sum over the processors, never negative. */
static inline s64 wb_stat_sum(struct bdi_writeback *wb, enum wb_stat_item item)
{
	return percpu_counter_sum_positive(&wb->stat[item]);
}

/* The most a fast read can be off by. */
static inline unsigned long wb_stat_error(struct bdi_writeback *wb)
{
	return (unsigned long)nr_cpu_ids * (unsigned long)WB_STAT_BATCH;
}

static inline bool wb_has_dirty_io(struct bdi_writeback *wb)
{
	return test_bit(WB_has_dirty_io, &wb->state);
}

/* Some context of the device has dirty I/O; tot_write_bandwidth is then positive. */
static inline bool bdi_has_dirty_io(struct backing_dev_info *bdi)
{
	return atomic_long_read(&bdi->tot_write_bandwidth) > 0;
}

/* Congestion of a context, or of a stacked device through its callback. */
static inline int wb_congested(struct bdi_writeback *wb, int cong_bits)
{
	struct backing_dev_info *bdi = wb->bdi;

	if (bdi->congested_fn)
		return bdi->congested_fn(bdi->congested_data, cong_bits);
	return (int)(wb->congested->state & (unsigned long)cong_bits);
}

static inline int inode_read_congested(struct inode *inode)
{
	return inode_congested(inode, 1 << WB_sync_congested);
}
static inline int inode_write_congested(struct inode *inode)
{
	return inode_congested(inode, 1 << WB_async_congested);
}
static inline int bdi_congested(struct backing_dev_info *bdi, int cong_bits)
{
	return wb_congested(&bdi->wb, cong_bits);
}
static inline int bdi_read_congested(struct backing_dev_info *bdi)
{
	return bdi_congested(bdi, 1 << WB_sync_congested);
}
static inline int bdi_write_congested(struct backing_dev_info *bdi)
{
	return bdi_congested(bdi, 1 << WB_async_congested);
}

/* Capability tests of a device and of the device of a mapping. */
static inline bool bdi_cap_stable_pages_required(struct backing_dev_info *bdi)
{
	return bdi->capabilities & BDI_CAP_NEEDS_STABLE_PAGES;
}
static inline bool bdi_cap_writeback_dirty(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NEVER_WRITES_BACK);
}
static inline bool bdi_cap_account_dirty(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_DIRTY_ACCOUNTING);
}
static inline bool bdi_cap_account_writeback(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & (BDI_CAP_NO_WRITEBACK_ACCOUNTING | BDI_CAP_NEVER_WRITES_BACK));
}
static inline bool mapping_cap_writeback_dirty(struct address_space *mapping)
{
	return bdi_cap_writeback_dirty(inode_to_bdi(mapping->host));
}
static inline bool mapping_cap_account_dirty(struct address_space *mapping)
{
	return bdi_cap_account_dirty(inode_to_bdi(mapping->host));
}
