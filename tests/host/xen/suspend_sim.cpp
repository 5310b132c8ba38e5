/*
 * The power-management steps a Xen suspend goes through, as the rest of
 * the kernel would take them: each is recorded in kernel_calls (with the
 * event it was given), stop_machine runs the function with interrupts off.
 */
#include "xen_sim.h"

#include "host_prefix.h"
#include <varno/pm.h>
#include <varno/stop_machine.h>
#include <varno/suspend.h>
#include <varno/tick.h>
#include <asm/irqflags.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include "host_unprefix.h"

using namespace xensim;

namespace xensim {
SuspendSim suspsim;
}

static std::string with_event(const char *what, pm_message_t m)
{
	return std::string(what) + "(" + std::to_string(m.event) + ")";
}

extern "C" {

int freeze_processes(void)
{
	kernel_calls.push_back("freeze_processes");
	return suspsim.freeze_error;
}
int freeze_kernel_threads(void)
{
	kernel_calls.push_back("freeze_kernel_threads");
	return 0;
}
void thaw_processes(void) { kernel_calls.push_back("thaw_processes"); }
int dpm_suspend_start(pm_message_t state)
{
	kernel_calls.push_back(with_event("dpm_suspend_start", state));
	return suspsim.dpm_start_error;
}
int dpm_suspend_end(pm_message_t state)
{
	kernel_calls.push_back(with_event("dpm_suspend_end", state));
	return suspsim.dpm_end_error;
}
void dpm_resume_start(pm_message_t state) { kernel_calls.push_back(with_event("dpm_resume_start", state)); }
void dpm_resume_end(pm_message_t state) { kernel_calls.push_back(with_event("dpm_resume_end", state)); }
int syscore_suspend(void)
{
	kernel_calls.push_back("syscore_suspend");
	return 0;
}
void syscore_resume(void) { kernel_calls.push_back("syscore_resume"); }
void tick_suspend_local(void) { suspsim.tick_suspends++; }
void tick_resume_local(void) { suspsim.tick_resumes++; }

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	kernel_calls.push_back("stop_machine");
	unsigned long flags = arch_local_irq_save();
	const int rc = fn(data);
	arch_local_irq_restore(flags);
	return rc;
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	int ret = NOTIFIER_RESULT_DONE;
	for (struct notifier_block *nb = nh->head; nb; nb = nb->next) {
		ret = nb->notifier_call(nb, val, v);
		if (ret & NOTIFIER_STOP_BIT)
			break;
	}
	return ret;
}

/* The calling vCPU runs it: the tests' domain holds its other vCPUs still. */
int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	func(info);
	return 0;
}

long HYPERVISOR_suspend(unsigned long start_info_mfn)
{
	kernel_calls.push_back("suspend hypercall");
	suspsim.suspend_frames.push_back(start_info_mfn);
	return suspsim.suspend_result;
}

} // extern "C"
