/*
 * Platform hook tables: what a hypervisor or an unusual platform replaces
 * of the PC defaults. Only the members something uses exist.
 */
#pragma once

#include <varno/types.h>

struct timespec64;
struct cpuinfo_x86;
struct pci_dev;

struct x86_init_timers {
	void (*setup_percpu_clockev)(void); /* default setup_boot_APIC_clock */
	void (*timer_init)(void);           /* default hpet_time_init */
	void (*wallclock_init)(void);       /* default x86_init_noop */
};

/* Platform resources found during set-up (platform pieces, PC). */
struct x86_init_resources {
	void (*probe_roms)(void);        /* default probe_roms */
	void (*reserve_resources)(void); /* default reserve_standard_io_resources */
	/* Fills e820 and names its source; default default_machine_specific_memory_setup */
	const char *(*memory_setup)(void);
};

/* Finding and reading the firmware's multiprocessor configuration. */
struct x86_init_mpparse {
	void (*setup_ioapic_ids)(void);             /* default x86_init_noop */
	void (*find_smp_config)(void);              /* default default_find_smp_config */
	void (*get_smp_config)(unsigned int early); /* default default_get_smp_config */
};

/* Interrupt and trap set-up of the boot processor. */
struct x86_init_irqs {
	void (*pre_vector_init)(void); /* default init_ISA_irqs */
	void (*intr_init)(void);       /* default native_init_IRQ */
	void (*trap_init)(void);       /* default x86_init_noop */
};

/* Hooks of an OEM platform in architecture set-up. */
struct x86_init_oem {
	void (*arch_setup)(void); /* default x86_init_noop */
	void (*banner)(void);     /* default default_banner */
};

/* Initialisation of the hardware IOMMU a boot-table detect routine claimed. */
struct x86_init_iommu {
	int (*iommu_init)(void); /* default iommu_init_noop */
};

/* The PCI platform's legacy interrupt set-up, run once by the PCI start-up. */
struct x86_init_pci {
	int (*arch_init)(void);   /* optional: 0 claims configuration access for the platform */
	void (*init_irq)(void);   /* default pcibios_irq_init */
	void (*fixup_irqs)(void); /* default pcibios_fixup_irqs */
};

struct x86_init_paging {
	void (*pagetable_init)(void); /* default paging_init */
};

struct x86_init_ops {
	struct x86_init_timers timers;
	struct x86_init_resources resources;
	struct x86_init_mpparse mpparse;
	struct x86_init_irqs irqs;
	struct x86_init_oem oem;
	struct x86_init_iommu iommu;
	struct x86_init_pci pci;
	struct x86_init_paging paging;
};

/* Per-processor set-up hooks, run by each secondary processor as it starts. */
struct x86_cpuinit_ops {
	void (*setup_percpu_clockev)(void);    /* default setup_secondary_APIC_clock */
	void (*early_percpu_clock_init)(void); /* default x86_init_noop */
	void (*fixup_cpu_id)(struct cpuinfo_x86 *c, int node); /* none by default */
};

struct x86_legacy_devices {
	int pnpbios; /* the PnP BIOS may be probed */
};

struct x86_legacy_features {
	int rtc; /* a legacy CMOS RTC exists */
	/* Platform pieces (PC): */
	int reserve_bios_regions; /* the BIOS data areas below 1 MiB are reserved */
	struct x86_legacy_devices devices;
};

struct x86_platform_ops {
	unsigned long (*calibrate_cpu)(void); /* kHz, 0 when unknown */
	unsigned long (*calibrate_tsc)(void); /* kHz, 0 when unknown */
	void (*get_wallclock)(struct timespec64 *ts);
	int (*set_wallclock)(const struct timespec64 *ts);
	void (*save_sched_clock_state)(void);
	void (*restore_sched_clock_state)(void);
	struct x86_legacy_features legacy;
	void (*nmi_init)(void);                /* default default_nmi_init */
	unsigned char (*get_nmi_reason)(void); /* default default_get_nmi_reason */
	int (*i8042_detect)(void);             /* default default_i8042_detect */
	bool (*is_untracked_pat_range)(u64 start, u64 end); /* default is_ISA_range */
	void (*iommu_shutdown)(void);      /* default iommu_shutdown_noop: the IOMMU driver's switch-off */
	void (*set_legacy_features)(void); /* optional: after the legacy defaults are set */
	void (*apic_post_init)(void);      /* optional: after the APIC driver is chosen */
};

/* MSI and MSI-X interrupts of PCI devices: what the PCI core calls through the arch_ wrappers. */
struct x86_msi_ops {
	int (*setup_msi_irqs)(struct pci_dev *dev, int nvec, int type); /* default native_setup_msi_irqs */
	void (*teardown_msi_irq)(unsigned int irq);       /* default native_teardown_msi_irq */
	void (*teardown_msi_irqs)(struct pci_dev *dev);   /* default default_teardown_msi_irqs */
	void (*restore_msi_irqs)(struct pci_dev *dev);    /* default default_restore_msi_irqs */
};

extern "C" {
extern struct x86_init_ops x86_init;
extern struct x86_msi_ops x86_msi;
int native_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
void native_teardown_msi_irq(unsigned int irq);
void default_teardown_msi_irqs(struct pci_dev *dev);
void default_restore_msi_irqs(struct pci_dev *dev);
int arch_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
void arch_teardown_msi_irq(unsigned int irq);
void arch_teardown_msi_irqs(struct pci_dev *dev);
void arch_restore_msi_irqs(struct pci_dev *dev);
extern struct x86_platform_ops x86_platform;
extern struct x86_cpuinit_ops x86_cpuinit;
void x86_init_noop(void);
void x86_init_uint_noop(unsigned int unused);
int iommu_init_noop(void);
void iommu_shutdown_noop(void);
void default_nmi_init(void);
unsigned char default_get_nmi_reason(void);
int default_i8042_detect(void);
bool is_ISA_range(u64 start, u64 end);
/* The legacy-feature defaults by boot-protocol sub-architecture (platform pieces, PC). */
void x86_early_init_platform_quirks(void);
/* Claims the PC's fixed legacy I/O-port ranges (DMA, PIC, PIT, keyboard, FPU). */
void reserve_standard_io_resources(void);
}
