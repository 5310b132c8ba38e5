/*
 * Lock-free pinning of the current process's pages: the page tables are
 * walked with interrupts off on this CPU and no lock taken. That is safe
 * because a page-table page, or a page it maps, is freed only after a TLB
 * flush that interrupts every CPU which may be using the address space:
 * this CPU cannot take that interrupt before the walk ends. Each entry is
 * read once; where the walk cannot go on (an entry missing, not writable
 * for a write, a NUMA-hinting or special entry), get_user_pages_fast hands
 * the rest to the slow path, which faults pages in.
 */
#include <varno/gup.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/errno.h>
#include <varno/compiler.h>
#include <varno/irqflags.h>
#include <varno/uaccess.h>
#include <asm/pkeys.h>
#include <asm/pgtable.h>

/* Present, user and (for a write) writable, and the protection key lets the access through. */
static inline bool gup_entry_allowed(unsigned long val, int write)
{
	unsigned long need = _PAGE_PRESENT | _PAGE_USER;

	if (write)
		need |= _PAGE_RW;
	if ((val & need) != need)
		return false;
	return pkru_allows_pkey((unsigned int)((val & _PAGE_PKEY_MASK) >> _PAGE_BIT_PKEY_BIT0), write);
}

/* Drops the references this call of gup_pte_range took, last to first. */
static void undo_pages(int nr_start, struct page **pages, int *nr)
{
	while (*nr > nr_start) {
		struct page *page = pages[--(*nr)];

		ClearPageReferenced(page);
		put_page(page);
	}
}

static __always_inline int gup_pte_range(pmd_t pmd, unsigned long addr, unsigned long end, int write,
					 struct page **pages, int *nr)
{
	int nr_start = *nr;
	/* Only a table entry gets here (no huge-page bit): its frame is the table's, under the plain mask. */
	pte_t *ptep = (pte_t *)__va(pmd_val(pmd) & PTE_PFN_MASK) + pte_index(addr);

	do {
		pte_t pte = __pte(READ_ONCE(ptep->pte));
		struct page *page;

		if (pte_protnone(pte))
			return 0;
		if (!gup_entry_allowed(pte_val(pte), write))
			return 0;
		if (pte_devmap(pte)) {
			/*
			 * No driver maps device pages into user space yet, so the
			 * lookup of this frame's device page map is not built.
			 */
			undo_pages(nr_start, pages, nr);
			return 0;
		}
		if (pte_special(pte))
			return 0;
		page = pte_page(pte);
		/* The reference and the referenced bit both go on the head, looked up once. */
		struct page *head = compound_head(page);
		page_ref_inc(head);
		SetPageReferenced(head);
		pages[*nr] = page;
		(*nr)++;
	} while (ptep++, addr += PAGE_SIZE, addr != end);
	return 1;
}

/* Every 4 KiB subpage of [addr, end) inside one huge page, with one reference add on the head. */
static int gup_huge_range(unsigned long val, struct page *head, unsigned long huge_mask, unsigned long addr,
			  unsigned long end, int write, struct page **pages, int *nr)
{
	struct page *page;
	int refs = 0;

	if (!gup_entry_allowed(val, write))
		return 0;
	if (val & _PAGE_DEVMAP)
		return 0;
	page = head + ((addr & ~huge_mask) >> PAGE_SHIFT);
	do {
		pages[*nr] = page;
		(*nr)++;
		page++;
		refs++;
	} while (addr += PAGE_SIZE, addr != end);
	head = compound_head(head);
	page_ref_add(head, refs);
	SetPageReferenced(head);
	return 1;
}

static int gup_pmd_range(pud_t pud, unsigned long addr, unsigned long end, int write, struct page **pages,
			 int *nr)
{
	pmd_t *pmdp = pmd_offset(&pud, addr);
	unsigned long next;

	do {
		pmd_t pmd = __pmd(READ_ONCE(pmdp->pmd));

		next = pmd_addr_end(addr, end);
		if (pmd_none(pmd))
			return 0;
		if (unlikely(pmd_large(pmd) || !pmd_present(pmd))) {
			/* A NUMA-hinting entry: the slow path takes the hinting fault. */
			if ((pmd_flags(pmd) & (_PAGE_PROTNONE | _PAGE_PRESENT)) == _PAGE_PROTNONE)
				return 0;
			if (!gup_huge_range(pmd_val(pmd), pmd_page(pmd), PMD_MASK, addr, next, write, pages, nr))
				return 0;
		} else if (!gup_pte_range(pmd, addr, next, write, pages, nr)) {
			return 0;
		}
	} while (pmdp++, addr = next, addr != end);
	return 1;
}

static int gup_pud_range(pgd_t pgd, unsigned long addr, unsigned long end, int write, struct page **pages,
			 int *nr)
{
	pud_t *pudp = pud_offset(&pgd, addr);
	unsigned long next;

	do {
		pud_t pud = __pud(READ_ONCE(pudp->pud));

		next = pud_addr_end(addr, end);
		if (pud_none(pud))
			return 0;
		if (pud_large(pud)) {
			if (!gup_huge_range(pud_val(pud), pud_page(pud), PUD_MASK, addr, next, write, pages, nr))
				return 0;
		} else if (!gup_pmd_range(pud, addr, next, write, pages, nr)) {
			return 0;
		}
	} while (pudp++, addr = next, addr != end);
	return 1;
}

/*
 * The walk of a range inside one page table (nearly every call: a buffer
 * of a few pages), the upper entries read straight without the loops and
 * their boundary arithmetic, with the same tests as the full walk: the end
 * when every page was taken, else addr (an upper entry that is not a plain
 * table, or a page-table entry the walk cannot take).
 */
static __always_inline unsigned long gup_walk_one_table(struct mm_struct *mm, unsigned long addr, unsigned long end,
							int write, struct page **pages, int *nr)
{
	pgd_t pgd = __pgd(READ_ONCE(pgd_offset(mm, addr)->pgd));
	if (pgd_none(pgd))
		return addr;
	pud_t pud = __pud(READ_ONCE(pud_offset(&pgd, addr)->pud));
	/* Any entry with the huge-page bit (a huge page, or one not present) is the full walk's. */
	if (pud_none(pud) || (pud_val(pud) & _PAGE_PSE))
		return addr;
	pmd_t pmd = __pmd(READ_ONCE(((pmd_t *)__va(pud_val(pud) & PTE_PFN_MASK) + pmd_index(addr))->pmd));
	if (pmd_none(pmd) || (pmd_val(pmd) & _PAGE_PSE) || !pmd_present(pmd))
		return addr;
	return gup_pte_range(pmd, addr, end, write, pages, nr) ? end : addr;
}

/* The walk through every level, for a range over page tables or past an upper entry that is not a table. */
static unsigned long gup_walk_levels(struct mm_struct *mm, unsigned long addr, unsigned long end, int write,
				     struct page **pages, int *nr)
{
	pgd_t *pgdp = pgd_offset(mm, addr);

	do {
		pgd_t pgd = __pgd(READ_ONCE(pgdp->pgd));
		unsigned long next = pgd_addr_end(addr, end);

		if (pgd_none(pgd))
			break;
		if (!gup_pud_range(pgd, addr, next, write, pages, nr))
			break;
		addr = next;
	} while (pgdp++, addr != end);
	return addr;
}

/* Walks [addr, end) of mm with interrupts off; the end reached. The walk of one table is inline in the callers. */
static __always_inline unsigned long gup_walk(struct mm_struct *mm, unsigned long addr, unsigned long end,
					      int write, struct page **pages, int *nr)
{
	if (!((addr ^ (end - 1)) & PMD_MASK)) {
		const int nr_start = *nr;
		const unsigned long reached = gup_walk_one_table(mm, addr, end, write, pages, nr);

		/* Pages taken: the walk went as far as it could. Else the full walk looks again. */
		if (reached == end || *nr != nr_start)
			return reached;
	}
	return gup_walk_levels(mm, addr, end, write, pages, nr);
}

int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr, len, end, flags;
	int nr = 0;

	if (nr_pages <= 0 || !mm)
		return 0;
	start &= PAGE_MASK;
	addr = start;
	len = (unsigned long)nr_pages << PAGE_SHIFT;
	end = start + len;
	if (end < start || end > user_addr_max())
		return 0;

	local_irq_save(flags);
	gup_walk(mm, addr, end, write, pages, &nr);
	local_irq_restore(flags);
	return nr;
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr, len, end;
	long ret;
	int nr = 0;

	if (nr_pages <= 0)
		return 0;
	/* A kernel thread has no user pages to pin. */
	if (!mm)
		return -EFAULT;
	start &= PAGE_MASK;
	addr = start;
	len = (unsigned long)nr_pages << PAGE_SHIFT;
	end = start + len;
	if (end >= start && !(end >> __VIRTUAL_MASK_SHIFT)) {
		local_irq_disable();
		addr = gup_walk(mm, addr, end, write, pages, &nr);
		local_irq_enable();
		if (addr == end)
			return nr;
	}

	/* The slow path faults in what the walk could not take, from the first page missing. */
	start += (unsigned long)nr << PAGE_SHIFT;
	ret = get_user_pages_unlocked(start, (end - start) >> PAGE_SHIFT, pages + nr, write ? FOLL_WRITE : 0);
	if (nr > 0)
		return ret < 0 ? nr : nr + (int)ret;
	return (int)ret;
}
