/* Local interrupt enable and disable. */
#pragma once
#include <asm/irqflags.h>

#define local_irq_enable()        arch_local_irq_enable()
#define local_irq_disable()       arch_local_irq_disable()
#define local_irq_save(flags)     do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags)  arch_local_irq_restore(flags)
#define local_save_flags(flags)   do { (flags) = arch_local_save_flags(); } while (0)
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)
#define irqs_disabled()           arch_irqs_disabled_flags(arch_local_save_flags())
#define safe_halt()               native_safe_halt()

#ifdef __cplusplus
/* Scoped interrupts-off section; restores the previous state. */
class [[nodiscard]] IrqSaveGuard {
public:
	[[nodiscard]] IrqSaveGuard() : flags_(arch_local_irq_save()) {}
	~IrqSaveGuard() { arch_local_irq_restore(flags_); }
	IrqSaveGuard(const IrqSaveGuard &) = delete;
	IrqSaveGuard &operator=(const IrqSaveGuard &) = delete;
private:
	unsigned long flags_;
};
#endif
