/*
 * The address-space half of fork, exit and exec: making, copying and
 * releasing mm_structs, with their two counts. mm_users counts the users of
 * the mappings (threads, temporary users); the last one tears the mappings
 * down. mm_count counts references to the structure (all users together
 * hold one; lazy-TLB borrowers and asynchronous holders one each); the last
 * one frees it.
 */
#include <varno/coredump.h>
#include <varno/aio.h>
#include <varno/ksm.h>
#include <varno/mempolicy.h>
#include <varno/mmu_notifier.h>
#include <varno/kernel.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/slab.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/cred.h>
#include <varno/futex.h>
#include <varno/mutex.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/workqueue.h>
#include <varno/mm_space.h>
#include <varno/mm_tables.h>
#include <varno/mm_fault.h>
#include <varno/file.h>
#include <varno/mman.h>
#include <varno/hugetlb.h>
#include <varno/rmap.h>
#include <varno/vmacache.h>
#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <asm/segment.h>
#include <uapi/varno/sched.h>
#include <varno/oom.h>
#include <varno/binfmts.h>
#include <varno/module.h>
#include "fork_internal.h"
#include <asm/mpx.h>
#include <varno/uprobes.h>

/* The thread group is dumping core: exiting threads leave their child-tid word alone. */
#define SIGNAL_GROUP_COREDUMP 0x00000008
/* The futex operation that wakes waiters. */
#define FUTEX_WAKE_OP_NR 1

static struct kmem_cache *mm_cachep;

extern "C" void __init mm_cache_init(void)
{
	mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

static struct mm_struct *allocate_mm(void)
{
	return (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
}

static void free_mm(struct mm_struct *mm)
{
	kmem_cache_free(mm_cachep, mm);
}

/* ---- birth ---- */

static struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p, struct user_namespace *user_ns)
{
	mm->mmap = nullptr;
	mm->mm_rb.rb_node = nullptr;
	mm->vmacache_seqnum = 0;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_sem);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->core_state = nullptr;
	atomic_long_set(&mm->nr_ptes, 0);
	atomic_long_set(&mm->nr_pmds, 0);
	mm->map_count = 0;
	mm->locked_vm = 0;
	mm->pinned_vm = 0;
	memset(&mm->rss_stat, 0, sizeof(mm->rss_stat));
	spin_lock_init(&mm->page_table_lock);
	cpumask_clear(mm_cpumask(mm));
	spin_lock_init(&mm->ioctx_lock);
	mm->ioctx_table = nullptr;
	mm->owner = p;
	mm->exe_file = nullptr;
	mm->mmu_notifier_mm = nullptr;
	mm->uprobes_state.xol_area = nullptr;
	atomic_set(&mm->tlb_flush_pending, 0);
	mm->tlb_flush_batched = false;
	/* binfmt stays: a forked copy runs, and dumps core as, the parent's program. */
	mpx_mm_init(mm);

	if (current->mm) {
		mm->flags = current->mm->flags & MMF_INIT_MASK;
		mm->def_flags = current->mm->def_flags & VM_NOHUGEPAGE;
	} else {
		mm->flags = default_dump_filter;
		mm->def_flags = 0;
	}

	if (!pgd_alloc(mm))
		goto fail_nopgd;
	if (init_new_context(p, mm))
		goto fail_nocontext;
	mm->user_ns = get_user_ns(user_ns);
	return mm;

fail_nocontext:
	pgd_free(mm, mm->pgd);
fail_nopgd:
	free_mm(mm);
	return nullptr;
}

extern "C" struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;
	memset(mm, 0, sizeof(*mm));
	return mm_init(mm, current, current_user_ns());
}

/* ---- the last references ---- */

static void check_mm(struct mm_struct *mm)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long x = atomic_long_read(&mm->rss_stat.count[i]);
		if (unlikely(x))
			pr_alert("BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
	}
	if (atomic_long_read(&mm->nr_ptes))
		pr_alert("BUG: non-zero nr_ptes on freeing mm: %ld\n", atomic_long_read(&mm->nr_ptes));
	if (atomic_long_read(&mm->nr_pmds))
		pr_alert("BUG: non-zero nr_pmds on freeing mm: %ld\n", atomic_long_read(&mm->nr_pmds));
}

extern "C" void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	pgd_free(mm, mm->pgd);
	destroy_context(mm);
	mmu_notifier_mm_destroy(mm);
	check_mm(mm);
	put_user_ns(mm->user_ns);
	free_mm(mm);
}

/* The user namespace the address space was made in: its capabilities govern access to it. */
extern "C" struct user_namespace *mm_user_ns(struct mm_struct *mm)
{
	return mm->user_ns;
}

/* The scheduler's drop after a lazy-TLB switch: the free runs after a grace period, in a thread. */
extern "C" void __mmdrop_delayed(struct callback_head *rhp)
{
	__mmdrop(container_of(rhp, struct mm_struct, delayed_drop));
}

static void mmdrop_async_fn(struct work_struct *work)
{
	__mmdrop(container_of(work, struct mm_struct, async_put_work));
}

extern "C" void mmdrop_async(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count))) {
		INIT_WORK(&mm->async_put_work, mmdrop_async_fn);
		schedule_work(&mm->async_put_work);
	}
}

/* The last user: the mappings go, then the users' structure reference. */
static void __mmput(struct mm_struct *mm)
{
	BUG_ON(atomic_read(&mm->mm_users));

	uprobe_clear_state(mm);
	ksm_exit(mm);
	exit_aio(mm);
	exit_mmap(mm);
	set_mm_exe_file(mm, nullptr);
	if (!list_empty(&mm->mmlist)) {
		spin_lock(&mmlist_lock);
		list_del(&mm->mmlist);
		spin_unlock(&mmlist_lock);
	}
	if (mm->binfmt)
		module_put(mm->binfmt->module);
	mm->binfmt = nullptr;
	set_bit(MMF_OOM_SKIP, &mm->flags);
	mmdrop(mm);
}

extern "C" void mmput(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users))
		__mmput(mm);
}

static void mmput_async_fn(struct work_struct *work)
{
	__mmput(container_of(work, struct mm_struct, async_put_work));
}

extern "C" void mmput_async(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users)) {
		INIT_WORK(&mm->async_put_work, mmput_async_fn);
		schedule_work(&mm->async_put_work);
	}
}

/* ---- the executable ---- */

extern "C" void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
	struct file *old_exe_file = mm->exe_file;

	if (new_exe_file)
		get_file(new_exe_file);
	__atomic_store_n(&mm->exe_file, new_exe_file, __ATOMIC_RELEASE);
	if (old_exe_file)
		fput(old_exe_file);
}

/* A reference unless the last one is being dropped concurrently. */
static bool get_file_unless_zero(struct file *f)
{
	long count = atomic_long_read(&f->f_count);
	while (count) {
		long seen = atomic_long_cmpxchg(&f->f_count, count, count + 1);
		if (seen == count)
			return true;
		count = seen;
	}
	return false;
}

extern "C" struct file *get_mm_exe_file(struct mm_struct *mm)
{
	rcu_read_lock();
	struct file *exe_file = __atomic_load_n(&mm->exe_file, __ATOMIC_ACQUIRE);
	if (exe_file && !get_file_unless_zero(exe_file))
		exe_file = nullptr;
	rcu_read_unlock();
	return exe_file;
}

extern "C" struct file *get_task_exe_file(struct task_struct *task)
{
	struct file *exe_file = nullptr;

	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (mm && !(task->flags & PF_KTHREAD))
		exe_file = get_mm_exe_file(mm);
	task_unlock(task);
	return exe_file;
}

/* ---- other tasks' address spaces ---- */

extern "C" struct mm_struct *get_task_mm(struct task_struct *task)
{
	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (mm) {
		/* A kernel thread's is borrowed (use_mm): not for others to use. */
		if (task->flags & PF_KTHREAD)
			mm = nullptr;
		else
			mmget(mm);
	}
	task_unlock(task);
	return mm;
}

extern "C" struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err)
		return (struct mm_struct *)ERR_PTR(err);

	struct mm_struct *mm = get_task_mm(task);
	if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = (struct mm_struct *)ERR_PTR(-EACCES);
	}
	mutex_unlock(&task->signal->cred_guard_mutex);
	return mm;
}

/* ---- the task side of exit and exec ---- */

/* mm_release's body, in line in exit_mm, the path of every exit. */
static __always_inline void mm_release_inline(struct task_struct *tsk, struct mm_struct *mm)
{
	/* The robust futex lists and the PI futexes the task still owns. */
	futex_mm_release(tsk);
	uprobe_free_utask(tsk);

	/* User segments may name this address space's LDT entries: they go with it. */
	asm volatile("mov %0, %%fs" : : "r"(0) : "memory");
	native_load_gs_index(0);

	/*
	 * Tell a joiner the thread is gone, unless it is the last user of the
	 * memory (nobody is left to look) or the group is dumping core (the
	 * dump must see the word as it was).
	 */
	if (tsk->clear_child_tid) {
		if (mm && !(tsk->signal->flags & SIGNAL_GROUP_COREDUMP) && atomic_read(&mm->mm_users) > 1) {
			/*
			 * A fault is ignored: the word may be gone, or be read-only
			 * now. A joiner may still wait on it (waiting needs no write
			 * right): it is woken either way.
			 */
			(void)put_user(0, tsk->clear_child_tid);
			sys_futex((u32 __user *)tsk->clear_child_tid, FUTEX_WAKE_OP_NR, 1, nullptr, nullptr, 0);
		}
		tsk->clear_child_tid = nullptr;
	}

	/* The vfork parent resumes; the child's lock orders this against its cancellation. */
	if (tsk->vfork_done)
		complete_vfork_done(tsk);
}

extern "C" void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	mm_release_inline(tsk, mm);
}

/*
 * The owner decides which memory group the address space's pages are
 * charged to: when it lets go of the space, another user takes over, or
 * nobody (the root group) when none is left.
 */
extern "C" void mm_update_next_owner(struct mm_struct *mm)
{
	struct task_struct *p = current, *g, *c;

retry:
	if (__atomic_load_n(&mm->owner, __ATOMIC_ACQUIRE) != p)
		return;
	/* Only this task's reference is left: the space dies with it. */
	if (atomic_read(&mm->mm_users) <= 1) {
		__atomic_store_n(&mm->owner, nullptr, __ATOMIC_RELEASE);
		return;
	}
	read_lock(&tasklist_lock);
	/* The likely heirs first: a child or a sibling sharing the space (vfork, CLONE_VM). */
	list_for_each_entry(c, &p->children, sibling) {
		if (c->mm == mm)
			goto assign;
	}
	list_for_each_entry(c, &p->real_parent->children, sibling) {
		if (c->mm == mm)
			goto assign;
	}
	for_each_process(g) {
		if (g->flags & PF_KTHREAD)
			continue;
		for_each_thread(g, c) {
			if (c->mm == mm)
				goto assign;
			/* Threads of one group share one space: one look is enough. */
			if (c->mm)
				break;
		}
	}
	read_unlock(&tasklist_lock);
	__atomic_store_n(&mm->owner, nullptr, __ATOMIC_RELEASE);
	return;

assign:
	/* The task leaving the space no longer has it. */
	BUG_ON(c == p);
	get_task_struct(c);
	read_unlock(&tasklist_lock);
	task_lock(c);
	/* It let go of the space meanwhile: look again. */
	if (c->mm != mm) {
		task_unlock(c);
		put_task_struct(c);
		goto retry;
	}
	__atomic_store_n(&mm->owner, c, __ATOMIC_RELEASE);
	task_unlock(c);
	put_task_struct(c);
}

extern "C" void exit_mm(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;

	mm_release_inline(tsk, mm);
	if (!mm)
		return;
	sync_mm_rss(mm);
	down_read(&mm->mmap_sem);
	/* A dump of this address space is in progress: check in and wait until it is written. */
	struct core_state *core_state = mm->core_state;
	if (core_state) {
		up_read(&mm->mmap_sem);
		coredump_check_in(core_state);
		down_read(&mm->mmap_sem);
	}

	/* The CPU keeps the tables lazily until the next switch: a structure reference for that. */
	mmgrab(mm);
	BUG_ON(mm != tsk->active_mm);
	task_lock(tsk);
	tsk->mm = nullptr;
	up_read(&mm->mmap_sem);
	enter_lazy_tlb(mm, current);
	task_unlock(tsk);
	mm_update_next_owner(mm);
	mmput(mm);
	if (test_thread_flag(TIF_OOM_VICTIM))
		exit_oom_victim();
}

/* ---- fork ---- */

/* Copies the parent's areas and their page tables; takes both mmap_sems for writing. */
static int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	int retval = 0;
	unsigned long charge = 0;
	struct vm_area_struct *tmp = nullptr;

	/* A probe registered meanwhile would miss the copy: registration waits for it. */
	uprobe_start_dup_mmap();
	if (down_write_killable(&oldmm->mmap_sem)) {
		uprobe_end_dup_mmap();
		return -EINTR;
	}
	down_write(&mm->mmap_sem);

	mm->exe_file = get_mm_exe_file(oldmm);
	mm->total_vm = oldmm->total_vm;
	mm->data_vm = oldmm->data_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;
	struct rb_node **rb_link = &mm->mm_rb.rb_node;
	struct rb_node *rb_parent = nullptr;
	struct vm_area_struct **pprev = &mm->mmap;
	struct vm_area_struct *prev = nullptr;

	/* A refusal ends the copy like any other error: both semaphores and the probes' hold go. */
	retval = ksm_fork(mm, oldmm);
	if (retval)
		goto out;

	for (struct vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
		if (mpnt->vm_flags & VM_DONTCOPY) {
			vm_stat_account(mm, mpnt->vm_flags, -(long)vma_pages(mpnt));
			continue;
		}
		charge = 0;
		if (mpnt->vm_flags & VM_ACCOUNT) {
			unsigned long len = vma_pages(mpnt);
			if (security_vm_enough_memory_mm(oldmm, (long)len))
				goto fail_nomem;
			charge = len;
		}
		tmp = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
		if (!tmp)
			goto fail_nomem;
		*tmp = *mpnt;
		INIT_LIST_HEAD(&tmp->anon_vma_chain);
		retval = vma_dup_policy(mpnt, tmp);
		if (retval)
			goto fail_nomem_policy;
		tmp->vm_mm = mm;
		if (anon_vma_fork(tmp, mpnt))
			goto fail_nomem_anon_vma_fork;
		tmp->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT | VM_UFFD_MISSING | VM_UFFD_WP);
		tmp->vm_next = tmp->vm_prev = nullptr;
		tmp->vm_userfaultfd_ctx.ctx = nullptr;

		if (struct file *file = tmp->vm_file) {
			struct address_space *mapping = file->f_mapping;

			get_file(file);
			/* The child's copy of an area mapped for execution denies writers too. */
			if (tmp->vm_flags & VM_DENYWRITE)
				atomic_dec(&file_inode(file)->i_writecount);
			down_write(&mapping->i_mmap_rwsem);
			if (tmp->vm_flags & VM_SHARED)
				atomic_inc(&mapping->i_mmap_writable);
			/* Right after the parent's: a walk of the file's areas sees the pair together. */
			vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
			up_write(&mapping->i_mmap_rwsem);
		}
		/* The child's copy of a private huge-page area holds no reservations. */
		if (is_vm_hugetlb_page(tmp))
			reset_vma_resv_huge_pages(tmp);

		*pprev = tmp;
		pprev = &tmp->vm_next;
		tmp->vm_prev = prev;
		prev = tmp;
		__vma_link_rb(mm, tmp, rb_link, rb_parent);
		rb_link = &tmp->vm_rb.rb_right;
		rb_parent = &tmp->vm_rb;
		mm->map_count++;

		retval = copy_page_range(mm, oldmm, mpnt);
		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);
		if (retval)
			goto out;
	}
	arch_dup_mmap(oldmm, mm);
	uprobe_dup_mmap(oldmm, mm);
	retval = 0;
out:
	up_write(&mm->mmap_sem);
	/* The parent's entries lost write permission: no CPU may keep a writable copy. */
	flush_tlb_mm(oldmm);
	up_write(&oldmm->mmap_sem);
	uprobe_end_dup_mmap();
	return retval;

fail_nomem_anon_vma_fork:
	mpol_put(vma_policy(tmp));
fail_nomem_policy:
	kmem_cache_free(vm_area_cachep, tmp);
fail_nomem:
	retval = -ENOMEM;
	if (charge)
		vm_unacct_memory((long)charge);
	goto out;
}

extern "C" struct mm_struct *dup_mm(struct task_struct *tsk)
{
	struct mm_struct *oldmm = current->mm;
	struct mm_struct *mm = allocate_mm();
	if (!mm)
		return nullptr;

	memcpy(mm, oldmm, sizeof(*mm));
	if (!mm_init(mm, tsk, mm->user_ns))
		return nullptr;

	if (dup_mmap(mm, oldmm))
		goto free_pt;
	mm->hiwater_rss = get_mm_rss(mm);
	mm->hiwater_vm = mm->total_vm;
	/* The copy runs the same program: it holds its own reference to the format's module. */
	if (mm->binfmt && !try_module_get(mm->binfmt->module))
		goto free_pt;
	return mm;

free_pt:
	mm->binfmt = nullptr;
	mmput(mm);
	return nullptr;
}

extern "C" int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
	return copy_mm_inline(clone_flags, tsk);
}

extern "C" int copy_mm_from(unsigned long clone_flags, struct task_struct *tsk, struct mm_struct *oldmm)
{
	vmacache_flush(tsk);
	struct mm_struct *mm;
	if (clone_flags & CLONE_VM) {
		mmget(oldmm);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	return 0;
}
