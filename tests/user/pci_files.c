/*
 * The per-device PCI files from user space.
 *   pci_files bars IO_FILE MEM_FILE: port access through an I/O BAR's
 *     "resourceN" (a bus-master IDE function: its descriptor-table address
 *     register at +4 is read-write), the refusals of widths and ranges, and
 *     a memory BAR's file mapped and written (its last page gets a pattern
 *     the kernel side then reads through its own mapping).
 *   pci_files bars ... WC_FILE: also the write-combining file of the
 *     memory BAR, which must exist ("-": none expected).
 *   pci_files labels DIR NO_LABEL_DIR: "label" and "index" of a device the
 *     firmware names, and their absence on one it does not.
 *   pci_files nolabel DIR: no label files.
 *   pci_files lines FILE N: the text file has N lines.
 * Mounts sysfs at /sys for the run when it is not there.
 * Prints "pci_files: passed".
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

static void io_bar(const char *path)
{
	int fd = open(path, O_RDWR);
	CHECK(fd >= 0);
	struct stat st;
	CHECK(fstat(fd, &st) == 0);
	long len = (long)st.st_size;
	CHECK(len >= 8);

	/* A dword, then a byte and a word inside it: one port access of each width. */
	uint32_t v = 0x12345678, got = 0;
	CHECK_EQ(pwrite(fd, &v, 4, 4), 4);
	CHECK_EQ(pread(fd, &got, 4, 4), 4);
	CHECK_EQ(got, 0x12345678);
	uint8_t b = 0xab;
	CHECK_EQ(pwrite(fd, &b, 1, 5), 1);
	uint16_t w = 0;
	CHECK_EQ(pread(fd, &w, 2, 6), 2);
	CHECK_EQ(w, 0x1234);
	CHECK_EQ(pread(fd, &got, 4, 4), 4);
	CHECK_EQ(got, 0x1234ab78);

	struct {
		const char *name;
		int write;
		long off;
		size_t count;
		long want; /* the result, or -errno */
	} cases[] = {
		{"read of 3 bytes", 0, 0, 3, -EINVAL},
		{"read of 8 bytes", 0, 0, 8, -EINVAL},
		{"write of 3 bytes", 1, 4, 3, -EINVAL},
		{"read at the last byte, cut to one", 0, len - 1, 2, 1},
		{"read at the end", 0, len, 1, 0},
		{"read past the end", 0, len + 4, 4, 0},
		{"write at the end", 1, len, 1, -EFBIG},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char buf[8] = {0};
		ssize_t r = cases[i].write ? pwrite(fd, buf, cases[i].count, cases[i].off)
					   : pread(fd, buf, cases[i].count, cases[i].off);
		long res = r < 0 ? -errno : (long)r;
		if (res != cases[i].want)
			say(cases[i].name, res, ": unexpected result");
		CHECK_EQ(res, cases[i].want);
	}
	/* Ports cannot be mapped. */
	void *p = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p == MAP_FAILED && errno == EINVAL);
	close(fd);
	put("pci_files: io bar\n");
}

static void mem_bar(const char *path)
{
	int fd = open(path, O_RDWR);
	CHECK(fd >= 0);
	struct stat st;
	CHECK(fstat(fd, &st) == 0);
	long len = (long)st.st_size;
	CHECK(len >= 8192);
	volatile uint32_t *m = mmap(NULL, (size_t)len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(m != MAP_FAILED);
	volatile uint32_t *last = m + (len - 4096) / 4;
	for (int i = 0; i < 16; i++)
		last[i] = 0x5a5a0000u + (uint32_t)i;
	for (int i = 0; i < 16; i++)
		CHECK_EQ(last[i], 0x5a5a0000u + (uint32_t)i);
	CHECK(munmap((void *)m, (size_t)len) == 0);

	/* Mappings that do not fit the BAR. */
	struct {
		const char *name;
		size_t size;
		long off;
	} bad[] = {
		{"one page more than the BAR", (size_t)len + 4096, 0},
		{"starting at its end", 4096, len},
		{"running past its end", 8192, len - 4096},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		void *p = mmap(NULL, bad[i].size, PROT_READ, MAP_SHARED, fd, bad[i].off);
		if (p != MAP_FAILED)
			say(bad[i].name, 0, ": mapped");
		CHECK(p == MAP_FAILED && errno == EINVAL);
	}
	close(fd);
	put("pci_files: mem bar\n");
}

static long read_text(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return -errno;
	buf[n] = 0;
	return n;
}

static void labels(const char *dir, const char *other)
{
	char path[256], buf[128];
	strcpy(path, dir);
	strcat(path, "/label");
	CHECK(read_text(path, buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "Onboard IDE\n") == 0);
	strcpy(path, dir);
	strcat(path, "/index");
	CHECK(read_text(path, buf, sizeof(buf)) > 0);
	CHECK(strcmp(buf, "2\n") == 0);
	struct stat st;
	CHECK(stat(path, &st) == 0);
	CHECK_EQ(st.st_mode & 0777, 0444);
	/* Listed on another segment only: no files. */
	strcpy(path, other);
	strcat(path, "/label");
	CHECK_EQ(read_text(path, buf, sizeof(buf)), -ENOENT);
	strcpy(path, other);
	strcat(path, "/index");
	CHECK_EQ(read_text(path, buf, sizeof(buf)), -ENOENT);
	put("pci_files: labels\n");
}

static void no_labels(const char *dir)
{
	char path[256], buf[128];
	strcpy(path, dir);
	strcat(path, "/label");
	CHECK_EQ(read_text(path, buf, sizeof(buf)), -ENOENT);
	strcpy(path, dir);
	strcat(path, "/config");
	CHECK(read_text(path, buf, sizeof(buf)) > 0);
	put("pci_files: no labels\n");
}

static void count_lines(const char *path, const char *want)
{
	char buf[4096];
	long n = read_text(path, buf, sizeof(buf));
	CHECK(n > 0);
	long lines = 0;
	for (long i = 0; i < n; i++)
		lines += buf[i] == '\n';
	if (lines != atol(want))
		say(path, lines, " lines");
	CHECK_EQ(lines, atol(want));
	put("pci_files: lines\n");
}

int main(int argc, char **argv)
{
	struct stat st;
	int mounted = 0;
	if (stat("/sys/bus", &st) != 0) {
		mkdir("/sys", 0555);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, 0), 0);
		mounted = 1;
	}
	CHECK(argc >= 3);
	if (!strcmp(argv[1], "bars") && argc == 5) {
		io_bar(argv[2]);
		mem_bar(argv[3]);
		if (strcmp(argv[4], "-"))
			CHECK(stat(argv[4], &st) == 0);
	} else if (!strcmp(argv[1], "labels") && argc == 4) {
		labels(argv[2], argv[3]);
	} else if (!strcmp(argv[1], "lines") && argc == 4) {
		count_lines(argv[2], argv[3]);
	} else if (!strcmp(argv[1], "nolabel")) {
		no_labels(argv[2]);
	} else {
		CHECK(0);
	}
	if (mounted)
		CHECK_EQ(umount("/sys"), 0);
	put("pci_files: passed\n");
	return 0;
}
