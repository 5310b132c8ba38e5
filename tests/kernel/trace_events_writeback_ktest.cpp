/*
 * The "writeback" events. Fired by hand on a small fixture (a backing
 * device with a device and one without, a writeback context, a super
 * block, an inode and its mapping): work items with and without a super
 * block, a selection without a cut-off time, names that fill the 32-byte
 * field, a writeback control without a context, a flags word of all ones,
 * a page without a mapping, and the throttling step's set points and tick
 * conversions. Fired for real: a backing device registered, the global
 * dirty thresholds computed, and the two congestion waits.
 */
#include <varno/ktest.h>
#include <varno/backing-dev.h>
#include <varno/device.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/mm_types.h>
#include <varno/mmzone.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_writeback.h>
#include <varno/writeback.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;
/* 40 characters: cut to 32 bytes without NUL in most classes, to 31 and a NUL in two. */
const char LONG_NAME[] = "kt-writeback-device-with-a-forty-char-nm";
static_assert(sizeof(LONG_NAME) == 41);

struct fixture {
	struct device dev, long_dev;
	struct backing_dev_info bdi, nodev_bdi, long_bdi;
	struct bdi_writeback wb, nodev_wb, long_wb;
	struct super_block sb;
	struct address_space mapping;
	struct inode inode;
	struct page page;
};

struct fixture *fixture_new()
{
	auto *f = static_cast<struct fixture *>(kzalloc(sizeof(struct fixture), GFP_KERNEL));
	if (!f)
		return nullptr;
	f->dev.init_name = "kt-wb-dev";
	f->long_dev.init_name = LONG_NAME;
	f->bdi.dev = &f->dev;
	f->long_bdi.dev = &f->long_dev;
	f->wb.bdi = &f->bdi;
	f->nodev_wb.bdi = &f->nodev_bdi;
	f->long_wb.bdi = &f->long_bdi;
	f->sb.s_dev = MKDEV(8, 1);
	f->sb.s_bdi = &f->bdi;
	f->mapping.host = &f->inode;
	f->mapping.writeback_index = 12;
	f->inode.i_sb = &f->sb;
	f->inode.i_mapping = &f->mapping;
	f->inode.i_ino = 77;
	f->inode.i_mode = S_IFREG | 0644;
	f->inode.i_state = I_DIRTY_PAGES | I_SYNC;
	f->inode.dirtied_when = 5000;
	return f;
}

template <typename Fire> void record(char *buf, Fire fire)
{
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	ktest_tracefs::write("events/writeback/enable", "1");
	fire();
	ktest_tracefs::write("events/writeback/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
}

/* Each line's fragments must all appear, in order, after the previous line's. */
void expect_in_order(struct ktest *t, const char *buf, const char *const *frags, size_t n)
{
	const char *at = buf;
	for (size_t i = 0; i < n; i++) {
		const char *hit = strstr(at, frags[i]);
		if (!hit) {
			ktest_fail(t, __FILE__, __LINE__, "missing (in order): %s", frags[i]);
			return;
		}
		at = hit + strlen(frags[i]);
	}
}

void work_items_and_backing_devices(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	struct fixture *f = fixture_new();
	KTEST_ASSERT(t, buf && f);

	static struct wb_writeback_work with_sb, without_sb;
	with_sb = {};
	with_sb.nr_pages = 1024;
	with_sb.sb = &f->sb;
	with_sb.sync_mode = WB_SYNC_ALL;
	with_sb.for_kupdate = 1;
	with_sb.for_background = 1;
	with_sb.reason = WB_REASON_SYNC;
	without_sb = {};
	without_sb.nr_pages = -7;
	without_sb.range_cyclic = 1;
	without_sb.reason = (enum wb_reason)9;
	static unsigned long older;
	older = 4000;

	record(buf, [f] {
		trace_writeback_queue(&f->wb, &with_sb);
		trace_writeback_exec(&f->nodev_wb, &without_sb);
		without_sb.reason = WB_REASON_PERIODIC;
		trace_writeback_queue_io(&f->wb, &without_sb, 3);
		without_sb.older_than_this = &older;
		trace_writeback_queue_io(&f->nodev_wb, &without_sb, 0);
		trace_writeback_pages_written(-2);
		trace_writeback_nowork(&f->long_wb);
		trace_writeback_wake_background(&f->nodev_wb);
		trace_writeback_bdi_register(&f->long_bdi);
	});
	static const char *const lines[] = {
		"writeback_queue: bdi kt-wb-dev: sb_dev 8:1 nr_pages=1024 sync_mode=1 kupdate=1 range_cyclic=0 "
		"background=1 reason=sync cgroup_ino=0\n",
		/* No super block: device 0:0; no device: "(unknown)"; a reason without a name in hexadecimal. */
		"writeback_exec: bdi (unknown): sb_dev 0:0 nr_pages=-7 sync_mode=0 kupdate=0 range_cyclic=1 "
		"background=0 reason=0x9 cgroup_ino=0\n",
		"writeback_queue_io: bdi kt-wb-dev: older=0 age=-1 enqueue=3 reason=periodic cgroup_ino=0\n",
		"writeback_queue_io: bdi (unknown): older=4000 age=",
		" enqueue=0 reason=periodic cgroup_ino=0\n",
		"writeback_pages_written: -2\n",
		/* The name fills the field: printed as its 32 bytes, no further. */
		"writeback_nowork: bdi kt-writeback-device-with-a-forty: cgroup_ino=0\n",
		"writeback_wake_background: bdi (unknown): cgroup_ino=0\n",
		"writeback_bdi_register: bdi kt-writeback-device-with-a-forty\n",
	};
	expect_in_order(t, buf, lines, ARRAY_SIZE(lines));

	/* A registered backing device and the global thresholds, fired by their code. */
	struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(kzalloc(sizeof(*bdi), GFP_KERNEL));
	KTEST_ASSERT(t, bdi);
	unsigned long bg = 0, thresh = 0;
	int err = 0;
	record(buf, [&] {
		err = bdi_setup_and_register(bdi, "ktwb");
		global_dirty_limits(&bg, &thresh);
	});
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err) {
		char line[96];
		snprintf(line, sizeof(line), "writeback_bdi_register: bdi %s\n", dev_name(bdi->dev));
		char state[96];
		snprintf(state, sizeof(state), " bg_thresh=%lu thresh=%lu limit=", bg, thresh);
		const char *const real[] = { line, "global_dirty_state: dirty=", state };
		expect_in_order(t, buf, real, ARRAY_SIZE(real));
		bdi_destroy(bdi);
	}
	kfree(bdi);

	ktest_tracefs::read("events/writeback/writeback_queue/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:dev_t sb_dev;\toffset:56;\tsize:4;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned int cgroup_ino;\toffset:80;\tsize:4;\tsigned:0;") != nullptr);
	/* The reasons are numbers in the format file. */
	KTEST_EXPECT(t, strstr(buf, "__print_symbolic(REC->reason, { 0, \"background\" }") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "{ 7, \"forker_thread\" })") != nullptr);
	kfree(f);
	kfree(buf);
}

void inodes_and_pages(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	struct fixture *f = fixture_new();
	KTEST_ASSERT(t, buf && f);

	static struct writeback_control without_wb, with_wb;
	without_wb = {};
	without_wb.nr_to_write = 30;
	with_wb = {};
	with_wb.sync_mode = WB_SYNC_ALL;
	with_wb.wb = &f->wb;
	f->page.index = 6;

	record(buf, [f] {
		trace_writeback_single_inode_start(&f->inode, &without_wb, 40);
		trace_writeback_write_inode(&f->inode, &with_wb);
		trace_writeback_write_inode_start(&f->inode, &without_wb);
		trace_writeback_mark_inode_dirty(&f->inode, -1);
		trace_writeback_dirty_inode(&f->inode, I_DIRTY_SYNC);
		trace_sb_mark_inode_writeback(&f->inode);
		trace_writeback_dirty_page(&f->page, nullptr);
		trace_writeback_dirty_page(&f->page, &f->mapping);
		f->inode.i_state = 0;
		trace_writeback_sb_inodes_requeue(&f->inode);
	});
	static const char *const lines[] = {
		/* Without a writeback context the group is all ones; wrote = 40 - 30. */
		"writeback_single_inode_start: bdi kt-wb-dev: ino=77 state=I_DIRTY_PAGES|I_SYNC dirtied_when=5000 age=",
		" index=12 to_write=40 wrote=10 cgroup_ino=4294967295\n",
		"writeback_write_inode: bdi kt-wb-dev: ino=77 sync_mode=1 cgroup_ino=0\n",
		"writeback_write_inode_start: bdi kt-wb-dev: ino=77 sync_mode=0 cgroup_ino=4294967295\n",
		/* -1 keeps all 64 bits: every name, then what no name covers. */
		"writeback_mark_inode_dirty: bdi kt-wb-dev: ino=77 state=I_DIRTY_PAGES|I_SYNC flags=I_DIRTY_SYNC|"
		"I_DIRTY_DATASYNC|I_DIRTY_PAGES|I_NEW|I_WILL_FREE|I_FREEING|I_CLEAR|I_SYNC|I_DIRTY_TIME|"
		"I_DIRTY_TIME_EXPIRED|I_REFERENCED|0xffffffffffffe600\n",
		"writeback_dirty_inode: bdi kt-wb-dev: ino=77 state=I_DIRTY_PAGES|I_SYNC flags=I_DIRTY_SYNC\n",
		"sb_mark_inode_writeback: dev 8,1 ino 77 dirtied 5000 state I_DIRTY_PAGES|I_SYNC mode 0100644\n",
		"writeback_dirty_page: bdi (unknown): ino=0 index=6\n",
		"writeback_dirty_page: bdi kt-wb-dev: ino=77 index=6\n",
		/* No state bits: an empty list of names. */
		"writeback_sb_inodes_requeue: bdi kt-wb-dev: ino=77 state= dirtied_when=5000 age=",
	};
	expect_in_order(t, buf, lines, ARRAY_SIZE(lines));

	ktest_tracefs::read("events/writeback/sb_clear_inode_writeback/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:__u16 mode;\toffset:40;\tsize:2;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "{(1 << 11), \"I_DIRTY_TIME\"}, {(1 << 12), \"I_DIRTY_TIME_EXPIRED\"}, "
				    "{(1 << 8), \"I_REFERENCED\"} ), REC->mode") != nullptr);
	kfree(f);
	kfree(buf);
}

void throttling_and_congestion(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	struct fixture *f = fixture_new();
	KTEST_ASSERT(t, buf && f);

	f->long_wb.write_bandwidth = 100;
	f->long_wb.avg_write_bandwidth = 90;
	f->long_wb.dirty_ratelimit = 20;
	f->long_wb.balanced_dirty_ratelimit = 21;
	static struct writeback_control wbc;
	wbc = {};
	wbc.nr_to_write = 1024;
	wbc.pages_skipped = 2;
	wbc.for_reclaim = 1;
	wbc.range_end = LLONG_MAX;

	/* The task's pause state and the global limit are the fixture's for the moment, then given back. */
	struct task_struct *tsk = current;
	const unsigned long paused_when = tsk->dirty_paused_when;
	const int dirtied_pause = tsk->nr_dirtied_pause;
	tsk->dirty_paused_when = 0;
	tsk->nr_dirtied_pause = 33;
	record(buf, [f] {
		unsigned long irqflags;
		spin_lock_irqsave(&global_wb_domain.lock, irqflags);
		const unsigned long limit = global_wb_domain.dirty_limit;
		global_wb_domain.dirty_limit = 1200;
		trace_balance_dirty_pages(&f->long_wb, 1000, 500, 800, 100, 50, 25, 10, 0x100000003UL, 8, -8, jiffies);
		global_wb_domain.dirty_limit = limit;
		spin_unlock_irqrestore(&global_wb_domain.lock, irqflags);
		trace_bdi_dirty_ratelimit(&f->long_wb, 7, 9);
		trace_wbc_writepage(&wbc, &f->long_bdi);
		congestion_wait(0, 1);
		wait_iff_congested(NODE_DATA(0), 0, 3);
	});
	tsk->dirty_paused_when = paused_when;
	tsk->nr_dirtied_pause = dirtied_pause;

	static const char *const lines[] = {
		/* 31 characters and a NUL; set points (750 + 1200) / 2 and 975 * 100 / 1001. */
		"balance_dirty_pages: bdi kt-writeback-device-with-a-fort: limit=1200 setpoint=975 dirty=800 "
		"bdi_setpoint=97 bdi_dirty=50 dirty_ratelimit=100 task_ratelimit=40 dirtied=3 dirtied_pause=33 paused=",
		/* -8 ticks are -32 ms; never paused before: no think time. */
		" pause=-32 period=32 think=0 cgroup_ino=0\n",
		"bdi_dirty_ratelimit: bdi kt-writeback-device-with-a-fort: write_bw=400 awrite_bw=360 dirty_rate=28 "
		"dirty_ratelimit=80 task_ratelimit=36 balanced_dirty_ratelimit=84 cgroup_ino=0\n",
		"wbc_writepage: bdi kt-writeback-device-with-a-forty: towrt=1024 skip=2 mode=0 kupd=0 bgrd=0 reclm=1 "
		"cyclic=0 start=0x0 end=0x7fffffffffffffff cgroup_ino=4294967295\n",
		"writeback_congestion_wait: usec_timeout=4000 usec_delayed=",
		"writeback_wait_iff_congested: usec_timeout=12000 usec_delayed=",
	};
	expect_in_order(t, buf, lines, ARRAY_SIZE(lines));

	ktest_tracefs::read("events/writeback/balance_dirty_pages/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned long paused;\toffset:112;\tsize:8;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned int cgroup_ino;\toffset:144;\tsize:4;\tsigned:0;") != nullptr);
	kfree(f);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_writeback, KTEST_CASE(work_items_and_backing_devices), KTEST_CASE(inodes_and_pages),
	    KTEST_CASE(throttling_and_congestion));
