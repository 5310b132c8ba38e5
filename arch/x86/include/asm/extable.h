/* x86 exception-table fix-up handlers. */
#pragma once
#include <varno/compiler.h>
#include <varno/extable.h>
#include <asm/ptrace.h>

/*
 * One exception-table entry, as inline-assembly text: a fault at local label
 * "from" resumes at "to" through the handler (the default one only moves the
 * instruction pointer).
 */
#define _ASM_EXTABLE_HANDLE(from, to, handler)                                     \
	".pushsection __ex_table,\"a\"\n"                                           \
	".balign 4\n"                                                               \
	".long " #from " - .\n"                                                     \
	".long " #to " - .\n"                                                       \
	".long " #handler " - .\n"                                                  \
	".popsection\n"
#define _ASM_EXTABLE(from, to) _ASM_EXTABLE_HANDLE(from, to, ex_handler_default)

extern "C" {
bool ex_handler_default(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr);
bool ex_handler_fault(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr);
/* Also sets the current task's uaccess_err. */
bool ex_handler_ext(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr);
bool ex_handler_clear_fs(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr);
bool ex_handler_rdmsr_unsafe(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr);
bool ex_handler_wrmsr_unsafe(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr);
/* Resume a faulting kernel instruction at its fix-up; 0 when it has none. */
int fixup_exception(struct pt_regs *regs, int trapnr);
bool ex_has_fault_handler(unsigned long ip);
void early_fixup_exception(struct pt_regs *regs, int trapnr);
}

/* What ex_handler_fault() does: resume at the fix-up with the vector in ax. */
static __always_inline bool ex_fixup_with_fault(const struct exception_table_entry *e, struct pt_regs *regs,
						int trapnr)
{
	regs->ip = ex_to_fixup(e);
	regs->ax = (unsigned long)(long)trapnr;
	return true;
}

/*
 * fixup_exception() in line, for the fault path that runs it on every
 * fix-up. The handler of the user-memory accessors, the usual one, is
 * applied here instead of being called through the indirect-call thunk.
 */
static __always_inline int __fixup_exception(struct pt_regs *regs, int trapnr)
{
	const struct exception_table_entry *e = search_exception_tables(regs->ip);
	if (!e)
		return 0;
	auto handler = (bool (*)(const struct exception_table_entry *, struct pt_regs *, int))ex_to_handler(e);
	if (likely(handler == ex_handler_fault))
		return ex_fixup_with_fault(e, regs, trapnr);
	return handler(e, regs, trapnr);
}
