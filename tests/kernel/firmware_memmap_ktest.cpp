/*
 * The firmware memory map under /sys/firmware/memmap as a user reads it: one
 * directory per range of the map the firmware gave (the kernel's copy in
 * e820_saved), in the firmware's order, with the inclusive end and the type
 * names; ranges added and removed at run time as memory hot-plug does
 * (made-up ranges far above any memory, so nothing else sees them); and the
 * iSCSI boot table search over a made-up first megabyte.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/firmware-map.h>
#include <varno/iscsi_ibft.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <asm/e820.h>
#include "ktest_fw_memmap.h"

using namespace ktest_fw_memmap;

namespace {

/* The type names the map shows, by firmware type number. */
const char *type_name(u32 type)
{
	static const struct {
		u32 type;
		const char *name;
	} names[] = {
		{ E820_RAM, "System RAM" },
		{ E820_RESERVED_KERN, "System RAM" },
		{ E820_ACPI, "ACPI Tables" },
		{ E820_NVS, "ACPI Non-volatile Storage" },
		{ E820_UNUSABLE, "Unusable memory" },
		{ E820_PRAM, "Persistent Memory (legacy)" },
		{ E820_PMEM, "Persistent Memory" },
	};
	for (const auto &n : names)
		if (n.type == type)
			return n.name;
	return "reserved";
}

void boot_ranges_match_the_firmware_map(struct ktest *t)
{
	if (!mounted(t))
		return;
	const u32 nr = e820_saved->nr_map;
	bool seen_ram = false, seen_reserved = false;

	KTEST_ASSERT(t, nr > 0);
	/* Nothing was hot-added yet: exactly the boot ranges, numbered from 0 in the map's order. */
	KTEST_EXPECT_EQ(t, count_ranges(), nr);
	for (u32 i = 0; i < nr; i++) {
		const struct e820entry *e = &e820_saved->map[i];
		Range r;
		char want[32];

		KTEST_ASSERT(t, read_range(i, &r) == 0);
		snprintf(want, sizeof(want), "0x%llx", (unsigned long long)e->addr);
		KTEST_EXPECT_STREQ(t, r.start_text, want);
		snprintf(want, sizeof(want), "0x%llx", (unsigned long long)(e->addr + e->size - 1));
		KTEST_EXPECT_STREQ(t, r.end_text, want);
		KTEST_EXPECT_STREQ(t, r.type, type_name(e->type));
		seen_ram |= !strcmp(r.type, "System RAM");
		seen_reserved |= !strcmp(r.type, "reserved");
		if (!i)
			pr_info("firmware_memmap: 0: %s-%s %s\n", r.start_text, r.end_text, r.type);
	}
	/* QEMU's map has RAM below 640 KiB and the reserved BIOS area at least. */
	KTEST_EXPECT(t, seen_ram);
	KTEST_EXPECT(t, seen_reserved);
	pr_info("firmware_memmap: %u ranges match the firmware map\n", nr);
}

/* Made-up ranges above anything QEMU gives: 16 TiB + n MiB. */
constexpr u64 FAKE = 0x100000000000ULL;
constexpr u64 MIB = 1ULL << 20;

void hotplug_adds_and_removes_directories(struct ktest *t)
{
	if (!mounted(t))
		return;
	const int before = count_ranges();
	KTEST_ASSERT(t, before > 0);

	/* A new range gets a directory of its own. */
	KTEST_ASSERT(t, firmware_map_add_hotplug(FAKE, FAKE + MIB, "System RAM") == 0);
	const int a = find_range(FAKE, FAKE + MIB - 1, "System RAM");
	KTEST_EXPECT(t, a >= (int)e820_saved->nr_map);
	KTEST_EXPECT_EQ(t, count_ranges(), before + 1);

	/* The same range and type again changes nothing. */
	KTEST_EXPECT_EQ(t, firmware_map_add_hotplug(FAKE, FAKE + MIB, "System RAM"), 0);
	KTEST_EXPECT_EQ(t, count_ranges(), before + 1);
	KTEST_EXPECT_EQ(t, find_range(FAKE, FAKE + MIB - 1, "System RAM"), a);

	/* The same range with another type text is another entry, with a later number. */
	KTEST_EXPECT_EQ(t, firmware_map_add_hotplug(FAKE, FAKE + MIB, "reserved"), 0);
	const int b = find_range(FAKE, FAKE + MIB - 1, "reserved");
	KTEST_EXPECT(t, b > a);
	KTEST_EXPECT_EQ(t, count_ranges(), before + 2);

	/* Removal needs start, end and type to match. */
	static const struct {
		const char *what;
		u64 start, end;
		const char *type;
	} unknown[] = {
		{ "another start", FAKE + 4096, FAKE + MIB, "System RAM" },
		{ "another end", FAKE, FAKE + MIB - 4096, "System RAM" },
		{ "another type", FAKE, FAKE + MIB, "ACPI Tables" },
		{ "nothing there", FAKE + 8 * MIB, FAKE + 9 * MIB, "System RAM" },
		{ "an empty range", FAKE, FAKE, "System RAM" },
	};
	for (const auto &c : unknown)
		KTEST_CASE_EQ(t, c.what, firmware_map_remove(c.start, c.end, c.type), -EINVAL);
	KTEST_EXPECT_EQ(t, count_ranges(), before + 2);

	KTEST_EXPECT_EQ(t, firmware_map_remove(FAKE, FAKE + MIB, "System RAM"), 0);
	KTEST_EXPECT_EQ(t, find_range(FAKE, FAKE + MIB - 1, "System RAM"), -1);
	KTEST_EXPECT_EQ(t, find_range(FAKE, FAKE + MIB - 1, "reserved"), b);
	/* Gone means gone: a second removal finds nothing. */
	KTEST_EXPECT_EQ(t, firmware_map_remove(FAKE, FAKE + MIB, "System RAM"), -EINVAL);

	/* Added again, it comes back under a new number: numbers are never reused. */
	KTEST_EXPECT_EQ(t, firmware_map_add_hotplug(FAKE, FAKE + MIB, "System RAM"), 0);
	KTEST_EXPECT(t, find_range(FAKE, FAKE + MIB - 1, "System RAM") > b);

	KTEST_EXPECT_EQ(t, firmware_map_remove(FAKE, FAKE + MIB, "System RAM"), 0);
	KTEST_EXPECT_EQ(t, firmware_map_remove(FAKE, FAKE + MIB, "reserved"), 0);
	KTEST_EXPECT_EQ(t, count_ranges(), before);
}

/*
 * A boot range lives in boot memory, which cannot be freed: removing it
 * keeps the entry aside, and adding the range again takes it back (a free
 * of boot memory would be caught by the allocator's checks). The last boot
 * range is taken out and put back under a new number.
 */
void boot_range_removed_and_added_again(struct ktest *t)
{
	if (!mounted(t))
		return;
	const u32 last = e820_saved->nr_map - 1;
	Range r;

	KTEST_ASSERT(t, read_range(last, &r) == 0);
	/* The type text is the caller's constant: hand back the one the boot used. */
	const char *type = type_name(e820_saved->map[last].type);
	const int before = count_ranges();

	KTEST_ASSERT(t, firmware_map_remove(r.start, r.end + 1, type) == 0);
	KTEST_EXPECT_EQ(t, read_range(last, &r), -ENOENT);
	KTEST_EXPECT_EQ(t, count_ranges(), before - 1);
	for (int round = 0; round < 2; round++) {
		KTEST_EXPECT_EQ(t, firmware_map_add_hotplug(r.start, r.end + 1, type), 0);
		const int n = find_range(r.start, r.end, type);

		KTEST_EXPECT(t, n > (int)last);
		KTEST_EXPECT_EQ(t, count_ranges(), before);
		/* Out and in once more: the kept entry serves every time. */
		if (!round)
			KTEST_EXPECT_EQ(t, firmware_map_remove(r.start, r.end + 1, type), 0);
	}
}

/* ---- the iSCSI boot table search ---- */

constexpr unsigned long LOW_MEM = 0x100000;

void put_table(u8 *low, unsigned long pos, const char *sign, u32 len)
{
	memcpy(low + pos, sign, 4);
	memcpy(low + pos + 4, &len, 4);
}

void ibft_search_rules(struct ktest *t)
{
	u8 *low = static_cast<u8 *>(vzalloc(LOW_MEM));
	KTEST_ASSERT(t, low);

	struct table {
		unsigned long pos;
		const char *sign;
		u32 len;
	};
	static const struct {
		const char *what;
		table tables[2];
		bool efi;
		unsigned long want_pos, want_size;
	} cases[] = {
		{ "no table", {}, false, 0, 0 },
		{ "first place searched", { { 0x80000, "iBFT", 0x1234 } }, false, 0x80000, 0x2000 },
		{ "the other signature", { { 0xC0010, "BIFT", 0x30 } }, false, 0xC0010, 0x1000 },
		{ "a whole page", { { 0xE0000, "iBFT", 0x1000 } }, false, 0xE0000, 0x1000 },
		{ "ends at the last byte", { { 0xFFF00, "iBFT", 0xFF } }, false, 0xFFF00, 0x1000 },
		{ "runs past the last byte", { { 0xFFF00, "iBFT", 0x100 } }, false, 0, 0 },
		{ "too long below VGA, found above",
		  { { 0x9FFF0, "iBFT", 0x60010 }, { 0xC0000, "iBFT", 0x40 } }, false, 0xC0000, 0x1000 },
		{ "inside the VGA window", { { 0xA0000, "iBFT", 0x40 }, { 0xBFFF0, "iBFT", 0x10 } },
		  false, 0, 0 },
		{ "below the search", { { 0x7FFF0, "iBFT", 0x40 } }, false, 0, 0 },
		{ "off the 16-byte grid", { { 0x80008, "iBFT", 0x40 } }, false, 0, 0 },
		{ "another signature", { { 0x80000, "IBFT", 0x40 } }, false, 0, 0 },
		{ "the lower of two", { { 0xD0000, "iBFT", 0x40 }, { 0x90000, "BIFT", 0x40 } },
		  false, 0x90000, 0x1000 },
		{ "an EFI boot", { { 0x80000, "iBFT", 0x40 } }, true, 0, 0 },
	};
	for (const auto &c : cases) {
		memset(low, 0, LOW_MEM);
		for (const auto &tb : c.tables)
			if (tb.sign)
				put_table(low, tb.pos, tb.sign, tb.len);
		unsigned long size = 12345;
		unsigned long pos = ibft_search_low_memory(low, c.efi, &size);

		KTEST_CASE_EQ(t, c.what, pos, c.want_pos);
		KTEST_CASE_EQ(t, c.what, size, c.want_size);
	}
	vfree(low);
	/* QEMU's firmware leaves no iSCSI table: nothing was found at start-up. */
	KTEST_EXPECT(t, ibft_addr == nullptr);
}

} // namespace

KTEST_SUITE(firmware_memmap,
	    KTEST_CASE(boot_ranges_match_the_firmware_map),
	    KTEST_CASE(hotplug_adds_and_removes_directories),
	    KTEST_CASE(boot_range_removed_and_added_again),
	    KTEST_CASE(ibft_search_rules));
