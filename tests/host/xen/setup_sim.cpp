/*
 * What a PV guest's architecture set-up reaches outside Xen's code: the
 * callbacks it registers (each answered as the test says), the processor
 * features it may clear, and the switches it turns off.
 */
#include "xen_sim.h"

#include <cstring>

#include "host_prefix.h"
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/init.h>
#include <asm/cpufeature.h>
#include "host_unprefix.h"

namespace xensim {
SetupSim setup;
}
using namespace xensim;

extern "C" {

char boot_command_line[COMMAND_LINE_SIZE];
int numa_off;

long HYPERVISOR_callback_op(int cmd, void *arg)
{
	const auto *cb = static_cast<const struct callback_register *>(arg);
	setup.callbacks.push_back({ cmd, cb->type, cb->flags, cb->address });
	auto it = setup.callback_results.find(cb->type);
	return it == setup.callback_results.end() ? 0 : it->second;
}

void setup_clear_cpu_cap(unsigned int bit)
{
	clear_bit(bit, (unsigned long *)boot_cpu_data.x86_capability);
	setup.cleared_caps.push_back(bit);
}

void disable_acpi(void) { setup.acpi_disabled = true; }
void disable_cpuidle(void) { setup.cpuidle_disabled = true; }
void disable_cpufreq(void) { setup.cpufreq_disabled = true; }
bool xen_set_default_idle(void)
{
	setup.halt_idle = true;
	return setup.idle_was_chosen;
}

/* The entry stubs are machine code for the guest; here only their addresses are registered. */
void xen_syscall_target(void) {}
void xen_syscall32_target(void) {}
void xen_sysenter_target(void) {}

} // extern "C"
