/*
 * Backing devices and writeback contexts: registration and its files,
 * which device an inode uses, batched context counters, congestion and
 * its waits, attaching inodes to contexts, foreign-inode detection and
 * control-group contexts on real memory and io cgroups.
 */
#include <varno/ktest.h>
#include <varno/backing-dev.h>
#include <varno/writeback.h>
#include "ktest_debugfs.h"
#include <varno/device.h>
#include <varno/fs.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/mmzone.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include "ktest_user_page.h"
#include "ktest_threads.h"
#include "ktest_child.h"
#include "ktest_sysfs_files.h"
#include "../../mm/backing-dev_internal.h"
#include "../../fs/internal.h"
#include "../../kernel/cgroup/cgroup-internal.h"
#include "../../mm/memcontrol_internal.h"
#include <varno/cgroup.h>
#include <varno/kernfs.h>
#include <varno/memcontrol.h>
#include <varno/blk-cgroup.h>
#include <varno/mount.h>
#include <varno/file.h>
#include <varno/rw.h>
#include <varno/err.h>
#include <varno/delay.h>
#include <varno/page_counter.h>
#include <varno/pagemap.h>

namespace {

/* A device of the test's own, set up and registered, torn down at scope end. */
struct TestBdi {
	struct backing_dev_info bdi {};
	int err;
	explicit TestBdi(const char *name, unsigned int caps = 0)
	{
		err = bdi_setup_and_register(&bdi, name);
		bdi.capabilities = caps;
	}
	~TestBdi()
	{
		if (!err)
			bdi_destroy(&bdi);
	}
};

/* An inode and super block of no file system: enough for the device and context rules. */
struct FakeInode {
	struct super_block *sb;
	struct inode *inode;
	explicit FakeInode(struct backing_dev_info *bdi)
	{
		sb = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_KERNEL));
		inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
		if (sb && inode) {
			sb->s_bdi = bdi;
			inode->i_sb = sb;
			spin_lock_init(&inode->i_lock);
			INIT_LIST_HEAD(&inode->i_io_list);
		}
	}
	~FakeInode()
	{
		if (inode)
			inode_detach_wb(inode);
		kfree(inode);
		kfree(sb);
	}
	bool ok() const { return sb && inode; }
};

bool on_bdi_list(struct backing_dev_info *bdi)
{
	bool found = false;
	struct backing_dev_info *pos;

	rcu_read_lock();
	list_for_each_entry_rcu(pos, &bdi_list, bdi_list)
		if (pos == bdi)
			found = true;
	rcu_read_unlock();
	return found;
}

/* Whether debugfs has bdi/<name>/<file> (file NULL: the directory). */
bool debugfs_bdi_has(const char *name, const char *file = nullptr)
{
	char rel[128];

	snprintf(rel, sizeof(rel), "bdi/%s%s%s", name, file ? "/" : "", file ? file : "");
	return ktest_debugfs::exists(rel);
}

/*
 * Registration names the device, lists it and makes its debugfs entry;
 * teardown undoes all three, and lets go of the owner a disk's device
 * registers with.
 */
void register_and_unregister(struct ktest *t)
{
	const char *long_name = "abcdefghijklmnopqrstuvwxyz0123456789ABCD"; /* 40 characters */
	char name[64];
	{
		TestBdi a(long_name);
		KTEST_ASSERT(t, a.err == 0);
		KTEST_ASSERT(t, a.bdi.dev);
		const char *got = dev_name(a.bdi.dev);
		/* The first 28 characters, a dash and the sequence number. */
		KTEST_EXPECT(t, !strncmp(got, long_name, 28) && got[28] == '-' && got[29] >= '1' && got[29] <= '9');
		KTEST_EXPECT_EQ(t, strlen(long_name), 40);
		strscpy(name, got, sizeof(name));

		KTEST_EXPECT(t, on_bdi_list(&a.bdi));
		KTEST_EXPECT(t, test_bit(WB_registered, &a.bdi.wb.state));
		KTEST_EXPECT(t, debugfs_bdi_has(name, "stats"));
		KTEST_EXPECT(t, a.bdi.min_ratio == 0 && a.bdi.max_ratio == 100 && a.bdi.max_prop_frac == 1024);
		KTEST_EXPECT(t, a.bdi.wb_list.next == &a.bdi.wb.bdi_node);

		/* A second registration is a no-op returning 0. */
		struct device *dev = a.bdi.dev;
		KTEST_EXPECT_EQ(t, bdi_register(&a.bdi, nullptr, "other"), 0);
		KTEST_EXPECT(t, a.bdi.dev == dev);
		KTEST_EXPECT(t, !debugfs_bdi_has("other"));

		/* Two devices of one name get different numbers. */
		TestBdi b(long_name);
		KTEST_ASSERT(t, b.err == 0);
		KTEST_EXPECT(t, strcmp(dev_name(b.bdi.dev), name) != 0);
	}
	KTEST_EXPECT(t, !debugfs_bdi_has(name));

	/* By device number: "major:minor" of 20/20 bits. */
	struct backing_dev_info bdi {};
	KTEST_ASSERT(t, bdi_init(&bdi) == 0);
	KTEST_ASSERT(t, bdi_register_dev(&bdi, (8u << 20) | 17) == 0);
	KTEST_EXPECT_STREQ(t, dev_name(bdi.dev), "8:17");
	KTEST_EXPECT(t, debugfs_bdi_has("8:17"));
	bdi_unregister(&bdi);
	KTEST_EXPECT(t, !bdi.dev && !on_bdi_list(&bdi) && !debugfs_bdi_has("8:17"));
	KTEST_EXPECT(t, !test_bit(WB_registered, &bdi.wb.state));
	bdi_exit(&bdi);

	/* By owner: named after the owner's number, and the owner is held while registered. */
	static int owner_released;
	struct device owner = {};
	device_initialize(&owner);
	owner.release = [](struct device *) { owner_released++; };
	owner.devt = (8u << 20) | 18;
	owner_released = 0;
	struct backing_dev_info obdi {};
	KTEST_ASSERT(t, bdi_init(&obdi) == 0);
	KTEST_ASSERT(t, bdi_register_owner(&obdi, &owner) == 0);
	KTEST_EXPECT_STREQ(t, dev_name(obdi.dev), "8:18");
	KTEST_EXPECT(t, obdi.owner == &owner);
	KTEST_EXPECT_EQ(t, kref_read(&owner.kobj.kref), 2u);
	/* Registering again changes nothing, the owner's count included. */
	KTEST_EXPECT_EQ(t, bdi_register_owner(&obdi, &owner), 0);
	KTEST_EXPECT_EQ(t, kref_read(&owner.kobj.kref), 2u);
	bdi_unregister(&obdi);
	KTEST_EXPECT(t, !obdi.owner && !obdi.dev);
	KTEST_EXPECT_EQ(t, kref_read(&owner.kobj.kref), 1u);
	bdi_exit(&obdi);
	put_device(&owner);
	KTEST_EXPECT_EQ(t, owner_released, 1);

	/* The default device exists and is never written back. */
	KTEST_EXPECT(t, noop_backing_dev_info.capabilities == 0x07 && noop_backing_dev_info.ra_pages == 0);
	KTEST_EXPECT(t, bdi_wq);
}

/* The device's file in /sys/class/bdi, read and written through the VFS. */
ssize_t attr_show(struct device *dev, const char *name, char *buf)
{
	char rel[128];
	snprintf(rel, sizeof(rel), "class/bdi/%s/%s", dev_name(dev), name);
	return ktest_sysfs::read_at(rel, buf, PAGE_SIZE);
}

ssize_t attr_store(struct device *dev, const char *name, const char *text)
{
	char rel[128];
	snprintf(rel, sizeof(rel), "class/bdi/%s/%s", dev_name(dev), name);
	return ktest_sysfs::write_at(rel, text, strlen(text));
}

/* The device's attribute files: formats, parsing, and the ratio setters' refusals. */
void device_files(struct ktest *t)
{
	TestBdi a("pc_bdi_files");
	KTEST_ASSERT(t, a.err == 0);
	struct device *dev = a.bdi.dev;
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);

	static const struct {
		const char *file, *write;
		long want_ret;    /* of the write: bytes taken or an error */
		const char *read; /* afterwards */
	} cases[] = {
		{ "read_ahead_kb", "128", 3, "128\n" },
		{ "read_ahead_kb", "130", 3, "128\n" },
		{ "read_ahead_kb", "12x", -EINVAL, "128\n" },
		{ "read_ahead_kb", "0", 1, "0\n" },
		{ "max_ratio", "50", 2, "50\n" },
		{ "min_ratio", "60", -EINVAL, "0\n" },
		{ "min_ratio", "20", 2, "20\n" },
		{ "max_ratio", "10", -EINVAL, "50\n" },
		{ "min_ratio", "-1", -EINVAL, "20\n" },
		{ "min_ratio", "0", 1, "0\n" },
		{ "stable_pages_required", "1", -EACCES, "0\n" },
	};
	for (auto &c : cases) {
		KTEST_CASE_EQ(t, c.write, attr_store(dev, c.file, c.write), c.want_ret);
		KTEST_CASE_EQ(t, c.write, attr_show(dev, c.file, buf), strlen(c.read));
		KTEST_EXPECT_STREQ(t, buf, c.read);
	}
	attr_store(dev, "read_ahead_kb", "128");
	KTEST_EXPECT_EQ(t, a.bdi.ra_pages, 32);

	a.bdi.capabilities |= BDI_CAP_NEEDS_STABLE_PAGES;
	attr_show(dev, "stable_pages_required", buf);
	KTEST_EXPECT_STREQ(t, buf, "1\n");
	kfree(buf);
}

/* The statistics file: counters in KiB, inode list counts, list membership and state. */
void debugfs_stats(struct ktest *t)
{
	TestBdi a("pc_bdi_stats");
	KTEST_ASSERT(t, a.err == 0);
	char stats_path[128];
	snprintf(stats_path, sizeof(stats_path), "bdi/%s/stats", dev_name(a.bdi.dev));

	FakeInode dirty(&a.bdi), timed(&a.bdi), timed_clean(&a.bdi);
	KTEST_ASSERT(t, dirty.ok() && timed.ok() && timed_clean.ok());
	struct bdi_writeback *wb = &a.bdi.wb;
	spin_lock(&wb->list_lock);
	list_add(&dirty.inode->i_io_list, &wb->b_dirty);
	timed.inode->i_state = I_DIRTY_TIME;
	list_add(&timed.inode->i_io_list, &wb->b_dirty_time);
	list_add(&timed_clean.inode->i_io_list, &wb->b_dirty_time); /* no I_DIRTY_TIME: not counted */
	spin_unlock(&wb->list_lock);
	/* Exact sums: fold the per-processor parts so that the fast read sees them. */
	percpu_counter_set(&wb->stat[WB_RECLAIMABLE], 5);
	percpu_counter_set(&wb->stat[WB_WRITEBACK], 3);
	percpu_counter_set(&wb->stat[WB_DIRTIED], -4); /* shown as 0 */

	struct file *fp = ktest_debugfs::open(stats_path, O_RDONLY);
	char *buf = static_cast<char *>(kzalloc(2048, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	if (!IS_ERR(fp)) {
		ktest_user::KernelAccess ka;
		loff_t pos = 0;
		ssize_t n = fp->f_op->read(fp, buf, 2047, &pos);
		KTEST_EXPECT(t, n > 0);
		static const char *const want[] = {
			"BdiWriteback:               12 kB\n",
			"BdiReclaimable:             20 kB\n",
			"BdiDirtied:                  0 kB\n",
			"BdiWriteBandwidth:      102400 kBps\n",
			"b_dirty:                     1\n",
			"b_io:                        0\n",
			"b_dirty_time:                1\n",
			"bdi_list:                    1\n",
			"state:                       1\n",
		};
		for (const char *line : want)
			KTEST_CASE_EQ(t, line, strstr(buf, line) != nullptr, 1);
		/* Fourteen lines. */
		int lines = 0;
		for (char *p = buf; *p; p++)
			lines += *p == '\n';
		KTEST_EXPECT_EQ(t, lines, 14);
		filp_close(fp, nullptr);
	} else {
		ktest_fail(t, __FILE__, __LINE__, "stats opens");
	}
	spin_lock(&wb->list_lock);
	list_del_init(&dirty.inode->i_io_list);
	list_del_init(&timed.inode->i_io_list);
	list_del_init(&timed_clean.inode->i_io_list);
	spin_unlock(&wb->list_lock);
	for (int i = 0; i < NR_WB_STAT_ITEMS; i++)
		percpu_counter_set(&wb->stat[i], 0);
	kfree(buf);
}

/* No inode: the default device; otherwise the super block's. */
void inode_to_bdi_rules(struct ktest *t)
{
	KTEST_EXPECT(t, inode_to_bdi(nullptr) == &noop_backing_dev_info);
	struct backing_dev_info other {};
	FakeInode f(&other);
	KTEST_ASSERT(t, f.ok());
	KTEST_EXPECT(t, inode_to_bdi(f.inode) == &other);
	f.sb->s_bdi = &noop_backing_dev_info;
	KTEST_EXPECT(t, inode_to_bdi(f.inode) == &noop_backing_dev_info);
}

/*
 * Counters batch per processor: a fast read lags by less than a batch per
 * processor, the exact sum never; a processor's part folds into the total
 * once it reaches the batch.
 */
void wb_stat_batching(struct ktest *t)
{
	TestBdi a("pc_bdi_batch");
	KTEST_ASSERT(t, a.err == 0);
	struct bdi_writeback *wb = &a.bdi.wb;
	const s64 batch = WB_STAT_BATCH;
	int ncpus = 0, cpu;

	KTEST_EXPECT(t, batch >= 8);
	KTEST_EXPECT_EQ(t, wb_stat_error(wb), (unsigned long)nr_cpu_ids * batch);

	for_each_online_cpu(cpu) {
		set_cpus_allowed_ptr(current, cpumask_of(cpu));
		for (s64 i = 0; i < batch - 1; i++)
			inc_wb_stat(wb, WB_DIRTIED);
		ncpus++;
	}
	set_cpus_allowed_ptr(current, cpu_possible_mask);

	s64 total = (batch - 1) * ncpus;
	KTEST_EXPECT_EQ(t, wb_stat_sum(wb, WB_DIRTIED), total);
	/* Nothing reached a batch yet: the fast read still sees none of it. */
	KTEST_EXPECT_EQ(t, wb_stat(wb, WB_DIRTIED), 0);
	KTEST_EXPECT(t, total - wb_stat(wb, WB_DIRTIED) <= (s64)wb_stat_error(wb));

	/* One more on one processor folds that processor's whole part. */
	set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
	__add_wb_stat(wb, WB_DIRTIED, 1);
	KTEST_EXPECT_EQ(t, wb_stat(wb, WB_DIRTIED), batch);
	/* Decrements batch the same way; the fast read never shows a negative count. */
	__add_wb_stat(wb, WB_WRITTEN, -(batch + 3));
	KTEST_EXPECT_EQ(t, wb_stat(wb, WB_WRITTEN), 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&wb->stat[WB_WRITTEN]), -(batch + 3));
	KTEST_EXPECT_EQ(t, wb_stat_sum(wb, WB_WRITTEN), 0);
	set_cpus_allowed_ptr(current, cpu_possible_mask);
}

struct CongestionWaiter {
	int sync;
	long timeout;
	long left = -1;
	bool done = false;
};

int congestion_waiter_fn(void *arg)
{
	auto *w = static_cast<CongestionWaiter *>(arg);
	w->left = congestion_wait(w->sync, w->timeout);
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

/* Setting twice counts once; clearing counts down once and wakes waiters of that direction. */
void congestion_set_clear_and_wait(struct ktest *t)
{
	TestBdi a("pc_bdi_cong");
	KTEST_ASSERT(t, a.err == 0);
	struct bdi_writeback_congested *c = a.bdi.wb.congested;
	KTEST_ASSERT(t, c && c->blkcg_id == 1 && c->bdi == &a.bdi);

	for (int sync = 0; sync < 2; sync++) {
		int base = atomic_read(&nr_wb_congested[sync]);
		int mask = 1 << (sync ? WB_sync_congested : WB_async_congested);
		set_wb_congested(c, sync);
		set_wb_congested(c, sync);
		KTEST_EXPECT_EQ(t, atomic_read(&nr_wb_congested[sync]), base + 1);
		KTEST_EXPECT(t, wb_congested(&a.bdi.wb, mask));
		KTEST_EXPECT(t, !wb_congested(&a.bdi.wb, ~mask & 3));
		clear_wb_congested(c, sync);
		clear_wb_congested(c, sync);
		KTEST_EXPECT_EQ(t, atomic_read(&nr_wb_congested[sync]), base);
		KTEST_EXPECT(t, !wb_congested(&a.bdi.wb, 3));
	}

	/* A waiter sleeps until a clear wakes it, even a clear of a clear bit. */
	for (int sync = 0; sync < 2; sync++) {
		const long timeout = 120 * HZ;
		CongestionWaiter w{ sync, timeout };
		struct task_struct *p = kthread_run(congestion_waiter_fn, &w, "bdi_cong%d", sync);
		KTEST_ASSERT(t, !IS_ERR(p));
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(p); },
						 60000000000ULL));
		/* The other direction's queue does not wake it. */
		clear_wb_congested(c, !sync);
		KTEST_EXPECT(t, !ktest_threads::is_done(w.done));
		clear_wb_congested(c, sync);
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(w.done); },
			     60000000000ULL));
		KTEST_CASE_EQ(t, sync ? "sync" : "async", w.left > 0 && w.left <= timeout, 1);
		kthread_stop(p);
	}
}

/* With nothing congested no wait happens: the timeout less the time spent, never below 0. */
void wait_iff_congested_without_congestion(struct ktest *t)
{
	struct pglist_data *pgdat = NODE_DATA(first_online_node);
	int sync = 0;
	if (atomic_read(&nr_wb_congested[sync]))
		KTEST_SKIP(t, "a device is congested");

	static const long timeouts[] = { 0, 1, HZ, 100 * HZ };
	for (long timeout : timeouts) {
		unsigned long start = jiffies;
		long left = wait_iff_congested(pgdat, sync, timeout);
		long spent = (long)(jiffies - start);
		KTEST_EXPECT(t, left >= 0 && left <= timeout && left >= timeout - spent);
	}
	/* The node flag alone does not make it sleep either. */
	set_bit(PGDAT_CONGESTED, &pgdat->flags);
	KTEST_EXPECT(t, wait_iff_congested(pgdat, sync, 100 * HZ) > 50 * HZ);
	clear_bit(PGDAT_CONGESTED, &pgdat->flags);
}

struct Attacher {
	struct inode *inode;
	atomic_t *go;
};

int attacher_fn(void *arg)
{
	auto *a = static_cast<Attacher *>(arg);
	while (!atomic_read(a->go))
		cpu_relax();
	inode_attach_wb(a->inode, nullptr);
	return ktest_threads::park_until_stopped();
}

/* The first dirtying attaches a context once; later ones keep it. */
void attach_on_first_dirtying(struct ktest *t)
{
	TestBdi a("pc_bdi_attach");
	KTEST_ASSERT(t, a.err == 0);
	FakeInode f(&a.bdi);
	KTEST_ASSERT(t, f.ok());

	KTEST_EXPECT(t, !inode_to_wb(f.inode));
	inode_attach_wb(f.inode, nullptr);
	KTEST_EXPECT(t, inode_to_wb(f.inode) == &a.bdi.wb);
	inode_attach_wb(f.inode, nullptr);
	KTEST_EXPECT(t, inode_to_wb(f.inode) == &a.bdi.wb);
	/* The context's list lock, found through the inode. */
	struct bdi_writeback *wb = inode_to_wb_and_lock_list(f.inode);
	KTEST_EXPECT(t, wb == &a.bdi.wb);
	spin_unlock(&wb->list_lock);
	inode_detach_wb(f.inode);
	KTEST_EXPECT(t, !inode_to_wb(f.inode));

	/* Racing first dirtiers: one context is attached. */
	atomic_t go = ATOMIC_INIT(0);
	Attacher args{ f.inode, &go };
	struct task_struct *threads[4];
	int n = 0;
	for (auto &p : threads) {
		p = kthread_run(attacher_fn, &args, "bdi_attach%d", n);
		KTEST_ASSERT(t, !IS_ERR(p));
		n++;
	}
	atomic_set(&go, 1);
	inode_attach_wb(f.inode, nullptr);
	for (auto *p : threads)
		kthread_stop(p);
	KTEST_EXPECT(t, inode_to_wb(f.inode) == &a.bdi.wb);
}

/*
 * Foreign-inode detection, one writeback pass per row, from a given
 * history and average: the pass's winner, the new average and history.
 * Bandwidth 25600 pages/s: 4 MiB take 328 units of 1/8192 s, 16 MiB 1311.
 */
void foreign_detection_arithmetic(struct ktest *t)
{
	struct backing_dev_info bdi {};
	KTEST_ASSERT(t, bdi_init(&bdi) == 0);
	FakeInode f(&bdi);
	KTEST_ASSERT(t, f.ok());
	constexpr size_t MiB = 1 << 20;

	static const struct {
		const char *name;
		unsigned long bw;
		u16 history, avg;
		size_t own, lcand, tcand; /* bytes of wb_id 2, wb_lcand_id 5, wb_tcand_id 7 */
		int winner;
		u16 want_avg, want_history;
	} cases[] = {
		{ "own writer, fresh", 25600, 0, 0, 4 * MiB, 0, 0, 2, 328, 0 },
		{ "foreign writer, fresh", 25600, 0, 0, 0, 0, 16 * MiB, 7, 1311, 0x3 },
		{ "foreign pass on top of 8 slots", 25600, 0x00ff, 1311, 0, 0, 16 * MiB, 7, 1311, 0x3ff },
		{ "own pass shifts foreign slots out", 25600, 0xffff, 1311, 16 * MiB, 0, 0, 2, 1311, 0xfffc },
		{ "below half the average: history kept", 25600, 0x0f0f, 8000, 0, 0, 4 * MiB, 7, 7041, 0x0f0f },
		{ "last candidate wins", 25600, 0, 0, 1 * MiB, 8 * MiB, 2 * MiB, 5, 656, 0x1 },
		{ "own wins a tie", 25600, 0, 0, 8 * MiB, 8 * MiB, 8 * MiB, 2, 656, 0 },
		{ "at most 5 slots per pass", 25600, 0, 0, 0, 0, 256 * MiB, 7, 20972, 0x1f },
		{ "average capped", 100, 0x1, 0, 0, 0, 1024 * MiB, 7, 65535, 0x3f },
	};
	f.inode->i_state = I_SWITCHING_WB; /* any switch asked for stays a no-op here */
	for (auto &c : cases) {
		bdi.wb.avg_write_bandwidth = c.bw;
		f.inode->i_wb_frn_history = c.history;
		f.inode->i_wb_frn_avg_time = c.avg;
		struct writeback_control wbc {};
		wbc.wb = &bdi.wb;
		wbc.inode = f.inode;
		wbc.wb_id = 2;
		wbc.wb_lcand_id = 5;
		wbc.wb_tcand_id = 7;
		wbc.wb_bytes = c.own;
		wbc.wb_lcand_bytes = c.lcand;
		wbc.wb_tcand_bytes = c.tcand;
		wbc_detach_inode(&wbc);
		KTEST_CASE_EQ(t, c.name, f.inode->i_wb_frn_winner, c.winner);
		KTEST_CASE_EQ(t, c.name, f.inode->i_wb_frn_avg_time, c.want_avg);
		KTEST_CASE_EQ(t, c.name, f.inode->i_wb_frn_history, c.want_history);
		KTEST_CASE_EQ(t, c.name, wbc.wb == nullptr, 1);
	}
	/* Without a context nothing is recorded. */
	struct writeback_control none {};
	none.inode = f.inode;
	f.inode->i_wb_frn_history = 0x1234;
	wbc_detach_inode(&none);
	KTEST_EXPECT_EQ(t, f.inode->i_wb_frn_history, 0x1234);
	f.inode->i_state = 0;
	bdi_destroy(&bdi);
}

/*
 * The byte accounting of a pass: the owner's bytes, the last candidate's,
 * and a majority vote for the top candidate. Pages of this build all
 * belong to the root memory cgroup (id 1).
 */
void foreign_detection_accounting(struct ktest *t)
{
	struct backing_dev_info bdi {};
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	static const struct {
		const char *name;
		int wb_id, lcand_id, tcand_id;
		size_t tcand_bytes;
		size_t want_own, want_lcand, want_tcand;
		int want_tcand_id;
	} cases[] = {
		{ "owner's page", 1, 3, 5, 100, 4096, 0, 100, 5 },
		{ "last candidate, vote starts", 2, 1, 5, 0, 0, 4096, 4096, 1 },
		{ "vote against the top candidate", 2, 3, 5, 10000, 0, 0, 5904, 5 },
		{ "vote empties the top candidate", 2, 3, 5, 1000, 0, 0, 0, 5 },
		{ "vote for the top candidate", 2, 3, 1, 1000, 0, 0, 5096, 1 },
	};
	for (auto &c : cases) {
		struct writeback_control wbc {};
		wbc.wb = &bdi.wb;
		wbc.wb_id = c.wb_id;
		wbc.wb_lcand_id = c.lcand_id;
		wbc.wb_tcand_id = c.tcand_id;
		wbc.wb_tcand_bytes = c.tcand_bytes;
		wbc_account_io(&wbc, page, 4096);
		KTEST_CASE_EQ(t, c.name, wbc.wb_bytes, c.want_own);
		KTEST_CASE_EQ(t, c.name, wbc.wb_lcand_bytes, c.want_lcand);
		KTEST_CASE_EQ(t, c.name, wbc.wb_tcand_bytes, c.want_tcand);
		KTEST_CASE_EQ(t, c.name, wbc.wb_tcand_id, c.want_tcand_id);
	}
	/* Reclaim's page-out has no context: nothing counted. */
	struct writeback_control none {};
	none.wb_id = 1;
	wbc_account_io(&none, page, 4096);
	KTEST_EXPECT_EQ(t, none.wb_bytes, 0);
	__free_page(page);
}

/*
 * A cgroup of the test's own on the default hierarchy, with the memory
 * and io controllers enabled for the root's children: its memory state
 * writes under its own io state until "io" is taken away again.
 */
struct TestMemcg {
	struct ktest *t;
	struct vfsmount *mnt = nullptr;
	struct cgroup *cg = nullptr;
	int base = 0;

	TestMemcg(struct ktest *kt, const char *name) : t(kt)
	{
		mnt = vfs_kern_mount(&cgroup2_fs_type, 0, "cgroup2", nullptr);
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			return;
		}
		base = atomic_read(&cgrp_dfl_root.nr_cgrps);
		if (write("cgroup.subtree_control", "+memory +io") <= 0)
			return;
		if (kernfs_get_active(cgrp_dfl_root.cgrp.kn)) {
			int err = cgroup_kf_syscall_ops.mkdir(cgrp_dfl_root.cgrp.kn, name, 0755);
			kernfs_put_active(cgrp_dfl_root.cgrp.kn);
			struct kernfs_node *kn = err ? nullptr : kernfs_find_and_get(cgrp_dfl_root.cgrp.kn, name);
			if (kn) {
				cg = static_cast<struct cgroup *>(kn->priv);
				kernfs_put(kn);
			}
		}
	}
	~TestMemcg()
	{
		remove();
		if (!mnt)
			return;
		/* Released groups leave the root only in the background; then the controllers can go. */
		for (int i = 0; i < 500 && atomic_read(&cgrp_dfl_root.nr_cgrps) != base; i++)
			msleep(10);
		KTEST_EXPECT_EQ(t, atomic_read(&cgrp_dfl_root.nr_cgrps), base);
		for (int i = 0; i < 500 && write("cgroup.subtree_control", "-memory -io") <= 0; i++)
			msleep(10);
		kern_unmount(mnt);
	}
	bool ok() const { return cg; }
	ssize_t write(const char *path, const char *text)
	{
		struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_WRONLY, 0);
		if (IS_ERR(f))
			return PTR_ERR(f);
		loff_t pos = 0;
		ssize_t ret = __kernel_write(f, text, strlen(text), &pos);
		fput(f);
		return ret;
	}
	void remove()
	{
		if (cg && kernfs_get_active(cg->kn)) {
			KTEST_EXPECT_EQ(t, cgroup_kf_syscall_ops.rmdir(cg->kn), 0);
			kernfs_put_active(cg->kn);
		}
		cg = nullptr;
	}
	struct cgroup_subsys_state *memcg_css() const { return READ_ONCE(cg->subsys[memory_cgrp_id]); }
	struct cgroup_subsys_state *io_css() const { return READ_ONCE(cg->subsys[io_cgrp_id]); }
	struct mem_cgroup *memcg() const { return mem_cgroup_from_css(memcg_css()); }
	int attach(struct task_struct *task)
	{
		return attach_to(cg, task);
	}
	static int attach_to(struct cgroup *to, struct task_struct *task)
	{
		mutex_lock(&cgroup_mutex);
		percpu_down_write(&cgroup_threadgroup_rwsem);
		int ret = cgroup_attach_task(to, task, false);
		percpu_up_write(&cgroup_threadgroup_rwsem);
		mutex_unlock(&cgroup_mutex);
		return ret;
	}
};

int wb_list_length(struct backing_dev_info *bdi)
{
	int n = 0;
	struct bdi_writeback *wb;
	rcu_read_lock();
	list_for_each_entry_rcu(wb, &bdi->wb_list, bdi_node)
		n++;
	rcu_read_unlock();
	return n;
}

/*
 * Control-group contexts on real groups: the root group gets the root
 * context, another group one context of its own (found again, not made
 * twice, also for a task inside it and for an inode it dirties first),
 * with its group's throttling domain and headroom; its io state going
 * away kills the context and the next lookup binds the root io state;
 * a new io state replaces that one; an offline group gets none, and
 * unregistering waits until every context was released. The group is
 * freed at the end, so no context kept a reference on it.
 */
void cgroup_contexts(struct ktest *t)
{
	constexpr unsigned long long wait_ns = 60000000000ULL;
	struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(kzalloc(sizeof(struct backing_dev_info), GFP_KERNEL));
	KTEST_ASSERT(t, bdi);
	KTEST_ASSERT(t, bdi_setup_and_register(bdi, "pc_bdi_cgwb") == 0);
	TestMemcg g(t, "kt_cgwb");
	KTEST_ASSERT(t, g.ok());
	struct cgroup_subsys_state *memcg_css = g.memcg_css();
	KTEST_ASSERT(t, memcg_css && g.io_css());
	/* Held across the removal below, as a dirtied page's charge would. */
	css_get(memcg_css);

	KTEST_EXPECT(t, bdi->wb.memcg_css == &root_mem_cgroup->css && bdi->wb.blkcg_css == blkcg_root_css);
	KTEST_EXPECT(t, wb_get_create(bdi, &root_mem_cgroup->css, GFP_KERNEL) == &bdi->wb);
	KTEST_EXPECT(t, wb_get_create_current(bdi, GFP_KERNEL) == &bdi->wb);
	KTEST_EXPECT(t, !mem_cgroup_wb_domain(&bdi->wb));

	struct bdi_writeback *wb = wb_get_create(bdi, memcg_css, GFP_KERNEL);
	KTEST_ASSERT(t, wb && wb != &bdi->wb);
	KTEST_EXPECT(t, wb->memcg_css == memcg_css && wb->blkcg_css == g.io_css());
	KTEST_EXPECT(t, wb->congested->blkcg_id == g.io_css()->id && test_bit(WB_registered, &wb->state));
	KTEST_EXPECT(t, wb_get_create(bdi, memcg_css, GFP_KERNEL) == wb);
	wb_put(wb);
	KTEST_EXPECT_EQ(t, wb_list_length(bdi), 2);
	KTEST_EXPECT_EQ(t, atomic_read(&bdi->usage_cnt), 2);
	KTEST_EXPECT(t, mem_cgroup_wb_domain(wb) == &g.memcg()->cgwb_domain);

	/* The tighter of max and high bounds the headroom; nothing is dirty yet. */
	KTEST_EXPECT(t, g.write("kt_cgwb/memory.max", "64M") > 0 && g.write("kt_cgwb/memory.high", "32M") > 0);
	unsigned long filepages, headroom, dirty, writeback;
	mem_cgroup_wb_stats(wb, &filepages, &headroom, &dirty, &writeback);
	KTEST_EXPECT_EQ(t, headroom, (32UL << 20) / PAGE_SIZE - page_counter_read(&g.memcg()->memory));
	KTEST_EXPECT(t, filepages == 0 && dirty == 0 && writeback == 0);

	/* A task of the group finds the group's context. */
	struct task_struct *self = current;
	if (TestMemcg::attach_to(g.cg, self) == 0) {
		struct bdi_writeback *mine = wb_get_create_current(bdi, GFP_KERNEL);
		KTEST_EXPECT(t, mine == wb);
		if (mine)
			wb_put(mine);

		/* With control-group writeback on for the inode, its first dirtier's context is attached. */
		FakeInode f(bdi);
		KTEST_ASSERT(t, f.ok());
		const unsigned int caps = bdi->capabilities;
		bdi->capabilities = caps | BDI_CAP_PER_CGROUP_WRITEBACK;
		f.sb->s_iflags |= SB_I_CGROUP_WRITEBACK;
		KTEST_EXPECT(t, inode_cgwb_enabled(f.inode));
		inode_attach_wb(f.inode, nullptr);
		KTEST_EXPECT(t, inode_to_wb(f.inode) == wb);
		inode_detach_wb(f.inode);
		/* A page of no group is the root's. */
		struct page *page = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT(t, mem_cgroup_css_from_page(page) == &root_mem_cgroup->css);
		inode_attach_wb(f.inode, page);
		KTEST_EXPECT(t, inode_to_wb(f.inode) == &bdi->wb);
		__free_page(page);
		bdi->capabilities = caps;
		KTEST_EXPECT_EQ(t, TestMemcg::attach_to(&cgrp_dfl_root.cgrp, self), 0);
	} else {
		ktest_fail(t, __FILE__, __LINE__, "moving the test task into the group");
	}

	/* The group's io state goes away: its context dies, the next lookup binds the root's io state. */
	KTEST_EXPECT(t, g.write("cgroup.subtree_control", "-io") > 0);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return wb_dying(wb); }, wait_ns));
	wb_put(wb); /* the last reference: released by work */
	struct bdi_writeback *wb2 = wb_get_create(bdi, memcg_css, GFP_KERNEL);
	KTEST_ASSERT(t, wb2 && wb2 != wb);
	KTEST_EXPECT(t, wb2->blkcg_css == blkcg_root_css);

	/* The group has an io state again: the lookup replaces the context bound to the root's. */
	KTEST_EXPECT(t, g.write("cgroup.subtree_control", "+io") > 0);
	struct bdi_writeback *wb3 = wb_get_create(bdi, memcg_css, GFP_KERNEL);
	KTEST_ASSERT(t, wb3 && wb3 != wb2);
	KTEST_EXPECT(t, wb3->blkcg_css == g.io_css() && wb_dying(wb2));
	wb_put(wb2); /* the last reference: released by work */

	/* Offline: killed and no new one linked. */
	g.remove();
	/* The io state may go first: the memory state's own offline is what closes its list. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return !(READ_ONCE(memcg_css->flags) & CSS_ONLINE); },
						 wait_ns));
	KTEST_EXPECT(t, wb_dying(wb3));
	struct bdi_writeback *late = wb_get_create(bdi, memcg_css, GFP_KERNEL);
	KTEST_EXPECT(t, late == nullptr);
	if (late)
		wb_put(late);

	/* The test's reference is what keeps the context; teardown waits for its release. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return atomic_read(&bdi->usage_cnt) == 2; }, wait_ns));
	wb_put(wb3);
	bdi_destroy(bdi);
	KTEST_EXPECT_EQ(t, atomic_read(&bdi->usage_cnt), 0);
	KTEST_EXPECT(t, bdi->wb_list.next == &bdi->wb.bdi_node && bdi->wb.bdi_node.next == &bdi->wb_list);
	rcu_barrier();
	kfree(bdi);
	css_put(memcg_css);
}

/* A fake inode made switchable: a live reference, an empty mapping, an active super block. */
void make_switchable(FakeInode &f)
{
	atomic_set(&f.inode->i_count, 1);
	f.inode->i_mapping = &f.inode->i_data;
	INIT_RADIX_TREE(&f.inode->i_data.page_tree, GFP_ATOMIC);
	spin_lock_init(&f.inode->i_data.tree_lock);
	f.inode->i_data.host = f.inode;
	f.sb->s_flags |= SB_ACTIVE;
}

bool switch_done(struct inode *inode)
{
	return !(__atomic_load_n(&inode->i_state, __ATOMIC_ACQUIRE) & I_SWITCHING_WB);
}

/* The switch's work has ended: the mark is cleared and the reference the work held is dropped after it. */
bool switch_work_ended(struct inode *inode)
{
	return switch_done(inode) && atomic_read(&inode->i_count) == 1;
}

/*
 * Switching an inode between the root context and a cgroup's context: the
 * inode keeps b_dirty ordered newest first in its new context, the two
 * contexts' dirty-I/O state follows the move, the inode loses its
 * detection history, and holds a reference on the new context only. A
 * second request while one is pending, and a switch of an inode being
 * freed, change nothing. An unmount while a switch still waits for its
 * grace period returns only after the switch is done.
 */
void switch_between_contexts(struct ktest *t)
{
	auto *bdi = static_cast<struct backing_dev_info *>(kzalloc(sizeof(struct backing_dev_info), GFP_KERNEL));
	KTEST_ASSERT(t, bdi);
	KTEST_ASSERT(t, bdi_setup_and_register(bdi, "pc_bdi_switch") == 0);
	TestMemcg g(t, "kt_cgwb_switch");
	KTEST_ASSERT(t, g.ok());
	const int id = g.memcg_css()->id;
	{
		FakeInode f(bdi), older(bdi), newer(bdi), gone(bdi);
		KTEST_ASSERT(t, f.ok() && older.ok() && newer.ok() && gone.ok());
		make_switchable(f);
		make_switchable(gone);

		struct bdi_writeback *cg = wb_get_create(bdi, g.memcg_css(), GFP_KERNEL);
		KTEST_ASSERT(t, cg && cg != &bdi->wb);
		/* The test's inodes are not for a flusher: the context takes no work. */
		clear_bit(WB_registered, &cg->state);

		const unsigned long now = jiffies;
		older.inode->dirtied_when = now - 300;
		newer.inode->dirtied_when = now - 100;
		f.inode->dirtied_when = now - 200;
		spin_lock(&cg->list_lock);
		inode_io_list_move_locked(older.inode, cg, &cg->b_dirty);
		inode_io_list_move_locked(newer.inode, cg, &cg->b_dirty);
		spin_unlock(&cg->list_lock);

		inode_attach_wb(f.inode, nullptr);
		KTEST_ASSERT(t, inode_to_wb(f.inode) == &bdi->wb);
		spin_lock(&bdi->wb.list_lock);
		inode_io_list_move_locked(f.inode, &bdi->wb, &bdi->wb.b_dirty);
		spin_unlock(&bdi->wb.list_lock);
		KTEST_EXPECT(t, wb_has_dirty_io(&bdi->wb) && wb_has_dirty_io(cg));
		f.inode->i_wb_frn_winner = id;
		f.inode->i_wb_frn_history = 0x1ff;
		f.inode->i_wb_frn_avg_time = 500;

		inode_switch_wbs(f.inode, id);
		/* Pending: a second request does nothing. */
		KTEST_EXPECT(t, f.inode->i_state & I_SWITCHING_WB);
		inode_switch_wbs(f.inode, 1);
		/* Unmounting while the switch still waits for its grace period waits for the switch. */
		cgroup_writeback_umount();
		KTEST_EXPECT(t, switch_work_ended(f.inode));
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return switch_work_ended(f.inode); }, 60000000000ULL));

		KTEST_EXPECT(t, inode_to_wb(f.inode) == cg);
		KTEST_EXPECT(t, list_empty(&bdi->wb.b_dirty));
		/* The root context was left with nothing to write; the cgroup's has the inode. */
		KTEST_EXPECT(t, !wb_has_dirty_io(&bdi->wb) && wb_has_dirty_io(cg));
		KTEST_EXPECT_EQ(t, atomic_long_read(&bdi->tot_write_bandwidth), (long)cg->avg_write_bandwidth);
		KTEST_EXPECT(t, cg->b_dirty.next == &newer.inode->i_io_list &&
					newer.inode->i_io_list.next == &f.inode->i_io_list &&
					f.inode->i_io_list.next == &older.inode->i_io_list);
		KTEST_EXPECT(t, !f.inode->i_wb_frn_winner && !f.inode->i_wb_frn_history &&
					!f.inode->i_wb_frn_avg_time);
		KTEST_EXPECT_EQ(t, atomic_read(&f.inode->i_count), 1);
		/* Already there: nothing to do. */
		inode_switch_wbs(f.inode, id);
		KTEST_EXPECT(t, switch_done(f.inode));

		/* Back to the root; the inode's reference on the cgroup context goes. */
		inode_switch_wbs(f.inode, 1);
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return switch_work_ended(f.inode); }, 60000000000ULL));
		KTEST_EXPECT(t, inode_to_wb(f.inode) == &bdi->wb);
		KTEST_EXPECT(t, bdi->wb.b_dirty.next == &f.inode->i_io_list);
		KTEST_EXPECT(t, wb_has_dirty_io(&bdi->wb) && wb_has_dirty_io(cg));

		/* Freed before the switch runs (RCU held keeps it from running): only the mark goes. */
		inode_attach_wb(gone.inode, nullptr);
		rcu_read_lock();
		inode_switch_wbs(gone.inode, id);
		spin_lock(&gone.inode->i_lock);
		gone.inode->i_state |= I_FREEING;
		spin_unlock(&gone.inode->i_lock);
		rcu_read_unlock();
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return switch_done(gone.inode); }, 60000000000ULL));
		KTEST_EXPECT(t, inode_to_wb(gone.inode) == &bdi->wb);
		/* A freed inode is not switched at all. */
		inode_switch_wbs(gone.inode, id);
		KTEST_EXPECT(t, switch_done(gone.inode));
		gone.inode->i_state = 0;

		/* No switch is left in flight once a super block would go away. */
		cgroup_writeback_umount();

		spin_lock(&bdi->wb.list_lock);
		inode_io_list_del_locked(f.inode, &bdi->wb);
		spin_unlock(&bdi->wb.list_lock);
		spin_lock(&cg->list_lock);
		inode_io_list_del_locked(newer.inode, cg);
		inode_io_list_del_locked(older.inode, cg);
		spin_unlock(&cg->list_lock);
		/* Clean everywhere: no bandwidth is left counted for dirty contexts. */
		KTEST_EXPECT(t, !wb_has_dirty_io(&bdi->wb) && !wb_has_dirty_io(cg));
		KTEST_EXPECT_EQ(t, atomic_long_read(&bdi->tot_write_bandwidth), 0L);
		/* Only the test's reference is left: unregistering waits for the release. */
		wb_put(cg);
	}
	g.remove();
	bdi_destroy(bdi);
	KTEST_EXPECT_EQ(t, atomic_read(&bdi->usage_cnt), 0);
	rcu_barrier();
	kfree(bdi);
}

constinit const struct address_space_operations no_write_aops = {};

/*
 * Range writeback of a mapping whose inode was never dirtied, with
 * control-group writeback on for it, first attaches the inode to its
 * writer's context (the test task's group is the root: the root context),
 * so the pass has a context to be counted to.
 */
void range_writeback_attaches_context(struct ktest *t)
{
	auto *bdi = static_cast<struct backing_dev_info *>(kzalloc(sizeof(struct backing_dev_info), GFP_KERNEL));
	KTEST_ASSERT(t, bdi);
	KTEST_ASSERT(t, bdi_setup_and_register(bdi, "pc_bdi_range") == 0);
	TestMemcg g(t, "kt_cgwb_range");
	KTEST_ASSERT(t, g.ok());
	{
		FakeInode f(bdi);
		KTEST_ASSERT(t, f.ok());
		make_switchable(f);
		f.inode->i_data.a_ops = &no_write_aops;
		bdi->capabilities |= BDI_CAP_PER_CGROUP_WRITEBACK;
		f.sb->s_iflags |= SB_I_CGROUP_WRITEBACK;
		KTEST_ASSERT(t, inode_cgwb_enabled(f.inode));
		KTEST_EXPECT(t, !inode_to_wb(f.inode));

		KTEST_EXPECT_EQ(t, filemap_fdatawrite(f.inode->i_mapping), 0);
		KTEST_EXPECT(t, inode_to_wb(f.inode) == &bdi->wb);
		KTEST_EXPECT_EQ(t, filemap_fdatawrite_range(f.inode->i_mapping, 0, 4095), 0);
		KTEST_EXPECT(t, inode_to_wb(f.inode) == &bdi->wb);
	}
	g.remove();
	bdi_destroy(bdi);
	rcu_barrier();
	kfree(bdi);
}

/* The obsolete sysctl reads "0\n" once. */
void pdflush_obsolete_sysctl(struct ktest *t)
{
	char buf[8];
	size_t len = sizeof(buf);
	loff_t pos = 0;
	ktest_user::KernelAccess ka;
	memset(buf, 'x', sizeof(buf));
	KTEST_EXPECT_EQ(t, pdflush_proc_obsolete(nullptr, 0, buf, &len, &pos), 2);
	KTEST_EXPECT(t, len == 2 && pos == 2 && !memcmp(buf, "0\n", 3));
	len = sizeof(buf);
	KTEST_EXPECT_EQ(t, pdflush_proc_obsolete(nullptr, 0, buf, &len, &pos), 0);
	KTEST_EXPECT_EQ(t, len, 0);
	len = 2;
	pos = 0;
	KTEST_EXPECT_EQ(t, pdflush_proc_obsolete(nullptr, 0, buf, &len, &pos), 0);
}

const struct ktest_case pc_bdi_cases[] = {
	KTEST_CASE(register_and_unregister),
	KTEST_CASE(device_files),
	KTEST_CASE(debugfs_stats),
	KTEST_CASE(inode_to_bdi_rules),
	KTEST_CASE(wb_stat_batching),
	KTEST_CASE(congestion_set_clear_and_wait),
	KTEST_CASE(wait_iff_congested_without_congestion),
	KTEST_CASE(attach_on_first_dirtying),
	KTEST_CASE(foreign_detection_arithmetic),
	KTEST_CASE(foreign_detection_accounting),
	KTEST_CASE(cgroup_contexts),
	KTEST_CASE(switch_between_contexts),
	KTEST_CASE(pdflush_obsolete_sysctl),
	KTEST_CASE(range_writeback_attaches_context),
};

} // namespace

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite pc_bdi_suite = {
	"pc.bdi", pc_bdi_cases, sizeof(pc_bdi_cases) / sizeof(pc_bdi_cases[0]), nullptr,
};
