/*
 * 64-bit interrupt dispatch: the interrupt statistics, the interrupt-stack
 * nesting count the entry code keeps, and the call into the descriptor's
 * flow handler.
 */
#include <varno/err.h>
#include <varno/irqdesc.h>
#include <varno/percpu.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/irq.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>

extern "C" {
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
DEFINE_PER_CPU(struct pt_regs *, irq_regs);
atomic_t irq_err_count;
atomic_t irq_mis_count;
/* This CPU's vector -> descriptor map. */
DEFINE_PER_CPU(vector_irq_t, vector_irq) = {};

/* Interrupt nesting depth; 0 or more while on the interrupt stack. */
DEFINE_PER_CPU(int, irq_count) = -1;

bool handle_irq(struct irq_desc *desc, struct pt_regs *regs)
{
	if (IS_ERR_OR_NULL(desc))
		return false;
	generic_handle_irq_desc(desc);
	return true;
}
}
