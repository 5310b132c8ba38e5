/*
 * Host version of the processor interrupt flag: a per-thread word stands for
 * EFLAGS, so code under test can disable and restore "interrupts" and tests
 * can check the state it left behind. halt returns at once.
 */
#pragma once
#include <varno/types.h>

#define X86_EFLAGS_IF 0x200UL

inline thread_local unsigned long host_eflags = X86_EFLAGS_IF;

static __always_inline unsigned long native_save_fl(void) { return host_eflags; }
static __always_inline void native_restore_fl(unsigned long flags) { host_eflags = flags; }
static __always_inline void native_irq_disable(void) { host_eflags &= ~X86_EFLAGS_IF; }
static __always_inline void native_irq_enable(void) { host_eflags |= X86_EFLAGS_IF; }
static __always_inline void native_safe_halt(void) { native_irq_enable(); }
static __always_inline void native_halt(void) {}

static __always_inline unsigned long arch_local_save_flags(void) { return native_save_fl(); }
static __always_inline void arch_local_irq_restore(unsigned long f) { native_restore_fl(f); }
static __always_inline void arch_local_irq_disable(void) { native_irq_disable(); }
static __always_inline void arch_local_irq_enable(void) { native_irq_enable(); }
static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = arch_local_save_flags();
	arch_local_irq_disable();
	return flags;
}
static __always_inline bool arch_irqs_disabled_flags(unsigned long flags)
{
	return !(flags & X86_EFLAGS_IF);
}
