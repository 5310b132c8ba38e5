/*
 * The PC defaults of the platform hook tables; hypervisor and platform
 * set-up code replace single members before the hooks run.
 */
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/ioport.h>
#include <asm/apic.h>
#include <asm/e820.h>
#include <asm/time.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>
#include <asm/pci_x86.h>
#include <asm/io.h>
#include <asm/probe_roms.h>
#include <asm/irq.h>
#include <asm/mptable.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/irqdomain.h>
#include <asm/irq_remapping.h>
#include <varno/pci.h>
#include <varno/msi.h>
#include <varno/irqdomain.h>
#include <varno/mutex.h>

extern "C" {

void x86_init_noop(void) {}
void x86_init_uint_noop(unsigned int unused) {}
int iommu_init_noop(void) { return 0; }
void iommu_shutdown_noop(void) {}
void default_nmi_init(void) {}

/* An i8042 keyboard controller may be present on a PC. */
int default_i8042_detect(void)
{
	return 1;
}

/* The NMI status port (system control port B). */
unsigned char default_get_nmi_reason(void)
{
	return inb(0x61);
}

#define LEGACY_IO(first, last, what) \
	{ .start = (first), .end = (last), .name = (what), .flags = IORES_F_BUSY | IORESOURCE_IO }

/* The I/O ports every PC decodes, whether or not a driver ever claims them. */
static struct resource standard_io_resources[] = {
	LEGACY_IO(0x00, 0x1f, "dma1"),
	LEGACY_IO(0x20, 0x21, "pic1"),
	LEGACY_IO(0x40, 0x43, "timer0"),
	LEGACY_IO(0x50, 0x53, "timer1"),
	LEGACY_IO(0x60, 0x60, "keyboard"),
	LEGACY_IO(0x64, 0x64, "keyboard"),
	LEGACY_IO(0x80, 0x8f, "dma page reg"),
	LEGACY_IO(0xa0, 0xa1, "pic2"),
	LEGACY_IO(0xc0, 0xdf, "dma2"),
	LEGACY_IO(0xf0, 0xff, "fpu"),
};

void __init reserve_standard_io_resources(void)
{
	for (size_t i = 0; i < ARRAY_SIZE(standard_io_resources); i++)
		request_resource(&ioport_resource, &standard_io_resources[i]);
}

/* The legacy ISA hole is never tracked by the page-attribute code. */
bool is_ISA_range(u64 start, u64 end)
{
	return start >= 0xa0000 && end <= 0x100000;
}

constinit struct x86_init_ops x86_init = {
	.timers = {
		.setup_percpu_clockev = setup_boot_APIC_clock,
		.timer_init = hpet_time_init,
		.wallclock_init = x86_init_noop,
	},
	.resources = {
		.probe_roms = probe_roms,
		.reserve_resources = reserve_standard_io_resources,
		.memory_setup = default_machine_specific_memory_setup,
	},
	.mpparse = {
		.setup_ioapic_ids = x86_init_noop,
		.find_smp_config = default_find_smp_config,
		.get_smp_config = default_get_smp_config,
	},
	.irqs = {
		.pre_vector_init = init_ISA_irqs,
		.intr_init = native_init_IRQ,
		.trap_init = x86_init_noop,
	},
	.oem = {
		.arch_setup = x86_init_noop,
		.banner = default_banner,
	},
	.iommu = {
		.iommu_init = iommu_init_noop,
	},
	.pci = {
		.arch_init = nullptr,
		.init_irq = pcibios_irq_init,
		.fixup_irqs = pcibios_fixup_irqs,
	},
	.paging = {
		.pagetable_init = paging_init,
	},
};

constinit struct x86_platform_ops x86_platform = {
	.calibrate_cpu = native_calibrate_cpu,
	.calibrate_tsc = native_calibrate_tsc,
	.get_wallclock = mach_get_cmos_time,
	.set_wallclock = mach_set_rtc_mmss,
	.save_sched_clock_state = tsc_save_sched_clock_state,
	.restore_sched_clock_state = tsc_restore_sched_clock_state,
	.legacy = { .rtc = 1 },
	.nmi_init = default_nmi_init,
	.get_nmi_reason = default_get_nmi_reason,
	.i8042_detect = default_i8042_detect,
	.is_untracked_pat_range = is_ISA_range,
	.iommu_shutdown = iommu_shutdown_noop,
};


int native_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	struct irq_alloc_info info = {};
	info.type = X86_IRQ_ALLOC_TYPE_MSI;
	info.msi_dev = dev;

	/* A device behind interrupt remapping takes its unit's MSI domain. */
	struct irq_domain *domain = irq_remapping_get_irq_domain(&info);
	if (!domain)
		domain = arch_get_pci_msi_domain(dev);
	if (!domain)
		return -ENOSYS;
	return msi_domain_alloc_irqs(domain, &dev->dev, nvec);
}

void native_teardown_msi_irq(unsigned int irq)
{
	irq_domain_free_irqs(irq, 1);
}

void default_teardown_msi_irqs(struct pci_dev *dev)
{
	/* Freed where they were allocated: a function behind remapping used its unit's domain. */
	struct irq_alloc_info info = {};
	info.type = X86_IRQ_ALLOC_TYPE_MSI;
	info.msi_dev = dev;
	struct irq_domain *domain = irq_remapping_get_irq_domain(&info);
	if (!domain)
		domain = arch_get_pci_msi_domain(dev);
	if (domain)
		msi_domain_free_irqs(domain, &dev->dev);
}

/* Writes each vector's cached message back, after the function lost its state. */
void default_restore_msi_irqs(struct pci_dev *dev)
{
	struct msi_desc *entry;
	for_each_msi_entry(entry, &dev->dev)
		if (entry->irq)
			__pci_write_msi_msg(entry, &entry->msg);
}

constinit struct x86_msi_ops x86_msi = {
	.setup_msi_irqs = native_setup_msi_irqs,
	.teardown_msi_irq = native_teardown_msi_irq,
	.teardown_msi_irqs = default_teardown_msi_irqs,
	.restore_msi_irqs = default_restore_msi_irqs,
};

/* Xen and interrupt remapping replace members; the PCI core only sees these. */
int arch_setup_msi_irqs(struct pci_dev *dev, int nvec, int type)
{
	return x86_msi.setup_msi_irqs(dev, nvec, type);
}

void arch_teardown_msi_irq(unsigned int irq)
{
	x86_msi.teardown_msi_irq(irq);
}

void arch_teardown_msi_irqs(struct pci_dev *dev)
{
	x86_msi.teardown_msi_irqs(dev);
}

void arch_restore_msi_irqs(struct pci_dev *dev)
{
	x86_msi.restore_msi_irqs(dev);
}

constinit struct x86_cpuinit_ops x86_cpuinit = {
	.setup_percpu_clockev = setup_secondary_APIC_clock,
	.early_percpu_clock_init = x86_init_noop,
	.fixup_cpu_id = nullptr,
};

} // extern "C"
