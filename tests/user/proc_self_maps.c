/*
 * /proc/self/maps, smaps and pagemap against the program's own mappings:
 * exact lines after mmap, mprotect and munmap, file mappings with their
 * padding and escaped names, [heap] and [stack], smaps counters (private and
 * shared among three processes), pagemap bits of present and absent pages,
 * soft-dirty tracking through clear_refs, and a reader with a small buffer
 * while areas are added, or removed just after their line was read (also
 * the top ones, with only the gate area left), and a read into a bad buffer.
 */
#include "proc_common.h"
#include <sys/prctl.h>
#include <sys/sysmacros.h>

static char buf[1 << 18];
static char line[512];

static const char *smaps_of(const char *smaps, unsigned long start)
{
	char head[32];
	sprintf(head, "%08lx-", start);
	const char *p = strstr(smaps, head);
	CHECK(p);
	return p;
}

static long smaps_kb(const char *entry, const char *label)
{
	const char *p = strstr(entry, label);
	CHECK(p);
	return strtol(p + strlen(label), 0, 10);
}

static void area_lines(void)
{
	char *p = mmap(0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	unsigned long a = (unsigned long)p;
	char want[128];

	CHECK(read_file("/proc/self/maps", buf, sizeof(buf)) > 0);
	CHECK(maps_line(buf, a, line, sizeof(line)) == 0);
	sprintf(want, "%08lx-%08lx rw-p 00000000 00:00 0 ", a, a + 4 * 4096);
	CHECK(strcmp(line, want) == 0);

	CHECK(mprotect(p + 4096, 4096, PROT_READ) == 0);
	CHECK(munmap(p + 3 * 4096, 4096) == 0);
	CHECK(read_file("/proc/self/maps", buf, sizeof(buf)) > 0);
	static const struct {
		unsigned long off, end;
		const char *perms;
	} split[] = { { 0, 4096, "rw-p" }, { 4096, 8192, "r--p" }, { 8192, 12288, "rw-p" } };
	for (int i = 0; i < 3; i++) {
		CHECK(maps_line(buf, a + split[i].off, line, sizeof(line)) == 0);
		sprintf(want, "%08lx-%08lx %s 00000000 00:00 0 ", a + split[i].off, a + split[i].end, split[i].perms);
		CHECK(strcmp(line, want) == 0);
	}
	CHECK(maps_line(buf, a + 3 * 4096, line, sizeof(line)) != 0);
	munmap(p, 3 * 4096);

	/* A shared file mapping at an offset: device, inode, offset, the name at column 74. */
	static const char *const names[] = { "/proc_maps_file", "/proc_maps\nfile" };
	static const char *const shown[] = { "/proc_maps_file", "/proc_maps\\012file" };
	for (int i = 0; i < 2; i++) {
		int fd = open(names[i], O_RDWR | O_CREAT | O_TRUNC, 0600);
		CHECK(fd >= 0);
		CHECK(ftruncate(fd, 3 * 4096) == 0);
		struct stat st;
		CHECK(fstat(fd, &st) == 0);
		char *f = mmap(0, 2 * 4096, PROT_READ, MAP_SHARED, fd, 4096);
		CHECK(f != MAP_FAILED);
		CHECK(read_file("/proc/self/maps", buf, sizeof(buf)) > 0);
		CHECK(maps_line(buf, (unsigned long)f, line, sizeof(line)) == 0);
		int n = sprintf(want, "%08lx-%08lx r--s 00001000 %02x:%02x %lu ", (unsigned long)f,
				(unsigned long)f + 2 * 4096, major(st.st_dev), minor(st.st_dev),
				(unsigned long)st.st_ino);
		while (n < 73)
			want[n++] = ' ';
		strcpy(want + n, shown[i]);
		CHECK(strcmp(line, want) == 0);
		munmap(f, 2 * 4096);
		close(fd);
		unlink(names[i]);
	}

	/* The heap and the stack are named. */
	char *old = grow_brk(4096);
	CHECK(old);
	old[0] = 1;
	CHECK(read_file("/proc/self/maps", buf, sizeof(buf)) > 0);
	int found_heap = 0, found_stack = 0;
	unsigned long here = (unsigned long)&found_stack;
	for (char *l = buf; *l;) {
		char *e = strchr(l, '\n');
		*e = 0;
		unsigned long s = strtoul(l, 0, 16), t = strtoul(strchr(l, '-') + 1, 0, 16);
		size_t len = strlen(l);
		if (s <= (unsigned long)old && (unsigned long)old < t)
			found_heap = len > 6 && strcmp(l + len - 7, " [heap]") == 0;
		if (s <= here && here < t)
			found_stack = len > 7 && strcmp(l + len - 8, " [stack]") == 0;
		l = e + 1;
	}
	CHECK(found_heap);
	CHECK(found_stack);

	/* The vsyscall page comes last, read-only, and mem reads it like any area. */
	CHECK(read_file("/proc/self/maps", buf, sizeof(buf)) > 0);
	size_t n = strlen(buf);
	CHECK(n > 1 && buf[n - 1] == '\n');
	buf[n - 1] = 0;
	const char *last = strrchr(buf, '\n') + 1;
	CHECK(strncmp(last, "ffffffffff600000-ffffffffff601000 r-xp 00000000 00:00 0", 55) == 0);
	CHECK(strcmp(last + strlen(last) - 10, "[vsyscall]") == 0 && last[strlen(last) - 11] == ' ');
	int mem = open("/proc/self/mem", O_RDONLY);
	CHECK(mem >= 0);
	unsigned char page[16];
	/* Above 2^63: positioned reads refuse such offsets, a seek and a read take them. */
	CHECK_EQ(lseek(mem, (off_t)0xffffffffff600000UL, SEEK_SET), (off_t)0xffffffffff600000UL);
	CHECK_EQ(read(mem, page, sizeof(page)), 16);
	/* Its first entry: mov $96 (gettimeofday), %rax. */
	CHECK(page[0] == 0x48 && page[1] == 0xc7 && page[2] == 0xc0 && page[3] == 96);
	close(mem);
	put("proc_self_maps: lines after mmap, mprotect and munmap, file names, heap and stack\n");
}

static void smaps_counts(void)
{
	char *p = mmap(0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	p[0] = 1;
	p[2 * 4096] = 1;
	CHECK(read_file("/proc/self/smaps", buf, sizeof(buf)) > 0);
	const char *e = smaps_of(buf, (unsigned long)p);
	CHECK_EQ(smaps_kb(e, "\nSize:"), 16);
	CHECK_EQ(smaps_kb(e, "\nRss:"), 8);
	CHECK_EQ(smaps_kb(e, "\nPss:"), 8);
	CHECK_EQ(smaps_kb(e, "\nPrivate_Dirty:"), 8);
	CHECK_EQ(smaps_kb(e, "\nShared_Dirty:"), 0);
	CHECK_EQ(smaps_kb(e, "\nAnonymous:"), 8);
	CHECK_EQ(smaps_kb(e, "\nKernelPageSize:"), 4);
	CHECK_EQ(smaps_kb(e, "\nLocked:"), 0);
	CHECK(strstr(e, "\nPrivate_Hugetlb:       0 kB\n"));
	const char *flags = strstr(e, "\nVmFlags: rd wr mr mw me ");
	CHECK(flags);
	CHECK(strstr(flags, " ac ") < strchr(flags + 1, '\n'));
	munmap(p, 4 * 4096);

	/* A page mapped by three processes: a third of it each, shared. */
	char *s = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(s != MAP_FAILED);
	s[0] = 1;
	int ready[2];
	CHECK(pipe(ready) == 0);
	pid_t kids[2];
	for (int i = 0; i < 2; i++) {
		kids[i] = fork();
		CHECK(kids[i] >= 0);
		if (kids[i] == 0) {
			(void)*(volatile char *)s;
			CHECK(write(ready[1], "x", 1) == 1);
			pause();
			_exit(0);
		}
	}
	close(ready[1]);
	char c;
	CHECK(read(ready[0], &c, 1) == 1 && read(ready[0], &c, 1) == 1);
	CHECK(read_file("/proc/self/smaps", buf, sizeof(buf)) > 0);
	e = smaps_of(buf, (unsigned long)s);
	CHECK_EQ(smaps_kb(e, "\nRss:"), 4);
	CHECK_EQ(smaps_kb(e, "\nPss:"), 1);
	CHECK_EQ(smaps_kb(e, "\nShared_Clean:") + smaps_kb(e, "\nShared_Dirty:"), 4);
	CHECK_EQ(smaps_kb(e, "\nPrivate_Clean:") + smaps_kb(e, "\nPrivate_Dirty:"), 0);
	for (int i = 0; i < 2; i++) {
		kill(kids[i], SIGKILL);
		CHECK_EQ(wait_status(kids[i]), SIGKILL);
	}
	close(ready[0]);
	munmap(s, 4096);
	put("proc_self_maps: smaps of private and shared pages\n");
}

#define PM_PRESENT (1ULL << 63)
#define PM_SWAP (1ULL << 62)
#define PM_FILE (1ULL << 61)
#define PM_EXCLUSIVE (1ULL << 56)
#define PM_SOFT_DIRTY (1ULL << 55)
#define PM_PFN ((1ULL << 55) - 1)

static void pagemap_of(int fd, void *addr, uint64_t *e, int n)
{
	off_t off = (off_t)((unsigned long)addr / 4096 * 8);
	CHECK_EQ(pread(fd, e, (size_t)n * 8, off), n * 8);
}

static void pagemap_bits(void)
{
	int fd = open("/proc/self/pagemap", O_RDONLY);
	CHECK(fd >= 0);
	char *p = mmap(0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	uint64_t e[4];

	/* Untouched: nothing but the area's soft-dirty bit. */
	pagemap_of(fd, p, e, 4);
	for (int i = 0; i < 4; i++)
		CHECK(e[i] == PM_SOFT_DIRTY);

	p[0] = 1;
	p[2 * 4096] = 1;
	pagemap_of(fd, p, e, 4);
	for (int i = 0; i < 4; i += 2) {
		CHECK(e[i] & PM_PRESENT);
		CHECK(e[i] & PM_EXCLUSIVE);
		CHECK(!(e[i] & (PM_FILE | PM_SWAP)));
		CHECK((e[i] & PM_PFN) != 0); /* the opener is the administrator */
	}
	CHECK((e[0] & PM_PFN) != (e[2] & PM_PFN));
	CHECK(e[1] == PM_SOFT_DIRTY && e[3] == PM_SOFT_DIRTY);

	/* Only whole entries. */
	CHECK_EQ(pread(fd, e, 8, 4), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(pread(fd, e, 12, 0), -1);
	CHECK_EQ(errno, EINVAL);
	/* Beyond the user address space: nothing. */
	CHECK_EQ(pread(fd, e, 8, (off_t)((1UL << 47) / 4096 * 8)), 0);

	/* Soft-dirty: cleared, then set again by a write to one page only. */
	CHECK_EQ(write_file("/proc/self/clear_refs", "4\n"), 2);
	pagemap_of(fd, p, e, 4);
	for (int i = 0; i < 4; i++)
		CHECK(!(e[i] & PM_SOFT_DIRTY));
	CHECK(e[0] & PM_PRESENT);
	p[2 * 4096] = 2;
	pagemap_of(fd, p, e, 4);
	CHECK(!(e[0] & PM_SOFT_DIRTY));
	CHECK(e[2] & PM_SOFT_DIRTY);
	CHECK(e[1] == 0 && e[3] == 0);

	static const char *const bad[] = { "0", "6", "x", "-1" };
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK_EQ(write_file("/proc/self/clear_refs", bad[i]), -EINVAL);
	CHECK_EQ(write_file("/proc/self/clear_refs", "1"), 1);

	/* A file page: not anonymous. */
	int ffd = open("/proc_pagemap_file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(ffd >= 0);
	CHECK(ftruncate(ffd, 4096) == 0);
	char *f = mmap(0, 4096, PROT_READ, MAP_SHARED, ffd, 0);
	CHECK(f != MAP_FAILED);
	(void)*(volatile char *)f;
	pagemap_of(fd, f, e, 1);
	CHECK((e[0] & PM_PRESENT) && (e[0] & PM_FILE));
	munmap(f, 4096);
	close(ffd);
	unlink("/proc_pagemap_file");

	munmap(p, 4 * 4096);
	close(fd);

	/* Without the administrator capability at open, frame numbers read 0. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		char *q = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		q[0] = 1;
		CHECK(setuid(65534) == 0);
		CHECK(prctl(PR_SET_DUMPABLE, 1) == 0);
		int cfd = open("/proc/self/pagemap", O_RDONLY);
		CHECK(cfd >= 0);
		pagemap_of(cfd, q, e, 1);
		CHECK(e[0] & PM_PRESENT);
		CHECK_EQ(e[0] & PM_PFN, 0);
		_exit(0);
	}
	CHECK_EQ(wait_status(child), 0);
	put("proc_self_maps: pagemap and soft-dirty bits\n");
}

/* Reads maps 64 bytes at a time, adding an area after every read: each old area once, none twice. */
static void resumed_reading(void)
{
	/* Below every other mapping, so that the first added area merges with nothing seen before. */
	void *guard = mmap(0, 4096, PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(guard != MAP_FAILED);
	CHECK(read_file("/proc/self/maps", buf, sizeof(buf)) > 0);
	unsigned long before[256];
	int nbefore = 0;
	for (char *l = buf; *l && nbefore < 256; l = strchr(l, '\n') + 1)
		before[nbefore++] = strtoul(l, 0, 16);

	int fd = open("/proc/self/maps", O_RDONLY);
	CHECK(fd >= 0);
	static char text[1 << 16];
	size_t got = 0;
	void *added[64];
	int nadded = 0;
	for (;;) {
		ssize_t n = read(fd, text + got, 64);
		CHECK(n >= 0);
		if (n == 0)
			break;
		got += (size_t)n;
		CHECK(got < sizeof(text) - 64);
		if (nadded < 64) {
			/* Alternating protections keep the new areas from merging. */
			added[nadded] = mmap(0, 4096, (nadded & 1) ? PROT_READ : PROT_NONE,
					     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			CHECK(added[nadded] != MAP_FAILED);
			nadded++;
		}
	}
	text[got] = 0;
	close(fd);

	unsigned long seen[512];
	int nseen = 0;
	for (char *l = text; *l; l = strchr(l, '\n') + 1) {
		CHECK(nseen < 512);
		unsigned long s = strtoul(l, 0, 16);
		for (int i = 0; i < nseen; i++)
			CHECK(seen[i] != s);
		seen[nseen++] = s;
		CHECK(strchr(l, '\n'));
	}
	for (int i = 0; i < nbefore; i++) {
		int found = 0;
		for (int j = 0; j < nseen; j++)
			found |= seen[j] == before[i];
		/* The areas this program's own reads did not replace. */
		if (!found)
			say_hex("  missing area ", before[i]);
		CHECK(found);
	}
	for (int i = 0; i < nadded; i++)
		munmap(added[i], 4096);
	munmap(guard, 4096);
	put("proc_self_maps: resumed reading while areas are added\n");
}

/*
 * Reads maps a byte at a time and unmaps an area as soon as its line has
 * been read whole: the neighbour that starts where it ended comes next all
 * the same, and so does the one after.
 */
static void resumed_after_unmap(void)
{
	/* ---, then A r--, B rw-, C r--, then ---: five pages, three areas that cannot merge. */
	char *p = mmap(0, 5 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	unsigned long a = (unsigned long)p + 4096, b = a + 4096, c = b + 4096;
	CHECK_EQ(mprotect((void *)a, 4096, PROT_READ), 0);
	CHECK_EQ(mprotect((void *)b, 4096, PROT_READ | PROT_WRITE), 0);
	CHECK_EQ(mprotect((void *)c, 4096, PROT_READ), 0);

	int fd = open("/proc/self/maps", O_RDONLY);
	CHECK(fd >= 0);
	int unmapped = 0, seen_b = 0, seen_c = 0;
	for (;;) {
		size_t n = 0;
		for (;;) {
			ssize_t k = read(fd, line + n, 1);
			CHECK(k >= 0);
			if (k == 0 || line[n++] == '\n')
				break;
			CHECK(n < sizeof(line) - 1);
		}
		if (n == 0)
			break;
		line[n] = 0;
		unsigned long s = strtoul(line, 0, 16);
		if (s == a) {
			CHECK_EQ(munmap((void *)a, 4096), 0);
			unmapped = 1;
		}
		seen_b |= s == b;
		seen_c |= s == c;
	}
	close(fd);
	CHECK(unmapped);
	CHECK(seen_b);
	CHECK(seen_c);
	munmap(p, 5 * 4096);
	put("proc_self_maps: resumed reading after the area read last is unmapped\n");
}

/*
 * A reader that has read the last ordinary line, [vdso], when that area and
 * [vvar] below it go and three areas come at low addresses: what is left to
 * read is the [vsyscall] line alone, neither lost nor preceded by lines
 * read already. In a child, as the areas it removes are this process's.
 */
static void resumed_after_the_top_goes(void)
{
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		CHECK(read_file("/proc/self/maps", buf, sizeof(buf)) > 0);
		char *vvar = strstr(buf, "[vvar]"), *vdso = strstr(buf, "[vdso]");
		CHECK(vvar && vdso && vvar < vdso);
		CHECK(strncmp(strchr(vdso, '\n') + 1, "ffffffffff600000-", 17) == 0);
		while (vvar > buf && vvar[-1] != '\n')
			vvar--;
		unsigned long top = strtoul(vvar, 0, 16);

		int fd = open("/proc/self/maps", O_RDONLY);
		CHECK(fd >= 0);
		size_t n = 0;
		for (;;) {
			CHECK(n < sizeof(buf) - 1);
			CHECK_EQ(read(fd, buf + n, 1), 1);
			if (buf[n++] == '\n') {
				buf[n] = 0;
				char *last = buf + n - 1;
				while (last > buf && last[-1] != '\n')
					last--;
				if (strstr(last, "[vdso]"))
					break;
			}
		}
		/* The child needs neither area: it makes no timed call from here on. */
		CHECK_EQ(munmap((void *)top, 0x7ffffffff000UL - top), 0);
		for (unsigned long i = 0; i < 3; i++)
			CHECK(mmap((void *)(0x10000000UL + i * 0x100000), 4096, i & 1 ? PROT_READ : PROT_NONE,
				   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED);
		size_t rest = n;
		for (;;) {
			ssize_t k = read(fd, buf + n, 64);
			CHECK(k >= 0);
			if (k == 0)
				break;
			n += (size_t)k;
			CHECK(n < sizeof(buf) - 64);
		}
		buf[n] = 0;
		close(fd);
		if (strncmp(buf + rest, "ffffffffff600000-", 17) != 0) {
			put("  after the top went:\n");
			put(buf + rest);
		}
		CHECK(strncmp(buf + rest, "ffffffffff600000-", 17) == 0);
		CHECK(strstr(buf + rest, "[vsyscall]\n"));
		CHECK_EQ(strchr(buf + rest, '\n') - (buf + rest), (long)(n - rest) - 1);
		_exit(0);
	}
	CHECK_EQ(wait_status(child), 0);
	put("proc_self_maps: resumed reading after the top areas are unmapped\n");
}

/*
 * A read into a bad buffer fails with EFAULT and loses nothing: the reads
 * after it give the rest of the file, from the start or after a whole line.
 */
static void read_after_fault(void)
{
	static char whole[1 << 14], again[1 << 14];
	long len = read_file("/proc/self/maps", whole, sizeof(whole));
	CHECK(len > 0);
	for (int first_line = 0; first_line < 2; first_line++) {
		int fd = open("/proc/self/maps", O_RDONLY);
		CHECK(fd >= 0);
		size_t got = 0;
		while (first_line && (got == 0 || again[got - 1] != '\n')) {
			CHECK_EQ(read(fd, again + got, 1), 1);
			got++;
		}
		CHECK_EQ(read(fd, (void *)8, 4096), -1);
		CHECK_EQ(errno, EFAULT);
		for (;;) {
			ssize_t n = read(fd, again + got, sizeof(again) - 1 - got);
			CHECK(n >= 0);
			if (n == 0)
				break;
			got += (size_t)n;
		}
		close(fd);
		again[got] = 0;
		CHECK_EQ((long)got, len);
		CHECK(strcmp(again, whole) == 0);
	}
	put("proc_self_maps: a read into a bad buffer loses no areas\n");
}

int main(void)
{
	proc_mount();
	area_lines();
	smaps_counts();
	pagemap_bits();
	resumed_reading();
	resumed_after_unmap();
	resumed_after_the_top_goes();
	read_after_fault();
	proc_unmount();
	put("proc_self_maps: passed\n");
	return 0;
}
