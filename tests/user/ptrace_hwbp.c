/*
 * Hardware breakpoints a tracer sets through the debug registers of the
 * user area. A child asks to be traced, stops itself, then stores to a
 * watched word and runs a watched instruction; the parent sets DR0-DR3 and
 * DR7 with PTRACE_POKEUSER and checks every stop:
 *
 * - A write watch stops the tracee with SIGTRAP (TRAP_HWBKPT) right after
 *   the store, and the DR6 the tracer reads names the slot that hit.
 * - An execute breakpoint stops it at the instruction, which then runs on
 *   PTRACE_CONT without stopping again.
 * - With DR7 cleared the same store runs without a stop.
 */
#include "uprog.h"
#include <stddef.h>
#include <sys/ptrace.h>
#include <sys/user.h>

#define DR_OFFSET(n) (offsetof(struct user, u_debugreg) + (n) * sizeof(long))
/* DR7: slot 0 a 4-byte write watch, slot 1 an execute breakpoint, both locally enabled. */
#define DR7_WATCH0 (0x1UL | (0xdUL << 16))
#define DR7_EXEC1 (0x4UL)
#ifndef TRAP_HWBKPT
#define TRAP_HWBKPT 4
#endif

volatile int watched;

/* Three stores to watched (the first two watched, the third not), then a watched nop. */
extern void store_watched(void);
extern const char after_store1[], after_store2[], after_store3[], exec_point[];
__asm__(".text\n"
	".globl store_watched\n"
	".type store_watched, @function\n"
	"store_watched:\n"
	"\tmovl $1, watched(%rip)\n"
	".globl after_store1\n"
	"after_store1:\n"
	"\tmovl $2, watched(%rip)\n"
	".globl after_store2\n"
	"after_store2:\n"
	"\tmovl $3, watched(%rip)\n"
	".globl after_store3\n"
	"after_store3:\n"
	".globl exec_point\n"
	"exec_point:\n"
	"\tnop\n"
	"\tret\n"
	".size store_watched, . - store_watched\n");

static long raw(long nr, long a, long b, long c)
{
	long ret;
	__asm__ volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
	return ret;
}

static void child(void)
{
	long pid = raw(SYS_getpid, 0, 0, 0);

	if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
		_exit(100);
	raw(SYS_kill, pid, SIGSTOP, 0);
	store_watched();
	raw(SYS_exit_group, watched == 3 ? 0 : 1, 0, 0);
}

static void wait_trap(pid_t pid)
{
	int status = wait_status(pid);
	if (!WIFSTOPPED(status)) {
		say("  wait status ", status, " (not a stop)");
		CHECK(WIFSTOPPED(status));
	}
	CHECK_EQ(WSTOPSIG(status), SIGTRAP);
}

static unsigned long peek_dr(pid_t pid, int n)
{
	errno = 0;
	long v = ptrace(PTRACE_PEEKUSER, pid, DR_OFFSET(n), 0);
	CHECK_EQ(errno, 0);
	return (unsigned long)v;
}

static void poke_dr(pid_t pid, int n, unsigned long v)
{
	CHECK_EQ(ptrace(PTRACE_POKEUSER, pid, DR_OFFSET(n), v), 0);
}

/* The tracee is stopped by a breakpoint hit of slot n, at ip. */
static void check_hit(pid_t pid, int n, unsigned long ip)
{
	wait_trap(pid);
	struct user_regs_struct r;
	CHECK_EQ(ptrace(PTRACE_GETREGS, pid, 0, &r), 0);
	CHECK_EQ(r.rip, ip);
	siginfo_t si;
	CHECK_EQ(ptrace(PTRACE_GETSIGINFO, pid, 0, &si), 0);
	CHECK_EQ(si.si_signo, SIGTRAP);
	CHECK_EQ(si.si_code, TRAP_HWBKPT);
	CHECK_EQ(peek_dr(pid, 6) & 0xf, 1UL << n);
}

int main(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		child();

	int status = wait_status(pid);
	CHECK(WIFSTOPPED(status));
	CHECK_EQ(WSTOPSIG(status), SIGSTOP);

	/* A write watch on the word: each store stops right after itself. */
	poke_dr(pid, 0, (unsigned long)&watched);
	poke_dr(pid, 7, DR7_WATCH0);
	CHECK_EQ(peek_dr(pid, 0), (unsigned long)&watched);
	CHECK_EQ(peek_dr(pid, 7), DR7_WATCH0);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	check_hit(pid, 0, (unsigned long)after_store1);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	check_hit(pid, 0, (unsigned long)after_store2);
	put("ptrace_hwbp: a write watch stops the tracee after the store, DR6 names the slot\n");

	/* The watch off, an execute breakpoint on: the third store runs, the nop stops once. */
	poke_dr(pid, 1, (unsigned long)exec_point);
	poke_dr(pid, 7, DR7_EXEC1);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	check_hit(pid, 1, (unsigned long)exec_point);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_status(pid);
	if (!WIFEXITED(status)) {
		say("  child status ", status, "");
		CHECK(WIFEXITED(status));
	}
	CHECK_EQ(WEXITSTATUS(status), 0);
	put("ptrace_hwbp: an execute breakpoint stops before the instruction, which then runs\n");
	put("ptrace_hwbp: passed\n");
	return 0;
}
