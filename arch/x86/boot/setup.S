/*
 * Real-mode set-up sectors of kernimg. A boot loader that speaks the x86
 * boot protocol loads these sectors below 1 MiB and the rest of the file
 * (the boot stage and the kernel) at 1 MiB, fills in the header and jumps
 * to offset 0x200. We check that the processor and the memory can run the
 * kernel (saying why not on the screen and, when the command line asks for
 * a serial console, on that port, since nothing else can yet), build the
 * zero page, read the firmware memory map, switch to 32-bit protected mode
 * and enter the boot stage at code32_start with %esi pointing at the zero
 * page.
 */
#define ZERO_PAGE      0x6000		/* offset of the zero page in our segment */
#define HDR_START      0x1f1
#define HDR_END        0x268
#define BP_E820_ENTRIES 0x1e8
#define BP_E820_MAP    0x2d0
#define BP_EDID_INFO   0x140
#define SI_BASE        ZERO_PAGE	/* screen_info is the first thing in the zero page */
#define VBE_INFO       0x7000		/* scratch buffers between the zero page and the stack */
#define VBE_MODE_INFO  0x7200
#define VESA_FIRST     0x0200		/* vid_mode 0x200 + n: VESA mode n */
#define VESA_END       0x0800
#define E820MAX        128
#define SMAP           0x534d4150
#define E820_RAM       1
/* CPUID leaf 1 %edx: fpu, msr, pae, cx8, cmov, fxsr, sse, sse2. */
#define REQUIRED_EDX   0x07008161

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
xloadflags:	.word	3		/* 64-bit entry at 0x200 into the stage; loadable above 4 GiB */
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

	call	serial_setup
	call	check_cpu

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
	call	check_memory
	call	video_setup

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

	.code16
/*
 * The serial console named on the command line ("earlyprintk=serial[,ttySn]",
 * "earlyprintk=ttySn" or "console=ttySn", n = 0 or 1), programmed as the
 * kernel's early console will be: 9600 baud, 8 bits, no parity.
 */
serial_setup:
	movl	cmd_line_ptr, %eax
	testl	%eax, %eax
	jz	9f
	cmpl	$0xff000, %eax		/* out of real-mode reach */
	jae	9f
	movl	%eax, %edx
	shrl	$4, %edx
	movw	%dx, %fs
	andw	$0xf, %ax
	movw	%ax, %si
	movw	%ax, %bp		/* start of the line */
1:	cmpb	$0, %fs:(%si)
	je	9f
	cmpw	%bp, %si
	je	2f
	cmpb	$' ', %fs:-1(%si)
	jne	3f
2:	movw	$s_early_serial, %di
	call	cmdline_match
	jnc	4f
	movw	$s_early_ttys, %di
	call	cmdline_match
	jnc	5f
	movw	$s_console_ttys, %di
	call	cmdline_match
	jnc	5f
3:	incw	%si
	jmp	1b
4:	movw	%bx, %si		/* "earlyprintk=serial": ttyS0 unless ",ttySn" follows */
	movw	$0x3f8, %dx
	movw	$s_comma_ttys, %di
	call	cmdline_match
	jc	6f
5:	movw	$0x3f8, %dx		/* %bx at the unit number */
	cmpb	$'1', %fs:(%bx)
	jne	6f
	movw	$0x2f8, %dx
6:	movw	%dx, serial_port
	movw	%dx, %bx
	leaw	3(%bx), %dx
	movb	$0x80, %al		/* divisor latch */
	outb	%al, %dx
	movw	%bx, %dx
	movb	$12, %al		/* 115200 / 9600 */
	outb	%al, %dx
	leaw	1(%bx), %dx
	xorb	%al, %al
	outb	%al, %dx
	leaw	3(%bx), %dx
	movb	$3, %al			/* 8n1, latch off */
	outb	%al, %dx
	leaw	1(%bx), %dx
	xorb	%al, %al		/* no interrupts */
	outb	%al, %dx
	leaw	2(%bx), %dx
	outb	%al, %dx		/* no FIFO */
	leaw	4(%bx), %dx
	movb	$3, %al			/* DTR, RTS */
	outb	%al, %dx
9:	ret

/* Whether the command line at %fs:%si starts with the string at %di: CF clear and %bx past it. */
cmdline_match:
	movw	%si, %bx
1:	movb	(%di), %al
	testb	%al, %al
	jz	2f
	cmpb	%fs:(%bx), %al
	jne	3f
	incw	%bx
	incw	%di
	jmp	1b
2:	clc
	ret
3:	stc
	ret

/* One character in %al, on the screen and the serial console; "\n" ends a line. */
putc:
	pushw	%ax
	pushw	%bx
	pushw	%cx
	pushw	%dx
	cmpb	$'\n', %al
	jne	1f
	movb	$'\r', %al
	call	putc
	movb	$'\n', %al
1:	movb	%al, %cl
	pushw	%cx			/* some firmware loses these in int 0x10 */
	pushw	%si
	pushw	%di
	pushw	%bp
	movb	$0x0e, %ah
	movw	$7, %bx
	int	$0x10
	popw	%bp
	popw	%di
	popw	%si
	popw	%cx
	movw	serial_port, %dx
	testw	%dx, %dx
	jz	3f
	addw	$5, %dx			/* line status: wait (boundedly) for room */
	movw	$0xffff, %bx
2:	inb	%dx, %al
	testb	$0x20, %al
	jnz	4f
	decw	%bx
	jnz	2b
4:	subw	$5, %dx
	movb	%cl, %al
	outb	%al, %dx
3:	popw	%dx
	popw	%cx
	popw	%bx
	popw	%ax
	ret

/* The string at %si. */
puts:
	pushw	%ax
	pushw	%si
1:	lodsb
	testb	%al, %al
	jz	2f
	call	putc
	jmp	1b
2:	popw	%si
	popw	%ax
	ret

/* %eax in decimal. */
putdec:
	pushl	%eax
	pushl	%ecx
	pushl	%edx
	xorw	%cx, %cx
	movl	$10, %ebx
1:	xorl	%edx, %edx
	divl	%ebx
	pushw	%dx
	incw	%cx
	testl	%eax, %eax
	jnz	1b
2:	popw	%ax
	addb	$'0', %al
	call	putc
	loop	2b
	popl	%edx
	popl	%ecx
	popl	%eax
	ret

/* Says %si and stops the machine for good. */
die:
	call	puts
	cli
1:	hlt
	jmp	1b

/*
 * The kernel runs in long mode and relies on what every x86-64 processor
 * has (REQUIRED_EDX); an older processor gets a list of what it lacks.
 */
check_cpu:
	pushfl
	popl	%eax
	movl	%eax, %ecx
	xorl	$0x200000, %eax		/* a processor with CPUID lets us flip ID */
	pushl	%eax
	popfl
	pushfl
	popl	%eax
	pushl	%ecx
	popfl
	xorl	%ecx, %eax
	testl	$0x200000, %eax
	jz	8f
	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	8f
	movl	$1, %eax
	cpuid
	notl	%edx
	andl	$REQUIRED_EDX, %edx
	movl	%edx, %edi		/* missing leaf-1 features */
	xorw	%bp, %bp		/* long mode missing? */
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	1f
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jc	2f
1:	incw	%bp
2:	testl	%edi, %edi
	jnz	3f
	testw	%bp, %bp
	jnz	3f
	ret
3:	movw	$s_cpu_lacks, %si
	call	puts
	movw	$cpu_features, %si
4:	lodsw				/* the bit number, then the name */
	cmpw	$0xffff, %ax
	je	6f
	movzwl	%ax, %eax
	btl	%eax, %edi
	jnc	5f
	call	puts
5:	lodsb				/* past the name */
	testb	%al, %al
	jnz	5b
	jmp	4b
6:	testw	%bp, %bp
	jz	7f
	movw	$s_lm, %si
	call	puts
7:	movw	$s_cpu_end, %si
	jmp	die
8:	movw	$s_cpu_lacks, %si
	call	puts
	movw	$s_cpuid, %si
	call	puts
	jmp	7b

/*
 * The boot stage moves the kernel to 16 MiB: RAM must run without a gap
 * from 1 MiB (where the loader put it) to the end of the kernel there, its
 * zeroed data and early page-table space included (init_size counts from
 * code32_start). The kernel takes its first allocations from what it finds
 * in the memory map, so that is all it needs to start. Without a firmware
 * memory map we cannot tell, and go on.
 */
check_memory:
	cmpb	$0, (ZERO_PAGE + BP_E820_ENTRIES)
	je	9f
	movl	code32_start, %edx
	addl	init_size, %edx		/* %edx: end of what we need */
	movl	$0x100000, %eax		/* %eax: end of RAM reached from 1 MiB */
1:	movw	$(ZERO_PAGE + BP_E820_MAP), %si
	movzbw	(ZERO_PAGE + BP_E820_ENTRIES), %cx
2:	cmpl	$E820_RAM, 16(%si)
	jne	4f
	cmpl	$0, 4(%si)		/* starts above 4 GiB */
	jne	4f
	cmpl	%eax, (%si)		/* starts after what we reached */
	ja	4f
	movl	(%si), %ebx
	addl	8(%si), %ebx
	jc	3f
	cmpl	$0, 12(%si)
	je	5f
3:	movl	$0xffffffff, %ebx	/* reaches past 4 GiB */
5:	cmpl	%eax, %ebx
	jbe	4f
	movl	%ebx, %eax		/* grew: look at every entry again */
	jmp	1b
4:	addw	$20, %si
	loop	2b
	cmpl	%edx, %eax
	jae	9f
	pushl	%eax
	movw	$s_mem_need, %si
	call	puts
	movl	%edx, %eax
	addl	$0xfffff, %eax
	shrl	$20, %eax
	call	putdec
	movw	$s_mem_have, %si
	call	puts
	popl	%eax
	shrl	$20, %eax
	call	putdec
	movw	$s_mem_end, %si
	jmp	die
9:	ret

/*
 * The display, as the kernel's consoles will find it in screen_info: the
 * text mode the firmware left (size, cursor, adapter kind and font height),
 * or, when the loader's vid_mode names a VESA mode (the "vga=" option: 0x200
 * plus the VESA mode number), that graphics mode with its linear frame
 * buffer. A VESA mode that cannot be set leaves the text mode. The monitor's
 * EDID block is read through the VESA BIOS where it offers one.
 */
video_setup:
	pushal
	call	store_text_mode
	movw	vid_mode, %ax
	cmpw	$VESA_FIRST, %ax
	jb	1f
	cmpw	$VESA_END, %ax
	jae	1f
	call	vesa_setup
	jnc	1f
	movw	$s_vesa_fail, %si
	call	puts
1:	call	edid_setup
	popal
	ret

store_text_mode:
	movb	$0x03, %ah		/* cursor of page 0: %dh row, %dl column */
	xorb	%bh, %bh
	int	$0x10
	movb	%dl, (SI_BASE + 0x00)	/* orig_x */
	movb	%dh, (SI_BASE + 0x01)	/* orig_y */
	movb	$0x0f, %ah		/* %al mode, %ah columns, %bh page */
	int	$0x10
	andb	$0x7f, %al
	movb	%al, (SI_BASE + 0x06)	/* orig_video_mode */
	movb	%ah, (SI_BASE + 0x07)	/* orig_video_cols */
	movb	%bh, (SI_BASE + 0x04)	/* orig_video_page */
	movw	$0x1200, %ax		/* EGA information: %bl stays 0x10 without EGA */
	movw	$0x0010, %bx
	int	$0x10
	movw	%bx, (SI_BASE + 0x0a)	/* orig_video_ega_bx */
	cmpb	$0x10, %bl
	je	2f
	xorw	%ax, %ax		/* EGA or better: rows and font height from the BIOS data area */
	movw	%ax, %fs
	movb	%fs:0x484, %al
	incb	%al
	movb	%al, (SI_BASE + 0x0e)	/* orig_video_lines */
	movw	%fs:0x485, %ax
	movw	%ax, (SI_BASE + 0x10)	/* orig_video_points */
	movw	$0x1a00, %ax		/* display combination: answered by VGA only */
	int	$0x10
	cmpb	$0x1a, %al
	jne	1f
	movb	$1, (SI_BASE + 0x0f)	/* orig_video_isVGA */
1:	ret
2:	movb	$25, (SI_BASE + 0x0e)	/* MDA or CGA */
	movw	$8, (SI_BASE + 0x10)
	cmpb	$7, (SI_BASE + 0x06)
	jne	1b
	movw	$14, (SI_BASE + 0x10)
	ret

/* VESA BIOS 2.0 or later present: CF clear, the controller information at VBE_INFO. */
vbe_probe:
	movw	$VBE_INFO, %di
	movw	$256, %cx
	xorw	%ax, %ax
	rep stosw
	movl	$0x32454256, VBE_INFO	/* "VBE2": ask for the 2.0 record */
	movw	$VBE_INFO, %di
	movw	$0x4f00, %ax
	int	$0x10
	pushw	%ds			/* some BIOSes lose %es */
	popw	%es
	cmpw	$0x004f, %ax
	jne	1f
	cmpl	$0x41534556, VBE_INFO	/* "VESA" */
	jne	1f
	cmpw	$0x0200, (VBE_INFO + 4)
	jb	1f
	clc
	ret
1:	stc
	ret

/* Sets VESA mode vid_mode - VESA_FIRST with its linear frame buffer; CF set when it cannot. */
vesa_setup:
	call	vbe_probe
	jc	9f
	movw	$VBE_MODE_INFO, %di
	movw	$128, %cx
	xorw	%ax, %ax
	rep stosw
	movw	vid_mode, %cx
	subw	$VESA_FIRST, %cx
	movw	$VBE_MODE_INFO, %di
	movw	$0x4f01, %ax
	int	$0x10
	pushw	%ds
	popw	%es
	cmpw	$0x004f, %ax
	jne	9f
	movw	VBE_MODE_INFO, %ax	/* supported, colour, graphics, linear frame buffer */
	andw	$0x0099, %ax
	cmpw	$0x0099, %ax
	jne	9f
	movb	(VBE_MODE_INFO + 0x1b), %al	/* memory model: packed pixel or direct colour */
	cmpb	$4, %al
	je	1f
	cmpb	$6, %al
	jne	9f
1:	movw	vid_mode, %bx
	subw	$VESA_FIRST, %bx
	orw	$0x4000, %bx		/* linear frame buffer */
	movw	$0x4f02, %ax
	int	$0x10
	pushw	%ds
	popw	%es
	cmpw	$0x004f, %ax
	jne	9f
	movb	$0x23, (SI_BASE + 0x0f)	/* orig_video_isVGA: linear frame buffer */
	movw	(VBE_MODE_INFO + 0x12), %ax
	movw	%ax, (SI_BASE + 0x12)	/* lfb_width */
	movw	(VBE_MODE_INFO + 0x14), %ax
	movw	%ax, (SI_BASE + 0x14)	/* lfb_height */
	movzbw	(VBE_MODE_INFO + 0x19), %ax
	movw	%ax, (SI_BASE + 0x16)	/* lfb_depth */
	movl	(VBE_MODE_INFO + 0x28), %eax
	movl	%eax, (SI_BASE + 0x18)	/* lfb_base */
	movzwl	(VBE_INFO + 0x12), %eax
	movl	%eax, (SI_BASE + 0x1c)	/* lfb_size, in 64 KiB units */
	movw	(VBE_MODE_INFO + 0x10), %ax
	movw	%ax, (SI_BASE + 0x24)	/* lfb_linelength */
	cmpb	$6, (VBE_MODE_INFO + 0x1b)
	jne	2f
	movl	(VBE_MODE_INFO + 0x1f), %eax	/* direct colour: the field sizes and positions */
	movl	%eax, (SI_BASE + 0x26)
	movl	(VBE_MODE_INFO + 0x23), %eax
	movl	%eax, (SI_BASE + 0x2a)
	jmp	3f
2:	movb	$6, (SI_BASE + 0x26)	/* 8-bit palette through the 6-bit DAC */
	movb	$6, (SI_BASE + 0x28)
	movb	$6, (SI_BASE + 0x2a)
3:	movzbw	(VBE_MODE_INFO + 0x1d), %ax
	incw	%ax
	movw	%ax, (SI_BASE + 0x32)	/* pages */
	movw	VBE_MODE_INFO, %ax
	movw	%ax, (SI_BASE + 0x34)	/* vesa_attributes */
	movl	(VBE_INFO + 0x0a), %eax
	movl	%eax, (SI_BASE + 0x36)	/* capabilities */
	movw	$0x4f0a, %ax		/* protected-mode interface */
	xorw	%bx, %bx
	xorw	%di, %di
	int	$0x10
	cmpw	$0x004f, %ax
	jne	4f
	movw	%es, (SI_BASE + 0x2e)	/* vesapm_seg */
	movw	%di, (SI_BASE + 0x30)	/* vesapm_off */
4:	pushw	%ds
	popw	%es
	clc
	ret
9:	stc
	ret

/* The monitor's EDID block through the VESA BIOS's display data channel, where there is one. */
edid_setup:
	call	vbe_probe
	jc	9f
	movw	$0x4f15, %ax		/* DDC capabilities */
	xorw	%bx, %bx
	xorw	%cx, %cx
	xorw	%di, %di
	int	$0x10
	pushw	%ds
	popw	%es
	cmpw	$0x004f, %ax
	jne	9f
	movw	$0x4f15, %ax		/* read block 0 */
	movw	$1, %bx
	xorw	%cx, %cx
	xorw	%dx, %dx
	movw	$(ZERO_PAGE + BP_EDID_INFO), %di
	int	$0x10
	pushw	%ds
	popw	%es
	cmpw	$0x004f, %ax
	je	9f
	movw	$(ZERO_PAGE + BP_EDID_INFO), %di	/* a failed read leaves nothing behind */
	movw	$64, %cx
	xorw	%ax, %ax
	rep stosw
9:	ret

serial_port:	.word	0
s_early_serial:	.asciz	"earlyprintk=serial"
s_early_ttys:	.asciz	"earlyprintk=ttyS"
s_console_ttys:	.asciz	"console=ttyS"
s_comma_ttys:	.asciz	",ttyS"
s_cpu_lacks:	.asciz	"This processor cannot run this kernel, which needs a 64-bit x86 processor. It lacks:"
s_cpuid:	.asciz	" cpuid"
s_lm:		.asciz	" long mode"
s_cpu_end:	.asciz	".\nStopped.\n"
s_mem_need:	.asciz	"Not enough memory to boot: this kernel needs "
s_mem_have:	.asciz	" MiB of RAM, this machine has "
s_mem_end:	.asciz	" MiB.\nStopped.\n"
s_vesa_fail:	.asciz	"vga=: this video mode cannot be set; staying in text mode.\n"
cpu_features:
	.word	0
	.asciz	" fpu"
	.word	5
	.asciz	" msr"
	.word	6
	.asciz	" pae"
	.word	8
	.asciz	" cx8"
	.word	15
	.asciz	" cmov"
	.word	24
	.asciz	" fxsr"
	.word	25
	.asciz	" sse"
	.word	26
	.asciz	" sse2"
	.word	0xffff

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
