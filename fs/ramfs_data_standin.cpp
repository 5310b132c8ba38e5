/*
 * STAND-IN for the page cache of the root file system (see
 * fs/ramfs_data_standin.h): a file's bytes live in one kvmalloc'd buffer
 * hung on i_data.private_data, grown in whole pages; nrpages counts the
 * pages of the buffer so that stat reports blocks. Reads and writes take
 * the inode lock (shared for reads), so the buffer never moves under a
 * reader.
 */
#include "ramfs_data_standin.h"
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <asm/page.h>

struct ramfs_data {
	size_t capacity;
	char bytes[];
};

static struct ramfs_data *data_of(struct inode *inode)
{
	return (struct ramfs_data *)inode->i_data.private_data;
}

/* Makes room for size bytes; the bytes past the old capacity are zero. */
static int data_reserve(struct inode *inode, loff_t size)
{
	struct ramfs_data *old = data_of(inode), *d;
	size_t cap = old ? old->capacity : 0;

	if ((size_t)size <= cap)
		return 0;
	if (size > MAX_LFS_FILESIZE - (loff_t)PAGE_SIZE)
		return -EFBIG;
	size_t want = ((size_t)size + sizeof(*d) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	d = (struct ramfs_data *)kvmalloc(want, GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	d->capacity = want - sizeof(*d);
	if (old)
		memcpy(d->bytes, old->bytes, old->capacity);
	memset(d->bytes + cap, 0, d->capacity - cap);
	inode->i_data.private_data = d;
	inode->i_data.nrpages = want >> PAGE_SHIFT;
	kvfree(old);
	return 0;
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
	struct ramfs_data *d = data_of(inode);
	loff_t old = inode->i_size;

	if (newsize < old && d)
		memset(d->bytes + newsize, 0, (size_t)(old - newsize));
	else if (newsize > old && data_reserve(inode, newsize))
		/* No room: the tail reads as zeroes through the size check below. */
		newsize = old;
	inode->i_size = newsize;
}

void ramfs_data_evict(struct inode *inode)
{
	kvfree(data_of(inode));
	inode->i_data.private_data = nullptr;
	inode->i_data.nrpages = 0;
}

static ssize_t ramfs_data_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	ssize_t ret = 0;

	inode_lock_shared(inode);
	struct ramfs_data *d = data_of(inode);
	if (d)
		ret = simple_read_from_buffer(buf, count, ppos, d->bytes, (size_t)inode->i_size);
	else if (*ppos < 0)
		ret = -EINVAL;
	inode_unlock_shared(inode);
	return ret;
}

static ssize_t ramfs_data_write(struct file *file, const char __user *buf, size_t count,
				loff_t *ppos)
{
	struct inode *inode = file_inode(file);
	loff_t pos;
	ssize_t ret;

	if (!count)
		return 0;
	inode_lock(inode);
	pos = (file->f_flags & O_APPEND) ? inode->i_size : *ppos;
	if (pos < 0 || (loff_t)count > MAX_LFS_FILESIZE - pos) {
		ret = -EINVAL;
		goto out;
	}
	ret = data_reserve(inode, pos + (loff_t)count);
	if (ret)
		goto out;
	{
		struct ramfs_data *d = data_of(inode);
		size_t left = copy_from_user(d->bytes + pos, buf, count);

		if (left == count) {
			ret = -EFAULT;
			goto out;
		}
		ret = (ssize_t)(count - left);
	}
	pos += ret;
	if (pos > inode->i_size)
		inode->i_size = pos;
	*ppos = pos;
	inode->i_mtime = inode->i_ctime = current_time(inode);
out:
	inode_unlock(inode);
	return ret;
}

static loff_t ramfs_data_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	loff_t pos;

	switch (whence) {
	case 0:
		pos = offset;
		break;
	case 1:
		pos = file->f_pos + offset;
		break;
	case 2:
		pos = READ_ONCE(inode->i_size) + offset;
		break;
	default:
		return -EINVAL;
	}
	if (pos < 0)
		return -EINVAL;
	file->f_pos = pos;
	return pos;
}

constinit const struct file_operations ramfs_data_file_operations = {
	.llseek = ramfs_data_llseek,
	.read = ramfs_data_read,
	.write = ramfs_data_write,
	.fsync = noop_fsync,
};

int sync_inode_metadata(struct inode *inode, int wait)
{
	return write_inode_now(inode, wait);
}
