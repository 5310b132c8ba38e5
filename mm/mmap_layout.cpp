/*
 * Free-range searches over the gap-augmented area tree (lowest or highest
 * fitting range between two limits, with an alignment), and stack growth:
 * a VM_GROWSDOWN area grows down on faults, keeping a guard gap to the
 * area below it.
 */
#include <varno/perf_event.h>
#include <varno/mman.h>
#include <varno/gup.h>
#include <varno/rmap.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/security.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <uapi/varno/resource.h>

extern "C" {
unsigned long stack_guard_gap = 256UL << 12;
}

namespace {

inline struct vm_area_struct *rb_vma(struct rb_node *rb) { return rb_entry(rb, struct vm_area_struct, vm_rb); }

inline unsigned long prev_end(const struct vm_area_struct *vma) { return vma->vm_prev ? vma->vm_prev->vm_end : 0; }

/* Growth of a stack by grow pages to size bytes: limits and the commit charge. */
int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
{
	struct mm_struct *mm = vma->vm_mm;

	if (!may_expand_vm(mm, vma->vm_flags, grow))
		return -ENOMEM;
	if (size > task_rlimit_cur(current, RLIMIT_STACK))
		return -ENOMEM;
	if (vma->vm_flags & VM_LOCKED) {
		unsigned long locked = mm->locked_vm + grow;
		if (locked > task_rlimit_cur(current, RLIMIT_MEMLOCK) >> 12 && !capable(CAP_IPC_LOCK))
			return -ENOMEM;
	}
	/*
	 * Only an accounted area's pages are given back when it is unmapped:
	 * a read-only or MAP_NORESERVE stack grows uncharged, or every growth
	 * would stay committed for good.
	 */
	if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)grow))
		return -ENOMEM;
	return 0;
}


} // namespace

extern "C" {

unsigned long unmapped_area(struct vm_unmapped_area_info *info)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long length, low_limit, high_limit, gap_start, gap_end;

	/* Room for the worst alignment, so that any gap found fits once aligned. */
	length = info->length + info->align_mask;
	if (length < info->length)
		return -ENOMEM;
	if (info->high_limit < length)
		return -ENOMEM;
	high_limit = info->high_limit - length;
	if (info->low_limit > high_limit)
		return -ENOMEM;
	low_limit = info->low_limit + length;

	if (RB_EMPTY_ROOT(&mm->mm_rb))
		goto check_highest;
	vma = rb_vma(mm->mm_rb.rb_node);
	if (vma->rb_subtree_gap < length)
		goto check_highest;

	for (;;) {
		/* Lowest first: a fitting gap in the left subtree wins. */
		gap_end = vm_start_gap(vma);
		if (gap_end >= low_limit && vma->vm_rb.rb_left) {
			struct vm_area_struct *left = rb_vma(vma->vm_rb.rb_left);
			if (left->rb_subtree_gap >= length) {
				vma = left;
				continue;
			}
		}
		gap_start = prev_end(vma);
check_current:
		if (gap_start > high_limit)
			return -ENOMEM;
		if (gap_end >= low_limit && gap_end > gap_start && gap_end - gap_start >= length)
			goto found;

		if (vma->vm_rb.rb_right) {
			struct vm_area_struct *right = rb_vma(vma->vm_rb.rb_right);
			if (right->rb_subtree_gap >= length) {
				vma = right;
				continue;
			}
		}

		/* Up to the first ancestor reached from its left: its own gap is next in address order. */
		for (;;) {
			struct rb_node *prev = &vma->vm_rb;
			if (!rb_parent(prev))
				goto check_highest;
			vma = rb_vma(rb_parent(prev));
			if (prev == vma->vm_rb.rb_left) {
				gap_start = prev_end(vma);
				gap_end = vm_start_gap(vma);
				goto check_current;
			}
		}
	}

check_highest:
	gap_start = mm->highest_vm_end;
	if (gap_start > high_limit)
		return -ENOMEM;
found:
	if (gap_start < info->low_limit)
		gap_start = info->low_limit;
	gap_start += (info->align_offset - gap_start) & info->align_mask;
	return gap_start;
}

unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long length, low_limit, high_limit, gap_start, gap_end;

	length = info->length + info->align_mask;
	if (length < info->length)
		return -ENOMEM;
	gap_end = info->high_limit;
	if (gap_end < length)
		return -ENOMEM;
	high_limit = gap_end - length;
	if (info->low_limit > high_limit)
		return -ENOMEM;
	low_limit = info->low_limit + length;

	/* Above the last area first. */
	gap_start = mm->highest_vm_end;
	if (gap_start <= high_limit)
		goto found_highest;

	if (RB_EMPTY_ROOT(&mm->mm_rb))
		return -ENOMEM;
	vma = rb_vma(mm->mm_rb.rb_node);
	if (vma->rb_subtree_gap < length)
		return -ENOMEM;

	for (;;) {
		/* Highest first: a fitting gap in the right subtree wins. */
		gap_start = prev_end(vma);
		if (gap_start <= high_limit && vma->vm_rb.rb_right) {
			struct vm_area_struct *right = rb_vma(vma->vm_rb.rb_right);
			if (right->rb_subtree_gap >= length) {
				vma = right;
				continue;
			}
		}
check_current:
		gap_end = vm_start_gap(vma);
		if (gap_end < low_limit)
			return -ENOMEM;
		if (gap_start <= high_limit && gap_end > gap_start && gap_end - gap_start >= length)
			goto found;

		if (vma->vm_rb.rb_left) {
			struct vm_area_struct *left = rb_vma(vma->vm_rb.rb_left);
			if (left->rb_subtree_gap >= length) {
				vma = left;
				continue;
			}
		}

		for (;;) {
			struct rb_node *prev = &vma->vm_rb;
			if (!rb_parent(prev))
				return -ENOMEM;
			vma = rb_vma(rb_parent(prev));
			if (prev == vma->vm_rb.rb_right) {
				gap_start = prev_end(vma);
				goto check_current;
			}
		}
	}

found:
	if (gap_end > info->high_limit)
		gap_end = info->high_limit;
found_highest:
	gap_end -= info->length;
	gap_end -= (gap_end - info->align_offset) & info->align_mask;
	return gap_end;
}

int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *prev;
	int error;

	address &= ~4095UL;
	error = security_mmap_addr(address);
	if (error)
		return error;

	/* Keep the guard gap to an accessible area below (a one-page fixed area needs less). */
	prev = vma->vm_prev;
	if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))) {
		unsigned long gap = stack_guard_gap;
		if ((prev->vm_flags & VM_FIXED) && prev->vm_end - prev->vm_start == 4096 && gap > 0x4000)
			gap = 0x4000;
		if (address - prev->vm_end < gap)
			return -ENOMEM;
	}

	if (anon_vma_prepare(vma))
		return -ENOMEM;

	/* One grower per area at a time: the anon_vma lock; another thread may have grown it already. */
	anon_vma_lock_write(vma->anon_vma);
	if (address < vma->vm_start) {
		unsigned long size = vma->vm_end - address;
		unsigned long grow = (vma->vm_start - address) >> 12;

		error = -ENOMEM;
		if (grow <= vma->vm_pgoff) {
			error = acct_stack_growth(vma, size, grow);
			if (!error) {
				/*
				 * Stacks of one mm grow under mmap_sem held only for
				 * reading: the page-table lock orders their counter and
				 * gap updates.
				 */
				{
					SpinLock guard(mm->page_table_lock);
					if (vma->vm_flags & VM_LOCKED)
						mm->locked_vm += grow;
					vm_stat_account(mm, vma->vm_flags, (long)grow);
					struct anon_vma_chain *avc;
					list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
						anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
					vma->vm_start = address;
					vma->vm_pgoff -= grow;
					list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
						anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
					vma_gap_update(vma);
				}
				perf_event_mmap(vma);
			}
		}
	}
	anon_vma_unlock_write(vma->anon_vma);
	return error;
}

int expand_stack(struct vm_area_struct *vma, unsigned long address) { return expand_downwards(vma, address); }

struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr)
{
	addr &= ~4095UL;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return nullptr;
	unsigned long start = vma->vm_start;
	if (expand_stack(vma, addr))
		return nullptr;
	/* A locked stack stays resident: its new part is faulted in now. */
	if (vma->vm_flags & VM_LOCKED)
		populate_vma_page_range(vma, addr, start, nullptr);
	return vma;
}

} // extern "C"

namespace {

/* "stack_guard_gap=<pages>": the gap kept free below a stack; a malformed value keeps the default. */
int __init cmdline_parse_stack_guard_gap(char *p)
{
	unsigned long val;

	if (!kstrtoul(p, 10, &val))
		stack_guard_gap = val << 12;
	return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

} // namespace
