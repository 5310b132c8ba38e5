/*
 * The processor under the simulated hypervisor: what CPUID answers (the
 * processor's own and through Xen's emulation prefix), the MSRs that exist,
 * and what the guest's processor operations did with them.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace xensim {

struct CpuidLeaf {
	uint32_t ax = 0, bx = 0, cx = 0, dx = 0;
};

struct CpuSim {
	std::map<uint32_t, CpuidLeaf> cpuid;		/* through the emulation prefix */
	std::map<uint32_t, CpuidLeaf> raw_cpuid;	/* the processor's own */
	std::vector<uint32_t> emulated_cpuids, raw_cpuids;	/* leaves executed */
	/* MSRs that exist (others fault) and the writes tried. */
	std::map<uint32_t, uint64_t> msrs;
	std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
	unsigned long cr0 = 0x80050033;
	unsigned int cr0_reads = 0;
	unsigned long cr4 = 0x6f0;	/* what reading CR4 gives (PAE, PGE, OSFXSR, OSXMMEXCPT, ...) */
	std::vector<unsigned long> cr4_writes;
	unsigned int fs_nulls = 0;
	unsigned int brk_takes = 0;
	std::vector<std::string> calls;
	/* The ACPI core's prepare-sleep hooks as the guest set them. */
	int (*prepare_sleep)(uint8_t, uint32_t, uint32_t) = nullptr;
	int (*prepare_extended_sleep)(uint8_t, uint32_t, uint32_t) = nullptr;
};
extern CpuSim csim;
/* pv_cpu_ops as on bare hardware (as a PVH guest keeps it): CPUID and CR0 of the simulated processor. */
void install_native_cpu_ops();

} // namespace xensim

namespace xensim {

/* The generic SMP steps' answers (smp_sim.cpp). */
struct SmpSim {
	int check_up_prepare = 0;
	int common_die = 0;
	std::map<int, int> state;	/* cpu_report_state by CPU (default: online) */
	int online_after = 0;		/* polls that see it not yet online */
	std::vector<long> sleeps;
	std::function<void()> on_sleep;
	std::vector<int> removed_states;
	/* The idle loop never returns: a test that reaches it leaves through this (a longjmp). */
	std::function<void()> on_idle;
};
extern SmpSim ssim;

} // namespace xensim
