/*
 * STAND-IN for the page cache of the root file system's regular files: each
 * file's contents are one growable kernel buffer hung on its mapping. The
 * page-cache issue replaces this (and fs/ramfs_data_standin.cpp) with the
 * page cache and the generic read and write paths.
 */
#pragma once
#include <varno/fs.h>

#ifdef __cplusplus
extern "C" {
#endif
/* The file operations of the root file system's regular files. */
extern const struct file_operations ramfs_data_file_operations;
/* Sets i_size and trims or zero-extends the file's contents to it. */
void truncate_setsize(struct inode *inode, loff_t newsize);
/* Frees the contents of an inode being evicted. */
void ramfs_data_evict(struct inode *inode);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* The generic fsync's page-cache and metadata writes: nothing is ever dirty in memory here. */
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int sync_inode_metadata(struct inode *inode, int wait);
#ifdef __cplusplus
}
#endif
