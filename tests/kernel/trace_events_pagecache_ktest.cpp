/*
 * Trace events of the page cache, the LRU lists and the OOM score: a file
 * written whole and removed (its pages put on an LRU list with the letters
 * of their kind and deleted from the cache, by inode and byte offset), and
 * a score adjustment at the bottom of its range.
 */
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/pagemap.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/splice.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/trace_events_oom.h>
#include <varno/trace_events_filemap.h>
#include <varno/trace_events_pagemap.h>
#include <varno/page-flags.h>
#include "ktest_tracefs.h"
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t BUF = 256 * 1024;
const char FILE_NAME[] = "/kt_trace_pagecache";

/* The trace's text after fire() ran with the named systems' events on. */
template <typename Fire> char *record_systems(const char *const *systems, size_t n, char *buf, Fire fire)
{
	char path[80];
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	for (size_t i = 0; i < n; i++) {
		snprintf(path, sizeof(path), "events/%s/enable", systems[i]);
		ktest_tracefs::write(path, "1");
	}
	fire();
	for (size_t i = 0; i < n; i++) {
		snprintf(path, sizeof(path), "events/%s/enable", systems[i]);
		ktest_tracefs::write(path, "0");
	}
	ktest_tracefs::read("trace", buf, BUF);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	return buf;
}

/* Four pages written to a new file, put on the LRU lists, then the file removed. */
void file_pages_enter_and_leave_the_cache(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	char *data = static_cast<char *>(kzalloc(4 * PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf && data);
	static const char *const systems[] = { "filemap", "pagemap" };
	unsigned long ino = 0;
	dev_t dev = 0;
	long wrote = 0;
	record_systems(systems, ARRAY_SIZE(systems), buf, [&] {
		struct file *f = filp_open(FILE_NAME, O_CREAT | O_RDWR | O_TRUNC, 0600);
		if (IS_ERR(f))
			return;
		ino = file_inode(f)->i_ino;
		dev = file_inode(f)->i_sb->s_dev;
		wrote = kernel_write(f, data, 4 * PAGE_SIZE, 0);
		lru_add_drain();
		fput(f);
		ktest_user::KernelAccess ka;
		(void)do_unlinkat(AT_FDCWD, (const char __user *)FILE_NAME);
		ktest_vfs::settle();
	});
	KTEST_EXPECT_EQ(t, wrote, (long)(4 * PAGE_SIZE));
	/*
	 * The root file system keeps its pages in shared memory: they are
	 * file pages backed by swap, and enter the cache through its own
	 * insertion (not the generic one the add event marks).
	 */
	char l[128];
	snprintf(l, sizeof(l), "mm_filemap_delete_from_page_cache: dev %d:%d ino %lx page=", (int)MAJOR(dev),
		 (int)MINOR(dev), ino);
	const char *const listed[] = { "mm_lru_insertion: page=", " flags= f b  \n" };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, listed, ARRAY_SIZE(listed)));
	KTEST_EXPECT(t, strstr(buf, "mm_filemap_delete_from_page_cache") && strstr(buf, l));
	bool ofs0 = false, ofs3 = false;
	for (const char *at = strstr(buf, l); at; at = strstr(at + 1, l)) {
		const char *end = strchr(at, '\n');
		ofs0 |= end && end - at > 6 && !strncmp(end - 6, " ofs=0", 6);
		ofs3 |= end && end - at > 10 && !strncmp(end - 10, " ofs=12288", 10);
	}
	KTEST_EXPECT(t, ofs0 && ofs3);
	ktest_tracefs::read("events/filemap/mm_filemap_add_to_page_cache/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "field:dev_t s_dev;\toffset:40;\tsize:4;\tsigned:0;") != nullptr);
	ktest_tracefs::read("events/pagemap/mm_lru_insertion/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned long flags;\toffset:40;\tsize:8;\tsigned:0;") != nullptr);
	kfree(data);
	kfree(buf);
}

/* An adjustment of -1000 prints as a signed 16-bit value, with the task's name. */
void oom_score_line_is_signed(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	static const char *const systems[] = { "oom" };
	const short was = current->signal->oom_score_adj;
	record_systems(systems, ARRAY_SIZE(systems), buf, [&] {
		current->signal->oom_score_adj = -1000;
		trace_oom_score_adj_update(current);
		current->signal->oom_score_adj = was;
	});
	char line[96];
	snprintf(line, sizeof(line), "oom_score_adj_update: pid=%d comm=%s oom_score_adj=-1000\n", current->pid,
		 current->comm);
	KTEST_EXPECT(t, strstr(buf, line) != nullptr);
	ktest_tracefs::read("events/oom/oom_score_adj_update/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "field:char comm[16];\toffset:20;\tsize:16;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:short oom_score_adj;\toffset:36;\tsize:2;\tsigned:1;") != nullptr);
	kfree(buf);
}

/*
 * Page structures of the case's own (no memory behind them) fired by hand:
 * the letters of each kind of page, the head's bits standing for a tail
 * page and the page's own for swap cache and private data; an activated
 * page; a cache page whose host has no super block (its device number
 * then) at index 3.
 */
void page_kinds_and_hosts(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	auto *pages = static_cast<struct page *>(kzalloc(6 * sizeof(struct page), GFP_KERNEL));
	auto *host = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	auto *mapping = static_cast<struct address_space *>(kzalloc(sizeof(struct address_space), GFP_KERNEL));
	KTEST_ASSERT(t, buf && pages && host && mapping);
	auto *anon = reinterpret_cast<struct address_space *>(0x1UL);
	for (int i = 0; i < 6; i++)
		atomic_set(&pages[i]._mapcount, -1);
	/* Mapped, anonymous, swap-backed. */
	atomic_set(&pages[0]._mapcount, 0);
	pages[0].mapping = anon;
	__set_bit(PG_swapbacked, &pages[0].flags);
	/* An unmapped file page with private data. */
	__set_bit(PG_private, &pages[1].flags);
	/* A file page mapped to disk, in the swap cache. */
	__set_bit(PG_mappedtodisk, &pages[2].flags);
	__set_bit(PG_swapcache, &pages[2].flags);
	/* A tail of an anonymous swap-backed head that is mapped to disk, itself in the swap cache with private data. */
	pages[3].mapping = anon;
	__set_bit(PG_swapbacked, &pages[3].flags);
	__set_bit(PG_mappedtodisk, &pages[3].flags);
	pages[4].compound_head = (unsigned long)&pages[3] | 1;
	/* The head is not mapped as a whole either (a tail's mapping is read through its head). */
	atomic_set(compound_mapcount_ptr(&pages[3]), -1);
	__set_bit(PG_swapcache, &pages[4].flags);
	__set_bit(PG_private_2, &pages[4].flags);
	host->i_ino = 0x2a;
	host->i_rdev = MKDEV(7, 3);
	mapping->host = host;
	pages[5].mapping = mapping;
	pages[5].index = 3;

	static const char *const systems[] = { "pagemap", "filemap" };
	record_systems(systems, ARRAY_SIZE(systems), buf, [&] {
		for (int i = 0; i < 5; i++)
			trace_mm_lru_insertion(&pages[i], i);
		trace_mm_lru_activate(&pages[0]);
		trace_mm_filemap_add_to_page_cache(&pages[5]);
		trace_mm_filemap_delete_from_page_cache(&pages[5]);
	});
	static const char *const letters[] = { "Ma b  ", " f   B", " fs d ", " a bd ", " asbdB" };
	char l[5][96], act[96], add[96], del[96];
	ktest_tracefs::line_step steps[8] = {};
	for (int i = 0; i < 5; i++) {
		snprintf(l[i], sizeof(l[i]), " lru=%d flags=%s\n", i, letters[i]);
		steps[i] = { { "mm_lru_insertion: page=", l[i] } };
	}
	snprintf(act, sizeof(act), "mm_lru_activate: page=%p pfn=%lu\n", &pages[0], page_to_pfn(&pages[0]));
	steps[5] = { { act } };
	snprintf(add, sizeof(add), "mm_filemap_add_to_page_cache: dev 7:3 ino 2a page=");
	steps[6] = { { add, " ofs=12288\n" } };
	snprintf(del, sizeof(del), "mm_filemap_delete_from_page_cache: dev 7:3 ino 2a page=");
	steps[7] = { { del, " ofs=12288\n" } };
	KTEST_EXPECT(t, ktest_tracefs::lines_in_order(buf, steps, ARRAY_SIZE(steps)));
	ktest_tracefs::read("events/pagemap/mm_lru_activate/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned long pfn;\toffset:24;\tsize:8;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"page=%p pfn=%lu\", REC->page, REC->pfn\n") != nullptr);
	kfree(mapping);
	kfree(host);
	kfree(pages);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_pagecache, KTEST_CASE(file_pages_enter_and_leave_the_cache),
	    KTEST_CASE(oom_score_line_is_signed), KTEST_CASE(page_kinds_and_hosts));
