/*
 * Assembly helpers of the user-memory routines: opening and closing the
 * user-access window, exception-table entries, and the address limit.
 */
#pragma once
#include <asm/cpufeatures.h>
#include <asm/alternative-asm.h>

#define EFAULT 14

/* stac/clac only where supervisor-mode access prevention exists (else #UD). */
#define ASM_STAC ALTERNATIVE "", "stac", X86_FEATURE_SMAP
#define ASM_CLAC ALTERNATIVE "", "clac", X86_FEATURE_SMAP

/* A fault at "from" resumes at "to". */
.macro UACCESS_EXTABLE from, to
	.pushsection __ex_table, "a"
	.balign 4
	.long \from - .
	.long \to - .
	.long ex_handler_default - .
	.popsection
.endm

/*
 * STAND-IN until tasks exist: the address limit lives per processor (each
 * runs only its boot task) instead of in the current task's thread state.
 */
#define ADDR_LIMIT %gs:current_addr_limit
