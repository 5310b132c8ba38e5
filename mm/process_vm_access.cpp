/*
 * process_vm_readv and process_vm_writev: copies between the caller's
 * memory and another process's, each side described by a vector of
 * segments. The remote pages are pinned in batches through
 * get_user_pages (which takes the target's mmap_sem and faults pages in)
 * and copied with no lock held.
 */
#include <varno/gup.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/uio.h>
#include <varno/pid.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/syscalls.h>
#include <varno/pagemap.h>
#include "gup_services.h"

/* Pages of one remote batch: 16 on the stack, else at most two pages of pointers. */
#define PVM_MAX_PP_ARRAY_COUNT 16
#define PVM_MAX_KMALLOC_PAGES  (PAGE_SIZE * 2)
#define PVM_MAX_BATCH_PAGES    (PVM_MAX_KMALLOC_PAGES / sizeof(struct page *))

/* Copies between nr_pages pinned pages (from offset in the first) and the local iterator. */
static int process_vm_rw_pages(struct page **pages, unsigned long offset, size_t len, struct iov_iter *iter,
			       int vm_write)
{
	while (len && iov_iter_count(iter)) {
		struct page *page = *pages++;
		size_t copy = PAGE_SIZE - offset;
		size_t copied;

		if (copy > len)
			copy = len;
		if (vm_write) {
			copied = copy_page_from_iter(page, offset, copy, iter);
			set_page_dirty_lock(page);
		} else {
			copied = copy_page_to_iter(page, offset, copy, iter);
		}
		len -= copied;
		if (copied < copy && iov_iter_count(iter))
			return -EFAULT;
		offset = 0;
	}
	return 0;
}

/* One remote segment, in batches of at most PVM_MAX_BATCH_PAGES pages. */
static int process_vm_rw_single_vec(unsigned long addr, unsigned long len, struct iov_iter *iter,
				    struct page **process_pages, struct mm_struct *mm, struct task_struct *task,
				    int vm_write)
{
	unsigned long pa = addr & PAGE_MASK;
	unsigned long start_offset = addr - pa;
	unsigned long nr_pages;
	unsigned long max_pages_per_loop = PVM_MAX_BATCH_PAGES;
	unsigned int flags = FOLL_REMOTE;
	int rc = 0;

	if (len == 0)
		return 0;
	nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
	if (vm_write)
		flags |= FOLL_WRITE;

	while (!rc && nr_pages && iov_iter_count(iter)) {
		unsigned long pages = nr_pages < max_pages_per_loop ? nr_pages : max_pages_per_loop;
		size_t bytes;
		long got;

		got = __get_user_pages_unlocked(task, mm, pa, pages, process_pages, flags);
		if (got <= 0)
			return -EFAULT;
		pages = (unsigned long)got;

		bytes = pages * PAGE_SIZE - start_offset;
		if (bytes > len)
			bytes = len;
		rc = process_vm_rw_pages(process_pages, start_offset, bytes, iter, vm_write);
		len -= bytes;
		start_offset = 0;
		nr_pages -= pages;
		pa += pages * PAGE_SIZE;
		while (pages)
			put_page(process_pages[--pages]);
	}
	return rc;
}

static ssize_t process_vm_rw_core(pid_t pid, struct iov_iter *iter, const struct iovec *rvec,
				  unsigned long riovcnt, unsigned long flags, int vm_write)
{
	struct page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
	struct page **process_pages = pp_stack;
	struct task_struct *task;
	struct mm_struct *mm;
	unsigned long nr_pages = 0, nr_pages_iov;
	size_t total_len = iov_iter_count(iter);
	ssize_t rc = 0;

	/* The batch must hold the largest segment's pages, up to the batch limit. */
	for (unsigned long i = 0; i < riovcnt; i++) {
		if (rvec[i].iov_len > 0) {
			unsigned long base = (unsigned long)rvec[i].iov_base;

			nr_pages_iov = (base + rvec[i].iov_len) / PAGE_SIZE - base / PAGE_SIZE + 1;
			if (nr_pages_iov > nr_pages)
				nr_pages = nr_pages_iov;
		}
	}
	if (nr_pages == 0)
		return 0;
	if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
		size_t bytes = nr_pages * sizeof(struct page *);

		if (bytes > PVM_MAX_KMALLOC_PAGES)
			bytes = PVM_MAX_KMALLOC_PAGES;
		process_pages = (struct page **)kmalloc(bytes, GFP_KERNEL);
		if (!process_pages)
			return -ENOMEM;
	}

	rcu_read_lock();
	task = find_task_by_vpid(pid);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task) {
		rc = -ESRCH;
		goto free_proc_pages;
	}

	mm = mm_access(task, PTRACE_MODE_ATTACH_REALCREDS);
	if (!mm || IS_ERR(mm)) {
		rc = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
		/* Tracing not permitted: the caller may not touch that memory. */
		if (rc == -EACCES)
			rc = -EPERM;
		goto put_task_struct;
	}

	for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
		rc = process_vm_rw_single_vec((unsigned long)rvec[i].iov_base, rvec[i].iov_len, iter,
					      process_pages, mm, task, vm_write);

	/* Bytes moved win over the error that stopped the copy. */
	total_len -= iov_iter_count(iter);
	if (total_len)
		rc = (ssize_t)total_len;

	mmput(mm);
put_task_struct:
	put_task_struct(task);
free_proc_pages:
	if (process_pages != pp_stack)
		kfree(process_pages);
	return rc;
}

static ssize_t process_vm_rw(pid_t pid, const struct iovec __user *lvec, unsigned long liovcnt,
			     const struct iovec __user *rvec, unsigned long riovcnt, unsigned long flags,
			     int vm_write)
{
	struct iovec iovstack_l[UIO_FASTIOV];
	struct iovec iovstack_r[UIO_FASTIOV];
	struct iovec *iov_l = iovstack_l;
	struct iovec *iov_r = iovstack_r;
	struct iov_iter iter;
	ssize_t rc;
	int dir = vm_write ? WRITE : READ;

	if (flags != 0)
		return -EINVAL;
	/* The import takes a 32-bit count: a larger one must not wrap into a small one. */
	if (liovcnt > UIO_MAXIOV)
		return -EINVAL;

	rc = import_iovec(dir, lvec, (unsigned)liovcnt, UIO_FASTIOV, &iov_l, &iter);
	if (rc < 0)
		return rc;
	if (!iov_iter_count(&iter))
		goto free_iovecs;

	rc = rw_copy_check_uvector(CHECK_IOVEC_ONLY, rvec, riovcnt, UIO_FASTIOV, iovstack_r, &iov_r);
	if (rc <= 0)
		goto free_iovecs;

	rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, flags, vm_write);

free_iovecs:
	if (iov_r != iovstack_r)
		kfree(iov_r);
	kfree(iov_l);
	return rc;
}

SYSCALL_DEFINE6(process_vm_readv, pid_t, pid, const struct iovec __user *, lvec, unsigned long, liovcnt,
		const struct iovec __user *, rvec, unsigned long, riovcnt, unsigned long, flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0);
}

SYSCALL_DEFINE6(process_vm_writev, pid_t, pid, const struct iovec __user *, lvec, unsigned long, liovcnt,
		const struct iovec __user *, rvec, unsigned long, riovcnt, unsigned long, flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1);
}

static ssize_t compat_process_vm_rw(pid_t pid, const struct compat_iovec __user *lvec, unsigned long liovcnt,
				    const struct compat_iovec __user *rvec, unsigned long riovcnt,
				    unsigned long flags, int vm_write)
{
	struct iovec iovstack_l[UIO_FASTIOV];
	struct iovec iovstack_r[UIO_FASTIOV];
	struct iovec *iov_l = iovstack_l;
	struct iovec *iov_r = iovstack_r;
	struct iov_iter iter;
	ssize_t rc = -EFAULT;
	int dir = vm_write ? WRITE : READ;

	if (flags != 0)
		return -EINVAL;

	rc = compat_import_iovec(dir, lvec, (unsigned)liovcnt, UIO_FASTIOV, &iov_l, &iter);
	if (rc < 0)
		return rc;
	if (!iov_iter_count(&iter))
		goto free_iovecs;
	rc = compat_rw_copy_check_uvector(CHECK_IOVEC_ONLY, rvec, riovcnt, UIO_FASTIOV, iovstack_r, &iov_r);
	if (rc <= 0)
		goto free_iovecs;

	rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, flags, vm_write);

free_iovecs:
	if (iov_r != iovstack_r)
		kfree(iov_r);
	kfree(iov_l);
	return rc;
}

COMPAT_SYSCALL_DEFINE6(process_vm_readv, pid_t, pid, const struct compat_iovec __user *, lvec, u32, liovcnt,
		       const struct compat_iovec __user *, rvec, u32, riovcnt, u32, flags)
{
	return compat_process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0);
}

COMPAT_SYSCALL_DEFINE6(process_vm_writev, pid_t, pid, const struct compat_iovec __user *, lvec, u32, liovcnt,
		       const struct compat_iovec __user *, rvec, u32, riovcnt, u32, flags)
{
	return compat_process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1);
}
