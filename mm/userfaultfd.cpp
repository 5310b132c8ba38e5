/*
 * Filling missing pages for a userfault handler: the copy request installs
 * fresh anonymous pages holding the caller's data, the zero-page request
 * maps the shared zero page. Only empty ptes are ever filled, and only in
 * private anonymous areas registered with a userfault context; the handler
 * wakes the faulting threads afterwards.
 */
#include <varno/gup.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/rwsem.h>
#include <varno/uaccess.h>
#include <varno/highmem.h>
#include <varno/topology.h>
#include <varno/memcontrol.h>
#include <varno/pagemap.h>
#include <asm/pgalloc.h>
#include "gup_services.h"
#include "memory_internal.h"

pmd_t *mm_alloc_pmd(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	pud_t *pud = pud_alloc(mm, pgd, address);

	if (!pud)
		return nullptr;
	return pmd_alloc(mm, pud, address);
}

/* Copies one source page into page with page faults off (mmap_sem is held); 0 or -EFAULT. */
static int copy_source_atomic(struct page *page, unsigned long src_addr)
{
	unsigned long left;

	pagefault_disable();
	left = copy_from_user(page_address(page), (const void __user *)src_addr, PAGE_SIZE);
	pagefault_enable();
	return left ? -EFAULT : 0;
}

/*
 * One new anonymous page at dst_addr. A source page that cannot be read
 * without faulting leaves the allocated page in *pagep and gives -EFAULT:
 * the caller copies it with faults allowed and comes back with it.
 */
static int mcopy_atomic_pte(struct mm_struct *dst_mm, pmd_t *dst_pmd, struct vm_area_struct *dst_vma,
			    unsigned long dst_addr, unsigned long src_addr, struct page **pagep)
{
	struct page *page;
	spinlock_t *ptl;
	pte_t entry, *dst_pte;

	if (!*pagep) {
		page = alloc_pages_vma(GFP_HIGHUSER_MOVABLE, 0, dst_vma, dst_addr, numa_node_id(), false);
		if (!page)
			return -ENOMEM;
		if (copy_source_atomic(page, src_addr)) {
			*pagep = page;
			return -EFAULT;
		}
	} else {
		page = *pagep;
		*pagep = nullptr;
	}

	/* Charged to dst_mm's memory group like a page its own fault would have made. */
	struct mem_cgroup *memcg;

	if (mem_cgroup_try_charge(page, dst_mm, GFP_KERNEL, &memcg, false)) {
		put_page(page);
		return -ENOMEM;
	}
	/* The data must be visible before the pte that publishes the page. */
	smp_wmb();
	SetPageUptodate(page);

	entry = mk_pte(page, dst_vma->vm_page_prot);
	if (dst_vma->vm_flags & VM_WRITE)
		entry = pte_mkwrite(pte_mkdirty(entry));

	dst_pte = pte_offset_map_lock(dst_mm, dst_pmd, dst_addr, &ptl);
	if (!pte_none(*dst_pte)) {
		pte_unmap_unlock(dst_pte, ptl);
		mem_cgroup_cancel_charge(page, memcg, false);
		put_page(page);
		return -EEXIST;
	}
	atomic_long_add(1, &dst_mm->rss_stat.count[MM_ANONPAGES]);
	page_add_new_anon_rmap(page, dst_vma, dst_addr, false);
	mem_cgroup_commit_charge(page, memcg, false, false);
	lru_cache_add_active_or_unevictable(page, dst_vma);
	/* The entry was empty: no TLB can hold it, nothing to flush. */
	set_pte_at(dst_mm, dst_addr, dst_pte, entry);
	pte_unmap_unlock(dst_pte, ptl);
	return 0;
}

static int mfill_zeropage_pte(struct mm_struct *dst_mm, pmd_t *dst_pmd, struct vm_area_struct *dst_vma,
			      unsigned long dst_addr)
{
	pte_t entry = pte_mkspecial(pfn_pte(zero_pfn, dst_vma->vm_page_prot));
	spinlock_t *ptl;
	pte_t *dst_pte = pte_offset_map_lock(dst_mm, dst_pmd, dst_addr, &ptl);
	int ret = -EEXIST;

	if (pte_none(*dst_pte)) {
		set_pte_at(dst_mm, dst_addr, dst_pte, entry);
		ret = 0;
	}
	pte_unmap_unlock(dst_pte, ptl);
	return ret;
}

static ssize_t __mcopy_atomic(struct mm_struct *dst_mm, unsigned long dst_start, unsigned long src_start,
			      unsigned long len, bool zeropage)
{
	struct vm_area_struct *dst_vma;
	unsigned long src_addr = src_start, dst_addr = dst_start;
	struct page *page = nullptr;
	long copied = 0;
	ssize_t err;

	BUG_ON(dst_start & ~PAGE_MASK);
	BUG_ON(len & ~PAGE_MASK);
	BUG_ON(!len);
	BUG_ON(src_start + len <= src_start);
	BUG_ON(dst_start + len <= dst_start);

retry:
	down_read(&dst_mm->mmap_sem);

	/* Checked again after every dropped lock: the areas may have changed meanwhile. */
	err = -EINVAL;
	dst_vma = find_vma(dst_mm, dst_start);
	if (!dst_vma || (dst_vma->vm_flags & VM_SHARED))
		goto out_unlock;
	if (dst_start < dst_vma->vm_start || dst_start + len > dst_vma->vm_end)
		goto out_unlock;
	if (!dst_vma->vm_userfaultfd_ctx.ctx)
		goto out_unlock;
	/* Anonymous memory only: a file-backed area has its own fault operations. */
	if (dst_vma->vm_ops)
		goto out_unlock;

	err = -ENOMEM;
	if (unlikely(anon_vma_prepare(dst_vma)))
		goto out_unlock;

	while (src_addr < src_start + len) {
		pmd_t *dst_pmd;

		BUG_ON(dst_addr >= dst_start + len);
		dst_pmd = mm_alloc_pmd(dst_mm, dst_addr);
		if (unlikely(!dst_pmd)) {
			err = -ENOMEM;
			break;
		}
		if (unlikely(pmd_none(*dst_pmd)) && unlikely(__pte_alloc(dst_mm, dst_pmd, dst_addr))) {
			err = -ENOMEM;
			break;
		}
		BUG_ON(pmd_bad(*dst_pmd));

		if (!zeropage)
			err = mcopy_atomic_pte(dst_mm, dst_pmd, dst_vma, dst_addr, src_addr, &page);
		else
			err = mfill_zeropage_pte(dst_mm, dst_pmd, dst_vma, dst_addr);

		if (unlikely(err == -EFAULT)) {
			/* Copy the source with faults allowed, then check the area again. */
			up_read(&dst_mm->mmap_sem);
			BUG_ON(!page);
			if (copy_from_user(page_address(page), (const void __user *)src_addr, PAGE_SIZE)) {
				err = -EFAULT;
				goto out;
			}
			goto retry;
		}
		BUG_ON(page);

		if (!err) {
			dst_addr += PAGE_SIZE;
			src_addr += PAGE_SIZE;
			copied += PAGE_SIZE;
			if (fatal_signal_pending(current))
				err = -EINTR;
		}
		if (err)
			break;
	}

out_unlock:
	up_read(&dst_mm->mmap_sem);
out:
	if (page)
		put_page(page);
	BUG_ON(!copied && !err);
	return copied ? copied : err;
}

ssize_t mcopy_atomic(struct mm_struct *dst_mm, unsigned long dst_start, unsigned long src_start,
		     unsigned long len)
{
	return __mcopy_atomic(dst_mm, dst_start, src_start, len, false);
}

ssize_t mfill_zeropage(struct mm_struct *dst_mm, unsigned long start, unsigned long len)
{
	return __mcopy_atomic(dst_mm, start, 0, len, true);
}
