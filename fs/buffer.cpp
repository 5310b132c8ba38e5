/*
 * Buffer heads: page buffers of block-device pages, lookups and reads of
 * single blocks, buffer I/O through bios, dirtying, and the release of a
 * page's buffers when it is reclaimed, truncated or migrated.
 */
#include <varno/buffer_head.h>
#include "internal.h"
#include <varno/blkdev.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>
#include <varno/migrate.h>
#include <varno/slab.h>
#include <varno/wait_bit.h>
#include <varno/bio.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/mman.h>
#include <varno/lock_guard.h>
#include <varno/percpu.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/smp.h>
#include <varno/notifier.h>
#include <varno/highmem.h>
#include <varno/writeback.h>
#include <varno/backing-dev.h>
#include <varno/blk-cgroup.h>
#include <varno/page_services.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/mm_types.h>
#include <varno/workqueue.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/vmscan.h>
#include <varno/sched/policy.h>
#include <varno/fiemap.h>
#include <varno/fs_iomap.h>
#include <varno/mm_space.h>
#include <varno/trace_events_block.h>
#include <varno/memcontrol.h>

DEFINE_TRACE(block_dirty_buffer);
DEFINE_TRACE(block_touch_buffer);

namespace {

struct kmem_cache *bh_cachep;

/* Buffer heads allocated minus freed on one processor, and calls since the last recount. */
struct bh_accounting {
	int nr;
	int ratelimit;
};
DEFINE_PER_CPU(struct bh_accounting, bh_accounting);
unsigned long max_buffer_heads;

constexpr int BH_LRU_SIZE = 16;

/* Recently looked-up buffers of one processor, slot 0 the newest; each slot holds a reference. */
struct bh_lru {
	struct buffer_head *bhs[BH_LRU_SIZE];
};
DEFINE_PER_CPU(struct bh_lru, bh_lrus);

/* Every 4097 calls on a processor, the total is compared with the limit. */
void recalc_bh_state(void)
{
	struct bh_accounting *acct = this_cpu_ptr(&bh_accounting);

	if (acct->ratelimit++ < 4096)
		return;
	acct->ratelimit = 0;
	long tot = 0;
	int cpu;
	for_each_online_cpu(cpu)
		tot += per_cpu(bh_accounting, cpu).nr;
	WRITE_ONCE(buffer_heads_over_limit, (unsigned long)(tot > 0 ? tot : 0) > max_buffer_heads);
}

void end_bio_bh_io_sync(struct bio *bio)
{
	struct buffer_head *bh = (struct buffer_head *)bio->bi_private;

	if (bio_flagged(bio, BIO_QUIET))
		set_bit(BH_Quiet, &bh->b_state);
	bh->b_end_io(bh, !bio->bi_error);
	bio_put(bio);
}

/* A hit moves the buffer to slot 0; the caller gets a reference of its own. */
struct buffer_head *lookup_bh_lru(struct block_device *bdev, sector_t block, unsigned size)
{
	struct buffer_head *ret = nullptr;
	unsigned long flags;

	local_irq_save(flags);
	struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		struct buffer_head *bh = lru->bhs[i];

		if (bh && bh->b_blocknr == block && bh->b_bdev == bdev && bh->b_size == size) {
			for (int j = i; j > 0; j--)
				lru->bhs[j] = lru->bhs[j - 1];
			lru->bhs[0] = bh;
			get_bh(bh);
			ret = bh;
			break;
		}
	}
	local_irq_restore(flags);
	return ret;
}

/* Puts the buffer in slot 0 with a reference of the cache's own; slot 15's buffer is let go. */
void bh_lru_install(struct buffer_head *bh)
{
	struct buffer_head *evictee = nullptr;
	unsigned long flags;

	local_irq_save(flags);
	struct bh_lru *lru = this_cpu_ptr(&bh_lrus);
	if (lru->bhs[0] != bh) {
		struct buffer_head *bhs[BH_LRU_SIZE];
		int in = 0, out = 0;

		get_bh(bh);
		bhs[out++] = bh;
		for (; in < BH_LRU_SIZE; in++) {
			struct buffer_head *bh2 = lru->bhs[in];

			if (bh2 == bh) {
				__brelse(bh2);
			} else {
				if (out >= BH_LRU_SIZE) {
					BUG_ON(evictee);
					evictee = bh2;
				} else {
					bhs[out++] = bh2;
				}
			}
		}
		while (out < BH_LRU_SIZE)
			bhs[out++] = nullptr;
		memcpy(lru->bhs, bhs, sizeof(bhs));
	}
	local_irq_restore(flags);
	if (evictee)
		__brelse(evictee);
}

/* Links a fresh ring into the page: one page reference stands for the buffers. */
void attach_page_buffers(struct page *page, struct buffer_head *head)
{
	get_page(page);
	SetPagePrivate(page);
	set_page_private(page, (unsigned long)head);
}

/* A buffer that someone uses, or whose data must still reach the device. */
bool buffer_busy(struct buffer_head *bh)
{
	return __atomic_load_n(&bh->b_count, __ATOMIC_ACQUIRE) |
	       (bh->b_state & ((1UL << BH_Dirty) | (1UL << BH_Lock)));
}

void discard_buffer(struct buffer_head *bh)
{
	lock_buffer(bh);
	clear_buffer_dirty(bh);
	bh->b_bdev = nullptr;
	/* The data in the page stays valid: only the block's disk location is forgotten. */
	__atomic_and_fetch(&bh->b_state, ~((1UL << BH_Mapped) | (1UL << BH_Req) | (1UL << BH_New) |
					   (1UL << BH_Delay) | (1UL << BH_Unwritten)),
			   __ATOMIC_RELEASE);
	unlock_buffer(bh);
}

/* Detaches the page's ring unless a buffer is busy; the ring's head is handed back. */
bool drop_buffers(struct page *page, struct buffer_head **head_out)
{
	struct buffer_head *head = page_buffers(page), *bh = head;

	do {
		if (buffer_write_io_error(bh) && page->mapping)
			set_bit(AS_EIO, &page->mapping->flags);
		if (buffer_busy(bh))
			return false;
		bh = bh->b_this_page;
	} while (bh != head);
	do {
		struct buffer_head *next = bh->b_this_page;
		if (bh->b_assoc_map)
			__remove_assoc_queue(bh);
		bh = next;
	} while (bh != head);
	ClearPagePrivate(page);
	set_page_private(page, 0);
	*head_out = head;
	return true;
}

int blkbits_of(unsigned int size)
{
	int bits = 0;
	while ((1U << bits) < size)
		bits++;
	return bits;
}

/*
 * The buffer of block in the page holding it, with a reference; none when
 * absent. With a size, only a buffer of that size counts: a page of
 * buffers of another size can hold a buffer of the same number (block 0 at
 * every size) that covers a different part of the device.
 */
struct buffer_head *find_in_page(struct page *page, sector_t block, size_t size)
{
	struct buffer_head *found = nullptr;
	struct address_space *mapping = page->mapping;

	if (!mapping)
		return nullptr;
	SpinLock guard(mapping->private_lock);
	if (!page_has_buffers(page))
		return nullptr;
	struct buffer_head *head = page_buffers(page), *bh = head;
	bool all_mapped = true;
	do {
		if (!buffer_mapped(bh))
			all_mapped = false;
		else if (bh->b_blocknr == block && (!size || bh->b_size == size)) {
			found = bh;
			get_bh(found);
			break;
		}
		bh = bh->b_this_page;
	} while (bh != head);
	/*
	 * Every block of the page has its place and none is this one: the
	 * page holds buffers of another size. An unmapped buffer is only a
	 * race with I/O through the device file.
	 */
	if (!found && all_mapped) {
		printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n", (unsigned long long)block,
		       (unsigned long long)bh->b_blocknr);
		printk("b_state=0x%08lx, b_size=%zu\n", bh->b_state, bh->b_size);
		printk("device %pg blocksize: %d\n", I_BDEV(mapping->host), 1 << mapping->host->i_blkbits);
	}
	return found;
}


/*
 * Gives the device page holding block its buffers, each mapped to its
 * block: 1 when done, 0 when memory or busy buffers of another size on the
 * page stand in the way (worth another try once memory is freed and
 * written back).
 */
int grow_buffers(struct block_device *bdev, sector_t block, unsigned int size, gfp_t gfp)
{
	int sizebits = PAGE_SHIFT - blkbits_of(size);
	pgoff_t index = (pgoff_t)(block >> sizebits);
	struct inode *inode = bdev->bd_inode;
	/*
	 * The mapping's own mask lets the allocation reclaim: callers add only
	 * placement flags, and a mask of those alone could neither reclaim nor
	 * honour the never-fail flag. No file-system calls: metadata is read
	 * under file-system locks.
	 */
	gfp_t mask = (mapping_gfp_mask(inode->i_mapping) & ~__GFP_FS) | gfp | __GFP_NOFAIL;
	struct page *page = find_or_create_page(inode->i_mapping, index, mask);

	if (!page)
		return 0;
	if (page_has_buffers(page) && page_buffers(page)->b_size != size) {
		/* Buffers of another size: they go first, unless in use or dirty. */
		if (!try_to_free_buffers(page)) {
			unlock_page(page);
			put_page(page);
			return 0;
		}
	}
	if (!page_has_buffers(page))
		create_empty_buffers(page, size, 0);
	{
		SpinLock guard(inode->i_mapping->private_lock);
		init_page_buffers(page, bdev, (sector_t)index << sizebits, (int)size);
	}
	unlock_page(page);
	put_page(page);
	return 1;
}

/*
 * Every nested freeze of the file system's device undone. The last thaw
 * takes s_umount for writing, so the thaws run without it: an active
 * reference, taken while the super block is seen live, keeps it and its
 * device meanwhile.
 */
void do_thaw_one(struct super_block *sb, void *)
{
	down_read(&sb->s_umount);
	const bool live = sb->s_root && (sb->s_flags & SB_BORN) && sb->s_bdev && atomic_inc_not_zero(&sb->s_active);
	up_read(&sb->s_umount);
	if (!live)
		return;
	while (!thaw_bdev(sb->s_bdev, sb))
		printk(KERN_WARNING "Emergency Thaw on %pg\n", sb->s_bdev);
	deactivate_super(sb);
}

void do_thaw_all(struct work_struct *work)
{
	thaw_all_supers();
	kfree(work);
	printk(KERN_WARNING "Emergency Thaw complete\n");
}

} // namespace

extern "C" {

void thaw_all_supers(void)
{
	iterate_supers_unlocked(do_thaw_one, nullptr);
}

/* Thaws every frozen file system, from a work item (the SysRq request runs where it cannot sleep). */
void emergency_thaw_all(void)
{
	auto *work = static_cast<struct work_struct *>(kmalloc(sizeof(struct work_struct), GFP_ATOMIC));

	if (work) {
		INIT_WORK(work, do_thaw_all);
		schedule_work(work);
	}
}
EXPORT_SYMBOL(emergency_thaw_all);

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
	struct buffer_head *bh = (struct buffer_head *)kmem_cache_zalloc(bh_cachep, gfp_flags);

	if (bh) {
		INIT_LIST_HEAD(&bh->b_assoc_buffers);
		spin_lock_init(&bh->b_uptodate_lock);
		spin_lock_init(&bh->b_state_lock);
		spin_lock_init(&bh->b_journal_head_lock);
		preempt_disable();
		this_cpu_ptr(&bh_accounting)->nr++;
		recalc_bh_state();
		preempt_enable();
	}
	return bh;
}
EXPORT_SYMBOL(alloc_buffer_head);

void free_buffer_head(struct buffer_head *bh)
{
	BUG_ON(!list_empty(&bh->b_assoc_buffers));
	kmem_cache_free(bh_cachep, bh);
	preempt_disable();
	this_cpu_ptr(&bh_accounting)->nr--;
	recalc_bh_state();
	preempt_enable();
}
EXPORT_SYMBOL(free_buffer_head);

void init_buffer(struct buffer_head *bh, bh_end_io_t *handler, void *priv)
{
	bh->b_end_io = handler;
	bh->b_private = priv;
}
EXPORT_SYMBOL(init_buffer);

void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset)
{
	BUG_ON(offset >= PAGE_SIZE);
	bh->b_page = page;
	bh->b_data = (char *)page_address(page) + offset;
}
EXPORT_SYMBOL(set_bh_page);

/* The buffers of one page, of size bytes each, linked in offset order (not yet a ring). */
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry)
{
	struct buffer_head *head = nullptr;
	long offset = (long)PAGE_SIZE;

	while ((offset -= (long)size) >= 0) {
		struct buffer_head *bh = alloc_buffer_head(GFP_NOFS | (retry ? __GFP_NOFAIL : 0));

		if (!bh) {
			while (head) {
				bh = head;
				head = head->b_this_page;
				free_buffer_head(bh);
			}
			return nullptr;
		}
		bh->b_this_page = head;
		bh->b_blocknr = (u64)-1;
		head = bh;
		bh->b_size = size;
		set_bh_page(bh, page, (unsigned long)offset);
	}
	return head;
}
EXPORT_SYMBOL(alloc_page_buffers);

void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state)
{
	struct buffer_head *head = alloc_page_buffers(page, blocksize, 1), *bh = head, *tail = nullptr;

	do {
		bh->b_state |= b_state;
		tail = bh;
		bh = bh->b_this_page;
	} while (bh);
	tail->b_this_page = head;

	SpinLock guard(page->mapping->private_lock);
	if (PageUptodate(page) || PageDirty(page)) {
		bh = head;
		do {
			if (PageDirty(page))
				set_buffer_dirty(bh);
			if (PageUptodate(page))
				set_buffer_uptodate(bh);
			bh = bh->b_this_page;
		} while (bh != head);
	}
	attach_page_buffers(page, head);
}
EXPORT_SYMBOL(create_empty_buffers);

void __lock_buffer(struct buffer_head *bh)
{
	wait_on_bit_lock_io(&bh->b_state, BH_Lock, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(__lock_buffer);

void unlock_buffer(struct buffer_head *bh)
{
	clear_buffer_locked(bh);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(&bh->b_state, BH_Lock);
}
EXPORT_SYMBOL(unlock_buffer);

void __wait_on_buffer(struct buffer_head *bh)
{
	wait_on_bit_io(&bh->b_state, BH_Lock, TASK_UNINTERRUPTIBLE);
}
EXPORT_SYMBOL(__wait_on_buffer);

void __brelse(struct buffer_head *bh)
{
	if (__atomic_load_n(&bh->b_count, __ATOMIC_RELAXED)) {
		put_bh(bh);
		return;
	}
	WARN(1, "VFS: brelse: Trying to free free buffer\n");
}
EXPORT_SYMBOL(__brelse);

/* Releases a buffer whose contents no longer matter: it is never written and leaves its inode's list. */
void __bforget(struct buffer_head *bh)
{
	clear_buffer_dirty(bh);
	if (bh->b_assoc_map) {
		struct address_space *buffer_mapping = bh->b_page->mapping;

		SpinLock guard(buffer_mapping->private_lock);
		/* An fsync of the inode's buffers may have taken it off the list meanwhile. */
		if (bh->b_assoc_map)
			__remove_assoc_queue(bh);
	}
	__brelse(bh);
}
EXPORT_SYMBOL(__bforget);

/* The device-cache buffer of block found through its page, not through the processor's cache. */
struct buffer_head *__find_get_block_slow(struct block_device *bdev, sector_t block)
{
	struct inode *inode = bdev->bd_inode;
	int sizebits = PAGE_SHIFT - inode->i_blkbits;
	struct page *page = find_get_page(inode->i_mapping, (pgoff_t)(block >> sizebits));

	if (!page)
		return nullptr;
	struct buffer_head *bh = find_in_page(page, block, 0);
	put_page(page);
	return bh;
}

struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size)
{
	struct buffer_head *bh = lookup_bh_lru(bdev, block, size);

	if (bh) {
		touch_buffer(bh);
		return bh;
	}
	int sizebits = PAGE_SHIFT - blkbits_of(size);
	struct page *page = find_get_page(bdev->bd_inode->i_mapping, (pgoff_t)(block >> sizebits));

	if (!page)
		return nullptr;
	bh = find_in_page(page, block, size);
	put_page(page);
	if (bh) {
		bh_lru_install(bh);
		/* Found the slow way: accessed, but no event. */
		mark_page_accessed(bh->b_page);
	}
	return bh;
}
EXPORT_SYMBOL(__find_get_block);

struct buffer_head *__getblk_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
	if (size & (bdev_logical_block_size(bdev) - 1) || size < 512 || size > PAGE_SIZE ||
	    (size & (size - 1))) {
		printk(KERN_ERR "getblk(): invalid block size %u requested\n", size);
		printk(KERN_ERR "logical block size: %d\n", bdev_logical_block_size(bdev));
		dump_stack();
		return nullptr;
	}
	for (;;) {
		struct buffer_head *bh = __find_get_block(bdev, block, size);

		if (bh)
			return bh;
		/*
		 * Against the count of whole blocks: the byte offset of a
		 * number from a damaged file system can wrap round and look
		 * inside, and its buffers, unmapped past the end, would be
		 * grown and missed for ever.
		 */
		if (block >= (sector_t)READ_ONCE(bdev->bd_inode->i_size) >> blkbits_of(size)) {
			printk(KERN_ERR "getblk(): block %llu beyond the device\n", (unsigned long long)block);
			return nullptr;
		}
		/*
		 * Busy buffers of another size are written back and let go in
		 * time, and memory freed; the processors' lookup caches may hold
		 * the only references left to them.
		 */
		if (!grow_buffers(bdev, block, size, gfp)) {
			invalidate_bh_lrus();
			free_more_memory();
		}
	}
}
EXPORT_SYMBOL(__getblk_gfp);

struct buffer_head *__bread_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
	struct buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);

	if (!bh || buffer_uptodate(bh))
		return bh;
	lock_buffer(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	submit_bh(REQ_OP_READ, 0, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return bh;
	brelse(bh);
	return nullptr;
}
EXPORT_SYMBOL(__bread_gfp);

/* Cuts a bio that runs past the end of the device; a read gets zeroes for the part cut off. */
void guard_bio_eod(int op, struct bio *bio)
{
	sector_t maxsector = (sector_t)(READ_ONCE(bio->bi_bdev->bd_inode->i_size) >> 9);

	if (!maxsector)
		return;
	if (bio->bi_iter.bi_sector >= maxsector)
		return;
	maxsector -= bio->bi_iter.bi_sector;
	if ((bio->bi_iter.bi_size >> 9) <= maxsector)
		return;
	unsigned int truncated = bio->bi_iter.bi_size - (unsigned int)(maxsector << 9);

	bio->bi_iter.bi_size -= truncated;
	/*
	 * A bio of many pages can reach past the end by more than its last
	 * vector (the device shrank while readahead built it): the cut runs
	 * back over the vectors, and those wholly past the end keep their
	 * page, for its completion, but carry nothing.
	 */
	for (unsigned int i = bio->bi_vcnt; truncated && i-- > 0;) {
		struct bio_vec *bvec = &bio->bi_io_vec[i];
		unsigned int cut = truncated < bvec->bv_len ? truncated : bvec->bv_len;

		bvec->bv_len -= cut;
		truncated -= cut;
		if (op == REQ_OP_READ)
			memset((char *)page_address(bvec->bv_page) + bvec->bv_offset + bvec->bv_len, 0, cut);
	}
}
EXPORT_SYMBOL(guard_bio_eod);

int submit_bh_wbc(int op, int op_flags, struct buffer_head *bh, unsigned long bio_flags,
		  struct writeback_control *wbc)
{
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->b_end_io);
	BUG_ON(buffer_delay(bh));
	BUG_ON(buffer_unwritten(bh));

	if (test_set_buffer_req(bh) && op == REQ_OP_WRITE)
		clear_buffer_write_io_error(bh);
	struct bio *bio = bio_alloc(GFP_NOIO | __GFP_NOFAIL, 1);
	if (wbc) {
		if (wbc->wb)
			bio_associate_blkcg(bio, wbc->wb->blkcg_css);
		wbc_account_io(wbc, bh->b_page, bh->b_size);
	}
	bio->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
	bio->bi_bdev = bh->b_bdev;
	bio_add_page(bio, bh->b_page, (unsigned int)bh->b_size, (unsigned int)offset_in_page(bh->b_data));
	BUG_ON(bio->bi_iter.bi_size != bh->b_size);
	bio->bi_flags |= (unsigned short)bio_flags;
	bio->bi_end_io = end_bio_bh_io_sync;
	bio->bi_private = bh;
	guard_bio_eod(op, bio);
	if (buffer_meta(bh))
		op_flags |= REQ_META;
	if (buffer_prio(bh))
		op_flags |= 1 << __REQ_PRIO;
	WARN_ON_ONCE(op >= 8);
	WARN_ON_ONCE((unsigned int)op_flags >= (1U << 29));
	bio_set_op_attrs(bio, (unsigned int)op, (unsigned int)op_flags);
	submit_bio(bio);
	return 0;
}
EXPORT_SYMBOL_GPL(submit_bh_wbc);

/* One buffer's I/O with bio state bits of the caller's and no writeback control. */
int _submit_bh(int op, int op_flags, struct buffer_head *bh, unsigned long bio_flags)
{
	return submit_bh_wbc(op, op_flags, bh, bio_flags, nullptr);
}
EXPORT_SYMBOL_GPL(_submit_bh);

int submit_bh(int op, int op_flags, struct buffer_head *bh)
{
	return submit_bh_wbc(op, op_flags, bh, 0, nullptr);
}
EXPORT_SYMBOL(submit_bh);

/* 1 for an up-to-date buffer, left unlocked; else 0 with the buffer locked (unless it became up to date). */
int bh_uptodate_or_lock(struct buffer_head *bh)
{
	if (buffer_uptodate(bh))
		return 1;
	lock_buffer(bh);
	if (!buffer_uptodate(bh))
		return 0;
	unlock_buffer(bh);
	return 1;
}
EXPORT_SYMBOL(bh_uptodate_or_lock);

/* Reads a locked buffer and waits: 0 when it came in, -EIO when not. */
int bh_submit_read(struct buffer_head *bh)
{
	BUG_ON(!buffer_locked(bh));
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_read_sync;
	submit_bh(REQ_OP_READ, 0, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return 0;
	return -EIO;
}
EXPORT_SYMBOL(bh_submit_read);

/* Starts reading a block that will be wanted soon, without waiting for it. */
void __breadahead(struct block_device *bdev, sector_t block, unsigned size)
{
	struct buffer_head *bh = __getblk_gfp(bdev, block, size, __GFP_MOVABLE);

	if (likely(bh)) {
		ll_rw_block(REQ_OP_READ, REQ_RAHEAD, 1, &bh);
		brelse(bh);
	}
}
EXPORT_SYMBOL(__breadahead);

void buffer_io_error(struct buffer_head *bh, const char *msg)
{
	static DEFINE_RATELIMIT_STATE(bh_io_rs, 5 * HZ, 10);

	if (!test_bit(BH_Quiet, &bh->b_state) && __ratelimit(&bh_io_rs))
		printk(KERN_ERR "Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_bdev,
		       (unsigned long long)bh->b_blocknr, msg);
}

/* A read's end that leaves the buffer's reference alone. */
void __end_buffer_read_notouch(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
}
EXPORT_SYMBOL(__end_buffer_read_notouch);

void end_buffer_read_nobh(struct buffer_head *bh, int uptodate)
{
	__end_buffer_read_notouch(bh, uptodate);
}
EXPORT_SYMBOL(end_buffer_read_nobh);

void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
	__end_buffer_read_notouch(bh, uptodate);
	put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_read_sync);

void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		buffer_io_error(bh, ", lost sync page write");
		set_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_write_sync);

/* Starts I/O on each buffer that needs it: reads of stale ones, writes of dirty ones. */
void ll_rw_block(int op, int op_flags, int nr, struct buffer_head *bhs[])
{
	for (int i = 0; i < nr; i++) {
		struct buffer_head *bh = bhs[i];

		if (!trylock_buffer(bh))
			continue;
		if (op == REQ_OP_WRITE) {
			if (test_clear_buffer_dirty(bh)) {
				bh->b_end_io = end_buffer_write_sync;
				get_bh(bh);
				submit_bh(op, op_flags, bh);
				continue;
			}
		} else if (!buffer_uptodate(bh)) {
			bh->b_end_io = end_buffer_read_sync;
			get_bh(bh);
			submit_bh(op, op_flags, bh);
			continue;
		}
		unlock_buffer(bh);
	}
}
EXPORT_SYMBOL(ll_rw_block);

/*
 * Accounts a newly dirtied page to its mapping and tags it dirty there, if
 * it still belongs to it (truncation may have taken it meanwhile); with
 * warn, a page that is not up to date draws a warning once.
 */
void __set_page_dirty(struct page *page, struct address_space *mapping, int warn)
{
	unsigned long flags;

	spin_lock_irqsave(&mapping->tree_lock, flags);
	if (page->mapping) {
		WARN_ON_ONCE(warn && !PageUptodate(page));
		account_page_dirtied(page, mapping);
		radix_tree_tag_set(&mapping->page_tree, page->index, TAG_DIRTY);
	}
	spin_unlock_irqrestore(&mapping->tree_lock, flags);
}

void mark_buffer_dirty(struct buffer_head *bh)
{
	WARN_ON_ONCE(!buffer_uptodate(bh));
	trace_block_dirty_buffer(bh);
	/* Re-dirtying a dirty buffer costs no atomic write. */
	if (buffer_dirty(bh)) {
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (buffer_dirty(bh))
			return;
	}
	if (test_set_buffer_dirty(bh))
		return;
	struct page *page = bh->b_page;
	lock_page_memcg(page);
	if (TestSetPageDirty(page)) {
		unlock_page_memcg(page);
		return;
	}
	struct address_space *mapping = page_mapping(page);
	if (mapping)
		__set_page_dirty(page, mapping, 0);
	unlock_page_memcg(page);
	if (mapping)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
}
EXPORT_SYMBOL(mark_buffer_dirty);

int __sync_dirty_buffer(struct buffer_head *bh, int op_flags)
{
	int ret = 0;

	WARN_ON(__atomic_load_n(&bh->b_count, __ATOMIC_RELAXED) < 1);
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	get_bh(bh);
	bh->b_end_io = end_buffer_write_sync;
	ret = submit_bh(REQ_OP_WRITE, op_flags, bh);
	wait_on_buffer(bh);
	if (!ret && !buffer_uptodate(bh))
		ret = -EIO;
	return ret;
}
EXPORT_SYMBOL(__sync_dirty_buffer);

int sync_dirty_buffer(struct buffer_head *bh)
{
	return __sync_dirty_buffer(bh, REQ_SYNC | REQ_NOIDLE);
}
EXPORT_SYMBOL(sync_dirty_buffer);

void write_dirty_buffer(struct buffer_head *bh, int op_flags)
{
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return;
	}
	bh->b_end_io = end_buffer_write_sync;
	get_bh(bh);
	submit_bh(REQ_OP_WRITE, op_flags, bh);
}
EXPORT_SYMBOL(write_dirty_buffer);

/* Dirtying a page dirties all its buffers: a whole-page write covers them. */
int __set_page_dirty_buffers(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (!mapping)
		return !TestSetPageDirty(page);
	int newly_dirty;
	{
		/* Buffers and page flag change together: freeing the buffers never sees one without the other. */
		SpinLock guard(mapping->private_lock);
		if (page_has_buffers(page)) {
			struct buffer_head *head = page_buffers(page), *bh = head;
			do {
				set_buffer_dirty(bh);
				bh = bh->b_this_page;
			} while (bh != head);
		}
		lock_page_memcg(page);
		newly_dirty = !TestSetPageDirty(page);
	}
	if (newly_dirty)
		__set_page_dirty(page, mapping, 1);
	unlock_page_memcg(page);
	if (newly_dirty)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	return newly_dirty;
}
EXPORT_SYMBOL(__set_page_dirty_buffers);

/* Frees a page's buffers unless one is in use, dirty or locked; 1 when the page has none left. */
int try_to_free_buffers(struct page *page)
{
	struct address_space *mapping = page->mapping;
	struct buffer_head *head = nullptr;
	bool dropped;

	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return 1;
	if (PageWriteback(page))
		return 0;
	if (mapping) {
		SpinLock guard(mapping->private_lock);
		dropped = drop_buffers(page, &head);
		/* The buffers were all clean: so is the page. */
		if (dropped)
			cancel_dirty_page(page);
	} else {
		/* Truncated: nobody else reaches the buffers through the mapping. */
		dropped = drop_buffers(page, &head);
	}
	if (!dropped)
		return 0;
	put_page(page);
	struct buffer_head *bh = head;
	do {
		struct buffer_head *next = bh->b_this_page;
		free_buffer_head(bh);
		bh = next;
	} while (bh != head);
	return 1;
}
EXPORT_SYMBOL(try_to_free_buffers);

void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	unsigned int stop = offset + length, curr_off = 0;

	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	BUG_ON(stop > PAGE_SIZE || stop < length);
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		unsigned int next_off = curr_off + (unsigned int)bh->b_size;
		struct buffer_head *next = bh->b_this_page;

		if (next_off > stop)
			break;
		if (offset <= curr_off)
			discard_buffer(bh);
		curr_off = next_off;
		bh = next;
	} while (bh != head);
	if (length == PAGE_SIZE)
		try_to_release_page(page, 0);
}
EXPORT_SYMBOL(block_invalidatepage);

/*
 * Writes the buffers associated with the mapping and waits for them: one
 * pass starts the writes, a second waits for each (a buffer dirtied again
 * meanwhile goes back on the list), and a last one waits for writes that
 * others started on the buffers still listed.
 */
int sync_mapping_buffers(struct address_space *mapping)
{
	struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;
	struct list_head tmp;
	struct blk_plug plug;
	int err = 0, err2 = 0;

	if (!buffer_mapping || list_empty(&mapping->private_list))
		return 0;
	spinlock_t *lock = &buffer_mapping->private_lock;
	struct list_head *list = &mapping->private_list;

	INIT_LIST_HEAD(&tmp);
	blk_start_plug(&plug);
	spin_lock(lock);
	while (!list_empty(list)) {
		struct buffer_head *bh = list_first_entry(list, struct buffer_head, b_assoc_buffers);
		struct address_space *pmapping = bh->b_assoc_map;

		__remove_assoc_queue(bh);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			list_add(&bh->b_assoc_buffers, &tmp);
			bh->b_assoc_map = pmapping;
			if (buffer_dirty(bh)) {
				get_bh(bh);
				spin_unlock(lock);
				write_dirty_buffer(bh, REQ_SYNC | REQ_NOIDLE);
				brelse(bh);
				spin_lock(lock);
			}
		}
	}
	spin_unlock(lock);
	blk_finish_plug(&plug);
	spin_lock(lock);
	while (!list_empty(&tmp)) {
		struct buffer_head *bh = list_last_entry(&tmp, struct buffer_head, b_assoc_buffers);
		struct address_space *pmapping = bh->b_assoc_map;

		get_bh(bh);
		__remove_assoc_queue(bh);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (buffer_dirty(bh)) {
			list_add(&bh->b_assoc_buffers, &pmapping->private_list);
			bh->b_assoc_map = pmapping;
		}
		spin_unlock(lock);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		brelse(bh);
		spin_lock(lock);
	}
	spin_unlock(lock);
	/* Writes others started on buffers still listed. */
	spin_lock(lock);
restart:
	{
		struct buffer_head *bh;
		list_for_each_entry_reverse(bh, list, b_assoc_buffers) {
			if (buffer_locked(bh)) {
				get_bh(bh);
				spin_unlock(lock);
				wait_on_buffer(bh);
				if (!buffer_uptodate(bh))
					err2 = -EIO;
				brelse(bh);
				spin_lock(lock);
				goto restart;
			}
		}
	}
	spin_unlock(lock);
	/*
	 * A listed buffer's failed write becomes the mapping's error as the
	 * buffer leaves the list, after the caller's check of the mapping:
	 * this fsync reports it (failed under the wait above or in a write
	 * nobody waited for), and the next one does not report it again.
	 */
	const int mapping_err = filemap_check_errors(mapping);
	if (err)
		return err;
	return err2 ? err2 : mapping_err;
}
EXPORT_SYMBOL(sync_mapping_buffers);

bool page_buffers_held(struct buffer_head *head)
{
	struct buffer_head *bh = head;
	do {
		if (__atomic_load_n(&bh->b_count, __ATOMIC_ACQUIRE) || buffer_dirty(bh))
			return true;
		bh = bh->b_this_page;
	} while (bh != head);
	return false;
}

bool buffer_migrate_lock_buffers(struct buffer_head *head, enum migrate_mode mode)
{
	struct buffer_head *bh = head;

	if (mode != MIGRATE_ASYNC) {
		do {
			get_bh(bh);
			lock_buffer(bh);
			bh = bh->b_this_page;
		} while (bh != head);
		return true;
	}
	do {
		get_bh(bh);
		if (!trylock_buffer(bh)) {
			put_bh(bh);
			for (struct buffer_head *done = head; done != bh; done = done->b_this_page) {
				unlock_buffer(done);
				put_bh(done);
			}
			return false;
		}
		bh = bh->b_this_page;
	} while (bh != head);
	return true;
}

/*
 * A page with buffers moves with them: each buffer then points into the new
 * page. Every buffer is locked across the copy, so a holder of a buffer lock
 * writing through b_data finishes into the old page before it is copied, or
 * writes into the new one afterwards.
 */
int buffer_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
			enum migrate_mode mode)
{
	if (!page_has_buffers(page))
		return migrate_page(mapping, newpage, page, mode);

	struct buffer_head *head = page_buffers(page), *bh;
	int rc = migrate_page_move_mapping(mapping, newpage, page, head, mode, 0);
	if (rc)
		return rc;
	/* The asynchronous move has locked them already. */
	if (mode != MIGRATE_ASYNC)
		buffer_migrate_lock_buffers(head, mode);
	{
		SpinLock guard(mapping->private_lock);
		ClearPagePrivate(page);
		set_page_private(newpage, page_private(page));
		set_page_private(page, 0);
		put_page(page);
		get_page(newpage);
		bh = head;
		do {
			set_bh_page(bh, newpage, offset_in_page(bh->b_data));
			bh = bh->b_this_page;
		} while (bh != head);
	}
	migrate_page_copy(newpage, page);
	/*
	 * Lookups through the new page find the buffers only once their data
	 * is there: an up-to-date buffer is read without its lock.
	 */
	{
		SpinLock guard(mapping->private_lock);
		SetPagePrivate(newpage);
	}
	bh = head;
	do {
		unlock_buffer(bh);
		put_bh(bh);
		bh = bh->b_this_page;
	} while (bh != head);
	return 0;
}

/* Zeroes [s1, e1) and [s2, e2) of the page. */
static void zero_segments(struct page *page, unsigned int s1, unsigned int e1, unsigned int s2, unsigned int e2)
{
	char *kaddr = (char *)page_address(page);

	if (e1 > s1)
		memset(kaddr + s1, 0, e1 - s1);
	if (e2 > s2)
		memset(kaddr + s2, 0, e2 - s2);
}

int buffer_heads_over_limit;

struct buffer_head *create_page_buffers(struct page *page, struct inode *inode, unsigned int b_state)
{
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		create_empty_buffers(page, 1UL << inode->i_blkbits, b_state);
	return page_buffers(page);
}
EXPORT_SYMBOL(create_page_buffers);

/*
 * Gives the unmapped buffers of a device page their blocks from block on;
 * those at or past the last whole block of the device stay unmapped.
 * Returns the last valid block.
 */
sector_t init_page_buffers(struct page *page, struct block_device *bdev, sector_t block, int size)
{
	struct buffer_head *head = page_buffers(page), *bh = head;
	bool uptodate = PageUptodate(page);
	loff_t sz = READ_ONCE(bdev->bd_inode->i_size);
	sector_t end_block = sz ? (sector_t)sz >> blkbits_of((unsigned int)size) : ~(sector_t)0;

	do {
		if (!buffer_mapped(bh)) {
			init_buffer(bh, nullptr, nullptr);
			bh->b_bdev = bdev;
			bh->b_blocknr = block;
			if (uptodate)
				set_buffer_uptodate(bh);
			if (block < end_block)
				set_buffer_mapped(bh);
		}
		block++;
		bh = bh->b_this_page;
	} while (bh != head);
	return end_block;
}

void touch_buffer(struct buffer_head *bh)
{
	trace_block_touch_buffer(bh);
	mark_page_accessed(bh->b_page);
}
EXPORT_SYMBOL(touch_buffer);

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
	struct address_space *mapping = inode->i_mapping;
	struct address_space *buffer_mapping = bh->b_page->mapping;

	mark_buffer_dirty(bh);
	if (!mapping->private_data)
		mapping->private_data = buffer_mapping;
	else
		BUG_ON(mapping->private_data != buffer_mapping);
	if (!bh->b_assoc_map) {
		SpinLock guard(buffer_mapping->private_lock);
		list_move_tail(&bh->b_assoc_buffers, &mapping->private_list);
		bh->b_assoc_map = mapping;
	}
}
EXPORT_SYMBOL(mark_buffer_dirty_inode);

int inode_has_buffers(struct inode *inode)
{
	return !list_empty(&inode->i_data.private_list);
}

/* The caller holds the owning mapping's private_lock. */
void __remove_assoc_queue(struct buffer_head *bh)
{
	list_del_init(&bh->b_assoc_buffers);
	WARN_ON_ONCE(!bh->b_assoc_map);
	if (buffer_write_io_error(bh) && bh->b_assoc_map)
		set_bit(AS_EIO, &bh->b_assoc_map->flags);
	bh->b_assoc_map = nullptr;
}

void invalidate_inode_buffers(struct inode *inode)
{
	if (!inode_has_buffers(inode))
		return;
	struct address_space *mapping = &inode->i_data;
	struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;

	SpinLock guard(buffer_mapping->private_lock);
	while (!list_empty(&mapping->private_list))
		__remove_assoc_queue(list_first_entry(&mapping->private_list, struct buffer_head, b_assoc_buffers));
}
EXPORT_SYMBOL(invalidate_inode_buffers);

int remove_inode_buffers(struct inode *inode)
{
	int ret = 1;

	if (!inode_has_buffers(inode))
		return 1;
	struct address_space *mapping = &inode->i_data;
	struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;

	SpinLock guard(buffer_mapping->private_lock);
	while (!list_empty(&mapping->private_list)) {
		struct buffer_head *bh = list_first_entry(&mapping->private_list, struct buffer_head, b_assoc_buffers);
		if (buffer_dirty(bh)) {
			ret = 0;
			break;
		}
		__remove_assoc_queue(bh);
	}
	return ret;
}

void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
	*dirty = false;
	*writeback = false;
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	if (PageWriteback(page))
		*writeback = true;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		if (buffer_locked(bh))
			*writeback = true;
		if (buffer_dirty(bh))
			*dirty = true;
		bh = bh->b_this_page;
	} while (bh != head);
}
EXPORT_SYMBOL(buffer_check_dirty_writeback);

bool has_bh_in_lru(int cpu, void *dummy)
{
	struct bh_lru *b = per_cpu_ptr(&bh_lrus, cpu);

	for (int i = 0; i < BH_LRU_SIZE; i++)
		if (READ_ONCE(b->bhs[i]))
			return true;
	return false;
}

void invalidate_bh_lru(void *arg)
{
	preempt_disable();
	struct bh_lru *b = this_cpu_ptr(&bh_lrus);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		brelse(b->bhs[i]);
		b->bhs[i] = nullptr;
	}
	preempt_enable();
}

void invalidate_bh_lrus(void)
{
	on_each_cpu_cond(has_bh_in_lru, invalidate_bh_lru, nullptr, true, GFP_KERNEL);
}
EXPORT_SYMBOL_GPL(invalidate_bh_lrus);

int buffer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		int cpu = (int)(long)hcpu;
		struct bh_lru *b = per_cpu_ptr(&bh_lrus, cpu);

		for (int i = 0; i < BH_LRU_SIZE; i++) {
			brelse(b->bhs[i]);
			b->bhs[i] = nullptr;
		}
		preempt_disable();
		this_cpu_ptr(&bh_accounting)->nr += per_cpu(bh_accounting, cpu).nr;
		per_cpu(bh_accounting, cpu).nr = 0;
		preempt_enable();
	}
	return 1; /* done */
}

/* Page buffers cannot be had: write some pages back and reclaim before the retry. */
void free_more_memory(void)
{
	wakeup_flusher_threads(1024, WB_REASON_FREE_MORE_MEM);
	yield();
	int nid;
	for_each_online_node(nid) {
		struct zonelist *zl = node_zonelist(nid, GFP_NOFS);
		struct zoneref *z = first_zones_zonelist(zl, (enum zone_type)gfp_zone(GFP_NOFS), nullptr);
		if (zonelist_zone(z))
			try_to_free_pages(zl, 0, GFP_NOFS, nullptr);
	}
}

/* Completion of one buffer of a page read; the last one finishes the page. */
void end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
	struct page *page = bh->b_page;
	bool page_uptodate = true;

	BUG_ON(!buffer_async_read(bh));
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		clear_buffer_uptodate(bh);
		buffer_io_error(bh, ", async page read");
		SetPageError(page);
	}
	struct buffer_head *first = page_buffers(page);
	unsigned long flags;
	spin_lock_irqsave(&first->b_uptodate_lock, flags);
	clear_buffer_async_read(bh);
	unlock_buffer(bh);
	struct buffer_head *tmp = bh;
	do {
		if (!buffer_uptodate(tmp))
			page_uptodate = false;
		if (buffer_async_read(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			spin_unlock_irqrestore(&first->b_uptodate_lock, flags);
			return;
		}
		tmp = tmp->b_this_page;
	} while (tmp != bh);
	spin_unlock_irqrestore(&first->b_uptodate_lock, flags);
	if (page_uptodate && !PageError(page))
		SetPageUptodate(page);
	unlock_page(page);
}

/* Completion of one buffer of a page write-out; the last one ends the page's writeback. */
void end_buffer_async_write(struct buffer_head *bh, int uptodate)
{
	struct page *page = bh->b_page;

	BUG_ON(!buffer_async_write(bh));
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		buffer_io_error(bh, ", lost async page write");
		if (page->mapping)
			set_bit(AS_EIO, &page->mapping->flags);
		set_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
		SetPageError(page);
	}
	struct buffer_head *first = page_buffers(page);
	unsigned long flags;
	spin_lock_irqsave(&first->b_uptodate_lock, flags);
	clear_buffer_async_write(bh);
	unlock_buffer(bh);
	for (struct buffer_head *tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
		if (buffer_async_write(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			spin_unlock_irqrestore(&first->b_uptodate_lock, flags);
			return;
		}
	}
	spin_unlock_irqrestore(&first->b_uptodate_lock, flags);
	end_page_writeback(page);
}
EXPORT_SYMBOL(end_buffer_async_write);

static void mark_buffer_async_read(struct buffer_head *bh)
{
	bh->b_end_io = end_buffer_async_read;
	set_buffer_async_read(bh);
}

static void mark_buffer_async_write_endio(struct buffer_head *bh, bh_end_io_t *handler)
{
	bh->b_end_io = handler;
	set_buffer_async_write(bh);
}

void mark_buffer_async_write(struct buffer_head *bh)
{
	mark_buffer_async_write_endio(bh, end_buffer_async_write);
}
EXPORT_SYMBOL(mark_buffer_async_write);

void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize)
{
	struct buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);

	if (bh) {
		if (buffer_dirty(bh))
			ll_rw_block(REQ_OP_WRITE, 0, 1, &bh);
		put_bh(bh);
	}
}

/* A block just allocated may still have a cached device buffer from an earlier use: it must not be written. */
void unmap_underlying_metadata(struct block_device *bdev, sector_t block)
{
	struct buffer_head *old_bh = __find_get_block_slow(bdev, block);

	if (old_bh) {
		clear_buffer_dirty(old_bh);
		wait_on_buffer(old_bh);
		clear_buffer_req(old_bh);
		__brelse(old_bh);
	}
}
EXPORT_SYMBOL(unmap_underlying_metadata);

int block_read_full_page(struct page *page, get_block_t *get_block)
{
	struct inode *inode = page->mapping->host;
	struct buffer_head *arr[PAGE_SIZE / 512];
	int nr = 0;
	bool fully_mapped = true;

	struct buffer_head *head = create_page_buffers(page, inode, 0), *bh = head;
	unsigned int blocksize = (unsigned int)head->b_size;
	int bbits = blkbits_of(blocksize);
	sector_t iblock = (sector_t)page->index << (PAGE_SHIFT - bbits);
	sector_t lblock = (sector_t)((READ_ONCE(inode->i_size) + blocksize - 1) >> bbits);
	unsigned int i = 0;

	do {
		if (buffer_uptodate(bh))
			continue;
		if (!buffer_mapped(bh)) {
			int err = 0;

			fully_mapped = false;
			if (iblock < lblock) {
				WARN_ON(bh->b_size != blocksize);
				err = get_block(inode, iblock, bh, 0);
				if (err)
					SetPageError(page);
			}
			if (!buffer_mapped(bh)) {
				memset((char *)page_address(page) + i * blocksize, 0, blocksize);
				if (!err)
					set_buffer_uptodate(bh);
				continue;
			}
			/* The mapper may have read the block itself. */
			if (buffer_uptodate(bh))
				continue;
		}
		arr[nr++] = bh;
	} while (i++, iblock++, (bh = bh->b_this_page) != head);

	if (fully_mapped)
		SetPageMappedToDisk(page);
	if (!nr) {
		if (!PageError(page))
			SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	for (i = 0; i < (unsigned int)nr; i++) {
		lock_buffer(arr[i]);
		mark_buffer_async_read(arr[i]);
	}
	for (i = 0; i < (unsigned int)nr; i++) {
		bh = arr[i];
		if (buffer_uptodate(bh))
			end_buffer_async_read(bh, 1);
		else
			submit_bh(REQ_OP_READ, 0, bh);
	}
	return 0;
}
EXPORT_SYMBOL(block_read_full_page);

/*
 * Writes the dirty buffers of a locked page: blocks without a disk location
 * are mapped first, then every dirty buffer is locked and submitted; the
 * page is unlocked with its writeback set, and the last completion ends it.
 */
int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
			    struct writeback_control *wbc, bh_end_io_t *handler)
{
	int err = 0, nr_underway = 0;
	int write_flags = wbc_to_write_flags(wbc);

	struct buffer_head *head = create_page_buffers(page, inode, (1U << BH_Dirty) | (1U << BH_Uptodate));
	struct buffer_head *bh = head;
	unsigned int blocksize = (unsigned int)head->b_size;
	int bbits = blkbits_of(blocksize);
	sector_t block = (sector_t)page->index << (PAGE_SHIFT - bbits);
	loff_t size = READ_ONCE(inode->i_size);
	sector_t last_block = size ? (sector_t)((size - 1) >> bbits) : 0;

	do {
		if (!size || block > last_block) {
			/* Past the end of file: nothing to write, the data is zeroes. */
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
		} else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
			err = get_block(inode, block, bh, 1);
			if (err)
				goto recover;
			clear_buffer_delay(bh);
			if (buffer_new(bh)) {
				clear_buffer_new(bh);
				unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
			}
		}
		bh = bh->b_this_page;
		block++;
	} while (bh != head);

	do {
		if (!buffer_mapped(bh))
			continue;
		if (wbc->sync_mode != WB_SYNC_NONE) {
			lock_buffer(bh);
		} else if (!trylock_buffer(bh)) {
			redirty_page_for_writepage(wbc, page);
			continue;
		}
		if (test_clear_buffer_dirty(bh))
			mark_buffer_async_write_endio(bh, handler);
		else
			unlock_buffer(bh);
	} while ((bh = bh->b_this_page) != head);

	BUG_ON(PageWriteback(page));
	/*
	 * An earlier write-out's failure is already the mapping's, for the
	 * next fsync to report: left on the page, it would fail the wait for
	 * this write, whatever this write's outcome.
	 */
	ClearPageError(page);
	set_page_writeback(page);
	do {
		struct buffer_head *next = bh->b_this_page;
		if (buffer_async_write(bh)) {
			submit_bh_wbc(REQ_OP_WRITE, write_flags, bh, 0, wbc);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(page);
done:
	/* Nothing was dirty: the page is written at once. */
	if (!nr_underway)
		end_page_writeback(page);
	return err;

recover:
	/* The mapped dirty buffers still go out; the rest are cleaned, the page keeping its error. */
	bh = head;
	do {
		if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
			lock_buffer(bh);
			mark_buffer_async_write_endio(bh, handler);
		} else {
			clear_buffer_dirty(bh);
		}
	} while ((bh = bh->b_this_page) != head);
	SetPageError(page);
	BUG_ON(PageWriteback(page));
	mapping_set_error(page->mapping, err);
	set_page_writeback(page);
	do {
		struct buffer_head *next = bh->b_this_page;
		if (buffer_async_write(bh)) {
			clear_buffer_dirty(bh);
			submit_bh_wbc(REQ_OP_WRITE, write_flags, bh, 0, wbc);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	unlock_page(page);
	goto done;
}
EXPORT_SYMBOL(__block_write_full_page);

int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	loff_t i_size = READ_ONCE(inode->i_size);
	pgoff_t end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
	unsigned int offset = (unsigned int)(i_size & (PAGE_SIZE - 1));

	if (page->index < end_index)
		return __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
	if (page->index >= end_index + 1 || !offset) {
		/* Being truncated: its buffers lose their dirty state. */
		do_invalidatepage(page, 0, PAGE_SIZE);
		unlock_page(page);
		return 0;
	}
	memset((char *)page_address(page) + offset, 0, PAGE_SIZE - offset);
	return __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
}
EXPORT_SYMBOL(block_write_full_page);

void page_zero_new_buffers(struct page *page, unsigned from, unsigned to)
{
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned int block_start = 0;
	do {
		unsigned int block_end = block_start + (unsigned int)bh->b_size;

		if (buffer_new(bh) && block_end > from && block_start < to) {
			if (!PageUptodate(page)) {
				unsigned int start = from > block_start ? from : block_start;
				unsigned int size = (to < block_end ? to : block_end) - start;

				memset((char *)page_address(page) + start, 0, size);
				set_buffer_uptodate(bh);
			}
			clear_buffer_new(bh);
			mark_buffer_dirty(bh);
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
}
EXPORT_SYMBOL(page_zero_new_buffers);

/*
 * Prepares the buffers of a locked page for a write of len bytes at pos:
 * maps the blocks of the range, zeroes the parts of new blocks the write
 * leaves alone and reads the blocks it covers only in part.
 */
/* A buffer's state from the extent that holds its block. */
static void iomap_to_bh(struct inode *inode, sector_t block, struct buffer_head *bh, struct iomap *iomap)
{
	loff_t offset = (loff_t)block << inode->i_blkbits;
	loff_t size = READ_ONCE(inode->i_size);

	bh->b_bdev = iomap->bdev;
	BUG_ON(offset >= iomap->offset + (loff_t)iomap->length);
	switch (iomap->type) {
	case IOMAP_HOLE:
		/* No block: what the page holds past the end, or unread, is new. */
		if (!buffer_uptodate(bh) || offset >= size)
			set_buffer_new(bh);
		break;
	case IOMAP_DELALLOC:
		if (!buffer_uptodate(bh) || offset >= size)
			set_buffer_new(bh);
		set_buffer_uptodate(bh);
		set_buffer_mapped(bh);
		set_buffer_delay(bh);
		break;
	case IOMAP_UNWRITTEN:
		/* Allocated but reading as zeroes: it must not be read. */
		set_buffer_new(bh);
		set_buffer_unwritten(bh);
		[[fallthrough]];
	case IOMAP_MAPPED:
		if (offset >= size)
			set_buffer_new(bh);
		bh->b_blocknr = (iomap->blkno >> (inode->i_blkbits - 9)) +
				(sector_t)((offset - iomap->offset) >> inode->i_blkbits);
		set_buffer_mapped(bh);
		break;
	}
}

int __block_write_begin_int(struct page *page, loff_t pos, unsigned len, get_block_t *get_block,
			    struct iomap *iomap)
{
	unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1)), to = from + len;
	struct inode *inode = page->mapping->host;
	struct buffer_head *wait[PAGE_SIZE / 512], **wait_bh = wait;
	int err = 0;

	BUG_ON(!PageLocked(page));
	BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
	struct buffer_head *head = create_page_buffers(page, inode, 0), *bh = head;
	unsigned int blocksize = (unsigned int)head->b_size;
	sector_t block = (sector_t)page->index << (PAGE_SHIFT - blkbits_of(blocksize));
	unsigned int block_start = 0;

	do {
		unsigned int block_end = block_start + blocksize;

		if (block_end <= from || block_start >= to) {
			if (PageUptodate(page) && !buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		if (buffer_new(bh))
			clear_buffer_new(bh);
		if (!buffer_mapped(bh)) {
			WARN_ON(bh->b_size != blocksize);
			if (get_block) {
				err = get_block(inode, block, bh, 1);
				if (err)
					break;
			} else {
				iomap_to_bh(inode, block, bh, iomap);
			}
			if (buffer_new(bh)) {
				/* A hole of an extent has no block whose old buffer could linger. */
				if (buffer_mapped(bh))
					unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
				if (PageUptodate(page)) {
					clear_buffer_new(bh);
					set_buffer_uptodate(bh);
					mark_buffer_dirty(bh);
					continue;
				}
				if (block_end > to || block_start < from)
					zero_segments(page, to, block_end, block_start, from);
				continue;
			}
		}
		if (PageUptodate(page)) {
			if (!buffer_uptodate(bh))
				set_buffer_uptodate(bh);
			continue;
		}
		if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
		    (block_start < from || block_end > to)) {
			ll_rw_block(REQ_OP_READ, 0, 1, &bh);
			*wait_bh++ = bh;
		}
	} while (block++, block_start += blocksize, (bh = bh->b_this_page) != head);

	while (wait_bh > wait) {
		wait_on_buffer(*--wait_bh);
		if (!buffer_uptodate(*wait_bh))
			err = -EIO;
	}
	if (err)
		page_zero_new_buffers(page, from, to);
	return err;
}

int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block)
{
	return __block_write_begin_int(page, pos, len, get_block, nullptr);
}
EXPORT_SYMBOL(__block_write_begin);

int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		      struct page **pagep, get_block_t *get_block)
{
	struct page *page = grab_cache_page_write_begin(mapping, (pgoff_t)(pos >> PAGE_SHIFT), flags);

	if (!page)
		return -ENOMEM;
	int status = __block_write_begin(page, pos, len, get_block);
	if (status) {
		unlock_page(page);
		put_page(page);
		page = nullptr;
	}
	*pagep = page;
	return status;
}
EXPORT_SYMBOL(block_write_begin);

static int __block_commit_write(struct inode *inode, struct page *page, unsigned from, unsigned to)
{
	bool partial = false;
	unsigned int block_start = 0;
	struct buffer_head *head = page_buffers(page), *bh = head;

	do {
		unsigned int block_end = block_start + (unsigned int)bh->b_size;

		if (block_end <= from || block_start >= to) {
			if (!buffer_uptodate(bh))
				partial = true;
		} else {
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
		}
		clear_buffer_new(bh);
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	if (!partial)
		SetPageUptodate(page);
	return 0;
}

int block_commit_write(struct page *page, unsigned from, unsigned to)
{
	return __block_commit_write(page->mapping->host, page, from, to);
}
EXPORT_SYMBOL(block_commit_write);

int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		    unsigned copied, struct page *page, void *fsdata)
{
	unsigned int start = (unsigned int)(pos & (PAGE_SIZE - 1));

	if (copied < len) {
		/* A short copy into a stale page: the buffers would mix old and new, so none of it counts. */
		if (!PageUptodate(page))
			copied = 0;
		page_zero_new_buffers(page, start + copied, start + len);
	}
	__block_commit_write(mapping->host, page, start, start + copied);
	return (int)copied;
}
EXPORT_SYMBOL(block_write_end);

int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		      unsigned copied, struct page *page, void *fsdata)
{
	struct inode *inode = mapping->host;
	loff_t old_size = READ_ONCE(inode->i_size);
	bool i_size_changed = false;

	copied = (unsigned int)block_write_end(file, mapping, pos, len, copied, page, fsdata);
	if (pos + copied > READ_ONCE(inode->i_size)) {
		WRITE_ONCE(inode->i_size, pos + copied);
		i_size_changed = true;
	}
	unlock_page(page);
	put_page(page);
	if (old_size < pos)
		pagecache_isize_extended(inode, old_size, pos);
	if (i_size_changed)
		mark_inode_dirty(inode);
	return (int)copied;
}
EXPORT_SYMBOL(generic_write_end);

int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count)
{
	if (!page_has_buffers(page))
		return 0;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned int blocksize = (unsigned int)head->b_size;
	unsigned long to = from + (count < PAGE_SIZE - from ? count : PAGE_SIZE - from);

	if (from < blocksize && to > PAGE_SIZE - blocksize)
		return 0;
	unsigned long block_start = 0;
	int ret = 1;
	do {
		unsigned long block_end = block_start + blocksize;

		if (block_end > from && block_start < to) {
			if (!buffer_uptodate(bh)) {
				ret = 0;
				break;
			}
			if (block_end >= to)
				break;
		}
		block_start = block_end;
		bh = bh->b_this_page;
	} while (bh != head);
	return ret;
}
EXPORT_SYMBOL(block_is_partially_uptodate);

/*
 * Writes zeroes into page idx from the initialised end *bytes (rounded up
 * to a whole block) up to byte end of the page, through the mapping's
 * write operations.
 */
static int cont_zero_page(struct file *file, struct address_space *mapping, pgoff_t idx, loff_t *bytes,
			  unsigned int end)
{
	const unsigned int blocksize = 1U << mapping->host->i_blkbits;
	unsigned int zerofrom = (unsigned int)(*bytes & (PAGE_SIZE - 1));
	struct page *page;
	void *fsdata;

	if (zerofrom & (blocksize - 1)) {
		*bytes |= (blocksize - 1);
		(*bytes)++;
	}
	const unsigned int len = end - zerofrom;
	int err = mapping->a_ops->write_begin(file, mapping, (loff_t)idx << PAGE_SHIFT | zerofrom, len,
					      AOP_FLAG_UNINTERRUPTIBLE, &page, &fsdata);
	if (err)
		return err;
	memset((char *)page_address(page) + zerofrom, 0, len);
	err = mapping->a_ops->write_end(file, mapping, (loff_t)idx << PAGE_SHIFT | zerofrom, len, len, page, fsdata);
	if (err < 0)
		return err;
	BUG_ON((unsigned int)err != len);
	return 0;
}

/* Extends the initialised length *bytes with zeroes up to pos, page by page. */
static int cont_expand_zero(struct file *file, struct address_space *mapping, loff_t pos, loff_t *bytes)
{
	pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
	unsigned int offset = (unsigned int)(pos & (PAGE_SIZE - 1));
	pgoff_t curidx;

	/* Whole pages before the page of pos. */
	while (index > (curidx = (pgoff_t)((*bytes) >> PAGE_SHIFT))) {
		int err = cont_zero_page(file, mapping, curidx, bytes, (unsigned int)PAGE_SIZE);
		if (err)
			return err;
		balance_dirty_pages_ratelimited(mapping);
		if (fatal_signal_pending(current))
			return -EINTR;
	}
	/* The page of pos: zero from the initialised end up to pos. */
	if (index == curidx && offset > (unsigned int)(*bytes & (PAGE_SIZE - 1)))
		return cont_zero_page(file, mapping, curidx, bytes, offset);
	return 0;
}

int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		     unsigned flags, struct page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes)
{
	unsigned int blocksize = 1U << mapping->host->i_blkbits;
	int err = cont_expand_zero(file, mapping, pos, bytes);

	if (err)
		return err;
	unsigned int zerofrom = (unsigned int)(*bytes & (PAGE_SIZE - 1));
	if (pos + len > *bytes && (zerofrom & (blocksize - 1))) {
		*bytes |= (blocksize - 1);
		(*bytes)++;
	}
	return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}
EXPORT_SYMBOL(cont_write_begin);

int generic_cont_expand_simple(struct inode *inode, loff_t size)
{
	struct address_space *mapping = inode->i_mapping;
	struct page *page;
	void *fsdata;
	int err = inode_newsize_ok(inode, size);

	if (err)
		return err;
	err = mapping->a_ops->write_begin(nullptr, mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND,
					  &page, &fsdata);
	if (err)
		return err;
	err = mapping->a_ops->write_end(nullptr, mapping, size, 0, 0, page, fsdata);
	BUG_ON(err > 0);
	return err;
}
EXPORT_SYMBOL(generic_cont_expand_simple);

int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t *get_block)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vma->vm_file);
	unsigned long end;
	int ret;

	lock_page(page);
	loff_t size = READ_ONCE(inode->i_size);
	if (page->mapping != inode->i_mapping || page_offset(page) > size) {
		unlock_page(page);
		return -EFAULT;
	}
	if (((loff_t)(page->index + 1) << PAGE_SHIFT) <= size)
		end = PAGE_SIZE;
	else
		end = (unsigned long)(size & (PAGE_SIZE - 1));
	ret = __block_write_begin(page, 0, (unsigned int)end, get_block);
	if (!ret)
		ret = block_commit_write(page, 0, (unsigned int)end);
	if (ret < 0) {
		unlock_page(page);
		return ret;
	}
	set_page_dirty(page);
	wait_for_stable_page(page);
	return 0;
}
EXPORT_SYMBOL(block_page_mkwrite);

int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
	unsigned int offset = (unsigned int)(from & (PAGE_SIZE - 1));
	struct inode *inode = mapping->host;
	unsigned int blocksize = 1U << inode->i_blkbits;
	int err = 0;

	if (!(offset & (blocksize - 1)))
		return 0;
	unsigned int length = blocksize - (offset & (blocksize - 1));
	/* The page's first block: the walk to the block holding from counts on from there. */
	sector_t iblock = (sector_t)(from >> PAGE_SHIFT) << (PAGE_SHIFT - inode->i_blkbits);
	struct page *page = find_or_create_page(mapping, (pgoff_t)(from >> PAGE_SHIFT), mapping_gfp_mask(mapping));

	if (!page)
		return -ENOMEM;
	if (!page_has_buffers(page))
		create_empty_buffers(page, blocksize, 0);
	struct buffer_head *bh = page_buffers(page);
	unsigned int pos = blocksize;
	while (offset >= pos) {
		bh = bh->b_this_page;
		iblock++;
		pos += blocksize;
	}
	if (!buffer_mapped(bh)) {
		WARN_ON(bh->b_size != blocksize);
		err = get_block(inode, iblock, bh, 0);
		if (err)
			goto unlock;
		/* A hole: nothing to zero, nothing to allocate. */
		if (!buffer_mapped(bh))
			goto unlock;
	}
	if (PageUptodate(page))
		set_buffer_uptodate(bh);
	if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
		err = -EIO;
		ll_rw_block(REQ_OP_READ, 0, 1, &bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			goto unlock;
	}
	memset((char *)page_address(page) + offset, 0, length);
	mark_buffer_dirty(bh);
	err = 0;
unlock:
	unlock_page(page);
	put_page(page);
	return err;
}
EXPORT_SYMBOL(block_truncate_page);

u64 generic_block_bmap(struct address_space *mapping, u64 block, get_block_t *get_block)
{
	struct buffer_head tmp = {};
	struct inode *inode = mapping->host;

	tmp.b_size = 1UL << inode->i_blkbits;
	tmp.b_blocknr = 0;
	get_block(inode, block, &tmp, 0);
	return tmp.b_blocknr;
}
EXPORT_SYMBOL(generic_block_bmap);

/* The temporary chain of a page's write attached as its buffers (a ring from now on). */
void attach_nobh_buffers(struct page *page, struct buffer_head *head)
{
	BUG_ON(!PageLocked(page));
	SpinLock guard(page->mapping->private_lock);
	struct buffer_head *bh = head;
	do {
		if (PageDirty(page))
			set_buffer_dirty(bh);
		if (!bh->b_this_page)
			bh->b_this_page = head;
		bh = bh->b_this_page;
	} while (bh != head);
	attach_page_buffers(page, head);
}

int nobh_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	const unsigned int blkbits = inode->i_blkbits;
	const unsigned int blocksize = 1U << blkbits;
	unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1)), to = from + len;
	struct page *page = grab_cache_page_write_begin(mapping, (pgoff_t)(pos >> PAGE_SHIFT), flags);
	int ret = 0;
	unsigned int reads = 0;	/* the chain's buffers read in, by place in the page */
	bool is_mapped_to_disk = true;

	if (!page)
		return -ENOMEM;
	*pagep = page;
	*fsdata = nullptr;
	if (page_has_buffers(page)) {
		ret = __block_write_begin(page, pos, len, get_block);
		if (ret) {
			unlock_page(page);
			put_page(page);
			*pagep = nullptr;
		}
		return ret;
	}
	/*
	 * Every block is allocated: nothing to map. A page whose read failed
	 * keeps the mark but not its data: it goes the long way below, which
	 * reads in the blocks the write leaves, or write_end would declare
	 * its stale bytes valid.
	 */
	if (PageMappedToDisk(page) && PageUptodate(page))
		return 0;
	struct buffer_head *head = alloc_page_buffers(page, blocksize, 0);
	if (!head) {
		ret = -ENOMEM;
		goto out_release;
	}
	{
		sector_t block_in_file = (sector_t)page->index << (PAGE_SHIFT - blkbits);
		unsigned int block_start = 0, block_end;
		struct buffer_head *bh = head;
		for (; bh; block_start = block_end, bh = bh->b_this_page, block_in_file++) {
			block_end = block_start + blocksize;
			bh->b_state = 0;
			int create = block_start < to;
			ret = get_block(inode, block_in_file, bh, create);
			if (ret)
				goto failed;
			if (!buffer_mapped(bh))
				is_mapped_to_disk = false;
			if (buffer_new(bh))
				unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
			if (PageUptodate(page)) {
				set_buffer_uptodate(bh);
				continue;
			}
			if (buffer_new(bh) || !buffer_mapped(bh)) {
				zero_segments(page, block_start, from > block_start ? (from < block_end ? from : block_end)
										      : block_start,
					      to > block_start ? (to < block_end ? to : block_end) : block_start, block_end);
				continue;
			}
			if (buffer_uptodate(bh))
				continue;
			if (block_start < from || block_end > to) {
				lock_buffer(bh);
				bh->b_end_io = end_buffer_read_nobh;
				submit_bh(REQ_OP_READ, 0, bh);
				reads |= 1U << (block_start >> blkbits);
			}
		}
		/*
		 * Only the buffers read in must have come up to date: those
		 * the write covers whole, and the new ones, get their bytes
		 * from the write and the zeroing above.
		 */
		if (reads) {
			block_start = 0;
			for (bh = head; bh; bh = bh->b_this_page, block_start += blocksize) {
				if (!(reads & (1U << (block_start >> blkbits))))
					continue;
				wait_on_buffer(bh);
				if (!buffer_uptodate(bh))
					ret = -EIO;
			}
			if (ret)
				goto failed;
		}
	}
	if (is_mapped_to_disk)
		SetPageMappedToDisk(page);
	*fsdata = head;
	return 0;

failed:
	/*
	 * Into the page so that the new blocks' zeroes reach the disk: every
	 * one of them, also those before the write's range, which were
	 * allocated with it and hold old data on the disk.
	 */
	attach_nobh_buffers(page, head);
	page_zero_new_buffers(page, 0, PAGE_SIZE);
out_release:
	unlock_page(page);
	put_page(page);
	*pagep = nullptr;
	return ret;
}
EXPORT_SYMBOL(nobh_write_begin);

int nobh_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		   struct page *page, void *fsdata)
{
	struct inode *inode = page->mapping->host;
	struct buffer_head *head = (struct buffer_head *)fsdata;

	BUG_ON(fsdata != nullptr && page_has_buffers(page));
	/*
	 * A short copy commits through the page's buffers. The blocks the
	 * write-begin allocated before the write's range are new as well:
	 * zeroed in the page only, they must be written as zeroes too, or
	 * their old contents would be read back once the copy counts nothing.
	 */
	if (copied < len && head) {
		attach_nobh_buffers(page, head);
		page_zero_new_buffers(page, 0, PAGE_SIZE);
	}
	if (page_has_buffers(page))
		return generic_write_end(file, mapping, pos, len, copied, page, fsdata);
	SetPageUptodate(page);
	set_page_dirty(page);
	if (pos + copied > READ_ONCE(inode->i_size)) {
		WRITE_ONCE(inode->i_size, pos + copied);
		mark_inode_dirty(inode);
	}
	unlock_page(page);
	put_page(page);
	while (head) {
		struct buffer_head *bh = head;
		head = head->b_this_page;
		free_buffer_head(bh);
	}
	return (int)copied;
}
EXPORT_SYMBOL(nobh_write_end);

int nobh_writepage(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
	struct inode *inode = page->mapping->host;
	loff_t i_size = READ_ONCE(inode->i_size);
	pgoff_t end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
	unsigned int offset = (unsigned int)(i_size & (PAGE_SIZE - 1));

	if (page->index >= end_index) {
		if (page->index >= end_index + 1 || !offset) {
			unlock_page(page);
			return 0;
		}
		memset((char *)page_address(page) + offset, 0, PAGE_SIZE - offset);
	}
	int ret = mpage_writepage(page, get_block, wbc);
	if (ret == -EAGAIN)
		ret = __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
	return ret;
}
EXPORT_SYMBOL(nobh_writepage);

int nobh_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
	struct inode *inode = mapping->host;
	unsigned int blocksize = 1U << inode->i_blkbits;
	unsigned int offset = (unsigned int)(from & (PAGE_SIZE - 1));
	int err = 0;

	if (!(offset & (blocksize - 1)))
		return 0;
	unsigned int length = blocksize - (offset & (blocksize - 1));
	/* The page's first block: the walk to the block holding from counts on from there. */
	sector_t iblock = (sector_t)(from >> PAGE_SHIFT) << (PAGE_SHIFT - inode->i_blkbits);
	struct page *page = find_or_create_page(mapping, (pgoff_t)(from >> PAGE_SHIFT), mapping_gfp_mask(mapping));
	if (!page)
		return -ENOMEM;
	if (page_has_buffers(page)) {
has_buffers:
		unlock_page(page);
		put_page(page);
		return block_truncate_page(mapping, from, get_block);
	}
	{
		struct buffer_head map_bh = {};
		unsigned int pos = blocksize;
		while (offset >= pos) {
			iblock++;
			pos += blocksize;
		}
		map_bh.b_size = blocksize;
		err = get_block(inode, iblock, &map_bh, 0);
		if (err)
			goto unlock;
		if (!buffer_mapped(&map_bh))
			goto unlock;
	}
	if (!PageUptodate(page)) {
		err = mapping->a_ops->readpage(nullptr, page);
		if (err) {
			put_page(page);
			return err;
		}
		lock_page(page);
		if (!PageUptodate(page)) {
			err = -EIO;
			goto unlock;
		}
		if (page_has_buffers(page))
			goto has_buffers;
	}
	memset((char *)page_address(page) + offset, 0, length);
	set_page_dirty(page);
	err = 0;
unlock:
	unlock_page(page);
	put_page(page);
	return err;
}
EXPORT_SYMBOL(nobh_truncate_page);

static struct notifier_block buffer_cpu_nb = {.notifier_call = buffer_cpu_notify};

} // extern "C"

/* The buffer-head cache; start_kernel calls it before the file-system caches. */
extern "C" void __init buffer_init(void)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
				      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
	/* A tenth of the memory usable for buffers may go to their heads. */
	unsigned long nrpages = nr_free_buffer_pages() * 10 / 100;
	max_buffer_heads = nrpages * (PAGE_SIZE / sizeof(struct buffer_head));
	register_cpu_notifier(&buffer_cpu_nb);
}
