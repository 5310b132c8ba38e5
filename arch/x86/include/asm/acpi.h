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

int early_acpi_boot_init(void);
int acpi_boot_init(void);
int acpi_mps_check(void);
void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
int hpet_insert_resource(void);
#ifdef __cplusplus
}
#endif
