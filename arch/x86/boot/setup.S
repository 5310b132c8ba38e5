/*
 * Real-mode set-up sectors of kernimg. A boot loader that speaks the x86
 * boot protocol loads these sectors below 1 MiB and the rest of the file
 * (the boot stage and the kernel) at 1 MiB, fills in the header and jumps
 * to offset 0x200. We build the zero page, read the firmware memory map,
 * switch to 32-bit protected mode and enter the boot stage at code32_start
 * with %esi pointing at the zero page.
 */
#define ZERO_PAGE      0x6000		/* offset of the zero page in our segment */
#define HDR_START      0x1f1
#define HDR_END        0x268
#define BP_E820_ENTRIES 0x1e8
#define BP_E820_MAP    0x2d0
#define E820MAX        128
#define SMAP           0x534d4150

	.code16
	.section .bstext, "ax"
	.globl _start
_start:
	/* Not bootable from a disk: say so through the BIOS and stop. */
	ljmp	$0x07c0, $1f
1:	movw	%cs, %ax
	movw	%ax, %ds
	movw	$nodisk_msg, %si
2:	lodsb
	testb	%al, %al
	jz	3f
	movb	$0x0e, %ah
	movw	$7, %bx
	int	$0x10
	jmp	2b
3:	cli
	hlt
	jmp	3b
nodisk_msg:
	.asciz	"kernimg needs a boot loader.\r\n"

	.org	HDR_START
hdr:
setup_sects:	.byte	0		/* filled in by the image builder */
root_flags:	.word	1
syssize:	.long	0		/* filled in by the image builder */
ram_size:	.word	0
vid_mode:	.word	0xffff
root_dev:	.word	0
boot_flag:	.word	0xaa55

	.org	0x200
	.byte	0xeb			/* short jump over the header */
	.byte	start_of_setup - 1f
1:	.ascii	"HdrS"
	.word	0x020d			/* protocol version */
realmode_swtch:	.long	0
start_sys_seg:	.word	0x1000
		.word	kernel_version - 0x200
type_of_loader:	.byte	0
loadflags:	.byte	0x01		/* loaded high, at 1 MiB */
setup_move_size: .word	0x8000
code32_start:	.long	0x100000
ramdisk_image:	.long	0
ramdisk_size:	.long	0
bootsect_kludge: .long	0
heap_end_ptr:	.word	0x5e00
ext_loader_ver:	.byte	0
ext_loader_type: .byte	0
cmd_line_ptr:	.long	0
initrd_addr_max: .long	0x7fffffff
kernel_alignment: .long	0x200000
relocatable_kernel: .byte 0
min_alignment:	.byte	21
xloadflags:	.word	1		/* 64-bit entry at 0x200 into the stage */
cmdline_size:	.long	2047
hardware_subarch: .long	0
hardware_subarch_data: .quad 0
payload_offset:	.long	0
payload_length:	.long	0
setup_data:	.quad	0
pref_address:	.quad	0x1000000
init_size:	.long	0		/* filled in by the image builder */
handover_offset: .long	0

kernel_version:
	.ascii	VARNO_KERNEL_VERSION
	.byte	0

start_of_setup:
	cli
	cld
	/* The loader enters with %cs = %ds + 0x20; make %cs match %ds. */
	pushw	%ds
	pushw	$1f
	lretw
1:	movw	%ds, %ax
	movw	%ax, %es
	movw	%ax, %ss
	movw	$0xfff0, %sp

	/* Zero page: cleared, then the set-up header copied into place. */
	movw	$ZERO_PAGE, %di
	movw	$2048, %cx
	xorw	%ax, %ax
	rep stosw
	movw	$HDR_START, %si
	movw	$(ZERO_PAGE + HDR_START), %di
	movw	$(HDR_END - HDR_START), %cx
	rep movsb

	/* Firmware memory map (int 15h, e820). */
	xorl	%ebx, %ebx
	xorw	%bp, %bp
	movw	$(ZERO_PAGE + BP_E820_MAP), %di
2:	movl	$0xe820, %eax
	movl	$SMAP, %edx
	movl	$20, %ecx
	int	$0x15
	jc	3f
	cmpl	$SMAP, %eax
	jne	3f
	addw	$20, %di
	incw	%bp
	cmpw	$E820MAX, %bp
	jae	3f
	testl	%ebx, %ebx
	jnz	2b
3:	movw	%bp, %ax
	movb	%al, (ZERO_PAGE + BP_E820_ENTRIES)

	/* Address line 20, the fast way. */
	inb	$0x92, %al
	orb	$0x02, %al
	andb	$0xfe, %al
	outb	%al, $0x92

	/* Linear addresses of our GDT, the 32-bit code and the zero page. */
	xorl	%ebx, %ebx
	movw	%ds, %bx
	shll	$4, %ebx
	addl	%ebx, gdt_desc + 2
	addl	%ebx, pm_entry
	leal	ZERO_PAGE(%ebx), %esi

	lgdtl	gdt_desc
	movl	%cr0, %eax
	orl	$1, %eax
	movl	%eax, %cr0
	ljmpl	*pm_entry

	.code32
protected_mode:
	movl	$0x18, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	movl	0x214(%esi), %eax		/* code32_start */
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	jmp	*%eax

	.p2align 3
gdt:
	.quad	0
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x10: flat 32-bit code */
	.quad	0x00cf92000000ffff	/* 0x18: flat data */
gdt_end:
gdt_desc:
	.word	gdt_end - gdt - 1
	.long	gdt
pm_entry:
	.long	protected_mode
	.word	0x10

	.section .note.GNU-stack, "", @progbits
