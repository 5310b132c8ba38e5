/*
 * The multi-queue request path from the inside: bios split and chained to
 * a parent that completes once, after its last child; a bio merges into
 * one of the eight newest requests of its software queue and never into an
 * older one; a plugged task's stream merges on the plug and reaches the
 * driver when the plug ends; a queue without a free tag refuses a
 * non-waiting allocation; buffer heads read, dirty and write single blocks
 * of a disk's page cache and leave the page when nobody holds them.
 */
#include <varno/ktest.h>
#include <varno/blkdev.h>
#include <varno/blk-mq.h>
#include <varno/bio.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/buffer_head.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>
#include <varno/fs.h>
#include <varno/backing-dev.h>

namespace {

/* A driver that records what reaches it and completes at once. */
struct fake_dev {
	int requests;
	unsigned int sectors[32];
	sector_t starts[32];
	char *data;		/* the disk's bytes, when it keeps them */
	sector_t fail_from;	/* requests reaching this sector fail */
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
	rq_for_each_segment(bv, rq, iter) {
		char *buf = (char *)page_address(bv.bv_page) + bv.bv_offset;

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

	bool init(unsigned int depth)
	{
		memset(this, 0, sizeof(*this));
		set.ops = &fake_ops;
		set.nr_hw_queues = 1;
		set.queue_depth = depth;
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

constexpr unsigned int DISK_BYTES = 64 * 1024;

constinit const struct block_device_operations fake_fops = {};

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

} // namespace

KTEST_SUITE(blk_mq, KTEST_CASE(split_and_chain), KTEST_CASE(merge_window), KTEST_CASE(plugged_stream),
	    KTEST_CASE(tag_exhaustion), KTEST_CASE(buffer_heads));
