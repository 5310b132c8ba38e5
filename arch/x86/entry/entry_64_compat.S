/*
 * The three i386 system-call entries: INT 0x80, SYSENTER and SYSCALL from
 * compatibility mode. Each builds a full pt_regs on the task's kernel stack;
 * registers 32-bit code cannot see are stored as zero (r8-r11 always, r12-r15
 * in the two fast entries), so nothing of the 64-bit upper state leaks into
 * the frame a tracer reads.
 *
 * The fast entries return to the landing pad after the INT 0x80 of the
 * 32-bit vDSO, through the 32-bit SYSRET when do_fast_syscall_32 allows it,
 * else through IRET like INT 0x80.
 *
 * With page-table isolation, CR3 moves to the kernel tables right after
 * the swapgs and back to the shadow tables just before the SYSRET or the
 * final IRET.
 */
#include <varno/linkage.h>
#include <asm/alternative-asm.h>
#include <asm/cpufeatures.h>
#include <asm/segment.h>
#include <asm/calling.h>
#include <asm/paravirt_types.h>
#include <asm/kaiser_asm.h>

#define ENOSYS        38
#define TSS_sp0       4
#define EFLAGS_IF     0x200
/* Flags SYSENTER keeps that the kernel must not run with: TF, NT, AC. */
#define EFLAGS_SYSENTER_FIXUP 0x44100

	.section .entry.text, "ax"

/* SYSENTER from 32-bit code: rbp holds the user stack pointer (the vDSO puts it there). */
	.p2align 4
ENTRY(entry_SYSENTER_compat)
	SWAPGS_UNSAFE_STACK
GLOBAL(entry_SYSENTER_compat_after_swapgs)
	SWITCH_TO_KERNEL_CR3 %rsp
	movq	%gs:cpu_tss + TSS_sp0, %rsp
	movl	%eax, %eax

	pushq	$__USER_DS			/* ss */
	pushq	%rbp				/* sp */
	pushfq					/* flags, IF cleared by SYSENTER */
	orl	$EFLAGS_IF, (%rsp)
	pushq	$__USER32_CS			/* cs */
	pushq	$0				/* ip: do_fast_syscall_32 sets it */
	pushq	%rax				/* orig_ax */
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	$-ENOSYS			/* ax */
	pushq	$0				/* r8 */
	pushq	$0				/* r9 */
	pushq	$0				/* r10 */
	pushq	$0				/* r11 */
	pushq	%rbx
	pushq	%rbp
	pushq	$0				/* r12 */
	pushq	$0				/* r13 */
	pushq	$0				/* r14 */
	pushq	$0				/* r15 */
	cld

	/*
	 * SYSENTER clears only IF and VM: a trap, nested-task or
	 * alignment-check flag of the caller would stay in force in the
	 * kernel. The saved flags keep them for the return.
	 */
	testl	$EFLAGS_SYSENTER_FIXUP, EFLAGS(%rsp)
	jnz	.Lsysenter_fix_flags
.Lsysenter_flags_fixed:
	movq	%rsp, %rdi
	call	do_fast_syscall_32
	jmp	.Lfast_syscall_32_exit

.Lsysenter_fix_flags:
	pushq	$2
	popfq
	jmp	.Lsysenter_flags_fixed
/* Up to here a single step may come from the caller's trap flag (do_debug). */
GLOBAL(__end_entry_SYSENTER_compat)
END(entry_SYSENTER_compat)

/*
 * SYSCALL from compatibility mode: rcx holds the return address, r11 the
 * flags, ebp the second argument (SYSCALL overwrites ecx). Only r8 of the
 * registers that keep their value for the caller is used as scratch: the
 * frame and the return give 32-bit code zero in r8-r11 anyway.
 */
	.p2align 4
ENTRY(entry_SYSCALL_compat)
	SWAPGS_UNSAFE_STACK
GLOBAL(entry_SYSCALL_compat_after_swapgs)
	movl	%esp, %r8d
	SWITCH_TO_KERNEL_CR3 %rsp
	movq	%gs:cpu_tss + TSS_sp0, %rsp
	movl	%eax, %eax

	pushq	$__USER_DS			/* ss */
	pushq	%r8				/* sp */
	pushq	%r11				/* flags */
	pushq	$__USER32_CS			/* cs */
	pushq	%rcx				/* ip: do_fast_syscall_32 replaces it */
	pushq	%rax				/* orig_ax */
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rbp				/* cx: the second argument */
	pushq	$-ENOSYS			/* ax */
	pushq	$0				/* r8 */
	pushq	$0				/* r9 */
	pushq	$0				/* r10 */
	pushq	$0				/* r11 */
	pushq	%rbx
	pushq	%rbp
	pushq	$0				/* r12 */
	pushq	$0				/* r13 */
	pushq	$0				/* r14 */
	pushq	$0				/* r15 */

	movq	%rsp, %rdi
	call	do_fast_syscall_32

.Lfast_syscall_32_exit:
	/* A Xen guest always returns through IRET. */
	ALTERNATIVE "", "xorl %eax, %eax", X86_FEATURE_XENPV
	testl	%eax, %eax
	jz	swapgs_restore_regs_and_return_to_usermode

	/* r12-r15 still hold the caller's values: the C code kept them. */
	movq	RBX(%rsp), %rbx
	movq	RBP(%rsp), %rbp
	movq	EFLAGS(%rsp), %r11
	movq	RIP(%rsp), %rcx
	movq	RAX(%rsp), %rax
	movq	RDX(%rsp), %rdx
	movq	RSI(%rsp), %rsi
	SWITCH_TO_USER_CR3 %rdi
	movq	RDI(%rsp), %rdi
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	movq	RSP(%rsp), %rsp
	SWAPGS_UNSAFE_STACK
	sysretl
END(entry_SYSCALL_compat)

/* INT 0x80: the processor has already moved to the task's kernel stack. */
	.p2align 4
ENTRY(entry_INT80_compat)
	PARAVIRT_ADJUST_EXCEPTION_FRAME
	ASM_CLAC
	SWAPGS
	pushq	%rdi				/* the hardware frame is on the stack's top page */
	SWITCH_TO_KERNEL_CR3 %rdi
	popq	%rdi
	movl	%eax, %eax

	pushq	%rax				/* orig_ax */
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	$-ENOSYS			/* ax */
	pushq	$0				/* r8 */
	pushq	$0				/* r9 */
	pushq	$0				/* r10 */
	pushq	$0				/* r11 */
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	cld

	movq	%rsp, %rdi
	call	do_int80_syscall_32
	jmp	swapgs_restore_regs_and_return_to_usermode
END(entry_INT80_compat)

/*
 * The i386 clone passes the thread pointer fourth and the child's TID
 * pointer fifth, the reverse of the 64-bit order: exchange them and go on
 * in the common clone.
 */
	.text
ENTRY(stub32_clone)
	xchgq	%r8, %rcx
	jmp	sys_clone
END(stub32_clone)

	.section .note.GNU-stack, "", @progbits
