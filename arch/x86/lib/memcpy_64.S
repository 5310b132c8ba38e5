/*
 * memcpy: rdi = dst, rsi = src, rdx = len; returns dst.
 *
 * The entry is patched once at boot: memcpy_orig by default, the word and
 * byte string moves below it with "rep_good", memcpy_erms (one byte string
 * move) with "erms", which wins where both apply.
 */
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>
#include "memcpy_asm.h"

	.text

	.globl memcpy
	.globl __memcpy
	.globl memcpy_rep
	.type memcpy, @function
	.type __memcpy, @function
	.type memcpy_rep, @function
	.p2align 4
memcpy:
__memcpy:
	ALTERNATIVE_2 "jmp memcpy_orig", "", X86_FEATURE_REP_GOOD, \
		      "jmp memcpy_erms", X86_FEATURE_ERMS
memcpy_rep:
	movq	%rdi, %rax
	movq	%rdx, %rcx
	shrq	$3, %rcx
	andl	$7, %edx
	rep movsq
	movl	%edx, %ecx
	rep movsb
	ret
	.size memcpy_rep, . - memcpy_rep
	.size memcpy, . - memcpy
	.size __memcpy, . - __memcpy

	.globl memcpy_erms
	.type memcpy_erms, @function
	.p2align 4
memcpy_erms:
	movq	%rdi, %rax
	movq	%rdx, %rcx
	rep movsb
	ret
	.size memcpy_erms, . - memcpy_erms

	.globl memcpy_orig
	.type memcpy_orig, @function
	.p2align 4
memcpy_orig:
	movq	%rdi, %rax
	cmpq	$32, %rdx
	jb	.Ltail

	movq	%rdx, %rcx
	shrq	$5, %rcx
	/*
	 * A source whose low byte is below the destination's (signed) would
	 * make the loads of a forward copy wait on stores to the same low
	 * address bits: go from the end instead.
	 */
	cmpb	%dil, %sil
	jl	.Lbackward

	COPY_BLOCKS_FORWARD
	jmp	.Ltail

.Lbackward:
	addq	%rdx, %rsi
	addq	%rdx, %rdi
	.p2align 4
.Lbackward_loop:
	movq	-8(%rsi), %r8
	movq	-16(%rsi), %r9
	movq	-24(%rsi), %r10
	movq	-32(%rsi), %r11
	leaq	-32(%rsi), %rsi
	movq	%r8, -8(%rdi)
	movq	%r9, -16(%rdi)
	movq	%r10, -24(%rdi)
	movq	%r11, -32(%rdi)
	leaq	-32(%rdi), %rdi
	decq	%rcx
	jnz	.Lbackward_loop
	andl	$31, %edx
	/* the rest is at the start */
	subq	%rdx, %rsi
	subq	%rdx, %rdi

.Ltail:
	COPY_SHORT_RET
	.size memcpy_orig, . - memcpy_orig

	.section .note.GNU-stack, "", @progbits
