/*
 * The PV guest's hottest interrupt-flag operations, working on this CPU's
 * registered vcpu_info through GS (small enough to be copied over their
 * call sites), and the exception entries Xen enters on the current kernel
 * stack with RCX and R11 pushed on top of the hardware frame.
 *
 * Each copyable routine runs from its name to its _end label; its _reloc
 * label marks the 32-bit displacement of its one relative call (0 when it
 * has none), which a copier must move by the distance it copied over.
 */
#include <varno/linkage.h>
#include <asm/calling.h>
#include <asm/segment.h>

/* cpu_tss.x86_tss.sp0: the top of the running task's kernel stack. */
#define TSS_sp0      4
/* The iret hypercall's slot, and its flag for the end of a system call. */
#define HYPERCALL_IRET (hypercall_page + 23 * 32)
#define VGCF_in_syscall 0x100

/* Bytes of vcpu_info: the pending flag, then the event mask. */
#define VCPU_PENDING 0
#define VCPU_MASK    1

	.text

ENTRY(xen_irq_enable_direct)
	movb	$0, %gs:xen_vcpu_info + VCPU_MASK
	/* Unmasked first, then looked at: an event set in between is not missed. */
	testb	$0xff, %gs:xen_vcpu_info + VCPU_PENDING
	jz	1f
2:	call	check_events
1:
	.globl	xen_irq_enable_direct_end
xen_irq_enable_direct_end:
	ret
END(xen_irq_enable_direct)
	.globl	xen_irq_enable_direct_reloc
	.set	xen_irq_enable_direct_reloc, 2b + 1

ENTRY(xen_irq_disable_direct)
	movb	$1, %gs:xen_vcpu_info + VCPU_MASK
	.globl	xen_irq_disable_direct_end
xen_irq_disable_direct_end:
	ret
END(xen_irq_disable_direct)
	.globl	xen_irq_disable_direct_reloc
	.set	xen_irq_disable_direct_reloc, 0

/* Bit 9 of RAX (AH bit 1) set exactly when events are not masked. */
ENTRY(xen_save_fl_direct)
	testb	$0xff, %gs:xen_vcpu_info + VCPU_MASK
	setz	%ah
	addb	%ah, %ah
	.globl	xen_save_fl_direct_end
xen_save_fl_direct_end:
	ret
END(xen_save_fl_direct)
	.globl	xen_save_fl_direct_reloc
	.set	xen_save_fl_direct_reloc, 0

/* Flags in RDI: only IF (bit 9) counts. */
ENTRY(xen_restore_fl_direct)
	testw	$0x200, %di
	setz	%gs:xen_vcpu_info + VCPU_MASK
	/* Pending and unmasked read as one word: 0x0001. */
	cmpw	$0x0001, %gs:xen_vcpu_info + VCPU_PENDING
	jnz	1f
2:	call	check_events
1:
	.globl	xen_restore_fl_direct_end
xen_restore_fl_direct_end:
	ret
END(xen_restore_fl_direct)
	.globl	xen_restore_fl_direct_reloc
	.set	xen_restore_fl_direct_reloc, 2b + 1

/* Delivers the pending events, keeping every register the callers above keep. */
ENTRY(check_events)
	push	%rax
	push	%rcx
	push	%rdx
	push	%rsi
	push	%rdi
	push	%r8
	push	%r9
	push	%r10
	push	%r11
	call	xen_force_evtchn_callback
	pop	%r11
	pop	%r10
	pop	%r9
	pop	%r8
	pop	%rdi
	pop	%rsi
	pop	%rdx
	pop	%rcx
	pop	%rax
	ret
END(check_events)

/* Xen's RCX and R11 back into their registers, and off the stack. */
ENTRY(xen_adjust_exception_frame)
	mov	8(%rsp), %rcx
	mov	16(%rsp), %r11
	ret	$16
END(xen_adjust_exception_frame)

/*
 * The exceptions that natively switch to an interrupt stack: Xen has no
 * such stacks for a PV guest and enters them on the current kernel stack,
 * which these take as any ordinary exception does.
 */
.macro xen_exception sym do_sym has_error_code:req
ENTRY(\sym)
	pop	%rcx
	pop	%r11
	.if \has_error_code == 0
	pushq	$-1
	.endif
	subq	$(15 * 8), %rsp
	call	error_entry
	movq	%rsp, %rdi
	.if \has_error_code
	movq	ORIG_RAX(%rsp), %rsi
	movq	$-1, ORIG_RAX(%rsp)
	.else
	xorl	%esi, %esi
	.endif
	call	\do_sym
	jmp	error_exit
END(\sym)
.endm

xen_exception xen_debug do_debug has_error_code=0
xen_exception xen_int3 do_int3 has_error_code=0
xen_exception xen_stack_segment do_stack_segment has_error_code=1

/*
 * The event callback: Xen enters with RCX and R11 over an exception frame.
 * Saved as for an exception that is no system call, then continued on the
 * saved frame.
 */
ENTRY(xen_hypervisor_callback)
	call	xen_adjust_exception_frame
	pushq	$-1
	subq	$(15 * 8), %rsp
	call	error_entry
	movq	%rsp, %rdi
	jmp	xen_do_hypervisor_callback
END(xen_hypervisor_callback)

/* The outermost level moves to the interrupt stack, as an interrupt does. */
ENTRY(xen_do_hypervisor_callback)
	movq	%rdi, %rsp
	incl	%gs:irq_count
	cmovzq	%gs:irq_stack_ptr, %rsp
	pushq	%rdi
	call	xen_evtchn_do_upcall
	popq	%rsp
	decl	%gs:irq_count
	jmp	error_exit
END(xen_do_hypervisor_callback)

/*
 * Xen could not reload a segment register or return to the guest. Above
 * the return frame it left RCX, R11 and the four data selectors. All four
 * as they are now: the return itself failed, which is a #GP of the
 * interrupted context. Otherwise Xen reloaded or zeroed a selector and the
 * return is retried.
 */
ENTRY(xen_failsafe_callback)
	movl	%ds, %ecx
	cmpw	%cx, 0x10(%rsp)
	jne	1f
	movl	%es, %ecx
	cmpw	%cx, 0x18(%rsp)
	jne	1f
	movl	%fs, %ecx
	cmpw	%cx, 0x20(%rsp)
	jne	1f
	movl	%gs, %ecx
	cmpw	%cx, 0x28(%rsp)
	jne	1f
	movq	(%rsp), %rcx
	movq	8(%rsp), %r11
	addq	$0x30, %rsp
	pushq	$0
	/* The entry takes RCX and R11 off the top first, as from Xen itself. */
	pushq	%r11
	pushq	%rcx
	jmp	general_protection
1:
	movq	(%rsp), %rcx
	movq	8(%rsp), %r11
	addq	$0x30, %rsp
	pushq	$-1
	subq	$(15 * 8), %rsp
	call	error_entry
	jmp	error_exit
END(xen_failsafe_callback)

/* Return from an interrupt or exception: Xen does the IRET. */
ENTRY(xen_iret)
	pushq	$0
1:	jmp	HYPERCALL_IRET
	.globl	xen_iret_end
xen_iret_end:
END(xen_iret)
	.globl	xen_iret_reloc
	.set	xen_iret_reloc, 1b + 1

/*
 * The end of a 64-bit system call (user RSP in RSP, RIP in RCX, flags in
 * R11, kernel GS): the frame SYSRET would take, handed to the iret call.
 */
ENTRY(xen_sysret64)
	movq	%rsp, %gs:rsp_scratch
	movq	%gs:cpu_tss + TSS_sp0, %rsp
	pushq	$__USER_DS
	pushq	%gs:rsp_scratch
	pushq	%r11
	pushq	$__USER_CS
	pushq	%rcx
	pushq	$VGCF_in_syscall
1:	jmp	HYPERCALL_IRET
	.globl	xen_sysret64_end
xen_sysret64_end:
END(xen_sysret64)
	.globl	xen_sysret64_reloc
	.set	xen_sysret64_reloc, 1b + 1

/*
 * System-call entries. Xen enters them on the kernel stack with kernel GS
 * and a frame of the user RCX, the user R11 and, in its sixth word, the
 * user stack pointer: the stubs restore what the processor's own SYSCALL
 * or SYSENTER would have left and go on to the native entry code past its
 * SWAPGS (GS is the kernel's already).
 */
.macro xen_pv_syscall_entry sym target
ENTRY(\sym)
	movq	(%rsp), %rcx
	movq	8(%rsp), %r11
	movq	5*8(%rsp), %rsp
	jmp	\target
END(\sym)
.endm

	xen_pv_syscall_entry xen_syscall_target, entry_SYSCALL_64_after_swapgs
	xen_pv_syscall_entry xen_syscall32_target, entry_SYSCALL_compat_after_swapgs
	xen_pv_syscall_entry xen_sysenter_target, entry_SYSENTER_compat_after_swapgs
