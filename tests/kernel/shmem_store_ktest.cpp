/*
 * shmem.store: the shmem page store on files of the internal tmpfs
 * instance (and one limited instance of its own for the block limit).
 *
 * Lookups in every mode (holes, fresh pages cleared or left to the writer,
 * preallocated pages, the end-of-file refusal and the largest index), a
 * partial write into a fresh page, the write and grow seals, the block
 * limit with nothing half-allocated, hole punches and truncation with
 * their partial pages zeroed, and pages moved to swap and back (on access
 * and by swapoff's call, copied to a lower zone where the mapping needs
 * one; a slot the device cannot read back stops swapoff) with their
 * counts: alloced = swapped + nrpages and i_blocks = 8 per page after
 * every step; reads of holes into user and kernel memory. The cases that
 * swap switch on an area on a RAM disk of their own; a written page stays
 * in the swap cache, so a swap-in here never reads (no major faults).
 */
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/mount.h>
#include <varno/pagemap.h>
#include <varno/percpu_counter.h>
#include <varno/shmem_fs.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include <varno/rw.h>
#include <varno/uio.h>
#include <varno/vmalloc.h>
#include <varno/completion.h>
#include <varno/jiffies.h>
#include <varno/kthread.h>
#include <varno/delay.h>
#include <varno/mm_space.h>
#include "ktest_pc_files.h"
#include "ktest_mm_leaks.h"
#include "ktest_threads.h"
#include "ktest_user_page.h"
#include "ktest_swapdev.h"

namespace {

constexpr unsigned long P = PAGE_SIZE;

/* A shmem file of the internal instance, released at the end of the scope. */
class ShmemFile {
public:
	ShmemFile(struct ktest *t, loff_t size)
	{
		struct file *f = shmem_file_setup("shmem.store", size, 0);
		if (IS_ERR(f))
			ktest_fail(t, __FILE__, __LINE__, "shmem_file_setup: %ld", PTR_ERR(f));
		else
			file_ = f;
	}
	~ShmemFile()
	{
		if (file_)
			fput(file_);
	}
	ShmemFile(const ShmemFile &) = delete;
	ShmemFile &operator=(const ShmemFile &) = delete;

	bool ok() const { return file_ != nullptr; }
	struct file *file() const { return file_; }
	struct inode *inode() const { return file_inode(file_); }
	struct address_space *mapping() const { return file_->f_mapping; }

private:
	struct file *file_ = nullptr;
};

unsigned char *bytes(struct page *page) { return static_cast<unsigned char *>(page_address(page)); }

/* Whether bytes [from, to) of page all hold val. */
bool all(struct page *page, unsigned from, unsigned to, unsigned char val)
{
	for (unsigned i = from; i < to; i++)
		if (bytes(page)[i] != val)
			return false;
	return true;
}

/* The per-inode counts agree: every accounted page is in memory or in swap, 8 blocks each. */
void expect_counts(struct ktest *t, struct inode *inode, unsigned long alloced, unsigned long swapped)
{
	struct shmem_inode_info *info = SHMEM_I(inode);

	spin_lock(&info->lock);
	shmem_recalc_inode(inode);
	unsigned long a = info->alloced, s = info->swapped;
	spin_unlock(&info->lock);
	KTEST_EXPECT_EQ(t, a, alloced);
	KTEST_EXPECT_EQ(t, s, swapped);
	KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, alloced - swapped);
	KTEST_EXPECT_EQ(t, inode->i_blocks, alloced * 8);
}

/* The page at index (SGP_CACHE) filled with val, then unlocked and released. */
int fill(struct inode *inode, pgoff_t index, unsigned char val)
{
	struct page *page;
	int err = shmem_getpage(inode, index, &page, SGP_CACHE);
	if (err)
		return err;
	memset(bytes(page), val, P);
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return 0;
}

/* Reclaim's call for the page at index, made clean first as reclaim does: writepage's result. */
int reclaim(struct inode *inode, pgoff_t index, bool *still_locked = nullptr)
{
	struct page *page = find_lock_page(inode->i_mapping, index);
	if (!page)
		return -ENOENT;
	ClearPageDirty(page);
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 1;
	wbc.for_reclaim = 1;
	int ret = shmem_writepage(page, &wbc);
	if (still_locked)
		*still_locked = PageLocked(page);
	if (ret == AOP_WRITEPAGE_ACTIVATE)
		unlock_page(page);
	put_page(page);
	return ret;
}

/* The swap entry in index's slot, or val 0 when the slot holds none. */
swp_entry_t slot_swap(struct address_space *mapping, pgoff_t index)
{
	struct page *entry = find_get_entry(mapping, index);
	if (!entry || !shmem_is_swap_slot(entry)) {
		if (entry)
			put_page(entry);
		return swp_entry_t{0};
	}
	return shmem_radix_to_swp(entry);
}

/* Whether the swap cache still holds a page for entry. */
bool swap_cached(swp_entry_t entry)
{
	struct page *page = lookup_swap_cache(entry);
	if (page)
		put_page(page);
	return page != nullptr;
}

void lookup_modes(struct ktest *t)
{
	ShmemFile f(t, 4 * P);
	KTEST_ASSERT(t, f.ok());
	struct inode *inode = f.inode();

	static const struct {
		enum sgp_type sgp;
		pgoff_t index;
		int err;
		bool page, uptodate;
		unsigned long alloced; /* after the lookup */
	} cases[] = {
		{ SGP_READ, 0, 0, false, false, 0 },              /* a hole stays a hole */
		{ SGP_CACHE, 1, 0, true, true, 1 },               /* allocated and cleared */
		{ SGP_WRITE, 2, 0, true, false, 2 },              /* left to the writer */
		{ SGP_FALLOC, 3, 0, true, false, 3 },             /* a new preallocated page too */
		{ SGP_READ, 4, -EINVAL, false, false, 3 },        /* at end of file */
		{ SGP_CACHE, 4, -EINVAL, false, false, 3 },
		{ SGP_NOHUGE, 9, -EINVAL, false, false, 3 },
		{ SGP_HUGE, 9, -EINVAL, false, false, 3 },
		{ SGP_WRITE, 4, 0, true, false, 4 },              /* writers are not held at end of file */
		{ SGP_WRITE, SHMEM_MAX_INDEX + 1, -EFBIG, false, false, 4 },
		{ SGP_READ, SHMEM_MAX_INDEX + 1, -EFBIG, false, false, 4 },
		{ SGP_READ, 1, 0, true, true, 4 },                /* found again */
	};
	for (const auto &c : cases) {
		struct page *page = reinterpret_cast<struct page *>(1UL);
		int err = shmem_getpage(inode, c.index, &page, c.sgp);
		KTEST_EXPECT_EQ(t, err, c.err);
		if (err) {
			expect_counts(t, inode, c.alloced, 0);
			continue;
		}
		KTEST_EXPECT_EQ(t, page != nullptr, c.page);
		if (page) {
			KTEST_EXPECT(t, PageLocked(page));
			KTEST_EXPECT(t, PageSwapBacked(page));
			KTEST_EXPECT_EQ(t, PageUptodate(page), c.uptodate);
			KTEST_EXPECT_EQ(t, page->index, c.index);
			if (c.uptodate)
				KTEST_EXPECT(t, all(page, 0, P, 0));
			else
				memset(bytes(page), 0x5a, P); /* what a writer that failed might leave */
			unlock_page(page);
			put_page(page);
		}
		expect_counts(t, inode, c.alloced, 0);
	}

	/* A preallocated page reads as a hole and is cleared by the first user that is not a writer. */
	static const enum sgp_type clearing[] = { SGP_CACHE, SGP_FALLOC };
	for (pgoff_t index = 2; index <= 3; index++) {
		struct page *page;
		KTEST_EXPECT_EQ(t, shmem_getpage(inode, index, &page, SGP_READ), 0);
		KTEST_EXPECT(t, page == nullptr);
		KTEST_ASSERT(t, shmem_getpage(inode, index, &page, SGP_WRITE) == 0);
		KTEST_EXPECT(t, !PageUptodate(page)); /* a writer still gets it as it is */
		KTEST_EXPECT(t, all(page, 0, P, 0x5a));
		unlock_page(page);
		put_page(page);
		KTEST_ASSERT(t, shmem_getpage(inode, index, &page, clearing[index - 2]) == 0);
		KTEST_EXPECT(t, PageUptodate(page));
		KTEST_EXPECT(t, all(page, 0, P, 0));
		unlock_page(page);
		put_page(page);
	}
	expect_counts(t, inode, 4, 0);
}

/* Reads through shmem_file_read_iter of [pos, pos + len) into buf: the result, *pos advanced. */
ssize_t read_into(struct file *file, loff_t *pos, void *buf, size_t len, bool user)
{
	struct kiocb kiocb = {};
	struct iov_iter iter;
	struct iovec iov = { buf, len };
	struct kvec kv = { buf, len };

	kiocb.ki_filp = file;
	kiocb.ki_pos = *pos;
	if (user)
		iov_iter_init(&iter, READ, &iov, 1, len);
	else
		iov_iter_kvec(&iter, READ | ITER_KVEC, &kv, 1, len);
	ssize_t ret = shmem_file_read_iter(&kiocb, &iter);
	*pos = kiocb.ki_pos;
	return ret;
}

void read_holes(struct ktest *t)
{
	const loff_t size = 3 * P + 100;
	ShmemFile f(t, size);
	KTEST_ASSERT(t, f.ok());
	struct inode *inode = f.inode();
	unsigned char *buf = static_cast<unsigned char *>(vmalloc(4 * P));
	KTEST_ASSERT(t, buf);
	KTEST_EXPECT_EQ(t, fill(inode, 1, 0x44), 0);

	/*
	 * A reader into user memory gets zeroes for the holes without any
	 * page being allocated; a reader into kernel memory (another file
	 * system reading through this one) fills the holes with dirty pages.
	 * Both read page by page, the last read stopping at the size.
	 */
	static const bool user_modes[] = { true, false };
	for (bool user : user_modes) {
		ktest_user::UserPage up;
		KTEST_ASSERT(t, up.ok());
		up.limit_after_guard();
		unsigned char *dst = user ? up.page() : buf;
		loff_t pos = 0, total = 0;
		bool ok = true;
		for (;;) {
			memset(dst, 0xff, P);
			ssize_t ret = read_into(f.file(), &pos, dst, P, user);
			if (ret <= 0) {
				KTEST_EXPECT_EQ(t, ret, 0);
				break;
			}
			for (ssize_t i = 0; i < (ssize_t)P; i++) {
				loff_t at = total + i;
				unsigned char want = i >= ret ? 0xff : (at >= (loff_t)P && at < 2 * (loff_t)P) ? 0x44 : 0;
				ok &= dst[i] == want;
			}
			total += ret;
		}
		KTEST_EXPECT(t, ok);
		KTEST_EXPECT_EQ(t, total, size);
		KTEST_EXPECT_EQ(t, pos, size);
		expect_counts(t, inode, user ? 1 : 4, 0);
	}
	for (pgoff_t i = 0; i < 4; i++) {
		struct page *page = find_get_page(f.mapping(), i);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT(t, PageDirty(page));
		put_page(page);
	}

	/* At and past the end of file: nothing. */
	const loff_t starts[] = { size, size + 1, 5 * (loff_t)P };
	for (loff_t start : starts) {
		loff_t pos = start;
		KTEST_EXPECT_EQ(t, read_into(f.file(), &pos, buf, P, false), 0);
		KTEST_EXPECT_EQ(t, pos, start);
	}
	vfree(buf);
}

void partial_write_and_seals(struct ktest *t)
{
	ShmemFile f(t, 0);
	KTEST_ASSERT(t, f.ok());
	struct inode *inode = f.inode();
	struct shmem_inode_info *info = SHMEM_I(inode);
	static const char data[] = "0123456789";
	struct page *page;
	void *fsdata = nullptr;

	/* Ten bytes at 100 into a fresh second page: the rest of the page reads zero, the size grows. */
	KTEST_ASSERT(t, shmem_write_begin(f.file(), f.mapping(), P + 100, 10, 0, &page, &fsdata) == 0);
	KTEST_EXPECT(t, !PageUptodate(page));
	memset(bytes(page), 0x77, P);
	memcpy(bytes(page) + 100, data, 10);
	KTEST_EXPECT_EQ(t, shmem_write_end(f.file(), f.mapping(), P + 100, 10, 10, page, fsdata), 10);
	KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)P + 110);
	page = find_get_page(f.mapping(), 1);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageUptodate(page));
	KTEST_EXPECT(t, PageDirty(page));
	KTEST_EXPECT(t, all(page, 0, 100, 0));
	KTEST_EXPECT(t, !memcmp(bytes(page) + 100, data, 10));
	KTEST_EXPECT(t, all(page, 110, P, 0));
	put_page(page);
	expect_counts(t, inode, 1, 0);

	static const struct {
		u32 seals;
		loff_t pos;
		unsigned len;
		int err;
	} cases[] = {
		{ SHMEM_SEAL_WRITE, 0, 1, -EPERM },
		{ SHMEM_SEAL_GROW, P + 100, 11, -EPERM }, /* one byte past the end */
		{ SHMEM_SEAL_GROW, P + 100, 10, 0 },
		{ SHMEM_SEAL_SHRINK, 2 * P, 1, 0 },
	};
	u32 seals = info->seals;
	for (const auto &c : cases) {
		info->seals = seals | c.seals;
		int err = shmem_write_begin(f.file(), f.mapping(), c.pos, c.len, 0, &page, &fsdata);
		KTEST_EXPECT_EQ(t, err, c.err);
		if (!err) {
			unlock_page(page);
			put_page(page);
		}
	}
	info->seals = seals;
}

void block_limit(struct ktest *t)
{
	struct file_system_type *type = get_fs_type("tmpfs");
	KTEST_ASSERT(t, type);
	char options[] = "nr_blocks=2";
	struct vfsmount *mnt = vfs_kern_mount(type, 0, "tmpfs", options);
	put_filesystem(type);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct shmem_sb_info *sbinfo = SHMEM_SB(mnt->mnt_sb);
	struct inode *inode = shmem_get_inode(mnt->mnt_sb, nullptr, S_IFREG | 0600, 0, SHMEM_NORESERVE);
	KTEST_ASSERT(t, inode);
	inode->i_size = 8 * P;
	struct page *page;

	KTEST_EXPECT_EQ(t, fill(inode, 0, 1), 0);
	KTEST_EXPECT_EQ(t, fill(inode, 5, 1), 0);
	/* The third page fails, in every allocating mode, and leaves nothing behind. */
	static const enum sgp_type modes[] = { SGP_CACHE, SGP_WRITE, SGP_FALLOC };
	for (enum sgp_type sgp : modes) {
		KTEST_EXPECT_EQ(t, shmem_getpage(inode, 3, &page, sgp), -ENOSPC);
		KTEST_EXPECT(t, find_get_entry(inode->i_mapping, 3) == nullptr);
		expect_counts(t, inode, 2, 0);
		KTEST_EXPECT_EQ(t, percpu_counter_sum(&sbinfo->used_blocks), 2);
	}
	/* A read of a hole needs no block. */
	KTEST_EXPECT_EQ(t, shmem_getpage(inode, 3, &page, SGP_READ), 0);
	KTEST_EXPECT(t, page == nullptr);

	/* A page removed without shmem's knowledge gives its block back at the next recalc. */
	page = find_lock_page(inode->i_mapping, 5);
	KTEST_ASSERT(t, page);
	truncate_inode_page(inode->i_mapping, page);
	unlock_page(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, fill(inode, 3, 1), 0);
	expect_counts(t, inode, 2, 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&sbinfo->used_blocks), 2);

	inode->i_size = 0;
	shmem_truncate_range(inode, 0, -1);
	expect_counts(t, inode, 0, 0);
	KTEST_EXPECT_EQ(t, percpu_counter_sum(&sbinfo->used_blocks), 0);
	iput(inode);
	kern_unmount(mnt);
}

void punch_and_truncate(struct ktest *t)
{
	ktest_swap::Area swap_area;
	KTEST_ASSERT(t, swap_area.ok());
	ShmemFile f(t, 3 * P);
	KTEST_ASSERT(t, f.ok());
	struct inode *inode = f.inode();
	for (pgoff_t i = 0; i < 3; i++)
		KTEST_ASSERT(t, fill(inode, i, 0xaa) == 0);

	/* Range removals in turn on the same three pages, each followed by the pages' bytes. */
	struct seg {
		unsigned from, to;
		unsigned char val;
	};
	static const struct {
		loff_t lstart, lend;
		bool present[3];
		seg pages[3][3];
		unsigned long alloced;
	} cases[] = {
		/* inside one page: only those bytes */
		{ 10, 20, { true, true, true },
		  { { { 0, 10, 0xaa }, { 10, 21, 0 }, { 21, P, 0xaa } }, { { 0, P, 0xaa } }, { { 0, P, 0xaa } } }, 3 },
		{ 1, P - 1, { true, true, true },
		  { { { 0, 1, 0xaa }, { 1, P, 0 } }, { { 0, P, 0xaa } }, { { 0, P, 0xaa } } }, 3 },
		/* across pages: the ends are zeroed, the whole page between goes */
		{ P - 7, 2 * P + 199, { true, false, true },
		  { { { 0, 1, 0xaa }, { 1, P, 0 } }, {}, { { 0, 200, 0 }, { 200, P, 0xaa } } }, 2 },
	};
	for (const auto &c : cases) {
		shmem_truncate_range(inode, c.lstart, c.lend);
		for (pgoff_t i = 0; i < 3; i++) {
			struct page *page = find_get_page(f.mapping(), i);
			KTEST_EXPECT_EQ(t, page != nullptr, c.present[i]);
			if (!page)
				continue;
			for (const seg &sg : c.pages[i])
				if (sg.from < sg.to && !all(page, sg.from, sg.to, sg.val))
					ktest_fail(t, __FILE__, __LINE__, "punch [%lld, %lld]: page %lu bytes [%u, %u) not %#x",
						   c.lstart, c.lend, i, sg.from, sg.to, sg.val);
			put_page(page);
		}
		expect_counts(t, inode, c.alloced, 0);
	}

	/* Truncation to zero with one page in swap: pages, swap entry and blocks all go. */
	KTEST_ASSERT(t, reclaim(inode, 2) == 0);
	swp_entry_t entry = slot_swap(f.mapping(), 2);
	KTEST_ASSERT(t, entry.val);
	expect_counts(t, inode, 2, 1);
	inode->i_size = 0;
	shmem_truncate_range(inode, 0, -1);
	expect_counts(t, inode, 0, 0);
	KTEST_EXPECT(t, find_get_entry(f.mapping(), 2) == nullptr);
	KTEST_EXPECT(t, !swap_cached(entry));
}

void swap_out_and_back(struct ktest *t)
{
	ktest_swap::Area swap_area;
	KTEST_ASSERT(t, swap_area.ok());
	ShmemFile f(t, 5 * P);
	KTEST_ASSERT(t, f.ok());
	struct inode *inode = f.inode();
	struct shmem_inode_info *info = SHMEM_I(inode);
	for (pgoff_t i = 0; i < 4; i++)
		KTEST_ASSERT(t, fill(inode, i, (unsigned char)(0x10 + i)) == 0);

	/* Pages 0 and 2 go to swap; their slots hold the entries. */
	KTEST_EXPECT_EQ(t, reclaim(inode, 0), 0);
	KTEST_EXPECT_EQ(t, reclaim(inode, 2), 0);
	swp_entry_t e0 = slot_swap(f.mapping(), 0), e2 = slot_swap(f.mapping(), 2);
	KTEST_ASSERT(t, e0.val && e2.val && e0.val != e2.val);
	KTEST_EXPECT(t, swap_cached(e0));
	expect_counts(t, inode, 4, 2);
	KTEST_EXPECT_EQ(t, shmem_partial_swap_usage(f.mapping(), 0, 5), 2 * P);
	KTEST_EXPECT_EQ(t, shmem_partial_swap_usage(f.mapping(), 1, 2), 0UL);
	KTEST_EXPECT_EQ(t, shmem_partial_swap_usage(f.mapping(), 1, 3), P);

	/* A file locked in memory keeps its pages: reclaim is told to keep them active. */
	info->flags |= SHMEM_LOCKED;
	bool locked = false;
	KTEST_EXPECT_EQ(t, reclaim(inode, 1, &locked), AOP_WRITEPAGE_ACTIVATE);
	KTEST_EXPECT(t, locked);
	info->flags &= ~SHMEM_LOCKED;
	struct page *page = find_get_page(f.mapping(), 1);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageDirty(page));
	put_page(page);
	expect_counts(t, inode, 4, 2);

	/* A preallocation in progress keeps its unwritten pages; otherwise they go out as zeroes. */
	KTEST_ASSERT(t, shmem_getpage(inode, 4, &page, SGP_FALLOC) == 0);
	memset(bytes(page), 0x5a, P);
	unlock_page(page);
	put_page(page);
	struct shmem_falloc falloc = { nullptr, 4, 5, 1, 0 };
	spin_lock(&inode->i_lock);
	inode->i_private = &falloc;
	spin_unlock(&inode->i_lock);
	KTEST_EXPECT_EQ(t, reclaim(inode, 4), AOP_WRITEPAGE_ACTIVATE);
	KTEST_EXPECT_EQ(t, falloc.nr_unswapped, 1UL);
	spin_lock(&inode->i_lock);
	inode->i_private = nullptr;
	spin_unlock(&inode->i_lock);
	KTEST_EXPECT_EQ(t, reclaim(inode, 4), 0);
	expect_counts(t, inode, 5, 3);

	/* Access brings a page back with its contents and frees its slot. */
	KTEST_ASSERT(t, shmem_getpage(inode, 0, &page, SGP_READ) == 0);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, all(page, 0, P, 0x10));
	KTEST_EXPECT(t, PageDirty(page));
	KTEST_EXPECT(t, !PageSwapCache(page));
	unlock_page(page);
	put_page(page);
	KTEST_EXPECT(t, !swap_cached(e0));
	expect_counts(t, inode, 5, 2);
	KTEST_ASSERT(t, shmem_getpage(inode, 4, &page, SGP_READ) == 0);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, all(page, 0, P, 0));
	unlock_page(page);
	put_page(page);
	expect_counts(t, inode, 5, 1);

	/* Swapoff's call puts page 2 back from the swap cache. */
	page = lookup_swap_cache(e2);
	KTEST_ASSERT(t, page);
	lock_page(page);
	KTEST_EXPECT_EQ(t, shmem_unuse(e2, page), 0);
	expect_counts(t, inode, 5, 0);
	KTEST_EXPECT(t, !swap_cached(e2));
	page = find_get_page(f.mapping(), 2);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, all(page, 0, P, 0x12));
	put_page(page);
	/* An entry nobody holds any more is no error for swapoff. */
	KTEST_ASSERT(t, reclaim(inode, 3) == 0);
	swp_entry_t e3 = slot_swap(f.mapping(), 3);
	page = lookup_swap_cache(e3);
	KTEST_ASSERT(t, page);
	lock_page(page);
	KTEST_EXPECT_EQ(t, shmem_unuse(swp_entry_t{e3.val + 1}, page), 0);
	KTEST_EXPECT(t, swap_cached(e3));
	expect_counts(t, inode, 5, 1);
}

/*
 * A page coming back from swap into a mapping whose pages must lie in a
 * lower zone is replaced by a copy there, in the swap cache too.
 */
void swap_in_lower_zone(struct ktest *t)
{
	ktest_swap::Area swap_area;
	KTEST_ASSERT(t, swap_area.ok());
	ShmemFile f(t, 2 * P);
	KTEST_ASSERT(t, f.ok());
	struct inode *inode = f.inode();
	KTEST_ASSERT(t, fill(inode, 0, 0x61) == 0);
	struct page *page = find_get_page(f.mapping(), 0);
	KTEST_ASSERT(t, page);
	bool high = page_zonenum(page) > ZONE_DMA;
	put_page(page);
	if (!high)
		KTEST_SKIP(t, "the page already lies in the lowest zone");

	KTEST_ASSERT(t, reclaim(inode, 0) == 0);
	swp_entry_t entry = slot_swap(f.mapping(), 0);
	KTEST_ASSERT(t, entry.val);
	struct page *old = lookup_swap_cache(entry);
	KTEST_ASSERT(t, old);
	gfp_t gfp = mapping_gfp_mask(f.mapping());
	mapping_set_gfp_mask(f.mapping(), GFP_KERNEL | __GFP_DMA);

	KTEST_EXPECT_EQ(t, shmem_getpage(inode, 0, &page, SGP_READ), 0);
	mapping_set_gfp_mask(f.mapping(), gfp);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, page != old);
	KTEST_EXPECT_EQ(t, page_zonenum(page), ZONE_DMA);
	KTEST_EXPECT(t, all(page, 0, P, 0x61));
	KTEST_EXPECT(t, !PageSwapCache(page) && !PageSwapCache(old));
	unlock_page(page);
	put_page(page);
	put_page(old);
	KTEST_EXPECT(t, !swap_cached(entry));
	expect_counts(t, inode, 1, 0);
}

/*
 * swapoff brings a file's swapped pages back into its page cache with their
 * contents, whether the swap cache still held the page or only the device
 * did.
 */
void swapoff_into_file(struct ktest *t)
{
	ktest_swap::Area swap_area;
	KTEST_ASSERT(t, swap_area.ok());
	ShmemFile f(t, 3 * P);
	KTEST_ASSERT(t, f.ok());
	struct inode *inode = f.inode();
	for (pgoff_t i = 0; i < 3; i++) {
		KTEST_ASSERT(t, fill(inode, i, (unsigned char)(0x21 + i)) == 0);
		KTEST_ASSERT(t, reclaim(inode, i) == 0);
	}
	expect_counts(t, inode, 3, 3);
	/* Pages 0 and 1 are left only on the device. */
	for (pgoff_t i = 0; i < 2; i++) {
		swp_entry_t e = slot_swap(f.mapping(), i);
		struct page *page = lookup_swap_cache(e);
		KTEST_ASSERT(t, page);
		lock_page(page);
		wait_on_page_writeback(page);
		KTEST_EXPECT(t, !PageDirty(page));
		delete_from_swap_cache(page);
		unlock_page(page);
		put_page(page);
		KTEST_EXPECT(t, !swap_cached(e));
	}

	KTEST_EXPECT_EQ(t, swap_area.off(), 0L);
	expect_counts(t, inode, 3, 0);
	for (pgoff_t i = 0; i < 3; i++) {
		struct page *page = find_get_page(f.mapping(), i);
		KTEST_ASSERT(t, page);
		KTEST_EXPECT(t, all(page, 0, P, (unsigned char)(0x21 + i)));
		KTEST_EXPECT(t, !PageSwapCache(page));
		put_page(page);
	}
}

/*
 * A file's slot the device fails to read back stops swapoff with -ENOMEM: the
 * file keeps its swap entry (the only copy) rather than taking in a page
 * that was never read. Once the failed page is gone and the device reads
 * again, swapoff brings the contents back.
 */
void swapoff_read_error(struct ktest *t)
{
	ktest_swap::Area swap_area;
	KTEST_ASSERT(t, swap_area.ok());
	ShmemFile f(t, P);
	KTEST_ASSERT(t, f.ok());
	struct inode *inode = f.inode();
	KTEST_ASSERT(t, fill(inode, 0, 0x37) == 0);
	KTEST_ASSERT(t, reclaim(inode, 0) == 0);
	const swp_entry_t e = slot_swap(f.mapping(), 0);
	KTEST_ASSERT(t, e.val);
	struct page *page = lookup_swap_cache(e);
	KTEST_ASSERT(t, page);
	lock_page(page);
	wait_on_page_writeback(page);
	delete_from_swap_cache(page);
	unlock_page(page);
	put_page(page);

	WRITE_ONCE(ktest_swap::ram_fail_io, true);
	const long err = swap_area.off();
	WRITE_ONCE(ktest_swap::ram_fail_io, false);
	KTEST_EXPECT_EQ(t, err, (long)-ENOMEM);
	/* An area switched off regardless has nothing left to look at. */
	KTEST_ASSERT(t, err);
	expect_counts(t, inode, 1, 1);
	KTEST_EXPECT_EQ(t, slot_swap(f.mapping(), 0).val, e.val);
	/* The failed read's page stays in the swap cache, as after a fault: a new read needs it gone. */
	page = lookup_swap_cache(e);
	KTEST_EXPECT(t, page && !PageUptodate(page));
	if (page) {
		lock_page(page);
		delete_from_swap_cache(page);
		unlock_page(page);
		put_page(page);
	}

	KTEST_EXPECT_EQ(t, swap_area.off(), 0L);
	expect_counts(t, inode, 1, 0);
	page = find_get_page(f.mapping(), 0);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageUptodate(page) && all(page, 0, P, 0x37));
	put_page(page);
}

struct FaultCall {
	struct vm_area_struct *vma;
	struct vm_fault vmf;
	int ret;
	struct completion done;
};

int fault_thread(void *data)
{
	auto *call = static_cast<FaultCall *>(data);
	call->ret = shmem_fault(call->vma, &call->vmf);
	complete(&call->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A fault inside a range being hole-punched sleeps until the punch ends
 * and then reports no page, having allocated none; one outside the range
 * goes on at once.
 */
void fault_waits_for_punch(struct ktest *t)
{
	ShmemFile f(t, 8 * P);
	KTEST_ASSERT(t, f.ok());
	struct inode *inode = f.inode();
	struct vm_area_struct vma = {};
	vma.vm_file = f.file();
	vma.vm_end = 8 * P;

	wait_queue_head_t waitq;
	init_waitqueue_head(&waitq);
	struct shmem_falloc punch = { &waitq, 2, 5, 0, 0 };
	spin_lock(&inode->i_lock);
	inode->i_private = &punch;
	spin_unlock(&inode->i_lock);

	FaultCall outside = {};
	outside.vma = &vma;
	outside.vmf.pgoff = 5;
	KTEST_EXPECT_EQ(t, shmem_fault(&vma, &outside.vmf), VM_FAULT_LOCKED);
	if (outside.vmf.page) {
		unlock_page(outside.vmf.page);
		put_page(outside.vmf.page);
	}

	FaultCall inside = {};
	inside.vma = &vma;
	inside.vmf.pgoff = 4;
	init_completion(&inside.done);
	struct task_struct *thread = kthread_run(fault_thread, &inside, "ktest-shmem-fault");
	KTEST_ASSERT(t, !IS_ERR(thread));
	/* Until it is seen waiting (generously: a loaded host may be slow to run it). */
	for (int i = 0; i < 1000 && !waitqueue_active(&waitq) && !completion_done(&inside.done); i++)
		msleep(10);
	KTEST_EXPECT(t, waitqueue_active(&waitq));
	KTEST_EXPECT(t, !completion_done(&inside.done));

	/* The punch ends: the record goes, its waiters are woken while it still exists. */
	spin_lock(&inode->i_lock);
	inode->i_private = nullptr;
	wake_up_all(&waitq);
	spin_unlock(&inode->i_lock);
	KTEST_EXPECT(t, wait_for_completion_timeout(&inside.done, 30 * HZ) != 0);
	kthread_stop(thread);
	KTEST_EXPECT_EQ(t, inside.ret, VM_FAULT_NOPAGE);
	KTEST_EXPECT(t, find_get_entry(f.mapping(), 4) == nullptr);
	KTEST_EXPECT(t, !waitqueue_active(&waitq));
	expect_counts(t, inode, 1, 0);
}

/* Pages, slots and page-cache counts are all given back when the files go. */
void nothing_left(struct ktest *t)
{
	/* The files of the cases before are released first. */
	flush_delayed_fput();
	/* Exact counts: the global ones lag by what processors have not folded in yet. */
	long shmem_before = ktest_pc::node_state_now(NR_SHMEM);
	long file_before = ktest_pc::node_state_now(NR_FILE_PAGES);
	ktest_mm::without_leaks(t, [&] {
		ShmemFile f(t, 16 * P);
		if (!f.ok())
			return;
		for (pgoff_t i = 0; i < 16; i++)
			fill(f.inode(), i, 0x33);
		for (pgoff_t i = 0; i < 16; i += 3)
			reclaim(f.inode(), i);
		shmem_truncate_range(f.inode(), 5 * P + 1, 9 * P);
		lru_add_drain_all();
	});
	flush_delayed_fput();
	lru_add_drain_all();
	if (num_online_cpus() == 1) {
		KTEST_EXPECT_EQ(t, ktest_pc::node_state_now(NR_SHMEM), shmem_before);
		KTEST_EXPECT_EQ(t, ktest_pc::node_state_now(NR_FILE_PAGES), file_before);
	}
}

const struct ktest_case shmem_store_cases[] = {
	KTEST_CASE(lookup_modes),
	KTEST_CASE(read_holes),
	KTEST_CASE(partial_write_and_seals),
	KTEST_CASE(block_limit),
	KTEST_CASE(punch_and_truncate),
	KTEST_CASE(swap_out_and_back),
	KTEST_CASE(swap_in_lower_zone),
	KTEST_CASE(swapoff_into_file),
	KTEST_CASE(swapoff_read_error),
	KTEST_CASE(fault_waits_for_punch),
	KTEST_CASE(nothing_left),
};

} // namespace

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite shmem_store_suite = {
	"shmem.store", shmem_store_cases, sizeof(shmem_store_cases) / sizeof(shmem_store_cases[0]), nullptr,
};
