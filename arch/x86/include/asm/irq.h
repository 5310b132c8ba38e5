/* x86 interrupt dispatch: device vectors to interrupt descriptors. */
#pragma once
#include <varno/types.h>
#include <asm/irq_vectors.h>

struct irq_desc;
struct pt_regs;
struct seq_buf;
struct seq_file;

static inline int irq_canonicalize(int irq)
{
	return (irq == 2) ? 9 : irq;
}

extern "C" {
/* Device-vector handler: the stub's pushed word is the vector's complement. */
unsigned int do_IRQ(struct pt_regs *regs);
/* Runs the descriptor's flow handler; false for a null or error entry. */
bool handle_irq(struct irq_desc *desc, struct pt_regs *regs);
void ack_bad_irq(unsigned int irq);

void init_IRQ(void);
void native_init_IRQ(void);
void init_ISA_irqs(void);
int vector_used_by_percpu_irq(unsigned int vector);
/* Taking this CPU offline: 0 when its interrupts fit elsewhere, else -ERANGE. */
int check_irq_vectors_for_cpu_disable(void);
/* Moves the interrupts of the processor going offline to the remaining ones. */
void fixup_irqs(void);

/* /proc/stat sums. */
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);
}

/*
 * The architecture rows of /proc/interrupts, printed into a buffer (the
 * /proc file prints them through the same row printer).
 */
int arch_show_interrupts_buf(struct seq_buf *s, int prec);
int arch_show_interrupts(struct seq_file *p, int prec);
