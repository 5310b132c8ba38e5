/*
 * Truncation and invalidation on the page-cache-only fixture file system
 * (ktest_pc_files.h): which pages a byte range removes and which bytes of
 * its edge pages it zeroes, size changes under shared and private
 * mappings, hole punching, a page under writeback that truncation waits
 * for, the pages gentle and forced invalidation leave, the write-protect
 * of a grown file's last page, and a write/truncate cycle that leaks
 * nothing.
 */
#include <varno/completion.h>
#include <varno/dax.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/gup.h>
#include <varno/hwpoison.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mm_tables.h>
#include <varno/mman.h>
#include <varno/migrate_disable.h>
#include <varno/pagemap.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <uapi/varno/mman.h>
#include "../../kernel/futex/futex_internal.h"
#include "ktest_mm_borrowed.h"
#include "ktest_mm_leaks.h"
#include "ktest_pc_files.h"
#include "ktest_threads.h"

namespace {

using ktest_mm::BorrowedSpace;
using ktest_mm::read_word;
using ktest_mm::write_word;
using ktest_pc::File;
using ktest_pc::FileOpts;

constexpr u8 FILL = 0xab;
constexpr long FILL_WORD = (long)0xababababababababUL;
/* Generous: a loaded host may keep a thread from running for a long time. */
constexpr u64 WAIT_NS = 30000000000ULL;

/* Writes pages [0, n) full of FILL. */
bool fill_pages(File &f, unsigned long n)
{
	static u8 buf[PAGE_SIZE];
	memset(buf, FILL, sizeof(buf));
	for (unsigned long i = 0; i < n; i++)
		if (f.write_at((loff_t)(i * PAGE_SIZE), buf, PAGE_SIZE) != (ssize_t)PAGE_SIZE)
			return false;
	return true;
}

/* Whether the cached page at index holds zero in [zs, ze) and FILL elsewhere. */
bool page_holds(File &f, pgoff_t index, unsigned zs, unsigned ze)
{
	struct page *page = f.get(index);
	if (!page)
		return false;
	const u8 *p = (const u8 *)page_address(page);
	bool ok = true;
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		ok &= p[i] == (i >= zs && i < ze ? 0 : FILL);
	put_page(page);
	return ok;
}

/*
 * truncate_inode_pages_range over byte ranges of a four-page file: the
 * pages wholly inside go, the edge pages stay with their part of the range
 * zeroed.
 */
void range_removes_whole_pages_and_zeroes_edges(struct ktest *t)
{
	static const struct {
		loff_t start, end;
		unsigned present;        /* bit i: page i still cached */
		struct { unsigned zs, ze; } zero[4]; /* zeroed bytes of each page left */
	} cases[] = {
		/* Inside one page: exactly those bytes, no page removed. */
		{ 100, 199, 0xf, { { 100, 200 }, { 0, 0 }, { 0, 0 }, { 0, 0 } } },
		/* To 5000 bytes: page 1 keeps 0..903, pages 2 and 3 go. */
		{ 5000, -1, 0x3, { { 0, 0 }, { 904, 4096 }, { 0, 0 }, { 0, 0 } } },
		/* Two whole pages in the middle. */
		{ 4096, 3 * 4096 - 1, 0x9, { { 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 } } },
		/* Across a page boundary, no whole page inside. */
		{ 1000, 4096 + 1999, 0xf, { { 1000, 4096 }, { 0, 2000 }, { 0, 0 }, { 0, 0 } } },
		/* From the start: everything. */
		{ 0, -1, 0x0, {} },
	};

	for (const auto &c : cases) {
		File f(t);
		KTEST_ASSERT(t, f.ok());
		KTEST_ASSERT(t, fill_pages(f, 4));
		truncate_inode_pages_range(f.mapping(), c.start, c.end);
		KTEST_EXPECT_EQ(t, f.mapping()->nrpages, (unsigned long)__builtin_popcount(c.present));
		for (pgoff_t i = 0; i < 4; i++) {
			bool present = c.present & (1u << i);
			KTEST_EXPECT_EQ(t, f.cached(i), present);
			if (present && !page_holds(f, i, c.zero[i].zs, c.zero[i].ze))
				ktest_fail(t, __FILE__, __LINE__, "[%lld, %lld]: page %lu holds the wrong bytes",
					   (long long)c.start, (long long)c.end, i);
		}
	}
}

/*
 * Shrinking a mapped file unmaps what lies past the end, private copies
 * included, and zeroes the rest of the last page; growing it again shows
 * zeroes, not what was there before.
 */
void setsize_under_mappings(struct ktest *t)
{
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, fill_pages(f, 3));
	BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	unsigned long len = 3 * PAGE_SIZE;
	unsigned long a = vm_mmap(f.file(), 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	unsigned long p = vm_mmap(f.file(), 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a) && !IS_ERR_VALUE(p));
	for (unsigned long off = 0; off < len; off += PAGE_SIZE)
		KTEST_EXPECT_EQ(t, read_word(a + off + 4000), FILL_WORD);
	/* A private copy of page 2. */
	KTEST_EXPECT_EQ(t, write_word(p + 2 * PAGE_SIZE, 7), 0);

	KTEST_EXPECT_EQ(t, f.set_size(5000), 0);
	KTEST_EXPECT_EQ(t, f.inode()->i_size, 5000);
	KTEST_EXPECT_EQ(t, f.mapping()->nrpages, 2);
	KTEST_EXPECT_EQ(t, read_word(a + PAGE_SIZE + 896), FILL_WORD);
	KTEST_EXPECT_EQ(t, read_word(a + PAGE_SIZE + 904), 0);
	KTEST_EXPECT_EQ(t, read_word(a + PAGE_SIZE + 4000), 0);
	KTEST_EXPECT_EQ(t, read_word(a + 2 * PAGE_SIZE), -EFAULT);
	KTEST_EXPECT_EQ(t, read_word(p + 2 * PAGE_SIZE), -EFAULT);

	KTEST_EXPECT_EQ(t, f.set_size(3 * PAGE_SIZE), 0);
	static u8 buf[3 * PAGE_SIZE];
	KTEST_EXPECT_EQ(t, f.read_at(0, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	bool ok = true;
	for (size_t i = 0; i < sizeof(buf); i++)
		ok &= buf[i] == (i < 5000 ? FILL : 0);
	KTEST_EXPECT(t, ok);
	KTEST_EXPECT_EQ(t, read_word(a + PAGE_SIZE + 904), 0);
	KTEST_EXPECT_EQ(t, read_word(a + 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, read_word(p + 2 * PAGE_SIZE), 0);

	KTEST_EXPECT_EQ(t, vm_munmap(a, len), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(p, len), 0);
}

/*
 * Punching a hole unmaps and removes the whole pages in it and zeroes the
 * edges; a private copy of a page in the hole stays its owner's.
 */
void hole_punch_keeps_private_copies(struct ktest *t)
{
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, fill_pages(f, 3));
	BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	unsigned long len = 3 * PAGE_SIZE;
	unsigned long a = vm_mmap(f.file(), 0, len, PROT_READ, MAP_SHARED, 0);
	unsigned long p = vm_mmap(f.file(), 0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a) && !IS_ERR_VALUE(p));
	KTEST_EXPECT_EQ(t, read_word(a + PAGE_SIZE), FILL_WORD);
	KTEST_EXPECT_EQ(t, write_word(p + PAGE_SIZE, 9), 0);

	truncate_pagecache_range(f.inode(), 1000, 2 * PAGE_SIZE + 999);
	KTEST_EXPECT(t, !f.cached(1));
	KTEST_EXPECT(t, page_holds(f, 0, 1000, 4096));
	KTEST_EXPECT(t, page_holds(f, 2, 0, 1000));
	/* The shared mapping faults the hole in again, as zeroes; the private copy is untouched. */
	KTEST_EXPECT_EQ(t, read_word(a + PAGE_SIZE + 8), 0);
	KTEST_EXPECT_EQ(t, read_word(p + PAGE_SIZE), 9);
	KTEST_EXPECT_EQ(t, read_word(p + PAGE_SIZE + 8), FILL_WORD);

	KTEST_EXPECT_EQ(t, vm_munmap(a, len), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(p, len), 0);
}

struct TruncateJob {
	struct address_space *mapping;
	struct completion done;
};

int truncate_thread(void *arg)
{
	TruncateJob *job = static_cast<TruncateJob *>(arg);
	truncate_inode_pages(job->mapping, 0);
	complete(&job->done);
	return 0;
}

/*
 * A page under writeback is passed over while the others go, and the
 * truncation waits for it and removes it when its writeback ends.
 */
void truncation_waits_for_writeback(struct ktest *t)
{
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, fill_pages(f, 3));
	struct page *page = f.get(1);
	KTEST_ASSERT(t, page);
	lock_page(page);
	set_page_writeback(page);
	unlock_page(page);

	TruncateJob job = { f.mapping(), {} };
	init_completion(&job.done);
	struct task_struct *k = kthread_run(truncate_thread, &job, "pc_trunc_kt");
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return !f.cached(0) && !f.cached(2); }, WAIT_NS));
	/* Still there, and the truncation still waiting for it. */
	KTEST_EXPECT(t, f.cached(1));
	KTEST_EXPECT(t, !completion_done(&job.done));

	end_page_writeback(page);
	wait_for_completion(&job.done);
	KTEST_EXPECT_EQ(t, f.mapping()->nrpages, 0);
	KTEST_EXPECT(t, !page->mapping);
	put_page(page);
}

/*
 * The gentle invalidation drops only clean, unlocked, unmapped pages that
 * are not under writeback, and counts just those.
 */
void invalidate_leaves_busy_pages(struct ktest *t)
{
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, f.set_size(6 * PAGE_SIZE) == 0);
	static u8 buf[6 * PAGE_SIZE];
	/* Reading the holes caches six clean pages. */
	KTEST_ASSERT(t, f.read_at(0, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	KTEST_ASSERT(t, f.mapping()->nrpages == 6);

	/* Page 1 dirty, 2 locked, 3 mapped, 4 under writeback; 0 and 5 clean. */
	KTEST_ASSERT(t, f.write_at(PAGE_SIZE, "x", 1) == 1);
	struct page *locked = f.get(2);
	struct page *wb = f.get(4);
	KTEST_ASSERT(t, locked && wb);
	lock_page(locked);
	lock_page(wb);
	set_page_writeback(wb);
	unlock_page(wb);
	BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	unsigned long a = vm_mmap(f.file(), 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 3 * PAGE_SIZE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	KTEST_EXPECT_EQ(t, read_word(a), 0);

	/* The per-processor LRU batches hold references of their own until drained. */
	lru_add_drain_all();
	KTEST_EXPECT_EQ(t, invalidate_mapping_pages(f.mapping(), 0, (pgoff_t)-1), 2UL);
	static const bool stays[6] = { false, true, true, true, true, false };
	for (pgoff_t i = 0; i < 6; i++)
		KTEST_EXPECT_EQ(t, f.cached(i), stays[i]);

	unlock_page(locked);
	end_page_writeback(wb);
	put_page(locked);
	put_page(wb);
	KTEST_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
}

/*
 * The forced invalidation unmaps mapped pages and removes every clean
 * page; a dirty page it cannot launder makes it report -EBUSY, and a
 * launder_page error is reported as such.
 */
void forced_invalidation(struct ktest *t)
{
	static const struct {
		bool launder;
		int want;
	} cases[] = {
		{ false, -EBUSY },
		{ true, -EIO },
	};

	for (const auto &c : cases) {
		FileOpts o;
		o.launder = c.launder;
		File f(t, o);
		KTEST_ASSERT(t, f.ok());
		KTEST_ASSERT(t, f.set_size(4 * PAGE_SIZE) == 0);
		static u8 buf[4 * PAGE_SIZE];
		KTEST_ASSERT(t, f.read_at(0, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
		KTEST_ASSERT(t, f.write_at(2 * PAGE_SIZE, "y", 1) == 1);
		BorrowedSpace mm;
		KTEST_ASSERT(t, mm.ok());
		unsigned long a = vm_mmap(f.file(), 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
		KTEST_ASSERT(t, !IS_ERR_VALUE(a));
		KTEST_EXPECT_EQ(t, read_word(a), 0);
		KTEST_EXPECT_EQ(t, ktest_mm::rss_total(mm.mm(), MM_FILEPAGES), 1);

		lru_add_drain_all();
		KTEST_EXPECT_EQ(t, invalidate_inode_pages2(f.mapping()), c.want);
		static const bool stays[4] = { false, false, true, false };
		for (pgoff_t i = 0; i < 4; i++)
			KTEST_EXPECT_EQ(t, f.cached(i), stays[i]);
		KTEST_EXPECT_EQ(t, get_mm_counter(mm.mm(), MM_FILEPAGES), 0UL);
		KTEST_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
	}
}

/* Writes protection of the pte at addr: true when it is present and writable. */
bool pte_writable_at(BorrowedSpace &mm, unsigned long addr)
{
	down_read(&mm.mm()->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm.mm(), addr);
	struct page *page = vma ? follow_page(vma, addr, FOLL_WRITE) : nullptr;
	up_read(&mm.mm()->mmap_sem);
	return page && !IS_ERR(page);
}

/*
 * Growing a file whose block is smaller than a page write-protects the
 * old last page (so that the next write through a mapping faults) and
 * dirties it; when the new size ends in the old last block, the old size
 * was page-aligned, or blocks are pages, nothing changes.
 */
void isize_extended_write_protects_last_page(struct ktest *t)
{
	static const struct {
		unsigned int blkbits;
		loff_t from, to;
		bool protect;
	} cases[] = {
		{ 10, 1000, 3000, true },
		{ 10, 1000, 1024, false },
		{ 10, 4096, 6000, false },
		{ 12, 1000, 3000, false },
	};
	static u8 buf[PAGE_SIZE];
	memset(buf, FILL, sizeof(buf));

	for (const auto &c : cases) {
		FileOpts o;
		o.blkbits = c.blkbits;
		File f(t, o);
		KTEST_ASSERT(t, f.ok());
		KTEST_ASSERT(t, f.write_at(0, buf, (size_t)c.from) == (ssize_t)c.from);
		BorrowedSpace mm;
		KTEST_ASSERT(t, mm.ok());
		unsigned long a = vm_mmap(f.file(), 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
		KTEST_ASSERT(t, !IS_ERR_VALUE(a));
		KTEST_EXPECT_EQ(t, write_word(a, 1), 0);
		KTEST_EXPECT(t, pte_writable_at(mm, a));
		struct page *page = f.get(0);
		KTEST_ASSERT(t, page);
		lock_page(page);
		cancel_dirty_page(page);
		unlock_page(page);

		f.inode()->i_size = c.to;
		pagecache_isize_extended(f.inode(), c.from, c.to);
		KTEST_EXPECT_EQ(t, pte_writable_at(mm, a), !c.protect);
		KTEST_EXPECT_EQ(t, PageDirty(page), c.protect);
		put_page(page);
		/* A write through the mapping works either way (after a fault when protected). */
		KTEST_EXPECT_EQ(t, write_word(a + 8, 2), 0);
		KTEST_EXPECT(t, pte_writable_at(mm, a));
		KTEST_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
	}
}

/* Files written, mapped, shrunk, grown and evicted give back every page. */
void write_truncate_cycles_leak_nothing(struct ktest *t)
{
	ktest_mm::without_leaks(t, [&] {
		File f(t);
		if (!f.ok() || !fill_pages(f, 20)) {
			KTEST_EXPECT(t, false);
			return;
		}
		BorrowedSpace mm;
		unsigned long a = vm_mmap(f.file(), 0, 20 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
		if (!IS_ERR_VALUE(a)) {
			write_word(a + 5 * PAGE_SIZE, 1);
			read_word(a + 15 * PAGE_SIZE);
		}
		f.set_size(7000);
		f.set_size(12 * PAGE_SIZE);
		truncate_pagecache_range(f.inode(), 100, 5 * PAGE_SIZE);
		if (!IS_ERR_VALUE(a))
			vm_munmap(a, 20 * PAGE_SIZE);
	});
}

/*
 * A shared futex on a file page is keyed on the file's inode and the page's
 * index, whichever mapping reaches it: two shared mappings and a read-only
 * private one (whose page is still the file's) give one key, and each key
 * holds an inode reference until it is dropped. A writable private mapping
 * gets its own copy of the page, so its key is the address space's.
 */
void futex_keys_of_file_pages(struct ktest *t)
{
	constexpr unsigned long P = PAGE_SIZE;
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, fill_pages(f, 2));
	BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	unsigned long a = vm_mmap(f.file(), 0, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	unsigned long b = vm_mmap(f.file(), 0, P, PROT_READ | PROT_WRITE, MAP_SHARED, P);
	unsigned long r = vm_mmap(f.file(), 0, 2 * P, PROT_READ, MAP_PRIVATE, 0);
	unsigned long w = vm_mmap(f.file(), 0, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a) && !IS_ERR_VALUE(b) && !IS_ERR_VALUE(r) && !IS_ERR_VALUE(w));

	struct inode *inode = f.inode();
	const int refs = atomic_read(&inode->i_count);
	union futex_key ka = FUTEX_KEY_INIT, kb = FUTEX_KEY_INIT, kr = FUTEX_KEY_INIT;
	union futex_key k0 = FUTEX_KEY_INIT, kw = FUTEX_KEY_INIT, kro = FUTEX_KEY_INIT;
	KTEST_ASSERT(t, get_futex_key((u32 __user *)(a + P + 8), true, &ka, VERIFY_WRITE) == 0);
	KTEST_ASSERT(t, get_futex_key((u32 __user *)(b + 8), true, &kb, VERIFY_READ) == 0);
	KTEST_ASSERT(t, get_futex_key((u32 __user *)(r + P + 8), true, &kr, VERIFY_READ) == 0);
	KTEST_ASSERT(t, get_futex_key((u32 __user *)(a + 8), true, &k0, VERIFY_READ) == 0);
	KTEST_ASSERT(t, get_futex_key((u32 __user *)(w + P + 8), true, &kw, VERIFY_READ) == 0);

	KTEST_EXPECT_EQ(t, ka.both.offset, 8 | FUT_OFF_INODE);
	KTEST_EXPECT(t, ka.shared.inode == inode);
	KTEST_EXPECT_EQ(t, ka.shared.pgoff, 1UL);
	KTEST_EXPECT(t, match_futex(&ka, &kb));
	KTEST_EXPECT(t, match_futex(&ka, &kr));
	KTEST_EXPECT_EQ(t, k0.shared.pgoff, 0UL);
	KTEST_EXPECT(t, !match_futex(&ka, &k0));
	KTEST_EXPECT_EQ(t, kw.both.offset, 8 | FUT_OFF_MMSHARED);
	KTEST_EXPECT(t, !match_futex(&ka, &kw));
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), refs + 4);
	/* A word that must be written cannot be keyed through a read-only mapping. */
	KTEST_EXPECT_EQ(t, get_futex_key((u32 __user *)(r + 8), true, &kro, VERIFY_WRITE), -EFAULT);

	/* A reference taken for a copy of the key (as requeueing does) is one more. */
	get_futex_key_refs(&ka);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), refs + 5);
	union futex_key *held[] = { &ka, &ka, &kb, &kr, &k0, &kw };
	for (union futex_key *k : held)
		drop_futex_key_refs(k);
	KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), refs);
}

/*
 * A direct-access file keeps entries, not pages, in its tree; truncation
 * and invalidation remove them as entries (each counted as a page in its
 * tree node), so the tree is empty afterwards, and a fault that holds an
 * entry locked is waited for.
 */
bool entry_unlocked;

int unlock_entry_later(void *arg)
{
	struct address_space *mapping = static_cast<struct address_space *>(arg);

	msleep(20);
	/* Set first: the unlock may hand the processor to the woken truncation. */
	WRITE_ONCE(entry_unlocked, true);
	dax_unlock_mapping_entry(mapping, 5);
	return ktest_threads::park_until_stopped();
}

void direct_access_entries_removed(struct ktest *t)
{
	static const struct {
		const char *what;
		bool invalidate;	/* invalidate_mapping_pages rather than truncation */
		bool held;		/* the entry at 5 is still locked by a fault */
	} cases[] = {
		{ "truncation", false, false },
		{ "truncation waits for a locked entry", false, true },
		{ "invalidation", true, false },
	};
	for (const auto &c : cases) {
		File f(t);
		KTEST_ASSERT(t, f.ok());
		struct address_space *mapping = f.mapping();
		struct inode *inode = f.inode();
		inode->i_size = 100 * PAGE_SIZE;
		inode->i_flags |= S_DAX;
		static const pgoff_t indices[] = { 5, 6, 70 };
		for (pgoff_t index : indices) {
			void *entry = grab_mapping_entry(mapping, index);
			KTEST_ASSERT(t, !IS_ERR(entry));
			if (!c.held || index != 5)
				dax_unlock_mapping_entry(mapping, index);
		}
		KTEST_EXPECT_EQ(t, mapping->nrexceptional, ARRAY_SIZE(indices));
		struct task_struct *unlocker = nullptr;
		WRITE_ONCE(entry_unlocked, false);
		if (c.held)
			unlocker = kthread_run(unlock_entry_later, mapping, "ktest-daxunlock");

		if (c.invalidate)
			KTEST_CASE_EQ(t, c.what, invalidate_mapping_pages(mapping, 0, ~0UL), 0UL);
		else
			truncate_inode_pages(mapping, 0);
		KTEST_CASE_EQ(t, c.what, mapping->nrexceptional, 0UL);
		KTEST_CASE_EQ(t, c.what, mapping->nrpages, 0UL);
		KTEST_CASE_EQ(t, c.what, mapping->page_tree.rnode == nullptr, true);
		if (unlocker) {
			/* The locked entry went only after its fault let go of it. */
			KTEST_CASE_EQ(t, c.what, READ_ONCE(entry_unlocked), true);
			kthread_stop(unlocker);
		}
		inode->i_flags &= ~S_DAX;
	}
}

/*
 * Soft offlining a clean, unmapped page-cache page drops it from the cache
 * instead of moving it, and retires the frame: it must be marked before it
 * is freed, or the next allocation on this processor hands it out.
 */
void soft_offline_drops_clean_page(struct ktest *t)
{
	File f(t);
	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, f.set_size(PAGE_SIZE) == 0);
	static u8 buf[PAGE_SIZE];
	KTEST_ASSERT(t, f.read_at(0, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	lru_add_drain_all();
	struct page *page = f.get(0);
	KTEST_ASSERT(t, page);
	const unsigned long pfn = page_to_pfn(page);
	put_page(page);

	static const gfp_t kinds[] = { GFP_HIGHUSER_MOVABLE, GFP_KERNEL, GFP_KERNEL | __GFP_RECLAIMABLE };
	constexpr int N = 32;
	static struct page *got[3][N];
	const long poisoned = atomic_long_read(&num_poisoned_pages);
	bool handed_out = false;
	{
		/* The frame is freed on this processor: allocate from its lists. */
		MigrateDisableGuard pin;
		KTEST_EXPECT_EQ(t, soft_offline_page(pfn_to_page(pfn), 0), 0);
		for (int k = 0; k < 3; k++)
			for (int i = 0; i < N; i++) {
				got[k][i] = alloc_page(kinds[k]);
				handed_out |= got[k][i] && page_to_pfn(got[k][i]) == pfn;
			}
	}
	for (int k = 0; k < 3; k++)
		for (int i = 0; i < N; i++)
			if (got[k][i])
				__free_page(got[k][i]);
	KTEST_EXPECT(t, !handed_out);
	KTEST_EXPECT(t, !f.cached(0));
	KTEST_EXPECT(t, PageHWPoison(pfn_to_page(pfn)));
	KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned + 1);
	KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned);
}

constinit const struct ktest_case pc_truncate_cases[] = {
	KTEST_CASE(range_removes_whole_pages_and_zeroes_edges),
	KTEST_CASE(setsize_under_mappings),
	KTEST_CASE(hole_punch_keeps_private_copies),
	KTEST_CASE(truncation_waits_for_writeback),
	KTEST_CASE(invalidate_leaves_busy_pages),
	KTEST_CASE(forced_invalidation),
	KTEST_CASE(isize_extended_write_protects_last_page),
	KTEST_CASE(write_truncate_cycles_leak_nothing),
	KTEST_CASE(futex_keys_of_file_pages),
	KTEST_CASE(direct_access_entries_removed),
	KTEST_CASE(soft_offline_drops_clean_page),
};

} // namespace

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite pc_truncate_suite = {
	"pc.truncate", pc_truncate_cases, sizeof(pc_truncate_cases) / sizeof(pc_truncate_cases[0]), nullptr,
};
