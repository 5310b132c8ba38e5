/*
 * Test-only RAM disks tb0, tb1 ... on the multi-queue request path, or with
 * request_fn=1 on the request-function path with an I/O scheduler: each
 * disk keeps its data in pages of kernel memory, answers every request at
 * once, or after delay_us microseconds from a work item so that requests
 * pile up, merge and are scheduled. On the request-function path at most
 * queue_depth requests are at the driver, answered through the BLOCK
 * softirq;
 * requeue_every=N gives every Nth request back to the queue once before it
 * is served, and a request of more than timeout_sectors sectors is never
 * answered: the queue's timeout (timeout_ms) ends it with -ETIMEDOUT.
 * With discard=1 the disks take discards (and secure erases) in units of
 * discard_granularity bytes (the sector size by default): the range is
 * dropped and reads back as zeros. With rw_page=1 a single page is also
 * read or written at once through the disk's own page operation, without
 * a bio; rw_pages counts them in the kernel log at unload. With events=1
 * the disks report media changes: writing 1 to the media_change parameter
 * changes the medium until a check clears it. SCSI commands sent with
 * SG_IO (on the disk or on its bsg node) are answered as a disk would
 * answer INQUIRY and READ CAPACITY.
 * Writing the queues parameter changes the number of hardware queues of
 * the multi-queue disks while they run. With poll=1 a served request waits
 * for its submitter's poll, which ends it at once, or else ends 2 ms later. With phys_addr set, the first disk
 * keeps its data in the physical range that starts there (size_mb long,
 * reserved from the kernel with memmap=), so that it outlives a reboot of
 * a machine whose memory is kept.
 * With integrity=1 the disks keep a T10 type-1 protection tuple (CRC
 * guard) next to each sector: writes store the tuples the block layer
 * generated, reads hand them back for it to verify; sectors never written
 * with protection hold escape tuples, which are not checked. Writing a
 * sector number to corrupt_sector damages the guard of that sector's
 * stored tuple on tb0.
 * With write_cache=1 the disks say they have a volatile write cache, with
 * write_cache=2 one that also takes forced-unit-access writes; the cache
 * commands reaching them are counted in the flushes and fua_writes
 * parameters.
 */
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/init.h>
#include <varno/blkdev.h>
#include <varno/blk-mq.h>
#include <varno/genhd.h>
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/workqueue.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/err.h>
#include <varno/memremap.h>
#include <varno/bsg.h>
#include <varno/lock_guard.h>
#include <varno/blk-integrity.h>
#include <varno/pr.h>

namespace {

int nr_disks = 1;
int size_mb = 16;
int queues = 1;
int queue_depth = 64;
int sector_size = 512;
int delay_us;
int poll;
int request_fn;
int requeue_every;
int timeout_sectors;
int timeout_ms = 30000;
int discard;
int discard_granularity;
int rw_page;
int events;		/* DISK_EVENT_* the disks report */
int async_events;	/* of those, reported without polling */
int media_change;	/* set from user space: the next check reports a changed medium */
unsigned long rw_pages;
int write_cache;
unsigned long flushes;		/* cache flush commands served */
unsigned long fua_writes;	/* forced-unit-access writes served */
module_param(write_cache, int, 0444);
module_param(flushes, ulong, 0444);
module_param(fua_writes, ulong, 0444);
module_param(rw_page, int, 0444);
module_param(events, int, 0444);
module_param(async_events, int, 0444);
module_param(media_change, int, 0644);
module_param(discard, int, 0444);
module_param(discard_granularity, int, 0444);
module_param(request_fn, int, 0444);
module_param(requeue_every, int, 0444);
module_param(timeout_sectors, int, 0444);
module_param(timeout_ms, int, 0444);
module_param(nr_disks, int, 0444);
module_param(size_mb, int, 0444);
module_param(queue_depth, int, 0444);
module_param(sector_size, int, 0444);
module_param(delay_us, int, 0444);
module_param(poll, int, 0444);
unsigned long phys_addr;
module_param(phys_addr, ulong, 0444);
int integrity;
module_param(integrity, int, 0444);

constexpr int TESTBLK_MINORS = 16;
constexpr int TESTBLK_MAX_DISKS = 16;
constexpr int TESTBLK_PR_KEYS = 8;

struct testblk_dev {
	struct gendisk *disk;
	struct request_queue *q;
	unsigned long served;	/* requests the request function took */
	struct blk_mq_tag_set tag_set;
	struct page **pages;
	unsigned long nr_pages;
	char *base; /* the kept physical range, when the disk lives there */
	/* With poll=1: served requests wait here for a poll, or for poll_work 2 ms later. */
	spinlock_t poll_lock;
	struct list_head poll_list;
	struct work_struct poll_work;
	bool poll_queued;
	/* With integrity=1: one protection tuple per sector. */
	struct t10_pi_tuple *pi;
	unsigned long nr_pi;
	spinlock_t pi_lock;
	/* Persistent reservations, kept in memory: the registered keys and the holder's. */
	spinlock_t pr_lock;
	u64 pr_keys[TESTBLK_PR_KEYS];
	u64 pr_holder;		/* 0: not reserved */
	enum pr_type pr_type;
};

/* Where byte pos of the disk is in memory. */
char *disk_addr(struct testblk_dev *dev, u64 pos)
{
	if (dev->base)
		return dev->base + pos;
	return (char *)page_address(dev->pages[(unsigned long)(pos >> PAGE_SHIFT)]) + (pos & (PAGE_SIZE - 1));
}

/* The driver's part of each request. */
struct testblk_cmd {
	struct work_struct work;
	struct list_head poll_entry;	/* done, waiting to be polled for */
};

int testblk_major;
struct testblk_dev *devs[TESTBLK_MAX_DISKS];

/* Writing queues changes the hardware queues of the disks on the multi-queue path, under their I/O. */
int queues_set(const char *val, const struct kernel_param *kp)
{
	const int old = queues;
	int ret = param_ops_int.set(val, kp);

	if (ret)
		return ret;
	if (queues < 1) {
		queues = old;
		return -EINVAL;
	}
	for (int i = 0; i < TESTBLK_MAX_DISKS; i++)
		if (devs[i] && devs[i]->tag_set.tags)
			blk_mq_update_nr_hw_queues(&devs[i]->tag_set, queues);
	return 0;
}

int queues_get(char *buffer, const struct kernel_param *kp) { return param_ops_int.get(buffer, kp); }

constinit const struct kernel_param_ops queues_ops = { .set = queues_set, .get = queues_get };
module_param_cb(queues, &queues_ops, &queues, 0644);

/*
 * Copies len bytes between the disk's memory from byte pos on and buf, in
 * pieces that each stay within one page of the disk.
 */
void copy_pieces(struct testblk_dev *dev, u64 pos, char *buf, unsigned int len, bool write)
{
	while (len) {
		unsigned int poff = (unsigned int)(pos & (PAGE_SIZE - 1));
		unsigned int n = len < PAGE_SIZE - poff ? len : (unsigned int)(PAGE_SIZE - poff);
		char *disk = disk_addr(dev, pos);

		if (write)
			memcpy(disk, buf, n);
		else
			memcpy(buf, disk, n);
		pos += n;
		buf += n;
		len -= n;
	}
}

/*
 * Copies one piece of a request between the disk's memory from byte pos on
 * and the bio's page; in line in each transfer. A piece within one page of
 * the disk is one copy here; a longer one goes to copy_pieces().
 */
__always_inline void copy_segment(struct testblk_dev *dev, u64 pos, struct page *page, unsigned int off,
				  unsigned int len, bool write)
{
	/* Every page is in the direct map on this machine. */
	char *buf = (char *)page_address(page) + off;

	if (__builtin_expect(len > PAGE_SIZE - (pos & (PAGE_SIZE - 1)), 0)) {
		copy_pieces(dev, pos, buf, len, write);
		return;
	}
	char *disk = disk_addr(dev, pos);

	if (write)
		memcpy(disk, buf, len);
	else
		memcpy(buf, disk, len);
}

/*
 * The data of a read or write, bio by bio and piece by piece from each
 * bio's position in its vector array, at consecutive places of the disk
 * from the request's start on.
 */
__always_inline void copy_request(struct testblk_dev *dev, struct request *rq, bool write)
{
	u64 pos = (u64)blk_rq_pos(rq) << 9;

	for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
		const struct bio_vec *bv = &bio->bi_io_vec[bio->bi_iter.bi_idx];
		unsigned int skip = bio->bi_iter.bi_bvec_done;

		for (unsigned int left = bio->bi_iter.bi_size; left; bv++) {
			unsigned int len = bv->bv_len - skip;

			if (len > left)
				len = left;
			copy_segment(dev, pos, bv->bv_page, bv->bv_offset + skip, len, write);
			pos += len;
			left -= len;
			skip = 0;
		}
	}
}

/*
 * The protection tuples of one bio between its payload and the disk's
 * store. A write without a payload leaves its sectors unchecked.
 */
int transfer_integrity(struct testblk_dev *dev, struct bio *bio, bool write)
{
	struct bio_integrity_payload *bip = bio_integrity(bio);
	const unsigned int per_sector = (unsigned int)sector_size >> 9;
	unsigned long idx = (unsigned long)(bio->bi_iter.bi_sector / per_sector);
	SpinLockIrqSave guard(dev->pi_lock);

	if (!bip) {
		if (write)
			for (unsigned int n = bio_sectors(bio) / per_sector; n && idx < dev->nr_pi; n--, idx++)
				memset(&dev->pi[idx], 0xff, sizeof(dev->pi[idx]));
		return 0;
	}
	struct bvec_iter iter = bip->bip_iter;
	while (iter.bi_size) {
		struct bio_vec iv = bvec_iter_bvec(bip->bip_vec, iter);
		char *p = (char *)page_address(iv.bv_page) + iv.bv_offset;

		for (unsigned int off = 0; off + sizeof(struct t10_pi_tuple) <= iv.bv_len;
		     off += sizeof(struct t10_pi_tuple), idx++) {
			if (idx >= dev->nr_pi)
				return -EIO;
			if (write)
				memcpy(&dev->pi[idx], p + off, sizeof(struct t10_pi_tuple));
			else
				memcpy(p + off, &dev->pi[idx], sizeof(struct t10_pi_tuple));
		}
		bvec_iter_advance(bip->bip_vec, &iter, iv.bv_len);
	}
	return 0;
}

/* A discarded range holds no data any more: it reads back as zeros. */
void drop_range(struct testblk_dev *dev, sector_t sector, u64 len)
{
	u64 pos = (u64)sector << 9;

	while (len) {
		unsigned int poff = (unsigned int)(pos & (PAGE_SIZE - 1));
		u64 n = len < PAGE_SIZE - poff ? len : PAGE_SIZE - poff;

		memset(disk_addr(dev, pos), 0, (size_t)n);
		pos += n;
		len -= n;
	}
}

/*
 * A packet command: INQUIRY, READ CAPACITY(10), TEST UNIT READY and START
 * STOP UNIT are answered; anything else gets CHECK CONDITION with ILLEGAL
 * REQUEST sense data. The result is the SCSI status.
 */
int testblk_packet(struct testblk_dev *dev, struct request *rq)
{
	unsigned char reply[36] = {};
	unsigned int len = 0;

	switch (rq->cmd[0]) {
	case 0x00:
	case 0x1b:
		break;
	case 0x12:
		reply[2] = 5;	/* the version: SPC-3 */
		reply[3] = 2;	/* the response format */
		reply[4] = 31;	/* bytes after this one */
		memcpy(reply + 8, "VARNO   ", 8);
		memcpy(reply + 16, "testblk RAM disk", 16);
		memcpy(reply + 32, "1.0 ", 4);
		len = min(36U, (unsigned int)rq->cmd[4]);
		break;
	case 0x25: {
		const u64 last = ((u64)size_mb << 20) / (unsigned int)sector_size - 1;

		for (int i = 0; i < 4; i++) {
			reply[i] = (unsigned char)((u32)last >> (24 - 8 * i));
			reply[4 + i] = (unsigned char)((u32)sector_size >> (24 - 8 * i));
		}
		len = 8;
		break;
	}
	default:
		if (rq->sense) {
			unsigned char *sense = (unsigned char *)rq->sense;

			memset(sense, 0, 18);
			sense[0] = 0x70;	/* current error, fixed format */
			sense[2] = 0x05;	/* ILLEGAL REQUEST */
			sense[7] = 10;		/* bytes after this one */
			sense[12] = 0x20;	/* invalid command operation code */
			rq->sense_len = 18;
		}
		rq->resid_len = blk_rq_bytes(rq);
		return 2;	/* CHECK CONDITION */
	}
	struct req_iterator iter;
	struct bio_vec bv;
	unsigned int done = 0;

	rq_for_each_segment(bv, rq, iter) {
		const unsigned int n = min(bv.bv_len, len - done);

		memcpy((char *)page_address(bv.bv_page) + bv.bv_offset, reply + done, n);
		done += n;
		if (done == len)
			break;
	}
	rq->resid_len = blk_rq_bytes(rq) - done;
	return 0;
}

/* In line in both request paths: a request costs the device no call besides its copies. */
__always_inline int testblk_transfer(struct testblk_dev *dev, struct request *rq)
{
	if (rq->cmd_type == REQ_TYPE_BLOCK_PC)
		return testblk_packet(dev, rq);
	sector_t sector = blk_rq_pos(rq);
	bool write = rq_data_dir(rq);

	if (req_op(rq) == REQ_OP_DISCARD || req_op(rq) == REQ_OP_SECURE_ERASE) {
		if (!discard)
			return -EOPNOTSUPP;
		if ((sector << 9) + blk_rq_bytes(rq) > ((u64)dev->nr_pages << PAGE_SHIFT))
			return -EIO;
		drop_range(dev, sector, blk_rq_bytes(rq));
		return 0;
	}
	if (req_op(rq) != REQ_OP_READ && req_op(rq) != REQ_OP_WRITE)
		return blk_rq_bytes(rq) ? -EIO : 0;
	if ((sector << 9) + blk_rq_bytes(rq) > ((u64)dev->nr_pages << PAGE_SHIFT))
		return -EIO;
	/* Each direction has its own loop: the direction is no register the copies keep. */
	if (write)
		copy_request(dev, rq, true);
	else
		copy_request(dev, rq, false);
	if (dev->pi) {
		struct bio *bio;

		__rq_for_each_bio(bio, rq) {
			int err = transfer_integrity(dev, bio, write);
			if (err)
				return err;
		}
	}
	return 0;
}

void testblk_delayed_complete(struct work_struct *work)
{
	struct testblk_cmd *cmd = container_of(work, struct testblk_cmd, work);
	struct request *rq = blk_mq_rq_from_pdu(cmd);

	usleep_range((unsigned long)delay_us, (unsigned long)delay_us + 10);
	blk_mq_complete_request(rq, rq->errors);
}

int testblk_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
	struct request *rq = bd->rq;
	struct testblk_dev *dev = (struct testblk_dev *)rq->q->queuedata;

	blk_mq_start_request(rq);
	if (req_op(rq) == REQ_OP_FLUSH)
		__atomic_add_fetch(&flushes, 1, __ATOMIC_RELAXED);
	else if (req_op(rq) == REQ_OP_WRITE && (rq->cmd_flags & REQ_FUA))
		__atomic_add_fetch(&fua_writes, 1, __ATOMIC_RELAXED);
	int err = testblk_transfer(dev, rq);
	if (poll) {
		struct testblk_cmd *cmd = (struct testblk_cmd *)blk_mq_rq_to_pdu(rq);

		rq->errors = err;
		SpinLockIrqSave guard(dev->poll_lock);
		list_add_tail(&cmd->poll_entry, &dev->poll_list);
		if (!dev->poll_queued) {
			dev->poll_queued = true;
			queue_work(system_unbound_wq, &dev->poll_work);
		}
	} else if (delay_us > 0) {
		struct testblk_cmd *cmd = (struct testblk_cmd *)blk_mq_rq_to_pdu(rq);

		rq->errors = err;
		INIT_WORK(&cmd->work, testblk_delayed_complete);
		queue_work(system_unbound_wq, &cmd->work);
	} else {
		blk_mq_complete_request(rq, err);
	}
	return BLK_MQ_RQ_QUEUE_OK;
}

void testblk_complete(struct request *rq)
{
	blk_mq_end_request(rq, rq->errors);
}

constinit const struct blk_mq_ops testblk_mq_ops = {
	.queue_rq = testblk_queue_rq,
	.timeout = nullptr,
	.poll = nullptr,
	.complete = testblk_complete,
};

/* A poll ends the served request with this tag at once, in the poller's context. */
int testblk_poll(struct blk_mq_hw_ctx *hctx, unsigned int tag)
{
	struct testblk_dev *dev = (struct testblk_dev *)hctx->queue->queuedata;
	struct request *found = nullptr;

	{
		SpinLockIrqSave guard(dev->poll_lock);
		struct testblk_cmd *cmd;

		list_for_each_entry(cmd, &dev->poll_list, poll_entry) {
			struct request *rq = blk_mq_rq_from_pdu(cmd);

			if ((unsigned int)rq->tag == tag && rq->q->queue_hw_ctx[rq->q->mq_map[rq->mq_ctx->cpu]] == hctx) {
				list_del(&cmd->poll_entry);
				found = rq;
				break;
			}
		}
	}
	if (!found)
		return 0;
	blk_mq_end_request(found, found->errors);
	return 1;
}

/* What nobody polled for ends through the usual completion. */
void testblk_poll_work(struct work_struct *work)
{
	struct testblk_dev *dev = container_of(work, struct testblk_dev, poll_work);
	LIST_HEAD(done);

	usleep_range(2000, 3000);
	{
		SpinLockIrqSave guard(dev->poll_lock);
		list_splice_init(&dev->poll_list, &done);
		dev->poll_queued = false;
	}
	while (!list_empty(&done)) {
		struct testblk_cmd *cmd = list_first_entry(&done, struct testblk_cmd, poll_entry);
		struct request *rq = blk_mq_rq_from_pdu(cmd);

		list_del(&cmd->poll_entry);
		blk_mq_complete_request(rq, rq->errors);
	}
}

constinit const struct blk_mq_ops testblk_poll_mq_ops = {
	.queue_rq = testblk_queue_rq,
	.timeout = nullptr,
	.poll = testblk_poll,
	.complete = testblk_complete,
};

/*
 * The request-function path: at most queue_depth requests at the driver;
 * each is answered through the BLOCK softirq, which ends it and runs the
 * queue again, so that requests wait in the scheduler meanwhile.
 */
void testblk_request_fn(struct request_queue *q)
{
	struct testblk_dev *dev = (struct testblk_dev *)q->queuedata;
	struct request *rq;

	while (q->in_flight[0] + q->in_flight[1] < (unsigned int)queue_depth && (rq = blk_peek_request(q))) {
		blk_start_request(rq);
		dev->served++;
		if (requeue_every > 0 && !(rq->cmd_flags & REQ_DONTPREP) && dev->served % (unsigned long)requeue_every == 0) {
			/* Given back once; the mark keeps it from coming back again. */
			rq->cmd_flags |= REQ_DONTPREP;
			blk_requeue_request(q, rq);
			blk_delay_queue(q, 1);
			return;
		}
		if (timeout_sectors > 0 && blk_rq_sectors(rq) > (unsigned int)timeout_sectors)
			continue;	/* never answered */
		rq->errors = testblk_transfer(dev, rq);
		blk_complete_request(rq);
	}
}

void testblk_sq_done(struct request *rq)
{
	struct request_queue *q = rq->q;

	blk_end_request_all(rq, rq->errors);
	blk_run_queue(q);
}

enum blk_eh_timer_return testblk_timed_out(struct request *rq)
{
	pr_info("testblk: request at sector %llu timed out\n", (unsigned long long)blk_rq_pos(rq));
	rq->errors = -ETIMEDOUT;
	return BLK_EH_HANDLED;
}

int testblk_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
	sector_t cap = get_capacity(bdev->bd_disk);

	geo->heads = 64;
	geo->sectors = 32;
	geo->cylinders = (unsigned short)(cap / (64 * 32));
	return 0;
}

/* A whole page at once: the data is in memory, so the page ends here. */
int testblk_rw_page(struct block_device *bdev, sector_t sector, struct page *page, bool is_write)
{
	struct testblk_dev *dev = (struct testblk_dev *)bdev->bd_disk->private_data;

	if ((sector << 9) + PAGE_SIZE > ((u64)dev->nr_pages << PAGE_SHIFT))
		return -EIO;
	copy_segment(dev, (u64)sector << 9, page, 0, PAGE_SIZE, is_write);
	__atomic_add_fetch(&rw_pages, 1, __ATOMIC_RELAXED);
	page_endio(page, is_write, 0);
	return 0;
}

/* SCSI commands from user space (SG_IO and the rest) become packet requests. */
int testblk_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
	return scsi_cmd_blk_ioctl(bdev, mode, cmd, (void __user *)arg);
}

/*
 * Persistent reservations in memory, as a shared disk would keep them:
 * a key must be registered before it reserves, a reservation held by one
 * key refuses another (-EBUSY), a key not registered is refused (-EACCES),
 * and preempting takes a registrant's key away with its reservation.
 */
struct testblk_dev *pr_dev(struct block_device *bdev)
{
	return (struct testblk_dev *)bdev->bd_disk->private_data;
}

int pr_find(struct testblk_dev *dev, u64 key)
{
	for (int i = 0; key && i < TESTBLK_PR_KEYS; i++)
		if (dev->pr_keys[i] == key)
			return i;
	return -1;
}

int testblk_pr_register(struct block_device *bdev, u64 old_key, u64 new_key, u32 flags)
{
	struct testblk_dev *dev = pr_dev(bdev);
	SpinLock guard(dev->pr_lock);
	int slot = pr_find(dev, old_key);

	if (!(flags & PR_FL_IGNORE_KEY) && old_key && slot < 0)
		return -EACCES;
	if (new_key && pr_find(dev, new_key) >= 0)
		return slot >= 0 && old_key == new_key ? 0 : -EBUSY;
	if (slot < 0) {
		if (!new_key)
			return 0;
		for (slot = 0; slot < TESTBLK_PR_KEYS && dev->pr_keys[slot]; slot++)
			;
		if (slot == TESTBLK_PR_KEYS)
			return -ENOSPC;
	} else if (dev->pr_holder == old_key) {
		/* the reservation follows its key, and goes with it */
		dev->pr_holder = new_key;
	}
	dev->pr_keys[slot] = new_key;
	return 0;
}

int testblk_pr_reserve(struct block_device *bdev, u64 key, enum pr_type type, u32 flags)
{
	struct testblk_dev *dev = pr_dev(bdev);
	SpinLock guard(dev->pr_lock);

	if (type < PR_WRITE_EXCLUSIVE || type > PR_EXCLUSIVE_ACCESS_ALL_REGS)
		return -EINVAL;
	if (pr_find(dev, key) < 0)
		return -EACCES;
	if (dev->pr_holder && (dev->pr_holder != key || dev->pr_type != type))
		return -EBUSY;
	dev->pr_holder = key;
	dev->pr_type = type;
	return 0;
}

int testblk_pr_release(struct block_device *bdev, u64 key, enum pr_type type)
{
	struct testblk_dev *dev = pr_dev(bdev);
	SpinLock guard(dev->pr_lock);

	if (pr_find(dev, key) < 0)
		return -EACCES;
	if (dev->pr_holder != key)
		return 0;	/* not the holder: nothing to release */
	if (dev->pr_type != type)
		return -EINVAL;
	dev->pr_holder = 0;
	return 0;
}

int testblk_pr_preempt(struct block_device *bdev, u64 old_key, u64 new_key, enum pr_type type, bool abort)
{
	struct testblk_dev *dev = pr_dev(bdev);
	SpinLock guard(dev->pr_lock);
	int victim = pr_find(dev, new_key);

	if (pr_find(dev, old_key) < 0)
		return -EACCES;
	if (victim < 0)
		return -ENOENT;
	if (new_key != old_key)
		dev->pr_keys[victim] = 0;
	if (dev->pr_holder == new_key) {
		dev->pr_holder = old_key;
		dev->pr_type = type;
	}
	return 0;
}

int testblk_pr_clear(struct block_device *bdev, u64 key)
{
	struct testblk_dev *dev = pr_dev(bdev);
	SpinLock guard(dev->pr_lock);

	if (pr_find(dev, key) < 0)
		return -EACCES;
	memset(dev->pr_keys, 0, sizeof(dev->pr_keys));
	dev->pr_holder = 0;
	return 0;
}

constinit const struct pr_ops testblk_pr_ops = {
	.pr_register = testblk_pr_register,
	.pr_reserve = testblk_pr_reserve,
	.pr_release = testblk_pr_release,
	.pr_preempt = testblk_pr_preempt,
	.pr_clear = testblk_pr_clear,
};

constinit const struct block_device_operations testblk_fops = {
	.ioctl = testblk_ioctl,
	.getgeo = testblk_getgeo,
	.owner = THIS_MODULE,
	.pr_ops = &testblk_pr_ops,
};

/* A changed medium is reported until a check clears it. */
unsigned int testblk_check_events(struct gendisk *disk, unsigned int clearing)
{
	unsigned int ev = READ_ONCE(media_change) ? DISK_EVENT_MEDIA_CHANGE : 0;

	if (clearing & DISK_EVENT_MEDIA_CHANGE)
		WRITE_ONCE(media_change, 0);
	return ev;
}

/* As a removable drive does: each open looks for a new medium. */
int testblk_event_open(struct block_device *bdev, fmode_t mode)
{
	check_disk_change(bdev);
	return 0;
}

int testblk_revalidate(struct gendisk *disk)
{
	pr_info("testblk: %s: new medium\n", disk->disk_name);
	return 0;
}

constinit const struct block_device_operations testblk_event_fops = {
	.open = testblk_event_open,
	.check_events = testblk_check_events,
	.revalidate_disk = testblk_revalidate,
	.getgeo = testblk_getgeo,
	.owner = THIS_MODULE,
};

constinit const struct block_device_operations testblk_page_fops = {
	.rw_page = testblk_rw_page,
	.getgeo = testblk_getgeo,
	.owner = THIS_MODULE,
};

void testblk_free(struct testblk_dev *dev)
{
	if (dev->disk) {
		bsg_unregister_queue(dev->q);
		del_gendisk(dev->disk);
		put_disk(dev->disk);
	}
	if (dev->q && !IS_ERR(dev->q))
		blk_cleanup_queue(dev->q);
	/* The queue's end waited for every request, so the work has nothing left: it only has to be out. */
	for (;;) {
		SpinLockIrq guard(dev->poll_lock);
		if (!dev->poll_queued)
			break;
		guard.unlock();
		usleep_range(1000, 2000);
	}
	if (dev->tag_set.tags)
		blk_mq_free_tag_set(&dev->tag_set);
	if (dev->pages) {
		for (unsigned long i = 0; i < dev->nr_pages; i++)
			if (dev->pages[i])
				__free_page(dev->pages[i]);
		vfree(dev->pages);
	}
	if (dev->base)
		memunmap(dev->base);
	vfree(dev->pi);
	kfree(dev);
}

int testblk_add(int index)
{
	struct testblk_dev *dev = (struct testblk_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);

	if (!dev)
		return -ENOMEM;
	spin_lock_init(&dev->poll_lock);
	spin_lock_init(&dev->pi_lock);
	spin_lock_init(&dev->pr_lock);
	INIT_LIST_HEAD(&dev->poll_list);
	INIT_WORK(&dev->poll_work, testblk_poll_work);
	dev->nr_pages = (unsigned long)size_mb << (20 - PAGE_SHIFT);
	if (phys_addr && index == 0) {
		dev->base = (char *)memremap(phys_addr, dev->nr_pages << PAGE_SHIFT, MEMREMAP_WB);
		if (!dev->base)
			goto nomem;
		goto pages_ready;
	}
	dev->pages = (struct page **)vzalloc(dev->nr_pages * sizeof(struct page *));
	if (!dev->pages)
		goto nomem;
	for (unsigned long i = 0; i < dev->nr_pages; i++) {
		dev->pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!dev->pages[i])
			goto nomem;
	}
pages_ready:
	if (request_fn) {
		dev->q = blk_init_queue(testblk_request_fn, nullptr);
		if (!dev->q)
			goto nomem;
		dev->q->softirq_done_fn = testblk_sq_done;
		dev->q->rq_timed_out_fn = testblk_timed_out;
		dev->q->rq_timeout = msecs_to_jiffies((unsigned int)timeout_ms);
		goto queue_ready;
	}
	dev->tag_set.ops = poll ? &testblk_poll_mq_ops : &testblk_mq_ops;
	dev->tag_set.nr_hw_queues = (unsigned int)queues;
	dev->tag_set.queue_depth = (unsigned int)queue_depth;
	dev->tag_set.numa_node = -1;
	dev->tag_set.cmd_size = sizeof(struct testblk_cmd);
	dev->tag_set.flags = BLK_MQ_F_SHOULD_MERGE;
	dev->tag_set.driver_data = dev;
	{
		int err = blk_mq_alloc_tag_set(&dev->tag_set);
		if (err) {
			testblk_free(dev);
			return err;
		}
	}
	dev->q = blk_mq_init_queue(&dev->tag_set);
	if (IS_ERR(dev->q)) {
		int err = (int)PTR_ERR(dev->q);
		testblk_free(dev);
		return err;
	}
queue_ready:
	dev->q->queuedata = dev;
	blk_queue_logical_block_size(dev->q, (unsigned short)sector_size);
	blk_queue_physical_block_size(dev->q, (unsigned int)sector_size);
	blk_queue_flag_set(QUEUE_FLAG_NONROT, dev->q);
	if (write_cache)
		blk_queue_write_cache(dev->q, true, write_cache > 1);
	blk_queue_max_hw_sectors(dev->q, 2048);
	if (discard) {
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, dev->q);
		blk_queue_flag_set(QUEUE_FLAG_SECERASE, dev->q);
		dev->q->limits.discard_granularity = (unsigned int)(discard_granularity ? discard_granularity : sector_size);
		dev->q->limits.discard_zeroes_data = 1;
		blk_queue_max_discard_sectors(dev->q, 0xffffffffU >> 9);
	}
	dev->disk = alloc_disk(TESTBLK_MINORS);
	if (!dev->disk)
		goto nomem;
	dev->disk->queue = dev->q;
	if (integrity) {
		struct blk_integrity bi = {};

		dev->nr_pi = ((unsigned long)size_mb << 20) / (unsigned int)sector_size;
		dev->pi = (struct t10_pi_tuple *)vmalloc(dev->nr_pi * sizeof(struct t10_pi_tuple));
		if (!dev->pi)
			goto nomem;
		/* A medium formatted with protection: every tuple an escape until written. */
		memset(dev->pi, 0xff, dev->nr_pi * sizeof(struct t10_pi_tuple));
		bi.profile = &t10_pi_type1_crc;
		bi.tuple_size = sizeof(struct t10_pi_tuple);
		bi.interval_exp = (unsigned char)__builtin_ctz((unsigned int)sector_size);
		bi.tag_size = 0;
		dev->q->limits.max_integrity_segments = BLK_MAX_SEGMENTS;
		blk_integrity_register(dev->disk, &bi);
	}
	dev->disk->major = testblk_major;
	dev->disk->first_minor = index * TESTBLK_MINORS;
	dev->disk->fops = events ? &testblk_event_fops : rw_page ? &testblk_page_fops : &testblk_fops;
	dev->disk->events = (unsigned int)events & (DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
	dev->disk->async_events = (unsigned int)async_events & dev->disk->events;
	dev->disk->private_data = dev;
	dev->disk->queue = dev->q;
	snprintf(dev->disk->disk_name, DISK_NAME_LEN, "tb%d", index);
	set_capacity(dev->disk, (sector_t)size_mb << 11);
	add_disk(dev->disk);
	devs[index] = dev;
	/* Its SCSI commands also through /dev/bsg/tbN. */
	if (bsg_register_queue(dev->q, disk_to_dev(dev->disk), dev->disk->disk_name, nullptr))
		pr_warn("testblk: %s: no bsg node\n", dev->disk->disk_name);
	return 0;
nomem:
	testblk_free(dev);
	return -ENOMEM;
}

void testblk_remove_all(void)
{
	for (int i = 0; i < TESTBLK_MAX_DISKS; i++) {
		if (devs[i])
			testblk_free(devs[i]);
		devs[i] = nullptr;
	}
}

/* Damages the guard of the stored tuple of a sector of tb0, as a medium error would. */
int corrupt_set(const char *val, const struct kernel_param *kp)
{
	unsigned long sector;
	struct kernel_param tmp = *kp;
	struct testblk_dev *dev = devs[0];

	tmp.arg = &sector;
	if (param_ops_ulong.set(val, &tmp))
		return -EINVAL;
	if (!dev || !dev->pi)
		return -ENODEV;
	const unsigned long idx = sector / ((unsigned int)sector_size >> 9);
	if (idx >= dev->nr_pi)
		return -EINVAL;
	SpinLockIrqSave guard(dev->pi_lock);
	dev->pi[idx].guard_tag ^= 0x5a5a;
	return 0;
}

constinit const struct kernel_param_ops corrupt_ops = { .set = corrupt_set, .get = nullptr };
module_param_cb(corrupt_sector, &corrupt_ops, nullptr, 0200);

int __init testblk_init(void)
{
	if (nr_disks < 1 || nr_disks > TESTBLK_MAX_DISKS || size_mb < 1 || queues < 1 || queue_depth < 1 ||
	    delay_us < 0 || requeue_every < 0 || timeout_sectors < 0 || timeout_ms < 1 || (sector_size != 512 && sector_size != 1024 && sector_size != 2048 &&
			     sector_size != 4096))
		return -EINVAL;
	testblk_major = register_blkdev(0, "testblk");
	if (testblk_major < 0)
		return testblk_major;
	for (int i = 0; i < nr_disks; i++) {
		int err = testblk_add(i);
		if (err) {
			testblk_remove_all();
			unregister_blkdev((unsigned int)testblk_major, "testblk");
			return err;
		}
	}
	pr_info("testblk: %d disks of %d MiB\n", nr_disks, size_mb);
	return 0;
}

void testblk_exit(void)
{
	testblk_remove_all();
	if (rw_page)
		printk(KERN_INFO "testblk: %lu pages through rw_page\n", rw_pages);
	unregister_blkdev((unsigned int)testblk_major, "testblk");
}

} // namespace

module_init(testblk_init);
module_exit(testblk_exit);
MODULE_LICENSE("GPL");
