/*
 * Files of /proc as the current task sees them, for the in-kernel suites:
 * a path below the proc mount of the task's pid namespace ("sys/net/core/
 * somaxconn", "net/netfilter/nf_log"), opened, read whole or written in one
 * call.
 */
#pragma once
#include <varno/binfmts.h>
#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/pid_namespace.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace ktest_procfs {

inline struct file *open(const char *path, int flags)
{
	struct vfsmount *mnt = task_active_pid_ns(current)->proc_mnt;

	return file_open_root(mnt->mnt_root, mnt, path, flags, 0);
}

/* The file's text in buf (terminated), "" when it cannot be read; without its last newline if chomp. */
inline const char *read(const char *path, char *buf, size_t size, bool chomp)
{
	struct file *f = open(path, O_RDONLY);

	buf[0] = 0;
	if (IS_ERR(f))
		return buf;
	int n = kernel_read(f, 0, buf, size - 1);
	fput(f);
	buf[n > 0 ? n : 0] = 0;
	if (chomp && n > 0 && buf[n - 1] == '\n')
		buf[n - 1] = 0;
	return buf;
}

/* Writes the text in one call, as `echo text > file` does: the bytes taken or the error. */
inline long write(const char *path, const char *text)
{
	struct file *f = open(path, O_WRONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	long n = __kernel_write(f, text, strlen(text), &pos);
	fput(f);
	return n;
}

} // namespace ktest_procfs
