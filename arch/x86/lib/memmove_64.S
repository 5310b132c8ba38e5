/*
 * memmove: rdi = dst, rsi = src, rdx = len; returns dst. Overlap in either
 * direction is allowed. With "erms" (patched once at boot) a forward move
 * of 32 bytes or more is one byte string move.
 */
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>
#include "memcpy_asm.h"

	.text
	.globl memmove
	.globl __memmove
	.type memmove, @function
	.type __memmove, @function
	.p2align 4
memmove:
__memmove:
	movq	%rdi, %rax
	cmpq	$32, %rdx
	jb	.Ltail

	/* Forward unless the source lies below dst and reaches into it. */
	cmpq	%rdi, %rsi
	jge	.Lforward
	leaq	(%rsi, %rdx), %r8
	cmpq	%rdi, %r8
	jg	.Lbackward

.Lforward:
	ALTERNATIVE "", "movq %rdx, %rcx; rep movsb; ret", X86_FEATURE_ERMS
	/* String moves pay off only for long runs with equal low address bytes. */
	cmpq	$680, %rdx
	jb	.Lforward_blocks
	cmpb	%dil, %sil
	jne	.Lforward_blocks
	movq	-8(%rsi, %rdx), %r11
	leaq	-8(%rdi, %rdx), %r10
	movq	%rdx, %rcx
	shrq	$3, %rcx
	rep movsq
	movq	%r11, (%r10)
	ret

.Lforward_blocks:
	movq	%rdx, %rcx
	shrq	$5, %rcx
	COPY_BLOCKS_FORWARD
	jmp	.Ltail

.Lbackward:
	cmpq	$680, %rdx
	jb	.Lbackward_blocks
	cmpb	%dil, %sil
	jne	.Lbackward_blocks
	movq	(%rsi), %r11
	movq	%rdi, %r10
	leaq	-8(%rsi, %rdx), %rsi
	leaq	-8(%rdi, %rdx), %rdi
	movq	%rdx, %rcx
	shrq	$3, %rcx
	std
	rep movsq
	cld
	movq	%r11, (%r10)
	ret

.Lbackward_blocks:
	addq	%rdx, %rsi
	addq	%rdx, %rdi
	movq	%rdx, %rcx
	shrq	$5, %rcx
.Lbackward_loop:
	leaq	-32(%rsi), %rsi
	leaq	-32(%rdi), %rdi
	movq	0(%rsi), %r8
	movq	8(%rsi), %r9
	movq	16(%rsi), %r10
	movq	24(%rsi), %r11
	movq	%r8, 0(%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, 16(%rdi)
	movq	%r11, 24(%rdi)
	decq	%rcx
	jnz	.Lbackward_loop
	andl	$31, %edx
	subq	%rdx, %rsi
	subq	%rdx, %rdi

.Ltail:
	COPY_SHORT_RET
	.size memmove, . - memmove
	.size __memmove, . - __memmove

	.section .note.GNU-stack, "", @progbits
