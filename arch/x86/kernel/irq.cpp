/*
 * Device-vector dispatch and the architecture's interrupt statistics: the
 * per-CPU counters behind the architecture rows of /proc/interrupts and
 * /proc/stat, and the platform and posted-interrupt IPIs.
 */
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqnr.h>
#include <varno/spinlock.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/seq_buf.h>
#include <varno/seq_file_buf.h>
#include <varno/smp.h>
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/irq.h>
#include <asm/irq_regs.h>
#include <asm/irq_vectors.h>
#include <asm/irqdomain.h>
#include <asm/ptrace.h>
#include <asm/idle.h>
#include <asm/mce.h>
#include <varno/trace_events_irq_vectors.h>

extern "C" {
// Device interrupts enter through do_IRQ, which turns the saved register frame into a vector,
// looks the descriptor up in this CPU's vector_irq and hands it to handle_irq. The IPI handlers
// bump irq_stat counters, which the /proc code reads across the CPUs. Taking a CPU offline needs
// two steps: check_irq_vectors_for_cpu_disable counts whether the other CPUs have room, then
// fixup_irqs moves the interrupts and empties the table. The two paths meet in VECTOR_RETRIGGERED,
// which fixup_irqs leaves behind and do_IRQ consumes.
void (*x86_platform_ipi_callback)(void);
}

namespace {

void dummy_handler(void) {}

/* Scratch masks of the CPU-disable check, which runs under stop-machine. */
constinit struct cpumask online_new;
// Scratch for one interrupt at a time: its affinity without the CPU that is leaving.
constinit struct cpumask affinity_new;

// Tests one bit of used_vectors. Vector 0xf6 is 246, so with 64-bit longs it is bit 54 of word 3.
bool vector_reserved(unsigned int vector)
{
	return used_vectors[vector / (8 * sizeof(long))] & (1UL << (vector % (8 * sizeof(long))));
}

using wakeup_handler_t = void (*)(void);
// Never null, so the wakeup IPI can call it without a test.
constinit wakeup_handler_t kvm_posted_intr_wakeup_handler = dummy_handler;

/* One counter column per online CPU. */
template <typename Get> void show_row(struct seq_buf *p, int prec, const char *label, Get get,
				      const char *text)
{
	// prec is the width to which the label is right-aligned, so rows with labels of different
	// lengths keep their columns in line. The text has to bring its own newline.
	seq_buf_printf(p, "%*s: ", prec, label);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		seq_buf_printf(p, "%10u ", get(per_cpu(irq_stat, cpu)));
	seq_buf_puts(p, text);
}

/* A row of a machine-check counter (per-CPU variables of their own). */
void show_mce_row(struct seq_buf *p, int prec, const char *label, unsigned int &var, const char *text)
{
	seq_buf_printf(p, "%*s: ", prec, label);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		seq_buf_printf(p, "%10u ", per_cpu(var, cpu));
	seq_buf_puts(p, text);
}

} // namespace

// Uses the p and prec of the function it is expanded in. The lambda picks the counter, since a
// member name cannot be passed as an argument, and the newline is joined to the text here.
#define IRQ_STAT_ROW(label, member, text) \
	show_row(p, prec, label, [](const irq_cpustat_t &s) { return s.member; }, text "\n")

int arch_show_interrupts_buf(struct seq_buf *p, int prec)
{
	IRQ_STAT_ROW("NMI", __nmi_count, "  Non-maskable interrupts");
	IRQ_STAT_ROW("LOC", apic_timer_irqs, "  Local timer interrupts");
	IRQ_STAT_ROW("SPU", irq_spurious_count, "  Spurious interrupts");
	IRQ_STAT_ROW("PMI", apic_perf_irqs, "  Performance monitoring interrupts");
	IRQ_STAT_ROW("IWI", apic_irq_work_irqs, "  IRQ work interrupts");
	IRQ_STAT_ROW("RTR", icr_read_retry_count, "  APIC ICR read retries");
	if (x86_platform_ipi_callback)
		IRQ_STAT_ROW("PLT", x86_platform_ipis, "  Platform interrupts");
	IRQ_STAT_ROW("RES", irq_resched_count, "  Rescheduling interrupts");
	IRQ_STAT_ROW("CAL", irq_call_count, "  Function call interrupts");
	IRQ_STAT_ROW("TLB", irq_tlb_count, "  TLB shootdowns");
	IRQ_STAT_ROW("TRM", irq_thermal_count, "  Thermal event interrupts");
	IRQ_STAT_ROW("THR", irq_threshold_count, "  Threshold APIC interrupts");
	IRQ_STAT_ROW("DFR", irq_deferred_error_count, "  Deferred Error APIC interrupts");
	show_mce_row(p, prec, "MCE", mce_exception_count, "  Machine check exceptions\n");
	show_mce_row(p, prec, "MCP", mce_poll_count, "  Machine check polls\n");
	// The row appears only once the hypervisor callback vector has been claimed in used_vectors.
	if (used_vectors[HYPERVISOR_CALLBACK_VECTOR / (8 * sizeof(long))] &
	    (1UL << (HYPERVISOR_CALLBACK_VECTOR % (8 * sizeof(long)))))
		IRQ_STAT_ROW("HYP", irq_hv_callback_count, "  Hypervisor callback interrupts");
	seq_buf_printf(p, "%*s: %10u\n", prec, "ERR", (unsigned int)atomic_read(&irq_err_count));
	seq_buf_printf(p, "%*s: %10u\n", prec, "MIS", (unsigned int)atomic_read(&irq_mis_count));
	IRQ_STAT_ROW("PIN", kvm_posted_intr_ipis, "  Posted-interrupt notification event");
	IRQ_STAT_ROW("PIW", kvm_posted_intr_wakeup_ipis, "  Posted-interrupt wakeup event");
	return 0;
}

int arch_show_interrupts(struct seq_file *p, int prec)
{
	return seq_file_print_buf(p, [prec](struct seq_buf *s) { return arch_show_interrupts_buf(s, prec); });
}

extern "C" {

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	const irq_cpustat_t &s = per_cpu(irq_stat, cpu);
	// The sum is 64 bits wide from the start, so adding 32-bit counters cannot wrap it: two
	// counters at 3,000,000,000 give 6,000,000,000, beyond what 32 bits hold.
	u64 sum = s.__nmi_count;

	sum += s.apic_timer_irqs;
	sum += s.irq_spurious_count;
	sum += s.apic_perf_irqs;
	sum += s.apic_irq_work_irqs;
	sum += s.icr_read_retry_count;
	// The same condition as for the PLT row, so the total counts these only while the row is
	// shown.
	if (x86_platform_ipi_callback)
		sum += s.x86_platform_ipis;
	sum += s.irq_resched_count;
	sum += s.irq_call_count;
	sum += s.irq_thermal_count;
	sum += s.irq_threshold_count;
	sum += per_cpu(mce_exception_count, cpu);
	sum += per_cpu(mce_poll_count, cpu);
	return sum;
}

// The part of the total that belongs to no single CPU, kept apart so that a sum over CPUs does not
// add it repeatedly.
u64 arch_irq_stat(void)
{
	return (u64)atomic_read(&irq_err_count);
}

void ack_bad_irq(unsigned int irq)
{
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	// Only the message is rate limited; the acknowledgement below happens on every call.
	if (__ratelimit(&rs))
		printk(KERN_ERR "unexpected IRQ trap at vector %02x\n", irq);
	/* A spurious vector still holds the APIC's in-service bit. */
	ack_APIC_irq();
}

// Returns 1 as soon as one online CPU maps the vector to a real descriptor. Null entries and error
// markers count as unused, and offline CPUs are not looked at.
int vector_used_by_percpu_irq(unsigned int vector)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (!IS_ERR_OR_NULL(per_cpu(vector_irq, cpu)[vector]))
			return 1;
	}
	return 0;
}

__irq_entry unsigned int do_IRQ(struct pt_regs *regs)
{
	// The previous frame is kept and put back at the end, because this interrupt may have nested
	// inside another whose handler still needs its own.
	struct pt_regs *old_regs = set_irq_regs(regs);
	// The entry stub stores the vector complemented: a saved value of -50 gives vector 49.
	unsigned int vector = ~regs->orig_ax;

	irq_enter();
	exit_idle();
	struct irq_desc *desc = this_cpu_read(vector_irq[vector]);
	// False means no flow handler ran, so nobody else will acknowledge the interrupt; without the
	// ack below, the local APIC would hold back vectors of the same or lower priority.
	if (!handle_irq(desc, regs)) {
		ack_APIC_irq();
		if (desc != VECTOR_RETRIGGERED) {
			static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL,
						      DEFAULT_RATELIMIT_BURST);
			if (__ratelimit(&rs))
				printk(KERN_EMERG "%s: %d.%d No irq handler for vector\n", __func__,
				       smp_processor_id(), vector);
		} else {
			// fixup_irqs already sent this interrupt to another CPU, so its late arrival here is
			// expected and not reported. The marker is good for one arrival; a further one gets
			// the message.
			this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
		}
	}
	irq_exit();
	set_irq_regs(old_regs);
	return 1;
}

/*
 * Can this CPU go offline? Every movable interrupt it serves needs a free
 * vector on one of the CPUs that stay.
 */
int check_irq_vectors_for_cpu_disable(void)
{
	const unsigned int this_cpu = smp_processor_id();
	unsigned int this_count = 0, count = 0, cpu;

	cpumask_copy(&online_new, cpu_online_mask);
	cpumask_clear_cpu((int)this_cpu, &online_new);

	// Counts what has to find a new vector. With CPU 2 leaving, affinity {2} becomes empty and
	// counts; {2,5} with CPU 5 offline leaves {5}, not a subset of the online CPUs, and counts;
	// {2,3} with CPU 3 online does not.
	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		struct irq_desc *desc = this_cpu_read(vector_irq[vector]);
		if (IS_ERR_OR_NULL(desc))
			continue;
		struct irq_data *data = irq_desc_get_irq_data(desc);
		RawSpinLock guard(desc->lock);
		cpumask_copy(&affinity_new, irq_data_get_affinity_mask(data));
		cpumask_clear_cpu((int)this_cpu, &affinity_new);
		if (desc->action && !irqd_is_per_cpu(data) &&
		    (cpumask_empty(&affinity_new) || !cpumask_subset(&affinity_new, &online_new)))
			this_count++;
	}

	for_each_online_cpu(cpu) {
		if (cpu == this_cpu)
			continue;
		// Stops at first_system_vector, as the vectors from there up are not given to devices.
		// Reserved vectors below it are no room either.
		for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < (unsigned int)first_system_vector;
		     vector++) {
			if (!vector_reserved(vector) && IS_ERR_OR_NULL(per_cpu(vector_irq, cpu)[vector]))
				count++;
		}
	}

	// Equal numbers are enough: each interrupt to be moved takes one free vector.
	if (count < this_count) {
		pr_warn("CPU %d disable failed: CPU has %u vectors assigned and there are only %u available.\n",
			this_cpu, this_count, count);
		return -ERANGE;
	}
	return 0;
}

void __smp_x86_platform_ipi(void)
{
	inc_irq_stat(x86_platform_ipis);
	if (x86_platform_ipi_callback)
		x86_platform_ipi_callback();
}

void smp_x86_platform_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	ack_APIC_irq();
	__smp_x86_platform_ipi();
	irq_exit();
	set_irq_regs(old_regs);
}

// The tracing table's twin of the handler above. The tracepoints sit inside irq_enter() and
// irq_exit(), so probes run in interrupt context.
void smp_trace_x86_platform_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	ack_APIC_irq();
	trace_x86_platform_ipi_entry(X86_PLATFORM_IPI_VECTOR);
	__smp_x86_platform_ipi();
	trace_x86_platform_ipi_exit(X86_PLATFORM_IPI_VECTOR);
	irq_exit();
	set_irq_regs(old_regs);
}

// Arrival is only counted; no handler is called.
void smp_kvm_posted_intr_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	ack_APIC_irq();
	inc_irq_stat(kvm_posted_intr_ipis);
	irq_exit();
	set_irq_regs(old_regs);
}

void smp_kvm_posted_intr_wakeup_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	ack_APIC_irq();
	inc_irq_stat(kvm_posted_intr_wakeup_ipis);
	kvm_posted_intr_wakeup_handler();
	irq_exit();
	set_irq_regs(old_regs);
}

void kvm_set_posted_intr_wakeup_handler(void (*handler)(void))
{
	// Null puts the dummy back, which keeps the pointer callable.
	kvm_posted_intr_wakeup_handler = handler ? handler : dummy_handler;
}


/*
 * A processor going offline (it runs this itself, interrupts off): every
 * interrupt whose affinity holds no online processor any more moves to
 * the online ones, masked while it moves unless it may move in process
 * context. Then an interrupt that arrived here meanwhile (still pending in
 * the local APIC's request register) is sent again to its new home, and
 * the processor's vector table is emptied.
 */
void fixup_irqs(void)
{
	unsigned int irq;
	static int warned;
	struct irq_desc *desc;

	for_each_irq_desc(irq, desc) {
		struct irq_data *data = irq_desc_get_irq_data(desc);
		bool break_affinity = false;
		bool set_affinity = true;

		RawSpinLock guard(desc->lock);
		const struct cpumask *affinity = irq_data_get_affinity_mask(data);
		// Relies on this CPU having left cpu_online_mask already; otherwise its own interrupts
		// would pass the subset test and stay here.
		if (!irq_has_action(irq) || irqd_is_per_cpu(data) ||
		    cpumask_subset(affinity, cpu_online_mask))
			continue;

		/* A move under way finishes first: its old vector is this processor's. */
		irq_force_complete_move(desc);

		// No online CPU is left in the affinity. With {2,3} and only CPU 2 gone, CPU 3 is found
		// and the affinity is kept; with {2} alone it is widened to all online CPUs.
		if (cpumask_next_and(-1, affinity, cpu_online_mask) >= (int)nr_cpu_ids) {
			break_affinity = true;
			affinity = cpu_online_mask;
		}

		struct irq_chip *chip = irq_data_get_irq_chip(data);
		if (!irqd_can_move_in_process_context(data) && chip->irq_mask)
			chip->irq_mask(data);

		if (chip->irq_set_affinity) {
			int ret = irq_do_set_affinity(data, affinity, true);
			if (ret == -ENOSPC)
				pr_crit("IRQ %u set affinity failed because there are no available vectors.  The device assigned to this IRQ is unstable.\n",
					irq);
		} else {
			if (!(warned++))
				set_affinity = false;
		}

		// An interrupt that was disabled before the move stays masked.
		if (!irqd_can_move_in_process_context(data) && !irqd_irq_disabled(data) &&
		    chip->irq_unmask)
			chip->irq_unmask(data);

		// Released early so that the messages are printed without the descriptor lock.
		guard.unlock();

		if (break_affinity && set_affinity)
			pr_notice("Broke affinity for irq %u\n", irq);
		else if (!set_affinity)
			pr_notice("Cannot set affinity for irq %u\n", irq);
	}

	/* Let the interrupts that were already on their way here arrive. */
	mdelay(1);

	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		if (IS_ERR_OR_NULL(__this_cpu_read(vector_irq[vector])))
			continue;

		// The request bits lie in 32-bit registers 0x10 apart: vector 81 is bit 17 of the register
		// at offset 0x20.
		u32 irr = apic_read(APIC_IRR + (vector / 32 * 0x10));
		if (irr & (1U << (vector % 32))) {
			desc = __this_cpu_read(vector_irq[vector]);

			RawSpinLock guard(desc->lock);
			struct irq_data *data = irq_desc_get_irq_data(desc);
			struct irq_chip *chip = irq_data_get_irq_chip(data);
			if (chip->irq_retrigger) {
				chip->irq_retrigger(data);
				// The original request is still pending here and will be delivered once interrupts
				// are on; the marker lets do_IRQ acknowledge it quietly.
				__this_cpu_write(vector_irq[vector], VECTOR_RETRIGGERED);
			}
		}
		if (__this_cpu_read(vector_irq[vector]) != VECTOR_RETRIGGERED)
			__this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
	}
}

}
