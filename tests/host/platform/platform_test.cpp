/*
 * The PC platform pieces on the host: legacy-feature defaults by
 * sub-architecture, the BIOS-region reservation, the legacy ROM scan over a
 * crafted 0xC0000-0xFFFFF window in host RAM, the Simple Boot Flag rewrite
 * and the allocation-window trimming.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/ioport.h>
#include <asm/bootparam.h>
#include <asm/bios_ebda.h>
#include <asm/bootflag.h>
#include <asm/e820.h>
#include <asm/probe_roms.h>
#include <asm/x86_init.h>
#include "host_unprefix.h"
#include "common/physmem_host.h"
#include "common/printk_host.h"
#include "platform/platform_fakes.h"

namespace {

TEST(PlatformQuirks, LegacyDefaultsBySubarch)
{
	struct Case {
		u32 subarch;
		int rtc, reserve_bios, pnpbios;
	} cases[] = {
		{ 0, 1, 1, 1 }, /* PC */
		{ 1, 0, 0, 0 }, /* paravirtual guest */
		{ 2, 0, 0, 0 }, /* Xen */
		{ 3, 0, 0, 0 }, /* Intel MID */
		{ 4, 0, 0, 0 }, /* CE4100 */
		{ 7, 1, 0, 1 }, /* unknown: defaults only */
	};
	for (const auto &c : cases) {
		platform_fake_reset();
		x86_platform.legacy = { .rtc = 9, .reserve_bios_regions = 9, .devices = { .pnpbios = 9 } };
		x86_platform.set_legacy_features = platform_fake_legacy_hook;
		boot_params.hdr.hardware_subarch = c.subarch;
		x86_early_init_platform_quirks();
		EXPECT_EQ(x86_platform.legacy.rtc, c.rtc) << c.subarch;
		EXPECT_EQ(x86_platform.legacy.reserve_bios_regions, c.reserve_bios) << c.subarch;
		EXPECT_EQ(x86_platform.legacy.devices.pnpbios, c.pnpbios) << c.subarch;
		EXPECT_EQ(platform_fake_legacy_hook_calls, 1);
	}
	x86_platform.set_legacy_features = nullptr;
	boot_params.hdr.hardware_subarch = 0;
	x86_early_init_platform_quirks();
}

void put16(unsigned long phys, u16 v)
{
	memcpy(physmem_host_base() + phys, &v, 2);
}

TEST(BiosRegions, ReservedFromTheTrustedStart)
{
	struct Case {
		u16 base_kb, ebda_seg;
		u64 start;
	} cases[] = {
		{ 0, 0, 0x9f000 },          /* no base-memory size: the conservative end */
		{ 640, 0, 0x9f000 },        /* above 636 KiB is not believed */
		{ 636, 0, 0x9f000 },
		{ 512, 0, 0x80000 },
		{ 100, 0, 0x9f000 },        /* below 128 KiB is not believed either */
		{ 600, 0x9000, 0x90000 },   /* the EBDA below base-memory end starts the region */
		{ 600, 0x1000, 0x96000 },   /* an EBDA below 128 KiB is ignored */
		{ 512, 0x9000, 0x80000 },   /* an EBDA above base-memory end changes nothing */
	};
	for (const auto &c : cases) {
		platform_fake_reset();
		x86_platform.legacy.reserve_bios_regions = 1;
		put16(BIOS_RAM_SIZE_KB_PTR, c.base_kb);
		put16(BIOS_EBDA_SEGMENT, c.ebda_seg);
		reserve_bios_regions();
		EXPECT_EQ(platform_fake_nr_reserves, 1);
		EXPECT_EQ(platform_fake_reserved_base, c.start) << c.base_kb << " " << c.ebda_seg;
		EXPECT_EQ(platform_fake_reserved_base + platform_fake_reserved_size, 0x100000u);
	}
	platform_fake_reset();
	x86_platform.legacy.reserve_bios_regions = 0;
	reserve_bios_regions();
	EXPECT_EQ(platform_fake_nr_reserves, 0);
}

/* A ROM image at phys: signature, length byte, filler, checksum byte fixed up (or not). */
void put_rom(unsigned long phys, unsigned int len_blocks, unsigned long bytes, bool good_sum)
{
	unsigned char *rom = reinterpret_cast<unsigned char *>(physmem_host_base() + phys);
	memset(rom, 0x11, bytes);
	rom[0] = 0x55;
	rom[1] = 0xaa;
	rom[2] = (unsigned char)len_blocks;
	unsigned char sum = 0;
	for (unsigned long i = 0; i < bytes - 1; i++)
		sum = (unsigned char)(sum + rom[i]);
	rom[bytes - 1] = (unsigned char)(-sum + (good_sum ? 0 : 1));
}

std::vector<std::string> scan_claims()
{
	platform_fake_reset();
	probe_roms();
	std::vector<std::string> got;
	for (int i = 0; i < platform_fake_nr_claims; i++) {
		char buf[64];
		snprintf(buf, sizeof(buf), "%s %lx-%lx", platform_fake_claims[i].name,
			 (unsigned long)platform_fake_claims[i].start, (unsigned long)platform_fake_claims[i].end);
		got.push_back(buf);
	}
	return got;
}

void clear_rom_window()
{
	memset(physmem_host_base() + 0xc0000, 0, 0x40000);
}

TEST(ProbeRoms, ScanRegistersWhatChecksOut)
{
	/* At most six adapter ROMs; one with a bad checksum is skipped. */
	clear_rom_window();
	put_rom(0xc0000, 0x40, 0x8000, true);   /* video: 32 KiB */
	put_rom(0xe0000, 0x00, 0x10000, true);  /* extension: the whole 64 KiB checks out */
	put_rom(0xc8000, 8, 0x1000, true);
	put_rom(0xca000, 4, 0x800, false);
	put_rom(0xcc000, 4, 0x800, true);
	for (unsigned long a = 0xd0000; a <= 0xd4000; a += 0x1000)
		put_rom(a, 8, 0x1000, true);
	std::vector<std::string> want = {
		"Video ROM c0000-c7fff",       "System ROM f0000-fffff",
		"Extension ROM e0000-effff",   "Adapter ROM c8000-c8fff",
		"Adapter ROM cc000-cc7ff",     "Adapter ROM d0000-d0fff",
		"Adapter ROM d1000-d1fff",     "Adapter ROM d2000-d2fff",
		"Adapter ROM d3000-d3fff",
	};
	EXPECT_EQ(scan_claims(), want);

	/* An adapter ROM running past the extension ROM is skipped; a bad video checksum keeps the default end. */
	clear_rom_window();
	put_rom(0xc0000, 0x40, 0x8000, false);
	put_rom(0xe0000, 0x00, 0x10000, true);
	put_rom(0xc8000, 8, 0x1000, true);
	put_rom(0xdf000, 4, 0x800, true);
	put_rom(0xdf800, 8, 0x800, true);
	want = {
		"Video ROM c0000-c7fff",     "System ROM f0000-fffff",  "Extension ROM e0000-effff",
		"Adapter ROM c8000-c8fff",   "Adapter ROM df000-df7ff",
	};
	EXPECT_EQ(scan_claims(), want);

	/* No extension ROM: adapters are searched up to the system ROM; a short video ROM moves the start. */
	clear_rom_window();
	put_rom(0xc0000, 0x10, 0x2000, true);   /* video: 8 KiB */
	put_rom(0xc8000, 8, 0x1000, true);
	put_rom(0xe8000, 4, 0x800, true);
	want = {
		"Video ROM c0000-c1fff",   "System ROM f0000-fffff",
		"Adapter ROM c8000-c8fff", "Adapter ROM e8000-e87ff",
	};
	EXPECT_EQ(scan_claims(), want);
}

TEST(SimpleBootFlag, RewrittenWithOddParity)
{
	struct Case {
		u8 before, after;
		bool warns;
	} cases[] = {
		{ 0x03, 0x01, true },  /* PNPOS and BOOTING: even parity */
		{ 0x80, 0x80, false },
		{ 0x01, 0x01, false },
		{ 0x86, 0x80, false }, /* BOOTING and DIAG are cleared */
		{ 0x79, 0x01, true },  /* reserved bits set */
		{ 0x00, 0x80, true },
	};
	for (const auto &c : cases) {
		platform_fake_reset();
		host_log_reset();
		sbf_port = 0x40;
		platform_fake_cmos[0x40] = c.before;
		EXPECT_EQ(sbf_init(), 0);
		EXPECT_EQ(platform_fake_cmos[0x40], c.after) << (int)c.before;
		auto lines = host_log_texts();
		char want[80];
		snprintf(want, sizeof(want), "Simple Boot Flag at 0x40 set to 0x%x", c.after);
		EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(want)), lines.end());
		snprintf(want, sizeof(want), "Simple Boot Flag value 0x%x read from CMOS RAM was invalid", c.before);
		EXPECT_EQ(std::find(lines.begin(), lines.end(), std::string(want)) != lines.end(), c.warns)
			<< (int)c.before;
	}
	platform_fake_reset();
	sbf_port = -1;
	EXPECT_EQ(sbf_init(), 0);
	EXPECT_EQ(platform_fake_cmos_writes, 0);
}

TEST(AllocationWindow, TrimmedAroundFirmwareRanges)
{
	e820->nr_map = 2;
	e820->map[0] = { 0, 0xa0000, 1 };
	e820->map[1] = { 0x100000, 0x7ff00000, 1 }; /* up to 0x7fffffff */

	struct Case {
		u64 start, end;
		unsigned long flags;
		u64 want_start, want_end;
	} cases[] = {
		{ 0xfff00000, 0xffffffff, IORESOURCE_MEM, 0x100000000, 0xffffffff }, /* inside the ROM: empty */
		{ 0xffd00000, 0xffefffff, IORESOURCE_MEM, 0xffd00000, 0xffdfffff },  /* straddles 0xffe00000 */
		{ 0xffdff000, 0xffffffff, IORESOURCE_MEM, 0xffdff000, 0xffdfffff },
		{ 0x80000000, 0xfebfffff, IORESOURCE_MEM, 0x80000000, 0xfebfffff },  /* clear of everything */
		{ 0x7ff00000, 0x8fffffff, IORESOURCE_MEM, 0x80000000, 0x8fffffff },  /* keeps the larger upper side */
		{ 0x000a0000, 0x000fffff, IORESOURCE_MEM, 0xa0000, 0xfffff },       /* the legacy hole is free */
		{ 0x00050000, 0x000fffff, IORESOURCE_MEM, 0xa0000, 0xfffff },
		{ 0xfff00000, 0xffffffff, IORESOURCE_IO, 0xfff00000, 0xffffffff },  /* port windows are not touched */
	};
	for (const auto &c : cases) {
		struct resource r = {};
		r.start = c.start;
		r.end = c.end;
		r.flags = c.flags;
		arch_remove_reservations(&r);
		EXPECT_EQ(r.start, c.want_start) << std::hex << c.start;
		EXPECT_EQ(r.end, c.want_end) << std::hex << c.start;
	}
	e820->nr_map = 0;
}

} // namespace
