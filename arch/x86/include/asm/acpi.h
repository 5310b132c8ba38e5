/*
 * The x86 side of ACPI at boot (arch/x86/kernel/acpi/boot.cpp): whether ACPI
 * is used, the MADT pass over processors, IO-APICs and interrupt overrides,
 * and the interrupt model it chooses.
 */
#pragma once
#include <varno/types.h>
#include <varno/mutex.h>

enum acpi_irq_model_id {
	ACPI_IRQ_MODEL_PIC = 0,
	ACPI_IRQ_MODEL_IOAPIC = 1,
};

/* An ISA IRQ that has no GSI (its GSI was taken by an override). */
#define ACPI_INVALID_GSI 0x80000000u

struct resource;
struct dmi_system_id;
struct device;
struct acpi_processor_cx;
struct acpi_power_register;
struct acpi_processor_flags;

/* The MWAIT hints of one CPU's native C-states, by ACPI C-state index. */
struct cstate_entry {
	struct {
		u32 eax;
		u32 ecx;
	} states[8];
};

/* ACPI encodings of a GSI's trigger mode and polarity. */
#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_EDGE_SENSITIVE  1
#define ACPI_ACTIVE_HIGH     0
#define ACPI_ACTIVE_LOW      1

#ifdef __cplusplus
extern "C" {
#endif
extern int acpi_lapic;
extern int acpi_ioapic;
extern enum acpi_irq_model_id acpi_irq_model;
extern u64 acpi_lapic_addr;
extern int acpi_skip_timer_override;
extern int acpi_use_timer_override;
extern int acpi_fix_pin2_polarity;
extern u8 acpi_sci_flags;
extern int acpi_sci_override_gsi;
extern u32 isa_irq_to_gsi[16];
extern struct mutex acpi_ioapic_lock;
extern struct resource *hpet_res;
/* Machines with broken ACPI tables, checked at table set-up and at the MADT pass. */
extern const struct dmi_system_id acpi_dmi_table[];
extern const struct dmi_system_id acpi_dmi_table_late[];

int early_acpi_boot_init(void);
int acpi_boot_init(void);
int acpi_mps_check(void);
void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
int hpet_insert_resource(void);
struct acpi_table_header;
/* The Simple Boot Flag table: sets the boot-flag code's CMOS index. */
int acpi_parse_sbf(struct acpi_table_header *table);

/* GSI to interrupt number: the 8259 model until the IO-APICs are registered. */
extern int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity);
extern void (*__acpi_unregister_gsi)(u32 gsi);
int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
int acpi_register_gsi_pic(struct device *dev, u32 gsi, int trigger, int polarity);
int acpi_register_gsi_ioapic(struct device *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi_ioapic(u32 gsi);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp);
int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi);
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);

/* Native C-states for the ACPI processor-idle driver; the hints live only on Intel processors. */
extern struct cstate_entry *cpu_cstate_entry; /* per CPU */
int ffh_cstate_init(void);
void ffh_cstate_exit(void);
int acpi_processor_ffh_cstate_probe(unsigned int cpu, struct acpi_processor_cx *cx,
				    struct acpi_power_register *reg);
void acpi_processor_ffh_cstate_enter(struct acpi_processor_cx *cx);
void acpi_processor_power_init_bm_check(struct acpi_processor_flags *flags, unsigned int cpu);

/* "acpi=nocmcff": corrected machine checks stay with the kernel whatever the HEST says. */
extern int acpi_disable_cmcff;
struct acpi_hest_header;
/* HEST visitor: stops polling the banks of a firmware-first corrected-check source; 1 once one is found. */
int arch_apei_enable_cmcff(struct acpi_hest_header *hest_hdr, void *data);

/* The FACS global lock: acquire gives -1 when taken, 0 when marked pending. */
int __acpi_acquire_global_lock(unsigned int *lock);
int __acpi_release_global_lock(unsigned int *lock);
#ifdef __cplusplus
}
#endif
