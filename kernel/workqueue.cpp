/*
 * Work queues: work items queued on work queues are run by the worker
 * threads of worker pools. Every CPU has a normal and a high-priority pool
 * whose workers are bound to it; unbound work queues share unbound pools
 * chosen by their attributes, one link per NUMA node.
 *
 * A per-CPU pool keeps just one worker running at a time: the scheduler
 * tells the pool when a worker blocks (wq_worker_sleeping), and an idle
 * worker takes over the queued work. Idle workers beyond a margin retire
 * after five minutes; the worker that takes the manager role creates new
 * ones, and when that fails, work queues that serve memory reclaim have a
 * rescuer thread that is called for help by the mayday timer.
 *
 * Ownership of a work item is its pending bit: whoever sets it (or steals
 * it with try_to_grab_pending) may put the item on a list or arm its timer.
 * The bit is taken under the per-CPU local lock pendingb_lock, so that this
 * real-time system never disables interrupts for it.
 */
#include "workqueue_internal.h"

#include <varno/export.h>
#include <varno/bug.h>
#include <varno/lockdep.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/jhash.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/locallock.h>
#include <varno/moduleparam.h>
#include <varno/nmi.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcutree.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/policy.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/topology.h>
#include <varno/uaccess.h>
#include <varno/wait.h>
#include <varno/trace_events_workqueue.h>

/* ---- Globals ---- */

constinit DEFINE_MUTEX(wq_pool_mutex);
static constinit DEFINE_SPINLOCK(wq_mayday_lock);
constinit DECLARE_WAIT_QUEUE_HEAD(wq_manager_wait);
static constinit DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);

constinit struct list_head workqueues = { &workqueues, &workqueues };
static constinit bool workqueue_freezing;

DEFINE_TRACE(workqueue_queue_work);
DEFINE_TRACE(workqueue_activate_work);
DEFINE_TRACE(workqueue_execute_start);
DEFINE_TRACE(workqueue_execute_end);

namespace {
DEFINE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);
DEFINE_PER_CPU(int, wq_rr_cpu_last);
DEFINE_LOCAL_IRQ_LOCK(pendingb_lock);
}
constinit DEFINE_IDR(worker_pool_idr);

constinit struct kmem_cache *pwq_cache;

static constinit bool wq_power_efficient;
module_param_named(power_efficient, wq_power_efficient, bool, 0444);

static constinit bool wq_debug_force_rr_cpu;
module_param_named(debug_force_rr_cpu, wq_debug_force_rr_cpu, bool, 0644);


/* Pools and queues exist (workqueue_init_early); workers exist (init_workqueues). */
static constinit bool wq_pools_ready;
constinit bool wq_workers_ready;

extern "C" {
constinit int wq_test_fail_create_worker;
constinit wq_test_idle_hook_t wq_test_idle_hook;

struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
EXPORT_SYMBOL(system_unbound_wq);
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;
}

/* The limit of system_unbound_wq: at least 4 active items per possible CPU. */
#define WQ_UNBOUND_MAX_ACTIVE \
	max((int)WQ_MAX_ACTIVE, (int)(num_possible_cpus() * WQ_MAX_UNBOUND_PER_CPU))

static void idle_worker_timeout(unsigned long __pool);
static void pool_mayday_timeout(unsigned long __pool);
static int worker_thread(void *__worker);
static bool __flush_work(struct work_struct *work);
static void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work);

/*
 * pendingb_lock: with sleeping spinlocks a sleeping per-CPU lock that keeps
 * interrupts on; in the spinning form hard interrupts may queue work as
 * well, so they are kept out while the lock is held.
 */
static void pendingb_lock_irqsave(unsigned long *flags)
{
#if VARNO_SLEEPING_SPINLOCKS
	*flags = 0;
#else
	local_irq_save(*flags);
#endif
	local_lock(pendingb_lock);
}

static void pendingb_unlock_irqrestore(unsigned long flags)
{
	local_unlock(pendingb_lock);
#if !VARNO_SLEEPING_SPINLOCKS
	local_irq_restore(flags);
#else
	(void)flags;
#endif
}

/* ---- Small helpers ---- */

#define for_each_cpu_worker_pool(pool, cpu)                                        \
	for ((pool) = &per_cpu(cpu_worker_pools, cpu)[0];                          \
	     (pool) < &per_cpu(cpu_worker_pools, cpu)[NR_STD_WORKER_POOLS]; (pool)++)

#define for_each_pwq(pwq, wq) list_for_each_entry_rcu((pwq), &(wq)->pwqs, pwqs_node)

static void wq_rcu_qs(void)
{
	rcu_all_qs();
}

static unsigned int busy_hash_bucket(struct work_struct *work)
{
	return (unsigned int)(((u64)(unsigned long)work * 0x61C8864680B583EBULL) >>
			      (64 - BUSY_WORKER_HASH_ORDER));
}

int worker_pool_assign_id(struct worker_pool *pool)
{
	int ret = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_NONE, GFP_KERNEL);

	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

struct pool_workqueue *unbound_pwq_by_node(struct workqueue_struct *wq, int node)
{
	if (unlikely(node == NUMA_NO_NODE))
		return READ_ONCE(wq->dfl_pwq);
	return READ_ONCE(wq->numa_pwq_tbl[node]);
}

static unsigned int work_color_to_flags(int color)
{
	return (unsigned int)color << WORK_STRUCT_COLOR_SHIFT;
}

static int get_work_color(struct work_struct *work)
{
	return (int)((atomic_long_read(&work->data) >> WORK_STRUCT_COLOR_SHIFT) &
		     ((1 << WORK_STRUCT_COLOR_BITS) - 1));
}

static int work_next_color(int color)
{
	return (color + 1) % WORK_NR_COLORS;
}

/*
 * The state word: while queued the link's address with the colour and
 * flags; off queue the id of the pool that last ran the item.
 */
static void set_work_data(struct work_struct *work, unsigned long data, unsigned long flags)
{
	WARN_ON_ONCE(!work_pending(work));
	atomic_long_set(&work->data, (long)(data | flags | WORK_STRUCT_STATIC));
}

static void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq,
			 unsigned long extra_flags)
{
	set_work_data(work, (unsigned long)pwq, WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

static void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id)
{
	set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

static void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id)
{
	/*
	 * The barrier orders what happened before this point with the item
	 * becoming queueable again, and pairs with the queuer's test-and-set.
	 */
	smp_wmb();
	set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, 0);
	smp_mb();
}

static void clear_work_data(struct work_struct *work)
{
	smp_wmb();
	set_work_data(work, WORK_STRUCT_NO_POOL, 0);
}

static struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
	unsigned long data = (unsigned long)atomic_long_read(&work->data);

	if (data & WORK_STRUCT_PWQ)
		return (struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK);
	return nullptr;
}

/* The pool the item was last queued on or run by; RCU read section or pool lock held. */
extern "C" struct worker_pool *get_work_pool(struct work_struct *work)
{
	unsigned long data = (unsigned long)atomic_long_read(&work->data);
	int pool_id;

	if (data & WORK_STRUCT_PWQ)
		return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool;

	pool_id = (int)(data >> WORK_OFFQ_POOL_SHIFT);
	if (pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return (struct worker_pool *)idr_find(&worker_pool_idr, pool_id);
}

static int get_work_pool_id(struct work_struct *work)
{
	unsigned long data = (unsigned long)atomic_long_read(&work->data);

	if (data & WORK_STRUCT_PWQ)
		return ((struct pool_workqueue *)(data & WORK_STRUCT_WQ_DATA_MASK))->pool->id;
	return (int)(data >> WORK_OFFQ_POOL_SHIFT);
}

static void mark_work_canceling(struct work_struct *work)
{
	unsigned long pool_id = (unsigned long)get_work_pool_id(work);

	pool_id <<= WORK_OFFQ_POOL_SHIFT;
	set_work_data(work, pool_id | WORK_OFFQ_CANCELING, WORK_STRUCT_PENDING);
}

static bool work_is_canceling(struct work_struct *work)
{
	unsigned long data = (unsigned long)atomic_long_read(&work->data);

	return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

static bool test_and_set_pending(struct work_struct *work)
{
	return test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work));
}

/* ---- Pool rules (pool lock held) ---- */

static bool __need_more_worker(struct worker_pool *pool)
{
	return !atomic_read(&pool->nr_running);
}

static bool need_more_worker(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && __need_more_worker(pool);
}

static bool may_start_working(struct worker_pool *pool)
{
	return pool->nr_idle;
}

static bool keep_working(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}

static bool need_to_create_worker(struct worker_pool *pool)
{
	return need_more_worker(pool) && !may_start_working(pool);
}

static bool too_many_workers(struct worker_pool *pool)
{
	bool managing = pool->flags & POOL_MANAGER_ACTIVE;
	int nr_idle = pool->nr_idle + managing;
	int nr_busy = pool->nr_workers - nr_idle;

	return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

struct worker *first_idle_worker(struct worker_pool *pool)
{
	if (unlikely(list_empty(&pool->idle_list)))
		return nullptr;
	return list_first_entry(&pool->idle_list, struct worker, entry);
}

/* Wakes the first idle worker; the idle list is read with preemption off. */
static void wake_up_worker(struct worker_pool *pool)
{
	struct worker *worker;

	preempt_disable();
	worker = first_idle_worker(pool);
	if (likely(worker))
		wake_up_process(worker->task);
	preempt_enable();
}

/* The worker of the current task, or null. */
struct worker *current_wq_worker(void)
{
	if (in_task() && (current->flags & PF_WQ_WORKER))
		return (struct worker *)kthread_data(current);
	return nullptr;
}

/* ---- Scheduler notices ---- */

/*
 * Both notices run with preemption off from the flag test to the change of
 * nr_running: a processor going down marks its pools' workers unbound and
 * then zeroes nr_running from a worker on that processor, and a notice
 * preempted between its two steps would change the zeroed count (a pool
 * left counting a running worker never wakes one for queued work).
 */
extern "C" void wq_worker_running(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);

	preempt_disable();
	if (worker->sleeping) {
		if (!(worker->flags & WORKER_NOT_RUNNING))
			atomic_inc(&worker->pool->nr_running);
		worker->sleeping = 0;
	}
	preempt_enable();
}

/*
 * Called by schedule() before the run-queue lock, whenever a worker goes to
 * sleep: also when it blocks on a contended lock, which sleeps here. The
 * workers of a bound pool share one CPU and change the idle list with
 * preemption off, so the list is consistent while preemption is off here.
 */
extern "C" void wq_worker_sleeping(struct task_struct *task)
{
	struct worker *worker = (struct worker *)kthread_data(task);
	struct worker_pool *pool;

	preempt_disable();
	if (worker->flags & WORKER_NOT_RUNNING)
		goto out;
	pool = worker->pool;
	if (WARN_ON_ONCE(worker->sleeping))
		goto out;
	worker->sleeping = 1;

	if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
		wake_up_worker(pool);
out:
	preempt_enable_no_resched();
}

/* Flag changes (pool lock held, by the worker itself) with nr_running accounting. */
static void worker_set_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;

	lockdep_assert_held(&worker->pool->lock);

	WARN_ON_ONCE(worker->task != current);
	if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		atomic_dec(&pool->nr_running);
	worker->flags |= flags;
}

static void worker_clr_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	unsigned int oflags = worker->flags;

	WARN_ON_ONCE(worker->task != current);
	worker->flags &= ~flags;
	/* Leaving the last not-running state counts the worker again. */
	if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
		if (!(worker->flags & WORKER_NOT_RUNNING))
			atomic_inc(&pool->nr_running);
}

/* ---- Busy hash ---- */

static struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_struct *work)
{
	struct worker *worker;

	hlist_for_each_entry(worker, &pool->busy_hash[busy_hash_bucket(work)], hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return nullptr;
}

/* Moves work and its linked followers to head (a worker's scheduled list). */
static void move_linked_works(struct work_struct *work, struct list_head *head,
			      struct work_struct **nextp)
{
	struct work_struct *n;

	for (;;) {
		n = list_entry(work->entry.next, struct work_struct, entry);
		list_move_tail(&work->entry, head);
		if (!(atomic_long_read(&work->data) & WORK_STRUCT_LINKED))
			break;
		work = n;
	}
	if (nextp)
		*nextp = n;
}

/* ---- Link references and completion accounting (pool lock held) ---- */

void get_pwq(struct pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

static void put_pwq(struct pool_workqueue *pwq)
{
	if (likely(--pwq->refcnt))
		return;
	if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
		return;
	/*
	 * Released in process context: it takes mutexes. Queued without
	 * pendingb_lock, which queuers take before a pool lock: with this
	 * pool's lock held, a queuer of this CPU holding pendingb_lock while
	 * it waits for this pool would wait for us as we wait for it. The item
	 * is queued once in the link's life, so its pending bit is ours alone,
	 * and the held pool lock keeps this task on its CPU.
	 */
	if (!test_and_set_pending(&pwq->unbound_release_work))
		__queue_work(WORK_CPU_UNBOUND, system_wq, &pwq->unbound_release_work);
}

void put_pwq_unlocked(struct pool_workqueue *pwq)
{
	if (!pwq)
		return;
	unsigned long flags;

	rcu_read_lock();
	pendingb_lock_irqsave(&flags);
	{
		PoolLock guard(pwq->pool);
		put_pwq(pwq);
	}
	pendingb_unlock_irqrestore(flags);
	rcu_read_unlock();
}

static void pwq_activate_delayed_work(struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);

	trace_workqueue_activate_work(work);
	if (list_empty(&pwq->pool->worklist))
		pwq->pool->watchdog_ts = jiffies;
	move_linked_works(work, &pwq->pool->worklist, nullptr);
	clear_bit(WORK_STRUCT_DELAYED_BIT, work_data_bits(work));
	pwq->nr_active++;
}

static void pwq_activate_first_delayed(struct pool_workqueue *pwq)
{
	struct work_struct *work = list_first_entry(&pwq->delayed_works, struct work_struct, entry);

	pwq_activate_delayed_work(work);
}

static void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color)
{
	if (color == WORK_NO_COLOR)
		goto out_put;

	pwq->nr_in_flight[color]--;
	pwq->nr_active--;
	if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
		pwq_activate_first_delayed(pwq);

	/* Is a flush waiting for this colour? */
	if (likely(pwq->flush_color != color))
		goto out_put;
	if (pwq->nr_in_flight[color])
		goto out_put;
	pwq->flush_color = -1;
	if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
		complete(&pwq->wq->first_flusher->done);
out_put:
	put_pwq(pwq);
}

/* ---- Stealing a pending item ---- */

/*
 * 1: the pending bit was taken from a queued item or a pending timer; 0:
 * it was idle and the bit is now the caller's; -EAGAIN: retry; -ENOENT:
 * another task is cancelling it. On 0 and 1 the caller holds
 * pendingb_lock and must release it.
 */
extern "C" int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags)
{
	struct worker_pool *pool;
	struct pool_workqueue *pwq;

	pendingb_lock_irqsave(flags);

	if (is_dwork) {
		struct delayed_work *dwork = to_delayed_work(work);

		if (likely(del_timer(&dwork->timer)))
			return 1;
	}

	if (!test_and_set_pending(work))
		return 0;

	rcu_read_lock();
	pool = get_work_pool(work);
	if (!pool)
		goto fail;

	{
		unsigned long pflags;

		pool_lock(pool, &pflags);
		/*
		 * The state word holds a link whose pool is this one only while
		 * the item is on a list of this pool; the queuer sets it under
		 * the pool lock before linking, and the worker clears it after
		 * unlinking.
		 */
		pwq = get_work_pwq(work);
		if (pwq && pwq->pool == pool) {
			if (atomic_long_read(&work->data) & WORK_STRUCT_DELAYED)
				pwq_activate_delayed_work(work);
			list_del_init(&work->entry);
			pwq_dec_nr_in_flight(pwq, get_work_color(work));
			set_work_pool_and_keep_pending(work, pool->id);
			pool_unlock(pool, pflags);
			rcu_read_unlock();
			return 1;
		}
		pool_unlock(pool, pflags);
	}
fail:
	rcu_read_unlock();
	pendingb_unlock_irqrestore(*flags);
	if (work_is_canceling(work))
		return -ENOENT;
	cpu_chill();
	return -EAGAIN;
}

/* ---- Queueing ---- */

static void insert_work(struct pool_workqueue *pwq, struct work_struct *work,
			struct list_head *head, unsigned int extra_flags)
{
	struct worker_pool *pool = pwq->pool;

	set_work_pwq(work, pwq, extra_flags);
	list_add_tail(&work->entry, head);
	get_pwq(pwq);

	/* Pairs with the decrement of nr_running in wq_worker_sleeping(). */
	smp_mb();
	if (__need_more_worker(pool))
		wake_up_worker(pool);
}

/* Chained work: the caller is a worker running an item of wq. */
static bool is_chained_work(struct workqueue_struct *wq)
{
	struct worker *worker = current_wq_worker();

	return worker && worker->current_pwq->wq == wq;
}

static int wq_select_unbound_cpu(int cpu)
{
	static constinit bool printed_dbg_warning;
	int new_cpu;

	if (likely(!wq_debug_force_rr_cpu)) {
		if (cpumask_test_cpu(cpu, wq_unbound_cpumask))
			return cpu;
	} else if (!printed_dbg_warning) {
		pr_warn("workqueue: round-robin CPU selection forced, expect performance impact\n");
		printed_dbg_warning = true;
	}

	if (cpumask_empty(wq_unbound_cpumask))
		return cpu;

	new_cpu = __this_cpu_read(wq_rr_cpu_last);
	new_cpu = (int)cpumask_next_and(new_cpu, wq_unbound_cpumask, cpu_online_mask);
	if (unlikely((unsigned int)new_cpu >= nr_cpu_ids)) {
		new_cpu = (int)cpumask_next_and(-1, wq_unbound_cpumask, cpu_online_mask);
		if (unlikely((unsigned int)new_cpu >= nr_cpu_ids))
			return cpu;
	}
	__this_cpu_write(wq_rr_cpu_last, new_cpu);
	return new_cpu;
}

static void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	struct pool_workqueue *pwq;
	struct worker_pool *last_pool;
	struct list_head *worklist;
	unsigned int work_flags;
	unsigned int req_cpu = (unsigned int)cpu;
	unsigned long flags;

	/*
	 * Only the queue's own items may queue more while it drains. A dropped
	 * request leaves the item idle: kept pending, it could never be queued
	 * again, and every cancel of it would retry for good.
	 */
	if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq))) {
		set_work_pool_and_clear_pending(work, get_work_pool_id(work));
		return;
	}
	rcu_read_lock();
retry:
	if (req_cpu == WORK_CPU_UNBOUND)
		cpu = wq_select_unbound_cpu((int)raw_smp_processor_id());

	if (!(wq->flags & WQ_UNBOUND))
		pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
	else
		pwq = unbound_pwq_by_node(wq, cpu_to_node(cpu));

	/*
	 * Still running on another pool (an earlier queueing)? Queue behind
	 * that instance so the item never runs twice at once.
	 */
	last_pool = get_work_pool(work);
	if (last_pool && last_pool != pwq->pool) {
		struct worker *worker;

		pool_lock(last_pool, &flags);
		worker = find_worker_executing_work(last_pool, work);
		if (worker && worker->current_pwq->wq == wq) {
			pwq = worker->current_pwq;
		} else {
			pool_unlock(last_pool, flags);
			pool_lock(pwq->pool, &flags);
		}
	} else {
		pool_lock(pwq->pool, &flags);
	}

	/*
	 * A link at refcount 0 belongs to an unbound queue whose attributes
	 * changed: its replacement is installed already, look again.
	 */
	if (unlikely(!pwq->refcnt)) {
		if (wq->flags & WQ_UNBOUND) {
			pool_unlock(pwq->pool, flags);
			cpu_relax();
			goto retry;
		}
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	if (WARN_ON(!list_empty(&work->entry))) {
		pool_unlock(pwq->pool, flags);
		rcu_read_unlock();
		return;
	}

	trace_workqueue_queue_work(req_cpu, pwq, work);
	pwq->nr_in_flight[pwq->work_color]++;
	work_flags = work_color_to_flags(pwq->work_color);

	if (likely(pwq->nr_active < pwq->max_active)) {
		trace_workqueue_activate_work(work);
		pwq->nr_active++;
		worklist = &pwq->pool->worklist;
		if (list_empty(worklist))
			pwq->pool->watchdog_ts = jiffies;
	} else {
		work_flags |= WORK_STRUCT_DELAYED;
		worklist = &pwq->delayed_works;
	}

	insert_work(pwq, work, worklist, work_flags);

	pool_unlock(pwq->pool, flags);
	rcu_read_unlock();
}

extern "C" bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
	unsigned long flags;
	bool ret = false;

	pendingb_lock_irqsave(&flags);
	if (!test_and_set_pending(work)) {
		__queue_work(cpu, wq, work);
		ret = true;
	}
	pendingb_unlock_irqrestore(flags);
	return ret;
}

extern "C" bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
EXPORT_SYMBOL(queue_work);

extern "C" void delayed_work_timer_fn(unsigned long __data)
{
	struct delayed_work *dwork = (struct delayed_work *)__data;

	unsigned long flags;

	/* The timer softirq runs in a thread here: pendingb_lock is taken as usual. */
	pendingb_lock_irqsave(&flags);
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	pendingb_unlock_irqrestore(flags);
}

static void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
				 unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_struct *work = &dwork->work;

	/* A constant initialiser cannot store the item's address in the timer. */
	if (timer->function == delayed_work_timer_fn && !timer->data)
		timer->data = (unsigned long)dwork;

	WARN_ON_ONCE(!wq);
	WARN_ON_ONCE(timer->function != delayed_work_timer_fn ||
		      timer->data != (unsigned long)dwork);
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));

	/* Queueing at once keeps a zero delay from going through the timer. */
	if (!delay) {
		__queue_work(cpu, wq, &dwork->work);
		return;
	}

	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;

	if (unlikely(cpu != WORK_CPU_UNBOUND))
		add_timer_on(timer, cpu);
	else
		add_timer(timer);
}

extern "C" bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq,
				      struct delayed_work *dwork, unsigned long delay)
{
	struct work_struct *work = &dwork->work;
	unsigned long flags;
	bool ret = false;

	pendingb_lock_irqsave(&flags);
	if (!test_and_set_pending(work)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		ret = true;
	}
	pendingb_unlock_irqrestore(flags);
	return ret;
}

extern "C" bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				   unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

extern "C" bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq,
				    struct delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	int ret;

	do {
		ret = try_to_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));

	if (likely(ret >= 0)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		pendingb_unlock_irqrestore(flags);
	}
	/* -ENOENT (being cancelled) counts as pending, and is not queued. */
	return ret;
}

extern "C" bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork,
				 unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

extern "C" unsigned int work_busy(struct work_struct *work)
{
	struct worker_pool *pool;
	unsigned int ret = 0;

	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;

	rcu_read_lock();
	pool = get_work_pool(work);
	if (pool) {
		PoolLock guard(pool);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
	}
	rcu_read_unlock();
	return ret;
}

extern "C" bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	bool ret;

	rcu_read_lock();
	preempt_disable();
	if (cpu == WORK_CPU_UNBOUND)
		cpu = (int)smp_processor_id();
	if (!(wq->flags & WQ_UNBOUND))
		pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
	else
		pwq = unbound_pwq_by_node(wq, cpu_to_node(cpu));
	ret = !list_empty(&pwq->delayed_works);
	preempt_enable();
	rcu_read_unlock();
	return ret;
}

extern "C" int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt() && !in_nmi()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

/* ---- Workers ---- */

static struct worker *alloc_worker(int node)
{
	struct worker *worker = (struct worker *)kzalloc_node(sizeof(*worker), GFP_KERNEL, node);

	if (worker) {
		INIT_LIST_HEAD(&worker->entry);
		INIT_LIST_HEAD(&worker->scheduled);
		INIT_LIST_HEAD(&worker->node);
		worker->flags = WORKER_PREP;
	}
	return worker;
}

static void worker_enter_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
	    WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
		return;

	worker->flags |= WORKER_IDLE;
	pool->nr_idle++;
	worker->last_active = jiffies;

	preempt_disable();
	list_add(&worker->entry, &pool->idle_list);
	preempt_enable();

	if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
		mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);

	/* A bound pool with every worker idle has nothing running. */
	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
		     atomic_read(&pool->nr_running));
}

static void worker_leave_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	worker->flags &= ~WORKER_IDLE;
	pool->nr_idle--;
	preempt_disable();
	list_del_init(&worker->entry);
	preempt_enable();
}

static void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
	mutex_lock(&pool->attach_mutex);

	/* May fail while no CPU of the mask is online; the online step applies it again. */
	set_cpus_allowed_ptr(worker->task, pool->attrs->cpumask);

	if (pool->flags & POOL_DISASSOCIATED)
		worker->flags |= WORKER_UNBOUND;
	list_add_tail(&worker->node, &pool->workers);

	mutex_unlock(&pool->attach_mutex);
}

static void worker_detach_from_pool(struct worker *worker, struct worker_pool *pool)
{
	struct completion *detach_completion = nullptr;

	mutex_lock(&pool->attach_mutex);
	list_del(&worker->node);
	if (list_empty(&pool->workers))
		detach_completion = pool->detach_completion;
	mutex_unlock(&pool->attach_mutex);

	worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
	if (detach_completion)
		complete(detach_completion);
}

struct worker *create_worker(struct worker_pool *pool)
{
	struct worker *worker = nullptr;
	char id_buf[16];
	int id;

	if (READ_ONCE(wq_test_fail_create_worker) > 0) {
		WRITE_ONCE(wq_test_fail_create_worker, READ_ONCE(wq_test_fail_create_worker) - 1);
		return nullptr;
	}

	id = ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL);
	if (id < 0)
		goto fail;

	worker = alloc_worker(pool->node);
	if (!worker)
		goto fail;

	worker->pool = pool;
	worker->id = id;

	if (pool->cpu >= 0)
		snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id,
			 pool->attrs->nice < 0 ? "H" : "");
	else
		snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);

	worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "kworker/%s", id_buf);
	if (IS_ERR(worker->task))
		goto fail;

	set_user_nice(worker->task, pool->attrs->nice);
	kthread_bind_mask(worker->task, pool->attrs->cpumask);

	worker_attach_to_pool(worker, pool);

	{
		PoolLock guard(pool);
		worker->pool->nr_workers++;
		worker_enter_idle(worker);
		wake_up_process(worker->task);
	}
	return worker;

fail:
	if (id >= 0)
		ida_simple_remove(&pool->worker_ida, (unsigned int)id);
	kfree(worker);
	return nullptr;
}

/* Pool lock held. */
void destroy_worker(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	lockdep_assert_held(&worker->pool->lock);

	if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLE)))
		return;

	pool->nr_workers--;
	pool->nr_idle--;

	preempt_disable();
	list_del_init(&worker->entry);
	preempt_enable();
	worker->flags |= WORKER_DIE;
	wake_up_process(worker->task);
}

static void idle_worker_timeout(unsigned long __pool)
{
	struct worker_pool *pool = (struct worker_pool *)__pool;
	PoolLock guard(pool);

	while (too_many_workers(pool)) {
		struct worker *worker = list_last_entry(&pool->idle_list, struct worker, entry);
		unsigned long expires = worker->last_active + IDLE_WORKER_TIMEOUT;

		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		destroy_worker(worker);
	}
}

static void send_mayday(struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct workqueue_struct *wq = pwq->wq;

	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		/* The rescuer drops this reference once it has served the link. */
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
	}
}

static void pool_mayday_timeout(unsigned long __pool)
{
	struct worker_pool *pool = (struct worker_pool *)__pool;
	struct work_struct *work;

	{
		PoolLock guard(pool);
		spin_lock(&wq_mayday_lock);
		if (need_to_create_worker(pool)) {
			list_for_each_entry(work, &pool->worklist, entry)
				send_mayday(work);
		}
		spin_unlock(&wq_mayday_lock);
	}
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

/* Pool lock held on entry and exit; dropped while creating. */
static void maybe_create_worker(struct worker_pool *pool)
{
	lockdep_assert_held(&pool->lock);
restart:
	spin_unlock_irq(&pool->lock);

	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);

	for (;;) {
		if (create_worker(pool) || !need_to_create_worker(pool))
			break;
		schedule_timeout_interruptible(CREATE_COOLDOWN);
		if (!need_to_create_worker(pool))
			break;
	}

	del_timer_sync(&pool->mayday_timer);
	spin_lock_irq(&pool->lock);
	if (need_to_create_worker(pool))
		goto restart;
}

/* Returns whether the pool lock was dropped (the caller re-checks). */
static bool manage_workers(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;

	if (pool->flags & POOL_MANAGER_ACTIVE)
		return false;

	pool->flags |= POOL_MANAGER_ACTIVE;
	pool->manager = worker;

	maybe_create_worker(pool);

	pool->manager = nullptr;
	pool->flags &= ~POOL_MANAGER_ACTIVE;
	wake_up(&wq_manager_wait);
	return true;
}

static void process_one_work(struct worker *worker, struct work_struct *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct worker_pool *pool = worker->pool;
	bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;
	struct worker *collision;
	int work_color;

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) &&
		     (int)raw_smp_processor_id() != pool->cpu);

	/* Never twice at once on one pool: defer to the worker running it. */
	collision = find_worker_executing_work(pool, work);
	if (unlikely(collision)) {
		move_linked_works(work, &collision->scheduled, nullptr);
		return;
	}

	hlist_add_head(&worker->hentry, &pool->busy_hash[busy_hash_bucket(work)]);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	work_color = get_work_color(work);

	list_del_init(&work->entry);

	if (unlikely(cpu_intensive))
		worker_set_flags(worker, WORKER_CPU_INTENSIVE);

	/* Workers outside concurrency management chain execution here. */
	if (need_more_worker(pool))
		wake_up_worker(pool);

	set_work_pool_and_clear_pending(work, pool->id);

	spin_unlock_irq(&pool->lock);

	trace_workqueue_execute_start(work);
	worker->current_func(work);
	/* The item may be freed by now: only its address is used below. */
	trace_workqueue_execute_end(work);

	if (unlikely(preempt_count())) {
		pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n"
		       "     last function: %pf\n",
		       current->comm, preempt_count(), task_pid_nr(current),
		       (void *)worker->current_func);
		dump_stack();
	}

	wq_rcu_qs();

	spin_lock_irq(&pool->lock);

	if (unlikely(cpu_intensive))
		worker_clr_flags(worker, WORKER_CPU_INTENSIVE);

	hlist_del_init(&worker->hentry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	worker->desc_valid = false;
	pwq_dec_nr_in_flight(pwq, work_color);
}

static void process_scheduled_works(struct worker *worker)
{
	while (!list_empty(&worker->scheduled)) {
		struct work_struct *work =
			list_first_entry(&worker->scheduled, struct work_struct, entry);
		process_one_work(worker, work);
	}
}

static int worker_thread(void *__worker)
{
	struct worker *worker = (struct worker *)__worker;
	struct worker_pool *pool = worker->pool;

	current->flags |= PF_WQ_WORKER;
woke_up:
	spin_lock_irq(&pool->lock);

	if (unlikely(worker->flags & WORKER_DIE)) {
		spin_unlock_irq(&pool->lock);
		WARN_ON_ONCE(!list_empty(&worker->entry));
		current->flags &= ~PF_WQ_WORKER;

		strscpy(current->comm, "kworker/dying", sizeof(current->comm));
		ida_simple_remove(&pool->worker_ida, (unsigned int)worker->id);
		worker_detach_from_pool(worker, pool);
		kfree(worker);
		return 0;
	}

	worker_leave_idle(worker);
recheck:
	if (!need_more_worker(pool))
		goto sleep;

	if (unlikely(!may_start_working(pool)) && manage_workers(worker))
		goto recheck;

	WARN_ON_ONCE(!list_empty(&worker->scheduled));

	worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);

	do {
		struct work_struct *work =
			list_first_entry(&pool->worklist, struct work_struct, entry);

		pool->watchdog_ts = jiffies;

		if (likely(!(atomic_long_read(&work->data) & WORK_STRUCT_LINKED))) {
			process_one_work(worker, work);
			if (unlikely(!list_empty(&worker->scheduled)))
				process_scheduled_works(worker);
		} else {
			move_linked_works(work, &worker->scheduled, nullptr);
			process_scheduled_works(worker);
		}
	} while (keep_working(pool));

	worker_set_flags(worker, WORKER_PREP);
sleep:
	/*
	 * The sleeping state comes before the link on the idle list: the sleep
	 * notice of a worker of this pool wakes the first idle worker without
	 * the pool lock, and after a preemption right after the link it runs
	 * here at once. Had this worker still been running, that wake-up would
	 * be lost and the queued work left with no worker awake.
	 */
	__set_current_state(TASK_INTERRUPTIBLE);
	worker_enter_idle(worker);
	if (unlikely(READ_ONCE(wq_test_idle_hook)))
		wq_test_idle_hook(worker);
	spin_unlock_irq(&pool->lock);
	schedule();
	goto woke_up;
}

static int rescuer_thread(void *__rescuer)
{
	struct worker *rescuer = (struct worker *)__rescuer;
	struct workqueue_struct *wq = rescuer->rescue_wq;
	struct list_head *scheduled = &rescuer->scheduled;
	bool should_stop;

	set_user_nice(current, RESCUER_NICE_LEVEL);
	/* WORKER_PREP stays set: a rescuer is never concurrency managed. */
	current->flags |= PF_WQ_WORKER;
repeat:
	set_current_state(TASK_INTERRUPTIBLE);

	/* Read before the list, so the list is always empty when leaving. */
	should_stop = kthread_should_stop();

	spin_lock_irq(&wq_mayday_lock);

	while (!list_empty(&wq->maydays)) {
		struct pool_workqueue *pwq =
			list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
		struct worker_pool *pool = pwq->pool;
		struct work_struct *work, *n;
		bool first = true;

		__set_current_state(TASK_RUNNING);
		list_del_init(&pwq->mayday_node);

		spin_unlock_irq(&wq_mayday_lock);

		worker_attach_to_pool(rescuer, pool);

		spin_lock_irq(&pool->lock);
		rescuer->pool = pool;

		WARN_ON_ONCE(!list_empty(scheduled));
		list_for_each_entry_safe(work, n, &pool->worklist, entry) {
			if (get_work_pwq(work) == pwq) {
				if (first)
					pool->watchdog_ts = jiffies;
				move_linked_works(work, scheduled, &n);
			}
			first = false;
		}

		if (!list_empty(scheduled)) {
			process_scheduled_works(rescuer);

			/*
			 * Still stuck: serve the link again at once, so work it
			 * queued itself need not wait for the next mayday.
			 */
			if (need_to_create_worker(pool)) {
				spin_lock(&wq_mayday_lock);
				if (list_empty(&pwq->mayday_node)) {
					get_pwq(pwq);
					list_add_tail(&pwq->mayday_node, &wq->maydays);
				}
				spin_unlock(&wq_mayday_lock);
			}
		}

		/* The reference taken by the mayday. */
		put_pwq(pwq);

		if (need_more_worker(pool))
			wake_up_worker(pool);

		rescuer->pool = nullptr;
		spin_unlock_irq(&pool->lock);

		worker_detach_from_pool(rescuer, pool);

		spin_lock_irq(&wq_mayday_lock);
	}

	spin_unlock_irq(&wq_mayday_lock);

	if (should_stop) {
		__set_current_state(TASK_RUNNING);
		current->flags &= ~PF_WQ_WORKER;
		return 0;
	}

	WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
	schedule();
	goto repeat;
}

extern "C" struct work_struct *current_work(void)
{
	struct worker *worker = current_wq_worker();

	return worker ? worker->current_work : nullptr;
}

extern "C" bool current_is_workqueue_rescuer(void)
{
	struct worker *worker = current_wq_worker();

	return worker && worker->rescue_wq;
}

/* ---- Flushing ---- */

static void check_flush_dependency(struct workqueue_struct *target_wq, struct work_struct *target_work)
{
	work_func_t target_func = target_work ? target_work->func : nullptr;
	struct worker *worker;

	if (target_wq->flags & WQ_MEM_RECLAIM)
		return;

	worker = current_wq_worker();

	WARN_ONCE(current->flags & PF_MEMALLOC,
		  "workqueue: PF_MEMALLOC task %d(%s) is flushing !WQ_MEM_RECLAIM %s:%pf",
		  task_pid_nr(current), current->comm, target_wq->name, (void *)target_func);
	WARN_ONCE(worker && ((worker->current_pwq->wq->flags & (WQ_MEM_RECLAIM | __WQ_LEGACY)) ==
			     WQ_MEM_RECLAIM),
		  "workqueue: WQ_MEM_RECLAIM %s:%pf is flushing !WQ_MEM_RECLAIM %s:%pf",
		  worker ? worker->current_pwq->wq->name : "", worker ? (void *)worker->current_func : nullptr,
		  target_wq->name, (void *)target_func);
}

struct wq_barrier {
	struct work_struct work;
	struct completion done;
	struct task_struct *task;
};

static void wq_barrier_func(struct work_struct *work)
{
	struct wq_barrier *barr = container_of(work, struct wq_barrier, work);

	complete(&barr->done);
}

/* Pool lock held. */
static void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr,
			      struct work_struct *target, struct worker *worker)
{
	struct list_head *head;
	unsigned int linked = 0;

	lockdep_assert_held(&pwq->pool->lock);

	INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
	__set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&barr->work));
	init_completion(&barr->done);
	barr->task = current;

	if (worker) {
		head = worker->scheduled.next;
	} else {
		unsigned long *bits = work_data_bits(target);

		head = target->entry.next;
		linked = *bits & WORK_STRUCT_LINKED;
		__set_bit(WORK_STRUCT_LINKED_BIT, bits);
	}

	insert_work(pwq, &barr->work, head, work_color_to_flags(WORK_NO_COLOR) | linked);
}

/* Mutex held. Arms the links for a flush colour and/or moves their work colour. */
static bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
	bool wait = false;
	struct pool_workqueue *pwq;

	lockdep_assert_held(&wq->mutex);

	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}

	for_each_pwq(pwq, wq) {
		PoolLock guard(pwq->pool);

		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
	}

	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);

	return wait;
}

extern "C" void flush_workqueue(struct workqueue_struct *wq)
{
	struct wq_flusher this_flusher;
	int next_color;

	INIT_LIST_HEAD(&this_flusher.list);
	this_flusher.flush_color = -1;
	init_completion(&this_flusher.done);

	mutex_lock(&wq->mutex);

	next_color = work_next_color(wq->work_color);

	if (next_color != wq->flush_color) {
		/* A colour is free: take the current one and advance. */
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;

		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				goto out_unlock;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		/* Every colour is in flight: wait for one to be freed. */
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}

	check_flush_dependency(wq, nullptr);

	mutex_unlock(&wq->mutex);

	wait_for_completion(&this_flusher.done);

	/* Only the first flusher goes on, cascading to the next ones. */
	if (READ_ONCE(wq->first_flusher) != &this_flusher)
		return;

	mutex_lock(&wq->mutex);

	if (wq->first_flusher != &this_flusher)
		goto out_unlock;

	wq->first_flusher = nullptr;

	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

	for (;;) {
		struct wq_flusher *next, *tmp;

		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}

		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) &&
			     wq->flush_color != work_next_color(wq->work_color));

		wq->flush_color = work_next_color(wq->flush_color);

		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}

		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}

		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);

		list_del_init(&next->list);
		wq->first_flusher = next;

		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;

		wq->first_flusher = nullptr;
	}

out_unlock:
	mutex_unlock(&wq->mutex);
}

extern "C" void drain_workqueue(struct workqueue_struct *wq)
{
	unsigned int flush_cnt = 0;
	struct pool_workqueue *pwq;

	mutex_lock(&wq->mutex);
	if (!wq->nr_drainers++)
		wq->flags |= __WQ_DRAINING;
	mutex_unlock(&wq->mutex);
reflush:
	flush_workqueue(wq);

	mutex_lock(&wq->mutex);

	for_each_pwq(pwq, wq) {
		bool drained;

		{
			PoolLock guard(pwq->pool);
			drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
		}
		if (drained)
			continue;

		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n",
				wq->name, flush_cnt);

		mutex_unlock(&wq->mutex);
		goto reflush;
	}

	if (!--wq->nr_drainers)
		wq->flags &= ~__WQ_DRAINING;
	mutex_unlock(&wq->mutex);
}

static bool start_flush_work(struct work_struct *work, struct wq_barrier *barr)
{
	struct worker *worker = nullptr;
	struct worker_pool *pool;
	struct pool_workqueue *pwq;
	unsigned long flags;

	rcu_read_lock();
	pool = get_work_pool(work);
	if (!pool) {
		rcu_read_unlock();
		return false;
	}

	pool_lock(pool, &flags);
	pwq = get_work_pwq(work);
	if (pwq) {
		if (unlikely(pwq->pool != pool))
			goto already_gone;
	} else {
		worker = find_worker_executing_work(pool, work);
		if (!worker)
			goto already_gone;
		pwq = worker->current_pwq;
	}

	check_flush_dependency(pwq->wq, work);

	insert_wq_barrier(pwq, barr, work, worker);
	pool_unlock(pool, flags);
	rcu_read_unlock();
	return true;
already_gone:
	pool_unlock(pool, flags);
	rcu_read_unlock();
	return false;
}

static bool __flush_work(struct work_struct *work)
{
	struct wq_barrier barr;

	if (start_flush_work(work, &barr)) {
		wait_for_completion(&barr.done);
		destroy_work_on_stack(&barr.work);
		return true;
	}
	return false;
}

extern "C" bool flush_work(struct work_struct *work)
{
	return __flush_work(work);
}

extern "C" bool flush_delayed_work(struct delayed_work *dwork)
{
	/*
	 * A timer deleted while pending hands its pending bit to us: nobody
	 * else queues the item meanwhile, so the wait for a running timer
	 * callback can happen outside pendingb_lock.
	 */
	if (del_timer_sync(&dwork->timer)) {
		unsigned long flags;

		pendingb_lock_irqsave(&flags);
		__queue_work(dwork->cpu, dwork->wq, &dwork->work);
		pendingb_unlock_irqrestore(flags);
	}
	return flush_work(&dwork->work);
}

/* ---- Cancelling ---- */

struct cwt_wait {
	wait_queue_t wait;
	struct work_struct *work;
};

static int cwt_wakefn(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	struct cwt_wait *cwait = container_of(wait, struct cwt_wait, wait);

	if (cwait->work != key)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

static bool __cancel_work_timer(struct work_struct *work, bool is_dwork)
{
	unsigned long flags;
	int ret;

	do {
		ret = try_to_grab_pending(work, is_dwork, &flags);
		/*
		 * Another task is cancelling: wait for it instead of spinning,
		 * which could starve it (it may flush behind us on this CPU).
		 */
		if (unlikely(ret == -ENOENT)) {
			struct cwt_wait cwait;

			init_wait(&cwait.wait);
			cwait.wait.func = cwt_wakefn;
			cwait.work = work;

			prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
			if (work_is_canceling(work))
				schedule();
			finish_wait(&cancel_waitq, &cwait.wait);
		}
	} while (unlikely(ret < 0));

	/* Nobody can queue it now, and other cancellers will wait. */
	mark_work_canceling(work);
	pendingb_unlock_irqrestore(flags);

	flush_work(work);
	clear_work_data(work);

	/* Pairs with prepare_to_wait above: a waiter sees the cleared word. */
	smp_mb();
	if (waitqueue_active(&cancel_waitq))
		__wake_up(&cancel_waitq, TASK_NORMAL, 1, work);

	return ret;
}

extern "C" bool cancel_work_sync(struct work_struct *work)
{
	return __cancel_work_timer(work, false);
}

extern "C" bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_timer(&dwork->work, true);
}

static bool __cancel_work(struct work_struct *work, bool is_dwork)
{
	unsigned long flags;
	int ret;

	do {
		ret = try_to_grab_pending(work, is_dwork, &flags);
	} while (unlikely(ret == -EAGAIN));

	if (unlikely(ret < 0))
		return false;

	set_work_pool_and_clear_pending(work, get_work_pool_id(work));
	pendingb_unlock_irqrestore(flags);
	return ret;
}

extern "C" bool cancel_work(struct work_struct *work)
{
	return __cancel_work(work, false);
}

extern "C" bool cancel_delayed_work(struct delayed_work *dwork)
{
	return __cancel_work(&dwork->work, true);
}

/* ---- Running on given CPUs ---- */

extern "C" int schedule_on_each_cpu(work_func_t func)
{
	struct work_struct *works;
	int cpu;

	works = alloc_percpu(struct work_struct);
	if (!works)
		return -ENOMEM;

	get_online_cpus();

	for_each_online_cpu(cpu) {
		struct work_struct *work = per_cpu_ptr(works, cpu);

		INIT_WORK(work, func);
		schedule_work_on(cpu, work);
	}

	for_each_online_cpu(cpu)
		flush_work(per_cpu_ptr(works, cpu));

	put_online_cpus();
	free_percpu(works);
	return 0;
}

struct work_for_cpu {
	struct work_struct work;
	long (*fn)(void *);
	void *arg;
	long ret;
};

static void work_for_cpu_fn(struct work_struct *work)
{
	struct work_for_cpu *wfc = container_of(work, struct work_for_cpu, work);

	wfc->ret = wfc->fn(wfc->arg);
}

extern "C" long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
	struct work_for_cpu wfc = { {}, fn, arg, 0 };

	INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	flush_work(&wfc.work);
	destroy_work_on_stack(&wfc.work);
	return wfc.ret;
}

/* ---- Pools ---- */

int init_worker_pool(struct worker_pool *pool)
{
	spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = NUMA_NO_NODE;
	pool->flags |= POOL_DISASSOCIATED;
	pool->watchdog_ts = jiffies;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (auto &h : pool->busy_hash)
		INIT_HLIST_HEAD(&h);

	setup_deferrable_timer(&pool->idle_timer, idle_worker_timeout, (unsigned long)pool);
	setup_timer(&pool->mayday_timer, pool_mayday_timeout, (unsigned long)pool);

	mutex_init(&pool->attach_mutex);
	INIT_LIST_HEAD(&pool->workers);

	ida_init(&pool->worker_ida);
	pool->hash_node.next = nullptr;
	pool->hash_node.pprev = nullptr;
	pool->refcnt = 1;

	pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
	if (!pool->attrs)
		return -ENOMEM;
	return 0;
}

void rcu_free_wq(struct callback_head *rcu)
{
	struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);

	if (!(wq->flags & WQ_UNBOUND)) {
		/*
		 * The per-CPU links are still on the queue's list: take them off
		 * before both go, so that no freed object is left linked (no
		 * reader can walk the list any more, a grace period has passed).
		 */
		struct pool_workqueue *pwq, *next;

		list_for_each_entry_safe(pwq, next, &wq->pwqs, pwqs_node)
			list_del(&pwq->pwqs_node);
		free_percpu(wq->cpu_pwqs);
	} else
		free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq->rescuer);
	kfree(wq);
}

/* ---- Links ---- */

static bool wq_system_freezing(struct workqueue_struct *wq)
{
	return (wq->flags & WQ_FREEZABLE) && workqueue_freezing;
}

/* wq->mutex held. */
static void pwq_adjust_max_active(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;
	bool freezable = wq->flags & WQ_FREEZABLE;

	lockdep_assert_held(&pwq->wq->mutex);

	if (!freezable && pwq->max_active == wq->saved_max_active)
		return;

	PoolLock guard(pwq->pool);

	if (!wq_system_freezing(wq)) {
		pwq->max_active = wq->saved_max_active;
		while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
			pwq_activate_first_delayed(pwq);
		wake_up_worker(pwq->pool);
	} else {
		pwq->max_active = 0;
	}
}

void init_pwq(struct pool_workqueue *pwq, struct workqueue_struct *wq, struct worker_pool *pool)
{
	BUG_ON((unsigned long)pwq & WORK_STRUCT_FLAG_MASK);

	memset(pwq, 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->delayed_works);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

/* wq->mutex held. */
void link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue_struct *wq = pwq->wq;

	lockdep_assert_held(&pwq->wq->mutex);

	if (!list_empty(&pwq->pwqs_node))
		return;
	pwq->work_color = wq->work_color;
	pwq_adjust_max_active(pwq);
	list_add_rcu(&pwq->pwqs_node, &wq->pwqs);
}

static int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
	bool highpri = wq->flags & WQ_HIGHPRI;
	int cpu, ret;

	if (!(wq->flags & WQ_UNBOUND)) {
		wq->cpu_pwqs = (struct pool_workqueue *)__alloc_percpu(
			sizeof(struct pool_workqueue), alignof(struct pool_workqueue));
		if (!wq->cpu_pwqs)
			return -ENOMEM;

		for_each_possible_cpu(cpu) {
			struct pool_workqueue *pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
			struct worker_pool *cpu_pools = per_cpu(cpu_worker_pools, cpu);

			init_pwq(pwq, wq, &cpu_pools[highpri]);

			mutex_lock(&wq->mutex);
			link_pwq(pwq);
			mutex_unlock(&wq->mutex);
		}
		return 0;
	}

	if (wq->flags & __WQ_ORDERED) {
		ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
		/* An ordered queue has exactly one link. */
		WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node ||
			      wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
	} else {
		ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
	}
	return ret;
}

static int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	int lim = flags & WQ_UNBOUND ? WQ_UNBOUND_MAX_ACTIVE : (int)WQ_MAX_ACTIVE;

	if (max_active < 1 || max_active > lim)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, lim);
	return clamp(max_active, 1, lim);
}

static int init_rescuer(struct workqueue_struct *wq)
{
	struct worker *rescuer = alloc_worker(NUMA_NO_NODE);

	if (!rescuer)
		return -ENOMEM;

	rescuer->rescue_wq = wq;
	rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
	if (IS_ERR(rescuer->task)) {
		int ret = (int)PTR_ERR(rescuer->task);

		kfree(rescuer);
		return ret;
	}
	wq->rescuer = rescuer;
	kthread_bind_mask(rescuer->task, cpu_possible_mask);
	wake_up_process(rescuer->task);
	return 0;
}

extern "C" struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags,
							   int max_active, void *key,
							   const char *lock_name, ...)
{
	size_t tbl_size = 0;
	va_list args;
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;
	bool need_rescuer;

	(void)key;
	(void)lock_name;

	/* Unbound with one active item is ordered. */
	if ((flags & WQ_UNBOUND) && max_active == 1)
		flags |= __WQ_ORDERED;

	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	if (flags & WQ_UNBOUND)
		tbl_size = (size_t)nr_node_ids * sizeof(wq->numa_pwq_tbl[0]);

	wq = (struct workqueue_struct *)kzalloc(sizeof(*wq) + tbl_size, GFP_KERNEL);
	if (!wq)
		return nullptr;

	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
		if (!wq->unbound_attrs)
			goto err_free_wq;
	}

	va_start(args, lock_name);
	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);

	max_active = max_active ?: WQ_DFL_ACTIVE;
	max_active = wq_clamp_max_active(max_active, flags, wq->name);

	wq->flags = flags;
	wq->saved_max_active = max_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	/*
	 * The links are made and the queue is listed in one section under CPU
	 * hotplug exclusion and wq_pool_mutex: a CPU coming or going, a change
	 * of the unbound CPU mask or a freeze in between would otherwise miss
	 * the queue and leave it with links for the state before.
	 */
	get_online_cpus();
	mutex_lock(&wq_pool_mutex);
	if (alloc_and_link_pwqs(wq) < 0) {
		mutex_unlock(&wq_pool_mutex);
		put_online_cpus();
		goto err_free_wq;
	}

	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);

	list_add_tail_rcu(&wq->list, &workqueues);
	/* Before workers exist (early start-up) the rescuer waits for init_workqueues. */
	need_rescuer = (flags & WQ_MEM_RECLAIM) && wq_workers_ready;
	mutex_unlock(&wq_pool_mutex);
	put_online_cpus();

	if (need_rescuer && init_rescuer(wq) < 0)
		goto err_destroy;

	if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq))
		goto err_destroy;

	return wq;

err_free_wq:
	free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq);
	return nullptr;
err_destroy:
	destroy_workqueue(wq);
	return nullptr;
}

/*
 * Whether a worker is still finishing an item of this link. A flush_work()
 * waiter is released by its barrier while the worker still holds the
 * barrier's reference on the link; the worker drops it under the pool lock
 * as it retires the item.
 */
static bool pwq_has_running_work(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	PoolLock guard(pool);

	for (auto &bucket : pool->busy_hash) {
		struct worker *worker;

		hlist_for_each_entry(worker, &bucket, hentry)
			if (worker->current_pwq == pwq)
				return true;
	}
	return false;
}

/* Waits until no worker is retiring an item of the drained queue. */
static void wait_for_retiring_work(struct workqueue_struct *wq)
{
	for (;;) {
		struct pool_workqueue *pwq;
		bool busy = false;

		mutex_lock(&wq->mutex);
		for_each_pwq(pwq, wq)
			busy = busy || pwq_has_running_work(pwq);
		mutex_unlock(&wq->mutex);
		if (!busy)
			return;
		schedule_timeout_uninterruptible(1);
	}
}

extern "C" void destroy_workqueue(struct workqueue_struct *wq)
{
	struct pool_workqueue *pwq;
	int node;

	drain_workqueue(wq);

	/*
	 * A rescuer may still hold references on links it has just served:
	 * stop it before the links are checked, or a queue whose items were
	 * rescued a moment ago would be refused (and leaked) as busy.
	 */
	if (wq->rescuer) {
		struct worker *rescuer = wq->rescuer;

		spin_lock_irq(&wq_mayday_lock);
		wq->rescuer = nullptr;
		spin_unlock_irq(&wq_mayday_lock);

		kthread_stop(rescuer->task);
		kfree(rescuer);
	}

	/*
	 * A queue destroyed right after a flush of one of its items must not
	 * be refused (and leaked) as busy for the barrier reference its worker
	 * is about to drop.
	 */
	wait_for_retiring_work(wq);

	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq) {
		int i;

		for (i = 0; i < WORK_NR_COLORS; i++) {
			if (WARN_ON(pwq->nr_in_flight[i])) {
				mutex_unlock(&wq->mutex);
				return;
			}
		}

		if (WARN_ON((pwq != wq->dfl_pwq) && (pwq->refcnt > 1)) ||
		    WARN_ON(pwq->nr_active) || WARN_ON(!list_empty(&pwq->delayed_works))) {
			mutex_unlock(&wq->mutex);
			return;
		}
	}
	mutex_unlock(&wq->mutex);

	mutex_lock(&wq_pool_mutex);
	list_del_rcu(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	workqueue_sysfs_unregister(wq);

	if (!(wq->flags & WQ_UNBOUND)) {
		call_rcu(&wq->rcu, rcu_free_wq);
	} else {
		/* The queue goes with its last link, once that has released. */
		for_each_node(node) {
			pwq = wq->numa_pwq_tbl[node];
			RCU_INIT_POINTER(wq->numa_pwq_tbl[node], nullptr);
			put_pwq_unlocked(pwq);
		}
		pwq = wq->dfl_pwq;
		wq->dfl_pwq = nullptr;
		put_pwq_unlocked(pwq);
	}
}

extern "C" void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
	struct pool_workqueue *pwq;

	if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
		return;

	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);

	mutex_lock(&wq->mutex);
	wq->flags &= ~__WQ_ORDERED;
	wq->saved_max_active = max_active;
	for_each_pwq(pwq, wq)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
}

/* ---- Worker descriptions and the state dump ---- */

extern "C" void set_worker_desc(const char *fmt, ...)
{
	struct worker *worker = current_wq_worker();
	va_list args;

	if (worker) {
		va_start(args, fmt);
		vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
		va_end(args);
		worker->desc_valid = true;
	}
}

extern "C" void print_worker_info(const char *log_lvl, struct task_struct *task)
{
	work_func_t fn = nullptr;
	char name[WQ_NAME_LEN] = {};
	char desc[WORKER_DESC_LEN] = {};
	struct pool_workqueue *pwq = nullptr;
	struct workqueue_struct *wq = nullptr;
	bool desc_valid = false;
	struct worker *worker;

	if (!(task->flags & PF_WQ_WORKER))
		return;

	/* Any of these may be going away: read each one fault-tolerantly. */
	worker = (struct worker *)kthread_probe_data(task);
	if (!worker)
		return;

	probe_kernel_read(&fn, &worker->current_func, sizeof(fn));
	probe_kernel_read(&pwq, &worker->current_pwq, sizeof(pwq));
	if (pwq)
		probe_kernel_read(&wq, &pwq->wq, sizeof(wq));
	if (wq)
		probe_kernel_read(name, wq->name, sizeof(name) - 1);

	probe_kernel_read(&desc_valid, &worker->desc_valid, sizeof(desc_valid));
	if (desc_valid)
		probe_kernel_read(desc, worker->desc, sizeof(desc) - 1);

	if (fn || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %pf", log_lvl, name, (void *)fn);
		if (desc[0])
			pr_cont(" (%s)", desc);
		pr_cont("\n");
	}
}

static void pr_cont_pool_info(struct worker_pool *pool)
{
	pr_cont(" cpus=%*pbl", nr_cpumask_bits, cpumask_bits(pool->attrs->cpumask));
	if (pool->node != NUMA_NO_NODE)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

static void pr_cont_work(bool comma, struct work_struct *work)
{
	if (work->func == wq_barrier_func) {
		struct wq_barrier *barr = container_of(work, struct wq_barrier, work);

		pr_cont("%s BAR(%d)", comma ? "," : "", task_pid_nr(barr->task));
	} else {
		pr_cont("%s %pf", comma ? "," : "", (void *)work->func);
	}
}

/* Pool lock held. */
static void show_pwq(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	struct work_struct *work;
	struct worker *worker;
	bool has_in_flight = false, has_pending = false;
	int bkt;

	lockdep_assert_held(&pwq->pool->lock);

	pr_info("  pwq %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" active=%d/%d%s\n", pwq->nr_active, pwq->max_active,
		!list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	for (bkt = 0; bkt < (1 << BUSY_WORKER_HASH_ORDER); bkt++) {
		hlist_for_each_entry(worker, &pool->busy_hash[bkt], hentry) {
			if (worker->current_pwq == pwq) {
				has_in_flight = true;
				break;
			}
		}
		if (has_in_flight)
			break;
	}
	if (has_in_flight) {
		bool comma = false;

		pr_info("    in-flight:");
		for (bkt = 0; bkt < (1 << BUSY_WORKER_HASH_ORDER); bkt++) {
			hlist_for_each_entry(worker, &pool->busy_hash[bkt], hentry) {
				if (worker->current_pwq != pwq)
					continue;

				pr_cont("%s %d%s:%pf", comma ? "," : "", task_pid_nr(worker->task),
					worker == pwq->wq->rescuer ? "(RESCUER)" : "",
					(void *)worker->current_func);
				list_for_each_entry(work, &worker->scheduled, entry)
					pr_cont_work(false, work);
				comma = true;
			}
		}
		pr_cont("\n");
	}

	list_for_each_entry(work, &pool->worklist, entry) {
		if (get_work_pwq(work) == pwq) {
			has_pending = true;
			break;
		}
	}
	if (has_pending) {
		bool comma = false;

		pr_info("    pending:");
		list_for_each_entry(work, &pool->worklist, entry) {
			if (get_work_pwq(work) != pwq)
				continue;
			pr_cont_work(comma, work);
			comma = !(atomic_long_read(&work->data) & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}

	if (!list_empty(&pwq->delayed_works)) {
		bool comma = false;

		pr_info("    delayed:");
		list_for_each_entry(work, &pwq->delayed_works, entry) {
			pr_cont_work(comma, work);
			comma = !(atomic_long_read(&work->data) & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}
}

static int show_pool_cb(int id, void *p, void *data)
{
	struct worker_pool *pool = (struct worker_pool *)p;
	struct worker *worker;
	bool first = true;

	(void)id;
	(void)data;
	{
		PoolLock guard(pool);

		if (pool->nr_workers == pool->nr_idle)
			return 0;

		pr_info("pool %d:", pool->id);
		pr_cont_pool_info(pool);
		pr_cont(" hung=%us workers=%d",
			jiffies_to_msecs(jiffies - pool->watchdog_ts) / 1000, pool->nr_workers);
		if (pool->manager)
			pr_cont(" manager: %d", task_pid_nr(pool->manager->task));
		list_for_each_entry(worker, &pool->idle_list, entry) {
			pr_cont(" %s%d", first ? "idle: " : "", task_pid_nr(worker->task));
			first = false;
		}
		pr_cont("\n");
	}
	/* A long dump must not look like a lockup. */
	touch_nmi_watchdog();
	return 0;
}

extern "C" void show_workqueue_state(void)
{
	struct workqueue_struct *wq;

	rcu_read_lock();

	pr_info("Showing busy workqueues and worker pools:\n");

	list_for_each_entry_rcu(wq, &workqueues, list) {
		struct pool_workqueue *pwq;
		bool idle = true;

		for_each_pwq(pwq, wq) {
			if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
				idle = false;
				break;
			}
		}
		if (idle)
			continue;

		pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);

		for_each_pwq(pwq, wq) {
			PoolLock guard(pwq->pool);
			if (pwq->nr_active || !list_empty(&pwq->delayed_works))
				show_pwq(pwq);
		}
	}

	idr_for_each(&worker_pool_idr, show_pool_cb, nullptr);

	rcu_read_unlock();
}

/* ---- CPU hotplug ---- */

static void wq_unbind_fn(struct work_struct *work)
{
	int cpu = (int)smp_processor_id();
	struct worker_pool *pool;
	struct worker *worker;

	(void)work;
	for_each_cpu_worker_pool(pool, cpu) {
		mutex_lock(&pool->attach_mutex);
		spin_lock_irq(&pool->lock);

		list_for_each_entry(worker, &pool->workers, node)
			worker->flags |= WORKER_UNBOUND;
		pool->flags |= POOL_DISASSOCIATED;

		spin_unlock_irq(&pool->lock);
		mutex_unlock(&pool->attach_mutex);

		/*
		 * Every later notice sees the new flags; one under way on this
		 * CPU cannot be preempted, so none is half done once this runs.
		 */
		schedule();

		/* From now on the pool behaves like an unbound one. */
		atomic_set(&pool->nr_running, 0);

		spin_lock_irq(&pool->lock);
		wake_up_worker(pool);
		spin_unlock_irq(&pool->lock);
	}
}

/* attach_mutex held. */
static void rebind_workers(struct worker_pool *pool)
{
	struct worker *worker;

	lockdep_assert_held(&pool->attach_mutex);

	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, pool->attrs->cpumask) < 0);

	PoolLock guard(pool);

	if (!(pool->flags & POOL_DISASSOCIATED))
		return;
	pool->flags &= ~POOL_DISASSOCIATED;

	list_for_each_entry(worker, &pool->workers, node) {
		unsigned int worker_flags = worker->flags;

		/* An idle worker is woken so that it moves to the CPU now. */
		if (worker_flags & WORKER_IDLE)
			wake_up_process(worker->task);

		WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
		worker_flags |= WORKER_REBOUND;
		worker_flags &= ~WORKER_UNBOUND;
		WRITE_ONCE(worker->flags, worker_flags);
	}
}

extern "C" int workqueue_prepare_cpu(unsigned int cpu)
{
	struct worker_pool *pool;

	for_each_cpu_worker_pool(pool, (int)cpu) {
		if (pool->nr_workers)
			continue;
		if (!create_worker(pool))
			return -ENOMEM;
	}
	return 0;
}

extern "C" int workqueue_online_cpu(unsigned int cpu)
{
	struct worker_pool *pool;
	struct workqueue_struct *wq;
	int pi;

	mutex_lock(&wq_pool_mutex);

	idr_for_each_entry(&worker_pool_idr, pool, pi) {
		mutex_lock(&pool->attach_mutex);

		if (pool->cpu == (int)cpu)
			rebind_workers(pool);
		else if (pool->cpu < 0)
			restore_unbound_workers_cpumask(pool, (int)cpu);

		mutex_unlock(&pool->attach_mutex);
	}

	list_for_each_entry(wq, &workqueues, list)
		wq_update_unbound_numa(wq, (int)cpu, true);

	mutex_unlock(&wq_pool_mutex);
	return 0;
}

extern "C" int workqueue_offline_cpu(unsigned int cpu)
{
	struct work_struct unbind_work;
	struct workqueue_struct *wq;

	INIT_WORK_ONSTACK(&unbind_work, wq_unbind_fn);
	queue_work_on((int)cpu, system_highpri_wq, &unbind_work);

	mutex_lock(&wq_pool_mutex);
	list_for_each_entry(wq, &workqueues, list)
		wq_update_unbound_numa(wq, (int)cpu, false);
	mutex_unlock(&wq_pool_mutex);

	flush_work(&unbind_work);
	destroy_work_on_stack(&unbind_work);
	return 0;
}

/* ---- Freezing ---- */

extern "C" void freeze_workqueues_begin(void)
{
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);

	WARN_ON_ONCE(workqueue_freezing);
	workqueue_freezing = true;

	list_for_each_entry(wq, &workqueues, list) {
		mutex_lock(&wq->mutex);
		for_each_pwq(pwq, wq)
			pwq_adjust_max_active(pwq);
		mutex_unlock(&wq->mutex);
	}

	mutex_unlock(&wq_pool_mutex);
}

extern "C" bool freeze_workqueues_busy(void)
{
	bool busy = false;
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);

	WARN_ON_ONCE(!workqueue_freezing);

	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		rcu_read_lock();
		for_each_pwq(pwq, wq) {
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active) {
				busy = true;
				rcu_read_unlock();
				goto out_unlock;
			}
		}
		rcu_read_unlock();
	}
out_unlock:
	mutex_unlock(&wq_pool_mutex);
	return busy;
}

extern "C" void thaw_workqueues(void)
{
	struct workqueue_struct *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);

	if (!workqueue_freezing)
		goto out_unlock;

	workqueue_freezing = false;

	list_for_each_entry(wq, &workqueues, list) {
		mutex_lock(&wq->mutex);
		for_each_pwq(pwq, wq)
			pwq_adjust_max_active(pwq);
		mutex_unlock(&wq->mutex);
	}
out_unlock:
	mutex_unlock(&wq_pool_mutex);
}

/* ---- Start-up ---- */

/*
 * Pools, attributes and the system work queues, early in start_kernel:
 * work may be queued from then on, and runs once init_workqueues has
 * created the workers.
 */
extern "C" void __init workqueue_init_early(void)
{
	int std_nice[NR_STD_WORKER_POOLS] = { 0, HIGHPRI_NICE_LEVEL };
	int i, cpu;

	cpumask_copy(wq_unbound_cpumask, cpu_possible_mask);

	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue),
				      alignof(struct pool_workqueue), SLAB_PANIC, nullptr);
	BUG_ON(!pwq_cache);

	wq_numa_init();

	for_each_possible_cpu(cpu) {
		struct worker_pool *pool;

		i = 0;
		for_each_cpu_worker_pool(pool, cpu) {
			BUG_ON(init_worker_pool(pool));
			pool->cpu = cpu;
			cpumask_copy(pool->attrs->cpumask, cpumask_of(cpu));
			pool->attrs->nice = std_nice[i++];
			pool->node = cpu_to_node(cpu);

			mutex_lock(&wq_pool_mutex);
			BUG_ON(worker_pool_assign_id(pool));
			mutex_unlock(&wq_pool_mutex);
		}
	}

	for (i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct workqueue_attrs *attrs;

		BUG_ON(!(attrs = alloc_workqueue_attrs(GFP_KERNEL)));
		attrs->nice = std_nice[i];
		unbound_std_wq_attrs[i] = attrs;

		/* An ordered queue has one link for all nodes. */
		BUG_ON(!(attrs = alloc_workqueue_attrs(GFP_KERNEL)));
		attrs->nice = std_nice[i];
		attrs->no_numa = true;
		ordered_wq_attrs[i] = attrs;
	}

	system_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_UNBOUND_MAX_ACTIVE);
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
	       !system_freezable_wq || !system_power_efficient_wq ||
	       !system_freezable_power_efficient_wq);

	wq_pools_ready = true;
}

/* The first workers of the online CPUs, the unbound pools' and the rescuers. */
extern "C" int __init init_workqueues(void)
{
	struct workqueue_struct *wq;
	struct worker_pool *pool;
	int cpu, id;

	BUG_ON(!wq_pools_ready);

	mutex_lock(&wq_pool_mutex);

	for_each_online_cpu(cpu) {
		for_each_cpu_worker_pool(pool, cpu) {
			pool->flags &= ~POOL_DISASSOCIATED;
			BUG_ON(!create_worker(pool));
		}
	}

	idr_for_each_entry(&worker_pool_idr, pool, id) {
		if (pool->cpu < 0)
			BUG_ON(!create_worker(pool));
	}

	wq_workers_ready = true;

	list_for_each_entry(wq, &workqueues, list)
		if (wq->flags & WQ_MEM_RECLAIM)
			BUG_ON(init_rescuer(wq));

	mutex_unlock(&wq_pool_mutex);

	/* Before the secondary CPUs start: they come up through these. */
	BUG_ON(cpuhp_setup_state_nocalls(CPUHP_WORKQUEUE_PREP, "workqueue:prepare",
					 workqueue_prepare_cpu, nullptr) < 0);
	BUG_ON(cpuhp_setup_state_nocalls(CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online",
					 workqueue_online_cpu, workqueue_offline_cpu) < 0);
	return 0;
}
early_initcall(init_workqueues);
