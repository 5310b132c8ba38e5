/*
 * memfd_create and seals from a user program: the flags and name limits of
 * the call; a memfd without sealing refusing every seal; the shrink and
 * grow seals against ftruncate and writes; the write seal refused while a
 * shared writable mapping exists, then refusing writes and new shared
 * writable mappings while private ones still work; the seal that freezes
 * the set; and shared anonymous memory shared across fork.
 */
#include "uprog.h"
#include <fcntl.h>
#include <sys/stat.h>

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
static long r_memfd(const char *name, unsigned flags) { return rr(syscall(SYS_memfd_create, name, flags)); }
static long seals(int fd) { return rr(fcntl(fd, F_GET_SEALS)); }
static long add(int fd, long s) { return rr(fcntl(fd, F_ADD_SEALS, s)); }

static void create_flags(void)
{
	char name[260];

	CHECK_EQ(r_memfd("x", 0x4), -EINVAL);
	CHECK_EQ(r_memfd((const char *)8, 0), -EFAULT);
	memset(name, 'n', sizeof(name));
	name[249] = 0;
	long fd = r_memfd(name, 0);
	CHECK(fd >= 0);
	close((int)fd);
	name[249] = 'n';
	name[250] = 0;
	CHECK_EQ(r_memfd(name, 0), -EINVAL);

	fd = r_memfd("cloexec", MFD_CLOEXEC);
	CHECK(fd >= 0);
	/* A new memfd is an empty regular file, open for reading and writing. */
	struct stat st;
	CHECK_EQ(rr(fstat((int)fd, &st)), 0);
	CHECK(S_ISREG(st.st_mode));
	CHECK_EQ(st.st_size, 0);
	CHECK_EQ(st.st_nlink, 0);
	CHECK_EQ(rr(write((int)fd, "data", 4)), 4);
	char buf[4];
	CHECK_EQ(prd((int)fd, buf, 4, 0), 4);
	CHECK(!memcmp(buf, "data", 4));
	close((int)fd);
	/* A descriptor of another kind has no seals. */
	int dir = (int)rr(open("/", O_RDONLY | O_DIRECTORY));
	CHECK(dir >= 0);
	CHECK_EQ(seals(dir), -EINVAL);
	CHECK_EQ(add(dir, F_SEAL_GROW), -EINVAL);
	close(dir);
	CHECK_EQ(seals(1000), -EBADF);
	put("tmpfs_memfd: flags and names\n");
}

static void without_sealing(void)
{
	int fd = (int)r_memfd("plain", 0);
	CHECK(fd >= 0);
	CHECK_EQ(seals(fd), F_SEAL_SEAL);
	static const long each[] = { F_SEAL_SHRINK, F_SEAL_GROW, F_SEAL_WRITE, F_SEAL_SEAL };
	for (unsigned i = 0; i < sizeof(each) / sizeof(each[0]); i++)
		CHECK_EQ(add(fd, each[i]), -EPERM);
	CHECK_EQ(seals(fd), F_SEAL_SEAL);
	close(fd);
	put("tmpfs_memfd: no sealing without MFD_ALLOW_SEALING\n");
}

static void size_seals(void)
{
	int fd = (int)r_memfd("size", MFD_ALLOW_SEALING);
	CHECK(fd >= 0);
	CHECK_EQ(seals(fd), 0);
	CHECK_EQ(add(fd, 0x10), -EINVAL);
	CHECK_EQ(rr(ftruncate(fd, 2 * PAGE)), 0);

	CHECK_EQ(add(fd, F_SEAL_SHRINK), 0);
	CHECK_EQ(seals(fd), F_SEAL_SHRINK);
	CHECK_EQ(rr(ftruncate(fd, PAGE)), -EPERM);
	CHECK_EQ(rr(ftruncate(fd, 3 * PAGE)), 0);

	CHECK_EQ(add(fd, F_SEAL_GROW), 0);
	CHECK_EQ(seals(fd), F_SEAL_SHRINK | F_SEAL_GROW);
	CHECK_EQ(rr(ftruncate(fd, 4 * PAGE)), -EPERM);
	CHECK_EQ(rr(ftruncate(fd, 3 * PAGE)), 0);
	/* Rewriting inside the size works; one byte at the end would grow it. */
	CHECK_EQ(pwr(fd, "in", 2, 3 * PAGE - 2), 2);
	CHECK_EQ(pwr(fd, "x", 1, 3 * PAGE), -EPERM);
	/* A write across the end does what fits and stops there. */
	CHECK_EQ(pwr(fd, "xyz", 3, 3 * PAGE - 1), 1);
	struct stat st;
	CHECK_EQ(rr(fstat(fd, &st)), 0);
	CHECK_EQ(st.st_size, 3 * PAGE);
	close(fd);
	put("tmpfs_memfd: shrink and grow seals\n");
}

static void write_seal(void)
{
	int fd = (int)r_memfd("write", MFD_ALLOW_SEALING);
	CHECK(fd >= 0);
	CHECK_EQ(rr(ftruncate(fd, 2 * PAGE)), 0);
	char *w = mmap(0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(w != MAP_FAILED);
	memcpy(w, "before", 6);
	/* A shared writable mapping makes the seal fail and leaves the file as it was. */
	CHECK_EQ(add(fd, F_SEAL_WRITE), -EBUSY);
	CHECK_EQ(seals(fd), 0);
	CHECK_EQ(pwr(fd, "still", 5, 10), 5);
	CHECK_EQ(rr(munmap(w, 2 * PAGE)), 0);

	CHECK_EQ(add(fd, F_SEAL_WRITE), 0);
	CHECK_EQ(seals(fd), F_SEAL_WRITE);
	CHECK_EQ(pwr(fd, "after", 5, 0), -EPERM);
	CHECK_EQ(rr(write(fd, "after", 5)), -EPERM);
	CHECK(mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED);
	CHECK_EQ(errno, EPERM);
	/* A private mapping is a copy: writing it is allowed and changes nothing. */
	char *c = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(c != MAP_FAILED);
	CHECK(!memcmp(c, "before", 6));
	memcpy(c, "copied", 6);
	char buf[16];
	CHECK_EQ(prd(fd, buf, 15, 0), 15);
	CHECK(!memcmp(buf, "before\0\0\0\0still", 15));
	munmap(c, PAGE);
	/* Size changes are still allowed: only the contents are sealed. */
	CHECK_EQ(rr(ftruncate(fd, 3 * PAGE)), 0);
	close(fd);
	put("tmpfs_memfd: write seal\n");
}

static void seal_seal(void)
{
	int fd = (int)r_memfd("final", MFD_ALLOW_SEALING | MFD_CLOEXEC);
	CHECK(fd >= 0);
	CHECK_EQ(add(fd, F_SEAL_GROW | F_SEAL_SEAL), 0);
	CHECK_EQ(seals(fd), F_SEAL_GROW | F_SEAL_SEAL);
	CHECK_EQ(add(fd, F_SEAL_SHRINK), -EPERM);
	CHECK_EQ(add(fd, 0), -EPERM);
	CHECK_EQ(seals(fd), F_SEAL_GROW | F_SEAL_SEAL);
	close(fd);
	put("tmpfs_memfd: sealing the seals\n");
}

static void shared_anon(void)
{
	char *p = mmap(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	for (long i = 0; i < 3 * PAGE; i += 512)
		CHECK_EQ(p[i], 0);
	p[0] = 1;
	pid_t pid = fork();
	if (!pid) {
		if (p[0] != 1)
			_exit(2);
		p[PAGE] = 2;
		p[2 * PAGE + 7] = 3;
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
	CHECK_EQ(p[PAGE], 2);
	CHECK_EQ(p[2 * PAGE + 7], 3);
	/* A split area keeps one object: both halves still see each other's writes. */
	CHECK_EQ(rr(mprotect(p + PAGE, PAGE, PROT_READ)), 0);
	CHECK_EQ(p[PAGE], 2);
	CHECK_EQ(rr(munmap(p, 3 * PAGE)), 0);
	put("tmpfs_memfd: shared anonymous memory\n");
}

int main(void)
{
	create_flags();
	without_sealing();
	size_seals();
	write_seal();
	seal_seal();
	shared_anon();
	put("tmpfs_memfd: passed\n");
	return 0;
}
