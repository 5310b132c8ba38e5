/*
 * x86 hardware breakpoints: the four debug-address registers, the DR7
 * control encoding, and the slots of this processor.
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>

struct perf_event;
struct pt_regs;
struct task_struct;
struct notifier_block;

/* Length codes (bits 2-3 are DR7's length field). */
#define X86_BREAKPOINT_LEN_X 0x40
#define X86_BREAKPOINT_LEN_1 0x40
#define X86_BREAKPOINT_LEN_2 0x44
#define X86_BREAKPOINT_LEN_4 0x4c
#define X86_BREAKPOINT_LEN_8 0x48
/* Type codes (bits 0-1 are DR7's condition field). */
#define X86_BREAKPOINT_EXECUTE 0x80
#define X86_BREAKPOINT_WRITE   0x81
#define X86_BREAKPOINT_RW      0x83

/* DR6 and DR7 bits. */
#define DR_TRAP0        0x1
#define DR_TRAP_BITS    0xf
#define DR_STEP         0x4000
#define DR_CONTROL_SHIFT 16
#define DR_CONTROL_SIZE 4
#define DR_ENABLE_SIZE  2
#define DR_GLOBAL_ENABLE 0x2
#define DR_GLOBAL_SLOWDOWN 0x200
#define DR_CONTROL_RESERVED 0xfc00UL

struct arch_hw_breakpoint {
	unsigned long address;
	unsigned long mask; /* length - 1 of a range breakpoint, else 0 */
	u8 len;
	u8 type;
};

#ifdef __cplusplus
extern "C" {
#endif
/* The DR7 value of this processor's installed breakpoints. */
DECLARE_PER_CPU(unsigned long, cpu_dr7);

unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type);
int decode_dr7(unsigned long dr7, int bpnum, unsigned *len, unsigned *type);
int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type);
int arch_check_bp_in_kernelspace(struct perf_event *bp);
int arch_validate_hwbkpt_settings(struct perf_event *bp);
int arch_install_hw_breakpoint(struct perf_event *bp);
void arch_uninstall_hw_breakpoint(struct perf_event *bp);
int hw_breakpoint_exceptions_notify(struct notifier_block *unused, unsigned long val, void *data);
void hw_breakpoint_pmu_read(struct perf_event *bp);
/* A released breakpoint leaves nothing of x86's behind: its debug register went at uninstall. */
static inline void arch_unregister_hw_breakpoint(struct perf_event *) {}
void hw_breakpoint_restore(void);
void flush_ptrace_hw_breakpoint(struct task_struct *tsk);
struct user;
/* The debug registers of a core dump's user area, from the current thread's breakpoints. */
void aout_dump_debugregs(struct user *dump);


/* The debug registers a tracer sees. */
unsigned long ptrace_get_debugreg(struct task_struct *tsk, int n);
int ptrace_set_debugreg(struct task_struct *tsk, int n, unsigned long val);

/* Single-stepping of a traced task. */
void user_enable_single_step(struct task_struct *child);
void user_enable_block_step(struct task_struct *child);
void user_disable_single_step(struct task_struct *child);
void set_task_blockstep(struct task_struct *task, bool on);
unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs);
#ifdef __cplusplus
}
#endif
