/*
 * Inter-processor interrupts and the SMP operations table: reschedule
 * (0xfd), call-function (0xfc), call-function-single (0xfb) and the reboot
 * vector (0xf8) that stops the other processors, with NMIs as the last
 * resort when a processor does not listen.
 */
#include <varno/kexec.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/interrupt.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <asm/apic.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/idle.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <asm/smp.h>
#include <asm/mce.h>
#include <varno/trace_events_irq_vectors.h>

extern "C" {

constinit atomic_t stopping_cpu = ATOMIC_INIT(-1);
constinit bool smp_no_nmi_ipi = false;

/* ---- Senders ---- */

void native_smp_send_reschedule(int cpu)
{
	if (unlikely(cpu_is_offline(cpu))) {
		WARN(1, "sched: Unexpected reschedule of offline CPU#%d!\n", cpu);
		return;
	}
	apic->send_IPI(cpu, RESCHEDULE_VECTOR);
}

void native_send_call_func_single_ipi(int cpu)
{
	apic->send_IPI(cpu, CALL_FUNCTION_SINGLE_VECTOR);
}

void native_send_call_func_ipi(const struct cpumask *mask)
{
	struct cpumask allbutself;

	cpumask_copy(&allbutself, cpu_online_mask);
	cpumask_clear_cpu(smp_processor_id(), &allbutself);

	/* The shorthand also reaches a processor half-way through bring-up: not then. */
	if (cpumask_equal(mask, &allbutself) && cpumask_equal(cpu_online_mask, cpu_callout_mask))
		apic->send_IPI_allbutself(CALL_FUNCTION_VECTOR);
	else
		apic->send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
	smp_ops.send_call_func_ipi(mask);
}

void arch_send_call_function_single_ipi(int cpu)
{
	smp_ops.send_call_func_single_ipi(cpu);
}

/* ---- Handlers ---- */

/*
 * No irq_enter() here: a bare need-resched kick only has to reach the
 * return-from-interrupt path, and scheduler_ipi() enters interrupt context
 * itself when there is wake-up work to do.
 */
__irq_entry void smp_reschedule_interrupt(struct pt_regs *regs)
{
	ack_APIC_irq();
	inc_irq_stat(irq_resched_count);
	scheduler_ipi();
}

/* The events need interrupt context; scheduler_ipi() nests its own inside it. */
__irq_entry void smp_trace_reschedule_interrupt(struct pt_regs *regs)
{
	ack_APIC_irq();
	irq_enter();
	trace_reschedule_entry(RESCHEDULE_VECTOR);
	inc_irq_stat(irq_resched_count);
	scheduler_ipi();
	trace_reschedule_exit(RESCHEDULE_VECTOR);
	irq_exit();
}

/* Both call-function vectors drain the same per-CPU queue. */
__irq_entry void smp_call_function_interrupt(struct pt_regs *regs)
{
	irq_enter();
	ack_APIC_irq();
	generic_smp_call_function_single_interrupt();
	inc_irq_stat(irq_call_count);
	irq_exit();
}

__irq_entry void smp_call_function_single_interrupt(struct pt_regs *regs)
{
	smp_call_function_interrupt(regs);
}

__irq_entry void smp_trace_call_function_interrupt(struct pt_regs *regs)
{
	irq_enter();
	ack_APIC_irq();
	trace_call_function_entry(CALL_FUNCTION_VECTOR);
	generic_smp_call_function_single_interrupt();
	inc_irq_stat(irq_call_count);
	trace_call_function_exit(CALL_FUNCTION_VECTOR);
	irq_exit();
}

__irq_entry void smp_trace_call_function_single_interrupt(struct pt_regs *regs)
{
	irq_enter();
	ack_APIC_irq();
	trace_call_function_single_entry(CALL_FUNCTION_SINGLE_VECTOR);
	generic_smp_call_function_single_interrupt();
	inc_irq_stat(irq_call_count);
	trace_call_function_single_exit(CALL_FUNCTION_SINGLE_VECTOR);
	irq_exit();
}

void smp_reboot_interrupt(struct pt_regs *regs)
{
	irq_enter();
	ack_APIC_irq();
	stop_this_cpu(nullptr);
}

/* ---- Stopping the other processors ---- */

int smp_stop_nmi_callback(unsigned int val, struct pt_regs *regs)
{
	/* The stopping processor itself ignores the NMI it sent around. */
	if (raw_smp_processor_id() == atomic_read(&stopping_cpu))
		return NMI_HANDLED;
	stop_this_cpu(nullptr);
}

static void wait_for_others(int wait, unsigned long polls)
{
	while (num_online_cpus() > 1 && (wait || polls--))
		udelay(1);
}

/* Takes no lock and allocates nothing: panic uses it. */
void native_stop_other_cpus(int wait)
{
	unsigned long flags;

	if (reboot_force)
		return;

	if (num_online_cpus() > 1) {
		if (atomic_cmpxchg(&stopping_cpu, -1, raw_smp_processor_id()) != -1)
			return;
		smp_wmb();
		apic->send_IPI_allbutself(REBOOT_VECTOR);
		wait_for_others(wait, 1000000);
	}

	if (num_online_cpus() > 1 && !smp_no_nmi_ipi) {
		if (register_nmi_handler(NMI_LOCAL, smp_stop_nmi_callback, NMI_FLAG_FIRST, "smp_stop"))
			goto finish;
		smp_wmb();
		pr_emerg("Shutting down cpus with NMI\n");
		apic->send_IPI_allbutself(NMI_VECTOR);
		wait_for_others(wait, 10000);
	}

finish:
	local_irq_save(flags);
	disable_local_APIC();
	mcheck_cpu_clear(this_cpu_ptr(&cpu_info));
	local_irq_restore(flags);
}

static int __init nonmi_ipi_setup(char *str)
{
	smp_no_nmi_ipi = true;
	return 1;
}
__setup("nonmi_ipi", nonmi_ipi_setup);

constinit struct smp_ops smp_ops = {
	.smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
	.smp_prepare_cpus = native_smp_prepare_cpus,
	.smp_cpus_done = native_smp_cpus_done,

	.stop_other_cpus = native_stop_other_cpus,
	.crash_stop_other_cpus = kdump_nmi_shootdown_cpus,
	.smp_send_reschedule = native_smp_send_reschedule,

	.cpu_up = native_cpu_up,
	.cpu_disable = native_cpu_disable,
	.cpu_die = native_cpu_die,
	.play_dead = native_play_dead,

	.send_call_func_ipi = native_send_call_func_ipi,
	.send_call_func_single_ipi = native_send_call_func_single_ipi,
};

} // extern "C"
