/*
 * Interrupt-driven input for hypervisor console back ends: helpers a back
 * end puts in its hv_ops as notifier_add, notifier_del and
 * notifier_hangup, with the interrupt number as the channel's data.
 */
#include <varno/hvc_console.h>
#include <varno/interrupt.h>

static irqreturn_t hvc_handle_interrupt(int, void *dev_instance)
{
	/* Anything left to do goes to the polling thread. */
	if (hvc_poll(static_cast<struct hvc_struct *>(dev_instance)))
		hvc_kick();

	/* A shared line's other handlers are not stopped by a quiet channel. */
	return IRQ_HANDLED;
}

int notifier_add_irq(struct hvc_struct *hp, int irq)
{
	int rc;

	if (!irq) {
		hp->irq_requested = 0;
		return 0;
	}
	rc = request_irq(static_cast<unsigned int>(irq), hvc_handle_interrupt, hp->flags,
			 "hvc_console", hp);
	if (!rc)
		hp->irq_requested = 1;
	return rc;
}

void notifier_del_irq(struct hvc_struct *hp, int irq)
{
	if (!hp->irq_requested)
		return;
	free_irq(static_cast<unsigned int>(irq), hp);
	hp->irq_requested = 0;
}

void notifier_hangup_irq(struct hvc_struct *hp, int irq)
{
	notifier_del_irq(hp, irq);
}
