/*
 * Creating, removing and renaming names.
 *
 * Each kind of change has a vfs_ operation that checks the directory and
 * the victim and calls the file system, with the directories locked by the
 * caller, and a system call that resolves the parent, locks it, looks the
 * last component up and calls the vfs_ operation. The order of the checks
 * fixes which error a caller sees when several apply: existence before
 * write access and permission, a dead directory before permission.
 *
 * A rename between two directories holds the super block's rename mutex
 * from before the ancestor test until both directories are unlocked, so the
 * ancestor order the directory locks were taken in cannot change meanwhile.
 *
 * Delegation waits happen with no directory locked; the system call then
 * redoes its lookup, so a name that changed meanwhile is handled afresh.
 */
#include <varno/audit.h>
#include <varno/fs.h>
#include <varno/integrity.h>
#include <varno/fs_struct.h>
#include <varno/dcache.h>
#include <varno/fsnotify.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/capability.h>
#include <varno/device_cgroup.h>
#include <varno/security.h>
#include <varno/posix_acl.h>
#include <varno/user_namespace.h>
#include <varno/kdev_t.h>
#include <varno/syscalls.h>
#include <varno/fs_name_calls.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include "internal.h"
#include "mount.h"

extern "C" {
/* Hard links only to files the caller could use anyway, unless 0. */
int sysctl_protected_hardlinks = 1;
}

namespace {

inline bool dir_is_dead(const struct inode *dir)
{
	return dir->i_flags & IFL_DEAD;
}

/* An owner or group with no id in the kernel's view (an unmapped id of a foreign file system). */
inline bool has_unmapped_id(const struct inode *inode)
{
	return !uid_valid(inode->i_uid) || !gid_valid(inode->i_gid);
}

// A stale-handle error earns one more pass with forced revalidation. The callers set LK_REVAL in
// the same flags word before they loop, so a second -ESTALE makes this false and ends the retry.
inline bool retry_estale(long error, unsigned int flags)
{
	return error == -ESTALE && !(flags & LK_REVAL);
}

// Where this is false, the creating calls below trim the mode by the umask themselves. Where it is
// true they pass the mode on untrimmed, since a default ACL may take the umask's place.
inline bool is_posixacl(const struct inode *inode)
{
	return inode->i_sb->s_flags & SB_POSIXACL;
}

/* Nothing may be mounted on a dentry whose name is going away. */
void dont_mount(struct dentry *dentry)
{
	// Setting a flag is a read, a change and a write, so it is done under d_lock; a concurrent
	// change to another bit of d_flags could otherwise be lost.
	SpinLock guard(dentry->d_lock);
	dentry->d_flags |= D_NO_MOUNT;
}

/* The user's 32-bit device number: minor low 8 bits, 12-bit major, minor high 12 bits. */
inline dev_t decode_user_dev(unsigned int dev)
{
	// For dev 0x12345678 the major is 0x45600 >> 8 = 0x456. The minor is 0x78 | 0x12300 = 0x12378:
	// a shift by 12 rather than 20 leaves its high part just above the low eight bits.
	unsigned int major = (dev & 0xfff00) >> 8;
	unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);

	return MKDEV(major, minor);
}

// Runs before any name is resolved. A directory is a known type that has its own call, hence
// -EPERM; other values, a symbolic link among them, get -EINVAL. The type switch in do_mknodat
// relies on this and has no default case.
int may_mknod(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
	case 0: /* a regular file */
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

/* Regular, without set-user-id or executable set-group-id, readable and writable by the caller. */
bool safe_hardlink_source(struct inode *inode)
{
	umode_t mode = inode->i_mode;

	if (!S_ISREG(mode))
		return false;
	if (mode & S_ISUID)
		return false;
	// Both bits must be set to refuse: mode 02755 fails here, while 02644, with no group execute,
	// goes on to the permission test.
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
		return false;
	// inode_permission returns 0 when access is granted, so a nonzero result means the caller
	// lacks read or write access.
	if (inode_permission(inode, MAY_READ | MAY_WRITE))
		return false;
	return true;
}

/* The parent of a user's name; the name is put on failure, else the caller puts it. */
struct filename *user_path_parent(int dfd, const char __user *path, struct path *parent,
				  struct qstr *last, int *type, unsigned int flags)
{
	// The callers keep the returned name until they are done with last, because they also read
	// last->name[last->len], the character after the component, to detect a trailing slash.
	return filename_parentat(dfd, getname(path), flags, parent, last, type);
}

} // namespace

// May child be made in dir? The caller holds dir's lock from the lookup of child until the file
// system has been called; without it the answer could be out of date before it is used.
int may_create(struct inode *dir, struct dentry *child)
{
	struct user_namespace *s_user_ns;

	/* Collected before the checks: a refused creation names its would-be child too. */
	audit_inode_child(dir, child, AUDIT_TYPE_CHILD_CREATE);
	if (child->d_inode)
		return -EEXIST;
	// vfs_rmdir and vfs_rename set the dead flag with the removed directory locked, so a creator
	// that had to wait for that lock finds the flag here.
	if (dir_is_dead(dir))
		return -ENOENT;
	s_user_ns = dir->i_sb->s_user_ns;
	// The new inode will belong to the caller's fsuid and fsgid. If the super block's user
	// namespace cannot express either of them, the owner could not be recorded, so creation stops
	// with -EOVERFLOW.
	if (!kuid_has_mapping(s_user_ns, current_fsuid()) || !kgid_has_mapping(s_user_ns, current_fsgid()))
		return -EOVERFLOW;
	return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

/*
 * May victim be removed from dir (or replaced there by a rename)? The
 * sticky rule, append-only and immutable flags, swap files and the kind of
 * victim (isdir: a directory is expected) decide.
 */
int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
	// May be null until the negative test below has passed; nothing looks into it before then.
	struct inode *inode = d_backing_inode(victim);
	int error;

	if (d_is_negative(victim))
		return -ENOENT;
	BUG_ON(!inode);
	// The caller must have locked the directory that really holds the victim. A mismatch means the
	// checks would be made on the wrong parent.
	BUG_ON(victim->d_parent->d_inode != dir);
	/* Collected before the checks: a refused deletion names its victim too. */
	audit_inode_child(dir, victim, AUDIT_TYPE_CHILD_DELETE);

	error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	// An append-only directory may gain names but not lose them, so this test has no counterpart
	// in may_create.
	if (dir->i_flags & IFL_APPEND)
		return -EPERM;
	if (check_sticky(dir, inode) || (inode->i_flags & (IFL_APPEND | IFL_IMMUTABLE | IFL_SWAPFILE)) ||
	    has_unmapped_id(inode))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		// A root dentry is its own parent, so there is no entry in dir that could be removed.
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (dir_is_dead(dir))
		return -ENOENT;
	if (victim->d_flags & D_DELETE_BUSY)
		return -EBUSY;
	return 0;
}

/*
 * Break a delegation on inode without waiting; when it is breaking, hand the
 * inode back (counted) so the caller can drop its locks and wait.
 */
int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
	// O_NONBLOCK keeps this from sleeping while the caller holds directory and inode locks. A
	// caller that passes no delegated_inode just gets -EAGAIN and has nothing to wait on.
	int ret = break_deleg(inode, O_WRONLY | O_NONBLOCK);

	if (ret == -EAGAIN && delegated_inode) {
		*delegated_inode = inode;
		// The reference keeps the inode alive after the caller has dropped its dentries and locks;
		// break_deleg_wait gives it back.
		ihold(inode);
	}
	return ret;
}

/* Wait for the break of the delegation try_break_deleg handed back, and drop the inode. */
int break_deleg_wait(struct inode **delegated_inode)
{
	// Without O_NONBLOCK this may sleep, so the directories must be unlocked by now. The pointer
	// is reset afterwards because the callers test it again after each retry.
	int error = break_deleg(*delegated_inode, O_WRONLY);

	iput(*delegated_inode);
	*delegated_inode = nullptr;
	return error;
}

extern "C" {

int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
	int error = may_create(dir, dentry);

	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES;
	// Type bits from the caller are discarded and the regular type is forced, so do_mknodat may
	// pass type 0: 0644 becomes 0100644.
	mode &= S_IALLUGO;
	mode |= S_IFREG;
	error = security_inode_create(dir, dentry, mode);
	if (error)
		return error;
	error = dir->i_op->create(dir, dentry, mode, want_excl);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}
EXPORT_SYMBOL(vfs_create);

int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = may_create(dir, dentry);
	unsigned max_links = dir->i_sb->s_max_links;

	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;
	// Set-user-id and set-group-id are dropped from the request while the sticky bit is kept:
	// 07755 becomes 01755.
	mode &= (S_IRWXUGO | S_ISVTX);
	error = security_inode_mkdir(dir, dentry, mode);
	if (error)
		return error;
	// A new subdirectory's ".." adds a link to dir, so dir's own count is what is tested. An
	// s_max_links of 0 means no limit is enforced here.
	if (max_links && dir->i_nlink >= max_links)
		return -EMLINK;
	error = dir->i_op->mkdir(dir, dentry, mode);
	if (!error)
		fsnotify_mkdir(dir, dentry);
	return error;
}
EXPORT_SYMBOL(vfs_mkdir);

int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	int error = may_create(dir, dentry);

	if (error)
		return error;
	// Fifos and sockets also come through here but need no capability, since they give no access
	// to a device.
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	// Asked separately from the capability, so a task holding CAP_MKNOD can still be refused by
	// its device cgroup.
	error = devcgroup_inode_mknod(mode, dev);
	if (error)
		return error;
	error = security_inode_mknod(dir, dentry, mode, dev);
	if (error)
		return error;
	error = dir->i_op->mknod(dir, dentry, mode, dev);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}
EXPORT_SYMBOL(vfs_mknod);

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
	int error = may_create(dir, dentry);

	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	error = security_inode_symlink(dir, dentry, oldname);
	if (error)
		return error;
	error = dir->i_op->symlink(dir, dentry, oldname);
	if (!error)
		fsnotify_create(dir, dentry);
	return error;
}
EXPORT_SYMBOL(vfs_symlink);

int vfs_whiteout(struct inode *dir, struct dentry *dentry)
{
	int error = may_create(dir, dentry);

	if (error)
		return error;
	if (!dir->i_op->mknod)
		return -EPERM;
	// A whiteout is a character device numbered WHITEOUT_DEV, which overlay file systems use to
	// mark a removed name. The file system is called directly, so vfs_mknod's capability and
	// device cgroup tests do not apply.
	return dir->i_op->mknod(dir, dentry, S_IFCHR | WHITEOUT_MODE, WHITEOUT_DEV);
}
EXPORT_SYMBOL(vfs_whiteout);

// Called with dir locked; the inode's own lock is taken here, after the directory's. When a
// delegation is in the way the result is -EAGAIN with *delegated_inode set, and the caller must
// unlock, wait and start again.
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
	     struct inode **delegated_inode)
{
	struct inode *inode = old_dentry->d_inode;
	unsigned max_links = dir->i_sb->s_max_links;
	int error;

	if (!inode)
		return -ENOENT;
	error = may_create(dir, new_dentry);
	if (error)
		return error;
	// A directory entry refers to an inode of its own file system, so a link cannot cross super
	// blocks.
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	// Linking changes the inode's link count, which these flags forbid even though the file's data
	// would stay as it is.
	if (inode->i_flags & (IFL_APPEND | IFL_IMMUTABLE))
		return -EPERM;
	if (has_unmapped_id(inode))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	// A second name for a directory would give it two parents and could close a loop in the tree.
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	error = security_inode_link(old_dentry, dir, new_dentry);
	if (error)
		return error;

	// vfs_unlink takes this lock too, so the link count cannot drop to zero between the test below
	// and the file system's link operation.
	inode_lock(inode);
	/* An unlinked file gets a name again only if it was made as a linkable temporary file. */
	if (inode->i_nlink == 0 && !(inode->i_state & I_RELINKABLE))
		error = -ENOENT;
	else if (max_links && inode->i_nlink >= max_links)
		error = -EMLINK;
	else {
		error = try_break_deleg(inode, delegated_inode);
		if (!error)
			error = dir->i_op->link(old_dentry, dir, new_dentry);
	}
	if (!error && (inode->i_state & I_RELINKABLE)) {
		// The first successful link uses the flag up: if that name is removed later, a count of
		// zero gives -ENOENT again. i_lock guards i_state here just as where do_tmpfile sets the
		// flag.
		SpinLock guard(inode->i_lock);
		inode->i_state &= ~I_RELINKABLE;
	}
	inode_unlock(inode);
	if (!error)
		fsnotify_link(dir, inode, new_dentry);
	return error;
}
EXPORT_SYMBOL(vfs_link);

int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(dir, dentry, true);

	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;

	// This reference keeps the dentry, and through it the inode lock released at out, valid across
	// the file system's call.
	dget(dentry);
	inode_lock(dentry->d_inode);

	error = -EBUSY;
	// A mount on the directory in the caller's own mount namespace makes it busy. Mounts on it in
	// other namespaces do not prevent removal; they are detached after it succeeds.
	if (is_local_mountpoint(dentry))
		goto out;
	error = security_inode_rmdir(dir, dentry);
	if (error)
		goto out;
	// Releases unused cached children first, as cached names in an empty directory should not hold
	// up its removal.
	shrink_dcache_parent(dentry);
	error = dir->i_op->rmdir(dir, dentry);
	if (error)
		goto out;

	/* Lookups and creations in it now fail; mounts elsewhere on it go. */
	dentry->d_inode->i_flags |= IFL_DEAD;
	dont_mount(dentry);
	detach_mounts(dentry);
out:
	inode_unlock(dentry->d_inode);
	dput(dentry);
	if (!error)
		d_delete(dentry);
	return error;
}
EXPORT_SYMBOL(vfs_rmdir);

int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
	// Null for a negative dentry, which may_delete turns into -ENOENT before target is locked.
	struct inode *target = dentry->d_inode;
	int error = may_delete(dir, dentry, false);

	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;

	inode_lock(target);
	if (is_local_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		error = security_inode_unlink(dir, dentry);
		if (!error) {
			// Tried last, with the victim locked, so that a delegation is not recalled for an
			// unlink that the checks above would refuse. On -EAGAIN the name is still in place and
			// do_unlinkat waits and tries again.
			error = try_break_deleg(target, delegated_inode);
			if (error)
				goto out;
			error = dir->i_op->unlink(dir, dentry);
			if (!error) {
				dont_mount(dentry);
				detach_mounts(dentry);
				fsnotify_link_count(target);
			}
		}
	}
out:
	inode_unlock(target);

	/* A victim its file system keeps in place stays (none of ours does). */
	if (!error && !(dentry->d_flags & D_DELETE_BUSY))
		d_delete(dentry);
	return error;
}
EXPORT_SYMBOL(vfs_unlink);

// Expects both parents locked by the caller. A null target means the new name is free. Checks on
// both names come first, then the inode locks, mount, link-limit and delegation tests, then the
// file system's rename, and last the dentry cache and the events. -EAGAIN with *delegated_inode
// set asks the caller to unlock, wait and repeat.
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	       struct dentry *new_dentry, struct inode **delegated_inode, unsigned int flags)
{
	int error;
	bool is_dir = d_is_dir(old_dentry);
	struct inode *source = old_dentry->d_inode;
	struct inode *target = new_dentry->d_inode;
	bool new_is_dir = false;
	unsigned max_links = new_dir->i_sb->s_max_links;

	/* One name of a file onto another name of the same file: nothing to do. */
	if (d_real_inode(old_dentry) == d_real_inode(new_dentry))
		return 0;

	error = may_delete(old_dir, old_dentry, is_dir);
	if (error)
		return error;

	if (!target) {
		error = may_create(new_dir, new_dentry);
	} else {
		// A plain rename needs a target of the source's kind: a file onto a directory gives
		// -EISDIR, a directory onto a file -ENOTDIR. An exchange passes the target's own kind, so
		// a file and a directory may trade places.
		new_is_dir = d_is_dir(new_dentry);
		if (!(flags & RENAME_EXCHANGE))
			error = may_delete(new_dir, new_dentry, is_dir);
		else
			error = may_delete(new_dir, new_dentry, new_is_dir);
	}
	if (error)
		return error;

	if (!old_dir->i_op->rename)
		return -EPERM;

	/* A directory changing parents has its ".." rewritten: it must be writable. */
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(source, MAY_WRITE);
			if (error)
				return error;
		}
		if ((flags & RENAME_EXCHANGE) && new_is_dir) {
			error = inode_permission(target, MAY_WRITE);
			if (error)
				return error;
		}
	}

	error = security_inode_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
	if (error)
		return error;

	/* The rename events name the old entry, which the rename overwrites. */
	struct name_snapshot old_name;
	take_dentry_name_snapshot(&old_name, old_dentry);
	dget(new_dentry);
	// A plain directory rename locks the directory being replaced, so that nothing is created in
	// it meanwhile; the source directory is not locked. The other cases lock the non-directories
	// of the pair. The unlocking at out must repeat this same condition.
	if (!is_dir || (flags & RENAME_EXCHANGE))
		lock_two_nondirectories(source, target);
	else if (target)
		inode_lock(target);

	error = -EBUSY;
	if (is_local_mountpoint(old_dentry) || is_local_mountpoint(new_dentry))
		goto out;

	// The parent that gains a subdirectory gains a ".." link. Replacing a directory by a directory
	// adds none, as the old one's link goes. With a limit of 100 and 100 links in new_dir, moving
	// a directory to a free name there fails, while moving it over an empty directory passes. The
	// second test covers an exchange that brings a directory into old_dir.
	if (max_links && new_dir != old_dir) {
		error = -EMLINK;
		if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
			goto out;
		if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
			goto out;
	}
	if (is_dir && !(flags & RENAME_EXCHANGE) && target)
		shrink_dcache_parent(new_dentry);
	// Source and target may both be delegated, but one inode is handed back at a time, so the
	// caller may have to wait and retry twice.
	if (!is_dir) {
		error = try_break_deleg(source, delegated_inode);
		if (error)
			goto out;
	}
	if (target && !new_is_dir) {
		error = try_break_deleg(target, delegated_inode);
		if (error)
			goto out;
	}
	error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry, flags);
	if (error)
		goto out;

	// The replaced target is treated as removed: a directory is marked dead, as in vfs_rmdir, and
	// nothing stays mounted on it. An exchange skips this because both objects live on.
	if (!(flags & RENAME_EXCHANGE) && target) {
		if (is_dir)
			target->i_flags |= IFL_DEAD;
		dont_mount(new_dentry);
		detach_mounts(new_dentry);
	}
	// File systems with this flag have already moved the dentries inside their rename operation;
	// moving them again here would upset the cache.
	if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
		if (!(flags & RENAME_EXCHANGE))
			d_move(old_dentry, new_dentry);
		else
			d_exchange(old_dentry, new_dentry);
	}
out:
	if (!is_dir || (flags & RENAME_EXCHANGE))
		unlock_two_nondirectories(source, target);
	else if (target)
		inode_unlock(target);
	dput(new_dentry);
	if (!error) {
		fsnotify_move(old_dir, new_dir, old_name.name, is_dir,
			      !(flags & RENAME_EXCHANGE) ? target : nullptr, old_dentry);
		// An exchange is reported as two moves. After d_exchange old_dentry carries the name the
		// target used to have, which is why its name serves as the old name in the second event.
		if (flags & RENAME_EXCHANGE)
			fsnotify_move(new_dir, old_dir, old_dentry->d_name.name, new_is_dir,
				      nullptr, new_dentry);
	}
	// The snapshot must last until here, as the first move event reads the old name from it.
	release_dentry_name_snapshot(&old_name);
	return error;
}
EXPORT_SYMBOL(vfs_rename);

// With the sysctl on, the caller must own the file, be capable over it, or pass
// safe_hardlink_source. A refusal is also written to the audit log.
int may_linkat(struct path *link)
{
	struct inode *inode;

	if (!sysctl_protected_hardlinks)
		return 0;
	inode = link->dentry->d_inode;
	if (inode_owner_or_capable(inode) || safe_hardlink_source(inode))
		return 0;
	audit_log_link_denied("linkat", link);
	return -EPERM;
}

long do_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned int dev)
{
	struct dentry *dentry;
	struct path path;
	int error;
	unsigned int lookup_flags = 0;

	error = may_mknod(mode);
	if (error)
		return error;
retry:
	// On success the parent is locked and the new name looked up. done_path_create undoes this, so
	// each way out after this point passes through it.
	dentry = user_path_create(dfd, filename, &path, lookup_flags);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);

	// The trimming waits for the lookup because it depends on the parent's file system. Doing it
	// again on a retry is harmless: 0666 under umask 022 gives 0644, and 0644 stays 0644.
	if (!is_posixacl(path.dentry->d_inode))
		mode &= (umode_t)~current_umask();
	error = security_path_mknod(&path, dentry, mode, dev);
	if (error)
		goto out;
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
		error = vfs_create(path.dentry->d_inode, dentry, mode, true);
		if (!error)
			ima_post_path_mknod(dentry);
		break;
	case S_IFCHR:
	case S_IFBLK:
		error = vfs_mknod(path.dentry->d_inode, dentry, mode, decode_user_dev(dev));
		break;
	case S_IFIFO:
	case S_IFSOCK:
		// Fifos and sockets have no device number, so the caller's dev is ignored.
		error = vfs_mknod(path.dentry->d_inode, dentry, mode, 0);
		break;
	}
out:
	done_path_create(&path, dentry);
	// The parent has been released by now, so the retry resolves the name from the start.
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
	return error;
}

long do_mkdirat(int dfd, const char __user *pathname, umode_t mode)
{
	struct dentry *dentry;
	struct path path;
	int error;
	unsigned int lookup_flags = LK_DIRECTORY;

retry:
	dentry = user_path_create(dfd, pathname, &path, lookup_flags);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);

	if (!is_posixacl(path.dentry->d_inode))
		mode &= (umode_t)~current_umask();
	error = security_path_mkdir(&path, dentry, mode);
	if (!error)
		error = vfs_mkdir(path.dentry->d_inode, dentry, mode);
	done_path_create(&path, dentry);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
	return error;
}

long do_symlinkat(const char __user *oldname, int newdfd, const char __user *newname)
{
	int error;
	struct filename *from;
	struct dentry *dentry;
	struct path path;
	unsigned int lookup_flags = 0;

	// Copied once, outside the retry loop, so the security check, the file system and a second
	// pass all see the same string.
	from = getname(oldname);
	if (IS_ERR(from))
		return PTR_ERR(from);
retry:
	dentry = user_path_create(newdfd, newname, &path, lookup_flags);
	// For a valid pointer this value means nothing, but it is then overwritten before it is read;
	// it counts only on the error branch.
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto out_putname;

	error = security_path_symlink(&path, dentry, from->name);
	if (!error)
		error = vfs_symlink(path.dentry->d_inode, dentry, from->name);
	done_path_create(&path, dentry);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
out_putname:
	putname(from);
	return error;
}

long do_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
	       int flags)
{
	struct dentry *new_dentry;
	struct path old_path, new_path;
	struct inode *delegated_inode = nullptr;
	unsigned int how = 0;
	int error;

	if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
		return -EINVAL;
	/* Linking a descriptor's file by no name: only for those who may reach any file. */
	if (flags & AT_EMPTY_PATH) {
		if (!capable(CAP_DAC_READ_SEARCH))
			return -ENOENT;
		how = LK_EMPTY;
	}
	if (flags & AT_SYMLINK_FOLLOW)
		how |= LK_FOLLOW;
retry:
	error = user_path_at(olddfd, oldname, how, &old_path);
	if (error)
		return error;

	// LK_EMPTY and LK_FOLLOW concern the old name, so just the revalidation flag is passed on for
	// the new one.
	new_dentry = user_path_create(newdfd, newname, &new_path, how & LK_REVAL);
	error = (int)PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto out;

	error = -EXDEV;
	// Mounts are compared, not super blocks: a link between two mounts of one file system is
	// refused here, although vfs_link's own test would let it through.
	if (old_path.mnt != new_path.mnt)
		goto out_dput;
	error = may_linkat(&old_path);
	if (unlikely(error))
		goto out_dput;
	error = security_path_link(old_path.dentry, &new_path, new_dentry);
	if (error)
		goto out_dput;
	error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry, &delegated_inode);
out_dput:
	done_path_create(&new_path, new_dentry);
	// The new parent is already unlocked, so waiting is allowed. After a successful wait old_path
	// is put before the jump, because the retry fills it again.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error) {
			path_put(&old_path);
			goto retry;
		}
	}
	if (retry_estale(error, how)) {
		path_put(&old_path);
		how |= LK_REVAL;
		goto retry;
	}
out:
	path_put(&old_path);
	return error;
}

long do_rmdir(int dfd, const char __user *pathname)
{
	int error = 0;
	struct filename *name;
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type;
	unsigned int lookup_flags = 0;

retry:
	name = user_path_parent(dfd, pathname, &path, &last, &type, lookup_flags);
	if (IS_ERR(name))
		return PTR_ERR(name);

	// These endings name no entry that could be removed from the parent: "a/.." gives -ENOTEMPTY,
	// "a/." -EINVAL and "/" -EBUSY.
	switch (type) {
	case LAST_DOTDOT:
		error = -ENOTEMPTY;
		goto exit1;
	case LAST_DOT:
		error = -EINVAL;
		goto exit1;
	case LAST_ROOT:
		error = -EBUSY;
		goto exit1;
	}

	// Taken before the directory lock and dropped after it is released, so waiting for write
	// access never happens with the directory locked.
	error = mnt_want_write(path.mnt);
	if (error)
		goto exit1;

	inode_lock(path.dentry->d_inode);
	// Looked up with the parent locked, so the entry checked here is the one vfs_rmdir removes.
	dentry = __lookup_hash(&last, path.dentry, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (IS_ERR(dentry))
		goto exit2;
	if (!dentry->d_inode) {
		error = -ENOENT;
		goto exit3;
	}
	error = security_path_rmdir(&path, dentry);
	if (error)
		goto exit3;
	error = vfs_rmdir(path.dentry->d_inode, dentry);
exit3:
	dput(dentry);
exit2:
	inode_unlock(path.dentry->d_inode);
	mnt_drop_write(path.mnt);
exit1:
	path_put(&path);
	putname(name);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
	return error;
}

long do_unlinkat(int dfd, const char __user *pathname)
{
	int error;
	struct filename *name;
	struct dentry *dentry;
	struct path path;
	struct qstr last;
	int type;
	struct inode *inode = nullptr;
	struct inode *delegated_inode = nullptr;
	unsigned int lookup_flags = 0;

retry:
	name = user_path_parent(dfd, pathname, &path, &last, &type, lookup_flags);
	if (IS_ERR(name))
		return PTR_ERR(name);

	error = -EISDIR;
	if (type != LAST_NORM)
		goto exit1;

	error = mnt_want_write(path.mnt);
	if (error)
		goto exit1;
// A retry after a delegation keeps the resolved parent and the mount write access but looks the
// name up again, as it may have changed while the parent was unlocked.
retry_deleg:
	inode_lock(path.dentry->d_inode);
	dentry = __lookup_hash(&last, path.dentry, lookup_flags);
	error = (int)PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		/* Checked after the lookup, so that the error says what the name is. */
		if (last.name[last.len] || d_is_negative(dentry)) {
			// With a trailing slash, a missing name gives -ENOENT, a directory -EISDIR and a plain
			// file -ENOTDIR.
			if (d_is_negative(dentry))
				error = -ENOENT;
			else if (d_is_dir(dentry))
				error = -EISDIR;
			else
				error = -ENOTDIR;
		} else {
			/* The inode's last reference, and its freeing, come after the parent is unlocked. */
			inode = dentry->d_inode;
			ihold(inode);
			error = security_path_unlink(&path, dentry);
			if (!error)
				error = vfs_unlink(path.dentry->d_inode, dentry, &delegated_inode);
		}
		dput(dentry);
	}
	inode_unlock(path.dentry->d_inode);
	if (inode)
		iput(inode);
	// Reset so that a second round whose lookup fails does not put the same inode again.
	inode = nullptr;
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path.mnt);
exit1:
	path_put(&path);
	putname(name);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= LK_REVAL;
		goto retry;
	}
	return error;
}

long do_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
		  unsigned int flags)
{
	struct dentry *old_dentry, *new_dentry;
	struct dentry *trap;
	struct path old_path, new_path;
	struct qstr old_last, new_last;
	int old_type, new_type;
	struct inode *delegated_inode = nullptr;
	struct filename *from;
	struct filename *to;
	unsigned int lookup_flags = 0, target_flags = LK_RENAME_TARGET;
	bool should_retry = false;
	int error;

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	// An exchange needs an existing target and leaves no name vacant, which contradicts both
	// refusing a target and leaving a whiteout behind.
	if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
		return -EINVAL;
	// The whiteout left at the old name is a device node, so it needs the same capability as
	// making one.
	if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD))
		return -EPERM;
	// In an exchange the target lives on under the other name, so it is looked up as an ordinary
	// name and not as one about to be replaced.
	if (flags & RENAME_EXCHANGE)
		target_flags = 0;

retry:
	from = user_path_parent(olddfd, oldname, &old_path, &old_last, &old_type, lookup_flags);
	if (IS_ERR(from)) {
		error = (int)PTR_ERR(from);
		goto exit;
	}
	to = user_path_parent(newdfd, newname, &new_path, &new_last, &new_type, lookup_flags);
	if (IS_ERR(to)) {
		error = (int)PTR_ERR(to);
		goto exit1;
	}

	error = -EXDEV;
	if (old_path.mnt != new_path.mnt)
		goto exit2;
	error = -EBUSY;
	if (old_type != LAST_NORM)
		goto exit2;
	// A target ending in "." or ".." or being the root already exists, so RENAME_NOREPLACE reports
	// -EEXIST instead of -EBUSY.
	if (flags & RENAME_NOREPLACE)
		error = -EEXIST;
	if (new_type != LAST_NORM)
		goto exit2;

	// Both parents were just shown to be on one mount, so a single write access covers them.
	error = mnt_want_write(old_path.mnt);
	if (error)
		goto exit2;

retry_deleg:
	// Locks both parents. If one is an ancestor of the other, trap is the ancestor's child on the
	// way down to it. Renaming a to a/b/c makes a the trap and the source, hence -EINVAL below;
	// renaming a/b/c to a makes a the trap and the target, hence -ENOTEMPTY.
	trap = lock_rename(new_path.dentry, old_path.dentry);

	old_dentry = __lookup_hash(&old_last, old_path.dentry, lookup_flags);
	error = (int)PTR_ERR(old_dentry);
	if (IS_ERR(old_dentry))
		goto exit3;
	error = -ENOENT;
	if (d_is_negative(old_dentry))
		goto exit4;
	new_dentry = __lookup_hash(&new_last, new_path.dentry, lookup_flags | target_flags);
	error = (int)PTR_ERR(new_dentry);
	if (IS_ERR(new_dentry))
		goto exit4;
	error = -EEXIST;
	if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
		goto exit5;
	if (flags & RENAME_EXCHANGE) {
		error = -ENOENT;
		if (d_is_negative(new_dentry))
			goto exit5;
		// The test for a non-directory source further down skips the new name in an exchange, so a
		// slash after a non-directory target is caught here.
		if (!d_is_dir(new_dentry)) {
			error = -ENOTDIR;
			if (new_last.name[new_last.len])
				goto exit5;
		}
	}
	/* Trailing slashes name directories only. */
	if (!d_is_dir(old_dentry)) {
		error = -ENOTDIR;
		if (old_last.name[old_last.len])
			goto exit5;
		if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len])
			goto exit5;
	}
	/* The source may not be an ancestor of the target directory... */
	error = -EINVAL;
	if (old_dentry == trap)
		goto exit5;
	/* ...nor the target an ancestor of the source's. */
	if (!(flags & RENAME_EXCHANGE))
		error = -ENOTEMPTY;
	// The target holds the source somewhere below it, so it cannot be empty; in an exchange the
	// error stays -EINVAL.
	if (new_dentry == trap)
		goto exit5;

	error = security_path_rename(&old_path, old_dentry, &new_path, new_dentry, flags);
	if (error)
		goto exit5;
	error = vfs_rename(old_path.dentry->d_inode, old_dentry, new_path.dentry->d_inode, new_dentry,
			   &delegated_inode, flags);
exit5:
	dput(new_dentry);
exit4:
	dput(old_dentry);
exit3:
	unlock_rename(new_path.dentry, old_path.dentry);
	// Both parents are unlocked at this point. The retry locks them again and looks both names up
	// afresh, keeping the parent paths and the write access.
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(old_path.mnt);
exit2:
	// The decision is recorded now, but the jump waits until the paths and names below are put,
	// since the retry fetches them all again.
	if (retry_estale(error, lookup_flags))
		should_retry = true;
	path_put(&new_path);
	putname(to);
exit1:
	path_put(&old_path);
	putname(from);
	if (should_retry) {
		should_retry = false;
		lookup_flags |= LK_REVAL;
		goto retry;
	}
exit:
	return error;
}

} // extern "C"

SYSCALL_DEFINE4(mknodat, int, dfd, const char __user *, filename, umode_t, mode, unsigned int, dev)
{
	return do_mknodat(dfd, filename, mode, dev);
}

SYSCALL_DEFINE3(mknod, const char __user *, filename, umode_t, mode, unsigned int, dev)
{
	return do_mknodat(AT_FDCWD, filename, mode, dev);
}

SYSCALL_DEFINE3(mkdirat, int, dfd, const char __user *, pathname, umode_t, mode)
{
	return do_mkdirat(dfd, pathname, mode);
}

SYSCALL_DEFINE2(mkdir, const char __user *, pathname, umode_t, mode)
{
	return do_mkdirat(AT_FDCWD, pathname, mode);
}

SYSCALL_DEFINE3(symlinkat, const char __user *, oldname, int, newdfd, const char __user *, newname)
{
	return do_symlinkat(oldname, newdfd, newname);
}

SYSCALL_DEFINE2(symlink, const char __user *, oldname, const char __user *, newname)
{
	return do_symlinkat(oldname, AT_FDCWD, newname);
}

SYSCALL_DEFINE5(linkat, int, olddfd, const char __user *, oldname, int, newdfd,
		const char __user *, newname, int, flags)
{
	return do_linkat(olddfd, oldname, newdfd, newname, flags);
}

SYSCALL_DEFINE2(link, const char __user *, oldname, const char __user *, newname)
{
	// With no flags LK_FOLLOW is not set, so a symbolic link given as the old name is itself
	// linked, not the file it points to.
	return do_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

SYSCALL_DEFINE1(rmdir, const char __user *, pathname)
{
	return do_rmdir(AT_FDCWD, pathname);
}

SYSCALL_DEFINE3(unlinkat, int, dfd, const char __user *, pathname, int, flag)
{
	// Unknown flag bits are refused before any name is read; AT_REMOVEDIR alone chooses between
	// removing a directory and removing another kind of file.
	if ((flag & ~AT_REMOVEDIR) != 0)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(dfd, pathname);
	return do_unlinkat(dfd, pathname);
}

SYSCALL_DEFINE1(unlink, const char __user *, pathname)
{
	return do_unlinkat(AT_FDCWD, pathname);
}

SYSCALL_DEFINE5(renameat2, int, olddfd, const char __user *, oldname, int, newdfd,
		const char __user *, newname, unsigned int, flags)
{
	return do_renameat2(olddfd, oldname, newdfd, newname, flags);
}

SYSCALL_DEFINE4(renameat, int, olddfd, const char __user *, oldname, int, newdfd,
		const char __user *, newname)
{
	return do_renameat2(olddfd, oldname, newdfd, newname, 0);
}

SYSCALL_DEFINE2(rename, const char __user *, oldname, const char __user *, newname)
{
	return do_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}
