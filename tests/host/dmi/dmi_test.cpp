/*
 * The SMBIOS/DMI boot scan over crafted firmware memory: entry points in the
 * BIOS area (SMBIOS 3, SMBIOS 2 with its "_DMI_" part, legacy DMI), version
 * fix-ups, the structure walk's bounds on untrusted tables, and what the
 * decoder keeps. The structure table is placed so that it ends at the end of
 * the firmware memory, so a read past the table is a read past the host
 * buffer, which the address sanitizer reports.
 */
#include "acpi/acpi_host.h"
#include "common/dmi_scan_host.h"
#include "common/printk_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include "../../../drivers/firmware/dmi_scan_internal.h"
#include "../../kernel/dmi_table_build.h"
#include "host_unprefix.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t BIOS_AREA = 0xF0000;

/* The table's bytes at the very end of firmware memory; returns its address. */
uint64_t put_table_at_end(const Bytes &t)
{
	uint64_t pa = host::FIRMWARE_MEM_SIZE - t.size();
	memcpy(host::fw_mem() + pa, t.data(), t.size());
	return pa;
}

void fix_checksum(uint8_t *p, size_t n, size_t at)
{
	p[at] = 0;
	uint8_t sum = 0;
	for (size_t i = 0; i < n; i++)
		sum = static_cast<uint8_t>(sum + p[i]);
	p[at] = static_cast<uint8_t>(-sum);
}

/* The 15-byte "_DMI_" structure. */
void put_dmi(uint8_t *d, uint32_t table, uint16_t len, uint16_t num, uint8_t bcd)
{
	memcpy(d, "_DMI_", 5);
	d[6] = static_cast<uint8_t>(len);
	d[7] = static_cast<uint8_t>(len >> 8);
	memcpy(d + 8, &table, 4);
	d[12] = static_cast<uint8_t>(num);
	d[13] = static_cast<uint8_t>(num >> 8);
	d[14] = bcd;
	fix_checksum(d, 15, 5);
}

/* A 31-byte SMBIOS 2 entry point at pa. */
void put_sm(uint64_t pa, uint8_t major, uint8_t minor, uint32_t table, uint16_t len, uint16_t num,
	    bool good_checksum = true, uint8_t bcd = 0x24)
{
	uint8_t *e = host::fw_mem() + pa;
	memset(e, 0, 31);
	memcpy(e, "_SM_", 4);
	e[5] = 0x1F;
	e[6] = major;
	e[7] = minor;
	put_dmi(e + 16, table, len, num, bcd);
	fix_checksum(e, 31, 4);
	if (!good_checksum)
		e[4]++;
}

/* A 24-byte SMBIOS 3 entry point at pa. */
void put_sm3(uint64_t pa, uint8_t major, uint8_t minor, uint8_t rev, uint64_t table, uint32_t max_len)
{
	uint8_t *e = host::fw_mem() + pa;
	memset(e, 0, 24);
	memcpy(e, "_SM3_", 5);
	e[6] = 0x18;
	e[7] = major;
	e[8] = minor;
	e[9] = rev;
	e[10] = 1;
	memcpy(e + 12, &max_len, 4);
	memcpy(e + 16, &table, 8);
	fix_checksum(e, 24, 5);
}

/* Builds tables with the test helpers' builder into a byte vector. */
struct Table {
	uint8_t buf[4096];
	DmiTableBuilder b{ buf, sizeof(buf) };

	Table &add(uint8_t type, Bytes formatted, std::vector<const char *> strings = {})
	{
		if (formatted.size() < 4)
			formatted.resize(4);
		b.add(type, formatted.data(), static_cast<uint8_t>(formatted.size()), strings.data(),
		      static_cast<int>(strings.size()));
		return *this;
	}
	Table &identity(const char *const *fields)
	{
		dmi_build_identity(b, fields);
		return *this;
	}
	Bytes bytes() const { return Bytes(buf, buf + b.len); }
	uint16_t count() const { return b.count; }
};

/* Formatted area of length n with the given bytes from offset 4 on. */
Bytes area(size_t n, std::initializer_list<std::pair<size_t, uint8_t>> v = {})
{
	Bytes a(n, 0);
	for (auto [at, val] : v)
		a[at] = val;
	return a;
}

bool logged(const std::string &text)
{
	auto t = host_log_texts();
	return std::find(t.begin(), t.end(), text) != t.end();
}

std::string info(int field)
{
	const char *s = dmi_get_system_info(field);
	return s ? s : "(null)";
}

std::vector<std::pair<int, std::string>> devices()
{
	std::vector<std::pair<int, std::string>> v;
	for (const struct dmi_device *d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, nullptr); d;
	     d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, d))
		v.emplace_back(d->type, d->name);
	return v;
}

class DmiScanTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		memset(host::fw_mem(), 0, host::FIRMWARE_MEM_SIZE);
		host::live_maps() = 0;
		host_log_reset();
		dmi_host_reset();
		dmi_initialized = 0;
	}
	void TearDown() override { EXPECT_EQ(host::live_maps(), 0); }

	/* An SMBIOS 2 entry point at offset ep of the BIOS area for t, and the scan. */
	void scan_sm(const Table &t, uint8_t major = 2, uint8_t minor = 8, uint64_t ep = 0x100, int num = -1)
	{
		Bytes b = t.bytes();
		uint64_t pa = put_table_at_end(b);
		put_sm(BIOS_AREA + ep, major, minor, static_cast<uint32_t>(pa), static_cast<uint16_t>(b.size()),
		       num < 0 ? t.count() : static_cast<uint16_t>(num));
		dmi_scan_machine();
	}
};

using Fields = std::array<const char *, DMI_STRING_MAX>;

Fields fields_of(std::initializer_list<std::pair<int, const char *>> v)
{
	Fields f{};
	for (auto [field, value] : v)
		f[field] = value;
	return f;
}

const Fields machine_fields = fields_of({ { DMI_BIOS_VENDOR, "SeaBIOS" }, { DMI_BIOS_VERSION, "1.16" },
					  { DMI_BIOS_DATE, "04/01/2014" }, { DMI_SYS_VENDOR, "VarnoTest" },
					  { DMI_PRODUCT_NAME, "Box" }, { DMI_PRODUCT_VERSION, "v2" },
					  { DMI_PRODUCT_SERIAL, "SN1" }, { DMI_PRODUCT_FAMILY, "Boxes" },
					  { DMI_BOARD_VENDOR, "Board Co" }, { DMI_BOARD_NAME, "B1" } });
const char *const *const machine = machine_fields.data();

TEST_F(DmiScanTest, Smbios2EntryPointIsFoundAndTheIdentityDecoded)
{
	Table t;
	t.identity(machine);
	/* A second system structure: the first one's strings stay. */
	t.add(1, area(8, { { 4, 1 }, { 5, 2 } }), { "Other", "Thing" });
	scan_sm(t);

	EXPECT_EQ(dmi_available, 1);
	EXPECT_EQ(dmi_initialized, 1);
	EXPECT_TRUE(logged("SMBIOS 2.8 present."));
	EXPECT_EQ(dmi_ver, 0x020800u);
	EXPECT_EQ(info(DMI_SYS_VENDOR), "VarnoTest");
	EXPECT_EQ(info(DMI_PRODUCT_NAME), "Box");
	EXPECT_EQ(info(DMI_PRODUCT_FAMILY), "Boxes");
	EXPECT_EQ(info(DMI_BOARD_NAME), "B1");
	EXPECT_EQ(info(DMI_BIOS_DATE), "04/01/2014");
	EXPECT_EQ(info(DMI_CHASSIS_TYPE), "0");
	/* A string number 0 is an empty string that exists. */
	EXPECT_EQ(info(DMI_BOARD_SERIAL), "");
	EXPECT_EQ(info(DMI_PRODUCT_UUID), "(null)"); /* sixteen zero bytes */
	EXPECT_EQ(smbios_entry_point_size, 31);
	EXPECT_EQ(memcmp(smbios_entry_point, "_SM_", 4), 0);
	EXPECT_EQ(dmi_host_randomness_bytes(), t.bytes().size());
	dmi_set_dump_stack_arch_desc();
	EXPECT_EQ(dmi_host_arch_desc(), "VarnoTest Box/B1, BIOS 1.16 04/01/2014");

	/* Nothing points into the firmware table once the scan is done. */
	memset(host::fw_mem() + BIOS_AREA, 0, 0x10000);
	EXPECT_EQ(info(DMI_SYS_VENDOR), "VarnoTest");
}

TEST_F(DmiScanTest, BadSmChecksumFallsBackToLegacyDmi)
{
	Table t;
	t.identity(machine);
	Bytes b = t.bytes();
	uint64_t pa = put_table_at_end(b);
	put_sm(BIOS_AREA + 0x200, 2, 8, static_cast<uint32_t>(pa), static_cast<uint16_t>(b.size()), t.count(), false,
	       0x24);
	dmi_scan_machine();
	EXPECT_EQ(dmi_available, 1);
	EXPECT_TRUE(logged("Legacy DMI 2.4 present."));
	EXPECT_EQ(dmi_ver, 0x020400u);
	EXPECT_EQ(smbios_entry_point_size, 15);
	EXPECT_EQ(memcmp(smbios_entry_point, host::fw_mem() + BIOS_AREA + 0x210, 15), 0);
}

TEST_F(DmiScanTest, ReportedVersionsAreFixedAndTheUuidFollowsTheVersion)
{
	struct Case {
		uint8_t minor;
		uint32_t ver;
		const char *uuid;
	};
	const Case cases[] = {
		{ 0x1F, 0x020300, "00112233-4455-6677-8899-AABBCCDDEEFF" },
		{ 0x21, 0x020300, "00112233-4455-6677-8899-AABBCCDDEEFF" },
		{ 0x33, 0x020600, "33221100-5544-7766-8899-AABBCCDDEEFF" },
		{ 5, 0x020500, "00112233-4455-6677-8899-AABBCCDDEEFF" },
		{ 6, 0x020600, "33221100-5544-7766-8899-AABBCCDDEEFF" },
	};
	for (const Case &c : cases) {
		SetUp();
		Bytes sys = area(27);
		for (int i = 0; i < 16; i++)
			sys[8 + i] = static_cast<uint8_t>(i * 0x11);
		Table t;
		t.add(1, sys);
		scan_sm(t, 2, c.minor);
		EXPECT_EQ(dmi_ver, c.ver) << int(c.minor);
		EXPECT_EQ(info(DMI_PRODUCT_UUID), c.uuid) << int(c.minor);
	}
	/* All ones is no UUID. */
	SetUp();
	Bytes sys = area(27);
	memset(sys.data() + 8, 0xFF, 16);
	Table t;
	t.add(1, sys);
	scan_sm(t);
	EXPECT_EQ(info(DMI_PRODUCT_UUID), "(null)");
}

TEST_F(DmiScanTest, EndOfTableStopsOnlySmbios3Walks)
{
	Table t;
	t.add(1, area(8, { { 4, 1 } }), { "Vendor" }).add(127, area(4)).add(11, area(5, { { 4, 1 } }), { "OEM text" });
	Bytes b = t.bytes();
	uint64_t pa = put_table_at_end(b);
	put_sm3(BIOS_AREA + 0x300, 3, 2, 1, pa, static_cast<uint32_t>(b.size()));
	dmi_scan_machine();
	EXPECT_TRUE(logged("SMBIOS 3.2.1 present."));
	EXPECT_EQ(dmi_num, 0);
	EXPECT_TRUE(devices().empty());
	/* The table length is cut to what was walked: the OEM structure is behind it. */
	EXPECT_LT(dmi_len, b.size());

	/* With a count of three, the structure behind type 127 is decoded too. */
	SetUp();
	scan_sm(t);
	ASSERT_EQ(devices().size(), 1u);
	EXPECT_EQ(devices()[0], std::make_pair(int(DMI_DEV_TYPE_OEM_STRING), std::string("OEM text")));
}

TEST_F(DmiScanTest, AnchorsAtTheAreasEdges)
{
	Table t;
	t.identity(machine);
	Bytes b = t.bytes();
	uint64_t pa = put_table_at_end(b);
	/* A lone "_DMI_" in the last paragraph is found. */
	put_dmi(host::fw_mem() + BIOS_AREA + 0xFFF0, static_cast<uint32_t>(pa), static_cast<uint16_t>(b.size()),
		t.count(), 0x21);
	dmi_scan_machine();
	EXPECT_TRUE(logged("Legacy DMI 2.1 present."));
	EXPECT_EQ(info(DMI_SYS_VENDOR), "VarnoTest");

	/* Nothing valid anywhere. */
	SetUp();
	memcpy(host::fw_mem() + BIOS_AREA + 0x400, "_SM_", 4);
	dmi_scan_machine();
	EXPECT_EQ(dmi_available, 0);
	EXPECT_EQ(dmi_initialized, 1);
	EXPECT_TRUE(logged("DMI not present or invalid."));
	int calls = 0;
	EXPECT_EQ(dmi_walk([](const struct dmi_header *, void *p) { ++*static_cast<int *>(p); }, &calls), -1);
	EXPECT_EQ(calls, 0);
}

/* Firmware tables that lie: each case is bounded, decoding what lies inside the table. */
TEST_F(DmiScanTest, UntrustedTablesAreWalkedWithinTheirBounds)
{
	/* A formatted area shorter than its header: nothing is read from it, the walk goes on behind it. */
	{
		Table t;
		t.add(1, area(8, { { 4, 1 } }), { "Vendor" });
		Bytes b = t.bytes();
		Bytes bad = { 2, 2, 0, 0 }; /* type 2 claiming length 2: its "strings" end in its handle */
		b.insert(b.end(), bad.begin(), bad.end());
		Table after;
		after.add(0, area(9, { { 4, 1 } }), { "BIOS Co" });
		Bytes a = after.bytes();
		b.insert(b.end(), a.begin(), a.end());
		uint64_t pa = put_table_at_end(b);
		put_sm(BIOS_AREA, 2, 8, static_cast<uint32_t>(pa), static_cast<uint16_t>(b.size()), 3);
		dmi_scan_machine();
		EXPECT_EQ(info(DMI_SYS_VENDOR), "Vendor");
		EXPECT_EQ(info(DMI_BOARD_VENDOR), "(null)");
		EXPECT_EQ(info(DMI_BIOS_VENDOR), "BIOS Co");
		EXPECT_EQ(dmi_len, b.size());
	}
	/* Strings running to the table's end without their double zero: not decoded. */
	{
		SetUp();
		Table t;
		t.add(0, area(9, { { 4, 1 } }), { "BIOS Co" });
		Bytes b = t.bytes();
		Bytes open_strings = { 1, 8, 1, 0, 1, 0, 0, 0, 'V', 'e', 'n', 'd', 'o', 'r' };
		b.insert(b.end(), open_strings.begin(), open_strings.end());
		uint64_t pa = put_table_at_end(b);
		put_sm(BIOS_AREA, 2, 8, static_cast<uint32_t>(pa), static_cast<uint16_t>(b.size()), 2);
		dmi_scan_machine();
		EXPECT_EQ(info(DMI_BIOS_VENDOR), "BIOS Co");
		EXPECT_EQ(info(DMI_SYS_VENDOR), "(null)");
	}
	/* A string number past the structure's strings reads as empty. */
	{
		SetUp();
		Table t;
		t.add(1, area(8, { { 4, 1 }, { 5, 7 } }), { "Vendor" });
		scan_sm(t);
		EXPECT_EQ(info(DMI_SYS_VENDOR), "Vendor");
		EXPECT_EQ(info(DMI_PRODUCT_NAME), "");
	}
	/* A count larger than the table: the length bounds the walk. */
	{
		SetUp();
		Table t;
		t.identity(machine);
		scan_sm(t, 2, 8, 0x100, 500);
		EXPECT_EQ(info(DMI_BOARD_NAME), "B1");
		EXPECT_EQ(dmi_len, t.bytes().size());
	}
	/* A count smaller than the table: later structures are not decoded, the length is cut. */
	{
		SetUp();
		Table t;
		t.identity(machine);
		scan_sm(t, 2, 8, 0x100, 1);
		EXPECT_EQ(info(DMI_BIOS_VENDOR), "SeaBIOS");
		EXPECT_EQ(info(DMI_SYS_VENDOR), "(null)");
		EXPECT_LT(dmi_len, t.bytes().size());
	}
	/* A table length that ends inside a structure's strings. */
	{
		SetUp();
		Table t;
		t.identity(machine);
		Bytes b = t.bytes();
		uint64_t pa = put_table_at_end(b);
		put_sm(BIOS_AREA, 2, 8, static_cast<uint32_t>(pa), static_cast<uint16_t>(b.size() - 3), t.count());
		dmi_scan_machine();
		EXPECT_EQ(info(DMI_SYS_VENDOR), "VarnoTest");
		EXPECT_EQ(info(DMI_CHASSIS_TYPE), "(null)"); /* the last structure lost its end */
	}
	/* Structures shorter than the fields read from them: those fields are left out. */
	{
		SetUp();
		Table t;
		t.add(1, area(6, { { 4, 1 }, { 5, 2 } }), { "Vendor", "Product" })
			.add(41, area(8, { { 4, 1 }, { 5, 0x85 } }), { "Cut short" })
			.add(17, area(16), {})
			.add(11, area(4), {});
		scan_sm(t);
		dmi_memdev_walk();
		EXPECT_EQ(info(DMI_PRODUCT_NAME), "Product");
		EXPECT_EQ(info(DMI_PRODUCT_VERSION), "(null)");
		EXPECT_EQ(info(DMI_PRODUCT_UUID), "(null)");
		EXPECT_TRUE(devices().empty());
		ASSERT_EQ(dmi_memdev_nr, 1);
		EXPECT_EQ(dmi_memdev[0].device, nullptr);
	}
}

TEST_F(DmiScanTest, BlankStringsAreTheEmptyMarker)
{
	Table t;
	t.add(1, area(8, { { 4, 1 }, { 5, 2 } }), { "   ", "          " })
		.add(11, area(5, { { 4, 3 } }), { "        ", "first", "second" });
	scan_sm(t);
	EXPECT_EQ(info(DMI_SYS_VENDOR), "   "); /* shorter runs of blanks stay as they are */
	EXPECT_EQ(info(DMI_PRODUCT_NAME), "        ");
	/* OEM strings at the head: reverse table order, the blank one left out. */
	auto d = devices();
	ASSERT_EQ(d.size(), 2u);
	EXPECT_EQ(d[0].second, "second");
	EXPECT_EQ(d[1].second, "first");
}

TEST_F(DmiScanTest, DevicesSlotsAndIpmiRecords)
{
	Bytes ipmi = area(16, { { 4, 1 }, { 5, 0x20 } });
	Table t;
	t.add(38, ipmi)
		/* Two identical on-board entries, one disabled entry. */
		.add(10, area(10, { { 4, 0x85 }, { 5, 1 }, { 6, 0x85 }, { 7, 1 }, { 8, 0x07 }, { 9, 2 } }),
		     { "NIC", "Off" })
		/* A slot too short, a slot without an address, a slot with one. */
		.add(9, area(16, { { 4, 1 } }), { "Short" })
		.add(9, area(17, { { 4, 1 }, { 13, 0xFF }, { 14, 0xFF }, { 15, 0xFF }, { 16, 0xFF } }), { "Nowhere" })
		.add(9, area(17, { { 4, 1 }, { 9, 3 }, { 15, 2 }, { 16, 0x10 } }), { "Slot 3" })
		/* An extended on-board device, disabled and enabled. */
		.add(41, area(11, { { 4, 1 }, { 5, 0x03 } }), { "Disabled VGA" })
		.add(41, area(11, { { 4, 1 }, { 5, 0x83 }, { 6, 1 }, { 9, 0 }, { 10, 0x10 } }), { "VGA" });
	scan_sm(t);
	auto d = devices();
	std::vector<std::pair<int, std::string>> want = {
		{ DMI_DEV_TYPE_VIDEO, "VGA" },
		{ DMI_DEV_TYPE_DEV_ONBOARD, "VGA" },
		{ DMI_DEV_TYPE_DEV_SLOT, "Slot 3" },
		{ DMI_DEV_TYPE_ETHERNET, "NIC" },
		{ DMI_DEV_TYPE_IPMI, "IPMI controller" },
	};
	EXPECT_EQ(d, want);
	const struct dmi_device *slot = dmi_find_device(DMI_DEV_TYPE_DEV_SLOT, nullptr, nullptr);
	ASSERT_NE(slot, nullptr);
	const auto *s = static_cast<const struct dmi_dev_onboard *>(slot->device_data);
	EXPECT_EQ(s->instance, 3);
	EXPECT_EQ(s->bus, 2);
	EXPECT_EQ(s->devfn, 0x10);
	const struct dmi_device *bmc = dmi_find_device(DMI_DEV_TYPE_IPMI, nullptr, nullptr);
	ASSERT_NE(bmc, nullptr);
	/* The whole formatted area is copied. */
	const auto *copy = static_cast<const uint8_t *>(bmc->device_data);
	EXPECT_EQ(copy[0], 38);
	EXPECT_EQ(memcmp(copy + 4, ipmi.data() + 4, 12), 0);
}

TEST_F(DmiScanTest, MemoryDevicesAndTheDescription)
{
	const Fields no_board = fields_of({ { DMI_BIOS_VERSION, "1.0" }, { DMI_BIOS_DATE, "01/02/2003" },
					    { DMI_SYS_VENDOR, "Odd\x01Vendor" }, { DMI_PRODUCT_NAME, "Box" } });
	Table t;
	t.identity(no_board.data());
	t.add(17, area(18, { { 16, 1 }, { 17, 2 } }), { "DIMM 0", "BANK 0" })
		.add(17, area(18, { { 16, 1 }, { 17, 2 } }), { "DIMM 1", "BANK 1" });
	scan_sm(t);
	dmi_memdev_walk();
	ASSERT_EQ(dmi_memdev_nr, 2);
	const char *bank = nullptr, *device = nullptr;
	dmi_memdev_name(dmi_memdev[1].handle, &bank, &device);
	EXPECT_STREQ(bank, "BANK 1");
	EXPECT_STREQ(device, "DIMM 1");
	bank = device = "untouched";
	dmi_memdev_name(0x7777, &bank, &device);
	EXPECT_STREQ(bank, "untouched");
	/* The board structure is there with a string number 0: an empty board name. */
	EXPECT_STREQ(dmi_ids_string, "Odd\\x01Vendor Box/, BIOS 1.0 01/02/2003");
	/* Without a board structure no "/" is written. */
	SetUp();
	Table u;
	u.add(1, area(8, { { 4, 1 }, { 5, 2 } }), { "V", "P" });
	scan_sm(u);
	EXPECT_STREQ(dmi_ids_string, "V P, BIOS  ");
}

} // namespace
