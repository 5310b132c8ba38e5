/*
 * STAND-IN for the block-device services the super-block code calls until
 * the block layer lands: no block device can be opened by path, so
 * mount_bdev answers -ENOTBLK, and the sync and flush calls have nothing to
 * write. The block-layer issue replaces this header and
 * fs/block_dev_standin.cpp with the real services.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>
#include <varno/genhd.h>

#define FMODE_EXCL	((fmode_t)0x80)

#ifdef __cplusplus
extern "C" {
#endif
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
bool bdev_read_only(struct block_device *bdev);
int sb_set_blocksize(struct super_block *sb, int size);
int sync_blockdev(struct block_device *bdev);
void invalidate_bdev(struct block_device *bdev);
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);
int sync_mapping_buffers(struct address_space *mapping);
/* (E) Dirtying a page of a mapping that keeps buffer heads. */
int __set_page_dirty_buffers(struct page *page);
#ifdef __cplusplus
}
#endif

static inline unsigned int block_size(struct block_device *bdev)
{
	return bdev->bd_block_size;
}
