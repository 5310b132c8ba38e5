/*
 * The MADT pass of start-up over crafted firmware tables: processors,
 * IO-APICs, interrupt source overrides and NMI wiring, the FADT and HPET
 * fields it reads, and its refusals of malformed tables.
 */
#include "acpi/acpi_host.h"
#include "ioapic_env.h"
#include "lapic_fake.h"
#include "common/dmi_scan_host.h"
#include "common/kmalloc_host.h"
#include "common/printk_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/acpi.h>
#include <varno/errno.h>
#include <asm/acpi.h>
#include <asm/apic.h>
#include <asm/io_apic.h>
#include <varno/ioport.h>
#include <asm/hpet.h>
#include <varno/dmi.h>
#include <asm/bootflag.h>
#include <asm/x86_init.h>
#include "host_unprefix.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Spaced so that the tables do not run into each other; the MADT has 0x3000 bytes, enough for the
// 129 IO-APIC entries of the largest case.
constexpr uint64_t RSDP = 0xe0040, RSDT = 0x80000, MADT = 0x90000, FACP = 0x93000,
		   HPET = 0x94000, BOOT = 0x95000;
constexpr uint32_t IOAPIC_BASE = 0xfec00000;

// Appends the object's bytes in host order, which on x86 is the little-endian order ACPI uses. The
// argument's type sets the field width, so callers must pass exactly the type the table has.
template <typename T> void put(Bytes &b, T v)
{
	const uint8_t *p = (const uint8_t *)&v;
	b.insert(b.end(), p, p + sizeof(T));
}

// len is both the length the entry claims and its real size. A length of 6 cuts the flags in half
// and so makes an entry that is too short. Flags of 1 mean the processor is enabled.
Bytes lapic(uint8_t uid, uint8_t id, uint32_t flags = 1, uint8_t len = 8)
{
	Bytes e{ 0, len, uid, id };
	put(e, flags);
	e.resize(len, 0);
	return e;
}

// Type 9 stores the ID, the flags and then the processor UID, so the order here differs from that
// of the parameters.
Bytes x2apic(uint32_t id, uint32_t uid, uint32_t flags = 1)
{
	Bytes e{ 9, 16, 0, 0 };
	put(e, id);
	put(e, flags);
	put(e, uid);
	return e;
}

// Type 1. A length of 10 drops the last two bytes of the GSI base.
Bytes ioapic(uint8_t id, uint32_t addr, uint32_t gsi_base, uint8_t len = 12)
{
	Bytes e{ 1, len, id, 0 };
	put(e, addr);
	put(e, gsi_base);
	e.resize(len, 0);
	return e;
}

// Type 2, always for bus 0, which is ISA. Bits 0-1 of the flags give the polarity and bits 2-3 the
// trigger, where 0 follows the bus, 1 is active high or edge and 3 is active low or level. So 0xd
// is level and active high.
Bytes override_(uint8_t irq, uint32_t gsi, uint16_t flags)
{
	Bytes e{ 2, 10, 0, irq };
	put(e, gsi);
	put(e, flags);
	return e;
}

// Type 4. A UID of 0xff stands for all processors, and the two zero bytes are the flags.
Bytes lapic_nmi(uint8_t uid, uint8_t lint)
{
	Bytes e{ 4, 6, uid, 0, 0, lint };
	return e;
}

Bytes lapic_addr_ovr(uint64_t addr)
{
	Bytes e{ 5, 12, 0, 0 };
	put(e, addr);
	return e;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

/* QEMU's table: two processors, one IO-APIC, the ISA overrides and LINT1 NMI. */
Bytes qemu_entries()
{
	return cat({ lapic(0, 0), lapic(1, 1), ioapic(0, IOAPIC_BASE, 0), override_(0, 2, 0),
		     override_(5, 5, 0xd), override_(9, 9, 0xd), override_(10, 10, 0xd),
		     override_(11, 11, 0xd), lapic_nmi(0xff, 1) });
}

/* FADT body (after the header) with this SCI, PM timer block and revision-3 extended block. */
Bytes fadt_body(uint16_t sci, uint32_t pm_tmr = 0x608, uint8_t x_space = 1, uint64_t x_addr = 0)
{
	// Offsets are written as the position in the whole table less the 36 bytes of the header,
	// which the body leaves out. The fields are copied bytewise because some, such as the one at
	// 109, are not aligned.
	Bytes b(244 - 36, 0);
	memcpy(&b[46 - 36], &sci, 2);
	memcpy(&b[76 - 36], &pm_tmr, 4);
	uint16_t boot_flags = 1;
	memcpy(&b[109 - 36], &boot_flags, 2);
	b[208 - 36] = x_space;
	memcpy(&b[212 - 36], &x_addr, 8);
	return b;
}

// The body starts with the block ID, followed by a generic address whose space byte is at 4 and
// whose 64-bit address is at 8. Space 0 is memory and 1 is I/O ports.
Bytes hpet_body(uint32_t id, uint8_t space, uint64_t base, uint8_t number)
{
	Bytes b(56 - 36, 0);
	memcpy(&b[0], &id, 4);
	b[4] = space;
	memcpy(&b[8], &base, 8);
	b[52 - 36] = number;
	return b;
}

// Boots the ACPI start-up code from tables written into simulated firmware memory. The code keeps
// its results in globals, so SetUp puts them back to their start values; several cases call it
// again by hand to boot twice. Options such as acpi_noirq must be set after SetUp and before the
// boot.
class MadtTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		memset(host::fw_mem(), 0, host::FIRMWARE_MEM_SIZE);
		host::live_maps() = 0;
		host_ioapic::reset();
		lapic_fake_reset();
		kmalloc_host_reset();
		acpi_disabled = acpi_pci_disabled = acpi_noirq = acpi_force = 0;
		__acpi_register_gsi = acpi_register_gsi_pic;
		__acpi_unregister_gsi = nullptr;
		dmi_host_reset();
		acpi_apic_instance = 0;
		acpi_rsdp = 0;
		acpi_lapic = acpi_ioapic = 0;
		acpi_irq_model = ACPI_IRQ_MODEL_PIC;
		acpi_lapic_addr = 0xFEE00000;
		acpi_skip_timer_override = acpi_fix_pin2_polarity = 0;
		acpi_sci_flags = 0;
		acpi_sci_override_gsi = 0;
		// Overrides rewrite this map, so it goes back to identity for every boot.
		for (uint32_t i = 0; i < 16; i++)
			isa_irq_to_gsi[i] = i;
		hpet_res = nullptr;
		// One 24-pin chip answers at the usual address. A case whose table names further IO-APICs
		// must add chips for them, or their registers read all ones.
		host_ioapic::add(IOAPIC_BASE, 0, 0x20, 24);
		host_log_reset();
	}

	void TearDown() override
	{
		// Every firmware table that was mapped must have been unmapped again, on the refusal paths
		// too.
		EXPECT_EQ(host::live_maps(), 0);
		kmalloc_host_reset();
	}

	/* Firmware with this MADT body (none when empty), a FADT and optionally an HPET table. */
	void boot(const Bytes &entries, uint16_t sci = 9, const Bytes *hpet = nullptr,
		  uint8_t fadt_rev = 1, const Bytes *fadt = nullptr)
	{
		firmware(entries, sci, hpet, fadt_rev, fadt);
		// A failed assertion here leaves boot() but not the test that called it.
		ASSERT_EQ(acpi_table_init(), 0);
		// What the case sees in the log starts with the early pass; messages from reading the
		// table list are dropped.
		host_log_reset();
		EXPECT_EQ(early_acpi_boot_init(), 0);
		// The early pass has to come first. The result is not checked here, since boot() also
		// serves the tables that must be refused.
		acpi_boot_init();
	}

	/* The Simple Boot Flag table's body, when the firmware has one. */
	Bytes boot_table;

	// Writes the tables and a root that lists only those present, so an absent table is one the
	// root does not name. Nothing is parsed yet, which lets a case choose its own entry point.
	void firmware(const Bytes &entries, uint16_t sci = 9, const Bytes *hpet = nullptr,
		      uint8_t fadt_rev = 1, const Bytes *fadt = nullptr)
	{
		std::vector<uint64_t> addrs;
		if (!entries.empty()) {
			// The fixed part of the MADT: the local APIC address 0xfee00000 in little-endian
			// order, then flags of 1, which say that 8259 PICs are present as well.
			Bytes madt = { 0x00, 0x00, 0xe0, 0xfe, 1, 0, 0, 0 };
			madt.insert(madt.end(), entries.begin(), entries.end());
			host::put_table(MADT, { "APIC", madt });
			addrs.push_back(MADT);
		}
		host::put_table(FACP, { "FACP", fadt ? *fadt : fadt_body(sci), fadt_rev });
		addrs.push_back(FACP);
		if (hpet) {
			host::put_table(HPET, { "HPET", *hpet });
			addrs.push_back(HPET);
		}
		if (!boot_table.empty()) {
			host::put_table(BOOT, { "BOOT", boot_table });
			addrs.push_back(BOOT);
		}
		host::put_root(RSDT, "RSDT", addrs);
		host::put_rsdp(RSDP, 0, RSDT, 0);
		// Handed over directly, so the result does not depend on a scan of memory for the root
		// pointer.
		acpi_rsdp = RSDP;
	}

	static bool logged(const std::string &text)
	{
		auto t = host_log_texts();
		return std::find(t.begin(), t.end(), text) != t.end();
	}

	// Finds the first source recorded for this interrupt on bus 0, the ISA bus, or -1. The result
	// is an index into mp_irqs, so check it before use.
	static int find_source(uint8_t busirq)
	{
		for (int i = 0; i < mp_irq_entries; i++) {
			if (mp_irqs[i].srcbus == 0 && mp_irqs[i].srcbusirq == busirq)
				return i;
		}
		return -1;
	}
};

TEST_F(MadtTest, QemuTableRoutesThroughTheIoapic)
{
	boot(qemu_entries());

	EXPECT_EQ(lapic_fake().lapic_addresses, std::vector<unsigned long>{ 0xfee00000 });
	std::vector<std::pair<int, int>> cpus = { { 0, 0 }, { 1, 0 } };
	EXPECT_EQ(lapic_fake().processors, cpus);
	ASSERT_EQ(lapic_fake().oem_checks.size(), 2u);
	EXPECT_EQ(lapic_fake().oem_checks[0].first, "VARNO");
	EXPECT_EQ(lapic_fake().oem_checks[0].second, "TESTTBL");

	EXPECT_TRUE(logged("IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23"));
	EXPECT_TRUE(logged("ACPI: PM-Timer IO Port: 0x608"));
	EXPECT_TRUE(logged("Using ACPI (MADT) for SMP configuration information"));
	EXPECT_TRUE(host_warnings().empty());
	EXPECT_EQ(acpi_lapic, 1);
	EXPECT_EQ(acpi_ioapic, 1);
	EXPECT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_IOAPIC);
	EXPECT_EQ(smp_found_config, 1);
	EXPECT_EQ(acpi_disabled, 0);

	/* IRQ0 moved to GSI2, so IRQ2 has no GSI; the SCI override was taken as such. */
	EXPECT_EQ(isa_irq_to_gsi[0], 2u);
	// GSI 2 now belongs to the timer, and without an override of its own IRQ2 is left with none.
	EXPECT_EQ(isa_irq_to_gsi[2], ACPI_INVALID_GSI);
	EXPECT_EQ(acpi_sci_override_gsi, 9);
	/* Five overrides and identity routes for the ten other ISA IRQs. */
	EXPECT_EQ(mp_irq_entries, 15);
	EXPECT_EQ(find_source(2), -1);
	int i0 = find_source(0);
	ASSERT_GE(i0, 0);
	// The pin within IO-APIC 0, whose base is 0, so it equals the GSI.
	EXPECT_EQ(mp_irqs[i0].dstirq, 2);
	int i14 = find_source(14);
	ASSERT_GE(i14, 0);
	EXPECT_EQ(mp_irqs[i14].dstirq, 14);
	EXPECT_EQ(mp_irqs[i14].irqflag, 0);

	int trigger, polarity;
	ASSERT_EQ(acpi_get_override_irq(9, &trigger, &polarity), 0);
	// From the flags 0xd of the override for IRQ 9.
	EXPECT_EQ(trigger, IOAPIC_LEVEL);
	EXPECT_EQ(polarity, IOAPIC_POL_HIGH);
	ASSERT_EQ(acpi_get_override_irq(2, &trigger, &polarity), 0);
	// GSI 2 carries the timer with flags of 0, so the ISA defaults apply: edge and active high.
	EXPECT_EQ(trigger, IOAPIC_EDGE);
	EXPECT_EQ(polarity, IOAPIC_POL_HIGH);
}

// A table the MADT pass must not route through. Missing entries only keep the IO-APIC out of use,
// while malformed ones turn ACPI off altogether.
struct BadMadtCase {
	const char *name;
	Bytes entries;
	std::vector<const char *> messages;
	bool acpi_off;  /* the table was invalid: no ACPI at all */
	int ioapics;    /* registered */
};

class BadMadtTest : public MadtTest, public ::testing::WithParamInterface<BadMadtCase> {};

TEST_P(BadMadtTest, RefusedConservatively)
{
	const BadMadtCase &c = GetParam();
	boot(c.entries);
	for (const char *m : c.messages)
		EXPECT_TRUE(logged(m)) << m;
	EXPECT_EQ(acpi_disabled, c.acpi_off ? 1 : 0);
	EXPECT_EQ(acpi_ioapic, 0);
	EXPECT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_PIC);
	// One IO-APIC stays registered when only an override is malformed, because the IO-APICs are
	// registered before the overrides are read. What keeps it out of use is that acpi_ioapic is 0
	// and the model is still the PIC.
	EXPECT_EQ(nr_ioapics, c.ioapics);
}

// Local-APIC entries, their NMI entries included, are read before the IO-APICs, so an error there
// leaves none registered even though a good entry is present. In entry_past_end the entry claims
// 12 bytes and only 6 are left.
INSTANTIATE_TEST_SUITE_P(Madt, BadMadtTest, ::testing::Values(
	BadMadtCase{ "short_ioapic_entry", cat({ lapic(0, 0), ioapic(0, IOAPIC_BASE, 0, 10), lapic(1, 1) }),
		     { "ACPI: Error parsing IOAPIC entry", "ACPI: Invalid BIOS MADT, disabling ACPI" },
		     true, 0 },
	BadMadtCase{ "short_lapic_entry", cat({ lapic(0, 0, 1, 6), ioapic(0, IOAPIC_BASE, 0) }),
		     { "ACPI: Error parsing LAPIC/X2APIC entries", "ACPI: Invalid BIOS MADT, disabling ACPI" },
		     true, 0 },
	/* The entry claims more bytes than the table has left. */
	BadMadtCase{ "entry_past_end", cat({ lapic(0, 0), Bytes{ 1, 12, 0, 0, 0, 0 } }),
		     { "ACPI: Error parsing IOAPIC entry", "ACPI: Invalid BIOS MADT, disabling ACPI" },
		     true, 0 },
	BadMadtCase{ "no_ioapic", cat({ lapic(0, 0), override_(0, 2, 0) }),
		     { "ACPI: No IOAPIC entries present",
		       "Using ACPI for processor (LAPIC) configuration information" },
		     false, 0 },
	BadMadtCase{ "no_lapic", cat({ ioapic(0, IOAPIC_BASE, 0) }),
		     { "ACPI: No LAPIC entries present" }, false, 0 },
	BadMadtCase{ "short_override", cat({ lapic(0, 0), ioapic(0, IOAPIC_BASE, 0), Bytes{ 2, 8, 0, 0, 2, 0, 0, 0 } }),
		     { "ACPI: Error parsing interrupt source overrides entry",
		       "ACPI: Invalid BIOS MADT, disabling ACPI" },
		     true, 1 },
	BadMadtCase{ "short_lapic_nmi", cat({ lapic(0, 0), Bytes{ 4, 5, 0, 0, 0 }, ioapic(0, IOAPIC_BASE, 0) }),
		     { "ACPI: Error parsing LAPIC NMI entry", "ACPI: Invalid BIOS MADT, disabling ACPI" },
		     true, 0 }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(MadtTest, ZeroIoapicAddressIsSkipped)
{
	// Both IO-APICs ask for GSI base 0. The skipped one must leave no range behind, or the second
	// would be refused as a conflict; it takes index 0 with the ID from its entry.
	boot(cat({ lapic(0, 0), ioapic(0, 0, 0), ioapic(1, IOAPIC_BASE, 0) }));
	EXPECT_TRUE(logged("Bogus (zero) I/O APIC address found, skipping!"));
	EXPECT_EQ(nr_ioapics, 1);
	EXPECT_EQ(mpc_ioapic_id(0), 1);
}

TEST_F(MadtTest, OverlappingIoapicIsRefused)
{
	host_ioapic::add(IOAPIC_BASE + 0x1000, 1, 0x20, 24);
	// 24 pins from base 16 reach GSI 39 and share 16-23 with the first IO-APIC.
	boot(cat({ lapic(0, 0), ioapic(0, IOAPIC_BASE, 0), ioapic(1, IOAPIC_BASE + 0x1000, 16) }));
	EXPECT_TRUE(logged("GSI range [16-39] for new IOAPIC conflicts with GSI[0-23]"));
	EXPECT_EQ(nr_ioapics, 1);
	// Refusing one IO-APIC does not void the table: the first one still takes over the interrupts.
	EXPECT_EQ(acpi_ioapic, 1);
}

TEST_F(MadtTest, AtMostMaxIoapicEntriesAreRead)
{
	Bytes entries = lapic(0, 0);
	// Runs one past the maximum on purpose. The 129th entry has a working chip too, so the limit
	// is the only thing that can keep it out.
	for (int i = 0; i <= MAX_IO_APICS; i++) {
		uint32_t addr = IOAPIC_BASE + 0x1000 * (uint32_t)i;
		host_ioapic::add(addr, (uint8_t)i, 0x20, 24);
		Bytes e = ioapic((uint8_t)i, addr, 24 * (uint32_t)i);
		entries.insert(entries.end(), e.begin(), e.end());
	}
	boot(entries);
	EXPECT_EQ(nr_ioapics, MAX_IO_APICS);
	// The last index that fits: 24 * 127 = 3048 is its base.
	EXPECT_TRUE(logged("IOAPIC[127]: apic_id 127, version 32, address 0xfec7f000, GSI 3048-3071"));
	EXPECT_FALSE(logged("IOAPIC[128]: apic_id 128, version 32, address 0xfec80000, GSI 3072-3095"));
}

TEST_F(MadtTest, OverrideQuirks)
{
	/* IRQ0 as level is made edge; an override of a non-ISA IRQ is refused. */
	boot(cat({ lapic(0, 0), ioapic(0, IOAPIC_BASE, 0), override_(0, 2, 0xf), override_(16, 16, 0xf) }));
	int i0 = find_source(0);
	ASSERT_GE(i0, 0);
	// From 0xf, level and low, only the trigger changes to edge: 0x4 for edge plus 0x3 for active
	// low.
	EXPECT_EQ(mp_irqs[i0].irqflag, 0x7);
	EXPECT_TRUE(logged("Invalid bus_irq 16 for legacy override"));
	EXPECT_EQ(find_source(16), -1);
}

TEST_F(MadtTest, SkippedTimerOverride)
{
	// Must be set before the boot, as the override is judged while the table is read.
	acpi_skip_timer_override = 1;
	boot(cat({ lapic(0, 0), ioapic(0, IOAPIC_BASE, 0), override_(0, 2, 0) }));
	EXPECT_TRUE(logged("ACPI: BIOS IRQ0 override ignored."));
	EXPECT_EQ(isa_irq_to_gsi[0], 0u);
	int i0 = find_source(0);
	ASSERT_GE(i0, 0);
	// With its override dropped, the timer keeps the identity route to pin 0.
	EXPECT_EQ(mp_irqs[i0].dstirq, 0);
}

TEST_F(MadtTest, Pin2PolarityFix)
{
	acpi_fix_pin2_polarity = 1;
	boot(cat({ lapic(0, 0), ioapic(0, IOAPIC_BASE, 0), override_(0, 2, 0x3) }));
	EXPECT_TRUE(logged("ACPI: BIOS IRQ0 pin2 override: forcing polarity to high active."));
	// The entry asked for active low, 0x3. The fix drops that, so the flags of 0 fall back to the
	// ISA default, which is active high.
	EXPECT_EQ(mp_irqs[find_source(0)].irqflag, 0);
}

// Interrupt 20 is outside the ISA range and gets no identity route, so its source entry comes from
// the SCI handling alone, with flags 0xf for level and active low.
TEST_F(MadtTest, SciWithoutOverrideIsRoutedLevelLow)
{
	boot(cat({ lapic(0, 0), ioapic(0, IOAPIC_BASE, 0) }), 20);
	EXPECT_EQ(acpi_sci_override_gsi, 20);
	int i = find_source(20);
	ASSERT_GE(i, 0);
	EXPECT_EQ(mp_irqs[i].irqflag, 0xf);
	EXPECT_EQ(mp_irqs[i].dstirq, 20);
}

TEST_F(MadtTest, SciFlagsOptionWins)
{
	acpi_sci_flags = 0x5; /* edge, high */
	boot(cat({ lapic(0, 0), ioapic(0, IOAPIC_BASE, 0), override_(9, 9, 0xf) }));
	// The option replaces the 0xf of the table for the SCI.
	EXPECT_EQ(mp_irqs[find_source(9)].irqflag, 0x5);
}

TEST_F(MadtTest, OptionsKeepTheIoapicsOut)
{
	acpi_noirq = 1;
	boot(qemu_entries());
	// acpi=noirq keeps the IO-APICs out, but the processor entries are still used.
	EXPECT_EQ(nr_ioapics, 0);
	EXPECT_EQ(acpi_lapic, 1);
	EXPECT_TRUE(logged("Using ACPI for processor (LAPIC) configuration information"));

	// A second boot from a clean state: acpi_noirq is back at 0, so the result below is due to the
	// other option alone.
	SetUp();
	skip_ioapic_setup = 1;
	boot(qemu_entries());
	EXPECT_TRUE(logged("ACPI: Skipping IOAPIC probe due to 'noapic' option."));
	EXPECT_EQ(nr_ioapics, 0);
	EXPECT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_PIC);
}

TEST_F(MadtTest, ProcessorEntriesSkippedOrIgnored)
{
	lapic_fake().max_apic_id = 0xfe;
	// ID 0xff is above the accepted 0xfe and is passed over. Flags of 0 mark ID 2 and x2APIC 0x301
	// as disabled. The enabled x2APIC 0x300 is too large and gives the one "ignored" line, while
	// x2APIC 5 is small enough to register. The NMI entry names LINT0, which draws a warning.
	boot(cat({ lapic(0, 0), lapic(1, 0xff), lapic(2, 2, 0), x2apic(0x300, 3, 1), x2apic(0x301, 4, 0),
		   x2apic(5, 5, 1), ioapic(0, IOAPIC_BASE, 0), lapic_nmi(0, 0) }));
	std::vector<std::pair<int, int>> cpus = { { 0, 0 }, { 5, 0 } };
	EXPECT_EQ(lapic_fake().processors, cpus);
	EXPECT_EQ(disabled_cpus, 1u); /* the disabled local APIC */
	auto t = host_log_texts();
	EXPECT_EQ(std::count(t.begin(), t.end(), "ACPI: x2apic entry ignored"), 1);
	EXPECT_TRUE(logged("ACPI: NMI not connected to LINT 1!"));
}

TEST_F(MadtTest, LapicAddressOverride)
{
	boot(cat({ lapic_addr_ovr(0xfee10000), lapic(0, 0), ioapic(0, IOAPIC_BASE, 0) }));
	// The override entry replaces the 0xfee00000 from the table's header, and only the final
	// address is registered.
	EXPECT_EQ(lapic_fake().lapic_addresses, std::vector<unsigned long>{ 0xfee10000ul });
}

TEST_F(MadtTest, NoMadtLeavesThePic)
{
	// Stands for a configuration found earlier by other means; the pass must clear it when there
	// is no MADT.
	smp_found_config = 1;
	boot({});
	EXPECT_TRUE(logged("ACPI: No APIC-table, disabling MPS"));
	EXPECT_EQ(smp_found_config, 0);
	EXPECT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_PIC);
}

TEST_F(MadtTest, DisabledAcpiDoesNothing)
{
	boot(qemu_entries());
	// Undoes the first boot, so the IO-APIC count at the end can only come from the two calls
	// below.
	SetUp();
	acpi_disabled = 1;
	EXPECT_EQ(early_acpi_boot_init(), 1);
	EXPECT_EQ(acpi_boot_init(), 1);
	EXPECT_EQ(nr_ioapics, 0);
}

// One FADT revision and extended timer block, with the port to be reported. The older 32-bit field
// holds 0x608 in every row.
struct PmTimerCase {
	uint8_t revision;
	uint8_t x_space;
	uint64_t x_addr;
	const char *message; /* none: no port */
};

class PmTimerTest : public MadtTest, public ::testing::WithParamInterface<PmTimerCase> {};

TEST_P(PmTimerTest, Port)
{
	const PmTimerCase &c = GetParam();
	Bytes fadt = fadt_body(9, 0x608, c.x_space, c.x_addr);
	boot(qemu_entries(), 9, nullptr, c.revision, &fadt);
	auto t = host_log_texts();
	// Looks for the start of the message, so a row without a port fails on any port at all, not
	// just on one value.
	bool any = std::any_of(t.begin(), t.end(),
			       [](const std::string &s) { return s.rfind("ACPI: PM-Timer IO Port:", 0) == 0; });
	if (c.message)
		EXPECT_TRUE(logged(c.message));
	else
		EXPECT_FALSE(any);
}

// Revision 1 ignores the extended block. Revision 3 prefers it, except that an address of 0 falls
// back to 0x608. A block in memory space gives no port, and there the older field is not used
// instead.
INSTANTIATE_TEST_SUITE_P(Madt, PmTimerTest, ::testing::Values(
	PmTimerCase{ 1, 1, 0xb008, "ACPI: PM-Timer IO Port: 0x608" },
	PmTimerCase{ 3, 1, 0xb008, "ACPI: PM-Timer IO Port: 0xb008" },
	PmTimerCase{ 3, 1, 0, "ACPI: PM-Timer IO Port: 0x608" },
	PmTimerCase{ 3, 0, 0xfed00000, nullptr }));

struct HpetCase {
	const char *name;
	uint8_t space;
	uint64_t base;
	const char *message;
	const char *resource; /* inserted later; none: no HPET */
	int forced = 0;       /* "hpet=force" */
	uint64_t used = 0;    /* the base the block is used at, when not the table's */
};

class HpetTest : public MadtTest, public ::testing::WithParamInterface<HpetCase> {};

TEST_P(HpetTest, Block)
{
	const HpetCase &c = GetParam();
	Bytes hpet = hpet_body(0x8086a201, c.space, c.base, 0);
	// SetUp leaves hpet_address and hpet_force_user alone, so the case clears them itself;
	// otherwise one row's value would reach the next.
	hpet_address = 0;
	hpet_force_user = c.forced;
	boot(qemu_entries(), 9, &hpet);
	hpet_force_user = 0;
	EXPECT_TRUE(logged(c.message)) << ::testing::PrintToString(host_log_texts());
	if (c.resource) {
		const uint64_t base = c.used ? c.used : c.base;
		EXPECT_EQ(hpet_address, base);
		ASSERT_NE(hpet_res, nullptr);
		EXPECT_EQ(hpet_res->start, base);
		// The block is 1024 bytes and the end is inclusive: 0xfed00000 runs to 0xfed003ff.
		EXPECT_EQ(hpet_res->end, base + 1023);
		EXPECT_EQ(hpet_insert_resource(), 0);
		EXPECT_EQ(lapic_fake().inserted, std::vector<std::string>{ c.resource });
	} else {
		EXPECT_EQ(hpet_address, 0u);
		EXPECT_EQ(hpet_res, nullptr);
		// With no resource recorded there is nothing to insert, which is reported as 1.
		EXPECT_EQ(hpet_insert_resource(), 1);
	}
}

// In the bogus rows the address sits in the upper half of the field. It is refused by default;
// when forced it is shifted down by 32 bits, so 0xfed0000000000000 becomes 0xfed00000.
INSTANTIATE_TEST_SUITE_P(Madt, HpetTest, ::testing::Values(
	HpetCase{ "good", 0, 0xfed00000, "ACPI: HPET id: 0x8086a201 base: 0xfed00000", "HPET 0" },
	HpetCase{ "zero", 0, 0, "ACPI: HPET id: 0x8086a201 base: 0x0 is invalid", nullptr },
	HpetCase{ "bogus", 0, 0xfed0000000000000ULL, "ACPI: HPET id: 0x8086a201 base: 0xfed0000000000000 is bogus", nullptr },
	HpetCase{ "bogus_forced", 0, 0xfed0000000000000ULL,
		  "ACPI: HPET id: 0x8086a201 base: 0xfed0000000000000 fixed up to 0xfed00000.", "HPET 0", 1,
		  0xfed00000 },
	HpetCase{ "io_space", 1, 0xfed00000, "ACPI: HPET timers must be located in memory.", nullptr }),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace

/* A machine identity for the quirk tables: board vendor and name, system vendor and product. */
struct MadeUpMachine {
	// Fields that are not given stay null.
	const char *fields[DMI_STRING_MAX] = {};
	MadeUpMachine(const char *board_vendor, const char *board_name, const char *sys_vendor,
		      const char *product)
	{
		fields[DMI_BOARD_VENDOR] = board_vendor;
		fields[DMI_BOARD_NAME] = board_name;
		fields[DMI_SYS_VENDOR] = sys_vendor;
		fields[DMI_PRODUCT_NAME] = product;
		dmi_made_up_machine(fields);
	}
	// Ends the made-up identity with the scope, so the object must live through every start-up
	// call that is to see it.
	~MadeUpMachine() { dmi_made_up_restore(); }
};

TEST_F(MadtTest, BlackListedMachineLosesAcpiUnlessForced)
{
	{
		MadeUpMachine m("IBM", "2629H1G", nullptr, nullptr);
		firmware(qemu_entries());
		// Called in place of boot(), which goes straight to acpi_table_init() and would not look
		// at the machine tables that turn ACPI off.
		acpi_boot_table_init();
		EXPECT_TRUE(logged("IBM Thinkpad detected: acpi off"));
		EXPECT_EQ(acpi_disabled, 1);
		EXPECT_EQ(early_acpi_boot_init(), 1);
		EXPECT_EQ(acpi_boot_init(), 1);
		EXPECT_EQ(nr_ioapics, 0);
	}
	SetUp();
	{
		MadeUpMachine m("IBM", "2629H1G", nullptr, nullptr);
		// Has to follow SetUp, which clears it, and precede the table set-up, where the machine
		// tables are consulted.
		acpi_force = 1;
		firmware(qemu_entries());
		acpi_boot_table_init();
		EXPECT_TRUE(logged("Warning: DMI blacklist says broken, but acpi forced"));
		EXPECT_EQ(acpi_disabled, 0);
		EXPECT_EQ(early_acpi_boot_init(), 0);
		acpi_boot_init();
		EXPECT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_IOAPIC);
	}
}

TEST_F(MadtTest, AcpiIrqBlackListKeepsThePic)
{
	MadeUpMachine m("IBM", "2646", nullptr, nullptr);
	firmware(qemu_entries());
	acpi_boot_table_init();
	EXPECT_TRUE(logged("IBM Thinkpad 600 Series 2646 detected: force use of acpi=noirq"));
	EXPECT_EQ(early_acpi_boot_init(), 0);
	acpi_boot_init();
	// Only the interrupt routing is given up: ACPI stays on and still supplies the processors.
	EXPECT_EQ(acpi_noirq, 1);
	EXPECT_EQ(acpi_irq_model, ACPI_IRQ_MODEL_PIC);
	EXPECT_TRUE(logged("Using ACPI for processor (LAPIC) configuration information"));
}

TEST_F(MadtTest, LateMachineTableIgnoresTheIrq0Override)
{
	MadeUpMachine m(nullptr, nullptr, "Hewlett-Packard", "HP Compaq nx6325");
	// This quirk is applied during the passes that boot() runs, so the call to
	// acpi_boot_table_init() is not needed.
	boot(qemu_entries());
	EXPECT_TRUE(logged("HP NX6325 laptop detected: Ignoring BIOS IRQ0 override"));
	EXPECT_TRUE(logged("ACPI: BIOS IRQ0 override ignored."));
	EXPECT_EQ(acpi_skip_timer_override, 1);
	EXPECT_EQ(isa_irq_to_gsi[0], 0u);
	u32 gsi = 99;
	EXPECT_EQ(acpi_isa_irq_to_gsi(2, &gsi), 0);
	// With the timer override ignored, GSI 2 is not taken away and IRQ2 keeps it.
	EXPECT_EQ(gsi, 2u);
}

TEST_F(MadtTest, GsiServicesFollowTheInterruptModel)
{
	/* Before the MADT pass: 8259 lines, level ones marked in the ELCR. */
	unsigned int irq = 0;
	EXPECT_EQ(acpi_gsi_to_irq(5, &irq), 0);
	EXPECT_EQ(irq, 5u);
	EXPECT_EQ(acpi_register_gsi(nullptr, 10, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 10);
	EXPECT_EQ(acpi_register_gsi(nullptr, 11, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH), 11);
	EXPECT_EQ(host_ioapic::elcr, 1u << 10);
	// No unregister hook is installed in PIC mode, so this must do nothing.
	acpi_unregister_gsi(10);
	EXPECT_TRUE(host_ioapic::unmapped_irqs().empty());

	boot(qemu_entries());
	// The MADT pass swaps both hooks from the PIC to the IO-APIC versions.
	EXPECT_EQ(__acpi_register_gsi, acpi_register_gsi_ioapic);
	EXPECT_EQ(__acpi_unregister_gsi, acpi_unregister_gsi_ioapic);
	struct {
		unsigned int isa;
		int result;
		u32 gsi;
	} const table[] = { { 0, 0, 2 }, { 2, -1, 0 }, { 9, 0, 9 }, { 15, 0, 15 }, { 16, -1, 0 } };
	for (const auto &row : table) {
		// A marker: when the lookup fails, the caller's variable must be left untouched.
		u32 gsi = 0xdead;
		EXPECT_EQ(acpi_isa_irq_to_gsi(row.isa, &gsi), row.result) << row.isa;
		EXPECT_EQ(gsi, row.result ? 0xdeadu : row.gsi) << row.isa;
	}
	/* A GSI with no recorded override cannot be given a trigger: no interrupt. */
	irq = 1234;
	EXPECT_EQ(acpi_gsi_to_irq(23, &irq), -1);
	EXPECT_EQ(irq, 1234u);
}

TEST_F(MadtTest, SciTriggerInTheElcr)
{
	struct {
		int noirq;
		uint16_t before;
		unsigned int irq;
		uint16_t trigger;
		uint16_t after;
		bool logged;
	} const table[] = {
		{ 0, 0x0000, 9, 3, 0x0200, true },
		{ 0, 0x0200, 9, 3, 0x0200, false },   /* already so: no write */
		{ 0, 0x0220, 9, 3, 0x0200, true },    /* ACPI owns the ELCR: others cleared */
		{ 0, 0x0200, 9, 1, 0x0000, true },
		{ 1, 0x0020, 9, 3, 0x0220, true },    /* acpi=noirq: the rest kept */
		{ 1, 0x0220, 9, 1, 0x0020, true },
		{ 0, 0x0000, 11, 0, 0x0000, false },  /* no trigger given */
		{ 0, 0x0220, 20, 3, 0x0220, false },  /* not an ISA line: the ISA bits kept */
		{ 0, 0x0220, 40, 1, 0x0220, false },
	};
	for (const auto &row : table) {
		host_log_reset();
		acpi_noirq = row.noirq;
		host_ioapic::elcr = row.before;
		acpi_pic_sci_set_trigger(row.irq, row.trigger);
		EXPECT_EQ(host_ioapic::elcr, row.after) << row.before << " " << row.trigger;
		char line[64];
		snprintf(line, sizeof(line), "ACPI: setting ELCR to %04x (from %04x)", row.after, row.before);
		// The line is printed only when the register is written, so its absence shows that the
		// write was skipped.
		EXPECT_EQ(logged(line), row.logged) << line;
	}
}

TEST_F(MadtTest, BootTableAndRtcFlag)
{
	struct Case {
		const char *name;
		bool boot_table;
		uint16_t boot_flags;
		int sbf_port, rtc;
	} cases[] = {
		{ "legacy PC with a boot table", true, 0x0001, 0x38, 1 },
		{ "no boot table", false, 0x0001, -1, 1 },
		{ "no CMOS RTC", true, 0x0021, 0x38, 0 },
	};
	for (const Case &c : cases) {
		// Each row is a boot of its own, so the fixture's set-up and its check for leaked mappings
		// run once per row.
		SetUp();
		sbf_port = -1;
		// Set beforehand, as the pass is expected to clear it when the firmware reports no clock
		// and otherwise to leave it alone. 0x0021 differs from 0x0001 in bit 5, the flag for a
		// missing CMOS RTC.
		x86_platform.legacy.rtc = 1;
		boot_table.clear();
		if (c.boot_table)
			boot_table = { 0x38, 0, 0, 0 };
		Bytes fadt = fadt_body(9);
		memcpy(&fadt[109 - 36], &c.boot_flags, 2);
		firmware(qemu_entries(), 9, nullptr, 1, &fadt);
		acpi_boot_table_init();
		EXPECT_EQ(sbf_port, c.sbf_port) << c.name << ": table set-up";
		// Cleared between the two steps, so the second check shows that the MADT pass reads the
		// boot table again by itself.
		sbf_port = -1;
		EXPECT_EQ(early_acpi_boot_init(), 0);
		acpi_boot_init();
		EXPECT_EQ(sbf_port, c.sbf_port) << c.name << ": MADT pass";
		EXPECT_EQ(x86_platform.legacy.rtc, c.rtc) << c.name;
		TearDown();
	}
	boot_table.clear();
	// SetUp does not restore this global or sbf_port, so they are put back here for later cases.
	x86_platform.legacy.rtc = 1;
	sbf_port = -1;
}
