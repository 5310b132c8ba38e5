/* x86 exception-table fix-up handlers. */
#pragma once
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
bool ex_handler_clear_fs(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr);
bool ex_handler_rdmsr_unsafe(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr);
bool ex_handler_wrmsr_unsafe(const struct exception_table_entry *fixup, struct pt_regs *regs, int trapnr);
int fixup_exception(struct pt_regs *regs, int trapnr);
bool ex_has_fault_handler(unsigned long ip);
void early_fixup_exception(struct pt_regs *regs, int trapnr);
}
