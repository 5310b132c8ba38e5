/*
 * memcpy_mcsafe_unrolled(dst = rdi, src = rsi, len = edx): 0, or -EFAULT
 * when a source read failed (a machine check on poisoned memory). Only the
 * loads are protected: the destination is ordinary kernel memory.
 */
#define EFAULT 14

.macro load
10:
	.pushsection __ex_table, "a"
	.balign 4
	.long 10b - .
	.long .Lfault - .
	.long ex_handler_fault - .
	.popsection
.endm

	.text
	.globl memcpy_mcsafe_unrolled
	.type memcpy_mcsafe_unrolled, @function
	.p2align 4
memcpy_mcsafe_unrolled:
	movl	%edx, %edx
	cmpq	$8, %rdx
	jb	.Lbytes_left

	/* align the source, not the destination */
	movl	%esi, %ecx
	andl	$7, %ecx
	jz	.Laligned
	subl	$8, %ecx
	negl	%ecx
	subl	%ecx, %edx
.Lalign_loop:
	load
	movb	(%rsi), %al
	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.Lalign_loop

.Laligned:
	movl	%edx, %ecx
	shrl	$6, %ecx
	jz	.Lwords
.Lblock:
	load
	movq	0(%rsi), %r8
	load
	movq	8(%rsi), %r9
	load
	movq	16(%rsi), %r10
	load
	movq	24(%rsi), %r11
	movq	%r8, 0(%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, 16(%rdi)
	movq	%r11, 24(%rdi)
	load
	movq	32(%rsi), %r8
	load
	movq	40(%rsi), %r9
	load
	movq	48(%rsi), %r10
	load
	movq	56(%rsi), %r11
	movq	%r8, 32(%rdi)
	movq	%r9, 40(%rdi)
	movq	%r10, 48(%rdi)
	movq	%r11, 56(%rdi)
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
	decl	%ecx
	jnz	.Lblock

.Lwords:
	movl	%edx, %ecx
	andl	$63, %ecx
	shrl	$3, %ecx
	jz	.Ltrailing
.Lword_loop:
	load
	movq	(%rsi), %r8
	movq	%r8, (%rdi)
	leaq	8(%rsi), %rsi
	leaq	8(%rdi), %rdi
	decl	%ecx
	jnz	.Lword_loop

.Ltrailing:
	andl	$7, %edx
.Lbytes_left:
	testl	%edx, %edx
	jz	.Ldone
.Lbyte_loop:
	load
	movb	(%rsi), %al
	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%edx
	jnz	.Lbyte_loop
.Ldone:
	xorl	%eax, %eax
	ret

.Lfault:
	movl	$-EFAULT, %eax
	ret
	.size memcpy_mcsafe_unrolled, . - memcpy_mcsafe_unrolled

	.section .note.GNU-stack, "", @progbits
