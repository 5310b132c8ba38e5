/*
 * Fake local APIC for the driver tests: an xAPIC register page and an MSR
 * file that record every write in order, the processor sets and APIC ID
 * tables of up to 8 CPUs, and the services the drivers call.
 */
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host_prefix.h"
#include <asm/apic.h>
#include <asm/ipi.h>
#include <asm/x2apic.h>
#include <asm/processor.h>
#include <asm/hardirq.h>
#include <varno/cpuhotplug.h>
#include <varno/irqflags.h>
#include <varno/acpi.h>
#include <varno/ioport.h>
#include "host_unprefix.h"

struct ApicFake {
	std::map<uint32_t, uint32_t> mem;                   /* xAPIC registers by offset */
	std::vector<std::pair<uint32_t, uint32_t>> mem_writes;
	std::map<uint32_t, uint64_t> msr;                   /* MSRs */
	std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
	int icr_busy_reads = 0;  /* reads of ICR that still find it busy */
	uint32_t esr_pending = 0; /* errors the next ESR write latches into the register */
	int icr_reads = 0;
	int udelays = 0;
	int enable_ir_calls = 0;
	bool ir_sets_x2apic_mode = false;
	int cpuhp_result = 0;
	int (*cpuhp_startup)(unsigned int) = nullptr;
	int (*cpuhp_teardown)(unsigned int) = nullptr;
	bool fadt_present = false;
	int fadt_mapped = 0; /* mappings of the FADT not yet undone */
	uint8_t fadt_revision = 0;
	uint32_t fadt_flags = 0;
};

ApicFake &apic_fake();

/* Everything back to a 4-CPU machine on the flat driver, CPU 0 sending. */
void apic_fake_reset(unsigned int ncpus = 4);
/* Online, possible and present CPUs 0..n-1. */
void apic_fake_cpus(unsigned int n);
/* Run the following calls as CPU cpu. */
void apic_fake_as_cpu(unsigned int cpu);

/* ICR writes, as (destination, low word) in order: xAPIC pairs ICR2+ICR, or x2APIC MSR 0x830. */
struct Ipi {
	uint32_t dest;
	uint32_t low;
	bool operator==(const Ipi &o) const { return dest == o.dest && low == o.low; }
};
std::vector<Ipi> xapic_ipis();
std::vector<Ipi> x2apic_ipis();

/* What the local-APIC core test observes of its services (apic_core_env.cpp). */
struct CoreFake {
	int fixmap_idx = -1;
	uint64_t fixmap_phys = 0;
	struct resource *inserted = nullptr;
	int irq_depth = 0;
	bool hv_x2apic = false;
	int save_ioapic_result = 0;
	std::string ioapic_calls; /* IO-APIC and 8259 calls, in order */
	int perf_lvt_inits = 0;   /* calls of perf_events_lapic_init */
};
extern CoreFake core_fake;
