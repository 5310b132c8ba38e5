/*
 * Call chains of samples. Samples are taken where nothing may be allocated
 * (the NMI, timer interrupts), so chains are built in per-processor buffers
 * that exist while at least one event records chains: one entry per
 * execution level, so an NMI can build its chain while an interrupted
 * builder on the same processor is half-way through its own. The buffers'
 * size follows the two tunables, which therefore cannot change while the
 * buffers exist.
 */
#include <varno/perf_event.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sysctl.h>
#include <varno/topology.h>
#include <asm/ptrace.h>
#include "internal.h"

extern "C" {
// Builds call chains in preallocated buffers. get_callchain_buffers allocates them for the first
// user, and put_callchain_buffers frees them after the last, past an RCU grace period.
// perf_callchain turns an event's settings into a get_perf_callchain call, which claims this
// processor's entry for the current level, runs the kernel and user walkers on it and drops the
// claim.
constinit int sysctl_perf_event_max_contexts_per_stack = 8;
}

namespace {

// One slot per execution level: get_callchain_entry picks 3 for an NMI, 2 for an interrupt and 0
// otherwise.
constexpr int PERF_NR_CONTEXTS = 4;

struct callchain_cpus_entries {
	struct rcu_head rcu_head;
	struct perf_callchain_entry *cpu_entries[];
};

constinit struct callchain_cpus_entries *callchain_cpus_entries;
constinit atomic_t nr_callchain_events = ATOMIC_INIT(0);
constinit DEFINE_MUTEX(callchain_mutex);
DEFINE_PER_CPU(int[PERF_NR_CONTEXTS], callchain_recursion);

size_t entry_size(void)
{
	// With the defaults, 127 addresses plus 8 context markers make 135 u64 slots, 1080 bytes
	// beyond the header.
	return sizeof(struct perf_callchain_entry) +
	       sizeof(u64) * (size_t)(sysctl_perf_event_max_stack + sysctl_perf_event_max_contexts_per_stack);
}

void release_callchain_buffers_rcu(struct rcu_head *head)
{
	auto *entries = container_of(head, struct callchain_cpus_entries, rcu_head);
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		kfree(entries->cpu_entries[cpu]);
	kfree(entries);
}

int alloc_callchain_buffers(void)
{
	size_t size = sizeof(struct callchain_cpus_entries) + sizeof(void *) * nr_cpu_ids;
	// Zeroed, so that the failure path below may pass every slot to kfree, the unfilled ones being
	// null.
	auto *entries = (struct callchain_cpus_entries *)kzalloc(size, GFP_KERNEL);
	unsigned int cpu;

	if (!entries)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		entries->cpu_entries[cpu] = (struct perf_callchain_entry *)kmalloc_node(
			entry_size() * PERF_NR_CONTEXTS, GFP_KERNEL, cpu_to_node((int)cpu));
		if (!entries->cpu_entries[cpu]) {
			for_each_possible_cpu(cpu)
				kfree(entries->cpu_entries[cpu]);
			kfree(entries);
			return -ENOMEM;
		}
	}
	rcu_assign_pointer(callchain_cpus_entries, entries);
	return 0;
}

struct perf_callchain_entry *get_callchain_entry(int *rctx)
{
	*rctx = in_nmi() ? 3 : in_irq() ? 2 : 0;
	int *slot = &this_cpu_ptr(&callchain_recursion)[0][*rctx];
	// A chain is already being built at this level here: -1 tells the caller that it holds no
	// claim to put back.
	if (*slot) {
		*rctx = -1;
		return nullptr;
	}
	(*slot)++;
	barrier();
	struct callchain_cpus_entries *entries = rcu_dereference(callchain_cpus_entries);
	// A null entry with a valid rctx still holds the claim, so the caller must release it.
	if (!entries)
		return nullptr;
	return (struct perf_callchain_entry *)((char *)entries->cpu_entries[smp_processor_id()] +
					       (size_t)*rctx * entry_size());
}

void put_callchain_entry(int rctx)
{
	barrier();
	this_cpu_ptr(&callchain_recursion)[0][rctx]--;
}

} // namespace

extern "C" {

int get_callchain_buffers(int event_max_stack)
{
	MutexGuard guard(callchain_mutex);
	int err = 0;
	int count = atomic_inc_return(&nr_callchain_events);

	if (WARN_ON_ONCE(count < 1)) {
		err = -EINVAL;
		goto out;
	}
	/* The buffers are sized by the tunable: no event may ask for more. */
	if (event_max_stack > sysctl_perf_event_max_stack) {
		err = -EOVERFLOW;
		goto out;
	}
	if (count > 1) {
		/* An earlier allocation failed: the buffers do not exist. */
		if (!callchain_cpus_entries)
			err = -ENOMEM;
		goto out;
	}
	err = alloc_callchain_buffers();
out:
	// Every failure takes its count back, so a caller that got an error must not call
	// put_callchain_buffers.
	if (err)
		atomic_dec(&nr_callchain_events);
	return err;
}

void put_callchain_buffers(void)
{
	if (!atomic_dec_and_mutex_lock(&nr_callchain_events, &callchain_mutex))
		return;
	struct callchain_cpus_entries *entries = callchain_cpus_entries;
	// Cleared before call_rcu: later samples find null, while those already using the buffers
	// finish before they are freed.
	RCU_INIT_POINTER(callchain_cpus_entries, nullptr);
	if (entries)
		call_rcu(&entries->rcu_head, release_callchain_buffers_rcu);
	mutex_unlock(&callchain_mutex);
}

int perf_callchain_store_context(struct perf_callchain_entry_ctx *ctx, u64 marker)
{
	if (ctx->contexts < sysctl_perf_event_max_contexts_per_stack) {
		ctx->entry->ip[ctx->entry->nr++] = marker;
		ctx->contexts++;
		return 0;
	}
	// This also stops perf_callchain_store, or later addresses would be filed under the previous
	// marker.
	ctx->contexts_maxed = true;
	return -1;
}

int perf_callchain_store(struct perf_callchain_entry_ctx *ctx, u64 ip)
{
	// Addresses and markers have separate budgets: a marker raises entry->nr but not ctx->nr.
	if (ctx->nr < ctx->max_stack && !ctx->contexts_maxed) {
		ctx->entry->ip[ctx->entry->nr++] = ip;
		ctx->nr++;
		return 0;
	}
	return -1;
}

struct perf_callchain_entry *get_perf_callchain(struct pt_regs *regs, u32 init_nr, bool kernel, bool user,
						u32 max_stack, bool crosstask, bool add_mark)
{
	struct perf_callchain_entry_ctx ctx;
	int rctx;

	struct perf_callchain_entry *entry = get_callchain_entry(&rctx);
	if (rctx == -1)
		return nullptr;
	if (!entry)
		goto exit_put;
	ctx.entry = entry;
	ctx.max_stack = max_stack;
	// The first init_nr slots are skipped here and count toward max_stack.
	ctx.nr = entry->nr = init_nr;
	ctx.contexts = 0;
	ctx.contexts_maxed = false;

	if (kernel && !user_mode(regs)) {
		if (add_mark)
			perf_callchain_store_context(&ctx, PERF_CONTEXT_KERNEL);
		perf_callchain_kernel(&ctx, regs);
	}
	if (user) {
		// For a sample taken in the kernel, the user part starts from the registers saved at
		// kernel entry; a task without an mm has none.
		if (!user_mode(regs))
			regs = current->mm ? task_pt_regs(current) : nullptr;
		/* Another task's user stack is not this address space's to read. */
		if (regs && !crosstask) {
			if (add_mark)
				perf_callchain_store_context(&ctx, PERF_CONTEXT_USER);
			perf_callchain_user(&ctx, regs);
		}
	}
exit_put:
	// The claim ends before the caller reads the entry, which must therefore be consumed before
	// another chain is built at this level on this processor.
	put_callchain_entry(rctx);
	return entry;
}

struct perf_callchain_entry *perf_callchain(struct perf_event *event, struct pt_regs *regs)
{
	bool kernel = !event->attr.exclude_callchain_kernel;
	bool user = !event->attr.exclude_callchain_user;
	struct task_struct *task = event->ctx ? event->ctx->task : nullptr;
	bool crosstask = task && task != EXITED_TASK_MARK && task != current;

	if (!kernel && !user)
		return nullptr;
	return get_perf_callchain(regs, 0, kernel, user, event->attr.sample_max_stack, crosstask, true);
}

int perf_event_max_stack_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				 loff_t *ppos)
{
	int *value = (int *)table->data;
	// Parsed into a local through a copied table, so that a rejected or refused write leaves the
	// tunable unchanged.
	int new_value = *value;
	struct ctl_table new_table = *table;

	new_table.data = &new_value;
	int ret = proc_dointvec_minmax(&new_table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	// get_callchain_buffers raises the count under this mutex too, so no buffer can be sized
	// between the check and the store.
	MutexGuard guard(callchain_mutex);
	if (atomic_read(&nr_callchain_events))
		return -EBUSY;
	*value = new_value;
	return 0;
}

} // extern "C"
