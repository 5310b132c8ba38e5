/*
 * Reaching debugfs files from the suites through the VFS: debugfs is mounted
 * once on /ktest_debugfs of the root file system (and stays), and files are
 * opened by their path below it.
 */
#pragma once
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/sprintf.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"

namespace ktest_debugfs {

inline constexpr const char *MOUNT_POINT = "/ktest_debugfs";

/* Whether path is the top of a debugfs mount. */
inline bool is_mounted(const char *path)
{
	struct path p;
	bool mounted;

	if (kern_path(path, LK_FOLLOW, &p))
		return false;
	mounted = p.dentry->d_sb->s_magic == DEBUGFS_MAGIC && p.dentry == p.mnt->mnt_root;
	path_put(&p);
	return mounted;
}

/* Mounts debugfs on MOUNT_POINT unless it is there already; 0 or an error. */
inline int mount(void)
{
	int err;

	if (is_mounted(MOUNT_POINT))
		return 0;
	err = ktest_vfs::make_dir(MOUNT_POINT);
	if (err)
		return err;
	ktest_user::KernelAccess ka;
	return (int)do_mount("debugfs", MOUNT_POINT, "debugfs", 0, nullptr);
}

/* The full path of rel (relative to the debugfs top) in buf. */
inline const char *path_of(char *buf, size_t size, const char *rel)
{
	snprintf(buf, size, "%s/%s", MOUNT_POINT, rel);
	return buf;
}

/* Opens rel below the debugfs top: the file, or an error pointer. */
inline struct file *open(const char *rel, int flags)
{
	char path[256];
	int err = mount();

	if (err)
		return static_cast<struct file *>(ERR_PTR(err));
	return filp_open(path_of(path, sizeof(path), rel), flags, 0);
}

/* Whether rel exists below the debugfs top. */
inline bool exists(const char *rel)
{
	char path[256];
	struct path p;

	if (mount())
		return false;
	if (kern_path(path_of(path, sizeof(path), rel), 0, &p))
		return false;
	path_put(&p);
	return true;
}

/* Reads all of rel below the debugfs top into buf, NUL-terminated: its length, or -1. */
inline long read_all(const char *rel, char *buf, size_t size)
{
	struct file *file = open(rel, O_RDONLY);
	long len = -1;

	if (IS_ERR(file))
		return -1;
	{
		ktest_user::KernelAccess ka;
		len = 0;
		for (;;) {
			ssize_t r = file->f_op->read(file, buf + len, size - 1 - (size_t)len, &file->f_pos);
			if (r <= 0) {
				if (r < 0)
					len = -1;
				break;
			}
			len += r;
		}
	}
	if (len >= 0)
		buf[len] = '\0';
	filp_close(file, nullptr);
	return len;
}

} // namespace ktest_debugfs
