/*
 * Page-attribute changes. Kernel memory is mapped more than once (direct
 * map, image mapping, vmalloc and ioremap areas); a change of protection or
 * cache mode must reach every mapping of the same frames, keep large pages
 * where the whole page changes alike, split them where not, and flush TLBs
 * and caches so that no stale translation or cache line of the old mode
 * survives.
 */
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/vmalloc.h>
#include <asm/pat.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include "pageattr_internal.h"
#include <varno/atomic.h>

extern "C" char __start_rodata[], __end_rodata[];

/* One request, on the caller's stack. */
struct cpa_data {
	unsigned long *vaddr;
	pgd_t *pgd;
	pgprot_t mask_set;
	pgprot_t mask_clr;
	unsigned long numpages;
	int flags;
	unsigned long pfn;
	unsigned force_split : 1;
	int curpage;
	struct page **pages;
	/* An alias (direct map, image) changed: the primary range's flush misses it. */
	bool alias_changed;
};

/* Serialises all attribute changes; pgd_lock nests inside around large-page work. */
static DEFINE_MUTEX(cpa_lock);

#define HIGH_MAP_START 0xffffffff80000000UL

static bool within(unsigned long addr, unsigned long start, unsigned long end)
{
	return addr >= start && addr < end;
}

static unsigned long highmap_start_pfn(void)
{
	return __pa_symbol(_text) >> PAGE_SHIFT;
}

static unsigned long highmap_end_pfn(void)
{
	/* The image is mapped in whole 2 MiB pages up to the end of its brk. */
	return ALIGN(__pa_symbol(_brk_end - 1), PMD_SIZE) >> PAGE_SHIFT;
}

static unsigned long end_rodata_hpage_align(void)
{
	return ALIGN((unsigned long)__end_rodata, PMD_SIZE);
}

/* ---- lookups ---- */

extern "C" pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level)
{
	*level = PG_LEVEL_NONE;
	if (pgd_none(*pgd))
		return nullptr;

	pud_t *pud = pud_offset(pgd, address);
	if (pud_none(*pud))
		return nullptr;
	*level = PG_LEVEL_1G;
	if (pud_large(*pud) || !pud_present(*pud))
		return reinterpret_cast<pte_t *>(pud);

	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd))
		return nullptr;
	*level = PG_LEVEL_2M;
	if (pmd_large(*pmd) || !pmd_present(*pmd))
		return reinterpret_cast<pte_t *>(pmd);

	*level = PG_LEVEL_4K;
	return pte_offset_kernel(pmd, address);
}

extern "C" pte_t *lookup_address(unsigned long address, unsigned int *level)
{
	return lookup_address_in_pgd(pgd_offset_k(address), address, level);
}
EXPORT_SYMBOL_GPL(lookup_address);

static pte_t *_lookup_address_cpa(struct cpa_data *cpa, unsigned long address, unsigned int *level)
{
	if (cpa->pgd)
		return lookup_address_in_pgd(cpa->pgd + pgd_index(address), address, level);
	return lookup_address(address, level);
}

extern "C" pmd_t *lookup_pmd_address(unsigned long address)
{
	pgd_t *pgd = pgd_offset_k(address);

	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(pgd, address);
	if (pud_none(*pud) || pud_large(*pud) || !pud_present(*pud))
		return nullptr;
	return pmd_offset(pud, address);
}

extern "C" phys_addr_t slow_virt_to_phys(void *__virt_addr)
{
	const unsigned long virt_addr = (unsigned long)__virt_addr;
	unsigned int level;
	pte_t *pte = lookup_address(virt_addr, &level);

	BUG_ON(!pte);
	phys_addr_t phys_addr, offset;
	switch (level) {
	case PG_LEVEL_1G:
		phys_addr = (phys_addr_t)pud_pfn(*reinterpret_cast<pud_t *>(pte)) << PAGE_SHIFT;
		offset = virt_addr & ~PUD_MASK;
		break;
	case PG_LEVEL_2M:
		phys_addr = (phys_addr_t)pmd_pfn(*reinterpret_cast<pmd_t *>(pte)) << PAGE_SHIFT;
		offset = virt_addr & ~PMD_MASK;
		break;
	default:
		phys_addr = (phys_addr_t)pte_pfn(*pte) << PAGE_SHIFT;
		offset = virt_addr & ~PAGE_MASK;
	}
	return phys_addr | offset;
}
EXPORT_SYMBOL_GPL(slow_virt_to_phys);

/* ---- flushing ---- */

extern "C" void clflush_cache_range(void *vaddr, unsigned int size)
{
	const unsigned long clflush_size = cpa_hw_clflush_size();
	char *p = (char *)((unsigned long)vaddr & ~(clflush_size - 1));
	char *vend = (char *)vaddr + size;

	if (p >= vend)
		return;
	atomic_fence(MemoryOrder::SeqCst);
	for (; p < vend; p += clflush_size)
		cpa_hw_clflush(p);
	atomic_fence(MemoryOrder::SeqCst);
}
EXPORT_SYMBOL_GPL(clflush_cache_range);

/* On each processor: its whole TLB, and its caches when the cache mode changed. */
static void __cpa_flush_all(void *arg)
{
	const bool cache = arg != nullptr;

	cpa_hw_flush_tlb_local();
	if (cache && cpa_hw_family() >= 4)
		cpa_hw_wbinvd();
}

static void cpa_flush_all(bool cache)
{
	BUG_ON(irqs_disabled());
	on_each_cpu(__cpa_flush_all, cache ? (void *)1 : nullptr, 1);
}

static void cpa_flush_range(unsigned long start, int numpages, bool cache, bool aliases)
{
	BUG_ON(irqs_disabled());
	WARN_ONCE(PAGE_ALIGN(start) != start, "CPA: unaligned flush range %lx\n", start);

	/* Changed aliases lie elsewhere: every translation goes then. */
	if (aliases)
		flush_tlb_all();
	else
		flush_tlb_kernel_range(start, start + PAGE_SIZE * (unsigned long)numpages);
	if (!cache)
		return;
	/* Only pages still mapped can hold lines of the old mode worth writing back. */
	for (unsigned long addr = start; addr < start + PAGE_SIZE * (unsigned long)numpages;
	     addr += PAGE_SIZE) {
		unsigned int level;
		pte_t *pte = lookup_address(addr, &level);

		if (pte && (pte_val(*pte) & _PAGE_PRESENT))
			clflush_cache_range((void *)addr, PAGE_SIZE);
	}
}

static void cpa_flush_array(unsigned long *start, int numpages, bool cache, int in_flags,
			    struct page **pages)
{
	BUG_ON(irqs_disabled());
	flush_tlb_all();
	if (!cache)
		return;
	for (int i = 0; i < numpages; i++) {
		unsigned long addr;

		if (in_flags & CPA_PAGES_ARRAY)
			addr = (unsigned long)page_address(pages[i]);
		else
			addr = start[i];

		unsigned int level;
		pte_t *pte = lookup_address(addr, &level);
		if (pte && (pte_val(*pte) & _PAGE_PRESENT))
			clflush_cache_range((void *)addr, PAGE_SIZE);
	}
}

/* ---- protections ---- */

/* Bits no request may set here: text stays executable, read-only data read-only. */
static pgprot_t static_protections(pgprot_t prot, unsigned long address, unsigned long pfn)
{
	pgprotval_t forbidden = 0;

	if (within(address, (unsigned long)_text, (unsigned long)_etext))
		forbidden |= _PAGE_NX;
	if (within(pfn, __pa_symbol(__start_rodata) >> PAGE_SHIFT,
		   __pa_symbol(__end_rodata) >> PAGE_SHIFT))
		forbidden |= _PAGE_RW;
	if (kernel_set_to_readonly &&
	    within(address, (unsigned long)_text, end_rodata_hpage_align())) {
		unsigned int level;

		/* Splitting the image's large pages now would break its read-only mapping. */
		if (lookup_address(address, &level) && level != PG_LEVEL_4K)
			forbidden |= _PAGE_RW;
	}
	return __pgprot(pgprot_val(prot) & ~forbidden);
}

/* How much of [lo, last] lies inside [start, end). */
enum class Cover { none, all, some };

static Cover cover(unsigned long lo, unsigned long last, unsigned long start, unsigned long end)
{
	if (last < start || lo >= end)
		return Cover::none;
	if (lo >= start && last < end)
		return Cover::all;
	return Cover::some;
}

/*
 * Whether the static protections give every page of the large page at
 * start (size bytes, frames from pfn) the same result for prot without
 * asking each page: a bit prot lacks, or one a test forbids on all of
 * it, cannot differ; one a test forbids on part of it can. The image
 * range's test looks the address up, which for every page of a large
 * page of the kernel's own table finds that large page. false only means
 * the pages must be asked one by one.
 */
static bool static_protections_uniform(pgprot_t prot, unsigned long start, unsigned long size,
				       unsigned long pfn, bool kernel_table)
{
	const pgprotval_t p = pgprot_val(prot);
	const unsigned long last = start + (size - PAGE_SIZE);
	const unsigned long last_pfn = pfn + (size >> PAGE_SHIFT) - 1;

	if ((p & _PAGE_NX) && cover(start, last, (unsigned long)_text, (unsigned long)_etext) == Cover::some)
		return false;
	if (!(p & _PAGE_RW))
		return true;
	const Cover rodata = cover(pfn, last_pfn, __pa_symbol(__start_rodata) >> PAGE_SHIFT,
				   __pa_symbol(__end_rodata) >> PAGE_SHIFT);
	Cover image = Cover::none;
	if (kernel_set_to_readonly) {
		image = cover(start, last, (unsigned long)_text, end_rodata_hpage_align());
		if (image == Cover::all && !kernel_table)
			image = Cover::some;
	}
	if (rodata == Cover::all || image == Cover::all)
		return true;
	return rodata == Cover::none && image == Cover::none;
}

static void __set_pmd_pte(pte_t *kpte, unsigned long address, pte_t pte)
{
	/* One store: a concurrent walk sees the old entry or the new one. */
	set_pte(kpte, pte);
}

static int try_preserve_large_page(pte_t *kpte, unsigned long address, struct cpa_data *cpa)
{
	unsigned long nextpage_addr, numpages, pmask, psize, addr, pfn, old_pfn;
	pte_t new_pte, old_pte, *tmp;
	pgprot_t old_prot, new_prot, req_prot;
	unsigned int level;
	int do_split = 1;

	if (cpa->force_split)
		return 1;

	spin_lock(&pgd_lock);
	tmp = _lookup_address_cpa(cpa, address, &level);
	if (tmp != kpte)
		goto out_unlock;

	switch (level) {
	case PG_LEVEL_2M:
		old_prot = pmd_pgprot(*reinterpret_cast<pmd_t *>(kpte));
		old_pfn = pmd_pfn(*reinterpret_cast<pmd_t *>(kpte));
		psize = PMD_SIZE;
		pmask = PMD_MASK;
		break;
	case PG_LEVEL_1G:
		old_prot = pud_pgprot(*reinterpret_cast<pud_t *>(kpte));
		old_pfn = pud_pfn(*reinterpret_cast<pud_t *>(kpte));
		psize = PUD_SIZE;
		pmask = PUD_MASK;
		break;
	default:
		do_split = -EINVAL;
		goto out_unlock;
	}

	/* The step ends at the end of this large page at the latest. */
	nextpage_addr = (address + psize) & pmask;
	numpages = (nextpage_addr - address) >> PAGE_SHIFT;
	if (numpages < cpa->numpages)
		cpa->numpages = numpages;

	/* Work in 4 KiB form: PAT bit 12 to bit 7, the page-size bit out. */
	old_pte = *kpte;
	/* The page-size bit goes before bit 7 takes the PAT bit: they share it. */
	req_prot = pgprot_large_2_4k(__pgprot(pgprot_val(old_prot) & ~_PAGE_PSE));
	req_prot = __pgprot((pgprot_val(req_prot) & ~pgprot_val(cpa->mask_clr)) |
			    pgprot_val(cpa->mask_set));
	req_prot = pgprot_4k_2_large(req_prot);
	if (pgprot_val(req_prot) & _PAGE_PRESENT)
		req_prot = __pgprot(pgprot_val(req_prot) | _PAGE_PSE | _PAGE_GLOBAL);
	else
		req_prot = __pgprot(pgprot_val(req_prot) & ~(_PAGE_PSE | _PAGE_GLOBAL));
	req_prot = __pgprot(massage_pgprot(req_prot));

	pfn = old_pfn + ((address & (psize - 1)) >> PAGE_SHIFT);
	cpa->pfn = pfn;
	new_prot = static_protections(req_prot, address, pfn);

	/* Keep the large page only if the static protections agree on all of it. */
	addr = address & pmask;
	pfn = old_pfn;
	if (!static_protections_uniform(req_prot, addr, psize, pfn, !cpa->pgd)) {
		for (unsigned long i = 0; i < (psize >> PAGE_SHIFT); i++, addr += PAGE_SIZE, pfn++) {
			pgprot_t chk_prot = static_protections(req_prot, addr, pfn);

			if (pgprot_val(chk_prot) != pgprot_val(new_prot))
				goto out_unlock;
		}
	}

	if (pgprot_val(new_prot) == pgprot_val(old_prot)) {
		do_split = 0;
		goto out_unlock;
	}

	if (address == (address & pmask) && cpa->numpages == (psize >> PAGE_SHIFT)) {
		new_pte = pfn_pte(old_pfn, new_prot);
		__set_pmd_pte(kpte, address, new_pte);
		cpa->flags |= CPA_FLUSHTLB;
		do_split = 0;
	}

out_unlock:
	spin_unlock(&pgd_lock);
	return do_split;
}

static void split_page_count(int level)
{
	if (direct_pages_count[level] == 0)
		return;
	direct_pages_count[level]--;
	direct_pages_count[level - 1] += PTRS_PER_PTE;
}

static bool is_direct_map_address(unsigned long address)
{
	return address >= PAGE_OFFSET && address < PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT);
}

static int __split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address,
			      struct page *base)
{
	pte_t *pbase = static_cast<pte_t *>(page_address(base));
	unsigned long ref_pfn, pfn, pfninc = 1;
	unsigned int level;
	pgprot_t ref_prot;

	SpinLock guard(pgd_lock);
	/* Another processor may have split it while the page was allocated. */
	pte_t *tmp = _lookup_address_cpa(cpa, address, &level);
	if (tmp != kpte)
		return 1;

	switch (level) {
	case PG_LEVEL_2M:
		/* Drop the page-size bit first: in a 4 KiB entry bit 7 is the PAT bit. */
		ref_prot = pgprot_large_2_4k(
			__pgprot(pgprot_val(pmd_pgprot(*reinterpret_cast<pmd_t *>(kpte))) & ~_PAGE_PSE));
		ref_pfn = pmd_pfn(*reinterpret_cast<pmd_t *>(kpte));
		break;
	case PG_LEVEL_1G:
		ref_prot = pud_pgprot(*reinterpret_cast<pud_t *>(kpte));
		ref_pfn = pud_pfn(*reinterpret_cast<pud_t *>(kpte));
		pfninc = PMD_SIZE >> PAGE_SHIFT;
		/* The new entries are 2 MiB pages: keep the page-size bit if present. */
		if (!(pgprot_val(ref_prot) & _PAGE_PRESENT))
			ref_prot = __pgprot(pgprot_val(ref_prot) & ~_PAGE_PSE);
		break;
	default:
		return 1;
	}

	if (pgprot_val(ref_prot) & _PAGE_PRESENT)
		ref_prot = __pgprot(pgprot_val(ref_prot) | _PAGE_GLOBAL);
	else
		ref_prot = __pgprot(pgprot_val(ref_prot) & ~_PAGE_GLOBAL);

	pfn = ref_pfn;
	for (int i = 0; i < PTRS_PER_PTE; i++, pfn += pfninc)
		set_pte(&pbase[i], pfn_pte(pfn, ref_prot));

	if (is_direct_map_address(address) &&
	    pfn_range_is_mapped(PFN_DOWN(__pa(address)), PFN_DOWN(__pa(address)) + 1))
		split_page_count((int)level);

	/* The table pointer replaces the large entry; stale large translations go too. */
	__set_pmd_pte(kpte, address, pfn_pte(page_to_pfn(base), __pgprot(_KERNPG_TABLE)));
	cpa_hw_flush_tlb_local();
	return 0;
}

static int split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address)
{
	/* The allocation may sleep: not under cpa_lock. */
	mutex_unlock(&cpa_lock);
	struct page *base = alloc_pages(GFP_KERNEL | __GFP_NOTRACK, 0);
	mutex_lock(&cpa_lock);
	if (!base)
		return -ENOMEM;

	if (__split_large_page(cpa, kpte, address, base))
		__free_pages(base, 0);
	return 0;
}

/* ---- the per-page loop ---- */

static int __cpa_process_fault(struct cpa_data *cpa, unsigned long vaddr, int primary);
static int populate_pgd(struct cpa_data *cpa, unsigned long addr);

static int __cpa_process_fault(struct cpa_data *cpa, unsigned long vaddr, int primary)
{
	if (cpa->pgd)
		return populate_pgd(cpa, vaddr);

	/* Aliases may lack a mapping: nothing to change there. */
	if (!primary) {
		cpa->numpages = 1;
		return 0;
	}
	/* The direct map has holes: skip them. */
	if (is_direct_map_address(vaddr)) {
		cpa->numpages = 1;
		cpa->pfn = __pa(vaddr) >> PAGE_SHIFT;
		return 0;
	}
	WARN(1, KERN_WARNING "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr,
	     *cpa->vaddr);
	return -EFAULT;
}

static unsigned long cpa_current_address(struct cpa_data *cpa)
{
	if (cpa->flags & CPA_PAGES_ARRAY) {
		struct page *page = cpa->pages[cpa->curpage];

		return (unsigned long)page_address(page);
	}
	if (cpa->flags & CPA_ARRAY)
		return cpa->vaddr[cpa->curpage];
	return *cpa->vaddr;
}

static int __change_page_attr(struct cpa_data *cpa, int primary)
{
	unsigned long address = cpa_current_address(cpa);
	unsigned int level;
	pte_t *kpte, old_pte;

repeat:
	kpte = _lookup_address_cpa(cpa, address, &level);
	if (!kpte)
		return __cpa_process_fault(cpa, address, primary);

	old_pte = *kpte;
	if (pte_none(old_pte))
		return __cpa_process_fault(cpa, address, primary);

	if (level == PG_LEVEL_4K) {
		pgprot_t new_prot = pte_pgprot(old_pte);
		const unsigned long pfn = pte_pfn(old_pte);

		new_prot = __pgprot((pgprot_val(new_prot) & ~pgprot_val(cpa->mask_clr)) |
				    pgprot_val(cpa->mask_set));
		new_prot = static_protections(new_prot, address, pfn);
		if (pgprot_val(new_prot) & _PAGE_PRESENT)
			new_prot = __pgprot(pgprot_val(new_prot) | _PAGE_GLOBAL);
		else
			new_prot = __pgprot(pgprot_val(new_prot) & ~_PAGE_GLOBAL);

		const pte_t new_pte = pfn_pte(pfn, new_prot);
		cpa->pfn = pfn;
		if (pte_val(old_pte) != pte_val(new_pte)) {
			set_pte(kpte, new_pte);
			cpa->flags |= CPA_FLUSHTLB;
		}
		cpa->numpages = 1;
		return 0;
	}

	const int do_split = try_preserve_large_page(kpte, address, cpa);
	if (do_split <= 0)
		return do_split;

	const int err = split_large_page(cpa, kpte, address);
	if (!err) {
		/* Other processors may still hold the large translation. */
		flush_tlb_all();
		goto repeat;
	}
	return err;
}

static int __change_page_attr_set_clr(struct cpa_data *cpa, int checkalias);

/* An entry an alias request changed needs the flush as much as the primary's own. */
static void note_alias_change(struct cpa_data *cpa, const struct cpa_data *alias_cpa)
{
	if (alias_cpa->flags & CPA_FLUSHTLB) {
		cpa->flags |= CPA_FLUSHTLB;
		cpa->alias_changed = true;
	}
}

static int cpa_process_alias(struct cpa_data *cpa)
{
	struct cpa_data alias_cpa;
	unsigned long laddr = (unsigned long)__va(cpa->pfn << PAGE_SHIFT);
	unsigned long vaddr;
	int ret;

	if (!pfn_range_is_mapped(cpa->pfn, cpa->pfn + 1))
		return 0;

	vaddr = cpa_current_address(cpa);

	/* Change the direct map's alias unless the request was in the direct map. */
	if (!within(vaddr, PAGE_OFFSET, PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT))) {
		alias_cpa = *cpa;
		alias_cpa.vaddr = &laddr;
		alias_cpa.flags &= ~(CPA_PAGES_ARRAY | CPA_ARRAY | CPA_FLUSHTLB);
		ret = __change_page_attr_set_clr(&alias_cpa, 0);
		note_alias_change(cpa, &alias_cpa);
		if (ret)
			return ret;
	}

	/* And the image's own mapping of its frames. */
	if (!within(vaddr, (unsigned long)_text, _brk_end) &&
	    within(cpa->pfn, highmap_start_pfn(), highmap_end_pfn() + 1)) {
		unsigned long temp_cpa_vaddr =
			(cpa->pfn << PAGE_SHIFT) + HIGH_MAP_START - phys_base;

		alias_cpa = *cpa;
		alias_cpa.vaddr = &temp_cpa_vaddr;
		alias_cpa.flags &= ~(CPA_PAGES_ARRAY | CPA_ARRAY | CPA_FLUSHTLB);
		/* The image mapping may have holes of its own: ignore the result. */
		__change_page_attr_set_clr(&alias_cpa, 0);
		note_alias_change(cpa, &alias_cpa);
	}
	return 0;
}

static int __change_page_attr_set_clr(struct cpa_data *cpa, int checkalias)
{
	unsigned long numpages = cpa->numpages;
	int ret;

	while (numpages) {
		/* Arrays go page by page: no large page is kept for them. */
		if (cpa->flags & (CPA_ARRAY | CPA_PAGES_ARRAY))
			cpa->numpages = 1;
		else
			cpa->numpages = numpages;

		mutex_lock(&cpa_lock);
		ret = __change_page_attr(cpa, checkalias);
		mutex_unlock(&cpa_lock);
		if (ret)
			return ret;

		if (checkalias) {
			ret = cpa_process_alias(cpa);
			if (ret)
				return ret;
		}

		BUG_ON(cpa->numpages > numpages || !cpa->numpages);
		numpages -= cpa->numpages;
		if (cpa->flags & (CPA_PAGES_ARRAY | CPA_ARRAY))
			cpa->curpage++;
		else
			*cpa->vaddr += cpa->numpages * PAGE_SIZE;
	}
	return 0;
}

extern "C" int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set,
					pgprot_t mask_clr, int force_split, int in_flag,
					struct page **pages)
{
	struct cpa_data cpa = {};
	int ret, cache, checkalias;
	unsigned long baddr = 0;

	/* Bits the processor does not know must not appear in present entries. */
	if (pgprot_val(mask_set) & _PAGE_PRESENT)
		mask_set = __pgprot(pgprot_val(mask_set) & __supported_pte_mask);
	if (pgprot_val(mask_clr) & _PAGE_PRESENT)
		mask_clr = __pgprot(pgprot_val(mask_clr) & __supported_pte_mask);

	/* A count below zero would run on as 2^64 - 1 pages, through everything above addr. */
	if (numpages < 0)
		return -EINVAL;
	if (!pgprot_val(mask_set) && !pgprot_val(mask_clr) && !force_split)
		return 0;

	if (in_flag & CPA_ARRAY) {
		for (int i = 0; i < numpages; i++) {
			if (addr[i] & ~PAGE_MASK) {
				addr[i] &= PAGE_MASK;
				WARN_ONCE(1, "CPA: unaligned address in array\n");
			}
		}
	} else if (!(in_flag & CPA_PAGES_ARRAY)) {
		if (*addr & ~PAGE_MASK) {
			*addr &= PAGE_MASK;
			WARN_ONCE(1, "CPA: unaligned address\n");
		}
		/* The cursor moves: keep the start for the flush. */
		baddr = *addr;
	}

	/* Lazily unmapped vmalloc aliases would keep the old attributes. */
	vm_unmap_aliases();

	cpa.vaddr = addr;
	cpa.pages = pages;
	cpa.numpages = (unsigned long)numpages;
	cpa.mask_set = mask_set;
	cpa.mask_clr = mask_clr;
	cpa.flags = 0;
	cpa.curpage = 0;
	cpa.force_split = force_split ? 1 : 0;
	if (in_flag & (CPA_ARRAY | CPA_PAGES_ARRAY))
		cpa.flags |= in_flag;

	/* NX alone cannot hurt an alias. */
	checkalias = (pgprot_val(mask_set) | pgprot_val(mask_clr)) != _PAGE_NX;

	ret = __change_page_attr_set_clr(&cpa, checkalias);

	if (!(cpa.flags & CPA_FLUSHTLB))
		return ret;

	cache = pgprot2cachemode(mask_set) != _PAGE_CACHE_MODE_WB;

	if (!ret && cpa_hw_has_clflush()) {
		if (cpa.flags & (CPA_PAGES_ARRAY | CPA_ARRAY))
			cpa_flush_array(addr, numpages, cache, cpa.flags, pages);
		else
			cpa_flush_range(baddr, numpages, cache, cpa.alias_changed);
	} else {
		cpa_flush_all(cache);
	}
	return ret;
}

/* ---- the public family ---- */

static int change_page_attr_set(unsigned long *addr, int numpages, pgprot_t mask, int array)
{
	return change_page_attr_set_clr(addr, numpages, mask, __pgprot(0), 0,
					array ? CPA_ARRAY : 0, nullptr);
}

static int change_page_attr_clear(unsigned long *addr, int numpages, pgprot_t mask, int array)
{
	return change_page_attr_set_clr(addr, numpages, __pgprot(0), mask, 0,
					array ? CPA_ARRAY : 0, nullptr);
}

static int cpa_set_pages_array(struct page **pages, int numpages, pgprot_t mask)
{
	return change_page_attr_set_clr(nullptr, numpages, mask, __pgprot(0), 0, CPA_PAGES_ARRAY,
					pages);
}

static int cpa_clear_pages_array(struct page **pages, int numpages, pgprot_t mask)
{
	return change_page_attr_set_clr(nullptr, numpages, __pgprot(0), mask, 0, CPA_PAGES_ARRAY,
					pages);
}

/* Physical address of a kernel address: the image mapping or the direct map. */
static u64 cpa_virt_to_phys(unsigned long addr)
{
	if (addr >= HIGH_MAP_START)
		return addr - HIGH_MAP_START + phys_base;
	return addr - PAGE_OFFSET;
}

/* Reserves the range's memory type, applies it, and gives the reservation back on failure. */
static int set_memory_reserved(unsigned long addr, int numpages, enum page_cache_mode type,
			       int (*apply)(unsigned long addr, int numpages))
{
	/* No page, no type to reserve: the tracker takes a range's start below its end as given. */
	if (numpages <= 0)
		return numpages ? -EINVAL : 0;

	const u64 start = cpa_virt_to_phys(addr);
	const u64 end = start + (u64)numpages * PAGE_SIZE;
	int ret = reserve_memtype(start, end, type, nullptr);

	if (ret)
		return ret;
	ret = apply(addr, numpages);
	if (ret)
		free_memtype(start, end);
	return ret;
}

extern "C" int _set_memory_uc(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages,
				    cachemode2pgprot(_PAGE_CACHE_MODE_UC_MINUS), 0);
}

extern "C" int set_memory_uc(unsigned long addr, int numpages)
{
	return set_memory_reserved(addr, numpages, _PAGE_CACHE_MODE_UC_MINUS, _set_memory_uc);
}
EXPORT_SYMBOL(set_memory_uc);

extern "C" int _set_memory_wc(unsigned long addr, int numpages)
{
	unsigned long addr_copy = addr;
	/* Through UC- first: no moment where the range is cacheable with WC aliases. */
	int ret = change_page_attr_set(&addr, numpages,
				       cachemode2pgprot(_PAGE_CACHE_MODE_UC_MINUS), 0);

	if (!ret)
		ret = change_page_attr_set_clr(&addr_copy, numpages,
					       cachemode2pgprot(_PAGE_CACHE_MODE_WC),
					       __pgprot(_PAGE_CACHE_MASK), 0, 0, nullptr);
	return ret;
}

extern "C" int set_memory_wc(unsigned long addr, int numpages)
{
	return set_memory_reserved(addr, numpages, _PAGE_CACHE_MODE_WC, _set_memory_wc);
}
EXPORT_SYMBOL(set_memory_wc);

extern "C" int _set_memory_wt(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, cachemode2pgprot(_PAGE_CACHE_MODE_WT), 0);
}

extern "C" int set_memory_wt(unsigned long addr, int numpages)
{
	return set_memory_reserved(addr, numpages, _PAGE_CACHE_MODE_WT, _set_memory_wt);
}
EXPORT_SYMBOL_GPL(set_memory_wt);

extern "C" int _set_memory_wb(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_CACHE_MASK), 0);
}

extern "C" int set_memory_wb(unsigned long addr, int numpages)
{
	const u64 start = cpa_virt_to_phys(addr);
	const int ret = _set_memory_wb(addr, numpages);

	if (ret)
		return ret;
	free_memtype(start, start + (u64)numpages * PAGE_SIZE);
	return 0;
}
EXPORT_SYMBOL(set_memory_wb);

extern "C" int set_memory_x(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_NX), 0);
}
EXPORT_SYMBOL(set_memory_x);

extern "C" int set_memory_nx(unsigned long addr, int numpages)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return 0;
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_NX), 0);
}
EXPORT_SYMBOL(set_memory_nx);

extern "C" int set_memory_ro(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_RW), 0);
}

extern "C" int set_memory_rw(unsigned long addr, int numpages)
{
	return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_RW), 0);
}

extern "C" int set_memory_np(unsigned long addr, int numpages)
{
	return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_PRESENT), 0);
}

extern "C" int set_memory_4k(unsigned long addr, int numpages)
{
	return change_page_attr_set_clr(&addr, numpages, __pgprot(0), __pgprot(0), 1, 0, nullptr);
}

static int _set_memory_array(unsigned long *addr, int addrinarray, enum page_cache_mode new_type)
{
	enum page_cache_mode set_type;
	int i, j, ret;

	for (i = 0; i < addrinarray; i++) {
		ret = reserve_memtype(__pa(addr[i]), __pa(addr[i]) + PAGE_SIZE, new_type, nullptr);
		if (ret)
			goto out_free;
	}

	/* WC goes through UC- first, as for a range. */
	set_type = new_type == _PAGE_CACHE_MODE_WC ? _PAGE_CACHE_MODE_UC_MINUS : new_type;
	ret = change_page_attr_set(addr, addrinarray, cachemode2pgprot(set_type), 1);
	if (!ret && new_type == _PAGE_CACHE_MODE_WC)
		ret = change_page_attr_set_clr(addr, addrinarray,
					       cachemode2pgprot(_PAGE_CACHE_MODE_WC),
					       __pgprot(_PAGE_CACHE_MASK), 0, CPA_ARRAY, nullptr);
	if (ret)
		goto out_free;
	return 0;

out_free:
	for (j = 0; j < i; j++)
		free_memtype(__pa(addr[j]), __pa(addr[j]) + PAGE_SIZE);
	return ret;
}

extern "C" int set_memory_array_uc(unsigned long *addr, int addrinarray)
{
	return _set_memory_array(addr, addrinarray, _PAGE_CACHE_MODE_UC_MINUS);
}
EXPORT_SYMBOL(set_memory_array_uc);

extern "C" int set_memory_array_wc(unsigned long *addr, int addrinarray)
{
	return _set_memory_array(addr, addrinarray, _PAGE_CACHE_MODE_WC);
}
EXPORT_SYMBOL(set_memory_array_wc);

extern "C" int set_memory_array_wt(unsigned long *addr, int addrinarray)
{
	return _set_memory_array(addr, addrinarray, _PAGE_CACHE_MODE_WT);
}
EXPORT_SYMBOL_GPL(set_memory_array_wt);

extern "C" int set_memory_array_wb(unsigned long *addr, int addrinarray)
{
	const int ret = change_page_attr_clear(addr, addrinarray, __pgprot(_PAGE_CACHE_MASK), 1);

	if (ret)
		return ret;
	for (int i = 0; i < addrinarray; i++)
		free_memtype(__pa(addr[i]), __pa(addr[i]) + PAGE_SIZE);
	return 0;
}
EXPORT_SYMBOL(set_memory_array_wb);

static int _set_pages_array(struct page **pages, int addrinarray, enum page_cache_mode new_type)
{
	enum page_cache_mode set_type;
	int i, free_idx, ret;

	for (i = 0; i < addrinarray; i++) {
		const u64 start = page_to_pfn(pages[i]) << PAGE_SHIFT;

		if (reserve_memtype(start, start + PAGE_SIZE, new_type, nullptr))
			goto err_out;
	}

	set_type = new_type == _PAGE_CACHE_MODE_WC ? _PAGE_CACHE_MODE_UC_MINUS : new_type;
	ret = cpa_set_pages_array(pages, addrinarray, cachemode2pgprot(set_type));
	if (!ret && new_type == _PAGE_CACHE_MODE_WC)
		ret = change_page_attr_set_clr(nullptr, addrinarray,
					       cachemode2pgprot(_PAGE_CACHE_MODE_WC),
					       __pgprot(_PAGE_CACHE_MASK), 0, CPA_PAGES_ARRAY, pages);
	if (ret)
		goto err_out;
	return 0;

err_out:
	free_idx = i;
	for (i = 0; i < free_idx; i++) {
		const u64 start = page_to_pfn(pages[i]) << PAGE_SHIFT;

		free_memtype(start, start + PAGE_SIZE);
	}
	return -EINVAL;
}

extern "C" int set_pages_array_uc(struct page **pages, int addrinarray)
{
	return _set_pages_array(pages, addrinarray, _PAGE_CACHE_MODE_UC_MINUS);
}
EXPORT_SYMBOL(set_pages_array_uc);

extern "C" int set_pages_array_wc(struct page **pages, int addrinarray)
{
	return _set_pages_array(pages, addrinarray, _PAGE_CACHE_MODE_WC);
}
EXPORT_SYMBOL(set_pages_array_wc);

extern "C" int set_pages_array_wt(struct page **pages, int addrinarray)
{
	return _set_pages_array(pages, addrinarray, _PAGE_CACHE_MODE_WT);
}
EXPORT_SYMBOL_GPL(set_pages_array_wt);

extern "C" int set_pages_array_wb(struct page **pages, int addrinarray)
{
	const int retval = cpa_clear_pages_array(pages, addrinarray, __pgprot(_PAGE_CACHE_MASK));

	if (retval)
		return retval;
	for (int i = 0; i < addrinarray; i++) {
		const u64 start = page_to_pfn(pages[i]) << PAGE_SHIFT;

		free_memtype(start, start + PAGE_SIZE);
	}
	return 0;
}
EXPORT_SYMBOL(set_pages_array_wb);

extern "C" int set_pages_uc(struct page *page, int numpages)
{
	return set_memory_uc((unsigned long)page_address(page), numpages);
}
EXPORT_SYMBOL(set_pages_uc);

extern "C" int set_pages_wb(struct page *page, int numpages)
{
	return set_memory_wb((unsigned long)page_address(page), numpages);
}
EXPORT_SYMBOL(set_pages_wb);

extern "C" int set_pages_x(struct page *page, int numpages)
{
	return set_memory_x((unsigned long)page_address(page), numpages);
}
EXPORT_SYMBOL(set_pages_x);

extern "C" int set_pages_nx(struct page *page, int numpages)
{
	return set_memory_nx((unsigned long)page_address(page), numpages);
}
EXPORT_SYMBOL(set_pages_nx);

extern "C" int set_pages_ro(struct page *page, int numpages)
{
	return set_memory_ro((unsigned long)page_address(page), numpages);
}

extern "C" int set_pages_rw(struct page *page, int numpages)
{
	return set_memory_rw((unsigned long)page_address(page), numpages);
}

/* ---- mappings in a foreign top-level table ---- */

static bool try_to_free_pte_page(pte_t *pte)
{
	for (int i = 0; i < PTRS_PER_PTE; i++)
		if (!pte_none(pte[i]))
			return false;
	free_page((unsigned long)pte);
	return true;
}

static bool try_to_free_pmd_page(pmd_t *pmd)
{
	for (int i = 0; i < PTRS_PER_PMD; i++)
		if (!pmd_none(pmd[i]))
			return false;
	free_page((unsigned long)pmd);
	return true;
}

static bool unmap_pte_range(struct cpa_data *cpa, pmd_t *pmd, unsigned long start,
			    unsigned long end)
{
	pte_t *pte = pte_offset_kernel(pmd, start);

	while (start < end) {
		set_pte(pte, __pte(0));
		start += PAGE_SIZE;
		pte++;
	}
	if ((cpa->flags & CPA_FREE_PAGETABLES) &&
	    try_to_free_pte_page(reinterpret_cast<pte_t *>(pmd_page_vaddr(*pmd)))) {
		pmd_clear(pmd);
		return true;
	}
	return false;
}

/* Whether the PMD page under pud was freed (then nothing under pud may be touched again). */
static bool __unmap_pmd_range(struct cpa_data *cpa, pud_t *pud, pmd_t *pmd, unsigned long start,
			      unsigned long end)
{
	/*
	 * Only a PTE page can be cleared piecewise: an empty entry has none (its
	 * "table" would be physical page 0), and a 2 MiB page's frame is data.
	 * Part of a 2 MiB page cannot be unmapped without a split: it stays.
	 */
	if (pmd_none(*pmd) || pmd_large(*pmd))
		return false;
	if (unmap_pte_range(cpa, pmd, start, end) && (cpa->flags & CPA_FREE_PAGETABLES) &&
	    try_to_free_pmd_page(reinterpret_cast<pmd_t *>(pud_page_vaddr(*pud)))) {
		pud_clear(pud);
		return true;
	}
	return false;
}

static void unmap_pmd_range(struct cpa_data *cpa, pud_t *pud, unsigned long start,
			    unsigned long end)
{
	pmd_t *pmd = pmd_offset(pud, start);

	/* Head up to the first 2 MiB boundary. */
	if (start & (PMD_SIZE - 1)) {
		const unsigned long next_page = (start + PMD_SIZE) & PMD_MASK;
		const unsigned long pre_end = end < next_page ? end : next_page;

		if (__unmap_pmd_range(cpa, pud, pmd, start, pre_end))
			return;
		start = pre_end;
		pmd++;
	}

	/* Whole 2 MiB pieces. */
	while (end - start >= PMD_SIZE) {
		if (pmd_large(*pmd))
			pmd_clear(pmd);
		else if (__unmap_pmd_range(cpa, pud, pmd, start, start + PMD_SIZE))
			return;
		start += PMD_SIZE;
		pmd++;
	}

	/* The tail. */
	if (start < end && __unmap_pmd_range(cpa, pud, pmd, start, end))
		return;

	/* The PMD page may be empty now. */
	if ((cpa->flags & CPA_FREE_PAGETABLES) && !pud_none(*pud) &&
	    try_to_free_pmd_page(reinterpret_cast<pmd_t *>(pud_page_vaddr(*pud))))
		pud_clear(pud);
}

static void __unmap_pud_range(struct cpa_data *cpa, pgd_t *pgd, unsigned long start,
			      unsigned long end)
{
	pud_t *pud = pud_offset(pgd, start);

	if (start & (PUD_SIZE - 1)) {
		const unsigned long next_page = (start + PUD_SIZE) & PUD_MASK;
		const unsigned long pre_end = end < next_page ? end : next_page;

		if (!pud_none(*pud) && !pud_large(*pud))
			unmap_pmd_range(cpa, pud, start, pre_end);
		start = pre_end;
		pud++;
	}

	while (end - start >= PUD_SIZE) {
		if (pud_large(*pud))
			pud_clear(pud);
		else if (!pud_none(*pud))
			unmap_pmd_range(cpa, pud, start, start + PUD_SIZE);
		start += PUD_SIZE;
		pud++;
	}

	/* Part of a 1 GiB page, like part of a 2 MiB one, stays mapped. */
	if (start < end && !pud_none(*pud) && !pud_large(*pud))
		unmap_pmd_range(cpa, pud, start, end);
}

extern "C" void unmap_pud_range_nofree(pgd_t *pgd, unsigned long start, unsigned long end)
{
	struct cpa_data cpa = {};

	__unmap_pud_range(&cpa, pgd, start, end);
}

static int alloc_pte_page(pmd_t *pmd)
{
	auto *pte = reinterpret_cast<pte_t *>(get_zeroed_page(GFP_KERNEL | __GFP_NOTRACK));
	if (!pte)
		return -1;
	set_pmd(pmd, __pmd(__pa(pte) | _KERNPG_TABLE));
	return 0;
}

static int alloc_pmd_page(pud_t *pud)
{
	auto *pmd = reinterpret_cast<pmd_t *>(get_zeroed_page(GFP_KERNEL | __GFP_NOTRACK));
	if (!pmd)
		return -1;
	set_pud(pud, __pud(__pa(pmd) | _KERNPG_TABLE));
	return 0;
}

static void populate_pte(struct cpa_data *cpa, unsigned long start, unsigned long end,
			 unsigned num_pages, pmd_t *pmd, pgprot_t pgprot)
{
	pte_t *pte = pte_offset_kernel(pmd, start);

	if (pgprot_val(pgprot) & _PAGE_PRESENT)
		pgprot = __pgprot(pgprot_val(pgprot) | _PAGE_GLOBAL);
	else
		pgprot = __pgprot(pgprot_val(pgprot) & ~_PAGE_GLOBAL);
	pgprot = __pgprot(massage_pgprot(pgprot));

	while (num_pages-- && start < end) {
		set_pte(pte, pfn_pte(cpa->pfn, pgprot));
		start += PAGE_SIZE;
		cpa->pfn++;
		pte++;
	}
}

static long populate_pmd(struct cpa_data *cpa, unsigned long start, unsigned long end,
			 unsigned num_pages, pud_t *pud, pgprot_t pgprot)
{
	long cur_pages = 0;
	pmd_t *pmd;
	const pgprot_t pmd_pgprot = __pgprot(massage_pgprot(pgprot_4k_2_large(pgprot)));

	/* Up to the next 2 MiB boundary with 4 KiB entries. */
	if (start & (PMD_SIZE - 1)) {
		const unsigned long next_page = (start + PMD_SIZE) & PMD_MASK;
		const unsigned long pre_end = end < next_page ? end : next_page;

		cur_pages = (long)((pre_end - start) >> PAGE_SHIFT);
		if ((long)num_pages < cur_pages)
			cur_pages = num_pages;

		pmd = pmd_offset(pud, start);
		if (pmd_none(*pmd) && alloc_pte_page(pmd))
			return -1;
		populate_pte(cpa, start, pre_end, (unsigned)cur_pages, pmd, pgprot);
		start = pre_end;
	}

	if (num_pages == cur_pages)
		return cur_pages;

	while (end - start >= PMD_SIZE) {
		/* The PUD entry may be new: its PMD page first. */
		if (pud_none(*pud) && alloc_pmd_page(pud))
			return -1;
		pmd = pmd_offset(pud, start);
		set_pmd(pmd, __pmd(((u64)cpa->pfn << PAGE_SHIFT) | _PAGE_PSE | pgprot_val(pmd_pgprot)));
		start += PMD_SIZE;
		cpa->pfn += PMD_SIZE >> PAGE_SHIFT;
		cur_pages += PMD_SIZE >> PAGE_SHIFT;
	}

	if (start < end) {
		pmd = pmd_offset(pud, start);
		if (pmd_none(*pmd) && alloc_pte_page(pmd))
			return -1;
		populate_pte(cpa, start, end, num_pages - (unsigned)cur_pages, pmd, pgprot);
	}
	return num_pages;
}

static long populate_pud(struct cpa_data *cpa, unsigned long start, pgd_t *pgd, pgprot_t pgprot)
{
	pud_t *pud;
	unsigned long end;
	long cur_pages = 0;
	const pgprot_t pud_pgprot = __pgprot(massage_pgprot(pgprot_4k_2_large(pgprot)));

	end = start + (cpa->numpages << PAGE_SHIFT);

	/* Up to the next 1 GiB boundary at PMD level. */
	if (start & (PUD_SIZE - 1)) {
		const unsigned long next_page = (start + PUD_SIZE) & PUD_MASK;
		const unsigned long pre_end = end < next_page ? end : next_page;

		cur_pages = (long)((pre_end - start) >> PAGE_SHIFT);
		if ((long)cpa->numpages < cur_pages)
			cur_pages = (long)cpa->numpages;

		pud = pud_offset(pgd, start);
		if (pud_none(*pud) && alloc_pmd_page(pud))
			return -1;
		cur_pages = populate_pmd(cpa, start, pre_end, (unsigned)cur_pages, pud, pgprot);
		if (cur_pages < 0)
			return cur_pages;
		start = pre_end;
	}

	if ((unsigned long)cur_pages == cpa->numpages)
		return cur_pages;

	pud = pud_offset(pgd, start);

	/* Whole 1 GiB pages where the processor has them. */
	while (cpa_hw_has_gbpages() && end - start >= PUD_SIZE) {
		set_pud(pud, __pud(((u64)cpa->pfn << PAGE_SHIFT) | _PAGE_PSE | pgprot_val(pud_pgprot)));
		start += PUD_SIZE;
		cpa->pfn += PUD_SIZE >> PAGE_SHIFT;
		cur_pages += PUD_SIZE >> PAGE_SHIFT;
		pud++;
	}

	/* The rest; a failure keeps what was mapped and counts only that. */
	if (start < end) {
		pud = pud_offset(pgd, start);
		if (pud_none(*pud) && alloc_pmd_page(pud))
			return -1;
		const long tmp = populate_pmd(cpa, start, end, (unsigned)(cpa->numpages - cur_pages),
					      pud, pgprot);
		if (tmp < 0)
			return cur_pages;
		cur_pages += tmp;
	}
	return cur_pages;
}

static int populate_pgd(struct cpa_data *cpa, unsigned long addr)
{
	pgd_t *pgd_entry = cpa->pgd + pgd_index(addr);

	if (pgd_none(*pgd_entry)) {
		auto *pud = reinterpret_cast<pud_t *>(get_zeroed_page(GFP_KERNEL | __GFP_NOTRACK));
		if (!pud)
			return -1;
		set_pgd(pgd_entry, __pgd(__pa(pud) | _KERNPG_TABLE));
	}

	const pgprot_t pgprot = __pgprot((_KERNPG_TABLE & ~pgprot_val(cpa->mask_clr)) |
					 pgprot_val(cpa->mask_set));
	const long ret = populate_pud(cpa, addr, pgd_entry, pgprot);
	if (ret < 0) {
		/* Leave nothing half-built behind. */
		struct cpa_data undo = *cpa;

		undo.flags |= CPA_FREE_PAGETABLES;
		__unmap_pud_range(&undo, pgd_entry, addr, addr + (cpa->numpages << PAGE_SHIFT));
		return (int)ret;
	}
	cpa->numpages = (unsigned long)ret;
	return 0;
}

extern "C" int kernel_map_pages_in_pgd(pgd_t *pgd, u64 pfn, unsigned long address,
				       unsigned numpages, unsigned long page_flags)
{
	struct cpa_data cpa = {};

	cpa.vaddr = &address;
	cpa.pgd = pgd;
	cpa.numpages = numpages;
	cpa.pfn = pfn;

	if (!(__supported_pte_mask & _PAGE_NX))
		return -EINVAL;
	if (!(page_flags & _PAGE_NX))
		cpa.mask_clr = __pgprot(pgprot_val(cpa.mask_clr) | _PAGE_NX);
	if (!(page_flags & _PAGE_RW))
		cpa.mask_clr = __pgprot(pgprot_val(cpa.mask_clr) | _PAGE_RW);
	cpa.mask_set = __pgprot(_PAGE_PRESENT | page_flags);

	const int retval = __change_page_attr_set_clr(&cpa, 0);
	cpa_hw_flush_tlb_local();
	return retval;
}
