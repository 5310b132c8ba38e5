/*
 * The reverse map: from a physical page to the user ptes that map it.
 *
 * Anonymous pages point (page->mapping, low bit set) at an anon_vma; every
 * area that may hold pages of that anon_vma is linked to it through one
 * anon_vma_chain in the anon_vma's interval tree, keyed by the area's page
 * offsets. The anon_vmas of a process family form a tree whose root's
 * rwsem guards the whole tree. Map counts (_mapcount) start at -1.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/list.h>
#include <varno/rbtree.h>
#include <varno/rwsem.h>
#include <varno/mm.h>
#include <varno/mm_space.h>

struct mem_cgroup;

struct anon_vma {
	struct anon_vma *root;      /* root of the tree; a root points to itself */
	struct rw_semaphore rwsem;  /* used in the root only */
	/*
	 * 1 while a chain is in rb_root, plus one per child for its root,
	 * plus short-lived references of the lock-free lookups.
	 */
	atomic_t refcount;
	/* Areas whose anon_vma is this one, plus children whose parent it is. */
	unsigned degree;
	struct anon_vma *parent;    /* the anon_vma this one was forked from */
	struct rb_root rb_root;     /* interval tree of anon_vma_chain by page offset */
};

/* One link between one area and one anon_vma. */
struct anon_vma_chain {
	struct vm_area_struct *vma;
	struct anon_vma *anon_vma;
	struct list_head same_vma;  /* in the area's anon_vma_chain list */
	struct rb_node rb;          /* in the anon_vma's interval tree */
	unsigned long rb_subtree_last;
};

/* Flags of do_page_add_anon_rmap. */
#define RMAP_EXCLUSIVE 0x01  /* the page is private to this area */
#define RMAP_COMPOUND  0x02  /* map the compound page as a whole */

/* Results of the walks and of unmapping. */
#define SWAP_SUCCESS 0
#define SWAP_AGAIN   1
#define SWAP_FAIL    2
#define SWAP_MLOCK   3
#define SWAP_LZFREE  4

/* Modes of try_to_unmap. */
enum ttu_flags {
	TTU_UNMAP = 1,
	TTU_MIGRATION = 2,
	TTU_MUNLOCK = 4,
	TTU_LZFREE = 8,
	TTU_SPLIT_HUGE_PMD = 16,
	TTU_IGNORE_MLOCK = (1 << 8),
	TTU_IGNORE_ACCESS = (1 << 9),
	TTU_IGNORE_HWPOISON = (1 << 10),
	TTU_BATCH_FLUSH = (1 << 11),
	TTU_RMAP_LOCKED = (1 << 12),
};

/* A walk over every mapping of one page. */
struct rmap_walk_control {
	void *arg;
	int (*rmap_one)(struct page *page, struct vm_area_struct *vma, unsigned long addr, void *arg);
	int (*done)(struct page *page);
	struct anon_vma *(*anon_lock)(struct page *page);
	bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

static inline void anon_vma_lock_write(struct anon_vma *anon_vma) { down_write(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma) { up_write(&anon_vma->root->rwsem); }
static inline void anon_vma_lock_read(struct anon_vma *anon_vma) { down_read(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma) { up_read(&anon_vma->root->rwsem); }

static inline void get_anon_vma(struct anon_vma *anon_vma) { atomic_inc(&anon_vma->refcount); }

/*
 * The page is mapped by at least one pte; a page of a compound page, the
 * tail ones too, when the compound page is mapped as a whole (through its
 * head) or any of its pages is.
 */
static inline bool page_mapped(struct page *page)
{
	if (atomic_read(&page->_mapcount) >= 0)
		return true;
	if (!PageCompound(page))
		return false;
	page = compound_head(page);
	if (atomic_read(compound_mapcount_ptr(page)) >= 0)
		return true;
	for (unsigned long i = 0; i < compound_nr(page); i++)
		if (atomic_read(&page[i]._mapcount) >= 0)
			return true;
	return false;
}

/* A copied pte maps the page once more (fork's copy of the page tables). */
static inline void page_dup_rmap(struct page *page, bool compound)
{
	atomic_inc(compound ? compound_mapcount_ptr(page) : &page->_mapcount);
}

/* The anon_vma of an anonymous page that is not a merged one, or NULL. */
static inline struct anon_vma *page_anon_vma_of(struct page *page)
{
	unsigned long mapping = (unsigned long)compound_head(page)->mapping;

	if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
		return nullptr;
	return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

/* Page offset of address in vma's object. */
static inline pgoff_t linear_page_index(struct vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

#ifdef __cplusplus
extern "C" {
#endif
void anon_vma_init(void);
/* The first anon_vma of an area: anon_vma_prepare's slow path. */
int __anon_vma_prepare(struct vm_area_struct *vma);
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);
struct anon_vma *page_get_anon_vma(struct page *page);
struct anon_vma *page_lock_anon_vma_read(struct page *page);
void page_unlock_anon_vma_read(struct anon_vma *anon_vma);

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound);
void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int flags);
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound);
void page_add_file_rmap(struct page *page, bool compound);
void page_remove_rmap(struct page *page, bool compound);
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma);
void hugepage_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void hugepage_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);
/*
 * The entry at address in mm for a page of page's kind, and the lock that
 * guards it (not taken): a huge page's pmd or pud entry under that table's
 * huge-page lock, else the pte (mapped: released with pte_unmap_unlock).
 * NULL where no table holds one.
 */
pte_t *page_entry_of(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp);
pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address,
			    spinlock_t **ptlp, int sync);
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);
bool is_vma_temporary_stack(struct vm_area_struct *vma);

int rmap_walk(struct page *page, struct rmap_walk_control *rwc);
int rmap_walk_locked(struct page *page, struct rmap_walk_control *rwc);
int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags);
int page_mkclean(struct page *page);
int try_to_unmap(struct page *page, enum ttu_flags flags);
int try_to_munlock(struct page *page);
void try_to_unmap_flush(void);
void try_to_unmap_flush_dirty(void);
void flush_tlb_batched_pending(struct mm_struct *mm);

/* The anon_vma interval trees (kept by the area code). */
void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
							 unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
							unsigned long last);
/* A neighbour's anon_vma that vma may share, or NULL (the area code). */
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
#ifdef __cplusplus
}
#endif

/* Every anonymous fault asks; nearly always the area has its anon_vma already. */
static inline int anon_vma_prepare(struct vm_area_struct *vma)
{
	if (likely(vma->anon_vma))
		return 0;
	return __anon_vma_prepare(vma);
}

static inline void put_anon_vma(struct anon_vma *anon_vma)
{
	if (atomic_dec_and_test(&anon_vma->refcount))
		__put_anon_vma(anon_vma);
}

#define anon_vma_interval_tree_foreach(avc, root, start, last)                          \
	for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc;             \
	     avc = anon_vma_interval_tree_iter_next(avc, start, last))
