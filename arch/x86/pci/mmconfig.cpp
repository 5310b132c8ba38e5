/*
 * Memory-mapped configuration space: the windows of the firmware's MCFG
 * table (1 MiB per bus, 4 KiB per function), accepted only where the
 * memory map reserves them, mapped uncached and read without a lock.
 */
#include <asm/pci_x86.h>
#include <asm/e820.h>
#include <asm/io.h>
#include <varno/acpi.h>
#include <varno/pci.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/init.h>

extern "C" {
constinit int pcibios_last_bus = -1;
LIST_HEAD(pci_mmcfg_list);
}
static DEFINE_MUTEX(pci_mmcfg_lock);
static constinit bool pci_mmcfg_running_state;

static void pci_mmcfg_arch_unmap(struct pci_mmcfg_region *cfg)
{
	if (cfg && cfg->virt) {
		iounmap(cfg->virt + (static_cast<unsigned long>(cfg->start_bus) << 20));
		cfg->virt = nullptr;
	}
}

static int pci_mmcfg_arch_map(struct pci_mmcfg_region *cfg)
{
	unsigned long size = static_cast<unsigned long>(cfg->end_bus - cfg->start_bus + 1) << 20;
	auto *addr = static_cast<char *>(
		ioremap_nocache(cfg->address + (static_cast<u64>(cfg->start_bus) << 20), size));
	if (!addr) {
		pr_err("PCI: can't map MMCONFIG at %pR\n", &cfg->res);
		return -ENOMEM;
	}
	cfg->virt = addr - (static_cast<unsigned long>(cfg->start_bus) << 20);
	return 0;
}

static void set_window_range(struct pci_mmcfg_region *cfg)
{
	cfg->res.start = cfg->address + (static_cast<u64>(cfg->start_bus) << 20);
	cfg->res.end = cfg->address + (static_cast<u64>(cfg->end_bus + 1) << 20) - 1;
	snprintf(cfg->name, sizeof(cfg->name), "PCI MMCONFIG %04x [bus %02x-%02x]", cfg->segment, cfg->start_bus,
		 cfg->end_bus);
}

static struct pci_mmcfg_region *pci_mmconfig_alloc(int segment, int start, int end, u64 addr)
{
	if (!addr)
		return nullptr;
	auto *cfg = static_cast<struct pci_mmcfg_region *>(kzalloc(sizeof(struct pci_mmcfg_region), GFP_KERNEL));
	if (!cfg)
		return nullptr;
	cfg->address = addr;
	cfg->segment = static_cast<u16>(segment);
	cfg->start_bus = static_cast<u8>(start);
	cfg->end_bus = static_cast<u8>(end);
	set_window_range(cfg);
	cfg->res.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
	cfg->res.name = cfg->name;
	return cfg;
}

static void list_add_sorted(struct pci_mmcfg_region *add)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		if (cfg->segment > add->segment || (cfg->segment == add->segment && cfg->start_bus >= add->start_bus)) {
			list_add_tail_rcu(&add->list, &cfg->list);
			return;
		}
	list_add_tail_rcu(&add->list, &pci_mmcfg_list);
}

extern "C" {

struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr)
{
	struct pci_mmcfg_region *cfg = pci_mmconfig_alloc(segment, start, end, addr);
	if (!cfg)
		return nullptr;
	{
		MutexGuard guard(pci_mmcfg_lock);
		list_add_sorted(cfg);
	}
	pr_info("PCI: MMCONFIG for domain %04x [bus %02x-%02x] at %pR (base %#lx)\n", segment, start, end, &cfg->res,
		static_cast<unsigned long>(addr));
	return cfg;
}

struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry_rcu(cfg, &pci_mmcfg_list, list)
		if (cfg->segment == segment && cfg->start_bus <= bus && bus <= cfg->end_bus)
			return cfg;
	return nullptr;
}

void pci_mmcfg_free_all(void)
{
	struct pci_mmcfg_region *cfg, *tmp;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		pci_mmcfg_arch_unmap(cfg);
	list_for_each_entry_safe(cfg, tmp, &pci_mmcfg_list, list) {
		if (cfg->res.parent)
			release_resource(&cfg->res);
		list_del(&cfg->list);
		kfree(cfg);
	}
}

} // extern "C"

static char *pci_dev_base(unsigned int seg, unsigned int bus, unsigned int devfn)
{
	struct pci_mmcfg_region *cfg = pci_mmconfig_lookup(static_cast<int>(seg), static_cast<int>(bus));
	if (cfg && cfg->virt)
		return cfg->virt + ((bus << 20) | (devfn << 12));
	return nullptr;
}

/* One access of exactly the asked width through the accumulator, as some chipsets require. */
static inline u32 mmio_config_read(const char *addr, int len)
{
	u32 v = 0;
	switch (len) {
	case 1: {
		u8 b;
		asm volatile("movb (%1),%%al" : "=a"(b) : "r"(addr) : "memory");
		v = b;
		break;
	}
	case 2: {
		u16 w;
		asm volatile("movw (%1),%%ax" : "=a"(w) : "r"(addr) : "memory");
		v = w;
		break;
	}
	case 4:
		asm volatile("movl (%1),%%eax" : "=a"(v) : "r"(addr) : "memory");
		break;
	}
	return v;
}

static inline void mmio_config_write(char *addr, int len, u32 value)
{
	switch (len) {
	case 1:
		asm volatile("movb %%al,(%1)" : : "a"(static_cast<u8>(value)), "r"(addr) : "memory");
		break;
	case 2:
		asm volatile("movw %%ax,(%1)" : : "a"(static_cast<u16>(value)), "r"(addr) : "memory");
		break;
	case 4:
		asm volatile("movl %%eax,(%1)" : : "a"(value), "r"(addr) : "memory");
		break;
	}
}

/* The window list is read under RCU only, so these run in any context. */
static int pci_mmcfg_access(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value,
			    bool write)
{
	int ret = 0;
	if (devfn > 255 || bus > 255 || reg < 0 || reg > 4095) {
		ret = -EINVAL;
	} else {
		rcu_read_lock();
		char *addr = pci_dev_base(seg, bus, devfn);
		if (!addr)
			ret = -EINVAL;
		else if (write)
			mmio_config_write(addr + reg, len, *value);
		else if (len == 1 || len == 2 || len == 4)
			*value = mmio_config_read(addr + reg, len);
		rcu_read_unlock();
	}
	if (ret && !write)
		*value = ~0U;
	return ret;
}

extern "C" {

int pci_mmcfg_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	return pci_mmcfg_access(seg, bus, devfn, reg, len, value, false);
}

int pci_mmcfg_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	return pci_mmcfg_access(seg, bus, devfn, reg, len, &value, true);
}

constinit const struct pci_raw_ops pci_mmcfg = {.read = pci_mmcfg_read, .write = pci_mmcfg_write};

} // extern "C"

static int pci_mmcfg_arch_init(void)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		if (pci_mmcfg_arch_map(cfg)) {
			list_for_each_entry(cfg, &pci_mmcfg_list, list)
				pci_mmcfg_arch_unmap(cfg);
			return 0;
		}
	raw_pci_ext_ops = &pci_mmcfg;
	return 1;
}

/*
 * A window counts as reserved when the memory map marks it reserved, or at
 * least its first 16 MiB or more (the window then shrinks to what is).
 */
static bool pci_mmcfg_check_reserved(struct pci_mmcfg_region *cfg)
{
	if (pci_mmcfg_running_state)
		return true;
	if (!raw_pci_ops)
		return false;
	u64 old_size = resource_size(&cfg->res), size = old_size;
	while (!e820_all_mapped(cfg->res.start, cfg->res.start + size, E820_RESERVED)) {
		size >>= 1;
		if (size < (16UL << 20))
			break;
	}
	if (size < (16UL << 20) && size != old_size)
		return false;
	pr_info("PCI: MMCONFIG at %pR reserved in %s\n", &cfg->res, "E820");
	if (old_size != size) {
		cfg->end_bus = static_cast<u8>(cfg->start_bus + (size >> 20) - 1);
		set_window_range(cfg);
		pr_info("PCI: MMCONFIG for %04x [bus%02x-%02x] at %pR (base %#lx) (size reduced!)\n", cfg->segment,
			cfg->start_bus, cfg->end_bus, &cfg->res, static_cast<unsigned long>(cfg->address));
	}
	return true;
}

static void __pci_mmcfg_init(void)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		if (!pci_mmcfg_check_reserved(cfg)) {
			pr_info("PCI: not using MMCONFIG\n");
			pci_mmcfg_free_all();
			break;
		}
	if (list_empty(&pci_mmcfg_list))
		return;
	if (pcibios_last_bus < 0) {
		const struct pci_mmcfg_region *last = nullptr;
		list_for_each_entry(cfg, &pci_mmcfg_list, list) {
			if (cfg->segment)
				break;
			last = cfg;
		}
		if (last)
			pcibios_last_bus = last->end_bus;
	}
	if (pci_mmcfg_arch_init()) {
		pci_probe = (pci_probe & ~PCI_PROBE_MASK) | PCI_PROBE_MMCONF;
	} else {
		pci_mmcfg_free_all();
	}
}

struct [[gnu::packed]] acpi_mcfg_allocation {
	u64 address;
	u16 pci_segment;
	u8 start_bus_number;
	u8 end_bus_number;
	u32 reserved;
};
static_assert(sizeof(struct acpi_mcfg_allocation) == 16);

/* Addresses above 4 GiB are taken only from tables known to get them right. */
static bool acpi_mcfg_check_entry(const struct acpi_table_header *mcfg, const struct acpi_mcfg_allocation *cfg)
{
	if (cfg->address < 0xFFFFFFFF)
		return true;
	if (!strncmp(mcfg->oem_id, "SGI", 3))
		return true;
	/* The firmware's date (2010 or later with revision 1) is not known here. */
	pr_err("PCI: MCFG region for %04x [bus %02x-%02x] at %#llx is above 4GB, ignored\n", cfg->pci_segment,
	       cfg->start_bus_number, cfg->end_bus_number, static_cast<unsigned long long>(cfg->address));
	return false;
}

extern "C" int pci_parse_mcfg(struct acpi_table_header *header)
{
	if (!header)
		return -EINVAL;
	pci_mmcfg_free_all();
	constexpr u32 head = sizeof(struct acpi_table_header) + 8;
	u32 entries = header->length > head ? (header->length - head) / sizeof(struct acpi_mcfg_allocation) : 0;
	if (!entries) {
		pr_err("PCI: MMCONFIG has no entries\n");
		return -ENODEV;
	}
	auto *base = reinterpret_cast<const char *>(header) + head;
	for (u32 i = 0; i < entries; i++) {
		struct acpi_mcfg_allocation cfg;
		memcpy(&cfg, base + i * sizeof(cfg), sizeof(cfg));
		if (!acpi_mcfg_check_entry(header, &cfg)) {
			pci_mmcfg_free_all();
			return -ENODEV;
		}
		if (!pci_mmconfig_add(cfg.pci_segment, cfg.start_bus_number, cfg.end_bus_number, cfg.address)) {
			pr_warn("PCI: no memory for MCFG entries\n");
			pci_mmcfg_free_all();
			return -ENOMEM;
		}
	}
	return 0;
}

extern "C" void pci_mmcfg_early_init(void)
{
	if (!(pci_probe & PCI_PROBE_MMCONF))
		return;
	struct acpi_table_header *mcfg = nullptr;
	if (acpi_get_table("MCFG", 1, &mcfg) != AE_OK || !mcfg)
		return;
	int ret = pci_parse_mcfg(mcfg);
	acpi_os_unmap_memory(mcfg, mcfg->length);
	if (ret)
		return;
	__pci_mmcfg_init();
}

/* Shows the windows in the memory resource tree once start-up is done. */
static int pci_mmcfg_late_insert_resources(void)
{
	pci_mmcfg_running_state = true;
	if (!(pci_probe & PCI_PROBE_MMCONF) || list_empty(&pci_mmcfg_list))
		return 1;
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		if (!cfg->res.parent)
			insert_resource(&iomem_resource, &cfg->res);
	return 0;
}
late_initcall(pci_mmcfg_late_insert_resources);
