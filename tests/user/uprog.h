/*
 * What the user test programs share: printing with write() alone (no stdio,
 * so every line reaches the console as soon as it is made), checks that name
 * what failed and end the program with status 1, and a way to catch a fault
 * and get back (sigsetjmp from a SIGSEGV/SIGBUS handler).
 */
#ifndef UPROG_H
#define UPROG_H

#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static inline void put(const char *s)
{
	size_t n = strlen(s);
	while (n) {
		ssize_t w = write(1, s, n);
		if (w <= 0)
			_exit(99);
		s += w;
		n -= (size_t)w;
	}
}

/* Decimal, or hexadecimal with hex set. */
static inline char *fmt_num(char *p, unsigned long v, int hex)
{
	char tmp[24];
	int n = 0;
	do {
		tmp[n++] = "0123456789abcdef"[v % (hex ? 16 : 10)];
		v /= hex ? 16 : 10;
	} while (v);
	if (hex) {
		*p++ = '0';
		*p++ = 'x';
	}
	while (n)
		*p++ = tmp[--n];
	*p = 0;
	return p;
}

/* "<a><num><b>\n" as one write. */
static inline void say(const char *a, long num, const char *b)
{
	char line[256];
	char *p = line;
	size_t la = strlen(a), lb = strlen(b);
	if (la > 100)
		la = 100;
	if (lb > 100)
		lb = 100;
	memcpy(p, a, la);
	p += la;
	if (num < 0) {
		*p++ = '-';
		p = fmt_num(p, (unsigned long)-num, 0);
	} else {
		p = fmt_num(p, (unsigned long)num, 0);
	}
	memcpy(p, b, lb);
	p += lb;
	*p++ = '\n';
	*p = 0;
	put(line);
}

static inline void say_hex(const char *a, unsigned long v)
{
	char line[128];
	char *p = line;
	size_t la = strlen(a);
	if (la > 90)
		la = 90;
	memcpy(p, a, la);
	p = fmt_num(p + la, v, 1);
	*p++ = '\n';
	*p = 0;
	put(line);
}

#define CHECK(cond)                                                     \
	do {                                                            \
		if (!(cond)) {                                          \
			say("FAIL line ", __LINE__, ": " #cond);        \
			_exit(1);                                       \
		}                                                       \
	} while (0)

#define CHECK_EQ(a, b)                                                  \
	do {                                                            \
		long _a = (long)(a), _b = (long)(b);                    \
		if (_a != _b) {                                         \
			say("FAIL line ", __LINE__, ": " #a " == " #b); \
			say("  got ", _a, "");                          \
			say("  want ", _b, "");                         \
			_exit(1);                                       \
		}                                                       \
	} while (0)

/* Catching a fault: the handler records it and jumps back to the probe. */
static sigjmp_buf fault_jmp __attribute__((unused));
static volatile int fault_sig __attribute__((unused)), fault_code __attribute__((unused));
static volatile uintptr_t fault_addr __attribute__((unused));

static inline void fault_handler(int sig, siginfo_t *si, void *uc)
{
	(void)uc;
	fault_sig = sig;
	fault_code = si->si_code;
	fault_addr = (uintptr_t)si->si_addr;
	siglongjmp(fault_jmp, 1);
}

/* Handlers for SIGSEGV and SIGBUS, on an alternate stack (a stack overflow must be caught too). */
static inline void catch_faults(void)
{
	static char altstack[64 * 1024];
	stack_t ss = { .ss_sp = altstack, .ss_size = sizeof(altstack), .ss_flags = 0 };
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = fault_handler;
	sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
	sigaltstack(&ss, 0);
	sigaction(SIGSEGV, &sa, 0);
	sigaction(SIGBUS, &sa, 0);
}

/* Reads (write = 0) or writes one byte at p: 0, or the signal it raised. */
static inline int probe(volatile char *p, int write)
{
	fault_sig = 0;
	if (sigsetjmp(fault_jmp, 1))
		return fault_sig;
	if (write)
		*p = 1;
	else
		(void)*p;
	return 0;
}

/* The break moved to addr (the raw call: musl's sbrk only reports it); the new break. */
static inline char *set_brk(char *addr)
{
	return (char *)syscall(SYS_brk, addr);
}

/* Grows the break by n bytes: the old break, or NULL. */
static inline char *grow_brk(long n)
{
	char *old = set_brk(0);
	return set_brk(old + n) == old + n ? old : 0;
}

/* The wait status of the child pid. */
static inline int wait_status(pid_t pid)
{
	int status = -1;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	return status;
}

#endif
