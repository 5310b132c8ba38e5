/*
 * STAND-IN for shared anonymous memory until shmem exists. Each
 * MAP_SHARED|MAP_ANONYMOUS mapping gets an object holding one page slot per
 * page of the mapping; a fault fills its slot with a zeroed page once and
 * every area of the object (the copies fork makes, the halves a split
 * leaves) maps that same page. Areas hold references on the object through
 * their open and close operations; the last close frees its pages. The
 * object is sized once: it does not follow mremap growth.
 */
#include "shared_anon_standin.h"
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/highmem.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/slab.h>
#include <asm/pgtable.h>

namespace {

struct shared_anon {
	atomic_t refs;
	struct mutex lock; /* slot filling */
	unsigned long nr_pages;
	struct page *pages[];
};

struct shared_anon *object_of(const struct vm_area_struct *vma)
{
	return static_cast<struct shared_anon *>(vma->vm_private_data);
}

void shared_anon_open(struct vm_area_struct *vma) { atomic_inc(&object_of(vma)->refs); }

void shared_anon_close(struct vm_area_struct *vma)
{
	struct shared_anon *obj = object_of(vma);

	if (!atomic_dec_and_test(&obj->refs))
		return;
	for (unsigned long i = 0; i < obj->nr_pages; i++) {
		if (obj->pages[i])
			put_page(obj->pages[i]);
	}
	kvfree(obj);
}

int shared_anon_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct shared_anon *obj = object_of(vma);

	if (vmf->pgoff >= obj->nr_pages)
		return VM_FAULT_SIGBUS;
	mutex_lock(&obj->lock);
	struct page *page = obj->pages[vmf->pgoff];
	if (!page) {
		page = alloc_page(GFP_HIGHUSER | __GFP_ZERO);
		if (!page) {
			mutex_unlock(&obj->lock);
			return VM_FAULT_OOM;
		}
		obj->pages[vmf->pgoff] = page;
	}
	get_page(page);
	mutex_unlock(&obj->lock);
	vmf->page = page;
	return 0;
}

const char *shared_anon_name(struct vm_area_struct *) { return "/dev/zero (deleted)"; }

constexpr struct vm_operations_struct shared_anon_vm_ops = {
	.open = shared_anon_open,
	.close = shared_anon_close,
	.fault = shared_anon_fault,
	.name = shared_anon_name,
};

} // namespace

extern "C" {

int shared_anon_setup(struct vm_area_struct *vma)
{
	unsigned long nr_pages = (vma->vm_end - vma->vm_start) >> 12;
	auto *obj = static_cast<struct shared_anon *>(
		kvmalloc(sizeof(struct shared_anon) + nr_pages * sizeof(struct page *), GFP_KERNEL | __GFP_ZERO));
	if (!obj)
		return -ENOMEM;
	atomic_set(&obj->refs, 1);
	mutex_init(&obj->lock);
	obj->nr_pages = nr_pages;
	vma->vm_private_data = obj;
	vma->vm_ops = &shared_anon_vm_ops;
	return 0;
}

int shared_anon_users(const struct vm_area_struct *vma)
{
	if (vma->vm_ops != &shared_anon_vm_ops)
		return -1;
	return atomic_read(&object_of(vma)->refs);
}

} // extern "C"
