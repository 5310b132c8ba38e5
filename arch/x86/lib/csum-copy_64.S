/*
 * Copy a buffer and return its partial Internet checksum.
 *
 * csum_partial_copy_generic(src = rdi, dst = rsi, len = edx, sum = ecx,
 *			     src_err_ptr = r8, dst_err_ptr = r9)
 *
 * A faulting load stores -EFAULT through src_err_ptr, a faulting store
 * through dst_err_ptr (each only when given); either ends the copy and the
 * sum returned covers only what was processed. No alignment step is made.
 */
#define EFAULT 14

.macro fault_entry target
	.pushsection __ex_table, "a"
	.balign 4
	.long 10b - .
	.long \target - .
	.long ex_handler_default - .
	.popsection
.endm

/* Use as "source" / "dest" on the line before the access. */
.macro source
10:
	fault_entry .Lbad_source
.endm
.macro dest
10:
	fault_entry .Lbad_dest
.endm

	.text
	.globl csum_partial_copy_generic
	.type csum_partial_copy_generic, @function
	.p2align 4
csum_partial_copy_generic:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15

	movl	%ecx, %eax		/* the running sum */
	movl	%edx, %r10d		/* len */
	movq	%r10, %r12
	shrq	$6, %r12
	jz	.Lwords

	clc
	.p2align 4
.Lblock:
	source
	movq	0(%rdi), %rbx
	source
	movq	8(%rdi), %rbp
	source
	movq	16(%rdi), %rcx
	source
	movq	24(%rdi), %rdx
	source
	movq	32(%rdi), %r11
	source
	movq	40(%rdi), %r13
	source
	movq	48(%rdi), %r14
	source
	movq	56(%rdi), %r15
	prefetcht0 320(%rdi)

	adcq	%rbx, %rax
	adcq	%rbp, %rax
	adcq	%rcx, %rax
	adcq	%rdx, %rax
	adcq	%r11, %rax
	adcq	%r13, %rax
	adcq	%r14, %rax
	adcq	%r15, %rax

	dest
	movq	%rbx, 0(%rsi)
	dest
	movq	%rbp, 8(%rsi)
	dest
	movq	%rcx, 16(%rsi)
	dest
	movq	%rdx, 24(%rsi)
	dest
	movq	%r11, 32(%rsi)
	dest
	movq	%r13, 40(%rsi)
	dest
	movq	%r14, 48(%rsi)
	dest
	movq	%r15, 56(%rsi)

	/* lea and dec leave the carry for the next block's chain */
	leaq	64(%rdi), %rdi
	leaq	64(%rsi), %rsi
	decq	%r12
	jnz	.Lblock
	adcq	$0, %rax

.Lwords:
	movl	%r10d, %r12d
	andl	$63, %r12d
	shrl	$3, %r12d
	jz	.Lfold
.Lword_loop:
	source
	movq	(%rdi), %rbx
	addq	%rbx, %rax
	adcq	$0, %rax
	dest
	movq	%rbx, (%rsi)
	leaq	8(%rdi), %rdi
	leaq	8(%rsi), %rsi
	decl	%r12d
	jnz	.Lword_loop

.Lfold:
	movq	%rax, %rbx
	shrq	$32, %rbx
	addl	%ebx, %eax
	adcl	$0, %eax

	movl	%r10d, %r12d
	andl	$7, %r12d
	shrl	$1, %r12d
	jz	.Lbyte
.Lhalf_loop:
	source
	movzwl	(%rdi), %ebx
	addl	%ebx, %eax
	adcl	$0, %eax
	dest
	movw	%bx, (%rsi)
	leaq	2(%rdi), %rdi
	leaq	2(%rsi), %rsi
	decl	%r12d
	jnz	.Lhalf_loop

.Lbyte:
	testl	$1, %r10d
	jz	.Lend
	source
	movzbl	(%rdi), %ebx
	dest
	movb	%bl, (%rsi)
	addl	%ebx, %eax
	adcl	$0, %eax

.Lend:
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret

.Lbad_source:
	testq	%r8, %r8
	jz	.Lbad_fold
	movl	$-EFAULT, (%r8)
	jmp	.Lbad_fold
.Lbad_dest:
	testq	%r9, %r9
	jz	.Lbad_fold
	movl	$-EFAULT, (%r9)
.Lbad_fold:
	movq	%rax, %rbx
	shrq	$32, %rbx
	addl	%ebx, %eax
	adcl	$0, %eax
	jmp	.Lend
	.size csum_partial_copy_generic, . - csum_partial_copy_generic

	.section .note.GNU-stack, "", @progbits
