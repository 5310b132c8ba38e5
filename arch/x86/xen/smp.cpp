/*
 * Inter-processor interrupts of a Xen domain: event channels of the IPI
 * kind instead of APIC messages. APIC vectors are translated to the Xen
 * IPIs; each CPU binds its own channels when it comes up.
 */
#include "xen-ops.h"
#include <varno/xen/xen_pmu.h>

#include <varno/xen/events.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/xen/xen.h>
#include <varno/cpumask.h>
#include <varno/interrupt.h>
#include <varno/irq_work.h>
#include <varno/string_helpers.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <asm/apicdef.h>
#include <asm/hardirq.h>
#include <asm/irq_vectors.h>

namespace {

struct xen_common_irq {
	int irq = -1;
	char *name = nullptr;
};

DEFINE_PER_CPU(struct xen_common_irq, xen_resched_irq);
DEFINE_PER_CPU(struct xen_common_irq, xen_callfunc_irq);
DEFINE_PER_CPU(struct xen_common_irq, xen_callfuncsingle_irq);
DEFINE_PER_CPU(struct xen_common_irq, xen_irq_work);
DEFINE_PER_CPU(struct xen_common_irq, xen_debug_irq);
DEFINE_PER_CPU(struct xen_common_irq, xen_pmu_irq);

irqreturn_t xen_reschedule_interrupt(int, void *)
{
	inc_irq_stat(irq_resched_count);
	scheduler_ipi();
	return IRQ_HANDLED;
}

irqreturn_t xen_call_function_interrupt(int, void *)
{
	irq_enter();
	generic_smp_call_function_interrupt();
	inc_irq_stat(irq_call_count);
	irq_exit();
	return IRQ_HANDLED;
}

irqreturn_t xen_call_function_single_interrupt(int, void *)
{
	irq_enter();
	generic_smp_call_function_single_interrupt();
	inc_irq_stat(irq_call_count);
	irq_exit();
	return IRQ_HANDLED;
}

irqreturn_t xen_irq_work_interrupt(int, void *)
{
	irq_enter();
	irq_work_run();
	inc_irq_stat(apic_irq_work_irqs);
	irq_exit();
	return IRQ_HANDLED;
}

/* The Xen IPI of an APIC vector; false (with the error) for one Xen has no IPI for. */
bool translate_vector(int vector, enum ipi_vector *xen)
{
	switch (vector) {
	case RESCHEDULE_VECTOR:
		*xen = XEN_RESCHEDULE_VECTOR;
		return true;
	case CALL_FUNCTION_VECTOR:
		*xen = XEN_CALL_FUNCTION_VECTOR;
		return true;
	case CALL_FUNCTION_SINGLE_VECTOR:
		*xen = XEN_CALL_FUNCTION_SINGLE_VECTOR;
		return true;
	case IRQ_WORK_VECTOR:
		*xen = XEN_IRQ_WORK_VECTOR;
		return true;
	case NMI_VECTOR:
	case APIC_DM_NMI: /* a delivery mode, used by some callers as the vector */
		*xen = XEN_NMI_VECTOR;
		return true;
	}
	pr_err("xen: vector 0x%x is not implemented\n", vector);
	return false;
}

void __xen_send_IPI_mask(const struct cpumask *mask, enum ipi_vector vector)
{
	unsigned int cpu;
	for_each_cpu_and (cpu, mask, cpu_online_mask)
		xen_send_IPI_one(cpu, vector);
}

/* Binds one IPI or VIRQ of the CPU into its record, named by prefix and CPU number ("resched0"). */
int bind_one(struct xen_common_irq *rec, const char *prefix, unsigned int cpu, bool ipi, unsigned int what,
	     irq_handler_t handler)
{
	char *name = kasprintf(GFP_KERNEL, "%s%u", prefix, cpu);
	if (!name)
		return -ENOMEM;
	const unsigned long flags = IRQ_REQ_PERCPU | IRQ_REQ_NOBALANCING;
	int rc = ipi ? bind_ipi_to_irqhandler(static_cast<enum ipi_vector>(what), cpu, handler, flags, name, nullptr)
		     : bind_virq_to_irqhandler(what, cpu, handler, flags, name, nullptr);
	if (rc < 0) {
		kfree(name);
		return rc;
	}
	rec->irq = rc;
	rec->name = name;
	return 0;
}

void unbind_one(struct xen_common_irq *rec)
{
	if (rec->irq >= 0) {
		unbind_from_irqhandler((unsigned int)rec->irq, nullptr);
		rec->irq = -1;
		kfree(rec->name);
		rec->name = nullptr;
	}
}

} // namespace

extern "C" {

void xen_send_IPI_mask(const struct cpumask *mask, int vector)
{
	enum ipi_vector xen;
	if (translate_vector(vector, &xen))
		__xen_send_IPI_mask(mask, xen);
}

void xen_send_IPI_all(int vector)
{
	xen_send_IPI_mask(cpu_online_mask, vector);
}

void xen_send_IPI_self(int vector)
{
	enum ipi_vector xen;
	if (translate_vector(vector, &xen))
		xen_send_IPI_one(smp_processor_id(), xen);
}

void xen_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	enum ipi_vector xen;
	if (num_online_cpus() <= 1 || !translate_vector(vector, &xen))
		return;
	const unsigned int this_cpu = smp_processor_id();
	unsigned int cpu;
	for_each_cpu_and (cpu, mask, cpu_online_mask) {
		if (cpu != this_cpu)
			xen_send_IPI_one(cpu, xen);
	}
}

void xen_send_IPI_allbutself(int vector)
{
	xen_send_IPI_mask_allbutself(cpu_online_mask, vector);
}

void xen_smp_send_reschedule(int cpu)
{
	xen_send_IPI_one((unsigned int)cpu, XEN_RESCHEDULE_VECTOR);
}

void xen_smp_send_call_function_single_ipi(int cpu)
{
	xen_send_IPI_one((unsigned int)cpu, XEN_CALL_FUNCTION_SINGLE_VECTOR);
}

/* A target whose vCPU Xen preempted gets the chance to run: this vCPU yields once. */
void xen_smp_send_call_function_ipi(const struct cpumask *mask)
{
	__xen_send_IPI_mask(mask, XEN_CALL_FUNCTION_VECTOR);
	unsigned int cpu;
	for_each_cpu (cpu, mask) {
		if (xen_vcpu_stolen((int)cpu)) {
			HYPERVISOR_sched_op(SCHEDOP_yield, nullptr);
			break;
		}
	}
}

void xen_smp_intr_free(unsigned int cpu)
{
	unbind_one(&per_cpu(xen_resched_irq, cpu));
	unbind_one(&per_cpu(xen_callfunc_irq, cpu));
	unbind_one(&per_cpu(xen_debug_irq, cpu));
	unbind_one(&per_cpu(xen_callfuncsingle_irq, cpu));
	if (xen_hvm_domain())
		return;
	unbind_one(&per_cpu(xen_irq_work, cpu));
	unbind_one(&per_cpu(xen_pmu_irq, cpu));
}

/* The CPU's IPIs and its debug VIRQ; the first failure unbinds what was bound. */
int xen_smp_intr_init(unsigned int cpu)
{
	int rc = bind_one(&per_cpu(xen_resched_irq, cpu), "resched", cpu, true, XEN_RESCHEDULE_VECTOR,
			  xen_reschedule_interrupt);
	if (!rc)
		rc = bind_one(&per_cpu(xen_callfunc_irq, cpu), "callfunc", cpu, true, XEN_CALL_FUNCTION_VECTOR,
			      xen_call_function_interrupt);
	if (!rc)
		rc = bind_one(&per_cpu(xen_debug_irq, cpu), "debug", cpu, false, VIRQ_DEBUG, xen_debug_interrupt);
	if (!rc)
		rc = bind_one(&per_cpu(xen_callfuncsingle_irq, cpu), "callfuncsingle", cpu, true,
			      XEN_CALL_FUNCTION_SINGLE_VECTOR, xen_call_function_single_interrupt);
	/* An HVM domain's IRQ work goes through the local APIC. */
	if (!rc && !xen_hvm_domain())
		rc = bind_one(&per_cpu(xen_irq_work, cpu), "irqwork", cpu, true, XEN_IRQ_WORK_VECTOR,
			      xen_irq_work_interrupt);
	/* Only a CPU whose virtual PMU Xen accepted has the PMU interrupt. */
	if (!rc && is_xen_pmu((int)cpu))
		rc = bind_one(&per_cpu(xen_pmu_irq, cpu), "pmu", cpu, false, VIRQ_XENPMU, xen_pmu_irq_handler);
	if (rc)
		xen_smp_intr_free(cpu);
	return rc;
}

} // extern "C"
