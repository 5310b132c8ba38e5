/*
 * STAND-IN for the boot processor's APIC id until the early reader of the
 * multiprocessor configuration (early_get_boot_cpu_id) lands
 * (arch/x86/kernel/boot_apicid_standin.cpp): the initial APIC id CPUID
 * reports. The early PCI accessors are <asm/pci-direct.h>.
 */
#pragma once
#include <varno/types.h>
#include <asm/pci-direct.h>

#ifdef __cplusplus
extern "C" {
#endif
unsigned int standin_boot_cpu_apicid(void);
#ifdef __cplusplus
}
#endif
