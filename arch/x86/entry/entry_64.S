/*
 * Interrupt, exception and NMI entry for 64-bit mode.
 *
 * Every gate of the IDT is an interrupt gate, so each stub below starts with
 * interrupts off and builds a struct pt_regs (asm/calling.h) under the
 * hardware frame before calling C. Three ways in:
 *  - ordinary exceptions: error_entry trusts CS to tell whether GS must be
 *    swapped, leave through error_exit;
 *  - paranoid exceptions (debug, int3, machine check, double fault) may
 *    arrive on an IST stack at any instruction, even between a swapgs and
 *    what follows it, so paranoid_entry reads the GS base MSR instead;
 *  - device and system vectors (entry_64_irq.S) go through the common
 *    interrupt path, which moves the outermost interrupt of a CPU onto its
 *    interrupt stack, and leave through ret_from_intr here.
 * The NMI has its own entry at the end of this file.
 */
#include <varno/linkage.h>
#include <asm/alternative-asm.h>
#include <asm/cpufeatures.h>
#include <asm/segment.h>
#include <asm/irq_vectors.h>
#include <asm/calling.h>
#include <asm/paravirt_types.h>
#include <asm/msr-index.h>
#include <asm/page.h>
#include <asm/kaiser_asm.h>

#define X86_EFLAGS_IF   0x200
#define X86_EFLAGS_DF   0x400
#define NMI_STACK_SIZE  4096
#define EXCEPTION_STKSZ 4096
#define DEBUG_STACK     3
/* IST slot n (1-based) of this CPU's TSS: cpu_tss.x86_tss.ist[n - 1]. */
#define TSS_ist         36
#define CPU_TSS_IST(n)  (cpu_tss + TSS_ist + ((n) - 1) * 8)

	.section .entry.text, "ax"

/*
 * Exception stub. \has_error_code: the processor pushed an error code (it
 * becomes the handler's second argument and orig_ax turns -1). \paranoid:
 * 1 = from kernel mode use paranoid_entry/paranoid_exit; 2 = from user mode
 * too (the double fault: no other stack can be trusted). \shift_ist: while
 * the kernel-mode handler runs, that IST slot points one exception stack
 * lower, so the same exception nested in the handler does not overwrite it.
 */
.macro idtentry sym do_sym has_error_code:req paranoid=0 shift_ist=-1
	.p2align 4
ENTRY(\sym)
	ASM_CLAC
	PARAVIRT_ADJUST_EXCEPTION_FRAME
	.if \has_error_code == 0
	pushq	$-1
	.endif
	subq	$(15 * 8), %rsp

	.if \paranoid
	.if \paranoid == 1
	testb	$3, CS(%rsp)
	jnz	1f
	.endif
	call	paranoid_entry
	movq	%rsp, %rdi
	.if \has_error_code
	movq	ORIG_RAX(%rsp), %rsi
	movq	$-1, ORIG_RAX(%rsp)
	.else
	xorl	%esi, %esi
	.endif
	.if \shift_ist != -1
	subq	$EXCEPTION_STKSZ, %gs:CPU_TSS_IST(\shift_ist)
	.endif
	call	\do_sym
	.if \shift_ist != -1
	addq	$EXCEPTION_STKSZ, %gs:CPU_TSS_IST(\shift_ist)
	.endif
	jmp	paranoid_exit
	.endif

	.if \paranoid != 2
1:
	call	error_entry
	.if \paranoid
	/* From user mode: continue on the task stack like any exception. */
	movq	%rsp, %rdi
	call	sync_regs
	movq	%rax, %rsp
	.endif
	TRACE_IRQS_OFF
	movq	%rsp, %rdi
	.if \has_error_code
	movq	ORIG_RAX(%rsp), %rsi
	movq	$-1, ORIG_RAX(%rsp)
	.else
	xorl	%esi, %esi
	.endif
	call	\do_sym
	jmp	error_exit
	.endif
END(\sym)
.endm

idtentry divide_error			do_divide_error			has_error_code=0
idtentry overflow			do_overflow			has_error_code=0
idtentry bounds				do_bounds			has_error_code=0
idtentry invalid_op			do_invalid_op			has_error_code=0
idtentry device_not_available		do_device_not_available		has_error_code=0
idtentry double_fault			do_double_fault			has_error_code=1 paranoid=2
idtentry coprocessor_segment_overrun	do_coprocessor_segment_overrun	has_error_code=0
idtentry invalid_TSS			do_invalid_TSS			has_error_code=1
idtentry segment_not_present		do_segment_not_present		has_error_code=1
idtentry spurious_interrupt_bug		do_spurious_interrupt_bug	has_error_code=0
idtentry coprocessor_error		do_coprocessor_error		has_error_code=0
idtentry alignment_check		do_alignment_check		has_error_code=1
idtentry simd_coprocessor_error		do_simd_coprocessor_error	has_error_code=0
idtentry debug				do_debug			has_error_code=0 paranoid=1 shift_ist=DEBUG_STACK
idtentry int3				do_int3				has_error_code=0 paranoid=1 shift_ist=DEBUG_STACK
idtentry stack_segment			do_stack_segment		has_error_code=1
idtentry general_protection		do_general_protection		has_error_code=1
idtentry page_fault			do_page_fault			has_error_code=1
idtentry trace_page_fault		trace_do_page_fault		has_error_code=1
idtentry async_page_fault		do_async_page_fault		has_error_code=1
idtentry machine_check			do_mce				has_error_code=0 paranoid=1

/*
 * Save the registers of an ordinary exception and switch GS where needed.
 * Returns ebx = 0 when the exit must swap back to the user GS base, 1 when
 * it returns to the kernel.
 */
	.p2align 4
ENTRY(error_entry)
	cld
	SAVE_REGS 8
	movl	$1, %ebx
	testb	$3, CS+8(%rsp)
	jz	.Lerror_kernelspace

	/* From user mode. */
	SWAPGS
	SWITCH_TO_KERNEL_CR3 %rax
	xorl	%ebx, %ebx
	ret

.Lerror_kernelspace:
	/*
	 * Two kernel instructions run with the user GS base loaded: the IRET
	 * back to user mode and the selector load of native_load_gs_index.
	 */
	leaq	native_irq_return_iret(%rip), %rcx
	/*
	 * Both forms of the IRET's address share its low 32 bits: one
	 * compare of those sends every other ip to the next test.
	 */
	cmpl	%ecx, RIP+8(%rsp)
	je	.Lerror_iret_low
.Lerror_gs_change:
	cmpq	$.Lgs_change, RIP+8(%rsp)
	jne	.Lerror_entry_done
	SWAPGS					/* the exception-table fix-up finishes the load */
.Lerror_entry_done:
	ret

.Lerror_iret_low:
	cmpq	%rcx, RIP+8(%rsp)
	je	.Lerror_bad_iret
	movl	%ecx, %eax			/* the same address truncated to 32 bits */
	cmpq	%rax, RIP+8(%rsp)
	jne	.Lerror_gs_change

.Lbstep_iret:
	/* A single step stopped at the truncated address: give the full one back. */
	movq	%rcx, RIP+8(%rsp)
.Lerror_bad_iret:
	/*
	 * The IRET to user mode faulted: handle it as a fault of the user task,
	 * back on the kernel tables the exit had already left.
	 */
	SWAPGS
	SWITCH_TO_KERNEL_CR3 %rax
	/*
	 * fixup_bad_iret takes the frame and returns the rebuilt one; our
	 * return address sits just below each.
	 */
	leaq	8(%rsp), %rdi
	call	fixup_bad_iret
	leaq	-8(%rax), %rsp
	xorl	%ebx, %ebx
	ret
END(error_entry)

ENTRY(error_exit)
	DISABLE_INTERRUPTS(CLBR_NONE)
	TRACE_IRQS_OFF				/* keeps every register */
	testl	%ebx, %ebx
	jnz	retint_kernel
	jmp	retint_user
END(error_exit)

/*
 * Save the registers of a paranoid exception. GS is decided from the GS base
 * itself: kernel bases are negative. Returns ebx bit 0 set when no swap was
 * done (so the exit must not swap back).
 */
	.p2align 4
ENTRY(paranoid_entry)
	cld
	SAVE_REGS 8
	/* r14 keeps the CR3 found here for paranoid_exit (callee-saved across C). */
	SAVE_AND_SWITCH_TO_KERNEL_CR3 %rax, %r14
	movl	$1, %ebx
	movl	$MSR_GS_BASE, %ecx
	rdmsr
	testl	%edx, %edx
	js	1f
	SWAPGS
	xorl	%ebx, %ebx
1:	ret
END(paranoid_entry)

/* Never runs exit-to-user work and never preempts. */
ENTRY(paranoid_exit)
	DISABLE_INTERRUPTS(CLBR_NONE)
	RESTORE_CR3 %r14
	testl	$1, %ebx
	jnz	1f
	SWAPGS
1:	POP_REGS
	addq	$8, %rsp			/* orig_ax */
	iretq
END(paranoid_exit)

/*
 * Return from an interrupt (entry_64_irq.S): off the interrupt stack, then
 * back to where the interrupt came from.
 */
GLOBAL(ret_from_intr)
	DISABLE_INTERRUPTS(CLBR_NONE)
	decl	%gs:irq_count
	popq	%rsp
	TRACE_IRQS_OFF
	testb	$3, CS(%rsp)
	jz	retint_kernel

GLOBAL(retint_user)
	/* The pending work (rescheduling, signals, resume work) first. */
	movq	%rsp, %rdi
	call	prepare_exit_to_usermode
	TRACE_IRQS_IRETQ
	SWITCH_TO_USER_CR3 %rdi			/* the frame still holds rdi */
	SWAPGS
	jmp	restore_regs_and_iret

GLOBAL(retint_kernel)
	/*
	 * Preempt the interrupted kernel code if it could have been preempted
	 * right there: interrupts were on, and the preempt count says so. The
	 * whole count word 0 is an immediate request with nothing disabled; a
	 * lazy request counts only when nothing is disabled (word = bit 31
	 * alone) and the task is not pinned (thread_info.preempt_lazy_count 0).
	 */
	btl	$9, EFLAGS(%rsp)
	jnc	2f
	/*
	 * The usual word, count zero without a request, is tested first;
	 * then, of the lazy request's two conditions, the flag that is
	 * usually clear.
	 */
0:	cmpl	$0x80000000, %gs:__preempt_count
	je	3f
	cmpl	$0, %gs:__preempt_count
	jne	2f
1:	call	preempt_schedule_irq
	jmp	0b
3:	movq	%gs:current_task, %rax
	btq	$9, (%rax)			/* THREAD_FLAG_NEED_RESCHED_LAZY */
	jnc	2f
	cmpl	$0, 12(%rax)			/* thread_info.preempt_lazy_count */
	je	1b
2:	TRACE_IRQS_IRETQ
GLOBAL(restore_regs_and_iret)
	POP_REGS
	addq	$8, %rsp			/* orig_ax */
	INTERRUPT_RETURN

/*
 * The final IRET. A return to a stack segment of the LDT (possibly a 16-bit
 * one, for which IRET restores only the low 16 bits of the stack pointer)
 * goes through this CPU's espfix stack, whose address carries the user's
 * own bits 16-31 (espfix_64.cpp). Only returns to user mode have such a
 * selector, so the user GS base is loaded here.
 */
ENTRY(native_iret)
	testb	$4, (SS - RIP)(%rsp)		/* table indicator: the LDT */
	jnz	.Lnative_irq_return_ldt
GLOBAL(native_irq_return_iret)
	iretq

.Lnative_irq_return_ldt:
	pushq	%rdi
	swapgs
	movq	%gs:espfix_waddr, %rdi
	movq	%rax, (0*8)(%rdi)		/* the user's rax */
	movq	(1*8)(%rsp), %rax		/* ip */
	movq	%rax, (1*8)(%rdi)
	movq	(2*8)(%rsp), %rax		/* cs */
	movq	%rax, (2*8)(%rdi)
	movq	(3*8)(%rsp), %rax		/* flags */
	movq	%rax, (3*8)(%rdi)
	movq	(5*8)(%rsp), %rax		/* ss */
	movq	%rax, (5*8)(%rdi)
	movq	(4*8)(%rsp), %rax		/* sp */
	movq	%rax, (4*8)(%rdi)
	andl	$0xffff0000, %eax
	popq	%rdi
	orq	%gs:espfix_stack, %rax
	swapgs
	movq	%rax, %rsp
	popq	%rax
	jmp	native_irq_return_iret
END(native_iret)


/*
 * Load GS with a selector while keeping the kernel GS base. A selector the
 * processor refuses leaves GS null.
 */
	.set	USER_DS_SEL, __USER_DS
	.p2align 4
ENTRY(native_load_gs_index)
	pushfq
	cli
	swapgs
.Lgs_change:
	movl	%edi, %gs
2:	mfence					/* the swapgs erratum */
	swapgs
	popfq
	ret

.Lbad_gs:
	swapgs					/* back to the user GS base */
	/* A processor that keeps the base on a null load forgets it on a real selector first. */
	ALTERNATIVE "", "movl $USER_DS_SEL, %eax; movl %eax, %gs", X86_BUG_NULL_SEG
	xorl	%eax, %eax
	movl	%eax, %gs
	jmp	2b
END(native_load_gs_index)
	.pushsection __ex_table, "a"
	.balign 4
	.long	.Lgs_change - .
	.long	.Lbad_gs - .
	.long	ex_handler_default - .
	.popsection

/*
 * Ends the current task after an oops (oops_end) with do_exit(signr). The
 * report may have run on an exception stack: do_exit then starts afresh at
 * the top of the task's stack, below its user frame. On the task's own stack
 * it goes on below the frame of the oops instead, since a kernel thread's
 * control record lives in its trampoline's frame near the top and the exit
 * path completes it. Nothing above this frame is unwound. The offset of
 * task_struct's stack member (TASK_stack) comes from process_64.cpp.
 */
	.p2align 4
ENTRY(rewind_stack_do_exit)
	xorl	%ebp, %ebp
	movq	%gs:current_task, %rax
	movq	TASK_stack(%rax), %rax
	movq	%rsp, %rcx
	subq	%rax, %rcx
	cmpq	$THREAD_SIZE, %rcx
	jb	1f				/* already on the task's stack */
	leaq	(THREAD_SIZE - SIZEOF_PTREGS)(%rax), %rsp
1:	andq	$-16, %rsp			/* the call below leaves the frame aligned */
	movslq	%edi, %rdi			/* do_exit takes a long */
	call	do_exit
2:	ud2
	jmp	2b
END(rewind_stack_do_exit)

/*
 * Fill the return-stack buffer with 32 harmless entries: each call's return
 * address is a speculation trap, then the 256 bytes the calls pushed go.
 */
	.p2align 4
ENTRY(__clear_rsb)
	movl	$16, %ebx
1:	call	2f
3:	pause
	lfence
	jmp	3b
2:	call	4f
5:	pause
	lfence
	jmp	5b
4:	decl	%ebx
	jnz	1b
	addq	$(32 * 8), %rsp
	ret
END(__clear_rsb)

/*
 * NMI. Every NMI starts at the top T of the same 4 KiB IST stack, so one
 * that nests in another (possible once any exception's IRET has unblocked
 * NMIs) would overwrite its frame. Below the hardware frame the stack holds:
 *   T-48       rdx at entry
 *   T-56       "NMI executing" word
 *   T-96..T-64 the frame the final IRET uses
 *   T-136..T-104 the saved copy of the interrupted context's frame
 *   then pt_regs (orig_ax at T-144).
 * A nested NMI does not run the handler: it points the running NMI's final
 * IRET at repeat_nmi, which runs the handler once more from the saved copy.
 */
	.p2align 4
ENTRY(nmi)
	/*
	 * Before patching the hook's call pushes one word, into the rdx slot
	 * at T-48 that is written next anyway; the executing word and the
	 * frames below stay untouched.
	 */
	PARAVIRT_ADJUST_EXCEPTION_FRAME
	ASM_CLAC
	pushq	%rdx
	testb	$3, CS-RIP+8(%rsp)
	jz	.Lnmi_from_kernel

	/*
	 * From user mode: cannot be nested. The frame goes on the task stack
	 * (sp0 of the TSS); no exit-to-user work follows, interrupts stay off.
	 */
	SWAPGS
	cld
	SWITCH_TO_KERNEL_CR3 %rdx		/* rdx is saved at (%rsp) */
	movq	%rsp, %rdx
	movq	%gs:cpu_tss + 4, %rsp		/* cpu_tss.x86_tss.sp0 */
	pushq	5*8(%rdx)			/* ss */
	pushq	4*8(%rdx)			/* sp */
	pushq	3*8(%rdx)			/* flags */
	pushq	2*8(%rdx)			/* cs */
	pushq	1*8(%rdx)			/* ip */
	pushq	$-1				/* orig_ax */
	pushq	%rdi
	pushq	%rsi
	pushq	(%rdx)				/* rdx */
	pushq	%rcx
	pushq	%rax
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
	movq	$-1, %rsi
	call	do_nmi
	jmp	swapgs_restore_regs_and_return_to_usermode

.Lnmi_from_kernel:
	/* Interrupting the repeat sequence: the handler runs again anyway. */
	movq	$repeat_nmi, %rdx
	cmpq	8(%rsp), %rdx
	ja	1f
	movq	$end_repeat_nmi, %rdx
	cmpq	8(%rsp), %rdx
	ja	.Lnested_nmi_out
1:
	cmpl	$1, -8(%rsp)
	je	.Lnested_nmi

	/* Not on the NMI stack: a first NMI. */
	leaq	6*8(%rsp), %rdx
	cmpq	%rdx, 4*8(%rsp)
	ja	.Lfirst_nmi
	subq	$NMI_STACK_SIZE, %rdx
	cmpq	%rdx, 4*8(%rsp)
	jb	.Lfirst_nmi

	/*
	 * On the NMI stack with the executing word clear: nested only in the
	 * final IRET window, which runs with the direction flag set.
	 */
	testb	$(X86_EFLAGS_DF >> 8), (3*8 + 1)(%rsp)
	jz	.Lfirst_nmi

.Lnested_nmi:
	/* Make the interrupted NMI's final IRET land in repeat_nmi. */
	subq	$8, %rsp
	leaq	-10*8(%rsp), %rdx
	pushq	$__KERNEL_DS
	pushq	%rdx
	pushfq
	pushq	$__KERNEL_CS
	pushq	$repeat_nmi
	addq	$(6 * 8), %rsp
.Lnested_nmi_out:
	popq	%rdx
	iretq

.Lfirst_nmi:
	movq	(%rsp), %rdx
	pushq	$0				/* executing word */
	subq	$(5 * 8), %rsp			/* room for the return frame */
	.rept 5
	pushq	11*8(%rsp)			/* the saved copy */
	.endr

GLOBAL(repeat_nmi)
	movq	$1, 10*8(%rsp)
	addq	$(10 * 8), %rsp
	.rept 5
	pushq	-6*8(%rsp)			/* saved copy -> return frame */
	.endr
	subq	$(5 * 8), %rsp
GLOBAL(end_repeat_nmi)
	pushq	$-1				/* orig_ax */
	subq	$(15 * 8), %rsp
	call	paranoid_entry
	movq	%rsp, %rdi
	movq	$-1, %rsi
	call	do_nmi
	RESTORE_CR3 %r14
	testl	%ebx, %ebx
	jnz	1f
	SWAPGS
1:	POP_REGS
	addq	$(6 * 8), %rsp			/* orig_ax and the saved copy */
	/*
	 * From the std on, an NMI sees the direction flag and treats itself as
	 * nested; the flag of the interrupted context comes back with the IRET.
	 */
	std
	movq	$0, 5*8(%rsp)
	iretq
END(nmi)

	.section .note.GNU-stack, "", @progbits
