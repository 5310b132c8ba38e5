/*
 * User address spaces: the mm_struct shared by the threads of a process,
 * its areas (vm_area_struct) with their flags and backing operations, and
 * the records a page fault travels in.
 *
 * Lock order: mmap_sem, then a file's i_mmap_rwsem, the anon_vma root's
 * rwsem, the page lock, the page-table locks, mmlist_lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/rbtree.h>
#include <varno/rwsem.h>
#include <varno/list.h>
#include <varno/cpumask.h>
#include <varno/workqueue.h>
#include <varno/gfp.h>
#include <varno/mm_types.h>
#include <varno/mm_rss.h>
#include <asm/mmu.h>
#include <asm/pgtable_types.h>

struct anon_vma;
struct file;
struct mempolicy;
struct mmu_notifier_mm;
struct userfaultfd_ctx;
struct vm_operations_struct;
struct task_struct;
struct user_namespace;
struct varno_binfmt;
struct core_state;
struct kioctx_table;

/* A pte table page as the page-table code hands it around. */
typedef struct page *pgtable_t;

struct mm_rss_stat {
	atomic_long_t count[NR_MM_COUNTERS];
};

/* Entries of the auxiliary vector kept for /proc/<pid>/auxv: pairs plus the end. */
#define AT_VECTOR_SIZE 50

struct vm_userfaultfd_ctx {
	struct userfaultfd_ctx *ctx;
};

/* One area of an address space: [vm_start, vm_end) with one set of flags and one backing. */
struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	struct vm_area_struct *vm_next, *vm_prev;
	struct rb_node vm_rb;
	/* Largest free gap below any area of this node's subtree, in bytes. */
	unsigned long rb_subtree_gap;
	struct mm_struct *vm_mm;
	pgprot_t vm_page_prot;
	unsigned long vm_flags;
	/* Link in the file mapping's interval tree. */
	struct {
		struct rb_node rb;
		unsigned long rb_subtree_last;
	} shared;
	struct list_head anon_vma_chain;
	struct anon_vma *anon_vma;
	const struct vm_operations_struct *vm_ops;
	unsigned long vm_pgoff;   /* offset in the backing, in pages */
	struct file *vm_file;
	struct file *vm_prfile;   /* the file reported in listings, if not vm_file */
	void *vm_private_data;
	struct mempolicy *vm_policy;
	struct vm_userfaultfd_ctx vm_userfaultfd_ctx;
};

struct mm_struct {
	struct vm_area_struct *mmap;   /* areas in address order */
	struct rb_root mm_rb;          /* the same areas by address, gap-augmented */
	u32 vmacache_seqnum;           /* bumped whenever the area set changes */
	unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	unsigned long mmap_base;        /* top of the top-down mapping area */
	unsigned long mmap_legacy_base; /* bottom of the bottom-up mapping area */
	unsigned long task_size;        /* size of the task's user space */
	unsigned long highest_vm_end;   /* vm_end of the last area */
	pgd_t *pgd;
	atomic_t mm_users;              /* threads and temporary users of the mappings */
	atomic_t mm_count;              /* references to the structure itself */
	atomic_long_t nr_ptes;          /* pte table pages */
	atomic_long_t nr_pmds;          /* middle-level table pages */
	int map_count;                  /* number of areas */

	spinlock_t page_table_lock;     /* upper-level tables and the counters */
	struct rw_semaphore mmap_sem;
	struct list_head mmlist;        /* on the swap code's list, under mmlist_lock */

	unsigned long hiwater_rss;      /* high-water marks, in pages */
	unsigned long hiwater_vm;
	unsigned long total_vm;         /* pages mapped */
	unsigned long locked_vm;        /* pages with VM_LOCKED */
	unsigned long pinned_vm;        /* pages pinned for good by the kernel */
	unsigned long data_vm;          /* private writable, not stack */
	unsigned long exec_vm;          /* executable, not writable, not stack */
	unsigned long stack_vm;         /* VM_GROWSDOWN/VM_GROWSUP */
	unsigned long def_flags;        /* added to every new area */
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long saved_auxv[AT_VECTOR_SIZE];

	struct mm_rss_stat rss_stat;
	struct varno_binfmt *binfmt;
	cpumask_t cpu_vm_mask;          /* CPUs that may hold TLB entries of this space */
	mm_context_t context;
	unsigned long flags;            /* MMF_* */
	struct core_state *core_state;
	spinlock_t ioctx_lock;
	struct kioctx_table *ioctx_table;
	struct task_struct *owner;
	struct user_namespace *user_ns;
	struct file *exe_file;          /* under RCU */
	struct mmu_notifier_mm *mmu_notifier_mm;
	atomic_t tlb_flush_pending;     /* a pte change whose flush has not been done */
	bool tlb_flush_batched;         /* reclaim cleared a pte and left its flush to the batch */
	void *bd_addr;                  /* MPX bounds directory, user address */
	struct work_struct async_put_work;
	struct callback_head delayed_drop;
	/* Huge pages: base pages mapped through this space's huge-page areas. */
	atomic_long_t hugetlb_usage;
	/* NUMA balancing's scanner: when it may run next (jiffies), where it goes on, its passes. */
	unsigned long numa_next_scan;
	unsigned long numa_scan_offset;
	int numa_scan_seq;
	/* The execute-out-of-line page of user probes: null until first needed (kernel/events/uprobes.cpp). */
	struct uprobes_state {
		struct xol_area *xol_area;
	} uprobes_state;
};

static inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_vm_mask; }

/* MMF_* bits of mm_struct::flags. */
#define MMF_DUMPABLE_BITS    2
#define MMF_DUMP_FILTER_BITS 9
#define MMF_INIT_MASK        0x7FFUL   /* dumpable and core-dump filter bits, inherited */
#define MMF_VM_MERGEABLE     16
#define MMF_VM_HUGEPAGE      17
#define MMF_EXE_FILE_CHANGED 18
#define MM_PROBES_PRESENT    19
#define MM_PROBES_RECHECK    20
#define MMF_OOM_IGNORE       21	/* left out of further OOM decisions: reaped, or cannot be */
#define MMF_CONTENT_UNSTABLE 22	/* the OOM reaper may have taken its content */
#define MMF_OOM_SKIP         MMF_OOM_IGNORE
#define MMF_UNSTABLE         MMF_CONTENT_UNSTABLE
#define MMF_HUGE_ZERO_PAGE   23

/* The kernel's own address space: its page tables are every other's upper half. */
extern "C" struct mm_struct init_mm;

/*
 * Areas of user address spaces: their flags, the operations of what backs
 * them, and the fault request records.
 */
#define VM_NONE          0x00000000UL
#define VM_READ          0x00000001UL
#define VM_WRITE         0x00000002UL
#define VM_EXEC          0x00000004UL
#define VM_SHARED        0x00000008UL
#define VM_MAYREAD       0x00000010UL
#define VM_MAYWRITE      0x00000020UL
#define VM_MAYEXEC       0x00000040UL
#define VM_MAYSHARE      0x00000080UL
#define VM_GROWSDOWN     0x00000100UL
#define VM_UFFD_MISSING  0x00000200UL
#define VM_PFNMAP        0x00000400UL
#define VM_DENYWRITE     0x00000800UL
#define VM_UFFD_WP       0x00001000UL
#define VM_LOCKED        0x00002000UL
#define VM_IO            0x00004000UL
#define VM_SEQREAD       0x00008000UL
#define VM_RANDREAD      0x00010000UL
#define VM_DONTCOPY      0x00020000UL
#define VM_DONTEXPAND    0x00040000UL
#define VM_LOCKONFAULT   0x00080000UL
#define VM_ACCOUNT       0x00100000UL
#define VM_NORESERVE     0x00200000UL
#define VM_HUGETLB       0x00400000UL
#define VM_FIXED         0x00800000UL
#define VM_PAT           0x01000000UL
#define VM_MPX           0x02000000UL
#define VM_DONTDUMP      0x04000000UL
#define VM_SOFTDIRTY     0x08000000UL
#define VM_MIXEDMAP      0x10000000UL
#define VM_HUGEPAGE      0x20000000UL
#define VM_NOHUGEPAGE    0x40000000UL
#define VM_MERGEABLE     0x80000000UL
#define VM_PKEY_SHIFT    32
#define VM_PKEY_BIT0     0x100000000UL
#define VM_PKEY_BIT1     0x200000000UL
#define VM_PKEY_BIT2     0x400000000UL
#define VM_PKEY_BIT3     0x800000000UL
#define VM_GROWSUP       VM_NONE
#define VM_STACK         VM_GROWSDOWN
#define VM_STACK_FLAGS   (VM_STACK | VM_STACK_DEFAULT_FLAGS | VM_ACCOUNT)
#define VM_STACK_DEFAULT_FLAGS VM_DATA_DEFAULT_FLAGS
/* Data and stack areas: executable too for a task whose personality asks reads to imply it. */
#define VM_DATA_DEFAULT_FLAGS (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | \
			       ((current->personality & READ_IMPLIES_EXEC) ? VM_EXEC : 0))
/* Never merged, expanded or locked by the generic code. */
#define VM_SPECIAL       (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_LOCKED_CLEAR_MASK (~(VM_LOCKED | VM_LOCKONFAULT))

/* Fault flags. */
#define FAULT_FLAG_WRITE         0x01
#define FAULT_FLAG_MKWRITE       0x02
#define FAULT_FLAG_ALLOW_RETRY   0x04
#define FAULT_FLAG_RETRY_NOWAIT  0x08
#define FAULT_FLAG_KILLABLE      0x10
#define FAULT_FLAG_TRIED         0x20
#define FAULT_FLAG_USER          0x40
#define FAULT_FLAG_REMOTE        0x80
#define FAULT_FLAG_INSTRUCTION   0x100

/* Fault results: 0 is resolved. */
#define VM_FAULT_OOM             0x0001
#define VM_FAULT_SIGBUS          0x0002
#define VM_FAULT_MAJOR           0x0004
#define VM_FAULT_WRITE           0x0008
#define VM_FAULT_HWPOISON        0x0010
#define VM_FAULT_HWPOISON_LARGE  0x0020
#define VM_FAULT_SIGSEGV         0x0040
#define VM_FAULT_NOPAGE          0x0100
#define VM_FAULT_LOCKED          0x0200
#define VM_FAULT_RETRY           0x0400
#define VM_FAULT_FALLBACK        0x0800
#define VM_FAULT_DAX_LOCKED      0x1000
#define VM_FAULT_HWPOISON_LARGE_MASK 0xf000
/* With a poison result, the index of the huge-page pool of the lost page. */
#define VM_FAULT_SET_HINDEX(x) ((x) << 12)
#define VM_FAULT_GET_HINDEX(x) (((x) >> 12) & 0xf)
#define VM_FAULT_ERROR (VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON | \
			VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK)

/* What an area's fault, page_mkwrite and pfn_mkwrite operations get. */
struct vm_fault {
	unsigned int flags;
	gfp_t gfp_mask;
	pgoff_t pgoff;
	void *virtual_address;  /* user address of the page */
	struct page *cow_page;  /* a private write fault's copy target */
	struct page *page;      /* out: the page found */
	void *entry;            /* out: a locked direct-access entry */
};

/* One fault on its way through the pte-level routines. */
struct fault_env {
	struct vm_area_struct *vma;
	unsigned long address;  /* faulting address, not page-aligned */
	unsigned int flags;
	pmd_t *pmd;
	pte_t *pte;             /* mapped pte, or NULL */
	spinlock_t *ptl;        /* its table's lock, valid while held */
	pgtable_t prealloc_pte; /* a pte table allocated ahead */
};

struct mempolicy;
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
	int (*split)(struct vm_area_struct *area, unsigned long addr);
	int (*mremap)(struct vm_area_struct *area);
	int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*pmd_fault)(struct vm_area_struct *vma, unsigned long address, pmd_t *pmd, unsigned int flags);
	void (*map_pages)(struct fault_env *fe, pgoff_t start_pgoff, pgoff_t end_pgoff);
	int (*page_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*pfn_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
	const char *(*name)(struct vm_area_struct *vma);
	int (*set_policy)(struct vm_area_struct *vma, struct mempolicy *new_pol);
	struct mempolicy *(*get_policy)(struct vm_area_struct *vma, unsigned long addr);
	struct page *(*find_special_page)(struct vm_area_struct *vma, unsigned long addr);
};
