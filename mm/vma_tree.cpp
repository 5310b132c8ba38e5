/*
 * The areas of an address space: an address-ordered list and a red-black
 * tree over the same areas, each tree node also keeping the largest free
 * gap below any area of its subtree (the free-range searches skip whole
 * subtrees by it); lookup through the per-thread cache and the tree; and
 * the primitives that link, resize, split, merge, copy and free areas.
 *
 * All of them run with the mm's mmap_sem held for writing (lookups: for
 * reading). Inside, the order is the file mapping's i_mmap_rwsem, then
 * the anon_vma root's rwsem.
 */
#include <varno/swap.h>
#include <varno/mman.h>
#include <varno/vmacache.h>
#include <varno/file.h>
#include <varno/hugetlb.h>
#include <varno/rmap.h>
#include <varno/rbtree_augmented.h>
#include <varno/slab.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mempolicy.h>
#include <varno/uprobes.h>
#include <varno/hugetlb.h>
#include <varno/sched.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <asm/ptrace.h>

extern "C" {
struct kmem_cache *vm_area_cachep;
int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
}

namespace {

/* Areas merge only when their memory policies are equal; each area owns its own copy. */
inline bool policy_equal(struct mempolicy *a, struct mempolicy *b) { return mpol_equal(a, b); }

inline struct vm_area_struct *rb_vma(struct rb_node *rb) { return rb_entry(rb, struct vm_area_struct, vm_rb); }

inline struct address_space *vma_mapping(const struct vm_area_struct *vma)
{
	return vma->vm_file ? vma->vm_file->f_mapping : nullptr;
}

void vma_get_files(struct vm_area_struct *vma)
{
	if (vma->vm_file)
		get_file(vma->vm_file);
	if (vma->vm_prfile)
		get_file(vma->vm_prfile);
}

void vma_put_files(struct vm_area_struct *vma)
{
	if (vma->vm_file)
		fput(vma->vm_file);
	if (vma->vm_prfile)
		fput(vma->vm_prfile);
}

/* The free space directly below vma (down to its predecessor's end). */
unsigned long vma_compute_gap(const struct vm_area_struct *vma)
{
	unsigned long gap = vm_start_gap(vma);

	if (vma->vm_prev) {
		unsigned long prev_end = vma->vm_prev->vm_end;
		gap = gap > prev_end ? gap - prev_end : 0;
	}
	return gap;
}

unsigned long vma_compute_subtree_gap(struct vm_area_struct *vma)
{
	unsigned long max = vma_compute_gap(vma);

	if (vma->vm_rb.rb_left && rb_vma(vma->vm_rb.rb_left)->rb_subtree_gap > max)
		max = rb_vma(vma->vm_rb.rb_left)->rb_subtree_gap;
	if (vma->vm_rb.rb_right && rb_vma(vma->vm_rb.rb_right)->rb_subtree_gap > max)
		max = rb_vma(vma->vm_rb.rb_right)->rb_subtree_gap;
	return max;
}

void gap_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct vm_area_struct *vma = rb_vma(rb);
		unsigned long gap = vma_compute_subtree_gap(vma);
		if (vma->rb_subtree_gap == gap)
			break;
		vma->rb_subtree_gap = gap;
		rb = rb_parent(rb);
	}
}

void gap_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	rb_vma(rb_new)->rb_subtree_gap = rb_vma(rb_old)->rb_subtree_gap;
}

void gap_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct vm_area_struct *old_vma = rb_vma(rb_old);
	rb_vma(rb_new)->rb_subtree_gap = old_vma->rb_subtree_gap;
	old_vma->rb_subtree_gap = vma_compute_subtree_gap(old_vma);
}

constexpr struct rb_augment_callbacks vma_gap_callbacks = { gap_propagate, gap_copy, gap_rotate };

void vma_rb_insert(struct vm_area_struct *vma, struct rb_root *root)
{
	rb_insert_augmented(&vma->vm_rb, root, &vma_gap_callbacks);
}

void __vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		struct rb_node **rb_link, struct rb_node *rb_parent)
{
	__vma_link_list(mm, vma, prev, rb_parent);
	__vma_link_rb(mm, vma, rb_link, rb_parent);
}

/* Link a split half at its place; an overlap there means the set is corrupt. */
void __insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;

	BUG_ON(find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent));
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	mm->map_count++;
}

/* Take vma out of the tree and the list; prev is its predecessor, or NULL to use vma's own. */
void __vma_unlink_prev(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev)
{
	__vma_rb_erase(vma, &mm->mm_rb);
	struct vm_area_struct *next = vma->vm_next;
	if (!prev)
		prev = vma->vm_prev;
	if (prev)
		prev->vm_next = next;
	else
		mm->mmap = next;
	if (next)
		next->vm_prev = prev;
	vmacache_invalidate(mm);
}

void __remove_shared_vm_struct(struct vm_area_struct *vma, struct file *file, struct address_space *mapping)
{
	if (vma->vm_flags & VM_DENYWRITE)
		allow_write_access(file);
	if (vma->vm_flags & VM_SHARED)
		mapping_unmap_writable(mapping);
	vma_interval_tree_remove(vma, &mapping->i_mmap);
}

void anon_chains_remove(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_chains_insert(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

bool is_mergeable_vma(struct vm_area_struct *vma, struct file *file, unsigned long vm_flags,
		      struct vm_userfaultfd_ctx uffd)
{
	/* Soft-dirty tracking differences do not keep areas apart: the merged area is marked dirty. */
	if ((vma->vm_flags ^ vm_flags) & ~VM_SOFTDIRTY)
		return false;
	if (vma->vm_file != file)
		return false;
	if (vma->vm_ops && vma->vm_ops->close)
		return false;
	return vma->vm_userfaultfd_ctx.ctx == uffd.ctx;
}

bool is_mergeable_anon_vma(struct anon_vma *anon_vma1, struct anon_vma *anon_vma2, struct vm_area_struct *vma)
{
	/* An area with several chains (forked) would give its pages two anon_vmas. */
	if ((!anon_vma1 || !anon_vma2) && (!vma || list_is_singular(&vma->anon_vma_chain)))
		return true;
	return anon_vma1 == anon_vma2;
}

bool can_vma_merge_before(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
			  struct file *file, pgoff_t vm_pgoff, struct vm_userfaultfd_ctx uffd)
{
	return is_mergeable_vma(vma, file, vm_flags, uffd) && is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) &&
	       vma->vm_pgoff == vm_pgoff;
}

bool can_vma_merge_after(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
			 struct file *file, pgoff_t vm_pgoff, struct vm_userfaultfd_ctx uffd)
{
	return is_mergeable_vma(vma, file, vm_flags, uffd) && is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) &&
	       vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a, struct vm_area_struct *b)
{
	if (a->vm_end != b->vm_start || !policy_equal(a->vm_policy, b->vm_policy) || a->vm_file != b->vm_file ||
	    ((a->vm_flags ^ b->vm_flags) & ~(VM_READ | VM_WRITE | VM_EXEC | VM_SOFTDIRTY)) ||
	    b->vm_pgoff != a->vm_pgoff + ((b->vm_start - a->vm_start) >> 12))
		return nullptr;
	struct anon_vma *anon_vma = READ_ONCE(old->anon_vma);
	if (anon_vma && list_is_singular(&old->anon_vma_chain))
		return anon_vma;
	return nullptr;
}

} // namespace

extern "C" {

unsigned long vm_start_gap(const struct vm_area_struct *vma)
{
	unsigned long start = vma->vm_start;

	if (vma->vm_flags & VM_GROWSDOWN) {
		start -= stack_guard_gap;
		if (start > vma->vm_start)
			start = 0;
	}
	return start;
}

void vma_gap_update(struct vm_area_struct *vma) { gap_propagate(&vma->vm_rb, nullptr); }

void vmacache_invalidate(struct mm_struct *mm) { vmacache_invalidate_mm(mm); }

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = vmacache_find_inline(mm, addr);
	if (vma)
		return vma;

	struct rb_node *rb = mm->mm_rb.rb_node;
	while (rb) {
		struct vm_area_struct *tmp = rb_vma(rb);
		if (tmp->vm_end > addr) {
			vma = tmp;
			if (tmp->vm_start <= addr)
				break;
			rb = rb->rb_left;
		} else {
			rb = rb->rb_right;
		}
	}
	if (vma)
		vmacache_update(addr, vma);
	return vma;
}
EXPORT_SYMBOL(find_vma);

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma = find_vma(mm, addr);

	if (vma) {
		*pprev = vma->vm_prev;
	} else {
		struct rb_node *rb = mm->mm_rb.rb_node;
		*pprev = nullptr;
		while (rb) {
			*pprev = rb_vma(rb);
			rb = rb->rb_right;
		}
	}
	return vma;
}

int vma_is_stack_for_current(struct vm_area_struct *vma)
{
	unsigned long sp = task_pt_regs(current)->sp;
	return vma->vm_start <= sp && vma->vm_end >= sp;
}

int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end, struct vm_area_struct **pprev,
		   struct rb_node ***rb_link, struct rb_node **rb_parent)
{
	struct rb_node **link = &mm->mm_rb.rb_node, *parent = nullptr, *rb_prev = nullptr;

	while (*link) {
		parent = *link;
		struct vm_area_struct *tmp = rb_vma(parent);
		if (tmp->vm_end > addr) {
			if (tmp->vm_start < end)
				return -ENOMEM;
			link = &parent->rb_left;
		} else {
			rb_prev = parent;
			link = &parent->rb_right;
		}
	}
	*pprev = rb_prev ? rb_vma(rb_prev) : nullptr;
	*rb_link = link;
	*rb_parent = parent;
	return 0;
}

void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		     struct rb_node *rb_parent)
{
	struct vm_area_struct *next;

	vma->vm_prev = prev;
	if (prev) {
		next = prev->vm_next;
		prev->vm_next = vma;
	} else {
		mm->mmap = vma;
		/* Without a predecessor the tree parent, if any, lies above. */
		next = rb_parent ? rb_vma(rb_parent) : nullptr;
	}
	vma->vm_next = next;
	if (next)
		next->vm_prev = vma;
}

void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
		   struct rb_node *rb_parent)
{
	/* The successor's gap now ends at this area. */
	if (vma->vm_next)
		vma_gap_update(vma->vm_next);
	else
		mm->highest_vm_end = vma->vm_end;

	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	vma->rb_subtree_gap = 0;
	vma_gap_update(vma);
	vma_rb_insert(vma, &mm->mm_rb);
}

void __vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root)
{
	rb_erase_augmented(&vma->vm_rb, root, &vma_gap_callbacks);
}

void __vma_link_file(struct vm_area_struct *vma)
{
	struct address_space *mapping = vma_mapping(vma);
	if (!mapping)
		return;
	if (vma->vm_flags & VM_DENYWRITE)
		deny_write_access(vma->vm_file);
	if (vma->vm_flags & VM_SHARED)
		atomic_inc(&mapping->i_mmap_writable);
	vma_interval_tree_insert(vma, &mapping->i_mmap);
}

void unlink_file_vma(struct vm_area_struct *vma)
{
	struct address_space *mapping = vma_mapping(vma);
	if (!mapping)
		return;
	RwSemWriteGuard guard(mapping->i_mmap_rwsem);
	__remove_shared_vm_struct(vma, vma->vm_file, mapping);
}

void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent)
{
	struct address_space *mapping = vma_mapping(vma);

	if (mapping)
		down_write(&mapping->i_mmap_rwsem);
	__vma_link(mm, vma, prev, rb_link, rb_parent);
	__vma_link_file(vma);
	if (mapping)
		up_write(&mapping->i_mmap_rwsem);
	mm->map_count++;
}

/*
 * Set vma to [start, end) at pgoff. insert is the new half of a split;
 * expand, when given, is the area meant to grow (and may be vma's
 * successor, which then absorbs vma). The successor may be shrunk, grown
 * or removed to keep the set non-overlapping.
 */
int __vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, pgoff_t pgoff,
		 struct vm_area_struct *insert, struct vm_area_struct *expand)
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *next = vma->vm_next;
	struct address_space *mapping = nullptr;
	struct rb_root *root = nullptr;
	struct anon_vma *anon_vma = nullptr;
	struct file *file = vma->vm_file;
	bool start_changed = false, end_changed = false;
	long adjust_next = 0;
	int remove_next = 0;

	if (next && !insert) {
		struct vm_area_struct *exporter = nullptr, *importer = nullptr;

		if (end >= next->vm_end) {
			if (next == expand) {
				/* vma goes; next grows down over it. */
				remove_next = 3;
				struct vm_area_struct *tmp = vma;
				vma = next;
				next = tmp;
			} else {
				/* next goes (mode 2: and the area after it, in a second pass). */
				remove_next = 1 + (end > next->vm_end);
				end = next->vm_end;
			}
			exporter = next;
			importer = vma;
			if (remove_next == 2 && !next->anon_vma)
				exporter = next->vm_next;
		} else if (end > next->vm_start) {
			/* vma grows into next, which shrinks from below. */
			adjust_next = (long)((end - next->vm_start) >> 12);
			exporter = next;
			importer = vma;
		} else if (end < vma->vm_end) {
			/* vma shrinks, next grows down. */
			adjust_next = -(long)((vma->vm_end - end) >> 12);
			exporter = vma;
			importer = next;
		}

		/* Pages moving to the importer must stay reachable through its anon_vma. */
		if (exporter && exporter->anon_vma && !importer->anon_vma) {
			importer->anon_vma = exporter->anon_vma;
			int error = anon_vma_clone(importer, exporter);
			if (error)
				return error;
		}
	}
again:
	if (file) {
		/* The probes of the old ranges go; those of the new ranges come back below. */
		uprobe_munmap(vma, vma->vm_start, vma->vm_end);
		if (adjust_next)
			uprobe_munmap(next, next->vm_start, next->vm_end);
		mapping = file->f_mapping;
		if (mapping) {
			root = &mapping->i_mmap;
			down_write(&mapping->i_mmap_rwsem);
			if (insert) {
				/* Visible to the reverse map before the bounds change. */
				__vma_link_file(insert);
			}
		}
	}

	anon_vma = vma->anon_vma;
	if (!anon_vma && adjust_next)
		anon_vma = next->anon_vma;
	if (anon_vma) {
		anon_vma_lock_write(anon_vma);
		anon_chains_remove(vma);
		if (adjust_next)
			anon_chains_remove(next);
	}

	if (root) {
		vma_interval_tree_remove(vma, root);
		if (adjust_next)
			vma_interval_tree_remove(next, root);
	}

	if (start != vma->vm_start) {
		vma->vm_start = start;
		start_changed = true;
	}
	if (end != vma->vm_end) {
		vma->vm_end = end;
		end_changed = true;
	}
	vma->vm_pgoff = pgoff;
	if (adjust_next) {
		next->vm_start += (unsigned long)adjust_next << 12;
		next->vm_pgoff += adjust_next;
	}

	if (root) {
		if (adjust_next)
			vma_interval_tree_insert(next, root);
		vma_interval_tree_insert(vma, root);
	}

	if (remove_next) {
		/* After the swap of mode 3, vma is not next's predecessor. */
		__vma_unlink_prev(mm, next, remove_next == 3 ? nullptr : vma);
		if (mapping)
			__remove_shared_vm_struct(next, file, mapping);
	} else if (insert) {
		__insert_vm_struct(mm, insert);
	} else {
		if (start_changed)
			vma_gap_update(vma);
		if (end_changed) {
			if (!next)
				mm->highest_vm_end = vma->vm_end;
			else if (!adjust_next)
				vma_gap_update(next);
		}
	}

	if (anon_vma) {
		anon_chains_insert(vma);
		if (adjust_next)
			anon_chains_insert(next);
		anon_vma_unlock_write(anon_vma);
	}
	if (mapping)
		up_write(&mapping->i_mmap_rwsem);

	if (root) {
		uprobe_mmap(vma);
		if (adjust_next)
			uprobe_mmap(next);
	}

	if (remove_next) {
		if (file)
			uprobe_munmap(next, next->vm_start, next->vm_end);
		vma_put_files(next);
		if (next->anon_vma)
			unlink_anon_vmas(next);
		mm->map_count--;
		mpol_put(vma_policy(next));
		kmem_cache_free(vm_area_cachep, next);

		/* Mode 3: vma (the old next) grew down; otherwise vma grew up over the removed area. */
		next = remove_next == 3 ? vma : vma->vm_next;
		if (remove_next == 2) {
			remove_next = 1;
			end = next->vm_end;
			goto again;
		}
		if (next)
			vma_gap_update(next);
		else
			mm->highest_vm_end = vma->vm_end;
	}
	if (insert && file)
		uprobe_mmap(insert);
	return 0;
}

struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
				 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
				 struct file *file, pgoff_t pgoff, struct mempolicy *policy,
				 struct vm_userfaultfd_ctx vm_userfaultfd_ctx)
{
	pgoff_t pglen = (end - addr) >> 12;
	struct vm_area_struct *area, *next;
	int err;

	if (vm_flags & VM_SPECIAL)
		return nullptr;

	next = prev ? prev->vm_next : mm->mmap;
	area = next;
	if (area && area->vm_end == end) /* the range covers area exactly */
		next = next->vm_next;

	/* After prev? */
	if (prev && prev->vm_end == addr && policy_equal(prev->vm_policy, policy) &&
	    can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff, vm_userfaultfd_ctx)) {
		/* And before next as well? */
		if (next && end == next->vm_start && policy_equal(policy, next->vm_policy) &&
		    can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen, vm_userfaultfd_ctx) &&
		    is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr))
			err = __vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr, prev);
		else
			err = __vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr, prev);
		return err ? nullptr : prev;
	}

	/* Before next? */
	if (next && end == next->vm_start && policy_equal(policy, next->vm_policy) &&
	    can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen, vm_userfaultfd_ctx)) {
		if (prev && addr < prev->vm_end) {
			/* The range is prev's tail: the boundary moves down. */
			err = __vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr, next);
		} else {
			err = __vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr, next);
			area = next;
		}
		return err ? nullptr : area;
	}
	return nullptr;
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
	struct anon_vma *anon_vma = nullptr;

	if (vma->vm_next) {
		anon_vma = reusable_anon_vma(vma->vm_next, vma, vma->vm_next);
		if (anon_vma)
			return anon_vma;
	}
	if (vma->vm_prev)
		anon_vma = reusable_anon_vma(vma->vm_prev, vma->vm_prev, vma);
	return anon_vma;
}

int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	int err;

	if (vma->vm_ops && vma->vm_ops->split) {
		err = vma->vm_ops->split(vma, addr);
		if (err)
			return err;
	}

	auto *n = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	*n = *vma;
	INIT_LIST_HEAD(&n->anon_vma_chain);

	if (new_below) {
		n->vm_end = addr;
	} else {
		n->vm_start = addr;
		n->vm_pgoff += (addr - vma->vm_start) >> 12;
	}

	err = vma_dup_policy(vma, n);
	if (err)
		goto out_free_vma;
	err = anon_vma_clone(n, vma);
	if (err)
		goto out_free_mpol;
	vma_get_files(n);
	if (n->vm_ops && n->vm_ops->open)
		n->vm_ops->open(n);

	if (new_below)
		err = vma_adjust(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - n->vm_start) >> 12), n);
	else
		err = vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, n);
	if (!err)
		return 0;

	if (n->vm_ops && n->vm_ops->close)
		n->vm_ops->close(n);
	vma_put_files(n);
	unlink_anon_vmas(n);
out_free_mpol:
	mpol_put(vma_policy(n));
out_free_vma:
	kmem_cache_free(vm_area_cachep, n);
	return err;
}

int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;
	return __split_vma(mm, vma, addr, new_below);
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;

	if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)vma_pages(vma)))
		return -ENOMEM;

	/* An anonymous area's offset is its page number, so that it can merge with its neighbours. */
	if (!vma->vm_ops) {
		BUG_ON(vma->anon_vma);
		vma->vm_pgoff = vma->vm_start >> 12;
	}
	vma_link(mm, vma, prev, rb_link, rb_parent);
	return 0;
}

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				pgoff_t pgoff, bool *need_rmap_locks)
{
	struct vm_area_struct *vma = *vmap;
	unsigned long vma_start = vma->vm_start;
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *new_vma, *prev;
	struct rb_node **rb_link, *rb_parent;

	/* A never-faulted anonymous area may take its new address as its offset. */
	if (!vma->vm_file && !vma->vm_ops && !vma->anon_vma)
		pgoff = addr >> 12;

	if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
		return nullptr;
	new_vma = vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff,
			    vma->vm_policy, vma->vm_userfaultfd_ctx);
	if (new_vma) {
		/* The source itself may have been merged into the result. */
		if (new_vma->vm_start <= vma_start && vma_start < new_vma->vm_end)
			*vmap = vma = new_vma;
		*need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
		return new_vma;
	}

	new_vma = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (!new_vma)
		return nullptr;
	*new_vma = *vma;
	new_vma->vm_start = addr;
	new_vma->vm_end = addr + len;
	new_vma->vm_pgoff = pgoff;
	INIT_LIST_HEAD(&new_vma->anon_vma_chain);
	if (vma_dup_policy(vma, new_vma)) {
		kmem_cache_free(vm_area_cachep, new_vma);
		return nullptr;
	}
	if (anon_vma_clone(new_vma, vma)) {
		mpol_put(vma_policy(new_vma));
		kmem_cache_free(vm_area_cachep, new_vma);
		return nullptr;
	}
	vma_get_files(new_vma);
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);
	vma_link(mm, new_vma, prev, rb_link, rb_parent);
	*need_rmap_locks = false;
	return new_vma;
}

struct vm_area_struct *remove_vma(struct vm_area_struct *vma)
{
	struct vm_area_struct *next = vma->vm_next;

	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	vma_put_files(vma);
	mpol_put(vma_policy(vma));
	kmem_cache_free(vm_area_cachep, vma);
	return next;
}

/*
 * What maps a page: its file mapping (NULL for anonymous and slab pages),
 * its anon_vma, and how many ptes map it.
 */
struct address_space *page_mapping(struct page *page)
{
	return head_page_mapping(compound_head(page));
}

struct anon_vma *page_anon_vma(struct page *page)
{
	unsigned long mapping = (unsigned long)compound_head(page)->mapping;

	if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
		return nullptr;
	return (struct anon_vma *)(mapping & ~PAGE_MAPPING_FLAGS);
}

int __page_mapcount(struct page *page)
{
	int ret = atomic_read(&page->_mapcount) + 1;
	struct page *head = compound_head(page);

	/* Anonymous and huge-pool compound pages are also mapped as a whole, through the head. */
	if (PageCompound(page) && (PageAnon(head) || PageHuge(head)))
		ret += atomic_read(compound_mapcount_ptr(head)) + 1;
	return ret;
}

} // extern "C"
