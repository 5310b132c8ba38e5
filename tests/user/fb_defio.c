/*
 * Writes through a shared mapping of a deferred-I/O frame buffer:
 * fb_defio <node> <pages> <step>... maps <pages> pages plus one beyond the
 * memory, reads page 0, and runs the steps in order: a number writes one
 * byte ('a' + n) at offset 1 of that page, "fsync" asks for the flush,
 * "sleep" waits a second (time for a queued flush to run). At the end it
 * checks that the page beyond the memory raises SIGBUS. Prints
 * "fb_defio: passed".
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
	CHECK(argc >= 3);
	int fd = open(argv[1], O_RDWR);
	CHECK(fd >= 0);
	long pages = strtol(argv[2], 0, 10);
	long size = pages * 4096;
	volatile char *p = mmap(0, size + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	catch_faults();

	/* A read first: the page must still notice the write that follows. */
	CHECK_EQ(probe(p, 0), 0);

	for (int i = 3; i < argc; i++) {
		if (!strcmp(argv[i], "fsync")) {
			CHECK_EQ(fsync(fd), 0);
		} else if (!strcmp(argv[i], "sleep")) {
			sleep(1);
		} else {
			long n = strtol(argv[i], 0, 10);
			CHECK(n >= 0 && n < pages);
			p[n * 4096 + 1] = (char)('a' + n);
		}
	}

	CHECK_EQ(probe(p + size, 0), SIGBUS);
	put("fb_defio: passed\n");
	return 0;
}
