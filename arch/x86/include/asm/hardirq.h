/* Per-CPU interrupt statistics (the architecture rows of /proc/interrupts). */
#pragma once
#include <varno/types.h>
#include <varno/percpu.h>

/* Each counter is written only by its own CPU, from interrupt context. */
typedef struct {
	unsigned int __softirq_pending;
	unsigned int __nmi_count;
	unsigned int apic_timer_irqs;
	unsigned int irq_spurious_count;
	unsigned int icr_read_retry_count;
	unsigned int kvm_posted_intr_ipis;
	unsigned int kvm_posted_intr_wakeup_ipis;
	unsigned int x86_platform_ipis;
	unsigned int apic_perf_irqs;
	unsigned int apic_irq_work_irqs;
	unsigned int irq_resched_count;
	unsigned int irq_call_count;
	unsigned int irq_tlb_count;
	unsigned int irq_thermal_count;
	unsigned int irq_threshold_count;
	unsigned int irq_deferred_error_count;
	unsigned int irq_hv_callback_count;
} __aligned(64) irq_cpustat_t;

extern "C" {
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);
}

#define inc_irq_stat(member) this_cpu_inc(irq_stat.member)
#define nmi_count(cpu)       (per_cpu(irq_stat, cpu).__nmi_count)
