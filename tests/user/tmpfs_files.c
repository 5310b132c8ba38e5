/*
 * tmpfs files from a user program: a mount's options as stat and statfs see
 * them; random writes read back against a copy kept in memory, holes
 * reading as zero, a sparse file past 4 GiB; O_APPEND and the refused
 * O_DIRECT; ftruncate of a mapped file (the tail of the last page zeroed,
 * SIGBUS beyond it); shared mappings coherent with read and write, msync;
 * and a full file system: -ENOSPC with the file holding exactly what the
 * calls reported written, for blocks and for inodes.
 */
#include "uprog.h"
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#define TOP "/tmpfs_u"
#define TMPFS_MAGIC 0x01021994
#define PAGE 4096L

static long rr(long r) { return r < 0 ? -errno : r; }

/* Positioned transfers through lseek: this system has no pread/pwrite calls yet. */
static long pwr(int fd, const void *buf, size_t n, long off)
{
	if (lseek(fd, off, SEEK_SET) < 0)
		return -errno;
	return rr(write(fd, buf, n));
}
static long prd(int fd, void *buf, size_t n, long off)
{
	if (lseek(fd, off, SEEK_SET) < 0)
		return -errno;
	return rr(read(fd, buf, n));
}

static unsigned long rnd_state = 12345;
static unsigned long rnd(unsigned long n)
{
	rnd_state = rnd_state * 6364136223846793005UL + 1442695040888963407UL;
	return (rnd_state >> 33) % n;
}

static void mnt(const char *opts)
{
	CHECK_EQ(rr(mount("none", TOP, "tmpfs", 0, opts)), 0);
}

static void umnt(void) { CHECK_EQ(rr(umount(TOP)), 0); }

static void mount_options(void)
{
	static const struct {
		const char *opts;
		long err;
		unsigned long blocks, files;
		unsigned mode, uid, gid;
	} cases[] = {
		{ "size=4m,nr_inodes=8,mode=1750,uid=5,gid=6", 0, 1024, 8, 01750, 5, 6 },
		{ "nr_blocks=3,nr_inodes=2k,mode=0700", 0, 3, 2048, 0700, 0, 0 },
		{ "size=1k,uid=0x10,nr_inodes=5", 0, 1, 5, 01777, 16, 0 },
		{ "size=0,nr_inodes=0", 0, 0, 0, 01777, 0, 0 },
		{ "size=4x", -EINVAL, 0, 0, 0, 0, 0 },
		{ "nr_inodes", -EINVAL, 0, 0, 0, 0, 0 },
		{ "colour=blue", -EINVAL, 0, 0, 0, 0, 0 },
		{ "mode=9", -EINVAL, 0, 0, 0, 0, 0 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long err = rr(mount("none", TOP, "tmpfs", 0, cases[i].opts));
		say("  case ", (long)i, "");
		CHECK_EQ(err, cases[i].err);
		if (err)
			continue;
		struct stat st;
		struct statfs sf;
		CHECK_EQ(rr(stat(TOP, &st)), 0);
		CHECK_EQ(st.st_mode, S_IFDIR | cases[i].mode);
		CHECK_EQ(st.st_uid, cases[i].uid);
		CHECK_EQ(st.st_gid, cases[i].gid);
		CHECK_EQ(st.st_size, 40);
		CHECK_EQ(st.st_nlink, 2);
		CHECK_EQ(rr(statfs(TOP, &sf)), 0);
		CHECK_EQ(sf.f_type, TMPFS_MAGIC);
		CHECK_EQ(sf.f_bsize, PAGE);
		CHECK_EQ(sf.f_namelen, 255);
		CHECK_EQ(sf.f_blocks, cases[i].blocks);
		CHECK_EQ(sf.f_bfree, cases[i].blocks);
		CHECK_EQ(sf.f_files, cases[i].files);
		/* The root directory is one of the inodes. */
		CHECK_EQ(sf.f_ffree, cases[i].files ? cases[i].files - 1 : 0);
		umnt();
	}
	put("tmpfs_files: mount options\n");
}

/* Random writes over a 1 MiB range with holes between, each checked against a copy. */
static char shadow[1 << 20], got[1 << 20];

static void random_io(void)
{
	int fd = (int)rr(open(TOP "/r", O_CREAT | O_RDWR, 0600));
	CHECK(fd >= 0);
	memset(shadow, 0, sizeof(shadow));
	long size = 0;
	for (int round = 0; round < 200; round++) {
		long len = (long)rnd(3 * PAGE) + 1;
		long off = (long)rnd(sizeof(shadow) - (unsigned long)len);
		char buf[3 * PAGE];
		for (long i = 0; i < len; i++)
			buf[i] = (char)rnd(256);
		CHECK_EQ(pwr(fd, buf, (size_t)len, off), len);
		memcpy(shadow + off, buf, (size_t)len);
		if (off + len > size)
			size = off + len;
		/* A random window read back, holes included. */
		long roff = (long)rnd((unsigned long)size), rlen = (long)rnd(4 * PAGE) + 1;
		long want = roff + rlen > size ? size - roff : rlen;
		CHECK_EQ(prd(fd, got, (size_t)rlen, roff), want);
		CHECK(!memcmp(got, shadow + roff, (size_t)want));
	}
	struct stat st;
	CHECK_EQ(rr(fstat(fd, &st)), 0);
	CHECK_EQ(st.st_size, size);
	CHECK_EQ(prd(fd, got, sizeof(got), 0), size);
	CHECK(!memcmp(got, shadow, (size_t)size));
	/* Reading at or past the end gives nothing. */
	CHECK_EQ(prd(fd, got, 10, size), 0);
	close(fd);
	CHECK_EQ(rr(unlink(TOP "/r")), 0);
	put("tmpfs_files: random writes read back\n");
}

static void sparse_large(void)
{
	const long far = (5L << 30) + 123;
	int fd = (int)rr(open(TOP "/big", O_CREAT | O_RDWR, 0600));
	CHECK(fd >= 0);
	CHECK_EQ(pwr(fd, "tail", 4, far), 4);
	struct stat st;
	CHECK_EQ(rr(fstat(fd, &st)), 0);
	CHECK_EQ(st.st_size, far + 4);
	/* One page holds data: 8 blocks of 512 bytes. */
	CHECK_EQ(st.st_blocks, 8);
	char buf[PAGE];
	memset(buf, 1, sizeof(buf));
	CHECK_EQ(prd(fd, buf, sizeof(buf), 4L << 30), PAGE);
	for (long i = 0; i < PAGE; i++)
		CHECK_EQ(buf[i], 0);
	CHECK_EQ(prd(fd, buf, 8, far - 4), 8);
	CHECK(!memcmp(buf, "\0\0\0\0tail", 8));
	CHECK_EQ(rr(lseek(fd, 0, SEEK_DATA)), far & ~(PAGE - 1));
	CHECK_EQ(rr(lseek(fd, far, SEEK_HOLE)), far + 4);
	close(fd);
	CHECK_EQ(rr(unlink(TOP "/big")), 0);
	put("tmpfs_files: sparse file past 4 GiB\n");
}

static void append_direct(void)
{
	int fd = (int)rr(open(TOP "/a", O_CREAT | O_WRONLY | O_APPEND, 0600));
	CHECK(fd >= 0);
	CHECK_EQ(rr(write(fd, "abc", 3)), 3);
	CHECK_EQ(rr(lseek(fd, 0, SEEK_SET)), 0);
	CHECK_EQ(rr(write(fd, "def", 3)), 3);
	close(fd);
	char buf[8] = { 0 };
	fd = (int)rr(open(TOP "/a", O_RDONLY));
	CHECK(fd >= 0);
	CHECK_EQ(rr(read(fd, buf, sizeof(buf))), 6);
	CHECK(!memcmp(buf, "abcdef", 6));
	close(fd);
	CHECK_EQ(rr(open(TOP "/a", O_RDWR | O_DIRECT)), -EINVAL);
	CHECK_EQ(rr(unlink(TOP "/a")), 0);
	put("tmpfs_files: O_APPEND and O_DIRECT\n");
}

static void truncate_mapped(void)
{
	int fd = (int)rr(open(TOP "/m", O_CREAT | O_RDWR, 0600));
	CHECK(fd >= 0);
	CHECK_EQ(rr(ftruncate(fd, 3 * PAGE)), 0);
	char *p = mmap(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	memset(p, 0xaa, 3 * PAGE);
	catch_faults();

	/* Shrinking into page 1: its tail reads zero, page 2 is gone from the mapping. */
	CHECK_EQ(rr(ftruncate(fd, PAGE + 100)), 0);
	CHECK_EQ((unsigned char)p[PAGE + 99], 0xaa);
	CHECK_EQ(p[PAGE + 100], 0);
	CHECK_EQ(p[2 * PAGE - 1], 0);
	CHECK_EQ(probe(p + 2 * PAGE, 0), SIGBUS);
	CHECK_EQ(probe(p + 2 * PAGE, 1), SIGBUS);

	/* Growing again: the new range reads zero, without a fault. */
	CHECK_EQ(rr(ftruncate(fd, 3 * PAGE)), 0);
	CHECK_EQ(probe(p + 2 * PAGE, 0), 0);
	CHECK_EQ(p[2 * PAGE + 5], 0);
	CHECK_EQ(p[PAGE + 200], 0);
	struct stat st;
	CHECK_EQ(rr(fstat(fd, &st)), 0);
	CHECK_EQ(st.st_size, 3 * PAGE);
	munmap(p, 3 * PAGE);
	close(fd);
	CHECK_EQ(rr(unlink(TOP "/m")), 0);
	put("tmpfs_files: ftruncate of a mapped file\n");
}

static void shared_coherent(void)
{
	int fd = (int)rr(open(TOP "/c", O_CREAT | O_RDWR, 0600));
	CHECK(fd >= 0);
	CHECK_EQ(rr(ftruncate(fd, 2 * PAGE)), 0);
	char *p = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	char *q = mmap(0, 2 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED && q != MAP_FAILED);
	memcpy(p + PAGE - 2, "mapped", 6);
	char buf[8] = { 0 };
	CHECK_EQ(prd(fd, buf, 6, PAGE - 2), 6);
	CHECK(!memcmp(buf, "mapped", 6));
	CHECK_EQ(pwr(fd, "written", 7, 100), 7);
	CHECK(!memcmp(p + 100, "written", 7));
	CHECK(!memcmp(q + 100, "written", 7));
	CHECK(!memcmp(q + PAGE - 2, "mapped", 6));
	CHECK_EQ(rr(msync(p, 2 * PAGE, MS_SYNC)), 0);
	CHECK_EQ(rr(msync(p, 2 * PAGE, MS_ASYNC)), 0);
	CHECK_EQ(rr(fsync(fd)), 0);
	/* A child's shared mapping of the same file writes where the parent sees it. */
	pid_t pid = fork();
	if (!pid) {
		memcpy(p + 10, "child", 5);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	CHECK_EQ(prd(fd, buf, 5, 10), 5);
	CHECK(!memcmp(buf, "child", 5));
	munmap(p, 2 * PAGE);
	munmap(q, 2 * PAGE);
	close(fd);
	CHECK_EQ(rr(unlink(TOP "/c")), 0);
	put("tmpfs_files: shared mappings, read, write and msync\n");
}

static void full(void)
{
	static char buf[20 * PAGE];
	struct statfs sf;

	mnt("size=64k,nr_inodes=4");
	int fd = (int)rr(open(TOP "/f", O_CREAT | O_RDWR, 0600));
	CHECK(fd >= 0);
	memset(buf, 'x', sizeof(buf));
	/* 16 pages fit: the write stops there and says so. */
	CHECK_EQ(rr(write(fd, buf, sizeof(buf))), 16 * PAGE);
	CHECK_EQ(rr(write(fd, buf, 1)), -ENOSPC);
	struct stat st;
	CHECK_EQ(rr(fstat(fd, &st)), 0);
	CHECK_EQ(st.st_size, 16 * PAGE);
	CHECK_EQ(st.st_blocks, 16 * 8);
	CHECK_EQ(rr(statfs(TOP, &sf)), 0);
	CHECK_EQ(sf.f_bfree, 0);
	CHECK_EQ(sf.f_bavail, 0);
	/* Rewriting what exists needs no new block. */
	CHECK_EQ(pwr(fd, "yy", 2, 5), 2);
	/* Every byte the file holds is one that was reported written. */
	CHECK_EQ(prd(fd, buf, sizeof(buf), 0), 16 * PAGE);
	for (long i = 0; i < 16 * PAGE; i++)
		CHECK_EQ(buf[i], i == 5 || i == 6 ? 'y' : 'x');
	close(fd);

	/* Inodes: the root, the file and two more names fill the four. */
	CHECK_EQ(rr(mkdir(TOP "/d", 0700)), 0);
	CHECK_EQ(rr(symlink("f", TOP "/s")), 0);
	CHECK_EQ(rr(open(TOP "/g", O_CREAT | O_RDWR, 0600)), -ENOSPC);
	CHECK_EQ(rr(mkdir(TOP "/g", 0700)), -ENOSPC);
	CHECK_EQ(rr(symlink("f", TOP "/g")), -ENOSPC);
	/* A second name pins a dentry too: it counts as an inode. */
	CHECK_EQ(rr(link(TOP "/f", TOP "/g")), -ENOSPC);
	CHECK_EQ(rr(statfs(TOP, &sf)), 0);
	CHECK_EQ(sf.f_ffree, 0);

	/* Removing gives everything back. */
	CHECK_EQ(rr(unlink(TOP "/f")), 0);
	CHECK_EQ(rr(statfs(TOP, &sf)), 0);
	CHECK_EQ(sf.f_bfree, 16);
	CHECK_EQ(sf.f_ffree, 1);
	CHECK_EQ(rr(link(TOP "/s", TOP "/g")), 0);
	CHECK_EQ(rr(statfs(TOP, &sf)), 0);
	CHECK_EQ(sf.f_ffree, 0);
	CHECK_EQ(rr(unlink(TOP "/g")), 0);
	CHECK_EQ(rr(unlink(TOP "/s")), 0);
	CHECK_EQ(rr(rmdir(TOP "/d")), 0);
	CHECK_EQ(rr(statfs(TOP, &sf)), 0);
	CHECK_EQ(sf.f_ffree, 3);
	umnt();
	put("tmpfs_files: full file system\n");
}

int main(void)
{
	CHECK(rr(mkdir(TOP, 0755)) == 0 || errno == EEXIST);
	mount_options();

	mnt("size=16m");
	random_io();
	sparse_large();
	append_direct();
	truncate_mapped();
	shared_coherent();
	umnt();

	full();
	CHECK_EQ(rr(rmdir(TOP)), 0);
	put("tmpfs_files: passed\n");
	return 0;
}
