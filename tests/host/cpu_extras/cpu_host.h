/*
 * A fake boot processor for the mitigation, counter-reservation and cache
 * tests: its identification record, CPUID leaves by (leaf, sub-leaf), the
 * boot command line, and a record of what check_bugs called and forced.
 */
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host_prefix.h"
#include <varno/init.h>
#include <asm/cacheinfo.h>
#include <asm/cpufeature.h>
#include <asm/nmi.h>
#include <asm/speculation.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include "../../../arch/x86/kernel/cpu/cacheinfo.h"
#include "../../../arch/x86/kernel/cpu/cpu.h"
#include "host_unprefix.h"

struct HostCpu {
	std::map<std::pair<uint32_t, uint32_t>, cpuid_regs> leaves;
	/* In call order: "identify_boot_cpu", "alternative_instructions", "set_memory_4k". */
	std::vector<std::string> calls;
	/* Bits forced through setup_force_cpu_cap. */
	std::vector<unsigned int> forced;
	/* RETPOLINE set when the text was patched. */
	bool retpoline_at_patch = false;
	unsigned long set_memory_4k_addr = 0;
};

HostCpu &host_cpu_fake();

/*
 * A clean processor of the given vendor, family and model with the given
 * features and bugs set in boot_cpu_data, an empty command line, the
 * mitigation state of a fresh boot and an empty log.
 */
void host_cpu_reset(int vendor, int family, int model, std::vector<unsigned int> bits = {});
void host_set_cmdline(const std::string &line);
void host_set_cpuid(uint32_t leaf, uint32_t sub, cpuid_regs r);
