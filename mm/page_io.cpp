/*
 * Swap I/O: one page between memory and its slot. A file system that
 * serves its swap file itself gets direct I/O on the file; everything else
 * is a single-page bio to the device page the extent map names.
 */
#include "swap_internal.h"
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/genhd.h>
#include <varno/frontswap.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/uio.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>

namespace {

struct bio *get_swap_bio(gfp_t gfp_flags, struct page *page, bio_end_io_t end_io)
{
	struct bio *bio = bio_alloc(gfp_flags, 1);
	if (bio) {
		bio->bi_iter.bi_sector = map_swap_page(page, &bio->bi_bdev);
		bio->bi_iter.bi_sector <<= PAGE_SHIFT - 9;
		bio->bi_end_io = end_io;
		int added = bio_add_page(bio, page, PAGE_SIZE, 0);
		BUG_ON(added != (int)PAGE_SIZE);
	}
	return bio;
}

void swap_slot_free_notify(struct page *page)
{
	if (unlikely(!PageSwapCache(page)))
		return;
	struct swap_info_struct *sis = page_swap_info(page);
	if (!(sis->flags & SWP_BLKDEV))
		return;
	struct gendisk *disk = sis->bdev->bd_disk;
	if (disk->fops->swap_slot_free_notify) {
		swp_entry_t entry = {page_private(page)};
		/* The device drops its copy: a later swap-out must write the page again. */
		SetPageDirty(page);
		disk->fops->swap_slot_free_notify(sis->bdev, swp_offset(entry));
	}
}

unsigned int bio_dev_major(const struct bio *bio) { return MAJOR(bio->bi_bdev->bd_dev); }
unsigned int bio_dev_minor(const struct bio *bio) { return MINOR(bio->bi_bdev->bd_dev); }

} // namespace

extern "C" {

void end_swap_bio_write(struct bio *bio)
{
	struct page *page = bio->bi_io_vec[0].bv_page;

	if (bio->bi_error) {
		SetPageError(page);
		/* Its only copy is in memory: reclaim must not drop it. */
		set_page_dirty(page);
		pr_alert("Write-error on swap-device (%u:%u:%llu)\n", bio_dev_major(bio), bio_dev_minor(bio),
			 (unsigned long long)bio->bi_iter.bi_sector);
		ClearPageReclaim(page);
	}
	end_page_writeback(page);
	bio_put(bio);
}

void end_swap_bio_read(struct bio *bio)
{
	struct page *page = bio->bi_io_vec[0].bv_page;

	if (bio->bi_error) {
		SetPageError(page);
		ClearPageUptodate(page);
		pr_alert("Read-error on swap-device (%u:%u:%llu)\n", bio_dev_major(bio), bio_dev_minor(bio),
			 (unsigned long long)bio->bi_iter.bi_sector);
	} else {
		SetPageUptodate(page);
		swap_slot_free_notify(page);
	}
	unlock_page(page);
	bio_put(bio);
}

int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, u64 *span)
{
	struct inode *inode = swap_file->f_mapping->host;
	const unsigned int blkbits = inode->i_blkbits;
	const unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
	const u64 last_block = (u64)inode->i_size >> blkbits;
	u64 probe_block = 0;
	unsigned long page_no = 0;
	u64 lowest_block = ~0ULL, highest_block = 0;
	int nr_extents = 0;

	while (probe_block + blocks_per_page <= last_block && page_no < sis->max) {
		u64 first_block = bmap(inode, probe_block);
		if (first_block == 0)
			goto bad_bmap;
		/* The page must start on a page boundary of the device. */
		if (first_block & (blocks_per_page - 1)) {
			probe_block++;
			goto reprobe;
		}
		for (unsigned int block_in_page = 1; block_in_page < blocks_per_page; block_in_page++) {
			u64 block = bmap(inode, probe_block + block_in_page);
			if (block == 0)
				goto bad_bmap;
			if (block != first_block + block_in_page) {
				probe_block++;
				goto reprobe;
			}
		}
		first_block >>= (PAGE_SHIFT - blkbits);
		if (page_no) {
			if (first_block < lowest_block)
				lowest_block = first_block;
			if (first_block > highest_block)
				highest_block = first_block;
		}
		{
			int ret = add_swap_extent(sis, page_no, 1, first_block);
			if (ret < 0)
				return ret;
			nr_extents += ret;
		}
		page_no++;
		probe_block += blocks_per_page;
reprobe:
		continue;
	}
	*span = 1 + highest_block - lowest_block;
	if (page_no == 0)
		page_no = 1; /* swapon then reports the area as empty */
	sis->max = (unsigned int)page_no;
	sis->pages = (unsigned int)page_no - 1;
	sis->highest_bit = (unsigned int)page_no - 1;
	return nr_extents;
bad_bmap:
	pr_err("swapon: swapfile has holes\n");
	return -EINVAL;
}

int swap_writepage(struct page *page, struct writeback_control *wbc)
{
	if (try_to_free_swap(page)) {
		/* Nobody needs the slot any more: the page left the swap cache dirty, nothing to write. */
		unlock_page(page);
		return 0;
	}
	if (frontswap_store(page) == 0) {
		/* Held by a back end: no block I/O, the write is over at once. */
		set_page_writeback(page);
		unlock_page(page);
		end_page_writeback(page);
		return 0;
	}
	return __swap_writepage(page, wbc, end_swap_bio_write);
}

int __swap_writepage(struct page *page, struct writeback_control *wbc, void (*end_write_func)(struct bio *))
{
	struct swap_info_struct *sis = page_swap_info(page);

	VM_BUG_ON_PAGE(!PageSwapCache(page), page);
	if (sis->flags & SWP_FILE) {
		static DEFINE_RATELIMIT_STATE(write_err_rs, 5 * HZ, 10);
		struct file *swap_file = sis->swap_file;
		struct address_space *mapping = swap_file->f_mapping;
		struct bio_vec bv = {
			.bv_page = page,
			.bv_len = PAGE_SIZE,
			.bv_offset = 0,
		};
		struct iov_iter from;
		struct kiocb kiocb;

		iov_iter_bvec(&from, ITER_BVEC | WRITE, &bv, 1, PAGE_SIZE);
		init_sync_kiocb(&kiocb, swap_file);
		kiocb.ki_pos = (loff_t)swp_offset(swp_entry_t{page_private(page)}) << PAGE_SHIFT;

		set_page_writeback(page);
		unlock_page(page);
		ssize_t ret = mapping->a_ops->direct_IO(&kiocb, &from);
		if (ret == (ssize_t)PAGE_SIZE) {
			count_vm_event(PSWPOUT);
			ret = 0;
		} else {
			/* The page stays dirty in memory without an error mark: its data is not lost. */
			set_page_dirty(page);
			ClearPageReclaim(page);
			if (__ratelimit(&write_err_rs))
				pr_err("Write error on dio swapfile (%llu)\n", (unsigned long long)swp_offset(swp_entry_t{page_private(page)}) << PAGE_SHIFT);
		}
		end_page_writeback(page);
		return (int)ret;
	}

	{
		struct block_device *bdev;
		const sector_t sector = map_swap_page(page, &bdev) << (PAGE_SHIFT - 9);
		/* A driver that writes the page at once needs no bio; it ends the writeback itself. */
		if (!bdev_write_page(bdev, sector, page, wbc)) {
			count_vm_event(PSWPOUT);
			return 0;
		}
	}

	struct bio *bio = get_swap_bio(GFP_NOIO, page, end_write_func);
	if (!bio) {
		set_page_dirty(page);
		unlock_page(page);
		return -ENOMEM;
	}
	bio_set_op_attrs(bio, REQ_OP_WRITE, wbc->sync_mode == WB_SYNC_ALL ? REQ_SYNC : 0);
	count_vm_event(PSWPOUT);
	set_page_writeback(page);
	unlock_page(page);
	submit_bio(bio);
	return 0;
}

int swap_readpage(struct page *page)
{
	VM_BUG_ON_PAGE(!PageSwapCache(page), page);
	VM_BUG_ON_PAGE(!PageLocked(page), page);
	VM_BUG_ON_PAGE(PageUptodate(page), page);

	if (frontswap_load(page) == 0) {
		SetPageUptodate(page);
		unlock_page(page);
		return 0;
	}
	struct swap_info_struct *sis = page_swap_info(page);
	if (sis->flags & SWP_FILE) {
		struct file *swap_file = sis->swap_file;
		struct address_space *mapping = swap_file->f_mapping;
		int ret = mapping->a_ops->readpage(swap_file, page);
		if (!ret)
			count_vm_event(PSWPIN);
		return ret;
	}

	{
		struct block_device *bdev;
		const sector_t sector = map_swap_page(page, &bdev) << (PAGE_SHIFT - 9);
		if (!bdev_read_page(bdev, sector, page)) {
			/* The driver unlocked the page when the data was in. */
			if (trylock_page(page)) {
				swap_slot_free_notify(page);
				unlock_page(page);
			}
			count_vm_event(PSWPIN);
			return 0;
		}
	}

	struct bio *bio = get_swap_bio(GFP_KERNEL, page, end_swap_bio_read);
	if (!bio) {
		unlock_page(page);
		return -ENOMEM;
	}
	bio_set_op_attrs(bio, REQ_OP_READ, 0);
	count_vm_event(PSWPIN);
	submit_bio(bio);
	return 0;
}

int swap_set_page_dirty(struct page *page)
{
	struct swap_info_struct *sis = page_swap_info(page);

	if (sis->flags & SWP_FILE) {
		struct address_space *mapping = sis->swap_file->f_mapping;
		return mapping->a_ops->set_page_dirty(page);
	}
	return __set_page_dirty_no_writeback(page);
}

} // extern "C"
