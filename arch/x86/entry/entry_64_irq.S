/*
 * Device- and system-vector entry. Each stub pushes the complement of its
 * vector and enters the common interrupt path: the registers are saved, the
 * GS base swapped when the interrupt came from user mode, and the outermost
 * interrupt of a CPU moves to that CPU's interrupt stack (irq_count goes
 * from -1 to 0). The handler gets the frame; ret_from_intr (entry_64.S)
 * leaves.
 */
#include <varno/linkage.h>
#include <asm/irq_vectors.h>
#include <asm/calling.h>
#include <asm/paravirt_types.h>
#include <asm/kaiser_asm.h>

	.section .entry.text, "ax"

/*
 * The frame pointer goes in %rdi and stays on the old stack, pushed on the
 * new one so that ret_from_intr can find its way back.
 */
.macro interrupt func
	cld
	PUSH_REGS
	testb	$3, CS(%rsp)
	jz	1f
	SWAPGS
	SWITCH_TO_KERNEL_CR3 %rax		/* saved in the frame */
1:
	movq	%rsp, %rdi
	incl	%gs:irq_count
	cmovzq	%gs:irq_stack_ptr, %rsp
	pushq	%rdi
	TRACE_IRQS_OFF
	call	\func
.endm

/*
 * One 8-byte stub per device vector: a push of (~vector + 0x80), which fits
 * a one-byte immediate, and a jump.
 */
	.p2align 3
ENTRY(irq_entries_start)
	vector = FIRST_EXTERNAL_VECTOR
	.rept (FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR)
	pushq	$(~vector + 0x80)
	jmp	common_interrupt
	.p2align 3
	vector = vector + 1
	.endr
END(irq_entries_start)

	.p2align 4
common_interrupt:
	ASM_CLAC
	addq	$-0x80, (%rsp)			/* back to ~vector, in -256..-1 */
	interrupt do_IRQ
	jmp	ret_from_intr

/* System-vector stub: push ~vector, then the common path with its own handler. */
.macro apicinterrupt3 num sym do_sym
	.p2align 4
ENTRY(\sym)
	ASM_CLAC
	pushq	$~(\num)
	interrupt \do_sym
	jmp	ret_from_intr
END(\sym)
.endm

/* The same, and its tracing twin for the trace IDT. */
.macro apicinterrupt num sym do_sym
	apicinterrupt3 \num \sym \do_sym
	apicinterrupt3 \num trace_\sym smp_trace_\sym
.endm

/*
 * A system vector gets a stub once its handler exists; native_init_IRQ
 * points the rest of the system range at spurious_interrupt.
 */
apicinterrupt3 IRQ_MOVE_CLEANUP_VECTOR		irq_move_cleanup_interrupt	smp_irq_move_cleanup_interrupt
apicinterrupt X86_PLATFORM_IPI_VECTOR		x86_platform_ipi		smp_x86_platform_ipi
apicinterrupt3 POSTED_INTR_VECTOR		kvm_posted_intr_ipi		smp_kvm_posted_intr_ipi
apicinterrupt3 POSTED_INTR_WAKEUP_VECTOR	kvm_posted_intr_wakeup_ipi	smp_kvm_posted_intr_wakeup_ipi
apicinterrupt LOCAL_TIMER_VECTOR		apic_timer_interrupt		smp_apic_timer_interrupt
apicinterrupt RESCHEDULE_VECTOR		reschedule_interrupt		smp_reschedule_interrupt
apicinterrupt CALL_FUNCTION_VECTOR		call_function_interrupt		smp_call_function_interrupt
apicinterrupt CALL_FUNCTION_SINGLE_VECTOR	call_function_single_interrupt	smp_call_function_single_interrupt
apicinterrupt3 REBOOT_VECTOR			reboot_interrupt		smp_reboot_interrupt
apicinterrupt IRQ_WORK_VECTOR			irq_work_interrupt		smp_irq_work_interrupt
apicinterrupt THRESHOLD_APIC_VECTOR		threshold_interrupt		smp_threshold_interrupt
apicinterrupt DEFERRED_ERROR_VECTOR		deferred_error_interrupt	smp_deferred_error_interrupt
apicinterrupt THERMAL_APIC_VECTOR		thermal_interrupt		smp_thermal_interrupt
apicinterrupt ERROR_APIC_VECTOR			error_interrupt			smp_error_interrupt
apicinterrupt SPURIOUS_APIC_VECTOR		spurious_interrupt		smp_spurious_interrupt
/* An HVM guest's event channels: Xen delivers their upcall on this vector. */
apicinterrupt3 HYPERVISOR_CALLBACK_VECTOR	xen_hvm_callback_vector		xen_evtchn_do_upcall
/* The same vector under Hyper-V: the bus driver's interrupt (gate set by hv_setup_vmbus_irq). */
apicinterrupt3 HYPERVISOR_CALLBACK_VECTOR	hyperv_callback_vector		hyperv_vector_handler

	.section .note.GNU-stack, "", @progbits
