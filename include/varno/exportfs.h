/*
 * File handles: the identifier a file system encodes an inode as, so that
 * the file can be opened again by handle.
 */
#pragma once
#include <varno/types.h>

/* Handle types of the generic 32-bit inode handles. */
enum fid_type {
	FILEID_ROOT = 0,
	FILEID_INO32_GEN = 1,		/* inode number, generation */
	FILEID_INO32_GEN_PARENT = 2,	/* the same plus the parent's */
	FILEID_INVALID = 0xff,
};

struct fid {
	union {
		struct {
			u32 ino;
			u32 gen;
			u32 parent_ino;
			u32 parent_gen;
		} i32;
		u32 raw[0];
	};
};

/* Encoding, decoding and reconnection of file handles (fs/exportfs/expfs.cpp, fs/fhandle.cpp). */
struct dentry;
struct inode;
struct super_block;
struct vfsmount;
struct iattr;

/* What a file system that hands out file handles provides (the super block's s_export_op). */
struct export_operations {
	int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
	struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
	int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
	struct dentry *(*get_parent)(struct dentry *child);
	int (*commit_metadata)(struct inode *inode);
	int (*get_uuid)(struct super_block *sb, u8 *buf, u32 *len, u64 *offset);
	int (*map_blocks)(struct inode *inode, loff_t offset, u64 len, void *iomap, bool write,
			  u32 *device_generation);
	int (*commit_blocks)(struct inode *inode, void *iomaps, int nr_iomaps, struct iattr *iattr);
};

/* The user's handle: a header of 8 bytes and up to MAX_HANDLE_SZ bytes of body. */
struct file_handle {
	u32 handle_bytes;
	int handle_type;
	unsigned char f_handle[];
};
#define MAX_HANDLE_SZ 128

#ifdef __cplusplus
extern "C" {
#endif
int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent);
int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable);
struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
				  int (*acceptable)(void *, struct dentry *), void *context);
long sys_name_to_handle_at(int dfd, const char __user *name, struct file_handle __user *handle,
			   int __user *mnt_id, int flag);
long sys_open_by_handle_at(int mountdirfd, struct file_handle __user *handle, int flags);
long compat_sys_open_by_handle_at(int mountdirfd, struct file_handle __user *handle, int flags);
#ifdef __cplusplus
}
#endif
