/*
 * The reverse map's structures: anon_vma trees and their chains, and the
 * map counts kept whenever a user pte starts or stops mapping a page.
 *
 * An area may adopt an existing anon_vma instead of making its own only
 * when that anon_vma's degree is below 2, so that a long fork chain of
 * processes does not pile every page of every generation into one tree.
 */
#include <varno/rmap.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/memcontrol.h>
#include <varno/mmzone.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/vmstat.h>
#include "rmap_internal.h"

static struct kmem_cache *anon_vma_cachep;
static struct kmem_cache *anon_vma_chain_cachep;

namespace {

struct anon_vma *anon_vma_alloc(void)
{
	struct anon_vma *anon_vma = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);

	if (anon_vma) {
		atomic_set(&anon_vma->refcount, 1);
		anon_vma->degree = 1;
		anon_vma->parent = anon_vma;
		anon_vma->root = anon_vma;
	}
	return anon_vma;
}

/*
 * A reader of page_lock_anon_vma_read may hold the root's lock without a
 * reference: cycle the lock so that it has let go before the object is
 * reused (the cache keeps it an anon_vma until a grace period passes).
 */
void anon_vma_free(struct anon_vma *anon_vma)
{
	if (rwsem_is_locked(&anon_vma->root->rwsem)) {
		anon_vma_lock_write(anon_vma);
		anon_vma_unlock_write(anon_vma);
	}
	kmem_cache_free(anon_vma_cachep, anon_vma);
}

struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

void anon_vma_chain_free(struct anon_vma_chain *avc)
{
	kmem_cache_free(anon_vma_chain_cachep, avc);
}

void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *anon_vma)
{
	avc->vma = vma;
	avc->anon_vma = anon_vma;
	list_add(&avc->same_vma, &vma->anon_vma_chain);
	anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

/* Switches the held root lock to anon_vma's root; the held one (or NULL) is returned in its place. */
struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *anon_vma)
{
	struct anon_vma *new_root = anon_vma->root;

	if (new_root != root) {
		if (WARN_ON_ONCE(root))
			up_write(&root->rwsem);
		root = new_root;
		down_write(&root->rwsem);
	}
	return root;
}

void unlock_anon_vma_root(struct anon_vma *root)
{
	if (root)
		up_write(&root->rwsem);
}

void anon_vma_ctor(void *data)
{
	struct anon_vma *anon_vma = (struct anon_vma *)data;

	init_rwsem(&anon_vma->rwsem);
	atomic_set(&anon_vma->refcount, 0);
	anon_vma->rb_root = RB_ROOT;
}

} // namespace

extern "C" {

void __init anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_DESTROY_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 8,
						  SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

/* The first anonymous page of an area: find or make its anon_vma. */
int __anon_vma_prepare(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;

	struct anon_vma *anon_vma = find_mergeable_anon_vma(vma);
	struct anon_vma *allocated = nullptr;
	if (!anon_vma) {
		anon_vma = anon_vma_alloc();
		if (!anon_vma) {
			anon_vma_chain_free(avc);
			return -ENOMEM;
		}
		allocated = anon_vma;
	}

	anon_vma_lock_write(anon_vma);
	spin_lock(&mm->page_table_lock);
	if (!vma->anon_vma) {
		vma->anon_vma = anon_vma;
		anon_vma_chain_link(vma, avc, anon_vma);
		/* A new root ends at 2: its area and its own parent link. */
		anon_vma->degree++;
		allocated = nullptr;
		avc = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	anon_vma_unlock_write(anon_vma);

	/* Another fault of this area published its anon_vma first. */
	if (allocated)
		put_anon_vma(allocated);
	if (avc)
		anon_vma_chain_free(avc);
	return 0;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma *root = nullptr;
	struct anon_vma_chain *pavc;

	/* Oldest first: dst's list ends in src's order. */
	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
		if (unlikely(!avc)) {
			unlock_anon_vma_root(root);
			root = nullptr;
			avc = anon_vma_chain_alloc(GFP_KERNEL);
			if (!avc)
				goto enomem_failure;
		}
		struct anon_vma *anon_vma = pavc->anon_vma;
		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_chain_link(dst, avc, anon_vma);

		/* Adopt an anon_vma that no area and at most one child use. */
		if (!dst->anon_vma && anon_vma != src->anon_vma && anon_vma->degree < 2)
			dst->anon_vma = anon_vma;
	}
	if (dst->anon_vma)
		dst->anon_vma->degree++;
	unlock_anon_vma_root(root);
	return 0;

enomem_failure:
	/* unlink_anon_vmas must not count dst's anon_vma: it was never added to its degree. */
	dst->anon_vma = nullptr;
	unlink_anon_vmas(dst);
	return -ENOMEM;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;

	/* Drop the parent's anon_vma inherited with the copy of the area. */
	vma->anon_vma = nullptr;
	int error = anon_vma_clone(vma, pvma);
	if (error)
		return error;
	if (vma->anon_vma)
		return 0;

	struct anon_vma *anon_vma = anon_vma_alloc();
	if (!anon_vma)
		goto out_error;
	{
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (!avc)
			goto out_error_free_anon_vma;

		/* The child holds a reference on the root, which outlives it. */
		anon_vma->root = pvma->anon_vma->root;
		anon_vma->parent = pvma->anon_vma;
		get_anon_vma(anon_vma->root);
		vma->anon_vma = anon_vma;
		anon_vma_lock_write(anon_vma);
		anon_vma_chain_link(vma, avc, anon_vma);
		anon_vma->parent->degree++;
		anon_vma_unlock_write(anon_vma);
	}
	return 0;

out_error_free_anon_vma:
	put_anon_vma(anon_vma);
out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc, *next;
	struct anon_vma *root = nullptr;

	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;

		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_interval_tree_remove(avc, &anon_vma->rb_root);

		/* Still used by another area: only this link goes. */
		if (!RB_EMPTY_ROOT(&anon_vma->rb_root)) {
			list_del(&avc->same_vma);
			anon_vma_chain_free(avc);
			continue;
		}
		/* The anon_vma dies in the second pass; its parent loses a child. */
		anon_vma->parent->degree--;
	}
	if (vma->anon_vma)
		vma->anon_vma->degree--;
	unlock_anon_vma_root(root);

	/* Freeing may take the root's lock: outside it. */
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;

		put_anon_vma(anon_vma);
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
}

void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;

	anon_vma_free(anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

struct anon_vma *page_get_anon_vma(struct page *page)
{
	struct anon_vma *anon_vma = nullptr;

	rcu_read_lock();
	anon_vma = page_anon_vma_of(page);
	if (!anon_vma || !page_mapped(page)) {
		anon_vma = nullptr;
		goto out;
	}
	if (!anon_vma_tryget(anon_vma)) {
		anon_vma = nullptr;
		goto out;
	}
	/* Unmapped meanwhile: the anon_vma may already be someone else's. */
	if (!page_mapped(page)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return nullptr;
	}
out:
	rcu_read_unlock();
	return anon_vma;
}

struct anon_vma *page_lock_anon_vma_read(struct page *page)
{
	struct anon_vma *anon_vma;

	rcu_read_lock();
	anon_vma = page_anon_vma_of(page);
	if (!anon_vma || !page_mapped(page)) {
		rcu_read_unlock();
		return nullptr;
	}

	struct anon_vma *root = READ_ONCE(anon_vma->root);
	if (down_read_trylock(&root->rwsem)) {
		/* Mapped still: the anon_vma cannot go while we hold its root. */
		if (!page_mapped(page)) {
			up_read(&root->rwsem);
			anon_vma = nullptr;
		}
		rcu_read_unlock();
		return anon_vma;
	}

	/* Block for the lock, pinning the anon_vma with a reference meanwhile. */
	if (!anon_vma_tryget(anon_vma)) {
		rcu_read_unlock();
		return nullptr;
	}
	if (!page_mapped(page)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return nullptr;
	}
	rcu_read_unlock();
	anon_vma_lock_read(anon_vma);

	if (atomic_dec_and_test(&anon_vma->refcount)) {
		/* The last reference was ours: nobody else may use it now. */
		anon_vma_unlock_read(anon_vma);
		__put_anon_vma(anon_vma);
		return nullptr;
	}
	return anon_vma;
}

void page_unlock_anon_vma_read(struct anon_vma *anon_vma)
{
	anon_vma_unlock_read(anon_vma);
}

} // extern "C"

namespace {

bool page_is_ksm(struct page *page)
{
	return ((unsigned long)compound_head(page)->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_KSM;
}

} // namespace

extern "C" {

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound)
{
	do_page_add_anon_rmap(page, vma, address, compound ? RMAP_COMPOUND : 0);
}

void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int flags)
{
	bool compound = flags & RMAP_COMPOUND;
	bool first;

	if (compound) {
		first = atomic_inc_return(compound_mapcount_ptr(page)) == 0;
		if (first)
			inc_node_page_state(page, NR_ANON_THPS);
	} else {
		first = atomic_inc_return(&page->_mapcount) == 0;
	}
	if (!first)
		return;
	inc_node_page_state(page, NR_ANON_MAPPED);
	if (!page_is_ksm(page))
		__page_set_anon_rmap(page, vma, address, flags & RMAP_EXCLUSIVE);
}

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound)
{
	if (!compound)
		return page_add_new_anon_rmap_small(page, vma, address);
	__SetPageSwapBacked(page);
	atomic_set(compound_mapcount_ptr(page), 0);
	inc_node_page_state(page, NR_ANON_THPS);
	inc_node_page_state(page, NR_ANON_MAPPED);
	__page_set_anon_rmap(page, vma, address, true);
}

/* The group lock keeps the group's mapped count with the page while a charge moves. */
void page_add_file_rmap(struct page *page, bool compound)
{
	lock_page_memcg(page);
	if (atomic_inc_and_test(&page->_mapcount)) {
		inc_node_page_state(page, NR_FILE_MAPPED);
		mem_cgroup_inc_page_stat(page, MEM_CGROUP_STAT_FILE_MAPPED);
	}
	unlock_page_memcg(page);
}

void page_remove_rmap(struct page *page, bool compound)
{
	if (!PageAnon(page)) {
		if (page_is_hugetlb(page)) {
			atomic_dec(compound_mapcount_ptr(compound_head(page)));
			return;
		}
		lock_page_memcg(page);
		const bool last = atomic_add_return(-1, &page->_mapcount) < 0;
		if (last) {
			dec_node_page_state(page, NR_FILE_MAPPED);
			mem_cgroup_dec_page_stat(page, MEM_CGROUP_STAT_FILE_MAPPED);
		}
		unlock_page_memcg(page);
		/* Outside the group lock: it takes the LRU lock. */
		if (last && unlikely(PageMlocked(page)))
			clear_page_mlock(page);
		return;
	}

	/* A mapping of the compound page as a whole: a huge-pool page is no transparent huge page. */
	if (compound) {
		if (atomic_add_return(-1, compound_mapcount_ptr(page)) < 0 && !page_is_hugetlb(page))
			dec_node_page_state(page, NR_ANON_THPS);
		return;
	}
	if (atomic_add_return(-1, &page->_mapcount) >= 0)
		return;
	/* The anon mapping stays: the page may still be found through it until freed. */
	dec_node_page_state(page, NR_ANON_MAPPED);
	if (unlikely(PageMlocked(page)))
		clear_page_mlock(page);
}

void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma)
{
	struct anon_vma *anon_vma = vma->anon_vma;

	page = compound_head(page);
	BUG_ON(!anon_vma);
	WRITE_ONCE(page->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
}

void hugepage_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(!vma->anon_vma);
	if (atomic_inc_and_test(compound_mapcount_ptr(page)))
		__page_set_anon_rmap(page, vma, address, false);
}

void hugepage_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
	BUG_ON(address < vma->vm_start || address >= vma->vm_end);
	atomic_set(compound_mapcount_ptr(page), 0);
	__page_set_anon_rmap(page, vma, address, true);
}

bool is_vma_temporary_stack(struct vm_area_struct *vma)
{
	const unsigned long exec_stack = VM_STACK_INCOMPLETE_SETUP;

	if ((vma->vm_flags & VM_GROWSDOWN) == 0)
		return false;
	return (vma->vm_flags & exec_stack) == exec_stack;
}

} // extern "C"
