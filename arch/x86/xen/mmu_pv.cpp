/*
 * The paravirtual MMU of a PV guest. Its page tables hold machine frames
 * and every page of a live (pinned) page table is read-only to it: entries
 * are converted between the kernel's pseudo-physical view and Xen's
 * machine view, and writes into pinned pages become mmu_update hypercalls,
 * batched in lazy MMU mode. Pages of a table that is not pinned are plain
 * memory and take plain stores.
 */
#include "multicalls.h"
#include "mmu.h"

#include <varno/xen/page.h>
#include <asm/apic.h>
#include <asm/fixmap.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <varno/xen/xen.h>
#include <varno/smp.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <varno/list.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/page-flags.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pgtable_types.h>

/* Where 64-bit Xen maps its machine-to-physical table when it does not say. */
constexpr unsigned long MACH2PHYS_VIRT_START = 0xffff800000000000UL;
/* Entries of the default table: 2^35 frames (128 TiB of machine memory). */
constexpr unsigned long MACH2PHYS_NR_ENTRIES = 1UL << 35;
/* Top-level entries below this index map user addresses. */
constexpr unsigned int USER_PGD_PTRS = 256;

extern "C" {

unsigned long *machine_to_phys_mapping = reinterpret_cast<unsigned long *>(MACH2PHYS_VIRT_START);
unsigned long machine_to_phys_nr;
/* The vsyscall page's upper table, entry 511 of every user top-level table. */
[[gnu::aligned(4096)]] pud_t level3_user_vsyscall[512];

} // extern "C"

EXPORT_SYMBOL(machine_to_phys_mapping);
EXPORT_SYMBOL(machine_to_phys_nr);

extern "C" void __init xen_setup_machphys_mapping(void)
{
	struct xen_machphys_mapping mapping = {};

	if (HYPERVISOR_memory_op(XENMEM_machphys_mapping, &mapping) == 0) {
		machine_to_phys_mapping = reinterpret_cast<unsigned long *>(mapping.v_start);
		machine_to_phys_nr = mapping.max_mfn + 1;
	} else {
		machine_to_phys_nr = MACH2PHYS_NR_ENTRIES;
	}
}

/* Entry conversions: the frame changes, the flags (bits 0-11 and 46-63) stay. */

static u64 pte_pfn_to_mfn(u64 val)
{
	if (!(val & _PAGE_PRESENT))
		return val;
	unsigned long pfn = (val & PTE_PFN_MASK) >> PAGE_SHIFT;
	unsigned long mfn = __pfn_to_mfn(pfn);
	/* No machine frame: an empty entry (the frame number is lost). */
	if (mfn == INVALID_P2M_ENTRY)
		return 0;
	return ((mfn << PAGE_SHIFT) & PTE_PFN_MASK) | (val & PTE_FLAGS_MASK);
}

static u64 pte_mfn_to_pfn(u64 val)
{
	if (!(val & _PAGE_PRESENT))
		return val;
	unsigned long mfn = (val & PTE_PFN_MASK) >> PAGE_SHIFT;
	unsigned long pfn = mfn_to_pfn(mfn);
	u64 flags = val & PTE_FLAGS_MASK;
	/* Not a frame of ours: what is left is a non-present entry with its flags. */
	if (pfn == INVALID_P2M_ENTRY)
		return flags & ~(u64)_PAGE_PRESENT;
	return (pfn << PAGE_SHIFT) | flags;
}

extern "C" {

pteval_t xen_pte_val(pte_t pte) { return pte_mfn_to_pfn(pte.pte); }
pmdval_t xen_pmd_val(pmd_t pmd) { return pte_mfn_to_pfn(pmd.pmd); }
pudval_t xen_pud_val(pud_t pud) { return pte_mfn_to_pfn(pud.pud); }
pgdval_t xen_pgd_val(pgd_t pgd) { return pte_mfn_to_pfn(pgd.pgd); }
pte_t xen_make_pte(pteval_t val) { return pte_t{ pte_pfn_to_mfn(val) }; }
pmd_t xen_make_pmd(pmdval_t val) { return pmd_t{ pte_pfn_to_mfn(val) }; }
pud_t xen_make_pud(pudval_t val) { return pud_t{ pte_pfn_to_mfn(val) }; }
pgd_t xen_make_pgd(pgdval_t val) { return pgd_t{ pte_pfn_to_mfn(val) }; }

pte_t __init xen_make_pte_init(pteval_t val)
{
	/*
	 * Xen's start-of-day p2m array placed outside the image area is mapped
	 * by frames Xen keeps read-only: their entries must not ask for write.
	 */
	if (xen_start_info && xen_start_info->mfn_list < __START_KERNEL_map) {
		unsigned long pfn = (val & PTE_PFN_MASK) >> PAGE_SHIFT;
		if (pfn >= xen_start_info->first_p2m_pfn &&
		    pfn < xen_start_info->first_p2m_pfn + xen_start_info->nr_p2m_frames)
			val &= ~(pteval_t)_PAGE_RW;
	}
	return xen_make_pte(val);
}

} // extern "C"

/* The machine address of an entry in the direct map or the kernel image. */
static u64 virt_to_machine(const void *vaddr)
{
	unsigned long pa = __pa(vaddr);
	return ((u64)pfn_to_mfn(pa >> PAGE_SHIFT) << PAGE_SHIFT) | (pa & ~PAGE_MASK);
}

extern "C" u64 arbitrary_virt_to_machine(void *vaddr)
{
	unsigned long address = (unsigned long)vaddr;

	if (virt_addr_valid(vaddr))
		return virt_to_machine(vaddr);

	/* vmalloc or ioremap: the kernel's own entry holds the machine frame. */
	unsigned int level;
	pte_t *pte = lookup_address(address, &level);
	BUG_ON(pte == nullptr);
	return (pte->pte & PTE_PFN_MASK) | (address & ~PAGE_MASK);
}
EXPORT_SYMBOL_GPL(arbitrary_virt_to_machine);

extern "C" unsigned long arbitrary_virt_to_mfn(void *vaddr)
{
	return (unsigned long)(arbitrary_virt_to_machine(vaddr) >> PAGE_SHIFT);
}

static void set_lowmem_page_rw(void *vaddr, bool writable)
{
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)vaddr, &level);
	if (!pte)
		return;
	u64 val = writable ? pte->pte | _PAGE_RW : pte->pte & ~(u64)_PAGE_RW;
	BUG_ON(HYPERVISOR_update_va_mapping((unsigned long)vaddr, val, 0) != 0);
}

extern "C" void make_lowmem_page_readonly(void *vaddr)
{
	set_lowmem_page_rw(vaddr, false);
}

extern "C" void make_lowmem_page_readwrite(void *vaddr)
{
	set_lowmem_page_rw(vaddr, true);
}

static void extend_update(const void *entry, u64 val, u64 type = MMU_NORMAL_PT_UPDATE)
{
	struct mmu_update u = { .ptr = virt_to_machine(entry) | type, .val = val };
	xen_extend_mmu_update(&u);
}

/* Writing entries. */

/* The write itself; each entry point emits its own event first. */
static void __xen_set_pte(pte_t *ptep, pte_t pteval)
{
	if (paravirt_get_lazy_mode() == PARAVIRT_LAZY_MMU) {
		xen_mc_batch();
		extend_update(ptep, pteval.pte);
		xen_mc_issue(PARAVIRT_LAZY_MMU);
		return;
	}
	struct mmu_update u = { .ptr = virt_to_machine(ptep) | MMU_NORMAL_PT_UPDATE, .val = pteval.pte };
	(void)HYPERVISOR_mmu_update(&u, 1, nullptr, DOMID_SELF);
}

extern "C" void xen_set_pte(pte_t *ptep, pte_t pteval)
{
	trace_xen_mmu_set_pte(ptep, pteval);
	__xen_set_pte(ptep, pteval);
}

extern "C" void xen_set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval)
{
	trace_xen_mmu_set_pte_at(mm, addr, ptep, pteval);
	__xen_set_pte(ptep, pteval);
}

extern "C" void __init xen_set_pte_init(pte_t *ptep, pte_t pte)
{
	/* Xen traps the store into a pinned page and applies it once validated. */
	ptep->pte = pte.pte;
}

extern "C" void xen_set_pmd_hyper(pmd_t *ptr, pmd_t val)
{
	preempt_disable();
	xen_mc_batch();
	struct mmu_update u = { .ptr = arbitrary_virt_to_machine(ptr), .val = val.pmd };
	xen_extend_mmu_update(&u);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
	preempt_enable();
}

extern "C" void xen_set_pmd(pmd_t *ptr, pmd_t val)
{
	trace_xen_mmu_set_pmd(ptr, val);
	if (!PagePinned(virt_to_page(ptr))) {
		ptr->pmd = val.pmd;
		return;
	}
	xen_set_pmd_hyper(ptr, val);
}

extern "C" void xen_set_pud_hyper(pud_t *ptr, pud_t val)
{
	preempt_disable();
	xen_mc_batch();
	struct mmu_update u = { .ptr = arbitrary_virt_to_machine(ptr), .val = val.pud };
	xen_extend_mmu_update(&u);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
	preempt_enable();
}

extern "C" void xen_set_pud(pud_t *ptr, pud_t val)
{
	trace_xen_mmu_set_pud(ptr, val);
	if (!PagePinned(virt_to_page(ptr))) {
		ptr->pud = val.pud;
		return;
	}
	xen_set_pud_hyper(ptr, val);
}

extern "C" pgd_t *xen_get_user_pgd(pgd_t *pgd)
{
	auto *pgd_page = reinterpret_cast<pgd_t *>((unsigned long)pgd & PAGE_MASK);
	unsigned int offset = (unsigned int)(pgd - pgd_page);
	auto *user_page = reinterpret_cast<pgd_t *>(page_private(virt_to_page(pgd_page)));

	if (!user_page || offset >= USER_PGD_PTRS)
		return nullptr;
	return user_page + offset;
}

/* One record of a top-level entry (the kernel's or the user's), by machine address. */
static void __xen_set_pgd_hyper(pgd_t *ptr, pgd_t val)
{
	extend_update(ptr, val.pgd);
}

extern "C" void xen_set_pgd_hyper(pgd_t *ptr, pgd_t val)
{
	preempt_disable();
	xen_mc_batch();
	__xen_set_pgd_hyper(ptr, val);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
	preempt_enable();
}

extern "C" void xen_set_pgd(pgd_t *ptr, pgd_t val)
{
	pgd_t *user_ptr = xen_get_user_pgd(ptr);

	trace_xen_mmu_set_pgd(ptr, user_ptr, val);
	if (!PagePinned(virt_to_page(ptr))) {
		ptr->pgd = val.pgd;
		if (user_ptr) {
			WARN_ON(PagePinned(virt_to_page(user_ptr)));
			user_ptr->pgd = val.pgd;
		}
		return;
	}
	/* Both tables change in the same batch. */
	xen_mc_batch();
	__xen_set_pgd_hyper(ptr, val);
	if (user_ptr)
		__xen_set_pgd_hyper(user_ptr, val);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

extern "C" pte_t xen_ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	/* Left in place: the commit preserves what the hardware sets meanwhile. */
	trace_xen_mmu_ptep_modify_prot_start(mm, addr, ptep, *ptep);
	return *ptep;
}

extern "C" void xen_ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep,
					    pte_t pte)
{
	trace_xen_mmu_ptep_modify_prot_commit(mm, addr, ptep, pte);
	xen_mc_batch();
	extend_update(ptep, pte.pte, MMU_PT_UPDATE_PRESERVE_AD);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

/* Page-table pages joining and leaving a live address space. */

/* update_va_mapping flag: flush this CPU's TLB once the entry is written. */
constexpr unsigned long UVMF_TLB_FLUSH = 1;

static void queue_set_pfn_prot(unsigned long pfn, u64 prot, unsigned long flags = 0)
{
	struct multicall_space mcs = __xen_mc_entry(0);
	mcs.mc->op = __HYPERVISOR_update_va_mapping;
	mcs.mc->args[0] = (unsigned long)__va(pfn << PAGE_SHIFT);
	mcs.mc->args[1] = xen_make_pte((pfn << PAGE_SHIFT) | (prot & __supported_pte_mask)).pte;
	mcs.mc->args[2] = flags;
	trace_xen_mc_entry(mcs.mc, 3);
}

static void queue_pin_pagetable_pfn(unsigned int cmd, unsigned long pfn)
{
	struct multicall_space mcs = __xen_mc_entry(sizeof(struct mmuext_op));
	auto *op = static_cast<struct mmuext_op *>(mcs.args);
	op->cmd = cmd;
	op->arg1.mfn = pfn_to_mfn(pfn);
	MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
}

static void xen_alloc_ptpage(struct mm_struct *mm, unsigned long pfn, unsigned int level)
{
	bool pinned = PagePinned(virt_to_page(mm->pgd));

	trace_xen_mmu_alloc_ptpage(mm, pfn, level, pinned);
	if (!pinned)
		return;	/* read-only once the whole table is pinned */
	SetPagePinned(pfn_to_page(pfn));
	xen_mc_batch();
	queue_set_pfn_prot(pfn, __PAGE_KERNEL_RO);
	if (level == PT_PTE)
		queue_pin_pagetable_pfn(MMUEXT_PIN_L1_TABLE, pfn);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

static void xen_release_ptpage(unsigned long pfn, unsigned int level)
{
	struct page *page = pfn_to_page(pfn);

	const bool pinned = PagePinned(page);

	trace_xen_mmu_release_ptpage(pfn, level, pinned);
	if (!pinned)
		return;
	xen_mc_batch();
	if (level == PT_PTE)
		queue_pin_pagetable_pfn(MMUEXT_UNPIN_TABLE, pfn);
	queue_set_pfn_prot(pfn, __PAGE_KERNEL);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
	ClearPagePinned(page);
}

extern "C" {

void xen_alloc_pte(struct mm_struct *mm, unsigned long pfn) { xen_alloc_ptpage(mm, pfn, PT_PTE); }
void xen_alloc_pmd(struct mm_struct *mm, unsigned long pfn) { xen_alloc_ptpage(mm, pfn, PT_PMD); }
void xen_alloc_pud(struct mm_struct *mm, unsigned long pfn) { xen_alloc_ptpage(mm, pfn, PT_PUD); }
void xen_release_pte(unsigned long pfn) { xen_release_ptpage(pfn, PT_PTE); }
void xen_release_pmd(unsigned long pfn) { xen_release_ptpage(pfn, PT_PMD); }
void xen_release_pud(unsigned long pfn) { xen_release_ptpage(pfn, PT_PUD); }

void pin_pagetable_pfn(unsigned int cmd, unsigned long pfn)
{
	struct mmuext_op op = {};
	op.cmd = cmd;
	op.arg1.mfn = pfn_to_mfn(pfn);
	BUG_ON(HYPERVISOR_mmuext_op(&op, 1, nullptr, DOMID_SELF) < 0);
}

void __init xen_alloc_pte_init(struct mm_struct *mm, unsigned long pfn)
{
	make_lowmem_page_readonly(__va(pfn << PAGE_SHIFT));
	pin_pagetable_pfn(MMUEXT_PIN_L1_TABLE, pfn);
}

void __init xen_alloc_pmd_init(struct mm_struct *mm, unsigned long pfn)
{
	make_lowmem_page_readonly(__va(pfn << PAGE_SHIFT));
}

void __init xen_release_pte_init(unsigned long pfn)
{
	pin_pagetable_pfn(MMUEXT_UNPIN_TABLE, pfn);
	make_lowmem_page_readwrite(__va(pfn << PAGE_SHIFT));
}

void __init xen_release_pmd_init(unsigned long pfn)
{
	make_lowmem_page_readwrite(__va(pfn << PAGE_SHIFT));
}

int xen_pgd_alloc(struct mm_struct *mm)
{
	struct page *page = virt_to_page(mm->pgd);

	BUG_ON(PagePinned(page));
	BUG_ON(page_private(page) != 0);

	struct page *user = alloc_page(GFP_KERNEL);
	if (!user)
		return -ENOMEM;
	auto *user_pgd = static_cast<pgd_t *>(page_address(user));
	memset(user_pgd, 0, PAGE_SIZE);
	set_page_private(page, (unsigned long)user_pgd);

	user_pgd[511] = xen_make_pgd(__pa(level3_user_vsyscall) | _PAGE_TABLE);
	BUG_ON(PagePinned(virt_to_page(xen_get_user_pgd(mm->pgd))));
	return 0;
}

void xen_pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	struct page *page = virt_to_page(pgd);
	auto *user_pgd = reinterpret_cast<pgd_t *>(page_private(page));
	if (user_pgd) {
		__free_page(virt_to_page(user_pgd));
		set_page_private(page, 0);
	}
}

} // extern "C"

/*
 * ---- Pinning whole tables ----
 *
 * A process table is pinned while the process lives: all of its pages
 * read-only, its PTE pages and top page registered with Xen. Only the user
 * half is walked; the kernel half is the kernel's own, pinned since
 * start-up.
 */

/* Top-level indexes from here up to the direct map's belong to Xen. */
constexpr unsigned long XEN_HOLE_START = USER_PGD_PTRS;
/* Where the user half of a table ends. */
constexpr unsigned long USER_LIMIT = 1UL << 47;

/* Empty upper and middle entries may still carry the accessed and dirty bits. */
static bool table_entry_none(u64 val)
{
	return (val & ~(u64)(_PAGE_ACCESSED | _PAGE_DIRTY)) == 0;
}

template <typename T> static T *next_table(u64 val)
{
	return static_cast<T *>(__va(pte_mfn_to_pfn(val) & PTE_PFN_MASK));
}

extern "C" int __xen_pgd_walk(struct mm_struct *mm, pgd_t *pgd,
			      int (*func)(struct mm_struct *mm, struct page *page, enum pt_level level),
			      unsigned long limit)
{
	int flush = 0;

	if (xen_feature(XENFEAT_auto_translated_physmap))
		return 0;
	limit--;
	BUG_ON(limit >= FIXADDR_TOP);

	const unsigned long hole_end = pgd_index(PAGE_OFFSET);
	const unsigned long pgd_last = pgd_index(limit);
	const unsigned long pud_last = pud_index(limit);
	const unsigned long pmd_last = pmd_index(limit);

	for (unsigned long i = 0; i <= pgd_last; i++) {
		if (i >= XEN_HOLE_START && i < hole_end)
			continue;
		if (xen_pgd_val(pgd[i]) == 0)
			continue;
		auto *pud = next_table<pud_t>(pgd[i].pgd);
		flush |= func(mm, virt_to_page(pud), PT_PUD);
		for (unsigned long j = 0; j < PTRS_PER_PUD; j++) {
			if (i == pgd_last && j > pud_last)
				goto out;
			if (table_entry_none(pud[j].pud))
				continue;
			auto *pmd = next_table<pmd_t>(pud[j].pud);
			flush |= func(mm, virt_to_page(pmd), PT_PMD);
			for (unsigned long k = 0; k < PTRS_PER_PMD; k++) {
				if (i == pgd_last && j == pud_last && k > pmd_last)
					goto out;
				if (table_entry_none(pmd[k].pmd))
					continue;
				flush |= func(mm, virt_to_page(next_table<pte_t>(pmd[k].pmd)), PT_PTE);
			}
		}
	}
out:
	/* The top page comes last: Xen may check it against everything below. */
	flush |= func(mm, virt_to_page(pgd), PT_PGD);
	return flush;
}

/* Batch callback: a PTE page's lock is held until Xen has pinned or unpinned it. */
static void xen_pte_unlock(void *v)
{
	spin_unlock(static_cast<spinlock_t *>(v));
}

extern "C" void xen_do_pin(unsigned int level, unsigned long pfn)
{
	struct mmuext_op op = {};
	op.cmd = level;
	op.arg1.mfn = pfn_to_mfn(pfn);
	xen_extend_mmuext_op(&op);
}

extern "C" int xen_pin_page(struct mm_struct *mm, struct page *page, enum pt_level level)
{
	if (TestSetPagePinned(page))
		return 0;	/* shared with another table, or already done */

	const unsigned long pfn = page_to_pfn(page);
	spinlock_t *ptl = nullptr;
	/* Writers that take the lock never see the page read-only and not yet pinned. */
	if (level == PT_PTE) {
		ptl = ptlock_ptr(page);
		spin_lock(ptl);
	}
	queue_set_pfn_prot(pfn, __PAGE_KERNEL_RO, level == PT_PGD ? UVMF_TLB_FLUSH : 0);
	if (ptl) {
		xen_do_pin(MMUEXT_PIN_L1_TABLE, pfn);
		xen_mc_callback(xen_pte_unlock, ptl);
	}
	return 0;
}

extern "C" int xen_unpin_page(struct mm_struct *mm, struct page *page, enum pt_level level)
{
	if (!TestClearPagePinned(page))
		return 0;

	const unsigned long pfn = page_to_pfn(page);
	spinlock_t *ptl = nullptr;
	/* Xen lets go of a PTE page before it becomes writable. */
	if (level == PT_PTE) {
		ptl = ptlock_ptr(page);
		spin_lock(ptl);
		xen_do_pin(MMUEXT_UNPIN_TABLE, pfn);
	}
	queue_set_pfn_prot(pfn, __PAGE_KERNEL, level == PT_PGD ? UVMF_TLB_FLUSH : 0);
	if (ptl)
		xen_mc_callback(xen_pte_unlock, ptl);
	return 0;
}

extern "C" int xen_mark_pinned(struct mm_struct *mm, struct page *page, enum pt_level level)
{
	SetPagePinned(page);
	return 0;
}

static unsigned long virt_pfn(const void *v)
{
	return __pa(v) >> PAGE_SHIFT;
}

extern "C" void __xen_pgd_pin(struct mm_struct *mm, pgd_t *pgd)
{
	pgd_t *user_pgd = xen_get_user_pgd(pgd);

	trace_xen_mmu_pgd_pin(mm, pgd);
	xen_mc_batch();
	__xen_pgd_walk(mm, pgd, xen_pin_page, USER_LIMIT);
	xen_do_pin(MMUEXT_PIN_L4_TABLE, virt_pfn(pgd));
	if (user_pgd) {
		xen_pin_page(mm, virt_to_page(user_pgd), PT_PGD);
		xen_do_pin(MMUEXT_PIN_L4_TABLE, virt_pfn(user_pgd));
	}
	xen_mc_issue(0);
}

extern "C" void __xen_pgd_unpin(struct mm_struct *mm, pgd_t *pgd)
{
	pgd_t *user_pgd = xen_get_user_pgd(pgd);

	trace_xen_mmu_pgd_unpin(mm, pgd);
	xen_mc_batch();
	/* The top levels go first, before any page below is made writable. */
	xen_do_pin(MMUEXT_UNPIN_TABLE, virt_pfn(pgd));
	if (user_pgd) {
		xen_do_pin(MMUEXT_UNPIN_TABLE, virt_pfn(user_pgd));
		xen_unpin_page(mm, virt_to_page(user_pgd), PT_PGD);
	}
	__xen_pgd_walk(mm, pgd, xen_unpin_page, USER_LIMIT);
	xen_mc_issue(0);
}

extern "C" void xen_activate_mm(struct mm_struct *prev, struct mm_struct *next)
{
	SpinLock guard(next->page_table_lock);
	__xen_pgd_pin(next, next->pgd);
}

extern "C" void xen_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm)
{
	SpinLock guard(mm->page_table_lock);
	__xen_pgd_pin(mm, mm->pgd);
}

/* On a CPU that may still reference mm's table: stop using it. */
static void drop_other_mm_ref(void *info)
{
	auto *mm = static_cast<struct mm_struct *>(info);

	if (this_cpu_read(cpu_tlbstate.active_mm) == mm &&
	    this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK)
		leave_mm(smp_processor_id());
	/* Its switch away may still sit in a batch that was never issued. */
	if (this_cpu_read(xen_current_cr3) == __pa(mm->pgd))
		pv_mmu_ops.write_cr3(__pa(swapper_pg_dir));
}

extern "C" void xen_exit_mmap(struct mm_struct *mm)
{
	struct cpumask others;

	preempt_disable();
	if (this_cpu_read(cpu_tlbstate.active_mm) == mm) {
		if (current->mm == mm)
			pv_mmu_ops.write_cr3(__pa(swapper_pg_dir));
		else
			leave_mm(smp_processor_id());
	}
	cpumask_copy(&others, mm_cpumask(mm));
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (per_cpu(xen_current_cr3, cpu) == __pa(mm->pgd))
			cpumask_set_cpu(cpu, &others);
	if (!cpumask_empty(&others))
		smp_call_function_many(&others, drop_other_mm_ref, mm, true);
	preempt_enable();

	SpinLock guard(mm->page_table_lock);
	/* A table that was never pinned has nothing to undo. */
	if (PagePinned(virt_to_page(mm->pgd)))
		__xen_pgd_unpin(mm, mm->pgd);
}

/* Around a save every table is pinned; the ones pinned only for it are marked. */
extern "C" void xen_mm_pin_all(void)
{
	struct page *page;
	SpinLock guard(pgd_lock);

	list_for_each_entry(page, &pgd_list, lru) {
		if (PagePinned(page))
			continue;
		__xen_pgd_pin(&init_mm, static_cast<pgd_t *>(page_address(page)));
		SetPageSavePinned(page);
	}
}

extern "C" void xen_mm_unpin_all(void)
{
	struct page *page;
	SpinLock guard(pgd_lock);

	list_for_each_entry(page, &pgd_list, lru) {
		if (!PageSavePinned(page))
			continue;
		BUG_ON(!PagePinned(page));
		__xen_pgd_unpin(&init_mm, static_cast<pgd_t *>(page_address(page)));
		ClearPageSavePinned(page);
	}
}

/* Every page Xen pinned at boot carries the mark, up to the top of the fixmap. */
extern "C" void __init xen_mark_init_mm_pinned(void)
{
	__xen_pgd_walk(&init_mm, init_mm.pgd, xen_mark_pinned, FIXADDR_TOP);
	SetPagePinned(virt_to_page(level3_user_vsyscall));
}

/* ---- CR2, CR3 and TLB flushes ---- */

DEFINE_PER_CPU(unsigned long, xen_cr3);	 /* what this CPU last asked for */
DEFINE_PER_CPU(unsigned long, xen_current_cr3); /* what Xen has loaded (the batch was issued) */

/* Xen leaves a page fault's address in the vCPU's shared record. */
extern "C" unsigned long xen_read_cr2(void)
{
	return this_cpu_read(xen_vcpu)->arch.cr2;
}

/* This CPU's record, once it is registered in per-CPU memory: read through GS, not through the pointer. */
DECLARE_PER_CPU(struct vcpu_info, xen_vcpu_info);

extern "C" unsigned long xen_read_cr2_direct(void)
{
	return this_cpu_read(xen_vcpu_info.arch.cr2);
}

extern "C" void xen_write_cr2(unsigned long cr2)
{
	this_cpu_read(xen_vcpu)->arch.cr2 = cr2;
}

extern "C" unsigned long xen_read_cr3(void)
{
	return this_cpu_read(xen_cr3);
}

static void set_current_cr3(void *v)
{
	this_cpu_write(xen_current_cr3, (unsigned long)v);
}

static void __xen_write_cr3(bool kernel, unsigned long cr3)
{
	trace_xen_mmu_write_cr3(kernel, cr3);
	const unsigned long mfn = cr3 ? pfn_to_mfn(cr3 >> PAGE_SHIFT) : 0;
	WARN_ON(mfn == 0 && kernel);

	struct mmuext_op op = {};
	op.cmd = kernel ? MMUEXT_NEW_BASEPTR : MMUEXT_NEW_USER_BASEPTR;
	op.arg1.mfn = mfn;
	xen_extend_mmuext_op(&op);

	if (kernel) {
		this_cpu_write(xen_cr3, cr3);
		/* Only once the batch is issued has Xen really switched. */
		xen_mc_callback(set_current_cr3, (void *)cr3);
	}
}

/* A 64-bit PV space has two top-level tables: the kernel's and the user one beside it. */
extern "C" void xen_write_cr3(unsigned long cr3)
{
	BUG_ON(preemptible());
	xen_mc_batch();
	this_cpu_write(xen_cr3, cr3);
	__xen_write_cr3(true, cr3);
	pgd_t *user_pgd = xen_get_user_pgd(static_cast<pgd_t *>(__va(cr3)));
	__xen_write_cr3(false, user_pgd ? __pa(user_pgd) : 0);
	/* In a context switch this joins the switch's other deferred calls. */
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

/* At start-up no user top-level tables exist yet. */
extern "C" void __init xen_write_cr3_init(unsigned long cr3)
{
	BUG_ON(preemptible());
	xen_mc_batch();
	this_cpu_write(xen_cr3, cr3);
	__xen_write_cr3(true, cr3);
	xen_mc_issue(PARAVIRT_LAZY_CPU);
}

static void queue_local_flush(unsigned int cmd, unsigned long addr)
{
	preempt_disable();
	struct multicall_space mcs = xen_mc_entry(sizeof(struct mmuext_op));
	auto *op = static_cast<struct mmuext_op *>(mcs.args);
	op->cmd = cmd;
	op->arg1.linear_addr = addr & PAGE_MASK;
	MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
	/* In lazy MMU mode the flush stays behind the updates it follows. */
	xen_mc_issue(PARAVIRT_LAZY_MMU);
	preempt_enable();
}

extern "C" void xen_flush_tlb(void)
{
	trace_xen_mmu_flush_tlb(0);
	queue_local_flush(MMUEXT_TLB_FLUSH_LOCAL, 0);
}

extern "C" void xen_flush_tlb_single(unsigned long addr)
{
	trace_xen_mmu_flush_tlb_single(addr);
	queue_local_flush(MMUEXT_INVLPG_LOCAL, addr);
}

extern "C" void xen_flush_tlb_all(void)
{
	trace_xen_mmu_flush_tlb_all(0);
	queue_local_flush(MMUEXT_TLB_FLUSH_ALL, 0);
}

/* Other vCPUs' TLBs are flushed by Xen: no interrupts are sent. */
extern "C" void xen_flush_tlb_others(const struct cpumask *cpus, struct mm_struct *mm, unsigned long start,
				     unsigned long end)
{
	trace_xen_mmu_flush_tlb_others(cpus, mm, start, end);
	if (cpumask_empty(cpus))
		return;

	const unsigned int words = BITS_TO_LONGS(num_processors);
	struct multicall_space mcs = xen_mc_entry(sizeof(struct mmuext_op) + words * sizeof(unsigned long));
	auto *op = static_cast<struct mmuext_op *>(mcs.args);
	auto *mask = reinterpret_cast<unsigned long *>(op + 1);
	const unsigned int words_held = min_t(unsigned int, words, BITS_TO_LONGS(NR_CPUS));
	for (unsigned int w = 0; w < words_held; w++)
		mask[w] = cpumask_bits(cpus)[w] & cpumask_bits(cpu_online_mask)[w];
	const unsigned int self = smp_processor_id();
	if (self / BITS_PER_LONG < words_held)
		mask[self / BITS_PER_LONG] &= ~(1UL << (self % BITS_PER_LONG));

	op->cmd = MMUEXT_TLB_FLUSH_MULTI;
	op->arg1.linear_addr = 0;
	if (end != TLB_FLUSH_ALL && (end - start) <= PAGE_SIZE) {
		op->cmd = MMUEXT_INVLPG_MULTI;
		op->arg1.linear_addr = start;
	}
	op->arg2.vcpumask = mask;
	MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
	xen_mc_issue(PARAVIRT_LAZY_MMU);
}

/* Mapped in place of the devices a PV guest must not touch (its APIC and IO-APICs): reads give all ones. */
extern "C" {
char dummy_mapping[PAGE_SIZE] __aligned(PAGE_SIZE);
}

/*
 * A fixmap slot on Xen: the guest's own pages by pseudo-physical frame, the
 * APIC and IO-APIC slots on the dummy page, every other slot (hardware
 * mappings, the shared-info page) by machine address as given.
 */
extern "C" void xen_set_fixmap(unsigned idx, phys_addr_t phys, pgprot_t prot)
{
	pte_t pte;
	const unsigned long frame = phys >> PAGE_SHIFT;

	if ((idx >= FIX_BTMAP_END && idx <= FIX_BTMAP_BEGIN) || idx == FIX_RO_IDT || idx == FIX_TEXT_POKE0 ||
	    idx == FIX_TEXT_POKE1 || idx == VSYSCALL_PAGE)
		pte = xen_make_pte(((u64)frame << PAGE_SHIFT) | (pgprot_val(prot) & __supported_pte_mask));
	else if (idx == FIX_APIC_BASE || (idx >= FIX_IO_APIC_BASE_0 && idx <= FIX_IO_APIC_BASE_END))
		pte = xen_make_pte(__pa(dummy_mapping) | (pgprot_val(PAGE_KERNEL) & __supported_pte_mask));
	else
		pte = pte_t{ ((u64)frame << PAGE_SHIFT) | (pgprot_val(prot) & __supported_pte_mask) };

	__native_set_fixmap((enum fixed_addresses)idx, pte);

	/* User tables see the vsyscall page through their own upper table. */
	if (idx == VSYSCALL_PAGE)
		set_pte_vaddr_pud(level3_user_vsyscall, __fix_to_virt(idx), pte);
}
