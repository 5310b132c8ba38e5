/*
 * The real-mode trampoline. A starting processor begins in real mode at a
 * page-aligned address below 1 MiB (the STARTUP vector); this blob is copied
 * there by init_real_mode, and takes the processor through 32-bit protected
 * mode into long mode on the trampoline's own page table, which maps the low
 * memory one to one and the kernel image where the kernel expects it. It
 * then jumps to the kernel's secondary entry, secondary_startup_64.
 *
 * The same copy holds the way back: machine_real_restart_asm takes a
 * processor from the kernel, on the trampoline's page table, out of long
 * mode into real mode and through the BIOS's reset entry.
 *
 * Everything is written against offsets from real_mode_blob; the copy's
 * physical address is added to the 32-bit fields listed in real_mode_relocs.
 *
 * Layout of the copy (each part page aligned):
 *   0x0000  real_mode_header
 *   0x1000  code and descriptor tables (read-only, executable)
 *   0x2000  trampoline_status, trampoline_header, stack (writable)
 *   0x3000  trampoline_pgd
 */
#include <asm/msr-index.h>

#define TR_CS32     0x08
#define TR_CS64     0x10
#define TR_DS       0x18
#define EFER_LME    8
#define X86_CR4_PAE 0x20
#define X86_CR4_PCIDE 0x20000
#define CR0_PE      0x00000001
#define CR0_PG      0x80000000
/* What CR0 holds after a processor reset: caches off, no protection. */
#define CR0_RESET   0x60000010
#define KERNEL32_CS 0x08	/* the kernel GDT's 32-bit code segment */
#define KERNEL_DS   0x18	/* the kernel GDT's flat data segment */
#define RR_CS16     0x08
#define RR_DS16     0x10

#define OFF(x)   ((x) - real_mode_blob)
#define TOFF(x)  ((x) - trampoline_start)
#define PAD_TO(o) .fill (o) - (. - real_mode_blob), 1, 0

	.section .init.rodata, "a"
	.balign 16
	.globl real_mode_blob
real_mode_blob:
	/* real_mode_header: physical addresses after relocation. */
hdr_text_start:		.long OFF(text_start)
hdr_ro_end:		.long OFF(ro_end)
hdr_trampoline_start:	.long OFF(trampoline_start)
hdr_trampoline_status:	.long OFF(tr_status)
hdr_trampoline_header:	.long OFF(tr_header)
hdr_trampoline_pgd:	.long OFF(tr_pgd)
	/* No suspend wake-up code in this blob. */
	.long 0, 0
	/* Entry and segment of the restart code: a far pointer for the kernel's jump. */
hdr_machine_real_restart_asm:	.long OFF(machine_real_restart_asm)
				.long KERNEL32_CS

	PAD_TO(0x1000)
text_start:
	.code16
trampoline_start:
	cli
	wbinvd

	/* CS is the page the STARTUP vector named; address everything from it. */
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	xorl	%esi, %esi
	movw	%ax, %si
	shll	$4, %esi		/* physical address of trampoline_start */

	/* Tell the booting processor that this one got here. */
	movl	$0xa5a5a5a5, TOFF(tr_status)

	lidtl	TOFF(tr_idt)
	lgdtl	TOFF(tr_gdt_desc)

	movl	$CR0_PE, %eax
	movl	%eax, %cr0
	ljmpl	*TOFF(tr_vec32)

	.code32
	.balign 4
startup_32:
	movl	$TR_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs
	leal	TOFF(tr_stack_end)(%esi), %esp

	/* The kernel's CR4 (PAE at least); PCID needs long mode first. */
	movl	TOFF(tr_cr4)(%esi), %eax
	orl	$X86_CR4_PAE, %eax
	andl	$~X86_CR4_PCIDE, %eax
	movl	%eax, %cr4

	leal	TOFF(tr_pgd)(%esi), %eax
	movl	%eax, %cr3

	movl	$MSR_EFER, %ecx
	movl	TOFF(tr_efer)(%esi), %eax
	movl	TOFF(tr_efer + 4)(%esi), %edx
	btsl	$EFER_LME, %eax
	wrmsr

	/* Paging on: long mode active, still in a 32-bit code segment. */
	movl	$(CR0_PG | CR0_PE), %eax
	movl	%eax, %cr0
	ljmpl	*TOFF(tr_vec64)(%esi)

	.code64
	.balign 4
startup_64:
	movl	%esp, %esp		/* the stack is below 4 GiB, identity mapped */
	jmpq	*tr_start(%rip)

	.balign 8
tr_gdt:
	.quad	0
	.quad	0x00cf9b000000ffff	/* TR_CS32: 32-bit code, flat */
	.quad	0x00af9b000000ffff	/* TR_CS64: 64-bit code */
	.quad	0x00cf93000000ffff	/* TR_DS: data, flat */
tr_gdt_end:

	.balign 4
tr_gdt_desc:
	.word	tr_gdt_end - tr_gdt - 1
tr_gdt_base:
	.long	OFF(tr_gdt)
	.balign 4
tr_idt:
	.word	0
	.long	0
	.balign 4
tr_vec32:
	.long	OFF(startup_32)
	.word	TR_CS32
	.balign 4
tr_vec64:
	.long	OFF(startup_64)
	.word	TR_CS64


/*
 * The real-mode restart. Entered by a far jump from the kernel into the
 * 32-bit code segment of the kernel's GDT (compatibility mode), with the
 * trampoline's page table loaded, interrupts off and the restart type in
 * eax. Nothing here uses a stack: the kernel's is not mapped any more.
 * Only the BIOS restart exists, so every type resets through the BIOS.
 */
	.code32
	.balign 4
machine_real_restart_asm:
	movl	$KERNEL_DS, %ecx
	movl	%ecx, %ds
	.byte	0xbe			/* movl $<physical address of the copy>, %esi */
rr_base_imm:
	.long	0

	/* Paging off leaves long mode; clearing EFER (LME, NXE) keeps it left. */
	movl	%cr0, %ecx
	andl	$~CR0_PG, %ecx
	movl	%ecx, %cr0
	movl	$MSR_EFER, %ecx
	xorl	%eax, %eax
	xorl	%edx, %edx
	wrmsr
	movl	%eax, %cr3

	/* A table of 16-bit segments whose code segment starts at the copy. */
	movl	%esi, %eax
	movw	%ax, OFF(rr_gdt) + RR_CS16 + 2(%esi)
	shrl	$16, %eax
	movb	%al, OFF(rr_gdt) + RR_CS16 + 4(%esi)
	movb	%ah, OFF(rr_gdt) + RR_CS16 + 7(%esi)
	lgdtl	OFF(rr_gdt_desc)(%esi)
	ljmpl	$RR_CS16, $OFF(rr_pm16)

	.code16
rr_pm16:
	/* 16-bit protected mode: real-mode limits into every segment register. */
	movw	$RR_DS16, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movw	%ax, %ss
	lidtl	%cs:OFF(rr_idt)

	movl	$CR0_RESET, %eax
	movl	%eax, %cr0
	.byte	0xea			/* ljmpw $<segment of the copy>, $OFF(rr_real) */
	.word	OFF(rr_real)
rr_real_seg:
	.word	0

rr_real:
	/* Real mode. The BIOS finds the CMOS shutdown status the kernel wrote. */
	wbinvd
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movw	%ax, %ss
	ljmpw	$0xf000, $0xfff0

	.balign 8
rr_gdt:
	.quad	0
	.quad	0x00009b000000ffff	/* RR_CS16: 16-bit code, 64 KiB, base patched in */
	.quad	0x000093000000ffff	/* RR_DS16: 16-bit data, 64 KiB at 0 */
rr_gdt_end:
	.balign 4
rr_gdt_desc:
	.word	rr_gdt_end - rr_gdt - 1
rr_gdt_base:
	.long	OFF(rr_gdt)
	.balign 4
rr_idt:
	.word	0x3ff			/* the real-mode interrupt vectors at 0 */
	.long	0

	PAD_TO(0x2000)
ro_end:
tr_status:
	.long	0
	.balign 8
tr_header:
tr_start:	.quad 0
tr_efer:	.quad 0
tr_cr4:		.long 0

	PAD_TO(0x3000)
tr_stack_end:
tr_pgd:
	.fill	4096, 1, 0
	.globl real_mode_blob_end
real_mode_blob_end:

	/* Relocations: 16-bit segment fields, then 32-bit physical addresses. */
	.balign 4
	.globl real_mode_relocs
real_mode_relocs:
	.long	1
	.long	OFF(rr_real_seg)
	.long	12
	.long	OFF(hdr_text_start), OFF(hdr_ro_end), OFF(hdr_trampoline_start)
	.long	OFF(hdr_trampoline_status), OFF(hdr_trampoline_header), OFF(hdr_trampoline_pgd)
	.long	OFF(tr_gdt_base), OFF(tr_vec32), OFF(tr_vec64)
	.long	OFF(hdr_machine_real_restart_asm), OFF(rr_base_imm), OFF(rr_gdt_base)

	.section .note.GNU-stack, "", @progbits
