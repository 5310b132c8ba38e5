/*
 * Three small services on an address space: special mappings (areas whose
 * pages come from a fixed kernel page array or the mapping's own fault
 * routine: the vDSO and its data), taking every reverse-map lock of an mm
 * at once, and reading a task's command line out of its memory.
 */
#include <varno/perf_event.h>
#include <varno/mman.h>
#include <varno/file.h>
#include <varno/rmap.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

DEFINE_MUTEX(mm_all_locks_mutex);

void special_mapping_close(struct vm_area_struct *) {}

const char *special_mapping_name(struct vm_area_struct *vma)
{
	return static_cast<const struct vm_special_mapping *>(vma->vm_private_data)->name;
}

int special_mapping_mremap(struct vm_area_struct *new_vma)
{
	auto *sm = static_cast<const struct vm_special_mapping *>(new_vma->vm_private_data);
	if (sm->mremap)
		return sm->mremap(sm, new_vma);
	return 0;
}

int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf);

constexpr struct vm_operations_struct special_mapping_vmops = {
	.close = special_mapping_close,
	.mremap = special_mapping_mremap,
	.fault = special_mapping_fault,
	.name = special_mapping_name,
};

constexpr struct vm_operations_struct legacy_special_mapping_vmops = {
	.close = special_mapping_close,
	.fault = special_mapping_fault,
};

int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct page **pages;

	if (vma->vm_ops == &legacy_special_mapping_vmops) {
		pages = static_cast<struct page **>(vma->vm_private_data);
	} else {
		auto *sm = static_cast<const struct vm_special_mapping *>(vma->vm_private_data);
		if (sm->fault)
			return sm->fault(sm, vma, vmf);
		pages = sm->pages;
	}

	for (pgoff_t pgoff = vmf->pgoff; pgoff && *pages; ++pages)
		pgoff--;
	if (*pages) {
		struct page *page = *pages;
		get_page(page);
		vmf->page = page;
		return 0;
	}
	return VM_FAULT_SIGBUS;
}

struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						 unsigned long vm_flags, void *priv,
						 const struct vm_operations_struct *ops)
{
	auto *vma = static_cast<struct vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
	if (!vma)
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);

	INIT_LIST_HEAD(&vma->anon_vma_chain);
	vma->vm_mm = mm;
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	/*
	 * An area that may not expand is never locked (mmap and mlock leave
	 * VM_LOCKED off such areas and do not count them in locked_vm), so
	 * mlockall's future locking is not taken from def_flags here: unmapping
	 * the area would otherwise take pages off locked_vm it never added.
	 */
	vma->vm_flags = vm_flags | (mm->def_flags & VM_LOCKED_CLEAR_MASK) | VM_DONTEXPAND | VM_SOFTDIRTY;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = ops;
	vma->vm_private_data = priv;

	int ret = insert_vm_struct(mm, vma);
	if (ret) {
		kmem_cache_free(vm_area_cachep, vma);
		return (struct vm_area_struct *)ERR_PTR(ret);
	}
	vm_stat_account(mm, vma->vm_flags, (long)(len >> 12));
	perf_event_mmap(vma);
	return vma;
}

/* The mark of an anon_vma root that mm_take_all_locks holds: the low bit of its tree's root pointer. */
unsigned long *anon_vma_mark(struct anon_vma *anon_vma)
{
	return reinterpret_cast<unsigned long *>(&anon_vma->root->rb_root.rb_node);
}

void vm_lock_anon_vma(struct anon_vma *anon_vma)
{
	if (test_bit(0, anon_vma_mark(anon_vma)))
		return;
	down_write(&anon_vma->root->rwsem);
	/* Only the holder of the root's lock changes the mark. */
	BUG_ON(__test_and_set_bit(0, anon_vma_mark(anon_vma)));
}

void vm_lock_mapping(struct address_space *mapping)
{
	if (test_bit(AS_MM_ALL_LOCKS, &mapping->flags))
		return;
	/* Other bits of the word change concurrently: atomic; finding it set means two takers. */
	BUG_ON(test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->flags));
	down_write(&mapping->i_mmap_rwsem);
}

void vm_unlock_anon_vma(struct anon_vma *anon_vma)
{
	if (!test_bit(0, anon_vma_mark(anon_vma)))
		return;
	BUG_ON(!__test_and_clear_bit(0, anon_vma_mark(anon_vma)));
	up_write(&anon_vma->root->rwsem);
}

void vm_unlock_mapping(struct address_space *mapping)
{
	if (!test_bit(AS_MM_ALL_LOCKS, &mapping->flags))
		return;
	up_write(&mapping->i_mmap_rwsem);
	BUG_ON(!test_and_clear_bit(AS_MM_ALL_LOCKS, &mapping->flags));
}

} // namespace

extern "C" {

bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm)
{
	return vma->vm_private_data == sm &&
	       (vma->vm_ops == &special_mapping_vmops || vma->vm_ops == &legacy_special_mapping_vmops);
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long vm_flags, const struct vm_special_mapping *sm)
{
	return __install_special_mapping(mm, addr, len, vm_flags, const_cast<struct vm_special_mapping *>(sm),
					 &special_mapping_vmops);
}

int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
			    struct page **pages)
{
	struct vm_area_struct *vma =
		__install_special_mapping(mm, addr, len, vm_flags, pages, &legacy_special_mapping_vmops);
	return IS_ERR(vma) ? (int)PTR_ERR(vma) : 0;
}

int mm_take_all_locks(struct mm_struct *mm)
{
	struct vm_area_struct *vma;

	/* The caller holds mmap_sem for writing. */
	BUG_ON(down_read_trylock(&mm->mmap_sem));
	mutex_lock(&mm_all_locks_mutex);

	/* Huge-page mappings first, then the other files, then the anon_vmas. */
	for (vma = mm->mmap; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto out_unlock;
		if (vma->vm_file && vma->vm_file->f_mapping && (vma->vm_flags & VM_HUGETLB))
			vm_lock_mapping(vma->vm_file->f_mapping);
	}
	for (vma = mm->mmap; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto out_unlock;
		if (vma->vm_file && vma->vm_file->f_mapping && !(vma->vm_flags & VM_HUGETLB))
			vm_lock_mapping(vma->vm_file->f_mapping);
	}
	for (vma = mm->mmap; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto out_unlock;
		if (vma->anon_vma) {
			struct anon_vma_chain *avc;
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
				vm_lock_anon_vma(avc->anon_vma);
		}
	}
	return 0;

out_unlock:
	mm_drop_all_locks(mm);
	return -EINTR;
}

void mm_drop_all_locks(struct mm_struct *mm)
{
	BUG_ON(down_read_trylock(&mm->mmap_sem));
	BUG_ON(!mutex_is_locked(&mm_all_locks_mutex));

	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->anon_vma) {
			struct anon_vma_chain *avc;
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
				vm_unlock_anon_vma(avc->anon_vma);
		}
		if (vma->vm_file && vma->vm_file->f_mapping)
			vm_unlock_mapping(vma->vm_file->f_mapping);
	}
	mutex_unlock(&mm_all_locks_mutex);
}

/*
 * The task's arguments as its argument area holds them, NUL-separated. A
 * process that rewrote its arguments without a final NUL gets the
 * continuation from its environment area.
 */
int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
	int res = 0;
	struct mm_struct *mm = get_task_mm(task);
	unsigned long arg_start, arg_end, env_start, env_end;

	if (!mm)
		return 0;
	if (!mm->arg_end)
		goto out_mm;

	down_read(&mm->mmap_sem);
	arg_start = mm->arg_start;
	arg_end = mm->arg_end;
	env_start = mm->env_start;
	env_end = mm->env_end;
	up_read(&mm->mmap_sem);

	{
		/* The areas' lengths in full: a 4 GiB one must not shrink to its low 32 bits. */
		unsigned long len = arg_end - arg_start;
		if (len > (unsigned long)buflen)
			len = (unsigned long)buflen;
		res = access_process_vm(task, arg_start, buffer, (int)len, FOLL_FORCE);

		if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned long)buflen) {
			len = strnlen(buffer, (size_t)res);
			if (len < (unsigned long)res) {
				res = (int)len;
			} else {
				len = env_end - env_start;
				if (len > (unsigned long)(buflen - res))
					len = (unsigned long)(buflen - res);
				res += access_process_vm(task, env_start, buffer + res, (int)len, FOLL_FORCE);
				res = (int)strnlen(buffer, (size_t)res);
			}
		}
	}
out_mm:
	mmput(mm);
	return res;
}

} // extern "C"
