/*
 * Symbolic-link bodies: the generic readlink built on get_link, the bodies
 * of file systems that store them in page 0 of the link inode's page cache,
 * and the readlink system calls.
 *
 * A page-stored body is addressed directly, so link mappings never ask
 * for high memory. The lock-free walk must not sleep: it gets a body only
 * when its page is cached and up to date, else -ECHILD sends the walk to
 * reference mode, where the page may be read.
 */
#include <varno/fs.h>
#include <varno/dcache.h>
#include <varno/namei.h>
#include <varno/delayed_call.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/security.h>
#include <varno/syscalls.h>
#include <varno/fs_name_calls.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include "internal.h"
#include <varno/pagemap.h>

namespace {

typedef int filler_t(void *, struct page *);

inline bool retry_estale(long error, unsigned int flags)
{
	return error == -ESTALE && !(flags & LK_REVAL);
}

} // namespace

extern "C" {

int readlink_copy(char __user *buffer, int buflen, const char *link)
{
	int len = (int)PTR_ERR(link);

	if (IS_ERR(link))
		return len;
	len = (int)strlen(link);
	if (len > buflen)
		len = buflen;
	if (copy_to_user(buffer, link, (unsigned long)len))
		len = -EFAULT;
	return len;
}

/* The body of a link inode from i_link or its get_link; the result is not terminated. */
int generic_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	DEFINE_DELAYED_CALL(done);
	struct inode *inode = d_inode(dentry);
	const char *link = inode->i_link;
	int res;

	if (!link) {
		link = inode->i_op->get_link(dentry, inode, &done);
		if (IS_ERR(link))
			return (int)PTR_ERR(link);
	}
	res = readlink_copy(buffer, buflen, link);
	do_delayed_call(&done);
	return res;
}
EXPORT_SYMBOL(generic_readlink);

/* readlink of any link: its own readlink method, else the generic one. */
int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);

	if (inode->i_op->readlink)
		return inode->i_op->readlink(dentry, buffer, buflen);
	if (!d_is_symlink(dentry))
		return -EINVAL;
	return generic_readlink(dentry, buffer, buflen);
}
EXPORT_SYMBOL(vfs_readlink);

/* A link body for callers outside the walk; done releases it. */
const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done)
{
	const char *res = (const char *)ERR_PTR(-EINVAL);
	struct inode *inode = d_inode(dentry);

	if (d_is_symlink(dentry)) {
		res = (const char *)ERR_PTR(security_inode_readlink(dentry));
		if (!res)
			res = inode->i_op->get_link(dentry, inode, done);
	}
	return res;
}
EXPORT_SYMBOL(vfs_get_link);

void page_put_link(void *arg)
{
	put_page(static_cast<struct page *>(arg));
}
EXPORT_SYMBOL(page_put_link);

const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback)
{
	char *kaddr;
	struct page *page;
	struct address_space *mapping = inode->i_mapping;

	if (!dentry) {
		/* The lock-free walk: only a cached, up-to-date page, and no sleeping. */
		page = pagecache_get_page(mapping, 0, 0, 0);
		if (!page)
			return (const char *)ERR_PTR(-ECHILD);
		if (!PageUptodate(page)) {
			put_page(page);
			return (const char *)ERR_PTR(-ECHILD);
		}
	} else {
		page = read_cache_page(mapping, 0, reinterpret_cast<filler_t *>(mapping->a_ops->readpage),
				       nullptr);
		if (IS_ERR(page))
			return (const char *)page;
	}
	set_delayed_call(callback, page_put_link, page);
	BUG_ON(mapping->gfp_mask & __GFP_HIGHMEM);
	kaddr = static_cast<char *>(page_address(page));
	/* The body ends at i_size, and never past the page. */
	kaddr[min(inode->i_size, (loff_t)PAGE_SIZE - 1)] = 0;
	return kaddr;
}
EXPORT_SYMBOL(page_get_link);

int page_readlink(struct dentry *dentry, char __user *buffer, int buflen)
{
	DEFINE_DELAYED_CALL(done);
	int res = readlink_copy(buffer, buflen, page_get_link(dentry, d_inode(dentry), &done));

	do_delayed_call(&done);
	return res;
}
EXPORT_SYMBOL(page_readlink);

/* Writes a body of len bytes, its terminating zero included, as len - 1 bytes of page 0. */
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs)
{
	struct address_space *mapping = inode->i_mapping;
	struct page *page;
	void *fsdata;
	int err;
	unsigned int flags = AOP_FLAG_UNINTERRUPTIBLE;

	if (nofs)
		flags |= AOP_FLAG_NOFS;
retry:
	err = pagecache_write_begin(nullptr, mapping, 0, (unsigned)(len - 1), flags, &page, &fsdata);
	if (err)
		return err;
	memcpy(page_address(page), symname, (size_t)(len - 1));
	err = pagecache_write_end(nullptr, mapping, 0, (unsigned)(len - 1), (unsigned)(len - 1), page,
				  fsdata);
	if (err < 0)
		return err;
	if (err < len - 1)
		goto retry;
	mark_inode_dirty(inode);
	return 0;
}
EXPORT_SYMBOL(__page_symlink);

int page_symlink(struct inode *inode, const char *symname, int len)
{
	return __page_symlink(inode, symname, len, !(inode->i_mapping->gfp_mask & __GFP_FS));
}
EXPORT_SYMBOL(page_symlink);

long do_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
	struct path path;
	int error;
	int empty = 0;
	unsigned int lookup_flags = LK_EMPTY;

	if (bufsiz <= 0)
		return -EINVAL;
retry:
	error = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty);
	if (!error) {
		struct inode *inode = d_backing_inode(path.dentry);

		/* An empty name asks for the descriptor's own file: not a link, so "no entry". */
		error = empty ? -ENOENT : -EINVAL;
		if (inode->i_op->readlink) {
			error = security_inode_readlink(path.dentry);
			if (!error) {
				touch_atime(&path);
				error = inode->i_op->readlink(path.dentry, buf, bufsiz);
			}
		}
		path_put(&path);
		if (retry_estale(error, lookup_flags)) {
			lookup_flags |= LK_REVAL;
			goto retry;
		}
	}
	return error;
}

} // extern "C"

SYSCALL_DEFINE4(readlinkat, int, dfd, const char __user *, pathname, char __user *, buf, int, bufsiz)
{
	return do_readlinkat(dfd, pathname, buf, bufsiz);
}

SYSCALL_DEFINE3(readlink, const char __user *, path, char __user *, buf, int, bufsiz)
{
	return do_readlinkat(AT_FDCWD, path, buf, bufsiz);
}
