/*
 * Suites' access to the trace file system: opening a file of the mounted
 * tracefs, writing a text to it, reading it whole.
 */
#pragma once
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/string.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "../../fs/tracefs/internal.h"

namespace ktest_tracefs {

inline struct file *open(const char *name, int flags)
{
	struct path path;

	if (!tracefs_mount || vfs_path_lookup(tracefs_mount->mnt_root, tracefs_mount, name, 0, &path))
		return static_cast<struct file *>(ERR_PTR(-ENOENT));
	struct file *f = dentry_open(&path, flags, current_cred());
	path_put(&path);
	return f;
}

/* The result of one write of text to a tracefs file: the count or the error. */
inline long write(const char *name, const char *text, int flags = O_WRONLY)
{
	struct file *f = open(name, flags);

	if (IS_ERR(f))
		return PTR_ERR(f);
	ktest_user::KernelAccess ka;
	loff_t pos = 0;
	long ret = f->f_op->write(f, text, strlen(text), &pos);
	fput(f);
	ktest_vfs::settle();
	return ret;
}

/* The file's text (cut at size - 1), or an empty string when it cannot be read. */
inline char *read(const char *name, char *buf, size_t size)
{
	struct file *f = open(name, O_RDONLY);

	buf[0] = 0;
	if (IS_ERR(f))
		return buf;
	ktest_user::KernelAccess ka;
	long n, got = 0;
	while (got < (long)size - 1 && (n = f->f_op->read(f, buf + got, size - 1 - (size_t)got, &f->f_pos)) > 0)
		got += n;
	buf[got] = 0;
	fput(f);
	ktest_vfs::settle();
	return buf;
}

} // namespace ktest_tracefs
