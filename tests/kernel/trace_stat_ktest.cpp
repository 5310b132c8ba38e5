/*
 * Statistics files: a table registered by a test component appears in
 * "trace_stat", read through the tracing file system's own mount, sorted
 * by its comparison with equal entries in iteration order (or all in
 * iteration order without one), after its header, and every snapshot
 * entry is released when the file is closed.
 */
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/seq_file.h>
#include <varno/string.h>
#include <varno/trace_stat.h>
#include "ktest_user_page.h"
#include "ktest_vfs.h"
#include "../../fs/tracefs/internal.h"

namespace {

using ktest_user::KernelAccess;

struct entry {
	int key;
	char tag;
};

constinit struct entry entries[] = { { 3, 'a' }, { 7, 'b' }, { 3, 'c' }, { 1, 'd' }, { 9, 'e' } };
constinit int released;

void *st_start(struct tracer_stat *) { return &entries[0]; }
void *st_next(void *, int idx) { return idx < (int)ARRAY_SIZE(entries) ? &entries[idx] : nullptr; }
int st_cmp(void *a, void *b) { return static_cast<struct entry *>(a)->key - static_cast<struct entry *>(b)->key; }
int st_show(struct seq_file *s, void *p)
{
	struct entry *e = static_cast<struct entry *>(p);

	seq_printf(s, "%d%c\n", e->key, e->tag);
	return 0;
}
void st_release(void *) { released++; }
int st_headers(struct seq_file *s)
{
	seq_puts(s, "# key\n");
	return 0;
}

/* The file's text, or "(none)" when it is not there. */
const char *read_stat(const char *name)
{
	static char buf[256];
	struct path path;
	char full[64];

	snprintf(full, sizeof(full), "trace_stat/%s", name);
	if (!tracefs_mount || vfs_path_lookup(tracefs_mount->mnt_root, tracefs_mount, full, 0, &path))
		return "(none)";
	struct file *f = dentry_open(&path, O_RDONLY, current_cred());
	path_put(&path);
	if (IS_ERR(f))
		return "(none)";
	KernelAccess ka;
	long n, got = 0;
	while (got < (long)sizeof(buf) - 1 &&
	       (n = f->f_op->read(f, buf + got, sizeof(buf) - 1 - (size_t)got, &f->f_pos)) > 0)
		got += n;
	buf[got] = 0;
	fput(f);
	/* The release runs deferred; it must be done before the table may go. */
	ktest_vfs::settle();
	return buf;
}

void sorted_tables(struct ktest *t)
{
	struct tracer_stat sorted = {};
	struct tracer_stat plain = {};

	sorted.name = "ktest_sorted";
	sorted.stat_start = st_start;
	sorted.stat_next = st_next;
	sorted.stat_cmp = st_cmp;
	sorted.stat_show = st_show;
	sorted.stat_release = st_release;
	sorted.stat_headers = st_headers;
	plain.name = "ktest_plain";
	plain.stat_start = st_start;
	plain.stat_next = st_next;
	plain.stat_show = st_show;
	KTEST_ASSERT(t, register_stat_tracer(&sorted) == 0);
	KTEST_ASSERT(t, register_stat_tracer(&plain) == 0);
	released = 0;
	KTEST_EXPECT_STREQ(t, read_stat("ktest_sorted"), "# key\n9e\n7b\n3c\n3a\n1d\n");
	KTEST_EXPECT_EQ(t, released, 5);
	KTEST_EXPECT_STREQ(t, read_stat("ktest_plain"), "3a\n7b\n3c\n1d\n9e\n");
	/* Refusals: the same table again, and tables without their required operations. */
	KTEST_EXPECT_EQ(t, register_stat_tracer(&sorted), -EINVAL);
	KTEST_EXPECT_EQ(t, register_stat_tracer(nullptr), -EINVAL);
	struct tracer_stat bad = plain;
	bad.name = "ktest_bad";
	bad.stat_show = nullptr;
	KTEST_EXPECT_EQ(t, register_stat_tracer(&bad), -EINVAL);
	KTEST_EXPECT_STREQ(t, read_stat("ktest_bad"), "(none)");
	unregister_stat_tracer(&sorted);
	unregister_stat_tracer(&plain);
	KTEST_EXPECT_STREQ(t, read_stat("ktest_sorted"), "(none)");
	KTEST_EXPECT_STREQ(t, read_stat("ktest_plain"), "(none)");
}

} // namespace

KTEST_SUITE(trace_stat, KTEST_CASE(sorted_tables));
