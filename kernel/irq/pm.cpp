/*
 * Interrupts across system suspend: accounting of actions that must stay
 * enabled, switching device interrupts off and back on, and arming lines
 * that may wake the system.
 */
#include "internals.h"

#include <varno/bug.h>
#include <varno/init.h>
#include <varno/pm.h>
#include <varno/pm_wakeup.h>

extern "C" bool irq_pm_check_wakeup(struct irq_desc *desc)
{
	if (irqd_is_wakeup_armed(&desc->irq_data)) {
		irqd_clear(&desc->irq_data, IRQD_WAKEUP_ARMED);
		/* Replayed at resume: __enable_irq resends the pending interrupt. */
		desc->istate |= IRQS_SUSPENDED | IRQS_PENDING;
		desc->depth++;
		irq_disable(desc);
		pm_system_irq_wakeup(irq_desc_get_irq(desc));
		return true;
	}
	return false;
}

extern "C" void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions++;

	if (action->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_depth++;

	/* All actions of a line force resume, or none does. */
	WARN_ON_ONCE(desc->force_resume_depth && desc->force_resume_depth != desc->nr_actions);

	if (action->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_depth++;
	else if (action->flags & IRQ_REQ_COND_SUSPEND)
		desc->cond_suspend_depth++;

	/* A line shared with a no-suspend action may only carry actions that cope with it. */
	WARN_ON_ONCE(desc->no_suspend_depth &&
		     (desc->no_suspend_depth + desc->cond_suspend_depth) != desc->nr_actions);
}

extern "C" void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions--;

	if (action->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_depth--;

	if (action->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_depth--;
	else if (action->flags & IRQ_REQ_COND_SUSPEND)
		desc->cond_suspend_depth--;
}

/* With the descriptor lock held: true when the line must be synchronised. */
static bool suspend_device_irq_locked(struct irq_desc *desc)
{
	lockdep_assert_held(&desc->lock);
	if (!desc->action || irq_desc_is_chained(desc) || desc->no_suspend_depth)
		return false;

	if (irqd_is_wakeup_set(&desc->irq_data)) {
		/* Stays enabled: its interrupt during suspend wakes the system. */
		irqd_set(&desc->irq_data, IRQD_WAKEUP_ARMED);
		return true;
	}

	desc->istate |= IRQS_SUSPENDED;
	__disable_irq(desc);

	/* The disable may be lazy; such chips want the line masked at once. */
	if (desc->irq_data.chip->flags & IRQCHIP_MASK_ON_SUSPEND)
		mask_irq(desc);
	return true;
}

extern "C" void suspend_device_irqs(void)
{
	unsigned int irq;

	for_each_active_irq(irq) {
		struct irq_desc *desc = irq_to_desc(irq);
		bool sync;

		if (!desc || irq_settings_is_nested_thread(desc))
			continue;
		{
			RawSpinLockIrqSave guard(desc->lock);
			sync = suspend_device_irq_locked(desc);
		}

		if (sync)
			synchronize_irq(irq);
	}
}

static void resume_irq_locked(struct irq_desc *desc)
{
	lockdep_assert_held(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_WAKEUP_ARMED);

	if (desc->istate & IRQS_SUSPENDED)
		goto resume;

	/* Forced resume enables the line whatever its driver left it at. */
	if (!desc->force_resume_depth)
		return;
	desc->depth++;
resume:
	desc->istate &= ~IRQS_SUSPENDED;
	__enable_irq(desc);
}

static void resume_irqs(bool want_early)
{
	unsigned int irq;

	for_each_active_irq(irq) {
		struct irq_desc *desc = irq_to_desc(irq);

		if (!desc || irq_settings_is_nested_thread(desc))
			continue;

		/* Under the lock: a free_irq() elsewhere may free the first action. */
		RawSpinLockIrqSave guard(desc->lock);
		bool is_early = desc->action && (desc->action->flags & IRQ_REQ_EARLY_RESUME);
		if (!is_early && want_early)
			continue;
		resume_irq_locked(desc);
	}
}

/* The syscore resume phase: lines flagged IRQ_REQ_EARLY_RESUME come back before devices resume. */
extern "C" void irq_pm_syscore_resume(void)
{
	resume_irqs(true);
}

extern "C" void resume_device_irqs(void)
{
	resume_irqs(false);
}

static struct syscore_ops irq_pm_syscore_ops = {
	.resume = irq_pm_syscore_resume,
};

static int __init irq_pm_init_ops(void)
{
	register_syscore_ops(&irq_pm_syscore_ops);
	return 0;
}
device_initcall(irq_pm_init_ops);
