/*
 * Opening by name: one walk that resolves the name, finds or creates the
 * last component under the directory's lock and opens it, with the
 * open-time permission and type rules, truncation, path-only opens and
 * unnamed temporary files.
 *
 * The walk runs lock-free first, then with references, then with forced
 * revalidation, like every other walk. The last component is handled here
 * (do_last) rather than by the walk: with O_CREAT the existence check and
 * the creation must happen under one exclusive hold of the directory's
 * i_rwsem; without it a shared hold lets opens of different names in one
 * directory run in parallel.
 *
 * Mount write access is asked for before the directory lock, but a refusal
 * is not reported until the lookup has decided which error the caller sees
 * (an existing name opened with O_CREAT on a read-only mount opens fine).
 */
#include <varno/audit.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/integrity.h>
#include <varno/fs_struct.h>
#include <varno/dcache.h>
#include <varno/fsnotify.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/cred.h>
#include <varno/sched.h>
#include <varno/swait.h>
#include <varno/security.h>
#include <varno/posix_acl.h>
#include <varno/user_namespace.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include "internal.h"
#include "mount.h"

namespace {

inline bool dir_is_dead(const struct inode *dir)
{
	return dir->i_flags & IFL_DEAD;
}

inline int d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (unlikely(dentry->d_flags & D_HAS_REVALIDATE_OP))
		return dentry->d_op->d_revalidate(dentry, flags);
	return 1;
}

/* Access mode 3 ("check both") reaches a file system as read-write. */
inline int open_to_namei_flags(int flag)
{
	if ((flag & O_ACCMODE) == 3)
		flag--;
	return flag;
}

int may_o_create(const struct path *dir, struct dentry *dentry, umode_t mode)
{
	struct user_namespace *s_user_ns;
	int error = security_path_mknod(dir, dentry, mode, 0);

	if (error)
		return error;
	s_user_ns = dir->dentry->d_sb->s_user_ns;
	if (!kuid_has_mapping(s_user_ns, current_fsuid()) || !kgid_has_mapping(s_user_ns, current_fsgid()))
		return -EOVERFLOW;
	error = inode_permission(dir->dentry->d_inode, MAY_WRITE | MAY_EXEC);
	if (error)
		return error;
	return security_inode_create(dir->dentry->d_inode, dentry, mode);
}

int handle_truncate(struct file *filp)
{
	const struct path *path = &filp->f_path;
	struct inode *inode = path->dentry->d_inode;
	int error = get_write_access(inode);

	if (error)
		return error;
	error = locks_verify_locked(filp);
	if (!error)
		error = security_path_truncate(path);
	if (!error)
		error = do_truncate(path->dentry, 0, IATTR_MTIME | IATTR_CTIME | IATTR_OPEN, filp);
	put_write_access(inode);
	return error;
}

/*
 * A file system's combined lookup, create and open. 0: it opened the file;
 * 1: it only looked up, *path holds the dentry for the caller to open;
 * negative: an error.
 */
int atomic_open(struct nameidata *nd, struct dentry *dentry, struct path *path, struct file *file,
		const struct open_flags *op, int open_flag, umode_t mode, int *opened)
{
	struct dentry *const dentry_not_set = (struct dentry *)-1UL;
	struct inode *dir = nd->path.dentry->d_inode;
	int error;

	if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT))
		open_flag &= ~O_TRUNC;
	if (nd->flags & LK_DIRECTORY)
		open_flag |= O_DIRECTORY;

	file->f_path.dentry = dentry_not_set;
	file->f_path.mnt = nd->path.mnt;
	error = dir->i_op->atomic_open(dir, dentry, file, (unsigned int)open_to_namei_flags(open_flag),
				       mode, opened);
	d_lookup_done(dentry);
	if (!error) {
		/* The inode was not known before: the open-time checks happen now. */
		int acc_mode = op->acc_mode;

		if (*opened & FILE_CREATED) {
			WARN_ON(!(open_flag & O_CREAT));
			fsnotify_create(dir, dentry);
			acc_mode = 0;
		}
		error = may_open(&file->f_path, acc_mode, open_flag);
		if (WARN_ON(error > 0))
			error = -EINVAL;
	} else if (error > 0) {
		if (WARN_ON(file->f_path.dentry == dentry_not_set)) {
			error = -EIO;
		} else {
			if (file->f_path.dentry) {
				dput(dentry);
				dentry = file->f_path.dentry;
			}
			if (*opened & FILE_CREATED)
				fsnotify_create(dir, dentry);
			if (unlikely(d_is_negative(dentry))) {
				error = -ENOENT;
			} else {
				path->dentry = dentry;
				path->mnt = nd->path.mnt;
				return 1;
			}
		}
	}
	dput(dentry);
	return error;
}

/*
 * The last component, looked up and maybe created with the directory
 * locked (exclusively for O_CREAT). 1 with *path set: open it in do_last;
 * 0: opened already (atomic open); negative: an error.
 */
int lookup_open(struct nameidata *nd, struct path *path, struct file *file, const struct open_flags *op,
		bool got_write, int *opened)
{
	struct dentry *dir = nd->path.dentry;
	struct inode *dir_inode = dir->d_inode;
	int open_flag = op->open_flag;
	struct dentry *dentry;
	int error, create_error = 0;
	umode_t mode = op->mode;
	struct swait_queue_head wq;

	if (unlikely(dir_is_dead(dir_inode)))
		return -ENOENT;

	init_swait_queue_head(&wq);
	*opened &= ~FILE_CREATED;
	dentry = d_lookup(dir, &nd->last);
	for (;;) {
		if (!dentry) {
			dentry = d_alloc_parallel(dir, &nd->last, &wq);
			if (IS_ERR(dentry))
				return (int)PTR_ERR(dentry);
		}
		if (d_in_lookup(dentry))
			break;
		error = d_revalidate(dentry, nd->flags);
		if (likely(error > 0))
			break;
		if (error)
			goto out_dput;
		d_invalidate(dentry);
		dput(dentry);
		dentry = nullptr;
	}
	if (dentry->d_inode) {
		/* A cached positive dentry: do_last opens it. */
		goto out_no_open;
	}

	/*
	 * Whether write access is needed is not known yet: O_CREAT of an
	 * existing name needs none. The check is made, and on refusal O_CREAT
	 * is dropped, keeping the error for a name that turns out missing.
	 */
	if (open_flag & O_CREAT) {
		if (!(dir->d_sb->s_flags & SB_POSIXACL))
			mode &= (umode_t)~current_umask();
		if (unlikely(!got_write)) {
			create_error = -EROFS;
			open_flag &= ~O_CREAT;
			if (open_flag & (O_EXCL | O_TRUNC))
				goto no_open;
		} else {
			create_error = may_o_create(&nd->path, dentry, mode);
			if (create_error) {
				open_flag &= ~O_CREAT;
				if (open_flag & O_EXCL)
					goto no_open;
			}
		}
	} else if ((open_flag & (O_TRUNC | O_WRONLY | O_RDWR)) && unlikely(!got_write)) {
		/* No creation, so no atomicity needed: lookup then open reports the write error. */
		goto no_open;
	}

	if (dir_inode->i_op->atomic_open) {
		error = atomic_open(nd, dentry, path, file, op, open_flag, mode, opened);
		if (unlikely(error == -ENOENT) && create_error)
			error = create_error;
		return error;
	}

no_open:
	if (d_in_lookup(dentry)) {
		struct dentry *res = dir_inode->i_op->lookup(dir_inode, dentry, nd->flags);

		d_lookup_done(dentry);
		if (unlikely(res)) {
			if (IS_ERR(res)) {
				error = (int)PTR_ERR(res);
				goto out_dput;
			}
			dput(dentry);
			dentry = res;
		}
	}

	if (!dentry->d_inode && (open_flag & O_CREAT)) {
		*opened |= FILE_CREATED;
		audit_inode_child(dir_inode, dentry, AUDIT_TYPE_CHILD_CREATE);
		if (!dir_inode->i_op->create) {
			error = -EACCES;
			goto out_dput;
		}
		error = dir_inode->i_op->create(dir_inode, dentry, mode, open_flag & O_EXCL);
		if (error)
			goto out_dput;
		fsnotify_create(dir_inode, dentry);
	}
	if (unlikely(create_error) && !dentry->d_inode) {
		error = create_error;
		goto out_dput;
	}
out_no_open:
	path->dentry = dentry;
	path->mnt = nd->path.mnt;
	return 1;

out_dput:
	dput(dentry);
	return error;
}

/* The last component of an open; 1 asks path_openat to follow a trailing link. */
int do_last(struct nameidata *nd, struct file *file, const struct open_flags *op, int *opened)
{
	struct dentry *dir = nd->path.dentry;
	int open_flag = op->open_flag;
	bool will_truncate = (open_flag & O_TRUNC) != 0;
	bool got_write = false;
	int acc_mode = op->acc_mode;
	unsigned seq;
	struct inode *inode;
	struct path path;
	int error;

	nd->flags &= ~LK_PARENT;
	nd->flags |= (unsigned int)op->intent;

	if (nd->last_type != LAST_NORM) {
		error = handle_dots(nd, nd->last_type);
		if (unlikely(error))
			return error;
		goto finish_open;
	}

	if (!(open_flag & O_CREAT)) {
		/* A trailing slash asks for a directory. */
		if (nd->last.name[nd->last.len])
			nd->flags |= LK_FOLLOW | LK_DIRECTORY;
		/* Possibly still lock-free. */
		error = lookup_fast(nd, &path, &inode, &seq);
		if (likely(error > 0))
			goto finish_lookup;
		if (error < 0)
			return error;
		BUG_ON(nd->inode != dir->d_inode);
		BUG_ON(nd->flags & LK_RCU);
	} else {
		/* Creation needs references: leave the lock-free walk. */
		error = complete_walk(nd);
		if (error)
			return error;
		audit_inode(nd->name, dir, AUDIT_INODE_PARENT);
		if (unlikely(nd->last.name[nd->last.len]))
			return -EISDIR;
	}

	if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
		error = mnt_want_write(nd->path.mnt);
		if (!error)
			got_write = true;
		/* Not reported yet: the lookup decides which error the caller sees. */
	}
	if (open_flag & O_CREAT)
		inode_lock(dir->d_inode);
	else
		inode_lock_shared(dir->d_inode);
	error = lookup_open(nd, &path, file, op, got_write, opened);
	if (open_flag & O_CREAT)
		inode_unlock(dir->d_inode);
	else
		inode_unlock_shared(dir->d_inode);

	if (error <= 0) {
		if (error)
			goto out;
		if ((*opened & FILE_CREATED) || !S_ISREG(file_inode(file)->i_mode))
			will_truncate = false;
		audit_inode(nd->name, file->f_path.dentry, 0);
		goto opened;
	}

	if (*opened & FILE_CREATED) {
		/* Created by this call: no permission check, nothing to truncate. */
		open_flag &= ~O_TRUNC;
		will_truncate = false;
		acc_mode = 0;
		path_to_nameidata(&path, nd);
		goto finish_open_created;
	}

	/* Mounts and links may still be followed: give write access back for now. */
	if (got_write) {
		mnt_drop_write(nd->path.mnt);
		got_write = false;
	}

	error = follow_managed(&path, nd);
	if (unlikely(error < 0))
		return error;

	if (unlikely(d_is_negative(path.dentry))) {
		path_to_nameidata(&path, nd);
		return -ENOENT;
	}

	/* Recorded here too: an exclusive create refused below names what was in the way. */
	audit_inode(nd->name, path.dentry, 0);
	if (unlikely((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT))) {
		path_to_nameidata(&path, nd);
		return -EEXIST;
	}

	seq = 0; /* no longer lock-free: the value is not used */
	inode = d_backing_inode(path.dentry);
finish_lookup:
	if (nd->depth)
		put_link(nd);
	error = should_follow_link(nd, &path, nd->flags & LK_FOLLOW, inode, seq);
	if (unlikely(error))
		return error;

	path_to_nameidata(&path, nd);
	nd->inode = inode;
	nd->seq = seq;
finish_open:
	error = complete_walk(nd);
	if (error)
		return error;
	audit_inode(nd->name, nd->path.dentry, 0);
	error = -EISDIR;
	if ((open_flag & O_CREAT) && d_is_dir(nd->path.dentry))
		goto out;
	/*
	 * Reached with O_CREAT only when no last name was looked up (the walk
	 * ended on the object itself, as an open by handle does): the object
	 * exists, so an exclusive create fails as it does for a named one.
	 */
	error = -EEXIST;
	if ((open_flag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
		goto out;
	error = -ENOTDIR;
	if ((nd->flags & LK_DIRECTORY) && !d_can_lookup(nd->path.dentry))
		goto out;
	if (!d_is_reg(nd->path.dentry))
		will_truncate = false;

	if (will_truncate) {
		error = mnt_want_write(nd->path.mnt);
		if (error)
			goto out;
		got_write = true;
	}
finish_open_created:
	error = may_open(&nd->path, acc_mode, open_flag);
	if (error)
		goto out;
	BUG_ON(*opened & FILE_OPENED);
	error = vfs_open(&nd->path, file, current_cred());
	if (error)
		goto out;
	*opened |= FILE_OPENED;
opened:
	error = open_check_o_direct(file);
	if (!error)
		error = ima_file_check(file, op->acc_mode, *opened);
	if (!error && will_truncate)
		error = handle_truncate(file);
out:
	if (unlikely(error) && (*opened & FILE_OPENED))
		fput(file);
	if (unlikely(error > 0)) {
		WARN_ON(1);
		error = -EINVAL;
	}
	if (got_write)
		mnt_drop_write(nd->path.mnt);
	return error;
}

/* An unnamed file in the named directory, linkable later unless O_EXCL was given. */
int do_tmpfile(struct nameidata *nd, unsigned flags, const struct open_flags *op, struct file *file,
	       int *opened)
{
	static const struct qstr slash_name = { { { 0, 1 } }, (const unsigned char *)"/" };
	struct dentry *child;
	struct inode *dir;
	struct path path;
	umode_t mode;
	int error = path_lookupat(nd, flags | LK_DIRECTORY, &path);

	if (unlikely(error))
		return error;
	error = mnt_want_write(path.mnt);
	if (unlikely(error))
		goto out;
	dir = path.dentry->d_inode;
	error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
	if (error)
		goto out2;
	if (!dir->i_op->tmpfile) {
		error = -EOPNOTSUPP;
		goto out2;
	}
	child = d_alloc(path.dentry, &slash_name);
	if (unlikely(!child)) {
		error = -ENOMEM;
		goto out2;
	}
	dput(path.dentry);
	path.dentry = child;
	/*
	 * As for a file created by name: where no default ACL takes its
	 * place, the umask trims the mode. The file may get a name later
	 * with linkat, with whatever mode it was made.
	 */
	mode = op->mode;
	if (!(dir->i_sb->s_flags & SB_POSIXACL))
		mode &= (umode_t)~current_umask();
	error = dir->i_op->tmpfile(dir, child, mode);
	if (error)
		goto out2;
	audit_inode(nd->name, child, 0);
	/* Just created: no other permission to check. */
	error = may_open(&path, 0, op->open_flag);
	if (error)
		goto out2;
	file->f_path.mnt = path.mnt;
	error = finish_open(file, child, nullptr, opened);
	if (error)
		goto out2;
	error = open_check_o_direct(file);
	if (!error)
		error = ima_file_check(file, op->acc_mode, *opened);
	if (error) {
		fput(file);
	} else if (!(op->open_flag & O_EXCL)) {
		struct inode *inode = file_inode(file);

		SpinLock guard(inode->i_lock);
		inode->i_state |= I_RELINKABLE;
	}
out2:
	mnt_drop_write(path.mnt);
out:
	path_put(&path);
	return error;
}

int do_o_path(struct nameidata *nd, unsigned flags, struct file *file)
{
	struct path path;
	int error = path_lookupat(nd, flags, &path);

	if (!error) {
		error = vfs_open(&path, file, current_cred());
		path_put(&path);
	}
	return error;
}

struct file *path_openat(struct nameidata *nd, const struct open_flags *op, unsigned flags)
{
	const char *s;
	struct file *file;
	int opened = 0;
	int error;

	file = get_empty_filp();
	if (IS_ERR(file))
		return file;

	file->f_flags = (unsigned int)op->open_flag;

	if (unlikely(file->f_flags & __O_TMPFILE)) {
		error = do_tmpfile(nd, flags, op, file, &opened);
		goto out2;
	}

	if (unlikely(file->f_flags & O_PATH)) {
		error = do_o_path(nd, flags, file);
		if (!error)
			opened |= FILE_OPENED;
		goto out2;
	}

	s = path_init(nd, flags);
	if (IS_ERR(s)) {
		put_filp(file);
		return (struct file *)ERR_PTR(PTR_ERR(s));
	}
	while (!(error = link_path_walk(s, nd)) && (error = do_last(nd, file, op, &opened)) > 0) {
		nd->flags &= ~(LK_OPEN | LK_CREATE | LK_EXCL);
		s = trailing_symlink(nd);
		if (IS_ERR(s)) {
			error = (int)PTR_ERR(s);
			break;
		}
	}
	terminate_walk(nd);
out2:
	if (!(opened & FILE_OPENED)) {
		BUG_ON(!error);
		put_filp(file);
	}
	if (unlikely(error)) {
		if (error == -EOPENSTALE)
			error = (flags & LK_RCU) ? -ECHILD : -ESTALE;
		file = (struct file *)ERR_PTR(error);
	}
	return file;
}

} // namespace

/*
 * The open-time checks on an existing inode: its type, its permission, and
 * the append-only and no-access-time rules.
 */
int may_open(const struct path *path, int acc_mode, int flag)
{
	struct dentry *dentry = path->dentry;
	struct inode *inode = dentry->d_inode;
	int error;

	if (!inode)
		return -ENOENT;

	switch (inode->i_mode & S_IFMT) {
	case S_IFLNK:
		return -ELOOP;
	case S_IFDIR:
		if (acc_mode & MAY_WRITE)
			return -EISDIR;
		break;
	case S_IFBLK:
	case S_IFCHR:
		if (!may_open_dev(path))
			return -EACCES;
		[[fallthrough]];
	case S_IFIFO:
	case S_IFSOCK:
		flag &= ~O_TRUNC;
		break;
	}

	error = inode_permission(inode, MAY_OPEN | acc_mode);
	if (error)
		return error;

	/* An append-only file is written only by appending, and never truncated. */
	if (inode->i_flags & IFL_APPEND) {
		if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}

	if ((flag & O_NOATIME) && !inode_owner_or_capable(inode))
		return -EPERM;
	return 0;
}

struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
	struct nameidata nd;
	unsigned flags = (unsigned)op->lookup_flags;
	struct file *filp;

	set_nameidata(&nd, dfd, pathname);
	filp = path_openat(&nd, op, flags | LK_RCU);
	if (unlikely(filp == ERR_PTR(-ECHILD)))
		filp = path_openat(&nd, op, flags);
	if (unlikely(filp == ERR_PTR(-ESTALE)))
		filp = path_openat(&nd, op, flags | LK_REVAL);
	restore_nameidata();
	return filp;
}

struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       const struct open_flags *op)
{
	struct nameidata nd;
	struct file *file;
	struct filename *filename;
	unsigned flags = (unsigned)op->lookup_flags | LK_ROOT;

	nd.root.mnt = mnt;
	nd.root.dentry = dentry;

	if (d_is_symlink(dentry) && (op->intent & LK_OPEN))
		return (struct file *)ERR_PTR(-ELOOP);

	filename = getname_kernel(name);
	if (IS_ERR(filename))
		return (struct file *)ERR_PTR(PTR_ERR(filename));

	set_nameidata(&nd, -1, filename);
	file = path_openat(&nd, op, flags | LK_RCU);
	if (unlikely(file == ERR_PTR(-ECHILD)))
		file = path_openat(&nd, op, flags);
	if (unlikely(file == ERR_PTR(-ESTALE)))
		file = path_openat(&nd, op, flags | LK_REVAL);
	restore_nameidata();
	putname(filename);
	return file;
}

extern "C" bool may_open_dev(const struct path *path)
{
	return !(path->mnt->mnt_flags & MNT_NODEV) && !(path->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}
