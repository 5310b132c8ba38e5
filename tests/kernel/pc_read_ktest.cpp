/*
 * Buffered reads, readahead and access advice on a file system of the
 * suite's own. Its files are computed, not stored: the "device" fills each
 * page it is asked for from the byte positions (zeros in a hole, an I/O
 * error on a chosen page) and counts what it read, page by page and in the
 * batches readahead handed it. The cases read through
 * generic_file_read_iter and the descriptor calls, and judge the windows,
 * the data, the positions and the errors by those counts.
 */
#include <uapi/varno/fadvise.h>
#include <varno/atomic.h>
#include <varno/backing-dev.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ktest.h>
#include <varno/libfs.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mount.h>
#include <varno/pagemap.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uio.h>
#include <varno/vmstat.h>
#include <varno/mm_calls.h>
#include <varno/mman.h>
#include <varno/uaccess.h>
#include <uapi/varno/mman.h>
#include "ktest_mm_borrowed.h"
#include "ktest_mm_leaks.h"
#include "ktest_pc_files.h"
#include "ktest_vfs.h"

namespace {

using ktest_pc::file_pages_now;

constexpr unsigned long kRaPages = 32;
constexpr unsigned long kModelPages = 1024;
constexpr loff_t kMaxBytes = (loff_t)kModelPages << PAGE_SHIFT;
constexpr long kNone = -1;

/* ---- the device ---- */

struct Batch {
	pgoff_t first;
	unsigned int nr;
};

/* One file's contents and the device's read counters for it. */
struct Model {
	pgoff_t hole_start, hole_end;	/* pages [start, end) read as zeros */
	long bad_index;			/* the page whose reads fail, or kNone */
	long truncated_once;		/* the page whose first read reports a truncation, or kNone */
	long direct_limit;		/* the most one direct read returns, or a negative error */
	atomic_t nr_direct;
	atomic_t reads[kModelPages];
	atomic_t nr_batches;
	Batch batches[64];
	bool leave_batches;		/* readpages takes none of its pages */
	struct page *left;		/* then the first one it left, with a reference of the suite's */
};

u8 pattern(loff_t pos)
{
	return (u8)(pos ^ (pos >> 12) ^ 0x5a);
}

/* The bytes a read of [pos, pos + len) must return, given the file's size and hole. */
bool expected_at(const Model *m, loff_t pos, const u8 *buf, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		loff_t p = pos + (loff_t)i;
		pgoff_t idx = (pgoff_t)(p >> PAGE_SHIFT);
		u8 want = idx >= m->hole_start && idx < m->hole_end ? 0 : pattern(p);
		if (buf[i] != want)
			return false;
	}
	return true;
}

Model *model_of(struct page *page)
{
	return static_cast<Model *>(page->mapping->host->i_private);
}

/* Reads one page the way a device completes: data (or not) first, then the unlock. */
int device_read(struct page *page)
{
	Model *m = model_of(page);
	pgoff_t idx = page->index;
	loff_t size = page->mapping->host->i_size;
	u8 *data = static_cast<u8 *>(page_address(page));

	if (idx < kModelPages)
		atomic_inc(&m->reads[idx]);
	if ((long)idx == m->truncated_once) {
		m->truncated_once = kNone;
		unlock_page(page);
		return AOP_TRUNCATED_PAGE;
	}
	if ((long)idx == m->bad_index) {
		SetPageError(page);
		unlock_page(page);
		return 0;
	}
	for (size_t i = 0; i < PAGE_SIZE; i++) {
		loff_t p = ((loff_t)idx << PAGE_SHIFT) + (loff_t)i;
		data[i] = p >= size || (idx >= m->hole_start && idx < m->hole_end) ? 0 : pattern(p);
	}
	SetPageUptodate(page);
	unlock_page(page);
	return 0;
}

int fx_readpage(struct file *file, struct page *page)
{
	return device_read(page);
}

int fx_filler(void *data, struct page *page)
{
	return device_read(page);
}

int fx_readpages(struct file *file, struct address_space *mapping, struct list_head *pages, unsigned nr_pages)
{
	Model *m = static_cast<Model *>(mapping->host->i_private);
	int n = atomic_inc_return(&m->nr_batches) - 1;

	if (n < (int)ARRAY_SIZE(m->batches))
		m->batches[n] = { list_entry(pages->prev, struct page, lru)->index, nr_pages };
	if (m->leave_batches) {
		if (!m->left) {
			m->left = list_entry(pages->prev, struct page, lru);
			get_page(m->left);
		}
		return 0;
	}
	return read_cache_pages(mapping, pages, fx_filler, nullptr);
}

/* Direct reads bypass the cache and may stop short (a device's transfer limit). */
ssize_t fx_direct_IO(struct kiocb *iocb, struct iov_iter *iter)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	Model *m = static_cast<Model *>(inode->i_private);
	static u8 chunk[PAGE_SIZE];

	atomic_inc(&m->nr_direct);
	if (m->direct_limit < 0)
		return m->direct_limit;
	size_t len = iov_iter_count(iter);
	if (len > (size_t)m->direct_limit)
		len = (size_t)m->direct_limit;
	if (iocb->ki_pos >= inode->i_size)
		return 0;
	if (len > (size_t)(inode->i_size - iocb->ki_pos))
		len = (size_t)(inode->i_size - iocb->ki_pos);
	for (size_t done = 0; done < len;) {
		size_t n = len - done < PAGE_SIZE ? len - done : PAGE_SIZE;
		for (size_t i = 0; i < n; i++)
			chunk[i] = pattern(iocb->ki_pos + (loff_t)(done + i));
		copy_to_iter(chunk, n, iter);
		done += n;
	}
	return (ssize_t)len;
}

constinit const struct address_space_operations fx_aops = {
	.readpage = fx_readpage,
	.readpages = fx_readpages,
};
/* The same with direct reads. */
constinit const struct address_space_operations fx_direct_aops = {
	.readpage = fx_readpage,
	.readpages = fx_readpages,
	.direct_IO = fx_direct_IO,
};
/* A device that reads one page at a time. */
constinit const struct address_space_operations fx_single_aops = {
	.readpage = fx_readpage,
};
/* A mapping that cannot be read at all. */
constinit const struct address_space_operations fx_noread_aops = {};

constinit const struct file_operations fx_fops = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.mmap = generic_file_readonly_mmap,
};

struct backing_dev_info fx_bdi;

int fx_fill_super(struct super_block *sb, void *data, int silent)
{
	int err = ktest_pc::fill_super(sb, 0x70637264, &fx_bdi);

	if (err)
		return err;
	sb->s_maxbytes = kMaxBytes;
	return 0;
}

struct dentry *fx_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
	return mount_nodev(type, flags, data, fx_fill_super);
}

struct file_system_type fx_type = {
	.name = "pcreadtest",
	.mount = fx_mount,
	.kill_sb = kill_litter_super,
};

int pc_read_init(void)
{
	int err = bdi_setup_and_register(&fx_bdi, "pcreadtest");

	if (!err)
		fx_bdi.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
	return err;
}

/*
 * A mount of the suite's file system with one file of the given size open
 * for reading; at the end every page it cached is gone again.
 */
class Fixture {
public:
	Fixture(struct ktest *t, loff_t size, const struct address_space_operations *aops = &fx_aops,
		umode_t mode = S_IFREG | 0644, int flags = O_RDONLY)
		: t_(t)
	{
		fx_bdi.ra_pages = kRaPages;
		file_pages_ = file_pages_now();
		model_ = static_cast<Model *>(kzalloc(sizeof(Model), GFP_KERNEL));
		mnt_ = kern_mount(&fx_type);
		if (!model_ || IS_ERR(mnt_)) {
			mnt_ = nullptr;
			return;
		}
		model_->bad_index = kNone;
		model_->truncated_once = kNone;
		struct dentry *d;
		struct inode *inode = ktest_pc::new_root_inode(mnt_, "f", &d);
		if (!inode)
			return;
		inode->i_mode = mode;
		inode->i_fop = &fx_fops;
		inode->i_size = size;
		inode->i_private = model_;
		inode->i_mapping->a_ops = aops;
		d_add(d, inode);
		struct path path = { mnt_, d };
		file_ = dentry_open(&path, flags, current_cred());
		if (IS_ERR(file_))
			file_ = nullptr;
	}
	~Fixture()
	{
		if (file_) {
			fput(file_);
			flush_delayed_fput();
		}
		if (mnt_) {
			kern_unmount(mnt_);
			ktest_vfs::settle();
		}
		kfree(model_);
		if (num_online_cpus() == 1)
			KTEST_EXPECT_EQ(t_, file_pages_now(), file_pages_);
	}
	Fixture(const Fixture &) = delete;
	Fixture &operator=(const Fixture &) = delete;

	bool ok() const { return file_; }
	struct file *file() const { return file_; }
	Model *m() const { return model_; }

	/* One read through the file's read_iter; *pos advances as the read did. */
	ssize_t read(loff_t *pos, void *buf, size_t len, int ki_flags = 0)
	{
		struct kvec kv = { buf, len };
		struct iov_iter iter;
		struct kiocb kiocb;

		iov_iter_kvec(&iter, READ | ITER_KVEC, &kv, 1, len);
		init_sync_kiocb(&kiocb, file_);
		kiocb.ki_pos = *pos;
		kiocb.ki_flags |= ki_flags;
		ssize_t ret = generic_file_read_iter(&kiocb, &iter);
		*pos = kiocb.ki_pos;
		return ret;
	}

	/*
	 * The same through user segments over buf (the address limit opened to
	 * the kernel): all of it in one segment when head is 0, else the first
	 * head bytes in a segment at the end of buf and the rest in a second
	 * one at its start.
	 */
	ssize_t readv(loff_t *pos, u8 *buf, size_t len, size_t head, int ki_flags = 0)
	{
		struct iovec iov[2] = { { head ? buf + len - head : buf, head ? head : len }, { buf, len - head } };
		struct iov_iter iter;
		struct kiocb kiocb;

		iov_iter_init(&iter, READ, iov, head ? 2 : 1, len);
		init_sync_kiocb(&kiocb, file_);
		kiocb.ki_pos = *pos;
		kiocb.ki_flags |= ki_flags;
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		ssize_t ret = generic_file_read_iter(&kiocb, &iter);
		set_fs(old);
		*pos = kiocb.ki_pos;
		return ret;
	}

	bool cached(pgoff_t index) const
	{
		struct page *page = find_get_page(file_->f_mapping, index);
		if (page)
			put_page(page);
		return page;
	}
	int reads(pgoff_t index) const { return atomic_read(&model_->reads[index]); }
	int nr_batches() const { return atomic_read(&model_->nr_batches); }
	Batch batch(int n) const { return model_->batches[n]; }

	/* The file installed at a descriptor of the current task; closed by the caller. */
	int install()
	{
		int fd = get_unused_fd_flags(0);
		if (fd >= 0)
			fd_install((unsigned)fd, get_file(file_));
		return fd;
	}

private:
	struct ktest *t_;
	struct vfsmount *mnt_ = nullptr;
	struct file *file_ = nullptr;
	Model *model_ = nullptr;
	long file_pages_ = 0;
};

/* ---- cases ---- */

/*
 * A reader of one page at a time from the start gets windows of 4, 8, 16,
 * 32 and 32 pages, each started when it reaches the previous one's marker,
 * and every page is read from the device exactly once.
 */
void sequential_reads_grow_the_window(struct ktest *t)
{
	Fixture fx(t, 256 << PAGE_SHIFT);
	KTEST_ASSERT(t, fx.ok());
	static u8 buf[PAGE_SIZE];
	loff_t pos = 0;

	for (int i = 0; i < 60; i++) {
		KTEST_EXPECT_EQ(t, fx.read(&pos, buf, PAGE_SIZE), (long)PAGE_SIZE);
		KTEST_EXPECT(t, expected_at(fx.m(), (loff_t)i << PAGE_SHIFT, buf, PAGE_SIZE));
	}
	KTEST_EXPECT_EQ(t, pos, 60L << PAGE_SHIFT);

	const Batch want[] = { { 0, 4 }, { 4, 8 }, { 12, 16 }, { 28, 32 }, { 60, 32 }, { 92, 32 } };
	KTEST_ASSERT(t, fx.nr_batches() == 5);
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT_EQ(t, fx.batch(i).first, want[i].first);
		KTEST_EXPECT_EQ(t, fx.batch(i).nr, want[i].nr);
	}
	for (pgoff_t i = 0; i < 92; i++)
		KTEST_EXPECT_EQ(t, fx.reads(i), 1);
	KTEST_EXPECT_EQ(t, fx.reads(92), 0);
	KTEST_EXPECT_EQ(t, fx.file()->f_ra.start, 60u);
	KTEST_EXPECT_EQ(t, fx.file()->f_ra.size, 32u);

	/* The last window's marker waits on its first page; reaching it starts a window as large. */
	struct page *marker = find_get_page(fx.file()->f_mapping, 60);
	KTEST_ASSERT(t, marker);
	KTEST_EXPECT(t, PageReclaim(marker));
	KTEST_EXPECT_EQ(t, fx.read(&pos, buf, PAGE_SIZE), (long)PAGE_SIZE);
	KTEST_EXPECT(t, !PageReclaim(marker));
	put_page(marker);
	KTEST_ASSERT(t, fx.nr_batches() == 6);
	KTEST_EXPECT_EQ(t, fx.batch(5).first, want[5].first);
	KTEST_EXPECT_EQ(t, fx.batch(5).nr, want[5].nr);
}

/*
 * First windows and their markers for requests of several sizes from the
 * start of a fresh file, and for a request larger than the maximum.
 */
void initial_window_follows_the_request(struct ktest *t)
{
	static const struct {
		size_t req_pages;
		unsigned int size, async; /* the window */
	} cases[] = {
		{ 1, 4, 3 },   /* 1 <= 32/32: four times */
		{ 8, 16, 8 },  /* 8 <= 32/4: twice */
		{ 3, 8, 5 },   /* rounded up to 4, then twice */
		{ 16, 32, 16 },/* above 32/4: the maximum */
	};
	static u8 buf[16 * PAGE_SIZE];

	for (const auto &c : cases) {
		Fixture fx(t, 256 << PAGE_SHIFT);
		KTEST_ASSERT(t, fx.ok());
		loff_t pos = 0;

		KTEST_EXPECT_EQ(t, fx.read(&pos, buf, c.req_pages * PAGE_SIZE), (long)(c.req_pages * PAGE_SIZE));
		KTEST_EXPECT(t, expected_at(fx.m(), 0, buf, c.req_pages * PAGE_SIZE));
		KTEST_ASSERT(t, fx.nr_batches() == 1);
		KTEST_EXPECT_EQ(t, fx.batch(0).first, 0);
		KTEST_EXPECT_EQ(t, fx.batch(0).nr, c.size);
		KTEST_EXPECT_EQ(t, fx.file()->f_ra.size, c.size);
		KTEST_EXPECT_EQ(t, fx.file()->f_ra.async_size, c.async);
		/* The marker sits on the first page not yet wanted, which the read did not reach. */
		struct page *marker = find_get_page(fx.file()->f_mapping, c.size - c.async);
		KTEST_ASSERT(t, marker);
		KTEST_EXPECT(t, PageReclaim(marker));
		put_page(marker);
	}
}

/*
 * Random single pages of an uncached file are read alone and leave the
 * window as it was; a reader that turns sequential after them (the page
 * before its miss is cached) gets a window again.
 */
void random_reads_read_only_what_is_asked(struct ktest *t)
{
	Fixture fx(t, 512 << PAGE_SHIFT);
	KTEST_ASSERT(t, fx.ok());
	static u8 buf[PAGE_SIZE];
	const pgoff_t order[] = { 100, 50, 300, 7 };

	for (pgoff_t idx : order) {
		loff_t pos = (loff_t)idx << PAGE_SHIFT;
		KTEST_EXPECT_EQ(t, fx.read(&pos, buf, PAGE_SIZE), (long)PAGE_SIZE);
		KTEST_EXPECT(t, expected_at(fx.m(), (loff_t)idx << PAGE_SHIFT, buf, PAGE_SIZE));
	}
	KTEST_ASSERT(t, fx.nr_batches() == (int)ARRAY_SIZE(order));
	for (size_t i = 0; i < ARRAY_SIZE(order); i++) {
		KTEST_EXPECT_EQ(t, fx.batch(i).first, order[i]);
		KTEST_EXPECT_EQ(t, fx.batch(i).nr, 1u);
	}
	KTEST_EXPECT_EQ(t, fx.file()->f_ra.start, 0u);
	KTEST_EXPECT_EQ(t, fx.file()->f_ra.size, 0u);
	KTEST_EXPECT_EQ(t, fx.file()->f_ra.async_size, 0u);

	/* The next page after the last read: sequential, a window of four. */
	loff_t pos = 8L << PAGE_SHIFT;
	KTEST_EXPECT_EQ(t, fx.read(&pos, buf, PAGE_SIZE), (long)PAGE_SIZE);
	KTEST_ASSERT(t, fx.nr_batches() == (int)ARRAY_SIZE(order) + 1);
	KTEST_EXPECT_EQ(t, fx.batch(ARRAY_SIZE(order)).first, 8u);
	KTEST_EXPECT_EQ(t, fx.batch(ARRAY_SIZE(order)).nr, 4u);
}

/*
 * A readpages that takes none of the pages it is given: readahead releases
 * them all (the suite's reference on one of them is the last one left), and
 * the reader reads each page alone through readpage.
 */
void pages_readpages_left_are_released(struct ktest *t)
{
	Fixture fx(t, 16 << PAGE_SHIFT);
	KTEST_ASSERT(t, fx.ok());
	static u8 buf[2 * PAGE_SIZE];
	fx.m()->leave_batches = true;

	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, fx.read(&pos, buf, sizeof(buf)), (long)sizeof(buf));
	KTEST_EXPECT(t, expected_at(fx.m(), 0, buf, sizeof(buf)));
	KTEST_EXPECT(t, fx.nr_batches() >= 1);
	KTEST_EXPECT_EQ(t, fx.reads(0), 1);
	KTEST_EXPECT_EQ(t, fx.reads(1), 1);
	struct page *left = fx.m()->left;
	KTEST_ASSERT(t, left != nullptr);
	KTEST_EXPECT_EQ(t, page_count(left), 1);
	KTEST_EXPECT(t, left->mapping == nullptr);
	put_page(left);
}

/*
 * A marker found by a reader whose window does not match it: the window is
 * rebuilt from the first hole ahead when that hole is near, and nothing is
 * read when the cached run ahead is longer than the maximum window.
 */
void foreign_marker_rebuilds_the_window_from_the_cache(struct ktest *t)
{
	static const struct {
		unsigned long cached;	/* pages 10.. cached, marker on page 10 */
		int batches;		/* what reading page 10 submits */
		pgoff_t first;
		unsigned int nr;
	} cases[] = {
		{ 10, 1, 20, 22 },	/* hole at 20: 20 - 10 + 1 = 11 pages, doubled */
		{ 40, 0, 0, 0 },	/* no hole within 32 pages: nothing */
	};
	static u8 buf[PAGE_SIZE];

	for (const auto &c : cases) {
		Fixture fx(t, 256 << PAGE_SHIFT);
		KTEST_ASSERT(t, fx.ok());
		struct address_space *mapping = fx.file()->f_mapping;

		KTEST_EXPECT_EQ(t, __do_page_cache_readahead(mapping, fx.file(), 10, c.cached, c.cached),
				(long)c.cached);
		KTEST_ASSERT(t, fx.nr_batches() == 1);
		loff_t pos = 10L << PAGE_SHIFT;
		KTEST_EXPECT_EQ(t, fx.read(&pos, buf, PAGE_SIZE), (long)PAGE_SIZE);
		KTEST_EXPECT(t, expected_at(fx.m(), 10L << PAGE_SHIFT, buf, PAGE_SIZE));
		KTEST_ASSERT(t, fx.nr_batches() == 1 + c.batches);
		if (c.batches) {
			KTEST_EXPECT_EQ(t, fx.batch(1).first, c.first);
			KTEST_EXPECT_EQ(t, fx.batch(1).nr, c.nr);
		}
		/* The marker is used up either way. */
		struct page *page = find_get_page(mapping, 10);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT(t, !PageReclaim(page));
		put_page(page);
	}
}

/*
 * The end of the file: a read across it stops at the last byte and never
 * copies the zero tail of the last page; a read at or past it returns 0 and
 * leaves the position; a read at the largest size the file system allows
 * returns 0, and one that reaches it is cut there.
 */
void reads_stop_at_the_end_of_file(struct ktest *t)
{
	static const struct {
		loff_t size, pos;
		size_t len;
		long ret; /* also how far pos advances */
	} cases[] = {
		{ 10000, 8000, 8192, 2000 },
		{ 10000, 0, 16384, 10000 },
		{ 10000, 10000, 100, 0 },
		{ 10000, 20000, 100, 0 },
		{ 8192, 4096, 8192, 4096 },
		{ 0, 0, 100, 0 },
		{ kMaxBytes + 4096, kMaxBytes, 100, 0 },
		{ kMaxBytes + 4096, kMaxBytes - 100, 8192, 100 },
	};
	static u8 buf[16384];

	for (const auto &c : cases) {
		Fixture fx(t, c.size, &fx_aops);
		KTEST_ASSERT(t, fx.ok());
		loff_t pos = c.pos;

		memset(buf, 0xa5, sizeof(buf));
		KTEST_EXPECT_EQ(t, fx.read(&pos, buf, c.len), c.ret);
		KTEST_EXPECT_EQ(t, pos, c.pos + c.ret);
		KTEST_EXPECT(t, expected_at(fx.m(), c.pos, buf, (size_t)c.ret));
		for (size_t i = (size_t)c.ret; i < c.len; i++) {
			if (buf[i] != 0xa5) {
				ktest_fail(t, __FILE__, __LINE__, "size %lld pos %lld: byte %zu written", c.size,
					   c.pos, i);
				break;
			}
		}
	}
}

/*
 * A read reads no page in past the end of the file, with readahead or
 * without, whether it starts there or runs into it at a page boundary: a
 * page past the end would stay cached for nothing (for good, in a mapping
 * that is never reclaimed).
 */
void reads_past_the_end_cache_nothing(struct ktest *t)
{
	static const struct {
		loff_t size, pos;
		size_t len;
		long ret;
		bool readahead;
	} cases[] = {
		{ 10000, 20000, 100, 0, true },
		{ 10000, 20000, 100, 0, false },
		{ 10000, 12288, 100, 0, false },
		{ 8192, 8192, 100, 0, false },
		{ 0, 0, 100, 0, false },
		{ 0, 100 * PAGE_SIZE, 100, 0, true },
		{ 8192, 4096, 8192, 4096, false },
		{ 8192, 4096, 8192, 4096, true },
	};
	static u8 buf[8192];

	for (const auto &c : cases) {
		Fixture fx(t, c.size, &fx_aops);
		KTEST_ASSERT(t, fx.ok());
		if (!c.readahead)
			fx.file()->f_ra.ra_pages = 0;
		loff_t pos = c.pos;

		KTEST_EXPECT_EQ(t, fx.read(&pos, buf, c.len), c.ret);
		KTEST_EXPECT_EQ(t, pos, c.pos + c.ret);
		const pgoff_t past = (pgoff_t)((c.size + PAGE_SIZE - 1) >> PAGE_SHIFT);
		const pgoff_t last = (pgoff_t)((c.pos + (loff_t)c.len) >> PAGE_SHIFT);
		for (pgoff_t i = past; i <= last; i++)
			if (fx.cached(i))
				ktest_fail(t, __FILE__, __LINE__, "size %lld pos %lld readahead %d: page %lu cached",
					   c.size, c.pos, c.readahead, i);
	}
}

/* A read across data, a hole and data again: the hole's pages are zeros, the pieces meet exactly. */
void holes_read_as_zeros(struct ktest *t)
{
	Fixture fx(t, 12 << PAGE_SHIFT);
	KTEST_ASSERT(t, fx.ok());
	fx.m()->hole_start = 3;
	fx.m()->hole_end = 6;
	static u8 buf[10 * PAGE_SIZE];
	loff_t pos = 1000;

	KTEST_EXPECT_EQ(t, fx.read(&pos, buf, sizeof(buf)), (long)sizeof(buf));
	KTEST_EXPECT(t, expected_at(fx.m(), 1000, buf, sizeof(buf)));
	KTEST_EXPECT_EQ(t, buf[3 * PAGE_SIZE - 1000], 0);
	KTEST_EXPECT(t, buf[6 * PAGE_SIZE - 1000] == pattern(6 * PAGE_SIZE));
}

/*
 * A page the device fails to read: the read that reaches it returns what
 * came before it and nothing of it; the next read, starting at it, returns
 * -EIO and leaves the position; each failure cuts the readahead window to a
 * quarter. The failure is not remembered: once the device reads the page,
 * so does the file.
 */
void read_errors_are_reported_once_and_not_cached(struct ktest *t)
{
	Fixture fx(t, 8 << PAGE_SHIFT);
	KTEST_ASSERT(t, fx.ok());
	fx.m()->bad_index = 2;
	static u8 buf[4 * PAGE_SIZE];
	loff_t pos = 0;

	memset(buf, 0xa5, sizeof(buf));
	KTEST_EXPECT_EQ(t, fx.read(&pos, buf, sizeof(buf)), 2L * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, pos, 2L * PAGE_SIZE);
	KTEST_EXPECT(t, expected_at(fx.m(), 0, buf, 2 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, buf[2 * PAGE_SIZE], 0xa5);
	KTEST_EXPECT_EQ(t, fx.file()->f_ra.ra_pages, kRaPages / 4);

	memset(buf, 0xa5, sizeof(buf));
	KTEST_EXPECT_EQ(t, fx.read(&pos, buf, sizeof(buf)), -EIO);
	KTEST_EXPECT_EQ(t, pos, 2L * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, buf[0], 0xa5);
	KTEST_EXPECT_EQ(t, fx.file()->f_ra.ra_pages, kRaPages / 16);

	fx.m()->bad_index = kNone;
	KTEST_EXPECT_EQ(t, fx.read(&pos, buf, sizeof(buf)), 4L * PAGE_SIZE);
	KTEST_EXPECT(t, expected_at(fx.m(), 2 * PAGE_SIZE, buf, sizeof(buf)));
	KTEST_EXPECT_EQ(t, pos, 6L * PAGE_SIZE);
}

/*
 * Without readahead each page is read alone by the read path; a device
 * that reports the page truncated under it makes the path look the page up
 * again, and the data still comes from one good read.
 */
void truncated_page_is_looked_up_again(struct ktest *t)
{
	Fixture fx(t, 4 << PAGE_SHIFT, &fx_single_aops);
	KTEST_ASSERT(t, fx.ok());
	fx.file()->f_ra.ra_pages = 0;
	fx.m()->truncated_once = 1;
	static u8 buf[4 * PAGE_SIZE];
	loff_t pos = 0;

	KTEST_EXPECT_EQ(t, fx.read(&pos, buf, sizeof(buf)), (long)sizeof(buf));
	KTEST_EXPECT(t, expected_at(fx.m(), 0, buf, sizeof(buf)));
	const int want[] = { 1, 2, 1, 1 };
	for (size_t i = 0; i < ARRAY_SIZE(want); i++)
		KTEST_EXPECT_EQ(t, fx.reads(i), want[i]);
	KTEST_EXPECT_EQ(t, fx.nr_batches(), 0);
}

/*
 * A page read one byte at a time is marked accessed once (referenced, not
 * activated); a later read of it from elsewhere marks it again.
 */
void piecewise_reads_mark_the_page_once(struct ktest *t)
{
	Fixture fx(t, 4 << PAGE_SHIFT);
	KTEST_ASSERT(t, fx.ok());
	u8 byte;
	loff_t pos = 0;

	for (size_t i = 0; i < PAGE_SIZE; i++) {
		KTEST_ASSERT(t, fx.read(&pos, &byte, 1) == 1);
		KTEST_ASSERT(t, byte == pattern((loff_t)i));
	}
	struct page *page = find_get_page(fx.file()->f_mapping, 0);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageReferenced(page));
	KTEST_EXPECT(t, !PageActive(page));

	/* The batches are per processor and this thread may move: drain them all. */
	lru_add_drain_all();
	pos = 100;
	KTEST_EXPECT_EQ(t, fx.read(&pos, &byte, 1), 1);
	lru_add_drain_all();
	KTEST_EXPECT(t, PageActive(page));
	put_page(page);
}

/*
 * Direct reads: one that ends short at the end of the file is the whole
 * answer; one short before it is finished through the cache; an error is
 * returned as it is. Each through a kernel buffer, one user segment (the
 * direct part ends inside it) and two (the direct part crosses into the
 * second): the cached rest lands right after the direct part.
 */
void short_direct_reads_finish_through_the_cache(struct ktest *t)
{
	static const struct {
		loff_t size;
		long limit;	/* what one direct read returns at most */
		long ret;
		int batches;	/* buffered reads of the rest */
	} cases[] = {
		{ 10000, 1 << 20, 10000, 0 },
		{ 40960, 4096, 16384, 1 },
		{ 40960, -EIO, -EIO, 0 },
	};
	enum How { KVEC, ONE_SEGMENT, TWO_SEGMENTS };
	static const How hows[] = { KVEC, ONE_SEGMENT, TWO_SEGMENTS };
	constexpr size_t LEN = 16384, HEAD = 1000;
	static u8 buf[2 * LEN];	/* room past LEN for a walk that goes wrong */

	for (const auto &c : cases)
		for (How how : hows) {
			Fixture fx(t, c.size, &fx_direct_aops);
			KTEST_ASSERT(t, fx.ok());
			fx.m()->direct_limit = c.limit;
			loff_t pos = 0;

			memset(buf, 0, sizeof(buf));
			const ssize_t ret = how == KVEC ? fx.read(&pos, buf, LEN, IOCB_DIRECT)
							: fx.readv(&pos, buf, LEN, how == TWO_SEGMENTS ? HEAD : 0, IOCB_DIRECT);
			KTEST_EXPECT_EQ(t, ret, c.ret);
			KTEST_EXPECT_EQ(t, atomic_read(&fx.m()->nr_direct), 1);
			KTEST_EXPECT_EQ(t, pos, c.ret > 0 ? c.ret : 0);
			if (c.ret > 0 && how == TWO_SEGMENTS)
				KTEST_EXPECT(t, expected_at(fx.m(), 0, buf + LEN - HEAD, HEAD) &&
							expected_at(fx.m(), HEAD, buf, (size_t)c.ret - HEAD));
			else if (c.ret > 0)
				KTEST_EXPECT(t, expected_at(fx.m(), 0, buf, (size_t)c.ret));
			KTEST_EXPECT_EQ(t, fx.nr_batches(), c.batches);
			KTEST_EXPECT(t, !fx.cached(0));
		}
}

/* read_cache_page: one read per page, the error of a failed one, a cached page as it is. */
void read_cache_page_reads_once_and_reports_failure(struct ktest *t)
{
	Fixture fx(t, 8 << PAGE_SHIFT);
	KTEST_ASSERT(t, fx.ok());
	struct address_space *mapping = fx.file()->f_mapping;
	fx.m()->bad_index = 5;

	for (int round = 0; round < 2; round++) {
		struct page *page = read_cache_page(mapping, 3, fx_filler, nullptr);
		KTEST_ASSERT(t, !IS_ERR(page));
		KTEST_EXPECT(t, PageUptodate(page));
		KTEST_EXPECT(t, !PageLocked(page));
		KTEST_EXPECT(t, expected_at(fx.m(), 3 * PAGE_SIZE, static_cast<u8 *>(page_address(page)), PAGE_SIZE));
		put_page(page);
		KTEST_EXPECT_EQ(t, fx.reads(3), 1);
	}
	struct page *page = read_cache_page_gfp(mapping, 4, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(page));
	KTEST_EXPECT(t, expected_at(fx.m(), 4 * PAGE_SIZE, static_cast<u8 *>(page_address(page)), PAGE_SIZE));
	put_page(page);

	KTEST_EXPECT_EQ(t, PTR_ERR(read_cache_page(mapping, 5, fx_filler, nullptr)), -EIO);
	/* A second attempt reads again and fails again: nothing stale is handed out. */
	KTEST_EXPECT_EQ(t, PTR_ERR(read_cache_page_gfp(mapping, 5, GFP_KERNEL)), -EIO);
	KTEST_EXPECT_EQ(t, fx.reads(5), 2);
}

/* ---- the descriptor calls ---- */

class Fd {
public:
	explicit Fd(int fd) : fd_(fd) {}
	~Fd()
	{
		if (fd_ >= 0)
			sys_close((unsigned)fd_);
	}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	int get() const { return fd_; }

private:
	int fd_;
};

/*
 * readahead(2): a range is read in 512-page chunks up to the device's
 * maximum; a descriptor not open for reading, an unknown one, or a mapping
 * that cannot be read is refused.
 */
void readahead_call_forces_a_range(struct ktest *t)
{
	{
		Fixture fx(t, (loff_t)kModelPages << PAGE_SHIFT);
		KTEST_ASSERT(t, fx.ok());
		Fd fd(fx.install());
		KTEST_ASSERT(t, fd.get() >= 0);
		fx_bdi.ra_pages = 1024;

		KTEST_EXPECT_EQ(t, sys_readahead(fd.get(), 0, 3 << 20), 0);
		KTEST_ASSERT(t, fx.nr_batches() == 2);
		KTEST_EXPECT_EQ(t, fx.batch(0).first, 0u);
		KTEST_EXPECT_EQ(t, fx.batch(0).nr, 512u);
		KTEST_EXPECT_EQ(t, fx.batch(1).first, 512u);
		KTEST_EXPECT_EQ(t, fx.batch(1).nr, 256u);
		KTEST_EXPECT(t, fx.cached(767) && !fx.cached(768));

		/* Cut to the device's maximum; partial pages at both ends included. */
		fx_bdi.ra_pages = 8;
		KTEST_EXPECT_EQ(t, sys_readahead(fd.get(), (800L << PAGE_SHIFT) + 100, 20 << PAGE_SHIFT), 0);
		KTEST_ASSERT(t, fx.nr_batches() == 3);
		KTEST_EXPECT_EQ(t, fx.batch(2).first, 800u);
		KTEST_EXPECT_EQ(t, fx.batch(2).nr, 8u);
		KTEST_EXPECT_EQ(t, sys_readahead(fd.get(), (900L << PAGE_SHIFT) + 4095, 2), 0);
		KTEST_ASSERT(t, fx.nr_batches() == 4);
		KTEST_EXPECT_EQ(t, fx.batch(3).first, 900u);
		KTEST_EXPECT_EQ(t, fx.batch(3).nr, 2u);
	}
	{
		Fixture wronly(t, 16 << PAGE_SHIFT, &fx_aops, S_IFREG | 0644, O_WRONLY);
		KTEST_ASSERT(t, wronly.ok());
		Fd fd(wronly.install());
		KTEST_ASSERT(t, fd.get() >= 0);
		KTEST_EXPECT_EQ(t, sys_readahead(fd.get(), 0, 4096), -EBADF);
		KTEST_EXPECT_EQ(t, wronly.nr_batches(), 0);
	}
	{
		Fixture noread(t, 16 << PAGE_SHIFT, &fx_noread_aops);
		KTEST_ASSERT(t, noread.ok());
		Fd fd(noread.install());
		KTEST_ASSERT(t, fd.get() >= 0);
		KTEST_EXPECT_EQ(t, sys_readahead(fd.get(), 0, 4096), -EINVAL);
		KTEST_EXPECT(t, !noread.cached(0));
	}
	KTEST_EXPECT_EQ(t, sys_readahead(100000, 0, 4096), -EBADF);
	KTEST_EXPECT_EQ(t, sys_readahead(-1, 0, 4096), -EBADF);
}

/* WILLNEED reads the range in now, partial pages at both ends included, and succeeds even with nothing to read. */
void fadvise_willneed_reads_the_range(struct ktest *t)
{
	static const struct {
		loff_t offset, len;
		pgoff_t first;
		unsigned int nr;
	} cases[] = {
		{ 5 * 4096, 3 * 4096, 5, 3 },
		{ 100, 8192, 0, 3 },
		{ 10 * 4096, 0, 10, 22 }, /* to the end of the file (32 pages) */
	};

	for (const auto &c : cases) {
		Fixture fx(t, 32 << PAGE_SHIFT);
		KTEST_ASSERT(t, fx.ok());
		Fd fd(fx.install());
		KTEST_ASSERT(t, fd.get() >= 0);

		KTEST_EXPECT_EQ(t, sys_fadvise64(fd.get(), c.offset, (size_t)c.len, POSIX_FADV_WILLNEED), 0);
		KTEST_ASSERT(t, fx.nr_batches() == 1);
		KTEST_EXPECT_EQ(t, fx.batch(0).first, c.first);
		KTEST_EXPECT_EQ(t, fx.batch(0).nr, c.nr);
	}
	Fixture noread(t, 16 << PAGE_SHIFT, &fx_noread_aops);
	KTEST_ASSERT(t, noread.ok());
	Fd fd(noread.install());
	KTEST_EXPECT_EQ(t, sys_fadvise64(fd.get(), 0, 4096, POSIX_FADV_WILLNEED), 0);
}

/*
 * DONTNEED drops the whole clean pages of the range and keeps the partial
 * ones at its ends; a length of 0, or one that overflows, reaches the end
 * of the file.
 */
void fadvise_dontneed_drops_whole_clean_pages(struct ktest *t)
{
	static const struct {
		loff_t offset, len;
		u32 kept; /* bit i: page i of 8 still cached */
	} cases[] = {
		{ 0, 0, 0x00 },
		{ 0, 4095, 0xff },
		{ 100, 8092, 0xfd },		/* bytes 100..8191: page 1 only */
		{ 4096, 8192, 0xf9 },		/* pages 1 and 2 */
		{ 4096, 4096 + 1, 0xfd },	/* page 2 partial: page 1 only */
		{ 4096, LLONG_MAX, 0x01 },	/* overflows: to the end */
		{ 28672, 0, 0x7f },		/* to the end from page 7 */
		{ 30000, 0, 0xff },		/* to the end from inside page 7: nothing whole */
	};
	static u8 buf[8 * PAGE_SIZE];

	for (const auto &c : cases) {
		Fixture fx(t, 8 << PAGE_SHIFT);
		KTEST_ASSERT(t, fx.ok());
		Fd fd(fx.install());
		KTEST_ASSERT(t, fd.get() >= 0);
		loff_t pos = 0;

		KTEST_EXPECT_EQ(t, fx.read(&pos, buf, sizeof(buf)), (long)sizeof(buf));
		KTEST_EXPECT_EQ(t, sys_fadvise64_64(fd.get(), c.offset, c.len, POSIX_FADV_DONTNEED), 0);
		u32 kept = 0;
		for (pgoff_t i = 0; i < 8; i++)
			kept |= fx.cached(i) ? 1u << i : 0;
		if (kept != c.kept)
			ktest_fail(t, __FILE__, __LINE__, "offset %lld len %lld: kept %#x, want %#x", c.offset,
				   c.len, kept, c.kept);
		/* Dropped pages come back from the device. */
		pos = 0;
		KTEST_EXPECT_EQ(t, fx.read(&pos, buf, sizeof(buf)), (long)sizeof(buf));
		KTEST_EXPECT(t, expected_at(fx.m(), 0, buf, sizeof(buf)));
	}
}

/*
 * NORMAL, RANDOM and SEQUENTIAL set the window's maximum and the random
 * mode; in random mode a sequential reader reads only what it asks.
 */
void fadvise_modes_set_the_window(struct ktest *t)
{
	Fixture fx(t, 64 << PAGE_SHIFT);
	KTEST_ASSERT(t, fx.ok());
	Fd fd(fx.install());
	KTEST_ASSERT(t, fd.get() >= 0);
	struct file *f = fx.file();

	KTEST_EXPECT_EQ(t, sys_fadvise64(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL), 0);
	KTEST_EXPECT_EQ(t, f->f_ra.ra_pages, 2 * kRaPages);
	KTEST_EXPECT(t, !(f->f_mode & FM_RANDOM));
	KTEST_EXPECT_EQ(t, sys_fadvise64(fd.get(), 0, 0, POSIX_FADV_NORMAL), 0);
	KTEST_EXPECT_EQ(t, f->f_ra.ra_pages, kRaPages);

	KTEST_EXPECT_EQ(t, sys_fadvise64(fd.get(), 0, 0, POSIX_FADV_RANDOM), 0);
	KTEST_EXPECT(t, f->f_mode & FM_RANDOM);
	static u8 buf[2 * PAGE_SIZE];
	loff_t pos = 0;
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, fx.read(&pos, buf, sizeof(buf)), (long)sizeof(buf));
	KTEST_ASSERT(t, fx.nr_batches() == 3);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, fx.batch(i).first, 2u * i);
		KTEST_EXPECT_EQ(t, fx.batch(i).nr, 2u);
	}
	KTEST_EXPECT_EQ(t, sys_fadvise64(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL), 0);
	KTEST_EXPECT(t, !(f->f_mode & FM_RANDOM));
	KTEST_EXPECT_EQ(t, sys_fadvise64(fd.get(), 0, 0, POSIX_FADV_NOREUSE), 0);
	KTEST_EXPECT_EQ(t, f->f_ra.ra_pages, 2 * kRaPages);
}

/* The argument errors: an unknown descriptor, a FIFO, a negative length, an unknown advice. */
void fadvise_refuses_bad_arguments(struct ktest *t)
{
	Fixture fx(t, 8 << PAGE_SHIFT);
	KTEST_ASSERT(t, fx.ok());
	Fd fd(fx.install());
	KTEST_ASSERT(t, fd.get() >= 0);
	Fixture fifo(t, 0, &fx_aops, S_IFIFO | 0644);
	KTEST_ASSERT(t, fifo.ok());
	Fd fifo_fd(fifo.install());
	KTEST_ASSERT(t, fifo_fd.get() >= 0);

	static const struct {
		bool fifo;
		int fd; /* when not the fixture's */
		loff_t len;
		int advice;
		long ret;
	} cases[] = {
		{ false, 0, 0, 6, -EINVAL },
		{ false, 0, 0, -1, -EINVAL },
		{ false, 0, -1, POSIX_FADV_NORMAL, -EINVAL },
		{ false, 100000, 0, POSIX_FADV_NORMAL, -EBADF },
		{ false, -1, 0, POSIX_FADV_WILLNEED, -EBADF },
		{ true, 0, 0, POSIX_FADV_NORMAL, -ESPIPE },
		{ true, 0, 0, POSIX_FADV_DONTNEED, -ESPIPE },
	};
	for (const auto &c : cases) {
		int n = c.fifo ? fifo_fd.get() : c.fd ? c.fd : fd.get();
		long ret = sys_fadvise64_64(n, 0, c.len, c.advice);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "fd %d len %lld advice %d: %ld, want %ld", n, c.len,
				   c.advice, ret, c.ret);
	}
	KTEST_EXPECT_EQ(t, fx.nr_batches(), 0);
}

/*
 * Nothing of a directly addressed file is cached: fadvise takes every known
 * advice and does nothing (no read, no change of the window or the random
 * mode), refuses an unknown one; the readahead call reads nothing either.
 */
void advice_on_a_direct_access_file_does_nothing(struct ktest *t)
{
	Fixture fx(t, 16 << PAGE_SHIFT);
	KTEST_ASSERT(t, fx.ok());
	Fd fd(fx.install());
	KTEST_ASSERT(t, fd.get() >= 0);
	struct file *f = fx.file();
	struct inode *inode = file_inode(f);
	const unsigned int ra_pages = f->f_ra.ra_pages;

	inode->i_flags |= S_DAX;
	static const char *const names[] = { "NORMAL", "RANDOM", "SEQUENTIAL", "WILLNEED", "DONTNEED", "NOREUSE" };
	for (int advice = POSIX_FADV_NORMAL; advice <= POSIX_FADV_NOREUSE; advice++)
		KTEST_CASE_EQ(t, names[advice], sys_fadvise64_64(fd.get(), 0, 0, advice), 0L);
	KTEST_EXPECT_EQ(t, sys_fadvise64_64(fd.get(), 0, 0, 6), -EINVAL);
	KTEST_EXPECT_EQ(t, sys_readahead(fd.get(), 0, 16 << PAGE_SHIFT), 0);
	inode->i_flags &= ~S_DAX;

	KTEST_EXPECT_EQ(t, fx.nr_batches(), 0);
	KTEST_EXPECT_EQ(t, f->f_ra.ra_pages, ra_pages);
	KTEST_EXPECT(t, !(f->f_mode & FM_RANDOM));
}

/* Reading, advising and dropping a file leaves no page behind. */
void reads_and_drops_leak_nothing(struct ktest *t)
{
	ktest_mm::without_leaks(t, [t] {
		Fixture fx(t, 64 << PAGE_SHIFT);
		if (!fx.ok())
			return;
		Fd fd(fx.install());
		static u8 buf[8 * PAGE_SIZE];
		loff_t pos = 0;
		for (int i = 0; i < 6; i++)
			fx.read(&pos, buf, sizeof(buf));
		sys_fadvise64(fd.get(), 0, 0, POSIX_FADV_WILLNEED);
		sys_fadvise64(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
	});
}

/*
 * A file mapping: WILLNEED reads the advised pages of the file ahead (only
 * those the range maps, clipped to the area, with -ENOMEM for the unmapped
 * rest), and mincore then reports exactly those pages resident although no
 * page-table entry maps them.
 */
void madvise_willneed_and_mincore_of_a_file_mapping(struct ktest *t)
{
	constexpr unsigned long P = PAGE_SIZE;
	Fixture fx(t, 64 << PAGE_SHIFT);
	KTEST_ASSERT(t, fx.ok());
	{
		ktest_mm::BorrowedSpace mm;
		KTEST_ASSERT(t, mm.ok());
		/* File pages 4..19 at a. */
		unsigned long a = vm_mmap(fx.file(), 0, 16 * P, PROT_READ, MAP_SHARED, 4 * P);
		KTEST_ASSERT(t, !IS_ERR_VALUE(a));
		unsigned long vec = mm.map(1, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, vec);
		auto resident = [&](u32 want) {
			u8 v[16];
			KTEST_EXPECT_EQ(t, sys_mincore(a, 16 * P, (unsigned char *)vec), 0);
			KTEST_EXPECT_EQ(t, copy_from_user(v, (const void __user *)vec, sizeof(v)), 0UL);
			for (unsigned i = 0; i < 16; i++)
				if (v[i] != ((want >> i) & 1))
					ktest_fail(t, __FILE__, __LINE__, "mincore: page %u of the mapping says %u", i,
						   v[i]);
		};

		resident(0);
		KTEST_EXPECT_EQ(t, sys_madvise(a + 2 * P, 3 * P, MADV_WILLNEED), 0);
		KTEST_ASSERT(t, fx.nr_batches() == 1);
		KTEST_EXPECT_EQ(t, fx.batch(0).first, 6u);
		KTEST_EXPECT_EQ(t, fx.batch(0).nr, 3u);
		KTEST_EXPECT(t, !fx.cached(5) && fx.cached(6) && fx.cached(8) && !fx.cached(9));
		resident(0x1c);

		/* Past the end of the area: the mapped part is read, the rest is a hole. */
		KTEST_EXPECT_EQ(t, sys_madvise(a + 14 * P, 4 * P, MADV_WILLNEED), -ENOMEM);
		KTEST_ASSERT(t, fx.nr_batches() == 2);
		KTEST_EXPECT_EQ(t, fx.batch(1).first, 18u);
		KTEST_EXPECT_EQ(t, fx.batch(1).nr, 2u);
		resident(0xc01c);
		/* Already cached pages are not read again. */
		KTEST_EXPECT_EQ(t, sys_madvise(a, 16 * P, MADV_WILLNEED), 0);
		for (pgoff_t i = 4; i < 20; i++)
			KTEST_EXPECT_EQ(t, fx.reads(i), 1);
		resident(0xffff);
		KTEST_EXPECT_EQ(t, vm_munmap(a, 16 * P), 0);
	}
}

const struct ktest_case pc_read_cases[] = {
	KTEST_CASE(sequential_reads_grow_the_window),
	KTEST_CASE(initial_window_follows_the_request),
	KTEST_CASE(random_reads_read_only_what_is_asked),
	KTEST_CASE(pages_readpages_left_are_released),
	KTEST_CASE(foreign_marker_rebuilds_the_window_from_the_cache),
	KTEST_CASE(reads_stop_at_the_end_of_file),
	KTEST_CASE(holes_read_as_zeros),
	KTEST_CASE(read_errors_are_reported_once_and_not_cached),
	KTEST_CASE(truncated_page_is_looked_up_again),
	KTEST_CASE(piecewise_reads_mark_the_page_once),
	KTEST_CASE(short_direct_reads_finish_through_the_cache),
	KTEST_CASE(read_cache_page_reads_once_and_reports_failure),
	KTEST_CASE(readahead_call_forces_a_range),
	KTEST_CASE(fadvise_willneed_reads_the_range),
	KTEST_CASE(fadvise_dontneed_drops_whole_clean_pages),
	KTEST_CASE(fadvise_modes_set_the_window),
	KTEST_CASE(fadvise_refuses_bad_arguments),
	KTEST_CASE(madvise_willneed_and_mincore_of_a_file_mapping),
	KTEST_CASE(reads_and_drops_leak_nothing),
	KTEST_CASE(reads_past_the_end_cache_nothing),
	KTEST_CASE(advice_on_a_direct_access_file_does_nothing),
};

} // namespace

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite pc_read_suite = {
	"pc.read", pc_read_cases, sizeof(pc_read_cases) / sizeof(pc_read_cases[0]), pc_read_init,
};
