/* Microsoft Hyper-V guests: detection, the feature leaves and the bus driver's hooks. */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/smp.h>
#include <varno/export.h>
#include <asm/nmi.h>
#include <asm/hypervisor.h>
#include "cpu.h"
#include <varno/atomic.h>

#define HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS 0x40000000
#define HYPERV_CPUID_FEATURES                 0x40000003
#define HYPERV_CPUID_ENLIGHTMENT_INFO         0x40000004
#define HYPERV_CPUID_MIN                      0x40000005
#define HYPERV_CPUID_MAX                      0x4000ffff
#define HV_X64_MSR_TIME_REF_COUNT_AVAILABLE   (1U << 1)
#define HV_X64_ACCESS_FREQUENCY_MSRS          (1U << 11)

extern "C" {
struct ms_hyperv_info ms_hyperv;
}
EXPORT_SYMBOL_GPL(ms_hyperv);

static void (*vmbus_handler)(void);
static void (*hv_kexec_handler)(void);
static void (*hv_crash_handler)(struct pt_regs *regs);

extern "C" void hv_setup_vmbus_irq(void (*handler)(void))
{
	vmbus_handler = handler;
	/*
	 * FIXME: install the interrupt gate of vector 0xF3 (marked in
	 * used_vectors, first_system_vector lowered) pointing at the
	 * hyperv_callback_vector entry stub -- the stub and its handler,
	 * which calls vmbus_handler, are not built.
	 */
}
EXPORT_SYMBOL_GPL(hv_setup_vmbus_irq);

extern "C" void hv_remove_vmbus_irq(void)
{
	/* The gate stays; without a handler the interrupt does nothing. */
	vmbus_handler = nullptr;
}
EXPORT_SYMBOL_GPL(hv_remove_vmbus_irq);

extern "C" void hv_setup_kexec_handler(void (*handler)(void))
{
	hv_kexec_handler = handler;
}
EXPORT_SYMBOL_GPL(hv_setup_kexec_handler);

extern "C" void hv_remove_kexec_handler(void)
{
	hv_kexec_handler = nullptr;
}
EXPORT_SYMBOL_GPL(hv_remove_kexec_handler);

extern "C" void hv_setup_crash_handler(void (*handler)(struct pt_regs *regs))
{
	hv_crash_handler = handler;
}
EXPORT_SYMBOL_GPL(hv_setup_crash_handler);

extern "C" void hv_remove_crash_handler(void)
{
	hv_crash_handler = nullptr;
}
EXPORT_SYMBOL_GPL(hv_remove_crash_handler);

/*
 * An unknown NMI under Hyper-V reaches every processor at once. When the
 * system panics on unknown NMIs, only the first processor panics; the
 * others claim the NMI so that the panic is not entered twice.
 */
static int hv_nmi_unknown(unsigned int val, struct pt_regs *regs)
{
	static int nmi_cpu = -1;

	if (!unknown_nmi_panic)
		return NMI_DONE;

	int expected = -1;
	if (!AtomicRef(nmi_cpu).compare_exchange(expected, (int)raw_smp_processor_id(),
						 MemoryOrder::SeqCst, MemoryOrder::SeqCst))
		return NMI_HANDLED;
	return NMI_DONE;
}

static u32 __init ms_hyperv_platform(void)
{
	if (!boot_cpu_has(X86_FEATURE_HYPERVISOR))
		return 0;

	cpuid_regs r = cpu_cpuid(HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS);
	char sig[13] = {};

	memcpy(sig + 0, &r.ebx, 4);
	memcpy(sig + 4, &r.ecx, 4);
	memcpy(sig + 8, &r.edx, 4);
	if (r.eax >= HYPERV_CPUID_MIN && r.eax <= HYPERV_CPUID_MAX && !strcmp(sig, "Microsoft Hv"))
		return HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS;
	return 0;
}

static void __init ms_hyperv_init_platform(void)
{
	cpuid_regs r = cpu_cpuid(HYPERV_CPUID_FEATURES);

	ms_hyperv.features = r.eax;
	ms_hyperv.misc_features = r.edx;
	ms_hyperv.hints = cpu_cpuid(HYPERV_CPUID_ENLIGHTMENT_INFO).eax;
	pr_info("HyperV: features 0x%x, hints 0x%x\n", ms_hyperv.features, ms_hyperv.hints);

	/*
	 * FIXME: with HV_X64_ACCESS_FREQUENCY_MSRS, lapic_timer_frequency :=
	 * MSR 0x40000023 / HZ and "HyperV: LAPIC Timer Frequency: %#x" --
	 * the local-APIC timer is not built.
	 */

	register_nmi_handler(NMI_UNKNOWN, hv_nmi_unknown, NMI_FLAG_FIRST, "hv_nmi_unknown");

	/*
	 * FIXME: with HV_X64_MSR_TIME_REF_COUNT_AVAILABLE, the clock source
	 * "hyperv_clocksource" (MSR 0x40000020, 10 MHz); no_timer_check; the
	 * shutdown and crash-shutdown operations calling hv_kexec_handler and
	 * hv_crash_handler; the TSC marked unstable ("running on Hyper-V");
	 * the EFI NMI-reason operation -- clock sources, machine operations,
	 * the TSC code and EFI are not built.
	 */
	(void)hv_kexec_handler;
	(void)hv_crash_handler;
}

constinit const struct hypervisor_x86 x86_hyper_ms_hyperv = {
	.name = "Microsoft HyperV",
	.detect = ms_hyperv_platform,
	.set_cpu_features = nullptr,
	.init_platform = ms_hyperv_init_platform,
	.x2apic_available = nullptr,
	.pin_vcpu = nullptr,
};
