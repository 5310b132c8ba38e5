/*
 * Native idle driver for Intel family-6 processors with MONITOR/MWAIT: a
 * built-in table of C-states per model (MWAIT hint, exit latency, target
 * residency), entered by MWAIT on the idle task's flag word. A processor
 * whose local APIC timer stops in deep states hands its timer to the
 * broadcast device around them.
 */
#include "intel_idle.h"
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/tick.h>
#include <asm/cpu_device_id.h>
#include <asm/cpufeature.h>
#include <asm/idle.h>
#include <asm/mmu_context.h>
#include <asm/msr.h>
#include <asm/mwait.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/topology.h>
#include <asm/tsc.h>

// Picks an idle-state table for the running processor and turns it into the states of one cpuidle
// driver. At init the probe sets icpu, cpuidle_state_table and mwait_substates; model quirks then
// edit or swap the table; intel_idle_fill_states copies the usable entries into intel_idle_driver;
// and last the driver and a device per online CPU are registered. Quirks have to come before the
// copy, because the driver keeps its own copies of the states. On idle entry, intel_idle takes the
// hint back out of the state's flags and consults lapic_timer_reliable_states about broadcast.
#define MSR_PKG_CST_CONFIG_CONTROL	0xe2
#define MSR_IA32_POWER_CTL		0x1fc
#define MSR_PKGC6_IRTL			0x60b
#define MSR_PKGC7_IRTL			0x60c
#define MSR_PKGC8_IRTL			0x633
#define MSR_PKGC9_IRTL			0x634
#define MSR_PKGC10_IRTL			0x635
#define MSR_CC6_DEMOTION_POLICY_CONFIG	0x668
#define MSR_MC6_DEMOTION_POLICY_CONFIG	0x669
#define FEATURE_CONTROL_SGX_ENABLE	(1ULL << 18)

// Declared ahead, and outside the unnamed namespace, because make_state stores both addresses in
// the tables before the functions are defined.
int intel_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
void intel_idle_freeze(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);

namespace {

// Inverse of flg2MWAIT: hint 0x52 becomes flags 0x52000000. Bits 0-23 stay zero for the other
// state flags that make_state ORs in.
constexpr unsigned int MWAIT2flg(unsigned int hint)
{
	return (hint & 0xff) << 24;
}

// Times are in microseconds, the unit the Broxton quirk writes into the same state fields. tlb
// makes intel_idle call leave_mm before it enters the state.
struct StateRow {
	const char *name;
	unsigned int hint, exit_latency, target_residency;
	bool tlb;
};

/* One table state as the driver enters it; "MWAIT 0x<hint>" as its description. */
constexpr struct cpuidle_state make_state(const StateRow &r)
{
	struct cpuidle_state s{};
	// Stops one short of the array size; s starts zeroed, so an overlong name is cut but still
	// terminated.
	for (unsigned int i = 0; r.name[i] && i < CPUIDLE_NAME_LEN - 1; i++)
		s.name[i] = r.name[i];
	const char prefix[] = "MWAIT 0x";
	unsigned int n = 0;
	// n ends at 8, on the prefix's terminator, which the first hex digit replaces. Hint 0x52 thus
	// reads "MWAIT 0x52", ended by the zeroed rest of the array.
	for (; prefix[n]; n++)
		s.desc[n] = prefix[n];
	s.desc[n++] = "0123456789abcdef"[(r.hint >> 4) & 0xf];
	s.desc[n++] = "0123456789abcdef"[r.hint & 0xf];
	s.flags = MWAIT2flg(r.hint) | (r.tlb ? CPUIDLE_STATE_TLB_FLUSHED : 0);
	s.exit_latency = r.exit_latency;
	s.power_usage = 0;
	s.target_residency = r.target_residency;
	s.enter = intel_idle;
	s.enter_freeze = intel_idle_freeze;
	return s;
}

/* A model table and its terminator (an entry with neither enter operation). */
template <unsigned int N> struct StateTable {
	// The extra entry stays zeroed. The loop in intel_idle_fill_states stops on it, so a table
	// needs no separate length.
	struct cpuidle_state states[N + 1];

	constexpr StateTable(const StateRow (&rows)[N]) : states{}
	{
		for (unsigned int i = 0; i < N; i++)
			states[i] = make_state(rows[i]);
	}
};

constexpr StateRow nehalem_rows[] = {
	{ "C1-NHM", 0x00, 3, 6, false }, { "C1E-NHM", 0x01, 10, 20, false },
	{ "C3-NHM", 0x10, 20, 80, true }, { "C6-NHM", 0x20, 200, 800, true },
};
// The upper digit of a hint selects the MWAIT C-state, the lower one its sub-state. Names do not
// follow that digit: C6-ATM uses 0x52 but C6-NHM uses 0x20. The code goes by the hint, never by
// the name.
constexpr StateRow atom_rows[] = {
	{ "C1E-ATM", 0x00, 10, 20, false }, { "C2-ATM", 0x10, 20, 80, false },
	{ "C4-ATM", 0x30, 100, 400, true }, { "C6-ATM", 0x52, 140, 560, true },
};
constexpr StateRow tangier_rows[] = {
	{ "C1-TNG", 0x00, 1, 4, false },	 { "C4-TNG", 0x30, 100, 400, true },
	{ "C6-TNG", 0x52, 140, 560, true },	 { "C7-TNG", 0x60, 1200, 4000, true },
	{ "C9-TNG", 0x64, 10000, 20000, true },
};
constexpr StateRow snb_rows[] = {
	{ "C1-SNB", 0x00, 2, 2, false },    { "C1E-SNB", 0x01, 10, 20, false }, { "C3-SNB", 0x10, 80, 211, true },
	{ "C6-SNB", 0x20, 104, 345, true }, { "C7-SNB", 0x30, 109, 345, true },
};
// C6N (0x58) and C6S (0x52) share the upper digit 5, so the same CPUID sub-state field admits or
// drops both together.
constexpr StateRow byt_rows[] = {
	{ "C1-BYT", 0x00, 1, 1, false },	  { "C6N-BYT", 0x58, 300, 275, true },
	{ "C6S-BYT", 0x52, 500, 560, true },	  { "C7-BYT", 0x60, 1200, 4000, true },
	{ "C7S-BYT", 0x64, 10000, 20000, true },
};
constexpr StateRow cht_rows[] = {
	{ "C1-CHT", 0x00, 1, 1, false },	  { "C6N-CHT", 0x58, 80, 275, true },
	{ "C6S-CHT", 0x52, 200, 560, true },	  { "C7-CHT", 0x60, 1200, 4000, true },
	{ "C7S-CHT", 0x64, 10000, 20000, true },
};
constexpr StateRow ivb_rows[] = {
	{ "C1-IVB", 0x00, 1, 1, false },   { "C1E-IVB", 0x01, 10, 20, false }, { "C3-IVB", 0x10, 59, 156, true },
	{ "C6-IVB", 0x20, 80, 300, true }, { "C7-IVB", 0x30, 87, 300, true },
};
constexpr StateRow ivt_rows[] = {
	{ "C1-IVT", 0x00, 1, 1, false }, { "C1E-IVT", 0x01, 10, 80, false },
	{ "C3-IVT", 0x10, 59, 156, true }, { "C6-IVT", 0x20, 82, 300, true },
};
// Same hints as ivt_rows but longer target residencies for the states below C1: C1E needs 250 here
// against 80 there, and 500 in the 8S table.
constexpr StateRow ivt_4s_rows[] = {
	{ "C1-IVT-4S", 0x00, 1, 1, false }, { "C1E-IVT-4S", 0x01, 10, 250, false },
	{ "C3-IVT-4S", 0x10, 59, 300, true }, { "C6-IVT-4S", 0x20, 84, 400, true },
};
constexpr StateRow ivt_8s_rows[] = {
	{ "C1-IVT-8S", 0x00, 1, 1, false }, { "C1E-IVT-8S", 0x01, 10, 500, false },
	{ "C3-IVT-8S", 0x10, 59, 600, true }, { "C6-IVT-8S", 0x20, 88, 700, true },
};
constexpr StateRow hsw_rows[] = {
	{ "C1-HSW", 0x00, 2, 2, false },	  { "C1E-HSW", 0x01, 10, 20, false },
	{ "C3-HSW", 0x10, 33, 100, true },	  { "C6-HSW", 0x20, 133, 400, true },
	{ "C7s-HSW", 0x32, 166, 500, true },	  { "C8-HSW", 0x40, 300, 900, true },
	{ "C9-HSW", 0x50, 600, 1800, true },	  { "C10-HSW", 0x60, 2600, 7700, true },
};
constexpr StateRow bdw_rows[] = {
	{ "C1-BDW", 0x00, 2, 2, false },	  { "C1E-BDW", 0x01, 10, 20, false },
	{ "C3-BDW", 0x10, 40, 100, true },	  { "C6-BDW", 0x20, 133, 400, true },
	{ "C7s-BDW", 0x32, 166, 500, true },	  { "C8-BDW", 0x40, 300, 900, true },
	{ "C9-BDW", 0x50, 600, 1800, true },	  { "C10-BDW", 0x60, 2600, 7700, true },
};
// Keep the order: sklh_idle_state_table_update disables C8 and C9 by their positions 5 and 6, and
// its max_cstate test relies on C10 being the eighth entry.
constexpr StateRow skl_rows[] = {
	{ "C1-SKL", 0x00, 2, 2, false },	  { "C1E-SKL", 0x01, 10, 20, false },
	{ "C3-SKL", 0x10, 70, 100, true },	  { "C6-SKL", 0x20, 85, 200, true },
	{ "C7s-SKL", 0x33, 124, 800, true },	  { "C8-SKL", 0x40, 200, 800, true },
	{ "C9-SKL", 0x50, 480, 5000, true },	  { "C10-SKL", 0x60, 890, 5000, true },
};
constexpr StateRow skx_rows[] = {
	{ "C1-SKX", 0x00, 2, 2, false }, { "C1E-SKX", 0x01, 10, 20, false }, { "C6-SKX", 0x20, 133, 600, true },
};
constexpr StateRow avn_rows[] = { { "C1-AVN", 0x00, 2, 2, false }, { "C6-AVN", 0x51, 15, 45, true } };
constexpr StateRow knl_rows[] = { { "C1-KNL", 0x00, 1, 2, false }, { "C6-KNL", 0x10, 120, 500, true } };
// Keep the order: bxt_idle_state_table_update writes to positions 2 to 6, C6 to C10, by index.
constexpr StateRow bxt_rows[] = {
	{ "C1-BXT", 0x00, 2, 2, false },	  { "C1E-BXT", 0x01, 10, 20, false },
	{ "C6-BXT", 0x20, 133, 133, true },	  { "C7s-BXT", 0x31, 155, 155, true },
	{ "C8-BXT", 0x40, 1000, 1000, true },	  { "C9-BXT", 0x50, 2000, 2000, true },
	{ "C10-BXT", 0x60, 10000, 10000, true },
};
constexpr StateRow dnv_rows[] = {
	{ "C1-DNV", 0x00, 2, 2, false }, { "C1E-DNV", 0x01, 10, 20, false }, { "C6-DNV", 0x20, 50, 500, true },
};

/* The quirks edit these before they are copied into the driver. */
constinit StateTable nehalem_cstates(nehalem_rows);
constinit StateTable atom_cstates(atom_rows);
constinit StateTable tangier_cstates(tangier_rows);
constinit StateTable snb_cstates(snb_rows);
constinit StateTable byt_cstates(byt_rows);
constinit StateTable cht_cstates(cht_rows);
constinit StateTable ivb_cstates(ivb_rows);
constinit StateTable ivt_cstates(ivt_rows);
constinit StateTable ivt_cstates_4s(ivt_4s_rows);
constinit StateTable ivt_cstates_8s(ivt_8s_rows);
constinit StateTable hsw_cstates(hsw_rows);
constinit StateTable bdw_cstates(bdw_rows);
constinit StateTable skl_cstates(skl_rows);
constinit StateTable skx_cstates(skx_rows);
constinit StateTable avn_cstates(avn_rows);
constinit StateTable knl_cstates(knl_rows);
constinit StateTable bxt_cstates(bxt_rows);
constinit StateTable dnv_cstates(dnv_rows);

// 0x6000000 is bits 25 and 26, which auto_demotion_disable clears in the package C-state
// configuration register.
constinit const struct idle_cpu idle_cpu_nehalem = { nehalem_cstates.states, 0x6000000, false, true };
constinit const struct idle_cpu idle_cpu_atom = { atom_cstates.states, 0, false, false };
// Shares the Atom table, so an edit to atom_rows reaches both; the difference is bit 25, cleared
// on this model.
constinit const struct idle_cpu idle_cpu_lincroft = { atom_cstates.states, 0x2000000, false, false };
constinit const struct idle_cpu idle_cpu_tangier = { tangier_cstates.states, 0, false, false };
constinit const struct idle_cpu idle_cpu_snb = { snb_cstates.states, 0, false, true };
// The third field makes intel_idle_cpuidle_driver_init write zero to the two demotion policy
// registers.
constinit const struct idle_cpu idle_cpu_byt = { byt_cstates.states, 0, true, true };
constinit const struct idle_cpu idle_cpu_cht = { cht_cstates.states, 0, true, true };
constinit const struct idle_cpu idle_cpu_ivb = { ivb_cstates.states, 0, false, true };
// Names the smallest-machine table as a default; ivt_idle_state_table_update may point
// cpuidle_state_table at the 4S or 8S one instead.
constinit const struct idle_cpu idle_cpu_ivt = { ivt_cstates.states, 0, false, true };
constinit const struct idle_cpu idle_cpu_hsw = { hsw_cstates.states, 0, false, true };
constinit const struct idle_cpu idle_cpu_avn = { avn_cstates.states, 0, false, true };
constinit const struct idle_cpu idle_cpu_bdw = { bdw_cstates.states, 0, false, true };
constinit const struct idle_cpu idle_cpu_skl = { skl_cstates.states, 0, false, true };
constinit const struct idle_cpu idle_cpu_skx = { skx_cstates.states, 0, false, true };
constinit const struct idle_cpu idle_cpu_knl = { knl_cstates.states, 0, false, false };
constinit const struct idle_cpu idle_cpu_bxt = { bxt_cstates.states, 0, false, true };
constinit const struct idle_cpu idle_cpu_dnv = { dnv_cstates.states, 0, false, true };

// The idle_cpu address travels as an unsigned long in driver_data and is cast back in
// intel_idle_probe and intel_idle_model.
#define ICPU(model, cpu) { X86_VENDOR_INTEL, 6, model, X86_FEATURE_MWAIT, (unsigned long)&cpu }

constinit const struct x86_cpu_id intel_idle_ids[] = {
	ICPU(0x1a, idle_cpu_nehalem), ICPU(0x1e, idle_cpu_nehalem), ICPU(0x1f, idle_cpu_nehalem),
	ICPU(0x25, idle_cpu_nehalem), ICPU(0x2c, idle_cpu_nehalem), ICPU(0x2e, idle_cpu_nehalem),
	ICPU(0x1c, idle_cpu_atom),    ICPU(0x26, idle_cpu_lincroft), ICPU(0x2f, idle_cpu_nehalem),
	ICPU(0x2a, idle_cpu_snb),     ICPU(0x2d, idle_cpu_snb),     ICPU(0x36, idle_cpu_atom),
	ICPU(0x37, idle_cpu_byt),     ICPU(0x4a, idle_cpu_tangier), ICPU(0x4c, idle_cpu_cht),
	ICPU(0x3a, idle_cpu_ivb),     ICPU(0x3e, idle_cpu_ivt),     ICPU(0x3c, idle_cpu_hsw),
	ICPU(0x3f, idle_cpu_hsw),     ICPU(0x45, idle_cpu_hsw),     ICPU(0x46, idle_cpu_hsw),
	ICPU(0x4d, idle_cpu_avn),     ICPU(0x3d, idle_cpu_bdw),     ICPU(0x47, idle_cpu_bdw),
	ICPU(0x4f, idle_cpu_bdw),     ICPU(0x56, idle_cpu_bdw),     ICPU(0x4e, idle_cpu_skl),
	ICPU(0x5e, idle_cpu_skl),     ICPU(0x8e, idle_cpu_skl),     ICPU(0x9e, idle_cpu_skl),
	ICPU(0x55, idle_cpu_skx),     ICPU(0x57, idle_cpu_knl),     ICPU(0x5c, idle_cpu_bxt),
	ICPU(0x5f, idle_cpu_dnv),     {},
};
// 34 models and the zeroed terminator that ends the searches. Adding or removing a model means
// changing this number too.
static_assert(ARRAY_SIZE(intel_idle_ids) == 35);

// Counts table positions, not C-state numbers, and 0 turns the driver off. The default leaves room
// for driver state 0, which intel_idle_fill_states does not write.
constinit int max_cstate = CPUIDLE_STATE_MAX - 1;
// EDX of the CPUID MWAIT leaf: four bits per C-state giving its number of sub-states, with C0 in
// the lowest four.
constinit unsigned int mwait_substates;
/* Bit (C-state + 1) set: the local APIC timer keeps running in that state. */
constinit unsigned int lapic_timer_reliable_states = 1 << 1;
constexpr unsigned int LAPIC_TIMER_ALWAYS_RELIABLE = 0xFFFFFFFF;
// Set by intel_idle_probe and dereferenced without a check by the per-CPU setup, so the probe must
// have succeeded first.
constinit const struct idle_cpu *icpu;
constinit struct cpuidle_state *cpuidle_state_table;
constinit struct cpuidle_device *intel_idle_cpuidle_devices; /* per-CPU */

constinit struct cpuidle_driver intel_idle_driver = {
	.name = "intel_idle",
};

// Hint 0x00 tests bit 1, which is set from the start, so the timer keeps running. Hint 0x20 tests
// bit 3, which is clear unless the mask has been set to all ones, so the timer counts as stopped.
bool lapic_timer_stops(unsigned int hint)
{
	const unsigned int cstate = (hint >> 4) + 1;

	return !(lapic_timer_reliable_states & (1u << cstate));
}

// Acts for the CPU it runs on, which is why it is reached through on_each_cpu or
// smp_call_function_single.
void __setup_broadcast_timer(bool on)
{
	tick_broadcast_control(on ? TICK_BROADCAST_ON : TICK_BROADCAST_OFF);
}

void setup_broadcast_on(void *)
{
	__setup_broadcast_timer(true);
}

// Has to execute on the CPU being set up, since rdmsr and wrmsr reach the registers of the
// executing processor. The read-modify-write leaves the other bits as they were.
void auto_demotion_disable(void *)
{
	u64 msr_bits;

	rdmsrl(MSR_PKG_CST_CONFIG_CONTROL, msr_bits);
	msr_bits &= ~icpu->auto_demotion_disable_flags;
	wrmsrl(MSR_PKG_CST_CONFIG_CONTROL, msr_bits);
}

// Clears bit 1 of the power control register and keeps the rest; like auto_demotion_disable, it
// must run on the target CPU.
void c1e_promotion_disable(void *)
{
	u64 msr_bits;

	rdmsrl(MSR_IA32_POWER_CTL, msr_bits);
	msr_bits &= ~0x2ULL;
	wrmsrl(MSR_IA32_POWER_CTL, msr_bits);
}

// Registers the CPU's device first, so a failure returns before its registers are touched. The
// error from cpuidle is replaced by -EIO. Used both for the CPUs online at init and for those that
// arrive later.
int intel_idle_cpu_init(unsigned int cpu)
{
	struct cpuidle_device *dev = per_cpu_ptr(intel_idle_cpuidle_devices, cpu);

	dev->cpu = cpu;
	if (cpuidle_register_device(dev)) {
		pr_debug("intel_idle: cpuidle_register_device %d failed!\n", cpu);
		return -EIO;
	}
	// The final argument 1 waits for the remote call to finish, so the setting is in force when
	// this function returns.
	if (icpu->auto_demotion_disable_flags)
		smp_call_function_single((int)cpu, auto_demotion_disable, nullptr, 1);
	if (icpu->disable_promotion_to_c1e)
		smp_call_function_single((int)cpu, c1e_promotion_disable, nullptr, 1);
	return 0;
}

int cpu_hotplug_notify(struct notifier_block *n, unsigned long action, void *hcpu)
{
	const unsigned int hotcpu = (unsigned int)(unsigned long)hcpu;

	(void)n;
	// Masking CPU_TASKS_FROZEN treats a CPU brought up during resume like an ordinary online
	// event.
	if ((action & ~CPU_TASKS_FROZEN) != CPU_ONLINE)
		return NOTIFIER_RESULT_OK;
	// Comes before the registered check because a returning CPU needs its broadcast setting again
	// even though its device is still registered.
	if (lapic_timer_reliable_states != LAPIC_TIMER_ALWAYS_RELIABLE)
		smp_call_function_single((int)hotcpu, setup_broadcast_on, nullptr, 1);
	/* Already registered: the processor came back online. */
	if (per_cpu_ptr(intel_idle_cpuidle_devices, hotcpu)->registered)
		return NOTIFIER_RESULT_OK;
	return intel_idle_cpu_init(hotcpu) ? NOTIFIER_RESULT_BAD : NOTIFIER_RESULT_OK;
}

constinit struct notifier_block cpu_hotplug_notifier = {
	.notifier_call = cpu_hotplug_notify,
	.priority = 0,
};

// Gives mark_tsc_unstable the callback signature that intel_idle_fill_states takes, which keeps
// that function free of direct calls to the TSC code.
void mark_tsc_halts(const char *reason)
{
	mark_tsc_unstable(reason);
}

/* Broxton: the firmware's package C-state response times replace the table's. */
void bxt_idle_state_table_update(void)
{
	static constexpr struct {
		u32 msr;
		unsigned int index;
	} irtl[] = {
		{ MSR_PKGC6_IRTL, 2 }, { MSR_PKGC7_IRTL, 3 }, { MSR_PKGC8_IRTL, 4 },
		{ MSR_PKGC9_IRTL, 5 }, { MSR_PKGC10_IRTL, 6 },
	};
	for (const auto &r : irtl) {
		u64 value;

		rdmsrl(r.msr, value);
		const unsigned long long usec = irtl_2_usec(value);

		// A register that converts to 0 leaves the built-in times in place. Otherwise latency and
		// residency both get the same value, as they have in the table for C6 and deeper.
		if (usec) {
			bxt_cstates.states[r.index].exit_latency = (unsigned int)usec;
			bxt_cstates.states[r.index].target_residency = (unsigned int)usec;
		}
	}
}

/* Skylake desktop: C8 and C9 would be broken by SGX-less firmware that limits the package to PC8. */
void sklh_idle_state_table_update(void)
{
	u64 msr;
	u32 eax, ebx, ecx, edx;

	// C10 is the eighth table position, so a limit of 7 or less keeps it out of the driver anyway
	// and the table is left alone.
	if (max_cstate <= 7)
		return;
	// Bits 28-31 hold the sub-state count for hint 0x60, C10: upper digit 6, plus 1, times 4 bits
	// gives 28. Zero means the processor does not offer it.
	if ((mwait_substates & (0xf << 28)) == 0)
		return;
	rdmsrl(MSR_PKG_CST_CONFIG_CONTROL, msr);
	if ((msr & 0xf) != 8)
		return;
	cpuid_count(7, 0, &eax, &ebx, &ecx, &edx);
	// CPUID leaf 7 EBX bit 2 reports SGX. The feature control register is read only when that bit
	// is set, and SGX being enabled there leaves C8 and C9 usable.
	if (ebx & (1 << 2)) {
		rdmsrl(MSR_IA32_FEATURE_CONTROL, msr);
		if (msr & FEATURE_CONTROL_SGX_ENABLE)
			return;
	}
	// intel_idle_fill_states skips disabled entries, so this takes effect only if it happens
	// before the copy.
	skl_cstates.states[5].disabled = true; /* C8-SKL */
	skl_cstates.states[6].disabled = true; /* C9-SKL */
}

void ivt_idle_state_table_update(void)
{
	int max_package = 0;
	unsigned int cpu;

	// Uses the highest package id plus one, not a count of distinct packages: ids 0 and 3 give 4
	// and select the 4S table. Above 4 the choice can no longer change, so the scan stops.
	for_each_online_cpu(cpu) {
		const int package = topology_physical_package_id(cpu);

		if (package + 1 > max_package)
			max_package = package + 1;
		if (max_package > 4)
			break;
	}
	cpuidle_state_table = ivt_table_for_sockets(max_package);
}

// Needs cpuidle_state_table already set, since the 0x3e case replaces it. The 0x5e quirk is for
// that model alone; 0x4e, 0x8e and 0x9e use the same Skylake table unedited.
void intel_idle_state_table_update(void)
{
	switch (boot_cpu_data.x86_model) {
	case 0x3e:
		ivt_idle_state_table_update();
		break;
	case 0x5c:
		bxt_idle_state_table_update();
		break;
	case 0x5e:
		sklh_idle_state_table_update();
		break;
	}
}

int __init intel_idle_probe(void)
{
	u32 eax, ebx, ecx;

	if (max_cstate == 0) {
		pr_debug("intel_idle: disabled\n");
		return -EPERM;
	}
	const struct x86_cpu_id *id = x86_match_cpu(intel_idle_ids);
	if (!id) {
		if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 6)
			pr_debug("intel_idle: does not run on family %d model %d\n", boot_cpu_data.x86,
				 boot_cpu_data.x86_model);
		return -ENODEV;
	}
	// A processor asked for a leaf beyond its highest basic one returns data that does not
	// describe MWAIT, so the level is checked before the query.
	if (boot_cpu_data.cpuid_level < CPUID_MWAIT_LEAF)
		return -ENODEV;
	cpuid(CPUID_MWAIT_LEAF, &eax, &ebx, &ecx, &mwait_substates);
	// Interrupt break is required because both enter functions pass MWAIT_ECX_INTERRUPT_BREAK.
	// With no sub-states at all, the driver would end up without a single MWAIT state.
	if (!(ecx & CPUID5_ECX_EXTENSIONS_SUPPORTED) || !(ecx & CPUID5_ECX_INTERRUPT_BREAK) || !mwait_substates)
		return -ENODEV;
	pr_debug("intel_idle: MWAIT substates: 0x%x\n", mwait_substates);

	// Reached only when no check has failed, so icpu and the table pointer stay unset on a
	// processor that is turned down.
	icpu = reinterpret_cast<const struct idle_cpu *>(id->driver_data);
	cpuidle_state_table = icpu->state_table;
	pr_debug("intel_idle: v0.4.1 model 0x%X\n", boot_cpu_data.x86_model);
	return 0;
}

int __init intel_idle_cpuidle_driver_init(void)
{
	intel_idle_state_table_update();
	intel_idle_fill_states(&intel_idle_driver, cpuidle_state_table, max_cstate, mwait_substates,
			       boot_cpu_has(X86_FEATURE_NONSTOP_TSC), mark_tsc_halts);
	// Written once from the initialising CPU, unlike the per-CPU settings in intel_idle_cpu_init.
	if (icpu->byt_auto_demotion_disable_flag) {
		wrmsrl(MSR_CC6_DEMOTION_POLICY_CONFIG, 0);
		wrmsrl(MSR_MC6_DEMOTION_POLICY_CONFIG, 0);
	}
	return 0;
}

// Each failure undoes what was set up before it: devices, then the driver, then the per-CPU memory
// that held the devices.
int __init intel_idle_init(void)
{
	int retval;
	unsigned int i;

	/* An "idle=" choice on the command line wins. */
	if (boot_option_idle_override != IDLE_NO_OVERRIDE)
		return -ENODEV;
	retval = intel_idle_probe();
	if (retval)
		return retval;
	intel_idle_cpuidle_devices = alloc_percpu(struct cpuidle_device);
	if (!intel_idle_cpuidle_devices)
		return -ENOMEM;
	intel_idle_cpuidle_driver_init();
	retval = cpuidle_register_driver(&intel_idle_driver);
	// Registration can fail because another idle driver is already in place; its name is logged,
	// or "none" if there is no such driver.
	if (retval) {
		struct cpuidle_driver *drv = cpuidle_get_driver();

		pr_debug("intel_idle: intel_idle yielding to %s", drv ? drv->name : "none");
		free_percpu(intel_idle_cpuidle_devices);
		return retval;
	}

	// Held from the loop until the notifier is registered, so no CPU can come online in between
	// and be missed by both. That is also why the notifier is added with the variant that does not
	// take the lock itself.
	cpu_maps_update_begin();
	for_each_online_cpu(i) {
		retval = intel_idle_cpu_init(i);
		if (retval) {
			unsigned int j;

			for_each_online_cpu(j)
				cpuidle_unregister_device(per_cpu_ptr(intel_idle_cpuidle_devices, j));
			cpu_maps_update_done();
			cpuidle_unregister_driver(&intel_idle_driver);
			free_percpu(intel_idle_cpuidle_devices);
			return retval;
		}
	}
	__register_cpu_notifier(&cpu_hotplug_notifier);
	// ARAT means the local APIC timer runs in every C-state, so the mask becomes all ones and
	// lapic_timer_stops returns false for each hint.
	if (boot_cpu_has(X86_FEATURE_ARAT))
		lapic_timer_reliable_states = LAPIC_TIMER_ALWAYS_RELIABLE;
	else
		on_each_cpu(setup_broadcast_on, nullptr, 1);
	cpu_maps_update_done();
	pr_debug("intel_idle: lapic_timer_reliable_states 0x%x\n", lapic_timer_reliable_states);
	return 0;
}
device_initcall(intel_idle_init);

} // namespace

/*
 * MWAIT with the state's hint; the TLB of a lazily borrowed address space
 * is given up first where the state loses it, and the broadcast device
 * keeps time where the local timer stops.
 */
__cpuidle int intel_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
	const struct cpuidle_state *state = &drv->states[index];
	const unsigned int eax = flg2MWAIT(state->flags);
	const int cpu = smp_processor_id();

	(void)dev;
	// Leaving the borrowed address space first spares this CPU from being woken for TLB flushes of
	// an mm it is not really using.
	if (state->flags & CPUIDLE_STATE_TLB_FLUSHED)
		leave_mm(cpu);
	// Decided once and kept, so that enter and exit stay paired even if intel_idle_init changes
	// the reliability mask while this CPU sleeps.
	const bool stops = lapic_timer_stops(eax);
	if (stops)
		tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER);
	// The ECX flag lets an interrupt end MWAIT even while interrupts are masked, as they are on
	// idle entry.
	mwait_idle_with_hints(eax, MWAIT_ECX_INTERRUPT_BREAK);
	if (stops)
		tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT);
	return index;
}

// Has no broadcast hand-over, because suspend-to-idle calls it with the tick already suspended.
__cpuidle void intel_idle_freeze(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
	(void)dev;
	mwait_idle_with_hints(flg2MWAIT(drv->states[index].flags), MWAIT_ECX_INTERRUPT_BREAK);
}

const struct idle_cpu *intel_idle_model(unsigned int model)
{
	// Comparing the model alone is enough, since ICPU gives each entry family 6. For 0x3e the
	// result names the base table, whatever the socket count.
	for (const struct x86_cpu_id *id = intel_idle_ids; id->vendor || id->family || id->model; id++)
		if (id->model == model)
			return reinterpret_cast<const struct idle_cpu *>(id->driver_data);
	return nullptr;
}

void intel_idle_fill_states(struct cpuidle_driver *drv, const struct cpuidle_state *table, int max_cstate_limit,
			    unsigned int substates, bool nonstop_tsc, void (*tsc_halts)(const char *reason))
{
	// Filling starts at index 1 and state 0 is left as it was. Starting from a fixed count also
	// means a second call overwrites the states instead of appending.
	drv->state_count = 1;
	for (int cstate = 0; cstate < CPUIDLE_STATE_MAX; cstate++) {
		const struct cpuidle_state *s = &table[cstate];

		if (!s->enter && !s->enter_freeze)
			break;
		// The limit applies to table positions, so skipped entries use it up as well. With a limit
		// of 3 on Skylake, C1, C1E and C3 are considered, and C6 does not move up if C3 is
		// skipped.
		if (cstate + 1 > max_cstate_limit) {
			pr_info("intel_idle: max_cstate %d reached\n", max_cstate_limit);
			break;
		}
		const unsigned int mwait_hint = flg2MWAIT(s->flags);
		const unsigned int mwait_cstate = MWAIT_HINT2CSTATE(mwait_hint);
		// Hint 0x20 is C-state 2, whose field starts at bit (2 + 1) * 4 = 12. With substates
		// 0x00142120 that field holds 2, so the entry is kept.
		const unsigned int num_substates =
			(substates >> ((mwait_cstate + 1) * MWAIT_SUBSTATE_SIZE)) & MWAIT_SUBSTATE_MASK;

		// Continues rather than stops, because a deeper state may exist where a shallower one does
		// not.
		if (num_substates == 0)
			continue;
		if (s->disabled) {
			pr_debug("intel_idle: state %s is disabled", s->name);
			continue;
		}
		// Placed after the skip checks so that a state the driver will not use cannot mark the
		// TSC. Hint 0x10 gives 2 and does not trigger it; 0x20 gives 3 and does.
		if (mwait_cstate + 1 > 2 && !nonstop_tsc)
			tsc_halts("TSC halts in idle states deeper than C2");
		if (drv->state_count >= CPUIDLE_STATE_MAX)
			break;
		drv->states[drv->state_count++] = *s;
	}
}

// Bits 0-9 are a count and bits 10-12 select its unit in nanoseconds. For 0x832 the count is 50
// and the unit 1024, so 51200 / 1000 gives 51. The largest result, 34326183, still fits the
// unsigned int fields the caller stores it in.
unsigned long long irtl_2_usec(unsigned long long irtl)
{
	// The last two unit codes map to 0, so such a register yields 0 and the caller keeps its table
	// values.
	static constexpr unsigned long long irtl_ns_units[] = { 1, 32, 1024, 32768, 1048576, 33554432, 0, 0 };

	if (!irtl)
		return 0;
	const unsigned long long ns = irtl_ns_units[(irtl >> 10) & 0x7];

	return (irtl & 0x3ff) * ns / 1000;
}

// One or two sockets get the base table, three or four the 4S one, five or more the 8S one. The
// result points at the static table itself, not at a copy.
struct cpuidle_state *ivt_table_for_sockets(int sockets)
{
	if (sockets > 4)
		return ivt_cstates_8s.states;
	if (sockets > 2)
		return ivt_cstates_4s.states;
	return ivt_cstates.states;
}

// Mode 0444 makes it readable but not writable at run time; the value is consumed once, during
// init.
module_param(max_cstate, int, 0444);
