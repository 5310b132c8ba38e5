/*
 * __get_user_N: fetch N bytes from a user address.
 *
 * In:  %rax = the user address.
 * Out: %rax = 0 or -EFAULT, %rdx = the value zero-extended (0 on failure).
 * Nothing else changes, so the inline callers need save nothing around the call.
 *
 * Once the range check passed, the address is masked with a value derived
 * from that same comparison without a branch: a mispredicted check then
 * loads from address 0 instead of through a kernel address.
 */
#include <varno/linkage.h>
#include "usercopy_asm.h"

	.text

ENTRY(__get_user_1)
	LOAD_ADDR_LIMIT %rdx
	cmp	%rdx, %rax
	jae	bad_get_user
	sbb	%rdx, %rdx		/* all ones: address below the limit */
	and	%rdx, %rax
	ASM_STAC
1:	movzbl	(%rax), %edx
	xor	%eax, %eax
	ASM_CLAC
	ret
ENDPROC(__get_user_1)

ENTRY(__get_user_2)
	add	$1, %rax
	jc	bad_get_user
	LOAD_ADDR_LIMIT %rdx
	cmp	%rdx, %rax
	jae	bad_get_user
	sbb	%rdx, %rdx
	and	%rdx, %rax
	ASM_STAC
2:	movzwl	-1(%rax), %edx
	xor	%eax, %eax
	ASM_CLAC
	ret
ENDPROC(__get_user_2)

ENTRY(__get_user_4)
	add	$3, %rax
	jc	bad_get_user
	LOAD_ADDR_LIMIT %rdx
	cmp	%rdx, %rax
	jae	bad_get_user
	sbb	%rdx, %rdx
	and	%rdx, %rax
	ASM_STAC
3:	movl	-3(%rax), %edx
	xor	%eax, %eax
	ASM_CLAC
	ret
ENDPROC(__get_user_4)

ENTRY(__get_user_8)
	add	$7, %rax
	jc	bad_get_user
	LOAD_ADDR_LIMIT %rdx
	cmp	%rdx, %rax
	jae	bad_get_user
	sbb	%rdx, %rdx
	and	%rdx, %rax
	ASM_STAC
4:	movq	-7(%rax), %rdx
	xor	%eax, %eax
	ASM_CLAC
	ret
ENDPROC(__get_user_8)

bad_get_user_clac:
	ASM_CLAC
bad_get_user:
	xor	%edx, %edx
	mov	$(-EFAULT), %rax
	ret

	UACCESS_EXTABLE 1b, bad_get_user_clac
	UACCESS_EXTABLE 2b, bad_get_user_clac
	UACCESS_EXTABLE 3b, bad_get_user_clac
	UACCESS_EXTABLE 4b, bad_get_user_clac

	.section .note.GNU-stack, "", @progbits
