/*
 * STAND-IN for the softirq machinery and the IRQ core's affinity notifiers
 * (see include/varno/interrupt.h): one pending mask for the only running
 * processor, drained by a work item, which the work-queue stand-in runs at
 * the quiescent points.
 */
#include <varno/interrupt.h>
#include <varno/errno.h>
#include <varno/irqflags.h>

extern "C" void softirq_standin_run(void);

namespace {

constinit struct softirq_action softirq_vec[NR_SOFTIRQS] = {};
constinit unsigned long pending = 0;
constinit bool running = false;

void softirq_work_fn(struct work_struct *work)
{
	softirq_standin_run();
}

constinit DECLARE_WORK(softirq_work, softirq_work_fn);

/* A softirq that keeps raising itself is left pending after this many passes. */
constexpr int kMaxRestart = 10;

} // namespace

extern "C" {

void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	softirq_vec[nr].action = action;
}

void __raise_softirq_irqoff(unsigned int nr)
{
	pending |= 1UL << nr;
	schedule_work(&softirq_work);
}

void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void softirq_standin_run(void)
{
	unsigned long flags;

	local_irq_save(flags);
	if (running) { /* a handler reached a quiescent point itself */
		local_irq_restore(flags);
		return;
	}
	running = true;
	for (int restart = 0; pending && restart < kMaxRestart; restart++) {
		unsigned long todo = pending;
		pending = 0;
		/* Handlers run with interrupts enabled, as in softirq context. */
		local_irq_enable();
		for (int nr = 0; nr < NR_SOFTIRQS; nr++)
			if ((todo & (1UL << nr)) && softirq_vec[nr].action)
				softirq_vec[nr].action(&softirq_vec[nr]);
		local_irq_disable();
	}
	running = false;
	local_irq_restore(flags);
}

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	return -EINVAL;
}

} // extern "C"
