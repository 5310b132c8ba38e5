/*
 * The generic SMP bring-up and teardown as the Xen vCPU code reaches it:
 * each step is recorded in order, and the die/online handshake answers
 * what a test sets.
 */
#include "xen_sim.h"
#include "cpu_sim.h"

#include "host_prefix.h"
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include "common/physmem_host.h"
#include "host_unprefix.h"

namespace xensim {
// Replaces the kernel's generic CPU functions with stubs that mostly append their name and a
// number to csim.calls, so a test can compare the whole sequence. Answers come from ssim, which
// tests fill beforehand; its on_idle and on_sleep hooks let a test act in the middle of a call.
// Both objects are global, so a fixture has to reset them or results leak into the next test.
SmpSim ssim;
}

using namespace xensim;

// Tests match these strings exactly, for example "common_cpu_up 1", so the single space and
// decimal number matter.
static void step(const std::string &what, unsigned int cpu)
{
	csim.calls.push_back(what + " " + std::to_string(cpu));
}

extern "C" {

struct smp_ops smp_ops;
cpumask_var_t cpu_callout_mask;
cpumask_var_t cpu_sibling_map, cpu_core_map, cpu_llc_shared_map;
pgd_t init_level4_pgt[PTRS_PER_PGD];
unsigned int disabled_cpus;
int skip_ioapic_setup;

void common_cpu_up(unsigned int cpu, struct task_struct *idle) { step("common_cpu_up", cpu); }
int cpu_check_up_prepare(int cpu)
{
	step("cpu_check_up_prepare", (unsigned int)cpu);
	return ssim.check_up_prepare;
}
void cpu_cancel_up_prepare(int cpu) { step("cpu_cancel_up_prepare", (unsigned int)cpu); }
int cpu_report_state(int cpu)
{
	/* The state a test set, after the number of polls it asked for. */
	if (ssim.online_after > 0) {
		// With online_after = 2, two polls return 0 and the third reaches the lookup below.
		ssim.online_after--;
		return 0;
	}
	auto it = ssim.state.find(cpu);
	// A CPU without an entry counts as online, so a plain bring-up needs no set-up.
	return it == ssim.state.end() ? CPU_ONLINE : it->second;
}
void cpu_set_state_online(int cpu) { step("cpu_set_state_online", (unsigned int)cpu); }
int common_cpu_die(unsigned int cpu)
{
	step("common_cpu_die", cpu);
	return ssim.common_die;
}
void cpu_disable_common(void) { step("cpu_disable_common", (unsigned int)host_cpu); }
void play_dead_common(void) { step("play_dead_common", (unsigned int)host_cpu); }
void cpu_init(void) { step("cpu_init", (unsigned int)host_cpu); }
void cpu_startup_entry(enum cpuhp_state state)
{
	step("cpu_startup_entry", (unsigned int)host_cpu);
	// The hook must leave by a jump such as longjmp; returning from it runs into the trap.
	if (ssim.on_idle)
		ssim.on_idle();
	__builtin_trap();
}
void native_smp_prepare_boot_cpu(void) { step("native_smp_prepare_boot_cpu", 0); }
// The number logged here is the CPU limit, not a CPU.
void native_smp_prepare_cpus(unsigned int max_cpus) { step("native_smp_prepare_cpus", max_cpus); }
void notify_cpu_starting(unsigned int cpu) { step("notify_cpu_starting", cpu); }
void set_cpu_sibling_map(int cpu) { step("set_cpu_sibling_map", (unsigned int)cpu); }
void smp_store_boot_cpu_info(void) { step("smp_store_boot_cpu_info", 0); }
void smp_store_cpu_info(int id) { step("smp_store_cpu_info", (unsigned int)id); }
void tick_nohz_idle_enter(void) { step("tick_nohz_idle_enter", (unsigned int)host_cpu); }
void touch_softlockup_watchdog(void) {}
long schedule_timeout_uninterruptible(long timeout)
{
	ssim.sleeps.push_back(timeout);
	// No time passes, so a caller polling for a change relies on this hook to make it.
	if (ssim.on_sleep)
		ssim.on_sleep();
	return 0;
}
int smp_call_function(smp_call_func_t func, void *info, int wait)
{
	// func is not run; just the wait choice is recorded.
	csim.calls.push_back(std::string("smp_call_function ") + (wait ? "wait" : "nowait"));
	return 0;
}
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	ssim.removed_states.push_back(state);
}
// The bodies are empty because tests compare these entry points by address.
void xen_hypervisor_callback(void) {}
void xen_failsafe_callback(void) {}

} // extern "C"
