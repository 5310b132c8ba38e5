/*
 * /dev/mem and /dev/null through nodes of their own: /dev/mem positions up
 * to just below the error-number range (also above 2^63), mappings of it
 * that lie past the processor's physical address space (also one ending
 * at 2^64 exactly, or whose offset in pages does not fit a 64-bit address)
 * refused with EINVAL, RAM above the first megabyte
 * refused with EPERM, the BIOS area mapped and readable; and a pipe
 * spliced into /dev/null drained whole.
 */
#include "uprog.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define DEVS "/mem_devices"
#define P 4096UL

static long raw(long r)
{
	return r == -1 ? -errno : r;
}

static void seeks(int fd)
{
	static const struct {
		unsigned long pos;
		long want;
	} cases[] = {
		{ 0xfffffffffffff000UL, (long)0xfffffffffffff000UL }, /* the last position that is no error */
		{ 0x8000000000000000UL, (long)0x8000000000000000UL }, /* above 2^63: unsigned positions */
		{ 0xfffffffffffff001UL, -EOVERFLOW },
		{ 0xffffffffffffffffUL, -EOVERFLOW },
	};
	CHECK_EQ(raw(syscall(SYS_lseek, fd, 0x1000L, SEEK_SET)), 0x1000L);
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = raw(syscall(SYS_lseek, fd, cases[i].pos, SEEK_SET));
		if (r != cases[i].want) {
			say("FAIL mem_devices: seek to ", (long)cases[i].pos, "");
			say("FAIL mem_devices: got ", r, "");
			_exit(1);
		}
	}
	/* A refused seek leaves the position where it was. */
	CHECK_EQ(raw(syscall(SYS_lseek, fd, 0L, SEEK_CUR)), (long)0x8000000000000000UL);
	CHECK_EQ(raw(syscall(SYS_lseek, fd, 0L, 3)), -EINVAL);
	put("mem_devices: /dev/mem positions\n");
}

static void mappings(int fd)
{
	static const struct {
		const char *what;
		unsigned long off, len;
		long err;
	} refused[] = {
		{ "the last page below 2^64", 0xfffffffffffff000UL, P, -EINVAL },
		{ "two pages ending at 2^64", 0xffffffffffffe000UL, 2 * P, -EINVAL },
		{ "beyond any physical address width", 1UL << 52, P, -EINVAL },
		{ "at 2^63", 1UL << 63, P, -EINVAL },
		{ "RAM above the first megabyte", 16UL << 20, P, -EPERM },
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		long r = raw(syscall(SYS_mmap, 0UL, refused[i].len, (unsigned long)PROT_READ, (unsigned long)MAP_SHARED,
				     (long)fd, refused[i].off));
		if (r != refused[i].err) {
			put("FAIL mem_devices: mapping ");
			put(refused[i].what);
			say(": got ", r, "");
			_exit(1);
		}
	}

	/* The BIOS area below 1 MiB is no RAM: mapped as it is, and not blank. */
	unsigned char *bios = mmap(0, P, PROT_READ, MAP_SHARED, fd, 0xff000);
	CHECK(bios != MAP_FAILED);
	unsigned long nonzero = 0;
	for (unsigned long i = 0; i < P; i++)
		nonzero += bios[i] != 0;
	CHECK(nonzero > 0);
	CHECK_EQ(munmap(bios, P), 0);

	/*
	 * An offset in pages too large for a 64-bit address (remap_file_pages
	 * takes one, on a shared mapping of a file open for writing): shifted
	 * it would lose its high bits and map the BIOS page under that name.
	 */
	int rw = open(DEVS "/mem", O_RDWR);
	CHECK(rw >= 0);
	bios = mmap(0, P, PROT_READ, MAP_SHARED, rw, 0xff000);
	CHECK(bios != MAP_FAILED);
	CHECK_EQ(raw(syscall(SYS_remap_file_pages, (unsigned long)bios, P, 0UL, (1UL << 52) + (0xff000 >> 12), 0UL)),
		 -EINVAL);
	CHECK_EQ(munmap(bios, P), 0);
	close(rw);
	put("mem_devices: /dev/mem mappings\n");
}

static void null_splice(int fd)
{
	int p[2];
	static char buf[3000];
	CHECK_EQ(pipe(p), 0);
	memset(buf, 'x', sizeof(buf));
	CHECK_EQ(write(p[1], buf, sizeof(buf)), (long)sizeof(buf));
	CHECK_EQ(raw(splice(p[0], NULL, fd, NULL, sizeof(buf), 0)), (long)sizeof(buf));
	close(p[1]);
	CHECK_EQ(raw(splice(p[0], NULL, fd, NULL, sizeof(buf), 0)), 0);
	close(p[0]);
	put("mem_devices: a pipe spliced into /dev/null\n");
}

int main(void)
{
	mkdir(DEVS, 0755);
	CHECK_EQ(mknod(DEVS "/mem", S_IFCHR | 0600, makedev(1, 1)), 0);
	CHECK_EQ(mknod(DEVS "/null", S_IFCHR | 0666, makedev(1, 3)), 0);

	int mem = open(DEVS "/mem", O_RDONLY);
	CHECK(mem >= 0);
	seeks(mem);
	mappings(mem);
	close(mem);

	int null = open(DEVS "/null", O_WRONLY);
	CHECK(null >= 0);
	null_splice(null);
	close(null);

	unlink(DEVS "/mem");
	unlink(DEVS "/null");
	rmdir(DEVS);
	put("mem_devices: passed\n");
	return 0;
}
