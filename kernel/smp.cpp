/*
 * Cross-processor function calls: a request is a small record pushed on the
 * target's lock-free queue, followed by an inter-processor interrupt whose
 * handler drains the queue. Also the boot-time sizing of the processor
 * numbering and the bring-up of the secondary processors.
 */
#include <varno/export.h>
#include <varno/smp.h>
#include <varno/smp_call.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/cpuhotplug.h>
#include <varno/percpu.h>
#include <varno/llist.h>
#include <varno/irqflags.h>
#include <varno/irq_work.h>
#include <varno/preempt.h>
#include <varno/topology.h>
#include <varno/workqueue.h>
#include <varno/completion.h>
#include <varno/bitmap.h>
#include <varno/cmdline.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/kernel.h>
#include <asm/smp.h>
#include <asm/hypervisor.h>

#include "smpboot.h"
#include <varno/atomic.h>

/* The scheduler's (varno/sched.h): the only piece of it these calls need. */
extern "C" void wake_up_if_idle(int cpu);

extern "C" {
unsigned int nr_cpu_ids = NR_CPUS;
unsigned int setup_max_cpus = NR_CPUS;
}

namespace {

struct call_function_data {
	struct call_single_data *csd; /* per-CPU: one record per possible target */
	struct cpumask cpumask;       /* the targets of the current call */
};

DEFINE_PER_CPU(struct llist_head, call_single_queue);
DEFINE_PER_CPU(struct call_single_data, csd_data);
DEFINE_PER_CPU(struct call_function_data, cfd_data);

/* Spin until the record's previous user is done with it. */
void csd_lock_wait(struct call_single_data *csd)
{
	while (AtomicRef(csd->flags).load(MemoryOrder::Acquire) & CSD_FLAG_LOCK)
		cpu_relax();
}

void csd_lock(struct call_single_data *csd)
{
	csd_lock_wait(csd);
	csd->flags |= CSD_FLAG_LOCK;
	/* The lock is visible before the record's fields change and it is queued. */
	smp_wmb();
}

void csd_unlock(struct call_single_data *csd)
{
	WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
	/* Everything the function did is visible before the sender may reuse the record. */
	AtomicRef(csd->flags).store(0U, MemoryOrder::Release);
}

int generic_exec_single(int cpu, struct call_single_data *csd, smp_call_func_t func, void *info)
{
	if (cpu == (int)smp_processor_id()) {
		unsigned long flags;

		/* The caller may reuse the record at once: the call is done before it returns. */
		csd_unlock(csd);
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
		return 0;
	}

	if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online(cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}

	csd->func = func;
	csd->info = info;
	/* A queue that was not empty already has an interrupt on its way. */
	if (llist_add(&csd->llist, per_cpu_ptr(&call_single_queue, cpu)))
		arch_send_call_function_single_ipi(cpu);
	return 0;
}

void flush_smp_call_function_queue(bool warn_cpu_offline)
{
	static bool warned;
	struct llist_node *entry, *pos, *next;

	WARN_ON(!irqs_disabled());

	entry = llist_del_all(this_cpu_ptr(&call_single_queue));
	entry = llist_reverse_order(entry);

	if (unlikely(warn_cpu_offline && !cpu_online((int)smp_processor_id()) && !warned && entry)) {
		warned = true;
		WARN(1, "IPI on offline CPU %d\n", (int)smp_processor_id());
		llist_for_each(pos, entry)
			pr_warn("IPI callback %pS sent to offline CPU\n",
				(void *)container_of(pos, struct call_single_data, llist)->func);
	}

	for (pos = entry; pos; pos = next) {
		struct call_single_data *csd = container_of(pos, struct call_single_data, llist);
		smp_call_func_t func = csd->func;
		void *info = csd->info;

		/* The record may be reused or gone as soon as it is unlocked. */
		next = pos->next;

		if (csd->flags & CSD_FLAG_SYNCHRONOUS) {
			func(info);
			csd_unlock(csd);
		} else {
			/* The sender does not wait: free the record before the call. */
			csd_unlock(csd);
			func(info);
		}
	}

	irq_work_run();
}

void do_nothing(void *unused)
{
}

} // namespace

extern "C" int smpcfd_prepare_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = per_cpu_ptr(&cfd_data, cpu);

	cpumask_clear(&cfd->cpumask);
	cfd->csd = alloc_percpu(struct call_single_data);
	if (!cfd->csd)
		return -ENOMEM;
	return 0;
}

extern "C" int smpcfd_dead_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = per_cpu_ptr(&cfd_data, cpu);

	free_percpu(cfd->csd);
	cfd->csd = nullptr;
	return 0;
}

/* On the dying processor, inside stop-machine: no request may be left behind. */
extern "C" int smpcfd_dying_cpu(unsigned int cpu)
{
	flush_smp_call_function_queue(false);
	return 0;
}

extern "C" void __init call_function_init(void)
{
	int i;

	for_each_possible_cpu(i)
		init_llist_head(per_cpu_ptr(&call_single_queue, i));
	smpcfd_prepare_cpu(smp_processor_id());
}

extern "C" void generic_smp_call_function_single_interrupt(void)
{
	flush_smp_call_function_queue(true);
}

extern "C" int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	struct call_single_data csd_stack = {};
	struct call_single_data *csd = &csd_stack;
	int this_cpu, err;

	preempt_disable();
	this_cpu = (int)smp_processor_id();
	/* Waiting with interrupts off can deadlock against a processor waiting for us. */
	WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress);

	if (wait) {
		csd_stack.flags = CSD_FLAG_LOCK | CSD_FLAG_SYNCHRONOUS;
	} else {
		csd = this_cpu_ptr(&csd_data);
		csd_lock(csd);
	}

	err = generic_exec_single(cpu, csd, func, info);
	if (wait)
		csd_lock_wait(csd);

	preempt_enable();
	return err;
}

extern "C" int smp_call_function_single_async(int cpu, struct call_single_data *csd)
{
	int err;

	preempt_disable();
	/* Reusing a record still in flight would corrupt the target's queue. */
	if (WARN_ON_ONCE(csd->flags & CSD_FLAG_LOCK))
		csd_lock_wait(csd);
	csd->flags = CSD_FLAG_LOCK;
	smp_wmb();
	err = generic_exec_single(cpu, csd, csd->func, csd->info);
	preempt_enable();
	return err;
}

extern "C" int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info,
				     int wait)
{
	const struct cpumask *nodemask;
	int cpu, ret;

	preempt_disable();
	cpu = (int)smp_processor_id();
	if (cpumask_test_cpu(cpu, mask))
		goto call;

	nodemask = cpumask_of_node(cpu_to_node(cpu));
	for (cpu = cpumask_next_and(-1, nodemask, mask); (unsigned int)cpu < nr_cpu_ids;
	     cpu = cpumask_next_and(cpu, nodemask, mask)) {
		if (cpu_online(cpu))
			goto call;
	}
	/* None online gives a number past nr_cpu_ids, which the call refuses. */
	cpu = cpumask_next_and(-1, mask, cpu_online_mask);
call:
	ret = smp_call_function_single(cpu, func, info, wait);
	preempt_enable();
	return ret;
}

extern "C" void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func,
				       void *info, bool wait)
{
	struct call_function_data *cfd;
	int cpu, next_cpu, this_cpu = (int)smp_processor_id();

	WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress &&
		     !early_boot_irqs_disabled);

	cpu = cpumask_next_and(-1, mask, cpu_online_mask);
	if (cpu == this_cpu)
		cpu = cpumask_next_and(cpu, mask, cpu_online_mask);
	if ((unsigned int)cpu >= nr_cpu_ids)
		return;

	next_cpu = cpumask_next_and(cpu, mask, cpu_online_mask);
	if (next_cpu == this_cpu)
		next_cpu = cpumask_next_and(next_cpu, mask, cpu_online_mask);
	/* Exactly one target: the single-call path with its on-stack record. */
	if ((unsigned int)next_cpu >= nr_cpu_ids) {
		smp_call_function_single(cpu, func, info, wait);
		return;
	}

	cfd = this_cpu_ptr(&cfd_data);
	cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
	cpumask_clear_cpu(this_cpu, &cfd->cpumask);
	/* The mask may have changed meanwhile. */
	if (unlikely(cpumask_empty(&cfd->cpumask)))
		return;

	for_each_cpu(cpu, &cfd->cpumask) {
		struct call_single_data *csd = per_cpu_ptr(cfd->csd, cpu);

		csd_lock(csd);
		if (wait)
			csd->flags |= CSD_FLAG_SYNCHRONOUS;
		csd->func = func;
		csd->info = info;
		llist_add(&csd->llist, per_cpu_ptr(&call_single_queue, cpu));
	}

	arch_send_call_function_ipi_mask(&cfd->cpumask);

	if (wait) {
		for_each_cpu(cpu, &cfd->cpumask)
			csd_lock_wait(per_cpu_ptr(cfd->csd, cpu));
	}
}

extern "C" int smp_call_function(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	smp_call_function_many(cpu_online_mask, func, info, wait);
	preempt_enable();
	return 0;
}

extern "C" int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	unsigned long flags;
	int ret;

	preempt_disable();
	ret = smp_call_function(func, info, wait);
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	preempt_enable();
	return ret;
}

extern "C" void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info,
				 bool wait)
{
	preempt_disable();
	smp_call_function_many(mask, func, info, wait);
	if (cpumask_test_cpu((int)smp_processor_id(), mask)) {
		unsigned long flags;

		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	}
	preempt_enable();
}

extern "C" void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info,
				 bool wait, gfp_t gfp_flags)
{
	/* Processor sets are fixed-size: the mask needs no allocation. */
	struct cpumask cpus;
	int cpu;

	cpumask_clear(&cpus);
	preempt_disable();
	for_each_online_cpu(cpu) {
		if (cond_func(cpu, info))
			cpumask_set_cpu((unsigned int)cpu, &cpus);
	}
	on_each_cpu_mask(&cpus, func, info, wait);
	preempt_enable();
}

extern "C" void wake_up_all_idle_cpus(void)
{
	int cpu;

	preempt_disable();
	for_each_online_cpu(cpu) {
		if (cpu == (int)smp_processor_id())
			continue;
		wake_up_if_idle(cpu);
	}
	preempt_enable();
}

extern "C" void kick_all_cpus_sync(void)
{
	/* Every processor sees our stores once it has taken the interrupt. */
	smp_mb();
	smp_call_function(do_nothing, nullptr, 1);
}

namespace {

struct smp_call_on_cpu_struct {
	struct work_struct work;
	struct completion done;
	int (*func)(void *);
	void *data;
	int ret;
	int cpu;
};

void smp_call_on_cpu_callback(struct work_struct *work)
{
	auto *sscs = container_of(work, struct smp_call_on_cpu_struct, work);

	if (sscs->cpu >= 0)
		hypervisor_pin_vcpu(sscs->cpu);
	sscs->ret = sscs->func(sscs->data);
	if (sscs->cpu >= 0)
		hypervisor_pin_vcpu(-1);
	complete(&sscs->done);
}

} // namespace

extern "C" int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys)
{
	struct smp_call_on_cpu_struct sscs;

	sscs.func = func;
	sscs.data = par;
	sscs.ret = 0;
	sscs.cpu = phys ? (int)cpu : -1;
	init_completion(&sscs.done);
	INIT_WORK_ONSTACK(&sscs.work, smp_call_on_cpu_callback);

	if (cpu >= nr_cpu_ids || !cpu_online((int)cpu))
		return -ENXIO;

	queue_work_on((int)cpu, system_wq, &sscs.work);
	wait_for_completion(&sscs.done);
	destroy_work_on_stack(&sscs.work);
	return sscs.ret;
}

/* ---- processor numbering and bring-up ---- */

static int __init nosmp(char *str)
{
	setup_max_cpus = 0;
	arch_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp);

static int __init nrcpus(char *str)
{
	int nr_cpus;

	if (get_option(&str, &nr_cpus) && nr_cpus > 0 && (unsigned int)nr_cpus < nr_cpu_ids)
		nr_cpu_ids = (unsigned int)nr_cpus;
	return 0;
}
early_param("nr_cpus", nrcpus);

static int __init maxcpus(char *str)
{
	int max;

	if (get_option(&str, &max))
		setup_max_cpus = (unsigned int)max;
	if (setup_max_cpus == 0)
		arch_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus);

extern "C" void __init setup_nr_cpu_ids(void)
{
	nr_cpu_ids = (unsigned int)find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS) + 1;
}

extern "C" void __init smp_init(void)
{
	int cpu;

	idle_threads_init();
	cpuhp_threads_init();

	for_each_present_cpu(cpu) {
		if (num_online_cpus() >= setup_max_cpus)
			break;
		if (!cpu_online(cpu))
			cpu_up((unsigned int)cpu);
	}

	smp_announce();
	smp_cpus_done(setup_max_cpus);
}
EXPORT_SYMBOL(nr_cpu_ids);
