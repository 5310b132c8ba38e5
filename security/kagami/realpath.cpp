/*
 * The names checks compare: an object's absolute path from the root of
 * the whole mount tree where it has one, a device- or file-system-
 * qualified local path where not, descriptive names for sockets and
 * pseudo files, all in word encoding. Every result is a fresh heap string.
 */
#include "common.h"

#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/kstrtox.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/net.h>
#include <varno/pid_namespace.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;
constexpr unsigned long PROC_SUPER_MAGIC = 0x9FA0;

// A dentry without an inode, or a socket whose sock is gone, is still named, as
// "socket:[unknown]", so callers get neither null nor an error pointer from here.
char *get_socket_name(const struct path *path, char *const buffer, const int buflen)
{
	struct inode *inode = d_backing_inode(path->dentry);
	struct socket *sock = inode ? SOCKET_I(inode) : nullptr;
	struct sock *sk = sock ? sock->sk : nullptr;

	if (sk)
		snprintf(buffer, buflen, "socket:[family=%u:type=%u:protocol=%u]", sk->sk_family, sk->sk_type,
			 sk->sk_protocol);
	else
		snprintf(buffer, buflen, "socket:[unknown]");
	return buffer;
}

bool has_rename(const struct super_block *sb)
{
	const struct inode *root = d_backing_inode(sb->s_root);

	return root && root->i_op && root->i_op->rename;
}

// dentry_path_raw builds the path backwards from the end of the space it is given. Passing one
// byte less than buflen puts its terminator at buffer[buflen - 2] and keeps the last byte free for
// the slash that marks a directory.
char *get_dentry_path(struct dentry *dentry, char *const buffer, const int buflen)
{
	char *pos = dentry_path_raw(dentry, buffer, buflen - 1);

	// The root is already "/" and must not become "//", hence the test of pos[1].
	if (!IS_ERR(pos) && *pos == '/' && pos[1]) {
		struct inode *inode = d_backing_inode(dentry);

		if (inode && S_ISDIR(inode->i_mode)) {
			buffer[buflen - 2] = '/';
			buffer[buflen - 1] = '\0';
		}
	}
	return pos;
}

// The name grows leftwards: each prefix goes into the free space before pos, and is checked to fit
// before it is written. The -ENOMEM returned otherwise makes kagami_realpath_from_path try again
// with a larger buffer.
char *get_local_path(struct dentry *dentry, char *const buffer, const int buflen)
{
	struct super_block *sb = dentry->d_sb;
	char *pos;

	if (buflen < 256)
		return (char *)ERR_PTR(-ENOMEM);
	pos = get_dentry_path(dentry, buffer, buflen);
	if (IS_ERR(pos))
		return pos;
	if (sb->s_magic == PROC_SUPER_MAGIC && *pos == '/') {
		char *ep;
		const pid_t pid = (pid_t)simple_strtoul(pos + 1, &ep, 10);

		// The process's own directory is renamed so that one rule fits every process: for pid 123,
		// "/123/status" becomes "/self/status". "/self" is longer than "/123", so pos can move
		// left and needs the check. The directory itself also matches, since get_dentry_path has
		// made it "/123/". A pid of 0 means that no number was found.
		if (*ep == '/' && pid &&
		    pid == task_tgid_nr_ns(current, static_cast<struct pid_namespace *>(sb->s_fs_info))) {
			pos = ep - 5;
			if (pos < buffer)
				return (char *)ERR_PTR(-ENOMEM);
			memmove(pos, "/self", 5);
		}
		goto prepend_filesystem_name;
	}
	// Gives names such as "dev(8,1):/a/b"; what fails this test falls through to the file system
	// type's name.
	if (MAJOR(sb->s_dev) && has_rename(sb)) {
		char name[64];
		int name_len;
		const dev_t dev = sb->s_dev;

		name[sizeof(name) - 1] = '\0';
		snprintf(name, sizeof(name) - 1, "dev(%u,%u):", MAJOR(dev), MINOR(dev));
		name_len = strlen(name);
		if (pos - buffer < name_len)
			return (char *)ERR_PTR(-ENOMEM);
		pos -= name_len;
		memmove(pos, name, name_len);
		return pos;
	}
prepend_filesystem_name: {
	const char *name = sb->s_type->name;
	const int name_len = strlen(name);

	pos -= name_len + 1;
	if (pos < buffer)
		return (char *)ERR_PTR(-ENOMEM);
	memmove(pos, name, name_len);
	pos[name_len] = ':';
}
	return pos;
}

char *get_absolute_path(const struct path *path, char *const buffer, const int buflen)
{
	char *pos;

	if (buflen < 256)
		return (char *)ERR_PTR(-ENOMEM);
	pos = d_absolute_path(path, buffer, buflen - 1);
	if (!IS_ERR(pos) && *pos == '/' && pos[1]) {
		struct inode *inode = d_backing_inode(path->dentry);

		if (inode && S_ISDIR(inode->i_mode)) {
			buffer[buflen - 2] = '/';
			buffer[buflen - 1] = '\0';
		}
	}
	return pos;
}

} // namespace

extern "C" {

// Works in two passes, one to measure and one to write, and both must classify bytes alike or the
// buffer overflows. "a b" becomes "a\040b": the space, 32, is split into the octal digits 0, 4 and
// 0.
char *kagami_encode2(const char *str, int str_len)
{
	int i;
	int len = 0;
	const char *p = str;
	char *cp;
	char *cp0;

	if (!p)
		return nullptr;
	for (i = 0; i < str_len; i++) {
		const unsigned char c = p[i];

		if (c == '\\')
			len += 2;
		else if (c > ' ' && c < 127)
			len++;
		else
			len += 4;
	}
	len++;
	// The zeroed memory supplies the terminator, which the second pass doesn't write.
	cp = (char *)kzalloc(len + 10, GFP_NOFS);
	if (!cp)
		return nullptr;
	cp0 = cp;
	p = str;
	for (i = 0; i < str_len; i++) {
		const unsigned char c = p[i];

		if (c == '\\') {
			*cp++ = '\\';
			*cp++ = '\\';
		} else if (c > ' ' && c < 127) {
			*cp++ = c;
		} else {
			*cp++ = '\\';
			*cp++ = (c >> 6) + '0';
			*cp++ = ((c >> 3) & 7) + '0';
			*cp++ = (c & 7) + '0';
		}
	}
	return cp0;
}

char *kagami_encode(const char *str)
{
	return str ? kagami_encode2(str, strlen(str)) : nullptr;
}

char *kagami_realpath_from_path(const struct path *path)
{
	char *buf = nullptr;
	char *name = nullptr;
	unsigned int buf_len = PAGE_SIZE / 2;
	struct dentry *dentry = path->dentry;
	struct super_block *sb;

	if (!dentry)
		return nullptr;
	sb = dentry->d_sb;
	// Any error pointer from a helper is taken as a lack of room. The size doubles before each
	// allocation, so the first try gets one page, and the loop ends with a name or a failed
	// kmalloc.
	while (true) {
		char *pos;
		struct inode *inode;

		buf_len <<= 1;
		kfree(buf);
		buf = (char *)kmalloc(buf_len, GFP_NOFS);
		if (!buf)
			break;
		buf[buf_len - 1] = '\0';
		inode = d_backing_inode(sb->s_root);
		// Tested before d_dname, so a socket gets its family, type and protocol whatever its
		// dentry operations offer.
		if (sb->s_magic == SOCKFS_MAGIC) {
			pos = get_socket_name(path, buf, buf_len - 1);
			goto encode;
		}
		if (dentry->d_op && dentry->d_op->d_dname) {
			pos = dentry->d_op->d_dname(dentry, buf, buf_len - 1);
			goto encode;
		}
		if (path->mnt && inode && inode->i_op && inode->i_op->rename) {
			pos = get_absolute_path(path, buf, buf_len - 1);
			// d_absolute_path answers -EINVAL for a path under no mounted root, such as one on a
			// detached mount. A larger buffer wouldn't help, so the local name is used.
			if (pos == ERR_PTR(-EINVAL))
				pos = get_local_path(path->dentry, buf, buf_len - 1);
		} else {
			pos = get_local_path(path->dentry, buf, buf_len - 1);
		}
encode:
		if (IS_ERR(pos))
			continue;
		name = kagami_encode(pos);
		break;
	}
	kfree(buf);
	if (!name)
		kagami_warn_oom(__func__);
	return name;
}

// Lookup flags of 0 leave a symbolic link in the last component unfollowed, so the link itself is
// named.
char *kagami_realpath_nofollow(const char *pathname)
{
	struct path path;

	if (pathname && kern_path(pathname, 0, &path) == 0) {
		char *buf = kagami_realpath_from_path(&path);

		path_put(&path);
		return buf;
	}
	return nullptr;
}

char *kagami_get_exe(void)
{
	struct mm_struct *mm = current->mm;
	struct file *exe_file;
	char *cp;

	if (!mm)
		return nullptr;
	// Takes a reference to the file, which must last until its path has been turned into a string.
	exe_file = get_mm_exe_file(mm);
	if (!exe_file)
		return nullptr;
	cp = kagami_realpath_from_path(&exe_file->f_path);
	fput(exe_file);
	return cp;
}

} // extern "C"
