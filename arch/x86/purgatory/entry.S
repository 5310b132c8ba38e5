/*
 * purgatory_start: entered from the relocation code with interrupts off,
 * on an identity mapping, with every general register cleared. Loads our
 * own descriptor table and stack, runs purgatory(), then entry64 enters the
 * new kernel with the registers of entry64_regs (filled by the loader).
 */
	.section .text, "ax"
	.code64
	.globl	purgatory_start
purgatory_start:
	leaq	gdt(%rip), %rax
	movq	%rax, (gdt_desc + 2)(%rip)
	lgdt	gdt_desc(%rip)

	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	/* Reload the code segment from our table. */
	leaq	1f(%rip), %rax
	pushq	$0x10
	pushq	%rax
	lretq
1:
	leaq	stack_end(%rip), %rsp
	leaq	purgatory(%rip), %rax
	call	*%rax
	jmp	entry64

	.globl	entry64
entry64:
	leaq	entry64_regs(%rip), %r15
	movq	0x00(%r15), %rax
	movq	0x08(%r15), %rcx
	movq	0x10(%r15), %rdx
	movq	0x18(%r15), %rbx
	movq	0x20(%r15), %rsp
	movq	0x28(%r15), %rbp
	movq	0x30(%r15), %rsi
	movq	0x38(%r15), %rdi
	movq	0x40(%r15), %r8
	movq	0x48(%r15), %r9
	movq	0x50(%r15), %r10
	movq	0x58(%r15), %r11
	movq	0x60(%r15), %r12
	movq	0x68(%r15), %r13
	movq	0x70(%r15), %r14
	pushq	0x80(%r15)		/* rip */
	movq	0x78(%r15), %r15
	ret

	.balign	16
gdt:
	.quad	0
	.quad	0
	.quad	0x00af9a000000ffff	/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x18: data */
gdt_end:
gdt_desc:
	.word	gdt_end - gdt - 1
	.quad	0

	.section .data, "aw"
	.balign	4096
	.globl	entry64_regs
entry64_regs:
	.fill	17, 8, 0		/* rax rcx rdx rbx rsp rbp rsi rdi r8-r15 rip */
	.size	entry64_regs, 136
	.type	entry64_regs, @object
	.balign	16
stack:
	.fill	8192 - 144, 1, 0
	.globl	stack_end
stack_end:

	.section .note.GNU-stack, "", @progbits
