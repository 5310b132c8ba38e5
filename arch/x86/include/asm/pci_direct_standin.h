/*
 * STAND-IN for early PCI configuration access and the boot processor's
 * topology facts until the PCI and processor-identification work lands
 * (arch/x86/kernel/early_pci_standin.cpp): type-1 configuration cycles
 * through ports 0xCF8/0xCFC, and the boot processor's core-id bit count and
 * APIC id read from CPUID.
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
bool early_pci_allowed(void);
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
/* Bits of the APIC id that number the cores of one package. */
unsigned int standin_boot_cpu_coreid_bits(void);
unsigned int standin_boot_cpu_apicid(void);
#ifdef __cplusplus
}
#endif
