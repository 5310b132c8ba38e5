/*
 * Huge pages: the per-size pools (hstate), reservations (resv_map,
 * file_region, hugepage_subpool), the huge-page fault and page-table
 * operations, and the glue hugetlbfs and the architecture share.
 *
 * A pool page is a compound page whose destructor is free_huge_page: it
 * returns to its pool, never straight to the page allocator, when its last
 * reference goes. Every count, list and cursor of every pool is guarded by
 * hugetlb_lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/kref.h>
#include <varno/spinlock.h>
#include <varno/nodemask.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/fs.h>
#include <asm/page.h>
#include <asm/hugetlb.h>

struct file;
struct inode;
struct mmu_gather;
struct seq_file;
struct address_space;
struct user_struct;

/* Two sizes at most: 2 MiB and, where the processor has them, 1 GiB. */
#define HUGE_MAX_HSTATE 2
#define HSTATE_NAME_LEN 32
/* Per-node arrays are sized for every possible node. */
#define HUGETLB_MAX_NODES 64

struct hstate {
	int next_nid_to_alloc;
	int next_nid_to_free;
	unsigned int order;
	unsigned long mask;
	unsigned long max_huge_pages;
	unsigned long nr_huge_pages;
	unsigned long free_huge_pages;
	unsigned long resv_huge_pages;
	unsigned long surplus_huge_pages;
	unsigned long nr_overcommit_huge_pages;
	struct list_head hugepage_activelist;
	struct list_head hugepage_freelists[HUGETLB_MAX_NODES];
	unsigned int nr_huge_pages_node[HUGETLB_MAX_NODES];
	unsigned int free_huge_pages_node[HUGETLB_MAX_NODES];
	unsigned int surplus_huge_pages_node[HUGETLB_MAX_NODES];
	char name[HSTATE_NAME_LEN];
};

/* Written into the first bytes of a gigantic page taken from boot memory. */
struct huge_bootmem_page {
	struct list_head list;
	struct hstate *hstate;
};

/* One range [from, to) of huge-page indices; from == to is a placeholder. */
struct file_region {
	struct list_head link;
	long from;
	long to;
};

/*
 * Sorted, non-overlapping ranges of huge-page indices. For a file (shared
 * mappings): indices reserved or in the page cache. For a private mapping:
 * indices whose reservation was consumed.
 */
struct resv_map {
	struct kref refs;
	spinlock_t lock;
	struct list_head regions;
	long adds_in_progress;
	struct list_head region_cache;
	long region_cache_count;
};

/* The size limits of one hugetlbfs mount. */
struct hugepage_subpool {
	spinlock_t lock;
	long count;
	long max_hpages;   /* -1: no maximum */
	long used_hpages;  /* pages in use or reserved (weighed against the maximum, if any) */
	struct hstate *hstate;
	long min_hpages;   /* -1: no minimum */
	long rsv_hpages;   /* part of the minimum reserved, not handed out */
};

enum vma_resv_mode {
	VMA_NEEDS_RESV = 0,
	VMA_COMMIT_RESV = 1,
	VMA_END_RESV = 2,
	VMA_ADD_RESV = 3,
};

/* Flags in the low bits of a private huge mapping's vm_private_data. */
#define HPAGE_RESV_OWNER    (1UL << 0)
#define HPAGE_RESV_UNMAPPED (1UL << 1)
#define HPAGE_RESV_MASK     (HPAGE_RESV_OWNER | HPAGE_RESV_UNMAPPED)

/* hugetlb_file_setup's creat_flags. */
#define HUGETLB_SHMFS_INODE     1
#define HUGETLB_ANONHUGE_INODE  2

#ifdef __cplusplus
extern "C" {
#endif

extern struct hstate hstates[HUGE_MAX_HSTATE];
extern int hugetlb_max_hstate;
extern unsigned int default_hstate_idx;
extern spinlock_t hugetlb_lock;
extern unsigned int minimum_order;
extern int hugepages_treat_as_movable;
extern int sysctl_hugetlb_shm_group;
extern struct mutex *hugetlb_fault_mutex_table;
extern int num_fault_mutexes;
extern const struct vm_operations_struct hugetlb_vm_ops;

/* Pools (mm/hugetlb_pool.cpp). */
void hugetlb_add_hstate(unsigned int order);
void hugetlb_bad_size(void);
struct hstate *size_to_hstate(unsigned long size);
int alloc_fresh_huge_page(struct hstate *h, nodemask_t *nodes_allowed);
struct page *__alloc_buddy_huge_page(struct hstate *h, struct vm_area_struct *vma,
				     unsigned long addr, int nid);
struct page *alloc_huge_page_node(struct hstate *h, int nid);
struct page *dequeue_huge_page_node(struct hstate *h, int nid);
int free_pool_huge_page(struct hstate *h, nodemask_t *nodes_allowed, bool acct_surplus);
void free_huge_page(struct page *page);
void update_and_free_page(struct hstate *h, struct page *page);
void prep_new_huge_page(struct hstate *h, struct page *page, int nid);
void prep_compound_gigantic_page(struct page *page, unsigned int order);
unsigned long set_max_huge_pages(struct hstate *h, unsigned long count, nodemask_t *nodes_allowed);
int dissolve_free_huge_pages(unsigned long start_pfn, unsigned long end_pfn);
int dequeue_hwpoisoned_huge_page(struct page *hpage);
bool isolate_huge_page(struct page *page, struct list_head *list);
void putback_active_hugepage(struct page *page);
int PageHuge(struct page *page);
int PageHeadHuge(struct page *page_head);
bool page_huge_active(struct page *page);
void set_page_huge_active(struct page *page);
void clear_page_huge_active(struct page *page);
int hugetlb_init(void);

/* Reservations (mm/hugetlb_resv.cpp, mm/hugetlb_region.cpp). */
long region_chg(struct resv_map *resv, long f, long t);
long region_add(struct resv_map *resv, long f, long t);
void region_abort(struct resv_map *resv, long f, long t);
long region_del(struct resv_map *resv, long f, long t);
long region_count(struct resv_map *resv, long f, long t);
struct resv_map *resv_map_alloc(void);
void resv_map_release(struct kref *ref);
struct hugepage_subpool *hugepage_new_subpool(struct hstate *h, long max_hpages, long min_hpages);
void hugepage_put_subpool(struct hugepage_subpool *spool);
long hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta);
long hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta);
/* Undoes a get of delta pages that returned gbl, when the caller took nothing from the pool. */
void hugepage_subpool_unget_pages(struct hugepage_subpool *spool, long delta, long gbl);
long __vma_reservation_common(struct hstate *h, struct vm_area_struct *vma, unsigned long addr,
			      enum vma_resv_mode mode);
bool vma_has_reserves(struct vm_area_struct *vma, long chg);
void restore_reserve_on_error(struct hstate *h, struct vm_area_struct *vma, unsigned long address,
			      struct page *page);
int hugetlb_acct_memory(struct hstate *h, long delta);
void return_unused_surplus_pages(struct hstate *h, unsigned long unused_resv_pages);
int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
			  unsigned long vm_flags);
long hugetlb_unreserve_pages(struct inode *inode, long start, long end, long freed);
void hugetlb_fix_reserve_counts(struct inode *inode);
void reset_vma_resv_huge_pages(struct vm_area_struct *vma);
void hugetlb_vm_op_open(struct vm_area_struct *vma);
void hugetlb_vm_op_close(struct vm_area_struct *vma);
struct resv_map *vma_resv_map(struct vm_area_struct *vma);
bool is_vma_resv_set(struct vm_area_struct *vma, unsigned long flag);
void set_vma_resv_flags(struct vm_area_struct *vma, unsigned long flags);

/* Faults (mm/hugetlb_fault.cpp). */
int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
		  unsigned int flags);
u32 hugetlb_fault_mutex_hash(struct hstate *h, struct mm_struct *mm, struct vm_area_struct *vma,
			     struct address_space *mapping, pgoff_t idx, unsigned long address);
struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve);
struct page *alloc_huge_page_noerr(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve);
int huge_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t idx);
pte_t make_huge_pte(struct vm_area_struct *vma, struct page *page, int writable);

/* Page tables (mm/hugetlb_pgtable.cpp, arch/x86/mm/hugetlbpage.cpp). */
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr);
pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz);
pte_t *huge_pmd_share(struct mm_struct *mm, unsigned long addr, pud_t *pud);
int huge_pmd_unshare(struct mm_struct *mm, unsigned long *addr, pte_t *ptep);
int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma);
void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
			    unsigned long end, struct page *ref_page);
void __unmap_hugepage_range_final(struct mmu_gather *tlb, struct vm_area_struct *vma,
				  unsigned long start, unsigned long end, struct page *ref_page);
void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			  struct page *ref_page);
unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address,
					unsigned long end, pgprot_t newprot);
long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
			 struct vm_area_struct **vmas, unsigned long *position, unsigned long *nr_pages,
			 long i, unsigned int flags);
struct page *follow_huge_pmd(struct mm_struct *mm, unsigned long address, pmd_t *pmd, int flags);
struct page *follow_huge_pud(struct mm_struct *mm, unsigned long address, pud_t *pud, int flags);
struct page *follow_huge_addr(struct mm_struct *mm, unsigned long address, int write);
int pmd_huge(pmd_t pmd);
int pud_huge(pud_t pud);
unsigned long vma_kernel_pagesize(struct vm_area_struct *vma);
unsigned long vma_mmu_pagesize(struct vm_area_struct *vma);
pgoff_t linear_hugepage_index(struct vm_area_struct *vma, unsigned long address);
pgoff_t __basepage_index(struct page *page);
int hugetlb_vm_op_split(struct vm_area_struct *vma, unsigned long addr);
int hugetlb_vm_op_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
spinlock_t *huge_pte_lockptr(struct hstate *h, struct mm_struct *mm, pte_t *pte);

/* x86 (arch/x86/mm/hugetlbpage.cpp). */
int setup_hugepagesz(char *opt);
int gigantic_pages_init(void);
unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags);

/* Control files and reports (mm/hugetlb_sysfs.cpp). */
void hugetlb_report_meminfo(struct seq_file *m);
int hugetlb_report_node_meminfo(int nid, char *buf);
void hugetlb_show_meminfo(void);
void hugetlb_report_usage(struct seq_file *m, struct mm_struct *mm);
unsigned long hugetlb_total_pages(void);

/* hugetlbfs (fs/hugetlbfs/). */
struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag,
				struct user_struct **user, int creat_flags, int page_size_log);
bool is_file_hugepages(struct file *file);
void hugetlb_file_put(struct file *file);
struct hstate *hstate_inode(struct inode *inode);
struct hugepage_subpool *subpool_inode(struct inode *inode);
struct resv_map *inode_resv_map(struct inode *inode);
/* Adds to a hugetlbfs inode's count of 512-byte blocks, under its i_lock. */
void hugetlb_inode_blocks_add(struct inode *inode, long blocks);


#ifdef __cplusplus
}
#endif

static inline bool is_vm_hugetlb_page(const struct vm_area_struct *vma)
{
	return (vma->vm_flags & VM_HUGETLB) != 0;
}

static inline unsigned long huge_page_size(const struct hstate *h) { return PAGE_SIZE << h->order; }
static inline unsigned long huge_page_mask(const struct hstate *h) { return h->mask; }
static inline unsigned int huge_page_order(const struct hstate *h) { return h->order; }
static inline unsigned int huge_page_shift(const struct hstate *h) { return h->order + PAGE_SHIFT; }
static inline unsigned long pages_per_huge_page(const struct hstate *h) { return 1UL << h->order; }
static inline unsigned int blocks_per_huge_page(const struct hstate *h)
{
	return (unsigned int)(huge_page_size(h) / 512);
}
/* The page allocator's largest order is MAX_ORDER - 1: larger pools are gigantic. */
static inline bool hstate_is_gigantic(const struct hstate *h) { return h->order >= MAX_ORDER; }
static inline int hstate_index(const struct hstate *h) { return (int)(h - hstates); }
static inline struct hstate *default_hstate(void) { return &hstates[default_hstate_idx]; }
static inline struct hstate *page_hstate(struct page *page)
{
	return size_to_hstate(PAGE_SIZE << compound_order(page));
}
static inline struct hstate *hstate_file(struct file *f) { return hstate_inode(file_inode(f)); }
static inline struct hstate *hstate_vma(struct vm_area_struct *vma) { return hstate_file(vma->vm_file); }
static inline struct hugepage_subpool *subpool_vma(struct vm_area_struct *vma)
{
	return subpool_inode(file_inode(vma->vm_file));
}
static inline unsigned long huge_page_mask_align(struct file *file)
{
	return PAGE_MASK & ~huge_page_mask(hstate_file(file));
}

/* The pool an address space's huge mappings count in, in base pages. */
static inline void hugetlb_count_add(long l, struct mm_struct *mm)
{
	atomic_long_add(l, &mm->hugetlb_usage);
}
static inline void hugetlb_count_sub(long l, struct mm_struct *mm)
{
	atomic_long_add(-l, &mm->hugetlb_usage);
}

#define for_each_hstate(h) for ((h) = hstates; (h) < &hstates[hugetlb_max_hstate]; (h)++)
