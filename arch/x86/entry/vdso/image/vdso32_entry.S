/*
 * The 32-bit image's entry points: __kernel_vsyscall, the system-call entry
 * of 32-bit programs (INT 0x80, or SYSENTER or SYSCALL where the boot
 * processor has them), and the signal-return stubs the kernel puts into
 * signal frames. The kernel returns every fast path to int80_landing_pad;
 * a sixth argument travels as the ebp value pushed here.
 */
#include <asm/alternative-asm.h>
#include <asm/cpufeatures.h>

	.section .text.vdso32_entry, "ax"

	.globl __kernel_vsyscall
	.type __kernel_vsyscall, @function
	/* The same entry under a name the image's own code binds to directly. */
	.globl vdso32_vsyscall
	.hidden vdso32_vsyscall
	.balign 32
__kernel_vsyscall:
vdso32_vsyscall:
	.cfi_startproc
	pushl	%ecx
	.cfi_adjust_cfa_offset 4
	.cfi_rel_offset ecx, 0
	pushl	%edx
	.cfi_adjust_cfa_offset 4
	.cfi_rel_offset edx, 0
	pushl	%ebp
	.cfi_adjust_cfa_offset 4
	.cfi_rel_offset ebp, 0

	ALTERNATIVE_2 "", "movl %esp, %ebp; sysenter", X86_FEATURE_SYSENTER32, \
			  "movl %ecx, %ebp; syscall", X86_FEATURE_SYSCALL32

	int	$0x80
	.globl int80_landing_pad
	.hidden int80_landing_pad
int80_landing_pad:
	popl	%ebp
	.cfi_adjust_cfa_offset -4
	.cfi_restore ebp
	popl	%edx
	.cfi_adjust_cfa_offset -4
	.cfi_restore edx
	popl	%ecx
	.cfi_adjust_cfa_offset -4
	.cfi_restore ecx
	ret
	.cfi_endproc
	.size __kernel_vsyscall, . - __kernel_vsyscall

	.org 0x20, 0x90
	.globl __kernel_sigreturn
	.type __kernel_sigreturn, @function
__kernel_sigreturn:
	popl	%eax
	movl	$119, %eax		/* sigreturn */
	int	$0x80
	.size __kernel_sigreturn, . - __kernel_sigreturn

	.org 0x30, 0x90
	.globl __kernel_rt_sigreturn
	.type __kernel_rt_sigreturn, @function
__kernel_rt_sigreturn:
	movl	$173, %eax		/* rt_sigreturn */
	int	$0x80
	.size __kernel_rt_sigreturn, . - __kernel_rt_sigreturn

/*
 * The hardware-capability note: one entry whose mask word the loader
 * reads; the linker script puts this note first in the notes.
 */
	.pushsection .note.hwcap, "a", @note
	.balign 4
	.long 4				/* name size */
	.long 3f - 1f			/* descriptor size */
	.long 2				/* type: hardware capabilities */
	.asciz "GNU"
1:	.long 1				/* entries */
	.globl VDSO32_NOTE_MASK
	.hidden VDSO32_NOTE_MASK
VDSO32_NOTE_MASK:
	.long 0				/* mask */
	.byte 1				/* bit */
	.asciz "nosegneg"
	.balign 4
3:
	.popsection

	.section .note.GNU-stack, "", @progbits
