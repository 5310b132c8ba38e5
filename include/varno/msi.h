/*
 * Message-signalled interrupts: the memory write a device performs to raise
 * an interrupt at a local APIC.
 */
#pragma once
#include <varno/types.h>

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};
