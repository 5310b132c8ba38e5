/*
 * Local interrupt enable and disable.
 *
 * The raw_ forms only change the processor's flag. The plain forms also
 * tell the interrupts-off latency tracers (kernel/trace/trace_irqsoff.cpp)
 * of the change, behind a static key that is on only while one of them is
 * current: the tracer hears of the disable after it and of the enable
 * before it, so its own measurement runs with interrupts off.
 */
#pragma once
#include <asm/irqflags.h>

#define raw_local_irq_enable()       arch_local_irq_enable()
#define raw_local_irq_disable()      arch_local_irq_disable()
#define raw_local_irq_save(flags)    do { (flags) = arch_local_irq_save(); } while (0)
#define raw_local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags)   do { (flags) = arch_local_save_flags(); } while (0)
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)
#define irqs_disabled()           arch_irqs_disabled_flags(arch_local_save_flags())

#if defined(__KERNEL__) && !defined(__VARNO_HOST_TEST)
#include <varno/jump_label.h>

#ifdef __cplusplus
extern "C" {
#endif
/* On while an interrupts-off or preemption-off latency tracer is current. */
extern struct static_key_false preemptirq_trace_key;
/* The caller's own address is the place recorded; the _caller forms take it. */
void trace_hardirqs_on(void);
void trace_hardirqs_off(void);
void trace_hardirqs_on_caller(unsigned long caller_addr);
void trace_hardirqs_off_caller(unsigned long caller_addr);
/* The idle loop: the time a processor waits for work is no latency. */
void stop_critical_timings(void);
void start_critical_timings(void);
#ifdef __cplusplus
}
#endif

#define trace_irqflags_hooked() static_branch_unlikely(&preemptirq_trace_key)
#define trace_irqflags_on()                                          \
	do {                                                         \
		if (trace_irqflags_hooked())                         \
			trace_hardirqs_on();                         \
	} while (0)
#define trace_irqflags_off()                                         \
	do {                                                         \
		if (trace_irqflags_hooked())                         \
			trace_hardirqs_off();                        \
	} while (0)
#else
#define trace_irqflags_hooked() false
#define trace_irqflags_on()  do { } while (0)
#define trace_irqflags_off() do { } while (0)
#define stop_critical_timings()  do { } while (0)
#define start_critical_timings() do { } while (0)
#endif

#define local_irq_enable()  do { trace_irqflags_on(); raw_local_irq_enable(); } while (0)
#define local_irq_disable() do { raw_local_irq_disable(); trace_irqflags_off(); } while (0)
#define local_irq_save(flags) do { raw_local_irq_save(flags); trace_irqflags_off(); } while (0)
/* Untraced, a restore tests the key alone; only a tracer needs to know which way it goes. */
#define local_irq_restore(flags)                                         \
	do {                                                             \
		unsigned long __irq_restore_flags = (flags);             \
		if (trace_irqflags_hooked()) {                           \
			if (arch_irqs_disabled_flags(__irq_restore_flags)) { \
				raw_local_irq_restore(__irq_restore_flags); \
				trace_irqflags_off();                    \
			} else {                                         \
				trace_irqflags_on();                     \
				raw_local_irq_restore(__irq_restore_flags); \
			}                                                \
		} else {                                                 \
			raw_local_irq_restore(__irq_restore_flags);      \
		}                                                        \
	} while (0)
/* STI; HLT opens interrupts: the tracer hears of it first. */
#define safe_halt() do { trace_irqflags_on(); native_safe_halt(); } while (0)

#ifdef __cplusplus
/* Scoped interrupts-off section; restores the previous state. */
class [[nodiscard]] IrqSaveGuard {
public:
	[[nodiscard]] IrqSaveGuard() { local_irq_save(flags_); }
	~IrqSaveGuard() { local_irq_restore(flags_); }
	IrqSaveGuard(const IrqSaveGuard &) = delete;
	IrqSaveGuard &operator=(const IrqSaveGuard &) = delete;
private:
	unsigned long flags_;
};
#endif
