/*
 * The virtual memory map: page descriptors of every present section live
 * in one virtually contiguous array, so pfn <-> page is one addition. Only
 * the parts covering present sections are backed; this file gives the
 * architecture memory for them and maps ranges with 4 KiB pages where it
 * does not use large ones.
 */
#include <varno/sparse.h>
#include <varno/mmzone.h>
#include <varno/mm.h>
#include <varno/memblock.h>
#include <varno/bootmem.h>
#include <varno/slab.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/nodemask.h>
#include <varno/topology.h>
#include <varno/mminit.h>
#include <varno/memremap.h>
#include <varno/vmemmap.h>

/* The current node run's boot chunk; blocks are carved from it in order. */
void *vmemmap_buf;
// One past the chunk's last byte. sparse_mem_maps_populate_node sets both pointers before it
// populates a run, frees whatever is left between them, then nulls both.
void *vmemmap_buf_end;

/* Memory maps stay above the ISA DMA range. */
static constexpr phys_addr_t VMEMMAP_MIN_PHYS = 16UL << 20;

static void *__init __earlyonly_bootmem_alloc(int node, unsigned long size, unsigned long align,
					      unsigned long goal)
{
	return memblock_virt_alloc_try_nid(size, align, goal, BOOTMEM_ALLOC_ACCESSIBLE, node);
}

// Smallest order whose block holds size: with 4 KiB pages, 4096 gives 0, 4097 gives 1 and 2 MiB
// gives 9.
static unsigned int order_for_size(unsigned long size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

void *vmemmap_alloc_block(unsigned long size, int node)
{
	if (slab_is_available()) {
		gfp_t gfp = GFP_KERNEL | __GFP_ZERO | __GFP_REPEAT;
		// A negative node means no preference; it has to become a real node number before
		// node_state looks it up.
		int nid = node < 0 ? numa_node_id() : node;
		struct page *page;

		if (node_state(nid, N_HIGH_MEMORY))
			page = alloc_pages_node(nid, gfp, order_for_size(size));
		else
			page = alloc_pages(gfp, order_for_size(size));
		return page ? page_address(page) : nullptr;
	}
	// Size is passed as the alignment too, so a 2 MiB block starts on a 2 MiB boundary and can
	// back one large page.
	return __earlyonly_bootmem_alloc(node, size, size, VMEMMAP_MIN_PHYS);
}

/* Sizes are powers of two: the cursor is aligned up to the size. */
static void *alloc_block_buf(unsigned long size, int node)
{
	if (!vmemmap_buf)
		return vmemmap_alloc_block(size, node);
	void *ptr = (void *)ALIGN((unsigned long)vmemmap_buf, size);

	// When the chunk cannot hold the block, the cursor stays where it was, so a smaller request
	// may still fit later.
	if ((char *)ptr + size > (char *)vmemmap_buf_end)
		return vmemmap_alloc_block(size, node);
	vmemmap_buf = (char *)ptr + size;
	return ptr;
}

static unsigned long vmem_altmap_next_pfn(struct vmem_altmap *altmap)
{
	// Padding frames count as consumed along with allocated ones, so the sum is the first frame
	// not yet passed over.
	return altmap->base_pfn + altmap->reserve + altmap->alloc + altmap->align;
}

static unsigned long vmem_altmap_nr_free(struct vmem_altmap *altmap)
{
	unsigned long allocated = altmap->alloc + altmap->align;

	// Clamped at zero because the unsigned subtraction would otherwise wrap to a huge free count.
	return altmap->free > allocated ? altmap->free - allocated : 0;
}

/* nr_pfns frames from the device's own memory, aligned to their largest power-of-two divisor. */
static unsigned long vmem_altmap_alloc(struct vmem_altmap *altmap, unsigned long nr_pfns)
{
	unsigned long pfn = vmem_altmap_next_pfn(altmap);
	// The lowest set bit of nr_pfns: 512 frames align to 512, 12 frames to 4. For 8 frames at pfn
	// 0x1003 the padding is 5, the result 0x1008 and the next free pfn 0x1010. nr_pfns must not be
	// zero, since __ffs(0) is undefined.
	unsigned long align = 1UL << __ffs(nr_pfns);
	unsigned long nr_align = ALIGN(pfn, align) - pfn;

	// The padding has to fit as well; on failure neither counter has moved.
	if (nr_pfns + nr_align > vmem_altmap_nr_free(altmap))
		return ULONG_MAX;
	altmap->alloc += nr_pfns;
	altmap->align += nr_align;
	return pfn + nr_align;
}

static void *altmap_alloc_block_buf(unsigned long size, struct vmem_altmap *altmap)
{
	unsigned long pfn, nr_pfns;

	if (size & ~PAGE_MASK || !size) {
		static bool warned;

		if (!warned) {
			warned = true;
			WARN(1, "%s: allocations must be multiple of PAGE_SIZE (%ld)\n",
			     "altmap_alloc_block_buf", (long)size);
		}
		return nullptr;
	}
	nr_pfns = size >> PAGE_SHIFT;
	pfn = vmem_altmap_alloc(altmap, nr_pfns);
	// ULONG_MAX is the failure mark and must be caught before the shift turns it into a plausible
	// address.
	void *ptr = pfn == ULONG_MAX ? nullptr : __va(pfn << PAGE_SHIFT);

	pr_debug("%s: pfn: %#lx alloc: %ld align: %ld nr: %#lx\n", "altmap_alloc_block_buf", pfn,
		 (long)altmap->alloc, (long)altmap->align, nr_pfns);
	return ptr;
}

void *__vmemmap_alloc_block_buf(unsigned long size, int node, struct vmem_altmap *altmap)
{
	// With an altmap there is no fallback to ordinary memory: a full device reserve returns null.
	if (altmap)
		return altmap_alloc_block_buf(size, altmap);
	return alloc_block_buf(size, node);
}

void vmemmap_verify(void *entry, int node, unsigned long start, unsigned long end)
{
	pte_t *pte = (pte_t *)entry;
	int actual_node = early_pfn_to_nid(pte_pfn(*pte));

	// Only a warning: the distant page stays mapped and works, just with slower access.
	if (node_distance(actual_node, node) > LOCAL_DISTANCE)
		pr_warn("[%lx-%lx] potential offnode page_structs\n", start, end - 1);
}

pte_t *vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);

	// An entry already filled is kept, so populating a range twice neither replaces nor leaks its
	// pages.
	if (pte_none(*pte)) {
		// Descriptor pages come from the run's chunk, while the table levels above use
		// vmemmap_alloc_block, because the chunk is sized for the memory maps alone.
		void *p = alloc_block_buf(PAGE_SIZE, node);

		if (!p)
			return nullptr;
		set_pte_at(nullptr, addr, pte, pfn_pte(__pa(p) >> PAGE_SHIFT, PAGE_KERNEL));
	}
	return pte;
}

pmd_t *vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node)
{
	pmd_t *pmd = pmd_offset(pud, addr);

	if (pmd_none(*pmd)) {
		// The new table must be zeroed, or stale bits would pass for filled entries in the none
		// checks.
		void *p = vmemmap_alloc_block(PAGE_SIZE, node);

		if (!p)
			return nullptr;
		pmd_populate_kernel(nullptr, pmd, (pte_t *)p);
	}
	return pmd;
}

pud_t *vmemmap_pud_populate(pgd_t *pgd, unsigned long addr, int node)
{
	pud_t *pud = pud_offset(pgd, addr);

	if (pud_none(*pud)) {
		void *p = vmemmap_alloc_block(PAGE_SIZE, node);

		if (!p)
			return nullptr;
		pud_populate(nullptr, pud, (pmd_t *)p);
	}
	return pud;
}

pgd_t *vmemmap_pgd_populate(unsigned long addr, int node)
{
	pgd_t *pgd = pgd_offset_k(addr);

	if (pgd_none(*pgd)) {
		void *p = vmemmap_alloc_block(PAGE_SIZE, node);

		if (!p)
			return nullptr;
		pgd_populate(nullptr, pgd, (pud_t *)p);
	}
	return pgd;
}

int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node)
{
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		pud_t *pud = vmemmap_upper_populate(addr, node);

		if (!pud)
			return -ENOMEM;
		pmd_t *pmd = vmemmap_pmd_populate(pud, addr, node);

		if (!pmd)
			return -ENOMEM;
		pte_t *pte = vmemmap_pte_populate(pmd, addr, node);

		// Pages mapped before a failure stay mapped; nothing is unwound here.
		if (!pte)
			return -ENOMEM;
		vmemmap_verify(pte, node, addr, addr + PAGE_SIZE);
	}
	return 0;
}

struct page *sparse_mem_map_populate(unsigned long pnum, int nid)
{
	// Pure address arithmetic, so it is valid before anything is mapped there; the descriptors may
	// be touched only after vmemmap_populate succeeds.
	struct page *map = pfn_to_page(section_nr_to_pfn(pnum));
	unsigned long start = (unsigned long)map;
	unsigned long end = start + SECTION_MEMMAP_BYTES;

	if (vmemmap_populate(start, end, nid))
		return nullptr;
	return map;
}
