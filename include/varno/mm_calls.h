/*
 * The calls that change or inspect existing mappings: protection changes
 * (mprotect, protection keys), moves and resizes (mremap), advice (madvise),
 * locking (mlock and the page-level mlock transitions), msync and mincore,
 * and the hooks for an area's file references.
 */
#pragma once
#include <varno/types.h>
#include <varno/mm_space.h>
#include <uapi/varno/mman-calls.h>
#include <asm/paravirt.h>

struct page;
struct file;
struct user_struct;

/* Atomic read-and-clear of an entry whose protection is being rewritten, then the new value. */
static inline pte_t ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	return __ptep_modify_prot_start(mm, addr, ptep);
}
static inline void ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	__ptep_modify_prot_commit(mm, addr, ptep, pte);
}

#ifdef __cplusplus
extern "C" {
#endif
/* Protection changes (mmap_sem held for writing, or for reading in NUMA-hinting mode). */
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
		   unsigned long end, unsigned long newflags);
unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				pgprot_t newprot, int dirty_accountable, int prot_numa);

/* Moving entries between ranges (mremap, exec's argument shift): the bytes moved. */
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
			       struct vm_area_struct *new_vma, unsigned long new_addr, unsigned long len,
			       bool need_rmap_locks);

/* Locking. */
bool can_do_mlock(void);
int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		unsigned long end, unsigned long newflags);
void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void mlock_vma_page(struct page *page);
unsigned int munlock_vma_page(struct page *page);
void clear_page_mlock(struct page *page);
int user_shm_lock(size_t size, struct user_struct *user);
void user_shm_unlock(size_t size, struct user_struct *user);

/* Faulting a range in: the pages done, or an error; 0 or an error. */
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *nonblocking);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);

/* Whether the page cache of mapping holds an up-to-date page at pgoff. */
unsigned char mincore_page(struct address_space *mapping, pgoff_t pgoff);

/* An area's file references: vm_file, and vm_prfile when a stacked file system set it. */
void vma_do_get_file(struct vm_area_struct *vma, const char *func, int line);
void vma_do_fput(struct vm_area_struct *vma, const char *func, int line);
void vma_do_file_update_time(struct vm_area_struct *vma, const char *func, int line);
struct file *vma_do_pr_or_file(struct vm_area_struct *vma, const char *func, int line);
#ifdef __cplusplus
}
#endif

#define vma_get_file(vma) vma_do_get_file(vma, __func__, __LINE__)
#define vma_fput(vma) vma_do_fput(vma, __func__, __LINE__)
#define vma_file_update_time(vma) vma_do_file_update_time(vma, __func__, __LINE__)
#define vma_pr_or_file(vma) vma_do_pr_or_file(vma, __func__, __LINE__)

#ifdef __cplusplus
extern "C" {
#endif
/* Same-page merging's side of madvise and mremap: updates *vm_flags for advice 12 and 13. */
int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
long sys_pkey_mprotect(unsigned long start, size_t len, unsigned long prot, int pkey);
long sys_pkey_alloc(unsigned long flags, unsigned long init_val);
long sys_pkey_free(int pkey);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
		unsigned long new_addr);
long sys_madvise(unsigned long start, size_t len, int behavior);
/*
 * Lazy freeing of the area's part of [start, end) (mmap_sem held for
 * reading): its pages stay mapped, clean and old, for reclaim to drop
 * instead of swapping them; 0, or -EINVAL for an area it cannot serve.
 */
int madvise_free_single_vma(struct vm_area_struct *vma, unsigned long start, unsigned long end);
/* Starts reading the swapped-out pages of an anonymous range back in. */
void force_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end);
long sys_mlock(unsigned long start, size_t len);
long sys_mlock2(unsigned long start, size_t len, int flags);
long sys_munlock(unsigned long start, size_t len);
long sys_mlockall(int flags);
long sys_munlockall(void);
long sys_msync(unsigned long start, size_t len, int flags);
long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
#ifdef __cplusplus
}
#endif
