/*
 * The system calls that open, create, remove and rename names and read
 * symbolic links.
 */
#pragma once
#include <varno/types.h>
#include <varno/fs.h>

#ifdef __cplusplus
extern "C" {
#endif
long sys_open(const char __user *filename, int flags, umode_t mode);
long sys_openat(int dfd, const char __user *filename, int flags, umode_t mode);
long sys_creat(const char __user *pathname, umode_t mode);
long sys_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned int dev);
long sys_mknod(const char __user *filename, umode_t mode, unsigned int dev);
long sys_mkdirat(int dfd, const char __user *pathname, umode_t mode);
long sys_mkdir(const char __user *pathname, umode_t mode);
long sys_symlinkat(const char __user *oldname, int newdfd, const char __user *newname);
long sys_symlink(const char __user *oldname, const char __user *newname);
long sys_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
		int flags);
long sys_link(const char __user *oldname, const char __user *newname);
long sys_rmdir(const char __user *pathname);
long sys_unlinkat(int dfd, const char __user *pathname, int flag);
long sys_unlink(const char __user *pathname);
long sys_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
		   unsigned int flags);
long sys_renameat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname);
long sys_rename(const char __user *oldname, const char __user *newname);
long sys_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz);
long sys_readlink(const char __user *path, char __user *buf, int bufsiz);
#ifdef __cplusplus
}
#endif
