/*
 * Interrupt work raised before this processor's local APIC is enabled.
 *
 * A software-disabled local APIC drops the self-interrupt, and the work would
 * wait for one that never comes (the list is not empty, so no later queueing
 * raises it again). Until the APIC is up, raising hands the run to the
 * system work queue, which calls the handler as if the interrupt had arrived
 * there.
 */
#include <varno/interrupt.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/workqueue.h>

namespace {

void irq_work_early_run(struct work_struct *)
{
	unsigned long flags;

	local_irq_save(flags);
	irq_enter();
	irq_work_run();
	irq_exit();
	local_irq_restore(flags);
}

constinit DECLARE_WORK(irq_work_early_work, irq_work_early_run);

} // namespace

extern "C" void irq_work_raise_early(void)
{
	schedule_work(&irq_work_early_work);
}
