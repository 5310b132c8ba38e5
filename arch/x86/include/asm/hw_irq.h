/*
 * Vector bookkeeping and the interrupt entry points: the per-CPU vector to
 * descriptor table, the vectors reserved for system use, the entry stubs and
 * the C handlers of the system vectors.
 */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>
#include <varno/atomic.h>
#include <asm/irq_vectors.h>

struct irq_desc;
struct pt_regs;

/* vector_irq entries besides a descriptor pointer. */
#define VECTOR_UNUSED      nullptr
#define VECTOR_RETRIGGERED ((struct irq_desc *)-1L)

typedef struct irq_desc *vector_irq_t[NR_VECTORS];

extern "C" {
/* The fault interrupt of a DMA-remapping unit (arch/x86/kernel/apic/msi.cpp). */
int dmar_alloc_hwirq(int id, int node, void *arg);
void dmar_free_hwirq(int irq);

DECLARE_PER_CPU(vector_irq_t, vector_irq);

/* Vectors not available to interrupt allocation (bit per vector). */
extern unsigned long used_vectors[NR_VECTORS / (8 * sizeof(unsigned long))];
/* Lowest vector handed to a system handler; device vectors stay below it. */
extern int first_system_vector;
extern atomic_t irq_err_count;
extern atomic_t irq_mis_count;

void alloc_system_vector(int vector);
void alloc_intr_gate(unsigned int n, const void *addr);

/* Entry stubs (arch/x86/entry/entry_64.S). */
extern const char irq_entries_start[];
void irq_move_cleanup_interrupt(void);
void xen_hvm_callback_vector(void);
void hyperv_callback_vector(void);
void reboot_interrupt(void);
void kvm_posted_intr_ipi(void);
void kvm_posted_intr_wakeup_ipi(void);
void apic_timer_interrupt(void);
void x86_platform_ipi(void);
void threshold_interrupt(void);
void deferred_error_interrupt(void);
void thermal_interrupt(void);
void call_function_single_interrupt(void);
void call_function_interrupt(void);
void reschedule_interrupt(void);
void error_interrupt(void);
void spurious_interrupt(void);
void irq_work_interrupt(void);
void trace_apic_timer_interrupt(void);
void trace_x86_platform_ipi(void);
void trace_threshold_interrupt(void);
void trace_deferred_error_interrupt(void);
void trace_thermal_interrupt(void);
void trace_call_function_single_interrupt(void);
void trace_call_function_interrupt(void);
void trace_reschedule_interrupt(void);
void trace_error_interrupt(void);
void trace_spurious_interrupt(void);
void trace_irq_work_interrupt(void);

/* C handlers of the system vectors (each subsystem defines its own). */
void smp_irq_move_cleanup_interrupt(struct pt_regs *regs);
void smp_reboot_interrupt(struct pt_regs *regs);
void smp_kvm_posted_intr_ipi(struct pt_regs *regs);
void smp_kvm_posted_intr_wakeup_ipi(struct pt_regs *regs);
void smp_apic_timer_interrupt(struct pt_regs *regs);
void smp_x86_platform_ipi(struct pt_regs *regs);
void smp_threshold_interrupt(struct pt_regs *regs);
void smp_deferred_error_interrupt(struct pt_regs *regs);
void smp_thermal_interrupt(struct pt_regs *regs);
void smp_call_function_single_interrupt(struct pt_regs *regs);
void smp_call_function_interrupt(struct pt_regs *regs);
void smp_reschedule_interrupt(struct pt_regs *regs);
void smp_error_interrupt(struct pt_regs *regs);
void smp_spurious_interrupt(struct pt_regs *regs);
void smp_irq_work_interrupt(struct pt_regs *regs);
void smp_trace_apic_timer_interrupt(struct pt_regs *regs);
void smp_trace_x86_platform_ipi(struct pt_regs *regs);
void smp_trace_threshold_interrupt(struct pt_regs *regs);
void smp_trace_deferred_error_interrupt(struct pt_regs *regs);
void smp_trace_thermal_interrupt(struct pt_regs *regs);
void smp_trace_call_function_single_interrupt(struct pt_regs *regs);
void smp_trace_call_function_interrupt(struct pt_regs *regs);
void smp_trace_reschedule_interrupt(struct pt_regs *regs);
void smp_trace_error_interrupt(struct pt_regs *regs);
void smp_trace_spurious_interrupt(struct pt_regs *regs);
void smp_trace_irq_work_interrupt(struct pt_regs *regs);
void __smp_x86_platform_ipi(void);

/* Platform IPI callback (null when no platform uses the vector). */
extern void (*x86_platform_ipi_callback)(void);
void kvm_set_posted_intr_wakeup_handler(void (*handler)(void));
}
