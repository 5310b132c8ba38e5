/*
 * Path names of dentries, built backwards from the end of the caller's
 * buffer: the walk goes from the dentry up to the root, so each name is put
 * in front of what is already there.
 *
 * STAND-IN for the mount tree and the task's root: neither mounts nor
 * per-task file-system contexts exist yet, so the walk follows the dentry
 * chain alone and stops at the first dentry that is its own parent, which
 * stands for both the task's root and the global root. With mounts the walk
 * also crosses from a mount's root to its mount point and stops at the
 * task's root; rename_lock and mount_lock retries come with the dentry cache.
 */
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/path.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/compiler.h>
#include <varno/rcupdate.h>
#include <varno/string.h>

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

	if ((long)dlen + 1 > (long)*buflen) {
		*buflen = -1;
		return -ENAMETOOLONG;
	}
	*buflen -= (int)dlen + 1;
	char *p = *buffer -= dlen + 1;
	*p++ = '/';
	while (dlen--) {
		char c = *dname++;
		if (!c)
			break;
		*p++ = c;
	}
	return 0;
}

/* The names from the dentry up to its root; "/" alone for a root. */
int prepend_path(const struct path *path, char **buffer, int *buflen)
{
	struct dentry *dentry = path->dentry;
	char *bptr = *buffer;
	int blen = *buflen;
	int error = 0;

	rcu_read_lock();
	for (;;) {
		struct dentry *parent = READ_ONCE(dentry->d_parent);

		if (dentry == parent)
			break;
		error = prepend_name(&bptr, &blen, &dentry->d_name);
		if (error)
			break;
		dentry = parent;
	}
	rcu_read_unlock();

	if (!error && bptr == *buffer)
		error = prepend(&bptr, &blen, "/", 1);
	*buffer = bptr;
	*buflen = blen;
	return error;
}

} /* namespace */

extern "C" char *d_path(const struct path *path, char *buf, int buflen)
{
	struct dentry *dentry = path->dentry;
	char *res = buf + buflen;

	/*
	 * Pseudo files (pipes, sockets, anonymous inodes) generate their names
	 * on demand; a root keeps its own name.
	 */
	if (dentry->d_op && dentry->d_op->d_dname && !IS_ROOT(dentry))
		return dentry->d_op->d_dname(dentry, buf, buflen);

	/* Its failure only drives buflen negative; the next prepend reports it. */
	prepend(&res, &buflen, "\0", 1);
	if (d_unlinked(dentry) && prepend(&res, &buflen, " (deleted)", 10) < 0)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	int error = prepend_path(path, &res, &buflen);
	if (error < 0)
		return (char *)ERR_PTR(error);
	return res;
}

extern "C" char *file_path(struct file *filp, char *buf, int buflen)
{
	return d_path(&filp->f_path, buf, buflen);
}
