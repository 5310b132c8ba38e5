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

/* The texts appear in text in this order, each after the previous one. */
inline bool in_order(const char *text, const char *const *lines, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const char *at = strstr(text, lines[i]);
		if (!at)
			return false;
		text = at + strlen(lines[i]);
	}
	return true;
}

/* One line of a trace that lines_in_order() looks for: the texts it holds, in their order (up to four). */
struct line_step {
	const char *parts[4];
};

/*
 * The steps appear in text in this order, each on a line of its own after
 * the previous step's line (other lines may come between). A line is taken
 * with its newline, so a part may end with one.
 */
inline bool lines_in_order(const char *text, const struct line_step *steps, size_t n)
{
	size_t i = 0;

	for (const char *line = text; i < n && *line;) {
		const char *nl = strchr(line, '\n');
		size_t len = nl ? (size_t)(nl + 1 - line) : strlen(line);
		const char *at = line;
		size_t left = len;
		bool holds = true;

		for (const char *part : steps[i].parts) {
			if (!part)
				break;
			const char *found = strnstr(at, part, left);
			if (!found) {
				holds = false;
				break;
			}
			left -= (size_t)(found - at) + strlen(part);
			at = found + strlen(part);
		}
		if (holds)
			i++;
		line += len;
	}
	return i == n;
}

/* The trace's text after a run of fire() with the system's events on (size bytes of it, in buf). */
template <typename Fire> inline char *record_system(const char *system, char *buf, size_t size, Fire fire)
{
	char path[64];
	strscpy(path, "events/", sizeof(path));
	strlcat(path, system, sizeof(path));
	strlcat(path, "/enable", sizeof(path));
	write("trace", "", O_WRONLY | O_TRUNC);
	write(path, "1");
	fire();
	write(path, "0");
	read("trace", buf, size);
	write("trace", "", O_WRONLY | O_TRUNC);
	return buf;
}

} // namespace ktest_tracefs
