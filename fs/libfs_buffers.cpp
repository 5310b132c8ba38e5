/*
 * Files whose contents are a kernel buffer: plain copies at a file
 * position, one-shot transaction files (a write is the request, later reads
 * return the answer) and attribute files showing one number through get
 * and set callbacks. Beside them the decoding of the generic 32-bit inode
 * file handles and a few trivial operations.
 */
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/exportfs.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/kstrtox.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/delayed_call.h>
#include <varno/export.h>
#include <asm/page.h>
#include "internal.h"

/*
 * The part of @count that lies in a buffer of @available bytes from *@ppos,
 * moved by @copy(offset, length), which answers the bytes it left uncopied.
 * The position advances by what moved; nothing moved at all is a fault.
 */
template <typename Copy>
static ssize_t buffer_transfer(loff_t *ppos, size_t count, size_t available, Copy copy)
{
	loff_t pos = *ppos;
	size_t left;

	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	left = copy((size_t)pos, count);
	if (left == count)
		return -EFAULT;
	count -= left;
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos,
				const void *from, size_t available)
{
	return buffer_transfer(ppos, count, available, [&](size_t pos, size_t n) {
		return copy_to_user(to, (const char *)from + pos, n);
	});
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos,
			       const void __user *from, size_t count)
{
	return buffer_transfer(ppos, count, available, [&](size_t pos, size_t n) {
		return copy_from_user((char *)to + pos, from, n);
	});
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos,
				const void *from, size_t available)
{
	return buffer_transfer(ppos, count, available, [&](size_t pos, size_t n) {
		memcpy(to, (const char *)from + pos, n);
		return (size_t)0;
	});
}

/* Makes the first write of a transaction file the only one. */
static DEFINE_SPINLOCK(simple_transaction_lock);

char *simple_transaction_get(struct file *file, const char __user *buf, size_t size)
{
	struct simple_transaction_argresp *ar;

	if (size > SIMPLE_TRANSACTION_LIMIT - 1)
		return (char *)ERR_PTR(-EFBIG);

	ar = (struct simple_transaction_argresp *)get_zeroed_page(GFP_KERNEL);
	if (!ar)
		return (char *)ERR_PTR(-ENOMEM);

	spin_lock(&simple_transaction_lock);
	if (file->private_data) {
		spin_unlock(&simple_transaction_lock);
		free_page((unsigned long)ar);
		return (char *)ERR_PTR(-EBUSY);
	}
	file->private_data = ar;
	spin_unlock(&simple_transaction_lock);

	if (copy_from_user(ar->data, buf, size))
		return (char *)ERR_PTR(-EFAULT);
	return ar->data;
}

void simple_transaction_set(struct file *file, size_t n)
{
	struct simple_transaction_argresp *ar =
		(struct simple_transaction_argresp *)file->private_data;

	BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
	/* The answer's bytes are visible before its length is. */
	smp_mb();
	ar->size = (ssize_t)n;
}

ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos)
{
	struct simple_transaction_argresp *ar =
		(struct simple_transaction_argresp *)file->private_data;

	if (!ar)
		return 0;
	return simple_read_from_buffer(buf, size, pos, ar->data, (size_t)ar->size);
}

int simple_transaction_release(struct inode *inode, struct file *file)
{
	free_page((unsigned long)file->private_data);
	return 0;
}

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
		     int (*set)(void *, u64), const char *fmt)
{
	struct simple_attr *attr = (struct simple_attr *)kmalloc(sizeof(*attr), GFP_KERNEL);

	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_private;
	attr->fmt = fmt;
	attr->get_buf[0] = 0;
	mutex_init(&attr->mutex);
	file->private_data = attr;
	/* Not seekable: the position only tells the first read from later ones. */
	file->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
	return 0;
}

int simple_attr_release(struct inode *inode, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	size_t size;
	ssize_t ret;

	if (!attr->get)
		return -EACCES;

	ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;

	if (*ppos) {
		/* A continued read: the text formatted by the first one. */
		size = strlen(attr->get_buf);
	} else {
		u64 val;

		ret = attr->get(attr->data, &val);
		if (ret)
			goto out;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
		/* The owner's format takes one 64-bit value. */
		size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt,
					 (unsigned long long)val);
#pragma GCC diagnostic pop
	}
	ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	struct simple_attr *attr = (struct simple_attr *)file->private_data;
	u64 val;
	size_t size;
	ssize_t ret;

	if (!attr->set)
		return -EACCES;

	ret = mutex_lock_interruptible(&attr->mutex);
	if (ret)
		return ret;

	ret = -EFAULT;
	size = min(sizeof(attr->set_buf) - 1, len);
	if (copy_from_user(attr->set_buf, buf, size))
		goto out;

	attr->set_buf[size] = '\0';
	val = (u64)simple_strtoll(attr->set_buf, nullptr, 0);
	ret = attr->set(attr->data, val);
	if (ret == 0)
		ret = (ssize_t)len; /* the whole input is taken, even past what was parsed */
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

int simple_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

int simple_nosetlease(struct file *file, long arg, struct file_lock **flp, void **priv)
{
	return -EINVAL;
}

void kfree_link(void *p)
{
	kfree(p);
}

int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks)
{
	u64 last_fs_block = num_blocks - 1;

	if (unlikely(num_blocks == 0))
		return 0;
	if ((blocksize_bits < 9) || (blocksize_bits > PAGE_SHIFT))
		return -EINVAL;
	if (last_fs_block > (~0ULL >> (blocksize_bits - 9)))
		return -EFBIG;
	return 0;
}

struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len,
				    int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
							       u32 gen))
{
	struct inode *inode = nullptr;

	if (fh_len < 2)
		return nullptr;

	switch (fh_type) {
	case FILEID_INO32_GEN:
	case FILEID_INO32_GEN_PARENT:
		inode = get_inode(sb, fid->i32.ino, fid->i32.gen);
		break;
	}
	return d_obtain_alias(inode);
}

struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len,
				    int fh_type,
				    struct inode *(*get_inode)(struct super_block *sb, u64 ino,
							       u32 gen))
{
	struct inode *inode = nullptr;

	if (fh_len <= 2)
		return nullptr;

	switch (fh_type) {
	case FILEID_INO32_GEN_PARENT:
		inode = get_inode(sb, fid->i32.parent_ino, (fh_len > 3 ? fid->i32.parent_gen : 0));
		break;
	}
	return d_obtain_alias(inode);
}

EXPORT_SYMBOL(simple_read_from_buffer);
EXPORT_SYMBOL(simple_write_to_buffer);
EXPORT_SYMBOL(memory_read_from_buffer);
EXPORT_SYMBOL(simple_transaction_get);
EXPORT_SYMBOL(simple_transaction_set);
EXPORT_SYMBOL(simple_transaction_read);
EXPORT_SYMBOL(simple_transaction_release);
EXPORT_SYMBOL(simple_attr_open);
EXPORT_SYMBOL(simple_attr_release);
EXPORT_SYMBOL(simple_attr_read);
EXPORT_SYMBOL(simple_attr_write);
EXPORT_SYMBOL(simple_open);
EXPORT_SYMBOL(generic_check_addressable);
EXPORT_SYMBOL(generic_fh_to_dentry);
EXPORT_SYMBOL(generic_fh_to_parent);
