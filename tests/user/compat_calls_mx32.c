/*
 * An x32 program linked with the C library (gcc -mx32 -static; it runs only
 * when the boot turned x32 calls on, "syscall.x32=1"). It makes the x32-only
 * calls whose records differ from both other ABIs, by number with bit 30
 * set: rt_sigtimedwait (523, a 16-byte timespec and the 32-bit siginfo),
 * timer_create (526, the 32-bit sigevent) and move_pages (533, an array of
 * 32-bit pointers); then socket calls whose time values are 64-bit ones
 * (the receive timeout, the last packet's time). Only C-library headers that stay inside the C library
 * are included; the records are spelled out here.
 */
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define X32 0x40000000L

enum {
	NR_CLOSE = 3,
	NR_SENDTO = 44,
	NR_BIND = 49,
	NR_GETSOCKNAME = 51,
	NR_UNSHARE = 272,
	NR_IOCTL = 514,
	NR_RECVFROM = 517,
	NR_SETSOCKOPT = 541,
	NR_GETSOCKOPT = 542,
	NR_SOCKET = 41,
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

/*
 * Sockets: an x32 program's time values are the native 16-byte ones, in the
 * receive timeout and in the last packet's time, while its interface
 * requests are the 32-byte ones of 32-bit programs. In a network namespace
 * of its own with the loopback device up, one datagram to itself.
 */
struct tv64 {
	int64_t sec, usec;
};
struct ifreq32 {
	char name[16];
	union {
		int16_t flags;
		uint8_t raw[16];
	} u;
};
struct sockaddr_in_ {
	uint16_t family, port;
	uint32_t addr;
	uint8_t zero[8];
};
enum { AF_INET_ = 2, SOCK_DGRAM_ = 2, SOL_SOCKET_ = 1, SO_RCVTIMEO_ = 20, CLONE_NEWNET_ = 0x40000000,
       GIFFLAGS = 0x8913, SIFFLAGS = 0x8914, GSTAMP = 0x8906, GSTAMPNS = 0x8907 };

static void sockets(void)
{
	CHECK_EQ(x32_call(NR_UNSHARE, CLONE_NEWNET_, 0, 0, 0, 0, 0), 0);
	long fd = x32_call(NR_SOCKET, AF_INET_, SOCK_DGRAM_, 0, 0, 0, 0);
	CHECK(fd >= 0);
	if (fd < 0)
		return;

	struct tv64 tv = { 2, 500000 }, back = { -1, -1 };
	int len = sizeof(back);
	CHECK_EQ(x32_call(NR_SETSOCKOPT, fd, SOL_SOCKET_, SO_RCVTIMEO_, (long)&tv, sizeof(tv), 0), 0);
	CHECK_EQ(x32_call(NR_GETSOCKOPT, fd, SOL_SOCKET_, SO_RCVTIMEO_, (long)&back, (long)&len, 0), 0);
	out("compat_x32: SO_RCVTIMEO: %lld s %lld us, length %d\n", (long long)back.sec, (long long)back.usec, len);

	struct ifreq32 ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.name, "lo");
	CHECK_EQ(x32_call(NR_IOCTL, fd, GIFFLAGS, (long)&ifr, 0, 0, 0), 0);
	ifr.u.flags |= 1; /* up */
	CHECK_EQ(x32_call(NR_IOCTL, fd, SIFFLAGS, (long)&ifr, 0, 0, 0), 0);

	struct sockaddr_in_ a = { AF_INET_, 0, __builtin_bswap32(0x7f000001), { 0 } };
	int alen = sizeof(a);
	char c = 'x';
	CHECK_EQ(x32_call(NR_BIND, fd, (long)&a, sizeof(a), 0, 0, 0), 0);
	CHECK_EQ(x32_call(NR_GETSOCKNAME, fd, (long)&a, (long)&alen, 0, 0, 0), 0);
	CHECK_EQ(x32_call(NR_SENDTO, fd, (long)&c, 1, 0, (long)&a, sizeof(a)), 1);
	CHECK_EQ(x32_call(NR_RECVFROM, fd, (long)&c, 1, 0, 0, 0), 1);

	struct tv64 stamp = { -1, -1 }, ns = { -1, -1 };
	int64_t now = time(NULL);
	CHECK_EQ(x32_call(NR_IOCTL, fd, GSTAMP, (long)&stamp, 0, 0, 0), 0);
	CHECK_EQ(x32_call(NR_IOCTL, fd, GSTAMPNS, (long)&ns, 0, 0, 0), 0);
	int sane = stamp.sec >= now - 5 && stamp.sec <= now + 5 && stamp.usec >= 0 && stamp.usec < 1000000 &&
		   ns.sec == stamp.sec && ns.usec >= 0 && ns.usec < 1000000000 && ns.usec / 1000 == stamp.usec;
	out("compat_x32: SIOCGSTAMP and SIOCGSTAMPNS: %s\n", sane ? "the datagram's time, 64-bit seconds" : "wrong");
	x32_call(NR_CLOSE, fd, 0, 0, 0, 0, 0);
}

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

	sockets();

	out("compat_x32: %s\n", failed ? "FAILED" : "passed");
	return failed;
}
