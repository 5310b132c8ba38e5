/*
 * The boot stage: what sits at code32_start. It takes the machine from the
 * loader's hand-off (32-bit protected mode at offset 0, or 64-bit mode on an
 * identity mapping at offset 0x200) to the kernel's startup_64: it builds an
 * identity mapping of the first 4 GiB, enters long mode, moves what the
 * loader handed over out of the kernel's way (handover.cpp), moves the kernel
 * proper to its load address and jumps to it with %rsi = zero page.
 * Position independent: it runs wherever the loader put it.
 */
#include <asm/msr-index.h>

#define KERNEL_LOAD_ADDR 0x1000000
#define STAGE_LOAD_ADDR  0x100000
#define BP_INIT_SIZE     0x260
#define EFER_LME   8
#define X86_CR0_PE 0x00000001
#define X86_CR0_PG 0x80000000
#define X86_CR4_PAE 0x20
#define BP_SCRATCH 0x1e4
/* struct handover_layout (handover.h) */
#define HL_KERNEL_START 0
#define HL_KERNEL_END   8
#define HL_IMAGE_START  16
#define HL_IMAGE_END    24
#define HL_LOW          32
#define HL_HIGH         40
#define HL_BASE         48
#define HL_SIZE         64

	.section .text, "ax"
	.code32
	.globl startup_32
startup_32:
	cld
	cli
	/* A four-byte scratch stack in the zero page finds our own address. */
	leal	(BP_SCRATCH + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$1b, %ebp

	leal	stage_stack_end(%ebp), %esp
	leal	pgtable(%ebp), %edi
	call	build_ident_map32

	movl	%cr4, %eax
	orl	$X86_CR4_PAE, %eax
	movl	%eax, %cr4
	leal	pgtable(%ebp), %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME, %eax
	wrmsr

	/* A GDT with a 64-bit code segment, at its run-time address. */
	leal	gdt64(%ebp), %eax
	movl	%eax, (gdt64_desc + 2)(%ebp)
	lgdt	gdt64_desc(%ebp)

	pushl	$0x10
	leal	.Llong_mode(%ebp), %eax
	pushl	%eax
	movl	%cr0, %eax
	orl	$(X86_CR0_PG | X86_CR0_PE), %eax
	movl	%eax, %cr0
	lret

	/*
	 * 4 GiB identity map with 2 MiB pages at %edi: one top-level page, one
	 * level-3 page, four level-2 pages.
	 */
build_ident_map32:
	pushl	%edi
	movl	$(6 * 1024), %ecx
	xorl	%eax, %eax
	rep stosl
	popl	%edi
	leal	(0x1000 + 7)(%edi), %eax
	movl	%eax, 0(%edi)
	leal	(0x2000 + 7)(%edi), %eax
	movl	$4, %ecx
	leal	0x1000(%edi), %edx
1:	movl	%eax, 0(%edx)
	addl	$0x1000, %eax
	addl	$8, %edx
	decl	%ecx
	jnz	1b
	leal	0x2000(%edi), %edx
	movl	$0x183, %eax		/* present, writable, large; global off */
	xorl	%ebx, %ebx
	movl	$2048, %ecx
1:	movl	%eax, 0(%edx)
	movl	%ebx, 4(%edx)
	addl	$0x200000, %eax
	adcl	$0, %ebx
	addl	$8, %edx
	decl	%ecx
	jnz	1b
	ret

	.code64
	.org	0x200
	.globl startup_64
startup_64:
	/*
	 * 64-bit entry (a kexec loader): the loader's identity mapping covers
	 * the whole init_size from our start, wherever that is, above 4 GiB
	 * too. The kernel proper runs in place, at the first 2 MiB boundary
	 * above its copy here (init_size leaves room for that): a crash
	 * kernel must not touch the memory of the kernel that crashed.
	 */
	cld
	cli
	leaq	stage_stack_end(%rip), %rsp
	leaq	gdt64(%rip), %rax
	movq	%rax, (gdt64_desc + 2)(%rip)
	lgdt	gdt64_desc(%rip)
	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	xorl	%eax, %eax
	movl	%eax, %fs
	movl	%eax, %gs
	leaq	payload(%rip), %r8
	leaq	(0x200000 - 1)(%r8), %rdi
	andq	$~(0x200000 - 1), %rdi
	jmp	.Lmove_kernel

	/* The 32-bit path arrives here with these tables already live. */
.Llong_mode:
	leaq	stage_stack_end(%rip), %rsp
	leaq	gdt64(%rip), %rax
	movq	%rax, (gdt64_desc + 2)(%rip)
	lgdt	gdt64_desc(%rip)
	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	xorl	%eax, %eax
	movl	%eax, %fs
	movl	%eax, %gs

	/*
	 * The kernel will occupy its load address up to the end of its brk
	 * area: init_size counts from where the loader put us. Whatever the
	 * loader left there (the zero page, the command line, the initial RAM
	 * disk, setup_data records) is copied to free RAM first; the zero page
	 * may move with it.
	 */
	movl	%esi, %esi
	subq	$HL_SIZE, %rsp
	movq	$KERNEL_LOAD_ADDR, HL_KERNEL_START(%rsp)
	movl	BP_INIT_SIZE(%rsi), %eax
	addq	$STAGE_LOAD_ADDR, %rax
	movq	%rax, HL_KERNEL_END(%rsp)
	leaq	startup_32(%rip), %rax
	movq	%rax, HL_IMAGE_START(%rsp)
	leaq	payload_end(%rip), %rax
	movq	%rax, HL_IMAGE_END(%rsp)
	movq	$STAGE_LOAD_ADDR, HL_LOW(%rsp)
	movq	$0x100000000, %rax	/* the end of our identity mapping */
	movq	%rax, HL_HIGH(%rsp)
	movq	$0, HL_BASE(%rsp)
	movq	%rsp, %rdi
	call	protect_handover
	movq	%rax, %rsi
	addq	$HL_SIZE, %rsp

	/*
	 * Move the kernel proper to its load address. It lies above us and
	 * the destination is higher still, so copy from the top down; the
	 * image builder checks that the kernel never reaches this code.
	 */
	leaq	payload(%rip), %r8
	movq	$KERNEL_LOAD_ADDR, %rdi
.Lmove_kernel:
	/* %r8 the payload, %rdi its destination. */
	movq	$(payload_end - payload), %rcx
	movq	%rdi, %r10
	cmpq	%r8, %rdi
	je	2f
	jb	1f
	/*
	 * Eight bytes a step (an emulator runs each step of a string move
	 * on its own): from the top, the bytes above the last whole
	 * quadword, then the quadwords.
	 */
	movq	%rcx, %r11
	leaq	-1(%r8, %rcx), %r9
	leaq	-1(%rdi, %rcx), %rdi
	xchgq	%r9, %rsi
	std
	andq	$7, %rcx
	rep movsb
	subq	$7, %rsi
	subq	$7, %rdi
	movq	%r11, %rcx
	shrq	$3, %rcx
	rep movsq
	cld
	movq	%r9, %rsi
	jmp	2f
1:	xchgq	%r8, %rsi
	movq	%rcx, %r11
	shrq	$3, %rcx
	rep movsq
	movq	%r11, %rcx
	andq	$7, %rcx
	rep movsb
	movq	%r8, %rsi
2:
	jmp	*%r10

	.p2align 3
gdt64:
	.quad	0
	.quad	0
	.quad	0x00af9a000000ffff	/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x18: data */
gdt64_end:
	.p2align 3
gdt64_desc:
	.word	gdt64_end - gdt64 - 1
	.quad	0

	.p2align 12
pgtable:
	.fill	6 * 4096, 1, 0
stage_stack:
	.fill	8192, 1, 0
stage_stack_end:

	/* The kernel proper comes last (stage.lds), after handover.cpp's code. */
	.section .payload, "a"
	.p2align 12
payload:
	.incbin	KERNEL_BIN
payload_end:

	.section .note.GNU-stack, "", @progbits
