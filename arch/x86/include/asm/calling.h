/*
 * Register-frame layout for the entry code: byte offsets of the members of
 * struct pt_regs (asm/ptrace.h), and the macros that build and tear down
 * the frame.
 */
#pragma once

#define R15      0
#define R14      8
#define R13      16
#define R12      24
#define RBP      32
#define RBX      40
#define R11      48
#define R10      56
#define R9       64
#define R8       72
#define RAX      80
#define RCX      88
#define RDX      96
#define RSI      104
#define RDI      112
#define ORIG_RAX 120
#define RIP      128
#define CS       136
#define EFLAGS   144
#define RSP      152
#define SS       160
#define SIZEOF_PTREGS 168

#ifdef __ASSEMBLER__
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>

/* Kernel entries must not inherit an open user-access window (AC set). */
#define ASM_CLAC ALTERNATIVE "", "clac", X86_FEATURE_SMAP

/* Store the fifteen general registers below orig_ax; \offset skips a return address. */
.macro SAVE_REGS offset=0
	movq	%rdi, RDI+\offset(%rsp)
	movq	%rsi, RSI+\offset(%rsp)
	movq	%rdx, RDX+\offset(%rsp)
	movq	%rcx, RCX+\offset(%rsp)
	movq	%rax, RAX+\offset(%rsp)
	movq	%r8, R8+\offset(%rsp)
	movq	%r9, R9+\offset(%rsp)
	movq	%r10, R10+\offset(%rsp)
	movq	%r11, R11+\offset(%rsp)
	movq	%rbx, RBX+\offset(%rsp)
	movq	%rbp, RBP+\offset(%rsp)
	movq	%r12, R12+\offset(%rsp)
	movq	%r13, R13+\offset(%rsp)
	movq	%r14, R14+\offset(%rsp)
	movq	%r15, R15+\offset(%rsp)
.endm

/* The registers a C function may change, in the frame's order (the first nine of PUSH_REGS). */
.macro PUSH_CALLER_REGS
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
.endm

.macro POP_CALLER_REGS
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
.endm

.macro PUSH_REGS
	PUSH_CALLER_REGS
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
.endm

.macro POP_REGS
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	POP_CALLER_REGS
.endm

#endif

/*
 * The entry code's word to the interrupts-off latency tracers
 * (kernel/trace/trace_irqsoff.cpp): the processor turned interrupts off on
 * the way in (TRACE_IRQS_OFF), and the return through the frame at rsp
 * turns them back on when its flags have IF (TRACE_IRQS_IRETQ). One load
 * and test of preemptirq_trace_key while no such tracer is current; the
 * thunks (thunk_64.S) keep every register.
 */
.macro TRACE_IRQS_OFF
	cmpl	$0, preemptirq_trace_key(%rip)
	je	.Ltrace_irqs_off_\@
	call	trace_hardirqs_off_thunk
.Ltrace_irqs_off_\@:
.endm

.macro TRACE_IRQS_IRETQ
	cmpl	$0, preemptirq_trace_key(%rip)
	je	.Ltrace_irqs_iretq_\@
	btl	$9, EFLAGS(%rsp)
	jnc	.Ltrace_irqs_iretq_\@
	call	trace_hardirqs_on_thunk
.Ltrace_irqs_iretq_\@:
.endm
