/*
 * Direct access: a memory-like disk translates sectors into kernel
 * addresses and frames, so reads and writes of a file on it copy straight
 * to and from the device's memory and zeroing writes there; no page-cache
 * page stands in between. The mapping's tree holds exceptional entries for
 * such pages, each with a lock bit whose waiters sleep on hashed queues.
 */
#include <varno/dax.h>
#include <varno/blkdev.h>
#include <varno/buffer_head.h>
#include <varno/fs_iomap.h>
#include <varno/fs.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mm_fault.h>
#include <varno/mm_tables.h>
#include <varno/memcontrol.h>
#include <varno/vmstat.h>
#include <varno/pagemap.h>
#include <varno/radix-tree.h>
#include <varno/rw.h>
#include <varno/uio.h>
#include <varno/sched.h>
#include <varno/wait.h>
#include <varno/init.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/printk.h>
#include <varno/writeback.h>
#include <varno/wait_bit.h>
#include <varno/atomic.h>
#include <asm/set_memory.h>
#include <asm/string_64.h>

namespace {

constexpr unsigned int DAX_WAIT_TABLE_BITS = 12;
constexpr unsigned int DAX_WAIT_TABLE_ENTRIES = 1U << DAX_WAIT_TABLE_BITS;

wait_queue_head_t wait_table[DAX_WAIT_TABLE_ENTRIES];

int __init init_dax_wait_table(void)
{
	for (unsigned int i = 0; i < DAX_WAIT_TABLE_ENTRIES; i++)
		init_waitqueue_head(wait_table + i);
	return 0;
}
fs_initcall(init_dax_wait_table);

struct exceptional_entry_key {
	struct address_space *mapping;
	pgoff_t index;
};

struct wait_exceptional_entry_queue {
	wait_queue_t wait;
	struct exceptional_entry_key key;
};

wait_queue_head_t *dax_entry_waitqueue(struct address_space *mapping, pgoff_t index)
{
	u64 val = (u64)(unsigned long)mapping ^ index;

	return wait_table + ((val * 0x61C8864680B583EBULL) >> (64 - DAX_WAIT_TABLE_BITS));
}

/* Wakes only the waiters of this entry, and takes them off the shared queue. */
int wake_exceptional_entry_func(wait_queue_t *wait, unsigned int mode, int sync, void *keyp)
{
	struct exceptional_entry_key *key = (struct exceptional_entry_key *)keyp;
	struct wait_exceptional_entry_queue *ewait = container_of(wait, struct wait_exceptional_entry_queue, wait);

	if (key->mapping != ewait->key.mapping || key->index != ewait->key.index)
		return 0;
	return autoremove_wake_function(wait, mode, sync, nullptr);
}

bool slot_locked(struct address_space *mapping, void **slot)
{
	unsigned long entry = (unsigned long)radix_tree_deref_slot(slot);
	return entry & RADIX_DAX_ENTRY_LOCK;
}

void *unlock_slot(struct address_space *mapping, void **slot)
{
	unsigned long entry = (unsigned long)radix_tree_deref_slot(slot);

	entry &= ~RADIX_DAX_ENTRY_LOCK;
	radix_tree_replace_slot(slot, (void *)entry);
	return (void *)entry;
}

/*
 * The entry at index once its lock bit is clear; entered and left with
 * the tree lock held, which is dropped while sleeping.
 */
void *get_unlocked_mapping_entry(struct address_space *mapping, pgoff_t index, void ***slotp)
{
	struct wait_exceptional_entry_queue ewait;
	wait_queue_head_t *wq = dax_entry_waitqueue(mapping, index);

	init_wait_entry(&ewait.wait, 0);
	ewait.wait.func = wake_exceptional_entry_func;
	ewait.key.mapping = mapping;
	ewait.key.index = index;
	for (;;) {
		void **slot = radix_tree_lookup_slot(&mapping->page_tree, index);
		void *ret = slot ? radix_tree_deref_slot(slot) : nullptr;

		if (!ret || !radix_tree_exceptional_entry(ret) || !slot_locked(mapping, slot)) {
			if (slotp)
				*slotp = slot;
			return ret;
		}
		prepare_to_wait_exclusive(wq, &ewait.wait, TASK_UNINTERRUPTIBLE);
		spin_unlock_irq(&mapping->tree_lock);
		schedule();
		finish_wait(wq, &ewait.wait);
		spin_lock_irq(&mapping->tree_lock);
	}
}

/* A copy to device memory; the cache lines it leaves behind are written back to the device. */
size_t dax_copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	size_t len = copy_from_iter_nocache(addr, bytes, i);

	if (len)
		clflush_cache_range(addr, (unsigned int)len);
	return len;
}

} // namespace

extern "C" {

long dax_map_atomic(struct block_device *bdev, struct blk_dax_ctl *dax)
{
	struct request_queue *q = bdev->bd_queue;
	long rc = -EIO;

	dax->addr = ERR_PTR(-EIO);
	if (blk_queue_enter(q, true) != 0)
		return rc;
	rc = bdev_direct_access(bdev, dax);
	if (rc < 0) {
		dax->addr = ERR_PTR(rc);
		blk_queue_exit(q);
		return rc;
	}
	return rc;
}

void dax_unmap_atomic(struct block_device *bdev, const struct blk_dax_ctl *dax)
{
	if (IS_ERR(dax->addr))
		return;
	blk_queue_exit(bdev->bd_queue);
}

struct page *read_dax_sector(struct block_device *bdev, sector_t n)
{
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	struct blk_dax_ctl dax = {};
	long rc;

	if (!page)
		return (struct page *)ERR_PTR(-ENOMEM);
	dax.size = PAGE_SIZE;
	dax.sector = n & ~(sector_t)((PAGE_SIZE / 512) - 1);
	rc = dax_map_atomic(bdev, &dax);
	if (rc < 0) {
		__free_pages(page, 0);
		return (struct page *)ERR_PTR(rc);
	}
	memcpy_mcsafe_unrolled(page_address(page), dax.addr, PAGE_SIZE);
	dax_unmap_atomic(bdev, &dax);
	return page;
}
EXPORT_SYMBOL_GPL(read_dax_sector);

int copy_user_dax(struct block_device *bdev, sector_t sector, size_t size, struct page *to, unsigned long vaddr)
{
	struct blk_dax_ctl dax = {};

	dax.sector = sector;
	dax.size = (long)size;
	if (dax_map_atomic(bdev, &dax) < 0)
		return (int)PTR_ERR(dax.addr);
	memcpy(page_address(to), dax.addr, PAGE_SIZE);
	dax_unmap_atomic(bdev, &dax);
	return 0;
}

/*
 * Whole logical blocks are zeroed by the driver as a write (which may also
 * clear what the memory mapping cannot, such as a bad block); part of one
 * is cleared through the mapping and flushed to memory.
 */
int __dax_zero_page_range(struct block_device *bdev, sector_t sector, unsigned int offset, unsigned int length)
{
	struct blk_dax_ctl dax = {};
	const unsigned int lbs = bdev_logical_block_size(bdev);

	if (!(offset & (lbs - 1)) && !(length & (lbs - 1)))
		return blkdev_issue_zeroout(bdev, sector + (offset >> 9), length >> 9, GFP_NOFS, true);
	dax.sector = sector;
	dax.size = PAGE_SIZE;
	if (dax_map_atomic(bdev, &dax) < 0)
		return (int)PTR_ERR(dax.addr);
	memset((char *)dax.addr + offset, 0, length);
	clflush_cache_range((char *)dax.addr + offset, length);
	dax_unmap_atomic(bdev, &dax);
	return 0;
}
EXPORT_SYMBOL_GPL(__dax_zero_page_range);

int dax_zero_page_range(struct inode *inode, loff_t from, unsigned length, get_block_t *get_block)
{
	struct buffer_head bh = {};
	pgoff_t index = (pgoff_t)(from >> PAGE_SHIFT);
	unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
	int err;

	if (!length)
		return 0;
	BUG_ON(offset + length > PAGE_SIZE);
	bh.b_bdev = inode->i_sb->s_bdev;
	bh.b_size = PAGE_SIZE;
	err = get_block(inode, index, &bh, 0);
	if (err < 0 || !buffer_mapped(&bh) || buffer_unwritten(&bh))
		return err;
	return __dax_zero_page_range(bh.b_bdev, (sector_t)(bh.b_blocknr << (inode->i_blkbits - 9)), offset,
				     length);
}
EXPORT_SYMBOL_GPL(dax_zero_page_range);

int dax_truncate_page(struct inode *inode, loff_t from, get_block_t *get_block)
{
	unsigned length = (unsigned)(from & (PAGE_SIZE - 1));

	return dax_zero_page_range(inode, from, length ? (unsigned)PAGE_SIZE - length : 0, get_block);
}
EXPORT_SYMBOL_GPL(dax_truncate_page);

loff_t iomap_dax_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap)
{
	struct iov_iter *iter = (struct iov_iter *)data;
	loff_t end = pos + length, done = 0;
	ssize_t ret = 0;
	bool write = iov_iter_rw(iter) == WRITE;

	if (!write) {
		loff_t size = READ_ONCE(inode->i_size);
		if (end > size)
			end = size;
		if (pos >= end)
			return 0;
		if (iomap->type == IOMAP_HOLE || iomap->type == IOMAP_UNWRITTEN)
			return (loff_t)iov_iter_zero((size_t)(length < end - pos ? length : end - pos), iter);
	}
	if (WARN_ON_ONCE(iomap->type != IOMAP_MAPPED))
		return -EIO;
	/* Hole pages a read fault put in the cache would hide what is written now. */
	if ((iomap->flags & IOMAP_F_NEW) && inode->i_mapping->nrpages)
		invalidate_inode_pages2_range(inode->i_mapping, (pgoff_t)(pos >> PAGE_SHIFT),
					      (pgoff_t)((end - 1) >> PAGE_SHIFT));
	while (pos < end) {
		unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
		struct blk_dax_ctl dax = {};
		ssize_t map_len;

		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		dax.sector = iomap->blkno + (sector_t)((((pos & ~(loff_t)(PAGE_SIZE - 1)) - iomap->offset)) >> 9);
		dax.size = (long)((length + offset + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1));
		map_len = dax_map_atomic(iomap->bdev, &dax);
		if (map_len < 0) {
			ret = map_len;
			break;
		}
		dax.addr = (char *)dax.addr + offset;
		map_len -= offset;
		if (map_len > end - pos)
			map_len = end - pos;
		if (write)
			map_len = (ssize_t)dax_copy_from_iter(dax.addr, (size_t)map_len, iter);
		else
			map_len = (ssize_t)copy_to_iter(dax.addr, (size_t)map_len, iter);
		dax_unmap_atomic(iomap->bdev, &dax);
		if (map_len <= 0) {
			ret = map_len ? map_len : -EFAULT;
			break;
		}
		pos += map_len;
		length -= map_len;
		done += map_len;
	}
	return done ? done : ret;
}
EXPORT_SYMBOL_GPL(iomap_dax_actor);

ssize_t iomap_dax_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	loff_t pos = iocb->ki_pos, ret = 0, done = 0;
	unsigned flags = iov_iter_rw(iter) == WRITE ? IOMAP_WRITE : 0;

	while (iov_iter_count(iter)) {
		ret = iomap_apply(inode, pos, (loff_t)iov_iter_count(iter), flags, ops, iter, iomap_dax_actor);
		if (ret <= 0)
			break;
		pos += ret;
		done += ret;
	}
	iocb->ki_pos += done;
	return done ? done : ret;
}
EXPORT_SYMBOL_GPL(iomap_dax_rw);

/*
 * Walks [pos, end) of a direct read or write block run by block run: holes
 * read as zeroes, everything else is copied on the device's memory.
 */
static ssize_t dax_io(struct inode *inode, struct iov_iter *iter, loff_t start, loff_t end,
		      get_block_t *get_block, struct buffer_head *bh)
{
	loff_t pos = start, max = start, bh_max = start;
	bool hole = false;
	struct block_device *bdev = nullptr;
	int rw = iov_iter_rw(iter), rc = 0;
	long map_len = 0;
	struct blk_dax_ctl dax = {};
	dax.addr = ERR_PTR(-EIO);
	const unsigned blkbits = inode->i_blkbits;

	if (rw == READ) {
		loff_t size = READ_ONCE(inode->i_size);
		if (end > size)
			end = size;
	}
	while (pos < end) {
		size_t len;

		if (pos == max) {
			loff_t page = pos & ~(loff_t)(PAGE_SIZE - 1);
			size_t size = (size_t)(pos - page);

			if (pos == bh_max) {
				bh->b_size = (size_t)(((end - page) + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1));
				bh->b_state = 0;
				rc = get_block(inode, (u64)(page >> blkbits), bh, rw == WRITE);
				if (rc)
					break;
				bh_max = pos - (loff_t)size + (loff_t)bh->b_size;
				bdev = bh->b_bdev;
				/*
				 * Unwritten blocks would be read as zeroes after this
				 * write; fresh blocks inside the file would show their
				 * old contents to a fault racing the copy. Past the end
				 * of the file no fault can see them.
				 */
				WARN_ON_ONCE(rw == WRITE && buffer_unwritten(bh));
				WARN_ON_ONCE(buffer_new(bh) && page < READ_ONCE(inode->i_size));
			} else {
				/* The rest of the run the mapper answered with. */
				unsigned done = (unsigned)(bh->b_size - (size_t)(bh_max - (pos - (loff_t)size)));
				bh->b_blocknr += done >> blkbits;
				bh->b_size -= done;
			}
			hole = rw == READ && (!buffer_mapped(bh) || buffer_unwritten(bh));
			if (hole) {
				max = bh_max < end ? bh_max : end;
			} else {
				dax_unmap_atomic(bdev, &dax);
				dax.sector = (sector_t)(bh->b_blocknr << (blkbits - 9));
				dax.size = (long)bh->b_size;
				map_len = dax_map_atomic(bdev, &dax);
				if (map_len < 0) {
					rc = (int)map_len;
					break;
				}
				dax.addr = (char *)dax.addr + size;
				map_len -= (long)size;
				max = pos + map_len < end ? pos + map_len : end;
			}
		}
		if (rw == WRITE)
			len = dax_copy_from_iter(dax.addr, (size_t)(max - pos), iter);
		else if (!hole)
			len = copy_to_iter(dax.addr, (size_t)(max - pos), iter);
		else
			len = iov_iter_zero((size_t)(max - pos), iter);
		if (!len) {
			rc = -EFAULT;
			break;
		}
		pos += (loff_t)len;
		if (!IS_ERR(dax.addr))
			dax.addr = (char *)dax.addr + len;
	}
	dax_unmap_atomic(bdev, &dax);
	return (pos == start) ? rc : pos - start;
}

ssize_t dax_do_io(struct kiocb *iocb, struct inode *inode, struct iov_iter *iter, get_block_t *get_block,
		  dio_iodone_t end_io, int flags)
{
	struct buffer_head bh = {};
	ssize_t retval = -EINVAL;
	loff_t pos = iocb->ki_pos;
	loff_t end = pos + (loff_t)iov_iter_count(iter);

	if ((flags & DIO_LOCKING) && iov_iter_rw(iter) == READ)
		inode_lock(inode);
	if (!(flags & DIO_SKIP_DIO_COUNT))
		atomic_inc(&inode->i_dio_count);
	retval = dax_io(inode, iter, pos, end, get_block, &bh);
	if ((flags & DIO_LOCKING) && iov_iter_rw(iter) == READ)
		inode_unlock(inode);
	if (end_io) {
		int err = end_io(iocb, pos, retval, bh.b_private);
		if (err)
			retval = err;
	}
	if (!(flags & DIO_SKIP_DIO_COUNT) && atomic_dec_and_test(&inode->i_dio_count))
		wake_up_bit(&inode->i_state, __I_DIO_WAKEUP);
	return retval;
}
EXPORT_SYMBOL_GPL(dax_do_io);

void dax_wake_mapping_entry_waiter(struct address_space *mapping, pgoff_t index, bool wake_all)
{
	struct exceptional_entry_key key = {mapping, index};
	wait_queue_head_t *wq = dax_entry_waitqueue(mapping, index);

	/* A key may share its queue with others: only its own waiters are woken. */
	if (waitqueue_active(wq))
		__wake_up(wq, TASK_NORMAL, wake_all ? 0 : 1, &key);
}
EXPORT_SYMBOL_GPL(dax_wake_mapping_entry_waiter);

void dax_unlock_mapping_entry(struct address_space *mapping, pgoff_t index)
{
	spin_lock_irq(&mapping->tree_lock);
	void **slot = radix_tree_lookup_slot(&mapping->page_tree, index);
	void *entry = slot ? radix_tree_deref_slot(slot) : nullptr;
	if (WARN_ON_ONCE(!entry || !radix_tree_exceptional_entry(entry) || !slot_locked(mapping, slot))) {
		spin_unlock_irq(&mapping->tree_lock);
		return;
	}
	unlock_slot(mapping, slot);
	spin_unlock_irq(&mapping->tree_lock);
	dax_wake_mapping_entry_waiter(mapping, index, false);
}
EXPORT_SYMBOL_GPL(dax_unlock_mapping_entry);

int dax_delete_mapping_entry(struct address_space *mapping, pgoff_t index)
{
	spin_lock_irq(&mapping->tree_lock);
	void *entry = get_unlocked_mapping_entry(mapping, index, nullptr);
	/* Truncation of a page with no entry: it was never faulted in, or the caller lost a race. */
	if (WARN_ON_ONCE(!entry || !radix_tree_exceptional_entry(entry))) {
		spin_unlock_irq(&mapping->tree_lock);
		return 0;
	}
	radix_tree_delete(&mapping->page_tree, index);
	mapping->nrexceptional--;
	spin_unlock_irq(&mapping->tree_lock);
	dax_wake_mapping_entry_waiter(mapping, index, true);
	return 1;
}
EXPORT_SYMBOL_GPL(dax_delete_mapping_entry);

/* An entry grabbed for a fault: a locked page, or the DAX entry with its lock bit now set. */
void *grab_mapping_entry(struct address_space *mapping, pgoff_t index)
{
	void *entry, **slot;

restart:
	spin_lock_irq(&mapping->tree_lock);
	entry = get_unlocked_mapping_entry(mapping, index, &slot);
	if (!entry) {
		spin_unlock_irq(&mapping->tree_lock);
		int err = radix_tree_preload(mapping_gfp_mask(mapping) & ~__GFP_HIGHMEM);
		if (err)
			return ERR_PTR(err);
		entry = (void *)(RADIX_TREE_EXCEPTIONAL_ENTRY | RADIX_DAX_ENTRY_LOCK);
		spin_lock_irq(&mapping->tree_lock);
		err = radix_tree_insert(&mapping->page_tree, index, entry);
		radix_tree_preload_end();
		if (err) {
			spin_unlock_irq(&mapping->tree_lock);
			/* Someone filled the slot meanwhile: look at what is there now. */
			if (err == -EEXIST)
				goto restart;
			return ERR_PTR(err);
		}
		mapping->nrexceptional++;
		spin_unlock_irq(&mapping->tree_lock);
		return entry;
	}
	if (!radix_tree_exceptional_entry(entry)) {
		struct page *page = (struct page *)entry;

		get_page(page);
		spin_unlock_irq(&mapping->tree_lock);
		lock_page(page);
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			put_page(page);
			goto restart;
		}
		return page;
	}
	entry = (void *)((unsigned long)entry | RADIX_DAX_ENTRY_LOCK);
	radix_tree_replace_slot(slot, entry);
	spin_unlock_irq(&mapping->tree_lock);
	return entry;
}
EXPORT_SYMBOL_GPL(grab_mapping_entry);

} // extern "C"

namespace {

void put_locked_mapping_entry(struct address_space *mapping, pgoff_t index, void *entry)
{
	if (!radix_tree_exceptional_entry(entry)) {
		struct page *page = (struct page *)entry;

		unlock_page(page);
		put_page(page);
	} else {
		dax_unlock_mapping_entry(mapping, index);
	}
}

/* A copy-on-write fault's copy is made: the fault ends with the entry still locked, a page or a DAX entry. */
int dax_cow_locked(struct vm_fault *vmf, void *entry)
{
	if (!radix_tree_exceptional_entry(entry)) {
		vmf->page = (struct page *)entry;
		return VM_FAULT_LOCKED;
	}
	vmf->entry = entry;
	return VM_FAULT_DAX_LOCKED;
}

/* What a fault's error turns into. */
int dax_fault_return(int error)
{
	if (error == -ENOMEM)
		return VM_FAULT_OOM;
	if (error < 0 && error != -EBUSY)
		return VM_FAULT_SIGBUS;
	return VM_FAULT_NOPAGE;
}

void dax_count_major_fault(struct vm_area_struct *vma)
{
	count_vm_event(PGMAJFAULT);
	mem_cgroup_count_vm_event(vma->vm_mm, PGMAJFAULT);
}

} // namespace

extern "C" {

int dax_load_hole(struct address_space *mapping, void *entry, struct vm_fault *vmf)
{
	struct page *page;

	/* A hole page already stands here. */
	if (!radix_tree_exceptional_entry(entry)) {
		vmf->page = (struct page *)entry;
		return VM_FAULT_LOCKED;
	}
	/* It takes the place of the empty locked entry in the tree. */
	page = find_or_create_page(mapping, vmf->pgoff, vmf->gfp_mask | __GFP_ZERO);
	if (!page) {
		put_locked_mapping_entry(mapping, vmf->pgoff, entry);
		return VM_FAULT_OOM;
	}
	vmf->page = page;
	return VM_FAULT_LOCKED;
}
EXPORT_SYMBOL_GPL(dax_load_hole);

int dax_insert_mapping(struct address_space *mapping, struct block_device *bdev, sector_t sector, size_t size,
		       void **entryp, struct vm_area_struct *vma, struct vm_fault *vmf)
{
	unsigned long vaddr = (unsigned long)vmf->virtual_address;
	struct blk_dax_ctl dax = {};
	void *entry = *entryp;
	pgoff_t index = vmf->pgoff;
	int error = 0;

	dax.sector = sector;
	dax.size = (long)size;
	if (dax_map_atomic(bdev, &dax) < 0)
		return (int)PTR_ERR(dax.addr);
	dax_unmap_atomic(bdev, &dax);

	bool write = vmf->flags & FAULT_FLAG_WRITE;
	if (write)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);

	void *new_entry = RADIX_DAX_ENTRY(sector, false);
	new_entry = (void *)((unsigned long)new_entry | RADIX_DAX_ENTRY_LOCK);
	if (!radix_tree_exceptional_entry(entry)) {
		struct page *hole = (struct page *)entry;

		/* The zero page goes from every process before the device's frame comes in. */
		unmap_mapping_range(mapping, (loff_t)index << PAGE_SHIFT, PAGE_SIZE, 0);
		error = radix_tree_preload(vmf->gfp_mask & ~__GFP_HIGHMEM);
		if (error)
			return error;
		spin_lock_irq(&mapping->tree_lock);
		__delete_from_page_cache(hole, nullptr);
		put_page(hole);
		error = radix_tree_insert(&mapping->page_tree, index, new_entry);
		if (!error)
			mapping->nrexceptional++;
		spin_unlock_irq(&mapping->tree_lock);
		radix_tree_preload_end();
		if (mapping->a_ops->freepage)
			mapping->a_ops->freepage(hole);
		unlock_page(hole);
		put_page(hole);
		if (error)
			return error;
	} else {
		spin_lock_irq(&mapping->tree_lock);
		void **slot = radix_tree_lookup_slot(&mapping->page_tree, index);
		void *cur = slot ? radix_tree_deref_slot(slot) : nullptr;
		WARN_ON_ONCE(cur != entry);
		if (slot)
			radix_tree_replace_slot(slot, new_entry);
		spin_unlock_irq(&mapping->tree_lock);
	}
	if (write) {
		spin_lock_irq(&mapping->tree_lock);
		radix_tree_tag_set(&mapping->page_tree, index, TAG_DIRTY);
		spin_unlock_irq(&mapping->tree_lock);
	}
	*entryp = new_entry;
	return vm_insert_mixed(vma, vaddr, dax.pfn);
}
EXPORT_SYMBOL_GPL(dax_insert_mapping);

int dax_fault(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	pgoff_t size = (pgoff_t)((READ_ONCE(inode->i_size) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	int error, major = 0;

	if (vmf->pgoff >= size)
		return VM_FAULT_SIGBUS;

	struct buffer_head bh;
	memset(&bh, 0, sizeof(bh));
	u64 block = (u64)vmf->pgoff << (PAGE_SHIFT - inode->i_blkbits);
	bh.b_bdev = inode->i_sb->s_bdev;
	bh.b_size = PAGE_SIZE;

	void *entry = grab_mapping_entry(mapping, vmf->pgoff);
	if (IS_ERR(entry)) {
		error = (int)PTR_ERR(entry);
		goto out;
	}

	error = get_block(inode, block, &bh, 0);
	if (!error && bh.b_size < PAGE_SIZE)
		error = -EIO;
	if (error)
		goto unlock_entry;

	if (vmf->cow_page) {
		struct page *new_page = vmf->cow_page;

		if (buffer_mapped(&bh) && !buffer_unwritten(&bh))
			error = copy_user_dax(bh.b_bdev, (sector_t)(bh.b_blocknr << (inode->i_blkbits - 9)), bh.b_size,
					      new_page, (unsigned long)vmf->virtual_address);
		else
			memset(page_address(new_page), 0, PAGE_SIZE);
		if (error)
			goto unlock_entry;
		return dax_cow_locked(vmf, entry);
	}

	if (!buffer_mapped(&bh)) {
		if (vmf->flags & FAULT_FLAG_WRITE) {
			error = get_block(inode, block, &bh, 1);
			dax_count_major_fault(vma);
			major = VM_FAULT_MAJOR;
			if (!error && bh.b_size < PAGE_SIZE)
				error = -EIO;
			if (error)
				goto unlock_entry;
		} else {
			return dax_load_hole(mapping, entry, vmf);
		}
	}

	/* A mapper answering a fault with fresh or unwritten blocks would show stale data. */
	WARN_ON_ONCE(buffer_unwritten(&bh) || buffer_new(&bh));
	error = dax_insert_mapping(mapping, bh.b_bdev, (sector_t)(bh.b_blocknr << (inode->i_blkbits - 9)), bh.b_size,
				   &entry, vma, vmf);
unlock_entry:
	put_locked_mapping_entry(mapping, vmf->pgoff, entry);
out:
	return dax_fault_return(error) | major;
}
EXPORT_SYMBOL_GPL(dax_fault);

int iomap_dax_fault(struct vm_area_struct *vma, struct vm_fault *vmf, const struct iomap_ops *ops)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	struct inode *inode = mapping->host;
	unsigned long vaddr = (unsigned long)vmf->virtual_address;
	loff_t pos = (loff_t)vmf->pgoff << PAGE_SHIFT;
	unsigned flags = 0;
	int error, major = 0;
	struct iomap iomap = {};

	if (pos >= READ_ONCE(inode->i_size))
		return VM_FAULT_SIGBUS;
	if ((vmf->flags & FAULT_FLAG_WRITE) && !vmf->cow_page)
		flags |= IOMAP_WRITE;

	void *entry = grab_mapping_entry(mapping, vmf->pgoff);
	if (IS_ERR(entry)) {
		error = (int)PTR_ERR(entry);
		goto out;
	}

	/* The extent is only looked at: nothing is reserved that an end call would commit. */
	error = ops->iomap_begin(inode, pos, PAGE_SIZE, flags, &iomap);
	if (error)
		goto unlock_entry;
	if (WARN_ON_ONCE(iomap.offset + (loff_t)iomap.length < pos + (loff_t)PAGE_SIZE)) {
		error = -EIO;
		goto unlock_entry;
	}

	{
		sector_t sector = iomap.blkno + (sector_t)((pos - iomap.offset) >> 9);

		if (vmf->cow_page) {
			switch (iomap.type) {
			case IOMAP_HOLE:
			case IOMAP_UNWRITTEN:
				memset(page_address(vmf->cow_page), 0, PAGE_SIZE);
				break;
			case IOMAP_MAPPED:
				error = copy_user_dax(iomap.bdev, sector, PAGE_SIZE, vmf->cow_page, vaddr);
				break;
			default:
				WARN_ON_ONCE(1);
				error = -EIO;
				break;
			}
			if (error)
				goto unlock_entry;
			return dax_cow_locked(vmf, entry);
		}

		switch (iomap.type) {
		case IOMAP_MAPPED:
			if (iomap.flags & IOMAP_F_NEW) {
				dax_count_major_fault(vma);
				major = VM_FAULT_MAJOR;
			}
			error = dax_insert_mapping(mapping, iomap.bdev, sector, PAGE_SIZE, &entry, vma, vmf);
			break;
		case IOMAP_UNWRITTEN:
		case IOMAP_HOLE:
			if (!(vmf->flags & FAULT_FLAG_WRITE))
				return dax_load_hole(mapping, entry, vmf);
			[[fallthrough]];
		default:
			WARN_ON_ONCE(1);
			error = -EIO;
			break;
		}
	}
unlock_entry:
	put_locked_mapping_entry(mapping, vmf->pgoff, entry);
out:
	return dax_fault_return(error) | major;
}
EXPORT_SYMBOL_GPL(iomap_dax_fault);

int dax_pfn_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct address_space *mapping = vma->vm_file->f_mapping;

	spin_lock_irq(&mapping->tree_lock);
	void *entry = get_unlocked_mapping_entry(mapping, vmf->pgoff, nullptr);
	if (entry && radix_tree_exceptional_entry(entry)) {
		radix_tree_tag_set(&mapping->page_tree, vmf->pgoff, TAG_DIRTY);
		spin_unlock_irq(&mapping->tree_lock);
		dax_wake_mapping_entry_waiter(mapping, vmf->pgoff, false);
	} else {
		spin_unlock_irq(&mapping->tree_lock);
	}
	return VM_FAULT_NOPAGE;
}
EXPORT_SYMBOL_GPL(dax_pfn_mkwrite);

/* Writes one dirty entry's cache lines back to the device, unless another pass already has. */
static int dax_writeback_one(struct block_device *bdev, struct address_space *mapping, pgoff_t index, void *entry)
{
	struct blk_dax_ctl dax = {};
	int ret = 0;

	spin_lock_irq(&mapping->tree_lock);
	void **slot = radix_tree_lookup_slot(&mapping->page_tree, index);
	if (!slot || radix_tree_deref_slot(slot) != entry ||
	    !radix_tree_tag_get(&mapping->page_tree, index, TAG_TOWRITE)) {
		spin_unlock_irq(&mapping->tree_lock);
		return 0;
	}
	unsigned long type = (unsigned long)entry & (RADIX_DAX_PTE | RADIX_DAX_PMD);
	if (WARN_ON_ONCE(type != RADIX_DAX_PTE && type != RADIX_DAX_PMD)) {
		spin_unlock_irq(&mapping->tree_lock);
		return -EIO;
	}
	dax.sector = RADIX_DAX_SECTOR(entry);
	dax.size = type == RADIX_DAX_PMD ? (long)(PAGE_SIZE << 9) : (long)PAGE_SIZE;
	spin_unlock_irq(&mapping->tree_lock);

	long got = dax_map_atomic(bdev, &dax);
	if (got < 0)
		return (int)got;
	if (WARN_ON_ONCE(got < dax.size)) {
		ret = -EIO;
	} else {
		clflush_cache_range(dax.addr, (unsigned int)dax.size);
		spin_lock_irq(&mapping->tree_lock);
		radix_tree_tag_clear(&mapping->page_tree, index, TAG_TOWRITE);
		spin_unlock_irq(&mapping->tree_lock);
	}
	dax_unmap_atomic(bdev, &dax);
	return ret;
}

int dax_writeback_mapping_range(struct address_space *mapping, struct block_device *bdev,
				struct writeback_control *wbc)
{
	struct inode *inode = mapping->host;
	pgoff_t indices[14];
	struct page *entries[14];

	if (WARN_ON_ONCE(inode->i_blkbits != PAGE_SHIFT))
		return -EIO;
	if (!mapping->nrexceptional || wbc->sync_mode != WB_SYNC_ALL)
		return 0;
	pgoff_t start_index = (pgoff_t)(wbc->range_start >> PAGE_SHIFT);
	pgoff_t end_index = (pgoff_t)(wbc->range_end >> PAGE_SHIFT);
	/* A huge entry covering the start is written from its first page. */
	pgoff_t pmd_index = start_index & ~(pgoff_t)511;
	/* No tree lock: the walk's nodes must outlive a concurrent deletion. */
	rcu_read_lock();
	void *huge = radix_tree_lookup(&mapping->page_tree, pmd_index);
	rcu_read_unlock();
	if (huge && radix_tree_exceptional_entry(huge) && ((unsigned long)huge & RADIX_DAX_PMD))
		start_index = pmd_index;
	tag_pages_for_writeback(mapping, start_index, end_index);
	for (;;) {
		unsigned n = find_get_entries_tag(mapping, start_index, TAG_TOWRITE, 14, entries, indices);
		if (!n)
			break;
		for (unsigned i = 0; i < n; i++) {
			if (indices[i] > end_index)
				return 0;
			int ret = dax_writeback_one(bdev, mapping, indices[i], entries[i]);
			if (ret < 0)
				return ret;
		}
		start_index = indices[n - 1] + 1;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(dax_writeback_mapping_range);

} // extern "C"
