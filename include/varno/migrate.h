/*
 * Page migration: moving the contents and identity of an in-use page to
 * another physical page. Callers isolate the pages to move onto a list
 * (linked through page->lru) and hand it to migrate_pages with a callback
 * that supplies each target page.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock_types.h>
#include <varno/migrate_mode.h>
#include <asm/pgtable.h>

struct page;
struct address_space;
struct buffer_head;
struct mm_struct;
struct vm_area_struct;
struct task_struct;

/* Why pages are moved (traced; MR_MEMORY_FAILURE also poisons the freed page). */
enum migrate_reason {
	MR_COMPACTION = 0,
	MR_MEMORY_FAILURE = 1,
	MR_MEMORY_HOTPLUG = 2,
	MR_SYSCALL = 3,
	MR_MEMPOLICY_MBIND = 4,
	MR_NUMA_MISPLACED = 5,
	MR_CMA = 6,
	MR_TYPES = 7,
};

/*
 * Isolation-mode word shared with LRU isolation and movable-page owners:
 * bit 0x4 asynchronous migration, bit 0x8 unevictable pages may be isolated.
 */
typedef unsigned int isolate_mode_t;

/*
 * Supplies the target of page (NULL: none). When result is non-NULL,
 * *result may be pointed at an int that receives the outcome for this page:
 * the new node on success, a negative error otherwise.
 */
typedef struct page *new_page_t(struct page *page, unsigned long priv, int **result);
/* Takes back a target page that was not used. */
typedef void free_page_t(struct page *page, unsigned long priv);

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Migrates the pages of from. Returns the number of pages not migrated
 * (0: all), or -ENOMEM when get_new_page had no target. Pages left on from
 * must be put back with putback_movable_pages. Without put_new_page an
 * unused target is released with one reference drop.
 */
int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page, unsigned long priv,
		  enum migrate_mode mode, int reason);
/* Returns every isolated page of l to where it came from (LRU, hugetlb active list, owner). */
void putback_movable_pages(struct list_head *l);
/* The owner's putback_page, then PG_isolated cleared (page locked). */
void putback_movable_page(struct page *page);
/* Isolates a non-LRU movable page through its owner; keeps a reference on success. */
bool isolate_movable_page(struct page *page, isolate_mode_t mode);

/* The generic migratepage operation of pages without buffers (mapping NULL: anonymous). */
int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, enum migrate_mode mode);
/* The migratepage operation of buffer-backed pages. */
int buffer_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
			enum migrate_mode mode);
/*
 * Takes a reference on and locks every buffer of the page; in MIGRATE_ASYNC
 * only by try-lock, and a buffer already locked undoes it all: false.
 */
bool buffer_migrate_lock_buffers(struct buffer_head *head, enum migrate_mode mode);
/* Whether a buffer of the page is referenced or dirty, so that the page must stay. */
bool page_buffers_held(struct buffer_head *head);
/* Switches page's place in mapping (or, for mapping NULL, its anonymous identity) to newpage. */
int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page,
			      struct buffer_head *head, enum migrate_mode mode, int extra_count);
int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page);
/* Copies the data and the state flags of page to newpage. */
void migrate_page_copy(struct page *newpage, struct page *page);

/* Replaces the migration entries that point at old by entries for new. */
void remove_migration_ptes(struct page *old, struct page *newpage, bool locked);
/* The fault path met a migration entry: wait for the end of the migration. */
void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address);
void migration_entry_wait_huge(struct vm_area_struct *vma, struct mm_struct *mm, pte_t *pte);
void __migration_entry_wait(struct mm_struct *mm, pte_t *ptep, spinlock_t *ptl);

/* Drains every CPU's LRU addition batches so recent pages can be isolated; 0. */
int migrate_prep(void);
/* The same for this CPU only; 0. */
int migrate_prep_local(void);
/* Is the page mapped by this huge pmd locked for migration? */
bool pmd_trans_migrating(pmd_t pmd);

/* NUMA balancing: move page (a reference is consumed) to node; 1 if moved. */
int migrate_misplaced_page(struct page *page, struct vm_area_struct *vma, int node);
/* Target allocators of move_pages (private: the chunk) and NUMA balancing (data: the node). */
struct page *alloc_misplaced_dst_page(struct page *page, unsigned long data, int **result);
/* The query form of move_pages: the node of each page (or -EFAULT/-ENOENT) into status. */
int do_pages_stat(struct mm_struct *mm, unsigned long nr_pages, const void __user *const __user *pages,
		  int __user *status);
long sys_move_pages(pid_t pid, unsigned long nr_pages, const void __user *const __user *pages,
		    const int __user *nodes, int __user *status, int flags);

#ifdef __cplusplus
}
#endif
