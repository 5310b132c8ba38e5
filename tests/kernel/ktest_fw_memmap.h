/*
 * Reading /sys/firmware/memmap as a user does, through a sysfs mount of the
 * suite's own: the numbered directories and their "start", "end" and "type"
 * files.
 */
#pragma once
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_name_calls.h>
#include <varno/kstrtox.h>
#include <varno/rw.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"

namespace ktest_fw_memmap {

constexpr const char *MNT = "/ktmemmap";

/* Mounts sysfs on MNT once; false (with a failure) when it cannot be. */
inline bool mounted(struct ktest *t)
{
	static bool done;

	if (!done && ktest_vfs::make_dir(MNT) == 0) {
		ktest_user::KernelAccess ka;
		done = !sys_mount((char *)"sysfs", (char *)MNT, (char *)"sysfs", 0, nullptr);
	}
	if (!done)
		ktest_fail(t, __FILE__, __LINE__, "sysfs could not be mounted on %s", MNT);
	return done;
}

/* The text of directory n's file, without its newline; the length or a negative error. */
inline ssize_t read_file(int n, const char *file, char *buf, size_t len)
{
	char path[96];

	snprintf(path, sizeof(path), "%s/firmware/memmap/%d/%s", MNT, n, file);
	struct file *f = filp_open(path, O_RDONLY, 0);

	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t got;
	{
		ktest_user::KernelAccess ka;
		got = vfs_read(f, buf, len - 1, &pos);
	}
	filp_close(f, nullptr);
	if (got < 0)
		return got;
	buf[got] = '\0';
	if (got && buf[got - 1] == '\n')
		buf[--got] = '\0';
	return got;
}

struct Range {
	u64 start;
	u64 end;	/* last byte */
	char type[64];
	/* The raw texts, to check their form too. */
	char start_text[32];
	char end_text[32];
};

/* Reads directory n; 0 or a negative error (-ENOENT when there is no such directory). */
inline int read_range(int n, Range *r)
{
	unsigned long long v;
	ssize_t got = read_file(n, "start", r->start_text, sizeof(r->start_text));

	if (got < 0)
		return (int)got;
	if (kstrtoull(r->start_text, 16, &v))
		return -EINVAL;
	r->start = v;
	got = read_file(n, "end", r->end_text, sizeof(r->end_text));
	if (got < 0)
		return (int)got;
	if (kstrtoull(r->end_text, 16, &v))
		return -EINVAL;
	r->end = v;
	got = read_file(n, "type", r->type, sizeof(r->type));
	return got < 0 ? (int)got : 0;
}

/* The directory numbers under /sys/firmware/memmap, in no particular order. */
struct Numbers {
	struct dir_context ctx;
	int nr[512];
	int count;
	bool overflow;
};

inline int number_actor(struct dir_context *ctx, const char *name, int namlen, loff_t, u64, unsigned int)
{
	auto *l = container_of(ctx, Numbers, ctx);
	char text[16];
	int v;

	if (name[0] == '.' || namlen >= (int)sizeof(text))
		return 0;
	memcpy(text, name, namlen);
	text[namlen] = '\0';
	if (kstrtoint(text, 10, &v))
		return 0;
	if (l->count == (int)ARRAY_SIZE(l->nr)) {
		l->overflow = true;
		return -EOVERFLOW;
	}
	l->nr[l->count++] = v;
	return 0;
}

/* Lists the directories into *out; 0 or a negative error. */
inline int list_numbers(Numbers *out)
{
	char path[64];

	snprintf(path, sizeof(path), "%s/firmware/memmap", MNT);
	struct file *f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);

	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	*out = {};
	out->ctx.actor = number_actor;
	int ret = iterate_dir(f, &out->ctx);

	filp_close(f, nullptr);
	return ret < 0 ? ret : (out->overflow ? -EOVERFLOW : 0);
}

/* The number of the directory showing [start, end] of this type; -1 when none, -2 when several. */
inline int find_range(u64 start, u64 end, const char *type)
{
	static Numbers l;	/* too large for the stack; the suites run one case at a time */
	int found = -1;

	if (list_numbers(&l))
		return -3;
	for (int i = 0; i < l.count; i++) {
		Range r;

		if (read_range(l.nr[i], &r))
			continue;
		if (r.start == start && r.end == end && !strcmp(r.type, type))
			found = found == -1 ? l.nr[i] : -2;
	}
	return found;
}

/* The number of directories, or a negative error. */
inline int count_ranges(void)
{
	static Numbers l;
	int ret = list_numbers(&l);

	return ret < 0 ? ret : l.count;
}

} // namespace ktest_fw_memmap
