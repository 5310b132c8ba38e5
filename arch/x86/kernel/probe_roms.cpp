/*
 * The legacy ROM scan: the video BIOS at 0xC0000, option ROMs of adapter
 * cards on 2 KiB boundaries up to the extension or system BIOS, and the
 * system BIOS itself, entered in the resource tree so nothing else claims
 * their addresses. Every read is fault-tolerant: a hole in the window is an
 * absent ROM, not an oops.
 */
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/pci.h>
#include <varno/uaccess.h>
#include <asm/io.h>
#include <varno/slab.h>
#include <asm/page.h>
#include <asm/probe_roms.h>

namespace {

/* Busy, read-only memory (IORESOURCE_BUSY | IORESOURCE_READONLY | IORESOURCE_MEM). */
constexpr unsigned long ROM_FLAGS = 0x80000000UL | 0x00004000UL | IORESOURCE_MEM;
constexpr u16 ROMSIGNATURE = 0xaa55;
constexpr unsigned long ROM_STEP = 2048;

struct resource system_rom_resource = {
	.start = 0xf0000, .end = 0xfffff, .name = "System ROM", .flags = ROM_FLAGS,
};

struct resource extension_rom_resource = {
	.start = 0xe0000, .end = 0xeffff, .name = "Extension ROM", .flags = ROM_FLAGS,
};

struct resource adapter_rom_resources[] = {
	{ .start = 0xc8000, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS },
	{ .start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS },
	{ .start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS },
	{ .start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS },
	{ .start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS },
	{ .start = 0, .end = 0, .name = "Adapter ROM", .flags = ROM_FLAGS },
};

struct resource video_rom_resource = {
	.start = 0xc0000, .end = 0xc7fff, .name = "Video ROM", .flags = ROM_FLAGS,
};

const unsigned char *rom_at(unsigned long phys)
{
	return static_cast<const unsigned char *>(__va(phys));
}

bool read_byte(const unsigned char *p, unsigned char *out)
{
	return probe_kernel_read(out, p, 1) == 0;
}

bool __init romsignature(const unsigned char *rom)
{
	u16 sig;

	return probe_kernel_read(&sig, rom, sizeof(sig)) == 0 && sig == ROMSIGNATURE;
}

/*
 * Every byte readable and the bytes summing to 0 modulo 256. Read in
 * blocks: a ROM window is tens of KiB, and one guarded read a byte made the
 * scan a large part of start-up. An unreadable byte fails the block and so
 * the check, as it would alone.
 */
bool __init romchecksum(const unsigned char *rom, unsigned long length)
{
	unsigned char buf[256];
	unsigned char sum = 0;

	while (length) {
		unsigned long n = length < sizeof(buf) ? length : sizeof(buf);

		if (probe_kernel_read(buf, rom, n))
			return false;
		for (unsigned long i = 0; i < n; i++)
			sum = (unsigned char)(sum + buf[i]);
		rom += n;
		length -= n;
	}
	return !sum;
}

} // namespace

extern "C" void __init probe_roms(void)
{
	unsigned long start, length, upper;
	unsigned char c;

	/* The video ROM, somewhere below the first adapter slot. */
	upper = adapter_rom_resources[0].start;
	for (start = video_rom_resource.start; start < upper; start += ROM_STEP) {
		const unsigned char *rom = rom_at(start);
		if (!romsignature(rom))
			continue;
		video_rom_resource.start = start;
		if (!read_byte(rom + 2, &c))
			continue;
		/* The length byte is trusted only when the checksum over it is good. */
		length = c * 512UL;
		if (length && romchecksum(rom, length))
			video_rom_resource.end = start + length - 1;
		request_resource(&iomem_resource, &video_rom_resource);
		break;
	}

	start = (video_rom_resource.end + 1 + ROM_STEP - 1) & ~(ROM_STEP - 1);
	if (start < upper)
		start = upper;

	request_resource(&iomem_resource, &system_rom_resource);
	upper = system_rom_resource.start;

	/* The extension ROM's length byte is not used: the whole window must check out. */
	const unsigned char *ext = rom_at(extension_rom_resource.start);
	if (romsignature(ext) && romchecksum(ext, resource_size(&extension_rom_resource))) {
		request_resource(&iomem_resource, &extension_rom_resource);
		upper = extension_rom_resource.start;
	}

	for (unsigned int i = 0; i < ARRAY_SIZE(adapter_rom_resources) && start < upper;
	     start += ROM_STEP) {
		const unsigned char *rom = rom_at(start);
		if (!romsignature(rom))
			continue;
		if (!read_byte(rom + 2, &c))
			continue;
		length = c * 512UL;
		if (!length || start + length > upper || !romchecksum(rom, length))
			continue;

		adapter_rom_resources[i].start = start;
		adapter_rom_resources[i].end = start + length - 1;
		request_resource(&iomem_resource, &adapter_rom_resources[i]);
		/* Go on from the 2 KiB block that holds its last byte (the loop steps past it). */
		start = adapter_rom_resources[i++].end & ~(ROM_STEP - 1);
	}
}

/* ---- option ROMs of PCI devices among the adapter ROMs ---- */

namespace {

bool read16(const unsigned char *p, u16 *out)
{
	return probe_kernel_read(out, p, sizeof(*out)) == 0;
}

/* The device itself, or the driver bound to it, answers to vendor:device. */
bool match_id(struct pci_dev *pdev, unsigned short vendor, unsigned short device)
{
	if (pdev->vendor == vendor && pdev->device == device)
		return true;
	struct pci_driver *drv = pdev->driver;
	if (!drv || !drv->id_table)
		return false;
	for (const struct pci_device_id *id = drv->id_table; id->vendor; id++)
		if (id->vendor == vendor && id->device == device)
			return true;
	return false;
}

/* The ROM's list of further device identifiers, ended by 0. */
bool probe_list(struct pci_dev *pdev, unsigned short vendor, const unsigned char *rom_list)
{
	u16 device;

	for (;; rom_list += 2) {
		if (!read16(rom_list, &device) || !device)
			return false;
		if (match_id(pdev, vendor, device))
			return true;
	}
}

struct resource *find_oprom(struct pci_dev *pdev)
{
	for (struct resource &res : adapter_rom_resources) {
		if (!res.end)
			break;
		const unsigned char *rom = rom_at(res.start);
		u16 offset, vendor, device, list, rev;

		if (!read16(rom + 0x18, &offset) || !read16(rom + offset + 4, &vendor) ||
		    !read16(rom + offset + 6, &device))
			continue;
		if (match_id(pdev, vendor, device))
			return &res;
		if (read16(rom + offset + 8, &list) && read16(rom + offset + 0xc, &rev) && rev >= 3 && list &&
		    probe_list(pdev, vendor, rom + offset + list))
			return &res;
	}
	return nullptr;
}

} // namespace

extern "C" void *pci_map_biosrom(struct pci_dev *pdev)
{
	struct resource *oprom = find_oprom(pdev);

	return oprom ? ioremap_nocache(oprom->start, resource_size(oprom)) : nullptr;
}

extern "C" void pci_unmap_biosrom(void *image)
{
	iounmap(image);
}

extern "C" size_t pci_biosrom_size(struct pci_dev *pdev)
{
	struct resource *oprom = find_oprom(pdev);

	return oprom ? resource_size(oprom) : 0;
}
