/*
 * NUMA topology from the AMD northbridge: the DRAM base/limit registers of
 * the address map (function 1) say which memory each node holds, and APIC
 * ids are handed to nodes by their node bits.
 */
#include <asm/numa.h>
#include <asm/page.h>
#include <asm/apic.h>
#include <asm/pci-direct.h>
#include <asm/x86_init.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/nodemask.h>
#include <varno/printk.h>

namespace {

using ull = unsigned long long;

/* Function 0 and 1 identifiers; bit 25 tells two families apart that share the layout. */
bool is_nb_func0(u32 id) { return id == 0x12001022u || (id & ~(1u << 25)) == 0x11001022u; }
bool is_nb_func1(u32 id) { return id == 0x12011022u || (id & ~(1u << 25)) == 0x11011022u; }

int find_northbridge()
{
	for (u8 num = 0; num < 32; num++) {
		if (!is_nb_func0(read_pci_config(0, num, 0, 0x00)))
			continue;
		if (!is_nb_func1(read_pci_config(0, num, 1, 0x00)))
			continue;
		return num;
	}
	return -ENOENT;
}

} // namespace

extern "C" int __init amd_numa_init(void)
{
	const u64 start = 0;
	const u64 end = PFN_PHYS(max_pfn);

	if (!early_pci_allowed())
		return -EINVAL;

	int nb = find_northbridge();
	if (nb < 0)
		return nb;
	pr_info("Scanning NUMA topology in Northbridge %d\n", nb);

	unsigned int numnodes = ((read_pci_config(0, (u8)nb, 0, 0x60) >> 4) & 0xf) + 1;
	if (numnodes <= 1)
		return -ENOENT;
	pr_info("Number of physical nodes %d\n", numnodes);

	u64 prevbase = 0;
	for (unsigned int i = 0; i < 8; i++) {
		u64 base = read_pci_config(0, (u8)nb, 1, (u8)(0x40 + i * 8));
		u64 limit = read_pci_config(0, (u8)nb, 1, (u8)(0x44 + i * 8));
		unsigned int nodeid = limit & 7;

		if ((base & 3) == 0) {
			if (i < numnodes)
				pr_info("Skipping disabled node %d\n", i);
			continue;
		}
		if (nodeid >= numnodes) {
			pr_info("Ignoring excess node %d (%Lx:%Lx)\n", nodeid, (ull)base, (ull)limit);
			continue;
		}
		if (!limit) {
			pr_info("Skipping node entry %d (base %Lx)\n", i, (ull)base);
			continue;
		}
		if ((base >> 8) & 3 || (limit >> 8) & 3) {
			pr_err("Node %d using interleaving mode %Lx/%Lx\n", nodeid, (ull)((base >> 8) & 3),
			       (ull)((limit >> 8) & 3));
			return -EINVAL;
		}
		if (node_isset(nodeid, numa_nodes_parsed)) {
			pr_info("Node %d already present, skipping\n", nodeid);
			continue;
		}

		limit = ((limit >> 16) + 1) << 24;
		if (limit > end)
			limit = end;
		if (limit <= base)
			continue;
		base = (base >> 16) << 24;
		if (base < start)
			base = start;
		if (limit == base) {
			pr_err("Empty node %d\n", nodeid);
			continue;
		}
		if (limit < base) {
			pr_err("Node %d bogus settings %Lx-%Lx.\n", nodeid, (ull)base, (ull)limit);
			continue;
		}
		if (prevbase > base) {
			pr_err("Node map not sorted %Lx,%Lx\n", (ull)prevbase, (ull)base);
			return -EINVAL;
		}
		pr_info("Node %d MemBase %016Lx Limit %016Lx\n", nodeid, (ull)base, (ull)limit);
		prevbase = base;
		numa_add_memblk((int)nodeid, base, limit);
		node_set(nodeid, numa_nodes_parsed);
	}

	if (nodes_empty(numa_nodes_parsed))
		return -ENOENT;

	/* The core-id width the early identification read (early_init_amd). */
	unsigned int bits = boot_cpu_data.x86_coreid_bits;
	unsigned int cores = 1u << bits;
	unsigned int apicid_base = 0;
	/*
	 * The early read of the multiprocessor table registers the local APIC,
	 * which gives the boot processor's id (ACPI's MADT has done so already
	 * when it lists the processors).
	 */
	if (smp_found_config)
		x86_init.mpparse.get_smp_config(1);
	unsigned int boot_apicid = boot_cpu_physical_apicid == -1U ? 0 : boot_cpu_physical_apicid;
	if (boot_apicid > 0) {
		pr_info("BSP APIC ID: %02x\n", boot_apicid);
		apicid_base = boot_apicid;
	}

	int n;
	for_each_node_mask(n, numa_nodes_parsed)
		for (unsigned int j = apicid_base; j < cores + apicid_base; j++) {
			unsigned int apicid = ((unsigned int)n << bits) + j;
			/* Ids past the table have no entry to take a node. */
			if (apicid < MAX_LOCAL_APIC)
				set_apicid_to_node((int)apicid, (s16)n);
		}
	return 0;
}
