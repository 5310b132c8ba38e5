/*
 * The power management controller of Atom SoCs (Baytrail, Cherryview): a
 * 256-byte register window found through the platform-controller PCI
 * function, read and written by the low-power subsystem code.
 */
#pragma once
#include <varno/types.h>

struct pci_dev;
struct pci_device_id;

/* Registers of the window. */
#define PMC_FUNC_DIS 0x34
#define PMC_FUNC_DIS_2 0x38
#define PMC_S0IX_WAKE_EN 0x3C
#define PMC_S0IR_TMR 0x80
#define PMC_S0I1_TMR 0x84
#define PMC_S0I2_TMR 0x88
#define PMC_S0I3_TMR 0x8C
#define PMC_S0_TMR 0x90
#define PMC_PSS 0x98
#define PMC_D3_STS_0 0xA0
#define PMC_D3_STS_1 0xA4
#define PMC_MMIO_REG_LEN 0x100

/* Every wake source but LPC clock-run and the GPSC/GPSS interrupt wakes. */
#define PMC_WAKE_EN_SETTING 0xFFE3FFCF

/* PCI configuration registers of the platform controller. */
#define ACPI_BASE_ADDR_OFFSET 0x40
#define PMC_BASE_ADDR_OFFSET 0x44
#define PMC_BASE_ADDR_MASK 0xFFFFFE00
#define ACPI_BASE_ADDR_MASK 0xFFFFFE00

struct pmc_bit_map {
	const char *name;
	u32 bit_mask;
};

struct pmc_reg_map {
	const struct pmc_bit_map *d3_sts_0;
	const struct pmc_bit_map *d3_sts_1;
	const struct pmc_bit_map *func_dis;
	const struct pmc_bit_map *func_dis_2;
	const struct pmc_bit_map *pss;
};

extern "C" {
int pmc_atom_read(int offset, u32 *value);
int pmc_atom_write(int offset, u32 value);
/* Sets up the controller of one platform-controller function (start-up's step for the device it found). */
int pmc_setup_dev(struct pci_dev *pdev, const struct pci_device_id *ent);
void pmc_power_off(void);
extern const struct pci_device_id pmc_pci_ids[];
}
