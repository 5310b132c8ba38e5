/*
 * Buffered writes and file mapping faults on the page-cache-only fixture
 * file system (ktest_pc_files.h): writes at random offsets and sizes read
 * back against a model of the file, appends, the size limits with their
 * signal, a partly mapped user buffer, shared mappings seen by read and
 * write and the other way round, fault-around, bus errors past the end of
 * the file, and the mmap checks.
 */
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/completion.h>
#include <varno/gup.h>
#include <varno/highmem.h>
#include <varno/kthread.h>
#include <varno/mmu_context.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <varno/mman.h>
#include <varno/pagemap.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/string.h>
#include <varno/uio.h>
#include <varno/vmalloc.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/resource.h>
#include "ktest_child.h"
#include "ktest_mm_borrowed.h"
#include "ktest_pc_files.h"
#include "ktest_threads.h"

namespace {

using ktest_mm::BorrowedSpace;
using ktest_mm::read_word;
using ktest_mm::write_word;
using ktest_pc::File;
using ktest_pc::FileOpts;

/* A small deterministic generator for offsets and sizes. */
struct Rand {
	u64 s;
	u32 next()
	{
		s = s * 6364136223846793005ULL + 1442695040888963407ULL;
		return (u32)(s >> 33);
	}
	u32 below(u32 n) { return next() % n; }
};

u8 byte_at(u32 seed, size_t i)
{
	return (u8)((i * 131 + seed * 7 + (i >> 8)) ^ 0xa5);
}

/*
 * Writes of random sizes (1 byte to a little over two pages) at random
 * offsets, some past the end (leaving holes), each against a model of the
 * file; then the whole file is read back and compared with the model.
 */
void random_writes_read_back(struct ktest *t)
{
	constexpr size_t kSpan = 24 * PAGE_SIZE;
	constexpr size_t kMaxLen = 2 * PAGE_SIZE + 300;
	File f(t);
	KTEST_ASSERT(t, f.ok());
	u8 *model = (u8 *)vzalloc(kSpan + kMaxLen);
	u8 *buf = (u8 *)vmalloc(kSpan + kMaxLen);
	KTEST_ASSERT(t, model && buf);
	Rand r{ 12345 };
	size_t size = 0;

	for (u32 n = 0; n < 300; n++) {
		size_t pos = r.below(kSpan);
		size_t len = 1 + r.below(kMaxLen);
		for (size_t i = 0; i < len; i++)
			buf[i] = model[pos + i] = byte_at(n, i);
		KTEST_EXPECT_EQ(t, f.write_at((loff_t)pos, buf, len), (ssize_t)len);
		size = max(size, pos + len);
		KTEST_EXPECT_EQ(t, f.inode()->i_size, (loff_t)size);
	}

	/* One read of everything, and a few unaligned pieces. */
	memset(buf, 0xee, size);
	KTEST_EXPECT_EQ(t, f.read_at(0, buf, size + 100), (ssize_t)size);
	KTEST_EXPECT(t, !memcmp(buf, model, size));
	for (int n = 0; n < 20; n++) {
		size_t pos = r.below((u32)size);
		size_t len = min(size - pos, (size_t)1 + r.below(3 * PAGE_SIZE));
		memset(buf, 0xee, len);
		KTEST_EXPECT_EQ(t, f.read_at((loff_t)pos, buf, len), (ssize_t)len);
		KTEST_EXPECT(t, !memcmp(buf, model + pos, len));
	}
	/* Every written page is dirty in the cache. */
	struct page *page = f.get(0);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, PageDirty(page) && PageUptodate(page));
	put_page(page);

	vfree(buf);
	vfree(model);
}

/* An append-mode file writes at its end whatever the position asked, and moves the position there. */
void append_writes_at_the_end(struct ktest *t)
{
	FileOpts o;
	o.flags = O_RDWR | O_LARGEFILE | O_APPEND;
	File f(t, o);
	KTEST_ASSERT(t, f.ok());
	char buf[16];
	loff_t pos = 0;

	KTEST_EXPECT_EQ(t, f.write(&pos, "hello", 5), 5);
	KTEST_EXPECT_EQ(t, pos, 5);
	pos = 1;
	KTEST_EXPECT_EQ(t, f.write(&pos, ", world", 7), 7);
	KTEST_EXPECT_EQ(t, pos, 12);
	pos = 100000;
	KTEST_EXPECT_EQ(t, f.write(&pos, "!", 1), 1);
	KTEST_EXPECT_EQ(t, pos, 13);
	KTEST_EXPECT_EQ(t, f.inode()->i_size, 13);
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, f.read_at(0, buf, sizeof(buf)), 13);
	KTEST_EXPECT_STREQ(t, buf, "hello, world!");
}

bool sigxfsz_pending(void)
{
	return sigismember(&current->pending.signal, SIGXFSZ) ||
	       sigismember(&current->signal->shared_pending.signal, SIGXFSZ);
}

/*
 * The file-size limits: the task's resource limit (with its signal), the
 * 2 GiB limit of files opened without the large-file flag (no signal),
 * and the super block's s_maxbytes. A write at the limit fails with
 * -EFBIG; one that straddles it is shortened to end there. Each case runs
 * in a child, whose limit and signals are its own.
 */
void size_limits(struct ktest *t)
{
	constexpr loff_t NOLIMIT = -1;
	static const struct {
		const char *name;
		loff_t fsize;      /* RLIMIT_FSIZE, or NOLIMIT */
		bool largefile;
		loff_t maxbytes;
		loff_t pos;
		size_t len;
		ssize_t want;
		bool signal;
	} cases[] = {
		{ "at the resource limit", 10000, true, 1LL << 40, 10000, 10, -EFBIG, true },
		{ "past the resource limit", 10000, true, 1LL << 40, 20000, 10, -EFBIG, true },
		{ "straddles the resource limit", 10000, true, 1LL << 40, 9990, 100, 10, false },
		{ "below the resource limit", 10000, true, 1LL << 40, 0, 100, 100, false },
		{ "at 2 GiB without large-file", NOLIMIT, false, 1LL << 40, 0x7fffffff, 10, -EFBIG, false },
		{ "straddles 2 GiB without large-file", NOLIMIT, false, 1LL << 40, 0x7fffffff - 4, 10, 4, false },
		{ "past 2 GiB with large-file", NOLIMIT, true, 1LL << 40, 0x7fffffff, 10, 10, false },
		{ "at s_maxbytes", NOLIMIT, true, 3 * PAGE_SIZE, 3 * PAGE_SIZE, 10, -EFBIG, false },
		{ "straddles s_maxbytes", NOLIMIT, true, 3 * PAGE_SIZE, 3 * PAGE_SIZE - 3, 10, 3, false },
		{ "empty write past every limit", 10000, false, 3 * PAGE_SIZE, 1LL << 35, 0, 0, false },
		{ "resource limit above every offset", (loff_t)(1ULL << 63), true, 1LL << 40, 0, 10, 10, false },
		{ "resource limit just below all ones", (loff_t)~1ULL, true, 1LL << 40, 4096, 10, 10, false },
	};
	static char data[128];

	for (const auto &c : cases) {
		FileOpts o;
		o.maxbytes = c.maxbytes;
		o.flags = c.largefile ? O_RDWR | O_LARGEFILE : O_RDWR;
		File f(t, o);
		KTEST_ASSERT(t, f.ok());
		struct timespec64 mtime = { 1, 0 };
		f.inode()->i_mtime = mtime;
		ssize_t got = 0;
		bool signalled = false;

		int code = ktest_child::run_in_child([&]() {
			if (c.fsize != NOLIMIT)
				current->signal->rlim[RLIMIT_FSIZE].rlim_cur = (unsigned long)c.fsize;
			allow_signal(SIGXFSZ);
			got = f.write_at(c.pos, data, c.len);
			signalled = sigxfsz_pending();
			flush_signals(current);
			return 0;
		});
		KTEST_ASSERT(t, code == 0);
		if (got != c.want || signalled != c.signal)
			ktest_fail(t, __FILE__, __LINE__, "%s: wrote %ld (want %ld), signal %d (want %d)", c.name,
				   (long)got, (long)c.want, signalled, c.signal);
		/* Only a write that wrote something updates the times. */
		KTEST_EXPECT_EQ(t, f.inode()->i_mtime.tv_sec == 1, got <= 0);
		if (got > 0)
			KTEST_EXPECT_EQ(t, f.inode()->i_size, c.pos + got);
		/* Nothing of the refused writes reached the cache. */
		if (got <= 0)
			KTEST_EXPECT_EQ(t, f.mapping()->nrpages, 0);
	}
}

/*
 * A user buffer whose second page is not mapped: the first page is
 * written, and the write reports just that.
 */
void partly_mapped_user_buffer(struct ktest *t)
{
	File f(t);
	KTEST_ASSERT(t, f.ok());
	BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	unsigned long a = mm.map(2, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, a);
	for (unsigned long off = 0; off < PAGE_SIZE; off += sizeof(long))
		KTEST_ASSERT(t, write_word(a + off, 0x0101010101010101UL * (off / 8 % 200)) == 0);
	KTEST_ASSERT(t, vm_munmap(a + PAGE_SIZE, PAGE_SIZE) == 0);

	struct iovec iov = { (void __user *)a, 2 * PAGE_SIZE };
	struct iov_iter iter;
	struct kiocb kiocb;
	iov_iter_init(&iter, WRITE, &iov, 1, 2 * PAGE_SIZE);
	init_sync_kiocb(&kiocb, f.file());
	kiocb.ki_pos = 0;
	KTEST_EXPECT_EQ(t, generic_file_write_iter(&kiocb, &iter), (ssize_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, kiocb.ki_pos, (loff_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, f.inode()->i_size, (loff_t)PAGE_SIZE);

	/* Nothing mapped at all: -EFAULT, nothing written. */
	iov.iov_base = (void __user *)(a + PAGE_SIZE);
	iov.iov_len = 100;
	iov_iter_init(&iter, WRITE, &iov, 1, 100);
	kiocb.ki_pos = 0;
	KTEST_EXPECT_EQ(t, generic_file_write_iter(&kiocb, &iter), -EFAULT);
	KTEST_EXPECT_EQ(t, f.inode()->i_size, (loff_t)PAGE_SIZE);

	static u8 buf[PAGE_SIZE];
	KTEST_EXPECT_EQ(t, f.read_at(0, buf, sizeof(buf)), (ssize_t)PAGE_SIZE);
	bool same = true;
	for (unsigned long off = 0; off < PAGE_SIZE; off++)
		same &= buf[off] == (u8)(off / 8 % 200);
	KTEST_EXPECT(t, same);
}

/*
 * A shared mapping and the file's read and write see the same bytes both
 * ways; a write through the mapping dirties the page. A private mapping's
 * writes stay in its copy.
 */
void shared_mapping_coherence(struct ktest *t)
{
	File f(t);
	KTEST_ASSERT(t, f.ok());
	static u8 buf[2 * PAGE_SIZE];
	memset(buf, 0x11, sizeof(buf));
	KTEST_ASSERT(t, f.write_at(0, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
	/* The test dirtied the pages by writing them: clean them so that the mapping's write shows. */
	for (pgoff_t i = 0; i < 2; i++) {
		struct page *page = f.get(i);
		KTEST_ASSERT(t, page);
		lock_page(page);
		cancel_dirty_page(page);
		unlock_page(page);
		put_page(page);
	}

	BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	unsigned long a = vm_mmap(f.file(), 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	unsigned long p = vm_mmap(f.file(), 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(p));

	/* The file's write shows in both mappings. */
	KTEST_EXPECT_EQ(t, read_word(a + 8), 0x1111111111111111L);
	KTEST_EXPECT_EQ(t, read_word(p + 8), 0x1111111111111111L);
	u64 v = 0x2222222222222222ULL;
	KTEST_EXPECT_EQ(t, f.write_at(PAGE_SIZE + 16, &v, sizeof(v)), 8);
	KTEST_EXPECT_EQ(t, read_word(a + PAGE_SIZE + 16), (long)v);
	KTEST_EXPECT_EQ(t, read_word(p + PAGE_SIZE + 16), (long)v);

	/* The shared mapping's write shows in the file, dirties the page, and updates the times. */
	struct page *page = f.get(0);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT(t, !PageDirty(page));
	struct timespec64 mtime = { 1, 0 };
	f.inode()->i_mtime = mtime;
	KTEST_EXPECT_EQ(t, write_word(a + 24, 0x3333333333333333UL), 0);
	KTEST_EXPECT(t, PageDirty(page));
	KTEST_EXPECT(t, f.inode()->i_mtime.tv_sec != 1);
	put_page(page);
	u64 got = 0;
	KTEST_EXPECT_EQ(t, f.read_at(24, &got, sizeof(got)), 8);
	KTEST_EXPECT_EQ(t, got, 0x3333333333333333ULL);

	/* The private mapping's write is its own: the file and the shared mapping keep theirs. */
	KTEST_EXPECT_EQ(t, write_word(p + 32, 0x4444444444444444UL), 0);
	KTEST_EXPECT_EQ(t, read_word(p + 32), 0x4444444444444444L);
	KTEST_EXPECT_EQ(t, read_word(a + 32), 0x1111111111111111L);
	KTEST_EXPECT_EQ(t, f.read_at(32, &got, sizeof(got)), 8);
	KTEST_EXPECT_EQ(t, got, 0x1111111111111111ULL);
	/* A later write of the file no longer reaches the private copy of that page. */
	KTEST_EXPECT_EQ(t, f.write_at(40, &v, sizeof(v)), 8);
	KTEST_EXPECT_EQ(t, read_word(a + 40), (long)v);
	KTEST_EXPECT_EQ(t, read_word(p + 40), 0x1111111111111111L);

	KTEST_EXPECT_EQ(t, vm_munmap(a, 2 * PAGE_SIZE), 0);
	KTEST_EXPECT_EQ(t, vm_munmap(p, 2 * PAGE_SIZE), 0);
}

constexpr unsigned long kAroundBase = 0x40000000UL; /* aligned to the 64 KiB window */

/*
 * One read fault maps the cached, up-to-date neighbours in the aligned
 * fault-around window, and only those: not the pages that are not cached
 * and not those past the end of the file.
 */
void fault_around_maps_cached_neighbours(struct ktest *t)
{
	KTEST_ASSERT(t, fault_around_bytes == 65536);
	static const struct {
		unsigned long cached;   /* pages 0..cached-1 written, so cached */
		loff_t size;            /* then the file's size */
		unsigned long fault;    /* the page read through the mapping */
		unsigned long mapped;   /* file pages the space maps after the one fault */
	} cases[] = {
		{ 16, 16 * PAGE_SIZE, 5, 16 },
		{ 8, 16 * PAGE_SIZE, 3, 8 },      /* pages 8..15 are holes not yet in the cache */
		{ 16, 10 * PAGE_SIZE + 1, 2, 11 }, /* the page holding the end, none the truncation cut */
		{ 32, 32 * PAGE_SIZE, 20, 16 },   /* the window of pages 16..31 only */
	};
	static u8 buf[PAGE_SIZE];

	for (const auto &c : cases) {
		File f(t);
		KTEST_ASSERT(t, f.ok());
		memset(buf, 0x5a, sizeof(buf));
		for (unsigned long i = 0; i < c.cached; i++)
			KTEST_ASSERT(t, f.write_at((loff_t)(i * PAGE_SIZE), buf, PAGE_SIZE) == (ssize_t)PAGE_SIZE);
		KTEST_ASSERT(t, f.set_size(c.size) == 0);

		BorrowedSpace mm;
		KTEST_ASSERT(t, mm.ok());
		unsigned long len = 32 * PAGE_SIZE;
		unsigned long a = vm_mmap(f.file(), kAroundBase, len, PROT_READ, MAP_SHARED | MAP_FIXED, 0);
		KTEST_ASSERT(t, a == kAroundBase);
		KTEST_EXPECT_EQ(t, read_word(a + c.fault * PAGE_SIZE), 0x5a5a5a5a5a5a5a5aL);
		KTEST_EXPECT_EQ(t, ktest_mm::rss_total(mm.mm(), MM_FILEPAGES), (long)c.mapped);
		KTEST_EXPECT_EQ(t, vm_munmap(a, len), 0);
	}
}

/*
 * Fault-around maps only what it can without waiting: a locked page, one
 * not up to date and one carrying the readahead marker are left to their
 * own faults, and a page whose pte is already there keeps it (counted once).
 */
void fault_around_leaves_busy_pages(struct ktest *t)
{
	KTEST_ASSERT(t, fault_around_bytes == 65536);
	File f(t);
	KTEST_ASSERT(t, f.ok());
	static u8 buf[PAGE_SIZE];
	memset(buf, 0x5a, sizeof(buf));
	for (unsigned long i = 0; i < 16; i++)
		KTEST_ASSERT(t, f.write_at((loff_t)(i * PAGE_SIZE), buf, PAGE_SIZE) == (ssize_t)PAGE_SIZE);

	BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	unsigned long len = 16 * PAGE_SIZE;
	unsigned long a = vm_mmap(f.file(), kAroundBase, len, PROT_READ, MAP_SHARED | MAP_FIXED, 0);
	KTEST_ASSERT(t, a == kAroundBase);

	/* Page 9 first, alone. */
	fault_around_bytes = PAGE_SIZE;
	long first = read_word(a + 9 * PAGE_SIZE);
	fault_around_bytes = 65536;
	KTEST_EXPECT_EQ(t, first, 0x5a5a5a5a5a5a5a5aL);
	KTEST_EXPECT_EQ(t, ktest_mm::rss_total(mm.mm(), MM_FILEPAGES), 1L);

	struct page *locked = f.get(3), *stale = f.get(5), *marked = f.get(7), *mapped = f.get(9);
	KTEST_ASSERT(t, locked && stale && marked && mapped);
	lock_page(locked);
	ClearPageUptodate(stale);
	SetPageReclaim(marked);
	KTEST_EXPECT_EQ(t, read_word(a), 0x5a5a5a5a5a5a5a5aL);
	KTEST_EXPECT_EQ(t, ktest_mm::rss_total(mm.mm(), MM_FILEPAGES), 13L);
	KTEST_EXPECT_EQ(t, page_mapcount(mapped), 1);
	KTEST_EXPECT_EQ(t, page_mapcount(locked) + page_mapcount(stale) + page_mapcount(marked), 0);
	unlock_page(locked);
	SetPageUptodate(stale);
	ClearPageReclaim(marked);

	/* Each of them is then mapped by its own fault. */
	static const unsigned long left[] = { 3, 5, 7 };
	for (unsigned long i : left)
		KTEST_EXPECT_EQ(t, read_word(a + i * PAGE_SIZE), 0x5a5a5a5a5a5a5a5aL);
	KTEST_EXPECT_EQ(t, ktest_mm::rss_total(mm.mm(), MM_FILEPAGES), 16L);
	put_page(locked);
	put_page(stale);
	put_page(marked);
	put_page(mapped);
	KTEST_EXPECT_EQ(t, vm_munmap(a, len), 0);
}

/*
 * The page holding the last byte of the file can be faulted in; the next
 * page of the mapping is a bus error for the fault path, -EFAULT for a
 * kernel access, and stays a bus error for a write.
 */
void fault_past_eof_is_bus_error(struct ktest *t)
{
	File f(t);
	KTEST_ASSERT(t, f.ok());
	static u8 buf[5000];
	memset(buf, 0x77, sizeof(buf));
	KTEST_ASSERT(t, f.write_at(0, buf, sizeof(buf)) == (ssize_t)sizeof(buf));

	BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	unsigned long a = vm_mmap(f.file(), 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a));
	KTEST_EXPECT_EQ(t, read_word(a + 4096 + 896), 0x7777777777777777L);
	/* Past the last byte in its page: zeroes. */
	KTEST_EXPECT_EQ(t, read_word(a + 4096 + 904), 0L);
	KTEST_EXPECT_EQ(t, read_word(a + 2 * PAGE_SIZE), -EFAULT);
	KTEST_EXPECT_EQ(t, write_word(a + 2 * PAGE_SIZE, 1), -EFAULT);

	struct vm_area_struct *vma = mm.vma(a);
	KTEST_ASSERT(t, vma);
	static const unsigned int fault_flags[] = { 0, FAULT_FLAG_WRITE };
	for (unsigned int flags : fault_flags) {
		down_read(&mm.mm()->mmap_sem);
		int ret = handle_mm_fault(vma, a + 2 * PAGE_SIZE, flags);
		up_read(&mm.mm()->mmap_sem);
		KTEST_EXPECT_EQ(t, ret & VM_FAULT_ERROR, VM_FAULT_SIGBUS);
	}
	/* Nothing was added to the cache for the faults past the end. */
	KTEST_EXPECT(t, !f.cached(2));
	KTEST_EXPECT_EQ(t, vm_munmap(a, 3 * PAGE_SIZE), 0);
}

/*
 * Direct writes: a mapping without direct I/O cannot be opened for it; a
 * range with no cached pages goes to direct_IO whole and grows the file;
 * a range holding a page the invalidation cannot drop (dirty, and never
 * written back here) is written through the cache instead.
 */
void direct_writes(struct ktest *t)
{
	FileOpts o;
	o.flags = O_RDWR | O_LARGEFILE | O_DIRECT;
	{
		File none(t, o);
		KTEST_EXPECT(t, !none.ok());
	}
	o.direct_io = true;
	File f(t, o);
	KTEST_ASSERT(t, f.ok());
	static u8 buf[2 * PAGE_SIZE];
	memset(buf, 0x3c, sizeof(buf));

	ktest_pc::direct_calls = {};
	loff_t pos = PAGE_SIZE;
	KTEST_EXPECT_EQ(t, f.write(&pos, buf, sizeof(buf)), (ssize_t)sizeof(buf));
	KTEST_EXPECT_EQ(t, pos, (loff_t)(3 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, ktest_pc::direct_calls.nr, 1);
	KTEST_EXPECT_EQ(t, ktest_pc::direct_calls.pos, (loff_t)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, ktest_pc::direct_calls.len, sizeof(buf));
	KTEST_EXPECT_EQ(t, f.inode()->i_size, (loff_t)(3 * PAGE_SIZE));
	KTEST_EXPECT_EQ(t, f.mapping()->nrpages, 0);

	/* A dirty page in the range: the write goes through the cache, all of it. */
	struct file *buffered = dentry_open(&f.file()->f_path, O_RDWR | O_LARGEFILE, current_cred());
	KTEST_ASSERT(t, !IS_ERR(buffered));
	struct kvec kv = { (void *)"zz", 2 };
	struct iov_iter iter;
	struct kiocb kiocb;
	iov_iter_kvec(&iter, WRITE | ITER_KVEC, &kv, 1, 2);
	init_sync_kiocb(&kiocb, buffered);
	kiocb.ki_pos = PAGE_SIZE + 10;
	KTEST_EXPECT_EQ(t, buffered->f_op->write_iter(&kiocb, &iter), 2);

	ktest_pc::direct_calls = {};
	memset(buf, 0x4d, sizeof(buf));
	KTEST_EXPECT_EQ(t, f.write_at(PAGE_SIZE, buf, 100), 100);
	KTEST_EXPECT_EQ(t, ktest_pc::direct_calls.nr, 0);

	/* Read back through the cache (the direct file would read through direct_IO). */
	u8 got[100];
	kv = { got, sizeof(got) };
	iov_iter_kvec(&iter, READ | ITER_KVEC, &kv, 1, sizeof(got));
	init_sync_kiocb(&kiocb, buffered);
	kiocb.ki_pos = PAGE_SIZE;
	KTEST_EXPECT_EQ(t, buffered->f_op->read_iter(&kiocb, &iter), (ssize_t)sizeof(got));
	bool ok = true;
	for (size_t i = 0; i < sizeof(got); i++)
		ok &= got[i] == 0x4d;
	KTEST_EXPECT(t, ok);
	fput(buffered);
}

/*
 * A short direct write: the rest goes through the cache, except on a
 * direct-access file, which has no cache to write it through and reports
 * the short count.
 */
void short_direct_writes(struct ktest *t)
{
	static const struct {
		bool direct_access;
		ssize_t result;
		unsigned long cached;
	} cases[] = {
		{ false, 2 * PAGE_SIZE, 1 },
		{ true, PAGE_SIZE, 0 },
	};
	static u8 buf[2 * PAGE_SIZE];
	memset(buf, 0x5e, sizeof(buf));

	for (const auto &c : cases) {
		FileOpts o;
		o.flags = O_RDWR | O_LARGEFILE | O_DIRECT;
		o.direct_io = true;
		File f(t, o);
		KTEST_ASSERT(t, f.ok());
		if (c.direct_access)
			f.inode()->i_flags |= S_DAX;
		ktest_pc::direct_calls = {};
		ktest_pc::direct_calls.limit = PAGE_SIZE;
		loff_t pos = 0;
		KTEST_EXPECT_EQ(t, f.write(&pos, buf, sizeof(buf)), c.result);
		KTEST_EXPECT_EQ(t, pos, (loff_t)c.result);
		KTEST_EXPECT_EQ(t, ktest_pc::direct_calls.nr, 1);
		KTEST_EXPECT_EQ(t, f.mapping()->nrpages, c.cached);
		ktest_pc::direct_calls = {};
		f.inode()->i_flags &= ~S_DAX;
	}
}

/*
 * A copy from the user that stops short inside write_begin/write_end (the
 * source faulted with page faults off): the bytes the copy did not reach
 * keep what the file held there, and only the copied ones count. A new
 * page past the end shows zeroes before the copied bytes, and the size
 * ends after them.
 */
void short_copy_keeps_file_bytes(struct ktest *t)
{
	static const struct {
		const char *name;
		loff_t pos;
		unsigned len;
		unsigned copied;
		loff_t size;   /* i_size afterwards */
	} cases[] = {
		{ "half of a range over data", 100, 200, 50, PAGE_SIZE },
		{ "nothing of a range over data", 100, 200, 0, PAGE_SIZE },
		{ "half of a whole page over data", 0, PAGE_SIZE, 1000, PAGE_SIZE },
		{ "half of a range on a new page", 2 * PAGE_SIZE + 10, 100, 40, 2 * PAGE_SIZE + 50 },
	};
	static u8 old[PAGE_SIZE], got[3 * PAGE_SIZE], model[3 * PAGE_SIZE];
	memset(old, 0x41, sizeof(old));

	for (const auto &c : cases) {
		File f(t);
		KTEST_ASSERT(t, f.ok());
		KTEST_ASSERT(t, f.write_at(0, old, sizeof(old)) == (ssize_t)sizeof(old));
		memset(model, 0, sizeof(model));
		memcpy(model, old, sizeof(old));

		struct page *page = nullptr;
		void *fsdata = nullptr;
		KTEST_ASSERT(t, pagecache_write_begin(f.file(), f.mapping(), c.pos, c.len, 0, &page, &fsdata) == 0);
		const unsigned from = (unsigned)(c.pos & (PAGE_SIZE - 1));
		u8 *kaddr = (u8 *)kmap(page);
		memset(kaddr + from, 0x42, c.copied);
		kunmap(page);
		memset(model + c.pos, 0x42, c.copied);
		KTEST_EXPECT_EQ(t, pagecache_write_end(f.file(), f.mapping(), c.pos, c.len, c.copied, page, fsdata),
				(int)c.copied);
		KTEST_EXPECT_EQ(t, f.inode()->i_size, c.size);

		memset(got, 0xee, sizeof(got));
		KTEST_EXPECT_EQ(t, f.read_at(0, got, sizeof(got)), (ssize_t)c.size);
		if (memcmp(got, model, (size_t)c.size))
			ktest_fail(t, __FILE__, __LINE__, "%s: the file's bytes changed outside the copy", c.name);
	}
}

struct FaultJob {
	struct mm_struct *mm;
	unsigned long addr;
	bool direct;
	long result;
	struct completion done;
};

/*
 * A user access (its fault may drop mmap_sem and be retried), or one call
 * of handle_mm_fault without retry, as page pinning makes: that one waits
 * for the page lock with mmap_sem held and carries on from there.
 */
int fault_thread(void *arg)
{
	FaultJob *job = static_cast<FaultJob *>(arg);

	use_mm(job->mm);
	if (job->direct) {
		down_read(&job->mm->mmap_sem);
		job->result = handle_mm_fault(find_vma(job->mm, job->addr), job->addr, 0);
		up_read(&job->mm->mmap_sem);
	} else {
		job->result = read_word(job->addr);
	}
	unuse_mm(job->mm);
	complete(&job->done);
	return 0;
}

/*
 * A fault that waits for the lock of a page that the file loses meanwhile
 * (its size cut below the page, the page removed while locked) looks the
 * page up again and ends in a bus error, reading nothing back into the
 * cache past the new end.
 */
void fault_waiting_for_a_truncated_page(struct ktest *t)
{
	static const struct {
		bool direct;
		long want;
	} cases[] = {
		{ false, -EFAULT },
		{ true, VM_FAULT_SIGBUS },
	};
	for (const auto &c : cases) {
		File f(t);
		KTEST_ASSERT(t, f.ok());
		static u8 buf[2 * PAGE_SIZE];
		memset(buf, 0x66, sizeof(buf));
		KTEST_ASSERT(t, f.write_at(0, buf, sizeof(buf)) == (ssize_t)sizeof(buf));
		BorrowedSpace mm;
		KTEST_ASSERT(t, mm.ok());
		unsigned long a = vm_mmap(f.file(), 0, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
		KTEST_ASSERT(t, !IS_ERR_VALUE(a));
		struct page *page = f.get(1);
		KTEST_ASSERT(t, page);
		lock_page(page);

		FaultJob job = { mm.mm(), a + PAGE_SIZE, c.direct, 0, {} };
		init_completion(&job.done);
		struct task_struct *k = kthread_run(fault_thread, &job, "pc_fault_kt");
		KTEST_ASSERT(t, !IS_ERR(k));
		/* The faulting thread sleeps on the page lock (it cannot get past it). */
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(k); }, 30000000000ULL));
		KTEST_EXPECT(t, !completion_done(&job.done));

		WRITE_ONCE(f.inode()->i_size, (loff_t)PAGE_SIZE);
		KTEST_EXPECT_EQ(t, truncate_inode_page(f.mapping(), page), 0);
		unlock_page(page);
		put_page(page);
		wait_for_completion(&job.done);
		KTEST_EXPECT_EQ(t, job.result, c.want);
		KTEST_EXPECT(t, !f.cached(1));
		KTEST_EXPECT_EQ(t, f.mapping()->nrpages, 1UL);
		KTEST_EXPECT_EQ(t, read_word(a), 0x6666666666666666L);
		KTEST_EXPECT_EQ(t, vm_munmap(a, 2 * PAGE_SIZE), 0);
	}
}

constinit const struct address_space_operations no_readpage_aops = {};

/*
 * generic_file_readonly_mmap refuses a shared area that may become
 * writable and takes a private one; a mapping that cannot read pages
 * cannot be mapped at all.
 */
void mmap_checks(struct ktest *t)
{
	File f(t);
	KTEST_ASSERT(t, f.ok());
	static const struct {
		unsigned long flags;
		int want;
	} cases[] = {
		{ VM_SHARED | VM_MAYWRITE | VM_READ, -EINVAL },
		{ VM_SHARED | VM_MAYREAD | VM_READ, 0 },
		{ VM_MAYWRITE | VM_MAYREAD | VM_READ, 0 },
	};
	for (const auto &c : cases) {
		struct vm_area_struct vma = {};
		vma.vm_flags = c.flags;
		KTEST_EXPECT_EQ(t, generic_file_readonly_mmap(f.file(), &vma), c.want);
		KTEST_EXPECT(t, vma.vm_ops == (c.want ? nullptr : &generic_file_vm_ops));
	}

	const struct address_space_operations *saved = f.mapping()->a_ops;
	f.mapping()->a_ops = &no_readpage_aops;
	struct vm_area_struct vma = {};
	vma.vm_flags = VM_MAYREAD | VM_READ;
	KTEST_EXPECT_EQ(t, generic_file_mmap(f.file(), &vma), -ENOEXEC);
	KTEST_EXPECT_EQ(t, generic_file_readonly_mmap(f.file(), &vma), -ENOEXEC);
	f.mapping()->a_ops = saved;
}

constinit const struct ktest_case pc_write_cases[] = {
	KTEST_CASE(random_writes_read_back),
	KTEST_CASE(append_writes_at_the_end),
	KTEST_CASE(size_limits),
	KTEST_CASE(partly_mapped_user_buffer),
	KTEST_CASE(shared_mapping_coherence),
	KTEST_CASE(fault_around_maps_cached_neighbours),
	KTEST_CASE(fault_past_eof_is_bus_error),
	KTEST_CASE(fault_waiting_for_a_truncated_page),
	KTEST_CASE(mmap_checks),
	KTEST_CASE(direct_writes),
	KTEST_CASE(short_direct_writes),
	KTEST_CASE(short_copy_keeps_file_bytes),
	KTEST_CASE(fault_around_leaves_busy_pages),
};

} // namespace

/* The suite's name has a dot, which KTEST_SUITE's identifier cannot carry. */
[[gnu::used, gnu::retain, gnu::section("ktest_suites"), gnu::aligned(8)]]
constinit static const struct ktest_suite pc_write_suite = {
	"pc.write", pc_write_cases, sizeof(pc_write_cases) / sizeof(pc_write_cases[0]), nullptr,
};
