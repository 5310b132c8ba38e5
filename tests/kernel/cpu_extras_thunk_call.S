/*
 * unsigned long cpu_extras_call_through(unsigned long reg, unsigned long (*fn)(void)):
 * calls fn through the indirect-branch thunk of the register whose hardware
 * number is reg (0 rax ... 15 r15; 4, rsp, has no thunk) and returns what fn
 * returned, or ~0 for a number without a thunk. Every register a thunk may
 * be given, rbp included, is saved here.
 */
#include <varno/linkage.h>

.macro VIA reg:req, n:req
	cmpq	$\n, %rdi
	jne	1f
	movq	%rsi, %\reg
	call	__x86_indirect_thunk_\reg
	jmp	9f
1:
.endm

	.text
	.p2align 4
ENTRY(cpu_extras_call_through)
	pushq	%rbp
	movq	%rsp, %rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	subq	$8, %rsp
	VIA rax, 0
	VIA rcx, 1
	VIA rdx, 2
	VIA rbx, 3
	VIA rbp, 5
	VIA rsi, 6
	VIA rdi, 7
	VIA r8, 8
	VIA r9, 9
	VIA r10, 10
	VIA r11, 11
	VIA r12, 12
	VIA r13, 13
	VIA r14, 14
	VIA r15, 15
	movq	$-1, %rax
9:
	addq	$8, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
END(cpu_extras_call_through)

	.section .note.GNU-stack, "", @progbits
