/*
 * Chipset fixes applied before the PCI subsystem exists: a walk of the
 * buses through the early configuration accessors against a fixed table
 * of quirks.
 */
#pragma once
#include <varno/types.h>

#define QFLAG_APPLY_ONCE 0x1
#define QFLAG_APPLIED 0x2
#define QFLAG_DONE (QFLAG_APPLY_ONCE | QFLAG_APPLIED)

/* One row of the quirk table; vendor or device 0xffffffff matches any. */
struct chipset {
	u32 vendor;
	u32 device;
	u32 class_;
	u32 class_mask;
	u32 flags;
	void (*f)(int bus, int slot, int func);
};

/* How a graphics generation finds the memory its firmware took from RAM. */
struct intel_early_ops {
	u64 (*stolen_size)(int bus, int slot, int func);
	u64 (*stolen_base)(int bus, int slot, int func, u64 size);
};

/*
 * Everything the walk and the quirks touch outside memory: configuration
 * space, the chipset's power-management index port, the ACPI tables and
 * register windows. The boot uses the real ones; suites put a made-up
 * machine behind them.
 */
struct early_quirk_ops {
	u32 (*read32)(u8 bus, u8 slot, u8 func, u8 offset);
	u16 (*read16)(u8 bus, u8 slot, u8 func, u8 offset);
	u8 (*read8)(u8 bus, u8 slot, u8 func, u8 offset);
	void (*write32)(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
	void (*write16)(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
	void (*write8)(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
	/* Index register 0xCD6, data register 0xCD7. */
	u8 (*pm_index_read)(u8 index);
	/* The ACPI tables hold an HPET description. */
	bool (*hpet_table_present)(void);
	void *(*iomap)(u64 phys, unsigned long size);
	void (*iounmap)(void *addr, unsigned long size);
	u32 (*mmio_read32)(const void *addr);
	void (*mmio_write32)(u32 val, void *addr);
};

#ifdef __cplusplus
extern "C" {
#endif

/* The quirk table, ended by a row without a function. */
extern struct chipset early_qrk[];
extern const struct early_quirk_ops *early_quirk_ops;
extern const struct early_quirk_ops early_quirk_hw_ops;

void early_quirks(void);
void early_pci_scan_bus(int bus);

#ifdef __cplusplus
}
#endif
