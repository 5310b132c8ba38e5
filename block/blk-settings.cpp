/*
 * Queue limits: the setters a driver describes its device with, and
 * stacking, by which a device built on others (a volume, a mirror) takes
 * the strictest limits of its parts and finds out whether a part's natural
 * alignment is broken where it starts inside the whole.
 */
#include <varno/blkdev.h>
#include <varno/genhd.h>
#include <varno/lcm.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/spinlock.h>
#include <varno/lock_guard.h>
#include <varno/mm.h>
#include "blk.h"
#include <varno/errno.h>
#include <asm/setup.h>

namespace {

/* The smaller of two limits where 0 means none. */
template <typename T> T min_not_zero(T a, T b)
{
	// A 0 yields to the other value, so (0, 128) gives 128 and (0, 0) stays 0; a plain minimum
	// would let "no limit" win as the strictest.
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}

} // namespace

extern "C" {

/* Where the bottom's natural alignment falls, in bytes, for data starting at sector start. */
unsigned int queue_limit_alignment_offset(const struct queue_limits *lim, sector_t start)
{
	const unsigned int granularity = max(lim->physical_block_size, lim->io_min);
	// Sectors are taken modulo the granularity in sectors, then turned into bytes: with 4096-byte
	// blocks, start 1 gives 512, and the function returns 4096 - 512 = 3584.
	const unsigned int alignment = (unsigned int)((start % (granularity >> 9)) << 9);

	// Adding the granularity first keeps the unsigned difference from wrapping below zero; the
	// last modulo turns a full granularity back into 0.
	return (granularity + lim->alignment_offset - alignment) % granularity;
}

unsigned int queue_limit_discard_alignment(const struct queue_limits *lim, sector_t start)
{
	if (!lim->max_discard_sectors)
		return 0;
	/* In sectors. */
	const unsigned int alignment = lim->discard_alignment >> 9;
	const unsigned int granularity = lim->discard_granularity >> 9;
	// A granularity under 512 bytes shifts down to 0 and would divide by zero below.
	if (!granularity)
		return 0;
	const unsigned int offset = (unsigned int)(start % granularity);
	// The result goes back to bytes: a granularity of 2048 sectors, no own offset and start 63
	// give 1985 sectors, or 1016320 bytes.
	return ((granularity + alignment - offset) % granularity) << 9;
}

// Checks against the block sizes as they stand at the call, so set those first: a min of 512 on
// 4096-byte physical blocks is stored as 4096.
void blk_limits_io_min(struct queue_limits *limits, unsigned int min)
{
	limits->io_min = min;
	if (limits->io_min < limits->logical_block_size)
		limits->io_min = limits->logical_block_size;
	if (limits->io_min < limits->physical_block_size)
		limits->io_min = limits->physical_block_size;
}
EXPORT_SYMBOL(blk_limits_io_min);

void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt)
{
	limits->io_opt = opt;
}
EXPORT_SYMBOL(blk_limits_io_opt);

unsigned long blk_max_low_pfn, blk_max_pfn;
EXPORT_SYMBOL(blk_max_low_pfn);

// blk_peek_request calls this hook before it hands a request out, unless REQ_DONTPREP is set, and
// acts on its result: hand out, leave for later, or end with an error. Null means no preparation.
void blk_queue_prep_rq(struct request_queue *q, prep_rq_fn_t *pfn)
{
	q->prep_rq_fn = pfn;
}
EXPORT_SYMBOL(blk_queue_prep_rq);

void blk_queue_unprep_rq(struct request_queue *q, unprep_rq_fn_t *ufn)
{
	q->unprep_rq_fn = ufn;
}
EXPORT_SYMBOL(blk_queue_unprep_rq);

// Needed before a completion goes through __blk_complete_request, which has a BUG_ON for a missing
// handler; the handler runs in the BLOCK softirq.
void blk_queue_softirq_done(struct request_queue *q, softirq_done_fn_t *fn)
{
	q->softirq_done_fn = fn;
}
EXPORT_SYMBOL(blk_queue_softirq_done);

void blk_queue_rq_timed_out(struct request_queue *q, rq_timed_out_fn_t *fn)
{
	q->rq_timed_out_fn = fn;
}
EXPORT_SYMBOL_GPL(blk_queue_rq_timed_out);

/* The default time-out of the queue's requests, in jiffies. */
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout)
{
	// blk_init_allocated_queue sets 30 * HZ, so a driver's own value has to come after that call.
	q->rq_timeout = timeout;
}
EXPORT_SYMBOL_GPL(blk_queue_rq_timeout);

void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors)
{
	// Only a power of two or 0 passes: 256 & 255 is 0, but 384 & 383 is 256.
	BUG_ON(chunk_sectors & (chunk_sectors - 1));
	q->limits.chunk_sectors = chunk_sectors;
}
EXPORT_SYMBOL(blk_queue_chunk_sectors);

unsigned int blk_max_size_offset(struct request_queue *q, sector_t offset) { return blk_max_sectors_at(q, offset); }
EXPORT_SYMBOL(blk_max_size_offset);

/* Bytes by which the device's natural alignment is offset from sector 0. */
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset)
{
	// The mask keeps the offset within one physical block, so the block size must be set before:
	// 7680 with 4096-byte blocks becomes 3584.
	q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
	q->limits.misaligned = 0;
}
EXPORT_SYMBOL(blk_queue_alignment_offset);

void blk_queue_io_min(struct request_queue *q, unsigned int min)
{
	blk_limits_io_min(&q->limits, min);
}
EXPORT_SYMBOL(blk_queue_io_min);

void blk_queue_io_opt(struct request_queue *q, unsigned int opt)
{
	blk_limits_io_opt(&q->limits, opt);
}
EXPORT_SYMBOL(blk_queue_io_opt);

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	// The mask is the boundary size less one; with 4096-byte pages, 0x7ff is raised to 0xfff.
	if (mask < PAGE_SIZE - 1) {
		mask = PAGE_SIZE - 1;
		printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
	}
	q->limits.seg_boundary_mask = mask;
}
EXPORT_SYMBOL(blk_queue_segment_boundary);

void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask)
{
	q->limits.virt_boundary_mask = mask;
}
EXPORT_SYMBOL(blk_queue_virt_boundary);

/* The mask user buffers must meet to be mapped for the device directly. */
void blk_queue_dma_alignment(struct request_queue *q, int mask)
{
	q->dma_alignment = (unsigned int)mask;
}
EXPORT_SYMBOL(blk_queue_dma_alignment);

/* Raises the alignment for a stacked part that needs more; never lowers it. */
void blk_queue_update_dma_alignment(struct request_queue *q, int mask)
{
	BUG_ON(mask > (int)PAGE_SIZE);
	// Masks are alignments less one, so the larger one also satisfies the smaller: 511 covers 3.
	if ((unsigned int)mask > q->dma_alignment)
		q->dma_alignment = (unsigned int)mask;
}
EXPORT_SYMBOL(blk_queue_update_dma_alignment);

void blk_queue_dma_pad(struct request_queue *q, unsigned int mask)
{
	q->dma_pad_mask = mask;
}
EXPORT_SYMBOL(blk_queue_dma_pad);

void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask)
{
	if (mask > q->dma_pad_mask)
		q->dma_pad_mask = mask;
}
EXPORT_SYMBOL(blk_queue_update_dma_pad);

/* A buffer the driver appends to requests that need it; one segment is kept back for it. */
int blk_queue_dma_drain(struct request_queue *q, bool (*dma_drain_needed)(struct request *), void *buf,
			unsigned int size)
{
	// One segment must remain for data once the drain buffer has its own; on failure nothing has
	// been changed.
	if (queue_max_segments(q) < 2)
		return -EINVAL;
	// blk_peek_request adds the drain segment to a request's count after merging, so a limit of
	// 128 becomes 127 for data plus one. Each successful call takes away another segment.
	blk_queue_max_segments(q, (unsigned short)(queue_max_segments(q) - 1));
	q->dma_drain_needed = dma_drain_needed;
	q->dma_drain_buffer = buf;
	q->dma_drain_size = size;
	return 0;
}
EXPORT_SYMBOL_GPL(blk_queue_dma_drain);

void blk_queue_flush_queueable(struct request_queue *q, bool queueable)
{
	// The flag has the negative sense, set when flushes are not queueable. The update is atomic
	// because other flags may change without this lock.
	SpinLockIrqSave guard(*q->queue_lock);
	if (queueable)
		__atomic_and_fetch(&q->queue_flags, ~(1UL << QUEUE_FLAG_FLUSH_NQ), __ATOMIC_RELAXED);
	else
		__atomic_or_fetch(&q->queue_flags, 1UL << QUEUE_FLAG_FLUSH_NQ, __ATOMIC_RELAXED);
}
EXPORT_SYMBOL_GPL(blk_queue_flush_queueable);

void blk_set_stacking_limits(struct queue_limits *lim)
{
	// The defaults come first, or they would overwrite the wide values below.
	blk_set_default_limits(lim);
	/* Stacking only lowers these. */
	lim->discard_zeroes_data = 1;
	lim->max_segments = 65535;
	lim->max_hw_sectors = 0xffffffffU;
	lim->max_segment_size = 0xffffffffU;
	lim->max_sectors = 0xffffffffU;
	lim->max_dev_sectors = 0xffffffffU;
	lim->max_write_same_sectors = 0xffffffffU;
}
EXPORT_SYMBOL(blk_set_stacking_limits);

// Call once for each part: t accumulates the result and b is only read. A return of -1 still
// leaves t fully updated, and t->misaligned, once set, stays set through later parts.
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start)
{
	int ret = 0;

	t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
	t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
	t->max_dev_sectors = min_not_zero(t->max_dev_sectors, b->max_dev_sectors);
	// Here 0 is a real value and wins: one part with 0 brings the whole to 0.
	t->max_write_same_sectors = min(t->max_write_same_sectors, b->max_write_same_sectors);
	t->bounce_pfn = min_not_zero(t->bounce_pfn, b->bounce_pfn);
	t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
	t->virt_boundary_mask = min_not_zero(t->virt_boundary_mask, b->virt_boundary_mask);
	t->max_segments = min_not_zero(t->max_segments, b->max_segments);
	t->max_integrity_segments = min_not_zero(t->max_integrity_segments, b->max_integrity_segments);
	t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
	t->misaligned |= b->misaligned;

	const unsigned int alignment = queue_limit_alignment_offset(b, start);
	/* The top's alignment differs: the two intervals must nest. */
	if (t->alignment_offset != alignment) {
		// Uses the top's sizes before they are raised below. A top of 4096 against a bottom of
		// 4096 + 3584 = 7680 leaves 3584, so it is misaligned; a top of 512 divides 7680 and
		// nests.
		const unsigned int top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
		const unsigned int bottom = max(b->physical_block_size, b->io_min) + alignment;

		if (max(top, bottom) % min(top, bottom)) {
			t->misaligned = 1;
			ret = -1;
		}
	}
	t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
	t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
	t->io_min = max(t->io_min, b->io_min);
	// A common multiple suits both parts: 64 KiB and 96 KiB give 192 KiB, while a 0 leaves the
	// other's value.
	t->io_opt = (unsigned int)lcm_not_zero(t->io_opt, b->io_opt);
	t->cluster &= b->cluster;
	t->discard_zeroes_data &= b->discard_zeroes_data;
	// Corrected before io_min and io_opt, whose checks rely on the final physical size: 512 under
	// a logical size of 4096 becomes 4096.
	if (t->physical_block_size & (t->logical_block_size - 1)) {
		t->physical_block_size = t->logical_block_size;
		t->misaligned = 1;
		ret = -1;
	}
	if (t->io_min & (t->physical_block_size - 1)) {
		t->io_min = t->physical_block_size;
		t->misaligned = 1;
		ret = -1;
	}
	// No optimal size is reported rather than one that would split a physical block.
	if (t->io_opt & (t->physical_block_size - 1)) {
		t->io_opt = 0;
		t->misaligned = 1;
		ret = -1;
	}
	t->raid_partial_stripes_expensive = max(t->raid_partial_stripes_expensive, b->raid_partial_stripes_expensive);
	t->alignment_offset = (unsigned int)(lcm_not_zero(t->alignment_offset, alignment) %
					     max(t->physical_block_size, t->io_min));
	// An offset inside a logical block cannot be reached by whole-block I/O.
	if (t->alignment_offset & (t->logical_block_size - 1)) {
		t->misaligned = 1;
		ret = -1;
	}
	if (b->discard_granularity) {
		const unsigned int b_align = queue_limit_discard_alignment(b, start);

		// A top without a granularity yet has nothing to conflict with. A discard mismatch sets
		// only its own mark and leaves the return value alone.
		if (t->discard_granularity != 0 && t->discard_alignment != b_align) {
			const unsigned int top = t->discard_granularity + t->discard_alignment;
			const unsigned int bottom = b->discard_granularity + b_align;

			if (max(top, bottom) % min(top, bottom))
				t->discard_misaligned = 1;
		}
		t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
		t->max_hw_discard_sectors = min_not_zero(t->max_hw_discard_sectors, b->max_hw_discard_sectors);
		// Must precede the modulo below, which divides by it; the bottom's nonzero value keeps it
		// from being 0.
		t->discard_granularity = max(t->discard_granularity, b->discard_granularity);
		t->discard_alignment = (unsigned int)(lcm_not_zero(t->discard_alignment, b_align) %
						      t->discard_granularity);
	}
	return ret;
}
EXPORT_SYMBOL(blk_stack_limits);

/* Stacks a device's limits at sector start of its partition onto t: 0, or -1 when misaligned. */
int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start)
{
	// The part's limits count from the start of its whole device, so the partition's start is
	// added: start 0 in a partition at sector 63 is checked as sector 63.
	return blk_stack_limits(t, &bdev_get_queue(bdev)->limits, start + bdev->bd_part->start_sect);
}
EXPORT_SYMBOL(bdev_stack_limits);

void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b)
{
	// The result is dropped; a misalignment remains readable in t->limits.misaligned.
	blk_stack_limits(&t->limits, &b->limits, 0);
}
EXPORT_SYMBOL(blk_queue_stack_limits);

void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset)
{
	struct request_queue *t = disk->queue;

	// Unlike bdev_stack_limits, offset is in bytes here, hence the shift. A misalignment is only
	// logged, and the stacked limits stay in force.
	if (blk_stack_limits(&t->limits, &bdev_get_queue(bdev)->limits,
			     bdev->bd_part->start_sect + (offset >> 9)) < 0) {
		char top[BDEVNAME_SIZE], bottom[BDEVNAME_SIZE];

		disk_name(disk, 0, top);
		bdevname(bdev, bottom);
		printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", top, bottom);
	}
}
EXPORT_SYMBOL(disk_stack_limits);

static int __init blk_settings_init(void)
{
	// The source values are one past the last page frame; these hold the last frame itself.
	blk_max_low_pfn = max_low_pfn - 1;
	blk_max_pfn = max_pfn - 1;
	return 0;
}
subsys_initcall(blk_settings_init);

} // extern "C"
