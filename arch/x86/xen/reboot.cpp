/*
 * How the kernel's own reboot, halt, power-off, crash and panic paths end
 * a Xen domain: a shutdown hypercall with the reason, which does not
 * return when the reason is valid.
 */
#include "xen-ops.h"

#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kexec.h>
#include <varno/notifier.h>
#include <varno/reboot.h>
#include <asm/reboot.h>
#include <varno/xen/xen_pmu.h>
#include <varno/cpumask.h>

extern "C" void xen_reboot(int reason)
{
	struct sched_shutdown r = { .reason = (unsigned int)reason };

	unsigned int cpu;
	for_each_online_cpu(cpu)
		xen_pmu_finish((int)cpu);
	if (HYPERVISOR_sched_op(SCHEDOP_shutdown, &r))
		BUG();
}

extern "C" {

void xen_restart(char *msg) { xen_reboot(SHUTDOWN_reboot); }
void xen_emergency_restart(void) { xen_reboot(SHUTDOWN_reboot); }
void xen_machine_halt(void) { xen_reboot(SHUTDOWN_poweroff); }
void xen_crash_shutdown(struct pt_regs *regs) { xen_reboot(SHUTDOWN_crash); }

void xen_machine_power_off(void)
{
	if (pm_power_off)
		pm_power_off();
	xen_reboot(SHUTDOWN_poweroff);
}

void xen_hvm_shutdown(void)
{
	native_machine_shutdown();
	/* A kexec'd kernel starts in a domain whose event channels and grants are reset. */
	if (kexec_in_progress)
		xen_reboot(SHUTDOWN_soft_reset);
}

void xen_hvm_crash_shutdown(struct pt_regs *regs)
{
	native_machine_crash_shutdown(regs);
	xen_reboot(SHUTDOWN_soft_reset);
}

} // extern "C"

const struct machine_ops xen_machine_ops = {
	.restart = xen_restart,
	.halt = xen_machine_halt,
	.power_off = xen_machine_power_off,
	.shutdown = xen_machine_halt,
	.crash_shutdown = xen_crash_shutdown,
	.emergency_restart = xen_emergency_restart,
};

static int xen_panic_event(struct notifier_block *self, unsigned long event, void *ptr)
{
	/* A loaded crash kernel takes over instead. */
	if (!kexec_crash_loaded())
		xen_reboot(SHUTDOWN_crash);
	return NOTIFIER_RESULT_DONE;
}

static struct notifier_block xen_panic_block = {
	.notifier_call = xen_panic_event,
	.priority = 0,
};

extern "C" int xen_panic_handler_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &xen_panic_block);
	return 0;
}
