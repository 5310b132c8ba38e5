/*
 * System-call filtering from the program's side. Every case runs in a
 * child of its own (a filter can never be removed) and the parent judges
 * how the child ended:
 *
 * - strict mode: read, write, exit and rt_sigreturn run, anything else
 *   kills with SIGKILL; the 32-bit read/write/exit/sigreturn likewise;
 * - a table of filter verdicts on getppid (errno with its datum capped at
 *   4095, errno 0, trap with the SIGSYS record, trace without a tracer,
 *   kill, an unknown action, allow), the most restrictive of two filters,
 *   filters reading the arguments and the record's length, and one
 *   telling 32-bit calls from 64-bit ones by the arch word; filters
 *   installed through the 32-bit seccomp and prctl calls;
 * - inheritance across fork and exec, and the "Seccomp:" status line;
 * - malformed filters and requests refused, no_new_privs required of an
 *   unprivileged caller, the 32768-instruction path limit;
 * - a tracer's seccomp stop (its event message, a changed or cancelled
 *   call, a call changed into one the filters, run again, refuse) and its
 *   read-back of the filters as installed, refused to a filtered or
 *   unprivileged tracer;
 * - thread synchronisation onto an unfiltered sibling, and its refusal
 *   (the sibling's id) when the sibling has a filter of its own.
 */
#include "compat32.h"
#include <fcntl.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/ptrace.h>
#include <sys/user.h>

struct sock_filter {
	unsigned short code;
	unsigned char jt, jf;
	unsigned int k;
};

struct sock_fprog {
	unsigned short len;
	struct sock_filter *filter;
};

#define LD_W_ABS  0x20
#define LD_H_ABS  0x28
#define LD_W_LEN  0x80
#define LD_IMM    0x00
#define JEQ_K     0x15
#define RET_K     0x06
#define ALU_MOD_K 0x94

#define ST(c, k) ((struct sock_filter){ (c), 0, 0, (k) })
#define JMP(c, k, t, f) ((struct sock_filter){ (c), (t), (f), (k) })

#define RET_KILL  0x00000000U
#define RET_TRAP  0x00030000U
#define RET_ERRNO 0x00050000U
#define RET_TRACE 0x7ff00000U
#define RET_ALLOW 0x7fff0000U

#define ARCH_X86_64 0xc000003eU
#define ARCH_I386   0x40000003U

#define OFF_NR   0
#define OFF_ARCH 4
#define OFF_ARG0 16
#define DATA_LEN 64

#define SECCOMP_SET_MODE_STRICT 0
#define SECCOMP_SET_MODE_FILTER 1
#define SECCOMP_FILTER_FLAG_TSYNC 1
#define SYS_SECCOMP_CODE 1
#define PTRACE_EVENT_SECCOMP_STOP 7
#define PTRACE_SECCOMP_GET_FILTER_REQ 0x420c
#define PTRACE_O_TRACESECCOMP_OPT 0x80

#define I386_READ 3
#define I386_WRITE 4
#define I386_EXIT 1
#define I386_GETPID 20
#define I386_PRCTL 172
#define I386_SECCOMP 354

#define MAX_PATH_INSNS 32768
#define MAX_INSNS 4096

#define SELF "/uprog/seccomp_filter"

static long raw(long nr, long a)
{
	long ret;
	__asm__ volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a) : "rcx", "r11", "memory");
	return ret;
}

static long raw3(long nr, long a, long b, long c)
{
	long ret;
	__asm__ volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
	return ret;
}

static long sys_seccomp(long op, long flags, const void *args)
{
	return raw3(SYS_seccomp, op, flags, (long)args);
}

static long install(struct sock_filter *f, unsigned short len, long flags)
{
	struct sock_fprog prog = { len, f };
	return sys_seccomp(SECCOMP_SET_MODE_FILTER, flags, &prog);
}

/* Allow everything but nr, which gets verdict. */
static long install_on(long nr, unsigned int verdict)
{
	struct sock_filter f[] = {
		ST(LD_W_ABS, OFF_NR),
		JMP(JEQ_K, (unsigned int)nr, 0, 1),
		ST(RET_K, verdict),
		ST(RET_K, RET_ALLOW),
	};
	return install(f, 4, 0);
}

static void nnp(void)
{
	CHECK_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
}

/* Runs fn in a child; its wait status. */
static int in_child(int (*fn)(long), long arg)
{
	int status = 0;
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (!pid)
		_exit(fn(arg));
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	return status;
}

static int killed_by(int status, int sig)
{
	return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

static int exited_with(int status, int code)
{
	return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

/* ---- strict mode ---- */

static int strict_then(long forbidden)
{
	char c = 'x';
	int p[2];
	if (pipe(p))
		return 90;
	if (prctl(PR_SET_SECCOMP, 1, 0, 0, 0))
		return 91;
	if (raw3(SYS_write, p[1], (long)&c, 1) != 1 || raw3(SYS_read, p[0], (long)&c, 1) != 1)
		raw(SYS_exit, 92);
	if (forbidden >= 0)
		raw(forbidden, 0);
	raw(SYS_exit, 7);
	return 93;
}

static int strict_32(long forbidden)
{
	char *buf = low32_alloc(4096);
	int p[2];
	if (pipe(p))
		return 90;
	if (raw3(SYS_seccomp, SECCOMP_SET_MODE_STRICT, 0, 0))
		return 91;
	if (SYS32_3(I386_WRITE, p[1], buf, 1) != 1 || SYS32_3(I386_READ, p[0], buf, 1) != 1)
		raw(SYS_exit, 92);
	if (forbidden >= 0)
		SYS32_0(forbidden);
	SYS32_1(I386_EXIT, 8);
	return 93;
}

static int filter_then_strict(long unused)
{
	(void)unused;
	nnp();
	if (install_on(SYS_getppid, RET_ERRNO | 1))
		return 90;
	return prctl(PR_SET_SECCOMP, 1, 0, 0, 0) == -1 && errno == EINVAL ? 0 : 91;
}

static void strict_mode(void)
{
	int st;

	st = in_child(strict_then, -1);
	CHECK(exited_with(st, 7));
	st = in_child(strict_then, SYS_getpid);
	CHECK(killed_by(st, SIGKILL));
	st = in_child(strict_then, SYS_exit_group);
	CHECK(killed_by(st, SIGKILL));
	st = in_child(strict_32, -1);
	CHECK(exited_with(st, 8));
	st = in_child(strict_32, I386_GETPID);
	CHECK(killed_by(st, SIGKILL));
	CHECK(exited_with(in_child(filter_then_strict, 0), 0));

	/* Requests a strict caller may not make. */
	CHECK_EQ(sys_seccomp(SECCOMP_SET_MODE_STRICT, 1, 0), -EINVAL);
	CHECK_EQ(sys_seccomp(SECCOMP_SET_MODE_STRICT, 0, &st), -EINVAL);
	CHECK_EQ(sys_seccomp(2, 0, 0), -EINVAL);
	CHECK_EQ(prctl(PR_SET_SECCOMP, 3, 0, 0, 0), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(prctl(PR_GET_SECCOMP, 0, 0, 0, 0), 0);
	put("seccomp_filter: strict mode\n");
}

/* ---- verdicts ---- */

static volatile int trap_signo, trap_code, trap_errno, trap_syscall;
static volatile unsigned int trap_arch;
static volatile uintptr_t trap_addr;

static void on_sigsys(int sig, siginfo_t *si, void *uc)
{
	(void)uc;
	trap_signo = sig;
	trap_code = si->si_code;
	trap_errno = si->si_errno;
	trap_syscall = si->si_syscall;
	trap_arch = si->si_arch;
	trap_addr = (uintptr_t)si->si_call_addr;
}

/* The address right after the SYSCALL of the call below. */
extern char after_getppid[];

static __attribute__((noinline)) long getppid_marked(void)
{
	long ret;
	__asm__ volatile("syscall\n\t"
			 ".globl after_getppid\n"
			 "after_getppid:"
			 : "=a"(ret)
			 : "a"((long)SYS_getppid)
			 : "rcx", "r11", "memory");
	return ret;
}

#define PARENT (-1000000L) /* "the parent's pid" in the table */
#define KILLED_SYS (-2000000L)

static const struct verdict_case {
	const char *name;
	unsigned int verdict;
	long result;
} verdicts[] = {
	{ "errno 5", RET_ERRNO | 5, -5 },
	{ "errno 5000 is capped", RET_ERRNO | 5000, -4095 },
	{ "errno 0 skips the call", RET_ERRNO | 0, 0 },
	{ "trap", RET_TRAP | 0x42, SYS_getppid },
	{ "trace without a tracer", RET_TRACE | 1, -ENOSYS },
	{ "allow", RET_ALLOW, PARENT },
	{ "allow with data", RET_ALLOW | 9, PARENT },
	{ "kill", RET_KILL, KILLED_SYS },
	{ "unknown action", 0x00010000U, KILLED_SYS },
};

static int verdict_child(long i)
{
	const struct verdict_case *c = &verdicts[i];
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_sigsys;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGSYS, &sa, 0);
	pid_t parent = getppid();

	nnp();
	if (install_on(SYS_getppid, c->verdict))
		return 90;
	long got = getppid_marked();
	long want = c->result == PARENT ? parent : c->result;
	if (got != want) {
		say("  got ", got, "");
		return 91;
	}
	if ((c->verdict & 0x7fff0000U) == RET_TRAP) {
		if (trap_signo != SIGSYS || trap_code != SYS_SECCOMP_CODE || trap_errno != 0x42 ||
		    trap_syscall != SYS_getppid || trap_arch != ARCH_X86_64 || trap_addr != (uintptr_t)after_getppid)
			return 92;
	} else if (trap_signo) {
		return 93;
	}
	return 0;
}

static int two_filters_child(long which)
{
	nnp();
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_sigsys;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGSYS, &sa, 0);
	if (which == 0) {
		/* Equal actions: the newer filter's datum. */
		if (install_on(SYS_getppid, RET_ERRNO | 1) || install_on(SYS_getppid, RET_ERRNO | 2))
			return 90;
		return raw(SYS_getppid, 0) == -2 ? 0 : 91;
	}
	/* errno then trap, and trap then errno: trap wins either way. */
	unsigned int first = which == 1 ? RET_ERRNO | 5 : RET_TRAP, second = which == 1 ? RET_TRAP : RET_ERRNO | 5;
	if (install_on(SYS_getppid, first) || install_on(SYS_getppid, second))
		return 90;
	return raw(SYS_getppid, 0) == SYS_getppid && trap_signo == SIGSYS ? 0 : 92;
}

/* Filters that read the first argument, the record's length and the calling convention. */
static int data_child(long unused)
{
	(void)unused;
	nnp();
	struct sock_filter by_arg[] = {
		ST(LD_W_ABS, OFF_NR),
		JMP(JEQ_K, SYS_getppid, 0, 3),
		ST(LD_W_ABS, OFF_ARG0),
		JMP(JEQ_K, 0x1234, 0, 1),
		ST(RET_K, RET_ERRNO | 7),
		ST(RET_K, RET_ALLOW),
	};
	struct sock_filter by_len[] = {
		ST(LD_W_ABS, OFF_NR),
		JMP(JEQ_K, SYS_getuid, 0, 3),
		ST(LD_W_LEN, 0),
		JMP(JEQ_K, DATA_LEN, 0, 1),
		ST(RET_K, RET_ERRNO | 9),
		ST(RET_K, RET_ALLOW),
	};
	struct sock_filter by_arch[] = {
		ST(LD_W_ABS, OFF_ARCH),
		JMP(JEQ_K, ARCH_I386, 0, 1),
		ST(RET_K, RET_ERRNO | 11),
		ST(RET_K, RET_ALLOW),
	};
	pid_t parent = getppid();
	if (install(by_arg, 6, 0) || install(by_len, 6, 0) || install(by_arch, 4, 0))
		return 90;
	if (raw(SYS_getppid, 0x1234) != -7 || raw(SYS_getppid, 0x1235) != parent ||
	    raw(SYS_getppid, 0x100001234L) != -7)
		return 91;
	if (raw(SYS_getuid, 0) != -9)
		return 92;
	if (SYS32_0(I386_GETPID) != -11 || raw(SYS_getpid, 0) != getpid())
		return 93;
	return 0;
}

/* A 32-bit caller hands over the 32-bit description: a 16-bit length and a 32-bit pointer at offset 4. */
struct compat_fprog {
	unsigned short len;
	unsigned short pad;
	unsigned int filter;
};

static int compat_install_child(long unused)
{
	(void)unused;
	struct sock_filter *f = low32_alloc(4096);
	struct compat_fprog *cf = (struct compat_fprog *)(f + 16);
	const struct {
		long nr;
		unsigned int err;
		int by_prctl;
	} installs[] = { { SYS_getppid, 12, 0 }, { SYS_getuid, 13, 1 } };

	nnp();
	for (unsigned int i = 0; i < 2; i++) {
		f[0] = ST(LD_W_ABS, OFF_NR);
		f[1] = JMP(JEQ_K, (unsigned int)installs[i].nr, 0, 1);
		f[2] = ST(RET_K, RET_ERRNO | installs[i].err);
		f[3] = ST(RET_K, RET_ALLOW);
		/* Garbage where a 64-bit description would have its pointer. */
		memset(cf, 0xff, 16);
		cf->len = 4;
		cf->pad = 0;
		cf->filter = (unsigned int)(uintptr_t)f;
		long r = installs[i].by_prctl ? SYS32_5(I386_PRCTL, PR_SET_SECCOMP, 2, cf, 0, 0)
					      : SYS32_3(I386_SECCOMP, SECCOMP_SET_MODE_FILTER, 0, cf);
		if (r != 0) {
			say("  32-bit install ", r, "");
			return 90 + (int)i;
		}
		if (raw(installs[i].nr, 0) != -(long)installs[i].err)
			return 92 + (int)i;
	}
	return 0;
}

static void verdict_table(void)
{
	for (long i = 0; i < (long)(sizeof(verdicts) / sizeof(verdicts[0])); i++) {
		int st = in_child(verdict_child, i);
		int ok = verdicts[i].result == KILLED_SYS ? killed_by(st, SIGSYS) : exited_with(st, 0);
		if (!ok) {
			say("FAIL verdict ", i, verdicts[i].name);
			say("  status ", st, "");
			_exit(1);
		}
	}
	put("seccomp_filter: verdicts\n");
	for (long which = 0; which < 3; which++)
		CHECK(exited_with(in_child(two_filters_child, which), 0));
	put("seccomp_filter: the most restrictive verdict wins\n");
	CHECK(exited_with(in_child(data_child, 0), 0));
	CHECK(exited_with(in_child(compat_install_child, 0), 0));
	put("seccomp_filter: arguments, length and arch\n");
}

/* ---- inheritance ---- */

static int status_line_mode(void)
{
	char buf[4096];
	int fd = open("/proc/self/status", O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	char *p = strstr(buf, "Seccomp:\t");
	return p ? p[9] - '0' : -1;
}

static int grandchild(long unused)
{
	(void)unused;
	return raw(SYS_getppid, 0) == -3 && status_line_mode() == 2 ? 0 : 1;
}

static int inherit_child(long unused)
{
	(void)unused;
	if (status_line_mode() != 0)
		return 89;
	nnp();
	if (install_on(SYS_getppid, RET_ERRNO | 3))
		return 90;
	if (status_line_mode() != 2 || prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 2)
		return 91;
	if (!exited_with(in_child(grandchild, 0), 0))
		return 92;
	char *const argv[] = { "seccomp_filter", "exec-check", 0 };
	execv(SELF, argv);
	return 93;
}

static void inheritance(void)
{
	struct stat sb;
	int mounted = 0;
	if (stat("/proc/self/status", &sb) != 0) {
		mkdir("/proc", 0555);
		mounted = mount("proc", "/proc", "proc", 0, 0) == 0;
	}
	int st = in_child(inherit_child, 0);
	if (!exited_with(st, 0))
		say("  inheriting child's wait status ", st, "");
	CHECK(exited_with(st, 0));
	if (mounted)
		umount2("/proc", MNT_DETACH);
	put("seccomp_filter: filters kept across fork and exec\n");
}

/* ---- refusals ---- */

static int refusals_child(long unused)
{
	(void)unused;
	struct sock_filter ok[] = { ST(RET_K, RET_ALLOW) };
	struct sock_filter off64[] = { ST(LD_W_ABS, 64), ST(RET_K, RET_ALLOW) };
	struct sock_filter off2[] = { ST(LD_W_ABS, 2), ST(RET_K, RET_ALLOW) };
	struct sock_filter half[] = { ST(LD_H_ABS, 0), ST(RET_K, RET_ALLOW) };
	struct sock_filter mod[] = { ST(LD_IMM, 7), ST(ALU_MOD_K, 3), ST(RET_K, RET_ALLOW) };
	struct sock_filter noret[] = { ST(LD_W_ABS, 0) };
	static struct sock_filter big[MAX_INSNS + 1];
	for (int i = 0; i < MAX_INSNS; i++)
		big[i] = ST(LD_IMM, 0);
	big[MAX_INSNS - 1] = ST(RET_K, RET_ALLOW);
	struct sock_fprog unreadable_insns = { 1, (struct sock_filter *)8 };

	nnp();
	const struct {
		const char *name;
		long got, want;
	} cases[] = {
		{ "length 0", install(ok, 0, 0), -EINVAL },
		{ "4097 instructions", install(big, MAX_INSNS + 1, 0), -EINVAL },
		{ "load at 64", install(off64, 2, 0), -EINVAL },
		{ "load at 2", install(off2, 2, 0), -EINVAL },
		{ "half-word load", install(half, 2, 0), -EINVAL },
		{ "modulo", install(mod, 3, 0), -EINVAL },
		{ "no return", install(noret, 1, 0), -EINVAL },
		{ "unknown flag", install(ok, 1, 2), -EINVAL },
		{ "unreadable description", sys_seccomp(SECCOMP_SET_MODE_FILTER, 0, (void *)8), -EFAULT },
		{ "unreadable instructions", sys_seccomp(SECCOMP_SET_MODE_FILTER, 0, &unreadable_insns), -EFAULT },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (cases[i].got != cases[i].want) {
			say("FAIL refusal ", i, cases[i].name);
			say("  got ", cases[i].got, "");
			return 1;
		}
	}
	/* None of them attached anything; the longest program does, and then strict mode is out of reach. */
	if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 0)
		return 2;
	if (install(big, MAX_INSNS, 0) != 0)
		return 3;
	if (sys_seccomp(SECCOMP_SET_MODE_STRICT, 0, 0) != -EINVAL)
		return 4;
	return 0;
}

/* An unprivileged caller needs no_new_privs; with it the filter goes on. */
static int privilege_child(long unused)
{
	(void)unused;
	struct sock_filter ok[] = { ST(RET_K, RET_ALLOW) };
	if (setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534))
		return 90;
	if (install(ok, 1, 0) != -EACCES)
		return 91;
	nnp();
	return install(ok, 1, 0) == 0 ? 0 : 92;
}

static int root_child(long unused)
{
	(void)unused;
	struct sock_filter ok[] = { ST(RET_K, RET_ALLOW) };
	return install(ok, 1, 0) == 0 ? 0 : 90;
}

/* Long filters until the chain passes the limit: the stored length of each is 4100. */
static int path_limit_child(long unused)
{
	(void)unused;
	static struct sock_filter f[MAX_INSNS];
	for (int i = 0; i < MAX_INSNS - 1; i++)
		f[i] = ST(LD_IMM, (unsigned int)i);
	f[MAX_INSNS - 1] = ST(RET_K, RET_ALLOW);
	/* Three instructions of prologue, one per load, two for the return. */
	const long stored = 3 + (MAX_INSNS - 1) + 2;
	long fits = (MAX_PATH_INSNS + 4) / (stored + 4);

	nnp();
	for (long n = 1; n <= fits; n++)
		if (install(f, MAX_INSNS, 0))
			return 90;
	if (install(f, MAX_INSNS, 0) != -ENOMEM)
		return 91;
	/* The filters attached still run. */
	return raw(SYS_getppid, 0) == getppid() ? 0 : 92;
}

static void refusals(void)
{
	CHECK(exited_with(in_child(refusals_child, 0), 0));
	put("seccomp_filter: malformed filters refused\n");
	CHECK(exited_with(in_child(privilege_child, 0), 0));
	CHECK(exited_with(in_child(root_child, 0), 0));
	put("seccomp_filter: no_new_privs or CAP_SYS_ADMIN required\n");
	CHECK(exited_with(in_child(path_limit_child, 0), 0));
	put("seccomp_filter: path limit\n");
}

/* ---- a tracer ---- */

/*
 * Read-back is for an unfiltered administrator: a tracer with a filter of
 * its own, or without CAP_SYS_ADMIN, is refused with EACCES.
 */
static int readback_refused_child(long filtered)
{
	struct sock_filter ok[] = { ST(RET_K, RET_ALLOW) };
	int st;

	if (filtered) {
		nnp();
		if (install(ok, 1, 0))
			return 90;
	} else if (setresgid(65534, 65534, 65534) || setresuid(65534, 65534, 65534)) {
		return 91;
	}
	pid_t pid = fork();
	if (pid < 0)
		return 92;
	if (!pid) {
		if (ptrace(PTRACE_TRACEME, 0, 0, 0))
			_exit(1);
		nnp();
		if (install(ok, 1, 0))
			_exit(2);
		raise(SIGSTOP);
		_exit(0);
	}
	if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st))
		return 93;
	long r = ptrace(PTRACE_SECCOMP_GET_FILTER_REQ, pid, 0, 0);
	int e = errno;
	kill(pid, SIGKILL);
	waitpid(pid, &st, 0);
	return r == -1 && e == EACCES ? 0 : 94;
}

static int traced_child(long unused)
{
	(void)unused;
	struct sock_filter first[] = {
		ST(LD_W_ABS, OFF_NR),
		JMP(JEQ_K, SYS_getppid, 0, 1),
		ST(RET_K, RET_TRACE | 0x77),
		ST(RET_K, RET_ALLOW),
	};
	if (ptrace(PTRACE_TRACEME, 0, 0, 0))
		return 90;
	nnp();
	if (install(first, 4, 0) || install_on(SYS_getuid, RET_TRACE | 0x78) || install_on(SYS_getsid, RET_ERRNO | 66))
		return 91;
	raise(SIGSTOP);
	/* The tracer makes this one a getpid. */
	if (raw(SYS_getppid, 0) != getpid())
		return 92;
	/* The tracer cancels this one with its own result. */
	if (raw(SYS_getuid, 0) != -55)
		return 93;
	/* The tracer makes this one a getsid, which the filters, run again, refuse. */
	if (raw(SYS_getppid, 0) != -66)
		return 94;
	return 0;
}

static void tracer(void)
{
	int st;
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (!pid)
		_exit(traced_child(0));
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP);

	/* Read-back: the filters as installed, oldest first. */
	struct sock_filter back[8];
	CHECK_EQ(ptrace(PTRACE_SECCOMP_GET_FILTER_REQ, pid, 0, 0), 4);
	CHECK_EQ(ptrace(PTRACE_SECCOMP_GET_FILTER_REQ, pid, 0, back), 4);
	CHECK_EQ(back[0].code, LD_W_ABS);
	CHECK_EQ(back[0].k, OFF_NR);
	CHECK_EQ(back[1].k, SYS_getppid);
	CHECK_EQ(back[2].k, RET_TRACE | 0x77);
	CHECK_EQ(ptrace(PTRACE_SECCOMP_GET_FILTER_REQ, pid, 1, back), 4);
	CHECK_EQ(back[1].k, SYS_getuid);
	CHECK_EQ(ptrace(PTRACE_SECCOMP_GET_FILTER_REQ, pid, 2, back), 4);
	CHECK_EQ(back[2].k, RET_ERRNO | 66);
	CHECK_EQ(ptrace(PTRACE_SECCOMP_GET_FILTER_REQ, pid, 3, back), -1);
	CHECK_EQ(errno, ENOENT);

	CHECK_EQ(ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESECCOMP_OPT), 0);
	CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);

	static const struct {
		long message;
		long new_nr; /* -1 cancels */
	} stops[] = { { 0x77, SYS_getpid }, { 0x78, -1 }, { 0x77, SYS_getsid } };
	for (unsigned int i = 0; i < sizeof(stops) / sizeof(stops[0]); i++) {
		unsigned long msg = 0;
		struct user_regs_struct regs;
		CHECK_EQ(waitpid(pid, &st, 0), pid);
		CHECK(WIFSTOPPED(st));
		CHECK_EQ(st >> 8, SIGTRAP | (PTRACE_EVENT_SECCOMP_STOP << 8));
		CHECK_EQ(ptrace(PTRACE_GETEVENTMSG, pid, 0, &msg), 0);
		CHECK_EQ(msg, stops[i].message);
		CHECK_EQ(ptrace(PTRACE_GETREGS, pid, 0, &regs), 0);
		regs.orig_rax = (unsigned long)stops[i].new_nr;
		if (stops[i].new_nr < 0)
			regs.rax = (unsigned long)-55L;
		CHECK_EQ(ptrace(PTRACE_SETREGS, pid, 0, &regs), 0);
		CHECK_EQ(ptrace(PTRACE_CONT, pid, 0, 0), 0);
	}
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	CHECK(exited_with(st, 0));
	CHECK(exited_with(in_child(readback_refused_child, 1), 0));
	CHECK(exited_with(in_child(readback_refused_child, 0), 0));
	put("seccomp_filter: tracer stops, changes and reads back\n");
}

/* ---- thread synchronisation ---- */

static int sib_pipe[2], res_pipe[2];
static volatile pid_t sib_tid;

/* The sibling: optionally installs its own filter, then does what the main thread asks. */
static void *sibling(void *own_filter)
{
	char cmd;
	sib_tid = (pid_t)raw(SYS_gettid, 0);
	if (own_filter)
		install_on(SYS_getuid, RET_ERRNO | 1);
	long ready = 1;
	if (write(res_pipe[1], &ready, sizeof(ready)) != sizeof(ready))
		return 0;
	while (read(sib_pipe[0], &cmd, 1) == 1) {
		long r = raw(SYS_getppid, 0);
		if (write(res_pipe[1], &r, sizeof(r)) != sizeof(r))
			break;
	}
	return 0;
}

static long sibling_getppid(void)
{
	char cmd = 'g';
	long r = 0;
	CHECK_EQ(write(sib_pipe[1], &cmd, 1), 1);
	CHECK_EQ(read(res_pipe[0], &r, sizeof(r)), (long)sizeof(r));
	return r;
}

static int tsync_child(long own_filter)
{
	pthread_t th;
	long ready;
	if (pipe(sib_pipe) || pipe(res_pipe))
		return 90;
	nnp();
	if (pthread_create(&th, 0, sibling, own_filter ? (void *)1 : 0))
		return 91;
	if (read(res_pipe[0], &ready, sizeof(ready)) != sizeof(ready))
		return 92;
	pid_t parent = getppid();
	if (sibling_getppid() != parent)
		return 93;
	struct sock_filter f[] = {
		ST(LD_W_ABS, OFF_NR),
		JMP(JEQ_K, SYS_getppid, 0, 1),
		ST(RET_K, RET_ERRNO | 4),
		ST(RET_K, RET_ALLOW),
	};
	long r = install(f, 4, SECCOMP_FILTER_FLAG_TSYNC);
	if (own_filter) {
		/* Refused with the sibling's id; nothing attached anywhere. */
		if (r != sib_tid || raw(SYS_getppid, 0) != parent || sibling_getppid() != parent)
			return 94;
		if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 0)
			return 95;
	} else if (r != 0 || raw(SYS_getppid, 0) != -4 || sibling_getppid() != -4) {
		return 96;
	}
	return 0;
}

static void tsync(void)
{
	CHECK(exited_with(in_child(tsync_child, 0), 0));
	CHECK(exited_with(in_child(tsync_child, 1), 0));
	put("seccomp_filter: thread synchronisation\n");
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "exec-check")) {
		long r = raw(SYS_getppid, 0);
		int m = status_line_mode();
		if (r == -3 && m == 2)
			return 0;
		say("FAIL after exec: getppid ", r, "");
		say("  Seccomp: ", m, "");
		return 1;
	}
	strict_mode();
	verdict_table();
	inheritance();
	refusals();
	tracer();
	tsync();
	put("seccomp_filter: passed\n");
	return 0;
}
