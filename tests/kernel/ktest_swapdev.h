/*
 * A swap area for suites: a RAM disk of its own (bios served at once from
 * vmalloc'd memory), a block node for it on the root file system, a swap
 * header written by the suite, and swapon and swapoff through the real
 * calls. Suites that move pages to swap switch one on for a case and off
 * again at its end, so that no other suite of a shared boot sees swap.
 * swapoff needs a memory map: an Area outside any ktest_mm::Space borrows
 * one of its own for it.
 */
#pragma once
#include <varno/bio.h>
#include <varno/blkdev.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/pagemap.h>
#include <varno/fs_name_calls.h>
#include <varno/genhd.h>
#include <varno/kdev_t.h>
#include <varno/namei.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/vmalloc.h>
#include "ktest_user_page.h"
#include "ktest_mm_space.h"

namespace ktest_swap {

/* Bios the RAM disks served, for suites that count how their I/O was gathered. */
inline unsigned long ram_bios;
/* Set: every bio fails with -EIO and moves no data. */
inline bool ram_fail_io;
/* Set: called with each write before it is served (a suite may hold it there). */
inline void (*ram_write_hook)(struct request_queue *q, struct bio *bio);

/*
 * Discards the RAM disks were sent (their memory is cleared): a suite may
 * watch each one as it arrives, and make them fail with an error of its
 * choice.
 */
inline void (*ram_discard_hook)(sector_t sector, unsigned int nr_sects);
inline int ram_discard_error;

inline blk_qc_t ram_make_request(struct request_queue *q, struct bio *bio)
{
	char *data = static_cast<char *>(q->queuedata);

	__atomic_add_fetch(&ram_bios, 1, __ATOMIC_RELAXED);
	if (bio_op(bio) == REQ_OP_DISCARD) {
		const sector_t sector = bio->bi_iter.bi_sector;
		const unsigned int nr_sects = bio->bi_iter.bi_size >> 9;
		if (ram_discard_hook)
			ram_discard_hook(sector, nr_sects);
		if (ram_discard_error)
			bio->bi_error = ram_discard_error;
		else
			memset(data + (sector << 9), 0, (size_t)nr_sects << 9);
		bio_endio(bio);
		return BLK_QC_T_NONE;
	}
	struct bio_vec bv;
	struct bvec_iter iter;
	sector_t sector = bio->bi_iter.bi_sector;

	if (READ_ONCE(ram_fail_io)) {
		bio_io_error(bio);
		return BLK_QC_T_NONE;
	}
	if (bio_op(bio) == REQ_OP_WRITE) {
		if (auto hook = READ_ONCE(ram_write_hook))
			hook(q, bio);
	}
	bio_for_each_segment(bv, bio, iter) {
		char *mem = static_cast<char *>(page_address(bv.bv_page)) + bv.bv_offset;
		if (bio_op(bio) == REQ_OP_WRITE)
			memcpy(data + (sector << 9), mem, bv.bv_len);
		else
			memcpy(mem, data + (sector << 9), bv.bv_len);
		sector += bv.bv_len >> 9;
	}
	bio_endio(bio);
	return BLK_QC_T_NONE;
}

inline constinit const struct block_device_operations ram_fops = {};

/*
 * A driver with its own page path and a slot-free notification: the page
 * moves at once, and a read unlocks it unless told to leave that to the
 * suite (a completion still to come).
 */
inline bool ram_rw_page_unlocks = true;
inline unsigned long ram_rw_pages, ram_slot_frees, ram_last_freed;

inline int ram_rw_page(struct block_device *bdev, sector_t sector, struct page *page, bool is_write)
{
	char *data = static_cast<char *>(bdev->bd_disk->queue->queuedata) + (sector << 9);
	char *mem = static_cast<char *>(page_address(page));

	__atomic_add_fetch(&ram_rw_pages, 1, __ATOMIC_RELAXED);
	if (is_write) {
		memcpy(data, mem, PAGE_SIZE);
		end_page_writeback(page);
		return 0;
	}
	memcpy(mem, data, PAGE_SIZE);
	SetPageUptodate(page);
	if (READ_ONCE(ram_rw_page_unlocks))
		unlock_page(page);
	return 0;
}

inline void ram_slot_free_notify(struct block_device *, unsigned long offset)
{
	ram_last_freed = offset;
	__atomic_add_fetch(&ram_slot_frees, 1, __ATOMIC_RELAXED);
}

inline constinit const struct block_device_operations ram_page_fops = {
	.rw_page = ram_rw_page,
	.swap_slot_free_notify = ram_slot_free_notify,
};

/* A swap header of last_page with bad slots; version and signature as given. */
inline void write_header(char *page, u32 last_page, const u32 *bad = nullptr, u32 nr_bad = 0, u32 version = 1,
			 const char *magic = "SWAPSPACE2")
{
	union swap_header *h = reinterpret_cast<union swap_header *>(page);
	memset(page, 0, PAGE_SIZE);
	h->info.version = version;
	h->info.last_page = last_page;
	h->info.nr_badpages = nr_bad;
	for (u32 i = 0; i < nr_bad; i++)
		h->info.badpages[i] = bad[i];
	memcpy(h->magic.magic, magic, 10);
}

class [[nodiscard]] Disk {
public:
	/*
	 * A disk of pages pages named ktswapN, its node at /ktswapN; solid
	 * state unless rotational; it takes discards when discard is set; its
	 * driver's operations are fops.
	 */
	Disk(unsigned int pages, bool rotational = false, int n = 0, bool discard = false,
	     const struct block_device_operations *fops = &ram_fops)
		: pages_(pages)
	{
		snprintf(name_, sizeof(name_), "ktswap%d", n);
		snprintf(path_, sizeof(path_), "/%s", name_);
		data_ = static_cast<char *>(vzalloc((unsigned long)pages * PAGE_SIZE));
		if (!data_)
			return;
		major_ = register_blkdev(0, name_);
		if (major_ <= 0)
			return;
		q_ = blk_alloc_queue(GFP_KERNEL);
		if (!q_)
			return;
		blk_queue_make_request(q_, ram_make_request);
		q_->queuedata = data_;
		if (!rotational)
			blk_queue_flag_set(QUEUE_FLAG_NONROT, q_);
		if (discard)
			blk_queue_flag_set(QUEUE_FLAG_DISCARD, q_);
		disk_ = alloc_disk(1);
		if (!disk_)
			return;
		disk_->major = major_;
		disk_->first_minor = 0;
		disk_->fops = fops;
		disk_->queue = q_;
		strscpy(disk_->disk_name, name_, DISK_NAME_LEN);
		set_capacity(disk_, (sector_t)pages * (PAGE_SIZE >> 9));
		add_disk(disk_);
		added_ = true;
		ktest_user::KernelAccess ka;
		const u32 dev = (u32)(major_ << 8);
		node_ = do_mknodat(AT_FDCWD, path_, S_IFBLK | 0600, dev) == 0;
	}
	~Disk()
	{
		/* A kernel thread's last fput of the device is deferred: it must run before the disk goes. */
		flush_delayed_fput();
		if (node_) {
			ktest_user::KernelAccess ka;
			(void)do_unlinkat(AT_FDCWD, path_);
		}
		if (added_)
			del_gendisk(disk_);
		if (disk_)
			put_disk(disk_);
		if (q_)
			blk_cleanup_queue(q_);
		if (major_ > 0)
			unregister_blkdev((unsigned int)major_, name_);
		vfree(data_);
	}
	Disk(const Disk &) = delete;
	Disk &operator=(const Disk &) = delete;

	bool ok() const { return node_; }
	/* Deletes the disk now; the record stays until the end of the scope, as a driver's teardown keeps it. */
	void remove()
	{
		if (added_)
			del_gendisk(disk_);
		added_ = false;
	}
	char *data() const { return data_; }
	dev_t dev() const { return MKDEV((unsigned int)major_, 0); }
	int major() const { return major_; }
	struct gendisk *disk() const { return disk_; }
	const char *path() const { return path_; }
	/* A valid header over the whole disk. */
	void format() const { write_header(data_, pages_ - 1); }

	/* The header as written now, not as a cached page of an earlier read. */
	void drop_cache() const
	{
		flush_delayed_fput();
		lru_add_drain_all();
		struct block_device *bdev = bdget_disk(disk_, 0);
		if (bdev) {
			invalidate_bdev(bdev);
			bdput(bdev);
		}
	}
	long swapon(int flags = 0) const
	{
		drop_cache();
		struct filename *name = getname_kernel(path_);
		if (IS_ERR(name))
			return PTR_ERR(name);
		long ret = do_swapon(name, flags);
		putname(name);
		return ret;
	}
	long swapoff() const
	{
		struct filename *name = getname_kernel(path_);
		if (IS_ERR(name))
			return PTR_ERR(name);
		long ret = do_swapoff(name);
		putname(name);
		return ret;
	}

private:
	unsigned int pages_;
	char name_[16] = {};
	char path_[24] = {};
	char *data_ = nullptr;
	int major_ = 0;
	struct request_queue *q_ = nullptr;
	struct gendisk *disk_ = nullptr;
	bool added_ = false;
	bool node_ = false;
};

/* A formatted disk switched on for the scope (off again at its end, inside the caller's Space). */
class [[nodiscard]] Area {
public:
	explicit Area(unsigned int pages = 256, int flags = 0) : disk_(pages)
	{
		if (!disk_.ok())
			return;
		disk_.format();
		on_ = disk_.swapon(flags) == 0;
	}
	~Area() { (void)off(); }
	Area(const Area &) = delete;
	Area &operator=(const Area &) = delete;
	bool ok() const { return on_; }
	const Disk &disk() const { return disk_; }
	/* Switched off before the scope ends: 0 or swapoff's error. */
	long off()
	{
		if (!on_)
			return 0;
		long ret;
		if (current->mm) {
			ret = disk_.swapoff();
		} else {
			ktest_mm::Space s;
			ret = s.ok() ? disk_.swapoff() : -ENOMEM;
		}
		if (!ret)
			on_ = false;
		return ret;
	}

private:
	Disk disk_;
	bool on_ = false;
};

} // namespace ktest_swap
