/*
 * Requesting and freeing interrupts, interrupt threads, enabling,
 * disabling, synchronising and wake-up configuration of lines.
 *
 * This is a fully preemptible kernel: handlers run in interrupt threads
 * unless they must not (IRQ_REQ_NO_THREAD, per-CPU lines, lines with
 * IRQ_NOTHREAD) or asked for oneshot handling themselves.
 */
#include <varno/export.h>
#include "internals.h"
#include <varno/random.h>
#include <varno/migrate_disable.h>

#include <varno/bottom_half.h>
#include <varno/bug.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/policy.h>
#include <varno/sched/affinity.h>
#include <varno/task_work.h>
#include <varno/wait.h>

/* Waiting for running handlers. */

static void __synchronize_hardirq(struct irq_desc *desc)
{
	bool inprogress;

	do {
		/* Spin without the lock, then confirm under it: a handler that just started is seen. */
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();

		RawSpinLockIrqSave guard(desc->lock);
		inprogress = irqd_irq_inprogress(&desc->irq_data);
	} while (inprogress);
}

extern "C" bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc) {
		__synchronize_hardirq(desc);
		return !atomic_read(&desc->threads_active);
	}
	return true;
}

extern "C" void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return;
	__synchronize_hardirq(desc);
	/* The hard handlers are done: now the threads they woke. */
	wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

/* Disable and enable. */

extern "C" void __disable_irq(struct irq_desc *desc)
{
	if (!desc->depth++)
		irq_disable(desc);
}

static int __disable_irq_nosync(unsigned int irq)
{
	IrqDescGuard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	__disable_irq(desc.get());
	return 0;
}

extern "C" void disable_irq_nosync(unsigned int irq)
{
	__disable_irq_nosync(irq);
}

extern "C" void disable_irq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		synchronize_irq(irq);
}

extern "C" bool disable_hardirq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		return synchronize_hardirq(irq);
	return false;
}

extern "C" void __enable_irq(struct irq_desc *desc)
{
	switch (desc->depth) {
	case 0:
	err_out:
		WARN(1, "Unbalanced enable for IRQ %d\n", irq_desc_get_irq(desc));
		break;
	case 1:
		/* Suspend owns this last disable: resume_irqs takes it back. */
		if (desc->istate & IRQS_SUSPENDED)
			goto err_out;
		irq_settings_set_noprobe(desc);
		irq_enable(desc);
		check_irq_resend(desc);
		desc->depth = 0;
		break;
	default:
		desc->depth--;
	}
}

extern "C" void enable_irq(unsigned int irq)
{
	IrqDescGuard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	if (WARN(!desc->irq_data.chip, "enable_irq before setup/request_irq: irq %u\n", irq))
		return;
	__enable_irq(desc.get());
}

/* Wake-up sources. */

static int set_irq_wake_real(struct irq_desc *desc, unsigned int on)
{
	struct irq_chip *chip = desc->irq_data.chip;

	if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (chip->irq_set_wake)
		return chip->irq_set_wake(&desc->irq_data, on);
	return -ENXIO;
}

extern "C" int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	IrqDescGuard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	int ret = 0;

	if (!desc)
		return -EINVAL;

	if (on) {
		if (desc->wake_depth++ == 0) {
			ret = set_irq_wake_real(desc.get(), on);
			if (ret)
				desc->wake_depth = 0;
			else
				irqd_set(&desc->irq_data, IRQD_WAKEUP_STATE);
		}
	} else {
		if (desc->wake_depth == 0) {
			WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
		} else if (--desc->wake_depth == 0) {
			ret = set_irq_wake_real(desc.get(), on);
			if (ret)
				desc->wake_depth = 1;
			else
				irqd_clear(&desc->irq_data, IRQD_WAKEUP_STATE);
		}
	}
	return ret;
}

extern "C" int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	IrqDescGuard desc(irq, false, 0);
	if (!desc)
		return 0;
	if (!irq_settings_can_request(desc.get()))
		return 0;
	if (!desc->action)
		return 1;
	return (irqflags & desc->action->flags & IRQ_REQ_SHARED) ? 1 : 0;
}

extern "C" int __irq_set_trigger(struct irq_desc *desc, unsigned long flags)
{
	struct irq_chip *chip = desc->irq_data.chip;
	bool unmask = false;
	int ret;

	if (!chip || !chip->irq_set_type) {
		pr_debug("genirq: No set_type function for IRQ %d (%s)\n", irq_desc_get_irq(desc),
			 chip ? (chip->name ? chip->name : "unknown") : "unknown");
		return 0;
	}

	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irqd_irq_masked(&desc->irq_data))
			mask_irq(desc);
		if (!irqd_irq_disabled(&desc->irq_data))
			unmask = true;
	}

	flags &= IRQ_TYPE_SENSE_MASK;
	ret = chip->irq_set_type(&desc->irq_data, (unsigned int)flags);

	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		irqd_clear(&desc->irq_data, IRQD_TRIGGER_MASK);
		irqd_set(&desc->irq_data, (unsigned int)flags);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		flags = irqd_get_trigger_type(&desc->irq_data);
		irq_settings_set_trigger_mask(desc, (u32)flags);
		irqd_clear(&desc->irq_data, IRQD_LEVEL);
		irq_settings_clr_level(desc);
		if (flags & IRQ_TYPE_LEVEL_MASK) {
			irq_settings_set_level(desc);
			irqd_set(&desc->irq_data, IRQD_LEVEL);
		}
		ret = 0;
		break;
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags,
		       irq_desc_get_irq(desc), (void *)chip->irq_set_type);
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

/* Standard primary handlers. */

extern "C" irqreturn_t irq_default_primary_handler(int irq, void *dev_id)
{
	return IRQ_WAKE_THREAD;
}

extern "C" irqreturn_t irq_nested_primary_handler(int irq, void *dev_id)
{
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

extern "C" irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id)
{
	WARN(1, "Secondary action handler called for irq %d\n", irq);
	return IRQ_NONE;
}

/*
 * Interrupt threads: one real-time kernel thread per threaded action,
 * "irq/%d-%s" at FIFO priority 50 (a forced-threading secondary
 * "irq/%d-s-%s" at 49), woken by the hard path and running one pass per
 * wake-up.
 */

extern "C" void wake_threads_waitq(struct irq_desc *desc)
{
	if (atomic_dec_and_test(&desc->threads_active))
		wake_up_all(&desc->wait_for_threads);
}

/*
 * The line stays masked until the last oneshot thread of it finished; this
 * thread's part is done here.
 */
static void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
	if (!(desc->istate & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
		return;
again:
	chip_bus_lock(desc);
	raw_spin_lock_irq(&desc->lock);

	/* The hard handler runs on another CPU and may set our bit again: wait for it. */
	if (unlikely(irqd_irq_inprogress(&desc->irq_data))) {
		raw_spin_unlock_irq(&desc->lock);
		chip_bus_sync_unlock(desc);
		cpu_relax();
		goto again;
	}

	/* Another interrupt is already queued for us: keep the line masked. */
	if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
		desc->threads_oneshot &= ~action->thread_mask;
		if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			unmask_threaded_irq(desc);
	}

	raw_spin_unlock_irq(&desc->lock);
	chip_bus_sync_unlock(desc);
}

/* The thread follows the line's affinity: it runs where the interrupt arrives. */
static void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
	cpumask_t mask;
	bool valid;

	if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
		return;

	{
		RawSpinLockIrq guard(desc->lock);
		const struct cpumask *aff = irq_data_get_affinity_mask(&desc->irq_data);
		valid = aff != nullptr;
		if (valid)
			cpumask_copy(&mask, aff);
	}

	if (valid)
		set_cpus_allowed_ptr(current, &mask);
}

/* A force-threaded handler runs as a softirq-raising section would in hard context. */
static irqreturn_t irq_forced_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t ret;

	local_bh_disable();
	ret = action->thread_fn((int)action->irq, action->dev_id);
	irq_finalize_oneshot(desc, action);
	if (irq_settings_no_softirq_call(desc))
		_local_bh_enable();
	else
		local_bh_enable();
	return ret;
}

static irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
	irq_finalize_oneshot(desc, action);
	return ret;
}

static void irq_wake_secondary(struct irq_desc *desc, struct irqaction *action)
{
	struct irqaction *secondary = action->secondary;

	if (WARN_ON_ONCE(!secondary))
		return;
	RawSpinLockIrq guard(desc->lock);
	__irq_wake_thread(desc, secondary);
}

/* The exit callback of a thread, on the thread's own stack. */
struct irq_thread_exit {
	struct callback_head work;
	struct irqaction *action;
};

/*
 * A thread that exits while its action is still installed (it crashed in a
 * handler): nothing may wait for it, and its line must not stay masked.
 */
static void irq_thread_dtor(struct callback_head *head)
{
	struct irq_thread_exit *ex = container_of(head, struct irq_thread_exit, work);
	struct task_struct *tsk = current;
	struct irqaction *action = ex->action;
	struct irq_desc *desc = irq_to_desc(action->irq);

	if (WARN_ON_ONCE(!(tsk->flags & PF_EXITING)))
		return;

	pr_err("genirq: exiting task \"%s\" (%d) is an active IRQ thread (irq %d)\n", tsk->comm,
	       task_pid_nr(tsk), action->irq);

	if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		wake_threads_waitq(desc);
	irq_finalize_oneshot(desc, action);
}

/* Sleeps until woken for a pass (0) or asked to stop (-1). */
static int irq_wait_for_interrupt(struct irqaction *action)
{
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return -1;
}

/* The body of every interrupt thread. */
static int irq_thread(void *data)
{
	auto *action = static_cast<struct irqaction *>(data);
	struct irq_desc *desc = irq_to_desc(action->irq);
	irqreturn_t (*handler_fn)(struct irq_desc *desc, struct irqaction *action);
	struct irq_thread_exit on_exit;

	if (test_bit(IRQTF_FORCED_THREAD, &action->thread_flags))
		handler_fn = irq_forced_thread_fn;
	else
		handler_fn = irq_thread_fn;

	init_task_work(&on_exit.work, irq_thread_dtor);
	on_exit.action = action;
	task_work_add(current, &on_exit.work, false);

	irq_thread_check_affinity(desc, action);

	while (!irq_wait_for_interrupt(action)) {
		irqreturn_t action_ret;

		irq_thread_check_affinity(desc, action);
		action_ret = handler_fn(desc, action);
		if (action_ret == IRQ_HANDLED)
			atomic_inc(&desc->threads_handled);
		if (action_ret == IRQ_WAKE_THREAD)
			irq_wake_secondary(desc, action);

		/* The hard handler left its interrupted address: feed the timing to the entropy pool. */
		migrate_disable();
		add_interrupt_randomness(action->irq, 0, desc->random_ip ^ (unsigned long)action);
		migrate_enable();
		wake_threads_waitq(desc);
	}

	/* A normal stop: the exit callback is not for us. */
	task_work_cancel(current, irq_thread_dtor);
	return 0;
}

extern "C" int setup_irq_thread(struct irqaction *new_action, unsigned int irq, bool secondary)
{
	struct sched_param param = { 50 };
	struct task_struct *t;

	if (!secondary) {
		t = kthread_create(irq_thread, new_action, "irq/%d-%s", irq, new_action->name);
	} else {
		t = kthread_create(irq_thread, new_action, "irq/%d-s-%s", irq, new_action->name);
		param.sched_priority -= 1;
	}
	if (IS_ERR(t))
		return (int)PTR_ERR(t);

	sched_setscheduler_nocheck(t, SCHED_FIFO, &param);

	/* Our reference: the thread may end (and be reaped) before the action is freed. */
	get_task_struct(t);
	new_action->thread = t;
	/* It starts with the line's affinity, once it runs. */
	set_bit(IRQTF_AFFINITY, &new_action->thread_flags);
	return 0;
}

static void stop_irq_thread(struct task_struct *thread)
{
	kthread_stop(thread);
	put_task_struct(thread);
}

extern "C" void irq_wake_thread(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return;

	RawSpinLockIrqSave guard(desc->lock);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->dev_id == dev_id) {
			if (action->thread)
				__irq_wake_thread(desc, action);
			break;
		}
	}
}

/*
 * Moves the driver's primary handler into the interrupt thread; a driver
 * thread function then runs in a second thread, woken when the first
 * returns IRQ_WAKE_THREAD.
 */
static int irq_setup_forced_threading(struct irqaction *new_action)
{
	if (new_action->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
		return 0;

	new_action->flags |= IRQ_REQ_ONESHOT;

	if (new_action->handler != irq_default_primary_handler && new_action->thread_fn) {
		auto *secondary = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
		if (!secondary)
			return -ENOMEM;
		secondary->handler = irq_forced_secondary_handler;
		secondary->thread_fn = new_action->thread_fn;
		secondary->dev_id = new_action->dev_id;
		secondary->irq = new_action->irq;
		secondary->name = new_action->name;
		new_action->secondary = secondary;
	}
	/*
	 * A request with only a thread function keeps it: it runs in the
	 * thread with the line masked until it finished (oneshot above).
	 */
	if (new_action->handler != irq_default_primary_handler) {
		set_bit(IRQTF_FORCED_THREAD, &new_action->thread_flags);
		new_action->thread_fn = new_action->handler;
		new_action->handler = irq_default_primary_handler;
	}
	return 0;
}

static int irq_request_resources(struct irq_desc *desc)
{
	struct irq_chip *c = desc->irq_data.chip;
	return c->irq_request_resources ? c->irq_request_resources(&desc->irq_data) : 0;
}

static void irq_release_resources(struct irq_desc *desc)
{
	struct irq_chip *c = desc->irq_data.chip;
	if (c->irq_release_resources)
		c->irq_release_resources(&desc->irq_data);
}

static void release_action_threads(struct irqaction *new_action)
{
	if (new_action->thread) {
		struct task_struct *t = new_action->thread;
		new_action->thread = nullptr;
		stop_irq_thread(t);
	}
	if (new_action->secondary && new_action->secondary->thread) {
		struct task_struct *t = new_action->secondary->thread;
		new_action->secondary->thread = nullptr;
		stop_irq_thread(t);
	}
}

/* Installs an action; the caller holds the chip bus lock. */
static int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action)
{
	struct irqaction *old, **old_ptr;
	unsigned long flags, thread_mask = 0;
	struct cpumask *mask = nullptr;
	bool shared = false;
	int ret, nested;

	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	if (!try_module_get(desc->owner))
		return -ENODEV;

	new_action->irq = irq;

	/* Without a requested trigger the line keeps its configured one. */
	if (!(new_action->flags & IRQ_REQ_TRIGGER_MASK))
		new_action->flags |= irqd_get_trigger_type(&desc->irq_data);

	nested = irq_settings_is_nested_thread(desc);
	if (nested) {
		if (!new_action->thread_fn) {
			ret = -EINVAL;
			goto out_mput;
		}
		/* The parent's thread runs the thread function (handle_nested_irq). */
		new_action->handler = irq_nested_primary_handler;
	} else {
		if (irq_settings_can_thread(desc)) {
			ret = irq_setup_forced_threading(new_action);
			if (ret)
				goto out_mput;
		}
	}

	if (new_action->thread_fn && !nested) {
		ret = setup_irq_thread(new_action, irq, false);
		if (ret)
			goto out_mput;
		if (new_action->secondary) {
			ret = setup_irq_thread(new_action->secondary, irq, true);
			if (ret)
				goto out_thread;
		}
	}

	mask = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
	if (!mask) {
		ret = -ENOMEM;
		goto out_thread;
	}

	/* The chip keeps lines masked itself: oneshot handling would only cost time. */
	if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
		new_action->flags &= ~IRQ_REQ_ONESHOT;

	raw_spin_lock_irqsave(&desc->lock, flags);
	old_ptr = &desc->action;
	old = *old_ptr;
	if (old) {
		/*
		 * Sharing needs agreement of both sides on sharing, trigger,
		 * oneshot and per-CPU handling.
		 */
		if (!((old->flags & new_action->flags) & IRQ_REQ_SHARED) ||
		    ((old->flags ^ new_action->flags) & IRQ_REQ_TRIGGER_MASK) ||
		    ((old->flags ^ new_action->flags) & IRQ_REQ_ONESHOT))
			goto mismatch;
		if ((old->flags & IRQ_REQ_PERCPU) != (new_action->flags & IRQ_REQ_PERCPU))
			goto mismatch;

		do {
			thread_mask |= old->thread_mask;
			old_ptr = &old->next;
			old = *old_ptr;
		} while (old);
		shared = true;
	}

	if (new_action->flags & IRQ_REQ_ONESHOT) {
		if (thread_mask == ~0UL) {
			ret = -EBUSY;
			goto out_unlock;
		}
		new_action->thread_mask = 1UL << __builtin_ctzl(~thread_mask);
	} else if (new_action->handler == irq_default_primary_handler &&
		   !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
		/*
		 * Nothing would quiet the device until the thread ran: a level
		 * line would fire again at once, for ever.
		 */
		pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
		ret = -EINVAL;
		goto out_unlock;
	}

	if (!shared) {
		ret = irq_request_resources(desc);
		if (ret) {
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n",
			       new_action->name, irq, desc->irq_data.chip->name);
			goto out_unlock;
		}

		/*
		 * wait_for_threads was set up with the descriptor and is not
		 * set up again: a free_irq() of the line's last action, or a
		 * disable_irq(), may still sleep on it in synchronize_irq()
		 * while its thread finishes, and would never be woken.
		 */

		if (new_action->flags & IRQ_REQ_TRIGGER_MASK) {
			ret = __irq_set_trigger(desc, new_action->flags & IRQ_REQ_TRIGGER_MASK);
			if (ret) {
				irq_release_resources(desc);
				goto out_unlock;
			}
		}

		desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
		irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);

		if (new_action->flags & IRQ_REQ_PERCPU) {
			irqd_set(&desc->irq_data, IRQD_PER_CPU);
			irq_settings_set_per_cpu(desc);
		}
		if (new_action->flags & IRQ_REQ_ONESHOT)
			desc->istate |= IRQS_ONESHOT;

		if (irq_settings_can_autoenable(desc))
			irq_startup(desc, IRQ_RESEND);
		else
			/* Stays disabled until the driver calls enable_irq(). */
			desc->depth = 1;

		if (new_action->flags & IRQ_REQ_NOBALANCING) {
			irq_settings_set_no_balancing(desc);
			irqd_set(&desc->irq_data, IRQD_NO_BALANCING);
		}
		if (new_action->flags & IRQ_REQ_NO_SOFTIRQ_CALL)
			irq_settings_set_no_softirq_call(desc);

		setup_affinity(desc, mask);
	} else if (new_action->flags & IRQ_REQ_TRIGGER_MASK) {
		unsigned int nmsk = new_action->flags & IRQ_REQ_TRIGGER_MASK;
		unsigned int omsk = irqd_get_trigger_type(&desc->irq_data);

		if (nmsk != omsk)
			pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
	}

	*old_ptr = new_action;
	irq_pm_install_action(desc, new_action);

	desc->irq_count = 0;
	desc->irqs_unhandled = 0;

	/* A new handler on a line that was shut off as spurious may be the one that was missing. */
	if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
		desc->istate &= ~IRQS_SPURIOUS_DISABLED;
		__enable_irq(desc);
	}

	raw_spin_unlock_irqrestore(&desc->lock, flags);
	kfree(mask);

	/* The new threads go to their wait loop (they may find a pass already due). */
	if (new_action->thread)
		wake_up_process(new_action->thread);
	if (new_action->secondary && new_action->secondary->thread)
		wake_up_process(new_action->secondary->thread);

	new_action->dir = nullptr;
	register_irq_proc(irq, desc);
	register_handler_proc(irq, new_action);
	return 0;

mismatch:
	if (!(new_action->flags & IRQ_REQ_PROBE_SHARED))
		pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
		       new_action->flags, new_action->name, old->flags, old->name);
	ret = -EBUSY;
out_unlock:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	kfree(mask);
out_thread:
	release_action_threads(new_action);
out_mput:
	module_put(desc->owner);
	return ret;
}

/*
 * The chip stays powered while the line has an action: the reference taken
 * here is dropped again when installing fails or the action is freed.
 *
 * The request mutex keeps the install away from a free of the line still
 * waiting for its handlers and threads: a first action resets the line's
 * in-progress and oneshot state, which that free and the thread it waits
 * for still rely on.
 */
static int setup_action(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
	MutexGuard request(desc->request_mutex);
	int retval = irq_chip_pm_get(&desc->irq_data);
	if (retval < 0)
		return retval;

	chip_bus_lock(desc);
	retval = __setup_irq(irq, desc, act);
	chip_bus_sync_unlock(desc);

	if (retval)
		irq_chip_pm_put(&desc->irq_data);
	return retval;
}

extern "C" int setup_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;

	return setup_action(irq, desc, act);
}

extern "C" struct irqaction *__free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irqaction *action, **action_ptr;
	unsigned long flags;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	if (!desc)
		return nullptr;

	/* Held until the action's handlers and threads are gone (see setup_action). */
	MutexGuard request(desc->request_mutex);
	chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, flags);

	action_ptr = &desc->action;
	for (;;) {
		action = *action_ptr;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			chip_bus_sync_unlock(desc);
			return nullptr;
		}
		if (action->dev_id == dev_id)
			break;
		action_ptr = &action->next;
	}

	*action_ptr = action->next;
	irq_pm_remove_action(desc, action);

	if (!desc->action) {
		irq_settings_clr_disable_unlazy(desc);
		irq_shutdown(desc);
		irq_release_resources(desc);
	}

	/* The driver should have cleared its hint; keeping it would leave a dangling pointer. */
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;

	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);

	unregister_handler_proc(irq, action);

	/* No handler or thread of the action may run once it is gone. */
	synchronize_irq(irq);

	if (action->thread) {
		stop_irq_thread(action->thread);
		action->thread = nullptr;
	}
	if (action->secondary && action->secondary->thread) {
		stop_irq_thread(action->secondary->thread);
		action->secondary->thread = nullptr;
	}

	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	kfree(action->secondary);
	action->secondary = nullptr;
	return action;
}

extern "C" void remove_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc && !WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		__free_irq(irq, act->dev_id);
}

extern "C" void free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return;

	/* The notifier belongs to the driver that is going away. */
	if (WARN_ON(desc->affinity_notify))
		desc->affinity_notify = nullptr;

	kfree(__free_irq(irq, dev_id));
}

extern "C" int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
				    unsigned long irqflags, const char *devname, void *dev_id)
{
	struct irqaction *action;
	struct irq_desc *desc;
	int retval;

	if (irq == IRQ_NOT_CONNECTED)
		return -ENOTCONN;

	/* A shared line identifies its actions by dev_id: a null one could not be freed. */
	if ((irqflags & IRQ_REQ_SHARED) && !dev_id)
		return -EINVAL;
	if ((irqflags & IRQ_REQ_COND_SUSPEND) && !(irqflags & IRQ_REQ_SHARED))
		return -EINVAL;
	if ((irqflags & IRQ_REQ_NO_SUSPEND) && (irqflags & IRQ_REQ_COND_SUSPEND))
		return -EINVAL;

	desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (!irq_settings_can_request(desc) || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;

	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}

	action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
	if (!action)
		return -ENOMEM;

	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = (unsigned int)irqflags;
	action->name = devname;
	action->dev_id = dev_id;

	retval = setup_action(irq, desc, action);
	if (retval) {
		kfree(action->secondary);
		kfree(action);
	}
	return retval;
}

extern "C" int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			   const char *name, void *dev_id)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}
EXPORT_SYMBOL(request_irq);
EXPORT_SYMBOL(free_irq);

extern "C" int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
				       const char *name, void *dev_id)
{
	struct irq_desc *desc;
	int ret;

	if (irq == IRQ_NOT_CONNECTED)
		return -ENOTCONN;

	desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;

	if (irq_settings_is_nested_thread(desc)) {
		ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return !ret ? IRQC_IS_NESTED : ret;
	}

	ret = request_irq(irq, handler, flags, name, dev_id);
	return !ret ? IRQC_IS_HARDIRQ : ret;
}

/* Per-CPU-device-id lines. */

extern "C" void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = smp_processor_id();
	IrqDescGuard desc(irq, true, IRQ_GET_DESC_CHECK_PERCPU);

	if (!desc)
		return;

	type &= IRQ_TYPE_SENSE_MASK;
	if (type == IRQ_TYPE_NONE)
		type = irqd_get_trigger_type(&desc->irq_data);

	if (type != IRQ_TYPE_NONE) {
		int ret = __irq_set_trigger(desc.get(), type);
		if (ret) {
			WARN(1, "failed to set type for IRQ%d\n", irq);
			return;
		}
	}
	irq_percpu_enable(desc.get(), cpu);
}

extern "C" bool irq_percpu_is_enabled(unsigned int irq)
{
	unsigned int cpu = smp_processor_id();
	IrqDescGuard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);

	if (!desc)
		return false;
	return cpumask_test_cpu((int)cpu, desc->percpu_enabled);
}

extern "C" void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = smp_processor_id();
	IrqDescGuard desc(irq, true, IRQ_GET_DESC_CHECK_PERCPU);

	if (!desc)
		return;
	irq_percpu_disable(desc.get(), cpu);
}

static struct irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	struct irqaction *action;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	if (!desc)
		return nullptr;

	RawSpinLockIrqSave guard(desc->lock);

	action = desc->action;
	if (!action || action->percpu_dev_id != dev_id) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		return nullptr;
	}

	if (!cpumask_empty(desc->percpu_enabled)) {
		WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq,
		     (int)cpumask_first(desc->percpu_enabled));
		return nullptr;
	}

	desc->action = nullptr;
	/* Its no-suspend count goes with it: a new request counts afresh. */
	irq_pm_remove_action(desc, action);
	guard.unlock();

	unregister_handler_proc(irq, action);
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	return action;
}

extern "C" void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (desc && irq_settings_is_per_cpu_devid(desc))
		__free_percpu_irq(irq, act->percpu_dev_id);
}

extern "C" void free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;

	chip_bus_lock(desc);
	kfree(__free_percpu_irq(irq, dev_id));
	chip_bus_sync_unlock(desc);
}

extern "C" int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;

	return setup_action(irq, desc, act);
}

extern "C" int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
				  void *dev_id)
{
	struct irqaction *action;
	struct irq_desc *desc;
	int retval;

	if (!dev_id)
		return -EINVAL;

	desc = irq_to_desc(irq);
	if (!desc || !irq_settings_can_request(desc) || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;

	action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
	if (!action)
		return -ENOMEM;

	action->handler = handler;
	action->flags = IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
	action->name = devname;
	action->percpu_dev_id = dev_id;

	retval = setup_action(irq, desc, action);
	if (retval)
		kfree(action);
	return retval;
}

/* Chip state. */

extern "C" int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state)
{
	IrqDescGuard desc(irq, true, 0);
	if (!desc)
		return -EINVAL;

	for (struct irq_data *data = &desc->irq_data; data; data = data->parent_data) {
		struct irq_chip *chip = data->chip;
		if (chip && chip->irq_get_irqchip_state)
			return chip->irq_get_irqchip_state(data, which, state);
	}
	return -EINVAL;
}

extern "C" int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val)
{
	IrqDescGuard desc(irq, true, 0);
	if (!desc)
		return -EINVAL;

	for (struct irq_data *data = &desc->irq_data; data; data = data->parent_data) {
		struct irq_chip *chip = data->chip;
		if (chip && chip->irq_set_irqchip_state)
			return chip->irq_set_irqchip_state(data, which, val);
	}
	return -EINVAL;
}

extern "C" int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	IrqDescGuard desc(irq, false, 0);
	if (!desc)
		return -EINVAL;

	struct irq_chip *chip = desc->irq_data.chip;
	if (chip && chip->irq_set_vcpu_affinity)
		return chip->irq_set_vcpu_affinity(&desc->irq_data, vcpu_info);
	return -ENOSYS;
}
EXPORT_SYMBOL(disable_irq_nosync);
EXPORT_SYMBOL(disable_irq);
EXPORT_SYMBOL(enable_irq);
