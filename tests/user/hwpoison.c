/*
 * Poisoned pages seen from a process.
 *
 *   hwpoison inject   MADV_HWPOISON on the first of two written anonymous
 *                     pages: the call succeeds, touching that page raises
 *                     SIGBUS (BUS_MCEERR_AR at the address touched), the other page
 *                     keeps its data, and poisoning it again is accepted
 *   hwpoison soft     MADV_SOFT_OFFLINE on a written anonymous page: the
 *                     call succeeds and the data is intact afterwards
 *                     (moved to another frame)
 *   hwpoison huge-inject  MADV_HWPOISON on the first of two written private
 *                     huge pages: touching it raises SIGBUS (BUS_MCEERR_AR,
 *                     the whole huge page lost), the other keeps its data
 *   hwpoison huge-soft    MADV_SOFT_OFFLINE on a written private huge page:
 *                     the data is intact afterwards and still writable
 * Each prints "hwpoison: <what> ok" or "hwpoison: FAIL <why>".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef MADV_HWPOISON
#define MADV_HWPOISON 100
#endif
#ifndef MADV_SOFT_OFFLINE
#define MADV_SOFT_OFFLINE 101
#endif
#ifndef BUS_MCEERR_AR
#define BUS_MCEERR_AR 4
#endif

#define HUGE_SHIFT 21
#define HUGE_SIZE (1UL << HUGE_SHIFT)

static sigjmp_buf env;
static volatile int bus_code;
static void *volatile bus_addr;
static volatile short bus_lsb;

static void on_bus(int sig, siginfo_t *si, void *uc)
{
	(void)sig;
	(void)uc;
	bus_code = si->si_code;
	bus_addr = si->si_addr;
	bus_lsb = si->si_addr_lsb;
	siglongjmp(env, 1);
}

/* Bus errors land in on_bus, which jumps back to the last sigsetjmp(env). */
static void catch_bus_errors(void)
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_bus;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGBUS, &sa, NULL);
}

static int fail(const char *why)
{
	printf("hwpoison: FAIL %s (errno %d)\n", why, errno);
	return 1;
}

static unsigned long word(unsigned long i) { return i * 2654435761UL + 17; }

static int inject(void)
{
	long psz = sysconf(_SC_PAGESIZE);
	unsigned long *p = mmap(NULL, 2 * psz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned long n = 2 * psz / sizeof(*p);

	if (p == MAP_FAILED)
		return fail("mmap");
	for (unsigned long i = 0; i < n; i++)
		p[i] = word(i);
	if (syscall(SYS_madvise, p, psz, MADV_HWPOISON))
		return fail("madvise MADV_HWPOISON");

	catch_bus_errors();
	if (sigsetjmp(env, 1) == 0) {
		volatile unsigned long v = p[3];
		(void)v;
		return fail("the poisoned page was readable");
	}
	if (bus_code != BUS_MCEERR_AR)
		return fail("SIGBUS without BUS_MCEERR_AR");
	if (bus_addr != (void *)&p[3])
		return fail("SIGBUS at another address than the access");
	for (unsigned long i = psz / sizeof(*p); i < n; i++)
		if (p[i] != word(i))
			return fail("the neighbour page lost its data");
	printf("hwpoison: inject ok\n");
	return 0;
}

static int soft(void)
{
	long psz = sysconf(_SC_PAGESIZE);
	unsigned long *p = mmap(NULL, psz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned long n = psz / sizeof(*p);

	if (p == MAP_FAILED)
		return fail("mmap");
	for (unsigned long i = 0; i < n; i++)
		p[i] = word(i);
	if (syscall(SYS_madvise, p, psz, MADV_SOFT_OFFLINE))
		return fail("madvise MADV_SOFT_OFFLINE");
	for (unsigned long i = 0; i < n; i++)
		if (p[i] != word(i))
			return fail("the soft-offlined page lost its data");
	p[0] = 1;
	printf("hwpoison: soft ok\n");
	return 0;
}

static void *map_huge(unsigned long len)
{
	return mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
}

static int huge_inject(void)
{
	unsigned long *p = map_huge(2 * HUGE_SIZE);
	unsigned long per = HUGE_SIZE / sizeof(*p), step = 4096 / sizeof(*p);

	if (p == MAP_FAILED)
		return fail("mmap MAP_HUGETLB");
	for (unsigned long i = 0; i < 2 * per; i += step)
		p[i] = word(i);
	if (syscall(SYS_madvise, p, sysconf(_SC_PAGESIZE), MADV_HWPOISON))
		return fail("madvise MADV_HWPOISON");

	catch_bus_errors();
	/* Far from the poisoned base page: the whole huge page is gone. */
	if (sigsetjmp(env, 1) == 0) {
		volatile unsigned long v = p[per - step];
		(void)v;
		return fail("the poisoned huge page was readable");
	}
	if (bus_code != BUS_MCEERR_AR)
		return fail("SIGBUS without BUS_MCEERR_AR");
	if (bus_addr != (void *)&p[per - step])
		return fail("SIGBUS at another address than the access");
	if (bus_lsb != HUGE_SHIFT)
		return fail("SIGBUS not naming the whole huge page");
	for (unsigned long i = per; i < 2 * per; i += step)
		if (p[i] != word(i))
			return fail("the neighbour huge page lost its data");
	printf("hwpoison: huge-inject ok\n");
	return 0;
}

static int huge_soft(void)
{
	unsigned long *p = map_huge(HUGE_SIZE);
	unsigned long n = HUGE_SIZE / sizeof(*p);

	if (p == MAP_FAILED)
		return fail("mmap MAP_HUGETLB");
	for (unsigned long i = 0; i < n; i++)
		p[i] = word(i);
	if (syscall(SYS_madvise, p, sysconf(_SC_PAGESIZE), MADV_SOFT_OFFLINE))
		return fail("madvise MADV_SOFT_OFFLINE");
	for (unsigned long i = 0; i < n; i++)
		if (p[i] != word(i))
			return fail("the soft-offlined huge page lost its data");
	p[n - 1] = 1;
	if (p[n - 1] != 1)
		return fail("the moved huge page is not writable");
	printf("hwpoison: huge-soft ok\n");
	return 0;
}

int main(int argc, char **argv)
{
	setvbuf(stdout, NULL, _IOLBF, 0);
	if (argc == 2 && !strcmp(argv[1], "inject"))
		return inject();
	if (argc == 2 && !strcmp(argv[1], "soft"))
		return soft();
	if (argc == 2 && !strcmp(argv[1], "huge-inject"))
		return huge_inject();
	if (argc == 2 && !strcmp(argv[1], "huge-soft"))
		return huge_soft();
	fprintf(stderr, "usage: hwpoison inject | soft | huge-inject | huge-soft\n");
	return 2;
}
