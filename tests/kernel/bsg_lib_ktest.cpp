/*
 * Packet commands served through the bsg job library, kernel buffers on
 * packet requests, scatter lists of requests and the queue's references:
 * a two-way command reaches the job callback with its command bytes, both
 * payloads as scatter lists and the driver's area after the job, and the
 * reply data and residue come back to the caller, whether the buffers were
 * taken in place or copied; a failed job answers with its code alone; the
 * scatter list follows the queue's clustering, segment size and boundary
 * rules and agrees with the recomputed segment count; a queue outlives its
 * cleanup while a reference is held, and no new one is given once it dies;
 * a bio-based driver's start and end of I/O are counted on its partition.
 */
#include <varno/ktest.h>
#include <varno/blkdev.h>
#include <varno/bio.h>
#include <varno/bsg-lib.h>
#include <varno/scatterlist.h>
#include <varno/device.h>
#include <varno/slab.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/genhd.h>
#include <varno/uio.h>
#include <varno/jiffies.h>
#include <varno/vmstat.h>
#include <varno/mman.h>
#include <varno/uaccess.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/kthread.h>
#include <varno/delay.h>
#include <varno/poll.h>
#include <varno/bottom_half.h>
#include "ktest_mm_borrowed.h"
#include "ktest_threads.h"
#include "../../block/blk-stat.h"
#include "ktest_user_page.h"

namespace {

struct job_seen {
	int jobs;
	unsigned char cmd0;
	unsigned int request_len, reply_len;
	unsigned int out_len, in_len;
	int out_sg, in_sg;
	bool dd_after_job;
	unsigned int out_sum;	/* of the bytes the job received */
	int result;		/* the job ends with this */
	unsigned int reply_bytes;	/* and says it answered this many */
};
struct job_seen seen;

void idle_request_fn(struct request_queue *q) {}

unsigned int sum_sg(struct scatterlist *sgl, int n)
{
	unsigned int sum = 0;
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, n, i) {
		const unsigned char *p = (const unsigned char *)sg_virt(sg);

		for (unsigned int j = 0; j < sg->length; j++)
			sum += p[j] * (j % 7 + 1);
	}
	return sum;
}

unsigned int sum_buf(const unsigned char *p, unsigned int n)
{
	unsigned int sum = 0;

	for (unsigned int i = 0; i < n; i++)
		sum += p[i] * (i % 7 + 1);
	return sum;
}

/* The driver: records the job, fills the reply payload with 0x5a and ends it. */
int record_job(struct bsg_job *job)
{
	seen.jobs++;
	seen.cmd0 = ((unsigned char *)job->request)[0];
	seen.request_len = job->request_len;
	seen.reply_len = job->reply_len;
	seen.out_len = job->request_payload.payload_len;
	seen.in_len = job->reply_payload.payload_len;
	seen.out_sg = job->request_payload.sg_cnt;
	seen.in_sg = job->reply_payload.sg_cnt;
	seen.dd_after_job = job->dd_data == (void *)(job + 1);
	seen.out_sum = seen.out_sg == 1 ? sum_sg(job->request_payload.sg_list, 1) : 0;
	struct scatterlist *sg;
	int i;
	unsigned int left = seen.reply_bytes;
	for_each_sg(job->reply_payload.sg_list, sg, job->reply_payload.sg_cnt, i) {
		const unsigned int n = min(left, sg->length);

		memset(sg_virt(sg), 0x5a, n);
		left -= n;
	}
	bsg_job_done(job, seen.result, seen.reply_bytes);
	return 0;
}

/*
 * A two-way command through the job library, with its buffers mapped in
 * place (aligned heap memory) and through copies (misaligned).
 */
void job_library(struct ktest *t)
{
	struct device *parent = root_device_register("ktbsg");
	KTEST_ASSERT(t, !IS_ERR(parent));
	struct request_queue *q = blk_init_queue(bsg_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	KTEST_ASSERT(t, bsg_setup_queue(parent, q, "ktbsg0", record_job, 24) == 0);
	KTEST_EXPECT(t, q->queue_flags & (1UL << QUEUE_FLAG_BIDI));
	KTEST_EXPECT(t, q->bsg_dev.class_dev != nullptr);
	auto *out = (unsigned char *)kmalloc(8192, GFP_KERNEL);
	auto *in = (unsigned char *)kmalloc(8192, GFP_KERNEL);
	KTEST_ASSERT(t, out && in);
	for (int i = 0; i < 8192; i++)
		out[i] = (unsigned char)(i * 13 + 1);

	static const struct {
		const char *name;
		unsigned int offset;	/* into both buffers: 0 in place, else copied */
		unsigned int out_len, in_len, reply_bytes;
		int result;
	} cases[] = {
		{ "in place", 0, 2048, 1024, 1000, 0 },
		{ "copied", 3, 1000, 700, 700, 0 },
		{ "failed", 0, 512, 512, 0, -EIO },
	};
	for (const auto &c : cases) {
		memset(in, 0, 8192);
		memset(&seen, 0, sizeof(seen));
		seen.result = c.result;
		seen.reply_bytes = c.reply_bytes;
		unsigned char sense[SCSI_SENSE_BUFFERSIZE];
		struct request *rq = blk_get_request(q, REQ_OP_WRITE, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(rq));
		blk_rq_set_block_pc(rq);
		rq->cmd[0] = 0xa5;
		rq->cmd_len = 12;
		rq->sense = sense;
		struct request *next = blk_get_request(q, REQ_OP_READ, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(next));
		blk_rq_set_block_pc(next);
		rq->next_rq = next;
		KTEST_CASE_EQ(t, c.name, blk_rq_map_kern(q, rq, out + c.offset, c.out_len, GFP_KERNEL), 0);
		KTEST_CASE_EQ(t, c.name, blk_rq_map_kern(q, next, in + c.offset, c.in_len, GFP_KERNEL), 0);
		KTEST_CASE_EQ(t, c.name, !!(rq->cmd_flags & (1U << __REQ_COPY_USER)), c.offset != 0);
		blk_execute_rq(q, nullptr, rq, 0);
		KTEST_CASE_EQ(t, c.name, seen.jobs, 1);
		KTEST_CASE_EQ(t, c.name, seen.cmd0, 0xa5);
		KTEST_CASE_EQ(t, c.name, seen.request_len, 12u);
		KTEST_CASE_EQ(t, c.name, seen.reply_len, SCSI_SENSE_BUFFERSIZE);
		KTEST_CASE_EQ(t, c.name, seen.out_len, c.out_len);
		KTEST_CASE_EQ(t, c.name, seen.in_len, c.in_len);
		KTEST_CASE_EQ(t, c.name, seen.dd_after_job, true);
		KTEST_CASE_EQ(t, c.name, seen.out_sg, 1);
		KTEST_CASE_EQ(t, c.name, seen.out_sum, sum_buf(out + c.offset, c.out_len));
		KTEST_CASE_EQ(t, c.name, rq->errors, c.result);
		KTEST_CASE_EQ(t, c.name, rq->sense_len, c.result < 0 ? 4u : SCSI_SENSE_BUFFERSIZE);
		KTEST_CASE_EQ(t, c.name, rq->resid_len, 0u);
		KTEST_CASE_EQ(t, c.name, next->resid_len, c.in_len - c.reply_bytes);
		/* The reply reached the caller's buffer, and nothing past it. */
		unsigned int good = 0;
		for (unsigned int i = 0; i < c.reply_bytes; i++)
			good += in[c.offset + i] == 0x5a;
		KTEST_CASE_EQ(t, c.name, good, c.reply_bytes);
		KTEST_CASE_EQ(t, c.name, in[c.offset + c.in_len], 0);
		rq->next_rq = nullptr;
		blk_put_request(next);
		blk_put_request(rq);
	}
	kfree(in);
	kfree(out);
	bsg_unregister_queue(q);
	KTEST_EXPECT(t, q->bsg_dev.class_dev == nullptr);
	blk_cleanup_queue(q);
	root_device_unregister(parent);
}

/* Kernel buffers: bad lengths and buffers refused, the largest length taken. */
void map_kern_limits(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	blk_queue_max_hw_sectors(q, 16);
	const unsigned int max = queue_max_hw_sectors(q) << 9;
	auto *buf = (char *)kmalloc(max + 512, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	static const struct {
		const char *name;
		bool null_buf;
		unsigned int extra;	/* over the largest length; ~0: a length of 0 */
		int err;
	} cases[] = {
		{ "no length", false, ~0u, -EINVAL },
		{ "no buffer", true, 0, -EINVAL },
		{ "one byte too long", false, 1, -EINVAL },
		{ "the largest", false, 0, 0 },
	};
	for (const auto &c : cases) {
		struct request *rq = blk_get_request(q, REQ_OP_READ, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(rq));
		blk_rq_set_block_pc(rq);
		const unsigned int len = c.extra == ~0u ? 0 : max + c.extra;
		KTEST_CASE_EQ(t, c.name, blk_rq_map_kern(q, rq, c.null_buf ? nullptr : buf, len, GFP_KERNEL), c.err);
		KTEST_CASE_EQ(t, c.name, rq->bio != nullptr, c.err == 0);
		if (rq->bio) {
			KTEST_CASE_EQ(t, c.name, blk_rq_bytes(rq), max);
			/* Never sent: the mapping is dropped by hand. */
			struct bio *bio = rq->bio;
			rq->bio = rq->biotail = nullptr;
			bio_put(bio);
		}
		blk_put_request(rq);
	}
	/* A limit of 4 GiB in bytes needs more than 32 bits: it refuses nothing short of it. */
	blk_queue_max_hw_sectors(q, 1u << 23);
	struct request *rq = blk_get_request(q, REQ_OP_READ, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	KTEST_EXPECT_EQ(t, blk_rq_map_kern(q, rq, buf, 512, GFP_KERNEL), 0);
	if (rq->bio) {
		struct bio *bio = rq->bio;
		rq->bio = rq->biotail = nullptr;
		bio_put(bio);
	}
	blk_put_request(rq);
	kfree(buf);
	blk_cleanup_queue(q);
}

/* The DMA zone's free pages, every processor's share counted in. */
unsigned long dma_free_pages(struct zone *zone)
{
	drain_all_pages(zone);
	return zone_page_state_snapshot(zone, NR_FREE_PAGES);
}

/*
 * A second kernel buffer that the request cannot take (together they pass
 * its size limit) is refused, and the pages it was copied into go back:
 * on a device that reaches only the DMA zone, that zone's free pages are
 * what they were once the first buffer's mapping has ended too.
 */
void map_kern_refused_copy(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	blk_queue_max_hw_sectors(q, 16);
	blk_queue_bounce_limit(q, BLK_BOUNCE_ISA);
	const unsigned int max = queue_max_hw_sectors(q) << 9;
	auto *buf = (char *)kmalloc(2 * max + 1, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	struct page *probe = alloc_page(GFP_KERNEL | GFP_DMA);
	KTEST_ASSERT(t, probe);
	struct zone *dma = page_zone(probe);
	__free_page(probe);

	struct request *rq = blk_get_request(q, REQ_OP_WRITE, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	const unsigned long free0 = dma_free_pages(dma);
	/* Misaligned, so both are copied, into pages the device reaches. */
	KTEST_EXPECT_EQ(t, blk_rq_map_kern(q, rq, buf + 1, PAGE_SIZE, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, blk_rq_map_kern(q, rq, buf + 1 + PAGE_SIZE, max, GFP_KERNEL), -EINVAL);
	KTEST_EXPECT_EQ(t, blk_rq_bytes(rq), (unsigned int)PAGE_SIZE);
	KTEST_EXPECT(t, rq->bio && rq->bio == rq->biotail);
	if (rq->bio) {
		/* Never sent: the first mapping ends as a completed write's would. */
		struct bio *bio = rq->bio;
		rq->bio = rq->biotail = nullptr;
		bio_endio(bio);
	}
	KTEST_EXPECT_EQ(t, dma_free_pages(dma), free0);
	blk_put_request(rq);
	kfree(buf);
	blk_cleanup_queue(q);
}

/*
 * Kernel buffers mapped in place for a device that reaches only the DMA
 * zone, from pages above it: every bio of the request is bounced, not only
 * the first, the chain from the first bio ends at the request's tail and
 * carries all its bytes, and a buffer of more vectors than a bio set's
 * largest array gets a whole bounce clone too. A write's data arrives in
 * the bounce pages.
 */
void map_kern_bounced(struct ktest *t)
{
	constexpr unsigned int ORDER = 9;
	static const struct {
		const char *name;
		unsigned int pages[2];	/* buffers mapped in turn into one request; 0: none */
	} cases[] = {
		{ "two buffers in one request", { 1, 2 } },
		{ "more vectors than a bio set holds", { BIO_MAX_PAGES + 1, 0 } },
	};
	struct page *pages = alloc_pages(GFP_KERNEL, ORDER);
	if (!pages)
		KTEST_SKIP(t, "no contiguous 2 MiB");
	if (page_to_pfn(pages) <= 0xfff) {
		__free_pages(pages, ORDER);
		KTEST_SKIP(t, "the buffer lies within the DMA zone");
	}
	auto *buf = (unsigned char *)page_address(pages);
	for (unsigned long i = 0; i < (PAGE_SIZE << ORDER); i++)
		buf[i] = (unsigned char)(i * 13 + i / PAGE_SIZE);
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	blk_queue_max_hw_sectors(q, 4096);
	blk_queue_max_segments(q, 1024);
	blk_queue_bounce_limit(q, BLK_BOUNCE_ISA);
	for (const auto &c : cases) {
		struct request *rq = blk_get_request(q, REQ_OP_WRITE, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(rq));
		blk_rq_set_block_pc(rq);
		unsigned int bytes = 0, nbufs = 0;
		for (unsigned int n : c.pages) {
			if (!n)
				continue;
			KTEST_CASE_EQ(t, c.name, blk_rq_map_kern(q, rq, buf + bytes, n * (unsigned int)PAGE_SIZE, GFP_KERNEL), 0);
			bytes += n * (unsigned int)PAGE_SIZE;
			nbufs++;
		}
		KTEST_CASE_EQ(t, c.name, blk_rq_bytes(rq), bytes);
		unsigned int nbios = 0, seen = 0, far = 0, wrong = 0;
		struct bio *last = nullptr;
		for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
			struct bvec_iter iter;
			struct bio_vec bv;

			bio_for_each_segment(bv, bio, iter) {
				if (page_to_pfn(bv.bv_page) > q->limits.bounce_pfn)
					far++;
				else if (memcmp((char *)page_address(bv.bv_page) + bv.bv_offset, buf + seen, bv.bv_len))
					wrong++;
				seen += bv.bv_len;
			}
			nbios++;
			last = bio;
		}
		KTEST_CASE_EQ(t, c.name, nbios, nbufs);
		KTEST_CASE_EQ(t, c.name, last == rq->biotail, true);
		KTEST_CASE_EQ(t, c.name, seen, bytes);
		KTEST_CASE_EQ(t, c.name, far, 0u);
		KTEST_CASE_EQ(t, c.name, wrong, 0u);
		/* Never sent: each bio ends as a completed write's would, giving its bounce pages back. */
		for (struct bio *bio = rq->bio, *next; bio; bio = next) {
			next = bio->bi_next;
			bio->bi_next = nullptr;
			bio_endio(bio);
		}
		rq->bio = rq->biotail = nullptr;
		blk_put_request(rq);
	}
	blk_cleanup_queue(q);
	__free_pages(pages, ORDER);
}

/*
 * Four physically contiguous pages in one request: the scatter list merges
 * them as far as clustering, the segment size and the boundary allow, and
 * always agrees with the recomputed segment count; a shorter mapping into
 * a used list ends where it should.
 */
void map_sg_rules(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	struct page *pages = alloc_pages(GFP_KERNEL, 2);
	KTEST_ASSERT(t, pages);
	char *buf = (char *)page_address(pages);
	struct scatterlist sgl[8];

	static const struct {
		const char *name;
		unsigned char cluster;
		unsigned int max_segment_size;
		unsigned long boundary;
		int segments;
	} cases[] = {
		{ "merged", 1, 65536, 0xffffffffUL, 1 },
		{ "no clustering", 0, 65536, 0xffffffffUL, 4 },
		{ "page-sized segments", 1, 4096, 0xffffffffUL, 4 },
		{ "two pages a segment", 1, 8192, 0xffffffffUL, 2 },
		{ "8 KiB boundary", 1, 65536, 0x1fffUL, 2 },
	};
	for (const auto &c : cases) {
		q->limits.cluster = c.cluster;
		q->limits.max_segment_size = c.max_segment_size;
		q->limits.seg_boundary_mask = c.boundary;
		struct request *rq = blk_get_request(q, REQ_OP_READ, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(rq));
		blk_rq_set_block_pc(rq);
		KTEST_ASSERT(t, blk_rq_map_kern(q, rq, buf, 4 * PAGE_SIZE, GFP_KERNEL) == 0);
		blk_recalc_rq_segments(rq);
		KTEST_CASE_EQ(t, c.name, (int)rq->nr_phys_segments, c.segments);
		sg_init_table(sgl, 8);
		KTEST_CASE_EQ(t, c.name, blk_rq_map_sg(q, rq, sgl), c.segments);
		KTEST_CASE_EQ(t, c.name, sg_is_last(&sgl[c.segments - 1]), true);
		unsigned int total = 0;
		for (int i = 0; i < c.segments; i++)
			total += sgl[i].length;
		KTEST_CASE_EQ(t, c.name, total, 4 * (unsigned int)PAGE_SIZE);
		KTEST_CASE_EQ(t, c.name, sg_phys(&sgl[0]), page_to_phys(pages));
		struct bio *bio = rq->bio;
		rq->bio = rq->biotail = nullptr;
		bio_put(bio);
		blk_put_request(rq);
	}
	/* After a four-entry mapping, one of a single page ends at its first entry. */
	q->limits.cluster = 0;
	sg_init_table(sgl, 8);
	struct request *rq = blk_get_request(q, REQ_OP_READ, GFP_KERNEL);
	KTEST_ASSERT(t, !IS_ERR(rq));
	blk_rq_set_block_pc(rq);
	KTEST_ASSERT(t, blk_rq_map_kern(q, rq, buf, 4 * PAGE_SIZE, GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, blk_rq_map_sg(q, rq, sgl), 4);
	struct bio *bio = rq->bio;
	rq->bio = rq->biotail = nullptr;
	bio_put(bio);
	KTEST_ASSERT(t, blk_rq_map_kern(q, rq, buf, PAGE_SIZE, GFP_KERNEL) == 0);
	KTEST_EXPECT_EQ(t, blk_rq_map_sg(q, rq, sgl), 1);
	KTEST_EXPECT(t, sg_is_last(&sgl[0]));
	bio = rq->bio;
	rq->bio = rq->biotail = nullptr;
	bio_put(bio);
	blk_put_request(rq);
	blk_set_default_limits(&q->limits);
	__free_pages(pages, 2);
	blk_cleanup_queue(q);
}

/*
 * Copies of kernel buffers for a packet request: a write's bio says it is
 * one and carries the data, a read's says it reads and keeps the buffer
 * for its completion, and a range running past the top of the address
 * space is refused before anything is copied through it.
 */
void copy_kern_rules(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	auto *buf = (unsigned char *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	for (unsigned int i = 0; i < 2 * PAGE_SIZE; i++)
		buf[i] = (unsigned char)(i ^ (i >> 8));
	const struct {
		const char *name;
		void *data;
		unsigned int len;
		int reading;
		int err;		/* 0: a bio */
		unsigned int op;
	} cases[] = {
		{"a write", buf + 3, PAGE_SIZE + 5, 0, 0, REQ_OP_WRITE},
		{"a read", buf + 3, PAGE_SIZE + 5, 1, 0, REQ_OP_READ},
		{"a range past the top", (void *)(~0UL - 100), PAGE_SIZE, 1, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		struct bio *bio = bio_copy_kern(q, c.data, c.len, GFP_KERNEL, c.reading);

		KTEST_CASE_EQ(t, c.name, IS_ERR(bio) ? PTR_ERR(bio) : 0, c.err);
		if (IS_ERR(bio))
			continue;
		KTEST_CASE_EQ(t, c.name, bio_op(bio), c.op);
		KTEST_CASE_EQ(t, c.name, bio->bi_iter.bi_size, c.len);
		KTEST_CASE_EQ(t, c.name, bio->bi_vcnt, 2);
		if (c.reading) {
			KTEST_CASE_EQ(t, c.name, bio->bi_private == c.data, 1);
		} else {
			unsigned int at = 0;
			for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
				const struct bio_vec &bv = bio->bi_io_vec[i];
				KTEST_CASE_EQ(t, c.name,
					      memcmp((char *)page_address(bv.bv_page) + bv.bv_offset,
						     (char *)c.data + at, bv.bv_len),
					      0);
				at += bv.bv_len;
			}
		}
		bio_free_pages(bio);
		bio_put(bio);
	}
	kfree(buf);
	blk_cleanup_queue(q);
}

/*
 * A user buffer copied through pages of our own: a write's pages hold the
 * user's bytes from where the iterator stands, a read's bytes reach the
 * user at uncopy, and an uncopy by a thread without the user's address
 * space answers -EINTR and copies nothing.
 */
void copy_user_rules(struct ktest *t)
{
	constexpr unsigned long P = PAGE_SIZE;
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	auto *pattern = (unsigned char *)kmalloc(4 * P, GFP_KERNEL);
	KTEST_ASSERT(t, pattern);
	for (unsigned int i = 0; i < 4 * P; i++)
		pattern[i] = (unsigned char)(i ^ (i >> 8));
	struct bio *orphan = nullptr;	/* uncopied once the space is gone */
	unsigned long base;
	{
		ktest_mm::BorrowedSpace mm;
		KTEST_ASSERT(t, mm.ok());
		base = mm.map(4, PROT_READ | PROT_WRITE);
		KTEST_ASSERT(t, base);
		KTEST_ASSERT(t, copy_to_user((void __user *)base, pattern, 4 * P) == 0);
		const struct {
			const char *name;
			int rw;
			unsigned long at, len, advance;
		} cases[] = {
			{"a write", WRITE, 100, 5000, 0},
			{"a write through an advanced iterator", WRITE, 0, 3 * P, 700},
			{"a read", READ, 300, 2 * P, 0},
		};
		for (const auto &c : cases) {
			struct iovec iov = {(void __user *)(base + c.at), c.len};
			struct iov_iter it = {};
			it.type = c.rw;
			it.iov = &iov;
			it.nr_segs = 1;
			it.count = c.len;
			iov_iter_advance(&it, c.advance);
			const unsigned long from = c.at + c.advance, n = c.len - c.advance;

			struct bio *bio = bio_copy_user_iov(q, nullptr, &it, GFP_KERNEL);
			KTEST_CASE_EQ(t, c.name, IS_ERR(bio) ? PTR_ERR(bio) : 0, 0);
			if (IS_ERR(bio))
				continue;
			KTEST_CASE_EQ(t, c.name, bio->bi_iter.bi_size, n);
			KTEST_CASE_EQ(t, c.name, bio_op(bio), c.rw == WRITE ? REQ_OP_WRITE : REQ_OP_READ);
			unsigned long at = 0;
			for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
				struct bio_vec &bv = bio->bi_io_vec[i];
				char *data = (char *)page_address(bv.bv_page) + bv.bv_offset;

				if (c.rw == WRITE)
					KTEST_CASE_EQ(t, c.name, memcmp(data, pattern + from + at, bv.bv_len), 0);
				else
					memset(data, 0x5A, bv.bv_len);	/* what the device read */
				at += bv.bv_len;
			}
			KTEST_CASE_EQ(t, c.name, at, n);
			KTEST_CASE_EQ(t, c.name, bio_uncopy_user(bio), 0);
			if (c.rw == READ) {
				auto *back = (unsigned char *)kmalloc(n, GFP_KERNEL);
				KTEST_ASSERT(t, back);
				KTEST_CASE_EQ(t, c.name, copy_from_user(back, (const void __user *)(base + from), n), 0);
				KTEST_CASE_EQ(t, c.name, memchr_inv(back, 0x5A, n) == nullptr, 1);
				kfree(back);
			}
		}
		struct iovec iov = {(void __user *)base, P};
		struct iov_iter it = {};
		it.type = READ;
		it.iov = &iov;
		it.nr_segs = 1;
		it.count = P;
		orphan = bio_copy_user_iov(q, nullptr, &it, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(orphan));
	}
	KTEST_EXPECT(t, !current->mm);
	KTEST_EXPECT_EQ(t, bio_uncopy_user(orphan), -EINTR);
	kfree(pattern);
	blk_cleanup_queue(q);
}

/*
 * A user buffer mapped in place: each vector starts where the iterator
 * stands (an iterator already advanced over part of its buffer, as the
 * second bio of a request gets it, starts mid-segment), none runs past
 * its count, and the pages are the user's own at those places; a start
 * the device cannot take is refused.
 */
void map_user_iterator(struct ktest *t)
{
	constexpr unsigned long P = PAGE_SIZE;
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	ktest_mm::BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	const unsigned long base = mm.map(4, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, base);
	auto *pattern = (unsigned char *)kmalloc(4 * P, GFP_KERNEL);
	KTEST_ASSERT(t, pattern);
	for (unsigned int i = 0; i < 4 * P; i++)
		pattern[i] = (unsigned char)(i ^ (i >> 8));
	KTEST_ASSERT(t, copy_to_user((void __user *)base, pattern, 4 * P) == 0);

	struct vec {
		unsigned long at;	/* offset of its bytes in the mapping */
		unsigned int len;
	};
	const struct {
		const char *name;
		struct {
			unsigned long at, len;
		} segs[2];
		unsigned long nsegs, advance, count;	/* count 0: the segments' sum */
		unsigned int dma_alignment;
		int err;
		unsigned int nvecs;
		struct vec vecs[3];
	} cases[] = {
		{"8192 bytes from 100 into a page", {{100, 2 * P}}, 1, 0, 0, 3, 0, 3,
		 {{100, (unsigned int)P - 100}, {P, (unsigned int)P}, {2 * P, 100}}},
		{"a start off the alignment", {{100, 2 * P}}, 1, 0, 0, 511, -EINVAL, 0, {}},
		{"an advanced iterator", {{0, 3 * P}}, 1, 512, 0, 511, 0, 3,
		 {{512, (unsigned int)P - 512}, {P, (unsigned int)P}, {2 * P, (unsigned int)P}}},
		{"a count short of the segment", {{0, 3 * P}}, 1, 0, P + 512, 511, 0, 2,
		 {{0, (unsigned int)P}, {P, 512}}},
		{"advanced into the second segment", {{0, 1024}, {2 * P, P}}, 2, 1024 + 512, 0, 511, 0, 1,
		 {{2 * P + 512, (unsigned int)P - 512}}},
	};
	for (const auto &c : cases) {
		struct iovec iov[2];
		size_t sum = 0;
		for (unsigned long i = 0; i < c.nsegs; i++) {
			iov[i].iov_base = (void __user *)(base + c.segs[i].at);
			iov[i].iov_len = c.segs[i].len;
			sum += c.segs[i].len;
		}
		/* Set up by hand: a user iterator whatever the thread's address limit. */
		struct iov_iter it = {};
		it.type = WRITE;
		it.iov = iov;
		it.nr_segs = c.nsegs;
		it.count = sum;
		iov_iter_advance(&it, c.advance);
		if (c.count)
			it.count = c.count;
		q->dma_alignment = c.dma_alignment;

		struct bio *bio = bio_map_user_iov(q, &it, GFP_KERNEL);
		KTEST_CASE_EQ(t, c.name, IS_ERR(bio) ? PTR_ERR(bio) : 0, c.err);
		if (IS_ERR(bio))
			continue;
		KTEST_CASE_EQ(t, c.name, bio->bi_iter.bi_size, it.count);
		KTEST_CASE_EQ(t, c.name, bio->bi_vcnt, c.nvecs);
		KTEST_CASE_EQ(t, c.name, bio_op(bio), REQ_OP_WRITE);
		for (unsigned int i = 0; i < bio->bi_vcnt && i < c.nvecs; i++) {
			const struct bio_vec &bv = bio->bi_io_vec[i];
			KTEST_CASE_EQ(t, c.name, bv.bv_offset, offset_in_page(c.vecs[i].at));
			KTEST_CASE_EQ(t, c.name, bv.bv_len, c.vecs[i].len);
			KTEST_CASE_EQ(t, c.name,
				      memcmp((char *)page_address(bv.bv_page) + bv.bv_offset, pattern + c.vecs[i].at,
					     bv.bv_len),
				      0);
		}
		bio_unmap_user(bio);
	}
	kfree(pattern);
	blk_cleanup_queue(q);
}

/* The references on the page behind a user address (the look's own pin left out); -1 when none is there. */
int user_page_refs(unsigned long addr)
{
	struct page *pg;

	if (get_user_pages_fast(addr, 1, 0, &pg) != 1)
		return -1;
	const int n = page_count(pg) - 1;
	put_page(pg);
	return n;
}

struct page *user_page(unsigned long addr)
{
	struct page *pg;

	if (get_user_pages_fast(addr, 1, 0, &pg) != 1)
		return nullptr;
	put_page(pg);	/* the space keeps it */
	return pg;
}

/*
 * Pinning a user buffer in place: a range that runs into an unmapped page,
 * in the middle of one segment or in a later one, fails with -EFAULT and
 * leaves every page it had pinned as it was; a start off the device's
 * alignment is refused before anything is pinned; a read leaves its pages
 * dirty at unmap (the device wrote into them), a write leaves them clean,
 * and both give every pin back.
 */
void map_user_faults_and_dirtying(struct ktest *t)
{
	constexpr unsigned long P = PAGE_SIZE;
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	q->dma_alignment = 511;
	ktest_mm::BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	/* Two pages, and nothing at the third. */
	const unsigned long base = mm.map_at(0x61000000UL, 2, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, base);
	KTEST_ASSERT(t, ktest_mm::write_word(base, 1) == 0 && ktest_mm::write_word(base + P, 2) == 0);
	KTEST_ASSERT(t, user_page_refs(base + 2 * P) == -1);
	struct page *pages[2] = {user_page(base), user_page(base + P)};
	KTEST_ASSERT(t, pages[0] && pages[1]);
	const int refs[2] = {page_count(pages[0]), page_count(pages[1])};

	const struct {
		const char *name;
		int rw;
		struct {
			unsigned long at, len;
		} segs[2];
		unsigned long nsegs;
		int err;
		bool dirty;	/* the pages after unmap */
	} cases[] = {
		{"one segment running into an unmapped page", WRITE, {{P, 2 * P}}, 1, -EFAULT, false},
		{"a second segment over an unmapped page", WRITE, {{0, 2 * P}, {2 * P, P}}, 2, -EFAULT, false},
		{"a start off the alignment", WRITE, {{0, P}, {P + 100, 512}}, 2, -EINVAL, false},
		{"a read", READ, {{0, 2 * P}}, 1, 0, true},
		{"a write", WRITE, {{0, 2 * P}}, 1, 0, false},
	};
	for (const auto &c : cases) {
		struct iovec iov[2];
		size_t sum = 0;

		for (unsigned long i = 0; i < c.nsegs; i++) {
			iov[i].iov_base = (void __user *)(base + c.segs[i].at);
			iov[i].iov_len = c.segs[i].len;
			sum += c.segs[i].len;
		}
		struct iov_iter it = {};
		it.type = c.rw;
		it.iov = iov;
		it.nr_segs = c.nsegs;
		it.count = sum;
		for (struct page *pg : pages)
			ClearPageDirty(pg);

		struct bio *bio = bio_map_user_iov(q, &it, GFP_KERNEL);
		KTEST_CASE_EQ(t, c.name, IS_ERR(bio) ? PTR_ERR(bio) : 0, c.err);
		if (!IS_ERR(bio)) {
			KTEST_CASE_EQ(t, c.name, bio_op(bio), c.rw == WRITE ? REQ_OP_WRITE : REQ_OP_READ);
			KTEST_CASE_EQ(t, c.name, bio->bi_vcnt, 2);
			KTEST_CASE_EQ(t, c.name, page_count(pages[0]), refs[0] + 1);
			bio_unmap_user(bio);
		}
		for (int i = 0; i < 2; i++) {
			KTEST_CASE_EQ(t, c.name, page_count(pages[i]), refs[i]);
			KTEST_CASE_EQ(t, c.name, (bool)PageDirty(pages[i]), c.dirty);
		}
	}
	blk_cleanup_queue(q);
}

/*
 * A user buffer copied through pages the caller supplies: the pieces start
 * at the supplied offset (in a later page when it says so) and take the
 * pages in order; a buffer the pages cannot hold fails with -ENOMEM. A
 * write copies the user's bytes in unless null-mapped, a read only when
 * asked to; the supplied pages are never freed here.
 */
void copy_user_supplied_pages(struct ktest *t)
{
	constexpr unsigned long P = PAGE_SIZE;
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	struct page *supplied[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	KTEST_ASSERT(t, supplied[0] && supplied[1]);
	auto *pattern = (unsigned char *)kmalloc(2 * P, GFP_KERNEL);
	KTEST_ASSERT(t, pattern);
	for (unsigned int i = 0; i < 2 * P; i++)
		pattern[i] = (unsigned char)(i * 13 + 5);
	ktest_mm::BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	const unsigned long base = mm.map(2, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, base);
	KTEST_ASSERT(t, copy_to_user((void __user *)base, pattern, 2 * P) == 0);

	const struct {
		const char *name;
		int rw;
		unsigned long len, offset;
		int null_mapped, from_user;
		int err;
		bool copied_in;
		struct {
			int page;
			unsigned int off, len;
		} vecs[2];
		unsigned int nvecs;
	} cases[] = {
		{"a write from 100 into the first page", WRITE, 5000, 100, 0, 0, 0, true,
		 {{0, 100, (unsigned int)P - 100}, {1, 0, 5000 - ((unsigned int)P - 100)}}, 2},
		{"a write from an offset in the second page", WRITE, 1000, P + 10, 0, 0, 0, true, {{1, 10, 1000}}, 1},
		{"more than the pages hold", WRITE, 2 * P, 100, 0, 0, -ENOMEM, false, {}, 0},
		{"a null-mapped write", WRITE, 3000, 0, 1, 0, 0, false, {{0, 0, 3000}}, 1},
		{"a read that asks for the user's bytes", READ, 3000, 0, 0, 1, 0, true, {{0, 0, 3000}}, 1},
		{"a read", READ, 3000, 0, 0, 0, 0, false, {{0, 0, 3000}}, 1},
	};
	for (const auto &c : cases) {
		for (struct page *pg : supplied)
			memset(page_address(pg), 0xEE, P);
		struct rq_map_data md = {};
		md.pages = supplied;
		md.page_order = 0;
		md.nr_entries = 2;
		md.offset = c.offset;
		md.null_mapped = c.null_mapped;
		md.from_user = c.from_user;
		struct iovec iov = {(void __user *)base, c.len};
		struct iov_iter it = {};
		it.type = c.rw;
		it.iov = &iov;
		it.nr_segs = 1;
		it.count = c.len;

		struct bio *bio = bio_copy_user_iov(q, &md, &it, GFP_KERNEL);
		KTEST_CASE_EQ(t, c.name, IS_ERR(bio) ? PTR_ERR(bio) : 0, c.err);
		if (!IS_ERR(bio)) {
			KTEST_CASE_EQ(t, c.name, bio->bi_iter.bi_size, c.len);
			KTEST_CASE_EQ(t, c.name, bio->bi_vcnt, c.nvecs);
			unsigned long at = 0;
			for (unsigned int i = 0; i < bio->bi_vcnt && i < c.nvecs; i++) {
				const struct bio_vec &bv = bio->bi_io_vec[i];
				const unsigned char *data = (unsigned char *)page_address(bv.bv_page) + bv.bv_offset;

				KTEST_CASE_EQ(t, c.name, bv.bv_page == supplied[c.vecs[i].page], 1);
				KTEST_CASE_EQ(t, c.name, bv.bv_offset, c.vecs[i].off);
				KTEST_CASE_EQ(t, c.name, bv.bv_len, c.vecs[i].len);
				if (c.copied_in)
					KTEST_CASE_EQ(t, c.name, memcmp(data, pattern + at, bv.bv_len), 0);
				else
					KTEST_CASE_EQ(t, c.name, memchr_inv(data, 0xEE, bv.bv_len) == nullptr, 1);
				at += bv.bv_len;
			}
			if (c.null_mapped)
				bio_set_flag(bio, BIO_NULL_MAPPED);
			KTEST_CASE_EQ(t, c.name, bio_uncopy_user(bio), 0);
			/* A read's pages reach the user (the last case's read leaves 0xEE there). */
			if (c.rw == READ) {
				auto *back = (unsigned char *)kmalloc(c.len, GFP_KERNEL);
				KTEST_ASSERT(t, back);
				KTEST_CASE_EQ(t, c.name, copy_from_user(back, (const void __user *)base, c.len), 0);
				KTEST_CASE_EQ(t, c.name,
					      c.copied_in ? memcmp(back, pattern, c.len) == 0
							  : memchr_inv(back, 0xEE, c.len) == nullptr,
					      1);
				kfree(back);
			}
		}
		for (struct page *pg : supplied)
			KTEST_CASE_EQ(t, c.name, page_count(pg), 1);
	}
	kfree(pattern);
	for (struct page *pg : supplied)
		__free_page(pg);
	blk_cleanup_queue(q);
}

/*
 * A copied kernel buffer's read completion: the data reaches the buffer in
 * vector order and the copy pages go with the bio; after a failed read the
 * buffer is left alone, and the pages go all the same.
 */
void copy_kern_read_completion(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	constexpr unsigned int len = PAGE_SIZE + 700;
	auto *buf = (unsigned char *)kmalloc(len + 8, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	for (int fail = 0; fail < 2; fail++) {
		const char *name = fail ? "a failed read" : "a read";
		memset(buf, 0x11, len + 8);
		struct bio *bio = bio_copy_kern(q, buf + 3, len, GFP_KERNEL, 1);
		KTEST_ASSERT(t, !IS_ERR(bio));
		struct page *pages[2];
		unsigned int at = 0;
		KTEST_CASE_EQ(t, name, bio->bi_vcnt, 2);
		for (unsigned int i = 0; i < bio->bi_vcnt; i++) {
			struct bio_vec &bv = bio->bi_io_vec[i];
			unsigned char *data = (unsigned char *)page_address(bv.bv_page) + bv.bv_offset;

			for (unsigned int j = 0; j < bv.bv_len; j++)
				data[j] = (unsigned char)(at + j + 1);
			at += bv.bv_len;
			pages[i] = bv.bv_page;
			get_page(pages[i]);	/* to see the completion give its own back */
		}
		bio->bi_error = fail ? -EIO : 0;
		bio_endio(bio);
		for (struct page *pg : pages) {
			KTEST_CASE_EQ(t, name, page_count(pg), 1);
			put_page(pg);
		}
		unsigned int same = 0;
		while (same < len && buf[3 + same] == (unsigned char)(same + 1))
			same++;
		KTEST_CASE_EQ(t, name, same, fail ? 0u : len);
		if (fail)
			KTEST_CASE_EQ(t, name, memchr_inv(buf, 0x11, len + 8) == nullptr, 1);
		else
			KTEST_CASE_EQ(t, name, buf[3 + len] == 0x11 && buf[2] == 0x11, 1);
	}
	kfree(buf);
	blk_cleanup_queue(q);
}

/*
 * A copied kernel buffer's read that the device answers with fewer bytes
 * than asked (an inquiry's 36 of 100, say): the whole copy is handed to
 * the buffer at completion, so what the device did not write must come
 * back as zeros, not as whatever the copy pages held before.
 */
void copy_kern_short_read(struct ktest *t)
{
	constexpr unsigned int len = 100, done = 36;
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	auto *buf = (unsigned char *)kzalloc(len, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	/* Pages just freed dirty: the next page allocations here are likely to be these. */
	struct page *dirty[4];
	for (struct page *&pg : dirty) {
		pg = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, pg);
		memset(page_address(pg), 0xee, PAGE_SIZE);
	}
	for (struct page *pg : dirty)
		__free_page(pg);
	struct bio *bio = bio_copy_kern(q, buf, len, GFP_KERNEL, 1);
	KTEST_ASSERT(t, !IS_ERR(bio));
	KTEST_EXPECT_EQ(t, bio->bi_vcnt, 1);
	/* The device writes its answer only. */
	memset(page_address(bio->bi_io_vec[0].bv_page), 0x42, done);
	bio_endio(bio);
	KTEST_EXPECT(t, !memchr_inv(buf, 0x42, done));
	KTEST_EXPECT(t, !memchr_inv(buf + done, 0, len - done));
	kfree(buf);
	blk_cleanup_queue(q);
}

/*
 * A user buffer behind a packet request: pinned in place when the device
 * can take it as it lies, copied when a start or length is off the
 * device's alignment or padding, when segments leave a gap its virtual
 * boundary forbids, or when the caller supplies the copy pages. A buffer
 * that cannot be had (a fault, a kernel iterator) leaves the request
 * without bios; unmapping gives every pin back.
 */
void request_maps_or_copies_user_buffer(struct ktest *t)
{
	constexpr unsigned long P = PAGE_SIZE;
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	struct page *supplied[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	KTEST_ASSERT(t, supplied[0] && supplied[1]);
	ktest_mm::BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	/* Two pages, and nothing at the third. */
	const unsigned long base = mm.map_at(0x62000000UL, 2, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, base);
	KTEST_ASSERT(t, ktest_mm::write_word(base, 1) == 0 && ktest_mm::write_word(base + P, 2) == 0);
	struct page *pages[2] = {user_page(base), user_page(base + P)};
	KTEST_ASSERT(t, pages[0] && pages[1]);
	const int refs[2] = {page_count(pages[0]), page_count(pages[1])};

	enum { kMapped, kCopied, kRefused };
	const struct {
		const char *name;
		struct {
			unsigned long at, len;
		} segs[2];
		unsigned long nsegs;
		unsigned int pad_mask;
		unsigned long virt_boundary;
		bool supply, kernel_iter;
		int how;
	} cases[] = {
		{"an aligned buffer", {{0, 2 * P}}, 1, 0, 0, false, false, kMapped},
		{"a start off the alignment", {{100, P}}, 1, 0, 0, false, false, kCopied},
		{"a length off the padding", {{0, 1001}}, 1, 3, 0, false, false, kCopied},
		{"a gap inside the virtual boundary", {{0, 1024}, {P + 512, 512}}, 2, 0, P - 1, false, false, kCopied},
		{"segments meeting at the boundary", {{0, P}, {P, P}}, 2, 0, P - 1, false, false, kMapped},
		{"supplied copy pages", {{0, P}}, 1, 0, 0, true, false, kCopied},
		{"a range running into an unmapped page", {{P, 2 * P}}, 1, 0, 0, false, false, kRefused},
		{"a copy of a range running into an unmapped page", {{P + 100, 2 * P}}, 1, 0, 0, false, false, kRefused},
		{"a kernel iterator", {{0, P}}, 1, 0, 0, false, true, kRefused},
	};
	for (const auto &c : cases) {
		struct iovec iov[2];
		size_t sum = 0;

		for (unsigned long i = 0; i < c.nsegs; i++) {
			iov[i].iov_base = (void __user *)(base + c.segs[i].at);
			iov[i].iov_len = c.segs[i].len;
			sum += c.segs[i].len;
		}
		struct iov_iter it = {};
		it.type = WRITE | (c.kernel_iter ? ITER_KVEC : 0);
		it.iov = iov;
		it.nr_segs = c.nsegs;
		it.count = sum;
		q->dma_alignment = 511;
		q->dma_pad_mask = c.pad_mask;
		q->limits.virt_boundary_mask = c.virt_boundary;
		struct rq_map_data md = {};
		md.pages = supplied;
		md.nr_entries = 2;

		struct request *rq = blk_get_request(q, REQ_OP_WRITE, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(rq));
		blk_rq_set_block_pc(rq);
		const int ret = blk_rq_map_user_iov(q, rq, c.supply ? &md : nullptr, &it, GFP_KERNEL);
		KTEST_CASE_EQ(t, c.name, ret, c.how == kRefused ? -EINVAL : 0);
		KTEST_CASE_EQ(t, c.name, rq->bio != nullptr, c.how != kRefused);
		if (rq->bio) {
			struct bio *bio = rq->bio;
			const bool mapped = bio_flagged(bio, BIO_USER_MAPPED);

			KTEST_CASE_EQ(t, c.name, mapped, c.how == kMapped);
			KTEST_CASE_EQ(t, c.name, !!(rq->cmd_flags & (1U << __REQ_COPY_USER)), c.how == kCopied);
			KTEST_CASE_EQ(t, c.name, blk_rq_bytes(rq), sum);
			KTEST_CASE_EQ(t, c.name, bio->bi_io_vec[0].bv_page == pages[0], mapped);
			if (c.supply)
				KTEST_CASE_EQ(t, c.name, bio->bi_io_vec[0].bv_page == supplied[0], 1);
			/* Never sent: the request's hold on its bios goes with the mapping. */
			rq->bio = rq->biotail = nullptr;
			KTEST_CASE_EQ(t, c.name, blk_rq_unmap_user(bio), 0);
		}
		blk_put_request(rq);
		for (int i = 0; i < 2; i++)
			KTEST_CASE_EQ(t, c.name, page_count(pages[i]), refs[i]);
		for (struct page *pg : supplied)
			KTEST_CASE_EQ(t, c.name, page_count(pg), 1);
	}
	q->dma_pad_mask = 0;
	q->limits.virt_boundary_mask = 0;
	for (struct page *pg : supplied)
		__free_page(pg);
	blk_cleanup_queue(q);
}

/*
 * A user buffer pinned in place for a device that reaches only the DMA
 * zone, from pages above it: the mapping's bios are bounced. A read that
 * is never sent, and a buffer longer than the request takes (refused
 * after its first part was mapped), give every bounce page and every pin
 * back (the DMA zone's free and bounce page counts are what they were),
 * and nothing was read, so the user's buffer keeps what it held.
 */
void map_user_bounced_unsent(struct ktest *t)
{
	constexpr unsigned long P = PAGE_SIZE;
	static const struct {
		const char *name;
		unsigned long pages;
		int err;
		int rw;
	} cases[] = {
		{"a read never sent", 1, 0, READ},
		{"a read longer than the request takes", 2, -EINVAL, READ},
		{"a write longer than the request takes", 2, -EINVAL, WRITE},
	};
	ktest_mm::BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	const unsigned long base = mm.map_at(0x63000000UL, 2, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, base);
	KTEST_ASSERT(t, ktest_mm::write_word(base, 1) == 0 && ktest_mm::write_word(base + P, 2) == 0);
	struct page *pages[2] = {user_page(base), user_page(base + P)};
	KTEST_ASSERT(t, pages[0] && pages[1]);
	if (page_to_pfn(pages[0]) <= 0xfff || page_to_pfn(pages[1]) <= 0xfff)
		KTEST_SKIP(t, "the user's pages lie within the DMA zone");
	const int refs[2] = {page_count(pages[0]), page_count(pages[1])};
	struct page *probe = alloc_page(GFP_KERNEL | GFP_DMA);
	KTEST_ASSERT(t, probe);
	struct zone *dma = page_zone(probe);
	__free_page(probe);
	auto *pattern = (unsigned char *)kmalloc(2 * P, GFP_KERNEL);
	auto *back = (unsigned char *)kmalloc(2 * P, GFP_KERNEL);
	KTEST_ASSERT(t, pattern && back);
	for (unsigned long i = 0; i < 2 * P; i++)
		pattern[i] = (unsigned char)(i * 11 + 5);
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	blk_queue_max_hw_sectors(q, 8);	/* one page per request */
	blk_queue_bounce_limit(q, BLK_BOUNCE_ISA);

	for (const auto &c : cases) {
		KTEST_ASSERT(t, !copy_to_user((void __user *)base, pattern, 2 * P));
		const unsigned long free0 = dma_free_pages(dma);
		const unsigned long bounce0 = zone_page_state_snapshot(dma, NR_BOUNCE);
		struct iovec iov = {(void __user *)base, c.pages * P};
		struct iov_iter it = {};
		it.type = c.rw;
		it.iov = &iov;
		it.nr_segs = 1;
		it.count = c.pages * P;
		struct request *rq = blk_get_request(q, c.rw == WRITE ? REQ_OP_WRITE : REQ_OP_READ, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(rq));
		blk_rq_set_block_pc(rq);
		KTEST_CASE_EQ(t, c.name, blk_rq_map_user_iov(q, rq, nullptr, &it, GFP_KERNEL), c.err);
		KTEST_CASE_EQ(t, c.name, rq->bio != nullptr, c.err == 0);
		if (rq->bio) {
			struct bio *bio = rq->bio;

			KTEST_CASE_EQ(t, c.name, bio_flagged(bio, BIO_BOUNCED), true);
			/* Never sent: the mapping ends without a transfer. */
			rq->bio = rq->biotail = nullptr;
			KTEST_CASE_EQ(t, c.name, blk_rq_unmap_user(bio), 0);
		}
		blk_put_request(rq);
		KTEST_CASE_EQ(t, c.name, zone_page_state_snapshot(dma, NR_BOUNCE), bounce0);
		KTEST_CASE_EQ(t, c.name, dma_free_pages(dma), free0);
		for (int i = 0; i < 2; i++)
			KTEST_CASE_EQ(t, c.name, page_count(pages[i]), refs[i]);
		KTEST_ASSERT(t, !copy_from_user(back, (const void __user *)base, 2 * P));
		KTEST_CASE_EQ(t, c.name, memcmp(back, pattern, 2 * P), 0);
	}
	blk_cleanup_queue(q);
	kfree(pattern);
	kfree(back);
}

/*
 * A user segment that runs past the top of the address space is no
 * buffer, whether it would be pinned in place or copied: the mapping
 * fails before anything is pinned or allocated for it.
 */
void map_user_wrapping_segment(struct ktest *t)
{
	static const struct {
		const char *name;
		unsigned long at, len;
	} cases[] = {
		{"an aligned start, pinned in place", ~0UL - 4095, 2 * PAGE_SIZE},
		{"a misaligned start, copied", ~0UL - 3839, 2 * PAGE_SIZE},
		{"one byte past the top", ~0UL - 511, 513},
	};
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	q->dma_alignment = 511;
	for (const auto &c : cases) {
		struct iovec iov = {(void __user *)c.at, c.len};
		struct iov_iter it = {};
		it.type = WRITE;
		it.iov = &iov;
		it.nr_segs = 1;
		it.count = c.len;
		struct request *rq = blk_get_request(q, REQ_OP_WRITE, GFP_KERNEL);
		KTEST_ASSERT(t, !IS_ERR(rq));
		blk_rq_set_block_pc(rq);
		KTEST_CASE_EQ(t, c.name, blk_rq_map_user_iov(q, rq, nullptr, &it, GFP_KERNEL), -EINVAL);
		KTEST_CASE_EQ(t, c.name, rq->bio == nullptr, true);
		blk_put_request(rq);
	}
	blk_cleanup_queue(q);
}

/* A held reference keeps the queue's memory past its cleanup; a dying queue gives none. */
void queue_references(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(idle_request_fn, nullptr);
	KTEST_ASSERT(t, q);
	KTEST_EXPECT(t, blk_get_queue(q));
	KTEST_EXPECT_EQ(t, kref_read(&q->kobj.kref), 2u);
	blk_cleanup_queue(q);
	KTEST_EXPECT(t, blk_queue_dead(q));
	KTEST_EXPECT_EQ(t, kref_read(&q->kobj.kref), 1u);
	KTEST_EXPECT(t, !blk_get_queue(q));
	blk_put_queue(q);
}

/*
 * A bio-based driver's statistics: counted at the start, timed and out of
 * flight at the end, on a partition and on its whole disk.
 */
void generic_io_accounting(struct ktest *t)
{
	auto *part = (struct hd_struct *)kzalloc(sizeof(struct hd_struct), GFP_KERNEL);
	KTEST_ASSERT(t, part);
	generic_start_io_acct(WRITE, 8, part);
	generic_start_io_acct(READ, 16, part);
	KTEST_EXPECT_EQ(t, part->dkstats.ios[WRITE], 1ul);
	KTEST_EXPECT_EQ(t, part->dkstats.sectors[WRITE], 8ul);
	KTEST_EXPECT_EQ(t, part->dkstats.sectors[READ], 16ul);
	KTEST_EXPECT_EQ(t, part->in_flight[WRITE] + part->in_flight[READ], 2);
	generic_end_io_acct(WRITE, part, jiffies - 5);
	KTEST_EXPECT_EQ(t, part->in_flight[WRITE], 0);
	KTEST_EXPECT_EQ(t, part->in_flight[READ], 1);
	KTEST_EXPECT(t, part->dkstats.ticks[WRITE] >= jiffies_to_msecs(5));
	KTEST_EXPECT_EQ(t, part->dkstats.ticks[READ], 0ul);
	generic_end_io_acct(READ, part, jiffies);
	KTEST_EXPECT_EQ(t, part->in_flight[READ], 0);
	kfree(part);

	/* A partition's I/O is the whole disk's too. */
	auto *disk = (struct gendisk *)kzalloc(sizeof(struct gendisk), GFP_KERNEL);
	part = (struct hd_struct *)kzalloc(sizeof(struct hd_struct), GFP_KERNEL);
	KTEST_ASSERT(t, disk && part);
	part->partno = 1;
	part->disk = disk;
	struct hd_struct *both[] = {part, &disk->part0};
	generic_start_io_acct(WRITE, 8, part);
	for (struct hd_struct *p : both) {
		KTEST_EXPECT_EQ(t, p->dkstats.ios[WRITE], 1ul);
		KTEST_EXPECT_EQ(t, p->dkstats.sectors[WRITE], 8ul);
		KTEST_EXPECT_EQ(t, p->in_flight[WRITE], 1);
	}
	generic_end_io_acct(WRITE, part, jiffies - 5);
	for (struct hd_struct *p : both) {
		KTEST_EXPECT_EQ(t, p->in_flight[WRITE], 0);
		KTEST_EXPECT(t, p->dkstats.ticks[WRITE] >= jiffies_to_msecs(5));
	}
	kfree(part);
	kfree(disk);
}

/*
 * Rounding a partition's time: nothing within one jiffy or across an idle
 * stretch; busy time counted once per jiffy and per request in flight; and
 * nothing when another processor has rounded it at a later jiffy than the
 * caller's (its "now" is behind the stamp: the difference is no time).
 */
void round_stats_intervals(struct ktest *t)
{
	static const struct {
		const char *name;
		long stamp_from_now;	/* the stamp, relative to the caller's now */
		int in_flight;
		unsigned long io_ticks, time_in_queue;	/* added, in milliseconds */
		long stamp_after;	/* relative to now */
	} cases[] = {
		{"same jiffy", 0, 2, 0, 0, 0},
		{"idle stretch", -10, 0, 0, 0, 0},
		{"busy stretch", -4, 2, jiffies_to_msecs(4), 2 * jiffies_to_msecs(4), 0},
		{"rounded later elsewhere", 3, 1, 0, 0, 3},
	};
	auto *part = (struct hd_struct *)kzalloc(sizeof(struct hd_struct), GFP_KERNEL);
	KTEST_ASSERT(t, part);
	for (const auto &c : cases) {
		const unsigned long now = jiffies;

		memset(&part->dkstats, 0, sizeof(part->dkstats));
		part->in_flight[READ] = c.in_flight;
		part->stamp = now + (unsigned long)c.stamp_from_now;
		{
			StatsSection section;
			part_round_stats_single(0, part, now);
		}
		KTEST_CASE_EQ(t, c.name, part->dkstats.io_ticks, c.io_ticks);
		KTEST_CASE_EQ(t, c.name, part->dkstats.time_in_queue, c.time_in_queue);
		KTEST_CASE_EQ(t, c.name, part->stamp, now + (unsigned long)c.stamp_after);
	}
	kfree(part);
}

int round_stats_fn(void *data)
{
	auto *part = (struct hd_struct *)data;

	while (!kthread_should_stop())
		part_round_stats(0, part);
	return 0;
}

/*
 * Processors rounding one busy partition at once count each jiffy once:
 * the busy time is exactly the time the stamp moved on, never more (two
 * rounders both counting a jiffy, or one counting from a stamp another
 * moved past its now).
 */
void round_stats_concurrent(struct ktest *t)
{
	struct task_struct *tasks[4] = {};
	auto *part = (struct hd_struct *)kzalloc(sizeof(struct hd_struct), GFP_KERNEL);
	KTEST_ASSERT(t, part);
	part->in_flight[READ] = part->in_flight[WRITE] = 1;
	part->stamp = jiffies;
	const unsigned long stamp0 = part->stamp;
	for (auto &task : tasks) {
		task = kthread_run(round_stats_fn, part, "ktest-round");
		KTEST_EXPECT(t, !IS_ERR(task));
	}
	msleep(200);
	for (auto task : tasks)
		if (!IS_ERR_OR_NULL(task))
			kthread_stop(task);
	const unsigned long moved = part->stamp - stamp0;
	KTEST_EXPECT(t, moved > 0);
	KTEST_EXPECT_EQ(t, part->dkstats.io_ticks, (unsigned long)jiffies_to_msecs(moved));
	KTEST_EXPECT_EQ(t, part->dkstats.time_in_queue, 2ul * jiffies_to_msecs(moved));
	kfree(part);
}

/* The driver behind the node: answers two reply bytes and ends the job with the result asked for. */
int node_job_result;
int node_jobs;

/* While set, jobs are kept here unanswered, for the test to end with bsg_job_done. */
struct bsg_job **node_held;

int reply_two_bytes(struct bsg_job *job)
{
	if (node_held) {
		node_held[node_jobs++] = job;
		return 0;
	}
	node_jobs++;
	auto *reply = (unsigned char *)job->reply;
	reply[0] = 0x11;
	reply[1] = 0x22;
	bsg_job_done(job, node_job_result, 0);
	return 0;
}

/* Leaves a pattern in the stack below the caller's frame, where the next call's frames go. */
noinline void dirty_stack()
{
	volatile unsigned char junk[3072];

	for (auto &b : junk)
		b = 0x5a;
}

/* A job-library queue (the driver above) with its bsg node, made and opened for reading and writing. */
class JobNode {
public:
	JobNode()
	{
		parent_ = root_device_register("ktbsgnode");
		if (IS_ERR(parent_))
			return;
		q_ = blk_init_queue(bsg_request_fn, nullptr);
		if (!q_ || bsg_setup_queue(parent_, q_, "ktbsg1", reply_two_bytes, 0))
			return;
		const dev_t devt = q_->bsg_dev.class_dev->devt;
		const u32 udev = (MINOR(devt) & 0xff) | (MAJOR(devt) << 8) | ((MINOR(devt) & ~0xffu) << 12);
		{
			ktest_user::KernelAccess ka;
			if (do_mknodat(AT_FDCWD, path, S_IFCHR | 0600, udev))
				return;
		}
		f = filp_open(path, O_RDWR, 0);
	}
	~JobNode()
	{
		if (ok()) {
			filp_close(f, nullptr);
			flush_delayed_fput();
		}
		{
			ktest_user::KernelAccess ka;
			(void)do_unlinkat(AT_FDCWD, path);
		}
		if (q_) {
			bsg_unregister_queue(q_);
			blk_cleanup_queue(q_);
		}
		if (!IS_ERR(parent_))
			root_device_unregister(parent_);
	}
	JobNode(const JobNode &) = delete;
	JobNode &operator=(const JobNode &) = delete;

	bool ok() const { return f && !IS_ERR(f); }
	/* Another open of the same node. */
	struct file *open_again(int flags) const { return filp_open(path, flags, 0); }
	struct file *f = nullptr;

private:
	static constexpr const char *path = "/ktest_bsg1";
	struct device *parent_ = nullptr;
	struct request_queue *q_ = nullptr;
};

/*
 * SG_IO through a job-library queue's node: the reply area the driver
 * answers into holds nothing but what it wrote (the rest reads as zeros,
 * never what the stack held before); a failed job answers with four bytes
 * and its code; a command longer than a request can say is refused before
 * anything is allocated for it.
 */
void sg_io_through_node(struct ktest *t)
{
	JobNode node;
	KTEST_ASSERT(t, node.ok());
	struct file *f = node.f;

	static const struct {
		const char *name;
		u32 request_len;
		int result;		/* the job's */
		long ret;		/* the ioctl's */
		u32 response_len;
		int jobs;
	} cases[] = {
		{ "answered", 6, 0, 0, SCSI_SENSE_BUFFERSIZE, 1 },
		{ "failed job", 6, -EIO, -EIO, 4, 1 },
		{ "command longer than a request holds", 16u << 20, 0, -EINVAL, 0, 0 },
	};
	for (const auto &c : cases) {
		unsigned char cdb[16] = {0x12, 0, 0, 0, 36, 0};
		unsigned char response[SCSI_SENSE_BUFFERSIZE];
		struct sg_io_v4 hdr;

		memset(response, 0xee, sizeof(response));
		memset(&hdr, 0, sizeof(hdr));
		hdr.guard = 'Q';
		hdr.request = (u64)(unsigned long)cdb;
		hdr.request_len = c.request_len;
		hdr.response = (u64)(unsigned long)response;
		hdr.max_response_len = sizeof(response);
		node_job_result = c.result;
		node_jobs = 0;
		dirty_stack();
		long ret;
		{
			ktest_user::KernelAccess ka;
			ret = f->f_op->unlocked_ioctl(f, 0x2285, (unsigned long)&hdr);
		}
		KTEST_CASE_EQ(t, c.name, ret, c.ret);
		KTEST_CASE_EQ(t, c.name, node_jobs, c.jobs);
		KTEST_CASE_EQ(t, c.name, hdr.response_len, c.response_len);
		if (!c.jobs)
			continue;
		KTEST_CASE_EQ(t, c.name, response[0], 0x11);
		KTEST_CASE_EQ(t, c.name, response[1], 0x22);
		unsigned int zeros = 0;
		for (unsigned int i = 2; i < c.response_len; i++)
			zeros += response[i] == 0;
		KTEST_CASE_EQ(t, c.name, zeros, c.response_len - 2);
		if (c.response_len < sizeof(response))
			KTEST_CASE_EQ(t, c.name, response[c.response_len], 0xee);
	}
}

/*
 * A read in kernel context (as splice makes one) is refused like such a
 * write: finishing a command writes its sense bytes where the header said,
 * and that address was never checked as the user's. The command stays
 * queued for a read from the user's own context.
 */
void read_in_kernel_context_refused(struct ktest *t)
{
	ktest_mm::BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	const unsigned long user = mm.map(1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, user);
	JobNode node;
	KTEST_ASSERT(t, node.ok());
	auto *kernel_response = (unsigned char *)kmalloc(SCSI_SENSE_BUFFERSIZE, GFP_KERNEL);
	KTEST_ASSERT(t, kernel_response);
	memset(kernel_response, 0xee, SCSI_SENSE_BUFFERSIZE);

	const unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
	struct sg_io_v4 hdr;
	memset(&hdr, 0, sizeof(hdr));
	hdr.guard = 'Q';
	hdr.request = user + sizeof(hdr);
	hdr.request_len = sizeof(cdb);
	hdr.response = (u64)(unsigned long)kernel_response;
	hdr.max_response_len = SCSI_SENSE_BUFFERSIZE;
	hdr.usr_ptr = 77;
	KTEST_ASSERT(t, copy_to_user((void __user *)user, &hdr, sizeof(hdr)) == 0);
	KTEST_ASSERT(t, copy_to_user((void __user *)(user + sizeof(hdr)), cdb, sizeof(cdb)) == 0);
	node_job_result = 0;
	node_jobs = 0;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, node.f->f_op->write(node.f, (const char __user *)user, sizeof(hdr), &pos), (ssize_t)sizeof(hdr));
	KTEST_EXPECT_EQ(t, node_jobs, 1);

	struct sg_io_v4 back;
	memset(&back, 0, sizeof(back));
	ssize_t got;
	{
		ktest_user::KernelAccess ka;
		got = node.f->f_op->read(node.f, (char __user *)&back, sizeof(back), &pos);
	}
	KTEST_EXPECT_EQ(t, got, (ssize_t)-EINVAL);
	unsigned int untouched = 0;
	for (unsigned int i = 0; i < SCSI_SENSE_BUFFERSIZE; i++)
		untouched += kernel_response[i] == 0xee;
	KTEST_EXPECT_EQ(t, untouched, SCSI_SENSE_BUFFERSIZE);

	/* From the user's context the command is there (at once), and its sense bytes cannot go to that address. */
	node.f->f_flags |= O_NONBLOCK;
	KTEST_EXPECT_EQ(t, node.f->f_op->read(node.f, (char __user *)user, sizeof(back), &pos), (ssize_t)-EFAULT);
	KTEST_ASSERT(t, copy_from_user(&back, (const void __user *)user, sizeof(back)) == 0);
	KTEST_EXPECT_EQ(t, back.usr_ptr, 77ull);
	KTEST_EXPECT_EQ(t, kernel_response[0], 0xee);
	kfree(kernel_response);
}

/* The reader of two headers in blocking mode, and the job ends it waits for. */
struct blocking_reader {
	struct task_struct *reader;
	struct file *nonblocking;
	struct bsg_job *jobs[2];
	ssize_t peer_read;
	bool done;
};

int nonblocking_peer(void *arg)
{
	auto *r = static_cast<struct blocking_reader *>(arg);
	struct sg_io_v4 hdr;

	if (ktest_threads::yield_until([&] { return ktest_threads::is_asleep(r->reader); })) {
		r->peer_read = r->nonblocking->f_op->read(r->nonblocking, (char __user *)&hdr, sizeof(hdr), &r->nonblocking->f_pos);
		local_bh_disable();
		bsg_job_done(r->jobs[0], 0, 0);
		local_bh_enable();
		/* The reader takes the first and, blocking, waits again for the second. */
		ktest_threads::yield_until([&] {
			if (ktest_threads::is_done(r->done))
				return true;
			return !(r->nonblocking->f_op->poll(r->nonblocking, nullptr) & POLLIN) &&
			       ktest_threads::is_asleep(r->reader);
		});
	}
	local_bh_disable();
	bsg_job_done(r->jobs[1], 0, 0);
	local_bh_enable();
	return ktest_threads::park_until_stopped();
}

/*
 * Two opens of one node share its instance, one of them non-blocking: a
 * non-blocking read on the other open while a blocking read waits leaves
 * that read waiting for all it asked for; it neither returns short nor
 * fails for want of a completed command.
 */
void blocking_read_beside_nonblocking_open(struct ktest *t)
{
	ktest_mm::BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	const unsigned long user = mm.map(1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, user);
	JobNode node;
	KTEST_ASSERT(t, node.ok());
	struct blocking_reader r = {};
	r.reader = current;
	r.peer_read = 1;
	r.nonblocking = node.open_again(O_RDWR | O_NONBLOCK);
	KTEST_ASSERT(t, !IS_ERR(r.nonblocking));

	const unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
	struct sg_io_v4 hdrs[2];
	memset(hdrs, 0, sizeof(hdrs));
	for (auto &h : hdrs) {
		h.guard = 'Q';
		h.request = user + sizeof(hdrs);
		h.request_len = sizeof(cdb);
	}
	KTEST_ASSERT(t, copy_to_user((void __user *)user, hdrs, sizeof(hdrs)) == 0);
	KTEST_ASSERT(t, copy_to_user((void __user *)(user + sizeof(hdrs)), cdb, sizeof(cdb)) == 0);
	node_jobs = 0;
	node_held = r.jobs;
	loff_t pos = 0;
	const ssize_t wrote = node.f->f_op->write(node.f, (const char __user *)user, sizeof(hdrs), &pos);
	node_held = nullptr;
	KTEST_EXPECT_EQ(t, wrote, (ssize_t)sizeof(hdrs));
	KTEST_ASSERT(t, node_jobs == 2);

	struct task_struct *peer = kthread_run(nonblocking_peer, &r, "ktbsgpeer");
	KTEST_ASSERT(t, !IS_ERR(peer));
	const ssize_t got = node.f->f_op->read(node.f, (char __user *)user, sizeof(hdrs), &pos);
	ktest_threads::set_done(r.done);
	kthread_stop(peer);
	KTEST_EXPECT_EQ(t, r.peer_read, (ssize_t)-EAGAIN);
	KTEST_EXPECT_EQ(t, got, (ssize_t)sizeof(hdrs));
	filp_close(r.nonblocking, nullptr);
}

/* A driver that takes every packet command at once, noting the time-out it came with. */
unsigned int last_timeout;

void note_timeout_fn(struct request_queue *q)
{
	struct request *rq;

	while ((rq = blk_fetch_request(q))) {
		last_timeout = rq->timeout;
		__blk_end_request_all(rq, 0);
	}
}

/* The optical-drive packet record, in its native layout. */
struct packet_record {
	unsigned char cmd[12];
	void *buffer;
	unsigned int buflen;
	int stat;
	void *sense;
	unsigned char data_direction;
	int quiet;
	int timeout;
	void *reserved[1];
};
static_assert(sizeof(struct packet_record) == 64);

/*
 * The time-out a packet command from user space runs with: the header's
 * milliseconds (the packet record's hundredths) rounded up to ticks, else
 * the queue's setting, else a minute, never under seven seconds; one too
 * long to count in milliseconds is the longest, never a short one.
 */
void packet_command_timeouts(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(note_timeout_fn, nullptr);
	KTEST_ASSERT(t, q);
	static const struct {
		const char *name;
		bool packet;		/* the packet record, else SG_IO */
		int timeout;		/* ms for SG_IO, hundredths for the packet record */
		int queue_setting;	/* hundredths; 0 none */
		unsigned int min_ticks, max_ticks;	/* the same: exactly that */
	} cases[] = {
		{ "SG_IO, 1 ms", false, 1, 0, 7 * HZ, 7 * HZ },
		{ "SG_IO, none given or set", false, 0, 0, 60 * HZ, 60 * HZ },
		{ "SG_IO, the queue's", false, 0, 1000, 10 * HZ, 10 * HZ },
		{ "SG_IO, 20 s rounded up", false, 20001, 0, 20 * HZ + 1, 20 * HZ + 1 },
		{ "packet, 10 s", true, 1000, 0, 10 * HZ, 10 * HZ },
		{ "packet, beyond 49 days", true, 429496730, 0, 0x80000000u, ~0u },
	};
	for (const auto &c : cases) {
		ktest_user::KernelAccess ka;
		int setting = c.queue_setting;
		KTEST_CASE_EQ(t, c.name, scsi_cmd_ioctl(q, nullptr, FMODE_READ, 0x2201, &setting), 0);
		last_timeout = 0;
		unsigned char cdb[12] = {};	/* TEST UNIT READY */
		if (c.packet) {
			struct packet_record cgc;
			memset(&cgc, 0, sizeof(cgc));
			cgc.data_direction = 3;	/* none */
			cgc.timeout = c.timeout;
			KTEST_CASE_EQ(t, c.name, scsi_cmd_ioctl(q, nullptr, FMODE_READ, 0x5393, &cgc), 0);
		} else {
			unsigned char hdr[88] = {};
			const int id = 'S', dir = -1;
			unsigned char *cdbp = cdb;
			const unsigned int ms = (unsigned int)c.timeout;
			memcpy(hdr, &id, 4);
			memcpy(hdr + 4, &dir, 4);
			hdr[8] = 6;			/* cmd_len */
			memcpy(hdr + 24, &cdbp, 8);	/* cmdp */
			memcpy(hdr + 40, &ms, 4);	/* timeout */
			KTEST_CASE_EQ(t, c.name, scsi_cmd_ioctl(q, nullptr, FMODE_READ, 0x2285, hdr), 0);
		}
		if (c.min_ticks == c.max_ticks)
			KTEST_CASE_EQ(t, c.name, last_timeout, c.min_ticks);
		else
			KTEST_CASE_EQ(t, c.name, last_timeout >= c.min_ticks ? 1u : last_timeout, 1u);
	}
	blk_cleanup_queue(q);
}

/*
 * SG_IO's transfer length against the queue's limit in bytes: the longest
 * passes and one byte more is refused; a limit of 4 GiB, whose bytes do not
 * fit 32 bits, refuses no page-sized read.
 */
void sg_io_transfer_limit(struct ktest *t)
{
	struct request_queue *q = blk_init_queue(note_timeout_fn, nullptr);
	KTEST_ASSERT(t, q);
	ktest_mm::BorrowedSpace mm;
	KTEST_ASSERT(t, mm.ok());
	/* The header and its command in the first page, the data in the next. */
	const unsigned long user = mm.map(3, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, user);
	static const struct {
		const char *name;
		unsigned int max_hw_sectors, dxfer_len;
		int ret;
	} cases[] = {
		{ "the longest", 8, 4096, 0 },
		{ "one byte more", 8, 4097, -EIO },
		{ "under a 4 GiB limit", 1u << 23, 4096, 0 },
	};
	for (const auto &c : cases) {
		blk_queue_max_hw_sectors(q, c.max_hw_sectors);
		const unsigned char cdb[10] = {0x28};	/* READ(10) */
		unsigned char hdr[88] = {};
		const int id = 'S', dir = -3;	/* from the device */
		const unsigned long cdbp = user + sizeof(hdr), data = user + PAGE_SIZE;
		memcpy(hdr, &id, 4);
		memcpy(hdr + 4, &dir, 4);
		hdr[8] = sizeof(cdb);			/* cmd_len */
		memcpy(hdr + 12, &c.dxfer_len, 4);	/* dxfer_len */
		memcpy(hdr + 16, &data, 8);		/* dxferp */
		memcpy(hdr + 24, &cdbp, 8);		/* cmdp */
		KTEST_ASSERT(t, copy_to_user((void __user *)user, hdr, sizeof(hdr)) == 0);
		KTEST_ASSERT(t, copy_to_user((void __user *)cdbp, cdb, sizeof(cdb)) == 0);
		KTEST_CASE_EQ(t, c.name, scsi_cmd_ioctl(q, nullptr, FMODE_READ, 0x2285, (void __user *)user), c.ret);
	}
	blk_cleanup_queue(q);
}

} // namespace

KTEST_SUITE(bsg_lib, KTEST_CASE(job_library), KTEST_CASE(map_kern_limits), KTEST_CASE(map_kern_refused_copy), KTEST_CASE(map_kern_bounced), KTEST_CASE(map_sg_rules), KTEST_CASE(copy_kern_rules),
	    KTEST_CASE(map_user_iterator), KTEST_CASE(copy_user_rules),
	    KTEST_CASE(queue_references), KTEST_CASE(generic_io_accounting),
	    KTEST_CASE(map_user_faults_and_dirtying), KTEST_CASE(copy_user_supplied_pages), KTEST_CASE(copy_kern_read_completion),
	    KTEST_CASE(request_maps_or_copies_user_buffer),
	    KTEST_CASE(sg_io_through_node), KTEST_CASE(read_in_kernel_context_refused),
	    KTEST_CASE(packet_command_timeouts), KTEST_CASE(sg_io_transfer_limit),
	    KTEST_CASE(map_user_bounced_unsent),
	    KTEST_CASE(copy_kern_short_read),
	    KTEST_CASE(map_user_wrapping_segment),
	    KTEST_CASE(round_stats_intervals), KTEST_CASE(round_stats_concurrent),
	    KTEST_CASE(blocking_read_beside_nonblocking_open));
