/*
 * kernfs inodes. Inodes are caches: every node keeps its own owner, mode,
 * times, security label and extended attributes in an attribute record
 * made on first need, and an inode is refreshed from its node whenever its
 * attributes are read or checked.
 */
#include "kernfs-internal.h"
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/stat.h>
#include <varno/slab.h>
#include <varno/pagemap.h>
#include <varno/security.h>
#include <varno/timekeeping.h>
#include <varno/uidgid.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>

namespace {

/* Serialises the creation of attribute records; some callers lack kernfs_mutex. */
DEFINE_MUTEX(iattr_mutex);

// The simple_ helpers work on the page cache alone; there is no backing store to read from or
// write to.
constinit const struct address_space_operations kernfs_aops = {
	.readpage = simple_readpage,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

// Copies the node's state into the inode. Without an attribute record only the mode and the link
// count are refreshed, and owner and times stay as the inode has them.
void kernfs_refresh_inode_locked(struct kernfs_node *kn, struct inode *inode)
{
	lockdep_assert_held(&kernfs_mutex);
	struct kernfs_iattrs *attrs = kn->iattr;

	inode->i_mode = kn->mode;
	if (attrs) {
		u32 gran = inode->i_sb->s_time_gran;

		inode->i_uid = attrs->ia_iattr.ia_uid;
		inode->i_gid = attrs->ia_iattr.ia_gid;
		// Times are cut to the super block's granularity; kernfs_fill_super sets it to 1, so
		// nanoseconds survive.
		inode->i_atime = timespec64_trunc(attrs->ia_iattr.ia_atime, gran);
		inode->i_mtime = timespec64_trunc(attrs->ia_iattr.ia_mtime, gran);
		inode->i_ctime = timespec64_trunc(attrs->ia_iattr.ia_ctime, gran);
		if (attrs->ia_secdata)
			security_inode_notifysecctx(inode, attrs->ia_secdata, attrs->ia_secdata_len);
	}
	// Two links for the directory's own name and its dot entry, plus one dot-dot from each
	// subdirectory: three subdirectories give 5.
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(inode, (unsigned int)kn->dir.subdirs + 2);
}

void kernfs_init_inode_locked(struct kernfs_node *kn, struct inode *inode)
{
	lockdep_assert_held(&kernfs_mutex);
	// This reference belongs to i_private and is dropped by kernfs_evict_inode, so a node outlives
	// its inodes.
	kernfs_get(kn);
	inode->i_private = kn;
	inode->i_mapping->a_ops = &kernfs_aops;
	inode->i_op = &kernfs_iops;
	inode->i_mode = kn->mode;
	// Defaults for a node without a record; the refresh below overwrites them when there is one.
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	kernfs_refresh_inode_locked(kn, inode);

	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		inode->i_op = &kernfs_dir_iops;
		inode->i_fop = &kernfs_dir_fops;
		// Comes after the directory tables are set, because it replaces them with those of a
		// permanently empty directory.
		if (kn->flags & KERNFS_EMPTY_DIR)
			make_empty_dir_inode(inode);
		break;
	case KERNFS_FILE:
		inode->i_size = kn->attr.size;
		inode->i_fop = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		inode->i_op = &kernfs_symlink_iops;
		break;
	default:
		BUG();
	}
	// Must stay last: it clears I_NEW and wakes lookups waiting for this inode, which may then use
	// each field.
	unlock_new_inode(inode);
}

// The handler strips the prefix, but the store is keyed by full name, so it is put back. Trusted
// and security names can then share one list. Even a get creates the record, hence -ENOMEM.
int kernfs_xattr_get(const struct xattr_handler *handler, struct dentry *unused,
		     struct inode *inode, const char *suffix, void *value, size_t size)
{
	const char *name = xattr_full_name(handler, suffix);
	struct kernfs_iattrs *attrs = kernfs_iattrs((struct kernfs_node *)inode->i_private);

	if (!attrs)
		return -ENOMEM;
	return simple_xattr_get(&attrs->xattrs, name, value, size);
}

int kernfs_xattr_set(const struct xattr_handler *handler, struct dentry *unused,
		     struct inode *inode, const char *suffix, const void *value, size_t size,
		     int flags)
{
	const char *name = xattr_full_name(handler, suffix);
	struct kernfs_iattrs *attrs = kernfs_iattrs((struct kernfs_node *)inode->i_private);

	if (!attrs)
		return -ENOMEM;
	return simple_xattr_set(&attrs->xattrs, name, value, size, flags);
}

/* The node keeps the label the security module gives back, not the bytes written. */
int kernfs_security_xattr_set(const struct xattr_handler *handler, struct dentry *unused,
			      struct inode *inode, const char *suffix, const void *value,
			      size_t size, int flags)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs((struct kernfs_node *)inode->i_private);
	void *secdata = nullptr;
	u32 secdata_len = 0;
	int error;

	if (!attrs)
		return -ENOMEM;
	// The security module judges and applies the label first; if it refuses, the node's record is
	// left as it was.
	error = security_inode_setsecurity(inode, suffix, value, size, flags);
	if (error)
		return error;
	error = security_inode_getsecctx(inode, &secdata, &secdata_len);
	if (error)
		return error;

	// Pointer and length change together under kernfs_mutex, because kernfs_refresh_inode_locked
	// passes both to the security module and must not see a new pointer with an old length.
	mutex_lock(&kernfs_mutex);
	void *old = attrs->ia_secdata;
	u32 old_len = attrs->ia_secdata_len;
	attrs->ia_secdata = secdata;
	attrs->ia_secdata_len = secdata_len;
	mutex_unlock(&kernfs_mutex);

	// The old label is released only after the swap, when a refresh can no longer pick it up.
	if (old)
		security_release_secctx((char *)old, old_len);
	return 0;
}

constinit const struct xattr_handler kernfs_trusted_xattr_handler = {
	.prefix = XATTR_TRUSTED_PREFIX,
	.get = kernfs_xattr_get,
	.set = kernfs_xattr_set,
};

constinit const struct xattr_handler kernfs_security_xattr_handler = {
	.prefix = XATTR_SECURITY_PREFIX,
	.get = kernfs_xattr_get,
	.set = kernfs_security_xattr_set,
};

} // namespace

// The closing NULL ends the table for the code that walks it.
constinit const struct xattr_handler *kernfs_xattr_handlers[] = {
	&kernfs_trusted_xattr_handler,
	&kernfs_security_xattr_handler,
	nullptr,
};

constinit const struct inode_operations kernfs_iops = {
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};

// Returns the node's one record, making it on the first call, or NULL when memory is short.
// iattr_mutex keeps two first callers from each making one. It may be taken inside kernfs_mutex,
// as __kernfs_setattr does, so the reverse order must not be used.
extern "C" struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn)
{
	MutexGuard guard(iattr_mutex);
	struct kernfs_iattrs *attrs;
	struct iattr *iattrs;

	if (kn->iattr)
		return kn->iattr;
	attrs = (struct kernfs_iattrs *)kzalloc(sizeof(struct kernfs_iattrs), GFP_KERNEL);
	if (!attrs)
		return nullptr;
	iattrs = &attrs->ia_iattr;
	iattrs->ia_mode = kn->mode;
	iattrs->ia_uid = GLOBAL_ROOT_UID;
	iattrs->ia_gid = GLOBAL_ROOT_GID;
	ktime_get_real_ts64(&iattrs->ia_atime);
	iattrs->ia_mtime = iattrs->ia_atime;
	iattrs->ia_ctime = iattrs->ia_atime;
	simple_xattrs_init(&attrs->xattrs);
	/*
	 * Published only when whole: a refresh under kernfs_mutex reads the
	 * record without iattr_mutex, and must not copy zero times from it.
	 */
	AtomicRef(kn->iattr).store(attrs, MemoryOrder::Release);
	return attrs;
}

// Changes only the fields flagged in ia_valid. It takes no kernfs_mutex itself; kernfs_setattr and
// kernfs_iop_setattr hold it, so a refresh does not see half a change.
extern "C" int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
	struct iattr *iattrs;
	unsigned int ia_valid = iattr->ia_valid;

	if (!attrs)
		return -ENOMEM;
	iattrs = &attrs->ia_iattr;
	if (ia_valid & IATTR_UID)
		iattrs->ia_uid = iattr->ia_uid;
	if (ia_valid & IATTR_GID)
		iattrs->ia_gid = iattr->ia_gid;
	if (ia_valid & IATTR_ATIME)
		iattrs->ia_atime = iattr->ia_atime;
	if (ia_valid & IATTR_MTIME)
		iattrs->ia_mtime = iattr->ia_mtime;
	if (ia_valid & IATTR_CTIME)
		iattrs->ia_ctime = iattr->ia_ctime;
	if (ia_valid & IATTR_MODE) {
		iattrs->ia_mode = iattr->ia_mode;
		// The refresh takes the mode from kn->mode, not from the record, so both copies must
		// change together.
		kn->mode = iattr->ia_mode;
	}
	return 0;
}

extern "C" int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	MutexGuard guard(kernfs_mutex);
	return __kernfs_setattr(kn, iattr);
}

// Checks first, then the node, then the inode: a failure in either of the first two steps leaves
// the inode unchanged.
extern "C" int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	int error;

	if (!kn)
		return -EINVAL;

	MutexGuard guard(kernfs_mutex);
	error = setattr_prepare(dentry, iattr);
	if (error)
		return error;
	error = __kernfs_setattr(kn, iattr);
	if (error)
		return error;
	/* Sizes are the node's own; a size change is ignored. */
	setattr_copy(inode, iattr);
	return 0;
}

extern "C" ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs(kernfs_dentry_node(dentry));

	if (!attrs)
		return -ENOMEM;
	return simple_xattr_list(d_inode(dentry), &attrs->xattrs, buf, size);
}

// The inode may lag behind its node, for example after kernfs_setattr, so it is refreshed before
// the attributes are reported.
extern "C" int kernfs_iop_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
	struct inode *inode = d_inode(dentry);
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;

	mutex_lock(&kernfs_mutex);
	kernfs_refresh_inode_locked(kn, inode);
	mutex_unlock(&kernfs_mutex);
	generic_fillattr(inode, stat);
	return 0;
}

extern "C" int kernfs_iop_permission(struct inode *inode, int mask)
{
	struct kernfs_node *kn;

	// The refresh takes a mutex and may sleep, which a lockless path walk forbids; -ECHILD makes
	// the walk start again in blocking mode.
	if (mask & MAY_NOT_BLOCK)
		return -ECHILD;
	kn = (struct kernfs_node *)inode->i_private;
	mutex_lock(&kernfs_mutex);
	kernfs_refresh_inode_locked(kn, inode);
	mutex_unlock(&kernfs_mutex);
	return generic_permission(inode, mask);
}

// The caller must hold kernfs_mutex, which the initialisation asserts. A cached inode comes back
// as it is, and only a fresh one, marked I_NEW, is filled in. NULL means no memory.
extern "C" struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
	struct inode *inode = iget_locked(sb, kn->ino);

	if (inode && (inode->i_state & I_NEW))
		kernfs_init_inode_locked(kn, inode);
	return inode;
}

extern "C" void kernfs_evict_inode(struct inode *inode)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;

	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	// Last, since this may free the node; it pairs with the kernfs_get in
	// kernfs_init_inode_locked.
	kernfs_put(kn);
}
