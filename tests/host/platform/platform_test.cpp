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
#include <varno/pci.h>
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

/* An adapter ROM with a PCI data structure at 0x40: vendor, device, optional device list. */
void put_pci_rom(unsigned long phys, u16 vendor, u16 device, u16 rev, const std::vector<u16> &list)
{
	unsigned char *rom = reinterpret_cast<unsigned char *>(physmem_host_base() + phys);
	put_rom(phys, 8, 0x1000, true);
	const u16 pcir = 0x40, list_off = 0x20;
	memcpy(rom + 0x18, &pcir, 2);
	memcpy(rom + pcir, "PCIR", 4);
	memcpy(rom + pcir + 4, &vendor, 2);
	memcpy(rom + pcir + 6, &device, 2);
	u16 lo = list.empty() ? 0 : list_off;
	memcpy(rom + pcir + 8, &lo, 2);
	memcpy(rom + pcir + 0xc, &rev, 2);
	for (size_t i = 0; i < list.size(); i++)
		memcpy(rom + pcir + list_off + 2 * i, &list[i], 2);
	unsigned char sum = 0;
	for (unsigned long i = 0; i < 0x1000 - 1; i++)
		sum = (unsigned char)(sum + rom[i]);
	rom[0x1000 - 1] = (unsigned char)-sum;
}

TEST(ProbeRoms, OptionRomOfAPciDevice)
{
	clear_rom_window();
	put_rom(0xc0000, 0x10, 0x2000, true);
	put_pci_rom(0xc8000, 0x8086, 0x100e, 0, {});
	put_pci_rom(0xc9000, 0x1af4, 0x1000, 3, { 0x1041, 0x1042, 0 });
	put_pci_rom(0xca000, 0x10ec, 0x8139, 2, { 0x8029, 0 }); /* a list in an old structure is not read */
	ASSERT_EQ(scan_claims().size(), 5u);

	static const struct pci_device_id virtio_ids[] = { { 0x1af4, 0x1041 }, { 0 } };
	static const struct pci_device_id none_ids[] = { { 0x1234, 0x5678 }, { 0 } };
	struct {
		const char *what;
		u16 vendor, device;
		const struct pci_device_id *driver_ids;
		unsigned long rom; /* 0: none */
	} cases[] = {
		{ "the ROM's own ids", 0x8086, 0x100e, nullptr, 0xc8000 },
		{ "second ROM", 0x1af4, 0x1000, nullptr, 0xc9000 },
		{ "an id of the device list", 0x1af4, 0x1042, nullptr, 0xc9000 },
		{ "a list id under another vendor", 0x8086, 0x1042, nullptr, 0 },
		{ "list of an old structure", 0x10ec, 0x8029, nullptr, 0 },
		{ "the bound driver's table", 0x5555, 0x0001, virtio_ids, 0xc9000 },
		{ "a driver that matches nothing", 0x5555, 0x0001, none_ids, 0 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct pci_dev pdev = {};
		struct pci_driver drv = {};
		pdev.vendor = c.vendor;
		pdev.device = c.device;
		if (c.driver_ids) {
			drv.id_table = c.driver_ids;
			pdev.driver = &drv;
		}
		void *image = pci_map_biosrom(&pdev);
		if (!c.rom) {
			EXPECT_EQ(image, nullptr);
			EXPECT_EQ(pci_biosrom_size(&pdev), 0u);
			continue;
		}
		EXPECT_EQ(image, physmem_host_base() + c.rom);
		EXPECT_EQ(pci_biosrom_size(&pdev), 0x1000u);
		pci_unmap_biosrom(image);
		EXPECT_EQ(platform_fake_nr_maps, 0);
	}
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
