/*
 * The frame-buffer device node /dev/fbN (major 29): open and release,
 * read and write of the screen memory, mapping it, the ioctls with their
 * 32-bit translations, /proc/fb, and the start-up that creates them.
 *
 * An open file holds a reference to its fb_info. Every operation but
 * release checks that the slot of its minor still holds that frame buffer;
 * once it was unregistered or replaced they fail with -ENODEV.
 */
#include <varno/fb.h>
#include <varno/cdev.h>
#include <varno/compat.h>
#include <varno/console.h>
#include <varno/device.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/kmod.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/module.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/export.h>
#include <asm/pgtable_types.h>
#include "fb_internal.h"

constinit struct class_ *fb_class;
EXPORT_SYMBOL(fb_class);

namespace {

struct fb_info *file_fb_info(struct file *file)
{
	unsigned int fbidx = MINOR(file_inode(file)->i_rdev);
	auto *info = static_cast<struct fb_info *>(file->private_data);
	if (fbidx >= FB_MAX || registered_fb[fbidx] != info)
		return nullptr;
	return info;
}

/* Screen memory is device memory: copied a word at a time when aligned,
 * never with string instructions that the device may not take. */
void fb_memcpy_fromfb(void *dst, const volatile void *src, size_t n)
{
	auto *d = static_cast<u8 *>(dst);
	auto *s = static_cast<const volatile u8 *>(src);
	while (n && (reinterpret_cast<uintptr_t>(s) & 7)) {
		*d++ = *s++;
		n--;
	}
	for (; n >= 8; n -= 8, d += 8, s += 8) {
		u64 v = *reinterpret_cast<const volatile u64 *>(s);
		memcpy(d, &v, 8);
	}
	while (n--)
		*d++ = *s++;
}

void fb_memcpy_tofb(volatile void *dst, const void *src, size_t n)
{
	auto *d = static_cast<volatile u8 *>(dst);
	auto *s = static_cast<const u8 *>(src);
	while (n && (reinterpret_cast<uintptr_t>(d) & 7)) {
		*d++ = *s++;
		n--;
	}
	for (; n >= 8; n -= 8, d += 8, s += 8) {
		u64 v;
		memcpy(&v, s, 8);
		*reinterpret_cast<volatile u64 *>(d) = v;
	}
	while (n--)
		*d++ = *s++;
}

ssize_t fb_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	struct fb_info *info = file_fb_info(file);
	if (!info || !info->screen_base)
		return -ENODEV;
	if (info->state != FB_STATE_RUNNING)
		return -EPERM;
	if (info->fbops->fb_read)
		return info->fbops->fb_read(info, buf, count, ppos);

	unsigned long total_size = info->screen_size;
	if (total_size == 0)
		total_size = info->fix.smem_len;
	if (*ppos < 0 || p >= total_size)
		return 0;
	if (count >= total_size)
		count = total_size;
	if (count + p > total_size)
		count = total_size - p;

	u8 *buffer = static_cast<u8 *>(kmalloc(count > PAGE_SIZE ? PAGE_SIZE : count, GFP_KERNEL));
	if (!buffer)
		return -ENOMEM;
	const char *src = info->screen_base + p;
	if (info->fbops->fb_sync)
		info->fbops->fb_sync(info);

	ssize_t cnt = 0;
	int err = 0;
	while (count) {
		size_t c = count >= PAGE_SIZE ? PAGE_SIZE : count;
		fb_memcpy_fromfb(buffer, src, c);
		src += c;
		if (copy_to_user(buf, buffer, c)) {
			err = -EFAULT;
			break;
		}
		*ppos += c;
		buf += c;
		cnt += c;
		count -= c;
	}
	kfree(buffer);
	return err ? err : cnt;
}

ssize_t fb_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long p = (unsigned long)*ppos;
	struct fb_info *info = file_fb_info(file);
	if (!info || !info->screen_base)
		return -ENODEV;
	if (info->state != FB_STATE_RUNNING)
		return -EPERM;
	if (info->fbops->fb_write)
		return info->fbops->fb_write(info, buf, count, ppos);

	unsigned long total_size = info->screen_size;
	if (total_size == 0)
		total_size = info->fix.smem_len;
	if (*ppos < 0 || p > total_size)
		return -EFBIG;

	int err = 0;
	if (count > total_size) {
		err = -EFBIG;
		count = total_size;
	}
	if (count + p > total_size) {
		if (!err)
			err = -ENOSPC;
		count = total_size - p;
	}

	u8 *buffer = static_cast<u8 *>(kmalloc(count > PAGE_SIZE ? PAGE_SIZE : count, GFP_KERNEL));
	if (!buffer)
		return -ENOMEM;
	char *dst = info->screen_base + p;
	if (info->fbops->fb_sync)
		info->fbops->fb_sync(info);

	ssize_t cnt = 0;
	while (count) {
		size_t c = count >= PAGE_SIZE ? PAGE_SIZE : count;
		if (copy_from_user(buffer, buf, c)) {
			err = -EFAULT;
			break;
		}
		fb_memcpy_tofb(dst, buffer, c);
		dst += c;
		*ppos += c;
		buf += c;
		cnt += c;
		count -= c;
	}
	kfree(buffer);
	return cnt ? cnt : err;
}

long do_fb_ioctl(struct fb_info *info, unsigned int cmd, unsigned long arg)
{
	void __user *argp = reinterpret_cast<void __user *>(arg);
	struct fb_var_screeninfo var;
	struct fb_fix_screeninfo fix;
	struct fb_cmap cmap_from;
	struct fb_cmap_user cmap;
	struct fb_con2fbmap con2fb;
	struct fb_event event;
	long ret = 0;

	switch (cmd) {
	case FB_IOC_GET_VAR:
		if (!lock_fb_info(info))
			return -ENODEV;
		var = info->var;
		unlock_fb_info(info);
		ret = copy_to_user(argp, &var, sizeof(var)) ? -EFAULT : 0;
		break;
	case FB_IOC_PUT_VAR:
		if (copy_from_user(&var, argp, sizeof(var)))
			return -EFAULT;
		console_lock();
		if (!lock_fb_info(info)) {
			console_unlock();
			return -ENODEV;
		}
		info->flags |= FB_INFO_USEREVENT;
		ret = fb_set_var(info, &var);
		info->flags &= ~FB_INFO_USEREVENT;
		unlock_fb_info(info);
		console_unlock();
		if (!ret && copy_to_user(argp, &var, sizeof(var)))
			ret = -EFAULT;
		break;
	case FB_IOC_GET_FIX:
		if (!lock_fb_info(info))
			return -ENODEV;
		fix = info->fix;
		unlock_fb_info(info);
		ret = copy_to_user(argp, &fix, sizeof(fix)) ? -EFAULT : 0;
		break;
	case FB_IOC_PUT_CMAP:
		if (copy_from_user(&cmap, argp, sizeof(cmap)))
			return -EFAULT;
		ret = fb_set_user_cmap(&cmap, info);
		break;
	case FB_IOC_GET_CMAP:
		if (copy_from_user(&cmap, argp, sizeof(cmap)))
			return -EFAULT;
		if (!lock_fb_info(info))
			return -ENODEV;
		cmap_from = info->cmap;
		unlock_fb_info(info);
		ret = fb_cmap_to_user(&cmap_from, &cmap);
		break;
	case FB_IOC_PAN_DISPLAY:
		if (copy_from_user(&var, argp, sizeof(var)))
			return -EFAULT;
		console_lock();
		if (!lock_fb_info(info)) {
			console_unlock();
			return -ENODEV;
		}
		ret = fb_pan_display(info, &var);
		unlock_fb_info(info);
		console_unlock();
		if (ret == 0 && copy_to_user(argp, &var, sizeof(var)))
			return -EFAULT;
		break;
	case FB_IOC_CURSOR:
		ret = -EINVAL;
		break;
	case FB_IOC_GET_CON2FB:
		if (copy_from_user(&con2fb, argp, sizeof(con2fb)))
			return -EFAULT;
		if (con2fb.console < 1 || con2fb.console > 63)
			return -EINVAL;
		con2fb.framebuffer = ~0U;
		event.data = &con2fb;
		if (!lock_fb_info(info))
			return -ENODEV;
		event.info = info;
		fb_notifier_call_chain(FB_NOTIFY_GET_CONSOLE_MAP, &event);
		unlock_fb_info(info);
		ret = copy_to_user(argp, &con2fb, sizeof(con2fb)) ? -EFAULT : 0;
		break;
	case FB_IOC_PUT_CON2FB:
		if (copy_from_user(&con2fb, argp, sizeof(con2fb)))
			return -EFAULT;
		if (con2fb.console < 1 || con2fb.console > 63)
			return -EINVAL;
		if (con2fb.framebuffer >= FB_MAX)
			return -EINVAL;
		if (!registered_fb[con2fb.framebuffer])
			request_module("fb%d", con2fb.framebuffer);
		if (!registered_fb[con2fb.framebuffer])
			return -EINVAL;
		event.data = &con2fb;
		console_lock();
		if (!lock_fb_info(info)) {
			console_unlock();
			return -ENODEV;
		}
		event.info = info;
		ret = fb_notifier_call_chain(FB_NOTIFY_SET_CONSOLE_MAP, &event);
		unlock_fb_info(info);
		console_unlock();
		break;
	case FB_IOC_BLANK:
		console_lock();
		if (!lock_fb_info(info)) {
			console_unlock();
			return -ENODEV;
		}
		info->flags |= FB_INFO_USEREVENT;
		ret = fb_blank(info, (int)arg);
		info->flags &= ~FB_INFO_USEREVENT;
		unlock_fb_info(info);
		console_unlock();
		break;
	default:
		if (!lock_fb_info(info))
			return -ENODEV;
		if (info->fbops->fb_ioctl)
			ret = info->fbops->fb_ioctl(info, cmd, arg);
		else
			ret = -ENOTTY;
		unlock_fb_info(info);
	}
	return ret;
}

long fb_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fb_info *info = file_fb_info(file);
	if (!info)
		return -ENODEV;
	return do_fb_ioctl(info, cmd, arg);
}

void __user *compat_ptr_(u32 uptr)
{
	return reinterpret_cast<void __user *>((unsigned long)uptr);
}

int fb_getput_cmap(struct fb_info *info, unsigned int cmd, unsigned long arg)
{
	struct fb_cmap32 cmap32;
	struct fb_cmap_user cmap;
	if (copy_from_user(&cmap32, compat_ptr_((u32)arg), sizeof(cmap32)))
		return -EFAULT;
	auto __user *uc = static_cast<struct fb_cmap_user __user *>(
		compat_alloc_user_space(sizeof(struct fb_cmap_user)));
	if (!uc)
		return -EFAULT;
	cmap.start = cmap32.start;
	cmap.len = cmap32.len;
	cmap.red = static_cast<u16 __user *>(compat_ptr_(cmap32.red));
	cmap.green = static_cast<u16 __user *>(compat_ptr_(cmap32.green));
	cmap.blue = static_cast<u16 __user *>(compat_ptr_(cmap32.blue));
	cmap.transp = static_cast<u16 __user *>(compat_ptr_(cmap32.transp));
	if (copy_to_user(uc, &cmap, sizeof(cmap)))
		return -EFAULT;
	int err = (int)do_fb_ioctl(info, cmd, reinterpret_cast<unsigned long>(uc));
	if (!err) {
		if (copy_from_user(&cmap, uc, sizeof(cmap)))
			return -EFAULT;
		cmap32.start = cmap.start;
		cmap32.len = cmap.len;
		if (copy_to_user(compat_ptr_((u32)arg), &cmap32, 2 * sizeof(u32)))
			return -EFAULT;
	}
	return err;
}

int do_fscreeninfo_to_user(const struct fb_fix_screeninfo *fix, struct fb_fix_screeninfo32 __user *fix32)
{
	struct fb_fix_screeninfo32 f = {};
	memcpy(f.id, fix->id, sizeof(f.id));
	f.smem_start = (u32)fix->smem_start;
	f.smem_len = fix->smem_len;
	f.type = fix->type;
	f.type_aux = fix->type_aux;
	f.visual = fix->visual;
	f.xpanstep = fix->xpanstep;
	f.ypanstep = fix->ypanstep;
	f.ywrapstep = fix->ywrapstep;
	f.line_length = fix->line_length;
	f.mmio_start = (u32)fix->mmio_start;
	f.mmio_len = fix->mmio_len;
	f.accel = fix->accel;
	f.reserved[0] = fix->reserved[0];
	f.reserved[1] = fix->reserved[1];
	return copy_to_user(fix32, &f, sizeof(f)) ? -EFAULT : 0;
}

int fb_get_fscreeninfo(struct fb_info *info, unsigned long arg)
{
	struct fb_fix_screeninfo fix;
	if (!lock_fb_info(info))
		return -ENODEV;
	fix = info->fix;
	unlock_fb_info(info);
	return do_fscreeninfo_to_user(&fix, static_cast<struct fb_fix_screeninfo32 __user *>(
						    compat_ptr_((u32)arg)));
}

long fb_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fb_info *info = file_fb_info(file);
	if (!info)
		return -ENODEV;
	const struct fb_ops *fb = info->fbops;
	switch (cmd) {
	case FB_IOC_GET_VAR:
	case FB_IOC_PUT_VAR:
	case FB_IOC_PAN_DISPLAY:
	case FB_IOC_GET_CON2FB:
	case FB_IOC_PUT_CON2FB:
		return do_fb_ioctl(info, cmd, reinterpret_cast<unsigned long>(compat_ptr_((u32)arg)));
	case FB_IOC_BLANK:
		return do_fb_ioctl(info, cmd, arg);
	case FB_IOC_GET_FIX:
		return fb_get_fscreeninfo(info, arg);
	case FB_IOC_GET_CMAP:
	case FB_IOC_PUT_CMAP:
		return fb_getput_cmap(info, cmd, arg);
	default:
		if (fb->fb_compat_ioctl)
			return fb->fb_compat_ioctl(info, cmd, arg);
		return -ENOIOCTLCMD;
	}
}

int fb_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct fb_info *info = file_fb_info(file);
	if (!info)
		return -ENODEV;
	MutexGuard guard(info->mm_lock);
	if (info->fbops->fb_mmap)
		return info->fbops->fb_mmap(info, vma);

	unsigned long start = info->fix.smem_start;
	u32 len = info->fix.smem_len;
	unsigned long mmio_pgoff = PAGE_ALIGN((start & ~PAGE_MASK) + len) >> PAGE_SHIFT;
	if (vma->vm_pgoff >= mmio_pgoff) {
		/* Past the screen memory lie the registers, unless the
		 * accelerator is in use. */
		if (info->var.accel_flags)
			return -EINVAL;
		vma->vm_pgoff -= mmio_pgoff;
		start = info->fix.mmio_start;
		len = info->fix.mmio_len;
	}
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	return vm_iomap_memory(vma, start, len);
}

int fb_open(struct inode *inode, struct file *file)
{
	unsigned int fbidx = MINOR(inode->i_rdev);
	if (fbidx >= FB_MAX)
		return -ENODEV;
	struct fb_info *info = get_fb_info(fbidx);
	if (!info) {
		request_module("fb%d", fbidx);
		info = get_fb_info(fbidx);
		if (!info)
			return -ENODEV;
	}

	int res = 0;
	mutex_lock(&info->lock);
	if (!try_module_get(info->fbops->owner)) {
		res = -ENODEV;
		goto out;
	}
	file->private_data = info;
	if (info->fbops->fb_open) {
		res = info->fbops->fb_open(info, 1);
		if (res)
			module_put(info->fbops->owner);
	}
	if (!res && info->fbdefio)
		fb_deferred_io_open(info, inode, file);
out:
	mutex_unlock(&info->lock);
	if (res)
		put_fb_info(info);
	return res;
}

int fb_release(struct inode *inode, struct file *file)
{
	auto *info = static_cast<struct fb_info *>(file->private_data);
	/*
	 * Pending deferred writes go before the file (and its address space)
	 * does, while the driver is still pinned.
	 */
	if (info->fbdefio)
		fb_deferred_io_release(info);
	mutex_lock(&info->lock);
	if (info->fbops->fb_release)
		info->fbops->fb_release(info, 1);
	module_put(info->fbops->owner);
	mutex_unlock(&info->lock);
	put_fb_info(info);
	return 0;
}

constinit const struct file_operations fb_fops = {
	.owner = nullptr,
	.llseek = generic_file_llseek,
	.read = fb_read,
	.write = fb_write,
	.unlocked_ioctl = fb_ioctl,
	.compat_ioctl = fb_compat_ioctl,
	.mmap = fb_mmap,
	.open = fb_open,
	.release = fb_release,
	.fsync = fb_deferred_io_fsync,
};

/* /proc/fb */

void *fb_seq_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&registration_lock);
	return (*pos < FB_MAX) ? pos : nullptr;
}

void *fb_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return (*pos < FB_MAX) ? pos : nullptr;
}

void fb_seq_stop(struct seq_file *m, void *v)
{
	mutex_unlock(&registration_lock);
}

int fb_seq_show(struct seq_file *m, void *v)
{
	int i = (int)*static_cast<loff_t *>(v);
	struct fb_info *fi = registered_fb[i];
	if (fi)
		seq_printf(m, "%d %s\n", fi->node, fi->fix.id);
	return 0;
}

constinit const struct seq_operations proc_fb_seq_ops = {
	.start = fb_seq_start,
	.stop = fb_seq_stop,
	.next = fb_seq_next,
	.show = fb_seq_show,
};

int proc_fb_open(struct inode *inode, struct file *file)
{
	return seq_open(file, &proc_fb_seq_ops);
}

constinit const struct file_operations proc_fb_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_fb_open,
	.release = seq_release,
};

int __init fbmem_init(void)
{
	if (!proc_create("fb", 0, nullptr, &proc_fb_fops))
		return -ENOMEM;

	int ret = register_chrdev(FB_MAJOR, "fb", &fb_fops);
	if (ret) {
		printk("unable to get major %d for fb devs\n", FB_MAJOR);
		goto err_chrdev;
	}

	fb_class = class_create(nullptr, "graphics");
	if (IS_ERR(fb_class)) {
		ret = (int)PTR_ERR(fb_class);
		pr_warn("Unable to create fb class; errno = %d\n", ret);
		fb_class = nullptr;
		goto err_class;
	}
	return 0;

err_class:
	unregister_chrdev(FB_MAJOR, "fb");
err_chrdev:
	remove_proc_entry("fb", nullptr);
	return ret;
}

} // namespace

subsys_initcall(fbmem_init);
