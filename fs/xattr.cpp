/*
 * Extended attributes: the name spaces and their permission rules, the
 * dispatch to a super block's handler table, the twelve system calls with
 * their limits, and the in-memory attribute list (simple_xattrs) that
 * in-memory file systems keep their attributes in.
 */
#include <varno/audit.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/dcache.h>
#include <varno/fsnotify.h>
#include <varno/namei.h>
#include <varno/mount.h>
#include <varno/xattr.h>
#include <varno/posix_acl.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/fs_attr_calls.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include "internal.h"

namespace {

// An attribute request passes through layers: a system call finds the file, a do_ function moves
// name and data between user and kernel memory within the size limits, a vfs_ function applies the
// access checks, and for get, set and remove a __vfs_ function resolves the name to a handler and
// calls it. Setting and removing hold the inode lock around the security hook and the handler;
// reading and listing do not take it here. Names in the security name space may be served by a
// security module instead of a handler. The simple_xattrs functions at the end are a store of
// their own, guarded by the list's spinlock.
bool has_prefix(const char *name, const char *prefix, size_t len)
{
	return !strncmp(name, prefix, len);
}

/* The first handler whose name or prefix starts name; *name advances past the prefix. */
const struct xattr_handler *xattr_resolve_name_of(const struct xattr_handler **handlers,
						  const char **name)
{
	// The table ends with a null entry, and a null table counts as empty. Order matters, since the
	// first match wins.
	for (; handlers && *handlers; handlers++) {
		const struct xattr_handler *handler = *handlers;
		// A handler with a prefix serves a family of names; one with only a name serves exactly
		// that name. If both are set, the prefix decides.
		const char *match = handler->prefix ? handler->prefix : handler->name;

		if (!match)
			continue;
		size_t len = strlen(match);

		if (strncmp(*name, match, len))
			continue;
		const char *rest = *name + len;

		// With the prefix "user.", the name "user.color" leaves *name at "color". The bare "user."
		// names no attribute, so the search stops with -EINVAL.
		if (handler->prefix) {
			if (!*rest)
				return (const struct xattr_handler *)ERR_PTR(-EINVAL);
		} else if (*rest) {
			// An exact-name handler does not serve longer names that merely begin with its own, so
			// the search goes on to later handlers.
			continue;
		}
		*name = rest;
		return handler;
	}
	return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
}

void xattr_notify(struct dentry *dentry)
{
	fsnotify_xattr(dentry);
}

} // namespace

// Undoes the advance made by xattr_resolve_name by stepping back over the prefix. The name must
// therefore still point into the full string: with a 5-byte prefix "user.", "color" becomes
// "user.color" again. A copied suffix would have nothing in front of it.
extern "C" const char *xattr_full_name(const struct xattr_handler *handler, const char *name)
{
	size_t prefix_len = strlen(handler->prefix ? handler->prefix : handler->name);

	return name - prefix_len;
}
EXPORT_SYMBOL(xattr_full_name);

// Checks the rules that hold for every name on a write first, then those of the name space.
// Security and system names, and trusted names for a capable caller, return before the mode bits
// are consulted; user names and names with any other prefix go on to inode_permission.
extern "C" int xattr_permission(struct inode *inode, const char *name, int mask)
{
	if (mask & MAY_WRITE) {
		if (inode->i_flags & (IFL_IMMUTABLE | IFL_APPEND))
			return -EPERM;
		/* Writing back ids the file system cannot hold would store wrong ones. */
		if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
			return -EPERM;
	}
	/* The file system and the security modules decide about these. */
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
	    has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
		return 0;
	if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
		// A reader without the capability is told the attribute does not exist, while a writer
		// gets a plain refusal.
		if (!capable(CAP_SYS_ADMIN))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		return 0;
	}
	/*
	 * User attributes only on regular files and directories: on devices and
	 * links the permission bits do not protect the file's data.
	 */
	if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		// In a sticky directory write permission alone is not enough: others who may create
		// entries there must not change the directory's own attributes.
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
		    !inode_owner_or_capable(inode))
			return -EPERM;
	}
	return inode_permission(inode, mask);
}
EXPORT_SYMBOL(xattr_permission);

extern "C" const struct xattr_handler *xattr_resolve_name(struct inode *inode, const char **name)
{
	// A bad inode is reported as an I/O error, to keep it apart from a file system that merely has
	// no attributes.
	if (!(inode->i_opflags & I_OPFLAG_HAS_XATTR)) {
		if (unlikely(is_bad_inode(inode)))
			return (const struct xattr_handler *)ERR_PTR(-EIO);
		return (const struct xattr_handler *)ERR_PTR(-EOPNOTSUPP);
	}
	return xattr_resolve_name_of(inode->i_sb->s_xattr, name);
}
EXPORT_SYMBOL(xattr_resolve_name);

// Makes no permission check; vfs_getxattr is the checked way in. Resolving moves only the local
// name pointer, so the handler sees the suffix while the caller's pointer stays on the full name.
extern "C" ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name,
				  void *value, size_t size)
{
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);

	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	return handler->get(handler, dentry, inode, name, value, size);
}
EXPORT_SYMBOL(__vfs_getxattr);

// Makes no permission check and takes no lock. On the path from vfs_setxattr the inode lock is
// already held.
extern "C" int __vfs_setxattr(struct dentry *dentry, struct inode *inode, const char *name,
			      const void *value, size_t size, int flags)
{
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);

	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	/* An empty value is stored, not taken for a removal. */
	if (size == 0)
		value = "";
	return handler->set(handler, dentry, inode, name, value, size, flags);
}
EXPORT_SYMBOL(__vfs_setxattr);

extern "C" int __vfs_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = d_inode(dentry);
	const struct xattr_handler *handler = xattr_resolve_name(inode, &name);

	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->set)
		return -EOPNOTSUPP;
	// A null value is what tells the handler to remove, as opposed to storing an empty value.
	// XA_REPLACE makes a missing attribute an error; simple_xattr_set, for one, answers -ENODATA.
	return handler->set(handler, dentry, inode, name, nullptr, 0, XA_REPLACE);
}
EXPORT_SYMBOL(__vfs_removexattr);

// Stores the value and sends the notifications, leaving permission checks and the inode lock to
// the caller, as vfs_setxattr does. IFL_NOSEC is cleared before the attempt, so it stays cleared
// even if the store fails.
extern "C" int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value,
				     size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	// Stands for "nobody has handled it yet". It survives when the inode has no attribute support,
	// and a handler may return it too; both lead to the security module below.
	int error = -EAGAIN;
	bool issec = has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);

	if (issec)
		inode->i_flags &= ~IFL_NOSEC;
	if (inode->i_opflags & I_OPFLAG_HAS_XATTR) {
		error = __vfs_setxattr(dentry, inode, name, value, size, flags);
		if (!error) {
			xattr_notify(dentry);
			security_inode_post_setxattr(dentry, name, value, size, flags);
		}
	} else {
		if (unlikely(is_bad_inode(inode)))
			return -EIO;
	}
	// Only security names have this second chance, and the module gets the name without its
	// prefix. For other names the internal -EAGAIN becomes -EOPNOTSUPP and does not reach the
	// caller.
	if (error == -EAGAIN) {
		error = -EOPNOTSUPP;
		if (issec) {
			const char *suffix = name + XATTR_SECURITY_PREFIX_LEN;

			error = security_inode_setsecurity(inode, suffix, value, size, flags);
			if (!error)
				xattr_notify(dentry);
		}
	}
	return error;
}

// The permission check runs before the lock; the security hook and the store run under one hold of
// it, so no other holder of the inode lock can change the attribute between them.
extern "C" int vfs_setxattr(struct dentry *dentry, const char *name, const void *value,
			    size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_WRITE);

	if (error)
		return error;
	inode_lock(inode);
	error = security_inode_setxattr(dentry, name, value, size, flags);
	if (!error)
		error = __vfs_setxattr_noperm(dentry, name, value, size, flags);
	inode_unlock(inode);
	return error;
}
EXPORT_SYMBOL(vfs_setxattr);

// Takes the name without the "security." prefix and returns the value's length or an error.
extern "C" ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value,
				     size_t size)
{
	void *buffer = nullptr;
	ssize_t len;

	// A length query passes false, so the module is not asked for a copy and there is no buffer to
	// free.
	if (!value || !size)
		return security_inode_getsecurity(inode, name, &buffer, false);
	len = security_inode_getsecurity(inode, name, &buffer, true);
	if (len < 0)
		return len;
	// The module allocated the buffer, so it must be freed on the -ERANGE path as well. A 40-byte
	// value offered a 32-byte buffer copies nothing, not a truncated part.
	if ((size_t)len > size)
		len = -ERANGE;
	else
		memcpy(value, buffer, len);
	kfree(buffer);
	return len;
}

// Reads a value into a buffer that grows as needed. On entry *xattr_value is null or a
// krealloc-compatible buffer of xattr_size bytes; the caller owns it throughout and must free it
// even after an error. The length returned does not update the caller's xattr_size.
extern "C" ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value,
				      size_t xattr_size, gfp_t flags)
{
	struct inode *inode = dentry->d_inode;
	const char *suffix = name;
	const struct xattr_handler *handler;
	char *value = *xattr_value;
	int error = xattr_permission(inode, name, MAY_READ);

	if (error)
		return error;
	handler = xattr_resolve_name(inode, &suffix);
	if (IS_ERR(handler))
		return PTR_ERR(handler);
	if (!handler->get)
		return -EOPNOTSUPP;
	// The first call, without a buffer, only asks for the length; the second fetches that many
	// bytes.
	error = handler->get(handler, dentry, inode, suffix, nullptr, 0);
	if (error < 0)
		return error;
	// A 20-byte value with 16 bytes available reallocates to 21, the extra zero byte terminating
	// text values. A buffer that is reused is not cleared, so that terminator is not promised
	// there. If krealloc fails, the old buffer is still valid and still in *xattr_value.
	if (!value || (size_t)error > xattr_size) {
		value = (char *)krealloc(*xattr_value, error + 1, flags);
		if (!value)
			return -ENOMEM;
		memset(value, 0, error + 1);
	}
	// The pointer is handed back whatever this call returns, because krealloc may already have
	// freed the old buffer.
	error = handler->get(handler, dentry, inode, suffix, value, error);
	*xattr_value = value;
	return error;
}

extern "C" ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_READ);

	if (error)
		return error;
	error = security_inode_getxattr(dentry, name);
	if (error)
		return error;
	// A module's answer is final, errors included, except for -EOPNOTSUPP.
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
		ssize_t ret = xattr_getsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size);

		/* Only when no security module serves the name does the file system answer. */
		if (ret != -EOPNOTSUPP)
			return ret;
	}
	return __vfs_getxattr(dentry, inode, name, value, size);
}
EXPORT_SYMBOL(vfs_getxattr);

// No xattr_permission check is made on the names listed; leaving out names the caller may not see
// is up to the listing function, as simple_xattr_list does for trusted ones.
extern "C" ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = d_inode(dentry);
	ssize_t error = security_inode_listxattr(dentry);

	if (error)
		return error;
	if (inode->i_op->listxattr && (inode->i_opflags & I_OPFLAG_HAS_XATTR))
		return inode->i_op->listxattr(dentry, list, size);
	// Without a listing function of the file system, only the names known to security modules are
	// reported. A size of 0 asks for the length, so the range check is skipped then.
	error = security_inode_listsecurity(inode, list, size);
	if (size && (size_t)error > size)
		error = -ERANGE;
	return error;
}
EXPORT_SYMBOL(vfs_listxattr);

extern "C" int vfs_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	int error = xattr_permission(inode, name, MAY_WRITE);

	if (error)
		return error;
	inode_lock(inode);
	error = security_inode_removexattr(dentry, name);
	if (!error)
		error = __vfs_removexattr(dentry, name);
	// Sent only after a successful removal and while the inode lock is still held.
	if (!error)
		xattr_notify(dentry);
	inode_unlock(inode);
	return error;
}
EXPORT_SYMBOL(vfs_removexattr);

// Builds the list from the handler table, so only handlers with a fixed name can appear: a prefix
// alone does not tell which attributes exist. A handler's list callback can hide its name for this
// dentry.
extern "C" ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
	const struct xattr_handler **handlers = dentry->d_sb->s_xattr;
	size_t size = 0;

	// Without a buffer the same selection is only measured, each name counting its terminating
	// NUL.
	if (!buffer) {
		for (; handlers && *handlers; handlers++) {
			const struct xattr_handler *h = *handlers;

			if (h->name && (!h->list || h->list(dentry)))
				size += strlen(h->name) + 1;
		}
		return size;
	}
	for (; handlers && *handlers; handlers++) {
		const struct xattr_handler *h = *handlers;

		if (!h->name || (h->list && !h->list(dentry)))
			continue;
		size_t len = strlen(h->name) + 1;

		// Names already copied stay in the buffer on this failure, so its contents must be ignored
		// after -ERANGE.
		if (len > buffer_size)
			return -ERANGE;
		memcpy(buffer, h->name, len);
		buffer += len;
		buffer_size -= len;
		size += len;
	}
	return size;
}
EXPORT_SYMBOL(generic_listxattr);

// Appends one NUL-terminated name and moves the caller's cursor and remaining size along. With a
// null *buffer it only counts, and the remaining size may then go below zero.
extern "C" int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name)
{
	size_t len = strlen(name) + 1;

	if (*buffer) {
		if (*remaining_size < (ssize_t)len)
			return -ERANGE;
		memcpy(*buffer, name, len);
		*buffer += len;
	}
	*remaining_size -= len;
	return 0;
}

/* The system calls. */

namespace {

// Values under these two names are converted on their way in from and out to user space; other
// values pass through unchanged.
bool is_acl_name(const char *kname)
{
	return !strcmp(kname, XATTR_NAME_POSIX_ACL_ACCESS) ||
	       !strcmp(kname, XATTR_NAME_POSIX_ACL_DEFAULT);
}

/* Copies the user's name into kname (XATTR_NAME_MAX + 1 bytes): 0, -ERANGE or -EFAULT. */
int copy_xattr_name(char *kname, const char __user *name)
{
	long len = strncpy_from_user(kname, name, XATTR_NAME_MAX + 1);

	// A result equal to the full buffer size means no terminating NUL was found, so kname is not a
	// usable string. An empty name gets the same error.
	if (len == 0 || len == XATTR_NAME_MAX + 1)
		return -ERANGE;
	return len < 0 ? (int)len : 0;
}

// Tries kmalloc quietly and falls back to vmalloc, since a large value may find no contiguous
// memory. The result may come from either, so it must be released with kvfree.
void *xattr_buffer_alloc(size_t size, bool zero)
{
	void *p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN | (zero ? __GFP_ZERO : 0));

	if (!p)
		p = zero ? vzalloc(size) : vmalloc(size);
	return p;
}

} // namespace

/*
 * The bodies of the system calls once the file is found: user name and
 * value in, limits applied, the checked vfs operation, user buffer out.
 */
extern "C" long do_setxattr(struct dentry *d, const char __user *name, const void __user *value,
			    size_t size, int flags)
{
	char kname[XATTR_NAME_MAX + 1];
	void *kvalue = nullptr;
	long error;

	if (flags & ~(XA_CREATE | XA_REPLACE))
		return -EINVAL;
	error = copy_xattr_name(kname, name);
	if (error)
		return error;
	if (size) {
		// An oversized value is refused before anything is allocated. Reading clamps the size
		// instead, because a large buffer there is only an upper bound.
		if (size > XATTR_SIZE_MAX)
			return -E2BIG;
		kvalue = xattr_buffer_alloc(size, false);
		if (!kvalue)
			return -ENOMEM;
		if (copy_from_user(kvalue, value, size)) {
			error = -EFAULT;
			goto out;
		}
		if (is_acl_name(kname))
			posix_acl_fix_xattr_from_user(kvalue, size);
	}
	error = vfs_setxattr(d, kname, kvalue, size, flags);
out:
	// Also reached with size 0, where kvalue is still null and kvfree does nothing.
	kvfree(kvalue);
	return error;
}

extern "C" ssize_t do_getxattr(struct dentry *d, const char __user *name, void __user *value,
			       size_t size)
{
	char kname[XATTR_NAME_MAX + 1];
	void *kvalue = nullptr;
	ssize_t error;

	error = copy_xattr_name(kname, name);
	if (error)
		return error;
	if (size) {
		if (size > XATTR_SIZE_MAX)
			size = XATTR_SIZE_MAX;
		// Zeroed, so that a handler reporting more bytes than it wrote cannot pass old kernel
		// memory to the user.
		kvalue = xattr_buffer_alloc(size, true);
		if (!kvalue)
			return -ENOMEM;
	}
	// With size 0 the buffer is null and the call returns the value's length without copying
	// anything to the user.
	error = vfs_getxattr(d, kname, kvalue, size);
	if (error > 0) {
		if (is_acl_name(kname))
			posix_acl_fix_xattr_to_user(kvalue, error);
		if (size && copy_to_user(value, kvalue, error))
			error = -EFAULT;
	} else if (error == -ERANGE && size >= XATTR_SIZE_MAX) {
		/* The file system holds a value no caller can receive. */
		error = -E2BIG;
	}
	kvfree(kvalue);
	return error;
}

extern "C" ssize_t do_listxattr(struct dentry *d, char __user *list, size_t size)
{
	char *klist = nullptr;
	ssize_t error;

	if (size) {
		if (size > XATTR_LIST_MAX)
			size = XATTR_LIST_MAX;
		// Not zeroed, unlike the buffer in do_getxattr, so a listing function must write every
		// byte it counts in its result.
		klist = (char *)xattr_buffer_alloc(size, false);
		if (!klist)
			return -ENOMEM;
	}
	error = vfs_listxattr(d, klist, size);
	if (error > 0) {
		if (size && copy_to_user(list, klist, error))
			error = -EFAULT;
	} else if (error == -ERANGE && size >= XATTR_LIST_MAX) {
		// The buffer was already at the limit, so calling again with a larger one cannot help;
		// -ERANGE would suggest that it could.
		error = -E2BIG;
	}
	kvfree(klist);
	return error;
}

extern "C" long do_removexattr(struct dentry *d, const char __user *name)
{
	char kname[XATTR_NAME_MAX + 1];
	long error = copy_xattr_name(kname, name);

	if (error)
		return error;
	return vfs_removexattr(d, kname);
}

namespace {

// The lookup flags are all that separates setxattr from lsetxattr: LK_FOLLOW acts on a link's
// target, 0 on the link itself. The other path helpers work the same way.
long path_setxattr(const char __user *pathname, const char __user *name, const void __user *value,
		   size_t size, int flags, unsigned int lookup_flags)
{
	return user_path_op(AT_FDCWD, pathname, lookup_flags, true, [&](const struct path *p) {
		return do_setxattr(p->dentry, name, value, size, flags);
	});
}

ssize_t path_getxattr(const char __user *pathname, const char __user *name, void __user *value,
		      size_t size, unsigned int lookup_flags)
{
	return user_path_op(AT_FDCWD, pathname, lookup_flags, false, [&](const struct path *p) {
		return do_getxattr(p->dentry, name, value, size);
	});
}

ssize_t path_listxattr(const char __user *pathname, char __user *list, size_t size,
		       unsigned int lookup_flags)
{
	return user_path_op(AT_FDCWD, pathname, lookup_flags, false,
			    [&](const struct path *p) { return do_listxattr(p->dentry, list, size); });
}

long path_removexattr(const char __user *pathname, const char __user *name,
		      unsigned int lookup_flags)
{
	return user_path_op(AT_FDCWD, pathname, lookup_flags, true,
			    [&](const struct path *p) { return do_removexattr(p->dentry, name); });
}

} // namespace

SYSCALL_DEFINE5(setxattr, const char __user *, pathname, const char __user *, name,
		const void __user *, value, size_t, size, int, flags)
{
	return path_setxattr(pathname, name, value, size, flags, LK_FOLLOW);
}

SYSCALL_DEFINE5(lsetxattr, const char __user *, pathname, const char __user *, name,
		const void __user *, value, size_t, size, int, flags)
{
	return path_setxattr(pathname, name, value, size, flags, 0);
}

SYSCALL_DEFINE5(fsetxattr, int, fd, const char __user *, name, const void __user *, value,
		size_t, size, int, flags)
{
	struct fd f = fdget(fd);
	long error = -EBADF;

	if (!f.file)
		return error;
	audit_file(f.file);
	// Write access to the mount is taken after the descriptor is resolved and given back before
	// fdput, because both calls need the file.
	error = mnt_want_write_file(f.file);
	if (!error) {
		error = do_setxattr(f.file->f_path.dentry, name, value, size, flags);
		mnt_drop_write_file(f.file);
	}
	fdput(f);
	return error;
}

SYSCALL_DEFINE4(getxattr, const char __user *, pathname, const char __user *, name,
		void __user *, value, size_t, size)
{
	return path_getxattr(pathname, name, value, size, LK_FOLLOW);
}

SYSCALL_DEFINE4(lgetxattr, const char __user *, pathname, const char __user *, name,
		void __user *, value, size_t, size)
{
	return path_getxattr(pathname, name, value, size, 0);
}

// Reading takes no write access to the mount, so this works on read-only mounts too.
SYSCALL_DEFINE4(fgetxattr, int, fd, const char __user *, name, void __user *, value, size_t, size)
{
	struct fd f = fdget(fd);
	ssize_t error = -EBADF;

	if (!f.file)
		return error;
	audit_file(f.file);
	error = do_getxattr(f.file->f_path.dentry, name, value, size);
	fdput(f);
	return error;
}

SYSCALL_DEFINE3(listxattr, const char __user *, pathname, char __user *, list, size_t, size)
{
	return path_listxattr(pathname, list, size, LK_FOLLOW);
}

SYSCALL_DEFINE3(llistxattr, const char __user *, pathname, char __user *, list, size_t, size)
{
	return path_listxattr(pathname, list, size, 0);
}

SYSCALL_DEFINE3(flistxattr, int, fd, char __user *, list, size_t, size)
{
	struct fd f = fdget(fd);
	ssize_t error = -EBADF;

	if (!f.file)
		return error;
	audit_file(f.file);
	error = do_listxattr(f.file->f_path.dentry, list, size);
	fdput(f);
	return error;
}

SYSCALL_DEFINE2(removexattr, const char __user *, pathname, const char __user *, name)
{
	return path_removexattr(pathname, name, LK_FOLLOW);
}

SYSCALL_DEFINE2(lremovexattr, const char __user *, pathname, const char __user *, name)
{
	return path_removexattr(pathname, name, 0);
}

SYSCALL_DEFINE2(fremovexattr, int, fd, const char __user *, name)
{
	struct fd f = fdget(fd);
	long error = -EBADF;

	if (!f.file)
		return error;
	audit_file(f.file);
	// As in fsetxattr, a failure here skips the removal but still reaches fdput.
	error = mnt_want_write_file(f.file);
	if (!error) {
		error = do_removexattr(f.file->f_path.dentry, name);
		mnt_drop_write_file(f.file);
	}
	fdput(f);
	return error;
}

/* In-memory attribute lists. */

extern "C" struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
	struct simple_xattr *new_xattr;
	size_t len = sizeof(*new_xattr) + size;

	// Catches wraparound of the sum: a size of SIZE_MAX would give sizeof(*new_xattr) - 1, a block
	// too small even for the header.
	if (len < sizeof(*new_xattr))
		return nullptr;
	new_xattr = (struct simple_xattr *)kmalloc(len, GFP_KERNEL);
	if (!new_xattr)
		return nullptr;
	new_xattr->size = size;
	// The caller must set the name before the entry joins a list, since the list functions pass it
	// straight to string functions. They later free it with kfree, so it has to be a kmalloc-type
	// allocation such as kstrdup makes.
	new_xattr->name = nullptr;
	memcpy(new_xattr->value, value, size);
	return new_xattr;
}
EXPORT_SYMBOL(simple_xattr_alloc);

// Returns the value's length, also when buffer is null, -ERANGE if the buffer is too small, or
// -ENODATA. The copy is made under the lock, so a concurrent simple_xattr_set cannot free the
// entry halfway through.
extern "C" int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer,
				size_t size)
{
	struct simple_xattr *xattr;
	int ret = -ENODATA;

	SpinLock guard(xattrs->lock);
	list_for_each_entry(xattr, &xattrs->head, list) {
		if (strcmp(name, xattr->name))
			continue;
		ret = (int)xattr->size;
		if (buffer) {
			if (size < xattr->size)
				ret = -ERANGE;
			else
				memcpy(buffer, xattr->value, xattr->size);
		}
		break;
	}
	return ret;
}
EXPORT_SYMBOL(simple_xattr_get);

// A null value removes the attribute; a non-null value with size 0 stores an empty one. XA_CREATE
// fails if the name exists and XA_REPLACE if it does not.
extern "C" int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
				size_t size, int flags)
{
	struct simple_xattr *xattr;
	struct simple_xattr *new_xattr = nullptr;
	int err = 0;

	if (value) {
		// Allocated before the lock is taken, because GFP_KERNEL may sleep and that is not allowed
		// under a spinlock.
		new_xattr = simple_xattr_alloc(value, size);
		if (!new_xattr)
			return -ENOMEM;
		new_xattr->name = kstrdup(name, GFP_KERNEL);
		if (!new_xattr->name) {
			kfree(new_xattr);
			return -ENOMEM;
		}
	}

	spin_lock(&xattrs->lock);
	// From here on xattr is steered to whatever has to be freed at the end: the old entry after a
	// replacement or removal, the unused new one after a refusal, or null after an insertion.
	list_for_each_entry(xattr, &xattrs->head, list) {
		if (!strcmp(name, xattr->name)) {
			if (flags & XA_CREATE) {
				xattr = new_xattr;
				err = -EEXIST;
			} else if (new_xattr) {
				list_replace(&xattr->list, &new_xattr->list);
			} else {
				list_del(&xattr->list);
			}
			goto out;
		}
	}
	if (flags & XA_REPLACE) {
		xattr = new_xattr;
		err = -ENODATA;
	} else {
		/* Removing what is not there changes nothing. */
		if (new_xattr)
			list_add(&new_xattr->list, &xattrs->head);
		// A loop that ran to its end leaves the cursor on the list head, not on an entry, so it
		// must be cleared before the free below.
		xattr = nullptr;
	}
out:
	spin_unlock(&xattrs->lock);
	// By now the entry is on no list, so it can be freed without the lock.
	if (xattr) {
		kfree(xattr->name);
		kfree(xattr);
	}
	return err;
}
EXPORT_SYMBOL(simple_xattr_set);

extern "C" ssize_t simple_xattr_list(struct inode *inode, struct simple_xattrs *xattrs,
				     char *buffer, size_t size)
{
	// Determined once before the lock, so one listing applies the same rule to all its names.
	bool trusted = capable(CAP_SYS_ADMIN);
	struct simple_xattr *xattr;
	ssize_t remaining_size = size;
	int err = 0;

	/* The cache is these file systems' only store: a slot not read yet holds nothing either. */
	if (inode->i_acl && !is_uncached_acl(inode->i_acl)) {
		err = xattr_list_one(&buffer, &remaining_size, XATTR_NAME_POSIX_ACL_ACCESS);
		if (err)
			return err;
	}
	if (inode->i_default_acl && !is_uncached_acl(inode->i_default_acl)) {
		err = xattr_list_one(&buffer, &remaining_size, XATTR_NAME_POSIX_ACL_DEFAULT);
		if (err)
			return err;
	}

	spin_lock(&xattrs->lock);
	list_for_each_entry(xattr, &xattrs->head, list) {
		/* Trusted attributes are for administrators' eyes only. */
		if (!trusted && has_prefix(xattr->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
			continue;
		err = xattr_list_one(&buffer, &remaining_size, xattr->name);
		if (err)
			break;
	}
	spin_unlock(&xattrs->lock);
	// With a null buffer and size 0, the names "user.a" and "user.bc" take 7 and 8 bytes, the
	// remaining size ends at -15, and 15 is returned as the length needed.
	return err ? err : (ssize_t)size - remaining_size;
}
EXPORT_SYMBOL(simple_xattr_list);

// Does not look for an entry of the same name, so the caller must ensure there is none. The list
// takes over the entry and its name, which simple_xattr_set or simple_xattrs_free will free.
extern "C" void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
{
	SpinLock guard(xattrs->lock);
	list_add(&new_xattr->list, &xattrs->head);
}
EXPORT_SYMBOL(simple_xattr_list_add);

// Takes no lock, so nobody else may be using the list any more. The safe iterator is needed
// because each entry is freed while walking, and resetting the head leaves an empty list instead
// of dangling pointers.
extern "C" void simple_xattrs_free(struct simple_xattrs *xattrs)
{
	struct simple_xattr *xattr, *node;

	list_for_each_entry_safe(xattr, node, &xattrs->head, list) {
		kfree(xattr->name);
		kfree(xattr);
	}
	INIT_LIST_HEAD(&xattrs->head);
}
EXPORT_SYMBOL(simple_xattrs_free);
