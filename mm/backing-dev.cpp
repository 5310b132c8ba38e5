/*
 * Backing devices: their registration and teardown, the root writeback
 * context and the records of congestion shared by the contexts of one io
 * cgroup, the "writeback" work queue, the per-device files, and waiting
 * for congestion to ease. Control-group contexts: backing-dev_cgwb.cpp.
 */
#include <varno/blkdev.h>
#include <varno/backing-dev.h>
#include <varno/writeback.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/kstrtox.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/jiffies.h>
#include <varno/mmzone.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/sched.h>
#include <varno/wait.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/err.h>
#include <varno/lockdep.h>
#include "backing-dev_internal.h"
#include "memcontrol_internal.h"
#include "page_alloc_internal.h"
#include <varno/trace_events_writeback.h>

DEFINE_TRACE(writeback_bdi_register);
DEFINE_TRACE(writeback_congestion_wait);
DEFINE_TRACE(writeback_wait_iff_congested);

struct backing_dev_info noop_backing_dev_info = {
	.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
	.name = "noop",
};
EXPORT_SYMBOL_GPL(noop_backing_dev_info);

DEFINE_SPINLOCK(bdi_lock);
LIST_HEAD(bdi_list);
struct workqueue_struct *bdi_wq;
DEFINE_SPINLOCK(cgwb_lock);
DECLARE_WAIT_QUEUE_HEAD(cgwb_release_wait);
struct dentry *bdi_debug_root;
atomic_t nr_wb_congested[2];

namespace {
constinit wait_queue_head_t congestion_wqh[2] = {
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1]),
};
atomic_long_t bdi_seq;

/* ---- per-device files ---- */

struct backing_dev_info *dev_to_bdi(struct device *dev)
{
	return static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
}

ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)(dev_to_bdi(dev)->ra_pages << (PAGE_SHIFT - 10)));
}

ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	unsigned long kb;
	int ret = kstrtoul(buf, 10, &kb);
	if (ret < 0)
		return ret;
	dev_to_bdi(dev)->ra_pages = kb >> (PAGE_SHIFT - 10);
	return (ssize_t)count;
}

ssize_t min_ratio_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)dev_to_bdi(dev)->min_ratio);
}

ssize_t min_ratio_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	unsigned int ratio;
	int ret = kstrtouint(buf, 10, &ratio);
	if (ret < 0)
		return ret;
	ret = bdi_set_min_ratio(dev_to_bdi(dev), ratio);
	return ret ? ret : (ssize_t)count;
}

ssize_t max_ratio_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)dev_to_bdi(dev)->max_ratio);
}

ssize_t max_ratio_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	unsigned int ratio;
	int ret = kstrtouint(buf, 10, &ratio);
	if (ret < 0)
		return ret;
	ret = bdi_set_max_ratio(dev_to_bdi(dev), ratio);
	return ret ? ret : (ssize_t)count;
}

ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return snprintf(buf, PAGE_SIZE - 1, "%d\n", bdi_cap_stable_pages_required(dev_to_bdi(dev)) ? 1 : 0);
}

struct device_attribute dev_attr_read_ahead_kb = __ATTR_RW(read_ahead_kb);
struct device_attribute dev_attr_min_ratio = __ATTR_RW(min_ratio);
struct device_attribute dev_attr_max_ratio = __ATTR_RW(max_ratio);
struct device_attribute dev_attr_stable_pages_required = __ATTR_RO(stable_pages_required);

struct attribute *bdi_dev_attrs[] = {
	&dev_attr_read_ahead_kb.attr,
	&dev_attr_min_ratio.attr,
	&dev_attr_max_ratio.attr,
	&dev_attr_stable_pages_required.attr,
	nullptr,
};

const struct attribute_group bdi_dev_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = bdi_dev_attrs,
	.bin_attrs = nullptr,
};

const struct attribute_group *bdi_dev_groups[] = { &bdi_dev_group, nullptr };

/* /sys/class/bdi: one device per registered backing device. */
constinit struct class_ *bdi_class;

int bdi_debug_stats_show(struct seq_file *m, void *v)
{
	auto *bdi = static_cast<struct backing_dev_info *>(m->private_);
	struct bdi_writeback *wb = &bdi->wb;
	unsigned long background_thresh, dirty_thresh, wb_thresh;
	unsigned long nr_dirty = 0, nr_io = 0, nr_more_io = 0, nr_dirty_time = 0;
	struct inode *inode;

	spin_lock(&wb->list_lock);
	list_for_each_entry(inode, &wb->b_dirty, i_io_list)
		nr_dirty++;
	list_for_each_entry(inode, &wb->b_io, i_io_list)
		nr_io++;
	list_for_each_entry(inode, &wb->b_more_io, i_io_list)
		nr_more_io++;
	list_for_each_entry(inode, &wb->b_dirty_time, i_io_list)
		if (inode->i_state & I_DIRTY_TIME)
			nr_dirty_time++;
	spin_unlock(&wb->list_lock);

	global_dirty_limits(&background_thresh, &dirty_thresh);
	wb_thresh = wb_calc_thresh(wb, dirty_thresh);

#define K(x) ((unsigned long)(x) << (PAGE_SHIFT - 10))
	seq_printf(m,
		   "BdiWriteback:       %10lu kB\n"
		   "BdiReclaimable:     %10lu kB\n"
		   "BdiDirtyThresh:     %10lu kB\n"
		   "DirtyThresh:        %10lu kB\n"
		   "BackgroundThresh:   %10lu kB\n"
		   "BdiDirtied:         %10lu kB\n"
		   "BdiWritten:         %10lu kB\n"
		   "BdiWriteBandwidth:  %10lu kBps\n"
		   "b_dirty:            %10lu\n"
		   "b_io:               %10lu\n"
		   "b_more_io:          %10lu\n"
		   "b_dirty_time:       %10lu\n"
		   "bdi_list:           %10u\n"
		   "state:              %10lx\n",
		   K(wb_stat(wb, WB_WRITEBACK)), K(wb_stat(wb, WB_RECLAIMABLE)), K(wb_thresh), K(dirty_thresh),
		   K(background_thresh), K(wb_stat(wb, WB_DIRTIED)), K(wb_stat(wb, WB_WRITTEN)),
		   K(wb->write_bandwidth), nr_dirty, nr_io, nr_more_io, nr_dirty_time,
		   !list_empty(&bdi->bdi_list) ? 1u : 0u, wb->state);
#undef K
	return 0;
}

int bdi_debug_stats_open(struct inode *inode, struct file *file)
{
	return single_open(file, bdi_debug_stats_show, inode->i_private);
}

constinit const struct file_operations bdi_debug_stats_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = bdi_debug_stats_open,
	.release = single_release,
};

void bdi_debug_register(struct backing_dev_info *bdi, const char *name)
{
	bdi->debug_dir = debugfs_create_dir(name, bdi_debug_root);
	bdi->debug_stats = debugfs_create_file("stats", 0444, bdi->debug_dir, bdi, &bdi_debug_stats_fops);
}

void bdi_debug_unregister(struct backing_dev_info *bdi)
{
	debugfs_remove(bdi->debug_stats);
	debugfs_remove(bdi->debug_dir);
	bdi->debug_stats = nullptr;
	bdi->debug_dir = nullptr;
}

int bdi_class_init(void)
{
	bdi_class = class_create(nullptr, "bdi");
	if (IS_ERR(bdi_class))
		return (int)PTR_ERR(bdi_class);
	bdi_class->dev_groups = bdi_dev_groups;
	bdi_debug_root = debugfs_create_dir("bdi", nullptr);
	return 0;
}
postcore_initcall(bdi_class_init);

int default_bdi_init(void)
{
	bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
	if (!bdi_wq)
		return -ENOMEM;
	return bdi_init(&noop_backing_dev_info);
}
subsys_initcall(default_bdi_init);

/* ---- congestion records ---- */

struct rb_node **congested_slot_locked(struct backing_dev_info *bdi, int blkcg_id, struct rb_node **parentp)
{
	lockdep_assert_held(&cgwb_lock);
	struct rb_node **node = &bdi->cgwb_congested_tree.rb_node;
	struct rb_node *parent = nullptr;

	while (*node) {
		parent = *node;
		auto *c = rb_entry(parent, struct bdi_writeback_congested, rb_node);
		if (blkcg_id < c->blkcg_id)
			node = &parent->rb_left;
		else if (blkcg_id > c->blkcg_id)
			node = &parent->rb_right;
		else
			break;
	}
	*parentp = parent;
	return node;
}
} // namespace

struct bdi_writeback_congested *wb_congested_get_create(struct backing_dev_info *bdi, int blkcg_id, gfp_t gfp)
{
	struct bdi_writeback_congested *new_congested = nullptr, *congested;
	unsigned long flags;

	for (;;) {
		spin_lock_irqsave(&cgwb_lock, flags);
		struct rb_node *parent;
		struct rb_node **node = congested_slot_locked(bdi, blkcg_id, &parent);
		if (*node) {
			congested = rb_entry(*node, struct bdi_writeback_congested, rb_node);
			atomic_inc(&congested->refcnt);
			spin_unlock_irqrestore(&cgwb_lock, flags);
			kfree(new_congested);
			return congested;
		}
		if (new_congested) {
			congested = new_congested;
			rb_link_node(&congested->rb_node, parent, node);
			rb_insert_color(&congested->rb_node, &bdi->cgwb_congested_tree);
			atomic_set(&congested->refcnt, 1);
			spin_unlock_irqrestore(&cgwb_lock, flags);
			return congested;
		}
		spin_unlock_irqrestore(&cgwb_lock, flags);

		new_congested = static_cast<struct bdi_writeback_congested *>(kzalloc(sizeof(*new_congested), gfp));
		if (!new_congested)
			return nullptr;
		atomic_set(&new_congested->refcnt, 0);
		new_congested->bdi = bdi;
		new_congested->blkcg_id = blkcg_id;
	}
}

void wb_congested_put(struct bdi_writeback_congested *congested)
{
	unsigned long flags;

	spin_lock_irqsave(&cgwb_lock, flags);
	if (!atomic_dec_and_test(&congested->refcnt)) {
		spin_unlock_irqrestore(&cgwb_lock, flags);
		return;
	}
	/* A device that went away first unlinked the record already. */
	if (congested->bdi) {
		rb_erase(&congested->rb_node, &congested->bdi->cgwb_congested_tree);
		congested->bdi = nullptr;
	}
	spin_unlock_irqrestore(&cgwb_lock, flags);
	kfree(congested);
}

void set_wb_congested(struct bdi_writeback_congested *congested, int sync)
{
	enum wb_congested_state bit = sync ? WB_sync_congested : WB_async_congested;

	if (!test_and_set_bit(bit, &congested->state))
		atomic_inc(&nr_wb_congested[sync]);
}
EXPORT_SYMBOL(set_wb_congested);

void clear_wb_congested(struct bdi_writeback_congested *congested, int sync)
{
	wait_queue_head_t *wqh = &congestion_wqh[sync];
	enum wb_congested_state bit = sync ? WB_sync_congested : WB_async_congested;

	if (test_and_clear_bit(bit, &congested->state))
		atomic_dec(&nr_wb_congested[sync]);
	smp_mb();
	if (waitqueue_active(wqh))
		wake_up(wqh);
}
EXPORT_SYMBOL(clear_wb_congested);

/* Sleeps until a device of the direction is no longer congested, or for timeout ticks. */
static long congestion_sleep(int sync, long timeout)
{
	wait_queue_head_t *wqh = &congestion_wqh[sync];
	DEFINE_WAIT(wait);

	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	long ret = io_schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	return ret;
}

long congestion_wait(int sync, long timeout)
{
	unsigned long start = jiffies;
	long ret = congestion_sleep(sync, timeout);

	trace_writeback_congestion_wait(jiffies_to_usecs((unsigned long)timeout), jiffies_to_usecs(jiffies - start));
	return ret;
}
EXPORT_SYMBOL(congestion_wait);

long wait_iff_congested(struct pglist_data *pgdat, int sync, long timeout)
{
	unsigned long start = jiffies;
	long ret;

	/* Nothing to wait for; a due reschedule happens by preemption on its own. */
	if (atomic_read(&nr_wb_congested[sync]) == 0 || !test_bit(PGDAT_CONGESTED, &pgdat->flags)) {
		long spent = (long)(jiffies - start);
		ret = timeout > spent ? timeout - spent : 0;
	} else {
		ret = congestion_sleep(sync, timeout);
	}
	trace_writeback_wait_iff_congested(jiffies_to_usecs((unsigned long)timeout),
					   jiffies_to_usecs(jiffies - start));
	return ret;
}
EXPORT_SYMBOL(wait_iff_congested);

int inode_congested(struct inode *inode, int cong_bits)
{
	if (inode && inode_to_wb(inode)) {
		bool locked;
		struct bdi_writeback *wb = unlocked_inode_to_wb_begin(inode, &locked);
		int ret = wb_congested(wb, cong_bits);
		unlocked_inode_to_wb_end(inode, locked);
		return ret ? 1 : 0;
	}
	return wb_congested(&inode_to_bdi(inode)->wb, cong_bits);
}
EXPORT_SYMBOL_GPL(inode_congested);

/* ---- writeback contexts ---- */

int wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi, int blkcg_id, gfp_t gfp)
{
	int err, i;

	memset(wb, 0, sizeof(*wb));
	wb->bdi = bdi;
	wb->last_old_flush = jiffies;
	INIT_LIST_HEAD(&wb->b_dirty);
	INIT_LIST_HEAD(&wb->b_io);
	INIT_LIST_HEAD(&wb->b_more_io);
	INIT_LIST_HEAD(&wb->b_dirty_time);
	spin_lock_init(&wb->list_lock);

	wb->bw_time_stamp = jiffies;
	wb->balanced_dirty_ratelimit = INIT_BW;
	wb->dirty_ratelimit = INIT_BW;
	wb->write_bandwidth = INIT_BW;
	wb->avg_write_bandwidth = INIT_BW;

	spin_lock_init(&wb->work_lock);
	INIT_LIST_HEAD(&wb->work_list);
	INIT_DELAYED_WORK(&wb->dwork, wb_workfn);
	INIT_LIST_HEAD(&wb->bdi_node);
	INIT_LIST_HEAD(&wb->memcg_node);
	INIT_LIST_HEAD(&wb->blkcg_node);

	wb->congested = wb_congested_get_create(bdi, blkcg_id, gfp);
	if (!wb->congested)
		return -ENOMEM;

	err = fprop_local_init_percpu(&wb->completions, gfp);
	if (err)
		goto out_put_cong;

	for (i = 0; i < NR_WB_STAT_ITEMS; i++) {
		err = percpu_counter_init(&wb->stat[i], 0, gfp);
		if (err)
			goto out_destroy_stat;
	}
	return 0;

out_destroy_stat:
	while (i--)
		percpu_counter_destroy(&wb->stat[i]);
	fprop_local_destroy_percpu(&wb->completions);
out_put_cong:
	wb_congested_put(wb->congested);
	wb->congested = nullptr;
	return err;
}

void wb_exit(struct bdi_writeback *wb)
{
	WARN_ON(delayed_work_pending(&wb->dwork));
	for (int i = 0; i < NR_WB_STAT_ITEMS; i++)
		percpu_counter_destroy(&wb->stat[i]);
	fprop_local_destroy_percpu(&wb->completions);
	if (wb->congested) {
		wb_congested_put(wb->congested);
		wb->congested = nullptr;
	}
}

void wb_shutdown(struct bdi_writeback *wb)
{
	spin_lock_bh(&wb->work_lock);
	if (!test_and_clear_bit(WB_registered, &wb->state)) {
		spin_unlock_bh(&wb->work_lock);
		return;
	}
	spin_unlock_bh(&wb->work_lock);

	/* The flusher drains the work of a context that is no longer registered. */
	mod_delayed_work(bdi_wq, &wb->dwork, 0);
	flush_delayed_work(&wb->dwork);
	WARN_ON(!list_empty(&wb->work_list));
}

void wb_wakeup_delayed(struct bdi_writeback *wb)
{
	unsigned long timeout = centisecs_to_jiffies(dirty_writeback_interval);

	spin_lock_bh(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state))
		queue_delayed_work(bdi_wq, &wb->dwork, timeout);
	spin_unlock_bh(&wb->work_lock);
}

/* ---- devices ---- */

int bdi_init(struct backing_dev_info *bdi)
{
	int ret;

	bdi->dev = nullptr;
	bdi->min_ratio = 0;
	bdi->max_ratio = 100;
	bdi->max_prop_frac = FPROP_FRAC_BASE;
	INIT_LIST_HEAD(&bdi->bdi_list);
	INIT_LIST_HEAD(&bdi->wb_list);
	init_waitqueue_head(&bdi->wb_waitq);
	INIT_RADIX_TREE(&bdi->cgwb_tree, GFP_ATOMIC);
	bdi->cgwb_congested_tree = RB_ROOT;
	atomic_set(&bdi->usage_cnt, 1);
	/* Laptop mode's idle timer: the block layer gives it its queue as data. */
	setup_timer(&bdi->laptop_mode_wb_timer, laptop_mode_timer_fn, 0);

	ret = wb_init(&bdi->wb, bdi, 1, GFP_KERNEL);
	if (!ret) {
		/* Devices are set up after the controllers' roots exist. */
		bdi->wb.memcg_css = root_mem_cgroup ? &root_mem_cgroup->css : nullptr;
		bdi->wb.blkcg_css = blkcg_root_css;
	}
	list_add_tail_rcu(&bdi->wb.bdi_node, &bdi->wb_list);
	return ret;
}
EXPORT_SYMBOL(bdi_init);

namespace {
__printf(3, 0) int bdi_register_va(struct backing_dev_info *bdi, struct device *parent, const char *fmt,
				   va_list args)
{
	if (bdi->dev)
		return 0;

	struct device *dev = device_create_vargs(bdi_class, parent, MKDEV(0, 0), bdi, fmt, args);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);

	bdi->dev = dev;
	bdi_debug_register(bdi, dev_name(dev));
	set_bit(WB_registered, &bdi->wb.state);

	spin_lock_bh(&bdi_lock);
	list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
	spin_unlock_bh(&bdi_lock);

	trace_writeback_bdi_register(bdi);
	return 0;
}
} // namespace

int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = bdi_register_va(bdi, parent, fmt, args);
	va_end(args);
	return ret;
}
EXPORT_SYMBOL(bdi_register);

int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev)
{
	return bdi_register(bdi, nullptr, "%u:%u", (unsigned int)(dev >> 20), (unsigned int)(dev & 0xfffff));
}
EXPORT_SYMBOL(bdi_register_dev);

/*
 * The device is named after its owner's number: holding the owner keeps
 * that number from going to a new device while this one is still
 * registered under it.
 */
int bdi_register_owner(struct backing_dev_info *bdi, struct device *owner)
{
	int rc = bdi_register_dev(bdi, owner->devt);

	if (rc)
		return rc;
	/* A second registration changes nothing, the owner's reference included. */
	if (!bdi->owner) {
		bdi->owner = owner;
		get_device(owner);
	}
	return 0;
}
EXPORT_SYMBOL(bdi_register_owner);

int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name)
{
	int err;

	bdi->name = name;
	bdi->capabilities = 0;
	err = bdi_init(bdi);
	if (err)
		return err;

	err = bdi_register(bdi, nullptr, "%.28s-%ld", name, atomic_long_inc_return(&bdi_seq));
	if (err) {
		bdi_destroy(bdi);
		return err;
	}
	return 0;
}
EXPORT_SYMBOL(bdi_setup_and_register);

void bdi_unregister(struct backing_dev_info *bdi)
{
	/* No list walker may still see the device once it is gone from the list. */
	spin_lock_bh(&bdi_lock);
	list_del_rcu(&bdi->bdi_list);
	spin_unlock_bh(&bdi_lock);
	synchronize_rcu_expedited();
	INIT_LIST_HEAD(&bdi->bdi_list);

	/* An idle timer firing after this would flush a device that is gone. */
	del_timer_sync(&bdi->laptop_mode_wb_timer);
	wb_shutdown(&bdi->wb);
	cgwb_bdi_destroy(bdi);

	if (bdi->dev) {
		bdi_debug_unregister(bdi);
		device_unregister(bdi->dev);
		bdi->dev = nullptr;
	}
	if (bdi->owner) {
		put_device(bdi->owner);
		bdi->owner = nullptr;
	}
}

void bdi_exit(struct backing_dev_info *bdi)
{
	WARN_ON_ONCE(bdi->dev);
	wb_exit(&bdi->wb);
}

void bdi_destroy(struct backing_dev_info *bdi)
{
	bdi_unregister(bdi);
	bdi_exit(bdi);
}
EXPORT_SYMBOL(bdi_destroy);

struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
	return __inode_to_bdi(inode);
}
EXPORT_SYMBOL(inode_to_bdi);

/* Obsolete vm.nr_pdflush_threads: reads "0" and says it is going away. */
int pdflush_proc_obsolete(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			  loff_t *ppos)
{
	static bool warned;
	char kbuf[] = "0\n";

	if (*ppos || *lenp < sizeof(kbuf)) {
		*lenp = 0;
		return 0;
	}
	if (copy_to_user(buffer, kbuf, sizeof(kbuf)))
		return -EFAULT;
	if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
		pr_warn("%s exported in /proc is scheduled for removal\n", "nr_pdflush_threads");
	*lenp = 2;
	*ppos += *lenp;
	return 2;
}
