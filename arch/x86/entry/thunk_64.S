/*
 * Calls into C from entry code that must keep every register: the
 * caller-saved ones are pushed around the call, the stack aligned for C,
 * and the entry code's own return address handed on as the place recorded.
 */
#include <varno/linkage.h>
#include <asm/calling.h>

	.section .entry.text, "ax"

.macro THUNK name func
	.p2align 4
ENTRY(\name)
	pushq	%rbp
	movq	%rsp, %rbp
	PUSH_CALLER_REGS
	movq	8(%rbp), %rdi
	andq	$-16, %rsp
	call	\func
	leaq	-72(%rbp), %rsp
	POP_CALLER_REGS
	popq	%rbp
	ret
END(\name)
.endm

/* The interrupts-off latency tracers' hooks (kernel/trace/trace_irqsoff.cpp). */
THUNK trace_hardirqs_on_thunk trace_hardirqs_on_caller
THUNK trace_hardirqs_off_thunk trace_hardirqs_off_caller

	.section .note.GNU-stack, "", @progbits
