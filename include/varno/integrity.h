/*
 * What the security framework asks the integrity measurement and appraisal
 * once the modules have agreed: 0 allows, a negative error refuses.
 */
#pragma once
#include <varno/types.h>
#include <varno/kernel_read_file.h>

struct dentry;
struct file;
struct inode;
struct varno_binprm;

extern "C" {
/* After a successful open: measured (and appraised) as the policy says; mask holds MAY_READ/WRITE/EXEC. */
int ima_file_check(struct file *file, int mask, int opened);
/* The final close: the last writer of a changed file makes it measured again at its next use. */
void ima_file_free(struct file *file);
/* A regular file just made by mknod or create, not yet closed by its last writer. */
void ima_post_path_mknod(struct dentry *dentry);
int ima_bprm_check(struct varno_binprm *bprm);
int ima_file_mmap(struct file *file, unsigned long prot);
int ima_read_file(struct file *file, enum kernel_read_file_id id);
int ima_post_read_file(struct file *file, void *buf, loff_t size, enum kernel_read_file_id id);
int ima_inode_setxattr(struct dentry *dentry, const char *xattr_name, const void *xattr_value,
		       size_t xattr_value_len);
int ima_inode_removexattr(struct dentry *dentry, const char *xattr_name);
void ima_inode_post_setattr(struct dentry *dentry);
/* The start-up step for integrity keys: none are loaded in this system. */
void integrity_load_keys(void);
/* Forgets what the integrity cache knows about an inode being freed. */
void integrity_inode_free(struct inode *inode);
}
