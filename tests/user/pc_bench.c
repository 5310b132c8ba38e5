/*
 * Page-cache benchmarks on the root file system (a tmpfs), one per run
 * (argv[1]); prints "result <n>", nanoseconds (guest instructions under
 * icount) per unit:
 *   seq_write_1m  writing a new 32 MiB file in 1 MiB blocks, per block
 *   seq_read_1m   reading that file, all cached, in 1 MiB blocks, per block
 *                 (one untimed pass first, then four timed ones)
 *   rand_read_4k  4 KiB reads at random page-aligned offsets of the cached
 *                 file, per read: an lseek and a read, as the system has no
 *                 positioned read call yet
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>

#define BLOCK (1UL << 20)
#define FILE_BLOCKS 32
#define READ_PASSES 4
#define RAND_READS 20000

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static const char path[] = "/pcb";

/* A 1 MiB buffer, touched so that no fault lands in a timed copy. */
static char *block_buffer(void)
{
	char *buf = mmap(NULL, BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(buf != MAP_FAILED);
	for (unsigned long i = 0; i < BLOCK; i += 4096)
		buf[i] = (char)(i >> 12);
	return buf;
}

/* Writes the file anew; the nanoseconds the writes took. */
static unsigned long write_file(const char *buf)
{
	unlink(path);
	int fd = open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
	CHECK(fd >= 0);
	unsigned long t0 = ns();
	for (int i = 0; i < FILE_BLOCKS; i++)
		CHECK_EQ(write(fd, buf, BLOCK), (long)BLOCK);
	unsigned long t1 = ns();
	CHECK_EQ(close(fd), 0);
	return t1 - t0;
}

/* Reads the whole file once from the start; the nanoseconds it took. */
static unsigned long read_pass(int fd, char *buf)
{
	CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
	unsigned long t0 = ns();
	for (int i = 0; i < FILE_BLOCKS; i++)
		CHECK_EQ(read(fd, buf, BLOCK), (long)BLOCK);
	unsigned long t1 = ns();
	return t1 - t0;
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "";
	char *buf = block_buffer();
	unsigned long per = 0;

	if (!strcmp(what, "seq_write_1m")) {
		per = write_file(buf) / FILE_BLOCKS;
	} else if (!strcmp(what, "seq_read_1m")) {
		write_file(buf);
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		read_pass(fd, buf);
		unsigned long total = 0;
		for (int p = 0; p < READ_PASSES; p++)
			total += read_pass(fd, buf);
		per = total / (READ_PASSES * FILE_BLOCKS);
		close(fd);
	} else if (!strcmp(what, "rand_read_4k")) {
		write_file(buf);
		int fd = open(path, O_RDONLY);
		CHECK(fd >= 0);
		read_pass(fd, buf);
		const unsigned long pages = FILE_BLOCKS * BLOCK / 4096;
		unsigned long x = 12345;
		unsigned long t0 = ns();
		for (int i = 0; i < RAND_READS; i++) {
			x = x * 6364136223846793005UL + 1442695040888963407UL;
			off_t at = (off_t)((x >> 33) % pages) * 4096;
			CHECK_EQ(lseek(fd, at, SEEK_SET), at);
			CHECK_EQ(read(fd, buf, 4096), 4096);
		}
		unsigned long t1 = ns();
		per = (t1 - t0) / RAND_READS;
		close(fd);
	} else {
		put("pc_bench: unknown benchmark\n");
		return 2;
	}
	CHECK_EQ(unlink(path), 0);
	say("result ", (long)per, "");
	return 0;
}
