/*
 * Frame buffers in ordinary memory: deferred I/O seen from a process that
 * writes through a mapping of /dev/fb (the pages reach the driver once, in
 * page order, and a page written again after a flush is flushed again), and
 * the read/write operations without a bounce buffer at the edges of the
 * memory.
 */
#include <varno/ktest.h>
#include <varno/fb.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/mm_types.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>
#include "ktest_uprog.h"
#include "ktest_user_page.h"

namespace {

constexpr unsigned long PAGES = 8;
constexpr unsigned long SIZE = PAGES * PAGE_SIZE;
constexpr const char *NODE = "/ktest_fb_defio";

/* What the driver was handed, flush by flush. */
struct Flushes {
	int calls;
	int first_io;
	int n[4];
	pgoff_t pages[4][PAGES];
};

constinit Flushes fl;

void record_io(struct fb_info *info, struct list_head *pagelist)
{
	if (fl.calls < 4) {
		struct page *p;
		int k = 0;
		list_for_each_entry(p, pagelist, lru)
			if (k < (int)PAGES)
				fl.pages[fl.calls][k++] = p->index;
		fl.n[fl.calls] = k;
	}
	fl.calls++;
}

void record_first(struct fb_info *info)
{
	fl.first_io++;
}

/* Long enough that only fsync starts a flush while a case runs. */
constinit struct fb_deferred_io defio = {
	.delay = 600 * HZ,
	.first_io = record_first,
	.deferred_io = record_io,
};

void defio_destroy(struct fb_info *info)
{
	fb_deferred_io_cleanup(info);
	vfree(info->screen_buffer);
	framebuffer_release(info);
}

/* The driver's own table: deferred I/O sets its mmap slot. */
constinit struct fb_ops defio_ops = {
	.owner = nullptr,
	.fb_read = fb_sys_read,
	.fb_write = fb_sys_write,
	.fb_fillrect = sys_fillrect,
	.fb_copyarea = sys_copyarea,
	.fb_imageblit = sys_imageblit,
	.fb_destroy = defio_destroy,
};

u32 user_dev(dev_t dev)
{
	return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
}

/* A registered deferred-I/O frame buffer with its node at NODE, or NULL. */
struct fb_info *defio_register(void)
{
	memset(&fl, 0, sizeof(fl));
	struct fb_info *info = framebuffer_alloc(0, nullptr);
	if (!info)
		return nullptr;
	info->screen_buffer = static_cast<char *>(vzalloc(SIZE));
	if (!info->screen_buffer) {
		framebuffer_release(info);
		return nullptr;
	}
	info->fbops = &defio_ops;
	info->flags = FB_INFO_VIRTUAL;
	strscpy(info->fix.id, "defio", sizeof(info->fix.id));
	info->fix.type = FB_TYPE_PACKED_PIXELS;
	info->fix.visual = FB_VISUAL_TRUECOLOR;
	info->fix.line_length = 256 * 4;
	info->fix.smem_len = SIZE;
	info->var.xres = info->var.xres_virtual = 256;
	info->var.yres = info->var.yres_virtual = SIZE / (256 * 4);
	info->var.bits_per_pixel = 32;
	info->fbdefio = &defio;
	fb_deferred_io_init(info);
	if (register_framebuffer(info)) {
		defio_destroy(info);
		return nullptr;
	}
	ktest_user::KernelAccess ka;
	(void)do_unlinkat(AT_FDCWD, NODE);
	if (do_mknodat(AT_FDCWD, NODE, S_IFCHR | 0600, user_dev(MKDEV(FB_MAJOR, info->node)))) {
		unregister_framebuffer(info);
		return nullptr;
	}
	return info;
}

void defio_unregister(struct fb_info *info)
{
	{
		ktest_user::KernelAccess ka;
		(void)do_unlinkat(AT_FDCWD, NODE);
	}
	flush_delayed_fput();
	unregister_framebuffer(info);
}

const char *const passed[] = { "fb_defio: passed", nullptr };

void pages_reach_the_driver_in_order(struct ktest *t)
{
	struct fb_info *info = defio_register();
	KTEST_ASSERT(t, info);
	KTEST_EXPECT_EQ(t, defio_ops.fb_mmap, fb_deferred_io_mmap);

	/* 5, 1, 3 and 5 again, a flush; after it, page 1 once more and a flush. */
	static const char *const args[] = { NODE, "8", "5", "1", "3", "5", "fsync", "sleep",
					    "1", "fsync", nullptr };
	ktest_uprog::check_run(t, { "fb_defio", args, passed });
	flush_delayed_work(&info->deferred_work);

	KTEST_EXPECT_EQ(t, fl.calls, 2);
	KTEST_EXPECT_EQ(t, fl.n[0], 3);
	KTEST_EXPECT_EQ(t, fl.pages[0][0], 1ul);
	KTEST_EXPECT_EQ(t, fl.pages[0][1], 3ul);
	KTEST_EXPECT_EQ(t, fl.pages[0][2], 5ul);
	KTEST_EXPECT_EQ(t, fl.n[1], 1);
	KTEST_EXPECT_EQ(t, fl.pages[1][0], 1ul);
	KTEST_EXPECT_EQ(t, fl.first_io, 2);

	/* The bytes are in the frame-buffer memory; untouched pages stay as they were. */
	for (unsigned long pg = 0; pg < PAGES; pg++) {
		char want = pg == 1 || pg == 3 || pg == 5 ? (char)('a' + pg) : 0;
		KTEST_EXPECT_EQ(t, info->screen_buffer[pg * PAGE_SIZE + 1], want);
	}

	/* A reader alone gives the driver nothing to push. */
	memset(&fl, 0, sizeof(fl));
	static const char *const reader[] = { NODE, "8", "fsync", nullptr };
	ktest_uprog::check_run(t, { "fb_defio", reader, passed });
	flush_delayed_work(&info->deferred_work);
	KTEST_EXPECT_EQ(t, fl.first_io, 0);
	KTEST_EXPECT(t, fl.calls <= 1 && fl.n[0] == 0);

	defio_unregister(info);
	KTEST_EXPECT(t, defio_ops.fb_mmap == nullptr);
}

/*
 * Writes left pending when the last file closes reach the driver at the
 * close, not a delay later through the address space of a file (and inode)
 * that is gone: the program writes pages 6 and 2 and exits without fsync.
 */
void close_flushes_pending_writes(struct ktest *t)
{
	struct fb_info *info = defio_register();
	KTEST_ASSERT(t, info);

	static const char *const args[] = { NODE, "8", "6", "2", nullptr };
	ktest_uprog::check_run(t, { "fb_defio", args, passed });
	flush_delayed_fput();

	KTEST_EXPECT(t, !delayed_work_pending(&info->deferred_work));
	KTEST_EXPECT_EQ(t, fl.calls, 1);
	KTEST_EXPECT_EQ(t, fl.n[0], 2);
	KTEST_EXPECT_EQ(t, fl.pages[0][0], 2ul);
	KTEST_EXPECT_EQ(t, fl.pages[0][1], 6ul);

	defio_unregister(info);
}

/* read and write of the node: clipping, the size errors and a suspended frame buffer. */
void read_write_edges(struct ktest *t)
{
	struct fb_info *info = defio_register();
	KTEST_ASSERT(t, info);
	struct file *f = filp_open(NODE, O_RDWR, 0);
	KTEST_ASSERT(t, !IS_ERR(f));

	char buf[16];
	loff_t pos;
	{
		ktest_user::KernelAccess ka;

		/* Ten bytes four before the end: four are stored, the position stays. */
		pos = SIZE - 4;
		KTEST_EXPECT_EQ(t, vfs_write(f, "0123456789", 10, &pos), (ssize_t)-ENOSPC);
		KTEST_EXPECT_EQ(t, pos, (loff_t)(SIZE - 4));
		KTEST_EXPECT(t, !memcmp(info->screen_buffer + SIZE - 4, "0123", 4));

		pos = SIZE;
		KTEST_EXPECT_EQ(t, vfs_read(f, buf, 10, &pos), (ssize_t)0);
		pos = SIZE + 1;
		KTEST_EXPECT_EQ(t, vfs_write(f, "x", 1, &pos), (ssize_t)-EFBIG);

		pos = SIZE - 6;
		KTEST_EXPECT_EQ(t, vfs_read(f, buf, 16, &pos), (ssize_t)6);
		KTEST_EXPECT_EQ(t, pos, (loff_t)SIZE);
		KTEST_EXPECT(t, !memcmp(buf + 2, "0123", 4));

		pos = 0;
		KTEST_EXPECT_EQ(t, vfs_write(f, "abc", 3, &pos), (ssize_t)3);
		KTEST_EXPECT_EQ(t, pos, (loff_t)3);
		KTEST_EXPECT(t, !memcmp(info->screen_buffer, "abc", 3));

		/* screen_size, when set, bounds both. */
		info->screen_size = PAGE_SIZE;
		pos = PAGE_SIZE;
		KTEST_EXPECT_EQ(t, vfs_read(f, buf, 1, &pos), (ssize_t)0);
		pos = PAGE_SIZE - 1;
		KTEST_EXPECT_EQ(t, vfs_write(f, "yz", 2, &pos), (ssize_t)-ENOSPC);
		info->screen_size = 0;

		info->state = FB_STATE_SUSPENDED;
		pos = 0;
		KTEST_EXPECT_EQ(t, vfs_read(f, buf, 1, &pos), (ssize_t)-EPERM);
		KTEST_EXPECT_EQ(t, vfs_write(f, "q", 1, &pos), (ssize_t)-EPERM);
		info->state = FB_STATE_RUNNING;
	}

	filp_close(f, nullptr);
	defio_unregister(info);
}

/* A delay of 0 becomes one second; cleanup takes the mmap slot back. */
void default_delay(struct ktest *t)
{
	static struct fb_ops ops;
	static struct fb_deferred_io d;
	struct fb_info *info = framebuffer_alloc(0, nullptr);
	KTEST_ASSERT(t, info);
	memset(&d, 0, sizeof(d));
	d.deferred_io = record_io;
	info->fbops = &ops;
	info->fbdefio = &d;
	fb_deferred_io_init(info);
	KTEST_EXPECT_EQ(t, d.delay, (unsigned long)HZ);
	KTEST_EXPECT_EQ(t, ops.fb_mmap, fb_deferred_io_mmap);
	fb_deferred_io_cleanup(info);
	KTEST_EXPECT(t, ops.fb_mmap == nullptr);
	framebuffer_release(info);
}

} // namespace

KTEST_SUITE(fb_defio, KTEST_CASE(default_delay), KTEST_CASE(read_write_edges),
	    KTEST_CASE(pages_reach_the_driver_in_order), KTEST_CASE(close_flushes_pending_writes));
