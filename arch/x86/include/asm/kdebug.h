/*
 * Oops reporting: the serialised report of a state the kernel cannot
 * continue from, and the register and stack dumps that go with it.
 */
#pragma once
#include <varno/types.h>

struct pt_regs;
struct task_struct;

/* Events of the die notifier chain. */
enum die_val {
	DIE_OOPS = 1,
	DIE_INT3,
	DIE_DEBUG,
	DIE_PANIC,
	DIE_NMI,
	DIE_DIE,
	DIE_KERNELDEBUG,
	DIE_TRAP,
	DIE_GPF,
	DIE_CALL,
	DIE_PAGE_FAULT,
	DIE_NMIUNKNOWN,
};

#ifdef __cplusplus
extern "C" {
#endif
/* Words of the raw stack dump ("kstack=") and code bytes of an oops ("code_bytes="). */
extern int kstack_depth_to_print;
extern unsigned int code_bytes;

/* Serialise an oops report; returns the interrupt state to hand to oops_end. */
unsigned long oops_begin(void);
/* Finish the report; with signr non-zero the current task (or the system) ends. */
void oops_end(unsigned long flags, struct pt_regs *regs, int signr);
/* Header, notifiers and registers; 1 when a die notifier stopped the report. */
int __die(const char *str, struct pt_regs *regs, long err);
void die(const char *str, struct pt_regs *regs, long err);

void show_regs(struct pt_regs *regs);
void show_stack(struct task_struct *task, unsigned long *sp);
void show_stack_regs(struct pt_regs *regs);
void show_stack_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *sp,
			const char *log_lvl);
void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl);
void printk_address(unsigned long address);
int is_valid_bugaddr(unsigned long addr);
#ifdef __cplusplus
}
#endif
