/*
 * Handing out huge pages to mappings and files: allocation under the
 * reservation rules, insertion into a file's page cache, the fault mutex
 * table that serialises faults on one huge page, and the huge entry made
 * for a page.
 */
#include <varno/hugetlb.h>
#include "hugetlb_internal.h"
#include "page_alloc_internal.h"
#include <varno/mempolicy.h>
#include <varno/fs.h>
#include <varno/pagemap.h>
#include <varno/mmzone.h>
#include <varno/topology.h>
#include <varno/jhash.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/lockdep.h>

namespace {

long vma_needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	return __vma_reservation_common(h, vma, addr, VMA_NEEDS_RESV);
}

long vma_commit_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	return __vma_reservation_common(h, vma, addr, VMA_COMMIT_RESV);
}

void vma_end_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
	(void)__vma_reservation_common(h, vma, addr, VMA_END_RESV);
}

/*
 * A free page for (vma, addr), hugetlb_lock held, from the zones and nodes
 * the area's memory policy allows. Without a reservation to use, the last
 * free pages stay for those who hold one.
 */
struct page *dequeue_huge_page_vma(struct hstate *h, struct vm_area_struct *vma, unsigned long addr,
				   int avoid_reserve, long chg)
{
	lockdep_assert_held(&hugetlb_lock);
	gfp_t gfp_mask = htlb_alloc_mask(h);
	struct page *page = nullptr;
	struct mempolicy *mpol;
	nodemask_t *nodemask;
	struct zoneref *z;
	struct zone *zone;
	unsigned int cpuset_mems_cookie;

	if (!vma_has_reserves(vma, chg) && h->free_huge_pages - h->resv_huge_pages == 0)
		return nullptr;
	if (avoid_reserve && h->free_huge_pages - h->resv_huge_pages == 0)
		return nullptr;

retry_cpuset:
	cpuset_mems_cookie = read_mems_allowed_begin();
	struct zonelist *zonelist = huge_zonelist(vma, addr, gfp_mask, &mpol, &nodemask);
	for_each_zone_zonelist_nodemask(zone, z, zonelist, (enum zone_type)(MAX_NR_ZONES - 1), nodemask) {
		if (cpusets_enabled() && !__cpuset_node_allowed(zone_to_nid(zone), gfp_mask))
			continue;
		page = dequeue_huge_page_node(h, zone_to_nid(zone));
		if (!page)
			continue;
		if (!avoid_reserve && vma_has_reserves(vma, chg)) {
			SetPagePrivate(page);
			h->resv_huge_pages--;
		}
		break;
	}
	mpol_cond_put(mpol);
	if (unlikely(!page && read_mems_allowed_retry(cpuset_mems_cookie)))
		goto retry_cpuset;
	return page;
}

} // namespace

struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve)
{
	struct hugepage_subpool *spool = subpool_vma(vma);
	struct hstate *h = hstate_vma(vma);
	long map_chg, map_commit, gbl_chg, spool_chg = 0;
	struct page *page;

	map_chg = gbl_chg = vma_needs_reservation(h, vma, addr);
	if (map_chg < 0)
		return (struct page *)ERR_PTR(-ENOMEM);

	/* No reservation for this page (or one not to be used): charge the subpool now. */
	if (map_chg || avoid_reserve) {
		spool_chg = gbl_chg = hugepage_subpool_get_pages(spool, 1);
		if (gbl_chg < 0) {
			vma_end_reservation(h, vma, addr);
			return (struct page *)ERR_PTR(-ENOSPC);
		}
		if (avoid_reserve)
			gbl_chg = 1;
	}

	spin_lock(&hugetlb_lock);
	page = dequeue_huge_page_vma(h, vma, addr, avoid_reserve, gbl_chg);
	if (!page) {
		spin_unlock(&hugetlb_lock);
		page = __alloc_buddy_huge_page(h, vma, addr, NUMA_NO_NODE);
		if (!page) {
			if (map_chg || avoid_reserve)
				hugepage_subpool_unget_pages(spool, 1, spool_chg);
			vma_end_reservation(h, vma, addr);
			return (struct page *)ERR_PTR(-ENOSPC);
		}
		spin_lock(&hugetlb_lock);
		if (!avoid_reserve && vma_has_reserves(vma, gbl_chg)) {
			SetPagePrivate(page);
			h->resv_huge_pages--;
		}
		list_move(&page->lru, &h->hugepage_activelist);
	}
	spin_unlock(&hugetlb_lock);

	set_page_private(page, (unsigned long)spool);

	map_commit = vma_commit_reservation(h, vma, addr);
	if (map_chg > map_commit) {
		/*
		 * A reservation for this index was added between the two steps:
		 * the page was charged once by it and once here.
		 */
		long rsv_adjust = hugepage_subpool_put_pages(spool, 1);
		hugetlb_acct_memory(h, -rsv_adjust);
	}
	return page;
}

struct page *alloc_huge_page_noerr(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve)
{
	struct page *page = alloc_huge_page(vma, addr, avoid_reserve);

	return IS_ERR(page) ? nullptr : page;
}

int huge_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t idx)
{
	struct inode *inode = mapping->host;
	struct hstate *h = hstate_inode(inode);

	__SetPageLocked(page); /* still private to the caller */
	int err = add_to_page_cache_locked(page, mapping, idx, GFP_KERNEL);
	if (err) {
		__ClearPageLocked(page);
		return err;
	}
	/* The page cache holds the reservation now. */
	ClearPagePrivate(page);
	hugetlb_inode_blocks_add(inode, blocks_per_huge_page(h));
	return 0;
}

u32 hugetlb_fault_mutex_hash(struct hstate *h, struct mm_struct *mm, struct vm_area_struct *vma,
			     struct address_space *mapping, pgoff_t idx, unsigned long address)
{
	unsigned long key[2];

	static_assert(sizeof(key) == 4 * sizeof(u32));

	/* Shared mappings serialise per file page, private ones per space and address. */
	if (vma->vm_flags & VM_SHARED) {
		key[0] = (unsigned long)mapping;
		key[1] = idx;
	} else {
		key[0] = (unsigned long)mm;
		key[1] = address >> huge_page_shift(h);
	}
	u32 hash = jhash2(reinterpret_cast<const u32 *>(key), 4, 0);
	return hash & (u32)(num_fault_mutexes - 1);
}

pte_t make_huge_pte(struct vm_area_struct *vma, struct page *page, int writable)
{
	pte_t entry;

	if (writable)
		entry = huge_pte_mkwrite(huge_pte_mkdirty(mk_pte(page, vma->vm_page_prot)));
	else
		entry = huge_pte_wrprotect(mk_pte(page, vma->vm_page_prot));
	entry = pte_mkyoung(entry);
	return pte_mkhuge(entry);
}
