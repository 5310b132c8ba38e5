/*
 * Per-CPU hotplug threads, the idle tasks of the secondary CPUs, and the
 * handshake through which a dying CPU tells the CPU taking it down that it
 * has died.
 *
 * A per-CPU thread exists for every CPU that was ever online while its
 * descriptor was registered. It runs while its CPU is online and in the
 * descriptor's mask and sleeps parked otherwise; the callbacks run in the
 * thread, in the order setup, (should_run/thread_fn)*, park, unpark, ...,
 * cleanup.
 */
#include <varno/smpboot.h>
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/gfp.h>
#include <varno/mutex.h>
#include <varno/preempt.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/smp.h>
#include <varno/cpu.h>
#include <varno/percpu.h>
#include <varno/topology.h>
#include <varno/atomic.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/printk.h>
#include <varno/init.h>
#include "smpboot.h"

/* Idle tasks. */

/* Each CPU's idle task; made by idle_threads_init (kernel/smpboot_idle.cpp). */
DEFINE_PER_CPU(struct task_struct *, idle_threads);

extern "C" struct task_struct *idle_thread_get(unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(idle_threads, cpu);

	if (!tsk)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	init_idle(tsk, (int)cpu);
	return tsk;
}

extern "C" void __init idle_thread_set_boot_cpu(void)
{
	per_cpu(idle_threads, smp_processor_id()) = current;
}

/* Per-CPU hotplug threads. */

static constinit LIST_HEAD(hotplug_threads);
static constinit DEFINE_MUTEX(smpboot_threads_lock);

static auto registered_threads()
{
	return ListView<struct smp_hotplug_thread, &smp_hotplug_thread::list>(hotplug_threads);
}

static int smpboot_thread_fn(void *data)
{
	auto *td = static_cast<struct smpboot_thread_data *>(data);
	struct smp_hotplug_thread *ht = td->ht;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		preempt_disable();
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			/* Cleanup only what was set up. */
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}

		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != (unsigned int)smp_processor_id());
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			/* We might have been woken for stop. */
			continue;
		}

		BUG_ON(td->cpu != (unsigned int)smp_processor_id());

		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		default:
			break;
		}

		if (!ht->thread_should_run(td->cpu)) {
			preempt_enable_no_resched();
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			ht->thread_fn(td->cpu);
		}
	}
}

static int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
	struct smpboot_thread_data *td;

	if (tsk)
		return 0;

	td = static_cast<struct smpboot_thread_data *>(
		kzalloc_node(sizeof(*td), GFP_KERNEL, cpu_to_node((int)cpu)));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;

	tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return (int)PTR_ERR(tsk);
	}
	/* Parked at once: it starts on its CPU when that CPU comes up. */
	kthread_park(tsk);
	get_task_struct(tsk);
	*per_cpu_ptr(ht->store, cpu) = tsk;
	if (ht->create) {
		/* create() may rely on the thread being off the CPU, parked. */
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

extern "C" int smpboot_create_threads(unsigned int cpu)
{
	int ret = 0;

	mutex_lock(&smpboot_threads_lock);
	for (struct smp_hotplug_thread &cur : registered_threads()) {
		ret = __smpboot_create_thread(&cur, cpu);
		if (ret)
			break;
	}
	mutex_unlock(&smpboot_threads_lock);
	return ret;
}

static void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);

	if (!ht->selfparking)
		kthread_unpark(tsk);
}

extern "C" int smpboot_unpark_threads(unsigned int cpu)
{
	mutex_lock(&smpboot_threads_lock);
	for (struct smp_hotplug_thread &cur : registered_threads())
		if (cpumask_test_cpu((int)cpu, cur.cpumask))
			smpboot_unpark_thread(&cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

static void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);

	if (tsk && !ht->selfparking)
		kthread_park(tsk);
}

extern "C" int smpboot_park_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;

	/* Oldest first: the reverse of unparking. */
	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry_reverse(cur, &hotplug_threads, list)
		smpboot_park_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

static void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
	unsigned int cpu;

	/* Threads of offline CPUs were made while they were online: look at all. */
	for_each_possible_cpu(cpu) {
		struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);

		if (tsk) {
			kthread_stop(tsk);
			put_task_struct(tsk);
			*per_cpu_ptr(ht->store, cpu) = nullptr;
		}
	}
}

extern "C" int smpboot_register_percpu_thread_cpumask(struct smp_hotplug_thread *plug_thread,
						      const struct cpumask *cpumask)
{
	unsigned int cpu;
	int ret = 0;

	cpumask_copy(plug_thread->cpumask, cpumask);
	get_online_cpus();
	mutex_lock(&smpboot_threads_lock);
	for_each_online_cpu(cpu) {
		ret = __smpboot_create_thread(plug_thread, cpu);
		if (ret) {
			smpboot_destroy_threads(plug_thread);
			goto out;
		}
		if (cpumask_test_cpu((int)cpu, cpumask))
			smpboot_unpark_thread(plug_thread, cpu);
	}
	list_add(&plug_thread->list, &hotplug_threads);
out:
	mutex_unlock(&smpboot_threads_lock);
	put_online_cpus();
	return ret;
}

extern "C" void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	get_online_cpus();
	mutex_lock(&smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_destroy_threads(plug_thread);
	mutex_unlock(&smpboot_threads_lock);
	put_online_cpus();
}

extern "C" int smpboot_update_cpumask_percpu_thread(struct smp_hotplug_thread *plug_thread,
						    const struct cpumask *new_mask)
{
	struct cpumask *old = plug_thread->cpumask;
	unsigned int cpu;

	get_online_cpus();
	mutex_lock(&smpboot_threads_lock);

	for_each_online_cpu(cpu) {
		bool was = cpumask_test_cpu((int)cpu, old);
		bool is = cpumask_test_cpu((int)cpu, new_mask);

		if (was && !is)
			smpboot_park_thread(plug_thread, cpu);
		else if (!was && is)
			smpboot_unpark_thread(plug_thread, cpu);
	}
	cpumask_copy(old, new_mask);

	mutex_unlock(&smpboot_threads_lock);
	put_online_cpus();
	return 0;
}

/*
 * The CPU death handshake. The word moves 9 -> 3 (prepare) -> 2 (online)
 * -> 7 (reported dead) -> 9 (acknowledged); a waiter that gives up sets 11
 * (broken), which the dying CPU turns into 23 when it reports late.
 */
namespace {
enum : int {
	CPU_STATE_ONLINE = 2,
	CPU_STATE_UP_PREPARE = 3,
	CPU_STATE_DEAD = 7,
	CPU_STATE_POST_DEAD = 9,
	CPU_STATE_BROKEN = 11,
	CPU_STATE_DEAD_FROZEN = 23,
};
}  // namespace

DEFINE_PER_CPU(atomic_t, cpu_hotplug_state) = ATOMIC_INIT(CPU_STATE_POST_DEAD);

extern "C" int cpu_report_state(int cpu)
{
	return atomic_read(&per_cpu(cpu_hotplug_state, cpu));
}

extern "C" int cpu_check_up_prepare(int cpu)
{
	switch (atomic_read(&per_cpu(cpu_hotplug_state, cpu))) {
	case CPU_STATE_POST_DEAD:
		atomic_set(&per_cpu(cpu_hotplug_state, cpu), CPU_STATE_UP_PREPARE);
		return 0;
	case CPU_STATE_DEAD_FROZEN:
		/*
		 * It died after the waiter gave up: the caller may go on; the
		 * state is reset when the CPU comes online.
		 */
		return -EBUSY;
	case CPU_STATE_BROKEN:
		/* It never finished dying: try later. */
		return -EAGAIN;
	default:
		return -EIO;
	}
}

/*
 * The CPU was prepared but never started: the word goes back to "dead and
 * acknowledged", so that the next bring-up may prepare it again. A word
 * the prepare left alone (a late death, -EBUSY) stays as it is.
 */
extern "C" void cpu_cancel_up_prepare(int cpu)
{
	(void)atomic_cmpxchg(&per_cpu(cpu_hotplug_state, cpu), CPU_STATE_UP_PREPARE, CPU_STATE_POST_DEAD);
}

extern "C" void cpu_set_state_online(int cpu)
{
	(void)atomic_xchg(&per_cpu(cpu_hotplug_state, cpu), CPU_STATE_ONLINE);
}

/* The first sleep step and its growth: ceil(step * 11 / 10). */
static constexpr unsigned long next_death_step(unsigned long step)
{
	return (step * 11 + 9) / 10;
}
static_assert(next_death_step(1) == 2 && next_death_step(10) == 11 && next_death_step(11) == 13);

extern "C" bool cpu_wait_death(unsigned int cpu, int seconds)
{
	long jf_left = (long)seconds * HZ;
	unsigned long sleep_jf = 1;
	int oldstate;
	bool ret = true;
	atomic_t *state = &per_cpu(cpu_hotplug_state, cpu);

	if (atomic_read(state) == CPU_STATE_DEAD)
		goto update_state;
	udelay(5);

	while (atomic_read(state) != CPU_STATE_DEAD) {
		schedule_timeout_uninterruptible((long)sleep_jf);
		jf_left -= (long)sleep_jf;
		if (jf_left <= 0)
			break;
		sleep_jf = next_death_step(sleep_jf);
	}
update_state:
	oldstate = atomic_read(state);
	if (oldstate == CPU_STATE_DEAD) {
		smp_mb();
		atomic_set(state, CPU_STATE_POST_DEAD);
	} else {
		/* It has not died in time: broken, unless it just did. */
		for (;;) {
			int seen = atomic_cmpxchg(state, oldstate, CPU_STATE_BROKEN);
			if (seen == oldstate)
				break;
			if (seen == CPU_STATE_DEAD) {
				smp_mb();
				atomic_set(state, CPU_STATE_POST_DEAD);
				return true;
			}
			oldstate = seen;
		}
		ret = false;
	}
	return ret;
}

extern "C" bool cpu_report_death(void)
{
	int oldstate, newstate, seen;
	int cpu = smp_processor_id();
	atomic_t *state = &per_cpu(cpu_hotplug_state, cpu);

	oldstate = atomic_read(state);
	for (;;) {
		newstate = oldstate == CPU_STATE_BROKEN ? CPU_STATE_DEAD_FROZEN : CPU_STATE_DEAD;
		seen = atomic_cmpxchg(state, oldstate, newstate);
		if (seen == oldstate)
			break;
		oldstate = seen;
	}
	return newstate == CPU_STATE_DEAD;
}
