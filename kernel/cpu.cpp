/*
 * Processor hotplug: the four processor sets, bringing a processor up and
 * taking it down through the state ladder (kernel/cpuhp.cpp), the per-CPU
 * "cpuhp/%u" threads that run the target's half of a walk, the exclusion
 * that holds hotplug off, the legacy notifier chain and suspend's freezing
 * of the secondary processors.
 */
#include <varno/export.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cpuhotplug.h>
#include <varno/smp.h>
#include <varno/smpboot.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/signal.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/wait.h>
#include <varno/completion.h>
#include <varno/notifier.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/stop_machine.h>
#include <varno/tick.h>
#include <varno/topology.h>
#include <varno/rcutree.h>
#include <varno/rwlock.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/kernel.h>
#include <asm/smp.h>

#include "cpu_internal.h"
#include "smpboot.h"
#include <varno/trace_events_power.h>
#include <varno/cpu_device.h>
#include <varno/device.h>
#include <varno/kstrtox.h>
#include <varno/sprintf.h>
#include <varno/sysfs.h>
#include <varno/suspend.h>
#include <varno/oom.h>
#include <varno/sched/task.h>
#include <varno/mm_space.h>
#include <varno/rcupdate.h>

extern "C" {
int try_online_node(int nid);
}

/* ---- processor sets ---- */


extern "C" {
constinit struct cpumask __cpu_possible_mask;
constinit struct cpumask __cpu_online_mask;
constinit struct cpumask __cpu_present_mask;
constinit struct cpumask __cpu_active_mask;
constinit int __boot_cpu_id;
constinit bool cpuhp_tasks_frozen;

/* Row 1 + (cpu % BITS_PER_LONG), stepped back cpu / BITS_PER_LONG words, is cpu's one-bit mask. */
#define CPU_BIT_ROW(x)    { 1UL << (x) }
#define CPU_BIT_ROWS_2(x) CPU_BIT_ROW(x), CPU_BIT_ROW((x) + 1)
#define CPU_BIT_ROWS_4(x) CPU_BIT_ROWS_2(x), CPU_BIT_ROWS_2((x) + 2)
#define CPU_BIT_ROWS_8(x) CPU_BIT_ROWS_4(x), CPU_BIT_ROWS_4((x) + 4)
const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)] = {
	{},
	CPU_BIT_ROWS_8(0), CPU_BIT_ROWS_8(8), CPU_BIT_ROWS_8(16), CPU_BIT_ROWS_8(24),
	CPU_BIT_ROWS_8(32), CPU_BIT_ROWS_8(40), CPU_BIT_ROWS_8(48), CPU_BIT_ROWS_8(56),
};
static_assert(BITS_PER_LONG == 64 && BITS_TO_LONGS(NR_CPUS) == 8, "one row per bit of a word");
const unsigned long cpu_all_bits[BITS_TO_LONGS(NR_CPUS)] = {
	~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL, ~0UL,
};
}

extern "C" void init_cpu_possible(const struct cpumask *src)
{
	cpumask_copy(&__cpu_possible_mask, src);
}

extern "C" void init_cpu_present(const struct cpumask *src)
{
	cpumask_copy(&__cpu_present_mask, src);
}

extern "C" void init_cpu_online(const struct cpumask *src)
{
	cpumask_copy(&__cpu_online_mask, src);
}

extern "C" void __init boot_cpu_init(void)
{
	int cpu = (int)smp_processor_id();

	set_cpu_online((unsigned int)cpu, true);
	set_cpu_active((unsigned int)cpu, true);
	set_cpu_present((unsigned int)cpu, true);
	set_cpu_possible((unsigned int)cpu, true);
	__boot_cpu_id = cpu;
}

extern "C" void __init boot_cpu_state_init(void)
{
	per_cpu_ptr(&cpuhp_state, smp_processor_id())->state = CPUHP_ONLINE;
}

/* ---- hotplug exclusion ---- */

namespace {

/* Serialises hotplug requests; guards cpu_hotplug_disabled and the legacy chain. */
constinit DEFINE_MUTEX(cpu_add_remove_lock);
constinit int cpu_hotplug_disabled;
constinit struct cpumask frozen_cpus;

struct CpuHotplug {
	struct task_struct *active_writer;
	wait_queue_head_t wq;
	struct mutex lock;
	atomic_t refcount;
};

constinit CpuHotplug cpu_hotplug = {
	nullptr,
	__WAIT_QUEUE_HEAD_INITIALIZER(cpu_hotplug.wq),
	__MUTEX_INITIALIZER(cpu_hotplug.lock),
	ATOMIC_INIT(0),
};

constinit RAW_NOTIFIER_HEAD(cpu_chain);

} // namespace

extern "C" void cpu_maps_update_begin(void)
{
	mutex_lock(&cpu_add_remove_lock);
}

extern "C" void cpu_maps_update_done(void)
{
	mutex_unlock(&cpu_add_remove_lock);
}

extern "C" void get_online_cpus(void)
{
	if (cpu_hotplug.active_writer == current)
		return;
	mutex_lock(&cpu_hotplug.lock);
	atomic_inc(&cpu_hotplug.refcount);
	mutex_unlock(&cpu_hotplug.lock);
}

extern "C" void put_online_cpus(void)
{
	if (cpu_hotplug.active_writer == current)
		return;
	int refcount = atomic_dec_return(&cpu_hotplug.refcount);
	if (WARN_ON(refcount < 0))
		atomic_inc(&cpu_hotplug.refcount);
	if (refcount <= 0 && waitqueue_active(&cpu_hotplug.wq))
		wake_up(&cpu_hotplug.wq);
}

/*
 * Returns holding cpu_hotplug.lock with no reader inside: new readers block
 * in get_online_cpus until cpu_hotplug_done.
 */
extern "C" void cpu_hotplug_begin(void)
{
	DEFINE_WAIT(wait);

	cpu_hotplug.active_writer = current;
	for (;;) {
		mutex_lock(&cpu_hotplug.lock);
		prepare_to_wait(&cpu_hotplug.wq, &wait, TASK_UNINTERRUPTIBLE);
		if (!atomic_read(&cpu_hotplug.refcount))
			break;
		mutex_unlock(&cpu_hotplug.lock);
		schedule();
	}
	finish_wait(&cpu_hotplug.wq, &wait);
}

extern "C" void cpu_hotplug_done(void)
{
	cpu_hotplug.active_writer = nullptr;
	mutex_unlock(&cpu_hotplug.lock);
}

static void __cpu_hotplug_enable(void)
{
	if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n"))
		return;
	cpu_hotplug_disabled--;
}

extern "C" void cpu_hotplug_disable(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
}

extern "C" void cpu_hotplug_enable(void)
{
	cpu_maps_update_begin();
	__cpu_hotplug_enable();
	cpu_maps_update_done();
}

/*
 * No processor comes or goes while the system prepares to sleep or wakes
 * from it: the sleep path takes the secondaries down itself and relies on
 * the set it froze being the set it brings back.
 */
extern "C" int cpu_hotplug_pm_callback(struct notifier_block *nb, unsigned long action, void *ptr)
{
	switch (action) {
	case PM_EV_SUSPEND_PREPARE:
	case PM_EV_HIBERNATE_PREPARE:
		cpu_hotplug_disable();
		break;
	case PM_EV_SUSPEND_POST:
	case PM_EV_HIBERNATE_POST:
		cpu_hotplug_enable();
		break;
	default:
		return NOTIFIER_RESULT_DONE;
	}
	return NOTIFIER_RESULT_OK;
}

static int __init cpu_hotplug_pm_sync_init(void)
{
	static struct notifier_block cpu_hotplug_pm_nb = { .notifier_call = cpu_hotplug_pm_callback };

	return register_pm_notifier(&cpu_hotplug_pm_nb);
}
core_initcall(cpu_hotplug_pm_sync_init);

/* frozen_cpus is a fixed-size mask: there is nothing to allocate. */
static int __init alloc_frozen_cpus(void)
{
	return 0;
}
core_initcall(alloc_frozen_cpus);

/* ---- legacy notifier chain ---- */

extern "C" int register_cpu_notifier(struct notifier_block *nb)
{
	cpu_maps_update_begin();
	int ret = raw_notifier_chain_register(&cpu_chain, nb);
	cpu_maps_update_done();
	return ret;
}

extern "C" int __register_cpu_notifier(struct notifier_block *nb)
{
	return raw_notifier_chain_register(&cpu_chain, nb);
}

extern "C" void unregister_cpu_notifier(struct notifier_block *nb)
{
	cpu_maps_update_begin();
	raw_notifier_chain_unregister(&cpu_chain, nb);
	cpu_maps_update_done();
}

extern "C" void __unregister_cpu_notifier(struct notifier_block *nb)
{
	raw_notifier_chain_unregister(&cpu_chain, nb);
}

static int __cpu_notify(unsigned long val, unsigned int cpu, int nr_to_call, int *nr_calls)
{
	unsigned long mod = cpuhp_tasks_frozen ? CPU_TASKS_FROZEN : 0;
	int ret = __raw_notifier_call_chain(&cpu_chain, val | mod, (void *)(unsigned long)cpu,
					    nr_to_call, nr_calls);
	return notifier_to_errno(ret);
}

static int cpu_notify(unsigned long val, unsigned int cpu)
{
	return __cpu_notify(val, cpu, -1, nullptr);
}

extern "C" void cpu_notify_nofail(unsigned long val, unsigned int cpu)
{
	BUG_ON(cpu_notify(val, cpu));
}

extern "C" int notify_prepare(unsigned int cpu)
{
	int nr_calls = 0;
	int ret = __cpu_notify(CPU_UP_PREPARE, cpu, -1, &nr_calls);

	if (ret) {
		nr_calls--;
		printk(KERN_WARNING "%s: attempt to bring up CPU %u failed\n", __func__, cpu);
		__cpu_notify(CPU_UP_CANCELED, cpu, nr_calls, nullptr);
	}
	return ret;
}

extern "C" int notify_online(unsigned int cpu)
{
	cpu_notify(CPU_ONLINE, cpu);
	per_cpu_ptr(&cpuhp_state, cpu)->chain_online = true;
	return 0;
}

extern "C" int notify_down_prepare(unsigned int cpu)
{
	int nr_calls = 0;
	int ret = __cpu_notify(CPU_DOWN_PREPARE, cpu, -1, &nr_calls);

	if (ret) {
		nr_calls--;
		__cpu_notify(CPU_DOWN_FAILED, cpu, nr_calls, nullptr);
		printk(KERN_WARNING "%s: attempt to take down CPU %u failed\n", __func__, cpu);
	} else {
		per_cpu_ptr(&cpuhp_state, cpu)->chain_online = false;
	}
	return ret;
}

/* Anything still queued on the dead processor's run queue is a scheduler bug worth naming. */
static void check_for_tasks(unsigned int dead_cpu)
{
	struct task_struct *g, *p;

	read_lock(&tasklist_lock);
	for_each_process_thread(g, p) {
		if (!p->on_rq)
			continue;
		/* A task that is waking elsewhere still has on_rq set for a moment. */
		smp_rmb();
		if (task_cpu(p) != dead_cpu)
			continue;
		printk(KERN_WARNING "Task %s (pid=%d) is on cpu %d (state=%ld, flags=%x)\n", p->comm,
		       task_pid_nr(p), dead_cpu, (long)p->state, p->flags);
	}
	read_unlock(&tasklist_lock);
}

extern "C" int notify_dead(unsigned int cpu)
{
	cpu_notify_nofail(CPU_DEAD, cpu);
	check_for_tasks(cpu);
	return 0;
}

/* ---- the per-CPU hotplug threads ---- */

namespace {

int cpuhp_should_run(unsigned int cpu)
{
	return this_cpu_ptr(&cpuhp_state)->should_run;
}

/* Runs the work the controlling processor handed over, on this processor. */
void cpuhp_thread_fun(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
	int ret = 0;

	/* Pairs with the barrier before should_run is set: the work fields are visible. */
	smp_mb();
	if (!st->should_run)
		return;
	st->should_run = false;

	if (st->single) {
		if (st->cb_state < CPUHP_AP_ONLINE) {
			local_irq_disable();
			ret = cpuhp_invoke_callback(cpu, st->cb_state, st->bringup, st->node);
			local_irq_enable();
		} else {
			ret = cpuhp_invoke_callback(cpu, st->cb_state, st->bringup, st->node);
		}
	} else if (st->rollback) {
		BUG_ON(st->state < CPUHP_AP_ONLINE_IDLE);
		undo_cpu_down(cpu, st);
		cpu_notify_nofail(CPU_DOWN_FAILED, cpu);
		st->chain_online = true;
		st->rollback = false;
	} else {
		BUG_ON(st->state < CPUHP_AP_ONLINE_IDLE);
		if (st->state < st->target)
			ret = cpuhp_up_callbacks(cpu, st, st->target);
		else if (st->state > st->target)
			ret = cpuhp_down_callbacks(cpu, st, max(st->target, (int)CPUHP_TEARDOWN_CPU));
	}
	st->result = ret;
	complete(&st->done);
}

void cpuhp_create(unsigned int cpu)
{
	init_completion(&per_cpu_ptr(&cpuhp_state, cpu)->done);
}

constinit struct smp_hotplug_thread cpuhp_threads = {
	.store = &cpuhp_state.thread,
	.thread_should_run = cpuhp_should_run,
	.thread_fn = cpuhp_thread_fun,
	.create = cpuhp_create,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};

} // namespace

extern "C" void __init cpuhp_threads_init(void)
{
	BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
	kthread_unpark(this_cpu_read(cpuhp_state.thread));
}

/* ---- bringing a processor up ---- */

extern "C" int bringup_cpu(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	struct task_struct *idle = idle_thread_get(cpu);
	int ret;

	if (IS_ERR(idle))
		return (int)PTR_ERR(idle);

	/* No interrupt may be allocated or freed while the processor's vectors are set up. */
	irq_lock_sparse();
	ret = __cpu_up(cpu, idle);
	irq_unlock_sparse();
	if (ret) {
		cpu_notify(CPU_UP_CANCELED, cpu);
		return ret;
	}

	/* The new processor reports from its idle loop once it has climbed the starting section. */
	wait_for_completion(&st->done);
	if (WARN_ON_ONCE(!cpu_online((int)cpu)))
		return -ECANCELED;

	stop_machine_unpark((int)cpu);
	kthread_unpark(st->thread);

	if (st->target <= CPUHP_AP_ONLINE_IDLE)
		return 0;
	ret = cpuhp_kick_ap_work(cpu);
	if (ret) {
		/*
		 * The processor has undone its online section but still runs:
		 * the rollback of this walk takes it down through takedown_cpu,
		 * which needs the unplug synchronisation a take-down starts.
		 * _cpu_up ends it once the walk is back at its start.
		 */
		st->started_undo = true;
		int err = cpu_unplug_begin(cpu);
		if (err)
			pr_warn("cpu_unplug_begin(%d) failed: %d\n", (int)cpu, err);
		else
			st->unplug_begun = true;
	}
	return ret;
}

extern "C" void notify_cpu_starting(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	int target = min(st->target, (int)CPUHP_AP_ONLINE);

	rcu_cpu_starting(cpu);
	while (st->state < target) {
		st->state++;
		cpuhp_invoke_callback(cpu, st->state, true, nullptr);
	}
}

extern "C" void cpuhp_online_idle(enum cpuhp_state state)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);

	if (state != CPUHP_AP_ONLINE_IDLE)
		return;
	st->state = CPUHP_AP_ONLINE_IDLE;
	complete(&st->done);
}

static int _cpu_up(unsigned int cpu, int tasks_frozen, int target)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	int ret = 0;

	cpu_hotplug_begin();

	if (!cpu_present((int)cpu)) {
		ret = -EINVAL;
		goto out;
	}
	if (st->state >= target)
		goto out;

	if (st->state == CPUHP_OFFLINE) {
		struct task_struct *idle = idle_thread_get(cpu);
		if (IS_ERR(idle)) {
			ret = (int)PTR_ERR(idle);
			goto out;
		}
	}

	cpuhp_tasks_frozen = tasks_frozen;
	st->target = target;

	/* Already running: only the online section is left, and that runs on the processor. */
	if (st->state > CPUHP_BRINGUP_CPU) {
		ret = cpuhp_kick_ap_work(cpu);
		if (ret)
			goto out;
	}

	ret = cpuhp_up_callbacks(cpu, st, min(target, (int)CPUHP_BRINGUP_CPU));
	if (st->unplug_begun) {
		st->unplug_begun = false;
		cpu_unplug_done(cpu);
	}
	if (st->started_undo) {
		st->started_undo = false;
		/*
		 * The rollback re-runs neither notify:online's nor
		 * notify:prepare's teardown. The chain hears the end here, once
		 * the processor is down again: a cancel of the prepared
		 * processor, or its death when it had been told it was online.
		 */
		if (st->chain_online) {
			st->chain_online = false;
			cpu_notify(CPU_DEAD, cpu);
		} else {
			cpu_notify(CPU_UP_CANCELED, cpu);
		}
	}
out:
	cpu_hotplug_done();
	return ret;
}

extern "C" int do_cpu_up(unsigned int cpu, enum cpuhp_state target)
{
	int err;

	if (cpu >= nr_cpu_ids || !cpu_possible((int)cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n",
		       (int)cpu);
		return -EINVAL;
	}

	err = try_online_node(cpu_to_node((int)cpu));
	if (err)
		return err;

	cpu_maps_update_begin();
	if (cpu_hotplug_disabled) {
		err = -EBUSY;
		goto out;
	}
	err = _cpu_up(cpu, 0, target);
out:
	cpu_maps_update_done();
	return err;
}

extern "C" int cpu_up(unsigned int cpu)
{
	return do_cpu_up(cpu, CPUHP_ONLINE);
}

/* ---- taking a processor down ---- */

namespace {

struct take_cpu_down_param {
	unsigned int cpu;
};

/* On the victim, inside stop-machine, interrupts off: the dying section. */
int take_cpu_down(void *_param)
{
	auto *param = static_cast<struct take_cpu_down_param *>(_param);
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
	int target = max(st->target, (int)CPUHP_AP_OFFLINE);
	unsigned int cpu = param->cpu;
	int err;

	err = __cpu_disable();
	if (err < 0)
		return err;

	WARN_ON(st->state != CPUHP_TEARDOWN_CPU);
	st->state--;
	/* Dying callbacks cannot fail: nothing could bring the processor back from here. */
	for (; st->state > target; st->state--)
		cpuhp_invoke_callback(cpu, st->state, false, nullptr);

	tick_handover_do_timer();
	stop_machine_park((int)cpu);
	return 0;
}

void cpuhp_complete_idle_dead(void *arg)
{
	complete(&static_cast<struct cpuhp_cpu_state *>(arg)->done);
}

} // namespace

extern "C" void cpuhp_report_idle_dead(void)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);

	BUG_ON(st->state != CPUHP_AP_OFFLINE);
	rcu_report_dead(smp_processor_id());
	st->state = CPUHP_AP_IDLE_DEAD;
	/* This processor is about to stop: a live one completes the waiter. */
	smp_call_function_single((int)cpumask_first(cpu_online_mask), cpuhp_complete_idle_dead, st, 0);
}

extern "C" int takedown_cpu(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	struct take_cpu_down_param param = { cpu };
	int err;

	/* Let the tasks pinned to the victim leave their sections first. */
	__cpu_unplug_wait(cpu);
	kthread_park(st->thread);
	smpboot_park_threads(cpu);
	/* From here on pinners of the victim wait until the operation ends. */
	cpu_unplug_sync(cpu);

	irq_lock_sparse();
	err = stop_machine(take_cpu_down, &param, cpumask_of(cpu));
	if (err) {
		irq_unlock_sparse();
		/* The thread is needed to roll the online section back. */
		kthread_unpark(st->thread);
		return err;
	}
	BUG_ON(cpu_online((int)cpu));

	/* The victim's idle loop reports through cpuhp_report_idle_dead. */
	wait_for_completion(&st->done);
	BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);

	irq_unlock_sparse();
	hotplug_cpu__broadcast_tick_pull((int)cpu);
	__cpu_die(cpu);
	tick_cleanup_dead_cpu((int)cpu);
	return 0;
}

/*
 * A dead processor keeps no translations: it leaves the processor mask of
 * every address space, so that no flush is aimed at it any more. The mask
 * belongs to the address space, found through any thread of a process that
 * still has one.
 */
extern "C" void clear_tasks_mm_cpumask(int cpu)
{
	struct task_struct *p;

	WARN_ON(cpu_online(cpu));
	rcu_read_lock();
	for_each_process(p) {
		struct task_struct *t = find_lock_task_mm(p);

		if (!t)
			continue;
		cpumask_clear_cpu((unsigned int)cpu, mm_cpumask(t->mm));
		task_unlock(t);
	}
	rcu_read_unlock();
}

static int _cpu_down(unsigned int cpu, int tasks_frozen, int target)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
	struct cpumask cpumask_org, others;
	int prev_state, ret = 0;
	bool hasdied = false;

	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_present((int)cpu))
		return -EINVAL;

	/* The caller must not run on the victim while it goes away. */
	cpumask_copy(&cpumask_org, &current->cpus_allowed);
	cpumask_andnot(&others, cpu_online_mask, cpumask_of(cpu));
	set_cpus_allowed_ptr(current, &others);
	migrate_disable();
	if ((unsigned int)smp_processor_id() == cpu) {
		printk(KERN_ERR "Yuck! Still on unplug CPU\n!");
		migrate_enable();
		ret = -EBUSY;
		goto restore_cpus;
	}
	migrate_enable();

	cpu_hotplug_begin();
	ret = cpu_unplug_begin(cpu);
	if (ret) {
		printk("cpu_unplug_begin(%d) failed\n", (int)cpu);
		goto out_cancel;
	}

	cpuhp_tasks_frozen = tasks_frozen;
	prev_state = st->state;
	st->target = target;

	/* The online section runs on the victim, in its hotplug thread. */
	if (st->state > CPUHP_TEARDOWN_CPU) {
		ret = cpuhp_kick_ap_work(cpu);
		/* The thread has rolled back already. */
		if (ret)
			goto out;
		/* The target is within the online section: done. */
		if (st->state > CPUHP_TEARDOWN_CPU)
			goto out;
	}

	ret = cpuhp_down_callbacks(cpu, st, target);
	if (ret && st->state > CPUHP_TEARDOWN_CPU && st->state < prev_state) {
		/* The take-down failed on this side: the victim re-runs its online section. */
		st->target = prev_state;
		st->rollback = true;
		cpuhp_kick_ap_work(cpu);
	}
	hasdied = !ret && prev_state != st->state && st->state == CPUHP_OFFLINE;
out:
	cpu_unplug_done(cpu);
out_cancel:
	cpu_hotplug_done();
	if (hasdied)
		cpu_notify_nofail(CPU_POST_DEAD, cpu);
restore_cpus:
	set_cpus_allowed_ptr(current, &cpumask_org);
	return ret;
}

extern "C" int do_cpu_down(unsigned int cpu, enum cpuhp_state target)
{
	int err;

	/* An out-of-range number would index past the processor sets. */
	if (cpu >= nr_cpu_ids)
		return -EINVAL;

	cpu_maps_update_begin();
	if (cpu_hotplug_disabled) {
		err = -EBUSY;
		goto out;
	}
	err = _cpu_down(cpu, 0, target);
out:
	cpu_maps_update_done();
	return err;
}

extern "C" int cpu_down(unsigned int cpu)
{
	return do_cpu_down(cpu, CPUHP_OFFLINE);
}

/* ---- suspend and resume ---- */

extern "C" int freeze_secondary_cpus(int primary)
{
	int cpu, error = 0;

	cpu_maps_update_begin();
	if (!cpu_online(primary))
		primary = (int)cpumask_first(cpu_online_mask);
	cpumask_clear(&frozen_cpus);

	printk(KERN_INFO "Disabling non-boot CPUs ...\n");
	for_each_online_cpu(cpu) {
		if (cpu == primary)
			continue;
		trace_suspend_resume("CPU_OFF", cpu, true);
		error = _cpu_down((unsigned int)cpu, 1, CPUHP_OFFLINE);
		trace_suspend_resume("CPU_OFF", cpu, false);
		if (!error) {
			cpumask_set_cpu((unsigned int)cpu, &frozen_cpus);
		} else {
			printk(KERN_ERR "Error taking CPU%d down: %d\n", cpu, error);
			break;
		}
	}

	if (!error)
		BUG_ON(num_online_cpus() > 1);
	else
		printk(KERN_ERR "Non-boot CPUs are not disabled\n");

	/* Held until enable_nonboot_cpus, whether or not the freeze succeeded. */
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
	return error;
}

extern "C" void enable_nonboot_cpus(void)
{
	int cpu, error;

	cpu_maps_update_begin();
	__cpu_hotplug_enable();
	if (cpumask_empty(&frozen_cpus))
		goto out;

	printk(KERN_INFO "Enabling non-boot CPUs ...\n");
	arch_enable_nonboot_cpus_begin();
	for_each_cpu(cpu, &frozen_cpus) {
		trace_suspend_resume("CPU_ON", cpu, true);
		error = _cpu_up((unsigned int)cpu, 1, CPUHP_ONLINE);
		trace_suspend_resume("CPU_ON", cpu, false);
		if (!error) {
			printk(KERN_INFO "CPU%d is up\n", cpu);
			continue;
		}
		printk(KERN_WARNING "Error taking CPU%d up: %d\n", cpu, error);
	}
	arch_enable_nonboot_cpus_end();
	cpumask_clear(&frozen_cpus);
out:
	cpu_maps_update_done();
}

/* ---- sysfs: the ladder, and each processor's place on it ---- */

static ssize_t show_cpuhp_state(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", per_cpu_ptr(&cpuhp_state, dev->id)->state);
}
static struct device_attribute dev_attr_state = __ATTR(state, 0444, show_cpuhp_state, nullptr);

static ssize_t show_cpuhp_target(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%d\n", per_cpu_ptr(&cpuhp_state, dev->id)->target);
}

static ssize_t write_cpuhp_target(struct device *dev, struct device_attribute *attr,
				  const char *buf, size_t count)
{
	struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, dev->id);
	struct cpuhp_step *sp;
	int target, ret;

	ret = kstrtoint(buf, 10, &target);
	if (ret)
		return ret;
	/* Only the ends of the ladder: a walk may stop nowhere in between. */
	if (target != CPUHP_OFFLINE && target != CPUHP_ONLINE)
		return -EINVAL;

	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;

	mutex_lock(&cpuhp_state_mutex);
	sp = cpuhp_get_step(target);
	ret = !sp->name || sp->cant_stop ? -EINVAL : 0;
	mutex_unlock(&cpuhp_state_mutex);
	if (ret)
		goto out;

	if (st->state < target)
		ret = do_cpu_up(dev->id, (enum cpuhp_state)target);
	else
		ret = do_cpu_down(dev->id, (enum cpuhp_state)target);
out:
	unlock_device_hotplug();
	return ret ? ret : (ssize_t)count;
}
static struct device_attribute dev_attr_target =
	__ATTR(target, 0644, show_cpuhp_target, write_cpuhp_target);

static struct attribute *cpuhp_cpu_attrs[] = {
	&dev_attr_state.attr,
	&dev_attr_target.attr,
	nullptr,
};

static const struct attribute_group cpuhp_cpu_attr_group = {
	.name = "hotplug",
	.attrs = cpuhp_cpu_attrs,
};

static ssize_t show_cpuhp_states(struct device *dev, struct device_attribute *attr, char *buf)
{
	ssize_t cur, res = 0;

	mutex_lock(&cpuhp_state_mutex);
	for (int i = CPUHP_OFFLINE; i <= CPUHP_ONLINE; i++) {
		struct cpuhp_step *sp = cpuhp_get_step(i);

		if (sp->name) {
			cur = snprintf(buf + res, PAGE_SIZE - (size_t)res, "%3d: %s\n", i, sp->name);
			if (cur >= (ssize_t)PAGE_SIZE - res)
				break;
			res += cur;
		}
	}
	mutex_unlock(&cpuhp_state_mutex);
	return res;
}
static struct device_attribute dev_attr_states = __ATTR(states, 0444, show_cpuhp_states, nullptr);

static struct attribute *cpuhp_cpu_root_attrs[] = {
	&dev_attr_states.attr,
	nullptr,
};

static const struct attribute_group cpuhp_cpu_root_attr_group = {
	.name = "hotplug",
	.attrs = cpuhp_cpu_root_attrs,
};

static int __init cpuhp_sysfs_init(void)
{
	int cpu, ret;

	ret = sysfs_create_group(&cpu_subsys.dev_root->kobj, &cpuhp_cpu_root_attr_group);
	if (ret)
		return ret;

	for_each_possible_cpu(cpu) {
		struct device *dev = get_cpu_device((unsigned int)cpu);

		if (!dev)
			continue;
		ret = sysfs_create_group(&dev->kobj, &cpuhp_cpu_attr_group);
		if (ret)
			return ret;
	}
	return 0;
}
device_initcall(cpuhp_sysfs_init);

EXPORT_SYMBOL(__cpu_possible_mask);
/* Tracepoints of modules test it at every hit. */
EXPORT_SYMBOL(__cpu_online_mask);
