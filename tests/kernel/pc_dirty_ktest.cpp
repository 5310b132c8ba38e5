/*
 * Dirty pages, the writeback of one mapping, dirty limits, the position
 * ratio and the throttling of writers.
 *
 * The suite's file system stores nothing: its writepage logs the index of
 * every page it is handed, completes the write at once or from a work item
 * some time later, and can fail a chosen page with a chosen result. Its
 * device accounts dirty and writeback pages, so every step of a page's life
 * can be checked against the node, zone, context and task counters.
 */
#include <varno/atomic.h>
#include <varno/backing-dev.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/flex_proportions.h>
#include <varno/fs.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/libfs.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mount.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/vmstat.h>
#include <varno/workqueue.h>
#include <varno/writeback.h>
#include <varno/sysctl.h>
#include <varno/uaccess.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "../../mm/page-writeback_internal.h"
#include "ktest_pc_files.h"
#include "ktest_vfs.h"
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

using ktest_pc::node_state_now;

/* A short list of page indices. */
struct Pages {
	pgoff_t v[8] = {};
	int n = 0;
	constexpr Pages() = default;
	template <typename... T>
	constexpr Pages(T... x) : v{ (pgoff_t)x... }, n((int)sizeof...(x))
	{
	}
	const pgoff_t *begin() const { return v; }
	const pgoff_t *end() const { return v + n; }
};

/* ---- the device ---- */

constexpr int kLogSize = 64;
constexpr int kMaxDeferred = 512;

struct Device {
	spinlock_t lock;
	int log_len;
	pgoff_t log[kLogSize];          /* index of each page handed to writepage, in order */
	long fail_index;                /* this page's write returns fail_result (-1: none) */
	int fail_result;
	bool error_on_completion;       /* completions set PG_error */
	bool defer;                     /* completions run from end_work, half a second later */
	long dirty_on_first_write;      /* the first write dirties this page too (-1: none) */
	long dirty_on_end;              /* a deferred completion dirties this page first (-1: none) */
	int nr_deferred;
	struct page *deferred[kMaxDeferred];
};

Device dev;

void end_one(struct page *page)
{
	if (dev.error_on_completion)
		SetPageError(page);
	end_page_writeback(page);
}

bool dirty_page_at(struct address_space *mapping, pgoff_t idx);

void end_deferred(struct work_struct *w)
{
	for (;;) {
		struct page *page = nullptr;

		spin_lock(&dev.lock);
		if (dev.nr_deferred)
			page = dev.deferred[--dev.nr_deferred];
		spin_unlock(&dev.lock);
		if (!page)
			break;
		long dirty_first = __atomic_exchange_n(&dev.dirty_on_end, -1L, __ATOMIC_RELAXED);
		if (dirty_first >= 0 && page->mapping)
			dirty_page_at(page->mapping, (pgoff_t)dirty_first);
		end_one(page);
		put_page(page);
	}
}

DECLARE_DELAYED_WORK(end_work, end_deferred);

int fx_writepage(struct page *page, struct writeback_control *wbc)
{
	long dirty_too = -1;

	spin_lock(&dev.lock);
	if (dev.log_len < kLogSize)
		dev.log[dev.log_len++] = page->index;
	if (dev.log_len == 1)
		dirty_too = dev.dirty_on_first_write;
	spin_unlock(&dev.lock);

	if ((long)page->index == dev.fail_index) {
		/* A kept page is dirtied again and stays locked for the caller; a failed one is unlocked here. */
		if (dev.fail_result == AOP_WRITEPAGE_ACTIVATE)
			redirty_page_for_writepage(wbc, page);
		else
			unlock_page(page);
		return dev.fail_result;
	}
	if (dirty_too >= 0)
		dirty_page_at(page->mapping, (pgoff_t)dirty_too);

	set_page_writeback(page);
	unlock_page(page);
	if (dev.defer) {
		get_page(page);
		spin_lock(&dev.lock);
		bool queued = dev.nr_deferred < kMaxDeferred;
		if (queued)
			dev.deferred[dev.nr_deferred++] = page;
		spin_unlock(&dev.lock);
		if (queued) {
			schedule_delayed_work(&end_work, HZ / 2);
			return 0;
		}
		put_page(page);
	}
	end_one(page);
	return 0;
}

constinit const struct address_space_operations fx_aops = {
	.writepage = fx_writepage,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

constinit const struct file_operations fx_fops = {
	.fsync = __generic_file_fsync, /* no device below: nothing to flush */
};

constinit const struct super_operations fx_sops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

struct backing_dev_info fx_bdi;

int fx_fill_super(struct super_block *sb, void *data, int silent)
{
	return ktest_pc::fill_super(sb, 0x70636474, &fx_bdi, &fx_sops);
}

struct dentry *fx_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
	return mount_nodev(type, flags, data, fx_fill_super);
}

struct file_system_type fx_type = {
	.name = "pcdirtytest",
	.mount = fx_mount,
	.kill_sb = kill_litter_super,
};

int pc_dirty_init(void)
{
	spin_lock_init(&dev.lock);
	return bdi_setup_and_register(&fx_bdi, "pcdirtytest");
}

long zone_state_now(enum zone_stat_item item)
{
	long n = 0;
	struct zone *zone;

	for_each_populated_zone(zone)
		n += (long)zone_page_state_snapshot(zone, item);
	return n;
}

bool dirty_page_at(struct address_space *mapping, pgoff_t idx)
{
	struct page *page = find_or_create_page(mapping, idx, GFP_KERNEL);

	if (!page)
		return false;
	SetPageUptodate(page);
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	struct inode *inode = mapping->host;
	loff_t end = (loff_t)(idx + 1) << PAGE_SHIFT;
	if (inode->i_size < end)
		inode->i_size = end;
	return true;
}

/* The flusher's own passes stay away for the length of a case. */
struct QuietFlusher {
	unsigned int writeback = dirty_writeback_interval, expire = dirty_expire_interval;
	QuietFlusher()
	{
		dirty_writeback_interval = 0;
		dirty_expire_interval = 360000;
	}
	~QuietFlusher()
	{
		dirty_writeback_interval = writeback;
		dirty_expire_interval = expire;
	}
};

/*
 * A mount of the suite's file system with one file, its device's log
 * cleared. At the end the file is gone and every page it cached, dirtied
 * or put under writeback is counted out again.
 */
class Fixture {
public:
	explicit Fixture(struct ktest *t) : t_(t)
	{
		file_pages_ = node_state_now(NR_FILE_PAGES);
		dirty_pages_ = node_state_now(NR_FILE_DIRTY);
		writeback_pages_ = node_state_now(NR_WRITEBACK);
		dev.log_len = 0;
		dev.fail_index = -1;
		dev.fail_result = 0;
		dev.error_on_completion = false;
		dev.defer = false;
		dev.dirty_on_first_write = -1;
		dev.dirty_on_end = -1;
		mnt_ = kern_mount(&fx_type);
		if (IS_ERR(mnt_)) {
			mnt_ = nullptr;
			return;
		}
		struct dentry *d;
		struct inode *inode = ktest_pc::new_root_inode(mnt_, "f", &d);
		if (!inode)
			return;
		inode->i_mode = S_IFREG | 0644;
		inode->i_fop = &fx_fops;
		inode->i_mapping->a_ops = &fx_aops;
		insert_inode_hash(inode);
		d_add(d, inode);
		struct path path = { mnt_, d };
		struct file *f = dentry_open(&path, O_RDWR, current_cred());
		if (!IS_ERR(f))
			file_ = f;
	}
	~Fixture()
	{
		dev.defer = false;
		dev.fail_index = -1;
		flush_delayed_work(&end_work);
		if (file_) {
			/* Throw away what the case left dirty, so the counts come back. */
			truncate_inode_pages(file_->f_mapping, 0);
			fput(file_);
			flush_delayed_fput();
		}
		if (mnt_) {
			kern_unmount(mnt_);
			ktest_vfs::settle();
		}
		struct bdi_writeback *wb = &fx_bdi.wb;
		KTEST_EXPECT_EQ(t_, wb_stat_sum(wb, WB_RECLAIMABLE), 0);
		KTEST_EXPECT_EQ(t_, wb_stat_sum(wb, WB_WRITEBACK), 0);
		KTEST_EXPECT(t_, node_state_now(NR_FILE_DIRTY) <= dirty_pages_);
		KTEST_EXPECT(t_, node_state_now(NR_WRITEBACK) <= writeback_pages_);
		if (num_online_cpus() == 1)
			KTEST_EXPECT_EQ(t_, node_state_now(NR_FILE_PAGES), file_pages_);
	}
	Fixture(const Fixture &) = delete;
	Fixture &operator=(const Fixture &) = delete;

	bool ok() const { return file_ != nullptr; }
	struct address_space *mapping() const { return file_->f_mapping; }
	struct inode *inode() const { return file_inode(file_); }

	bool dirty(Pages idx)
	{
		for (pgoff_t i : idx)
			if (!dirty_page_at(mapping(), i))
				return false;
		return true;
	}

	bool is_dirty(pgoff_t idx) const
	{
		struct page *page = find_get_page(mapping(), idx);
		bool d = page && PageDirty(page);
		if (page)
			put_page(page);
		return d;
	}

	/* The device's log as a list to compare with. */
	static bool log_is(Pages want)
	{
		if (want.n != dev.log_len)
			return false;
		int i = 0;
		for (pgoff_t w : want)
			if (dev.log[i++] != w)
				return false;
		return true;
	}

private:
	struct ktest *t_;
	struct vfsmount *mnt_ = nullptr;
	struct file *file_ = nullptr;
	long file_pages_, dirty_pages_, writeback_pages_;
};

/* ---- counters ---- */

enum Counter {
	kFileDirty,
	kDirtied,
	kWriteback,
	kWritten,
	kZonePending,
	kWbReclaimable,
	kWbWriteback,
	kWbDirtied,
	kWbWritten,
	kTaskDirtied,
	kTaskWriteBytes,
	kTaskCancelled,
	kNrCounters,
};

struct Counts {
	long v[kNrCounters];
};

Counts counts_now(struct bdi_writeback *wb)
{
	Counts c = {};
	c.v[kFileDirty] = node_state_now(NR_FILE_DIRTY);
	c.v[kDirtied] = node_state_now(NR_DIRTIED);
	c.v[kWriteback] = node_state_now(NR_WRITEBACK);
	c.v[kWritten] = node_state_now(NR_WRITTEN);
	c.v[kZonePending] = zone_state_now(NR_ZONE_WRITE_PENDING);
	c.v[kWbReclaimable] = (long)wb_stat_sum(wb, WB_RECLAIMABLE);
	c.v[kWbWriteback] = (long)wb_stat_sum(wb, WB_WRITEBACK);
	c.v[kWbDirtied] = (long)wb_stat_sum(wb, WB_DIRTIED);
	c.v[kWbWritten] = (long)wb_stat_sum(wb, WB_WRITTEN);
	c.v[kTaskDirtied] = current->nr_dirtied;
	c.v[kTaskWriteBytes] = (long)current->ioac.write_bytes;
	c.v[kTaskCancelled] = (long)current->ioac.cancelled_write_bytes;
	return c;
}

/*
 * One page through its life, step by step; each step moves the counters
 * by exactly its row, and the page's tags follow its flags.
 */
void counters_follow_each_step(struct ktest *t)
{
	enum Step { kDirty, kDirtyAgain, kClearForIo, kStartWb, kEndWb, kRedirty, kCancel };
	static const struct {
		Step step;
		int ret;
		long delta[kNrCounters];
		bool tag_dirty, tag_wb, on_sb_list;
	} steps[] = {
		/* step          ret  dirty dirtied wb written zone  wbrecl wbwb wbdirt wbwrit task bytes cancel */
		{ kDirty, 1,      { 1, 1, 0, 0, 1, 1, 0, 1, 0, 1, 4096, 0 }, true, false, false },
		{ kDirtyAgain, 0, { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, true, false, false },
		{ kClearForIo, 1, { -1, 0, 0, 0, -1, -1, 0, 0, 0, 0, 0, 0 }, true, false, false },
		{ kStartWb, 0,    { 0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0, 0 }, false, true, true },
		{ kEndWb, 1,      { 0, 0, -1, 1, -1, 0, -1, 0, 1, 0, 0, 0 }, false, false, false },
		/* A declined write dirties again, but the dirtied totals take it back. */
		{ kRedirty, 1,    { 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 4096, 0 }, true, false, false },
		{ kCancel, 0,     { -1, 0, 0, 0, -1, -1, 0, 0, 0, 0, 0, 4096 }, true, false, false },
	};

	QuietFlusher quiet;
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *mapping = fx.mapping();
	struct page *page = find_or_create_page(mapping, 3, GFP_KERNEL);
	KTEST_ASSERT(t, page);
	SetPageUptodate(page);
	struct inode *inode = fx.inode();
	struct bdi_writeback *wb = &fx_bdi.wb;
	struct writeback_control wbc = {};

	for (const auto &s : steps) {
		Counts before = counts_now(wb);
		int ret = 0;
		switch (s.step) {
		case kDirty:
		case kDirtyAgain:
			ret = set_page_dirty(page);
			break;
		case kClearForIo:
			ret = clear_page_dirty_for_io(page);
			break;
		case kStartWb:
			ret = set_page_writeback(page);
			break;
		case kEndWb:
			ret = test_clear_page_writeback(page);
			break;
		case kRedirty:
			ret = redirty_page_for_writepage(&wbc, page);
			break;
		case kCancel:
			cancel_dirty_page(page);
			break;
		}
		Counts after = counts_now(wb);
		KTEST_EXPECT_EQ(t, ret, s.ret);
		for (int i = 0; i < kNrCounters; i++)
			if (after.v[i] - before.v[i] != s.delta[i])
				ktest_fail(t, __FILE__, __LINE__, "step %d counter %d moved %ld, expected %ld", (int)s.step,
					   i, after.v[i] - before.v[i], s.delta[i]);
		/* TAG_DIRTY stays until writeback starts or the page leaves. */
		KTEST_EXPECT_EQ(t, radix_tree_tag_get(&mapping->page_tree, 3, TAG_DIRTY), s.tag_dirty);
		KTEST_EXPECT_EQ(t, radix_tree_tag_get(&mapping->page_tree, 3, TAG_WRITEBACK), s.tag_wb);
		KTEST_EXPECT_EQ(t, !list_empty(&inode->i_wb_list), s.on_sb_list);
	}
	KTEST_EXPECT_EQ(t, wbc.pages_skipped, 1);
	KTEST_EXPECT(t, !PageDirty(page));
	unlock_page(page);
	put_page(page);
}

/*
 * Pages that move no context counter: a device that accounts nothing, a
 * mapping without writeback tags (only the flag and the node, zone and
 * group counts), a page truncated before it was dirtied, an anonymous page.
 */
void uncounted_pages(struct ktest *t)
{
	QuietFlusher quiet;
	struct bdi_writeback *wb = &fx_bdi.wb;

	{
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		unsigned int caps = fx_bdi.capabilities;
		fx_bdi.capabilities |= BDI_CAP_NO_ACCT_AND_WRITEBACK;
		Counts before = counts_now(wb);
		KTEST_EXPECT(t, fx.dirty({ 0 }));
		Counts after = counts_now(wb);
		fx_bdi.capabilities = caps;
		KTEST_EXPECT(t, fx.is_dirty(0));
		KTEST_EXPECT_EQ(t, after.v[kFileDirty] - before.v[kFileDirty], 0);
		KTEST_EXPECT_EQ(t, after.v[kWbDirtied] - before.v[kWbDirtied], 0);
		KTEST_EXPECT_EQ(t, after.v[kTaskDirtied] - before.v[kTaskDirtied], 0);
		/* Thrown away without accounting too. */
		fx_bdi.capabilities |= BDI_CAP_NO_ACCT_AND_WRITEBACK;
		struct page *page = find_lock_page(fx.mapping(), 0);
		KTEST_ASSERT(t, page);
		cancel_dirty_page(page);
		fx_bdi.capabilities = caps;
		KTEST_EXPECT(t, !PageDirty(page));
		unlock_page(page);
		put_page(page);
	}
	{
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		mapping_set_no_writeback_tags(fx.mapping());
		struct page *page = find_or_create_page(fx.mapping(), 1, GFP_KERNEL);
		KTEST_ASSERT(t, page);
		Counts before = counts_now(wb);
		KTEST_EXPECT_EQ(t, set_page_writeback(page), 0);
		Counts mid = counts_now(wb);
		KTEST_EXPECT_EQ(t, mid.v[kWriteback] - before.v[kWriteback], 1);
		KTEST_EXPECT_EQ(t, mid.v[kZonePending] - before.v[kZonePending], 1);
		KTEST_EXPECT_EQ(t, mid.v[kWbWriteback] - before.v[kWbWriteback], 0);
		KTEST_EXPECT(t, !radix_tree_tag_get(&fx.mapping()->page_tree, 1, TAG_WRITEBACK));
		KTEST_EXPECT(t, list_empty(&fx.inode()->i_wb_list));
		KTEST_EXPECT_EQ(t, test_clear_page_writeback(page), 1);
		Counts after = counts_now(wb);
		KTEST_EXPECT_EQ(t, after.v[kWriteback] - before.v[kWriteback], 0);
		KTEST_EXPECT_EQ(t, after.v[kWritten] - before.v[kWritten], 1);
		KTEST_EXPECT_EQ(t, after.v[kWbWritten] - before.v[kWbWritten], 0);
		unlock_page(page);
		put_page(page);
	}
	{
		/* A page no longer in any mapping: the flag alone, reported as newly dirty. */
		struct page *page = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, page);
		Counts before = counts_now(wb);
		KTEST_EXPECT_EQ(t, __set_page_dirty_nobuffers(page), 1);
		KTEST_EXPECT(t, PageDirty(page));
		KTEST_EXPECT_EQ(t, __set_page_dirty_nobuffers(page), 0);
		/* Without a mapping set_page_dirty just sets the flag: 1 once, then 0. */
		ClearPageDirty(page);
		KTEST_EXPECT_EQ(t, set_page_dirty(page), 1);
		KTEST_EXPECT_EQ(t, set_page_dirty(page), 0);
		Counts after = counts_now(wb);
		KTEST_EXPECT_EQ(t, after.v[kFileDirty] - before.v[kFileDirty], 0);
		KTEST_EXPECT_EQ(t, after.v[kTaskDirtied] - before.v[kTaskDirtied], 0);
		ClearPageDirty(page);
		__free_page(page);
	}
}

/* ---- the mapping walk ---- */

/*
 * Which pages a pass writes, in which order, what it returns and where the
 * next cyclic pass starts.
 */
void walk_order_range_and_stops(struct ktest *t)
{
	constexpr loff_t kAll = (loff_t)(~0ULL >> 1);
	static const struct {
		const char *name;
		Pages dirty;
		bool cyclic;
		pgoff_t start_index;     /* writeback_index before a cyclic pass */
		loff_t range_start, range_end;
		enum writeback_sync_modes mode;
		long nr_to_write;
		long fail_index;
		int fail_result;
		int ret;
		Pages written;
		pgoff_t index_after;     /* writeback_index after */
		Pages still_dirty;
	} cases[] = {
		{ "cyclic wraps once", { 5, 200 }, true, 100, 0, 0, WB_SYNC_NONE, 100, -1, 0, 0, { 200, 5 }, 5, {} },
		{ "byte range", { 5, 12, 15, 30 }, false, 0, 10 << PAGE_SHIFT, (20 << PAGE_SHIFT) - 1, WB_SYNC_NONE,
		  100, -1, 0, 0, { 12, 15 }, 0, { 5, 30 } },
		{ "one page allowed", { 1, 2, 3 }, false, 0, 0, kAll, WB_SYNC_NONE, 1, -1, 0, 0, { 1 }, 0, { 2, 3 } },
		{ "whole file stores the index", { 1, 2, 3 }, false, 0, 0, kAll, WB_SYNC_NONE, 100, -1, 0, 0,
		  { 1, 2, 3 }, 3, {} },
		{ "error stops after the page", { 3, 7, 9 }, true, 0, 0, 0, WB_SYNC_NONE, 100, 7, -EIO, -EIO, { 3, 7 },
		  8, { 9 } },
		/* Kept (and dirtied again) is no error: the walk goes on and nothing is recorded. */
		{ "kept page does not stop", { 3, 7, 9 }, true, 0, 0, 0, WB_SYNC_NONE, 100, 7, AOP_WRITEPAGE_ACTIVATE,
		  0, { 3, 7, 9 }, 9, { 7 } },
		{ "integrity ignores nr_to_write", { 1, 2, 3 }, false, 0, 0, kAll, WB_SYNC_ALL, 1, -1, 0, 0,
		  { 1, 2, 3 }, 0, {} },
	};

	QuietFlusher quiet;
	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		KTEST_ASSERT(t, fx.dirty(c.dirty));
		dev.fail_index = c.fail_index;
		dev.fail_result = c.fail_result;
		fx.mapping()->writeback_index = c.start_index;

		struct writeback_control wbc = {};
		wbc.sync_mode = c.mode;
		wbc.nr_to_write = c.nr_to_write;
		wbc.range_cyclic = c.cyclic;
		wbc.range_start = c.range_start;
		wbc.range_end = c.range_end;
		int ret = do_writepages(fx.mapping(), &wbc);

		if (ret != c.ret || !Fixture::log_is(c.written) || fx.mapping()->writeback_index != c.index_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: ret %d, %d pages written, writeback_index %lu", c.name,
				   ret, dev.log_len, fx.mapping()->writeback_index);
		for (pgoff_t idx : c.still_dirty)
			KTEST_EXPECT(t, fx.is_dirty(idx));
		/* The write errors are recorded on the mapping and reported once. */
		KTEST_EXPECT_EQ(t, filemap_check_errors(fx.mapping()), c.ret);
		KTEST_EXPECT_EQ(t, filemap_check_errors(fx.mapping()), 0);
	}
}

/*
 * An integrity pass writes what was dirty when it started, not pages
 * dirtied meanwhile; a tagged background pass likewise. A plain
 * background pass picks the new page up.
 */
void tagged_pass_ignores_new_dirt(struct ktest *t)
{
	static const struct {
		enum writeback_sync_modes mode;
		bool tagged;
		Pages written;
	} cases[] = {
		{ WB_SYNC_ALL, false, { 1, 2, 3 } },
		{ WB_SYNC_NONE, true, { 1, 2, 3 } },
		{ WB_SYNC_NONE, false, { 1, 2, 3, 50 } },
	};

	QuietFlusher quiet;
	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		KTEST_ASSERT(t, fx.dirty({ 1, 2, 3 }));
		dev.dirty_on_first_write = 50;

		struct writeback_control wbc = {};
		wbc.sync_mode = c.mode;
		wbc.tagged_writepages = c.tagged;
		wbc.nr_to_write = 100;
		wbc.range_end = (loff_t)(~0ULL >> 1);
		KTEST_EXPECT_EQ(t, do_writepages(fx.mapping(), &wbc), 0);
		KTEST_EXPECT(t, Fixture::log_is(c.written));
		KTEST_EXPECT_EQ(t, fx.is_dirty(50), c.written.n == 3);
	}
}

/*
 * A dirty page still under writeback: a background pass skips it, an
 * integrity pass waits for the earlier write to end and writes it again.
 */
void integrity_pass_waits_for_writeback(struct ktest *t)
{
	static const struct {
		enum writeback_sync_modes mode;
		int writes;
	} cases[] = { { WB_SYNC_NONE, 1 }, { WB_SYNC_ALL, 2 } };

	QuietFlusher quiet;
	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		KTEST_ASSERT(t, fx.dirty({ 4 }));
		dev.defer = true;
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.nr_to_write = 10;
		wbc.range_end = (loff_t)(~0ULL >> 1);
		KTEST_EXPECT_EQ(t, do_writepages(fx.mapping(), &wbc), 0);
		KTEST_ASSERT(t, fx.dirty({ 4 }));

		struct page *page = find_get_page(fx.mapping(), 4);
		KTEST_ASSERT(t, page);
		bool under_wb = PageWriteback(page);
		put_page(page);
		KTEST_ASSERT(t, under_wb);

		wbc = {};
		wbc.sync_mode = c.mode;
		wbc.nr_to_write = 10;
		wbc.range_end = (loff_t)(~0ULL >> 1);
		KTEST_EXPECT_EQ(t, do_writepages(fx.mapping(), &wbc), 0);
		KTEST_EXPECT_EQ(t, dev.log_len, c.writes);
		KTEST_EXPECT_EQ(t, fx.is_dirty(4), c.mode == WB_SYNC_NONE);
		KTEST_EXPECT_EQ(t, filemap_fdatawait(fx.mapping()), 0);
	}
}

/*
 * An integrity write of a clean inode whose pages are still under
 * writeback, during which a page is dirtied: the dirtying only marks the
 * inode (it is being written), so the writer puts it on b_dirty. Left on no
 * list, its dirty pages were never written back, not even by sync.
 */
void redirtied_during_integrity_write_is_queued(struct ktest *t)
{
	QuietFlusher quiet;
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	struct inode *inode = fx.inode();
	KTEST_ASSERT(t, fx.dirty({ 0 }));
	dev.defer = true;
	/* Page 0 is written (its completion half a second away), the inode comes out clean and off the lists. */
	KTEST_EXPECT_EQ(t, write_inode_now(inode, 0), 0);
	KTEST_EXPECT_EQ(t, inode->i_state & I_DIRTY_ALL, 0UL);
	KTEST_ASSERT(t, list_empty(&inode->i_io_list));
	KTEST_ASSERT(t, mapping_tagged(fx.mapping(), TAG_WRITEBACK));
	dev.dirty_on_end = 1;
	KTEST_EXPECT_EQ(t, write_inode_now(inode, 1), 0);
	KTEST_EXPECT(t, fx.is_dirty(1));
	KTEST_EXPECT(t, inode->i_state & I_DIRTY_PAGES);
	struct bdi_writeback *wb = &fx_bdi.wb;
	spin_lock(&wb->list_lock);
	bool queued = false;
	struct inode *it;
	list_for_each_entry(it, &wb->b_dirty, i_io_list)
		queued |= it == inode;
	spin_unlock(&wb->list_lock);
	KTEST_EXPECT(t, queued);
	KTEST_EXPECT(t, wb_has_dirty_io(wb));
	/* The flusher's integrity pass finds it. */
	dev.defer = false;
	dev.log_len = 0;
	down_read(&inode->i_sb->s_umount);
	sync_inodes_sb(inode->i_sb);
	up_read(&inode->i_sb->s_umount);
	KTEST_EXPECT(t, !fx.is_dirty(1));
	KTEST_EXPECT(t, Fixture::log_is({ 1 }));
}

/* write_one_page: a clean page is only unlocked; a failed write with wait reports -EIO. */
void write_one_page_results(struct ktest *t)
{
	static const struct {
		bool dirty, fail;
		int ret, writes;
	} cases[] = {
		{ false, false, 0, 0 },
		{ true, false, 0, 1 },
		{ true, true, -EIO, 1 },
	};

	QuietFlusher quiet;
	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		struct page *page = find_or_create_page(fx.mapping(), 2, GFP_KERNEL);
		KTEST_ASSERT(t, page);
		SetPageUptodate(page);
		if (c.dirty)
			set_page_dirty(page);
		dev.defer = true;
		dev.error_on_completion = c.fail;
		KTEST_EXPECT_EQ(t, write_one_page(page, 1), c.ret);
		KTEST_EXPECT(t, !PageLocked(page));
		KTEST_EXPECT(t, !PageWriteback(page));
		KTEST_EXPECT_EQ(t, dev.log_len, c.writes);
		ClearPageError(page);
		put_page(page);
	}
}

/* ---- limits ---- */

/* Restores every setting a case changes. */
struct SavedSettings {
	int ratio = vm_dirty_ratio, bg_ratio = dirty_background_ratio;
	unsigned long bytes = vm_dirty_bytes, bg_bytes = dirty_background_bytes;
	unsigned long dirty_limit = global_wb_domain.dirty_limit;
	unsigned int flags = current->flags;
	~SavedSettings()
	{
		vm_dirty_ratio = ratio;
		dirty_background_ratio = bg_ratio;
		vm_dirty_bytes = bytes;
		dirty_background_bytes = bg_bytes;
		current->flags = flags;
		writeback_set_ratelimit();
		global_wb_domain.dirty_limit = dirty_limit;
	}
};

/* Thresholds of a domain of 100000 dirtyable pages from the four settings. */
void thresholds_from_settings(struct ktest *t)
{
	static const struct {
		int ratio, bg_ratio;
		unsigned long bytes, bg_bytes;
		bool boosted;
		unsigned long thresh, bg_thresh;
	} cases[] = {
		{ 20, 10, 0, 0, false, 19995, 9985 },
		/* Bytes win over ratios, rounded up to pages. */
		{ 20, 10, 8 << 20, 0, false, 2048, 1024 },       /* background over dirty: half */
		{ 20, 10, (8 << 20) + 1, 4 << 20, false, 2049, 1024 },
		{ 20, 10, 0, 4 << 20, false, 19995, 1024 },
		/* Background at or above dirty: half the dirty threshold. */
		{ 10, 20, 0, 0, false, 9985, 4992 },
		{ 10, 10, 0, 0, false, 9985, 4992 },
		{ 0, 10, 0, 0, false, 0, 0 },
		/* A writer for others: 25% more, plus 1/32 of the hard limit (3200 here). */
		{ 20, 10, 0, 0, true, 19995 + 4998 + 100, 9985 + 2496 + 100 },
	};

	SavedSettings saved;
	global_wb_domain.dirty_limit = 3200;
	for (const auto &c : cases) {
		vm_dirty_ratio = c.ratio;
		dirty_background_ratio = c.bg_ratio;
		vm_dirty_bytes = c.bytes;
		dirty_background_bytes = c.bg_bytes;
		if (c.boosted)
			current->flags |= PF_LIGHT_THROTTLE;
		else
			current->flags &= ~PF_LIGHT_THROTTLE;

		struct dirty_throttle_control dtc = {};
		dtc.dom = &global_wb_domain;
		dtc.avail = 100000;
		domain_dirty_limits(&dtc);
		KTEST_EXPECT_EQ(t, dtc.thresh, c.thresh);
		KTEST_EXPECT_EQ(t, dtc.bg_thresh, c.bg_thresh);
	}
	current->flags &= ~PF_LIGHT_THROTTLE;

	/* A memory-cgroup domain reads byte settings as a share of global dirtyable memory. */
	vm_dirty_ratio = 20;
	dirty_background_ratio = 10;
	vm_dirty_bytes = 8 << 20;
	dirty_background_bytes = 0;
	struct dirty_throttle_control gdtc = {};
	gdtc.dom = &global_wb_domain;
	gdtc.avail = 100000;
	struct dirty_throttle_control mdtc = {};
	mdtc.dom = &global_wb_domain;
	mdtc.gdtc = &gdtc;
	mdtc.avail = 50000;
	domain_dirty_limits(&mdtc);
	/* ceil(8 MiB / 100000) = 84 parts in 4096 of 50000 pages. */
	KTEST_EXPECT_EQ(t, mdtc.thresh, 1025);
	KTEST_EXPECT_EQ(t, mdtc.bg_thresh, 512);
}

/*
 * Byte settings near the top of their range: the thresholds follow them
 * instead of wrapping to nothing, and neither a context's share of such a
 * threshold nor a node's limit wraps.
 */
void huge_byte_settings_do_not_wrap(struct ktest *t)
{
	constexpr unsigned long kTop = ~0UL;
	constexpr unsigned long kTopPages = 1UL << 52; /* kTop bytes in pages, rounded up */
	static const struct {
		unsigned long bytes, bg_bytes;
		bool memcg;
		unsigned long thresh, bg_thresh;
	} cases[] = {
		{ kTop, 0, false, kTopPages, 9985 },
		{ kTop - 1, 0, false, kTopPages, 9985 },
		{ 0, kTop, false, 19995, 9997 },
		/* A memory cgroup of 50000 pages: at most all of its own dirtyable memory. */
		{ kTop, 0, true, 50000, 4992 },
		{ 0, kTop, true, 9997, 4998 },
	};

	SavedSettings saved;
	current->flags &= ~PF_LIGHT_THROTTLE;
	vm_dirty_ratio = 20;
	dirty_background_ratio = 10;
	for (const auto &c : cases) {
		vm_dirty_bytes = c.bytes;
		dirty_background_bytes = c.bg_bytes;
		struct dirty_throttle_control gdtc = {};
		gdtc.dom = &global_wb_domain;
		gdtc.avail = 100000;
		struct dirty_throttle_control mdtc = {};
		mdtc.dom = &global_wb_domain;
		mdtc.gdtc = &gdtc;
		mdtc.avail = 50000;
		struct dirty_throttle_control *dtc = c.memcg ? &mdtc : &gdtc;
		domain_dirty_limits(dtc);
		if (dtc->thresh != c.thresh || dtc->bg_thresh != c.bg_thresh)
			ktest_fail(t, __FILE__, __LINE__, "bytes %#lx, background bytes %#lx%s: %lu and %lu", c.bytes,
				   c.bg_bytes, c.memcg ? " (cgroup)" : "", dtc->thresh, dtc->bg_thresh);
	}

	/* A context with nearly all of a domain's completions, against a small and a huge threshold. */
	struct wb_domain dom;
	KTEST_ASSERT(t, wb_domain_init(&dom, GFP_KERNEL) == 0);
	struct fprop_local_percpu local;
	KTEST_ASSERT(t, fprop_local_init_percpu(&local, GFP_KERNEL) == 0);
	for (int i = 0; i < 8192; i++) {
		unsigned long flags;
		local_irq_save(flags);
		__fprop_inc_percpu(&dom.completions, &local);
		local_irq_restore(flags);
	}
	struct dirty_throttle_control dtc = {};
	dtc.dom = &dom;
	dtc.wb = &fx_bdi.wb;
	dtc.wb_completions = &local;
	dtc.thresh = 1UL << 40;
	dtc.bg_thresh = 1UL << 39;
	wb_dirty_limits(&dtc);
	unsigned long small = dtc.wb_thresh;
	KTEST_EXPECT(t, small > (1UL << 39));
	KTEST_EXPECT_EQ(t, dtc.wb_bg_thresh, small / 2);
	dtc.thresh = kTopPages;
	dtc.bg_thresh = kTopPages / 2;
	wb_dirty_limits(&dtc);
	/* 2^12 times the share of 2^40 pages, give or take the rounding. */
	if (dtc.wb_thresh / 4096 + 1 < small || dtc.wb_thresh / 4096 > small + 1)
		ktest_fail(t, __FILE__, __LINE__, "share of 2^52 pages %lu, of 2^40 pages %lu", dtc.wb_thresh, small);
	KTEST_EXPECT_EQ(t, dtc.wb_bg_thresh, dtc.wb_thresh / 2);
	fprop_local_destroy_percpu(&local);
	wb_domain_exit(&dom);

	/* The node of a thousand dirty pages is well within a limit of 2^64 bytes. */
	QuietFlusher quiet;
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	for (pgoff_t i = 0; i < 1024; i++)
		KTEST_ASSERT(t, dirty_page_at(fx.mapping(), i));
	struct page *page = find_get_page(fx.mapping(), 0);
	KTEST_ASSERT(t, page);
	struct pglist_data *pgdat = page_pgdat(page);
	put_page(page);
	vm_dirty_bytes = kTop;
	KTEST_EXPECT(t, node_dirty_ok(pgdat));
	vm_dirty_bytes = 0;
}

/* The handlers' checks and side effects, and the ratelimit they recompute. */
void sysctl_handlers(struct ktest *t)
{
	SavedSettings saved;
	int zero = 0, hundred = 100;
	unsigned long one_ul = 1, bytes_min = 2 * PAGE_SIZE;
	/* The rows as the vm table has them. */
	struct ctl_table ratio_row = { .procname = "dirty_ratio", .data = &vm_dirty_ratio,
				       .maxlen = sizeof(int), .mode = 0644,
				       .proc_handler = dirty_ratio_handler, .extra1 = &zero,
				       .extra2 = &hundred };
	struct ctl_table bg_ratio_row = { .procname = "dirty_background_ratio",
					  .data = &dirty_background_ratio, .maxlen = sizeof(int),
					  .mode = 0644, .proc_handler = dirty_background_ratio_handler,
					  .extra1 = &zero, .extra2 = &hundred };
	struct ctl_table bytes_row = { .procname = "dirty_bytes", .data = &vm_dirty_bytes,
				       .maxlen = sizeof(long), .mode = 0644,
				       .proc_handler = dirty_bytes_handler, .extra1 = &bytes_min };
	struct ctl_table bg_bytes_row = { .procname = "dirty_background_bytes",
					  .data = &dirty_background_bytes, .maxlen = sizeof(long),
					  .mode = 0644, .proc_handler = dirty_background_bytes_handler,
					  .extra1 = &one_ul };
	struct ctl_table interval_row = { .procname = "dirty_writeback_centisecs",
					  .data = &dirty_writeback_interval, .maxlen = sizeof(int),
					  .mode = 0644,
					  .proc_handler = dirty_writeback_centisecs_handler };

	/* Writes the text as a user's write of the file would. */
	auto write_text = [&](struct ctl_table *row, const char *text) {
		char buf[32];
		size_t len = strlen(text);
		loff_t pos = 0;

		memcpy(buf, text, len);
		mm_segment_t old_fs = get_fs();
		set_fs(KERNEL_DS);
		int ret = row->proc_handler(row, 1, buf, &len, &pos);
		set_fs(old_fs);
		return ret;
	};
	auto write_long = [&](struct ctl_table *row, long v) {
		char text[24];

		snprintf(text, sizeof(text), "%ld\n", v);
		return write_text(row, text);
	};
	auto write_int = write_long;

	vm_dirty_ratio = 20;
	vm_dirty_bytes = 0;
	/* Bytes then the same ratio again: the ratio applies, dirty_bytes reads 0. */
	KTEST_EXPECT_EQ(t, write_long(&bytes_row, 8192), 0);
	KTEST_EXPECT_EQ(t, vm_dirty_bytes, 8192);
	KTEST_EXPECT_EQ(t, vm_dirty_ratio, 0);
	KTEST_EXPECT_EQ(t, write_int(&ratio_row, 20), 0);
	KTEST_EXPECT_EQ(t, vm_dirty_ratio, 20);
	KTEST_EXPECT_EQ(t, vm_dirty_bytes, 0);
	/* The limit recomputed is the ratio's, not the two pages of the byte count it replaced. */
	unsigned long bg_now, thresh_now;
	global_dirty_limits(&bg_now, &thresh_now);
	if (global_wb_domain.dirty_limit * 2 < thresh_now || global_wb_domain.dirty_limit > thresh_now * 2)
		ktest_fail(t, __FILE__, __LINE__, "dirty limit %lu after the ratio, threshold %lu",
			   global_wb_domain.dirty_limit, thresh_now);
	/* The same ratio once more recomputes nothing. */
	ratelimit_pages = 12345;
	KTEST_EXPECT_EQ(t, write_int(&ratio_row, 20), 0);
	KTEST_EXPECT_EQ(t, ratelimit_pages, 12345);
	/* Out of bounds is refused and changes nothing. */
	KTEST_EXPECT_EQ(t, write_int(&ratio_row, 101), -EINVAL);
	KTEST_EXPECT_EQ(t, write_int(&bg_ratio_row, -1), -EINVAL);
	KTEST_EXPECT_EQ(t, vm_dirty_ratio, 20);
	/* Too small a byte count is skipped without an error. */
	KTEST_EXPECT_EQ(t, write_long(&bytes_row, 4096), 0);
	KTEST_EXPECT_EQ(t, vm_dirty_bytes, 0);
	KTEST_EXPECT_EQ(t, vm_dirty_ratio, 20);
	/* A skipped background byte count still zeroes the background ratio. */
	dirty_background_ratio = 10;
	dirty_background_bytes = 0;
	KTEST_EXPECT_EQ(t, write_long(&bg_bytes_row, 0), 0);
	KTEST_EXPECT_EQ(t, dirty_background_bytes, 0);
	KTEST_EXPECT_EQ(t, dirty_background_ratio, 0);
	KTEST_EXPECT_EQ(t, write_int(&bg_ratio_row, 5), 0);
	KTEST_EXPECT_EQ(t, dirty_background_ratio, 5);
	/* The flusher interval takes anything; an unreadable value leaves it. */
	unsigned int interval = dirty_writeback_interval;
	KTEST_EXPECT_EQ(t, write_text(&interval_row, "x"), 0);
	KTEST_EXPECT_EQ(t, dirty_writeback_interval, interval);
	KTEST_EXPECT_EQ(t, write_int(&interval_row, (int)interval), 0);

	/* A dirty threshold of 1000 pages: 1000 / (processors x 32), at least 16. */
	KTEST_EXPECT_EQ(t, write_long(&bytes_row, 1000L * PAGE_SIZE), 0);
	long want = 1000 / ((long)num_online_cpus() * 32);
	KTEST_EXPECT_EQ(t, ratelimit_pages, want < 16 ? 16 : want);
	KTEST_EXPECT_EQ(t, global_wb_domain.dirty_limit, 1000);
}

/* Device ratio limits: refused changes leave everything as it was. */
void device_ratios(struct ktest *t)
{
	struct backing_dev_info a = {}, b = {};
	KTEST_ASSERT(t, bdi_init(&a) == 0);
	KTEST_ASSERT(t, bdi_init(&b) == 0);
	unsigned int sum = bdi_min_ratio;

	KTEST_EXPECT_EQ(t, bdi_set_max_ratio(&a, 101), -EINVAL);
	KTEST_EXPECT_EQ(t, bdi_set_max_ratio(&a, 50), 0);
	KTEST_EXPECT_EQ(t, a.max_prop_frac, 512);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&a, 60), -EINVAL);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&a, 40), 0);
	KTEST_EXPECT_EQ(t, bdi_set_max_ratio(&a, 30), -EINVAL);
	KTEST_EXPECT_EQ(t, a.max_ratio, 50);
	KTEST_EXPECT_EQ(t, bdi_min_ratio, sum + 40);
	/* The sum of all minimums stays below 100. */
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&b, 60 - sum), -EINVAL);
	KTEST_EXPECT_EQ(t, b.min_ratio, 0);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&b, 59 - sum), 0);
	KTEST_EXPECT_EQ(t, bdi_min_ratio, 99);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&b, 0), 0);
	KTEST_EXPECT_EQ(t, bdi_set_min_ratio(&a, 0), 0);
	KTEST_EXPECT_EQ(t, bdi_min_ratio, sum);
	bdi_destroy(&a);
	bdi_destroy(&b);
}

/* ---- position ratio and estimates ---- */

/* The control lines at chosen points (expected values worked out by hand from the lines). */
void position_ratio_table(struct ktest *t)
{
	static const struct {
		unsigned long thresh, bg_thresh, dirty, dom_limit;
		unsigned long wb_dirty, wb_thresh, wb_bg_thresh, write_bw;
		bool strict;
		unsigned long pos_ratio;
	} cases[] = {
		/* Strict, context nearly clean: twice the global line, at most 2.0. */
		{ 1000, 500, 875, 0, 0, 0, 0, 100, true, 2048 },   /* at the set-point */
		{ 1000, 500, 950, 0, 0, 0, 0, 100, true, 1606 },
		{ 1000, 500, 0, 0, 0, 0, 0, 100, true, 2048 },     /* far below: clamped */
		{ 1000, 500, 1000, 0, 0, 0, 0, 100, true, 0 },     /* at the limit */
		{ 1000, 500, 1000, 2000, 3, 0, 0, 100, true, 2048 }, /* the hard limit lags above */
		/* Strict: the lower of the global line and the context's own cubic. */
		{ 1000, 500, 875, 0, 75, 100, 50, 100, true, 1024 },
		{ 1000, 500, 950, 0, 75, 100, 50, 100, true, 803 },
		{ 1000, 500, 950, 0, 100, 100, 50, 100, true, 0 }, /* context at its share */
		/* The context's linear line. */
		{ 1000, 500, 875, 0, 500, 1000, 500, 100, false, 1503 },
		{ 1000, 500, 950, 0, 500, 1000, 500, 100, false, 1178 },
		{ 1000, 500, 875, 0, 100, 1000, 500, 100, false, 10075 }, /* reserve area */
		{ 1000, 500, 875, 0, 10, 1000, 500, 100, false, 17048 },  /* deep in it: x8 */
		{ 1000, 500, 875, 0, 1200, 1000, 500, 10, false, 256 },   /* past the line: 1/4 */
		/*
		 * Background threshold a page below the threshold: the set-point is
		 * a page below the limit, and dirty far below it is free run (2.0),
		 * not a cube that overflowed.
		 */
		{ 1000000, 999999, 1000, 0, 3, 0, 0, 100, true, 2048 },
		{ 1000000, 999999, 1000, 0, 900, 1000, 999, 100, true, 2048 },
		{ 1000000, 999999, 1000, 0, 500000, 1000000, 999999, 100, false, 1283606 },
	};

	struct backing_dev_info bdi = {};
	struct bdi_writeback wb = {};
	struct wb_domain dom = {};
	wb.bdi = &bdi;

	for (const auto &c : cases) {
		bdi.capabilities = c.strict ? BDI_CAP_STRICT_DIRTY_LIMIT : 0;
		wb.avg_write_bandwidth = c.write_bw;
		dom.dirty_limit = c.dom_limit;
		struct dirty_throttle_control dtc = {};
		dtc.dom = &dom;
		dtc.wb = &wb;
		dtc.thresh = c.thresh;
		dtc.bg_thresh = c.bg_thresh;
		dtc.dirty = c.dirty;
		dtc.wb_dirty = c.wb_dirty;
		dtc.wb_thresh = c.wb_thresh;
		dtc.wb_bg_thresh = c.wb_bg_thresh;
		dtc.pos_ratio = 12345;
		wb_position_ratio(&dtc);
		KTEST_EXPECT_EQ(t, dtc.pos_ratio, c.pos_ratio);
	}
}

/*
 * Bandwidth estimates: nothing within 50 ticks of the last, only the
 * stamps after an idle second, the plain average after a long interval;
 * the hard limit follows thresh up at once and down by 1/32 of the gap;
 * the rate limit never reaches 0 and moves only towards the set-point.
 */
void bandwidth_estimates(struct ktest *t)
{
	struct backing_dev_info bdi = {};
	KTEST_ASSERT(t, bdi_init(&bdi) == 0);
	struct bdi_writeback *wb = &bdi.wb;
	struct dirty_throttle_control dtc = {};
	dtc.dom = &global_wb_domain;
	dtc.wb = wb;
	dtc.wb_completions = &wb->completions;

	unsigned long bw0 = wb->write_bandwidth;
	wb->bw_time_stamp = jiffies;
	__add_wb_stat(wb, WB_WRITTEN, 1000);
	__wb_update_bandwidth(&dtc, nullptr, jiffies, false);
	KTEST_EXPECT_EQ(t, wb->write_bandwidth, bw0);
	KTEST_EXPECT_EQ(t, wb->written_stamp, 0);

	/* Idle for 2000 ticks before the caller started: stamps only. */
	wb->bw_time_stamp = jiffies - 2000;
	__wb_update_bandwidth(&dtc, nullptr, jiffies, false);
	KTEST_EXPECT_EQ(t, wb->write_bandwidth, bw0);
	KTEST_EXPECT_EQ(t, wb->written_stamp, (unsigned long)wb_stat(wb, WB_WRITTEN));

	/* Busy for 2000 ticks: 4000 pages in 2000 ticks is 500 pages a second. */
	unsigned long old = jiffies - 2000;
	wb->bw_time_stamp = old;
	__add_wb_stat(wb, WB_WRITTEN, 4000);
	__wb_update_bandwidth(&dtc, nullptr, old - 1, false);
	unsigned long elapsed = wb->bw_time_stamp - old;
	KTEST_EXPECT_EQ(t, wb->write_bandwidth, 4000UL * HZ / elapsed);
	KTEST_EXPECT_EQ(t, wb->avg_write_bandwidth, wb->write_bandwidth);

	struct wb_domain dom = {};
	spin_lock_init(&dom.lock);
	dom.dirty_limit_tstamp = jiffies - 1000;
	dtc.dom = &dom;
	dtc.thresh = 1000;
	dom.dirty_limit = 500;
	domain_update_bandwidth(&dtc, jiffies + 100);
	KTEST_EXPECT_EQ(t, dom.dirty_limit, 1000);
	dom.dirty_limit = 1320;
	dtc.dirty = 200;
	domain_update_bandwidth(&dtc, jiffies + 200);
	KTEST_EXPECT_EQ(t, dom.dirty_limit, 1310);
	/* Within 50 ticks of the last update: unchanged. */
	domain_update_bandwidth(&dtc, jiffies + 220);
	KTEST_EXPECT_EQ(t, dom.dirty_limit, 1310);

	/* Below the set-point, with the balanced rate below the current one: no move. */
	dtc.thresh = 1000;
	dtc.bg_thresh = 500;
	dtc.dirty = 100;
	dom.dirty_limit = 1000;
	dtc.pos_ratio = 1024;
	wb->dirty_ratelimit = 1000;
	wb->balanced_dirty_ratelimit = 1000;
	wb->avg_write_bandwidth = 100;
	wb->dirtied_stamp = 0;
	wb_update_dirty_ratelimit(&dtc, 50000, 250);
	KTEST_EXPECT_EQ(t, wb->dirty_ratelimit, 1000);
	KTEST_EXPECT(t, wb->balanced_dirty_ratelimit <= 100);
	/* Above it, with every estimate lower: it comes down, never to 0. */
	dtc.dirty = 990;
	dtc.pos_ratio = 0;
	wb->avg_write_bandwidth = 1;
	for (int i = 0; i < 200; i++)
		wb_update_dirty_ratelimit(&dtc, 50000, 250);
	KTEST_EXPECT(t, wb->dirty_ratelimit < 1000);
	KTEST_EXPECT(t, wb->dirty_ratelimit >= 1);

	/*
	 * The dirtied count came back below its stamp (redirtied pages are
	 * taken off it): nothing was dirtied, so the balanced rate is the whole
	 * write bandwidth, not the near 0 of a wrapped, huge dirty rate.
	 */
	dtc.dirty = 100;
	dtc.pos_ratio = 1024;
	wb->avg_write_bandwidth = 100;
	wb->dirty_ratelimit = 1000;
	wb->balanced_dirty_ratelimit = 1000;
	wb->dirtied_stamp = 1000;
	wb_update_dirty_ratelimit(&dtc, 900, 250);
	KTEST_EXPECT_EQ(t, wb->balanced_dirty_ratelimit, 100);

	percpu_counter_set(&wb->stat[WB_WRITTEN], 0);
	bdi_destroy(&bdi);
}

/*
 * Below the midpoint of the background and dirty thresholds a writer never
 * sleeps, and may dirty about the square root of the distance to the dirty
 * threshold before it checks again.
 */
void free_run_interval(struct ktest *t)
{
	static const struct {
		unsigned long distance, pause_pages;
	} cases[] = { { 1, 1 }, { 3, 1 }, { 4, 2 }, { 16, 4 }, { 256, 16 }, { 511, 16 }, { 1024, 32 } };

	QuietFlusher quiet;
	SavedSettings saved;
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());

	for (const auto &c : cases) {
		unsigned long dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS) +
				      global_node_page_state(NR_WRITEBACK);
		/* Dirty threshold `distance` pages above the count, background one page below it. */
		vm_dirty_bytes = (dirty + c.distance) * PAGE_SIZE;
		dirty_background_bytes = (dirty + c.distance - 1) * PAGE_SIZE;
		current->nr_dirtied = current->nr_dirtied_pause = 1;
		current->dirty_paused_when = 0;
		unsigned long before = jiffies;
		balance_dirty_pages_ratelimited(fx.mapping());
		KTEST_EXPECT_EQ(t, current->nr_dirtied, 0);
		KTEST_EXPECT_EQ(t, current->nr_dirtied_pause, c.pause_pages);
		KTEST_EXPECT(t, time_after_eq(current->dirty_paused_when, before));
	}
	current->nr_dirtied = 0;
	current->nr_dirtied_pause = 32;
}

/* ---- throttling ---- */

/*
 * 256 pages of the fixture dirtied, with the byte thresholds set well above
 * the midpoint between them and far below the hard limit: a high rate, tiny
 * pauses. Pages the flusher writes meanwhile stay under writeback, so the
 * judged count holds still.
 */
bool dirty_above_the_midpoint(Fixture &fx)
{
	dev.defer = true;
	for (pgoff_t i = 0; i < 256; i++)
		if (!dirty_page_at(fx.mapping(), i))
			return false;
	unsigned long dirty = global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_UNSTABLE_NFS) +
			      global_node_page_state(NR_WRITEBACK);
	vm_dirty_bytes = (dirty + 8) * PAGE_SIZE;
	dirty_background_bytes = (dirty - 200) * PAGE_SIZE;
	global_wb_domain.dirty_limit = dirty * 64;
	return true;
}

/*
 * Over the free-run ceiling, a writer whose paid-up time lies more than a
 * second in the past (it was idle) starts counting afresh from now rather
 * than running free until that credit is used up. One within the second
 * keeps its credit; owing less than a tick, it may dirty more pages before
 * the next check instead.
 */
void writer_far_behind_starts_afresh(struct ktest *t)
{
	static const struct {
		unsigned long behind;
		bool afresh;
	} cases[] = { { 10 * HZ, true }, { HZ / 2, false } };

	QuietFlusher quiet;
	SavedSettings saved;
	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		KTEST_ASSERT(t, dirty_above_the_midpoint(fx));
		unsigned long start = jiffies;
		current->nr_dirtied = current->nr_dirtied_pause = 1;
		current->dirty_paused_when = start - c.behind;
		balance_dirty_pages_ratelimited(fx.mapping());
		if (c.afresh) {
			KTEST_EXPECT_EQ(t, current->nr_dirtied, 0);
			KTEST_EXPECT(t, time_after_eq(current->dirty_paused_when, start));
		} else {
			KTEST_EXPECT_EQ(t, current->nr_dirtied, 1);
			KTEST_EXPECT_EQ(t, current->dirty_paused_when, start - c.behind);
			KTEST_EXPECT_EQ(t, current->nr_dirtied_pause, 2);
		}
		current->dirty_paused_when = 0;
		current->nr_dirtied = 0;
		current->nr_dirtied_pause = 32;
	}
}


/*
 * A writer that has paid in advance for less than the shortest pause takes
 * none, and its throttling event says so: a pause of at most 0, never the
 * shortfall it did not sleep.
 */
void paid_up_writer_traces_no_pause(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	constexpr size_t kBuf = 65536;
	char *buf = static_cast<char *>(kmalloc(kBuf, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	QuietFlusher quiet;
	SavedSettings saved;
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	KTEST_ASSERT(t, dirty_above_the_midpoint(fx));
	/*
	 * A slow device and a modest rate: the longest pause is 50 ticks, the
	 * shortest 5 (32 pages a check at 8 ticks), and one page costs less
	 * than a tick. Restored before the fixture's end cleans the context.
	 */
	struct bdi_writeback *wb = &fx_bdi.wb;
	struct SavedRates {
		struct bdi_writeback *wb;
		unsigned long avg = wb->avg_write_bandwidth, dirty_rl = wb->dirty_ratelimit;
		~SavedRates()
		{
			wb->avg_write_bandwidth = avg;
			wb->dirty_ratelimit = dirty_rl;
		}
	} rates{ wb };
	int early = 0;
	for (unsigned long ahead = 1; ahead <= 4; ahead++) {
		wb->avg_write_bandwidth = 31;
		wb->dirty_ratelimit = 1000;
		wb->bw_time_stamp = jiffies;
		ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
		ktest_tracefs::write("events/writeback/balance_dirty_pages/enable", "1");
		current->nr_dirtied = current->nr_dirtied_pause = 1;
		current->dirty_paused_when = jiffies + ahead;
		balance_dirty_pages_ratelimited(fx.mapping());
		ktest_tracefs::write("events/writeback/balance_dirty_pages/enable", "0");
		ktest_tracefs::read("trace", buf, kBuf);
		const char *pause = strstr(buf, " pause=");
		/* Paid up (no sleep: the count stays, the allowance grew). */
		if (current->nr_dirtied == 1) {
			early++;
			KTEST_EXPECT(t, pause && (!strncmp(pause, " pause=0 ", 9) || pause[7] == '-'));
		}
		current->dirty_paused_when = 0;
		current->nr_dirtied = 0;
		current->nr_dirtied_pause = 32;
	}
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT(t, early > 0);
	kfree(buf);
}

/*
 * Pages an exited task dirtied and never paid for are charged to the next
 * writer on that processor, up to its allowance, and only once.
 */
void exited_writers_leaks_are_charged(struct ktest *t)
{
	SavedSettings saved;
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	/* The processor's own count must not force a check meanwhile. */
	ratelimit_pages = 1L << 30;
	set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
	/* Only the cases' leaks: not those of writers of earlier suites that exited on this processor. */
	this_cpu_write(dirty_throttle_leaks, 0);

	/*
	 * The allowance is cut to 8 pages while the context is marked over its
	 * limit. The mark outlives the cases that set it (the suite's device is
	 * registered once), and a throttling case whose global count another
	 * processor pushed past the hard limit leaves it set: each row says
	 * which allowance it means instead of taking what is left.
	 */
	struct bdi_writeback *wb = &fx_bdi.wb;
	static const struct {
		bool exceeded;
		int leaked, nr_dirtied_before, nr_dirtied_after;
	} cases[] = {
		{ false, 5, 0, 5 },  /* all of it */
		{ false, 0, 5, 5 },  /* nothing left to charge */
		/* Up to the allowance of 32, which sends the writer into the (free-running) check; 8 stay. */
		{ false, 40, 0, 0 },
		{ false, 0, 0, 8 },
		/* Over the limit: 8 of 12 are charged and the check runs; 4 stay. */
		{ true, 12, 0, 0 },
		{ false, 0, 0, 4 },
	};
	for (const auto &c : cases) {
		wb->dirty_exceeded = c.exceeded;
		dirty_throttle_leaks_add(c.leaked);
		current->nr_dirtied = c.nr_dirtied_before;
		current->nr_dirtied_pause = 32;
		balance_dirty_pages_ratelimited(fx.mapping());
		KTEST_EXPECT_EQ(t, current->nr_dirtied, c.nr_dirtied_after);
	}
	wb->dirty_exceeded = 0;
	current->nr_dirtied = 0;
	set_cpus_allowed_ptr(current, cpu_possible_mask);
}

/*
 * A writer dirtying eight times the dirty limit is held at it: the flusher
 * writes behind it, the dirty count stays near the limit, and (on one
 * processor) the writer spends time in the pauses.
 */
void fast_writer_is_throttled(struct ktest *t)
{
	constexpr unsigned long kLimit = 512, kPages = 4096;

	SavedSettings saved;
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());

	unsigned long base = (unsigned long)(node_state_now(NR_FILE_DIRTY) + node_state_now(NR_WRITEBACK));
	vm_dirty_bytes = (base + kLimit) * PAGE_SIZE;
	dirty_background_bytes = (base + kLimit / 4) * PAGE_SIZE;
	writeback_set_ratelimit();

	unsigned long max_dirty = 0, slept = 0;
	unsigned long start = jiffies;
	for (unsigned long i = 0; i < kPages; i++) {
		KTEST_ASSERT(t, dirty_page_at(fx.mapping(), i));
		unsigned long t0 = jiffies;
		balance_dirty_pages_ratelimited(fx.mapping());
		slept += jiffies - t0;
		unsigned long d = (unsigned long)node_state_now(NR_FILE_DIRTY);
		if (d > max_dirty)
			max_dirty = d;
	}
	unsigned long ticks = jiffies - start;

	pr_info("pc.dirty: %lu pages in %lu ticks, %lu of them paused, at most %lu dirty (limit %lu)\n", kPages,
		ticks, slept, max_dirty - base, kLimit);
	KTEST_EXPECT(t, dev.log_len > 0);
	/* Held near the limit instead of dirtying all its pages. */
	KTEST_EXPECT(t, max_dirty < base + kLimit + kLimit / 2);
	/*
	 * A writer that got into the throttled range (beyond the middle of the
	 * background and hard limits) pays with time. Below it the writer runs
	 * free: the flusher kept up, on more processors on its own and on one
	 * when the flusher it woke preempted it.
	 */
	const unsigned long freerun = (kLimit + kLimit / 4) / 2;
	if (num_online_cpus() == 1 && max_dirty > base + freerun)
		KTEST_EXPECT(t, slept > 0);
	KTEST_EXPECT_EQ(t, filemap_write_and_wait(fx.mapping()), 0);
}

const struct ktest_case pc_dirty_cases[] = {
	KTEST_CASE(counters_follow_each_step),
	KTEST_CASE(uncounted_pages),
	KTEST_CASE(walk_order_range_and_stops),
	KTEST_CASE(tagged_pass_ignores_new_dirt),
	KTEST_CASE(integrity_pass_waits_for_writeback),
	KTEST_CASE(write_one_page_results),
	KTEST_CASE(thresholds_from_settings),
	KTEST_CASE(sysctl_handlers),
	KTEST_CASE(device_ratios),
	KTEST_CASE(position_ratio_table),
	KTEST_CASE(bandwidth_estimates),
	KTEST_CASE(free_run_interval),
	KTEST_CASE(writer_far_behind_starts_afresh),
	KTEST_CASE(exited_writers_leaks_are_charged),
	KTEST_CASE(fast_writer_is_throttled),
	KTEST_CASE(huge_byte_settings_do_not_wrap),
	KTEST_CASE(redirtied_during_integrity_write_is_queued),
	KTEST_CASE(paid_up_writer_traces_no_pause),
};

} // namespace

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite pc_dirty_suite = {
	"pc.dirty", pc_dirty_cases, sizeof(pc_dirty_cases) / sizeof(pc_dirty_cases[0]), pc_dirty_init,
};
