/*
 * What the parts of the file-system core share among themselves and nobody
 * outside fs/ may call. Each area keeps its declarations in its own block.
 */
#pragma once
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/namei.h>

/* Dentry cache. */

/* Inode cache. */

/* Super blocks and file-system types. */

/* Mounts. */

/* Path walk and permission. */

/* Open files and name operations. */

/* Attributes, directory reading, extended attributes and ACLs. */
#ifdef __cplusplus
extern "C" {
#endif
struct posix_acl;
/* ACL rewrites on a private copy: at creation (0 equivalent to the mode, 1 not) and at chmod. */
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p);
int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode);
/* The directory-reading calls on an open file whose position lock the caller holds. */
struct varno_dirent;
struct varno_dirent64;
struct old_varno_dirent;
long do_old_readdir(struct file *file, struct old_varno_dirent __user *dirent);
long do_getdents(struct file *file, struct varno_dirent __user *dirent, unsigned int count);
long do_getdents64(struct file *file, struct varno_dirent64 __user *dirent, unsigned int count);
#ifdef __cplusplus
}
#endif
