/*
 * AMD northbridges: which bus numbers, I/O ports and memory ranges each
 * node's HyperTransport links decode, read at start-up into root-bus
 * records (their NUMA nodes and windows), and extended configuration
 * access through port 0xCF8 switched on in every northbridge and on every
 * processor, also on processors brought online later.
 */
#include <asm/amd_nb.h>
#include <asm/pci_x86.h>
#include <asm/pci-direct.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/processor.h>
#include <varno/cpu.h>
#include <varno/init.h>
#include <varno/notifier.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/range.h>
#include <varno/smp.h>

namespace {

// Builds root-bus records on AMD processors from the first northbridge found, then turns on
// extended configuration access. The bus-number pass must come first, because it fills the list in
// which the port and memory passes look up a record by node and link. Both passes start from a
// pool of free address space and take out what is claimed; the rest goes to the default link.
// Hardware is reached through the callbacks in amd_bus_env, which the init code at the end fills
// with the real accessors. That init code then handles the northbridges, the online processors and
// the hotplug notifier, in that order.
constexpr int RANGE_NUM = 16;

struct pci_hostbridge_probe {
	u32 bus, slot, vendor, device;
};

const struct pci_hostbridge_probe hb_probes[] = {
	{0, 0x18, 0x1022, 0x1100}, {0, 0x18, 0x1022, 0x1200}, {0xff, 0, 0x1022, 0x1200},
	{0, 0x18, 0x1022, 0x1300}, {0, 0x18, 0x1022, 0x1600},
};

struct amd_nb_bus_dev_range {
	u8 bus, dev_base, dev_limit;
};

// dev_limit is exclusive, so the first entry scans slots 0x18 to 0x1f. The entry with dev_limit 0
// ends the table and must stay last.
const struct amd_nb_bus_dev_range amd_nb_bus_dev_ranges[] = {
	{0x00, 0x18, 0x20}, {0xff, 0x00, 0x20}, {0xfe, 0x00, 0x20}, {0, 0, 0},
};

// Returns the first record matching both numbers, or null when no bus-number register produced
// one; callers must handle null.
struct pci_root_info *find_pci_root_info(struct list_head *infos, int node, int link)
{
	struct pci_root_info *info;
	list_for_each_entry(info, infos, list)
		if (info->node == node && info->link == link)
			return info;
	return nullptr;
}

/* The family 10h configuration window, when the MSR has one switched on. */
bool amd_bus_mmconfig_range(const struct amd_bus_env *env, struct resource *res)
{
	// The family test comes first so that older processors are never asked for this MSR.
	if (env->family < 0x10)
		return false;
	u64 msr;
	// A nonzero return from read_msr means the read failed and msr holds nothing usable.
	if (env->read_msr(MSR_FAM10H_MMIO_CONF_BASE, &msr) || !(msr & FAM10H_MMIO_CONF_ENABLE))
		return false;
	u64 base = msr & (FAM10H_MMIO_CONF_BASE_MASK << FAM10H_MMIO_CONF_BASE_SHIFT);
	unsigned int bits = (msr >> FAM10H_MMIO_CONF_BUSRANGE_SHIFT) & FAM10H_MMIO_CONF_BUSRANGE_MASK;
	res->flags = IORESOURCE_MEM;
	res->start = base;
	// The field is a power of two in units of 1 MB, the configuration space of one bus: 8 gives 1
	// << 28, or 256 MB. The end is inclusive, hence the -1.
	res->end = base + (1ULL << (bits + 20)) - 1;
	return true;
}

// True only if type 1 access is enabled and early access has not been ruled out; testing both bits
// in one mask demands the first set and the second clear.
bool early_access_allowed(void)
{
	return (pci_probe & (PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY)) == PCI_PROBE_CONF1;
}

} // namespace

extern "C" int amd_bus_read_root_info(const struct amd_bus_env *env)
{
	const struct pci_hostbridge_probe *nb = nullptr;
	for (const pci_hostbridge_probe &p : hb_probes) {
		// Register 0 holds the vendor in the low half and the device in the high half. The first
		// match wins, and its bus and slot serve all later reads.
		u32 id = env->read(static_cast<u8>(p.bus), static_cast<u8>(p.slot), 0, 0);
		if ((id & 0xffff) == p.vendor && (id >> 16) == p.device) {
			nb = &p;
			break;
		}
	}
	if (!nb)
		return 0;
	const u8 bus = static_cast<u8>(nb->bus), slot = static_cast<u8>(nb->slot);

	for (int i = 0; i < 4; i++) {
		u32 reg = env->read(bus, slot, 1, static_cast<u8>(0xe0 + (i << 2)));
		/* Read and write enabled. */
		if ((reg & 7) != 3)
			continue;
		// For example, 0x3f000103 passes the test above and gives buses 0 to 0x3f on node 0, link
		// 1.
		int min_bus = (reg >> 16) & 0xff, max_bus = (reg >> 24) & 0xff;
		int node = (reg >> 4) & 0x07, link = (reg >> 8) & 0x03;
		alloc_pci_root_info_to(env->infos, min_bus, max_bus, node, link);
	}
	/* Newer machines describe their windows in firmware. */
	if (env->family > 0x11)
		return 0;

	int def_node = (env->read(bus, slot, 0, 0x60) >> 8) & 0x07;
	int def_link = (env->read(bus, slot, 0, 0x64) >> 8) & 0x03;
	// May be null if that link decodes no buses; unclaimed space is then given to no one.
	struct pci_root_info *def = find_pci_root_info(env->infos, def_node, def_link);

	// Entries are half open, while resources have inclusive ends, so the code adds 1 when
	// subtracting and takes 1 off when handing out leftovers. An end of 0 marks an unused slot.
	struct range range[RANGE_NUM] = {};
	/* I/O ports. */
	add_range(range, RANGE_NUM, 0, 0, 0xffff + 1);
	for (int i = 0; i < 4; i++) {
		u32 base = env->read(bus, slot, 1, static_cast<u8>(0xc0 + (i << 3)));
		u32 limit = env->read(bus, slot, 1, static_cast<u8>(0xc4 + (i << 3)));
		if (!(base & 3))
			continue;
		int node = limit & 0x07, link = (limit >> 4) & 0x03;
		// Granularity is 4 KB: base 0x1003 with limit 0x3010 gives ports 0x1000 to 0x3fff on node
		// 0, link 1.
		u64 start = base & 0xfff000, end = (limit & 0xfff000) | 0xfff;
		struct pci_root_info *info = find_pci_root_info(env->infos, node, link);
		if (!info)
			continue;
		pr_debug("node %d link %d: io port [%llx, %llx]\n", node, link, static_cast<unsigned long long>(start),
			 static_cast<unsigned long long>(end));
		// The registers can express more than the 64K ports that x86 has.
		if (end > 0xffff)
			end = 0xffff;
		update_res(info, start, end, IORESOURCE_IO, 1);
		subtract_range(range, RANGE_NUM, start, end + 1);
	}
	/* What no pair claimed belongs to the default link. */
	if (def)
		for (int i = 0; i < RANGE_NUM; i++)
			if (range[i].end)
				update_res(def, range[i].start, range[i].end - 1, IORESOURCE_IO, 1);

	/* Memory. */
	memset(range, 0, sizeof(range));
	// Leftovers for the default link can't reach beyond this upper bound.
	add_range(range, RANGE_NUM, 0, 0, 0xfd00000000ULL);
	u64 val = 0;
	env->read_msr(MSR_K8_TOP_MEM1, &val);
	u64 tom = val & (0xffffffULL << 23);
	pr_info("TOM: %016llx aka %lldM\n", static_cast<unsigned long long>(tom), static_cast<long long>(tom >> 20));
	// RAM below 4 GB is not bus space, so it leaves the pool before anything is handed out.
	if (tom < (1ULL << 32))
		subtract_range(range, RANGE_NUM, 0, tom);

	struct resource fam10h_mmconf_res = {}, *fam10h_mmconf = nullptr;
	u64 fam10h_mmconf_start = 0, fam10h_mmconf_end = 0;
	if (amd_bus_mmconfig_range(env, &fam10h_mmconf_res)) {
		fam10h_mmconf = &fam10h_mmconf_res;
		pr_debug("Fam 10h mmconf %pR\n", fam10h_mmconf);
		fam10h_mmconf_start = fam10h_mmconf->start;
		fam10h_mmconf_end = fam10h_mmconf->end;
		// Taken out up front, so the default link can't receive the window even when a pair lying
		// wholly inside it is dropped below.
		subtract_range(range, RANGE_NUM, fam10h_mmconf_start, fam10h_mmconf_end + 1);
	}

	for (int i = 0; i < 8; i++) {
		u32 base = env->read(bus, slot, 1, static_cast<u8>(0x80 + (i << 3)));
		u32 limit = env->read(bus, slot, 1, static_cast<u8>(0x84 + (i << 3)));
		if (!(base & 3))
			continue;
		int node = limit & 0x07, link = (limit >> 4) & 0x03;
		u64 start = static_cast<u64>(base & 0xffffff00) << 8;
		// The registers hold address bits from 16 up, so the cast must precede the shift or the
		// top bits are lost. Base 0x00e00003 with limit 0x00efff20 gives 0xe0000000 to 0xefffffff
		// on node 0, link 2.
		u64 end = (static_cast<u64>(limit & 0xffffff00) << 8) | 0xffff;
		struct pci_root_info *info = find_pci_root_info(env->infos, node, link);
		if (!info)
			continue;
		pr_debug("node %d link %d: mmio [%llx, %llx]", node, link, static_cast<unsigned long long>(start),
			 static_cast<unsigned long long>(end));
		/* The configuration window is not a window of the bus. */
		bool changed = false, split = false;
		if (fam10h_mmconf) {
			// With a window of 0xe0000000 to 0xefffffff, a range starting inside it now starts at
			// 0xf0000000. If its end is inside too, the next test moves that to 0xdfffffff,
			// leaving start above end: nothing remains.
			if (start >= fam10h_mmconf_start && start <= fam10h_mmconf_end) {
				start = fam10h_mmconf_end + 1;
				changed = true;
			}
			if (end >= fam10h_mmconf_start && end <= fam10h_mmconf_end) {
				end = fam10h_mmconf_start - 1;
				changed = true;
			}
			if (start < fam10h_mmconf_start && end > fam10h_mmconf_end) {
				/* It encloses the window: the part below stands alone. */
				u64 below_end = fam10h_mmconf_start - 1;
				update_res(info, start, below_end, IORESOURCE_MEM, 0);
				subtract_range(range, RANGE_NUM, start, below_end + 1);
				pr_cont(" ==> [%llx, %llx]", static_cast<unsigned long long>(start),
					static_cast<unsigned long long>(below_end));
				// The part above the window carries on as the current range and is recorded after
				// the checks.
				start = fam10h_mmconf_end + 1;
				changed = true;
				split = true;
			}
			if (changed) {
				if (start <= end) {
					pr_cont(" %s [%llx, %llx]", split ? "and" : "==>", static_cast<unsigned long long>(start),
						static_cast<unsigned long long>(end));
				} else {
					pr_cont("%s\n", split ? "" : " ==> none");
					continue;
				}
			}
		}
		update_res(info, start, end, IORESOURCE_MEM, 1);
		subtract_range(range, RANGE_NUM, start, end + 1);
		pr_cont("\n");
	}

	u64 syscfg = 0;
	// The second top of memory counts only while this enable bit is set; it bounds the RAM above 4
	// GB.
	if (!env->read_msr(MSR_K8_SYSCFG, &syscfg) && (syscfg & (1ULL << 21))) {
		env->read_msr(MSR_K8_TOP_MEM2, &val);
		u64 tom2 = val & (0xffffffULL << 23);
		pr_info("TOM2: %016llx aka %lldM\n", static_cast<unsigned long long>(tom2),
			static_cast<long long>(tom2 >> 20));
		subtract_range(range, RANGE_NUM, 1ULL << 32, tom2);
	}
	if (def)
		for (int i = 0; i < RANGE_NUM; i++)
			if (range[i].end)
				update_res(def, range[i].start, range[i].end - 1, IORESOURCE_MEM, 1);

	struct pci_root_info *info;
	list_for_each_entry(info, env->infos, list) {
		pr_debug("bus: %pR on node %x link %x\n", &info->busn, info->node, info->link);
		struct pci_root_res *root_res;
		list_for_each_entry(root_res, &info->resources, list)
			pr_debug("bus: %02x %pR\n", static_cast<unsigned int>(info->busn.start), &root_res->res);
	}
	return 0;
}

// Returns how many northbridges were seen, including those that already had the bit set. The scan
// stops after the first bus range that holds any.
extern "C" int amd_bus_enable_nb_ecs(const struct amd_bus_env *env)
{
	int found = 0;
	for (const amd_nb_bus_dev_range *r = amd_nb_bus_dev_ranges; r->dev_limit; r++) {
		for (u8 slot = r->dev_base; slot < r->dev_limit; slot++) {
			if (!early_is_amd_nb(env->read(r->bus, slot, 3, 0)))
				continue;
			found++;
			u32 reg = env->read(r->bus, slot, 3, 0x8c);
			// Bit 14 of this register is bit 46 of the MSR used in enable_pci_io_ecs, seen through
			// the upper 32-bit half.
			if (!(reg & (1u << 14)))
				env->write(r->bus, slot, 3, 0x8c, reg | (1u << 14));
		}
		if (found)
			break;
	}
	return found;
}

namespace {

// Returns -1 without touching the hardware when early access is not allowed; the caller carries on
// regardless.
int early_root_info_init(void)
{
	if (!early_access_allowed())
		return -1;
	struct amd_bus_env env = {read_pci_config, write_pci_config, rdmsrl_safe, boot_cpu_data.x86, &pci_root_infos};
	return amd_bus_read_root_info(&env);
}

/* Extended configuration access through 0xCF8 in this processor's northbridge configuration. */
void enable_pci_io_ecs(void *)
{
	u64 reg;
	if (rdmsrl_safe(MSR_AMD64_NB_CFG, &reg))
		return;
	if (!(reg & (1ULL << 46)))
		wrmsrl_safe(MSR_AMD64_NB_CFG, reg | (1ULL << 46));
}

int amd_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));
	switch (action) {
	case CPU_ONLINE:
	// The frozen variant covers processors brought back during resume.
	case CPU_ONLINE | CPU_TASKS_FROZEN:
		/* Waits: the access is on once the answer says so. */
		smp_call_function_single(cpu, enable_pci_io_ecs, nullptr, 1);
		break;
	default:
		break;
	}
	return 1; /* go on */
}

struct notifier_block amd_cpu_notifier = {.notifier_call = amd_cpu_notify, .next = nullptr, .priority = 0};

int amd_postcore_init(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
		return 0;
	early_root_info_init();
	if (boot_cpu_data.x86 < 0x10)
		return 0;
	if (early_access_allowed()) {
		// The record list can be null here because amd_bus_enable_nb_ecs never uses it.
		struct amd_bus_env env = {read_pci_config, write_pci_config, rdmsrl_safe, boot_cpu_data.x86, nullptr};
		amd_bus_enable_nb_ecs(&env);
	}
	// Holds off hotplug across the loop and the registration; otherwise a processor coming online
	// between them would be missed by both. The double-underscore registration is used because the
	// lock is already held.
	cpu_maps_update_begin();
	int cpu;
	for_each_online_cpu(cpu)
		amd_cpu_notify(&amd_cpu_notifier, CPU_ONLINE, reinterpret_cast<void *>(static_cast<long>(cpu)));
	__register_cpu_notifier(&amd_cpu_notifier);
	cpu_maps_update_done();
	// Announced last, once the online processors have been handled and later ones are covered by
	// the notifier.
	pci_probe |= PCI_HAS_IO_ECS;
	return 0;
}
postcore_initcall(amd_postcore_init);

} // namespace
