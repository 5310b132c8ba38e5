/*
 * The sysctl system call addressed settings by arrays of integers. No
 * binary table is kept: the call checks its arguments, reports the use of
 * the deprecated interface once per distinct name, and fails with -ENOSYS.
 * Settings are reached through /proc/sys.
 */
#include <varno/sysctl.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/uaccess.h>
#include <varno/uio.h>
#include <varno/syscalls.h>
#include <varno/errno.h>

#define CTL_MAXNAME 10

/* The argument block user space passes (64-bit layout). */
struct __sysctl_args {
	int __user *name;
	int nlen;
	void __user *oldval;
	size_t __user *oldlenp;
	void __user *newval;
	size_t newlen;
	unsigned long __unused[4];
};
static_assert(sizeof(struct __sysctl_args) == 80, "user layout");
static_assert(offsetof(struct __sysctl_args, oldval) == 16, "user layout");
static_assert(offsetof(struct __sysctl_args, newlen) == 40, "user layout");

/* The 32-bit layout. */
struct compat_sysctl_args {
	compat_uptr_t name;
	int nlen;
	compat_uptr_t oldval;
	compat_uptr_t oldlenp;
	compat_uptr_t newval;
	compat_size_t newlen;
	u32 __unused[4];
};
static_assert(sizeof(struct compat_sysctl_args) == 40, "user layout");

extern "C" {
long sys_sysctl(struct __sysctl_args __user *args);
long compat_sys_sysctl(struct compat_sysctl_args __user *args);
}

namespace {

DECLARE_BITMAP(warn_once_bitmap, 256);

void deprecated_sysctl_warning(const int *name, int nlen)
{
	/* The kernel-version query is too common to report. */
	if (nlen >= 2 && name[0] == 1 && name[1] == 4)
		return;

	if (printk_ratelimit()) {
		printk(KERN_INFO "warning: process `%s' used the deprecated sysctl system call with ",
		       current->comm);
		for (int i = 0; i < nlen; i++)
			printk(KERN_CONT "%d.", name[i]);
		printk(KERN_CONT "\n");
	}
}

/* 32-bit FNV-1a over whole integers. */
u32 sysctl_name_hash(const int *name, int nlen)
{
	u32 hash = 0x811c9dc5U;

	for (int i = 0; i < nlen; i++) {
		hash ^= (u32)name[i];
		hash *= 0x1000193U;
	}
	return hash;
}

void warn_on_bintable(const int *name, int nlen)
{
	u32 bit = sysctl_name_hash(name, nlen) % 256;

	if (!test_and_set_bit(bit, warn_once_bitmap))
		deprecated_sysctl_warning(name, nlen);
}

long do_sysctl(int __user *args_name, int nlen)
{
	int name[CTL_MAXNAME];

	if (nlen < 0 || nlen > CTL_MAXNAME)
		return -ENOTDIR;
	for (int i = 0; i < nlen; i++)
		if (get_user(name[i], args_name + i))
			return -EFAULT;
	warn_on_bintable(name, nlen);
	return -ENOSYS;
}

} // namespace

SYSCALL_DEFINE1(sysctl, struct __sysctl_args __user *, args)
{
	struct __sysctl_args tmp;
	size_t oldlen = 0;
	long result;

	if (copy_from_user(&tmp, args, sizeof(tmp)))
		return -EFAULT;
	if (tmp.oldval && !tmp.oldlenp)
		return -EFAULT;
	if (tmp.oldlenp && get_user(oldlen, tmp.oldlenp))
		return -EFAULT;

	result = do_sysctl(tmp.name, tmp.nlen);

	if (tmp.oldlenp && put_user(oldlen, tmp.oldlenp))
		return -EFAULT;
	return result;
}

extern "C" {

long compat_sys_sysctl(struct compat_sysctl_args __user *args)
{
	struct compat_sysctl_args tmp;
	u32 __user *oldlenp;
	u32 oldlen = 0;
	long result;

	if (copy_from_user(&tmp, args, sizeof(tmp)))
		return -EFAULT;
	if (tmp.oldval && !tmp.oldlenp)
		return -EFAULT;

	oldlenp = (u32 __user *)(unsigned long)tmp.oldlenp;
	if (oldlenp && get_user(oldlen, oldlenp))
		return -EFAULT;

	result = do_sysctl((int __user *)(unsigned long)tmp.name, tmp.nlen);

	if (oldlenp && put_user(oldlen, oldlenp))
		return -EFAULT;
	return result;
}

} // extern "C"
