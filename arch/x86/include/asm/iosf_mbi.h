/*
 * The sideband mailbox of Intel Atom host bridges: locked reads, writes
 * and read-modify-writes of the registers of the on-chip units.
 */
#pragma once
#include <varno/types.h>

struct pci_driver;

/* Configuration-space registers of the mailbox. */
#define MBI_MCR_OFFSET 0xD0
#define MBI_MDR_OFFSET 0xD4
#define MBI_MCRX_OFFSET 0xD8

/* The graphics unit's registers belong to the graphics driver. */
#define BT_MBI_UNIT_GFX 0x06

extern "C" {
bool iosf_mbi_available(void);
int iosf_mbi_read(u8 port, u8 opcode, u32 offset, u32 *mdr);
int iosf_mbi_write(u8 port, u8 opcode, u32 offset, u32 mdr);
/* Read opcode = opcode & ~1, write opcode = opcode | 1, under one hold of the lock. */
int iosf_mbi_modify(u8 port, u8 opcode, u32 offset, u32 mdr, u32 mask);

extern struct pci_driver iosf_mbi_pci_driver;
void iosf_mbi_exit(void);
}
