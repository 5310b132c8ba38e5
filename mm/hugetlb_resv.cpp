/*
 * Huge-page reservations: a mapping of a huge-page file cannot fall back to
 * small pages, so pages are reserved when the mapping or file range is set
 * up and faults later consume the reservations.
 *
 * Shared mappings and files keep one map per inode (an index there is
 * reserved or in the page cache); a private mapping keeps its own map in
 * vm_private_data, in which an index means its reservation was consumed.
 * The pool's resv_huge_pages counts the free pages promised to all of them;
 * a mount's subpool counts its own use against its limits.
 *
 * Lock order: hugetlb_lock is never taken under a map lock; the subpool lock
 * is taken alone and dropped before the pool is called.
 */
#include <varno/hugetlb.h>
#include "hugetlb_internal.h"
#include <varno/fs.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <asm/current.h>

namespace {

pgoff_t vma_hugecache_offset(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> huge_page_shift(h)) + (vma->vm_pgoff >> huge_page_order(h));
}

unsigned long get_vma_private_data(struct vm_area_struct *vma)
{
	return (unsigned long)vma->vm_private_data;
}

void set_vma_private_data(struct vm_area_struct *vma, unsigned long value)
{
	vma->vm_private_data = (void *)value;
}

void set_vma_resv_map(struct vm_area_struct *vma, struct resv_map *map)
{
	BUG_ON(!is_vm_hugetlb_page(vma) || (vma->vm_flags & VM_MAYSHARE));
	set_vma_private_data(vma, (get_vma_private_data(vma) & HPAGE_RESV_MASK) | (unsigned long)map);
}

struct hugepage_subpool *subpool_of_inode(struct inode *inode) { return subpool_inode(inode); }

/*
 * Releases a subpool whose mount is gone and that has no pages left. Lock
 * held; drops it. The pages are counted with or without a maximum: a page
 * still held somewhere (pinned past the unmount) names the subpool and
 * comes back to it when it is freed.
 */
void unlock_or_release_subpool(struct hugepage_subpool *spool)
{
	lockdep_assert_held(&spool->lock);
	bool free = spool->count == 0 && spool->used_hpages == 0;

	spin_unlock(&spool->lock);
	if (free) {
		if (spool->min_hpages != -1)
			hugetlb_acct_memory(spool->hstate, -spool->min_hpages);
		kfree(spool);
	}
}

/* Free pages on the nodes the current task may allocate from. */
unsigned long cpuset_mems_nr(const unsigned int *array)
{
	nodemask_t allowed = current->mems_allowed;
	unsigned long nr = 0;
	int node;

	if (nodes_weight(allowed) == 0)
		allowed = node_states[N_MEMORY];
	for_each_node_mask(node, allowed)
		if (node < HUGETLB_MAX_NODES)
			nr += array[node];
	return nr;
}

/*
 * Makes resv_huge_pages + delta free pages exist, gathering surplus pages
 * from the page allocator when the free ones are not enough. hugetlb_lock
 * held; dropped around the allocations.
 */
int gather_surplus_pages(struct hstate *h, long delta)
{
	lockdep_assert_held(&hugetlb_lock);
	LIST_HEAD(surplus_list);
	long needed = (long)h->resv_huge_pages + delta - (long)h->free_huge_pages;
	long allocated = 0;
	bool alloc_ok = true;
	int ret = -ENOMEM;

	if (needed <= 0) {
		h->resv_huge_pages += delta;
		return 0;
	}

	spin_unlock(&hugetlb_lock);
	for (;;) {
		long i;

		for (i = 0; i < needed; i++) {
			struct page *page = __alloc_buddy_huge_page(h, nullptr, (unsigned long)-1, NUMA_NO_NODE);

			if (!page) {
				alloc_ok = false;
				break;
			}
			list_add(&page->lru, &surplus_list);
		}
		allocated += i;
		/* Taken here and kept past the loop's end: manual. */
		spin_lock(&hugetlb_lock);
		needed = (long)h->resv_huge_pages + delta - ((long)h->free_huge_pages + allocated);
		if (needed <= 0 || !alloc_ok)
			break;
		spin_unlock(&hugetlb_lock);
	}

	if (needed <= 0) {
		/* Exactly as many gathered pages as were needed join the free lists. */
		needed += allocated;
		h->resv_huge_pages += delta;
		ret = 0;
		struct page *page, *tmp;
		list_for_each_entry_safe(page, tmp, &surplus_list, lru) {
			if (needed-- <= 0)
				break;
			/* The allocation's reference goes without the destructor. */
			BUG_ON(!put_page_testzero(page));
			int nid = page_to_nid(page);
			list_move(&page->lru, &h->hugepage_freelists[nid]);
			h->free_huge_pages++;
			h->free_huge_pages_node[nid]++;
		}
	}
	spin_unlock(&hugetlb_lock);
	/* The rest are surplus: their destructor gives them back. */
	struct page *page, *tmp;
	list_for_each_entry_safe(page, tmp, &surplus_list, lru)
		put_page(page);
	spin_lock(&hugetlb_lock);
	return ret;
}

} // namespace

/* ---- Subpools ---- */

struct hugepage_subpool *hugepage_new_subpool(struct hstate *h, long max_hpages, long min_hpages)
{
	struct hugepage_subpool *spool =
		static_cast<struct hugepage_subpool *>(kzalloc(sizeof(struct hugepage_subpool), GFP_KERNEL));

	if (!spool)
		return nullptr;
	spin_lock_init(&spool->lock);
	spool->count = 1;
	spool->max_hpages = max_hpages;
	spool->hstate = h;
	spool->min_hpages = min_hpages;
	if (min_hpages != -1 && hugetlb_acct_memory(h, min_hpages)) {
		kfree(spool);
		return nullptr;
	}
	spool->rsv_hpages = min_hpages;
	return spool;
}

/*
 * Takes back a hugepage_subpool_get_pages (spool, delta) that returned gbl
 * when the caller got nothing from the pool after all: the part of the
 * minimum it used goes back to the minimum. What no longer fits there (pages
 * returned meanwhile refilled it) is released from the pool.
 */
void hugepage_subpool_unget_pages(struct hugepage_subpool *spool, long delta, long gbl)
{
	if (!spool)
		return;
	struct hstate *h = spool->hstate;
	long excess = 0;

	spin_lock(&spool->lock);
	spool->used_hpages -= delta;
	if (spool->min_hpages != -1) {
		spool->rsv_hpages += delta - gbl;
		if (spool->rsv_hpages > spool->min_hpages) {
			excess = spool->rsv_hpages - spool->min_hpages;
			spool->rsv_hpages = spool->min_hpages;
		}
	}
	unlock_or_release_subpool(spool);
	if (excess)
		hugetlb_acct_memory(h, -excess);
}

void hugepage_put_subpool(struct hugepage_subpool *spool)
{
	spin_lock(&spool->lock);
	BUG_ON(!spool->count);
	spool->count--;
	unlock_or_release_subpool(spool);
}

long hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta)
{
	long ret = delta;

	if (!spool)
		return ret;
	SpinLock guard(spool->lock);
	if (spool->max_hpages != -1 && spool->used_hpages + delta > spool->max_hpages)
		return -ENOMEM;
	spool->used_hpages += delta;
	if (spool->min_hpages != -1 && spool->rsv_hpages) {
		if (delta > spool->rsv_hpages) {
			/* The minimum covers part; the rest needs the pool. */
			ret = delta - spool->rsv_hpages;
			spool->rsv_hpages = 0;
		} else {
			ret = 0;
			spool->rsv_hpages -= delta;
		}
	}
	return ret;
}

long hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta)
{
	long ret = delta;

	if (!spool)
		return delta;
	spin_lock(&spool->lock);
	spool->used_hpages -= delta;
	if (spool->min_hpages != -1 && spool->used_hpages < spool->min_hpages) {
		/* Pages back under the minimum stay reserved for the mount. */
		if (spool->rsv_hpages + delta <= spool->min_hpages)
			ret = 0;
		else
			ret = spool->rsv_hpages + delta - spool->min_hpages;
		spool->rsv_hpages += delta;
		if (spool->rsv_hpages > spool->min_hpages)
			spool->rsv_hpages = spool->min_hpages;
	}
	unlock_or_release_subpool(spool);
	return ret;
}

/* ---- Per-mapping state ---- */

struct resv_map *vma_resv_map(struct vm_area_struct *vma)
{
	BUG_ON(!is_vm_hugetlb_page(vma));
	if (vma->vm_flags & VM_MAYSHARE)
		return inode_resv_map(file_inode(vma->vm_file));
	return (struct resv_map *)(get_vma_private_data(vma) & ~HPAGE_RESV_MASK);
}

void set_vma_resv_flags(struct vm_area_struct *vma, unsigned long flags)
{
	BUG_ON(!is_vm_hugetlb_page(vma) || (vma->vm_flags & VM_MAYSHARE));
	set_vma_private_data(vma, get_vma_private_data(vma) | flags);
}

bool is_vma_resv_set(struct vm_area_struct *vma, unsigned long flag)
{
	BUG_ON(!is_vm_hugetlb_page(vma));
	return (get_vma_private_data(vma) & flag) != 0;
}

void reset_vma_resv_huge_pages(struct vm_area_struct *vma)
{
	BUG_ON(!is_vm_hugetlb_page(vma));
	if (!(vma->vm_flags & VM_MAYSHARE))
		vma->vm_private_data = nullptr;
}

long __vma_reservation_common(struct hstate *h, struct vm_area_struct *vma, unsigned long addr,
			      enum vma_resv_mode mode)
{
	struct resv_map *resv = vma_resv_map(vma);
	long ret;

	if (!resv)
		return 1;
	long idx = (long)vma_hugecache_offset(h, vma, addr);
	switch (mode) {
	case VMA_NEEDS_RESV:
		ret = region_chg(resv, idx, idx + 1);
		break;
	case VMA_COMMIT_RESV:
		ret = region_add(resv, idx, idx + 1);
		break;
	case VMA_END_RESV:
		region_abort(resv, idx, idx + 1);
		ret = 0;
		break;
	case VMA_ADD_RESV:
		if (vma->vm_flags & VM_MAYSHARE) {
			ret = region_add(resv, idx, idx + 1);
		} else {
			region_abort(resv, idx, idx + 1);
			ret = region_del(resv, idx, idx + 1);
		}
		break;
	default:
		BUG();
	}

	if (vma->vm_flags & VM_MAYSHARE)
		return ret;
	if (is_vma_resv_set(vma, HPAGE_RESV_OWNER) && ret >= 0) {
		/* The owner's map lists consumed reservations: an absent index is reserved. */
		return ret ? 0 : 1;
	}
	return ret < 0 ? ret : 0;
}

bool vma_has_reserves(struct vm_area_struct *vma, long chg)
{
	if (vma->vm_flags & VM_NORESERVE)
		return (vma->vm_flags & VM_MAYSHARE) && chg == 0;
	if (chg)
		return false;
	if (vma->vm_flags & VM_MAYSHARE)
		return true;
	return is_vma_resv_set(vma, HPAGE_RESV_OWNER);
}

void restore_reserve_on_error(struct hstate *h, struct vm_area_struct *vma, unsigned long address,
			      struct page *page)
{
	if (!PagePrivate(page))
		return;
	long rc = __vma_reservation_common(h, vma, address, VMA_NEEDS_RESV);

	if (rc < 0) {
		/* No memory for the map: count the reservation consumed rather than leave it half. */
		ClearPagePrivate(page);
	} else if (rc) {
		rc = __vma_reservation_common(h, vma, address, VMA_ADD_RESV);
		if (rc < 0)
			ClearPagePrivate(page);
	} else {
		__vma_reservation_common(h, vma, address, VMA_END_RESV);
	}
}

/* ---- The pool's reservation count ---- */

void return_unused_surplus_pages(struct hstate *h, unsigned long unused_resv_pages)
{
	if (!hstate_is_gigantic(h)) {
		unsigned long nr_pages = min(unused_resv_pages, h->surplus_huge_pages);

		while (nr_pages--) {
			h->resv_huge_pages--;
			unused_resv_pages--;
			if (!free_pool_huge_page(h, &node_states[N_MEMORY], true))
				break;
			cond_resched_lock(&hugetlb_lock);
		}
	}
	h->resv_huge_pages -= unused_resv_pages;
}

int hugetlb_acct_memory(struct hstate *h, long delta)
{
	int ret = -ENOMEM;

	spin_lock(&hugetlb_lock);
	if (delta > 0) {
		if (gather_surplus_pages(h, delta) < 0)
			goto out;
		if ((unsigned long)delta > cpuset_mems_nr(h->free_huge_pages_node)) {
			return_unused_surplus_pages(h, (unsigned long)delta);
			goto out;
		}
	}
	ret = 0;
	if (delta < 0)
		return_unused_surplus_pages(h, (unsigned long)-delta);
out:
	spin_unlock(&hugetlb_lock);
	return ret;
}

/* ---- Reserving and releasing ranges ---- */

int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
			  unsigned long vm_flags)
{
	struct hstate *h = hstate_inode(inode);
	struct hugepage_subpool *spool = subpool_of_inode(inode);
	struct resv_map *resv_map;
	long ret, chg, gbl_reserve;

	if (vm_flags & VM_NORESERVE)
		return 0;
	/* A range that ends before it starts would count negative pages. */
	if (from > to)
		return -EINVAL;

	if (!vma || (vma->vm_flags & VM_MAYSHARE)) {
		resv_map = inode_resv_map(inode);
		chg = region_chg(resv_map, from, to);
	} else {
		resv_map = resv_map_alloc();
		if (!resv_map)
			return -ENOMEM;
		chg = to - from;
		set_vma_resv_map(vma, resv_map);
		set_vma_resv_flags(vma, HPAGE_RESV_OWNER);
	}

	if (chg < 0) {
		ret = chg;
		goto out_err;
	}
	gbl_reserve = hugepage_subpool_get_pages(spool, chg);
	if (gbl_reserve < 0) {
		ret = -ENOSPC;
		goto out_err;
	}
	ret = hugetlb_acct_memory(h, gbl_reserve);
	if (ret < 0) {
		/* Not a put: that would refill the minimum with pages the pool never reserved. */
		hugepage_subpool_unget_pages(spool, chg, gbl_reserve);
		goto out_err;
	}

	if (!vma || (vma->vm_flags & VM_MAYSHARE)) {
		long add = region_add(resv_map, from, to);

		if (chg > add) {
			/* A racing fault added pages meanwhile: those were charged twice. */
			long rsv_adjust = hugepage_subpool_put_pages(spool, chg - add);
			hugetlb_acct_memory(h, -rsv_adjust);
		}
	}
	return 0;

out_err:
	if (!vma || (vma->vm_flags & VM_MAYSHARE)) {
		if (chg >= 0)
			region_abort(resv_map, from, to);
	} else if (is_vma_resv_set(vma, HPAGE_RESV_OWNER)) {
		kref_put(&resv_map->refs, resv_map_release);
		vma->vm_private_data = nullptr;
	}
	return (int)ret;
}

long hugetlb_unreserve_pages(struct inode *inode, long start, long end, long freed)
{
	struct hstate *h = hstate_inode(inode);
	struct resv_map *resv_map = inode_resv_map(inode);
	struct hugepage_subpool *spool = subpool_of_inode(inode);
	long chg = 0;

	if (resv_map) {
		chg = region_del(resv_map, start, end);
		if (chg < 0)
			return chg;
	}
	hugetlb_inode_blocks_add(inode, -freed * (long)blocks_per_huge_page(h));

	long gbl_reserve = hugepage_subpool_put_pages(spool, chg - freed);
	hugetlb_acct_memory(h, -gbl_reserve);
	return 0;
}

void hugetlb_fix_reserve_counts(struct inode *inode)
{
	struct hugepage_subpool *spool = subpool_of_inode(inode);
	long rsv_adjust = hugepage_subpool_get_pages(spool, 1);

	if (rsv_adjust) {
		struct hstate *h = hstate_inode(inode);

		hugetlb_acct_memory(h, 1);
	}
}

/* ---- Copies, splits and teardown of private mappings ---- */

void hugetlb_vm_op_open(struct vm_area_struct *vma)
{
	struct resv_map *resv = vma_resv_map(vma);

	/*
	 * A copy or a split part of the owner shares its map. A map without
	 * references left here means a copy was made after the last one went.
	 */
	if (resv && is_vma_resv_set(vma, HPAGE_RESV_OWNER)) {
		WARN_ON_ONCE(kref_read(&resv->refs) == 0);
		kref_get(&resv->refs);
	}
}

void hugetlb_vm_op_close(struct vm_area_struct *vma)
{
	struct hstate *h = hstate_vma(vma);
	struct resv_map *resv = vma_resv_map(vma);
	struct hugepage_subpool *spool = subpool_vma(vma);

	if (!resv || !is_vma_resv_set(vma, HPAGE_RESV_OWNER))
		return;
	long start = (long)(vma->vm_pgoff >> huge_page_order(h));
	long end = start + (long)((vma->vm_end - vma->vm_start) >> huge_page_shift(h));
	long reserve = (end - start) - region_count(resv, start, end);

	kref_put(&resv->refs, resv_map_release);
	if (reserve) {
		long gbl_reserve = hugepage_subpool_put_pages(spool, reserve);
		hugetlb_acct_memory(h, -gbl_reserve);
	}
}
