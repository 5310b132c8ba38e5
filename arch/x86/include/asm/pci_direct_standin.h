/*
 * STAND-IN for early PCI configuration access and the boot processor's APIC
 * id until the PCI layer and the early reader of the multiprocessor
 * configuration (early_get_boot_cpu_id) land
 * (arch/x86/kernel/early_pci_standin.cpp): type-1 configuration cycles
 * through ports 0xCF8/0xCFC, and the initial APIC id CPUID reports.
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
bool early_pci_allowed(void);
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
unsigned int standin_boot_cpu_apicid(void);
#ifdef __cplusplus
}
#endif
