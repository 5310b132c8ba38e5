/*
 * Same-page merging, the scanner side. "ksmd" visits the pages of the
 * registered address spaces a batch at a time. A page whose checksum held
 * still since the last visit goes into the unstable tree, which holds
 * candidates without protecting them and is thrown away at each full scan;
 * two equal candidates are write-protected and merged into one page that
 * enters the stable tree, where later equal pages find it directly.
 */
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/freezer.h>
#include <varno/gup.h>
#include <varno/highmem.h>
#include <varno/jhash.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mm_calls.h>
#include <varno/mm_fault.h>
#include <varno/mmu_notifier.h>
#include <varno/pagemap.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/swap.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/topology.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/lockdep.h>
#include <asm/pgalloc.h>
#include <asm/string_64.h>
#include "ksm_internal.h"

#define MM_SLOTS_HASH_BITS 10

extern "C" {
unsigned long ksm_run = KSM_RUN_STOP;
unsigned int ksm_thread_pages_to_scan = 100;
unsigned int ksm_thread_sleep_millisecs = 20;
unsigned int ksm_merge_across_nodes = 1;
int ksm_nr_node_ids = 1;
unsigned long ksm_pages_shared;
unsigned long ksm_pages_sharing;
unsigned long ksm_pages_unshared;
unsigned long ksm_rmap_items;

DEFINE_MUTEX(ksm_thread_mutex);
DEFINE_SPINLOCK(ksm_mmlist_lock);
DECLARE_WAIT_QUEUE_HEAD(ksm_thread_wait);

struct mm_slot ksm_mm_head = {
	.link = {},
	.mm_list = LIST_HEAD_INIT(ksm_mm_head.mm_list),
	.rmap_list = nullptr,
	.mm = nullptr,
};
struct ksm_scan ksm_scan = {
	.mm_slot = &ksm_mm_head,
	.address = 0,
	.rmap_list = nullptr,
	.seqnr = 0,
};
LIST_HEAD(migrate_nodes);
struct rb_root one_stable_tree[1] = {{nullptr}};
struct rb_root one_unstable_tree[1] = {{nullptr}};
struct rb_root *root_stable_tree = one_stable_tree;
struct rb_root *root_unstable_tree = one_unstable_tree;

struct kmem_cache *rmap_item_cache;
struct kmem_cache *stable_node_cache;
struct kmem_cache *mm_slot_cache;
}

namespace {

struct hlist_head mm_slots_hash[1 << MM_SLOTS_HASH_BITS];

unsigned int mm_slot_bucket(const struct mm_struct *mm)
{
	return (unsigned int)(((u64)(unsigned long)mm * 0x61c8864680b583ebULL) >> (64 - MM_SLOTS_HASH_BITS));
}

bool off_tree(const struct stable_node *node) { return node->head == &migrate_nodes; }

struct rmap_item *alloc_rmap_item(void)
{
	auto *item = (struct rmap_item *)kmem_cache_zalloc(rmap_item_cache, GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	if (item)
		ksm_rmap_items++;
	return item;
}

void free_rmap_item(struct rmap_item *item)
{
	ksm_rmap_items--;
	item->mm = nullptr;
	kmem_cache_free(rmap_item_cache, item);
}

struct stable_node *alloc_stable_node(void)
{
	return (struct stable_node *)kmem_cache_alloc(stable_node_cache, GFP_KERNEL | __GFP_HIGH);
}

/* The tree a page belongs in: one for all while merging across nodes. */
int get_kpfn_nid(unsigned long kpfn)
{
	return ksm_merge_across_nodes ? 0 : page_to_nid(pfn_to_page(kpfn));
}

u32 calc_checksum(struct page *page)
{
	void *addr = kmap_atomic(page);
	u32 checksum = jhash2((const u32 *)addr, PAGE_SIZE / 4, 17);
	kunmap_atomic(addr);
	return checksum;
}

int memcmp_pages(struct page *page1, struct page *page2)
{
	void *addr1 = kmap_atomic(page1);
	void *addr2 = kmap_atomic(page2);
	int ret = memcmp(addr1, addr2, PAGE_SIZE);
	kunmap_atomic(addr2);
	kunmap_atomic(addr1);
	return ret;
}

bool pages_identical(struct page *page1, struct page *page2) { return !memcmp_pages(page1, page2); }

/* The mergeable area at addr, or NULL when it went away or stopped being mergeable. */
struct vm_area_struct *find_mergeable_vma(struct mm_struct *mm, unsigned long addr)
{
	if (ksm::test_exit(mm))
		return nullptr;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr)
		return nullptr;
	if (!(vma->vm_flags & VM_MERGEABLE) || !vma->anon_vma)
		return nullptr;
	return vma;
}

void remove_rmap_item_from_tree(struct rmap_item *item)
{
	if (item->address & STABLE_FLAG) {
		struct stable_node *node = item->head;
		struct page *page = ksm::get_ksm_page(node, true);
		/* Gone: removing the stale node already cleared this item. */
		if (!page)
			return;
		hlist_del(&item->hlist);
		unlock_page(page);
		put_page(page);
		if (!hlist_empty(&node->hlist))
			ksm_pages_sharing--;
		else
			ksm_pages_shared--;
		put_anon_vma(item->anon_vma);
		item->address &= PAGE_MASK;
	} else if (item->address & UNSTABLE_FLAG) {
		/* The unstable tree was emptied since an item of the previous full scan went in. */
		unsigned char age = (unsigned char)(ksm_scan.seqnr - item->address);
		BUG_ON(age > 1);
		if (!age)
			rb_erase(&item->node, root_unstable_tree + item->nid);
		ksm_pages_unshared--;
		item->address &= PAGE_MASK;
	}
}

/* The item for addr at *rmap_list, made if missing; older items met on the way are dropped. */
struct rmap_item *get_next_rmap_item(struct mm_slot *slot, struct rmap_item **rmap_list, unsigned long addr)
{
	while (*rmap_list) {
		struct rmap_item *item = *rmap_list;
		if ((item->address & PAGE_MASK) == addr)
			return item;
		if (item->address > addr)
			break;
		*rmap_list = item->rmap_list;
		remove_rmap_item_from_tree(item);
		free_rmap_item(item);
	}
	struct rmap_item *item = alloc_rmap_item();
	if (item) {
		item->mm = slot->mm;
		item->address = addr;
		item->rmap_list = *rmap_list;
		*rmap_list = item;
	}
	return item;
}

/* Write-protects the page's entry in vma unless someone else holds a reference that could write. */
int write_protect_page(struct vm_area_struct *vma, struct page *page, pte_t *orig_pte)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long addr = page_address_in_vma(page, vma);
	spinlock_t *ptl;
	int err = -EFAULT;

	if (addr == (unsigned long)-EFAULT)
		return err;
	mmu_notifier_invalidate_range_start(mm, addr, addr + PAGE_SIZE);
	pte_t *ptep = __page_check_address(page, mm, addr, &ptl, 0);
	if (!ptep)
		goto out_mn;

	if (pte_write(*ptep) || pte_dirty(*ptep)) {
		int swapped = PageSwapCache(page) ? 1 : 0;
		/*
		 * The entry goes first so that no CPU can write through it
		 * while the count is checked: an O_DIRECT read or another pin
		 * taken after this point must fault and find the page read-only.
		 */
		pte_t entry = ptep_clear_flush(vma, addr, ptep);
		mmu_notifier_invalidate_range(mm, addr, addr + PAGE_SIZE);
		if (page_mapcount(page) + 1 + swapped != page_count(page)) {
			set_pte_at(mm, addr, ptep, entry);
			goto out_unlock;
		}
		if (pte_dirty(entry))
			set_page_dirty(page);
		entry = pte_mkclean(pte_wrprotect(entry));
		mmu_notifier_change_pte(mm, addr, entry);
		set_pte_at(mm, addr, ptep, entry);
	}
	*orig_pte = *ptep;
	err = 0;
out_unlock:
	pte_unmap_unlock(ptep, ptl);
out_mn:
	mmu_notifier_invalidate_range_end(mm, addr, addr + PAGE_SIZE);
	return err;
}

/* Points the entry that still holds orig_pte at kpage instead of page. */
int replace_page(struct vm_area_struct *vma, struct page *page, struct page *kpage, pte_t orig_pte)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long addr = page_address_in_vma(page, vma);
	spinlock_t *ptl;
	int err = -EFAULT;

	if (addr == (unsigned long)-EFAULT)
		return err;
	pmd_t *pmd = mm_find_pmd(mm, addr);
	if (!pmd || pmd_large(*pmd))
		return err;

	mmu_notifier_invalidate_range_start(mm, addr, addr + PAGE_SIZE);
	pte_t *ptep = pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!pte_same(*ptep, orig_pte)) {
		pte_unmap_unlock(ptep, ptl);
		goto out_mn;
	}
	get_page(kpage);
	page_add_anon_rmap(kpage, vma, addr, false);
	ptep_clear_flush(vma, addr, ptep);
	mmu_notifier_invalidate_range(mm, addr, addr + PAGE_SIZE);
	{
		pte_t entry = mk_pte(kpage, vma->vm_page_prot);
		mmu_notifier_change_pte(mm, addr, entry);
		set_pte_at(mm, addr, ptep, entry);
	}
	page_remove_rmap(page, false);
	if (!page_mapped(page))
		try_to_free_swap(page);
	put_page(page);
	pte_unmap_unlock(ptep, ptl);
	err = 0;
out_mn:
	mmu_notifier_invalidate_range_end(mm, addr, addr + PAGE_SIZE);
	return err;
}

/*
 * Merges page into kpage, or, without kpage, makes page a merged page
 * whose stable node comes later. Called with mmap_sem held for reading.
 */
int try_to_merge_one_page(struct vm_area_struct *vma, struct page *page, struct page *kpage)
{
	lockdep_assert_held(&vma->vm_mm->mmap_sem);
	pte_t orig_pte = __pte(0);
	int err = -EFAULT;

	if (page == kpage) /* a merged page that fork shared */
		return 0;
	if (!PageAnon(page))
		return err;
	/* Never wait: the owner may be about to change the page; the next visit tries again. */
	if (!trylock_page(page))
		return err;

	if (write_protect_page(vma, page, &orig_pte) == 0) {
		if (!kpage) {
			set_page_stable_node(page, nullptr);
			mark_page_accessed(page);
			/* Its only copy of the data may have been in swap: it must be written out again. */
			if (!PageDirty(page))
				SetPageDirty(page);
			err = 0;
		} else if (pages_identical(page, kpage)) {
			err = replace_page(vma, page, kpage, orig_pte);
		}
	}

	if ((vma->vm_flags & VM_LOCKED) && kpage && !err) {
		munlock_vma_page(page);
		if (!PageMlocked(kpage)) {
			unlock_page(page);
			lock_page(kpage);
			mlock_vma_page(kpage);
			page = kpage; /* unlocked below */
		}
	}
	unlock_page(page);
	return err;
}

int try_to_merge_with_ksm_page(struct rmap_item *item, struct page *page, struct page *kpage)
{
	struct mm_struct *mm = item->mm;
	int err = -EFAULT;

	RwSemReadGuard guard(mm->mmap_sem);
	struct vm_area_struct *vma = find_mergeable_vma(mm, item->address & PAGE_MASK);
	if (vma) {
		err = try_to_merge_one_page(vma, page, kpage);
		if (!err) {
			/* Out of the unstable tree before the union takes the anon_vma. */
			remove_rmap_item_from_tree(item);
			item->anon_vma = vma->anon_vma;
			get_anon_vma(vma->anon_vma);
		}
	}
	return err;
}

/* Takes an item's merge apart again: its address gets a private copy. */
void break_cow(struct rmap_item *item)
{
	struct mm_struct *mm = item->mm;
	unsigned long addr = item->address & PAGE_MASK;

	put_anon_vma(item->anon_vma);
	RwSemReadGuard guard(mm->mmap_sem);
	struct vm_area_struct *vma = find_mergeable_vma(mm, addr);
	if (vma)
		ksm::break_ksm(vma, addr);
}

struct page *try_to_merge_two_pages(struct rmap_item *item, struct page *page, struct rmap_item *tree_item,
				    struct page *tree_page)
{
	int err = try_to_merge_with_ksm_page(item, page, nullptr);
	if (!err) {
		err = try_to_merge_with_ksm_page(tree_item, tree_page, page);
		if (err)
			break_cow(item);
	}
	return err ? nullptr : page;
}

/* An unstable item's page, if its area is still mergeable and maps an anonymous page there. */
struct page *get_mergeable_page(struct rmap_item *item)
{
	struct mm_struct *mm = item->mm;
	unsigned long addr = item->address & PAGE_MASK;
	struct page *page = nullptr;

	RwSemReadGuard guard(mm->mmap_sem);
	struct vm_area_struct *vma = find_mergeable_vma(mm, addr);
	if (vma) {
		page = follow_page(vma, addr, FOLL_GET);
		if (IS_ERR_OR_NULL(page)) {
			page = nullptr;
		} else if (!PageAnon(page)) {
			put_page(page);
			page = nullptr;
		}
	}
	return page;
}

/* A merged page equal to page, referenced, or NULL. */
struct page *stable_tree_search(struct page *page)
{
	struct stable_node *page_node = page_stable_node(page);
	if (page_node && !off_tree(page_node)) {
		get_page(page);
		return page;
	}

	int nid = get_kpfn_nid(page_to_pfn(page));
	struct rb_root *root = root_stable_tree + nid;
	struct rb_node **link, *parent;
	struct stable_node *stable_node;
again:
	link = &root->rb_node;
	parent = nullptr;
	while (*link) {
		stable_node = rb_entry(*link, struct stable_node, node);
		struct page *tree_page = ksm::get_ksm_page(stable_node, false);
		if (!tree_page)
			goto again; /* the stale node left the tree */
		int ret = memcmp_pages(page, tree_page);
		put_page(tree_page);
		parent = *link;
		if (ret < 0) {
			link = &parent->rb_left;
		} else if (ret > 0) {
			link = &parent->rb_right;
		} else {
			/* Locked once, so that a migration of the page in progress has finished. */
			tree_page = ksm::get_ksm_page(stable_node, true);
			if (tree_page) {
				unlock_page(tree_page);
				if (get_kpfn_nid(stable_node->kpfn) != stable_node->nid) {
					put_page(tree_page);
					goto replace;
				}
				return tree_page;
			}
			if (page_node)
				goto again;
			return nullptr;
		}
	}

	if (!page_node)
		return nullptr;
	/* A migrated merged page goes back into the tree of its node. */
	list_del(&page_node->list);
	page_node->nid = nid;
	rb_link_node(&page_node->node, parent, link);
	rb_insert_color(&page_node->node, root);
	get_page(page);
	return page;

replace:
	if (page_node) {
		list_del(&page_node->list);
		page_node->nid = nid;
		rb_replace_node(&stable_node->node, &page_node->node, root);
		get_page(page);
	} else {
		rb_erase(&stable_node->node, root);
		page = nullptr;
	}
	stable_node->head = &migrate_nodes;
	list_add(&stable_node->list, stable_node->head);
	return page;
}

/* A new stable node for kpage, or NULL when an equal page is there already or no memory is left. */
struct stable_node *stable_tree_insert(struct page *kpage)
{
	unsigned long kpfn = page_to_pfn(kpage);
	int nid = get_kpfn_nid(kpfn);
	struct rb_root *root = root_stable_tree + nid;
	struct rb_node **link, *parent;
again:
	link = &root->rb_node;
	parent = nullptr;
	while (*link) {
		struct stable_node *node = rb_entry(*link, struct stable_node, node);
		struct page *tree_page = ksm::get_ksm_page(node, false);
		if (!tree_page)
			goto again;
		int ret = memcmp_pages(kpage, tree_page);
		put_page(tree_page);
		parent = *link;
		if (ret < 0)
			link = &parent->rb_left;
		else if (ret > 0)
			link = &parent->rb_right;
		else
			return nullptr; /* kpage changed since the search */
	}

	struct stable_node *node = alloc_stable_node();
	if (!node)
		return nullptr;
	INIT_HLIST_HEAD(&node->hlist);
	node->kpfn = kpfn;
	set_page_stable_node(kpage, node);
	node->nid = nid;
	rb_link_node(&node->node, parent, link);
	rb_insert_color(&node->node, root);
	return node;
}

/* An equal candidate and its referenced page; else item joins the unstable tree. */
struct rmap_item *unstable_tree_search_insert(struct rmap_item *item, struct page *page,
					      struct page **tree_pagep)
{
	int nid = get_kpfn_nid(page_to_pfn(page));
	struct rb_root *root = root_unstable_tree + nid;
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = nullptr;

	while (*link) {
		struct rmap_item *tree_item = rb_entry(*link, struct rmap_item, node);
		struct page *tree_page = get_mergeable_page(tree_item);
		if (!tree_page)
			return nullptr;
		/* The same page through a fork: nothing to merge. */
		if (page == tree_page) {
			put_page(tree_page);
			return nullptr;
		}
		int ret = memcmp_pages(page, tree_page);
		parent = *link;
		if (ret < 0) {
			put_page(tree_page);
			link = &parent->rb_left;
		} else if (ret > 0) {
			put_page(tree_page);
			link = &parent->rb_right;
		} else if (!ksm_merge_across_nodes && page_to_nid(tree_page) != nid) {
			put_page(tree_page);
			return nullptr;
		} else {
			*tree_pagep = tree_page;
			return tree_item;
		}
	}

	item->address |= UNSTABLE_FLAG;
	item->address |= ksm_scan.seqnr & SEQNR_MASK;
	item->nid = nid;
	rb_link_node(&item->node, parent, link);
	rb_insert_color(&item->node, root);
	ksm_pages_unshared++;
	return nullptr;
}

void stable_tree_append(struct rmap_item *item, struct stable_node *node)
{
	item->head = node;
	item->address |= STABLE_FLAG;
	hlist_add_head(&item->hlist, &node->hlist);
	if (item->hlist.next)
		ksm_pages_sharing++;
	else
		ksm_pages_shared++;
}

void cmp_and_merge_page(struct page *page, struct rmap_item *item)
{
	struct stable_node *stable_node = page_stable_node(page);
	if (stable_node) {
		/* Migrated to another node: its node goes off-tree and comes back into the right tree below. */
		if (!off_tree(stable_node) && get_kpfn_nid(READ_ONCE(stable_node->kpfn)) != stable_node->nid) {
			rb_erase(&stable_node->node, root_stable_tree + stable_node->nid);
			stable_node->head = &migrate_nodes;
			list_add(&stable_node->list, stable_node->head);
		}
		if (!off_tree(stable_node) && (item->address & STABLE_FLAG) && item->head == stable_node)
			return;
	}

	struct page *kpage = stable_tree_search(page);
	if (kpage == page && (item->address & STABLE_FLAG) && item->head == stable_node) {
		put_page(kpage);
		return;
	}

	remove_rmap_item_from_tree(item);

	if (kpage) {
		if (!try_to_merge_with_ksm_page(item, page, kpage)) {
			lock_page(kpage);
			stable_tree_append(item, page_stable_node(kpage));
			unlock_page(kpage);
		}
		put_page(kpage);
		return;
	}

	/* Only a page that held still since the last visit is worth a place in the unstable tree. */
	u32 checksum = calc_checksum(page);
	if (item->oldchecksum != checksum) {
		item->oldchecksum = checksum;
		return;
	}

	struct page *tree_page = nullptr;
	struct rmap_item *tree_item = unstable_tree_search_insert(item, page, &tree_page);
	if (!tree_item)
		return;
	kpage = try_to_merge_two_pages(item, page, tree_item, tree_page);
	put_page(tree_page);
	if (!kpage)
		return;
	lock_page(kpage);
	stable_node = stable_tree_insert(kpage);
	if (stable_node) {
		stable_tree_append(tree_item, stable_node);
		stable_tree_append(item, stable_node);
	}
	unlock_page(kpage);
	/* No node: an equal merged page appeared meanwhile, or memory ran out. Undo both merges. */
	if (!stable_node) {
		break_cow(tree_item);
		break_cow(item);
	}
}

/* The next page to look at and its item; NULL at the end of a full scan or when memory is short. */
struct rmap_item *scan_get_next_rmap_item(struct page **page)
{
	if (list_empty(&ksm_mm_head.mm_list))
		return nullptr;

	struct mm_slot *slot = ksm_scan.mm_slot;
	if (slot == &ksm_mm_head) {
		/* Pages still in the per-CPU LRU caches hold an extra reference that would block their merge. */
		lru_add_drain_all();
		if (!ksm_merge_across_nodes) {
			struct stable_node *node, *next;
			list_for_each_entry_safe(node, next, &migrate_nodes, list) {
				struct page *p = ksm::get_ksm_page(node, false);
				if (p)
					put_page(p);
			}
		}
		/*
		 * Every tree there is, not just those in use: going over to one
		 * tree in the middle of a scan leaves candidates in the others.
		 */
		int trees = root_unstable_tree == one_unstable_tree ? 1 : nr_node_ids;
		for (int nid = 0; nid < trees; nid++)
			root_unstable_tree[nid] = RB_ROOT;

		spin_lock(&ksm_mmlist_lock);
		slot = list_entry(slot->mm_list.next, struct mm_slot, mm_list);
		ksm_scan.mm_slot = slot;
		spin_unlock(&ksm_mmlist_lock);
		if (slot == &ksm_mm_head)
			return nullptr;
		ksm_scan.address = 0;
		ksm_scan.rmap_list = &slot->rmap_list;
	}

	for (;;) {
		struct mm_struct *mm = slot->mm;
		down_read(&mm->mmap_sem);
		struct vm_area_struct *vma = ksm::test_exit(mm) ? nullptr : find_vma(mm, ksm_scan.address);
		for (; vma; vma = vma->vm_next) {
			if (!(vma->vm_flags & VM_MERGEABLE))
				continue;
			if (ksm_scan.address < vma->vm_start)
				ksm_scan.address = vma->vm_start;
			if (!vma->anon_vma)
				ksm_scan.address = vma->vm_end;

			while (ksm_scan.address < vma->vm_end) {
				if (ksm::test_exit(mm))
					break;
				struct page *p = follow_page(vma, ksm_scan.address, FOLL_GET);
				if (!IS_ERR_OR_NULL(p) && PageAnon(p)) {
					struct rmap_item *item =
						get_next_rmap_item(slot, ksm_scan.rmap_list, ksm_scan.address);
					if (item) {
						ksm_scan.rmap_list = &item->rmap_list;
						ksm_scan.address += PAGE_SIZE;
					} else {
						put_page(p);
					}
					up_read(&mm->mmap_sem);
					*page = p;
					return item;
				}
				if (!IS_ERR_OR_NULL(p))
					put_page(p);
				ksm_scan.address += PAGE_SIZE;
			}
		}

		if (ksm::test_exit(mm)) {
			ksm_scan.address = 0;
			ksm_scan.rmap_list = &slot->rmap_list;
		}
		/* What is left of the slot's list lies in areas that went away or stopped being mergeable. */
		ksm::remove_trailing_rmap_items(slot, ksm_scan.rmap_list);

		spin_lock(&ksm_mmlist_lock);
		ksm_scan.mm_slot = list_entry(slot->mm_list.next, struct mm_slot, mm_list);
		if (ksm_scan.address == 0) {
			/* Nothing mergeable in this space any more (or it is exiting): let it go. */
			hlist_del(&slot->link);
			list_del(&slot->mm_list);
			spin_unlock(&ksm_mmlist_lock);
			ksm::free_mm_slot(slot);
			clear_bit(MMF_VM_MERGEABLE, &mm->flags);
			up_read(&mm->mmap_sem);
			mmdrop(mm);
		} else {
			up_read(&mm->mmap_sem);
			spin_unlock(&ksm_mmlist_lock);
		}

		slot = ksm_scan.mm_slot;
		if (slot == &ksm_mm_head)
			break;
		ksm_scan.address = 0;
		ksm_scan.rmap_list = &slot->rmap_list;
	}
	ksm_scan.seqnr++;
	return nullptr;
}

bool ksmd_should_run(void) { return (ksm_run & KSM_RUN_MERGE) && !list_empty(&ksm_mm_head.mm_list); }

} // namespace

namespace ksm {

void ksm_do_scan(unsigned int scan_npages)
{
	lockdep_assert_held(&ksm_thread_mutex);
	while (scan_npages-- && likely(!freezing(current))) {
		struct page *page = nullptr;
		struct rmap_item *item = scan_get_next_rmap_item(&page);
		if (!item)
			return;
		cmp_and_merge_page(page, item);
		put_page(page);
	}
}

struct mm_slot *get_mm_slot(struct mm_struct *mm)
{
	struct mm_slot *slot;
	hlist_for_each_entry(slot, &mm_slots_hash[mm_slot_bucket(mm)], link)
		if (slot->mm == mm)
			return slot;
	return nullptr;
}

void insert_mm_slot(struct mm_struct *mm, struct mm_slot *slot)
{
	slot->mm = mm;
	hlist_add_head(&slot->link, &mm_slots_hash[mm_slot_bucket(mm)]);
}

void free_mm_slot(struct mm_slot *slot) { kmem_cache_free(mm_slot_cache, slot); }

void remove_trailing_rmap_items(struct mm_slot *slot, struct rmap_item **rmap_list)
{
	(void)slot;
	while (*rmap_list) {
		struct rmap_item *item = *rmap_list;
		*rmap_list = item->rmap_list;
		remove_rmap_item_from_tree(item);
		free_rmap_item(item);
	}
}

void remove_node_from_stable_tree(struct stable_node *node)
{
	struct rmap_item *item;
	hlist_for_each_entry(item, &node->hlist, hlist) {
		if (item->hlist.next)
			ksm_pages_sharing--;
		else
			ksm_pages_shared--;
		put_anon_vma(item->anon_vma);
		item->address &= PAGE_MASK;
	}
	if (off_tree(node))
		list_del(&node->list);
	else
		rb_erase(&node->node, root_stable_tree + node->nid);
	kmem_cache_free(stable_node_cache, node);
}

/*
 * The node's page, referenced (and locked with lock_it), while it still is
 * the node's page; else the stale node is removed and NULL returned.
 * Migration writes kpfn before it changes the old page's mapping, so a
 * changed mapping seen here with an unchanged kpfn means the page was freed.
 */
struct page *get_ksm_page(struct stable_node *node, bool lock_it)
{
	void *expected_mapping = (void *)((unsigned long)node | PAGE_MAPPING_KSM);
	unsigned long kpfn;
	struct page *page;
again:
	kpfn = READ_ONCE(node->kpfn);
	page = pfn_to_page(kpfn);
	if (READ_ONCE(page->mapping) != expected_mapping)
		goto stale;
	while (!get_page_unless_zero(page)) {
		/* A zero count in the swap cache: migration has frozen it for a moment. */
		if (!PageSwapCache(page))
			goto stale;
		cpu_relax();
	}
	if (READ_ONCE(page->mapping) != expected_mapping) {
		put_page(page);
		goto stale;
	}
	if (lock_it) {
		lock_page(page);
		if (READ_ONCE(page->mapping) != expected_mapping) {
			unlock_page(page);
			put_page(page);
			goto stale;
		}
	}
	return page;
stale:
	smp_rmb();
	if (READ_ONCE(node->kpfn) != kpfn)
		goto again;
	remove_node_from_stable_tree(node);
	return nullptr;
}

/* Gives addr a private copy if a merged page is mapped there. Called with mmap_sem held. */
int break_ksm(struct vm_area_struct *vma, unsigned long addr)
{
	lockdep_assert_held(&vma->vm_mm->mmap_sem);
	int ret = 0;
	do {
		struct page *page = follow_page(vma, addr, FOLL_GET | FOLL_MIGRATION | FOLL_REMOTE);
		if (IS_ERR_OR_NULL(page))
			break;
		if (PageKsm(page))
			ret = handle_mm_fault(vma, addr, FAULT_FLAG_WRITE | FAULT_FLAG_REMOTE);
		else
			ret = VM_FAULT_WRITE;
		put_page(page);
	} while (!(ret & (VM_FAULT_WRITE | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_OOM)));
	return (ret & VM_FAULT_OOM) ? -ENOMEM : 0;
}

} // namespace ksm

extern "C" {

int ksm_scan_thread(void *nothing)
{
	(void)nothing;
	set_freezable();
	set_user_nice(current, 5);

	while (!kthread_should_stop()) {
		mutex_lock(&ksm_thread_mutex);
		ksm::wait_while_offlining();
		if (ksmd_should_run())
			ksm::ksm_do_scan(ksm_thread_pages_to_scan);
		mutex_unlock(&ksm_thread_mutex);

		try_to_freeze();

		if (ksmd_should_run()) {
			schedule_timeout_interruptible((long)msecs_to_jiffies(ksm_thread_sleep_millisecs));
		} else {
			wait_event_interruptible(ksm_thread_wait,
						 ksmd_should_run() || kthread_should_stop() || freezing(current));
		}
	}
	return 0;
}

int rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc)
{
	int ret = SWAP_AGAIN;

	VM_BUG_ON_PAGE(!PageKsm(page), page);
	VM_BUG_ON_PAGE(!PageLocked(page), page);

	struct stable_node *stable_node = page_stable_node(page);
	if (!stable_node)
		return ret;

	/* First the spaces ksmd merged the page into, then the children forked from them since. */
	for (int search_new_forks = 0; search_new_forks < 2; search_new_forks++) {
		struct rmap_item *item;
		hlist_for_each_entry(item, &stable_node->hlist, hlist) {
			struct anon_vma *anon_vma = item->anon_vma;
			unsigned long addr = item->address & PAGE_MASK;
			struct anon_vma_chain *vmac;

			anon_vma_lock_read(anon_vma);
			anon_vma_interval_tree_foreach(vmac, &anon_vma->rb_root, 0, ULONG_MAX) {
				struct vm_area_struct *vma = vmac->vma;
				if (addr < vma->vm_start || addr >= vma->vm_end)
					continue;
				if ((item->mm == vma->vm_mm) == (search_new_forks != 0))
					continue;
				if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
					continue;
				ret = rwc->rmap_one(page, vma, addr, rwc->arg);
				if (ret != SWAP_AGAIN || (rwc->done && rwc->done(page))) {
					anon_vma_unlock_read(anon_vma);
					return ret;
				}
			}
			anon_vma_unlock_read(anon_vma);
		}
	}
	return ret;
}

void ksm_migrate_page(struct page *newpage, struct page *oldpage)
{
	struct stable_node *stable_node = page_stable_node(newpage);
	if (stable_node) {
		stable_node->kpfn = page_to_pfn(newpage);
		/* get_ksm_page reads the mapping first and kpfn again: kpfn must be seen moved first. */
		smp_wmb();
		set_page_stable_node(oldpage, nullptr);
	}
}

struct page *ksm_might_need_to_copy(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	struct anon_vma *anon_vma = page_anon_vma_of(page);

	if (PageKsm(page)) {
		if (page_stable_node(page) && !(ksm_run & KSM_RUN_UNMERGE))
			return page;
	} else if (!anon_vma) {
		return page;
	} else if (vma->anon_vma && anon_vma->root == vma->anon_vma->root &&
		   page->index == linear_page_index(vma, address)) {
		return page;
	}
	/* The fault reports the read error itself. */
	if (!PageUptodate(page))
		return page;

	struct page *new_page = alloc_pages_vma(GFP_HIGHUSER_MOVABLE, 0, vma, address, numa_node_id(), false);
	if (new_page) {
		copy_page(page_address(new_page), page_address(page));
		SetPageDirty(new_page);
		__SetPageUptodate(new_page);
		__SetPageLocked(new_page);
	}
	return new_page;
}

} // extern "C"
