/*
 * The mmap and munmap argument checks, called raw (the C library checks
 * some of them itself): one table of refused requests and the error each
 * gets; an unaligned hint is only a hint; MAP_FIXED over a mapping replaces
 * that part with fresh zero pages; RLIMIT_AS refuses mmap and brk growth
 * past it; the map count stops at vm.max_map_count (65530) and recovers;
 * and the faults of PROT_NONE and unmapped addresses say which they are.
 */
#include "uprog.h"

#define P 4096UL

static long raw_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, long fd,
		     unsigned long off)
{
	long r = syscall(SYS_mmap, addr, len, prot, flags, fd, off);
	return r == -1 ? -errno : r;
}

static long raw_munmap(unsigned long addr, unsigned long len)
{
	return syscall(SYS_munmap, addr, len) == -1 ? -errno : 0;
}

int main(void)
{
	const unsigned long RW = PROT_READ | PROT_WRITE, PA = MAP_PRIVATE | MAP_ANONYMOUS;
	unsigned long base = (unsigned long)mmap(0, 4 * P, RW, PA, -1, 0);
	CHECK(base != (unsigned long)MAP_FAILED);

	static const struct {
		const char *what;
		unsigned long addr_off, len, prot, flags;
		long fd;
		unsigned long off;
		long err;
	} refused[] = {
		{ "unaligned fixed address", 1, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0, -EINVAL },
		{ "zero length", 0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, -EINVAL },
		{ "neither shared nor private", 0, P, PROT_READ, MAP_ANONYMOUS, -1, 0, -EINVAL },
		{ "unaligned offset", 0, P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 1, -EINVAL },
		{ "length wraps", 0, -P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, -ENOMEM },
		{ "length beyond user space", 0, 1UL << 48, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, -ENOMEM },
		{ "file mapping without a file", 0, P, PROT_READ, MAP_PRIVATE, -1, 0, -EBADF },
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		unsigned long addr = refused[i].addr_off ? base + refused[i].addr_off : 0;
		long r = raw_mmap(addr, refused[i].len, refused[i].prot, refused[i].flags, refused[i].fd, refused[i].off);
		if (r != refused[i].err) {
			put("FAIL mmap refusal: ");
			put(refused[i].what);
			say(": got ", r, "");
			_exit(1);
		}
	}
	/* Fixed above the end of user space. */
	CHECK_EQ(raw_mmap(0x800000000000UL - P, 2 * P, RW, PA | MAP_FIXED, -1, 0), -ENOMEM);
	CHECK_EQ(raw_munmap(base + 1, P), -EINVAL);
	CHECK_EQ(raw_munmap(base, 0), -EINVAL);
	CHECK_EQ(raw_munmap(0x7f0000000000UL, P), 0); /* nothing there: fine */
	put("mmap_errors: refused requests\n");

	/* An unaligned hint is rounded, never an error. */
	long hinted = raw_mmap(base + 8 * P + 5, P, RW, PA, -1, 0);
	CHECK(hinted > 0 && !(hinted & (P - 1)));
	CHECK_EQ(raw_munmap((unsigned long)hinted, P), 0);

	/* MAP_FIXED over the middle of a written mapping: zero there, the rest kept. */
	memset((void *)base, 0x77, 4 * P);
	CHECK_EQ(raw_mmap(base + P, 2 * P, RW, PA | MAP_FIXED, -1, 0), (long)(base + P));
	for (unsigned long o = 0; o < 4 * P; o += 512)
		CHECK_EQ(((unsigned char *)base)[o], (o >= P && o < 3 * P) ? 0 : 0x77);
	put("mmap_errors: fixed mapping replaces\n");

	/* RLIMIT_AS. */
	struct rlimit old, lim;
	CHECK_EQ(getrlimit(RLIMIT_AS, &old), 0);
	lim = old;
	lim.rlim_cur = 64UL << 20;
	CHECK_EQ(setrlimit(RLIMIT_AS, &lim), 0);
	long big = raw_mmap(0, 32UL << 20, RW, PA, -1, 0);
	CHECK(big > 0);
	CHECK_EQ(raw_mmap(0, 40UL << 20, RW, PA, -1, 0), -ENOMEM);
	char *brk_now = set_brk(0);
	CHECK(set_brk(brk_now + (40UL << 20)) == brk_now);
	CHECK_EQ(raw_munmap((unsigned long)big, 32UL << 20), 0);
	long again = raw_mmap(0, 40UL << 20, RW, PA, -1, 0);
	CHECK(again > 0);
	CHECK_EQ(raw_munmap((unsigned long)again, 40UL << 20), 0);
	CHECK_EQ(setrlimit(RLIMIT_AS, &old), 0);
	put("mmap_errors: address-space limit\n");

	/* The map count: separate one-page mappings until the limit refuses one. */
	const unsigned long area = 0x100000000000UL;
	const long three = raw_mmap(0, 3 * P, PROT_READ, PA, -1, 0);
	CHECK(three > 0);
	long n = 0;
	for (;; n++) {
		long r = raw_mmap(area + (unsigned long)n * 2 * P, P, PROT_READ, PA, -1, 0);
		if (r < 0) {
			CHECK_EQ(r, -ENOMEM);
			break;
		}
		CHECK_EQ(r, (long)(area + (unsigned long)n * 2 * P));
		CHECK(n < 70000);
	}
	/* The program's own few areas count too. */
	CHECK(n > 65400 && n <= 65530);
	put("mmap_errors: map count limit\n");
	/* A hole in the middle of an area needs one more too. */
	CHECK_EQ(raw_munmap((unsigned long)three + P, P), -ENOMEM);
	for (long i = 0; i < n; i++)
		CHECK_EQ(raw_munmap(area + (unsigned long)i * 2 * P, P), 0);
	CHECK(raw_mmap(area, P, PROT_READ, PA, -1, 0) > 0);
	CHECK_EQ(raw_munmap(area, P), 0);
	CHECK_EQ(raw_munmap((unsigned long)three + P, P), 0);

	/* Which fault: no access, or nothing mapped. */
	catch_faults();
	char *none = mmap(0, 2 * P, PROT_NONE, PA, -1, 0);
	CHECK(none != MAP_FAILED);
	CHECK_EQ(raw_munmap((unsigned long)none + P, P), 0);
	CHECK_EQ(probe(none + 10, 0), SIGSEGV);
	CHECK_EQ(fault_code, SEGV_ACCERR);
	CHECK_EQ(fault_addr, (uintptr_t)(none + 10));
	CHECK_EQ(probe(none + P + 20, 1), SIGSEGV);
	CHECK_EQ(fault_code, SEGV_MAPERR);
	CHECK_EQ(fault_addr, (uintptr_t)(none + P + 20));
	put("mmap_errors: fault codes\n");
	return 0;
}
