/*
 * Program execution: execve and execveat, the binary-format list and its
 * search, the argument and environment copy into the new address space,
 * the set-ID credential calculation, the point of no return where the old
 * program goes, and the set-up of the new image.
 *
 * The format handlers (scripts, ELF, a.out) are only reached through the
 * format list.
 */
#include <varno/perf_event.h>
#include <varno/audit.h>
#include <varno/cn_proc.h>
#include <varno/taskstats.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/fsnotify.h>
#include <varno/gup.h>
#include <varno/highmem.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kmod.h>
#include <varno/mm.h>
#include <varno/mm_calls.h>
#include <varno/mm_fault.h>
#include <varno/mm_tables.h>
#include <varno/mman.h>
#include <varno/module.h>
#include <varno/mount.h>
#include <varno/namei.h>
#include <varno/personality.h>
#include <varno/pid.h>
#include <varno/posix-timers.h>
#include <varno/printk.h>
#include <varno/process_calls.h>
#include <varno/ptrace.h>
#include <varno/trace_events_sched.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/numa_balancing.h>
#include <varno/sched/coredump.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/security.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string_helpers.h>
#include <varno/pagemap.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/vmacache.h>
#include <asm/exec.h>
#include <asm/mmu_context.h>
#include <asm/thread_struct.h>
#include <asm/tlb.h>
#include "internal.h"

DEFINE_TRACE(sched_process_exec);

namespace {

LIST_HEAD(formats);
DEFINE_RWLOCK(binfmt_lock);

/* The temporary stack page of a new address space. */
constexpr unsigned long TEMP_STACK_TOP = TASK_SIZE_MAX_64;             /* 0x7FFFFFFFF000 */
constexpr unsigned long TEMP_STACK_START = TEMP_STACK_TOP - PAGE_SIZE; /* 0x7FFFFFFFE000 */

/* Personality bits a privilege-raising exec clears. */
constexpr unsigned int PER_CLEAR_ON_SETID = 0x740000;

/* Task flags a new program does not keep. */
constexpr unsigned int PF_CLEARED_AT_EXEC = PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE |
					    PF_NO_SETAFFINITY;
static_assert(PF_CLEARED_AT_EXEC == 0x04608040);

/* Open flags of an exec: read-only, large file, the exec mode bit. */
constexpr int EXEC_OPEN_FLAGS = O_LARGEFILE | O_RDONLY | (int)FM_EXEC;

/* The last component of a path: the text after its last slash. */
const char *basename_of(const char *path)
{
	const char *tail = strrchr(path, '/');
	return tail ? tail + 1 : path;
}

/* Put entry in place of old in an RCU-read list (readers see one or the other). */
void replace_task_link(struct list_head *old, struct list_head *entry)
{
	entry->next = old->next;
	entry->prev = old->prev;
	__atomic_store_n(&entry->prev->next, entry, __ATOMIC_RELEASE);
	entry->next->prev = entry;
	old->prev = LIST_POISON2;
}

/* A user (or kernel) vector of string pointers, 64- or 32-bit. */
struct user_arg_ptr {
	bool is_compat;
	union {
		const char __user *const __user *native;
		const u32 __user *compat;
	} ptr;
};

const char __user *get_user_arg_ptr(struct user_arg_ptr argv, int nr)
{
	if (argv.is_compat) {
		u32 compat;
		if (get_user(compat, argv.ptr.compat + nr))
			return (const char __user *)ERR_PTR(-EFAULT);
		return (const char __user *)(unsigned long)compat;
	}
	const char __user *native;
	if (get_user(native, argv.ptr.native + nr))
		return (const char __user *)ERR_PTR(-EFAULT);
	return native;
}

/* Number of strings up to the NULL, or an error. */
int count(struct user_arg_ptr argv, int max)
{
	int i = 0;

	if (argv.ptr.native) {
		for (;;) {
			const char __user *p = get_user_arg_ptr(argv, i);
			if (!p)
				break;
			if (IS_ERR(p))
				return -EFAULT;
			if (i >= max)
				return -E2BIG;
			++i;
			if (fatal_signal_pending(current))
				return -ERESTARTNOHAND;
		}
	}
	return i;
}

/* Charge the argument pages to the caller's anonymous pages. */
void acct_arg_size(struct varno_binprm *bprm, unsigned long pages)
{
	struct mm_struct *mm = current->mm;
	long diff = (long)(pages - bprm->vma_pages);

	if (!mm || !diff)
		return;
	bprm->vma_pages = pages;
	add_mm_counter(mm, MM_ANONPAGES, diff);
}

/* The new stack's page at pos, faulted in (for writing: with the argument limits). */
struct page *get_arg_page(struct varno_binprm *bprm, unsigned long pos, bool write)
{
	struct page *page;
	unsigned int gup_flags = FOLL_FORCE;

	if (write)
		gup_flags |= FOLL_WRITE;
	down_read(&bprm->mm->mmap_sem);
	long ret = get_user_pages_remote(current, bprm->mm, pos, 1, gup_flags, &page, nullptr);
	up_read(&bprm->mm->mmap_sem);
	if (ret <= 0)
		return nullptr;

	if (write) {
		unsigned long size = bprm->vma->vm_end - bprm->vma->vm_start;
		/* Each count may be up to INT_MAX: summed as unsigned long, not as int. */
		unsigned long ptr_size = ((unsigned long)bprm->argc + (unsigned long)bprm->envc) * sizeof(void *);

		if (ptr_size > ULONG_MAX - size)
			goto fail;
		size += ptr_size;
		acct_arg_size(bprm, size / PAGE_SIZE);

		/* Up to ARG_MIN_LIMIT always passes; above, a quarter of the stack limit, at most ARG_MAX_CAP. */
		if (size <= ARG_MIN_LIMIT)
			return page;
		unsigned long limit = task_rlimit_cur(current, RLIMIT_STACK) / 4;
		if (limit > ARG_MAX_CAP)
			limit = ARG_MAX_CAP;
		if (size > limit)
			goto fail;
	}
	return page;

fail:
	put_page(page);
	return nullptr;
}

/* The new address space and its one-page stack area at the top of user space. */
int __bprm_mm_init(struct varno_binprm *bprm)
{
	struct mm_struct *mm = bprm->mm;
	auto *vma = static_cast<struct vm_area_struct *>(kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL));
	if (!vma)
		return -ENOMEM;
	bprm->vma = vma;

	if (down_write_killable(&mm->mmap_sem)) {
		kmem_cache_free(vm_area_cachep, vma);
		bprm->vma = nullptr;
		return -EINTR;
	}
	vma->vm_mm = mm;
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	vma->vm_end = TEMP_STACK_TOP;
	vma->vm_start = TEMP_STACK_START;
	vma->vm_flags = VM_SOFTDIRTY | VM_STACK_FLAGS | VM_SEQREAD | VM_RANDREAD;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	int err = insert_vm_struct(mm, vma);
	if (err) {
		up_write(&mm->mmap_sem);
		kmem_cache_free(vm_area_cachep, vma);
		bprm->vma = nullptr;
		return err;
	}
	mm->stack_vm = mm->total_vm = 1;
	up_write(&mm->mmap_sem);
	bprm->p = vma->vm_end - sizeof(void *);
	return 0;
}

int bprm_mm_init(struct varno_binprm *bprm)
{
	struct mm_struct *mm = mm_alloc();
	if (!mm)
		return -ENOMEM;
	bprm->mm = mm;
	int err = __bprm_mm_init(bprm);
	if (err) {
		bprm->mm = nullptr;
		mmput(mm);
	}
	return err;
}

/* Copy strings from a user (or kernel, under the kernel limit) vector onto the new stack, last first. */
int copy_strings(int argc, struct user_arg_ptr argv, struct varno_binprm *bprm)
{
	struct page *kmapped_page = nullptr;
	char *kaddr = nullptr;
	unsigned long kpos = 0;
	int ret;

	while (argc-- > 0) {
		const char __user *str = get_user_arg_ptr(argv, argc);
		ret = -EFAULT;
		if (IS_ERR(str))
			goto out;

		long len = strnlen_user(str, (long)MAX_ARG_STRLEN);
		if (!len)
			goto out;
		ret = -E2BIG;
		if (len > (long)MAX_ARG_STRLEN)
			goto out;

		/* Strings are copied backwards, a page piece at a time. */
		unsigned long pos = bprm->p;
		str += len;
		bprm->p -= len;

		while (len > 0) {
			if (fatal_signal_pending(current)) {
				ret = -ERESTARTNOHAND;
				goto out;
			}

			unsigned long offset = pos % PAGE_SIZE;
			if (offset == 0)
				offset = PAGE_SIZE;
			long bytes_to_copy = (long)offset;
			if (bytes_to_copy > len)
				bytes_to_copy = len;
			offset -= bytes_to_copy;
			pos -= bytes_to_copy;
			str -= bytes_to_copy;
			len -= bytes_to_copy;

			if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
				struct page *page = get_arg_page(bprm, pos, true);
				if (!page) {
					ret = -E2BIG;
					goto out;
				}
				if (kmapped_page) {
					kunmap(kmapped_page);
					put_page(kmapped_page);
				}
				kmapped_page = page;
				kaddr = static_cast<char *>(kmap(kmapped_page));
				kpos = pos & PAGE_MASK;
			}
			if (copy_from_user(kaddr + offset, str, (unsigned long)bytes_to_copy)) {
				ret = -EFAULT;
				goto out;
			}
		}
	}
	ret = 0;
out:
	if (kmapped_page) {
		kunmap(kmapped_page);
		put_page(kmapped_page);
	}
	return ret;
}

/* Open a program file for execution. */
struct file *do_open_execat(int fd, struct filename *name, int flags)
{
	struct open_flags open_exec_flags = {
		.open_flag = EXEC_OPEN_FLAGS,
		.mode = 0,
		.acc_mode = MAY_EXEC,
		.intent = LK_OPEN,
		.lookup_flags = LK_FOLLOW,
	};

	if ((flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
		return (struct file *)ERR_PTR(-EINVAL);
	if (flags & AT_SYMLINK_NOFOLLOW)
		open_exec_flags.lookup_flags &= ~LK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		open_exec_flags.lookup_flags |= LK_EMPTY;

	struct file *file = do_filp_open(fd, name, &open_exec_flags);
	if (IS_ERR(file))
		return file;

	int err = -EACCES;
	if (!S_ISREG(file_inode(file)->i_mode))
		goto exit;
	if (path_noexec(&file->f_path))
		goto exit;
	err = deny_write_access(file);
	if (err)
		goto exit;
	file->f_mode |= FM_EXEC;
	if (name->name[0] != '\0')
		fsnotify_open(file);
	return file;

exit:
	fput(file);
	return (struct file *)ERR_PTR(err);
}

/* Take the credential guard and prepare the credentials of the new program. */
int prepare_bprm_creds(struct varno_binprm *bprm)
{
	if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;

	bprm->cred = prepare_exec_creds();
	if (likely(bprm->cred))
		return 0;

	mutex_unlock(&current->signal->cred_guard_mutex);
	return -ENOMEM;
}

void free_bprm(struct varno_binprm *bprm)
{
	if (bprm->cred) {
		mutex_unlock(&current->signal->cred_guard_mutex);
		abort_creds(bprm->cred);
	}
	if (bprm->file) {
		allow_write_access(bprm->file);
		fput(bprm->file);
	}
	/* A handler's replacement name is freed unless it is still the caller's name. */
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	kfree(bprm);
}

/* Who else could see the privilege change: tracers, shared fs context, no_new_privs. */
void check_unsafe_exec(struct varno_binprm *bprm)
{
	struct task_struct *p = current;

	if (p->ptrace)
		bprm->unsafe |= ptracer_capable(p, current_user_ns()) ? LSM_UNSAFE_PTRACE_CAP :
									LSM_UNSAFE_PTRACE;
	if (task_no_new_privs(current))
		bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

	unsigned int n_fs = 1;
	SpinLock guard(p->fs->lock);
	rcu_read_lock();
	for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
		if (t->fs == p->fs)
			n_fs++;
	}
	rcu_read_unlock();

	if ((unsigned int)p->fs->users > n_fs)
		bprm->unsafe |= LSM_UNSAFE_SHARE;
	else
		p->fs->in_exec = 1;
}

/* Kill the other threads of the group and wait until this task is the only one. */
int de_thread(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct sighand_struct *oldsighand = tsk->sighand;
	spinlock_t *lock = &oldsighand->siglock;

	if (thread_group_empty(tsk))
		goto no_thread_group;

	spin_lock_irq(lock);
	if (signal_group_exit(sig)) {
		/* Another group exit (or exec) is already under way: leave it to that. */
		spin_unlock_irq(lock);
		return -EAGAIN;
	}
	sig->group_exit_task = tsk;
	sig->notify_count = zap_other_threads(tsk);
	if (!thread_group_leader(tsk))
		sig->notify_count--;

	while (sig->notify_count) {
		__set_current_state(TASK_KILLABLE);
		spin_unlock_irq(lock);
		schedule();
		if (unlikely(__fatal_signal_pending(tsk)))
			goto killed;
		spin_lock_irq(lock);
	}
	spin_unlock_irq(lock);

	/* A non-leader takes over the leader's identity once the leader is a zombie. */
	if (!thread_group_leader(tsk)) {
		struct task_struct *leader = tsk->group_leader;

		for (;;) {
			write_lock_irq(&tasklist_lock);
			sig->notify_count = -1;
			if (likely(leader->exit_state))
				break;
			__set_current_state(TASK_KILLABLE);
			write_unlock_irq(&tasklist_lock);
			schedule();
			if (unlikely(__fatal_signal_pending(tsk)))
				goto killed;
		}

		tsk->start_time = leader->start_time;
		tsk->real_start_time = leader->real_start_time;

		BUG_ON(!same_thread_group(leader, tsk));

		/* The thread takes the process id; the old leader keeps this thread's id until released. */
		tsk->pid = leader->pid;
		change_pid(tsk, PIDTYPE_PID, task_pid(leader));
		transfer_pid(leader, tsk, PIDTYPE_PGID);
		transfer_pid(leader, tsk, PIDTYPE_SID);

		replace_task_link(&leader->tasks, &tsk->tasks);
		list_replace_init(&leader->sibling, &tsk->sibling);

		tsk->group_leader = tsk;
		leader->group_leader = tsk;

		tsk->exit_signal = SIGCHLD;
		leader->exit_signal = -1;

		BUG_ON(leader->exit_state != EXIT_ZOMBIE);
		leader->exit_state = EXIT_DEAD;

		/* A tracer waiting for the zombie leader learns it is gone. */
		if (unlikely(leader->ptrace))
			__wake_up_parent(leader, leader->parent);
		write_unlock_irq(&tasklist_lock);

		release_task(leader);
	}

	sig->group_exit_task = nullptr;
	sig->notify_count = 0;

no_thread_group:
	/* This process now has no sibling threads to exit with. */
	tsk->exit_signal = SIGCHLD;

	exit_itimers(sig);
	flush_itimer_signals();

	if (atomic_read(&oldsighand->count) != 1) {
		/* The handler table is shared with another process: take a private copy. */
		auto *newsighand = static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
		if (!newsighand)
			return -ENOMEM;

		atomic_set(&newsighand->count, 1);
		memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));

		write_lock_irq(&tasklist_lock);
		spin_lock(&oldsighand->siglock);
		rcu_assign_pointer(tsk->sighand, newsighand);
		spin_unlock(&oldsighand->siglock);
		write_unlock_irq(&tasklist_lock);

		__cleanup_sighand(oldsighand);
	}

	BUG_ON(!thread_group_leader(tsk));
	return 0;

killed:
	/* Protects against exit_notify() and __exit_signal(). */
	read_lock(&tasklist_lock);
	sig->group_exit_task = nullptr;
	sig->notify_count = 0;
	read_unlock(&tasklist_lock);
	return -EAGAIN;
}

/* Switch the task to the new address space and drop the old one. */
int exec_mmap(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *old_mm = current->mm;

	mm_release(tsk, old_mm);

	if (old_mm) {
		sync_mm_rss(old_mm);
		/* A core dump of the old space must finish first. */
		down_read(&old_mm->mmap_sem);
		if (unlikely(old_mm->core_state)) {
			up_read(&old_mm->mmap_sem);
			return -EINTR;
		}
	}
	task_lock(tsk);
	preempt_disable();
	struct mm_struct *active_mm = tsk->active_mm;
	tsk->mm = mm;
	tsk->active_mm = mm;
	activate_mm(active_mm, mm);
	tsk->mm->vmacache_seqnum = 0;
	vmacache_flush(tsk);
	preempt_enable();
	task_unlock(tsk);
	if (old_mm) {
		up_read(&old_mm->mmap_sem);
		BUG_ON(active_mm != old_mm);
		update_hiwater_rss(old_mm);
		if (tsk->signal->maxrss < old_mm->hiwater_rss)
			tsk->signal->maxrss = old_mm->hiwater_rss;
		mm_update_next_owner(old_mm);
		mmput(old_mm);
		return 0;
	}
	mmdrop(active_mm);
	return 0;
}

/* Move the stack area [vma_start, vma_end) down by shift bytes. */
int shift_arg_pages(struct vm_area_struct *vma, unsigned long shift)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_start = vma->vm_start;
	unsigned long old_end = vma->vm_end;
	unsigned long length = old_end - old_start;
	unsigned long new_start = old_start - shift;
	unsigned long new_end = old_end - shift;
	struct mmu_gather tlb;

	BUG_ON(new_start > new_end);

	/* Nothing may lie in the range the area moves into. */
	if (vma != find_vma(mm, new_start))
		return -EFAULT;

	/* Cover the whole range, so the page tables can be moved within one area. */
	if (vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr))
		return -ENOMEM;

	if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
		return -ENOMEM;

	lru_add_drain();
	tlb_gather_mmu(&tlb, mm, old_start, old_end);
	if (new_end > old_start) {
		/* The ranges overlap: only the tail above new_end is vacated. */
		free_pgd_range(&tlb, new_end, old_end, new_end, vma->vm_next ? vma->vm_next->vm_start : 0UL);
	} else {
		free_pgd_range(&tlb, old_start, old_end, new_end, vma->vm_next ? vma->vm_next->vm_start : 0UL);
	}
	tlb_finish_mmu(&tlb, old_start, old_end);

	/* Shrink the area to the moved range. */
	vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr);
	return 0;
}

/* The user-space execve, execveat and their 32-bit forms, and the kernel's own callers. */
int do_execveat_common(int fd, struct filename *filename, struct user_arg_ptr argv,
		       struct user_arg_ptr envp, int flags)
{
	char *pathbuf = nullptr;
	struct varno_binprm *bprm;
	struct file *file;
	struct files_struct *displaced;
	int retval;

	if (IS_ERR(filename))
		return (int)PTR_ERR(filename);

	/*
	 * A set-user-ID call left the user over its process limit: refuse until it is under again.
	 * Compared as unsigned long, so that an unlimited soft limit is never exceeded.
	 */
	if ((current->flags & PF_NPROC_EXCEEDED) &&
	    (unsigned long)atomic_read(&current_user()->processes) > task_rlimit_cur(current, RLIMIT_NPROC)) {
		retval = -EAGAIN;
		goto out_ret;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;

	retval = unshare_files(&displaced);
	if (retval)
		goto out_ret;

	retval = -ENOMEM;
	bprm = static_cast<struct varno_binprm *>(kzalloc(sizeof(*bprm), GFP_KERNEL));
	if (!bprm)
		goto out_files;

	retval = prepare_bprm_creds(bprm);
	if (retval)
		goto out_free;

	check_unsafe_exec(bprm);
	current->in_execve = 1;

	file = do_open_execat(fd, filename, flags);
	retval = (int)PTR_ERR(file);
	if (IS_ERR(file))
		goto out_unmark;

	sched_exec();

	bprm->file = file;
	if (fd == AT_FDCWD || filename->name[0] == '/') {
		bprm->filename = filename->name;
	} else {
		if (filename->name[0] == '\0')
			pathbuf = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
		else
			pathbuf = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, filename->name);
		if (!pathbuf) {
			retval = -ENOMEM;
			goto out_unmark;
		}
		/* The name will not be reachable by the new program when its descriptor closes on exec. */
		if (get_close_on_exec((unsigned int)fd))
			bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
		bprm->filename = pathbuf;
	}
	bprm->interp = bprm->filename;

	retval = bprm_mm_init(bprm);
	if (retval)
		goto out_unmark;

	bprm->argc = count(argv, MAX_ARG_STRINGS);
	if ((retval = bprm->argc) < 0)
		goto out;

	bprm->envc = count(envp, MAX_ARG_STRINGS);
	if ((retval = bprm->envc) < 0)
		goto out;

	retval = prepare_binprm(bprm);
	if (retval < 0)
		goto out;

	retval = copy_strings_kernel(1, &bprm->filename, bprm);
	if (retval < 0)
		goto out;

	bprm->exec = bprm->p;
	retval = copy_strings(bprm->envc, envp, bprm);
	if (retval < 0)
		goto out;

	retval = copy_strings(bprm->argc, argv, bprm);
	if (retval < 0)
		goto out;

	would_dump(bprm, bprm->file);

	{
		pid_t old_pid = current->pid;
		rcu_read_lock();
		pid_t old_vpid = task_pid_nr_ns(current, task_active_pid_ns(current->parent));
		rcu_read_unlock();

		retval = search_binary_handler(bprm);
		if (retval < 0)
			goto out;

		audit_bprm(bprm);
		proc_exec_connector(current);
		trace_sched_process_exec(current, old_pid, bprm);
		ptrace_event(PTRACE_EVENT_EXEC, (unsigned long)old_vpid);
	}

	/* execve succeeded */
	current->fs->in_exec = 0;
	current->in_execve = 0;
	/* The old program's fault statistics say nothing about the new one. */
	task_numa_free(current, false);
	acct_update_integrals(current);
	free_bprm(bprm);
	kfree(pathbuf);
	putname(filename);
	if (displaced)
		put_files_struct(displaced);
	return retval;

out:
	if (bprm->mm) {
		acct_arg_size(bprm, 0);
		mmput(bprm->mm);
	}

out_unmark:
	current->fs->in_exec = 0;
	current->in_execve = 0;

out_free:
	free_bprm(bprm);
	kfree(pathbuf);

out_files:
	if (displaced)
		reset_files_struct(displaced);
out_ret:
	putname(filename);
	return retval;
}

int do_execve_user(struct filename *filename, const char __user *const __user *argv,
		   const char __user *const __user *envp)
{
	struct user_arg_ptr a = { .is_compat = false, .ptr = { .native = argv } };
	struct user_arg_ptr e = { .is_compat = false, .ptr = { .native = envp } };
	return do_execveat_common(AT_FDCWD, filename, a, e, 0);
}

int do_execveat_user(int fd, struct filename *filename, const char __user *const __user *argv,
		     const char __user *const __user *envp, int flags)
{
	struct user_arg_ptr a = { .is_compat = false, .ptr = { .native = argv } };
	struct user_arg_ptr e = { .is_compat = false, .ptr = { .native = envp } };
	return do_execveat_common(fd, filename, a, e, flags);
}

int compat_do_execveat(int fd, struct filename *filename, const u32 __user *argv, const u32 __user *envp,
		       int flags)
{
	struct user_arg_ptr a = { .is_compat = true, .ptr = { .compat = argv } };
	struct user_arg_ptr e = { .is_compat = true, .ptr = { .compat = envp } };
	return do_execveat_common(fd, filename, a, e, flags);
}

/* The kernel's vectors are read with the address limit lifted. */
int kernel_execveat(int fd, struct filename *filename, const char *const *argv, const char *const *envp,
		    int flags)
{
	mm_segment_t oldfs = get_fs();
	set_fs(KERNEL_DS);
	int ret = do_execveat_user(fd, filename, (const char __user *const __user *)argv,
				   (const char __user *const __user *)envp, flags);
	/* A successful exec has switched the limit to the user's already. */
	if (ret < 0)
		set_fs(oldfs);
	return ret;
}

} // namespace

extern "C" {

/* Whether a program that changed its identity at exec may dump core (fs.suid_dumpable). */
int suid_dumpable = SUID_DUMP_DISABLE;

bool path_noexec(const struct path *path)
{
	return (path->mnt->mnt_flags & MNT_NOEXEC) || (path->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

void __register_binfmt(struct varno_binfmt *fmt, int insert)
{
	BUG_ON(!fmt);
	if (WARN_ON(!fmt->load_binary))
		return;
	write_lock(&binfmt_lock);
	if (insert)
		list_add(&fmt->lh, &formats);
	else
		list_add_tail(&fmt->lh, &formats);
	write_unlock(&binfmt_lock);
}
EXPORT_SYMBOL(__register_binfmt);

void unregister_binfmt(struct varno_binfmt *fmt)
{
	write_lock(&binfmt_lock);
	list_del(&fmt->lh);
	write_unlock(&binfmt_lock);
}
EXPORT_SYMBOL(unregister_binfmt);

struct file *open_exec(const char *name)
{
	struct filename *filename = getname_kernel(name);
	struct file *f = (struct file *)filename;

	if (!IS_ERR(filename)) {
		f = do_open_execat(AT_FDCWD, filename, 0);
		putname(filename);
	}
	return f;
}
EXPORT_SYMBOL(open_exec);

int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count)
{
	loff_t pos = offset;
	mm_segment_t old_fs = get_fs();

	set_fs(KERNEL_DS);
	ssize_t result = vfs_read(file, (char __user *)addr, count, &pos);
	set_fs(old_fs);
	return (int)result;
}
EXPORT_SYMBOL(kernel_read);

ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len)
{
	ssize_t res = vfs_read(file, (char __user *)addr, len, &pos);
	/* x86 keeps instruction fetches coherent with the stores: nothing to flush. */
	return res;
}
EXPORT_SYMBOL(read_code);

int copy_strings_kernel(int argc, const char *const *__argv, struct varno_binprm *bprm)
{
	mm_segment_t oldfs = get_fs();
	struct user_arg_ptr argv = { .is_compat = false,
				     .ptr = { .native = (const char __user *const __user *)__argv } };

	set_fs(KERNEL_DS);
	int r = copy_strings(argc, argv, bprm);
	set_fs(oldfs);
	return r;
}
EXPORT_SYMBOL(copy_strings_kernel);

int remove_arg_zero(struct varno_binprm *bprm)
{
	int ret = 0;
	unsigned long offset;
	char *kaddr;
	struct page *page;

	if (!bprm->argc)
		return 0;

	do {
		offset = bprm->p & ~PAGE_MASK;
		page = get_arg_page(bprm, bprm->p, false);
		if (!page) {
			ret = -EFAULT;
			goto out;
		}
		kaddr = static_cast<char *>(kmap(page));

		for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++)
			;

		kunmap(page);
		put_page(page);
	} while (offset == PAGE_SIZE);

	bprm->p++;
	bprm->argc--;
	ret = 0;

out:
	return ret;
}
EXPORT_SYMBOL(remove_arg_zero);

int bprm_change_interp(const char *interp, struct varno_binprm *bprm)
{
	/* A name of our own is freed; the caller's is not ours to free. */
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	bprm->interp = kstrdup(interp, GFP_KERNEL);
	if (!bprm->interp) {
		bprm->interp = bprm->filename;
		return -ENOMEM;
	}
	return 0;
}
EXPORT_SYMBOL(bprm_change_interp);

void would_dump(struct varno_binprm *bprm, struct file *file)
{
	struct inode *inode = file_inode(file);

	if (inode_permission(inode, MAY_READ) < 0) {
		struct user_namespace *old, *user_ns;

		bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;

		/* The nearest namespace towards the initial one that is privileged over the file. */
		user_ns = old = bprm->mm->user_ns;
		while (user_ns != &init_user_ns && !privileged_wrt_inode_uidgid(user_ns, inode))
			user_ns = user_ns->parent;

		if (old != user_ns) {
			bprm->mm->user_ns = get_user_ns(user_ns);
			put_user_ns(old);
		}
	}
}
EXPORT_SYMBOL(would_dump);

int prepare_binprm(struct varno_binprm *bprm)
{
	struct inode *inode = file_inode(bprm->file);
	umode_t mode = inode->i_mode;
	int retval;

	/* Start from the caller's identity again (a set-ID script is followed by its interpreter). */
	bprm->cred->euid = current_euid();
	bprm->cred->egid = current_egid();

	if (mnt_may_suid(bprm->file->f_path.mnt) && !task_no_new_privs(current) &&
	    (mode & (S_ISUID | S_ISGID))) {
		/* Mode, owner and group read together. */
		inode_lock(inode);
		mode = inode->i_mode;
		kuid_t uid = inode->i_uid;
		kgid_t gid = inode->i_gid;
		inode_unlock(inode);

		/* Ids the new namespace cannot express confer nothing. */
		if (kuid_has_mapping(bprm->cred->user_ns, uid) && kgid_has_mapping(bprm->cred->user_ns, gid)) {
			if (mode & S_ISUID) {
				bprm->per_clear |= PER_CLEAR_ON_SETID;
				bprm->cred->euid = uid;
			}
			/* Set-group-ID without group execute marks mandatory locking, not a group change. */
			if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
				bprm->per_clear |= PER_CLEAR_ON_SETID;
				bprm->cred->egid = gid;
			}
		}
	}

	retval = security_bprm_set_creds(bprm);
	if (retval)
		return retval;
	bprm->cred_prepared = 1;

	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	return kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}
EXPORT_SYMBOL(prepare_binprm);

int search_binary_handler(struct varno_binprm *bprm)
{
	bool need_retry = true;
	struct varno_binfmt *fmt;
	int retval;

	if (bprm->recursion_depth > BINPRM_MAX_RECURSION)
		return -ELOOP;

	retval = security_bprm_check(bprm);
	if (retval)
		return retval;

	retval = -ENOENT;
retry:
	read_lock(&binfmt_lock);
	list_for_each_entry(fmt, &formats, lh) {
		if (!try_module_get(fmt->module))
			continue;
		read_unlock(&binfmt_lock);
		bprm->recursion_depth++;
		retval = fmt->load_binary(bprm);
		bprm->recursion_depth--;
		read_lock(&binfmt_lock);
		module_put(fmt->module);
		if (retval < 0 && !bprm->mm) {
			/* The old program is gone and the new one failed to load. */
			read_unlock(&binfmt_lock);
			force_sigsegv(SIGSEGV, current);
			return retval;
		}
		if (retval != -ENOEXEC || !bprm->file) {
			read_unlock(&binfmt_lock);
			return retval;
		}
	}
	read_unlock(&binfmt_lock);

	if (need_retry) {
		auto printable = [](unsigned char c) { return c == '\t' || c == '\n' || (0x20 <= c && c <= 0x7e); };
		if (printable(bprm->buf[0]) && printable(bprm->buf[1]) && printable(bprm->buf[2]) &&
		    printable(bprm->buf[3]))
			return retval;
		unsigned int tag = (unsigned char)bprm->buf[2] | ((unsigned int)(unsigned char)bprm->buf[3] << 8);
		if (request_module("binfmt-%04x", tag) < 0)
			return retval;
		need_retry = false;
		goto retry;
	}
	return retval;
}
EXPORT_SYMBOL(search_binary_handler);

int flush_old_exec(struct varno_binprm *bprm)
{
	/* Become the only thread of the process. */
	int retval = de_thread(current);
	if (retval)
		goto out;

	/* The executable this space runs; must come before the switch below. */
	set_mm_exe_file(bprm->mm, bprm->file);

	/* The argument pages now belong to the new space. */
	acct_arg_size(bprm, 0);
	retval = exec_mmap(bprm->mm);
	if (retval)
		goto out;

	/* From here a failure kills the process: the old image is gone. */
	bprm->mm = nullptr;

	set_fs(USER_DS);
	current->flags &= ~PF_CLEARED_AT_EXEC;
	flush_thread();
	current->personality &= ~bprm->per_clear;

	/* Close-on-exec files go before the dumpable state can change. */
	do_close_on_exec(current->files);
	return 0;

out:
	return retval;
}
EXPORT_SYMBOL(flush_old_exec);

void setup_new_exec(struct varno_binprm *bprm)
{
	arch_pick_mmap_layout(current->mm);

	/* The alternate signal stack belonged to the old program. */
	current->sas_ss_sp = current->sas_ss_size = 0;

	if (uid_eq(current_euid(), current_uid()) && gid_eq(current_egid(), current_gid()))
		set_dumpable(current->mm, SUID_DUMP_USER);
	else
		set_dumpable(current->mm, suid_dumpable);

	perf_event_exec();
	__set_task_comm(current, basename_of(bprm->filename), true);

	/* A 32-bit task's space ends at 3 GiB when its personality asks for it, else below 4 GiB. */
	if (test_thread_flag(TIF_ADDR32))
		current->mm->task_size = (current->personality & ADDR_LIMIT_3GB) ? 0xC0000000UL : 0xFFFFE000UL;
	else
		current->mm->task_size = TASK_SIZE_MAX_64;

	/* An identity change breaks the parent-death signal; an unreadable program is not dumped freely. */
	if (!uid_eq(bprm->cred->uid, current_euid()) || !gid_eq(bprm->cred->gid, current_egid())) {
		current->pdeath_signal = 0;
	} else {
		if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP)
			set_dumpable(current->mm, suid_dumpable);
	}

	/* Signals sent to the old program's exec id no longer reach this one. */
	current->self_exec_id++;
	flush_signal_handlers(current, 0);
}
EXPORT_SYMBOL(setup_new_exec);

int setup_arg_pages(struct varno_binprm *bprm, unsigned long stack_top, int executable_stack)
{
	unsigned long ret;
	unsigned long stack_shift;
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = bprm->vma;
	struct vm_area_struct *prev = nullptr;
	unsigned long vm_flags;
	unsigned long stack_base;
	unsigned long stack_size;
	unsigned long stack_expand;
	unsigned long rlim_stack;

	stack_top = arch_align_stack(stack_top);
	stack_top = PAGE_ALIGN(stack_top);

	if (unlikely(stack_top < mmap_min_addr) ||
	    unlikely(vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr))
		return -ENOMEM;

	stack_shift = vma->vm_end - stack_top;

	bprm->p -= stack_shift;
	mm->arg_start = bprm->p;

	if (bprm->loader)
		bprm->loader -= stack_shift;
	bprm->exec -= stack_shift;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	vm_flags = VM_STACK_FLAGS;

	/* The program's header decides whether the stack may run code; 0 keeps the default. */
	if (unlikely(executable_stack == EXSTACK_ENABLE_X))
		vm_flags |= VM_EXEC;
	else if (executable_stack == EXSTACK_DISABLE_X)
		vm_flags &= ~VM_EXEC;
	vm_flags |= mm->def_flags;
	vm_flags |= VM_SEQREAD | VM_RANDREAD;

	ret = (unsigned long)mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
	if (ret)
		goto out_unlock;
	BUG_ON(prev != vma);

	/* Move the stack down to where the program wants it. */
	if (stack_shift) {
		ret = (unsigned long)shift_arg_pages(vma, stack_shift);
		if (ret)
			goto out_unlock;
	}

	/* The set-up hints go: the stack is a normal area now. */
	vma->vm_flags &= ~(VM_SEQREAD | VM_RANDREAD);

	stack_expand = STACK_EXPAND_RESERVE;
	stack_size = vma->vm_end - vma->vm_start;
	rlim_stack = task_rlimit_cur(current, RLIMIT_STACK) & PAGE_MASK;
	if (stack_size + stack_expand > rlim_stack)
		stack_base = vma->vm_end - rlim_stack;
	else
		stack_base = vma->vm_start - stack_expand;
	current->mm->start_stack = bprm->p;
	ret = (unsigned long)expand_stack(vma, stack_base);
	if (ret)
		ret = (unsigned long)-EFAULT;

out_unlock:
	up_write(&mm->mmap_sem);
	return (int)ret;
}
EXPORT_SYMBOL(setup_arg_pages);

void install_exec_creds(struct varno_binprm *bprm)
{
	security_bprm_committing_creds(bprm);

	commit_creds(bprm->cred);
	bprm->cred = nullptr;

	/* A space its user may not dump is no longer watched by the events the old program had. */
	if (get_dumpable(current->mm) != SUID_DUMP_USER)
		perf_event_exit_task(current);

	security_bprm_committed_creds(bprm);
	mutex_unlock(&current->signal->cred_guard_mutex);
}
EXPORT_SYMBOL(install_exec_creds);

void set_binfmt(struct varno_binfmt *new_fmt)
{
	struct mm_struct *mm = current->mm;

	if (mm->binfmt)
		module_put(mm->binfmt->module);

	mm->binfmt = new_fmt;
	/* The space holds the format's module for as long as it runs the format's program. */
	if (new_fmt)
		(void)try_module_get(new_fmt->module);
}
EXPORT_SYMBOL(set_binfmt);

/* The two low bits of the space's flags: not, by its user, or only as root dumpable. */
void set_dumpable(struct mm_struct *mm, int value)
{
	if (WARN_ON((unsigned int)value > SUID_DUMP_ROOT))
		return;

	unsigned long old = READ_ONCE(mm->flags);
	for (;;) {
		unsigned long want = (old & ~((1UL << MMF_DUMPABLE_BITS) - 1)) | (unsigned long)value;
		if (__atomic_compare_exchange_n(&mm->flags, &old, want, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			break;
	}
}

int get_dumpable(struct mm_struct *mm)
{
	return (int)(READ_ONCE(mm->flags) & ((1UL << MMF_DUMPABLE_BITS) - 1));
}

int do_execve(struct filename *filename, const char *const *argv, const char *const *envp)
{
	return kernel_execveat(AT_FDCWD, filename, argv, envp, 0);
}

int do_execveat(int fd, struct filename *filename, const char *const *argv, const char *const *envp,
		int flags)
{
	return kernel_execveat(fd, filename, argv, envp, flags);
}

} // extern "C"

SYSCALL_DEFINE3(execve, const char __user *, filename, const char __user *const __user *, argv,
		const char __user *const __user *, envp)
{
	return do_execve_user(getname(filename), argv, envp);
}

SYSCALL_DEFINE5(execveat, int, fd, const char __user *, filename, const char __user *const __user *, argv,
		const char __user *const __user *, envp, int, flags)
{
	int lookup_flags = (flags & AT_EMPTY_PATH) ? LK_EMPTY : 0;

	return do_execveat_user(fd, getname_flags(filename, lookup_flags, nullptr), argv, envp, flags);
}

COMPAT_SYSCALL_DEFINE3(execve, const char __user *, filename, const u32 __user *, argv, const u32 __user *,
		       envp)
{
	return compat_do_execveat(AT_FDCWD, getname(filename), argv, envp, 0);
}

COMPAT_SYSCALL_DEFINE5(execveat, int, fd, const char __user *, filename, const u32 __user *, argv,
		       const u32 __user *, envp, int, flags)
{
	int lookup_flags = (flags & AT_EMPTY_PATH) ? LK_EMPTY : 0;

	return compat_do_execveat(fd, getname_flags(filename, lookup_flags, nullptr), argv, envp, flags);
}

SYSCALL_DEFINE1(uselib, const char __user *, library)
{
	struct varno_binfmt *fmt;
	struct file *file;
	struct filename *tmp = getname(library);
	int error = (int)PTR_ERR(tmp);
	static const struct open_flags uselib_flags = {
		.open_flag = EXEC_OPEN_FLAGS,
		.mode = 0,
		.acc_mode = MAY_READ | MAY_EXEC,
		.intent = LK_OPEN,
		.lookup_flags = LK_FOLLOW,
	};

	if (IS_ERR(tmp))
		goto out;

	file = do_filp_open(AT_FDCWD, tmp, &uselib_flags);
	putname(tmp);
	error = (int)PTR_ERR(file);
	if (IS_ERR(file))
		goto out;

	error = -EINVAL;
	if (!S_ISREG(file_inode(file)->i_mode))
		goto exit;

	error = -EACCES;
	if (path_noexec(&file->f_path))
		goto exit;

	fsnotify_open(file);

	error = -ENOEXEC;

	read_lock(&binfmt_lock);
	list_for_each_entry(fmt, &formats, lh) {
		if (!fmt->load_shlib)
			continue;
		if (!try_module_get(fmt->module))
			continue;
		read_unlock(&binfmt_lock);
		error = fmt->load_shlib(file);
		read_lock(&binfmt_lock);
		module_put(fmt->module);
		if (error != -ENOEXEC)
			break;
	}
	read_unlock(&binfmt_lock);
exit:
	fput(file);
out:
	return error;
}
