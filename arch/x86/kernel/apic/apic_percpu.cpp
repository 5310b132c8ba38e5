/*
 * Each CPU's APIC IDs. The firmware tables are read before the per-CPU areas
 * exist, so processors are first recorded in boot-time arrays, copied into
 * the per-CPU slots when the areas are set up.
 */
#include <varno/percpu.h>
#include <asm/apic.h>

extern "C" {
DEFINE_PER_CPU(u16, x86_cpu_to_apicid) = BAD_APICID;
DEFINE_PER_CPU(u16, x86_bios_cpu_apicid) = BAD_APICID;
}

namespace {
struct EarlyApicidMap {
	u16 id[NR_CPUS];
	constexpr EarlyApicidMap() : id()
	{
		for (u16 &v : id)
			v = BAD_APICID;
	}
};
constinit EarlyApicidMap cpu_to_apicid_early;
constinit EarlyApicidMap bios_cpu_apicid_early;
} // namespace

extern "C" {
u16 *x86_cpu_to_apicid_early_ptr = cpu_to_apicid_early.id;
u16 *x86_bios_cpu_apicid_early_ptr = bios_cpu_apicid_early.id;
}
