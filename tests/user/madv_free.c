/*
 * MADV_FREE from a user program. Without swap space lazy freeing gives
 * nothing over dropping the pages at once, so it does what MADV_DONTNEED
 * does: private anonymous pages read back zero (and keep what is written
 * afterwards), a private file mapping reads the file again, a shared one
 * keeps the file's data; a locked area is refused, and a hole in the range
 * is reported after the mapped parts were freed.
 */
#include "uprog.h"

#define PG 4096UL

static int all_zero(const volatile unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return 0;
	return 1;
}

static long rr(long r) { return r < 0 ? -errno : r; }

int main(void)
{
	unsigned char *a = mmap(0, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(a != MAP_FAILED);
	memset(a, 0x5a, 4 * PG);
	CHECK_EQ(rr(madvise(a + PG, 2 * PG, MADV_FREE)), 0);
	CHECK_EQ(a[0], 0x5a);
	CHECK(all_zero(a + PG, 2 * PG));
	CHECK_EQ(a[3 * PG], 0x5a);
	/* Written after the advice: the new data stays. */
	a[PG + 5] = 7;
	CHECK_EQ(a[PG + 5], 7);
	put("madv_free: anonymous pages read back zero\n");

	int fd = (int)rr(syscall(SYS_memfd_create, "madv_free", 0));
	CHECK(fd >= 0);
	CHECK_EQ(rr(ftruncate(fd, 2 * PG)), 0);
	unsigned char *sh = mmap(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(sh != MAP_FAILED);
	memset(sh, 0x11, 2 * PG);
	unsigned char *pr = mmap(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(pr != MAP_FAILED);
	pr[0] = 0x22; /* the mapping's own copy of the page */
	CHECK_EQ(sh[0], 0x11);
	CHECK_EQ(rr(madvise(pr, 2 * PG, MADV_FREE)), 0);
	CHECK_EQ(pr[0], 0x11);
	CHECK_EQ(rr(madvise(sh, 2 * PG, MADV_FREE)), 0);
	CHECK_EQ(sh[PG], 0x11);
	CHECK_EQ(pr[PG], 0x11);
	put("madv_free: file mappings read the file again\n");

	unsigned char *l = mmap(0, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(l != MAP_FAILED);
	l[0] = 0x33;
	CHECK_EQ(rr(mlock(l, PG)), 0);
	CHECK_EQ(rr(madvise(l, PG, MADV_FREE)), -EINVAL);
	CHECK_EQ(l[0], 0x33);
	CHECK_EQ(rr(madvise(a + 1, PG, MADV_FREE)), -EINVAL);
	/* A hole in the middle: the pages around it are freed all the same. */
	memset(a, 0x6b, 4 * PG);
	CHECK_EQ(rr(munmap(a + PG, PG)), 0);
	CHECK_EQ(rr(madvise(a, 4 * PG, MADV_FREE)), -ENOMEM);
	CHECK(all_zero(a, PG));
	CHECK(all_zero(a + 2 * PG, 2 * PG));
	put("madv_free: locked areas refused, holes reported\n");
	return 0;
}
