/*
 * Console output benchmark, one run per call (argv[1]); prints "result <n>":
 *   write    ns per character written to the foreground virtual console
 *            (tty1, drawn by the text console): 64 KiB of 79-character
 *            lines, so the screen scrolls once per line, in 4 KiB writes
 *            through the default output processing
 * Guest instructions instead of ns under icount. The console is reached
 * through a node made for the run.
 */
#include "uprog.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#define NODE "/root/vt_bench_tty1"

static unsigned long long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000ULL + ts.tv_nsec;
}

int main(int argc, char **argv)
{
	enum { TOTAL = 64 * 1024, CHUNK = 4096, LINE = 80 };
	if (argc < 2 || strcmp(argv[1], "write") != 0) {
		put("usage: vt_bench write\n");
		return 2;
	}
	unlink(NODE);
	CHECK_EQ(mknod(NODE, S_IFCHR | 0600, makedev(4, 1)), 0);
	int fd = open(NODE, O_WRONLY | O_NOCTTY);
	unlink(NODE);
	CHECK(fd >= 0);

	static char buf[CHUNK];
	for (int i = 0; i < CHUNK; i++)
		buf[i] = (i % LINE == LINE - 1) ? '\n' : (char)('!' + (i * 7 + i / LINE) % 90);
	/* One screen first, so the measured part scrolls from its first line. */
	CHECK_EQ(write(fd, buf, 25 * LINE), 25 * LINE);
	unsigned long long t0 = ns();
	for (int done = 0; done < TOTAL; done += CHUNK)
		CHECK_EQ(write(fd, buf, CHUNK), CHUNK);
	unsigned long long t = ns() - t0;
	close(fd);
	say("result ", (long)(t / TOTAL), "");
	return 0;
}
