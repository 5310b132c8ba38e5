/*
 * Spurious-interrupt detection: a line that keeps firing while no handler
 * claims it can lock a processor up. Every handled interrupt is accounted;
 * a line left unhandled in almost all of 100000 consecutive interrupts is
 * reported and disabled, and a timer then polls the disabled lines.
 */
#define MODULE_PARAM_PREFIX "spurious."
#include "internals.h"

#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/timer.h>
#include <varno/atomic.h>

namespace {

constexpr unsigned long POLL_INTERVAL = HZ / 10;
constexpr unsigned int SPURIOUS_WINDOW = 100000;
constexpr unsigned int SPURIOUS_LIMIT = 99900;
constexpr int BOGUS_REPORTS = 100;
/* The armed bit of the deferred check of threaded handlers. */
constexpr int SPURIOUS_DEFERRED = (int)0x80000000;
/* Lines the poller never touches: per-CPU, nested-thread and polled ones. */
constexpr unsigned int NO_POLL_MASK = IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED;

constinit atomic_t irq_poll_active = { 0 };
constinit int irq_poll_cpu;

void poll_spurious_irqs(struct timer_list *unused);
constinit DEFINE_TIMER(poll_spurious_irq_timer, poll_spurious_irqs);

/*
 * Runs the line's handlers once (and again while interrupts arrive during
 * the poll). Called with interrupts disabled.
 */
bool try_one_irq(struct irq_desc *desc, bool force)
{
	irqreturn_t ret = IRQ_NONE;
	struct irqaction *action;

	RawSpinLock guard(desc->lock);

	if (desc->status_use_accessors & NO_POLL_MASK)
		return false;
	/* A line disabled for good reason stays alone unless the poll timer insists. */
	if (irqd_irq_disabled(&desc->irq_data) && !force)
		return false;

	action = desc->action;
	if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER))
		return false;

	/* Running on another CPU right now: it repeats the chain for us. */
	if (irqd_irq_inprogress(&desc->irq_data)) {
		desc->istate |= IRQS_PENDING;
		return false;
	}

	desc->istate |= IRQS_POLL_INPROGRESS;
	do {
		if (handle_irq_event(desc) == IRQ_HANDLED)
			ret = IRQ_HANDLED;
		action = desc->action;
	} while ((desc->istate & IRQS_PENDING) && action);
	desc->istate &= ~IRQS_POLL_INPROGRESS;
	return ret == IRQ_HANDLED;
}

int misrouted_irq(unsigned int irq)
{
	struct irq_desc *desc;
	unsigned int i;
	int ok = 0;

	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;

	irq_poll_cpu = (int)smp_processor_id();

	for_each_irq_desc(i, desc) {
		if (!i || i == irq)
			continue;
		if (try_one_irq(desc, false))
			ok = 1;
	}
out:
	atomic_dec(&irq_poll_active);
	return ok;
}

void poll_spurious_irqs(struct timer_list *unused)
{
	struct irq_desc *desc;
	unsigned int i;

	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = (int)smp_processor_id();

	for_each_irq_desc(i, desc) {
		if (!i)
			continue;
		/* Racy but harmless: the poll takes the lock. */
		if (!(AtomicRef(desc->istate).load(MemoryOrder::Relaxed) & IRQS_SPURIOUS_DISABLED))
			continue;
		local_irq_disable();
		try_one_irq(desc, true);
		local_irq_enable();
	}
out:
	atomic_dec(&irq_poll_active);
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_INTERVAL);
}

inline bool bad_action_ret(irqreturn_t action_ret)
{
	return (unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD);
}

void __report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq = irq_desc_get_irq(desc);
	struct irqaction *action;

	if (bad_action_ret(action_ret))
		pr_err("irq event %d: bogus return value %x\n", irq, (unsigned int)action_ret);
	else
		pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	pr_err("handlers:\n");

	/* No bus lock: this runs in interrupt context. */
	RawSpinLockIrqSave guard(desc->lock);
	for (action = desc->action; action; action = action->next) {
		pr_err("[<%p>] %pf", (void *)action->handler, (void *)action->handler);
		if (action->thread_fn)
			pr_cont(" threaded [<%p>] %pf", (void *)action->thread_fn,
				(void *)action->thread_fn);
		pr_cont("\n");
	}
}

void report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
	static int count = BOGUS_REPORTS;

	if (count > 0) {
		count--;
		__report_bad_irq(desc, action_ret);
	}
}

int irqfixup_setup(char *str)
{
	pr_warn("irqfixup boot option not supported w/ CONFIG_PREEMPT_FULL_BASE\n");
	return 1;
}

int irqpoll_setup(char *str)
{
	pr_warn("irqpoll boot option not supported w/ CONFIG_PREEMPT_FULL_BASE\n");
	return 1;
}

} // namespace

extern "C" {

int noirqdebug_setup(char *)
{
	noirqdebug = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}

bool noirqdebug;
int irqfixup;

bool irq_wait_for_poll(struct irq_desc *desc)
{
	lockdep_assert_held(&desc->lock);
	if (WARN_ONCE(irq_poll_cpu == (int)smp_processor_id(),
		      "irq poll in progress on cpu %d for irq %d\n", (int)smp_processor_id(),
		      desc->irq_data.irq))
		return false;

	do {
		raw_spin_unlock(&desc->lock);
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		raw_spin_lock(&desc->lock);
	} while (irqd_irq_inprogress(&desc->irq_data));
	/* Might have been disabled in the meantime. */
	return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq;

	if ((desc->istate & IRQS_POLL_INPROGRESS) || irq_settings_is_polled(desc))
		return;

	if (bad_action_ret(action_ret)) {
		report_bad_irq(desc, action_ret);
		return;
	}

	/*
	 * A thread was woken: whether the interrupt was ours is the thread's
	 * verdict, known only later. Judge at the next interrupt whether any
	 * thread handled one since the previous check.
	 */
	if (action_ret & IRQ_WAKE_THREAD) {
		if (action_ret == IRQ_WAKE_THREAD) {
			int handled;

			if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
				desc->threads_handled_last |= SPURIOUS_DEFERRED;
				return;
			}
			handled = atomic_read(&desc->threads_handled);
			handled |= SPURIOUS_DEFERRED;
			if (handled != desc->threads_handled_last) {
				action_ret = IRQ_HANDLED;
				desc->threads_handled_last = handled;
			} else {
				action_ret = IRQ_NONE;
			}
		} else {
			desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
		}
	}

	if (unlikely(action_ret == IRQ_NONE)) {
		/* Unhandled interrupts far apart are normal; only a burst counts. */
		if (time_after(jiffies, desc->last_unhandled + POLL_INTERVAL))
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = jiffies;
	}

	irq = irq_desc_get_irq(desc);
	if (unlikely(irqfixup)) {
		bool search = action_ret == IRQ_NONE;
		if (irqfixup >= 2 && !search) {
			struct irqaction *action = desc->action;
			search = !irq || (action && (action->flags & IRQ_REQ_IRQPOLL));
		}
		if (search) {
			int ok = misrouted_irq(irq);
			if (action_ret == IRQ_NONE)
				desc->irqs_unhandled -= ok;
		}
	}

	desc->irq_count++;
	if (likely(desc->irq_count < SPURIOUS_WINDOW))
		return;

	desc->irq_count = 0;
	if (unlikely(desc->irqs_unhandled > SPURIOUS_LIMIT)) {
		__report_bad_irq(desc, action_ret);
		pr_emerg("Disabling IRQ #%d\n", irq);
		{
			/*
			 * The counters above are this CPU's alone, but depth and
			 * the state bits are shared with disable_irq(),
			 * enable_irq() and the flow handlers of other CPUs.
			 */
			RawSpinLockIrqSave guard(desc->lock);
			desc->istate |= IRQS_SPURIOUS_DISABLED;
			desc->depth++;
			irq_disable(desc);
		}
		mod_timer(&poll_spurious_irq_timer, jiffies + POLL_INTERVAL);
	}
	desc->irqs_unhandled = 0;
}

} // extern "C"

module_param(noirqdebug, bool, 0644);
module_param(irqfixup, int, 0644);
__setup("irqfixup", irqfixup_setup);
__setup("irqpoll", irqpoll_setup);
__setup("noirqdebug", noirqdebug_setup);
