/*
 * Interrupt chips and flow handlers: the core chip calls that keep a line's
 * logical (disabled) and hardware (masked) state consistent with its chip,
 * the flow handlers that order chip operations around the handler chain,
 * the setters that install chip, data and flow handler, and the forwarders
 * for chips of stacked domains.
 */
#include "internals.h"
#include <varno/msi.h>
#include <varno/lockdep.h>

#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/printk.h>
#include <varno/pm_runtime.h>
#include <varno/smp.h>
#include <varno/trace_events_irq.h>

static irqreturn_t bad_chained_irq(int irq, void *dev_id)
{
	WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
	return IRQ_NONE;
}

/* The only action of a line that carries a chained flow handler. */
constinit struct irqaction chained_action = {
	.handler = bad_chained_irq,
};

/* Descriptor print shared by handle_bad_irq and the placeholder chip's ack. */
extern "C" void irq_print_desc(struct irq_desc *desc)
{
	static const struct {
		unsigned int bit;
		bool core;
		const char *name;
	} bits[] = {
		{ IRQ_LEVEL, false, "IRQ_LEVEL" },
		{ IRQ_PER_CPU, false, "IRQ_PER_CPU" },
		{ IRQ_NOPROBE, false, "IRQ_NOPROBE" },
		{ IRQ_NOREQUEST, false, "IRQ_NOREQUEST" },
		{ IRQ_NOTHREAD, false, "IRQ_NOTHREAD" },
		{ IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN" },
		{ IRQS_AUTODETECT, true, "IRQS_AUTODETECT" },
		{ IRQS_REPLAY, true, "IRQS_REPLAY" },
		{ IRQS_WAITING, true, "IRQS_WAITING" },
		{ IRQS_PENDING, true, "IRQS_PENDING" },
	};
	unsigned int irq = irq_desc_get_irq(desc);

	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->irq_count, desc->irqs_unhandled);
	printk("->handle_irq():  %p, %pS\n", (void *)desc->handle_irq, (void *)desc->handle_irq);
	printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
	printk("->action(): %p\n", desc->action);
	if (desc->action)
		printk("->action->handler(): %p, %pS\n", (void *)desc->action->handler,
		       (void *)desc->action->handler);
	for (const auto &b : bits) {
		unsigned int word = b.core ? desc->istate : desc->status_use_accessors;
		if (word & b.bit)
			printk("%14s set\n", b.name);
	}
}

static unsigned int noop_ret(struct irq_data *data)
{
	return 0;
}

static void noop(struct irq_data *data)
{
}

static void ack_bad(struct irq_data *data)
{
	struct irq_desc *desc = irq_data_to_desc(data);

	irq_print_desc(desc);
	ack_bad_irq(data->irq);
}

/* Chip of a line that has none: an interrupt on it is unexpected. */
constinit struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

/* Chip for lines that need no hardware handling at all. */
constinit struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

/* Core chip calls, with the descriptor lock held. */

extern "C" int irq_startup(struct irq_desc *desc, bool resend)
{
	struct irq_chip *chip = desc->irq_data.chip;
	int ret = 0;

	lockdep_assert_held(&desc->lock);

	irqd_clear(&desc->irq_data, IRQD_IRQ_DISABLED);
	desc->depth = 0;
	irq_domain_activate_irq(&desc->irq_data);
	if (chip->irq_startup) {
		ret = (int)chip->irq_startup(&desc->irq_data);
		irqd_clear(&desc->irq_data, IRQD_IRQ_MASKED);
	} else {
		irq_enable(desc);
	}
	if (resend)
		check_irq_resend(desc);
	return ret;
}

extern "C" void irq_shutdown(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
	desc->depth = 1;
	if (chip->irq_shutdown)
		chip->irq_shutdown(&desc->irq_data);
	else if (chip->irq_disable)
		chip->irq_disable(&desc->irq_data);
	else
		chip->irq_mask(&desc->irq_data);
	irq_domain_deactivate_irq(&desc->irq_data);
	irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
}

extern "C" void irq_enable(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	irqd_clear(&desc->irq_data, IRQD_IRQ_DISABLED);
	if (chip->irq_enable)
		chip->irq_enable(&desc->irq_data);
	else
		chip->irq_unmask(&desc->irq_data);
	irqd_clear(&desc->irq_data, IRQD_IRQ_MASKED);
}

/*
 * Without a chip disable operation the disable is lazy: the line stays
 * unmasked, and the next interrupt, finding it disabled, is marked pending
 * and masked by the flow handler. That spares the chip access for lines
 * that are disabled only briefly.
 */
extern "C" void irq_disable(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
	if (chip->irq_disable) {
		chip->irq_disable(&desc->irq_data);
		irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
	} else if (irq_settings_disable_unlazy(desc)) {
		mask_irq(desc);
	}
}

extern "C" void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->irq_enable)
		chip->irq_enable(&desc->irq_data);
	else
		chip->irq_unmask(&desc->irq_data);
	cpumask_set_cpu(cpu, desc->percpu_enabled);
}

extern "C" void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->irq_disable)
		chip->irq_disable(&desc->irq_data);
	else
		chip->irq_mask(&desc->irq_data);
	cpumask_clear_cpu((int)cpu, desc->percpu_enabled);
}

extern "C" void mask_ack_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
		irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
	} else {
		/* An edge chip may have no mask operation: then it is only acknowledged. */
		mask_irq(desc);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
}

extern "C" void mask_irq(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_mask) {
		desc->irq_data.chip->irq_mask(&desc->irq_data);
		irqd_set(&desc->irq_data, IRQD_IRQ_MASKED);
	}
}

extern "C" void unmask_irq(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_unmask) {
		desc->irq_data.chip->irq_unmask(&desc->irq_data);
		irqd_clear(&desc->irq_data, IRQD_IRQ_MASKED);
	}
}

extern "C" void unmask_threaded_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->flags & IRQCHIP_EOI_THREADED)
		chip->irq_eoi(&desc->irq_data);
	unmask_irq(desc);
}

/* Setters. */

extern "C" int irq_set_chip(unsigned int irq, struct irq_chip *chip)
{
	IrqDescGuard desc(irq, false, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_data.chip = chip ? chip : &no_irq_chip;
	return 0;
}

extern "C" int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	IrqDescGuard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	return __irq_set_trigger(desc.get(), type);
}

extern "C" int irq_set_handler_data(unsigned int irq, void *data)
{
	IrqDescGuard desc(irq, false, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_common_data.handler_data = data;
	return 0;
}

extern "C" int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset,
				    struct msi_desc *entry)
{
	IrqDescGuard desc(irq_base + irq_offset, false, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	desc->irq_common_data.msi_desc = entry;
	if (entry && !irq_offset)
		entry->irq = irq_base;
	return 0;
}

extern "C" int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry)
{
	return irq_set_msi_desc_off(irq, 0, entry);
}

extern "C" int irq_set_chip_data(unsigned int irq, void *data)
{
	IrqDescGuard desc(irq, false, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_data.chip_data = data;
	return 0;
}

/* Common prologue of the flow handlers. */

static bool irq_check_poll(struct irq_desc *desc)
{
	if (!(desc->istate & IRQS_POLL_INPROGRESS))
		return false;
	return irq_wait_for_poll(desc);
}

extern "C" bool irq_may_run(struct irq_desc *desc)
{
	unsigned int mask = IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED;

	if (!irqd_has_set(&desc->irq_data, mask))
		return true;
	/* An armed wake-up line during suspend: the wake-up claims the interrupt. */
	if (irq_pm_check_wakeup(desc))
		return false;
	/* Handled on another CPU, or being polled: only a finished poll lets it run. */
	return irq_check_poll(desc);
}

/* Clears the replay and waiting marks; false (and the interrupt pending) when it cannot be handled. */
static bool irq_runnable(struct irq_desc *desc)
{
	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (unlikely(!desc->action || irqd_irq_disabled(&desc->irq_data))) {
		desc->istate |= IRQS_PENDING;
		return false;
	}
	return true;
}

/* Flow handlers. The descriptor lock is taken plainly: interrupts are off. */

extern "C" void handle_nested_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irqaction *action;
	irqreturn_t action_ret;

	raw_spin_lock_irq(&desc->lock);
	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
	action = desc->action;
	if (unlikely(!action || irqd_irq_disabled(&desc->irq_data))) {
		desc->istate |= IRQS_PENDING;
		raw_spin_unlock_irq(&desc->lock);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock_irq(&desc->lock);

	action_ret = action->thread_fn((int)action->irq, action->dev_id);
	if (!noirqdebug)
		note_interrupt(desc, action_ret);

	raw_spin_lock_irq(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock_irq(&desc->lock);
}

extern "C" void handle_simple_irq(struct irq_desc *desc)
{
	RawSpinLock guard(desc->lock);
	if (irq_may_run(desc) && irq_runnable(desc)) {
		kstat_incr_irqs_this_cpu(desc);
		handle_irq_event(desc);
	}
}

extern "C" void handle_untracked_irq(struct irq_desc *desc)
{
	unsigned int flags = 0;

	raw_spin_lock(&desc->lock);
	if (!irq_may_run(desc) || !irq_runnable(desc))
		goto out_unlock;

	desc->istate &= ~IRQS_PENDING;
	irqd_set(&desc->irq_data, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);

	__handle_irq_event_percpu(desc, &flags);

	raw_spin_lock(&desc->lock);
	irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);
out_unlock:
	raw_spin_unlock(&desc->lock);
}

/* Leave a level line masked while oneshot threads of it still run. */
static void cond_unmask_irq(struct irq_desc *desc)
{
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
	    !desc->threads_oneshot)
		unmask_irq(desc);
}

extern "C" void handle_level_irq(struct irq_desc *desc)
{
	RawSpinLock guard(desc->lock);
	mask_ack_irq(desc);

	if (irq_may_run(desc) && irq_runnable(desc)) {
		kstat_incr_irqs_this_cpu(desc);
		handle_irq_event(desc);
		cond_unmask_irq(desc);
	}
}

extern "C" void handle_edge_irq(struct irq_desc *desc)
{
	RawSpinLock guard(desc->lock);

	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);

	if (!irq_may_run(desc) || irqd_irq_disabled(&desc->irq_data) || !desc->action) {
		/* Remember the edge and keep further ones off until it is replayed. */
		desc->istate |= IRQS_PENDING;
		mask_ack_irq(desc);
		return;
	}

	kstat_incr_irqs_this_cpu(desc);
	desc->irq_data.chip->irq_ack(&desc->irq_data);

	do {
		if (unlikely(!desc->action)) {
			mask_irq(desc);
			return;
		}
		/*
		 * An edge came in while the handlers ran (and the line was
		 * masked then): unmask and run the chain again.
		 */
		if (unlikely(desc->istate & IRQS_PENDING)) {
			if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
				unmask_irq(desc);
		}
		handle_irq_event(desc);
	} while ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
}

static void cond_unmask_eoi_irq(struct irq_desc *desc, struct irq_chip *chip)
{
	if (!(desc->istate & IRQS_ONESHOT)) {
		chip->irq_eoi(&desc->irq_data);
		return;
	}
	/*
	 * Oneshot: the line stays masked until the threads finish. A chip with
	 * IRQCHIP_EOI_THREADED gets its EOI from the thread instead.
	 */
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
	    !desc->threads_oneshot) {
		chip->irq_eoi(&desc->irq_data);
		unmask_irq(desc);
	} else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
		chip->irq_eoi(&desc->irq_data);
	}
}

extern "C" void handle_fasteoi_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	RawSpinLock guard(desc->lock);

	if (!irq_may_run(desc))
		goto out;

	if (!irq_runnable(desc)) {
		mask_irq(desc);
		goto out;
	}

	kstat_incr_irqs_this_cpu(desc);
	if (desc->istate & IRQS_ONESHOT)
		mask_irq(desc);

	handle_irq_event(desc);
	cond_unmask_eoi_irq(desc, chip);
	return;
out:
	if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
		chip->irq_eoi(&desc->irq_data);
}

extern "C" void handle_percpu_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	kstat_incr_irqs_this_cpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	handle_irq_event_percpu(desc);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

extern "C" void handle_percpu_devid_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	unsigned int irq = irq_desc_get_irq(desc);

	kstat_incr_irqs_this_cpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);

	if (likely(action)) {
		trace_irq_handler_entry((int)irq, action);
		irqreturn_t res = action->handler((int)irq, this_cpu_ptr((char *)action->percpu_dev_id));
		trace_irq_handler_exit((int)irq, action, res);
	} else {
		unsigned int cpu = smp_processor_id();
		bool enabled = cpumask_test_cpu((int)cpu, desc->percpu_enabled);
		static bool reported;

		if (enabled)
			irq_percpu_disable(desc, cpu);
		if (!reported) {
			reported = true;
			pr_err("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "",
			       irq, cpu);
		}
	}

	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

extern "C" void handle_bad_irq(struct irq_desc *desc)
{
	unsigned int irq = irq_desc_get_irq(desc);

	irq_print_desc(desc);
	kstat_incr_irqs_this_cpu(desc);
	ack_bad_irq(irq);
}

/* Installing a flow handler. */

extern "C" void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle,
				     int is_chained, const char *name)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else {
		struct irq_data *irq_data = &desc->irq_data;
		/*
		 * The outermost level of a hierarchy that is not set up yet has
		 * no chip: the handler is stored, but the line cannot start.
		 */
		while (irq_data) {
			if (irq_data->chip != &no_irq_chip)
				break;
			if (WARN_ON(is_chained))
				return;
			irq_data = irq_data->parent_data;
		}
		if (WARN_ON(!irq_data || irq_data->chip == &no_irq_chip))
			return;
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			mask_ack_irq(desc);
		irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
		if (is_chained)
			desc->action = nullptr;
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained && desc->irq_data.chip != &no_irq_chip) {
		unsigned int type = irqd_get_trigger_type(&desc->irq_data);

		/*
		 * Setting the trigger may install a different flow handler
		 * (irq_set_handler_locked): a chained line keeps ours.
		 */
		if (type != IRQ_TYPE_NONE) {
			__irq_set_trigger(desc, type);
			desc->handle_irq = handle;
		}
		irq_settings_set_noprobe(desc);
		irq_settings_set_norequest(desc);
		irq_settings_set_nothread(desc);
		desc->action = &chained_action;
		irq_startup(desc, IRQ_RESEND);
	}
}

extern "C" void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained,
				  const char *name)
{
	IrqDescGuard desc(irq, true, 0);
	if (!desc)
		return;
	__irq_do_set_handler(desc.get(), handle, is_chained, name);
}

extern "C" void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle,
						 void *data)
{
	IrqDescGuard desc(irq, true, 0);
	if (!desc)
		return;
	desc->irq_common_data.handler_data = data;
	__irq_do_set_handler(desc.get(), handle, 1, nullptr);
}

extern "C" void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip,
					      irq_flow_handler_t handle, const char *name)
{
	irq_set_chip(irq, chip);
	__irq_set_handler(irq, handle, 0, name);
}

/* CPU hotplug. */

static void irq_cpu_walk(bool online)
{
	unsigned int irq;

	for_each_active_irq(irq) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;

		RawSpinLockIrqSave guard(desc->lock);
		struct irq_chip *chip = desc->irq_data.chip;
		void (*op)(struct irq_data *) = online ? chip->irq_cpu_online : chip->irq_cpu_offline;
		if (op && (!(chip->flags & IRQCHIP_ONOFFLINE_ENABLED) ||
			   !irqd_irq_disabled(&desc->irq_data)))
			op(&desc->irq_data);
	}
}

extern "C" void irq_cpu_online(void)
{
	irq_cpu_walk(true);
}

extern "C" void irq_cpu_offline(void)
{
	irq_cpu_walk(false);
}

/* Forwarders for chips of stacked domains. */

extern "C" void irq_chip_enable_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_enable)
		data->chip->irq_enable(data);
	else
		data->chip->irq_unmask(data);
}

extern "C" void irq_chip_disable_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_disable)
		data->chip->irq_disable(data);
	else
		data->chip->irq_mask(data);
}

extern "C" void irq_chip_ack_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_ack(data);
}

extern "C" void irq_chip_mask_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_mask(data);
}

extern "C" void irq_chip_unmask_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_unmask(data);
}

extern "C" void irq_chip_eoi_parent(struct irq_data *data)
{
	data = data->parent_data;
	data->chip->irq_eoi(data);
}

extern "C" int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest,
					    bool force)
{
	data = data->parent_data;
	if (data->chip->irq_set_affinity)
		return data->chip->irq_set_affinity(data, dest, force);
	return -ENOSYS;
}

extern "C" int irq_chip_set_type_parent(struct irq_data *data, unsigned int type)
{
	data = data->parent_data;
	if (data->chip->irq_set_type)
		return data->chip->irq_set_type(data, type);
	return -ENOSYS;
}

extern "C" int irq_chip_retrigger_hierarchy(struct irq_data *data)
{
	for (data = data->parent_data; data; data = data->parent_data)
		if (data->chip && data->chip->irq_retrigger)
			return data->chip->irq_retrigger(data);
	return 0;
}

extern "C" int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info)
{
	data = data->parent_data;
	if (data->chip->irq_set_vcpu_affinity)
		return data->chip->irq_set_vcpu_affinity(data, vcpu_info);
	return -ENOSYS;
}

extern "C" int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on)
{
	data = data->parent_data;
	if (data->chip->irq_set_wake)
		return data->chip->irq_set_wake(data, on);
	return -ENOSYS;
}

extern "C" int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	struct irq_data *pos = nullptr;

	/* The level nearest the root that can compose the message does it. */
	for (; data; data = data->parent_data)
		if (data->chip && data->chip->irq_compose_msi_msg)
			pos = data;
	if (!pos)
		return -ENOSYS;
	pos->chip->irq_compose_msi_msg(pos, msg);
	return 0;
}

/* A chip whose parent device has runtime PM keeps that device resumed while it has users. */
extern "C" int irq_chip_pm_get(struct irq_data *data)
{
	struct device *dev = data->chip->parent_device;
	int retval;

	if (!dev)
		return 0;
	retval = pm_runtime_get_sync(dev);
	if (retval < 0) {
		pm_runtime_put_noidle(dev);
		return retval;
	}
	return 0;
}

extern "C" int irq_chip_pm_put(struct irq_data *data)
{
	struct device *dev = data->chip->parent_device;
	int retval = 0;

	if (dev)
		retval = pm_runtime_put(dev);
	return retval < 0 ? retval : 0;
}
