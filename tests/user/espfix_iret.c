/*
 * Returns to 32-bit code whose stack segment is a 16-bit one of the LDT.
 * IRET restores only the low 16 bits of the stack pointer for such a
 * segment; the kernel returns through its espfix stack so that bits 16-31
 * are the program's own, never those of a kernel address. And an IRET that
 * faults there (the segment removed from the LDT by the very system call
 * that returns) is the program's fault: SIGSEGV, and the kernel goes on.
 *
 * The probe (espfix_int80 below) switches to 32-bit code, loads the LDT
 * stack segment and the stack pointer, makes an INT 0x80 call and records
 * the stack pointer and result it comes back with; it touches no stack in
 * between. Prints a line for each case and "espfix_iret: passed".
 */
#include "uprog.h"

#define LDT_SS 0x7	/* LDT entry 0, privilege 3 */
#define USER32_CS 0x23
#define USER_CS 0x33
#define USER_DS 0x2b
#define I386_GETPID 20
#define I386_MODIFY_LDT 123

/* The layout of modify_ldt's descriptor. */
struct ldt_desc {
	unsigned int entry_number;
	unsigned int base_addr;
	unsigned int limit;
	unsigned int seg_32bit : 1;
	unsigned int contents : 2;
	unsigned int read_exec_only : 1;
	unsigned int limit_in_pages : 1;
	unsigned int seg_not_present : 1;
	unsigned int useable : 1;
};

/* In and out of the probe; all below 4 GiB, reached with 32-bit addresses. */
unsigned int probe_esp, probe_eax, probe_ebx, probe_ecx, probe_edx;
unsigned int out_esp, out_eax;
unsigned long probe_saved_rsp;
struct ldt_desc empty_desc = { .read_exec_only = 1, .seg_not_present = 1 };

void espfix_int80(void);
__asm__(".text\n"
	".globl espfix_int80\n"
	"espfix_int80:\n"
	"	push %rbx\n	push %rbp\n	push %r12\n	push %r13\n	push %r14\n	push %r15\n"
	"	mov %rsp, probe_saved_rsp(%rip)\n"
	/* A far jump through memory: TCG reads a far return's frame as the kernel, which SMAP refuses. */
	"	ljmpl *to_32bit(%rip)\n"
	".code32\n"
	"1:	mov $0x2b, %cx\n"
	"	mov %cx, %ds\n"
	"	mov %cx, %es\n"
	"	mov $7, %cx\n"
	"	mov %cx, %ss\n"
	"	mov probe_esp, %esp\n"
	"	mov probe_eax, %eax\n"
	"	mov probe_ebx, %ebx\n"
	"	mov probe_ecx, %ecx\n"
	"	mov probe_edx, %edx\n"
	"	int $0x80\n"
	"	mov %esp, out_esp\n"
	"	mov %eax, out_eax\n"
	"	mov $0x2b, %cx\n"
	"	mov %cx, %ss\n"
	"	ljmp $0x33, $2f\n"
	".code64\n"
	"2:	mov probe_saved_rsp(%rip), %rsp\n"
	"	pop %r15\n	pop %r14\n	pop %r13\n	pop %r12\n	pop %rbp\n	pop %rbx\n"
	"	ret\n"
	".data\n"
	"to_32bit:\n"
	"	.long 1b\n"
	"	.word 0x23\n"
	".text\n");

static void install_ldt_ss(void)
{
	/* 16-bit data, base 0, 64 KiB: the stack segment of the probe. */
	struct ldt_desc d = { .entry_number = 0, .base_addr = 0, .limit = 0xffff, .useable = 1 };
	CHECK(syscall(SYS_modify_ldt, 1, &d, sizeof(d)) == 0);
}

static void high_bits_are_the_programs(void)
{
	static const unsigned int sps[] = { 0x12345678, 0xabcd0010, 0x0000fff0, 0xffff0100 };
	install_ldt_ss();
	for (unsigned i = 0; i < sizeof(sps) / sizeof(sps[0]); i++) {
		probe_esp = sps[i];
		probe_eax = I386_GETPID;
		probe_ebx = probe_ecx = probe_edx = 0;
		espfix_int80();
		CHECK_EQ(out_eax, getpid());
		if (out_esp != sps[i]) {
			say_hex("FAIL espfix_iret: stack pointer after the return ", out_esp);
			say_hex("  set before the call ", sps[i]);
			_exit(1);
		}
	}
	put("espfix_iret: bits 16-31 of the stack pointer are the program's own\n");
}

static void faulting_iret_is_sigsegv(void)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		install_ldt_ss();
		probe_esp = 0x12345678;
		probe_eax = I386_MODIFY_LDT;
		probe_ebx = 1;
		probe_ecx = (unsigned int)(unsigned long)&empty_desc;
		probe_edx = sizeof(empty_desc);
		espfix_int80();
		_exit(5); /* the return to the removed segment worked */
	}
	int status = wait_status(pid);
	if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) {
		say("FAIL espfix_iret: the return to a removed stack segment, wait status ", status, "");
		_exit(1);
	}
	put("espfix_iret: a faulting return to a removed stack segment is SIGSEGV\n");
}

int main(void)
{
	CHECK((unsigned long)&probe_esp < 0x100000000UL && (unsigned long)espfix_int80 < 0x100000000UL);
	high_bits_are_the_programs();
	faulting_iret_is_sigsegv();
	put("espfix_iret: passed\n");
	return 0;
}
