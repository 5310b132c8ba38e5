/*
 * mincore: one byte per page of a range, 1 when the page is resident. The
 * answer comes from the page tables, and for pages no entry maps from the
 * page cache of the area's file; it may be stale as soon as it is copied.
 */
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/sched.h>
#include <varno/syscalls.h>
#include <varno/rwsem.h>
#include <varno/gfp.h>
#include <varno/uaccess.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/file.h>
#include <varno/mm_calls.h>
#include <varno/pagemap.h>
#include <varno/radix-tree.h>
#include <varno/shmem_fs.h>
#include <varno/swap.h>
#include <varno/hugetlb.h>

namespace {

/* Swap types at and above this are not swap devices (migration and poison entries). */
constexpr unsigned long max_swapfiles = 29;

/* A swapped-out page is resident while the swap cache still holds it up to date. */
unsigned char mincore_swap_entry(swp_entry_t entry)
{
	struct page *page = find_get_page(swap_address_space(entry), swp_offset(entry));
	if (!page)
		return 0;
	const unsigned char present = PageUptodate(page) ? 1 : 0;
	put_page(page);
	return present;
}

/* Pages no entry maps: resident when the file's page cache has them; never for anonymous memory. */
unsigned long mincore_unmapped_range(struct vm_area_struct *vma, unsigned long addr, unsigned long end,
				     unsigned char *vec)
{
	const unsigned long nr = (end - addr) >> PAGE_SHIFT;

	if (is_vm_hugetlb_page(vma)) {
		/* A huge-page file's cache is indexed by huge page: each small page asks for the one it lies in. */
		for (unsigned long i = 0; i < nr; i++)
			vec[i] = mincore_page(vma->vm_file->f_mapping,
					      linear_hugepage_index(vma, addr + i * PAGE_SIZE));
	} else if (vma->vm_file) {
		pgoff_t pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
		for (unsigned long i = 0; i < nr; i++, pgoff++)
			vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff);
	} else {
		for (unsigned long i = 0; i < nr; i++)
			vec[i] = 0;
	}
	return nr;
}

unsigned long mincore_pte_range(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr,
				unsigned long end, unsigned char *vec)
{
	spinlock_t *ptl;
	pte_t *ptep = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	unsigned char *out = vec;

	for (; addr != end; ptep++, addr += PAGE_SIZE, out++) {
		const pte_t pte = *ptep;
		if (pte_none(pte)) {
			mincore_unmapped_range(vma, addr, addr + PAGE_SIZE, out);
		} else if (pte_present(pte)) {
			*out = 1;
		} else {
			const swp_entry_t entry = pte_to_swp_entry(pte);
			/* Migration and poison entries stand for pages that are there. */
			*out = swp_type(entry) < max_swapfiles ? mincore_swap_entry(entry) : 1;
		}
	}
	pte_unmap_unlock(ptep - 1, ptl);
	return (unsigned long)(out - vec);
}

void fill_resident(unsigned char *vec, unsigned long nr, unsigned char present = 1)
{
	for (unsigned long i = 0; i < nr; i++)
		vec[i] = present;
}

/*
 * A huge-page area, one huge page at a time: resident when its entry
 * exists and is not empty. Only where no table holds the entry at all is
 * the file's cache asked.
 */
void mincore_hugetlb_walk(struct vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
	const unsigned long hmask = ~(vma_kernel_pagesize(vma) - 1);

	while (addr < end) {
		unsigned long next = (addr & hmask) + ~hmask + 1;
		if (next > end)
			next = end;
		pte_t *pte = huge_pte_offset(vma->vm_mm, addr & hmask);
		if (!pte) {
			vec += mincore_unmapped_range(vma, addr, next, vec);
		} else {
			const unsigned char present = !huge_pte_none(huge_ptep_get(pte));
			fill_resident(vec, (next - addr) >> PAGE_SHIFT, present);
			vec += (next - addr) >> PAGE_SHIFT;
		}
		addr = next;
	}
}

/* Fills vec for [addr, end) of vma, all within one area. */
void mincore_walk(struct vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
	struct mm_struct *mm = vma->vm_mm;

	if (is_vm_hugetlb_page(vma)) {
		mincore_hugetlb_walk(vma, addr, end, vec);
		return;
	}

	while (addr < end) {
		const unsigned long pgd_next = pgd_addr_end(addr, end);
		pgd_t *pgd = pgd_offset(mm, addr);
		if (pgd_none(*pgd) || pgd_bad(*pgd)) {
			vec += mincore_unmapped_range(vma, addr, pgd_next, vec);
			addr = pgd_next;
			continue;
		}
		while (addr < pgd_next) {
			const unsigned long pud_next = pud_addr_end(addr, pgd_next);
			pud_t *pud = pud_offset(pgd, addr);
			if (pud_large(*pud)) {
				/* A huge entry maps every page of its range. */
				fill_resident(vec, (pud_next - addr) >> PAGE_SHIFT);
				vec += (pud_next - addr) >> PAGE_SHIFT;
			} else if (pud_none(*pud) || pud_bad(*pud)) {
				vec += mincore_unmapped_range(vma, addr, pud_next, vec);
			} else {
				for (unsigned long a = addr; a < pud_next;) {
					const unsigned long pmd_next = pmd_addr_end(a, pud_next);
					pmd_t *pmd = pmd_offset(pud, a);
					if (pmd_large(*pmd)) {
						fill_resident(vec, (pmd_next - a) >> PAGE_SHIFT);
						vec += (pmd_next - a) >> PAGE_SHIFT;
					} else if (pmd_none(*pmd) || pmd_bad(*pmd)) {
						vec += mincore_unmapped_range(vma, a, pmd_next, vec);
					} else {
						vec += mincore_pte_range(vma, pmd, a, pmd_next, vec);
					}
					a = pmd_next;
				}
			}
			addr = pud_next;
		}
	}
}

/* At most pages entries of vec from addr, within one area: the count filled, or an error. */
long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
{
	struct vm_area_struct *vma = find_vma(current->mm, addr);

	if (!vma || addr < vma->vm_start)
		return -ENOMEM;
	const unsigned long end = min(vma->vm_end, addr + (pages << PAGE_SHIFT));
	mincore_walk(vma, addr, end, vec);
	return (long)((end - addr) >> PAGE_SHIFT);
}

} // namespace

/*
 * Whether the page cache of mapping holds an up-to-date page at pgoff. A
 * shared-memory slot may hold a swap entry instead of a page: that one is
 * resident when the swap cache holds it.
 */
extern "C" unsigned char mincore_page(struct address_space *mapping, pgoff_t pgoff)
{
	struct page *page;

	if (shmem_mapping(mapping)) {
		page = find_get_entry(mapping, pgoff);
		if (radix_tree_exceptional_entry(page))
			return mincore_swap_entry(shmem_radix_to_swp(page));
	} else {
		page = pagecache_get_page(mapping, pgoff, 0, 0);
	}
	if (!page)
		return 0;
	unsigned char present = PageUptodate(page);
	put_page(page);
	return present;
}

SYSCALL_DEFINE3(mincore, unsigned long, start, size_t, len, unsigned char __user *, vec)
{
	long retval;

	if (start & ~PAGE_MASK)
		return -EINVAL;
	/* The range must be user addresses. */
	if (!access_ok(VERIFY_READ, (void __user *)start, len))
		return -ENOMEM;

	unsigned long pages = len >> PAGE_SHIFT;
	pages += (offset_in_page(len)) != 0;
	if (!access_ok(VERIFY_WRITE, vec, pages))
		return -EFAULT;

	auto *tmp = reinterpret_cast<unsigned char *>(__get_free_page(GFP_USER));
	if (!tmp)
		return -EAGAIN;

	retval = 0;
	while (pages) {
		/* One page of answers per pass: the lock is never held for long. */
		down_read(&current->mm->mmap_sem);
		retval = do_mincore(start, min(pages, (unsigned long)PAGE_SIZE), tmp);
		up_read(&current->mm->mmap_sem);

		if (retval <= 0)
			break;
		if (copy_to_user(vec, tmp, (unsigned long)retval)) {
			retval = -EFAULT;
			break;
		}
		pages -= (unsigned long)retval;
		vec += retval;
		start += (unsigned long)retval << PAGE_SHIFT;
		retval = 0;
	}
	free_page((unsigned long)tmp);
	return retval;
}
