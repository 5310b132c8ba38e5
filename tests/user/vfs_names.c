/*
 * The errors of the name operations (open, mkdir, rmdir, unlink, link,
 * symlink, rename) in one table, link counts, then rename's flags
 * (RENAME_NOREPLACE; RENAME_EXCHANGE, which swaps the two names' files),
 * directories moving their ".." link, and the moves a rename must refuse.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
#define RENAME_EXCHANGE 2
#endif

static long rr(long r) { return r < 0 ? -errno : r; }
static long r_rename2(const char *a, const char *b, unsigned flags)
{
	return rr(syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, flags));
}
static void touch(const char *p)
{
	long fd = rr(open(p, O_CREAT | O_WRONLY, 0644));
	CHECK(fd >= 0);
	close((int)fd);
}
static unsigned long ino(const char *p)
{
	struct stat st;
	CHECK_EQ(rr(lstat(p, &st)), 0);
	return st.st_ino;
}

int main(void)
{
	CHECK_EQ(mkdir("/n", 0755), 0);
	CHECK_EQ(mkdir("/n/d", 0755), 0);
	CHECK_EQ(mkdir("/n/full", 0755), 0);
	touch("/n/full/x");
	touch("/n/f");
	CHECK_EQ(symlink("f", "/n/s"), 0);
	CHECK_EQ(symlink("nowhere", "/n/dangling"), 0);

	static const struct {
		const char *what;
		int op;
		const char *a, *b;
		long err;
	} cases[] = {
		/* op: 0 open(O_RDONLY), 1 open(O_CREAT|O_EXCL), 2 open(O_WRONLY), 3 mkdir, 4 rmdir, 5 unlink,
		 * 6 link, 7 symlink(a, b), 8 rename, 9 open(O_CREAT) */
		{ "open a missing name", 0, "/n/none", 0, -ENOENT },
		{ "open below a missing directory", 0, "/n/none/x", 0, -ENOENT },
		{ "exclusive create of an existing file", 1, "/n/f", 0, -EEXIST },
		{ "exclusive create through a link", 1, "/n/s", 0, -EEXIST },
		{ "exclusive create through a dangling link", 1, "/n/dangling", 0, -EEXIST },
		{ "open a directory for writing", 2, "/n/d", 0, -EISDIR },
		{ "create over a directory", 9, "/n/d", 0, -EISDIR },
		{ "mkdir an existing name", 3, "/n/f", 0, -EEXIST },
		{ "mkdir below a file", 3, "/n/f/x", 0, -ENOTDIR },
		{ "mkdir below a missing directory", 3, "/n/none/x", 0, -ENOENT },
		{ "mkdir of a dangling link", 3, "/n/dangling", 0, -EEXIST },
		{ "rmdir a non-empty directory", 4, "/n/full", 0, -ENOTEMPTY },
		{ "rmdir a file", 4, "/n/f", 0, -ENOTDIR },
		{ "rmdir dot", 4, "/n/d/.", 0, -EINVAL },
		{ "rmdir dot-dot", 4, "/n/d/..", 0, -ENOTEMPTY },
		{ "rmdir the root", 4, "/", 0, -EBUSY },
		{ "rmdir a missing name", 4, "/n/none", 0, -ENOENT },
		{ "unlink a directory", 5, "/n/d", 0, -EISDIR },
		{ "unlink a missing name", 5, "/n/none", 0, -ENOENT },
		{ "unlink with a trailing slash", 5, "/n/f/", 0, -ENOTDIR },
		{ "link a directory", 6, "/n/d", "/n/d2", -EPERM },
		{ "link onto an existing name", 6, "/n/f", "/n/s", -EEXIST },
		{ "link a missing name", 6, "/n/none", "/n/x", -ENOENT },
		{ "symlink onto an existing name", 7, "x", "/n/f", -EEXIST },
		{ "symlink with an empty body", 7, "", "/n/empty", -ENOENT },
		{ "rename a directory into itself", 8, "/n/d", "/n/d/sub", -EINVAL },
		{ "rename a directory over a non-empty one", 8, "/n/d", "/n/full", -ENOTEMPTY },
		{ "rename a file over a directory", 8, "/n/f", "/n/d", -EISDIR },
		{ "rename a directory over a file", 8, "/n/d", "/n/f", -ENOTDIR },
		{ "rename a missing name", 8, "/n/none", "/n/x", -ENOENT },
		{ "rename dot", 8, "/n/d/.", "/n/x", -EBUSY },
		{ "rename onto dot-dot", 8, "/n/f", "/n/d/..", -EBUSY },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = 0;
		const char *a = cases[i].a, *b = cases[i].b;
		switch (cases[i].op) {
		case 0: r = rr(open(a, O_RDONLY)); break;
		case 1: r = rr(open(a, O_CREAT | O_EXCL | O_WRONLY, 0644)); break;
		case 2: r = rr(open(a, O_WRONLY)); break;
		case 3: r = rr(mkdir(a, 0755)); break;
		case 4: r = rr(rmdir(a)); break;
		case 5: r = rr(unlink(a)); break;
		case 6: r = rr(link(a, b)); break;
		case 7: r = rr(symlink(a, b)); break;
		case 8: r = rr(rename(a, b)); break;
		case 9: r = rr(open(a, O_CREAT | O_WRONLY, 0644)); break;
		}
		if (r >= 0 && cases[i].op <= 2)
			close((int)r);
		if (r != cases[i].err) {
			put("FAIL ");
			put(cases[i].what);
			say(": got ", r, "");
			_exit(1);
		}
	}
	put("vfs_names: error table\n");

	/* Links count names; a removed name leaves the file to its other names. */
	struct stat st;
	CHECK_EQ(rr(link("/n/f", "/n/f2")), 0);
	CHECK_EQ(rr(stat("/n/f", &st)), 0);
	CHECK_EQ(st.st_nlink, 2);
	CHECK_EQ(ino("/n/f"), ino("/n/f2"));
	CHECK_EQ(rr(unlink("/n/f2")), 0);
	CHECK_EQ(rr(stat("/n/f", &st)), 0);
	CHECK_EQ(st.st_nlink, 1);
	CHECK_EQ(rr(stat("/n/d", &st)), 0);
	CHECK_EQ(st.st_nlink, 2);
	CHECK_EQ(rr(mkdir("/n/d/sub", 0755)), 0);
	CHECK_EQ(rr(stat("/n/d", &st)), 0);
	CHECK_EQ(st.st_nlink, 3);
	CHECK_EQ(rr(rmdir("/n/d/sub")), 0);
	put("vfs_names: link counts\n");

	/* rename's flags: no-replace refuses an existing target, exchange swaps two existing names. */
	touch("/n/a");
	touch("/n/b");
	unsigned long ia = ino("/n/a"), ib = ino("/n/b");
	CHECK_EQ(r_rename2("/n/a", "/n/b", RENAME_NOREPLACE), -EEXIST);
	CHECK_EQ(r_rename2("/n/a", "/n/c", RENAME_NOREPLACE), 0);
	CHECK_EQ(ino("/n/c"), ia);
	CHECK_EQ(r_rename2("/n/c", "/n/b", RENAME_EXCHANGE), 0);
	CHECK_EQ(ino("/n/c"), ib);
	CHECK_EQ(ino("/n/b"), ia);
	CHECK_EQ(r_rename2("/n/c", "/n/b", RENAME_EXCHANGE), 0);
	CHECK_EQ(ino("/n/c"), ia);
	CHECK_EQ(ino("/n/b"), ib);
	CHECK_EQ(r_rename2("/n/c", "/n/none", RENAME_EXCHANGE), -ENOENT);
	CHECK_EQ(r_rename2("/n/c", "/n/b", RENAME_EXCHANGE | RENAME_NOREPLACE), -EINVAL);
	CHECK_EQ(r_rename2("/n/c", "/n/b", 0x80), -EINVAL);
	/* Moving a directory moves its ".." link from the old parent to the new one. */
	CHECK_EQ(rr(mkdir("/n/c2", 0755)), 0);
	CHECK_EQ(rr(mkdir("/n/c2/in", 0755)), 0);
	CHECK_EQ(rr(stat("/n/c2", &st)), 0);
	CHECK_EQ(st.st_nlink, 3);
	CHECK_EQ(rr(rename("/n/c2/in", "/n/d/in")), 0);
	CHECK_EQ(rr(stat("/n/c2", &st)), 0);
	CHECK_EQ(st.st_nlink, 2);
	CHECK_EQ(rr(stat("/n/d", &st)), 0);
	CHECK_EQ(st.st_nlink, 3);
	CHECK_EQ(rr(rename("/n/d/in", "/n/c2/in")), 0);
	/* A directory cannot move below itself, however deep. */
	CHECK_EQ(rr(mkdir("/n/c2/in/deeper", 0755)), 0);
	CHECK_EQ(rr(rename("/n/c2", "/n/c2/in/deeper/x")), -EINVAL);
	CHECK_EQ(r_rename2("/n/c2", "/n/c2/in/deeper/x", RENAME_NOREPLACE), -EINVAL);
	/* Plain rename replaces a file, and an empty directory with a directory. */
	CHECK_EQ(rr(rename("/n/c", "/n/b")), 0);
	CHECK_EQ(ino("/n/b"), ia);
	CHECK_EQ(rr(lstat("/n/c", &st)), -ENOENT);
	CHECK_EQ(rr(mkdir("/n/e", 0755)), 0);
	CHECK_EQ(rr(rename("/n/c2/in/deeper", "/n/e")), 0);
	CHECK_EQ(rr(lstat("/n/c2/in/deeper", &st)), -ENOENT);
	/* Renaming a name onto itself (or another name of the same file) does nothing. */
	CHECK_EQ(rr(link("/n/b", "/n/b2")), 0);
	CHECK_EQ(rr(rename("/n/b", "/n/b2")), 0);
	CHECK_EQ(rr(lstat("/n/b", &st)), 0);
	CHECK_EQ(rr(lstat("/n/b2", &st)), 0);
	put("vfs_names: rename flags\n");
	return 0;
}
