/* Processor interrupt flag. */
#pragma once
#include <varno/types.h>

#define X86_EFLAGS_IF 0x200UL

static __always_inline unsigned long native_save_fl(void)
{
	unsigned long flags;
	asm volatile("pushf; pop %0" : "=rm"(flags) : : "memory");
	return flags;
}
static __always_inline void native_restore_fl(unsigned long flags)
{
	asm volatile("push %0; popf" : : "g"(flags) : "memory", "cc");
}
static __always_inline void native_irq_disable(void) { asm volatile("cli" ::: "memory"); }
static __always_inline void native_irq_enable(void) { asm volatile("sti" ::: "memory"); }
static __always_inline void native_safe_halt(void) { asm volatile("sti; hlt" ::: "memory"); }
static __always_inline void native_halt(void) { asm volatile("hlt" ::: "memory"); }

#if defined(__KERNEL__) && !defined(__VARNO_HOST_TEST)
/*
 * Through the paravirtual interrupt operations: callee-save sites that
 * start-up patching turns into the instructions above (CLI, STI, PUSHF/POP,
 * PUSH/POPF), so bare hardware pays a few NOP bytes for them.
 */
#include <asm/paravirt.h>
static __always_inline unsigned long arch_local_save_flags(void) { return paravirt_save_fl(); }
static __always_inline void arch_local_irq_restore(unsigned long f) { paravirt_restore_fl(f); }
static __always_inline void arch_local_irq_disable(void) { paravirt_irq_disable(); }
static __always_inline void arch_local_irq_enable(void) { paravirt_irq_enable(); }
#else
static __always_inline unsigned long arch_local_save_flags(void) { return native_save_fl(); }
static __always_inline void arch_local_irq_restore(unsigned long f) { native_restore_fl(f); }
static __always_inline void arch_local_irq_disable(void) { native_irq_disable(); }
static __always_inline void arch_local_irq_enable(void) { native_irq_enable(); }
#endif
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
