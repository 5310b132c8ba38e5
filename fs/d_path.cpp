/*
 * Path names of dentries, built backwards from the end of the caller's
 * buffer: the walk goes from the dentry up to the root, so each name is put
 * in front of what is already there.
 *
 * Nothing is locked for reading: the names and parents are read under RCU
 * and trusted through the sequence counts of rename_lock and mount_lock.
 * The first pass is lock-free; if a rename or a mount change raced with it,
 * one more pass runs with that seqlock's lock held, which keeps every such
 * writer out and so cannot fail again.
 */
#include "internal.h"
#include "mount.h"
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/path.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/sprintf.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/compiler.h>
#include <varno/rcupdate.h>
#include <varno/string.h>
#include <varno/export.h>

namespace {

/*
 * The cursor moves back by count bytes and the string goes there. The
 * remaining length drops before the test, so after one failure it stays
 * negative and every later prepend fails as well.
 */
int prepend(char **buffer, int *buflen, const char *str, int namelen)
{
	*buflen -= namelen;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	*buffer -= namelen;
	memcpy(*buffer, str, (size_t)namelen);
	return 0;
}

/*
 * "/" and the name. A rename may change the name under us: its pointer and
 * length are read once each, and a NUL met early (the name was shortened in
 * place) ends the copy.
 */
int prepend_name(char **buffer, int *buflen, const struct qstr *name)
{
	const char *dname = (const char *)READ_ONCE(name->name);
	u32 dlen = READ_ONCE(name->len);
	char *p;

	*buflen -= (int)dlen + 1;
	if (*buflen < 0)
		return -ENAMETOOLONG;
	p = *buffer -= dlen + 1;
	*p++ = '/';
	while (dlen--) {
		char c = *dname++;
		if (!c)
			break;
		*p++ = c;
	}
	return 0;
}

char *err_name(long error)
{
	return static_cast<char *>(ERR_PTR(error));
}

/*
 * From path up to root, crossing from each mount's root to its mount point.
 * 0: root was reached; 1: the global root of an attached tree was reached
 * instead; 2: the root of a detached mount; 3: a dentry that is its own
 * parent but not its mount's root (a disconnected tree: nothing written).
 */
int prepend_path(const struct path *path, const struct path *root, char **buffer, int *buflen)
{
	struct dentry *dentry;
	struct vfsmount *vfsmnt;
	struct mount *mnt;
	int error = 0;
	int seq, m_seq = 0;
	char *bptr;
	int blen;

	rcu_read_lock();
restart_mnt:
	read_seqbegin_or_lock(&mount_lock, &m_seq);
	seq = 0;
	rcu_read_lock();
restart:
	bptr = *buffer;
	blen = *buflen;
	error = 0;
	dentry = path->dentry;
	vfsmnt = path->mnt;
	mnt = real_mount(vfsmnt);
	read_seqbegin_or_lock(&rename_lock, &seq);
	while (dentry != root->dentry || vfsmnt != root->mnt) {
		struct dentry *parent;

		if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
			struct mount *parent_mnt = READ_ONCE(mnt->mnt_parent);

			/* A disconnected tree: its partial name means nothing. */
			if (dentry != vfsmnt->mnt_root) {
				bptr = *buffer;
				blen = *buflen;
				error = 3;
				break;
			}
			/* Up to the mount point in the parent mount. */
			if (mnt != parent_mnt) {
				dentry = READ_ONCE(mnt->mnt_mountpoint);
				mnt = parent_mnt;
				vfsmnt = &mnt->mnt;
				continue;
			}
			/* The global root of a tree, never met the given root. */
			if (!IS_ERR_OR_NULL(READ_ONCE(mnt->mnt_ns)))
				error = 1;
			else
				error = 2;
			break;
		}
		parent = READ_ONCE(dentry->d_parent);
		error = prepend_name(&bptr, &blen, &dentry->d_name);
		if (error)
			break;

		dentry = parent;
	}
	if (!(seq & 1))
		rcu_read_unlock();
	if (need_seqretry(&rename_lock, seq)) {
		seq = 1;
		goto restart;
	}
	done_seqretry(&rename_lock, seq);

	if (!(m_seq & 1))
		rcu_read_unlock();
	if (need_seqretry(&mount_lock, m_seq)) {
		m_seq = 1;
		goto restart_mnt;
	}
	done_seqretry(&mount_lock, m_seq);

	if (error >= 0 && bptr == *buffer) {
		if (--blen < 0)
			error = -ENAMETOOLONG;
		else
			*--bptr = '/';
	}
	*buffer = bptr;
	*buflen = blen;
	return error;
}

/* Root and working directory of the task, consistent with each other. */
void get_fs_root_rcu(struct fs_struct *fs, struct path *root)
{
	unsigned seq;

	do {
		seq = read_seqcount_begin(&fs->seq);
		*root = fs->root;
	} while (read_seqcount_retry(&fs->seq, seq));
}

void get_fs_root_and_pwd_rcu(struct fs_struct *fs, struct path *root, struct path *pwd)
{
	unsigned seq;

	do {
		seq = read_seqcount_begin(&fs->seq);
		*root = fs->root;
		*pwd = fs->pwd;
	} while (read_seqcount_retry(&fs->seq, seq));
}

/* The name of dentry relative to the root of its file system. */
char *__dentry_path(struct dentry *d, char *buf, int buflen)
{
	struct dentry *dentry;
	char *end, *retval;
	int len, seq = 0;
	int error = 0;

	if (buflen < 2)
		goto Elong;

	rcu_read_lock();
restart:
	dentry = d;
	end = buf + buflen;
	len = buflen;
	prepend(&end, &len, "\0", 1);
	/* Get '/' right */
	retval = end - 1;
	*retval = '/';
	read_seqbegin_or_lock(&rename_lock, &seq);
	while (!IS_ROOT(dentry)) {
		struct dentry *parent = READ_ONCE(dentry->d_parent);

		error = prepend_name(&end, &len, &dentry->d_name);
		if (error)
			break;

		retval = end;
		dentry = parent;
	}
	if (!(seq & 1))
		rcu_read_unlock();
	if (need_seqretry(&rename_lock, seq)) {
		seq = 1;
		goto restart;
	}
	done_seqretry(&rename_lock, seq);
	if (error)
		goto Elong;
	return retval;
Elong:
	return err_name(-ENAMETOOLONG);
}

} /* namespace */

extern "C" char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
	char *res = buf + buflen;
	int error;

	prepend(&res, &buflen, "\0", 1);
	error = prepend_path(path, root, &res, &buflen);

	if (error < 0)
		return err_name(error);
	if (error > 0)
		return nullptr;
	return res;
}

extern "C" char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
	struct path root = {};
	char *res = buf + buflen;
	int error;

	prepend(&res, &buflen, "\0", 1);
	error = prepend_path(path, &root, &res, &buflen);

	if (error > 1)
		error = -EINVAL;
	if (error < 0)
		return err_name(error);
	return res;
}

extern "C" char *d_path(const struct path *path, char *buf, int buflen)
{
	struct dentry *dentry = path->dentry;
	char *res = buf + buflen;
	struct path root;
	int error;

	/*
	 * Pseudo files (pipes, sockets, anonymous inodes) generate their names
	 * on demand; a mount's own root keeps its path name.
	 */
	if (dentry->d_op && dentry->d_op->d_dname &&
	    (!IS_ROOT(dentry) || dentry != path->mnt->mnt_root))
		return dentry->d_op->d_dname(dentry, buf, buflen);

	rcu_read_lock();
	get_fs_root_rcu(current->fs, &root);
	/* Its failure only drives buflen negative; the next prepend reports it. */
	prepend(&res, &buflen, "\0", 1);
	if (d_unlinked(dentry) && prepend(&res, &buflen, " (deleted)", 10) < 0)
		error = -ENAMETOOLONG;
	else
		error = prepend_path(path, &root, &res, &buflen);
	rcu_read_unlock();
	if (error < 0)
		return err_name(error);
	return res;
}
EXPORT_SYMBOL(d_path);

extern "C" char *file_path(struct file *filp, char *buf, int buflen)
{
	return d_path(&filp->f_path, buf, buflen);
}
EXPORT_SYMBOL(file_path);

extern "C" char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...)
{
	va_list args;
	char temp[64];
	int sz;

	va_start(args, fmt);
	sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);

	if (sz > (int)sizeof(temp) || sz > buflen)
		return err_name(-ENAMETOOLONG);

	buffer += buflen - sz;
	return static_cast<char *>(memcpy(buffer, temp, (size_t)sz));
}

extern "C" char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
	char *end = buffer + buflen;

	/* these dentries are never renamed, so d_lock is not needed */
	if (prepend(&end, &buflen, " (deleted)", 11) ||
	    prepend(&end, &buflen, (const char *)dentry->d_name.name, (int)dentry->d_name.len) ||
	    prepend(&end, &buflen, "/", 1))
		end = err_name(-ENAMETOOLONG);
	return end;
}

extern "C" char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen)
{
	return __dentry_path(dentry, buf, buflen);
}
EXPORT_SYMBOL(dentry_path_raw);

extern "C" char *dentry_path(struct dentry *dentry, char *buf, int buflen)
{
	char *p = nullptr;
	char *retval;

	if (d_unlinked(dentry)) {
		p = buf + buflen;
		if (prepend(&p, &buflen, "//deleted", 10) != 0)
			goto Elong;
		buflen++;
	}
	retval = __dentry_path(dentry, buf, buflen);
	if (!IS_ERR(retval) && p)
		*p = '/';	/* restore '/' overriden with '\0' */
	return retval;
Elong:
	return err_name(-ENAMETOOLONG);
}

extern "C" bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	bool result;
	unsigned seq;

	if (new_dentry == old_dentry)
		return true;

	do {
		/* for restarting inner loop in case of seq retry */
		seq = read_seqbegin(&rename_lock);
		/*
		 * Need rcu_readlock to protect against the d_parent trashing
		 * due to d_move
		 */
		rcu_read_lock();
		result = d_ancestor(old_dentry, new_dentry) != nullptr;
		rcu_read_unlock();
	} while (read_seqretry(&rename_lock, seq));

	return result;
}
EXPORT_SYMBOL(is_subdir);

/*
 * The working directory's name: relative to the task's root, or prefixed
 * with "(unreachable)" when it lies outside it; -ENOENT once it has been
 * removed.
 */
SYSCALL_DEFINE2(getcwd, char __user *, buf, unsigned long, size)
{
	int error;
	struct path pwd, root;
	char *page = static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));

	if (!page)
		return -ENOMEM;

	rcu_read_lock();
	get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);

	error = -ENOENT;
	if (!d_unlinked(pwd.dentry)) {
		unsigned long len;
		char *cwd = page + PATH_MAX;
		int buflen = PATH_MAX;

		prepend(&cwd, &buflen, "\0", 1);
		error = prepend_path(&pwd, &root, &cwd, &buflen);
		rcu_read_unlock();

		if (error < 0)
			goto out;

		/* Unreachable from current root */
		if (error > 0) {
			error = prepend(&cwd, &buflen, "(unreachable)", 13);
			if (error)
				goto out;
		}

		error = -ERANGE;
		len = (unsigned long)(PATH_MAX + page - cwd);
		if (len <= size) {
			error = (int)len;
			if (copy_to_user(buf, cwd, len))
				error = -EFAULT;
		}
	} else {
		rcu_read_unlock();
	}

out:
	kmem_cache_free(names_cachep, page);
	return error;
}
