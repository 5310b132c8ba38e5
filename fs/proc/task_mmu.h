/*
 * What the per-process files share among themselves: the private block of
 * the area listings, the memory counters of status and statm, the signal
 * and capability renderers, and the seek of the memory files.
 */
#pragma once
#include <varno/types.h>
#include <varno/signal_types.h>
#include <varno/capability.h>
#include <asm/pgtable_types.h>

struct inode;
struct file;
struct seq_file;
struct task_struct;
struct mm_struct;
struct vm_area_struct;
struct mempolicy;

/* The text of a decimal number written to a control file: sign, digits and a line feed. */
constexpr size_t PROC_NUMBUF = 13;

/* The private value of an open maps, smaps or numa_maps file. */
struct proc_maps_private {
	struct inode *inode;
	struct task_struct *task;           /* held during one read */
	struct mm_struct *mm;               /* structure reference from open to release, or NULL */
	struct vm_area_struct *tail_vma;    /* the area shown after the list, or NULL */
	struct mempolicy *task_mempolicy;   /* held during one read */
};

/* The byte counts smaps gathers for one area; pss and swap_pss carry PSS_SHIFT bits of fraction. */
struct mem_size_stats {
	unsigned long resident;
	unsigned long shared_clean;
	unsigned long shared_dirty;
	unsigned long private_clean;
	unsigned long private_dirty;
	unsigned long referenced;
	unsigned long anonymous;
	unsigned long anonymous_thp;
	unsigned long shmem_thp;
	unsigned long swap;
	unsigned long shared_hugetlb;
	unsigned long private_hugetlb;
	u64 pss;
	u64 swap_pss;
	bool check_shmem_swap;
};

constexpr int PSS_SHIFT = 12;

extern "C" {
void task_mem(struct seq_file *m, struct mm_struct *mm);
unsigned long task_vsize(struct mm_struct *mm);
unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
			 unsigned long *data, unsigned long *resident);
void render_sigset_t(struct seq_file *m, const char *header, sigset_t *set);
void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a);
int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		 struct task_struct *task, int whole);
struct pid *get_children_pid(struct inode *inode, struct pid *pid_prev, loff_t pos);
loff_t mem_lseek(struct file *file, loff_t offset, int orig);
struct mm_walk;
/* The smaps collector of one page table: walk->private_ is the area's mem_size_stats. */
int smaps_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk);
/* The numa_maps collectors of one page table and of one huge page. */
int gather_pte_stats(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk);
int gather_hugetlb_stats(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long end,
			 struct mm_walk *walk);
}
