/*
 * CR3 switches of the entry code for page-table isolation. The kernel runs
 * on the kernel pgd of the pair with PCID 0; user code on the shadow pgd
 * (bit 12) with, when the processor has PCID, the user PCID 0x80.
 *
 * The switches into the kernel are patched out while isolation is off (the
 * jump over them stays, except at the sites of SWITCH_CR3_BEFORE); when on,
 * they look at CR3 itself, so they are right from any context. The switch
 * out uses this CPU's x86_cr3_pcid_user, which is 0 while isolation is off;
 * it is patched out then too.
 */
#pragma once
#include <asm/kaiser.h>
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>

#ifdef __ASSEMBLER__

/* To the kernel tables, if on the shadow ones; clobbers \reg. */
.macro KAISER_KERNEL_CR3 reg:req
	movq	%cr3, \reg
	testq	$KAISER_SHADOW_PGD_OFFSET, \reg
	jz	.Lkaiser_kernel_done_\@
	testq	$X86_CR3_PCID_ASID_USER, \reg
	jz	.Lkaiser_kernel_nopcid_\@
	/* Keep the kernel PCID's translations. */
	btsq	$X86_CR3_PCID_NOFLUSH_BIT, \reg
.Lkaiser_kernel_nopcid_\@:
	andq	$(~KAISER_SWITCH_MASK), \reg
	movq	\reg, %cr3
.Lkaiser_kernel_done_\@:
.endm

.macro SWITCH_TO_KERNEL_CR3 reg:req
	ALTERNATIVE "jmp .Lkaiser_kernel_skip_\@", "", X86_FEATURE_KAISER
	KAISER_KERNEL_CR3 \reg
.Lkaiser_kernel_skip_\@:
.endm

/*
 * To the shadow tables for the return to user mode; clobbers \reg. Kernel
 * GS base loaded. A flush of the user PCID requested since the last exit
 * happens now, once. Patched to a jump over it all while isolation is off,
 * like the switch in.
 */
.macro KAISER_USER_CR3 reg:req
	cmpq	$0, %gs:x86_cr3_pcid_user
	je	.Lkaiser_user_done_\@
	movq	%cr3, \reg
	orq	%gs:x86_cr3_pcid_user, \reg
	movq	\reg, %cr3
	testq	$X86_CR3_PCID_ASID_USER, %gs:x86_cr3_pcid_user
	jz	.Lkaiser_user_done_\@
	btsq	$X86_CR3_PCID_NOFLUSH_BIT, %gs:x86_cr3_pcid_user
.Lkaiser_user_done_\@:
.endm

.macro SWITCH_TO_USER_CR3 reg:req
	ALTERNATIVE "jmp .Lkaiser_user_skip_\@", "", X86_FEATURE_KAISER
	KAISER_USER_CR3 \reg
.Lkaiser_user_skip_\@:
.endm

/*
 * The switch \kind (KERNEL or USER) on \reg, then \insn, for the hottest
 * entry and exit: while isolation is off the site is \insn alone, without
 * even the jump over the switch; once on, it is patched into a jump to the
 * switch and \insn out of line (the section's second subsection), which
 * jump back. \insn is at least 5 bytes long, the size of that jump.
 */
.macro SWITCH_CR3_BEFORE kind:req, reg:req, insn:vararg
	ALTERNATIVE "\insn", "jmp .Lkaiser_switch_\@", X86_FEATURE_KAISER
.Lkaiser_switched_\@:
	.subsection 1
.Lkaiser_switch_\@:
	KAISER_\kind\()_CR3 \reg
	\insn
	jmp	.Lkaiser_switched_\@
	.subsection 0
.endm

/* Paranoid entries: the CR3 they found goes to \save, then to the kernel tables. */
.macro SAVE_AND_SWITCH_TO_KERNEL_CR3 reg:req save:req
	ALTERNATIVE "jmp .Lkaiser_save_done_\@", "", X86_FEATURE_KAISER
	movq	%cr3, \save
	KAISER_KERNEL_CR3 \reg
.Lkaiser_save_done_\@:
.endm

/* Back to the CR3 a paranoid entry found, if it was the shadow one. */
.macro RESTORE_CR3 save:req
	ALTERNATIVE "jmp .Lkaiser_restore_done_\@", "", X86_FEATURE_KAISER
	testq	$KAISER_SHADOW_PGD_OFFSET, \save
	jz	.Lkaiser_restore_done_\@
	testq	$X86_CR3_PCID_ASID_USER, \save
	jz	.Lkaiser_restore_nopcid_\@
	btsq	$X86_CR3_PCID_NOFLUSH_BIT, \save
.Lkaiser_restore_nopcid_\@:
	movq	\save, %cr3
.Lkaiser_restore_done_\@:
.endm

#endif
