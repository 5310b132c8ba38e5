/*
 * Per-CPU counters. The hot path (an add that stays inside the batch) is one
 * per-processor add with preemption off; only crossing the batch, summing
 * and setting take the counter's lock.
 */
#include <varno/percpu_counter.h>
#include <varno/export.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/atomic.h>

extern "C" {
constinit int percpu_counter_batch = 32;
EXPORT_SYMBOL(percpu_counter_batch);
}

static constinit LIST_HEAD(percpu_counters);
static constinit DEFINE_SPINLOCK(percpu_counters_lock);

extern "C" {

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp, struct lock_class_key *key)
{
	raw_spin_lock_init(&fbc->lock);
	fbc->count = amount;
	fbc->counters = (s32 *)__alloc_percpu_gfp(sizeof(s32), sizeof(s32), gfp);
	if (!fbc->counters)
		return -ENOMEM;

	SpinLockIrqSave guard(percpu_counters_lock);
	list_add(&fbc->list, &percpu_counters);
	return 0;
}

void percpu_counter_destroy(struct percpu_counter *fbc)
{
	if (!fbc->counters)
		return;

	{
		SpinLockIrqSave guard(percpu_counters_lock);
		list_del(&fbc->list);
	}

	free_percpu(fbc->counters);
	fbc->counters = nullptr;
}

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	int cpu;

	RawSpinLockIrqSave guard(fbc->lock);
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
}

void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	preempt_disable();
	const s64 count = (s64)this_cpu_read(*fbc->counters) + amount;
	if (count >= batch || count <= -batch) {
		RawSpinLockIrqSave guard(fbc->lock);
		fbc->count += count;
		/* What the slot held is now in count: leave it at 0. */
		this_cpu_sub(*fbc->counters, (s32)(count - amount));
	} else {
		this_cpu_add(*fbc->counters, (s32)amount);
	}
	preempt_enable();
}
EXPORT_SYMBOL(__percpu_counter_add);

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	int cpu;

	RawSpinLockIrqSave guard(fbc->lock);
	s64 ret = fbc->count;
	for_each_online_cpu(cpu)
		ret += *per_cpu_ptr(fbc->counters, cpu);
	return ret;
}

int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);

	/*
	 * Far enough apart that no slot can change the answer. The bound and
	 * the distance are worked out in 64 bits: a batch near the slots'
	 * 32-bit range times the processors wraps a 32-bit product to a small
	 * bound, and a quick answer the slots could still reverse.
	 */
	const u64 diff = count > rhs ? (u64)count - (u64)rhs : (u64)rhs - (u64)count;
	if (diff > (u64)(u32)batch * num_online_cpus())
		return count > rhs ? 1 : -1;

	count = __percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

} // extern "C"

static void compute_batch_value(void)
{
	const int nr = (int)num_online_cpus();

	AtomicRef(percpu_counter_batch).store(nr * 2 > 32 ? nr * 2 : 32, MemoryOrder::Relaxed);
}

extern "C" int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	const unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	struct percpu_counter *fbc;

	compute_batch_value();
	if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
		return NOTIFIER_RESULT_OK;

	SpinLockIrq guard(percpu_counters_lock);
	list_for_each_entry(fbc, &percpu_counters, list) {
		RawSpinLockIrqSave counter_guard(fbc->lock);
		s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
	}
	return NOTIFIER_RESULT_OK;
}

static constinit struct notifier_block percpu_counter_nb = {
	.notifier_call = percpu_counter_hotcpu_callback,
	.next = nullptr,
	.priority = 0,
};

extern "C" int __init percpu_counter_startup(void)
{
	compute_batch_value();
	register_cpu_notifier(&percpu_counter_nb);
	return 0;
}
device_initcall(percpu_counter_startup);
