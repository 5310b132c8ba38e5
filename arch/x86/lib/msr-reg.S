/*
 * RDMSR/WRMSR with the whole register file as input and output, for the
 * registers that need more than ECX (some vendors key them on EDI).
 * Array layout: EAX, ECX, EDX, EBX, (unused ESP slot), EBP, ESI, EDI.
 * 0 or -EIO; the registers are stored back in either case.
 */
#define EIO 5

.macro op_safe_regs op
	.globl \op\()_safe_regs
	.type \op\()_safe_regs, @function
	.p2align 4
\op\()_safe_regs:
	pushq	%rbx
	pushq	%r12
	pushq	%rbp
	movq	%rdi, %r10		/* the array */
	movl	$-EIO, %r11d		/* error until the instruction completes */
	movl	(%rdi), %eax
	movl	4(%rdi), %ecx
	movl	8(%rdi), %edx
	movl	12(%rdi), %ebx
	movl	20(%rdi), %ebp
	movl	24(%rdi), %esi
	movl	28(%rdi), %edi
1:	\op
	xorl	%r11d, %r11d
2:	movl	%eax, (%r10)
	movl	%ecx, 4(%r10)
	movl	%edx, 8(%r10)
	movl	%ebx, 12(%r10)
	movl	%ebp, 20(%r10)
	movl	%esi, 24(%r10)
	movl	%edi, 28(%r10)
	movl	%r11d, %eax
	popq	%rbp
	popq	%r12
	popq	%rbx
	ret
	.size \op\()_safe_regs, . - \op\()_safe_regs

	.pushsection __ex_table, "a"
	.balign 4
	.long 1b - .
	.long 2b - .
	.long ex_handler_default - .
	.popsection
.endm

	.text
	op_safe_regs rdmsr
	op_safe_regs wrmsr

	.section .note.GNU-stack, "", @progbits
