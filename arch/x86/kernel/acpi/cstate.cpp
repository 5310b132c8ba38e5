/*
 * Native (functional fixed hardware) C-states: _CST entries that are MWAIT
 * hints, checked against the processor and entered from the idle loop; and
 * the bus-master rules of C3-type states on x86 processors.
 */
#include <varno/acpi_processor.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/workqueue.h>
#include <varno/sched/idle.h>
#include <asm/acpi.h>
#include <asm/mwait.h>
#include <asm/processor.h>
#include "cstate_internal.h"

using cstate_detail::ffh_check;
using cstate_detail::ffh_verdict;

namespace {

/* The _CST register of a native state deeper than HALT has bit offset 2. */
constexpr u8 NATIVE_CSTATE_BEYOND_HALT = 2;

/* The "Monitor-Mwait will be used" message once per MWAIT C-state type. */
constinit u16 mwait_supported[8];

long acpi_processor_ffh_cstate_probe_cpu(void *arg)
{
	auto *cx = (struct acpi_processor_cx *)arg;
	unsigned int eax, ebx, ecx, edx;

	cpuid(CPUID_MWAIT_LEAF, &eax, &ebx, &ecx, &edx);
	auto r = ffh_check(cx->address, ecx, edx);
	if (r.verdict == ffh_verdict::no_substates) {
		pr_warn("[Firmware Bug]: ACPI MWAIT C-state 0x%x not supported by HW (0x%x)\n", cx->address,
			r.type < 8 ? edx >> (MWAIT_SUBSTATE_SIZE * r.type) : 0);
		return -1;
	}
	if (r.verdict == ffh_verdict::no_extensions)
		return -1;

	if (!mwait_supported[r.type]) {
		mwait_supported[r.type] = 1;
		pr_debug("Monitor-Mwait will be used to enter C-%d state\n", cx->type);
	}
	snprintf(cx->desc, ACPI_CX_DESC_LEN, "ACPI FFH INTEL MWAIT 0x%x", cx->address);
	return 0;
}

} // namespace

extern "C" {

constinit struct cstate_entry *cpu_cstate_entry;

int acpi_processor_ffh_cstate_probe(unsigned int cpu, struct acpi_processor_cx *cx,
				    struct acpi_power_register *reg)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);

	if (!cpu_cstate_entry || c->cpuid_level < CPUID_MWAIT_LEAF)
		return -1;
	if (reg->bit_offset != NATIVE_CSTATE_BEYOND_HALT)
		return -1;

	struct cstate_entry *percpu_entry = per_cpu_ptr(cpu_cstate_entry, cpu);
	percpu_entry->states[cx->index].eax = 0;
	percpu_entry->states[cx->index].ecx = 0;

	/* CPUID answers for the processor that runs it. */
	long retval = work_on_cpu((int)cpu, acpi_processor_ffh_cstate_probe_cpu, cx);
	if (retval == 0) {
		percpu_entry->states[cx->index].eax = cx->address;
		percpu_entry->states[cx->index].ecx = MWAIT_ECX_INTERRUPT_BREAK;
	}

	/* Bit 1 of the access size asks for the bus-master check before this state. */
	if (c->x86_vendor == X86_VENDOR_INTEL && !(reg->access_size & 0x2))
		cx->bm_sts_skip = 1;
	return (int)retval;
}

void __cpuidle acpi_processor_ffh_cstate_enter(struct acpi_processor_cx *cx)
{
	struct cstate_entry *percpu_entry = this_cpu_ptr(cpu_cstate_entry);
	mwait_idle_with_hints(percpu_entry->states[cx->index].eax, percpu_entry->states[cx->index].ecx);
}

void acpi_processor_power_init_bm_check(struct acpi_processor_flags *flags, unsigned int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);

	/* One processor, or cache-coherent Intel ones: checking bus masters is enough. */
	flags->bm_check = num_online_cpus() == 1 || c->x86_vendor == X86_VENDOR_INTEL;
	/* Their caches stay coherent in C3: arbitration need not be turned off. */
	if (c->x86_vendor == X86_VENDOR_INTEL && (c->x86 > 15 || (c->x86 == 6 && c->x86_model >= 15)))
		flags->bm_control = 0;
}

int __init ffh_cstate_init(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return -1;
	cpu_cstate_entry = alloc_percpu(struct cstate_entry);
	return 0;
}
arch_initcall(ffh_cstate_init);

void ffh_cstate_exit(void)
{
	free_percpu(cpu_cstate_entry);
	cpu_cstate_entry = nullptr;
}

} // extern "C"
