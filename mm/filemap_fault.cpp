/*
 * Faults on file mappings served from the page cache: the fault operation
 * that finds (or reads) the page and hands it back locked, fault-around
 * that maps the already cached neighbours without sleeping, the write
 * notice that dirties a shared page before it becomes writable, and the
 * mmap operations that install them.
 *
 * Read-around keeps a miss counter in the file's readahead state: a file
 * faulted in random order stops reading around after enough misses and
 * reads only the page that faulted.
 */
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mm_calls.h>
#include <varno/mm_fault.h>
#include <varno/mm_space.h>
#include <varno/pagemap.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include "filemap_internal.h"

/* Misses after which faults read only the faulting page; the counter stops at MMAP_LOTSAMISS * 10. */
#define MMAP_LOTSAMISS 100

namespace {

/*
 * The miss counter is shared by every fault on the file, on any processor,
 * without a lock: each change reads it once and stores once, so that a
 * count tested above zero cannot be read again as zero and wrap below it.
 * Racing changes may lose a step, which only shifts the heuristic.
 */
void mmap_miss_hit(struct file_ra_state *ra)
{
	unsigned int mmap_miss = READ_ONCE(ra->mmap_miss);

	if (mmap_miss)
		WRITE_ONCE(ra->mmap_miss, mmap_miss - 1);
}

/* The end of the file in pages, counting a partial last page. */
pgoff_t file_pages(struct inode *inode)
{
	return (pgoff_t)(ALIGN(READ_ONCE(inode->i_size), (loff_t)PAGE_SIZE) >> PAGE_SHIFT);
}

bool lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
	return trylock_page(page) || __lock_page_or_retry(page, mm, flags);
}

/*
 * Reads the page at offset into the cache: 0 (or a page another task
 * inserted first), -ENOMEM, or the read's error.
 */
int page_cache_read(struct file *file, pgoff_t offset, gfp_t gfp_mask)
{
	struct address_space *mapping = file->f_mapping;
	int ret;

	do {
		struct page *page = __page_cache_alloc(gfp_mask | __GFP_COLD);
		if (!page)
			return -ENOMEM;

		ret = add_to_page_cache_lru(page, mapping, offset, gfp_mask & GFP_KERNEL);
		if (ret == 0)
			ret = mapping->a_ops->readpage(file, page);
		else if (ret == -EEXIST)
			ret = 0;
		put_page(page);
	} while (ret == AOP_TRUNCATED_PAGE);

	return ret;
}

/* A miss: read around the fault unless the area or the file's history says not to. */
void do_sync_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
			    pgoff_t offset)
{
	struct address_space *mapping = file->f_mapping;

	if (vma->vm_flags & VM_RANDREAD)
		return;
	if (!ra->ra_pages)
		return;

	if (vma->vm_flags & VM_SEQREAD) {
		page_cache_sync_readahead(mapping, ra, file, offset, ra->ra_pages);
		return;
	}

	unsigned int mmap_miss = READ_ONCE(ra->mmap_miss);

	if (mmap_miss < MMAP_LOTSAMISS * 10)
		WRITE_ONCE(ra->mmap_miss, ++mmap_miss);
	if (mmap_miss > MMAP_LOTSAMISS)
		return;

	ra->start = offset > ra->ra_pages / 2 ? offset - ra->ra_pages / 2 : 0;
	ra->size = ra->ra_pages;
	ra->async_size = ra->ra_pages / 4;
	__do_page_cache_readahead(mapping, file, ra->start, ra->size, ra->async_size);
}

/* A hit: count it, and read the next window when the page carries the readahead marker. */
void do_async_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
			     struct page *page, pgoff_t offset)
{
	if (vma->vm_flags & VM_RANDREAD)
		return;
	mmap_miss_hit(ra);
	if (PageReclaim(page))
		page_cache_async_readahead(file->f_mapping, ra, file, page, offset, ra->ra_pages);
}

} // namespace

extern "C" {

int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct file_ra_state *ra = &file->f_ra;
	struct inode *inode = mapping->host;
	pgoff_t offset = vmf->pgoff;
	struct page *page;
	int ret = 0;
	int error;

	if (offset >= file_pages(inode))
		return VM_FAULT_SIGBUS;

	page = find_get_page(mapping, offset);
	if (likely(page) && !(vmf->flags & FAULT_FLAG_TRIED)) {
		do_async_mmap_readahead(vma, ra, file, page, offset);
	} else if (!page) {
		do_sync_mmap_readahead(vma, ra, file, offset);
		count_vm_event(PGMAJFAULT);
		mem_cgroup_count_vm_event(vma->vm_mm, PGMAJFAULT);
		ret = VM_FAULT_MAJOR;
		page = find_get_page(mapping, offset);
	}

	for (;;) {
		if (!page) {
			/*
			 * Truncated below the page while we waited for its lock:
			 * nothing is read in past the new end.
			 */
			if (unlikely(offset >= file_pages(inode)))
				return VM_FAULT_SIGBUS;
			error = page_cache_read(file, offset, vmf->gfp_mask);
			if (error == -ENOMEM)
				return VM_FAULT_OOM;
			if (error < 0)
				return VM_FAULT_SIGBUS;
			page = find_get_page(mapping, offset);
			continue;
		}

		if (!lock_page_or_retry(page, vma->vm_mm, vmf->flags)) {
			put_page(page);
			return ret | VM_FAULT_RETRY;
		}

		/* Truncated while we waited for the lock. */
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			put_page(page);
			page = find_get_page(mapping, offset);
			continue;
		}

		if (likely(PageUptodate(page)))
			break;

		/*
		 * A read that failed (or was never finished): try once more,
		 * synchronously, before giving up on the page.
		 */
		ClearPageError(page);
		error = mapping->a_ops->readpage(file, page);
		if (!error) {
			wait_on_page_locked(page);
			if (!PageUptodate(page))
				error = -EIO;
		}
		put_page(page);
		if (error && error != AOP_TRUNCATED_PAGE) {
			ra->ra_pages /= 4;
			return VM_FAULT_SIGBUS;
		}
		page = find_get_page(mapping, offset);
	}

	/* The file may have shrunk before we took the lock; truncation needs it to see this fault. */
	if (unlikely(offset >= file_pages(inode))) {
		unlock_page(page);
		put_page(page);
		return VM_FAULT_SIGBUS;
	}

	vmf->page = page;
	return ret | VM_FAULT_LOCKED;
}
EXPORT_SYMBOL(filemap_fault);

void filemap_map_pages(struct fault_env *fe, pgoff_t start_pgoff, pgoff_t end_pgoff)
{
	struct radix_tree_iter iter;
	void **slot;
	struct file *file = fe->vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	pgoff_t last_pgoff = start_pgoff;
	struct page *page;

	rcu_read_lock();
	radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, start_pgoff) {
		if (iter.index > end_pgoff)
			break;
		SlotRead found = page_cache_read_slot(slot, &page);
		if (found == SlotRead::RETRY) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		/* Holes, shadows and swap entries are left to the ordinary fault. */
		if (found != SlotRead::PAGE)
			goto next;

		if (!PageUptodate(page) || PageReclaim(page) || PageHWPoison(page))
			goto skip;
		if (!trylock_page(page))
			goto skip;

		if (page->mapping != mapping || !PageUptodate(page))
			goto unlock;
		if (page->index >= file_pages(mapping->host))
			goto unlock;

		mmap_miss_hit(&file->f_ra);

		fe->address += (iter.index - last_pgoff) << PAGE_SHIFT;
		if (fe->pte)
			fe->pte += iter.index - last_pgoff;
		last_pgoff = iter.index;
		if (alloc_set_pte(fe, nullptr, page))
			goto unlock;
		unlock_page(page);
		goto next;
unlock:
		unlock_page(page);
skip:
		put_page(page);
next:
		if (iter.index == end_pgoff)
			break;
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(filemap_map_pages);

int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vma->vm_file);
	int ret = VM_FAULT_LOCKED;

	sb_start_pagefault(inode->i_sb);
	vma_file_update_time(vma);
	lock_page(page);
	if (page->mapping != inode->i_mapping) {
		unlock_page(page);
		ret = VM_FAULT_NOPAGE;
		goto out;
	}
	/*
	 * Dirty the page before it becomes writable, so that writeback
	 * sees it once the write has happened.
	 */
	set_page_dirty(page);
	wait_for_stable_page(page);
out:
	sb_end_pagefault(inode->i_sb);
	return ret;
}
EXPORT_SYMBOL(filemap_page_mkwrite);

constinit const struct vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};
EXPORT_SYMBOL(generic_file_vm_ops);

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct address_space *mapping = file->f_mapping;

	if (!mapping->a_ops->readpage)
		return -ENOEXEC;
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}
EXPORT_SYMBOL(generic_file_mmap);

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}
EXPORT_SYMBOL(generic_file_readonly_mmap);

} // extern "C"
