/*
 * Memory-mapped configuration space: the windows of the firmware's MCFG
 * table (1 MiB per bus, 4 KiB per function), accepted only where the
 * memory map reserves them, mapped uncached and read without a lock.
 */
#include <asm/pci_x86.h>
#include <asm/e820.h>
#include <asm/io.h>
#include <varno/acpi.h>
#include <varno/apei.h>
#include <varno/device.h>
#include <varno/dmi.h>
#include <asm/msr.h>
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

/* Maps the buses a window covers, uncached; the caller keeps the address minus the buses below. */
static char *mcfg_ioremap(const struct pci_mmcfg_region *cfg)
{
	unsigned long size = static_cast<unsigned long>(cfg->end_bus - cfg->start_bus + 1) << 20;
	return static_cast<char *>(
		ioremap_nocache(cfg->address + (static_cast<u64>(cfg->start_bus) << 20), size));
}

static int pci_mmcfg_arch_map(struct pci_mmcfg_region *cfg)
{
	char *addr = mcfg_ioremap(cfg);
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

static void list_add_sorted(struct list_head *list, struct pci_mmcfg_region *add)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, list, list)
		if (cfg->segment > add->segment || (cfg->segment == add->segment && cfg->start_bus >= add->start_bus)) {
			list_add_tail_rcu(&add->list, &cfg->list);
			return;
		}
	list_add_tail_rcu(&add->list, list);
}

static struct pci_mmcfg_region *pci_mmconfig_add_to(struct list_head *list, int segment, int start, int end,
						     u64 addr)
{
	struct pci_mmcfg_region *cfg = pci_mmconfig_alloc(segment, start, end, addr);
	if (!cfg)
		return nullptr;
	{
		MutexGuard guard(pci_mmcfg_lock);
		list_add_sorted(list, cfg);
	}
	pr_info("PCI: MMCONFIG for domain %04x [bus %02x-%02x] at %pR (base %#lx)\n", segment, start, end, &cfg->res,
		static_cast<unsigned long>(addr));
	return cfg;
}

extern "C" {

struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr)
{
	return pci_mmconfig_add_to(&pci_mmcfg_list, segment, start, end, addr);
}

struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry_rcu(cfg, &pci_mmcfg_list, list)
		if (cfg->segment == segment && cfg->start_bus <= bus && bus <= cfg->end_bus)
			return cfg;
	return nullptr;
}

void pci_mmcfg_free_list(struct list_head *list)
{
	struct pci_mmcfg_region *cfg, *tmp;
	list_for_each_entry(cfg, list, list)
		pci_mmcfg_arch_unmap(cfg);
	list_for_each_entry_safe(cfg, tmp, list, list) {
		if (cfg->res.parent)
			release_resource(&cfg->res);
		list_del(&cfg->list);
		kfree(cfg);
	}
}

void pci_mmcfg_arch_free(void)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		pci_mmcfg_arch_unmap(cfg);
}

void free_all_mmcfg(void)
{
	pci_mmcfg_arch_free();
	pci_mmcfg_free_list(&pci_mmcfg_list);
}

int pci_mmcfg_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data)
{
	struct pci_mmcfg_region *cfg;
	int rc = 0;
	rcu_read_lock();
	list_for_each_entry_rcu(cfg, &pci_mmcfg_list, list) {
		rc = func(cfg->res.start, resource_size(&cfg->res), data);
		if (rc)
			break;
	}
	rcu_read_unlock();
	return rc;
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

static constinit bool pci_mmcfg_arch_init_failed;
/* A chipset probe found the windows: the MCFG table is not consulted later. */
static constinit int known_bridge;
static constinit bool mcp55_checked;

static int pci_mmcfg_arch_init(void)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		if (pci_mmcfg_arch_map(cfg)) {
			pci_mmcfg_arch_free();
			return 0;
		}
	raw_pci_ext_ops = &pci_mmcfg;
	return 1;
}

/*
 * Chipset registers that describe the window, for firmware without an
 * MCFG table. Each probe reads through the probe environment's accessors
 * and adds its windows to the environment's list.
 */
static u32 probe_read(const struct pci_mmcfg_probe_env *env, unsigned int bus, unsigned int devfn, int reg,
		      int len)
{
	u32 v = ~0U;
	if (env->ops->read(0, bus, devfn, reg, len, &v))
		return ~0U;
	return v;
}

static const char *pci_mmcfg_e7520(struct pci_mmcfg_probe_env *env)
{
	u32 win = probe_read(env, 0, PCI_DEVFN(0, 0), 0xce, 2) & 0xf000;
	if (win == 0x0000 || win == 0xf000)
		return nullptr;
	if (!pci_mmconfig_add_to(env->windows, 0, 0, 255, static_cast<u64>(win) << 16))
		return nullptr;
	return "Intel Corporation E7520 Memory Controller Hub";
}

static const char *pci_mmcfg_intel_945(struct pci_mmcfg_probe_env *env)
{
	u32 pciexbar = probe_read(env, 0, PCI_DEVFN(0, 0), 0x48, 4);
	if (!(pciexbar & 1))
		return nullptr;
	u32 mask, len;
	switch ((pciexbar >> 1) & 3) {
	case 0:
		mask = 0xf0000000U;
		len = 0x10000000U;
		break;
	case 1:
		mask = 0xf8000000U;
		len = 0x08000000U;
		break;
	case 2:
		mask = 0xfc000000U;
		len = 0x04000000U;
		break;
	default:
		return nullptr;
	}
	u32 base = pciexbar & mask;
	/* The window must be 256 MiB aligned and leave room below 4 GiB. */
	if (base & 0x0fffffffU)
		return nullptr;
	if (base >= 0xf0000000U)
		return nullptr;
	if (!pci_mmconfig_add_to(env->windows, 0, 0, static_cast<int>((len >> 20) - 1), base))
		return nullptr;
	return "Intel Corporation 945G/GZ/P/PL Express Memory Controller Hub";
}

static const char *pci_mmcfg_amd_fam10h(struct pci_mmcfg_probe_env *env)
{
	if (!(env->probe_flags & PCI_CHECK_ENABLE_AMD_MMCONF))
		return nullptr;
	u64 msr;
	if (env->read_msr(MSR_FAM10H_MMIO_CONF_BASE, &msr))
		return nullptr;
	if (!(msr & FAM10H_MMIO_CONF_ENABLE))
		return nullptr;
	u64 base = msr & (FAM10H_MMIO_CONF_BASE_MASK << FAM10H_MMIO_CONF_BASE_SHIFT);
	unsigned int busnbits = (msr >> FAM10H_MMIO_CONF_BUSRANGE_SHIFT) & FAM10H_MMIO_CONF_BUSRANGE_MASK;
	if (!busnbits)
		return nullptr;
	unsigned int segnbits = 0;
	if (busnbits > 8) {
		segnbits = busnbits - 8;
		busnbits = 8;
	}
	int end_bus = (1 << busnbits) - 1;
	for (int i = 0; i < (1 << segnbits); i++)
		if (!pci_mmconfig_add_to(env->windows, i, 0, end_bus, base + (static_cast<u64>(i) << 28))) {
			pci_mmcfg_free_list(env->windows);
			return nullptr;
		}
	return "AMD Family 10h NB";
}

static const char *pci_mmcfg_nvidia_mcp55(struct pci_mmcfg_probe_env *env)
{
	static const u32 extcfg_base_mask[] = {0x7ff8, 0x7ffc, 0x7ffe, 0x7fff};
	static const int extcfg_sizebus[] = {0x100, 0x80, 0x40, 0x20};
	if (!env->acpi_off || !list_empty(env->windows) || env->mcp55_checked)
		return nullptr;
	env->mcp55_checked = true;
	bool added = false;
	for (unsigned int bus = 0; bus < 256; bus++) {
		u32 l = probe_read(env, bus, PCI_DEVFN(0, 0), 0, 4);
		if ((l & 0xffff) != 0x10de || (l >> 16) != 0x0369)
			continue;
		u32 extcfg = probe_read(env, bus, PCI_DEVFN(0, 0), 0x90, 4);
		if (!(extcfg & 0x80000000U))
			continue;
		int start = (extcfg >> 16) & 0xff;
		unsigned int index = (extcfg >> 28) & 3;
		u64 base = static_cast<u64>(extcfg & extcfg_base_mask[index]) << 25;
		/* An end past bus 255 wraps below the start; the end-bus repair makes it 255. */
		int end = start + extcfg_sizebus[index] - 1;
		if (pci_mmconfig_add_to(env->windows, 0, start, end, base))
			added = true;
	}
	return added ? "nVidia MCP55" : nullptr;
}

struct pci_mmcfg_hostbridge_probe {
	u32 bus, devfn, vendor, device;
	const char *(*probe)(struct pci_mmcfg_probe_env *env);
};

static const struct pci_mmcfg_hostbridge_probe pci_mmcfg_probes[] = {
	{0, PCI_DEVFN(0, 0), 0x8086, 0x3590, pci_mmcfg_e7520},
	{0, PCI_DEVFN(0, 0), 0x8086, 0x2770, pci_mmcfg_intel_945},
	{0, PCI_DEVFN(0x18, 0), 0x1022, 0x1200, pci_mmcfg_amd_fam10h},
	{0xff, PCI_DEVFN(0, 0), 0x1022, 0x1200, pci_mmcfg_amd_fam10h},
	{0, PCI_DEVFN(0, 0), 0x10de, 0x0369, pci_mmcfg_nvidia_mcp55},
};

/* A window found from chipset registers may overlap the next or end below its start. */
static void pci_mmcfg_check_end_bus_number(struct list_head *windows)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, windows, list) {
		if (cfg->end_bus < cfg->start_bus) {
			cfg->end_bus = 255;
			set_window_range(cfg);
		}
		if (cfg->list.next == windows)
			break;
		struct pci_mmcfg_region *next = list_entry(cfg->list.next, struct pci_mmcfg_region, list);
		if (cfg->end_bus >= next->start_bus) {
			cfg->end_bus = static_cast<u8>(next->start_bus - 1);
			set_window_range(cfg);
		}
	}
}

extern "C" int pci_mmcfg_probe_hostbridges(struct pci_mmcfg_probe_env *env)
{
	pci_mmcfg_free_list(env->windows);
	for (const struct pci_mmcfg_hostbridge_probe &p : pci_mmcfg_probes) {
		u32 l = probe_read(env, p.bus, p.devfn, 0, 4);
		if ((l & 0xffff) != p.vendor || (l >> 16) != p.device)
			continue;
		const char *name = p.probe(env);
		if (name)
			pr_info("PCI: %s with MMCONFIG support\n", name);
	}
	pci_mmcfg_check_end_bus_number(env->windows);
	return !list_empty(env->windows);
}

static int pci_mmcfg_check_hostbridge(void)
{
	if (!raw_pci_ops)
		return 0;
	struct pci_mmcfg_probe_env env = {
		.ops = raw_pci_ops,
		.read_msr = rdmsrl_safe,
		.windows = &pci_mmcfg_list,
		.probe_flags = pci_probe,
		.acpi_off = acpi_disabled != 0,
		.mcp55_checked = mcp55_checked,
	};
	int found = pci_mmcfg_probe_hostbridges(&env);
	mcp55_checked = env.mcp55_checked;
	return found;
}

extern "C" {

/* The memory map's check, in the form the window check calls. */
static bool e820_is_reserved(u64 start, u64 end, unsigned int type)
{
	return e820_all_mapped(start, end, type);
}

/*
 * A window counts as reserved when is_reserved says the whole of it is,
 * or at least its first 16 MiB or more (the window then shrinks to what
 * is). A smaller window is taken only when reserved whole.
 */
bool is_mmconf_reserved(check_reserved_t is_reserved, struct pci_mmcfg_region *cfg, struct device *dev,
			int with_e820)
{
	const char *method = with_e820 ? "E820" : "ACPI motherboard resources";
	u64 addr = cfg->res.start;
	u64 old_size = resource_size(&cfg->res), size = old_size;
	while (!is_reserved(addr, addr + size, E820_RESERVED)) {
		size >>= 1;
		if (size < (16UL << 20))
			break;
	}
	if (size < (16UL << 20) && size != old_size)
		return false;
	if (dev)
		dev_info(dev, "MMCONFIG at %pR reserved in %s\n", &cfg->res, method);
	else
		pr_info("PCI: MMCONFIG at %pR reserved in %s\n", &cfg->res, method);
	if (old_size != size) {
		cfg->end_bus = static_cast<u8>(cfg->start_bus + (size >> 20) - 1);
		set_window_range(cfg);
		if (dev)
			dev_info(dev, "MMCONFIG at %pR (base %#lx) (size reduced!)\n", &cfg->res,
				 static_cast<unsigned long>(cfg->address));
		else
			pr_info("PCI: MMCONFIG for %04x [bus%02x-%02x] at %pR (base %#lx) (size reduced!)\n",
				cfg->segment, cfg->start_bus, cfg->end_bus, &cfg->res,
				static_cast<unsigned long>(cfg->address));
	}
	return true;
}

} // extern "C"

/*
 * The motherboard-resource check (the _CRS of the PNP0C01/PNP0C02 devices)
 * needs the ACPI interpreter, which this kernel does not have: only the
 * memory map is consulted, and windows added at run time are trusted.
 */
static bool pci_mmcfg_check_reserved(struct device *dev, struct pci_mmcfg_region *cfg, int early)
{
	(void)early;
	if (pci_mmcfg_running_state)
		return true;
	if (raw_pci_ops)
		return is_mmconf_reserved(e820_is_reserved, cfg, dev, 1);
	return false;
}

static void pci_mmcfg_reject_broken(int early)
{
	struct pci_mmcfg_region *cfg;
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		if (!pci_mmcfg_check_reserved(nullptr, cfg, early)) {
			pr_info("PCI: not using MMCONFIG\n");
			free_all_mmcfg();
			return;
		}
}

static void __pci_mmcfg_init(int early)
{
	pci_mmcfg_reject_broken(early);
	if (list_empty(&pci_mmcfg_list))
		return;
	if (pcibios_last_bus < 0) {
		const struct pci_mmcfg_region *last = nullptr;
		struct pci_mmcfg_region *cfg;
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
		free_all_mmcfg();
		pci_mmcfg_arch_init_failed = true;
	}
}

static_assert(sizeof(struct acpi_mcfg_allocation) == 16);

/*
 * Addresses above 4 GiB are taken only from tables known to get them
 * right: SGI's, and those of revision 1 or later from firmware dated 2010
 * or later.
 */
extern "C" bool acpi_mcfg_check_entry(const struct acpi_table_header *mcfg, const struct acpi_mcfg_allocation *cfg)
{
	if (cfg->address < 0xFFFFFFFF)
		return true;
	if (!strncmp(mcfg->oem_id, "SGI", 3))
		return true;
	if (mcfg->revision >= 1) {
		int year;
		if (dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr) && year >= 2010)
			return true;
	}
	pr_err("PCI: MCFG region for %04x [bus %02x-%02x] at %#llx is above 4GB, ignored\n", cfg->pci_segment,
	       cfg->start_bus_number, cfg->end_bus_number, static_cast<unsigned long long>(cfg->address));
	return false;
}

extern "C" int pci_parse_mcfg(struct acpi_table_header *header)
{
	if (!header)
		return -EINVAL;
	free_all_mmcfg();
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
			free_all_mmcfg();
			return -ENODEV;
		}
		if (!pci_mmconfig_add(cfg.pci_segment, cfg.start_bus_number, cfg.end_bus_number, cfg.address)) {
			pr_warn("PCI: no memory for MCFG entries\n");
			free_all_mmcfg();
			return -ENOMEM;
		}
	}
	return 0;
}

static int pci_mmcfg_parse_table(void)
{
	struct acpi_table_header *mcfg = nullptr;
	if (acpi_get_table("MCFG", 1, &mcfg) != AE_OK || !mcfg)
		return -ENODEV;
	int ret = pci_parse_mcfg(mcfg);
	acpi_os_unmap_memory(mcfg, mcfg->length);
	return ret;
}

extern "C" void pci_mmcfg_early_init(void)
{
	if (!(pci_probe & PCI_PROBE_MMCONF))
		return;
	if (pci_mmcfg_check_hostbridge())
		known_bridge = 1;
	else
		pci_mmcfg_parse_table();
	__pci_mmcfg_init(1);
	arch_apei_filter_addr = pci_mmcfg_for_each_region;
}

extern "C" void pci_mmcfg_late_init(void)
{
	/* Nothing to do when off, when a chipset said where, or when the early set-up took over. */
	if (!(pci_probe & PCI_PROBE_MMCONF) || known_bridge)
		return;
	if (!(pci_probe & (PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2)))
		return;
	if (pci_mmcfg_parse_table())
		return;
	__pci_mmcfg_init(0);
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

extern "C" {

/* A window a host bridge reports when it is added at run time. */
int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, phys_addr_t addr)
{
	if (!(pci_probe & PCI_PROBE_MMCONF) || pci_mmcfg_arch_init_failed)
		return -ENODEV;
	if (start > end)
		return -EINVAL;
	MutexGuard guard(pci_mmcfg_lock);
	struct pci_mmcfg_region *cfg = pci_mmconfig_lookup(seg, start);
	if (cfg) {
		if (cfg->end_bus < end)
			dev_info(dev, "[Firmware Info]: MMCONFIG for domain %04x [bus %02x-%02x] only partially covers "
				      "this bridge\n",
				 cfg->segment, cfg->start_bus, cfg->end_bus);
		return -EEXIST;
	}
	if (!addr)
		return -EINVAL;
	cfg = pci_mmconfig_alloc(seg, start, end, addr);
	if (!cfg) {
		dev_warn(dev, "fail to add MMCONFIG (out of memory)\n");
		return -ENOMEM;
	}
	int rc = -EBUSY;
	if (!pci_mmcfg_check_reserved(dev, cfg, 0)) {
		dev_warn(dev, "[Firmware Bug]: MMCONFIG %pR isn't reserved\n", &cfg->res);
	} else {
		struct resource *tmp = nullptr;
		if (pci_mmcfg_running_state)
			tmp = insert_resource_conflict(&iomem_resource, &cfg->res);
		if (tmp) {
			dev_warn(dev, "MMCONFIG %pR conflicts with %s %pR\n", &cfg->res, tmp->name, tmp);
		} else if (pci_mmcfg_arch_map(cfg)) {
			dev_warn(dev, "fail to map MMCONFIG %pR.\n", &cfg->res);
		} else {
			list_add_sorted(&pci_mmcfg_list, cfg);
			dev_info(dev, "MMCONFIG at %pR (base %#lx)\n", &cfg->res, static_cast<unsigned long>(addr));
			return 0;
		}
	}
	if (cfg->res.parent)
		release_resource(&cfg->res);
	kfree(cfg);
	return rc;
}

int pci_mmconfig_delete(u16 seg, u8 start, u8 end)
{
	struct pci_mmcfg_region *cfg;
	MutexGuard guard(pci_mmcfg_lock);
	list_for_each_entry(cfg, &pci_mmcfg_list, list)
		if (cfg->segment == seg && cfg->start_bus == start && cfg->end_bus == end) {
			list_del_rcu(&cfg->list);
			synchronize_rcu();
			pci_mmcfg_arch_unmap(cfg);
			if (cfg->res.parent)
				release_resource(&cfg->res);
			kfree(cfg);
			return 0;
		}
	return -ENOENT;
}

} // extern "C"
