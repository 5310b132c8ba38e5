/*
 * The formats of Intel interrupt remapping as pure functions: the entries a
 * unit reads, the remappable messages and redirection entries devices get,
 * the source ID a unit verifies, and where a DMAR scope entry's device
 * sits and which record it takes. Kept free of hardware access so the
 * bit layouts can be checked on their own.
 */
#pragma once
#include <varno/types.h>
#include <varno/irte.h>
#include <varno/msi.h>
#include <asm/io_apic.h>

/* log2 of the power-of-two block that holds count entries. */
constexpr unsigned int ir_irte_mask(unsigned int count)
{
	unsigned int mask = 0;
	while ((1u << mask) < count)
		mask++;
	return mask;
}

/* In xAPIC mode the 8-bit APIC ID sits in bits 8-15 of the destination field. */
constexpr u32 ir_irte_dest_id(u32 dest, int eim)
{
	return eim ? dest : dest << 8;
}

inline struct irte ir_remapped_entry(u32 dst_mode, u32 dlvry_mode, u32 vector, u32 dest, int eim)
{
	struct irte e = {};
	e.present = 1;
	e.dst_mode = dst_mode;
	/* Edge: an IO-APIC pin's real trigger lives in its redirection entry. */
	e.trigger_mode = 0;
	e.dlvry_mode = dlvry_mode;
	e.vector = vector;
	e.dest_id = ir_irte_dest_id(dest, eim);
	e.redir_hint = 1;
	return e;
}

/* The posted form keeps the common fields (source checks included) of the remapped entry. */
inline struct irte ir_posted_entry(const struct irte &cached, u64 pi_desc_addr, u32 vector)
{
	struct irte p = {};
	p.present = cached.present;
	p.fpd = cached.fpd;
	p.avail = cached.avail;
	p.pst = cached.pst;
	p.vector = cached.vector;
	p.sid = cached.sid;
	p.sq = cached.sq;
	p.svt = cached.svt;
	p.p_pst = 1;
	p.p_urgent = 0;
	p.p_vector = vector;
	p.pda_l = (pi_desc_addr >> 6) & 0x3ffffff;
	p.pda_h = pi_desc_addr >> 32;
	return p;
}

inline struct msi_msg ir_msi_message(unsigned int index, unsigned int sub_handle)
{
	struct msi_msg m = {};
	m.address_hi = 0;
	m.address_lo = 0xfee00000u | ((index & 0x7fff) << 5) | (1u << 4) /* remappable */ |
		       (1u << 3) /* sub-handle valid */ | (((index >> 15) & 1) << 2);
	m.data = sub_handle;
	return m;
}

inline struct IR_IO_APIC_route_entry ir_ioapic_entry(unsigned int index, unsigned int pin, bool level,
						     bool active_low)
{
	struct IR_IO_APIC_route_entry e = {};
	e.index2 = (index >> 15) & 1;
	e.index = index & 0x7fff;
	e.format = 1;
	/* The vector field carries the pin: the EOI of a level pin is sent by it. */
	e.vector = pin;
	e.trigger = level;
	e.polarity = active_low;
	/* Level pins start masked until their handler is in place. */
	e.mask = level ? 1 : 0;
	return e;
}

struct ir_msi_sid {
	unsigned int svt;
	u16 sid;
};

/*
 * The requester ID a unit sees from a PCI function: the last DMA alias
 * (alias_bus is the bus of the alias's device). An alias on another bus
 * than its device is a PCIe-to-PCI bridge taking ownership of its
 * secondary bus: only the bus range can be verified then.
 */
constexpr ir_msi_sid ir_msi_source_id(u8 dev_bus, u8 dev_devfn, u8 alias_dev_bus, u16 alias)
{
	const u8 alias_bus = static_cast<u8>(alias >> 8);
	if (alias_bus != alias_dev_bus)
		return { SVT_VERIFY_BUS, static_cast<u16>(alias_bus << 8 | dev_bus) };
	if (alias_dev_bus != dev_bus)
		return { SVT_VERIFY_SID_SQ, alias };
	return { SVT_VERIFY_SID_SQ, static_cast<u16>(dev_bus << 8 | dev_devfn) };
}

/*
 * Where the device a DMAR device-scope entry names sits. The path is a list
 * of (device, function) pairs from the entry's start bus: every element but
 * the last is a bridge, and the next element is on its secondary bus
 * (secondary_bus(bus, device, function) reads that bridge's register).
 */
template <typename SecondaryBus>
void ir_scope_endpoint(u8 start_bus, const u8 *path, unsigned int elements, SecondaryBus secondary_bus,
		       unsigned int *bus, unsigned int *devfn)
{
	u8 b = start_bus;
	for (unsigned int i = 0; i + 1 < elements; i++)
		b = secondary_bus(b, path[2 * i], path[2 * i + 1]);
	*bus = b;
	*devfn = elements ? (path[2 * (elements - 1)] & 0x1fu) << 3 | (path[2 * (elements - 1) + 1] & 0x7u) : 0;
}

/* Where a unit's IO-APIC or HPET block goes in its table of records. */
enum { IR_SCOPE_KNOWN = -1, IR_SCOPE_FULL = -2 };

/*
 * The first free record for (unit, id), IR_SCOPE_KNOWN when that pair is
 * recorded already (also in a full table), IR_SCOPE_FULL when no record is free.
 */
template <typename Entry, int N>
int ir_scope_slot(const Entry (&table)[N], const void *iommu, unsigned int id)
{
	int free = IR_SCOPE_FULL;
	for (int i = 0; i < N; i++) {
		if (table[i].iommu && table[i].iommu == iommu && table[i].id == id)
			return IR_SCOPE_KNOWN;
		if (!table[i].iommu && free == IR_SCOPE_FULL)
			free = i;
	}
	return free;
}
