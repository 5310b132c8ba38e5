/*
 * System calls of the stat family, attribute changes, the utime family,
 * directory reading and extended attributes.
 */
#pragma once
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/compiler.h>

struct stat;
struct stat64;
struct compat_stat;
struct __old_kernel_stat;
struct timespec;
struct timeval;
struct utimbuf;
struct varno_dirent;
struct varno_dirent64;
struct old_varno_dirent;
typedef u16 umode_t;

#ifdef __cplusplus
extern "C" {
#endif
long sys_stat(const char __user *filename, struct __old_kernel_stat __user *statbuf);
long sys_lstat(const char __user *filename, struct __old_kernel_stat __user *statbuf);
long sys_fstat(unsigned int fd, struct __old_kernel_stat __user *statbuf);
long sys_newstat(const char __user *filename, struct stat __user *statbuf);
long sys_newlstat(const char __user *filename, struct stat __user *statbuf);
long sys_newfstatat(int dfd, const char __user *filename, struct stat __user *statbuf, int flag);
long sys_newfstat(unsigned int fd, struct stat __user *statbuf);
long sys32_stat64(const char __user *filename, struct stat64 __user *statbuf);
long sys32_lstat64(const char __user *filename, struct stat64 __user *statbuf);
long sys32_fstat64(unsigned int fd, struct stat64 __user *statbuf);
long sys32_fstatat(unsigned int dfd, const char __user *filename, struct stat64 __user *statbuf,
		   int flag);
long compat_sys_newstat(const char __user *filename, struct compat_stat __user *statbuf);
long compat_sys_newlstat(const char __user *filename, struct compat_stat __user *statbuf);
long compat_sys_newfstatat(unsigned int dfd, const char __user *filename,
			   struct compat_stat __user *statbuf, int flag);
long compat_sys_newfstat(unsigned int fd, struct compat_stat __user *statbuf);

long sys_truncate(const char __user *path, long length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_fchmod(unsigned int fd, umode_t mode);
long sys_fchmodat(int dfd, const char __user *filename, umode_t mode);
long sys_chmod(const char __user *filename, umode_t mode);
long sys_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag);
long sys_chown(const char __user *filename, uid_t user, gid_t group);
long sys_lchown(const char __user *filename, uid_t user, gid_t group);
long sys_fchown(unsigned int fd, uid_t user, gid_t group);
long compat_sys_truncate(const char __user *path, s32 length);
long compat_sys_ftruncate(unsigned int fd, u32 length);
long sys_fallocate(int fd, int mode, loff_t offset, loff_t len);
long sys_vhangup(void);

struct file;
struct inode;
/* Space preallocation (FALLOC_FL_* modes) through the file's fallocate routine. */
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
/* Attribute copies of stacked file systems: size and blocks; every attribute and the link count. */
void fsstack_copy_inode_size(struct inode *dst, struct inode *src);
void fsstack_copy_attr_all(struct inode *dest, const struct inode *src);

long sys_utimensat(int dfd, const char __user *filename, const struct timespec __user *utimes,
		   int flags);
long sys_futimesat(int dfd, const char __user *filename, const struct timeval __user *utimes);
long sys_utimes(const char __user *filename, const struct timeval __user *utimes);
long sys_utime(const char __user *filename, const struct utimbuf __user *times);

long sys_getdents(unsigned int fd, struct varno_dirent __user *dirent, unsigned int count);
long sys_getdents64(unsigned int fd, struct varno_dirent64 __user *dirent, unsigned int count);
long sys_old_readdir(unsigned int fd, struct old_varno_dirent __user *dirent, unsigned int count);

long sys_setxattr(const char __user *pathname, const char __user *name, const void __user *value,
		  size_t size, int flags);
long sys_lsetxattr(const char __user *pathname, const char __user *name, const void __user *value,
		   size_t size, int flags);
long sys_fsetxattr(int fd, const char __user *name, const void __user *value, size_t size,
		   int flags);
long sys_getxattr(const char __user *pathname, const char __user *name, void __user *value,
		  size_t size);
long sys_lgetxattr(const char __user *pathname, const char __user *name, void __user *value,
		   size_t size);
long sys_fgetxattr(int fd, const char __user *name, void __user *value, size_t size);
long sys_listxattr(const char __user *pathname, char __user *list, size_t size);
long sys_llistxattr(const char __user *pathname, char __user *list, size_t size);
long sys_flistxattr(int fd, char __user *list, size_t size);
long sys_removexattr(const char __user *pathname, const char __user *name);
long sys_lremovexattr(const char __user *pathname, const char __user *name);
long sys_fremovexattr(int fd, const char __user *name);
#ifdef __cplusplus
}
#endif
