/*
 * The memory devices of major 1: physical memory (/dev/mem), the I/O port
 * space (/dev/port), null, zero and full, and the nodes of the random
 * devices and of the kernel log, whose operations live with their owners.
 * Opening any minor goes through memory_open, which hands the file to the
 * minor's own operations.
 */
#include <varno/security.h>
#include <varno/random.h>
#include <varno/cdev.h>
#include <varno/device.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/uio.h>
#include <varno/splice.h>
#include <varno/mman.h>
#include <varno/mm_space.h>
#include <varno/mm_fault.h>
#include <varno/shmem_fs.h>
#include <varno/capability.h>
#include <varno/sched.h>
#include <varno/syslog.h>
#include <varno/uaccess.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/mutex.h>
#include <varno/tty.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/setup.h>

namespace {

/* One minor of the major: node name and mode (0 default), operations, file-mode bits added at open. */
struct memdev {
	const char *name;
	umode_t mode;
	const struct file_operations *fops;
	fmode_t fmode;
};

constexpr unsigned int MEMDEV_MINORS = 12;

/* The physical address where directly mapped memory ends. */
inline bool valid_phys_addr_range(phys_addr_t addr, size_t count)
{
	return addr + count <= __pa(high_memory);
}

/* The bytes from p to the end of its page, at most count. */
inline size_t size_inside_page(unsigned long p, size_t count)
{
	size_t sz = PAGE_SIZE - (p & (PAGE_SIZE - 1));
	return count < sz ? count : sz;
}

/*
 * The platform's word on one page of /dev/mem: 0 refused, 1 mapped and
 * copied, 2 shown as zeros (reads) or silently dropped (writes).
 */
inline int page_policy(unsigned long p)
{
	return devmem_is_allowed(p >> PAGE_SHIFT);
}

ssize_t read_mem(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	phys_addr_t p = (phys_addr_t)*ppos;
	ssize_t read = 0;

	if (p != (phys_addr_t)*ppos)
		return 0;
	if (!valid_phys_addr_range(p, count))
		return -EFAULT;

	while (count > 0) {
		size_t sz = size_inside_page(p, count);
		int allowed = page_policy(p);
		if (!allowed)
			return -EPERM;
		if (allowed == 2) {
			if (clear_user(buf, sz))
				return -EFAULT;
		} else {
			char *ptr = static_cast<char *>(xlate_dev_mem_ptr(p));
			if (!ptr)
				return -EFAULT;
			unsigned long remaining = copy_to_user(buf, ptr, sz);
			unxlate_dev_mem_ptr(p, ptr);
			if (remaining)
				return -EFAULT;
		}
		buf += sz;
		p += sz;
		count -= sz;
		read += sz;
	}
	*ppos += read;
	return read;
}

ssize_t write_mem(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	phys_addr_t p = (phys_addr_t)*ppos;
	ssize_t written = 0;

	if (get_securelevel() > 0)
		return -EPERM;
	if (p != (phys_addr_t)*ppos)
		return -EFBIG;
	if (!valid_phys_addr_range(p, count))
		return -EFAULT;

	while (count > 0) {
		size_t sz = size_inside_page(p, count);
		int allowed = page_policy(p);
		if (!allowed)
			return -EPERM;
		/* Pages shown as zeros take writes without storing them. */
		if (allowed == 1) {
			char *ptr = static_cast<char *>(xlate_dev_mem_ptr(p));
			if (!ptr) {
				if (written)
					break;
				return -EFAULT;
			}
			unsigned long copied = sz - copy_from_user(ptr, buf, sz);
			unxlate_dev_mem_ptr(p, ptr);
			if (copied != sz) {
				written += copied;
				if (written)
					break;
				return -EFAULT;
			}
		}
		buf += sz;
		p += sz;
		count -= sz;
		written += sz;
	}
	*ppos += written;
	return written;
}

constinit const struct vm_operations_struct mmap_mem_ops = {
	.access = generic_access_phys,
};

int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
	size_t size = vma->vm_end - vma->vm_start;
	phys_addr_t offset = (phys_addr_t)vma->vm_pgoff << PAGE_SHIFT;

	/*
	 * The range must lie inside the processor's physical address space
	 * (the top of the I/O memory tree): a range that wraps, or ends at
	 * 2^64 exactly, would reach the memory-type tracking as an empty
	 * range, and frames past the address width make page-table entries
	 * with reserved bits set.  An offset given in pages (remap_file_pages)
	 * whose address does not fit in 64 bits is refused as well: shifted,
	 * it would lose its high bits and name a low frame the checks pass.
	 */
	if (vma->vm_pgoff > (~(phys_addr_t)0 >> PAGE_SHIFT))
		return -EINVAL;
	const phys_addr_t last = offset + (phys_addr_t)size - 1;
	if (last < offset || last > iomem_resource.end)
		return -EINVAL;
	for (size_t done = 0; done < size; done += PAGE_SIZE)
		if (!page_policy(offset + done))
			return -EPERM;
	if (!phys_mem_access_prot_allowed(file, vma->vm_pgoff, size, &vma->vm_page_prot))
		return -EINVAL;

	vma->vm_ops = &mmap_mem_ops;
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

/* Seeking /dev/mem and /dev/port: positions above 2^63 are valid, error-like ones are not. */
loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
	struct inode *inode = file_inode(file);
	loff_t ret;

	inode_lock(inode);
	switch (orig) {
	case SEEK_CUR:
		/* Unsigned positions: the sum wraps rather than overflows. */
		offset = (loff_t)((u64)offset + (u64)file->f_pos);
		[[fallthrough]];
	case SEEK_SET:
		/* Positions that read as an error number are refused. */
		if ((unsigned long long)offset >= -(unsigned long long)MAX_ERRNO) {
			ret = -EOVERFLOW;
			break;
		}
		file->f_pos = offset;
		ret = file->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	inode_unlock(inode);
	return ret;
}

int open_port(struct inode *inode, struct file *filp)
{
	return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

constexpr unsigned long PORT_LIMIT = 0x10000;

ssize_t read_port(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long i = *ppos;
	char __user *tmp = buf;

	if (get_securelevel() > 0)
		return -EPERM;
	if (!access_ok(VERIFY_WRITE, buf, count))
		return -EFAULT;
	while (count-- > 0 && i < PORT_LIMIT) {
		if (__put_user(inb((u16)i), tmp) < 0)
			return -EFAULT;
		i++;
		tmp++;
	}
	*ppos = i;
	return tmp - buf;
}

ssize_t write_port(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long i = *ppos;
	const char __user *tmp = buf;

	if (get_securelevel() > 0)
		return -EPERM;
	if (!access_ok(VERIFY_READ, buf, count))
		return -EFAULT;
	while (count-- > 0 && i < PORT_LIMIT) {
		char c;
		if (__get_user(c, tmp)) {
			if (tmp > buf)
				break;
			return -EFAULT;
		}
		outb((u8)c, (u16)i);
		i++;
		tmp++;
	}
	*ppos = i;
	return tmp - buf;
}

ssize_t read_null(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return 0;
}

ssize_t write_null(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return count;
}

ssize_t read_iter_null(struct kiocb *iocb, struct iov_iter *to)
{
	return 0;
}

ssize_t write_iter_null(struct kiocb *iocb, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	iov_iter_advance(from, count);
	return count;
}

int pipe_to_null(struct pipe_inode_info *info, struct pipe_buffer *buf, struct splice_desc *sd)
{
	return sd->len;
}

ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			  unsigned int flags)
{
	return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

loff_t null_lseek(struct file *file, loff_t offset, int orig)
{
	return file->f_pos = 0;
}

ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t written = 0;

	while (iov_iter_count(iter)) {
		size_t chunk = iov_iter_count(iter);
		if (chunk > PAGE_SIZE)
			chunk = PAGE_SIZE;
		size_t n = iov_iter_zero(chunk, iter);
		if (!n && iov_iter_count(iter))
			return written ? (ssize_t)written : -EFAULT;
		written += n;
		if (signal_pending(current))
			return written ? (ssize_t)written : -ERESTARTSYS;
	}
	return written;
}

int mmap_zero(struct file *file, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED)
		return shmem_zero_setup(vma);
	return 0;
}

unsigned long get_unmapped_area_zero(struct file *file, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags)
{
	if (flags & MAP_SHARED) {
		/* A shared mapping is a shared-memory object: place it as one. */
		return shmem_get_unmapped_area(nullptr, addr, len, pgoff, flags);
	}
	return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

ssize_t write_full(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return -ENOSPC;
}

constinit const struct file_operations mem_fops = {
	.llseek = memory_lseek,
	.read = read_mem,
	.write = write_mem,
	.mmap = mmap_mem,
	.open = open_port,
};

constinit const struct file_operations port_fops = {
	.llseek = memory_lseek,
	.read = read_port,
	.write = write_port,
	.open = open_port,
};

constinit const struct file_operations null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
	.read_iter = read_iter_null,
	.write_iter = write_iter_null,
	.splice_write = splice_write_null,
};

constinit const struct file_operations zero_fops = {
	.llseek = null_lseek,
	.write = write_null,
	.read_iter = read_iter_zero,
	.write_iter = write_iter_null,
	.mmap = mmap_zero,
	.get_unmapped_area = get_unmapped_area_zero,
};

constinit const struct file_operations full_fops = {
	.llseek = null_lseek,
	.write = write_full,
	.read_iter = read_iter_zero,
};

/* Indexed by minor; an entry without a name is an empty minor. */
constinit const struct memdev devlist[MEMDEV_MINORS] = {
	[0] = {},
	[1] = { "mem", 0, &mem_fops, FM_UNSIGNED_OFFSET },
	[2] = {},
	[3] = { "null", 0666, &null_fops, 0 },
	[4] = { "port", 0, &port_fops, 0 },
	[5] = { "zero", 0666, &zero_fops, 0 },
	[6] = {},
	[7] = { "full", 0666, &full_fops, 0 },
	[8] = { "random", 0666, &random_fops, 0 },
	[9] = { "urandom", 0666, &urandom_fops, 0 },
	[10] = {},
	[11] = { "kmsg", 0644, &kmsg_fops, 0 },
};

int memory_open(struct inode *inode, struct file *filp)
{
	unsigned int minor = MINOR(inode->i_rdev);
	if (minor >= MEMDEV_MINORS)
		return -ENXIO;

	const struct memdev *dev = &devlist[minor];
	if (!dev->fops)
		return -ENXIO;

	filp->f_op = dev->fops;
	filp->f_mode |= dev->fmode;
	if (dev->fops->open)
		return dev->fops->open(inode, filp);
	return 0;
}

constinit const struct file_operations memory_fops = {
	.llseek = noop_llseek,
	.open = memory_open,
};

char *mem_devnode(struct device *dev, umode_t *mode)
{
	if (mode && devlist[MINOR(dev->devt)].mode)
		*mode = devlist[MINOR(dev->devt)].mode;
	return nullptr;
}

constinit struct class_ *mem_class;

int __init chr_dev_init(void)
{
	if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", MEM_MAJOR);

	mem_class = class_create(nullptr, "mem");
	if (IS_ERR(mem_class))
		return (int)PTR_ERR(mem_class);

	mem_class->devnode = mem_devnode;
	for (unsigned int minor = 1; minor < MEMDEV_MINORS; minor++) {
		if (!devlist[minor].name)
			continue;
		device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
	}
	tty_init();
	return 0;
}

} // namespace
fs_initcall(chr_dev_init);
