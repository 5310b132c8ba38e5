/*
 * File status as the file-system core hands it around (kstat), the calls
 * that fill it, and the inode's byte-usage counter.
 */
#pragma once
#include <varno/types.h>
#include <varno/kdev_t.h>
#include <varno/uidgid.h>
#include <varno/time64.h>
#include <uapi/varno/stat.h>

struct inode;
struct path;

struct kstat {
	u64 ino;
	dev_t dev;
	u16 mode;
	u32 nlink;
	kuid_t uid;
	kgid_t gid;
	dev_t rdev;
	s64 size;
	struct timespec64 atime;
	struct timespec64 mtime;
	struct timespec64 ctime;
	unsigned long blksize;
	u64 blocks;
};

#ifdef __cplusplus
extern "C" {
#endif

void generic_fillattr(struct inode *inode, struct kstat *stat);
int vfs_getattr_nosec(const struct path *path, struct kstat *stat);
int vfs_getattr(const struct path *path, struct kstat *stat);
int vfs_fstat(unsigned int fd, struct kstat *stat);
int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flag);
int vfs_stat(const char __user *name, struct kstat *stat);
int vfs_lstat(const char __user *name, struct kstat *stat);

/* Copy a kstat out as the native, old and 32-bit records: 0, -EOVERFLOW or -EFAULT. */
int cp_new_stat(const struct kstat *stat, struct stat __user *statbuf);
int cp_old_stat(const struct kstat *stat, struct __old_kernel_stat __user *statbuf);
int cp_stat64(struct stat64 __user *ubuf, const struct kstat *stat);
int cp_compat_stat(const struct kstat *stat, struct compat_stat __user *ubuf);

/* Byte usage: i_blocks in 512-byte units plus i_bytes (0..511). */
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);

#ifdef __cplusplus
}
#endif
