/*
 * Hibernation on x86-64: the entry that saves the callee-saved registers
 * around the copy of memory, the copy loop that puts a loaded image back in
 * place (run from a safe page under temporary page tables), and the landing
 * in the restored kernel, which returns 0 from swsusp_arch_suspend.
 */
#define X86_CR4_PGE 0x80

	.text
	.globl	swsusp_arch_suspend
swsusp_arch_suspend:
	leaq	hib_saved_regs(%rip), %rax
	movq	%rsp, 0(%rax)
	movq	%rbp, 8(%rax)
	movq	%rbx, 16(%rax)
	movq	%r12, 24(%rax)
	movq	%r13, 32(%rax)
	movq	%r14, 40(%rax)
	movq	%r15, 48(%rax)
	pushfq
	popq	56(%rax)
	movq	%cr3, %rax
	movq	%rax, restore_cr3(%rip)
	subq	$8, %rsp
	call	swsusp_save
	addq	$8, %rsp
	ret

/*
 * core_restore_code(jump address %rdi, image CR3 %rsi, temporary tables
 * %rdx, pbe list %rcx): runs from its copy in a safe page.
 */
	.globl	core_restore_code
core_restore_code:
	movq	%rdi, %r8
	movq	%rsi, %r9
	movq	%rdx, %cr3
	movq	%cr4, %rax
	movq	%rax, %rdx
	andq	$~X86_CR4_PGE, %rdx
	movq	%rdx, %cr4
	movq	%rax, %cr4
	movq	%rcx, %rdx
1:	testq	%rdx, %rdx
	jz	2f
	movq	0(%rdx), %rsi
	movq	8(%rdx), %rdi
	movq	$512, %rcx
	rep movsq
	movq	16(%rdx), %rdx
	jmp	1b
2:	jmpq	*%r8
	.globl	core_restore_code_end
core_restore_code_end:

/* restore_registers(image CR3 in %r9): on a page of its own, at the image kernel's own address. */
	.balign	4096
	.globl	restore_registers
restore_registers:
	movq	%r9, %cr3
	movq	%cr4, %rax
	movq	%rax, %rdx
	andq	$~X86_CR4_PGE, %rdx
	movq	%rdx, %cr4
	movq	%rax, %cr4
	leaq	hib_saved_regs(%rip), %rax
	movq	0(%rax), %rsp
	movq	8(%rax), %rbp
	movq	16(%rax), %rbx
	movq	24(%rax), %r12
	movq	32(%rax), %r13
	movq	40(%rax), %r14
	movq	48(%rax), %r15
	pushq	56(%rax)
	popfq
	movl	$0, in_suspend(%rip)
	xorl	%eax, %eax
	ret
	.balign	4096

	.section .note.GNU-stack, "", @progbits
