/*
 * The multi-queue request path from the inside: bios split and chained to
 * a parent that completes once, after its last child; a bio merges into
 * one of the eight newest requests of its software queue and never into an
 * older one; a plugged task's stream merges on the plug and reaches the
 * driver when the plug ends; a queue without a free tag refuses a
 * non-waiting allocation, reserved tags come first, a shared set gives each
 * active context its fair share (from its first request, not from a try
 * that found no tag), a waiting allocation is woken by a free, nr_requests
 * resizes the normal tags, the default processor map keeps siblings
 * together and a PCI device's map follows its vectors' affinity; stacked limits take the strictest of their parts and
 * find a misaligned start; a request-function queue's tags keep two back
 * for synchronous requests; pages out of an ISA device's reach are bounced
 * with their data intact; buffer heads read, dirty and write single blocks
 * of a disk's page cache and leave the page when nobody holds them; T10
 * protection tuples are generated with reference tags from the seed and
 * verified with their escapes; a protected disk's bios carry payloads of
 * the right size, an I/O error skips verification, and payload vectors
 * in adjacent memory count as one segment; direct I/O follows a file's
 * block map over holes, sub-block alignment and new blocks, and an
 * asynchronous request delivers its result exactly once.
 */
#include <varno/ktest.h>
#include <varno/root_dev.h>
#include <varno/blkdev.h>
#include <varno/blk-mq.h>
#include <varno/pci.h>
#include <varno/msi.h>
#include <varno/bio.h>
#include <varno/gfp.h>
#include <varno/vmstat.h>
#include <varno/mm.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/slab.h>
#include <varno/buffer_head.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>
#include <varno/fs.h>
#include <varno/backing-dev.h>
#include <varno/ioprio.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/rwsem.h>
#include <varno/completion.h>
#include <varno/sched.h>
#include <varno/blk-integrity.h>
#include <varno/scatterlist.h>
#include <varno/dax.h>
#include <varno/jiffies.h>
#include <varno/uio.h>
#include <varno/rw.h>
#include <varno/rcupdate.h>
#include <varno/delay.h>
#include <varno/module.h>
#include <varno/genhd.h>
#include <varno/seq_file.h>
#include <varno/uaccess.h>
#include <varno/kernfs.h>
#include <varno/device.h>
#include <varno/lock_guard.h>
#include <varno/blk-cgroup.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/trace_events_block.h>
#include <varno/blktrace_api.h>
#include <varno/blkpg.h>
#include <varno/cpu.h>
#include <varno/workqueue.h>
#include <varno/cgroup.h>
#include <varno/iocontext.h>
#include <varno/percpu-refcount.h>
#include "ktest_threads.h"
#include "ktest_nlsock.h"
#include "ktest_log.h"
#include "ktest_user_mode.h"
#include "ktest_mm_borrowed.h"
#include "ktest_tracefs.h"

namespace {

/* A driver that records what reaches it and completes at once. */
struct fake_dev {
	int requests;
	unsigned int sectors[32];
	sector_t starts[32];
	char *data;		/* the disk's bytes, when it keeps them */
	sector_t fail_from;	/* requests reaching this sector fail */
	unsigned long highest_pfn;	/* of the pages that reached the driver */
};

/* Moves a request's data to or from the fake disk; -EIO past fail_from. */
int fake_transfer(struct fake_dev *dev, struct request *rq)
{
	struct req_iterator iter;
	struct bio_vec bv;
	sector_t sector = blk_rq_pos(rq);

	if (!dev->data)
		return 0;
	if (dev->fail_from && sector + blk_rq_sectors(rq) > dev->fail_from)
		return -EIO;
	if (req_op(rq) == REQ_OP_WRITE_SAME) {
		/* One block, written over every sector of the request. */
		const struct bio_vec *one = &rq->bio->bi_io_vec[rq->bio->bi_iter.bi_idx];
		const char *buf = (const char *)page_address(one->bv_page) + one->bv_offset;

		dev->highest_pfn = max(dev->highest_pfn, page_to_pfn(one->bv_page));
		for (unsigned int done = 0; done < blk_rq_bytes(rq); done += one->bv_len)
			memcpy(dev->data + (sector << 9) + done, buf, one->bv_len);
		return 0;
	}
	rq_for_each_segment(bv, rq, iter) {
		char *buf = (char *)page_address(bv.bv_page) + bv.bv_offset;

		dev->highest_pfn = max(dev->highest_pfn, page_to_pfn(bv.bv_page));
		if (rq_data_dir(rq))
			memcpy(dev->data + (sector << 9), buf, bv.bv_len);
		else
			memcpy(buf, dev->data + (sector << 9), bv.bv_len);
		sector += bv.bv_len >> 9;
	}
	return 0;
}

int fake_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	auto *dev = static_cast<struct fake_dev *>(rq->q->queuedata);

	blk_mq_start_request(rq);
	if (dev->requests < 32) {
		dev->sectors[dev->requests] = blk_rq_sectors(rq);
		dev->starts[dev->requests] = blk_rq_pos(rq);
	}
	dev->requests++;
	blk_mq_complete_request(rq, fake_transfer(dev, rq));
	return BLK_MQ_RQ_QUEUE_OK;
}

void fake_complete(struct request *rq)
{
	blk_mq_end_request(rq, rq->errors);
}

constinit const struct blk_mq_ops fake_ops = {
	.queue_rq = fake_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = fake_complete,
};

/* A queue on a disk that was never added: enough for bios to carry. */
struct fake_queue {
	struct fake_dev dev;
	struct blk_mq_tag_set set;
	struct request_queue *q;
	struct gendisk disk;
	struct block_device bdev;

	bool init(unsigned int depth, unsigned int reserved = 0, const struct blk_mq_ops *ops = &fake_ops)
	{
		memset(this, 0, sizeof(*this));
		set.ops = ops;
		set.nr_hw_queues = 1;
		set.queue_depth = depth;
		set.reserved_tags = reserved;
		set.numa_node = -1;
		set.flags = BLK_MQ_F_SHOULD_MERGE;
		if (blk_mq_alloc_tag_set(&set))
			return false;
		q = blk_mq_init_queue(&set);
		if (IS_ERR(q)) {
			blk_mq_free_tag_set(&set);
			return false;
		}
		q->queuedata = &dev;
		blk_queue_max_hw_sectors(q, 1024);
		disk.queue = q;
		bdev.bd_disk = &disk;
		bdev.bd_contains = &bdev;
		bdev.bd_part = &disk.part0;
		bdev.bd_queue = q;
		return true;
	}
	void exit()
	{
		blk_cleanup_queue(q);
		blk_mq_free_tag_set(&set);
	}
};

int ended;
int last_error;

void count_end(struct bio *bio)
{
	ended++;
	last_error = bio->bi_error;
}

/* A write bio of sectors sectors at sector, over one page. */
struct bio *make_bio(struct fake_queue *fq, struct page *page, sector_t sector, unsigned int sectors)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);

	if (!bio)
		return nullptr;
	bio->bi_bdev = &fq->bdev;
	bio->bi_iter.bi_sector = sector;
	bio->bi_end_io = count_end;
	bio_set_op_attrs(bio, REQ_OP_WRITE, 0);
	bio_add_page(bio, page, sectors << 9, 0);
	return bio;
}

void split_and_chain(struct ktest *t)
{
	struct Case {
		unsigned int pages;
		int split;	/* sectors taken off the front */
	} cases[] = {{1, 1}, {1, 7}, {2, 8}, {3, 9}, {4, 31}};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (auto &c : cases) {
		struct bio *parent = bio_alloc(GFP_KERNEL, c.pages);
		KTEST_ASSERT(t, parent);
		for (unsigned int i = 0; i < c.pages; i++)
			KTEST_EXPECT_EQ(t, bio_add_page(parent, page, PAGE_SIZE, 0), (int)PAGE_SIZE);
		parent->bi_iter.bi_sector = 1000;
		parent->bi_end_io = count_end;
		unsigned int total = bio_sectors(parent);

		struct bio *front = bio_split(parent, c.split, GFP_KERNEL, fs_bio_set);
		KTEST_ASSERT(t, front);
		KTEST_EXPECT_EQ(t, front->bi_iter.bi_sector, 1000ull);
		KTEST_EXPECT_EQ(t, bio_sectors(front), (unsigned int)c.split);
		KTEST_EXPECT_EQ(t, parent->bi_iter.bi_sector, 1000ull + (unsigned int)c.split);
		KTEST_EXPECT_EQ(t, bio_sectors(parent), total - (unsigned int)c.split);
		/* The piece where the front ends starts inside the right page. */
		struct bio_vec bv = bio_iter_iovec(parent, parent->bi_iter);
		KTEST_EXPECT_EQ(t, bv.bv_offset, ((unsigned int)c.split << 9) % PAGE_SIZE);

		bio_chain(front, parent);
		ended = 0;
		front->bi_error = -EIO;
		bio_endio(parent);	/* the parent's own part ends first: nothing yet */
		KTEST_EXPECT_EQ(t, ended, 0);
		bio_endio(front);	/* the last child: the parent completes, with its error */
		KTEST_EXPECT_EQ(t, ended, 1);
		KTEST_EXPECT_EQ(t, last_error, -EIO);
		bio_put(parent);
	}
	__free_page(page);
}

/*
 * Advancing a bio: a write-same bio keeps its one block for the whole
 * range, so a split leaves its vector position alone.
 */
void bio_advance_kinds(struct ktest *t)
{
	struct Case {
		const char *what;
		unsigned int op;
		unsigned int block;	/* bytes in the single vector */
		unsigned int size;	/* bytes the bio covers */
		unsigned int by;	/* bytes to advance */
		unsigned int size_left, idx, done;
	} cases[] = {
		{"write-same split", REQ_OP_WRITE_SAME, 512, 8192, 512, 7680, 0, 0},
		{"write-same past a block", REQ_OP_WRITE_SAME, 512, 8192, 4096, 4096, 0, 0},
		{"write inside a vector", REQ_OP_WRITE, 4096, 4096, 1024, 3072, 0, 1024},
		{"write to the end", REQ_OP_WRITE, 4096, 4096, 4096, 0, 1, 0},
	};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);

		KTEST_ASSERT(t, bio);
		bio_set_op_attrs(bio, c.op, 0);
		bio->bi_iter.bi_sector = 100;
		KTEST_CASE_EQ(t, c.what, bio_add_page(bio, page, c.block, 0), (int)c.block);
		bio->bi_iter.bi_size = c.size;
		bio_advance(bio, c.by);
		KTEST_CASE_EQ(t, c.what, bio->bi_iter.bi_sector, 100ull + (c.by >> 9));
		KTEST_CASE_EQ(t, c.what, bio->bi_iter.bi_size, c.size_left);
		KTEST_CASE_EQ(t, c.what, bio->bi_iter.bi_idx, c.idx);
		KTEST_CASE_EQ(t, c.what, bio->bi_iter.bi_bvec_done, c.done);
		if (c.op == REQ_OP_WRITE_SAME)
			KTEST_CASE_EQ(t, c.what, bio_iter_iovec(bio, bio->bi_iter).bv_page == page, true);
		bio_put(bio);
	}
	__free_page(page);
}

void merge_window(struct ktest *t)
{
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(32));
	/* Stopped, the hardware queue leaves requests on the software queue. */
	blk_mq_stop_hw_queues(fq.q);
	ended = 0;
	/* Nine separate requests: sectors 0, 100, ... 800, 8 sectors each (the one at 800 is newest). */
	for (int i = 0; i < 9; i++)
		blk_mq_make_request(fq.q, make_bio(&fq, page, (sector_t)i * 100, 8));
	struct Case {
		const char *what;
		sector_t sector;
		unsigned int sectors;
		bool merges;
	} cases[] = {
		{"after the newest request", 808, 8, true},
		{"before the eighth newest", 92, 8, true},
		{"after the ninth newest (too old)", 8, 8, false},
		{"between two requests, touching neither", 150, 8, false},
	};
	int requests = 9;
	for (auto &c : cases) {
		unsigned long merged = 0;
		for (unsigned int cpu = 0; cpu < fq.q->nr_queues; cpu++)
			merged += fq.q->queue_ctx[cpu].rq_merged;
		blk_mq_make_request(fq.q, make_bio(&fq, page, c.sector, c.sectors));
		unsigned long now = 0;
		for (unsigned int cpu = 0; cpu < fq.q->nr_queues; cpu++)
			now += fq.q->queue_ctx[cpu].rq_merged;
		if ((now != merged) != c.merges)
			ktest_fail(t, __FILE__, __LINE__, "%s: merged %lu -> %lu", c.what, merged, now);
		if (!c.merges)
			requests++;
	}
	KTEST_EXPECT_EQ(t, fq.dev.requests, 0);
	blk_mq_start_hw_queues(fq.q);
	KTEST_EXPECT_EQ(t, fq.dev.requests, requests);
	KTEST_EXPECT_EQ(t, ended, 9 + (int)(sizeof(cases) / sizeof(cases[0])));
	/* The newest request grew at its end, the one at 100 at its front. */
	bool grown_back = false, grown_front = false;
	for (int i = 0; i < fq.dev.requests && i < 32; i++) {
		grown_back |= fq.dev.starts[i] == 800 && fq.dev.sectors[i] == 16;
		grown_front |= fq.dev.starts[i] == 92 && fq.dev.sectors[i] == 16;
	}
	KTEST_EXPECT(t, grown_back);
	KTEST_EXPECT(t, grown_front);
	fq.exit();
	__free_page(page);
}

void plugged_stream(struct ktest *t)
{
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL);
	struct blk_plug plug;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(32));
	ended = 0;
	blk_start_plug(&plug);
	/* A contiguous stream of 16 bios grows one request on the plug. */
	for (int i = 0; i < 16; i++)
		blk_mq_make_request(fq.q, make_bio(&fq, page, (sector_t)i * 8, 8));
	KTEST_EXPECT_EQ(t, fq.dev.requests, 0);
	/* A second stream elsewhere displaces it: the first is issued now. */
	blk_mq_make_request(fq.q, make_bio(&fq, page, 4096, 8));
	KTEST_EXPECT_EQ(t, fq.dev.requests, 1);
	KTEST_EXPECT_EQ(t, fq.dev.sectors[0], 128u);
	blk_finish_plug(&plug);
	KTEST_EXPECT_EQ(t, fq.dev.requests, 2);
	KTEST_EXPECT_EQ(t, fq.dev.starts[1], 4096ull);
	KTEST_EXPECT_EQ(t, ended, 17);
	fq.exit();
	__free_page(page);
}

/*
 * A queue with chunks: a bio crossing a chunk boundary is split there, and
 * a plugged bio does not merge across one. Without chunks the same bios
 * make one request.
 */
void chunk_boundaries(struct ktest *t)
{
	struct Case {
		unsigned int chunk;
		bool plugged;	/* two bios (250+6, 256+2) under a plug, else one bio 250+8 */
		int requests;
		unsigned int first;	/* sectors of the first request */
	} cases[] = {{0, false, 1, 8}, {256, false, 2, 6}, {0, true, 1, 8}, {256, true, 2, 6}, {512, true, 1, 8}};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct fake_queue fq;

		KTEST_ASSERT(t, fq.init(8));
		/* The end-of-device check of a submission reads the device's size from its inode. */
		auto *size_inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
		KTEST_ASSERT(t, size_inode);
		size_inode->i_size = 1 << 20;
		fq.bdev.bd_inode = size_inode;
		blk_queue_chunk_sectors(fq.q, c.chunk);
		ended = 0;
		if (c.plugged) {
			struct blk_plug plug;

			blk_start_plug(&plug);
			generic_make_request(make_bio(&fq, page, 250, 6));
			generic_make_request(make_bio(&fq, page, 256, 2));
			blk_finish_plug(&plug);
		} else {
			generic_make_request(make_bio(&fq, page, 250, 8));
		}
		/* An unplugged write that is not synchronous reaches the driver from the queue's run. */
		KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(ended) > 0; }));
		KTEST_EXPECT_EQ(t, fq.dev.requests, c.requests);
		KTEST_EXPECT_EQ(t, fq.dev.starts[0], 250ull);
		KTEST_EXPECT_EQ(t, fq.dev.sectors[0], c.first);
		if (c.requests == 2) {
			KTEST_EXPECT_EQ(t, fq.dev.starts[1], 256ull);
			KTEST_EXPECT_EQ(t, fq.dev.sectors[1], 8u - c.first);
		}
		KTEST_EXPECT_EQ(t, ended, c.plugged ? 2 : 1);
		fq.exit();
		kfree(size_inode);
	}
	__free_page(page);
}

/*
 * The end-of-device check of a submission: against the device the bio names,
 * and for a partition once more against the whole disk after the remap; a
 * device whose size is not known (0) passes every bio to its driver. A
 * refused bio is reported with its whole operation word as a signed number,
 * the sector it wanted to reach and the limit it met.
 */
void end_of_device(struct ktest *t)
{
	struct Case {
		const char *what;
		loff_t disk_sectors;
		sector_t part_start;	/* the bio goes to a partition starting here, when part_sectors */
		loff_t part_sectors;
		sector_t sector;	/* of the bio, 8 sectors long */
		int error;
		sector_t at;	/* where it reaches the driver, without error; the limit met, with one */
		unsigned int op = REQ_OP_WRITE;
		sector_t want = 0;	/* the end the refused bio asked for */
	} cases[] = {
		{"the disk's last 8 sectors", 2048, 0, 0, 2040, 0, 2040},
		{"past the disk's end", 2048, 0, 0, 2044, -EIO, 2048, REQ_OP_WRITE, 2052},
		{"a disk of unknown size", 0, 0, 0, 100, 0, 100},
		{"inside a partition", 2048, 1000, 100, 90, 0, 1090},
		{"past the partition's end", 2048, 1000, 100, 96, -EIO, 100, REQ_OP_WRITE, 104},
		{"inside a partition running past the disk", 2048, 2000, 100, 50, -EIO, 2048, REQ_OP_WRITE, 2058},
		/* The operation fills the word's top bits: the number printed is negative. */
		{"a write-same past the disk's end", 2048, 0, 0, 2044, -EIO, 2048, REQ_OP_WRITE_SAME, 2052},
	};
	struct page *page = alloc_page(GFP_KERNEL);
	auto *inodes = static_cast<struct inode *>(kcalloc(2, sizeof(struct inode), GFP_KERNEL));
	constexpr size_t LOG_SIZE = 2048;
	char *log = static_cast<char *>(kmalloc(LOG_SIZE, GFP_KERNEL));
	char *dict = static_cast<char *>(kmalloc(LOG_SIZE, GFP_KERNEL));

	KTEST_ASSERT(t, page && inodes && log && dict);
	for (const auto &c : cases) {
		struct fake_queue fq;
		struct hd_struct part = {};
		struct block_device part_bdev = {};

		KTEST_ASSERT(t, fq.init(8));
		inodes[0].i_size = c.disk_sectors << 9;
		fq.bdev.bd_inode = &inodes[0];
		part.start_sect = c.part_start;
		inodes[1].i_size = c.part_sectors << 9;
		part_bdev.bd_inode = &inodes[1];
		part_bdev.bd_disk = &fq.disk;
		part_bdev.bd_contains = &fq.bdev;
		part_bdev.bd_part = &part;
		part_bdev.bd_queue = fq.q;
		ended = 0;
		last_error = 1;
		struct bio *bio = make_bio(&fq, page, c.sector, 8);
		KTEST_ASSERT(t, bio);
		bio_set_op_attrs(bio, c.op, 0);
		if (c.part_sectors)
			bio->bi_bdev = &part_bdev;
		char says[96];
		snprintf(says, sizeof(says), ": rw=%d, want=%llu, limit=%llu\n", (int)bio->bi_opf,
			 (unsigned long long)c.want, (unsigned long long)c.at);
		const u64 seq = ktest_log::seq_now();
		generic_make_request(bio);
		KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(ended) > 0; }));
		KTEST_CASE_EQ(t, c.what, last_error, c.error);
		KTEST_CASE_EQ(t, c.what, fq.dev.requests, c.error ? 0 : 1);
		ktest_log::since(seq, log, LOG_SIZE, dict, LOG_SIZE);
		KTEST_CASE_EQ(t, c.what, strstr(log, "attempt to access beyond end of device\n") != nullptr, c.error != 0);
		if (!c.error)
			KTEST_CASE_EQ(t, c.what, fq.dev.starts[0], c.at);
		else
			KTEST_CASE_EQ(t, c.what, strstr(log, says) != nullptr, true);
		fq.exit();
	}
	kfree(log);
	kfree(dict);
	kfree(inodes);
	__free_page(page);
}

/*
 * A request merged into another leaves the statistics as one that ended:
 * out of the in-flight counts of its partition and of the whole disk, and
 * its hold on the partition let go (a deleted partition is released at the
 * last hold).
 */
void merged_request_accounting(struct ktest *t)
{
	const struct Case {
		const char *what;
		bool on_partition;
		bool accounted;	/* REQ_IO_STAT */
	} cases[] = {
		{"on a partition", true, true},
		{"on the whole disk", false, true},
		{"not accounted", true, false},
	};
	for (const auto &c : cases) {
		struct fake_queue fq;
		struct hd_struct part = {};

		KTEST_ASSERT(t, fq.init(8));
		part.partno = 1;
		part.disk = &fq.disk;
		/* The table's hold and the request's. */
		atomic_set(&part.ref, 2);
		struct hd_struct *held = c.on_partition ? &part : &fq.disk.part0;
		const int disk_ref = atomic_read(&fq.disk.part0.ref);
		auto *rq = static_cast<struct request *>(kzalloc(sizeof(struct request), GFP_KERNEL));
		KTEST_ASSERT(t, rq);
		rq->cmd_flags = (REQ_OP_WRITE << REQ_OP_SHIFT) | (c.accounted ? REQ_IO_STAT : 0);
		rq->rq_disk = &fq.disk;
		rq->part = held;
		held->in_flight[1] = 1;
		fq.disk.part0.in_flight[1] = 1;

		blk_account_io_merge(rq);
		KTEST_CASE_EQ(t, c.what, held->in_flight[1], c.accounted ? 0 : 1);
		KTEST_CASE_EQ(t, c.what, fq.disk.part0.in_flight[1], c.accounted ? 0 : 1);
		KTEST_CASE_EQ(t, c.what, atomic_read(&part.ref), c.on_partition && c.accounted ? 1 : 2);
		KTEST_CASE_EQ(t, c.what, atomic_read(&fq.disk.part0.ref), disk_ref);
		kfree(rq);
		fq.disk.part0.in_flight[1] = 0;
		fq.exit();
	}
}

/*
 * Two adjacent requests of a request-function queue join only when the
 * device can take the result: a write-same pair repeats one block, no
 * driver-private data, no gap at a virtual boundary, within the limit of
 * the operation and the segment limit, counting contiguous boundary
 * segments as one.
 */
void request_merges(struct ktest *t)
{
	const struct Case {
		const char *what;
		unsigned int op;
		bool same_block;	/* write-same: both repeat one block */
		bool special;		/* the driver prepared the second one */
		unsigned long boundary;	/* virt_boundary_mask */
		unsigned int write_same_max;
		bool contiguous;	/* the second's data follows the first's in memory */
		unsigned short max_segments;	/* 0: the queue's default */
		bool merged;
		unsigned short segments;	/* of the merged request */
		unsigned int chunk_sectors;
		unsigned int discard_max;
		unsigned int max_sectors;	/* 0: the queue's default */
	} cases[] = {
		{"adjacent writes", REQ_OP_WRITE, true, false, 0, 0, false, 0, true, 2},
		{"write-same of one block", REQ_OP_WRITE_SAME, true, false, 0, 64, false, 0, true, 2},
		{"write-same of two blocks", REQ_OP_WRITE_SAME, false, false, 0, 64, false, 0, false, 0},
		{"write-same past its own limit", REQ_OP_WRITE_SAME, true, false, 0, 8, false, 0, false, 0},
		{"driver-private data", REQ_OP_WRITE, true, true, 0, 0, false, 0, false, 0},
		{"a gap at a virtual boundary", REQ_OP_WRITE, true, false, 4095, 0, false, 0, false, 0},
		/* A write-same block's one vector is its last: it ends inside its page. */
		{"write-same at a virtual boundary", REQ_OP_WRITE_SAME, true, false, 4095, 64, false, 0, false, 0},
		/* Contiguous data: the two boundary segments become one, which fits a one-segment device. */
		{"segments that join", REQ_OP_WRITE, true, false, 0, 0, true, 0, true, 1},
		{"segments that join, at the segment limit", REQ_OP_WRITE, true, false, 0, 0, true, 1, true, 1},
		{"segments apart, over the segment limit", REQ_OP_WRITE, false, false, 0, 0, false, 1, false, 0},
		/* 4 + 8 sectors fit a 16-sector chunk from its start, not an 8-sector one. */
		{"within the chunk", REQ_OP_WRITE, false, false, 0, 0, false, 0, true, 2, 16},
		{"past the chunk", REQ_OP_WRITE, false, false, 0, 0, false, 0, false, 0, 8},
		/* A write-same's limit is its own within the chunk, also above max_sectors. */
		{"write-same within the chunk, past max_sectors", REQ_OP_WRITE_SAME, true, false, 0, 64, false, 0, true, 2, 16, 0, 8},
		{"write-same past the chunk", REQ_OP_WRITE_SAME, true, false, 0, 64, false, 0, false, 0, 8, 0, 8},
		{"writes within the chunk, past max_sectors", REQ_OP_WRITE, false, false, 0, 0, false, 0, false, 0, 16, 0, 8},
		/* Ranges without data: no segments on either side, none after. */
		{"adjacent discards", REQ_OP_DISCARD, false, false, 0, 0, false, 0, true, 0, 0, 64},
		{"discards past their limit", REQ_OP_DISCARD, false, false, 0, 0, false, 0, false, 0, 0, 8},
	};
	struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};

	KTEST_ASSERT(t, pages[0] && pages[1]);
	for (const auto &c : cases) {
		struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
		struct gendisk disk = {};
		struct request *rqs[2] = {};
		struct bio *bios[2] = {};
		unsigned int lens[2] = {};
		int special;

		KTEST_ASSERT(t, q);
		if (c.boundary)
			blk_queue_virt_boundary(q, c.boundary);
		if (c.max_segments)
			blk_queue_max_segments(q, c.max_segments);
		blk_queue_max_write_same_sectors(q, c.write_same_max);
		blk_queue_chunk_sectors(q, c.chunk_sectors);
		blk_queue_max_discard_sectors(q, c.discard_max);
		if (c.max_sectors)
			blk_queue_max_hw_sectors(q, c.max_sectors);
		const bool data = c.op != REQ_OP_DISCARD;
		for (int i = 0; i < 2; i++) {
			rqs[i] = static_cast<struct request *>(kzalloc(sizeof(struct request), GFP_KERNEL));
			bios[i] = bio_kmalloc(GFP_KERNEL, data ? 1 : 0);
			KTEST_ASSERT(t, rqs[i] && bios[i]);
			struct bio *bio = bios[i];
			/*
			 * The first request's data ends half way into its page: a
			 * gap for a 4 KiB boundary, or where contiguous data goes on.
			 */
			const unsigned int len = c.op == REQ_OP_WRITE_SAME ? 512 : !i || c.contiguous ? 2048 : 4096;
			if (data) {
				bio_add_page(bio, c.same_block ? pages[0] : pages[i], len, i && c.contiguous ? 2048 : 0);
				bio->bi_seg_front_size = bio->bi_seg_back_size = lens[i] = len;
			}
			bio->bi_opf = c.op << REQ_OP_SHIFT;
			bio->bi_iter.bi_sector = i ? 4 : 0;
			if (c.op == REQ_OP_WRITE_SAME || !data)
				bio->bi_iter.bi_size = i ? 4096 : 2048;	/* the range the block is repeated over, or discarded */
			struct request *rq = rqs[i];
			INIT_LIST_HEAD(&rq->queuelist);
			rq->q = q;
			rq->cmd_type = REQ_TYPE_FS;
			rq->cmd_flags = c.op << REQ_OP_SHIFT;
			rq->cpu = -1;
			rq->rq_disk = &disk;
			rq->__sector = bio->bi_iter.bi_sector;
			rq->__data_len = bio->bi_iter.bi_size;
			rq->nr_phys_segments = data ? 1 : 0;
			rq->bio = rq->biotail = bio;
		}
		if (c.special)
			rqs[1]->special = &special;
		int merged;
		{
			SpinLockIrq guard(*q->queue_lock);
			merged = blk_attempt_req_merge(q, rqs[0], rqs[1]);
		}
		const unsigned int second = c.contiguous ? 4 : 8;
		KTEST_CASE_EQ(t, c.what, merged != 0, c.merged);
		KTEST_CASE_EQ(t, c.what, blk_rq_sectors(rqs[0]), c.merged ? 4 + second : 4u);
		KTEST_CASE_EQ(t, c.what, rqs[0]->biotail == bios[c.merged ? 1 : 0], true);
		if (c.merged) {
			KTEST_CASE_EQ(t, c.what, rqs[0]->nr_phys_segments, c.segments);
			/* A joined segment is the first one of the first bio and the last one of the second. */
			KTEST_CASE_EQ(t, c.what, bios[0]->bi_seg_front_size, c.segments == 1 ? lens[0] + lens[1] : lens[0]);
			KTEST_CASE_EQ(t, c.what, bios[1]->bi_seg_back_size, c.segments == 1 ? lens[0] + lens[1] : lens[1]);
		}
		for (int i = 0; i < 2; i++) {
			bios[i]->bi_next = nullptr;
			bio_put(bios[i]);
			kfree(rqs[i]);
		}
		blk_cleanup_queue(q);
	}
	__free_page(pages[0]);
	__free_page(pages[1]);
}

/* Setters that raise, clamp or refuse what a driver gives them. */
/* Completes every bio at once. */
blk_qc_t ktest_bio_sink(struct request_queue *, struct bio *bio)
{
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

void limit_setters(struct ktest *t)
{
	struct fake_queue fq;

	KTEST_ASSERT(t, fq.init(8));
	struct request_queue *q = fq.q;
	blk_queue_logical_block_size(q, 512);
	blk_queue_physical_block_size(q, 4096);

	struct {
		unsigned int io_min, want;
	} mins[] = {{1024, 4096}, {8192, 8192}, {0, 4096}};
	for (const auto &c : mins) {
		blk_queue_io_min(q, c.io_min);
		KTEST_EXPECT_EQ(t, q->limits.io_min, c.want);
	}
	q->limits.misaligned = 1;
	blk_queue_alignment_offset(q, 5000);
	KTEST_EXPECT_EQ(t, q->limits.alignment_offset, 5000u % 4096);
	KTEST_EXPECT_EQ(t, q->limits.misaligned, 0);

	struct {
		unsigned long mask, want;
	} bounds[] = {{100, 4095}, {0xffff, 0xffff}};
	for (const auto &c : bounds) {
		blk_queue_segment_boundary(q, c.mask);
		KTEST_EXPECT_EQ(t, q->limits.seg_boundary_mask, c.want);
	}

	/* The update forms only raise. */
	blk_queue_dma_alignment(q, 511);
	struct {
		int mask;
		unsigned int want;
	} aligns[] = {{255, 511}, {1023, 1023}, {511, 1023}};
	for (const auto &c : aligns) {
		blk_queue_update_dma_alignment(q, c.mask);
		KTEST_EXPECT_EQ(t, q->dma_alignment, c.want);
	}
	blk_queue_dma_pad(q, 0);
	blk_queue_update_dma_pad(q, 3);
	blk_queue_update_dma_pad(q, 1);
	KTEST_EXPECT_EQ(t, q->dma_pad_mask, 3u);

	/* A drain buffer keeps a segment back; with fewer than two there is none to keep. */
	static char drain[64];
	blk_queue_max_segments(q, 128);
	KTEST_EXPECT_EQ(t, blk_queue_dma_drain(q, nullptr, drain, sizeof(drain)), 0);
	KTEST_EXPECT_EQ(t, queue_max_segments(q), 127u);
	KTEST_EXPECT(t, q->dma_drain_buffer == drain && q->dma_drain_size == sizeof(drain));
	blk_queue_max_segments(q, 1);
	KTEST_EXPECT_EQ(t, blk_queue_dma_drain(q, nullptr, drain, sizeof(drain)), -EINVAL);
	KTEST_EXPECT_EQ(t, queue_max_segments(q), 1u);
	q->dma_drain_buffer = nullptr;
	q->dma_drain_size = 0;

	blk_queue_flush_queueable(q, false);
	KTEST_EXPECT(t, q->queue_flags & (1UL << QUEUE_FLAG_FLUSH_NQ));
	blk_queue_flush_queueable(q, true);
	KTEST_EXPECT(t, !(q->queue_flags & (1UL << QUEUE_FLAG_FLUSH_NQ)));
	fq.exit();

	/* A bio-based queue starts from the defaults, whatever was set on it before. */
	struct request_queue *bq = blk_alloc_queue(GFP_KERNEL);
	KTEST_ASSERT(t, bq);
	blk_queue_max_segments(bq, 7);
	blk_queue_logical_block_size(bq, 4096);
	blk_queue_max_discard_sectors(bq, 64);
	blk_queue_dma_alignment(bq, 4095);
	bq->bounce_gfp = 0;
	blk_queue_make_request(bq, ktest_bio_sink);
	KTEST_EXPECT(t, bq->make_request_fn == ktest_bio_sink);
	KTEST_EXPECT_EQ(t, bq->nr_requests, (unsigned long)BLKDEV_MAX_RQ);
	KTEST_EXPECT_EQ(t, bq->dma_alignment, 511u);
	KTEST_EXPECT_EQ(t, queue_max_segments(bq), (unsigned int)BLK_MAX_SEGMENTS);
	KTEST_EXPECT_EQ(t, queue_logical_block_size(bq), 512u);
	KTEST_EXPECT_EQ(t, bq->limits.physical_block_size, 512u);
	KTEST_EXPECT_EQ(t, bq->limits.io_min, 512u);
	KTEST_EXPECT_EQ(t, bq->limits.max_discard_sectors, 0u);
	KTEST_EXPECT_EQ(t, queue_max_sectors(bq), (unsigned int)BLK_SAFE_MAX_SECTORS);
	KTEST_EXPECT_EQ(t, queue_max_hw_sectors(bq), (unsigned int)BLK_SAFE_MAX_SECTORS);
	KTEST_EXPECT(t, bq->bounce_gfp == GFP_NOIO);
	KTEST_EXPECT_EQ(t, bq->limits.bounce_pfn, (unsigned long)(BLK_BOUNCE_ANY >> PAGE_SHIFT));
	blk_cleanup_queue(bq);
}

/*
 * The setters' floors: a limit below its least is raised to it, never
 * refused; a size limit of 4 GiB is no limit below a page.
 */
void limit_floors(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int max_dev_sectors, value;
		unsigned int hw, max;	/* max_hw_sectors and max_sectors afterwards */
	} cases[] = {
		{"below a page", 0, 4, 8, 8},
		{"above the default request size", 0, 65535, 65535, 2560},
		{"4 GiB", 0, 1U << 23, 1U << 23, 2560},
		{"4 GiB and a sector", 0, (1U << 23) + 1, (1U << 23) + 1, 2560},
		{"a smaller device limit", 1024, 65535, 65535, 1024},
	};
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);

	KTEST_ASSERT(t, q);
	blk_queue_make_request(q, ktest_bio_sink);
	for (const auto &c : cases) {
		q->limits.max_dev_sectors = c.max_dev_sectors;
		blk_queue_max_hw_sectors(q, c.value);
		KTEST_CASE_EQ(t, c.what, queue_max_hw_sectors(q), c.hw);
		KTEST_CASE_EQ(t, c.what, queue_max_sectors(q), c.max);
	}
	blk_queue_max_segments(q, 0);
	KTEST_EXPECT_EQ(t, queue_max_segments(q), 1u);
	blk_queue_max_segment_size(q, 512);
	KTEST_EXPECT_EQ(t, q->limits.max_segment_size, (unsigned int)PAGE_SIZE);
	/* A logical block larger than the physical one raises it, and the minimum I/O size with it. */
	blk_queue_logical_block_size(q, 4096);
	KTEST_EXPECT_EQ(t, q->limits.physical_block_size, 4096u);
	KTEST_EXPECT_EQ(t, q->limits.io_min, 4096u);
	blk_queue_physical_block_size(q, 512);
	KTEST_EXPECT_EQ(t, q->limits.physical_block_size, 4096u);
	blk_cleanup_queue(q);
}

/*
 * A driver that starts its requests and answers none of them: the timeout
 * scan hands each expired one to its handler, whose answer decides; a
 * requeued request waits on the requeue list until the list is kicked.
 */
struct hold_state {
	struct request *held;
	int dispatches;
	int timeouts;
	enum blk_eh_timer_return answer;
} hold;

int hold_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	blk_mq_start_request(bd->rq);
	WRITE_ONCE(hold.held, bd->rq);
	__atomic_add_fetch(&hold.dispatches, 1, __ATOMIC_RELEASE);
	return BLK_MQ_RQ_QUEUE_OK;
}

enum blk_eh_timer_return hold_timeout(struct request *rq, bool reserved)
{
	if (hold.answer == BLK_EH_HANDLED)
		rq->errors = -ETIMEDOUT;
	__atomic_add_fetch(&hold.timeouts, 1, __ATOMIC_RELEASE);
	return hold.answer;
}

constinit const struct blk_mq_ops hold_ops = {
	.queue_rq = hold_queue_rq,
	.timeout = hold_timeout,
	.poll = nullptr,
	.complete = fake_complete,
};

/* Generous: the deadlines are rounded up to whole seconds. */
constexpr u64 HOLD_WAIT_NS = 30000000000ULL;

void timeouts_and_requeue(struct ktest *t)
{
	enum Act { WAIT_TIMEOUT, ABORT, REQUEUE_KICK, REQUEUE_ABORT };
	struct Case {
		const char *what;
		Act act;
		enum blk_eh_timer_return answer;
		int error;	/* the bio's end */
		bool dying;	/* the queue starts dying once the request is at the driver */
	} cases[] = {
		{"handled by the driver", WAIT_TIMEOUT, BLK_EH_HANDLED, -ETIMEDOUT, false},
		{"timer reset, then a normal completion", WAIT_TIMEOUT, BLK_EH_RESET_TIMER, 0, false},
		{"left to the driver, which ends it", WAIT_TIMEOUT, BLK_EH_NOT_HANDLED, -EIO, false},
		{"aborted by the driver", ABORT, BLK_EH_HANDLED, -ETIMEDOUT, false},
		{"requeued, dispatched again once kicked", REQUEUE_KICK, BLK_EH_RESET_TIMER, 0, false},
		{"requeued, then the list aborted", REQUEUE_ABORT, BLK_EH_RESET_TIMER, -EIO, false},
		/* A dying queue's teardown waits for this request: only its timeout ends it. */
		{"times out on a dying queue", WAIT_TIMEOUT, BLK_EH_HANDLED, -ETIMEDOUT, true},
	};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct fake_queue fq;

		KTEST_ASSERT(t, fq.init(4, 0, &hold_ops));
		/* Only the cases that wait for it may time out. */
		blk_queue_rq_timeout(fq.q, c.act == WAIT_TIMEOUT ? 1 : 3600 * HZ);
		memset(&hold, 0, sizeof(hold));
		hold.answer = c.answer;
		ended = 0;
		last_error = 1;
		struct bio *bio = make_bio(&fq, page, 8, 8);
		KTEST_ASSERT(t, bio);
		bio->bi_opf |= REQ_SYNC;
		blk_mq_make_request(fq.q, bio);
		KTEST_CASE_EQ(t, c.what, hold.dispatches, 1);
		struct request *rq = READ_ONCE(hold.held);
		KTEST_ASSERT(t, rq);
		if (c.dying)
			blk_set_queue_dying(fq.q);

		switch (c.act) {
		case WAIT_TIMEOUT:
			KTEST_EXPECT(t, ktest_threads::yield_until(
						[] { return __atomic_load_n(&hold.timeouts, __ATOMIC_ACQUIRE) > 0; },
						HOLD_WAIT_NS));
			if (!__atomic_load_n(&hold.timeouts, __ATOMIC_ACQUIRE))
				blk_mq_end_request(rq, -EIO);	/* never timed out: end it, so the queue can go */
			else if (c.answer == BLK_EH_RESET_TIMER)
				blk_mq_complete_request(rq, 0);	/* still accepted */
			else if (c.answer == BLK_EH_NOT_HANDLED)
				blk_mq_end_request(rq, -EIO);	/* the timeout owns it: the driver ends it */
			break;
		case ABORT:
			blk_abort_request(rq);
			KTEST_CASE_EQ(t, c.what, hold.timeouts, 1);
			break;
		case REQUEUE_KICK:
			blk_mq_requeue_request(rq);
			schedule();
			KTEST_CASE_EQ(t, c.what, hold.dispatches, 1);	/* waits for the kick */
			blk_mq_kick_requeue_list(fq.q);
			KTEST_EXPECT(t, ktest_threads::yield_until(
						[] { return __atomic_load_n(&hold.dispatches, __ATOMIC_ACQUIRE) == 2; },
						HOLD_WAIT_NS));
			blk_mq_complete_request(READ_ONCE(hold.held), 0);
			break;
		case REQUEUE_ABORT:
			blk_mq_requeue_request(rq);
			blk_mq_abort_requeue_list(fq.q);
			break;
		}
		KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(ended) > 0; }, HOLD_WAIT_NS));
		KTEST_CASE_EQ(t, c.what, ended, 1);
		KTEST_CASE_EQ(t, c.what, last_error, c.error);
		fq.exit();
	}
	__free_page(page);
}

/*
 * A scan that gives one request a fresh, short timeout (the driver resets
 * its timer) and finds another due much later leaves the queue's timer at
 * the earlier of the two: the reset request's timeout is not put off to
 * the other's.
 */
void timeout_scan_keeps_earlier_timer(struct ktest *t)
{
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL);
	struct request *rqs[2] = {};

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(2, 0, &hold_ops));
	blk_queue_rq_timeout(fq.q, 20 * HZ);
	memset(&hold, 0, sizeof(hold));
	hold.answer = BLK_EH_RESET_TIMER;
	ended = 0;
	for (int i = 0; i < 2; i++) {
		struct bio *bio = make_bio(&fq, page, 8 + 64 * (sector_t)i, 8);
		KTEST_ASSERT(t, bio);
		bio->bi_opf |= REQ_SYNC;
		blk_mq_make_request(fq.q, bio);
		rqs[i] = READ_ONCE(hold.held);
	}
	KTEST_ASSERT(t, rqs[0] && rqs[1] && rqs[0] != rqs[1]);
	/* The first is overdue; its driver gives it one more second. */
	rqs[0]->timeout = HZ;
	WRITE_ONCE(rqs[0]->deadline, jiffies - 1);
	fq.q->timeout_work.func(&fq.q->timeout_work);
	KTEST_EXPECT_EQ(t, hold.timeouts, 1);
	KTEST_EXPECT(t, timer_pending(&fq.q->timeout));
	KTEST_EXPECT(t, time_before_eq(fq.q->timeout.expires, round_jiffies_up(READ_ONCE(rqs[0]->deadline))));
	for (auto rq : rqs)
		blk_mq_complete_request(rq, 0);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(ended) == 2; }, HOLD_WAIT_NS));
	fq.exit();
	__free_page(page);
}

/*
 * The device answers while the timeout handler runs (the handler sees the
 * answer come in): a handler that then only resets the timer must not lose
 * it, since the device will not answer again; one that handles the
 * request ends it once.
 */
struct late_state {
	int error;	/* the device's answer, given inside the handler */
	int calls;
	enum blk_eh_timer_return answer;
	bool answers;	/* whether the device answers inside the handler */
} late;

enum blk_eh_timer_return late_timeout(struct request *rq, bool reserved)
{
	late.calls++;
	/* A handler that fails the request has decided: the answer coming in after must not undo it. */
	if (late.answer == BLK_EH_HANDLED)
		rq->errors = -ETIMEDOUT;
	if (late.answers)
		blk_mq_complete_request(rq, late.error);
	return late.answer;
}

constinit const struct blk_mq_ops late_ops = {
	.queue_rq = hold_queue_rq,
	.timeout = late_timeout,
	.poll = nullptr,
	.complete = fake_complete,
};


void completion_during_timeout(struct ktest *t)
{
	struct Case {
		const char *what;
		enum blk_eh_timer_return answer;
		int device;	/* the answer that comes in during the handler */
		int error;	/* the bio's end */
	} cases[] = {
		{"timer reset: the answer ends it", BLK_EH_RESET_TIMER, 0, 0},
		{"timer reset: the answer's error is kept", BLK_EH_RESET_TIMER, -EIO, -EIO},
		{"handled: ended once, as the handler says", BLK_EH_HANDLED, 0, -ETIMEDOUT},
		{"handled: the handler's error, not the answer's", BLK_EH_HANDLED, -EIO, -ETIMEDOUT},
	};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct fake_queue fq;

		/* One tag: the second request below is the same request again. */
		KTEST_ASSERT(t, fq.init(1, 0, &late_ops));
		blk_queue_rq_timeout(fq.q, 3600 * HZ);
		memset(&hold, 0, sizeof(hold));
		late = {c.device, 0, c.answer, true};
		ended = 0;
		last_error = 1;
		struct bio *bio = make_bio(&fq, page, 8, 8);
		KTEST_ASSERT(t, bio);
		bio->bi_opf |= REQ_SYNC;
		blk_mq_make_request(fq.q, bio);
		struct request *rq = READ_ONCE(hold.held);
		KTEST_ASSERT(t, rq);
		blk_abort_request(rq);	/* handled as timed out, now */
		KTEST_CASE_EQ(t, c.what, late.calls, 1);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(ended), 1);
		KTEST_CASE_EQ(t, c.what, last_error, c.error);
		if (!READ_ONCE(ended))
			blk_mq_end_request(rq, -EIO);	/* lost: end it, so the queue can go */
		/*
		 * The next start of the request carries nothing noted in this
		 * one: a timer reset with no answer leaves it waiting.
		 */
		late = {0, 0, BLK_EH_RESET_TIMER, false};
		hold.held = nullptr;
		struct bio *again = make_bio(&fq, page, 16, 8);
		KTEST_ASSERT(t, again);
		again->bi_opf |= REQ_SYNC;
		blk_mq_make_request(fq.q, again);
		KTEST_ASSERT(t, READ_ONCE(hold.held) == rq);
		blk_abort_request(rq);
		KTEST_CASE_EQ(t, c.what, late.calls, 1);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(ended), 1);
		blk_mq_complete_request(rq, 0);
		KTEST_CASE_EQ(t, c.what, READ_ONCE(ended), 2);
		KTEST_CASE_EQ(t, c.what, last_error, 0);
		fq.exit();
	}
	__free_page(page);
}

/* The partition iterator's flags over a table with a hole, an empty partition and two others. */
void partition_iterator(struct ktest *t)
{
	struct Case {
		unsigned int flags;
		bool empty_disk;	/* the whole disk has no capacity */
		int want[6];	/* partition numbers in order, -1 ends */
	} cases[] = {
		{0, false, {1, 3, 5, -1}},
		{DISK_PITER_INCL_EMPTY, false, {1, 2, 3, 5, -1}},
		{DISK_PITER_INCL_PART0, false, {0, 1, 3, 5, -1}},
		{DISK_PITER_REVERSE, false, {5, 3, 1, -1}},
		{DISK_PITER_REVERSE | DISK_PITER_INCL_PART0, false, {5, 3, 1, 0, -1}},
		{DISK_PITER_REVERSE | DISK_PITER_INCL_EMPTY | DISK_PITER_INCL_EMPTY_PART0, false, {5, 3, 2, 1, 0, -1}},
		{DISK_PITER_INCL_PART0, true, {1, 3, 5, -1}},
		{DISK_PITER_INCL_EMPTY_PART0, true, {0, 1, 3, 5, -1}},
	};
	struct gendisk *disk = alloc_disk(8);
	struct hd_struct *parts[6] = {};
	static const sector_t sizes[6] = {0, 100, 0, 50, 0, 10};	/* slot 4 stays free */

	KTEST_ASSERT(t, disk);
	KTEST_ASSERT(t, disk_expand_part_tbl(disk, 5) == 0);
	for (int i = 1; i < 6; i++) {
		if (i == 4)
			continue;
		parts[i] = static_cast<struct hd_struct *>(kzalloc(sizeof(struct hd_struct), GFP_KERNEL));
		KTEST_ASSERT(t, parts[i]);
		parts[i]->partno = i;
		parts[i]->nr_sects = sizes[i];
		disk->part_tbl->part[i] = parts[i];
	}
	for (const auto &c : cases) {
		set_capacity(disk, c.empty_disk ? 0 : 1000);
		struct disk_part_iter piter;
		struct hd_struct *part;
		int got[8], n = 0;

		disk_part_iter_init(&piter, disk, c.flags);
		while ((part = disk_part_iter_next(&piter)) && n < 7)
			got[n++] = part->partno;
		disk_part_iter_exit(&piter);
		got[n] = -1;
		for (int i = 0; i <= n && i < 6; i++) {
			KTEST_EXPECT_EQ(t, got[i], c.want[i]);
			if (got[i] != c.want[i] || c.want[i] < 0)
				break;
		}
	}
	for (int i = 1; i < 6; i++) {
		disk->part_tbl->part[i] = nullptr;
		kfree(parts[i]);
	}
	put_disk(disk);
}

/*
 * Sector lookups: the lowest-numbered partition holding the sector, the
 * whole disk outside every partition, and the last partition found tried
 * first (so an overlap resolves to the cached one once it is cached).
 */
void sector_lookup(struct ktest *t)
{
	struct gendisk *disk = alloc_disk(8);
	struct hd_struct parts[4] = {};
	static const sector_t extents[4][2] = {{0, 0}, {0, 100}, {200, 50}, {50, 100}};	/* start, size */
	static const struct {
		sector_t sector;
		int want;	/* partition number, 0 for the whole disk */
	} lookups[] = {
		{60, 1}, {99, 1}, {100, 3}, {120, 3}, {60, 3}, {150, 0}, {60, 3}, {10, 1}, {60, 1},
		{249, 2}, {250, 0}, {5000, 0},
	};

	KTEST_ASSERT(t, disk);
	KTEST_ASSERT(t, disk_expand_part_tbl(disk, 3) == 0);
	set_capacity(disk, 1000);
	for (int i = 1; i < 4; i++) {
		parts[i].partno = i;
		parts[i].start_sect = extents[i][0];
		parts[i].nr_sects = extents[i][1];
		disk->part_tbl->part[i] = &parts[i];
	}
	rcu_read_lock();
	for (const auto &l : lookups) {
		struct hd_struct *got = disk_map_sector_rcu(disk, l.sector);

		KTEST_ASSERT(t, got);
		KTEST_EXPECT_EQ(t, got->partno, l.want);
	}
	rcu_read_unlock();
	for (int i = 1; i < 4; i++)
		disk->part_tbl->part[i] = nullptr;
	put_disk(disk);
}

/*
 * The partition table grows to the partition asked for, never past the
 * disk's maximum, keeping what it held; a partition past the disk's own
 * minors is numbered under the extended major, each with its own minor.
 */
void part_table_growth(struct ktest *t)
{
	static const struct {
		int flags, partno, want, len;	/* table length afterwards */
	} cases[] = {
		{0, 3, 0, 4}, {0, 2, 0, 4}, {0, 7, 0, 8}, {0, 8, -EINVAL, 8}, {0, -2, -EINVAL, 8},
		{GENHD_FL_EXT_DEVT, 8, 0, 9}, {GENHD_FL_EXT_DEVT, 255, 0, 256}, {GENHD_FL_EXT_DEVT, 256, -EINVAL, 256},
	};
	struct gendisk *disk = alloc_disk(8);
	struct hd_struct marker = {};

	KTEST_ASSERT(t, disk);
	KTEST_EXPECT_EQ(t, disk->part_tbl->len, 1);
	KTEST_EXPECT(t, disk->part_tbl->part[0] == &disk->part0);
	for (const auto &c : cases) {
		disk->flags = c.flags;
		KTEST_EXPECT_EQ(t, disk_expand_part_tbl(disk, c.partno), c.want);
		KTEST_EXPECT_EQ(t, disk->part_tbl->len, c.len);
		KTEST_EXPECT(t, disk->part_tbl->part[0] == &disk->part0);
		if (c.len == 4)
			disk->part_tbl->part[3] = &marker;
		else
			KTEST_EXPECT(t, disk->part_tbl->part[3] == &marker);
	}
	disk->part_tbl->part[3] = nullptr;

	disk->major = 8;
	disk->first_minor = 16;
	struct hd_struct own = {}, ext[2] = {};
	dev_t devt, ext_devt[2];
	own.disk = ext[0].disk = ext[1].disk = disk;
	own.partno = 7;
	ext[0].partno = 8;
	ext[1].partno = 9;
	KTEST_ASSERT(t, blk_alloc_devt(&own, &devt) == 0);
	KTEST_EXPECT_EQ(t, devt, MKDEV(8, 23));
	for (int i = 0; i < 2; i++) {
		KTEST_ASSERT(t, blk_alloc_devt(&ext[i], &ext_devt[i]) == 0);
		KTEST_EXPECT_EQ(t, MAJOR(ext_devt[i]), (unsigned int)BLOCK_EXT_MAJOR);
	}
	KTEST_EXPECT(t, ext_devt[0] != ext_devt[1]);
	blk_free_devt(devt);
	for (int i = 0; i < 2; i++)
		blk_free_devt(ext_devt[i]);
	disk->flags = 0;
	put_disk(disk);
}

/* Bio chains of pieces (length, offset in a fresh page), split into bios of per_bio pieces. */
struct piece {
	unsigned int len, off;
};

struct bio *make_chain(const struct piece *p, int n, int per_bio)
{
	struct bio *head = nullptr, *tail = nullptr;

	for (int i = 0; i < n; i += per_bio) {
		int k = n - i < per_bio ? n - i : per_bio;
		struct bio *bio = bio_kmalloc(GFP_KERNEL, (unsigned int)k);

		if (!bio)
			return head;
		bio->bi_vcnt = (unsigned short)k;
		for (int j = 0; j < k; j++) {
			bio->bi_io_vec[j].bv_len = p[i + j].len;
			bio->bi_io_vec[j].bv_offset = p[i + j].off;
			bio->bi_iter.bi_size += p[i + j].len;
		}
		if (bio_alloc_pages(bio, GFP_KERNEL)) {
			bio_put(bio);
			return head;
		}
		if (tail)
			tail->bi_next = bio;
		else
			head = bio;
		tail = bio;
	}
	return head;
}

void free_chain(struct bio *bio)
{
	while (bio) {
		struct bio *next = bio->bi_next;

		bio_free_pages(bio);
		bio_put(bio);
		bio = next;
	}
}

/* Byte i of a chain's data, in order. */
unsigned char *chain_byte(struct bio *bio, unsigned int i)
{
	for (; bio; bio = bio->bi_next)
		for (unsigned int v = 0; v < bio->bi_vcnt; v++) {
			struct bio_vec *bv = &bio->bi_io_vec[v];

			if (i < bv->bv_len)
				return (unsigned char *)page_address(bv->bv_page) + bv->bv_offset + i;
			i -= bv->bv_len;
		}
	return nullptr;
}

/* Copies between chains shaped differently move the bytes in order, as far as the shorter goes. */
void bio_chain_copy(struct ktest *t)
{
	struct Case {
		const char *what;
		struct piece src[4];
		int nsrc, src_per_bio;
		struct piece dst[4];
		int ndst, dst_per_bio;
		unsigned int copied;
	} cases[] = {
		{"two bios into one", {{4096, 0}, {4096, 0}}, 2, 1, {{4096, 0}, {4096, 0}}, 2, 2, 8192},
		{"one bio into two", {{4096, 0}, {4096, 0}}, 2, 2, {{4096, 0}, {4096, 0}}, 2, 1, 8192},
		{"uneven pieces", {{1024, 512}, {3072, 0}}, 2, 2, {{2048, 2048}, {2048, 0}}, 2, 1, 4096},
		{"a shorter destination", {{4096, 0}, {4096, 0}}, 2, 2, {{4096, 0}}, 1, 1, 4096},
		{"a shorter source", {{512, 3584}}, 1, 1, {{4096, 0}}, 1, 1, 512},
	};

	for (const auto &c : cases) {
		struct bio *src = make_chain(c.src, c.nsrc, c.src_per_bio);
		struct bio *dst = make_chain(c.dst, c.ndst, c.dst_per_bio);
		unsigned int src_len = 0, dst_len = 0;

		KTEST_ASSERT(t, src && dst);
		for (int i = 0; i < c.nsrc; i++)
			src_len += c.src[i].len;
		for (int i = 0; i < c.ndst; i++)
			dst_len += c.dst[i].len;
		for (unsigned int i = 0; i < src_len; i++)
			*chain_byte(src, i) = (unsigned char)(i * 7 + 1);
		for (unsigned int i = 0; i < dst_len; i++)
			*chain_byte(dst, i) = 0xee;
		bio_copy_data(dst, src);
		unsigned int same = 0;
		while (same < dst_len && same < src_len && *chain_byte(dst, same) == *chain_byte(src, same))
			same++;
		KTEST_CASE_EQ(t, c.what, same, c.copied);
		if (c.copied < dst_len)
			KTEST_CASE_EQ(t, c.what, *chain_byte(dst, c.copied), 0xee);
		free_chain(src);
		free_chain(dst);
	}
}

/*
 * The pages of a direct read at its completion: pages still dirty are let
 * go at once, and with every page dirty so is the bio; a page cleaned (say
 * written out) while the read ran is dirtied again by a work item, which
 * then lets go of the pages left and of the bio.
 */
void read_pages_dirtied_again(struct ktest *t)
{
	for (int cleaned = 0; cleaned < 2; cleaned++) {
		const char *name = cleaned ? "a page cleaned during the read" : "every page still dirty";
		struct page *pages[3];
		struct bio *bio = bio_kmalloc(GFP_KERNEL, 3);

		KTEST_ASSERT(t, bio);
		for (struct page *&pg : pages) {
			pg = alloc_page(GFP_KERNEL);
			KTEST_ASSERT(t, pg);
			get_page(pg);	/* the read's pin, which the completion gives back */
			KTEST_ASSERT(t, bio_add_page(bio, pg, PAGE_SIZE, 0) == (int)PAGE_SIZE);
		}
		bio_set_pages_dirty(bio);
		for (struct page *pg : pages)
			KTEST_CASE_EQ(t, name, (bool)PageDirty(pg), true);
		if (cleaned)
			ClearPageDirty(pages[1]);
		bio_get(bio);	/* the suite's, to see the completion's put */
		bio_check_pages_dirty(bio);
		if (!cleaned) {
			/* Nothing left for the work item: all of it at once. */
			KTEST_CASE_EQ(t, name, __atomic_load_n(&bio->__bi_cnt, __ATOMIC_RELAXED), 1);
			for (struct page *pg : pages)
				KTEST_CASE_EQ(t, name, page_count(pg), 1);
		} else {
			/* The dirty ones at once; the cleaned one waits for the work item. */
			KTEST_CASE_EQ(t, name, page_count(pages[0]), 1);
			KTEST_CASE_EQ(t, name, page_count(pages[2]), 1);
			flush_scheduled_work();
			KTEST_CASE_EQ(t, name, (bool)PageDirty(pages[1]), true);
			KTEST_CASE_EQ(t, name, page_count(pages[1]), 1);
			KTEST_CASE_EQ(t, name, __atomic_load_n(&bio->__bi_cnt, __ATOMIC_RELAXED), 1);
		}
		bio_put(bio);
		for (struct page *pg : pages) {
			ClearPageDirty(pg);
			__free_page(pg);
		}
	}
}

/* Pass-through pieces within the queue's sector, boundary and segment limits. */
void pc_page_limits(struct ktest *t)
{
	struct Add {
		int page;	/* page 2 * index of an eight-page block: no two are adjacent */
		unsigned int off, len;
		int want;	/* bytes added */
	};
	struct Case {
		const char *what;
		unsigned int max_hw_sectors;
		unsigned short max_segments;
		unsigned long virt_boundary;
		Add adds[4];
		int nadds;
		unsigned int vcnt;	/* vectors afterwards */
	} cases[] = {
		{"within the sector limit", 8, 128, 0, {{0, 0, 4096, 4096}, {1, 0, 512, 0}}, 2, 1},
		{"a continuing piece joins its vector", 1024, 1, 0, {{0, 0, 1024, 1024}, {0, 1024, 1024, 1024}}, 2, 1},
		{"a gap inside a virtual page", 1024, 128, 4095, {{0, 0, 4096, 4096}, {1, 512, 512, 0}}, 2, 1},
		{"a first piece ending inside a virtual page", 1024, 128, 4095, {{0, 0, 1024, 1024}, {1, 0, 512, 0}}, 2, 1},
		{"whole virtual pages", 1024, 128, 4095, {{0, 0, 4096, 4096}, {1, 0, 4096, 4096}}, 2, 2},
		{"one segment too many is taken back", 1024, 2, 0,
		 {{0, 0, 4096, 4096}, {1, 0, 4096, 4096}, {2, 0, 4096, 0}}, 3, 2},
	};
	struct page *pages = alloc_pages(GFP_KERNEL, 3);

	KTEST_ASSERT(t, pages);
	for (const auto &c : cases) {
		struct fake_queue fq;

		KTEST_ASSERT(t, fq.init(4));
		blk_queue_max_hw_sectors(fq.q, c.max_hw_sectors);
		blk_queue_max_segments(fq.q, c.max_segments);
		blk_queue_virt_boundary(fq.q, c.virt_boundary);
		struct bio *bio = bio_kmalloc(GFP_KERNEL, 4);
		KTEST_ASSERT(t, bio);
		unsigned int size = 0;
		for (int i = 0; i < c.nadds; i++) {
			const Add &a = c.adds[i];
			int got = bio_add_pc_page(fq.q, bio, pages + 2 * a.page, a.len, a.off);
			KTEST_CASE_EQ(t, c.what, got, a.want);
			size += (unsigned int)(got > 0 ? got : 0);
		}
		KTEST_CASE_EQ(t, c.what, bio->bi_vcnt, c.vcnt);
		KTEST_CASE_EQ(t, c.what, bio->bi_iter.bi_size, size);
		bio_put(bio);
		fq.exit();
	}
	__free_pages(pages, 3);
}

void tag_exhaustion(struct ktest *t)
{
	struct fake_queue fq;

	KTEST_ASSERT(t, fq.init(2));
	struct request *a = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
	struct request *b = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KTEST_EXPECT(t, a->tag != b->tag);
	struct request *c = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
	KTEST_EXPECT_EQ(t, PTR_ERR(c), (long)-EAGAIN);
	/* A freed tag is taken again. */
	int tag = a->tag;
	blk_mq_free_request(a);
	c = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
	KTEST_ASSERT(t, !IS_ERR(c));
	KTEST_EXPECT_EQ(t, c->tag, tag);
	KTEST_EXPECT(t, blk_mq_tag_to_rq(fq.set.tags[0], (unsigned int)tag) == c);
	KTEST_EXPECT(t, blk_mq_tag_to_rq(fq.set.tags[0], 2) == nullptr);
	blk_mq_free_request(b);
	blk_mq_free_request(c);
	fq.exit();
}

/* Requests of the hardware context counted by the busy iterators. */
struct busy_count {
	int normal, reserved;
};

void count_busy(struct blk_mq_hw_ctx *hctx, struct request *rq, void *priv, bool reserved)
{
	auto *c = static_cast<struct busy_count *>(priv);
	(reserved ? c->reserved : c->normal)++;
}

void count_set_busy(struct request *rq, void *priv, bool reserved) { count_busy(nullptr, rq, priv, reserved); }

/*
 * Reserved tags come first and only to reserved allocations; normal ones
 * follow. The busy iterators see each allocated tag once, as reserved or
 * not; the "tags" text counts what is free.
 */
void tag_numbering(struct ktest *t)
{
	struct fake_queue fq;
	struct request *rqs[64];

	KTEST_ASSERT(t, fq.init(64, 2));
	struct blk_mq_tags *tags = fq.set.tags[0];
	for (int i = 0; i < 2; i++) {
		rqs[i] = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED);
		KTEST_ASSERT(t, !IS_ERR(rqs[i]));
		KTEST_EXPECT(t, rqs[i]->tag < 2);
	}
	KTEST_EXPECT(t, rqs[0]->tag != rqs[1]->tag);
	struct request *more = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED);
	KTEST_EXPECT_EQ(t, PTR_ERR(more), (long)-EAGAIN);
	for (int i = 2; i < 64; i++) {
		rqs[i] = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
		KTEST_ASSERT(t, !IS_ERR(rqs[i]));
		KTEST_EXPECT(t, rqs[i]->tag >= 2 && rqs[i]->tag < 64);
	}
	KTEST_EXPECT(t, !blk_mq_has_free_tags(tags));
	more = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
	KTEST_EXPECT_EQ(t, PTR_ERR(more), (long)-EAGAIN);

	struct busy_count c = {};
	blk_mq_queue_tag_busy_iter(fq.q, count_busy, &c);
	KTEST_EXPECT_EQ(t, c.reserved, 2);
	KTEST_EXPECT_EQ(t, c.normal, 62);
	/* The unique tag of the only hardware queue is the tag itself. */
	KTEST_EXPECT_EQ(t, blk_mq_unique_tag(rqs[5]), (u32)rqs[5]->tag);
	KTEST_EXPECT_EQ(t, blk_mq_unique_tag_to_hwq(blk_mq_unique_tag(rqs[5])), 0u);

	for (int i = 1; i < 64; i += 2)
		blk_mq_free_request(rqs[i]);
	KTEST_EXPECT(t, blk_mq_has_free_tags(tags));
	c = {};
	blk_mq_tagset_busy_iter(&fq.set, count_set_busy, &c);
	KTEST_EXPECT_EQ(t, c.reserved, 1);
	KTEST_EXPECT_EQ(t, c.normal, 31);

	char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, page);
	char want[160];
	snprintf(want, sizeof(want),
		 "nr_tags=64, reserved_tags=2, bits_per_word=%u\nnr_free=31, nr_reserved=1\nactive_queues=0\n",
		 1U << tags->bitmap_tags.sb.shift);
	KTEST_EXPECT_EQ(t, blk_mq_tag_sysfs_show(tags, page), (long)strlen(want));
	KTEST_EXPECT_STREQ(t, page, want);
	KTEST_EXPECT_EQ(t, blk_mq_tag_sysfs_show(nullptr, page), 0);
	kfree(page);
	for (int i = 0; i < 64; i += 2)
		blk_mq_free_request(rqs[i]);
	fq.exit();
}

/*
 * Two queues on one set share its tags: each active context gets its fair
 * share (never below 4), a context going idle gives its share back, and the
 * sharing ends with the second queue.
 */
void tag_fair_share(struct ktest *t)
{
	struct fake_queue fq;
	struct request *rqs[64];
	int n = 0;

	KTEST_ASSERT(t, fq.init(64));
	struct request_queue *q2 = blk_mq_init_queue(&fq.set);
	KTEST_ASSERT(t, !IS_ERR(q2));
	struct blk_mq_hw_ctx *h1 = fq.q->queue_hw_ctx[0], *h2 = q2->queue_hw_ctx[0];
	struct blk_mq_tags *tags = fq.set.tags[0];
	KTEST_EXPECT(t, (h1->flags & BLK_MQ_F_TAG_SHARED) && (h2->flags & BLK_MQ_F_TAG_SHARED));

	struct request *other = blk_mq_alloc_request(q2, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
	KTEST_ASSERT(t, !IS_ERR(other));
	KTEST_EXPECT(t, test_bit(BLK_MQ_S_TAG_ACTIVE, &h2->state));
	while (n < 64) {
		struct request *rq = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
		if (IS_ERR(rq))
			break;
		rqs[n++] = rq;
	}
	KTEST_EXPECT_EQ(t, atomic_read(&tags->active_queues), 2);
	KTEST_EXPECT_EQ(t, n, 32);
	KTEST_EXPECT(t, blk_mq_has_free_tags(tags));

	/* With 40 active users the share is 4, not 1: the busy context already has more. */
	atomic_set(&tags->active_queues, 40);
	for (int i = 4; i < n; i++)
		blk_mq_free_request(rqs[i]);
	n = 4;
	struct request *rq = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
	KTEST_EXPECT_EQ(t, PTR_ERR(rq), (long)-EAGAIN);
	atomic_set(&tags->active_queues, 2);

	/* The other context goes idle: this one may use every free tag. */
	blk_mq_free_request(other);
	__blk_mq_tag_idle(h2);
	KTEST_EXPECT_EQ(t, atomic_read(&tags->active_queues), 1);
	while (n < 64) {
		rq = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
		if (IS_ERR(rq))
			break;
		rqs[n++] = rq;
	}
	KTEST_EXPECT_EQ(t, n, 64);
	for (int i = 0; i < n; i++)
		blk_mq_free_request(rqs[i]);

	blk_cleanup_queue(q2);
	KTEST_EXPECT(t, !(h1->flags & BLK_MQ_F_TAG_SHARED));
	KTEST_EXPECT(t, !(fq.set.flags & BLK_MQ_F_TAG_SHARED));
	KTEST_EXPECT_EQ(t, atomic_read(&tags->active_queues), 0);
	fq.exit();
}

/*
 * A context of a shared set counts as active from its first request on,
 * not from a try that found no tag: a queue whose allocation failed while
 * the other queue held every tag does not halve that queue's share.
 */
void tag_share_failed_try_idle(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int flags;	/* of the queue that holds every such tag, and of the other one's try */
		int held;
	} cases[] = {
		{"no normal tag", BLK_MQ_REQ_NOWAIT, 6},
		{"no reserved tag", BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED, 2},
	};
	struct fake_queue fq;
	struct request *rqs[6];

	KTEST_ASSERT(t, fq.init(8, 2));
	struct request_queue *q2 = blk_mq_init_queue(&fq.set);
	KTEST_ASSERT(t, !IS_ERR(q2));
	struct blk_mq_hw_ctx *h2 = q2->queue_hw_ctx[0];
	struct blk_mq_tags *tags = fq.set.tags[0];
	for (const auto &c : cases) {
		for (int i = 0; i < c.held; i++) {
			rqs[i] = blk_mq_alloc_request(fq.q, REQ_OP_READ, c.flags);
			KTEST_ASSERT(t, !IS_ERR(rqs[i]));
		}
		struct request *other = blk_mq_alloc_request(q2, REQ_OP_READ, c.flags);
		KTEST_CASE_EQ(t, c.what, PTR_ERR(other), (long)-EAGAIN);
		KTEST_CASE_EQ(t, c.what, test_bit(BLK_MQ_S_TAG_ACTIVE, &h2->state), false);
		KTEST_CASE_EQ(t, c.what, atomic_read(&tags->active_queues), 1);
		for (int i = 0; i < c.held; i++)
			blk_mq_free_request(rqs[i]);
		/* The only active queue may take every normal tag. */
		int n = 0;
		for (auto &r : rqs) {
			r = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
			if (IS_ERR(r))
				break;
			n++;
		}
		KTEST_CASE_EQ(t, c.what, n, 6);
		for (int i = 0; i < n; i++)
			blk_mq_free_request(rqs[i]);
		__blk_mq_tag_idle(h2);
	}
	blk_cleanup_queue(q2);
	fq.exit();
}

/*
 * A context of a shared set left without processors by a remap while it was
 * active gives its share back at once: no request of it can start again to
 * bring a timeout scan that would idle it, and the other queue would keep
 * half the tags for good.
 */
void tag_share_unmapped_context_idle(struct ktest *t)
{
	struct fake_queue fq;
	struct request *rqs[16];
	struct cpumask none;

	KTEST_ASSERT(t, fq.init(16));
	struct request_queue *q2 = blk_mq_init_queue(&fq.set);
	KTEST_ASSERT(t, !IS_ERR(q2));
	struct blk_mq_hw_ctx *h2 = q2->queue_hw_ctx[0];
	struct blk_mq_tags *tags = fq.set.tags[0];
	struct request *rq = blk_mq_alloc_request(q2, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_mq_free_request(rq);
	KTEST_EXPECT(t, test_bit(BLK_MQ_S_TAG_ACTIVE, &h2->state));
	KTEST_EXPECT_EQ(t, atomic_read(&tags->active_queues), 1);

	/* The processors of q2's context go away. */
	cpumask_clear(&none);
	get_online_cpus();
	blk_mq_freeze_queue(q2);
	blk_mq_queue_reinit(q2, &none);
	blk_mq_unfreeze_queue(q2);
	put_online_cpus();
	KTEST_EXPECT(t, !blk_mq_hw_queue_mapped(h2));
	KTEST_EXPECT(t, !test_bit(BLK_MQ_S_TAG_ACTIVE, &h2->state));
	KTEST_EXPECT_EQ(t, atomic_read(&tags->active_queues), 0);
	int n = 0;
	for (auto &r : rqs) {
		r = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
		if (IS_ERR(r))
			break;
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 16);
	for (int i = 0; i < n; i++)
		blk_mq_free_request(rqs[i]);

	get_online_cpus();
	blk_mq_freeze_queue(q2);
	blk_mq_queue_reinit(q2, cpu_online_mask);
	blk_mq_unfreeze_queue(q2);
	put_online_cpus();
	KTEST_EXPECT(t, blk_mq_hw_queue_mapped(h2));
	blk_cleanup_queue(q2);
	KTEST_EXPECT_EQ(t, atomic_read(&tags->active_queues), 0);
	fq.exit();
}

struct tag_waiter {
	struct request_queue *q;
	struct request *rq;
	struct task_struct *task;
	struct completion done;
};

int tag_waiter_fn(void *arg)
{
	auto *w = static_cast<struct tag_waiter *>(arg);

	w->rq = blk_mq_alloc_request(w->q, REQ_OP_READ, 0);
	complete(&w->done);
	return 0;
}

/* An allocation that may wait sleeps while every tag is taken and gets the one freed. */
void tag_wait_woken(struct ktest *t)
{
	struct fake_queue fq;
	struct tag_waiter w = {};

	KTEST_ASSERT(t, fq.init(2));
	struct request *a = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
	struct request *b = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	w.q = fq.q;
	init_completion(&w.done);
	w.task = kthread_run(tag_waiter_fn, &w, "ktest-tagwait");
	KTEST_ASSERT(t, !IS_ERR(w.task));
	/* It sleeps for a tag (uninterruptibly) until one is freed. */
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(w.task->state) == TASK_UNINTERRUPTIBLE; }));
	KTEST_EXPECT(t, !completion_done(&w.done));
	const int tag = b->tag;
	blk_mq_free_request(b);
	KTEST_ASSERT(t, wait_for_completion_timeout(&w.done, 60 * HZ));
	KTEST_ASSERT(t, !IS_ERR(w.rq));
	KTEST_EXPECT_EQ(t, w.rq->tag, tag);
	blk_mq_free_request(w.rq);
	blk_mq_free_request(a);
	fq.exit();
}

/*
 * nr_requests lowered below the wake batch the tags started with: a sleeper
 * for a tag is woken by the frees of the requests the new depth lets out,
 * not left waiting for more frees than there are tags.
 */
void tag_wait_after_depth_lowered(struct ktest *t)
{
	struct fake_queue fq;
	struct tag_waiter w = {};
	struct request *rqs[4];

	KTEST_ASSERT(t, fq.init(64));
	KTEST_ASSERT(t, blk_mq_update_nr_requests(fq.q, 4) == 0);
	for (auto &r : rqs) {
		r = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
		KTEST_ASSERT(t, !IS_ERR(r));
	}
	w.q = fq.q;
	init_completion(&w.done);
	w.task = kthread_run(tag_waiter_fn, &w, "ktest-tagwait");
	KTEST_ASSERT(t, !IS_ERR(w.task));
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(w.task->state) == TASK_UNINTERRUPTIBLE; }));
	for (auto *r : rqs)
		blk_mq_free_request(r);
	const bool woken = wait_for_completion_timeout(&w.done, 10 * HZ);
	KTEST_EXPECT(t, woken);
	if (!woken) {
		/* Let the stuck sleeper go so the queue can be torn down. */
		blk_mq_tag_wakeup_all(fq.set.tags[0], false);
		wait_for_completion(&w.done);
	}
	KTEST_ASSERT(t, !IS_ERR(w.rq));
	blk_mq_free_request(w.rq);
	fq.exit();
}

/*
 * A context of a shared set held back by its fair share sleeps for a tag;
 * the frees of its own requests, which may be all the frees there are,
 * wake it even when its share is smaller than the wake batch the tags
 * started with (10 queues on 64 tags: a share of 7, or of 6 once
 * nr_requests is lowered to 60 while they are active).
 */
void tag_share_waiter_woken_by_own_frees(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int nr_requests;	/* written once every queue is active; 0: left */
		int share;
	} cases[] = {
		{"a share of 7 below a batch of 8", 0, 7},
		{"a share of 6 after nr_requests is lowered", 60, 6},
	};
	constexpr int OTHERS = 9;

	for (const auto &c : cases) {
		struct fake_queue fq;
		struct request_queue *qs[OTHERS];
		struct request *held[OTHERS];
		struct request *rqs[64];
		struct tag_waiter w = {};
		int n = 0;

		KTEST_ASSERT(t, fq.init(64));
		for (int i = 0; i < OTHERS; i++) {
			qs[i] = blk_mq_init_queue(&fq.set);
			KTEST_ASSERT(t, !IS_ERR(qs[i]));
			held[i] = blk_mq_alloc_request(qs[i], REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
			KTEST_ASSERT(t, !IS_ERR(held[i]));
		}
		rqs[n] = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
		KTEST_ASSERT(t, !IS_ERR(rqs[n]));
		n++;
		KTEST_CASE_EQ(t, c.what, atomic_read(&fq.set.tags[0]->active_queues), OTHERS + 1);
		if (c.nr_requests)
			KTEST_CASE_EQ(t, c.what, blk_mq_update_nr_requests(fq.q, c.nr_requests), 0);
		while (n < 64) {
			struct request *rq = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
			if (IS_ERR(rq))
				break;
			rqs[n++] = rq;
		}
		KTEST_CASE_EQ(t, c.what, n, c.share);
		w.q = fq.q;
		init_completion(&w.done);
		w.task = kthread_run(tag_waiter_fn, &w, "ktest-tagwait");
		KTEST_ASSERT(t, !IS_ERR(w.task));
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(w.task->state) == TASK_UNINTERRUPTIBLE; }));
		KTEST_CASE_EQ(t, c.what, completion_done(&w.done), false);
		for (int i = 0; i < n; i++)
			blk_mq_free_request(rqs[i]);
		const bool woken = wait_for_completion_timeout(&w.done, 10 * HZ);
		KTEST_CASE_EQ(t, c.what, woken, true);
		if (!woken) {
			/* Let the stuck sleeper go so the queues can be torn down. */
			blk_mq_tag_wakeup_all(fq.set.tags[0], false);
			wait_for_completion(&w.done);
		}
		KTEST_ASSERT(t, !IS_ERR(w.rq));
		blk_mq_free_request(w.rq);
		for (int i = 0; i < OTHERS; i++) {
			blk_mq_free_request(held[i]);
			blk_cleanup_queue(qs[i]);
		}
		fq.exit();
	}
}

/*
 * Requests out when nr_requests is lowered keep tags above the new depth
 * until they end: the busy walks (the timeout scan's, a driver's walk of
 * its set at a reset) still see every one of them, not only those below.
 */
void busy_walk_after_depth_lowered(struct ktest *t)
{
	struct fake_queue fq;
	struct request *rqs[62];

	KTEST_ASSERT(t, fq.init(64, 2));
	for (auto &r : rqs) {
		r = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
		KTEST_ASSERT(t, !IS_ERR(r));
	}
	KTEST_ASSERT(t, blk_mq_update_nr_requests(fq.q, 6) == 0);
	/* What the queue's walk and the set's walk see: normal tags out, no reserved one. */
	auto walks_see = [&](int normal) {
		struct busy_count c = {};
		blk_mq_queue_tag_busy_iter(fq.q, count_busy, &c);
		KTEST_EXPECT_EQ(t, c.normal, normal);
		KTEST_EXPECT_EQ(t, c.reserved, 0);
		c = {};
		blk_mq_tagset_busy_iter(&fq.set, count_set_busy, &c);
		KTEST_EXPECT_EQ(t, c.normal, normal);
	};
	walks_see(62);
	/* Half of them end: the walks see the other half, wherever their tags lie. */
	for (size_t i = 0; i < ARRAY_SIZE(rqs); i += 2)
		blk_mq_free_request(rqs[i]);
	walks_see(31);
	for (size_t i = 1; i < ARRAY_SIZE(rqs); i += 2)
		blk_mq_free_request(rqs[i]);
	walks_see(0);
	fq.exit();
}

/* nr_requests resizes the normal tags within the set's depth, leaving at least one; the reserved ones never change. */
void tag_depth_update(struct ktest *t)
{
	struct fake_queue fq;
	struct request *rqs[16];
	int n = 0;

	KTEST_ASSERT(t, fq.init(16, 2));
	struct blk_mq_tags *tags = fq.set.tags[0];
	KTEST_EXPECT_EQ(t, blk_mq_update_nr_requests(fq.q, 17), -EINVAL);
	KTEST_EXPECT_EQ(t, blk_mq_tag_update_depth(tags, 1), -EINVAL);
	/* The reserved tags alone: no normal request could ever get one. */
	KTEST_EXPECT_EQ(t, blk_mq_tag_update_depth(tags, 2), -EINVAL);
	KTEST_EXPECT_EQ(t, blk_mq_update_nr_requests(fq.q, 6), 0);
	KTEST_EXPECT_EQ(t, fq.q->nr_requests, 6ul);
	while (n < 16) {
		struct request *rq = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
		if (IS_ERR(rq))
			break;
		rqs[n++] = rq;
	}
	KTEST_EXPECT_EQ(t, n, 4);
	struct request *r = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT | BLK_MQ_REQ_RESERVED);
	KTEST_EXPECT(t, !IS_ERR(r));
	/* Growing again while requests are out: the ones out keep their tags. */
	KTEST_EXPECT_EQ(t, blk_mq_update_nr_requests(fq.q, 16), 0);
	while (n < 16) {
		struct request *rq = blk_mq_alloc_request(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT);
		if (IS_ERR(rq))
			break;
		rqs[n++] = rq;
	}
	KTEST_EXPECT_EQ(t, n, 14);
	for (int i = 0; i < n; i++)
		blk_mq_free_request(rqs[i]);
	if (!IS_ERR(r))
		blk_mq_free_request(r);
	KTEST_EXPECT_EQ(t, sbitmap_weight(&tags->bitmap_tags.sb), 0u);
	/* A chosen context: only without waiting, and only one that exists. */
	KTEST_EXPECT_EQ(t, PTR_ERR(blk_mq_alloc_request_hctx(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT, 1)), (long)-EIO);
	r = blk_mq_alloc_request_hctx(fq.q, REQ_OP_READ, BLK_MQ_REQ_NOWAIT, 0);
	KTEST_ASSERT(t, !IS_ERR(r));
	KTEST_EXPECT(t, r->mq_ctx == fq.q->queue_hw_ctx[0]->ctxs[0]);
	blk_mq_free_request(r);
	fq.exit();
}

/* The default processor map over machines laid out by hand. */
void cpu_map(struct ktest *t)
{
	static constexpr unsigned int NONE = ~0U;
	static const struct {
		const char *name;
		unsigned int nr_ids, queues;
		unsigned long online;
		unsigned int sibling[8]; /* the first sibling of each; NONE: itself */
		unsigned int want[8];
	} cases[] = {
		{"4 cores of 2 siblings, 2 queues", 8, 2, 0xff, {0, 1, 2, 3, 0, 1, 2, 3}, {0, 0, 1, 1, 0, 0, 1, 1}},
		{"4 cores of 2 siblings, 8 queues", 8, 8, 0xff, {0, 1, 2, 3, 0, 1, 2, 3}, {0, 1, 2, 3, 4, 5, 6, 7}},
		{"4 without siblings, 3 queues", 4, 3, 0xf, {NONE, NONE, NONE, NONE}, {0, 0, 1, 2}},
		{"an offline processor maps to 0", 4, 2, 0xb, {NONE, NONE, NONE, NONE}, {0, 0, 0, 1}},
		{"more queues than processors", 2, 4, 0x3, {NONE, NONE}, {0, 2}},
	};
	for (const auto &c : cases) {
		struct cpumask online;
		unsigned int first[8], map[8];

		cpumask_clear(&online);
		for (unsigned int cpu = 0; cpu < c.nr_ids; cpu++) {
			if (c.online & (1UL << cpu))
				cpumask_set_cpu(cpu, &online);
			first[cpu] = c.sibling[cpu] == NONE ? cpu : c.sibling[cpu];
			map[cpu] = 99;
		}
		KTEST_CASE_EQ(t, c.name, __blk_mq_map_queues(map, c.queues, c.nr_ids, &online, first), 0);
		for (unsigned int cpu = 0; cpu < c.nr_ids; cpu++)
			KTEST_CASE_EQ(t, c.name, map[cpu], c.want[cpu]);
	}
}

struct count_flipper {
	struct blk_mq_tag_set *set;
	int rounds;
	volatile bool done;
};

int flip_queue_count_fn(void *data)
{
	auto *f = static_cast<struct count_flipper *>(data);

	for (int i = 0; i < f->rounds; i++)
		blk_mq_update_nr_hw_queues(f->set, (i & 1) ? 1 : (int)num_online_cpus());
	f->done = true;
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/* Every online processor's software queue sits where its context's list says, and no offline one does. */
bool map_matches_online(struct request_queue *q)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		struct blk_mq_ctx *ctx = &q->queue_ctx[cpu];
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[q->mq_map[cpu]];
		bool listed = ctx->index_hw < hctx->nr_ctx && hctx->ctxs[ctx->index_hw] == ctx;

		if (listed != cpu_online(cpu) || cpumask_test_cpu(cpu, &hctx->cpumask) != cpu_online(cpu))
			return false;
	}
	return true;
}

/*
 * The number of hardware queues changes while a processor goes and comes:
 * the hotplug's map rebuild never walks a queue whose contexts are being
 * replaced, the map ends up matching the processors online, and the queue
 * serves I/O afterwards.
 */
void hw_queue_count_under_hotplug(struct ktest *t)
{
	const int victim = ktest_threads::other_online_cpu();
	if (victim < 0)
		KTEST_SKIP(t, "needs two processors");
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(16));
	struct count_flipper flip = {.set = &fq.set, .rounds = 100, .done = false};
	struct task_struct *task = kthread_run(flip_queue_count_fn, &flip, "ktest-qcount");
	KTEST_ASSERT(t, !IS_ERR(task));
	int cycles = 0;
	while (!flip.done && cycles < 200) {
		if (cpu_down((unsigned int)victim) != 0 || cpu_up((unsigned int)victim) != 0)
			break;
		cycles++;
	}
	KTEST_EXPECT(t, ktest_threads::yield_until([&flip] { return flip.done; }, 30 * NSEC_PER_SEC));
	kthread_stop(task);
	KTEST_EXPECT(t, cpu_online(victim));
	KTEST_EXPECT(t, cycles > 0);
	/* The last rebuild after the processor died runs from a work item. */
	flush_scheduled_work();
	KTEST_EXPECT(t, fq.q->nr_hw_queues == fq.set.nr_hw_queues);
	KTEST_EXPECT(t, map_matches_online(fq.q));
	ended = 0;
	struct bio *bio = make_bio(&fq, page, 8, 8);
	KTEST_ASSERT(t, bio);
	fq.q->make_request_fn(fq.q, bio);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return __atomic_load_n(&ended, __ATOMIC_ACQUIRE) >= 1; }));
	KTEST_EXPECT_EQ(t, last_error, 0);
	bio_put(bio);
	fq.exit();
	__free_page(page);
}

void idle_work_fn(struct work_struct *work) {}

/*
 * kblockd's delayed scheduling answers whether the work was newly queued
 * and leaves pending work at the time it was given; the requeue kick runs
 * the requeue work at once even when a delayed kick has it pending for
 * later.
 */
void kblockd_delayed_scheduling(struct ktest *t)
{
	struct delayed_work dw;

	INIT_DELAYED_WORK(&dw, idle_work_fn);
	KTEST_EXPECT_EQ(t, kblockd_schedule_delayed_work(&dw, 60 * HZ), 1);
	const unsigned long expires = dw.timer.expires;
	KTEST_EXPECT_EQ(t, kblockd_schedule_delayed_work(&dw, 1), 0);
	KTEST_EXPECT_EQ(t, dw.timer.expires, expires);
	cancel_delayed_work_sync(&dw);

	struct fake_queue fq;
	KTEST_ASSERT(t, fq.init(4));
	blk_mq_delay_kick_requeue_list(fq.q, 60000);
	KTEST_EXPECT(t, delayed_work_pending(&fq.q->requeue_work));
	blk_mq_kick_requeue_list(fq.q);
	KTEST_EXPECT(t, ktest_threads::yield_until([&fq] { return !delayed_work_pending(&fq.q->requeue_work); },
						   5 * NSEC_PER_SEC));
	blk_mq_cancel_requeue_work(fq.q);
	fq.exit();
}

/*
 * The map of a PCI device follows the affinity of its interrupt vectors,
 * one vector per hardware queue: a processor in no vector's mask keeps
 * its entry; a vector without a mask (or missing) puts every processor on
 * queue 0.
 */
void pci_cpu_map(struct ktest *t)
{
	static constexpr unsigned long NONE = ~0UL;
	static constexpr unsigned int KEEP = 7;
	static const struct {
		const char *name;
		bool msix;
		unsigned int queues, vectors;
		unsigned long mask[4];	/* processors of each vector; NONE: no mask */
		unsigned int want[4];
	} cases[] = {
		{"a vector per processor", true, 4, 4, {0x1, 0x2, 0x4, 0x8}, {0, 1, 2, 3}},
		{"two processors a vector", true, 2, 2, {0x3, 0xc}, {0, 0, 1, 1}},
		{"MSI vectors", false, 2, 2, {0x5, 0xa}, {0, 1, 0, 1}},
		{"a processor in no mask", true, 2, 2, {0x1, 0x4}, {0, KEEP, 1, KEEP}},
		/* With two or more queues these warn as well: one queue keeps the run quiet. */
		{"the vector without a mask", true, 1, 1, {NONE}, {0, 0, 0, 0}},
		{"no vector at all", true, 1, 0, {}, {0, 0, 0, 0}},
	};
	auto *pdev = (struct pci_dev *)kzalloc(sizeof(struct pci_dev), GFP_KERNEL);
	auto *map = (unsigned int *)kcalloc(nr_cpu_ids, sizeof(unsigned int), GFP_KERNEL);
	KTEST_ASSERT(t, pdev && map);
	for (const auto &c : cases) {
		struct msi_desc desc[4] = {};
		struct cpumask masks[4];
		struct blk_mq_tag_set set = {};

		INIT_LIST_HEAD(&pdev->dev.msi_list);
		pdev->msix_enabled = c.msix;
		pdev->msi_enabled = !c.msix;
		for (unsigned int v = 0; v < c.vectors; v++) {
			cpumask_clear(&masks[v]);
			for (unsigned int cpu = 0; cpu < 4 && cpu < nr_cpu_ids; cpu++)
				if (c.mask[v] != NONE && (c.mask[v] & (1UL << cpu)))
					cpumask_set_cpu(cpu, &masks[v]);
		}
		if (c.msix) {
			for (unsigned int v = 0; v < c.vectors; v++) {
				desc[v].nvec_used = 1;
				desc[v].affinity = c.mask[v] == NONE ? nullptr : &masks[v];
				list_add_tail(&desc[v].list, &pdev->dev.msi_list);
			}
		} else {
			/* One MSI entry holds every vector's mask. */
			desc[0].nvec_used = c.vectors;
			desc[0].affinity = masks;
			list_add_tail(&desc[0].list, &pdev->dev.msi_list);
		}
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			map[cpu] = KEEP;
		set.mq_map = map;
		set.nr_hw_queues = c.queues;
		KTEST_CASE_EQ(t, c.name, blk_mq_pci_map_queues(&set, pdev), 0);
		for (unsigned int cpu = 0; cpu < 4 && cpu < nr_cpu_ids; cpu++)
			KTEST_CASE_EQ(t, c.name, map[cpu], c.want[cpu]);
	}
	kfree(map);
	kfree(pdev);
}

/* Stacked limits: the strictest of both, and a part whose alignment breaks where it starts. */
void stack_limits(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned int top_pbs, bottom_pbs;
		sector_t start;
		unsigned int top_opt, bottom_opt;
		int ret;
		unsigned int pbs, alignment, opt;
		unsigned char misaligned;
	} cases[] = {
		{"4 KiB blocks at sector 1 under 4 KiB blocks", 4096, 4096, 1, 0, 0, -1, 4096, 0, 0, 1},
		{"4 KiB blocks at sector 1 under 512-byte blocks", 512, 4096, 1, 0, 0, 0, 4096, 3584, 0, 0},
		{"4 KiB blocks at sector 8", 4096, 4096, 8, 0, 0, 0, 4096, 0, 0, 0},
		{"optimal sizes of 64 and 96 KiB", 512, 512, 0, 65536, 98304, 0, 512, 0, 196608, 0},
	};
	for (const auto &c : cases) {
		struct queue_limits top, bottom;

		blk_set_stacking_limits(&top);
		blk_set_default_limits(&bottom);
		top.physical_block_size = top.io_min = c.top_pbs;
		bottom.physical_block_size = bottom.io_min = c.bottom_pbs;
		top.io_opt = c.top_opt;
		bottom.io_opt = c.bottom_opt;
		bottom.max_sectors = 2560;
		bottom.max_segments = 64;
		KTEST_CASE_EQ(t, c.name, blk_stack_limits(&top, &bottom, c.start), c.ret);
		KTEST_CASE_EQ(t, c.name, top.misaligned, c.misaligned);
		KTEST_CASE_EQ(t, c.name, top.physical_block_size, c.pbs);
		if (!c.misaligned)
			KTEST_CASE_EQ(t, c.name, top.alignment_offset, c.alignment);
		KTEST_CASE_EQ(t, c.name, top.io_opt, c.opt);
		KTEST_CASE_EQ(t, c.name, top.max_sectors, 2560u);
		KTEST_CASE_EQ(t, c.name, top.max_segments, 64);
		/* A bottom without discard granularity leaves the top's discard limits. */
		KTEST_CASE_EQ(t, c.name, top.discard_granularity, 0u);
		KTEST_CASE_EQ(t, c.name, top.max_discard_sectors, 0u);
	}
	/* The minimum I/O size is never below a block. */
	struct queue_limits top, bottom;
	blk_set_default_limits(&bottom);
	bottom.physical_block_size = 4096;
	blk_limits_io_min(&bottom, 256);
	KTEST_EXPECT_EQ(t, bottom.io_min, 4096u);
	blk_limits_io_min(&bottom, 65536);
	KTEST_EXPECT_EQ(t, bottom.io_min, 65536u);

	/* Discards: the coarser granularity, the smaller size. */
	blk_set_stacking_limits(&top);
	blk_set_default_limits(&bottom);
	top.discard_granularity = 4096;
	top.max_discard_sectors = top.max_hw_discard_sectors = 1 << 20;
	bottom.discard_granularity = 65536;
	bottom.max_discard_sectors = bottom.max_hw_discard_sectors = 2048;
	KTEST_EXPECT_EQ(t, blk_stack_limits(&top, &bottom, 0), 0);
	KTEST_EXPECT_EQ(t, top.discard_granularity, 65536u);
	KTEST_EXPECT_EQ(t, top.max_discard_sectors, 2048u);
	KTEST_EXPECT_EQ(t, top.discard_misaligned, 0);
}

void idle_request_fn(struct request_queue *q) {}

/* Queues requests of the given directions at the tail (writes without REQ_SYNC are async). */
void queue_requests(struct request_queue *q, struct request **rqs, const char *dirs)
{
	for (int i = 0; dirs[i]; i++) {
		struct request *rq = blk_get_request(q, dirs[i] == 'w' ? REQ_OP_WRITE : REQ_OP_READ, GFP_KERNEL);

		rqs[i] = rq;
		if (IS_ERR(rq))
			continue;
		rq->cmd_type = REQ_TYPE_FS;
		spin_lock_irq(q->queue_lock);
		list_add_tail(&rq->queuelist, &q->queue_head);
		spin_unlock_irq(q->queue_lock);
	}
}

/* Starts requests from the head of the queue with tags until one gets none; how many got one. */
int start_tagged(struct request_queue *q)
{
	struct request *rq;
	int n = 0;

	while ((rq = blk_peek_request(q)) && !blk_queue_start_tag(q, rq))
		n++;
	return n;
}

/* Ends what is queued or tagged (tags are released on the way). */
void end_all(struct request_queue *q)
{
	struct request *rq, *tmp;

	list_for_each_entry_safe(rq, tmp, &q->tag_busy_list, queuelist)
		__blk_end_request_all(rq, 0);
	while ((rq = blk_peek_request(q))) {
		blk_start_request(rq);
		__blk_end_request_all(rq, 0);
	}
}

/*
 * The tags of a request-function queue: two of 32 stay for synchronous
 * requests (one of 2), a tag names its request until it ends, a larger
 * depth keeps the requests out, and invalidation gives every tagged
 * request back to the queue with its tag free.
 */
void legacy_tags(struct ktest *t)
{
	struct request *rqs[36];
	char dirs[36];

	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	KTEST_ASSERT(t, blk_queue_init_tags(q, 32, nullptr, BLK_TAG_ALLOC_FIFO) == 0);
	KTEST_EXPECT(t, q->queue_flags & (1UL << QUEUE_FLAG_QUEUED));
	/* 30 async writes, 2 sync reads, then a write that finds no tag. */
	memset(dirs, 'w', 30);
	dirs[30] = dirs[31] = 'r';
	dirs[32] = 'w';
	dirs[33] = 0;
	queue_requests(q, rqs, dirs);
	for (int i = 0; i < 33; i++)
		KTEST_ASSERT(t, !IS_ERR(rqs[i]));
	spin_lock_irq(q->queue_lock);
	KTEST_EXPECT_EQ(t, start_tagged(q), 32);
	for (int i = 0; i < 30; i++)
		KTEST_CASE_EQ(t, "an async request's tag is below 30", rqs[i]->tag < 30, 1);
	KTEST_EXPECT(t, rqs[30]->tag >= 30 && rqs[31]->tag >= 30);
	KTEST_EXPECT_EQ(t, rqs[32]->tag, -1);
	KTEST_EXPECT(t, blk_queue_find_tag(q, rqs[7]->tag) == rqs[7]);
	KTEST_EXPECT(t, blk_queue_find_tag(q, 32) == nullptr);
	KTEST_EXPECT(t, blk_queue_find_tag(q, -1) == nullptr);

	/* An ended request's tag goes to the waiting write. */
	const int tag = rqs[7]->tag;
	__blk_end_request_all(rqs[7], 0);
	KTEST_EXPECT(t, blk_queue_find_tag(q, tag) == nullptr);
	KTEST_EXPECT_EQ(t, start_tagged(q), 1);
	KTEST_EXPECT_EQ(t, rqs[32]->tag, tag);

	/* Growing keeps the tagged requests; shrinking only lowers the depth in use. */
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(q, 64), 0);
	KTEST_EXPECT_EQ(t, q->queue_tags->real_max_depth, 64);
	KTEST_EXPECT(t, blk_queue_find_tag(q, rqs[30]->tag) == rqs[30]);
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(q, 16), 0);
	KTEST_EXPECT_EQ(t, q->queue_tags->max_depth, 16);
	KTEST_EXPECT_EQ(t, q->queue_tags->real_max_depth, 64);
	/*
	 * With the queue's requests lowered to 16 (as its nr_requests file
	 * does), a growth to 100 is cut to 32, below the 64 the arrays hold:
	 * they stay whole, and only the depth in use changes.
	 */
	const unsigned long nr_requests = q->nr_requests;
	q->nr_requests = 16;
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(q, 100), 0);
	q->nr_requests = nr_requests;
	KTEST_EXPECT_EQ(t, q->queue_tags->max_depth, 32);
	KTEST_EXPECT_EQ(t, q->queue_tags->real_max_depth, 64);
	KTEST_EXPECT(t, blk_queue_find_tag(q, rqs[31]->tag) == rqs[31]);

	blk_queue_invalidate_tags(q);
	KTEST_EXPECT(t, list_empty(&q->tag_busy_list));
	KTEST_EXPECT_EQ(t, find_first_bit(q->queue_tags->tag_map, 64), 64ul);
	KTEST_EXPECT_EQ(t, rqs[30]->tag, -1);
	end_all(q);
	spin_unlock_irq(q->queue_lock);
	blk_cleanup_queue(q);

	/* At depth 2 async requests only ever get tag 0; a sync one gets tag 1. */
	q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	KTEST_ASSERT(t, blk_queue_init_tags(q, 2, nullptr, BLK_TAG_ALLOC_FIFO) == 0);
	queue_requests(q, rqs, "wrw");
	KTEST_ASSERT(t, !IS_ERR(rqs[0]) && !IS_ERR(rqs[1]) && !IS_ERR(rqs[2]));
	spin_lock_irq(q->queue_lock);
	KTEST_EXPECT_EQ(t, start_tagged(q), 2);
	KTEST_EXPECT_EQ(t, rqs[0]->tag, 0);
	KTEST_EXPECT_EQ(t, rqs[1]->tag, 1);
	KTEST_EXPECT_EQ(t, rqs[2]->tag, -1);
	end_all(q);
	spin_unlock_irq(q->queue_lock);
	blk_cleanup_queue(q);
}

/* A driver on another processor stopping and starting its queue under the queue lock, until told to end. */
struct queue_switcher {
	struct request_queue *q;
	unsigned long rounds;
	bool stop;
};

int queue_switch_fn(void *data)
{
	auto *s = (struct queue_switcher *)data;

	while (!READ_ONCE(s->stop)) {
		spin_lock_irq(s->q->queue_lock);
		for (int i = 0; i < 16; i++) {
			blk_stop_queue(s->q);
			blk_start_queue(s->q);
		}
		spin_unlock_irq(s->q->queue_lock);
		__atomic_fetch_add(&s->rounds, 1, __ATOMIC_RELAXED);
	}
	return ktest_threads::park_until_stopped();
}

/*
 * A flag changed without the queue lock (as the clean-up's dead mark and
 * the registered mark are) while a driver on another processor stops and
 * starts the queue under it keeps every change: each switch is atomic,
 * so none writes back flags it read before the other change.
 */
void queue_stop_start_keeps_other_flags(struct ktest *t)
{
	ktest_threads::OnBootCpu on_boot_cpu;
	const int other = ktest_threads::other_online_cpu();
	if (other < 0)
		KTEST_SKIP(t, "needs two processors");
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	struct queue_switcher sw = {.q = q, .rounds = 0, .stop = false};
	struct task_struct *task = kthread_create(queue_switch_fn, &sw, "ktest-qswitch");
	KTEST_ASSERT(t, !IS_ERR(task));
	kthread_bind(task, (unsigned int)other);
	wake_up_process(task);
	KTEST_EXPECT(t, ktest_threads::yield_until([&sw] { return __atomic_load_n(&sw.rounds, __ATOMIC_RELAXED) > 0; }));

	/* Each flip finds the flag as the one before left it. */
	unsigned long lost = 0, flips = 0;
	const u64 start = local_clock();
	for (bool set = false; flips < 200000 && local_clock() - start < 3 * NSEC_PER_SEC; flips++, set = !set) {
		if (!!test_bit(QUEUE_FLAG_NONROT, &q->queue_flags) != set)
			lost++;
		if (set)
			blk_queue_flag_clear(QUEUE_FLAG_NONROT, q);
		else
			blk_queue_flag_set(QUEUE_FLAG_NONROT, q);
	}
	WRITE_ONCE(sw.stop, true);
	kthread_stop(task);
	KTEST_EXPECT(t, __atomic_load_n(&sw.rounds, __ATOMIC_RELAXED) > 1);
	KTEST_EXPECT(t, flips > 1000);
	KTEST_EXPECT_EQ(t, lost, 0ul);
	KTEST_EXPECT(t, !(q->queue_flags & (1UL << QUEUE_FLAG_STOPPED)));
	blk_cleanup_queue(q);
}

/*
 * Round-robin tags go on after the last one handed out and wrap; a map
 * shared by queues counts its holders, grows only while one holds it and
 * goes with the last; a depth lowered below where the round had got to
 * hands out no tag above the new depth.
 */
void legacy_tags_round_robin(struct ktest *t)
{
	struct request *rqs[24];

	struct blk_queue_tag *shared = blk_init_tags(8, BLK_TAG_ALLOC_RR);
	KTEST_ASSERT(t, shared);
	KTEST_EXPECT_EQ(t, atomic_read(&shared->refcnt), 1);
	struct request_queue *qs[2] = {blk_init_queue(idle_request_fn, nullptr),
				       blk_init_queue(idle_request_fn, nullptr)};
	KTEST_ASSERT(t, qs[0] && qs[1]);
	for (struct request_queue *q : qs)
		KTEST_ASSERT(t, blk_queue_init_tags(q, 8, shared, BLK_TAG_ALLOC_RR) == 0);
	KTEST_EXPECT(t, qs[0]->queue_tags == shared && qs[1]->queue_tags == shared);
	KTEST_EXPECT_EQ(t, atomic_read(&shared->refcnt), 3);
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(qs[0], 16), -EBUSY);
	KTEST_EXPECT_EQ(t, shared->real_max_depth, 8);
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(qs[0], 6), 0);
	KTEST_EXPECT_EQ(t, shared->max_depth, 6);
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(qs[0], 8), 0);

	/* From tag 5 of 8, every tag free in turn: 5, 6, 7, 0, 1. */
	static const int round[] = {5, 6, 7, 0, 1};
	shared->next_tag = 5;
	queue_requests(qs[0], rqs, "rrrrr");
	for (int i = 0; i < 5; i++)
		KTEST_ASSERT(t, !IS_ERR(rqs[i]));
	spin_lock_irq(qs[0]->queue_lock);
	KTEST_EXPECT_EQ(t, start_tagged(qs[0]), 5);
	for (int i = 0; i < 5; i++)
		KTEST_CASE_EQ(t, "the round's next tag", rqs[i]->tag, round[i]);
	end_all(qs[0]);
	spin_unlock_irq(qs[0]->queue_lock);
	KTEST_EXPECT_EQ(t, find_first_bit(shared->tag_map, 8), 8ul);
	blk_cleanup_queue(qs[0]);
	KTEST_EXPECT_EQ(t, atomic_read(&shared->refcnt), 2);
	blk_cleanup_queue(qs[1]);
	KTEST_EXPECT_EQ(t, atomic_read(&shared->refcnt), 1);
	blk_free_tags(shared);

	/*
	 * 20 of 32 tags out, the last 16 given back, the depth lowered to 4
	 * with the round at 20: tags 0 to 3 are all out, so a request waits;
	 * once tag 0 is back it gets that.
	 */
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	KTEST_ASSERT(t, blk_queue_init_tags(q, 32, nullptr, BLK_TAG_ALLOC_RR) == 0);
	queue_requests(q, rqs, "rrrrrrrrrrrrrrrrrrrr");
	for (int i = 0; i < 20; i++)
		KTEST_ASSERT(t, !IS_ERR(rqs[i]));
	spin_lock_irq(q->queue_lock);
	KTEST_EXPECT_EQ(t, start_tagged(q), 20);
	KTEST_EXPECT_EQ(t, q->queue_tags->next_tag, 20);
	for (int i = 4; i < 20; i++)
		__blk_end_request_all(rqs[i], 0);
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(q, 4), 0);
	spin_unlock_irq(q->queue_lock);
	queue_requests(q, rqs + 20, "r");
	KTEST_ASSERT(t, !IS_ERR(rqs[20]));
	spin_lock_irq(q->queue_lock);
	KTEST_EXPECT_EQ(t, start_tagged(q), 0);
	KTEST_EXPECT_EQ(t, rqs[20]->tag, -1);
	__blk_end_request_all(rqs[0], 0);
	KTEST_EXPECT_EQ(t, start_tagged(q), 1);
	KTEST_EXPECT_EQ(t, rqs[20]->tag, 0);
	end_all(q);
	spin_unlock_irq(q->queue_lock);
	blk_cleanup_queue(q);
}

/*
 * A new map's depth is cut to twice the queue's requests, with a message;
 * twice a limit past 2^30 is larger than any depth asked for, which stays.
 * A depth of 0 makes a map that hands out no tag.
 */
void legacy_tags_depth_cut(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned long nr_requests;
		int depth, max_depth;
	} cases[] = {
		{"1000 of 128 requests", 128, 1000, 256},
		{"32 of 16 requests", 16, 32, 32},
		{"64 of 2^31 + 4 requests", 0x80000004UL, 64, 64},
		{"64 of 2^32 - 1 requests", 0xffffffffUL, 64, 64},
		{"none", 128, 0, 0},
	};
	struct request *rq;

	for (const auto &c : cases) {
		struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
		KTEST_ASSERT(t, q);
		const unsigned long nr_requests = q->nr_requests;
		q->nr_requests = c.nr_requests;
		KTEST_CASE_EQ(t, c.what, blk_queue_init_tags(q, c.depth, nullptr, BLK_TAG_ALLOC_FIFO), 0);
		q->nr_requests = nr_requests;
		if (!q->queue_tags) {
			blk_cleanup_queue(q);
			continue;
		}
		KTEST_CASE_EQ(t, c.what, q->queue_tags->max_depth, c.max_depth);
		KTEST_CASE_EQ(t, c.what, q->queue_tags->real_max_depth, c.max_depth);
		queue_requests(q, &rq, "r");
		KTEST_ASSERT(t, !IS_ERR(rq));
		spin_lock_irq(q->queue_lock);
		KTEST_CASE_EQ(t, c.what, start_tagged(q), c.max_depth ? 1 : 0);
		end_all(q);
		spin_unlock_irq(q->queue_lock);
		blk_cleanup_queue(q);
	}
}

/*
 * A growth the memory cannot hold fails and leaves the map as it was: a
 * depth lowered before (a device that took fewer commands) stays lowered,
 * and no more requests than that get a tag. The page allocator warns about
 * the size.
 */
void legacy_tags_failed_growth(struct ktest *t)
{
	if (!ktest_named("blk_mq_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	struct request *rqs[12];

	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	KTEST_ASSERT(t, blk_queue_init_tags(q, 32, nullptr, BLK_TAG_ALLOC_FIFO) == 0);
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(q, 8), 0);
	/* Room for a depth whose arrays no allocation serves (8 MB of request pointers). */
	const unsigned long nr_requests = q->nr_requests;
	q->nr_requests = 1UL << 20;
	KTEST_EXPECT_EQ(t, blk_queue_resize_tags(q, 1 << 20), -ENOMEM);
	q->nr_requests = nr_requests;
	KTEST_EXPECT_EQ(t, q->queue_tags->max_depth, 8);
	KTEST_EXPECT_EQ(t, q->queue_tags->real_max_depth, 32);
	queue_requests(q, rqs, "rrrrrrrrrr");
	for (int i = 0; i < 10; i++)
		KTEST_ASSERT(t, !IS_ERR(rqs[i]));
	spin_lock_irq(q->queue_lock);
	KTEST_EXPECT_EQ(t, start_tagged(q), 8);
	end_all(q);
	spin_unlock_irq(q->queue_lock);
	blk_cleanup_queue(q);
}

/* Zero-filling starts where the bio stands and covers every segment left. */
void bio_zero_fill(struct ktest *t)
{
	struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	KTEST_ASSERT(t, pages[0] && pages[1]);
	struct bio *bio = bio_alloc(GFP_KERNEL, 2);
	KTEST_ASSERT(t, bio);
	for (struct page *p : pages) {
		memset(page_address(p), 0xaa, PAGE_SIZE);
		KTEST_EXPECT_EQ(t, bio_add_page(bio, p, 2048, 1024), 2048);
	}
	bio_advance(bio, 1536);
	/* The current byte is in the first segment, 1536 bytes on. */
	KTEST_EXPECT(t, bio_data(bio) == (char *)page_address(pages[0]) + 2560);
	zero_fill_bio(bio);
	const unsigned char *a = (const unsigned char *)page_address(pages[0]);
	const unsigned char *b = (const unsigned char *)page_address(pages[1]);
	/* Page 0: bytes 1024..2559 were passed, 2560..3071 zeroed; page 1: 1024..3071 zeroed. */
	KTEST_EXPECT(t, a[1024] == 0xaa && a[2559] == 0xaa && a[2560] == 0 && a[3071] == 0 && a[3072] == 0xaa);
	KTEST_EXPECT(t, b[1023] == 0xaa && b[1024] == 0 && b[3071] == 0 && b[3072] == 0xaa);
	bio_put(bio);

	/* A write-same bio repeats its one block over its size: that block is zeroed, nothing beyond it. */
	memset(page_address(pages[0]), 0xaa, PAGE_SIZE);
	bio = bio_alloc(GFP_KERNEL, 1);
	KTEST_ASSERT(t, bio);
	bio_set_op_attrs(bio, REQ_OP_WRITE_SAME, 0);
	bio->bi_vcnt = 1;
	bio->bi_io_vec[0].bv_page = pages[0];
	bio->bi_io_vec[0].bv_offset = 512;
	bio->bi_io_vec[0].bv_len = 512;
	bio->bi_iter.bi_size = 8 << 9;
	zero_fill_bio(bio);
	KTEST_EXPECT(t, a[511] == 0xaa && a[512] == 0 && a[1023] == 0 && a[1024] == 0xaa && a[PAGE_SIZE - 1] == 0xaa);
	KTEST_EXPECT_EQ(t, bio->bi_iter.bi_size, 8u << 9);
	bio_put(bio);
	__free_page(pages[0]);
	__free_page(pages[1]);
}

/* An error fails all of a request, or with mixed fail-fast bios only those before the first to retry. */
void error_extent(struct ktest *t)
{
	static const struct {
		const char *name;
		bool mixed;
		bool failfast[3];
		unsigned int want;
	} cases[] = {
		{"not mixed", false, {true, false, true}, 7168},
		{"mixed, the third retried", true, {true, true, false}, 3072},
		{"mixed, none retried", true, {true, true, true}, 7168},
	};
	for (const auto &c : cases) {
		struct bio bios[3] = {};
		struct request rq = {};
		const unsigned int sizes[3] = {1024, 2048, 4096};

		rq.cmd_flags = (1U << __REQ_FAILFAST_DEV) | (c.mixed ? REQ_MIXED_MERGE : 0);
		for (int i = 0; i < 3; i++) {
			bios[i].bi_iter.bi_size = sizes[i];
			bios[i].bi_opf = c.failfast[i] ? (1U << __REQ_FAILFAST_DEV) : 0;
			bios[i].bi_next = i < 2 ? &bios[i + 1] : nullptr;
		}
		rq.bio = &bios[0];
		rq.biotail = &bios[2];
		rq.__data_len = 7168;
		KTEST_CASE_EQ(t, c.name, blk_rq_err_bytes(&rq), c.want);
	}
}

constexpr unsigned int DISK_BYTES = 64 * 1024;

constinit const struct block_device_operations fake_fops = {};

struct page_io_wait {
	struct completion done;
	int error;
};

void page_io_end(struct bio *bio)
{
	auto *w = static_cast<struct page_io_wait *>(bio->bi_private);

	w->error = bio->bi_error;
	complete(&w->done);
}

/* One bio of a page's first 4 KiB at sector 0, straight to the queue; waits for its end. */
int page_io(struct fake_queue *fq, struct page *page, unsigned int op)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	struct page_io_wait w;

	if (!bio)
		return -ENOMEM;
	init_completion(&w.done);
	w.error = 0;
	bio->bi_bdev = &fq->bdev;
	bio->bi_iter.bi_sector = 0;
	bio->bi_end_io = page_io_end;
	bio->bi_private = &w;
	bio_set_op_attrs(bio, op, 0);
	bio_add_page(bio, page, PAGE_SIZE, 0);
	blk_mq_make_request(fq->q, bio);
	wait_for_completion(&w.done);
	bio_put(bio);
	return w.error;
}

/*
 * Pages beyond an ISA device's reach, given back at the end. The low pages
 * met on the way (up to 8) are kept till then too, so that the allocator
 * does not hand them out again.
 */
struct far_pages {
	struct page *far[2] = {};
	struct page *low[8] = {};
	int nfar = 0, nlow = 0;

	/* n pages above the limit (at most 2): false when the allocator fails. */
	bool get(int n)
	{
		while (nfar < n) {
			struct page *page = alloc_page(GFP_KERNEL);

			if (!page)
				return false;
			if (page_to_pfn(page) > 0xfff)
				far[nfar++] = page;
			else if (nlow < 8)
				low[nlow++] = page;
			else
				__free_page(page);
		}
		return true;
	}
	~far_pages()
	{
		while (nfar)
			__free_page(far[--nfar]);
		while (nlow)
			__free_page(low[--nlow]);
	}
};

/*
 * A device that reaches only the first 16 MiB gets pages from the bounce
 * pool: written data arrives intact with the submitted page untouched, a
 * read comes back into the submitted page, a failed read leaves it alone.
 */
void bounce_isa(struct ktest *t)
{
	struct fake_queue fq;
	far_pages pages;

	KTEST_ASSERT(t, fq.init(4));
	fq.dev.data = (char *)kzalloc(DISK_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, fq.dev.data);
	/* A page beyond the device's reach (the first ones may come from low memory). */
	KTEST_ASSERT(t, pages.get(1));
	struct page *page = pages.far[0];
	blk_queue_bounce_limit(fq.q, BLK_BOUNCE_ISA);
	KTEST_EXPECT_EQ(t, fq.q->limits.bounce_pfn, 0xffful);
	unsigned char *p = (unsigned char *)page_address(page);
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		p[i] = (unsigned char)(i * 7 + 3);

	KTEST_EXPECT_EQ(t, page_io(&fq, page, REQ_OP_WRITE), 0);
	KTEST_EXPECT(t, fq.dev.highest_pfn <= 0xfff);
	KTEST_EXPECT(t, !memcmp(fq.dev.data, p, PAGE_SIZE));
	KTEST_EXPECT_EQ(t, p[PAGE_SIZE - 1], (unsigned char)((PAGE_SIZE - 1) * 7 + 3));

	memset(p, 0, PAGE_SIZE);
	fq.dev.highest_pfn = 0;
	KTEST_EXPECT_EQ(t, page_io(&fq, page, REQ_OP_READ), 0);
	KTEST_EXPECT(t, fq.dev.highest_pfn <= 0xfff);
	KTEST_EXPECT(t, !memcmp(fq.dev.data, p, PAGE_SIZE));

	memset(p, 0x5a, PAGE_SIZE);
	fq.dev.fail_from = 1;
	KTEST_EXPECT_EQ(t, page_io(&fq, page, REQ_OP_READ), -EIO);
	KTEST_EXPECT(t, p[0] == 0x5a && p[PAGE_SIZE - 1] == 0x5a);

	kfree(fq.dev.data);
	fq.exit();
}

/* One bio of the given segments at sector 0, straight to the queue; waits for its end. */
int segments_io(struct fake_queue *fq, struct page *const *pages, const unsigned int (*seg)[2], int nseg,
		unsigned int op)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned int)nseg);
	struct page_io_wait w;

	if (!bio)
		return -ENOMEM;
	init_completion(&w.done);
	w.error = 0;
	bio->bi_bdev = &fq->bdev;
	bio->bi_iter.bi_sector = 0;
	bio->bi_end_io = page_io_end;
	bio->bi_private = &w;
	bio_set_op_attrs(bio, op, 0);
	for (int i = 0; i < nseg; i++)
		bio_add_page(bio, pages[i], seg[i][1], seg[i][0]);
	blk_mq_make_request(fq->q, bio);
	wait_for_completion(&w.done);
	bio_put(bio);
	return w.error;
}

/* The DMA zone's free pages and bounce pages, every processor's share counted in. */
void dma_zone_counts(struct zone *zone, unsigned long *free, unsigned long *bounce)
{
	drain_all_pages(zone);
	*free = zone_page_state_snapshot(zone, NR_FREE_PAGES);
	*bounce = zone_page_state_snapshot(zone, NR_BOUNCE);
}

/*
 * A bio mixing pages beyond an ISA device's reach with one within it:
 * only the far segments are bounced, each at its own offset; the read's
 * data comes back word for word into exactly the submitted segments; a
 * failing transfer passes its error to the submitted bio and copies
 * nothing back; and every bounce page goes back (the DMA zone's free and
 * bounce page counts are what they were).
 */
void bounce_segments(struct ktest *t)
{
	constexpr int NSEG = 3;
	/* offset, length of each segment: far page, near page, far page */
	static const unsigned int seg[NSEG][2] = { { 512, 1024 }, { 0, 2048 }, { 3072, 1024 } };
	static const struct {
		const char *name;
		unsigned int op;
		bool fail;
	} rows[] = {
		{ "write", REQ_OP_WRITE, false },
		{ "read", REQ_OP_READ, false },
		{ "failing write", REQ_OP_WRITE, true },
		{ "failing read", REQ_OP_READ, true },
	};
	struct fake_queue fq;
	far_pages fp;

	KTEST_ASSERT(t, fq.init(4));
	fq.dev.data = (char *)kzalloc(DISK_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, fq.dev.data);
	KTEST_ASSERT(t, fp.get(2));
	struct page *const *far = fp.far;
	struct page *near = alloc_page(GFP_KERNEL | GFP_DMA);
	KTEST_ASSERT(t, near && page_to_pfn(near) <= 0xfff);
	struct page *pages[NSEG] = { far[0], near, far[1] };
	blk_queue_bounce_limit(fq.q, BLK_BOUNCE_ISA);
	struct zone *dma = page_zone(near);

	for (const auto &r : rows) {
		unsigned long free0, bounce0, free1, bounce1;
		const bool write = r.op == REQ_OP_WRITE;

		/* Submitted pages: one pattern; disk: another; so each direction shows. */
		for (int i = 0; i < NSEG; i++) {
			u32 *w = (u32 *)page_address(pages[i]);
			for (unsigned int k = 0; k < PAGE_SIZE / 4; k++)
				w[k] = 0xa0000000u | (u32)i << 16 | k;
		}
		u32 *d = (u32 *)fq.dev.data;
		for (unsigned int k = 0; k < DISK_BYTES / 4; k++)
			d[k] = 0x5d000000u | k;
		fq.dev.fail_from = r.fail ? 1 : 0;
		fq.dev.highest_pfn = 0;

		dma_zone_counts(dma, &free0, &bounce0);
		KTEST_CASE_EQ(t, r.name, segments_io(&fq, pages, seg, NSEG, r.op), r.fail ? -EIO : 0);
		dma_zone_counts(dma, &free1, &bounce1);
		KTEST_CASE_EQ(t, r.name, bounce1, bounce0);
		KTEST_CASE_EQ(t, r.name, free1, free0);
		if (!r.fail)
			KTEST_CASE_EQ(t, r.name, fq.dev.highest_pfn <= 0xfff, true);

		/* Word for word: disk offset runs on through the segments; the rest of each page stays. */
		int bad_disk = 0, bad_page = 0;
		unsigned int disk_off = 0;
		for (int i = 0; i < NSEG; i++) {
			const u32 *w = (const u32 *)page_address(pages[i]);
			for (unsigned int k = 0; k < PAGE_SIZE / 4; k++) {
				const bool inside = k * 4 >= seg[i][0] && k * 4 < seg[i][0] + seg[i][1];
				const u32 mine = 0xa0000000u | (u32)i << 16 | k;
				const u32 disk_word = 0x5d000000u | (disk_off / 4 + (k * 4 - seg[i][0]) / 4);
				u32 want_page = mine;
				if (inside && !write && !r.fail)
					want_page = disk_word;
				bad_page += w[k] != want_page;
				if (inside) {
					const u32 want_disk = write && !r.fail ? mine : disk_word;
					bad_disk += d[disk_off / 4 + (k * 4 - seg[i][0]) / 4] != want_disk;
				}
			}
			disk_off += seg[i][1];
		}
		KTEST_CASE_EQ(t, r.name, bad_page, 0);
		KTEST_CASE_EQ(t, r.name, bad_disk, 0);
	}

	__free_page(near);
	kfree(fq.dev.data);
	fq.exit();
}

/*
 * A write-same bio carries one block for many: on an ISA device its far
 * page is bounced once, the device writes that block over the whole range,
 * and the one bounce page goes back when the clone completes.
 */
void bounce_write_same(struct ktest *t)
{
	constexpr unsigned int SECTORS = 16;
	struct fake_queue fq;
	far_pages fp;

	KTEST_ASSERT(t, fq.init(4));
	fq.dev.data = (char *)kzalloc(DISK_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, fq.dev.data);
	KTEST_ASSERT(t, fp.get(1));
	struct page *far = fp.far[0];
	struct page *near = alloc_page(GFP_KERNEL | GFP_DMA);
	KTEST_ASSERT(t, near);
	struct zone *dma = page_zone(near);
	__free_page(near);
	blk_queue_bounce_limit(fq.q, BLK_BOUNCE_ISA);
	blk_queue_max_write_same_sectors(fq.q, SECTORS);
	unsigned char *p = (unsigned char *)page_address(far);
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		p[i] = (unsigned char)(i * 5 + 1);

	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	KTEST_ASSERT(t, bio);
	struct page_io_wait w;
	init_completion(&w.done);
	w.error = 1;
	bio->bi_bdev = &fq.bdev;
	bio->bi_iter.bi_sector = 0;
	bio->bi_end_io = page_io_end;
	bio->bi_private = &w;
	bio_set_op_attrs(bio, REQ_OP_WRITE_SAME, 0);
	bio->bi_vcnt = 1;
	bio->bi_io_vec[0].bv_page = far;
	bio->bi_io_vec[0].bv_offset = 0;
	bio->bi_io_vec[0].bv_len = 512;
	bio->bi_iter.bi_size = SECTORS << 9;

	unsigned long free0, bounce0, free1, bounce1;
	dma_zone_counts(dma, &free0, &bounce0);
	blk_mq_make_request(fq.q, bio);
	wait_for_completion(&w.done);
	bio_put(bio);
	dma_zone_counts(dma, &free1, &bounce1);
	KTEST_EXPECT_EQ(t, w.error, 0);
	KTEST_EXPECT_EQ(t, fq.dev.requests, 1);
	KTEST_EXPECT(t, fq.dev.highest_pfn && fq.dev.highest_pfn <= 0xfff);
	KTEST_EXPECT_EQ(t, bounce1, bounce0);
	KTEST_EXPECT_EQ(t, free1, free0);
	int bad = 0;
	for (unsigned int s = 0; s < SECTORS; s++)
		bad += memcmp(fq.dev.data + (s << 9), p, 512) != 0;
	KTEST_EXPECT_EQ(t, bad, 0);
	KTEST_EXPECT_EQ(t, p[511], (unsigned char)(511 * 5 + 1));

	kfree(fq.dev.data);
	fq.exit();
}

/* The end of a bio of bounce_short_read: nothing to do but note it. */
void short_read_end(struct bio *bio) { *static_cast<int *>(bio->bi_private) = 1; }

/*
 * A bounced read that the device answers with fewer bytes than asked (a
 * packet command's residual) still copies its whole segment back: the
 * part the device did not write must not be what an earlier transfer
 * left in the bounce page. It comes back as zeros, as in a copy page.
 */
void bounce_short_read(struct ktest *t)
{
	constexpr unsigned int DONE = 512;	/* bytes the device writes */
	struct fake_queue fq;
	far_pages fp;

	KTEST_ASSERT(t, fq.init(4));
	KTEST_ASSERT(t, fp.get(1));
	struct page *far = fp.far[0];
	blk_queue_bounce_limit(fq.q, BLK_BOUNCE_ISA);
	unsigned char *p = (unsigned char *)page_address(far);
	struct page *near = alloc_page(GFP_KERNEL | GFP_DMA);
	KTEST_ASSERT(t, near);
	struct zone *dma = page_zone(near);
	__free_page(near);
	unsigned long free0, bounce0, free1, bounce1;
	dma_zone_counts(dma, &free0, &bounce0);

	/* A written page first: its data is what the pool's page held last. */
	static constexpr unsigned int ops[] = {REQ_OP_WRITE, REQ_OP_READ};
	int zeros = 0, device = 0;
	for (unsigned int op : ops) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		KTEST_ASSERT(t, bio);
		int done = 0;
		bio->bi_bdev = &fq.bdev;
		bio->bi_end_io = short_read_end;
		bio->bi_private = &done;
		bio_set_op_attrs(bio, op, 0);
		bio_add_page(bio, far, PAGE_SIZE, 0);
		memset(p, op == REQ_OP_WRITE ? 0xc3 : 0x5a, PAGE_SIZE);
		struct bio *clone = bio;
		blk_queue_bounce(fq.q, &clone);
		KTEST_ASSERT(t, clone != bio);
		struct page *bounce = clone->bi_io_vec[0].bv_page;
		KTEST_EXPECT(t, page_to_pfn(bounce) <= 0xfff);
		/* The device: a read fills the first bytes only. */
		if (op == REQ_OP_READ)
			memset(page_address(bounce), 0x77, DONE);
		bio_endio(clone);
		KTEST_EXPECT_EQ(t, done, 1);
		bio_put(bio);
	}
	for (unsigned int i = 0; i < PAGE_SIZE; i++) {
		device += i < DONE && p[i] == 0x77;
		zeros += i >= DONE && p[i] == 0;
	}
	KTEST_EXPECT_EQ(t, device, (int)DONE);
	KTEST_EXPECT_EQ(t, zeros, (int)(PAGE_SIZE - DONE));
	dma_zone_counts(dma, &free1, &bounce1);
	KTEST_EXPECT_EQ(t, bounce1, bounce0);
	KTEST_EXPECT_EQ(t, free1, free0);

	fq.exit();
}

/*
 * The last bio of a chain ends with the chain's status: when an earlier
 * bio of the chain failed and the last is bounced on an ISA device, the
 * bounce clone's own success must not wipe out that error.
 */
void bounce_keeps_chained_error(struct ktest *t)
{
	struct fake_queue fq;
	far_pages fp;

	KTEST_ASSERT(t, fq.init(4));
	fq.dev.data = (char *)kzalloc(DISK_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, fq.dev.data);
	KTEST_ASSERT(t, fp.get(1));
	struct page *far = fp.far[0];
	blk_queue_bounce_limit(fq.q, BLK_BOUNCE_ISA);

	static constexpr unsigned int ops[] = {REQ_OP_WRITE, REQ_OP_READ};
	for (unsigned int op : ops) {
		struct bio *last = bio_alloc(GFP_KERNEL, 1);
		struct bio *first = bio_alloc(GFP_KERNEL, 0);
		KTEST_ASSERT(t, last && first);
		struct page_io_wait w;
		init_completion(&w.done);
		w.error = 1;
		last->bi_bdev = &fq.bdev;
		last->bi_iter.bi_sector = 0;
		last->bi_end_io = page_io_end;
		last->bi_private = &w;
		bio_set_op_attrs(last, op, 0);
		bio_add_page(last, far, PAGE_SIZE, 0);
		/* The earlier bio of the chain fails before the last is sent. */
		bio_chain(first, last);
		first->bi_error = -EIO;
		bio_endio(first);
		KTEST_EXPECT(t, !try_wait_for_completion(&w.done));

		fq.dev.requests = 0;
		fq.dev.highest_pfn = 0;
		blk_mq_make_request(fq.q, last);
		wait_for_completion(&w.done);
		bio_put(last);
		KTEST_EXPECT_EQ(t, fq.dev.requests, 1);
		KTEST_EXPECT(t, fq.dev.highest_pfn && fq.dev.highest_pfn <= 0xfff);
		KTEST_EXPECT_EQ(t, w.error, -EIO);
	}

	kfree(fq.dev.data);
	fq.exit();
}

/* A plugged task that blocks on a held sleeping lock, and what its plug's callback saw. */
struct plugged_locker {
	struct mutex *lock;	/* taken, or else sem is taken for reading */
	struct rw_semaphore *sem;
	int unplugged;		/* the callback ran */
	bool from_schedule;	/* it ran as the task went to sleep */
	bool locked;		/* the task got the lock */
};

void record_unplug(struct blk_plug_cb *cb, bool from_schedule)
{
	auto *l = static_cast<struct plugged_locker *>(cb->data);

	l->from_schedule = from_schedule;
	WRITE_ONCE(l->unplugged, l->unplugged + 1);
	kfree(cb);
}

int plugged_locker_fn(void *arg)
{
	auto *l = static_cast<struct plugged_locker *>(arg);
	struct blk_plug plug;

	blk_start_plug(&plug);
	blk_check_plugged(record_unplug, l, sizeof(struct blk_plug_cb));
	if (l->lock)
		mutex_lock(l->lock);
	else
		down_read(l->sem);
	WRITE_ONCE(l->locked, true);
	if (l->lock)
		mutex_unlock(l->lock);
	else
		up_read(l->sem);
	blk_finish_plug(&plug);
	return ktest_threads::park_until_stopped();
}

/*
 * A task blocked on a sleeping lock keeps its plug through the scheduler,
 * so the lock's slow path flushes it before the task waits: the owner may
 * be waiting on the plugged work. The plug goes once, while the lock is
 * still held: a mutex, or a reader/writer semaphore a writer holds and the
 * task wants to read.
 */
void plug_flushed_before_blocking_on_a_lock(struct ktest *t)
{
	static const char *const kinds[] = {"mutex", "semaphore read while written"};

	for (int kind = 0; kind < 2; kind++) {
		const char *what = kinds[kind];
		struct mutex held;
		struct rw_semaphore sem;
		mutex_init(&held);
		init_rwsem(&sem);
		struct plugged_locker l = {};

		if (kind == 0) {
			l.lock = &held;
			mutex_lock(&held);
		} else {
			l.sem = &sem;
			down_write(&sem);
		}
		struct task_struct *task = kthread_run(plugged_locker_fn, &l, "ktest-pluglock");
		KTEST_ASSERT(t, !IS_ERR(task));
		KTEST_CASE_EQ(t, what, ktest_threads::yield_until([&] { return READ_ONCE(l.unplugged) != 0; }), true);
		KTEST_CASE_EQ(t, what, l.from_schedule, true);
		KTEST_CASE_EQ(t, what, READ_ONCE(l.locked), false);
		if (kind == 0)
			mutex_unlock(&held);
		else
			up_write(&sem);
		KTEST_CASE_EQ(t, what, ktest_threads::yield_until([&] { return READ_ONCE(l.locked); }), true);
		kthread_stop(task);
		KTEST_CASE_EQ(t, what, l.unplugged, 1);
	}
}

/*
 * A work item that sleeps holding a plug whose callback must wait for a
 * spinlock, and a second item of the same pool that the sleeper waits for.
 */
struct plugged_worker {
	struct work_struct work;
	struct work_struct other;
	spinlock_t *lock;
	struct completion other_ran;
	struct task_struct *task;	/* the worker, once its callback runs */
	int unplugged;
	bool other_in_time;		/* the other item ran while this one slept */
};

void lock_taking_unplug(struct blk_plug_cb *cb, bool from_schedule)
{
	auto *w = static_cast<struct plugged_worker *>(cb->data);

	WRITE_ONCE(w->task, current);
	spin_lock(w->lock);
	spin_unlock(w->lock);
	WRITE_ONCE(w->unplugged, w->unplugged + 1);
	kfree(cb);
}

void plugged_worker_fn(struct work_struct *work)
{
	auto *w = container_of(work, struct plugged_worker, work);
	struct blk_plug plug;

	blk_start_plug(&plug);
	blk_check_plugged(lock_taking_unplug, w, sizeof(struct blk_plug_cb));
	/* Going to sleep flushes the plug first, and the callback waits for the lock there. */
	w->other_in_time = wait_for_completion_timeout(&w->other_ran, HZ) != 0;
	blk_finish_plug(&plug);
}

void plugged_worker_other_fn(struct work_struct *work)
{
	complete(&container_of(work, struct plugged_worker, other)->other_ran);
}

/*
 * A worker that goes to sleep holding a plug flushes it on the way, and
 * the flush may itself have to wait for a contended spinlock. Once it
 * sleeps, it counts as sleeping to its pool: another item queued on the
 * pool then runs at once, rather than only after the sleeper wakes.
 */
void plugged_worker_sleeps_counted(struct ktest *t)
{
	ktest_threads::OnBootCpu on_cpu0;
	spinlock_t lock;
	struct plugged_worker w = {};

	spin_lock_init(&lock);
	w.lock = &lock;
	init_completion(&w.other_ran);
	INIT_WORK(&w.work, plugged_worker_fn);
	INIT_WORK(&w.other, plugged_worker_other_fn);
	spin_lock(&lock);
	queue_work_on(0, system_wq, &w.work);
	/* The callback blocks on the lock: the worker sleeps inside its flush. */
	const bool blocked = ktest_threads::yield_until([&] {
		struct task_struct *task = READ_ONCE(w.task);
		return task && ktest_threads::is_asleep(task);
	});
	spin_unlock(&lock);
	KTEST_EXPECT(t, blocked);
	/* The flush done, the worker sleeps in its wait. */
	KTEST_EXPECT(t, ktest_threads::yield_until(
				[&] { return READ_ONCE(w.unplugged) == 1 && ktest_threads::is_asleep(w.task); }));
	queue_work_on(0, system_wq, &w.other);
	flush_work(&w.work);
	flush_work(&w.other);
	KTEST_EXPECT_EQ(t, w.unplugged, 1);
	KTEST_EXPECT(t, w.other_in_time);
}

/* The runs of plug callbacks, by data key and function, and whether any ran from the scheduler. */
int plug_cb_runs[2][2];
bool plug_cb_from_schedule;

struct wide_plug_cb {
	struct blk_plug_cb cb;
	unsigned long extra[4];	/* a driver's own fields behind the header */
};

void unplug_first(struct blk_plug_cb *cb, bool from_schedule)
{
	plug_cb_runs[*static_cast<int *>(cb->data)][0]++;
	plug_cb_from_schedule |= from_schedule;
	kfree(cb);
}

void unplug_second(struct blk_plug_cb *cb, bool from_schedule)
{
	plug_cb_runs[*static_cast<int *>(cb->data)][1]++;
	plug_cb_from_schedule |= from_schedule;
	kfree(cb);
}

/*
 * A driver asks for its plug callback with each bio: the same function and
 * data get the callback the plug already holds, any other pair one of its
 * own (zeroed behind the header), and each runs once when the plug ends.
 * Without a plug there is no callback.
 */
void plug_callback_once(struct ktest *t)
{
	static int keys[2] = {0, 1};

	memset(plug_cb_runs, 0, sizeof(plug_cb_runs));
	plug_cb_from_schedule = false;
	KTEST_EXPECT(t, blk_check_plugged(unplug_first, &keys[0], sizeof(struct wide_plug_cb)) == nullptr);
	struct blk_plug plug;
	blk_start_plug(&plug);
	/* Asked for before anything is checked: a check that sleeps could run the plug early. */
	struct blk_plug_cb *first = blk_check_plugged(unplug_first, &keys[0], sizeof(struct wide_plug_cb));
	struct blk_plug_cb *again = blk_check_plugged(unplug_first, &keys[0], sizeof(struct wide_plug_cb));
	struct blk_plug_cb *other_data = blk_check_plugged(unplug_first, &keys[1], sizeof(struct wide_plug_cb));
	struct blk_plug_cb *other_fn = blk_check_plugged(unplug_second, &keys[0], sizeof(struct wide_plug_cb));
	const bool zeroed = first && !container_of(first, struct wide_plug_cb, cb)->extra[0] &&
			    !container_of(first, struct wide_plug_cb, cb)->extra[3];
	size_t held = 0;
	for (struct list_head *pos = plug.cb_list.next; pos != &plug.cb_list; pos = pos->next)
		held++;
	blk_finish_plug(&plug);
	KTEST_ASSERT(t, first && other_data && other_fn);
	KTEST_EXPECT(t, again == first);
	KTEST_EXPECT(t, other_data != first && other_fn != first && other_fn != other_data);
	KTEST_EXPECT(t, zeroed);
	KTEST_EXPECT_EQ(t, held, (size_t)3);
	KTEST_EXPECT_EQ(t, plug_cb_runs[0][0], 1);
	KTEST_EXPECT_EQ(t, plug_cb_runs[1][0], 1);
	KTEST_EXPECT_EQ(t, plug_cb_runs[0][1], 1);
	KTEST_EXPECT_EQ(t, plug_cb_runs[1][1], 0);
	KTEST_EXPECT(t, !plug_cb_from_schedule);
	KTEST_EXPECT(t, list_empty(&plug.cb_list));
	KTEST_EXPECT(t, current->plug == nullptr);
}

/*
 * A queue with one hardware context takes bios through the single-queue
 * path: a plug keeps up to BLK_MAX_REQUEST_COUNT of its requests, the next
 * one hands them over in sector order, and the plug's end issues the rest.
 */
void single_queue_plug(struct ktest *t)
{
	constexpr int N = BLK_MAX_REQUEST_COUNT + 1;
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio *bios[N];
	struct blk_plug plug;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(32));
	KTEST_EXPECT(t, fq.q->make_request_fn == blk_sq_make_request);
	auto *size_inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	KTEST_ASSERT(t, size_inode);
	size_inode->i_size = 1 << 20;
	fq.bdev.bd_inode = size_inode;
	/* Made first, so that nothing sleeps (and unplugs) while the plug fills; apart, so none merges. */
	for (int i = 0; i < N; i++) {
		bios[i] = make_bio(&fq, page, (sector_t)(N - i) * 16, 8);
		KTEST_ASSERT(t, bios[i]);
	}
	ended = 0;
	blk_start_plug(&plug);
	for (int i = 0; i < N - 1; i++)
		generic_make_request(bios[i]);
	KTEST_EXPECT_EQ(t, fq.dev.requests, 0);
	generic_make_request(bios[N - 1]);
	KTEST_EXPECT_EQ(t, fq.dev.requests, N - 1);
	int ascending = 0;
	for (int i = 1; i < N - 1; i++)
		ascending += fq.dev.starts[i - 1] < fq.dev.starts[i];
	KTEST_EXPECT_EQ(t, ascending, N - 2);
	blk_finish_plug(&plug);
	KTEST_EXPECT_EQ(t, fq.dev.requests, N);
	KTEST_EXPECT_EQ(t, fq.dev.starts[N - 1], 16ull);
	KTEST_EXPECT_EQ(t, ended, N);
	fq.bdev.bd_inode = nullptr;
	kfree(size_inode);
	fq.exit();
	__free_page(page);
}

/* The fake disks of a case, their size inode let go first. */
void release_disks(struct fake_queue *fq, int n)
{
	for (int d = 0; d < n; d++) {
		fq[d].bdev.bd_inode = nullptr;
		fq[d].exit();
	}
}

/*
 * Plug merges on single-queue devices, each case a run of bios under one
 * plug: a bio joins the plugged request it continues (at its end) or leads
 * (at its start), the newest or an older one, and one that grew by a merge
 * keeps taking bios at its new end or start; requests of two queues on one
 * plug count apart, so neither queue's plug limit is reached by the other's
 * requests. Each disk's requests are compared as the driver got them,
 * sorted by start.
 */
void plug_merges(struct ktest *t)
{
	struct Bio {
		int disk;
		sector_t sector;
		unsigned int sectors;
	};
	struct Want {
		sector_t start;
		unsigned int sectors;
	};
	struct Case {
		const char *what;
		Bio bios[34];
		int nbios;
		Want want[2][17];	/* per disk, ascending */
		int nwant[2];
	};
	/*
	 * Fifteen requests 100 sectors apart, then a bio at the end (or the
	 * start) of each, oldest first: every sector the plug's summary notes
	 * is asked of it once, so a bit noted in one place and looked for in
	 * another leaves a request without its bio.
	 */
	constexpr auto each_of_fifteen = [](const char *what, bool at_end) {
		Case c{what, {}, 30, {}, {15, 0}};
		for (int i = 0; i < 15; i++) {
			const sector_t at = 100 + 100 * (sector_t)i;

			c.bios[i] = {0, at, 8};
			c.bios[15 + i] = {0, at_end ? at + 8 : at - 8, 8};
			c.want[0][i] = {at_end ? at : at - 8, 16};
		}
		return c;
	};
	static constexpr Case cases[] = {
		{"back merge into the newest", {{0, 0, 8}, {0, 8, 8}}, 2, {{{0, 16}}, {}}, {1, 0}},
		each_of_fifteen("each of fifteen requests takes a bio at its end", true),
		each_of_fifteen("each of fifteen requests takes a bio at its start", false),
		{"back merge into the oldest", {{0, 0, 8}, {0, 100, 8}, {0, 200, 8}, {0, 8, 8}}, 4,
		 {{{0, 16}, {100, 8}, {200, 8}}, {}}, {3, 0}},
		{"front merge into the oldest", {{0, 100, 8}, {0, 200, 8}, {0, 300, 8}, {0, 92, 8}}, 4,
		 {{{92, 16}, {200, 8}, {300, 8}}, {}}, {3, 0}},
		{"an older request grown at its end takes more",
		 {{0, 0, 8}, {0, 100, 8}, {0, 200, 8}, {0, 8, 8}, {0, 300, 8}, {0, 16, 8}}, 6,
		 {{{0, 24}, {100, 8}, {200, 8}, {300, 8}}, {}}, {4, 0}},
		{"an older request grown at its start takes more",
		 {{0, 100, 8}, {0, 0, 8}, {0, 200, 8}, {0, 92, 8}, {0, 300, 8}, {0, 84, 8}}, 6,
		 {{{0, 8}, {84, 24}, {200, 8}, {300, 8}}, {}}, {4, 0}},
		{"no bio continues another", {{0, 0, 8}, {0, 16, 8}, {0, 32, 8}, {0, 48, 8}}, 4,
		 {{{0, 8}, {16, 8}, {32, 8}, {48, 8}}, {}}, {4, 0}},
		{"two disks: a bio of one disk never joins the other's request",
		 {{0, 0, 8}, {1, 8, 8}, {1, 100, 8}, {0, 8, 8}}, 4, {{{0, 16}}, {{8, 8}, {100, 8}}}, {1, 2}},
		{"two disks: the newest of a disk, behind the other's",
		 {{0, 0, 8}, {1, 0, 8}, {0, 100, 8}, {1, 200, 8}, {0, 108, 8}, {1, 8, 8}}, 6,
		 {{{0, 8}, {100, 16}}, {{0, 16}, {200, 8}}}, {2, 2}},
	};
	struct page *page = alloc_page(GFP_KERNEL);
	auto *size_inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));

	KTEST_ASSERT(t, page && size_inode);
	size_inode->i_size = 1 << 20;
	/* Two fake disks do not fit well on a test's stack. */
	auto *fq = static_cast<struct fake_queue *>(kzalloc(2 * sizeof(struct fake_queue), GFP_KERNEL));

	KTEST_ASSERT(t, fq);
	for (const auto &c : cases) {
		struct bio *bios[34];

		KTEST_ASSERT(t, fq[0].init(64) && fq[1].init(64));
		for (int d = 0; d < 2; d++)
			fq[d].bdev.bd_inode = size_inode;
		/* Made first, so that nothing sleeps (and unplugs) while the plug fills. */
		for (int i = 0; i < c.nbios; i++) {
			bios[i] = make_bio(&fq[c.bios[i].disk], page, c.bios[i].sector, c.bios[i].sectors);
			KTEST_ASSERT(t, bios[i]);
		}
		ended = 0;
		struct blk_plug plug;
		blk_start_plug(&plug);
		for (int i = 0; i < c.nbios; i++)
			generic_make_request(bios[i]);
		KTEST_EXPECT_EQ(t, fq[0].dev.requests + fq[1].dev.requests, 0);
		blk_finish_plug(&plug);
		KTEST_EXPECT_EQ(t, ended, c.nbios);
		for (int d = 0; d < 2; d++) {
			struct fake_dev &dev = fq[d].dev;

			if (dev.requests != c.nwant[d]) {
				ktest_fail(t, __FILE__, __LINE__, "%s: disk %d got %d requests, want %d", c.what, d,
					   dev.requests, c.nwant[d]);
				continue;
			}
			/* Sorted by start: the flush orders by software queue first. */
			for (int i = 1; i < dev.requests; i++)
				for (int j = i; j > 0 && dev.starts[j - 1] > dev.starts[j]; j--) {
					swap(dev.starts[j - 1], dev.starts[j]);
					swap(dev.sectors[j - 1], dev.sectors[j]);
				}
			for (int i = 0; i < dev.requests; i++)
				if (dev.starts[i] != c.want[d][i].start || dev.sectors[i] != c.want[d][i].sectors)
					ktest_fail(t, __FILE__, __LINE__, "%s: disk %d request %d is %llu+%u, want %llu+%u",
						   c.what, d, i, (unsigned long long)dev.starts[i], dev.sectors[i],
						   (unsigned long long)c.want[d][i].start, c.want[d][i].sectors);
		}
		release_disks(fq, 2);
	}
	kfree(fq);
	kfree(size_inode);
	__free_page(page);
}

/*
 * The plug limit counts the requests of the bio's own queue: with requests
 * of two disks on one plug, each disk's requests are handed over when that
 * disk's seventeenth comes, not when the plug holds sixteen in all.
 */
void plug_limit_per_queue(struct ktest *t)
{
	constexpr int N = BLK_MAX_REQUEST_COUNT;
	auto *fq = static_cast<struct fake_queue *>(kzalloc(2 * sizeof(struct fake_queue), GFP_KERNEL));
	struct page *page = alloc_page(GFP_KERNEL);
	auto *size_inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	struct bio *bios[2][N + 1];

	KTEST_ASSERT(t, fq && page && size_inode);
	KTEST_ASSERT(t, fq[0].init(64) && fq[1].init(64));
	size_inode->i_size = 1 << 20;
	for (int d = 0; d < 2; d++) {
		fq[d].bdev.bd_inode = size_inode;
		/* Apart, so that none merges. */
		for (int i = 0; i <= N; i++) {
			bios[d][i] = make_bio(&fq[d], page, (sector_t)i * 16, 8);
			KTEST_ASSERT(t, bios[d][i]);
		}
	}
	ended = 0;
	struct blk_plug plug;
	blk_start_plug(&plug);
	/* Sixteen of each, interleaved: 32 on the plug, 16 of either disk. */
	for (int i = 0; i < N; i++)
		for (int d = 0; d < 2; d++)
			generic_make_request(bios[d][i]);
	KTEST_EXPECT_EQ(t, fq[0].dev.requests + fq[1].dev.requests, 0);
	/* The first disk's seventeenth hands over the whole plug. */
	generic_make_request(bios[0][N]);
	KTEST_EXPECT_EQ(t, fq[0].dev.requests, N);
	KTEST_EXPECT_EQ(t, fq[1].dev.requests, N);
	generic_make_request(bios[1][N]);
	KTEST_EXPECT_EQ(t, fq[1].dev.requests, N);
	blk_finish_plug(&plug);
	KTEST_EXPECT_EQ(t, fq[0].dev.requests, N + 1);
	KTEST_EXPECT_EQ(t, fq[1].dev.requests, N + 1);
	KTEST_EXPECT_EQ(t, ended, 2 * (N + 1));
	release_disks(fq, 2);
	kfree(fq);
	kfree(size_inode);
	__free_page(page);
}

/*
 * A bio merged into a plugged request with other fail-fast bits marks the
 * request a mixed merge, at either end; with the same bits it stays plain.
 * Either way the request grows by the bio, takes the better of the two I/O
 * priorities, and the disk counts one merge.
 */
void plug_merge_fail_fast(struct ktest *t)
{
	constexpr unsigned short BE = IOPRIO_CLASS_BE << IOPRIO_CLASS_SHIFT, RT = IOPRIO_CLASS_RT << IOPRIO_CLASS_SHIFT,
				 IDLE = IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT;
	struct Case {
		const char *what;
		sector_t second;	/* the second bio's sector; the first is 64+8 */
		unsigned int first_bits, second_bits;
		bool mixed;
		unsigned short first_prio, second_prio, prio; /* the bios' priorities, the merged request's */
	} cases[] = {
		{"back merge, same bits", 72, 0, 0, false, BE | 4, RT | 0, RT | 0},
		/* No class counts as best-effort 4, and the better value is given as such. */
		{"back merge, the bio fails fast", 72, 0, 1U << __REQ_FAILFAST_DEV, true, 0, 0, BE | 4},
		{"back merge, only the request fails fast", 72, 1U << __REQ_FAILFAST_DRIVER, 0, true, RT | 3, BE | 0, RT | 3},
		/* A read-ahead's request fails fast in every way; a plain bio joining it makes a mixed merge. */
		{"back merge into a read-ahead", 72, REQ_RAHEAD, 0, true, BE | 2, 0, BE | 2},
		{"front merge, same bits", 56, 1U << __REQ_FAILFAST_TRANSPORT, 1U << __REQ_FAILFAST_TRANSPORT, false,
		 IDLE, BE | 7, BE | 7},
		{"front merge, the bio fails fast", 56, 0, 1U << __REQ_FAILFAST_TRANSPORT, true, BE | 2, BE | 5, BE | 2},
	};
	struct page *page = alloc_page(GFP_KERNEL);
	auto *size_inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));

	KTEST_ASSERT(t, page && size_inode);
	size_inode->i_size = 1 << 20;
	for (const auto &c : cases) {
		struct fake_queue fq;

		KTEST_ASSERT(t, fq.init(8));
		fq.bdev.bd_inode = size_inode;
		struct bio *first = make_bio(&fq, page, 64, 8), *second = make_bio(&fq, page, c.second, 8);
		KTEST_ASSERT(t, first && second);
		first->bi_opf |= c.first_bits;
		second->bi_opf |= c.second_bits;
		first->bi_ioprio = c.first_prio;
		second->bi_ioprio = c.second_prio;
		ended = 0;
		struct blk_plug plug;
		blk_start_plug(&plug);
		generic_make_request(first);
		const unsigned long merges = fq.disk.part0.dkstats.merges[WRITE];
		generic_make_request(second);
		/* The plug is finished on every way out: the task must not keep a plug of a gone frame. */
		if (!list_is_singular(&plug.mq_list)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: the bios did not merge", c.what);
		} else {
			struct request *rq = list_first_entry(&plug.mq_list, struct request, queuelist);

			if (!!(rq->cmd_flags & REQ_MIXED_MERGE) != c.mixed)
				ktest_fail(t, __FILE__, __LINE__, "%s: mixed %d, want %d", c.what,
					   !!(rq->cmd_flags & REQ_MIXED_MERGE), c.mixed);
			KTEST_EXPECT_EQ(t, blk_rq_bytes(rq), 16u << 9);
			KTEST_EXPECT_EQ(t, blk_rq_pos(rq), c.second < 64 ? c.second : (sector_t)64);
			if (rq->ioprio != c.prio)
				ktest_fail(t, __FILE__, __LINE__, "%s: priority %#x, want %#x", c.what, rq->ioprio, c.prio);
			KTEST_EXPECT_EQ(t, fq.disk.part0.dkstats.merges[WRITE], merges + 1);
		}
		blk_finish_plug(&plug);
		KTEST_EXPECT_EQ(t, fq.dev.requests, 1);
		KTEST_EXPECT_EQ(t, ended, 2);
		fq.bdev.bd_inode = nullptr;
		fq.exit();
	}
	kfree(size_inode);
	__free_page(page);
}

/*
 * Two plugged requests of one software queue at the same start sector: the
 * flush sorts by software queue, then start sector, and on equal keys takes
 * the later request first, as the plug of a queue without multi-queue
 * operations orders its requests. Told apart by their sizes at the driver.
 */
void plug_sort_equal_sectors(struct ktest *t)
{
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL);
	struct blk_plug plug;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(32));
	KTEST_EXPECT(t, fq.q->make_request_fn == blk_sq_make_request);
	/* Made first, so that nothing sleeps (and unplugs) while the plug fills; neither merges with the other. */
	struct bio *first = make_bio(&fq, page, 64, 8);
	struct bio *second = make_bio(&fq, page, 64, 16);
	KTEST_ASSERT(t, first && second);
	ended = 0;
	blk_start_plug(&plug);
	/* One processor, so one software queue, for both. */
	migrate_disable();
	blk_sq_make_request(fq.q, first);
	blk_sq_make_request(fq.q, second);
	migrate_enable();
	KTEST_EXPECT_EQ(t, fq.dev.requests, 0);
	blk_finish_plug(&plug);
	KTEST_ASSERT(t, fq.dev.requests == 2);
	KTEST_EXPECT_EQ(t, fq.dev.starts[0], 64ull);
	KTEST_EXPECT_EQ(t, fq.dev.starts[1], 64ull);
	KTEST_EXPECT_EQ(t, fq.dev.sectors[0], 16u);
	KTEST_EXPECT_EQ(t, fq.dev.sectors[1], 8u);
	KTEST_EXPECT_EQ(t, ended, 2);
	fq.exit();
	__free_page(page);
}

/*
 * A stacking driver's clone of a request: its bios share the source's
 * pages, it carries the source's position, size and flags (read-ahead
 * aside) and never merges; a lower queue refuses it over its size limit
 * and otherwise serves it as one request. A constructor that fails leaves
 * the clone without bios.
 */
int clone_ends;
int clone_ctr_calls;

void clone_end(struct bio *bio)
{
	clone_ends++;
	bio_put(bio);
}

int clone_ctr(struct bio *clone, struct bio *src, void *data)
{
	clone_ctr_calls++;
	clone->bi_end_io = clone_end;
	clone->bi_bdev = &static_cast<struct fake_queue *>(data)->bdev;
	return 0;
}

int clone_ctr_fails_second(struct bio *clone, struct bio *src, void *data)
{
	return ++clone_ctr_calls > 1 ? -EINVAL : 0;
}

void request_clones(struct ktest *t)
{
	struct fake_queue upper, lower;
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, upper.init(8));
	KTEST_ASSERT(t, lower.init(8));
	struct bio *a = bio_kmalloc(GFP_KERNEL, 1), *b = bio_kmalloc(GFP_KERNEL, 1);
	KTEST_ASSERT(t, a && b);
	bio_add_page(a, page, 4096, 0);
	bio_add_page(b, page, 4096, 0);
	bio_set_op_attrs(a, REQ_OP_WRITE, REQ_SYNC);
	bio_set_op_attrs(b, REQ_OP_WRITE, REQ_SYNC);
	struct request src;
	memset(&src, 0, sizeof(src));
	src.q = upper.q;
	src.cpu = 1;
	src.cmd_type = REQ_TYPE_FS;
	src.cmd_flags = (REQ_OP_WRITE << REQ_OP_SHIFT) | REQ_SYNC | REQ_RAHEAD;
	src.__sector = 64;
	src.__data_len = 8192;
	src.nr_phys_segments = 2;
	src.ioprio = (IOPRIO_CLASS_RT << IOPRIO_CLASS_SHIFT) | 2;
	src.bio = a;
	a->bi_next = b;
	src.biotail = b;

	struct request *rq = blk_mq_alloc_request(lower.q, WRITE, 0);
	KTEST_ASSERT(t, !IS_ERR_OR_NULL(rq));
	clone_ctr_calls = 0;
	KTEST_EXPECT_EQ(t, blk_rq_prep_clone(rq, &src, nullptr, GFP_KERNEL, clone_ctr_fails_second, nullptr), -ENOMEM);
	KTEST_EXPECT(t, rq->bio == nullptr);

	clone_ctr_calls = 0;
	KTEST_ASSERT(t, blk_rq_prep_clone(rq, &src, nullptr, GFP_KERNEL, clone_ctr, &lower) == 0);
	KTEST_EXPECT_EQ(t, clone_ctr_calls, 2);
	KTEST_EXPECT(t, rq->bio && rq->bio != a && rq->bio->bi_io_vec == a->bi_io_vec);
	KTEST_EXPECT(t, rq->bio && rq->bio->bi_next == rq->biotail && rq->biotail->bi_io_vec == b->bi_io_vec);
	KTEST_EXPECT_EQ(t, blk_rq_pos(rq), 64ull);
	KTEST_EXPECT_EQ(t, blk_rq_bytes(rq), 8192u);
	KTEST_EXPECT_EQ(t, rq->cpu, 1);
	KTEST_EXPECT_EQ(t, rq->ioprio, src.ioprio);
	KTEST_EXPECT_EQ(t, req_op(rq), (unsigned int)REQ_OP_WRITE);
	KTEST_EXPECT_EQ(t, rq->cmd_flags & (REQ_SYNC | REQ_NOMERGE | REQ_RAHEAD), REQ_SYNC | REQ_NOMERGE);

	/* Eight sectors at most below: sixteen are refused and nothing is issued. */
	blk_queue_max_hw_sectors(lower.q, 8);
	KTEST_EXPECT_EQ(t, blk_insert_cloned_request(lower.q, rq), -EIO);
	KTEST_EXPECT_EQ(t, lower.dev.requests, 0);
	blk_queue_max_hw_sectors(lower.q, 1024);
	clone_ends = 0;
	KTEST_EXPECT_EQ(t, blk_insert_cloned_request(lower.q, rq), 0);
	KTEST_EXPECT_EQ(t, lower.dev.requests, 1);
	KTEST_EXPECT_EQ(t, lower.dev.starts[0], 64ull);
	KTEST_EXPECT_EQ(t, lower.dev.sectors[0], 16u);
	KTEST_EXPECT_EQ(t, clone_ends, 2);
	KTEST_EXPECT_EQ(t, upper.dev.requests, 0);

	a->bi_next = nullptr;
	bio_put(a);
	bio_put(b);
	lower.exit();
	upper.exit();
	__free_page(page);
}

/*
 * Device numbers reach disks through the map, each look-up holding the
 * disk; a disk outlives its removal while references remain; and an
 * exclusive writer keeps a disk that asks for it from being polled for
 * media events until its claim goes.
 */
struct completion reg_checked;
atomic_t reg_checks;

unsigned int reg_check_events(struct gendisk *disk, unsigned int clearing)
{
	atomic_inc(&reg_checks);
	complete(&reg_checked);
	return 0;
}

int reg_opens, reg_releases;
bool reg_read_only;

/* As a drive with write-protected media does: each open is checked against the medium. */
int reg_open(struct block_device *bdev, fmode_t mode)
{
	if (reg_read_only && (mode & FMODE_WRITE))
		return -EROFS;
	reg_opens++;
	return 0;
}

void reg_release(struct gendisk *disk, fmode_t mode) { reg_releases++; }

/*
 * The driver's own ioctl: answers reg_ioctl_answer to everything; with
 * reg_ioctl_record set, it keeps that many bytes of the user record its
 * argument points to in reg_ioctl_seen.
 */
int reg_ioctl_answer = -ENOTTY, reg_ioctls;
unsigned int reg_ioctl_record;
u8 reg_ioctl_seen[64];

int reg_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	reg_ioctls++;
	if (reg_ioctl_record && copy_from_user(reg_ioctl_seen, (const void __user *)arg, reg_ioctl_record))
		return -EFAULT;
	return reg_ioctl_answer;
}

constinit const struct block_device_operations reg_fops = {
	.open = reg_open, .release = reg_release, .ioctl = reg_ioctl, .check_events = reg_check_events};

/* A device's attribute file as sysfs shows it: the length, or -ENOENT when it has no such file. */
ssize_t dev_attr_text(struct device *dev, const char *name, char *page)
{
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, name);

	if (!kn)
		return -ENOENT;
	auto *attr = container_of(static_cast<struct attribute *>(kn->priv), struct device_attribute, attr);
	memset(page, 0, PAGE_SIZE);
	ssize_t n = attr->show ? attr->show(dev, attr, page) : -EIO;
	kernfs_put(kn);
	return n;
}

/* Writes text to a device's attribute file as sysfs would: the store's result, or -ENOENT without the file. */
ssize_t dev_attr_write(struct device *dev, const char *name, const char *text)
{
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, name);

	if (!kn)
		return -ENOENT;
	auto *attr = container_of(static_cast<struct attribute *>(kn->priv), struct device_attribute, attr);
	ssize_t n = attr->store ? attr->store(dev, attr, text, strlen(text)) : -EIO;
	kernfs_put(kn);
	return n;
}

/* Leaves a pattern in the stack below the caller's frame, where its next callee's locals go. */
noinline void poison_stack_below(void)
{
	volatile u8 junk[1024];

	for (unsigned int i = 0; i < sizeof(junk); i++)
		junk[i] = 0xa5;
}

/* An ioctl on kernel memory under the given open mode. */
long blkdev_ioctl_kernel(struct block_device *bdev, fmode_t mode, unsigned int cmd, void *arg)
{
	mm_segment_t old_fs = get_fs();

	set_fs(KERNEL_DS);
	long ret = blkdev_ioctl(bdev, mode, cmd, (unsigned long)arg);
	set_fs(old_fs);
	return ret;
}

/*
 * The ioctls of a disk with partitions: a partition's alignments follow
 * from the queue's limits and its start; set-read-only and flush go to the
 * driver first; a new block size needs an exclusive claim.
 */
void disk_ioctls(struct ktest *t, struct gendisk *disk, struct request_queue *q)
{
	char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, page);

	/* 4 KiB physical blocks starting 1 KiB in, discards of 4 KiB. */
	const struct queue_limits saved = q->limits;
	blk_queue_physical_block_size(q, 4096);
	blk_queue_alignment_offset(q, 1024);
	q->limits.max_discard_sectors = 8;
	q->limits.discard_granularity = 4096;
	struct hd_struct *p = add_partition(disk, 2, 3, 5, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(p));
	KTEST_EXPECT_EQ(t, p->alignment_offset, 3584ull);	/* (4096 + 1024 - 3 * 512) % 4096 */
	KTEST_EXPECT_EQ(t, p->discard_alignment, 2560u);	/* (8 - 3) * 512 */
	struct {
		const char *what;
		struct device *dev;
		const char *name;
		const char *shows;
	} const files[] = {
		{"the disk's alignment", disk_to_dev(disk), "alignment_offset", "1024\n"},
		{"the disk's discard alignment", disk_to_dev(disk), "discard_alignment", "0\n"},
		{"the partition's alignment", p->__dev, "alignment_offset", "3584\n"},
		{"the partition's discard alignment", p->__dev, "discard_alignment", "2560\n"},
	};
	for (const auto &f : files) {
		KTEST_CASE_EQ(t, f.what, dev_attr_text(f.dev, f.name, page), (ssize_t)strlen(f.shows));
		KTEST_CASE_EQ(t, f.what, strcmp(page, f.shows), 0);
	}

	struct block_device *whole = bdget_disk(disk, 0), *part = bdget_disk(disk, 2);
	KTEST_ASSERT(t, whole && part);
	KTEST_ASSERT(t, blkdev_get(whole, FMODE_READ, nullptr) == 0);
	KTEST_ASSERT(t, blkdev_get(part, FMODE_READ, nullptr) == 0);
	int off = 0;
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(whole, BLKALIGNOFF, (unsigned long)&off), 0);
	KTEST_EXPECT_EQ(t, off, 1024);
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(part, BLKALIGNOFF, (unsigned long)&off), 0);
	KTEST_EXPECT_EQ(t, off, 3584);
	q->limits.misaligned = 1;
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(part, BLKALIGNOFF, (unsigned long)&off), 0);
	KTEST_EXPECT_EQ(t, off, -1);
	KTEST_EXPECT_EQ(t, dev_attr_text(disk_to_dev(disk), "alignment_offset", page), 3);
	KTEST_EXPECT_STREQ(t, page, "-1\n");
	q->limits = saved;

	/* The events a disk can report, by name in bit order. */
	{
		const unsigned int saved_events = disk->events;
		struct {
			const char *what;
			unsigned int events;
			const char *shows;
		} const events[] = {
			{"no events", 0, ""},
			{"media change", DISK_EVENT_MEDIA_CHANGE, "media_change\n"},
			{"eject request", DISK_EVENT_EJECT_REQUEST, "eject_request\n"},
			{"both", DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST, "media_change eject_request\n"},
		};
		for (const auto &e : events) {
			disk->events = e.events;
			KTEST_CASE_EQ(t, e.what, dev_attr_text(disk_to_dev(disk), "events", page), (ssize_t)strlen(e.shows));
			KTEST_CASE_EQ(t, e.what, strcmp(page, e.shows), 0);
		}
		disk->events = saved_events;
	}

	/* The driver's answer stands unless it leaves the command to the block layer. */
	struct {
		const char *what;
		unsigned int cmd;
		int answer;
		int want;
		int ro;		/* the partition's switch afterwards */
	} const driver_first[] = {
		{"set read-only, the driver's own", BLKROSET, 0, 0, 0},
		{"set read-only, driver refuses", BLKROSET, -EIO, -EIO, 0},
		{"set read-only, left by the driver", BLKROSET, -ENOTTY, 0, 1},
		{"set read-only, driver does not know it", BLKROSET, -EINVAL, 0, 1},
		{"set read-only, no driver command", BLKROSET, -ENOIOCTLCMD, 0, 1},
		{"flush, driver refuses", BLKFLSBUF, -EIO, -EIO, 0},
		{"flush, left by the driver", BLKFLSBUF, -ENOTTY, 0, 0},
	};
	for (const auto &c : driver_first) {
		int one = 1;
		set_device_ro(part, 0);
		reg_ioctl_answer = c.answer;
		reg_ioctls = 0;
		KTEST_CASE_EQ(t, c.what, ioctl_by_bdev(part, c.cmd, (unsigned long)&one), c.want);
		KTEST_CASE_EQ(t, c.what, reg_ioctls, 1);
		KTEST_CASE_EQ(t, c.what, bdev_read_only(part) ? 1 : 0, c.ro);
	}
	reg_ioctl_answer = -ENOTTY;
	set_device_ro(part, 0);

	/*
	 * A native caller's trace set-up is the native record; the 32-bit
	 * record's number is a driver command to it. An empty record is
	 * refused by tracing itself, so no trace is left behind.
	 */
	{
		u8 setup[72] = {};
		struct {
			const char *what;
			unsigned int cmd;
			long want;
			int asked;
		} const traces[] = {
			{"native trace set-up", BLKTRACESETUP, -EINVAL, 0},
			{"32-bit trace set-up number", BLKTRACESETUP32, -ENOTTY, 1},
		};
		for (const auto &c : traces) {
			reg_ioctls = 0;
			KTEST_CASE_EQ(t, c.what, (long)ioctl_by_bdev(whole, c.cmd, (unsigned long)setup), c.want);
			KTEST_CASE_EQ(t, c.what, reg_ioctls, c.asked);
			KTEST_CASE_EQ(t, c.what, q->blk_trace == nullptr, true);
		}
	}

	/*
	 * Without the administration capability only set-read-only reaches the
	 * driver first; flushing and setting read-ahead or block size are refused
	 * before anyone is asked.
	 */
	{
		struct cred *cred = prepare_creds();
		KTEST_ASSERT(t, cred);
		cap_lower(&cred->cap_effective, CAP_SYS_ADMIN);
		const struct cred *old = override_creds(cred);
		struct {
			const char *what;
			unsigned int cmd;
			int answer;
			int want;
			int asked;	/* times the driver was asked */
		} const unprivileged[] = {
			{"set read-only, the driver's own", BLKROSET, 0, 0, 1},
			{"set read-only, left by the driver", BLKROSET, -ENOTTY, -EACCES, 1},
			{"flush, the driver would answer", BLKFLSBUF, 0, -EACCES, 0},
			{"flush, left by the driver", BLKFLSBUF, -ENOTTY, -EACCES, 0},
			{"set read-ahead", BLKRASET, 0, -EACCES, 0},
			{"set file read-ahead", BLKFRASET, 0, -EACCES, 0},
			{"set block size", BLKBSZSET, 0, -EACCES, 0},
		};
		for (const auto &c : unprivileged) {
			int one = 1;
			reg_ioctl_answer = c.answer;
			reg_ioctls = 0;
			const unsigned long arg = c.cmd == BLKRASET || c.cmd == BLKFRASET ? 64 : (unsigned long)&one;
			KTEST_CASE_EQ(t, c.what, ioctl_by_bdev(part, c.cmd, arg), c.want);
			KTEST_CASE_EQ(t, c.what, reg_ioctls, c.asked);
			KTEST_CASE_EQ(t, c.what, bdev_read_only(part) ? 1 : 0, 0);
		}
		reg_ioctl_answer = -ENOTTY;
		revert_creds(old);
		put_cred(cred);
	}

	/* Read-ahead in sectors: both command pairs set and read the same page count. */
	{
		const unsigned long saved_ra = q->backing_dev_info->ra_pages;
		struct {
			const char *what;
			unsigned int set;
			unsigned long sectors;
			unsigned long pages;
		} const readaheads[] = {
			{"read-ahead", BLKRASET, 512, 64},
			{"file read-ahead", BLKFRASET, 24, 3},
			{"read-ahead below a page", BLKRASET, 7, 0},
		};
		for (const auto &r : readaheads) {
			long got[2] = {-1, -1};
			KTEST_CASE_EQ(t, r.what, ioctl_by_bdev(part, r.set, r.sectors), 0);
			KTEST_CASE_EQ(t, r.what, q->backing_dev_info->ra_pages, r.pages);
			KTEST_CASE_EQ(t, r.what, ioctl_by_bdev(part, BLKRAGET, (unsigned long)&got[0]), 0);
			KTEST_CASE_EQ(t, r.what, ioctl_by_bdev(part, BLKFRAGET, (unsigned long)&got[1]), 0);
			KTEST_CASE_EQ(t, r.what, got[0], (long)(r.pages * (PAGE_SIZE / 512)));
			KTEST_CASE_EQ(t, r.what, got[1], got[0]);
		}
		KTEST_EXPECT_EQ(t, ioctl_by_bdev(part, BLKFRAGET, 0), -EINVAL);
		q->backing_dev_info->ra_pages = saved_ra;
	}

	/* The soft block size changes only under a claim, never under another holder's. */
	int holder, size = 1024;
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(whole, BLKBSZSET, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(whole, BLKBSZSET, (unsigned long)&size), 0);
	KTEST_EXPECT_EQ(t, block_size(whole), 1024u);
	struct block_device *claim = bdget_disk(disk, 0);
	KTEST_ASSERT(t, claim);
	KTEST_ASSERT(t, blkdev_get(claim, FMODE_READ | FMODE_EXCL, &holder) == 0);
	size = 2048;
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(whole, BLKBSZSET, (unsigned long)&size), -EBUSY);
	KTEST_EXPECT_EQ(t, block_size(whole), 1024u);
	/* The holder itself may. */
	KTEST_EXPECT_EQ(t, blkdev_ioctl_kernel(claim, FMODE_READ | FMODE_EXCL, BLKBSZSET, &size), 0);
	KTEST_EXPECT_EQ(t, block_size(whole), 2048u);
	blkdev_put(claim, FMODE_READ | FMODE_EXCL);
	size = 512;
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(whole, BLKBSZSET, (unsigned long)&size), 0);

	/* A zero-out range must hold at least one byte and end inside the device. */
	const u64 bytes = get_capacity(disk) << 9;
	struct {
		const char *what;
		u64 range[2];
		fmode_t mode;
		int want;
	} const zeroouts[] = {
		{"not open for writing", {0, 512}, FMODE_READ, -EBADF},
		{"empty", {4096, 0}, FMODE_WRITE, -EINVAL},
		{"empty at the start", {0, 0}, FMODE_WRITE, -EINVAL},
		{"past the end", {bytes - 512, 1024}, FMODE_WRITE, -EINVAL},
		{"not whole sectors", {100, 512}, FMODE_WRITE, -EINVAL},
	};
	for (const auto &z : zeroouts) {
		u64 range[2] = {z.range[0], z.range[1]};
		KTEST_CASE_EQ(t, z.what, blkdev_ioctl_kernel(whole, z.mode, BLKZEROOUT, range), (long)z.want);
	}

	/*
	 * A 32-bit caller's sector count is its unsigned long: cut to 32 bits,
	 * with the word after it untouched, even for a disk past 2 TiB.
	 */
	{
		using namespace ktest_user_mode;
		UserMode u;
		KTEST_ASSERT(t, u.ok());
		struct file *f = static_cast<struct file *>(kzalloc(sizeof(*f), GFP_KERNEL));
		KTEST_ASSERT(t, f);
		f->f_mapping = whole->bd_inode->i_mapping;
		f->f_mode = FMODE_READ;
		struct inode *inode = whole->bd_inode;
		const loff_t saved_size = inode->i_size;
		constexpr unsigned long OUT = 0x900;	/* a free spot of the data page */
		u32 *out = reinterpret_cast<u32 *>(reinterpret_cast<char *>(&u.request()) + OUT);
		struct {
			const char *what;
			u64 sectors;
			u32 want;
		} const sizes[] = {
			{"the disk's own size", (u64)saved_size >> 9, (u32)((u64)saved_size >> 9)},
			{"the largest 32-bit count", 0xffffffffULL, 0xffffffffU},
			{"past 32 bits", (1ULL << 32) + 5, 5},
		};
		for (const auto &sz : sizes) {
			WRITE_ONCE(inode->i_size, (loff_t)(sz.sectors << 9));
			out[0] = out[1] = 0xa5a5a5a5U;
			KTEST_CASE_EQ(t, sz.what, compat_blkdev_ioctl(f, BLKGETSIZE, USER_DATA + OUT), 0L);
			KTEST_CASE_EQ(t, sz.what, out[0], sz.want);
			KTEST_CASE_EQ(t, sz.what, out[1], 0xa5a5a5a5U);
		}
		WRITE_ONCE(inode->i_size, saved_size);

		/* A 32-bit caller's trace set-up is its own record, handed to tracing and never to the driver. */
		constexpr unsigned long SETUP = 0x980;
		memset(reinterpret_cast<char *>(&u.request()) + SETUP, 0, 72);
		struct {
			const char *what;
			unsigned int cmd;
			long want;
		} const traces[] = {
			{"32-bit trace set-up", BLKTRACESETUP32, -EINVAL},
			{"native trace set-up number", BLKTRACESETUP, -ENOIOCTLCMD},
		};
		for (const auto &c : traces) {
			reg_ioctls = 0;
			KTEST_CASE_EQ(t, c.what, compat_blkdev_ioctl(f, c.cmd, USER_DATA + SETUP), c.want);
			KTEST_CASE_EQ(t, c.what, reg_ioctls, 0);
			KTEST_CASE_EQ(t, c.what, q->blk_trace == nullptr, true);
		}

		/*
		 * A 32-bit partition request is rebuilt below the caller's stack
		 * pointer: the native record written there carries the caller's
		 * fields and zeros, nothing of the kernel's stack. An unknown
		 * operation leaves the table alone.
		 */
		{
			constexpr unsigned long REQ = 0xa00, PART = 0xa80;
			char *data = reinterpret_cast<char *>(&u.request());
			const u32 creq[4] = {99, 7, (u32)sizeof(struct blkpg_partition), (u32)(USER_DATA + PART)};
			memcpy(data + REQ, creq, sizeof(creq));
			struct blkpg_partition bp = {};
			bp.pno = 1;
			memcpy(data + PART, &bp, sizeof(bp));
			struct pt_regs *regs = current_pt_regs();
			const unsigned long saved_sp = regs->sp;
			regs->sp = USER_STACK_TOP;
			const unsigned long scratch = (USER_STACK_TOP - 128 - sizeof(struct blkpg_ioctl_arg)) & ~15UL;
			poison_stack_below();
			KTEST_EXPECT_EQ(t, compat_blkdev_ioctl(f, BLKPG, USER_DATA + REQ), (long)-EINVAL);
			regs->sp = saved_sp;
			u8 seen[sizeof(struct blkpg_ioctl_arg)];
			KTEST_ASSERT(t, copy_from_user(seen, (const void __user *)scratch, sizeof(seen)) == 0);
			/* op, flags, datalen, a hole of four bytes, the widened pointer */
			static_assert(sizeof(struct blkpg_ioctl_arg) == 24);
			u8 want[sizeof(seen)] = {};
			const u64 data_ptr = USER_DATA + PART;
			memcpy(want, creq, sizeof(u32) * 3);
			memcpy(want + 16, &data_ptr, sizeof(data_ptr));
			for (unsigned int i = 0; i < sizeof(seen); i++)
				KTEST_CASE_EQ(t, "the rebuilt partition request", seen[i], want[i]);
		}
		/*
		 * A driver without a 32-bit handler gets an audio-frame read
		 * rebuilt in its native layout: the address, format and frame
		 * count as given, zeros in the holes, the buffer address widened.
		 */
		{
			constexpr unsigned long RA = 0xb00, BUF = 0xc00;
			char *data = reinterpret_cast<char *>(&u.request());
			const u32 cra[4] = {0x01020304, 0xeeeeee01, 7, (u32)(USER_DATA + BUF)};
			memcpy(data + RA, cra, sizeof(cra));
			struct pt_regs *regs = current_pt_regs();
			const unsigned long saved_sp = regs->sp;
			regs->sp = USER_STACK_TOP;
			poison_stack_below();
			reg_ioctls = 0;
			reg_ioctl_record = 24;
			memset(reg_ioctl_seen, 0x77, sizeof(reg_ioctl_seen));
			KTEST_EXPECT_EQ(t, compat_blkdev_ioctl(f, 0x530E, USER_DATA + RA), (long)-ENOTTY);
			reg_ioctl_record = 0;
			regs->sp = saved_sp;
			KTEST_EXPECT_EQ(t, reg_ioctls, 1);
			/* address, format byte and three of padding, frame count, four of padding, buffer */
			u8 want[24] = {};
			const u64 buf_ptr = USER_DATA + BUF;
			memcpy(want, &cra[0], 4);
			want[4] = 0x01;
			memcpy(want + 8, &cra[2], 4);
			memcpy(want + 16, &buf_ptr, sizeof(buf_ptr));
			for (unsigned int i = 0; i < sizeof(want); i++)
				KTEST_CASE_EQ(t, "the rebuilt audio-frame read", reg_ioctl_seen[i], want[i]);
		}
		kfree(f);
	}

	/* A discard range in whole sectors up to the device's end reaches the queue, which takes none. */
	struct {
		const char *what;
		u64 range[2];
		fmode_t mode;
		int want;
	} const discards[] = {
		{"not open for writing", {0, 512}, FMODE_READ, -EBADF},
		{"length not whole sectors", {0, 1000}, FMODE_WRITE, -EINVAL},
		{"start not whole sectors", {1000, 512}, FMODE_WRITE, -EINVAL},
		{"past the end", {bytes - 512, 1024}, FMODE_WRITE, -EINVAL},
		{"ending at the end", {bytes - 1024, 1024}, FMODE_WRITE, -EOPNOTSUPP},
	};
	for (const auto &d : discards) {
		u64 range[2] = {d.range[0], d.range[1]};
		KTEST_CASE_EQ(t, d.what, blkdev_ioctl_kernel(whole, d.mode, BLKDISCARD, range), (long)d.want);
	}

	/* Only a whole disk that may be scanned reads its table again. */
	struct {
		const char *what;
		struct block_device *bdev;
	} const rereads[] = {
		{"a partition", part},
		{"a disk never scanned", whole},
	};
	for (const auto &r : rereads)
		KTEST_CASE_EQ(t, r.what, ioctl_by_bdev(r.bdev, BLKRRPART, 0), -EINVAL);

	/* A taken slot stays as it is; numbers past the disk's own minors come from the extended range. */
	KTEST_EXPECT_EQ(t, PTR_ERR(add_partition(disk, 2, 100, 8, 0, nullptr)), -EBUSY);
	KTEST_EXPECT(t, disk_get_part(disk, 2) == p);
	KTEST_EXPECT_EQ(t, p->start_sect, 3ull);
	struct {
		const char *what;
		int partno;
		unsigned int major;
	} const numbers[] = {
		{"the last own minor", disk->minors - 1, (unsigned int)disk->major},
		{"the first past them", disk->minors, BLOCK_EXT_MAJOR},
	};
	for (const auto &n : numbers) {
		struct hd_struct *np = add_partition(disk, n.partno, 32, 8, 0, nullptr);
		KTEST_CASE_EQ(t, n.what, IS_ERR(np), false);
		if (IS_ERR(np))
			continue;
		const dev_t devt = part_devt(np);
		KTEST_CASE_EQ(t, n.what, MAJOR(devt), n.major);
		if (n.major != BLOCK_EXT_MAJOR)
			KTEST_CASE_EQ(t, n.what, MINOR(devt), (unsigned int)(disk->first_minor + n.partno));
		/* Its block device is found by that number, and the lookup leaves no reference behind. */
		const unsigned int refs = kref_read(&np->__dev->kobj.kref);
		struct block_device *nb = bdget_disk(disk, n.partno);
		KTEST_CASE_EQ(t, n.what, nb != nullptr && nb->bd_dev == devt, true);
		if (nb)
			bdput(nb);
		KTEST_CASE_EQ(t, n.what, kref_read(&np->__dev->kobj.kref), refs);
		delete_partition(disk, n.partno);
	}

	/*
	 * A resize in place sets the sector count rounded down and the byte size
	 * as asked; the soft block size its users set stays. The partition that
	 * covers the whole disk steps aside meanwhile; the one at sector 8 stays.
	 */
	{
		struct hd_struct *cover = disk_get_part(disk, 1);
		const sector_t cover_sects = cover ? cover->nr_sects : 0;
		if (cover)
			part_nr_sects_write(cover, 3);
		int bsize = 1024;
		KTEST_EXPECT_EQ(t, ioctl_by_bdev(part, BLKBSZSET, (unsigned long)&bsize), 0);
		struct {
			const char *what;
			long long length;
			sector_t sectors;
		} const resizes[] = {
			{"to four sectors", 2048, 4},
			{"to a part of a sector more", 2048 + 100, 4},
			{"back to the first size", 5 * 512, 5},
		};
		for (const auto &r : resizes) {
			struct blkpg_partition bp = {};
			bp.start = 3 * 512;
			bp.length = r.length;
			bp.pno = 2;
			struct blkpg_ioctl_arg a = {BLKPG_RESIZE_PARTITION, 0, sizeof(bp), &bp};
			u64 bytes = 0;
			int got = 0;
			KTEST_CASE_EQ(t, r.what, ioctl_by_bdev(whole, BLKPG, (unsigned long)&a), 0);
			KTEST_CASE_EQ(t, r.what, p->nr_sects, r.sectors);
			KTEST_CASE_EQ(t, r.what, ioctl_by_bdev(part, BLKGETSIZE64, (unsigned long)&bytes), 0);
			KTEST_CASE_EQ(t, r.what, bytes, (u64)r.length);
			KTEST_CASE_EQ(t, r.what, ioctl_by_bdev(part, BLKBSZGET, (unsigned long)&got), 0);
			KTEST_CASE_EQ(t, r.what, got, 1024);
		}

		/*
		 * An extent that is negative or ends past the largest offset is
		 * refused: no partition far past the disk, no negative byte size.
		 */
		struct {
			const char *what;
			int op;
			int pno;
			long long start;
			long long length;
		} const extents[] = {
			{"an add at a negative start", BLKPG_ADD_PARTITION, 5, -512, 512},
			{"an add of a negative length", BLKPG_ADD_PARTITION, 5, 1LL << 40, -512},
			{"an add ending past the largest offset", BLKPG_ADD_PARTITION, 5, LLONG_MAX - 511, 1024},
			{"a resize to a negative length", BLKPG_RESIZE_PARTITION, 2, 3 * 512, -512},
		};
		for (const auto &e : extents) {
			struct blkpg_partition bp = {};
			bp.start = e.start;
			bp.length = e.length;
			bp.pno = e.pno;
			struct blkpg_ioctl_arg a = {e.op, 0, sizeof(bp), &bp};
			u64 bytes = 0;
			KTEST_CASE_EQ(t, e.what, ioctl_by_bdev(whole, BLKPG, (unsigned long)&a), -EINVAL);
			KTEST_CASE_EQ(t, e.what, disk_get_part(disk, 5) == nullptr, true);
			if (disk_get_part(disk, 5))
				delete_partition(disk, 5);
			KTEST_CASE_EQ(t, e.what, p->nr_sects, (sector_t)5);
			KTEST_CASE_EQ(t, e.what, ioctl_by_bdev(part, BLKGETSIZE64, (unsigned long)&bytes), 0);
			KTEST_CASE_EQ(t, e.what, bytes, (u64)5 * 512);
		}

		bsize = 512;
		KTEST_EXPECT_EQ(t, ioctl_by_bdev(part, BLKBSZSET, (unsigned long)&bsize), 0);
		if (cover)
			part_nr_sects_write(cover, cover_sects);
	}

	blkdev_put(part, FMODE_READ);
	blkdev_put(whole, FMODE_READ);
	delete_partition(disk, 2);
	kfree(page);
}

struct gendisk *reg_probed;

struct kobject *reg_probe(dev_t devt, int *partno, void *data)
{
	reg_probed = static_cast<struct gendisk *>(data);
	return get_disk(reg_probed);
}

unsigned int disk_refs(struct gendisk *disk) { return kref_read(&disk_to_dev(disk)->kobj.kref); }

/* A driver's node name: a directory of its own under /dev, readable by a group. */
char *ktreg_devnode(struct gendisk *disk, umode_t *mode)
{
	*mode = 0640;
	return kasprintf(GFP_KERNEL, "ktblk/%s", disk->disk_name);
}

extern "C" dev_t blk_lookup_devt(const char *name, int partno);
extern "C" void printk_all_partitions(void);

/* The "change" announcements of the disk named name pending on u, and how many carry var. */
int disk_changes(ktest_nl::UserSock &u, const char *name, const char *var, int *with_var)
{
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	int changes = 0;

	*with_var = 0;
	if (!buf)
		return -ENOMEM;
	for (int n; (n = u.recv(buf, 4095)) > 0;) {
		buf[n] = '\0';
		const char *slash = strrchr(buf, '/');
		if (strncmp(buf, "change@", 7) || !slash || strcmp(slash + 1, name))
			continue;
		changes++;
		for (int off = (int)strlen(buf) + 1; off < n; off += (int)strlen(buf + off) + 1)
			if (!strcmp(buf + off, var))
				(*with_var)++;
	}
	kfree(buf);
	return changes;
}

/* The pending uevents of action (e.g. "add") for the device called name; *with_var counts those carrying var. */
int uevents_of(ktest_nl::UserSock &u, const char *action, const char *name, const char *var = nullptr,
	       int *with_var = nullptr)
{
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	const size_t alen = strlen(action);
	int events = 0;

	if (with_var)
		*with_var = 0;
	if (!buf)
		return -ENOMEM;
	for (int n; (n = u.recv(buf, 4095)) > 0;) {
		buf[n] = '\0';
		const char *slash = strrchr(buf, '/');
		if (strncmp(buf, action, alen) || buf[alen] != '@' || !slash || strcmp(slash + 1, name))
			continue;
		events++;
		for (int off = (int)strlen(buf) + 1; var && with_var && off < n; off += (int)strlen(buf + off) + 1)
			if (!strcmp(buf + off, var))
				(*with_var)++;
	}
	kfree(buf);
	return events;
}

/* The block section of /proc/devices at one position, as text. */
void show_majors(loff_t offset, char *buf, size_t size)
{
	struct seq_file m = {};

	m.buf = buf;
	m.size = size;
	blkdev_show(&m, offset);
	buf[m.count < size ? m.count : size - 1] = '\0';
}

/* Removing a disk writes back what its caches and its partitions' still hold dirty. */
void removal_writes_back(struct ktest *t)
{
	struct fake_queue fq;

	KTEST_ASSERT(t, fq.init(8));
	fq.dev.data = (char *)kzalloc(DISK_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, fq.dev.data);
	int major = register_blkdev(0, "ktdel");
	KTEST_ASSERT(t, major > 0);
	struct gendisk *disk = alloc_disk(4);
	KTEST_ASSERT(t, disk);
	disk->major = major;
	disk->first_minor = 0;
	disk->fops = &reg_fops;
	disk->queue = fq.q;
	disk->flags |= GENHD_FL_NO_PART_SCAN;
	strscpy(disk->disk_name, "ktdel0", DISK_NAME_LEN);
	set_capacity(disk, DISK_BYTES >> 9);
	add_disk(disk);
	struct hd_struct *p1 = add_partition(disk, 1, 64, 64, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(p1));

	/* A block of the whole disk and one of the partition, dirty in their caches while open. */
	struct block_device *whole = bdget_disk(disk, 0), *part = bdget_disk(disk, 1);
	KTEST_ASSERT(t, whole && part);
	KTEST_ASSERT(t, blkdev_get(whole, FMODE_READ | FMODE_WRITE, nullptr) == 0);
	KTEST_ASSERT(t, blkdev_get(part, FMODE_READ | FMODE_WRITE, nullptr) == 0);
	struct {
		struct block_device *bdev;
		sector_t block;
		char fill;
		size_t at;	/* bytes into the disk */
	} const writes[] = {
		{whole, 2, 'w', 2 * 1024},
		{part, 1, 'p', 64 * 512 + 1024},
	};
	for (const auto &w : writes) {
		struct buffer_head *bh = __getblk_gfp(w.bdev, w.block, 1024, GFP_KERNEL);
		KTEST_ASSERT(t, bh);
		lock_buffer(bh);
		memset(bh->b_data, w.fill, 1024);
		set_buffer_uptodate(bh);
		unlock_buffer(bh);
		mark_buffer_dirty(bh);
		brelse(bh);
	}
	del_gendisk(disk);
	for (const auto &w : writes) {
		bool written = true;
		for (size_t i = 0; i < 1024; i++)
			written &= fq.dev.data[w.at + i] == w.fill;
		KTEST_CASE_EQ(t, w.fill == 'w' ? "the whole disk" : "the partition", written, true);
	}
	invalidate_bh_lrus();
	blkdev_put(part, FMODE_READ | FMODE_WRITE);
	blkdev_put(whole, FMODE_READ | FMODE_WRITE);
	put_disk(disk);
	unregister_blkdev((unsigned int)major, "ktdel");
	fq.exit();
	kfree(fq.dev.data);
}

/* A file of an mq directory object, as sysfs reads it (text null) or writes text to it. */
ssize_t mq_file(struct kobject *kobj, const char *name, char *page, const char *text = nullptr)
{
	for (struct attribute **a = kobj->ktype->default_attrs; *a; a++) {
		if (strcmp((*a)->name, name))
			continue;
		if (text)
			return kobj->ktype->sysfs_ops->store(kobj, *a, text, strlen(text));
		memset(page, 0, PAGE_SIZE);
		return kobj->ktype->sysfs_ops->show(kobj, *a, page);
	}
	return -ENOTTY;
}

struct mq_teardown {
	struct request_queue *q;
	struct completion done;
};

int mq_teardown_fn(void *data)
{
	auto *d = static_cast<struct mq_teardown *>(data);

	blk_cleanup_queue(d->q);
	complete(&d->done);
	return 0;
}

/*
 * The mq directory while its queue is torn down, by a driver that cleans
 * the queue up before it removes the disk: a read under way (it holds the
 * queue's sysfs_lock) ends before the queue is marked dying; then every
 * file answers -ENOENT from contexts that are still there, and the disk's
 * removal takes the directories away. Before that, io_poll takes any write
 * whole and clears its counters, and a read-only file refuses a write.
 */
void mq_files_through_teardown(struct ktest *t)
{
	struct fake_queue fq;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));

	KTEST_ASSERT(t, page && fq.init(8));
	int major = register_blkdev(0, "ktmq");
	KTEST_ASSERT(t, major > 0);
	struct gendisk *disk = alloc_disk(1);
	KTEST_ASSERT(t, disk);
	disk->major = major;
	disk->first_minor = 0;
	disk->fops = &reg_fops;
	disk->queue = fq.q;
	disk->flags |= GENHD_FL_NO_PART_SCAN;
	strscpy(disk->disk_name, "ktmq0", DISK_NAME_LEN);
	set_capacity(disk, DISK_BYTES >> 9);
	add_disk(disk);
	struct request_queue *q = fq.q;
	struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[0];
	KTEST_ASSERT(t, q->mq_sysfs_init_done && hctx->nr_ctx > 0);
	struct blk_mq_ctx *ctx = hctx->ctxs[0];
	KTEST_EXPECT(t, q->mq_kobj.state_in_sysfs && hctx->kobj.state_in_sysfs && ctx->kobj.state_in_sysfs);

	hctx->poll_considered = 3;
	hctx->poll_invoked = 2;
	hctx->poll_success = 1;
	KTEST_EXPECT_EQ(t, mq_file(&hctx->kobj, "io_poll", page), (ssize_t)strlen("considered=3, invoked=2, success=1\n"));
	KTEST_EXPECT_STREQ(t, page, "considered=3, invoked=2, success=1\n");
	KTEST_EXPECT_EQ(t, mq_file(&hctx->kobj, "io_poll", page, "anything\n"), 9);
	KTEST_EXPECT_EQ(t, mq_file(&hctx->kobj, "io_poll", page), (ssize_t)strlen("considered=0, invoked=0, success=0\n"));
	KTEST_EXPECT_STREQ(t, page, "considered=0, invoked=0, success=0\n");
	KTEST_EXPECT_EQ(t, mq_file(&hctx->kobj, "queued", page, "0\n"), -EIO);
	KTEST_EXPECT_EQ(t, mq_file(&ctx->kobj, "merged", page, "0\n"), -EIO);

	struct mq_teardown d = {q, {}};
	init_completion(&d.done);
	mutex_lock(&q->sysfs_lock);
	struct task_struct *th = kthread_run(mq_teardown_fn, &d, "ktest-mqdown");
	const bool started = !IS_ERR(th);
	const bool marked = started && ktest_threads::yield_until([q] { return blk_queue_dying(q); },
								  200 * NSEC_PER_MSEC);
	mutex_unlock(&q->sysfs_lock);
	KTEST_ASSERT(t, started);
	KTEST_EXPECT(t, !marked);
	KTEST_ASSERT(t, wait_for_completion_timeout(&d.done, 60 * HZ));
	KTEST_EXPECT(t, blk_queue_dying(q));

	static const struct {
		bool hw;
		const char *name;
		const char *text;
	} files[] = {
		{true, "queued", nullptr}, {true, "run", nullptr}, {true, "dispatched", nullptr},
		{true, "pending", nullptr}, {true, "tags", nullptr}, {true, "cpu_list", nullptr},
		{true, "active", nullptr}, {true, "io_poll", nullptr}, {true, "io_poll", "0\n"},
		{false, "dispatched", nullptr}, {false, "merged", nullptr}, {false, "completed", nullptr},
		{false, "rq_list", nullptr},
	};
	for (const auto &f : files)
		KTEST_CASE_EQ(t, f.name, mq_file(f.hw ? &hctx->kobj : &ctx->kobj, f.name, page, f.text),
			      (ssize_t)-ENOENT);
	del_gendisk(disk);
	KTEST_EXPECT(t, !q->mq_sysfs_init_done);
	KTEST_EXPECT(t, !q->mq_kobj.state_in_sysfs && !hctx->kobj.state_in_sysfs && !ctx->kobj.state_in_sysfs);
	put_disk(disk);
	blk_mq_free_tag_set(&fq.set);
	unregister_blkdev((unsigned int)major, "ktmq");
	kfree(page);
}

/*
 * A disk kept open through its removal: the disk holds its queue until the
 * disk itself goes, so the open device's read-ahead, which lives in the
 * queue's backing device, still answers after the queue was cleaned up;
 * a cache flush sent to it then fails and leaves no control group's state
 * behind on the dead queue.
 */
void open_disk_outlives_cleanup(struct ktest *t)
{
	struct fake_queue fq;

	KTEST_ASSERT(t, fq.init(8));
	blk_queue_write_cache(fq.q, true, false);
	int major = register_blkdev(0, "ktopen");
	KTEST_ASSERT(t, major > 0);
	struct gendisk *disk = alloc_disk(1);
	KTEST_ASSERT(t, disk);
	disk->major = major;
	disk->first_minor = 0;
	disk->fops = &reg_fops;
	disk->queue = fq.q;
	disk->flags |= GENHD_FL_NO_PART_SCAN;
	strscpy(disk->disk_name, "ktopen0", DISK_NAME_LEN);
	set_capacity(disk, DISK_BYTES >> 9);
	add_disk(disk);
	struct block_device *bdev = bdget_disk(disk, 0);
	KTEST_ASSERT(t, bdev);
	KTEST_ASSERT(t, blkdev_get(bdev, FMODE_READ, nullptr) == 0);
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(bdev, BLKRASET, 512), 0);
	struct request_queue *q = fq.q;
	del_gendisk(disk);
	fq.exit();
	/* Only the disk's hold is left: the queue and its backing device are still there. */
	KTEST_ASSERT(t, kref_read(&q->kobj.kref) == 1);
	long ra = -1;
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(bdev, BLKRAGET, (unsigned long)&ra), 0);
	KTEST_EXPECT_EQ(t, ra, 512L);
	KTEST_EXPECT_EQ(t, blkdev_issue_flush(bdev, GFP_KERNEL, nullptr), -EIO);
	KTEST_EXPECT(t, list_empty(&q->blkg_list));
	KTEST_EXPECT(t, q->root_blkg == nullptr);
	blkdev_put(bdev, FMODE_READ);
	put_disk(disk);
	unregister_blkdev((unsigned int)major, "ktopen");
}

/*
 * A removable drive with a medium it reports as new until a check clears
 * it: its open looks at the medium, as such drivers' opens do.
 */
unsigned int ann_new_medium;
bool ann_waiting;	/* the test waits for the next check */
struct completion ann_polled;

unsigned int ann_check_events(struct gendisk *disk, unsigned int clearing)
{
	const unsigned int events = READ_ONCE(ann_new_medium);

	WRITE_ONCE(ann_new_medium, events & ~clearing);
	if (READ_ONCE(ann_waiting))
		complete(&ann_polled);
	return events;
}

int ann_open(struct block_device *bdev, fmode_t mode)
{
	check_disk_change(bdev);
	return 0;
}

constinit const struct block_device_operations ann_fops = {.open = ann_open, .check_events = ann_check_events};

/* Pending uevents in order: each entry counts its (action, device name) and notes where it came first. */
struct seen_uevent {
	const char *action, *name;
	int count, first;
};

void collect_uevents(ktest_nl::UserSock &u, struct seen_uevent *seen, size_t n)
{
	char *buf = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
	int pos = 0;

	for (size_t i = 0; i < n; i++)
		seen[i].count = 0, seen[i].first = -1;
	if (!buf)
		return;
	for (int len; (len = u.recv(buf, 4095)) > 0; pos++) {
		buf[len] = '\0';
		const char *at = strchr(buf, '@'), *slash = strrchr(buf, '/');
		if (!at || !slash)
			continue;
		for (size_t i = 0; i < n; i++) {
			const size_t alen = strlen(seen[i].action);
			if ((size_t)(at - buf) != alen || strncmp(buf, seen[i].action, alen) || strcmp(slash + 1, seen[i].name))
				continue;
			if (!seen[i].count++)
				seen[i].first = pos;
		}
	}
	kfree(buf);
}

/*
 * Adding a disk with a partition table: user space hears of the disk once
 * its first scan is over, then of each partition found, and neither of the
 * scan's own table change nor of the medium the driver had as new (the
 * scan's open cleared it, so the next open finds nothing to redo). The
 * added disk links to its backing device and keeps its runtime power
 * callbacks from waiting on its own I/O; removal drops that mark and the
 * disk's totals.
 */
void disk_add_announced(struct ktest *t)
{
	struct fake_queue fq;

	KTEST_ASSERT(t, fq.init(8));
	fq.dev.data = (char *)kzalloc(DISK_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, fq.dev.data);
	/* One DOS entry: sectors 16 to 79. */
	const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 16, 0, 0, 0, 64, 0, 0, 0};
	memcpy(fq.dev.data + 0x1be, entry, sizeof(entry));
	fq.dev.data[510] = 0x55;
	fq.dev.data[511] = (char)0xaa;
	int major = register_blkdev(0, "ktann");
	KTEST_ASSERT(t, major > 0);
	struct gendisk *disk = alloc_disk(16);
	KTEST_ASSERT(t, disk);
	disk->major = major;
	disk->first_minor = 0;
	disk->fops = &ann_fops;
	disk->queue = fq.q;
	disk->flags |= GENHD_FL_REMOVABLE;
	disk->events = DISK_EVENT_MEDIA_CHANGE;
	strscpy(disk->disk_name, "ktann0", DISK_NAME_LEN);
	set_capacity(disk, DISK_BYTES >> 9);
	WRITE_ONCE(ann_new_medium, DISK_EVENT_MEDIA_CHANGE);
	WRITE_ONCE(ann_waiting, false);
	init_completion(&ann_polled);

	ktest_nl::UserSock u(NETLINK_KOBJECT_UEVENT);
	KTEST_ASSERT(t, u.ok());
	KTEST_ASSERT(t, u.bind(u.portid(), 1) == 0);
	add_disk(disk);
	/*
	 * The check that adding starts is over before the events are read: one
	 * more check is asked for and waited on, and blocking waits for a
	 * check still running.
	 */
	WRITE_ONCE(ann_waiting, true);
	disk_flush_events(disk, 0);
	KTEST_EXPECT(t, wait_for_completion_timeout(&ann_polled, 10 * HZ) > 0);
	disk_block_events(disk);
	WRITE_ONCE(ann_waiting, false);
	disk_unblock_events(disk);
	struct hd_struct *p1 = disk_get_part(disk, 1);
	KTEST_ASSERT(t, p1 != nullptr);

	enum { DISK_ADD, DISK_CHANGE, PART_ADD };
	struct seen_uevent seen[] = {
		{"add", "ktann0", 0, -1},
		{"change", "ktann0", 0, -1},
		{"add", "ktann0p1", 0, -1},
	};
	collect_uevents(u, seen, ARRAY_SIZE(seen));
	KTEST_CASE_EQ(t, "the disk added", seen[DISK_ADD].count, 1);
	KTEST_CASE_EQ(t, "no change of the disk", seen[DISK_CHANGE].count, 0);
	KTEST_CASE_EQ(t, "the partition added", seen[PART_ADD].count, 1);
	KTEST_CASE_EQ(t, "the disk first", seen[DISK_ADD].first < seen[PART_ADD].first, true);

	/* The medium was seen by the scan: an open now leaves the partitions alone. */
	struct block_device *bdev = bdget_disk(disk, 0);
	KTEST_ASSERT(t, bdev);
	KTEST_ASSERT(t, blkdev_get(bdev, FMODE_READ, nullptr) == 0);
	KTEST_EXPECT(t, disk_get_part(disk, 1) == p1);
	struct seen_uevent reopened[] = {
		{"remove", "ktann0p1", 0, -1},
		{"change", "ktann0", 0, -1},
	};
	collect_uevents(u, reopened, ARRAY_SIZE(reopened));
	KTEST_CASE_EQ(t, "no partition removed", reopened[0].count, 0);
	KTEST_CASE_EQ(t, "no change of the disk", reopened[1].count, 0);

	struct device *ddev = disk_to_dev(disk);
	struct kernfs_node *kn = kernfs_find_and_get(ddev->kobj.sd, "bdi");
	KTEST_EXPECT(t, kn != nullptr);
	kernfs_put(kn);
	KTEST_EXPECT(t, ddev->power.memalloc_noio);
	/* The scan's reads were counted to the whole disk. */
	KTEST_EXPECT(t, disk->part0.dkstats.ios[READ] > 0);

	/* The polling interval takes a number with blanks around it and what follows; it stays on a refusal. */
	{
		char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
		KTEST_ASSERT(t, page);
		struct {
			const char *what, *input;
			ssize_t ret;
			const char *shows;
		} const writes[] = {
			{"a number", "100\n", 4, "100\n"},
			{"blanks before it", " 250", 4, "250\n"},
			{"a blank after it", "300 ", 4, "300\n"},
			{"a unit after it", "75 ms\n", 6, "75\n"},
			{"the default", "-1", 2, "-1\n"},
			{"below the default", "-2", -EINVAL, "-1\n"},
			{"no number", "ms", -EINVAL, "-1\n"},
			{"nothing", "", -EINVAL, "-1\n"},
		};
		for (const auto &w : writes) {
			KTEST_CASE_EQ(t, w.what, dev_attr_write(ddev, "events_poll_msecs", w.input), w.ret);
			KTEST_CASE_EQ(t, w.what, dev_attr_text(ddev, "events_poll_msecs", page), (ssize_t)strlen(w.shows));
			KTEST_CASE_EQ(t, w.what, strcmp(page, w.shows), 0);
		}
		kfree(page);
	}

	/*
	 * An interval past what 32 bits of milliseconds hold is a long one:
	 * after the check the write asks for, no other comes soon.
	 */
	{
		init_completion(&ann_polled);
		WRITE_ONCE(ann_waiting, true);
		KTEST_EXPECT_EQ(t, dev_attr_write(ddev, "events_poll_msecs", "4294967297"), (ssize_t)10);
		KTEST_EXPECT(t, wait_for_completion_timeout(&ann_polled, 10 * HZ) > 0);
		reinit_completion(&ann_polled);
		KTEST_EXPECT_EQ(t, wait_for_completion_timeout(&ann_polled, HZ / 2), 0ul);
		disk_block_events(disk);
		WRITE_ONCE(ann_waiting, false);
		disk_unblock_events(disk);
	}

	blkdev_put(bdev, FMODE_READ);
	del_gendisk(disk);
	KTEST_EXPECT(t, !ddev->power.memalloc_noio);
	KTEST_EXPECT_EQ(t, disk->part0.dkstats.ios[READ], 0ul);
	KTEST_EXPECT_EQ(t, disk->part0.dkstats.sectors[READ], 0ul);
	KTEST_EXPECT_EQ(t, disk->part0.stamp, 0ul);
	put_disk(disk);
	unregister_blkdev((unsigned int)major, "ktann");
	fq.exit();
	kfree(fq.dev.data);
}

/*
 * A disk with no minors of its own takes its number under the extended
 * major. The number stays taken until the disk's last reference goes,
 * and is free again afterwards; but once the disk (or a partition with
 * an extended number) is deleted, the number finds nothing: an open of
 * it never reaches the driver of a removed disk.
 */
void extended_disk_numbers(struct ktest *t)
{
	struct fake_queue fq;

	KTEST_ASSERT(t, fq.init(8));
	fq.dev.data = (char *)kzalloc(DISK_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, fq.dev.data);
	struct gendisk *disk = alloc_disk(0);
	KTEST_ASSERT(t, disk);
	disk->fops = &reg_fops;
	disk->queue = fq.q;
	disk->flags |= GENHD_FL_EXT_DEVT | GENHD_FL_NO_PART_SCAN;
	strscpy(disk->disk_name, "ktext0", DISK_NAME_LEN);
	set_capacity(disk, DISK_BYTES >> 9);
	add_disk(disk);
	const dev_t devt = disk_devt(disk);
	KTEST_EXPECT_EQ(t, MAJOR(devt), (unsigned int)BLOCK_EXT_MAJOR);
	KTEST_EXPECT_EQ(t, disk_to_dev(disk)->devt, devt);
	KTEST_EXPECT_EQ(t, part_devt(&disk->part0), devt);
	int partno = -1;
	KTEST_EXPECT(t, get_gendisk(devt, &partno) == disk);
	KTEST_EXPECT_EQ(t, partno, 0);
	put_disk(disk);

	/* A partition deleted while its record is still held: its number leads nowhere. */
	struct hd_struct *part = add_partition(disk, 1, 0, 8, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(part));
	const dev_t part_dev = part_devt(part);
	KTEST_EXPECT_EQ(t, MAJOR(part_dev), (unsigned int)BLOCK_EXT_MAJOR);
	struct device *held = get_device(part->__dev);
	partno = -1;
	KTEST_EXPECT(t, get_gendisk(part_dev, &partno) == disk);
	KTEST_EXPECT_EQ(t, partno, 1);
	put_disk(disk);
	delete_partition(disk, 1);
	KTEST_EXPECT(t, get_gendisk(part_dev, &partno) == nullptr);
	put_device(held);

	del_gendisk(disk);
	/* Deleted but still referenced: the number is not free, yet finds no disk to open. */
	KTEST_EXPECT(t, get_gendisk(devt, &partno) == nullptr);
	reg_opens = 0;
	struct block_device *bdev = blkdev_get_by_dev(devt, FMODE_READ, nullptr);
	KTEST_EXPECT(t, bdev == ERR_PTR(-ENXIO));
	if (!IS_ERR(bdev))
		blkdev_put(bdev, FMODE_READ);
	KTEST_EXPECT_EQ(t, reg_opens, 0);
	put_disk(disk);
	/* The queue's backing device still holds the disk until the queue is cleaned up. */
	fq.exit();
	KTEST_EXPECT(t, get_gendisk(devt, &partno) == nullptr);
	kfree(fq.dev.data);
}

/*
 * Majors hang on 255 chains: one past 254 shares the chain of its
 * remainder, is listed there in /proc/devices, and keeps that chain from
 * being handed out as a free major.
 */
void major_registry(struct ktest *t)
{
	char buf[256];

	struct {
		const char *what;
		unsigned int major;
		const char *name;
		int want;
	} const regs[] = {
		{"major 255 on chain 0", 255, "ktm255", 0},
		{"major 510 on the same chain", 510, "ktm510", 0},
		{"major 765 too", 765, "ktm765", 0},
		{"major 510 again", 510, "ktm510b", -EBUSY},
	};
	for (const auto &r : regs)
		KTEST_CASE_EQ(t, r.what, register_blkdev(r.major, r.name), r.want);
	show_majors(0, buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "255 ktm255\n510 ktm510\n765 ktm765\n");
	/* The extended major is listed with chain 4. */
	show_majors(259 % 255, buf, sizeof(buf));
	KTEST_EXPECT(t, strstr(buf, "259 blkext\n") != nullptr);
	unregister_blkdev(510, "ktm510");
	show_majors(0, buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "255 ktm255\n765 ktm765\n");
	unregister_blkdev(255, "ktm255");
	unregister_blkdev(765, "ktm765");

	/* A free major is one whose whole chain is empty. */
	int dyn = register_blkdev(0, "ktdyn");
	KTEST_ASSERT(t, dyn > 0 && dyn < 255);
	unregister_blkdev((unsigned int)dyn, "ktdyn");
	KTEST_EXPECT_EQ(t, register_blkdev((unsigned int)dyn + 255, "ktdynhi"), 0);
	int next = register_blkdev(0, "ktdyn2");
	KTEST_EXPECT(t, next > 0 && next != dyn);
	if (next > 0)
		unregister_blkdev((unsigned int)next, "ktdyn2");
	unregister_blkdev((unsigned int)dyn + 255, "ktdynhi");
	show_majors(dyn, buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "");
}

/*
 * A driver name longer than the registry keeps is listed cut short; the
 * driver gives the same long name back when it goes, and its major must
 * be free again afterwards (a reloaded module asks for it anew).
 */
void major_long_name(struct ktest *t)
{
	char buf[256];
	const char *const name = "ktlongdrivername20";

	int major = register_blkdev(0, name);
	KTEST_ASSERT(t, major > 0);
	show_majors(major, buf, sizeof(buf));
	char want[64];
	snprintf(want, sizeof(want), "%3d ktlongdrivernam\n", major);
	KTEST_EXPECT_STREQ(t, buf, want);
	unregister_blkdev((unsigned int)major, name);
	show_majors(major, buf, sizeof(buf));
	KTEST_EXPECT_STREQ(t, buf, "");
	KTEST_EXPECT_EQ(t, register_blkdev((unsigned int)major, name), 0);
	unregister_blkdev((unsigned int)major, name);
}

/*
 * A queue of its own behind a block device that only the trace ioctls see:
 * a name, a whole-disk partition record, no driver. Its clean-up removes
 * any trace left on it.
 */
struct trace_queue {
	struct gendisk *disk = nullptr;
	struct block_device bdev = {};
	struct request_queue *q = nullptr;

	bool init(const char *name, dev_t dev)
	{
		disk = static_cast<struct gendisk *>(kzalloc(sizeof(*disk), GFP_KERNEL));
		q = blk_alloc_queue(GFP_KERNEL);
		if (!disk || !q)
			return false;
		strscpy(disk->disk_name, name, DISK_NAME_LEN);
		mutex_init(&bdev.bd_mutex);
		bdev.bd_dev = dev;
		bdev.bd_disk = disk;
		bdev.bd_part = &disk->part0;
		bdev.bd_queue = q;
		return true;
	}
	long ioctl(unsigned int cmd, void *arg = nullptr)
	{
		ktest_user::KernelAccess ka;
		return blk_trace_ioctl(&bdev, cmd, static_cast<char __user *>(arg));
	}
	long setup()
	{
		struct blk_user_trace_setup buts = {};
		buts.buf_size = 4096;
		buts.buf_nr = 2;
		return ioctl(BLKTRACESETUP, &buts);
	}
	~trace_queue()
	{
		if (q)
			blk_cleanup_queue(q);
		kfree(disk);
	}
};

/* A probe's view of a trace: held with preemption off (as the tracepoints call probes) while the trace is torn down elsewhere. */
struct trace_holder {
	struct request_queue *q;
	bool holding, removed, saw_removed, done;
};

int hold_trace(void *arg)
{
	auto *h = static_cast<struct trace_holder *>(arg);

	preempt_disable();
	(void)READ_ONCE(h->q->blk_trace);
	WRITE_ONCE(h->holding, true);
	mdelay(200);
	h->saw_removed = READ_ONCE(h->removed);
	preempt_enable();
	ktest_threads::set_done(h->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A scheduler note's view of a trace: taken through blk_trace_note, as the
 * schedulers' notes take it, in a preemptible read section, and held there
 * while the note is preempted again and again (preemption is on; each
 * switch is a quiescent state of the sched flavour, which the probes'
 * sections need). The hold ends early once the teardown returned.
 */
int hold_trace_note(void *arg)
{
	auto *h = static_cast<struct trace_holder *>(arg);

	blk_trace_note(h->q, [&](struct blk_trace *bt) {
		WRITE_ONCE(h->holding, true);
		for (int ms = 0; ms < 500 && !READ_ONCE(h->removed); ms++) {
			mdelay(1);
			preempt_schedule();
		}
		h->saw_removed = READ_ONCE(h->removed);
		if (!h->saw_removed)
			__trace_note_message(bt, "ktest held note");
	});
	ktest_threads::set_done(h->done);
	return ktest_threads::park_until_stopped();
}

/*
 * Tears down b's trace while the holder, on another processor where there is
 * one, reads it; false when the holder did not start.
 */
bool teardown_while_held(struct ktest *t, trace_queue &b, int (*holder)(void *), struct trace_holder &h)
{
	struct task_struct *thread = kthread_create(holder, &h, "ktest-bthold");
	KTEST_EXPECT(t, !IS_ERR(thread));
	if (IS_ERR(thread))
		return false;
	int other = ktest_threads::other_online_cpu();
	kthread_bind(thread, other >= 0 ? (unsigned int)other : raw_smp_processor_id());
	wake_up_process(thread);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return READ_ONCE(h.holding); }));
	KTEST_EXPECT_EQ(t, b.ioctl(BLKTRACETEARDOWN), 0L);
	WRITE_ONCE(h.removed, true);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(h.done); }));
	kthread_stop(thread);
	return true;
}

/*
 * Block traces set up through the ioctls: a packet command's record carries
 * its command bytes, a scheduler's note its text; a trace torn down while
 * another keeps the probes registered is freed only once no probe and no
 * scheduler note can still hold it.
 */
void trace_records_and_teardown(struct ktest *t)
{
	trace_queue a, b;
	KTEST_ASSERT(t, a.init("ktbta", MKDEV(0, 0)) && b.init("ktbtb", MKDEV(0, 0)));
	KTEST_ASSERT(t, a.setup() == 0);

	/* Through the "blk" tracer: the command is dumped up to the byte after its last non-zero one. */
	{
		static const unsigned char inquiry[8] = { 0x12, 0, 0, 0, 0x24, 0, 0, 0 };
		struct request rq = {};
		rq.cmd_type = REQ_TYPE_BLOCK_PC;
		rq.cmd = rq.__cmd;
		memcpy(rq.__cmd, inquiry, sizeof(inquiry));
		rq.cmd_len = sizeof(inquiry);
		rq.__data_len = 36;
		char *buf = static_cast<char *>(kmalloc(65536, GFP_KERNEL));
		KTEST_ASSERT(t, buf);
		KTEST_EXPECT_EQ(t, ktest_tracefs::write("current_tracer", "blk"), 3L);
		ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
		trace_block_rq_insert(a.q, &rq);
		blk_trace_note(a.q, [](struct blk_trace *bt) { __trace_note_message(bt, "ktest note %d", 7); });
		ktest_tracefs::read("trace", buf, 65536);
		ktest_tracefs::write("current_tracer", "nop");
		KTEST_EXPECT(t, strstr(buf, " I   R 36 (12 00 00 00 24 00 ..) [") != nullptr);
		KTEST_EXPECT(t, strstr(buf, "ktest note 7") != nullptr);
		kfree(buf);
	}

	static constexpr struct {
		const char *reader;
		int (*holder)(void *);
	} readers[] = { { "probe", hold_trace }, { "scheduler note", hold_trace_note } };
	for (const auto &r : readers) {
		KTEST_ASSERT(t, b.setup() == 0);
		struct trace_holder h = { b.q, false, false, false, false };
		if (!teardown_while_held(t, b, r.holder, h))
			break;
		if (h.saw_removed)
			ktest_fail(t, __FILE__, __LINE__, "a %s's trace was torn down under it", r.reader);
	}
	KTEST_EXPECT_EQ(t, a.ioctl(BLKTRACETEARDOWN), 0L);
}

/* Writes text to an attribute of a device's sysfs group: the store's result, or -ENOENT. */
ssize_t group_attr_write(struct device *dev, const char *group, const char *name, const char *text)
{
	struct kernfs_node *dir = kernfs_find_and_get(dev->kobj.sd, group);

	if (!dir)
		return -ENOENT;
	struct kernfs_node *kn = kernfs_find_and_get(dir, name);
	kernfs_put(dir);
	if (!kn)
		return -ENOENT;
	auto *attr = container_of(static_cast<struct attribute *>(kn->priv), struct device_attribute, attr);
	ssize_t n = attr->store ? attr->store(dev, attr, text, strlen(text)) : -EIO;
	kernfs_put(kn);
	return n;
}

/*
 * The disk's sysfs "trace/enable" set to 0 under a running trace set up by
 * ioctl removes it as a tear-down does: off the list of running traces
 * (here another running trace's neighbour) before it is freed.
 */
void disk_traces(struct ktest *t, struct gendisk *disk)
{
	trace_queue other;
	KTEST_ASSERT(t, other.init("ktbtc", MKDEV(0, 0)));
	KTEST_ASSERT(t, other.setup() == 0);
	KTEST_ASSERT(t, other.ioctl(BLKTRACESTART) == 0);

	struct block_device *whole = bdget_disk(disk, 0);
	KTEST_ASSERT(t, whole);
	KTEST_ASSERT(t, blkdev_get(whole, FMODE_READ, nullptr) == 0);
	struct blk_user_trace_setup buts = {};
	buts.buf_size = 4096;
	buts.buf_nr = 2;
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(whole, BLKTRACESETUP, (unsigned long)&buts), 0);
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(whole, BLKTRACESTART, 0), 0);
	const struct blk_trace *running = READ_ONCE(disk->queue->blk_trace);
	KTEST_EXPECT(t, running != nullptr);
	KTEST_EXPECT_EQ(t, group_attr_write(disk_to_dev(disk), "trace", "enable", "0"), (ssize_t)1);
	KTEST_EXPECT(t, READ_ONCE(disk->queue->blk_trace) == nullptr);
	/* The other trace was started first: the one removed had been its neighbour on the list. */
	KTEST_EXPECT(t, other.q->blk_trace->running_list.prev != &running->running_list);
	KTEST_EXPECT_EQ(t, group_attr_write(disk_to_dev(disk), "trace", "enable", "0"), (ssize_t)-EINVAL);
	KTEST_EXPECT_EQ(t, ioctl_by_bdev(whole, BLKTRACETEARDOWN, 0), -EINVAL);
	blkdev_put(whole, FMODE_READ);
	KTEST_EXPECT_EQ(t, other.ioctl(BLKTRACETEARDOWN), 0L);
}

void disk_registry(struct ktest *t)
{
	struct fake_queue fq;
	int partno = -1;

	KTEST_ASSERT(t, fq.init(8));
	fq.dev.data = (char *)kzalloc(DISK_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, fq.dev.data);
	int major = register_blkdev(0, "ktreg");
	KTEST_ASSERT(t, major > 0);
	struct gendisk *disk = alloc_disk(4);
	KTEST_ASSERT(t, disk);
	disk->major = major;
	disk->first_minor = 0;
	disk->fops = &reg_fops;
	disk->queue = fq.q;
	disk->flags |= GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE | GENHD_FL_NO_PART_SCAN;
	strscpy(disk->disk_name, "ktreg0", DISK_NAME_LEN);
	set_capacity(disk, DISK_BYTES >> 9);
	init_completion(&reg_checked);
	atomic_set(&reg_checks, 0);
	add_disk(disk);
	/* The queue's backing device is registered on behalf of the disk, and holds it. */
	KTEST_EXPECT(t, fq.q->backing_dev_info->owner == disk_to_dev(disk));
	/* Adding the disk checks it for events once. */
	KTEST_EXPECT(t, wait_for_completion_timeout(&reg_checked, 10 * HZ) > 0);
	const unsigned int base = disk_refs(disk);

	/* Every minor of the range finds the disk, whether or not its partition exists. */
	struct {
		const char *what;
		unsigned int minor;
		bool found;
	} const cases[] = {
		{"the whole disk", 0, true},
		{"a partition not scanned", 2, true},
		{"the last minor", 3, true},
		{"past the range", 4, false},
	};
	for (const auto &c : cases) {
		partno = -1;
		struct gendisk *got = get_gendisk(MKDEV(major, c.minor), &partno);
		KTEST_CASE_EQ(t, c.what, got == disk, c.found);
		if (got) {
			KTEST_CASE_EQ(t, c.what, partno, (int)c.minor);
			KTEST_CASE_EQ(t, c.what, disk_refs(disk), base + 1);
			put_disk(got);
		}
		KTEST_CASE_EQ(t, c.what, disk_refs(disk), base);
	}

	/* Looking a number up by name: the disk's own minors are known before their partitions are. */
	disk->flags |= GENHD_FL_EXT_DEVT;	/* room for a partition past the disk's own minors */
	struct hd_struct *ext = add_partition(disk, 6, 8, 8, 0, nullptr);
	KTEST_ASSERT(t, !IS_ERR(ext));
	struct {
		const char *what;
		const char *name;
		int partno;
		dev_t want;
	} const lookups[] = {
		{"the whole disk", "ktreg0", 0, MKDEV(major, 0)},
		{"a partition not scanned", "ktreg0", 2, MKDEV(major, 2)},
		{"the last minor", "ktreg0", 3, MKDEV(major, 3)},
		{"an absent partition past the minors", "ktreg0", 5, 0},
		{"an extended partition", "ktreg0", 6, part_devt(ext)},
		{"another name", "ktreg1", 0, 0},
	};
	for (const auto &l : lookups)
		KTEST_CASE_EQ(t, l.what, blk_lookup_devt(l.name, l.partno), l.want);
	/* The same through a root device name, where the partition number is the user's text. */
	struct {
		const char *name;
		dev_t want;
	} const root_names[] = {
		{"/dev/ktreg0", MKDEV(major, 0)},
		{"/dev/ktreg0p2", MKDEV(major, 2)},
		{"/dev/ktreg0p4294967297", 0},	/* 2^32 + 1 must not wrap to partition 1 */
		{"/dev/ktreg0p18446744073709551617", 0},
		{"/dev/ktreg0p2147483648", 0},
	};
	for (const auto &r : root_names)
		KTEST_CASE_EQ(t, r.name, name_to_dev_t(r.name), r.want);
	KTEST_EXPECT_EQ(t, MAJOR(part_devt(ext)), (unsigned int)BLOCK_EXT_MAJOR);
	/* Only a partition added as covering the whole disk says so. */
	struct hd_struct *whole = add_partition(disk, 1, 0, DISK_BYTES >> 9, 2 /* covers the whole disk */, nullptr);
	KTEST_ASSERT(t, !IS_ERR(whole));
	struct kernfs_node *kn = kernfs_find_and_get(whole->__dev->kobj.sd, "whole_disk");
	KTEST_EXPECT(t, kn != nullptr);
	kernfs_put(kn);
	kn = kernfs_find_and_get(ext->__dev->kobj.sd, "whole_disk");
	KTEST_EXPECT(t, kn == nullptr);
	kernfs_put(kn);
	disk_ioctls(t, disk, fq.q);
	disk_traces(t, disk);

	/* The read-only switch: a change of the whole disk's is announced, and every partition follows. */
	{
		ktest_nl::UserSock u(NETLINK_KOBJECT_UEVENT);
		KTEST_ASSERT(t, u.ok());
		KTEST_ASSERT(t, u.bind(u.portid(), 1) == 0);
		struct {
			const char *what;
			int flag;
			const char *var;
			int changes;
		} const ro[] = {
			{"set read-only", 1, "DISK_RO=1", 1},
			{"set read-only again", 1, "DISK_RO=1", 0},
			{"back to writable", 0, "DISK_RO=0", 1},
		};
		for (const auto &r : ro) {
			int with_var = 0;
			set_disk_ro(disk, r.flag);
			KTEST_CASE_EQ(t, r.what, disk_changes(u, "ktreg0", r.var, &with_var), r.changes);
			KTEST_CASE_EQ(t, r.what, with_var, r.changes);
			KTEST_CASE_EQ(t, r.what, get_disk_ro(disk), r.flag);
			KTEST_CASE_EQ(t, r.what, whole->policy, r.flag);
			KTEST_CASE_EQ(t, r.what, ext->policy, r.flag);
		}
	}

	/*
	 * A new partition is announced once, when complete; a disk that holds
	 * its own events back announces its partitions itself later.
	 */
	{
		ktest_nl::UserSock u(NETLINK_KOBJECT_UEVENT);
		KTEST_ASSERT(t, u.ok());
		KTEST_ASSERT(t, u.bind(u.portid(), 1) == 0);
		static struct partition_meta_info meta = {"0d2a7c31-01", "ktvol"};
		struct {
			const char *what;
			bool disk_quiet;
			struct partition_meta_info *info;
			int adds, named;
		} const announce[] = {
			{"disk announcing", false, nullptr, 1, 0},
			{"disk announcing a named partition", false, &meta, 1, 1},
			{"disk holding events back", true, nullptr, 0, 0},
		};
		for (const auto &a : announce) {
			dev_set_uevent_suppress(disk_to_dev(disk), a.disk_quiet);
			struct hd_struct *p2 = add_partition(disk, 2, 16, 8, 0, a.info);
			dev_set_uevent_suppress(disk_to_dev(disk), 0);
			KTEST_CASE_EQ(t, a.what, IS_ERR(p2), false);
			if (IS_ERR(p2))
				continue;
			/* The record keeps its own copy of the names. */
			KTEST_CASE_EQ(t, a.what, p2->info != nullptr && p2->info != a.info, a.info != nullptr);
			if (a.info && p2->info)
				KTEST_CASE_EQ(t, a.what, strcmp(p2->info->uuid, a.info->uuid), 0);
			int named = 0;
			KTEST_CASE_EQ(t, a.what, uevents_of(u, "add", "ktreg0p2", "PARTNAME=ktvol", &named), a.adds);
			KTEST_CASE_EQ(t, a.what, named, a.named);
			/* Its later events are not held back. */
			KTEST_CASE_EQ(t, a.what, kobject_uevent(&p2->__dev->kobj, KOBJ_CHANGE), 0);
			KTEST_CASE_EQ(t, a.what, uevents_of(u, "change", "ktreg0p2"), 1);
			delete_partition(disk, 2);
			KTEST_CASE_EQ(t, a.what, uevents_of(u, "remove", "ktreg0p2"), 1);
		}
	}

	/* A driver may name the disk's device node itself; its partitions keep their own names. */
	{
		struct {
			const char *what;
			struct device *dev;
			char *(*devnode)(struct gendisk *, umode_t *);
			const char *name;
			umode_t mode;
		} const nodes[] = {
			{"the disk's own name", disk_to_dev(disk), nullptr, "ktreg0", 0},
			{"the driver's name", disk_to_dev(disk), ktreg_devnode, "ktblk/ktreg0", 0640},
			{"a partition", whole->__dev, ktreg_devnode, "ktreg0p1", 0},
		};
		for (const auto &n : nodes) {
			const char *tmp;
			umode_t mode = 0;
			kuid_t uid = GLOBAL_ROOT_UID;
			kgid_t gid = GLOBAL_ROOT_GID;
			disk->devnode = n.devnode;
			const char *name = device_get_devnode(n.dev, &mode, &uid, &gid, &tmp);
			KTEST_CASE_EQ(t, n.what, name != nullptr, true);
			if (name)
				KTEST_CASE_EQ(t, n.what, strcmp(name, n.name), 0);
			KTEST_CASE_EQ(t, n.what, mode, n.mode);
			kfree(tmp);
		}
		disk->devnode = nullptr;
	}

	/* The list logged when no root is found: numbers in hexadecimal, the driver after the disk. */
	{
		char want[3][96], name[BDEVNAME_SIZE], devt[16];
		struct hd_struct *parts[] = {&disk->part0, whole, ext};
		for (int i = 0; i < 3; i++) {
			const dev_t dev = part_devt(parts[i]);
			if (i < 2)
				snprintf(devt, sizeof(devt), "%02x%02x", MAJOR(dev), MINOR(dev));
			else
				snprintf(devt, sizeof(devt), "103:%05x", MINOR(dev));
			snprintf(want[i], sizeof(want[i]), "%s%-9s %10llu %s %s%s\n", i ? "  " : "", devt,
				 (unsigned long long)(parts[i]->nr_sects >> 1), disk_name(disk, parts[i]->partno, name),
				 "", i ? "" : " (driver?)");
		}
		char *text = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
		char dict[8];
		KTEST_ASSERT(t, text);
		const u64 seq = ktest_log::seq_now();
		printk_all_partitions();
		ktest_log::since(seq, text, 8192, dict, sizeof(dict));
		const char *p0 = strstr(text, want[0]), *p1 = strstr(text, want[1]), *p6 = strstr(text, want[2]);
		KTEST_EXPECT(t, p0 && p1 && p6 && p0 < p1 && p1 < p6);
		if (!p0 || !p1 || !p6)
			printk("want:\n%s%s%sgot:\n%s", want[0], want[1], want[2], text);
		kfree(text);
	}

	/*
	 * A partition the iterator hands out stays, its number too, until the
	 * iterator moves on: deleted, the number leads to no disk, but it is
	 * not handed out again before the partition's last reference goes.
	 */
	{
		const dev_t ext_devt = part_devt(ext);
		struct disk_part_iter piter;

		disk_part_iter_init(&piter, disk, DISK_PITER_REVERSE);
		KTEST_EXPECT(t, disk_part_iter_next(&piter) == ext);
		delete_partition(disk, 6);
		rcu_barrier();
		partno = -1;
		KTEST_EXPECT(t, get_gendisk(ext_devt, &partno) == nullptr);
		struct hd_struct *other = add_partition(disk, 7, 16, 8, 0, nullptr);
		KTEST_ASSERT(t, !IS_ERR(other));
		KTEST_EXPECT(t, part_devt(other) != ext_devt);
		delete_partition(disk, 7);
		KTEST_EXPECT(t, disk_part_iter_next(&piter) == whole);
		rcu_barrier();
		KTEST_EXPECT(t, get_gendisk(ext_devt, &partno) == nullptr);
		disk_part_iter_exit(&piter);
		/* Free again: the next extended partition gets it. */
		rcu_barrier();
		other = add_partition(disk, 7, 16, 8, 0, nullptr);
		KTEST_ASSERT(t, !IS_ERR(other));
		KTEST_EXPECT_EQ(t, part_devt(other), ext_devt);
		delete_partition(disk, 7);
		rcu_barrier();
	}
	delete_partition(disk, 1);
	disk->flags &= ~GENHD_FL_EXT_DEVT;

	/* A region a driver maps itself answers through its probe, and is gone once unmapped. */
	blk_register_region(MKDEV(major, 16), 8, nullptr, reg_probe, nullptr, disk);
	partno = -1;
	KTEST_EXPECT(t, get_gendisk(MKDEV(major, 19), &partno) == disk);
	KTEST_EXPECT_EQ(t, partno, 3);
	KTEST_EXPECT(t, reg_probed == disk);
	put_disk(disk);
	blk_unregister_region(MKDEV(major, 16), 8);
	KTEST_EXPECT(t, get_gendisk(MKDEV(major, 19), &partno) == nullptr);
	KTEST_EXPECT_EQ(t, disk_refs(disk), base);

	/* An exclusive reader leaves polling alone; an exclusive writer stops it until it lets go. */
	struct {
		const char *what;
		fmode_t mode;
		bool blocks;
	} const opens[] = {
		{"exclusive reader", FMODE_READ | FMODE_EXCL, false},
		{"exclusive writer", FMODE_READ | FMODE_WRITE | FMODE_EXCL, true},
		{"shared writer", FMODE_READ | FMODE_WRITE, false},
	};
	for (const auto &o : opens) {
		struct block_device *bdev = bdget_disk(disk, 0);
		KTEST_ASSERT(t, bdev);
		KTEST_CASE_EQ(t, o.what, blkdev_get(bdev, o.mode, (o.mode & FMODE_EXCL) ? &reg_checks : nullptr), 0);
		KTEST_CASE_EQ(t, o.what, bdev->bd_write_holder, o.blocks);
		reinit_completion(&reg_checked);
		const int before = atomic_read(&reg_checks);
		disk_flush_events(disk, 0);
		if (o.blocks) {
			/* Nothing may run while blocked; a stalled host only makes a check later, never sooner. */
			msleep(200);
			KTEST_CASE_EQ(t, o.what, atomic_read(&reg_checks), before);
		} else {
			KTEST_CASE_EQ(t, o.what, wait_for_completion_timeout(&reg_checked, 10 * HZ) > 0, true);
		}
		blkdev_put(bdev, o.mode);
		KTEST_CASE_EQ(t, o.what, bdev->bd_write_holder, false);
		reinit_completion(&reg_checked);
		disk_flush_events(disk, 0);
		KTEST_CASE_EQ(t, o.what, wait_for_completion_timeout(&reg_checked, 10 * HZ) > 0, true);
	}
	KTEST_EXPECT_EQ(t, disk_refs(disk), base);

	/* The driver sees every open and close of the whole disk, and may refuse a later open. */
	reg_opens = reg_releases = 0;
	struct block_device *first = bdget_disk(disk, 0), *second = bdget_disk(disk, 0);
	KTEST_ASSERT(t, first && second);
	KTEST_EXPECT_EQ(t, blkdev_get(first, FMODE_READ, nullptr), 0);
	KTEST_EXPECT_EQ(t, blkdev_get(second, FMODE_READ, nullptr), 0);
	KTEST_EXPECT_EQ(t, reg_opens, 2);
	reg_read_only = true;
	struct block_device *writer = bdget_disk(disk, 0);
	KTEST_ASSERT(t, writer);
	KTEST_EXPECT_EQ(t, blkdev_get(writer, FMODE_READ | FMODE_WRITE, nullptr), -EROFS);
	reg_read_only = false;
	KTEST_EXPECT_EQ(t, first->bd_openers, 2);
	KTEST_EXPECT_EQ(t, disk_refs(disk), base + 1);	/* only the first opener holds the disk */
	blkdev_put(second, FMODE_READ);
	KTEST_EXPECT_EQ(t, reg_releases, 1);
	blkdev_put(first, FMODE_READ);
	KTEST_EXPECT_EQ(t, reg_releases, 2);
	KTEST_EXPECT_EQ(t, disk_refs(disk), base);

	/* A reference taken before removal keeps the record past the driver's put_disk. */
	KTEST_EXPECT(t, get_disk(disk) == &disk_to_dev(disk)->kobj);
	module_put(disk->fops->owner);
	del_gendisk(disk);
	KTEST_EXPECT(t, get_gendisk(MKDEV(major, 0), &partno) == nullptr);
	put_disk(disk);
	/* The test's reference, and the one its backing device holds until the queue is cleaned up. */
	KTEST_EXPECT_EQ(t, disk_refs(disk), 2u);
	KTEST_EXPECT(t, !strcmp(disk->disk_name, "ktreg0"));
	put_disk(disk);
	unregister_blkdev((unsigned int)major, "ktreg");
	fq.exit();
	kfree(fq.dev.data);
}

void buffer_heads(struct ktest *t)
{
	struct fake_queue fq;
	char pattern[1024];

	KTEST_ASSERT(t, fq.init(8));
	fq.dev.data = (char *)kzalloc(DISK_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, fq.dev.data);
	int major = register_blkdev(0, "ktblk");
	KTEST_ASSERT(t, major > 0);
	struct gendisk *disk = alloc_disk(1);
	KTEST_ASSERT(t, disk);
	disk->major = major;
	disk->first_minor = 0;
	disk->fops = &fake_fops;
	disk->queue = fq.q;
	strscpy(disk->disk_name, "ktblk0", DISK_NAME_LEN);
	set_capacity(disk, DISK_BYTES >> 9);
	add_disk(disk);
	struct block_device *bdev = bdget_disk(disk, 0);
	KTEST_ASSERT(t, bdev);
	KTEST_ASSERT(t, blkdev_get(bdev, FMODE_READ | FMODE_WRITE, nullptr) == 0);

	for (unsigned int i = 0; i < sizeof(pattern); i++)
		pattern[i] = (char)(i * 13 + 1);
	memcpy(fq.dev.data + 3 * 1024, pattern, sizeof(pattern));

	struct buffer_head *bh = __bread_gfp(bdev, 3, 1024, GFP_KERNEL);
	KTEST_ASSERT(t, bh);
	KTEST_EXPECT(t, !memcmp(bh->b_data, pattern, sizeof(pattern)));
	KTEST_EXPECT_EQ(t, bh->b_blocknr, 3ull);
	KTEST_EXPECT(t, buffer_mapped(bh) && buffer_uptodate(bh) && !buffer_dirty(bh));
	/* Four 1 KiB buffers in a ring over the page, in offset order. */
	struct page *page = bh->b_page;
	KTEST_EXPECT(t, page_has_buffers(page));
	struct buffer_head *head = page_buffers(page), *b = head;
	int n = 0;
	do {
		KTEST_EXPECT_EQ(t, b->b_blocknr, (u64)n);
		KTEST_EXPECT(t, b->b_data == (char *)page_address(page) + n * 1024);
		n++;
		b = b->b_this_page;
	} while (b != head && n < 8);
	KTEST_EXPECT_EQ(t, n, 4);

	/* Looked up again: the same buffer; its neighbour exists but was never read. */
	struct buffer_head *again = __find_get_block(bdev, 3, 1024);
	KTEST_EXPECT(t, again == bh);
	brelse(again);
	struct buffer_head *other = __find_get_block(bdev, 2, 1024);
	KTEST_ASSERT(t, other);
	KTEST_EXPECT(t, !buffer_uptodate(other));
	brelse(other);

	/* A changed block reaches the disk alone, and the buffer is clean again. */
	memset(bh->b_data, 0x5a, 1024);
	mark_buffer_dirty(bh);
	KTEST_EXPECT(t, buffer_dirty(bh) && PageDirty(page));
	KTEST_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
	KTEST_EXPECT(t, !buffer_dirty(bh));
	KTEST_EXPECT_EQ(t, (unsigned char)fq.dev.data[3 * 1024], 0x5au);
	KTEST_EXPECT_EQ(t, (unsigned char)fq.dev.data[4 * 1024 - 1], 0x5au);
	KTEST_EXPECT_EQ(t, (unsigned char)fq.dev.data[2 * 1024], 0u);
	KTEST_EXPECT_EQ(t, (unsigned char)fq.dev.data[4 * 1024], 0u);

	/* A held buffer keeps the page's buffers; released, they go. */
	lock_page(page);
	ClearPageDirty(page);
	KTEST_EXPECT_EQ(t, try_to_free_buffers(page), 0);
	brelse(bh);
	/* The processors' lookup caches hold references of their own until emptied. */
	invalidate_bh_lrus();
	KTEST_EXPECT_EQ(t, try_to_free_buffers(page), 1);
	KTEST_EXPECT(t, !page_has_buffers(page));
	unlock_page(page);

	/* Blocks past the end, and blocks the disk fails, give no buffer. */
	KTEST_EXPECT(t, __getblk_gfp(bdev, DISK_BYTES / 1024, 1024, GFP_KERNEL) == nullptr);
	fq.dev.fail_from = 40 * 2;
	KTEST_EXPECT(t, __bread_gfp(bdev, 50, 1024, GFP_KERNEL) == nullptr);
	fq.dev.fail_from = 0;

	/* A file system on the disk, and the disk's own file, write back through its queue. */
	auto *sb = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_KERNEL));
	KTEST_ASSERT(t, sb);
	sb->s_bdi = &noop_backing_dev_info;
	KTEST_EXPECT_EQ(t, set_bdev_super(sb, bdev), 0);
	KTEST_EXPECT(t, sb->s_bdev == bdev && sb->s_dev == bdev->bd_dev);
	KTEST_EXPECT(t, sb->s_bdi == fq.q->backing_dev_info);
	kfree(sb);
	KTEST_EXPECT(t, inode_to_bdi(bdev->bd_inode) == fq.q->backing_dev_info);

	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	del_gendisk(disk);
	put_disk(disk);
	unregister_blkdev((unsigned int)major, "ktblk");
	fq.exit();
	kfree(fq.dev.data);
}

/*
 * Rescanning a disk whose table was just written through the disk's own
 * page cache: the new table is written back to the disk before the cache
 * is dropped, and its partition is created.
 */
void rescan_writes_back(struct ktest *t)
{
	struct fake_queue fq;

	KTEST_ASSERT(t, fq.init(8));
	fq.dev.data = (char *)kzalloc(DISK_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, fq.dev.data);
	int major = register_blkdev(0, "ktrs");
	KTEST_ASSERT(t, major > 0);
	struct gendisk *disk = alloc_disk(16);
	KTEST_ASSERT(t, disk);
	disk->major = major;
	disk->first_minor = 0;
	disk->fops = &fake_fops;
	disk->queue = fq.q;
	strscpy(disk->disk_name, "ktrs0", DISK_NAME_LEN);
	set_capacity(disk, DISK_BYTES >> 9);
	add_disk(disk);
	struct block_device *bdev = bdget_disk(disk, 0);
	KTEST_ASSERT(t, bdev);
	KTEST_ASSERT(t, blkdev_get(bdev, FMODE_READ | FMODE_WRITE, nullptr) == 0);
	KTEST_EXPECT(t, disk_get_part(disk, 1) == nullptr);

	/* One DOS entry: sectors 16 to 79, left dirty in the cache. */
	struct buffer_head *bh = __bread_gfp(bdev, 0, 1024, GFP_KERNEL);
	KTEST_ASSERT(t, bh);
	unsigned char *mbr = (unsigned char *)bh->b_data;
	const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 16, 0, 0, 0, 64, 0, 0, 0};
	memcpy(mbr + 0x1be, entry, sizeof(entry));
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	mark_buffer_dirty(bh);
	brelse(bh);
	KTEST_EXPECT_EQ(t, (unsigned char)fq.dev.data[510], 0u);

	int res;
	{
		MutexGuard guard(bdev->bd_mutex);
		res = rescan_partitions(disk, bdev);
	}
	KTEST_EXPECT_EQ(t, res, 0);
	KTEST_EXPECT_EQ(t, (unsigned char)fq.dev.data[510], 0x55u);
	KTEST_EXPECT_EQ(t, (unsigned char)fq.dev.data[0x1be + 4], 0x83u);
	struct hd_struct *part = disk_get_part(disk, 1);
	KTEST_EXPECT(t, part != nullptr);
	if (part) {
		KTEST_EXPECT_EQ(t, (u64)part->start_sect, 16ull);
		KTEST_EXPECT_EQ(t, (u64)part->nr_sects, 64ull);
	}

	blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
	del_gendisk(disk);
	put_disk(disk);
	unregister_blkdev((unsigned int)major, "ktrs");
	fq.exit();
	kfree(fq.dev.data);
}

struct disk_removal {
	struct gendisk *disk;
	struct completion done;
};

int disk_removal_fn(void *data)
{
	auto *d = static_cast<struct disk_removal *>(data);

	del_gendisk(d->disk);
	complete(&d->done);
	return 0;
}

/*
 * A rescan of a disk being removed, through a whole-disk device kept open
 * (the re-read a partitioning tool asks for as the disk goes away): it
 * comes after the removal dropped the partitions and before the removal
 * ends, and must create none. One created then would stay registered under
 * the removed disk, holding it for good.
 */
void rescan_during_removal(struct ktest *t)
{
	struct fake_queue fq;

	KTEST_ASSERT(t, fq.init(8));
	fq.dev.data = (char *)kzalloc(DISK_BYTES, GFP_KERNEL);
	KTEST_ASSERT(t, fq.dev.data);
	/* One DOS entry: sectors 16 to 79. */
	const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 16, 0, 0, 0, 64, 0, 0, 0};
	memcpy(fq.dev.data + 0x1be, entry, sizeof(entry));
	fq.dev.data[510] = 0x55;
	fq.dev.data[511] = (char)0xaa;
	int major = register_blkdev(0, "ktrsrm");
	KTEST_ASSERT(t, major > 0);
	struct gendisk *disk = alloc_disk(16);
	KTEST_ASSERT(t, disk);
	disk->major = major;
	disk->first_minor = 0;
	disk->fops = &fake_fops;
	disk->queue = fq.q;
	strscpy(disk->disk_name, "ktrsrm0", DISK_NAME_LEN);
	set_capacity(disk, DISK_BYTES >> 9);
	add_disk(disk);
	KTEST_ASSERT(t, disk_get_part(disk, 1) != nullptr);
	struct block_device *bdev = bdget_disk(disk, 0);
	KTEST_ASSERT(t, bdev);
	KTEST_ASSERT(t, blkdev_get(bdev, FMODE_READ, nullptr) == 0);

	/* The removal stops at the queue's mq files, after the partitions went. */
	struct disk_removal d = {disk, {}};
	init_completion(&d.done);
	blk_mq_disable_hotplug();
	struct task_struct *th = kthread_run(disk_removal_fn, &d, "ktest-diskdel");
	const bool started = !IS_ERR(th);
	const bool dropped =
		started && ktest_threads::yield_until([disk] { return disk_get_part(disk, 1) == nullptr; }, 10 * NSEC_PER_SEC);
	int res = 0;
	if (dropped) {
		MutexGuard guard(bdev->bd_mutex);
		res = rescan_partitions(disk, bdev);
	}
	const bool recreated = disk_get_part(disk, 1) != nullptr;
	blk_mq_enable_hotplug();
	KTEST_ASSERT(t, started);
	KTEST_ASSERT(t, wait_for_completion_timeout(&d.done, 60 * HZ));
	KTEST_EXPECT(t, dropped);
	KTEST_EXPECT_EQ(t, res, -ENXIO);
	KTEST_EXPECT(t, !recreated);
	struct hd_struct *left = disk_get_part(disk, 1);
	KTEST_EXPECT(t, left == nullptr);
	if (left) {
		MutexGuard guard(bdev->bd_mutex);
		delete_partition(disk, 1);
	}
	blkdev_put(bdev, FMODE_READ);
	put_disk(disk);
	unregister_blkdev((unsigned int)major, "ktrsrm");
	fq.exit();
	kfree(fq.dev.data);
}

/*
 * Direct I/O through a file's block map on a registered fake disk: 4 KiB
 * file-system blocks over 512-byte device blocks. File block i lives in
 * disk block dio_map[i], or is a hole; a write that may allocate gets disk
 * block DIO_ALLOC_BASE + i, marked new.
 */
constexpr unsigned int DIO_DISK_BYTES = 256 * 1024;
constexpr unsigned int DIO_FILE_BLOCKS = 8;
constexpr long DIO_HOLE = -1;
constexpr long DIO_ALLOC_BASE = 20;
constexpr long dio_initial_map[DIO_FILE_BLOCKS] = {5, 6, 2, DIO_HOLE, 9, DIO_HOLE, DIO_HOLE, DIO_HOLE};

long dio_map[DIO_FILE_BLOCKS];
bool dio_new[DIO_FILE_BLOCKS];
struct block_device *dio_bdev;
int dio_create_asked;	/* mapper calls that asked to allocate */

int dio_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create)
{
	u64 want = bh->b_size >> 12, n = 1;

	if (iblock >= DIO_FILE_BLOCKS)
		return -EIO;
	dio_create_asked += create;
	bh->b_bdev = dio_bdev;
	if (dio_map[iblock] == DIO_HOLE && create) {
		/* The run of holes asked for, allocated in one piece. */
		while (n < want && iblock + n < DIO_FILE_BLOCKS && dio_map[iblock + n] == DIO_HOLE)
			n++;
		for (u64 i = iblock; i < iblock + n; i++) {
			dio_map[i] = DIO_ALLOC_BASE + (long)i;
			dio_new[i] = true;
		}
		bh->b_blocknr = (u64)dio_map[iblock];
		bh->b_size = (size_t)(n << 12);
		set_buffer_mapped(bh);
		set_buffer_new(bh);
		return 0;
	}
	if (dio_map[iblock] == DIO_HOLE) {
		while (n < want && iblock + n < DIO_FILE_BLOCKS && dio_map[iblock + n] == DIO_HOLE)
			n++;
	} else {
		while (n < want && iblock + n < DIO_FILE_BLOCKS && dio_map[iblock + n] == dio_map[iblock] + (long)n)
			n++;
		bh->b_blocknr = (u64)dio_map[iblock];
		set_buffer_mapped(bh);
	}
	bh->b_size = (size_t)(n << 12);
	return 0;
}

unsigned char dio_disk_byte(size_t off) { return (unsigned char)(off * 131 + (off >> 9) + 7); }
unsigned char dio_mem_byte(size_t off) { return (unsigned char)(off * 29 + 0x41); }

struct dio_fixture {
	struct fake_queue fq;
	int major;
	struct gendisk *disk;
	struct super_block *sb;
	struct inode *inode;
	struct file *file;
	struct page *mem;	/* eight pages of memory for the transfers */
	struct bio_vec vecs[8];
	char *expect;		/* the disk as it should be after a write */

	bool init(const struct blk_mq_ops *ops = &fake_ops)
	{
		if (!fq.init(8, 0, ops))
			return false;
		fq.dev.data = (char *)kzalloc(DIO_DISK_BYTES, GFP_KERNEL);
		major = register_blkdev(0, "ktdio");
		disk = alloc_disk(1);
		sb = static_cast<struct super_block *>(kzalloc(sizeof(*sb), GFP_KERNEL));
		inode = static_cast<struct inode *>(kzalloc(sizeof(*inode), GFP_KERNEL));
		file = static_cast<struct file *>(kzalloc(sizeof(*file), GFP_KERNEL));
		/* One compound allocation: the bios take references on each page. */
		mem = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
		expect = (char *)kzalloc(DIO_DISK_BYTES, GFP_KERNEL);
		if (!fq.dev.data || major <= 0 || !disk || !sb || !inode || !file || !mem || !expect)
			return false;
		disk->major = major;
		disk->first_minor = 0;
		disk->fops = &fake_fops;
		disk->queue = fq.q;
		strscpy(disk->disk_name, "ktdio0", DISK_NAME_LEN);
		set_capacity(disk, DIO_DISK_BYTES >> 9);
		add_disk(disk);
		dio_bdev = bdget_disk(disk, 0);
		if (!dio_bdev || blkdev_get(dio_bdev, FMODE_READ | FMODE_WRITE, nullptr))
			return false;
		inode->i_sb = sb;
		inode->i_blkbits = 12;
		inode->i_mapping = &inode->i_data;
		inode->i_data.host = inode;
		file->f_mapping = &inode->i_data;
		for (int i = 0; i < 8; i++)
			vecs[i] = {mem + i, PAGE_SIZE, 0};
		return true;
	}
	void exit()
	{
		blkdev_put(dio_bdev, FMODE_READ | FMODE_WRITE);
		del_gendisk(disk);
		put_disk(disk);
		unregister_blkdev((unsigned int)major, "ktdio");
		fq.exit();
		__free_pages(mem, 3);
		kfree(fq.dev.data);
		kfree(expect);
		kfree(file);
		kfree(inode);
		kfree(sb);
	}
	/* A fresh disk, map and memory for the next case. */
	void reset(loff_t i_size)
	{
		for (size_t i = 0; i < DIO_DISK_BYTES; i++)
			fq.dev.data[i] = (char)dio_disk_byte(i);
		memcpy(expect, fq.dev.data, DIO_DISK_BYTES);
		memcpy(dio_map, dio_initial_map, sizeof(dio_map));
		memset(dio_new, 0, sizeof(dio_new));
		dio_create_asked = 0;
		fq.dev.fail_from = 0;
		inode->i_size = i_size;
		char *m = (char *)page_address(mem);
		for (size_t i = 0; i < 8 * PAGE_SIZE; i++)
			m[i] = (char)dio_mem_byte(i);
	}
	/* An iterator over len bytes of the memory from byte off. */
	void iter(struct iov_iter *it, int dir, size_t off, size_t len)
	{
		iov_iter_bvec(it, ITER_BVEC | dir, vecs, 8, off + len);
		iov_iter_advance(it, off);
	}
	ssize_t io(int dir, loff_t pos, size_t mem_off, size_t len, int flags,
		   void (*complete)(struct kiocb *, long, long) = nullptr, struct kiocb *kiocb = nullptr)
	{
		struct kiocb local;
		struct kiocb *k = kiocb ? kiocb : &local;
		struct iov_iter it;

		*k = (struct kiocb){file, pos, complete, nullptr, IOCB_DIRECT};
		iter(&it, dir, mem_off, len);
		return __blockdev_direct_IO(k, inode, dio_bdev, &it, dio_get_block, nullptr, nullptr, flags);
	}
};

struct dio_case {
	const char *what;
	int dir;
	loff_t pos;
	size_t mem_off;
	size_t len;
	loff_t i_size;
	int flags;
	bool fail;	/* the disk fails every request */
	long want;	/* bytes moved, or the error */
	bool creates;	/* the mapper was asked to allocate */
};

/* The file's byte at off as the map says a read must see it (a hole reads as zeroes). */
unsigned char dio_file_byte(const char *disk, loff_t off)
{
	long b = dio_map[off >> 12];

	return b == DIO_HOLE ? 0 : (unsigned char)disk[b * 4096 + (off & 4095)];
}

void direct_io(struct ktest *t)
{
	static const struct dio_case cases[] = {
		{"read of whole blocks scattered on disk", READ, 0, 0, 12288, 32768, 0, false, 12288, false},
		{"read aligned to device blocks only", READ, 1536, 0, 5120, 32768, 0, false, 5120, false},
		{"memory aligned to device blocks only", READ, 4096, 512, 4096, 32768, 0, false, 4096, false},
		{"offset aligned to neither block", READ, 100, 0, 4096, 32768, 0, false, -EINVAL, false},
		{"memory aligned to neither block", READ, 0, 100, 4096, 32768, 0, false, -EINVAL, false},
		{"length not a device block", READ, 0, 0, 700, 32768, 0, false, -EINVAL, false},
		{"read over a hole gives zeroes", READ, 8192, 0, 12288, 32768, 0, false, 12288, false},
		{"read at the end of file", READ, 16384, 0, 4096, 16384, 0, false, 0, false},
		{"read running past the end of file", READ, 0, 0, 16384, 10000, 0, false, 10000, false},
		{"read of nothing", READ, 0, 0, 0, 32768, 0, false, 0, false},
		{"read the disk fails", READ, 0, 0, 8192, 32768, 0, true, -EIO, false},
		{"write of mapped blocks", WRITE, 0, 0, 8192, 32768, 0, false, 8192, true},
		{"write across a kept hole stops at it", WRITE, 8192, 0, 8192, 32768, DIO_SKIP_HOLES, false, 4096, false},
		{"write starting on a kept hole", WRITE, 12288, 0, 4096, 32768, DIO_SKIP_HOLES, false, 0, false},
		{"write into a hole allocates", WRITE, 12288, 0, 4096, 32768, 0, false, 4096, true},
		{"write of part of a new block", WRITE, 13312, 0, 1024, 32768, 0, false, 1024, true},
		{"write of a new block's tail from mid-page memory", WRITE, 24064, 1536, 512, 32768, 0, false, 512, true},
		{"write misaligned", WRITE, 12388, 0, 4096, 32768, 0, false, -EINVAL, false},
		{"write the disk fails", WRITE, 0, 0, 4096, 32768, 0, true, -EIO, true},
	};
	struct dio_fixture fx;

	KTEST_ASSERT(t, fx.init());
	for (const auto &c : cases) {
		fx.reset(c.i_size);
		if (c.fail)
			fx.fq.dev.fail_from = 1;
		ssize_t got = fx.io(c.dir, c.pos, c.mem_off, c.len, c.flags);
		KTEST_CASE_EQ(t, c.what, got, c.want);
		KTEST_CASE_EQ(t, c.what, dio_create_asked > 0, c.creates);
		KTEST_CASE_EQ(t, c.what, atomic_read(&fx.inode->i_dio_count), 0);
		const char *m = (const char *)page_address(fx.mem) + c.mem_off;
		if (c.dir == READ) {
			/* The bytes read are the file's; the memory past the request is untouched. */
			long bad = -1;
			for (ssize_t i = 0; i < got && bad < 0; i++)
				if ((unsigned char)m[i] != dio_file_byte(fx.fq.dev.data, c.pos + i))
					bad = i;
			KTEST_CASE_EQ(t, c.what, bad, -1);
			KTEST_CASE_EQ(t, c.what, (unsigned char)m[c.len], dio_mem_byte(c.mem_off + c.len));
			continue;
		}
		/* The disk holds the written bytes where the map puts them, zeroes around them in new blocks, and nothing else changed. */
		if (c.fail)
			continue;
		for (unsigned int b = 0; b < DIO_FILE_BLOCKS; b++)
			if (dio_new[b])
				memset(fx.expect + dio_map[b] * 4096, 0, 4096);
		for (ssize_t i = 0; i < got; i++) {
			loff_t off = c.pos + i;
			fx.expect[dio_map[off >> 12] * 4096 + (off & 4095)] = m[i];
		}
		long bad = -1;
		for (size_t i = 0; i < DIO_DISK_BYTES && bad < 0; i++)
			if (fx.expect[i] != fx.fq.dev.data[i])
				bad = (long)i;
		KTEST_CASE_EQ(t, c.what, bad, -1);
	}
	fx.exit();
}

/*
 * Direct transfers from user memory whose second of three pages is not
 * mapped: the pages before it go, the blocks the request had mapped beyond
 * it keep their data, and the call reports the bytes done. Blocks the write
 * allocated still get zeroes, not stale disk contents, and the fault is
 * reported.
 */
void direct_io_memory_fault(struct ktest *t)
{
	struct Case {
		const char *what;
		int dir;
		loff_t pos;
		long want;
	} cases[] = {
		{"read over mapped blocks", READ, 0, 4096},
		{"write over mapped blocks", WRITE, 0, 4096},
		{"write into holes", WRITE, 5 * 4096, -EFAULT},
	};
	struct dio_fixture fx;
	ktest_mm::BorrowedSpace s;

	KTEST_ASSERT(t, s.ok());
	KTEST_ASSERT(t, fx.init());
	unsigned long a = s.map(3, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, a != 0);
	KTEST_ASSERT(t, vm_munmap(a + PAGE_SIZE, PAGE_SIZE) == 0);
	static char mem[PAGE_SIZE];
	for (const auto &c : cases) {
		fx.reset(32768);
		for (size_t i = 0; i < PAGE_SIZE; i++)
			mem[i] = (char)dio_mem_byte(i);
		KTEST_ASSERT(t, copy_to_user((void __user *)a, mem, PAGE_SIZE) == 0);
		KTEST_ASSERT(t, copy_to_user((void __user *)(a + 2 * PAGE_SIZE), mem, PAGE_SIZE) == 0);
		struct iovec iov = {(void __user *)a, 3 * PAGE_SIZE};
		struct iov_iter it;
		struct kiocb k = {fx.file, c.pos, nullptr, nullptr, IOCB_DIRECT};
		iov_iter_init(&it, c.dir, &iov, 1, 3 * PAGE_SIZE);
		ssize_t got = __blockdev_direct_IO(&k, fx.inode, dio_bdev, &it, dio_get_block, nullptr, nullptr, 0);
		KTEST_CASE_EQ(t, c.what, got, c.want);
		KTEST_CASE_EQ(t, c.what, atomic_read(&fx.inode->i_dio_count), 0);
		if (c.dir == READ) {
			KTEST_ASSERT(t, copy_from_user(mem, (const void __user *)a, PAGE_SIZE) == 0);
			long bad = -1;
			for (size_t i = 0; i < PAGE_SIZE && bad < 0; i++)
				if ((unsigned char)mem[i] != dio_file_byte(fx.fq.dev.data, c.pos + (loff_t)i))
					bad = (long)i;
			KTEST_CASE_EQ(t, c.what, bad, -1);
			continue;
		}
		/* The first page's bytes in the first block; zeroes in the blocks allocated after it. */
		const long first = dio_map[c.pos >> 12];
		for (size_t i = 0; i < PAGE_SIZE; i++)
			fx.expect[first * 4096 + (long)i] = mem[i];
		for (unsigned int b = (unsigned int)(c.pos >> 12) + 1; b < DIO_FILE_BLOCKS && b < (c.pos >> 12) + 3; b++)
			if (dio_new[b])
				memset(fx.expect + dio_map[b] * 4096, 0, 4096);
		long bad = -1;
		for (size_t i = 0; i < DIO_DISK_BYTES && bad < 0; i++)
			if (fx.expect[i] != fx.fq.dev.data[i])
				bad = (long)i;
		KTEST_CASE_EQ(t, c.what, bad, -1);
	}
	fx.exit();
}

/* Freezes of a device nest; only as many thaws as freezes succeed. */
void freeze_nesting(struct ktest *t)
{
	enum Op { FREEZE, THAW };
	struct Step {
		Op op;
		int want;	/* thaw's result (a freeze without a file system gives none) */
		int count;	/* nested freezes afterwards */
	} steps[] = {
		{THAW, -EINVAL, 0}, {FREEZE, 0, 1}, {FREEZE, 0, 2}, {THAW, 0, 1},
		{THAW, 0, 0}, {THAW, -EINVAL, 0},
	};
	struct dio_fixture fx;

	KTEST_ASSERT(t, fx.init());
	for (const auto &s : steps) {
		if (s.op == FREEZE)
			KTEST_EXPECT(t, freeze_bdev(dio_bdev) == nullptr);
		else
			KTEST_EXPECT_EQ(t, thaw_bdev(dio_bdev, nullptr), s.want);
		KTEST_EXPECT_EQ(t, dio_bdev->bd_fsfreeze_count, s.count);
	}
	fx.exit();
}

/* Asynchronous requests: the result arrives once, either returned or through the completion. */
int dio_completions;
long dio_completed_with;

void dio_async_done(struct kiocb *iocb, long ret, long ret2)
{
	dio_completed_with = ret;
	__atomic_add_fetch(&dio_completions, 1, __ATOMIC_RELEASE);
}

void direct_io_async(struct ktest *t)
{
	struct Case {
		const char *what;
		int dir;
		loff_t pos;
		size_t len;
		loff_t i_size;
		sector_t fail_from;	/* the disk fails requests reaching this sector (0: none) */
		long want;
		bool may_queue;	/* false: the request must finish before the call returns */
	} cases[] = {
		{"read", READ, 0, 16384, 32768, 0, 16384, true},
		{"read past the end of file", READ, 0, 16384, 6144, 0, 6144, true},
		{"write inside the file", WRITE, 0, 8192, 32768, 0, 8192, true},
		{"write extending the file", WRITE, 8192, 8192, 12288, 0, 8192, false},
		{"write the disk fails", WRITE, 0, 4096, 32768, 1, -EIO, true},
		/* Blocks 5 and 6 in one bio, block 2 in another: the first fails, the second does not. */
		{"read one of whose bios fails", READ, 0, 12288, 32768, 24, -EIO, true},
	};
	struct dio_fixture fx;
	struct kiocb kiocb;

	KTEST_ASSERT(t, fx.init());
	for (const auto &c : cases) {
		fx.reset(c.i_size);
		fx.fq.dev.fail_from = c.fail_from;
		dio_completions = 0;
		dio_completed_with = 0;
		ssize_t got = fx.io(c.dir, c.pos, 0, c.len, 0, dio_async_done, &kiocb);
		if (got == -EIOCBQUEUED) {
			KTEST_CASE_EQ(t, c.what, c.may_queue, true);
			KTEST_EXPECT(t, ktest_threads::yield_until([] { return __atomic_load_n(&dio_completions, __ATOMIC_ACQUIRE) > 0; }));
			KTEST_CASE_EQ(t, c.what, dio_completed_with, c.want);
			/* The completion moved the request's position by what it moved. */
			if (c.want > 0)
				KTEST_CASE_EQ(t, c.what, kiocb.ki_pos, c.pos + c.want);
			/* Settled: no second completion comes. */
			schedule();
			KTEST_CASE_EQ(t, c.what, dio_completions, 1);
		} else {
			KTEST_CASE_EQ(t, c.what, got, c.want);
			KTEST_CASE_EQ(t, c.what, dio_completions, 0);
		}
		KTEST_CASE_EQ(t, c.what, atomic_read(&fx.inode->i_dio_count), 0);
	}
	fx.exit();
}

/* The file's data sync as the deferred completion of a direct write calls it. */
struct {
	int calls;
	loff_t start, end;
	int datasync;
	bool could_sleep;
} dio_fsynced;

int dio_counting_fsync(struct file *, loff_t start, loff_t end, int datasync)
{
	dio_fsynced.start = start;
	dio_fsynced.end = end;
	dio_fsynced.datasync = datasync;
	dio_fsynced.could_sleep = preemptible() && !in_interrupt();
	__atomic_add_fetch(&dio_fsynced.calls, 1, __ATOMIC_RELEASE);
	return 0;
}

constinit const struct file_operations dio_dsync_fops = {.fsync = dio_counting_fsync};

/* A device that holds its requests, once asked to, until the case lets them go. */
bool dio_hold;
struct request *dio_held[8];
int dio_nheld;

int holding_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	if (!READ_ONCE(dio_hold) || dio_nheld == 8)
		return fake_queue_rq(hctx, bd);
	blk_mq_start_request(bd->rq);
	dio_held[dio_nheld++] = bd->rq;
	return BLK_MQ_RQ_QUEUE_OK;
}

constinit const struct blk_mq_ops holding_ops = {
	.queue_rq = holding_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = fake_complete,
};

/*
 * An asynchronous write to a file opened for data sync, its bios ending
 * after the call returned: the completion is carried to the super block's
 * "dio" work queue, where the written range is synced before the caller
 * hears of the request, once.
 */
void direct_io_async_dsync(struct ktest *t)
{
	struct dio_fixture fx;
	struct kiocb kiocb;
	struct iov_iter it;

	KTEST_ASSERT(t, fx.init(&holding_ops));
	fx.file->f_op = &dio_dsync_fops;
	fx.file->f_flags = O_DSYNC;
	fx.reset(32768);
	dio_completions = 0;
	dio_completed_with = 0;
	dio_fsynced = {};
	dio_nheld = 0;
	WRITE_ONCE(dio_hold, true);
	kiocb = (struct kiocb){fx.file, 4096, dio_async_done, nullptr, IOCB_DIRECT | IOCB_DSYNC};
	fx.iter(&it, WRITE, 0, 8192);
	ssize_t got = __blockdev_direct_IO(&kiocb, fx.inode, dio_bdev, &it, dio_get_block, nullptr, nullptr, 0);
	WRITE_ONCE(dio_hold, false);
	KTEST_EXPECT_EQ(t, got, (ssize_t)-EIOCBQUEUED);
	KTEST_EXPECT(t, fx.sb->s_dio_done_wq != nullptr);
	KTEST_EXPECT(t, dio_nheld > 0);
	KTEST_EXPECT_EQ(t, dio_completions, 0);
	for (int i = 0; i < dio_nheld; i++)
		blk_mq_complete_request(dio_held[i], fake_transfer(&fx.fq.dev, dio_held[i]));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return __atomic_load_n(&dio_completions, __ATOMIC_ACQUIRE) > 0; }));
	KTEST_EXPECT_EQ(t, dio_completed_with, 8192L);
	KTEST_EXPECT_EQ(t, dio_fsynced.calls, 1);
	KTEST_EXPECT(t, dio_fsynced.start == 4096 && dio_fsynced.end == 4096 + 8191 && dio_fsynced.datasync == 1);
	KTEST_EXPECT(t, dio_fsynced.could_sleep);
	KTEST_EXPECT_EQ(t, kiocb.ki_pos, 4096 + 8192);
	if (fx.sb->s_dio_done_wq) {
		flush_workqueue(fx.sb->s_dio_done_wq);
		destroy_workqueue(fx.sb->s_dio_done_wq);
	}
	KTEST_EXPECT_EQ(t, dio_completions, 1);
	KTEST_EXPECT_EQ(t, atomic_read(&fx.inode->i_dio_count), 0);
	fx.exit();
}

/*
 * An asynchronous direct write to the device while a buffered read of the
 * same range fills the cache from the disk before the write reaches it: the
 * write's completion drops the stale page, so later reads see the new data.
 */
void direct_io_async_write_drops_raced_cache(struct ktest *t)
{
	struct dio_fixture fx;
	struct kiocb kiocb;
	struct iov_iter it;
	static struct file devfile;

	KTEST_ASSERT(t, fx.init(&holding_ops));
	fx.reset(32768);
	struct inode *bd_inode = dio_bdev->bd_inode;
	struct address_space *mapping = bd_inode->i_mapping;
	devfile = {};
	devfile.f_mapping = mapping;
	dio_completions = 0;
	dio_completed_with = 0;
	dio_nheld = 0;
	WRITE_ONCE(dio_hold, true);
	kiocb = (struct kiocb){&devfile, 4096, dio_async_done, nullptr, IOCB_DIRECT};
	fx.iter(&it, WRITE, 0, 8192);
	ssize_t got = __blockdev_direct_IO(&kiocb, bd_inode, dio_bdev, &it, blkdev_get_block, nullptr, nullptr,
					   DIO_SKIP_DIO_COUNT);
	WRITE_ONCE(dio_hold, false);
	KTEST_EXPECT_EQ(t, got, (ssize_t)-EIOCBQUEUED);
	KTEST_EXPECT(t, dio_nheld > 0);
	/* The racing buffered read: the disk still holds the old bytes. */
	struct page *page = read_mapping_page(mapping, 1, nullptr);
	KTEST_ASSERT(t, !IS_ERR(page));
	KTEST_EXPECT_EQ(t, ((unsigned char *)page_address(page))[0], dio_disk_byte(4096));
	put_page(page);
	for (int i = 0; i < dio_nheld; i++)
		blk_mq_complete_request(dio_held[i], fake_transfer(&fx.fq.dev, dio_held[i]));
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return __atomic_load_n(&dio_completions, __ATOMIC_ACQUIRE) > 0; }));
	KTEST_EXPECT_EQ(t, dio_completed_with, 8192L);
	KTEST_EXPECT_EQ(t, (unsigned char)fx.fq.dev.data[4096], dio_mem_byte(0));
	/* A read now sees what was written, from the cache or the disk. */
	page = read_mapping_page(mapping, 1, nullptr);
	KTEST_ASSERT(t, !IS_ERR(page));
	KTEST_EXPECT_EQ(t, ((unsigned char *)page_address(page))[0], dio_mem_byte(0));
	put_page(page);
	invalidate_mapping_pages(mapping, 0, (pgoff_t)-1);
	KTEST_EXPECT_EQ(t, dio_completions, 1);
	fx.exit();
}

struct pi_case {
	const struct blk_integrity_profile *profile;
	sector_t seed;
	int damage;		/* 0 none, 1 a data byte, 2 the reference tag, 3 escape the tuple and damage data */
	__be16 app;		/* with damage 3: the application tag to store */
	__be32 ref;		/* with damage 3: the reference tag to store */
	int want;
};

/* Generates over 4096 bytes in 512-byte intervals, damages the third interval, verifies. */
void t10_pi_profiles(struct ktest *t)
{
	const struct pi_case cases[] = {
		{&t10_pi_type1_crc, 100, 0, 0, 0, 0},
		{&t10_pi_type1_ip, 100, 0, 0, 0, 0},
		{&t10_pi_type1_crc, 100, 1, 0, 0, -EILSEQ},
		{&t10_pi_type1_ip, 100, 1, 0, 0, -EILSEQ},
		{&t10_pi_type1_crc, 100, 2, 0, 0, -EILSEQ},
		{&t10_pi_type1_crc, 0x100000005ull, 0, 0, 0, 0},
		{&t10_pi_type1_crc, 100, 3, APP_ESCAPE, 0x12345678, 0},
		{&t10_pi_type3_crc, 100, 2, 0, 0, 0},
		{&t10_pi_type3_crc, 100, 1, 0, 0, -EILSEQ},
		{&t10_pi_type3_ip, 100, 1, 0, 0, -EILSEQ},
		{&t10_pi_type3_crc, 100, 3, APP_ESCAPE, REF_ESCAPE, 0},
		{&t10_pi_type3_crc, 100, 3, APP_ESCAPE, 0, -EILSEQ},
	};
	char *data = static_cast<char *>(kmalloc(4096, GFP_KERNEL));
	struct t10_pi_tuple pi[8];

	KTEST_ASSERT(t, data);
	for (const auto &c : cases) {
		for (int i = 0; i < 4096; i++)
			data[i] = (char)(i * 7 + 3);
		struct blk_integrity_iter it = {pi, data, c.seed, 4096, 512, "ktpi"};
		KTEST_EXPECT_EQ(t, c.profile->generate_fn(&it), 0);
		KTEST_EXPECT(t, it.prot_buf == pi + 8 && it.seed == c.seed + 8);
		const bool type1 = c.profile == &t10_pi_type1_crc || c.profile == &t10_pi_type1_ip;
		for (int i = 0; i < 8; i++) {
			KTEST_EXPECT_EQ(t, pi[i].app_tag, (__be16)0);
			KTEST_EXPECT_EQ(t, __builtin_bswap32(pi[i].ref_tag), type1 ? (u32)(c.seed + (sector_t)i) : 0u);
		}
		if (c.damage == 1 || c.damage == 3)
			data[2 * 512 + 17] ^= 1;
		if (c.damage == 2)
			pi[2].ref_tag ^= 0x01000000;
		if (c.damage == 3) {
			pi[2].app_tag = c.app;
			pi[2].ref_tag = c.ref;
		}
		it = {pi, data, c.seed, 4096, 512, "ktpi"};
		KTEST_EXPECT_EQ(t, c.profile->verify_fn(&it), c.want);
	}
	kfree(data);
}

/*
 * Intervals of 4096 bytes (a disk of 4096-byte blocks): the tuples one write
 * generated must verify for a read that starts at any of its blocks, so each
 * reference is its own interval's sector, the seed the caller gives a bio
 * that starts there.
 */
void t10_pi_large_intervals(struct ktest *t)
{
	const struct {
		const struct blk_integrity_profile *profile;
		sector_t read_seed;	/* the second block read alone, as a bio at this sector */
		int want;
	} cases[] = {
		{&t10_pi_type1_crc, 808, 0},
		{&t10_pi_type1_ip, 808, 0},
		{&t10_pi_type1_crc, 801, -EILSEQ},
		{&t10_pi_type3_crc, 809, 0},	/* type 3 keeps no reference */
	};
	char *data = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
	struct t10_pi_tuple pi[2];

	KTEST_ASSERT(t, data);
	for (const auto &c : cases) {
		for (int i = 0; i < 8192; i++)
			data[i] = (char)(i * 13 + 5);
		struct blk_integrity_iter it = {pi, data, 800, 8192, 4096, "ktpi"};
		KTEST_EXPECT_EQ(t, c.profile->generate_fn(&it), 0);
		/* The seed left for a following call is the sector after the data. */
		KTEST_EXPECT(t, it.prot_buf == pi + 2 && it.seed == 816);
		if (c.profile != &t10_pi_type3_crc) {
			KTEST_EXPECT_EQ(t, __builtin_bswap32(pi[0].ref_tag), 800u);
			KTEST_EXPECT_EQ(t, __builtin_bswap32(pi[1].ref_tag), 808u);
		}
		it = {pi + 1, data + 4096, c.read_seed, 4096, 4096, "ktpi"};
		KTEST_EXPECT_EQ(t, c.profile->verify_fn(&it), c.want);
		it = {pi, data, 800, 8192, 4096, "ktpi"};
		KTEST_EXPECT_EQ(t, c.profile->verify_fn(&it), 0);
	}
	kfree(data);
}

void payload_end(struct bio *bio) { ended++; last_error = bio->bi_error; }

/*
 * A protected disk of 4096-byte blocks: a 64-sector write gets 8 tuples,
 * generated at once; discards get none; a failed read ends without
 * verification; the flags turn protection off per direction.
 */
void integrity_payload(struct ktest *t)
{
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(8));
	blk_queue_logical_block_size(fq.q, 4096);
	struct blk_integrity tmpl = {&t10_pi_type1_crc, 0, 8, 0, 0};
	blk_integrity_register(&fq.disk, &tmpl);
	KTEST_EXPECT_EQ(t, fq.q->integrity.interval_exp, 12);
	KTEST_EXPECT_EQ(t, fq.q->integrity.flags, BLK_INTEGRITY_VERIFY | BLK_INTEGRITY_GENERATE);
	KTEST_EXPECT(t, bdi_cap_stable_pages_required(fq.q->backing_dev_info));

	struct bio *bio = bio_alloc(GFP_KERNEL, 8);
	KTEST_ASSERT(t, bio);
	bio->bi_bdev = &fq.bdev;
	bio->bi_iter.bi_sector = 800;
	bio_set_op_attrs(bio, REQ_OP_WRITE, 0);
	for (int i = 0; i < 8; i++)
		bio_add_page(bio, page, PAGE_SIZE, 0);
	KTEST_EXPECT(t, bio_integrity_enabled(bio));
	KTEST_EXPECT_EQ(t, bio_integrity_prep(bio), 0);
	struct bio_integrity_payload *bip = bio_integrity(bio);
	KTEST_ASSERT(t, bip);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_size, 64u);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_sector, 800ull);
	KTEST_EXPECT(t, bip->bip_flags & BIP_BLOCK_INTEGRITY);
	KTEST_EXPECT(t, !bio_integrity_enabled(bio));
	const struct t10_pi_tuple *pi = (const struct t10_pi_tuple *)((char *)page_address(bip->bip_vec[0].bv_page) +
								       bip->bip_vec[0].bv_offset);
	/* The eighth block's reference is its own sector. */
	KTEST_EXPECT_EQ(t, __builtin_bswap32(pi[7].ref_tag), 800u + 7 * 8);
	/* Advancing the data by two blocks moves the payload by two tuples; a split keeps the rest. */
	bio_advance(bio, 2 * 4096);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_size, 48u);
	struct bio *front = bio_split(bio, 16, GFP_KERNEL, fs_bio_set);
	KTEST_ASSERT(t, front);
	KTEST_EXPECT_EQ(t, bio_integrity(front)->bip_iter.bi_size, 16u);
	KTEST_EXPECT(t, !(bio_integrity(front)->bip_flags & BIP_BLOCK_INTEGRITY));
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_size, 32u);
	bio_put(front);
	bio_put(bio);

	/* No data, no payload; write_generate off, none either. */
	bio = bio_alloc(GFP_KERNEL, 1);
	KTEST_ASSERT(t, bio);
	bio->bi_bdev = &fq.bdev;
	bio_set_op_attrs(bio, REQ_OP_DISCARD, 0);
	bio->bi_iter.bi_size = 8 * 4096;
	KTEST_EXPECT(t, !bio_integrity_enabled(bio));
	bio_set_op_attrs(bio, REQ_OP_WRITE, 0);
	bio->bi_iter.bi_size = 0;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	fq.q->integrity.flags &= (unsigned char)~BLK_INTEGRITY_GENERATE;
	KTEST_EXPECT(t, !bio_integrity_enabled(bio));
	bio_set_op_attrs(bio, REQ_OP_READ, 0);
	KTEST_EXPECT(t, bio_integrity_enabled(bio));

	/* A read that failed ends at once, with its own callback back. */
	ended = 0;
	bio->bi_end_io = payload_end;
	KTEST_EXPECT_EQ(t, bio_integrity_prep(bio), 0);
	KTEST_EXPECT(t, bio->bi_end_io == bio_integrity_endio);
	bio->bi_error = -EIO;
	bio_endio(bio);
	KTEST_EXPECT_EQ(t, ended, 1);
	KTEST_EXPECT_EQ(t, last_error, -EIO);
	KTEST_EXPECT(t, bio->bi_end_io == payload_end);
	/* A read that came back is verified in the work queue: a tuple that does not match fails it. */
	bio_integrity_free(bio);
	bio->bi_error = 0;
	KTEST_EXPECT_EQ(t, bio_integrity_prep(bio), 0);
	bip = bio_integrity(bio);
	memset((char *)page_address(bip->bip_vec[0].bv_page) + bip->bip_vec[0].bv_offset, 0x5a, 8);
	bio_endio(bio);
	blk_flush_integrity();
	KTEST_EXPECT_EQ(t, ended, 2);
	KTEST_EXPECT_EQ(t, last_error, -EILSEQ);
	bio_put(bio);

	/* Two disks differing only in the tag size are compatible; another profile is not. */
	struct fake_queue other;
	KTEST_ASSERT(t, other.init(8));
	blk_queue_logical_block_size(other.q, 4096);
	struct blk_integrity tmpl2 = {&t10_pi_type1_crc, 0, 8, 0, 2};
	blk_integrity_register(&other.disk, &tmpl2);
	KTEST_EXPECT_EQ(t, blk_integrity_compare(&fq.disk, &other.disk), 0);
	tmpl2.profile = &t10_pi_type3_crc;
	blk_integrity_register(&other.disk, &tmpl2);
	KTEST_EXPECT_EQ(t, blk_integrity_compare(&fq.disk, &other.disk), -1);
	blk_integrity_unregister(&other.disk);
	KTEST_EXPECT_EQ(t, blk_integrity_compare(&fq.disk, &other.disk), -1);
	other.exit();

	blk_integrity_unregister(&fq.disk);
	KTEST_EXPECT(t, !fq.q->integrity.profile);
	KTEST_EXPECT(t, !bdi_cap_stable_pages_required(fq.q->backing_dev_info));
	fq.exit();
	__free_page(page);
}

/* Payload vectors: adjacent pieces within one boundary window and the size limit make one segment. */
void integrity_segments(struct ktest *t)
{
	struct fake_queue fq;
	struct page *pages = alloc_pages(GFP_KERNEL, 1);

	KTEST_ASSERT(t, pages);
	KTEST_ASSERT(t, fq.init(8));
	struct { unsigned int off1, off2, max_seg; int want; } cases[] = {
		{0, 512, 65536, 1},		/* adjacent */
		{0, 1024, 65536, 2},		/* a gap */
		{0, 512, 768, 2},		/* too long together */
		{PAGE_SIZE - 512, PAGE_SIZE, 65536, 1},	/* across a page into the next */
	};
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	KTEST_ASSERT(t, bio);
	bio->bi_bdev = &fq.bdev;
	struct bio_integrity_payload *bip = bio_integrity_alloc(bio, GFP_KERNEL, 2);
	KTEST_ASSERT(t, !IS_ERR(bip));
	for (const auto &c : cases) {
		fq.q->limits.max_segment_size = c.max_seg;
		bip->bip_vcnt = 0;
		bip->bip_iter = {};
		KTEST_EXPECT_EQ(t, bio_integrity_add_page(bio, pages + c.off1 / PAGE_SIZE, 512, c.off1 % PAGE_SIZE), 512);
		KTEST_EXPECT_EQ(t, bio_integrity_add_page(bio, pages + c.off2 / PAGE_SIZE, 512, c.off2 % PAGE_SIZE), 512);
		bip->bip_iter.bi_size = 1024;
		KTEST_EXPECT_EQ(t, blk_rq_count_integrity_sg(fq.q, bio), c.want);
		struct scatterlist sg[2];
		sg_init_table(sg, 2);
		KTEST_EXPECT_EQ(t, blk_rq_map_integrity_sg(fq.q, bio, sg), c.want);
		KTEST_EXPECT_EQ(t, sg[0].length, c.want == 1 ? 1024u : 512u);
	}
	/* A full vector array takes no more. */
	bip->bip_vcnt = bip->bip_max_vcnt;
	KTEST_EXPECT_EQ(t, bio_integrity_add_page(bio, pages, 512, 0), 0);
	bio_put(bio);
	fq.exit();
	__free_pages(pages, 1);
}

/*
 * A bio holding no whole protection interval, or a disk whose tuples have
 * no bytes, has nothing to protect: no payload, its own completion kept,
 * and it is freed as any other.
 */
void integrity_no_whole_interval(struct ktest *t)
{
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(8));
	const struct { unsigned short block; unsigned char tuple; unsigned int bytes; unsigned int op; } cases[] = {
		{4096, 8, 512, REQ_OP_WRITE},	/* less than one interval */
		{4096, 8, 512, REQ_OP_READ},
		{512, 0, 4096, REQ_OP_WRITE},	/* no tuple bytes */
		{512, 0, 4096, REQ_OP_READ},
	};
	for (const auto &c : cases) {
		blk_queue_logical_block_size(fq.q, c.block);
		struct blk_integrity tmpl = {&t10_pi_type1_crc, 0, c.tuple, 0, 0};
		blk_integrity_register(&fq.disk, &tmpl);
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		KTEST_ASSERT(t, bio);
		bio->bi_bdev = &fq.bdev;
		bio->bi_iter.bi_sector = 8;
		bio_set_op_attrs(bio, c.op, 0);
		bio_add_page(bio, page, c.bytes, 0);
		bio->bi_end_io = payload_end;
		KTEST_EXPECT(t, bio_integrity_enabled(bio));
		KTEST_EXPECT_EQ(t, bio_integrity_prep(bio), 0);
		KTEST_EXPECT(t, !bio_integrity(bio));
		KTEST_EXPECT(t, bio->bi_end_io == payload_end);
		bio_put(bio);
		blk_integrity_unregister(&fq.disk);
	}
	fq.exit();
	__free_page(page);
}

/* A profile that walks its tuples as the T10 ones do and records how far it went, writing nothing. */
char *walk_first_prot, *walk_last_prot;

int walk_tuples_fn(struct blk_integrity_iter *iter)
{
	if (!walk_first_prot)
		walk_first_prot = static_cast<char *>(iter->prot_buf);
	for (unsigned int i = 0; i < iter->data_size; i += iter->interval)
		iter->prot_buf = static_cast<char *>(iter->prot_buf) + 8;
	walk_last_prot = static_cast<char *>(iter->prot_buf);
	return 0;
}

const struct blk_integrity_profile walk_tuples_profile = {walk_tuples_fn, walk_tuples_fn, "ktwalk"};

/*
 * A bio whose last protection interval is partial carries tuples for its
 * whole intervals only: generation and verification stop at the buffer's
 * end instead of taking one more tuple past it for the partial interval.
 */
void integrity_partial_last_interval(struct ktest *t)
{
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(8));
	blk_queue_logical_block_size(fq.q, 4096);
	const struct { unsigned int first, second, op; } cases[] = {
		{4096, 512, REQ_OP_WRITE},	/* a whole block, then an eighth of one */
		{4096, 512, REQ_OP_READ},
		{4096, 3584, REQ_OP_WRITE},	/* the last block one sector short */
		{4096, 3584, REQ_OP_READ},
	};
	for (const auto &c : cases) {
		struct blk_integrity tmpl = {&walk_tuples_profile, 0, 8, 0, 0};
		blk_integrity_register(&fq.disk, &tmpl);
		struct bio *bio = bio_alloc(GFP_KERNEL, 2);
		KTEST_ASSERT(t, bio);
		bio->bi_bdev = &fq.bdev;
		bio->bi_iter.bi_sector = 8;
		bio_set_op_attrs(bio, c.op, 0);
		bio_add_page(bio, page, c.first, 0);
		bio_add_page(bio, page, c.second, 0);
		bio->bi_end_io = payload_end;
		walk_first_prot = walk_last_prot = nullptr;
		ended = 0;
		KTEST_EXPECT_EQ(t, bio_integrity_prep(bio), 0);
		KTEST_ASSERT(t, bio_integrity(bio));
		KTEST_EXPECT_EQ(t, bio_integrity(bio)->bip_iter.bi_size, 8u);
		if (c.op == REQ_OP_READ) {
			bio_advance(bio, bio->bi_iter.bi_size);
			bio_endio(bio);
			blk_flush_integrity();
			KTEST_EXPECT_EQ(t, ended, 1);
			KTEST_EXPECT_EQ(t, last_error, 0);
		}
		KTEST_EXPECT(t, walk_first_prot);
		KTEST_EXPECT_EQ(t, (long)(walk_last_prot - walk_first_prot), 8L);
		bio_put(bio);
		blk_integrity_unregister(&fq.disk);
	}
	fq.exit();
	__free_page(page);
}

/*
 * Freezes nest: only the last unfreeze lets entries in again. A stray
 * unfreeze of a queue that is not frozen warns and changes nothing, so the
 * next freeze still shuts the queue (its depth never went below zero,
 * where that freeze would have left the counter live and its wait for the
 * last user would never end).
 */
void freeze_depth_nests_and_stays_balanced(struct ktest *t)
{
	if (!ktest_named("blk_mq_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	struct request_queue *q = blk_alloc_queue(GFP_KERNEL);

	KTEST_ASSERT(t, q);
	blk_queue_make_request(q, ktest_bio_sink);
	blk_freeze_queue(q);
	blk_freeze_queue(q);
	blk_mq_unfreeze_queue(q);
	/* One freeze left: still shut. */
	KTEST_EXPECT_EQ(t, q->mq_freeze_depth, 1);
	KTEST_EXPECT_EQ(t, blk_queue_enter(q, true), -EBUSY);
	blk_mq_unfreeze_queue(q);
	KTEST_EXPECT_EQ(t, q->mq_freeze_depth, 0);
	KTEST_EXPECT_EQ(t, blk_queue_enter(q, true), 0);
	blk_queue_exit(q);

	/* Not frozen: the unfreeze is a caller's mistake, and the queue stays as it was. */
	blk_mq_unfreeze_queue(q);
	KTEST_EXPECT_EQ(t, q->mq_freeze_depth, 0);
	KTEST_EXPECT_EQ(t, blk_queue_enter(q, true), 0);
	blk_queue_exit(q);
	blk_mq_freeze_queue_start(q);
	KTEST_EXPECT_EQ(t, q->mq_freeze_depth, 1);
	KTEST_EXPECT(t, percpu_ref_is_dying(&q->q_usage_counter));
	KTEST_EXPECT_EQ(t, blk_queue_enter(q, true), -EBUSY);
	/* Shut and unused: the wait ends at once (only when the freeze took). */
	if (percpu_ref_is_dying(&q->q_usage_counter))
		blk_mq_freeze_queue_wait(q);
	blk_mq_unfreeze_queue(q);
	KTEST_EXPECT_EQ(t, q->mq_freeze_depth, 0);
	KTEST_EXPECT_EQ(t, blk_queue_enter(q, true), 0);
	blk_queue_exit(q);
	blk_cleanup_queue(q);
}

/*
 * Advancing a payload by more protection bytes than it has left stops at
 * its end (after a warning) instead of running its size below zero and its
 * position past the last vector.
 */
void integrity_advance_past_end(struct ktest *t)
{
	if (!ktest_named("blk_mq_warn"))
		KTEST_SKIP(t, "warns by design: run it by name");
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(8));
	blk_queue_logical_block_size(fq.q, 4096);
	struct blk_integrity tmpl = {&t10_pi_type1_crc, 0, 8, 0, 0};
	blk_integrity_register(&fq.disk, &tmpl);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);
	KTEST_ASSERT(t, bio);
	bio->bi_bdev = &fq.bdev;
	struct bio_integrity_payload *bip = bio_integrity_alloc(bio, GFP_KERNEL, 4);
	KTEST_ASSERT(t, !IS_ERR(bip));
	for (unsigned int i = 0; i < 4; i++)
		KTEST_EXPECT_EQ(t, bio_integrity_add_page(bio, page, 16, 16 * i), 16);
	/* Four tuples left of eight: the data moves by eight intervals. */
	bip->bip_iter.bi_size = 32;
	bio_integrity_advance(bio, 8 * 4096);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_size, 0u);
	KTEST_EXPECT(t, bip->bip_iter.bi_idx <= bip->bip_vcnt);
	/* Within what is left it moves as far as asked. */
	bip->bip_iter = {};
	bip->bip_iter.bi_size = 64;
	bio_integrity_advance(bio, 3 * 4096);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_size, 40u);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_idx, 1u);
	KTEST_EXPECT_EQ(t, bip->bip_iter.bi_bvec_done, 8u);
	bio_put(bio);
	blk_integrity_unregister(&fq.disk);
	fq.exit();
	__free_page(page);
}

/*
 * Where a bio's vectors come from: up to four inline behind the bio, more
 * from the smallest class that holds them (its index plus one in the top
 * flag bits, kept across a reset), the heap's bios with any count up to
 * 1024 inline; a set without a vector pool serves only empty bios.
 */
void bio_set_vectors(struct ktest *t)
{
	struct bio_set *bs = bioset_create(2, 64);
	struct bio_set *nobvec = bioset_create_nobvec(2, 0);

	KTEST_ASSERT(t, bs && nobvec);
	static const struct {
		unsigned int nr;
		bool heap;
		bool ok;
		bool inline_vecs;
		unsigned int idx;	/* the class index plus one, 0 for none */
	} cases[] = {
		{0, false, true, false, 0}, {1, false, true, true, 0}, {4, false, true, true, 0},
		{5, false, true, false, 3}, {16, false, true, false, 3}, {17, false, true, false, 4},
		{129, false, true, false, 6}, {256, false, true, false, 6}, {257, false, false, false, 0},
		{0, true, true, false, 0}, {1024, true, true, true, 0}, {1025, true, false, false, 0},
	};
	for (auto &c : cases) {
		struct bio *bio = bio_alloc_bioset(GFP_KERNEL, c.nr, c.heap ? nullptr : bs);

		KTEST_EXPECT_EQ(t, bio != nullptr, c.ok);
		if (!bio)
			continue;
		KTEST_EXPECT_EQ(t, bio->bi_max_vecs, (unsigned short)c.nr);
		KTEST_EXPECT_EQ(t, BVEC_POOL_IDX(bio), c.idx);
		KTEST_EXPECT_EQ(t, bio->bi_io_vec == bio->bi_inline_vecs, c.inline_vecs);
		KTEST_EXPECT_EQ(t, bio->bi_io_vec == nullptr, c.nr == 0);
		KTEST_EXPECT(t, bio->bi_pool == (c.heap ? nullptr : bs));
		if (c.nr > 4 && c.ok) {
			/* Every vector asked for is usable memory; a reset keeps them and the class. */
			struct page *page = alloc_page(GFP_KERNEL);
			KTEST_ASSERT(t, page);
			for (unsigned int i = 0; i < c.nr; i++)
				KTEST_EXPECT_EQ(t, bio_add_page(bio, page, 512, 0), 512);
			struct bio_vec *vecs = bio->bi_io_vec;
			bio_set_flag(bio, BIO_SEG_VALID);
			bio_reset(bio);
			KTEST_EXPECT(t, bio->bi_io_vec == vecs);
			KTEST_EXPECT_EQ(t, bio->bi_vcnt, 0);
			KTEST_EXPECT_EQ(t, bio->bi_iter.bi_size, 0u);
			KTEST_EXPECT(t, !bio_flagged(bio, BIO_SEG_VALID));
			KTEST_EXPECT_EQ(t, BVEC_POOL_IDX(bio), c.idx);
			bio_put(bio);
			__free_page(page);
			continue;
		}
		bio_put(bio);
	}
	struct bio *empty = bio_alloc_bioset(GFP_KERNEL, 0, nobvec);
	KTEST_EXPECT(t, empty && !empty->bi_io_vec);
	if (empty)
		bio_put(empty);
	bioset_free(nobvec);
	bioset_free(bs);
}

/* Sets of one object size share one bio cache; it lives while any of them does. */
void bio_set_slabs(struct ktest *t)
{
	struct bio_set *a = bioset_create(2, 24);
	struct bio_set *b = bioset_create_nobvec(2, 24);
	struct bio_set *c = bioset_create(2, 200);

	KTEST_ASSERT(t, a && b && c);
	KTEST_EXPECT(t, a->bio_slab == b->bio_slab);
	KTEST_EXPECT(t, a->bio_slab != c->bio_slab);
	KTEST_EXPECT(t, a->bvec_pool && !b->bvec_pool);
	KTEST_EXPECT(t, a->rescue_workqueue && b->rescue_workqueue);
	bioset_free(a);
	/* b still allocates from the shared cache, front pad and all. */
	struct bio *bio = bio_alloc_bioset(GFP_KERNEL, 0, b);
	KTEST_ASSERT(t, bio);
	memset((char *)bio - 24, 0x5a, 24);
	KTEST_EXPECT_EQ(t, bio->__bi_cnt, 1);
	bio_put(bio);
	bioset_free(b);
	bioset_free(c);
}

/*
 * A full clone takes the source's remaining segments into vectors of its
 * own, so it outlives the source; a discard is split by full clones that
 * carry no vectors.
 */
void bio_full_clone(struct ktest *t)
{
	struct page *pages[3];

	for (auto &p : pages) {
		p = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, p);
	}
	static const struct {
		unsigned int advance;	/* bytes consumed before cloning */
		unsigned int vecs, first_off, first_len;
	} cases[] = {{0, 3, 0, 4096}, {512, 3, 512, 3584}, {4096, 2, 0, 4096}, {9216, 1, 1024, 3072}};
	for (auto &c : cases) {
		struct bio *src = bio_alloc(GFP_KERNEL, 3);
		KTEST_ASSERT(t, src);
		bio_set_op_attrs(src, REQ_OP_WRITE, 0);
		src->bi_iter.bi_sector = 100;
		for (auto *p : pages)
			KTEST_EXPECT_EQ(t, bio_add_page(src, p, PAGE_SIZE, 0), (int)PAGE_SIZE);
		bio_advance(src, c.advance);

		struct bio *clone = bio_clone_bioset(src, GFP_KERNEL, fs_bio_set);
		KTEST_ASSERT(t, clone);
		bio_put(src);	/* the clone's vectors are its own */
		KTEST_EXPECT_EQ(t, clone->bi_vcnt, (unsigned short)c.vecs);
		KTEST_EXPECT(t, !bio_flagged(clone, BIO_CLONED));
		KTEST_EXPECT_EQ(t, clone->bi_iter.bi_sector, 100ull + c.advance / 512);
		KTEST_EXPECT_EQ(t, clone->bi_iter.bi_size, 3 * 4096u - c.advance);
		KTEST_EXPECT_EQ(t, clone->bi_io_vec[0].bv_offset, c.first_off);
		KTEST_EXPECT_EQ(t, clone->bi_io_vec[0].bv_len, c.first_len);
		KTEST_EXPECT(t, clone->bi_io_vec[clone->bi_vcnt - 1].bv_page == pages[2]);
		KTEST_EXPECT_EQ(t, bio_op(clone), (unsigned int)REQ_OP_WRITE);
		bio_put(clone);
	}

	struct bio *discard = bio_alloc(GFP_KERNEL, 0);
	KTEST_ASSERT(t, discard);
	bio_set_op_attrs(discard, REQ_OP_DISCARD, 0);
	discard->bi_iter.bi_sector = 0;
	discard->bi_iter.bi_size = 64 << 9;
	struct bio *front = bio_split(discard, 16, GFP_KERNEL, fs_bio_set);
	KTEST_ASSERT(t, front);
	KTEST_EXPECT(t, !bio_flagged(front, BIO_CLONED));
	KTEST_EXPECT_EQ(t, front->bi_vcnt, 0);
	KTEST_EXPECT_EQ(t, bio_sectors(front), 16u);
	KTEST_EXPECT_EQ(t, discard->bi_iter.bi_sector, 16ull);
	KTEST_EXPECT_EQ(t, bio_sectors(discard), 48u);
	bio_put(front);
	bio_put(discard);
	for (auto *p : pages)
		__free_page(p);
}

/*
 * Trimming narrows a bio to a sub-range of whole sectors: only a bio that
 * already is exactly the range is left as it is (its segment count still
 * valid); a size ending in a partial sector is cut back to whole sectors.
 */
void bio_trim_ranges(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int pieces, piece_len;	/* the bio: pieces of piece_len bytes, one page each */
		int offset, size;		/* the trim, in sectors */
		unsigned int size_left, idx, done;
		bool seg_valid;
	} cases[] = {
		{"whole bio", 3, 4096, 0, 24, 12288, 0, 0, true},
		{"middle page", 3, 4096, 8, 8, 4096, 1, 0, false},
		{"inside the first page", 3, 4096, 1, 2, 1024, 0, 512, false},
		{"partial last sector", 1, 1000, 0, 1, 512, 0, 0, false},
		{"partial sector at the end of two", 2, 4000, 0, 15, 7680, 0, 0, false},
	};
	struct page *pages[3];

	for (auto &p : pages) {
		p = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, p);
	}
	for (const auto &c : cases) {
		struct bio *bio = bio_alloc(GFP_KERNEL, c.pieces);
		KTEST_ASSERT(t, bio);
		bio_set_op_attrs(bio, REQ_OP_WRITE, 0);
		bio->bi_iter.bi_sector = 100;
		for (unsigned int i = 0; i < c.pieces; i++)
			KTEST_CASE_EQ(t, c.what, bio_add_page(bio, pages[i], c.piece_len, 0), (int)c.piece_len);
		bio_set_flag(bio, BIO_SEG_VALID);
		bio_trim(bio, c.offset, c.size);
		KTEST_CASE_EQ(t, c.what, bio->bi_iter.bi_sector, 100ull + (unsigned int)c.offset);
		KTEST_CASE_EQ(t, c.what, bio->bi_iter.bi_size, c.size_left);
		KTEST_CASE_EQ(t, c.what, bio->bi_iter.bi_idx, c.idx);
		KTEST_CASE_EQ(t, c.what, bio->bi_iter.bi_bvec_done, c.done);
		KTEST_CASE_EQ(t, c.what, bio_flagged(bio, BIO_SEG_VALID), c.seg_valid);
		bio_put(bio);
	}
	for (auto *p : pages)
		__free_page(p);
}

/*
 * A task whose pending bios would be the ones to refill a set's pool hands
 * them to the set's rescuer: that set's bios are submitted from the
 * "bioset" worker, in order, and every other bio stays pending in its order.
 */
void bio_rescuer(struct ktest *t)
{
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL);
	struct bio_set *bs = bioset_create(2, 0);
	static const bool ours[] = {false, true, true, false, true, false};
	struct bio *bios[6];

	KTEST_ASSERT(t, page && bs);
	KTEST_ASSERT(t, fq.init(8));
	/* The end-of-device check of a submission reads the device's size from its inode. */
	auto *size_inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	KTEST_ASSERT(t, size_inode);
	size_inode->i_size = 1 << 20;
	fq.bdev.bd_inode = size_inode;
	/* The task's two lists: what the running call submitted, and what waited before it. */
	struct bio_list pending[2], *saved = current->bio_list;

	bio_list_init(&pending[0]);
	bio_list_init(&pending[1]);
	for (unsigned int i = 0; i < 6; i++) {
		bios[i] = bio_alloc_bioset(GFP_KERNEL, 1, ours[i] ? bs : fs_bio_set);
		KTEST_ASSERT(t, bios[i]);
		bios[i]->bi_bdev = &fq.bdev;
		bios[i]->bi_iter.bi_sector = 64 * i;
		bios[i]->bi_end_io = count_end;
		bio_set_op_attrs(bios[i], REQ_OP_WRITE, 0);
		bio_add_page(bios[i], page, 512, 0);
		bio_list_add(&pending[i / 3], bios[i]);
	}
	ended = 0;
	current->bio_list = pending;
	punt_bios_to_rescuer(bs);
	current->bio_list = saved;
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return READ_ONCE(ended) == 3; }));
	KTEST_EXPECT_EQ(t, fq.dev.requests, 3);
	for (int i = 0, j = 0; i < 6 && j < fq.dev.requests; i++)
		if (ours[i])
			KTEST_EXPECT_EQ(t, fq.dev.starts[j++], 64ull * i);
	/* What stays is the other sets' bios, on their lists in their order. */
	unsigned int left = 0;
	for (auto &l : pending)
		for (struct bio *b = l.head; b; b = b->bi_next, left++)
			KTEST_EXPECT(t, b->bi_pool != bs);
	KTEST_EXPECT_EQ(t, left, 3u);
	KTEST_EXPECT(t, pending[0].head == bios[0] && pending[0].tail == bios[0]);
	KTEST_EXPECT(t, pending[1].head == bios[3] && pending[1].tail == bios[5]);
	for (auto &l : pending)
		while (struct bio *b = bio_list_pop(&l))
			bio_put(b);
	for (unsigned int i = 0; i < 6; i++)
		if (ours[i])
			bio_put(bios[i]);
	fq.exit();
	kfree(size_inode);
	bioset_free(bs);
	__free_page(page);
}

/*
 * A packet request grows bio by bio only within its queue's limits: a bio
 * starting off a virtual boundary after one that ended on it, or one past
 * max_hw_sectors, is refused; a fitting one is linked and counted.
 */
void append_bio_limits(struct ktest *t)
{
	struct fake_queue fq;
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(8));
	static const struct {
		const char *what;
		unsigned long boundary;
		unsigned int first_len, second_off, second_len;
		int want;
	} cases[] = {
		{"fits", 0, 4096, 0, 4096, 0},
		{"gap after a short vector", 4095, 2048, 0, 4096, -EINVAL},
		{"second starts inside a page", 4095, 4096, 512, 512, -EINVAL},
		{"on the boundary", 4095, 4096, 0, 4096, 0},
		{"past max_hw_sectors", 0, 4096, 0, 512, -EINVAL},
	};
	for (auto &c : cases) {
		struct request rq_storage;
		struct request *rq = &rq_storage;

		memset(rq, 0, sizeof(*rq));
		rq->q = fq.q;
		blk_rq_set_block_pc(rq);
		fq.q->limits.virt_boundary_mask = c.boundary;
		blk_queue_max_hw_sectors(fq.q, c.want == -EINVAL && !c.boundary ? 8 : 1024);
		struct bio *a = bio_kmalloc(GFP_KERNEL, 1), *b = bio_kmalloc(GFP_KERNEL, 1);
		KTEST_ASSERT(t, a && b);
		bio_add_pc_page(fq.q, a, page, c.first_len, 0);
		bio_add_pc_page(fq.q, b, page, c.second_len, c.second_off);
		KTEST_CASE_EQ(t, c.what, blk_rq_append_bio(rq, a), 0);
		KTEST_CASE_EQ(t, c.what, blk_rq_append_bio(rq, b), c.want);
		KTEST_CASE_EQ(t, c.what, blk_rq_bytes(rq), c.first_len + (c.want ? 0 : c.second_len));
		KTEST_CASE_EQ(t, c.what, rq->biotail == b, c.want == 0);
		bio_put(a);
		bio_put(b);
	}
	fq.q->limits.virt_boundary_mask = 0;
	fq.exit();
	__free_page(page);
}

/* A driver with a write cache: it records the commands reaching it, F flush, W write, U forced write. */
struct flush_rec {
	char cmds[32];
	int n;
	bool fail_flush;
	bool hold_flush;	/* the next flush waits in held until the test ends it */
	struct request *held;
	spinlock_t lock;
	int ended;
	int error;
	int failed;	/* bios ended with an error */
} frec;

int flush_rec_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	const bool flush = req_op(rq) == REQ_OP_FLUSH;
	char c = flush ? 'F' : (rq->cmd_flags & REQ_FUA) ? 'U' : 'W';

	/* Like a command-set driver, it builds each command in the request's own block: '?' when it has none. */
	if (rq->cmd == rq->__cmd && (!flush || rq->cmd_len == BLK_MAX_CDB))
		rq->cmd[0] = (unsigned char)c;
	else
		c = '?';
	blk_mq_start_request(rq);
	{
		SpinLockIrqSave guard(frec.lock);
		if (frec.n < (int)sizeof(frec.cmds) - 1)
			frec.cmds[frec.n++] = c;
		if (flush && frec.hold_flush) {
			frec.hold_flush = false;
			__atomic_store_n(&frec.held, rq, __ATOMIC_RELEASE);
			return BLK_MQ_RQ_QUEUE_OK;
		}
	}
	blk_mq_complete_request(rq, flush && frec.fail_flush ? -EIO : 0);
	return BLK_MQ_RQ_QUEUE_OK;
}

constinit const struct blk_mq_ops flush_rec_ops = {
	.queue_rq = flush_rec_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = fake_complete,
};

void flush_rec_end(struct bio *bio)
{
	SpinLockIrqSave guard(frec.lock);
	frec.ended++;
	if (bio->bi_error) {
		frec.error = bio->bi_error;
		frec.failed++;
	}
}

ssize_t queue_attr_io(struct request_queue *q, const char *name, const char *text, char *page);

/*
 * Cache flushes and forced writes on a multi-queue queue go through the
 * flush sequence: a flush before the data when asked for, one after it when
 * the device cannot force a write itself, none at all without a write
 * cache; a failed flush ends the write with its error before the data goes
 * out, and flushes asked for together share commands. What a user writes to
 * the queue's "write_cache" file changes the cache alone: the device's own
 * forced writes stay.
 */
void mq_flush_sequence(struct ktest *t)
{
	static const struct {
		const char *what;
		bool cache, fua, fail;
		unsigned int flags, sectors;
		const char *want;
		int error;
		const char *write_cache = nullptr;	/* written to the file before the bio */
	} cases[] = {
		{"no cache: a pre-flushed write is a write", false, false, false, REQ_PREFLUSH, 8, "W", 0},
		{"no cache: an empty flush ends at once", false, false, false, REQ_PREFLUSH, 0, "", 0},
		{"no cache: a forced write is a write", false, false, false, REQ_FUA, 8, "W", 0},
		{"cache: an empty flush", true, false, false, REQ_PREFLUSH, 0, "F", 0},
		{"cache: flush, then the write", true, false, false, REQ_PREFLUSH, 8, "FW", 0},
		{"cache without FUA: the write, then a flush", true, false, false, REQ_FUA, 8, "WF", 0},
		{"cache with FUA: one forced write", true, true, false, REQ_FUA, 8, "U", 0},
		{"cache without FUA: flush, write, flush", true, false, false, REQ_PREFLUSH | REQ_FUA, 8, "FWF", 0},
		{"cache with FUA: flush, forced write", true, true, false, REQ_PREFLUSH | REQ_FUA, 8, "FU", 0},
		{"a failed flush ends the write unwritten", true, false, true, REQ_PREFLUSH, 8, "F", -EIO},
		{"a failed post-flush fails the write", true, false, true, REQ_FUA, 8, "WF", -EIO},
		{"plain write with a cache", true, false, false, 0, 8, "W", 0},
		{"FUA device told it has a cache: one forced write", false, true, false, REQ_FUA, 8, "U", 0, "write back"},
		{"no FUA, told it has a cache: the write, then a flush", false, false, false, REQ_FUA, 8, "WF", 0, "write back"},
	};
	struct page *page = alloc_page(GFP_KERNEL);
	char *text = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));

	KTEST_ASSERT(t, page && text);
	for (const auto &c : cases) {
		struct fake_queue fq;

		KTEST_ASSERT(t, fq.init(8, 0, &flush_rec_ops));
		blk_queue_write_cache(fq.q, c.cache, c.fua);
		if (c.write_cache)
			KTEST_CASE_EQ(t, c.what, queue_attr_io(fq.q, "write_cache", c.write_cache, text),
				      (ssize_t)strlen(c.write_cache));
		struct blk_mq_tags *tags = fq.q->queue_hw_ctx[0]->tags;
		struct request *owners[8];
		for (unsigned int i = 0; i < 8; i++)
			owners[i] = blk_mq_tag_to_rq(tags, i);
		memset(&frec, 0, sizeof(frec));
		spin_lock_init(&frec.lock);
		frec.fail_flush = c.fail;
		struct bio *bio = c.sectors ? make_bio(&fq, page, 8, c.sectors) : bio_alloc(GFP_KERNEL, 0);
		KTEST_ASSERT(t, bio);
		bio->bi_bdev = &fq.bdev;
		bio->bi_end_io = flush_rec_end;
		bio_set_op_attrs(bio, REQ_OP_WRITE, REQ_SYNC | c.flags);
		blk_mq_make_request(fq.q, bio);
		KTEST_EXPECT(t, ktest_threads::yield_until([] { return __atomic_load_n(&frec.ended, __ATOMIC_ACQUIRE) > 0; }));
		KTEST_CASE_EQ(t, c.what, frec.ended, 1);
		KTEST_CASE_EQ(t, c.what, frec.error, c.error);
		KTEST_EXPECT_STREQ(t, frec.cmds, c.want);
		/* The tag the flush borrowed is its owner's again. */
		for (unsigned int i = 0; i < 8; i++)
			KTEST_CASE_EQ(t, c.what, blk_mq_tag_to_rq(tags, i) == owners[i], 1);
		bio_put(bio);
		fq.exit();
	}

	/*
	 * Ten empty flushes while the first one's command is at the device:
	 * the other nine wait for it and then share one more command.
	 */
	struct fake_queue fq;
	KTEST_ASSERT(t, fq.init(16, 0, &flush_rec_ops));
	blk_queue_write_cache(fq.q, true, false);
	memset(&frec, 0, sizeof(frec));
	spin_lock_init(&frec.lock);
	frec.hold_flush = true;
	struct bio *bios[10];
	for (auto &b : bios) {
		b = bio_alloc(GFP_KERNEL, 0);
		KTEST_ASSERT(t, b);
		b->bi_bdev = &fq.bdev;
		b->bi_end_io = flush_rec_end;
		bio_set_op_attrs(b, REQ_OP_WRITE, REQ_SYNC | REQ_PREFLUSH);
	}
	for (auto *b : bios)
		blk_mq_make_request(fq.q, b);
	KTEST_ASSERT(t, ktest_threads::yield_until([] { return __atomic_load_n(&frec.held, __ATOMIC_ACQUIRE) != nullptr; }));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&frec.ended, __ATOMIC_ACQUIRE), 0);
	blk_mq_complete_request(frec.held, 0);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return __atomic_load_n(&frec.ended, __ATOMIC_ACQUIRE) == 10; }));
	KTEST_EXPECT_EQ(t, frec.ended, 10);
	KTEST_EXPECT_EQ(t, frec.error, 0);
	KTEST_EXPECT_STREQ(t, frec.cmds, "FF");
	for (auto *b : bios)
		bio_put(b);
	fq.exit();

	/*
	 * Flushes that fail: the held one's waiter and, on the other list,
	 * two empty flushes and two pre-flushed writes that came meanwhile all
	 * end with the failure, and no write reaches the device.
	 */
	KTEST_ASSERT(t, fq.init(16, 0, &flush_rec_ops));
	blk_queue_write_cache(fq.q, true, false);
	memset(&frec, 0, sizeof(frec));
	spin_lock_init(&frec.lock);
	frec.hold_flush = true;
	frec.fail_flush = true;
	struct bio *waiters[5];
	for (unsigned int i = 0; i < 5; i++) {
		const bool data = i == 2 || i == 4;
		waiters[i] = data ? make_bio(&fq, page, 8 * (i + 1), 8) : bio_alloc(GFP_KERNEL, 0);
		KTEST_ASSERT(t, waiters[i]);
		waiters[i]->bi_bdev = &fq.bdev;
		waiters[i]->bi_end_io = flush_rec_end;
		bio_set_op_attrs(waiters[i], REQ_OP_WRITE, REQ_SYNC | REQ_PREFLUSH);
		blk_mq_make_request(fq.q, waiters[i]);
		if (!i)
			KTEST_ASSERT(t, ktest_threads::yield_until(
						[] { return __atomic_load_n(&frec.held, __ATOMIC_ACQUIRE) != nullptr; }));
	}
	KTEST_EXPECT_EQ(t, __atomic_load_n(&frec.ended, __ATOMIC_ACQUIRE), 0);
	blk_mq_complete_request(frec.held, -EIO);
	KTEST_EXPECT(t, ktest_threads::yield_until([] { return __atomic_load_n(&frec.ended, __ATOMIC_ACQUIRE) == 5; }));
	KTEST_EXPECT_EQ(t, frec.ended, 5);
	KTEST_EXPECT_EQ(t, frec.failed, 5);
	KTEST_EXPECT_EQ(t, frec.error, -EIO);
	KTEST_EXPECT_STREQ(t, frec.cmds, "FF");
	for (auto *b : waiters)
		bio_put(b);
	fq.exit();
	kfree(text);
	__free_page(page);
}

} // namespace

namespace {

/*
 * A bio-based device (a make-request function, no requests): it notes each
 * bio it is given and ends it, after submitting the bios its rules name.
 */
struct stack_dev {
	struct request_queue *q;
	struct gendisk disk;
	struct block_device bdev;
	struct inode *inode;
	int id;

	bool init(int dev_id, make_request_fn_t *fn)
	{
		memset(this, 0, sizeof(*this));
		id = dev_id;
		inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
		q = inode ? blk_alloc_queue(GFP_KERNEL) : nullptr;
		if (!q) {
			kfree(inode);
			return false;
		}
		blk_queue_make_request(q, fn);
		/* A discard limit alone does not make a device take discards: its flag does. */
		blk_queue_max_discard_sectors(q, 1U << 20);
		q->queuedata = this;
		disk.queue = q;
		bdev.bd_disk = &disk;
		bdev.bd_contains = &bdev;
		bdev.bd_part = &disk.part0;
		bdev.bd_queue = q;
		bdev.bd_inode = inode;	/* size 0: any bio passes the end-of-device check */
		return true;
	}
	void exit()
	{
		blk_cleanup_queue(q);
		kfree(inode);
	}
};

/* What the make-request functions saw, in order: device id times 1000 plus the sector. */
int stack_seen[16];
int stack_nr_seen;
struct stack_dev *stack_devs[2];	/* upper, lower */

/* Bios a stacked bio submits when the upper device gets it: {sector, target device, sector}. */
const struct {
	sector_t at;
	int to;
	sector_t sector;
} stack_rules[] = {
	{1, 0, 2}, {1, 0, 3}, {1, 1, 10},	/* two more for itself, one for the lower device */
	{2, 1, 11},				/* one for the lower device */
};

void stack_end(struct bio *bio) { bio_put(bio); }

struct bio *stack_bio(struct stack_dev *dev, sector_t sector)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);

	if (!bio)
		return nullptr;
	bio->bi_bdev = &dev->bdev;
	bio->bi_iter.bi_sector = sector;
	bio->bi_iter.bi_size = 512;
	bio->bi_end_io = stack_end;
	bio_set_op_attrs(bio, REQ_OP_DISCARD, 0);	/* a size without pages */
	return bio;
}

blk_qc_t stack_make_request(struct request_queue *q, struct bio *bio)
{
	auto *dev = static_cast<struct stack_dev *>(q->queuedata);
	sector_t sector = bio->bi_iter.bi_sector;

	if (stack_nr_seen < 16)
		stack_seen[stack_nr_seen++] = dev->id * 1000 + (int)sector;
	if (dev->id == 0)
		for (const auto &r : stack_rules)
			if (r.at == sector) {
				struct bio *child = stack_bio(stack_devs[r.to], r.sector);

				/* Queued behind this call, never run inside it. */
				if (child && generic_make_request(child) != BLK_QC_T_NONE)
					stack_seen[15] = -1;
			}
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

/*
 * A completion of part of a request: the bios it covers end, the next one
 * is advanced, a file-system request's sector follows (a pass-through
 * command's does not), the segments are counted again for what is left,
 * and a byte count below the current segment is repaired to it.
 */
void partial_completion(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int cmd_type;
		unsigned int data_len;	/* what the request claims */
		unsigned int done;
		unsigned int left, segments;
		sector_t sector;
	} cases[] = {
		{"one and a half bios", REQ_TYPE_FS, 24576, 12288, 12288, 3, 100 + 24},
		{"a pass-through command", REQ_TYPE_BLOCK_PC, 24576, 12288, 12288, 3, 100},
		{"a count short of the segment", REQ_TYPE_FS, 14336, 12288, 4096, 3, 100 + 24},
	};
	struct fake_queue fq;
	struct page *pages[6];

	for (auto &p : pages) {
		p = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, p);
	}
	KTEST_ASSERT(t, fq.init(8));
	fq.q->limits.max_segment_size = 4096;	/* every page a segment of its own */
	for (const auto &c : cases) {
		struct request rq;
		struct bio *bios[3];

		blk_rq_init(fq.q, &rq);
		rq.cmd_type = c.cmd_type;
		rq.cmd_flags = REQ_OP_WRITE << REQ_OP_SHIFT;
		for (int i = 0; i < 3; i++) {
			bios[i] = bio_alloc(GFP_KERNEL, 2);
			KTEST_ASSERT(t, bios[i]);
			bios[i]->bi_bdev = &fq.bdev;
			bios[i]->bi_end_io = count_end;
			bio_set_op_attrs(bios[i], REQ_OP_WRITE, 0);
			bio_add_page(bios[i], pages[2 * i], 4096, 0);
			bio_add_page(bios[i], pages[2 * i + 1], 4096, 0);
			if (i)
				bios[i - 1]->bi_next = bios[i];
		}
		rq.bio = bios[0];
		rq.biotail = bios[2];
		rq.__sector = 100;
		rq.__data_len = c.data_len;
		rq.nr_phys_segments = 6;
		ended = 0;
		last_error = 1;
		KTEST_CASE_EQ(t, c.what, blk_update_request(&rq, 0, c.done), true);
		KTEST_CASE_EQ(t, c.what, ended, 1);
		KTEST_CASE_EQ(t, c.what, last_error, 0);
		KTEST_CASE_EQ(t, c.what, rq.bio == bios[1], true);
		KTEST_CASE_EQ(t, c.what, bios[1]->bi_iter.bi_size, 4096u);
		KTEST_CASE_EQ(t, c.what, blk_rq_bytes(&rq), c.left);
		KTEST_CASE_EQ(t, c.what, blk_rq_pos(&rq), c.sector);
		KTEST_CASE_EQ(t, c.what, (unsigned int)rq.nr_phys_segments, c.segments);
		bio_put(bios[0]);
		bio_put(bios[1]);
		bio_put(bios[2]);
	}
	fq.exit();
	for (auto *p : pages)
		__free_page(p);
}

int queued_traced;

void count_bio_queue(void *, struct request_queue *, struct bio *) { queued_traced++; }

/*
 * Bios submitted from inside a make-request function run after it returns:
 * those for a lower device first, then more for the same device, then the
 * ones that were pending before; each is checked (and charged to its group)
 * once, when it is submitted.
 */
void stacked_submission(struct ktest *t)
{
	struct stack_dev upper, lower;

	KTEST_ASSERT(t, upper.init(0, stack_make_request));
	KTEST_ASSERT(t, lower.init(1, stack_make_request));
	blk_queue_flag_set(QUEUE_FLAG_DISCARD, upper.q);
	blk_queue_flag_set(QUEUE_FLAG_DISCARD, lower.q);
	stack_devs[0] = &upper;
	stack_devs[1] = &lower;
	KTEST_ASSERT(t, upper.q->root_blkg && lower.q->root_blkg);
	u64 ios_upper = blkg_rwstat_total(&upper.q->root_blkg->stat_ios);
	u64 ios_lower = blkg_rwstat_total(&lower.q->root_blkg->stat_ios);
	stack_nr_seen = 0;
	stack_seen[15] = 0;
	queued_traced = 0;
	KTEST_ASSERT(t, register_trace_block_bio_queue(count_bio_queue, nullptr) == 0);
	struct bio *bio = stack_bio(&upper, 1);
	KTEST_ASSERT(t, bio);
	generic_make_request(bio);
	unregister_trace_block_bio_queue(count_bio_queue, nullptr);
	KTEST_EXPECT(t, current->bio_list == nullptr);
	/* Every bio that passed its checks is traced as queued, once, bio-based device or not. */
	KTEST_EXPECT_EQ(t, queued_traced, 5);
	static const int want[] = {1, 1010, 2, 1011, 3};
	KTEST_EXPECT_EQ(t, stack_nr_seen, 5);
	for (int i = 0; i < 5 && i < stack_nr_seen; i++)
		KTEST_EXPECT_EQ(t, stack_seen[i], want[i]);
	KTEST_EXPECT_EQ(t, stack_seen[15], 0);
	KTEST_EXPECT_EQ(t, blkg_rwstat_total(&upper.q->root_blkg->stat_ios) - ios_upper, 3ull);
	KTEST_EXPECT_EQ(t, blkg_rwstat_total(&lower.q->root_blkg->stat_ios) - ios_lower, 2ull);
	upper.exit();
	lower.exit();
}

/*
 * A bio whose queue refuses it at entry (the queue is dying) ends inside
 * the submission loop, after a make-request call that submitted nothing
 * let the older pending bios go on. Its completion asks its set's rescuer
 * for the task's pending bios, as an allocation from that set which cannot
 * reclaim does: the bio itself, already handed on, is not among them; it
 * ends once and the rescuer submits nothing.
 */
struct bio_set *entry_fail_set;
struct stack_dev *entry_fail_devs[3];	/* upper, a lower one that takes bios, a dying one */
struct bio *entry_fail_refused;
int entry_fail_ends;

/* The bio stays the case's to free: a second end must find it still there. */
void entry_fail_end(struct bio *bio)
{
	if (!__atomic_load_n(&entry_fail_ends, __ATOMIC_ACQUIRE))
		punt_bios_to_rescuer(entry_fail_set);
	__atomic_add_fetch(&entry_fail_ends, 1, __ATOMIC_RELEASE);
}

blk_qc_t entry_fail_make_request(struct request_queue *q, struct bio *bio)
{
	auto *dev = static_cast<struct stack_dev *>(q->queuedata);

	/* The upper device hands one bio to each lower device, in order; the lower ones submit nothing. */
	if (dev->id == 0) {
		struct bio *taken = stack_bio(entry_fail_devs[1], 10);
		struct bio *refused = bio_alloc_bioset(GFP_KERNEL, 0, entry_fail_set);

		if (taken)
			generic_make_request(taken);
		entry_fail_refused = refused;
		if (refused) {
			refused->bi_bdev = &entry_fail_devs[2]->bdev;
			refused->bi_iter.bi_sector = 20;
			refused->bi_iter.bi_size = 512;
			refused->bi_end_io = entry_fail_end;
			bio_set_op_attrs(refused, REQ_OP_DISCARD, 0);
			generic_make_request(refused);
		}
	}
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

void entry_failure_after_empty_call(struct ktest *t)
{
	struct stack_dev upper, taking, dying;

	entry_fail_set = bioset_create(2, 0);
	KTEST_ASSERT(t, entry_fail_set);
	KTEST_ASSERT(t, upper.init(0, entry_fail_make_request));
	KTEST_ASSERT(t, taking.init(1, entry_fail_make_request));
	KTEST_ASSERT(t, dying.init(2, entry_fail_make_request));
	entry_fail_devs[0] = &upper;
	entry_fail_devs[1] = &taking;
	entry_fail_devs[2] = &dying;
	for (auto *d : entry_fail_devs)
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, d->q);
	blk_set_queue_dying(dying.q);
	entry_fail_ends = 0;
	entry_fail_refused = nullptr;
	struct bio *bio = stack_bio(&upper, 1);
	KTEST_ASSERT(t, bio);
	generic_make_request(bio);
	KTEST_ASSERT(t, entry_fail_refused);
	KTEST_EXPECT(t, current->bio_list == nullptr);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&entry_fail_ends, __ATOMIC_ACQUIRE), 1);
	/* Whatever the rescuer was given has been submitted (and refused again) by now. */
	flush_workqueue(entry_fail_set->rescue_workqueue);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&entry_fail_ends, __ATOMIC_ACQUIRE), 1);
	bio_put(entry_fail_refused);
	upper.exit();
	taking.exit();
	dying.exit();
	bioset_free(entry_fail_set);
}

/* What a device saw of the cache flush sent to it, and how it ends it. */
struct {
	int calls;
	unsigned int opf, size;
	int error;		/* it ends the flush with this */
	sector_t fail_at;	/* and leaves this sector in the bio */
} issued_flush;

blk_qc_t flush_dev_make_request(struct request_queue *q, struct bio *bio)
{
	issued_flush.calls++;
	issued_flush.opf = bio->bi_opf;
	issued_flush.size = bio->bi_iter.bi_size;
	bio->bi_iter.bi_sector = issued_flush.fail_at;
	bio->bi_error = issued_flush.error;
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

/*
 * A cache flush of a device is an empty pre-flushed synchronous write,
 * waited for: its status is the result, and the sector the device left in
 * the bio (where it failed) is handed back when the caller asks for it. A
 * device without a disk, a disk without a queue and a queue that takes no
 * bios are no device to flush.
 */
void issue_flush_result(struct ktest *t)
{
	struct stack_dev dev;

	KTEST_ASSERT(t, dev.init(0, flush_dev_make_request));
	blk_queue_write_cache(dev.q, true, false);
	static const struct {
		const char *what;
		int error;
		bool want_sector;
	} cases[] = {
		{"a flush that succeeds", 0, true},
		{"a flush that fails", -EIO, true},
		{"a failure, no sector asked for", -EIO, false},
	};
	for (const auto &c : cases) {
		memset(&issued_flush, 0, sizeof(issued_flush));
		issued_flush.error = c.error;
		issued_flush.fail_at = 4242;
		sector_t sector = 1;
		KTEST_CASE_EQ(t, c.what, blkdev_issue_flush(&dev.bdev, GFP_KERNEL, c.want_sector ? &sector : nullptr),
			      c.error);
		KTEST_CASE_EQ(t, c.what, issued_flush.calls, 1);
		KTEST_CASE_EQ(t, c.what, issued_flush.opf >> REQ_OP_SHIFT, (unsigned int)REQ_OP_WRITE);
		const unsigned int flags = REQ_SYNC | REQ_NOIDLE | REQ_PREFLUSH;
		KTEST_CASE_EQ(t, c.what, issued_flush.opf & (flags | REQ_FUA), flags);
		KTEST_CASE_EQ(t, c.what, issued_flush.size, 0u);
		KTEST_CASE_EQ(t, c.what, sector, c.want_sector ? (sector_t)4242 : (sector_t)1);
	}

	memset(&issued_flush, 0, sizeof(issued_flush));
	struct block_device no_disk;
	memset(&no_disk, 0, sizeof(no_disk));
	KTEST_EXPECT_EQ(t, blkdev_issue_flush(&no_disk, GFP_KERNEL, nullptr), -ENXIO);
	dev.disk.queue = nullptr;
	KTEST_EXPECT_EQ(t, blkdev_issue_flush(&dev.bdev, GFP_KERNEL, nullptr), -ENXIO);
	dev.disk.queue = dev.q;
	make_request_fn_t *fn = dev.q->make_request_fn;
	dev.q->make_request_fn = nullptr;
	KTEST_EXPECT_EQ(t, blkdev_issue_flush(&dev.bdev, GFP_KERNEL, nullptr), -ENXIO);
	dev.q->make_request_fn = fn;
	KTEST_EXPECT_EQ(t, issued_flush.calls, 0);
	dev.exit();
}

int checked_ended, checked_error;

void checked_end(struct bio *bio)
{
	checked_ended++;
	checked_error = bio->bi_error;
}

blk_qc_t checked_make_request(struct request_queue *q, struct bio *bio)
{
	if (stack_nr_seen < 16)
		stack_seen[stack_nr_seen++] = (int)bio->bi_opf;
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

/*
 * A queue gets only the operations its device declared: a discard needs the
 * discard flag, a secure erase its own flag (discard alone is not enough), a
 * write-same a write-same limit; a flush on a device without a write cache
 * is done at once when empty and loses its flush flags when it has data.
 */
void submission_checks(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int op, flags;
		unsigned int size;
		unsigned long qflags;
		unsigned int write_same;
		int error;
		bool reaches;
		unsigned int opf_left;	/* the flag bits the device sees */
	} cases[] = {
		{"discard without support", REQ_OP_DISCARD, 0, 4096, 0, 0, -EOPNOTSUPP, false, 0},
		{"discard", REQ_OP_DISCARD, 0, 4096, 1UL << QUEUE_FLAG_DISCARD, 0, 0, true, 0},
		{"secure erase on a discard-only device", REQ_OP_SECURE_ERASE, 0, 4096, 1UL << QUEUE_FLAG_DISCARD, 0,
		 -EOPNOTSUPP, false, 0},
		{"secure erase", REQ_OP_SECURE_ERASE, 0, 4096,
		 (1UL << QUEUE_FLAG_DISCARD) | (1UL << QUEUE_FLAG_SECERASE), 0, 0, true, 0},
		{"write-same without a limit", REQ_OP_WRITE_SAME, 0, 4096, 0, 0, -EOPNOTSUPP, false, 0},
		{"write-same", REQ_OP_WRITE_SAME, 0, 4096, 0, 64, 0, true, 0},
		{"empty flush without a write cache", REQ_OP_WRITE, REQ_PREFLUSH, 0, 0, 0, 0, false, 0},
		{"flushed write without a write cache", REQ_OP_WRITE, REQ_PREFLUSH | REQ_FUA | REQ_SYNC, 4096, 0, 0, 0,
		 true, REQ_SYNC},
	};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct stack_dev dev;

		KTEST_ASSERT(t, dev.init(0, checked_make_request));
		dev.q->queue_flags |= c.qflags;
		dev.q->limits.max_write_same_sectors = c.write_same;
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		KTEST_ASSERT(t, bio);
		bio->bi_bdev = &dev.bdev;
		bio->bi_iter.bi_sector = 8;
		bio->bi_end_io = checked_end;
		bio_set_op_attrs(bio, c.op, c.flags);
		if (c.op == REQ_OP_DISCARD || c.op == REQ_OP_SECURE_ERASE)
			bio->bi_iter.bi_size = c.size;
		else if (c.size)
			bio_add_page(bio, page, c.size, 0);
		stack_nr_seen = 0;
		checked_ended = 0;
		checked_error = 1;
		generic_make_request(bio);
		KTEST_CASE_EQ(t, c.what, checked_ended, 1);
		KTEST_CASE_EQ(t, c.what, checked_error, c.error);
		KTEST_CASE_EQ(t, c.what, stack_nr_seen, c.reaches ? 1 : 0);
		if (c.reaches && stack_nr_seen)
			KTEST_CASE_EQ(t, c.what, (unsigned int)stack_seen[0] & ((1U << REQ_OP_SHIFT) - 1), c.opf_left);
		bio_put(bio);
		dev.exit();
	}
	__free_page(page);
}

struct block_device *remap_seen_bdev;
sector_t remap_seen_sector;

blk_qc_t remap_make_request(struct request_queue *q, struct bio *bio)
{
	remap_seen_bdev = bio->bi_bdev;
	remap_seen_sector = bio->bi_iter.bi_sector;
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

/*
 * A partition's bio with data is moved to the whole disk; one without (an
 * empty flush) reaches the queue as it was sent, unchecked against either
 * device's end.
 */
void partition_remap_by_size(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int flags, size;
		sector_t sector;
		bool remapped;
	} cases[] = {
		{"a write inside the partition", 0, 4096, 90, true},
		{"an empty flush", REQ_PREFLUSH, 0, 90, false},
		{"an empty flush past the partition's end", REQ_PREFLUSH, 0, 500, false},
	};
	constexpr sector_t PART_START = 1000, PART_SECTORS = 100;
	struct page *page = alloc_page(GFP_KERNEL);
	auto *part_inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));

	KTEST_ASSERT(t, page && part_inode);
	part_inode->i_size = (loff_t)(PART_SECTORS << 9);
	for (const auto &c : cases) {
		struct stack_dev dev;
		struct hd_struct part = {};
		struct block_device part_bdev = {};

		KTEST_ASSERT(t, dev.init(0, remap_make_request));
		/* A write cache: the empty flush is the device's to do, not finished at once. */
		blk_queue_write_cache(dev.q, true, false);
		dev.inode->i_size = 2048 << 9;
		part.start_sect = PART_START;
		part_bdev.bd_inode = part_inode;
		part_bdev.bd_disk = &dev.disk;
		part_bdev.bd_contains = &dev.bdev;
		part_bdev.bd_part = &part;
		part_bdev.bd_queue = dev.q;
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		KTEST_ASSERT(t, bio);
		bio->bi_bdev = &part_bdev;
		bio->bi_iter.bi_sector = c.sector;
		bio->bi_end_io = checked_end;
		bio_set_op_attrs(bio, REQ_OP_WRITE, c.flags);
		if (c.size)
			bio_add_page(bio, page, c.size, 0);
		remap_seen_bdev = nullptr;
		checked_ended = 0;
		checked_error = 1;
		generic_make_request(bio);
		KTEST_CASE_EQ(t, c.what, checked_ended, 1);
		KTEST_CASE_EQ(t, c.what, checked_error, 0);
		KTEST_CASE_EQ(t, c.what, remap_seen_bdev == (c.remapped ? &dev.bdev : &part_bdev), true);
		KTEST_CASE_EQ(t, c.what, remap_seen_sector, c.remapped ? PART_START + c.sector : c.sector);
		bio_put(bio);
		dev.exit();
	}
	kfree(part_inode);
	__free_page(page);
}

/* A fresh thread's one submission, and whether it had and then has an I/O context. */
struct io_context_probe {
	struct stack_dev *dev;
	struct page *page;
	unsigned int op;
	bool had, has;
	int done;
};

int io_context_probe_fn(void *arg)
{
	auto *p = static_cast<struct io_context_probe *>(arg);
	struct bio *bio = bio_alloc(GFP_KERNEL, 1);

	p->had = current->io_context != nullptr;
	if (bio) {
		bio->bi_bdev = &p->dev->bdev;
		bio->bi_iter.bi_sector = 8;
		bio->bi_end_io = checked_end;
		bio_set_op_attrs(bio, p->op, 0);
		if (p->op == REQ_OP_DISCARD)
			bio->bi_iter.bi_size = 4096;
		else
			bio_add_page(bio, p->page, 4096, 0);
		generic_make_request(bio);
		bio_put(bio);
	}
	p->has = current->io_context != nullptr;
	__atomic_store_n(&p->done, bio ? 1 : -1, __ATOMIC_RELEASE);
	return 0;
}

/*
 * A submitter gets its I/O context once its bio passed the device checks:
 * a bio the queue refuses leaves a task without one as it was.
 */
void submitter_io_context(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int op;
		bool has;
	} cases[] = {
		{"a write the device takes", REQ_OP_WRITE, true},
		{"a discard the device does not declare", REQ_OP_DISCARD, false},
	};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct stack_dev dev;

		KTEST_ASSERT(t, dev.init(0, checked_make_request));
		struct io_context_probe p = {.dev = &dev, .page = page, .op = c.op, .had = false, .has = false, .done = 0};
		checked_ended = 0;
		struct task_struct *task = kthread_run(io_context_probe_fn, &p, "ktest-ioc");
		KTEST_ASSERT(t, !IS_ERR(task));
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return __atomic_load_n(&p.done, __ATOMIC_ACQUIRE) != 0; }));
		KTEST_CASE_EQ(t, c.what, p.done, 1);
		KTEST_CASE_EQ(t, c.what, p.had, false);
		KTEST_CASE_EQ(t, c.what, p.has, c.has);
		KTEST_CASE_EQ(t, c.what, checked_ended, 1);
		dev.exit();
	}
	__free_page(page);
}

struct association_probe {
	struct css_set fake;			/* the thread's own set, its io state swapped */
	struct cgroup_subsys_state dead;	/* an io state that refuses references */
	int stage;				/* 1: about to associate, 2: done */
	int first, second;
	struct cgroup_subsys_state *css;
	long refs_before, refs_held, refs_after;
};

void dead_css_release(struct percpu_ref *ref) {}

int association_probe_fn(void *arg)
{
	auto *p = static_cast<struct association_probe *>(arg);
	struct io_context *ioc = get_task_io_context(current, GFP_KERNEL, NUMA_NO_NODE);
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);

	if (!ioc || !bio) {
		put_io_context(ioc);
		if (bio)
			bio_put(bio);
		__atomic_store_n(&p->stage, -1, __ATOMIC_RELEASE);
		return 0;
	}
	put_io_context(ioc);
	struct css_set *own = rcu_dereference_raw(current->cgroups);

	memcpy(&p->fake, own, sizeof(p->fake));
	WRITE_ONCE(p->fake.subsys[io_cgrp_id], &p->dead);
	rcu_assign_pointer(current->cgroups, &p->fake);
	p->refs_before = atomic_long_read(&ioc->refcount);
	__atomic_store_n(&p->stage, 1, __ATOMIC_RELEASE);
	p->first = bio_associate_current(bio);
	p->second = bio_associate_current(bio);
	p->css = bio->bi_css;
	p->refs_held = atomic_long_read(&ioc->refcount);
	rcu_assign_pointer(current->cgroups, own);
	bio_put(bio);
	p->refs_after = atomic_long_read(&ioc->refcount);
	__atomic_store_n(&p->stage, 2, __ATOMIC_RELEASE);
	return 0;
}

/*
 * A held-back bio tied to its submitter while the submitter's io state
 * is going offline: the association waits for the state the task moves
 * to and stores it, so a second call is refused and the bio holds one
 * reference on the I/O context, which its release gives back.
 */
void association_across_offline_group(struct ktest *t)
{
	auto *p = static_cast<struct association_probe *>(kzalloc(sizeof(struct association_probe), GFP_KERNEL));

	KTEST_ASSERT(t, p);
	KTEST_ASSERT(t, percpu_ref_init(&p->dead.refcnt, dead_css_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL) == 0);
	struct task_struct *task = kthread_run(association_probe_fn, p, "ktest-assoc");
	KTEST_ASSERT(t, !IS_ERR(task));
	KTEST_EXPECT(t, ktest_threads::yield_until([p] { return __atomic_load_n(&p->stage, __ATOMIC_ACQUIRE) != 0; }));
	/* The task is moving on: its set names the live root state again a moment later. */
	msleep(20);
	WRITE_ONCE(p->fake.subsys[io_cgrp_id], blkcg_root_css);
	KTEST_EXPECT(t, ktest_threads::yield_until([p] { return __atomic_load_n(&p->stage, __ATOMIC_ACQUIRE) == 2; }));
	KTEST_EXPECT_EQ(t, p->stage, 2);
	KTEST_EXPECT_EQ(t, p->first, 0);
	KTEST_EXPECT_EQ(t, p->second, -EBUSY);
	KTEST_EXPECT(t, p->css == blkcg_root_css);
	KTEST_EXPECT_EQ(t, p->refs_held, p->refs_before + 1);
	KTEST_EXPECT_EQ(t, p->refs_after, p->refs_before);
	/* A probe still running keeps its state: leaked, never freed under it. */
	if (p->stage != 2)
		return;
	percpu_ref_exit(&p->dead.refcnt);
	kfree(p);
}

/* A piece as a splitting device's make-request function got it. */
struct split_piece {
	sector_t sector;
	unsigned int sectors, segs;
	bool valid, nomerge;
	unsigned int front, back;	/* the first and last segment sizes recorded; 0 in a case: not checked */
};
struct split_piece split_pieces[8];
int split_nr;

blk_qc_t split_make_request(struct request_queue *q, struct bio *bio)
{
	blk_queue_split(q, &bio, q->bio_split);
	if (split_nr < 8)
		split_pieces[split_nr++] = {bio->bi_iter.bi_sector, bio_sectors(bio), bio->bi_phys_segments,
					    bio_flagged(bio, BIO_SEG_VALID), (bio->bi_opf & REQ_NOMERGE) != 0,
					    bio->bi_seg_front_size, bio->bi_seg_back_size};
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

/*
 * Splitting to the queue's limits: no piece holds more than 256 vectors; a
 * vector that leaves a gap at a virtual boundary starts the next piece; a
 * write-same bio is cut by its own limit; a vector is cut where the sector
 * limit falls, also inside a chunk larger than that limit. Each piece comes with its segment count made valid, and a
 * piece that was cut off merges with nothing.
 */
void split_to_limits(struct ktest *t)
{
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	static const struct {
		const char *what;
		unsigned int op;
		unsigned int nvecs;	/* 0: the two vectors of the gap case */
		unsigned int vec_len;	/* bytes of each vector, consecutive in pages */
		unsigned int size;	/* of a write-same bio */
		unsigned int max_sectors, max_segments, write_same;
		unsigned long virt_boundary;
		int pieces;
		struct split_piece want[2];
		unsigned int chunk;	/* the queue's chunk sectors */
	} cases[] = {
		{"300 vectors", REQ_OP_WRITE, 300, 512, 0, 4096, 1024, 0, 0, 2,
		 {{0, 256, 256, true, true}, {256, 44, 44, true, false}}},
		{"a gap at the virtual boundary", REQ_OP_WRITE, 0, 0, 0, 4096, 128, 0, 4095, 2,
		 {{0, 8, 1, true, true}, {8, 1, 1, true, false}}},
		{"write-same past its limit", REQ_OP_WRITE_SAME, 1, 512, 128 << 9, 4096, 128, 64, 0, 2,
		 {{0, 64, 1, true, true}, {64, 64, 1, true, false}}},
		{"a vector cut at the sector limit", REQ_OP_WRITE, 1, 8192, 0, 8, 128, 0, 0, 2,
		 {{0, 8, 1, true, true}, {8, 8, 1, true, false}}},
		/* One segment at most, 4 KiB blocks: no piece of whole blocks; the bio goes whole, truly counted. */
		{"no whole block fits the segment limit", REQ_OP_WRITE, 8, 512, 0, 4096, 1, 0, 0, 1,
		 {{0, 8, 8, true, false}}},
		/* A bio of one vector goes whole as one segment, or is cut like any other where it crosses a limit. */
		{"one vector within the limits", REQ_OP_READ, 1, 4096, 0, 4096, 128, 0, 0, 1,
		 {{0, 8, 1, true, false, 4096, 4096}}},
		{"one vector at the sector limit", REQ_OP_WRITE, 1, 4096, 0, 8, 128, 0, 0, 1,
		 {{0, 8, 1, true, false, 4096, 4096}}},
		{"one vector across a chunk boundary", REQ_OP_READ, 1, 4096, 0, 4096, 128, 0, 0, 2,
		 {{0, 4, 1, true, true, 0, 0}, {4, 4, 1, true, false, 2048, 2048}}, 4},
		/* Chunks larger than the sector limit: the limit still holds, for one vector and for several. */
		{"one vector past the limit, inside a chunk", REQ_OP_WRITE, 1, 8192, 0, 8, 128, 0, 0, 2,
		 {{0, 8, 1, true, true}, {8, 8, 1, true, false}}, 64},
		{"two vectors past the limit, inside a chunk", REQ_OP_WRITE, 2, 4096, 0, 8, 128, 0, 0, 2,
		 {{0, 8, 1, true, true}, {8, 8, 1, true, false}}, 64},
	};

	KTEST_ASSERT(t, pages);
	for (const auto &c : cases) {
		struct stack_dev dev;

		KTEST_ASSERT(t, dev.init(0, split_make_request));
		dev.q->limits.max_sectors = c.max_sectors;
		dev.q->limits.max_hw_sectors = c.max_sectors;
		dev.q->limits.max_segments = (unsigned short)c.max_segments;
		dev.q->limits.max_segment_size = 65536;
		dev.q->limits.max_write_same_sectors = c.write_same;
		dev.q->limits.virt_boundary_mask = c.virt_boundary;
		dev.q->limits.chunk_sectors = c.chunk;
		if (c.max_segments == 1)
			blk_queue_logical_block_size(dev.q, 4096);
		struct bio *bio = bio_alloc_bioset(GFP_KERNEL, c.nvecs ? c.nvecs : 2, nullptr);
		KTEST_ASSERT(t, bio);
		bio->bi_bdev = &dev.bdev;
		bio->bi_end_io = checked_end;
		bio_set_op_attrs(bio, c.op, 0);
		if (!c.nvecs) {
			bio_add_page(bio, pages, 4096, 0);
			bio_add_page(bio, pages + 1, 512, 512);	/* starts off the boundary */
		}
		/* Vectors alternate between the two pages: none joins the one before it. */
		for (unsigned int i = 0; i < c.nvecs; i++)
			KTEST_EXPECT_EQ(t, bio_add_page(bio, pages + i % 2, c.vec_len, (i / 2 * c.vec_len) % 4096),
					(int)c.vec_len);
		if (c.size)
			bio->bi_iter.bi_size = c.size;
		split_nr = 0;
		checked_ended = 0;
		checked_error = 1;
		generic_make_request(bio);
		KTEST_CASE_EQ(t, c.what, split_nr, c.pieces);
		for (int i = 0; i < c.pieces && i < split_nr; i++) {
			KTEST_CASE_EQ(t, c.what, split_pieces[i].sector, c.want[i].sector);
			KTEST_CASE_EQ(t, c.what, split_pieces[i].sectors, c.want[i].sectors);
			KTEST_CASE_EQ(t, c.what, split_pieces[i].segs, c.want[i].segs);
			KTEST_CASE_EQ(t, c.what, split_pieces[i].valid, c.want[i].valid);
			KTEST_CASE_EQ(t, c.what, split_pieces[i].nomerge, c.want[i].nomerge);
			if (c.want[i].front) {
				KTEST_CASE_EQ(t, c.what, split_pieces[i].front, c.want[i].front);
				KTEST_CASE_EQ(t, c.what, split_pieces[i].back, c.want[i].back);
			}
		}
		KTEST_CASE_EQ(t, c.what, checked_ended, 1);
		KTEST_CASE_EQ(t, c.what, checked_error, 0);
		bio_put(bio);
		dev.exit();
	}
	__free_pages(pages, 1);
}

/* Reads or writes one of the queue's attribute files as sysfs would: the length, or an error. */
ssize_t queue_attr_io(struct request_queue *q, const char *name, const char *text, char *page)
{
	const struct kobj_type *ktype = q->kobj.ktype;

	for (struct attribute **a = ktype->default_attrs; *a; a++) {
		if (strcmp((*a)->name, name))
			continue;
		if (text)
			return ktype->sysfs_ops->store(&q->kobj, *a, text, strlen(text));
		memset(page, 0, PAGE_SIZE);
		return ktype->sysfs_ops->show(&q->kobj, *a, page);
	}
	return -ENOENT;
}

/*
 * The files of a queue's directory: each shows its limit or switch, the
 * writable ones take what they may and refuse the rest, in order.
 */
void queue_attributes(struct ktest *t)
{
	static const struct {
		const char *name;
		const char *write;	/* nullptr: only read */
		int error;		/* of the write; 0: it takes the whole text */
		const char *shows;	/* afterwards */
	} steps[] = {
		{"read_ahead_kb", nullptr, 0, "128\n"},
		{"read_ahead_kb", "256", 0, "256\n"},
		{"max_segment_size", nullptr, 0, "65536\n"},
		{"max_integrity_segments", nullptr, 0, "0\n"},
		{"minimum_io_size", nullptr, 0, "512\n"},
		{"optimal_io_size", nullptr, 0, "0\n"},
		{"max_sectors_kb", "256", -EINVAL, "512\n"},	/* above the device's limit of 128 */
		{"max_sectors_kb", "128", 0, "128\n"},
		{"rotational", "0", 0, "0\n"},
		{"rotational", "1", 0, "1\n"},
		{"nomerges", "2", 0, "2\n"},
		{"nomerges", "1", 0, "1\n"},
		{"rq_affinity", nullptr, 0, "1\n"},
		{"rq_affinity", "2", 0, "2\n"},
		{"rq_affinity", "3", 0, "2\n"},	/* taken, and nothing changes */
		{"rq_affinity", "0", 0, "0\n"},
		{"iostats", "0", 0, "0\n"},
		{"iostats", "1", 0, "1\n"},
		{"add_random", nullptr, 0, "0\n"},
		{"add_random", "1", 0, "1\n"},
		{"write_cache", nullptr, 0, "write through\n"},
		{"write_cache", "write back\n", 0, "write back\n"},
		{"write_cache", "writeback", -EINVAL, "write back\n"},
		{"write_cache", "none", 0, "write through\n"},
		{"dax", nullptr, 0, "0\n"},
		{"nr_requests", "5000000000", -EINVAL, "8\n"},
		{"nr_requests", "2", 0, "4\n"},	/* raised to the least */
		{"max_sectors_kb", "2", -EINVAL, "128\n"},	/* below a page */
		{"read_ahead_kb", "-1", -EINVAL, "256\n"},
		{"read_ahead_kb", "12x", -EINVAL, "256\n"},
		{"read_ahead_kb", "255", 0, "252\n"},	/* whole pages */
		{"discard_max_bytes", "6144", -EINVAL, "0\n"},	/* not whole 4 KiB units */
		{"discard_max_bytes", "8192", 0, "8192\n"},
		{"discard_max_bytes", "2097152", 0, "1048576\n"},	/* the device's largest */
	};
	struct fake_queue fq;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(8));
	fq.q->limits.max_dev_sectors = 256;
	fq.q->limits.discard_granularity = 4096;
	fq.q->limits.max_hw_discard_sectors = 2048;
	for (const auto &st : steps) {
		if (st.write) {
			const ssize_t ret = queue_attr_io(fq.q, st.name, st.write, page);
			KTEST_CASE_EQ(t, st.name, ret, st.error ? (ssize_t)st.error : (ssize_t)strlen(st.write));
		}
		KTEST_CASE_EQ(t, st.name, queue_attr_io(fq.q, st.name, nullptr, page), (ssize_t)strlen(st.shows));
		KTEST_CASE_EQ(t, st.name, strcmp(page, st.shows), 0);
	}
	fq.exit();
	kfree(page);
}

/*
 * A request-function queue works with any limit its "nr_requests" file
 * takes, also one past what an int holds, or whose half again is: its
 * first requests are handed out without waiting, the list is neither full
 * nor congested after them, and a tag map keeps the depth asked for.
 */
void legacy_nr_requests_large(struct ktest *t)
{
	static const char *const values[] = {"1500000000", "2000000000", "3000000000", "4294967295"};
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));

	KTEST_ASSERT(t, page);
	for (const char *v : values) {
		struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
		KTEST_ASSERT(t, q);
		KTEST_CASE_EQ(t, v, queue_attr_io(q, "nr_requests", v, page), (ssize_t)strlen(v));
		struct request *rqs[4];
		for (auto &rq : rqs) {
			rq = blk_get_request(q, REQ_OP_WRITE, GFP_NOWAIT);
			KTEST_CASE_EQ(t, v, IS_ERR(rq), false);
		}
		KTEST_CASE_EQ(t, v, q->root_rl.flags & 1U, 0U);
		KTEST_CASE_EQ(t, v, bdi_write_congested(q->backing_dev_info), 0);
		for (struct request *rq : rqs)
			if (!IS_ERR(rq))
				blk_put_request(rq);
		KTEST_CASE_EQ(t, v, blk_queue_init_tags(q, 64, nullptr, BLK_TAG_ALLOC_FIFO), 0);
		KTEST_CASE_EQ(t, v, q->queue_tags ? q->queue_tags->max_depth : -1, 64);
		blk_cleanup_queue(q);
	}
	kfree(page);
}

/*
 * On a virtual-boundary device the protection data obeys the gap rule too:
 * a bio whose tuples would follow the request's with a gap is not merged
 * at either end, and the request stays mergeable; without the gap it merges.
 */
void integrity_merge_gap(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int first_len;	/* bytes of protection data of the earlier bio, from offset 0 */
		int want;
	} cases[] = {
		{"tuples ending off the boundary", 64, 0},
		{"tuples filling the boundary unit", 4096, 1},
	};
	struct fake_queue fq;
	struct page *pages = alloc_pages(GFP_KERNEL, 2);

	KTEST_ASSERT(t, pages);
	KTEST_ASSERT(t, fq.init(8));
	blk_queue_virt_boundary(fq.q, 4095);
	fq.q->limits.max_integrity_segments = 8;
	for (const auto &c : cases) {
		for (int front = 0; front < 2; front++) {
			struct bio *bios[2];

			for (int i = 0; i < 2; i++) {
				bios[i] = bio_alloc(GFP_KERNEL, 1);
				KTEST_ASSERT(t, bios[i]);
				bios[i]->bi_bdev = &fq.bdev;
				bio_set_op_attrs(bios[i], REQ_OP_WRITE, 0);
				bios[i]->bi_iter.bi_sector = front ? 8 * (sector_t)(1 - i) : 8 * (sector_t)i;
				bio_add_page(bios[i], pages + i, 4096, 0);
				struct bio_integrity_payload *bip = bio_integrity_alloc(bios[i], GFP_KERNEL, 1);
				KTEST_ASSERT(t, !IS_ERR(bip));
				/* The tuples of whichever comes first on the disk end where the case says. */
				const unsigned int len = i == front ? c.first_len : 64;
				KTEST_EXPECT_EQ(t, bio_integrity_add_page(bios[i], pages + 2 + i, len, 0), (int)len);
			}
			struct request rq;
			blk_rq_init(fq.q, &rq);
			rq.cmd_type = REQ_TYPE_FS;
			rq.cmd_flags = (REQ_OP_WRITE << REQ_OP_SHIFT) | (1U << __REQ_INTEGRITY);
			rq.bio = rq.biotail = bios[0];
			rq.__sector = bios[0]->bi_iter.bi_sector;
			rq.__data_len = 4096;
			rq.nr_phys_segments = 1;
			rq.nr_integrity_segments = 1;
			rq.rq_disk = &fq.disk;
			const int got = front ? ll_front_merge_fn(fq.q, &rq, bios[1]) : ll_back_merge_fn(fq.q, &rq, bios[1]);
			KTEST_CASE_EQ(t, c.what, got, c.want);
			KTEST_CASE_EQ(t, c.what, (rq.cmd_flags & REQ_NOMERGE) != 0, false);
			bio_put(bios[0]);
			bio_put(bios[1]);
		}
	}
	fq.exit();
	__free_pages(pages, 2);
}

/*
 * Which bios may join a request at all: only a file-system request takes
 * one (never a pass-through command), not one a request-function driver
 * keeps private data for, and a write-same bio only when it repeats the
 * same block as the request; discards, which carry no data, join as any
 * other bio does.
 */
void merge_compatibility(struct ktest *t)
{
	static const struct {
		const char *what;
		unsigned int cmd_type;
		unsigned int op;
		bool legacy_special;	/* on a request-function queue, with driver data */
		bool other_page;	/* the bio's data is another page */
		bool ok;
	} cases[] = {
		{"a write", REQ_TYPE_FS, REQ_OP_WRITE, false, false, true},
		{"a write into a pass-through command", REQ_TYPE_BLOCK_PC, REQ_OP_WRITE, false, false, false},
		{"a write into a prepared driver request", REQ_TYPE_FS, REQ_OP_WRITE, true, false, false},
		{"write-same of the same block", REQ_TYPE_FS, REQ_OP_WRITE_SAME, false, false, true},
		{"write-same of another block", REQ_TYPE_FS, REQ_OP_WRITE_SAME, false, true, false},
		{"a discard", REQ_TYPE_FS, REQ_OP_DISCARD, false, false, true},
		{"a secure erase", REQ_TYPE_FS, REQ_OP_SECURE_ERASE, false, false, true},
	};
	struct fake_queue fq;
	struct page *pages = alloc_pages(GFP_KERNEL, 1);

	KTEST_ASSERT(t, pages);
	KTEST_ASSERT(t, fq.init(8));
	struct request_queue *sq = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, sq);
	for (const auto &c : cases) {
		struct bio *bios[2];

		for (int i = 0; i < 2; i++) {
			bios[i] = bio_alloc(GFP_KERNEL, 1);
			KTEST_ASSERT(t, bios[i]);
			bios[i]->bi_bdev = &fq.bdev;
			bio_set_op_attrs(bios[i], c.op, 0);
			bios[i]->bi_iter.bi_sector = 8 * (sector_t)i;
			bio_add_page(bios[i], pages + (i && c.other_page), 512, 0);
		}
		struct request rq;
		blk_rq_init(c.legacy_special ? sq : fq.q, &rq);
		rq.cmd_type = c.cmd_type;
		rq.cmd_flags = c.op << REQ_OP_SHIFT;
		rq.bio = rq.biotail = bios[0];
		rq.__sector = 0;
		rq.__data_len = 512;
		rq.rq_disk = &fq.disk;
		if (c.legacy_special)
			rq.special = &rq;
		KTEST_CASE_EQ(t, c.what, blk_rq_merge_ok(&rq, bios[1]), c.ok);
		bio_put(bios[0]);
		bio_put(bios[1]);
	}
	blk_cleanup_queue(sq);
	fq.exit();
	__free_pages(pages, 1);
}

/* The bios a bulk operation sent, in order: sector and sectors of each. */
sector_t bulk_seen[8][2];
int bulk_nr;

blk_qc_t bulk_make_request(struct request_queue *q, struct bio *bio)
{
	if (bulk_nr < 8) {
		bulk_seen[bulk_nr][0] = bio->bi_iter.bi_sector;
		bulk_seen[bulk_nr][1] = bio_sectors(bio);
	}
	bulk_nr++;
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

/*
 * A range too large for one bio goes out as a chain of the largest bios
 * that hold whole logical blocks: on a device of 512-byte blocks the
 * largest a 32-bit byte size allows, on one of 4096-byte blocks that
 * rounded down to a block, so no bio starts or ends inside one.
 */
void bulk_ops_whole_blocks(struct ktest *t)
{
	static const struct {
		const char *what;
		bool write_same;
		unsigned short lbs;
		sector_t count;
		int nr;
		sector_t want[3][2];
		unsigned int granularity, alignment;	/* of discards, in bytes */
		sector_t start;
	} cases[] = {
		{"write-same, 512-byte blocks", true, 512, 8388608, 2, {{0, 8388607}, {8388607, 1}}},
		{"write-same, 4096-byte blocks", true, 4096, 16777216, 3,
		 {{0, 8388600}, {8388600, 8388600}, {16777200, 16}}},
		{"discard, 512-byte blocks", false, 512, 16777216, 3,
		 {{0, 8388607}, {8388607, 8388607}, {16777214, 2}}},
		{"discard, 4096-byte blocks", false, 4096, 16777216, 3,
		 {{0, 8388600}, {8388600, 8388600}, {16777200, 16}}},
		/* A split discard ends on the device's granularity (plus its alignment), wherever it starts. */
		{"discard starting off the granularity", false, 512, 8388608, 2, {{3, 8388605}, {8388608, 3}}, 4096, 0, 3},
		{"discard shorter than the granularity", false, 512, 4, 1, {{3, 4}}, 4096, 0, 3},
		{"discard on an offset granularity", false, 512, 8388608, 2, {{0, 8388602}, {8388602, 6}}, 4096, 1024, 0},
	};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct stack_dev dev;

		KTEST_ASSERT(t, dev.init(0, bulk_make_request));
		blk_queue_logical_block_size(dev.q, c.lbs);
		dev.q->limits.discard_granularity = c.granularity;
		dev.q->limits.discard_alignment = c.alignment;
		dev.q->limits.max_write_same_sectors = UINT_MAX;
		dev.q->queue_flags |= 1UL << QUEUE_FLAG_DISCARD;
		bulk_nr = 0;
		const int ret = c.write_same ? blkdev_issue_write_same(&dev.bdev, c.start, c.count, GFP_KERNEL, page)
					     : blkdev_issue_discard(&dev.bdev, c.start, c.count, GFP_KERNEL, 0);
		KTEST_CASE_EQ(t, c.what, ret, 0);
		KTEST_CASE_EQ(t, c.what, bulk_nr, c.nr);
		for (int i = 0; i < c.nr && i < bulk_nr; i++) {
			KTEST_CASE_EQ(t, c.what, bulk_seen[i][0], c.want[i][0]);
			KTEST_CASE_EQ(t, c.what, bulk_seen[i][1], c.want[i][1]);
		}
		dev.exit();
	}
	__free_page(page);
}

/*
 * What submit_bio counts: a write-same bio is one logical block of written
 * data however many sectors it covers, a read its size in sectors.
 */
void submit_accounting(struct ktest *t)
{
	struct stack_dev dev;
	struct page *page = alloc_page(GFP_KERNEL);
	static unsigned long before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, dev.init(0, checked_make_request));
	blk_queue_logical_block_size(dev.q, 4096);
	dev.q->limits.max_write_same_sectors = 1024;
	static const struct {
		unsigned int op, size;
		unsigned long pgpgout, pgpgin;
	} cases[] = {{REQ_OP_WRITE_SAME, 1 << 20, 8, 0}, {REQ_OP_WRITE, 4096, 8, 0}, {REQ_OP_READ, 2048, 0, 4}};
	for (const auto &c : cases) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		KTEST_ASSERT(t, bio);
		bio->bi_bdev = &dev.bdev;
		bio->bi_end_io = checked_end;
		bio_set_op_attrs(bio, c.op, 0);
		bio_add_page(bio, page, c.op == REQ_OP_WRITE_SAME ? 4096 : c.size, 0);
		bio->bi_iter.bi_size = c.size;	/* a write-same covers more than its one block */
		all_vm_events(before);
		submit_bio(bio);
		all_vm_events(after);
		KTEST_EXPECT_EQ(t, after[PGPGOUT] - before[PGPGOUT], c.pgpgout);
		KTEST_EXPECT_EQ(t, after[PGPGIN] - before[PGPGIN], c.pgpgin);
		bio_put(bio);
	}
	dev.exit();
	__free_page(page);
}

/* A driver that answers from a script and notes what it was handed; it stops its queue on a busy answer. */
struct {
	int answers[8];
	int nr_answers;
	int calls;
	sector_t seen[8];
	bool last[8];
	bool listed[8];
	bool keep_running;	/* busy without stopping the queue */
} scripted;

int scripted_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	const int i = scripted.calls++;
	const int answer = i < scripted.nr_answers ? scripted.answers[i] : BLK_MQ_RQ_QUEUE_OK;

	if (i < 8) {
		scripted.seen[i] = blk_rq_pos(rq);
		scripted.last[i] = bd->last;
		scripted.listed[i] = bd->list != nullptr;
	}
	blk_mq_start_request(rq);
	if (answer == BLK_MQ_RQ_QUEUE_OK)
		blk_mq_complete_request(rq, 0);
	else if (answer == BLK_MQ_RQ_QUEUE_BUSY && !scripted.keep_running)
		blk_mq_stop_hw_queue(hctx);
	return answer;
}

constinit const struct blk_mq_ops scripted_ops = {
	.queue_rq = scripted_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = fake_complete,
};

template <typename... A> void script(A... answers)
{
	memset(&scripted, 0, sizeof(scripted));
	((scripted.answers[scripted.nr_answers++] = answers), ...);
}

/*
 * A queue run hands the driver the staged requests in order, tells it which
 * is the last, and gives it a list of its own once two or more still wait.
 * A busy answer leaves the refused request and all after it, in order, at
 * the head of the dispatch list, unstarted, until the queue is started
 * again; an error or an answer the driver may not give ends the request
 * with -EIO, the latter reported.
 */
void dispatch_answers(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	struct fake_queue fq;

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, fq.init(32, 0, &scripted_ops));
	blk_mq_stop_hw_queues(fq.q);
	ended = 0;
	last_error = 1;
	for (int i = 0; i < 4; i++)
		blk_mq_make_request(fq.q, make_bio(&fq, page, (sector_t)i * 100, 8));
	script(BLK_MQ_RQ_QUEUE_OK, BLK_MQ_RQ_QUEUE_BUSY);
	blk_mq_start_hw_queues(fq.q);
	KTEST_EXPECT_EQ(t, scripted.calls, 2);
	KTEST_EXPECT_EQ(t, ended, 1);
	KTEST_EXPECT_EQ(t, scripted.seen[0], (sector_t)0);
	KTEST_EXPECT_EQ(t, scripted.seen[1], (sector_t)100);
	KTEST_EXPECT(t, !scripted.last[0] && !scripted.last[1]);
	KTEST_EXPECT(t, !scripted.listed[0] && scripted.listed[1]);
	struct blk_mq_hw_ctx *hctx = fq.q->queue_hw_ctx[0];
	struct request *rq;
	sector_t want = 100;
	int waiting = 0;
	list_for_each_entry(rq, &hctx->dispatch, queuelist) {
		KTEST_EXPECT_EQ(t, blk_rq_pos(rq), want);
		KTEST_EXPECT(t, !blk_mq_request_started(rq));
		want += 100;
		waiting++;
	}
	KTEST_EXPECT_EQ(t, waiting, 3);
	KTEST_EXPECT(t, test_bit(BLK_MQ_S_STOPPED, &hctx->state));
	schedule();
	KTEST_EXPECT_EQ(t, scripted.calls, 2);	/* stopped: the rerun waits for the start */

	script(BLK_MQ_RQ_QUEUE_OK, BLK_MQ_RQ_QUEUE_ERROR, 42);
	const u64 seq = ktest_log::seq_now();
	blk_mq_start_hw_queues(fq.q);
	KTEST_EXPECT_EQ(t, scripted.calls, 3);
	for (int i = 0; i < 3; i++)
		KTEST_EXPECT_EQ(t, scripted.seen[i], (sector_t)(100 + 100 * i));
	KTEST_EXPECT(t, !scripted.last[0] && !scripted.last[1] && scripted.last[2]);
	KTEST_EXPECT(t, list_empty(&hctx->dispatch));
	KTEST_EXPECT_EQ(t, ended, 4);
	KTEST_EXPECT_EQ(t, last_error, -EIO);
	static char log[2048], dict[512];
	ktest_log::since(seq, log, sizeof(log), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(log, "blk-mq: bad return on queue: 42\n") != nullptr);
	fq.exit();
	__free_page(page);
}

/*
 * A synchronous write without a plug goes straight to the driver, told it
 * is the last; one the driver is busy for, or whose context is stopped,
 * waits on the software queue for a run; one the driver fails ends with
 * -EIO and no cookie.
 */
void direct_issue_answers(struct ktest *t)
{
	enum Answer { TAKEN, BUSY, FAILED, STOPPED };
	static const struct {
		const char *what;
		Answer answer;
		int calls;	/* before the queue is started again */
		int error;
	} cases[] = {
		{"taken", TAKEN, 1, 0},
		{"busy, then dispatched by a run", BUSY, 2, 0},
		{"failed", FAILED, 1, -EIO},
		{"on a stopped context", STOPPED, 0, 0},
	};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	KTEST_ASSERT(t, !current->plug);
	for (const auto &c : cases) {
		struct fake_queue fq;

		KTEST_ASSERT(t, fq.init(32, 0, &scripted_ops));
		if (c.answer == BUSY)
			script(BLK_MQ_RQ_QUEUE_BUSY);
		else if (c.answer == FAILED)
			script(BLK_MQ_RQ_QUEUE_ERROR);
		else
			script();
		scripted.keep_running = true;
		if (c.answer == STOPPED)
			blk_mq_stop_hw_queues(fq.q);
		ended = 0;
		last_error = 1;
		struct bio *bio = make_bio(&fq, page, 64, 8);
		KTEST_ASSERT(t, bio);
		bio->bi_opf |= REQ_SYNC;
		const blk_qc_t cookie = blk_mq_make_request(fq.q, bio);
		KTEST_CASE_EQ(t, c.what, cookie == BLK_QC_T_NONE, c.answer == FAILED);
		if (c.answer != STOPPED) {
			KTEST_CASE_EQ(t, c.what, scripted.last[0], true);
			KTEST_CASE_EQ(t, c.what, scripted.listed[0], false);
		}
		KTEST_EXPECT(t, ktest_threads::yield_until(
					[&] { return c.answer == STOPPED || READ_ONCE(ended) > 0; }));
		KTEST_CASE_EQ(t, c.what, scripted.calls, c.calls);
		if (c.answer == STOPPED) {
			KTEST_CASE_EQ(t, c.what, ended, 0);
			blk_mq_start_hw_queues(fq.q);
			KTEST_CASE_EQ(t, c.what, scripted.calls, 1);
		}
		KTEST_CASE_EQ(t, c.what, ended, 1);
		KTEST_CASE_EQ(t, c.what, last_error, c.error);
		fq.exit();
	}
	__free_page(page);
}

/* A submitter held at a frozen queue's entry: what it submits and how the wait ended. */
struct entry_waiter {
	struct stack_dev *dev;
	struct bio *bio;
	bool done;
};

int entry_reached, entry_ended, entry_error;

void entry_end(struct bio *bio)
{
	entry_error = bio->bi_error;
	__atomic_store_n(&entry_ended, 1, __ATOMIC_RELEASE);
}

blk_qc_t entry_make_request(struct request_queue *q, struct bio *bio)
{
	entry_reached++;
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

int entry_submit_fn(void *arg)
{
	auto *w = static_cast<struct entry_waiter *>(arg);

	generic_make_request(w->bio);
	ktest_threads::set_done(w->done);
	return ktest_threads::park_until_stopped();
}

/*
 * A frozen queue holds its submitters at the entry: one that may not wait
 * is told -EBUSY, the others sleep until the freeze ends, then go on; a
 * queue that dies meanwhile fails their bios with -EIO, and refuses an
 * entry with -ENODEV from then on.
 */
void queue_entry_during_freeze(struct ktest *t)
{
	static const struct {
		const char *what;
		bool dies;
	} cases[] = {
		{"the freeze ends", false},
		{"the queue dies", true},
	};
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, page);
	for (const auto &c : cases) {
		struct stack_dev dev;
		struct entry_waiter w = {};

		KTEST_ASSERT(t, dev.init(0, entry_make_request));
		entry_reached = entry_ended = 0;
		entry_error = 1;
		w.dev = &dev;
		w.bio = bio_alloc(GFP_KERNEL, 1);
		KTEST_ASSERT(t, w.bio);
		w.bio->bi_bdev = &dev.bdev;
		w.bio->bi_iter.bi_sector = 8;
		w.bio->bi_end_io = entry_end;
		bio_set_op_attrs(w.bio, REQ_OP_WRITE, 0);
		bio_add_page(w.bio, page, 4096, 0);
		blk_mq_freeze_queue(dev.q);
		KTEST_CASE_EQ(t, c.what, blk_queue_enter(dev.q, true), -EBUSY);
		struct task_struct *k = kthread_run(entry_submit_fn, &w, "ktest-qenter");
		KTEST_ASSERT(t, !IS_ERR(k));
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_asleep(k); }));
		KTEST_CASE_EQ(t, c.what, entry_reached, 0);
		KTEST_CASE_EQ(t, c.what, __atomic_load_n(&entry_ended, __ATOMIC_ACQUIRE), 0);
		if (c.dies)
			blk_set_queue_dying(dev.q);
		else
			blk_mq_unfreeze_queue(dev.q);
		KTEST_EXPECT(t, ktest_threads::yield_until([&] { return ktest_threads::is_done(w.done); }));
		KTEST_CASE_EQ(t, c.what, __atomic_load_n(&entry_ended, __ATOMIC_ACQUIRE), 1);
		KTEST_CASE_EQ(t, c.what, entry_reached, c.dies ? 0 : 1);
		KTEST_CASE_EQ(t, c.what, entry_error, c.dies ? -EIO : 0);
		if (c.dies) {
			KTEST_CASE_EQ(t, c.what, blk_queue_enter(dev.q, false), -ENODEV);
		} else {
			KTEST_CASE_EQ(t, c.what, blk_queue_enter(dev.q, true), 0);
			blk_queue_exit(dev.q);
		}
		kthread_stop(k);
		bio_put(w.bio);
		dev.exit();
	}
	__free_page(page);
}

/* The driver's part of each request: the work that completes it from the next processor. */
struct remote_pdu {
	struct work_struct work;
};

void remote_complete_fn(struct work_struct *work)
{
	struct request *rq = reinterpret_cast<struct request *>(container_of(work, struct remote_pdu, work)) - 1;

	blk_mq_complete_request(rq, 0);
}

int remote_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	auto *pdu = static_cast<struct remote_pdu *>(blk_mq_rq_to_pdu(rq));

	blk_mq_start_request(rq);
	INIT_WORK(&pdu->work, remote_complete_fn);
	const unsigned int next = cpumask_next((int)raw_smp_processor_id(), cpu_online_mask);
	queue_work_on((int)(next < nr_cpu_ids ? next : cpumask_first(cpu_online_mask)), system_wq, &pdu->work);
	return BLK_MQ_RQ_QUEUE_OK;
}

/* Where each completion ran against where its request was submitted. */
int remote_home_misses;

void remote_done(struct request *rq)
{
	if ((int)raw_smp_processor_id() != (int)rq->mq_ctx->cpu && cpu_online(rq->mq_ctx->cpu))
		__atomic_add_fetch(&remote_home_misses, 1, __ATOMIC_RELAXED);
	blk_mq_end_request(rq, rq->errors);
}

constinit const struct blk_mq_ops remote_ops = {
	.queue_rq = remote_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = remote_done,
};

int remote_bios_ended;

void remote_bio_end(struct bio *bio)
{
	__atomic_add_fetch(&remote_bios_ended, 1, __ATOMIC_RELAXED);
	bio_put(bio);
}

struct remote_submitter {
	struct fake_queue *fq;
	struct page *page;
	int index;
	int submitted;
	bool done;
};

constexpr int REMOTE_BIOS = 150;

int remote_submit_fn(void *arg)
{
	auto *s = static_cast<struct remote_submitter *>(arg);

	for (int i = 0; i < REMOTE_BIOS; i++) {
		struct bio *bio = make_bio(s->fq, s->page, (sector_t)(s->index * 100000 + i * 16), 8);

		if (!bio)
			break;
		bio->bi_end_io = remote_bio_end;
		/* Synchronous, plugged and plain asynchronous submissions in turn. */
		if (i % 3 == 0)
			bio->bi_opf |= REQ_SYNC;
		struct blk_plug plug;
		if (i % 3 == 1)
			blk_start_plug(&plug);
		generic_make_request(bio);
		if (i % 3 == 1)
			blk_finish_plug(&plug);
		s->submitted++;
		if (i % 16 == 0)
			schedule();
	}
	ktest_threads::set_done(s->done);
	return ktest_threads::park_until_stopped();
}

/*
 * Submitters on every processor of a queue with a hardware context each,
 * whose device completes on the next processor, while the queue is frozen
 * and thawed again and again: every bio ends, every completion runs on the
 * processor that submitted its request, and the queue's usage count comes
 * back to zero (a freeze finishes) once they are done.
 */
void completions_home_under_freezes(struct ktest *t)
{
	constexpr int SUBMITTERS = 3;
	struct page *page = alloc_page(GFP_KERNEL);
	auto *fq = static_cast<struct fake_queue *>(kzalloc(sizeof(struct fake_queue), GFP_KERNEL));
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));

	KTEST_ASSERT(t, page && fq && inode);
	fq->set.ops = &remote_ops;
	fq->set.nr_hw_queues = nr_cpu_ids;
	fq->set.queue_depth = 8;
	fq->set.numa_node = -1;
	fq->set.cmd_size = sizeof(struct remote_pdu);
	fq->set.flags = BLK_MQ_F_SHOULD_MERGE;
	KTEST_ASSERT(t, blk_mq_alloc_tag_set(&fq->set) == 0);
	fq->q = blk_mq_init_queue(&fq->set);
	KTEST_ASSERT(t, !IS_ERR(fq->q));
	fq->q->queuedata = &fq->dev;
	blk_queue_flag_set(QUEUE_FLAG_SAME_FORCE, fq->q);
	fq->disk.queue = fq->q;
	fq->bdev.bd_disk = &fq->disk;
	fq->bdev.bd_contains = &fq->bdev;
	fq->bdev.bd_part = &fq->disk.part0;
	fq->bdev.bd_queue = fq->q;
	fq->bdev.bd_inode = inode;
	remote_bios_ended = 0;
	remote_home_misses = 0;

	struct remote_submitter subs[SUBMITTERS] = {};
	struct task_struct *threads[SUBMITTERS];
	for (int i = 0; i < SUBMITTERS; i++) {
		subs[i] = {fq, page, i, 0, false};
		threads[i] = kthread_run(remote_submit_fn, &subs[i], "ktest-remote%d", i);
		KTEST_ASSERT(t, !IS_ERR(threads[i]));
	}
	auto all_done = [&] {
		for (auto &s : subs)
			if (!ktest_threads::is_done(s.done))
				return false;
		return true;
	};
	int freezes = 0;
	while (!all_done() && freezes < 60) {
		blk_mq_freeze_queue(fq->q);
		blk_mq_unfreeze_queue(fq->q);
		freezes++;
		schedule();
	}
	KTEST_EXPECT(t, ktest_threads::yield_until(all_done, 30000000000ULL));
	KTEST_EXPECT(t, ktest_threads::yield_until(
				[] { return __atomic_load_n(&remote_bios_ended, __ATOMIC_RELAXED) == SUBMITTERS * REMOTE_BIOS; },
				30000000000ULL));
	KTEST_EXPECT_EQ(t, __atomic_load_n(&remote_bios_ended, __ATOMIC_RELAXED), SUBMITTERS * REMOTE_BIOS);
	KTEST_EXPECT_EQ(t, __atomic_load_n(&remote_home_misses, __ATOMIC_RELAXED), 0);
	blk_mq_freeze_queue_start(fq->q);
	KTEST_EXPECT(t, ktest_threads::yield_until([&] { return percpu_ref_is_zero(&fq->q->q_usage_counter); }));
	if (percpu_ref_is_zero(&fq->q->q_usage_counter)) {
		blk_mq_unfreeze_queue(fq->q);
		fq->exit();
	}
	for (auto *k : threads)
		kthread_stop(k);
	kfree(fq);
	kfree(inode);
	__free_page(page);
}

/*
 * Ending the tag of a request that holds none (tag -1) stops the machine
 * instead of clearing the slot before the map; only in the boot that names
 * the suite.
 */
void end_tag_of_untagged_request_dies(struct ktest *t)
{
	if (!ktest_named("blk_tag_bug"))
		KTEST_SKIP(t, "ends the machine: run it by name");
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	KTEST_ASSERT(t, blk_queue_init_tags(q, 4, nullptr, BLK_TAG_ALLOC_FIFO) == 0);
	struct request *rq = blk_get_request(q, REQ_OP_READ, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	KTEST_ASSERT(t, rq->tag == -1);
	spin_lock_irq(q->queue_lock);
	blk_queue_end_tag(q, rq);
	spin_unlock_irq(q->queue_lock);
	ktest_fail(t, __FILE__, __LINE__, "returned from ending the tag of an untagged request");
}

} // namespace

KTEST_SUITE(blk_tag_bug, KTEST_CASE(end_tag_of_untagged_request_dies));

KTEST_SUITE(blk_mq, KTEST_CASE(split_and_chain), KTEST_CASE(bio_advance_kinds), KTEST_CASE(merge_window), KTEST_CASE(plugged_stream),
	    KTEST_CASE(bounce_write_same), KTEST_CASE(bulk_ops_whole_blocks),
	    KTEST_CASE(chunk_boundaries), KTEST_CASE(end_of_device), KTEST_CASE(merged_request_accounting), KTEST_CASE(request_merges), KTEST_CASE(limit_setters), KTEST_CASE(timeouts_and_requeue),
	    KTEST_CASE(partition_iterator), KTEST_CASE(sector_lookup), KTEST_CASE(part_table_growth), KTEST_CASE(bio_chain_copy), KTEST_CASE(pc_page_limits),
	    KTEST_CASE(tag_exhaustion), KTEST_CASE(tag_numbering), KTEST_CASE(tag_fair_share), KTEST_CASE(tag_share_failed_try_idle),
	    KTEST_CASE(tag_wait_woken), KTEST_CASE(tag_depth_update), KTEST_CASE(cpu_map), KTEST_CASE(pci_cpu_map), KTEST_CASE(hw_queue_count_under_hotplug), KTEST_CASE(kblockd_delayed_scheduling), KTEST_CASE(stack_limits),
	    KTEST_CASE(legacy_tags), KTEST_CASE(bio_zero_fill), KTEST_CASE(error_extent),
	    KTEST_CASE(bounce_isa), KTEST_CASE(bounce_segments), KTEST_CASE(single_queue_plug), KTEST_CASE(plug_merges), KTEST_CASE(plug_limit_per_queue), KTEST_CASE(plug_merge_fail_fast), KTEST_CASE(plug_sort_equal_sectors), KTEST_CASE(plug_flushed_before_blocking_on_a_lock), KTEST_CASE(request_clones), KTEST_CASE(disk_registry), KTEST_CASE(trace_records_and_teardown), KTEST_CASE(major_registry), KTEST_CASE(extended_disk_numbers), KTEST_CASE(removal_writes_back), KTEST_CASE(open_disk_outlives_cleanup), KTEST_CASE(disk_add_announced), KTEST_CASE(buffer_heads), KTEST_CASE(rescan_writes_back), KTEST_CASE(direct_io), KTEST_CASE(direct_io_async), KTEST_CASE(freeze_nesting), KTEST_CASE(t10_pi_profiles),
	    KTEST_CASE(integrity_payload), KTEST_CASE(integrity_segments), KTEST_CASE(bio_set_vectors),
	    KTEST_CASE(bio_set_slabs), KTEST_CASE(bio_full_clone), KTEST_CASE(bio_trim_ranges), KTEST_CASE(bio_rescuer), KTEST_CASE(append_bio_limits),
	    KTEST_CASE(mq_flush_sequence), KTEST_CASE(stacked_submission), KTEST_CASE(entry_failure_after_empty_call), KTEST_CASE(submission_checks), KTEST_CASE(partition_remap_by_size), KTEST_CASE(submitter_io_context), KTEST_CASE(association_across_offline_group),
	    KTEST_CASE(submit_accounting), KTEST_CASE(partial_completion), KTEST_CASE(split_to_limits), KTEST_CASE(queue_attributes), KTEST_CASE(integrity_merge_gap), KTEST_CASE(merge_compatibility),
	    KTEST_CASE(completion_during_timeout),
	    KTEST_CASE(tag_wait_after_depth_lowered), KTEST_CASE(tag_share_unmapped_context_idle),
	    KTEST_CASE(mq_files_through_teardown),
	    KTEST_CASE(read_pages_dirtied_again),
	    KTEST_CASE(integrity_no_whole_interval),
	    KTEST_CASE(rescan_during_removal),
	    KTEST_CASE(bounce_keeps_chained_error),
	    KTEST_CASE(t10_pi_large_intervals),
	    KTEST_CASE(busy_walk_after_depth_lowered),
	    KTEST_CASE(legacy_tags_round_robin), KTEST_CASE(limit_floors), KTEST_CASE(queue_stop_start_keeps_other_flags),
	    KTEST_CASE(direct_io_memory_fault), KTEST_CASE(direct_io_async_dsync),
	    KTEST_CASE(issue_flush_result), KTEST_CASE(plug_callback_once),
	    KTEST_CASE(major_long_name),
	    KTEST_CASE(integrity_partial_last_interval),
	    KTEST_CASE(timeout_scan_keeps_earlier_timer),
	    KTEST_CASE(bounce_short_read),
	    KTEST_CASE(dispatch_answers), KTEST_CASE(direct_issue_answers), KTEST_CASE(queue_entry_during_freeze),
	    KTEST_CASE(completions_home_under_freezes),
	    KTEST_CASE(tag_share_waiter_woken_by_own_frees),
	    KTEST_CASE(plugged_worker_sleeps_counted),
	    KTEST_CASE(legacy_nr_requests_large),
	    KTEST_CASE(legacy_tags_depth_cut),
	    KTEST_CASE(direct_io_async_write_drops_raced_cache));
/* Cases whose checks include a warning the kernel prints by design. */
KTEST_SUITE(blk_mq_warn, KTEST_CASE(integrity_advance_past_end),
	    KTEST_CASE(freeze_depth_nests_and_stays_balanced),
	    KTEST_CASE(legacy_tags_failed_growth));
