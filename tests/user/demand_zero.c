/*
 * Demand-zero memory: fresh anonymous pages, the bss and memory the break
 * gives read as zero, on first read and on first write; a page first read
 * (the shared zero page) and then written gets a private copy; pages given
 * back and mapped again are zero again.
 */
#include "uprog.h"

static char bss[3 * 4096 + 123];

static int all_zero(const volatile unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return 0;
	return 1;
}

int main(void)
{
	const size_t len = 64 * 4096;
	CHECK(all_zero((unsigned char *)bss, sizeof(bss)));

	/* Odd pages read first (zero page), even pages written first. */
	unsigned char *a = mmap(0, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(a != MAP_FAILED);
	for (size_t pg = 1; pg < 64; pg += 2)
		CHECK(all_zero(a + pg * 4096, 4096));
	for (size_t pg = 0; pg < 64; pg += 2) {
		a[pg * 4096 + 7] = (unsigned char)pg;
		CHECK_EQ(a[pg * 4096 + 7], pg);
		a[pg * 4096 + 7] = 0;
		CHECK(all_zero(a + pg * 4096, 4096));
	}
	/* Writing a page that was read as the zero page must not show in any other. */
	for (size_t pg = 1; pg < 64; pg += 2)
		memset(a + pg * 4096, 0xa5, 4096);
	for (size_t pg = 0; pg < 64; pg += 2)
		CHECK(all_zero(a + pg * 4096, 4096));
	unsigned char *b = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(b != MAP_FAILED);
	CHECK(all_zero(b, 4096));
	put("demand_zero: anonymous pages zero\n");

	/* Unmapped and mapped again at the same place: zero again. */
	CHECK_EQ(munmap(a, len), 0);
	unsigned char *c = mmap(a, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	CHECK(c == a);
	CHECK(all_zero(c, len));
	put("demand_zero: remapped pages zero\n");

	/* The break: grown, written, shrunk and grown again reads zero. */
	char *brk0 = grow_brk(5 * 4096);
	CHECK(brk0);
	CHECK(all_zero((unsigned char *)brk0, 5 * 4096));
	memset(brk0, 0x5a, 5 * 4096);
	CHECK(grow_brk(-3 * 4096));
	CHECK(grow_brk(3 * 4096));
	CHECK(all_zero((unsigned char *)brk0 + 2 * 4096, 3 * 4096));
	CHECK_EQ((unsigned char)brk0[2 * 4096 - 1], 0x5a);
	put("demand_zero: break pages zero\n");
	return 0;
}
