/*
 * The root file system. It is a tmpfs instance (mm/shmem_fs.cpp) unless
 * tmpfs could not be set up; then it is the plain in-memory file system
 * below, made of the libfs operations: every name is a dentry pinned by one
 * extra reference (taken when the name is created, dropped when it is
 * removed), so the dentry cache is the directory tree, regular-file
 * contents are page-cache pages only, and symbolic-link bodies hang on
 * i_link.
 */
#include <varno/splice.h>
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/stat.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/export.h>
#include <asm/page.h>
#include <varno/pagemap.h>
#include <varno/rw.h>
#include <varno/libfs.h>
#include <varno/shmem_fs.h>
#include <varno/printk.h>
#include <varno/root_dev.h>
#include "internal.h"

#define ROOTFS_MAGIC 0x858458f6

extern const struct inode_operations rootfs_dir_inode_operations;

/* Pages are the file: nothing is ever written back. */
static constinit const struct address_space_operations rootfs_aops = {
	.readpage = simple_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

constinit const struct file_operations rootfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = generic_file_splice_read,
};

static constinit const struct inode_operations rootfs_file_inode_operations = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

static struct inode *rootfs_get_inode(struct super_block *sb, const struct inode *dir,
				      umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &rootfs_file_inode_operations;
		inode->i_fop = &rootfs_file_operations;
		inode->i_mapping->a_ops = &rootfs_aops;
		mapping_set_unevictable(inode->i_mapping);
		break;
	case S_IFDIR:
		inode->i_op = &rootfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		/* "." is a link to the directory itself. */
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &simple_symlink_inode_operations;
		break;
	}
	return inode;
}

/* The new name keeps the extra reference that pins it in the tree. */
static int rootfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = rootfs_get_inode(dir->i_sb, dir, mode, dev);

	if (!inode)
		return -ENOSPC;
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_time(dir);
	return 0;
}

static int rootfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int retval = rootfs_mknod(dir, dentry, mode | S_IFDIR, 0);

	if (!retval)
		inc_nlink(dir);
	return retval;
}

static int rootfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return rootfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int rootfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct inode *inode;
	size_t len = strlen(symname);
	char *body;

	if (len + 1 > PAGE_SIZE)
		return -ENAMETOOLONG;
	body = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!body)
		return -ENOMEM;
	memcpy(body, symname, len + 1);
	inode = rootfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	if (!inode) {
		kfree(body);
		return -ENOSPC;
	}
	inode->i_link = body;
	inode->i_size = (loff_t)len;
	d_instantiate(dentry, inode);
	dget(dentry);
	dir->i_mtime = dir->i_ctime = current_time(dir);
	return 0;
}

constinit const struct inode_operations rootfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = rootfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = rootfs_symlink,
	.mkdir = rootfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = rootfs_mknod,
	.rename = simple_rename,
};

static void rootfs_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	if (S_ISLNK(inode->i_mode)) {
		kfree(inode->i_link);
		inode->i_link = nullptr;
	}
	clear_inode(inode);
}

static constinit const struct super_operations rootfs_ops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = rootfs_evict_inode,
	.statfs = simple_statfs,
};

int rootfs_fill_super(struct super_block *sb, void *data, int silent)
{
	struct inode *inode;

	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = ROOTFS_MAGIC;
	sb->s_op = &rootfs_ops;
	sb->s_time_gran = 1;

	inode = rootfs_get_inode(sb, nullptr, S_IFDIR | 0755, 0);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return 0;
}

static unsigned long rootfs_mounted;
static bool rootfs_is_tmpfs;

/* The root is mounted once per boot; later mounts of the type find no device. */
static struct dentry *rootfs_mount(struct file_system_type *fs_type, int flags,
				   const char *dev_name, void *data)
{
	if (test_and_set_bit(0, &rootfs_mounted))
		return (struct dentry *)ERR_PTR(-ENODEV);
	return mount_nodev(fs_type, flags, data, rootfs_is_tmpfs ? shmem_fill_super : rootfs_fill_super);
}

static struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.mount = rootfs_mount,
	.kill_sb = kill_litter_super,
};

int init_rootfs(void)
{
	int err = register_filesystem(&rootfs_fs_type);

	if (err)
		return err;
	/*
	 * tmpfs backs the root unless a root device is named or "rootfstype="
	 * asks for something else; it needs its inode cache and internal mount
	 * first.
	 */
	if ((!root_fs_names || strstr(root_fs_names, "tmpfs")) && !saved_root_name[0]) {
		if (shmem_init() == 0)
			rootfs_is_tmpfs = true;
		else
			pr_err("rootfs: tmpfs unavailable, the root keeps its data in plain memory\n");
	}
	return 0;
}
