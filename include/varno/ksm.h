/*
 * Same-page merging: anonymous pages with identical contents, in areas
 * their programs marked mergeable, come to share one write-protected page
 * that a write takes apart again through the ordinary copy-on-write fault.
 * The "ksmd" thread finds and merges them; mm/ksm.cpp holds the scanner and
 * its trees, mm/ksm_control.cpp the knobs, registration and hot-remove.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/rbtree.h>
#include <varno/mm_space.h>
#include <varno/page-flags.h>

struct page;
struct vm_area_struct;
struct rmap_walk_control;
struct anon_vma;

/* Bits of ksm_run. */
#define KSM_RUN_STOP    0UL
#define KSM_RUN_MERGE   1UL
#define KSM_RUN_UNMERGE 2UL
#define KSM_RUN_OFFLINE 4UL
/* The bit of ksm_run that hot-remove's waiters wait on. */
#define KSM_RUN_OFFLINE_BIT 2

/* Low bits of rmap_item::address. */
#define SEQNR_MASK    0x0ffUL
#define UNSTABLE_FLAG 0x100UL
#define STABLE_FLAG   0x200UL

struct rmap_item;

/* One registered address space. */
struct mm_slot {
	struct hlist_node link;      /* in mm_slots_hash */
	struct list_head mm_list;    /* in the scan list headed by ksm_mm_head */
	struct rmap_item *rmap_list; /* the items, in ascending address order */
	struct mm_struct *mm;        /* held by an mm_count reference */
};

/* One merged page. */
struct stable_node {
	union {
		struct rb_node node; /* in its tree */
		struct {
			struct list_head *head; /* &migrate_nodes while off the trees */
			struct list_head list;  /* in migrate_nodes */
		};
	};
	struct hlist_head hlist; /* the rmap_items sharing the page */
	unsigned long kpfn;
	int nid;
};

/* One scanned page address. */
struct rmap_item {
	struct rmap_item *rmap_list;
	union {
		struct anon_vma *anon_vma; /* referenced, while on a stable node */
		int nid;                   /* the unstable tree it is in */
	};
	struct mm_struct *mm;
	unsigned long address; /* page address, flags in the low bits */
	u32 oldchecksum;
	union {
		struct rb_node node; /* in an unstable tree */
		struct {
			struct stable_node *head;
			struct hlist_node hlist;
		};
	};
};

/* The scanner's cursor. */
struct ksm_scan {
	struct mm_slot *mm_slot;
	unsigned long address;
	struct rmap_item **rmap_list;
	unsigned long seqnr; /* full scans completed */
};

/* A page is a merged one while its mapping holds its stable node with both low bits set. */
static inline bool PageKsm(const struct page *page)
{
	return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_KSM;
}

/* The stable node of a merged page; NULL for a page merged before its node exists. */
static inline struct stable_node *page_stable_node(const struct page *page)
{
	return PageKsm(page) ? (struct stable_node *)((unsigned long)page->mapping & ~PAGE_MAPPING_FLAGS)
			     : nullptr;
}

static inline void set_page_stable_node(struct page *page, struct stable_node *stable_node)
{
	page->mapping = (struct address_space *)((unsigned long)stable_node | PAGE_MAPPING_KSM);
}

#ifdef __cplusplus
extern "C" {
#endif
extern unsigned long ksm_run;
extern unsigned int ksm_thread_pages_to_scan;
extern unsigned int ksm_thread_sleep_millisecs;
extern unsigned int ksm_merge_across_nodes;
extern int ksm_nr_node_ids;
extern unsigned long ksm_pages_shared;
extern unsigned long ksm_pages_sharing;
extern unsigned long ksm_pages_unshared;
extern unsigned long ksm_rmap_items;
extern struct ksm_scan ksm_scan;

int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags);
int __ksm_enter(struct mm_struct *mm);
void __ksm_exit(struct mm_struct *mm);
int unmerge_ksm_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end);

int ksm_scan_thread(void *nothing);
int rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc);
void ksm_migrate_page(struct page *newpage, struct page *oldpage);
struct page *ksm_might_need_to_copy(struct page *page, struct vm_area_struct *vma, unsigned long address);
#ifdef __cplusplus
}
#endif

/* Fork: a child of a registered address space is registered too. */
static inline int ksm_fork(struct mm_struct *mm, struct mm_struct *oldmm)
{
	if (test_bit(MMF_VM_MERGEABLE, &oldmm->flags))
		return __ksm_enter(mm);
	return 0;
}

/* The last user of the address space goes. */
static inline void ksm_exit(struct mm_struct *mm)
{
	if (test_bit(MMF_VM_MERGEABLE, &mm->flags))
		__ksm_exit(mm);
}
