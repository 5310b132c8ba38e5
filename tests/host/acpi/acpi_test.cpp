/* The early ACPI table layer: finding and checking tables, walks, MADT print. */
#include "acpi_host.h"
#include "common/printk_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/acpi.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <asm/e820.h>
#include <asm/setup.h>
#include "host_unprefix.h"

namespace {

using host::Table;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t RSDP = 0xe0040, RSDT = 0x80000, XSDT = 0x81000;
constexpr uint64_t MADT = 0x90000, MADT2 = 0x91000, SRAT = 0x92000, FACP = 0x93000,
		   DSDT = 0x94000, FACS = 0x95000;

Bytes entry(uint8_t type, uint8_t len, Bytes rest = {})
{
	Bytes e{ type, len };
	e.insert(e.end(), rest.begin(), rest.end());
	e.resize(len < 2 ? 2 : len, 0);
	return e;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

/* MADT body: local controller address and flags, then the entries. */
Bytes madt_body(const Bytes &entries)
{
	Bytes b = { 0x00, 0x00, 0xe0, 0xfe, 1, 0, 0, 0 };
	b.insert(b.end(), entries.begin(), entries.end());
	return b;
}

class AcpiTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		memset(host::fw_mem(), 0, host::FIRMWARE_MEM_SIZE);
		host::live_maps() = 0;
		acpi_disabled = acpi_pci_disabled = acpi_noirq = 0;
		acpi_apic_instance = 0;
		acpi_verify_table_checksum = false;
		acpi_gbl_do_not_use_xsdt = 0;
		acpi_gbl_disable_ssdt_table_install = 0;
		acpi_gbl_use32_bit_fadt_addresses = 0;
		acpi_rsdp = 0;
		acpi_tables_addr = 0;
		all_tables_size = 0;
		acpi_initrd_installed[0] = 0;
		initrd_start = initrd_end = 0;
		host::upgrade_world() = {};
		host::securelevel() = 0;
		host_log_reset();
	}

	void TearDown() override
	{
		/* Every boot-time mapping taken by the layer must have been released. */
		EXPECT_EQ(host::live_maps(), 0);
	}

	/* A revision-0 root pointer, an RSDT and these tables. */
	void firmware(const std::vector<std::pair<uint64_t, Table>> &tables)
	{
		std::vector<uint64_t> addrs;
		for (const auto &t : tables) {
			host::put_table(t.first, t.second);
			addrs.push_back(t.first);
		}
		host::put_root(RSDT, "RSDT", addrs);
		host::put_rsdp(RSDP, 0, RSDT, 0);
	}

	void init_ok()
	{
		ASSERT_EQ(acpi_table_init(), 0);
		host_log_reset();
	}
};

/* ---- finding the tables ---- */

TEST_F(AcpiTest, Revision0PointerUsesRsdtAndPrintsBanner)
{
	firmware({ { MADT, { "APIC", madt_body({}), 3, "BOCHS", "BXPC", 7 } } });
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(host_log_texts(), (std::vector<std::string>{
		"ACPI: Early table checksum verification disabled",
		"ACPI: RSDP 0x00000000000E0040 000014 (v00 VARNO )",
		"ACPI: RSDT 0x0000000000080000 000028 (v01 VARNO  TESTTBL  00000001 VRNO 00000000)",
		"ACPI: APIC 0x0000000000090000 00002C (v03 BOCHS  BXPC     00000007 VRNO 00000000)",
	}));
}

TEST_F(AcpiTest, Revision2PointerPrefersXsdt)
{
	/* The RSDT lists nothing: a table found proves the XSDT was read. */
	host::put_table(MADT, { "APIC", madt_body({}) });
	host::put_root(RSDT, "RSDT", {});
	host::put_root(XSDT, "XSDT", { MADT });
	host::put_rsdp(RSDP, 2, RSDT, XSDT);
	ASSERT_EQ(acpi_table_init(), 0);
	auto log = host_log_texts();
	ASSERT_GE(log.size(), 3u);
	EXPECT_EQ(log[1], "ACPI: RSDP 0x00000000000E0040 000024 (v02 VARNO )");
	EXPECT_EQ(log[2], "ACPI: XSDT 0x0000000000081000 00002C (v01 VARNO  TESTTBL  00000001 VRNO 00000000)");
	EXPECT_EQ(acpi_table_parse("APIC", [](acpi_table_header *) { return 0; }), 0);
}

TEST_F(AcpiTest, RsdtOptionIgnoresXsdt)
{
	host::put_table(MADT, { "APIC", madt_body({}) });
	host::put_root(RSDT, "RSDT", {});
	host::put_root(XSDT, "XSDT", { MADT });
	host::put_rsdp(RSDP, 2, RSDT, XSDT);
	acpi_gbl_do_not_use_xsdt = 1;
	init_ok();
	EXPECT_EQ(acpi_table_parse("APIC", [](acpi_table_header *) { return 0; }), -ENODEV);
}

TEST_F(AcpiTest, PointerInExtendedBiosDataAreaAndFromOption)
{
	host::put_table(MADT, { "APIC", madt_body({}) });
	host::put_root(RSDT, "RSDT", { MADT });
	uint16_t seg = 0x9fc0;
	memcpy(host::fw_mem() + 0x40e, &seg, 2);
	host::put_rsdp(0x9fc10, 0, RSDT, 0);
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(host_log_texts().at(1), "ACPI: RSDP 0x000000000009FC10 000014 (v00 VARNO )");

	/* An address given on the command line wins over the search. */
	host::put_rsdp(0x70000, 0, RSDT, 0);
	acpi_rsdp = 0x70000;
	host_log_reset();
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(host_log_texts().at(1), "ACPI: RSDP 0x0000000000070000 000014 (v00 VARNO )");

	/* Locked down, the firmware's own pointer is used. */
	host::securelevel() = 1;
	host_log_reset();
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(host_log_texts().at(1), "ACPI: RSDP 0x000000000009FC10 000014 (v00 VARNO )");
}

struct BrokenCase {
	const char *name;
	void (*damage)();
};

class BrokenRootTest : public AcpiTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenRootTest, InitFails)
{
	host::put_table(MADT, { "APIC", madt_body({}) });
	host::put_root(RSDT, "RSDT", { MADT });
	host::put_root(XSDT, "XSDT", { MADT });
	host::put_rsdp(RSDP, 2, RSDT, XSDT);
	GetParam().damage();
	EXPECT_EQ(acpi_table_init(), -EINVAL);
	/* Nothing is handed out from a root that was refused. */
	EXPECT_EQ(acpi_table_parse("APIC", [](acpi_table_header *) { return 0; }), -ENODEV);
}

INSTANTIATE_TEST_SUITE_P(Acpi, BrokenRootTest, ::testing::Values(
	BrokenCase{ "no_pointer", [] { memset(host::fw_mem() + RSDP, 0, 36); } },
	BrokenCase{ "pointer_checksum", [] { host::fw_mem()[RSDP + 8] ^= 1; } },
	BrokenCase{ "pointer_extended_checksum", [] { host::fw_mem()[RSDP + 32] ^= 1; } },
	BrokenCase{ "root_checksum", [] { host::fw_mem()[XSDT + 9] ^= 1; } },
	BrokenCase{ "root_shorter_than_header", [] {
		uint32_t len = 20;
		memcpy(host::fw_mem() + XSDT + 4, &len, 4);
	} },
	BrokenCase{ "root_absurdly_long", [] {
		uint32_t len = 0xfffffff0;
		memcpy(host::fw_mem() + XSDT + 4, &len, 4);
	} }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(AcpiTest, TableChecksumCheckedOnlyWhenAsked)
{
	firmware({ { MADT, { "APIC", madt_body({}) } } });
	host::fw_mem()[MADT + 9] ^= 1;
	auto parse = [] { return acpi_table_parse("APIC", [](acpi_table_header *) { return 0; }); };

	init_ok();
	EXPECT_EQ(parse(), 0);

	acpi_verify_table_checksum = true;
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(host_log_texts().at(0), "ACPI: Early table checksum verification enabled");
	EXPECT_EQ(parse(), -ENODEV);
}

TEST_F(AcpiTest, FadtBringsDsdtAndFacs)
{
	Bytes fadt(244 - 36, 0);
	uint32_t facs32 = FACS, dsdt32 = 0x1000; /* 32-bit DSDT is stale; the 64-bit one wins */
	uint64_t dsdt64 = DSDT;
	memcpy(&fadt[0], &facs32, 4);
	memcpy(&fadt[4], &dsdt32, 4);
	memcpy(&fadt[140 - 36], &dsdt64, 8);
	host::put_table(DSDT, { "DSDT", Bytes(4, 0) });
	uint8_t facs[64] = { 'F', 'A', 'C', 'S', 64 };
	memcpy(host::fw_mem() + FACS, facs, sizeof(facs));
	firmware({ { FACP, { "FACP", fadt, 5 } } });
	ASSERT_EQ(acpi_table_init(), 0);
	auto log = host_log_texts();
	ASSERT_EQ(log.size(), 6u);
	EXPECT_EQ(log[4], "ACPI: DSDT 0x0000000000094000 000028 (v01 VARNO  TESTTBL  00000001 VRNO 00000000)");
	EXPECT_EQ(log[5], "ACPI: FACS 0x0000000000095000 000040");
	EXPECT_EQ(acpi_table_parse("DSDT", [](acpi_table_header *) { return 0; }), 0);
}

TEST_F(AcpiTest, ParseArgumentsAndAbsence)
{
	firmware({ { MADT, { "APIC", madt_body({}) } } });
	init_ok();
	static int calls;
	calls = 0;
	acpi_tbl_table_handler h = [](acpi_table_header *t) {
		calls++;
		return memcmp(t->signature, "APIC", 4) ? 0 : 5; /* the result is not passed on */
	};
	EXPECT_EQ(acpi_table_parse("APIC", h), 0);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(acpi_table_parse(nullptr, h), -EINVAL);
	EXPECT_EQ(acpi_table_parse("APIC", nullptr), -EINVAL);
	EXPECT_EQ(acpi_table_parse("SRAT", h), -ENODEV);
	EXPECT_TRUE(host_log_texts().empty());

	EXPECT_EQ(acpi_table_parse_entries("SRAT", 48, 1, [](acpi_subtable_header *, unsigned long) { return 0; }, 0), -ENODEV);
	EXPECT_EQ(acpi_table_parse_entries(nullptr, 48, 1, [](acpi_subtable_header *, unsigned long) { return 0; }, 0), -EINVAL);
	EXPECT_EQ(host_log_texts(), (std::vector<std::string>{ "ACPI: SRAT not present" }));
	EXPECT_EQ(host_log().lines().at(0).level, LOGLEVEL_WARNING);

	disable_acpi();
	EXPECT_EQ(acpi_table_parse("APIC", h), -ENODEV);
	EXPECT_EQ(acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, [](acpi_subtable_header *, unsigned long) { return 0; }, 0), -ENODEV);
	EXPECT_EQ(calls, 1);
}

TEST_F(AcpiTest, TableOverrideHook)
{
	acpi_table_header hdr{};
	acpi_table_header *out = &hdr;
	EXPECT_EQ(acpi_os_table_override(nullptr, &out), AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_os_table_override(&hdr, nullptr), AE_BAD_PARAMETER);
	EXPECT_EQ(acpi_os_table_override(&hdr, &out), AE_OK);
	EXPECT_EQ(out, nullptr);
}

/* ---- entry walks ---- */

/* What the walk's handlers saw, as "proc:type:offset". */
std::vector<std::string> seen;
unsigned long table_base;

template <int Proc, int Result>
int recorder(acpi_subtable_header *h, unsigned long end)
{
	seen.push_back(std::to_string(Proc) + ":" + std::to_string(h->type) + ":" +
		       std::to_string((unsigned long)h - table_base));
	return Result;
}

struct WalkCase {
	const char *name;
	Bytes entries;
	std::vector<acpi_subtable_proc> procs;
	unsigned max;
	int result;
	std::vector<std::string> calls;
	std::vector<int> counts;
	std::vector<std::string> log;
};

class WalkTest : public AcpiTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkTest, Madt)
{
	const WalkCase &c = GetParam();
	firmware({ { MADT, { "APIC", madt_body(c.entries) } } });
	init_ok();
	seen.clear();
	table_base = (unsigned long)(host::fw_mem() + MADT);
	std::vector<acpi_subtable_proc> procs = c.procs;

	EXPECT_EQ(acpi_table_parse_entries_array("APIC", sizeof(acpi_table_madt), procs.data(),
						 (int)procs.size(), c.max), c.result);
	EXPECT_EQ(seen, c.calls);
	std::vector<int> counts;
	for (const auto &p : procs)
		counts.push_back(p.count);
	EXPECT_EQ(counts, c.counts);
	EXPECT_EQ(host_log_texts(), c.log);
}

const Bytes THREE_ENTRIES = concat({ entry(0, 8), entry(1, 12), entry(0, 8) });

INSTANTIATE_TEST_SUITE_P(Acpi, WalkTest, ::testing::Values(
	WalkCase{ "all_entries_of_a_type", THREE_ENTRIES, { { 0, recorder<0, 0>, 0 } }, 0, 2,
		  { "0:0:44", "0:0:64" }, { 2 }, {} },
	WalkCase{ "maximum_stops_after_taken_entries", THREE_ENTRIES, { { 0, recorder<0, 0>, 0 } }, 1, 1,
		  { "0:0:44" }, { 1 }, { "ACPI: [APIC:0x00] found the maximum 1 entries" } },
	WalkCase{ "two_procs_share_a_walk", THREE_ENTRIES,
		  { { 1, recorder<0, 0>, 0 }, { 0, recorder<1, 0>, 0 } }, 0, 3,
		  { "1:0:44", "0:1:52", "1:0:64" }, { 1, 2 }, {} },
	WalkCase{ "failing_proc_falls_to_next_then_no_more_calls", THREE_ENTRIES,
		  { { 0, recorder<0, -1>, 0 }, { 0, recorder<1, 0>, 0 } }, 0, -EINVAL,
		  { "0:0:44" }, { 1, 1 }, {} },
	WalkCase{ "null_handler_is_an_error", THREE_ENTRIES,
		  { { 0, nullptr, 0 }, { 1, recorder<1, 0>, 0 } }, 0, -EINVAL, {}, { 0, 1 }, {} },
	WalkCase{ "zero_length_entry_stops_the_walk",
		  concat({ entry(0, 8), entry(5, 0), entry(0, 8) }), { { 0, recorder<0, 0>, 0 } }, 0,
		  -EINVAL, { "0:0:44" }, { 1 }, { "ACPI: [APIC:0x00] Invalid zero length" } },
	WalkCase{ "header_must_fit_before_the_end", concat({ entry(0, 8), Bytes{ 0, 8 } }),
		  { { 0, recorder<0, 0>, 0 } }, 0, 1, { "0:0:44" }, { 1 }, {} },
	WalkCase{ "no_entries", {}, { { 0, recorder<0, 0>, 0 } }, 0, 0, {}, { 0 }, {} }),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(AcpiTest, SratWalkAndParseEntriesOnMappedTable)
{
	/* SRAT body: revision word and 8 reserved bytes before the entries. */
	Bytes srat = concat({ Bytes(12, 0), entry(1, 40), entry(0, 16), entry(1, 40) });
	firmware({ { SRAT, { "SRAT", srat, 3 } } });
	init_ok();
	auto count = [](acpi_subtable_header *, unsigned long) { return 0; };
	EXPECT_EQ(acpi_table_parse_entries("SRAT", ACPI_SRAT_HEADER_SIZE, ACPI_SRAT_TYPE_MEMORY_AFFINITY, count, 0), 2);
	EXPECT_EQ(acpi_parse_entries("SRAT", ACPI_SRAT_HEADER_SIZE, count,
				     (acpi_table_header *)(host::fw_mem() + SRAT), 0, 0), 1);
	EXPECT_EQ(acpi_parse_entries("SRAT", 0, count, (acpi_table_header *)(host::fw_mem() + SRAT), 0, 0), -EINVAL);
	EXPECT_EQ(acpi_parse_entries("SRAT", 48, count, nullptr, 0, 0), -ENODEV);

	host::fw_mem()[SRAT + 48 + 40 + 1] = 0; /* the processor entry's length */
	EXPECT_EQ(acpi_table_parse_entries("SRAT", ACPI_SRAT_HEADER_SIZE, ACPI_SRAT_TYPE_MEMORY_AFFINITY, count, 0), -EINVAL);
	EXPECT_EQ(host_log_texts(), (std::vector<std::string>{ "ACPI: SRAT not present", "ACPI: [SRAT:0x01] Invalid zero length" }));
}

/* ---- several MADTs ---- */

TEST_F(AcpiTest, SecondMadtReportedAndSelectable)
{
	firmware({ { MADT, { "APIC", madt_body(entry(0, 8)) } },
		   { MADT2, { "APIC", madt_body(concat({ entry(0, 8), entry(0, 8) })) } } });
	auto walk = [] {
		return acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, [](acpi_subtable_header *, unsigned long) { return 0; }, 0);
	};
	ASSERT_EQ(acpi_table_init(), 0);
	auto log = host_log_texts();
	ASSERT_EQ(log.size(), 7u);
	EXPECT_EQ(log[5], "ACPI: BIOS bug: multiple APIC/MADT found, using 0");
	EXPECT_NE(log[6].find("acpi_apic_instance=2"), std::string::npos);
	EXPECT_EQ(walk(), 1);

	acpi_apic_instance = 2;
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(walk(), 2);

	/* With one MADT the option is dropped. */
	firmware({ { MADT, { "APIC", madt_body(entry(0, 8)) } } });
	ASSERT_EQ(acpi_table_init(), 0);
	EXPECT_EQ(acpi_apic_instance, 0);
	EXPECT_EQ(walk(), 1);
}

/* ---- MADT entry print ---- */

struct PrintCase {
	Bytes e;
	int level;
	std::vector<std::string> texts;
};

class MadtPrintTest : public AcpiTest, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(MadtPrintTest, Prints)
{
	Bytes e = GetParam().e;
	acpi_table_print_madt_entry((acpi_subtable_header *)e.data());
	ASSERT_EQ(host_log_texts(), GetParam().texts);
	for (const auto &l : host_log().lines())
		EXPECT_EQ(l.level, GetParam().level);
}

INSTANTIATE_TEST_SUITE_P(Acpi, MadtPrintTest, ::testing::Values(
	PrintCase{ entry(0, 8, { 1, 2, 1, 0, 0, 0 }), LOGLEVEL_DEBUG,
		   { "ACPI: LAPIC (acpi_id[0x01] lapic_id[0x02] enabled)" } },
	PrintCase{ entry(0, 8, { 1, 2, 0, 0, 0, 0 }), LOGLEVEL_DEBUG,
		   { "ACPI: LAPIC (acpi_id[0x01] lapic_id[0x02] disabled)" } },
	PrintCase{ entry(1, 12, { 3, 0, 0x00, 0x00, 0xc0, 0xfe, 24, 0, 0, 0 }), LOGLEVEL_DEBUG,
		   { "ACPI: IOAPIC (id[0x03] address[0xfec00000] gsi_base[24])" } },
	PrintCase{ entry(2, 10, { 0, 9, 9, 0, 0, 0, 0x0d, 0 }), LOGLEVEL_INFO,
		   { "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 high level)" } },
	PrintCase{ entry(2, 10, { 0, 0, 2, 0, 0, 0, 0x17, 0x01 }), LOGLEVEL_INFO,
		   { "ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 low edge)",
		     "ACPI: INT_SRC_OVR unexpected reserved flags: 0x110" } },
	PrintCase{ entry(3, 8, { 0x0a, 0, 5, 0, 0, 0 }), LOGLEVEL_INFO,
		   { "ACPI: NMI_SRC (res res global_irq 5)" } },
	PrintCase{ entry(4, 6, { 0xff, 0x05, 0, 1 }), LOGLEVEL_INFO,
		   { "ACPI: LAPIC_NMI (acpi_id[0xff] high edge lint[0x1])" } },
	PrintCase{ entry(9, 16, { 0, 0, 0x34, 0x12, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0 }), LOGLEVEL_DEBUG,
		   { "ACPI: X2APIC (apic_id[0x1234] uid[0x07] enabled)" } },
	PrintCase{ entry(10, 12, { 0x0f, 0, 3, 0, 0, 0, 1 }), LOGLEVEL_INFO,
		   { "ACPI: X2APIC_NMI (uid[0x03] low level lint[0x1])" } },
	PrintCase{ entry(13, 4), LOGLEVEL_WARNING, { "ACPI: Found unsupported MADT entry (type = 0xd)" } }),
	[](const auto &info) { return "type" + std::to_string(info.param.e[0]) + "_" + std::to_string(info.index); });

TEST_F(AcpiTest, MadtPrintNullIsSilent)
{
	acpi_table_print_madt_entry(nullptr);
	EXPECT_TRUE(host_log_texts().empty());
}

/* ---- table upgrades from the initial RAM disk ---- */

Bytes table_bytes(const Table &t)
{
	uint32_t len = host::put_table(0xf000, t);
	Bytes b(host::fw_mem() + 0xf000, host::fw_mem() + 0xf000 + len);
	memset(host::fw_mem() + 0xf000, 0, len);
	return b;
}

class UpgradeTest : public AcpiTest {
protected:
	void load(const std::vector<std::pair<std::string, Bytes>> &files)
	{
		initrd_ = host::cpio(files);
		initrd_start = (unsigned long)initrd_.data();
		initrd_end = initrd_start + initrd_.size();
	}
	Bytes initrd_;
};

TEST_F(UpgradeTest, FilesCheckedCopiedThenOverrideOrInstall)
{
	firmware({ { MADT, { "SLIT", Bytes(8, 0), 1, "VARNO", "TESTTBL", 1 } },
		   { SRAT, { "SRAT", Bytes(12, 0), 1, "VARNO", "TESTTBL", 5 } } });
	Bytes slit = table_bytes({ "SLIT", Bytes(8, 1), 1, "VARNO", "TESTTBL", 2 });
	Bytes srat = table_bytes({ "SRAT", Bytes(12, 1), 1, "VARNO", "TESTTBL", 5 });
	Bytes ssdt = table_bytes({ "SSDT", Bytes(4, 2), 2, "VARNO", "EXTRA", 1 });
	Bytes xsdt = table_bytes({ "XSDT", {}, 1, "VARNO", "TESTTBL", 9 });
	Bytes longer = ssdt;
	longer.resize(ssdt.size() + 4);
	Bytes badsum = ssdt;
	badsum[9] ^= 1;
	Bytes unknown = ssdt;
	memcpy(unknown.data(), "ABCD", 4);
	load({ { "kernel/firmware/acpi/short.aml", Bytes(10, 0) },
	       { "kernel/firmware/acpi/unknown.aml", unknown },
	       { "kernel/firmware/acpi/len.aml", longer },
	       { "kernel/firmware/acpi/sum.aml", badsum },
	       { "other/elsewhere.aml", ssdt },
	       { "kernel/firmware/acpi/slit.aml", slit },
	       { "kernel/firmware/acpi/srat.aml", srat },
	       { "kernel/firmware/acpi/ssdt.aml", ssdt },
	       { "kernel/firmware/acpi/xsdt.aml", xsdt } });
	host::upgrade_world().free_addr = 0x60000;

	acpi_table_upgrade();
	uint64_t total = slit.size() + srat.size() + ssdt.size() + xsdt.size();
	EXPECT_EQ(host_log_texts(), (std::vector<std::string>{
		"ACPI: ACPI OVERRIDE: Table smaller than ACPI header [kernel/firmware/acpi/short.aml]",
		"ACPI: ACPI OVERRIDE: Unknown signature [kernel/firmware/acpi/unknown.aml]",
		"ACPI: ACPI OVERRIDE: File length does not match table length [kernel/firmware/acpi/len.aml]",
		"ACPI: ACPI OVERRIDE: Bad table checksum [kernel/firmware/acpi/sum.aml]",
		"ACPI: SLIT ACPI table found in initrd [kernel/firmware/acpi/slit.aml][0x2c]",
		"ACPI: SRAT ACPI table found in initrd [kernel/firmware/acpi/srat.aml][0x30]",
		"ACPI: SSDT ACPI table found in initrd [kernel/firmware/acpi/ssdt.aml][0x28]",
		"ACPI: XSDT ACPI table found in initrd [kernel/firmware/acpi/xsdt.aml][0x24]",
	}));
	EXPECT_EQ(all_tables_size, (int)total);
	EXPECT_EQ(acpi_tables_addr, 0x60000u);
	EXPECT_EQ(host::upgrade_world().reserved, (std::vector<std::pair<uint64_t, uint64_t>>{ { 0x60000, total } }));
	EXPECT_EQ(host::upgrade_world().e820, (std::vector<host::UpgradeWorld::Region>{ { 0x60000, total, E820_ACPI } }));
	EXPECT_EQ(Bytes(host::fw_mem() + 0x60000, host::fw_mem() + 0x60000 + slit.size()), slit);

	host_log_reset();
	ASSERT_EQ(acpi_table_init(), 0);
	auto log = host_log_texts();
	auto has = [&](const std::string &l) { return std::find(log.begin(), log.end(), l) != log.end(); };
	EXPECT_TRUE(has("ACPI: Table Upgrade: override [SLIT- VARNO- TESTTBL]"));
	EXPECT_TRUE(has("ACPI: Table Upgrade: install [SSDT- VARNO-   EXTRA]"));
	for (const auto &l : log)
		EXPECT_TRUE(l.find("Upgrade: install [SRAT") == std::string::npos &&
			    l.find("XSDT") == std::string::npos && l.find("[SRAT") == std::string::npos) << l;

	static uint32_t slit_rev, srat_rev;
	acpi_table_parse("SLIT", [](acpi_table_header *t) { slit_rev = t->oem_revision; return 0; });
	acpi_table_parse("SRAT", [](acpi_table_header *t) { srat_rev = t->oem_revision; return 0; });
	EXPECT_EQ(slit_rev, 2u);
	EXPECT_EQ(srat_rev, 5u);
	EXPECT_EQ(acpi_table_parse("SSDT", [](acpi_table_header *) { return 0; }), 0);
	EXPECT_EQ(acpi_table_parse("XSDT", [](acpi_table_header *) { return 0; }), -ENODEV);
}

TEST_F(UpgradeTest, LockedDownIgnoresTheFiles)
{
	Bytes ssdt = table_bytes({ "SSDT", Bytes(4, 2), 2, "VARNO", "EXTRA", 1 });
	load({ { "kernel/firmware/acpi/ssdt.aml", ssdt } });
	host::upgrade_world().free_addr = 0x60000;
	host::securelevel() = 1;
	acpi_table_upgrade();
	EXPECT_EQ(host_log_texts(), (std::vector<std::string>{
		"ACPI: SSDT ACPI table found in initrd [kernel/firmware/acpi/ssdt.aml][0x28]",
		"ACPI: ACPI: securelevel enabled, ignoring table override",
	}));
	EXPECT_EQ(host::upgrade_world().find_size, 0u);
	EXPECT_TRUE(host::upgrade_world().reserved.empty());
	EXPECT_EQ(acpi_tables_addr, 0u);
}

TEST_F(UpgradeTest, NoRoomOrNoFilesReservesNothing)
{
	load({ { "kernel/firmware/acpi/ssdt.aml", table_bytes({ "SSDT", Bytes(4, 2) }) } });
	acpi_table_upgrade(); /* the boot-memory search finds nothing */
	EXPECT_EQ(host_warnings().size(), 1u);
	EXPECT_EQ(acpi_tables_addr, 0u);
	EXPECT_TRUE(host::upgrade_world().reserved.empty());

	host_log_reset();
	host::upgrade_world() = {};
	load({ { "kernel/firmware/other.bin", Bytes(40, 0) } });
	host::upgrade_world().free_addr = 0x60000;
	acpi_table_upgrade();
	EXPECT_EQ(host::upgrade_world().find_size, 0u);
	EXPECT_TRUE(host_log_texts().empty());
}

TEST_F(UpgradeTest, BlockOverrunStopsTheInstallScan)
{
	firmware({});
	host::put_table(0x60000, { "SSDT", Bytes(4, 0), 1, "VARNO", "ONE" });
	host::put_table(0x60028, { "SSDT", Bytes(4, 0), 1, "VARNO", "TWO" });
	acpi_tables_addr = 0x60000;
	all_tables_size = 0x28 + 0x24; /* the second header fits, its table does not */
	ASSERT_EQ(acpi_table_init(), 0);
	/* Each walk of the block (install scan, override hook) warns. */
	EXPECT_GE(host_warnings().size(), 1u);
	auto log = host_log_texts();
	EXPECT_NE(std::find(log.begin(), log.end(), "ACPI: Table Upgrade: install [SSDT- VARNO-     ONE]"), log.end());
	EXPECT_EQ(std::find(log.begin(), log.end(), "ACPI: Table Upgrade: install [SSDT- VARNO-     TWO]"), log.end());
}

/* ---- printing for the table manager ---- */

TEST_F(AcpiTest, OsPrintfKeepsLevelOrContinues)
{
	acpi_os_printf(KERN_ERR "ACPI: first %d", 1);
	acpi_os_printf(" and more\n");
	acpi_os_printf("%s", std::string(600, 'x').c_str());
	ASSERT_EQ(host_log().lines().size(), 2u);
	/* The level rides in the text; the host log only reads it from the format. */
	EXPECT_EQ(host_log().lines()[0].text, KERN_ERR "ACPI: first 1 and more");
	/* Cut to the 512-byte buffer. */
	EXPECT_EQ(host_log().lines()[1].text.size(), 511u);
}

/* ---- restart through the FADT reset register ---- */

extern "C" void host_acpi_reboot_setup(void);
extern "C" void acpi_reboot(void);

/* What the restart wrote: ports as "outPORT=VALUE/WIDTH", memory as "memADDR=VALUE". */
std::vector<std::string> reset_writes;
uint8_t reset_mem[16];

extern "C" u32 host_port_in(u16, int) { return 0; }
extern "C" void host_port_out(u16 port, u32 value, int width)
{
	char s[48];
	snprintf(s, sizeof(s), "out%x=%x/%d", port, value, width);
	reset_writes.push_back(s);
}
extern "C" void *ioremap_nocache(resource_size_t offset, unsigned long size)
{
	char s[48];
	snprintf(s, sizeof(s), "map%llx", (unsigned long long)offset);
	reset_writes.push_back(s);
	return reset_mem;
}
extern "C" void iounmap(volatile void *) {}

struct ResetCase {
	const char *name;
	uint8_t revision;
	bool supported; /* FADT flags bit 10 */
	uint8_t space;
	uint64_t address;
	std::vector<std::string> writes;
};

class ResetTest : public AcpiTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTest, WritesTheResetValue)
{
	const ResetCase &c = GetParam();
	Bytes fadt(244 - 36, 0);
	uint32_t flags = c.supported ? 1u << 10 : 0;
	memcpy(&fadt[112 - 36], &flags, 4);
	fadt[116 - 36] = c.space;
	fadt[117 - 36] = 8;
	memcpy(&fadt[120 - 36], &c.address, 8);
	fadt[128 - 36] = 0x06;
	firmware({ { FACP, { "FACP", fadt, c.revision } } });
	init_ok();
	reset_writes.clear();
	memset(reset_mem, 0, sizeof(reset_mem));
	host_acpi_reboot_setup();
	acpi_reboot();
	EXPECT_EQ(reset_writes, c.writes);
	bool memory = c.writes.size() == 1 && c.writes[0].rfind("map", 0) == 0;
	EXPECT_EQ(reset_mem[0], memory ? 0x06 : 0);
}

INSTANTIATE_TEST_SUITE_P(Acpi, ResetTest, ::testing::Values(
	ResetCase{ "io_port", 2, true, 1, 0xcf9, { "outcf9=6/1" } },
	ResetCase{ "revision_1_has_no_reset_register", 1, true, 1, 0xcf9, {} },
	ResetCase{ "not_supported_by_flags", 5, false, 1, 0xcf9, {} },
	ResetCase{ "no_address", 5, true, 1, 0, {} },
	/* Ports are 16 bits: a larger address is not truncated into port 0xcf9. */
	ResetCase{ "io_port_beyond_16_bits", 5, true, 1, 0x10cf9, {} },
	ResetCase{ "memory", 5, true, 0, 0xfed00040, { "mapfed00040" } },
	/* Device 0x1f, function 3, register 0x46 of bus 0, through mechanism 1. */
	ResetCase{ "pci_config", 5, true, 2, 0x0000001f00030046ull,
		   { "outcf8=8000fb44/4", "outcfe=6/1" } },
	/* Mechanism 1 reaches 256 bytes: register 0x146 is not written as 0x46. */
	ResetCase{ "pci_config_beyond_mechanism_1", 5, true, 2, 0x0000001f00030146ull, {} },
	ResetCase{ "other_space", 5, true, 3, 0xcf9, {} }),
	[](const ::testing::TestParamInfo<ResetCase> &i) { return std::string(i.param.name); });

/* Messages name a status; one this layer does not know is named as such. */
TEST(AcpiStatusText, KnownAndUnknownStatuses)
{
	EXPECT_STREQ(acpi_format_exception(AE_OK), "AE_OK");
	EXPECT_STREQ(acpi_format_exception(AE_NOT_FOUND), "AE_NOT_FOUND");
	EXPECT_STREQ(acpi_format_exception(AE_BAD_CHECKSUM), "AE_BAD_CHECKSUM");
	EXPECT_STREQ(acpi_format_exception(0x7777), "UNKNOWN_STATUS_CODE");
}

} // namespace
