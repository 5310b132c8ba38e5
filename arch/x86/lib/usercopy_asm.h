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
 * The current task's address limit into \reg (which it also uses on the
 * way). The offset of thread.addr_limit in task_struct (TASK_addr_limit)
 * comes from process_64.cpp.
 */
.macro LOAD_ADDR_LIMIT reg
	mov	%gs:current_task, \reg
	mov	TASK_addr_limit(\reg), \reg
.endm
