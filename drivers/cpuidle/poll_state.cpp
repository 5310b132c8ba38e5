/*
 * State 0 of every idle driver: spin until something is to run. While the
 * polling flag is set a waker sends no interrupt.
 */
#include <varno/cpuidle.h>
#include <varno/irqflags.h>
#include <varno/sched.h>
#include <varno/sched/idle.h>
#include <asm/preempt.h>
#include <asm/processor.h>

extern "C" __cpuidle int poll_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
	(void)dev;
	(void)drv;
	local_irq_enable();
	set_thread_flag(TIF_POLLING_NRFLAG);
	while (!need_resched())
		cpu_relax();
	clear_thread_flag(TIF_POLLING_NRFLAG);
	smp_mb();
	/* A polling wake-up sent no interrupt: the request is folded in here. */
	if (tif_need_resched())
		set_preempt_need_resched();
	return index;
}
