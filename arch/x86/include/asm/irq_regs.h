/* The register frame of the interrupt this CPU is handling, for handlers that sample it. */
#pragma once
#include <varno/percpu.h>

struct pt_regs;

extern "C" {
DECLARE_PER_CPU(struct pt_regs *, irq_regs);
}

static inline struct pt_regs *get_irq_regs(void)
{
	return this_cpu_read(irq_regs);
}

/* Returns the previous pointer, to be restored on the way out. */
static inline struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old = this_cpu_read(irq_regs);
	this_cpu_write(irq_regs, new_regs);
	return old;
}
