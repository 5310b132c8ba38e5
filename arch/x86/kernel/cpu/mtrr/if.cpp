/*
 * /proc/mtrr: reading lists the variable ranges; writing "base=... size=...
 * type=..." adds one and "disable=N" removes one; the ioctl commands add,
 * remove and read ranges in binary form for 64-bit and 32-bit callers.
 * Ranges added through the ioctl add commands belong to the open file and
 * are removed when it is closed.
 */
#include <varno/capability.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>

#include "mtrr.h"

/* The binary records of the ioctl commands ('M'). */
struct mtrr_sentry {
	u64 base;
	u32 size;
	u32 type;
};
struct mtrr_gentry {
	u64 base;
	u32 size;
	u32 regnum;
	u32 type;
	u32 _pad;
};
struct mtrr_sentry32 {
	u32 base;
	u32 size;
	u32 type;
};
struct mtrr_gentry32 {
	u32 regnum;
	u32 base;
	u32 size;
	u32 type;
};
static_assert(sizeof(mtrr_sentry) == 16 && sizeof(mtrr_gentry) == 24 && sizeof(mtrr_sentry32) == 12 &&
	      sizeof(mtrr_gentry32) == 16);

namespace {

/* _IOW/_IOWR('M', nr, record): direction in bits 30-31, size in 16-29. */
constexpr unsigned int ioc(unsigned int dir, unsigned int nr, unsigned int size)
{
	return (dir << 30) | (size << 16) | (0x4d << 8) | nr;
}
constexpr unsigned int W = 1, RW = 3;

enum : unsigned int {
	MTRRIOC_ADD_ENTRY = ioc(W, 0, sizeof(mtrr_sentry)),
	MTRRIOC_SET_ENTRY = ioc(W, 1, sizeof(mtrr_sentry)),
	MTRRIOC_DEL_ENTRY = ioc(W, 2, sizeof(mtrr_sentry)),
	MTRRIOC_GET_ENTRY = ioc(RW, 3, sizeof(mtrr_gentry)),
	MTRRIOC_KILL_ENTRY = ioc(W, 4, sizeof(mtrr_sentry)),
	MTRRIOC_ADD_PAGE_ENTRY = ioc(W, 5, sizeof(mtrr_sentry)),
	MTRRIOC_SET_PAGE_ENTRY = ioc(W, 6, sizeof(mtrr_sentry)),
	MTRRIOC_DEL_PAGE_ENTRY = ioc(W, 7, sizeof(mtrr_sentry)),
	MTRRIOC_GET_PAGE_ENTRY = ioc(RW, 8, sizeof(mtrr_gentry)),
	MTRRIOC_KILL_PAGE_ENTRY = ioc(W, 9, sizeof(mtrr_sentry)),
	MTRRIOC32_ADD_ENTRY = ioc(W, 0, sizeof(mtrr_sentry32)),
	MTRRIOC32_SET_ENTRY = ioc(W, 1, sizeof(mtrr_sentry32)),
	MTRRIOC32_DEL_ENTRY = ioc(W, 2, sizeof(mtrr_sentry32)),
	MTRRIOC32_GET_ENTRY = ioc(RW, 3, sizeof(mtrr_gentry32)),
	MTRRIOC32_KILL_ENTRY = ioc(W, 4, sizeof(mtrr_sentry32)),
	MTRRIOC32_ADD_PAGE_ENTRY = ioc(W, 5, sizeof(mtrr_sentry32)),
	MTRRIOC32_SET_PAGE_ENTRY = ioc(W, 6, sizeof(mtrr_sentry32)),
	MTRRIOC32_DEL_PAGE_ENTRY = ioc(W, 7, sizeof(mtrr_sentry32)),
	MTRRIOC32_GET_PAGE_ENTRY = ioc(RW, 8, sizeof(mtrr_gentry32)),
	MTRRIOC32_KILL_PAGE_ENTRY = ioc(W, 9, sizeof(mtrr_sentry32)),
};
static_assert(MTRRIOC_ADD_ENTRY == 0x40104d00 && MTRRIOC_GET_ENTRY == 0xc0184d03 &&
	      MTRRIOC32_ADD_ENTRY == 0x400c4d00 && MTRRIOC32_GET_ENTRY == 0xc0104d03);

constexpr size_t LINE_SIZE = 80;

/* The file's count of additions per register, hung off the sequential file's private pointer. */
unsigned int *&file_counts(struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	return reinterpret_cast<unsigned int *&>(seq->private_);
}

/*
 * Threads sharing one open file add and delete through it at once: the
 * count array's allocation and each count's change together with the add
 * or delete it follows are serialised, else a count is lost (the range
 * outlives the file) or taken twice (it wraps, and the close drops other
 * owners' uses). Taken before the CPU-hotplug lock and mtrr_mutex.
 */
DEFINE_MUTEX(mtrr_file_mutex);

int mtrr_file_add(unsigned long base, unsigned long size, unsigned int type, struct file *file, int page)
{
	MutexGuard guard(mtrr_file_mutex);
	unsigned int *&fcount = file_counts(file);
	int reg;

	if (!fcount) {
		fcount = static_cast<unsigned int *>(kcalloc(num_var_ranges, sizeof(*fcount), GFP_KERNEL));
		if (!fcount)
			return -ENOMEM;
	}
	if (!page) {
		if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
	}
	reg = mtrr_add_page(base, size, type, true);
	if (reg >= 0)
		++fcount[reg];
	return reg;
}

int mtrr_file_del(unsigned long base, unsigned long size, struct file *file, int page)
{
	MutexGuard guard(mtrr_file_mutex);
	unsigned int *fcount = file_counts(file);

	if (!page) {
		if ((base & (PAGE_SIZE - 1)) || (size & (PAGE_SIZE - 1)))
			return -EINVAL;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
	}
	/* A file that added nothing may delete any range; one that did, only its own. */
	if (!fcount)
		return mtrr_del_page(-1, base, size);
	return mtrr_del_page_owned(base, size, fcount);
}

char *skip_spaces(char *p)
{
	while (isspace(*p))
		p++;
	return p;
}

ssize_t mtrr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	int i, err;
	unsigned long reg;
	unsigned long long base, size;
	char *ptr;
	char line[LINE_SIZE];
	size_t linelen;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	memset(line, 0, LINE_SIZE);
	if (len == 0)
		return -EINVAL;
	/*
	 * The last byte written is always dropped: it is expected to be the
	 * line end. A longer write is cut to the line but still taken whole.
	 */
	linelen = len - 1 < LINE_SIZE - 1 ? len - 1 : LINE_SIZE - 1;
	if (copy_from_user(line, buf, linelen))
		return -EFAULT;

	linelen = strlen(line);
	ptr = line + linelen - 1;
	if (linelen && *ptr == '\n')
		*ptr = '\0';

	if (!strncmp(line, "disable=", 8)) {
		reg = simple_strtoul(line + 8, &ptr, 0);
		/* Text that is no number names no register: it must not read as register 0. */
		if (ptr == line + 8)
			return -EINVAL;
		/* A number past any register stays past them: it is refused as too big, not cut. */
		err = mtrr_del_page(reg > INT_MAX ? INT_MAX : (int)reg, 0, 0);
		if (err < 0)
			return err;
		return (ssize_t)len;
	}

	if (strncmp(line, "base=", 5))
		return -EINVAL;

	base = simple_strtoull(line + 5, &ptr, 0);
	ptr = skip_spaces(ptr);

	if (strncmp(ptr, "size=", 5))
		return -EINVAL;

	size = simple_strtoull(ptr + 5, &ptr, 0);
	if ((base & 0xfff) || (size & 0xfff))
		return -EINVAL;
	ptr = skip_spaces(ptr);

	if (strncmp(ptr, "type=", 5))
		return -EINVAL;
	ptr = skip_spaces(ptr + 5);

	for (i = 0; i < MTRR_NUM_TYPES; ++i) {
		if (strcmp(ptr, mtrr_attrib_to_str(i)))
			continue;
		base >>= PAGE_SHIFT;
		size >>= PAGE_SHIFT;
		err = mtrr_add_page((unsigned long)base, (unsigned long)size, (unsigned int)i, true);
		if (err < 0)
			return err;
		return (ssize_t)len;
	}
	return -EINVAL;
}

/* What an entry request asks, whatever its layout: its operation, and whether in pages. */
struct mtrr_request {
	enum { ADD, SET, DEL, KILL, GET } op;
	bool page;
};

mtrr_request mtrr_request_of(unsigned int cmd)
{
	switch (cmd) {
	case MTRRIOC_ADD_ENTRY:
	case MTRRIOC32_ADD_ENTRY:
		return { mtrr_request::ADD, false };
	case MTRRIOC_SET_ENTRY:
	case MTRRIOC32_SET_ENTRY:
		return { mtrr_request::SET, false };
	case MTRRIOC_DEL_ENTRY:
	case MTRRIOC32_DEL_ENTRY:
		return { mtrr_request::DEL, false };
	case MTRRIOC_KILL_ENTRY:
	case MTRRIOC32_KILL_ENTRY:
		return { mtrr_request::KILL, false };
	case MTRRIOC_GET_ENTRY:
	case MTRRIOC32_GET_ENTRY:
		return { mtrr_request::GET, false };
	case MTRRIOC_ADD_PAGE_ENTRY:
	case MTRRIOC32_ADD_PAGE_ENTRY:
		return { mtrr_request::ADD, true };
	case MTRRIOC_SET_PAGE_ENTRY:
	case MTRRIOC32_SET_PAGE_ENTRY:
		return { mtrr_request::SET, true };
	case MTRRIOC_DEL_PAGE_ENTRY:
	case MTRRIOC32_DEL_PAGE_ENTRY:
		return { mtrr_request::DEL, true };
	case MTRRIOC_KILL_PAGE_ENTRY:
	case MTRRIOC32_KILL_PAGE_ENTRY:
		return { mtrr_request::KILL, true };
	default: /* the page read; anything else was refused on the way in */
		return { mtrr_request::GET, true };
	}
}

/* The request's record from user space, in its native or 32-bit layout; -ENOTTY for no request of ours. */
int mtrr_ioctl_copy_in(unsigned int cmd, unsigned long __arg, struct mtrr_sentry &sentry,
		       struct mtrr_gentry &gentry)
{
	void __user *arg = (void __user *)__arg;
	int err = 0;

	switch (cmd) {
	case MTRRIOC_ADD_ENTRY:
	case MTRRIOC_SET_ENTRY:
	case MTRRIOC_DEL_ENTRY:
	case MTRRIOC_KILL_ENTRY:
	case MTRRIOC_ADD_PAGE_ENTRY:
	case MTRRIOC_SET_PAGE_ENTRY:
	case MTRRIOC_DEL_PAGE_ENTRY:
	case MTRRIOC_KILL_PAGE_ENTRY:
		if (copy_from_user(&sentry, arg, sizeof(sentry)))
			return -EFAULT;
		break;
	case MTRRIOC_GET_ENTRY:
	case MTRRIOC_GET_PAGE_ENTRY:
		if (copy_from_user(&gentry, arg, sizeof(gentry)))
			return -EFAULT;
		break;
	case MTRRIOC32_GET_ENTRY:
	case MTRRIOC32_GET_PAGE_ENTRY: {
		auto __user *g32 = (struct mtrr_gentry32 __user *)__arg;
		u32 v;
		if ((err = get_user(v, &g32->base)) != 0)
			return err;
		gentry.base = v;
		if ((err = get_user(v, &g32->size)) != 0)
			return err;
		gentry.size = v;
		if ((err = get_user(v, &g32->regnum)) != 0)
			return err;
		gentry.regnum = v;
		if ((err = get_user(v, &g32->type)) != 0)
			return err;
		gentry.type = v;
		break;
	}
	case MTRRIOC32_ADD_ENTRY:
	case MTRRIOC32_SET_ENTRY:
	case MTRRIOC32_DEL_ENTRY:
	case MTRRIOC32_KILL_ENTRY:
	case MTRRIOC32_ADD_PAGE_ENTRY:
	case MTRRIOC32_SET_PAGE_ENTRY:
	case MTRRIOC32_DEL_PAGE_ENTRY:
	case MTRRIOC32_KILL_PAGE_ENTRY: {
		auto __user *s32 = (struct mtrr_sentry32 __user *)__arg;
		u32 v;
		if ((err = get_user(v, &s32->base)) != 0)
			return err;
		sentry.base = v;
		if ((err = get_user(v, &s32->size)) != 0)
			return err;
		sentry.size = v;
		if ((err = get_user(v, &s32->type)) != 0)
			return err;
		sentry.type = v;
		break;
	}
	default:
		return -ENOTTY;
	}
	return err;
}

/* Carries out a request read in: the result of the call, or 0 with gentry filled for a read. */
int mtrr_ioctl_do(mtrr_request req, struct file *file, const struct mtrr_sentry &sentry,
		  struct mtrr_gentry &gentry)
{
	mtrr_type type;
	unsigned long base;
	unsigned long size;

	if (req.op != mtrr_request::GET && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	switch (req.op) {
	case mtrr_request::ADD:
		return mtrr_file_add((unsigned long)sentry.base, sentry.size, sentry.type, file, req.page);
	case mtrr_request::SET:
		if (req.page)
			return mtrr_add_page((unsigned long)sentry.base, sentry.size, sentry.type, false);
		return mtrr_add((unsigned long)sentry.base, sentry.size, sentry.type, false);
	case mtrr_request::DEL:
		return mtrr_file_del((unsigned long)sentry.base, sentry.size, file, req.page);
	case mtrr_request::KILL:
		if (req.page)
			return mtrr_del_page(-1, (unsigned long)sentry.base, sentry.size);
		return mtrr_del(-1, (unsigned long)sentry.base, sentry.size);
	case mtrr_request::GET:
		break;
	}

	if (gentry.regnum >= num_var_ranges)
		return -EINVAL;
	mtrr_if->get(gentry.regnum, &base, &size, &type);
	if (req.page) {
		/* A size that does not fit 32 bits is reported as all zero. */
		if (size != (u32)size) {
			gentry.base = gentry.size = gentry.type = 0;
		} else {
			gentry.base = base;
			gentry.size = (u32)size;
			gentry.type = type;
		}
	} else {
		/* Beyond 4 GiB a byte address does not fit the record's size: report nothing. */
		if (base + size - 1 >= (1UL << (8 * sizeof(gentry.size) - PAGE_SHIFT)) ||
		    size >= (1UL << (8 * sizeof(gentry.size) - PAGE_SHIFT))) {
			gentry.base = gentry.size = gentry.type = 0;
		} else {
			gentry.base = (u64)base << PAGE_SHIFT;
			gentry.size = (u32)(size << PAGE_SHIFT);
			gentry.type = type;
		}
	}
	return 0;
}

long mtrr_ioctl(struct file *file, unsigned int cmd, unsigned long __arg)
{
	struct mtrr_sentry sentry;
	struct mtrr_gentry gentry;
	void __user *arg = (void __user *)__arg;
	int err;

	memset(&gentry, 0, sizeof(gentry));
	err = mtrr_ioctl_copy_in(cmd, __arg, sentry, gentry);
	if (err)
		return err;
	err = mtrr_ioctl_do(mtrr_request_of(cmd), file, sentry, gentry);
	if (err)
		return err;

	switch (cmd) {
	case MTRRIOC_GET_ENTRY:
	case MTRRIOC_GET_PAGE_ENTRY:
		if (copy_to_user(arg, &gentry, sizeof(gentry)))
			err = -EFAULT;
		break;
	case MTRRIOC32_GET_ENTRY:
	case MTRRIOC32_GET_PAGE_ENTRY: {
		auto __user *g32 = (struct mtrr_gentry32 __user *)__arg;
		err = put_user((u32)gentry.base, &g32->base);
		if (!err)
			err = put_user(gentry.size, &g32->size);
		if (!err)
			err = put_user(gentry.regnum, &g32->regnum);
		if (!err)
			err = put_user(gentry.type, &g32->type);
		break;
	}
	}
	return err;
}

int mtrr_close(struct inode *ino, struct file *file)
{
	unsigned int *fcount = file_counts(file);

	if (fcount) {
		for (unsigned int i = 0; i < num_var_ranges; ++i) {
			while (fcount[i] > 0) {
				mtrr_del((int)i, 0, 0);
				--fcount[i];
			}
		}
		kfree(fcount);
		file_counts(file) = nullptr;
	}
	return single_release(ino, file);
}

int mtrr_seq_show(struct seq_file *seq, void *offset)
{
	char factor;
	int i;
	mtrr_type type;
	unsigned long base, size;

	for (i = 0; i < (int)num_var_ranges; i++) {
		unsigned int count = mtrr_get_listed((unsigned int)i, &base, &size, &type);
		if (size == 0)
			continue;
		if (size < (0x100000 >> PAGE_SHIFT)) {
			/* less than 1 MiB */
			factor = 'K';
			size <<= PAGE_SHIFT - 10;
		} else {
			factor = 'M';
			size >>= 20 - PAGE_SHIFT;
		}
		seq_printf(seq, "reg%02i: base=0x%06lx000 (%5luMB), size=%5lu%cB, count=%d: %s\n", i, base,
			   base >> (20 - PAGE_SHIFT), size, factor, count,
			   mtrr_attrib_to_str(type));
	}
	return 0;
}

int mtrr_open(struct inode *inode, struct file *file)
{
	if (!mtrr_if)
		return -EIO;
	if (!mtrr_if->get)
		return -ENXIO;
	/* The count array is allocated on the first ioctl addition; until then the private pointer is null. */
	return single_open(file, mtrr_seq_show, nullptr);
}

constinit const struct file_operations mtrr_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = mtrr_write,
	.unlocked_ioctl = mtrr_ioctl,
	.compat_ioctl = mtrr_ioctl,
	.open = mtrr_open,
	.release = mtrr_close,
};

} // namespace

extern "C" int mtrr_if_init(void);

extern "C" int __init mtrr_if_init(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	if (!cpu_has(c, X86_FEATURE_MTRR) && !cpu_has(c, X86_FEATURE_K6_MTRR) &&
	    !cpu_has(c, X86_FEATURE_CYRIX_ARR) && !cpu_has(c, X86_FEATURE_CENTAUR_MCR))
		return -ENODEV;

	proc_create("mtrr", 0644, nullptr, &mtrr_fops);
	return 0;
}
arch_initcall(mtrr_if_init);
