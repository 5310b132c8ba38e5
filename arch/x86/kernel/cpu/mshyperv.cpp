/* Microsoft Hyper-V guests: detection, the feature leaves and the bus driver's hooks. */
#include <varno/kexec.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/smp.h>
#include <varno/export.h>
#include <varno/clocksource.h>
#include <varno/jiffies.h>
#include <varno/time64.h>
#include <asm/nmi.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <asm/reboot.h>
#include <asm/tsc.h>
#include <asm/hypervisor.h>
#include "cpu.h"
#include <varno/atomic.h>
#include <varno/bitops.h>
#include <varno/interrupt.h>
#include <asm/desc.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/idle.h>
#include <asm/irq_regs.h>
#include <asm/irq_vectors.h>

#define HYPERV_CPUID_VENDOR_AND_MAX_FUNCTIONS 0x40000000
#define HYPERV_CPUID_FEATURES                 0x40000003
#define HYPERV_CPUID_ENLIGHTMENT_INFO         0x40000004
#define HYPERV_CPUID_MIN                      0x40000005
#define HYPERV_CPUID_MAX                      0x4000ffff
#define HV_X64_MSR_TIME_REF_COUNT_AVAILABLE   (1U << 1)
#define HV_X64_ACCESS_FREQUENCY_MSRS          (1U << 11)
#define HV_X64_MSR_TIME_REF_COUNT             0x40000020
#define HV_X64_MSR_APIC_FREQUENCY             0x40000023

extern "C" {
struct ms_hyperv_info ms_hyperv;
}
EXPORT_SYMBOL_GPL(ms_hyperv);

static void (*vmbus_handler)(void);
static void (*hv_kexec_handler)(void);
static void (*hv_crash_handler)(struct pt_regs *regs);

/* The bus's interrupt, through the hyperv_callback_vector entry stub. */
extern "C" void hyperv_vector_handler(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);

	irq_enter();
	exit_idle();
	inc_irq_stat(irq_hv_callback_count);
	if (vmbus_handler)
		vmbus_handler();
	irq_exit();
	set_irq_regs(old_regs);
}

extern "C" void hv_setup_vmbus_irq(void (*handler)(void))
{
	vmbus_handler = handler;
	/* The gate is installed once; a later call only replaces the handler. */
	if (!test_bit(HYPERVISOR_CALLBACK_VECTOR, used_vectors)) {
		alloc_intr_gate(HYPERVISOR_CALLBACK_VECTOR, (const void *)hyperv_callback_vector);
		set_trace_intr_gate(HYPERVISOR_CALLBACK_VECTOR, (const void *)hyperv_callback_vector);
	}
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

/* The partition reference counter: 100 ns units since the partition was created. */
static cycle_t read_hv_clock(struct clocksource *cs)
{
	return cpu_rdmsr(HV_X64_MSR_TIME_REF_COUNT);
}

static struct clocksource hyperv_cs = {
	.read = read_hv_clock,
	.mask = CLOCKSOURCE_MASK(64),
	.name = "hyperv_clocksource",
	.rating = 400,
	.flags = CS_FLAG_CONTINUOUS,
};

static void hv_machine_shutdown(void)
{
	if (kexec_in_progress && hv_kexec_handler)
		hv_kexec_handler();
	native_machine_shutdown();
}

static void hv_machine_crash_shutdown(struct pt_regs *regs)
{
	if (hv_crash_handler)
		hv_crash_handler(regs);
	native_machine_crash_shutdown(regs);
}

static void __init ms_hyperv_init_platform(void)
{
	cpuid_regs r = cpu_cpuid(HYPERV_CPUID_FEATURES);

	ms_hyperv.features = r.eax;
	ms_hyperv.misc_features = r.edx;
	ms_hyperv.hints = cpu_cpuid(HYPERV_CPUID_ENLIGHTMENT_INFO).eax;
	pr_info("HyperV: features 0x%x, hints 0x%x\n", ms_hyperv.features, ms_hyperv.hints);

	/* The host states the local-APIC timer rate; calibrating against it is slow and noisy. */
	if (ms_hyperv.features & HV_X64_ACCESS_FREQUENCY_MSRS) {
		lapic_timer_frequency = (unsigned int)(cpu_rdmsr(HV_X64_MSR_APIC_FREQUENCY) / HZ);
		pr_info("HyperV: LAPIC Timer Frequency: %#x\n", lapic_timer_frequency);
	}

	register_nmi_handler(NMI_UNKNOWN, hv_nmi_unknown, NMI_FLAG_FIRST, "hv_nmi_unknown");

	if (ms_hyperv.features & HV_X64_MSR_TIME_REF_COUNT_AVAILABLE)
		clocksource_register_hz(&hyperv_cs, NSEC_PER_SEC / 100);

	no_timer_check = 1;
	machine_ops.shutdown = hv_machine_shutdown;
	machine_ops.crash_shutdown = hv_machine_crash_shutdown;
	mark_tsc_unstable("running on Hyper-V");
	/* FIXME: on an EFI boot the NMI reason reads as 0 (hv_get_nmi_reason) -- EFI is not built. */
}

constinit const struct hypervisor_x86 x86_hyper_ms_hyperv = {
	.name = "Microsoft HyperV",
	.detect = ms_hyperv_platform,
	.set_cpu_features = nullptr,
	.init_platform = ms_hyperv_init_platform,
	.x2apic_available = nullptr,
	.pin_vcpu = nullptr,
};
