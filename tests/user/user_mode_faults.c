/*
 * Far returns and interrupt returns from user mode with frames that cannot
 * be used: each is the process's own fault and ends it with SIGSEGV, never a
 * kernel oops. The processor reads such a frame with the privilege of the
 * instruction's own stack access, but an implementation may fetch it as a
 * supervisor access (QEMU's TCG does: the page fault then lacks the user bit
 * although the interrupted frame is user mode, SMAP refuses the user page,
 * and a 32-bit frame's address is cut to 32 bits). Whatever the processor
 * reports, a fault taken in user mode is a signal for the process.
 *
 * Each case runs in a child that first drops to uid and gid 1000, points
 * the stack at the frame and executes the instruction; the frame's code
 * selector is null, so a processor that does read it raises #GP instead.
 * Prints "user_mode_faults: <case>: SIGSEGV" for each.
 *
 * Then the kernel's own IRET back to user mode faults: a signal handler
 * gives its context a code selector the processor refuses (the kernel data
 * segment), and rt_sigreturn's IRET raises #GP on it. That too is the
 * task's fault: SIGSEGV with trap 13, the selector as error code and the
 * registers the IRET was restoring. Prints "user_mode_faults: kernel iret
 * with a data segment as code: SIGSEGV" and "user_mode_faults: passed".
 */
#include "uprog.h"
#include <ucontext.h>
#include <grp.h>

/* A page below 4 GiB: an address cut to 32 bits still points at the frame. */
#define LOW_FRAME_PAGE 0x10000000UL
/* Far above 4 GiB: the 32-bit cut of an address in it lands elsewhere. */
#define HIGH_FRAME_PAGE 0x7e0000000000UL
/* The guard hole at the start of the kernel half: canonical and never mapped. */
#define KERNEL_HOLE 0xffff800000000000UL

/*
 * Switches to the frame at sp and executes the instruction's bytes: nothing
 * comes back.
 */
#define RUN_ON_FRAME(name, bytes)                                                       \
	static void __attribute__((noreturn)) run_##name(unsigned long sp)              \
	{                                                                               \
		__asm__ volatile("mov %0, %%rsp\n\t.byte " bytes : : "r"(sp) : "memory"); \
		__builtin_unreachable();                                                \
	}

RUN_ON_FRAME(iretl, "0xcf")
RUN_ON_FRAME(iretq, "0x48, 0xcf")
RUN_ON_FRAME(lretl, "0xcb")
RUN_ON_FRAME(lretq, "0x48, 0xcb")
RUN_ON_FRAME(lretw, "0x66, 0xcb")

/* The kernel data segment, at user privilege: refused as a code segment. */
#define BAD_CS (0x18 | 3)
/* Where the handler sends the return, and a register the IRET restores. */
#define BAD_IRET_R12 0x1212abcdUL

static void __attribute__((noreturn)) bad_iret_target(void)
{
	_exit(5); /* the return succeeded: the selector was not refused */
}

static void give_bad_cs(int sig, siginfo_t *si, void *ucv)
{
	ucontext_t *uc = ucv;
	(void)sig;
	(void)si;
	uc->uc_mcontext.gregs[REG_RIP] = (greg_t)bad_iret_target;
	uc->uc_mcontext.gregs[REG_R12] = (greg_t)BAD_IRET_R12;
	/* REG_CSGSFS: cs in bits 0-15. */
	uc->uc_mcontext.gregs[REG_CSGSFS] = (uc->uc_mcontext.gregs[REG_CSGSFS] & ~0xffffL) | BAD_CS;
}

/* The #GP of the IRET, as the task sees it: exits 0 when all matches. */
static void check_bad_iret(int sig, siginfo_t *si, void *ucv)
{
	ucontext_t *uc = ucv;
	greg_t *g = uc->uc_mcontext.gregs;
	if (sig != SIGSEGV || si->si_code != SI_KERNEL)
		_exit(10);
	if (g[REG_TRAPNO] != 13 || g[REG_ERR] != (BAD_CS & ~3))
		_exit(11);
	if (g[REG_RIP] != (greg_t)bad_iret_target || (g[REG_CSGSFS] & 0xffff) != BAD_CS)
		_exit(12);
	if ((unsigned long)g[REG_R12] != BAD_IRET_R12)
		_exit(13);
	_exit(0);
}

static void __attribute__((noreturn)) run_bad_kernel_iret(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_flags = SA_SIGINFO;
	sa.sa_sigaction = give_bad_cs;
	CHECK(sigaction(SIGUSR1, &sa, 0) == 0);
	sa.sa_sigaction = check_bad_iret;
	CHECK(sigaction(SIGSEGV, &sa, 0) == 0);
	raise(SIGUSR1);
	_exit(6); /* the handler's return came back here */
}

static void drop_to_user(void)
{
	if (setgroups(0, 0) || setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
		_exit(3);
	if (getuid() != 1000 || geteuid() != 1000)
		_exit(4);
}

int main(void)
{
	/* Zeroed frames: every selector in them is null. */
	char *low = mmap((void *)LOW_FRAME_PAGE, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(low == (char *)LOW_FRAME_PAGE);
	/* Present: a supervisor read of it is refused by SMAP, not for want of a page. */
	((volatile char *)low)[2048] = 0;
	char *high = mmap((void *)HIGH_FRAME_PAGE, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(high == (char *)HIGH_FRAME_PAGE);

	static const struct {
		const char *name;
		void (*run)(unsigned long sp);
		int where; /* 0: low page, 1: high page, 2: kernel address */
	} cases[] = {
		{ "iretl low", run_iretl, 0 },   { "iretq low", run_iretq, 0 },
		{ "lretl low", run_lretl, 0 },   { "lretq low", run_lretq, 0 },
		{ "lretw low", run_lretw, 0 },   { "iretl high", run_iretl, 1 },
		{ "lretl high", run_lretl, 1 },  { "iretq high", run_iretq, 1 },
		{ "iretq kernel", run_iretq, 2 }, { "lretq kernel", run_lretq, 2 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unsigned long sp = cases[i].where == 2 ? KERNEL_HOLE
				   : (unsigned long)(cases[i].where ? high : low) + 2048;
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			drop_to_user();
			cases[i].run(sp);
		}
		int status = wait_status(pid);
		char line[128] = "user_mode_faults: ";
		strcat(line, cases[i].name);
		if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
			put("FAIL ");
			strcat(line, ": not killed by SIGSEGV, wait status ");
			say(line, status, "");
			_exit(1);
		}
		strcat(line, ": SIGSEGV\n");
		put(line);
	}

	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		drop_to_user();
		run_bad_kernel_iret();
	}
	int status = wait_status(pid);
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		say("FAIL user_mode_faults: kernel iret with a data segment as code: wait status ", status, "");
		_exit(1);
	}
	put("user_mode_faults: kernel iret with a data segment as code: SIGSEGV\n");
	put("user_mode_faults: passed\n");
	return 0;
}
