/*
 * STAND-IN until swap exists: a swap cache over a fixed table of slots of
 * one swap "type" 0 with no backing device. A page given a slot stays in
 * the cache (memory) for as long as any pte or the cache refers to the
 * slot, so swapping in always finds it there; nothing is ever written out
 * or read back. This is what the fault path (swap-in), unmapping (swap
 * entries in place of ptes) and the page-table copy and teardown need.
 */
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/ksm.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/spinlock.h>
#include <varno/swap.h>

namespace {

constexpr unsigned long NR_SLOTS = 1024;

struct swap_slot {
	struct page *page;  /* the cached page, holding a reference */
	int count;          /* ptes referring to the slot */
};

swap_slot slots[NR_SLOTS];
DEFINE_SPINLOCK(slots_lock);

/* The slot of entry, or NULL for an entry of no slot (offset 0 is never handed out). */
swap_slot *slot_of(swp_entry_t entry)
{
	unsigned long offset = swp_offset(entry);

	if (swp_type(entry) != 0 || offset == 0 || offset > NR_SLOTS)
		return nullptr;
	return &slots[offset - 1];
}

int slot_count(struct page *page)
{
	swap_slot *slot = slot_of(swp_entry_t{page_private(page)});
	return slot ? READ_ONCE(slot->count) : 0;
}

} // namespace

extern "C" {

int add_to_swap(struct page *page)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(PageSwapCache(page));

	spin_lock(&slots_lock);
	for (unsigned long i = 0; i < NR_SLOTS; i++) {
		if (slots[i].page || slots[i].count)
			continue;
		get_page(page);
		slots[i].page = page;
		set_page_private(page, swp_entry(0, i + 1).val);
		SetPageSwapCache(page);
		spin_unlock(&slots_lock);
		/* The copy in the cache is what counts now: it is dirty until written. */
		SetPageDirty(page);
		return 1;
	}
	spin_unlock(&slots_lock);
	return 0;
}

void delete_from_swap_cache(struct page *page)
{
	swap_slot *slot = slot_of(swp_entry_t{page_private(page)});

	BUG_ON(!slot || slot->page != page);
	spin_lock(&slots_lock);
	slot->page = nullptr;
	ClearPageSwapCache(page);
	set_page_private(page, 0);
	spin_unlock(&slots_lock);
	put_page(page);
}

struct page *lookup_swap_cache(swp_entry_t entry)
{
	swap_slot *slot = slot_of(entry);
	struct page *page = nullptr;

	if (!slot)
		return nullptr;
	SpinLock guard(slots_lock);
	page = slot->page;
	if (page)
		get_page(page);
	return page;
}

/* Nothing is ever written out: a slot in use always has its page in the cache. */
struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *vma, unsigned long addr)
{
	return lookup_swap_cache(entry);
}

/* Nothing to read either: the slot's page is in the cache. */
struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *vma, unsigned long addr)
{
	return lookup_swap_cache(entry);
}

int swap_duplicate(swp_entry_t entry)
{
	swap_slot *slot = slot_of(entry);
	int ret = -ENOENT;

	if (!slot)
		return -EINVAL;
	SpinLock guard(slots_lock);
	if (slot->count || slot->page) {
		slot->count++;
		ret = 0;
	}
	return ret;
}

void swap_free(swp_entry_t entry)
{
	swap_slot *slot = slot_of(entry);

	if (!slot)
		return;
	SpinLock guard(slots_lock);
	BUG_ON(slot->count <= 0);
	slot->count--;
}

int free_swap_and_cache(swp_entry_t entry)
{
	swap_slot *slot = slot_of(entry);

	if (!slot)
		return 1;
	swap_free(entry);
	struct page *page = lookup_swap_cache(entry);
	if (page) {
		if (trylock_page(page)) {
			if (PageSwapCache(page) && !slot->count && !page_mapped(page))
				delete_from_swap_cache(page);
			unlock_page(page);
		}
		put_page(page);
	}
	return 1;
}

int try_to_free_swap(struct page *page)
{
	BUG_ON(!PageLocked(page));
	if (!PageSwapCache(page) || slot_count(page))
		return 0;
	delete_from_swap_cache(page);
	SetPageDirty(page);
	return 1;
}

bool reuse_swap_page(struct page *page, int *total_mapcount)
{
	BUG_ON(!PageLocked(page));
	int count = page_mapcount(page);

	/* A merged page is never written in place, however few map it: its stable-tree place is by contents. */
	if (PageKsm(page))
		return false;
	if (total_mapcount)
		*total_mapcount = count;
	if (PageSwapCache(page)) {
		count += slot_count(page);
		/* The only user writes it: the copy in the slot becomes stale. */
		if (count == 1) {
			delete_from_swap_cache(page);
			SetPageDirty(page);
		}
	}
	return count <= 1;
}

/*
 * G: the slot calls of shmem swap-out and swapoff, on the same table of
 * slots as everything above (the file's mark covers them). A slot reserved by
 * get_swap_page counts one user, which becomes the shmem page-tree entry's
 * once the page is in the swap cache; "writing" leaves the page cached.
 */
long total_swap_pages = NR_SLOTS;

/*
 * Nothing is ever written to a slot: reclaim has no space it could move an
 * anonymous page to, and giving one a slot would free no memory.
 */
long get_nr_swap_pages(void) { return 0; }
bool vm_swap_full(void) { return false; }

swp_entry_t get_swap_page(void)
{
	spin_lock(&slots_lock);
	for (unsigned long i = 0; i < NR_SLOTS; i++) {
		if (slots[i].page || slots[i].count)
			continue;
		slots[i].count = 1;
		spin_unlock(&slots_lock);
		return swp_entry(0, i + 1);
	}
	spin_unlock(&slots_lock);
	return swp_entry_t{0};
}

int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask)
{
	swap_slot *slot = slot_of(entry);

	BUG_ON(!PageLocked(page));
	BUG_ON(PageSwapCache(page));
	if (!slot)
		return -EINVAL;
	SpinLock guard(slots_lock);
	if (slot->page)
		return -EEXIST;
	get_page(page);
	slot->page = page;
	set_page_private(page, entry.val);
	SetPageSwapCache(page);
	return 0;
}

void swapcache_free(swp_entry_t entry) { swap_free(entry); }

int swap_shmem_alloc(swp_entry_t entry) { return slot_of(entry) ? 0 : -EINVAL; }

/* The write completes at once: the page stays cached for its slot. */
int swap_writepage(struct page *page, struct writeback_control *wbc)
{
	unlock_page(page);
	return 0;
}

int page_swapcount(struct page *page) { return slot_count(page); }

int swap_cache_replace_page(struct page *oldpage, struct page *newpage)
{
	swap_slot *slot = slot_of(swp_entry_t{page_private(oldpage)});
	int ret = -ENOENT;

	SpinLock guard(slots_lock);
	if (slot && slot->page == oldpage) {
		/* The cache's reference moves with the slot: the caller took one on newpage for it. */
		slot->page = newpage;
		ret = 0;
	}
	return ret;
}

} // extern "C"
