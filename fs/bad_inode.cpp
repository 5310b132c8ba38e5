/*
 * The bad inode: an inode its file system could not read becomes one whose
 * every operation fails with -EIO, so that it can still be looked at and
 * released normally.
 */
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include "internal.h"

namespace {

struct dentry *bad_inode_lookup(struct inode *, struct dentry *, unsigned int)
{
	return (struct dentry *)ERR_PTR(-EIO);
}

const char *bad_inode_get_link(struct dentry *, struct inode *, struct delayed_call *)
{
	return (const char *)ERR_PTR(-EIO);
}

int bad_inode_permission(struct inode *, int)
{
	return -EIO;
}

struct posix_acl *bad_inode_get_acl(struct inode *, int)
{
	return (struct posix_acl *)ERR_PTR(-EIO);
}

int bad_inode_readlink(struct dentry *, char __user *, int)
{
	return -EIO;
}

int bad_inode_create(struct inode *, struct dentry *, umode_t, bool)
{
	return -EIO;
}

int bad_inode_link(struct dentry *, struct inode *, struct dentry *)
{
	return -EIO;
}

int bad_inode_unlink(struct inode *, struct dentry *)
{
	return -EIO;
}

int bad_inode_symlink(struct inode *, struct dentry *, const char *)
{
	return -EIO;
}

int bad_inode_mkdir(struct inode *, struct dentry *, umode_t)
{
	return -EIO;
}

int bad_inode_rmdir(struct inode *, struct dentry *)
{
	return -EIO;
}

int bad_inode_mknod(struct inode *, struct dentry *, umode_t, dev_t)
{
	return -EIO;
}

int bad_inode_rename2(struct inode *, struct dentry *, struct inode *, struct dentry *,
		      unsigned int)
{
	return -EIO;
}

int bad_inode_setattr(struct dentry *, struct iattr *)
{
	return -EIO;
}

int bad_inode_getattr(struct vfsmount *, struct dentry *, struct kstat *)
{
	return -EIO;
}

ssize_t bad_inode_listxattr(struct dentry *, char *, size_t)
{
	return -EIO;
}

int bad_inode_fiemap(struct inode *, struct fiemap_extent_info *, u64, u64)
{
	return -EIO;
}

int bad_inode_update_time(struct inode *, struct timespec64 *, int)
{
	return -EIO;
}

int bad_inode_atomic_open(struct inode *, struct dentry *, struct file *, unsigned int, umode_t,
			  int *)
{
	return -EIO;
}

int bad_inode_tmpfile(struct inode *, struct dentry *, umode_t)
{
	return -EIO;
}

int bad_inode_set_acl(struct inode *, struct posix_acl *, int)
{
	return -EIO;
}

int bad_file_open(struct inode *, struct file *)
{
	return -EIO;
}

constinit const struct inode_operations bad_inode_ops = {
	.lookup = bad_inode_lookup,
	.get_link = bad_inode_get_link,
	.permission = bad_inode_permission,
	.get_acl = bad_inode_get_acl,
	.readlink = bad_inode_readlink,
	.create = bad_inode_create,
	.link = bad_inode_link,
	.unlink = bad_inode_unlink,
	.symlink = bad_inode_symlink,
	.mkdir = bad_inode_mkdir,
	.rmdir = bad_inode_rmdir,
	.mknod = bad_inode_mknod,
	.rename = bad_inode_rename2,
	.setattr = bad_inode_setattr,
	.getattr = bad_inode_getattr,
	.listxattr = bad_inode_listxattr,
	.fiemap = bad_inode_fiemap,
	.update_time = bad_inode_update_time,
	.atomic_open = bad_inode_atomic_open,
	.tmpfile = bad_inode_tmpfile,
	.set_acl = bad_inode_set_acl,
};

constinit const struct file_operations bad_file_ops = {
	.open = bad_file_open,
};

} // namespace

void make_bad_inode(struct inode *inode)
{
	remove_inode_hash(inode);

	inode->i_mode = S_IFREG;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_op = &bad_inode_ops;
	inode->i_opflags &= ~I_OPFLAG_HAS_XATTR;
	inode->i_fop = &bad_file_ops;
}
EXPORT_SYMBOL(make_bad_inode);

bool is_bad_inode(struct inode *inode)
{
	return inode->i_op == &bad_inode_ops;
}
EXPORT_SYMBOL(is_bad_inode);

void iget_failed(struct inode *inode)
{
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}
EXPORT_SYMBOL(iget_failed);
