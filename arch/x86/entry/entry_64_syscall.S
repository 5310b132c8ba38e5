/*
 * 64-bit system-call entry: the target of SYSCALL in 64-bit mode, and the
 * common returns to user mode (SYSRET when the frame allows it, IRET
 * otherwise).
 *
 * SYSCALL leaves the user stack in rsp, the return address in rcx and the
 * user flags in r11, with interrupts off (the flag mask clears IF, TF, DF,
 * IOPL, NT and AC). The entry builds a full pt_regs at the top of the task's
 * kernel stack (the TSS's sp0) and calls do_syscall_64, which returns with
 * interrupts off and the exit work done.
 *
 * With page-table isolation, CR3 moves to the kernel tables right after
 * the swapgs and back to the shadow tables just before the SYSRET or the
 * final IRET.
 */
#include <varno/linkage.h>
#include <asm/segment.h>
#include <asm/calling.h>
#include <asm/paravirt_types.h>
#include <asm/kaiser_asm.h>

#define ENOSYS        38
/* cpu_tss.x86_tss.sp0: the top of the running task's kernel stack. */
#define TSS_sp0       4
#define EFLAGS_TF     0x100
#define EFLAGS_RF     0x10000

	.section .entry.text, "ax"

	.p2align 4
ENTRY(entry_SYSCALL_64)
	SWAPGS_UNSAFE_STACK
GLOBAL(entry_SYSCALL_64_after_swapgs)
	movq	%rsp, %gs:rsp_scratch
	SWITCH_CR3_BEFORE KERNEL, %rsp, movq %gs:cpu_tss + TSS_sp0, %rsp

	pushq	$__USER_DS			/* ss */
	pushq	%gs:rsp_scratch			/* sp */
	pushq	%r11				/* flags */
	pushq	$__USER_CS			/* cs */
	pushq	%rcx				/* ip */
	pushq	%rax				/* orig_ax */
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	$-ENOSYS			/* ax */
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15

	movq	%rsp, %rdi
	call	do_syscall_64

	movq	R15(%rsp), %r15
	movq	R14(%rsp), %r14
	movq	R13(%rsp), %r13
	movq	R12(%rsp), %r12
	movq	RBP(%rsp), %rbp
	movq	RBX(%rsp), %rbx

	/*
	 * SYSRET reloads rip from rcx and rflags from r11 and forces the
	 * user selectors; a frame a tracer or a signal changed in any way
	 * SYSRET cannot express goes back through IRET. A non-canonical rip
	 * must never reach SYSRET: it would fault in kernel mode on the user
	 * stack.
	 */
	movq	RCX(%rsp), %rcx
	cmpq	%rcx, RIP(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode
	shlq	$16, %rcx
	sarq	$16, %rcx
	cmpq	%rcx, RIP(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode
	cmpq	$__USER_CS, CS(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode
	movq	R11(%rsp), %r11
	cmpq	%r11, EFLAGS(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode
	testq	$(EFLAGS_TF | EFLAGS_RF), %r11
	jnz	swapgs_restore_regs_and_return_to_usermode
	cmpq	$__USER_DS, SS(%rsp)
	jne	swapgs_restore_regs_and_return_to_usermode

	/* rcx and r11 already hold ip and flags. */
	movq	R10(%rsp), %r10
	movq	R9(%rsp), %r9
	movq	R8(%rsp), %r8
	movq	RAX(%rsp), %rax
	movq	RDX(%rsp), %rdx
	movq	RSI(%rsp), %rsi
	SWITCH_CR3_BEFORE USER, %rdi, movq RDI(%rsp), %rdi
	movq	RSP(%rsp), %rsp
	USERGS_SYSRET64
END(entry_SYSCALL_64)

/* The IRET return to user mode of a complete frame, kernel GS base loaded. */
	.p2align 4
ENTRY(swapgs_restore_regs_and_return_to_usermode)
	SWITCH_TO_USER_CR3 %rdi			/* the frame still holds rdi */
	SWAPGS
	jmp	restore_regs_and_iret
END(swapgs_restore_regs_and_return_to_usermode)

/* The native usergs_sysret64 operation: user GS base back, then SYSRET. */
	.p2align 4
ENTRY(native_usergs_sysret64)
	swapgs
	sysretq
END(native_usergs_sysret64)

	.section .note.GNU-stack, "", @progbits
