/*
 * The fault side of user address spaces: resolving a fault in an area,
 * inserting pages and frames into areas from drivers, and reading or
 * writing another address space's memory.
 */
#pragma once
#include <varno/types.h>
#include <varno/mm_space.h>
#include <varno/pfn_t.h>
#include <asm/pgtable.h>

struct page;
struct task_struct;
struct mem_cgroup;


typedef int (*pte_fn_t)(pte_t *pte, pgtable_t token, unsigned long addr, void *data);

#ifdef __cplusplus
extern "C" {
#endif
/* The shared zero page: every first read of anonymous memory maps it. */
extern unsigned long zero_pfn;
extern unsigned long empty_zero_page[];
/* Address-space randomisation: 0 off ("norandmaps"), 1 stack and mmap, 2 also brk. */
extern int randomize_va_space;
/* Bytes of file pages mapped around a read fault. */
extern unsigned long fault_around_bytes;

int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags);
int alloc_set_pte(struct fault_env *fe, struct mem_cgroup *memcg, struct page *page);
int do_swap_page(struct fault_env *fe, pte_t orig_pte);
void sync_mm_rss(struct mm_struct *mm);

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    pgprot_t prot);
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int vm_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t pgprot);
int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn);
pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
int follow_phys(struct vm_area_struct *vma, unsigned long address, unsigned int flags, unsigned long *prot,
		resource_size_t *phys);
int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf, int len,
		       unsigned int gup_flags);
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
void print_vma_addr(const char *prefix, unsigned long ip);
/* Copies the kernel's vmalloc top-level entries into every page directory at once. */
void vmalloc_sync_all(void);
/* The debugfs "fault_around_bytes" store: -EINVAL above one pte table of pages. */
int fault_around_bytes_store(u64 val);
void clear_huge_page(struct page *page, unsigned long addr, unsigned int pages_per_huge_page);
void copy_user_huge_page(struct page *dst, struct page *src, unsigned long addr, struct vm_area_struct *vma,
			 unsigned int pages_per_huge_page);
#ifdef __cplusplus
}
#endif

static inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }
static inline unsigned long my_zero_pfn(unsigned long addr) { return zero_pfn; }

static inline pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	return __get_locked_pte(mm, addr, ptl);
}
