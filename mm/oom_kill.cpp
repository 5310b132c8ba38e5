/*
 * The out-of-memory killer. When reclaim cannot satisfy an allocation, a
 * page fault found no memory or the system-request key asks, one process is
 * chosen by its badness (resident memory, swap and page tables, moved by its
 * oom_score_adj) and killed with SIGKILL; it may then use the memory
 * reserves to exit. The "oom_reaper" thread strips the victim's private
 * memory at once, so that a victim stuck somewhere in the kernel still gives
 * its memory back.
 */
#include <varno/oom.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/freezer.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/math64.h>
#include <varno/memcontrol.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mm_tables.h>
#include <varno/mmu_notifier.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/page_services.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/signal.h>
#include <varno/spinlock.h>
#include <varno/swap.h>
#include <varno/sysctl.h>
#include <varno/timer.h>
#include <varno/uidgid.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>
#include <asm/tlb.h>
#include "page_alloc_internal.h"
#include "mempolicy_standin.h"
#include "oom_reaper_stack.h"

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

DEFINE_MUTEX(oom_lock);
bool oom_killer_disabled;

static atomic_t oom_victims = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
static BLOCKING_NOTIFIER_HEAD(oom_notify_list);

static struct task_struct *oom_reaper_th;
static struct task_struct *oom_reaper_list;
static DEFINE_SPINLOCK(oom_reaper_lock);
static DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);

/* Reports of chosen victims: at most 10 per 5 seconds, shared by every kill. */
static DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);

static inline bool is_memcg_oom(const struct oom_control *oc) { return oc->memcg != nullptr; }
static inline bool is_sysrq_oom(const struct oom_control *oc) { return oc->order == -1; }

static inline bool is_global_init_task(const struct task_struct *p) { return p->tgid == 1; }

bool tsk_is_oom_victim(struct task_struct *tsk)
{
	return READ_ONCE(tsk->signal->oom_mm) != nullptr;
}

struct task_struct *find_lock_task_mm(struct task_struct *p)
{
	struct task_struct *t;

	rcu_read_lock();
	for_each_thread(p, t) {
		task_lock(t);
		if (t->mm) {
			rcu_read_unlock();
			return t;
		}
		task_unlock(t);
	}
	rcu_read_unlock();
	return nullptr;
}

bool process_shares_mm(struct task_struct *p, struct mm_struct *mm)
{
	struct task_struct *t;

	for_each_thread(p, t) {
		struct mm_struct *t_mm = READ_ONCE(t->mm);

		if (t_mm)
			return t_mm == mm;
	}
	return false;
}

/* Whether any thread of p may allocate from the nodes in question. */
static bool has_intersects_mems_allowed(struct task_struct *start, const nodemask_t *mask)
{
	struct task_struct *tsk;
	bool ret = false;

	rcu_read_lock();
	for_each_thread(start, tsk) {
		if (mask)
			ret = mempolicy_nodemask_intersects(tsk, mask);
		else
			ret = cpuset_mems_allowed_intersects(current, tsk);
		if (ret)
			break;
	}
	rcu_read_unlock();
	return ret;
}

bool oom_unkillable_task(struct task_struct *p, struct mem_cgroup *memcg, const nodemask_t *nodemask)
{
	if (is_global_init_task(p))
		return true;
	if (p->flags & PF_KTHREAD)
		return true;
	if (memcg && !task_in_mem_cgroup(p, memcg))
		return true;
	if (!has_intersects_mems_allowed(p, nodemask))
		return true;
	return false;
}

/* A child between vfork and exec or exit shares its parent's memory but is not its owner. */
static bool in_vfork_child(struct task_struct *tsk)
{
	bool ret;

	rcu_read_lock();
	ret = tsk->vfork_done && tsk->real_parent && tsk->real_parent->mm == tsk->mm;
	rcu_read_unlock();
	return ret;
}

unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg, const nodemask_t *nodemask,
			  unsigned long totalpages)
{
	long points;
	long adj;

	if (oom_unkillable_task(p, memcg, nodemask))
		return 0;

	p = find_lock_task_mm(p);
	if (!p)
		return 0;

	adj = (long)p->signal->oom_score_adj;
	if (adj == OOM_SCORE_ADJ_MIN || test_bit(MMF_OOM_IGNORE, &p->mm->flags) || in_vfork_child(p)) {
		task_unlock(p);
		return 0;
	}

	/* get_mm_counter clamps each counter at 0. */
	points = (long)get_mm_rss(p->mm) + (long)get_mm_counter(p->mm, MM_SWAPENTS) +
		 atomic_long_read(&p->mm->nr_ptes) + atomic_long_read(&p->mm->nr_pmds);
	task_unlock(p);

	/* The administrator's processes get a 3% discount. */
	if (has_capability_noaudit(p, CAP_SYS_ADMIN))
		points += (-3 * points) / 100;

	points += adj * (long)(totalpages / 1000);

	/* An eligible task never scores 0. */
	return points > 0 ? (unsigned long)points : 1;
}

/* Sums the spanned pages of the nodes in mask. */
static unsigned long spanned_pages_of(const nodemask_t *mask)
{
	unsigned long pages = 0;
	int nid;

	for_each_node_mask(nid, *mask)
		pages += NODE_DATA(nid)->node_spanned_pages;
	return pages;
}

static enum oom_constraint constrained_alloc(struct oom_control *oc)
{
	struct zone *zone;
	struct zoneref *z;
	bool cpuset_limited = false;
	const long swap = total_swap_pages > 0 ? total_swap_pages : 0;

	if (is_memcg_oom(oc)) {
		oc->totalpages = mem_cgroup_get_limit(oc->memcg) ?: 1;
		return CONSTRAINT_MEMCG;
	}

	oc->totalpages = totalram_pages + (unsigned long)swap;

	if (!oc->zonelist)
		return CONSTRAINT_NONE;
	if (oc->gfp_mask & __GFP_THISNODE)
		return CONSTRAINT_NONE;

	if (oc->nodemask && !nodes_subset(node_states[N_MEMORY], *oc->nodemask)) {
		oc->totalpages = (unsigned long)swap + spanned_pages_of(oc->nodemask);
		return CONSTRAINT_MEMORY_POLICY;
	}

	if (cpusets_enabled()) {
		for_each_zone_zonelist_nodemask(zone, z, oc->zonelist, (enum zone_type)gfp_zone(oc->gfp_mask),
						oc->nodemask) {
			if (!__cpuset_node_allowed(zone_to_nid(zone), oc->gfp_mask))
				cpuset_limited = true;
		}
	}
	if (cpuset_limited) {
		oc->totalpages = (unsigned long)swap + spanned_pages_of(cpuset_current_mems_allowed());
		return CONSTRAINT_CPUSET;
	}
	return CONSTRAINT_NONE;
}

int oom_evaluate_task(struct task_struct *task, struct oom_control *oc)
{
	unsigned long points;

	if (oom_unkillable_task(task, nullptr, oc->nodemask))
		goto next;

	/*
	 * A victim that has not yet released its memory blocks a new choice,
	 * unless the reaper already took what it could.
	 */
	if (!is_sysrq_oom(oc) && tsk_is_oom_victim(task)) {
		if (test_bit(MMF_OOM_IGNORE, &task->signal->oom_mm->flags))
			goto next;
		goto abort;
	}

	if (task->signal->oom_flag_origin) {
		points = ULONG_MAX;
		goto select;
	}

	points = oom_badness(task, nullptr, oc->nodemask, oc->totalpages);
	if (!points || points < oc->chosen_points)
		goto next;
	/* Equal scores: keep a chosen thread-group leader. */
	if (points == oc->chosen_points && oc->chosen && oc->chosen != OOM_CHOSEN_ABORT &&
	    thread_group_leader(oc->chosen))
		goto next;
select:
	if (oc->chosen && oc->chosen != OOM_CHOSEN_ABORT)
		put_task_struct(oc->chosen);
	get_task_struct(task);
	oc->chosen = task;
	oc->chosen_points = points;
next:
	return 0;
abort:
	if (oc->chosen && oc->chosen != OOM_CHOSEN_ABORT)
		put_task_struct(oc->chosen);
	oc->chosen = OOM_CHOSEN_ABORT;
	return 1;
}

static int oom_evaluate_task_cb(struct task_struct *task, void *arg)
{
	return oom_evaluate_task(task, static_cast<struct oom_control *>(arg));
}

void select_bad_process(struct oom_control *oc)
{
	if (is_memcg_oom(oc)) {
		mem_cgroup_scan_tasks(oc->memcg, oom_evaluate_task_cb, oc);
	} else {
		struct task_struct *p;

		rcu_read_lock();
		for_each_process(p) {
			if (oom_evaluate_task(p, oc))
				break;
		}
		rcu_read_unlock();
	}
	/* On the full product: a process that asked to be chosen first scores ULONG_MAX. */
	oc->chosen_points = mul_u64_u64_div_u64_sat(oc->chosen_points, 1000, oc->totalpages);
}

void dump_tasks(struct mem_cgroup *memcg, const nodemask_t *nodemask)
{
	struct task_struct *p;
	struct task_struct *task;

	pr_info("[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name\n");
	rcu_read_lock();
	for_each_process(p) {
		if (oom_unkillable_task(p, memcg, nodemask))
			continue;
		task = find_lock_task_mm(p);
		if (!task)
			continue;
		pr_info("[%5d] %5d %5d %8lu %8lu %7ld %7ld %8lu         %5hd %s\n", task->pid,
			(int)from_kuid(&init_user_ns, task_uid(task)), task->tgid, task->mm->total_vm,
			get_mm_rss(task->mm), atomic_long_read(&task->mm->nr_ptes),
			atomic_long_read(&task->mm->nr_pmds), get_mm_counter(task->mm, MM_SWAPENTS),
			task->signal->oom_score_adj, task->comm);
		task_unlock(task);
	}
	rcu_read_unlock();
}

void dump_header(struct oom_control *oc, struct task_struct *p)
{
	const nodemask_t *mask = oc->nodemask ? oc->nodemask : cpuset_current_mems_allowed();

	pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), nodemask=%*pbl, order=%d, oom_score_adj=%hd\n",
		current->comm, (unsigned int)oc->gfp_mask, &oc->gfp_mask, nodemask_pr_args(mask), oc->order,
		current->signal->oom_score_adj);
	cpuset_print_current_mems_allowed();
	dump_stack();
	if (oc->memcg)
		mem_cgroup_print_oom_info(oc->memcg, p);
	else
		show_mem(SHOW_MEM_FILTER_NODES);
	if (sysctl_oom_dump_tasks)
		dump_tasks(oc->memcg, oc->nodemask);
}

/* Whether the process will free its memory on its own: its whole group is on its way out. */
static bool __task_will_free_mem(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;

	if (sig->flags & SIGNAL_GROUP_COREDUMP)
		return false;
	if (sig->flags & SIGNAL_GROUP_EXIT)
		return true;
	if (thread_group_empty(task) && (task->flags & PF_EXITING))
		return true;
	return false;
}

bool task_will_free_mem(struct task_struct *task)
{
	struct mm_struct *mm = task->mm;
	struct task_struct *p;
	bool ret = true;

	if (!mm)
		return false;
	if (!__task_will_free_mem(task))
		return false;
	if (test_bit(MMF_OOM_IGNORE, &mm->flags))
		return false;
	if (atomic_read(&mm->mm_users) <= 1)
		return true;

	/* Every other process sharing the address space must be leaving too. */
	rcu_read_lock();
	for_each_process(p) {
		if (!process_shares_mm(p, mm))
			continue;
		if (same_thread_group(task, p))
			continue;
		ret = __task_will_free_mem(p);
		if (!ret)
			break;
	}
	rcu_read_unlock();
	return ret;
}

void mark_oom_victim(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;

	WARN_ON(oom_killer_disabled);
	if (test_and_set_ti_thread_flag(task_thread_info(tsk), TIF_OOM_VICTIM))
		return;

	/* The process keeps the victim's address space pinned for the life of its signal state. */
	struct mm_struct *expected = nullptr;
	if (__atomic_compare_exchange_n(&tsk->signal->oom_mm, &expected, mm, false, __ATOMIC_SEQ_CST,
					__ATOMIC_SEQ_CST))
		mmgrab(mm);

	/* A frozen victim could never exit. */
	__thaw_task(tsk);
	atomic_inc(&oom_victims);
}

void exit_oom_victim(void)
{
	clear_thread_flag(TIF_OOM_VICTIM);
	if (!atomic_dec_return(&oom_victims))
		wake_up_all(&oom_victims_wait);
}

void wake_oom_reaper(struct task_struct *tsk)
{
	if (!oom_reaper_th)
		return;

	spin_lock(&oom_reaper_lock);
	bool pushed = oom_reaper_push(oom_reaper_list, tsk);
	if (pushed)
		get_task_struct(tsk);
	spin_unlock(&oom_reaper_lock);
	if (pushed)
		wake_up(&oom_reaper_wait);
}

void oom_kill_process(struct oom_control *oc, const char *message)
{
	struct task_struct *p = oc->chosen;
	/* A share too large for the report's field shows as its largest value. */
	unsigned int points = oc->chosen_points > UINT_MAX ? UINT_MAX : (unsigned int)oc->chosen_points;
	struct task_struct *victim = p;
	struct task_struct *child;
	struct task_struct *t;
	struct mm_struct *mm;
	unsigned int victim_points = 0;
	bool can_oom_reap = true;

	/* Already on its way out: let it use the reserves and reap it, without killing anyone else. */
	task_lock(p);
	if (task_will_free_mem(p)) {
		mark_oom_victim(p);
		wake_oom_reaper(p);
		task_unlock(p);
		put_task_struct(p);
		return;
	}
	task_unlock(p);

	if (__ratelimit(&oom_rs))
		dump_header(oc, p);

	pr_err("%s: Kill process %d (%s) score %u or sacrifice child\n", message, task_pid_nr(p), p->comm,
	       points);

	/*
	 * A child with its own memory goes first: less work is lost. The group's
	 * address space comes from a thread that still has it: a leader that
	 * exited before its threads has none, and every sharer would look like
	 * a child with memory of its own. Held for the scan, so that no new address
	 * space can take over its address meanwhile.
	 */
	struct mm_struct *p_mm = nullptr;
	t = find_lock_task_mm(p);
	if (t) {
		p_mm = t->mm;
		mmgrab(p_mm);
		task_unlock(t);
	}
	read_lock(&tasklist_lock);
	for_each_thread(p, t) {
		list_for_each_entry(child, &t->children, sibling) {
			unsigned int child_points;

			if (process_shares_mm(child, p_mm))
				continue;
			child_points = (unsigned int)oom_badness(child, oc->memcg, oc->nodemask, oc->totalpages);
			if (child_points > victim_points) {
				put_task_struct(victim);
				victim = child;
				victim_points = child_points;
				get_task_struct(victim);
			}
		}
	}
	read_unlock(&tasklist_lock);
	if (p_mm)
		mmdrop(p_mm);

	p = find_lock_task_mm(victim);
	if (!p) {
		put_task_struct(victim);
		return;
	} else if (victim != p) {
		get_task_struct(p);
		put_task_struct(victim);
		victim = p;
	}

	mm = victim->mm;
	mmgrab(mm);
	do_send_sig_info(SIGKILL, SEND_SIG_FORCED, victim, true);
	mark_oom_victim(victim);
	pr_err("Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
	       task_pid_nr(victim), victim->comm, victim->mm->total_vm << (PAGE_SHIFT - 10),
	       get_mm_counter(victim->mm, MM_ANONPAGES) << (PAGE_SHIFT - 10),
	       get_mm_counter(victim->mm, MM_FILEPAGES) << (PAGE_SHIFT - 10),
	       get_mm_counter(victim->mm, MM_SHMEMPAGES) << (PAGE_SHIFT - 10));
	task_unlock(victim);

	/* Whoever else shares the address space dies with it; process 1 keeps it from being reaped. */
	rcu_read_lock();
	for_each_process(p) {
		if (!process_shares_mm(p, mm))
			continue;
		if (same_thread_group(p, victim))
			continue;
		if (is_global_init_task(p)) {
			can_oom_reap = false;
			set_bit(MMF_OOM_IGNORE, &mm->flags);
			pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", task_pid_nr(victim), victim->comm,
				task_pid_nr(p), p->comm);
			continue;
		}
		if (p->flags & PF_KTHREAD)
			continue;
		do_send_sig_info(SIGKILL, SEND_SIG_FORCED, p, true);
	}
	rcu_read_unlock();

	if (can_oom_reap)
		wake_oom_reaper(victim);

	mmdrop(mm);
	put_task_struct(victim);
}

static void check_panic_on_oom(struct oom_control *oc, enum oom_constraint constraint)
{
	if (likely(!sysctl_panic_on_oom))
		return;
	if (sysctl_panic_on_oom != 2 && constraint != CONSTRAINT_NONE)
		return;
	if (is_sysrq_oom(oc))
		return;
	dump_header(oc, nullptr);
	panic("Out of memory: %s panic_on_oom is enabled\n",
	      sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

bool out_of_memory(struct oom_control *oc)
{
	unsigned long freed = 0;
	enum oom_constraint constraint;

	if (oom_killer_disabled)
		return false;

	if (!is_memcg_oom(oc)) {
		blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
		if (freed > 0)
			return true;
	}

	/* The allocating task is leaving anyway: let it have the reserves, and reap it. */
	if (task_will_free_mem(current)) {
		mark_oom_victim(current);
		wake_oom_reaper(current);
		return true;
	}

	/* Without file-system access reclaim was limited: killing would be premature. */
	if (oc->gfp_mask && !(oc->gfp_mask & (__GFP_FS | __GFP_NOFAIL)))
		return true;

	constraint = constrained_alloc(oc);
	if (constraint != CONSTRAINT_MEMORY_POLICY)
		oc->nodemask = nullptr;
	check_panic_on_oom(oc, constraint);

	if (!is_memcg_oom(oc) && sysctl_oom_kill_allocating_task && current->mm &&
	    !oom_unkillable_task(current, nullptr, oc->nodemask) &&
	    current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
		get_task_struct(current);
		oc->chosen = current;
		oom_kill_process(oc, "Out of memory (oom_kill_allocating_task)");
		return true;
	}

	select_bad_process(oc);
	if (!oc->chosen && !is_sysrq_oom(oc) && !is_memcg_oom(oc)) {
		dump_header(oc, nullptr);
		panic("Out of memory and no killable processes...\n");
	}
	if (oc->chosen && oc->chosen != OOM_CHOSEN_ABORT) {
		oom_kill_process(oc, !is_memcg_oom(oc) ? "Out of memory" : "Memory cgroup out of memory");
		/* Give the victim a moment to exit. */
		schedule_timeout_killable(1);
	}
	return oc->chosen != nullptr;
}

void pagefault_out_of_memory(void)
{
	struct oom_control oc = {};

	if (mem_cgroup_oom_synchronize(true))
		return;
	/* Another OOM is being handled: the fault is retried. */
	if (!mutex_trylock(&oom_lock))
		return;
	out_of_memory(&oc);
	mutex_unlock(&oom_lock);
}

/*
 * The reaper.
 */

static bool __oom_reap_task_mm(struct task_struct *tsk, struct mm_struct *mm)
{
	struct mmu_gather tlb;
	struct vm_area_struct *vma;
	bool ret = true;

	mutex_lock(&oom_lock);

	if (!down_read_trylock(&mm->mmap_sem)) {
		ret = false;
		goto unlock_oom;
	}

	/* Notifier users may sleep in their callbacks: leave such address spaces to the exit path. */
	if (mm_has_notifiers(mm)) {
		up_read(&mm->mmap_sem);
		schedule_timeout_idle(HZ);
		goto unlock_oom;
	}

	/* The address space is already gone: nothing to reap. */
	if (!mmget_not_zero(mm)) {
		up_read(&mm->mmap_sem);
		goto unlock_oom;
	}

	/* Readers of the victim's memory (a tracer, core dump) may now see holes. */
	set_bit(MMF_CONTENT_UNSTABLE, &mm->flags);

	for (vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->vm_flags & (VM_HUGETLB | VM_LOCKED))
			continue;
		/*
		 * Raw frames of a driver's remap are no memory to free, and the
		 * exit needs their entries to find the frames' memory-type
		 * reservation again.
		 */
		if (vma->vm_flags & VM_PFNMAP)
			continue;
		/* Private memory only: shared pages would not be freed by unmapping them here. */
		if (!vma->vm_ops || !(vma->vm_flags & VM_SHARED)) {
			struct zap_details details = {};

			details.check_swap_entries = true;
			details.ignore_dirty = true;
			tlb_gather_mmu(&tlb, mm, vma->vm_start, vma->vm_end);
			unmap_page_range(&tlb, vma, vma->vm_start, vma->vm_end, &details);
			tlb_finish_mmu(&tlb, vma->vm_start, vma->vm_end);
		}
	}
	pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
		task_pid_nr(tsk), tsk->comm, get_mm_counter(mm, MM_ANONPAGES) << (PAGE_SHIFT - 10),
		get_mm_counter(mm, MM_FILEPAGES) << (PAGE_SHIFT - 10),
		get_mm_counter(mm, MM_SHMEMPAGES) << (PAGE_SHIFT - 10));
	up_read(&mm->mmap_sem);

	/* The last user reference must not tear the space down in the reaper itself. */
	mmput_async(mm);
unlock_oom:
	mutex_unlock(&oom_lock);
	return ret;
}

enum { MAX_OOM_REAP_RETRIES = 10, OOM_REAP_RETRY_TICKS = 25 };

static void oom_reap_task(struct task_struct *tsk)
{
	int attempts = 0;
	struct mm_struct *mm = tsk->signal->oom_mm;

	while (attempts++ < MAX_OOM_REAP_RETRIES && !__oom_reap_task_mm(tsk, mm))
		schedule_timeout_idle(OOM_REAP_RETRY_TICKS);

	if (attempts > MAX_OOM_REAP_RETRIES)
		pr_info("oom_reaper: unable to reap pid:%d (%s)\n", task_pid_nr(tsk), tsk->comm);

	/* Reaped or not, the next OOM may choose another victim. */
	set_bit(MMF_OOM_IGNORE, &mm->flags);
	put_task_struct(tsk);
}

static int oom_reaper(void *)
{
	set_freezable();
	for (;;) {
		struct task_struct *tsk = nullptr;

		wait_event_freezable(oom_reaper_wait, READ_ONCE(oom_reaper_list) != nullptr);
		spin_lock(&oom_reaper_lock);
		tsk = oom_reaper_pop(oom_reaper_list);
		spin_unlock(&oom_reaper_lock);

		if (tsk)
			oom_reap_task(tsk);
	}
	return 0;
}

bool oom_killer_disable(signed long timeout)
{
	signed long ret;

	if (mutex_lock_killable(&oom_lock))
		return false;
	oom_killer_disabled = true;
	mutex_unlock(&oom_lock);

	ret = wait_event_interruptible_timeout(oom_victims_wait, !atomic_read(&oom_victims), timeout);
	if (ret <= 0) {
		oom_killer_enable();
		return false;
	}
	return true;
}

void oom_killer_enable(void)
{
	oom_killer_disabled = false;
}

int register_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&oom_notify_list, nb);
}
EXPORT_SYMBOL_GPL(register_oom_notifier);

int unregister_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}
EXPORT_SYMBOL_GPL(unregister_oom_notifier);

static int oom_zero;
static int oom_two = 2;

static struct ctl_table oom_vm_table[] = {
	{ .procname = "panic_on_oom", .data = &sysctl_panic_on_oom, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = &oom_zero, .extra2 = &oom_two },
	{ .procname = "oom_kill_allocating_task", .data = &sysctl_oom_kill_allocating_task,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "oom_dump_tasks", .data = &sysctl_oom_dump_tasks, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{},
};

static int __init oom_init(void)
{
	struct task_struct *th = kthread_run(oom_reaper, nullptr, "oom_reaper");

	if (IS_ERR(th)) {
		pr_err("Unable to start OOM reaper %ld. Continuing regardless\n", PTR_ERR(th));
		th = nullptr;
	}
	oom_reaper_th = th;
	register_sysctl("vm", oom_vm_table);
	return 0;
}
subsys_initcall(oom_init);
