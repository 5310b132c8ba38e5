/*
 * Queued spinlocks whose waiters sleep in Xen: a waiting vCPU polls its
 * own kick event channel (never delivered, only polled) and the unlocking
 * CPU sends it that IPI. A CPU without a kick channel falls back to
 * spinning: its waits return at once and kicks to it are dropped.
 */
#include "xen-ops.h"

#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/jump_label.h>
#include <varno/string_helpers.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/compiler.h>
#include <asm/paravirt.h>
#include <asm/qspinlock.h>

DEFINE_PER_CPU(int, lock_kicker_irq) = -1;
DEFINE_PER_CPU(char *, irq_name);
/* Waits in progress on this CPU: an interrupt handler's wait can come inside another. */
DEFINE_PER_CPU(int, xen_qlock_wait_nest);
static bool xen_pvspin = true;

extern "C" void xen_qlock_kick(int cpu)
{
	int irq = per_cpu(lock_kicker_irq, cpu);
	if (irq == -1)
		return;
	xen_send_IPI_one((unsigned int)cpu, XEN_SPIN_UNLOCK_VECTOR);
}

extern "C" void xen_qlock_wait(u8 *byte, u8 val)
{
	int irq = this_cpu_read(lock_kicker_irq);
	if (irq == -1)
		return;

	/*
	 * Only the outermost wait consumes a kick. A wait nested in it (an
	 * interrupt that came between its look at the lock and its poll) that
	 * cleared the pending bit would take the kick meant for the outer one,
	 * whose poll would then sleep with nothing left to wake it. A kick
	 * already pending ends this wait at once (the caller looks at the lock
	 * again and waits anew); one that comes after the look at the lock
	 * stays pending and ends the poll at once.
	 */
	this_cpu_inc(xen_qlock_wait_nest);
	if (this_cpu_read(xen_qlock_wait_nest) == 1 && xen_test_irq_pending(irq))
		xen_clear_irq_pending(irq);
	else if (READ_ONCE(*byte) == val)
		xen_poll_irq(irq);
	this_cpu_dec(xen_qlock_wait_nest);
}

static irqreturn_t dummy_handler(int irq, void *dev_id)
{
	/* The kick interrupt stays disabled: it is polled, never delivered. */
	BUG();
}

extern "C" void xen_init_lock_cpu(int cpu)
{
	if (!xen_pvspin)
		return;

	WARN(per_cpu(lock_kicker_irq, cpu) >= 0, "spinlock on CPU%d exists on IRQ%d!\n", cpu,
	     per_cpu(lock_kicker_irq, cpu));

	char *name = kasprintf(GFP_KERNEL, "spinlock%d", cpu);
	int irq = bind_ipi_to_irqhandler(XEN_SPIN_UNLOCK_VECTOR, (unsigned int)cpu, dummy_handler,
					 IRQ_REQ_PERCPU | IRQ_REQ_NOBALANCING, name, nullptr);
	if (irq >= 0) {
		disable_irq((unsigned int)irq);
		per_cpu(lock_kicker_irq, cpu) = irq;
		per_cpu(irq_name, cpu) = name;
	} else {
		kfree(name);
	}
	printk("cpu %d spinlock event irq %d\n", cpu, irq);
}

extern "C" void xen_uninit_lock_cpu(int cpu)
{
	/* A CPU whose kick channel could not be bound has nothing to unbind. */
	if (!xen_pvspin || per_cpu(lock_kicker_irq, cpu) < 0)
		return;
	unbind_from_irqhandler((unsigned int)per_cpu(lock_kicker_irq, cpu), nullptr);
	per_cpu(lock_kicker_irq, cpu) = -1;
	kfree(per_cpu(irq_name, cpu));
	per_cpu(irq_name, cpu) = nullptr;
}

extern "C" void __init xen_init_spinlocks(void)
{
	if (!xen_pvspin) {
		printk(KERN_DEBUG "xen: PV spinlocks disabled\n");
		return;
	}
	printk(KERN_DEBUG "xen: PV spinlocks enabled\n");

	__pv_init_lock_hash();
	pv_lock_ops.queued_spin_lock_slowpath = __pv_queued_spin_lock_slowpath;
	pv_lock_ops.queued_spin_unlock.func = (void *)__raw_callee_save___pv_queued_spin_unlock;
	pv_lock_ops.wait = xen_qlock_wait;
	pv_lock_ops.kick = xen_qlock_kick;
}

static int __init xen_init_spinlocks_jump(void)
{
	if (!xen_pvspin || !xen_domain())
		return 0;
	static_branch_inc(&paravirt_ticketlocks_enabled);
	return 0;
}
early_initcall(xen_init_spinlocks_jump);

static int __init xen_parse_nopvspin(char *arg)
{
	xen_pvspin = false;
	return 0;
}
early_param("xen_nopvspin", xen_parse_nopvspin);
