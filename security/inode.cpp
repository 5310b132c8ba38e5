/*
 * securityfs: the pseudo file system in which security components publish
 * their control files, mounted by user space on /sys/kernel/security. All
 * mounts share one super block; the creation calls pin an internal mount,
 * once per entry, and each removal releases one pin.
 */
#define pr_fmt(fmt) "securityfs: " fmt

#include <varno/security.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/libfs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/printk.h>
#include <varno/sysfs.h>

#define SECURITYFS_MAGIC 0x73636673

namespace {

constinit struct vfsmount *securityfs_mount;
constinit int mount_count;

int fill_super(struct super_block *sb, void *data, int silent)
{
	static const struct tree_descr files[] = { { "" } };

	return simple_fill_super(sb, SECURITYFS_MAGIC, files);
}

struct dentry *get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
	return mount_single(fs_type, flags, data, fill_super);
}

constinit struct file_system_type fs_type = {
	.name = "securityfs",
	.mount = get_sb,
	.kill_sb = kill_litter_super,
};

} // namespace

extern "C" {

struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				      const struct file_operations *fops)
{
	struct dentry *dentry;
	struct inode *inode;

	if (!S_ISDIR(mode))
		mode = (mode & 07777) | S_IFREG;

	pr_debug("creating file '%s'\n", name);

	dentry = simple_start_creating(&fs_type, &securityfs_mount, &mount_count, name, parent);
	if (IS_ERR(dentry))
		return dentry;

	inode = new_inode(dentry->d_sb);
	if (!inode) {
		simple_failed_creating(dentry, &securityfs_mount, &mount_count);
		return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
	}

	struct inode *dir = d_inode(dentry->d_parent);
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_private = data;
	if (S_ISDIR(mode)) {
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode);
		inc_nlink(dir);
	} else {
		inode->i_fop = fops;
	}
	d_instantiate(dentry, inode);
	dget(dentry); /* the tree's reference, dropped by securityfs_remove */
	return simple_end_creating(dentry);
}
EXPORT_SYMBOL_GPL(securityfs_create_file);

struct dentry *securityfs_create_dir(const char *name, struct dentry *parent)
{
	return securityfs_create_file(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}
EXPORT_SYMBOL_GPL(securityfs_create_dir);

/* Removes one file or empty directory (its files first). */
void securityfs_remove(struct dentry *dentry)
{
	if (IS_ERR_OR_NULL(dentry))
		return;

	struct inode *dir = d_inode(dentry->d_parent);
	inode_lock(dir);
	if (d_really_is_positive(dentry) && !d_unhashed(dentry)) {
		/* Each drops the directory's reference; the last one, creation's extra one, goes here. */
		if (d_is_dir(dentry))
			simple_rmdir(dir, dentry);
		else
			simple_unlink(dir, dentry);
		dput(dentry);
	}
	inode_unlock(dir);
	simple_release_fs(&securityfs_mount, &mount_count);
}
EXPORT_SYMBOL_GPL(securityfs_remove);

} // extern "C"

static int __init securityfs_init(void)
{
	int retval = sysfs_create_mount_point(kernel_kobj, "security");

	if (retval)
		return retval;
	retval = register_filesystem(&fs_type);
	if (retval)
		sysfs_remove_mount_point(kernel_kobj, "security");
	return retval;
}
core_initcall(securityfs_init);
