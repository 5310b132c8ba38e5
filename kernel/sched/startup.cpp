/*
 * Scheduler start-up, its boot options, the read-only queries other
 * subsystems use, the task dump, and preemption-notifier registration.
 */
#include "sched.h"
#include "task_group.h"
#include "autogroup.h"
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <asm/mmu_context.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/string.h>
#include <varno/rcupdate.h>
#include <varno/wait.h>
#include <varno/sched/policy.h>
#include <varno/sched/loadavg.h>
#include <asm/kdebug.h>
#include <varno/sched/debug.h>
#include <varno/nmi.h>
#include <varno/smpboot.h>
#include <varno/workqueue.h>
#include <asm/kdebug.h>

extern "C" {
int scheduler_running;
int sched_debug_enabled;
bool __sched_schedstats __initdata;
extern wait_queue_head_t bit_wait_table[256];
extern atomic_t preempt_notifier_key;
}


static int __init sched_debug_setup(char *str)
{
	sched_debug_enabled = 1;
	return 0;
}
early_param("sched_debug", sched_debug_setup);

static int __init setup_schedstats(char *str)
{
	if (!str)
		goto bad;
	if (!strcmp(str, "enable")) {
		__sched_schedstats = true;
		return 1;
	}
	if (!strcmp(str, "disable")) {
		__sched_schedstats = false;
		return 1;
	}
bad:
	pr_warn("Unable to parse schedstats=\n");
	return 0;
}
__setup("schedstats=", setup_schedstats);

/*
 * Sleep profiling needs the statistics: switches them on. Also reached at
 * run time (/sys/kernel/profiling), so it sets the run-time switch, never
 * the boot option's flag, which is init data.
 */
extern "C" void force_schedstat_enabled(void)
{
	if (!schedstat_on()) {
		pr_info("kernel profiling enabled schedstats, disable via kernel.sched_schedstats.\n");
		sched_schedstats_enabled = 1;
	}
}

static u64 rt_bandwidth_ns(long usecs)
{
	return usecs < 0 ? ~0ULL : (u64)usecs * 1000ULL;
}

extern "C" void __init sched_init(void)
{
	int i;

	for (i = 0; i < 256; i++)
		init_waitqueue_head(&bit_wait_table[i]);


	init_rt_bandwidth(&def_rt_bandwidth, rt_bandwidth_ns(sysctl_sched_rt_period),
			  rt_bandwidth_ns(sysctl_sched_rt_runtime));
	init_dl_bandwidth(&def_dl_bandwidth, rt_bandwidth_ns(sysctl_sched_rt_period),
			  rt_bandwidth_ns(sysctl_sched_rt_runtime));

	init_defrootdomain();


	for_each_possible_cpu(i) {
		struct rq *rq = cpu_rq(i);

		raw_spin_lock_init(&rq->lock);
		rq->nr_running = 0;
		rq->calc_load_active = 0;
		rq->calc_load_update = jiffies + LOAD_FREQ;
		init_cfs_rq(&rq->cfs);
		init_rt_rq(&rq->rt);
		init_dl_rq(&rq->dl);
		INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
		rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
		for (unsigned long &load : rq->cpu_load)
			load = 0;
		rq->sd = nullptr;
		rq->rd = nullptr;
		rq->cpu_capacity = rq->cpu_capacity_orig = SCHED_CAPACITY_SCALE;
		rq->balance_callback = nullptr;
		rq->active_balance = 0;
		rq->next_balance = jiffies;
		rq->push_cpu = 0;
		rq->cpu = i;
		rq->online = 0;
		rq->idle_stamp = 0;
		rq->avg_idle = 2 * (u64)sysctl_sched_migration_cost;
		rq->max_idle_balance_cost = sysctl_sched_migration_cost;
		INIT_LIST_HEAD(&rq->cfs_tasks);
		rq_attach_root(rq, &def_root_domain);
		rq->last_load_update_tick = jiffies;
		rq->nohz_flags = 0;
		init_rq_hrtick(rq);
		init_llist_head(&rq->wake_list);
		atomic_set(&rq->nr_iowait, 0);
	}

	/* The root group's queues on every processor are the run queues' own. */
	init_root_task_group();
	init_task.sched_task_group = &root_task_group;
	autogroup_init(&init_task);

	set_load_weight(&init_task);
	RB_CLEAR_NODE(&init_task.pushable_dl_tasks);
	plist_node_init(&init_task.pushable_tasks, MAX_PRIO);

	/* The boot task runs on the kernel's address space, as a borrower. */
	mmgrab(&init_mm);
	enter_lazy_tlb(&init_mm, current);

	/* The boot task becomes this processor's idle task; it runs on until the idle loop. */
	init_idle(current, smp_processor_id());

	calc_load_update = jiffies + LOAD_FREQ;

	cpumask_clear(&sched_domains_tmpmask);
	idle_thread_set_boot_cpu();
	this_rq()->age_stamp = sched_clock_cpu(smp_processor_id());

	init_sched_fair_class();
	init_sched_rt_class();

	if (__sched_schedstats)
		sched_schedstats_enabled = 1;

	scheduler_running = 1;
}

/* ---- Queries ---- */

extern "C" unsigned long nr_running(void)
{
	unsigned long sum = 0;
	int i;
	for_each_online_cpu(i)
		sum += READ_ONCE(cpu_rq(i)->nr_running);
	return sum;
}

extern "C" unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	int i;
	for_each_possible_cpu(i)
		sum += READ_ONCE(cpu_rq(i)->nr_switches);
	return sum;
}

extern "C" unsigned long nr_iowait(void)
{
	unsigned long sum = 0;
	int i;
	for_each_possible_cpu(i)
		sum += (unsigned long)atomic_read(&cpu_rq(i)->nr_iowait);
	return sum;
}

extern "C" unsigned long nr_iowait_cpu(int cpu)
{
	return (unsigned long)atomic_read(&cpu_rq(cpu)->nr_iowait);
}

extern "C" void get_iowait_load(unsigned long *nr_waiters, unsigned long *load)
{
	struct rq *rq = this_rq();
	*nr_waiters = (unsigned long)atomic_read(&rq->nr_iowait);
	*load = rq->load.weight;
}

extern "C" unsigned long long task_sched_runtime(struct task_struct *p)
{
	if (!READ_ONCE(p->on_cpu) || !task_on_rq_queued(p))
		return p->se.sum_exec_runtime;

	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	if (task_current(rq, p) && task_on_rq_queued(p)) {
		update_rq_clock(rq);
		p->sched_class->update_curr(rq);
	}
	unsigned long long ns = p->se.sum_exec_runtime;
	task_rq_unlock(rq, p, &flags);
	return ns;
}

/* ---- Task dumps ---- */

static bool try_get_task_stack(struct task_struct *p)
{
	int v = atomic_read(&p->stack_refcount);
	while (v) {
		int seen = atomic_cmpxchg(&p->stack_refcount, v, v + 1);
		if (seen == v)
			return true;
		v = seen;
	}
	return false;
}

extern "C" void sched_show_task(struct task_struct *p)
{
	if (!try_get_task_stack(p))
		return;

	long st = p->state;
	unsigned int state = st ? (unsigned int)__builtin_ctzl((unsigned long)st) + 1 : 0;
	printk(KERN_INFO "%-15.15s %c", p->comm,
	       state < sizeof(TASK_STATE_TO_CHAR_STR) - 1 ? TASK_STATE_TO_CHAR_STR[state] : '?');
	if (st == TASK_RUNNING)
		printk(KERN_CONT "  running task    ");

	/*
	 * Only while p still has its pid: a released task is off its parent's
	 * list of children, so its parent may have exited and been freed.
	 */
	int ppid = 0;
	rcu_read_lock();
	if (pid_alive(p))
		ppid = rcu_dereference(p->real_parent)->pid;
	rcu_read_unlock();
	printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0UL, p->pid, ppid, p->thread_info.flags);

	print_worker_info(KERN_INFO, p);
	show_stack(p, nullptr);
	/* The task may have exited meanwhile: the last reference frees its stack. */
	put_task_stack(p);
}

extern "C" void show_state_filter(unsigned long state_filter)
{
	printk(KERN_INFO "  task                        PC stack   pid father\n");
	rcu_read_lock();
	/* Every thread: a blocked thread of a multi-threaded process is not its group's leader. */
	struct task_struct *g, *p;
	for_each_process_thread(g, p) {
		touch_nmi_watchdog();
		if (!state_filter || (p->state & (long)state_filter))
			sched_show_task(p);
	}
	rcu_read_unlock();
	/* A dump of every task also shows the run queues. */
	if (!state_filter)
		sysrq_sched_debug_show();
}

extern "C" void dump_cpu_task(int cpu)
{
	printk(KERN_INFO "Task dump for CPU %d:\n", cpu);
	sched_show_task(cpu_curr(cpu));
}

/* ---- Preemption notifiers ---- */

extern "C" void preempt_notifier_inc(void)
{
	WARN(!static_key_initialized, "%s used before call to jump_label_init", __func__);
	atomic_inc(&preempt_notifier_key);
}

extern "C" void preempt_notifier_dec(void)
{
	WARN(!static_key_initialized, "%s used before call to jump_label_init", __func__);
	atomic_add(-1, &preempt_notifier_key);
}

extern "C" void preempt_notifier_register(struct preempt_notifier *notifier)
{
	if (!atomic_read(&preempt_notifier_key))
		WARN(1, "registering preempt_notifier while notifiers disabled\n");
	hlist_add_head(&notifier->link, &current->preempt_notifiers);
}

extern "C" void preempt_notifier_unregister(struct preempt_notifier *notifier)
{
	hlist_del(&notifier->link);
}
