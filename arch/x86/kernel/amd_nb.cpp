/*
 * AMD northbridges: the misc and link PCI functions of every node, found
 * once and kept in node order; the GART flush of all nodes; the L3
 * subcache partitioning; the extended-configuration window the MSR
 * announces; and the recognition of a northbridge before the PCI core runs.
 */
#define pr_fmt(fmt) "amd_nb: " fmt

#include <varno/types.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <asm/amd_nb.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/topology.h>

constexpr u16 PCI_VENDOR_AMD = 0x1022;

extern "C" {

const struct pci_device_id amd_nb_misc_ids[] = {
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x1103) }, /* family 0fh */
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x1203) }, /* family 10h */
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x1603) }, /* family 15h */
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x1403) }, /* family 15h, models 10h-1fh */
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x141d) }, /* family 15h, models 30h-3fh */
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x1573) }, /* family 15h, models 60h-6fh */
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x1533) }, /* family 16h */
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x1583) }, /* family 16h, models 30h-3fh */
	{},
};
EXPORT_SYMBOL(amd_nb_misc_ids);

struct amd_northbridge_info amd_northbridges;
EXPORT_SYMBOL(amd_northbridges);

}

namespace {

const struct pci_device_id amd_nb_link_ids[] = {
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x1604) },
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x141e) },
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x1574) },
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x1534) },
	{ PCI_DEVICE(PCI_VENDOR_AMD, 0x1584) },
	{},
};

constexpr int GART_CACHE_CTL = 0x9c, BAN_MODE = 0x1b8, L3_SUBCACHE = 0x1d4;
constexpr u32 BAN_BITS = 0x180000;

constinit u32 *flush_words;
DEFINE_SPINLOCK(gart_lock);

/* The link register's value after reset, and the BAN bits of the misc function, kept at the first change. */
constinit u32 subcache_reset;
constinit u32 ban;

} // namespace

extern "C" {

struct pci_dev *next_northbridge(struct pci_dev *dev, const struct pci_device_id *ids)
{
	do {
		dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev);
		if (!dev)
			break;
	} while (!pci_match_id(ids, dev));
	return dev;
}

int amd_cache_northbridges(void)
{
	if (amd_northbridges.num)
		return 0;

	u16 n = 0;
	struct pci_dev *misc = nullptr;
	while ((misc = next_northbridge(misc, amd_nb_misc_ids)) != nullptr)
		n++;
	if (!n)
		return -ENODEV;

	auto *nb = static_cast<struct amd_northbridge *>(kcalloc(n, sizeof(struct amd_northbridge), GFP_KERNEL));
	if (!nb)
		return -ENOMEM;
	amd_northbridges.nb = nb;
	amd_northbridges.num = n;

	/*
	 * Every stored device holds the reference its search took. The search
	 * drops the reference of the device it starts after, so it is handed
	 * one of its own: the stored one stays, and a search that finds no
	 * further link function cannot drop the last one found twice.
	 */
	struct pci_dev *link = nullptr;
	misc = nullptr;
	for (u16 i = 0; i != n; i++) {
		nb[i].misc = misc = next_northbridge(misc ? pci_dev_get(misc) : nullptr, amd_nb_misc_ids);
		/* A node without a link function keeps an empty one; the search stays at the last found. */
		struct pci_dev *l = next_northbridge(link ? pci_dev_get(link) : nullptr, amd_nb_link_ids);
		if (l)
			link = l;
		nb[i].link = l;
	}

	const struct cpuinfo_x86 &c = boot_cpu_data;
	if (c.x86 == 0xf || c.x86 == 0x10 || (c.x86 == 0x15 && c.x86_model < 0x10))
		amd_northbridges.flags |= AMD_NB_GART;

	/* Without an L3 cache there is nothing to disable or partition. */
	if (!cpuid_edx(0x80000006))
		return 0;
	if (c.x86 == 0x10 && c.x86_model >= 0x8 && (c.x86_model > 0x9 || c.x86_mask >= 0x1))
		amd_northbridges.flags |= AMD_NB_L3_INDEX_DISABLE;
	if (c.x86 == 0x15)
		amd_northbridges.flags |= AMD_NB_L3_INDEX_DISABLE | AMD_NB_L3_PARTITIONING;
	return 0;
}
EXPORT_SYMBOL_GPL(amd_cache_northbridges);

bool early_is_amd_nb(u32 device)
{
	const u16 vendor = device & 0xffff;
	const u16 dev = device >> 16;
	for (const struct pci_device_id *id = amd_nb_misc_ids; id->vendor; id++)
		if (vendor == id->vendor && dev == id->device)
			return true;
	return false;
}

struct resource *amd_get_mmconfig_range(struct resource *res)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD || boot_cpu_data.x86 < 0x10)
		return nullptr;

	u64 msr;
	rdmsrl(MSR_FAM10H_MMIO_CONF_BASE, msr);
	if (!(msr & FAM10H_MMIO_CONF_ENABLE))
		return nullptr;

	const u64 base = msr & (FAM10H_MMIO_CONF_BASE_MASK << FAM10H_MMIO_CONF_BASE_SHIFT);
	const unsigned int segn_busn_bits = (msr >> FAM10H_MMIO_CONF_BUSRANGE_SHIFT) & FAM10H_MMIO_CONF_BUSRANGE_MASK;
	res->flags = IORESOURCE_MEM;
	res->start = base;
	res->end = base + (1ULL << (segn_busn_bits + 20)) - 1;
	return res;
}

int amd_get_subcaches(int cpu)
{
	struct amd_northbridge *nb = node_to_amd_nb(amd_get_nb_id(cpu));
	/* A node without a link function has no subcache register to read. */
	if (!nb || !nb->link || !amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
		return 0;
	u32 mask = 0;
	pci_read_config_dword(nb->link, L3_SUBCACHE, &mask);
	const unsigned int cuid = topology_core_id(cpu);
	return (mask >> ((4 * cuid) % 32)) & 0xf;
}

int amd_set_subcaches(int cpu, unsigned long mask)
{
	struct amd_northbridge *nb = node_to_amd_nb(amd_get_nb_id(cpu));
	if (!nb || !nb->link || !amd_nb_has_feature(AMD_NB_L3_PARTITIONING) || mask > 0xf)
		return -EINVAL;

	/* The first change remembers what to return to. */
	if (subcache_reset == 0) {
		pci_read_config_dword(nb->link, L3_SUBCACHE, &subcache_reset);
		pci_read_config_dword(nb->misc, BAN_MODE, &ban);
		ban &= BAN_BITS;
	}

	u32 reg;
	/* Partitioned, the cache must not be in BAN mode. */
	if (mask != 0xf) {
		pci_read_config_dword(nb->misc, BAN_MODE, &reg);
		pci_write_config_dword(nb->misc, BAN_MODE, reg & ~BAN_BITS);
	}

	const unsigned int cuid = topology_core_id(cpu);
	const u32 value = (static_cast<u32>(mask) << ((4 * cuid) % 32)) | ((0xfu ^ (1u << cuid)) << 26);
	pci_write_config_dword(nb->link, L3_SUBCACHE, value);

	pci_read_config_dword(nb->link, L3_SUBCACHE, &reg);
	if (reg == subcache_reset) {
		pci_read_config_dword(nb->misc, BAN_MODE, &reg);
		pci_write_config_dword(nb->misc, BAN_MODE, (reg & ~BAN_BITS) | ban);
	}
	return 0;
}

void amd_flush_garts(void)
{
	if (!amd_nb_has_feature(AMD_NB_GART))
		return;

	/* Every node's flush is started before any is waited for. */
	unsigned long flags;
	spin_lock_irqsave(&gart_lock, flags);
	int flushed = 0;
	for (int i = 0; i < amd_nb_num(); i++) {
		pci_write_config_dword(node_to_amd_nb(i)->misc, GART_CACHE_CTL, flush_words[i] | 1);
		flushed++;
	}
	for (int i = 0; i < amd_nb_num(); i++) {
		u32 w;
		for (;;) {
			pci_read_config_dword(node_to_amd_nb(i)->misc, GART_CACHE_CTL, &w);
			if (!(w & 1))
				break;
			cpu_relax();
		}
	}
	spin_unlock_irqrestore(&gart_lock, flags);
	if (!flushed)
		pr_notice("nothing to flush?\n");
}
EXPORT_SYMBOL_GPL(amd_flush_garts);

int init_amd_nbs(void)
{
	amd_cache_northbridges();

	if (!amd_nb_has_feature(AMD_NB_GART))
		return 0;
	/* A repeated call replaces the words rather than losing them. */
	kfree(flush_words);
	flush_words = static_cast<u32 *>(kmalloc_array(amd_nb_num(), sizeof(u32), GFP_KERNEL));
	if (!flush_words) {
		amd_northbridges.flags &= ~AMD_NB_GART;
		pr_notice("Cannot initialize GART flush words, GART support disabled\n");
		return 0;
	}
	for (int i = 0; i != amd_nb_num(); i++)
		pci_read_config_dword(node_to_amd_nb(i)->misc, GART_CACHE_CTL, &flush_words[i]);
	return 0;
}
fs_initcall(init_amd_nbs);

} // extern "C"
