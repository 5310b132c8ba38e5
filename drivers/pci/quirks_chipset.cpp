/*
 * Chipset and device corrections of resources, class codes and chipset
 * registers: BARs that lie about their size, class codes that would send
 * the wrong driver, registers the firmware forgot, and the limits on
 * direct PCI-to-PCI transfers and ISA DMA that drivers read.
 */
#include "pci.h"
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/ioport.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/io.h>

extern "C" {

/* Direct transfer limits between PCI (and AGP) devices, for drivers doing peer-to-peer DMA. */
int pci_pci_problems;
EXPORT_SYMBOL(pci_pci_problems);
/* ISA DMA through this bridge needs the drivers' workarounds. */
int isa_dma_bridge_buggy;
EXPORT_SYMBOL(isa_dma_bridge_buggy);
/* The devices of bus 0 that the VIA V-Link southbridge wires: numbers lo..hi. */
int via_vlink_dev_lo = -1, via_vlink_dev_hi = 18;

} // extern "C"

namespace {

/* A resource with no address yet, only its size (a power of two): placed later. */
void make_unset(struct resource *r, resource_size_t size)
{
	r->end = size - 1;
	r->start = 0;
	r->flags |= IORESOURCE_UNSET;
}

/* ---- Resource corrections ---- */

/* An Intel I/O APIC in PCI clothing: only its first BAR is real. */
void quirk_alder_ioapic(struct pci_dev *pdev)
{
	if ((pdev->class_ >> 8) != 0xff00)
		return;
	if (pci_resource_start(pdev, 0) && pci_resource_len(pdev, 0))
		insert_resource(&iomem_resource, &pdev->resource[0]);
	for (int i = 1; i < PCI_STD_NUM_BARS; i++)
		memset(&pdev->resource[i], 0, sizeof(pdev->resource[i]));
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0008, quirk_alder_ioapic);

void quirk_dunord(struct pci_dev *dev)
{
	make_unset(&dev->resource[1], 0x1000000);
}
DECLARE_PCI_FIXUP_HEADER(0x5544, 0x0001, quirk_dunord);

/* S3 chips whose first BAR claims less than the 64 MiB they decode. */
void quirk_s3_64M(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[0];
	if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff)
		make_unset(r, 0x4000000);
}
DECLARE_PCI_FIXUP_HEADER(0x5333, 0x8880, quirk_s3_64M);
DECLARE_PCI_FIXUP_HEADER(0x5333, 0x88f0, quirk_s3_64M);

/* Memory BARs smaller than a page cannot be mapped alone: made a page long. */
void quirk_extend_bar_to_page(struct pci_dev *dev)
{
	for (int i = 0; i <= 4; i++) {
		struct resource *r = &dev->resource[i];
		if ((r->flags & IORESOURCE_MEM) && resource_size(r) < 0x1000) {
			make_unset(r, 0x1000);
			dev_info(&dev->dev, "expanded BAR %d to page size: %pR\n", i, r);
		}
	}
}
DECLARE_PCI_FIXUP_HEADER(0x1014, 0x034a, quirk_extend_bar_to_page);

void quirk_tc86c001_ide(struct pci_dev *dev)
{
	struct resource *r = &dev->resource[0];
	if (r->start & 0x8)
		make_unset(r, 0x10);
}
DECLARE_PCI_FIXUP_HEADER(0x102f, 0x0105, quirk_tc86c001_ide);

/* The PLX 9050 fails on a BAR of 128 bytes with bit 7 set: given 256. */
void quirk_plx_pci9050(struct pci_dev *dev)
{
	if (dev->revision >= 2)
		return;
	for (unsigned int bar = 0; bar <= 1; bar++) {
		struct resource *r = &dev->resource[bar];
		if (pci_resource_len(dev, static_cast<int>(bar)) == 0x80 && (pci_resource_start(dev, static_cast<int>(bar)) & 0x80)) {
			dev_info(&dev->dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit 7 bug\n", bar);
			make_unset(r, 0x100);
		}
	}
}
DECLARE_PCI_FIXUP_HEADER(0x10b5, 0x9050, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(0x1402, 0x2000, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(0x1402, 0x2600, quirk_plx_pci9050);

/*
 * A BAR sized by an exponent: an exponent no address can hold (or a size
 * that would run past the top of the address space) leaves it as sized.
 */
void ntb_bar_size(struct resource *r, u8 exp)
{
	constexpr unsigned int bits = sizeof(resource_size_t) * 8;
	if (exp >= bits)
		return;
	const resource_size_t last = (static_cast<resource_size_t>(1) << exp) - 1;
	if (r->start > ~static_cast<resource_size_t>(0) - last)
		return;
	r->end = r->start + last;
}

/* Intel NTB: the sizes of BARs 2 and 4 are exponents in the function's own registers. */
void quirk_intel_ntb(struct pci_dev *dev)
{
	u8 val;
	if (pci_read_config_byte(dev, 0x00d0, &val))
		return;
	ntb_bar_size(&dev->resource[2], val);
	if (pci_read_config_byte(dev, 0x00d1, &val))
		return;
	ntb_bar_size(&dev->resource[4], val);
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0e08, quirk_intel_ntb);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0e0d, quirk_intel_ntb);

/* Configuration spaces that end earlier (or later) than their kind says. */
void quirk_citrine(struct pci_dev *dev)
{
	dev->cfg_size = 0xa0;
}
DECLARE_PCI_FIXUP_HEADER(0x1014, 0x028c, quirk_citrine);

void quirk_nfp6000(struct pci_dev *dev)
{
	dev->cfg_size = 0x600;
}
DECLARE_PCI_FIXUP_HEADER(0x19ee, 0x4000, quirk_nfp6000);
DECLARE_PCI_FIXUP_HEADER(0x19ee, 0x6000, quirk_nfp6000);
DECLARE_PCI_FIXUP_HEADER(0x19ee, 0x6003, quirk_nfp6000);

/* Probing the VGA ports of this northbridge ends in a machine check: they are taken first. */
void quirk_ati_exploding_mce(struct pci_dev *dev)
{
	dev_info(&dev->dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
	request_region(0x3b0, 0x0c, "RadeonIGP");
	request_region(0x3d3, 0x01, "RadeonIGP");
}
DECLARE_PCI_FIXUP_FINAL(0x1002, 0xcab0, quirk_ati_exploding_mce);

/* TigerPoint firmware leaves the bus-master status set, which keeps the processor out of deep sleep. */
void quirk_tigerpoint_bm_sts(struct pci_dev *dev)
{
	u32 pmbase;
	pci_read_config_dword(dev, 0x40, &pmbase);
	pmbase &= 0xff80;
	u16 pm1a = inw(static_cast<u16>(pmbase));
	if (pm1a & 0x10) {
		dev_info(&dev->dev, "[Firmware Bug]: TigerPoint LPC.BM_STS cleared\n");
		outw(0x10, static_cast<u16>(pmbase));
	}
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27bc, quirk_tigerpoint_bm_sts);

/* ---- Class and identity corrections ---- */

void quirk_eisa_bridge(struct pci_dev *dev)
{
	dev->class_ = PCI_CLASS_BRIDGE_EISA << 8;
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0482, quirk_eisa_bridge);

void quirk_transparent_bridge(struct pci_dev *dev)
{
	dev->transparent = true;
}
DECLARE_PCI_FIXUP_HEADER(0x1179, 0x0605, quirk_transparent_bridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x124b, quirk_transparent_bridge);

void quirk_hotplug_bridge(struct pci_dev *dev)
{
	dev->is_hotplug_bridge = true;
}
DECLARE_PCI_FIXUP_HEADER(0x3388, 0x0020, quirk_hotplug_bridge);

/* AMD Nolan: a USB device controller that says xHCI. */
void quirk_amd_nl_class(struct pci_dev *pdev)
{
	u32 klass = pdev->class_;
	pdev->class_ = 0x0c03fe;
	dev_info(&pdev->dev, "PCI class overridden (%#08x -> %#08x) so dwc3 driver can claim this instead of xhci\n",
		 klass, pdev->class_);
}
DECLARE_PCI_FIXUP_HEADER(0x1022, 0x7912, quirk_amd_nl_class);

/* TW686x video capture chips report no class at all. */
void quirk_tw686x_class(struct pci_dev *pdev)
{
	u32 klass = pdev->class_;
	pdev->class_ = 0x048001;
	dev_info(&pdev->dev, "TW686x PCI class overridden (%#08x -> %#08x)\n", klass, pdev->class_);
}
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1797, 0x6864, 0, 0, quirk_tw686x_class);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1797, 0x6865, 0, 0, quirk_tw686x_class);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1797, 0x6868, 0, 0, quirk_tw686x_class);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1797, 0x6869, 0, 0, quirk_tw686x_class);

/* Netmos cards with parallel ports are multi-function cards for parport_serial, not serial ports. */
void quirk_netmos(struct pci_dev *dev)
{
	unsigned int num_parallel = (dev->subsystem_device & 0xf0) >> 4;
	unsigned int num_serial = dev->subsystem_device & 0xf;
	switch (dev->device) {
	case 0x9835:
		if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
			return;
		[[fallthrough]];
	case 0x9735:
	case 0x9745:
	case 0x9845:
	case 0x9855:
		if (num_parallel) {
			dev_info(&dev->dev, "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
				 dev->device, num_parallel, num_serial);
			dev->class_ = (PCI_CLASS_COMMUNICATION_OTHER << 8) | (dev->class_ & 0xff);
		}
		break;
	default:
		break;
	}
}
DECLARE_PCI_FIXUP_CLASS_HEADER(0x9710, 0xffff, PCI_CLASS_COMMUNICATION_SERIAL, 8, quirk_netmos);

void quirk_vt82c598_id(struct pci_dev *dev)
{
	pci_write_config_byte(dev, 0xfc, 0);
	pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x0597, quirk_vt82c598_id);

/* JMicron SATA/PATA combinations: AHCI on function 0 whatever the firmware chose. */
void quirk_jmicron_ata(struct pci_dev *pdev)
{
	if (PCI_FUNC(pdev->devfn))
		return;
	u32 conf1, conf5;
	pci_read_config_dword(pdev, 0x40, &conf1);
	pci_read_config_dword(pdev, 0x80, &conf5);
	conf1 &= ~0x00cff302u;
	conf5 &= ~(1u << 24);
	switch (pdev->device) {
	case 0x2360:
	case 0x2362:
	case 0x2364:
		conf1 |= 0x0002a100;
		break;
	case 0x2365:
	case 0x2366:
		conf5 |= 1u << 24;
		conf1 |= 0x00c2a1b3;
		break;
	case 0x2361:
	case 0x2363:
	case 0x2369:
		conf1 |= 0x00c2a1b3;
		break;
	case 0x2368:
		conf1 |= 0x00c00000;
		break;
	default:
		break;
	}
	pci_write_config_dword(pdev, 0x40, conf1);
	pci_write_config_dword(pdev, 0x80, conf5);
	u8 hdr;
	pci_read_config_byte(pdev, PCI_HEADER_TYPE, &hdr);
	pdev->hdr_type = hdr & 0x7f;
	pdev->multifunction = !!(hdr & 0x80);
	u32 klass;
	pci_read_config_dword(pdev, PCI_CLASS_REVISION, &klass);
	pdev->class_ = klass >> 8;
}
#define JMICRON_ATA(id)                                       \
	DECLARE_PCI_FIXUP_EARLY(0x197b, id, quirk_jmicron_ata); \
	DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, id, quirk_jmicron_ata)
JMICRON_ATA(0x2360);
JMICRON_ATA(0x2361);
JMICRON_ATA(0x2362);
JMICRON_ATA(0x2363);
JMICRON_ATA(0x2364);
JMICRON_ATA(0x2365);
JMICRON_ATA(0x2366);
JMICRON_ATA(0x2368);
JMICRON_ATA(0x2369);

/* AMD SB600/SB700 SATA in IDE mode: switched to AHCI. */
void quirk_amd_ide_mode(struct pci_dev *pdev)
{
	u8 tmp;
	pci_read_config_byte(pdev, PCI_CLASS_DEVICE, &tmp);
	if (tmp != 0x01)
		return;
	pci_read_config_byte(pdev, 0x40, &tmp);
	pci_write_config_byte(pdev, 0x40, tmp | 1);
	pci_write_config_byte(pdev, 0x9, 1);
	pci_write_config_byte(pdev, 0xa, 6);
	pci_write_config_byte(pdev, 0x40, tmp);
	pdev->class_ = PCI_CLASS_STORAGE_SATA_AHCI;
	dev_info(&pdev->dev, "set SATA to AHCI mode\n");
}
#define AMD_IDE_MODE(v, id)                                    \
	DECLARE_PCI_FIXUP_HEADER(v, id, quirk_amd_ide_mode);   \
	DECLARE_PCI_FIXUP_RESUME_EARLY(v, id, quirk_amd_ide_mode)
AMD_IDE_MODE(0x1002, 0x4380);
AMD_IDE_MODE(0x1002, 0x4390);
AMD_IDE_MODE(0x1022, 0x7800);
AMD_IDE_MODE(0x1022, 0x7900);

/* One channel native and one legacy does not work: both legacy. */
void quirk_ide_samemode(struct pci_dev *pdev)
{
	u8 prog;
	pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
	if (((prog & 1) && !(prog & 4)) || (!(prog & 1) && (prog & 4))) {
		dev_info(&pdev->dev, "IDE mode mismatch; forcing legacy mode\n");
		prog &= static_cast<u8>(~5);
		pdev->class_ &= ~5u;
		pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
	}
}
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x248a, quirk_ide_samemode);

/* The ServerWorks CSB5 IDE cannot run in native mode. */
void quirk_svwks_csb5ide(struct pci_dev *pdev)
{
	u8 prog;
	pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
	if (prog & 5) {
		prog &= static_cast<u8>(~5);
		pdev->class_ &= ~5u;
		pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
	}
}
DECLARE_PCI_FIXUP_EARLY(0x1166, 0x0212, quirk_svwks_csb5ide);

/* SiS 96x: the SMBus function hidden by the firmware is shown again. */
void quirk_sis_96x_smbus(struct pci_dev *dev)
{
	u8 val = 0;
	pci_read_config_byte(dev, 0x77, &val);
	if (val & 0x10) {
		dev_info(&dev->dev, "Enabling SiS 96x SMBus\n");
		pci_write_config_byte(dev, 0x77, val & ~0x10);
	}
}
#define SIS_96X(id)                                             \
	DECLARE_PCI_FIXUP_HEADER(0x1039, id, quirk_sis_96x_smbus); \
	DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, id, quirk_sis_96x_smbus)
SIS_96X(0x0961);
SIS_96X(0x0962);
SIS_96X(0x0963);
SIS_96X(0x0018);

/* A SiS 96x south bridge first answers as a 503: its real ID is behind a register bit. */
void quirk_sis_503(struct pci_dev *dev)
{
	u8 reg;
	u16 devid;
	pci_read_config_byte(dev, 0x40, &reg);
	pci_write_config_byte(dev, 0x40, reg | (1 << 6));
	pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
	if (((devid & 0xfff0) != 0x0960) && (devid != 0x0018)) {
		pci_write_config_byte(dev, 0x40, reg);
		return;
	}
	dev->device = devid;
	quirk_sis_96x_smbus(dev);
}
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0008, quirk_sis_503);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, 0x0008, quirk_sis_503);

/* ---- Chipset register fixes ---- */

void quirk_amd_ordering(struct pci_dev *dev)
{
	u32 pcic;
	pci_read_config_dword(dev, 0x4c, &pcic);
	if ((pcic & 6) != 6) {
		pcic |= 6;
		dev_warn(&dev->dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
		pci_write_config_dword(dev, 0x4c, pcic);
		pci_read_config_dword(dev, 0x84, &pcic);
		pcic |= (1 << 23);
		pci_write_config_dword(dev, 0x84, pcic);
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x700c, quirk_amd_ordering);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1022, 0x700c, quirk_amd_ordering);

/* Natoma with a PIIX3: the PIIX3 must release the bus passively or transfers deadlock. */
void quirk_passive_release(struct pci_dev *)
{
	struct pci_dev *d = nullptr;
	while ((d = pci_get_device(0x8086, 0x7000, d))) {
		u8 dlc;
		pci_read_config_byte(d, 0x82, &dlc);
		if (!(dlc & 1 << 1)) {
			dev_info(&d->dev, "PIIX3: Enabling Passive Release\n");
			dlc |= 1 << 1;
			pci_write_config_byte(d, 0x82, dlc);
		}
	}
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1237, quirk_passive_release);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x1237, quirk_passive_release);

void quirk_mediagx_master(struct pci_dev *dev)
{
	u8 reg;
	pci_read_config_byte(dev, 0x41, &reg);
	if (reg & 2) {
		reg &= ~2;
		dev_info(&dev->dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
		pci_write_config_byte(dev, 0x41, reg);
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1078, 0x0001, quirk_mediagx_master);
DECLARE_PCI_FIXUP_RESUME(0x1078, 0x0001, quirk_mediagx_master);

/* 450NX revision C0: restreaming corrupts data. */
void quirk_disable_pxb(struct pci_dev *pdev)
{
	if (pdev->revision != 0x04)
		return;
	u16 config;
	pci_read_config_word(pdev, 0x40, &config);
	if (config & (1 << 6)) {
		config &= ~(1 << 6);
		pci_write_config_word(pdev, 0x40, config);
		dev_info(&pdev->dev, "C0 revision 450NX. Disabling PCI restreaming\n");
	}
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x84cb, quirk_disable_pxb);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x84cb, quirk_disable_pxb);

/* A VIA south bridge of these revisions: true if present. */
bool via_southbridge_rev(u16 device, u8 lo, u8 hi, bool *present)
{
	struct pci_dev *p = pci_get_device(0x1106, device, nullptr);
	*present = p != nullptr;
	bool in = p && p->revision >= lo && p->revision <= hi;
	pci_dev_put(p);
	return in;
}

/* VIA northbridges with the 686B south bridge (or an 8231) lose data under the default latency setting. */
void quirk_vialatency(struct pci_dev *dev)
{
	bool present;
	if (!via_southbridge_rev(0x0686, 0x40, 0x42, &present)) {
		if (present)
			return;
		if (!via_southbridge_rev(0x8231, 0x10, 0x12, &present))
			return;
	}
	u8 busarb;
	pci_read_config_byte(dev, 0x76, &busarb);
	busarb &= ~(1 << 5);
	busarb |= (1 << 4);
	pci_write_config_byte(dev, 0x76, busarb);
	dev_info(&dev->dev, "Applying VIA southbridge workaround\n");
}
#define VIALATENCY(id)                                        \
	DECLARE_PCI_FIXUP_FINAL(0x1106, id, quirk_vialatency); \
	DECLARE_PCI_FIXUP_RESUME(0x1106, id, quirk_vialatency)
VIALATENCY(0x0305);
VIALATENCY(0x3112);
VIALATENCY(0x8391);

/* VIA CX700 with an external VT6212L: PCI parking and caching corrupt its transfers. */
void quirk_via_cx700_pci_parking_caching(struct pci_dev *dev)
{
	struct pci_dev *p = pci_get_device(0x1106, 0x3104, nullptr);
	if (!p)
		return;
	p = pci_get_device(0x1106, 0x3104, p);
	if (!p)
		return;
	pci_dev_put(p);
	u8 b;
	if (pci_read_config_byte(dev, 0x76, &b) == 0 && (b & 0x40)) {
		dev_info(&dev->dev, "Disabling VIA CX700 PCI parking\n");
		pci_write_config_byte(dev, 0x76, b ^ 0x40);
	}
	if (pci_read_config_byte(dev, 0x72, &b) == 0 && b != 0) {
		dev_info(&dev->dev, "Disabling VIA CX700 PCI caching\n");
		pci_write_config_byte(dev, 0x72, 0x0);
		pci_write_config_byte(dev, 0x75, 0x1);
		pci_write_config_byte(dev, 0x77, 0x0);
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x324e, quirk_via_cx700_pci_parking_caching);

/* Which devices of bus 0 sit behind the V-Link south bridge. */
void quirk_via_bridge(struct pci_dev *dev)
{
	switch (dev->device) {
	case 0x0686:
		via_vlink_dev_lo = PCI_SLOT(dev->devfn);
		via_vlink_dev_hi = PCI_SLOT(dev->devfn);
		break;
	case 0x8231:
	case 0x3074:
	case 0x3147:
	case 0x3109:
		via_vlink_dev_lo = 17;
		break;
	case 0x3177:
		via_vlink_dev_lo = 16;
		break;
	case 0x3227:
	case 0x3337:
		via_vlink_dev_lo = 15;
		break;
	default:
		break;
	}
}
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x0686, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3074, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3109, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3147, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3177, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3227, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3337, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x8231, quirk_via_bridge);

/* The P64H2 bridge decodes I/O in 1 KiB steps when told to. */
void quirk_p64h2_1k_io(struct pci_dev *dev)
{
	u16 en1k;
	pci_read_config_word(dev, 0x40, &en1k);
	if (en1k & 0x200) {
		dev_info(&dev->dev, "Enable I/O Space to 1KB granularity\n");
		dev->io_window_1k = true;
	}
}
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x1460, quirk_p64h2_1k_io);

/* TI XIO2000a: fast back-to-back transfers on its secondary bus hang it. */
void quirk_xio2000a(struct pci_dev *dev)
{
	dev_warn(&dev->dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
	if (!dev->subordinate)
		return;
	struct pci_dev *pdev;
	list_for_each_entry(pdev, &dev->subordinate->devices, bus_list) {
		u16 command;
		pci_read_config_word(pdev, PCI_COMMAND, &command);
		if (command & PCI_COMMAND_FAST_BACK)
			pci_write_config_word(pdev, PCI_COMMAND, command & ~PCI_COMMAND_FAST_BACK);
	}
}
DECLARE_PCI_FIXUP_FINAL(0x104c, 0x8231, quirk_xio2000a);

/* The memory controller hub's overflow device (6) is shown for the scan that follows. */
void quirk_unhide_mch_dev6(struct pci_dev *dev)
{
	u8 reg;
	if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
		dev_info(&dev->dev, "Enabling MCH 'Overflow' Device\n");
		pci_write_config_byte(dev, 0xf4, reg | 0x02);
	}
}
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2570, quirk_unhide_mch_dev6);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2578, quirk_unhide_mch_dev6);

/* CardBus bridges with a legacy-mode base: nothing is to decode there. */
void quirk_cardbus_legacy(struct pci_dev *dev)
{
	pci_write_config_dword(dev, PCI_CB_LEGACY_MODE_BASE, 0);
}
DECLARE_PCI_FIXUP_CLASS_FINAL(0xffff, 0xffff, PCI_CLASS_BRIDGE_CARDBUS, 8, quirk_cardbus_legacy);
DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(0xffff, 0xffff, PCI_CLASS_BRIDGE_CARDBUS, 8, quirk_cardbus_legacy);

void quirk_isa_dma_hangs(struct pci_dev *dev)
{
	if (!isa_dma_bridge_buggy) {
		isa_dma_bridge_buggy = 1;
		dev_info(&dev->dev, "Activating ISA DMA hang workarounds\n");
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0586, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0596, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7000, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0x1533, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1033, 0x0001, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1033, 0x002d, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1033, 0x003b, quirk_isa_dma_hangs);

/* ---- Peer-to-peer transfer limits ---- */

void pci_problem(struct pci_dev *dev, int bit, const char *msg)
{
	if (pci_pci_problems & bit)
		return;
	dev_info(&dev->dev, "%s", msg);
	pci_pci_problems |= bit;
}

void quirk_nopcipci(struct pci_dev *dev)
{
	pci_problem(dev, PCIPCI_FAIL, "Disabling direct PCI/PCI transfers\n");
}
DECLARE_PCI_FIXUP_FINAL(0x1039, 0x5597, quirk_nopcipci);
DECLARE_PCI_FIXUP_FINAL(0x1039, 0x0496, quirk_nopcipci);

void quirk_triton(struct pci_dev *dev)
{
	pci_problem(dev, PCIPCI_TRITON, "Limiting direct PCI/PCI transfers\n");
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x122d, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1250, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7030, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7100, quirk_triton);

void quirk_natoma(struct pci_dev *dev)
{
	pci_problem(dev, PCIPCI_NATOMA, "Limiting direct PCI/PCI transfers\n");
}
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1237, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7180, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7181, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7190, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7191, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7192, quirk_natoma);

void quirk_viaetbf(struct pci_dev *dev)
{
	pci_problem(dev, PCIPCI_VIAETBF, "Limiting direct PCI/PCI transfers\n");
}
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0597, quirk_viaetbf);

void quirk_vsfx(struct pci_dev *dev)
{
	pci_problem(dev, PCIPCI_VSFX, "Limiting direct PCI/PCI transfers\n");
}
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0576, quirk_vsfx);

/* ALi Magik: limited like Triton as well. */
void quirk_alimagik(struct pci_dev *dev)
{
	if (pci_pci_problems & PCIPCI_ALIMAGIK)
		return;
	dev_info(&dev->dev, "Limiting direct PCI/PCI transfers\n");
	pci_pci_problems |= PCIPCI_ALIMAGIK | PCIPCI_TRITON;
}
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0x1647, quirk_alimagik);
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0x1651, quirk_alimagik);

/* AMD 8151 revision 0x13: direct PCI-to-AGP transfers fail. */
void quirk_nopciamd(struct pci_dev *dev)
{
	u8 rev;
	pci_read_config_byte(dev, PCI_REVISION_ID, &rev);
	if (rev == 0x13) {
		dev_info(&dev->dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
		pci_pci_problems |= PCIAGP_FAIL;
	}
}
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7454, quirk_nopciamd);

} // namespace
