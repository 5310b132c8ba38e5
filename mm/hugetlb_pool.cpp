/*
 * Huge-page pools: one hstate per supported size, with a persistent part
 * (kept while unused, sized at boot or through the control files) and a
 * surplus part (taken from the page allocator on demand up to the
 * overcommit limit, returned as soon as it is free and unreserved).
 *
 * A page enters a pool only through its destructor: prep_new_huge_page
 * counts it and drops the last reference, and free_huge_page files it on
 * its node's free list (or hands a surplus page back).
 *
 * hugetlb_lock is never held across an allocation that may sleep in
 * reclaim: growth drops it around each page, and a surplus slot is taken
 * under the lock before allocating and given back if that fails.
 */
#include <varno/hugetlb.h>
#include <varno/page-isolation.h>
#include "hugetlb_internal.h"
#include "page_alloc_internal.h"
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/gfp.h>
#include <varno/mmzone.h>
#include <varno/memblock.h>
#include <varno/bootmem.h>
#include <varno/nodemask.h>
#include <varno/vmstat.h>
#include <varno/slab.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/init.h>
#include <varno/cmdline.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/topology.h>
#include <varno/cpumask.h>
#include <varno/lockdep.h>
#include <asm/cpufeature.h>
#include <asm/current.h>

struct hstate hstates[HUGE_MAX_HSTATE];
int hugetlb_max_hstate;
unsigned int default_hstate_idx;
DEFINE_SPINLOCK(hugetlb_lock);
unsigned int minimum_order = UINT_MAX;
int hugepages_treat_as_movable;
struct mutex *hugetlb_fault_mutex_table;
int num_fault_mutexes;

namespace {

/* Boot-time state of the size options. */
LIST_HEAD(huge_boot_pages);
struct hstate *parsed_hstate;
bool parsed_valid_hugepagesz = true;
unsigned long default_hstate_size;
unsigned long default_hstate_max_huge_pages;
unsigned long *last_mhp;

} // namespace

/* 2 MiB pages can be migrated; gigantic ones are movable only when asked. */
gfp_t htlb_alloc_mask(struct hstate *h)
{
	if (hugepages_treat_as_movable || h->order == HUGETLB_PAGE_ORDER)
		return GFP_HIGHUSER_MOVABLE;
	return GFP_HIGHUSER;
}

namespace {

/*
 * Round robin over the allowed nodes: the cursor's node if allowed, else the
 * next allowed one after it (wrapping); the cursor moves past the node
 * returned. MAX_NUMNODES when the mask is empty.
 */
int hstate_next_node(int *cursor, nodemask_t *nodes_allowed)
{
	int nid = *cursor;

	if (nodes_weight(*nodes_allowed) == 0)
		return MAX_NUMNODES;
	if (nid >= MAX_NUMNODES || !node_isset(nid, *nodes_allowed))
		nid = next_node_in(nid, *nodes_allowed);
	*cursor = next_node_in(nid, *nodes_allowed);
	return nid;
}

int hstate_next_node_to_alloc(struct hstate *h, nodemask_t *nodes_allowed)
{
	return hstate_next_node(&h->next_nid_to_alloc, nodes_allowed);
}

int hstate_next_node_to_free(struct hstate *h, nodemask_t *nodes_allowed)
{
	return hstate_next_node(&h->next_nid_to_free, nodes_allowed);
}

nodemask_t *nodes_with_memory(void) { return &node_states[N_MEMORY]; }

void enqueue_huge_page(struct hstate *h, struct page *page)
{
	int nid = page_to_nid(page);

	list_move(&page->lru, &h->hugepage_freelists[nid]);
	h->free_huge_pages++;
	h->free_huge_pages_node[nid]++;
}

/* Restore-reserve: PG_private of the head while a new page still holds a reservation. */
inline bool page_restore_reserve(struct page *page) { return PagePrivate(page); }

void destroy_compound_gigantic_page(struct page *page, unsigned int order)
{
	unsigned long nr_pages = 1UL << order;

	atomic_set(compound_mapcount_ptr(page), 0);
	for (unsigned long i = 1; i < nr_pages; i++) {
		struct page *p = pfn_to_page(page_to_pfn(page) + i);

		clear_compound_head(p);
		init_page_count(p);
	}
	set_compound_order(page, 0);
	__ClearPageHead(page);
}

/* A candidate range for a gigantic page: every frame free, of this zone, and in no pool. Zone lock held. */
static bool pfn_range_valid_gigantic(struct zone *z, unsigned long start_pfn, unsigned long nr_pages)
{
	lockdep_assert_held(&z->lock);
	for (unsigned long pfn = start_pfn; pfn < start_pfn + nr_pages; pfn++) {
		struct page *page;

		if (!pfn_valid(pfn))
			return false;
		page = pfn_to_page(pfn);
		if (page_zone(page) != z || PageReserved(page) || page_count(page) > 0 || PageHuge(page))
			return false;
	}
	return true;
}

/*
 * Gigantic pages at run time: a free, aligned, physically contiguous range
 * of the node carved out with the contiguous-range allocator.
 */
static struct page *alloc_gigantic_page(int nid, unsigned int order)
{
	unsigned long nr_pages = 1UL << order;
	struct pglist_data *pgdat = NODE_DATA(nid);

	for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
		struct zone *z = &pgdat->node_zones[zi];
		unsigned long pfn = (z->zone_start_pfn + nr_pages - 1) & ~(nr_pages - 1);

		spin_lock(&z->lock);
		while (zone_spans_pfn(z, pfn + nr_pages - 1)) {
			if (pfn_range_valid_gigantic(z, pfn, nr_pages)) {
				/* The allocator sleeps: drop the lock; the range is checked again under isolation. */
				spin_unlock(&z->lock);
				if (!alloc_contig_range(pfn, pfn + nr_pages, MIGRATE_MOVABLE))
					return pfn_to_page(pfn);
				spin_lock(&z->lock);
			}
			pfn += nr_pages;
		}
		spin_unlock(&z->lock);
	}
	return nullptr;
}

int alloc_fresh_gigantic_page(struct hstate *h, nodemask_t *nodes_allowed)
{
	int nr_nodes = nodes_weight(*nodes_allowed);

	for (int i = 0; i < nr_nodes; i++) {
		int nid = hstate_next_node_to_alloc(h, nodes_allowed);
		struct page *page;

		if (nid >= MAX_NUMNODES)
			break;
		page = alloc_gigantic_page(nid, huge_page_order(h));
		if (page) {
			prep_compound_gigantic_page(page, huge_page_order(h));
			prep_new_huge_page(h, page, nid);
			return 1;
		}
	}
	return 0;
}

/* Surplus adjustment by -1 (a surplus page becomes persistent) or +1. Lock held. */
int adjust_pool_surplus(struct hstate *h, nodemask_t *nodes_allowed, int delta)
{
	lockdep_assert_held(&hugetlb_lock);
	int nr_nodes = nodes_weight(*nodes_allowed);

	for (int i = 0; i < nr_nodes; i++) {
		int nid;

		if (delta < 0) {
			nid = hstate_next_node_to_alloc(h, nodes_allowed);
			if (nid >= MAX_NUMNODES || !h->surplus_huge_pages_node[nid])
				continue;
		} else {
			nid = hstate_next_node_to_free(h, nodes_allowed);
			if (nid >= MAX_NUMNODES ||
			    h->surplus_huge_pages_node[nid] >= h->nr_huge_pages_node[nid])
				continue;
		}
		h->surplus_huge_pages += delta;
		h->surplus_huge_pages_node[nid] += delta;
		return 1;
	}
	return 0;
}

unsigned long persistent_huge_pages(struct hstate *h)
{
	return h->nr_huge_pages - h->surplus_huge_pages;
}

int alloc_bootmem_huge_page(struct hstate *h)
{
	nodemask_t *allowed = nodes_with_memory();
	int nr_nodes = nodes_weight(*allowed);

	for (int i = 0; i < nr_nodes; i++) {
		int nid = hstate_next_node_to_alloc(h, allowed);
		void *addr = memblock_virt_alloc_try_nid_nopanic(huge_page_size(h), huge_page_size(h), 0,
								 BOOTMEM_ALLOC_ACCESSIBLE, nid);
		if (!addr)
			continue;
		BUG_ON(__pa(addr) & (huge_page_size(h) - 1));
		auto *m = static_cast<struct huge_bootmem_page *>(addr);
		list_add(&m->list, &huge_boot_pages);
		m->hstate = h;
		return 1;
	}
	return 0;
}

void hugetlb_hstate_alloc_pages(struct hstate *h)
{
	unsigned long i;

	for (i = 0; i < h->max_huge_pages; ++i) {
		if (hstate_is_gigantic(h)) {
			if (!alloc_bootmem_huge_page(h))
				break;
		} else if (!alloc_fresh_huge_page(h, nodes_with_memory())) {
			break;
		}
	}
	h->max_huge_pages = i;
}

void gather_bootmem_prealloc(void)
{
	while (!list_empty(&huge_boot_pages)) {
		auto *m = list_first_entry(&huge_boot_pages, struct huge_bootmem_page, list);
		struct hstate *h = m->hstate;
		struct page *page = virt_to_page(m);

		list_del(&m->list);
		WARN_ON(page_count(page) != 1);
		if (hstate_is_gigantic(h))
			prep_compound_gigantic_page(page, h->order);
		else
			prep_compound_page(page, h->order);
		WARN_ON(PageReserved(page));
		prep_new_huge_page(h, page, page_to_nid(page));
		if (hstate_is_gigantic(h))
			adjust_managed_page_count(page, 1L << h->order);
	}
}

void report_hugepages(void)
{
	struct hstate *h;

	for_each_hstate(h) {
		unsigned long size = huge_page_size(h);
		char buf[32];

		if (size >= (1UL << 30))
			snprintf(buf, sizeof(buf), "%lu GB", size >> 30);
		else if (size >= (1UL << 20))
			snprintf(buf, sizeof(buf), "%lu MB", size >> 20);
		else
			snprintf(buf, sizeof(buf), "%lu KB", size >> 10);
		pr_info("HugeTLB registered %s page size, pre-allocated %ld pages\n", buf,
			(long)h->free_huge_pages);
	}
}

unsigned long roundup_pow2(unsigned long v)
{
	unsigned long r = 1;

	while (r < v)
		r <<= 1;
	return r;
}

/*
 * Free-page lookup of one node for a caller holding hugetlb_lock: skips
 * pages whose pageblock is isolated (being taken offline) and retired
 * (poisoned) pages not yet taken off the list.
 */
struct page *dequeue_locked(struct hstate *h, int nid)
{
	lockdep_assert_held(&hugetlb_lock);
	struct page *page;

	list_for_each_entry(page, &h->hugepage_freelists[nid], lru)
		if (!is_migrate_isolate_page(page) && !PageHWPoison(page))
			break;
	if (&h->hugepage_freelists[nid] == &page->lru)
		return nullptr;
	list_move(&page->lru, &h->hugepage_activelist);
	init_page_count(page);
	h->free_huge_pages--;
	h->free_huge_pages_node[nid]--;
	return page;
}

} // namespace

/* ---- Registration and boot options ---- */

void hugetlb_add_hstate(unsigned int order)
{
	if (size_to_hstate(PAGE_SIZE << order)) {
		pr_warn("hugepagesz= specified twice, ignoring\n");
		return;
	}
	BUG_ON(hugetlb_max_hstate >= HUGE_MAX_HSTATE);
	BUG_ON(order == 0);
	struct hstate *h = &hstates[hugetlb_max_hstate++];
	int first = first_memory_node;

	memset(h, 0, sizeof(*h));
	h->order = order;
	h->mask = ~((1UL << (order + PAGE_SHIFT)) - 1);
	h->next_nid_to_alloc = first < MAX_NUMNODES ? first : MAX_NUMNODES;
	h->next_nid_to_free = h->next_nid_to_alloc;
	for (int i = 0; i < HUGETLB_MAX_NODES; i++)
		INIT_LIST_HEAD(&h->hugepage_freelists[i]);
	INIT_LIST_HEAD(&h->hugepage_activelist);
	snprintf(h->name, HSTATE_NAME_LEN, "hugepages-%lukB", huge_page_size(h) / 1024);
	parsed_hstate = h;
}

void hugetlb_bad_size(void)
{
	parsed_valid_hugepagesz = false;
}

struct hstate *size_to_hstate(unsigned long size)
{
	struct hstate *h;

	for_each_hstate(h)
		if (huge_page_size(h) == size)
			return h;
	return nullptr;
}

static int hugetlb_nrpages_setup(char *s)
{
	unsigned long *mhp;

	if (!parsed_valid_hugepagesz) {
		pr_warn("hugepages = %s preceded by an unsupported hugepagesz, ignoring\n", s);
		parsed_valid_hugepagesz = true;
		return 1;
	}
	if (!hugetlb_max_hstate)
		mhp = &default_hstate_max_huge_pages;
	else
		mhp = &parsed_hstate->max_huge_pages;
	if (mhp == last_mhp) {
		pr_warn("hugepages= specified twice without interleaving hugepagesz=, ignoring\n");
		return 1;
	}
	if (sscanf(s, "%lu", mhp) <= 0)
		*mhp = 0;
	/* Gigantic pages come from boot memory, which is gone by hugetlb_init. */
	if (hugetlb_max_hstate && hstate_is_gigantic(parsed_hstate))
		hugetlb_hstate_alloc_pages(parsed_hstate);
	last_mhp = mhp;
	return 1;
}
__setup("hugepages=", hugetlb_nrpages_setup);

static int hugetlb_default_setup(char *s)
{
	default_hstate_size = memparse(s, &s);
	return 1;
}
__setup("default_hugepagesz=", hugetlb_default_setup);

/* ---- Start-up ---- */

int hugetlb_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PSE))
		return 0;

	if (!size_to_hstate(default_hstate_size)) {
		default_hstate_size = HPAGE_SIZE;
		if (!size_to_hstate(default_hstate_size))
			hugetlb_add_hstate(HUGETLB_PAGE_ORDER);
	}
	default_hstate_idx = (unsigned int)hstate_index(size_to_hstate(default_hstate_size));
	if (default_hstate_max_huge_pages && !default_hstate()->max_huge_pages)
		default_hstate()->max_huge_pages = default_hstate_max_huge_pages;

	struct hstate *h;
	for_each_hstate(h) {
		if (minimum_order > huge_page_order(h))
			minimum_order = huge_page_order(h);
		if (!hstate_is_gigantic(h))
			hugetlb_hstate_alloc_pages(h);
	}
	gather_bootmem_prealloc();
	report_hugepages();

	hugetlb_sysfs_init();

	num_fault_mutexes = (int)roundup_pow2(8UL * num_possible_cpus());
	hugetlb_fault_mutex_table = static_cast<struct mutex *>(
		kmalloc(sizeof(struct mutex) * (size_t)num_fault_mutexes, GFP_KERNEL));
	BUG_ON(!hugetlb_fault_mutex_table);
	for (int i = 0; i < num_fault_mutexes; i++)
		mutex_init(&hugetlb_fault_mutex_table[i]);
	return 0;
}
subsys_initcall(hugetlb_init);

/* ---- Pages entering and leaving a pool ---- */

void prep_new_huge_page(struct hstate *h, struct page *page, int nid)
{
	INIT_LIST_HEAD(&page->lru);
	set_compound_page_dtor(page, HUGETLB_PAGE_DTOR);
	spin_lock(&hugetlb_lock);
	h->nr_huge_pages++;
	h->nr_huge_pages_node[nid]++;
	spin_unlock(&hugetlb_lock);
	put_page(page); /* the destructor files it on the free list */
}

void prep_compound_gigantic_page(struct page *page, unsigned int order)
{
	unsigned long nr_pages = 1UL << order;
	unsigned long pfn = page_to_pfn(page);

	set_compound_order(page, order);
	__ClearPageReserved(page);
	__SetPageHead(page);
	for (unsigned long i = 1; i < nr_pages; i++) {
		/* By frame number: the range may span memory sections. */
		struct page *p = pfn_to_page(pfn + i);

		__ClearPageReserved(p);
		set_page_count(p, 0);
		set_compound_head(p, page);
	}
	atomic_set(compound_mapcount_ptr(page), -1);
}

int alloc_fresh_huge_page(struct hstate *h, nodemask_t *nodes_allowed)
{
	int nr_nodes = nodes_weight(*nodes_allowed);

	for (int i = 0; i < nr_nodes; i++) {
		int nid = hstate_next_node_to_alloc(h, nodes_allowed);

		if (nid >= MAX_NUMNODES)
			break;
		struct page *page = __alloc_pages_node(nid,
			htlb_alloc_mask(h) | __GFP_COMP | __GFP_THISNODE | __GFP_REPEAT | __GFP_NOWARN,
			huge_page_order(h));
		if (page) {
			prep_new_huge_page(h, page, page_to_nid(page));
			count_vm_event(HTLB_BUDDY_PGALLOC);
			return 1;
		}
	}
	count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
	return 0;
}

struct page *__alloc_buddy_huge_page(struct hstate *h, struct vm_area_struct *vma,
				     unsigned long addr, int nid)
{
	if (hstate_is_gigantic(h))
		return nullptr;

	spin_lock(&hugetlb_lock);
	if (h->surplus_huge_pages >= h->nr_overcommit_huge_pages) {
		spin_unlock(&hugetlb_lock);
		return nullptr;
	}
	/* Take the slot first, so concurrent callers see it taken. */
	h->nr_huge_pages++;
	h->surplus_huge_pages++;
	spin_unlock(&hugetlb_lock);

	gfp_t gfp = htlb_alloc_mask(h) | __GFP_COMP | __GFP_REPEAT | __GFP_NOWARN;
	struct page *page;
	if (vma) {
		/* The area's memory policy picks the zones and nodes. */
		unsigned int cpuset_mems_cookie;
		do {
			struct mempolicy *mpol;
			nodemask_t *nodemask;

			cpuset_mems_cookie = read_mems_allowed_begin();
			struct zonelist *zl = huge_zonelist(vma, addr, gfp, &mpol, &nodemask);
			mpol_cond_put(mpol);
			page = __alloc_pages_nodemask(gfp, huge_page_order(h), zl, nodemask);
		} while (!page && read_mems_allowed_retry(cpuset_mems_cookie));
	} else if (nid != NUMA_NO_NODE) {
		page = __alloc_pages_node(nid, gfp | __GFP_THISNODE, huge_page_order(h));
	} else {
		page = __alloc_pages_node(numa_mem_id(), gfp, huge_page_order(h));
	}

	SpinLock guard(hugetlb_lock);
	if (page) {
		INIT_LIST_HEAD(&page->lru);
		int r_nid = page_to_nid(page);
		set_compound_page_dtor(page, HUGETLB_PAGE_DTOR);
		h->nr_huge_pages_node[r_nid]++;
		h->surplus_huge_pages_node[r_nid]++;
		__count_vm_event(HTLB_BUDDY_PGALLOC);
	} else {
		h->nr_huge_pages--;
		h->surplus_huge_pages--;
		__count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
	}
	return page;
}

struct page *alloc_huge_page_node(struct hstate *h, int nid)
{
	struct page *page = nullptr;

	spin_lock(&hugetlb_lock);
	if (h->free_huge_pages - h->resv_huge_pages > 0)
		page = dequeue_huge_page_node(h, nid);
	spin_unlock(&hugetlb_lock);
	if (!page)
		page = __alloc_buddy_huge_page(h, nullptr, (unsigned long)-1, nid);
	return page;
}

struct page *dequeue_huge_page_node(struct hstate *h, int nid)
{
	return dequeue_locked(h, nid);
}

void free_huge_page(struct page *page)
{
	struct hstate *h = page_hstate(page);
	int nid = page_to_nid(page);
	auto *spool = reinterpret_cast<struct hugepage_subpool *>(page_private(page));
	bool restore_reserve;

	set_page_private(page, 0);
	page->mapping = nullptr;
	BUG_ON(page_count(page));
	restore_reserve = page_restore_reserve(page);
	ClearPagePrivate(page);

	/*
	 * A page that still holds its reservation gives it back to the map,
	 * where the subpool keeps counting it: the subpool gets the page back
	 * only when that reservation is released. Otherwise 0 from the
	 * subpool means the page stays part of the mount's minimum, so the
	 * reservation it stood for is restored as well.
	 */
	if (!restore_reserve && hugepage_subpool_put_pages(spool, 1) == 0)
		restore_reserve = true;

	SpinLock guard(hugetlb_lock);
	clear_page_huge_active(page);
	if (restore_reserve)
		h->resv_huge_pages++;

	if (h->surplus_huge_pages_node[nid]) {
		list_del(&page->lru);
		update_and_free_page(h, page);
		h->surplus_huge_pages--;
		h->surplus_huge_pages_node[nid]--;
	} else {
		enqueue_huge_page(h, page);
	}
}

void update_and_free_page(struct hstate *h, struct page *page)
{
	h->nr_huge_pages--;
	h->nr_huge_pages_node[page_to_nid(page)]--;
	unsigned long nr = pages_per_huge_page(h);
	for (unsigned long i = 0; i < nr; i++) {
		struct page *p = pfn_to_page(page_to_pfn(page) + i);

		p->flags &= ~(1UL << PG_locked | 1UL << PG_error | 1UL << PG_referenced |
			      1UL << PG_dirty | 1UL << PG_active | 1UL << PG_private |
			      1UL << PG_writeback);
	}
	set_compound_page_dtor(page, NULL_COMPOUND_DTOR);
	init_page_count(page);
	if (hstate_is_gigantic(h)) {
		destroy_compound_gigantic_page(page, huge_page_order(h));
		free_contig_range(page_to_pfn(page), pages_per_huge_page(h));
	} else {
		__free_pages(page, huge_page_order(h));
	}
}

int free_pool_huge_page(struct hstate *h, nodemask_t *nodes_allowed, bool acct_surplus)
{
	int nr_nodes = nodes_weight(*nodes_allowed);

	for (int i = 0; i < nr_nodes; i++) {
		int nid = hstate_next_node_to_free(h, nodes_allowed);

		if (nid >= MAX_NUMNODES)
			break;
		if (list_empty(&h->hugepage_freelists[nid]))
			continue;
		if (acct_surplus && !h->surplus_huge_pages_node[nid])
			continue;
		struct page *page = list_first_entry(&h->hugepage_freelists[nid], struct page, lru);
		list_del(&page->lru);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		if (acct_surplus) {
			h->surplus_huge_pages--;
			h->surplus_huge_pages_node[nid]--;
		}
		update_and_free_page(h, page);
		return 1;
	}
	return 0;
}

unsigned long set_max_huge_pages(struct hstate *h, unsigned long count, nodemask_t *nodes_allowed)
{
	unsigned long min_count;

	spin_lock(&hugetlb_lock);
	while (h->surplus_huge_pages && count > persistent_huge_pages(h))
		if (!adjust_pool_surplus(h, nodes_allowed, -1))
			break;

	while (count > persistent_huge_pages(h)) {
		int ret;

		spin_unlock(&hugetlb_lock);
		if (hstate_is_gigantic(h))
			ret = alloc_fresh_gigantic_page(h, nodes_allowed);
		else
			ret = alloc_fresh_huge_page(h, nodes_allowed);
		spin_lock(&hugetlb_lock);
		if (!ret || signal_pending(current))
			break;
	}

	/* Pages in use and reserved ones cannot go; what is left of the cut becomes surplus. */
	min_count = h->resv_huge_pages + h->nr_huge_pages - h->free_huge_pages;
	if (min_count < count)
		min_count = count;
	while (min_count < persistent_huge_pages(h)) {
		if (!free_pool_huge_page(h, nodes_allowed, false))
			break;
		cond_resched_lock(&hugetlb_lock);
	}
	while (count < persistent_huge_pages(h))
		if (!adjust_pool_surplus(h, nodes_allowed, 1))
			break;
	unsigned long ret = persistent_huge_pages(h);
	spin_unlock(&hugetlb_lock);
	return ret;
}

/* ---- Memory hot-remove, poisoning, migration ---- */

int dissolve_free_huge_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	int rc = 0;

	if (!boot_cpu_has(X86_FEATURE_PSE) || minimum_order == UINT_MAX)
		return 0;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += 1UL << minimum_order) {
		struct page *page = pfn_to_page(pfn);

		if (!PageHuge(page) || page_count(page))
			continue;
		spin_lock(&hugetlb_lock);
		if (PageHuge(page) && !page_count(page)) {
			struct page *head = compound_head(page);
			struct hstate *h = page_hstate(head);
			int nid = page_to_nid(head);

			if (h->free_huge_pages - h->resv_huge_pages == 0) {
				spin_unlock(&hugetlb_lock);
				rc = -EBUSY;
				break;
			}
			list_del(&head->lru);
			h->free_huge_pages--;
			h->free_huge_pages_node[nid]--;
			h->max_huge_pages--;
			update_and_free_page(h, head);
		}
		spin_unlock(&hugetlb_lock);
	}
	return rc;
}

int dequeue_hwpoisoned_huge_page(struct page *hpage)
{
	int ret = -EBUSY;

	SpinLock guard(hugetlb_lock);
	/*
	 * A surplus page is given back to the page allocator when it is freed:
	 * then it is no huge page any more, and its links are the free list's.
	 */
	if (!PageHeadHuge(hpage))
		return ret;
	struct hstate *h = page_hstate(hpage);
	int nid = page_to_nid(hpage);
	if (!page_huge_active(hpage) && !page_ref_count(hpage)) {
		list_del_init(&hpage->lru);
		init_page_count(hpage);
		h->free_huge_pages--;
		h->free_huge_pages_node[nid]--;
		ret = 0;
	}
	return ret;
}

bool isolate_huge_page(struct page *page, struct list_head *list)
{
	bool ret = true;

	SpinLock guard(hugetlb_lock);
	if (!page_huge_active(page) || !get_page_unless_zero(page)) {
		ret = false;
	} else {
		clear_page_huge_active(page);
		list_move_tail(&page->lru, list);
	}
	return ret;
}

void putback_active_hugepage(struct page *page)
{
	spin_lock(&hugetlb_lock);
	set_page_huge_active(page);
	list_move_tail(&page->lru, &page_hstate(page)->hugepage_activelist);
	spin_unlock(&hugetlb_lock);
	put_page(page);
}

/* ---- Page kinds ---- */

int PageHuge(struct page *page)
{
	if (!PageCompound(page))
		return 0;
	page = compound_head(page);
	return page[1].compound_dtor == HUGETLB_PAGE_DTOR;
}

int PageHeadHuge(struct page *page_head)
{
	if (!PageHead(page_head))
		return 0;
	return get_compound_page_dtor(page_head) == free_huge_page;
}

/* Active: PG_private of the first tail page. */
bool page_huge_active(struct page *page)
{
	return PageHead(page) && PagePrivate(&page[1]);
}

void set_page_huge_active(struct page *page)
{
	SetPagePrivate(&page[1]);
}

void clear_page_huge_active(struct page *page)
{
	ClearPagePrivate(&page[1]);
}
