/*
 * Breakpoint events: the "breakpoint" PMU on the processor's debug-address
 * registers, and its admission control. A pinned breakpoint must find a
 * free register whenever it is scheduled, so a new breakpoint is refused
 * unless, on every processor it may run on, the breakpoints bound to that
 * processor plus those of the busiest task (or of its own task) leave a
 * register free. Installing, removing and the debug exception are the
 * architecture's.
 */
#include <varno/hw_breakpoint.h>
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/kdebug.h>
#include <varno/kernel.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/smp.h>

namespace {

constexpr int nr_slots = HBP_NUM;

struct bp_cpuinfo {
	unsigned int cpu_pinned;          /* breakpoints bound to this processor and no task */
	unsigned int tsk_pinned[HBP_NUM]; /* [n]: tasks with n + 1 breakpoints that may run here */
};

DEFINE_PER_CPU(struct bp_cpuinfo, bp_cpuinfo);
constinit LIST_HEAD(bp_task_head);
constinit DEFINE_MUTEX(nr_bp_mutex);
constinit int constraints_initialized;

int hw_breakpoint_weight(struct perf_event *) { return 1; }

/* Slots the event's task holds on `cpu`, by the breakpoints on the list. */
int task_bp_pinned(int cpu, struct perf_event *bp)
{
	struct task_struct *tsk = bp->hw.target;
	int count = 0;
	struct perf_event *iter;

	list_for_each_entry(iter, &bp_task_head, hw.bp_list) {
		if (iter->hw.target == tsk && (iter->cpu < 0 || cpu == iter->cpu))
			count += hw_breakpoint_weight(iter);
	}
	return count;
}

unsigned int max_task_bp_pinned(int cpu)
{
	struct bp_cpuinfo *info = per_cpu_ptr(&bp_cpuinfo, cpu);

	for (int i = nr_slots - 1; i >= 0; i--)
		if (info->tsk_pinned[i] > 0)
			return (unsigned int)i + 1;
	return 0;
}

template <typename Fn> void for_each_bp_cpu(struct perf_event *bp, Fn fn)
{
	if (bp->cpu >= 0) {
		fn(bp->cpu);
		return;
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		fn((int)cpu);
}

unsigned int busy_slots(struct perf_event *bp)
{
	unsigned int max = 0;

	for_each_bp_cpu(bp, [&](int cpu) {
		unsigned int nr = per_cpu_ptr(&bp_cpuinfo, cpu)->cpu_pinned;
		nr += bp->hw.target ? (unsigned int)task_bp_pinned(cpu, bp) : max_task_bp_pinned(cpu);
		if (nr > max)
			max = nr;
	});
	return max;
}

/* Moves the task from the bucket of its old count of breakpoints to that of its new count. */
void toggle_bp_task_slot(struct perf_event *bp, int cpu, int weight)
{
	unsigned int *tsk_pinned = per_cpu_ptr(&bp_cpuinfo, cpu)->tsk_pinned;
	int old_idx = task_bp_pinned(cpu, bp) - 1;
	int new_idx = old_idx + weight;

	if (old_idx >= 0)
		tsk_pinned[old_idx]--;
	if (new_idx >= 0)
		tsk_pinned[new_idx]++;
}

void toggle_bp_slot(struct perf_event *bp, bool enable, int weight)
{
	if (!enable)
		weight = -weight;
	if (!bp->hw.target) {
		per_cpu_ptr(&bp_cpuinfo, bp->cpu)->cpu_pinned += (unsigned int)weight;
		return;
	}
	for_each_bp_cpu(bp, [&](int cpu) { toggle_bp_task_slot(bp, cpu, weight); });
	/* After the counting: the counts above leave the event itself out on enable, in on release. */
	if (enable)
		list_add_tail(&bp->hw.bp_list, &bp_task_head);
	else
		list_del_init(&bp->hw.bp_list);
}

int __reserve_bp_slot(struct perf_event *bp)
{
	if (!constraints_initialized)
		return -ENOMEM;
	if (bp->attr.bp_type == HW_BREAKPOINT_EMPTY || bp->attr.bp_type == (HW_BREAKPOINT_RW | HW_BREAKPOINT_X))
		return -EINVAL;
	int weight = hw_breakpoint_weight(bp);
	if (busy_slots(bp) + (unsigned int)weight > (unsigned int)nr_slots)
		return -ENOSPC;
	toggle_bp_slot(bp, true, weight);
	return 0;
}

void __release_bp_slot(struct perf_event *bp)
{
	arch_unregister_hw_breakpoint(bp);
	toggle_bp_slot(bp, false, hw_breakpoint_weight(bp));
}

int validate_hw_breakpoint(struct perf_event *bp)
{
	int ret = arch_validate_hwbkpt_settings(bp);

	if (ret)
		return ret;
	if (arch_check_bp_in_kernelspace(bp)) {
		if (bp->attr.exclude_kernel)
			return -EINVAL;
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
	}
	return 0;
}

void bp_perf_event_destroy(struct perf_event *bp) { release_bp_slot(bp); }

int hw_breakpoint_event_init(struct perf_event *bp)
{
	if (bp->attr.type != PERF_TYPE_BREAKPOINT)
		return -ENOENT;
	if (bp->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	int err = register_perf_hw_breakpoint(bp);
	if (err)
		return err;
	bp->destroy = bp_perf_event_destroy;
	return 0;
}

int hw_breakpoint_add(struct perf_event *bp, int flags)
{
	bp->hw.state = (flags & PMU_FLAG_START) ? 0 : PERF_HES_STOPPED;
	if (bp->hw.sample_period) {
		bp->hw.last_period = bp->hw.sample_period;
		perf_swevent_set_period(bp);
	}
	/*
	 * The core schedules a task's events on the processor the task runs
	 * on, so these registers are the task's; a context whose task is not
	 * running here (an exited task's) arms nothing.
	 */
	struct task_struct *task = bp->ctx ? bp->ctx->task : nullptr;
	if (task && task != current) {
		bp->hw.state |= PERF_HES_ARCH;
		return 0;
	}
	return arch_install_hw_breakpoint(bp);
}

void hw_breakpoint_del(struct perf_event *bp, int)
{
	if (bp->hw.state & PERF_HES_ARCH) {
		bp->hw.state &= ~PERF_HES_ARCH;
		return;
	}
	arch_uninstall_hw_breakpoint(bp);
}

void hw_breakpoint_start(struct perf_event *bp, int) { bp->hw.state = 0; }
void hw_breakpoint_stop(struct perf_event *bp, int) { bp->hw.state = PERF_HES_STOPPED; }

constinit struct pmu perf_breakpoint = {
	.entry = LIST_HEAD_INIT(perf_breakpoint.entry),
	.dev = nullptr,
	.name = "breakpoint",
	.type = PERF_TYPE_BREAKPOINT,
	.capabilities = 0,
	.task_ctx_nr = perf_sw_context,
	.event_init = hw_breakpoint_event_init,
	.add = hw_breakpoint_add,
	.del = hw_breakpoint_del,
	.start = hw_breakpoint_start,
	.stop = hw_breakpoint_stop,
	.read = hw_breakpoint_pmu_read,
};

struct notifier_block hw_breakpoint_exceptions_nb = {
	.notifier_call = hw_breakpoint_exceptions_notify,
	.priority = 0x7fffffff, /* before the debuggers */
};

} // namespace

extern "C" {

int reserve_bp_slot(struct perf_event *bp)
{
	MutexGuard guard(nr_bp_mutex);
	return __reserve_bp_slot(bp);
}

void release_bp_slot(struct perf_event *bp)
{
	MutexGuard guard(nr_bp_mutex);
	__release_bp_slot(bp);
}

/* The debugger's forms run with the system stopped: a held mutex means someone was interrupted inside. */
int dbg_reserve_bp_slot(struct perf_event *bp)
{
	if (mutex_is_locked(&nr_bp_mutex))
		return -1;
	return __reserve_bp_slot(bp);
}

int dbg_release_bp_slot(struct perf_event *bp)
{
	if (mutex_is_locked(&nr_bp_mutex))
		return -1;
	__release_bp_slot(bp);
	return 0;
}

int register_perf_hw_breakpoint(struct perf_event *bp)
{
	int ret = reserve_bp_slot(bp);

	if (ret)
		return ret;
	ret = validate_hw_breakpoint(bp);
	if (ret)
		release_bp_slot(bp);
	return ret;
}

struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
					       void *context, struct task_struct *tsk)
{
	return perf_event_create_kernel_counter(attr, -1, tsk, triggered, context);
}

int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr)
{
	u64 old_addr = bp->attr.bp_addr, old_len = bp->attr.bp_len;
	u32 old_type = bp->attr.bp_type;
	bool was_disabled = bp->attr.disabled;
	struct arch_hw_breakpoint old_info = bp->hw.info;

	perf_event_disable(bp);
	bp->attr.bp_addr = attr->bp_addr;
	bp->attr.bp_type = attr->bp_type;
	bp->attr.bp_len = attr->bp_len;
	/*
	 * A disabled breakpoint is checked too: an address it cannot watch (a
	 * kernel one for a user breakpoint, or one misaligned for its length)
	 * is refused now, never kept for a later enable to trip over.
	 */
	int err = validate_hw_breakpoint(bp);
	if (!err) {
		bp->attr.disabled = attr->disabled ? 1 : 0;
		if (!attr->disabled)
			perf_event_enable(bp);
		return 0;
	}
	bp->attr.bp_addr = old_addr;
	bp->attr.bp_type = old_type;
	bp->attr.bp_len = old_len;
	bp->hw.info = old_info;
	if (!was_disabled)
		perf_event_enable(bp);
	return err;
}

void unregister_hw_breakpoint(struct perf_event *bp)
{
	if (bp)
		perf_event_release_kernel_counter(bp);
}

struct perf_event **register_wide_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
						void *context)
{
	auto **events = (struct perf_event **)kcalloc(nr_cpu_ids, sizeof(struct perf_event *), GFP_KERNEL);
	if (!events)
		return (struct perf_event **)ERR_PTR(-ENOMEM);
	get_online_cpus();
	unsigned int cpu;
	int err = 0;
	for_each_online_cpu(cpu) {
		struct perf_event *bp = perf_event_create_kernel_counter(attr, (int)cpu, nullptr, triggered, context);
		if (IS_ERR(bp)) {
			err = (int)PTR_ERR(bp);
			break;
		}
		events[cpu] = bp;
	}
	put_online_cpus();
	if (err) {
		unregister_wide_hw_breakpoint(events);
		return (struct perf_event **)ERR_PTR(err);
	}
	return events;
}

void unregister_wide_hw_breakpoint(struct perf_event **events)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		unregister_hw_breakpoint(events[cpu]);
	kfree(events);
}

} // extern "C"

static int __init init_hw_breakpoint(void)
{
	constraints_initialized = 1;
	perf_pmu_register(&perf_breakpoint, "breakpoint", PERF_TYPE_BREAKPOINT);
	return register_die_notifier(&hw_breakpoint_exceptions_nb);
}
core_initcall(init_hw_breakpoint);
