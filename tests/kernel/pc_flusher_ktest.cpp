/*
 * Inode writeback and the flusher on a file system of the suite's own. Its
 * "device" stores nothing: it counts the pages and inodes it is asked to
 * write, logs which inode each page write was for, and completes a page's
 * writeback at once or later from a work item (so that sync and fsync must
 * wait), with or without an I/O error. The cases judge the inode lists of
 * the device's writeback context, the order and number of writes, the
 * waits of the sync calls, the reporting of errors and the expiry of dirty
 * inodes by those counts.
 */
#include <varno/atomic.h>
#include <varno/backing-dev.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/eventfd.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/libfs.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mount.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/pipe_fs_i.h>
#include <varno/uaccess.h>
#include <varno/rcupdate.h>
#include <varno/trace_events_writeback.h>
#include <varno/rwsem.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sync_calls.h>
#include <varno/vmstat.h>
#include <varno/workqueue.h>
#include <varno/writeback.h>
#include "ktest_pc_files.h"
#include "ktest_vfs.h"
#include "ktest_log.h"
#include <varno/sprintf.h>

namespace {

using ktest_pc::node_state_now;

/* ---- the device ---- */

constexpr int kLogSize = 4096;
constexpr int kMaxDeferred = 256;

struct Device {
	atomic_t page_writes;
	atomic_t inode_writes;
	atomic_t sync_fs_calls;
	bool fail;			/* completions report -EIO */
	bool defer;			/* completions run from end_work */
	bool refuse;			/* writepage fails at once with -EIO, starting nothing */
	unsigned long first_write;	/* jiffies of the first page write, 0 before */
	void (*on_write_inode)(struct inode *inode); /* a case's step run in the inode write */

	spinlock_t lock;		/* log and deferred */
	int log_len;
	unsigned long log[kLogSize];	/* inode number of each page write, in order */
	int nr_deferred;
	struct page *deferred[kMaxDeferred];
};

Device dev;

void end_one(struct page *page)
{
	if (dev.fail) {
		SetPageError(page);
		mapping_set_error(page->mapping, -EIO);
	}
	end_page_writeback(page);
}

/* Completes the deferred writes, as a device's interrupt would some time later. */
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
		end_one(page);
		put_page(page);
	}
}

DECLARE_DELAYED_WORK(end_work, end_deferred);

int fx_writepage(struct page *page, struct writeback_control *wbc)
{
	bool queued = false;

	spin_lock(&dev.lock);
	if (!dev.first_write)
		dev.first_write = jiffies | 1;
	if (dev.log_len < kLogSize)
		dev.log[dev.log_len++] = page->mapping->host->i_ino;
	spin_unlock(&dev.lock);
	atomic_inc(&dev.page_writes);

	if (dev.refuse) {
		unlock_page(page);
		return -EIO;
	}
	set_page_writeback(page);
	unlock_page(page);

	if (dev.defer) {
		get_page(page);
		spin_lock(&dev.lock);
		if (dev.nr_deferred < kMaxDeferred) {
			dev.deferred[dev.nr_deferred++] = page;
			queued = true;
		}
		spin_unlock(&dev.lock);
		if (queued) {
			schedule_delayed_work(&end_work, HZ / 20);
			return 0;
		}
		put_page(page);
	}
	end_one(page);
	return 0;
}

int fx_write_inode(struct inode *inode, struct writeback_control *wbc)
{
	atomic_inc(&dev.inode_writes);
	if (dev.on_write_inode)
		dev.on_write_inode(inode);
	return 0;
}

int fx_sync_fs(struct super_block *sb, int wait)
{
	atomic_inc(&dev.sync_fs_calls);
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
	.write_inode = fx_write_inode,
	.drop_inode = generic_delete_inode,
	.sync_fs = fx_sync_fs,
	.statfs = simple_statfs,
};

struct backing_dev_info fx_bdi;

int fx_fill_super(struct super_block *sb, void *data, int silent)
{
	return ktest_pc::fill_super(sb, 0x70636673, &fx_bdi, &fx_sops);
}

struct dentry *fx_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
	return mount_nodev(type, flags, data, fx_fill_super);
}

struct file_system_type fx_type = {
	.name = "pcflushtest",
	.mount = fx_mount,
	.kill_sb = kill_litter_super,
};

int pc_flusher_init(void)
{
	spin_lock_init(&dev.lock);
	return bdi_setup_and_register(&fx_bdi, "pcflushtest");
}

/* Waits up to ms milliseconds, in steps of 10, for cond. */
template <typename Cond>
bool wait_for(Cond cond, unsigned int ms = 20000)
{
	for (unsigned int waited = 0; !cond(); waited += 10) {
		if (waited >= ms)
			return false;
		msleep(10);
	}
	return true;
}

enum WbList { kNoList, kDirty, kIo, kMoreIo, kDirtyTime };

/*
 * A mount of the suite's file system whose files are made on demand. The
 * device starts with counts at zero; at the end the files are gone, every
 * page they cached and dirtied is counted out again and the writeback
 * context holds no inode.
 */
class Fixture {
public:
	static constexpr int kMaxFiles = 6;

	explicit Fixture(struct ktest *t) : t_(t)
	{
		saved_writeback_ = dirty_writeback_interval;
		saved_expire_ = dirty_expire_interval;
		saved_dirty_bytes_ = vm_dirty_bytes;
		saved_bg_bytes_ = dirty_background_bytes;
		/*
		 * Background writeback would write every dirty inode whatever its
		 * age: keep the device well below its background threshold, with
		 * a share of it of its own however few writes it completed yet.
		 */
		vm_dirty_bytes = 4UL << 30;
		dirty_background_bytes = 2UL << 30;
		min_ratio_ok_ = bdi_set_min_ratio(&fx_bdi, 10) == 0;
		file_pages_ = node_state_now(NR_FILE_PAGES);
		dirty_pages_ = node_state_now(NR_FILE_DIRTY);
		writeback_pages_ = node_state_now(NR_WRITEBACK);
		atomic_set(&dev.page_writes, 0);
		atomic_set(&dev.inode_writes, 0);
		atomic_set(&dev.sync_fs_calls, 0);
		dev.fail = false;
		dev.defer = false;
		dev.first_write = 0;
		dev.on_write_inode = nullptr;
		dev.log_len = 0;
		mnt_ = kern_mount(&fx_type);
		if (IS_ERR(mnt_))
			mnt_ = nullptr;
	}
	~Fixture()
	{
		struct bdi_writeback *wb = &fx_bdi.wb;

		dev.fail = false;
		dev.defer = false;
		flush_delayed_work(&end_work);
		for (int i = 0; i < nr_files_; i++)
			fput(files_[i]);
		flush_delayed_fput();
		if (mnt_) {
			kern_unmount(mnt_);
			ktest_vfs::settle();
		}
		flush_delayed_work(&end_work);
		dirty_writeback_interval = saved_writeback_;
		dirty_expire_interval = saved_expire_;
		vm_dirty_bytes = saved_dirty_bytes_;
		dirty_background_bytes = saved_bg_bytes_;
		if (min_ratio_ok_)
			bdi_set_min_ratio(&fx_bdi, 0);

		spin_lock(&wb->list_lock);
		bool empty = list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io) &&
			     list_empty(&wb->b_dirty_time);
		spin_unlock(&wb->list_lock);
		KTEST_EXPECT(t_, empty);
		KTEST_EXPECT(t_, !wb_has_dirty_io(wb));
		KTEST_EXPECT_EQ(t_, atomic_long_read(&fx_bdi.tot_write_bandwidth), 0);
		KTEST_EXPECT(t_, node_state_now(NR_FILE_DIRTY) <= dirty_pages_);
		KTEST_EXPECT(t_, node_state_now(NR_WRITEBACK) <= writeback_pages_);
		/* Other processors' page-cache users move the count meanwhile. */
		if (num_online_cpus() == 1)
			KTEST_EXPECT_EQ(t_, node_state_now(NR_FILE_PAGES), file_pages_);
	}
	Fixture(const Fixture &) = delete;
	Fixture &operator=(const Fixture &) = delete;

	bool ok() const { return mnt_ && min_ratio_ok_; }
	struct super_block *sb() const { return mnt_->mnt_sb; }

	/* A new file, hashed (so that dirtying queues it), open for writing. */
	struct file *make_file()
	{
		char name[8] = { 'f', (char)('0' + nr_files_), 0 };

		if (!mnt_ || nr_files_ == kMaxFiles)
			return nullptr;
		struct dentry *d;
		struct inode *inode = ktest_pc::new_root_inode(mnt_, name, &d);
		if (!inode)
			return nullptr;
		inode->i_mode = S_IFREG | 0644;
		inode->i_fop = &fx_fops;
		inode->i_mapping->a_ops = &fx_aops;
		insert_inode_hash(inode);
		d_add(d, inode);
		struct path path = { mnt_, d };
		struct file *f = dentry_open(&path, O_RDWR, current_cred());
		if (IS_ERR(f))
			return nullptr;
		files_[nr_files_++] = f;
		return f;
	}

	/* Dirties pages [first, first + nr) of the file, as a buffered write would. */
	bool dirty(struct file *f, pgoff_t first, unsigned long nr)
	{
		struct address_space *mapping = f->f_mapping;

		for (pgoff_t idx = first; idx < first + nr; idx++) {
			struct page *page = find_or_create_page(mapping, idx, GFP_KERNEL);
			if (!page)
				return false;
			SetPageUptodate(page);
			set_page_dirty(page);
			unlock_page(page);
			put_page(page);
		}
		struct inode *inode = mapping->host;
		loff_t end = (loff_t)(first + nr) << PAGE_SHIFT;
		if (inode->i_size < end)
			inode->i_size = end;
		return true;
	}

	/* Which list of the device's context holds the inode, and at which position from the head. */
	static WbList where(struct inode *inode, int *pos = nullptr)
	{
		struct bdi_writeback *wb = &fx_bdi.wb;
		struct list_head *lists[] = { &wb->b_dirty, &wb->b_io, &wb->b_more_io, &wb->b_dirty_time };
		WbList found = kNoList;

		spin_lock(&wb->list_lock);
		for (int l = 0; l < 4 && found == kNoList; l++) {
			int n = 0;
			for (struct list_head *p = lists[l]->next; p != lists[l]; p = p->next, n++) {
				if (p == &inode->i_io_list) {
					found = (WbList)(l + 1);
					if (pos)
						*pos = n;
					break;
				}
			}
		}
		spin_unlock(&wb->list_lock);
		return found;
	}

	/* Pages of the file that are dirty or under writeback. */
	static long busy_pages(struct file *f)
	{
		struct address_space *mapping = f->f_mapping;
		long n = 0;

		for (pgoff_t idx = 0; idx < (pgoff_t)(mapping->host->i_size >> PAGE_SHIFT); idx++) {
			struct page *page = find_get_page(mapping, idx);
			if (!page)
				continue;
			if (PageDirty(page) || PageWriteback(page))
				n++;
			put_page(page);
		}
		return n;
	}

	/* The file at a new descriptor of the current task; the caller closes it. */
	static int install(struct file *f)
	{
		int fd = get_unused_fd_flags(0);

		if (fd >= 0)
			fd_install((unsigned)fd, get_file(f));
		return fd;
	}

private:
	struct ktest *t_;
	struct vfsmount *mnt_ = nullptr;
	struct file *files_[kMaxFiles] = {};
	int nr_files_ = 0;
	unsigned int saved_writeback_, saved_expire_;
	unsigned long saved_dirty_bytes_, saved_bg_bytes_;
	bool min_ratio_ok_ = false;
	long file_pages_, dirty_pages_, writeback_pages_;
};

/* The flusher's own passes stay away for the length of a case that looks at the lists. */
void quiet_flusher(void)
{
	/*
	 * A long interval, not 0: the first dirty inode of a context wakes its
	 * flusher after one interval, and with 0 that is at once; a new
	 * context's share of the background limit is still 0, so that pass
	 * would write whatever is dirty.
	 */
	dirty_writeback_interval = 360000;
	dirty_expire_interval = 360000;
}

/* ---- cases ---- */

/*
 * b_dirty is ordered newest first; timestamp-only dirt goes to b_dirty_time;
 * metadata dirt on such an inode moves it to the head of b_dirty and drops
 * the timestamp bit; timestamp dirt on an inode with metadata dirt changes
 * nothing.
 */
void dirty_list_order(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	quiet_flusher();

	struct file *a = fx.make_file(), *b = fx.make_file(), *c = fx.make_file(), *d = fx.make_file();
	KTEST_ASSERT(t, a && b && c && d);
	struct inode *ia = file_inode(a), *ib = file_inode(b), *ic = file_inode(c), *id = file_inode(d);

	KTEST_ASSERT(t, fx.dirty(a, 0, 1) && fx.dirty(b, 0, 1) && fx.dirty(c, 0, 1));
	int pa = -1, pb = -1, pc = -1;
	KTEST_EXPECT_EQ(t, Fixture::where(ia, &pa), kDirty);
	KTEST_EXPECT_EQ(t, Fixture::where(ib, &pb), kDirty);
	KTEST_EXPECT_EQ(t, Fixture::where(ic, &pc), kDirty);
	KTEST_EXPECT(t, pc < pb && pb < pa);
	KTEST_EXPECT(t, ia->i_state & I_DIRTY_PAGES);
	KTEST_EXPECT(t, wb_has_dirty_io(&fx_bdi.wb));

	__mark_inode_dirty(id, I_DIRTY_TIME);
	KTEST_EXPECT_EQ(t, Fixture::where(id), kDirtyTime);
	KTEST_EXPECT_EQ(t, id->i_state & I_DIRTY_ALL, I_DIRTY_TIME);

	/* Let the clock move, so that "now" is visibly later than a's dirtying. */
	unsigned long before = jiffies;
	KTEST_ASSERT(t, wait_for([&] { return time_after(jiffies, before); }));

	mark_inode_dirty_sync(id);
	int pd = -1;
	KTEST_EXPECT_EQ(t, Fixture::where(id, &pd), kDirty);
	KTEST_EXPECT_EQ(t, pd, 0);
	KTEST_EXPECT_EQ(t, id->i_state & I_DIRTY_ALL, I_DIRTY_SYNC);
	KTEST_EXPECT(t, time_after(id->dirtied_when, before));

	__mark_inode_dirty(id, I_DIRTY_TIME);
	KTEST_EXPECT_EQ(t, id->i_state & I_DIRTY_ALL, I_DIRTY_SYNC);
	KTEST_EXPECT_EQ(t, Fixture::where(id, &pd), kDirty);
	KTEST_EXPECT_EQ(t, pd, 0);

	/* Dirtying an inode already on b_dirty keeps its place. */
	KTEST_ASSERT(t, fx.dirty(a, 1, 1));
	int pa2 = -1;
	KTEST_EXPECT_EQ(t, Fixture::where(ia, &pa2), kDirty);
	KTEST_EXPECT_EQ(t, pa2, 3);

	/* Sync cleans all of it and takes every inode off the lists. */
	KTEST_EXPECT_EQ(t, sys_syncfs(-1), -EBADF);
	/* A descriptor of a pseudo file system: no device, nothing written back, no error. */
	long efd = sys_eventfd2(0, 0);
	KTEST_ASSERT(t, efd >= 0);
	KTEST_EXPECT_EQ(t, sys_syncfs((int)efd), 0);
	sys_close((unsigned)efd);
	KTEST_EXPECT_EQ(t, atomic_read(&dev.page_writes), 0);
	int fd = Fixture::install(a);
	KTEST_ASSERT(t, fd >= 0);
	KTEST_EXPECT_EQ(t, sys_syncfs(fd), 0);
	sys_close((unsigned)fd);
	struct inode *all[] = { ia, ib, ic, id };
	for (struct inode *i : all) {
		KTEST_EXPECT_EQ(t, Fixture::where(i), kNoList);
		KTEST_EXPECT_EQ(t, i->i_state & I_DIRTY_ALL, 0);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&dev.page_writes), 4);
	/* Only d had metadata to write. */
	KTEST_EXPECT_EQ(t, atomic_read(&dev.inode_writes), 1);
}

/*
 * A pass that may write fewer pages than an inode has writes one slice of
 * it, and the inode waits on b_more_io for the next round; the inode
 * behind it is not touched.
 */
void slice_requeues_to_more_io(struct ktest *t)
{
	constexpr unsigned long kPages = 1100;
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	quiet_flusher();

	struct file *big = fx.make_file(), *other = fx.make_file();
	KTEST_ASSERT(t, big && other);
	KTEST_ASSERT(t, fx.dirty(big, 0, kPages));
	KTEST_ASSERT(t, fx.dirty(other, 0, 2));

	struct bdi_writeback *wb = &fx_bdi.wb;
	wb_start_writeback(wb, 1, true, WB_REASON_FS_FREE_SPACE);
	KTEST_ASSERT(t, wait_for([&] { return atomic_read(&dev.page_writes) >= 1024; }));
	/*
	 * The pass is over when the flusher is idle with nothing queued (its
	 * periodic wake-up, an interval away, may be armed).
	 */
	KTEST_ASSERT(t, wait_for([&] {
		return !test_bit(WB_writeback_running, &wb->state) && list_empty(&wb->work_list) &&
		       (!delayed_work_pending(&wb->dwork) || time_after(wb->dwork.timer.expires, jiffies + HZ));
	}));

	KTEST_EXPECT_EQ(t, atomic_read(&dev.page_writes), 1024);
	KTEST_EXPECT_EQ(t, Fixture::where(file_inode(big)), kMoreIo);
	KTEST_EXPECT(t, file_inode(big)->i_state & I_DIRTY_PAGES);
	KTEST_EXPECT_EQ(t, Fixture::busy_pages(big), (long)kPages - 1024);
	KTEST_EXPECT_EQ(t, Fixture::busy_pages(other), 2);
	KTEST_EXPECT(t, Fixture::where(file_inode(other)) != kNoList);

	/* fsync of the big file writes the rest and takes it off the lists. */
	KTEST_EXPECT_EQ(t, vfs_fsync(big, 0), 0);
	KTEST_EXPECT_EQ(t, Fixture::busy_pages(big), 0);
	KTEST_EXPECT_EQ(t, Fixture::where(file_inode(big)), kNoList);
	KTEST_EXPECT_EQ(t, atomic_read(&dev.page_writes), (int)kPages);
}

/*
 * One pass over a super block writes each dirty inode once, all its pages
 * together, however the inodes were dirtied in between.
 */
void one_write_per_inode_per_pass(struct ktest *t)
{
	constexpr int kFiles = 4;
	constexpr unsigned long kPages = 5;
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	quiet_flusher();

	struct file *f[kFiles];
	for (int i = 0; i < kFiles; i++) {
		f[i] = fx.make_file();
		KTEST_ASSERT(t, f[i]);
	}
	/* Interleaved dirtying: a page of each file in turn. */
	for (unsigned long p = 0; p < kPages; p++)
		for (int i = 0; i < kFiles; i++)
			KTEST_ASSERT(t, fx.dirty(f[i], p, 1));

	down_read(&fx.sb()->s_umount);
	writeback_inodes_sb(fx.sb(), WB_REASON_FS_FREE_SPACE);
	up_read(&fx.sb()->s_umount);

	KTEST_EXPECT_EQ(t, atomic_read(&dev.page_writes), kFiles * (int)kPages);
	KTEST_ASSERT(t, dev.log_len == kFiles * (int)kPages);
	/* Each inode's writes form one run in the log. */
	int runs = 1;
	for (int i = 1; i < dev.log_len; i++)
		if (dev.log[i] != dev.log[i - 1])
			runs++;
	KTEST_EXPECT_EQ(t, runs, kFiles);
	/* Oldest inode first. */
	KTEST_EXPECT_EQ(t, dev.log[0], file_inode(f[0])->i_ino);
	KTEST_EXPECT_EQ(t, dev.log[dev.log_len - 1], file_inode(f[kFiles - 1])->i_ino);
	/* Pages only: no inode had metadata to write. */
	KTEST_EXPECT_EQ(t, atomic_read(&dev.inode_writes), 0);
	for (int i = 0; i < kFiles; i++)
		KTEST_EXPECT_EQ(t, Fixture::where(file_inode(f[i])), kNoList);
}

/*
 * The periodic flush writes a dirty inode once it is older than the expire
 * interval, not before, and leaves it clean and off the lists.
 */
void periodic_flush_after_expiry(struct ktest *t)
{
	constexpr unsigned int kWakeCs = 10;   /* flusher wakes every 100 ms */
	constexpr unsigned int kExpireCs = 50; /* inodes expire after 500 ms */
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());

	struct file *f = fx.make_file();
	KTEST_ASSERT(t, f);
	dirty_writeback_interval = kWakeCs;
	dirty_expire_interval = kExpireCs;

	unsigned long dirtied = jiffies;
	KTEST_ASSERT(t, fx.dirty(f, 0, 3));
	KTEST_EXPECT_EQ(t, Fixture::where(file_inode(f)), kDirty);

	KTEST_ASSERT(t, wait_for([&] { return atomic_read(&dev.page_writes) == 3 && !Fixture::busy_pages(f); }));
	KTEST_EXPECT(t, time_after_eq(dev.first_write, dirtied + msecs_to_jiffies(kExpireCs * 10)));
	KTEST_ASSERT(t, wait_for([&] { return Fixture::where(file_inode(f)) == kNoList; }));
	KTEST_EXPECT_EQ(t, file_inode(f)->i_state & I_DIRTY_ALL, 0);
}

/*
 * Interval settings too long to count in milliseconds mean a very long
 * time, not the short one their wrapped millisecond count would be: with
 * a huge expire interval a flusher waking every 100 ms finds no inode old
 * enough, and with a huge wake-up interval there is no periodic flush at
 * all, however soon the inodes expire. The flusher is run once at the
 * start, after which it arms itself for the wake-up interval.
 */
void huge_intervals_do_not_wrap(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int wake_cs, expire_cs;
	} cases[] = {
		{ "expire 429496730 cs (4 ms as wrapped milliseconds)", 10, 429496730 },
		{ "wake-up 429496730 cs", 429496730, 1 },
		{ "wake-up 858993460 cs (8 ms wrapped)", 858993460, 1 },
	};

	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		struct file *f = fx.make_file();
		KTEST_ASSERT(t, f);
		dirty_writeback_interval = c.wake_cs;
		dirty_expire_interval = c.expire_cs;
		KTEST_ASSERT(t, fx.dirty(f, 0, 2));
		wb_start_background_writeback(&fx_bdi.wb);
		msleep(500);
		KTEST_CASE_EQ(t, c.name, atomic_read(&dev.page_writes), 0);
		KTEST_CASE_EQ(t, c.name, Fixture::where(file_inode(f)), kDirty);
	}
}

/*
 * A new file of the fixture with eight dirty pages whose writes the device
 * completes 50 ms later, at a new descriptor of the current task (the
 * caller closes it); -1 on failure.
 */
int deferred_dirty_fd(Fixture &fx, struct file **f)
{
	quiet_flusher();
	*f = fx.make_file();
	if (!*f || !fx.dirty(*f, 0, 8))
		return -1;
	dev.defer = true;
	return Fixture::install(*f);
}

/*
 * sync, syncfs, fsync and fdatasync return only after the device completed
 * every page they wrote (the device completes them 50 ms later), and the
 * file-system-wide calls ask the file system to sync as well.
 */
void sync_calls_wait_for_pages(struct ktest *t)
{
	enum Call { kSync, kSyncfs, kFsync, kFdatasync };
	static const struct {
		Call call;
		bool sync_fs;
	} cases[] = {
		{ kSync, true },
		{ kSyncfs, true },
		{ kFsync, false },
		{ kFdatasync, false },
	};

	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		struct file *f = nullptr;
		int fd = deferred_dirty_fd(fx, &f);
		KTEST_ASSERT(t, fd >= 0);
		long ret = 0;
		switch (c.call) {
		case kSync:
			ret = sys_sync();
			break;
		case kSyncfs:
			ret = sys_syncfs(fd);
			break;
		case kFsync:
			ret = sys_fsync((unsigned)fd);
			break;
		case kFdatasync:
			ret = sys_fdatasync((unsigned)fd);
			break;
		}
		sys_close((unsigned)fd);

		KTEST_EXPECT_EQ(t, ret, 0);
		KTEST_EXPECT_EQ(t, atomic_read(&dev.page_writes), 8);
		KTEST_EXPECT_EQ(t, Fixture::busy_pages(f), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&dev.sync_fs_calls) > 0, c.sync_fs);
		if (c.call != kFdatasync)
			KTEST_EXPECT_EQ(t, Fixture::where(file_inode(f)), kNoList);
	}
	KTEST_EXPECT_EQ(t, sys_fsync(~0u), -EBADF);
}

/*
 * sync_file_range on eight dirty pages whose writes the device completes
 * 50 ms later: the write flag starts the range's pages and returns while
 * they are still under writeback; waiting after returns once they are
 * done; a count of 0 reaches the end of the file. Bad flags, ranges and
 * descriptors are refused.
 */
void sync_file_range_starts_and_waits(struct ktest *t)
{
	constexpr loff_t P = PAGE_SIZE;
	constexpr unsigned int kBefore = SYNC_FILE_RANGE_WAIT_BEFORE, kWrite = SYNC_FILE_RANGE_WRITE,
			       kAfter = SYNC_FILE_RANGE_WAIT_AFTER;
	static const struct {
		const char *what;
		loff_t offset, nbytes;
		unsigned int flags;
		long ret;
		int writes;		/* pages written by the call */
		int in_flight;		/* of those, still under writeback when it returns */
	} cases[] = {
		{ "write only", 0, 8 * P, kWrite, 0, 8, 8 },
		{ "write and wait", 0, 8 * P, kWrite | kAfter, 0, 8, 0 },
		{ "all three", 0, 8 * P, kBefore | kWrite | kAfter, 0, 8, 0 },
		{ "pages 2 and 3", 2 * P, 2 * P, kWrite | kAfter, 0, 2, 0 },
		{ "a byte of page 5", 5 * P + 7, 1, kWrite | kAfter, 0, 1, 0 },
		{ "count 0: to the end", 3 * P, 0, kWrite | kAfter, 0, 5, 0 },
		{ "no flags", 0, 8 * P, 0, 0, 0, 0 },
		{ "waits only", 0, 8 * P, kBefore | kAfter, 0, 0, 0 },
		{ "flag 8", 0, 8 * P, 8, -EINVAL, 0, 0 },
		{ "negative offset", -P, 8 * P, kWrite, -EINVAL, 0, 0 },
		{ "negative count", 0, -P, kWrite, -EINVAL, 0, 0 },
		{ "range past the largest offset", 4 * P, LLONG_MAX, kWrite, -EINVAL, 0, 0 },
	};

	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		struct file *f = nullptr;
		int fd = deferred_dirty_fd(fx, &f);
		KTEST_ASSERT(t, fd >= 0);
		/* Every other case comes through the call that takes the flags second. */
		long ret = (&c - cases) % 2 ? sys_sync_file_range2(fd, c.flags, c.offset, c.nbytes)
					    : sys_sync_file_range(fd, c.offset, c.nbytes, c.flags);
		int writes = atomic_read(&dev.page_writes);
		long in_flight = 0;
		for (pgoff_t idx = 0; idx < 8; idx++) {
			struct page *page = find_get_page(f->f_mapping, idx);
			if (page) {
				in_flight += PageWriteback(page) ? 1 : 0;
				put_page(page);
			}
		}
		sys_close((unsigned)fd);
		if (ret != c.ret || writes != c.writes || in_flight != c.in_flight)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, %d written, %ld in flight; want %ld, %d, %d",
				   c.what, ret, writes, in_flight, c.ret, c.writes, c.in_flight);
		/* The file's dirty pages go before the next round's fixture. */
		KTEST_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
	}

	KTEST_EXPECT_EQ(t, sys_sync_file_range(-1, 0, 0, SYNC_FILE_RANGE_WRITE), -EBADF);
	/* An event counter has no pages to sync: not a file that can seek. */
	long efd = sys_eventfd2(0, 0);
	KTEST_ASSERT(t, efd >= 0);
	KTEST_EXPECT_EQ(t, sys_sync_file_range((int)efd, 0, 0, SYNC_FILE_RANGE_WRITE), -ESPIPE);
	sys_close((unsigned)efd);
}

/* fdatasync leaves metadata that reading the data back does not need. */
void fdatasync_skips_timestamp_dirt(struct ktest *t)
{
	static const struct {
		int flags;
		int datasync;
		int inode_writes;
	} cases[] = {
		{ I_DIRTY_TIME, 1, 0 },
		{ I_DIRTY_TIME, 0, 1 },
		{ I_DIRTY_SYNC, 1, 0 },
		{ I_DIRTY_SYNC, 0, 1 },
		{ I_DIRTY_SYNC | I_DIRTY_DATASYNC, 1, 1 },
	};

	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		quiet_flusher();
		struct file *f = fx.make_file();
		KTEST_ASSERT(t, f);
		__mark_inode_dirty(file_inode(f), c.flags);

		KTEST_EXPECT_EQ(t, vfs_fsync(f, c.datasync), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&dev.inode_writes), c.inode_writes);
		if (c.inode_writes)
			KTEST_EXPECT_EQ(t, file_inode(f)->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC), 0);
		/* What fdatasync left is written by the next full fsync. */
		KTEST_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
		KTEST_EXPECT_EQ(t, atomic_read(&dev.inode_writes), 1);
	}
}

/*
 * A failed page write is reported to the next fsync of the file, once,
 * whether fsync wrote the page itself or the flusher did and a sync ran in
 * between.
 */
void write_error_reported_once(struct ktest *t)
{
	static const struct {
		bool by_flusher;
		bool refused;	/* the write fails at once instead of at its completion */
	} cases[] = { { false, false }, { true, false }, { false, true } };

	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		quiet_flusher();
		struct file *f = fx.make_file();
		KTEST_ASSERT(t, f);
		KTEST_ASSERT(t, fx.dirty(f, 0, 4));
		dev.fail = !c.refused;
		dev.refuse = c.refused;
		dev.defer = true;

		if (c.by_flusher) {
			wakeup_flusher_threads(0, WB_REASON_FS_FREE_SPACE);
			KTEST_ASSERT(t, wait_for([&] { return atomic_read(&dev.page_writes) == 4; }));
			KTEST_EXPECT_EQ(t, sys_sync(), 0);
			KTEST_EXPECT_EQ(t, Fixture::busy_pages(f), 0);
		}
		KTEST_EXPECT_EQ(t, vfs_fsync(f, 0), -EIO);
		dev.fail = false;
		dev.refuse = false;
		KTEST_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
		if (!c.refused)
			KTEST_EXPECT_EQ(t, atomic_read(&dev.page_writes), 4);
	}
}

/*
 * Timestamp-only dirt is left alone by a flusher pass until it is older
 * than its own interval; then the pass writes it as metadata.
 */
void timestamp_dirt_expires(struct ktest *t)
{
	static const struct {
		bool expired;
	} cases[] = { { false }, { true } };

	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		quiet_flusher();
		unsigned int saved = dirtytime_expire_interval;
		dirtytime_expire_interval = c.expired ? 1 : 3600;

		struct file *lazy = fx.make_file(), *data = fx.make_file();
		KTEST_ASSERT(t, lazy && data);
		__mark_inode_dirty(file_inode(lazy), I_DIRTY_TIME);
		if (c.expired) {
			unsigned long until = jiffies + 2 * HZ;
			KTEST_ASSERT(t, wait_for([&] { return time_after(jiffies, until); }));
		}
		KTEST_ASSERT(t, fx.dirty(data, 0, 1));
		wakeup_flusher_threads(0, WB_REASON_FS_FREE_SPACE);
		KTEST_ASSERT(t, wait_for([&] { return atomic_read(&dev.page_writes) == 1 && !Fixture::busy_pages(data); }));
		struct bdi_writeback *wb = &fx_bdi.wb;
		KTEST_ASSERT(t, wait_for([&] {
			return !test_bit(WB_writeback_running, &wb->state) && list_empty(&wb->work_list);
		}));

		KTEST_EXPECT_EQ(t, atomic_read(&dev.inode_writes), (c.expired ? 1 : 0));
		/* Written once, as metadata, and clean afterwards. */
		KTEST_EXPECT_EQ(t, Fixture::where(file_inode(lazy)), c.expired ? kNoList : kDirtyTime);
		if (c.expired)
			KTEST_EXPECT_EQ(t, file_inode(lazy)->i_state & I_DIRTY_ALL, 0);
		dirtytime_expire_interval = saved;
	}
}

/*
 * A page dirtied while an inode that had only its timestamps dirty (on
 * b_dirty_time) is written for a file system's own sync of it moves the
 * inode to b_dirty, where the periodic flush finds it: left on
 * b_dirty_time, the page would wait as long as timestamps may
 * (vm.dirtytime_expire_seconds, 12 hours by default). (vfs_fsync makes
 * such an inode's timestamps ordinary metadata dirt before it gets here.)
 */
void dirtied_during_inode_sync_leaves_dirty_time(struct ktest *t)
{
	static const struct {
		bool write_now;	/* write_inode_now, else sync_inode_metadata */
	} cases[] = { { false }, { true } };

	for (const auto &c : cases) {
		Fixture fx(t);
		KTEST_ASSERT(t, fx.ok());
		quiet_flusher();
		struct file *f = fx.make_file();
		KTEST_ASSERT(t, f);
		struct inode *inode = file_inode(f);
		inode->i_size = PAGE_SIZE;
		__mark_inode_dirty(inode, I_DIRTY_TIME);
		KTEST_ASSERT(t, Fixture::where(inode) == kDirtyTime);

		/* Another writer's page, dirtied while the inode is being written. */
		static struct address_space *target;
		target = f->f_mapping;
		dev.on_write_inode = [](struct inode *) {
			struct page *page = find_or_create_page(target, 0, GFP_KERNEL);
			if (!page)
				return;
			SetPageUptodate(page);
			set_page_dirty(page);
			unlock_page(page);
			put_page(page);
		};
		KTEST_EXPECT_EQ(t, c.write_now ? write_inode_now(inode, 1) : sync_inode_metadata(inode, 1), 0);
		dev.on_write_inode = nullptr;

		KTEST_EXPECT_EQ(t, atomic_read(&dev.inode_writes), 1);
		KTEST_EXPECT_EQ(t, Fixture::busy_pages(f), 1);
		KTEST_EXPECT(t, inode->i_state & I_DIRTY_PAGES);
		KTEST_EXPECT_EQ(t, Fixture::where(inode), kDirty);
		KTEST_EXPECT(t, wb_has_dirty_io(&fx_bdi.wb));

		/* fsync writes the page and leaves the inode clean, on no list. */
		KTEST_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
		KTEST_EXPECT_EQ(t, Fixture::busy_pages(f), 0);
		KTEST_EXPECT_EQ(t, Fixture::where(inode), kNoList);
	}
}

atomic_t flusher_runs;

/* Counts the runs of the suite's device's flusher (other devices' flushers may run meanwhile). */
void count_flusher_run(void *, long)
{
	if (current_work() == &fx_bdi.wb.dwork.work)
		atomic_inc(&flusher_runs);
}

/* Writes the number to vm.dirtytime_expire_seconds as a user's write of the file would. */
int write_dirtytime_seconds(unsigned int seconds)
{
	static int zero;
	struct ctl_table row = { .procname = "dirtytime_expire_seconds", .data = &dirtytime_expire_interval,
				 .maxlen = sizeof(int), .mode = 0644,
				 .proc_handler = dirtytime_interval_handler, .extra1 = &zero };
	char buf[16];
	size_t len = (size_t)snprintf(buf, sizeof(buf), "%u", seconds);
	loff_t pos = 0;
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	int ret = dirtytime_interval_handler(&row, 1, buf, &len, &pos);
	set_fs(old_fs);
	return ret;
}

/*
 * A timestamp interval of 0 does not set the timestamp work going again
 * at once, over and over (a worker kept busy, and every flusher with
 * timestamp-only inodes woken without end): with such an inode waiting,
 * the setting's own wake-up runs the flusher once, and that is all.
 */
void zero_timestamp_interval_does_not_spin(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	quiet_flusher();
	struct file *lazy = fx.make_file();
	KTEST_ASSERT(t, lazy);
	__mark_inode_dirty(file_inode(lazy), I_DIRTY_TIME);
	KTEST_EXPECT_EQ(t, Fixture::where(file_inode(lazy)), kDirtyTime);

	const unsigned int saved = dirtytime_expire_interval;
	atomic_set(&flusher_runs, 0);
	KTEST_ASSERT(t, register_trace_writeback_pages_written(count_flusher_run, nullptr) == 0);
	KTEST_EXPECT_EQ(t, write_dirtytime_seconds(0), 0);
	KTEST_EXPECT_EQ(t, dirtytime_expire_interval, 0);
	msleep(300);
	unregister_trace_writeback_pages_written(count_flusher_run, nullptr);
	synchronize_sched();
	KTEST_EXPECT_EQ(t, write_dirtytime_seconds(saved), 0);
	KTEST_EXPECT_EQ(t, dirtytime_expire_interval, saved);

	const int runs = atomic_read(&flusher_runs);
	KTEST_EXPECT(t, runs >= 1 && runs <= 2);
}

/* Work queued to a device that was shut down is finished at once, so its waiter is not left waiting. */
void work_for_unregistered_device_completes(struct ktest *t)
{
	struct backing_dev_info *bdi =
		static_cast<struct backing_dev_info *>(kzalloc(sizeof(*bdi), GFP_KERNEL));
	KTEST_ASSERT(t, bdi);
	if (bdi_setup_and_register(bdi, "pcflushgone")) {
		kfree(bdi);
		KTEST_ASSERT(t, false);
	}
	bdi_unregister(bdi);

	DEFINE_WB_COMPLETION_ONSTACK(done);
	struct wb_writeback_work work = {};
	work.nr_pages = 1;
	work.sync_mode = WB_SYNC_NONE;
	work.reason = WB_REASON_FS_FREE_SPACE;
	work.done = &done;
	wb_queue_work(&bdi->wb, &work);

	KTEST_EXPECT_EQ(t, atomic_read(&done.cnt), 1);
	KTEST_EXPECT(t, list_empty(&bdi->wb.work_list));
	KTEST_EXPECT(t, !delayed_work_pending(&bdi->wb.dwork));

	/* A context without dirty inodes is given no item at all. */
	wb_start_writeback(&bdi->wb, 1, false, WB_REASON_FS_FREE_SPACE);
	KTEST_EXPECT(t, list_empty(&bdi->wb.work_list));

	bdi_exit(bdi);
	kfree(bdi);
}

/* The super-block entries that must not wait for s_umount give up at once. */
void try_writeback_gives_up_on_busy_super(struct ktest *t)
{
	Fixture fx(t);
	KTEST_ASSERT(t, fx.ok());
	quiet_flusher();
	struct file *f = fx.make_file();
	KTEST_ASSERT(t, f);
	KTEST_ASSERT(t, fx.dirty(f, 0, 2));

	down_write(&fx.sb()->s_umount);
	KTEST_EXPECT(t, !try_to_writeback_inodes_sb(fx.sb(), WB_REASON_FS_FREE_SPACE));
	up_write(&fx.sb()->s_umount);
	KTEST_EXPECT_EQ(t, atomic_read(&dev.page_writes), 0);

	KTEST_EXPECT(t, try_to_writeback_inodes_sb(fx.sb(), WB_REASON_FS_FREE_SPACE));
	KTEST_EXPECT_EQ(t, atomic_read(&dev.page_writes), 2);

	/* write_inode_now of a clean inode writes nothing; of a dirty one, its metadata. */
	KTEST_EXPECT_EQ(t, write_inode_now(file_inode(f), 1), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&dev.inode_writes), 0);
	mark_inode_dirty_sync(file_inode(f));
	KTEST_EXPECT_EQ(t, sync_inode_metadata(file_inode(f), 0), 0);
	KTEST_EXPECT_EQ(t, atomic_read(&dev.inode_writes), 1);
	KTEST_EXPECT_EQ(t, Fixture::where(file_inode(f)), kNoList);
}

/* Whether the kernel log has text in a record from seq on. */
bool logged_since(u64 seq, const char *text)
{
	static char buf[2048], dict[128];

	ktest_log::since(seq, buf, sizeof(buf), dict, sizeof(dict));
	return strstr(buf, text) != nullptr;
}

/*
 * bdflush only warns: each of the first five calls in the system's life
 * names its caller and asks about its start-up scripts, one after the
 * other from the first; later calls say nothing. Every function other than
 * 1 returns 0, so the sixth call here (at least the sixth there was) is
 * silent.
 */
void bdflush_warns_only_five_times(struct ktest *t)
{
	char want[96];
	int warned = 0;

	snprintf(want, sizeof(want), "warning: process `%s' used the obsolete bdflush system call", current->comm);
	for (int i = 0; i < 6; i++) {
		const u64 seq = ktest_log::seq_now();

		KTEST_EXPECT_EQ(t, sys_bdflush(i == 3 ? 0 : 2, 0), 0);
		const bool said = logged_since(seq, want);
		KTEST_EXPECT_EQ(t, logged_since(seq, "Fix your initscripts?"), said);
		if (said) {
			/* Only the calls before the fifth in all: no silent call among them. */
			KTEST_EXPECT_EQ(t, warned, i);
			warned++;
		}
	}
	KTEST_EXPECT(t, warned <= 5);
}

/*
 * A pipe's ends: syncing their file system (one without a device) does
 * nothing and succeeds; they have no flush of their own, so fsync and
 * fdatasync are refused; and sync_file_range finds no file that can seek.
 */
void pipe_descriptors_and_sync(struct ktest *t)
{
	int fds[2] = {-1, -1};
	{
		mm_segment_t old_fs = get_fs();
		set_fs(KERNEL_DS);
		KTEST_ASSERT(t, sys_pipe2((int __user *)fds, 0) == 0);
		set_fs(old_fs);
	}
	for (int fd : fds) {
		KTEST_EXPECT_EQ(t, sys_syncfs(fd), 0L);
		KTEST_EXPECT_EQ(t, sys_fsync((unsigned)fd), (long)-EINVAL);
		KTEST_EXPECT_EQ(t, sys_fdatasync((unsigned)fd), (long)-EINVAL);
		KTEST_EXPECT_EQ(t, sys_sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE), (long)-ESPIPE);
		/* The flags and the range are checked before the descriptor. */
		KTEST_EXPECT_EQ(t, sys_sync_file_range(fd, 0, 0, 8), (long)-EINVAL);
		sys_close((unsigned)fd);
	}
}

const struct ktest_case pc_flusher_cases[] = {
	KTEST_CASE(dirty_list_order),
	KTEST_CASE(slice_requeues_to_more_io),
	KTEST_CASE(one_write_per_inode_per_pass),
	KTEST_CASE(periodic_flush_after_expiry),
	KTEST_CASE(sync_calls_wait_for_pages),
	KTEST_CASE(sync_file_range_starts_and_waits),
	KTEST_CASE(fdatasync_skips_timestamp_dirt),
	KTEST_CASE(write_error_reported_once),
	KTEST_CASE(timestamp_dirt_expires),
	KTEST_CASE(dirtied_during_inode_sync_leaves_dirty_time),
	KTEST_CASE(work_for_unregistered_device_completes),
	KTEST_CASE(try_writeback_gives_up_on_busy_super),
	KTEST_CASE(bdflush_warns_only_five_times),
	KTEST_CASE(pipe_descriptors_and_sync),
	KTEST_CASE(huge_intervals_do_not_wrap),
	KTEST_CASE(zero_timestamp_interval_does_not_spin),
};

} // namespace

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite pc_flusher_suite = {
	"pc.flusher", pc_flusher_cases, sizeof(pc_flusher_cases) / sizeof(pc_flusher_cases[0]), pc_flusher_init,
};
