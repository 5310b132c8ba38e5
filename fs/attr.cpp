/*
 * Attribute changes: notify_change applies the rules that hold whatever
 * the file system (immutable and append-only inodes, set-id clearing, id
 * mapping, delegations), fills in the times and hands the request to the
 * file system; setattr_prepare and setattr_copy are the two halves file
 * systems build their setattr from.
 */
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/fsnotify.h>
#include <varno/namei.h>
#include <varno/libfs.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/security.h>
#include <varno/user_namespace.h>
#include <varno/process_calls.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <uapi/varno/resource.h>
#include "internal.h"

namespace {

bool chown_ok(const struct inode *inode, kuid_t uid)
{
	if (uid_eq(current_fsuid(), inode->i_uid) && uid_eq(uid, inode->i_uid))
		return true;
	return capable_wrt_inode_uidgid(inode, CAP_CHOWN);
}

bool chgrp_ok(const struct inode *inode, kgid_t gid)
{
	if (uid_eq(current_fsuid(), inode->i_uid) &&
	    (in_group_p(gid) || gid_eq(gid, inode->i_gid)))
		return true;
	return capable_wrt_inode_uidgid(inode, CAP_CHOWN);
}

/* Set-group-id survives only for members of the file's group and callers that may keep it. */
bool may_keep_sgid(const struct inode *inode, kgid_t gid)
{
	return in_group_p(gid) || capable_wrt_inode_uidgid(inode, CAP_FSETID);
}

} // namespace

extern "C" int setattr_prepare(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	unsigned int ia_valid = attr->ia_valid;

	if (ia_valid & IATTR_SIZE) {
		int error = inode_newsize_ok(inode, attr->ia_size);

		if (error)
			return error;
	}
	if (!(ia_valid & IATTR_FORCE)) {
		if ((ia_valid & IATTR_UID) && !chown_ok(inode, attr->ia_uid))
			return -EPERM;
		if ((ia_valid & IATTR_GID) && !chgrp_ok(inode, attr->ia_gid))
			return -EPERM;
		if (ia_valid & IATTR_MODE) {
			if (!inode_owner_or_capable(inode))
				return -EPERM;
			kgid_t gid = (ia_valid & IATTR_GID) ? attr->ia_gid : inode->i_gid;

			if (!may_keep_sgid(inode, gid))
				attr->ia_mode &= ~S_ISGID;
		}
		if ((ia_valid & (IATTR_MTIME_SET | IATTR_ATIME_SET | IATTR_TIMES_SET)) &&
		    !inode_owner_or_capable(inode))
			return -EPERM;
	}
	if (ia_valid & IATTR_KILL_PRIV) {
		int error = security_inode_killpriv(dentry);

		if (error)
			return error;
	}
	return 0;
}
EXPORT_SYMBOL(setattr_prepare);

extern "C" int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
	if (inode->i_size < offset) {
		unsigned long limit = task_rlimit_cur(current, RLIMIT_FSIZE);

		if (limit != RLIM_INFINITY && (unsigned long)offset > limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (offset > inode->i_sb->s_maxbytes)
			return -EFBIG;
	} else if (inode->i_flags & IFL_SWAPFILE) {
		/* An active swap file's blocks are mapped by the swap code: it may not shrink. */
		return -ETXTBSY;
	}
	return 0;
}
EXPORT_SYMBOL(inode_newsize_ok);

extern "C" void setattr_copy(struct inode *inode, const struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;
	u32 gran = inode->i_sb->s_time_gran;

	if (ia_valid & IATTR_UID)
		inode->i_uid = attr->ia_uid;
	if (ia_valid & IATTR_GID)
		inode->i_gid = attr->ia_gid;
	if (ia_valid & IATTR_ATIME)
		inode->i_atime = timespec64_trunc(attr->ia_atime, gran);
	if (ia_valid & IATTR_MTIME)
		inode->i_mtime = timespec64_trunc(attr->ia_mtime, gran);
	if (ia_valid & IATTR_CTIME)
		inode->i_ctime = timespec64_trunc(attr->ia_ctime, gran);
	if (ia_valid & IATTR_MODE) {
		umode_t mode = attr->ia_mode;

		if (!may_keep_sgid(inode, inode->i_gid))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
}
EXPORT_SYMBOL(setattr_copy);

extern "C" int notify_change(struct dentry *dentry, struct iattr *attr,
			     struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	struct timespec64 now;
	unsigned int ia_valid;
	int error;

	WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));

	if (attr->ia_valid & (IATTR_MODE | IATTR_UID | IATTR_GID | IATTR_TIMES_SET)) {
		if (inode->i_flags & (IFL_IMMUTABLE | IFL_APPEND))
			return -EPERM;
	}
	/* Setting both times to now needs only write permission. */
	if (attr->ia_valid & IATTR_TOUCH) {
		if (inode->i_flags & IFL_IMMUTABLE)
			return -EPERM;
		if (!inode_owner_or_capable(inode)) {
			error = inode_permission(inode, MAY_WRITE);
			if (error)
				return error;
		}
	}
	if ((attr->ia_valid & IATTR_MODE)) {
		umode_t amode = attr->ia_mode;

		/* A set-id file again: writes must look for privileges to strip. */
		if ((amode & S_ISUID) || ((amode & S_ISGID) && (amode & S_IXGRP)))
			inode->i_flags &= ~IFL_NOSEC;
	}

	now = current_time(inode);
	attr->ia_ctime = now;
	if (!(attr->ia_valid & IATTR_ATIME_SET))
		attr->ia_atime = now;
	if (!(attr->ia_valid & IATTR_MTIME_SET))
		attr->ia_mtime = now;
	if (attr->ia_valid & IATTR_KILL_PRIV) {
		error = security_inode_need_killpriv(dentry);
		if (error < 0)
			return error;
		if (error == 0)
			attr->ia_valid &= ~IATTR_KILL_PRIV;
	}

	/* The kill bits are computed here from the inode; a caller's mode would contradict them. */
	BUG_ON((attr->ia_valid & (IATTR_KILL_SUID | IATTR_KILL_SGID)) &&
	       (attr->ia_valid & IATTR_MODE));

	if (attr->ia_valid & IATTR_KILL_SUID) {
		if (mode & S_ISUID) {
			attr->ia_valid |= IATTR_MODE;
			attr->ia_mode = (inode->i_mode & ~S_ISUID);
		}
	}
	if (attr->ia_valid & IATTR_KILL_SGID) {
		if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
			if (!(attr->ia_valid & IATTR_MODE)) {
				attr->ia_valid |= IATTR_MODE;
				attr->ia_mode = inode->i_mode;
			}
			attr->ia_mode &= ~S_ISGID;
		}
	}
	if (!(attr->ia_valid & ~(IATTR_KILL_SUID | IATTR_KILL_SGID)))
		return 0;

	/* An id the file system cannot store would be written back as something else. */
	struct user_namespace *sb_ns = inode->i_sb->s_user_ns;

	if ((attr->ia_valid & IATTR_UID) && !kuid_has_mapping(sb_ns, attr->ia_uid))
		return -EOVERFLOW;
	if ((attr->ia_valid & IATTR_GID) && !kgid_has_mapping(sb_ns, attr->ia_gid))
		return -EOVERFLOW;
	if (!(attr->ia_valid & IATTR_UID) && !uid_valid(inode->i_uid))
		return -EOVERFLOW;
	if (!(attr->ia_valid & IATTR_GID) && !gid_valid(inode->i_gid))
		return -EOVERFLOW;

	error = security_inode_setattr(dentry, attr);
	if (error)
		return error;
	error = try_break_deleg(inode, delegated_inode);
	if (error)
		return error;

	if (inode->i_op->setattr)
		error = inode->i_op->setattr(dentry, attr);
	else
		error = simple_setattr(dentry, attr);

	if (!error) {
		ia_valid = attr->ia_valid;
		fsnotify_change(dentry, ia_valid);
		ima_inode_post_setattr(dentry);
	}
	return error;
}
EXPORT_SYMBOL(notify_change);
