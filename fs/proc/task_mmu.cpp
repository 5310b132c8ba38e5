/*
 * The per-process views of an address space: the memory block of status,
 * statm, the area listings maps, smaps and numa_maps, the binary pagemap
 * and the clear_refs control.
 *
 * The area files hold the address space's read lock for one read call
 * only; between calls they keep the end address of the last area shown
 * (the sequential file's version) and resume after it, so areas that come
 * and go between reads neither repeat nor vanish from the listing.
 */
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/seq_file.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mm_calls.h>
#include <varno/page-flags.h>
#include <varno/mm_inline.h>
#include <varno/pagewalk.h>
#include <varno/hugetlb.h>
#include <varno/mempolicy.h>
#include <varno/mmu_notifier.h>
#include <varno/shmem_fs.h>
#include <varno/swap.h>
#include <varno/nodemask.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/uaccess.h>
#include <varno/kstrtox.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/rwsem.h>
#include <varno/fs.h>
#include <varno/err.h>
#include <varno/ptrace.h>
#include <varno/rmap.h>
#include <varno/rw.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/hugetlb.h>
#include <asm/pkeys.h>
#include "internal.h"
#include "task_mmu.h"

/* ---- Counters of status and statm. ---- */

namespace {

// A counter can read below zero for a moment while updates are in flight. Such a value becomes 0;
// cast directly, -3 would show up as an enormous page count.
unsigned long counter_clamped(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_stat.count[member]);
	return v > 0 ? (unsigned long)v : 0;
}

} // namespace

// Prints the memory block of status. Counters are read one by one without a common lock, so the
// values need not match each other exactly; total_rss is summed from the three values read here so
// that VmRSS equals its parts.
extern "C" void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	unsigned long anon = counter_clamped(mm, MM_ANONPAGES);
	unsigned long file = counter_clamped(mm, MM_FILEPAGES);
	unsigned long shmem = counter_clamped(mm, MM_SHMEMPAGES);
	unsigned long total_rss = anon + file + shmem;
	// The recorded peaks are not raised on each growth, so the current value counts when it is
	// larger. Otherwise VmPeak could be below VmSize.
	unsigned long hiwater_vm = mm->total_vm > mm->hiwater_vm ? mm->total_vm : mm->hiwater_vm;
	unsigned long hiwater_rss = total_rss > mm->hiwater_rss ? total_rss : mm->hiwater_rss;
	// In kB, with both ends widened to whole pages: code from 0x400100 to 0x401234 covers 0x400000
	// to 0x402000, which is 8 kB.
	unsigned long text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> 10;
	/*
	 * The code bounds are what the loader (or prctl) recorded, not what is
	 * mapped executable now: code pages unmapped, made non-executable or
	 * bounds moved by prctl leave fewer executable pages than the text,
	 * and then there are no library pages rather than a wrapped count.
	 */
	unsigned long exec = mm->exec_vm << (PAGE_SHIFT - 10);
	unsigned long lib = exec > text ? exec - text : 0;
	// Bytes of page tables: a table has 512 entries, so three tables with 8-byte entries take
	// 12288 bytes, shown as 12 kB.
	unsigned long ptes = (unsigned long)atomic_long_read(&mm->nr_ptes) * 512 * sizeof(pte_t);
	unsigned long pmds = (unsigned long)atomic_long_read(&mm->nr_pmds) * 512 * sizeof(pmd_t);
	unsigned long swap = counter_clamped(mm, MM_SWAPENTS);

	seq_printf(m,
		   "VmPeak:\t%8lu kB\n"
		   "VmSize:\t%8lu kB\n"
		   "VmLck:\t%8lu kB\n"
		   "VmPin:\t%8lu kB\n"
		   "VmHWM:\t%8lu kB\n"
		   "VmRSS:\t%8lu kB\n"
		   "RssAnon:\t%8lu kB\n"
		   "RssFile:\t%8lu kB\n"
		   "RssShmem:\t%8lu kB\n"
		   "VmData:\t%8lu kB\n"
		   "VmStk:\t%8lu kB\n"
		   "VmExe:\t%8lu kB\n"
		   "VmLib:\t%8lu kB\n"
		   "VmPTE:\t%8lu kB\n"
		   "VmPMD:\t%8lu kB\n"
		   "VmSwap:\t%8lu kB\n",
		   hiwater_vm << (PAGE_SHIFT - 10), mm->total_vm << (PAGE_SHIFT - 10),
		   mm->locked_vm << (PAGE_SHIFT - 10), mm->pinned_vm << (PAGE_SHIFT - 10),
		   hiwater_rss << (PAGE_SHIFT - 10), total_rss << (PAGE_SHIFT - 10),
		   anon << (PAGE_SHIFT - 10), file << (PAGE_SHIFT - 10), shmem << (PAGE_SHIFT - 10),
		   mm->data_vm << (PAGE_SHIFT - 10), mm->stack_vm << (PAGE_SHIFT - 10), text, lib,
		   ptes >> 10, pmds >> 10, swap << (PAGE_SHIFT - 10));
	hugetlb_report_usage(m, mm);
}

extern "C" unsigned long task_vsize(struct mm_struct *mm)
{
	return PAGE_SIZE * mm->total_vm;
}

// Results are in pages, unlike the kB of task_mem(). The return value is the total size; resident
// is built from *shared, so *shared has to be set first.
extern "C" unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
				    unsigned long *data, unsigned long *resident)
{
	*shared = counter_clamped(mm, MM_FILEPAGES) + counter_clamped(mm, MM_SHMEMPAGES);
	*text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
	*data = mm->data_vm + mm->stack_vm;
	*resident = *shared + counter_clamped(mm, MM_ANONPAGES);
	return mm->total_vm;
}

/* ---- Iteration over the areas. ---- */

namespace {

// Stored in the sequential file's version once the last area was shown, so the next m_start() ends
// at once. A version of 0 means no resume address, and the position decides.
constexpr u64 LAST_VMA_DONE = ~0ULL;

// Also used for numa_maps, whose larger private structure therefore must begin with a
// proc_maps_private.
struct proc_maps_private *maps_priv(struct seq_file *m)
{
	return static_cast<struct proc_maps_private *>(m->private_);
}

// Undoes what a successful m_start() acquired and must run exactly once for it. The mmput() comes
// last, because it may drop the last user of the address space whose lock is released just before.
void vma_stop(struct proc_maps_private *priv)
{
	struct mm_struct *mm = priv->mm;

	if (priv->task_mempolicy) {
		mpol_put(priv->task_mempolicy);
		priv->task_mempolicy = nullptr;
	}
	up_read(&mm->mmap_sem);
	mmput(mm);
}

// Treats the gate area as if it followed the list's last area. With no gate area tail_vma is null,
// and the walk ends with the list.
struct vm_area_struct *m_next_vma(struct proc_maps_private *priv, struct vm_area_struct *vma)
{
	if (vma == priv->tail_vma)
		return nullptr;
	return vma->vm_next ? vma->vm_next : priv->tail_vma;
}

/* After a whole record: resume after this area, or nowhere when it was the last. */
void m_cache_vma(struct seq_file *m, struct vm_area_struct *vma)
{
	// A record that overflowed the buffer will be produced again, so the version must not move
	// past its area yet.
	if (!seq_has_overflowed(m))
		m->version = m_next_vma(maps_priv(m), vma) ? vma->vm_end : LAST_VMA_DONE;
}

// Returns an area with the read lock, a user reference on mm and the task policy held, or null or
// an error with none of these. The task reference is the exception: it stays in priv->task in
// either case, and m_stop() drops it.
void *m_start(struct seq_file *m, loff_t *ppos)
{
	struct proc_maps_private *priv = maps_priv(m);
	u64 last_addr = m->version;
	loff_t pos = *ppos;

	if (last_addr == LAST_VMA_DONE)
		return nullptr;

	// Looked up anew for each read call, so a process that has gone since the open yields -ESRCH.
	priv->task = get_proc_task(priv->inode);
	if (!priv->task)
		return ERR_PTR(-ESRCH);

	struct mm_struct *mm = priv->mm;
	// The open file keeps the mm structure but not its contents. If the last user is gone there is
	// nothing to list, and the file just ends.
	if (!mm || !mmget_not_zero(mm))
		return nullptr;

	down_read(&mm->mmap_sem);
	// The task lock keeps the policy from being replaced between reading the pointer and taking
	// the reference. show_numa_map() relies on that reference later.
	task_lock(priv->task);
	priv->task_mempolicy = get_task_policy(priv->task);
	mpol_get(priv->task_mempolicy);
	task_unlock(priv->task);
	/* The vsyscall page comes after the list. */
	priv->tail_vma = get_gate_vma(mm);

	/*
	 * Resume after the area that ended at last_addr. The first area that
	 * ends above last_addr - 1 is that area, or one that overlaps where it
	 * was, when it starts below last_addr: that one was shown. One that
	 * starts at last_addr or above came after it and was not shown yet,
	 * as when the area shown last was unmapped and its neighbour stays.
	 */
	struct vm_area_struct *vma;
	if (last_addr) {
		// For last_addr 0x5000 this looks up 0x4fff. An area 0x4000-0x5000 was shown, so its
		// successor is taken; an area 0x5000-0x6000 starts at last_addr and is returned itself.
		vma = find_vma(mm, (unsigned long)last_addr - 1);
		if (vma && vma->vm_start < last_addr)
			vma = m_next_vma(priv, vma);
		else if (!vma)
			/*
			 * Nothing ends above last_addr now: the area shown last and
			 * all above it were unmapped. What is left is the gate
			 * area, above them all; walking by position instead would
			 * miss it or show again areas listed before.
			 */
			vma = priv->tail_vma;
		if (vma)
			return vma;
		// Null goes back to seq_file, so m_stop() will not release the lock; it has to happen
		// here.
		vma_stop(priv);
		return nullptr;
	}

	/* Walking to the position: the areas passed count as shown. */
	m->version = 0;
	// The bound guarantees that the loop does not run off the list. For position 2 it passes two
	// areas, leaves the version at the end of the second and returns the third.
	if (pos < mm->map_count) {
		for (vma = mm->mmap; pos; pos--) {
			m->version = vma->vm_end;
			vma = vma->vm_next;
		}
		return vma;
	}

	// The gate area takes the position right behind the list's last area.
	if (pos == mm->map_count && priv->tail_vma)
		return priv->tail_vma;

	vma_stop(priv);
	return nullptr;
}

// At the end it releases everything itself, as m_stop() then receives null and cannot tell that
// the lock was still held.
void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct proc_maps_private *priv = maps_priv(m);
	struct vm_area_struct *next;

	(*pos)++;
	next = m_next_vma(priv, static_cast<struct vm_area_struct *>(v));
	if (!next)
		vma_stop(priv);
	return next;
}

// A valid v means that the walk stopped in the middle, so the lock is still held. For null or an
// error, m_start() or m_next() has already released it or never took it.
void m_stop(struct seq_file *m, void *v)
{
	struct proc_maps_private *priv = maps_priv(m);

	if (!IS_ERR_OR_NULL(v))
		vma_stop(priv);
	if (priv->task) {
		put_task_struct(priv->task);
		priv->task = nullptr;
	}
}

// psize is the size of the private structure, zeroed by the allocation, which must start with a
// proc_maps_private. The access check happens here, once, in proc_mem_open(); later reads use the
// mm found now, even if the process has since switched to another.
int proc_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops,
		   int psize)
{
	struct proc_maps_private *priv =
		static_cast<struct proc_maps_private *>(__seq_open_private(file, ops, psize));
	if (!priv)
		return -ENOMEM;

	priv->inode = inode;
	priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
	// Only an error pointer fails the open. A null mm is accepted: m_start() then lists nothing,
	// and the release skips mmdrop().
	if (IS_ERR(priv->mm)) {
		int err = (int)PTR_ERR(priv->mm);
		seq_release_private(inode, file);
		return err;
	}
	return 0;
}

// Drops the reference taken at open, before seq_release_private() frees the structure that holds
// the pointer.
int proc_map_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
	struct proc_maps_private *priv = maps_priv(seq);

	if (priv->mm)
		mmdrop(priv->mm);
	return seq_release_private(inode, file);
}

/* ---- maps ---- */

bool is_stack(struct proc_maps_private *priv, struct vm_area_struct *vma)
{
	// An area without an mm, such as a gate area, compares against 0 and so does not match unless
	// it starts at 0. The upper bound is inclusive, so a stack start equal to vm_end counts too.
	unsigned long start = vma->vm_mm ? vma->vm_mm->start_stack : 0;
	return vma->vm_start <= start && vma->vm_end >= start;
}

// Prints the line shared by maps and smaps. The name is chosen in a fixed order: the mapped file,
// then the name given by the area's own operations, then a bracketed name worked out from flags
// and addresses. An area that fits none of them ends after the inode number.
void show_map_vma(struct seq_file *m, struct vm_area_struct *vma, int)
{
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file ? vma_pr_or_file(vma) : nullptr;
	unsigned long flags = vma->vm_flags;
	unsigned long ino = 0;
	unsigned long long pgoff = 0;
	dev_t dev = 0;

	if (file) {
		struct inode *inode = file_inode(file);
		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
		pgoff = ((loff_t)vma->vm_pgoff) << PAGE_SHIFT;
	}

	// Sets the column where names start; with 8-byte pointers it is 25 + 48 - 1 = 72. seq_pad()
	// below fills up to it.
	seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
	// The device is split at 20 minor bits: 0x800001 prints as 08:01. Without a file, the offset,
	// device and inode are 0.
	seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", vma->vm_start, vma->vm_end,
		   flags & VM_READ ? 'r' : '-', flags & VM_WRITE ? 'w' : '-',
		   flags & VM_EXEC ? 'x' : '-', flags & VM_MAYSHARE ? 's' : 'p', pgoff,
		   (unsigned int)(dev >> 20), (unsigned int)(dev & ((1U << 20) - 1)), ino);

	if (file) {
		seq_pad(m, ' ');
		seq_file_path(m, file, "\n");
		goto done;
	}

	if (vma->vm_ops && vma->vm_ops->name) {
		const char *name = vma->vm_ops->name(vma);
		if (name) {
			seq_pad(m, ' ');
			seq_puts(m, name);
			goto done;
		}
	}

	{
		const char *name = nullptr;
		// The first match wins, and the test for a missing mm must come before the heap test,
		// which reads mm->brk.
		if (flags & VM_MPX)
			name = "[mpx]";
		else if (!mm)
			name = "[vdso]";
		else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk)
			name = "[heap]";
		else if (is_stack(maps_priv(m), vma))
			name = "[stack]";
		if (name) {
			seq_pad(m, ' ');
			seq_puts(m, name);
		}
	}
done:
	seq_putc(m, '\n');
}

int show_map(struct seq_file *m, void *v, int is_pid)
{
	// The order matters: m_cache_vma() checks for overflow, so the record has to be complete
	// first.
	show_map_vma(m, static_cast<struct vm_area_struct *>(v), is_pid);
	m_cache_vma(m, static_cast<struct vm_area_struct *>(v));
	return 0;
}

int show_pid_map(struct seq_file *m, void *v) { return show_map(m, v, 1); }
int show_tid_map(struct seq_file *m, void *v) { return show_map(m, v, 0); }

/* ---- smaps ---- */

struct page *migration_entry_page(swp_entry_t entry)
{
	// A migration entry keeps the page frame number where a swap entry has its offset.
	return pfn_to_page(swp_offset(entry));
}

// Adds one mapped page to the totals. The page counts as private when a single reference or fewer
// than two mappings exist, and then in full towards pss. Otherwise pss gets its share: 4096 bytes
// mapped four times add 1024.
void smaps_account(struct mem_size_stats *mss, struct page *page, bool young, bool dirty)
{
	unsigned long size = PAGE_SIZE;

	if (PageAnon(page))
		mss->anonymous += size;
	mss->resident += size;
	if (young || PageReferenced(page))
		mss->referenced += size;

	// Read once, so the test and the division see the same number. The division is reached only
	// with a count of 2 or more.
	int mapcount = page_mapcount(page);
	if (page_count(page) == 1 || mapcount < 2) {
		if (dirty || PageDirty(page))
			mss->private_dirty += size;
		else
			mss->private_clean += size;
		mss->pss += (u64)size << PSS_SHIFT;
		return;
	}
	if (dirty || PageDirty(page))
		mss->shared_dirty += size;
	else
		mss->shared_clean += size;
	// The shift adds fraction bits before dividing, so the shares of pages with three mappers do
	// not lose their remainders. show_smap() shifts them out again.
	mss->pss += ((u64)size << PSS_SHIFT) / (u64)mapcount;
}

// Sorts one table entry: present pages and pages under migration go to smaps_account(), real swap
// entries to the swap totals. An empty entry matters only when check_shmem_swap is set, since a
// swapped shmem page leaves no trace in the page table.
void smaps_pte_entry(pte_t *pte, unsigned long addr, struct mm_walk *walk)
{
	struct mem_size_stats *mss = static_cast<struct mem_size_stats *>(walk->private_);
	struct vm_area_struct *vma = walk->vma;
	struct page *page = nullptr;

	if (pte_present(*pte)) {
		page = vm_normal_page(vma, addr, *pte);
	} else if (!pte_none(*pte)) {
		swp_entry_t swpent = pte_to_swp_entry(*pte);
		if (!non_swap_entry(swpent)) {
			/* A slot shared by forked spaces is shared out among its users, as a page is. */
			int users = swp_swapcount(swpent);

			mss->swap += PAGE_SIZE;
			if (users >= 2)
				mss->swap_pss += ((u64)PAGE_SIZE << PSS_SHIFT) / (u64)users;
			else
				mss->swap_pss += (u64)PAGE_SIZE << PSS_SHIFT;
		} else if (is_migration_entry(swpent)) {
			page = migration_entry_page(swpent);
		}
	} else if (mss->check_shmem_swap && vma->vm_file) {
		// Asks the file about exactly one page, from this page's index up to the next.
		unsigned long swapped = shmem_partial_swap_usage(
			vma->vm_file->f_mapping, linear_page_index(vma, addr),
			linear_page_index(vma, addr) + 1);
		mss->swap += swapped;
		return;
	}
	// Entries without a normal page, such as special mappings, are not counted.
	if (!page)
		return;
	smaps_account(mss, page, pte_young(*pte), pte_dirty(*pte));
}

} // namespace

extern "C" int smaps_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	// The loop moves pte beyond the last entry; the unmap needs the starting pointer.
	pte_t *first = pte;
	for (; addr != end; pte++, addr += PAGE_SIZE)
		smaps_pte_entry(pte, addr, walk);
	pte_unmap_unlock(first, ptl);
	return 0;
}

namespace {

// Called for ranges that have no page table at all. show_smap() installs it just for private
// writable shmem areas with swapped pages, where the file has to be asked about the gap. Returning
// 0 lets the walk go on.
int smaps_pte_hole(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct mem_size_stats *mss = static_cast<struct mem_size_stats *>(walk->private_);
	struct vm_area_struct *vma = walk->vma;

	if (!vma || !vma->vm_file)
		return 0;
	mss->swap += shmem_partial_swap_usage(vma->vm_file->f_mapping, linear_page_index(vma, addr),
					      linear_page_index(vma, end));
	return 0;
}

// Huge pages enter neither Rss nor Pss, only the two Hugetlb lines, each with its full size. Two
// or more mappings make a page shared.
int smaps_hugetlb_range(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long end,
			struct mm_walk *walk)
{
	struct mem_size_stats *mss = static_cast<struct mem_size_stats *>(walk->private_);
	struct vm_area_struct *vma = walk->vma;
	struct page *page = nullptr;
	pte_t entry = huge_ptep_get(pte);

	if (pte_present(entry)) {
		page = vm_normal_page(vma, addr, entry);
	} else if (is_hugetlb_entry_migration(entry)) {
		page = migration_entry_page(pte_to_swp_entry(entry));
	}
	if (page) {
		unsigned long size = huge_page_size(hstate_vma(vma));
		if (page_mapcount(page) >= 2)
			mss->shared_hugetlb += size;
		else
			mss->private_hugetlb += size;
	}
	return 0;
}

void show_smap_vma_flags(struct seq_file *m, struct vm_area_struct *vma)
{
	// Indexed by the bit number in vm_flags. The pairs carry no terminator, so they must be
	// printed by character. Question marks show a set bit that has no mnemonic, while a pair of
	// zeros hides the bit: with bits 0 and 1 set the line reads "rd wr ".
	static const char MNEMONICS[64][2] = {
		{ 'r', 'd' }, { 'w', 'r' }, { 'e', 'x' }, { 's', 'h' }, { 'm', 'r' }, { 'm', 'w' },
		{ 'm', 'e' }, { 'm', 's' }, { 'g', 'd' }, { 'u', 'm' }, { 'p', 'f' }, { 'd', 'w' },
		{ 'u', 'w' }, { 'l', 'o' }, { 'i', 'o' }, { 's', 'r' }, { 'r', 'r' }, { 'd', 'c' },
		{ 'd', 'e' }, { '?', '?' }, { 'a', 'c' }, { 'n', 'r' }, { 'h', 't' }, { '?', '?' },
		{ 'a', 'r' }, { 'm', 'p' }, { 'd', 'd' }, { 's', 'd' }, { 'm', 'm' }, { 'h', 'g' },
		{ 'n', 'h' }, { 'm', 'g' },
		/* 32..35: the protection key, shown on its own line. */
		{ 0, 0 }, { 0, 0 }, { 0, 0 }, { 0, 0 },
		{ '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' },
		{ '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' },
		{ '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' },
		{ '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' },
		{ '?', '?' }, { '?', '?' }, { '?', '?' }, { '?', '?' },
	};

	seq_puts(m, "VmFlags: ");
	for (unsigned int i = 0; i < 64; i++) {
		if ((vma->vm_flags & (1UL << i)) && MNEMONICS[i][0])
			seq_printf(m, "%c%c ", MNEMONICS[i][0], MNEMONICS[i][1]);
	}
	seq_putc(m, '\n');
}

// Collects the totals with a page table walk, then prints the area line and the block below it.
// The mmap lock taken in m_start() is held throughout, so the area stays in place during the walk.
int show_smap(struct seq_file *m, void *v, int is_pid)
{
	struct vm_area_struct *vma = static_cast<struct vm_area_struct *>(v);
	struct mem_size_stats mss;
	struct mm_walk smaps_walk = {};

	memset(&mss, 0, sizeof(mss));
	smaps_walk.pmd_entry = smaps_pte_range;
	smaps_walk.hugetlb_entry = smaps_hugetlb_range;
	smaps_walk.mm = vma->vm_mm;
	smaps_walk.private_ = &mss;

	// Swapped shmem pages are recorded in the file, not in the page table. For shared or read-only
	// areas, or with nothing swapped, the file's total is right. A private writable area may have
	// its own copies that hide the file's pages, so there the walk checks each empty entry and
	// gap.
	if (vma->vm_file && shmem_mapping(vma->vm_file->f_mapping)) {
		unsigned long shmem_swapped = shmem_swap_usage(vma);
		if (!shmem_swapped || (vma->vm_flags & VM_SHARED) || !(vma->vm_flags & VM_WRITE)) {
			mss.swap = shmem_swapped;
		} else {
			mss.check_shmem_swap = true;
			smaps_walk.pte_hole = smaps_pte_hole;
		}
	}

	// The gate area has no mm and therefore no page tables to walk; its totals stay 0.
	if (vma->vm_mm)
		walk_page_vma(vma, &smaps_walk);

	show_map_vma(m, vma, is_pid);

	// Byte totals are shifted to kB; the pss values also lose their fraction bits. Locked shows
	// the proportional size for a locked area and 0 otherwise. Private_Hugetlb uses seven columns
	// because its label is one character longer.
	seq_printf(m,
		   "Size:           %8lu kB\n"
		   "Rss:            %8lu kB\n"
		   "Pss:            %8lu kB\n"
		   "Shared_Clean:   %8lu kB\n"
		   "Shared_Dirty:   %8lu kB\n"
		   "Private_Clean:  %8lu kB\n"
		   "Private_Dirty:  %8lu kB\n"
		   "Referenced:     %8lu kB\n"
		   "Anonymous:      %8lu kB\n"
		   "AnonHugePages:  %8lu kB\n"
		   "ShmemPmdMapped: %8lu kB\n"
		   "Shared_Hugetlb: %8lu kB\n"
		   "Private_Hugetlb: %7lu kB\n"
		   "Swap:           %8lu kB\n"
		   "SwapPss:        %8lu kB\n"
		   "KernelPageSize: %8lu kB\n"
		   "MMUPageSize:    %8lu kB\n"
		   "Locked:         %8lu kB\n",
		   (vma->vm_end - vma->vm_start) >> 10, mss.resident >> 10,
		   (unsigned long)(mss.pss >> (10 + PSS_SHIFT)), mss.shared_clean >> 10,
		   mss.shared_dirty >> 10, mss.private_clean >> 10, mss.private_dirty >> 10,
		   mss.referenced >> 10, mss.anonymous >> 10, mss.anonymous_thp >> 10,
		   mss.shmem_thp >> 10, mss.shared_hugetlb >> 10, mss.private_hugetlb >> 10,
		   mss.swap >> 10, (unsigned long)(mss.swap_pss >> (10 + PSS_SHIFT)),
		   vma_kernel_pagesize(vma) >> 10, vma_mmu_pagesize(vma) >> 10,
		   (vma->vm_flags & VM_LOCKED) ? (unsigned long)(mss.pss >> (10 + PSS_SHIFT)) : 0);

	if (arch_pkeys_enabled())
		seq_printf(m, "ProtectionKey:  %8u\n", (unsigned int)vma_pkey(vma));
	show_smap_vma_flags(m, vma);
	m_cache_vma(m, vma);
	return 0;
}

int show_pid_smap(struct seq_file *m, void *v) { return show_smap(m, v, 1); }
int show_tid_smap(struct seq_file *m, void *v) { return show_smap(m, v, 0); }

/* ---- numa_maps ---- */

struct numa_maps {
	// Counted in pages of the area's own page size: a huge page adds 1, and the printed
	// kernelpagesize_kB gives the unit.
	unsigned long pages;
	unsigned long anon;
	unsigned long active;
	unsigned long writeback;
	// The largest mapping count of a single page, not a sum.
	unsigned long mapcount_max;
	unsigned long dirty;
	unsigned long swapcache;
	unsigned long node[MAX_NUMNODES];
};

struct numa_maps_private {
	// Has to stay the first member, because maps_priv() casts the private pointer to this type.
	struct proc_maps_private proc_maps;
	struct numa_maps md;
};

// A page can land in several totals at once, for example dirty, active and anon; only the node
// counts add up to pages. The dirty bit of the table entry is passed in, as the page itself may
// not have been marked yet.
void gather_stats(struct page *page, struct numa_maps *md, int pte_dirty, unsigned long nr_pages)
{
	int count = page_mapcount(page);

	md->pages += nr_pages;
	if (pte_dirty || PageDirty(page))
		md->dirty += nr_pages;
	if (PageSwapCache(page))
		md->swapcache += nr_pages;
	if (PageActive(page) || PageUnevictable(page))
		md->active += nr_pages;
	if (PageWriteback(page))
		md->writeback += nr_pages;
	if (PageAnon(page))
		md->anon += nr_pages;
	if ((unsigned long)count > md->mapcount_max)
		md->mapcount_max = (unsigned long)count;
	md->node[page_to_nid(page)] += nr_pages;
}

// Returns the page to be counted, or null for entries that are not present, special or reserved
// pages, and pages on nodes without memory. The last test matches the printing loop, which visits
// memory nodes only.
struct page *can_gather_numa_stats(pte_t pte, struct vm_area_struct *vma, unsigned long addr)
{
	if (!pte_present(pte))
		return nullptr;
	struct page *page = vm_normal_page(vma, addr, pte);
	if (!page || PageReserved(page))
		return nullptr;
	if (!node_state(page_to_nid(page), N_MEMORY))
		return nullptr;
	return page;
}

} // namespace

extern "C" int gather_pte_stats(pmd_t *pmd, unsigned long addr, unsigned long end,
				struct mm_walk *walk)
{
	struct numa_maps *md = static_cast<struct numa_maps *>(walk->private_);
	struct vm_area_struct *vma = walk->vma;
	spinlock_t *ptl;
	pte_t *orig_pte = pte_offset_map_lock(walk->mm, pmd, addr, &ptl);
	pte_t *pte = orig_pte;

	// Tests at the bottom, so the range must hold at least one page.
	do {
		struct page *page = can_gather_numa_stats(*pte, vma, addr);
		if (page)
			gather_stats(page, md, pte_dirty(*pte), 1);
	} while (pte++, addr += PAGE_SIZE, addr != end);
	pte_unmap_unlock(orig_pte, ptl);
	return 0;
}

extern "C" int gather_hugetlb_stats(pte_t *pte, unsigned long hmask, unsigned long addr,
				    unsigned long end, struct mm_walk *walk)
{
	pte_t huge_pte = huge_ptep_get(pte);
	if (!pte_present(huge_pte))
		return 0;
	struct page *page = pte_page(huge_pte);
	if (!page)
		return 0;
	struct numa_maps *md = static_cast<struct numa_maps *>(walk->private_);
	// One huge page counts as one, whatever its size.
	gather_stats(page, md, pte_dirty(huge_pte), 1);
	return 0;
}

namespace {

int show_numa_map(struct seq_file *m, void *v, int)
{
	struct numa_maps_private *numa_priv = static_cast<struct numa_maps_private *>(m->private_);
	struct proc_maps_private *proc_priv = &numa_priv->proc_maps;
	struct vm_area_struct *vma = static_cast<struct vm_area_struct *>(v);
	struct numa_maps *md = &numa_priv->md;
	struct file *file = vma->vm_file;
	struct mm_struct *mm = vma->vm_mm;
	struct mm_walk walk = {};
	char buffer[64];

	// The gate area has no mm, hence no policy or pages to report.
	if (!mm)
		return 0;

	// The totals live in the open file's private structure and are reused for each area, so the
	// previous area's counts must be cleared.
	memset(md, 0, sizeof(*md));
	walk.hugetlb_entry = gather_hugetlb_stats;
	walk.pmd_entry = gather_pte_stats;
	walk.private_ = md;
	walk.mm = mm;

	// An area without its own policy follows the task's, which m_start() pinned. mpol_cond_put()
	// drops a reference only for the kinds of policy where the lookup took one.
	struct mempolicy *pol = __get_vma_policy(vma, vma->vm_start);
	if (pol) {
		mpol_to_str(buffer, sizeof(buffer), pol);
		mpol_cond_put(pol);
	} else {
		mpol_to_str(buffer, sizeof(buffer), proc_priv->task_mempolicy);
	}

	seq_printf(m, "%08lx %s", vma->vm_start, buffer);

	if (file) {
		seq_puts(m, " file=");
		seq_file_path(m, file, "\n\t= ");
	} else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) {
		seq_puts(m, " heap");
	} else if (is_stack(proc_priv, vma)) {
		seq_puts(m, " stack");
	}

	if (is_vm_hugetlb_page(vma))
		seq_puts(m, " huge");

	// Walked after the heading is printed but before the counts, which it fills through
	// walk.private_.
	walk_page_vma(vma, &walk);

	if (md->pages) {
		if (md->anon)
			seq_printf(m, " anon=%lu", md->anon);
		if (md->dirty)
			seq_printf(m, " dirty=%lu", md->dirty);
		// Left out when it would repeat another number: with 10 pages, all anonymous, "anon=10"
		// already says it.
		if (md->pages != md->anon && md->pages != md->dirty)
			seq_printf(m, " mapped=%lu", md->pages);
		if (md->mapcount_max > 1)
			seq_printf(m, " mapmax=%lu", md->mapcount_max);
		if (md->swapcache)
			seq_printf(m, " swapcache=%lu", md->swapcache);
		// Shown only when some pages are not active; a missing field means that all of them are.
		if (md->active < md->pages && !is_vm_hugetlb_page(vma))
			seq_printf(m, " active=%lu", md->active);
		if (md->writeback)
			seq_printf(m, " writeback=%lu", md->writeback);
		int nid;
		for_each_node_state(nid, N_MEMORY)
			if (md->node[nid])
				seq_printf(m, " N%d=%lu", nid, md->node[nid]);
		seq_printf(m, " kernelpagesize_kB=%lu", vma_kernel_pagesize(vma) >> 10);
	}
	seq_putc(m, '\n');
	m_cache_vma(m, vma);
	return 0;
}

int show_pid_numa_map(struct seq_file *m, void *v) { return show_numa_map(m, v, 1); }
int show_tid_numa_map(struct seq_file *m, void *v) { return show_numa_map(m, v, 0); }

// These tables are filled by position: start, stop, next, show.
constexpr struct seq_operations proc_pid_maps_op = { m_start, m_stop, m_next, show_pid_map };
constexpr struct seq_operations proc_tid_maps_op = { m_start, m_stop, m_next, show_tid_map };
constexpr struct seq_operations proc_pid_smaps_op = { m_start, m_stop, m_next, show_pid_smap };
constexpr struct seq_operations proc_tid_smaps_op = { m_start, m_stop, m_next, show_tid_smap };
constexpr struct seq_operations proc_pid_numa_maps_op = { m_start, m_stop, m_next, show_pid_numa_map };
constexpr struct seq_operations proc_tid_numa_maps_op = { m_start, m_stop, m_next, show_tid_numa_map };

int pid_maps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_pid_maps_op, sizeof(struct proc_maps_private));
}
int tid_maps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_tid_maps_op, sizeof(struct proc_maps_private));
}
int pid_smaps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_pid_smaps_op, sizeof(struct proc_maps_private));
}
int tid_smaps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_tid_smaps_op, sizeof(struct proc_maps_private));
}
int pid_numa_maps_open(struct inode *inode, struct file *file)
{
	// The larger size makes room for the counters behind the common part.
	return proc_maps_open(inode, file, &proc_pid_numa_maps_op, sizeof(struct numa_maps_private));
}
int tid_numa_maps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_tid_numa_maps_op, sizeof(struct numa_maps_private));
}

/* ---- pagemap ---- */

struct pagemapread {
	// Both count entries, not bytes.
	int pos, len;
	u64 *buffer;
	bool show_pfn;
};

// One step of pagemap_read() covers at most this much address space. With 4 kB pages and 2 MB
// steps that is 512 entries of 8 bytes, just what the one-page buffer holds.
constexpr int PAGEMAP_WALK_SIZE = PMD_SIZE;
constexpr unsigned long PAGEMAP_WALK_MASK = PMD_MASK;
constexpr int PM_ENTRY_BYTES = sizeof(u64);
constexpr int PM_PFRAME_BITS = 55;
// Bits 0 to 54 carry the frame; the flags start right above at bit 55, so neither can spill into
// the other.
constexpr u64 PM_PFRAME_MASK = (1ULL << PM_PFRAME_BITS) - 1;
constexpr u64 PM_SOFT_DIRTY = 1ULL << 55;
constexpr u64 PM_MMAP_EXCLUSIVE = 1ULL << 56;
constexpr u64 PM_FILE = 1ULL << 61;
constexpr u64 PM_SWAP = 1ULL << 62;
constexpr u64 PM_PRESENT = 1ULL << 63;
// Positive, so it stops the page walk like an error but can be told apart from a negative error
// code afterwards.
constexpr int PM_END_OF_BUFFER = 1;

// Stores first and then reports a full buffer, so the entry passed in is kept even when the result
// is PM_END_OF_BUFFER. The buffer must have room for one entry on each call.
int add_to_pagemap(u64 pme, struct pagemapread *pm)
{
	pm->buffer[pm->pos++] = pme;
	if (pm->pos >= pm->len)
		return PM_END_OF_BUFFER;
	return 0;
}

// Fills a range without page tables, taking turns between gaps and areas. For 0x1000-0x5000 with
// an area at 0x3000-0x4000 it writes two zero entries, one for the area and one more zero. The
// file needs an entry for each page, or later ones would shift to wrong offsets.
int pagemap_pte_hole(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct pagemapread *pm = static_cast<struct pagemapread *>(walk->private_);
	unsigned long addr = start;
	int err = 0;

	while (addr < end) {
		// Finds the first area that ends above addr. If it already contains addr, the gap loop
		// does not run.
		struct vm_area_struct *vma = find_vma(walk->mm, addr);
		unsigned long hole_end = vma ? (vma->vm_start < end ? vma->vm_start : end) : end;

		/* Addresses outside any area. */
		for (; addr < hole_end; addr += PAGE_SIZE) {
			err = add_to_pagemap(0, pm);
			if (err)
				return err;
		}
		if (!vma)
			break;

		/* Addresses inside an area that nothing populated yet. */
		u64 pme = (vma->vm_flags & VM_SOFTDIRTY) ? PM_SOFT_DIRTY : 0;
		unsigned long area_end = vma->vm_end < end ? vma->vm_end : end;
		for (; addr < area_end; addr += PAGE_SIZE) {
			err = add_to_pagemap(pme, pm);
			if (err)
				return err;
		}
	}
	return err;
}

// Builds the 64-bit entry for one page. Soft-dirty comes from either the table entry or the area,
// because a new area counts as written as a whole. An empty entry yields just that area flag.
u64 pte_to_pagemap_entry(struct pagemapread *pm, struct vm_area_struct *vma, unsigned long addr,
			 pte_t pte)
{
	u64 frame = 0, flags = 0;
	struct page *page = nullptr;

	if (pte_present(pte)) {
		if (pm->show_pfn)
			frame = pte_pfn(pte);
		flags |= PM_PRESENT;
		page = vm_normal_page(vma, addr, pte);
		if (pte_soft_dirty(pte))
			flags |= PM_SOFT_DIRTY;
	} else if (!pte_none(pte)) {
		if (pte_swp_soft_dirty(pte))
			flags |= PM_SOFT_DIRTY;
		swp_entry_t entry = pte_to_swp_entry(pte);
		// The swap type fills the low five bits and the offset the bits above: type 1, offset 3
		// gives 1 + 96 = 97.
		frame = swp_type(entry) | (swp_offset(entry) << 5);
		flags |= PM_SWAP;
		if (is_migration_entry(entry))
			page = migration_entry_page(entry);
	}

	if (page && !PageAnon(page))
		flags |= PM_FILE;
	if (page && page_mapcount(page) == 1)
		flags |= PM_MMAP_EXCLUSIVE;
	if (vma->vm_flags & VM_SOFTDIRTY)
		flags |= PM_SOFT_DIRTY;

	return (frame & PM_PFRAME_MASK) | flags;
}

int pagemap_pmd_range(pmd_t *pmdp, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	struct pagemapread *pm = static_cast<struct pagemapread *>(walk->private_);
	spinlock_t *ptl;
	int err = 0;

	pte_t *orig_pte = pte_offset_map_lock(walk->mm, pmdp, addr, &ptl);
	pte_t *pte = orig_pte;
	for (; addr < end; pte++, addr += PAGE_SIZE) {
		u64 pme = pte_to_pagemap_entry(pm, vma, addr, *pte);
		err = add_to_pagemap(pme, pm);
		// Leaves the loop instead of returning, so that the table lock is released below.
		if (err)
			break;
	}
	pte_unmap_unlock(orig_pte, ptl);
	return err;
}

// One huge table entry is spread over an entry for each small page it covers, so the file's layout
// does not depend on the page size behind it.
int pagemap_hugetlb_range(pte_t *ptep, unsigned long hmask, unsigned long addr, unsigned long end,
			  struct mm_walk *walk)
{
	struct pagemapread *pm = static_cast<struct pagemapread *>(walk->private_);
	struct vm_area_struct *vma = walk->vma;
	u64 flags = 0, frame = 0;
	int err = 0;
	pte_t pte = huge_ptep_get(ptep);

	if (vma->vm_flags & VM_SOFTDIRTY)
		flags |= PM_SOFT_DIRTY;

	if (pte_present(pte)) {
		struct page *page = pte_page(pte);
		if (!PageAnon(page))
			flags |= PM_FILE;
		if (page_mapcount(page) == 1)
			flags |= PM_MMAP_EXCLUSIVE;
		flags |= PM_PRESENT;
		// The walk can begin inside the huge page: three small pages in, the first frame reported
		// is the base plus 3.
		if (pm->show_pfn)
			frame = pte_pfn(pte) + ((addr & ~hmask) >> PAGE_SHIFT);
	}

	for (; addr != end; addr += PAGE_SIZE) {
		err = add_to_pagemap((frame & PM_PFRAME_MASK) | flags, pm);
		if (err)
			return err;
		// Without permission to see frames the value has to remain 0 for the whole range.
		if (pm->show_pfn && (flags & PM_PRESENT))
			frame++;
	}
	return err;
}

// File offset and address are tied together: byte offset divided by 8 is the page number. The
// range is walked in steps, each filling the buffer under the mmap lock and copying it out
// afterwards. A short or empty result at the end of user space reads as end of file.
ssize_t pagemap_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(file->private_data);
	struct pagemapread pm;
	struct mm_walk pagemap_walk = {};
	unsigned long src;
	unsigned long svpfn;
	unsigned long start_vaddr;
	unsigned long end_vaddr;
	int ret = 0, copied = 0;

	// No address space, or one without users left, reads as an empty file, since ret is still 0.
	if (!mm || !mmget_not_zero(mm))
		goto out;

	ret = -EINVAL;
	/* The file is an array of 64-bit entries: only whole entries are read. */
	if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES))
		goto out_mm;

	ret = 0;
	if (!count)
		goto out_mm;

	/* Frame numbers only for whoever opened the file as the administrator. */
	pm.show_pfn = file_ns_capable(file, &init_user_ns, CAP_SYS_ADMIN);

	pm.len = PAGE_SIZE / PM_ENTRY_BYTES;
	pm.buffer = static_cast<u64 *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	ret = -ENOMEM;
	if (!pm.buffer)
		goto out_mm;

	pagemap_walk.pmd_entry = pagemap_pmd_range;
	pagemap_walk.pte_hole = pagemap_pte_hole;
	pagemap_walk.hugetlb_entry = pagemap_hugetlb_range;
	pagemap_walk.mm = mm;
	pagemap_walk.private_ = &pm;

	src = (unsigned long)*ppos;
	// Offset 40 is entry 5 and so address 0x5000 with 4 kB pages.
	svpfn = src / PM_ENTRY_BYTES;
	start_vaddr = svpfn << PAGE_SHIFT;
	end_vaddr = mm->task_size;

	/* A position beyond the user space, or whose address would overflow, reads nothing. */
	if (svpfn > mm->task_size >> PAGE_SHIFT)
		start_vaddr = end_vaddr;

	ret = 0;
	while (count && (start_vaddr < end_vaddr)) {
		int len;
		unsigned long end;

		// The buffer is used again for each step.
		pm.pos = 0;
		// Rounds to the next boundary, so the first step may be short: from 0x5000 with 2 MB steps
		// it ends at 0x200000, after 507 entries. The check below catches wrap-around and the end
		// of user space.
		end = (start_vaddr + PAGEMAP_WALK_SIZE) & PAGEMAP_WALK_MASK;
		if (end < start_vaddr || end > end_vaddr)
			end = end_vaddr;
		// Held for one step only, and not over copy_to_user(): the copy may fault, and the fault
		// handler takes the same kind of lock, possibly of this very address space.
		down_read(&mm->mmap_sem);
		ret = walk_page_range(start_vaddr, end, &pagemap_walk);
		up_read(&mm->mmap_sem);
		start_vaddr = end;

		// The last step may have produced more entries than the caller asked for; the surplus is
		// dropped.
		len = (int)(count < (size_t)(PM_ENTRY_BYTES * pm.pos) ? count : (size_t)(PM_ENTRY_BYTES * pm.pos));
		if (copy_to_user(buf, pm.buffer, (unsigned long)len)) {
			ret = -EFAULT;
			goto out_free;
		}
		copied += len;
		buf += len;
		count -= (size_t)len;
	}
	*ppos += copied;
	// A full buffer is the normal end of a step, so it counts as success.
	if (!ret || ret == PM_END_OF_BUFFER)
		ret = copied;

out_free:
	kfree(pm.buffer);
out_mm:
	mmput(mm);
out:
	return ret;
}

// Keeps the mm reference in private_data until pagemap_release(). It may be null, which both the
// read and the release accept.
int pagemap_open(struct inode *inode, struct file *file)
{
	struct mm_struct *mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	file->private_data = mm;
	return 0;
}

int pagemap_release(struct inode *, struct file *file)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(file->private_data);
	if (mm)
		mmdrop(mm);
	return 0;
}

/* ---- clear_refs ---- */

enum clear_refs_types {
	// The enumerators are the numbers a user writes into the file, so their order and values are
	// fixed; CLEAR_REFS_LAST only bounds the check.
	CLEAR_REFS_ALL = 1,
	CLEAR_REFS_ANON,
	CLEAR_REFS_MAPPED,
	CLEAR_REFS_SOFT_DIRTY,
	CLEAR_REFS_MM_HIWATER_RSS,
	CLEAR_REFS_LAST,
};

struct clear_refs_private {
	enum clear_refs_types type;
};

// The caller holds the page table lock. Present pages and swapped ones keep the mark in different
// bits, so each has its own way of clearing it.
void clear_soft_dirty(struct vm_area_struct *vma, unsigned long addr, pte_t *pte)
{
	pte_t ptent = *pte;

	if (pte_present(ptent)) {
		/* Write-protect too, so the next write faults and marks the page again. */
		ptent = ptep_modify_prot_start(vma->vm_mm, addr, pte);
		ptent = pte_wrprotect(ptent);
		ptent = pte_clear_soft_dirty(ptent);
		ptep_modify_prot_commit(vma->vm_mm, addr, pte, ptent);
	} else if (!pte_none(ptent) && pte_swp_soft_dirty(ptent)) {
		ptent = pte_swp_clear_soft_dirty(ptent);
		set_pte_at(vma->vm_mm, addr, pte, ptent);
	}
}

// For soft-dirty, swapped entries are handled too; the other modes look at present pages only and
// clear both the table's accessed bit and the page's referenced flag, as smaps counts either one
// as referenced.
int clear_refs_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct clear_refs_private *cp = static_cast<struct clear_refs_private *>(walk->private_);
	struct vm_area_struct *vma = walk->vma;
	spinlock_t *ptl;

	pte_t *orig = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	pte_t *pte = orig;
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		pte_t ptent = *pte;

		if (cp->type == CLEAR_REFS_SOFT_DIRTY) {
			clear_soft_dirty(vma, addr, pte);
			continue;
		}
		if (!pte_present(ptent))
			continue;
		struct page *page = vm_normal_page(vma, addr, ptent);
		if (!page)
			continue;
		ptep_test_and_clear_young(vma, addr, pte);
		ClearPageReferenced(page);
	}
	pte_unmap_unlock(orig, ptl);
	return 0;
}

// Decides per area before its tables are visited: 1 skips it, 0 walks it. Modes 2 and 3 choose by
// whether the area has a file.
int clear_refs_test_walk(unsigned long, unsigned long, struct mm_walk *walk)
{
	struct clear_refs_private *cp = static_cast<struct clear_refs_private *>(walk->private_);
	struct vm_area_struct *vma = walk->vma;

	if (vma->vm_flags & VM_PFNMAP)
		return 1;
	if (cp->type == CLEAR_REFS_ANON && vma->vm_file)
		return 1;
	if (cp->type == CLEAR_REFS_MAPPED && !vma->vm_file)
		return 1;
	return 0;
}

// Reads a decimal mode from 1 to 5 and applies it to the process behind the file. The return value
// is the number of bytes used, after the cut to the buffer size, or a negative error carried in
// count.
ssize_t clear_refs_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	char buffer[PROC_NUMBUF];
	int itype;
	int rv;

	memset(buffer, 0, sizeof(buffer));
	// At least one zero byte from the memset() stays at the end, so the text is terminated.
	// strim() then takes off the newline that echo adds.
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	rv = kstrtoint(strim(buffer), 10, &itype);
	if (rv < 0)
		return rv;
	enum clear_refs_types type = (enum clear_refs_types)itype;
	if (type < CLEAR_REFS_ALL || type >= CLEAR_REFS_LAST)
		return -EINVAL;

	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	// A task without an address space, such as a kernel thread, is accepted and nothing is done.
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		struct clear_refs_private cp = { .type = type };
		struct mm_walk clear_refs_walk = {};
		clear_refs_walk.pmd_entry = clear_refs_pte_range;
		clear_refs_walk.test_walk = clear_refs_test_walk;
		clear_refs_walk.mm = mm;
		clear_refs_walk.private_ = &cp;

		if (type == CLEAR_REFS_MM_HIWATER_RSS) {
			// Needs the write lock because mm->hiwater_rss is replaced; no page is visited in this
			// mode.
			if (down_write_killable(&mm->mmap_sem)) {
				count = (size_t)-EINTR;
				goto out_mm;
			}
			/* The peak becomes the current resident size. */
			mm->hiwater_rss = get_mm_rss(mm);
			up_write(&mm->mmap_sem);
			goto out_mm;
		}

		down_read(&mm->mmap_sem);
		if (type == CLEAR_REFS_SOFT_DIRTY) {
			struct vm_area_struct *vma;
			for (vma = mm->mmap; vma; vma = vma->vm_next) {
				if (!(vma->vm_flags & VM_SOFTDIRTY))
					continue;
				// A read lock cannot be turned into a write lock, so it is dropped first, and only
				// when some area really carries the flag. The list may change in between, which is
				// why the inner loop starts over from mm->mmap.
				up_read(&mm->mmap_sem);
				if (down_write_killable(&mm->mmap_sem)) {
					count = (size_t)-EINTR;
					goto out_mm;
				}
				for (vma = mm->mmap; vma; vma = vma->vm_next) {
					vma->vm_flags &= ~VM_SOFTDIRTY;
					// The page protection is derived from the flags and has to be worked out again
					// after they change.
					vma_set_page_prot(vma);
				}
				// Back to a read lock without a gap; the walk below and the common up_read()
				// expect that state.
				downgrade_write(&mm->mmap_sem);
				break;
			}
			// Paired with the range_end call after the walk under the same condition; one without
			// the other would leave notifier users waiting or unprepared.
			mmu_notifier_invalidate_range_start(mm, 0, ~0UL);
		}
		walk_page_range(0, mm->highest_vm_end, &clear_refs_walk);
		if (type == CLEAR_REFS_SOFT_DIRTY)
			mmu_notifier_invalidate_range_end(mm, 0, ~0UL);
		// Processors may still hold old translations. Without the flush a write could go through a
		// stale writable one, cause no fault and leave the page unmarked.
		flush_tlb_mm(mm);
		up_read(&mm->mmap_sem);
out_mm:
		mmput(mm);
	}
	put_task_struct(task);
	return (ssize_t)count;
}

} // namespace

extern "C" {

// The release must be proc_map_release(); the generic one would leave behind the mm reference
// taken at open.
constinit const struct file_operations proc_pid_maps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = pid_maps_open, .release = proc_map_release,
};
constinit const struct file_operations proc_tid_maps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = tid_maps_open, .release = proc_map_release,
};
constinit const struct file_operations proc_pid_smaps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = pid_smaps_open, .release = proc_map_release,
};
constinit const struct file_operations proc_tid_smaps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = tid_smaps_open, .release = proc_map_release,
};
constinit const struct file_operations proc_pid_numa_maps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = pid_numa_maps_open, .release = proc_map_release,
};
constinit const struct file_operations proc_tid_numa_maps_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = tid_numa_maps_open, .release = proc_map_release,
};
constinit const struct file_operations proc_pagemap_operations = {
	.llseek = mem_lseek, .read = pagemap_read, .open = pagemap_open, .release = pagemap_release,
};
// There is no open handler and nothing to release: each write looks up the task itself.
constinit const struct file_operations proc_clear_refs_operations = {
	.llseek = noop_llseek, .write = clear_refs_write,
};

} // extern "C"
