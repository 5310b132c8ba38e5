/*
 * mprotect splitting and merging areas, observed through the faults: a page
 * in the middle of a writable mapping made read-only refuses writes
 * (SEGV_ACCERR) while its neighbours still take them and every page keeps
 * its contents; made writable again it takes them; PROT_NONE refuses reads;
 * many alternating changes and their undoing leave one usable mapping that
 * munmap removes whole (a leftover piece would still be mapped). Refused
 * requests: an unaligned start, a range with a hole, unknown protection
 * bits.
 */
#include "uprog.h"

#define P 4096UL
#define PAGES 16

static void expect_access(char *p, int pages, const char *pattern)
{
	/* pattern[i]: 'w' writable, 'r' read-only, 'n' no access. */
	for (int i = 0; i < pages; i++) {
		int r = probe(p + i * P + 100, 0), w = probe(p + i * P + 200, 1);
		int want_r = pattern[i] == 'n' ? SIGSEGV : 0, want_w = pattern[i] == 'w' ? 0 : SIGSEGV;
		if (r != want_r || w != want_w || (w && fault_code != SEGV_ACCERR)) {
			say("FAIL page ", i, pattern[i] == 'w' ? " should be writable" :
					      pattern[i] == 'r' ? " should be read-only" : " should be inaccessible");
			_exit(1);
		}
	}
}

int main(void)
{
	catch_faults();
	char *p = mmap(0, PAGES * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	for (int i = 0; i < PAGES; i++)
		p[i * P] = (char)(i + 1);

	CHECK_EQ(mprotect(p + 5 * P, P, PROT_READ), 0);
	expect_access(p, PAGES, "wwwwwrwwwwwwwwww");
	CHECK_EQ(mprotect(p + 8 * P, 2 * P, PROT_NONE), 0);
	expect_access(p, PAGES, "wwwwwrwwnnwwwwww");
	CHECK_EQ(mprotect(p + 5 * P, P, PROT_READ | PROT_WRITE), 0);
	CHECK_EQ(mprotect(p + 8 * P, 2 * P, PROT_READ | PROT_WRITE), 0);
	expect_access(p, PAGES, "wwwwwwwwwwwwwwww");
	for (int i = 0; i < PAGES; i++)
		CHECK_EQ(p[i * P], (char)(i + 1));
	put("mprotect_split: split and merged back\n");

	/* Every other page read-only, then all writable again. */
	for (int i = 0; i < PAGES; i += 2)
		CHECK_EQ(mprotect(p + i * P, P, PROT_READ), 0);
	expect_access(p, PAGES, "rwrwrwrwrwrwrwrw");
	CHECK_EQ(mprotect(p, PAGES * P, PROT_READ | PROT_WRITE), 0);
	expect_access(p, PAGES, "wwwwwwwwwwwwwwww");
	CHECK_EQ(munmap(p, PAGES * P), 0);
	for (int i = 0; i < PAGES; i++) {
		CHECK_EQ(probe(p + i * P, 0), SIGSEGV);
		CHECK_EQ(fault_code, SEGV_MAPERR);
	}
	put("mprotect_split: whole again after many changes\n");

	/* Refusals. */
	char *q = mmap(0, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(q != MAP_FAILED);
	/* Raw calls: the C library rounds the start down itself. */
	errno = 0;
	CHECK_EQ(syscall(SYS_mprotect, q + 1, P, PROT_READ), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(munmap(q + 2 * P, P), 0);
	errno = 0;
	CHECK_EQ(syscall(SYS_mprotect, q, 4 * P, PROT_READ), -1);
	CHECK_EQ(errno, ENOMEM);
	char *never = mmap(0, P, PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(never != MAP_FAILED);
	CHECK_EQ(syscall(SYS_mprotect, never, P, PROT_READ | PROT_EXEC | 0x1000), -1);
	CHECK_EQ(errno, EINVAL);
	put("mprotect_split: refused requests\n");
	return 0;
}
