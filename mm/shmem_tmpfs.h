/*
 * What the tmpfs halves share: the super-block and inode code
 * (mm/shmem_fs.cpp) and the file code (mm/shmem_file.cpp).
 */
#pragma once
#include <varno/shmem_fs.h>

struct vfsmount;

#define TMPFS_MAGIC 0x01021994

/* Every name in a tmpfs directory adds this much to the directory's size. */
#define BOGO_DIRENT_SIZE 20

#ifdef __cplusplus
extern "C" {
#endif

/* The internal instance shmem files are made on, or the start-up error as an error pointer. */
extern struct vfsmount *shm_mnt;

extern const struct file_operations shmem_file_operations;
extern const struct inode_operations shmem_inode_operations;

long sys_memfd_create(const char *uname, unsigned int flags);

#ifdef __cplusplus
}
#endif
