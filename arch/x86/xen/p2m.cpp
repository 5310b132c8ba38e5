/*
 * The physical-to-machine map of a paravirtual guest: a linear array of
 * machine frames indexed by pseudo-physical frame, the reverse lookup
 * through the hypervisor's machine-to-physical table, and the grant
 * mappings recorded in it. Readers take no lock: an entry is one aligned
 * word. Entries are all ones (missing), the frame with bit 62 (identity:
 * not RAM), a machine frame with bit 63 (foreign: another domain's page)
 * or a plain machine frame.
 */
#include <varno/xen/page.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>
#include <asm/pgtable.h>
#include <asm/paravirt.h>
#include <asm/set_memory.h>
#include <varno/bootmem.h>
#include <varno/memblock.h>
#include <varno/gfp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/mm_space.h>
#include <varno/atomic.h>
#include <varno/xen/xen.h>

extern "C" {

unsigned long *xen_p2m_addr;
unsigned long xen_p2m_size;
unsigned long xen_max_p2m_pfn;

} // extern "C"

EXPORT_SYMBOL_GPL(xen_p2m_addr);
EXPORT_SYMBOL_GPL(xen_p2m_size);
EXPORT_SYMBOL_GPL(xen_max_p2m_pfn);

/*
 * Adopts the array Xen built at start of day. Its tail up to a whole page
 * of entries reads as missing, so that the map's size is a whole number of
 * pages from the start.
 */
extern "C" void __init xen_build_dynamic_phys_to_machine(void)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return;

	xen_p2m_addr = reinterpret_cast<unsigned long *>(xen_start_info->mfn_list);
	xen_p2m_size = (xen_start_info->nr_pages + P2M_PER_PAGE - 1) & ~(P2M_PER_PAGE - 1);
	for (unsigned long pfn = xen_start_info->nr_pages; pfn < xen_p2m_size; pfn++)
		xen_p2m_addr[pfn] = INVALID_P2M_ENTRY;
	xen_max_p2m_pfn = xen_p2m_size;
}

/*
 * The virtual p2m. Once the page allocator works the map moves into an
 * area of its own, sized for 512 GiB of guest memory or more, where whole
 * pages (2 MiB of guest memory) or whole page tables (1 GiB) of missing or
 * identity entries share one read-only page: a store into them faults and
 * the page is made private first.
 */

unsigned long xen_p2m_last_pfn;

constexpr unsigned long P2M_MID_PER_PAGE = PAGE_SIZE / sizeof(unsigned long *);
constexpr unsigned long P2M_TOP_PER_PAGE = PAGE_SIZE / sizeof(unsigned long *);
constexpr unsigned long MAX_P2M_PFN = P2M_TOP_PER_PAGE * P2M_MID_PER_PAGE * P2M_PER_PAGE;
/* One page-middle entry of the area covers one mid page's worth of frames. */
constexpr unsigned long P2M_PMD_FRAMES = P2M_PER_PAGE * P2M_MID_PER_PAGE;
static_assert(P2M_PMD_FRAMES * sizeof(unsigned long) == PMD_SIZE);

/* The area the map lives in once it has moved there. */
static unsigned long *p2m_area;
static unsigned long *p2m_missing;
static unsigned long *p2m_identity;
static pte_t *p2m_missing_pte;
static pte_t *p2m_identity_pte;
/* The frame list for the tools: top page of mid-page frames, and the mid pages themselves. */
static unsigned long *p2m_mid_missing_mfn;
static unsigned long *p2m_top_mfn;
static unsigned long **p2m_top_mfn_p;
/* Installing a p2m page or a page table of the area; single entries need no lock. */
static DEFINE_SPINLOCK(p2m_update_lock);

static inline unsigned int p2m_top_index(unsigned long pfn)
{
	return (unsigned int)(pfn / (P2M_MID_PER_PAGE * P2M_PER_PAGE));
}
static inline unsigned int p2m_mid_index(unsigned long pfn)
{
	return (unsigned int)((pfn / P2M_PER_PAGE) % P2M_MID_PER_PAGE);
}

/* One page, not zeroed: from the boot allocator until the page allocator works. */
static void *alloc_p2m_page(void)
{
	if (unlikely(!slab_is_available()))
		return memblock_virt_alloc(PAGE_SIZE, PAGE_SIZE);
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	return page ? page_address(page) : nullptr;
}

static void free_p2m_page(void *p)
{
	if (unlikely(!slab_is_available())) {
		memblock_free(__pa(p), PAGE_SIZE);
		return;
	}
	__free_pages(virt_to_page(p), 0);
}

static void p2m_init(unsigned long *p)
{
	for (unsigned long i = 0; i < P2M_PER_PAGE; i++)
		p[i] = INVALID_P2M_ENTRY;
}

static void p2m_init_identity(unsigned long *p, unsigned long pfn)
{
	for (unsigned long i = 0; i < P2M_PER_PAGE; i++)
		p[i] = IDENTITY_FRAME(pfn + i);
}

static void p2m_mid_mfn_init(unsigned long *mid, unsigned long *leaf)
{
	for (unsigned long i = 0; i < P2M_MID_PER_PAGE; i++)
		mid[i] = virt_to_mfn(leaf);
}

static void p2m_top_mfn_init(unsigned long *top)
{
	for (unsigned long i = 0; i < P2M_TOP_PER_PAGE; i++)
		top[i] = virt_to_mfn(p2m_mid_missing_mfn);
}

static void p2m_top_mfn_p_init(unsigned long **top)
{
	for (unsigned long i = 0; i < P2M_TOP_PER_PAGE; i++)
		top[i] = p2m_mid_missing_mfn;
}

/* A kernel entry for the page at p: machine frame and protection, as Xen takes them. */
static pte_t p2m_pte(const void *p, pgprot_t prot)
{
	return pte_t{ ((u64)virt_to_mfn(p) << PAGE_SHIFT) | (pgprot_val(prot) & __supported_pte_mask) };
}

static pmd_t p2m_pmd(const void *pte_page)
{
	return pmd_t{ ((u64)virt_to_mfn(pte_page) << PAGE_SHIFT) | _KERNPG_TABLE };
}

/* Whether a kernel entry maps the page at p. */
static bool pte_maps(pte_t pte, const void *p)
{
	return p && ((pte.pte & PTE_PFN_MASK) >> PAGE_SHIFT) == virt_to_mfn(p);
}

/* The area's 4 KiB entry for p2m entry pfn; anything else is a broken map. */
static pte_t *p2m_entry_pte(unsigned long pfn)
{
	unsigned int level;
	pte_t *ptep = lookup_address((unsigned long)(xen_p2m_addr + pfn), &level);
	BUG_ON(!ptep || level != PG_LEVEL_4K);
	return ptep;
}

/* Whether the map lives in its area (else it is still the start-of-day array). */
static bool p2m_in_area(void)
{
	return p2m_area && xen_p2m_addr == p2m_area;
}

enum p2m_type { P2M_TYPE_IDENTITY, P2M_TYPE_MISSING, P2M_TYPE_PFN };

static enum p2m_type xen_p2m_elem_type(unsigned long pfn)
{
	if (pfn >= xen_p2m_size)
		return P2M_TYPE_IDENTITY;
	const unsigned long mfn = xen_p2m_addr[pfn];
	if (mfn == INVALID_P2M_ENTRY)
		return P2M_TYPE_MISSING;
	if (mfn & IDENTITY_FRAME_BIT)
		return P2M_TYPE_IDENTITY;
	return P2M_TYPE_PFN;
}

/* Maps the start-up array into the area at p2m: its own pages where it has frames, shared ones elsewhere. */
static void __init xen_rebuild_p2m_list(unsigned long *p2m)
{
	p2m_missing = static_cast<unsigned long *>(alloc_p2m_page());
	p2m_init(p2m_missing);
	p2m_identity = static_cast<unsigned long *>(alloc_p2m_page());
	p2m_init(p2m_identity);

	p2m_missing_pte = static_cast<pte_t *>(alloc_p2m_page());
	pv_mmu_ops.alloc_pte(&init_mm, __pa(p2m_missing_pte) >> PAGE_SHIFT);
	p2m_identity_pte = static_cast<pte_t *>(alloc_p2m_page());
	pv_mmu_ops.alloc_pte(&init_mm, __pa(p2m_identity_pte) >> PAGE_SHIFT);
	for (unsigned long i = 0; i < PTRS_PER_PTE; i++) {
		(pv_mmu_ops.set_pte)(p2m_missing_pte + i, p2m_pte(p2m_missing, PAGE_KERNEL_RO));
		(pv_mmu_ops.set_pte)(p2m_identity_pte + i, p2m_pte(p2m_identity, PAGE_KERNEL_RO));
	}

	for (unsigned long pfn = 0, chunk; pfn < xen_max_p2m_pfn; pfn += chunk) {
		/* A whole page table where one starts, else one page. */
		chunk = (pfn & (P2M_PMD_FRAMES - 1)) ? P2M_PER_PAGE : P2M_PMD_FRAMES;

		const enum p2m_type type = xen_p2m_elem_type(pfn);
		unsigned long i = 0;
		if (type != P2M_TYPE_PFN)
			for (i = 1; i < chunk; i++)
				if (xen_p2m_elem_type(pfn + i) != type)
					break;
		if (i < chunk)
			chunk = P2M_PER_PAGE;

		if (type == P2M_TYPE_PFN || i < chunk) {
			/* A page of its own, with the old entries. */
			auto *mfns = static_cast<unsigned long *>(alloc_p2m_page());
			memcpy(mfns, xen_p2m_addr + pfn, PAGE_SIZE);
			pte_t *ptep = populate_extra_pte((unsigned long)(p2m + pfn));
			(pv_mmu_ops.set_pte)(ptep, p2m_pte(mfns, PAGE_KERNEL));
			continue;
		}

		if (chunk == P2M_PER_PAGE) {
			/* A page of missing or identity entries: the shared one. */
			unsigned long *mfns = type == P2M_TYPE_MISSING ? p2m_missing : p2m_identity;
			pte_t *ptep = populate_extra_pte((unsigned long)(p2m + pfn));
			(pv_mmu_ops.set_pte)(ptep, p2m_pte(mfns, PAGE_KERNEL_RO));
			continue;
		}

		/* A page table's worth: the shared page table. */
		pte_t *ptep = type == P2M_TYPE_MISSING ? p2m_missing_pte : p2m_identity_pte;
		pmd_t *pmdp = populate_extra_pmd((unsigned long)(p2m + pfn));
		(pv_mmu_ops.set_pmd)(pmdp, p2m_pmd(ptep));
	}
}

extern "C" void __init xen_vmalloc_p2m_tree(void)
{
	static struct vm_struct vm;

	xen_p2m_last_pfn = xen_max_p2m_pfn;

	const unsigned long frames = xen_max_p2m_pfn > MAX_P2M_PFN ? xen_max_p2m_pfn : MAX_P2M_PFN;
	vm.flags = VM_ALLOC;
	vm.size = ALIGN(sizeof(unsigned long) * frames, PMD_SIZE);
	vm_area_register_early(&vm, PMD_SIZE);
	pr_notice("p2m virtual area at %p, size is %lx\n", vm.addr, vm.size);

	xen_max_p2m_pfn = vm.size / sizeof(unsigned long);
	p2m_area = static_cast<unsigned long *>(vm.addr);
	xen_rebuild_p2m_list(p2m_area);
	xen_p2m_addr = p2m_area;
	xen_p2m_size = xen_max_p2m_pfn;

	xen_inv_extra_mem();
}

/*
 * The tools' frame list: top page -> mid pages -> the machine frames of the
 * p2m pages. Built once, refilled after a restore.
 */
extern "C" void xen_build_mfn_list_list(void)
{
	if (xen_feature(XENFEAT_auto_translated_physmap) || (xen_start_info->flags & SIF_VIRT_P2M_4TOOLS))
		return;

	if (!p2m_mid_missing_mfn) {
		p2m_mid_missing_mfn = static_cast<unsigned long *>(alloc_p2m_page());
		p2m_mid_mfn_init(p2m_mid_missing_mfn, p2m_missing);
		p2m_top_mfn_p = static_cast<unsigned long **>(alloc_p2m_page());
		p2m_top_mfn_p_init(p2m_top_mfn_p);
		p2m_top_mfn = static_cast<unsigned long *>(alloc_p2m_page());
		p2m_top_mfn_init(p2m_top_mfn);
	} else {
		/* Reinitialise, the machine frames have changed. */
		p2m_mid_mfn_init(p2m_mid_missing_mfn, p2m_missing);
	}

	for (unsigned long pfn = 0; pfn < xen_max_p2m_pfn && pfn < MAX_P2M_PFN; pfn += P2M_PER_PAGE) {
		const unsigned int topidx = p2m_top_index(pfn);
		const unsigned int mididx = p2m_mid_index(pfn);
		unsigned long *mid_mfn_p = p2m_top_mfn_p[topidx];
		pte_t *ptep = p2m_entry_pte(pfn);
		const pte_t *pte_page = reinterpret_cast<const pte_t *>((unsigned long)ptep & PAGE_MASK);

		/* A shared page table: this mid page is all missing. */
		if (pte_page == p2m_missing_pte || pte_page == p2m_identity_pte) {
			BUG_ON(mididx);
			BUG_ON(mid_mfn_p != p2m_mid_missing_mfn);
			p2m_top_mfn[topidx] = virt_to_mfn(p2m_mid_missing_mfn);
			pfn += (P2M_MID_PER_PAGE - 1) * P2M_PER_PAGE;
			continue;
		}

		if (mid_mfn_p == p2m_mid_missing_mfn) {
			mid_mfn_p = static_cast<unsigned long *>(alloc_p2m_page());
			p2m_mid_mfn_init(mid_mfn_p, p2m_missing);
			p2m_top_mfn_p[topidx] = mid_mfn_p;
		}
		p2m_top_mfn[topidx] = virt_to_mfn(mid_mfn_p);
		mid_mfn_p[mididx] = (ptep->pte & PTE_PFN_MASK) >> PAGE_SHIFT;
	}
}

/* Tells the hypervisor and its tools where the map is. */
extern "C" void xen_setup_mfn_list_list(void)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return;

	BUG_ON(HYPERVISOR_shared_info == &xen_dummy_shared_info);

	struct arch_shared_info &arch = HYPERVISOR_shared_info->arch;
	if (xen_start_info->flags & SIF_VIRT_P2M_4TOOLS)
		arch.pfn_to_mfn_frame_list_list = ~0UL;
	else
		arch.pfn_to_mfn_frame_list_list = virt_to_mfn(p2m_top_mfn);
	arch.max_pfn = xen_p2m_last_pfn;
	arch.p2m_generation = 0;
	arch.p2m_vaddr = (unsigned long)xen_p2m_addr;
	arch.p2m_cr3 = (unsigned long)virt_to_mfn(init_level4_pgt) << PAGE_SHIFT;
}

/* The frame list's mid page whose machine frame a top entry holds. */
static unsigned long *p2m_mid_of_mfn(unsigned long mfn)
{
	const unsigned long pfn = mfn_to_pfn(mfn);
	BUG_ON(pfn == INVALID_P2M_ENTRY);
	return static_cast<unsigned long *>(__va(PFN_PHYS(pfn)));
}

/* Installs one wrapper of the change counter around a page installation. */
static void p2m_generation_bump(void)
{
	HYPERVISOR_shared_info->arch.p2m_generation++;
	smp_wmb();
}

/* Gives the 2 MiB of the area around addr a page table of its own, in place of the shared one. */
static pte_t *alloc_p2m_pmd(unsigned long addr, pte_t *pte_pg)
{
	auto *pte_newpg = static_cast<pte_t *>(alloc_p2m_page());
	if (!pte_newpg)
		return nullptr;

	const unsigned long vaddr = addr & PMD_MASK;
	memcpy(pte_newpg, pte_pg, PAGE_SIZE);
	pv_mmu_ops.alloc_pte(&init_mm, __pa(pte_newpg) >> PAGE_SHIFT);

	pmd_t *pmdp = lookup_pmd_address(vaddr);
	BUG_ON(!pmdp);

	spin_lock(&p2m_update_lock);
	unsigned int level;
	const pte_t *ptechk = lookup_address(vaddr, &level);
	if (ptechk == pte_pg) {
		p2m_generation_bump();
		(pv_mmu_ops.set_pmd)(pmdp, p2m_pmd(pte_newpg));
		smp_wmb();
		HYPERVISOR_shared_info->arch.p2m_generation++;
		pte_newpg = nullptr;
	}
	spin_unlock(&p2m_update_lock);

	if (pte_newpg) {
		/* Somebody else installed one. */
		pv_mmu_ops.release_pte(__pa(pte_newpg) >> PAGE_SHIFT);
		free_p2m_page(pte_newpg);
	}
	return lookup_address(addr, &level);
}

extern "C" unsigned long get_phys_to_machine(unsigned long pfn)
{
	if (pfn >= xen_p2m_size) {
		if (pfn < xen_max_p2m_pfn)
			return xen_chk_extra_mem(pfn);
		return IDENTITY_FRAME(pfn);
	}
	/* In the area, what backs the entry decides: the shared identity page is identity for any value. */
	if (p2m_in_area() && pte_maps(*p2m_entry_pte(pfn), p2m_identity))
		return IDENTITY_FRAME(pfn);
	return xen_p2m_addr[pfn];
}
EXPORT_SYMBOL_GPL(get_phys_to_machine);

extern "C" bool __set_phys_to_machine(unsigned long pfn, unsigned long mfn)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return true;
	if (pfn >= xen_p2m_size) {
		/* Beyond the backed map only "missing" can be true. */
		BUG_ON(mfn != INVALID_P2M_ENTRY);
		return true;
	}
	if (likely(!probe_kernel_write(xen_p2m_addr + pfn, &mfn, sizeof(mfn))))
		return true;

	/* A shared page: what it already says is all it can say. */
	const pte_t pte = *p2m_entry_pte(pfn);
	if (pte_maps(pte, p2m_missing))
		return mfn == INVALID_P2M_ENTRY;
	if (pte_maps(pte, p2m_identity))
		return mfn == IDENTITY_FRAME(pfn);
	return false;
}

extern "C" int xen_alloc_p2m_entry(unsigned long pfn)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return 0;
	/* The start-of-day array is private and writable throughout; beyond it nothing has a page yet. */
	if (!p2m_in_area())
		return pfn < xen_p2m_size ? 0 : -ENOMEM;

	const unsigned long addr = (unsigned long)(xen_p2m_addr + pfn);
	pte_t *ptep = p2m_entry_pte(pfn);
	pte_t *pte_pg = reinterpret_cast<pte_t *>((unsigned long)ptep & PAGE_MASK);
	if (pte_pg == p2m_missing_pte || pte_pg == p2m_identity_pte) {
		ptep = alloc_p2m_pmd(addr, pte_pg);
		if (!ptep)
			return -ENOMEM;
	}

	unsigned long *mid_mfn = nullptr;
	if (p2m_top_mfn && pfn < MAX_P2M_PFN) {
		const unsigned int topidx = p2m_top_index(pfn);
		unsigned long *top_mfn_p = &p2m_top_mfn[topidx];
		mid_mfn = READ_ONCE(p2m_top_mfn_p[topidx]);

		if (mid_mfn != p2m_mid_missing_mfn) {
			/* The winner set the top entry before the pointer: seeing the one, the other is seen. */
			smp_rmb();
			BUG_ON(virt_to_mfn(mid_mfn) != READ_ONCE(*top_mfn_p));
		} else {
			/* This mid page of the frame list gets a page of its own. */
			mid_mfn = static_cast<unsigned long *>(alloc_p2m_page());
			if (!mid_mfn)
				return -ENOMEM;
			p2m_mid_mfn_init(mid_mfn, p2m_missing);

			const unsigned long missing_mfn = virt_to_mfn(p2m_mid_missing_mfn);
			const unsigned long mid_mfn_mfn = virt_to_mfn(mid_mfn);
			unsigned long seen = missing_mfn;
			if (!AtomicRef(*top_mfn_p).compare_exchange(seen, mid_mfn_mfn)) {
				/*
				 * Another CPU's mid page won. Its pointer may not be
				 * stored yet (the shared page would still be there, and
				 * this frame's entry written into it): the winner is
				 * the page whose machine frame the top entry holds.
				 */
				free_p2m_page(mid_mfn);
				mid_mfn = p2m_mid_of_mfn(seen);
			} else {
				WRITE_ONCE(p2m_top_mfn_p[topidx], mid_mfn);
			}
		}
	}

	const pte_t pte = { READ_ONCE(ptep->pte) };
	const bool missing = pte_maps(pte, p2m_missing);
	if (missing || pte_maps(pte, p2m_identity)) {
		/* The leaf page is shared: a private copy of what it says. */
		auto *p2m = static_cast<unsigned long *>(alloc_p2m_page());
		if (!p2m)
			return -ENOMEM;
		if (missing)
			p2m_init(p2m);
		else
			p2m_init_identity(p2m, pfn & ~(P2M_PER_PAGE - 1));

		spin_lock(&p2m_update_lock);
		if (ptep->pte == pte.pte) {
			p2m_generation_bump();
			(pv_mmu_ops.set_pte)(ptep, p2m_pte(p2m, PAGE_KERNEL));
			smp_wmb();
			HYPERVISOR_shared_info->arch.p2m_generation++;
			if (mid_mfn)
				mid_mfn[p2m_mid_index(pfn)] = virt_to_mfn(p2m);
			p2m = nullptr;
		}
		spin_unlock(&p2m_update_lock);
		if (p2m)
			free_p2m_page(p2m);
	}

	if (pfn > READ_ONCE(xen_p2m_last_pfn)) {
		/* Two CPUs raising it at once must not leave the lower frame, for the tools read up to it. */
		spin_lock(&p2m_update_lock);
		if (pfn > xen_p2m_last_pfn) {
			xen_p2m_last_pfn = pfn;
			HYPERVISOR_shared_info->arch.max_pfn = xen_p2m_last_pfn;
		}
		spin_unlock(&p2m_update_lock);
	}
	return 0;
}
EXPORT_SYMBOL(xen_alloc_p2m_entry);

extern "C" bool set_phys_to_machine(unsigned long pfn, unsigned long mfn)
{
	if (__set_phys_to_machine(pfn, mfn))
		return true;
	if (xen_alloc_p2m_entry(pfn))
		return false;
	return __set_phys_to_machine(pfn, mfn);
}

extern "C" unsigned long __init set_phys_range_identity(unsigned long pfn_s, unsigned long pfn_e)
{
	if (pfn_s >= xen_p2m_size || pfn_s > pfn_e)
		return 0;
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return pfn_e - pfn_s;
	if (pfn_e > xen_p2m_size)
		pfn_e = xen_p2m_size;
	for (unsigned long pfn = pfn_s; pfn < pfn_e; pfn++)
		xen_p2m_addr[pfn] = IDENTITY_FRAME(pfn);
	return pfn_e - pfn_s;
}

extern "C" unsigned long mfn_to_pfn(unsigned long mfn)
{
	unsigned long pfn = INVALID_P2M_ENTRY;

	if (xen_feature(XENFEAT_auto_translated_physmap))
		return mfn;

	/*
	 * The table is the hypervisor's and may have holes: a frame it does not
	 * cover, a faulting read, or an answer whose forward lookup disagrees
	 * (another domain's frame, or a stale entry) is no answer.
	 */
	if (mfn < machine_to_phys_nr) {
		unsigned long v;
		if (__probe_kernel_read(&v, &machine_to_phys_mapping[mfn], sizeof(v)) == 0)
			pfn = v;
	}
	if (pfn != INVALID_P2M_ENTRY && __pfn_to_mfn(pfn) != mfn)
		pfn = INVALID_P2M_ENTRY;
	if (pfn == INVALID_P2M_ENTRY && __pfn_to_mfn(mfn) == IDENTITY_FRAME(mfn))
		pfn = mfn;
	return pfn;
}
EXPORT_SYMBOL_GPL(mfn_to_pfn);

extern "C" int set_foreign_p2m_mapping(struct gnttab_map_grant_ref *map_ops,
				       struct gnttab_map_grant_ref *kmap_ops, struct page **pages,
				       unsigned int count)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return 0;

	if (kmap_ops) {
		long ret = HYPERVISOR_grant_table_op(GNTTABOP_map_grant_ref, kmap_ops, count);
		if (ret)
			return (int)ret;
	}

	for (unsigned int i = 0; i < count; i++) {
		unsigned long mfn;

		if (map_ops[i].status)
			continue;
		if (map_ops[i].flags & GNTMAP_contains_pte) {
			/* host_addr is the machine address of the entry Xen wrote. */
			unsigned long pte_pfn = mfn_to_pfn(map_ops[i].host_addr >> PAGE_SHIFT);
			if (pte_pfn == INVALID_P2M_ENTRY)
				return -EINVAL;
			auto *pte = reinterpret_cast<const u64 *>(
				static_cast<char *>(__va(pte_pfn << PAGE_SHIFT)) +
				(map_ops[i].host_addr & ~PAGE_MASK));
			mfn = (*pte & PTE_PFN_MASK) >> PAGE_SHIFT;
		} else {
			mfn = map_ops[i].dev_bus_addr >> PAGE_SHIFT;
		}
		unsigned long pfn = page_to_pfn(pages[i]);

		WARN(__pfn_to_mfn(pfn) != INVALID_P2M_ENTRY, "page must be ballooned");
		if (!set_phys_to_machine(pfn, FOREIGN_FRAME(mfn)))
			return -ENOMEM;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(set_foreign_p2m_mapping);

extern "C" int clear_foreign_p2m_mapping(struct gnttab_unmap_grant_ref *unmap_ops,
					 struct gnttab_unmap_grant_ref *kunmap_ops, struct page **pages,
					 unsigned int count)
{
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return 0;

	for (unsigned int i = 0; i < count; i++) {
		unsigned long pfn = page_to_pfn(pages[i]);
		unsigned long mfn = __pfn_to_mfn(pfn);

		/* Only what a grant mapping put there may be taken out. */
		if (mfn == INVALID_P2M_ENTRY || !(mfn & FOREIGN_FRAME_BIT))
			return -EINVAL;
		set_phys_to_machine(pfn, INVALID_P2M_ENTRY);
	}
	if (kunmap_ops)
		return (int)HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, kunmap_ops, count);
	return 0;
}
EXPORT_SYMBOL_GPL(clear_foreign_p2m_mapping);
