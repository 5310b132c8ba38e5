/*
 * Anonymous-inode files: event counters, epoll sets, timers and other
 * objects reached through a file descriptor get a file on the one shared
 * inode of the internal "anon_inodefs" file system. Each file has its own
 * dentry, named by the caller, so that its path reads "anon_inode:<name>".
 */
#include <varno/anon_inodes.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/module.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/export.h>
#include "internal.h"

#define ANON_INODE_FS_MAGIC 0x09041934

namespace {

struct vfsmount *anon_inode_mnt;
struct inode *anon_inode_inode;

char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(dentry, buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

constinit const struct dentry_operations anon_inodefs_dentry_operations = {
	.d_dname = anon_inodefs_dname,
};

struct dentry *anon_inodefs_mount(struct file_system_type *fs_type, int flags,
				  const char *dev_name, void *data)
{
	return mount_pseudo_xattr(fs_type, "anon_inode:", nullptr, nullptr,
				  &anon_inodefs_dentry_operations, ANON_INODE_FS_MAGIC);
}

struct file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.mount = anon_inodefs_mount,
	.kill_sb = kill_anon_super,
};

int __init anon_inode_init(void)
{
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));

	anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
	if (IS_ERR(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
	return 0;
}
fs_initcall(anon_inode_init);

} // namespace

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
				int flags)
{
	struct qstr this_name;
	struct path path;
	struct file *file;

	if (IS_ERR_OR_NULL(anon_inode_inode))
		return (struct file *)ERR_PTR(-ENODEV);

	if (fops->owner && !try_module_get(fops->owner))
		return (struct file *)ERR_PTR(-ENOENT);

	this_name.name = (const unsigned char *)name;
	this_name.len = (u32)strlen(name);
	this_name.hash = 0;
	path.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
	if (!path.dentry) {
		module_put(fops->owner);
		return (struct file *)ERR_PTR(-ENOMEM);
	}
	path.mnt = mntget(anon_inode_mnt);

	/* Every anonymous file holds its own reference on the shared inode. */
	ihold(anon_inode_inode);
	d_instantiate(path.dentry, anon_inode_inode);

	fmode_t mode = (fmode_t)(((flags + 1) & O_ACCMODE) | (flags & FM_NONOTIFY));
	file = alloc_file(&path, mode, fops);
	if (IS_ERR(file)) {
		path_put(&path);
		module_put(fops->owner);
		return file;
	}
	file->f_mapping = anon_inode_inode->i_mapping;
	file->f_flags = (unsigned int)flags & (O_ACCMODE | O_NONBLOCK);
	file->private_data = priv;
	return file;
}
EXPORT_SYMBOL_GPL(anon_inode_getfile);

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		return fd;

	struct file *file = anon_inode_getfile(name, fops, priv, flags);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}
EXPORT_SYMBOL_GPL(anon_inode_getfd);
