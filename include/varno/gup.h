/*
 * Reaching the pages behind user addresses: lookups of one address, walks
 * of a range that fault missing pages in (get_user_pages and its
 * wrappers), the lock-free pinning of the current process's pages, copies
 * between address spaces and frame vectors for drivers that DMA to user
 * buffers.
 */
#pragma once
#include <varno/types.h>
#include <varno/mm_space.h>

struct page;
struct task_struct;
struct iovec;
struct compat_iovec;

/* Lookup flags (gup_flags). Identical spellings to the ptrace header's, which names two. */
#define FOLL_WRITE     0x01   /* the access writes: writable pte, write faults */
#define FOLL_TOUCH     0x02   /* mark the page accessed (and dirty for a write) */
#define FOLL_GET       0x04   /* take a page reference for the caller */
#define FOLL_DUMP      0x08   /* core dump: no zero page, no untouched anonymous tables */
#define FOLL_FORCE     0x10   /* debugger access beyond the area's permissions */
#define FOLL_NOWAIT    0x20   /* fault without waiting for I/O */
#define FOLL_POPULATE  0x40   /* fault missing pages in (with FOLL_MLOCK) */
#define FOLL_HWPOISON  0x100  /* report a poisoned page as -EHWPOISON */
#define FOLL_NUMA      0x200  /* NUMA-hinting entries count as absent */
#define FOLL_MIGRATION 0x400  /* wait for a migration entry and look again */
#define FOLL_TRIED     0x800  /* the fault was already retried once */
#define FOLL_MLOCK     0x1000 /* mlock the page when its area is VM_LOCKED */
#define FOLL_REMOTE    0x2000 /* not the caller's own address space */
#define FOLL_COW       0x4000 /* internal: a write fault broke COW in a read-only area */

/* Frames behind a user buffer: page pointers (referenced) or raw PFNs. */
struct frame_vector {
	unsigned int nr_allocated; /* capacity in frames */
	unsigned int nr_frames;    /* frames held */
	bool got_ref;              /* the frames are pages whose references we hold */
	bool is_pfns;              /* ptrs holds PFNs, else page pointers */
	void *ptrs[];              /* in address order */
};

static inline unsigned int frame_vector_count(const struct frame_vector *vec) { return vec->nr_frames; }
static inline struct page **frame_vector_pages(struct frame_vector *vec)
{
	return vec->is_pfns ? nullptr : (struct page **)vec->ptrs;
}
static inline unsigned long *frame_vector_pfns(struct frame_vector *vec)
{
	return vec->is_pfns ? (unsigned long *)vec->ptrs : nullptr;
}

#ifdef __cplusplus
extern "C" {
#endif
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags,
			      unsigned int *page_mask);
static inline struct page *follow_page(struct vm_area_struct *vma, unsigned long address,
				       unsigned int foll_flags)
{
	unsigned int unused;
	return follow_page_mask(vma, address, foll_flags, &unused);
}
long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
		      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
		      struct vm_area_struct **vmas, int *nonblocking);
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages, struct vm_area_struct **vmas);
long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			   unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
			   struct vm_area_struct **vmas);
long get_user_pages_locked(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
			   struct page **pages, int *locked);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags);
long __get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			       unsigned long nr_pages, struct page **pages, unsigned int gup_flags);
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
		     unsigned int fault_flags, bool *unlocked);
bool vma_permits_fault(struct vm_area_struct *vma, unsigned int fault_flags);
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *nonblocking);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
struct page *get_dump_page(unsigned long addr);

/* Lock-free pinning of the current process's pages (get_user_pages_fast is in mm.h). */
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);

/* Frame vectors. */
struct frame_vector *frame_vector_create(unsigned int nr_frames);
void frame_vector_destroy(struct frame_vector *vec);
int get_vaddr_frames(unsigned long start, unsigned int nr_frames, unsigned int gup_flags,
		     struct frame_vector *vec);
void put_vaddr_frames(struct frame_vector *vec);
int frame_vector_to_pages(struct frame_vector *vec);
void frame_vector_to_pfns(struct frame_vector *vec);

/* Copies between address spaces (process_vm_readv/writev). */
long sys_process_vm_readv(pid_t pid, const struct iovec __user *lvec, unsigned long liovcnt,
			  const struct iovec __user *rvec, unsigned long riovcnt, unsigned long flags);
long sys_process_vm_writev(pid_t pid, const struct iovec __user *lvec, unsigned long liovcnt,
			   const struct iovec __user *rvec, unsigned long riovcnt, unsigned long flags);
long compat_sys_process_vm_readv(pid_t pid, const struct compat_iovec __user *lvec, u32 liovcnt,
				 const struct compat_iovec __user *rvec, u32 riovcnt, u32 flags);
long compat_sys_process_vm_writev(pid_t pid, const struct compat_iovec __user *lvec, u32 liovcnt,
				  const struct compat_iovec __user *rvec, u32 riovcnt, u32 flags);

/* userfaultfd fills of missing pages in registered private anonymous areas. */
ssize_t mcopy_atomic(struct mm_struct *dst_mm, unsigned long dst_start, unsigned long src_start,
		     unsigned long len);
ssize_t mfill_zeropage(struct mm_struct *dst_mm, unsigned long start, unsigned long len);
pmd_t *mm_alloc_pmd(struct mm_struct *mm, unsigned long address);
#ifdef __cplusplus
}
#endif

/* Faults in the pages of [addr, addr + len) of the current process, ignoring failures (populate on mmap, brk). */
static inline void mm_populate(unsigned long addr, unsigned long len)
{
	(void)__mm_populate(addr, len, 1);
}

/* Shared by the generic pinning code and the architecture's fast path. */
struct vm_area_struct;
/* 0 when the area allows the lookup flags' access, else -EFAULT. */
int gup_check_vma_flags(struct vm_area_struct *vma, unsigned int gup_flags);
