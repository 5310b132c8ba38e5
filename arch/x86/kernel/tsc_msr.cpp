/*
 * TSC frequency of processors whose counter runs at bus clock × ratio: the
 * bus clock comes from a per-model table indexed by the bus-frequency ID,
 * the ratio from the platform-info or performance-status register.
 */
#define pr_fmt(fmt) "tsc: " fmt

#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/jiffies.h>
#include <asm/processor.h>
#include <asm/msr.h>
#include <asm/apic.h>
#include <asm/tsc.h>
#include "tsc_calc.h"

using namespace tsc_calc;

/* kHz, or 0 when the model is not in the table; also presets the local APIC timer's rate. */
extern "C" unsigned long cpu_khz_from_msr(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return 0;

	const freq_desc *d = find_freq_desc(boot_cpu_data.x86, boot_cpu_data.x86_model);
	if (!d)
		return 0;

	msr_freq_regs regs{};
	if (d->msr_plat)
		rdmsrl(MSR_PLATFORM_INFO, regs.platform_info);
	else
		rdmsrl(MSR_IA32_PERF_STATUS, regs.perf_status);
	rdmsrl(MSR_FSB_FREQ, regs.fsb_freq);

	u32 ratio = ratio_from_msrs(*d, regs);
	u32 bus_khz = bus_khz_from_msrs(*d, regs);
	unsigned long res = (unsigned long)bus_khz * ratio;

	/* The APIC timer runs at the bus clock: ticks per jiffy. */
	lapic_timer_frequency = bus_khz * 1000 / HZ;
	return res;
}
