/*
 * Frame vectors: the page frames behind a user buffer of the current
 * process, for drivers that DMA to user memory. Ordinary memory is pinned
 * (page references); I/O and raw PFN mappings have no pages to reference,
 * so their frame numbers are recorded bare and the driver keeps the
 * mapping alive.
 */
#include <varno/gup.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/rwsem.h>
#include <varno/sparse.h>
#include "gup_services.h"

/* The area that contains addr, or NULL. */
static struct vm_area_struct *vma_containing(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(mm, addr);

	return vma && vma->vm_start <= addr ? vma : nullptr;
}

int get_vaddr_frames(unsigned long start, unsigned int nr_frames, unsigned int gup_flags,
		     struct frame_vector *vec)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	int ret = 0;
	int locked = 1;

	if (nr_frames == 0)
		return 0;
	if (WARN_ON_ONCE(nr_frames > vec->nr_allocated))
		nr_frames = vec->nr_allocated;
	if (!mm)
		return -EFAULT;

	down_read(&mm->mmap_sem);
	vma = vma_containing(mm, start);
	if (!vma) {
		ret = -EFAULT;
		goto out;
	}
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP))) {
		vec->got_ref = true;
		vec->is_pfns = false;
		ret = (int)get_user_pages_locked(start, nr_frames, gup_flags, (struct page **)vec->ptrs, &locked);
		goto out;
	}

	vec->got_ref = false;
	vec->is_pfns = true;
	do {
		unsigned long *nums = frame_vector_pfns(vec);

		while (ret < (int)nr_frames && start + PAGE_SIZE <= vma->vm_end) {
			int err = follow_pfn(vma, start, &nums[ret]);

			if (err) {
				if (ret == 0)
					ret = err;
				goto out;
			}
			start += PAGE_SIZE;
			ret++;
		}
		/* The buffer may go on in the next area, if that is an I/O or PFN mapping too. */
		if (ret >= (int)nr_frames || start < vma->vm_end)
			break;
		vma = vma_containing(mm, start);
	} while (vma && (vma->vm_flags & (VM_IO | VM_PFNMAP)));
out:
	if (locked)
		up_read(&mm->mmap_sem);
	if (!ret)
		ret = -EFAULT;
	if (ret > 0)
		vec->nr_frames = (unsigned int)ret;
	return ret;
}

void put_vaddr_frames(struct frame_vector *vec)
{
	if (vec->got_ref) {
		/* Converting back fails only for frames without descriptors: then keep the references. */
		if (!WARN_ON(frame_vector_to_pages(vec))) {
			struct page **pages = frame_vector_pages(vec);

			for (unsigned int i = 0; i < vec->nr_frames; i++)
				put_page(pages[i]);
			vec->got_ref = false;
		}
	}
	vec->nr_frames = 0;
}

int frame_vector_to_pages(struct frame_vector *vec)
{
	unsigned long *nums;

	if (!vec->is_pfns)
		return 0;
	nums = frame_vector_pfns(vec);
	for (unsigned int i = 0; i < vec->nr_frames; i++)
		if (!pfn_valid(nums[i]))
			return -EINVAL;
	for (unsigned int i = 0; i < vec->nr_frames; i++)
		vec->ptrs[i] = pfn_to_page(nums[i]);
	vec->is_pfns = false;
	return 0;
}

void frame_vector_to_pfns(struct frame_vector *vec)
{
	struct page **pages;

	if (vec->is_pfns)
		return;
	pages = (struct page **)vec->ptrs;
	for (unsigned int i = 0; i < vec->nr_frames; i++)
		vec->ptrs[i] = (void *)page_to_pfn(pages[i]);
	vec->is_pfns = true;
}

struct frame_vector *frame_vector_create(unsigned int nr_frames)
{
	size_t size = sizeof(struct frame_vector) + sizeof(void *) * nr_frames;
	struct frame_vector *vec;

	if (WARN_ON_ONCE(nr_frames == 0))
		return nullptr;
	/* The size computation must stay far from overflowing a signed int. */
	if (WARN_ON_ONCE(nr_frames > 0x7fffffffU / sizeof(void *) / 2))
		return nullptr;
	if (size <= PAGE_SIZE)
		vec = (struct frame_vector *)kmalloc(size, GFP_KERNEL);
	else
		vec = (struct frame_vector *)vmalloc(size);
	if (!vec)
		return nullptr;
	vec->nr_allocated = nr_frames;
	vec->nr_frames = 0;
	vec->got_ref = false;
	vec->is_pfns = false;
	return vec;
}

void frame_vector_destroy(struct frame_vector *vec)
{
	/* The frames must have been put first. */
	BUG_ON(vec->nr_frames > 0);
	kvfree(vec);
}
