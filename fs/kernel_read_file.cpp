/*
 * Whole-file reads into kernel memory. Writes to the file are refused for as
 * long as the read runs, so what the security hooks inspect afterwards is
 * exactly what was read.
 */
#include <varno/kernel_read_file.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/security.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>

// Returns 0 with *buf and *size set, or a negative errno. On success the caller frees *buf with
// vfree, except with READING_FIRMWARE_PREALLOC_BUFFER, where the caller supplies the memory and
// keeps it. A max_size of 0 means no limit.
int kernel_read_file(struct file *file, void **buf, loff_t *size, loff_t max_size,
		     enum kernel_read_file_id id)
{
	loff_t i_size, pos;
	ssize_t bytes = 0;
	int ret;

	if (!S_ISREG(file_inode(file)->i_mode) || max_size < 0)
		return -EINVAL;

	ret = security_kernel_read_file(file, id);
	if (ret)
		return ret;

	ret = deny_write_access(file);
	if (ret)
		return ret;

	// Sampled only after writers are shut out, so the limit check, the allocation and the loop all
	// work with one settled size.
	i_size = __atomic_load_n(&file_inode(file)->i_size, __ATOMIC_RELAXED);
	if (max_size > 0 && i_size > max_size) {
		ret = -EFBIG;
		goto out;
	}
	if (i_size <= 0) {
		ret = -EINVAL;
		goto out;
	}

	if (id != READING_FIRMWARE_PREALLOC_BUFFER)
		*buf = vmalloc(i_size);
	if (!*buf) {
		ret = -ENOMEM;
		goto out;
	}

	pos = 0;
	{
		// vfs_read expects a user pointer, so the address limit is widened for the kernel buffer;
		// every way out of the loop passes the restore.
		mm_segment_t old_fs = get_fs();
		set_fs(KERNEL_DS);
		while (pos < i_size) {
			// Short reads are normal: if 4096 of 10000 bytes arrive, pos becomes 4096 and the next
			// call asks for 5904.
			bytes = vfs_read(file, (char __user *)*buf + pos, i_size - pos, &pos);
			if (bytes < 0) {
				ret = bytes;
				break;
			}
			if (bytes == 0)
				break;
		}
		set_fs(old_fs);
	}
	if (ret)
		goto out_free;
	// The file ended before i_size bytes came, so the tail of the buffer was never filled.
	if (pos != i_size) {
		ret = -EIO;
		goto out_free;
	}

	ret = security_kernel_post_read_file(file, (char *)*buf, i_size, id);
	if (!ret)
		*size = pos;

out_free:
	// A preallocated buffer stays with the caller even on failure.
	if (ret < 0 && id != READING_FIRMWARE_PREALLOC_BUFFER) {
		vfree(*buf);
		*buf = nullptr;
	}
out:
	allow_write_access(file);
	return ret;
}
EXPORT_SYMBOL_GPL(kernel_read_file);

int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size,
			       enum kernel_read_file_id id)
{
	if (!path || !*path)
		return -EINVAL;

	struct file *file = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(file))
		return PTR_ERR(file);

	int ret = kernel_read_file(file, buf, size, max_size, id);
	fput(file);
	return ret;
}
EXPORT_SYMBOL_GPL(kernel_read_file_from_path);

int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size,
			     enum kernel_read_file_id id)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;

	int ret = kernel_read_file(f.file, buf, size, max_size, id);
	fdput(f);
	return ret;
}
EXPORT_SYMBOL_GPL(kernel_read_file_from_fd);
