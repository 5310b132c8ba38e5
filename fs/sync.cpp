/*
 * The generic fsync of simple file systems: write the data range, then the
 * mapping's buffers and, when the inode is dirty in a way the caller cares
 * about, the inode itself. Whole-system and whole-file-system sync belong
 * to the flusher.
 */
#include <varno/fs.h>
#include <varno/errno.h>
#include <varno/blkdev_standin.h>
#include <varno/export.h>
#include "internal.h"
#include "ramfs_data_standin.h"

int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err;
	int ret;

	err = filemap_write_and_wait_range(inode->i_mapping, start, end);
	if (err)
		return err;

	inode_lock(inode);
	ret = sync_mapping_buffers(inode->i_mapping);
	if (!(inode->i_state & I_DIRTY_ALL))
		goto out;
	if (datasync && !(inode->i_state & I_DIRTY_DATASYNC))
		goto out;

	err = sync_inode_metadata(inode, 1);
	if (ret == 0)
		ret = err;
out:
	inode_unlock(inode);
	return ret;
}

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = file->f_mapping->host;
	int err;

	err = __generic_file_fsync(file, start, end, datasync);
	if (err)
		return err;
	return blkdev_issue_flush(inode->i_sb->s_bdev, GFP_KERNEL, nullptr);
}

EXPORT_SYMBOL(__generic_file_fsync);
EXPORT_SYMBOL(generic_file_fsync);
