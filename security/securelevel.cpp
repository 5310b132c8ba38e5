/*
 * The securelevel: one system-wide setting that subsystems consult before
 * operations that could modify the running kernel (raw I/O ports, /dev/mem
 * writes, kexec, firmware table overrides, PCI configuration writes ...).
 * 0 is the default, 1 is locked down, -1 is a permanently unlocked state.
 * It can only be raised, and never leaves -1. Readers take no lock.
 */
#include <varno/security.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/rw.h>
#include <varno/libfs.h>
#include <varno/lock_guard.h>
#include <varno/mm.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>

#define SECURELEVEL_MAX 1

namespace {

constinit int securelevel;
constinit DEFINE_SPINLOCK(securelevel_lock);

ssize_t securelevel_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	char tmpbuf[12];
	ssize_t length = scnprintf(tmpbuf, sizeof(tmpbuf), "%d", get_securelevel());

	return simple_read_from_buffer(buf, count, ppos, tmpbuf, (size_t)length);
}

ssize_t securelevel_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	int new_securelevel;

	if (count >= PAGE_SIZE)
		return -ENOMEM;
	if (*ppos != 0)
		return -EINVAL;

	char *page = static_cast<char *>((void *)get_zeroed_page(GFP_KERNEL));
	if (!page)
		return -ENOMEM;

	ssize_t length = -EFAULT;
	if (copy_from_user(page, buf, count))
		goto out;

	length = -EINVAL;
	if (sscanf(page, "%d", &new_securelevel) != 1)
		goto out;

	length = set_securelevel(new_securelevel);
	if (!length)
		length = (ssize_t)count;
out:
	free_page((unsigned long)page);
	return length;
}

constinit const struct file_operations securelevel_fops = {
	.llseek = generic_file_llseek,
	.read = securelevel_read,
	.write = securelevel_write,
};

} // namespace

extern "C" {

int get_securelevel(void)
{
	return READ_ONCE(securelevel);
}
EXPORT_SYMBOL(get_securelevel);

int set_securelevel(int new_securelevel)
{
	SpinLock guard(securelevel_lock);

	if (new_securelevel < securelevel || new_securelevel > SECURELEVEL_MAX || securelevel == -1)
		return -EINVAL;
	WRITE_ONCE(securelevel, new_securelevel);
	return 0;
}
EXPORT_SYMBOL(set_securelevel);

} // extern "C"

static int __init setup_securelevel(void)
{
	struct dentry *dentry = securityfs_create_file("securelevel", 0644, nullptr, nullptr, &securelevel_fops);

	return PTR_ERR_OR_ZERO(dentry);
}
late_initcall(setup_securelevel);
