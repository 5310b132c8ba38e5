/* x86 exception-table fix-up handlers. */
#pragma once
#include <varno/extable.h>
#include <asm/ptrace.h>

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
