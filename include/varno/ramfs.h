/*
 * ramfs: the simplest in-memory file system. A file's data is its page-cache
 * pages, never written back and never evicted; every name is a dentry
 * pinned by one extra reference from creation to unlink. It also backs the
 * initial root file system when that is not a tmpfs.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>

struct dentry;
struct file_operations;
struct file_system_type;
struct inode;
struct inode_operations;
struct super_block;

#define RAMFS_MAGIC 0x858458f6
/* Permission bits of a new instance's root. */
#define RAMFS_DEFAULT_MODE 0755

struct ramfs_mount_opts {
	umode_t mode;
};

struct ramfs_fs_info {
	struct ramfs_mount_opts mount_opts;
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;
extern const struct inode_operations ramfs_dir_inode_operations;

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
			      dev_t dev);
int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname);
int ramfs_fill_super(struct super_block *sb, void *data, int silent);
struct dentry *ramfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
			   void *data);
void ramfs_kill_sb(struct super_block *sb);
/* Registers the "ramfs" type; only the first call does anything. */
int init_ramfs_fs(void);
#ifdef __cplusplus
}
#endif
