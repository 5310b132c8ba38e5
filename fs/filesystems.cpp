/*
 * The registry of file-system types: a singly linked list in registration
 * order under file_systems_lock. Lookups pin the owner module; nothing
 * sleeps under the lock, so user copies happen after it is dropped with the
 * module reference keeping the name alive.
 */
#include <varno/init.h>
#include "proc/sysfiles.h"
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/namei.h>
#include <varno/module.h>
#include <varno/kmod.h>
#include <varno/rwlock.h>
#include <varno/rcupdate.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <asm/page.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/export.h>
#include "internal.h"

static struct file_system_type *file_systems;
static DEFINE_RWLOCK(file_systems_lock);

void get_filesystem(struct file_system_type *fs)
{
	/* The caller already holds the type (a super block of it or a lookup result). */
	(void)try_module_get(fs->owner);
}

void put_filesystem(struct file_system_type *fs)
{
	module_put(fs->owner);
}

/*
 * The link pointing at the type whose name is exactly the first len
 * characters of name, or the final NULL link (where a new type goes).
 */
static struct file_system_type **find_filesystem(const char *name, size_t len)
{
	struct file_system_type **p;

	for (p = &file_systems; *p; p = &(*p)->next)
		if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
			break;
	return p;
}

int register_filesystem(struct file_system_type *fs)
{
	int res = 0;
	struct file_system_type **p;

	BUG_ON(strchr(fs->name, '.'));
	if (fs->next)
		return -EBUSY;
	write_lock(&file_systems_lock);
	p = find_filesystem(fs->name, strlen(fs->name));
	if (*p)
		res = -EBUSY;
	else
		*p = fs;
	write_unlock(&file_systems_lock);
	return res;
}

int unregister_filesystem(struct file_system_type *fs)
{
	struct file_system_type **tmp;

	write_lock(&file_systems_lock);
	for (tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
		if (fs == *tmp) {
			*tmp = fs->next;
			fs->next = nullptr;
			write_unlock(&file_systems_lock);
			synchronize_rcu();
			return 0;
		}
	}
	write_unlock(&file_systems_lock);
	return -EINVAL;
}

static struct file_system_type *__get_fs_type(const char *name, size_t len)
{
	struct file_system_type *fs;

	read_lock(&file_systems_lock);
	fs = *find_filesystem(name, len);
	if (fs && !try_module_get(fs->owner))
		fs = nullptr;
	read_unlock(&file_systems_lock);
	return fs;
}

struct file_system_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	size_t len = dot ? (size_t)(dot - name) : strlen(name);
	struct file_system_type *fs = __get_fs_type(name, len);

	if (!fs && request_module("fs-%.*s", (int)len, name) == 0)
		fs = __get_fs_type(name, len);

	if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
		put_filesystem(fs);
		fs = nullptr;
	}
	return fs;
}

/* One "nodev\tname\n" (or "\tname\n") line per type, while under 4016 bytes. */
int get_filesystem_list(char *buf)
{
	int len = 0;
	struct file_system_type *tmp;

	read_lock(&file_systems_lock);
	for (tmp = file_systems; tmp && len < (int)PAGE_SIZE - 80; tmp = tmp->next)
		len += sprintf(buf + len, "%s\t%s\n",
			       (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
	read_unlock(&file_systems_lock);
	return len;
}

static int fs_index(const char __user *__name)
{
	struct file_system_type *tmp;
	struct filename *name;
	int err, index;

	name = getname(__name);
	err = (int)PTR_ERR(name);
	if (IS_ERR(name))
		return err;

	err = -EINVAL;
	read_lock(&file_systems_lock);
	for (tmp = file_systems, index = 0; tmp; tmp = tmp->next, index++) {
		if (strcmp(tmp->name, name->name) == 0) {
			err = index;
			break;
		}
	}
	read_unlock(&file_systems_lock);
	putname(name);
	return err;
}

static int fs_name(unsigned int index, char __user *buf)
{
	struct file_system_type *tmp;
	int len, res;

	read_lock(&file_systems_lock);
	for (tmp = file_systems; tmp && index; tmp = tmp->next)
		index--;
	/* A type whose module is going away is not there. */
	if (tmp && !try_module_get(tmp->owner))
		tmp = nullptr;
	read_unlock(&file_systems_lock);
	if (!tmp)
		return -EINVAL;

	len = (int)strlen(tmp->name) + 1;
	res = copy_to_user(buf, tmp->name, (unsigned long)len) ? -EFAULT : 0;
	put_filesystem(tmp);
	return res;
}

static int fs_maxindex(void)
{
	struct file_system_type *tmp;
	int index;

	read_lock(&file_systems_lock);
	for (tmp = file_systems, index = 0; tmp; tmp = tmp->next, index++)
		;
	read_unlock(&file_systems_lock);
	return index;
}

SYSCALL_DEFINE3(sysfs, int, option, unsigned long, arg1, unsigned long, arg2)
{
	switch (option) {
	case 1:
		return fs_index((const char __user *)arg1);
	case 2:
		/* An index that does not fit the walk's counter is past the end, not taken modulo 2^32. */
		if (arg1 > UINT_MAX)
			return -EINVAL;
		return fs_name((unsigned int)arg1, (char __user *)arg2);
	case 3:
		return fs_maxindex();
	default:
		return -EINVAL;
	}
}

/* /proc/filesystems: "nodev" before every type that needs no device, then a tab and the name. */
static int filesystems_proc_show(struct seq_file *m, void *v)
{
	struct file_system_type *tmp;

	read_lock(&file_systems_lock);
	for (tmp = file_systems; tmp; tmp = tmp->next)
		seq_printf(m, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
	read_unlock(&file_systems_lock);
	return 0;
}

static int filesystems_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, filesystems_proc_show, nullptr);
}

static constinit const struct file_operations filesystems_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = filesystems_proc_open,
	.release = single_release,
};

extern "C" int __init proc_filesystems_init(void)
{
	proc_create("filesystems", 0, nullptr, &filesystems_proc_fops);
	return 0;
}
fs_initcall(proc_filesystems_init);

EXPORT_SYMBOL(register_filesystem);
EXPORT_SYMBOL(unregister_filesystem);
EXPORT_SYMBOL(get_fs_type);
