/* Processor exceptions: vector numbers, entry stubs and their C handlers. */
#pragma once
#include <varno/types.h>

struct pt_regs;
struct siginfo;

enum {
	X86_TRAP_DE = 0,   /* divide error */
	X86_TRAP_DB,       /* debug */
	X86_TRAP_NMI,      /* non-maskable interrupt */
	X86_TRAP_BP,       /* breakpoint */
	X86_TRAP_OF,       /* overflow */
	X86_TRAP_BR,       /* bound range exceeded */
	X86_TRAP_UD,       /* invalid opcode */
	X86_TRAP_NM,       /* device not available */
	X86_TRAP_DF,       /* double fault */
	X86_TRAP_OLD_MF,   /* coprocessor segment overrun */
	X86_TRAP_TS,       /* invalid TSS */
	X86_TRAP_NP,       /* segment not present */
	X86_TRAP_SS,       /* stack segment */
	X86_TRAP_GP,       /* general protection */
	X86_TRAP_PF,       /* page fault */
	X86_TRAP_SPURIOUS, /* spurious interrupt */
	X86_TRAP_MF,       /* x87 floating-point exception */
	X86_TRAP_AC,       /* alignment check */
	X86_TRAP_MC,       /* machine check */
	X86_TRAP_XF,       /* SIMD floating-point exception */
	X86_TRAP_IRET = 32,
};

/* Page-fault error code (pushed by the processor). */
enum x86_pf_error_code {
	PF_PROT = 1 << 0,
	PF_WRITE = 1 << 1,
	PF_USER = 1 << 2,
	PF_RSVD = 1 << 3,
	PF_INSTR = 1 << 4,
	PF_PK = 1 << 5,
};

extern "C" {
/* Entry stubs (arch/x86/entry/entry_64.S). */
void divide_error(void);
void debug(void);
void nmi(void);
void int3(void);
void overflow(void);
void bounds(void);
void invalid_op(void);
void device_not_available(void);
void double_fault(void);
void coprocessor_segment_overrun(void);
void invalid_TSS(void);
void segment_not_present(void);
void stack_segment(void);
void general_protection(void);
void page_fault(void);
void trace_page_fault(void);
/* The page-fault entry of a KVM guest with asynchronous page faults. */
void async_page_fault(void);
void spurious_interrupt_bug(void);
void coprocessor_error(void);
void alignment_check(void);
void machine_check(void);
void simd_coprocessor_error(void);
void entry_INT80_compat(void);
extern const char native_irq_return_iret[];

/* C handlers. */
void do_divide_error(struct pt_regs *regs, long error_code);
void do_debug(struct pt_regs *regs, long error_code);
void do_int3(struct pt_regs *regs, long error_code);
void do_overflow(struct pt_regs *regs, long error_code);
void do_bounds(struct pt_regs *regs, long error_code);
void do_invalid_op(struct pt_regs *regs, long error_code);
void do_device_not_available(struct pt_regs *regs, long error_code);
void do_double_fault(struct pt_regs *regs, long error_code);
void do_coprocessor_segment_overrun(struct pt_regs *regs, long error_code);
void do_invalid_TSS(struct pt_regs *regs, long error_code);
void do_segment_not_present(struct pt_regs *regs, long error_code);
void do_stack_segment(struct pt_regs *regs, long error_code);
void do_general_protection(struct pt_regs *regs, long error_code);
void do_page_fault(struct pt_regs *regs, unsigned long error_code);
void trace_do_page_fault(struct pt_regs *regs, unsigned long error_code);
void do_spurious_interrupt_bug(struct pt_regs *regs, long error_code);
void do_coprocessor_error(struct pt_regs *regs, long error_code);
void do_alignment_check(struct pt_regs *regs, long error_code);
void do_simd_coprocessor_error(struct pt_regs *regs, long error_code);
void do_mce(struct pt_regs *regs, long error_code);

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
	     struct siginfo *info);
void do_error_trap(struct pt_regs *regs, long error_code, const char *str, unsigned long trapnr,
		   int signr);
void math_error(struct pt_regs *regs, int error_code, int trapnr);

void ist_enter(struct pt_regs *regs);
void ist_exit(struct pt_regs *regs);
void ist_begin_non_atomic(struct pt_regs *regs);
void ist_end_non_atomic(void);
[[noreturn]] void handle_stack_overflow(const char *message, struct pt_regs *regs,
				       unsigned long fault_address);
[[noreturn]] void df_debug(struct pt_regs *regs, long error_code);

/* Start-up. */
void early_trap_init(void);
void early_trap_pf_init(void);
void trap_init(void);

/* Copy of an exception frame on the task stack (entry code). */
struct pt_regs *sync_regs(struct pt_regs *eregs);
/* Frame of a fault taken on the IRET to user mode, rebuilt on the task stack. */
struct pt_regs *fixup_bad_iret(struct pt_regs *bad);
}
