/*
 * sysfs files read and written as user space would: a sysfs instance
 * mounted once on /ktsysfs, opened by a path relative to its root.
 */
#pragma once
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/rw.h>
#include <varno/sprintf.h>
#include <varno/syscalls.h>
#include <varno/fs_name_calls.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"

namespace ktest_sysfs {

constexpr const char *MNT = "/ktsysfs";

/* Mounts sysfs on MNT the first time: true when it is there. */
inline bool mounted(void)
{
	static int state; /* 0: not tried, 1: ready, -1: failed */
	if (!state) {
		state = -1;
		if (!ktest_vfs::make_dir(MNT)) {
			ktest_user::KernelAccess ka;
			if (!sys_mount((char *)"sysfs", (char *)MNT, (char *)"sysfs", 0, nullptr))
				state = 1;
		}
	}
	return state > 0;
}

inline struct file *open_at(const char *rel, int flags)
{
	char path[256];
	snprintf(path, sizeof(path), "%s/%s", MNT, rel);
	return filp_open(path, flags, 0);
}

/* True when the path exists under the mount (a link is not followed). */
inline bool exists(const char *rel)
{
	struct file *f = open_at(rel, O_RDONLY | O_PATH | O_NOFOLLOW);
	if (IS_ERR(f))
		return false;
	filp_close(f, nullptr);
	return true;
}

/* The file's text (at most len - 1 bytes, NUL-terminated), or the error. */
inline ssize_t read_at(const char *rel, char *buf, size_t len)
{
	struct file *f = open_at(rel, O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ktest_user::KernelAccess ka;
	ssize_t n;
	/*
	 * A file whose show only tries the rtnl lock answers -ERESTARTSYS
	 * while another holds it; a user's read is restarted by the system
	 * call, so the read is made again here (for up to a few seconds).
	 */
	for (int tries = 0;; tries++) {
		loff_t pos = 0;

		n = vfs_read(f, buf, len - 1, &pos);
		if ((n != -ERESTARTSYS && n != -ERESTARTNOINTR) || tries == 5000)
			break;
		msleep(1);
	}
	buf[n > 0 ? n : 0] = '\0';
	filp_close(f, nullptr);
	return n;
}

/*
 * The write's result (bytes taken or an error), or the open's error. A
 * store that only tries the rtnl lock asks for a restart while another
 * holds it, which a user's system call makes transparently: so is the write
 * made again here (for up to a few seconds).
 */
inline ssize_t write_at(const char *rel, const char *buf, size_t len)
{
	struct file *f = open_at(rel, O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ktest_user::KernelAccess ka;
	ssize_t n;
	for (int tries = 0;; tries++) {
		loff_t pos = 0;

		n = vfs_write(f, buf, len, &pos);
		if ((n != -ERESTARTSYS && n != -ERESTARTNOINTR) || tries == 5000)
			break;
		msleep(1);
	}
	filp_close(f, nullptr);
	return n;
}

} // namespace ktest_sysfs
