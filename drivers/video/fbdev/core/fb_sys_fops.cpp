/*
 * read and write of /dev/fb for frame buffers in ordinary memory: the bytes
 * go straight between the user's buffer and the frame-buffer memory, with
 * no bounce buffer. Drivers put them in their fb_read and fb_write slots.
 */
#include <varno/fb.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/uaccess.h>

namespace {

unsigned long fb_size(const struct fb_info *info)
{
	return info->screen_size ? info->screen_size : info->fix.smem_len;
}

} // namespace

ssize_t fb_sys_read(struct fb_info *info, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long p = *ppos;

	if (info->state != FB_STATE_RUNNING)
		return -EPERM;

	unsigned long total = fb_size(info);
	if (p >= total)
		return 0;
	if (count >= total)
		count = total;
	if (count + p > total)
		count = total - p;

	if (info->fbops->fb_sync)
		info->fbops->fb_sync(info);

	if (copy_to_user(buf, info->screen_buffer + p, count))
		return -EFAULT;
	*ppos += count;
	return count;
}
EXPORT_SYMBOL(fb_sys_read);

ssize_t fb_sys_write(struct fb_info *info, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long p = *ppos;
	int err = 0;

	if (info->state != FB_STATE_RUNNING)
		return -EPERM;

	unsigned long total = fb_size(info);
	if (p > total)
		return -EFBIG;
	if (count > total) {
		err = -EFBIG;
		count = total;
	}
	if (count + p > total) {
		if (!err)
			err = -ENOSPC;
		count = total - p;
	}

	if (info->fbops->fb_sync)
		info->fbops->fb_sync(info);

	/* What fits is written even when the result is an error. */
	if (copy_from_user(info->screen_buffer + p, buf, count))
		err = -EFAULT;
	if (err)
		return err;
	*ppos += count;
	return count;
}
EXPORT_SYMBOL(fb_sys_write);
