/*
 * Swap checker for the end-to-end swap boots.
 *
 *   swap_e2e touch KIB   maps KIB KiB of anonymous memory, writes every
 *                        page with a pattern of its own index, and reads
 *                        them all back twice (the second pass after the
 *                        first has pushed the early pages out), checking
 *                        every word; while the memory is held it prints the
 *                        kernel's SwapTotal and SwapFree, then exits 0 with
 *                        "swap_e2e: intact" or 1 with the first bad page
 *   swap_e2e hold KIB FILE   the same fill, then writes "ready" to FILE and
 *                        waits for SIGUSR1 (swapoff runs meanwhile) before
 *                        the check
 *   swap_e2e touchz KIB, holdz KIB FILE   the same with pages that
 *                        compress well (runs of equal words, still one
 *                        pattern per page)
 *   swap_e2e mbr DEV START COUNT   writes a DOS partition table with one
 *                        swap partition (type 0x82) of COUNT sectors from START
 *   swap_e2e swapon DEV FLAGS    swapon(2) with a flags word (priorities,
 *                        which busybox's swapon does not give); prints the
 *                        error number on failure
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PAGE 4096UL

static int compressible;

static unsigned long word_of(unsigned long page, unsigned long i)
{
	if (compressible)
		return (page * 0x9e3779b97f4a7c15UL) ^ (i / 128);
	return (page * 0x9e3779b97f4a7c15UL) ^ (i * 0x2545f4914f6cdd1dUL) ^ 0x5a5aUL;
}

static long meminfo_kb(const char *key)
{
	FILE *f = fopen("/proc/meminfo", "r");
	char line[128];
	long v = -1;
	size_t n = strlen(key);

	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (!strncmp(line, key, n) && line[n] == ':')
			v = strtol(line + n + 1, NULL, 10);
	fclose(f);
	return v;
}

static void fill(unsigned long *mem, unsigned long pages)
{
	for (unsigned long p = 0; p < pages; p++) {
		unsigned long *w = mem + p * (PAGE / sizeof(long));
		for (unsigned long i = 0; i < PAGE / sizeof(long); i++)
			w[i] = word_of(p, i);
	}
}

static long check(unsigned long *mem, unsigned long pages)
{
	for (unsigned long p = 0; p < pages; p++) {
		unsigned long *w = mem + p * (PAGE / sizeof(long));
		for (unsigned long i = 0; i < PAGE / sizeof(long); i++)
			if (w[i] != word_of(p, i))
				return (long)p;
	}
	return -1;
}

static volatile sig_atomic_t go;
static void on_usr1(int sig) { go = sig; }

static int write_mbr(const char *dev, unsigned int start, unsigned int count)
{
	unsigned char mbr[512] = { 0 };
	unsigned char *e = mbr + 446;

	e[4] = 0x82;
	for (int i = 0; i < 4; i++) {
		e[8 + i] = (unsigned char)(start >> (8 * i));
		e[12 + i] = (unsigned char)(count >> (8 * i));
	}
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	int fd = open(dev, O_WRONLY);
	if (fd < 0 || pwrite(fd, mbr, sizeof(mbr), 0) != (ssize_t)sizeof(mbr) || fsync(fd)) {
		perror("swap_e2e: mbr");
		return 1;
	}
	close(fd);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 3)
		return 2;
	if (!strcmp(argv[1], "swapon") && argc >= 4) {
		if (syscall(SYS_swapon, argv[2], (int)strtol(argv[3], NULL, 0)) == 0)
			return 0;
		printf("swap_e2e: swapon: errno %d\n", errno);
		return 1;
	}
	if (!strcmp(argv[1], "mbr"))
		return argc < 5 ? 2 : write_mbr(argv[2], strtoul(argv[3], NULL, 0), strtoul(argv[4], NULL, 0));
	unsigned long pages = strtoul(argv[2], NULL, 10) / 4;
	int hold = !strcmp(argv[1], "hold") || !strcmp(argv[1], "holdz");
	compressible = argv[1][strlen(argv[1]) - 1] == 'z';
	if (hold && argc < 4)
		return 2;
	if (hold)
		signal(SIGUSR1, on_usr1);
	unsigned long *mem = mmap(NULL, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED) {
		perror("swap_e2e: mmap");
		return 1;
	}
	fill(mem, pages);
	long bad = check(mem, pages);
	if (bad < 0)
		bad = check(mem, pages);
	printf("swap_e2e: SwapTotal %ld SwapFree %ld\n", meminfo_kb("SwapTotal"), meminfo_kb("SwapFree"));
	fflush(stdout);
	if (hold) {
		int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd < 0 || write(fd, "ready\n", 6) != 6)
			return 1;
		close(fd);
		while (!go)
			pause();
		if (bad < 0)
			bad = check(mem, pages);
	}
	if (bad >= 0) {
		printf("swap_e2e: page %ld corrupted\n", bad);
		return 1;
	}
	printf("swap_e2e: intact\n");
	return 0;
}
