/*
 * STAND-IN for the block layer's services to super blocks (see
 * include/varno/blkdev_standin.h).
 */
#include <varno/blkdev_standin.h>
#include <varno/fs.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/pagemap.h>

struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder)
{
	return (struct block_device *)ERR_PTR(-ENOTBLK);
}

/* Never reached: no device is ever opened. */
void blkdev_put(struct block_device *bdev, fmode_t mode) {}

bool bdev_read_only(struct block_device *bdev)
{
	return false;
}

int sb_set_blocksize(struct super_block *sb, int size)
{
	unsigned int bits = 0;

	if (size < 512 || size > 4096 || (size & (size - 1)))
		return 0;
	while ((1 << bits) < size)
		bits++;
	sb->s_blocksize = (unsigned long)size;
	sb->s_blocksize_bits = (unsigned char)bits;
	return size;
}

int sync_blockdev(struct block_device *bdev)
{
	return 0;
}

void invalidate_bdev(struct block_device *bdev) {}

int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector)
{
	return 0;
}

int sync_mapping_buffers(struct address_space *mapping)
{
	return 0;
}

/*
 * STAND-IN (E) until buffer heads exist: no page has buffers to mark, so
 * dirtying the page is all there is.
 */
int __set_page_dirty_buffers(struct page *page)
{
	return __set_page_dirty_nobuffers(page);
}
