/*
 * The kernel's page tables of a PV guest at start-up: the pages Xen built
 * for the start of day, and what becomes of them once the page allocator
 * runs. The run-time MMU members take over, every kernel page-table page is
 * marked pinned, the physical-to-machine map moves into its virtual area
 * and the start-of-day copy of it, with the kernel-image mappings of Xen's
 * page-table area, is given back.
 */
#include "multicalls.h"
#include "mmu.h"
#include "xen-ops.h"

#include <varno/xen/page.h>
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/bug.h>
#include <varno/early_ioremap.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/page-flags.h>
#include <varno/string.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/setup.h>
#include <asm/x86_init.h>

extern "C" {
/* What is left reserved of Xen's start-up page-table area. */
phys_addr_t xen_pt_base, xen_pt_size;
}

/* Middle and upper entries that are empty may still carry the accessed and dirty bits. */
static bool entry_none(u64 val)
{
	return (val & ~(u64)(_PAGE_ACCESSED | _PAGE_DIRTY)) == 0;
}

static bool entry_large(u64 val)
{
	return (val & (_PAGE_PRESENT | _PAGE_PSE)) == (_PAGE_PRESENT | _PAGE_PSE);
}

/* The pseudo-physical address a stored (machine) entry points at. */
static phys_addr_t entry_phys(u64 val)
{
	return xen_pte_val(pte_t{ val }) & PTE_PFN_MASK;
}

extern "C" {

/* Remaps the page at addr with prot; Xen is told at once, a refusal is fatal. */
void __init set_page_prot_flags(void *addr, pgprot_t prot, unsigned long flags)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return;
	const unsigned long pfn = __pa(addr) >> PAGE_SHIFT;
	const pte_t pte = xen_make_pte((pfn << PAGE_SHIFT) | (pgprot_val(prot) & __supported_pte_mask));
	BUG_ON(HYPERVISOR_update_va_mapping((unsigned long)addr, pte.pte, flags) != 0);
}

void __init set_page_prot(void *addr, pgprot_t prot)
{
	set_page_prot_flags(addr, prot, 0);
}

/* A prepared table page of pseudo-physical entries in the form Xen reads. */
void __init convert_pfn_mfn(void *v)
{
	auto *pte = static_cast<pte_t *>(v);
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
		if (pte[i].pte & _PAGE_PRESENT)
			pte[i] = xen_make_pte(pte[i].pte);
}

/* One word of physical memory, through a short-lived read-only mapping. */
unsigned long __init xen_read_phys_ulong(phys_addr_t addr)
{
	auto *vaddr = static_cast<unsigned long *>(early_memremap_ro(addr, sizeof(unsigned long)));
	const unsigned long val = *vaddr;
	early_memunmap(vaddr, sizeof(unsigned long));
	return val;
}

/* Pages Xen kept read-only (page tables, its p2m array) made writable and given back. */
void __init xen_free_ro_pages(unsigned long paddr, unsigned long size)
{
	auto *vaddr = static_cast<char *>(__va(paddr));
	for (unsigned long off = 0; off < size; off += PAGE_SIZE)
		make_lowmem_page_readwrite(vaddr + off);
	memblock_free(paddr, size);
}

void __init xen_cleanmfnmap_free_pgtbl(void *pgtbl, bool unpin)
{
	const unsigned long pa = __pa(pgtbl) & PAGE_MASK;
	if (unpin)
		pin_pagetable_pfn(MMUEXT_UNPIN_TABLE, pa >> PAGE_SHIFT);
	ClearPagePinned(virt_to_page(__va(pa)));
	xen_free_ro_pages(pa, PAGE_SIZE);
}

/*
 * The 2 MiB mappings of the kernel image area from vaddr to vaddr_end that
 * lie outside the kernel (from _text to the end of its break area) go. The
 * steps start at vaddr itself, so both boundary entries are seen.
 */
void __init xen_cleanhighmap(unsigned long vaddr, unsigned long vaddr_end)
{
	const unsigned long kernel_end = ALIGN(_brk_end, PMD_SIZE) - 1;

	for (unsigned long i = pmd_index(vaddr); vaddr <= vaddr_end && i < PTRS_PER_PMD; i++, vaddr += PMD_SIZE) {
		pmd_t *pmd = &level2_kernel_pgt[i];
		if (entry_none(pmd->pmd))
			continue;
		if (vaddr < (unsigned long)_text || vaddr > kernel_end)
			(pv_mmu_ops.set_pmd)(pmd, pmd_t{ 0 });
	}
	xen_mc_flush();
}

/*
 * Tears down a mapping of its own top-level entry (Xen's start-of-day p2m
 * array, or the one moved to 2^40, whose tables this kernel pinned itself)
 * and gives back the pages it maps and the tables that map them.
 */
void __init xen_cleanmfnmap(unsigned long vaddr)
{
	const bool unpin = vaddr == 2 * PGDIR_SIZE;
	pgd_t *pgd = init_mm.pgd + pgd_index(vaddr);
	if (entry_none(pgd->pgd))
		return;
	auto *pud = static_cast<pud_t *>(__va(entry_phys(pgd->pgd)));

	(pv_mmu_ops.set_pgd)(pgd, pgd_t{ 0 });
	for (unsigned int i = 0; i < PTRS_PER_PUD; i++) {
		if (entry_none(pud[i].pud))
			continue;
		if (entry_large(pud[i].pud)) {
			xen_free_ro_pages(entry_phys(pud[i].pud) & PUD_MASK, PUD_SIZE);
			continue;
		}
		auto *pmd = static_cast<pmd_t *>(__va(entry_phys(pud[i].pud)));
		for (unsigned int j = 0; j < PTRS_PER_PMD; j++) {
			if (entry_none(pmd[j].pmd))
				continue;
			if (entry_large(pmd[j].pmd)) {
				xen_free_ro_pages(entry_phys(pmd[j].pmd) & PMD_MASK, PMD_SIZE);
				continue;
			}
			auto *pte = static_cast<pte_t *>(__va(entry_phys(pmd[j].pmd)));
			(pv_mmu_ops.set_pmd)(&pmd[j], pmd_t{ 0 });
			for (unsigned int k = 0; k < PTRS_PER_PTE; k++) {
				if (!(pte[k].pte & _PAGE_PRESENT))
					break;
				xen_free_ro_pages(entry_phys(pte[k].pte), PAGE_SIZE);
			}
			xen_cleanmfnmap_free_pgtbl(pte, unpin);
		}
		(pv_mmu_ops.set_pud)(&pud[i], pud_t{ 0 });
		xen_cleanmfnmap_free_pgtbl(pmd, unpin);
	}
	xen_cleanmfnmap_free_pgtbl(pud, unpin);
}

} // extern "C"

/* The start-of-day record, the store's page and, unless this is the initial domain, the console's. */
extern "C" void __init xen_reserve_special_pages(void)
{
	memblock_reserve(__pa(xen_start_info), PAGE_SIZE);
	if (xen_start_info->store_mfn)
		memblock_reserve((phys_addr_t)mfn_to_pfn(xen_start_info->store_mfn) << PAGE_SHIFT, PAGE_SIZE);
	if (!xen_initial_domain())
		memblock_reserve((phys_addr_t)mfn_to_pfn(xen_start_info->console.domU.mfn) << PAGE_SHIFT, PAGE_SIZE);
}

/* Nothing to keep free at the top of a 64-bit address space. */
extern "C" void __init xen_reserve_top(void) {}

/* Xen's page-table area must be memory the firmware's map leaves to the kernel. */
extern "C" void __init xen_pt_check_e820(void)
{
	if (xen_is_e820_reserved(xen_pt_base, xen_pt_size)) {
		xen_raw_console_write("Xen hypervisor allocated page table memory conflicts with E820 map\n");
		BUG();
	}
}

/* A table entry in the form Xen reads, for a pseudo-physical frame. */
static u64 machine_entry(unsigned long pfn, u64 flags)
{
	return xen_make_pte(((u64)pfn << PAGE_SHIFT) | flags).pte;
}

/* A fresh table page: cleared through a temporary mapping, entries filled by fill. */
template <typename Fill>
static void __init build_table_page(phys_addr_t pa, Fill fill)
{
	auto *table = static_cast<u64 *>(early_memremap(pa, PAGE_SIZE));
	memset(table, 0, PAGE_SIZE);
	fill(table);
	early_memunmap(table, PAGE_SIZE);
}

/* A kernel range into physical memory, through temporary mappings of at most 256 KiB. */
static void __init xen_copy_to_phys(phys_addr_t dest, const void *src, unsigned long n)
{
	constexpr unsigned long chunk_max = 256UL * 1024;

	for (unsigned long off = 0; off < n; off += chunk_max) {
		const unsigned long len = n - off < chunk_max ? n - off : chunk_max;
		void *to = early_memremap(dest + off, len);
		memcpy(to, static_cast<const char *>(src) + off, len);
		early_memunmap(to, len);
	}
}

/*
 * The pseudo-physical address behind a kernel address, found by walking
 * the tables CR3 names (1 GiB and 2 MiB mappings included); 0 when a level
 * is missing.
 */
static phys_addr_t __init xen_early_virt_to_phys(unsigned long vaddr)
{
	phys_addr_t pa = xen_read_cr3() & PAGE_MASK;
	u64 e = xen_read_phys_ulong(pa + pgd_index(vaddr) * sizeof(pgd_t));
	if (!(e & _PAGE_PRESENT))
		return 0;
	e = xen_read_phys_ulong(entry_phys(e) + pud_index(vaddr) * sizeof(pud_t));
	if (!(e & _PAGE_PRESENT))
		return 0;
	if (e & _PAGE_PSE)
		return (entry_phys(e) & PUD_MASK) + (vaddr & ~PUD_MASK);
	e = xen_read_phys_ulong(entry_phys(e) + pmd_index(vaddr) * sizeof(pmd_t));
	if (!(e & _PAGE_PRESENT))
		return 0;
	if (e & _PAGE_PSE)
		return (entry_phys(e) & PMD_MASK) + (vaddr & ~PMD_MASK);
	e = xen_read_phys_ulong(entry_phys(e) + pte_index(vaddr) * sizeof(pte_t));
	if (!(e & _PAGE_PRESENT))
		return 0;
	return entry_phys(e) + (vaddr & ~PAGE_MASK);
}

/*
 * Xen put the start-of-day p2m array into memory the memory map reserves:
 * it moves to free RAM, mapped at 2^40 by tables of its own (pinned here,
 * laid out before the data: upper, middle and PTE pages), and the frames
 * the old array took go back to the boot allocator.
 */
extern "C" void __init xen_relocate_p2m(void)
{
	unsigned long size = PAGE_ALIGN(xen_start_info->nr_pages * sizeof(unsigned long));
	unsigned long n_pte = size >> PAGE_SHIFT;
	unsigned long n_pt = ALIGN(size, PMD_SIZE) >> PMD_SHIFT;
	unsigned long n_pmd = ALIGN(size, PUD_SIZE) >> PUD_SHIFT;
	const unsigned long n_pud = ALIGN(size, PGDIR_SIZE) >> PGDIR_SHIFT;
	const unsigned long n_frames = n_pte + n_pt + n_pmd + n_pud;

	const phys_addr_t new_area = xen_find_free_area(PFN_PHYS(n_frames));
	if (!new_area) {
		xen_raw_console_write("Can't find new memory area for p2m needed due to E820 map conflict\n");
		BUG();
	}

	phys_addr_t pud_phys = new_area;
	phys_addr_t pmd_phys = pud_phys + PFN_PHYS(n_pud);
	phys_addr_t pt_phys = pmd_phys + PFN_PHYS(n_pmd);
	unsigned long p2m_pfn = PFN_DOWN(pt_phys) + n_pt;
	const phys_addr_t data_phys = PFN_PHYS(p2m_pfn);

	auto *pgd = static_cast<pgd_t *>(__va(xen_read_cr3() & PAGE_MASK));
	auto *new_p2m = reinterpret_cast<unsigned long *>(2 * PGDIR_SIZE);
	for (unsigned long idx_pud = 0; idx_pud < n_pud; idx_pud++) {
		build_table_page(pud_phys, [&](u64 *pud) {
			for (unsigned long idx_pmd = 0; idx_pmd < PTRS_PER_PUD && n_pmd; idx_pmd++, n_pmd--) {
				build_table_page(pmd_phys, [&](u64 *pmd) {
					for (unsigned long idx_pt = 0; idx_pt < PTRS_PER_PMD && n_pt; idx_pt++, n_pt--) {
						build_table_page(pt_phys, [&](u64 *pt) {
							for (unsigned long i = 0; i < PTRS_PER_PTE && n_pte; i++, n_pte--)
								pt[i] = machine_entry(p2m_pfn++, pgprot_val(PAGE_KERNEL) & __supported_pte_mask);
						});
						make_lowmem_page_readonly(__va(pt_phys));
						pin_pagetable_pfn(MMUEXT_PIN_L1_TABLE, PFN_DOWN(pt_phys));
						pmd[idx_pt] = machine_entry(PFN_DOWN(pt_phys), _PAGE_TABLE);
						pt_phys += PAGE_SIZE;
					}
				});
				make_lowmem_page_readonly(__va(pmd_phys));
				pin_pagetable_pfn(MMUEXT_PIN_L2_TABLE, PFN_DOWN(pmd_phys));
				pud[idx_pmd] = machine_entry(PFN_DOWN(pmd_phys), _PAGE_TABLE);
				pmd_phys += PAGE_SIZE;
			}
		});
		make_lowmem_page_readonly(__va(pud_phys));
		pin_pagetable_pfn(MMUEXT_PIN_L3_TABLE, PFN_DOWN(pud_phys));
		(pv_mmu_ops.set_pgd)(pgd + 2 + idx_pud, pgd_t{ machine_entry(PFN_DOWN(pud_phys), _PAGE_TABLE) });
		pud_phys += PAGE_SIZE;
	}

	/* The data pages are the area's last ones, in the order the new mapping shows them. */
	xen_copy_to_phys(data_phys, xen_p2m_addr, size);

	/* The old array's frames, and what else of Xen's p2m area goes back. */
	const unsigned long old = xen_start_info->mfn_list;
	const phys_addr_t old_pa = xen_early_virt_to_phys(old);
	BUG_ON(!old_pa);
	phys_addr_t free_start, free_size;
	if (old < __START_KERNEL_map) {
		free_start = PFN_PHYS(xen_start_info->first_p2m_pfn);
		free_size = PFN_PHYS(xen_start_info->nr_p2m_frames);
		(pv_mmu_ops.set_pgd)(pgd + 1, pgd_t{ 0 });
	} else {
		free_start = old_pa;
		free_size = size;
	}
	memblock_free(free_start, free_size);
	/*
	 * The area's page-table frames become writable again; the old array's
	 * own frames are data, left mapped until the map moves into its area.
	 */
	for (phys_addr_t pa = free_start; pa < free_start + free_size; pa += PAGE_SIZE) {
		if (pa >= (old_pa & PAGE_MASK) && pa < old_pa + size)
			continue;
		make_lowmem_page_readwrite(__va(pa));
	}

	/* The old array is still whole: the lookups above could use it. */
	xen_p2m_addr = new_p2m;
	xen_start_info->mfn_list = (unsigned long)new_p2m;
	xen_start_info->first_p2m_pfn = PFN_DOWN(new_area);
	xen_start_info->nr_p2m_frames = n_frames;
}

/* The start-of-day array, once the map lives in its area: poisoned, unmapped and given back. */
static void __init xen_pagetable_p2m_free(void)
{
	const unsigned long addr = xen_start_info->mfn_list;
	unsigned long size = PAGE_ALIGN(xen_start_info->nr_pages * sizeof(unsigned long));

	if ((unsigned long)xen_p2m_addr == addr)
		return;
	/* Whoever still reads it finds no frames. */
	memset(reinterpret_cast<void *>(addr), 0xff, size);
	if (addr >= __START_KERNEL_map) {
		xen_cleanhighmap(addr, addr + ALIGN(size, PMD_SIZE));
		memblock_free(__pa(addr), size);
	} else {
		xen_cleanmfnmap(addr);
	}
}

/*
 * The map into its virtual area; the start-of-day array and the kernel-image
 * mappings of Xen's page-table area go, and the start-of-day record names
 * where both are now.
 */
extern "C" void __init xen_pagetable_p2m_setup(void)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return;
	xen_vmalloc_p2m_tree();
	xen_pagetable_p2m_free();

	const unsigned long pt = xen_start_info->pt_base;
	xen_cleanhighmap(pt, pt + ALIGN(xen_start_info->nr_pt_frames * PAGE_SIZE, PMD_SIZE));
	/* Xen's page-table area is reached through the direct map from now on. */
	xen_start_info->pt_base = (unsigned long)__va(__pa(pt));
	xen_start_info->mfn_list = (unsigned long)xen_p2m_addr;
}

extern "C" void __init xen_pagetable_init(void)
{
	paging_init();
	if (!xen_feature(XENFEAT_auto_translated_physmap))
		xen_post_allocator_init();
	xen_pagetable_p2m_setup();

	xen_build_mfn_list_list();
	/* The frames the memory map set-up released come back where they belong. */
	if (!xen_feature(XENFEAT_auto_translated_physmap))
		xen_remap_memory();
	xen_setup_shared_info();
}
