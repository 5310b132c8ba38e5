/*
 * An x32 program linked with the C library (gcc -mx32 -static; it runs only
 * when the boot turned x32 calls on, "syscall.x32=1"). It makes the x32-only
 * calls whose records differ from both other ABIs, by number with bit 30
 * set: rt_sigtimedwait (523, a 16-byte timespec and the 32-bit siginfo),
 * timer_create (526, the 32-bit sigevent) and move_pages (533, an array of
 * 32-bit pointers). Only C-library headers that stay inside the C library
 * are included; the records are spelled out here.
 */
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define X32 0x40000000L

enum {
	NR_TIMER_SETTIME = 223,
	NR_TIMER_DELETE = 226,
	NR_RT_SIGTIMEDWAIT = 523,
	NR_TIMER_CREATE = 526,
	NR_MOVE_PAGES = 533,
};

enum { E_AGAIN = 11, E_FAULT = 14, E_INVAL = 22 };

struct ts64 {
	int64_t sec, nsec;
};
struct itimerspec64 {
	struct ts64 interval, value;
};
struct sigevent32 {
	int32_t value, signo, notify, tid;
	int32_t pad[12];
};
struct siginfo32 {
	int32_t signo, errno_, code;
	int32_t f[29];
};

/* The syscall instruction with an x32 number; the result is -errno on failure. */
static long x32_call(long nr, long a, long b, long c, long d, long e, long f)
{
	long ret;
	register long r10 __asm__("r10") = d;
	register long r8 __asm__("r8") = e;
	register long r9 __asm__("r9") = f;
	__asm__ volatile("syscall"
			 : "=a"(ret)
			 : "a"(nr | X32), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
			 : "rcx", "r11", "memory");
	return ret;
}

#define CHECK_PREFIX "compat_x32"
#include "libc_checks.h"

int main(void)
{
	sigset_t block;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	sigaddset(&block, SIGUSR2);
	sigprocmask(SIG_BLOCK, &block, NULL);

	/* rt_sigtimedwait: a pending signal at once, then a wait that runs out. */
	raise(SIGUSR1);
	uint32_t set[2] = { 1u << (SIGUSR1 - 1), 0 };
	struct siginfo32 info;
	memset(&info, 0xff, sizeof(info));
	struct ts64 zero = { 0, 0 }, short_wait = { 0, 10 * 1000 * 1000 };
	long sig = x32_call(NR_RT_SIGTIMEDWAIT, (long)set, (long)&info, (long)&zero, 8, 0, 0);
	out("compat_x32: rt_sigtimedwait %ld, si_signo %d, si_code %d, sender %s\n", sig, info.signo, info.code,
	    info.f[0] == getpid() ? "this process" : "elsewhere");
	CHECK_EQ(x32_call(NR_RT_SIGTIMEDWAIT, (long)set, 0, (long)&short_wait, 8, 0, 0), -E_AGAIN);
	CHECK_EQ(x32_call(NR_RT_SIGTIMEDWAIT, (long)set, 0, (long)&zero, 4, 0, 0), -E_INVAL);
	CHECK_EQ(x32_call(NR_RT_SIGTIMEDWAIT, (long)set, 0, 8, 8, 0, 0), -E_FAULT);

	/* timer_create with a 32-bit sigevent: its signal and value arrive. */
	struct sigevent32 ev = { .value = 42, .signo = SIGUSR2, .notify = 0 /* SIGEV_SIGNAL */ };
	int id = -1;
	CHECK_EQ(x32_call(NR_TIMER_CREATE, 1 /* CLOCK_MONOTONIC */, (long)&ev, (long)&id, 0, 0, 0), 0);
	struct itimerspec64 arm = { { 0, 0 }, { 0, 10 * 1000 * 1000 } };
	CHECK_EQ(x32_call(NR_TIMER_SETTIME, id, 0, (long)&arm, 0, 0, 0), 0);
	uint32_t wait[2] = { 1u << (SIGUSR2 - 1), 0 };
	struct ts64 limit = { 2, 0 };
	memset(&info, 0, sizeof(info));
	sig = x32_call(NR_RT_SIGTIMEDWAIT, (long)wait, (long)&info, (long)&limit, 8, 0, 0);
	out("compat_x32: timer expired: signal %ld, si_code %d, timer %s, value %d\n", sig, info.code,
	    info.f[0] == id ? "this one" : "another", info.f[2]);
	CHECK_EQ(x32_call(NR_TIMER_DELETE, id, 0, 0, 0, 0, 0), 0);
	CHECK_EQ(x32_call(NR_TIMER_CREATE, 1, 8, (long)&id, 0, 0, 0), -E_FAULT);

	/* move_pages on 32-bit pointers: a present page and an unmapped one. */
	long page = sysconf(_SC_PAGESIZE);
	char *mem = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return 2;
	mem[0] = 1;
	munmap(mem + page, page);
	uint32_t pages[2] = { (uint32_t)(uintptr_t)mem, (uint32_t)(uintptr_t)(mem + page) };
	int status[2] = { 99, 99 };
	CHECK_EQ(x32_call(NR_MOVE_PAGES, 0, 2, (long)pages, 0, (long)status, 0), 0);
	out("compat_x32: move_pages: status %d %d\n", status[0], status[1]);
	CHECK_EQ(x32_call(NR_MOVE_PAGES, 0, 2, 8, 0, (long)status, 0), -E_FAULT);

	out("compat_x32: %s\n", failed ? "FAILED" : "passed");
	return failed;
}
