/*
 * The page cache of a mapping: pages and exceptional entries in its page
 * tree, inserted and removed under tree_lock and found without any lock.
 *
 * A lookup reads a slot under RCU, takes a reference only when the page's
 * count is not zero (a page at zero is being freed) and then checks that
 * the slot still holds that page; anything else sends it round again.
 * Callers that lock a found page look at its mapping again afterwards.
 *
 * Tree nodes count their pages in the low bits of count and their shadow
 * entries above them; a node left with shadows only goes on the workingset
 * shadow-node list so that its memory can be reclaimed.
 */
#include <varno/pagemap.h>
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/cpuset.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/hugetlb.h>
#include <varno/kernel.h>
#include <varno/list_lru.h>
#include <varno/memcontrol.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mmdebug.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/vmstat.h>
#include <varno/writeback.h>
#include <varno/lockdep.h>
#include <varno/dax.h>
#include <varno/fs.h>
#include "filemap_internal.h"
#include "lru_add_inline.h"
#include <varno/trace_events_filemap.h>

DEFINE_TRACE(mm_filemap_add_to_page_cache);
DEFINE_TRACE(mm_filemap_delete_from_page_cache);
#include "page_alloc_internal.h"

namespace {

/* The mapping's tree holds direct-access entries rather than shadows. */
bool mapping_direct_access(const struct address_space *mapping)
{
	return mapping->host && (mapping->host->i_flags & S_DAX);
}

void shadow_node_track(struct address_space *mapping, struct radix_tree_node *node)
{
	node->private_data = mapping;
	local_lock(workingset_shadow_lock);
	list_lru_add(&__workingset_shadow_nodes, &node->private_list);
	local_unlock(workingset_shadow_lock);
}

void shadow_node_untrack(struct radix_tree_node *node)
{
	local_lock(workingset_shadow_lock);
	list_lru_del(&__workingset_shadow_nodes, &node->private_list);
	local_unlock(workingset_shadow_lock);
}

/* Puts page in its index's slot; tree_lock held. A shadow found there goes to *shadowp. In line in both inserts. */
__always_inline int page_cache_tree_insert(struct address_space *mapping, struct page *page, void **shadowp)
{
	lockdep_assert_held(&mapping->tree_lock);
	struct radix_tree_node *node;
	void **slot;

	int error = __radix_tree_create(&mapping->page_tree, page->index, 0, &node, &slot);
	if (error)
		return error;
	if (*slot) {
		void *p = *slot;

		if (!radix_tree_exceptional_entry(p))
			return -EEXIST;
		mapping->nrexceptional--;
		if (!mapping_direct_access(mapping)) {
			if (shadowp)
				*shadowp = p;
			if (node)
				workingset_node_shadows_dec(node);
		} else {
			/* Only a fault's empty locked entry gives way to a hole page; it counted as a page. */
			WARN_ON_ONCE(p != (void *)(RADIX_TREE_EXCEPTIONAL_ENTRY | RADIX_DAX_ENTRY_LOCK));
			if (node)
				workingset_node_pages_dec(node);
			dax_wake_mapping_entry_waiter(mapping, page->index, true);
		}
	}
	radix_tree_replace_slot(slot, page);
	mapping->nrpages++;
	if (node) {
		workingset_node_pages_inc(node);
		/* It holds a page again: no longer a shadow-only node. */
		if (!list_empty(&node->private_list))
			shadow_node_untrack(node);
	}
	return 0;
}

/* Takes page out of its slot, leaving shadow (may be NULL) there; tree_lock held. */
void page_cache_tree_delete(struct address_space *mapping, struct page *page, void *shadow)
{
	lockdep_assert_held(&mapping->tree_lock);
	struct radix_tree_node *node;
	void **slot;

	void *entry = __radix_tree_lookup(&mapping->page_tree, page->index, &node, &slot);
	BUG_ON(entry != page);
	radix_tree_clear_tags(&mapping->page_tree, node, slot);

	/* A shadow is counted in its node: without one there is nowhere to count it. */
	if (!node)
		shadow = nullptr;
	radix_tree_replace_slot(slot, shadow);

	if (node) {
		workingset_node_pages_dec(node);
		if (shadow) {
			workingset_node_shadows_inc(node);
		} else if (__radix_tree_delete_node(&mapping->page_tree, node)) {
			goto counts;
		}
		if (!mapping_direct_access(mapping) && !workingset_node_pages(node) &&
		    list_empty(&node->private_list))
			shadow_node_track(mapping, node);
	}
counts:
	/* Final truncation reads nrpages before nrexceptional: raise this one first. */
	if (shadow) {
		mapping->nrexceptional++;
		smp_wmb();
	}
	mapping->nrpages--;
}

/*
 * The gang lookups: up to nr entries from start on, in every slot, in the
 * slots carrying tag (RADIX_TREE_ITER_TAGGED) or in one run without holes
 * (RADIX_TREE_ITER_CONTIG). Pages come with a reference. With ENTRIES,
 * shadow and swap entries come too, as they are, and indices[] gets each
 * entry's index; without, they are skipped, and they end a run.
 */
template <unsigned MODE, bool ENTRIES>
__always_inline unsigned gang_lookup(struct address_space *mapping, pgoff_t start, unsigned tag, unsigned nr,
				     struct page **out, pgoff_t *indices)
{
	constexpr bool CONTIG = MODE & RADIX_TREE_ITER_CONTIG;
	struct radix_tree_iter iter;
	void **slot;
	unsigned ret = 0;

	if (unlikely(!nr))
		return 0;

	rcu_read_lock();
	for (slot = radix_tree_iter_init(&iter, start);
	     slot || (slot = radix_tree_next_chunk(&mapping->page_tree, &iter, MODE | tag));
	     slot = radix_tree_next_slot(slot, &iter, MODE)) {
		struct page *page;
		SlotRead found = page_cache_read_slot(slot, &page);

		if (found == SlotRead::RETRY) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		/* Exceptional entries carry no tags: one met in a tagged walk is being replaced. */
		if (found == SlotRead::EMPTY || (!ENTRIES && found == SlotRead::EXCEPTIONAL)) {
			if (CONTIG)
				break;
			continue;
		}
		/* Truncated, or reused at another index, between the slot read and the reference. */
		if (CONTIG && (page->mapping == nullptr || page->index != iter.index)) {
			put_page(page);
			break;
		}
		if (ENTRIES)
			indices[ret] = iter.index;
		out[ret] = page;
		if (++ret == nr)
			break;
	}
	rcu_read_unlock();
	return ret;
}

} // namespace

extern "C" {

} // extern "C"

namespace {

/* The insertion of __add_to_page_cache_locked, in line in add_to_page_cache_lru too. */
__always_inline int add_to_page_cache_inline(struct page *page, struct address_space *mapping, pgoff_t offset,
					     gfp_t gfp_mask, void **shadowp)
{
	/* Only a compound page can be a hugetlb one: an order-0 page is told apart without the call. */
	const bool huge = PageCompound(page) && PageHuge(page);
	struct mem_cgroup *memcg = nullptr;
	int error;

	BUG_ON(!PageLocked(page));
	BUG_ON(PageSwapBacked(page) && PageSwapCache(page));

	if (!huge) {
		error = mem_cgroup_try_charge(page, current->mm, gfp_mask, &memcg, false);
		if (error)
			return error;
	}

	error = radix_tree_maybe_preload(gfp_mask & ~__GFP_HIGHMEM);
	if (error) {
		if (!huge)
			mem_cgroup_cancel_charge(page, memcg, false);
		return error;
	}

	/* The cache's reference: get_page() written out, without its call. */
	page_ref_inc(compound_head(page));
	page->mapping = mapping;
	page->index = offset;

	spin_lock(&mapping->tree_lock);
	error = page_cache_tree_insert(mapping, page, shadowp);
	radix_tree_preload_end();
	if (unlikely(error)) {
		page->mapping = nullptr;
		spin_unlock(&mapping->tree_lock);
		if (!huge)
			mem_cgroup_cancel_charge(page, memcg, false);
		put_page(page);
		return error;
	}
	/* hugetlb pages are counted by their pool, not as file pages. */
	if (!huge)
		inc_node_page_state(page, NR_FILE_PAGES);
	spin_unlock(&mapping->tree_lock);
	if (!huge)
		mem_cgroup_commit_charge(page, memcg, false, false);
	trace_mm_filemap_add_to_page_cache(page);
	return 0;
}

} // namespace

extern "C" {

int __add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset,
			       gfp_t gfp_mask, void **shadowp)
{
	return add_to_page_cache_inline(page, mapping, offset, gfp_mask, shadowp);
}
EXPORT_SYMBOL(__add_to_page_cache_locked);

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask)
{
	return __add_to_page_cache_locked(page, mapping, offset, gfp_mask, nullptr);
}
EXPORT_SYMBOL(add_to_page_cache_locked);

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask)
{
	void *shadow = nullptr;

	__SetPageLocked(page);
	int ret = add_to_page_cache_inline(page, mapping, offset, gfp_mask, &shadow);
	if (unlikely(ret)) {
		__ClearPageLocked(page);
		return ret;
	}
	/*
	 * A page evicted only a short while ago goes straight back to the
	 * active list. Pages read in to be written over are not judged: the
	 * write says nothing about how often they are read.
	 */
	if (!(gfp_mask & __GFP_WRITE) && shadow && workingset_refault(shadow)) {
		SetPageActive(page);
		workingset_activation(page);
	} else {
		ClearPageActive(page);
	}
	lru_cache_add_inline(page);
	return 0;
}
EXPORT_SYMBOL_GPL(add_to_page_cache_lru);

struct page *__page_cache_alloc(gfp_t gfp)
{
	return page_cache_alloc_inline(gfp);
}
EXPORT_SYMBOL(__page_cache_alloc);

void __delete_from_page_cache(struct page *page, void *shadow)
{
	struct address_space *mapping = page->mapping;

	trace_mm_filemap_delete_from_page_cache(page);
	BUG_ON(PageTail(page));
	if (page_mapped(page)) {
		pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, page_to_pfn(page));
		dump_page(page, "still mapped when deleted");
		dump_stack();
		add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);

		/*
		 * The final truncation of an exiting mapping would otherwise
		 * leave the page's map references behind for good: drop them
		 * while the cache and the caller still hold theirs.
		 */
		int mapcount = page_mapcount(page);
		if (mapping_exiting(mapping) && page_count(page) >= mapcount + 2) {
			page_mapcount_reset(page);
			atomic_sub(mapcount, &page->_refcount);
		}
	}

	page_cache_tree_delete(mapping, page, shadow);

	page->mapping = nullptr;
	/* page->index stays: truncation and reclaim still read it. */
	if (!PageHuge(page))
		dec_node_page_state(page, NR_FILE_PAGES);
	if (PageSwapBacked(page))
		dec_node_page_state(page, NR_SHMEM);

	/*
	 * Dirty pages are cleaned or truncated before they leave the cache;
	 * one that is still dirty here must not stay counted as dirty.
	 */
	if (WARN_ON_ONCE(PageDirty(page)))
		account_page_cleaned(page, mapping, inode_to_wb(mapping->host));
}

void delete_from_page_cache(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	BUG_ON(!PageLocked(page));
	void (*freepage)(struct page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;

	spin_lock(&mapping->tree_lock);
	__delete_from_page_cache(page, nullptr);
	spin_unlock(&mapping->tree_lock);

	if (freepage)
		freepage(page);
	put_page(page);
}
EXPORT_SYMBOL(delete_from_page_cache);

int replace_page_cache_page(struct page *old, struct page *newpage, gfp_t gfp_mask)
{
	BUG_ON(!PageLocked(old));
	BUG_ON(!PageLocked(newpage));
	BUG_ON(newpage->mapping);

	int error = radix_tree_preload(gfp_mask & ~__GFP_HIGHMEM);
	if (error)
		return error;

	struct address_space *mapping = old->mapping;
	pgoff_t offset = old->index;
	void (*freepage)(struct page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;

	get_page(newpage);
	newpage->mapping = mapping;
	newpage->index = offset;

	spin_lock(&mapping->tree_lock);
	__delete_from_page_cache(old, nullptr);
	error = page_cache_tree_insert(mapping, newpage, nullptr);
	/* The old page's slot was just emptied under the same lock. */
	BUG_ON(error);
	if (!PageHuge(newpage))
		inc_node_page_state(newpage, NR_FILE_PAGES);
	if (PageSwapBacked(newpage))
		inc_node_page_state(newpage, NR_SHMEM);
	spin_unlock(&mapping->tree_lock);
	mem_cgroup_migrate(old, newpage);
	radix_tree_preload_end();
	if (freepage)
		freepage(old);
	put_page(old);
	return 0;
}
EXPORT_SYMBOL_GPL(replace_page_cache_page);

int try_to_release_page(struct page *page, gfp_t gfp_mask)
{
	struct address_space *const mapping = page->mapping;

	BUG_ON(!PageLocked(page));
	if (PageWriteback(page))
		return 0;
	if (mapping && mapping->a_ops && mapping->a_ops->releasepage)
		return mapping->a_ops->releasepage(page, gfp_mask);
	return try_to_free_buffers(page);
}
EXPORT_SYMBOL(try_to_release_page);

/* ---- lookups ---- */

struct page *find_get_entry(struct address_space *mapping, pgoff_t offset)
{
	return page_cache_lookup_entry(mapping, offset);
}
EXPORT_SYMBOL(find_get_entry);

struct page *find_lock_entry(struct address_space *mapping, pgoff_t offset)
{
	struct page *page;

repeat:
	page = find_get_entry(mapping, offset);
	if (page && !radix_tree_exception(page)) {
		lock_page(page);
		/* Truncated while we slept on the lock. */
		if (unlikely(page_mapping(page) != mapping)) {
			unlock_page(page);
			put_page(page);
			goto repeat;
		}
		BUG_ON(page->index != offset);
	}
	return page;
}
EXPORT_SYMBOL(find_lock_entry);

namespace {

/* pagecache_get_page with flags: locking, marking accessed, creating. */
noinline struct page *pagecache_get_page_flags(struct address_space *mapping, pgoff_t offset, int fgp_flags,
					       gfp_t gfp_mask)
{
	struct page *page;

repeat:
	page = find_get_entry(mapping, offset);
	if (radix_tree_exceptional_entry(page))
		page = nullptr;
	if (!page)
		goto no_page;

	if (fgp_flags & GETPAGE_LOCK) {
		if (fgp_flags & GETPAGE_NOWAIT) {
			if (!trylock_page(page)) {
				put_page(page);
				return nullptr;
			}
		} else {
			lock_page(page);
		}
		/* Truncated while we slept on the lock: look again. */
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			put_page(page);
			goto repeat;
		}
		BUG_ON(page->index != offset);
	}

	if (page && (fgp_flags & GETPAGE_ACCESSED))
		mark_page_accessed(page);

no_page:
	if (!page && (fgp_flags & GETPAGE_CREAT)) {
		if ((fgp_flags & GETPAGE_WRITE) && mapping_cap_account_dirty(mapping))
			gfp_mask |= __GFP_WRITE;
		if (fgp_flags & GETPAGE_NOFS)
			gfp_mask &= ~__GFP_FS;

		page = __page_cache_alloc(gfp_mask);
		if (!page)
			return nullptr;

		/* A new page is inserted locked and handed back that way. */
		if (WARN_ON_ONCE(!(fgp_flags & GETPAGE_LOCK)))
			fgp_flags |= GETPAGE_LOCK;

		if (fgp_flags & GETPAGE_ACCESSED)
			__SetPageReferenced(page);

		/* __GFP_WRITE goes with the reclaim bits: the insertion judges a refault by it. */
		int err = add_to_page_cache_lru(page, mapping, offset, gfp_mask & (GFP_RECLAIM_MASK | __GFP_WRITE));
		if (unlikely(err)) {
			put_page(page);
			page = nullptr;
			if (err == -EEXIST)
				goto repeat;
		}
	}
	return page;
}

} // namespace

/* The lookup without flags (the read paths' own) is the entry's lookup alone, without a call. */
struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, int fgp_flags, gfp_t gfp_mask)
{
	if (!fgp_flags)
		return page_cache_lookup_page(mapping, offset);
	return pagecache_get_page_flags(mapping, offset, fgp_flags, gfp_mask);
}
EXPORT_SYMBOL(pagecache_get_page);

unsigned find_get_entries(struct address_space *mapping, pgoff_t start, unsigned int nr_entries,
			  struct page **entries, pgoff_t *indices)
{
	return gang_lookup<0, true>(mapping, start, 0, nr_entries, entries, indices);
}
EXPORT_SYMBOL(find_get_entries);

unsigned find_get_pages(struct address_space *mapping, pgoff_t start, unsigned int nr_pages, struct page **pages)
{
	return gang_lookup<0, false>(mapping, start, 0, nr_pages, pages, nullptr);
}
EXPORT_SYMBOL(find_get_pages);

unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t index, unsigned int nr_pages,
			       struct page **pages)
{
	return gang_lookup<RADIX_TREE_ITER_CONTIG, false>(mapping, index, 0, nr_pages, pages, nullptr);
}
EXPORT_SYMBOL(find_get_pages_contig);

unsigned find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag, unsigned int nr_pages,
			    struct page **pages)
{
	unsigned ret = gang_lookup<RADIX_TREE_ITER_TAGGED, false>(mapping, *index, (unsigned)tag, nr_pages, pages,
								    nullptr);
	if (ret)
		*index = pages[ret - 1]->index + 1;
	return ret;
}
EXPORT_SYMBOL(find_get_pages_tag);

unsigned find_get_entries_tag(struct address_space *mapping, pgoff_t start, int tag, unsigned int nr_entries,
			      struct page **entries, pgoff_t *indices)
{
	return gang_lookup<RADIX_TREE_ITER_TAGGED, true>(mapping, start, (unsigned)tag, nr_entries, entries, indices);
}
EXPORT_SYMBOL(find_get_entries_tag);

pgoff_t page_cache_next_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
	rcu_read_lock();
	for (unsigned long i = 0; i < max_scan; i++) {
		void *entry = radix_tree_lookup(&mapping->page_tree, index);

		if (!entry || radix_tree_exceptional_entry(entry))
			break;
		index++;
		if (index == 0)
			break;
	}
	rcu_read_unlock();
	return index;
}
EXPORT_SYMBOL(page_cache_next_hole);

pgoff_t page_cache_prev_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
	rcu_read_lock();
	for (unsigned long i = 0; i < max_scan; i++) {
		void *entry = radix_tree_lookup(&mapping->page_tree, index);

		if (!entry || radix_tree_exceptional_entry(entry))
			break;
		index--;
		if (index == ~0UL)
			break;
	}
	rcu_read_unlock();
	return index;
}
EXPORT_SYMBOL(page_cache_prev_hole);

} // extern "C"
