/*
 * The formats of Intel interrupt remapping checked against the bit layouts
 * the hardware reads, written out by hand here: the two words of remapped
 * and posted entries, the remappable MSI address, the remappable IO-APIC
 * entry, the block size of a multi-vector allocation and the source ID of a
 * function by where its DMA alias lies; the device a DMAR scope entry names
 * (through its bridges) and the record it takes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include "intel_irq_remapping_format.h"
#include "host_unprefix.h"

namespace {

u64 ioapic_word(const IR_IO_APIC_route_entry &e)
{
	u64 w;
	memcpy(&w, &e, sizeof(w));
	return w;
}

TEST(IntelIrqRemapping, RemappedEntryWords)
{
	struct Case {
		u32 dst_mode, dlvry_mode, vector, dest;
		int eim;
		u64 low;
	};
	/* present | redirection hint | mode and delivery | vector << 16 | destination << 32 */
	const Case cases[] = {
		{ 0, 0, 0x31, 0x01, 0, 0x1ULL | 0x8 | 0x31ULL << 16 | 0x0100ULL << 32 },
		{ 1, 1, 0xef, 0x80, 0, 0x1ULL | 0x4 | 0x8 | 0x1ULL << 5 | 0xefULL << 16 | 0x8000ULL << 32 },
		/* x2APIC destinations are the APIC ID itself. */
		{ 0, 0, 0x40, 0x12345, 1, 0x1ULL | 0x8 | 0x40ULL << 16 | 0x12345ULL << 32 },
	};
	for (const Case &c : cases) {
		const irte e = ir_remapped_entry(c.dst_mode, c.dlvry_mode, c.vector, c.dest, c.eim);
		EXPECT_EQ(e.low, c.low) << std::hex << c.vector;
		EXPECT_EQ(e.high, 0u);
		EXPECT_EQ(e.trigger_mode, 0u);
	}
}

TEST(IntelIrqRemapping, PostedEntryKeepsSourceChecksAndSplitsTheDescriptor)
{
	irte cached = ir_remapped_entry(0, 0, 0x31, 2, 0);
	cached.fpd = 1;
	cached.sid = 0x0018;
	cached.svt = 1;
	cached.sq = 3;
	const u64 desc = 0x0000001234567840ULL;
	const irte p = ir_posted_entry(cached, desc, 0xf2);

	EXPECT_EQ(p.low & 0x3, 0x3u); /* present and fault processing disable kept */
	EXPECT_EQ((p.low >> 15) & 1, 1u); /* posted */
	EXPECT_EQ((p.low >> 14) & 1, 0u); /* not urgent */
	EXPECT_EQ((p.low >> 16) & 0xff, 0xf2u);
	EXPECT_EQ(p.low >> 38, (desc >> 6) & 0x3ffffff);
	EXPECT_EQ(p.high >> 32, desc >> 32);
	EXPECT_EQ(p.high & 0xfffff, 0x0018u | 3u << 16 | 1u << 18);
	/* The remapped entry's destination does not leak into the posted descriptor bits. */
	EXPECT_EQ(p.low & 0x3fc0000000ULL, 0u);
}

TEST(IntelIrqRemapping, MsiMessageCarriesTheIndex)
{
	struct Case {
		unsigned int index, sub;
		u32 address_lo;
	};
	const Case cases[] = {
		{ 0, 0, 0xfee00018 },
		{ 4, 2, 0xfee00018 | 4 << 5 },
		/* Bit 15 of the index travels in address bit 2. */
		{ 0x8123, 0, 0xfee00018 | 0x0123 << 5 | 1 << 2 },
		{ 0xffff, 0, 0xfee00018 | 0x7fff << 5 | 1 << 2 },
	};
	for (const Case &c : cases) {
		const msi_msg m = ir_msi_message(c.index, c.sub);
		EXPECT_EQ(m.address_lo, c.address_lo) << std::hex << c.index;
		EXPECT_EQ(m.address_hi, 0u);
		EXPECT_EQ(m.data, c.sub);
	}
}

TEST(IntelIrqRemapping, IoapicEntryIsRemappable)
{
	struct Case {
		unsigned int index, pin;
		bool level, active_low;
		u64 word;
	};
	const Case cases[] = {
		/* Edge pins start unmasked; the vector field holds the pin. */
		{ 1, 2, false, false, 1ULL << 48 | 1ULL << 49 | 2 },
		/* Level pins are masked and level; polarity is bit 13. */
		{ 9, 9, true, true, 1ULL << 48 | 9ULL << 49 | 1 << 16 | 1 << 15 | 1 << 13 | 9 },
		{ 0x8001, 23, false, true, 1ULL << 48 | 1ULL << 49 | 1 << 11 | 1 << 13 | 23 },
	};
	for (const Case &c : cases)
		EXPECT_EQ(ioapic_word(ir_ioapic_entry(c.index, c.pin, c.level, c.active_low)), c.word)
			<< std::hex << c.index;
}

TEST(IntelIrqRemapping, BlockSizeOfVectorCounts)
{
	const unsigned int want[] = { 0, 0, 1, 2, 2, 3, 3, 3, 3, 4 };
	for (unsigned int count = 0; count < 10; count++)
		EXPECT_EQ(ir_irte_mask(count), want[count]) << count;
	EXPECT_EQ(ir_irte_mask(32), 5u);
	EXPECT_EQ(ir_irte_mask(33), 6u);
}

TEST(IntelIrqRemapping, SourceIdByAlias)
{
	struct Case {
		const char *what;
		u8 dev_bus, dev_devfn, alias_dev_bus;
		u16 alias;
		unsigned int svt;
		u16 sid;
	};
	const Case cases[] = {
		{ "on the root bus", 0, 0x18, 0, 0x0018, SVT_VERIFY_SID_SQ, 0x0018 },
		{ "aliased to a bridge's own ID", 5, 0x08, 2, 0x0210, SVT_VERIFY_SID_SQ, 0x0210 },
		/* Behind a PCIe-to-PCI bridge: secondary bus 5 in the high byte, the device's bus low. */
		{ "behind a PCIe-to-PCI bridge", 5, 0x08, 2, 0x0500, SVT_VERIFY_BUS, 0x0505 },
	};
	for (const Case &c : cases) {
		const ir_msi_sid s = ir_msi_source_id(c.dev_bus, c.dev_devfn, c.alias_dev_bus, c.alias);
		EXPECT_EQ(s.svt, c.svt) << c.what;
		EXPECT_EQ(s.sid, c.sid) << c.what;
	}
}

/* A PCI hierarchy of bridges: the secondary bus of each, by (bus, device, function). */
struct Bridge {
	u8 bus, dev, fn, secondary;
};

TEST(IntelIrqRemapping, ScopeEndpointFollowsTheBridges)
{
	const Bridge bridges[] = {
		{ 0x00, 0x1c, 0, 0x02 },
		{ 0x02, 0x00, 0, 0x03 },
		{ 0x80, 0x01, 2, 0x85 },
	};
	std::vector<std::string> reads;
	auto secondary_bus = [&](u8 bus, u8 dev, u8 fn) -> u8 {
		char what[32];
		snprintf(what, sizeof(what), "%02x:%02x.%x", bus, dev, fn);
		reads.push_back(what);
		for (const Bridge &b : bridges)
			if (b.bus == bus && b.dev == dev && b.fn == fn)
				return b.secondary;
		return 0xff;
	};
	struct Case {
		const char *what;
		u8 start_bus;
		std::vector<u8> path;
		unsigned int bus, devfn;
		std::vector<std::string> reads;
	};
	const Case cases[] = {
		/* A device on the start bus: nothing to walk. */
		{ "on the start bus", 0xf0, { 0x1f, 0x07 }, 0xf0, 0x1f << 3 | 7, {} },
		/* The last element is the device itself, never read as a bridge. */
		{ "behind one bridge", 0x00, { 0x1c, 0, 0x05, 0x00 }, 0x02, 0x05 << 3, { "00:1c.0" } },
		{ "behind two bridges", 0x00, { 0x1c, 0, 0x00, 0, 0x1e, 0x01 }, 0x03, 0x1e << 3 | 1,
		  { "00:1c.0", "02:00.0" } },
		{ "from another start bus", 0x80, { 0x01, 2, 0x00, 0x03 }, 0x85, 0x03, { "80:01.2" } },
	};
	for (const Case &c : cases) {
		reads.clear();
		unsigned int bus = 0xdead, devfn = 0xdead;
		ir_scope_endpoint(c.start_bus, c.path.data(), static_cast<unsigned int>(c.path.size() / 2), secondary_bus,
				  &bus, &devfn);
		EXPECT_EQ(bus, c.bus) << c.what;
		EXPECT_EQ(devfn, c.devfn) << c.what;
		EXPECT_EQ(reads, c.reads) << c.what;
	}
}

struct Record {
	const void *iommu;
	unsigned int id;
};

TEST(IntelIrqRemapping, ScopeRecordsTakeTheFirstFreeSlotOnce)
{
	int unit_a = 0, unit_b = 0;
	Record table[4] = {};
	/* The same ID under two units is two records; the same pair again is none. */
	EXPECT_EQ(ir_scope_slot(table, &unit_a, 1), 0);
	table[0] = { &unit_a, 1 };
	EXPECT_EQ(ir_scope_slot(table, &unit_a, 1), IR_SCOPE_KNOWN);
	EXPECT_EQ(ir_scope_slot(table, &unit_b, 1), 1);
	table[1] = { &unit_b, 1 };
	/* A slot freed by a removed unit is taken again before the later ones. */
	table[0] = {};
	EXPECT_EQ(ir_scope_slot(table, &unit_a, 2), 0);
	table[0] = { &unit_a, 2 };
	table[2] = { &unit_a, 3 };
	table[3] = { &unit_a, 4 };
	EXPECT_EQ(ir_scope_slot(table, &unit_b, 9), IR_SCOPE_FULL);
	/* A full table still knows what it holds. */
	EXPECT_EQ(ir_scope_slot(table, &unit_a, 4), IR_SCOPE_KNOWN);
}

TEST(IntelIrqRemapping, ScopeTableOf128IoApicsRefusesThe129th)
{
	int unit = 0;
	Record table[128] = {};
	for (unsigned int id = 0; id < 128; id++) {
		const int slot = ir_scope_slot(table, &unit, id);
		ASSERT_EQ(slot, static_cast<int>(id));
		table[slot] = { &unit, id };
	}
	EXPECT_EQ(ir_scope_slot(table, &unit, 128), IR_SCOPE_FULL);
}

} // namespace
