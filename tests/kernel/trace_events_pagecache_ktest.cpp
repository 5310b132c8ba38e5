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

} // namespace

KTEST_SUITE(trace_events_pagecache, KTEST_CASE(file_pages_enter_and_leave_the_cache),
	    KTEST_CASE(oom_score_line_is_signed));
