/*
 * Task creation: the task record and its kernel stack, the caches fork
 * draws from, copy_process and its callers (_do_fork, kernel_thread, the
 * clone family and fork_idle).
 *
 * A new task is a copy of its creator; copy_process then, resource by
 * resource, shares or duplicates what the clone flags say, in a fixed order
 * that its error path undoes backwards. The child becomes visible (task
 * list, parent's children, pid hash) in one step under tasklist_lock, after
 * the last check that may still fail.
 */
#define pr_fmt(fmt) "fork: " fmt

#include <varno/memcontrol.h>
#include <varno/sched/autogroup.h>
#include <varno/perf_event.h>
#include <varno/ftrace.h>
#include <varno/kprobes.h>
#include <varno/cgroup.h>
#include <varno/cn_proc.h>
#include <varno/memcg_kmem.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/taskstats.h>
#include <varno/delayacct.h>
#include <varno/trace_events_sched.h>
#include <varno/trace_events_task.h>
#include <varno/lockdep.h>
#include <varno/tty_audit.h>
#include <varno/audit.h>
#include <varno/sysctl.h>
#include <varno/syscalls.h>
#include <varno/sched.h>
#include <varno/iocontext.h>
#include <varno/sched/numa_balancing.h>
#include <varno/mempolicy.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <varno/freezer.h>
#include <varno/sched/user.h>
#include <varno/kthread.h>
#include <varno/pid.h>
#include <varno/uidgid.h>
#include <varno/pid_namespace.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/completion.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/vmstat.h>
#include <varno/vmalloc.h>
#include <varno/percpu.h>
#include <varno/random.h>
#include <varno/rculist.h>
#include <varno/hrtimer.h>
#include <varno/hrtimer_init.h>
#include <varno/posix-timers.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/printk.h>
#include <varno/kstrtox.h>
#include <varno/topology.h>
#include <varno/uidgid.h>
#include <asm/pgtable.h>
#include <asm/fpu/internal.h>
#include <uapi/varno/capability.h>
#include <varno/sched/mm.h>
#include <varno/profile.h>
#include "fork_internal.h"
#include "signal_internal.h"
#include <varno/jiffies.h>
#include <varno/ptrace.h>
#include <asm/hw_breakpoint.h>
#include <varno/signalfd.h>
#include <varno/security.h>
#include <varno/task_io_accounting_ops.h>
#include <asm/kaiser.h>
#include <asm/word_string.h>
#include <varno/uprobes.h>

extern "C" {
/*
 * Counters of tasks. nr_threads and total_forks change under tasklist_lock;
 * max_threads is read without it.
 */
int max_threads;
int nr_threads;
unsigned long total_forks;
DEFINE_PER_CPU(unsigned long, process_counts);

/* Core-dump filter bits new address spaces inherit ("coredump_filter="). */
unsigned long default_dump_filter = 0xcc;

constinit DEFINE_RWLOCK(tasklist_lock);

/* Who may create a user namespace without CAP_SYS_ADMIN (sysctl, mode 0644). */
int unprivileged_userns_clone;
/* Signal-handler tables (exec gives a process that shared one its own copy). */
struct kmem_cache *sighand_cachep;
}

namespace {

struct kmem_cache *task_struct_cachep;
struct kmem_cache *signal_cachep;

/* Free stacks kept per processor: fork after exit reuses one without vmalloc. */
constexpr int CACHED_STACKS = 2;
DEFINE_PER_CPU(struct vm_struct *, cached_stacks[CACHED_STACKS]);

/* Kernel-stack accounting unit: kilobytes per page. */
constexpr long STACK_PAGE_KB = PAGE_SIZE / 1024;

void uncharge_stack_pages(struct vm_struct *vm, unsigned int nr)
{
	/* A page that no group paid for has nothing to give back: no call for it. */
	for (unsigned int i = 0; i < nr; i++)
		if (vm->pages[i]->mem_cgroup)
			memcg_kmem_uncharge(vm->pages[i], 0);
}

/* Charges a cached stack's pages to the current task's group; false (nothing charged) when the group is full. */
bool charge_cached_stack(struct vm_struct *vm)
{
	if (!memcg_kmem_enabled())
		return true;
	for (unsigned int i = 0; i < vm->nr_pages; i++) {
		if (memcg_kmem_charge(vm->pages[i], GFP_KERNEL, 0)) {
			uncharge_stack_pages(vm, i);
			return false;
		}
	}
	return true;
}

}  // namespace

/* Task records and stacks. */

extern "C" int nr_processes(void)
{
	unsigned long total = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		total += per_cpu(process_counts, cpu);
	return (int)total;
}

extern "C" void arch_task_cache_init(void) {}
extern "C" void arch_release_task_struct(struct task_struct *tsk) {}
extern "C" void arch_release_thread_stack(unsigned long *stack) {}

extern "C" void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

static void *alloc_thread_stack_node(struct task_struct *tsk, int node)
{
	unsigned long flags;

	local_irq_save(flags);
	for (int i = 0; i < CACHED_STACKS; i++) {
		struct vm_struct *s = this_cpu_read(cached_stacks[i]);

		if (!s)
			continue;
		this_cpu_write(cached_stacks[i], nullptr);
		local_irq_restore(flags);
		/* A cached stack is nobody's: charged now to the forking task's group, as a new one would be. */
		if (!charge_cached_stack(s)) {
			vfree(s->addr);
			return nullptr;
		}
		tsk->stack_vm_area = s;
		/* A reused stack is not cleared: only its end marker matters. */
		return s->addr;
	}
	local_irq_restore(flags);

	struct vm_struct *vm = vmalloc_thread_stack_area(node, __builtin_return_address(0));
	/* The area descriptor is kept so that the stack can go back to the cache whole. */
	tsk->stack_vm_area = vm;
	return vm ? vm->addr : nullptr;
}

/* free_thread_stack's body, in line in the release of a dead task's stack. */
static __always_inline void free_thread_stack_inline(struct task_struct *tsk)
{
	/* The top page entry from user mode pushes onto goes from the shadow tables. */
	kaiser_remove_mapping((unsigned long)tsk->stack + KAISER_STACK_TOP_OFFSET, PAGE_SIZE);
	if (tsk->stack_vm_area) {
		struct vm_struct *vm = tsk->stack_vm_area;
		unsigned long flags;

		/* A free slot is looked for first: most stacks are freed whole, not kept. */
		bool room = false;
		local_irq_save(flags);
		for (int i = 0; i < CACHED_STACKS; i++)
			room |= !this_cpu_read(cached_stacks[i]);
		local_irq_restore(flags);
		if (room) {
			/*
			 * Whoever forks next on this processor takes the cached stack:
			 * its pages leave the group that paid for them, or a removed
			 * group would stay charged for as long as some later task
			 * lives. Uncharged before the slot is filled (the next fork
			 * charges it again), with interrupts on.
			 */
			uncharge_stack_pages(vm, vm->nr_pages);
			local_irq_save(flags);
			for (int i = 0; i < CACHED_STACKS; i++) {
				if (this_cpu_read(cached_stacks[i]))
					continue;
				this_cpu_write(cached_stacks[i], vm);
				local_irq_restore(flags);
				return;
			}
			/* Filled meanwhile (or this is another processor now): freed whole, as below. */
			local_irq_restore(flags);
		}
		/* A stack freed whole is uncharged page by page with its pages' free. */
		vfree(tsk->stack);
		return;
	}
	/* Four pages, order 2. */
	free_pages((unsigned long)tsk->stack, 2);
}

static void free_thread_stack(struct task_struct *tsk)
{
	free_thread_stack_inline(tsk);
}

/* account_kernel_stack's body, in line in dup_task_struct, the path of every fork. */
static __always_inline void account_kernel_stack_inline(struct task_struct *tsk, int account)
{
	struct vm_struct *vm = task_stack_vm_area(tsk);

	if (vm) {
		BUG_ON(vm->nr_pages != THREAD_STACK_PAGES);
		/*
		 * Each page's zone by 4 KiB: one update for a run of pages from the
		 * same zone, told apart by the node and zone bits of the page flags.
		 */
		struct page *const *pages = vm->pages;
		const struct page *first = pages[0];
		int zone_id = page_zone_id(first);
		long kb = STACK_PAGE_KB * account;
		for (unsigned int i = 1; i < THREAD_STACK_PAGES; i++) {
			if (page_zone_id(pages[i]) != zone_id) {
				mod_zone_page_state(page_zone(first), NR_KERNEL_STACK_KB, kb);
				first = pages[i];
				zone_id = page_zone_id(first);
				kb = 0;
			}
			kb += STACK_PAGE_KB * account;
		}
		mod_zone_page_state(page_zone(first), NR_KERNEL_STACK_KB, kb);
		/*
		 * The stack's pages were charged to the forking task's group with
		 * their first page; a stack no group paid for counts nowhere: no call.
		 */
		if (vm->pages[0]->mem_cgroup)
			memcg_kmem_update_page_stat(vm->pages[0], MEMCG_KERNEL_STACK_KB,
						    account * (int)(THREAD_SIZE / 1024));
		return;
	}
	mod_zone_page_state(page_zone(virt_to_page(tsk->stack)), NR_KERNEL_STACK_KB,
			    (long)(THREAD_SIZE / 1024) * account);
}

extern "C" void account_kernel_stack(struct task_struct *tsk, int account)
{
	account_kernel_stack_inline(tsk, account);
}

static void release_task_stack(struct task_struct *tsk)
{
	/* Another holder's pin may outlive the task, never the other way round. */
	if (WARN_ON(tsk->state != TASK_DEAD))
		return;
	account_kernel_stack_inline(tsk, -1);
	arch_release_thread_stack((unsigned long *)tsk->stack);
	free_thread_stack_inline(tsk);
	tsk->stack = nullptr;
	tsk->stack_vm_area = nullptr;
}

extern "C" void put_task_stack(struct task_struct *tsk)
{
	if (atomic_dec_and_test(&tsk->stack_refcount))
		release_task_stack(tsk);
}

/* free_task's body, in line in the deferred free of every task. */
static __always_inline void free_task_inline(struct task_struct *tsk)
{
	WARN_ON_ONCE(atomic_read(&tsk->stack_refcount) != 0);
	ftrace_graph_exit_task(tsk);
	put_seccomp_filter(tsk);
	arch_release_task_struct(tsk);
	kmem_cache_free(task_struct_cachep, tsk);
}

extern "C" void free_task(struct task_struct *tsk)
{
	free_task_inline(tsk);
}

/* In line in both callers: the deferred free of every process and the undoing of a failed fork. */
static __always_inline void free_signal_struct(struct signal_struct *sig)
{
	taskstats_tgid_free(sig);
	sched_autogroup_exit(sig);
	if (sig->oom_mm)
		mmdrop(sig->oom_mm);
	kmem_cache_free(signal_cachep, sig);
}

static void put_signal_struct(struct signal_struct *sig)
{
	if (atomic_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

extern "C" void __put_task_struct_cb(struct callback_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, put_rcu);

	WARN_ON(!tsk->exit_state);
	WARN_ON(atomic_read(&tsk->usage));
	WARN_ON(tsk == current);

	kprobe_flush_task(tsk);
	put_task_stack(tsk);
	cgroup_free(tsk);
	task_numa_free(tsk, true);
	security_task_free(tsk);
	exit_creds(tsk);
	delayacct_tsk_free(tsk);
	put_signal_struct(tsk->signal);

	if (!profile_handoff_task(tsk))
		free_task_inline(tsk);
}

extern "C" struct task_struct *dup_task_struct(struct task_struct *orig, int node)
{
	struct task_struct *tsk;
	void *stack;

	if (node == NUMA_NO_NODE)
		node = tsk_fork_get_node(orig);
	tsk = static_cast<struct task_struct *>(kmem_cache_alloc_node(task_struct_cachep, GFP_KERNEL, node));
	if (!tsk)
		return nullptr;

	stack = alloc_thread_stack_node(tsk, node);
	if (!stack) {
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	struct vm_struct *stack_vm_area = tsk->stack_vm_area;

	if (arch_dup_task_struct(tsk, orig)) {
		tsk->stack = stack;
		tsk->stack_vm_area = stack_vm_area;
		free_thread_stack(tsk);
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	tsk->stack = stack;
	tsk->stack_vm_area = stack_vm_area;
	atomic_set(&tsk->stack_refcount, 1);
	/* The child starts on a fresh stack: none of the parent's traced returns are its own. */
	ftrace_graph_init_task(tsk);
	/* The parent's probe state is not the child's; uprobe_copy_process decides at the end of fork. */
	tsk->utask = nullptr;

	/* Entry from user mode pushes onto the stack's top page before CR3 is switched. */
	if (kaiser_add_mapping((unsigned long)stack + KAISER_STACK_TOP_OFFSET, PAGE_SIZE, KAISER_KERNEL_DATA)) {
		ftrace_graph_exit_task(tsk);
		free_thread_stack(tsk);
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	/* The child takes its filter reference under the siglock, in copy_seccomp; until then it has none. */
	tsk->seccomp.filter = nullptr;
	clear_tsk_thread_flag(tsk, TIF_USER_RETURN_NOTIFY);
	/* A victim's child is not a victim: it was never counted as one. */
	clear_tsk_thread_flag(tsk, TIF_OOM_VICTIM);
	tsk->oom_reaper_list = nullptr;
	clear_tsk_need_resched(tsk);
	set_task_stack_end_magic(tsk);
	/* One 64-bit draw: two 32-bit ones would take the generator's lock and batch twice. */
	tsk->stack_canary = get_random_long();

	/* One reference for the task's own last switch, one dropped when it is reaped. */
	atomic_set(&tsk->usage, 2);
	tsk->wake_q.next = nullptr;
	tsk->wake_q_sleeper.next = nullptr;
	/* Dirty throttling: a new task owes nothing and may dirty 32 pages before its first check. */
	tsk->nr_dirtied = 0, tsk->nr_dirtied_pause = 32, tsk->dirty_paused_when = 0;
	tsk->splice_pipe = nullptr;
	/* Not yet named to any block trace: its first traced request notes its name. */
	tsk->btrace_seq = 0;
	/* The parent's cached page stays the parent's. */
	tsk->task_frag.page = nullptr;
	tsk->reclaim_state = nullptr;
	/* The parent's owed flushes are its own. */
	memset(&tsk->tlb_ubc, 0, sizeof(tsk->tlb_ubc));
	/* The parent's pending group OOM and over-high debt are its own. */
	tsk->memcg_in_oom = nullptr;
	tsk->memcg_nr_pages_over_high = 0;
	tsk->memcg_may_oom = 0;

	account_kernel_stack_inline(tsk, 1);
	return tsk;
}

/* Start-up. */

static void set_max_threads(unsigned int max_threads_suggested)
{
	max_threads = fork_max_threads_for(totalram_pages, max_threads_suggested);
}

extern "C" void __init fork_init(void)
{
	task_struct_cachep = kmem_cache_create("task_struct", (size_t)arch_task_struct_size, 64,
					       SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	arch_task_cache_init();
	set_max_threads(MAX_THREADS);

	init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = (unsigned long)(max_threads / 2);
	init_task.signal->rlim[RLIMIT_NPROC].rlim_max = (unsigned long)(max_threads / 2);
	init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];

	for (int i = 0; i < UCOUNT_COUNTS; i++)
		init_user_ns.ucount_max[i] = max_threads / 2;
}

static void sighand_ctor(void *data)
{
	struct sighand_struct *sighand = static_cast<struct sighand_struct *>(data);

	spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

extern "C" void __init proc_caches_init(void)
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU | SLAB_ACCOUNT,
					   sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	mm_cache_init();
	fs_struct_cache_init();
	files_cache_init();
	nsproxy_cache_init();
}

/* The "threads-max" sysctl: the written value, lowered to what memory allows. */
static int fork_set_max_threads(int value)
{
	return fork_max_threads_write(value, totalram_pages, &max_threads);
}

extern "C" int sysctl_max_threads(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	struct ctl_table t;
	int threads = max_threads;
	int min = MIN_THREADS;
	int max = MAX_THREADS;
	int ret;

	t = *table;
	t.data = &threads;
	t.extra1 = &min;
	t.extra2 = &max;

	ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	return fork_set_max_threads(threads);
}

static int __init coredump_filter_setup(char *s)
{
	default_dump_filter = fork_dump_filter_from(simple_strtoul(s, nullptr, 0));
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

/* Signal handlers and the thread group's record. */

extern "C" void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (atomic_dec_and_test(&sighand->count)) {
		signalfd_cleanup(sighand);
		kmem_cache_free(sighand_cachep, sighand);
	}
}

static int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
	struct sighand_struct *sig;

	if (clone_flags & CLONE_SIGHAND) {
		atomic_inc(&current->sighand->count);
		return 0;
	}
	sig = static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
	tsk->sighand = sig;
	if (!sig)
		return -ENOMEM;
	atomic_set(&sig->count, 1);
	rt_spin_lock_inline(&current->sighand->siglock);
	static_assert(sizeof(sig->action) % 8 == 0);
	copy_words(sig->action, current->sighand->action, sizeof(sig->action));
	rt_spin_unlock_inline(&current->sighand->siglock);
	return 0;
}

static int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
	struct signal_struct *sig;

	if (clone_flags & CLONE_THREAD)
		return 0;

	/* Over a kilobyte, zero-filled a quadword at a time rather than by the cache's byte fill. */
	sig = static_cast<struct signal_struct *>(kmem_cache_alloc(signal_cachep, GFP_KERNEL));
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	static_assert(sizeof(*sig) % 8 == 0);
	zero_words(sig, sizeof(*sig));

	atomic_set(&sig->sigcnt, 1);
	atomic_set(&sig->live, 1);
	sig->nr_threads = 1;
	INIT_LIST_HEAD(&sig->thread_head);
	/* The checked insertion in line: every process's fork links its first thread here. */
	__list_add_inline(&tsk->thread_node, &sig->thread_head, sig->thread_head.next);
	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	INIT_LIST_HEAD(&sig->shared_pending.list);
	INIT_LIST_HEAD(&sig->posix_timers);
	seqlock_init(&sig->stats_lock);
	hrtimer_init_inline(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;

	/* task_lock() of the leader, its uncontended turns in line. */
	struct task_struct *const leader = current->group_leader;
	rt_spin_lock_inline(&leader->alloc_lock);
	static_assert(sizeof(sig->rlim) % 8 == 0);
	copy_words(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	rt_spin_unlock_inline(&leader->alloc_lock);

	unsigned long cpu_limit = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_cur);
	if (cpu_limit != RLIM_INFINITY) {
		/* The profiling expiry in CPU-time units of one jiffy. */
		sig->cputime_expires.stime = rlim_cpu_ticks(cpu_limit);
		sig->cputimer.running = 1;
	}
	for (auto &timers : sig->cpu_timers)
		INIT_LIST_HEAD(&timers);

	sched_autogroup_fork(sig);
	tty_audit_fork(sig);
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	mutex_init(&sig->cred_guard_mutex);
	return 0;
}

/* vfork: the parent sleeps until the child releases the address space. */

extern "C" void complete_vfork_done(struct task_struct *tsk)
{
	struct completion *vfork;

	/* task_lock(), at every exit of a kernel thread: its uncontended turns in line. */
	rt_spin_lock_inline(&tsk->alloc_lock);
	vfork = tsk->vfork_done;
	if (likely(vfork)) {
		tsk->vfork_done = nullptr;
		complete(vfork);
	}
	rt_spin_unlock_inline(&tsk->alloc_lock);
}

static int wait_for_vfork_done(struct task_struct *child, struct completion *vfork)
{
	int killed;

	freezer_do_not_count();
	killed = wait_for_completion_killable(vfork);
	freezer_count();

	if (killed) {
		task_lock(child);
		child->vfork_done = nullptr;
		task_unlock(child);
	}
	put_task_struct(child);
	return killed;
}

static inline bool ptrace_event_enabled(struct task_struct *t, int event)
{
	return t->ptrace & (1U << (PTRACE_EVENT_SHIFT + event));
}

static void rt_mutex_init_task(struct task_struct *p)
{
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = RB_ROOT;
	p->pi_waiters_leftmost = nullptr;
	p->pi_top_task = nullptr;
	p->pi_blocked_on = nullptr;
}

static inline void init_task_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	task->pids[type].pid = pid;
}

/* The child's own fresh state: no children, no RCU or signal state, no CPU times yet. */
static void copy_process_fresh_state(struct task_struct *p)
{
	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER);
	p->flags |= PF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->rcu_read_lock_nesting = 0;
	p->rcu_read_unlock_special.s = 0;
	INIT_LIST_HEAD(&p->rcu_node_entry);
	p->rcu_blocked_node = nullptr;
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	init_sigpending(&p->pending);
	/* The parent's spare queue entry and delayed forced signal stay the parent's. */
	p->sigqueue_cache = nullptr;
	p->forced_info.si_signo = 0;

	p->utime = p->stime = p->gtime = 0;
	/* The parent's cached counter deltas belong to the parent's mm. */
	p->rss_stat = {};
	/* No CPU-time timers are inherited. */
	for (auto &timers : p->cpu_timers)
		INIT_LIST_HEAD(&timers);
	p->cputime_expires = {};
	p->posix_timer_list = nullptr;
	p->utimescaled = p->stimescaled = 0;
	p->prev_cputime.utime = p->prev_cputime.stime = 0;
	raw_spin_lock_init(&p->prev_cputime.lock);
	p->default_timer_slack_ns = current->timer_slack_ns;
	/* The parent's I/O is the parent's: the child counts from zero. */
	task_io_accounting_init(&p->ioac);
	/* One clock read: the boot-based start is the monotonic one plus the boot offset. */
	ktime_t start = ktime_get();
	p->start_time = (u64)ktime_to_ns(start);
	p->real_start_time = (u64)ktime_to_ns(ktime_mono_to_any(start, TK_OFFS_BOOT));
	p->audit_context = nullptr;
}

/* The child's thread-id addresses, robust lists, signal stack, stepping and ids. */
static void copy_process_identity(struct task_struct *p, unsigned long clone_flags, int *child_tidptr,
				  struct pid *pid)
{
	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
	p->plug = nullptr;
	p->bio_list = nullptr;
	p->robust_list = nullptr;
	p->compat_robust_list = nullptr;
	INIT_LIST_HEAD(&p->pi_state_list);
	p->pi_state_cache = nullptr;

	/* A thread sharing the memory of a running caller must not share its signal stack. */
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
		p->sas_ss_sp = 0;
		p->sas_ss_size = 0;
		p->sas_ss_flags = SS_DISABLE;
	}

	/* A tracer's stepping of the parent is not the child's. */
	user_disable_single_step(p);
	clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);
	clear_tsk_thread_flag(p, TIF_SYSCALL_EMU);

	p->pid = pid_nr(pid);
	if (clone_flags & CLONE_THREAD) {
		p->exit_signal = -1;
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
	} else {
		if (clone_flags & CLONE_PARENT)
			p->exit_signal = current->group_leader->exit_signal;
		else
			p->exit_signal = (int)(clone_flags & CSIGNAL);
		p->group_leader = p;
		p->tgid = p->pid;
	}
}

/* Links the child into its pids, its parent's children or its thread group. */
static void copy_process_link(struct task_struct *p, unsigned long clone_flags, struct pid *pid, int trace)
{
	lockdep_assert_held(&tasklist_lock);
	lockdep_assert_held(&current->sighand->siglock);

	ptrace_init_task(p, (clone_flags & CLONE_PTRACE) || trace);

	init_task_pid(p, PIDTYPE_PID, pid);
	if (thread_group_leader(p)) {
		init_task_pid(p, PIDTYPE_PGID, task_pgrp(current));
		init_task_pid(p, PIDTYPE_SID, task_session(current));

		if (is_child_reaper(pid)) {
			ns_of_pid(pid)->child_reaper = p;
			p->signal->flags |= SIGNAL_UNKILLABLE;
		}

		p->signal->leader_pid = pid;
		p->signal->tty = fork_tty_get(current->signal->tty);
		/* list_add_tail() with the checks in line. */
		__list_add_inline(&p->sibling, p->real_parent->children.prev, &p->real_parent->children);
		list_add_tail_rcu(&p->tasks, &init_task.tasks);
		attach_pid(p, PIDTYPE_PGID);
		attach_pid(p, PIDTYPE_SID);
		__this_cpu_inc(process_counts);
	} else {
		current->signal->nr_threads++;
		atomic_inc(&current->signal->live);
		atomic_inc(&current->signal->sigcnt);
		list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
		list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
	}
	attach_pid(p, PIDTYPE_PID);
	nr_threads++;
}

DEFINE_TRACE(task_newtask);

/* copy_process from the security check on, once the flags have passed. */
static struct task_struct *copy_process_checked(unsigned long clone_flags, unsigned long stack_start,
						unsigned long stack_size, int *child_tidptr, struct pid *pid,
						int trace, unsigned long tls, int node)
{
	int retval;
	struct task_struct *p;

	retval = security_task_create(clone_flags);
	if (retval)
		return static_cast<struct task_struct *>(ERR_PTR(retval));

	retval = -ENOMEM;
	p = dup_task_struct(current, node);
	if (!p)
		return static_cast<struct task_struct *>(ERR_PTR(retval));

	rt_mutex_init_task(p);

	retval = -EAGAIN;
	if ((unsigned long)atomic_read(&p->real_cred->user->processes) >= task_rlimit_cur(p, RLIMIT_NPROC)) {
		if (p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
			goto bad_fork_free;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;

	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;
	delayacct_tsk_init(p);
	acct_clear_integrals(p);

	/* Every task needs its stack and record: refuse before the memory runs out. */
	retval = -EAGAIN;
	if (nr_threads >= max_threads)
		goto bad_fork_cleanup_count;

	copy_process_fresh_state(p);
	cgroup_fork(p);

	p->mempolicy = mpol_dup(p->mempolicy);
	if (IS_ERR(p->mempolicy)) {
		retval = (int)PTR_ERR(p->mempolicy);
		p->mempolicy = nullptr;
		goto bad_fork_cleanup_count;
	}
	p->pagefault_disabled = 0;
	seqcount_init(&p->mems_allowed_seq);
	p->cpuset_mem_spread_rotor = NUMA_NO_NODE;
	p->cpuset_slab_spread_rotor = NUMA_NO_NODE;

	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_policy;
	retval = perf_event_init_task(p);
	if (retval)
		goto bad_fork_cleanup_perf;
	retval = audit_alloc(p);
	if (retval)
		goto bad_fork_cleanup_perf;
	retval = copy_semundo(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_audit;
	/* The child has created no segment. */
	INIT_LIST_HEAD(&p->sysvshm.shm_clist);

	retval = copy_files(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_semundo;
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_files;
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	retval = copy_mm_inline(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	retval = copy_namespaces_inline(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	retval = copy_io(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_namespaces;
	retval = copy_thread_tls(clone_flags, stack_start, stack_size, p, tls);
	if (retval)
		goto bad_fork_cleanup_io;

	if (pid != &init_struct_pid) {
		pid = alloc_pid(p->nsproxy->pid_ns_for_children);
		if (IS_ERR(pid)) {
			retval = (int)PTR_ERR(pid);
			goto bad_fork_cleanup_thread;
		}
	}

	copy_process_identity(p, clone_flags, child_tidptr, pid);

	p->pdeath_signal = 0;
	INIT_LIST_HEAD(&p->thread_group);
	p->task_works = nullptr;

	/* No migration may see the child half-linked: hold off writers until it is in its set. */
	percpu_down_read(&cgroup_threadgroup_rwsem);
	retval = cgroup_can_fork(p);
	if (retval)
		goto bad_fork_free_pid;

	rt_write_lock_inline(&tasklist_lock);

	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_id = current->parent_exec_id;
	} else {
		p->real_parent = current;
		p->parent_exec_id = current->self_exec_id;
	}

	/*
	 * Whether a subreaper stands above a new process is read from its
	 * parent here, under tasklist_lock: a process that becomes a subreaper
	 * marks the processes it finds linked below it under this lock, and a
	 * value read before it would miss a mark made while this fork was on
	 * its way here.
	 */
	if (!(clone_flags & CLONE_THREAD)) {
		const struct signal_struct *ps = p->real_parent->signal;

		p->signal->has_child_subreaper = ps->has_child_subreaper || ps->is_child_subreaper;
	}

	/*
	 * Nested in tasklist_lock, whose hold already pins the task to its
	 * processor: the siglock takes no pin of its own.
	 */
	rt_spin_lock_pinned_inline(&current->sighand->siglock);
	/* The parent's mode and filters, as they are now that no thread of it can change them. */
	copy_seccomp(p);

	/*
	 * A group-wide signal sent before tasklist_lock was taken did not see
	 * the child: restart the fork so that the child sees the signal too.
	 */
	recalc_sigpending_inline();
	if (signal_pending(current)) {
		retval = -ERESTARTNOINTR;
		goto bad_fork_cancel_cgroup;
	}
	/* The namespace is going away: its last process is exiting. */
	if (unlikely(!(ns_of_pid(pid)->nr_hashed & PIDNS_HASH_ADDING))) {
		retval = -ENOMEM;
		goto bad_fork_cancel_cgroup;
	}

	if (likely(p->pid))
		copy_process_link(p, clone_flags, pid, trace);

	total_forks++;
	rt_spin_unlock_pinned_inline(&current->sighand->siglock);
	if (test_tsk_thread_flag(current, TIF_SYSCALL_TRACEPOINT))
		set_tsk_thread_flag(p, TIF_SYSCALL_TRACEPOINT);
	else
		clear_tsk_thread_flag(p, TIF_SYSCALL_TRACEPOINT);
	rt_write_unlock_inline(&tasklist_lock);

	/* A graph tracer that started during the fork walked the task list without the child. */
	ftrace_graph_fork_linked(p);
	proc_fork_connector(p);
	cgroup_post_fork(p);
	percpu_up_read_inline(&cgroup_threadgroup_rwsem);
	perf_event_fork(p);
	uprobe_copy_process(p, clone_flags);
	trace_task_newtask(p, clone_flags);
	return p;

bad_fork_cancel_cgroup:
	rt_spin_unlock_pinned_inline(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);
	cgroup_cancel_fork(p);
bad_fork_free_pid:
	percpu_up_read(&cgroup_threadgroup_rwsem);
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cleanup_thread:
	exit_thread(p);
bad_fork_cleanup_io:
	if (p->io_context)
		exit_io_context(p);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_mm:
	if (p->mm)
		mmput(p->mm);
bad_fork_cleanup_signal:
	if (!(clone_flags & CLONE_THREAD)) {
		/* The child's thread_node is the signal struct's one entry: both go unlinked. */
		list_del_init(&p->thread_node);
		free_signal_struct(p->signal);
	}
bad_fork_cleanup_sighand:
	__cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
	exit_fs(p);
bad_fork_cleanup_files:
	exit_files(p);
bad_fork_cleanup_semundo:
	exit_sem(p);
bad_fork_cleanup_audit:
	audit_free(p);
bad_fork_cleanup_perf:
	perf_event_free_task(p);
bad_fork_cleanup_policy:
	mpol_put(p->mempolicy);
bad_fork_cleanup_count:
	delayacct_tsk_free(p);
	atomic_dec(&p->real_cred->user->processes);
	exit_creds(p);
bad_fork_free:
	p->state = TASK_DEAD;
	put_task_stack(p);
	free_task(p);
	return static_cast<struct task_struct *>(ERR_PTR(retval));
}

/* The flag checks of copy_process, in line in _do_fork, the path of every fork. */
static __always_inline struct task_struct *copy_process_inline(unsigned long clone_flags, unsigned long stack_start,
							       unsigned long stack_size, int *child_tidptr,
							       struct pid *pid, int trace, unsigned long tls,
							       int node)
{
	int retval = copy_process_check_flags(clone_flags, current->signal->flags & SIGNAL_UNKILLABLE);
	if (retval)
		return static_cast<struct task_struct *>(ERR_PTR(retval));
	if ((clone_flags & CLONE_THREAD) && task_active_pid_ns(current) != current->nsproxy->pid_ns_for_children)
		return static_cast<struct task_struct *>(ERR_PTR(-EINVAL));
	return copy_process_checked(clone_flags, stack_start, stack_size, child_tidptr, pid, trace, tls, node);
}

extern "C" struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
					    unsigned long stack_size, int *child_tidptr, struct pid *pid,
					    int trace, unsigned long tls, int node)
{
	return copy_process_inline(clone_flags, stack_start, stack_size, child_tidptr, pid, trace, tls, node);
}

extern "C" long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
			 int *parent_tidptr, int *child_tidptr, unsigned long tls)
{
	struct task_struct *p;
	int trace = 0;
	long nr;
	int err;

	if (!(clone_flags & CLONE_UNTRACED)) {
		if (clone_flags & CLONE_VFORK)
			trace = PTRACE_EVENT_VFORK;
		else if ((clone_flags & CSIGNAL) != SIGCHLD)
			trace = PTRACE_EVENT_CLONE;
		else
			trace = PTRACE_EVENT_FORK;
		if (likely(!ptrace_event_enabled(current, trace)))
			trace = 0;
	}

	err = fork_check_clone_flags(clone_flags, !(clone_flags & CLONE_NEWUSER) ||
						  READ_ONCE(unprivileged_userns_clone) || capable(CAP_SYS_ADMIN));
	if (err)
		return err;

	p = copy_process_inline(clone_flags, stack_start, stack_size, child_tidptr, nullptr, trace, tls,
				NUMA_NO_NODE);
	if (IS_ERR(p))
		return PTR_ERR(p);

	struct completion vfork;
	struct pid *pid;

	trace_sched_process_fork(current, p);
	pid = get_task_pid_inline(p, PIDTYPE_PID);
	nr = pid_nr_ns_inline(pid, task_active_pid_ns(current));

	if (clone_flags & CLONE_PARENT_SETTID)
		(void)put_user((int)nr, parent_tidptr);

	if (clone_flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}

	wake_up_new_task(p);

	/* The tracer hears of the new task, and of the end of a vfork wait. */
	if (unlikely(trace))
		ptrace_event_pid(trace, pid);

	if (clone_flags & CLONE_VFORK) {
		if (!wait_for_vfork_done(p, &vfork))
			ptrace_event_pid(PTRACE_EVENT_VFORK_DONE, pid);
	}

	put_pid_inline(pid);
	return nr;
}

extern "C" pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	return (pid_t)_do_fork(flags | CLONE_VM | CLONE_UNTRACED, (unsigned long)fn, (unsigned long)arg, nullptr,
			       nullptr, 0);
}

extern "C" struct task_struct *fork_idle(int cpu)
{
	struct task_struct *task;

	task = copy_process(CLONE_VM, 0, 0, nullptr, &init_struct_pid, 0, 0, cpu_to_node(cpu));
	if (!IS_ERR(task)) {
		for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; type++) {
			INIT_HLIST_NODE(&task->pids[type].node);
			task->pids[type].pid = &init_struct_pid;
		}
		init_idle(task, cpu);
	}
	return task;
}

/* System-call bodies. */

SYSCALL_DEFINE0(fork)
{
	return _do_fork(SIGCHLD, 0, 0, nullptr, nullptr, 0);
}

SYSCALL_DEFINE0(vfork)
{
	return _do_fork(CLONE_VFORK | CLONE_VM | SIGCHLD, 0, 0, nullptr, nullptr, 0);
}

SYSCALL_DEFINE5(clone, unsigned long, clone_flags, unsigned long, newsp, int *, parent_tidptr,
		int *, child_tidptr, unsigned long, tls)
{
	return _do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr, tls);
}

SYSCALL_DEFINE1(set_tid_address, int *, tidptr)
{
	current->clear_child_tid = tidptr;
	return task_pid_vnr(current);
}
