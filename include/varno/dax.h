/*
 * Direct access: files on memory-like disks read, written and zeroed
 * straight on the device's memory, without the page cache (fs/dax.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/fiemap.h>
#include <varno/pfn_t.h>
#include <varno/mm_types.h>

struct address_space;
struct bio;
struct block_device;
struct blk_dax_ctl;
struct inode;
struct iomap;
struct iomap_ops;
struct iov_iter;
struct kiocb;
struct page;
struct vm_area_struct;
struct vm_fault;
typedef u64 sector_t;

/* Exceptional entries of a direct-access mapping. */
#define RADIX_DAX_SHIFT		5
#define RADIX_DAX_ENTRY_LOCK	(1UL << 2)
#define RADIX_DAX_PTE		(1UL << 3)
#define RADIX_DAX_PMD		(1UL << 4)
#define RADIX_DAX_SECTOR(entry)	((sector_t)((unsigned long)(entry) >> RADIX_DAX_SHIFT))
#define RADIX_DAX_ENTRY(sector, pmd) \
	((void *)(((unsigned long)(sector) << RADIX_DAX_SHIFT) | ((pmd) ? RADIX_DAX_PMD : RADIX_DAX_PTE) | 2UL))

/* What a direct read or write runs when done; a nonzero answer replaces the result. */
typedef int(dio_iodone_t)(struct kiocb *iocb, loff_t offset, ssize_t bytes, void *private_data);
/* Submits a direct-I/O bio for a file system that does so itself: (bio, inode, file offset). */
typedef void(dio_submit_t)(struct bio *bio, struct inode *inode, loff_t file_offset);
/* Direct-I/O (and dax_do_io) flags. */
#define DIO_LOCKING		0x01	/* reads hold the inode lock */
#define DIO_SKIP_HOLES		0x02	/* never allocate inside the file: holes there end a write */
#define DIO_ASYNC_EXTEND	0x04	/* an asynchronous write may extend the file asynchronously */
#define DIO_SKIP_DIO_COUNT	0x08	/* the request is not counted in the inode's direct-I/O count */

#ifdef __cplusplus
extern "C" {
#endif
ssize_t do_blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			      struct iov_iter *iter, get_block_t get_block, dio_iodone_t end_io,
			      dio_submit_t submit_io, int flags);
ssize_t __blockdev_direct_IO(struct kiocb *iocb, struct inode *inode, struct block_device *bdev,
			     struct iov_iter *iter, get_block_t get_block, dio_iodone_t end_io,
			     dio_submit_t submit_io, int flags);
void dio_end_io(struct bio *bio, int error);
ssize_t dax_do_io(struct kiocb *iocb, struct inode *inode, struct iov_iter *iter, get_block_t *get_block,
		  dio_iodone_t end_io, int flags);
long dax_map_atomic(struct block_device *bdev, struct blk_dax_ctl *dax);
void dax_unmap_atomic(struct block_device *bdev, const struct blk_dax_ctl *dax);
struct page *read_dax_sector(struct block_device *bdev, sector_t n);
int copy_user_dax(struct block_device *bdev, sector_t sector, size_t size, struct page *to, unsigned long vaddr);
int __dax_zero_page_range(struct block_device *bdev, sector_t sector, unsigned int offset, unsigned int length);
int dax_zero_page_range(struct inode *inode, loff_t from, unsigned length, get_block_t *get_block);
int dax_truncate_page(struct inode *inode, loff_t from, get_block_t *get_block);
loff_t iomap_dax_actor(struct inode *inode, loff_t pos, loff_t length, void *data, struct iomap *iomap);
ssize_t iomap_dax_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops);
void dax_wake_mapping_entry_waiter(struct address_space *mapping, pgoff_t index, bool wake_all);
void dax_unlock_mapping_entry(struct address_space *mapping, pgoff_t index);
int dax_delete_mapping_entry(struct address_space *mapping, pgoff_t index);
void *grab_mapping_entry(struct address_space *mapping, pgoff_t index);
int dax_load_hole(struct address_space *mapping, void *entry, struct vm_fault *vmf);
int dax_insert_mapping(struct address_space *mapping, struct block_device *bdev, sector_t sector, size_t size,
		       void **entryp, struct vm_area_struct *vma, struct vm_fault *vmf);
int dax_fault(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t get_block);
int iomap_dax_fault(struct vm_area_struct *vma, struct vm_fault *vmf, const struct iomap_ops *ops);
int dax_pfn_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf);
struct writeback_control;
int dax_writeback_mapping_range(struct address_space *mapping, struct block_device *bdev,
				struct writeback_control *wbc);
#ifdef __cplusplus
}
#endif
