/*
 * STAND-IN for the per-CPU hotplug threads until CPU hotplug lands: a
 * registered descriptor gets one thread per online processor, bound to it,
 * running the generic loop below (set-up, then should-run/run, clean-up when
 * stopped). There is no parking yet: no processor goes offline, so the
 * park/unpark callbacks and mask updates have nothing to act on, and
 * processors brought up later get no threads.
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
#include <varno/smp.h>
#include <varno/topology.h>

namespace {

constinit LIST_HEAD(hotplug_threads);
constinit DEFINE_MUTEX(smpboot_threads_lock);

int smpboot_thread_fn(void *data)
{
	auto *td = static_cast<struct smpboot_thread_data *>(data);
	struct smp_hotplug_thread *ht = td->ht;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		preempt_disable();
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		BUG_ON(td->cpu != (unsigned int)smp_processor_id());
		if (td->status == HP_THREAD_NONE) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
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

int create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	if (*per_cpu_ptr(ht->store, cpu))
		return 0;
	auto *td = static_cast<struct smpboot_thread_data *>(
		kzalloc_node(sizeof(struct smpboot_thread_data), GFP_KERNEL, cpu_to_node((int)cpu)));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;
	/* The name format is the descriptor's own, with one %u for the CPU. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
	struct task_struct *tsk = kthread_create_on_node(smpboot_thread_fn, td, cpu_to_node((int)cpu),
							 ht->thread_comm, cpu);
#pragma GCC diagnostic pop
	if (IS_ERR(tsk)) {
		kfree(td);
		return (int)PTR_ERR(tsk);
	}
	kthread_bind(tsk, cpu);
	get_task_struct(tsk);
	*per_cpu_ptr(ht->store, cpu) = tsk;
	if (ht->create)
		ht->create(cpu);
	return 0;
}

void destroy_threads(struct smp_hotplug_thread *ht)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
		if (!tsk)
			continue;
		kthread_stop(tsk);
		put_task_struct(tsk);
		*per_cpu_ptr(ht->store, cpu) = nullptr;
	}
}

} // namespace

extern "C" int smpboot_register_percpu_thread_cpumask(struct smp_hotplug_thread *ht,
						      const struct cpumask *cpumask)
{
	unsigned int cpu;
	int ret = 0;

	cpumask_copy(ht->cpumask, cpumask);
	mutex_lock(&smpboot_threads_lock);
	for_each_online_cpu(cpu) {
		ret = create_thread(ht, cpu);
		if (ret) {
			destroy_threads(ht);
			goto out;
		}
		if (cpumask_test_cpu(cpu, cpumask) && !ht->selfparking)
			wake_up_process(*per_cpu_ptr(ht->store, cpu));
	}
	list_add(&ht->list, &hotplug_threads);
out:
	mutex_unlock(&smpboot_threads_lock);
	return ret;
}

extern "C" void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *ht)
{
	mutex_lock(&smpboot_threads_lock);
	list_del(&ht->list);
	destroy_threads(ht);
	mutex_unlock(&smpboot_threads_lock);
}
