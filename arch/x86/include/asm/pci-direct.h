/*
 * Type 1 configuration cycles for boot code that runs before any PCI bus
 * exists (ports 0xCF8/0xCFC, no lock), gated by early_pci_allowed.
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
bool early_pci_allowed(void);
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
void early_dump_pci_device(u8 bus, u8 slot, u8 func);
void early_dump_pci_devices(void);
/* Set by "pci=earlydump". */
extern int pci_early_dump_regs;
#ifdef __cplusplus
}
#endif
