/*
 * STAND-IN kernel threads until the process code builds fork, exit and
 * kthreadd: a kernel thread is created here directly in its creator's
 * context, from a copy of the creator's task record, with a fresh 16 KiB
 * kernel stack. It runs through the scheduler like any task, and when its
 * function returns (or it is stopped before it ran) it ends in the
 * scheduler's do_task_dead; the record and stack are freed by the last
 * reference drop, which the scheduler defers past the final switch.
 *
 * What the real code does and this does not: process ids from the pid
 * allocator (a counter here), credentials, signals, address spaces,
 * parking, freezing, and a kthreadd parent that isolates new threads from
 * their creator's attributes.
 */
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/completion.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include <varno/bitops.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/spinlock.h>
#include <varno/rbtree.h>
#include <asm/processor.h>
#include <asm/fpu/internal.h>

namespace {

enum kthread_bits {
	KTHREAD_IS_PER_CPU = 0,
	KTHREAD_SHOULD_STOP = 1,
};

/* Tells a task record allocated here from any other (the boot and idle tasks). */
/* Kernel stacks: THREAD_SIZE bytes of whole pages. */
constexpr unsigned int kStackOrder = 2;
static_assert((4096UL << kStackOrder) == THREAD_SIZE);

constexpr unsigned long kStandinMagic = 0x6b74687265616421UL;

/*
 * A task record together with its thread-control block: the task must be
 * last, because fork copies only arch_task_struct_size bytes of it.
 */
struct kthread_standin {
	unsigned long magic;
	unsigned long flags;             /* KTHREAD_* bits, atomic */
	int (*threadfn)(void *data);
	void *data;
	bool is_kthread;                 /* made by kthread_create_on_node: waits to be woken */
	struct completion created;       /* the new thread is asleep, waiting for its first wake-up */
	struct completion exited;        /* the thread has run its last code */
	struct task_struct task;
};

}  // namespace

static atomic_t next_pid = ATOMIC_INIT(0);

extern "C" {
/* Threads made and not yet freed. */
int nr_threads;
}

static struct kthread_standin *to_standin(struct task_struct *p)
{
	if (!p || is_idle_task(p))
		return nullptr;
	struct kthread_standin *k = container_of(p, struct kthread_standin, task);
	return k->magic == kStandinMagic ? k : nullptr;
}

/* The end of every thread made here; the exit code is kept for kthread_stop. */
static __noreturn void kthread_standin_exit(struct kthread_standin *k, int code)
{
	struct task_struct *me = current;

	me->exit_code = code;
	me->flags |= PF_EXITING;
	exit_thread(me);
	complete(&k->exited);
	/* The final schedule runs at the scheduler's level of the preempt count. */
	preempt_disable();
	/* Nobody reaps a kernel thread: it drops its own reference (the scheduler's remains). */
	put_task_struct(me);
	do_task_dead();
}

/* The first function of every thread made here (rbx of its fork frame). */
static int kthread_standin_entry(void *arg)
{
	struct kthread_standin *k = static_cast<struct kthread_standin *>(arg);
	int ret = -EINTR;

	if (k->is_kthread) {
		/* Sleep until the creator (or kthread_stop) wakes us. */
		__set_current_state(TASK_UNINTERRUPTIBLE);
		complete(&k->created);
		schedule();
		if (test_bit(KTHREAD_SHOULD_STOP, &k->flags))
			kthread_standin_exit(k, -EINTR);
	}
	ret = k->threadfn(k->data);
	kthread_standin_exit(k, ret);
}

/* Resets what a copy of the creator's record must not share with it. */
static void init_new_task(struct task_struct *p, void *stack)
{
	p->stack = stack;
	*end_of_stack(p) = STACK_END_MAGIC;
	atomic_set(&p->stack_refcount, 1);
	/*
	 * One reference for the task itself, dropped when it exits, and one
	 * the scheduler drops after the task's last switch.
	 */
	atomic_set(&p->usage, 2);

	p->thread_info.flags = 0;
	p->thread_info.status = 0;
	p->thread_info.preempt_lazy_count = 0;
	p->flags = (p->flags & ~(PF_IDLE | PF_EXITING | PF_EXITPIDONE | PF_WQ_WORKER | PF_NO_SETAFFINITY |
				 PF_IN_SOFTIRQ)) | PF_KTHREAD;
	p->ptrace = 0;
	p->mm = nullptr;
	p->exit_state = 0;
	p->exit_code = 0;
	p->exit_signal = -1;
	p->jobctl = 0;
	p->atomic_flags = 0;
	p->softirq_nestcnt = 0;
	p->softirqs_raised = 0;

	INIT_LIST_HEAD(&p->tasks);
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	INIT_LIST_HEAD(&p->thread_group);
	INIT_LIST_HEAD(&p->thread_node);
	INIT_LIST_HEAD(&p->pi_state_list);
	INIT_LIST_HEAD(&p->pending.list);
	memset(&p->pending.signal, 0, sizeof(p->pending.signal));
	p->real_parent = current;
	p->parent = current;
	p->group_leader = p;

	p->utime = p->stime = p->utimescaled = p->stimescaled = p->gtime = 0;
	p->nvcsw = p->nivcsw = 0;
	p->min_flt = p->maj_flt = 0;
	p->task_works = nullptr;
	p->plug = nullptr;
	p->delays = nullptr;
	p->robust_list = nullptr;
	p->compat_robust_list = nullptr;
	p->pi_state_cache = nullptr;
	p->pagefault_disabled = 0;

	spin_lock_init(&p->alloc_lock);
	raw_spin_lock_init(&p->pi_lock);
	p->wake_q.next = nullptr;
	p->wake_q_sleeper.next = nullptr;
	p->pi_waiters = RB_ROOT;
	p->pi_waiters_leftmost = nullptr;
	p->pi_top_task = nullptr;
	p->pi_blocked_on = nullptr;
}

static struct kthread_standin *create_thread(int (*fn)(void *), void *arg, unsigned long clone_flags,
					     bool is_kthread)
{
	struct kthread_standin *k;
	void *stack;
	int err;

	k = static_cast<struct kthread_standin *>(kzalloc(sizeof(*k), GFP_KERNEL));
	if (!k)
		return static_cast<struct kthread_standin *>(ERR_PTR(-ENOMEM));
	stack = (void *)__get_free_pages(GFP_KERNEL, kStackOrder);
	if (!stack) {
		kfree(k);
		return static_cast<struct kthread_standin *>(ERR_PTR(-ENOMEM));
	}

	struct task_struct *p = &k->task;

	err = arch_dup_task_struct(p, current);
	if (err)
		goto fail;
	k->magic = kStandinMagic;
	k->threadfn = fn;
	k->data = arg;
	k->is_kthread = is_kthread;
	init_completion(&k->created);
	init_completion(&k->exited);
	init_new_task(p, stack);

	err = sched_fork(clone_flags, p);
	if (err)
		goto fail;
	err = copy_thread_tls(clone_flags, (unsigned long)kthread_standin_entry, (unsigned long)k, p, 0);
	if (err)
		goto fail;

	p->pid = p->tgid = atomic_inc_return(&next_pid);
	__atomic_add_fetch(&nr_threads, 1, __ATOMIC_RELAXED);
	return k;

fail:
	fpu__drop(&p->thread.fpu);
	free_pages((unsigned long)stack, kStackOrder);
	kfree(k);
	return static_cast<struct kthread_standin *>(ERR_PTR(err));
}

extern "C" pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct kthread_standin *k = create_thread(fn, arg, flags | CLONE_VM, false);

	if (IS_ERR(k))
		return (pid_t)PTR_ERR(k);
	pid_t pid = k->task.pid;
	wake_up_new_task(&k->task);
	return pid;
}

extern "C" struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
						      const char namefmt[], ...)
{
	struct kthread_standin *k = create_thread(threadfn, data, CLONE_FS | CLONE_FILES | CLONE_VM | SIGCHLD,
						  true);
	va_list args;

	if (IS_ERR(k))
		return static_cast<struct task_struct *>(ERR_PTR(PTR_ERR(k)));

	struct task_struct *p = &k->task;

	va_start(args, namefmt);
	vsnprintf(p->comm, sizeof(p->comm), namefmt, args);
	va_end(args);

	wake_up_new_task(p);
	/* It runs until it has gone to sleep waiting for its first real wake-up. */
	wait_for_completion(&k->created);
	return p;
}

extern "C" void kthread_bind(struct task_struct *p, unsigned int cpu)
{
	/* It must not be running: its processor is about to be chosen for it. */
	if (!wait_task_inactive(p, TASK_UNINTERRUPTIBLE)) {
		WARN_ON(1);
		return;
	}

	unsigned long flags;

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	cpumask_clear(&p->cpus_allowed);
	cpumask_set_cpu(cpu, &p->cpus_allowed);
	p->nr_cpus_allowed = 1;
	/* Its wake-up chooses a processor from this mask. */
	p->flags |= PF_NO_SETAFFINITY;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

extern "C" bool kthread_should_stop(void)
{
	struct kthread_standin *k = to_standin(current);

	return k && test_bit(KTHREAD_SHOULD_STOP, &k->flags);
}

extern "C" int kthread_stop(struct task_struct *p)
{
	struct kthread_standin *k = to_standin(p);
	int ret;

	if (WARN_ON(!k))
		return -EINVAL;
	get_task_struct(p);
	set_bit(KTHREAD_SHOULD_STOP, &k->flags);
	wake_up_process(p);
	wait_for_completion(&k->exited);
	ret = p->exit_code;
	put_task_struct(p);
	return ret;
}

/* STAND-IN for the process code's release of a task whose last reference went. */
extern "C" void __put_task_struct_cb(struct callback_head *rhp)
{
	struct task_struct *p = container_of(rhp, struct task_struct, put_rcu);
	struct kthread_standin *k = to_standin(p);

	if (WARN_ON(!k || !(p->state & TASK_DEAD)))
		return;
	free_pages((unsigned long)p->stack, kStackOrder);
	k->magic = 0;
	kfree(k);
	__atomic_sub_fetch(&nr_threads, 1, __ATOMIC_RELAXED);
}
