/*
 * memset: rdi = dst, esi = byte, rdx = len; returns dst.
 *
 * The entry is patched once at boot: memset_orig by default, the word and
 * byte string stores below it with "rep_good", memset_erms (one byte string
 * store) with "erms", which wins where both apply.
 */
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>

	.text

	.globl memset
	.globl __memset
	.globl memset_rep
	.type memset, @function
	.type __memset, @function
	.type memset_rep, @function
	.p2align 4
memset:
__memset:
	ALTERNATIVE_2 "jmp memset_orig", "", X86_FEATURE_REP_GOOD, \
		      "jmp memset_erms", X86_FEATURE_ERMS
memset_rep:
	movq	%rdi, %r9
	movzbl	%sil, %ecx
	movabsq	$0x0101010101010101, %rax
	imulq	%rcx, %rax
	movq	%rdx, %rcx
	shrq	$3, %rcx
	andl	$7, %edx
	rep stosq
	movl	%edx, %ecx
	rep stosb
	movq	%r9, %rax
	ret
	.size memset_rep, . - memset_rep
	.size memset, . - memset
	.size __memset, . - __memset

	.globl memset_erms
	.type memset_erms, @function
	.p2align 4
memset_erms:
	movq	%rdi, %r9
	movb	%sil, %al
	movq	%rdx, %rcx
	rep stosb
	movq	%r9, %rax
	ret
	.size memset_erms, . - memset_erms

	.globl memset_orig
	.type memset_orig, @function
	.p2align 4
memset_orig:
	movq	%rdi, %r10
	movzbl	%sil, %ecx
	movabsq	$0x0101010101010101, %rax
	imulq	%rcx, %rax

	testl	$7, %edi
	jz	.Laligned
	cmpq	$7, %rdx
	jbe	.Lbytes
	/* one unaligned word, then continue from the next 8-byte boundary */
	movq	%rax, (%rdi)
	movl	%edi, %r8d
	andl	$7, %r8d
	subq	$8, %r8
	subq	%r8, %rdi		/* rdi += 8 - (rdi & 7) */
	addq	%r8, %rdx		/* rdx -= 8 - (rdi & 7) */

.Laligned:
	movq	%rdx, %rcx
	shrq	$6, %rcx
	jz	.Lwords
	.p2align 4
.Lloop_64:
	movq	%rax, 0(%rdi)
	movq	%rax, 8(%rdi)
	movq	%rax, 16(%rdi)
	movq	%rax, 24(%rdi)
	movq	%rax, 32(%rdi)
	movq	%rax, 40(%rdi)
	movq	%rax, 48(%rdi)
	movq	%rax, 56(%rdi)
	leaq	64(%rdi), %rdi
	decq	%rcx
	jnz	.Lloop_64

.Lwords:
	movl	%edx, %ecx
	andl	$63, %ecx
	shrl	$3, %ecx
	jz	.Lbytes_tail
.Lloop_8:
	movq	%rax, (%rdi)
	leaq	8(%rdi), %rdi
	decl	%ecx
	jnz	.Lloop_8

.Lbytes_tail:
	andl	$7, %edx
.Lbytes:
	testq	%rdx, %rdx
	jz	.Lend
.Lloop_1:
	movb	%al, (%rdi)
	incq	%rdi
	decq	%rdx
	jnz	.Lloop_1
.Lend:
	movq	%r10, %rax
	ret
	.size memset_orig, . - memset_orig

	.section .note.GNU-stack, "", @progbits
