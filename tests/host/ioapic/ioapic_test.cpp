/* The IO-APIC registry, interrupt sources and redirection-entry handling over modelled chips. */
#include "ioapic_env.h"
#include "lapic_fake.h"
#include "common/printk_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/errno.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <varno/irq.h>
#include "../../../arch/x86/kernel/apic/io_apic_internal.h"
#include "host_unprefix.h"

namespace {

// Modelled chips sit in steps of 0x1000 from here, so each gets an address of its own; two
// IO-APICs at one address are refused with -EEXIST.
constexpr uint64_t BASE = 0xfec00000;

// The registry, the modelled chips and the log are process-wide, so every case starts by emptying
// them; a leftover IO-APIC would shift the indexes and GSI ranges the next case expects.
class IoapicTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_ioapic::reset();
		lapic_fake_reset();
		// Cleared last, so that nothing the two resets may print counts as output of the case.
		host_log_reset();
	}

	// Compares whole log texts, not substrings. A check that a text is absent also passes when the
	// wording differs, so such checks must follow any change to the message.
	static bool logged(const std::string &text)
	{
		auto t = host_log_texts();
		return std::find(t.begin(), t.end(), text) != t.end();
	}

	// Builds one interrupt source as the MP table would carry it: an interrupt of a bus wired to a
	// pin of the IO-APIC with that APIC ID. Flags of 0 leave trigger and polarity to the default
	// of the bus type.
	static struct mpc_intsrc source(uint8_t bus, uint8_t busirq, uint8_t apic, uint8_t pin,
					uint16_t flags = 0, uint8_t type = mp_INT)
	{
		struct mpc_intsrc m = {};
		m.type = MP_INTSRC;
		m.irqtype = type;
		m.irqflag = flags;
		m.srcbus = bus;
		m.srcbusirq = busirq;
		m.dstapic = apic;
		m.dstirq = pin;
		return m;
	}
};

TEST_F(IoapicTest, RegistersAndFindsGsis)
{
	// The model keeps the version in the low byte of register 1 and the pin count minus one from
	// bit 16 up. The log prints versions in decimal, so 0x20 shows as 32 and 0x11 as 17.
	host_ioapic::add(BASE, 0, 0x20, 24);
	host_ioapic::add(BASE + 0x1000, 1, 0x11, 16);

	EXPECT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	EXPECT_EQ(mp_register_ioapic(1, BASE + 0x1000, 24, nullptr), 0);
	EXPECT_TRUE(logged("IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23"));
	EXPECT_TRUE(logged("IOAPIC[1]: apic_id 1, version 17, address 0xfec01000, GSI 24-39"));
	EXPECT_EQ(nr_ioapics, 2);
	// One past the highest GSI in use: base 24 plus 16 pins.
	EXPECT_EQ(gsi_top, 40u);
	EXPECT_EQ(mpc_ioapic_addr(1), BASE + 0x1000);
	EXPECT_EQ(mp_ioapic_pin_count(0), 24);
	EXPECT_EQ(mp_ioapic_registered(24), 1);
	// The question is whether an IO-APIC starts at this GSI. 16 lies inside the first range but is
	// not its base, so the answer is no.
	EXPECT_EQ(mp_ioapic_registered(16), 0);

	// Both ends of both ranges; the pin is the GSI less the base of its IO-APIC, as in 39 - 24 =
	// 15.
	struct {
		uint32_t gsi;
		int ioapic, pin;
	} cases[] = { { 0, 0, 0 }, { 23, 0, 23 }, { 24, 1, 0 }, { 39, 1, 15 } };
	for (auto &c : cases) {
		EXPECT_EQ(mp_find_ioapic(c.gsi), c.ioapic) << c.gsi;
		EXPECT_EQ(mp_find_ioapic_pin(c.ioapic, c.gsi), c.pin) << c.gsi;
	}

	host_log_reset();
	EXPECT_EQ(mp_find_ioapic(40), -1);
	EXPECT_TRUE(logged("ERROR: Unable to locate IOAPIC for GSI 40"));
	/* A GSI outside the IO-APIC's range is refused with a warning, not turned into a pin. */
	EXPECT_EQ(mp_find_ioapic_pin(1, 3), -1);
	// The other side of the range: 30 is above GSI 23, the end of IO-APIC 0, while 3 above was
	// below the base of IO-APIC 1. Each call adds one warning.
	EXPECT_EQ(mp_find_ioapic_pin(0, 30), -1);
	EXPECT_EQ(host_warnings().size(), 2u);
}

// With an empty registry the lookup fails without the "Unable to locate" error that the failed
// lookup of GSI 40 logs in the case above.
TEST_F(IoapicTest, NoIoapicFindsNothingSilently)
{
	EXPECT_EQ(mp_find_ioapic(0), -1);
	EXPECT_TRUE(host_log_texts().empty());
}

// One attempt to register a second IO-APIC next to one that already holds GSI 0-23. A null message
// means the text is not checked, and a result of 0 marks the row that must succeed.
struct RefusalCase {
	const char *name;
	uint32_t address;
	uint32_t gsi_base;
	// Used only when chip is set; otherwise no new hardware is added for the row.
	int pins;
	bool chip; /* hardware answers at the address */
	int result;
	const char *message;
};

class IoapicRefusalTest : public IoapicTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(IoapicRefusalTest, RefusesAndLeavesTablesUnchanged)
{
	const RefusalCase &c = GetParam();
	host_ioapic::add(BASE, 0, 0x20, 24); /* GSI 0-23 */
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	if (c.chip)
		host_ioapic::add(c.address, 1, 0x20, c.pins);
	// Drops the line of the first registration, so a match can only come from the attempt under
	// test.
	host_log_reset();

	EXPECT_EQ(mp_register_ioapic(1, c.address, c.gsi_base, nullptr), c.result);
	if (c.message)
		EXPECT_TRUE(logged(c.message)) << c.name;
	if (c.result) {
		EXPECT_EQ(nr_ioapics, 1);
		EXPECT_EQ(gsi_top, 24u);
		/* The refused slot is free again: the next good one takes index 1. */
		host_ioapic::add(BASE + 0x5000, 5, 0x20, 8);
		// GSI 100-107 leaves a gap after 23: ranges may not overlap, but they need not be
		// adjacent.
		EXPECT_EQ(mp_register_ioapic(5, BASE + 0x5000, 100, nullptr), 0);
		EXPECT_TRUE(logged("IOAPIC[1]: apic_id 5, version 32, address 0xfec05000, GSI 100-107"));
	}
}

// Ranges include both ends, so base 24 right after GSI 23 is accepted. Two rows probe 32-bit
// overflow: 0xfffffff8 with 24 pins would end at 0xf after wrapping, and 0xffffffe8 ends exactly
// at 0xffffffff, where the next free GSI would wrap to 0. Both must be refused.
INSTANTIATE_TEST_SUITE_P(Ioapic, IoapicRefusalTest, ::testing::Values(
	RefusalCase{ "zero", 0, 24, 8, false, -EINVAL, "Bogus (zero) I/O APIC address found, skipping!" },
	RefusalCase{ "same_address", BASE, 24, 8, false, -EEXIST, "address 0xfec00000 conflicts with IOAPIC0" },
	RefusalCase{ "all_ones", BASE + 0x2000, 24, 8, false, -ENODEV,
		     "I/O APIC 0xfec02000 registers return all ones, skipping!" },
	RefusalCase{ "overlap_low_end", BASE + 0x2000, 20, 8, true, -ENOSPC,
		     "GSI range [20-27] for new IOAPIC conflicts with GSI[0-23]" },
	RefusalCase{ "overlap_high_end", BASE + 0x2000, 0, 4, true, -ENOSPC,
		     "GSI range [0-3] for new IOAPIC conflicts with GSI[0-23]" },
	RefusalCase{ "inside", BASE + 0x2000, 4, 4, true, -ENOSPC,
		     "GSI range [4-7] for new IOAPIC conflicts with GSI[0-23]" },
	RefusalCase{ "wraps", BASE + 0x2000, 0xfffffff8u, 24, true, -ENOSPC, nullptr },
	RefusalCase{ "ends_at_last_gsi", BASE + 0x2000, 0xffffffe8u, 24, true, -ENOSPC, nullptr },
	RefusalCase{ "touching", BASE + 0x2000, 24, 8, true, 0,
		     "IOAPIC[1]: apic_id 1, version 32, address 0xfec02000, GSI 24-31" }),
	[](const auto &info) { return std::string(info.param.name); });

// Both ends of the new range 0-31 lie outside the old range 16-23, so an overlap check that looked
// only at the ends of the new range would miss this one.
TEST_F(IoapicTest, RangeEnclosingAnEarlierOneIsRefused)
{
	host_ioapic::add(BASE, 0, 0x20, 8);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 16, nullptr), 0); /* GSI 16-23 */
	host_ioapic::add(BASE + 0x1000, 1, 0x20, 32);
	EXPECT_EQ(mp_register_ioapic(1, BASE + 0x1000, 0, nullptr), -ENOSPC); /* 0-31 */
	EXPECT_TRUE(logged("GSI range [0-31] for new IOAPIC conflicts with GSI[16-23]"));
}

// The table is filled with 128 IO-APICs of four pins each, which use GSI 0-511. The extra one has
// a free ID, a free address and base 512, so the full table is the only ground for refusing it.
TEST_F(IoapicTest, MoreThanMaxIsRefused)
{
	for (int i = 0; i < MAX_IO_APICS; i++) {
		host_ioapic::add(BASE + 0x1000 * (uint64_t)i, (uint8_t)i, 0x20, 4);
		ASSERT_EQ(mp_register_ioapic(i, BASE + 0x1000 * i, 4 * i, nullptr), 0) << i;
	}
	host_ioapic::add(0xfe000000, 200, 0x20, 4);
	EXPECT_EQ(mp_register_ioapic(200, 0xfe000000, 4 * MAX_IO_APICS, nullptr), -ENOSPC);
	EXPECT_TRUE(logged("Max # of I/O APICs (128) exceeded (found 128), skipping"));
	EXPECT_EQ(nr_ioapics, MAX_IO_APICS);
}

TEST_F(IoapicTest, TakenIdsAreReplaced)
{
	apic_verbosity = APIC_VERBOSE;
	host_ioapic::add(BASE, 2, 0x20, 4);
	host_ioapic::add(BASE + 0x1000, 7, 0x20, 4);
	// The reference stays valid while other chips are added, because elements of a std::map do not
	// move. This chip reports ID 2, which the first registration takes.
	auto &third = host_ioapic::add(BASE + 0x2000, 2, 0x20, 4);
	ASSERT_EQ(mp_register_ioapic(2, BASE, 0, nullptr), 0);

	/* Requested ID taken: the one in the chip's register is free and is used. */
	ASSERT_EQ(mp_register_ioapic(2, BASE + 0x1000, 4, nullptr), 0);
	EXPECT_EQ(mpc_ioapic_id(1), 7);
	EXPECT_TRUE(logged("IOAPIC[1]: Using reg apic_id 7 instead of 2"));

	/* Both taken: the lowest free ID is written to the chip. */
	ASSERT_EQ(mp_register_ioapic(7, BASE + 0x2000, 8, nullptr), 0);
	// The requested 7 and the chip's own 2 are both taken by now, and 0 is the lowest ID nobody
	// holds.
	EXPECT_EQ(mpc_ioapic_id(2), 0);
	EXPECT_EQ(third.id_reg >> 24, 0u);
}

// ID 0 is taken both as the requested and as the register's ID, so a new one has to be written,
// and this chip keeps its old value. The death test runs the call in a child process; the empty
// pattern accepts any output.
TEST_F(IoapicTest, UnwritableIdIsFatal)
{
	host_ioapic::add(BASE, 0, 0x20, 4);
	host_ioapic::add(BASE + 0x1000, 0, 0x20, 4).id_writable = false;
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	EXPECT_DEATH(mp_register_ioapic(0, BASE + 0x1000, 4, nullptr), "");
}

TEST_F(IoapicTest, SaveIrqIgnoresDuplicatesAndPanicsWhenFull)
{
	// The two differ only in their flags, which is enough to make them separate sources; only an
	// entry equal in full is dropped as a duplicate.
	struct mpc_intsrc a = source(0, 1, 0, 1), b = source(0, 1, 0, 1, MP_IRQTRIG_LEVEL);
	apic_verbosity = APIC_VERBOSE;
	mp_save_irq(&a);
	mp_save_irq(&a);
	mp_save_irq(&b);
	EXPECT_EQ(mp_irq_entries, 2);
	EXPECT_TRUE(logged("Int: type 0, pol 0, trig 3, bus 00, IRQ 01, APIC ID 0, APIC INT 01"));

	apic_verbosity = 0;
	EXPECT_DEATH(
		{
			for (int i = 0; i < MAX_IRQ_SOURCES; i++) {
				// The low byte of i goes into the bus IRQ and the rest into the APIC ID, so no
				// entry repeats and none is dropped: i = 300 gives IRQ 44 on APIC ID 1. With two
				// entries stored already, the table is full before the loop ends.
				struct mpc_intsrc m = source(1, (uint8_t)i, (uint8_t)(i >> 8), 0);
				mp_save_irq(&m);
			}
		},
		"Max # of irq sources exceeded!!");
}

// Flags of a source, the type of its bus, and the trigger and polarity that must come out. A null
// warning means that nothing at all may be logged.
struct OverrideCase {
	uint16_t flags;
	bool isa;
	int trigger, polarity;
	const char *warning;
};

class OverrideIrqTest : public IoapicTest, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(OverrideIrqTest, TriggerAndPolarityFromTheSource)
{
	const OverrideCase &c = GetParam();
	host_ioapic::add(BASE, 0, 0x20, 24);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	// Bus 3 counts as PCI until its bit is set here. That decides what flags of 0 mean: edge and
	// active high on ISA, level and active low on PCI.
	if (c.isa)
		__set_bit(3, mp_bus_not_pci);
	struct mpc_intsrc m = source(3, 9, 0, 9, c.flags);
	mp_save_irq(&m);
	host_log_reset();

	// Neither -1 is a valid answer, so a value the call leaves unwritten shows up.
	int trigger = -1, polarity = -1;
	ASSERT_EQ(acpi_get_override_irq(9, &trigger, &polarity), 0);
	EXPECT_EQ(trigger, c.trigger);
	EXPECT_EQ(polarity, c.polarity);
	if (c.warning)
		EXPECT_TRUE(logged(c.warning));
	else
		EXPECT_TRUE(host_log_texts().empty());
}

// Explicit flags win over the bus type. The reserved value 2 falls back to level or low with a
// warning, even on an ISA bus whose own defaults are edge and high.
INSTANTIATE_TEST_SUITE_P(Ioapic, OverrideIrqTest, ::testing::Values(
	OverrideCase{ 0x0, true, IOAPIC_EDGE, IOAPIC_POL_HIGH, nullptr },
	OverrideCase{ 0x0, false, IOAPIC_LEVEL, IOAPIC_POL_LOW, nullptr },
	OverrideCase{ MP_IRQTRIG_EDGE | MP_IRQPOL_ACTIVE_LOW, false, IOAPIC_EDGE, IOAPIC_POL_LOW, nullptr },
	OverrideCase{ MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_HIGH, true, IOAPIC_LEVEL, IOAPIC_POL_HIGH, nullptr },
	OverrideCase{ MP_IRQTRIG_RESERVED | MP_IRQPOL_ACTIVE_HIGH, true, IOAPIC_LEVEL, IOAPIC_POL_HIGH,
		      "IOAPIC: Invalid trigger mode 2 defaulting to level" },
	OverrideCase{ MP_IRQTRIG_EDGE | MP_IRQPOL_RESERVED, true, IOAPIC_EDGE, IOAPIC_POL_LOW,
		      "IOAPIC: Invalid polarity: 2, defaulting to low" }));

TEST_F(IoapicTest, OverrideLookupFailures)
{
	int t, p;
	EXPECT_EQ(acpi_get_override_irq(9, &t, &p), -1); /* no IO-APIC */
	host_ioapic::add(BASE, 0, 0x20, 24);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	EXPECT_EQ(acpi_get_override_irq(9, &t, &p), -1); /* no source */
	struct mpc_intsrc m = source(0, 9, MP_APIC_ALL, 9);
	mp_save_irq(&m);
	EXPECT_EQ(acpi_get_override_irq(9, &t, &p), 0); /* 0xFF reaches every IO-APIC */
	// The source saved above is still recorded, so the failure that follows comes from the
	// switch-off alone.
	disable_ioapic_support();
	EXPECT_EQ(acpi_get_override_irq(9, &t, &p), -1);
	EXPECT_EQ(noioapicquirk, 1);
	EXPECT_EQ(noioapicreroute, -1);
}

// GSI 30 is beyond the one IO-APIC and fails at once. For GSI 5 the check flag asks for a recorded
// source, and none was saved; without the flag the call gets as far as the missing domain.
TEST_F(IoapicTest, GsiMappingNeedsASourceWhenChecked)
{
	host_ioapic::add(BASE, 0, 0x20, 24);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	EXPECT_EQ(mp_map_gsi_to_irq(30, IOAPIC_MAP_ALLOC, nullptr), -1);
	EXPECT_EQ(mp_map_gsi_to_irq(5, IOAPIC_MAP_ALLOC | IOAPIC_MAP_CHECK, nullptr), -1);
	/* Without interrupt domains there is nothing to map into yet. */
	EXPECT_EQ(mp_map_gsi_to_irq(5, IOAPIC_MAP_ALLOC, nullptr), -ENOSYS);
	// The bound is raised from the 0 asked for to 24, so dynamically allocated interrupts stay
	// clear of the GSI numbers.
	EXPECT_EQ(arch_dynirq_lower_bound(0), 24u);
}

// Pin n has its low word in register 0x10 + 2n and its high word, with the destination, in the
// next one: pin 4 uses 0x18 and 0x19. The mask bit is in the low word, so it is written last when
// a pin is enabled, or the pin would be live with its old destination, and first when a pin is
// masked.
TEST_F(IoapicTest, EntriesWrittenHighFirstAndMaskedLowFirst)
{
	auto &chip = host_ioapic::add(BASE, 0, 0x20, 24);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	chip.writes.clear();

	struct IO_APIC_route_entry e = {};
	// Becomes the low word 0x8031: the level bit 0x8000 and vector 0x31, with the mask bit clear.
	e.vector = 0x31;
	e.trigger = IOAPIC_LEVEL;
	e.dest = 3;
	ioapic_write_entry(0, 4, e);
	ioapic_mask_entry(0, 5);
	std::vector<std::pair<uint32_t, uint32_t>> want = {
		{ 0x19, 0x03000000 }, { 0x18, 0x8031 }, { 0x1a, 0x10000 }, { 0x1b, 0 } };
	EXPECT_EQ(chip.writes, want);
	struct IO_APIC_route_entry r = ioapic_read_entry(0, 4);
	EXPECT_EQ(r.vector, 0x31u);
	EXPECT_EQ(r.dest, 3u);
	EXPECT_EQ(r.trigger, 1u);
}

TEST_F(IoapicTest, SaveMaskRestore)
{
	auto &chip = host_ioapic::add(BASE, 0, 0x20, 4);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	/* No save area yet. */
	EXPECT_EQ(save_ioapic_entries(), -ENOMEM);

	ASSERT_EQ(alloc_ioapic_saved_registers(0), 0);
	// Set in the model directly: index 2 is the low word of pin 1, as each pin takes two words.
	chip.redir[2] = 0x0041; /* pin 1 unmasked, vector 0x41 */
	EXPECT_EQ(save_ioapic_entries(), 0);
	mask_ioapic_entries();
	// Masking adds bit 16 and keeps the vector.
	EXPECT_EQ(chip.redir[2], 0x10041u);
	EXPECT_EQ(restore_ioapic_entries(), 0);
	EXPECT_EQ(chip.redir[2], 0x0041u);

	/* Resume puts the ID back when the chip lost it. */
	chip.id_reg = 0x05000000;
	// Wipes the entry as a power loss might; resume must bring back 0x0041 from the save area,
	// which still holds what was saved earlier in the case.
	chip.redir[2] = 0x10000;
	ioapic_resume();
	EXPECT_EQ(chip.id_reg, 0u);
	EXPECT_EQ(chip.redir[2], 0x0041u);
}

// An entry with remote IRR set needs an EOI for its vector before it is wiped, and a wiped entry
// reads 0x10000, masked and otherwise empty. Pins with SMI delivery are skipped.
TEST_F(IoapicTest, ClearPinEndsRemoteIrr)
{
	auto &chip = host_ioapic::add(BASE, 3, 0x20, 4);
	ASSERT_EQ(mp_register_ioapic(3, BASE, 0, nullptr), 0);
	chip.redir[0] = 0x4000 | 0x0051;          /* pin 0: edge, unmasked, remote IRR */
	chip.redir[2] = (2 << 8) | 0x0052;         /* pin 1: SMI, left alone */
	clear_IO_APIC();
	EXPECT_EQ(chip.eois, std::vector<uint32_t>{ 0x51 });
	EXPECT_EQ(chip.redir[0], 0x10000u);
	EXPECT_EQ(chip.redir[2], (2u << 8) | 0x52u);
	EXPECT_FALSE(logged("Unable to reset IRR for apic: 3, pin :0"));

	// From here the model ignores EOIs, so remote IRR cannot be cleared and the failure must be
	// reported. The message names the APIC ID 3, not the index 0.
	chip.sticky_irr = true;
	chip.redir[4] = 0x4000 | 0x8000 | 0x0053; /* pin 2: level, remote IRR that stays */
	host_log_reset();
	clear_IO_APIC_pin(0, 2);
	EXPECT_TRUE(logged("Unable to reset IRR for apic: 3, pin :2"));
}

// Version 0x11 has no EOI register. Remote IRR is ended by rewriting the entry as masked and edge,
// 0x10061, and then putting back the original 0x18061, each time high word first. The chip must
// therefore see four writes and no EOI.
TEST_F(IoapicTest, OldIoapicEoiRewritesTheEntryAsEdge)
{
	auto &chip = host_ioapic::add(BASE, 0, 0x11, 4);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	chip.redir[0] = 0x10000 | 0x8000 | 0x0061;
	chip.writes.clear();
	__eoi_ioapic_pin(0, 0, 0x61);
	EXPECT_TRUE(chip.eois.empty());
	std::vector<std::pair<uint32_t, uint32_t>> want = {
		{ 0x11, 0 }, { 0x10, 0x10061 }, { 0x11, 0 }, { 0x10, 0x18061 } };
	EXPECT_EQ(chip.writes, want);
}

TEST_F(IoapicTest, InitMappingsNamesResources)
{
	apic_verbosity = APIC_VERBOSE;
	smp_found_config = 1;
	host_ioapic::add(BASE, 0, 0x20, 24);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	io_apic_init_mappings();
	EXPECT_EQ(host_ioapic::fixmap()[FIX_IO_APIC_BASE_0], BASE);
	EXPECT_EQ(ioapic_insert_resources(), 0);
	EXPECT_EQ(lapic_fake().inserted, std::vector<std::string>{ "IOAPIC 0" });
}

TEST_F(IoapicTest, ResourcesThatCouldNotBeAllocated)
{
	smp_found_config = 1;
	host_ioapic::add(BASE, 0, 0x20, 24);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	// Set after registration, so it is the mapping pass that fails to get memory for the resource
	// names.
	host_ioapic::boot_memory_exhausted = true;
	io_apic_init_mappings();
	/* The window is mapped all the same. */
	EXPECT_EQ(host_ioapic::fixmap()[FIX_IO_APIC_BASE_0], BASE);
	EXPECT_EQ(ioapic_insert_resources(), 0);
	EXPECT_TRUE(logged("IO APIC resources couldn't be allocated."));
	EXPECT_TRUE(lapic_fake().inserted.empty());
}

TEST_F(IoapicTest, UnregisterFreesTheSlot)
{
	smp_found_config = 1;
	host_ioapic::add(BASE, 0, 0x20, 24);
	host_ioapic::add(BASE + 0x1000, 1, 0x20, 8);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	ASSERT_EQ(mp_register_ioapic(1, BASE + 0x1000, 24, nullptr), 0);
	io_apic_init_mappings();
	ASSERT_EQ(ioapic_insert_resources(), 0);
	ASSERT_EQ(alloc_ioapic_saved_registers(1), 0);

	// GSI 8 is inside the first range, but an IO-APIC is removed by its base, so this finds none.
	EXPECT_EQ(mp_unregister_ioapic(8), -ENODEV);
	EXPECT_TRUE(logged("can't find IOAPIC for GSI 8"));
	EXPECT_EQ(mp_unregister_ioapic(24), 0);
	EXPECT_EQ(mp_ioapic_registered(24), 0);
	EXPECT_EQ(lapic_fake().released, std::vector<std::string>{ "IOAPIC 1" });
	// The fixmap slot must be empty too, or the window would go on reaching the removed chip.
	EXPECT_EQ(host_ioapic::fixmap().count(FIX_IO_APIC_BASE_0 + 1), 0u);
	host_log_reset();
	EXPECT_EQ(mp_find_ioapic(30), -1);
	/* The slot is reused, and the same address may come back. */
	EXPECT_EQ(mp_register_ioapic(1, BASE + 0x1000, 24, nullptr), 0);
	EXPECT_TRUE(logged("IOAPIC[1]: apic_id 1, version 32, address 0xfec01000, GSI 24-31"));
}

TEST_F(IoapicTest, PciIrqLookup)
{
	apic_verbosity = APIC_DEBUG;
	host_ioapic::add(BASE, 0, 0x20, 24);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	// Bus 0 is marked as not PCI, which is why the query for it below is answered as a nonexistent
	// PCI bus.
	__set_bit(0, mp_bus_not_pci);
	/* Bus 1 is PCI: slot 3 pin A (INTA) is wired to pin 16. */
	struct mpc_intsrc m = source(1, (3 << 2) | 0, 0, 16);
	// A PCI source packs the slot above the two pin bits, so slot 3 pin A is 3 * 4 + 0 = 12.
	mp_save_irq(&m);
	host_log_reset();

	EXPECT_EQ(IO_APIC_get_PCI_irq_vector(0, 3, 0), -1);
	EXPECT_TRUE(logged("PCI BIOS passed nonexistent PCI bus 0!"));
	EXPECT_TRUE(logged("querying PCI -> IRQ mapping bus:0, slot:3, pin:0."));
	EXPECT_EQ(IO_APIC_get_PCI_irq_vector(1, 4, 0), -1);
	/* Found (by pin, and by slot alone), but no domain can map it yet. */
	EXPECT_EQ(IO_APIC_get_PCI_irq_vector(1, 3, 0), -ENOSYS);
	// Pin 2 of slot 3 has no entry of its own, so the entry for the same slot serves. -ENOSYS
	// rather than -1 shows that a source was found.
	EXPECT_EQ(IO_APIC_get_PCI_irq_vector(1, 3, 2), -ENOSYS);
	EXPECT_FALSE(logged("broken BIOS or MPTABLE parser, ayiee!!"));
}

/*
 * A pin the firmware names past an IO-APIC's last entry never reaches the
 * mapping: its GSI belongs to the next IO-APIC, and its register index would
 * wrap onto other registers. Pins inside the range map as before.
 */
TEST_F(IoapicTest, PinPastTheLastEntryIsRefused)
{
	host_ioapic::add(BASE, 0, 0x20, 24);
	host_ioapic::add(BASE + 0x1000, 1, 0x20, 16);
	ASSERT_EQ(mp_register_ioapic(0, BASE, 0, nullptr), 0);
	ASSERT_EQ(mp_register_ioapic(1, BASE + 0x1000, 24, nullptr), 0);
	/* Any non-null domain: the mapping below it is the environment's stub. */
	static int planted_domain;
	// Static storage keeps the pointer valid for as long as the registry holds it, which is past
	// the end of this case.
	ioapics[0].irqdomain = reinterpret_cast<struct irq_domain *>(&planted_domain);

	// Pin 24 would take GSI 24, the first of IO-APIC 1. The low word of pin 120 would be register
	// 0x10 + 240 = 256, which wraps to 0 in eight bits.
	struct {
		int pin;
		int result;
	} cases[] = { { 0, 0 }, { 23, 23 }, { 24, -EINVAL }, { 120, -EINVAL }, { 255, -EINVAL },
		      { -1, -EINVAL } };
	for (auto &c : cases)
		EXPECT_EQ(pin_2_irq(-1, 0, c.pin, IOAPIC_MAP_ALLOC), c.result) << c.pin;
	EXPECT_EQ(host_ioapic::mapped_pins(), (std::vector<int>{ 0, 23 }));

	/* A PCI source wired to a pin the IO-APIC does not have finds nothing to map. */
	struct mpc_intsrc m = source(1, (3 << 2) | 0, 0, 30);
	mp_save_irq(&m);
	// -EINVAL and not -1: the source was found, and its pin was refused.
	EXPECT_EQ(IO_APIC_get_PCI_irq_vector(1, 3, 0), -EINVAL);
	EXPECT_EQ(host_ioapic::mapped_pins(), (std::vector<int>{ 0, 23 }));
}

} // namespace
