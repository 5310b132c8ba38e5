/*
 * msync: write the file pages of shared file mappings in a range back to
 * storage. Only MS_SYNC does work; MS_ASYNC and MS_INVALIDATE are checked
 * and otherwise left to the normal write-back.
 */
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/syscalls.h>
#include <varno/rwsem.h>
#include <varno/mman.h>
#include <varno/file.h>
#include <varno/mm_calls.h>

namespace {

/* The data of [start, end] of file on storage (its size and times may wait). */
int fsync_data_range(struct file *file, loff_t start, loff_t end)
{
	if (!file->f_op || !file->f_op->fsync)
		return -EINVAL;
	return file->f_op->fsync(file, start, end, 1);
}

} // namespace

SYSCALL_DEFINE3(msync, unsigned long, start, size_t, len, int, flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	int unmapped_error = 0;
	int error = -EINVAL;

	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return error;
	if (offset_in_page(start))
		return error;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return error;
	error = -ENOMEM;
	/* A length that rounds up past the top wraps to a short range or none: the range cannot exist. */
	if (len && !PAGE_ALIGN(len))
		return error;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end < start)
		return error;
	error = 0;
	if (end == start)
		return error;

	/* Areas may change while the lock is released for a write-back: each pass looks them up again. */
	down_read(&mm->mmap_sem);
	vma = find_vma(mm, start);
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			goto out_unlock;
		if (start < vma->vm_start) {
			start = vma->vm_start;
			if (start >= end)
				goto out_unlock;
			unmapped_error = -ENOMEM;
		}
		if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
			error = -EBUSY;
			goto out_unlock;
		}
		struct file *file = vma->vm_file;
		const loff_t fstart = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
		const loff_t fend = fstart + (loff_t)(min(end, vma->vm_end) - start) - 1;
		start = vma->vm_end;
		if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
			get_file(file);
			up_read(&mm->mmap_sem);
			error = fsync_data_range(file, fstart, fend);
			fput(file);
			if (error || start >= end)
				goto out;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, start);
		} else {
			if (start >= end) {
				error = 0;
				goto out_unlock;
			}
			vma = vma->vm_next;
		}
	}
out_unlock:
	up_read(&mm->mmap_sem);
out:
	return error ? error : unmapped_error;
}
