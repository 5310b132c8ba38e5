/* What the two halves of debugfs share: the proxy operation tables the inodes carry. */
#pragma once
#include <varno/fs.h>

extern "C" {
/* Files of debugfs_create_file: every open gets its own fenced forwarding table. */
extern const struct file_operations debugfs_full_proxy_file_operations;
/* Files of debugfs_create_file_unsafe and the typed files: only the open is fenced. */
extern const struct file_operations debugfs_open_proxy_file_operations;
/* Files created without operations: empty to read, writes accepted and dropped. */
extern const struct file_operations debugfs_noop_file_operations;
}

/*
 * The creator's real operations of a file, kept in its dentry. The pointer
 * is stored as void * in d_fsdata; the file's inode carries a proxy table.
 */
static inline const struct file_operations *debugfs_real_fops(const struct file *file)
{
	return static_cast<const struct file_operations *>(file->f_path.dentry->d_fsdata);
}

/*
 * A file's dentry lets go of its inode: frees what the creation call
 * allocated for the file beside the caller's data, then drops the inode.
 */
void debugfs_d_iput(struct dentry *dentry, struct inode *inode);
