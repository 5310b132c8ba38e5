/*
 * Expansion ROMs: turning on a function's ROM decoding at the address of
 * its ROM resource, mapping it, and measuring the chain of images in it
 * so that readers copy the images and not the whole decode window.  A
 * copy the firmware shadowed into RAM has nothing to enable or disable.
 */
#include "pci.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/io.h>
#include <varno/printk.h>
#include <asm/io.h>
#include <asm/page.h>

#define ROM_IMAGE_SIGNATURE 0xaa55
#define ROM_IMAGE_PCIR_PTR 24
#define PCIR_SIGNATURE 0x52494350 /* "PCIR" */
#define PCIR_IMAGE_LENGTH 16     /* in 512-byte units */
#define PCIR_INDICATOR 21
#define PCIR_INDICATOR_LAST 0x80
#define PCIR_SIZE 24             /* the fields up to the indicator byte, with room to spare */

extern "C" int pci_enable_rom(struct pci_dev *pdev)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	if (!res->flags)
		return -1;
	if (res->flags & IORESOURCE_ROM_SHADOW)
		return 0;
	struct pci_bus_region region;
	pcibios_resource_to_bus(pdev->bus, &region, res);
	u32 rom_addr;
	pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
	rom_addr &= ~PCI_ROM_ADDRESS_MASK;
	rom_addr |= static_cast<u32>(region.start) | PCI_ROM_ADDRESS_ENABLE;
	pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
	return 0;
}

extern "C" void pci_disable_rom(struct pci_dev *pdev)
{
	if (pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW)
		return;
	u32 rom_addr;
	pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
	rom_addr &= ~PCI_ROM_ADDRESS_ENABLE;
	pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
}

/*
 * The bytes of the image chain at rom, at most size.  Every header and
 * data structure read must lie wholly inside the window: one that does
 * not ends the walk like a bad signature.
 */
extern "C" size_t pci_get_rom_size(struct pci_dev *pdev, void *rom, size_t size)
{
	auto *base = static_cast<u8 *>(rom);
	size_t off = 0;
	bool last = false;
	unsigned int length = 1;
	while (off < size && length && !last) {
		if (size - off < ROM_IMAGE_PCIR_PTR + 2)
			break;
		u8 *image = base + off;
		u16 sig = readw(image);
		if (sig != ROM_IMAGE_SIGNATURE) {
			dev_err(&pdev->dev, "Invalid PCI ROM header signature: expecting 0xaa55, got %#06x\n", sig);
			break;
		}
		size_t pcir = readw(image + ROM_IMAGE_PCIR_PTR);
		if (pcir > size - off || size - off - pcir < PCIR_SIZE)
			break;
		u8 *pds = image + pcir;
		u32 dsig = readl(pds);
		if (dsig != PCIR_SIGNATURE) {
			dev_err(&pdev->dev, "Invalid PCI ROM data signature: expecting 0x52494350, got %#010x\n", dsig);
			break;
		}
		last = readb(pds + PCIR_INDICATOR) & PCIR_INDICATOR_LAST;
		length = readw(pds + PCIR_IMAGE_LENGTH);
		off += static_cast<size_t>(length) * 512;
	}
	return off < size ? off : size;
}

extern "C" void *pci_map_rom(struct pci_dev *pdev, size_t *size)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	/*
	 * Place an unplaced ROM first; a shadow copy or a fixed ROM is where
	 * it is and must not be moved into a PCI window.
	 */
	if (!res->parent && !(res->flags & (IORESOURCE_ROM_SHADOW | IORESOURCE_PCI_FIXED)) &&
	    pci_assign_resource(pdev, PCI_ROM_RESOURCE))
		return nullptr;
	resource_size_t start = pci_resource_start(pdev, PCI_ROM_RESOURCE);
	*size = pci_resource_len(pdev, PCI_ROM_RESOURCE);
	if (*size == 0)
		return nullptr;
	if (pci_enable_rom(pdev))
		return nullptr;
	void *rom = ioremap(start, *size);
	if (!rom) {
		if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
			pci_disable_rom(pdev);
		return nullptr;
	}
	*size = pci_get_rom_size(pdev, rom, *size);
	return rom;
}

/* Unmaps; decoding is turned off again unless the firmware had left it on. */
extern "C" void pci_unmap_rom(struct pci_dev *pdev, void *rom)
{
	struct resource *res = &pdev->resource[PCI_ROM_RESOURCE];
	iounmap(rom);
	if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
		pci_disable_rom(pdev);
}

extern "C" void *pci_platform_rom(struct pci_dev *pdev, size_t *size)
{
	if (pdev->rom && pdev->romlen) {
		*size = pdev->romlen;
		return __va(pdev->rom);
	}
	return nullptr;
}

EXPORT_SYMBOL(pci_map_rom);
EXPORT_SYMBOL(pci_unmap_rom);
EXPORT_SYMBOL(pci_enable_rom);
EXPORT_SYMBOL(pci_disable_rom);
EXPORT_SYMBOL(pci_platform_rom);
