/* Small routines that need exact instructions. */
	.text

/*
 * __iowrite32_copy(to = rdi, from = rsi, count = rdx): count 32-bit words,
 * each written to the device exactly once and in order.
 */
	.globl __iowrite32_copy
	.type __iowrite32_copy, @function
	.p2align 4
__iowrite32_copy:
	movq	%rdx, %rcx
	rep movsl
	ret
	.size __iowrite32_copy, . - __iowrite32_copy

/*
 * __fill_rsb: 16 return-predictor entries that point at a speculation trap,
 * then the 16 return addresses are dropped. Changes only rax and rsp.
 */
	.globl __fill_rsb
	.type __fill_rsb, @function
	.p2align 4
__fill_rsb:
	movl	$8, %eax
1:	call	2f
3:	pause
	lfence
	jmp	3b
2:	call	4f
5:	pause
	lfence
	jmp	5b
4:	decl	%eax
	jnz	1b
	addq	$(16 * 8), %rsp
	ret
	.size __fill_rsb, . - __fill_rsb

/*
 * this_cpu_cmpxchg16b_emu: for processors without CMPXCHG16B.
 *	r11 = per-CPU (%gs-relative) address of the 16-byte location,
 *	rax:rdx = old low:high, rbx:rcx = new low:high.
 * ZF set when both halves matched and were replaced, else clear and nothing
 * is written, as the instruction answers. Interrupts are off meanwhile,
 * which is all per-CPU data needs.
 */
	.globl this_cpu_cmpxchg16b_emu
	.type this_cpu_cmpxchg16b_emu, @function
	.p2align 4
this_cpu_cmpxchg16b_emu:
	pushfq
	cli
	cmpq	%gs:(%r11), %rax
	jne	.Lnot_same
	cmpq	%gs:8(%r11), %rdx
	jne	.Lnot_same
	movq	%rbx, %gs:(%r11)
	movq	%rcx, %gs:8(%r11)
	popfq
	cmpq	%rax, %rax	/* ZF set */
	ret
.Lnot_same:
	popfq
	testq	%rsp, %rsp	/* ZF clear: the stack pointer is never 0 */
	ret
	.size this_cpu_cmpxchg16b_emu, . - this_cpu_cmpxchg16b_emu

	.section .note.GNU-stack, "", @progbits
