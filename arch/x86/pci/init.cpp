/*
 * Start-up of PCI on x86 without firmware tables for the root buses: the
 * access mechanism is chosen (type 1 or 2 ports, memory-mapped windows
 * from the MCFG table), bus 0 is scanned as the root bus with the whole
 * I/O and memory space as its windows, the addresses the firmware gave
 * are claimed (bridge windows before what lies behind them), the BARs it
 * left without one are assigned, and the devices are added so drivers can
 * bind.
 */
#include <asm/pci_x86.h>
#include "../../../drivers/pci/pci.h"
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/acpi.h>
#include <varno/kstrtox.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/dmi.h>
#include <varno/device/bus.h>
#include <asm/e820.h>
#include <asm/io_apic.h>
#include <asm/x86_init.h>
#include <asm/bootparam.h>
#include <varno/memremap.h>
#include <asm/processor.h>
#include <varno/export.h>
#include <varno/list.h>
#include <varno/spinlock.h>

extern "C" {

static int pci_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return raw_pci_read(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

static int pci_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	return raw_pci_write(static_cast<unsigned int>(pci_domain_nr(bus)), bus->number, devfn, where, size, value);
}

constinit struct pci_ops pci_root_ops = {
	.add_bus = nullptr,
	.remove_bus = nullptr,
	.map_bus = nullptr,
	.read = pci_read,
	.write = pci_write,
};

/* A root bus: bus 0, or one the firmware names beside it (a peer host bridge). */
struct pci_bus *pcibios_scan_root(int busnum)
{
	struct pci_bus *bus = pci_find_bus(0, busnum);
	if (bus)
		return bus;
	auto *sd = static_cast<struct pci_sysdata *>(kzalloc(sizeof(struct pci_sysdata), GFP_KERNEL));
	if (!sd) {
		pr_err("PCI: OOM, skipping PCI bus %02x\n", busnum);
		return nullptr;
	}
	sd->node = x86_pci_root_bus_node(busnum);
	LIST_HEAD(resources);
	x86_pci_root_bus_resources(busnum, &resources);
	pr_debug("PCI: Probing PCI hardware (bus %02x)\n", busnum);
	bus = pci_scan_root_bus(nullptr, busnum, &pci_root_ops, sd, &resources);
	if (!bus) {
		pci_free_resource_list(&resources);
		kfree(sd);
		return nullptr;
	}
	struct pci_bus *child;
	list_for_each_entry(child, &bus->children, node)
		pcie_bus_configure_settings(child);
	pci_bus_add_devices(bus);
	return bus;
}

/* A root bus beside bus 0 that no bridge leads to, found by a device answering on it. */
static void pcibios_scan_specific_bus(int busn)
{
	if (pci_find_bus(0, busn))
		return;
	for (unsigned int devfn = 0; devfn < 256; devfn += 8) {
		u32 l;
		if (!raw_pci_read(0, static_cast<unsigned int>(busn), devfn, PCI_VENDOR_ID, 2, &l) && l != 0x0000 &&
		    l != 0xffff) {
			pr_info("PCI: Discovered peer bus %02x\n", busn);
			pcibios_scan_root(busn);
			return;
		}
	}
}

/* The firmware's setup data may carry a device's option ROM image (records of type SETUP_PCI). */
struct pci_setup_rom {
	struct setup_data data;
	u16 vendor;
	u16 devid;
	u64 pcilen;
	unsigned long segment;
	unsigned long bus;
	unsigned long device;
	unsigned long function;
};

/* The domains with DMA operations of their own, the latest added first. */
LIST_HEAD(dma_domain_list);
DEFINE_SPINLOCK(dma_domain_list_lock);

void add_dma_domain(struct dma_domain *domain)
{
	SpinLock guard(dma_domain_list_lock);
	list_add(&domain->node, &dma_domain_list);
}
EXPORT_SYMBOL_GPL(add_dma_domain);

void del_dma_domain(struct dma_domain *domain)
{
	SpinLock guard(dma_domain_list_lock);
	list_del(&domain->node);
}
EXPORT_SYMBOL_GPL(del_dma_domain);

static void set_dma_domain_ops(struct pci_dev *dev)
{
	const int nr = pci_domain_nr(dev->bus);
	SpinLock guard(dma_domain_list_lock);
	struct dma_domain *domain;
	list_for_each_entry(domain, &dma_domain_list, node) {
		if (domain->domain_nr == nr) {
			dev->dev.archdata.dma_ops = domain->dma_ops;
			break;
		}
	}
}

int pcibios_add_device(struct pci_dev *dev)
{
	u64 pa_data = boot_params.hdr.setup_data;
	while (pa_data) {
		auto *rom = static_cast<struct pci_setup_rom *>(memremap(pa_data, sizeof(struct pci_setup_rom), MEMREMAP_WB));
		if (!rom)
			return -ENOMEM;
		if (rom->data.type == SETUP_PCI && rom->segment == static_cast<unsigned long>(pci_domain_nr(dev->bus)) &&
		    rom->bus == dev->bus->number && rom->device == PCI_SLOT(dev->devfn) &&
		    rom->function == PCI_FUNC(dev->devfn) && rom->vendor == dev->vendor && rom->devid == dev->device) {
			dev->rom = pa_data + sizeof(struct pci_setup_rom);
			dev->romlen = static_cast<size_t>(rom->pcilen);
		}
		pa_data = rom->data.next;
		memunmap(rom);
	}
	set_dma_domain_ops(dev);
	/* Behind a volume-management domain, user space drives the slot indicators. */
	auto *sd = static_cast<struct pci_sysdata *>(dev->bus->sysdata);
	if (sd && sd->vmd_domain)
		dev->hotplug_user_indicators = true;
	return 0;
}

/* Devices are told the processor's cache line, in dwords. */
void pcibios_set_cache_line_size(void)
{
	if (boot_cpu_data.x86_clflush_size > 0) {
		pci_dfl_cache_line_size = static_cast<u8>(boot_cpu_data.x86_clflush_size >> 2);
		pr_debug("PCI: pci_cache_line_size set to %d bytes\n", pci_dfl_cache_line_size << 2);
	} else {
		pci_dfl_cache_line_size = 32 >> 2;
		pr_debug("PCI: Unknown cacheline size. Setting to 32 bytes\n");
	}
}

void pcibios_fixup_bus(struct pci_bus *b)
{
	pci_read_bridge_bases(b);
	/* "pci=nobar" and "pci=norom": what firmware left unassigned stays so. */
	struct pci_dev *dev;
	list_for_each_entry(dev, &b->devices, bus_list) {
		if (pci_probe & PCI_NOASSIGN_BARS)
			for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
				struct resource *r = &dev->resource[i];
				if (!r->start && r->end) {
					r->flags = 0;
					r->end = 0;
				}
			}
		if (pci_probe & PCI_NOASSIGN_ROMS) {
			struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
			if (!r->parent && !r->start) {
				r->start = 0;
				r->end = 0;
				r->flags = 0;
			}
		}
	}
}

int pcibios_domain_nr(void *sysdata)
{
	return sysdata ? static_cast<struct pci_sysdata *>(sysdata)->domain : 0;
}

bool pcibios_assign_all_busses(void)
{
	return (pci_probe & PCI_ASSIGN_ALL_BUSSES) != 0;
}

void pcibios_release_device(struct pci_dev *) {}

/* "pci=earlydump": setup_arch prints every function's configuration space. */
int pci_early_dump_regs;
/* "pci=routeirq" (or a rewritten MP table): every device's interrupt is routed at start-up. */
int pci_routeirq;

/* Whether the device list is re-ordered by domain, bus and devfn after the scan. */
constinit int pci_bf_sort = pci_bf_sort_default;
/* What the firmware's 0xB1 record says of the order it numbers devices in (1 depth-first, 2 breadth-first). */
constinit int smbios_type_b1_flag;

int set_bf_sort(const struct dmi_system_id *d)
{
	if (pci_bf_sort == pci_bf_sort_default) {
		pci_bf_sort = pci_dmi_bf;
		pr_info("PCI: %s detected, enabling pci=bfsort.\n", d->ident);
	}
	return 0;
}

int set_scan_all(const struct dmi_system_id *d)
{
	pr_info("PCI: %s detected, enabling pci=pcie_scan_all\n", d->ident);
	pci_flags |= PF_SCAN_ALL_PCIE;
	return 0;
}

void read_dmi_type_b1(const struct dmi_header *dm, void *)
{
	if (dm->type != 0xb1)
		return;
	u32 word;
	memcpy(&word, reinterpret_cast<const u8 *>(dm) + 4, sizeof(word));
	switch ((word >> 9) & 3) {
	case 1:
		smbios_type_b1_flag = 1;
		break;
	case 2:
		smbios_type_b1_flag = 2;
		break;
	case 0:
		pr_info("dmi type 0xB1 record - unknown flag\n");
		break;
	default:
		break;
	}
}

static int pci_sort_bf_cmp(const struct device *d_a, const struct device *d_b)
{
	const struct pci_dev *a = to_pci_dev(d_a), *b = to_pci_dev(d_b);
	int da = pci_domain_nr(a->bus), db = pci_domain_nr(b->bus);
	if (da != db)
		return da < db ? -1 : 1;
	if (a->bus->number != b->bus->number)
		return a->bus->number < b->bus->number ? -1 : 1;
	if (a->devfn != b->devfn)
		return a->devfn < b->devfn ? -1 : 1;
	return 0;
}

void pci_sort_breadthfirst(void)
{
	bus_sort_breadthfirst(&pci_bus_type, pci_sort_bf_cmp);
}

#define BF_ROW(vendor, product, name)                                                                       \
	{                                                                                                  \
		.callback = set_bf_sort, .ident = name,                                                    \
		.matches = {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product)},      \
	}
#define SCAN_ALL_ROW(vendor, product)                                                                      \
	{                                                                                                  \
		.callback = set_scan_all, .ident = "Stratus/NEC ftServer",                                 \
		.matches = {DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product)},      \
	}

/*
 * Machines whose firmware numbers devices breadth-first, and machines
 * with devices past function 0 below their downstream links. (Dell's
 * other machines say so in an OEM 0xB1 record, which needs a walk of the
 * firmware's records that this kernel's DMI does not have.)
 */
static const struct dmi_system_id pciprobe_dmi_table[] = {
	BF_ROW("Dell", "PowerEdge 1950", "Dell PowerEdge 1950"),
	BF_ROW("Dell", "PowerEdge 1955", "Dell PowerEdge 1955"),
	BF_ROW("Dell", "PowerEdge 2900", "Dell PowerEdge 2900"),
	BF_ROW("Dell", "PowerEdge 2950", "Dell PowerEdge 2950"),
	BF_ROW("Dell", "PowerEdge R900", "Dell PowerEdge R900"),
	BF_ROW("HP", "ProLiant BL20p G3", "HP ProLiant BL20p G3"),
	BF_ROW("HP", "ProLiant BL20p G4", "HP ProLiant BL20p G4"),
	BF_ROW("HP", "ProLiant BL30p G1", "HP ProLiant BL30p G1"),
	BF_ROW("HP", "ProLiant BL25p G1", "HP ProLiant BL25p G1"),
	BF_ROW("HP", "ProLiant BL35p G1", "HP ProLiant BL35p G1"),
	BF_ROW("HP", "ProLiant BL45p G1", "HP ProLiant BL45p G1"),
	BF_ROW("HP", "ProLiant BL45p G2", "HP ProLiant BL45p G2"),
	BF_ROW("HP", "ProLiant BL460c G1", "HP ProLiant BL460c G1"),
	BF_ROW("HP", "ProLiant BL465c G1", "HP ProLiant BL465c G1"),
	BF_ROW("HP", "ProLiant BL480c G1", "HP ProLiant BL480c G1"),
	BF_ROW("HP", "ProLiant BL685c G1", "HP ProLiant BL685c G1"),
	BF_ROW("HP", "ProLiant DL360", "HP ProLiant DL360"),
	BF_ROW("HP", "ProLiant DL380", "HP ProLiant DL380"),
	BF_ROW("HP", "ProLiant DL385 G2", "HP ProLiant DL385 G2"),
	BF_ROW("HP", "ProLiant DL585 G2", "HP ProLiant DL585 G2"),
	SCAN_ALL_ROW("Stratus", "ftServer"),
	SCAN_ALL_ROW("NEC", "Express5800/R32"),
	SCAN_ALL_ROW("NEC", "Express5800/R31"),
	{},
};

void dmi_check_pciprobe(void)
{
	dmi_check_system(pciprobe_dmi_table);
}

/* These IBM machines decode the ISA aliases themselves: I/O windows need not avoid them. */
int can_skip_ioresource_align(const struct dmi_system_id *d)
{
	pci_probe |= PCI_SKIP_ISA_ALIGN;
	pr_info("PCI: %s detected, can skip ISA alignment\n", d->ident);
	return 0;
}

#define SKIP_ISA_ROW(product)                                                                              \
	{                                                                                                  \
		.callback = can_skip_ioresource_align, .ident = "IBM System " product,                     \
		.matches = {DMI_MATCH(DMI_SYS_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, product)},       \
	}

static const struct dmi_system_id can_skip_pciprobe_dmi_table[] = {
	SKIP_ISA_ROW("x3800"),
	SKIP_ISA_ROW("x3850"),
	SKIP_ISA_ROW("x3950"),
	{},
};

void dmi_check_skip_isa_align(void)
{
	dmi_check_system(can_skip_pciprobe_dmi_table);
}

constinit bool pci_use_crs = true;
constinit bool pci_ignore_seg = false;

int set_use_crs(const struct dmi_system_id *)
{
	pci_use_crs = true;
	return 0;
}

int set_nouse_crs(const struct dmi_system_id *)
{
	pci_use_crs = false;
	return 0;
}

int set_ignore_seg(const struct dmi_system_id *d)
{
	pci_ignore_seg = true;
	pr_info("PCI: %s detected: ignoring ACPI _SEG\n", d->ident);
	return 0;
}

/* Machines whose _CRS windows are known to be right, or wrong, whatever their firmware's age. */
static const struct dmi_system_id pci_crs_quirks[] = {
	{.callback = set_use_crs, .ident = "IBM System x3800",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "IBM"), DMI_MATCH(DMI_PRODUCT_NAME, "x3800")}},
	{.callback = set_use_crs, .ident = "ASRock ALiveSATA2-GLAN",
	 .matches = {DMI_MATCH(DMI_PRODUCT_NAME, "ALiveSATA2-GLAN")}},
	{.callback = set_use_crs, .ident = "ASUS M2V-MX SE",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "M2V-MX SE"),
		     DMI_MATCH(DMI_BIOS_VENDOR, "American Megatrends Inc.")}},
	{.callback = set_use_crs, .ident = "MSI MS-7253",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD"),
		     DMI_MATCH(DMI_BOARD_NAME, "MS-7253"), DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies, LTD")}},
	{.callback = set_use_crs, .ident = "Foxconn K8M890-8237A",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Foxconn"), DMI_MATCH(DMI_BOARD_NAME, "K8M890-8237A"),
		     DMI_MATCH(DMI_BIOS_VENDOR, "Phoenix Technologies, LTD")}},
	{.callback = set_nouse_crs, .ident = "Dell Studio 1557",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "Dell Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "Studio 1557"),
		     DMI_MATCH(DMI_BIOS_VERSION, "A09")}},
	{.callback = set_nouse_crs, .ident = "Thinkpad SL510",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "LENOVO"), DMI_MATCH(DMI_BOARD_NAME, "2847DFG"),
		     DMI_MATCH(DMI_BIOS_VERSION, "6JET85WW (1.43 )")}},
	{.callback = set_nouse_crs, .ident = "Supermicro X8DTH",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Supermicro"), DMI_MATCH(DMI_PRODUCT_NAME, "X8DTH-i/6/iF/6F"),
		     DMI_MATCH(DMI_BIOS_VERSION, "2.0a")}},
	/* Its firmware gives a segment to a host bridge that is really in segment 0. */
	{.callback = set_ignore_seg, .ident = "HP xw9300",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "HP xw9300 Workstation")}},
	{},
};

/*
 * Called by the ACPI host-bridge set-up; bios_year is the firmware's year,
 * 0 when unknown (this kernel's DMI has no dates yet).
 */
void pci_crs_decide(int bios_year)
{
	pci_use_crs = true;
	if (bios_year && bios_year < 2008 && iomem_resource.end <= 0xffffffff)
		pci_use_crs = false;
	dmi_check_system(pci_crs_quirks);
	if (pci_probe & PCI_ROOT_NO_CRS)
		pci_use_crs = false;
	else if (pci_probe & PCI_USE_CRS)
		pci_use_crs = true;
	pr_info("PCI: %s host bridge windows from ACPI; if necessary, use \"pci=%s\" and report a bug\n",
		pci_use_crs ? "Using" : "Ignoring", pci_use_crs ? "nocrs" : "use_crs");
}

/*
 * The host bridge's firmware node: the ACPI companion its root bus's
 * platform data names. Root buses scanned here have none.
 */
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge)
{
	if (!bridge->dev.parent) {
		struct pci_sysdata *sd = static_cast<struct pci_sysdata *>(bridge->bus ? bridge->bus->sysdata : nullptr);
		bridge->dev.fwnode = sd ? sd->companion : nullptr;
	}
	return 0;
}

/*
 * A bus's ACPI side (its slots and interrupt routing from the namespace)
 * is where these would hand it on; that needs the ACPI interpreter, which
 * this kernel does not have, so nothing is added or removed here.
 */
void pcibios_add_bus(struct pci_bus *) {}
void pcibios_remove_bus(struct pci_bus *) {}

/* The platform's words of "pci=": null when the word was ours. */
char *pcibios_setup(char *str)
{
	if (!strcmp(str, "off")) {
		pci_probe = 0;
	} else if (!strcmp(str, "bfsort")) {
		pci_bf_sort = pci_force_bf;
	} else if (!strcmp(str, "nobfsort")) {
		pci_bf_sort = pci_force_nobf;
	} else if (!strcmp(str, "conf1")) {
		pci_probe = PCI_PROBE_CONF1 | PCI_NO_CHECKS;
	} else if (!strcmp(str, "conf2")) {
		pci_probe = PCI_PROBE_CONF2 | PCI_NO_CHECKS;
	} else if (!strcmp(str, "nommconf")) {
		pci_probe &= ~PCI_PROBE_MMCONF;
	} else if (!strcmp(str, "check_enable_amd_mmconf")) {
		pci_probe |= PCI_CHECK_ENABLE_AMD_MMCONF;
	} else if (!strcmp(str, "noacpi")) {
		acpi_noirq = 1;
	} else if (!strcmp(str, "noearly")) {
		pci_probe |= PCI_PROBE_NOEARLY;
	} else if (!strncmp(str, "lastbus=", 8)) {
		/* A number past what an int holds must not wrap into a bus number. */
		long last = simple_strtol(str + 8, nullptr, 0);
		pcibios_last_bus = last > INT_MAX ? INT_MAX : last < INT_MIN ? INT_MIN : static_cast<int>(last);
	} else if (!strcmp(str, "earlydump")) {
		pci_early_dump_regs = 1;
	} else if (!strcmp(str, "routeirq")) {
		pci_routeirq = 1;
	} else if (!strcmp(str, "rom")) {
		pci_probe |= PCI_ASSIGN_ROMS;
	} else if (!strcmp(str, "norom")) {
		pci_probe |= PCI_NOASSIGN_ROMS;
	} else if (!strcmp(str, "nobar")) {
		pci_probe |= PCI_NOASSIGN_BARS;
	} else if (!strcmp(str, "use_crs")) {
		pci_probe |= PCI_USE_CRS;
	} else if (!strcmp(str, "nocrs")) {
		pci_probe |= PCI_ROOT_NO_CRS;
	} else if (!strcmp(str, "skip_isa_align")) {
		pci_probe |= PCI_SKIP_ISA_ALIGN;
	} else if (!strcmp(str, "noioapicquirk")) {
		noioapicquirk = 1;
	} else if (!strcmp(str, "ioapicreroute")) {
		if (noioapicreroute != -1)
			noioapicreroute = 0;
	} else if (!strcmp(str, "noioapicreroute")) {
		if (noioapicreroute != -1)
			noioapicreroute = 1;
	} else if (!strcmp(str, "usepirqmask")) {
		pci_probe |= PCI_USE_PIRQ_MASK;
	} else if (!strncmp(str, "irqmask=", 8)) {
		pcibios_irq_mask = static_cast<unsigned int>(simple_strtol(str + 8, nullptr, 0));
	} else if (!strcmp(str, "assign-busses")) {
		pci_probe |= PCI_ASSIGN_ALL_BUSSES;
	} else {
		return str;
	}
	return nullptr;
}

} // extern "C"

static int pci_arch_init(void)
{
	int type = pci_direct_probe();
	if (!(pci_probe & PCI_PROBE_NOEARLY))
		pci_mmcfg_early_init();
	/* A platform with access of its own (a Xen guest's front-end) stops here. */
	if (x86_init.pci.arch_init && !x86_init.pci.arch_init())
		return 0;
	pci_direct_init(type);
	if (!raw_pci_ops && !raw_pci_ext_ops)
		pr_err("PCI: Fatal: No config space access function found\n");
	dmi_check_pciprobe();
	dmi_check_skip_isa_align();
	return 0;
}
arch_initcall(pci_arch_init);

/* Bus 0 scanned through the port accessors, without firmware help. */
static int pci_legacy_init(void)
{
	if (!raw_pci_ops) {
		pr_info("PCI: System does not support PCI\n");
		return 0;
	}
	pr_info("PCI: Probing PCI hardware\n");
	pcibios_scan_root(0);
	return 0;
}

extern "C" int pcibios_init(void)
{
	if (!raw_pci_ops && !raw_pci_ext_ops) {
		pr_warn("PCI: System does not support PCI\n");
		return 0;
	}
	pcibios_set_cache_line_size();
	/* What firmware placed stays where it is; the rest is placed at "fs" time. */
	pcibios_resource_survey();
	if (pci_bf_sort >= pci_force_bf)
		pci_sort_breadthfirst();
	return 0;
}

/*
 * Without the ACPI interpreter there is no platform root-bridge
 * enumeration, so the legacy scan always runs.
 */
static int pci_subsys_init(void)
{
	pci_legacy_init();
	/* Peer root buses up to the last bus the platform knows of. */
	if (pcibios_last_bus > 0 && pcibios_last_bus < 256)
		for (int n = 0; n <= pcibios_last_bus; n++)
			pcibios_scan_specific_bus(n);
	/* Pins get their interrupts once the router and every function can be looked up. */
	x86_init.pci.init_irq();
	pcibios_init();
	return 0;
}
subsys_initcall(pci_subsys_init);
