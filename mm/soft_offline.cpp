/*
 * Soft offlining and unpoisoning of page frames. Soft offlining takes a
 * frame out of use while its contents are still readable: the data moves to
 * a new frame by migration (or a clean page-cache page is just dropped), and
 * the old frame is marked poisoned so that it is never allocated again.
 * Unpoisoning gives a poisoned frame that nobody uses back, for testing.
 */
#include <varno/hwpoison.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/hugetlb.h>
#include <varno/kernel.h>
#include <varno/memory_hotplug.h>
#include <varno/mempolicy.h>
#include <varno/mman.h>
#include <varno/migrate.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/mm_inline.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rmap.h>
#include <varno/sparse.h>
#include <varno/vmscan.h>
#include <varno/vmstat.h>

/* The migration target: a frame on the same node as the page it replaces. */
static struct page *new_page(struct page *p, unsigned long, int **)
{
	int nid = page_to_nid(p);

	if (PageHuge(p))
		return alloc_huge_page_node(page_hstate(compound_head(p)), nid);
	return alloc_pages_node(nid, GFP_HIGHUSER_MOVABLE, 0);
}

/* 1: in use (a reference is held); 0: free; -EIO: neither can be told. */
static int __get_any_page(struct page *p, unsigned long pfn, int flags)
{
	int ret;

	if (flags & MF_COUNT_INCREASED)
		return 1;

	if (!get_hwpoison_page(p)) {
		if (PageHuge(p)) {
			pr_info("%s: %#lx free huge page\n", "__get_any_page", pfn);
			ret = 0;
		} else if (is_free_buddy_page(p)) {
			pr_info("%s: %#lx free buddy page\n", "__get_any_page", pfn);
			ret = 0;
		} else {
			pr_info("%s: %#lx: unknown zero refcount page type %lx\n", "__get_any_page", pfn, p->flags);
			ret = -EIO;
		}
	} else {
		ret = 1;
	}
	return ret;
}

int get_any_page(struct page *page, unsigned long pfn, int flags)
{
	int ret = __get_any_page(page, pfn, flags);

	if (ret == 1 && !PageHuge(page) && !PageLRU(page) && !PageHWPoison(page)) {
		/* Perhaps still in a per-processor batch, or a slab page the shrinkers can free. */
		put_page(page);
		shake_page(page, 1);
		ret = __get_any_page(page, pfn, 0);
		if (ret == 1 && !PageLRU(page)) {
			put_page(page);
			pr_info("soft_offline: %#lx: unknown non LRU page type %lx\n", pfn, page->flags);
			return -EIO;
		}
	}
	return ret;
}

static int soft_offline_huge_page(struct page *page, int flags)
{
	int ret;
	unsigned long pfn = page_to_pfn(page);
	struct page *hpage = compound_head(page);
	/* Taken while the page is in use: once migrated it may be freed and no longer compound. */
	const unsigned int nr = 1U << compound_order(hpage);
	LIST_HEAD(pagelist);

	lock_page(hpage);
	if (PageHWPoison(hpage)) {
		unlock_page(hpage);
		put_page(hpage);
		pr_info("soft offline: %#lx hugepage already poisoned\n", pfn);
		return -EBUSY;
	}
	unlock_page(hpage);

	ret = isolate_huge_page(hpage, &pagelist);
	/* The isolation holds its own reference now. */
	put_page(hpage);
	if (!ret) {
		pr_info("soft offline: %#lx hugepage failed to isolate\n", pfn);
		return -EBUSY;
	}

	ret = migrate_pages(&pagelist, new_page, nullptr, MPOL_MF_MOVE_ALL, MIGRATE_SYNC, MR_MEMORY_FAILURE);
	if (ret) {
		pr_info("soft offline: %#lx: migration failed %d, type %lx\n", pfn, ret, page->flags);
		if (!list_empty(&pagelist))
			putback_active_hugepage(hpage);
		if (ret > 0)
			ret = -EIO;
	} else {
		for (unsigned int i = 0; i < nr; i++)
			SetPageHWPoison(hpage + i);
		/*
		 * Off the pool's free list if it went there; a surplus page went
		 * back to the page allocator instead. Retired either way.
		 */
		dequeue_hwpoisoned_huge_page(hpage);
		atomic_long_add((long)nr, &num_poisoned_pages);
	}
	return ret;
}

static int __soft_offline_page(struct page *page, int flags)
{
	int ret;
	unsigned long pfn = page_to_pfn(page);

	lock_page(page);
	wait_on_page_writeback(page);
	if (PageHWPoison(page)) {
		unlock_page(page);
		put_page(page);
		pr_info("soft offline: %#lx page already poisoned\n", pfn);
		return -EBUSY;
	}
	/* A clean page-cache page is simply dropped: its data is on the backing store. */
	ret = invalidate_inode_page(page);
	unlock_page(page);
	if (ret == 1) {
		pr_info("soft_offline: %#lx: invalidated\n", pfn);
		/* Ours is the last reference: marked before it is freed, so it is never handed out again. */
		if (!TestSetPageHWPoison(page))
			atomic_long_add(1, &num_poisoned_pages);
		put_page(page);
		return 0;
	}

	ret = isolate_lru_page(page);
	/* The isolation holds its own reference now. */
	put_page(page);
	if (ret) {
		pr_info("soft offline: %#lx: isolation failed: %d, page count %d, type %lx\n", pfn, ret,
			page_count(page), page->flags);
		return ret;
	}

	LIST_HEAD(pagelist);
	const bool file = page_is_file_cache(page);

	inc_node_page_state(page, (enum node_stat_item)(NR_ISOLATED_ANON + file));
	list_add(&page->lru, &pagelist);
	ret = migrate_pages(&pagelist, new_page, nullptr, MPOL_MF_MOVE_ALL, MIGRATE_SYNC, MR_MEMORY_FAILURE);
	if (ret) {
		if (!list_empty(&pagelist)) {
			list_del(&page->lru);
			dec_node_page_state(page, (enum node_stat_item)(NR_ISOLATED_ANON + file));
			putback_lru_page(page);
		}
		pr_info("soft offline: %#lx: migration failed %d, type %lx\n", pfn, ret, page->flags);
		if (ret > 0)
			ret = -EIO;
	}
	return ret;
}

int soft_offline_page(struct page *page, int flags)
{
	int ret;
	unsigned long pfn = page_to_pfn(page);
	struct page *hpage = compound_head(page);

	if (PageHWPoison(page)) {
		pr_info("soft offline: %#lx page already poisoned\n", pfn);
		if (flags & MF_COUNT_INCREASED)
			put_page(page);
		return -EBUSY;
	}

	/* Memory hotplug must not take the frame away while its reference is taken. */
	get_online_mems();
	ret = get_any_page(page, pfn, flags);
	put_online_mems();

	if (ret > 0) {
		if (PageHuge(page))
			ret = soft_offline_huge_page(page, flags);
		else
			ret = __soft_offline_page(page, flags);
	} else if (ret == 0) {
		/* Free: poison it where it lies. */
		if (PageHuge(page)) {
			unsigned int nr = 1U << compound_order(hpage);

			for (unsigned int i = 0; i < nr; i++)
				SetPageHWPoison(hpage + i);
			if (!dequeue_hwpoisoned_huge_page(hpage))
				atomic_long_add((long)nr, &num_poisoned_pages);
		} else {
			if (!TestSetPageHWPoison(page))
				atomic_long_add(1, &num_poisoned_pages);
		}
	}
	return ret;
}
EXPORT_SYMBOL(soft_offline_page);

/* Unpoisoning's messages: at most 10 per 5 seconds, together. */
static DEFINE_RATELIMIT_STATE(unpoison_rs, 5 * HZ, 10);

#define unpoison_pr_info(fmt, pfn)                 \
	do {                                        \
		if (__ratelimit(&unpoison_rs))      \
			pr_info(fmt, pfn);          \
	} while (0)

int unpoison_memory(unsigned long pfn)
{
	struct page *page;
	struct page *p;
	int freeit = 0;
	unsigned long nr_pages;

	if (!pfn_valid(pfn))
		return -ENXIO;

	p = pfn_to_page(pfn);
	page = compound_head(p);

	if (!PageHWPoison(p)) {
		unpoison_pr_info("Unpoison: Page was already unpoisoned %#lx\n", pfn);
		return 0;
	}
	if (page_count(page) > 1) {
		unpoison_pr_info("Unpoison: Someone grabs the hwpoison page %#lx\n", pfn);
		return 0;
	}
	if (page_mapped(page)) {
		unpoison_pr_info("Unpoison: Someone maps the hwpoison page %#lx\n", pfn);
		return 0;
	}
	if (page_mapping(page)) {
		unpoison_pr_info("Unpoison: the hwpoison page has non-NULL mapping %#lx\n", pfn);
		return 0;
	}

	/* A free page: just clear the mark; memory_failure holds the lock of a free huge page. */
	if (!get_hwpoison_page(p)) {
		if (PageHuge(p)) {
			unpoison_pr_info("Unpoison: Memory failure is now running on free hugepage %#lx\n", pfn);
			return 0;
		}
		if (TestClearPageHWPoison(p))
			atomic_long_add(-1, &num_poisoned_pages);
		unpoison_pr_info("Unpoison: Software-unpoisoned free page %#lx\n", pfn);
		return 0;
	}

	lock_page(page);
	/* memory_failure sets the mark before it takes the lock: look again under it. */
	if (TestClearPageHWPoison(page)) {
		nr_pages = PageHuge(page) ? 1UL << compound_order(page) : 1;
		unpoison_pr_info("Unpoison: Software-unpoisoned page %#lx\n", pfn);
		atomic_long_add(-(long)nr_pages, &num_poisoned_pages);
		freeit = 1;
		if (PageHuge(page)) {
			for (unsigned long i = 0; i < nr_pages; i++)
				ClearPageHWPoison(page + i);
		}
	}
	unlock_page(page);

	put_page(page);
	if (freeit && !(pfn == zero_pfn && page_count(p) == 1))
		put_page(page);
	return 0;
}
EXPORT_SYMBOL(unpoison_memory);
