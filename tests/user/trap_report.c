/*
 * Dies in ways the kernel reports in its log, each line naming the mapping
 * that holds the instruction:
 *
 *   trap_report ud2        an invalid opcode (SIGILL)
 *   trap_report sigreturn  rt_sigreturn with the stack on an unmapped page,
 *                          a bad signal frame (SIGSEGV)
 *
 * The parent forks the child that dies, checks its signal and prints
 * "trap_report: ok".
 */
#include "uprog.h"

static void __attribute__((noreturn)) die_ud2(void)
{
	__asm__ volatile("ud2");
	__builtin_unreachable();
}

static void __attribute__((noreturn)) die_bad_frame(void)
{
	/* The frame is read below the stack pointer: a page that is not mapped. */
	void *page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (page == MAP_FAILED)
		_exit(3);
	munmap(page, 4096);
	__asm__ volatile("mov %0, %%rsp\n\t"
			 "mov %1, %%eax\n\t"
			 "syscall"
			 :
			 : "r"((char *)page + 2048), "i"(SYS_rt_sigreturn)
			 : "rax", "rcx", "r11", "memory");
	__builtin_unreachable();
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		put("usage: trap_report ud2|sigreturn\n");
		return 2;
	}
	int want;
	void (*die)(void);
	if (strcmp(argv[1], "ud2") == 0) {
		want = SIGILL;
		die = die_ud2;
	} else if (strcmp(argv[1], "sigreturn") == 0) {
		want = SIGSEGV;
		die = die_bad_frame;
	} else {
		put("FAIL: unknown mode\n");
		return 2;
	}

	pid_t pid = fork();
	if (pid < 0) {
		put("FAIL: fork\n");
		return 1;
	}
	if (pid == 0)
		die();
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status) || WTERMSIG(status) != want) {
		put("FAIL: the child did not die of the expected signal\n");
		return 1;
	}
	put("trap_report: ok\n");
	return 0;
}
