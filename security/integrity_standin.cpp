/*
 * STAND-IN for the integrity measurement and appraisal, until they are
 * built: nothing is measured or appraised, so every question the security
 * framework asks after the modules is answered "allowed", and no inode is
 * ever in the integrity cache.
 */
#include <varno/integrity.h>

extern "C" {

int ima_bprm_check(struct varno_binprm *bprm) { return 0; }
int ima_file_mmap(struct file *file, unsigned long prot) { return 0; }
int ima_read_file(struct file *file, enum kernel_read_file_id id) { return 0; }
int ima_post_read_file(struct file *file, void *buf, loff_t size, enum kernel_read_file_id id) { return 0; }

int ima_inode_setxattr(struct dentry *dentry, const char *xattr_name, const void *xattr_value,
		       size_t xattr_value_len)
{
	return 0;
}

int ima_inode_removexattr(struct dentry *dentry, const char *xattr_name) { return 0; }
void ima_inode_post_setattr(struct dentry *dentry) {}
void integrity_inode_free(struct inode *inode) {}

} // extern "C"
