/*
 * Path resolution from user space: "." and ".." at the root, trailing
 * slashes, repeated slashes, symbolic-link chains and loops, the length
 * limits, O_NOFOLLOW, O_PATH, O_DIRECTORY, and the *at calls relative to
 * AT_FDCWD and to directory descriptors, with AT_EMPTY_PATH.
 */
#include "uprog.h"
#include <fcntl.h>
#include <sys/stat.h>

static long r_open(const char *p, int flags) { long r = open(p, flags, 0644); return r < 0 ? -errno : r; }
static long r_stat(const char *p, struct stat *st) { return stat(p, st) < 0 ? -errno : 0; }
static long r_lstat(const char *p, struct stat *st) { return lstat(p, st) < 0 ? -errno : 0; }

static void same_file(const char *a, const char *b)
{
	struct stat sa, sb;
	CHECK_EQ(r_stat(a, &sa), 0);
	CHECK_EQ(r_stat(b, &sb), 0);
	if (sa.st_ino != sb.st_ino || sa.st_dev != sb.st_dev) {
		put("FAIL not the same file: ");
		put(a);
		put(" ");
		put(b);
		put("\n");
		_exit(1);
	}
}

int main(void)
{
	struct stat st;

	CHECK_EQ(mkdir("/p", 0755), 0);
	CHECK_EQ(mkdir("/p/d", 0755), 0);
	long fd = r_open("/p/f", O_CREAT | O_WRONLY);
	CHECK(fd >= 0);
	close((int)fd);

	/* Dots at the root stay at the root; repeated slashes are one. */
	same_file("/", "/.");
	same_file("/", "/..");
	same_file("/", "/../../..");
	same_file("/p", "/p/d/..");
	same_file("/p/f", "//p///f");
	same_file("/p/d", "/p/./d/");
	same_file("/p", "/p/d/../.");
	put("vfs_paths: dots and slashes\n");

	/* A trailing slash asks for a directory. */
	CHECK_EQ(r_stat("/p/f/", &st), -ENOTDIR);
	CHECK_EQ(r_open("/p/f/", O_RDONLY), -ENOTDIR);
	CHECK_EQ(r_open("/p/f/.", O_RDONLY), -ENOTDIR);
	CHECK_EQ(r_open("/p/f", O_RDONLY | O_DIRECTORY), -ENOTDIR);
	CHECK_EQ(r_open("/p/new/", O_CREAT | O_WRONLY), -EISDIR);
	CHECK_EQ(mkdir("/p/d2/", 0755), 0);
	CHECK_EQ(rmdir("/p/d2/"), 0);
	CHECK_EQ(r_stat("/p/missing/x", &st), -ENOENT);
	CHECK_EQ(r_stat("/p/f/x", &st), -ENOTDIR);
	CHECK_EQ(r_stat("", &st), -ENOENT);
	put("vfs_paths: trailing slashes\n");

	/* 40 links in a chain resolve, the 41st is one too many; a loop is ELOOP. */
	char name[64], target[64];
	for (int i = 1; i <= 41; i++) {
		strcpy(name, "/p/l");
		fmt_num(name + 4, (unsigned long)i, 0);
		if (i == 1) {
			strcpy(target, "/p/f");
		} else {
			strcpy(target, "l");
			fmt_num(target + 1, (unsigned long)(i - 1), 0);
		}
		CHECK_EQ(symlink(target, name), 0);
	}
	same_file("/p/l40", "/p/f");
	CHECK_EQ(r_stat("/p/l41", &st), -ELOOP);
	CHECK_EQ(r_lstat("/p/l41", &st), 0);
	CHECK(S_ISLNK(st.st_mode));
	CHECK_EQ(symlink("loop", "/p/loop"), 0);
	CHECK_EQ(r_open("/p/loop", O_RDONLY), -ELOOP);
	CHECK_EQ(r_stat("/p/loop/x", &st), -ELOOP);
	CHECK_EQ(symlink("d", "/p/dl"), 0);
	same_file("/p/dl/", "/p/d");
	same_file("/p/dl/..", "/p");
	put("vfs_paths: symbolic links\n");

	/* 4096 bytes with the terminator is too long; one component of 256 bytes is too long, 255 is fine. */
	static char longpath[4200];
	memset(longpath, 0, sizeof(longpath));
	longpath[0] = '/';
	for (int i = 1; i < 4096; i++)
		longpath[i] = (i % 2) ? '.' : '/';
	longpath[4095] = 0;
	CHECK_EQ(r_stat(longpath, &st), 0);
	longpath[4095] = '/';
	longpath[4096] = 0;
	CHECK_EQ(r_stat(longpath, &st), -ENAMETOOLONG);
	char comp[300] = "/p/";
	memset(comp + 3, 'n', 256);
	comp[3 + 256] = 0;
	CHECK_EQ(r_stat(comp, &st), -ENAMETOOLONG);
	CHECK_EQ(r_open(comp, O_CREAT | O_WRONLY), -ENAMETOOLONG);
	comp[3 + 255] = 0;
	CHECK_EQ(r_stat(comp, &st), -ENOENT);
	fd = r_open(comp, O_CREAT | O_WRONLY);
	CHECK(fd >= 0);
	close((int)fd);
	CHECK_EQ(unlink(comp), 0);
	put("vfs_paths: length limits\n");

	/* O_NOFOLLOW refuses a link at the end, O_PATH opens names without access. */
	CHECK_EQ(r_open("/p/l1", O_RDONLY | O_NOFOLLOW), -ELOOP);
	fd = r_open("/p/l1", O_PATH | O_NOFOLLOW);
	CHECK(fd >= 0);
	CHECK_EQ(fstatat((int)fd, "", &st, AT_EMPTY_PATH) < 0 ? -errno : 0, 0);
	CHECK(S_ISLNK(st.st_mode));
	close((int)fd);
	fd = r_open("/p/f", O_PATH);
	CHECK(fd >= 0);
	char c;
	CHECK_EQ(read((int)fd, &c, 1) < 0 ? -errno : 0, -EBADF);
	CHECK_EQ(write((int)fd, &c, 1) < 0 ? -errno : 0, -EBADF);
	close((int)fd);
	put("vfs_paths: O_NOFOLLOW and O_PATH\n");

	/* The *at calls: relative to a directory descriptor, to the working directory, or the descriptor itself. */
	long dfd = r_open("/p", O_RDONLY | O_DIRECTORY);
	CHECK(dfd >= 0);
	fd = openat((int)dfd, "d/../f", O_RDONLY);
	CHECK(fd >= 0);
	struct stat a, b;
	CHECK_EQ(fstat((int)fd, &a), 0);
	CHECK_EQ(r_stat("/p/f", &b), 0);
	CHECK_EQ(a.st_ino, b.st_ino);
	close((int)fd);
	CHECK_EQ(mkdirat((int)dfd, "sub", 0700), 0);
	CHECK_EQ(r_stat("/p/sub", &st), 0);
	CHECK(S_ISDIR(st.st_mode));
	CHECK_EQ(fstatat((int)dfd, "", &st, 0) < 0 ? -errno : 0, -ENOENT);
	CHECK_EQ(fstatat((int)dfd, "", &st, AT_EMPTY_PATH), 0);
	CHECK(S_ISDIR(st.st_mode));
	CHECK_EQ(chdir("/p/d"), 0);
	CHECK_EQ(mkdirat(AT_FDCWD, "here", 0700), 0);
	CHECK_EQ(r_stat("/p/d/here", &st), 0);
	fd = r_open("/p/f", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(openat((int)fd, "x", O_RDONLY) < 0 ? -errno : 0, -ENOTDIR);
	close((int)fd);
	CHECK_EQ(openat(9999, "x", O_RDONLY) < 0 ? -errno : 0, -EBADF);
	close((int)dfd);
	put("vfs_paths: at calls\n");
	return 0;
}
