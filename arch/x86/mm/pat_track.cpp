/*
 * The memory type of PFN mappings of user processes: a driver's mapping of a
 * whole physical range is reserved like an ioremap and the area marked
 * VM_PAT; a part of an area, or a single inserted frame, takes the type the
 * range already has. Mappings of /dev/mem keep the protection asked for,
 * with the cache mode the open flags choose.
 */
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/mm_space.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <asm/pat.h>

namespace {

pgprot_t with_cache_mode(pgprot_t prot, enum page_cache_mode pcm)
{
	return __pgprot((pgprot_val(prot) & ~_PAGE_CACHE_MASK) | cachemode2protval(pcm));
}

} // namespace

extern "C" int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, int strict_prot)
{
	const enum page_cache_mode want = pgprot2cachemode(*vma_prot);
	enum page_cache_mode pcm = want;

	if (pat_pagerange_is_ram(paddr, paddr + size)) {
		/* RAM keeps the type its pages carry: the mapping follows it. */
		if (!pat_enabled())
			return 0;
		pcm = lookup_memtype(paddr);
		if (want != pcm) {
			pr_warn("x86/PAT: %s:%d map pfn RAM range req %s for [mem %#010Lx-%#010Lx], got %s\n",
				current->comm, current->pid, cattr_name(want), (unsigned long long)paddr,
				(unsigned long long)(paddr + size - 1), cattr_name(pcm));
			*vma_prot = with_cache_mode(*vma_prot, pcm);
		}
		return 0;
	}

	int ret = reserve_memtype(paddr, paddr + size, want, &pcm);
	if (ret)
		return ret;

	if (pcm != want) {
		if (strict_prot || !is_new_memtype_allowed(paddr, size, want, pcm)) {
			free_memtype(paddr, paddr + size);
			pr_err("x86/PAT: %s:%d map pfn expected mapping type %s for [mem %#010Lx-%#010Lx], got %s\n",
			       current->comm, current->pid, cattr_name(want), (unsigned long long)paddr,
			       (unsigned long long)(paddr + size - 1), cattr_name(pcm));
			return -EINVAL;
		}
		*vma_prot = with_cache_mode(*vma_prot, pcm);
	}

	if (kernel_map_sync_memtype(paddr, size, pcm) < 0) {
		free_memtype(paddr, paddr + size);
		return -EINVAL;
	}
	return 0;
}

extern "C" void free_pfn_range(u64 paddr, unsigned long size)
{
	if (!pat_pagerange_is_ram(paddr, paddr + size))
		free_memtype(paddr, paddr + size);
}

extern "C" int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn,
			       unsigned long addr, unsigned long size)
{
	u64 paddr = (u64)pfn << PAGE_SHIFT;

	/* The whole area: reserve the range, released again when the area goes. */
	if (!vma || (addr == vma->vm_start && size == vma->vm_end - vma->vm_start)) {
		int ret = reserve_pfn_range(paddr, size, prot, 0);
		if (!ret && vma)
			vma->vm_flags |= VM_PAT;
		return ret;
	}

	if (!pat_enabled())
		return 0;

	/* Part of an area: every page must already have one type, and the mapping takes it. */
	const enum page_cache_mode pcm = lookup_memtype(paddr);
	for (unsigned long off = PAGE_SIZE; off < size; off += PAGE_SIZE)
		if (lookup_memtype(paddr + off) != pcm)
			return -EINVAL;
	*prot = with_cache_mode(*prot, pcm);
	return 0;
}

extern "C" int track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn)
{
	if (!pat_enabled())
		return 0;
	*prot = with_cache_mode(*prot, lookup_memtype((u64)pfn << PAGE_SHIFT));
	return 0;
}

extern "C" void untrack_pfn_moved(struct vm_area_struct *vma)
{
	vma->vm_flags &= ~VM_PAT;
}

extern "C" pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
					 pgprot_t vma_prot)
{
	return vma_prot;
}

extern "C" int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
					    pgprot_t *vma_prot)
{
	const enum page_cache_mode pcm =
		(file->f_flags & O_DSYNC) ? _PAGE_CACHE_MODE_UC_MINUS : _PAGE_CACHE_MODE_WB;

	*vma_prot = with_cache_mode(*vma_prot, pcm);
	return 1;
}
