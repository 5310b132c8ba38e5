/*
 * The copy loops memcpy and memmove share: rsi = source, rdi =
 * destination, rdx = length, r8-r11 and rcx scratch.
 */
#pragma once

/*
 * rcx blocks of 32 bytes, going up; rsi and rdi end past them and edx
 * keeps the rest (fewer than 32 bytes).
 */
.macro COPY_BLOCKS_FORWARD
.Lforward_block\@:
	movq	0(%rsi), %r8
	movq	8(%rsi), %r9
	movq	16(%rsi), %r10
	movq	24(%rsi), %r11
	leaq	32(%rsi), %rsi
	movq	%r8, 0(%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, 16(%rdi)
	movq	%r11, 24(%rdi)
	leaq	32(%rdi), %rdi
	decq	%rcx
	jnz	.Lforward_block\@
	andl	$31, %edx
.endm

/*
 * Fewer than 32 bytes (edx), then return: overlapping accesses from both
 * ends, every load before any store, so overlap in either direction is
 * harmless.
 */
.macro COPY_SHORT_RET
	cmpl	$16, %edx
	jb	.Lless_16\@
	movq	0(%rsi), %r8
	movq	8(%rsi), %r9
	movq	-16(%rsi, %rdx), %r10
	movq	-8(%rsi, %rdx), %r11
	movq	%r8, 0(%rdi)
	movq	%r9, 8(%rdi)
	movq	%r10, -16(%rdi, %rdx)
	movq	%r11, -8(%rdi, %rdx)
	ret
.Lless_16\@:
	cmpl	$8, %edx
	jb	.Lless_8\@
	movq	0(%rsi), %r8
	movq	-8(%rsi, %rdx), %r9
	movq	%r8, 0(%rdi)
	movq	%r9, -8(%rdi, %rdx)
	ret
.Lless_8\@:
	cmpl	$4, %edx
	jb	.Lless_4\@
	movl	0(%rsi), %ecx
	movl	-4(%rsi, %rdx), %r8d
	movl	%ecx, 0(%rdi)
	movl	%r8d, -4(%rdi, %rdx)
	ret
.Lless_4\@:
	subl	$1, %edx
	jb	.Lend\@
	movzbl	0(%rsi), %ecx
	jz	.Lone_byte\@
	movzbl	1(%rsi), %r8d
	movzbl	(%rsi, %rdx), %r9d
	movb	%r8b, 1(%rdi)
	movb	%r9b, (%rdi, %rdx)
.Lone_byte\@:
	movb	%cl, 0(%rdi)
.Lend\@:
	ret
.endm
