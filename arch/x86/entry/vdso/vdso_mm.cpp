/*
 * The vDSO in a process: "[vvar]" (the clock data, as page-frame mappings)
 * directly below "[vdso]" (the image's text), both special mappings served
 * by the image's own fault decisions, and the record of where they are.
 */
#include <varno/rwsem.h>
#include <varno/mman.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/mm_fault.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>
#include <asm/vdso_mapping.h>

namespace {

const struct vdso_image *image_of(struct vm_area_struct *vma) { return vma->vm_mm->context.vdso_image; }

int vdso_fault(const struct vm_special_mapping *, struct vm_area_struct *vma, struct vm_fault *vmf)
{
	return vdso_mapping.fault(image_of(vma), vmf->pgoff, &vmf->page);
}

int vdso_mremap(const struct vm_special_mapping *, struct vm_area_struct *new_vma)
{
	const struct vdso_image *image = current->mm->context.vdso_image;
	unsigned long new_size = new_vma->vm_end - new_vma->vm_start;

	/* Only the process's own vDSO moves with it. */
	if (WARN_ON_ONCE(current->mm != new_vma->vm_mm))
		return -EFAULT;
	bool compat = task_thread_info(current)->status & TS_COMPAT;
	int ret = vdso_mapping.mremap(image, new_size, (unsigned long)current->mm->context.vdso, new_vma->vm_start,
				      &task_pt_regs(current)->ip, compat);
	if (ret)
		return ret;
	current->mm->context.vdso = (void *)new_vma->vm_start;
	return 0;
}

int vvar_fault(const struct vm_special_mapping *, struct vm_area_struct *vma, struct vm_fault *vmf)
{
	unsigned long pfn;
	int ret = vvar_mapping.fault(image_of(vma), vmf->pgoff, &pfn);
	if (ret)
		return ret;
	ret = vm_insert_pfn(vma, (unsigned long)vmf->virtual_address, pfn);
	if (ret == 0 || ret == -EBUSY)
		return VM_FAULT_NOPAGE;
	return VM_FAULT_SIGBUS;
}

const struct vm_special_mapping vdso_sm = { "[vdso]", nullptr, vdso_fault, vdso_mremap };
const struct vm_special_mapping vvar_sm = { "[vvar]", nullptr, vvar_fault, nullptr };

/* Whether mm has a "[vdso]" or "[vvar]" area; mmap_sem held. */
bool mm_has_vdso_mapping(struct mm_struct *mm)
{
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		if (vma_is_special_mapping(vma, &vdso_sm) || vma_is_special_mapping(vma, &vvar_sm))
			return true;
	return false;
}

} // namespace

extern "C" {

unsigned long vdso_stack_start(void) { return current->mm ? current->mm->start_stack : 0; }

bool vdso_mm_has_mapping(void)
{
	struct mm_struct *mm = current->mm;

	if (!mm)
		return false;
	RwSemWriteGuard guard(mm->mmap_sem);
	return mm_has_vdso_mapping(mm);
}

/*
 * once: the process must have neither mapping yet (-EEXIST). The test is
 * made under the same hold of the semaphore as the mapping, so that of two
 * threads asking at once only one maps a vDSO.
 */
static int map_vdso_common(const struct vdso_image *image, unsigned long addr, bool once)
{
	struct mm_struct *mm = current->mm;
	unsigned long vvar_size = (unsigned long)-image->sym_vvar_start;
	int ret = 0;

	if (!mm)
		return -ENOMEM;
	/* Explicit calls: the wait for the semaphore may be killed. */
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	if (once && mm_has_vdso_mapping(mm)) {
		up_write(&mm->mmap_sem);
		return -EEXIST;
	}

	addr = get_unmapped_area(nullptr, addr, image->size + vvar_size, 0, 0);
	if (IS_ERR_VALUE(addr)) {
		ret = (int)(long)addr;
		goto out;
	}
	{
		unsigned long text_start = addr + vvar_size;
		mm->context.vdso = (void *)text_start;
		mm->context.vdso_image = image;

		struct vm_area_struct *vma = _install_special_mapping(
			mm, text_start, image->size, VDSO_VM_FLAGS, &vdso_sm);
		if (IS_ERR(vma)) {
			ret = (int)PTR_ERR(vma);
			goto out;
		}
		vma = _install_special_mapping(mm, addr, vvar_size, VVAR_VM_FLAGS, &vvar_sm);
		if (IS_ERR(vma)) {
			ret = (int)PTR_ERR(vma);
			do_munmap(mm, text_start, image->size);
		}
	}
out:
	if (ret) {
		mm->context.vdso = nullptr;
		mm->context.vdso_image = nullptr;
	}
	up_write(&mm->mmap_sem);
	return ret;
}

int map_vdso(const struct vdso_image *image, unsigned long addr) { return map_vdso_common(image, addr, false); }

int map_vdso_if_unmapped(const struct vdso_image *image, unsigned long addr)
{
	return map_vdso_common(image, addr, true);
}

} // extern "C"
