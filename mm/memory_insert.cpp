/*
 * Putting pages and frames into user areas without the page cache: whole
 * physical ranges at mmap time, single pages or frames from drivers' fault
 * handlers; running a callback over the ptes of a range; finding the frame
 * behind a pfn-mapped address. Also the shared zero page and the huge-page
 * clearing and copying loops.
 */
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/rwsem.h>
#include <varno/string.h>
#include <varno/sparse.h>
#include <asm/io.h>
#include "memory_internal.h"

extern "C" {
/* Page-aligned, in the image's zeroed data: never written after start-up. */
unsigned long empty_zero_page[PAGE_SIZE / sizeof(unsigned long)] __attribute__((aligned(PAGE_SIZE)));
unsigned long zero_pfn;
int randomize_va_space = 2;
}

namespace {

/* get_user_pages' write flag. */
constexpr unsigned int FOLL_WRITE_FLAG = 0x01;

int __init init_zero_pfn(void)
{
	zero_pfn = __pa_symbol(empty_zero_page) >> PAGE_SHIFT;
	return 0;
}
core_initcall(init_zero_pfn);

int __init disable_randmaps(char *s)
{
	randomize_va_space = 0;
	return 1;
}
__setup("norandmaps", disable_randmaps);

bool pmd_empty(pmd_t pmd)
{
	return !(pmd_val(pmd) & ~(pmdval_t)(_PAGE_ACCESSED | _PAGE_DIRTY));
}

int insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page, pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;

	if (PageAnon(page))
		return -EINVAL;
	pte_t *pte = get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int retval = -EBUSY;
	if (pte_none(*pte)) {
		get_page(page);
		add_mm_counter(mm, mm_counter_of_file(page), 1);
		page_add_file_rmap(page, false);
		set_pte_at(mm, addr, pte, mk_pte(page, prot));
		retval = 0;
	}
	pte_unmap_unlock(pte, ptl);
	return retval;
}

int insert_pfn(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn, pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;

	pte_t *pte = get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int retval = -EBUSY;
	if (pte_none(*pte)) {
		pte_t entry = pfn_pte(pfn_t_to_pfn(pfn), prot);
		/* Never a normal page to the rest of the system. */
		entry = pfn_t_devmap(pfn) ? pte_mkdevmap(entry) : pte_mkspecial(entry);
		set_pte_at(mm, addr, pte, entry);
		retval = 0;
	}
	pte_unmap_unlock(pte, ptl);
	return retval;
}

int remap_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end,
		    unsigned long pfn, pgprot_t prot)
{
	spinlock_t *ptl;
	pte_t *pte = pte_alloc_map_lock(mm, pmd, addr, &ptl);

	if (!pte)
		return -ENOMEM;
	arch_enter_lazy_mmu_mode();
	do {
		BUG_ON(!pte_none(*pte));
		set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
		pfn++;
	} while (pte++, addr += PAGE_SIZE, addr != end);
	arch_leave_lazy_mmu_mode();
	pte_unmap_unlock(pte - 1, ptl);
	return 0;
}

int apply_to_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end, pte_fn_t fn,
		       void *data)
{
	spinlock_t *ptl = nullptr;
	pte_t *pte;
	int err = 0;

	if (mm == &init_mm) {
		pte = pte_alloc_kernel(pmd, addr);
	} else {
		pte = pte_alloc_map_lock(mm, pmd, addr, &ptl);
	}
	if (!pte)
		return -ENOMEM;
	BUG_ON(pmd_large(*pmd));

	pgtable_t token = pmd_page(*pmd);
	arch_enter_lazy_mmu_mode();
	do {
		err = fn(pte++, token, addr, data);
		if (err)
			break;
	} while (addr += PAGE_SIZE, addr != end);
	arch_leave_lazy_mmu_mode();
	if (mm != &init_mm)
		pte_unmap_unlock(pte - 1, ptl);
	return err;
}

int __follow_pte(struct mm_struct *mm, unsigned long address, pte_t **ptepp, spinlock_t **ptlp)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || unlikely(pgd_bad(*pgd)))
		return -EINVAL;
	pud_t *pud = pud_offset(pgd, address);
	if (pud_none(*pud) || unlikely(pud_bad(*pud)))
		return -EINVAL;
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_none(*pmd) || pmd_large(*pmd) || unlikely(pmd_bad(*pmd)))
		return -EINVAL;
	pte_t *ptep = pte_offset_map_lock(mm, pmd, address, ptlp);
	if (!pte_present(*ptep)) {
		pte_unmap_unlock(ptep, *ptlp);
		return -EINVAL;
	}
	*ptepp = ptep;
	return 0;
}

} // namespace

extern "C" {

pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	pud_t *pud = pud_alloc(mm, pgd, addr);
	if (!pud)
		return nullptr;
	pmd_t *pmd = pmd_alloc(mm, pud, addr);
	if (!pmd)
		return nullptr;
	if (pmd_empty(*pmd) && __pte_alloc(mm, pmd, addr))
		return nullptr;
	return pte_offset_map_lock(mm, pmd, addr, ptl);
}

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (!page_count(page))
		return -EINVAL;
	if (!(vma->vm_flags & VM_MIXEDMAP)) {
		/* The area's flags change: the caller must hold mmap_sem for writing. */
		BUG_ON(down_read_trylock(&vma->vm_mm->mmap_sem));
		BUG_ON(vma->vm_flags & VM_PFNMAP);
		vma->vm_flags |= VM_MIXEDMAP;
	}
	return insert_page(vma, addr, page, vma->vm_page_prot);
}

int vm_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t pgprot)
{
	/* Exactly one of the two pfn-map kinds; a pfn map is never copy-on-write. */
	BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
	BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
	BUG_ON((vma->vm_flags & VM_PFNMAP) && (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE);
	BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));

	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (track_pfn_insert(vma, &pgprot, pfn))
		return -EINVAL;
	return insert_pfn(vma, addr, __pfn_to_pfn_t(pfn, PFN_DEV), pgprot);
}

int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	return vm_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}

int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn)
{
	pgprot_t pgprot = vma->vm_page_prot;

	BUG_ON(!(vma->vm_flags & VM_MIXEDMAP));
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (track_pfn_insert(vma, &pgprot, pfn_t_to_pfn(pfn)))
		return -EINVAL;
	return insert_pfn(vma, addr, pfn, pgprot);
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = addr + PAGE_ALIGN(size);
	unsigned long remap_pfn = pfn;
	int err = 0;

	/*
	 * A copy-on-write area is remapped only whole; its vm_pgoff then
	 * names the first frame, which is how its private copies are told
	 * from the frames later.
	 */
	if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE) {
		if (addr != vma->vm_start || end != vma->vm_end)
			return -EINVAL;
		vma->vm_pgoff = pfn;
	}
	if (track_pfn_remap(vma, &prot, remap_pfn, addr, PAGE_ALIGN(size)))
		return -EINVAL;
	vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;

	BUG_ON(addr >= end);
	pfn -= addr >> PAGE_SHIFT;
	pgd_t *pgd = pgd_offset(mm, addr);
	do {
		unsigned long next = pgd_addr_end(addr, end);
		pud_t *pud = pud_alloc(mm, pgd, addr);
		if (!pud) {
			err = -ENOMEM;
			break;
		}
		unsigned long pud_addr = addr;
		do {
			unsigned long pud_next = pud_addr_end(pud_addr, next);
			pmd_t *pmd = pmd_alloc(mm, pud, pud_addr);
			if (!pmd) {
				err = -ENOMEM;
				break;
			}
			unsigned long pmd_addr = pud_addr;
			do {
				unsigned long pmd_next = pmd_addr_end(pmd_addr, pud_next);
				err = remap_pte_range(mm, pmd, pmd_addr, pmd_next, pfn + (pmd_addr >> PAGE_SHIFT), prot);
				if (err)
					break;
				pmd_addr = pmd_next;
			} while (pmd++, pmd_addr != pud_next);
			if (err)
				break;
			pud_addr = pud_next;
		} while (pud++, pud_addr != next);
		if (err)
			break;
		addr = next;
	} while (pgd++, addr != end);

	if (err)
		untrack_pfn(vma, remap_pfn, PAGE_ALIGN(size));
	return err;
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
	if (start + len < start)
		return -EINVAL;
	/* The range is mapped from the start of its first page. */
	len += start & ~PAGE_MASK;
	unsigned long pfn = start >> PAGE_SHIFT;
	unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
	if (pfn + pages < pfn)
		return -EINVAL;
	if (vma->vm_pgoff > pages)
		return -EINVAL;
	pfn += vma->vm_pgoff;
	pages -= vma->vm_pgoff;
	unsigned long vm_len = vma->vm_end - vma->vm_start;
	if (vm_len >> PAGE_SHIFT > pages)
		return -EINVAL;
	return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
	unsigned long end = addr + size;
	int err = 0;

	if (WARN_ON(addr >= end))
		return -EINVAL;
	pgd_t *pgd = pgd_offset(mm, addr);
	do {
		unsigned long next = pgd_addr_end(addr, end);
		pud_t *pud = pud_alloc(mm, pgd, addr);
		if (!pud)
			return -ENOMEM;
		unsigned long pud_addr = addr;
		do {
			unsigned long pud_next = pud_addr_end(pud_addr, next);
			BUG_ON(pud_large(*pud));
			pmd_t *pmd = pmd_alloc(mm, pud, pud_addr);
			if (!pmd)
				return -ENOMEM;
			unsigned long pmd_addr = pud_addr;
			do {
				unsigned long pmd_next = pmd_addr_end(pmd_addr, pud_next);
				err = apply_to_pte_range(mm, pmd, pmd_addr, pmd_next, fn, data);
				if (err)
					return err;
				pmd_addr = pmd_next;
			} while (pmd++, pmd_addr != pud_next);
			pud_addr = pud_next;
		} while (pud++, pud_addr != next);
		addr = next;
	} while (pgd++, addr != end);
	return err;
}

int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
	spinlock_t *ptl;
	pte_t *ptep;

	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	int ret = __follow_pte(vma->vm_mm, address, &ptep, &ptl);
	if (ret)
		return ret;
	*pfn = pte_pfn(*ptep);
	pte_unmap_unlock(ptep, ptl);
	return 0;
}

int follow_phys(struct vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned long *prot,
		resource_size_t *phys)
{
	spinlock_t *ptl;
	pte_t *ptep;
	int ret = -EINVAL;

	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return ret;
	if (__follow_pte(vma->vm_mm, address, &ptep, &ptl))
		return ret;
	pte_t pte = *ptep;
	if ((flags & FOLL_WRITE_FLAG) && !pte_write(pte))
		goto unlock;
	*prot = pgprot_val(pte_pgprot(pte));
	*phys = (resource_size_t)pte_pfn(pte) << PAGE_SHIFT;
	ret = 0;
unlock:
	pte_unmap_unlock(ptep, ptl);
	return ret;
}

int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	resource_size_t phys_addr;
	unsigned long prot = 0;
	int offset = addr & (PAGE_SIZE - 1);

	if (follow_phys(vma, addr, write, &prot, &phys_addr))
		return -EINVAL;
	/*
	 * The entry vouches for its own frame only: the next page of the area
	 * may map any other frame, or none. The caller comes back for the rest.
	 */
	if (len > (int)PAGE_SIZE - offset)
		len = (int)PAGE_SIZE - offset;
	void *maddr = ioremap_prot(phys_addr, PAGE_ALIGN(len + offset), prot);
	/* No temporary mapping: nothing transferred, which ends the caller's loop. */
	if (!maddr)
		return -ENOMEM;
	if (write)
		memcpy((char *)maddr + offset, buf, len);
	else
		memcpy(buf, (char *)maddr + offset, len);
	iounmap(maddr);
	return len;
}

void clear_huge_page(struct page *page, unsigned long addr, unsigned int pages_per_huge_page)
{
	for (unsigned int i = 0; i < pages_per_huge_page; i++) {
		/* Past one buddy block, descriptors of other sections need not follow on. */
		struct page *p = i < 1024 ? page + i : pfn_to_page(page_to_pfn(page) + i);
		clear_page(page_address(p));
	}
}

void copy_user_huge_page(struct page *dst, struct page *src, unsigned long addr, struct vm_area_struct *vma,
			 unsigned int pages_per_huge_page)
{
	for (unsigned int i = 0; i < pages_per_huge_page; i++) {
		struct page *d = i < 1024 ? dst + i : pfn_to_page(page_to_pfn(dst) + i);
		struct page *s = i < 1024 ? src + i : pfn_to_page(page_to_pfn(src) + i);
		copy_page(page_address(d), page_address(s));
	}
}

} // extern "C"
