/*
 * Modules are compiled with the same indirect-branch thunks as the image and
 * call the image's copies (arch/x86/lib/retpoline.S).
 */
#include <varno/export.h>
#include <asm/indirect_thunk.h>

EXPORT_SYMBOL(__x86_indirect_thunk_rax);
EXPORT_SYMBOL(__x86_indirect_thunk_rbx);
EXPORT_SYMBOL(__x86_indirect_thunk_rcx);
EXPORT_SYMBOL(__x86_indirect_thunk_rdx);
EXPORT_SYMBOL(__x86_indirect_thunk_rsi);
EXPORT_SYMBOL(__x86_indirect_thunk_rdi);
EXPORT_SYMBOL(__x86_indirect_thunk_rbp);
EXPORT_SYMBOL(__x86_indirect_thunk_r8);
EXPORT_SYMBOL(__x86_indirect_thunk_r9);
EXPORT_SYMBOL(__x86_indirect_thunk_r10);
EXPORT_SYMBOL(__x86_indirect_thunk_r11);
EXPORT_SYMBOL(__x86_indirect_thunk_r12);
EXPORT_SYMBOL(__x86_indirect_thunk_r13);
EXPORT_SYMBOL(__x86_indirect_thunk_r14);
EXPORT_SYMBOL(__x86_indirect_thunk_r15);
