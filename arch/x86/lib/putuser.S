/*
 * __put_user_N: store N bytes to a user address.
 *
 * In:  %rax = the value, %rcx = the user address.
 * Out: %rax = 0 or -EFAULT. Nothing else changes.
 *
 * The range check alone guards the store: a mispredicted store is never
 * made visible, so no masking is needed here.
 */
#include <varno/linkage.h>
#include "usercopy_asm.h"

/* Is %rcx below the limit minus (size - 1)? */
.macro CHECK_RANGE size
	push	%rbx
	LOAD_ADDR_LIMIT %rbx
	sub	$(\size - 1), %rbx
	cmp	%rbx, %rcx
	pop	%rbx
	jae	bad_put_user
.endm

	.text

ENTRY(__put_user_1)
	CHECK_RANGE 1
	ASM_STAC
1:	movb	%al, (%rcx)
	xor	%eax, %eax
	ASM_CLAC
	ret
ENDPROC(__put_user_1)

ENTRY(__put_user_2)
	CHECK_RANGE 2
	ASM_STAC
2:	movw	%ax, (%rcx)
	xor	%eax, %eax
	ASM_CLAC
	ret
ENDPROC(__put_user_2)

ENTRY(__put_user_4)
	CHECK_RANGE 4
	ASM_STAC
3:	movl	%eax, (%rcx)
	xor	%eax, %eax
	ASM_CLAC
	ret
ENDPROC(__put_user_4)

ENTRY(__put_user_8)
	CHECK_RANGE 8
	ASM_STAC
4:	movq	%rax, (%rcx)
	xor	%eax, %eax
	ASM_CLAC
	ret
ENDPROC(__put_user_8)

bad_put_user_clac:
	ASM_CLAC
bad_put_user:
	mov	$(-EFAULT), %rax
	ret

	UACCESS_EXTABLE 1b, bad_put_user_clac
	UACCESS_EXTABLE 2b, bad_put_user_clac
	UACCESS_EXTABLE 3b, bad_put_user_clac
	UACCESS_EXTABLE 4b, bad_put_user_clac

	.section .note.GNU-stack, "", @progbits
