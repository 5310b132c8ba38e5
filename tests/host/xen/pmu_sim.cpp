/*
 * What the Xen PMU code reaches in the performance-event core: the x86
 * model's interrupt handler, reduced to a recorder the test programs, and
 * the guest-information callbacks it installs.
 */
#include "xen_sim.h"

#include "host_prefix.h"
#include <varno/perf_event.h>
#include <asm/ptrace.h>
#include "../../../arch/x86/events/perf_event.h"
#include "host_unprefix.h"

namespace xensim {
PmuSim pmusim;
}
using namespace xensim;

extern "C" {
struct x86_pmu x86_pmu;
struct perf_guest_info_callbacks *perf_guest_cbs;

int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs)
{
	perf_guest_cbs = cbs;
	return 0;
}
}

static int sim_handle_irq(struct pt_regs *regs)
{
	pmusim.irq_ip = regs->ip;
	pmusim.irq_cs = regs->cs;
	if (pmusim.during_irq)
		pmusim.during_irq();
	return pmusim.handled;
}

void xensim::pmu_sim_install()
{
	x86_pmu.handle_irq = sim_handle_irq;
}
