/*
 * The block-device file's page cache on buffer heads, on a RAM disk of the
 * suite's own: single-block reads and the per-processor lookup cache, a
 * partial write that keeps the rest of its page's blocks, readahead gathered
 * into few bios, buffers an inode depends on, bios cut at the end of the
 * device, fallocate on the device file and a capacity change.
 */
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/bio.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/genhd.h>
#include <varno/ktest.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/splice.h>
#include <varno/binfmts.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/vmalloc.h>
#include <uapi/varno/falloc.h>
#include <varno/fs_attr_calls.h>
#include <varno/fs_iomap.h>
#include "../../block/partitions/check.h"
#include <varno/rw.h>
#include <varno/uio.h>
#include <uapi/varno/fiemap.h>
#include <varno/dax.h>
#include <varno/radix-tree.h>
#include <varno/writeback.h>
#include <varno/backing-dev.h>
#include <varno/kernfs.h>
#include <varno/mount.h>
#include <varno/libfs.h>
#include <varno/completion.h>
#include <varno/kthread.h>
#include <varno/sync_calls.h>
#include "ktest_log.h"
#include "../../fs/internal.h"
#include "ktest_user_page.h"
#include "ktest_swapdev.h"
#include "ktest_mm_borrowed.h"
#include <varno/mm_space.h>
#include <varno/mm_fault.h>
#include <varno/trace_events_kmem.h>
#include <varno/migrate_disable.h>
#include <varno/migrate.h>
#include <varno/mm_inline.h>
#include <varno/rcupdate.h>
#include <varno/vmscan.h>
#include <varno/vmstat.h>

namespace {

using ktest_swap::Disk;

char pattern_byte(size_t off) { return (char)(off * 7 + off / PAGE_SIZE + 1); }

/* A RAM disk filled with a known pattern, opened read-write through its node. */
class Dev {
public:
	explicit Dev(unsigned int pages) : disk_(pages, false, 7), size_((size_t)pages * PAGE_SIZE)
	{
		if (!disk_.ok())
			return;
		for (size_t i = 0; i < size_; i++)
			disk_.data()[i] = pattern_byte(i);
		f_ = filp_open(disk_.path(), O_RDWR | O_LARGEFILE, 0);
		if (IS_ERR(f_))
			f_ = nullptr;
	}
	~Dev()
	{
		if (f_) {
			invalidate_bh_lrus();
			filp_close(f_, nullptr);
			flush_delayed_fput();
		}
	}
	Dev(const Dev &) = delete;
	Dev &operator=(const Dev &) = delete;

	bool ok() const { return f_ != nullptr; }
	struct file *file() const { return f_; }
	struct block_device *bdev() const { return I_BDEV(f_->f_mapping->host); }
	struct address_space *mapping() const { return f_->f_mapping; }
	char *data() const { return disk_.data(); }
	size_t size() const { return size_; }
	Disk &disk() { return disk_; }

	/* Whether the disk holds the pattern over [from, to), except the bytes of want at at. */
	bool disk_is(size_t from, size_t to, size_t at = 0, const char *want = nullptr, size_t len = 0) const
	{
		for (size_t i = from; i < to; i++) {
			char c = (want && i >= at && i < at + len) ? want[i - at] : pattern_byte(i);
			if (disk_.data()[i] != c)
				return false;
		}
		return true;
	}

private:
	Disk disk_;
	size_t size_;
	struct file *f_ = nullptr;
};

int lru_holders()
{
	int n = 0, cpu;
	for_each_online_cpu(cpu)
		n += has_bh_in_lru(cpu, nullptr);
	return n;
}

struct buffer_head *nth_buffer(struct page *page, int n)
{
	struct buffer_head *bh = page_buffers(page);
	while (n--)
		bh = bh->b_this_page;
	return bh;
}

/* __bread, the lookup cache's reference, ll_rw_block's no-op cases and freeing a page's buffers. */
void bread_and_lookup_cache(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct buffer_head *bh = __bread_gfp(d.bdev(), 3, 1024, GFP_KERNEL);
	KTEST_ASSERT(t, bh != nullptr);
	KTEST_EXPECT(t, !memcmp(bh->b_data, d.data() + 3 * 1024, 1024));
	KTEST_EXPECT(t, buffer_uptodate(bh) && buffer_mapped(bh));
	KTEST_EXPECT_EQ(t, bh->b_blocknr, 3ULL);
	/* The caller's reference and the lookup cache's. */
	KTEST_EXPECT_EQ(t, bh->b_count, 2);
	KTEST_EXPECT(t, lru_holders() >= 1);
	struct buffer_head *again = __find_get_block(d.bdev(), 3, 1024);
	KTEST_EXPECT(t, again == bh);
	brelse(again);

	/* Up to date and clean: neither a read nor a write goes out. */
	unsigned long bios = __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED);
	ll_rw_block(REQ_OP_READ, 0, 1, &bh);
	ll_rw_block(REQ_OP_WRITE, 0, 1, &bh);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED), bios);
	/* A locked buffer is left alone even when dirty. */
	mark_buffer_dirty(bh);
	lock_buffer(bh);
	ll_rw_block(REQ_OP_WRITE, 0, 1, &bh);
	KTEST_EXPECT(t, buffer_dirty(bh));
	unlock_buffer(bh);
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
	KTEST_EXPECT(t, !buffer_dirty(bh));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED), bios + 1);
	brelse(bh);

	/* The cache's reference keeps the buffers on their page until the caches are emptied. */
	struct page *page = find_lock_page(d.mapping(), 0);
	KTEST_ASSERT(t, page != nullptr);
	KTEST_EXPECT_EQ(t, try_to_free_buffers(page), 0);
	invalidate_bh_lrus();
	KTEST_EXPECT_EQ(t, bh->b_count, 0);
	KTEST_EXPECT_EQ(t, lru_holders(), 0);
	KTEST_EXPECT_EQ(t, try_to_free_buffers(page), 1);
	KTEST_EXPECT(t, !page_has_buffers(page));
	unlock_page(page);
	put_page(page);
}

/*
 * Freeing a page's buffers (none referenced): a dirty or locked buffer,
 * or the page under writeback, keeps them all; clean ones go, and the page
 * is clean with them. A buffer whose write failed still goes, and its
 * failure passes to the mapping for the next fsync.
 */
void free_buffers_busy_or_failed(struct ktest *t)
{
	enum { kNone, kDirty, kLocked, kWriteback, kWriteFailed };
	static const struct {
		const char *what;
		int state;	/* of the third buffer, or of the page */
		int freed;
	} cases[] = {
		{"all clean", kNone, 1},
		{"a dirty buffer", kDirty, 0},
		{"a locked buffer", kLocked, 0},
		{"the page under writeback", kWriteback, 0},
		{"a buffer whose write failed", kWriteFailed, 1},
	};
	Dev d(4);
	KTEST_ASSERT(t, d.ok());
	KTEST_ASSERT(t, set_blocksize(d.bdev(), 1024) == 0);
	struct address_space *mapping = d.mapping();
	/* The page up to date: its buffers come up to date with it. */
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	KTEST_EXPECT_EQ(t, kernel_read(d.file(), PAGE_SIZE, buf, PAGE_SIZE), (int)PAGE_SIZE);
	kfree(buf);
	for (const auto &c : cases) {
		struct buffer_head *bh = __bread_gfp(d.bdev(), 4 + 2, 1024, GFP_KERNEL);
		KTEST_ASSERT(t, bh);
		struct page *page = bh->b_page;
		get_page(page);
		brelse(bh);
		invalidate_bh_lrus();
		lock_page(page);
		KTEST_ASSERT(t, page_has_buffers(page));
		/* A dirty page whose buffers were all written, as after a write-out of them by buffer. */
		set_page_dirty(page);
		for (int i = 0; i < 4; i++)
			clear_buffer_dirty(nth_buffer(page, i));
		bh = nth_buffer(page, 2);
		if (c.state == kDirty)
			set_buffer_dirty(bh);
		else if (c.state == kLocked)
			KTEST_ASSERT(t, trylock_buffer(bh));
		else if (c.state == kWriteback)
			set_page_writeback(page);
		else if (c.state == kWriteFailed)
			set_buffer_write_io_error(bh);
		filemap_check_errors(mapping);

		KTEST_CASE_EQ(t, c.what, try_to_free_buffers(page), c.freed);
		KTEST_CASE_EQ(t, c.what, page_has_buffers(page) != 0, !c.freed);
		KTEST_CASE_EQ(t, c.what, (bool)PageDirty(page), !c.freed);
		KTEST_CASE_EQ(t, c.what, filemap_check_errors(mapping), c.state == kWriteFailed ? -EIO : 0);
		if (c.state == kDirty)
			clear_buffer_dirty(bh);
		else if (c.state == kLocked)
			unlock_buffer(bh);
		else if (c.state == kWriteback)
			end_page_writeback(page);
		KTEST_CASE_EQ(t, c.what, try_to_free_buffers(page), 1);
		unlock_page(page);
		put_page(page);
	}
	KTEST_EXPECT_EQ(t, set_blocksize(d.bdev(), (int)PAGE_SIZE), 0);
}

/*
 * A page read through its buffers where only one buffer still needs the
 * disk, and that read fails: the page is unlocked with its error flag and
 * not up to date, the other buffers keep their data, no write error reaches
 * the mapping, and the next read of the page brings it in whole.
 */
void page_read_with_one_failed_buffer(struct ktest *t)
{
	Dev d(4);
	KTEST_ASSERT(t, d.ok());
	KTEST_ASSERT(t, set_blocksize(d.bdev(), 1024) == 0);
	struct address_space *mapping = d.mapping();
	/* Blocks 4, 5 and 7 of page 1 read one by one: the page itself is not up to date. */
	static const sector_t read_blocks[] = {4, 5, 7};
	for (sector_t b : read_blocks) {
		struct buffer_head *bh = __bread_gfp(d.bdev(), b, 1024, GFP_KERNEL);
		KTEST_ASSERT(t, bh);
		brelse(bh);
	}
	invalidate_bh_lrus();
	struct page *page = find_get_page(mapping, 1);
	KTEST_ASSERT(t, page);
	lock_page(page);
	KTEST_ASSERT(t, page_has_buffers(page));
	KTEST_EXPECT(t, !PageUptodate(page));
	filemap_check_errors(mapping);

	WRITE_ONCE(ktest_swap::ram_fail_io, true);
	KTEST_EXPECT_EQ(t, block_read_full_page(page, blkdev_get_block), 0);
	wait_on_page_locked(page);
	WRITE_ONCE(ktest_swap::ram_fail_io, false);
	KTEST_EXPECT(t, !PageLocked(page));
	KTEST_EXPECT(t, !PageUptodate(page));
	KTEST_EXPECT(t, PageError(page));
	for (int i = 0; i < 4; i++) {
		struct buffer_head *bh = nth_buffer(page, i);
		KTEST_CASE_EQ(t, "buffer up to date", (bool)buffer_uptodate(bh), i != 2);
		KTEST_CASE_EQ(t, "buffer locked", (bool)buffer_locked(bh), false);
		KTEST_CASE_EQ(t, "buffer async read", (bool)buffer_async_read(bh), false);
	}
	KTEST_EXPECT(t, memcmp((char *)page_address(page), d.data() + PAGE_SIZE, 2048) == 0);
	KTEST_EXPECT(t, memcmp((char *)page_address(page) + 3072, d.data() + PAGE_SIZE + 3072, 1024) == 0);
	KTEST_EXPECT_EQ(t, filemap_check_errors(mapping), 0);

	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	KTEST_EXPECT_EQ(t, kernel_read(d.file(), PAGE_SIZE, buf, PAGE_SIZE), (int)PAGE_SIZE);
	KTEST_EXPECT(t, memcmp(buf, d.data() + PAGE_SIZE, PAGE_SIZE) == 0);
	KTEST_EXPECT(t, PageUptodate(page) && !PageError(page));
	kfree(buf);
	put_page(page);
	invalidate_bh_lrus();
	KTEST_EXPECT_EQ(t, set_blocksize(d.bdev(), (int)PAGE_SIZE), 0);
}

/*
 * The small read helpers: a locked buffer read and waited for, the
 * up-to-date-or-lock test in both states, a read-ahead that brings a block in
 * without a caller waiting, and a forgotten dirty buffer that is never
 * written and leaves its inode's list.
 */
void read_helpers_and_forget(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct buffer_head *bh = __getblk_gfp(d.bdev(), 5, 1024, GFP_KERNEL);
	KTEST_ASSERT(t, bh != nullptr);
	KTEST_EXPECT(t, !buffer_uptodate(bh));
	/* Not up to date: locked for the caller, who reads it. */
	KTEST_EXPECT_EQ(t, bh_uptodate_or_lock(bh), 0);
	KTEST_EXPECT(t, buffer_locked(bh));
	KTEST_EXPECT_EQ(t, bh_submit_read(bh), 0);
	KTEST_EXPECT(t, !buffer_locked(bh) && buffer_uptodate(bh));
	KTEST_EXPECT(t, !memcmp(bh->b_data, d.data() + 5 * 1024, 1024));
	/* Up to date now: left unlocked. */
	KTEST_EXPECT_EQ(t, bh_uptodate_or_lock(bh), 1);
	KTEST_EXPECT(t, !buffer_locked(bh));
	brelse(bh);

	unsigned long bios = __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED);
	__breadahead(d.bdev(), 9, 1024);
	struct buffer_head *ra = __find_get_block(d.bdev(), 9, 1024);
	KTEST_ASSERT(t, ra != nullptr);
	wait_on_buffer(ra);
	KTEST_EXPECT(t, buffer_uptodate(ra));
	KTEST_EXPECT(t, !memcmp(ra->b_data, d.data() + 9 * 1024, 1024));
	KTEST_EXPECT(t, __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED) > bios);

	/* Dirty and on the inode's list: forgetting it cleans it, unlinks it and drops the reference. */
	struct inode *owner = d.mapping()->host;
	mark_buffer_dirty_inode(ra, owner);
	KTEST_EXPECT(t, buffer_dirty(ra) && ra->b_assoc_map);
	const int count = ra->b_count;
	__bforget(ra);
	KTEST_EXPECT(t, !buffer_dirty(ra));
	KTEST_EXPECT(t, ra->b_assoc_map == nullptr);
	KTEST_EXPECT(t, list_empty(&ra->b_assoc_buffers));
	KTEST_EXPECT_EQ(t, ra->b_count, count - 1);
	bios = __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED);
	KTEST_EXPECT_EQ(t, sync_blockdev(d.bdev()), 0);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED), bios);
	invalidate_bh_lrus();
}

/*
 * A write of 11 bytes into a page of four 1 KiB blocks reads only the block
 * it covers in part; the page is not up to date, the others stay unread,
 * and what reaches the disk is the old block with the 11 bytes in it.
 */
void partial_write_keeps_block(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	KTEST_ASSERT(t, set_blocksize(d.bdev(), 1024) == 0);
	static const char text[] = "HELLO-WORLD";
	const loff_t at = 2 * PAGE_SIZE + 1500;
	KTEST_EXPECT_EQ(t, kernel_write(d.file(), text, 11, at), 11L);

	struct page *page = find_get_page(d.mapping(), 2);
	KTEST_ASSERT(t, page != nullptr);
	lock_page(page);
	KTEST_ASSERT(t, page_has_buffers(page));
	KTEST_EXPECT(t, !PageUptodate(page));
	KTEST_EXPECT(t, buffer_uptodate(nth_buffer(page, 1)) && buffer_dirty(nth_buffer(page, 1)));
	KTEST_EXPECT(t, !buffer_uptodate(nth_buffer(page, 0)) && !buffer_dirty(nth_buffer(page, 0)));
	bool dirty, writeback;
	buffer_check_dirty_writeback(page, &dirty, &writeback);
	KTEST_EXPECT(t, dirty && !writeback);
	struct {
		const char *what;
		unsigned long from, count;
		int want;
	} partial[] = {
		{"inside the written block", 1100, 100, 1},
		{"reaching a stale block", 1100, 1000, 0},
		{"a stale block", 0, 100, 0},
		{"the whole page", 0, PAGE_SIZE, 0},
	};
	for (auto &c : partial)
		KTEST_CASE_EQ(t, c.what, block_is_partially_uptodate(page, c.from, c.count), c.want);
	unlock_page(page);

	KTEST_EXPECT_EQ(t, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
	KTEST_EXPECT(t, d.disk_is(0, d.size(), (size_t)at, text, 11));
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, buf != nullptr);
	KTEST_EXPECT_EQ(t, kernel_read(d.file(), 2 * PAGE_SIZE, buf, PAGE_SIZE), (int)PAGE_SIZE);
	KTEST_EXPECT(t, !memcmp(buf, d.data() + 2 * PAGE_SIZE, PAGE_SIZE));
	KTEST_EXPECT(t, PageUptodate(page));

	/* Invalidating up to the middle of the second block discards the first only. */
	lock_page(page);
	block_invalidatepage(page, 0, 1500);
	KTEST_EXPECT(t, page_has_buffers(page));
	KTEST_EXPECT(t, !buffer_mapped(nth_buffer(page, 0)));
	/* Its location is gone, not its data. */
	KTEST_EXPECT(t, buffer_uptodate(nth_buffer(page, 0)) && !buffer_dirty(nth_buffer(page, 0)));
	KTEST_EXPECT(t, buffer_mapped(nth_buffer(page, 1)));
	unlock_page(page);
	put_page(page);
	kfree(buf);
	KTEST_EXPECT_EQ(t, set_blocksize(d.bdev(), (int)PAGE_SIZE), 0);
}

/*
 * Zeroing the tail of the block an end of file falls in (nothing for a
 * block-aligned end, not even a page), and writes that keep no buffers on
 * their page: the blocks they cover in part are read into the page first.
 */
void truncate_and_bufferless_writes(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	KTEST_ASSERT(t, set_blocksize(d.bdev(), 1024) == 0);
	struct address_space *mapping = d.mapping();

	KTEST_EXPECT_EQ(t, block_truncate_page(mapping, 3 * PAGE_SIZE + 2048, blkdev_get_block), 0);
	struct page *page = find_get_page(mapping, 3);
	KTEST_EXPECT(t, page == nullptr);
	if (page)
		put_page(page);
	KTEST_EXPECT_EQ(t, block_truncate_page(mapping, 3 * PAGE_SIZE + 1000, blkdev_get_block), 0);
	KTEST_EXPECT_EQ(t, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
	static char zeroes[24];
	KTEST_EXPECT(t, !memcmp(d.data() + 3 * PAGE_SIZE + 1000, zeroes, sizeof(zeroes)));
	KTEST_EXPECT(t, d.disk_is(3 * PAGE_SIZE, 3 * PAGE_SIZE + 1000) && d.disk_is(3 * PAGE_SIZE + 1024, 4 * PAGE_SIZE));

	/* 100 bytes across the first two blocks of page 5, through a temporary chain of buffers. */
	static const char text[100] = "bufferless";
	const loff_t pos = 5 * PAGE_SIZE + 1000;
	void *fsdata = nullptr;
	page = nullptr;
	KTEST_ASSERT(t, nobh_write_begin(mapping, pos, sizeof(text), 0, &page, &fsdata, blkdev_get_block) == 0);
	KTEST_ASSERT(t, page != nullptr);
	KTEST_EXPECT(t, !page_has_buffers(page) && fsdata != nullptr);
	KTEST_EXPECT(t, PageMappedToDisk(page));
	memcpy((char *)page_address(page) + 1000, text, sizeof(text));
	KTEST_EXPECT_EQ(t, nobh_write_end(d.file(), mapping, pos, sizeof(text), sizeof(text), page, fsdata),
			(int)sizeof(text));
	KTEST_EXPECT_EQ(t, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
	KTEST_EXPECT(t, d.disk_is(4 * PAGE_SIZE, 7 * PAGE_SIZE, (size_t)pos, text, sizeof(text)));

	/*
	 * A page left by a failed page-mapped read: marked mapped to disk, no
	 * buffers, not up to date, stale bytes. A small write into it still
	 * reads the rest of the page from the disk first.
	 */
	page = find_or_create_page(mapping, 8, mapping_gfp_mask(mapping));
	KTEST_ASSERT(t, page != nullptr);
	KTEST_EXPECT(t, !page_has_buffers(page) && !PageUptodate(page));
	memset(page_address(page), 0xee, PAGE_SIZE);
	SetPageMappedToDisk(page);
	unlock_page(page);
	put_page(page);
	const loff_t pos2 = 8 * PAGE_SIZE + 1000;
	fsdata = nullptr;
	page = nullptr;
	KTEST_ASSERT(t, nobh_write_begin(mapping, pos2, sizeof(text), 0, &page, &fsdata, blkdev_get_block) == 0);
	KTEST_ASSERT(t, page != nullptr);
	memcpy((char *)page_address(page) + 1000, text, sizeof(text));
	KTEST_EXPECT_EQ(t, nobh_write_end(d.file(), mapping, pos2, sizeof(text), sizeof(text), page, fsdata),
			(int)sizeof(text));
	KTEST_EXPECT_EQ(t, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
	KTEST_EXPECT(t, d.disk_is(7 * PAGE_SIZE, 9 * PAGE_SIZE, (size_t)pos2, text, sizeof(text)));
	KTEST_EXPECT_EQ(t, set_blocksize(d.bdev(), (int)PAGE_SIZE), 0);
}

/* The device's own block map, noting the first block it was asked for. */
sector_t first_mapped_block;
bool block_asked;

int noting_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create)
{
	if (!block_asked) {
		block_asked = true;
		first_mapped_block = iblock;
	}
	return blkdev_get_block(inode, iblock, bh, create);
}

/*
 * A new end of file in a later block of its page: the block map is asked
 * for that very block, and only its tail becomes zeroes on the disk.
 */
void truncate_in_a_later_block(struct ktest *t)
{
	struct Case {
		const char *what;
		int (*truncate)(struct address_space *, loff_t, get_block_t *);
		size_t block;	/* of 1024 bytes, the one holding the new end */
	};
	static const Case cases[] = {
		{"with buffers, third block", block_truncate_page, 3 * 4 + 2},
		{"with buffers, last block", block_truncate_page, 6 * 4 + 3},
		{"without buffers, second block", nobh_truncate_page, 9 * 4 + 1},
		{"without buffers, last block", nobh_truncate_page, 11 * 4 + 3},
	};
	for (const Case &c : cases) {
		Dev d(16);
		KTEST_ASSERT(t, d.ok());
		KTEST_ASSERT(t, set_blocksize(d.bdev(), 1024) == 0);
		const size_t from = c.block * 1024 + 100;
		WRITE_ONCE(block_asked, false);
		KTEST_CASE_EQ(t, c.what, c.truncate(d.mapping(), (loff_t)from, noting_get_block), 0);
		KTEST_CASE_EQ(t, c.what, first_mapped_block, c.block);
		KTEST_CASE_EQ(t, c.what, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
		static const char zeroes[1024 - 100] = {};
		KTEST_CASE_EQ(t, c.what, memcmp(d.data() + from, zeroes, sizeof(zeroes)), 0);
		KTEST_CASE_EQ(t, c.what, d.disk_is(0, from) && d.disk_is((c.block + 1) * 1024, d.size()), true);
		KTEST_EXPECT_EQ(t, set_blocksize(d.bdev(), (int)PAGE_SIZE), 0);
	}
}

/*
 * The device's own block map with holes at chosen 1024-byte blocks: without
 * create a hole stays one, with create it becomes its own block, new.
 */
bool map_hole[64];
int map_allocations;

int holey_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create)
{
	if (iblock < 64 && map_hole[iblock]) {
		if (!create)
			return 0;
		map_hole[iblock] = false;
		map_allocations++;
		set_buffer_new(bh);
	}
	return blkdev_get_block(inode, iblock, bh, create);
}

void hole_at(unsigned int block, unsigned int block2 = 64)
{
	memset(map_hole, 0, sizeof(map_hole));
	map_hole[block] = true;
	if (block2 < 64)
		map_hole[block2] = true;
	map_allocations = 0;
}

/*
 * A file system that cannot have holes: its write-begin grows the
 * initialised length with zeroes, which its write-end advances.
 */
loff_t cont_initialised;

int cont_inner_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			   struct page **pagep, void **)
{
	return block_write_begin(mapping, pos, len, flags, pagep, holey_get_block);
}

int cont_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		   struct page *page, void *fsdata)
{
	int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);

	unlock_page(page);
	put_page(page);
	if (ret > 0 && pos + ret > cont_initialised)
		cont_initialised = pos + ret;
	return ret;
}

/*
 * The buffered-write routines on a map with holes, 1024-byte blocks: a short
 * copy into a stale page counts nothing and leaves its new block zeroed and
 * dirty; truncating into a hole and looking up a hole allocate nothing;
 * continuous expansion zeroes from the initialised end up to the write; a
 * write fault prepares only the bytes below the end of file and refuses a
 * page past it or truncated away.
 */
void block_writes_over_holes(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	KTEST_ASSERT(t, set_blocksize(d.bdev(), 1024) == 0);
	struct address_space *mapping = d.mapping();
	struct inode *inode = mapping->host;
	static const char zeroes[PAGE_SIZE] = {};
	char text[100];
	memset(text, 0xab, sizeof(text));

	/* 500 bytes announced at 100 into block 9, a hole; 200 copied before the fault. */
	hole_at(9);
	const loff_t pos = 2 * PAGE_SIZE + 1024 + 100;
	struct page *page = nullptr;
	KTEST_ASSERT(t, block_write_begin(mapping, pos, 500, 0, &page, holey_get_block) == 0);
	KTEST_EXPECT_EQ(t, map_allocations, 1);
	KTEST_EXPECT(t, !PageUptodate(page));
	memset((char *)page_address(page) + 1124, 0xab, 200);
	KTEST_EXPECT_EQ(t, block_write_end(d.file(), mapping, pos, 500, 200, page, nullptr), 0);
	struct buffer_head *bh = nth_buffer(page, 1);
	KTEST_EXPECT(t, buffer_uptodate(bh) && buffer_dirty(bh) && !buffer_new(bh));
	KTEST_EXPECT(t, !buffer_uptodate(nth_buffer(page, 0)) && !buffer_dirty(nth_buffer(page, 0)));
	KTEST_EXPECT(t, !memcmp((char *)page_address(page) + 1024, zeroes, 1024));
	KTEST_EXPECT(t, !PageUptodate(page));
	unlock_page(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
	KTEST_EXPECT(t, !memcmp(d.data() + 9 * 1024, zeroes, 1024));
	KTEST_EXPECT(t, d.disk_is(0, 9 * 1024) && d.disk_is(10 * 1024, d.size()));

	/* A new end of file inside a hole: nothing is allocated, nothing written. */
	hole_at(13);
	KTEST_EXPECT_EQ(t, block_truncate_page(mapping, 3 * PAGE_SIZE + 1024 + 100, holey_get_block), 0);
	KTEST_EXPECT_EQ(t, nobh_truncate_page(mapping, 3 * PAGE_SIZE + 1024 + 100, holey_get_block), 0);
	KTEST_EXPECT_EQ(t, generic_block_bmap(mapping, 13, holey_get_block), 0ULL);
	KTEST_EXPECT_EQ(t, generic_block_bmap(mapping, 12, holey_get_block), 12ULL);
	KTEST_EXPECT_EQ(t, map_allocations, 0);
	KTEST_EXPECT_EQ(t, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
	KTEST_EXPECT(t, d.disk_is(10 * 1024, d.size()));

	/* Initialised up to 300 bytes into page 4; a write at 2048 into page 6 zeroes all between. */
	struct address_space_operations cont_aops = *mapping->a_ops;
	cont_aops.write_begin = cont_inner_write_begin;
	cont_aops.write_end = cont_write_end;
	const struct address_space_operations *saved_aops = mapping->a_ops;
	mapping->a_ops = &cont_aops;
	hole_at(21);
	cont_initialised = 4 * PAGE_SIZE + 300;
	const loff_t cpos = 6 * PAGE_SIZE + 2048;
	void *fsdata = nullptr;
	page = nullptr;
	int err = cont_write_begin(d.file(), mapping, cpos, sizeof(text), 0, &page, &fsdata, holey_get_block,
				   &cont_initialised);
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err) {
		memcpy((char *)page_address(page) + 2048, text, sizeof(text));
		KTEST_EXPECT_EQ(t, cont_write_end(d.file(), mapping, cpos, sizeof(text), sizeof(text), page, fsdata),
				(int)sizeof(text));
	}
	mapping->a_ops = saved_aops;
	KTEST_EXPECT_EQ(t, cont_initialised, cpos + (loff_t)sizeof(text));
	KTEST_EXPECT_EQ(t, map_allocations, 1);
	KTEST_EXPECT_EQ(t, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
	KTEST_EXPECT(t, d.disk_is(10 * 1024, 4 * PAGE_SIZE + 300));
	KTEST_EXPECT(t, !memchr_inv(d.data() + 4 * PAGE_SIZE + 300, 0, (size_t)(cpos - (4 * PAGE_SIZE + 300))));
	KTEST_EXPECT(t, d.disk_is((size_t)cpos, d.size(), (size_t)cpos, text, sizeof(text)));

	/* Write faults, the file being the device's inode at a size of the case's. */
	struct file fake = {};
	fake.f_inode = inode;
	fake.f_mapping = mapping;
	struct vm_area_struct vma = {};
	vma.vm_file = &fake;
	const loff_t size = READ_ONCE(inode->i_size);
	struct {
		const char *what;
		pgoff_t index;
		loff_t size;
		unsigned int hole, hole2;	/* 1024-byte blocks */
		int want;
		int allocations;	/* blocks the preparation asked for */
	} faults[] = {
		{"inside", 8, size, 33, 64, 0, 1},
		{"the last page, in part", 9, 9 * PAGE_SIZE + 1100, 37, 38, 0, 1},
		{"past the end of file", 10, 9 * PAGE_SIZE, 41, 64, -EFAULT, 0},
	};
	for (auto &c : faults) {
		/* Read in, as the fault that mapped it did; its buffers gone, as reclaim may take them. */
		page = read_mapping_page(mapping, c.index, nullptr);
		KTEST_ASSERT(t, !IS_ERR(page));
		lock_page(page);
		KTEST_EXPECT(t, try_to_free_buffers(page) == 1);
		unlock_page(page);
		hole_at(c.hole, c.hole2);
		WRITE_ONCE(inode->i_size, c.size);
		struct vm_fault vmf = {};
		vmf.page = page;
		vmf.pgoff = c.index;
		vmf.flags = FAULT_FLAG_WRITE;
		int ret = block_page_mkwrite(&vma, &vmf, holey_get_block);
		WRITE_ONCE(inode->i_size, size);
		KTEST_CASE_EQ(t, c.what, ret, c.want);
		KTEST_CASE_EQ(t, c.what, (bool)PageLocked(page), c.want == 0);
		KTEST_CASE_EQ(t, c.what, (bool)PageDirty(page), c.want == 0);
		KTEST_CASE_EQ(t, c.what, map_allocations, c.allocations);
		if (PageLocked(page))
			unlock_page(page);
		put_page(page);
	}
	page = read_mapping_page(mapping, 11, nullptr);
	KTEST_ASSERT(t, !IS_ERR(page));
	truncate_inode_pages_range(mapping, 11 * PAGE_SIZE, 12 * PAGE_SIZE - 1);
	struct vm_fault vmf = {};
	vmf.page = page;
	vmf.pgoff = 11;
	vmf.flags = FAULT_FLAG_WRITE;
	KTEST_EXPECT_EQ(t, block_page_mkwrite(&vma, &vmf, holey_get_block), -EFAULT);
	KTEST_EXPECT(t, !PageLocked(page) && !PageDirty(page));
	put_page(page);
	KTEST_EXPECT_EQ(t, vfs_fsync(d.file(), 0), 0);
	KTEST_EXPECT(t, d.disk_is((size_t)cpos + sizeof(text), d.size()));
	KTEST_EXPECT_EQ(t, set_blocksize(d.bdev(), (int)PAGE_SIZE), 0);
}

/*
 * Bufferless writes into a page not yet read, 1024-byte blocks: the blocks
 * the write covers in part or not at all are read in, those it covers
 * wholly or that are new are not, and none of the latter fails the write.
 */
void bufferless_write_beside_reads(struct ktest *t)
{
	struct Case {
		const char *what;
		unsigned int at;	/* in the page */
		unsigned int len;
		unsigned int hole;	/* 1024-byte block of the page made a hole, 4: none */
		bool fail;		/* the disk fails the reads */
		int want;
	} cases[] = {
		{"a whole block and part of the next", 1024, 1500, 4, false, 0},
		{"part of a new block", 1124, 200, 1, false, 0},
		{"within one block", 1124, 200, 4, false, 0},
		{"a whole block, the reads failing", 1024, 1500, 4, true, -EIO},
	};
	static char text[1500];
	memset(text, 0x5c, sizeof(text));
	for (const Case &c : cases) {
		Dev d(16);
		KTEST_ASSERT(t, d.ok());
		KTEST_ASSERT(t, set_blocksize(d.bdev(), 1024) == 0);
		struct address_space *mapping = d.mapping();
		const loff_t pos = 6 * PAGE_SIZE + c.at;
		hole_at(c.hole < 4 ? 6 * 4 + c.hole : 64);
		struct page *page = nullptr;
		void *fsdata = nullptr;
		WRITE_ONCE(ktest_swap::ram_fail_io, c.fail);
		int err = nobh_write_begin(mapping, pos, c.len, 0, &page, &fsdata, holey_get_block);
		WRITE_ONCE(ktest_swap::ram_fail_io, false);
		KTEST_CASE_EQ(t, c.what, err, c.want);
		if (!err) {
			memcpy((char *)page_address(page) + c.at, text, c.len);
			KTEST_CASE_EQ(t, c.what, nobh_write_end(d.file(), mapping, pos, c.len, c.len, page, fsdata),
				      (int)c.len);
		}
		KTEST_CASE_EQ(t, c.what, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
		/* A new block holds zeroes around the write, every other byte is the disk's or the write's. */
		if (c.hole < 4 && !err) {
			const size_t block = (size_t)(6 * 4 + c.hole) * 1024;
			KTEST_CASE_EQ(t, c.what, memchr_inv(d.data() + block, 0, (size_t)pos - block) == nullptr, true);
			KTEST_CASE_EQ(t, c.what, memchr_inv(d.data() + pos + c.len, 0, block + 1024 - (size_t)pos - c.len) == nullptr,
				      true);
			KTEST_CASE_EQ(t, c.what, d.disk_is(0, block) && d.disk_is(block + 1024, d.size()), true);
			KTEST_CASE_EQ(t, c.what, memcmp(d.data() + pos, text, c.len), 0);
		} else {
			KTEST_CASE_EQ(t, c.what, d.disk_is(0, d.size(), (size_t)(err ? 0 : pos), text, err ? 0 : c.len), true);
		}
		KTEST_EXPECT_EQ(t, set_blocksize(d.bdev(), (int)PAGE_SIZE), 0);
	}
}

/* The block map of holey_get_block, failing for one block with -ENOSPC. */
u64 map_fail_block = ~0ULL;

int failing_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create)
{
	if (iblock == map_fail_block)
		return -ENOSPC;
	return holey_get_block(inode, iblock, bh, create);
}

/*
 * Bufferless writes into a page not yet read, 1024-byte blocks: a hole
 * before the write in its page gets its block with the write. When the
 * copy comes up short, or the map fails for a later block, the write counts
 * nothing, but the block stays allocated: it must reach the disk as zeroes,
 * never with the old contents of the disk.
 */
void bufferless_new_block_before_the_write(struct ktest *t)
{
	struct Case {
		const char *what;
		unsigned int copied;	/* of the 200 bytes announced */
		u64 fail;		/* the block the map fails for */
		int want;		/* of the write-begin */
	} cases[] = {
		{"a short copy", 50, ~0ULL, 0},
		{"the map failing for the written block", 0, 6 * 4 + 2, -ENOSPC},
	};
	static char text[200];
	static const char zeroes[1024] = {};
	memset(text, 0x6d, sizeof(text));
	for (const Case &c : cases) {
		Dev d(16);
		KTEST_ASSERT(t, d.ok());
		KTEST_ASSERT(t, set_blocksize(d.bdev(), 1024) == 0);
		struct address_space *mapping = d.mapping();
		const loff_t pos = 6 * PAGE_SIZE + 2048 + 100;	/* in the page's third block */
		hole_at(6 * 4);
		map_fail_block = c.fail;
		struct page *page = nullptr;
		void *fsdata = nullptr;
		int err = nobh_write_begin(mapping, pos, sizeof(text), 0, &page, &fsdata, failing_get_block);
		map_fail_block = ~0ULL;
		KTEST_CASE_EQ(t, c.what, err, c.want);
		KTEST_CASE_EQ(t, c.what, map_allocations, 1);
		if (!err) {
			KTEST_CASE_EQ(t, c.what, (bool)PageUptodate(page), false);
			memcpy((char *)page_address(page) + 2048 + 100, text, c.copied);
			KTEST_CASE_EQ(t, c.what, nobh_write_end(d.file(), mapping, pos, sizeof(text), c.copied, page, fsdata), 0);
		}
		KTEST_CASE_EQ(t, c.what, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
		KTEST_CASE_EQ(t, c.what, memcmp(d.data() + 6 * 4 * 1024, zeroes, sizeof(zeroes)), 0);
		KTEST_CASE_EQ(t, c.what, d.disk_is(0, 6 * 4 * 1024) && d.disk_is(7 * PAGE_SIZE, d.size()), true);
		KTEST_EXPECT_EQ(t, set_blocksize(d.bdev(), (int)PAGE_SIZE), 0);
	}
}

/* Readahead of 64 pages whose blocks follow each other goes out in few bios; a page with buffers still reads right. */
void readahead_gathers_pages(struct ktest *t)
{
	Dev d(128);
	KTEST_ASSERT(t, d.ok());
	const size_t len = 64 * PAGE_SIZE;
	char *buf = (char *)vmalloc(len);
	KTEST_ASSERT(t, buf != nullptr);
	unsigned long before = __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED);
	KTEST_EXPECT_EQ(t, kernel_read(d.file(), 0, buf, len), (int)len);
	unsigned long bios = __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED) - before;
	KTEST_EXPECT(t, !memcmp(buf, d.data(), len));
	/* One bio per page would be 64; readahead windows of several pages share theirs. */
	if (bios < 1 || bios > 16)
		ktest_fail(t, __FILE__, __LINE__, "64 pages took %lu bios", bios);
	struct page *page = find_get_page(d.mapping(), 10);
	KTEST_ASSERT(t, page != nullptr);
	KTEST_EXPECT(t, PageUptodate(page) && !page_has_buffers(page));
	put_page(page);

	/* A page that has buffers from a block lookup is read through them. */
	struct buffer_head *bh = __getblk_gfp(d.bdev(), 100, PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, bh != nullptr);
	KTEST_EXPECT(t, !buffer_uptodate(bh));
	brelse(bh);
	KTEST_EXPECT_EQ(t, kernel_read(d.file(), 98 * PAGE_SIZE, buf, 5 * PAGE_SIZE), (int)(5 * PAGE_SIZE));
	KTEST_EXPECT(t, !memcmp(buf, d.data() + 98 * PAGE_SIZE, 5 * PAGE_SIZE));
	vfree(buf);
}

/* Whether the cached page at index is up to date, mapped to disk and without buffers (read without them). */
bool read_without_buffers(struct address_space *mapping, pgoff_t index)
{
	struct page *page = find_get_page(mapping, index);
	if (!page)
		return false;
	const bool ok = PageUptodate(page) && PageMappedToDisk(page) && !page_has_buffers(page);
	put_page(page);
	return ok;
}

/*
 * Readahead without page buffers at every block size the device allows:
 * the pages come up to date with the disk's bytes, mapped to disk and
 * without buffers. A stream's window shares its bio (a read at the end of
 * the device is a bio of its own); in the random-access mode each page
 * read alone at scattered places is a bio of its own.
 */
void readahead_at_each_block_size(struct ktest *t)
{
	constexpr unsigned int kPages = 64, kFirst = 8, kRead = 24;
	const struct {
		int block_size;
		bool random;
	} cases[] = {
		{ 512, false }, { 1024, false }, { 2048, false }, { 4096, false }, { 512, true }, { 4096, true },
	};
	char *buf = (char *)vmalloc(kRead * PAGE_SIZE);
	KTEST_ASSERT(t, buf != nullptr);
	for (const auto &c : cases) {
		Dev d(kPages);
		KTEST_EXPECT(t, d.ok());
		if (!d.ok())
			continue;
		KTEST_EXPECT_EQ(t, set_blocksize(d.bdev(), c.block_size), 0);
		KTEST_EXPECT_EQ(t, 1 << d.mapping()->host->i_blkbits, c.block_size);
		if (c.random)
			d.file()->f_mode |= FM_RANDOM;
		pgoff_t read[kRead + 1];
		unsigned int nr = 0;
		/* Reads pages [first, first + n) and checks their bytes against the disk's. */
		auto read_pages = [&](pgoff_t first, unsigned int n) {
			KTEST_EXPECT_EQ(t, kernel_read(d.file(), (loff_t)first * PAGE_SIZE, buf, n * PAGE_SIZE),
					(int)(n * PAGE_SIZE));
			KTEST_EXPECT(t, !memcmp(buf, d.data() + first * PAGE_SIZE, n * PAGE_SIZE));
			while (n--)
				read[nr++] = first++;
		};
		const unsigned long before = __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED);
		if (!c.random) {
			read_pages(kFirst, kRead);
			read_pages(kPages - 1, 1);
		} else {
			/* kRead distinct pages: 37 and 64 share no factor. */
			for (unsigned int i = 0; i < kRead; i++)
				read_pages(i * 37 % kPages, 1);
		}
		const unsigned long bios = __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED) - before;
		if (c.random)
			KTEST_EXPECT_EQ(t, bios, (unsigned long)kRead);
		else if (bios < 2 || bios > 8)
			ktest_fail(t, __FILE__, __LINE__, "blocks of %d: %u pages in two reads took %lu bios",
				   c.block_size, kRead + 1, bios);
		for (unsigned int i = 0; i < nr; i++)
			if (!read_without_buffers(d.mapping(), read[i]))
				ktest_fail(t, __FILE__, __LINE__, "blocks of %d: page %lu was not read without buffers",
					   c.block_size, read[i]);
	}
	vfree(buf);
}

/* Buffers an inode depends on: listed, written and waited for by sync_mapping_buffers, dropped unwritten. */
void associated_buffers(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	/* A file of the root file system stands for one whose metadata lives on the device. */
	struct file *f = filp_open("/ktest_assoc", O_CREAT | O_RDWR | O_LARGEFILE, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	struct buffer_head *a = __bread_gfp(d.bdev(), 5, PAGE_SIZE, GFP_KERNEL);
	struct buffer_head *b = __bread_gfp(d.bdev(), 6, PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT(t, !inode_has_buffers(inode));
	KTEST_EXPECT_EQ(t, remove_inode_buffers(inode), 1);

	memset(b->b_data, 'b', PAGE_SIZE);
	mark_buffer_dirty_inode(a, inode);
	mark_buffer_dirty_inode(b, inode);
	KTEST_EXPECT(t, inode_has_buffers(inode));
	KTEST_EXPECT(t, a->b_assoc_map == inode->i_mapping && b->b_assoc_map == inode->i_mapping);
	/* The first is clean once written: removal takes it and stops at the dirty second. */
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(a), 0);
	KTEST_EXPECT_EQ(t, remove_inode_buffers(inode), 0);
	KTEST_EXPECT(t, a->b_assoc_map == nullptr && b->b_assoc_map == inode->i_mapping);
	KTEST_EXPECT(t, inode_has_buffers(inode));
	KTEST_EXPECT_EQ(t, sync_mapping_buffers(inode->i_mapping), 0);
	KTEST_EXPECT(t, !inode_has_buffers(inode));
	KTEST_EXPECT(t, !buffer_dirty(b));
	char want[16];
	memset(want, 'b', sizeof(want));
	KTEST_EXPECT(t, !memcmp(d.data() + 6 * PAGE_SIZE, want, sizeof(want)));

	/* Dropped from the list, the buffer keeps its data and dirty state. */
	memset(a->b_data, 'a', PAGE_SIZE);
	mark_buffer_dirty_inode(a, inode);
	invalidate_inode_buffers(inode);
	KTEST_EXPECT(t, !inode_has_buffers(inode));
	KTEST_EXPECT(t, buffer_dirty(a) && a->b_assoc_map == nullptr);
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(a), 0);
	memset(want, 'a', sizeof(want));
	KTEST_EXPECT(t, !memcmp(d.data() + 5 * PAGE_SIZE, want, sizeof(want)));

	/* A failed write recorded in a listed buffer reaches the mapping when it leaves the list. */
	mark_buffer_dirty_inode(b, inode);
	set_buffer_write_io_error(b);
	clear_bit(AS_EIO, &inode->i_mapping->flags);
	invalidate_inode_buffers(inode);
	KTEST_EXPECT(t, test_and_clear_bit(AS_EIO, &inode->i_mapping->flags));
	clear_buffer_write_io_error(b);
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(b), 0);

	/* A device inode that goes while a buffer is listed as its metadata lets the buffer go. */
	const dev_t other_dev = MKDEV(4095, 4095);
	struct block_device *other = bdget(other_dev);
	KTEST_ASSERT(t, other);
	mark_buffer_dirty_inode(a, other->bd_inode);
	KTEST_EXPECT(t, a->b_assoc_map == other->bd_inode->i_mapping);
	bdput(other);
	bdev_unhash_inode(other_dev);
	KTEST_EXPECT(t, a->b_assoc_map == nullptr && list_empty(&a->b_assoc_buffers));
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(a), 0);
	inode->i_mapping->private_data = nullptr;
	brelse(a);
	brelse(b);
	filp_close(f, nullptr);
	ktest_user::KernelAccess ka;
	(void)do_unlinkat(AT_FDCWD, "/ktest_assoc");
}

/* A bio that runs past the end of a 16-page device is cut there; a read gets zeroes for the rest. */
void bio_cut_at_device_end(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page != nullptr);
	const sector_t end = 16 * (PAGE_SIZE >> 9);
	struct {
		const char *what;
		int op;
		sector_t sector;
		unsigned int size;	/* after the cut */
		bool zeroed;		/* the cut-off half reads as zeroes */
	} cases[] = {
		{"inside", REQ_OP_READ, 0, PAGE_SIZE, false},
		{"read across the end", REQ_OP_READ, end - 4, 2048, true},
		{"write across the end", REQ_OP_WRITE, end - 4, 2048, false},
		{"starting at the end", REQ_OP_READ, end, PAGE_SIZE, false},
		{"starting beyond", REQ_OP_READ, end + 100, PAGE_SIZE, false},
	};
	for (auto &c : cases) {
		memset(page_address(page), 0xaa, PAGE_SIZE);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		KTEST_ASSERT(t, bio != nullptr);
		bio->bi_bdev = d.bdev();
		bio->bi_iter.bi_sector = c.sector;
		bio_add_page(bio, page, PAGE_SIZE, 0);
		guard_bio_eod(c.op, bio);
		KTEST_CASE_EQ(t, c.what, bio->bi_iter.bi_size, c.size);
		KTEST_CASE_EQ(t, c.what, bio->bi_io_vec[0].bv_len, c.size);
		const unsigned char *tail = (const unsigned char *)page_address(page) + 2048;
		KTEST_CASE_EQ(t, c.what, tail[0] == 0 && tail[2047] == 0, c.zeroed);
		bio_put(bio);
	}
	__free_page(page);
}

/*
 * A bio of several pages (as readahead builds them) that runs past the end
 * of the device by more than its last page, as after the device shrank
 * under a readahead: it is cut back to the end across its vectors, the
 * ones wholly past the end carry nothing, and a read's pages read as
 * zeroes from the end on; the memory after the pages is left alone.
 */
void bio_of_pages_cut_at_device_end(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	const sector_t end = 16 * (PAGE_SIZE >> 9);
	constexpr unsigned int npages = 3;
	struct {
		const char *what;
		int op;
		sector_t sector;
		unsigned int size;		/* after the cut */
		unsigned int len[npages];	/* of each vector after the cut */
	} cases[] = {
		{"read, one page and a half inside", REQ_OP_READ, end - 12, 6144, {PAGE_SIZE, 2048, 0}},
		{"read, half a page inside", REQ_OP_READ, end - 4, 2048, {2048, 0, 0}},
		{"read, ending at a page's end", REQ_OP_READ, end - 8, PAGE_SIZE, {PAGE_SIZE, 0, 0}},
		{"write, half a page inside", REQ_OP_WRITE, end - 4, 2048, {2048, 0, 0}},
		{"read, wholly inside", REQ_OP_READ, end - 24, 3 * PAGE_SIZE, {PAGE_SIZE, PAGE_SIZE, PAGE_SIZE}},
	};
	struct page *pages[npages];
	for (auto &p : pages) {
		/* Two pages each: the second shows a write past the first. */
		p = alloc_pages(GFP_KERNEL, 1);
		KTEST_ASSERT(t, p != nullptr);
	}
	for (auto &c : cases) {
		for (auto p : pages)
			memset(page_address(p), 0xaa, 2 * PAGE_SIZE);
		struct bio *bio = bio_alloc(GFP_KERNEL, npages);
		KTEST_ASSERT(t, bio != nullptr);
		bio->bi_bdev = d.bdev();
		bio->bi_iter.bi_sector = c.sector;
		for (auto p : pages)
			bio_add_page(bio, p, PAGE_SIZE, 0);
		KTEST_ASSERT(t, bio->bi_vcnt == npages);
		guard_bio_eod(c.op, bio);
		KTEST_CASE_EQ(t, c.what, bio->bi_iter.bi_size, c.size);
		KTEST_CASE_EQ(t, c.what, (unsigned int)bio->bi_vcnt, npages);
		for (unsigned int i = 0; i < npages; i++) {
			KTEST_CASE_EQ(t, c.what, bio->bi_io_vec[i].bv_len, c.len[i]);
			const unsigned char *data = (const unsigned char *)page_address(pages[i]);
			unsigned int odd = 0;
			for (unsigned int b = 0; b < PAGE_SIZE; b++) {
				bool zero_wanted = c.op == REQ_OP_READ && b >= c.len[i];
				if (data[b] != (zero_wanted ? 0 : 0xaa))
					odd++;
			}
			KTEST_CASE_EQ(t, c.what, odd, 0U);
			KTEST_CASE_EQ(t, c.what, data[PAGE_SIZE] == 0xaa && data[2 * PAGE_SIZE - 1] == 0xaa, true);
		}
		bio_put(bio);
	}
	for (auto p : pages)
		__free_pages(p, 1);
}

/* A damaged block map: the file's blocks lie 14 pages into the device, so the fourth page's lie past its end. */
int map_near_the_device_end(struct inode *inode, u64 iblock, struct buffer_head *bh, int)
{
	bh->b_bdev = I_BDEV(inode);
	bh->b_blocknr = iblock + ((u64)14 << (PAGE_SHIFT - inode->i_blkbits));
	set_buffer_mapped(bh);
	return 0;
}

/*
 * Readahead of four pages whose blocks run contiguously from two pages
 * before the device's end: one bio, cut at the end; the first two pages
 * hold the device's last two and the two past the end read as zeroes, all
 * four up to date and unlocked.
 */
void readahead_past_the_device_end(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	constexpr unsigned int npages = 4;
	LIST_HEAD(pages);
	for (unsigned int i = 0; i < npages; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, page != nullptr);
		memset(page_address(page), 0xaa, PAGE_SIZE);
		page->index = i;
		list_add(&page->lru, &pages);
	}
	unsigned long before = __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED);
	KTEST_EXPECT_EQ(t, mpage_readpages(d.mapping(), &pages, npages, map_near_the_device_end), 0);
	static char zeroes[PAGE_SIZE];
	for (unsigned int i = 0; i < npages; i++) {
		struct page *page = find_get_page(d.mapping(), i);
		KTEST_ASSERT(t, page != nullptr);
		wait_on_page_locked(page);
		KTEST_EXPECT(t, PageUptodate(page) && !PageError(page));
		const char *want = i < 2 ? d.data() + (14 + i) * PAGE_SIZE : zeroes;
		KTEST_EXPECT(t, !memcmp(page_address(page), want, PAGE_SIZE));
		put_page(page);
	}
	KTEST_EXPECT_EQ(t, __atomic_load_n(&ktest_swap::ram_bios, __ATOMIC_RELAXED) - before, 1UL);
	/* The cached pages hold other blocks than their own: they go before the device is read again. */
	invalidate_mapping_pages(d.mapping(), 0, npages - 1);
}

/* fallocate on the device file: zeroing a range (cached dirty data of it included) and its refusals. */
void fallocate_on_device(struct ktest *t)
{
	Dev d(64);
	KTEST_ASSERT(t, d.ok());
	const loff_t size = (loff_t)d.size();
	KTEST_EXPECT_EQ(t, kernel_write(d.file(), "dirty", 5, 3 * PAGE_SIZE), 5L);
	KTEST_EXPECT_EQ(t, vfs_fallocate(d.file(), FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 2 * PAGE_SIZE,
					 2 * PAGE_SIZE), 0);
	static char zeroes[2 * PAGE_SIZE];
	KTEST_EXPECT(t, !memcmp(d.data() + 2 * PAGE_SIZE, zeroes, sizeof(zeroes)));
	KTEST_EXPECT(t, d.disk_is(0, 2 * PAGE_SIZE) && d.disk_is(4 * PAGE_SIZE, d.size()));
	KTEST_EXPECT_EQ(t, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
	KTEST_EXPECT(t, !memcmp(d.data() + 2 * PAGE_SIZE, zeroes, sizeof(zeroes)));
	char *buf = (char *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, buf != nullptr);
	KTEST_EXPECT_EQ(t, kernel_read(d.file(), 2 * PAGE_SIZE, buf, 2 * PAGE_SIZE), (int)(2 * PAGE_SIZE));
	KTEST_EXPECT(t, !memcmp(buf, zeroes, 2 * PAGE_SIZE));
	kfree(buf);

	struct {
		const char *what;
		int mode;
		loff_t start, len;
		int want;
	} cases[] = {
		{"past the end without keep-size", FALLOC_FL_ZERO_RANGE, size - 4096, 8192, -EINVAL},
		{"past the end with keep-size is cut", FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, size - 4096, 8192, 0},
		{"starting at the end", FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, size, 512, -EINVAL},
		{"misaligned", FALLOC_FL_ZERO_RANGE, 100, 512, -EINVAL},
		{"punch without discard", FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096, -EOPNOTSUPP},
		{"plain allocation", 0, 0, 4096, -EOPNOTSUPP},
	};
	for (auto &c : cases)
		KTEST_CASE_EQ(t, c.what, vfs_fallocate(d.file(), c.mode, c.start, c.len), c.want);
	KTEST_EXPECT(t, !memcmp(d.data() + d.size() - PAGE_SIZE, zeroes, PAGE_SIZE));
}

/*
 * Punching a hole is for a device that takes discards: with its blocks
 * reading back as zeroes, or when the caller accepts stale data. A mode
 * refused leaves the range's cache alone: bytes written to it and not yet
 * on the disk get there.
 */
void punch_hole_on_device(struct ktest *t)
{
	struct Case {
		const char *what;
		bool discard, zeroes;
		int mode;
		int want;
	};
	constexpr int punch = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
	static const Case cases[] = {
		{"discards reading back as zeroes", true, true, punch, 0},
		{"discards of unknown contents", true, false, punch, -EOPNOTSUPP},
		{"stale data accepted", true, false, punch | FALLOC_FL_NO_HIDE_STALE, 0},
		{"stale data accepted, no discards", false, false, punch | FALLOC_FL_NO_HIDE_STALE, -EOPNOTSUPP},
		{"punch without keep-size", true, true, FALLOC_FL_PUNCH_HOLE, -EOPNOTSUPP},
		{"plain allocation", true, true, 0, -EOPNOTSUPP},
		{"keep-size alone", true, true, FALLOC_FL_KEEP_SIZE, -EOPNOTSUPP},
	};
	for (const Case &c : cases) {
		Disk disk(8, false, 7, c.discard);
		KTEST_ASSERT(t, disk.ok());
		memset(disk.data(), 0x5a, 8 * PAGE_SIZE);
		struct file *f = filp_open(disk.path(), O_RDWR | O_LARGEFILE, 0);
		KTEST_ASSERT(t, !IS_ERR(f));
		struct request_queue *q = I_BDEV(f->f_mapping->host)->bd_queue;
		q->limits.discard_zeroes_data = c.zeroes;
		static const char dirty[] = "dirty";
		KTEST_CASE_EQ(t, c.what, kernel_write(f, dirty, 5, 3 * PAGE_SIZE), 5L);
		/* The device file's own operation: the generic entry takes no stale-data flag. */
		KTEST_CASE_EQ(t, c.what, f->f_op->fallocate(f, c.mode, 2 * PAGE_SIZE, 3 * PAGE_SIZE), c.want);
		KTEST_CASE_EQ(t, c.what, vfs_fsync(f, 0), 0);
		if (c.want)
			KTEST_CASE_EQ(t, c.what, memcmp(disk.data() + 3 * PAGE_SIZE, dirty, 5), 0);
		size_t zeroed = 0;
		for (size_t i = 0; i < 8 * PAGE_SIZE; i++)
			zeroed += !disk.data()[i];
		KTEST_CASE_EQ(t, c.what, zeroed, c.want ? 0 : 3 * PAGE_SIZE);
		KTEST_CASE_EQ(t, c.what, disk.data()[2 * PAGE_SIZE - 1] == 0x5a && disk.data()[5 * PAGE_SIZE] == 0x5a, true);
		filp_close(f, nullptr);
		flush_delayed_fput();
	}
}

bool logged_since(u64 seq, const char *text)
{
	static char buf[4096], dict[256];
	ktest_log::since(seq, buf, sizeof(buf), dict, sizeof(dict));
	return strstr(buf, text) != nullptr;
}

/* A capacity change is reported once, with the old and new sizes, and the device inode follows it. */
void capacity_change(struct ktest *t)
{
	Dev d(64);
	KTEST_ASSERT(t, d.ok());
	struct gendisk *disk = d.disk().disk();
	u64 seq = ktest_log::seq_now();
	set_capacity(disk, 32 * (PAGE_SIZE >> 9));
	check_disk_size_change(disk, d.bdev());
	KTEST_EXPECT_EQ(t, d.bdev()->bd_inode->i_size, (loff_t)(32 * PAGE_SIZE));
	KTEST_EXPECT(t, logged_since(seq, "ktswap7: detected capacity change from 262144 to 131072"));
	seq = ktest_log::seq_now();
	check_disk_size_change(disk, d.bdev());
	KTEST_EXPECT(t, !logged_since(seq, "detected capacity change"));
	/* Reads stop at the new end. */
	char c;
	KTEST_EXPECT_EQ(t, kernel_read(d.file(), 40 * PAGE_SIZE, &c, 1), 0);
	set_capacity(disk, 64 * (PAGE_SIZE >> 9));
	check_disk_size_change(disk, d.bdev());
	KTEST_EXPECT_EQ(t, d.bdev()->bd_inode->i_size, (loff_t)(64 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, kernel_read(d.file(), 40 * PAGE_SIZE, &c, 1), 1);
	KTEST_EXPECT_EQ(t, c, pattern_byte(40 * PAGE_SIZE));
}

/*
 * Blocks at and past the end of the device give no buffer, however large
 * the number: a number from a damaged file system whose byte offset wraps
 * round 64 bits is past the end too.
 */
void getblk_past_the_end(struct ktest *t)
{
	Dev d(8);
	KTEST_ASSERT(t, d.ok());
	struct Case {
		const char *what;
		sector_t block;
		unsigned size;
		bool found;
	};
	const Case cases[] = {
		{"the last block", 8 * 4 - 1, 1024, true},
		{"the first block past the end", 8 * 4, 1024, false},
		{"the last number", ~(sector_t)0, 1024, false},
		{"a block starting at byte 2^64", ~(sector_t)0 / 4096 + 1, 4096, false},
		{"a byte offset wrapping to a small one", ((sector_t)1 << 55) + 1, 512, false},
	};
	for (const Case &c : cases) {
		struct buffer_head *bh = __getblk_gfp(d.bdev(), c.block, c.size, 0);
		KTEST_CASE_EQ(t, c.what, bh != nullptr, c.found);
		if (bh)
			brelse(bh);
	}
	invalidate_bh_lrus();
}

/*
 * A device that ends inside its last page (29 sectors), at every block
 * size: the blocks wholly before the end read back the disk's bytes and
 * their buffers are mapped; a block reaching past the end gives no buffer,
 * and its buffer on the page stays unmapped. A write of the device's last
 * byte through its file reaches the disk, with nothing written past the
 * end (a block size larger than what is left of the device included).
 */
void last_page_past_the_device_end(struct ktest *t)
{
	Dev d(4);
	KTEST_ASSERT(t, d.ok());
	struct gendisk *disk = d.disk().disk();
	const size_t end = 29 * 512;
	set_capacity(disk, end >> 9);
	check_disk_size_change(disk, d.bdev());
	KTEST_ASSERT(t, d.bdev()->bd_inode->i_size == (loff_t)end);
	char *want = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, want);
	for (unsigned int size = 512; size <= PAGE_SIZE; size <<= 1) {
		char name[24];
		snprintf(name, sizeof(name), "%u-byte blocks", size);
		KTEST_ASSERT(t, set_blocksize(d.bdev(), (int)size) == 0);
		const sector_t first = 3 * PAGE_SIZE / size, per = PAGE_SIZE / size;
		for (sector_t b = first; b < first + per; b++) {
			const bool inside = (b + 1) * size <= end;
			struct buffer_head *bh = __bread_gfp(d.bdev(), b, size, 0);

			KTEST_CASE_EQ(t, name, bh != nullptr, inside);
			if (!bh)
				continue;
			for (size_t i = 0; i < size; i++)
				want[i] = pattern_byte(b * size + i);
			KTEST_CASE_EQ(t, name, memcmp(bh->b_data, want, size), 0);
			brelse(bh);
		}
		struct page *page = find_get_page(d.mapping(), 3);
		if (page) {
			lock_page(page);
			KTEST_CASE_EQ(t, name, page_has_buffers(page) != 0, size < PAGE_SIZE);
			if (page_has_buffers(page))
				for (sector_t i = 0; i < per; i++)
					KTEST_CASE_EQ(t, name, buffer_mapped(nth_buffer(page, (int)i)) != 0,
						      (first + i + 1) * size <= end);
			unlock_page(page);
			put_page(page);
		}
		invalidate_bh_lrus();
		const char c = (char)~pattern_byte(end - 1);
		KTEST_CASE_EQ(t, name, kernel_write(d.file(), &c, 1, (loff_t)end - 1), 1L);
		KTEST_CASE_EQ(t, name, vfs_fsync(d.file(), 0), 0);
		KTEST_CASE_EQ(t, name, d.disk_is(0, end - 1), true);
		KTEST_CASE_EQ(t, name, d.data()[end - 1], c);
		KTEST_CASE_EQ(t, name, d.disk_is(end, d.size()), true);
		d.data()[end - 1] = pattern_byte(end - 1);
	}
	kfree(want);
	KTEST_EXPECT_EQ(t, set_blocksize(d.bdev(), (int)PAGE_SIZE), 0);
	set_capacity(disk, d.size() >> 9);
	check_disk_size_change(disk, d.bdev());
}

/* A block size the device cannot address is refused with both sizes and the caller's stack in the log. */
void getblk_refuses_small_blocks(struct ktest *t)
{
	Dev d(4);
	KTEST_ASSERT(t, d.ok());
	struct request_queue *q = d.bdev()->bd_queue;
	KTEST_ASSERT(t, q != nullptr);
	const unsigned short lbs = q->limits.logical_block_size;
	q->limits.logical_block_size = 4096;
	u64 seq = ktest_log::seq_now();
	struct buffer_head *bh = __getblk_gfp(d.bdev(), 0, 1024, 0);
	KTEST_EXPECT(t, bh == nullptr);
	KTEST_EXPECT(t, logged_since(seq, "getblk(): invalid block size 1024 requested"));
	KTEST_EXPECT(t, logged_since(seq, "logical block size: 4096"));
	KTEST_EXPECT(t, logged_since(seq, "Call Trace:"));
	q->limits.logical_block_size = lbs;
	if (bh)
		brelse(bh);
}

/* A lookup that meets a page of buffers of another size says so; one of a page not cached does not. */
void lookup_meets_other_block_size(struct ktest *t)
{
	Dev d(8);
	KTEST_ASSERT(t, d.ok());
	struct buffer_head *bh = __bread_gfp(d.bdev(), 1, PAGE_SIZE, 0);
	KTEST_ASSERT(t, bh != nullptr);
	brelse(bh);
	struct Case {
		const char *what;
		sector_t block;
		unsigned size;
		bool reported;
	};
	static const Case cases[] = {
		{"a page of 4096-byte buffers", 5, 1024, true},
		{"a page not cached", 13, 1024, false},
	};
	for (const Case &c : cases) {
		u64 seq = ktest_log::seq_now();
		struct buffer_head *found = __find_get_block(d.bdev(), c.block, c.size);
		KTEST_CASE_EQ(t, c.what, found == nullptr, true);
		if (found)
			brelse(found);
		KTEST_CASE_EQ(t, c.what, logged_since(seq, "__find_get_block_slow() failed."), c.reported);
	}
	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT(t, __find_get_block(d.bdev(), 5, 1024) == nullptr);
	KTEST_EXPECT(t, logged_since(seq, "__find_get_block_slow() failed. block=5, b_blocknr=1"));
	KTEST_EXPECT(t, logged_since(seq, "b_size=4096"));
	KTEST_EXPECT(t, logged_since(seq, "device ktswap7 blocksize: 4096"));

	/* Getting a block of the other size waits for the dirty buffers there to be written and let go. */
	bh = __bread_gfp(d.bdev(), 1, PAGE_SIZE, 0);
	KTEST_ASSERT(t, bh != nullptr);
	memset(bh->b_data + 1024, 'g', 1024);
	mark_buffer_dirty(bh);
	brelse(bh);
	struct buffer_head *small = __bread_gfp(d.bdev(), 5, 1024, 0);
	KTEST_ASSERT(t, small != nullptr);
	KTEST_EXPECT_EQ(t, small->b_size, (size_t)1024);
	KTEST_EXPECT(t, buffer_mapped(small) && small->b_blocknr == 5);
	char want[1024];
	memset(want, 'g', sizeof(want));
	KTEST_EXPECT(t, !memcmp(small->b_data, want, sizeof(want)));
	KTEST_EXPECT(t, d.disk_is(PAGE_SIZE, 2 * PAGE_SIZE, PAGE_SIZE + 1024, want, sizeof(want)));
	brelse(small);
}

/*
 * Block 0 read at one size and then at another: the page's buffers of the
 * first size hold a buffer numbered 0 too, but a lookup hands back only a
 * buffer of the size asked for, with the device's bytes over all of it.
 */
void lookup_gives_the_size_asked(struct ktest *t)
{
	Dev d(8);
	KTEST_ASSERT(t, d.ok());
	static const unsigned sizes[] = {1024, PAGE_SIZE, 1024, 2048};
	for (unsigned size : sizes) {
		struct buffer_head *bh = __bread_gfp(d.bdev(), 0, size, 0);
		KTEST_ASSERT(t, bh != nullptr);
		KTEST_EXPECT_EQ(t, bh->b_size, (size_t)size);
		KTEST_EXPECT(t, buffer_uptodate(bh) && bh->b_blocknr == 0);
		KTEST_EXPECT(t, !memcmp(bh->b_data, d.data(), size));
		brelse(bh);
		struct buffer_head *again = __find_get_block(d.bdev(), 0, size);
		KTEST_EXPECT(t, again != nullptr && again->b_size == size);
		if (again)
			brelse(again);
	}
	invalidate_bh_lrus();
}

/*
 * The processor's lookup cache keeps the 16 buffers used last, each with a
 * reference of its own: a 17th block pushes out the oldest; a hit on the
 * oldest makes it the newest, so the next block pushes out the one after.
 */
void lookup_cache_keeps_sixteen(struct ktest *t)
{
	Dev d(8);
	KTEST_ASSERT(t, d.ok());
	struct buffer_head *bhs[18];
	MigrateDisableGuard pin;
	invalidate_bh_lrus();
	for (int i = 0; i < 17; i++) {
		bhs[i] = __bread_gfp(d.bdev(), (sector_t)i, 1024, 0);
		KTEST_ASSERT(t, bhs[i] != nullptr);
		brelse(bhs[i]);
	}
	/* The cache's references alone are left. */
	KTEST_EXPECT_EQ(t, bhs[0]->b_count, 0);
	for (int i = 1; i < 17; i++)
		KTEST_EXPECT_EQ(t, bhs[i]->b_count, 1);
	struct buffer_head *hit = __find_get_block(d.bdev(), 1, 1024);
	KTEST_EXPECT(t, hit == bhs[1]);
	if (hit)
		brelse(hit);
	bhs[17] = __bread_gfp(d.bdev(), 17, 1024, 0);
	KTEST_ASSERT(t, bhs[17] != nullptr);
	brelse(bhs[17]);
	KTEST_EXPECT_EQ(t, bhs[1]->b_count, 1);
	KTEST_EXPECT_EQ(t, bhs[2]->b_count, 0);
	for (int i = 3; i < 18; i++)
		KTEST_EXPECT_EQ(t, bhs[i]->b_count, 1);
	invalidate_bh_lrus();
	for (int i = 0; i < 18; i++)
		KTEST_EXPECT_EQ(t, bhs[i]->b_count, 0);
}

/* Page allocations seen while a probe is attached: the page and its allocation mask. */
struct PageAlloc {
	struct page *page;
	gfp_t gfp;
};
PageAlloc page_allocs[1024];
unsigned int page_allocs_next;

void note_page_alloc(void *, struct page *page, unsigned int, gfp_t gfp, int)
{
	unsigned int i = __atomic_fetch_add(&page_allocs_next, 1, __ATOMIC_RELAXED) % 1024;
	page_allocs[i] = {page, gfp};
}

/*
 * A block whose device page is not cached yet: the page is allocated with
 * the device mapping's mask, so it may reclaim memory (without calling
 * into file systems), even when the caller adds no flags of its own.
 */
void getblk_page_may_reclaim(struct ktest *t)
{
	Dev d(8);
	KTEST_ASSERT(t, d.ok());
	page_allocs_next = 0;
	KTEST_ASSERT(t, register_trace_mm_page_alloc(note_page_alloc, nullptr) == 0);
	struct buffer_head *bh = __getblk_gfp(d.bdev(), 13, 1024, 0);
	unregister_trace_mm_page_alloc(note_page_alloc, nullptr);
	synchronize_sched();
	KTEST_ASSERT(t, bh != nullptr);
	gfp_t gfp = 0;
	bool seen = false;
	for (unsigned int i = 0; i < 1024 && i < page_allocs_next; i++)
		if (page_allocs[i].page == bh->b_page) {
			gfp = page_allocs[i].gfp;
			seen = true;
		}
	KTEST_EXPECT(t, seen);
	KTEST_EXPECT(t, gfp & __GFP_DIRECT_RECLAIM);
	KTEST_EXPECT(t, !(gfp & __GFP_FS));
	brelse(bh);
	invalidate_bh_lrus();
}

/* lookup_bdev's refusals and the identity block mapping of a device. */
void lookup_and_bmap(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct block_device *bdev = lookup_bdev(d.disk().path());
	KTEST_ASSERT(t, !IS_ERR(bdev));
	KTEST_EXPECT(t, bdev == d.bdev());
	bdput(bdev);
	KTEST_EXPECT_EQ(t, PTR_ERR(lookup_bdev("")), -EINVAL);
	KTEST_EXPECT_EQ(t, PTR_ERR(lookup_bdev("/")), -ENOTBLK);
	KTEST_EXPECT_EQ(t, PTR_ERR(lookup_bdev("/no-such-node")), -ENOENT);
	KTEST_EXPECT_EQ(t, generic_block_bmap(d.mapping(), 9, blkdev_get_block), 9ULL);
	u64 size = 0;
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(d.bdev(), BLKGETSIZE64, (unsigned long)&size), 0);
	KTEST_EXPECT_EQ(t, size, (u64)d.size());
}

/*
 * A device inode as an extent-mapped file: 8 KiB extents mapped one to one
 * onto the device, except a hole at 16 KiB and an unwritten one at 24 KiB.
 */
struct ExtentLog {
	int begins, ends;
	ssize_t written;
} extent_log;

int dev_iomap_begin(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap)
{
	extent_log.begins++;
	iomap->offset = pos & ~(loff_t)8191;
	iomap->length = 8192;
	iomap->bdev = I_BDEV(inode);
	iomap->blkno = (sector_t)(iomap->offset >> 9);
	if (iomap->offset == 16384) {
		iomap->type = IOMAP_HOLE;
		iomap->blkno = IOMAP_NULL_BLOCK;
	} else {
		iomap->type = iomap->offset == 24576 ? IOMAP_UNWRITTEN : IOMAP_MAPPED;
	}
	return 0;
}

int dev_iomap_end(struct inode *inode, loff_t pos, loff_t length, ssize_t written, unsigned flags,
		  struct iomap *iomap)
{
	extent_log.ends++;
	extent_log.written += written;
	return 0;
}

constinit const struct iomap_ops dev_iomap_ops = {.iomap_begin = dev_iomap_begin, .iomap_end = dev_iomap_end};

/* Writes, zeroing and FIEMAP run extent by extent. */
void extent_mapped_operations(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct inode *inode = d.mapping()->host;
	static char src[8192];
	memset(src, 'x', sizeof(src));

	/* 8 KiB from 4196 span two extents: two begins, two ends, all of it written. */
	extent_log = {};
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, d.file());
	kiocb.ki_pos = 4196;
	struct kvec vec = {src, sizeof(src)};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_KVEC | WRITE, &vec, 1, sizeof(src));
	KTEST_EXPECT_EQ(t, iomap_file_buffered_write(&kiocb, &iter, &dev_iomap_ops), (ssize_t)sizeof(src));
	KTEST_EXPECT_EQ(t, extent_log.begins, 2);
	KTEST_EXPECT_EQ(t, extent_log.ends, 2);
	KTEST_EXPECT_EQ(t, extent_log.written, (ssize_t)sizeof(src));
	KTEST_EXPECT_EQ(t, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
	KTEST_EXPECT(t, d.disk_is(0, d.size(), 4196, src, sizeof(src)));

	/* Zeroing a hole and an unwritten extent touches no page; a mapped range is zeroed. */
	bool did_zero = false;
	KTEST_EXPECT_EQ(t, iomap_zero_range(inode, 16384, 16384, &did_zero, &dev_iomap_ops), 0);
	KTEST_EXPECT(t, !did_zero);
	for (pgoff_t i = 4; i < 8; i++) {
		struct page *page = find_get_page(d.mapping(), i);
		KTEST_EXPECT(t, page == nullptr);
		if (page)
			put_page(page);
	}
	KTEST_EXPECT_EQ(t, iomap_zero_range(inode, 1000, 2000, &did_zero, &dev_iomap_ops), 0);
	KTEST_EXPECT(t, did_zero);
	KTEST_EXPECT_EQ(t, iomap_truncate_page(inode, 8192, &did_zero, &dev_iomap_ops), 0);
	KTEST_EXPECT_EQ(t, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
	static char zeroes[2000];
	KTEST_EXPECT(t, !memcmp(d.data() + 1000, zeroes, sizeof(zeroes)));
	KTEST_EXPECT(t, d.disk_is(0, 1000) && d.disk_is(3000, 4196));

	/* FIEMAP over 40 KiB: four extents, the unwritten one flagged, the last one last. */
	struct fiemap_extent ext[6] = {};
	struct fiemap_extent_info fi = {0, 0, 6, (struct fiemap_extent __user *)ext};
	{
		ktest_user::KernelAccess ka;
		KTEST_EXPECT_EQ(t, iomap_fiemap(inode, &fi, 0, 40960, &dev_iomap_ops), 0);
	}
	KTEST_EXPECT_EQ(t, fi.fi_extents_mapped, 4U);
	const u64 starts[] = {0, 8192, 24576, 32768};
	for (int i = 0; i < 4; i++) {
		KTEST_EXPECT_EQ(t, ext[i].fe_logical, starts[i]);
		KTEST_EXPECT_EQ(t, ext[i].fe_physical, starts[i]);
	}
	KTEST_EXPECT_EQ(t, ext[2].fe_flags, (u32)FIEMAP_EXTENT_UNWRITTEN);
	KTEST_EXPECT_EQ(t, ext[3].fe_flags, (u32)FIEMAP_EXTENT_LAST);
	/* A full array ends the report without an error. */
	struct fiemap_extent_info small = {0, 0, 2, (struct fiemap_extent __user *)ext};
	{
		ktest_user::KernelAccess ka;
		KTEST_EXPECT_EQ(t, iomap_fiemap(inode, &small, 0, 40960, &dev_iomap_ops), 0);
	}
	KTEST_EXPECT_EQ(t, small.fi_extents_mapped, 2U);
	struct fiemap_extent_info bad = {FIEMAP_FLAG_XATTR, 0, 2, (struct fiemap_extent __user *)ext};
	KTEST_EXPECT_EQ(t, iomap_fiemap(inode, &bad, 0, 40960, &dev_iomap_ops), -EBADR);
}

/* The RAM disk as memory-like storage: each sector has an address (vmalloc'd, contiguous to the end). */
long ram_direct_access(struct block_device *bdev, sector_t sector, void **addr, pfn_t *pfn, long size)
{
	char *data = static_cast<char *>(bdev->bd_disk->queue->queuedata);
	long left = (long)((get_capacity(bdev->bd_disk) - sector) << 9);

	*addr = data + (sector << 9);
	*pfn = __pfn_to_pfn_t(vmalloc_to_pfn(*addr), PFN_DEV);
	return size < left ? size : left;
}

constinit const struct block_device_operations ram_dax_fops = {.direct_access = ram_direct_access};

int queue_writes;	/* writes that reached the RAM disk's queue */

blk_qc_t count_queue_writes(struct request_queue *q, struct bio *bio)
{
	if (op_is_write(bio_op(bio)))
		queue_writes++;
	return ktest_swap::ram_make_request(q, bio);
}

int page_ios;

int count_rw_page(struct block_device *bdev, sector_t sector, struct page *page, bool is_write)
{
	page_ios++;
	/* Done at once, as a memory-like driver is. */
	if (is_write)
		end_page_writeback(page);
	return 0;
}

constinit const struct block_device_operations rw_page_fops = {.rw_page = count_rw_page};

/* Single-page I/O goes to the driver, unless the disk keeps protection information the driver would skip. */
/*
 * Dirtying a page under its lock, as a direct read does with the caller's
 * pages: a page of no mapping is only flagged (once), while a page of the
 * device whose own flag is already set still has its clean buffers dirtied.
 */
void dirtying_under_the_page_lock(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct page *plain = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, plain);
	struct page *dpage = find_or_create_page(d.mapping(), 0, GFP_KERNEL);
	KTEST_ASSERT(t, dpage);
	SetPageUptodate(dpage);
	if (!page_has_buffers(dpage))
		create_empty_buffers(dpage, 1024, 0);
	set_page_dirty(dpage);
	unlock_page(dpage);

	static const struct {
		const char *what;
		bool device_page, clean_buffers;
		int want;
	} cases[] = {
		{"clean page of no mapping: newly dirty", false, false, 1},
		{"dirty page of no mapping: nothing more", false, false, 0},
		{"dirty device page, buffers dirty: nothing more", true, false, 0},
		{"dirty device page, buffers cleaned: dirtied again", true, true, 0},
	};
	for (const auto &c : cases) {
		struct page *page = c.device_page ? dpage : plain;
		struct buffer_head *bh;

		if (c.clean_buffers) {
			bh = page_buffers(dpage);
			do {
				clear_buffer_dirty(bh);
				bh = bh->b_this_page;
			} while (bh != page_buffers(dpage));
		}
		KTEST_CASE_EQ(t, c.what, set_page_dirty_lock(page), c.want);
		KTEST_CASE_EQ(t, c.what, PageDirty(page) && !PageLocked(page), true);
		if (c.device_page) {
			bool all_dirty = true;
			bh = page_buffers(dpage);
			do {
				all_dirty = all_dirty && buffer_dirty(bh);
				bh = bh->b_this_page;
			} while (bh != page_buffers(dpage));
			KTEST_CASE_EQ(t, c.what, all_dirty, true);
		}
	}
	put_page(dpage);
	ClearPageDirty(plain);
	__free_page(plain);
}

void single_page_io(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct gendisk *disk = d.disk().disk();
	const struct block_device_operations *old_fops = disk->fops;
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	disk->fops = &rw_page_fops;
	page_ios = 0;
	KTEST_EXPECT_EQ(t, bdev_read_page(d.bdev(), 8, page), 0);
	KTEST_EXPECT_EQ(t, page_ios, 1);

	/* A written page's buffers are clean; with too many buffer heads about, an up-to-date page loses them. */
	static const struct {
		const char *what;
		int over_limit;
		bool uptodate, keeps;
	} writes[] = {
		{"written page keeps its buffers", 0, true, true},
		{"over the limit, buffers freed", 1, true, false},
		{"over the limit, stale page keeps them", 1, false, true},
	};
	for (unsigned i = 0; i < ARRAY_SIZE(writes); i++) {
		const auto &c = writes[i];
		struct page *dpage = find_or_create_page(d.mapping(), i, GFP_KERNEL);
		KTEST_ASSERT(t, dpage);
		/* Dirtied and taken for write-out as the writeback path does; the buffers stay dirty. */
		SetPageUptodate(dpage);
		if (!page_has_buffers(dpage))
			create_empty_buffers(dpage, 1024, 0);
		set_page_dirty(dpage);
		clear_page_dirty_for_io(dpage);
		if (!c.uptodate)
			ClearPageUptodate(dpage);
		struct buffer_head *bh;
		int saved = READ_ONCE(buffer_heads_over_limit);
		WRITE_ONCE(buffer_heads_over_limit, c.over_limit);
		int ret = bdev_write_page(d.bdev(), (sector_t)i * 8, dpage, nullptr);
		WRITE_ONCE(buffer_heads_over_limit, saved);
		KTEST_CASE_EQ(t, c.what, ret, 0);
		KTEST_CASE_EQ(t, c.what, PageLocked(dpage) || PageWriteback(dpage), false);
		KTEST_CASE_EQ(t, c.what, page_has_buffers(dpage), c.keeps);
		bool clean = true;
		if (page_has_buffers(dpage)) {
			bh = page_buffers(dpage);
			do {
				clean = clean && !buffer_dirty(bh);
				bh = bh->b_this_page;
			} while (bh != page_buffers(dpage));
		}
		KTEST_CASE_EQ(t, c.what, clean, true);
		if (PageLocked(dpage))
			unlock_page(dpage);
		put_page(dpage);
	}
	KTEST_EXPECT_EQ(t, page_ios, 4);

	/* A page-mapped write-out handed to the driver ends there, the page unlocked and its buffers gone. */
	struct buffer_head *mapped = __bread_gfp(d.bdev(), 5, PAGE_SIZE, 0);
	KTEST_ASSERT(t, mapped);
	brelse(mapped);
	invalidate_bh_lrus();
	struct page *mpage = find_lock_page(d.mapping(), 5);
	KTEST_ASSERT(t, mpage && page_has_buffers(mpage));
	/* Its one buffer was read: the page holds the block. */
	SetPageUptodate(mpage);
	set_page_dirty(mpage);
	clear_page_dirty_for_io(mpage);
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1;
	int saved = READ_ONCE(buffer_heads_over_limit);
	WRITE_ONCE(buffer_heads_over_limit, 1);
	KTEST_EXPECT_EQ(t, mpage_writepage(mpage, blkdev_get_block, &wbc), 0);
	WRITE_ONCE(buffer_heads_over_limit, saved);
	KTEST_EXPECT(t, !PageLocked(mpage) && !PageWriteback(mpage) && !page_has_buffers(mpage));
	KTEST_EXPECT_EQ(t, page_ios, 5);
	put_page(mpage);

	struct blk_integrity tmpl = {};
	tmpl.tuple_size = 8;
	blk_integrity_register(disk, &tmpl);
	KTEST_EXPECT_EQ(t, bdev_read_page(d.bdev(), 8, page), -EOPNOTSUPP);
	lock_page(page);
	KTEST_EXPECT_EQ(t, bdev_write_page(d.bdev(), 8, page, nullptr), -EOPNOTSUPP);
	KTEST_EXPECT(t, !PageWriteback(page));
	unlock_page(page);
	KTEST_EXPECT_EQ(t, page_ios, 5);
	blk_integrity_unregister(disk);
	disk->fops = old_fops;
	__free_page(page);
}

ssize_t ended_bytes;

int record_end(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *private_data)
{
	ended_bytes = bytes;
	return 0;
}

struct inode *inode_of(const Dev &d) { return d.mapping()->host; }

/* Reads, writes and zeroing of a memory-like disk copy on its memory, with no page in the cache. */
void direct_access_copies(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct gendisk *disk = d.disk().disk();
	struct blk_dax_ctl dax = {};
	dax.sector = 8;
	dax.size = PAGE_SIZE;
	KTEST_EXPECT_EQ(t, bdev_direct_access(d.bdev(), &dax), (long)-EOPNOTSUPP);
	/* a file system asking for direct access: page-sized blocks on a device that has it */
	alignas(struct super_block) static unsigned char sb_mem[sizeof(struct super_block)];
	memset(sb_mem, 0, sizeof(sb_mem));
	auto *sb = reinterpret_cast<struct super_block *>(sb_mem);
	sb->s_bdev = d.bdev();
	strscpy(sb->s_id, "ktest-dax", sizeof(sb->s_id));
	KTEST_EXPECT(t, !bdev_dax_capable(d.bdev()));
	KTEST_EXPECT_EQ(t, bdev_dax_supported(sb, PAGE_SIZE), -EOPNOTSUPP);
	const struct block_device_operations *old_fops = disk->fops;
	disk->fops = &ram_dax_fops;
	/* A driver that could map its memory, on a queue not marked for it: still no direct access. */
	KTEST_EXPECT(t, !bdev_dax_capable(d.bdev()));
	KTEST_EXPECT_EQ(t, bdev_dax_supported(sb, PAGE_SIZE), -EOPNOTSUPP);
	disk->queue->queue_flags |= 1UL << QUEUE_FLAG_DAX;
	KTEST_EXPECT(t, bdev_dax_capable(d.bdev()));
	KTEST_EXPECT_EQ(t, bdev_dax_supported(sb, PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, bdev_dax_supported(sb, 512), -EINVAL);

	struct {
		const char *what;
		sector_t sector;
		long size, want;
	} access[] = {
		{"a page", 8, PAGE_SIZE, PAGE_SIZE},
		{"inside a page", 9, PAGE_SIZE, -EINVAL},
		{"past the end", 16 * 8 - 8, 2 * PAGE_SIZE, -ERANGE},
		{"the last page", 16 * 8 - 8, PAGE_SIZE, PAGE_SIZE},
		{"a page and a part of a sector past it", 16 * 8 - 8, PAGE_SIZE + 100, -ERANGE},
	};
	for (auto &c : access) {
		struct blk_dax_ctl ctl = {};
		ctl.sector = c.sector;
		ctl.size = c.size;
		KTEST_CASE_EQ(t, c.what, bdev_direct_access(d.bdev(), &ctl), c.want);
		if (c.want > 0)
			KTEST_CASE_EQ(t, c.what, ctl.addr == d.data() + (c.sector << 9), true);
	}

	static char src[6000];
	memset(src, 'd', sizeof(src));
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, d.file());
	kiocb.ki_pos = 5000;
	struct kvec vec = {src, sizeof(src)};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_KVEC | WRITE, &vec, 1, sizeof(src));
	KTEST_EXPECT_EQ(t, iomap_dax_rw(&kiocb, &iter, &dev_iomap_ops), (ssize_t)sizeof(src));
	KTEST_EXPECT_EQ(t, kiocb.ki_pos, (loff_t)(5000 + sizeof(src)));
	/* On the disk at once, and nothing in the cache. */
	KTEST_EXPECT(t, d.disk_is(0, d.size(), 5000, src, sizeof(src)));
	KTEST_EXPECT_EQ(t, d.mapping()->nrpages, 0UL);

	/* Reads: the written bytes, zeroes over the hole, nothing at the end. */
	static char buf[PAGE_SIZE];
	struct {
		const char *what;
		loff_t pos;
		size_t len;
		ssize_t want;
		const char *expect;	/* the bytes read, or none for zeroes */
	} reads[] = {
		{"written bytes", 5000, 3000, 3000, src},
		{"a hole", 16384, 4096, 4096, nullptr},
		{"at the end", 16 * PAGE_SIZE, 100, 0, nullptr},
	};
	for (auto &c : reads) {
		memset(buf, 0x5a, sizeof(buf));
		init_sync_kiocb(&kiocb, d.file());
		kiocb.ki_pos = c.pos;
		struct kvec rvec = {buf, c.len};
		iov_iter_kvec(&iter, ITER_KVEC | READ, &rvec, 1, c.len);
		KTEST_CASE_EQ(t, c.what, iomap_dax_rw(&kiocb, &iter, &dev_iomap_ops), c.want);
		if (c.want > 0) {
			static char zeroes[PAGE_SIZE];
			KTEST_CASE_EQ(t, c.what, !memcmp(buf, c.expect ? c.expect : zeroes, (size_t)c.want), true);
		}
	}

	/* Through the device's block mapping: a locked read, a counted write that reports its end. */
	memset(buf, 0, sizeof(buf));
	init_sync_kiocb(&kiocb, d.file());
	kiocb.ki_pos = 5000;
	struct kvec dvec = {buf, 3000};
	iov_iter_kvec(&iter, ITER_KVEC | READ, &dvec, 1, 3000);
	KTEST_EXPECT_EQ(t, dax_do_io(&kiocb, inode_of(d), &iter, blkdev_get_block, nullptr, DIO_LOCKING | DIO_SKIP_DIO_COUNT),
			(ssize_t)3000);
	KTEST_EXPECT(t, !memcmp(buf, src, 3000));
	static const char e100[100] = {'e'};
	init_sync_kiocb(&kiocb, d.file());
	kiocb.ki_pos = 9000;
	struct kvec wvec = {(void *)e100, sizeof(e100)};
	iov_iter_kvec(&iter, ITER_KVEC | WRITE, &wvec, 1, sizeof(e100));
	ended_bytes = -1;
	KTEST_EXPECT_EQ(t, dax_do_io(&kiocb, inode_of(d), &iter, blkdev_get_block, record_end, 0), (ssize_t)100);
	KTEST_EXPECT_EQ(t, ended_bytes, (ssize_t)100);
	KTEST_EXPECT_EQ(t, atomic_read(&inode_of(d)->i_dio_count), 0);
	KTEST_EXPECT(t, !memcmp(d.data() + 9000, e100, sizeof(e100)));
	init_sync_kiocb(&kiocb, d.file());
	kiocb.ki_pos = (loff_t)d.size();
	iov_iter_kvec(&iter, ITER_KVEC | READ, &dvec, 1, 3000);
	KTEST_EXPECT_EQ(t, dax_do_io(&kiocb, inode_of(d), &iter, blkdev_get_block, nullptr, 0), (ssize_t)0);

	/* One sector's page, and zeroing inside a page on the device. */
	struct page *page = read_dax_sector(d.bdev(), 9);
	KTEST_ASSERT(t, !IS_ERR(page));
	KTEST_EXPECT(t, !memcmp(page_address(page), d.data() + PAGE_SIZE, PAGE_SIZE));
	__free_page(page);
	/* The partition-table readers' sector of a direct-access disk: from its memory, none cached. */
	{
		struct inode *bd_inode = d.bdev()->bd_inode;
		const unsigned int bd_flags = bd_inode->i_flags;
		const unsigned long cached = d.mapping()->nrpages;
		bd_inode->i_flags |= S_DAX;
		Sector sect;
		unsigned char *sector = read_dev_sector(d.bdev(), 8 + 3, &sect);
		bd_inode->i_flags = bd_flags;
		KTEST_ASSERT(t, sector);
		KTEST_EXPECT(t, !memcmp(sector, d.data() + 8 * 512 + 3 * 512, 512));
		KTEST_EXPECT_EQ(t, d.mapping()->nrpages, cached);
		put_dev_sector(sect);
	}
	struct inode *inode = d.mapping()->host;
	KTEST_EXPECT_EQ(t, dax_zero_page_range(inode, 3 * PAGE_SIZE + 100, 50, blkdev_get_block), 0);
	KTEST_EXPECT_EQ(t, dax_truncate_page(inode, 4 * PAGE_SIZE, blkdev_get_block), 0);
	KTEST_EXPECT_EQ(t, dax_truncate_page(inode, 5 * PAGE_SIZE + 4000, blkdev_get_block), 0);
	static char zeroes[96];
	KTEST_EXPECT(t, !memcmp(d.data() + 3 * PAGE_SIZE + 100, zeroes, 50));
	KTEST_EXPECT(t, !memcmp(d.data() + 6 * PAGE_SIZE - 96, zeroes, 96));
	KTEST_EXPECT(t, d.disk_is(3 * PAGE_SIZE, 3 * PAGE_SIZE + 100) && d.disk_is(3 * PAGE_SIZE + 150, 5 * PAGE_SIZE + 4000));

	/* Whole sectors are zeroed by the driver's write path; part of one in the mapped memory. */
	static const struct {
		const char *what;
		unsigned int page, offset, length;
		bool written;
	} zeroing[] = {
		{"whole sectors", 12, 512, 1024, true},
		{"part of a sector", 13, 100, 50, false},
		{"sectors and a part", 14, 1024, 700, false},
	};
	struct request_queue *zq = disk->queue;
	for (const auto &c : zeroing) {
		queue_writes = 0;
		zq->make_request_fn = count_queue_writes;
		int ret = __dax_zero_page_range(d.bdev(), (sector_t)c.page * 8, c.offset, c.length);
		zq->make_request_fn = ktest_swap::ram_make_request;
		const size_t at = (size_t)c.page * PAGE_SIZE + c.offset;
		KTEST_CASE_EQ(t, c.what, ret, 0);
		KTEST_CASE_EQ(t, c.what, queue_writes > 0, c.written);
		KTEST_CASE_EQ(t, c.what, memchr_inv(d.data() + at, 0, c.length) == nullptr, true);
		KTEST_CASE_EQ(t, c.what, d.disk_is((size_t)c.page * PAGE_SIZE, at) &&
					 d.disk_is(at + c.length, (size_t)(c.page + 1) * PAGE_SIZE), true);
	}

	/* Extent zeroing of a direct-access file, across a page end: on the device, not in the cache. */
	const unsigned int old_flags = inode->i_flags;
	inode->i_flags |= S_DAX;
	bool did_zero = false;
	const loff_t zpos = 9 * PAGE_SIZE + 4000;
	KTEST_EXPECT_EQ(t, iomap_zero_range(inode, zpos, 200, &did_zero, &dev_iomap_ops), 0);
	inode->i_flags = old_flags;
	KTEST_EXPECT(t, did_zero);
	KTEST_EXPECT_EQ(t, d.mapping()->nrpages, 0UL);
	static char zeroes200[200];
	KTEST_EXPECT(t, !memcmp(d.data() + zpos, zeroes200, sizeof(zeroes200)));
	KTEST_EXPECT(t, d.disk_is(9 * PAGE_SIZE, (size_t)zpos) && d.disk_is((size_t)zpos + 200, 11 * PAGE_SIZE));

	/* A locked entry of the tree: unlocked in place, then deleted. */
	struct address_space *mapping = d.mapping();
	KTEST_ASSERT(t, radix_tree_preload(GFP_KERNEL) == 0);
	spin_lock_irq(&mapping->tree_lock);
	int err = __radix_tree_insert(&mapping->page_tree, 7, 0,
				      (void *)((unsigned long)RADIX_DAX_ENTRY(56, false) | RADIX_DAX_ENTRY_LOCK));
	if (!err)
		mapping->nrexceptional++;
	spin_unlock_irq(&mapping->tree_lock);
	radix_tree_preload_end();
	KTEST_ASSERT(t, err == 0);
	dax_unlock_mapping_entry(mapping, 7);
	void *entry = radix_tree_lookup(&mapping->page_tree, 7);
	KTEST_EXPECT(t, entry == RADIX_DAX_ENTRY(56, false));
	KTEST_EXPECT_EQ(t, RADIX_DAX_SECTOR(entry), (sector_t)56);
	KTEST_EXPECT_EQ(t, dax_delete_mapping_entry(mapping, 7), 1);
	KTEST_EXPECT(t, radix_tree_lookup(&mapping->page_tree, 7) == nullptr);
	KTEST_EXPECT_EQ(t, mapping->nrexceptional, 0UL);

	/* Write-back of dirty entries in the range: each is written (its to-write tag gone), others untouched. */
	const pgoff_t idx[] = {2, 600};
	KTEST_ASSERT(t, radix_tree_preload(GFP_KERNEL) == 0);
	spin_lock_irq(&mapping->tree_lock);
	for (pgoff_t i : idx) {
		if (!__radix_tree_insert(&mapping->page_tree, i, 0, RADIX_DAX_ENTRY(i % 16 * 8, false))) {
			mapping->nrexceptional++;
			radix_tree_tag_set(&mapping->page_tree, i, TAG_DIRTY);
		}
	}
	spin_unlock_irq(&mapping->tree_lock);
	radix_tree_preload_end();
	KTEST_ASSERT(t, mapping->nrexceptional == 2);
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.range_start = 0;
	wbc.range_end = 4 * PAGE_SIZE - 1;
	KTEST_EXPECT_EQ(t, dax_writeback_mapping_range(mapping, d.bdev(), &wbc), 0);
	for (pgoff_t i : idx) {
		KTEST_EXPECT(t, radix_tree_tag_get(&mapping->page_tree, i, TAG_DIRTY));
		KTEST_EXPECT(t, !radix_tree_tag_get(&mapping->page_tree, i, TAG_TOWRITE));
	}
	/* Not a data-integrity pass: nothing is tagged. */
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.range_end = LLONG_MAX;
	KTEST_EXPECT_EQ(t, dax_writeback_mapping_range(mapping, d.bdev(), &wbc), 0);
	KTEST_EXPECT(t, !radix_tree_tag_get(&mapping->page_tree, 600, TAG_TOWRITE));
	/* The device inode's own write-out, when it has direct access: every dirty entry is written. */
	inode->i_flags |= S_DAX;
	KTEST_EXPECT_EQ(t, filemap_fdatawrite(mapping), 0);
	inode->i_flags = old_flags;
	for (pgoff_t i : idx) {
		KTEST_CASE_EQ(t, "device write-out", radix_tree_tag_get(&mapping->page_tree, i, TAG_DIRTY) != 0, true);
		KTEST_CASE_EQ(t, "device write-out", radix_tree_tag_get(&mapping->page_tree, i, TAG_TOWRITE) != 0, false);
	}
	for (pgoff_t i : idx)
		KTEST_EXPECT_EQ(t, dax_delete_mapping_entry(mapping, i), 1);
	KTEST_EXPECT_EQ(t, mapping->nrexceptional, 0UL);
	disk->fops = old_fops;
	disk->queue->queue_flags &= ~(1UL << QUEUE_FLAG_DAX);
}

/* Blocks of the device the fault mapper still reports as holes (until a write fault allocates them). */
unsigned long fault_holes;

int hole_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create)
{
	int err = blkdev_get_block(inode, iblock, bh, create);

	if (!err && iblock < BITS_PER_LONG && (fault_holes & (1UL << iblock))) {
		if (create)
			fault_holes &= ~(1UL << iblock);
		else
			clear_buffer_mapped(bh);
	}
	return err;
}

/*
 * Faults of a memory-like disk: a hole takes a zero-filled page in place of
 * the fault's locked entry, a write there puts the device's frame in its
 * stead, and a mapped block is mapped at once; the counts of pages and
 * entries follow each step and end at zero.
 */
void direct_access_faults(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct gendisk *disk = d.disk().disk();
	const struct block_device_operations *old_fops = disk->fops;
	struct address_space *mapping = d.mapping();
	struct inode *inode = mapping->host;
	const unsigned int old_flags = inode->i_flags;
	disk->fops = &ram_dax_fops;
	disk->queue->queue_flags |= 1UL << QUEUE_FLAG_DAX;
	inode->i_flags |= S_DAX;

	/* The tree alone: an empty locked entry, then a hole page over it, then nothing. */
	const pgoff_t indices[] = {0, 5, 700};
	for (pgoff_t index : indices) {
		void *entry = grab_mapping_entry(mapping, index);
		KTEST_CASE_EQ(t, "locked empty entry", (unsigned long)entry, RADIX_TREE_EXCEPTIONAL_ENTRY | RADIX_DAX_ENTRY_LOCK);
		KTEST_EXPECT_EQ(t, mapping->nrexceptional, 1UL);
		struct vm_fault vmf = {};
		vmf.pgoff = index;
		vmf.gfp_mask = GFP_KERNEL;
		KTEST_EXPECT_EQ(t, dax_load_hole(mapping, entry, &vmf), VM_FAULT_LOCKED);
		struct page *page = vmf.page;
		KTEST_ASSERT(t, page);
		KTEST_EXPECT(t, radix_tree_lookup(&mapping->page_tree, index) == page);
		KTEST_EXPECT_EQ(t, mapping->nrexceptional, 0UL);
		KTEST_EXPECT_EQ(t, mapping->nrpages, 1UL);
		static const char zeroes[PAGE_SIZE] = {};
		KTEST_EXPECT(t, !memcmp(page_address(page), zeroes, PAGE_SIZE));
		unlock_page(page);
		/* Grabbing it again gives the same page, locked. */
		KTEST_EXPECT(t, grab_mapping_entry(mapping, index) == page);
		unlock_page(page);
		put_page(page);
		lock_page(page);
		delete_from_page_cache(page);
		unlock_page(page);
		put_page(page);
		KTEST_CASE_EQ(t, "tree emptied", mapping->page_tree.rnode == nullptr, true);
		KTEST_EXPECT_EQ(t, mapping->nrpages, 0UL);
	}

	/* Faults through a process's area. */
	ktest_mm::BorrowedSpace space;
	KTEST_ASSERT(t, space.ok());
	unsigned long addr = space.map(16, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
	KTEST_ASSERT(t, addr);
	struct vm_area_struct *vma = space.vma(addr);
	KTEST_ASSERT(t, vma);
	const unsigned long old_vm_flags = vma->vm_flags;
	struct file *old_file = vma->vm_file;
	vma->vm_flags |= VM_MIXEDMAP;
	vma->vm_file = d.file();
	fault_holes = 1UL << 2;
	struct {
		const char *what;
		bool iomap;
		pgoff_t pgoff;
		bool write;
		int want;
		unsigned long pages, entries;	/* counts afterwards */
		bool dirty;
	} faults[] = {
		{"read of a hole", false, 2, false, VM_FAULT_LOCKED, 1, 0, false},
		{"write over the hole page", false, 2, true, VM_FAULT_NOPAGE | VM_FAULT_MAJOR, 0, 1, true},
		{"read of a mapped block", false, 3, false, VM_FAULT_NOPAGE, 0, 2, false},
		{"again, on its entry", false, 3, true, VM_FAULT_NOPAGE, 0, 2, true},
		{"beyond the end", false, 16, false, VM_FAULT_SIGBUS, 0, 2, false},
		{"extent read of a hole", true, 4, false, VM_FAULT_LOCKED, 1, 2, false},
		{"extent read of a mapped block", true, 8, false, VM_FAULT_NOPAGE, 1, 3, false},
		{"extent fault beyond the end", true, 16, true, VM_FAULT_SIGBUS, 1, 3, false},
	};
	for (auto &c : faults) {
		struct vm_fault vmf = {};
		vmf.pgoff = c.pgoff;
		vmf.gfp_mask = GFP_KERNEL;
		vmf.flags = c.write ? FAULT_FLAG_WRITE : 0;
		vmf.virtual_address = (void *)(addr + (c.pgoff << PAGE_SHIFT));
		int ret = c.iomap ? iomap_dax_fault(vma, &vmf, &dev_iomap_ops) : dax_fault(vma, &vmf, hole_get_block);
		KTEST_CASE_EQ(t, c.what, ret, c.want);
		if (ret & VM_FAULT_LOCKED) {
			KTEST_CASE_EQ(t, c.what, vmf.page != nullptr && radix_tree_lookup(&mapping->page_tree, c.pgoff) == vmf.page, true);
			unlock_page(vmf.page);
			put_page(vmf.page);
		}
		KTEST_CASE_EQ(t, c.what, mapping->nrpages, c.pages);
		KTEST_CASE_EQ(t, c.what, mapping->nrexceptional, c.entries);
		void *entry = radix_tree_lookup(&mapping->page_tree, c.pgoff);
		if (ret == VM_FAULT_NOPAGE || ret == (VM_FAULT_NOPAGE | VM_FAULT_MAJOR)) {
			/* The device's own sector, unlocked again. */
			KTEST_CASE_EQ(t, c.what, (unsigned long)entry,
				      (unsigned long)RADIX_DAX_ENTRY((sector_t)c.pgoff << 3, false));
			KTEST_CASE_EQ(t, c.what, radix_tree_tag_get(&mapping->page_tree, c.pgoff, TAG_DIRTY) != 0, c.dirty);
		}
	}
	/* The write fault allocated the hole's block. */
	KTEST_EXPECT_EQ(t, fault_holes, 0UL);

	/* The process's stores reach the disk's memory, and its loads see the disk. */
	static const char msg[] = "stored through the mapping";
	char back[sizeof(msg)] = {};
	unsigned long uaddr = addr + 2 * PAGE_SIZE + 100;
	KTEST_EXPECT_EQ(t, copy_to_user((void __user *)uaddr, msg, sizeof(msg)), 0UL);
	KTEST_EXPECT(t, !memcmp(d.data() + 2 * PAGE_SIZE + 100, msg, sizeof(msg)));
	memcpy(d.data() + 3 * PAGE_SIZE + 8, "from the disk", 14);
	KTEST_EXPECT_EQ(t, copy_from_user(back, (const void __user *)(addr + 3 * PAGE_SIZE + 8), 14), 0UL);
	KTEST_EXPECT(t, !memcmp(back, "from the disk", 14));

	/* Truncation takes the entries; the hole page goes as a page. */
	zap_page_range(vma, addr, 16 * PAGE_SIZE, nullptr);
	const pgoff_t entries[] = {2, 3, 8};
	for (pgoff_t index : entries)
		KTEST_CASE_EQ(t, "entry deleted", dax_delete_mapping_entry(mapping, index), 1);
	truncate_inode_pages(mapping, 0);
	KTEST_EXPECT_EQ(t, mapping->nrexceptional, 0UL);
	KTEST_EXPECT_EQ(t, mapping->nrpages, 0UL);
	KTEST_EXPECT(t, mapping->page_tree.rnode == nullptr);

	vma->vm_file = old_file;
	vma->vm_flags = old_vm_flags;
	inode->i_flags = old_flags;
	disk->fops = old_fops;
	disk->queue->queue_flags &= ~(1UL << QUEUE_FLAG_DAX);
}

/* A file laid one to one on this device, every block of which its map answers as freshly allocated. */
struct block_device *new_blocks_bdev;

int new_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create)
{
	bh->b_bdev = new_blocks_bdev;
	bh->b_blocknr = iblock;
	set_buffer_mapped(bh);
	set_buffer_new(bh);
	return 0;
}

/*
 * A direct write that gets fresh blocks from its mapper: past the end of the
 * file it writes quietly; inside the file it warns (a racing fault would see
 * the blocks' old contents). The data is written either way. Warns by design.
 */
void direct_write_of_new_blocks(struct ktest *t)
{
	if (!ktest_named("bdev_buffer_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct gendisk *disk = d.disk().disk();
	const struct block_device_operations *old_fops = disk->fops;
	disk->fops = &ram_dax_fops;
	disk->queue->queue_flags |= 1UL << QUEUE_FLAG_DAX;
	/* The file ends at 8 pages: the second half of the device lies beyond it. */
	alignas(struct inode) static unsigned char inode_mem[sizeof(struct inode)];
	memset(inode_mem, 0, sizeof(inode_mem));
	auto *inode = reinterpret_cast<struct inode *>(inode_mem);
	inode->i_blkbits = PAGE_SHIFT;
	inode->i_size = 8 * PAGE_SIZE;
	new_blocks_bdev = d.bdev();
	static const char msg[300] = {'n', 'e', 'w'};
	struct {
		const char *what;
		loff_t pos;
		bool warns;
	} const cases[] = {
		{"beyond the end of the file", 10 * PAGE_SIZE + 100, false},
		{"inside the file", 3 * PAGE_SIZE + 100, true},
	};
	for (const auto &c : cases) {
		u64 seq = ktest_log::seq_now();
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, d.file());
		kiocb.ki_pos = c.pos;
		struct kvec vec = {(void *)msg, sizeof(msg)};
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_KVEC | WRITE, &vec, 1, sizeof(msg));
		KTEST_CASE_EQ(t, c.what, dax_do_io(&kiocb, inode, &iter, new_get_block, nullptr, DIO_SKIP_DIO_COUNT),
			      (ssize_t)sizeof(msg));
		KTEST_CASE_EQ(t, c.what, memcmp(d.data() + c.pos, msg, sizeof(msg)), 0);
		KTEST_CASE_EQ(t, c.what, logged_since(seq, "WARNING:") && logged_since(seq, "dax"), c.warns);
	}
	disk->fops = old_fops;
	disk->queue->queue_flags &= ~(1UL << QUEUE_FLAG_DAX);
}

/* The mode a stacking driver opens the disk below it in. */
constexpr fmode_t HOLDER_MODE = FMODE_READ | FMODE_EXCL;

/* Opens the lower disk exclusively, as the stacking driver above it does. */
struct block_device *open_held(Disk &lower)
{
	static int holder;

	return blkdev_get_by_dev(lower.dev(), HOLDER_MODE, &holder);
}

/* Whether the directory has an entry of this name. */
bool has_entry(struct kobject *dir, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(dir->sd, name);

	kernfs_put(kn);
	return kn != nullptr;
}

/*
 * A disk stacked on another: linked both ways ("slaves" of the upper disk,
 * "holders" of the lower device), a second link counted, and the links
 * gone with the last unlink.
 */
void holder_links(struct ktest *t)
{
	Disk lower(16, false, 7), upper(16, false, 8);
	KTEST_ASSERT(t, lower.ok() && upper.ok());
	struct block_device *bdev = open_held(lower);
	KTEST_ASSERT(t, !IS_ERR(bdev));
	struct kobject *slaves = upper.disk()->slave_dir, *holders = bdev->bd_part->holder_dir;

	KTEST_EXPECT_EQ(t, bd_link_disk_holder(bdev, upper.disk()), 0);
	KTEST_EXPECT(t, has_entry(slaves, "ktswap7"));
	KTEST_EXPECT(t, has_entry(holders, "ktswap8"));
	KTEST_EXPECT_EQ(t, bd_link_disk_holder(bdev, upper.disk()), 0);
	bd_unlink_disk_holder(bdev, upper.disk());
	KTEST_EXPECT(t, has_entry(slaves, "ktswap7"));
	KTEST_EXPECT(t, has_entry(holders, "ktswap8"));
	bd_unlink_disk_holder(bdev, upper.disk());
	KTEST_EXPECT(t, !has_entry(slaves, "ktswap7"));
	KTEST_EXPECT(t, !has_entry(holders, "ktswap8"));
	blkdev_put(bdev, HOLDER_MODE);
}

/*
 * A lower disk removed while a stacked disk still holds it: the stacked
 * disk's unlink, after the removal, still gives back the reference its
 * link took on the lower device's "holders" directory, and takes its own
 * link out of its "slaves".
 */
void holder_links_outlive_the_disk(struct ktest *t)
{
	Disk upper(16, false, 8);
	KTEST_ASSERT(t, upper.ok());
	struct block_device *bdev;
	struct kobject *holders;
	{
		Disk lower(16, false, 7);
		KTEST_ASSERT(t, lower.ok());
		bdev = open_held(lower);
		KTEST_ASSERT(t, !IS_ERR(bdev));
		holders = kobject_get(bdev->bd_part->holder_dir);
		KTEST_EXPECT_EQ(t, bd_link_disk_holder(bdev, upper.disk()), 0);
		KTEST_EXPECT_EQ(t, kref_read(&holders->kref), 3u);
	}
	/* The lower disk is gone; its open device and the link remain. */
	KTEST_EXPECT(t, has_entry(upper.disk()->slave_dir, "ktswap7"));
	bd_unlink_disk_holder(bdev, upper.disk());
	KTEST_EXPECT(t, !has_entry(upper.disk()->slave_dir, "ktswap7"));
	KTEST_EXPECT_EQ(t, kref_read(&holders->kref), 1u);
	kobject_put(holders);
	blkdev_put(bdev, HOLDER_MODE);
}

/* A forget of a buffer in a thread of its own. */
struct forgetter {
	struct buffer_head *bh;
	struct completion done;
};

int forgetter_fn(void *arg)
{
	auto *f = static_cast<struct forgetter *>(arg);

	__bforget(f->bh);
	complete(&f->done);
	return 0;
}

/*
 * A forget that saw its buffer on the inode's list while an fsync of the
 * inode's buffers held the list's lock and took the buffer off (held here:
 * the suite holds the lock and does the fsync's step): the forget finds
 * it gone and leaves it, without a warning.
 */
void forget_while_fsync_takes_the_buffer(struct ktest *t)
{
#if VARNO_SLEEPING_SPINLOCKS
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct file *f = filp_open("/ktest_forget", O_CREAT | O_RDWR | O_LARGEFILE, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	struct buffer_head *bh = __bread_gfp(d.bdev(), 5, PAGE_SIZE, GFP_KERNEL);
	struct forgetter fg = {bh, {}};
	init_completion(&fg.done);
	struct task_struct *tsk = (struct task_struct *)ERR_PTR(-EINVAL);
	bool waiting = false;
	const u64 seq = ktest_log::seq_now();

	if (bh) {
		mark_buffer_dirty_inode(bh, inode);
		/* The fsync wrote it: clean, it leaves the list for good. */
		clear_buffer_dirty(bh);
		get_bh(bh);
		spinlock_t *lock = &d.mapping()->private_lock;
		spin_lock(lock);
		tsk = kthread_run(forgetter_fn, &fg, "bdev_forget");
		for (int i = 0; !IS_ERR(tsk) && i < 10 * HZ && !completion_done(&fg.done); i++) {
			if (rt_mutex_has_waiters(&lock->lock)) {
				waiting = true;
				break;
			}
			schedule_timeout_uninterruptible(1);
		}
		__remove_assoc_queue(bh);
		spin_unlock(lock);
		if (!IS_ERR(tsk))
			wait_for_completion(&fg.done);
		else
			brelse(bh);
	}
	inode->i_mapping->private_data = nullptr;
	filp_close(f, nullptr);
	{
		ktest_user::KernelAccess ka;
		(void)do_unlinkat(AT_FDCWD, "/ktest_forget");
	}
	KTEST_ASSERT(t, bh && !IS_ERR(tsk));
	KTEST_EXPECT(t, waiting);
	KTEST_EXPECT(t, bh->b_assoc_map == nullptr && list_empty(&bh->b_assoc_buffers));
	KTEST_EXPECT(t, !logged_since(seq, "WARNING"));
	brelse(bh);
#else
	KTEST_SKIP(t, "the private lock does not sleep here");
#endif
}

/*
 * A stacked disk deleted before it unlinks itself from the device below
 * (a stacking driver's teardown may run in that order): the unlink leaves
 * alone an entry at the top of sysfs named as the device below, and still
 * takes its link out of the device's "holders".
 */
void holder_unlink_after_the_stacked_disk_went(struct ktest *t)
{
	Disk lower(16, false, 7), upper(16, false, 8);
	KTEST_ASSERT(t, lower.ok() && upper.ok());
	struct block_device *bdev = open_held(lower);
	KTEST_ASSERT(t, !IS_ERR(bdev));
	struct kobject *stray = kobject_create_and_add("ktswap7", nullptr);
	if (!stray) {
		blkdev_put(bdev, HOLDER_MODE);
		KTEST_ASSERT(t, stray);
	}
	struct kobject *holders = bdev->bd_part->holder_dir;

	KTEST_EXPECT_EQ(t, bd_link_disk_holder(bdev, upper.disk()), 0);
	upper.remove();
	bd_unlink_disk_holder(bdev, upper.disk());
	struct kernfs_node *kn = kernfs_find_and_get(stray->sd->parent, "ktswap7");
	kernfs_put(kn);
	KTEST_EXPECT(t, kn != nullptr && kn == stray->sd);
	KTEST_EXPECT(t, !has_entry(holders, "ktswap8"));
	/* An entry taken away behind its owner's back is not removed twice. */
	if (kn == stray->sd)
		kobject_put(stray);
	blkdev_put(bdev, HOLDER_MODE);
}

/*
 * A driver whose next open, once armed, waits in the driver until the
 * suite lets it go, and then answers as told.
 */
struct {
	struct completion entered, release;
	bool armed;
	int answer;
} claim_hold;

int claim_hold_open(struct block_device *, fmode_t)
{
	if (!__atomic_exchange_n(&claim_hold.armed, false, __ATOMIC_ACQ_REL))
		return 0;
	complete(&claim_hold.entered);
	wait_for_completion(&claim_hold.release);
	return claim_hold.answer;
}

constinit const struct block_device_operations claim_hold_fops = {.open = claim_hold_open};

/* An exclusive open by its own holder in a thread of its own. */
struct claimer {
	struct block_device *bdev;
	void *holder;
	int result;
	struct completion done;
};

int claimer_fn(void *arg)
{
	auto *c = static_cast<struct claimer *>(arg);

	c->result = blkdev_get(bdgrab(c->bdev), FMODE_READ | FMODE_EXCL, c->holder);
	complete(&c->done);
	return 0;
}

/*
 * A claim of a partition while another holder's claim of the whole disk
 * is still being set up (its open waits in the driver): the partition's
 * claim waits for that one to end, and is then refused when the whole
 * disk was taken, or goes through when that open failed.
 */
void claim_waits_for_a_claim_in_progress(struct ktest *t)
{
	Disk disk(16, false, 7, false, &claim_hold_fops);
	KTEST_ASSERT(t, disk.ok());
	disk.disk()->flags |= GENHD_FL_EXT_DEVT;
	KTEST_ASSERT(t, !IS_ERR(add_partition(disk.disk(), 1, 0, 64, 0, nullptr)));
	struct block_device *whole = bdget_disk(disk.disk(), 0), *part = bdget_disk(disk.disk(), 1);
	KTEST_ASSERT(t, whole && part);
	static int holder_a, holder_b;
	const struct {
		const char *what;
		int whole_answer, part_result;
	} cases[] = {
		{"the whole disk taken: the partition refused", 0, -EBUSY},
		{"the whole disk's open failed: the partition claimed", -EIO, 0},
	};
	for (const auto &c : cases) {
		init_completion(&claim_hold.entered);
		init_completion(&claim_hold.release);
		claim_hold.answer = c.whole_answer;
		__atomic_store_n(&claim_hold.armed, true, __ATOMIC_RELEASE);
		struct claimer a{whole, &holder_a, 1, {}}, b{part, &holder_b, 1, {}};
		init_completion(&a.done);
		init_completion(&b.done);
		struct task_struct *ta = kthread_run(claimer_fn, &a, "bdev_claim_a");
		KTEST_ASSERT(t, !IS_ERR(ta));
		const bool entered = wait_for_completion_timeout(&claim_hold.entered, 10 * HZ) > 0;
		KTEST_CASE_EQ(t, c.what, entered, true);
		struct task_struct *tb = kthread_run(claimer_fn, &b, "bdev_claim_b");
		if (IS_ERR(tb)) {
			complete(&claim_hold.release);
			wait_for_completion(&a.done);
			KTEST_ASSERT(t, false);
		}
		/* The partition's claimer cannot finish while the whole disk's claim is open. */
		KTEST_CASE_EQ(t, c.what, wait_for_completion_timeout(&b.done, HZ / 10) > 0, false);
		complete(&claim_hold.release);
		wait_for_completion(&a.done);
		wait_for_completion(&b.done);
		KTEST_CASE_EQ(t, c.what, a.result, c.whole_answer);
		KTEST_CASE_EQ(t, c.what, b.result, c.part_result);
		if (!a.result)
			blkdev_put(whole, FMODE_READ | FMODE_EXCL);
		if (!b.result)
			blkdev_put(part, FMODE_READ | FMODE_EXCL);
		KTEST_CASE_EQ(t, c.what, whole->bd_holders, 0);
		KTEST_CASE_EQ(t, c.what, whole->bd_openers, 0);
	}
	bdput(part);
	bdput(whole);
}

/*
 * A sector look-up that read a partition's slot just before the partition
 * was deleted may still leave it as the table's last look-up, after the
 * deletion cleared that: the partition's deferred release takes it out of
 * there again before the record is freed, so no later look-up meets a
 * freed partition.
 */
void deleted_partition_leaves_the_lookup_cache(struct ktest *t)
{
	Disk disk(16, false, 7);
	KTEST_ASSERT(t, disk.ok());
	struct gendisk *gd = disk.disk();
	gd->flags |= GENHD_FL_EXT_DEVT;
	struct hd_struct *p = add_partition(gd, 1, 8, 16, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(p));
	struct disk_part_tbl *tbl = gd->part_tbl;
	rcu_read_lock();
	KTEST_EXPECT(t, disk_map_sector_rcu(gd, 10) == p);
	rcu_read_unlock();
	KTEST_EXPECT(t, READ_ONCE(tbl->last_lookup) == p);
	delete_partition(gd, 1);
	KTEST_EXPECT(t, READ_ONCE(tbl->last_lookup) == nullptr);
	/* The late look-up's store, as it lands after the deletion's. */
	WRITE_ONCE(tbl->last_lookup, p);
	/* The release runs after a grace period, and frees the record after another. */
	rcu_barrier();
	rcu_barrier();
	const bool stale = READ_ONCE(tbl->last_lookup) == p;
	KTEST_EXPECT(t, !stale);
	if (stale)
		WRITE_ONCE(tbl->last_lookup, nullptr);
	rcu_read_lock();
	KTEST_EXPECT(t, disk_map_sector_rcu(gd, 10) == &gd->part0);
	rcu_read_unlock();
}

/*
 * A deleted partition's deferred release looks at its disk's table, and it
 * may run after the disk's last reference went (a driver puts its disk right
 * after deleting it, with the release a grace period away or a request still
 * accounted to the partition): the disk's memory stays until that release is
 * over. Allocations of the disk's size on this processor would be handed the
 * disk's memory first had it been given back.
 */
void disk_memory_outlives_a_partition_release(struct ktest *t)
{
	const cpumask_t saved = current->cpus_allowed;
	set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id()));
	struct gendisk *gd = nullptr;
	struct hd_struct *p = nullptr;
	{
		Disk disk(16, false, 8);
		if (disk.ok()) {
			gd = disk.disk();
			gd->flags |= GENHD_FL_EXT_DEVT;
			p = add_partition(gd, 1, 8, 16, 0, nullptr);
			if (IS_ERR(p))
				p = nullptr;
			else
				hd_struct_get(p);	/* as a request accounted to it would */
			disk.remove();
		}
	}
	bool reused = false;
	if (p) {
		void *probes[64];
		for (void *&probe : probes) {
			probe = kmalloc(sizeof(struct gendisk), GFP_KERNEL);
			reused |= probe == gd;
		}
		for (void *probe : probes)
			kfree(probe);
		/* The release runs a grace period after this, and frees the record after another. */
		hd_struct_put(p);
		rcu_barrier();
		rcu_barrier();
	}
	set_cpus_allowed_ptr(current, &saved);
	KTEST_ASSERT(t, gd && p);
	KTEST_EXPECT(t, !reused);
}

/* The RAM disk's requests, with every write failing. */
blk_qc_t fail_writes(struct request_queue *q, struct bio *bio)
{
	if (bio_op(bio) != REQ_OP_WRITE)
		return ktest_swap::ram_make_request(q, bio);
	bio->bi_error = -EIO;
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

/* A device write that fails under sync: sync reports nothing, the next fsync of the device reports it once. */
void sync_keeps_write_errors(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	/* Failing before the page is dirtied: no write-back of it can slip through first. */
	struct request_queue *q = d.disk().disk()->queue;
	q->make_request_fn = fail_writes;
	KTEST_EXPECT_EQ(t, kernel_write(d.file(), "lost", 4, 2 * PAGE_SIZE + 9), 4L);
	ksys_sync();
	q->make_request_fn = ktest_swap::ram_make_request;
	KTEST_EXPECT(t, d.disk_is(0, d.size()));
	KTEST_EXPECT_EQ(t, vfs_fsync(d.file(), 0), -EIO);
	KTEST_EXPECT_EQ(t, vfs_fsync(d.file(), 0), 0);
}

/* The RAM disk's writes, done by a work item 20 ms after they came: a writer that then waits finds them in flight. */
struct {
	spinlock_t lock;
	struct bio_list bios;
	struct delayed_work work;
	struct request_queue *q;
} late;

void late_writes_run(struct work_struct *)
{
	struct bio_list bios;

	spin_lock_irq(&late.lock);
	bios = late.bios;
	bio_list_init(&late.bios);
	spin_unlock_irq(&late.lock);
	while (struct bio *bio = bio_list_pop(&bios))
		ktest_swap::ram_make_request(late.q, bio);
}

blk_qc_t late_writes(struct request_queue *q, struct bio *bio)
{
	if (bio_op(bio) != REQ_OP_WRITE || !bio->bi_iter.bi_size)
		return ktest_swap::ram_make_request(q, bio);
	spin_lock_irq(&late.lock);
	bio_list_add(&late.bios, bio);
	spin_unlock_irq(&late.lock);
	schedule_delayed_work(&late.work, msecs_to_jiffies(20));
	return BLK_QC_T_NONE;
}

/*
 * A write-out that fails, which nobody waits for, is reported once, by the
 * next fsync or mapping check; a later write of the same page that reaches
 * the disk has nothing to report, though its wait finds it still in
 * flight: the old failure does not stay with the page. Through the page's
 * buffers (the device file's own write-out) and as one page-mapped bio.
 */
void rewrite_after_background_write_error(struct ktest *t)
{
	static const struct {
		const char *what;
		bool mpage;
	} cases[] = {
		{"through the page's buffers", false},
		{"page-mapped", true},
	};
	Dev d(4);
	KTEST_ASSERT(t, d.ok());
	struct request_queue *q = d.disk().disk()->queue;
	struct address_space *mapping = d.mapping();
	spin_lock_init(&late.lock);
	bio_list_init(&late.bios);
	INIT_DELAYED_WORK(&late.work, late_writes_run);
	late.q = q;
	for (const auto &c : cases) {
		const loff_t at = (loff_t)((1 + c.mpage) * PAGE_SIZE + 9);
		/* The background pass of the device file, or one page-mapped write of the page. */
		auto write_out = [&]() -> int {
			if (!c.mpage)
				return filemap_flush(mapping);
			struct page *page = find_lock_page(mapping, (pgoff_t)(at >> PAGE_SHIFT));
			if (!page)
				return -ENOENT;
			struct writeback_control wbc = {};
			wbc.sync_mode = WB_SYNC_NONE;
			wbc.nr_to_write = 1;
			int ret = clear_page_dirty_for_io(page) ? mpage_writepage(page, blkdev_get_block, &wbc) : -EINVAL;
			put_page(page);
			return ret;
		};
		q->make_request_fn = fail_writes;
		KTEST_CASE_EQ(t, c.what, kernel_write(d.file(), "lost", 4, at), 4L);
		KTEST_CASE_EQ(t, c.what, write_out(), 0);
		struct page *page = find_get_page(mapping, (pgoff_t)(at >> PAGE_SHIFT));
		KTEST_ASSERT(t, page);
		wait_on_page_writeback(page);
		KTEST_CASE_EQ(t, c.what, (bool)PageError(page), true);
		put_page(page);
		q->make_request_fn = late_writes;
		KTEST_CASE_EQ(t, c.what, d.disk_is(0, d.size()), true);
		KTEST_CASE_EQ(t, c.what, c.mpage ? filemap_check_errors(mapping) : vfs_fsync(d.file(), 0), -EIO);
		KTEST_CASE_EQ(t, c.what, kernel_write(d.file(), "kept", 4, at), 4L);
		if (c.mpage) {
			KTEST_CASE_EQ(t, c.what, write_out(), 0);
			KTEST_CASE_EQ(t, c.what, filemap_fdatawait_range(mapping, 0, LLONG_MAX), 0);
		} else {
			KTEST_CASE_EQ(t, c.what, vfs_fsync(d.file(), 0), 0);
		}
		KTEST_CASE_EQ(t, c.what, d.disk_is(0, d.size(), (size_t)at, "kept", 4), true);
		KTEST_CASE_EQ(t, c.what, vfs_fsync(d.file(), 0), 0);
		q->make_request_fn = ktest_swap::ram_make_request;
		flush_delayed_work(&late.work);
		for (int i = 0; i < 4; i++)
			d.data()[at + i] = pattern_byte((size_t)at + i);
	}
}

/*
 * A failed synchronous write of a buffer: -EIO, the rate-limited message, a
 * stale buffer with its write-error mark; the mark lasts until the buffer
 * is written again, and that write reaches the disk.
 */
void sync_buffer_write_error_until_rewrite(struct ktest *t)
{
	Dev d(4);
	KTEST_ASSERT(t, d.ok());
	struct request_queue *q = d.disk().disk()->queue;
	struct buffer_head *bh = __bread_gfp(d.bdev(), 2, PAGE_SIZE, 0);
	KTEST_ASSERT(t, bh != nullptr);
	memset(bh->b_data, 0x11, PAGE_SIZE);
	q->make_request_fn = fail_writes;
	mark_buffer_dirty(bh);
	u64 seq = ktest_log::seq_now();
	int ret = sync_dirty_buffer(bh);
	q->make_request_fn = ktest_swap::ram_make_request;
	KTEST_EXPECT_EQ(t, ret, -EIO);
	KTEST_EXPECT(t, buffer_write_io_error(bh) && !buffer_uptodate(bh) && !buffer_locked(bh) && !buffer_dirty(bh));
	KTEST_EXPECT(t, logged_since(seq, "Buffer I/O error on dev ktswap7, logical block 2, lost sync page write"));
	KTEST_EXPECT(t, d.disk_is(0, d.size()));
	/* Nothing rewrites it meanwhile: the mark stays. */
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
	KTEST_EXPECT(t, buffer_write_io_error(bh));
	/* The data is still in the page: valid again and rewritten, it reaches the disk and the mark goes. */
	set_buffer_uptodate(bh);
	mark_buffer_dirty(bh);
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
	KTEST_EXPECT(t, !buffer_write_io_error(bh) && buffer_uptodate(bh));
	KTEST_EXPECT(t, memchr_inv(d.data() + 2 * PAGE_SIZE, 0x11, PAGE_SIZE) == nullptr);
	KTEST_EXPECT(t, d.disk_is(0, 2 * PAGE_SIZE) && d.disk_is(3 * PAGE_SIZE, d.size()));
	brelse(bh);
}

/*
 * A file's metadata buffer whose write fails: the fsync that wrote it (and
 * waited) reports -EIO, and the next fsync has nothing to report; a buffer
 * whose write failed with nobody waiting (a background write-out) is
 * reported by the first fsync after the failure, once.
 */
void associated_buffer_write_error_reported_once(struct ktest *t)
{
	static const struct {
		const char *what;
		bool background;	/* the write failed before the fsync, unwaited */
	} cases[] = {
		{"written and waited for by the fsync", false},
		{"failed in a background write", true},
	};
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct file *f = filp_open("/ktest_assoc_eio", O_CREAT | O_RDWR | O_LARGEFILE, 0600);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = file_inode(f);
	struct request_queue *q = d.disk().disk()->queue;
	struct buffer_head *bh = __bread_gfp(d.bdev(), 5, PAGE_SIZE, GFP_KERNEL);

	for (const auto &c : cases) {
		if (!bh)
			break;
		clear_bit(AS_EIO, &inode->i_mapping->flags);
		set_buffer_uptodate(bh);
		memset(bh->b_data, 'e', PAGE_SIZE);
		q->make_request_fn = fail_writes;
		mark_buffer_dirty_inode(bh, inode);
		if (c.background) {
			write_dirty_buffer(bh, 0);
			wait_on_buffer(bh);
		}
		const int first = __generic_file_fsync(f, 0, LLONG_MAX, 0);
		q->make_request_fn = ktest_swap::ram_make_request;
		KTEST_CASE_EQ(t, c.what, first, -EIO);
		KTEST_CASE_EQ(t, c.what, __generic_file_fsync(f, 0, LLONG_MAX, 0), 0);
		KTEST_CASE_EQ(t, c.what, inode_has_buffers(inode), 0);
	}
	if (bh) {
		/* Valid again and written, so that the mark goes with it. */
		set_buffer_uptodate(bh);
		mark_buffer_dirty(bh);
		KTEST_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
		brelse(bh);
	}
	inode->i_mapping->private_data = nullptr;
	filp_close(f, nullptr);
	ktest_user::KernelAccess ka;
	(void)do_unlinkat(AT_FDCWD, "/ktest_assoc_eio");
	KTEST_ASSERT(t, bh);
}

/* A block map with no room left for any new block. */
int nospace_calls;
int nospace_get_block(struct inode *, u64, struct buffer_head *, int)
{
	nospace_calls++;
	return -ENOSPC;
}

/*
 * A page written block by block whose third block the map cannot place
 * (-ENOSPC): the blocks already mapped still reach the disk, the one that
 * failed is cleaned and its disk block left alone, the page carries the
 * error and the mapping reports no space once; the page's writeback ends
 * with the writes.
 */
void write_full_page_without_space(struct ktest *t)
{
	Dev d(4);
	KTEST_ASSERT(t, d.ok());
	KTEST_ASSERT(t, set_blocksize(d.bdev(), 1024) == 0);
	struct address_space *mapping = d.mapping();
	struct page *page = find_or_create_page(mapping, 1, GFP_KERNEL);
	KTEST_ASSERT(t, page);
	memset(page_address(page), 0x77, PAGE_SIZE);
	SetPageUptodate(page);
	create_empty_buffers(page, 1024, (1UL << BH_Dirty) | (1UL << BH_Uptodate));
	for (int i = 0; i < 4; i++)
		if (i != 2)
			blkdev_get_block(mapping->host, 4 + (u64)i, nth_buffer(page, i), 1);
	/* Dirtied and taken for write-out as the flusher's pass does. */
	set_page_dirty(page);
	KTEST_ASSERT(t, clear_page_dirty_for_io(page));
	nospace_calls = 0;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;

	KTEST_EXPECT_EQ(t, __block_write_full_page(mapping->host, page, nospace_get_block, &wbc, end_buffer_async_write),
			-ENOSPC);
	KTEST_EXPECT_EQ(t, nospace_calls, 1);
	KTEST_EXPECT(t, !PageLocked(page));
	wait_on_page_writeback(page);
	KTEST_EXPECT(t, PageError(page));
	for (int i = 0; i < 4; i++) {
		struct buffer_head *bh = nth_buffer(page, i);
		KTEST_EXPECT(t, !buffer_dirty(bh) && !buffer_locked(bh) && !buffer_async_write(bh));
		KTEST_EXPECT_EQ(t, (bool)buffer_mapped(bh), i != 2);
	}
	const size_t blk = 1024, at = PAGE_SIZE;
	KTEST_EXPECT(t, memchr_inv(d.data() + at, 0x77, 2 * blk) == nullptr);
	KTEST_EXPECT(t, d.disk_is(at + 2 * blk, at + 3 * blk));
	KTEST_EXPECT(t, memchr_inv(d.data() + at + 3 * blk, 0x77, blk) == nullptr);
	KTEST_EXPECT_EQ(t, filemap_check_errors(mapping), -ENOSPC);
	KTEST_EXPECT_EQ(t, filemap_check_errors(mapping), 0);
	ClearPageError(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, set_blocksize(d.bdev(), (int)PAGE_SIZE), 0);
}

/* The flags of the data writes that reach the disk (a cache flush carries no data and is left out). */
unsigned int data_write_flags[8];
struct cgroup_subsys_state *data_write_css[8];	/* the group each was charged to */
int data_writes;

blk_qc_t record_data_writes(struct request_queue *q, struct bio *bio)
{
	if (bio_op(bio) == REQ_OP_WRITE && bio->bi_iter.bi_size && data_writes < 8) {
		data_write_css[data_writes] = bio->bi_css;
		data_write_flags[data_writes++] = bio->bi_opf & ~(~0U << REQ_OP_SHIFT);
	}
	return ktest_swap::ram_make_request(q, bio);
}

/* The device's own block map, each answer flagged as ending on a boundary: a page-mapped write submits at once. */
int boundary_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create)
{
	int err = blkdev_get_block(inode, iblock, bh, create);

	set_buffer_boundary(bh);
	return err;
}

/*
 * A data-integrity write-out (sync mode WB_SYNC_ALL) asks for synchronous
 * writes after which the scheduler does not idle, through buffers and
 * through page-mapped bios submitted mid-pass alike; other write-outs ask
 * for neither.
 */
void integrity_writeback_flags(struct ktest *t)
{
	enum Path { FSYNC, FLUSH, MPAGE };
	static const struct {
		const char *what;
		Path path;
		enum writeback_sync_modes mode;
	} cases[] = {
		{"fsync through the page's buffers", FSYNC, WB_SYNC_ALL},
		{"background flush through the page's buffers", FLUSH, WB_SYNC_NONE},
		{"page-mapped write, data integrity", MPAGE, WB_SYNC_ALL},
		{"page-mapped write, background", MPAGE, WB_SYNC_NONE},
	};
	const unsigned int sync_flags = REQ_SYNC | REQ_NOIDLE;
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct request_queue *q = d.disk().disk()->queue;
	static char text[16] = "integrity flags";

	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		const pgoff_t index = 2 + i;
		data_writes = 0;
		q->make_request_fn = record_data_writes;
		if (c.path == MPAGE) {
			struct page *page = grab_cache_page(d.mapping(), index);
			KTEST_ASSERT(t, page != nullptr);
			memcpy(page_address(page), d.data() + index * PAGE_SIZE, PAGE_SIZE);
			memcpy(page_address(page), text, sizeof(text));
			SetPageUptodate(page);
			struct writeback_control wbc = {};
			wbc.sync_mode = c.mode;
			wbc.nr_to_write = 1;
			KTEST_CASE_EQ(t, c.what, mpage_writepage(page, boundary_get_block, &wbc), 0);
			wait_on_page_writeback(page);
			put_page(page);
		} else {
			KTEST_CASE_EQ(t, c.what, kernel_write(d.file(), text, sizeof(text), (loff_t)(index * PAGE_SIZE)),
				      (ssize_t)sizeof(text));
			if (c.path == FSYNC) {
				KTEST_CASE_EQ(t, c.what, vfs_fsync_range(d.file(), 0, LLONG_MAX, 0), 0);
			} else {
				KTEST_CASE_EQ(t, c.what, filemap_flush(d.mapping()), 0);
				KTEST_CASE_EQ(t, c.what, filemap_fdatawait(d.mapping()), 0);
			}
		}
		q->make_request_fn = ktest_swap::ram_make_request;
		KTEST_CASE_EQ(t, c.what, data_writes, 1);
		KTEST_CASE_EQ(t, c.what, data_write_flags[0] & sync_flags, c.mode == WB_SYNC_ALL ? sync_flags : 0U);
		KTEST_CASE_EQ(t, c.what, d.disk_is(0, d.size(), index * PAGE_SIZE, text, sizeof(text)), true);
		/* The next case's disk holds the pattern again. */
		for (size_t b = 0; b < sizeof(text); b++)
			d.data()[index * PAGE_SIZE + b] = pattern_byte(index * PAGE_SIZE + b);
	}
}

/*
 * A page-mapped write-out pass of a writeback context: one bio for the
 * contiguous dirty pages, charged to the context's group, and every page
 * it carries counted to the context's owner (pages here belong to the root
 * memory group, id 1).
 */
void mpage_writeback_accounting(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct request_queue *q = d.disk().disk()->queue;
	static char page_text[PAGE_SIZE];
	constexpr int pages = 3;

	for (size_t i = 0; i < PAGE_SIZE; i++)
		page_text[i] = (char)(i * 13 + 5);
	for (int i = 0; i < pages; i++)
		KTEST_EXPECT_EQ(t, kernel_write(d.file(), page_text, PAGE_SIZE, (loff_t)((4 + i) * PAGE_SIZE)),
				(ssize_t)PAGE_SIZE);
	struct bdi_writeback *wb = &inode_to_bdi(d.mapping()->host)->wb;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	wbc.wb = wb;
	wbc.wb_id = 1;
	data_writes = 0;
	q->make_request_fn = record_data_writes;
	KTEST_EXPECT_EQ(t, mpage_writepages(d.mapping(), &wbc, blkdev_get_block), 0);
	q->make_request_fn = ktest_swap::ram_make_request;
	KTEST_EXPECT_EQ(t, filemap_fdatawait(d.mapping()), 0);
	KTEST_EXPECT_EQ(t, data_writes, 1);
	KTEST_EXPECT(t, data_write_css[0] == wb->blkcg_css);
	KTEST_EXPECT_EQ(t, wbc.wb_bytes, (size_t)pages * PAGE_SIZE);
	for (int i = 0; i < pages; i++)
		KTEST_EXPECT(t, !memcmp(d.data() + (4 + i) * PAGE_SIZE, page_text, PAGE_SIZE));
	KTEST_EXPECT(t, d.disk_is(0, 4 * PAGE_SIZE) && d.disk_is((4 + pages) * PAGE_SIZE, d.size()));
}

/* Media checks of a disk that has them: counted, with what the check was asked to clear. */
struct completion media_checked;
unsigned int media_clearing;

unsigned int media_check_events(struct gendisk *disk, unsigned int clearing)
{
	WRITE_ONCE(media_clearing, READ_ONCE(media_clearing) | clearing);
	complete(&media_checked);
	return 0;
}

constinit const struct block_device_operations media_fops = {.check_events = media_check_events};

/* The last close of a device asks its disk for a media change at once, with no polling set up. */
void close_checks_media(struct ktest *t)
{
	int major = register_blkdev(0, "ktmedia");
	KTEST_ASSERT(t, major > 0);
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	struct gendisk *disk = q ? alloc_disk(1) : nullptr;
	static char data[PAGE_SIZE];
	if (disk) {
		blk_queue_make_request(q, ktest_swap::ram_make_request);
		q->queuedata = data;
		disk->major = major;
		disk->first_minor = 0;
		disk->fops = &media_fops;
		disk->queue = q;
		strscpy(disk->disk_name, "ktmedia0", DISK_NAME_LEN);
		set_capacity(disk, PAGE_SIZE >> 9);
		init_completion(&media_checked);
		add_disk(disk);
		/* Adding the disk checks it once. */
		KTEST_EXPECT(t, wait_for_completion_timeout(&media_checked, 10 * HZ) > 0);
		struct block_device *bdev = bdget_disk(disk, 0);
		KTEST_EXPECT(t, bdev != nullptr);
		if (bdev && blkdev_get(bdev, FMODE_READ, nullptr) == 0) {
			reinit_completion(&media_checked);
			WRITE_ONCE(media_clearing, 0U);
			blkdev_put(bdev, FMODE_READ);
			KTEST_EXPECT(t, wait_for_completion_timeout(&media_checked, 10 * HZ) > 0);
			KTEST_EXPECT(t, READ_ONCE(media_clearing) & DISK_EVENT_MEDIA_CHANGE);
		}
		del_gendisk(disk);
		put_disk(disk);
	}
	if (q)
		blk_cleanup_queue(q);
	unregister_blkdev((unsigned int)major, "ktmedia");
}

/* A driver whose disk looks as if it were being deleted for its first few opens. */
unsigned int dying_opens, driver_opens;

int dying_open(struct block_device *bdev, fmode_t mode)
{
	driver_opens++;
	if (dying_opens) {
		dying_opens--;
		return -ERESTARTSYS;
	}
	return 0;
}

constinit const struct block_device_operations dying_fops = {.open = dying_open};

/* An open that meets a disk on its way out looks the number up again instead of failing. */
void open_restarts_on_dying_disk(struct ktest *t)
{
	Disk disk(2, false, 7, false, &dying_fops);
	KTEST_ASSERT(t, disk.ok());
	struct block_device *bdev = bdget_disk(disk.disk(), 0);
	KTEST_ASSERT(t, bdev != nullptr);
	WRITE_ONCE(driver_opens, 0U);
	WRITE_ONCE(dying_opens, 2U);
	int err = blkdev_get(bdev, FMODE_READ, nullptr);
	KTEST_EXPECT_EQ(t, err, 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(driver_opens), 3U);
	if (!err) {
		KTEST_EXPECT_EQ(t, bdev->bd_openers, 1);
		KTEST_EXPECT(t, bdev->bd_disk == disk.disk() && bdev->bd_contains == bdev);
		KTEST_EXPECT_EQ(t, READ_ONCE(bdev->bd_inode->i_size), (loff_t)(2 * PAGE_SIZE));
		blkdev_put(bdev, FMODE_READ);
	}
}

/*
 * The last close writes the device's cache and leaves its inode clean, off
 * the writeback lists and detached from the disk's writeback context, which
 * may go with the disk while the inode stays cached.
 */
void last_close_cleans_device_inode(struct ktest *t)
{
	Disk disk(4, false, 7);
	KTEST_ASSERT(t, disk.ok());
	struct file *f = filp_open(disk.path(), O_RDWR | O_LARGEFILE, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct block_device *bdev = bdgrab(I_BDEV(f->f_mapping->host));
	struct inode *inode = bdev->bd_inode;
	static const char text[] = "written before the last close";
	KTEST_EXPECT_EQ(t, kernel_write(f, text, sizeof(text), PAGE_SIZE + 100), (long)sizeof(text));
	/* The write dirtied the device inode, which attached it to a writeback context. */
	KTEST_EXPECT(t, READ_ONCE(inode->i_state) & I_DIRTY_PAGES);
	KTEST_EXPECT(t, READ_ONCE(inode->i_wb) != nullptr);
	invalidate_bh_lrus();
	filp_close(f, nullptr);
	flush_delayed_fput();
	KTEST_EXPECT_EQ(t, bdev->bd_openers, 0);
	KTEST_EXPECT(t, !memcmp(disk.data() + PAGE_SIZE + 100, text, sizeof(text)));
	spin_lock(&inode->i_lock);
	const unsigned long state = inode->i_state;
	const bool listed = !list_empty(&inode->i_io_list);
	spin_unlock(&inode->i_lock);
	KTEST_EXPECT_EQ(t, state & I_DIRTY_ALL, 0UL);
	KTEST_EXPECT(t, !listed);
	KTEST_EXPECT(t, READ_ONCE(inode->i_wb) == nullptr);
	bdput(bdev);
}

/*
 * The flusher's write of the device, held in the driver (its page's
 * writeback ended, the inode's dirty bits not yet cleared), and a closer
 * that makes the last close when told to.
 */
struct {
	struct completion reached, release, go, closed;
	bool armed;
	struct file *file;
} flusher_hold;

blk_qc_t hold_flusher_write(struct request_queue *q, struct bio *bio)
{
	const bool write = bio_op(bio) == REQ_OP_WRITE;
	blk_qc_t ret = ktest_swap::ram_make_request(q, bio);

	if (write && (current->flags & PF_WQ_WORKER) && __atomic_exchange_n(&flusher_hold.armed, false, __ATOMIC_ACQ_REL)) {
		complete(&flusher_hold.reached);
		wait_for_completion(&flusher_hold.release);
	}
	return ret;
}

int last_close_fn(void *)
{
	wait_for_completion(&flusher_hold.go);
	filp_close(flusher_hold.file, nullptr);
	flush_delayed_fput();
	complete(&flusher_hold.closed);
	return 0;
}

/*
 * The last close of a device whose inode the flusher is still writing waits
 * for the flusher to be done with it before it detaches the inode from its
 * writeback context. The flusher is caught after it cleaned the inode and
 * before it takes the context's list lock again to requeue it (the suite
 * holds that lock): a close that detached at once left the flusher without
 * a context, and it dereferenced none. The inode ends clean, off the lists
 * and detached.
 */
void last_close_waits_for_the_flusher(struct ktest *t)
{
	Disk disk(4, false, 7);
	KTEST_ASSERT(t, disk.ok());
	struct file *f = filp_open(disk.path(), O_RDWR | O_LARGEFILE, 0);
	KTEST_ASSERT(t, !IS_ERR(f));
	struct block_device *bdev = bdgrab(I_BDEV(f->f_mapping->host));
	struct inode *inode = bdev->bd_inode;
	struct request_queue *q = disk.disk()->queue;
	static const char text[] = "written by the flusher";
	init_completion(&flusher_hold.reached);
	init_completion(&flusher_hold.release);
	init_completion(&flusher_hold.go);
	init_completion(&flusher_hold.closed);
	flusher_hold.file = f;
	struct task_struct *closer = kthread_run(last_close_fn, nullptr, "bdev_closer");
	if (IS_ERR(closer)) {
		filp_close(f, nullptr);
		flush_delayed_fput();
		bdput(bdev);
		KTEST_ASSERT(t, false);
	}
	__atomic_store_n(&flusher_hold.armed, true, __ATOMIC_RELEASE);
	q->make_request_fn = hold_flusher_write;
	KTEST_EXPECT_EQ(t, kernel_write(f, text, sizeof(text), PAGE_SIZE + 10), (long)sizeof(text));
	invalidate_bh_lrus();
	struct bdi_writeback *wb = READ_ONCE(inode->i_wb);
	KTEST_EXPECT(t, wb != nullptr);
	if (wb)
		wb_start_writeback(wb, LONG_MAX, false, WB_REASON_SYNC);
	const bool held = wb && wait_for_completion_timeout(&flusher_hold.reached, 10 * HZ) > 0;
	__atomic_store_n(&flusher_hold.armed, false, __ATOMIC_RELEASE);
	KTEST_EXPECT(t, held);
	bool cleaned = false, closed_early = false;
	if (held) {
		spin_lock(&wb->list_lock);
		complete(&flusher_hold.release);
		/* Spinning, not sleeping, under the lock: until the flusher cleaned the inode, then the close's turn. */
		unsigned long end = jiffies + 10 * HZ;
		while (!(cleaned = !(READ_ONCE(inode->i_state) & I_DIRTY)) && time_before(jiffies, end))
			cpu_relax();
		complete(&flusher_hold.go);
		end = jiffies + HZ / 5;
		while (!(closed_early = completion_done(&flusher_hold.closed)) && time_before(jiffies, end))
			cpu_relax();
		spin_unlock(&wb->list_lock);
	} else {
		complete(&flusher_hold.release);
		complete(&flusher_hold.go);
	}
	wait_for_completion(&flusher_hold.closed);
	q->make_request_fn = ktest_swap::ram_make_request;
	KTEST_EXPECT(t, cleaned);
	KTEST_EXPECT(t, !closed_early);
	KTEST_EXPECT_EQ(t, bdev->bd_openers, 0);
	KTEST_EXPECT(t, !memcmp(disk.data() + PAGE_SIZE + 10, text, sizeof(text)));
	spin_lock(&inode->i_lock);
	const unsigned long state = inode->i_state;
	const bool listed = !list_empty(&inode->i_io_list);
	spin_unlock(&inode->i_lock);
	KTEST_EXPECT_EQ(t, state & (I_DIRTY_ALL | I_SYNC), 0UL);
	KTEST_EXPECT(t, !listed);
	KTEST_EXPECT(t, READ_ONCE(inode->i_wb) == nullptr);
	bdput(bdev);
}

/* A file system of the device with a root and nothing else, mounted through mount_bdev. */
/* The waits of the bare file system's sync_fs calls, one bit each (bit 0 first). */
unsigned int bare_syncs, bare_sync_calls;
/* Run by the waiting sync_fs call, when set. */
void (*bare_on_wait)();

int bare_sync_fs(struct super_block *sb, int wait)
{
	bare_syncs |= (unsigned int)(wait != 0) << bare_sync_calls++;
	if (wait && bare_on_wait)
		bare_on_wait();
	return 0;
}

constinit const struct super_operations bare_sops = {.sync_fs = bare_sync_fs, .statfs = simple_statfs};

int bare_fill_super(struct super_block *sb, void *, int)
{
	static const struct tree_descr none[] = { { "", nullptr, 0 } };
	int err = simple_fill_super(sb, 0x6b746264, none);

	if (!err)
		sb->s_op = &bare_sops;
	return err;
}

struct dentry *bare_mount(struct file_system_type *type, int flags, const char *dev_name, void *data)
{
	return mount_bdev(type, flags, dev_name, data, bare_fill_super);
}

struct file_system_type bare_bdev_fs = {
	.name = "ktbarebdev",
	.fs_flags = FS_REQUIRES_DEV,
	.mount = bare_mount,
	.kill_sb = kill_block_super,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

/* A frozen device takes no new mount (-EBUSY); once thawed it does (unmounted at once: an internal mount). */
void mount_refuses_a_frozen_device(struct ktest *t)
{
	Disk disk(16, false, 10);
	KTEST_ASSERT(t, disk.ok());
	struct block_device *bdev = bdget_disk(disk.disk(), 0);
	KTEST_ASSERT(t, bdev);
	KTEST_EXPECT(t, freeze_bdev(bdev) == nullptr);
	struct vfsmount *mnt = vfs_kern_mount(&bare_bdev_fs, MS_KERNMOUNT, disk.path(), nullptr);
	KTEST_EXPECT_EQ(t, IS_ERR(mnt) ? PTR_ERR(mnt) : 0L, (long)-EBUSY);
	if (!IS_ERR(mnt))
		kern_unmount(mnt);
	KTEST_EXPECT_EQ(t, thaw_bdev(bdev, nullptr), 0);

	mnt = vfs_kern_mount(&bare_bdev_fs, MS_KERNMOUNT, disk.path(), nullptr);
	KTEST_EXPECT(t, !IS_ERR(mnt));
	if (!IS_ERR(mnt)) {
		KTEST_EXPECT(t, mnt->mnt_sb->s_bdev == bdev);
		/* Flushing the device syncs the file system on it: a pass without waiting, then one with. */
		bare_syncs = bare_sync_calls = 0;
		KTEST_EXPECT_EQ(t, fsync_bdev(bdev), 0);
		KTEST_EXPECT_EQ(t, bare_sync_calls, 2U);
		KTEST_EXPECT_EQ(t, bare_syncs, 2U);
		/* The emergency sync: two passes, neither waiting. */
		bare_syncs = bare_sync_calls = 0;
		emergency_sync();
		flush_scheduled_work();
		KTEST_EXPECT_EQ(t, bare_sync_calls, 2U);
		KTEST_EXPECT_EQ(t, bare_syncs, 0U);
		kern_unmount(mnt);
	}
	bdput(bdev);
}

/*
 * The emergency thaw's walk undoes every nested freeze of a mounted file
 * system's device, one message each, and thaws the file system with the
 * last. Run here in the task that froze it (the freeze's levels are locks
 * this task holds); a thaw that waited for s_umount while its own walk
 * held it would never end.
 */
void emergency_thaw_undoes_every_freeze(struct ktest *t)
{
	Disk disk(16, false, 10);
	KTEST_ASSERT(t, disk.ok());
	struct block_device *bdev = bdget_disk(disk.disk(), 0);
	KTEST_ASSERT(t, bdev);
	struct vfsmount *mnt = vfs_kern_mount(&bare_bdev_fs, MS_KERNMOUNT, disk.path(), nullptr);
	KTEST_EXPECT(t, !IS_ERR(mnt));
	if (IS_ERR(mnt)) {
		bdput(bdev);
		return;
	}
	struct super_block *sb = mnt->mnt_sb;

	for (int i = 0; i < 3; i++)
		KTEST_EXPECT(t, freeze_bdev(bdev) == sb);
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, SB_FREEZE_COMPLETE);
	const u64 seq = ktest_log::seq_now();
	thaw_all_supers();
	KTEST_EXPECT_EQ(t, sb->s_writers.frozen, SB_UNFROZEN);
	KTEST_EXPECT_EQ(t, bdev->bd_fsfreeze_count, 0);
	static char text[2048], dict[64];
	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	int thaws = 0;
	for (const char *p = text; (p = strstr(p, "Emergency Thaw on ")); p++)
		thaws++;
	KTEST_EXPECT_EQ(t, thaws, 3);
	KTEST_EXPECT_EQ(t, thaw_bdev(bdev, sb), -EINVAL);
	/* Writers pass again, and the mount holds the only active reference. */
	KTEST_EXPECT_EQ(t, sb_start_write_trylock(sb), 1);
	sb_end_write(sb);
	KTEST_EXPECT_EQ(t, atomic_read(&sb->s_active), 1);
	kern_unmount(mnt);
	bdput(bdev);
}

/* Writes of the held disk wait here until released: by the waiting sync_fs pass, or after 5 s at the latest. */
struct HeldWrites {
	spinlock_t lock;
	struct bio_list bios;
	struct request_queue *q;
	struct delayed_work timeout;
	bool seen_at_wait;	/* a write was still held when the waiting pass began */
} held;

void release_held_writes()
{
	struct bio_list bios;

	spin_lock_irq(&held.lock);
	bios = held.bios;
	bio_list_init(&held.bios);
	spin_unlock_irq(&held.lock);
	while (struct bio *bio = bio_list_pop(&bios))
		ktest_swap::ram_make_request(held.q, bio);
}

void held_timeout(struct work_struct *) { release_held_writes(); }

blk_qc_t hold_writes(struct request_queue *q, struct bio *bio)
{
	if (bio_op(bio) != REQ_OP_WRITE || !bio->bi_iter.bi_size)
		return ktest_swap::ram_make_request(q, bio);
	spin_lock_irq(&held.lock);
	bio_list_add(&held.bios, bio);
	spin_unlock_irq(&held.lock);
	schedule_delayed_work(&held.timeout, 5 * HZ);
	return BLK_QC_T_NONE;
}

void release_at_wait()
{
	spin_lock_irq(&held.lock);
	held.seen_at_wait = !bio_list_empty(&held.bios);
	spin_unlock_irq(&held.lock);
	release_held_writes();
}

/*
 * Syncing a file system on a device: the pass without waiting only starts
 * the device cache's writes, and the waiting pass begins while they are in
 * flight (and waits for them).
 */
void sync_filesystem_passes(struct ktest *t)
{
	Disk disk(16, false, 11);
	KTEST_ASSERT(t, disk.ok());
	struct vfsmount *mnt = vfs_kern_mount(&bare_bdev_fs, MS_KERNMOUNT, disk.path(), nullptr);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct file *f = filp_open(disk.path(), O_RDWR | O_LARGEFILE, 0);
	KTEST_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		spin_lock_init(&held.lock);
		bio_list_init(&held.bios);
		INIT_DELAYED_WORK(&held.timeout, held_timeout);
		held.q = disk.disk()->queue;
		held.seen_at_wait = false;
		held.q->make_request_fn = hold_writes;
		KTEST_EXPECT_EQ(t, kernel_write(f, "held", 4, 3 * PAGE_SIZE), 4L);
		bare_on_wait = release_at_wait;
		struct super_block *sb = mnt->mnt_sb;
		down_read(&sb->s_umount);
		KTEST_EXPECT_EQ(t, sync_filesystem(sb), 0);
		up_read(&sb->s_umount);
		bare_on_wait = nullptr;
		held.q->make_request_fn = ktest_swap::ram_make_request;
		cancel_delayed_work_sync(&held.timeout);
		release_held_writes();
		KTEST_EXPECT(t, held.seen_at_wait);
		KTEST_EXPECT(t, !memcmp(disk.data() + 3 * PAGE_SIZE, "held", 4));
		filp_close(f, nullptr);
	}
	kern_unmount(mnt);
}

/*
 * One disk through two nodes, the one devtmpfs made and one made with mknod
 * on the root file system: each node inode links the device and takes its
 * cache as its mapping, so each sees what the other read or wrote there; a
 * node inode that goes drops its reference and leaves the cache alone, and
 * a link to a device inode that left the hash is not used again.
 */
void nodes_share_the_device_cache(struct ktest *t)
{
#define DT_TOP "/ktest_bdev_dt"
	Disk disk(8, false, 9);
	KTEST_ASSERT(t, disk.ok());
	for (size_t i = 0; i < 8 * PAGE_SIZE; i++)
		disk.data()[i] = pattern_byte(i);
	{
		ktest_user::KernelAccess ka;
		(void)do_mkdirat(AT_FDCWD, DT_TOP, 0755);
		KTEST_ASSERT(t, sys_mount((char *)"devtmpfs", (char *)DT_TOP, (char *)"devtmpfs", 0, nullptr) == 0);
	}
	struct file *a = filp_open(disk.path(), O_RDWR | O_LARGEFILE, 0);
	struct file *b = filp_open(DT_TOP "/ktswap9", O_RDWR | O_LARGEFILE, 0);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	struct inode *ia = file_inode(a), *ib = file_inode(b);
	struct block_device *bdev = I_BDEV(a->f_mapping->host);
	struct address_space *cache = bdev->bd_inode->i_mapping;
	KTEST_EXPECT(t, ia != ib);
	KTEST_EXPECT_EQ(t, bdev->bd_dev, disk.dev());
	KTEST_EXPECT(t, ia->i_bdev == bdev && ib->i_bdev == bdev);
	KTEST_EXPECT(t, ia->i_mapping == cache && ib->i_mapping == cache);
	KTEST_EXPECT(t, a->f_mapping == cache && b->f_mapping == cache);

	/* Read through one node, changed on the disk behind the cache: the other reads the cached page. */
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, buf != nullptr);
	KTEST_EXPECT_EQ(t, kernel_read(a, PAGE_SIZE, buf, PAGE_SIZE), (int)PAGE_SIZE);
	memset(disk.data() + PAGE_SIZE, 'X', PAGE_SIZE);
	memset(buf, 0, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, kernel_read(b, PAGE_SIZE, buf, PAGE_SIZE), (int)PAGE_SIZE);
	KTEST_EXPECT(t, buf[0] == pattern_byte(PAGE_SIZE) && buf[PAGE_SIZE - 1] == pattern_byte(2 * PAGE_SIZE - 1));

	/* Written through the other, read back through the first. */
	KTEST_EXPECT_EQ(t, kernel_write(b, "shared", 6, 2 * PAGE_SIZE + 5), 6L);
	KTEST_EXPECT_EQ(t, kernel_read(a, 2 * PAGE_SIZE + 5, buf, 6), 6);
	KTEST_EXPECT(t, !memcmp(buf, "shared", 6));
	KTEST_EXPECT_EQ(t, ia->i_data.nrpages, 0UL);
	KTEST_EXPECT_EQ(t, ib->i_data.nrpages, 0UL);

	/* The mknod node goes while the other is open: one reference less, the cache as it was. */
	filp_close(a, nullptr);
	flush_delayed_fput();
	const int refs = atomic_read(&bdev->bd_inode->i_count);
	unsigned long pages = cache->nrpages;
	{
		ktest_user::KernelAccess ka;
		KTEST_EXPECT_EQ(t, do_unlinkat(AT_FDCWD, disk.path()), 0);
	}
	KTEST_EXPECT_EQ(t, atomic_read(&bdev->bd_inode->i_count), refs - 1);
	KTEST_EXPECT_EQ(t, cache->nrpages, pages);
	memset(buf, 0, PAGE_SIZE);
	KTEST_EXPECT_EQ(t, kernel_read(b, 2 * PAGE_SIZE + 5, buf, 6), 6);
	KTEST_EXPECT(t, !memcmp(buf, "shared", 6));
	kfree(buf);

	/* The link is made again by the next open of a node. */
	{
		ktest_user::KernelAccess ka;
		KTEST_EXPECT_EQ(t, do_mknodat(AT_FDCWD, disk.path(), S_IFBLK | 0600, MAJOR(disk.dev()) << 8), 0);
	}
	a = filp_open(disk.path(), O_RDONLY | O_LARGEFILE, 0);
	KTEST_EXPECT(t, !IS_ERR(a));
	if (!IS_ERR(a)) {
		KTEST_EXPECT(t, file_inode(a)->i_bdev == bdev && file_inode(a)->i_mapping == cache);
		KTEST_EXPECT_EQ(t, atomic_read(&bdev->bd_inode->i_count), refs + 1);
		filp_close(a, nullptr);
	}
	filp_close(b, nullptr);
	flush_delayed_fput();

	/* A device inode that left the hash (its disk deleted) is not kept: the next open looks it up again. */
	bdev_unhash_inode(disk.dev());
	a = filp_open(disk.path(), O_RDONLY | O_LARGEFILE, 0);
	KTEST_EXPECT(t, !IS_ERR(a));
	if (!IS_ERR(a)) {
		struct block_device *now = file_inode(a)->i_bdev;
		KTEST_EXPECT(t, now && !inode_unhashed(now->bd_inode));
		KTEST_EXPECT(t, now == I_BDEV(a->f_mapping->host) && file_inode(a)->i_mapping == a->f_mapping);
		filp_close(a, nullptr);
		flush_delayed_fput();
	}
	{
		ktest_user::KernelAccess ka;
		KTEST_EXPECT_EQ(t, sys_umount((char *)DT_TOP, 0), 0);
		(void)do_rmdir(AT_FDCWD, DT_TOP);
	}
#undef DT_TOP
}

/*
 * Writers of one device do not take its inode lock: a write completes while
 * another task holds it. (A writer that slept for a request tag under the
 * lock kept every other writer, and the requests on their plugs, away from
 * the device.)
 */
struct lock_free_writer {
	struct file *file;
	ssize_t ret;
	struct completion done;
};

int lock_free_write_fn(void *arg)
{
	auto *w = static_cast<lock_free_writer *>(arg);
	w->ret = kernel_write(w->file, "free", 4, PAGE_SIZE + 3);
	complete(&w->done);
	return 0;
}

void write_without_inode_lock(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct inode *inode = d.mapping()->host;
	lock_free_writer w{ d.file(), -1, {} };
	init_completion(&w.done);
	inode_lock(inode);
	struct task_struct *tsk = kthread_run(lock_free_write_fn, &w, "bdev_writer");
	const bool started = !IS_ERR(tsk);
	const bool finished = started && wait_for_completion_timeout(&w.done, 5 * HZ) > 0;
	inode_unlock(inode);
	KTEST_ASSERT(t, started);
	KTEST_EXPECT(t, finished);
	if (!finished)
		wait_for_completion(&w.done);
	KTEST_EXPECT_EQ(t, w.ret, 4L);
	char buf[4] = {};
	KTEST_EXPECT_EQ(t, kernel_read(d.file(), PAGE_SIZE + 3, buf, 4), 4);
	KTEST_EXPECT(t, memcmp(buf, "free", 4) == 0);
}

/* The RAM disk's requests, with an empty cache flush answered by flush_answer. */
int flush_answer;
int flushes_seen;
blk_qc_t answer_flushes(struct request_queue *q, struct bio *bio)
{
	if (!(bio->bi_opf & REQ_PREFLUSH) || bio_sectors(bio))
		return ktest_swap::ram_make_request(q, bio);
	flushes_seen++;
	bio->bi_error = flush_answer;
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

/*
 * A device node's reads, writes, seeks and syncs at its edges: a read is
 * cut at the end and finds nothing there; a write there has no space and
 * one running past it is cut; a read-only device takes no write at all;
 * seeks stay within the device; fsync sends a flush and reports its error,
 * but not a device's missing flush support.
 */
void device_file_edges(struct ktest *t)
{
	Dev d(8);
	KTEST_ASSERT(t, d.ok());
	const loff_t size = (loff_t)d.size();
	char buf[64], wbuf[64];

	struct {
		const char *what;
		bool write;
		loff_t pos;
		size_t len;
		long want;
	} io[] = {
		{"read inside", false, 100, 64, 64},
		{"read across the end", false, size - 10, 64, 10},
		{"read at the end", false, size, 64, 0},
		{"read past the end", false, size + 4096, 64, 0},
		{"empty write", true, size, 0, 0},
		{"write across the end", true, size - 10, 64, 10},
		{"write at the end", true, size, 64, -ENOSPC},
		{"write past the end", true, size + 4096, 64, -ENOSPC},
	};
	memset(wbuf, 'w', sizeof(wbuf));
	for (auto &c : io) {
		long got = c.write ? (long)kernel_write(d.file(), wbuf, c.len, c.pos)
				   : (long)kernel_read(d.file(), c.pos, buf, (unsigned long)c.len);
		KTEST_CASE_EQ(t, c.what, got, c.want);
	}
	KTEST_EXPECT_EQ(t, vfs_fsync(d.file(), 0), 0);
	static const char ws[10] = {'w', 'w', 'w', 'w', 'w', 'w', 'w', 'w', 'w', 'w'};
	KTEST_EXPECT(t, d.disk_is(0, d.size(), d.size() - 10, ws, 10));

	set_device_ro(d.bdev(), 1);
	KTEST_EXPECT_EQ(t, (long)kernel_write(d.file(), wbuf, 8, 0), (long)-EPERM);
	KTEST_EXPECT_EQ(t, (long)kernel_write(d.file(), wbuf, 0, 0), (long)-EPERM);
	set_device_ro(d.bdev(), 0);
	KTEST_EXPECT(t, d.disk_is(0, 4096));

	struct {
		const char *what;
		loff_t offset;
		int whence;
		loff_t want;
	} seeks[] = {
		{"set inside", 4096, SEEK_SET, 4096},
		{"current forward", 100, SEEK_CUR, 4196},
		{"current past the end", size, SEEK_CUR, -EINVAL},
		{"set at the end", size, SEEK_SET, size},
		{"set past the end", size + 1, SEEK_SET, -EINVAL},
		{"end", 0, SEEK_END, size},
		{"before the end", -512, SEEK_END, size - 512},
		{"past the end from the end", 1, SEEK_END, -EINVAL},
		{"before the start", -size - 1, SEEK_END, -EINVAL},
		{"data", 0, SEEK_DATA, -EINVAL},
		{"hole", 0, SEEK_HOLE, -EINVAL},
	};
	for (auto &c : seeks)
		KTEST_CASE_EQ(t, c.what, vfs_llseek(d.file(), c.offset, c.whence), c.want);
	KTEST_EXPECT_EQ(t, d.file()->f_pos, size - 512);

	/* With a volatile cache the flush reaches the device. */
	struct request_queue *q = d.disk().disk()->queue;
	blk_queue_write_cache(q, true, false);
	q->make_request_fn = answer_flushes;
	struct {
		const char *what;
		int answer, want;
	} flushes[] = {
		{"flush done", 0, 0},
		{"flush failed", -EIO, -EIO},
		{"flush not supported", -EOPNOTSUPP, 0},
	};
	for (auto &c : flushes) {
		flush_answer = c.answer;
		flushes_seen = 0;
		KTEST_CASE_EQ(t, c.what, vfs_fsync(d.file(), 0), c.want);
		KTEST_CASE_EQ(t, c.what, flushes_seen, 1);
	}
	q->make_request_fn = ktest_swap::ram_make_request;
	blk_queue_write_cache(q, false, false);
}

/* Extents of one page each onto the device, whose begin or end fails when told to. */
struct {
	int begins, ends, begin_error, end_error;
	ssize_t end_written;
	loff_t last_length;
} page_extents;

int page_iomap_begin(struct inode *inode, loff_t pos, loff_t length, unsigned flags, struct iomap *iomap)
{
	page_extents.begins++;
	page_extents.last_length = length;
	if (page_extents.begin_error)
		return page_extents.begin_error;
	iomap->offset = pos & ~(loff_t)(PAGE_SIZE - 1);
	iomap->length = PAGE_SIZE;
	iomap->bdev = I_BDEV(inode);
	iomap->blkno = (sector_t)(iomap->offset >> 9);
	iomap->type = IOMAP_MAPPED;
	return 0;
}

int page_iomap_end(struct inode *inode, loff_t pos, loff_t length, ssize_t written, unsigned flags,
		   struct iomap *iomap)
{
	page_extents.ends++;
	page_extents.end_written += written;
	return page_extents.end_error;
}

constinit const struct iomap_ops page_iomap_ops = {.iomap_begin = page_iomap_begin, .iomap_end = page_iomap_end};

loff_t failing_actor(struct inode *, loff_t, loff_t, void *data, struct iomap *)
{
	return *(loff_t *)data;
}

/*
 * The extent calls around an operation: a failed begin ends it with its
 * error and no end call; an end call follows every begun extent with what
 * was done there, and its error counts only when nothing was done. A write
 * fault prepares the part of its page inside the file, and refuses a page
 * past the end of file or no longer in the file.
 */
void extent_calls_and_write_faults(struct ktest *t)
{
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct inode *inode = d.mapping()->host;

	struct {
		const char *what;
		int begin_error, end_error;
		loff_t actor;
		loff_t want;
		int ends;
		ssize_t written;
	} applies[] = {
		{"begin fails", -ENOSPC, 0, 100, -ENOSPC, 0, 0},
		{"done", 0, 0, 100, 100, 1, 100},
		{"done, end fails", 0, -EIO, 100, 100, 1, 100},
		{"actor fails", 0, 0, -EFAULT, -EFAULT, 1, 0},
		{"nothing done, end fails", 0, -EIO, 0, -EIO, 1, 0},
	};
	for (auto &c : applies) {
		page_extents = {};
		page_extents.begin_error = c.begin_error;
		page_extents.end_error = c.end_error;
		loff_t actor = c.actor;
		KTEST_CASE_EQ(t, c.what, iomap_apply(inode, 100, 8192, IOMAP_WRITE, &page_iomap_ops, &actor, failing_actor),
			      c.want);
		KTEST_CASE_EQ(t, c.what, page_extents.ends, c.ends);
		KTEST_CASE_EQ(t, c.what, page_extents.end_written, c.written);
	}

	/* FIEMAP only counting: every extent is counted, none is stored. */
	page_extents = {};
	struct fiemap_extent_info count = {FIEMAP_FLAG_SYNC, 0, 0, nullptr};
	KTEST_EXPECT_EQ(t, iomap_fiemap(inode, &count, 0, 5 * PAGE_SIZE - 1, &page_iomap_ops), 0);
	KTEST_EXPECT_EQ(t, count.fi_extents_mapped, 5U);
	KTEST_EXPECT_EQ(t, page_extents.begins, 5);

	/* Write faults on the device's cache pages, the file being the device's inode. */
	struct file fake = {};
	fake.f_inode = inode;
	fake.f_mapping = d.mapping();
	struct vm_area_struct vma = {};
	vma.vm_file = &fake;
	const loff_t size = READ_ONCE(inode->i_size);
	struct {
		const char *what;
		pgoff_t index;
		loff_t size;
		int want;
		loff_t length;	/* the extent asked for, 0: no call */
	} faults[] = {
		{"inside", 3, size, 0, PAGE_SIZE},
		{"the last page, in part", 7, 7 * PAGE_SIZE + 100, 0, 100},
		{"at the end of file", 7, 7 * PAGE_SIZE, 0, 0},
		{"past the end of file", 8, 7 * PAGE_SIZE, -EFAULT, 0},
	};
	for (auto &c : faults) {
		/* Read in, as the fault that mapped it did. */
		struct page *page = read_mapping_page(d.mapping(), c.index, nullptr);
		KTEST_ASSERT(t, !IS_ERR(page));
		WRITE_ONCE(inode->i_size, c.size);
		page_extents = {};
		struct vm_fault vmf = {};
		vmf.page = page;
		vmf.pgoff = c.index;
		vmf.flags = FAULT_FLAG_WRITE;
		int ret = iomap_page_mkwrite(&vma, &vmf, &page_iomap_ops);
		WRITE_ONCE(inode->i_size, size);
		KTEST_CASE_EQ(t, c.what, ret, c.want);
		KTEST_CASE_EQ(t, c.what, (bool)PageLocked(page), c.want == 0);
		KTEST_CASE_EQ(t, c.what, (bool)PageDirty(page), c.want == 0);
		KTEST_CASE_EQ(t, c.what, page_extents.begins, c.length ? 1 : 0);
		KTEST_CASE_EQ(t, c.what, page_extents.last_length, c.length);
		if (PageLocked(page))
			unlock_page(page);
		put_page(page);
	}
	/* A page truncated away before the fault locked it. */
	struct page *gone = read_mapping_page(d.mapping(), 2, nullptr);
	KTEST_ASSERT(t, !IS_ERR(gone));
	truncate_inode_pages_range(d.mapping(), 2 * PAGE_SIZE, 3 * PAGE_SIZE - 1);
	struct vm_fault vmf = {};
	vmf.page = gone;
	vmf.pgoff = 2;
	vmf.flags = FAULT_FLAG_WRITE;
	page_extents = {};
	KTEST_EXPECT_EQ(t, iomap_page_mkwrite(&vma, &vmf, &page_iomap_ops), -EFAULT);
	KTEST_EXPECT(t, !PageLocked(gone));
	KTEST_EXPECT_EQ(t, page_extents.begins, 0);
	put_page(gone);
	KTEST_EXPECT_EQ(t, vfs_fsync(d.file(), 0), 0);
	KTEST_EXPECT(t, d.disk_is(0, d.size()));
}

/* A hole whose start and length are set by the case: a file system's answer that may not hold the position. */
struct {
	loff_t offset;
	u64 length;
	int actors;
} set_extent;

int set_iomap_begin(struct inode *, loff_t, loff_t, unsigned, struct iomap *iomap)
{
	iomap->offset = set_extent.offset;
	iomap->length = set_extent.length;
	iomap->type = IOMAP_HOLE;
	iomap->blkno = IOMAP_NULL_BLOCK;
	return 0;
}

constinit const struct iomap_ops set_iomap_ops = {.iomap_begin = set_iomap_begin, .iomap_end = nullptr};

loff_t counting_actor(struct inode *, loff_t, loff_t length, void *, struct iomap *)
{
	set_extent.actors++;
	return length > 0 ? length : 0;
}

/*
 * An extent that ends at or before the position asked for leaves the actor
 * nothing (a write retried the empty piece for ever, zeroing stopped as if
 * done, a write fault returned success with its page unlocked): it is
 * refused with a warning, as one that starts beyond it is.
 */
void extent_short_of_the_position(struct ktest *t)
{
	if (!ktest_named("bdev_buffer_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct inode *inode = d.mapping()->host;
	struct {
		const char *what;
		loff_t offset;
		u64 length;
		loff_t want;
	} const cases[] = {
		{"holds the position", 0, PAGE_SIZE, PAGE_SIZE - 100},
		{"ends at the position", 0, 100, -EIO},
		{"ends before the position", 0, 50, -EIO},
		{"empty at the position", 100, 0, -EIO},
		{"starts beyond the position", 200, PAGE_SIZE, -EIO},
	};
	for (const auto &c : cases) {
		set_extent = {c.offset, c.length, 0};
		u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.what, iomap_apply(inode, 100, PAGE_SIZE, IOMAP_ZERO, &set_iomap_ops, nullptr, counting_actor),
			      c.want);
		KTEST_CASE_EQ(t, c.what, set_extent.actors, c.want > 0 ? 1 : 0);
		KTEST_CASE_EQ(t, c.what, logged_since(seq, "WARNING:"), c.want < 0);
		/* Zeroing over such an answer fails; it reported the range zeroed. */
		set_extent = {c.offset, c.length, 0};
		if (c.want < 0)
			KTEST_CASE_EQ(t, c.what, iomap_zero_range(inode, 100, 1000, nullptr, &set_iomap_ops), -EIO);
	}
}

/* The RAM disk's direct access, or a set answer when there is one; the absolute sector asked for is kept. */
struct {
	bool set;
	long answer;
	sector_t sector;
} dax_driver;

long answering_direct_access(struct block_device *bdev, sector_t sector, void **addr, pfn_t *pfn, long size)
{
	dax_driver.sector = sector;
	if (dax_driver.set)
		return dax_driver.answer;
	return ram_direct_access(bdev, sector, addr, pfn, size);
}

constinit const struct block_device_operations answering_dax_fops = {.direct_access = answering_direct_access};

/*
 * Direct access to a partition: its sectors are counted from the
 * partition's start and checked against its end, the page alignment is
 * that of the device's sector; what the driver answers is checked too.
 */
void direct_access_of_a_partition(struct ktest *t)
{
	Disk disk(16, false, 7, false, &answering_dax_fops);
	KTEST_ASSERT(t, disk.ok());
	disk.disk()->flags |= GENHD_FL_EXT_DEVT;
	disk.disk()->queue->queue_flags |= 1UL << QUEUE_FLAG_DAX;
	KTEST_ASSERT(t, !IS_ERR(add_partition(disk.disk(), 1, 8, 64, 0, nullptr)));
	KTEST_ASSERT(t, !IS_ERR(add_partition(disk.disk(), 2, 75, 40, 0, nullptr)));
	struct block_device *p1 = bdget_disk(disk.disk(), 1), *p2 = bdget_disk(disk.disk(), 2);
	KTEST_ASSERT(t, p1 && p2);
	bdgrab(p1);
	bdgrab(p2);
	const bool open1 = blkdev_get(p1, FMODE_READ, nullptr) == 0;
	const bool open2 = blkdev_get(p2, FMODE_READ, nullptr) == 0;
	KTEST_EXPECT(t, open1 && open2);
	if (open1 && open2) {
		struct {
			const char *what;
			struct block_device *bdev;
			bool set;
			long answer;
			sector_t sector;
			long size, want;
			sector_t asked;	/* the sector the driver was asked for, 0: not asked */
		} cases[] = {
			{"the partition's first page", p1, false, 0, 0, PAGE_SIZE, PAGE_SIZE, 8},
			{"its last page", p1, false, 0, 56, PAGE_SIZE, PAGE_SIZE, 64},
			{"past its end", p1, false, 0, 60, PAGE_SIZE, -ERANGE, 0},
			{"a sector past its end", p1, false, 0, 56, PAGE_SIZE + 1, -ERANGE, 0},
			{"a negative size", p1, false, 0, 0, -EIO, -EIO, 0},
			{"an unaligned partition's start", p2, false, 0, 0, PAGE_SIZE, -EINVAL, 0},
			{"a page of an unaligned partition", p2, false, 0, 5, PAGE_SIZE, PAGE_SIZE, 80},
			{"the driver fails", p1, true, -EIO, 0, PAGE_SIZE, -EIO, 8},
			{"the driver maps nothing", p1, true, 0, 0, PAGE_SIZE, -ERANGE, 8},
			{"the driver maps part of a page", p1, true, 1000, 0, PAGE_SIZE, -ENXIO, 8},
			{"the driver maps more than asked", p1, true, 4 * PAGE_SIZE, 0, PAGE_SIZE, PAGE_SIZE, 8},
			{"the driver maps less than asked", p1, true, PAGE_SIZE, 0, 2 * PAGE_SIZE, PAGE_SIZE, 8},
		};
		for (auto &c : cases) {
			dax_driver = {c.set, c.answer, 0};
			struct blk_dax_ctl ctl = {};
			ctl.sector = c.sector;
			ctl.size = c.size;
			KTEST_CASE_EQ(t, c.what, bdev_direct_access(c.bdev, &ctl), c.want);
			KTEST_CASE_EQ(t, c.what, dax_driver.sector, c.asked);
			if (!c.set && c.want > 0)
				KTEST_CASE_EQ(t, c.what, ctl.addr == disk.data() + (c.asked << 9), true);
		}
		dax_driver = {};
		KTEST_EXPECT(t, bdev_dax_capable(p1));
		KTEST_EXPECT(t, !bdev_dax_capable(p2));
	}
	if (open2)
		blkdev_put(p2, FMODE_READ);
	if (open1)
		blkdev_put(p1, FMODE_READ);
	bdput(p2);
	bdput(p1);
}

/*
 * A bio moved on past its end stops at its end (with a warning), and so does
 * its protection data: 8 bytes a sector here, in one vector of 64 bytes for
 * its 8 sectors, whose position must not run past that vector.
 */
void advance_past_the_end_stops_the_protection_data(struct ktest *t)
{
	if (!ktest_named("bdev_buffer_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	Dev d(16);
	KTEST_ASSERT(t, d.ok());
	struct gendisk *disk = d.disk().disk();
	struct blk_integrity tmpl = {};
	tmpl.tuple_size = 8;
	tmpl.interval_exp = 9;
	blk_integrity_register(disk, &tmpl);
	struct page *data = alloc_page(GFP_KERNEL), *prot = alloc_page(GFP_KERNEL);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	bool built = data && prot && bio;
	if (built) {
		bio->bi_bdev = d.bdev();
		built = bio_add_page(bio, data, PAGE_SIZE, 0) == (int)PAGE_SIZE;
	}
	struct bio_integrity_payload *bip = built ? bio_integrity_alloc(bio, GFP_KERNEL, 2) : nullptr;
	if (built && !IS_ERR(bip) && bio_integrity_add_page(bio, prot, 64, 0) == 64) {
		bip->bip_iter.bi_size = 64;
		bio_advance(bio, 2 * PAGE_SIZE);
		KTEST_EXPECT_EQ(t, bio->bi_iter.bi_size, 0U);
		KTEST_EXPECT_EQ(t, bio->bi_iter.bi_sector, (sector_t)8);
		KTEST_EXPECT_EQ(t, bip->bip_iter.bi_size, 0U);
		KTEST_EXPECT_EQ(t, bip->bip_iter.bi_idx, 1U);
		KTEST_EXPECT_EQ(t, bip->bip_iter.bi_bvec_done, 0U);
	} else {
		KTEST_EXPECT(t, false);
	}
	if (bio)
		bio_put(bio);
	if (data)
		__free_page(data);
	if (prot)
		__free_page(prot);
	blk_integrity_unregister(disk);
}

/*
 * Migration of a device page moves its buffers with it, and every buffer is
 * locked across the copy: a holder of a buffer lock writing through b_data
 * keeps a synchronous migration waiting, and its bytes are in the page the
 * device cache holds afterwards. An asynchronous migration meeting a locked
 * buffer, and any migration meeting a buffer someone holds a reference on,
 * leaves the page and its buffers where they are.
 */
struct page *device_page_target(struct page *, unsigned long, int **)
{
	return alloc_page(GFP_HIGHUSER_MOVABLE);
}

struct buffer_migration {
	struct list_head pages;
	enum migrate_mode mode;
	int left;
	struct completion done;
};

int buffer_migration_fn(void *arg)
{
	auto *m = static_cast<buffer_migration *>(arg);
	m->left = migrate_pages(&m->pages, device_page_target, nullptr, 0, m->mode, MR_COMPACTION);
	putback_movable_pages(&m->pages);
	complete(&m->done);
	return 0;
}

/* As a caller of migrate_pages does: off the LRU list, counted as isolated. */
bool isolate_for_migration(buffer_migration *m, struct page *page, enum migrate_mode mode)
{
	INIT_LIST_HEAD(&m->pages);
	m->mode = mode;
	m->left = -1;
	init_completion(&m->done);
	if (isolate_lru_page(page))
		return false;
	list_add_tail(&page->lru, &m->pages);
	mod_node_page_state(page_pgdat(page), (enum node_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)), 1);
	return true;
}

struct page *device_cache_page(struct address_space *mapping)
{
	rcu_read_lock();
	struct page *page = (struct page *)radix_tree_lookup(&mapping->page_tree, 0);
	rcu_read_unlock();
	return page;
}

enum class Hold { nothing, lock, reference };

void migration_locks_the_buffers(struct ktest *t)
{
	static const struct {
		const char *name;
		enum migrate_mode mode;
		Hold hold;
		bool moves;
	} cases[] = {
		{ "async, free", MIGRATE_ASYNC, Hold::nothing, true },
		{ "async, locked", MIGRATE_ASYNC, Hold::lock, false },
		{ "sync light, locked", MIGRATE_SYNC_LIGHT, Hold::lock, true },
		{ "sync, locked", MIGRATE_SYNC, Hold::lock, true },
		{ "async, referenced", MIGRATE_ASYNC, Hold::reference, false },
		{ "sync, referenced", MIGRATE_SYNC, Hold::reference, false },
	};
	static const char written[] = "written under the buffer lock";
	constexpr size_t at = 2 * 1024 + 100; /* in block 2, the page's third buffer */

	for (const auto &c : cases) {
		printk(KERN_INFO "bdev_buffer: migration, %s\n", c.name);
		Dev d(4);
		KTEST_ASSERT(t, d.ok());
		struct buffer_head *bh = __bread_gfp(d.bdev(), 2, 1024, GFP_KERNEL);
		KTEST_ASSERT(t, bh != nullptr);
		struct page *old = bh->b_page;
		invalidate_bh_lrus();
		if (c.hold == Hold::lock)
			lock_buffer(bh);
		if (c.hold != Hold::reference)
			brelse(bh); /* the page keeps its buffers */
		lru_add_drain_all();
		const int count = page_count(old);

		buffer_migration m;
		KTEST_ASSERT(t, isolate_for_migration(&m, old, c.mode));

		if (c.moves && c.hold == Hold::lock) {
			struct task_struct *tsk = kthread_run(buffer_migration_fn, &m, "bdev_migrate");
			KTEST_ASSERT(t, !IS_ERR(tsk));
			/* The device cache holds the new page; its copy waits for the lock. */
			bool switched = false;
			for (int i = 0; i < 10 * HZ && !completion_done(&m.done); i++) {
				if (device_cache_page(d.mapping()) != old) {
					switched = true;
					break;
				}
				schedule_timeout_uninterruptible(1);
			}
			KTEST_EXPECT(t, switched);
			KTEST_EXPECT(t, !completion_done(&m.done));
			KTEST_EXPECT(t, bh->b_page == old);
			memcpy(bh->b_data + (at - 2048), written, sizeof(written));
			unlock_buffer(bh);
			wait_for_completion(&m.done);
		} else {
			buffer_migration_fn(&m);
			if (c.hold == Hold::lock)
				unlock_buffer(bh);
		}

		struct page *now = find_get_page(d.mapping(), 0);
		KTEST_ASSERT(t, now != nullptr);
		if (c.moves) {
			KTEST_CASE_EQ(t, c.name, m.left, 0);
			KTEST_EXPECT(t, now != old);
			KTEST_EXPECT(t, page_has_buffers(now) && page_buffers(now) == bh->b_this_page->b_this_page);
			KTEST_EXPECT(t, bh->b_page == now);
			KTEST_EXPECT(t, bh->b_data == (char *)page_address(now) + 2048);
		} else {
			KTEST_CASE_EQ(t, c.name, m.left, 1);
			KTEST_EXPECT(t, now == old);
			KTEST_EXPECT(t, page_has_buffers(old) && bh->b_page == old);
			lru_add_drain_all();
			/* The refused move gave back the count it froze; ours from the lookup aside. */
			KTEST_EXPECT_EQ(t, page_count(old), count + 1);
		}
		/* Every byte of the block read: the device's, and ours where we wrote them. */
		const char *p = (const char *)page_address(now);
		const bool wrote = c.moves && c.hold == Hold::lock;
		bool same = true;
		for (size_t i = 2048; i < 3072; i++) {
			const char want = (wrote && i >= at && i < at + sizeof(written)) ? written[i - at] : pattern_byte(i);
			if (p[i] != want)
				same = false;
		}
		KTEST_EXPECT(t, same);
		put_page(now);
		if (c.hold == Hold::reference)
			brelse(bh);
	}
}

/*
 * A lookup of a buffer while its page moves, held here between the check of
 * the page's buffers and the switch of the cache slot (the test holds the
 * mapping's tree lock the switch needs): the lookup's holder writes through
 * b_data after the migration ended, and the bytes must be in the page the
 * device cache holds.
 */
void lookup_while_the_page_moves(struct ktest *t)
{
#if VARNO_SLEEPING_SPINLOCKS
	static const char written[] = "written through a lookup";
	Dev d(4);
	KTEST_ASSERT(t, d.ok());
	struct buffer_head *bh = __bread_gfp(d.bdev(), 2, 1024, GFP_KERNEL);
	KTEST_ASSERT(t, bh != nullptr);
	struct page *old = bh->b_page;
	brelse(bh);
	invalidate_bh_lrus();
	lru_add_drain_all();
	buffer_migration m;
	KTEST_ASSERT(t, isolate_for_migration(&m, old, MIGRATE_SYNC));

	struct address_space *mapping = d.mapping();
	spin_lock(&mapping->tree_lock);
	struct task_struct *tsk = kthread_run(buffer_migration_fn, &m, "bdev_migrate");
	bool waiting = false;
	for (int i = 0; !IS_ERR(tsk) && i < 10 * HZ && !completion_done(&m.done); i++) {
		if (rt_mutex_has_waiters(&mapping->tree_lock.lock)) {
			waiting = true;
			break;
		}
		schedule_timeout_uninterruptible(1);
	}
	struct buffer_head *got = __find_get_block(d.bdev(), 2, 1024);
	char *data = got ? got->b_data : nullptr;
	if (got)
		lock_buffer(got);
	spin_unlock(&mapping->tree_lock);
	KTEST_ASSERT(t, !IS_ERR(tsk));
	wait_for_completion(&m.done);
	KTEST_EXPECT(t, waiting);
	KTEST_ASSERT(t, got == bh);
	memcpy(data + 100, written, sizeof(written));
	unlock_buffer(got);

	struct page *now = find_get_page(mapping, 0);
	KTEST_ASSERT(t, now != nullptr);
	KTEST_EXPECT(t, !memcmp((char *)page_address(now) + 2048 + 100, written, sizeof(written)));
	/* The buffer it reached still points into that page. */
	KTEST_EXPECT(t, got->b_page == now);
	KTEST_EXPECT_EQ(t, m.left, 1);
	put_page(now);
	brelse(got);
#else
	KTEST_SKIP(t, "the tree lock does not sleep here");
#endif
}

/* An ioctl of the device node with its argument in kernel memory. */
long node_ioctl(struct file *f, unsigned int cmd, const void *arg)
{
	ktest_user::KernelAccess ka;
	return f->f_op->unlocked_ioctl(f, cmd, (unsigned long)arg);
}

/*
 * Zero-out and discard of a byte range: the cached pages of the range go
 * first, dirty ones included, so that the range reads back as zeros
 * through the cache too while the bytes beside it (a dirty write among
 * them) stay; a range ending at the device's end is taken, one past it or
 * wrapping around is refused and changes nothing.
 */
void range_ioctls_drop_the_cache(struct ktest *t)
{
	constexpr size_t P = PAGE_SIZE;
	struct {
		const char *what;
		unsigned int cmd;
		u64 start, len;		/* len 0: from start to the device's end */
		int want;
		bool discards = true;	/* the disk takes discards */
		unsigned int logical = 512;	/* its logical block size */
	} const cases[] = {
		{"zero-out inside a dirty page", BLKZEROOUT, P + 512, 1024, 0},
		{"zero-out over three pages", BLKZEROOUT, P + 3584, 2 * P + 1024, 0},
		{"zero-out to the end", BLKZEROOUT, 6 * P + 512, 0, 0},
		{"zero-out a sector past the end", BLKZEROOUT, 7 * P, P + 512, -EINVAL},
		{"zero-out wrapping around", BLKZEROOUT, ~0ULL - 511, 1024, -EINVAL},
		{"discard inside a dirty page", BLKDISCARD, P + 512, 1024, 0},
		{"discard to the end", BLKDISCARD, 6 * P + 512, 0, 0},
		{"discard wrapping around", BLKDISCARD, ~0ULL - 511, 1024, -EINVAL},
		{"discard on a disk without discards", BLKDISCARD, P + 512, 1024, -EOPNOTSUPP, false},
		{"secure discard on a disk without it", BLKSECDISCARD, P + 512, 1024, -EOPNOTSUPP},
		{"zero-out of part of a logical block", BLKZEROOUT, P + 512, 1024, -EINVAL, true, 4096},
		{"discard of part of a logical block", BLKDISCARD, P + 512, 1024, -EINVAL, true, 4096},
	};
	static const char dirty[] = "dirty bytes in the cache";
	char *buf = static_cast<char *>(kmalloc(8 * P, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	for (const auto &c : cases) {
		Disk disk(8, false, 7, c.discards);
		KTEST_ASSERT(t, disk.ok());
		blk_queue_logical_block_size(disk.disk()->queue, c.logical);
		for (size_t i = 0; i < 8 * P; i++)
			disk.data()[i] = pattern_byte(i);
		struct file *f = filp_open(disk.path(), O_RDWR | O_LARGEFILE, 0);
		KTEST_ASSERT(t, !IS_ERR(f));
		/* Every page cached, page 1 dirty around the ranges' start. */
		KTEST_CASE_EQ(t, c.what, kernel_read(f, 0, buf, 8 * P), (int)(8 * P));
		KTEST_CASE_EQ(t, c.what, kernel_write(f, dirty, sizeof(dirty), P + 400), (long)sizeof(dirty));
		const u64 len = c.len ? c.len : 8 * P - c.start;
		const u64 range[2] = {c.start, len};
		KTEST_CASE_EQ(t, c.what, node_ioctl(f, c.cmd, range), (long)c.want);
		KTEST_CASE_EQ(t, c.what, vfs_fsync(f, 0), 0);

		/* What the range and its surroundings hold, on the disk and through the cache. */
		for (int pass = 0; pass < 2; pass++) {
			const char *seen = disk.data();
			if (pass) {
				memset(buf, 0x11, 8 * P);
				KTEST_CASE_EQ(t, c.what, kernel_read(f, 0, buf, 8 * P), (int)(8 * P));
				seen = buf;
			}
			size_t wrong = 0;
			for (size_t i = 0; i < 8 * P; i++) {
				char want = pattern_byte(i);
				if (i >= P + 400 && i < P + 400 + sizeof(dirty))
					want = dirty[i - (P + 400)];
				if (!c.want && i >= c.start && i < c.start + len)
					want = 0;
				wrong += seen[i] != want;
			}
			KTEST_CASE_EQ(t, pass ? "the cache reads as the disk should" : "the disk", wrong, (size_t)0);
		}
		filp_close(f, nullptr);
		flush_delayed_fput();
	}
	kfree(buf);
}

/*
 * A soft block size is a power of two from 512 up to the page size; any
 * other leaves the device's as it was. Flushing the buffers writes the
 * dirty pages and drops the clean cache.
 */
void block_size_and_flush_ioctls(struct ktest *t)
{
	Dev d(8);
	KTEST_ASSERT(t, d.ok());
	const unsigned int before = block_size(d.bdev());
	struct {
		const char *what;
		int size;
		long want;
	} const sizes[] = {
		{"not a power of two", 3000, -EINVAL},
		{"above the page size", (int)PAGE_SIZE * 2, -EINVAL},
		{"below a sector", 256, -EINVAL},
		{"negative", -4096, -EINVAL},
		{"zero", 0, -EINVAL},
	};
	for (const auto &s : sizes) {
		KTEST_CASE_EQ(t, s.what, node_ioctl(d.file(), BLKBSZSET, &s.size), s.want);
		KTEST_CASE_EQ(t, s.what, block_size(d.bdev()), before);
	}
	const int two_k = 2048;
	KTEST_EXPECT_EQ(t, node_ioctl(d.file(), BLKBSZSET, &two_k), 0L);
	int got = 0;
	KTEST_EXPECT_EQ(t, node_ioctl(d.file(), BLKBSZGET, &got), 0L);
	KTEST_EXPECT_EQ(t, got, 2048);
	const int back = (int)before;
	KTEST_EXPECT_EQ(t, node_ioctl(d.file(), BLKBSZSET, &back), 0L);

	char buf[64];
	KTEST_EXPECT_EQ(t, kernel_read(d.file(), 5 * PAGE_SIZE, buf, sizeof(buf)), (int)sizeof(buf));
	KTEST_EXPECT_EQ(t, kernel_write(d.file(), "flushed", 7, 2 * PAGE_SIZE), 7L);
	KTEST_EXPECT_EQ(t, node_ioctl(d.file(), BLKFLSBUF, nullptr), 0L);
	KTEST_EXPECT(t, d.disk_is(0, d.size(), 2 * PAGE_SIZE, "flushed", 7));
	KTEST_EXPECT_EQ(t, d.mapping()->nrpages, 0UL);
}

/*
 * A disk removed while its device file is open and written. The writes
 * after the removal still dirty the cache (an inode clean by then warns as
 * it is dirtied: its device's flusher is gone), a sync of the file fails
 * and sync(2) returns, and the last close throws the pages away, so that
 * the device's writeback counters are back at zero and its lists empty
 * before the queue and its backing device go. May warn by design.
 */
void writer_outlives_its_removed_disk(struct ktest *t)
{
	constexpr unsigned int kPages = 8;
	static char data[kPages * PAGE_SIZE];
	static char text[PAGE_SIZE];
	const char *const path = "/ktgone0";
	int major = register_blkdev(0, "ktgone");
	KTEST_ASSERT(t, major > 0);
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
	struct gendisk *disk = q ? alloc_disk(1) : nullptr;
	struct file *f = nullptr;
	bool node = false;
	if (disk) {
		blk_queue_make_request(q, ktest_swap::ram_make_request);
		q->queuedata = data;
		disk->major = major;
		disk->first_minor = 0;
		disk->fops = &ktest_swap::ram_fops;
		disk->queue = q;
		strscpy(disk->disk_name, "ktgone0", DISK_NAME_LEN);
		set_capacity(disk, (sector_t)kPages * (PAGE_SIZE >> 9));
		add_disk(disk);
		ktest_user::KernelAccess ka;
		node = do_mknodat(AT_FDCWD, path, S_IFBLK | 0600, (u32)(major << 8)) == 0;
		if (node) {
			f = filp_open(path, O_RDWR | O_LARGEFILE, 0);
			if (IS_ERR(f))
				f = nullptr;
		}
	}
	KTEST_EXPECT(t, f != nullptr);
	if (f) {
		struct bdi_writeback *wb = &q->backing_dev_info->wb;
		memset(text, 'w', sizeof(text));
		for (unsigned int i = 0; i < kPages / 2; i++)
			KTEST_EXPECT_EQ(t, kernel_write(f, text, PAGE_SIZE, (loff_t)i * PAGE_SIZE), (ssize_t)PAGE_SIZE);
		del_gendisk(disk);
		blk_cleanup_queue(q);
		KTEST_EXPECT(t, !test_bit(WB_registered, &wb->state));
		/* Whatever these report, they return, and what they dirty is counted. */
		for (unsigned int i = 0; i < kPages; i++)
			KTEST_EXPECT_EQ(t, kernel_write(f, text, PAGE_SIZE, (loff_t)i * PAGE_SIZE), (ssize_t)PAGE_SIZE);
		KTEST_EXPECT(t, wb_stat_sum(wb, WB_RECLAIMABLE) > 0);
		balance_dirty_pages_ratelimited(f->f_mapping);
		/* The device is gone: the failure is reported once. */
		KTEST_EXPECT_EQ(t, vfs_fsync(f, 0), -EIO);
		KTEST_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
		KTEST_EXPECT_EQ(t, sys_sync(), 0);
		invalidate_bh_lrus();
		filp_close(f, nullptr);
		flush_delayed_fput();
		KTEST_EXPECT_EQ(t, wb_stat_sum(wb, WB_RECLAIMABLE), 0);
		KTEST_EXPECT_EQ(t, wb_stat_sum(wb, WB_WRITEBACK), 0);
		spin_lock(&wb->list_lock);
		KTEST_EXPECT(t, list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io) &&
				       list_empty(&wb->b_dirty_time));
		spin_unlock(&wb->list_lock);
	} else if (disk) {
		del_gendisk(disk);
		blk_cleanup_queue(q);
	} else if (q) {
		blk_cleanup_queue(q);
	}
	if (disk)
		put_disk(disk);
	if (node) {
		ktest_user::KernelAccess ka;
		(void)do_unlinkat(AT_FDCWD, path);
	}
	unregister_blkdev((unsigned int)major, "ktgone");
}

} // namespace

KTEST_SUITE(bdev_buffer, KTEST_CASE(bread_and_lookup_cache), KTEST_CASE(nodes_share_the_device_cache), KTEST_CASE(read_helpers_and_forget), KTEST_CASE(partial_write_keeps_block),
	    KTEST_CASE(truncate_and_bufferless_writes), KTEST_CASE(truncate_in_a_later_block),
	    KTEST_CASE(readahead_gathers_pages), KTEST_CASE(readahead_at_each_block_size),
	    KTEST_CASE(associated_buffers), KTEST_CASE(bio_cut_at_device_end),
	    KTEST_CASE(fallocate_on_device), KTEST_CASE(punch_hole_on_device), KTEST_CASE(capacity_change), KTEST_CASE(getblk_refuses_small_blocks), KTEST_CASE(lookup_meets_other_block_size), KTEST_CASE(lookup_and_bmap),
	    KTEST_CASE(extent_mapped_operations), KTEST_CASE(single_page_io), KTEST_CASE(direct_access_copies), KTEST_CASE(direct_access_faults), KTEST_CASE(holder_links),
	    KTEST_CASE(mount_refuses_a_frozen_device), KTEST_CASE(sync_keeps_write_errors), KTEST_CASE(sync_buffer_write_error_until_rewrite), KTEST_CASE(integrity_writeback_flags), KTEST_CASE(mpage_writeback_accounting), KTEST_CASE(close_checks_media), KTEST_CASE(last_close_cleans_device_inode), KTEST_CASE(last_close_waits_for_the_flusher), KTEST_CASE(open_restarts_on_dying_disk),
	    KTEST_CASE(sync_filesystem_passes), KTEST_CASE(write_without_inode_lock),
	    KTEST_CASE(lookup_gives_the_size_asked), KTEST_CASE(getblk_page_may_reclaim),
	    KTEST_CASE(lookup_cache_keeps_sixteen), KTEST_CASE(getblk_past_the_end),
	    KTEST_CASE(migration_locks_the_buffers), KTEST_CASE(lookup_while_the_page_moves),
	    KTEST_CASE(dirtying_under_the_page_lock),
	    KTEST_CASE(holder_links_outlive_the_disk), KTEST_CASE(holder_unlink_after_the_stacked_disk_went),
	    KTEST_CASE(forget_while_fsync_takes_the_buffer), KTEST_CASE(associated_buffer_write_error_reported_once),
	    KTEST_CASE(claim_waits_for_a_claim_in_progress),
	    KTEST_CASE(deleted_partition_leaves_the_lookup_cache),
	    KTEST_CASE(disk_memory_outlives_a_partition_release),
	    KTEST_CASE(write_full_page_without_space), KTEST_CASE(last_page_past_the_device_end),
	    KTEST_CASE(rewrite_after_background_write_error), KTEST_CASE(free_buffers_busy_or_failed),
	    KTEST_CASE(device_file_edges), KTEST_CASE(extent_calls_and_write_faults),
	    KTEST_CASE(direct_access_of_a_partition),
	    KTEST_CASE(bio_of_pages_cut_at_device_end), KTEST_CASE(readahead_past_the_device_end),
	    KTEST_CASE(emergency_thaw_undoes_every_freeze),
	    KTEST_CASE(block_writes_over_holes), KTEST_CASE(bufferless_write_beside_reads),
	    KTEST_CASE(page_read_with_one_failed_buffer),
	    KTEST_CASE(range_ioctls_drop_the_cache), KTEST_CASE(block_size_and_flush_ioctls),
	    KTEST_CASE(bufferless_new_block_before_the_write));
KTEST_SUITE(bdev_buffer_warn, KTEST_CASE(direct_write_of_new_blocks), KTEST_CASE(advance_past_the_end_stops_the_protection_data),
	    KTEST_CASE(writer_outlives_its_removed_disk), KTEST_CASE(extent_short_of_the_position));
