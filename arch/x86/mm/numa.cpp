/*
 * x86 NUMA set-up: decide the nodes, their memory and processors and the
 * distances between them, from the first topology source that works (ACPI
 * affinity tables, then a single node covering all memory), and write the
 * result into boot memory's node ids, the node sets, the per-node data and
 * the processor maps.
 *
 * Every attempt starts from a clean slate, so a source that fails half-way
 * leaves nothing the next one could trip over.
 */
#include <asm/apic.h>
#include <asm/numa.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/acpi_tables_standin.h>

namespace {

struct NodeMap {
	int v[NR_CPUS];
};

constexpr NodeMap no_nodes()
{
	NodeMap m{};
	for (int &n : m.v)
		n = NUMA_NO_NODE;
	return m;
}

/* Until the per-CPU areas exist each processor's node lives here. */
constinit NodeMap cpu_to_node_early = no_nodes();

} // namespace

extern "C" {

constinit int numa_off;
constinit nodemask_t numa_nodes_parsed;
/* Kept after boot: memory hotplug asks which node an added range belongs to. */
constinit struct numa_meminfo numa_meminfo;
constinit s16 __apicid_to_node[MAX_LOCAL_APIC];
constinit u8 *numa_distance;
constinit int numa_distance_cnt;
constinit struct pglist_data *node_data[MAX_NUMNODES];
constinit int *x86_cpu_to_node_map_early_ptr = cpu_to_node_early.v;
DEFINE_PER_CPU(int, x86_cpu_to_node_map) = NUMA_NO_NODE;
DEFINE_PER_CPU(int, numa_node);

} // extern "C"

namespace {

using ull = unsigned long long;

/* The failed-creation mark of the distance table: never dereferenced, never freed. */
u8 *const distance_failed = reinterpret_cast<u8 *>(1UL);

void numa_remove_memblk_from(int idx, struct numa_meminfo *mi)
{
	mi->nr_blks--;
	memmove(&mi->blk[idx], &mi->blk[idx + 1], (mi->nr_blks - idx) * sizeof(mi->blk[0]));
}

int numa_add_memblk_to(int nid, u64 start, u64 end, struct numa_meminfo *mi)
{
	if (start == end)
		return 0;
	if (start > end || nid < 0 || nid >= MAX_NUMNODES) {
		pr_warn("NUMA: Warning: invalid memblk node %d [mem %#010Lx-%#010Lx]\n", nid,
			(ull)start, (ull)end - 1);
		return 0;
	}
	if (mi->nr_blks >= NR_NODE_MEMBLKS) {
		pr_err("NUMA: too many memblk ranges\n");
		return -EINVAL;
	}
	mi->blk[mi->nr_blks].start = start;
	mi->blk[mi->nr_blks].end = end;
	mi->blk[mi->nr_blks].nid = nid;
	mi->nr_blks++;
	return 0;
}

/* Nodes named by the used blocks of the table; all entries are scanned. */
void numa_nodemask_from_meminfo(nodemask_t *nodemask, const struct numa_meminfo *mi)
{
	for (const struct numa_memblk &b : mi->blk)
		if (b.start != b.end && b.nid != NUMA_NO_NODE)
			node_set(b.nid, *nodemask);
}

/* Pages of [start_pfn, end_pfn) that boot memory holds for nid (MAX_NUMNODES: any node). */
u64 present_pages_in_range(int nid, u64 start_pfn, u64 end_pfn)
{
	u64 present = 0;
	unsigned long s, e;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, nullptr) {
		const struct memblock_region *r = &memblock.memory.regions[i];
		if (nid != MAX_NUMNODES && r->nid != nid)
			continue;
		u64 lo = max((u64)s, start_pfn);
		u64 hi = min((u64)e, end_pfn);
		if (hi > lo)
			present += hi - lo;
	}
	return present;
}

/* The table must describe the firmware map's RAM to within 1 MiB. */
bool numa_meminfo_cover_memory(const struct numa_meminfo *mi)
{
	u64 numaram = 0;

	for (int i = 0; i < mi->nr_blks; i++) {
		u64 s = mi->blk[i].start >> PAGE_SHIFT;
		u64 e = mi->blk[i].end >> PAGE_SHIFT;

		numaram += e - s;
		numaram -= (e - s) - present_pages_in_range(mi->blk[i].nid, s, e);
		if ((s64)numaram < 0)
			numaram = 0;
	}

	u64 e820ram = present_pages_in_range(MAX_NUMNODES, 0, max_pfn);
	if ((s64)(e820ram - numaram) >= (1 << (20 - PAGE_SHIFT))) {
		pr_err("NUMA: nodes only cover %LuMB of your %LuMB e820 RAM. Not used.\n",
		       (ull)((numaram << PAGE_SHIFT) >> 20), (ull)((e820ram << PAGE_SHIFT) >> 20));
		return false;
	}
	return true;
}

/* Nodes holding reserved memory (the kernel, boot allocations) can never be removed. */
void numa_clear_kernel_node_hotplug()
{
	nodemask_t kernel_nodes;
	struct memblock_region *r;

	nodes_clear(kernel_nodes);
	for_each_memblock(reserved, r)
		if (r->nid != MAX_NUMNODES)
			node_set(r->nid, kernel_nodes);

	for (int i = 0; i < numa_meminfo.nr_blks; i++) {
		const struct numa_memblk &b = numa_meminfo.blk[i];
		if (node_isset(b.nid, kernel_nodes))
			memblock_clear_hotplug(b.start, b.end - b.start);
	}
}

int numa_register_memblks(struct numa_meminfo *mi)
{
	int nid;

	node_possible_map = numa_nodes_parsed;
	numa_nodemask_from_meminfo(&node_possible_map, mi);
	if (WARN_ON(nodes_empty(node_possible_map)))
		return -EINVAL;

	for (int i = 0; i < mi->nr_blks; i++) {
		const struct numa_memblk &b = mi->blk[i];
		memblock_set_node(b.start, b.end - b.start, &memblock.memory, b.nid);
	}
	for (int i = 0; i < mi->nr_blks; i++) {
		const struct numa_memblk &b = mi->blk[i];
		WARN_ON_ONCE(memblock_set_node(b.start, b.end - b.start, &memblock.reserved, b.nid));
	}

	numa_clear_kernel_node_hotplug();

	if (!numa_meminfo_cover_memory(mi))
		return -EINVAL;

	for_each_node_mask(nid, node_possible_map) {
		u64 start = ~0ULL, end = 0;

		for (int i = 0; i < mi->nr_blks; i++) {
			if (mi->blk[i].nid != nid)
				continue;
			start = min(mi->blk[i].start, start);
			end = max(mi->blk[i].end, end);
		}
		if (start >= end)
			continue;
		if (end - start < NODE_MIN_SIZE)
			continue;
		alloc_node_data(nid);
	}

	memblock_dump_all();
	return 0;
}

/* Processors still without a node are spread over the online nodes in turn. */
void numa_init_array()
{
	int rr = first_node(node_online_map);

	for (unsigned int i = 0; i < nr_cpu_ids; i++) {
		if (early_cpu_to_node((int)i) != NUMA_NO_NODE)
			continue;
		numa_set_node((int)i, rr);
		rr = next_node_in(rr, node_online_map);
	}
}

int numa_alloc_distance()
{
	nodemask_t nodes_parsed = numa_nodes_parsed;
	int i, cnt = 0;

	numa_nodemask_from_meminfo(&nodes_parsed, &numa_meminfo);
	for_each_node_mask(i, nodes_parsed)
		cnt = i;
	cnt++;

	size_t size = (size_t)cnt * cnt * sizeof(numa_distance[0]);
	phys_addr_t phys = memblock_find_in_range(0, PFN_PHYS(max_pfn_mapped), size, PAGE_SIZE);
	if (!phys) {
		pr_warn("NUMA: Warning: can't allocate distance table!\n");
		numa_distance = distance_failed;
		return -ENOMEM;
	}
	memblock_reserve(phys, size);

	numa_distance = static_cast<u8 *>(__va(phys));
	numa_distance_cnt = cnt;
	for (i = 0; i < cnt; i++)
		for (int j = 0; j < cnt; j++)
			numa_distance[i * cnt + j] = i == j ? LOCAL_DISTANCE : REMOTE_DISTANCE;
	printk(KERN_DEBUG "NUMA: Initialized distance table, cnt=%d\n", cnt);
	return 0;
}

} // namespace

extern "C" {

int numa_add_memblk(int nid, u64 start, u64 end)
{
	return numa_add_memblk_to(nid, start, end, &numa_meminfo);
}

int numa_cleanup_meminfo(struct numa_meminfo *mi)
{
	const u64 high = PFN_PHYS(max_pfn);

	/* Trim to the top of memory; drop what is empty or holds no RAM. */
	for (int i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *bi = &mi->blk[i];

		bi->end = min(bi->end, high);
		if (bi->start >= bi->end ||
		    !memblock_overlaps_region(&memblock.memory, bi->start, bi->end - bi->start))
			numa_remove_memblk_from(i--, mi);
	}

	/* Merge the blocks of one node unless that would swallow another node's block. */
	for (int i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *bi = &mi->blk[i];

		for (int j = i + 1; j < mi->nr_blks; j++) {
			struct numa_memblk *bj = &mi->blk[j];

			if (bi->end > bj->start && bi->start < bj->end) {
				if (bi->nid != bj->nid) {
					pr_err("NUMA: node %d [mem %#010Lx-%#010Lx] overlaps with node %d [mem %#010Lx-%#010Lx]\n",
					       bi->nid, (ull)bi->start, (ull)bi->end - 1, bj->nid,
					       (ull)bj->start, (ull)bj->end - 1);
					return -EINVAL;
				}
				pr_warn("NUMA: Warning: node %d [mem %#010Lx-%#010Lx] overlaps with itself [mem %#010Lx-%#010Lx]\n",
					bi->nid, (ull)bi->start, (ull)bi->end - 1, (ull)bj->start,
					(ull)bj->end - 1);
			}
			if (bi->nid != bj->nid)
				continue;

			u64 start = min(bi->start, bj->start);
			u64 end = max(bi->end, bj->end);
			int k;
			for (k = 0; k < mi->nr_blks; k++) {
				const struct numa_memblk *bk = &mi->blk[k];

				if (bi->nid == bk->nid)
					continue;
				if (start < bk->end && end > bk->start)
					break;
			}
			if (k < mi->nr_blks)
				continue;
			pr_info("NUMA: Node %d [mem %#010Lx-%#010Lx] + [mem %#010Lx-%#010Lx] -> [mem %#010Lx-%#010Lx]\n",
				bi->nid, (ull)bi->start, (ull)bi->end - 1, (ull)bj->start,
				(ull)bj->end - 1, (ull)start, (ull)end - 1);
			bi->start = start;
			bi->end = end;
			numa_remove_memblk_from(j--, mi);
		}
	}

	for (int i = mi->nr_blks; i < NR_NODE_MEMBLKS; i++) {
		mi->blk[i].start = mi->blk[i].end = 0;
		mi->blk[i].nid = NUMA_NO_NODE;
	}
	return 0;
}

void numa_reset_distance(void)
{
	size_t size = (size_t)numa_distance_cnt * numa_distance_cnt * sizeof(numa_distance[0]);

	if (numa_distance_cnt)
		memblock_free(__pa(numa_distance), size);
	numa_distance_cnt = 0;
	numa_distance = nullptr;
}

void numa_set_distance(int from, int to, int distance)
{
	static bool warned_bounds, warned_value;

	if (!numa_distance && numa_alloc_distance() < 0)
		return;

	if (from >= numa_distance_cnt || to >= numa_distance_cnt || from < 0 || to < 0) {
		if (!warned_bounds) {
			warned_bounds = true;
			pr_warn("NUMA: Warning: node ids are out of bound, from=%d to=%d distance=%d\n",
				from, to, distance);
		}
		return;
	}
	if ((u8)distance != distance || (from == to && distance != LOCAL_DISTANCE)) {
		if (!warned_value) {
			warned_value = true;
			pr_warn("NUMA: Warning: invalid distance parameter, from=%d to=%d distance=%d\n",
				from, to, distance);
		}
		return;
	}
	numa_distance[from * numa_distance_cnt + to] = (u8)distance;
}

int __node_distance(int from, int to)
{
	/* Outside the table (also no node at all): the defaults. */
	if (from < 0 || to < 0 || from >= numa_distance_cnt || to >= numa_distance_cnt)
		return from == to ? LOCAL_DISTANCE : REMOTE_DISTANCE;
	return numa_distance[from * numa_distance_cnt + to];
}

int memory_add_physaddr_to_nid(u64 start)
{
	const struct numa_meminfo *mi = &numa_meminfo;
	int nid = mi->blk[0].nid;

	for (int i = 0; i < mi->nr_blks; i++)
		if (mi->blk[i].start <= start && mi->blk[i].end > start)
			nid = mi->blk[i].nid;
	return nid;
}

void __init alloc_node_data(int nid)
{
	const size_t nd_size = ALIGN(sizeof(pg_data_t), PAGE_SIZE);

	phys_addr_t nd_pa = memblock_alloc_nid(nd_size, MEMBLOCK_DEFAULT_ALIGN, nid);
	if (!nd_pa) {
		nd_pa = __memblock_alloc_base(nd_size, MEMBLOCK_DEFAULT_ALIGN, MEMBLOCK_ALLOC_ACCESSIBLE);
		if (!nd_pa) {
			pr_err("Cannot find %zu bytes in node %d\n", nd_size, nid);
			return;
		}
	}

	pr_info("NODE_DATA(%d) allocated [mem %#010Lx-%#010Lx]\n", nid, (ull)nd_pa,
		(ull)(nd_pa + nd_size - 1));
	unsigned long s, e;
	int tnid = memblock_search_pfn_nid(PFN_DOWN(nd_pa), &s, &e);
	if (tnid < 0)
		tnid = first_online_node;
	if (tnid != nid)
		pr_info("    NODE_DATA(%d) on node %d\n", nid, tnid);

	node_data[nid] = static_cast<pg_data_t *>(__va(nd_pa));
	memset(NODE_DATA(nid), 0, sizeof(pg_data_t));
	node_set_online(nid);
}

/* ---- processor maps ---- */

/* The node of a processor, from its per-CPU copy once the per-CPU areas exist. */
int cpu_to_node(int cpu)
{
	return per_cpu(numa_node, cpu);
}

int early_cpu_to_node(int cpu)
{
	if (x86_cpu_to_node_map_early_ptr)
		return x86_cpu_to_node_map_early_ptr[cpu];
	return per_cpu(x86_cpu_to_node_map, cpu);
}

void numa_set_node(int cpu, int node)
{
	if (x86_cpu_to_node_map_early_ptr) {
		x86_cpu_to_node_map_early_ptr[cpu] = node;
		return;
	}
	per_cpu(x86_cpu_to_node_map, cpu) = node;
	per_cpu(numa_node, cpu) = node;
}

void numa_clear_node(int cpu) { numa_set_node(cpu, NUMA_NO_NODE); }

int numa_cpu_node(int cpu)
{
	/* Filled from the firmware's processor list before anybody asks. */
	unsigned int apicid = early_per_cpu(x86_cpu_to_apicid, cpu);

	if (apicid != BAD_APICID && apicid < MAX_LOCAL_APIC)
		return __apicid_to_node[apicid];
	return NUMA_NO_NODE;
}

void numa_add_cpu(int cpu)
{
	int node = early_cpu_to_node(cpu);

	BUG_ON(node == NUMA_NO_NODE || !node_online(node));
	/* Every emulated node on the processor's physical node has it (without emulation: its own). */
	const int physnid = emu_nid_to_phys[node];
	int nid;

	for_each_online_node(nid)
		if (emu_nid_to_phys[nid] == physnid)
			cpumask_set_cpu(cpu, node_to_cpumask_map[nid]);
}

void numa_remove_cpu(int cpu)
{
	int nid;

	for_each_online_node(nid)
		cpumask_clear_cpu(cpu, node_to_cpumask_map[nid]);
}

/* ---- sources and the attempt ---- */

int __init dummy_numa_init(void)
{
	pr_info("%s\n", numa_off ? "NUMA turned off" : "No NUMA configuration found");
	pr_info("Faking a node at [mem %#018Lx-%#018Lx]\n", 0ULL, (ull)PFN_PHYS(max_pfn) - 1);
	node_set(0, numa_nodes_parsed);
	numa_add_memblk(0, 0, PFN_PHYS(max_pfn));
	return 0;
}

int __init numa_init(int (*init_func)(void))
{
	for (int i = 0; i < MAX_LOCAL_APIC; i++)
		set_apicid_to_node(i, NUMA_NO_NODE);

	nodes_clear(numa_nodes_parsed);
	nodes_clear(node_possible_map);
	nodes_clear(node_online_map);
	nr_online_nodes = 0;
	memset(&numa_meminfo, 0, sizeof(numa_meminfo));
	WARN_ON(memblock_set_node(0, ~0ULL, &memblock.memory, MAX_NUMNODES));
	WARN_ON(memblock_set_node(0, ~0ULL, &memblock.reserved, MAX_NUMNODES));
	/* Hot-plug marks come back from the source itself. */
	WARN_ON(memblock_clear_hotplug(0, ~0ULL));
	numa_reset_distance();

	int ret = init_func();
	if (ret < 0)
		return ret;

	ret = numa_cleanup_meminfo(&numa_meminfo);
	if (ret < 0)
		return ret;

	numa_emulation(&numa_meminfo, numa_distance_cnt);

	ret = numa_register_memblks(&numa_meminfo);
	if (ret < 0)
		return ret;

	for (unsigned int i = 0; i < nr_cpu_ids; i++) {
		int nid = early_cpu_to_node((int)i);

		if (nid == NUMA_NO_NODE)
			continue;
		if (!node_online(nid))
			numa_clear_node((int)i);
	}
	numa_init_array();
	return 0;
}

void __init x86_numa_init(void)
{
	if (!numa_off) {
		if (!numa_init(x86_acpi_numa_init))
			return;
		if (!numa_init(amd_numa_init))
			return;
	}
	numa_init(dummy_numa_init);
}

void __init initmem_init(void) { x86_numa_init(); }

} // extern "C"

static int __init numa_setup(char *opt)
{
	if (!opt)
		return -EINVAL;
	if (!strncmp(opt, "off", 3))
		numa_off = 1;
	if (!strncmp(opt, "fake=", 5))
		numa_emu_cmdline(opt + 5);
	if (!strncmp(opt, "noacpi", 6))
		acpi_numa = -1;
	return 0;
}
early_param("numa", numa_setup);
