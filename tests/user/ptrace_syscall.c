/*
 * System-call stops as a tracer sees them. A child asks to be traced, stops
 * itself, then makes a fixed list of calls with raw SYSCALL and INT 0x80
 * instructions (no C library call in between); the parent resumes it with
 * PTRACE_SYSCALL or PTRACE_SYSEMU and checks every stop:
 *
 * - PTRACE_SYSCALL stops at the entry and at the exit of every call, with
 *   SIGTRAP | 0x80 under PTRACE_O_TRACESYSGOOD and a plain SIGTRAP without;
 *   at the entry orig_rax is the number and rax -ENOSYS, at the exit rax is
 *   the result. A number the tracer writes into orig_rax at the entry is the
 *   call that runs; -1 runs none and the call returns -ENOSYS. The same holds
 *   for 32-bit calls through INT 0x80.
 * - PTRACE_SYSEMU stops once per call, at its entry, and the call never runs
 *   (the write leaves the pipe empty): the child gets what the tracer put in
 *   rax.
 * - Single-stepping over a SYSCALL instruction stops right after it with a
 *   step trap (the instruction itself clears the trap flag, so the kernel
 *   reports the step at the call's exit); PTRACE_SYSEMU_SINGLESTEP stops at
 *   the entry, skips the call and stops again after the next instruction.
 */
#include "compat32.h"
#include <limits.h>
#include <sys/ptrace.h>
#include <sys/user.h>

#define PTRACE_SYSEMU 31
#define PTRACE_SYSEMU_SINGLESTEP 32

#define I386_GETPID 20
#define I386_GETUID 24
#define I386_GETPPID 64

static long raw(long nr, long a, long b, long c)
{
	long ret;
	__asm__ volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
	return ret;
}

/* What the tracer does at a call's entry stop (under PTRACE_SYSCALL). */
enum how { RUN, REWRITE, SKIP };

/* The result "the child's own pid". */
#define PID LONG_MIN

static const char msg[] = "abc";

static const struct call {
	const char *name;
	int compat;  /* through INT 0x80 */
	long nr;     /* the number the child calls */
	enum how how;
	long as_nr;  /* REWRITE: the number the tracer puts in orig_rax */
	long result; /* what the call gives under PTRACE_SYSCALL */
} calls[] = {
	{ "getpid", 0, SYS_getpid, RUN, 0, PID },
	{ "write", 0, SYS_write, RUN, 0, 3 },
	{ "getppid made getpid", 0, SYS_getppid, REWRITE, SYS_getpid, PID },
	{ "getuid skipped", 0, SYS_getuid, SKIP, 0, -ENOSYS },
	{ "i386 getpid", 1, I386_GETPID, RUN, 0, PID },
	{ "i386 getppid made getpid", 1, I386_GETPPID, REWRITE, I386_GETPID, PID },
	{ "i386 getuid skipped", 1, I386_GETUID, SKIP, 0, -ENOSYS },
};
#define NCALLS ((int)(sizeof(calls) / sizeof(calls[0])))

/* The result an emulating tracer gives call i. */
static long emulated(int i)
{
	return 1000 + i;
}

static long make_call(const struct call *c, int fd)
{
	if (c->compat)
		return sys32(c->nr, 0, 0, 0, 0, 0, 0);
	if (c->nr == SYS_write)
		return raw(SYS_write, fd, (long)msg, 3);
	return raw(c->nr, 0, 0, 0);
}

/*
 * The traced child: its exit status is 0 when every call gave what it
 * should, else 1 + the index of the first that did not. Under emulation
 * the first exit_group is skipped too; the second runs untraced.
 */
static void child(int emulate, int fd)
{
	long pid = raw(SYS_getpid, 0, 0, 0);
	int bad = 0;

	if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
		_exit(100);
	raw(SYS_kill, pid, SIGSTOP, 0);
	for (int i = 0; i < NCALLS; i++) {
		long want = emulate ? emulated(i) : calls[i].result == PID ? pid : calls[i].result;
		if (make_call(&calls[i], fd) != want && !bad)
			bad = 1 + i;
	}
	raw(SYS_exit_group, bad, 0, 0);
	raw(SYS_exit_group, bad, 0, 0);
	_exit(101);
}

static void get_regs(pid_t pid, struct user_regs_struct *r)
{
	CHECK_EQ(ptrace(PTRACE_GETREGS, pid, 0, r), 0);
}

static void set_regs(pid_t pid, struct user_regs_struct *r)
{
	CHECK_EQ(ptrace(PTRACE_SETREGS, pid, 0, r), 0);
}

/* Waits for the next stop of pid: it must be a stop with signal sig. */
static void wait_stop(pid_t pid, int sig)
{
	int status = wait_status(pid);
	if (!WIFSTOPPED(status)) {
		say("  wait status ", status, " (not a stop)");
		CHECK(WIFSTOPPED(status));
	}
	CHECK_EQ(WSTOPSIG(status), sig);
}

static const struct mode {
	const char *name;
	long options;
	int request;
	int emulate;
	int stopsig;
} modes[] = {
	{ "PTRACE_SYSCALL with PTRACE_O_TRACESYSGOOD", PTRACE_O_TRACESYSGOOD, PTRACE_SYSCALL, 0, SIGTRAP | 0x80 },
	{ "PTRACE_SYSCALL", 0, PTRACE_SYSCALL, 0, SIGTRAP },
	{ "PTRACE_SYSEMU", PTRACE_O_TRACESYSGOOD, PTRACE_SYSEMU, 1, SIGTRAP | 0x80 },
};

static void trace_calls(const struct mode *m)
{
	int p[2];
	CHECK_EQ(pipe(p), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		close(p[0]);
		child(m->emulate, p[1]);
	}
	close(p[1]);

	wait_stop(pid, SIGSTOP);
	CHECK_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, m->options), 0);
	CHECK_EQ(ptrace(m->request, pid, 0, 0), 0);

	int entries = 0, exits = 0;
	struct user_regs_struct r;
	for (int i = 0; i <= NCALLS; i++) {
		const struct call *c = i < NCALLS ? &calls[i] : 0;
		long nr = c ? c->nr : SYS_exit_group;

		wait_stop(pid, m->stopsig);
		entries++;
		get_regs(pid, &r);
		if ((long)r.orig_rax != nr || (long)r.rax != -ENOSYS) {
			say("  entry stop of call ", i, c ? "" : " (exit_group)");
			CHECK_EQ(r.orig_rax, nr);
			CHECK_EQ(r.rax, -ENOSYS);
		}
		if (c && c->nr == SYS_write && !c->compat) {
			CHECK_EQ(r.rdi, p[1]);
			CHECK_EQ(r.rsi, (unsigned long)msg);
			CHECK_EQ(r.rdx, 3);
		}
		if (!c) {
			/* Under emulation this exit_group is skipped as well. */
			CHECK_EQ(ptrace(m->emulate ? PTRACE_CONT : m->request, pid, 0, 0), 0);
			break;
		}

		long want_nr = nr;
		if (m->emulate) {
			r.rax = (unsigned long)emulated(i);
			set_regs(pid, &r);
		} else if (c->how != RUN) {
			want_nr = c->how == REWRITE ? c->as_nr : -1;
			r.orig_rax = (unsigned long)want_nr;
			set_regs(pid, &r);
		}
		CHECK_EQ(ptrace(m->request, pid, 0, 0), 0);
		if (m->emulate)
			continue;

		wait_stop(pid, m->stopsig);
		exits++;
		get_regs(pid, &r);
		long want = c->result == PID ? pid : c->result;
		if ((long)r.orig_rax != want_nr || (long)r.rax != want) {
			say("  exit stop of call ", i, "");
			put(c->name);
			put("\n");
			CHECK_EQ(r.orig_rax, want_nr);
			CHECK_EQ(r.rax, want);
		}
		CHECK_EQ(ptrace(m->request, pid, 0, 0), 0);
	}

	int status = wait_status(pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		say("  child status ", status, "");
		CHECK(WIFEXITED(status));
		CHECK_EQ(WEXITSTATUS(status), 0);
	}
	/* The write ran exactly when it was not emulated. */
	char buf[8];
	CHECK_EQ(read(p[0], buf, sizeof(buf)), m->emulate ? 0 : 3);
	close(p[0]);

	char line[160];
	char *q = line;
	const char *parts[] = { "ptrace_syscall: ", m->name, ": " };
	for (unsigned k = 0; k < sizeof(parts) / sizeof(parts[0]); k++)
		q = stpcpy(q, parts[k]);
	q = fmt_num(q, (unsigned long)entries, 0);
	q = stpcpy(q, " entry and ");
	q = fmt_num(q, (unsigned long)exits, 0);
	stpcpy(q, " exit stops\n");
	put(line);
}

/* getpid with its SYSCALL instruction at step_syscall, followed by a one-byte nop. */
extern long step_getpid(void);
extern const char step_syscall[];
__asm__(".text\n"
	".globl step_getpid\n"
	".type step_getpid, @function\n"
	"step_getpid:\n"
	"\tmov $39, %eax\n"
	".globl step_syscall\n"
	"step_syscall:\n"
	"\tsyscall\n"
	"\tnop\n"
	"\tret\n"
	".size step_getpid, . - step_getpid\n");

#define STEP_RESULT 4242

static void step_child(void)
{
	long pid = raw(SYS_getpid, 0, 0, 0);

	if (ptrace(PTRACE_TRACEME, 0, 0, 0) != 0)
		_exit(100);
	raw(SYS_kill, pid, SIGSTOP, 0);
	long first = step_getpid();
	long second = step_getpid();
	raw(SYS_exit_group, first == pid && second == STEP_RESULT ? 0 : 1, 0, 0);
}

/* Single-steps pid until it is about to run the SYSCALL instruction of step_getpid. */
static void step_to_syscall(pid_t pid)
{
	struct user_regs_struct r;
	for (int n = 0; n < 10000; n++) {
		CHECK_EQ(ptrace(PTRACE_SINGLESTEP, pid, 0, 0), 0);
		wait_stop(pid, SIGTRAP);
		get_regs(pid, &r);
		if (r.rip == (unsigned long)step_syscall)
			return;
	}
	CHECK(!"step_syscall reached");
}

static void step_over_calls(void)
{
	CHECK_EQ(SYS_getpid, 39);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		step_child();

	struct user_regs_struct r;
	wait_stop(pid, SIGSTOP);
	CHECK_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0);

	/* A step over the call: the trap comes at the instruction after it. */
	step_to_syscall(pid);
	CHECK_EQ(ptrace(PTRACE_SINGLESTEP, pid, 0, 0), 0);
	wait_stop(pid, SIGTRAP);
	get_regs(pid, &r);
	CHECK_EQ(r.rip, (unsigned long)step_syscall + 2);
	CHECK_EQ(r.rax, pid);
	siginfo_t si;
	CHECK_EQ(ptrace(PTRACE_GETSIGINFO, pid, 0, &si), 0);
	CHECK_EQ(si.si_signo, SIGTRAP);
	CHECK_EQ(si.si_code, TRAP_BRKPT);
	CHECK_EQ((unsigned long)si.si_addr, (unsigned long)step_syscall + 2);

	/* Emulated while stepping: the entry stop, then the step after the nop. */
	step_to_syscall(pid);
	CHECK_EQ(ptrace(PTRACE_SYSEMU_SINGLESTEP, pid, 0, 0), 0);
	wait_stop(pid, SIGTRAP | 0x80);
	get_regs(pid, &r);
	CHECK_EQ(r.orig_rax, SYS_getpid);
	CHECK_EQ(r.rip, (unsigned long)step_syscall + 2);
	r.rax = STEP_RESULT;
	set_regs(pid, &r);
	CHECK_EQ(ptrace(PTRACE_SYSEMU_SINGLESTEP, pid, 0, 0), 0);
	wait_stop(pid, SIGTRAP);
	get_regs(pid, &r);
	CHECK_EQ(r.rip, (unsigned long)step_syscall + 3);
	CHECK_EQ(r.rax, STEP_RESULT);

	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	int status = wait_status(pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	put("ptrace_syscall: a step over a call traps after it; emulated steps skip it\n");
}

int main(void)
{
	for (unsigned i = 0; i < sizeof(modes) / sizeof(modes[0]); i++)
		trace_calls(&modes[i]);
	step_over_calls();
	return 0;
}
