/*
 * Block copies to and from user memory: copy_user_generic_unrolled (the
 * default), copy_user_generic_string ("rep_good") and
 * copy_user_enhanced_fast_string ("erms"), selected once at boot by patching
 * the call sites; and __copy_user_nocache, which bypasses the cache.
 *
 * In: %rdi = destination, %rsi = source, %edx = length.
 * Out: %eax = bytes not copied (0 on success).
 *
 * Source and destination stay put within a 64-byte block and advance only
 * after it, so a fault anywhere in a block leaves a remainder of one
 * subtraction: the fix-ups compute the bytes left from the loop counters and
 * hand the rest to copy_user_handle_tail, which goes on byte by byte up to
 * the first byte that really faults and zeroes what a kernel buffer missed.
 */
#include <varno/linkage.h>
#include "usercopy_asm.h"

/*
 * Align the destination to 8 bytes with single-byte moves (%edx >= 8 here).
 * A fault leaves %edx plus the bytes of this step not yet moved.
 */
.macro ALIGN_DESTINATION
	movl	%edi, %ecx
	andl	$7, %ecx
	jz	102f
	subl	$8, %ecx
	negl	%ecx
	subl	%ecx, %edx
100:	movb	(%rsi), %al
101:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	100b
	jmp	102f
103:	addl	%ecx, %edx
	jmp	copy_user_handle_tail
	UACCESS_EXTABLE 100b, 103b
	UACCESS_EXTABLE 101b, 103b
102:
.endm

/*
 * One 64-byte block, eight word loads each stored with \store (movq, or
 * movnti past the cache); a fault in any of them goes to \fixup with the
 * block unfinished. %rsi and %rdi move on only after the whole block.
 */
.macro COPY_BLOCK store, fixup
201:	movq	(%rsi), %r8
202:	movq	1*8(%rsi), %r9
203:	movq	2*8(%rsi), %r10
204:	movq	3*8(%rsi), %r11
205:	\store	%r8, (%rdi)
206:	\store	%r9, 1*8(%rdi)
207:	\store	%r10, 2*8(%rdi)
208:	\store	%r11, 3*8(%rdi)
209:	movq	4*8(%rsi), %r8
210:	movq	5*8(%rsi), %r9
211:	movq	6*8(%rsi), %r10
212:	movq	7*8(%rsi), %r11
213:	\store	%r8, 4*8(%rdi)
214:	\store	%r9, 5*8(%rdi)
215:	\store	%r10, 6*8(%rdi)
216:	\store	%r11, 7*8(%rdi)
	UACCESS_EXTABLE 201b, \fixup
	UACCESS_EXTABLE 202b, \fixup
	UACCESS_EXTABLE 203b, \fixup
	UACCESS_EXTABLE 204b, \fixup
	UACCESS_EXTABLE 205b, \fixup
	UACCESS_EXTABLE 206b, \fixup
	UACCESS_EXTABLE 207b, \fixup
	UACCESS_EXTABLE 208b, \fixup
	UACCESS_EXTABLE 209b, \fixup
	UACCESS_EXTABLE 210b, \fixup
	UACCESS_EXTABLE 211b, \fixup
	UACCESS_EXTABLE 212b, \fixup
	UACCESS_EXTABLE 213b, \fixup
	UACCESS_EXTABLE 214b, \fixup
	UACCESS_EXTABLE 215b, \fixup
	UACCESS_EXTABLE 216b, \fixup
	leaq	64(%rsi), %rsi
	leaq	64(%rdi), %rdi
.endm

	.text

ENTRY(copy_user_generic_unrolled)
	ASM_STAC
	cmpl	$8, %edx
	jb	20f
	ALIGN_DESTINATION
	movl	%edx, %ecx
	andl	$63, %edx
	shrl	$6, %ecx
	jz	.L_copy_short_string
.L_copy_block:
	COPY_BLOCK movq, 30f
	decl	%ecx
	jnz	.L_copy_block
.L_copy_short_string:
	/* Under 8 bytes the count is already the byte loop's. */
	movl	%edx, %ecx
	shrl	$3, %ecx
	jz	20f
	andl	$7, %edx
18:	movq	(%rsi), %r8
19:	movq	%r8, (%rdi)
	leaq	8(%rsi), %rsi
	leaq	8(%rdi), %rdi
	decl	%ecx
	jnz	18b
	/* The byte loop counts the bytes left in the count itself. */
20:	andl	%edx, %edx
	jz	23f
21:	movb	(%rsi), %al
22:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%edx
	jnz	21b
23:	xorl	%eax, %eax
	ASM_CLAC
	ret

	/* Blocks not finished, this one included, times 64, plus len mod 64. */
30:	shll	$6, %ecx
	addl	%ecx, %edx
	jmp	60f
	/* Words not finished times 8, plus len mod 8. */
40:	leal	(%rdx,%rcx,8), %edx
	jmp	60f
	/* Bytes not finished: the count already says so. */
60:	jmp	copy_user_handle_tail

	UACCESS_EXTABLE 18b, 40b
	UACCESS_EXTABLE 19b, 40b
	UACCESS_EXTABLE 21b, 60b
	UACCESS_EXTABLE 22b, 60b
ENDPROC(copy_user_generic_unrolled)

/* Fast string moves: one word move for the bulk, one byte move for the rest. */
ENTRY(copy_user_generic_string)
	ASM_STAC
	cmpl	$8, %edx
	jb	2f
	ALIGN_DESTINATION
	movl	%edx, %ecx
	shrl	$3, %ecx
	andl	$7, %edx
1:	rep movsq
2:	movl	%edx, %ecx
3:	rep movsb
	xorl	%eax, %eax
	ASM_CLAC
	ret

11:	leal	(%rdx,%rcx,8), %ecx
12:	movl	%ecx, %edx
	jmp	copy_user_handle_tail

	UACCESS_EXTABLE 1b, 11b
	UACCESS_EXTABLE 3b, 12b
ENDPROC(copy_user_generic_string)

/*
 * Enhanced byte moves: one byte move for the whole length. Short copies go
 * through the unrolled word and byte loops, where starting a string move
 * costs more than it saves.
 */
ENTRY(copy_user_enhanced_fast_string)
	ASM_STAC
	cmpl	$64, %edx
	jb	.L_copy_short_string
	movl	%edx, %ecx
1:	rep movsb
	xorl	%eax, %eax
	ASM_CLAC
	ret

12:	movl	%ecx, %edx
	jmp	copy_user_handle_tail

	UACCESS_EXTABLE 1b, 12b
ENDPROC(copy_user_enhanced_fast_string)

/*
 * Copy with non-temporal stores, for data the kernel will not read soon.
 * The stores are fenced before returning, and before handing a fault to the
 * tail routine, so they are ordered ahead of whatever the caller does next.
 */
ENTRY(__copy_user_nocache)
	ASM_STAC
	cmpl	$8, %edx
	jb	.L_4b_nocache_copy_entry
	ALIGN_DESTINATION
	movl	%edx, %ecx
	andl	$63, %edx
	shrl	$6, %ecx
	jz	.L_8b_nocache_copy_entry
.L_4x8b_nocache_copy_loop:
	COPY_BLOCK movnti, .L_fixup_4x8b_copy
	decl	%ecx
	jnz	.L_4x8b_nocache_copy_loop
.L_8b_nocache_copy_entry:
	movl	%edx, %ecx
	andl	$7, %edx
	shrl	$3, %ecx
	jz	.L_4b_nocache_copy_entry
.L_8b_nocache_copy_loop:
20:	movq	(%rsi), %r8
21:	movnti	%r8, (%rdi)
	leaq	8(%rsi), %rsi
	leaq	8(%rdi), %rdi
	decl	%ecx
	jnz	.L_8b_nocache_copy_loop
.L_4b_nocache_copy_entry:
	andl	%edx, %edx
	jz	.L_finish_copy
	/* A 4-byte non-temporal store only to a 4-byte aligned destination. */
	movl	%edi, %ecx
	andl	$3, %ecx
	jnz	.L_1b_cache_copy_entry
	movl	%edx, %ecx
	andl	$3, %edx
	shrl	$2, %ecx
	jz	.L_1b_cache_copy_entry
30:	movl	(%rsi), %r8d
31:	movnti	%r8d, (%rdi)
	leaq	4(%rsi), %rsi
	leaq	4(%rdi), %rdi
	andl	%edx, %edx
	jz	.L_finish_copy
.L_1b_cache_copy_entry:
	movl	%edx, %ecx
.L_1b_cache_copy_loop:
40:	movb	(%rsi), %al
41:	movb	%al, (%rdi)
	incq	%rsi
	incq	%rdi
	decl	%ecx
	jnz	.L_1b_cache_copy_loop
.L_finish_copy:
	xorl	%eax, %eax
	ASM_CLAC
	sfence
	ret

.L_fixup_4x8b_copy:
	shll	$6, %ecx
	addl	%ecx, %edx
	jmp	.L_fixup_handle_tail
.L_fixup_8b_copy:
	leal	(%rdx,%rcx,8), %edx
	jmp	.L_fixup_handle_tail
.L_fixup_4b_copy:
	leal	(%rdx,%rcx,4), %edx
	jmp	.L_fixup_handle_tail
.L_fixup_1b_copy:
	movl	%ecx, %edx
.L_fixup_handle_tail:
	sfence
	jmp	copy_user_handle_tail

	UACCESS_EXTABLE 20b, .L_fixup_8b_copy
	UACCESS_EXTABLE 21b, .L_fixup_8b_copy
	UACCESS_EXTABLE 30b, .L_fixup_4b_copy
	UACCESS_EXTABLE 31b, .L_fixup_4b_copy
	UACCESS_EXTABLE 40b, .L_fixup_1b_copy
	UACCESS_EXTABLE 41b, .L_fixup_1b_copy
ENDPROC(__copy_user_nocache)

	.section .note.GNU-stack, "", @progbits
