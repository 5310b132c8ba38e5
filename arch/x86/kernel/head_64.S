/*
 * The first code of the kernel proper. The boot stage enters startup_64 in
 * 64-bit mode, on an identity mapping, at the physical address the image was
 * loaded at, with the zero page's physical address in %rsi. Until the jump
 * to the kernel's virtual address everything here is position independent.
 */
#include <varno/linkage.h>
#include <asm/page.h>
#include <asm/calling.h>
#include <asm/msr-index.h>

#define __KERNEL_CS     0x10
#define __KERNEL_DS     0x18
#define X86_CR4_PSE     0x10
#define X86_CR4_PAE     0x20
#define EFER_SCE        0
#define EFER_NX         11
#define CR0_STATE       0x80050033

#define PGT_FLAGS       0x63    /* present, writable, accessed, dirty */
#define PGT_USER_FLAGS  0x67
#define PMD_FLAGS       0xe3    /* plus large page */
#define KERNEL_PMD      0x1e3   /* plus global */

#define L4_START_KERNEL 511
#define L3_START_KERNEL 510

	.section .head.text, "ax"
	.code64
	.globl startup_64
startup_64:
	/* A stack in the boot task's stack, at its physical address. */
	leaq	(init_thread_union + THREAD_SIZE - 8)(%rip), %rsp
	call	verify_cpu

	/* Load delta: where we are minus where we were linked to be. */
	leaq	_text(%rip), %rbp
	subq	$(_text - __START_KERNEL_map), %rbp
	testl	$(PMD_SIZE - 1), %ebp
	jnz	bad_address
	leaq	_text(%rip), %rax
	shrq	$__PHYSICAL_MASK_SHIFT, %rax
	jnz	bad_address

	/* Move the static kernel mapping by the delta. */
	addq	%rbp, (early_level4_pgt + L4_START_KERNEL * 8)(%rip)
	addq	%rbp, (level3_kernel_pgt + L3_START_KERNEL * 8)(%rip)
	addq	%rbp, (level3_kernel_pgt + 511 * 8)(%rip)
	addq	%rbp, (level2_fixmap_pgt + 506 * 8)(%rip)

	/*
	 * Identity-map the image: top level -> the second page of
	 * early_level4_pgt (level 3) -> the first early_dynamic_pgts page
	 * (level 2) with 2 MiB pages covering _text .. _end - 1.
	 */
	leaq	_text(%rip), %rdi
	leaq	early_level4_pgt(%rip), %rbx

	movq	%rdi, %rax
	shrq	$PGDIR_SHIFT, %rax
	andl	$(PTRS_PER_PGD - 1), %eax
	leaq	(4096 + PGT_FLAGS)(%rbx), %rdx
	movq	%rdx, 0(%rbx, %rax, 8)
	movq	%rdx, 8(%rbx, %rax, 8)

	addq	$4096, %rdx
	movq	%rdi, %rax
	shrq	$PUD_SHIFT, %rax
	andl	$(PTRS_PER_PUD - 1), %eax
	movq	%rdx, 4096(%rbx, %rax, 8)
	incl	%eax
	andl	$(PTRS_PER_PUD - 1), %eax
	movq	%rdx, 4096(%rbx, %rax, 8)

	movq	%rdi, %rax
	shrq	$PMD_SHIFT, %rax		/* first 2 MiB frame */
	leaq	(_end - 1)(%rip), %rcx
	shrq	$PMD_SHIFT, %rcx		/* last 2 MiB frame */
1:	movq	%rax, %rdx
	shlq	$PMD_SHIFT, %rdx
	orq	$PMD_FLAGS, %rdx
	movq	%rax, %r8
	andl	$(PTRS_PER_PMD - 1), %r8d
	movq	%rdx, 8192(%rbx, %r8, 8)
	incq	%rax
	cmpq	%rcx, %rax
	jbe	1b

	/* Move every present large entry of the kernel's level-2 table. */
	leaq	level2_kernel_pgt(%rip), %rdi
	leaq	4096(%rdi), %r8
1:	testb	$1, 0(%rdi)
	jz	2f
	addq	%rbp, 0(%rdi)
2:	addq	$8, %rdi
	cmpq	%r8, %rdi
	jne	1b

	addq	%rbp, phys_base(%rip)

	movq	$(early_level4_pgt - __START_KERNEL_map), %rax
	jmp	1f

	.globl secondary_startup_64
secondary_startup_64:
	call	verify_cpu
	movq	$(init_level4_pgt - __START_KERNEL_map), %rax
1:
	movl	$(X86_CR4_PAE | X86_CR4_PSE), %ecx
	movq	%rcx, %cr4
	addq	phys_base(%rip), %rax
	movq	%rax, %cr3

	/* Leave the identity mapping for the kernel's own addresses. */
	movq	$1f, %rax
	jmp	*%rax
1:
	/* System-call extension; no-execute when the processor has it. */
	movl	$0x80000001, %eax
	cpuid
	movl	%edx, %edi
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_SCE, %eax
	btl	$20, %edi
	jnc	1f
	btsl	$EFER_NX, %eax
	btsq	$63, early_pmd_flags(%rip)
1:	wrmsr

	movl	$CR0_STATE, %eax
	movq	%rax, %cr0

	movq	initial_stack(%rip), %rsp
	pushq	$0
	popfq

	lgdt	early_gdt_descr(%rip)
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %ss
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs

	movl	$MSR_GS_BASE, %ecx
	movl	initial_gs(%rip), %eax
	movl	(initial_gs + 4)(%rip), %edx
	wrmsr

	movq	%rsi, %rdi
	movq	initial_code(%rip), %rax
	pushq	$0			/* no return address for the unwinder */
	pushq	$__KERNEL_CS
	pushq	%rax
	lretq

	/* Restart the boot processor after it was taken offline. */
	.globl start_cpu0
start_cpu0:
	movq	initial_stack(%rip), %rsp
	movq	initial_code(%rip), %rax
	pushq	$0
	pushq	$__KERNEL_CS
	pushq	%rax
	lretq

bad_address:
	hlt
	jmp	bad_address

	/*
	 * verify_cpu: 0 in %eax when this processor can run the kernel.
	 * Clobbers %eax, %ecx, %edx only.
	 */
	.globl verify_cpu
verify_cpu:
	pushfq
	pushq	%rbx
	pushq	%rsi
	pushq	%rdi
	pushq	$0
	popfq

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lverify_bad
	movl	%ebx, %edi		/* vendor, first word */
	movl	%edx, %esi		/* vendor, second word */
	cmpl	$0x756e6547, %edi	/* "Genu" */
	jne	.Lverify_features
	cmpl	$0x49656e69, %esi	/* "ineI" */
	jne	.Lverify_features
	cmpl	$0x6c65746e, %ecx	/* "ntel" */
	jne	.Lverify_features

	/* Intel family 6 model >= 0xd, or family > 6: unmask no-execute. */
	movl	$1, %eax
	cpuid
	movl	%eax, %ebx
	shrl	$8, %ebx
	andl	$0xf, %ebx		/* family */
	movl	%eax, %ecx
	shrl	$4, %ecx
	andl	$0xf, %ecx		/* model */
	cmpl	$0xf, %ebx
	jne	1f
	movl	%eax, %edx
	shrl	$20, %edx
	andl	$0xff, %edx
	addl	%edx, %ebx
1:	cmpl	$6, %ebx
	je	2f
	cmpl	$0xf, %ebx
	jb	3f
2:	movl	%eax, %edx
	shrl	$16, %edx
	andl	$0xf, %edx
	shll	$4, %edx
	addl	%edx, %ecx
3:	cmpl	$6, %ebx
	ja	4f
	jb	.Lverify_features
	cmpl	$0xd, %ecx
	jb	.Lverify_features
4:	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx		/* bit 34: execute-disable disable */
	jnc	.Lverify_features
	wrmsr

.Lverify_features:
	movl	$1, %eax
	cpuid
	andl	$0x07008161, %edx
	cmpl	$0x07008161, %edx
	jne	.Lverify_bad
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lverify_bad
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lverify_bad
	xorl	%eax, %eax
	jmp	1f
.Lverify_bad:
	movl	$1, %eax
1:	popq	%rdi
	popq	%rsi
	popq	%rbx
	popfq
	ret

	/*
	 * 32 early exception stubs of 9 bytes: a dummy error code where the
	 * processor pushes none, then the vector number. trap_init replaces
	 * the gates of the defined exceptions; the reserved vectors 20-31 keep
	 * these, so the stubs and their C side stay out of init memory.
	 */
	.text
	.globl early_idt_handler_array
	.p2align 4
early_idt_handler_array:
	i = 0
	.rept 32
	.if ((0x27d00 >> i) & 1) == 0
	pushq	$0
	.endif
	pushq	$i
	jmp	early_idt_handler_common
	i = i + 1
	.fill early_idt_handler_array + i * 9 - ., 1, 0xcc
	.endr

early_idt_handler_common:
	cld
	incl	early_recursion_flag(%rip)

	/*
	 * Turn the two pushed words and the registers into a pt_regs: the
	 * vector sits where di belongs, so copy it just below the frame
	 * before the registers are stored, then take it into bx, which
	 * keeps it across calls.
	 */
	subq	$RDI, %rsp
	pushq	RDI(%rsp)		/* vector */
	SAVE_REGS offset=8
	popq	%rbx

	cmpq	$14, %rbx
	jnz	10f
	movq	%cr2, %rdi
	call	early_make_pgtable
	testl	%eax, %eax
	jz	20f
10:
	movq	%rsp, %rdi
	movq	%rbx, %rsi
	call	early_fixup_exception
20:
	decl	early_recursion_flag(%rip)
	POP_REGS
	addq	$8, %rsp		/* error code */
	iretq

	.data
	.globl early_recursion_flag
	.p2align 2
early_recursion_flag:
	.long 0

	/* Early page-table pool: early_level4_pgt (8 KiB) then 64 pages. */
	.section .init.data..page_aligned, "aw"
	.p2align 12
	.globl early_level4_pgt
early_level4_pgt:
	.fill	511, 8, 0
	.quad	level3_kernel_pgt - __START_KERNEL_map + PGT_USER_FLAGS
	.fill	512, 8, 0
	.globl early_dynamic_pgts
early_dynamic_pgts:
	.fill	512 * 64, 8, 0

	.data
	.p2align 3
	.globl initial_code, initial_gs, initial_stack, phys_base, early_pmd_flags
initial_code:
	.quad	x86_64_start_kernel
initial_gs:
	.quad	0			/* offset of the boot processor's per-CPU copy */
initial_stack:
	.quad	init_thread_union + THREAD_SIZE - 8
phys_base:
	.quad	0
early_pmd_flags:
	.quad	PMD_FLAGS

	.globl early_gdt_descr
early_gdt_descr:
	.word	16 * 8 - 1
early_gdt_descr_base:
	.quad	gdt_page

	/* The kernel's pgd pair: the kernel pgd, then the shadow pgd of page-table isolation. */
	.section .data..page_aligned, "aw"
	.p2align 13
	.globl init_level4_pgt
init_level4_pgt:
	.quad	level3_ident_pgt - __START_KERNEL_map + PGT_USER_FLAGS
	.fill	271, 8, 0
	.quad	level3_ident_pgt - __START_KERNEL_map + PGT_USER_FLAGS
	.fill	238, 8, 0
	.quad	level3_kernel_pgt - __START_KERNEL_map + PGT_USER_FLAGS
	.fill	512, 8, 0

	.globl level3_ident_pgt
level3_ident_pgt:
	.quad	level2_ident_pgt - __START_KERNEL_map + PGT_USER_FLAGS
	.fill	511, 8, 0

	.globl level2_ident_pgt
level2_ident_pgt:
	i = 0
	.rept 512
	.quad	(i << PMD_SHIFT) + PMD_FLAGS
	i = i + 1
	.endr

	.globl level3_kernel_pgt
level3_kernel_pgt:
	.fill	L3_START_KERNEL, 8, 0
	.quad	level2_kernel_pgt - __START_KERNEL_map + PGT_FLAGS
	.quad	level2_fixmap_pgt - __START_KERNEL_map + PGT_USER_FLAGS

	.globl level2_kernel_pgt
level2_kernel_pgt:
	i = 0
	.rept 512
	.quad	(i << PMD_SHIFT) + KERNEL_PMD
	i = i + 1
	.endr

	.globl level2_fixmap_pgt
level2_fixmap_pgt:
	.fill	506, 8, 0
	.quad	level1_fixmap_pgt - __START_KERNEL_map + PGT_USER_FLAGS
	.fill	5, 8, 0

	.globl level1_fixmap_pgt
level1_fixmap_pgt:
	.fill	512, 8, 0

	/* The boot task's stack. */
	.section .data..init_task, "aw"
	.p2align 14
	.globl init_thread_union
init_thread_union:
	.fill	THREAD_SIZE, 1, 0

	.section .note.GNU-stack, "", @progbits
