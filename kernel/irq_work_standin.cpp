/*
 * STAND-INs for what interrupt work needs from subsystems that do not exist
 * yet (see kernel/irq_work_standin.h).
 *
 * Before the local APIC is set up, "raising the self-interrupt" queues a
 * work item that the work-queue stand-in runs at the next quiescent point.
 */
#include "irq_work_standin.h"

#include <varno/interrupt.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/smp.h>
#include <varno/workqueue.h>

namespace {

void irq_work_interrupt_standin(struct work_struct *)
{
	unsigned long flags;

	local_irq_save(flags);
	irq_enter();
	irq_work_run();
	irq_exit();
	local_irq_restore(flags);
}

constinit DECLARE_WORK(irq_work_interrupt_work, irq_work_interrupt_standin);

} // namespace

extern "C" {

/*
 * STAND-IN for the self-interrupt before the local APIC is set up: the work
 * runs at the next quiescent point, as if the interrupt had arrived there.
 */
void irq_work_raise_early(void)
{
	schedule_work(&irq_work_interrupt_work);
}

} // extern "C"
