/*
 * NUMA emulation ("numa=fake="): the physical nodes found at boot are split
 * into more, smaller emulated nodes, handed out in turn over the physical
 * nodes, so that NUMA behaviour can be exercised on a machine with few
 * nodes. Runs inside each NUMA set-up attempt, between the clean-up of the
 * node table and its registration; keeps which physical node each emulated
 * node lives on, which processor bring-up reads.
 */
#include <asm/numa.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <varno/bug.h>
#include <varno/cmdline.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/memblock.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/topology.h>

namespace {

using ull = unsigned long long;

/* Fake nodes are whole multiples of this. */
constexpr u64 FAKE_NODE_MIN_SIZE = 32ULL << 20;
constexpr u64 FAKE_NODE_MIN_HASH_MASK = ~(FAKE_NODE_MIN_SIZE - 1);
/* The 32-bit DMA boundary: no tiny node is left below it. */
constexpr u64 DMA32_END = 0x100000000ULL;

struct EmuMap {
	int v[MAX_NUMNODES];
};

constexpr EmuMap identity_map()
{
	EmuMap m{};
	for (int i = 0; i < MAX_NUMNODES; i++)
		m.v[i] = i;
	return m;
}

constinit char *emu_cmdline;

/* The physical blocks memory is taken from, and the emulated blocks being built. */
constinit struct numa_meminfo pi, ei;

void remove_blk(struct numa_meminfo *mi, int idx)
{
	mi->nr_blks--;
	memmove(&mi->blk[idx], &mi->blk[idx + 1], (size_t)(mi->nr_blks - idx) * sizeof(mi->blk[0]));
}

int find_memblk_by_nid(int nid, const struct numa_meminfo *mi)
{
	for (int i = 0; i < mi->nr_blks; i++)
		if (mi->blk[i].nid == nid)
			return i;
	return -ENOENT;
}

/* The identity until an emulation is committed. */
constinit EmuMap emu_map = identity_map();

} // namespace

extern "C" {

int *const emu_nid_to_phys = emu_map.v;

void numa_emu_cmdline(char *str)
{
	emu_cmdline = str;
}

u64 mem_hole_size(u64 start, u64 end)
{
	const u64 start_pfn = PFN_UP(start);
	const u64 end_pfn = PFN_DOWN(end);

	if (start_pfn >= end_pfn)
		return 0;
	/* Whole pages of the range that no boot-memory block of any node covers. */
	u64 present = 0;
	struct memblock_region *r;

	for_each_memblock(memory, r) {
		u64 rs = PFN_UP(r->base), re = PFN_DOWN(r->base + r->size);

		rs = max(rs, start_pfn);
		re = min(re, end_pfn);
		if (rs < re)
			present += re - rs;
	}
	return PFN_PHYS(end_pfn - start_pfn - present);
}

int emu_setup_memblk(struct numa_meminfo *ei, struct numa_meminfo *pi, int nid, int phys_blk,
		     u64 size)
{
	if (ei->nr_blks >= NR_NODE_MEMBLKS) {
		pr_err("NUMA: Too many emulated memblks, failing emulation\n");
		return -EINVAL;
	}
	struct numa_memblk *eb = &ei->blk[ei->nr_blks++];
	struct numa_memblk *pb = &pi->blk[phys_blk];

	eb->start = pb->start;
	eb->end = pb->start + size;
	eb->nid = nid;
	if (emu_nid_to_phys[nid] == NUMA_NO_NODE)
		emu_nid_to_phys[nid] = pb->nid;

	pb->start += size;
	if (pb->start >= pb->end) {
		WARN_ON_ONCE(pb->start > pb->end);
		remove_blk(pi, phys_blk);
	}
	pr_info("Faking node %d at [mem %#018Lx-%#018Lx] (%LuMB)\n", nid, (ull)eb->start,
		(ull)eb->end - 1, (ull)(eb->end - eb->start) >> 20);
	return 0;
}

} // extern "C"

namespace {

/*
 * Carve fake nodes of size bytes of memory (the first `big` ids 32 MiB more)
 * from the physical nodes in turn until all memory is used; ids wrap at nr_ids.
 */
int setup_nodes_interleave(struct numa_meminfo *ei, struct numa_meminfo *pi, u64 size, int big,
			   int nr_ids)
{
	nodemask_t physnode_mask;
	int nid = 0;

	nodes_clear(physnode_mask);
	for (int i = 0; i < pi->nr_blks; i++)
		node_set(pi->blk[i].nid, physnode_mask);

	while (!nodes_empty(physnode_mask)) {
		int i;

		for_each_node_mask(i, physnode_mask) {
			const int phys_blk = find_memblk_by_nid(i, pi);

			if (phys_blk < 0) {
				node_clear(i, physnode_mask);
				continue;
			}
			const u64 start = pi->blk[phys_blk].start;
			const u64 limit = pi->blk[phys_blk].end;
			u64 end = start + size;

			if (nid < big)
				end += FAKE_NODE_MIN_SIZE;
			/* Grow over holes until the node holds its share of memory. */
			while (end - start - mem_hole_size(start, end) < size) {
				end += FAKE_NODE_MIN_SIZE;
				if (end > limit) {
					end = limit;
					break;
				}
			}
			/* Leave no sliver of memory below the DMA boundary. */
			if (end < DMA32_END &&
			    DMA32_END - end - mem_hole_size(end, DMA32_END) < FAKE_NODE_MIN_SIZE)
				end = DMA32_END;
			/* Too little left for another node: the rest of the block joins this one. */
			if (end < limit && limit - end - mem_hole_size(end, limit) < size)
				end = limit;

			int ret = emu_setup_memblk(ei, pi, nid++ % nr_ids, phys_blk,
						   min(end, limit) - start);
			if (ret < 0)
				return ret;
		}
	}
	return 0;
}

/* N nodes of equal size. */
int split_nodes_interleave(struct numa_meminfo *ei, struct numa_meminfo *pi, u64 addr,
			   u64 max_addr, long nr_nodes)
{
	if (nr_nodes <= 0)
		return -1;
	if (nr_nodes > MAX_NUMNODES) {
		pr_info("numa=fake=%d too large, reducing to %d\n", (int)nr_nodes, MAX_NUMNODES);
		nr_nodes = MAX_NUMNODES;
	}
	u64 size = PFN_PHYS(((max_addr - addr - mem_hole_size(addr, max_addr)) >> PAGE_SHIFT) /
			    (u64)nr_nodes);
	const int big = (int)(((size & ~FAKE_NODE_MIN_HASH_MASK) * (u64)nr_nodes) / FAKE_NODE_MIN_SIZE);

	size &= FAKE_NODE_MIN_HASH_MASK;
	if (!size) {
		pr_err("Not enough memory for each node.  NUMA emulation disabled.\n");
		return -1;
	}
	return setup_nodes_interleave(ei, pi, size, big, (int)nr_nodes);
}

/* Nodes of a given size. */
int split_nodes_size_interleave(struct numa_meminfo *ei, struct numa_meminfo *pi, u64 addr,
				u64 max_addr, u64 size)
{
	if (!size)
		return -1;
	u64 min_size = (max_addr - addr - mem_hole_size(addr, max_addr)) / MAX_NUMNODES;

	min_size = max(min_size, FAKE_NODE_MIN_SIZE);
	if ((min_size & FAKE_NODE_MIN_HASH_MASK) < min_size)
		min_size = (min_size + FAKE_NODE_MIN_SIZE) & FAKE_NODE_MIN_HASH_MASK;
	if (size < min_size) {
		pr_err("Fake node size %LuMB too small, increasing to %LuMB\n", (ull)size >> 20,
		       (ull)min_size >> 20);
		size = min_size;
	}
	size &= FAKE_NODE_MIN_HASH_MASK;
	return setup_nodes_interleave(ei, pi, size, 0, MAX_NUMNODES);
}

} // namespace

extern "C" void numa_emulation(struct numa_meminfo *numa_meminfo, int numa_dist_cnt)
{
	const u64 max_addr = PFN_PHYS(max_pfn);
	const size_t phys_size = (size_t)numa_dist_cnt * (size_t)numa_dist_cnt;
	u8 *phys_dist = nullptr;
	int max_emu_nid, dfl_phys_nid, ret;

	if (!emu_cmdline)
		goto no_emu;

	memset(&ei, 0, sizeof(ei));
	pi = *numa_meminfo;
	for (int i = 0; i < MAX_NUMNODES; i++)
		emu_nid_to_phys[i] = NUMA_NO_NODE;

	if (strchr(emu_cmdline, 'M') || strchr(emu_cmdline, 'G')) {
		u64 size = memparse(emu_cmdline, &emu_cmdline);

		ret = split_nodes_size_interleave(&ei, &pi, 0, max_addr, size);
	} else {
		long n = (long)simple_strtoull(emu_cmdline, &emu_cmdline, 0);

		ret = split_nodes_interleave(&ei, &pi, 0, max_addr, n);
	}
	if (*emu_cmdline == ':')
		emu_cmdline++;
	if (ret < 0)
		goto no_emu;

	if (numa_cleanup_meminfo(&ei) < 0) {
		pr_warn("NUMA: Warning: constructed meminfo invalid, disabling emulation\n");
		goto no_emu;
	}

	/* The physical distances, kept while the table is rebuilt for emulated ids. */
	if (numa_dist_cnt) {
		phys_addr_t phys = memblock_find_in_range(0, PFN_PHYS(max_pfn_mapped), phys_size,
							  PAGE_SIZE);

		if (!phys) {
			pr_warn("NUMA: Warning: can't allocate copy of distance table, disabling emulation\n");
			goto no_emu;
		}
		memblock_reserve(phys, phys_size);
		phys_dist = static_cast<u8 *>(__va(phys));
		for (int i = 0; i < numa_dist_cnt; i++)
			for (int j = 0; j < numa_dist_cnt; j++)
				phys_dist[i * numa_dist_cnt + j] = (u8)__node_distance(i, j);
	}

	max_emu_nid = -1;
	dfl_phys_nid = NUMA_NO_NODE;
	for (int i = 0; i < MAX_NUMNODES; i++) {
		if (emu_nid_to_phys[i] == NUMA_NO_NODE)
			continue;
		max_emu_nid = i;
		if (dfl_phys_nid == NUMA_NO_NODE)
			dfl_phys_nid = emu_nid_to_phys[i];
	}
	if (dfl_phys_nid == NUMA_NO_NODE) {
		pr_warn("NUMA: Warning: can't determine default physical node, disabling emulation\n");
		if (phys_dist)
			memblock_free(__pa(phys_dist), phys_size);
		goto no_emu;
	}

	/* Commit. */
	*numa_meminfo = ei;

	/* Processors go to the first emulated node of their physical node. */
	for (int i = 0; i < MAX_LOCAL_APIC; i++) {
		if (__apicid_to_node[i] == NUMA_NO_NODE)
			continue;
		int j;

		for (j = 0; j < MAX_NUMNODES; j++)
			if (emu_nid_to_phys[j] == __apicid_to_node[i])
				break;
		__apicid_to_node[i] = (s16)(j < MAX_NUMNODES ? j : 0);
	}
	for (int i = 0; i < MAX_NUMNODES; i++)
		if (emu_nid_to_phys[i] == NUMA_NO_NODE)
			emu_nid_to_phys[i] = dfl_phys_nid;

	numa_reset_distance();
	for (int i = 0; i < max_emu_nid + 1; i++) {
		for (int j = 0; j < max_emu_nid + 1; j++) {
			const int physi = emu_nid_to_phys[i];
			const int physj = emu_nid_to_phys[j];
			int dist;

			if (get_option(&emu_cmdline, &dist) == 2)
				;
			else if (physi >= numa_dist_cnt || physj >= numa_dist_cnt)
				dist = physi == physj ? LOCAL_DISTANCE : REMOTE_DISTANCE;
			else
				dist = phys_dist[physi * numa_dist_cnt + physj];
			numa_set_distance(i, j, dist);
		}
	}
	if (phys_dist)
		memblock_free(__pa(phys_dist), phys_size);
	return;

no_emu:
	for (int i = 0; i < MAX_NUMNODES; i++)
		emu_nid_to_phys[i] = i;
}
