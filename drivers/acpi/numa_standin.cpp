/*
 * STAND-IN for the ACPI NUMA table parser until the ACPI NUMA work lands
 * (see include/varno/acpi_tables_standin.h): the tables come through the
 * early table layer; proximity domains become node
 * numbers in the order they are met, processor entries go to the
 * architecture, memory entries become node memory blocks, and a valid SLIT
 * fills the distance table. The per-entry debug lines are left out.
 */
#include <varno/acpi_tables_standin.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/topology.h>
#include <asm/numa.h>
#include <asm/page.h>
#include <asm/setup.h>

namespace {

constexpr int MAX_PXM = 256;
constexpr int MAX_MEM_ENTRIES = 128;

struct PxmMaps {
	int pxm_to_node[MAX_PXM];
	int node_to_pxm[MAX_NUMNODES];
};

constexpr PxmMaps unmapped()
{
	PxmMaps m{};
	for (int &n : m.pxm_to_node)
		n = NUMA_NO_NODE;
	for (int &p : m.node_to_pxm)
		p = -1;
	return m;
}

constinit PxmMaps maps = unmapped();
constinit nodemask_t nodes_found_map;
constinit int parsed_numa_memblks;

using ull = unsigned long long;

/* An entry that runs past the table's end is not read. */
bool __init entry_fits(const struct acpi_subtable_header *h, unsigned long end)
{
	return (unsigned long)h + h->length <= end;
}

int __init srat_cpu_entry(struct acpi_subtable_header *h, const unsigned long end)
{
	if (!entry_fits(h, end))
		return -EINVAL;
	acpi_numa_processor_affinity_init(reinterpret_cast<acpi_srat_cpu_affinity *>(h));
	return 0;
}

int __init srat_x2apic_entry(struct acpi_subtable_header *h, const unsigned long end)
{
	if (!entry_fits(h, end))
		return -EINVAL;
	acpi_numa_x2apic_affinity_init(reinterpret_cast<acpi_srat_x2apic_cpu_affinity *>(h));
	return 0;
}

int __init srat_mem_entry(struct acpi_subtable_header *h, const unsigned long end)
{
	if (!entry_fits(h, end))
		return -EINVAL;
	if (!acpi_numa_memory_affinity_init(reinterpret_cast<acpi_srat_mem_affinity *>(h)))
		parsed_numa_memblks++;
	return 0;
}

int __init parse_srat(struct acpi_table_header *t)
{
	acpi_srat_revision = t->revision;
	return 0;
}

int __init parse_slit(struct acpi_table_header *t)
{
	/* A count whose matrix does not fit the table is not walked. */
	auto *s = reinterpret_cast<acpi_table_slit *>(t);
	if (t->length >= sizeof(*s) && s->locality_count <= 0xffff &&
	    sizeof(*s) + s->locality_count * s->locality_count <= t->length)
		acpi_numa_slit_init(s);
	return 0;
}

} // namespace

extern "C" {

constinit int acpi_numa;
constinit u8 acpi_srat_revision;

void __init bad_srat(void)
{
	pr_err("ACPI: SRAT: SRAT not used.\n");
	acpi_numa = -1;
}

bool __init srat_disabled(void) { return acpi_numa < 0; }

int acpi_map_pxm_to_node(int pxm)
{
	if (pxm < 0 || pxm >= MAX_PXM)
		return NUMA_NO_NODE;
	int node = maps.pxm_to_node[pxm];
	if (node != NUMA_NO_NODE)
		return node;
	if (nodes_weight(nodes_found_map) >= MAX_NUMNODES)
		return NUMA_NO_NODE;
	node = (int)find_first_zero_bit(nodes_found_map.bits, MAX_NUMNODES);
	if (maps.pxm_to_node[pxm] == NUMA_NO_NODE || node < maps.pxm_to_node[pxm])
		maps.pxm_to_node[pxm] = node;
	if (maps.node_to_pxm[node] == -1 || pxm < maps.node_to_pxm[node])
		maps.node_to_pxm[node] = pxm;
	node_set(node, nodes_found_map);
	return node;
}

int __init acpi_numa_memory_affinity_init(struct acpi_srat_mem_affinity *ma)
{
	if (srat_disabled())
		return -EINVAL;
	if (ma->header.length < sizeof(*ma)) {
		pr_err("ACPI: SRAT: Unexpected header length: %d\n", ma->header.length);
		bad_srat();
		return -EINVAL;
	}
	if (!(ma->flags & ACPI_SRAT_MEM_ENABLED))
		return -EINVAL;

	bool hotpluggable = ma->flags & ACPI_SRAT_MEM_HOT_PLUGGABLE;
	u64 start = ma->base_address;
	u64 end = start + ma->length;
	int pxm = (int)ma->proximity_domain;
	if (acpi_srat_revision <= 1)
		pxm &= 0xff;

	int node = acpi_map_pxm_to_node(pxm);
	if (node == NUMA_NO_NODE || node >= MAX_NUMNODES) {
		pr_err("ACPI: SRAT: Too many proximity domains.\n");
		bad_srat();
		return -EINVAL;
	}
	if (numa_add_memblk(node, start, end) < 0) {
		pr_err("ACPI: SRAT: Failed to add memblk to node %u [mem %#010Lx-%#010Lx]\n", node,
		       (ull)start, (ull)end - 1);
		bad_srat();
		return -EINVAL;
	}
	node_set(node, numa_nodes_parsed);
	pr_info("ACPI: SRAT: Node %u PXM %u [mem %#010Lx-%#010Lx]%s%s\n", node, pxm, (ull)start,
		(ull)end - 1, hotpluggable ? " hotplug" : "",
		ma->flags & ACPI_SRAT_MEM_NON_VOLATILE ? " non-volatile" : "");

	if (hotpluggable && memblock_mark_hotplug(start, ma->length))
		pr_warn("ACPI: SRAT: Failed to mark hotplug range [mem %#010Lx-%#010Lx] in memblock\n",
			(ull)start, (ull)end - 1);

	max_possible_pfn = max(max_possible_pfn, (unsigned long)PFN_UP(end - 1));
	return 0;
}

void __init acpi_numa_slit_init(struct acpi_table_slit *slit)
{
	u64 n = slit->locality_count;

	for (u64 i = 0; i < n; i++)
		for (u64 j = 0; j < n; j++) {
			u8 d = slit->entry[i * n + j];
			if (i == j ? d != LOCAL_DISTANCE : d <= LOCAL_DISTANCE) {
				pr_info("ACPI: SLIT table looks invalid. Not used.\n");
				return;
			}
		}

	for (u64 i = 0; i < n; i++) {
		int from = i < MAX_PXM ? acpi_map_pxm_to_node((int)i) : NUMA_NO_NODE;
		if (from == NUMA_NO_NODE)
			continue;
		for (u64 j = 0; j < n; j++) {
			int to = j < MAX_PXM ? acpi_map_pxm_to_node((int)j) : NUMA_NO_NODE;
			if (to == NUMA_NO_NODE)
				continue;
			numa_set_distance(from, to, slit->entry[i * n + j]);
		}
	}
}

int __init acpi_numa_init(void)
{
	int ret = 0;

	if (acpi_numa < 0)
		return -EINVAL;

	if (acpi_disabled)
		return -EINVAL;

	parsed_numa_memblks = 0;
	if (!acpi_table_parse(ACPI_SIG_SRAT, parse_srat)) {
		acpi_table_parse_entries(ACPI_SIG_SRAT, ACPI_SRAT_HEADER_SIZE,
					 ACPI_SRAT_TYPE_CPU_AFFINITY, srat_cpu_entry, 0);
		acpi_table_parse_entries(ACPI_SIG_SRAT, ACPI_SRAT_HEADER_SIZE,
					 ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY, srat_x2apic_entry, 0);
		ret = acpi_table_parse_entries(ACPI_SIG_SRAT, ACPI_SRAT_HEADER_SIZE,
					       ACPI_SRAT_TYPE_MEMORY_AFFINITY, srat_mem_entry,
					       MAX_MEM_ENTRIES);
	}

	/* The SLIT applies even without an SRAT. */
	acpi_table_parse(ACPI_SIG_SLIT, parse_slit);

	if (ret < 0)
		return ret;
	if (!parsed_numa_memblks)
		return -ENOENT;
	return 0;
}

} // extern "C"
