/*
 * Buffer heads: page buffers of block-device pages, lookups and reads of
 * single blocks, buffer I/O through bios, dirtying, and the release of a
 * page's buffers when it is reclaimed, truncated or migrated.
 */
#include <varno/buffer_head.h>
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

namespace {

struct kmem_cache *bh_cachep;

void end_bio_bh_io_sync(struct bio *bio)
{
	struct buffer_head *bh = (struct buffer_head *)bio->bi_private;

	bh->b_end_io(bh, !bio->bi_error);
	bio_put(bio);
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
	__atomic_and_fetch(&bh->b_state, ~((1UL << BH_Mapped) | (1UL << BH_Req) | (1UL << BH_New) |
					   (1UL << BH_Delay) | (1UL << BH_Unwritten) | (1UL << BH_Uptodate)),
			   __ATOMIC_RELEASE);
	unlock_buffer(bh);
}

/* Detaches the page's ring unless a buffer is busy; the ring's head is handed back. */
bool drop_buffers(struct page *page, struct buffer_head **head_out)
{
	struct buffer_head *head = page_buffers(page), *bh = head;

	do {
		if (buffer_busy(bh))
			return false;
		bh = bh->b_this_page;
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

/* The buffer of block in the page holding it, with a reference; none when absent. */
struct buffer_head *find_in_page(struct page *page, sector_t block)
{
	struct buffer_head *found = nullptr;
	struct address_space *mapping = page->mapping;

	if (!mapping)
		return nullptr;
	SpinLock guard(mapping->private_lock);
	if (!page_has_buffers(page))
		return nullptr;
	struct buffer_head *head = page_buffers(page), *bh = head;
	do {
		if (bh->b_blocknr == block && buffer_mapped(bh)) {
			found = bh;
			get_bh(found);
			break;
		}
		bh = bh->b_this_page;
	} while (bh != head);
	return found;
}

/* Gives the device page holding block its buffers, each mapped to its block. */
bool grow_buffers(struct block_device *bdev, sector_t block, unsigned int size, gfp_t gfp)
{
	int sizebits = PAGE_SHIFT - blkbits_of(size);
	pgoff_t index = (pgoff_t)(block >> sizebits);
	struct inode *inode = bdev->bd_inode;
	struct page *page = find_or_create_page(inode->i_mapping, index, gfp | __GFP_NOFAIL);

	if (!page)
		return false;
	if (page_has_buffers(page) && page_buffers(page)->b_size != size) {
		/* Buffers of another size: they go first, unless in use. */
		if (!try_to_free_buffers(page)) {
			unlock_page(page);
			put_page(page);
			return false;
		}
	}
	if (!page_has_buffers(page)) {
		create_empty_buffers(page, size, 0);
		struct buffer_head *head = page_buffers(page), *bh = head;
		sector_t first = (sector_t)index << sizebits;
		do {
			bh->b_bdev = bdev;
			bh->b_blocknr = first++;
			set_buffer_mapped(bh);
			if (PageUptodate(page))
				set_buffer_uptodate(bh);
			bh = bh->b_this_page;
		} while (bh != head);
	}
	unlock_page(page);
	put_page(page);
	return true;
}

} // namespace

extern "C" {

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
	struct buffer_head *bh = (struct buffer_head *)kmem_cache_zalloc(bh_cachep, gfp_flags);

	if (bh) {
		INIT_LIST_HEAD(&bh->b_assoc_buffers);
		spin_lock_init(&bh->b_uptodate_lock);
	}
	return bh;
}
EXPORT_SYMBOL(alloc_buffer_head);

void free_buffer_head(struct buffer_head *bh)
{
	BUG_ON(!list_empty(&bh->b_assoc_buffers));
	kmem_cache_free(bh_cachep, bh);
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

struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size)
{
	int sizebits = PAGE_SHIFT - blkbits_of(size);
	struct page *page = find_get_page(bdev->bd_inode->i_mapping, (pgoff_t)(block >> sizebits));

	if (!page)
		return nullptr;
	struct buffer_head *bh = find_in_page(page, block);
	put_page(page);
	return bh;
}
EXPORT_SYMBOL(__find_get_block);

struct buffer_head *__getblk_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
	if (size & (bdev_logical_block_size(bdev) - 1) || size < 512 || size > PAGE_SIZE ||
	    (size & (size - 1))) {
		printk(KERN_ERR "getblk(): invalid block size %u requested\n", size);
		printk(KERN_ERR "logical block size: %d\n", bdev_logical_block_size(bdev));
		return nullptr;
	}
	for (;;) {
		struct buffer_head *bh = __find_get_block(bdev, block, size);

		if (bh)
			return bh;
		if ((loff_t)(block + 1) * size > READ_ONCE(bdev->bd_inode->i_size)) {
			printk(KERN_ERR "getblk(): block %llu beyond the device\n", (unsigned long long)block);
			return nullptr;
		}
		if (!grow_buffers(bdev, block, size, gfp))
			return nullptr;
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

int submit_bh(int op, int op_flags, struct buffer_head *bh)
{
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->b_end_io);
	BUG_ON(buffer_delay(bh));
	BUG_ON(buffer_unwritten(bh));

	if (test_set_buffer_req(bh) && op == REQ_OP_WRITE)
		clear_buffer_write_io_error(bh);
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	bio->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
	bio->bi_bdev = bh->b_bdev;
	bio_add_page(bio, bh->b_page, (unsigned int)bh->b_size, (unsigned int)offset_in_page(bh->b_data));
	bio->bi_end_io = end_bio_bh_io_sync;
	bio->bi_private = bh;
	if (buffer_meta(bh))
		op_flags |= REQ_META;
	if (buffer_prio(bh))
		op_flags |= 1 << __REQ_PRIO;
	bio_set_op_attrs(bio, (unsigned int)op, (unsigned int)op_flags);
	submit_bio(bio);
	return 0;
}
EXPORT_SYMBOL(submit_bh);

void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
	put_bh(bh);
}
EXPORT_SYMBOL(end_buffer_read_sync);

void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		if (!test_bit(BH_Quiet, &bh->b_state))
			if (printk_ratelimit())
				printk(KERN_WARNING "lost page write due to I/O error on %pg\n", bh->b_bdev);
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

void mark_buffer_dirty(struct buffer_head *bh)
{
	WARN_ON_ONCE(!buffer_uptodate(bh));
	if (buffer_dirty(bh) || test_set_buffer_dirty(bh))
		return;
	struct page *page = bh->b_page;
	if (!PageDirty(page))
		__set_page_dirty_nobuffers(page);
}
EXPORT_SYMBOL(mark_buffer_dirty);

int sync_dirty_buffer(struct buffer_head *bh)
{
	int ret = 0;

	WARN_ON(__atomic_load_n(&bh->b_count, __ATOMIC_RELAXED) < 1);
	lock_buffer(bh);
	if (test_clear_buffer_dirty(bh)) {
		get_bh(bh);
		bh->b_end_io = end_buffer_write_sync;
		submit_bh(REQ_OP_WRITE, REQ_SYNC, bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			ret = -EIO;
	} else {
		unlock_buffer(bh);
	}
	return ret;
}
EXPORT_SYMBOL(sync_dirty_buffer);

/* Dirtying a page dirties all its buffers: a whole-page write covers them. */
int __set_page_dirty_buffers(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (!mapping)
		return !TestSetPageDirty(page);
	{
		SpinLock guard(mapping->private_lock);
		if (page_has_buffers(page)) {
			struct buffer_head *head = page_buffers(page), *bh = head;
			do {
				set_buffer_dirty(bh);
				bh = bh->b_this_page;
			} while (bh != head);
		}
	}
	return __set_page_dirty_nobuffers(page);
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

/* Writes the buffers associated with the mapping and waits for them. */
int sync_mapping_buffers(struct address_space *mapping)
{
	struct address_space *buffer_mapping = (struct address_space *)mapping->private_data;
	int err = 0;

	if (!buffer_mapping || list_empty(&mapping->private_list))
		return 0;
	for (;;) {
		struct buffer_head *bh;
		{
			SpinLock guard(buffer_mapping->private_lock);
			if (list_empty(&mapping->private_list))
				break;
			bh = list_first_entry(&mapping->private_list, struct buffer_head, b_assoc_buffers);
			list_del_init(&bh->b_assoc_buffers);
			bh->b_assoc_map = nullptr;
			get_bh(bh);
		}
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			if (sync_dirty_buffer(bh))
				err = -EIO;
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh))
				err = -EIO;
		}
		brelse(bh);
	}
	return err;
}
EXPORT_SYMBOL(sync_mapping_buffers);

/* A page with buffers moves with them: each buffer then points into the new page. */
int buffer_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
			enum migrate_mode mode)
{
	if (!page_has_buffers(page))
		return migrate_page(mapping, newpage, page, mode);

	struct buffer_head *head = page_buffers(page), *bh = head;
	{
		SpinLock guard(mapping->private_lock);
		do {
			if (buffer_busy(bh))
				return -EAGAIN;
			bh = bh->b_this_page;
		} while (bh != head);
	}
	int rc = migrate_page_move_mapping(mapping, newpage, page, head, mode, 0);
	if (rc)
		return rc;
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
	SetPagePrivate(newpage);
	migrate_page_copy(newpage, page);
	return 0;
}

} // extern "C"

/* The buffer-head cache; start_kernel calls it before the file-system caches. */
extern "C" void __init buffer_init(void)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
				      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
}
