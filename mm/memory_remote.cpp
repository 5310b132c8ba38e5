/*
 * Reading and writing another address space's memory (ptrace, the
 * per-process proc files), and naming the file behind an address in
 * fault reports.
 */
#include <varno/err.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/mman.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/string.h>
#include "memory_internal.h"

/* get_user_pages' write flag. */
#define FOLL_WRITE_FLAG 0x01

extern "C" {

int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf, int len,
		       unsigned int gup_flags)
{
	struct vm_area_struct *vma;
	void *old_buf = buf;
	int write = gup_flags & FOLL_WRITE_FLAG;

	down_read(&mm->mmap_sem);
	while (len) {
		struct page *page = nullptr;
		int bytes, offset;

		int ret = get_user_pages_remote(tsk, mm, addr, 1, gup_flags, &page, &vma);
		if (ret <= 0) {
			/* No page: an I/O mapping may still be reached through its own access. */
			vma = find_vma(mm, addr);
			if (!vma || vma->vm_start > addr)
				break;
			ret = 0;
			if (vma->vm_ops && vma->vm_ops->access)
				ret = vma->vm_ops->access(vma, addr, buf, len, write);
			if (ret <= 0)
				break;
			bytes = ret;
		} else {
			bytes = len;
			offset = addr & (PAGE_SIZE - 1);
			if (bytes > (int)PAGE_SIZE - offset)
				bytes = PAGE_SIZE - offset;
			char *maddr = (char *)page_address(page);
			if (write) {
				memcpy(maddr + offset, buf, bytes);
				set_page_dirty_lock(page);
			} else {
				memcpy(buf, maddr + offset, bytes);
			}
			put_page(page);
		}
		len -= bytes;
		buf = (char *)buf + bytes;
		addr += bytes;
	}
	up_read(&mm->mmap_sem);
	return (int)((char *)buf - (char *)old_buf);
}

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	return __access_remote_vm(nullptr, mm, addr, buf, len, gup_flags);
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	struct mm_struct *mm = get_task_mm(tsk);

	if (!mm)
		return 0;
	int ret = __access_remote_vm(tsk, mm, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}

/*
 * Names the file behind ip, its last path component, with the area's start
 * and length. Nothing for an address outside any file's area, in atomic
 * context (mmap_sem may sleep) or without a buffer for the path.
 */
void print_vma_addr(const char *prefix, unsigned long ip)
{
	struct mm_struct *mm = current->mm;

	if (preempt_count() || !mm)
		return;
	RwSemReadGuard guard(mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, ip);
	if (!vma || !vma->vm_file || vma->vm_start > ip)
		return;
	char *buf = (char *)__get_free_page(GFP_KERNEL);
	if (!buf)
		return;
	const char *p = file_path(vma->vm_file, buf, PAGE_SIZE);
	if (IS_ERR(p))
		p = "?";
	const char *slash = strrchr(p, '/');
	if (slash)
		p = slash + 1;
	printk("%s%s[%lx+%lx]", prefix, p, vma->vm_start, vma->vm_end - vma->vm_start);
	free_page((unsigned long)buf);
}

} // extern "C"
