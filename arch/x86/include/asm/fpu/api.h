/*
 * Kernel use of the FPU registers. Kernel code is built without FPU or
 * vector instructions; code that needs them (with inline assembly) brackets
 * its use with kernel_fpu_begin()/kernel_fpu_end(), which save the current
 * task's live registers and disable preemption. Interrupt handlers must
 * first ask irq_fpu_usable().
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif

void kernel_fpu_begin(void);
void kernel_fpu_end(void);
void __kernel_fpu_begin(void);
void __kernel_fpu_end(void);
bool irq_fpu_usable(void);
void kernel_fpu_disable(void);
void kernel_fpu_enable(void);
int irq_ts_save(void);
void irq_ts_restore(int ts_state);

#ifdef __cplusplus
}
#endif
