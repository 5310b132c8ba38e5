/*
 * Whole 4096-byte pages: copy_page(dst = rdi, src = rsi), clear_page(page = rdi).
 * Both entries are patched once at boot: copy_page_regs and clear_page_orig
 * by default, the 8-byte string moves and stores below the entries with
 * "rep_good", and for clear_page the byte string stores of clear_page_c_e
 * with "erms", which wins where both apply.
 */
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>

	.text

	.globl copy_page
	.globl copy_page_rep
	.type copy_page, @function
	.type copy_page_rep, @function
	.p2align 4
copy_page:
	ALTERNATIVE "jmp copy_page_regs", "", X86_FEATURE_REP_GOOD
copy_page_rep:
	movl	$512, %ecx
	rep movsq
	ret
	.size copy_page_rep, . - copy_page_rep
	.size copy_page, . - copy_page

/* One 64-byte block from rsi to rdi through eight registers; both move past it. */
.macro COPY_64_BYTES
	movq	0(%rsi), %rax
	movq	8(%rsi), %rbx
	movq	16(%rsi), %rdx
	movq	24(%rsi), %r8
	movq	32(%rsi), %r9
	movq	40(%rsi), %r10
	movq	48(%rsi), %r11
	movq	56(%rsi), %r12
	movq	%rax, 0(%rdi)
	movq	%rbx, 8(%rdi)
	movq	%rdx, 16(%rdi)
	movq	%r8, 24(%rdi)
	movq	%r9, 32(%rdi)
	movq	%r10, 40(%rdi)
	movq	%r11, 48(%rdi)
	movq	%r12, 56(%rdi)
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
.endm

	.globl copy_page_regs
	.type copy_page_regs, @function
	.p2align 4
copy_page_regs:
	pushq	%rbx
	pushq	%r12
	movl	$59, %ecx
	/* the source 320 bytes ahead, for the first 59 of the 64 blocks */
.Lcopy_prefetch:
	prefetcht0 320(%rsi)
	COPY_64_BYTES
	decl	%ecx
	jnz	.Lcopy_prefetch

	movl	$5, %ecx
.Lcopy_last:
	COPY_64_BYTES
	decl	%ecx
	jnz	.Lcopy_last

	popq	%r12
	popq	%rbx
	ret
	.size copy_page_regs, . - copy_page_regs

	.globl clear_page
	.globl clear_page_rep
	.type clear_page, @function
	.type clear_page_rep, @function
	.p2align 4
clear_page:
	ALTERNATIVE_2 "jmp clear_page_orig", "", X86_FEATURE_REP_GOOD, \
		      "jmp clear_page_c_e", X86_FEATURE_ERMS
clear_page_rep:
	movl	$512, %ecx
	xorl	%eax, %eax
	rep stosq
	ret
	.size clear_page_rep, . - clear_page_rep
	.size clear_page, . - clear_page

	.globl clear_page_orig
	.type clear_page_orig, @function
	.p2align 4
clear_page_orig:
	xorl	%eax, %eax
	movl	$64, %ecx
.Lclear_loop:
	movq	%rax, 0(%rdi)
	movq	%rax, 8(%rdi)
	movq	%rax, 16(%rdi)
	movq	%rax, 24(%rdi)
	movq	%rax, 32(%rdi)
	movq	%rax, 40(%rdi)
	movq	%rax, 48(%rdi)
	movq	%rax, 56(%rdi)
	leaq	64(%rdi), %rdi
	decl	%ecx
	jnz	.Lclear_loop
	ret
	.size clear_page_orig, . - clear_page_orig

	.globl clear_page_c_e
	.type clear_page_c_e, @function
	.p2align 4
clear_page_c_e:
	movl	$4096, %ecx
	xorl	%eax, %eax
	rep stosb
	ret
	.size clear_page_c_e, . - clear_page_c_e

	.section .note.GNU-stack, "", @progbits
