/*
 * The mapping core of user address spaces: the area tree and its lookup,
 * the primitives that link, resize, split, merge and free areas, mmap,
 * munmap and brk with their kernel entry points, the layout and free-range
 * searches, stack growth, committed-memory accounting and special mappings.
 *
 * Callers hold the mm's mmap_sem: for writing to change its areas, for
 * reading to look them up.
 */
#pragma once
#include <varno/types.h>
#include <varno/mm_space.h>
#include <varno/percpu_counter.h>
#include <uapi/varno/mman.h>

struct file;
struct page;
struct task_struct;
struct address_space;
struct anon_vma;
struct anon_vma_chain;
struct kmem_cache;

/* A gap search request (the placement code fills it). */
#ifndef VM_UNMAPPED_AREA_TOPDOWN
struct vm_unmapped_area_info {
	unsigned long flags; /* VM_UNMAPPED_AREA_TOPDOWN */
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
};
#define VM_UNMAPPED_AREA_TOPDOWN 1UL
#endif

/* Pages mapped from a fixed kernel array, or supplied by fault (vDSO, vvar). */
struct vm_special_mapping {
	const char *name;
	struct page **pages; /* ended by NULL */
	int (*fault)(const struct vm_special_mapping *sm, struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*mremap)(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);
};

/* Overcommit policies. */
#define OVERCOMMIT_GUESS  0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER  2

#define DEFAULT_MAX_MAP_COUNT 65530

/* Top of a 64-bit task's user space. */
#define TASK_SIZE_MAX_64 0x7ffffffff000UL

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> 12;
}

extern "C" {
/* The first area whose end lies above addr (it may start above addr), or NULL. */
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
/* Where the free range below vma stops counting as free (a stack keeps its guard gap). */
unsigned long vm_start_gap(const struct vm_area_struct *vma);
}

/* The first area overlapping [start, end), or NULL. */
static inline struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start,
							   unsigned long end)
{
	struct vm_area_struct *vma = find_vma(mm, start);

	if (vma && end <= vma->vm_start)
		vma = nullptr;
	return vma;
}

#ifdef __cplusplus
extern "C" {
#endif
extern struct kmem_cache *vm_area_cachep;
extern int sysctl_max_map_count;
extern unsigned long stack_guard_gap;
extern int sysctl_legacy_va_layout;
extern int mmap_rnd_bits;
extern int mmap_rnd_compat_bits;
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern struct percpu_counter vm_committed_as;
extern s32 vm_committed_as_batch;
extern bool ignore_rlimit_data;

/* Boot-time set-up: the area cache and the commit counter. */
void mmap_init(void);

/* Lookup. */
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev);
int vma_is_stack_for_current(struct vm_area_struct *vma);

/* Changing the area set (mmap_sem held for writing). */
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent);
void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
		   struct rb_node *rb_parent);
void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		     struct rb_node *rb_parent);
void __vma_link_file(struct vm_area_struct *vma);
void unlink_file_vma(struct vm_area_struct *vma);
void __vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root);
/* Recompute vma's gap and carry the change up the tree. */
void vma_gap_update(struct vm_area_struct *vma);
/* The insertion point of [addr, end): -ENOMEM when an area overlaps it. */
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end, struct vm_area_struct **pprev,
		   struct rb_node ***rb_link, struct rb_node **rb_parent);
int __vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, pgoff_t pgoff,
		 struct vm_area_struct *insert, struct vm_area_struct *expand);
static inline int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, pgoff_t pgoff,
			     struct vm_area_struct *insert)
{
	return __vma_adjust(vma, start, end, pgoff, insert, nullptr);
}
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				 struct file *file, pgoff_t pgoff, struct mempolicy *policy,
				 struct vm_userfaultfd_ctx vm_userfaultfd_ctx);
int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				pgoff_t pgoff, bool *need_rmap_locks);
struct vm_area_struct *remove_vma(struct vm_area_struct *vma);
/* What maps a page: its file mapping, its anon_vma (each NULL when none), the ptes mapping it. */
struct address_space *page_mapping(struct page *page);
struct anon_vma *page_anon_vma(struct page *page);
int __page_mapcount(struct page *page);
/* Bump the mm's area-set sequence number: every thread's lookup cache goes stale. */
void vmacache_invalidate(struct mm_struct *mm);

/* The file interval trees (caller holds the mapping's i_mmap_rwsem). */
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
						    unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
						   unsigned long last);

/* mmap, munmap, brk. */
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset);
int vm_munmap(unsigned long start, size_t len);
int vm_brk(unsigned long addr, unsigned long len);
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);
int do_brk(unsigned long addr, unsigned long request);
void exit_mmap(struct mm_struct *mm);
void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  unsigned long start, unsigned long end);
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags);
pgprot_t vm_get_page_prot(unsigned long vm_flags);
void vma_set_page_prot(struct vm_area_struct *vma);
int vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot);
bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages);
void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages);
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff);
long sys_munmap(unsigned long addr, size_t len);
long sys_brk(unsigned long brk);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			  unsigned long flags);

/* Layout, free-range search, stack growth. */
/* The size of the current task's user range (32-bit tasks have less). */
unsigned long current_task_size(void);
void arch_pick_mmap_layout(struct mm_struct *mm);
unsigned long arch_mmap_rnd(void);
unsigned long stack_maxrandom_size(void);
unsigned long unmapped_area(struct vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info);
static inline unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
	if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
		return unmapped_area_topdown(info);
	return unmapped_area(info);
}
int expand_stack(struct vm_area_struct *vma, unsigned long address);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);
const char *arch_vma_name(struct vm_area_struct *vma);
unsigned long randomize_page(unsigned long start, unsigned long range);
int mmap_rnd_bits_handler(int write, int *value);
int mmap_rnd_compat_bits_handler(int write, int *value);

/* Committed memory. */
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
unsigned long vm_commit_limit(void);
unsigned long vm_memory_committed(void);
/* The policy tunable's check: 0, or -EINVAL for a value out of range. */
int overcommit_memory_handler(int write, int *value);
/* The limit rows of /proc/sys/vm (sysctl handlers; data: the variable). */
struct ctl_table;
int overcommit_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int overcommit_kbytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);

/* Special mappings, whole-mm locking, the command line. */
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long vm_flags, const struct vm_special_mapping *sm);
int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
			    unsigned long vm_flags, struct page **pages);
bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm);
int mm_take_all_locks(struct mm_struct *mm);
void mm_drop_all_locks(struct mm_struct *mm);
#ifdef __cplusplus
}
#endif

/* Return pages of committed memory. */
static inline void vm_unacct_memory(long pages)
{
	__percpu_counter_add(&vm_committed_as, -pages, vm_committed_as_batch);
}
