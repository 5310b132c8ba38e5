/*
 * Sparse memory model: the section table, marking sections present at
 * boot, and giving every present section its usemap and memory map.
 *
 * The table is two-level: 4096 static root pointers, each root block (one
 * page, 128 sections) allocated the first time a section in it is marked.
 * Readers take no lock; roots are never freed, and a section entry only
 * changes under its node's resize lock (hotplug) or during single-threaded
 * boot.
 */
#include <varno/sparse.h>
#include <varno/sparse_walk.h>
#include <varno/hwpoison.h>
#include <varno/mmzone.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/memblock.h>
#include <varno/bootmem.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/printk.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/mminit.h>

static_assert(sizeof(struct page) == SPARSE_PAGE_DESC_SIZE);

/* Usemaps are cache-line aligned; memory maps stay above the ISA DMA range. */
static constexpr unsigned long SPARSE_USEMAP_ALIGN = 64;
static constexpr phys_addr_t SPARSE_MEMMAP_MIN_PHYS = 16UL << 20;

struct mem_section *mem_section[NR_SECTION_ROOTS];

/* Last (usemap section, node-data section) pair reported at boot. */
static unsigned long old_usemap_snr __initdata = NR_MEM_SECTIONS;
static unsigned long old_pgdat_snr __initdata = NR_MEM_SECTIONS;

static struct mem_section *sparse_index_alloc(int nid)
{
	const unsigned long size = SECTIONS_PER_ROOT * sizeof(struct mem_section);

	if (slab_is_available()) {
		if (nid >= 0 && node_state(nid, N_HIGH_MEMORY))
			return (struct mem_section *)kzalloc_node(size, GFP_KERNEL, nid);
		return (struct mem_section *)kzalloc(size, GFP_KERNEL);
	}
	return (struct mem_section *)memblock_virt_alloc_node(size, nid);
}

/* 0 when the root now exists (-EEXIST when it already did), -ENOMEM else. */
static int sparse_index_init(unsigned long section_nr, int nid)
{
	unsigned long root = SECTION_NR_TO_ROOT(section_nr);

	if (mem_section[root])
		return -EEXIST;
	struct mem_section *block = sparse_index_alloc(nid);

	if (!block)
		return -ENOMEM;
	mem_section[root] = block;
	return 0;
}

unsigned long __section_nr(struct mem_section *ms)
{
	for (unsigned long root_nr = 0; root_nr < NR_SECTION_ROOTS; root_nr++) {
		struct mem_section *root = mem_section[root_nr];

		if (root && ms >= root && ms < root + SECTIONS_PER_ROOT)
			return root_nr * SECTIONS_PER_ROOT + (unsigned long)(ms - root);
	}
	WARN_ON_ONCE(1);
	return NR_MEM_SECTIONS;
}

static unsigned long sparse_encode_early_nid(int nid)
{
	return (unsigned long)nid << SECTION_NID_SHIFT;
}

void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn)
{
	const unsigned long max_sparsemem_pfn = SPARSEMEM_MAX_PFN;

	if (*start_pfn > max_sparsemem_pfn) {
		mminit_dprintk(MMINIT_WARNING, "pfnvalidation",
			       "Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n",
			       *start_pfn, *end_pfn, max_sparsemem_pfn);
		WARN_ON_ONCE(1);
		*start_pfn = max_sparsemem_pfn;
		*end_pfn = max_sparsemem_pfn;
	} else if (*end_pfn > max_sparsemem_pfn) {
		mminit_dprintk(MMINIT_WARNING, "pfnvalidation",
			       "End of range %lu -> %lu exceeds SPARSEMEM max %lu\n",
			       *start_pfn, *end_pfn, max_sparsemem_pfn);
		WARN_ON_ONCE(1);
		*end_pfn = max_sparsemem_pfn;
	}
}

void __init memory_present(int nid, unsigned long start, unsigned long end)
{
	start &= PAGE_SECTION_MASK;
	mminit_validate_memmodel_limits(&start, &end);
	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		unsigned long section = pfn_to_section_nr(pfn);

		sparse_index_init(section, nid);
		struct mem_section *ms = __nr_to_section(section);

		/* A section shared by two nodes keeps the first one marked. */
		if (ms && !ms->section_mem_map)
			ms->section_mem_map = sparse_encode_early_nid(nid) | SECTION_MARKED_PRESENT;
	}
}

unsigned long __init node_memmap_size_bytes(int nid, unsigned long start_pfn,
					    unsigned long end_pfn)
{
	unsigned long nr_pages = 0;

	mminit_validate_memmodel_limits(&start_pfn, &end_pfn);
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		if (nid != early_pfn_to_nid(pfn))
			continue;
		if (pfn_present(pfn))
			nr_pages += PAGES_PER_SECTION;
	}
	return nr_pages * sizeof(struct page);
}

/*
 * The stored value is the descriptor address of pfn 0 as seen from this
 * section, so page = coded + pfn for any pfn inside it. Unsigned arithmetic:
 * the result is not a pointer into any object.
 */
static unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
	return (unsigned long)mem_map - section_nr_to_pfn(pnum) * sizeof(struct page);
}

struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
	coded_mem_map &= SECTION_MAP_MASK;
	return (struct page *)(coded_mem_map + section_nr_to_pfn(pnum) * sizeof(struct page));
}

static int sparse_init_one_section(struct mem_section *ms, unsigned long pnum,
				   struct page *mem_map, unsigned long *pageblock_bitmap)
{
	if (!present_section(ms))
		return -EINVAL;
	ms->section_mem_map &= ~SECTION_MAP_MASK;
	ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP;
	ms->pageblock_flags = pageblock_bitmap;
	return 1;
}

unsigned long usemap_size(void)
{
	return SECTION_USEMAP_BYTES;
}

/*
 * Calls alloc_func once per run of consecutive present sections that share
 * a boot node: (data, first section, first section of the next run or
 * NR_MEM_SECTIONS, present sections in the run, node).
 */
void __init alloc_usemap_and_memmap(sparse_run_fn alloc_func, void *data)
{
	unsigned long pnum_begin = NR_MEM_SECTIONS;
	unsigned long count = 0;
	int nid_begin = 0;

	for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
		if (!mem_section[SECTION_NR_TO_ROOT(pnum)]) {
			pnum |= SECTION_ROOT_MASK;
			continue;
		}
		struct mem_section *ms = __nr_to_section(pnum);

		if (!present_section(ms))
			continue;
		int nid = sparse_early_nid(ms);

		if (count && nid == nid_begin) {
			count++;
			continue;
		}
		if (count)
			alloc_func(data, pnum_begin, pnum, count, nid_begin);
		nid_begin = nid;
		pnum_begin = pnum;
		count = 1;
	}
	if (count)
		alloc_func(data, pnum_begin, NR_MEM_SECTIONS, count, nid_begin);
}

/* Report a usemap placed outside its node-data section: hot-remove order. */
static void __init check_usemap_section_nr(int nid, unsigned long *usemap)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	unsigned long usemap_snr = pfn_to_section_nr(__pa(usemap) >> PAGE_SHIFT);
	unsigned long pgdat_snr = pfn_to_section_nr(__pa(pgdat) >> PAGE_SHIFT);

	if (usemap_snr == pgdat_snr)
		return;
	if (old_usemap_snr == usemap_snr && old_pgdat_snr == pgdat_snr)
		return;
	old_usemap_snr = usemap_snr;
	old_pgdat_snr = pgdat_snr;

	struct mem_section *ms = __nr_to_section(usemap_snr);

	if (ms && sparse_early_nid(ms) != nid) {
		pr_info("node %d must be removed before remove section %ld\n", nid,
			(long)usemap_snr);
		return;
	}
	pr_info("Section %ld and %ld (node %d) have a circular dependency on usemap and pgdat allocations\n",
		(long)usemap_snr, (long)pgdat_snr, nid);
}

static unsigned long *__init sparse_early_usemaps_alloc_pgdat_section(pg_data_t *pgdat,
								      unsigned long size)
{
	/* Keep the usemaps inside the section that holds the node data. */
	phys_addr_t goal = __pa(pgdat) & (PAGE_SECTION_MASK << PAGE_SHIFT);
	phys_addr_t limit = goal + (1UL << SECTION_SIZE_BITS);
	int nid = early_pfn_to_nid(goal >> PAGE_SHIFT);
	void *p;

	p = memblock_virt_alloc_try_nid_nopanic(size, SPARSE_USEMAP_ALIGN, goal, limit, nid);
	if (!p && limit) {
		limit = 0;
		p = memblock_virt_alloc_try_nid_nopanic(size, SPARSE_USEMAP_ALIGN, goal, limit, nid);
	}
	return (unsigned long *)p;
}

static void __init sparse_early_usemaps_alloc_node(void *data, unsigned long pnum_begin,
						   unsigned long pnum_end,
						   unsigned long usemap_count, int nodeid)
{
	unsigned long **usemap_map = (unsigned long **)data;
	const unsigned long words = usemap_size() / sizeof(unsigned long);
	unsigned long *usemap;

	usemap = sparse_early_usemaps_alloc_pgdat_section(NODE_DATA(nodeid),
							  usemap_size() * usemap_count);
	if (!usemap) {
		pr_warn("%s: allocation failed\n", "sparse_early_usemaps_alloc_node");
		return;
	}
	unsigned long pnum;

	for_each_present_section_nr(pnum, pnum_begin, pnum_end) {
		usemap_map[pnum] = usemap;
		usemap += words;
		check_usemap_section_nr(nodeid, usemap_map[pnum]);
	}
}

static void __init sparse_mem_maps_populate_node(void *data, unsigned long pnum_begin,
						 unsigned long pnum_end, unsigned long map_count,
						 int nodeid)
{
	struct page **map_map = (struct page **)data;
	const unsigned long size = ALIGN(SECTION_MEMMAP_BYTES, PMD_SIZE);
	/* One chunk, 2 MiB aligned, so the architecture can map it with large pages. */
	void *buf = memblock_virt_alloc_try_nid(size * map_count, PMD_SIZE, SPARSE_MEMMAP_MIN_PHYS,
						BOOTMEM_ALLOC_ACCESSIBLE, nodeid);

	if (buf) {
		vmemmap_buf = buf;
		vmemmap_buf_end = (char *)buf + size * map_count;
	}
	unsigned long pnum;

	for_each_present_section_nr(pnum, pnum_begin, pnum_end) {
		map_map[pnum] = sparse_mem_map_populate(pnum, nodeid);
		if (map_map[pnum])
			continue;
		pr_err("%s: sparsemem memory map backing failed some memory will not be available\n",
		       "sparse_mem_maps_populate_node");
		__nr_to_section(pnum)->section_mem_map = 0;
	}
	if (buf) {
		/* The unused tail goes back: large-page backing may not have used it. */
		if (vmemmap_buf_end > vmemmap_buf)
			memblock_free_early(__pa(vmemmap_buf),
					    (char *)vmemmap_buf_end - (char *)vmemmap_buf);
		vmemmap_buf = nullptr;
		vmemmap_buf_end = nullptr;
	}
}

void __init sparse_init(void)
{
	/*
	 * The scratch maps are indexed by section number and only present
	 * sections are looked up: they end at the last present one instead of
	 * covering (and zeroing) the whole section space.
	 */
	unsigned long nr_sections = 1, last;

	for_each_present_section_nr(last, 0, NR_MEM_SECTIONS)
		nr_sections = last + 1;
	const unsigned long usemap_map_size = sizeof(unsigned long *) * nr_sections;
	const unsigned long map_map_size = sizeof(struct page *) * nr_sections;

	set_pageblock_order();

	unsigned long **usemap_map = (unsigned long **)memblock_virt_alloc(usemap_map_size, 0);

	if (!usemap_map)
		panic("can not allocate usemap_map\n");
	alloc_usemap_and_memmap(sparse_early_usemaps_alloc_node, usemap_map);

	struct page **map_map = (struct page **)memblock_virt_alloc(map_map_size, 0);

	if (!map_map)
		panic("can not allocate map_map\n");
	alloc_usemap_and_memmap(sparse_mem_maps_populate_node, map_map);

	unsigned long pnum;

	for_each_present_section_nr(pnum, 0, NR_MEM_SECTIONS) {
		unsigned long *usemap = usemap_map[pnum];
		struct page *map = map_map[pnum];

		if (!usemap || !map)
			continue;
		sparse_init_one_section(__nr_to_section(pnum), pnum, map, usemap);
	}

	vmemmap_populate_print_last();
	memblock_free_early(__pa(map_map), map_map_size);
	memblock_free_early(__pa(usemap_map), usemap_map_size);
}

static void free_section_memmap(struct page *memmap)
{
	unsigned long start = (unsigned long)memmap;

	vmemmap_free(start, start + SECTION_MEMMAP_BYTES);
}

int sparse_add_one_section(struct zone *zone, unsigned long start_pfn)
{
	unsigned long section_nr = pfn_to_section_nr(start_pfn);
	struct pglist_data *pgdat = zone->zone_pgdat;
	int ret;

	if (section_nr >= NR_MEM_SECTIONS)
		return -EINVAL;
	ret = sparse_index_init(section_nr, pgdat->node_id);
	if (ret < 0 && ret != -EEXIST)
		return ret;

	/*
	 * Adders are serialised by the hotplug lock, so a present section
	 * seen here stays present: refuse it before populating, because its
	 * virtual memory map is the live one and freeing "ours" would unmap it.
	 */
	if (present_section_nr(section_nr))
		return -EEXIST;

	struct page *memmap = sparse_mem_map_populate(section_nr, pgdat->node_id);

	if (!memmap)
		return -ENOMEM;
	/* Cleared so that no stale pageblock type survives from an earlier use. */
	unsigned long *usemap = (unsigned long *)kzalloc(usemap_size(), GFP_KERNEL);

	if (!usemap) {
		free_section_memmap(memmap);
		return -ENOMEM;
	}

	{
		SpinLockIrqSave guard(pgdat->node_size_lock);
		struct mem_section *ms = __pfn_to_section(start_pfn);

		if (ms->section_mem_map & SECTION_MARKED_PRESENT) {
			ret = -EEXIST;
		} else {
			memset(memmap, 0, SECTION_MEMMAP_BYTES);
			ms->section_mem_map |= SECTION_MARKED_PRESENT;
			ret = sparse_init_one_section(ms, section_nr, memmap, usemap);
		}
	}

	if (ret <= 0) {
		kfree(usemap);
		free_section_memmap(memmap);
	}
	return ret;
}

static void clear_hwpoisoned_pages(struct page *memmap, unsigned long nr_pages)
{
	if (!memmap || atomic_long_read(&num_poisoned_pages) == 0)
		return;
	for (unsigned long i = 0; i < nr_pages; i++) {
		if (PageHWPoison(&memmap[i])) {
			atomic_long_add(-1, &num_poisoned_pages);
			ClearPageHWPoison(&memmap[i]);
		}
	}
}

static void free_section_usemap(struct page *memmap, unsigned long *usemap)
{
	if (!usemap)
		return;
	struct page *usemap_page = virt_to_page(usemap);

	/* Slab usemaps belong to this section alone; boot ones are packed per node. */
	if (PageSlab(usemap_page) || PageCompound(usemap_page))
		kfree(usemap);
	if (memmap)
		free_section_memmap(memmap);
}

void sparse_remove_one_section(struct zone *zone, struct mem_section *ms,
			       unsigned long map_offset)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	struct page *memmap = nullptr;
	unsigned long *usemap = nullptr;

	{
		SpinLockIrqSave guard(pgdat->node_size_lock);
		if (ms->section_mem_map) {
			usemap = ms->pageblock_flags;
			memmap = sparse_decode_mem_map(ms->section_mem_map, __section_nr(ms));
			ms->section_mem_map = 0;
			ms->pageblock_flags = nullptr;
		}
	}

	if (map_offset < PAGES_PER_SECTION)
		clear_hwpoisoned_pages(memmap ? memmap + map_offset : nullptr,
				       PAGES_PER_SECTION - map_offset);
	free_section_usemap(memmap, usemap);
}
