/*
 * Syncing files and file systems (fs/sync.cpp): fsync of a byte range or a
 * whole file, and the system calls sync of every file system, syncfs of the
 * file system of a descriptor, fsync and fdatasync of one file,
 * sync_file_range of a byte range of one.
 */
#pragma once
#include <varno/types.h>
#include <uapi/varno/fs.h>

struct file;

#ifdef __cplusplus
extern "C" {
#endif
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(struct file *file, int datasync);
long sys_sync(void);
long sys_syncfs(int fd);
long sys_fsync(unsigned int fd);
long sys_bdflush(int func, long data);
long sys_fdatasync(unsigned int fd);
long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes);
#ifdef __cplusplus
}
#endif
