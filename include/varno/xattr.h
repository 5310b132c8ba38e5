/*
 * Extended attributes: the name spaces, the handler table a file system
 * serves them through, the checked and unchecked kernel calls, and the
 * in-memory attribute list of in-memory file systems.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/gfp.h>

struct dentry;
struct inode;

#define XA_CREATE	0x1	/* fail if the attribute exists */
#define XA_REPLACE	0x2	/* fail if it does not */

#define XATTR_NAME_MAX	255
#define XATTR_SIZE_MAX	65536
#define XATTR_LIST_MAX	65536

#define XATTR_SECURITY_PREFIX	"security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX	"system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX	"trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX	"user."
#define XATTR_USER_PREFIX_LEN	(sizeof(XATTR_USER_PREFIX) - 1)

#define XATTR_NAME_POSIX_ACL_ACCESS	"system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT	"system.posix_acl_default"
#define XATTR_NAME_CAPS			"security.capability"

struct xattr_handler {
	const char *name;	/* the full name served (exact match), or NULL */
	const char *prefix;	/* the prefix served, or NULL */
	int flags;		/* the handler's own (ACL handlers: the ACL kind) */
	bool (*list)(struct dentry *dentry);
	int (*get)(const struct xattr_handler *, struct dentry *dentry, struct inode *inode,
		   const char *name, void *buffer, size_t size);
	int (*set)(const struct xattr_handler *, struct dentry *dentry, struct inode *inode,
		   const char *name, const void *buffer, size_t size, int flags);
};

/* One attribute a security module gives a new inode: the name has no "security." prefix. */
struct xattr {
	const char *name;
	void *value;
	size_t value_len;
};

struct simple_xattrs {
	struct list_head head;
	spinlock_t lock;
};

struct simple_xattr {
	struct list_head list;
	char *name;
	size_t size;
	char value[];
};

#ifdef __cplusplus
extern "C" {
#endif

const char *xattr_full_name(const struct xattr_handler *handler, const char *name);
int xattr_permission(struct inode *inode, const char *name, int mask);
const struct xattr_handler *xattr_resolve_name(struct inode *inode, const char **name);

ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value,
		       size_t size);
int __vfs_setxattr(struct dentry *dentry, struct inode *inode, const char *name, const void *value,
		   size_t size, int flags);
int __vfs_removexattr(struct dentry *dentry, const char *name);
int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size,
			  int flags);

ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size);
int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
int vfs_removexattr(struct dentry *dentry, const char *name);
ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value,
			   size_t xattr_size, gfp_t flags);
ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name);

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size);
int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
		     size_t size, int flags);
ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs, char *buffer,
			  size_t size);
void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
/* Frees every entry (the owner is going away). */
void simple_xattrs_free(struct simple_xattrs *xattrs);

#ifdef __cplusplus
}
#endif

static inline void simple_xattrs_init(struct simple_xattrs *xattrs)
{
	INIT_LIST_HEAD(&xattrs->head);
	spin_lock_init(&xattrs->lock);
}
