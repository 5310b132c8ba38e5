/*
 * The performance-event core: perf_event_open, event contexts and their
 * scheduling at task switches, the event file (read, control commands,
 * poll, mmap, release), inheritance across fork, sample records, and the
 * software PMUs (software counters, the processor and task clocks).
 *
 * Locking: a context's mutex serialises opens, releases and commands on
 * its events; its raw lock covers the event lists, the states and times,
 * and is the only lock taken at task switches (under the run-queue lock)
 * and in the counting hooks. Nothing that wakes a task runs under it:
 * wake-ups and signals go through the event's irq work.
 */
#include <varno/perf_event.h>
#include <varno/anon_inodes.h>
#include <varno/capability.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/notifier.h>
#include <varno/reboot.h>
#include <varno/cpumask.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/cgroup.h>
#include <varno/ratelimit.h>
#include <varno/kstrtox.h>
#include <varno/namei.h>
#include <varno/path.h>
#include <varno/dcache.h>
#include <varno/sched/mm.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/mman.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/bpf.h>
#include <varno/rcupdate.h>
#include <varno/rculist.h>
#include <varno/idr.h>
#include <varno/srcu.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/sched/signal.h>
#include <varno/sched/user.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/sysctl.h>
#include <varno/timekeeping.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <varno/personality.h>
#include <varno/hw_breakpoint.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include "internal.h"

/* Walks typed entries; the _safe form lets the body unlink the entry it is on. */
#define each_entry(T, pos, head, member) \
	for (T *pos = list_first_entry(head, T, member); &pos->member != (head); pos = list_next_entry(pos, member))
#define each_entry_safe(T, pos, n, head, member)                                                   \
	for (T *pos = list_first_entry(head, T, member), *n = list_next_entry(pos, member);       \
	     &pos->member != (head); pos = n, n = list_next_entry(n, member))

extern "C" {
constinit int perf_swevent_enabled[PERF_COUNT_SW_MAX];
constinit int sysctl_perf_event_paranoid = 3;
constinit int sysctl_perf_event_sample_rate = 100000;
constinit int sysctl_perf_event_max_stack = 127;
constinit int sysctl_perf_event_mlock = 512 + (PAGE_SIZE / 1024);
}

extern "C" const struct file_operations perf_fops;

DEFINE_STATIC_SRCU(pmus_srcu);

namespace {

/*
 * The registered PMUs; the dynamic types (PERF_TYPE_MAX and up) by number.
 * Changes take pmus_lock; an event's creation looks a PMU up under
 * pmus_srcu (a PMU's event_init may sleep), and unregistering waits for it.
 */
constinit LIST_HEAD(pmus);
constinit DEFINE_MUTEX(pmus_lock);
constinit DEFINE_IDR(pmu_idr);
/* Events that listen for each kind of side-band record: none, and the notifier does nothing. */
constinit atomic_t nr_mmap_events = ATOMIC_INIT(0);
constinit atomic_t nr_comm_events = ATOMIC_INIT(0);
constinit atomic_t nr_task_events = ATOMIC_INIT(0);
constinit atomic_t nr_switch_events = ATOMIC_INIT(0);
constinit atomic_t nr_freq_events = ATOMIC_INIT(0);

/*
 * The switch hooks run while perf_sched_events is on: while some event
 * counts a task, records switches, counts a control group or samples
 * branches. The last user's leaving takes effect a second later, so that
 * closing and opening again does not turn them off and on each time.
 */
} // namespace
/* Tested inline by the scheduler, too (<varno/perf_event.h>). */
DEFINE_STATIC_KEY_FALSE(perf_sched_events);
namespace {
constinit atomic_t perf_sched_count = ATOMIC_INIT(0);
constinit DEFINE_MUTEX(perf_sched_mutex);
void perf_sched_delayed(struct work_struct *work);
DECLARE_DELAYED_WORK(perf_sched_work, perf_sched_delayed);

/* Each processor's events that want side-band records (mappings, names, tasks, switches) for all it runs. */
struct pmu_event_list {
	raw_spinlock_t lock;
	struct list_head list;
};
DEFINE_PER_CPU(struct pmu_event_list, pmu_sb_events);

/* Control-group events bound to each processor: the switch hooks look for their group changes. */
DEFINE_PER_CPU(atomic_t, perf_cgroup_events);
/* Guards every task's list of the events it opened. */
constinit atomic64_t perf_event_id = { 0 };
DEFINE_PER_CPU(struct perf_cpu_context, perf_cpu_ctx);

/* The contexts with an active event on this processor, changed here only, with interrupts off. */
DEFINE_PER_CPU(struct list_head, active_ctx_list);
/* Per processor: ticks so far (a new tick restarts every event's interrupt count) and events throttled since. */
DEFINE_PER_CPU(u64, perf_throttled_seq);
DEFINE_PER_CPU(int, perf_throttled_count);
/* The interrupt count of an event throttled until the next tick. */
constexpr u64 INTERRUPTS_THROTTLED = ~0ULL;
void perf_log_throttle(struct perf_event *event, int enable);
void perf_log_itrace_start(struct perf_event *event);
/* Per processor and execution level: set while perf handles an event there. */
DEFINE_PER_CPU(int[4], perf_recursion);

constexpr int PERF_MAX_PAGES_SHIFT = 16;
constexpr u64 MIN_CLOCK_PERIOD_NS = 10000;

bool perf_privileged(void) { return capable(CAP_SYS_ADMIN); }
bool perf_paranoid_any(void) { return sysctl_perf_event_paranoid > 2; }
bool perf_paranoid_kernel(void) { return sysctl_perf_event_paranoid > 1; }
bool perf_paranoid_cpu(void) { return sysctl_perf_event_paranoid > 0; }

u64 perf_clock(void) { return local_clock(); }

bool has_addr_filter(const struct perf_event *event) { return event->pmu && event->pmu->nr_addr_filters; }

/* Who asked for signals: an inherited copy signals the owner of the event it was copied from. */
struct fasync_struct **perf_event_fasync(struct perf_event *event)
{
	return event->parent ? &event->parent->fasync : &event->fasync;
}
void perf_addr_filters_splice(struct perf_event *event, struct list_head *head);

/*
 * Process and thread ids for records, numbered in the PID namespace of the
 * event's creator (the top-level event's for a copy): a tracer outside a
 * namespace sees the ids it knows the traced tasks by, and a task that
 * the namespace cannot see is 0.
 */
u32 perf_task_id(const struct perf_event *event, struct task_struct *task, enum pid_type type)
{
	const struct perf_event *top = event->parent ? event->parent : event;
	return (u32)__task_pid_nr_ns(task, type, top->ns);
}

/* ---- Contexts ---- */

void get_ctx(struct perf_event_context *ctx) { atomic_inc(&ctx->refcount); }

void free_ctx(struct rcu_head *head)
{
	struct perf_event_context *ctx = container_of(head, struct perf_event_context, rcu_head);
	kfree(ctx->task_ctx_data);
	kfree(ctx);
}

void put_ctx(struct perf_event_context *ctx)
{
	if (atomic_dec_and_test(&ctx->refcount)) {
		/* A clone holds its parent context until it goes. */
		if (ctx->parent_ctx)
			put_ctx(ctx->parent_ctx);
		call_rcu(&ctx->rcu_head, free_ctx);
	}
}

/*
 * A context that changes on its own (an event added, an exec enabling
 * events, its task exiting) is no clone from now on: the switch code must
 * not exchange it for its former relatives. The caller drops the
 * returned parent reference once the lock is released.
 */
[[nodiscard]] struct perf_event_context *unclone_ctx_locked(struct perf_event_context *ctx)
{
	lockdep_assert_held(&ctx->lock);
	struct perf_event_context *parent = ctx->parent_ctx;
	if (parent)
		ctx->parent_ctx = nullptr;
	ctx->generation++;
	return parent;
}

/* While pinned, a task context stays with its task: the switch code does not exchange it. */
void perf_unpin_context(struct perf_event_context *ctx)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ctx->lock, flags);
	--ctx->pin_count;
	raw_spin_unlock_irqrestore(&ctx->lock, flags);
}

void __perf_event_init_context(struct perf_event_context *ctx)
{
	raw_spin_lock_init(&ctx->lock);
	mutex_init(&ctx->mutex);
	INIT_LIST_HEAD(&ctx->active_ctx_list);
	INIT_LIST_HEAD(&ctx->pinned_groups);
	INIT_LIST_HEAD(&ctx->flexible_groups);
	INIT_LIST_HEAD(&ctx->event_list);
	atomic_set(&ctx->refcount, 1);
	ctx->oncpu = -1;
}

struct perf_event_context *alloc_perf_context(struct pmu *pmu, struct task_struct *task)
{
	auto *ctx = (struct perf_event_context *)kzalloc(sizeof(struct perf_event_context), GFP_KERNEL);

	if (!ctx)
		return nullptr;
	__perf_event_init_context(ctx);
	ctx->pmu = pmu;
	ctx->task = task;
	if (task && pmu->task_ctx_size) {
		ctx->task_ctx_data = kzalloc(pmu->task_ctx_size, GFP_KERNEL);
		if (!ctx->task_ctx_data) {
			kfree(ctx);
			return nullptr;
		}
	}
	return ctx;
}

/* ---- Control-group events ---- */

} // namespace

/* A control group's clock on one processor: it runs while a task of the group, or of one below it, runs there. */
struct perf_cgroup_info {
	u64 time;
	u64 timestamp;
};

/* A control group's state of the perf_event controller. */
struct perf_cgroup {
	struct cgroup_subsys_state css;
	struct perf_cgroup_info *info; /* per CPU */
};

namespace {

struct perf_cgroup *perf_cgroup_parent(struct perf_cgroup *cgrp)
{
	return cgrp->css.parent ? container_of(cgrp->css.parent, struct perf_cgroup, css) : nullptr;
}

/*
 * An event of a group counts for the tasks of the groups below it too, so
 * the clocks of the running task's group and of every group above it run.
 */
void update_cgrp_time(struct perf_cgroup *cgrp, int cpu, u64 now)
{
	for (; cgrp; cgrp = perf_cgroup_parent(cgrp)) {
		struct perf_cgroup_info *info = per_cpu_ptr(cgrp->info, (unsigned int)cpu);
		if ((s64)(now - info->timestamp) > 0)
			info->time += now - info->timestamp;
		info->timestamp = now;
	}
}

/* The clocks of a group and those above it start again on a processor where one of its tasks now runs. */
void perf_cgroup_set_timestamp(struct perf_cgroup *cgrp, int cpu, u64 now)
{
	for (; cgrp; cgrp = perf_cgroup_parent(cgrp))
		per_cpu_ptr(cgrp->info, (unsigned int)cpu)->timestamp = now;
}

void update_context_time_locked(struct perf_event_context *ctx)
{
	lockdep_assert_held(&ctx->lock);
	if (!ctx->is_active)
		return;
	u64 now = perf_clock();
	if ((s64)(now - ctx->timestamp) > 0)
		ctx->time += now - ctx->timestamp;
	ctx->timestamp = now;
	/* A processor's context also keeps the clocks of the group now running there. */
	if (!ctx->task) {
		struct perf_cpu_context *cpuctx = container_of(ctx, struct perf_cpu_context, ctx);
		if (cpuctx->cgrp)
			update_cgrp_time(cpuctx->cgrp, ctx->oncpu, now);
	}
}

/* A processor context's current group: the clocks from there up restart now. */
void perf_cpuctx_set_cgrp(struct perf_cpu_context *cpuctx, struct perf_cgroup *cgrp)
{
	cpuctx->cgrp = cgrp;
	if (cgrp)
		perf_cgroup_set_timestamp(cgrp, cpuctx->ctx.oncpu, perf_clock());
}

struct perf_cgroup *perf_cgroup_from_task(struct task_struct *task)
{
	return container_of(task_css(task, perf_event_cgrp_id), struct perf_cgroup, css);
}

/* A control-group event counts while its group, or a group below it, has a task running on the event's processor. */
bool perf_cgroup_match(const struct perf_event *event)
{
	if (!event->cgrp)
		return true;
	struct perf_cgroup *now = per_cpu_ptr(&perf_cpu_ctx, (unsigned int)event->cpu)->cgrp;
	return now && cgroup_is_descendant(now->css.cgroup, event->cgrp->css.cgroup);
}

/*
 * An event's clock: its control group's on its processor (the group's
 * tasks are all a control-group event is enabled for), else its context's.
 */
u64 perf_event_time(const struct perf_event *event)
{
	if (event->cgrp)
		return per_cpu_ptr(event->cgrp->info, (unsigned int)event->cpu)->time;
	return event->ctx ? event->ctx->time : 0;
}

/* The local clock of the event's clock's last update: with shadow_ctx_time it gives the clock without a lock. */
u64 perf_event_timestamp(const struct perf_event *event)
{
	if (event->cgrp)
		return per_cpu_ptr(event->cgrp->info, (unsigned int)event->cpu)->timestamp;
	return event->ctx->timestamp;
}

/*
 * Enabled time runs while the event is enabled and its clock runs; running
 * time while it counts. Nothing moves for an event that is off, or whose
 * leader is. The context's time stands still while the context is off
 * its processor, so it ends the enabled time then too: an event that was
 * waiting for a counter when its task left keeps all its enabled time.
 */
void update_event_times(struct perf_event *event)
{
	lockdep_assert_held(&event->ctx->lock);
	if (event->state < PERF_EVENT_STATE_INACTIVE || event->group_leader->state < PERF_EVENT_STATE_INACTIVE)
		return;
	u64 now = perf_event_time(event);
	event->total_time_enabled = now - event->tstamp_enabled;
	u64 run_end = event->state == PERF_EVENT_STATE_INACTIVE ? event->tstamp_stopped : now;
	event->total_time_running = run_end - event->tstamp_running;
}

/* The stamps of an event that starts on a new clock (a context on another processor) with its times kept. */
void perf_event_rebase_times(struct perf_event *event)
{
	u64 now = perf_event_time(event);
	event->tstamp_enabled = now - event->total_time_enabled;
	event->tstamp_running = now - event->total_time_running;
	event->tstamp_stopped = now;
}

/* The times of a leader and of every member of its group. */
void update_group_times(struct perf_event *leader)
{
	update_event_times(leader);
	each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
		update_event_times(sib);
}

/* The PMU's own filter (a unit that counts on some processors only) must take the event and every sibling. */
bool pmu_filter_match(struct perf_event *event)
{
	struct perf_event *leader = event->group_leader;
	struct pmu *pmu = leader->pmu;

	if (!pmu->filter_match)
		return true;
	if (!pmu->filter_match(leader))
		return false;
	each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
		if (sib->pmu->filter_match && !sib->pmu->filter_match(sib))
			return false;
	return true;
}

bool event_filter_match(struct perf_event *event)
{
	return (event->cpu == -1 || event->cpu == smp_processor_id()) && perf_cgroup_match(event) &&
	       pmu_filter_match(event);
}

/* Holds a PMU disabled for a scope: what changes meanwhile is programmed once, at the end. */
class PmuDisabled {
public:
	explicit PmuDisabled(struct pmu *pmu) : pmu_(pmu) { perf_pmu_disable(pmu_); }
	~PmuDisabled() { perf_pmu_enable(pmu_); }
	PmuDisabled(const PmuDisabled &) = delete;
	PmuDisabled &operator=(const PmuDisabled &) = delete;

private:
	struct pmu *pmu_;
};

void event_sched_out(struct perf_event *event, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	u64 tstamp = perf_event_time(event);

	/* One that may not count here lets its stopped stamp follow the clock: it gains no running time. */
	if (event->state == PERF_EVENT_STATE_INACTIVE && !event_filter_match(event)) {
		event->tstamp_running += tstamp - event->tstamp_stopped;
		event->tstamp_stopped = tstamp;
	}
	if (event->state != PERF_EVENT_STATE_ACTIVE)
		return;
	PmuDisabled off(event->pmu);
	event->tstamp_stopped = tstamp;
	event->pmu->del(event, 0);
	event->state = PERF_EVENT_STATE_INACTIVE;
	/* A disable the overflow path asked for takes effect here: its deferred work finds nothing left to do. */
	if (unlikely(READ_ONCE(event->pending_disable))) {
		WRITE_ONCE(event->pending_disable, 0);
		event->state = PERF_EVENT_STATE_OFF;
	}
	event->oncpu = -1;
	if (!--ctx->nr_active)
		list_del_init(&ctx->active_ctx_list);
	if (event->attr.freq && event->attr.sample_freq)
		ctx->nr_freq--;
	if (!(event->event_caps & PERF_EV_CAP_SOFTWARE))
		cpuctx->active_oncpu--;
}

/* 0 when the event went on (or has nothing to do here), -EAGAIN when its PMU has no room. */
int event_sched_in(struct perf_event *event, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	if (event->state != PERF_EVENT_STATE_INACTIVE || !event_filter_match(event))
		return 0;
	u64 tstamp = perf_event_time(event);
	PmuDisabled off(event->pmu);
	event->oncpu = smp_processor_id();
	smp_wmb(); /* who sees it ACTIVE sees where */
	event->state = PERF_EVENT_STATE_ACTIVE;
	/* Throttled when it last ran: it starts afresh, and the reader learns of it. */
	if (unlikely(event->hw.interrupts == INTERRUPTS_THROTTLED)) {
		perf_log_throttle(event, 1);
		event->hw.interrupts = 0;
	}
	event->shadow_ctx_time = tstamp - perf_event_timestamp(event);
	perf_log_itrace_start(event);
	if (event->pmu->add(event, PMU_FLAG_START)) {
		event->state = PERF_EVENT_STATE_INACTIVE;
		event->oncpu = -1;
		return -EAGAIN;
	}
	event->tstamp_running += tstamp - event->tstamp_stopped;
	if (!ctx->nr_active++)
		list_add(&ctx->active_ctx_list, this_cpu_ptr(&active_ctx_list));
	if (event->attr.freq && event->attr.sample_freq)
		ctx->nr_freq++;
	if (!(event->event_caps & PERF_EV_CAP_SOFTWARE))
		cpuctx->active_oncpu++;
	return 0;
}

/* Software PMUs always find room: their groups never wait for a counter. */
bool is_software_group(const struct perf_event *leader)
{
	return leader->group_caps & PERF_EV_CAP_SOFTWARE;
}

void group_sched_out(struct perf_event *leader, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	bool was_on = leader->state == PERF_EVENT_STATE_ACTIVE && !is_software_group(leader);
	event_sched_out(leader, cpuctx, ctx);
	each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
		event_sched_out(sib, cpuctx, ctx);
	if (was_on && leader->attr.exclusive)
		cpuctx->exclusive = 0;
}

void perf_mux_hrtimer_restart(struct perf_event *leader);

/* An exclusive group needs the counters to itself; while one is on, only software groups join it. */
bool group_can_go_on(struct perf_event *leader, struct perf_cpu_context *cpuctx)
{
	if (is_software_group(leader))
		return true;
	if (cpuctx->exclusive)
		return false;
	return !(leader->attr.exclusive && cpuctx->active_oncpu);
}

/* A group goes on whole or not at all; one that does not fit asks for rotation. */
int group_sched_in(struct perf_event *leader, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	if (leader->state != PERF_EVENT_STATE_INACTIVE)
		return 0;
	if (event_filter_match(leader) && !group_can_go_on(leader, cpuctx)) {
		perf_mux_hrtimer_restart(leader);
		return -EAGAIN;
	}
	/* The whole group's fit is tested once, at commit (the default transaction always fits). */
	struct pmu *pmu = leader->pmu;
	PmuDisabled off(pmu);
	pmu->start_txn(pmu, PMU_TXN_KIND_ADD);
	if (event_sched_in(leader, cpuctx, ctx)) {
		pmu->cancel_txn(pmu);
		perf_mux_hrtimer_restart(leader);
		return -EAGAIN;
	}
	if (leader->state != PERF_EVENT_STATE_ACTIVE) {
		pmu->cancel_txn(pmu);
		return 0;
	}
	struct perf_event *failed = nullptr;
	each_entry(struct perf_event, sib, &leader->sibling_list, group_entry) {
		if (event_sched_in(sib, cpuctx, ctx)) {
			failed = sib;
			break;
		}
	}
	if (!failed && !pmu->commit_txn(pmu)) {
		if (leader->attr.exclusive && !is_software_group(leader))
			cpuctx->exclusive = 1;
		return 0;
	}
	/*
	 * Those that went on come off at once, and those that did not are
	 * stamped as if they had: no member counted, every member's running
	 * time stays equal.
	 */
	u64 now = perf_event_time(leader);
	bool past_failed = false;
	each_entry(struct perf_event, sib, &leader->sibling_list, group_entry) {
		if (sib == failed)
			past_failed = true;
		if (!past_failed) {
			event_sched_out(sib, cpuctx, ctx);
		} else {
			sib->tstamp_running += now - sib->tstamp_stopped;
			sib->tstamp_stopped = now;
		}
	}
	event_sched_out(leader, cpuctx, ctx);
	pmu->cancel_txn(pmu);
	perf_mux_hrtimer_restart(leader);
	return -EAGAIN;
}

/*
 * A control-group event enabled while its group ran elsewhere starts its
 * enabled time on its group's clock now that the group runs here.
 */
void perf_cgroup_mark_enabled(struct perf_event *leader)
{
	auto mark = [](struct perf_event *e) {
		if (!e->cgrp_defer_enabled)
			return;
		e->cgrp_defer_enabled = 0;
		e->tstamp_enabled = perf_event_time(e) - e->total_time_enabled;
	};
	if (!leader->cgrp_defer_enabled)
		return;
	mark(leader);
	each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
		if (sib->state >= PERF_EVENT_STATE_INACTIVE)
			mark(sib);
}

/* Pinned groups must be on whenever their context is: one that does not fit is put in error. */
void ctx_pinned_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
	each_entry(struct perf_event, leader, &ctx->pinned_groups, group_entry) {
		if (leader->state != PERF_EVENT_STATE_INACTIVE)
			continue;
		if (!event_filter_match(leader))
			continue;
		perf_cgroup_mark_enabled(leader);
		if (group_sched_in(leader, cpuctx, ctx)) {
			update_group_times(leader);
			leader->state = PERF_EVENT_STATE_ERROR;
		}
	}
}

/* Flexible groups in list order; after the first that does not fit only software groups go on. */
void ctx_flexible_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
	bool can_add_hw = true;

	each_entry(struct perf_event, leader, &ctx->flexible_groups, group_entry) {
		if (leader->state != PERF_EVENT_STATE_INACTIVE)
			continue;
		if (!can_add_hw && !is_software_group(leader))
			continue;
		if (!event_filter_match(leader))
			continue;
		perf_cgroup_mark_enabled(leader);
		if (group_sched_in(leader, cpuctx, ctx))
			can_add_hw = false;
	}
}

/* Schedules the named classes of a context in: pinned groups before flexible ones. */
void ctx_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx, enum event_type_t event_type,
		  struct task_struct *)
{
	if (!ctx->nr_events)
		return;
	if (event_type & EVENT_PINNED)
		ctx_pinned_sched_in(ctx, cpuctx);
	if (event_type & EVENT_FLEXIBLE)
		ctx_flexible_sched_in(ctx, cpuctx);
}

/* Takes the named classes of a context off, each leader before its siblings. */
void ctx_sched_out(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx, enum event_type_t event_type)
{
	if (!ctx->nr_events || !ctx->nr_active)
		return;
	PmuDisabled off(ctx->pmu);
	if (event_type & EVENT_PINNED)
		each_entry(struct perf_event, leader, &ctx->pinned_groups, group_entry)
			group_sched_out(leader, cpuctx, ctx);
	if (event_type & EVENT_FLEXIBLE)
		each_entry(struct perf_event, leader, &ctx->flexible_groups, group_entry)
			group_sched_out(leader, cpuctx, ctx);
}

void ctx_flexible_sched_out(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
	ctx_sched_out(ctx, cpuctx, EVENT_FLEXIBLE);
}

/*
 * Counters are shared by the processor's context and the task's, in the
 * order processor pinned, task pinned, processor flexible, task flexible.
 */
void perf_event_sched_in(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx, struct task_struct *task)
{
	ctx_sched_in(&cpuctx->ctx, cpuctx, EVENT_PINNED, task);
	if (ctx)
		ctx_sched_in(ctx, cpuctx, EVENT_PINNED, task);
	ctx_sched_in(&cpuctx->ctx, cpuctx, EVENT_FLEXIBLE, task);
	if (ctx)
		ctx_sched_in(ctx, cpuctx, EVENT_FLEXIBLE, task);
}

/*
 * The first flexible group goes to the end, so that the next pass gives
 * the others their turn; not while a fork copies the list in its order.
 */
void rotate_ctx_locked(struct perf_event_context *ctx)
{
	if (!ctx->rotate_disable && !list_empty(&ctx->flexible_groups))
		list_rotate_left(&ctx->flexible_groups);
}

/* The list a leader belongs on. */
struct list_head *ctx_group_list(struct perf_event *leader, struct perf_event_context *ctx)
{
	return leader->attr.pinned ? &ctx->pinned_groups : &ctx->flexible_groups;
}

/* Brings every event's times up to the context's time (before a state change of many). */
void update_all_times_locked(struct perf_event_context *ctx)
{
	update_context_time_locked(ctx);
	each_entry(struct perf_event, event, &ctx->event_list, event_entry)
		update_event_times(event);
}

void add_event_to_ctx(struct perf_event *event, struct perf_event_context *ctx)
{
	lockdep_assert_held(&ctx->lock);
	if (WARN_ON_ONCE(event->attach_state & PERF_ATTACH_CONTEXT))
		return;
	event->attach_state |= PERF_ATTACH_CONTEXT;
	u64 tstamp = perf_event_time(event);
	event->tstamp_enabled = tstamp;
	event->tstamp_running = tstamp;
	event->tstamp_stopped = tstamp;
	list_add_tail(&event->event_entry, &ctx->event_list);
	struct perf_event *leader = event->group_leader;
	if (leader == event) {
		event->group_caps = event->event_caps;
		list_add_tail(&event->group_entry, ctx_group_list(event, ctx));
	} else if (!(event->attach_state & PERF_ATTACH_GROUP)) {
		/* Joined once: a member of a group that moves to another context is its member still. */
		WARN_ON_ONCE(leader->ctx != event->ctx);
		/* One hardware member makes the whole group wait for counters. */
		if (!(event->event_caps & PERF_EV_CAP_SOFTWARE))
			leader->group_caps &= ~PERF_EV_CAP_SOFTWARE;
		event->attach_state |= PERF_ATTACH_GROUP;
		list_add_tail(&event->group_entry, &leader->sibling_list);
		leader->nr_siblings++;
	}
	ctx->nr_events++;
	if (event->attr.inherit_stat)
		ctx->nr_stat++;
	ctx->generation++;
}

/* The slot a task context fills: that of the PMU it was made for. */
int task_ctx_slot(const struct perf_event_context *ctx) { return ctx->pmu->task_ctx_nr; }

/* Whether a task context is the one scheduled on this processor for its slot. */
bool task_ctx_on_this_cpu(const struct perf_event_context *ctx)
{
	return this_cpu_ptr(&perf_cpu_ctx)->task_ctx[task_ctx_slot(ctx)] == ctx;
}

/* A task context goes on this processor (its task runs here): its clock starts. */
void task_ctx_activate_locked(struct perf_event_context *ctx)
{
	lockdep_assert_held(&ctx->lock);
	struct perf_cpu_context *cpuctx = this_cpu_ptr(&perf_cpu_ctx);
	int slot = task_ctx_slot(ctx);
	/* Another context of the slot still on here would be left counting for a task that is gone. */
	WARN_ON_ONCE(cpuctx->task_ctx[slot] && cpuctx->task_ctx[slot] != ctx);
	ctx->is_active = 1;
	ctx->oncpu = smp_processor_id();
	ctx->timestamp = perf_clock();
	cpuctx->task_ctx[slot] = ctx;
}

/* A task context comes off this processor, where it was on. */
void task_ctx_deactivate_locked(struct perf_event_context *ctx)
{
	lockdep_assert_held(&ctx->lock);
	WARN_ON_ONCE(ctx->oncpu != (int)smp_processor_id());
	struct perf_cpu_context *cpuctx = this_cpu_ptr(&perf_cpu_ctx);
	int slot = task_ctx_slot(ctx);
	if (!WARN_ON_ONCE(cpuctx->task_ctx[slot] != ctx))
		cpuctx->task_ctx[slot] = nullptr;
	ctx->is_active = 0;
	ctx->oncpu = -1;
}

/*
 * A task context is active only while it holds events. The switch hooks
 * run only while some event needs them, so a context left marked active
 * with nothing in it would keep its processor after the hooks went off
 * and the task moved on: the next event found it still "on" a processor
 * its task had left.
 */
void task_ctx_deactivate_empty(struct perf_event_context *ctx)
{
	if (!ctx->task || ctx->nr_events || !ctx->is_active)
		return;
	task_ctx_deactivate_locked(ctx);
}

/*
 * Unlinks an event, already off the PMU, from its context's event list and
 * counts, with its times brought up to this moment; a removed event no
 * longer counts: it is left OFF, unless it was in error or below.
 */
void list_del_event(struct perf_event *event, struct perf_event_context *ctx)
{
	lockdep_assert_held(&ctx->lock);
	update_event_times(event);
	list_del_init(&event->event_entry);
	event->attach_state &= ~PERF_ATTACH_CONTEXT;
	ctx->nr_events--;
	if (event->attr.inherit_stat)
		ctx->nr_stat--;
	if (event->cgrp && !ctx->task) {
		struct perf_cpu_context *cpuctx = container_of(ctx, struct perf_cpu_context, ctx);
		if (!--cpuctx->nr_cgroups)
			cpuctx->cgrp = nullptr;
	}
	if (event->state > PERF_EVENT_STATE_OFF)
		event->state = PERF_EVENT_STATE_OFF;
}

/* Flags of __perf_remove_from_context: also take the event out of its group (its siblings become groups). */
constexpr unsigned long REMOVE_FROM_GROUP = 0x1;

void perf_event__header_size(struct perf_event *event);

/*
 * Takes an event out of its group, under ctx->lock. A sibling leaves its
 * leader; a leader's siblings each become a group of their own at the end
 * of the group list the leader was on, with the leader's capability bits,
 * and are scheduled in at once when the context is active.
 */
void perf_group_detach_sched(struct perf_event *event, struct perf_cpu_context *cpuctx, bool sched)
{
	struct perf_event_context *ctx = event->ctx;
	lockdep_assert_held(&ctx->lock);
	struct perf_event *leader = event->group_leader;
	if (leader != event) {
		/* A sibling carries the group bit; a leader is a group while it has siblings. */
		if (!(event->attach_state & PERF_ATTACH_GROUP))
			return;
		event->attach_state &= ~PERF_ATTACH_GROUP;
		list_del_init(&event->group_entry);
		leader->nr_siblings--;
		perf_event__header_size(leader);
		each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
			perf_event__header_size(sib);
		return;
	}
	if (list_empty(&event->sibling_list))
		return;
	bool on_list = !list_empty(&event->group_entry);
	each_entry_safe(struct perf_event, sib, tmp, &event->sibling_list, group_entry) {
		WARN_ON_ONCE(sib->ctx != ctx);
		if (on_list)
			list_move_tail(&sib->group_entry, ctx_group_list(sib, ctx));
		else
			list_del_init(&sib->group_entry);
		sib->group_leader = sib;
		sib->attach_state &= ~PERF_ATTACH_GROUP;
		sib->group_caps = event->group_caps;
		perf_event__header_size(sib);
		if (sched && on_list && sib->state == PERF_EVENT_STATE_INACTIVE && ctx->is_active)
			(void)group_sched_in(sib, cpuctx, ctx);
	}
	event->nr_siblings = 0;
	perf_event__header_size(event);
}

} // namespace

extern "C" void perf_group_detach(struct perf_event *event)
{
	perf_group_detach_sched(event, this_cpu_ptr(&perf_cpu_ctx), false);
}

namespace {

/*
 * Takes an event out of its context, where the context's events are
 * scheduled (or with the context switched out). With REMOVE_FROM_GROUP it
 * also leaves its group: a sibling its leader, a leader's siblings each
 * become a group of their own, scheduled in at once when the context is
 * active. Without it the group stays whole (its task exited: the events
 * opened on it still read as the group they were). An event already out
 * of its context (taken out at its task's exit) only leaves its group.
 */
void __perf_remove_from_context(struct perf_event *event, struct perf_cpu_context *cpuctx,
				struct perf_event_context *ctx, unsigned long flags)
{
	if (list_empty(&event->event_entry)) {
		if (flags & REMOVE_FROM_GROUP)
			perf_group_detach_sched(event, cpuctx, false);
		return;
	}
	update_context_time_locked(ctx);
	bool leader = event->group_leader == event;
	if (leader)
		group_sched_out(event, cpuctx, ctx);
	else
		event_sched_out(event, cpuctx, ctx);
	list_del_event(event, ctx);
	if (flags & REMOVE_FROM_GROUP)
		perf_group_detach_sched(event, cpuctx, leader);
	if (leader)
		list_del_init(&event->group_entry);
	task_ctx_deactivate_empty(ctx);
}

/* A task context leaves the processor whole: pinned and flexible groups, its clock stopped. */
void task_ctx_sched_out(struct perf_event_context *ctx)
{
	lockdep_assert_held(&ctx->lock);
	if (!ctx->is_active)
		return;
	PmuDisabled off(ctx->pmu);
	update_context_time_locked(ctx);
	ctx_sched_out(ctx, this_cpu_ptr(&perf_cpu_ctx), EVENT_ALL);
	task_ctx_deactivate_locked(ctx);
}

/*
 * Everything on this processor again in priority order, after a change
 * that may let a group in ahead of others (an enable, an install): the task
 * context and then the processor's go off, and on again in that order.
 * Both locks are held, the processor's first. The caller brought the
 * time of the context it changed (`changed`) up to date before the
 * change and stamped the changed events with it: that clock is not moved
 * again here, or an event that goes on at once would lose the moments in
 * between from its running time.
 */
void ctx_resched(struct perf_cpu_context *cpuctx, struct perf_event_context *task_ctx,
		 struct perf_event_context *changed)
{
	struct perf_event_context *cctx = &cpuctx->ctx;

	PmuDisabled off(cctx->pmu);
	if (task_ctx) {
		/* The task context's unit is programmed once, at the end of the pass. */
		perf_pmu_disable(task_ctx->pmu);
		if (task_ctx != changed)
			update_context_time_locked(task_ctx);
		ctx_sched_out(task_ctx, cpuctx, EVENT_ALL);
	}
	if (cctx != changed)
		update_context_time_locked(cctx);
	ctx_sched_out(cctx, cpuctx, EVENT_ALL);
	perf_event_sched_in(cpuctx, task_ctx, current);
	if (task_ctx)
		perf_pmu_enable(task_ctx->pmu);
}

/*
 * The locks of a change to ctx that may reschedule this processor (an
 * install, an enable): this processor's context's first, then the task
 * context that competes with it, ctx itself or, for the processor's
 * context, the hardware task context scheduled here. Interrupts are off.
 * The task context locked is returned, null when there is none.
 */
struct perf_event_context *resched_lock(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	struct perf_event_context *tctx = ctx->task ? ctx : cpuctx->task_ctx[perf_hw_context];

	raw_spin_lock(&cpuctx->ctx.lock);
	if (tctx)
		raw_spin_lock(&tctx->lock);
	return tctx;
}

void resched_unlock(struct perf_cpu_context *cpuctx, struct perf_event_context *tctx)
{
	if (tctx)
		raw_spin_unlock(&tctx->lock);
	raw_spin_unlock(&cpuctx->ctx.lock);
}

/*
 * An event of ctx, which is active here, was installed or enabled: the
 * groups go on again in priority order, so that a pinned group takes the
 * counters a flexible one held. A software task context's groups always
 * find room and compete with nothing: that context alone goes off and on.
 * The locks of resched_lock are held, and ctx's time was brought up to
 * date before the change.
 */
void ctx_resched_for(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
	if (ctx->task && task_ctx_slot(ctx) != perf_hw_context) {
		PmuDisabled off(ctx->pmu);
		ctx_sched_out(ctx, cpuctx, EVENT_ALL);
		ctx_sched_in(ctx, cpuctx, EVENT_ALL, current);
		return;
	}
	ctx_resched(cpuctx, ctx->task ? ctx : cpuctx->task_ctx[perf_hw_context], ctx);
}

/* ---- Multiplexing ---- */

constexpr int PERF_MUX_INTERVAL_MS = 4;

void perf_mux_hrtimer_restart(struct perf_event *leader)
{
	/* Software groups never wait for a counter: nothing to rotate for them. */
	if (is_software_group(leader))
		return;
	struct perf_cpu_context *cpuctx = this_cpu_ptr(&perf_cpu_ctx);
	unsigned long flags;
	raw_spin_lock_irqsave(&cpuctx->hrtimer_lock, flags);
	if (!cpuctx->mux_active) {
		cpuctx->mux_active = 1;
		hrtimer_start(&cpuctx->mux_timer, ns_to_ktime(READ_ONCE(cpuctx->hrtimer_interval)),
			      (enum hrtimer_mode)(HRTIMER_MODE_REL | HRTIMER_MODE_PINNED));
	}
	raw_spin_unlock_irqrestore(&cpuctx->hrtimer_lock, flags);
}

bool ctx_needs_rotation(const struct perf_event_context *ctx)
{
	return ctx->nr_events && ctx->nr_events != ctx->nr_active;
}

enum hrtimer_restart perf_mux_hrtimer_handler(struct hrtimer *hr)
{
	struct perf_cpu_context *cpuctx = container_of(hr, struct perf_cpu_context, mux_timer);
	struct perf_event_context *cctx = &cpuctx->ctx;
	struct perf_event_context *tctx[perf_nr_task_contexts] = {};

	WARN_ON_ONCE(!irqs_disabled());
	raw_spin_lock(&cctx->lock);
	bool rotate = ctx_needs_rotation(cctx);
	/* Changed only here with interrupts off: the processor's task contexts stay while it runs. */
	for (int n = 0; n < perf_nr_task_contexts; n++) {
		struct perf_event_context *ctx = cpuctx->task_ctx[n];
		if (!ctx)
			continue;
		raw_spin_lock(&ctx->lock);
		tctx[n] = ctx;
		rotate |= ctx_needs_rotation(ctx);
	}
	if (rotate) {
		update_context_time_locked(cctx);
		ctx_flexible_sched_out(cctx, cpuctx);
		rotate_ctx_locked(cctx);
		for (auto *ctx : tctx) {
			if (!ctx)
				continue;
			update_context_time_locked(ctx);
			ctx_flexible_sched_out(ctx, cpuctx);
			rotate_ctx_locked(ctx);
		}
		for (auto *ctx : tctx)
			if (ctx)
				ctx_sched_in(ctx, cpuctx, EVENT_PINNED, current);
		ctx_sched_in(cctx, cpuctx, EVENT_FLEXIBLE, current);
		for (auto *ctx : tctx)
			if (ctx)
				ctx_sched_in(ctx, cpuctx, EVENT_FLEXIBLE, current);
	}
	for (int n = perf_nr_task_contexts - 1; n >= 0; n--)
		if (tctx[n])
			raw_spin_unlock(&tctx[n]->lock);
	raw_spin_unlock(&cctx->lock);

	enum hrtimer_restart ret = HRTIMER_NORESTART;
	raw_spin_lock(&cpuctx->hrtimer_lock);
	if (rotate) {
		hrtimer_forward_now(hr, ns_to_ktime(READ_ONCE(cpuctx->hrtimer_interval)));
		ret = HRTIMER_RESTART;
	} else {
		cpuctx->mux_active = 0;
	}
	raw_spin_unlock(&cpuctx->hrtimer_lock);
	return ret;
}

/* ---- Frequency mode ---- */

} // namespace

extern "C" {

u64 perf_calculate_period(u64 nsec, u64 count, u64 freq)
{
	u64 sec = NSEC_PER_SEC, dividend, divisor;
	int count_fls = fls64(count), nsec_fls = fls64(nsec), frequency_fls = fls64(freq), sec_fls = 30;

	/* count x 10^9 / (nsec x freq) in 64 bits: the larger factor of a product gives up a bit. */
	auto reduce = [](u64 &a, int &a_fls, u64 &b, int &b_fls) {
		if (a_fls > b_fls) {
			a >>= 1;
			a_fls--;
		} else {
			b >>= 1;
			b_fls--;
		}
	};
	while (count_fls + sec_fls > 64 && nsec_fls + frequency_fls > 64) {
		reduce(nsec, nsec_fls, freq, frequency_fls);
		reduce(sec, sec_fls, count, count_fls);
	}
	if (count_fls + sec_fls > 64) {
		divisor = nsec * freq;
		while (count_fls + sec_fls > 64) {
			reduce(count, count_fls, sec, sec_fls);
			divisor >>= 1;
		}
		dividend = count * sec;
	} else {
		dividend = count * sec;
		while (nsec_fls + frequency_fls > 64) {
			reduce(nsec, nsec_fls, freq, frequency_fls);
			dividend >>= 1;
		}
		divisor = nsec * freq;
	}
	if (!divisor)
		return dividend;
	return dividend / divisor;
}

void perf_adjust_period(struct perf_event *event, u64 nsec, u64 count, bool disable)
{
	struct hw_perf_event *hwc = &event->hw;
	u64 period = perf_calculate_period(nsec, count, event->attr.sample_freq);

	/* An eighth of the way each time: one burst does not throw the period off. */
	s64 delta = ((s64)(period - hwc->sample_period) + 7) / 8;
	u64 sample_period = hwc->sample_period + (u64)delta;
	if (!sample_period)
		sample_period = 1;
	hwc->sample_period = sample_period;
	/* What is left of the current period (counted down below zero by the software events). */
	s64 left = hwc->period_left < 0 ? -hwc->period_left : hwc->period_left;
	if (left > (s64)(8 * sample_period)) {
		if (disable)
			event->pmu->stop(event, PMU_FLAG_UPDATE);
		hwc->period_left = 0;
		if (disable)
			event->pmu->start(event, PMU_FLAG_RELOAD);
	}
}

} // extern "C"

namespace {

/*
 * At the tick, for a context active here: lifts the throttle of its events
 * and re-tunes its frequency-mode events from what they counted in the
 * last tick.
 */
void ctx_adjust_freq_locked(struct perf_event_context *ctx)
{
	/*
	 * The clocks below are stopped and started again: they read the
	 * context's time, which must be today's, or the task clock would count
	 * again the stretch since it was last brought up to date.
	 */
	update_context_time_locked(ctx);
	each_entry(struct perf_event, event, &ctx->event_list, event_entry) {
		if (event->state != PERF_EVENT_STATE_ACTIVE || !event_filter_match(event))
			continue;
		if (event->hw.interrupts == INTERRUPTS_THROTTLED) {
			event->hw.interrupts = 0;
			perf_log_throttle(event, 1);
			/* Brought up to date and started again: a clock's timer stopped at the throttle. */
			event->pmu->stop(event, PMU_FLAG_UPDATE);
			event->pmu->start(event, 0);
		}
		if (!event->attr.freq || !event->attr.sample_freq)
			continue;
		event->pmu->stop(event, PMU_FLAG_UPDATE);
		u64 now = (u64)atomic64_read(&event->count);
		s64 delta = (s64)(now - event->hw.freq_count_stamp);
		event->hw.freq_count_stamp = now;
		if (delta > 0) {
			perf_adjust_period(event, TICK_NSEC, (u64)delta, false);
			event->pmu->start(event, PMU_FLAG_RELOAD);
		} else {
			event->pmu->start(event, 0);
		}
	}
}

/* ---- The recursion guard ---- */

int get_recursion_context(void)
{
	int level = in_nmi() ? 3 : in_irq() ? 2 : 0;
	int *rec = this_cpu_ptr(&perf_recursion)[0];

	if (rec[level])
		return -1;
	rec[level]++;
	barrier();
	return level;
}

void put_recursion_context(int rctx)
{
	barrier();
	this_cpu_ptr(&perf_recursion)[0][rctx]--;
}

/* ---- Reading ---- */

u64 event_count(struct perf_event *event)
{
	return (u64)atomic64_read(&event->count) + (u64)atomic64_read(&event->child_count);
}

/* An event's count and times taken together, so that running time never shows more than enabled time. */
struct event_values {
	u64 count, enabled, running;
};

void take_values(struct perf_event *event, struct event_values *v)
{
	v->count = event_count(event);
	v->enabled = event->total_time_enabled + event->child_total_time_enabled;
	v->running = event->total_time_running + event->child_total_time_running;
}

/* Reads an event if it counts here; false when it counts on another processor. */
bool __perf_event_read(struct perf_event *event, struct event_values *v)
{
	struct perf_event_context *ctx = event->ctx;
	unsigned long flags;

	raw_spin_lock_irqsave(&ctx->lock, flags);
	if (event->state == PERF_EVENT_STATE_ACTIVE && event->oncpu != (int)smp_processor_id()) {
		raw_spin_unlock_irqrestore(&ctx->lock, flags);
		return false;
	}
	update_context_time_locked(ctx);
	if (event->state == PERF_EVENT_STATE_ACTIVE)
		event->pmu->read(event);
	if (!list_empty(&event->event_entry))
		update_event_times(event);
	take_values(event, v);
	raw_spin_unlock_irqrestore(&ctx->lock, flags);
	return true;
}

/*
 * Brings an event's count and times up to date and returns them as of one
 * moment (a rotation in between would otherwise add running time after
 * enabled time was taken). A hardware counter can only be read on the
 * processor it counts on: an active event is read there (following it if
 * it moves).
 */
struct event_values perf_event_read_one(struct perf_event *event)
{
	struct event_values v;
	if (!event->ctx) {
		take_values(event, &v);
		return v;
	}
	while (!__perf_event_read(event, &v)) {
		struct arg {
			struct perf_event *event;
			struct event_values *v;
			bool done;
		} a = { event, &v, false };
		int cpu = READ_ONCE(event->oncpu);
		if (cpu < 0)
			continue;
		int err = smp_call_function_single(cpu, [](void *info) {
			auto *p = (struct arg *)info;
			p->done = __perf_event_read(p->event, p->v);
		}, &a, 1);
		if (a.done)
			break;
		/* A processor that went away takes no calls: the count stays as last read. */
		if (err) {
			take_values(event, &v);
			break;
		}
	}
	/* A PMU that gathers the value from other processors does so here, where it may wait for them. */
	if (event->pmu->count && !irqs_disabled())
		v.count = event->pmu->count(event);
	return v;
}

u64 primary_event_id(const struct perf_event *event)
{
	return event->parent ? event->parent->id : event->id;
}

/* ---- The sample record ---- */

unsigned int perf_event__read_size(const struct perf_event *event, int nr_siblings)
{
	u64 fmt = event->attr.read_format;
	unsigned int entry = 8, size = 0, nr = 1;

	if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
		size += 8;
	if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
		size += 8;
	if (fmt & PERF_FORMAT_ID)
		entry += 8;
	if (fmt & PERF_FORMAT_GROUP) {
		nr += (unsigned int)nr_siblings;
		size += 8;
	}
	return size + entry * nr;
}

unsigned int __perf_event_header_size(const struct perf_event *event, unsigned int read_size)
{
	u64 st = event->attr.sample_type;
	unsigned int size = 0;
	static constexpr u64 EIGHT_BYTES = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ADDR |
					   PERF_SAMPLE_ID | PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_CPU |
					   PERF_SAMPLE_PERIOD | PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_WEIGHT |
					   PERF_SAMPLE_DATA_SRC | PERF_SAMPLE_TRANSACTION;

	size += 8 * (unsigned int)__builtin_popcountll(st & EIGHT_BYTES);
	if (st & PERF_SAMPLE_READ)
		size += read_size;
	return size;
}

unsigned int perf_event__id_header_size(const struct perf_event *event)
{
	u64 st = event->attr.sample_type;
	unsigned int size = 0;

	if (!event->attr.sample_id_all)
		return 0;
	size += 8 * (unsigned int)__builtin_popcountll(st & (PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ID |
							     PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_CPU |
							     PERF_SAMPLE_IDENTIFIER));
	return size;
}

void perf_event__header_size(struct perf_event *event)
{
	struct perf_event *leader = event->group_leader;

	event->read_size = (u16)perf_event__read_size(event, leader->nr_siblings);
	event->header_size = (u16)__perf_event_header_size(event, event->read_size);
	event->id_header_size = (u16)perf_event__id_header_size(event);
}

void __perf_event_header__init_id(struct perf_sample_data *data, struct perf_event *event)
{
	u64 st = event->attr.sample_type;

	data->type = st;
	if (st & PERF_SAMPLE_TID) {
		data->tid_entry.pid = perf_task_id(event, current, __PIDTYPE_TGID);
		data->tid_entry.tid = perf_task_id(event, current, PIDTYPE_PID);
	}
	if (st & PERF_SAMPLE_TIME)
		data->time = event->clock();
	if (st & (PERF_SAMPLE_ID | PERF_SAMPLE_IDENTIFIER))
		data->id = primary_event_id(event);
	if (st & PERF_SAMPLE_STREAM_ID)
		data->stream_id = event->id;
	if (st & PERF_SAMPLE_CPU) {
		data->cpu_entry.cpu = (u32)raw_smp_processor_id();
		data->cpu_entry.reserved = 0;
	}
}

/*
 * Values of one event for a read record, with its context's lock held. An
 * event counting on this processor (a sample's) takes its times from the
 * stamps of its schedule-in and the local clock, so that they run on to
 * this moment without the context's clock being brought up to date.
 */
void read_values_locked(struct perf_event *event, u64 *enabled, u64 *running)
{
	if (event->state == PERF_EVENT_STATE_ACTIVE && event->oncpu == (int)smp_processor_id()) {
		event->pmu->read(event);
		u64 ctx_time = event->shadow_ctx_time + perf_clock();
		*enabled = ctx_time - event->tstamp_enabled + event->child_total_time_enabled;
		*running = ctx_time - event->tstamp_running + event->child_total_time_running;
		return;
	}
	update_context_time_locked(event->ctx);
	update_event_times(event);
	*enabled = event->total_time_enabled + event->child_total_time_enabled;
	*running = event->total_time_running + event->child_total_time_running;
}

void perf_output_read(struct perf_output_handle *handle, struct perf_event *event)
{
	u64 fmt = event->attr.read_format;
	u64 enabled, running;

	read_values_locked(event, &enabled, &running);
	if (fmt & PERF_FORMAT_GROUP) {
		struct perf_event *leader = event->group_leader;
		u64 nr = 1 + (u64)leader->nr_siblings;
		perf_output_put(handle, nr);
		if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
			perf_output_put(handle, enabled);
		if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
			perf_output_put(handle, running);
		auto one = [&](struct perf_event *e) {
			if (e != event && e->state == PERF_EVENT_STATE_ACTIVE)
				e->pmu->read(e);
			u64 v = event_count(e);
			perf_output_put(handle, v);
			if (fmt & PERF_FORMAT_ID) {
				u64 id = primary_event_id(e);
				perf_output_put(handle, id);
			}
		};
		one(leader);
		each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
			one(sib);
		return;
	}
	u64 v = event_count(event);
	perf_output_put(handle, v);
	if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
		perf_output_put(handle, enabled);
	if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
		perf_output_put(handle, running);
	if (fmt & PERF_FORMAT_ID) {
		u64 id = primary_event_id(event);
		perf_output_put(handle, id);
	}
}

u32 raw_data_size(const struct perf_raw_record *raw)
{
	u32 sum = raw->size;

	for (const struct perf_raw_frag *f = raw->frag; f; f = f->next)
		sum += f->size;
	return sum;
}

u32 raw_total_size(const struct perf_sample_data *data)
{
	if (!data->raw)
		return 2 * sizeof(u32);
	return (raw_data_size(data->raw) + (u32)sizeof(u32) + 7) & ~7U;
}

/* ---- Software events ---- */

int perf_exclude_event(struct perf_event *event, struct pt_regs *regs)
{
	if (event->hw.state & PERF_HES_STOPPED)
		return 1;
	if (regs) {
		if (event->attr.exclude_user && user_mode(regs))
			return 1;
		if (event->attr.exclude_kernel && !user_mode(regs))
			return 1;
	}
	return 0;
}

} // namespace

/*
 * The whole periods that have run out. Tracepoint events also count
 * without their context's lock (an NMI's record, another processor's
 * record about the event's task), so period_left changes atomically.
 */
extern "C" u64 perf_swevent_set_period(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	u64 period = hwc->last_period;
	s64 left = __atomic_load_n(&hwc->period_left, __ATOMIC_RELAXED);
	u64 nr;

	hwc->last_period = hwc->sample_period;
	do {
		if (left < 0)
			return 0;
		nr = (period + (u64)left) / period;
	} while (!__atomic_compare_exchange_n(&hwc->period_left, &left, left - (s64)(nr * period), false,
					      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
	return nr;
}

namespace {

int __perf_event_overflow(struct perf_event *event, int throttle, struct perf_sample_data *data,
			  struct pt_regs *regs);

void perf_swevent_overflow(struct perf_event *event, u64 overflow, struct perf_sample_data *data,
			   struct pt_regs *regs)
{
	int throttle = 0;

	if (!overflow)
		overflow = perf_swevent_set_period(event);
	for (; overflow; overflow--) {
		if (__perf_event_overflow(event, throttle, data, regs))
			break;
		throttle = 1;
	}
}

void perf_swevent_event(struct perf_event *event, u64 nr, struct perf_sample_data *data, struct pt_regs *regs)
{
	struct hw_perf_event *hwc = &event->hw;

	atomic64_add((long)nr, &event->count);
	if (!regs || !hwc->sample_period)
		return;
	if ((event->attr.sample_type & PERF_SAMPLE_PERIOD) && !event->attr.freq) {
		data->period = nr;
		perf_swevent_overflow(event, 1, data, regs);
		return;
	}
	data->period = hwc->last_period;
	if (nr == 1 && hwc->sample_period == 1 && !event->attr.freq) {
		perf_swevent_overflow(event, 1, data, regs);
		return;
	}
	if (__atomic_add_fetch(&hwc->period_left, (s64)nr, __ATOMIC_RELAXED) < 0)
		return;
	perf_swevent_overflow(event, 0, data, regs);
}

/*
 * The software events counting on a processor, hashed by kind and id: a
 * hit finds its listeners in one short chain, whichever context (the
 * processor's, the task's software or hardware one) they belong to.
 */
constexpr int SWEVENT_HLIST_BITS = 8;
constexpr int SWEVENT_HLIST_SIZE = 1 << SWEVENT_HLIST_BITS;

struct swevent_hlist {
	struct hlist_head heads[SWEVENT_HLIST_SIZE];
	struct rcu_head rcu_head;
};

/*
 * A processor's table, there while any software event exists (each holds
 * a reference on every processor's), replaced and freed under RCU.
 */
struct swevent_htable {
	struct swevent_hlist *swevent_hlist;
	struct mutex hlist_mutex;
	int hlist_refcount;
};

DEFINE_PER_CPU(struct swevent_htable, swevent_htable);

struct hlist_head *swevent_hash_head(struct swevent_hlist *hlist, u64 type, u64 id)
{
	/* The 64-bit golden-ratio product of the pair; its top bits pick the bucket. */
	u64 hash = ((type << 32) | id) * 0x61C8864680B583EBULL;
	return &hlist->heads[hash >> (64 - SWEVENT_HLIST_BITS)];
}

/* The chain of an id on this processor (interrupts off or RCU held), or none without a table. */
struct hlist_head *find_swevent_head_rcu(u64 type, u64 id)
{
	struct swevent_hlist *hlist = rcu_dereference(this_cpu_ptr(&swevent_htable)->swevent_hlist);
	return hlist ? swevent_hash_head(hlist, type, id) : nullptr;
}

/* A processor coming up while software events exist gets its table (hot-plug is held off by the taker). */
int swevent_hlist_get_cpu(unsigned int cpu)
{
	struct swevent_htable *swhash = per_cpu_ptr(&swevent_htable, cpu);
	MutexGuard guard(swhash->hlist_mutex);
	if (!swhash->swevent_hlist && cpu_online(cpu)) {
		auto *hlist = (struct swevent_hlist *)kzalloc(sizeof(struct swevent_hlist), GFP_KERNEL);
		if (!hlist)
			return -ENOMEM;
		rcu_assign_pointer(swhash->swevent_hlist, hlist);
	}
	swhash->hlist_refcount++;
	return 0;
}

/* A reference on a processor's table given back: the last one frees it after a grace period. */
void swevent_hlist_put_cpu(unsigned int cpu)
{
	struct swevent_htable *swhash = per_cpu_ptr(&swevent_htable, cpu);
	MutexGuard guard(swhash->hlist_mutex);
	if (WARN_ON_ONCE(swhash->hlist_refcount <= 0) || --swhash->hlist_refcount)
		return;
	struct swevent_hlist *hlist = swhash->swevent_hlist;
	RCU_INIT_POINTER(swhash->swevent_hlist, nullptr);
	if (hlist)
		kfree_rcu(hlist, rcu_head);
}

/* A reference on every processor's table; none kept when one cannot be made. */
int swevent_hlist_get(void)
{
	unsigned int cpu, failed = 0;
	int err = 0;

	get_online_cpus();
	for_each_possible_cpu(cpu) {
		err = swevent_hlist_get_cpu(cpu);
		if (err) {
			failed = cpu;
			break;
		}
	}
	if (err) {
		for_each_possible_cpu(cpu) {
			if (cpu == failed)
				break;
			swevent_hlist_put_cpu(cpu);
		}
	}
	put_online_cpus();
	return err;
}

void sw_perf_event_destroy(struct perf_event *event)
{
	unsigned int cpu;

	WARN_ON_ONCE(event->parent);
	atomic_dec((atomic_t *)&perf_swevent_enabled[event->attr.config]);
	for_each_possible_cpu(cpu)
		swevent_hlist_put_cpu(cpu);
}

/* Counts a hit for the listeners hashed on this processor (its events and the running task's). */
void do_perf_sw_event(u32 type, u32 event_id, u64 nr, struct perf_sample_data *data, struct pt_regs *regs)
{
	unsigned long flags;

	local_irq_save(flags);
	rcu_read_lock();
	struct hlist_head *head = find_swevent_head_rcu(type, event_id);
	if (head) {
		struct perf_event *event;
		hlist_for_each_entry_rcu(event, head, hlist_entry) {
			if (event->attr.type != type || event->attr.config != event_id || perf_exclude_event(event, regs))
				continue;
			perf_swevent_event(event, nr, data, regs);
		}
	}
	rcu_read_unlock();
	local_irq_restore(flags);
}

int perf_swevent_init(struct perf_event *event)
{
	u64 id = event->attr.config;

	if (event->attr.type != PERF_TYPE_SOFTWARE)
		return -ENOENT;
	if (id == PERF_COUNT_SW_CPU_CLOCK || id == PERF_COUNT_SW_TASK_CLOCK || id >= PERF_COUNT_SW_MAX)
		return -ENOENT;
	/* Software events record no branches. */
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	/* A copy counts under its parent's references. */
	if (!event->parent) {
		int err = swevent_hlist_get();
		if (err)
			return err;
		atomic_inc((atomic_t *)&perf_swevent_enabled[id]);
		event->destroy = sw_perf_event_destroy;
	}
	return 0;
}

/* The period and run state of an event counted by software, going on here. */
void perf_swevent_arm(struct perf_event *event, int flags)
{
	struct hw_perf_event *hwc = &event->hw;

	if (hwc->sample_period) {
		hwc->last_period = hwc->sample_period;
		perf_swevent_set_period(event);
	}
	hwc->state = (flags & PMU_FLAG_START) ? 0 : PERF_HES_STOPPED;
}

int perf_swevent_add(struct perf_event *event, int flags)
{
	perf_swevent_arm(event, flags);
	struct hlist_head *head = find_swevent_head_rcu(event->attr.type, event->attr.config);
	if (WARN_ON_ONCE(!head))
		return -EINVAL;
	hlist_add_head_rcu(&event->hlist_entry, head);
	perf_event_update_userpage(event);
	return 0;
}

void perf_swevent_del(struct perf_event *event, int) { hlist_del_rcu(&event->hlist_entry); }

/* Tracepoint and uprobe events are counted from their trace event's hits, not from the hash. */
int perf_swevent_add_unhashed(struct perf_event *event, int flags)
{
	perf_swevent_arm(event, flags);
	return 0;
}

void perf_swevent_del_unhashed(struct perf_event *, int) {}
void perf_swevent_start(struct perf_event *event, int) { event->hw.state = 0; }
void perf_swevent_stop(struct perf_event *event, int) { event->hw.state = PERF_HES_STOPPED; }
void perf_swevent_read(struct perf_event *) {}

constinit struct pmu perf_swevent = {
	.entry = LIST_HEAD_INIT(perf_swevent.entry),
	.dev = nullptr,
	.name = "software",
	.type = PERF_TYPE_SOFTWARE,
	.capabilities = PERF_PMU_CAP_NO_NMI,
	.task_ctx_nr = perf_sw_context,
	.event_init = perf_swevent_init,
	.add = perf_swevent_add,
	.del = perf_swevent_del,
	.start = perf_swevent_start,
	.stop = perf_swevent_stop,
	.read = perf_swevent_read,
};

/* ---- The sampling timer of the clocks ---- */

bool event_runs_here(const struct perf_event *event)
{
	const struct perf_event_context *ctx = event->ctx;

	if (ctx->task)
		return ctx->task == current;
	return ctx == &this_cpu_ptr(&perf_cpu_ctx)->ctx;
}

enum hrtimer_restart perf_swevent_hrtimer(struct hrtimer *hrtimer)
{
	struct perf_event *event = container_of(hrtimer, struct perf_event, hw.hrtimer);
	enum hrtimer_restart ret = HRTIMER_RESTART;

	if (READ_ONCE(event->state) != PERF_EVENT_STATE_ACTIVE || (event->hw.state & PERF_HES_STOPPED))
		return HRTIMER_NORESTART;
	/*
	 * A timer started from another processor (an event enabled on a task
	 * running elsewhere) fires where it was started: it samples nothing
	 * until the task's next switch-in restarts it on its own processor.
	 */
	struct perf_event_context *ctx = event->ctx;
	if (event_runs_here(event) && raw_spin_trylock(&ctx->lock)) {
		int rctx = get_recursion_context();
		if (rctx >= 0) {
			struct perf_sample_data data;
			struct pt_regs *regs = get_irq_regs();
			update_context_time_locked(ctx);
			event->pmu->read(event);
			perf_sample_data_init(&data, 0, event->hw.last_period);
			if (regs && !perf_exclude_event(event, regs) &&
			    !(event->attr.exclude_idle && is_idle_task(current)))
				if (__perf_event_overflow(event, 1, &data, regs))
					ret = HRTIMER_NORESTART;
			put_recursion_context(rctx);
		}
		raw_spin_unlock(&ctx->lock);
	}
	u64 period = event->hw.sample_period > MIN_CLOCK_PERIOD_NS ? event->hw.sample_period : MIN_CLOCK_PERIOD_NS;
	hrtimer_forward_now(hrtimer, ns_to_ktime(period));
	return ret;
}

void perf_swevent_start_hrtimer(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	s64 period;

	if (!hwc->sample_period)
		return;
	if (hwc->period_left) {
		period = hwc->period_left < 0 ? (s64)MIN_CLOCK_PERIOD_NS : hwc->period_left;
		hwc->period_left = 0;
	} else {
		period = (s64)(hwc->sample_period > MIN_CLOCK_PERIOD_NS ? hwc->sample_period : MIN_CLOCK_PERIOD_NS);
	}
	hrtimer_start(&hwc->hrtimer, ns_to_ktime((u64)period),
		      (enum hrtimer_mode)(HRTIMER_MODE_REL | HRTIMER_MODE_PINNED));
}

void perf_swevent_cancel_hrtimer(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;

	if (!hwc->sample_period)
		return;
	/*
	 * Never waits: the callback may be spinning on nothing but it runs
	 * under this context's lock, which the caller holds. A callback that
	 * is running sees the stopped state and does not re-arm.
	 */
	ktime_t rem = hrtimer_get_remaining(&hwc->hrtimer);
	hwc->period_left = rem > 0 ? (s64)rem : 0;
	hrtimer_try_to_cancel(&hwc->hrtimer);
}

void perf_swevent_init_hrtimer(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;

	if (!event->attr.sample_period && !(event->attr.freq && event->attr.sample_freq))
		return;
	hrtimer_init(&hwc->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hwc->hrtimer.function = perf_swevent_hrtimer;
	hwc->hrtimer.irqsafe = 1;
	/* A frequency becomes a fixed period once: the clock needs no re-tuning. */
	if (event->attr.freq) {
		u64 freq = event->attr.sample_freq;
		u64 period = NSEC_PER_SEC / freq;
		event->attr.sample_period = period;
		hwc->sample_period = period;
		hwc->last_period = period;
		hwc->period_left = (s64)period;
		event->attr.freq = 0;
	}
}

void clock_destroy(struct perf_event *event)
{
	if (event->hw.sample_period)
		hrtimer_cancel(&event->hw.hrtimer);
}

int clock_event_init(struct perf_event *event, u64 which)
{
	if (event->attr.type != PERF_TYPE_SOFTWARE || event->attr.config != which)
		return -ENOENT;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	perf_swevent_init_hrtimer(event);
	event->destroy = clock_destroy;
	return 0;
}

/* A clock event takes in the time its clock moved since the last look. */
void clock_event_advance(struct perf_event *event, u64 now)
{
	u64 prev = event->hw.prev_count;

	event->hw.prev_count = now;
	if ((s64)(now - prev) > 0)
		atomic64_add((long)(now - prev), &event->count);
}

/* The processor clock counts this processor's clock while the event runs. */
void cpu_clock_update(struct perf_event *event)
{
	clock_event_advance(event, perf_clock());
}

int cpu_clock_event_init(struct perf_event *event) { return clock_event_init(event, PERF_COUNT_SW_CPU_CLOCK); }
void cpu_clock_event_start(struct perf_event *event, int)
{
	event->hw.state = 0;
	event->hw.prev_count = perf_clock();
	perf_swevent_start_hrtimer(event);
}
void cpu_clock_event_stop(struct perf_event *event, int)
{
	event->hw.state = PERF_HES_STOPPED;
	perf_swevent_cancel_hrtimer(event);
	cpu_clock_update(event);
}
int cpu_clock_event_add(struct perf_event *event, int flags)
{
	if (flags & PMU_FLAG_START)
		cpu_clock_event_start(event, flags);
	else
		event->hw.state = PERF_HES_STOPPED;
	return 0;
}
void cpu_clock_event_del(struct perf_event *event, int flags) { cpu_clock_event_stop(event, flags); }
void cpu_clock_event_read(struct perf_event *event) { cpu_clock_update(event); }

constinit struct pmu perf_cpu_clock = {
	.entry = LIST_HEAD_INIT(perf_cpu_clock.entry),
	.dev = nullptr,
	.name = nullptr,
	.type = -1,
	.capabilities = PERF_PMU_CAP_NO_NMI,
	.task_ctx_nr = perf_sw_context,
	.event_init = cpu_clock_event_init,
	.add = cpu_clock_event_add,
	.del = cpu_clock_event_del,
	.start = cpu_clock_event_start,
	.stop = cpu_clock_event_stop,
	.read = cpu_clock_event_read,
};

/* The task clock counts its context's time: the time its task ran while the event was in. */
void task_clock_update(struct perf_event *event, u64 now)
{
	clock_event_advance(event, now);
}

int task_clock_event_init(struct perf_event *event) { return clock_event_init(event, PERF_COUNT_SW_TASK_CLOCK); }
void task_clock_event_start(struct perf_event *event, int)
{
	event->hw.state = 0;
	event->hw.prev_count = event->ctx->time;
	perf_swevent_start_hrtimer(event);
}
void task_clock_event_stop(struct perf_event *event, int)
{
	event->hw.state = PERF_HES_STOPPED;
	perf_swevent_cancel_hrtimer(event);
	task_clock_update(event, event->ctx->time);
}
int task_clock_event_add(struct perf_event *event, int flags)
{
	if (flags & PMU_FLAG_START)
		task_clock_event_start(event, flags);
	else
		event->hw.state = PERF_HES_STOPPED;
	return 0;
}
void task_clock_event_del(struct perf_event *event, int flags) { task_clock_event_stop(event, flags); }
void task_clock_event_read(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	u64 now = perf_clock();
	u64 time = ctx->time + (ctx->is_active ? now - ctx->timestamp : 0);

	task_clock_update(event, time);
}

constinit struct pmu perf_task_clock = {
	.entry = LIST_HEAD_INIT(perf_task_clock.entry),
	.dev = nullptr,
	.name = nullptr,
	.type = -1,
	.capabilities = PERF_PMU_CAP_NO_NMI,
	.task_ctx_nr = perf_sw_context,
	.event_init = task_clock_event_init,
	.add = task_clock_event_add,
	.del = task_clock_event_del,
	.start = task_clock_event_start,
	.stop = task_clock_event_stop,
	.read = task_clock_event_read,
};

/* ---- Tracepoint events ---- */

void tp_perf_event_destroy(struct perf_event *event) { perf_trace_destroy(event); }

int perf_tp_event_init(struct perf_event *event)
{
	if (event->attr.type != PERF_TYPE_TRACEPOINT)
		return -ENOENT;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	/* Whether the raw record, which shows kernel data, may be read is the trace side's call. */
	int ret = perf_trace_init(event);
	if (ret)
		return ret;
	event->destroy = tp_perf_event_destroy;
	return 0;
}

int perf_tp_event_add(struct perf_event *event, int flags)
{
	perf_swevent_arm(event, flags);
	return perf_trace_add(event, flags);
}

void perf_tp_event_del(struct perf_event *event, int flags) { perf_trace_del(event, flags); }

constinit struct pmu perf_tracepoint = {
	.entry = LIST_HEAD_INIT(perf_tracepoint.entry),
	.dev = nullptr,
	.name = "tracepoint",
	.type = PERF_TYPE_TRACEPOINT,
	.capabilities = 0,
	.task_ctx_nr = perf_sw_context,
	.event_init = perf_tp_event_init,
	.add = perf_tp_event_add,
	.del = perf_tp_event_del,
	.start = perf_swevent_start,
	.stop = perf_swevent_stop,
	.read = perf_swevent_read,
};

/* ---- The "uprobe" PMU: a probe of the event's own, named by path and offset ---- */

void perf_uprobe_destroy(struct perf_event *event)
{
	perf_trace_event_close(event->hw.tp_type, event);
	perf_trace_event_reg(event->hw.tp_type, false);
	destroy_local_trace_uprobe(event->hw.tp_type);
}

int perf_uprobe_event_init(struct perf_event *event);

ssize_t retprobe_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "config:0\n");
}
DEVICE_ATTR_RO(retprobe);
constinit struct attribute *uprobe_format_attrs[] = { &dev_attr_retprobe.attr, nullptr };
constinit struct attribute_group uprobe_format_group = { .name = "format", .attrs = uprobe_format_attrs };
constinit const struct attribute_group *uprobe_attr_groups[] = { &uprobe_format_group, nullptr };

constinit struct pmu perf_uprobe = {
	.entry = LIST_HEAD_INIT(perf_uprobe.entry),
	.dev = nullptr,
	.name = "uprobe",
	.type = -1,
	.capabilities = 0,
	.task_ctx_nr = perf_sw_context,
	.event_init = perf_uprobe_event_init,
	.add = perf_swevent_add_unhashed,
	.del = perf_swevent_del_unhashed,
	.start = perf_swevent_start,
	.stop = perf_swevent_stop,
	.read = perf_swevent_read,
};

/* config1: the file's path (a user pointer), config2: the offset, config bit 0: a return probe. */
int perf_uprobe_event_init(struct perf_event *event)
{
	if (event->attr.type != (u32)perf_uprobe.type)
		return -ENOENT;
	/* The probe goes into every process mapping the file. */
	if (!perf_privileged())
		return -EACCES;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	if (event->attr.config & ~1ULL)
		return -EINVAL;
	if (!event->attr.config1)
		return -EINVAL;
	char *path = strndup_user(reinterpret_cast<const char *>(event->attr.config1), PATH_MAX);
	if (IS_ERR(path))
		return (int)PTR_ERR(path);
	int type = create_local_trace_uprobe(path, (unsigned long)event->attr.config2, event->attr.config & 1);
	kfree(path);
	if (type < 0)
		return type;
	int ret = perf_trace_event_reg(type, true);
	if (!ret) {
		ret = perf_trace_event_open(type, event);
		if (ret)
			perf_trace_event_reg(type, false);
	}
	if (ret) {
		destroy_local_trace_uprobe(type);
		return ret;
	}
	event->hw.tp_type = type;
	event->destroy = perf_uprobe_destroy;
	return 0;
}

/*
 * A tracepoint record counts for an event that runs, is not stopped and
 * does not exclude the kernel (tracepoints fire there), when the event's
 * filter takes the record. Only top-level events hold filters: an
 * inherited copy is filtered by its parent's, whenever that was set. The
 * parent outlives its copies' place on any list walked here, and a filter
 * is published whole once.
 */
bool perf_tp_record_match(struct perf_event *event, struct perf_sample_data *data)
{
	if (event->attr.exclude_kernel)
		return false;
	struct perf_event *top = event->parent ? event->parent : event;
	struct event_filter *filter = __atomic_load_n(&top->filter, __ATOMIC_ACQUIRE);
	return !filter || !data->raw || perf_trace_event_filter_match(filter, data->raw->data);
}

bool perf_tp_event_match(struct perf_event *event, struct perf_sample_data *data)
{
	return !(event->hw.state & PERF_HES_STOPPED) && perf_tp_record_match(event, data);
}

/*
 * This processor's tracepoint events of a trace event: those scheduled in
 * here, on the trace event's list for this processor (lists, per CPU),
 * read under RCU and without any context's lock. A record may be made
 * inside a section that holds one (the timer an event's start arms, a
 * probe on a function called under the lock) or in an NMI that
 * interrupted one, and waiting for the lock there would be waiting for
 * this processor itself. Interrupts stay off while the events count, as
 * for the software events' hash.
 */
void tp_list_event(struct hlist_head *lists, int type, u64 count, struct perf_sample_data *data,
		   struct pt_regs *regs)
{
	unsigned long flags;

	if (!lists)
		return;
	local_irq_save(flags);
	rcu_read_lock();
	struct perf_event *event;
	hlist_for_each_entry_rcu(event, this_cpu_ptr(lists), hlist_entry) {
		if (event->attr.config != (u64)type || READ_ONCE(event->state) != PERF_EVENT_STATE_ACTIVE ||
		    !perf_tp_event_match(event, data))
			continue;
		perf_swevent_event(event, count, data, regs);
	}
	rcu_read_unlock();
	local_irq_restore(flags);
}

/*
 * The "uprobe" PMU's events are on no list: they are found in the
 * running task's and this processor's contexts, under the context's lock.
 * Their records come only from a user-space breakpoint, never from under
 * a context's lock.
 */
void uprobe_ctx_event(struct perf_event_context *ctx, int type, u64 count, struct perf_sample_data *data,
		      struct pt_regs *regs)
{
	unsigned long flags;

	if (!ctx)
		return;
	raw_spin_lock_irqsave(&ctx->lock, flags);
	if (ctx->is_active) {
		each_entry(struct perf_event, event, &ctx->event_list, event_entry) {
			if (event->pmu != &perf_uprobe || event->hw.tp_type != type ||
			    event->state != PERF_EVENT_STATE_ACTIVE || !perf_tp_event_match(event, data))
				continue;
			perf_swevent_event(event, count, data, regs);
		}
	}
	raw_spin_unlock_irqrestore(&ctx->lock, flags);
}

/*
 * Whether a tracepoint event of a task that is not running here takes a
 * record about that task. Off its processor the event still counts while
 * it and its group are enabled (its run state only means something while
 * it is on a processor); on another one it counts unless stopped there.
 */
bool perf_tp_target_match(struct perf_event *event, struct perf_sample_data *data)
{
	switch (event->state) {
	case PERF_EVENT_STATE_ACTIVE:
		return perf_tp_event_match(event, data);
	case PERF_EVENT_STATE_INACTIVE:
		return event->group_leader->state >= PERF_EVENT_STATE_INACTIVE && perf_tp_record_match(event, data);
	default:
		return false;
	}
}

/*
 * A record about another task (the one woken, or whose wait it measures)
 * reaches that task's own tracepoint events, mostly off any processor.
 * Their list changes and their counting state (period) are serialised by
 * the context's lock, so it is taken: these records fire under the
 * run-queue lock, which the context switch holds while it takes a task
 * context's lock, so the order is the switch's. The slot is read under
 * RCU (contexts are freed after a grace period) and checked once locked:
 * a context swapped to another task meanwhile is not this task's any more.
 */
void tp_task_ctx_event(struct task_struct *task, int ctxn, int type, u64 count, struct perf_sample_data *data,
		       struct pt_regs *regs)
{
	unsigned long flags;

	if (!READ_ONCE(task->perf_event_ctxp[ctxn]))
		return;
	rcu_read_lock();
	struct perf_event_context *ctx = rcu_dereference(task->perf_event_ctxp[ctxn]);
	if (ctx) {
		raw_spin_lock_irqsave(&ctx->lock, flags);
		if (ctx == READ_ONCE(task->perf_event_ctxp[ctxn]) && ctx->task == task) {
			each_entry(struct perf_event, event, &ctx->event_list, event_entry) {
				if (event->attr.type != PERF_TYPE_TRACEPOINT || event->attr.config != (u64)type ||
				    !perf_tp_target_match(event, data))
					continue;
				perf_swevent_event(event, count, data, regs);
			}
		}
		raw_spin_unlock_irqrestore(&ctx->lock, flags);
	}
	rcu_read_unlock();
}

/* ---- The event_source bus: one device per named PMU, with its type number ---- */

ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	auto *pmu = (struct pmu *)dev_get_drvdata(dev);
	return snprintf(buf, PAGE_SIZE, "%d\n", pmu->type);
}

ssize_t perf_event_mux_interval_ms_show(struct device *dev, struct device_attribute *, char *buf)
{
	auto *pmu = (struct pmu *)dev_get_drvdata(dev);
	return snprintf(buf, PAGE_SIZE, "%d\n", pmu->hrtimer_interval_ms);
}

DEFINE_MUTEX(mux_interval_mutex);

/*
 * One rotation timer per processor serves the groups of every PMU there:
 * a PMU's new interval becomes the processor's (a running timer takes it
 * at its next expiry).
 */
ssize_t perf_event_mux_interval_ms_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	auto *pmu = (struct pmu *)dev_get_drvdata(dev);
	int timer;
	int ret = kstrtoint(buf, 0, &timer);
	if (ret)
		return ret;
	if (timer < 1)
		return -EINVAL;
	if (timer == pmu->hrtimer_interval_ms)
		return (ssize_t)count;
	MutexGuard guard(mux_interval_mutex);
	pmu->hrtimer_interval_ms = timer;
	unsigned int cpu;
	get_online_cpus();
	for_each_online_cpu(cpu)
		WRITE_ONCE(per_cpu_ptr(&perf_cpu_ctx, cpu)->hrtimer_interval, (u64)timer * NSEC_PER_MSEC);
	put_online_cpus();
	return (ssize_t)count;
}

ssize_t nr_addr_filters_show(struct device *dev, struct device_attribute *, char *buf)
{
	auto *pmu = (struct pmu *)dev_get_drvdata(dev);
	return snprintf(buf, PAGE_SIZE, "%d\n", pmu->nr_addr_filters);
}

} // namespace

extern "C" {

ssize_t perf_event_sysfs_show(struct device *, struct device_attribute *attr, char *page)
{
	auto *pmu_attr = container_of(attr, struct perf_pmu_events_attr, attr);
	const char *str = pmu_attr->event_str;
	if (!str || !*str)
		return 0;
	return snprintf(page, PAGE_SIZE, "%s\n", str);
}

const char *perf_pmu_name(void) { return "pmu"; }

} // extern "C"

namespace {

constinit struct device_attribute dev_attr_nr_addr_filters = __ATTR(nr_addr_filters, 0444, nr_addr_filters_show, nullptr);
constinit struct device_attribute dev_attr_type = __ATTR(type, 0444, type_show, nullptr);
constinit struct device_attribute dev_attr_perf_event_mux_interval_ms =
	__ATTR(perf_event_mux_interval_ms, 0644, perf_event_mux_interval_ms_show, perf_event_mux_interval_ms_store);
constinit struct attribute *pmu_dev_attrs[] = { &dev_attr_type.attr, &dev_attr_perf_event_mux_interval_ms.attr,
						nullptr };
constinit const struct attribute_group pmu_dev_group = { .attrs = pmu_dev_attrs };
constinit const struct attribute_group *pmu_dev_groups[] = { &pmu_dev_group, nullptr };

struct bus_type pmu_bus = [] {
	struct bus_type b = {};
	b.name = "event_source";
	b.dev_groups = pmu_dev_groups;
	return b;
}();
constinit bool pmu_bus_running = false;

void pmu_dev_release(struct device *dev) { kfree(dev); }

int pmu_dev_alloc(struct pmu *pmu)
{
	if (!pmu->name || pmu->type < 0)
		return 0;
	auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
	if (!dev)
		return -ENOMEM;
	device_initialize(dev);
	dev->bus = &pmu_bus;
	dev->release = pmu_dev_release;
	dev_set_drvdata(dev, pmu);
	dev->groups = pmu->attr_groups;
	int ret = dev_set_name(dev, "%s", pmu->name);
	if (!ret)
		ret = device_add(dev);
	if (ret) {
		put_device(dev);
		return ret;
	}
	if (pmu->nr_addr_filters) {
		ret = device_create_file(dev, &dev_attr_nr_addr_filters);
		if (ret) {
			device_del(dev);
			put_device(dev);
			return ret;
		}
	}
	pmu->dev = dev;
	return 0;
}

int __init perf_event_sysfs_init(void)
{
	MutexGuard guard(pmus_lock);
	int ret = bus_register(&pmu_bus);
	if (ret)
		return ret;
	each_entry(struct pmu, pmu, &pmus, entry) {
		ret = pmu_dev_alloc(pmu);
		if (ret)
			pr_warn("Failed to register pmu: %s, reason %d\n", pmu->name, ret);
	}
	pmu_bus_running = true;
	return 0;
}
device_initcall(perf_event_sysfs_init);

/* ---- Event allocation ---- */

void perf_pending_event(struct irq_work *entry);

/* Counts a top-level event among the listeners of the records it asks for (inc 1 or -1). */
void account_side_band(struct perf_event *event, int inc)
{
	const struct perf_event_attr &a = event->attr;

	if (event->parent)
		return;
	if (a.mmap || a.mmap_data || a.mmap2)
		atomic_add(inc, &nr_mmap_events);
	if (a.comm)
		atomic_add(inc, &nr_comm_events);
	if (a.task)
		atomic_add(inc, &nr_task_events);
	if (a.context_switch)
		atomic_add(inc, &nr_switch_events);
	if (a.freq)
		atomic_add(inc, &nr_freq_events);
}

/* A processor event asking for side-band records of all it runs: its processor's list has it. */
bool is_sb_event(const struct perf_event *event)
{
	const struct perf_event_attr &a = event->attr;

	if (event->parent || (event->attach_state & PERF_ATTACH_TASK))
		return false;
	return a.mmap || a.mmap_data || a.mmap2 || a.comm || a.comm_exec || a.task || a.context_switch;
}

void attach_sb_event(struct perf_event *event)
{
	if (!is_sb_event(event))
		return;
	struct pmu_event_list *pel = per_cpu_ptr(&pmu_sb_events, (unsigned int)event->cpu);
	RawSpinLockIrqSave guard(pel->lock);
	list_add_rcu(&event->sb_list, &pel->list);
}

void detach_sb_event(struct perf_event *event)
{
	if (!is_sb_event(event))
		return;
	struct pmu_event_list *pel = per_cpu_ptr(&pmu_sb_events, (unsigned int)event->cpu);
	RawSpinLockIrqSave guard(pel->lock);
	list_del_rcu(&event->sb_list);
}

void perf_sched_delayed(struct work_struct *)
{
	MutexGuard guard(perf_sched_mutex);
	if (atomic_dec_and_test(&perf_sched_count))
		static_branch_dec(&perf_sched_events);
}

/* One more user of the switch hooks: the first turns them on before it counts. */
void perf_sched_get(void)
{
	if (atomic_inc_not_zero(&perf_sched_count))
		return;
	MutexGuard guard(perf_sched_mutex);
	if (!atomic_read(&perf_sched_count))
		static_branch_inc(&perf_sched_events);
	/* Set only after the key is on: a racing second user takes the fast path above only then. */
	atomic_inc(&perf_sched_count);
}

/* One user fewer: the last one's leaving is put off by a second. */
void perf_sched_put(void)
{
	if (!atomic_add_unless(&perf_sched_count, -1, 1))
		schedule_delayed_work(&perf_sched_work, HZ);
}

/* An event needs the switch hooks when it counts a task, records switches or samples branches. */
bool needs_sched_hooks(const struct perf_event *event)
{
	return (event->attach_state & PERF_ATTACH_TASK) || event->attr.context_switch ||
	       (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK);
}

/* A control-group event: its processor's hooks follow the group of what runs there. */
void account_event_cpu(struct perf_event *event, int cpu)
{
	if (event->parent || !event->cgrp)
		return;
	atomic_inc(per_cpu_ptr(&perf_cgroup_events, (unsigned int)cpu));
	perf_sched_get();
}

void unaccount_event_cpu(struct perf_event *event, int cpu)
{
	if (event->parent || !event->cgrp)
		return;
	atomic_dec(per_cpu_ptr(&perf_cgroup_events, (unsigned int)cpu));
	perf_sched_put();
}

/* One PMU's answer to an event: 0 when it takes it, -ENOENT when the event is not its kind. */
int perf_try_init_event(struct pmu *pmu, struct perf_event *event)
{
	event->pmu = pmu;
	int ret = pmu->event_init(event);
	if (ret)
		event->pmu = nullptr;
	return ret;
}

int perf_init_event_srcu(struct perf_event *event)
{
	int ret = -ENOENT;
	struct pmu *pmu;

	/* A dynamic type names its PMU; it is asked first. Then every PMU is asked, those of the type first. */
	rcu_read_lock();
	auto *typed = (struct pmu *)idr_find(&pmu_idr, (int)event->attr.type);
	rcu_read_unlock();
	if (typed) {
		ret = perf_try_init_event(typed, event);
		if (ret != -ENOENT)
			return ret;
	}
	list_for_each_entry_rcu(pmu, &pmus, entry) {
		if (pmu == typed || pmu->type != (int)event->attr.type)
			continue;
		ret = perf_try_init_event(pmu, event);
		if (ret != -ENOENT)
			return ret;
	}
	list_for_each_entry_rcu(pmu, &pmus, entry) {
		if (pmu == typed || pmu->type == (int)event->attr.type)
			continue;
		ret = perf_try_init_event(pmu, event);
		if (ret != -ENOENT)
			return ret;
	}
	return ret;
}

int perf_init_event(struct perf_event *event)
{
	int idx = srcu_read_lock(&pmus_srcu);
	int ret = perf_init_event_srcu(event);
	srcu_read_unlock(&pmus_srcu, idx);
	return ret;
}

void _free_event(struct perf_event *event);

/*
 * An exclusive PMU (one owner of its hardware at a time, e.g. branch
 * tracing) takes task events or processor events, never both at once: its
 * count goes up for each task event, down for each processor event.
 */
bool is_exclusive_pmu(const struct pmu *pmu) { return pmu->capabilities & PERF_PMU_CAP_EXCLUSIVE; }

/* Adds step to v unless v has the opposite sign. */
bool atomic_step_unless_opposite(atomic_t *v, int step)
{
	for (int old = atomic_read(v);;) {
		if (step > 0 ? old < 0 : old > 0)
			return false;
		int seen = atomic_cmpxchg(v, old, old + step);
		if (seen == old)
			return true;
		old = seen;
	}
}

int exclusive_event_init(struct perf_event *event)
{
	struct pmu *pmu = event->pmu;

	if (!is_exclusive_pmu(pmu))
		return 0;
	if (event->hw.target) {
		if (!atomic_step_unless_opposite(&pmu->exclusive_cnt, 1))
			return -EBUSY;
	} else {
		if (!atomic_step_unless_opposite(&pmu->exclusive_cnt, -1))
			return -EBUSY;
	}
	return 0;
}

void exclusive_event_destroy(struct perf_event *event)
{
	struct pmu *pmu = event->pmu;

	if (!is_exclusive_pmu(pmu))
		return;
	if (event->hw.target)
		atomic_dec(&pmu->exclusive_cnt);
	else
		atomic_inc(&pmu->exclusive_cnt);
}

bool exclusive_event_match(const struct perf_event *e1, const struct perf_event *e2)
{
	return e1->pmu == e2->pmu && (e1->cpu == e2->cpu || e1->cpu == -1 || e2->cpu == -1);
}

/* Within one context two events of an exclusive PMU may not share a processor (any is all of them). */
bool exclusive_event_installable(struct perf_event *event, struct perf_event_context *ctx)
{
	if (!is_exclusive_pmu(event->pmu))
		return true;
	each_entry(struct perf_event, iter, &ctx->event_list, event_entry)
		if (exclusive_event_match(iter, event))
			return false;
	return true;
}

struct perf_event *perf_event_alloc(struct perf_event_attr *attr, int cpu, struct task_struct *task,
				    struct perf_event *group_leader, struct perf_event *parent_event,
				    perf_overflow_handler_t overflow_handler, void *context)
{
	if ((unsigned int)cpu >= nr_cpu_ids) {
		if (!task || cpu != -1)
			return (struct perf_event *)ERR_PTR(-EINVAL);
	}

	/* A group read of an inherited event would have to add up copies of the whole group. */
	if (attr->inherit && (attr->read_format & PERF_FORMAT_GROUP))
		return (struct perf_event *)ERR_PTR(-EINVAL);

	auto *event = (struct perf_event *)kzalloc(sizeof(struct perf_event), GFP_KERNEL);
	if (!event)
		return (struct perf_event *)ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&event->event_entry);
	INIT_LIST_HEAD(&event->group_entry);
	INIT_LIST_HEAD(&event->sibling_list);
	INIT_LIST_HEAD(&event->child_list);
	INIT_LIST_HEAD(&event->child_entry);
	INIT_LIST_HEAD(&event->owner_entry);
	INIT_LIST_HEAD(&event->migrate_entry);
	INIT_LIST_HEAD(&event->sb_list);
	INIT_LIST_HEAD(&event->active_entry);
	INIT_LIST_HEAD(&event->rb_entry);
	INIT_LIST_HEAD(&event->hw.bp_list);
	/* The breakpoint PMU counts a task's slots at initialisation: it needs the task then. */
	event->hw.target = task;
	if (task)
		event->attach_state = PERF_ATTACH_TASK;
	mutex_init(&event->child_mutex);
	mutex_init(&event->mmap_mutex);
	init_waitqueue_head(&event->waitq);
	init_irq_work(&event->pending, perf_pending_event);
	atomic_set(&event->refcount, 1);
	event->cpu = cpu;
	event->oncpu = -1;
	event->attr = *attr;
	event->group_leader = group_leader ? group_leader : event;
	event->parent = parent_event;
	event->id = (u64)atomic64_inc_return(&perf_event_id);
	event->state = attr->disabled ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;
	event->clock = perf_clock;
	if (parent_event)
		event->clock = parent_event->clock;
	/* The default handler writes the way the ring was asked to grow. */
	if (overflow_handler)
		event->overflow_handler = overflow_handler;
	else
		event->overflow_handler = attr->write_backward ? perf_event_output_backward : perf_event_output_forward;
	event->overflow_handler_context = context;

	struct hw_perf_event *hwc = &event->hw;
	hwc->sample_period = attr->freq ? 1 : attr->sample_period;
	hwc->last_period = hwc->sample_period;
	hwc->period_left = (s64)hwc->sample_period;
	if (!attr->sample_period && !attr->freq)
		hwc->sample_period = 0;
	hwc->state = PERF_HES_STOPPED;

	INIT_LIST_HEAD(&event->addr_filters.list);
	raw_spin_lock_init(&event->addr_filters.lock);
	int err = perf_init_event(event);
	if (err) {
		kfree(event);
		return (struct perf_event *)ERR_PTR(err);
	}
	if (event->pmu->task_ctx_nr == perf_sw_context)
		event->event_caps |= PERF_EV_CAP_SOFTWARE;
	/* Inherited copies count with their parent. */
	err = parent_event ? 0 : exclusive_event_init(event);
	if (err) {
		if (event->destroy)
			event->destroy(event);
		kfree(event);
		return (struct perf_event *)ERR_PTR(err);
	}
	if (has_addr_filter(event)) {
		event->addr_filters_offs =
			(unsigned long *)kcalloc((size_t)event->pmu->nr_addr_filters, sizeof(unsigned long), GFP_KERNEL);
		if (!event->addr_filters_offs) {
			exclusive_event_destroy(event);
			if (event->destroy)
				event->destroy(event);
			kfree(event);
			return (struct perf_event *)ERR_PTR(-ENOMEM);
		}
	}
	account_side_band(event, 1);
	/* Inherited events build their chains in the buffers their parent holds. */
	if (!parent_event && (attr->sample_type & PERF_SAMPLE_CALLCHAIN)) {
		err = get_callchain_buffers(attr->sample_max_stack);
		if (err) {
			account_side_band(event, -1);
			exclusive_event_destroy(event);
			if (event->destroy)
				event->destroy(event);
			kfree(event);
			return (struct perf_event *)ERR_PTR(err);
		}
	}
	/*
	 * The event keeps its task until it is freed: an event outlives the
	 * task's exit (its file stays readable), and users of hw.target such
	 * as the uprobe filter still read the task then.
	 */
	if (task)
		get_task_struct(task);
	/* The clock's timer set-up may have turned a frequency into a period. */
	if (event->attr.freq)
		hwc->sample_period = attr->sample_freq ? 1 : 0;
	/* A child of an event with a perf-event program runs the same program. */
	if (parent_event && event->overflow_handler == bpf_overflow_handler) {
		struct bpf_prog *prog = bpf_prog_inc(parent_event->prog);
		if (IS_ERR(prog)) {
			_free_event(event);
			return (struct perf_event *)ERR_PTR(PTR_ERR(prog));
		}
		event->prog = prog;
		event->orig_overflow_handler = parent_event->orig_overflow_handler;
	}
	if (!parent_event && needs_sched_hooks(event))
		perf_sched_get();
	{
		/* Records name tasks as the creator knows them. */
		struct pid_namespace *ns = task_active_pid_ns(current);
		event->ns = get_pid_ns(ns ? ns : &init_pid_ns);
	}
	attach_sb_event(event);
	return event;
}

void free_event_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct perf_event, rcu_head));
}

void _free_event(struct perf_event *event)
{
	irq_work_sync(&event->pending);
	if (event->rb) {
		struct perf_buffer *rb = event->rb;
		ring_buffer_attach(event, nullptr);
		ring_buffer_put(rb);
	}
	perf_event_free_bpf_prog(event);
	if (!event->parent)
		exclusive_event_destroy(event);
	if (event->destroy)
		event->destroy(event);
	ftrace_profile_free_filter(event);
	if (has_addr_filter(event)) {
		perf_addr_filters_splice(event, nullptr);
		kfree(event->addr_filters_offs);
	}
	if (event->cgrp) {
		unaccount_event_cpu(event, event->cpu);
		css_put(&event->cgrp->css);
	}
	if (!event->parent && (event->attr.sample_type & PERF_SAMPLE_CALLCHAIN))
		put_callchain_buffers();
	account_side_band(event, -1);
	if (!event->parent && needs_sched_hooks(event))
		perf_sched_put();
	detach_sb_event(event);
	if (event->ctx)
		put_ctx(event->ctx);
	/* Records still being written (under RCU) keep the namespace: its freeing waits for them. */
	if (event->ns)
		put_pid_ns(event->ns);
	if (event->hw.target)
		put_task_struct(event->hw.target);
	call_rcu(&event->rcu_head, free_event_rcu);
}

void put_event(struct perf_event *event);

void put_event(struct perf_event *event)
{
	if (!atomic_dec_and_test(&event->refcount))
		return;
	struct perf_event *parent = event->parent;
	_free_event(event);
	if (parent)
		put_event(parent);
}

/* ---- Contexts of a target ---- */

/*
 * The locked read of a slot that was seen occupied: under RCU (contexts are
 * freed after a grace period) and read again once locked. Out of line: most
 * tasks have no context, and their callers should not pay for this frame.
 */
noinline struct perf_event_context *perf_lock_task_context_occupied(struct task_struct *task, int ctxn,
								   unsigned long *flags)
{
	for (;;) {
		local_irq_save(*flags);
		rcu_read_lock();
		struct perf_event_context *ctx = READ_ONCE(task->perf_event_ctxp[ctxn]);
		if (!ctx) {
			rcu_read_unlock();
			local_irq_restore(*flags);
			return nullptr;
		}
		raw_spin_lock(&ctx->lock);
		if (ctx != READ_ONCE(task->perf_event_ctxp[ctxn])) {
			raw_spin_unlock(&ctx->lock);
			rcu_read_unlock();
			local_irq_restore(*flags);
			continue;
		}
		rcu_read_unlock();
		if (ctx->task == EXITED_TASK_MARK || !atomic_inc_not_zero(&ctx->refcount)) {
			raw_spin_unlock_irqrestore(&ctx->lock, *flags);
			return nullptr;
		}
		WARN_ON_ONCE(ctx->task != task);
		return ctx;
	}
}

/*
 * The task's live context of a slot, with its lock held (interrupts saved
 * in *flags) and a reference taken; null when it has none, or only one
 * torn down or already on its way to be freed.
 */
__always_inline struct perf_event_context *perf_lock_task_context(struct task_struct *task, int ctxn,
								  unsigned long *flags)
{
	/*
	 * No context: the answer the locked read would give, without the
	 * interrupt and read-side brackets (most tasks have none).
	 */
	if (!READ_ONCE(task->perf_event_ctxp[ctxn]))
		return nullptr;
	return perf_lock_task_context_occupied(task, ctxn, flags);
}

/* The task's context of a slot, pinned to it and with a reference taken; null when it has none. */
struct perf_event_context *perf_pin_task_context(struct task_struct *task, int ctxn)
{
	unsigned long flags;
	struct perf_event_context *ctx = perf_lock_task_context(task, ctxn, &flags);
	if (ctx) {
		++ctx->pin_count;
		raw_spin_unlock_irqrestore(&ctx->lock, flags);
	}
	return ctx;
}

struct perf_event_context *find_get_context(struct pmu *pmu, struct task_struct *task, struct perf_event *event)
{
	if (!task) {
		if (perf_paranoid_cpu() && !perf_privileged())
			return (struct perf_event_context *)ERR_PTR(-EACCES);
		if (!cpu_online((unsigned int)event->cpu))
			return (struct perf_event_context *)ERR_PTR(-ENODEV);
		struct perf_cpu_context *cpuctx =
			per_cpu_ptr(pmu->pmu_cpu_context ? pmu->pmu_cpu_context : &perf_cpu_ctx, event->cpu);
		struct perf_event_context *ctx = &cpuctx->ctx;
		get_ctx(ctx);
		{
			RawSpinLockIrqSave guard(ctx->lock);
			++ctx->pin_count;
		}
		return ctx;
	}
	int ctxn = pmu->task_ctx_nr;
	/* A PMU without a task context counts for processors only. */
	if (ctxn < 0)
		return (struct perf_event_context *)ERR_PTR(-EINVAL);
	for (;;) {
		struct perf_event_context *ctx;
		unsigned long flags;
		ctx = perf_lock_task_context(task, ctxn, &flags);
		if (ctx) {
			/* A new event makes it differ from its relatives; pinned until it is in. */
			struct perf_event_context *clone_parent = unclone_ctx_locked(ctx);
			++ctx->pin_count;
			raw_spin_unlock_irqrestore(&ctx->lock, flags);
			if (clone_parent)
				put_ctx(clone_parent);
			return ctx;
		}
		if (READ_ONCE(task->flags) & PF_EXITING)
			return (struct perf_event_context *)ERR_PTR(-ESRCH);
		ctx = alloc_perf_context(pmu, task);
		if (!ctx)
			return (struct perf_event_context *)ERR_PTR(-ENOMEM);
		SpinLockIrq guard(task->perf_event_lock);
		if (!task->perf_event_ctxp[ctxn] && !(task->flags & PF_EXITING)) {
			/* The task's reference, and the caller's; pinned until the event is in. */
			get_ctx(ctx);
			ctx->pin_count = 1;
			/* Published whole: the switch-in reads it without the lock. */
			AtomicRef(task->perf_event_ctxp[ctxn]).store(ctx, MemoryOrder::Release);
			return ctx;
		}
		guard.unlock();
		kfree(ctx->task_ctx_data);
		kfree(ctx);
	}
}

/*
 * Installs an event; a processor context's events are installed on their
 * processor. The locks of resched_lock are held.
 */
void install_locked(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx, struct perf_event *event)
{
	/*
	 * A context made for the running caller was never switched in: it is
	 * now, so that the caller's next switch-out counts and stops it. A
	 * context made for a task running elsewhere starts at that task's
	 * next switch-in.
	 */
	if (!ctx->is_active && ctx->task == current)
		task_ctx_activate_locked(ctx);
	update_context_time_locked(ctx);
	/* The processor's first control-group event: from now on it follows the group of what runs here. */
	if (event->cgrp && !ctx->task) {
		struct perf_cpu_context *own = container_of(ctx, struct perf_cpu_context, ctx);
		if (!own->nr_cgroups++)
			perf_cpuctx_set_cgrp(own, perf_cgroup_from_task(current));
	}
	add_event_to_ctx(event, ctx);
	if (!ctx->is_active)
		return;
	ctx_resched_for(cpuctx, ctx);
}

/* The envelope of one call made on another processor. */
struct remote_function_call {
	struct task_struct *p;
	int (*func)(void *info);
	void *info;
	int ret;
};

/*
 * Runs on the target processor in interrupt context. A task call leaves
 * -EAGAIN when the task is on another processor by now (the caller asks
 * again there) and gives -ESRCH when it is not running at all.
 */
void remote_function(void *data)
{
	auto *tfc = (struct remote_function_call *)data;
	struct task_struct *p = tfc->p;

	if (p) {
		if ((int)task_cpu(p) != (int)smp_processor_id())
			return;
		tfc->ret = -ESRCH;
		if (p != current)
			return;
	}
	tfc->ret = tfc->func(tfc->info);
}

/* Runs func(info) where task p is the running task: its result, or -ESRCH when p is not running. */
int task_function_call(struct task_struct *p, int (*func)(void *info), void *info)
{
	for (;;) {
		struct remote_function_call data = { p, func, info, -EAGAIN };
		int ret = smp_call_function_single((int)task_cpu(p), remote_function, &data, 1);
		if (ret)
			return ret;
		if (data.ret != -EAGAIN)
			return data.ret;
	}
}

/* Runs func(info) on a processor: its result, or -ENXIO when the processor is offline. */
int cpu_function_call(int cpu, int (*func)(void *info), void *info)
{
	struct remote_function_call data = { nullptr, func, info, -ENXIO };
	smp_call_function_single(cpu, remote_function, &data, 1);
	return data.ret;
}

/* What event_function runs on the target processor. */
template <typename Fn> struct event_function_struct {
	struct perf_event_context *ctx;
	Fn *func;
};

/*
 * The locks an operation on a context's events runs under, with interrupts
 * off: the context's own, or for one that may reschedule this processor
 * (Resched) those of resched_lock.
 */
template <bool Resched> class EventFunctionLocks {
public:
	explicit EventFunctionLocks(struct perf_event_context *ctx) : ctx_(ctx)
	{
		if constexpr (Resched)
			ctx_ = resched_lock(this_cpu_ptr(&perf_cpu_ctx), ctx);
		else
			raw_spin_lock(&ctx->lock);
	}
	~EventFunctionLocks()
	{
		if constexpr (Resched)
			resched_unlock(this_cpu_ptr(&perf_cpu_ctx), ctx_);
		else
			raw_spin_unlock(&ctx_->lock);
	}
	EventFunctionLocks(const EventFunctionLocks &) = delete;
	EventFunctionLocks &operator=(const EventFunctionLocks &) = delete;

private:
	struct perf_event_context *ctx_;
};

/* 0 when it ran, -ESRCH when the task context is no longer scheduled here (the caller follows it). */
template <typename Fn, bool Resched> int event_function(void *info)
{
	auto *efs = (struct event_function_struct<Fn> *)info;
	struct perf_event_context *ctx = efs->ctx;

	EventFunctionLocks<Resched> locks(ctx);
	if (ctx->task && !task_ctx_on_this_cpu(ctx))
		return -ESRCH;
	(*efs->func)();
	return 0;
}

/*
 * Runs `fn` with the context's lock held where the context's events are
 * scheduled: a processor context on its processor; a task context on the
 * processor its task runs on, or here while the task is switched out (it
 * cannot switch in while the lock is held). A task that moves meanwhile
 * is followed. With Resched, fn may reschedule the processor: the locks
 * are those of resched_lock.
 */
template <bool Resched = false, typename Fn> void event_function_call(struct perf_event_context *ctx, int cpu, Fn fn)
{
	struct event_function_struct<Fn> efs = { ctx, &fn };

	if (!ctx->task) {
		cpu_function_call(cpu, event_function<Fn, Resched>, &efs);
		return;
	}
	for (;;) {
		unsigned long flags;
		bool done = false;
		local_irq_save(flags);
		{
			EventFunctionLocks<Resched> locks(ctx);
			int oncpu = ctx->is_active ? ctx->oncpu : -1;
			if (oncpu < 0 || oncpu == (int)smp_processor_id()) {
				fn();
				done = true;
			}
		}
		local_irq_restore(flags);
		if (done || !task_function_call(ctx->task, event_function<Fn, Resched>, &efs))
			return;
	}
}

/*
 * Runs `fn` under the context's lock for a caller already on the right
 * processor (an event's own deferred work, which the interrupt-work
 * thread may run with interrupts on): a task context that is torn down
 * needs nothing, and one that is active for another task or processor
 * than this is a state that cannot be.
 */
template <typename Fn> void event_function_local(struct perf_event *event, Fn fn)
{
	struct perf_event_context *ctx = event->ctx;

	RawSpinLockIrqSave guard(ctx->lock);
	struct task_struct *task = READ_ONCE(ctx->task);
	if (task == EXITED_TASK_MARK)
		return;
	if (task && ctx->is_active && (WARN_ON_ONCE(task != current) || WARN_ON_ONCE(!task_ctx_on_this_cpu(ctx))))
		return;
	fn();
}

/* The installation body, run where the event's context is scheduled: 0, or -ESRCH to be called again. */
int __perf_install_in_context(void *info)
{
	auto *event = (struct perf_event *)info;
	struct perf_event_context *ctx = event->ctx;
	struct perf_cpu_context *cpuctx = this_cpu_ptr(&perf_cpu_ctx);

	struct perf_event_context *tctx = resched_lock(cpuctx, ctx);
	int ret = -ESRCH;
	if (!ctx->task || !ctx->is_active || task_ctx_on_this_cpu(ctx)) {
		install_locked(cpuctx, ctx, event);
		ret = 0;
	}
	resched_unlock(cpuctx, tctx);
	return ret;
}

void perf_install_in_context(struct perf_event_context *ctx, struct perf_event *event, int cpu)
{
	/* Whoever finds the link (the side-band walk) finds the event and its context complete. */
	__atomic_store_n(&event->ctx, ctx, __ATOMIC_RELEASE);
	if (!ctx->task) {
		cpu_function_call(cpu, __perf_install_in_context, event);
		return;
	}
	for (;;) {
		unsigned long flags;
		local_irq_save(flags);
		struct perf_cpu_context *cpuctx = this_cpu_ptr(&perf_cpu_ctx);
		struct perf_event_context *tctx = resched_lock(cpuctx, ctx);
		int oncpu = ctx->is_active ? ctx->oncpu : -1;
		/*
		 * An inactive context of a task running elsewhere (it had no
		 * events when it switched in) is put on there, where the
		 * task is current; a task not running takes the event at its
		 * switch-in, which waits for this lock.
		 */
		bool running_elsewhere = oncpu < 0 && ctx->task != current && task_curr(ctx->task);
		bool here = !running_elsewhere && (oncpu < 0 || oncpu == (int)smp_processor_id());
		if (here)
			install_locked(cpuctx, ctx, event);
		resched_unlock(cpuctx, tctx);
		local_irq_restore(flags);
		if (here || !task_function_call(ctx->task, __perf_install_in_context, event))
			return;
	}
}

void perf_remove_from_context(struct perf_event *event, unsigned long flags)
{
	struct perf_event_context *ctx = event->ctx;

	event_function_call(ctx, event->cpu,
			    [&] { __perf_remove_from_context(event, this_cpu_ptr(&perf_cpu_ctx), ctx, flags); });
}

/* A PMU's groups leaving a processor, and arriving on another. */
struct migrate_args {
	struct pmu *pmu;
	struct perf_event_context *ctx;
	struct list_head *groups;
	int cpu;
};

int perf_migrate_out(void *info)
{
	auto *m = (struct migrate_args *)info;
	struct perf_event_context *ctx = m->ctx;
	struct perf_cpu_context *cpuctx = container_of(ctx, struct perf_cpu_context, ctx);

	raw_spin_lock(&ctx->lock);
	update_context_time_locked(ctx);
	auto take = [&](struct perf_event *leader) {
		if (leader->pmu != m->pmu)
			return;
		group_sched_out(leader, cpuctx, ctx);
		list_del_init(&leader->group_entry);
		list_add_tail(&leader->migrate_entry, m->groups);
		/* The processor counts its control-group events one by one, as their install did. */
		auto leave = [&](struct perf_event *e) {
			update_event_times(e);
			list_del_init(&e->event_entry);
			detach_sb_event(e);
			ctx->nr_events--;
			if (e->cgrp && !--cpuctx->nr_cgroups)
				cpuctx->cgrp = nullptr;
		};
		leave(leader);
		each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
			leave(sib);
	};
	each_entry_safe(struct perf_event, leader, tmp, &ctx->pinned_groups, group_entry)
		take(leader);
	each_entry_safe(struct perf_event, leader, tmp, &ctx->flexible_groups, group_entry)
		take(leader);
	raw_spin_unlock(&ctx->lock);
	return 0;
}

int perf_migrate_in(void *info)
{
	auto *m = (struct migrate_args *)info;
	struct perf_event_context *ctx = m->ctx;
	struct perf_cpu_context *cpuctx = container_of(ctx, struct perf_cpu_context, ctx);

	raw_spin_lock(&ctx->lock);
	update_context_time_locked(ctx);
	each_entry_safe(struct perf_event, leader, tmp, m->groups, migrate_entry) {
		list_del_init(&leader->migrate_entry);
		auto arrive = [&](struct perf_event *e) {
			if (e->cgrp && !cpuctx->nr_cgroups++)
				perf_cpuctx_set_cgrp(cpuctx, perf_cgroup_from_task(current));
			e->cpu = m->cpu;
			e->ctx = ctx;
			/* Off the old processor's side-band list a grace period ago. */
			attach_sb_event(e);
			/* A disabled event stays disabled: only the processor changes. */
			if (e->state > PERF_EVENT_STATE_OFF)
				e->state = PERF_EVENT_STATE_INACTIVE;
			perf_event_rebase_times(e);
			list_add_tail(&e->event_entry, &ctx->event_list);
			ctx->nr_events++;
		};
		each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
			arrive(sib);
		arrive(leader);
		list_add_tail(&leader->group_entry, ctx_group_list(leader, ctx));
		(void)group_sched_in(leader, cpuctx, ctx);
	}
	raw_spin_unlock(&ctx->lock);
	return 0;
}

} // namespace

/*
 * The events of a PMU whose counters several processors share move from
 * one processor to another (the one serving the counters goes away):
 * whole groups, siblings in place before their leader starts them.
 */
extern "C" void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu)
{
	struct perf_event_context *src = &per_cpu_ptr(&perf_cpu_ctx, src_cpu)->ctx;
	struct perf_event_context *dst = &per_cpu_ptr(&perf_cpu_ctx, dst_cpu)->ctx;
	LIST_HEAD(groups);

	/* The lower address first. */
	struct mutex *first = src < dst ? &src->mutex : &dst->mutex, *second = src < dst ? &dst->mutex : &src->mutex;
	mutex_lock(first);
	if (second != first)
		mutex_lock_nested(second, SINGLE_DEPTH_NESTING);
	struct migrate_args out = { pmu, src, &groups, dst_cpu };
	cpu_function_call(src_cpu, perf_migrate_out, &out);
	/* Nothing still looks at them where they were. */
	synchronize_rcu();
	int moved = 0;
	/*
	 * A control-group event makes its processor's switches follow the
	 * group of the task running there: that count moves with the event,
	 * before it arrives, and its release takes it from the new processor.
	 */
	auto move_accounting = [&](struct perf_event *e) {
		moved++;
		if (e->parent || !e->cgrp)
			return;
		atomic_dec(per_cpu_ptr(&perf_cgroup_events, (unsigned int)src_cpu));
		atomic_inc(per_cpu_ptr(&perf_cgroup_events, (unsigned int)dst_cpu));
	};
	each_entry(struct perf_event, leader, &groups, migrate_entry) {
		move_accounting(leader);
		each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
			move_accounting(sib);
	}
	struct migrate_args in = { pmu, dst, &groups, dst_cpu };
	cpu_function_call(dst_cpu, perf_migrate_in, &in);
	/* Each event holds its context. */
	for (int i = 0; i < moved; i++) {
		get_ctx(dst);
		put_ctx(src);
	}
	if (second != first)
		mutex_unlock(second);
	mutex_unlock(first);
}

namespace {

/* ---- Enable, disable, reset, refresh, period ---- */

/*
 * Off to INACTIVE with the times it had: enabled time runs on from here,
 * for the event and for the members of its group that were left on.
 */
void __perf_event_mark_enabled(struct perf_event *event)
{
	u64 tstamp = perf_event_time(event);

	event->state = PERF_EVENT_STATE_INACTIVE;
	event->tstamp_enabled = tstamp - event->total_time_enabled;
	each_entry(struct perf_event, sib, &event->sibling_list, group_entry)
		if (sib->state >= PERF_EVENT_STATE_INACTIVE)
			sib->tstamp_enabled = tstamp - sib->total_time_enabled;
}

/* The enable, run where the event's context lives, with the locks of resched_lock held. */
void __perf_event_enable(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;

	/* An event in error (a pinned group that did not fit) is enabled again like an off one. */
	if (event->state >= PERF_EVENT_STATE_INACTIVE || event->state < PERF_EVENT_STATE_ERROR)
		return;
	if (list_empty(&event->event_entry))
		return;
	update_context_time_locked(ctx);
	__perf_event_mark_enabled(event);
	if (!ctx->is_active)
		return;
	if (!event_filter_match(event)) {
		/* Its group is not running here: its enabled time starts when the group does. */
		if (event->cgrp && !perf_cgroup_match(event))
			event->cgrp_defer_enabled = 1;
		return;
	}
	/* A member goes on with its leader only. */
	struct perf_event *leader = event->group_leader;
	if (leader != event && leader->state != PERF_EVENT_STATE_ACTIVE)
		return;
	ctx_resched_for(this_cpu_ptr(&perf_cpu_ctx), ctx);
}

/* The disable, run where the event's context lives, with its lock held. */
void __perf_event_disable(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;

	if (event->state < PERF_EVENT_STATE_INACTIVE || list_empty(&event->event_entry))
		return;
	update_context_time_locked(ctx);
	struct perf_cpu_context *cpuctx = this_cpu_ptr(&perf_cpu_ctx);
	/* A leader's members stop their times with it: none moves while the leader is off. */
	if (event->group_leader == event) {
		group_sched_out(event, cpuctx, ctx);
		update_group_times(event);
	} else {
		event_sched_out(event, cpuctx, ctx);
		update_event_times(event);
	}
	event->state = PERF_EVENT_STATE_OFF;
}

/* The context an event is in, with a reference taken; a context being freed is looked up again. */
struct perf_event_context *perf_event_ctx_get(struct perf_event *event)
{
	for (;;) {
		rcu_read_lock();
		struct perf_event_context *ctx = READ_ONCE(event->ctx);
		bool got = atomic_inc_not_zero(&ctx->refcount);
		rcu_read_unlock();
		if (got)
			return ctx;
	}
}

} // namespace

extern "C" {

/* Disables an event from its own processor with interrupts off: no call to another processor. */
void perf_event_disable_local(struct perf_event *event)
{
	event_function_local(event, [event] { __perf_event_disable(event); });
}

/* Asks for a disable from interrupt or NMI context: the event's irq work carries it out. */
void perf_event_disable_inatomic(struct perf_event *event)
{
	WRITE_ONCE(event->pending_disable, 1);
	irq_work_queue(&event->pending);
}

/*
 * The event's context with its mutex held and a reference taken. An
 * event's context is read under RCU: one being freed (no references left)
 * or replaced meanwhile is read again.
 */
struct perf_event_context *perf_event_ctx_lock_nested(struct perf_event *event, int nesting)
{
	for (;;) {
		struct perf_event_context *ctx = perf_event_ctx_get(event);
		mutex_lock_nested(&ctx->mutex, (unsigned int)nesting);
		if (READ_ONCE(event->ctx) == ctx)
			return ctx;
		mutex_unlock(&ctx->mutex);
		put_ctx(ctx);
	}
}

void perf_event_ctx_unlock(struct perf_event *, struct perf_event_context *ctx)
{
	mutex_unlock(&ctx->mutex);
	put_ctx(ctx);
}

} // extern "C"

namespace {

/* Holds an event's context mutex for a scope. */
class PerfCtxLock {
public:
	explicit PerfCtxLock(struct perf_event *event) : event_(event), ctx_(perf_event_ctx_lock_nested(event, 0)) {}
	~PerfCtxLock() { perf_event_ctx_unlock(event_, ctx_); }
	PerfCtxLock(const PerfCtxLock &) = delete;
	PerfCtxLock &operator=(const PerfCtxLock &) = delete;

private:
	struct perf_event *event_;
	struct perf_event_context *ctx_;
};

/* fn on the event and then on each of its inherited copies, under the event's child mutex. */
template <typename Fn> void perf_event_for_each_child(struct perf_event *event, Fn fn)
{
	fn(event);
	MutexGuard guard(event->child_mutex);
	each_entry(struct perf_event, child, &event->child_list, child_entry)
		fn(child);
}

} // namespace

extern "C" {

} // extern "C"

namespace {

/* One event (not its copies), with its context's mutex held. */
void _perf_event_enable(struct perf_event *event)
{
	event_function_call<true>(event->ctx, event->cpu, [event] { __perf_event_enable(event); });
}

void _perf_event_disable(struct perf_event *event)
{
	event_function_call(event->ctx, event->cpu, [event] { __perf_event_disable(event); });
}

/* The event and its inherited copies, for a caller that holds the event's context mutex. */
void perf_event_enable_locked(struct perf_event *event)
{
	lockdep_assert_held(&event->ctx->mutex);
	perf_event_for_each_child(event, _perf_event_enable);
}

void perf_event_disable_locked(struct perf_event *event)
{
	lockdep_assert_held(&event->ctx->mutex);
	perf_event_for_each_child(event, _perf_event_disable);
}

} // namespace

extern "C" {

/* Kernel users' enable and disable: the context mutex is taken here. */
void perf_event_enable(struct perf_event *event)
{
	PerfCtxLock guard(event);
	perf_event_enable_locked(event);
}

void perf_event_disable(struct perf_event *event)
{
	PerfCtxLock guard(event);
	perf_event_disable_locked(event);
}

} // extern "C"

namespace {

void _perf_event_reset(struct perf_event *event)
{
	perf_event_for_each_child(event, [](struct perf_event *e) {
		event_function_call(e->ctx, e->cpu, [e] {
			update_context_time_locked(e->ctx);
			if (e->state == PERF_EVENT_STATE_ACTIVE)
				e->pmu->read(e);
			atomic64_set(&e->count, 0);
		});
	});
	perf_event_update_userpage(event);
}

int _perf_event_refresh(struct perf_event *event, int refresh)
{
	if (event->attr.inherit || !event->hw.sample_period)
		return -EINVAL;
	/* The overflow path counts the limit down on the event's processor meanwhile. */
	__atomic_add_fetch(&event->event_limit, refresh, __ATOMIC_RELAXED);
	perf_event_enable_locked(event);
	return 0;
}

} // namespace

/* Refresh with the event's context mutex taken here. */
extern "C" int perf_event_refresh(struct perf_event *event, int refresh)
{
	PerfCtxLock guard(event);
	return _perf_event_refresh(event, refresh);
}

namespace {

/*
 * A new period (or frequency), where the event's context lives: a counting
 * event is stopped with its count kept, let out of a throttle, and started
 * again with the new period, so that the old one does not run out first.
 */
void __perf_event_period(struct perf_event *event, u64 value)
{
	if (event->attr.freq) {
		event->attr.sample_freq = value;
	} else {
		event->attr.sample_period = value;
		event->hw.sample_period = value;
	}
	event->hw.last_period = event->hw.sample_period;
	bool active = event->state == PERF_EVENT_STATE_ACTIVE;
	if (!active) {
		event->hw.period_left = 0;
		return;
	}
	PmuDisabled off(event->pmu);
	if (event->hw.interrupts == INTERRUPTS_THROTTLED) {
		event->hw.interrupts = 0;
		perf_log_throttle(event, 1);
	}
	update_context_time_locked(event->ctx); /* as at the tick */
	event->pmu->stop(event, PMU_FLAG_UPDATE);
	event->hw.period_left = 0;
	event->pmu->start(event, PMU_FLAG_RELOAD);
}

int perf_event_period(struct perf_event *event, u64 __user *arg)
{
	u64 value;

	if (!event->hw.sample_period)
		return -EINVAL;
	if (copy_from_user(&value, arg, sizeof(value)))
		return -EFAULT;
	if (!value)
		return -EINVAL;
	if (event->attr.freq && value > (u64)sysctl_perf_event_sample_rate)
		return -EINVAL;
	/*
	 * As at open: a period with bit 63 set is negative where the counter
	 * is armed (period_left is signed), and would program an overflow
	 * after two events instead of never.
	 */
	if (!event->attr.freq && (value & (1ULL << 63)))
		return -EINVAL;
	event_function_call(event->ctx, event->cpu, [&] { __perf_event_period(event, value); });
	return 0;
}

/* ---- The event file ---- */

/* Adds one copy of a group (the group itself or an inherited copy) to the values of a group read. */
void __perf_read_group_add(struct perf_event *leader, u64 fmt, u64 *values)
{
	size_t n = 1;
	struct event_values v = perf_event_read_one(leader);
	if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
		values[n++] += v.enabled;
	if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
		values[n++] += v.running;
	values[n++] += v.count;
	if (fmt & PERF_FORMAT_ID)
		values[n++] = primary_event_id(leader);
	each_entry(struct perf_event, sib, &leader->sibling_list, group_entry) {
		values[n++] += perf_event_read_one(sib).count;
		if (fmt & PERF_FORMAT_ID)
			values[n++] = primary_event_id(sib);
	}
}

ssize_t perf_read_group(struct perf_event *event, char __user *buf)
{
	struct perf_event *leader = event->group_leader;
	u64 fmt = event->attr.read_format;
	size_t size = event->read_size;
	auto *values = (u64 *)kzalloc(size, GFP_KERNEL);

	if (!values)
		return -ENOMEM;
	values[0] = 1 + (u64)leader->nr_siblings;
	MutexGuard guard(leader->child_mutex);
	__perf_read_group_add(leader, fmt, values);
	each_entry(struct perf_event, child, &leader->child_list, child_entry)
		__perf_read_group_add(child, fmt, values);
	guard.unlock();
	ssize_t ret = copy_to_user(buf, values, size) ? -EFAULT : (ssize_t)size;
	kfree(values);
	return ret;
}

ssize_t perf_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	auto *event = (struct perf_event *)file->private_data;

	if (event->state == PERF_EVENT_STATE_ERROR)
		return 0;
	if (count < event->read_size)
		return -ENOSPC;
	/* The context the event is in once its mutex is held: its group may have moved meanwhile. */
	PerfCtxLock guard(event);
	if (event->attr.read_format & PERF_FORMAT_GROUP)
		return perf_read_group(event, buf);

	u64 values[4];
	u64 enabled, running;
	int n = 0;
	values[n++] = perf_event_read_value(event, &enabled, &running);
	if (event->attr.read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
		values[n++] = enabled;
	if (event->attr.read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
		values[n++] = running;
	if (event->attr.read_format & PERF_FORMAT_ID)
		values[n++] = primary_event_id(event);
	if (copy_to_user(buf, values, (size_t)n * sizeof(u64)))
		return -EFAULT;
	return (ssize_t)n * (ssize_t)sizeof(u64);
}

unsigned int perf_poll(struct file *file, poll_table *wait)
{
	auto *event = (struct perf_event *)file->private_data;
	unsigned int events = POLLHUP;

	poll_wait(file, &event->waitq, wait);
	if (event->state <= PERF_EVENT_STATE_EXIT) {
		MutexGuard guard(event->child_mutex);
		if (list_empty(&event->child_list))
			return POLLHUP;
	}
	MutexGuard guard(event->mmap_mutex);
	struct perf_buffer *rb = event->rb;
	if (rb)
		events = (unsigned int)__atomic_exchange_n(&rb->poll, 0, __ATOMIC_SEQ_CST);
	return events;
}

/*
 * Redirects an event's records into output_event's buffer; ctx is the
 * context the event is in, or is being opened into (not yet its ctx).
 */
int perf_event_set_output_ctx(struct perf_event *event, struct perf_event_context *ctx,
			      struct perf_event *output_event)
{
	struct perf_buffer *rb = nullptr;

	if (output_event == event)
		return -EINVAL;
	if (output_event) {
		if (output_event->cpu != event->cpu)
			return -EINVAL;
		if (output_event->cpu == -1 && READ_ONCE(output_event->ctx) != ctx)
			return -EINVAL;
		if (output_event->clock != event->clock)
			return -EINVAL;
		/* One buffer is written one way: records written the other way would overlap. */
		if (output_event->attr.write_backward != event->attr.write_backward)
			return -EINVAL;
		/* Two AUX writers share an AUX area only when they are of one PMU. */
		if (event->pmu->setup_aux && output_event->pmu->setup_aux && event->pmu != output_event->pmu)
			return -EINVAL;
	}
	MutexGuard guard(event->mmap_mutex);
	/* A mapped event writes into the buffer its reader maps. */
	if (atomic_read(&event->mmap_count))
		return -EINVAL;
	if (output_event) {
		rb = ring_buffer_get(output_event);
		if (!rb)
			return -EINVAL;
	}
	struct perf_buffer *old = event->rb;
	ring_buffer_attach(event, rb);
	if (old)
		ring_buffer_put(old);
	return 0;
}

int perf_event_set_output(struct perf_event *event, struct perf_event *output_event)
{
	return perf_event_set_output_ctx(event, event->ctx, output_event);
}

/* ---- Address filters ---- */


/* A copy shares its parent's filters. */
struct perf_addr_filters_head *perf_event_addr_filters(struct perf_event *event)
{
	return event->parent ? &event->parent->addr_filters : &event->addr_filters;
}

void free_filters_list(struct list_head *filters)
{
	struct perf_addr_filter *filter, *iter;
	list_for_each_entry_safe(filter, iter, filters, entry) {
		if (filter->inode)
			iput(filter->inode);
		list_del(&filter->entry);
		kfree(filter);
	}
}

void perf_addr_filters_splice(struct perf_event *event, struct list_head *head)
{
	LIST_HEAD(list);
	if (!has_addr_filter(event) || event->parent)
		return;
	{
		RawSpinLockIrqSave guard(event->addr_filters.lock);
		list_splice_init(&event->addr_filters.list, &list);
		if (head)
			list_splice(head, &event->addr_filters.list);
	}
	free_filters_list(&list);
}

/* A stop of one event where it counts, and whether it starts again. */
struct stop_event_data {
	struct perf_event *event;
	bool restart;
};

/*
 * Stops an active event where it counts (and starts it again when asked,
 * reloading what changed): 0, or -EAGAIN when it counts on another
 * processor by now.
 */
int __perf_event_stop(void *info)
{
	auto *sd = (struct stop_event_data *)info;
	struct perf_event *event = sd->event;

	if (READ_ONCE(event->state) != PERF_EVENT_STATE_ACTIVE)
		return 0;
	smp_rmb(); /* where it counts, as its schedule-in wrote it before the state */
	if (READ_ONCE(event->oncpu) != (int)smp_processor_id())
		return -EAGAIN;
	event->pmu->stop(event, PMU_FLAG_UPDATE);
	if (sd->restart)
		event->pmu->start(event, PMU_FLAG_RELOAD);
	return 0;
}

} // namespace

/*
 * Stops an event where it counts (and restarts it when asked), following
 * it while it moves: 0, or -ENXIO when its processor went away.
 */
int perf_event_stop(struct perf_event *event, int restart)
{
	struct stop_event_data sd = { event, restart != 0 };
	int ret;

	do {
		if (READ_ONCE(event->state) != PERF_EVENT_STATE_ACTIVE)
			return 0;
		smp_rmb(); /* oncpu after state, as the schedule-in wrote them */
		ret = cpu_function_call(READ_ONCE(event->oncpu), __perf_event_stop, &sd);
	} while (ret == -EAGAIN);
	return ret;
}

namespace {

/*
 * Whether the file window [pgoff, pgoff + length] of the mapping meets the
 * filter's [offset, offset + size], both ends inclusive. The user chooses
 * offset and size: the ends are compared as distances, which cannot wrap.
 */
bool filter_window_overlaps(const struct perf_addr_filter *filter, const struct vm_area_struct *vma)
{
	unsigned long off = vma->vm_pgoff << PAGE_SHIFT, size = vma->vm_end - vma->vm_start;
	if (!vma->vm_file || file_inode(vma->vm_file) != filter->inode)
		return false;
	if (filter->offset >= off)
		return filter->offset - off <= size;
	return off - filter->offset <= filter->size;
}

/*
 * Where a mapping puts the file's offset 0: the PMU adds a filter's file
 * offset to it. The mapping's own start would shift every range by the
 * file offset the mapping begins at (an executable's text, mapped from
 * past its headers, is the usual case). The difference wraps when the
 * file offset exceeds the address; the sum with an offset in the window
 * wraps back.
 */
unsigned long filter_load_base(const struct vm_area_struct *vma)
{
	return vma->vm_start - (vma->vm_pgoff << PAGE_SHIFT);
}

/* Where each file filter's file is mapped in the event's task now (0: nowhere). */
void perf_event_addr_filters_apply(struct perf_event *event)
{
	struct perf_addr_filters_head *ifh = perf_event_addr_filters(event);
	struct task_struct *task = READ_ONCE(event->ctx->task);
	if (task == EXITED_TASK_MARK)
		return;
	struct mm_struct *mm = task ? get_task_mm(task) : nullptr;
	if (mm)
		down_read(&mm->mmap_sem);
	{
		RawSpinLockIrqSave guard(ifh->lock);
		unsigned int count = 0;
		struct perf_addr_filter *filter;
		list_for_each_entry(filter, &ifh->list, entry) {
			unsigned long start = 0;
			if (filter->inode && mm) {
				for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
					if (filter_window_overlaps(filter, vma)) {
						start = filter_load_base(vma);
						break;
					}
				}
			}
			event->addr_filters_offs[count++] = start;
		}
		event->addr_filters_gen++;
	}
	if (mm) {
		up_read(&mm->mmap_sem);
		mmput(mm);
	}
	perf_event_stop(event, 1);
}

enum addr_filter_tok { IF_ACT_FILTER, IF_ACT_START, IF_ACT_STOP, IF_SRC_FILE, IF_SRC_KERNEL, IF_BAD };

/* Numbers in decimal, 0x hexadecimal or 0 octal, with an optional +. */
int parse_addr_number(const char *s, unsigned long *v)
{
	if (*s == '+')
		s++;
	return kstrtoul(s, 0, v);
}

/* One source piece: "offset/size@path", "address/size", "offset@path" or "address". */
int parse_addr_source(char *piece, struct perf_addr_filter *filter, char **path)
{
	char *at = strchr(piece, '@');
	*path = nullptr;
	if (at) {
		*at = 0;
		if (!at[1])
			return -EINVAL;
		*path = at + 1;
	}
	char *slash = strchr(piece, '/');
	if (slash) {
		*slash = 0;
		filter->range = 1;
		int err = parse_addr_number(slash + 1, &filter->size);
		if (err)
			return err;
	}
	return parse_addr_number(piece, &filter->offset);
}

int perf_event_parse_addr_filter(struct perf_event *event, char *fstr, struct list_head *filters)
{
	struct perf_addr_filter *filter = nullptr;
	bool want_action = true;
	char *orig = kstrdup(fstr, GFP_KERNEL), *start = orig, *piece;
	int ret = -EINVAL;

	if (!orig)
		return -ENOMEM;
	while ((piece = strsep(&start, " ,\n")) != nullptr) {
		if (!*piece)
			continue;
		bool is_action = !strcmp(piece, "filter") || !strcmp(piece, "start") || !strcmp(piece, "stop");
		if (want_action) {
			if (!is_action)
				goto fail;
			filter = (struct perf_addr_filter *)kzalloc(sizeof(*filter), GFP_KERNEL);
			if (!filter)
				goto fail;
			INIT_LIST_HEAD(&filter->entry);
			list_add_tail(&filter->entry, filters);
			filter->filter = strcmp(piece, "stop") != 0;
			want_action = false;
			continue;
		}
		if (is_action)
			goto fail;
		char *path;
		ret = parse_addr_source(piece, filter, &path);
		if (ret)
			goto fail;
		ret = -EINVAL;
		if (!path) {
			if (event->attr.exclude_kernel)
				goto fail;
		} else {
			struct path p;
			ret = kern_path(path, LK_FOLLOW, &p);
			if (ret)
				goto fail;
			ret = -EINVAL;
			struct inode *inode = p.dentry ? d_backing_inode(p.dentry) : nullptr;
			if (inode)
				filter->inode = igrab(inode);
			path_put(&p);
			if (!filter->inode || !S_ISREG(filter->inode->i_mode))
				goto fail;
		}
		want_action = true;
	}
	if (!want_action)
		goto fail;
	kfree(orig);
	return 0;
fail:
	free_filters_list(filters);
	kfree(orig);
	return ret;
}

/* A tracepoint event counts only the records its filter accepts; an empty string or a bad one fails. */
long perf_event_set_filter(struct perf_event *event, const char __user *arg)
{
	if (event->attr.type != PERF_TYPE_TRACEPOINT && !has_addr_filter(event))
		return -EINVAL;
	char *text = strndup_user(arg, PAGE_SIZE);
	if (IS_ERR(text))
		return PTR_ERR(text);
	if (has_addr_filter(event)) {
		PerfCtxLock guard(event);
		long ret = perf_event_set_addr_filter(event, text);
		kfree(text);
		return ret;
	}
	int err = ftrace_profile_set_filter(event, (int)event->attr.config, text);
	kfree(text);
	return err;
}

} // namespace

extern "C" int perf_event_set_addr_filter(struct perf_event *event, char *filter_str)
{
	LIST_HEAD(filters);

	if (WARN_ON_ONCE(event->parent))
		return -EINVAL;
	if (!event->ctx || !event->ctx->task)
		return -EOPNOTSUPP;
	int ret = perf_event_parse_addr_filter(event, filter_str, &filters);
	if (ret)
		return ret;
	ret = event->pmu->addr_filters_validate(&filters);
	if (ret) {
		free_filters_list(&filters);
		return ret;
	}
	perf_addr_filters_splice(event, &filters);
	perf_event_for_each_child(event, [](struct perf_event *e) { perf_event_addr_filters_apply(e); });
	return 0;
}

extern "C" void perf_event_addr_filters_sync(struct perf_event *event)
{
	if (!has_addr_filter(event))
		return;
	struct perf_addr_filters_head *ifh = perf_event_addr_filters(event);
	raw_spin_lock(&ifh->lock);
	if (event->addr_filters_gen != event->hw.addr_filters_gen) {
		event->pmu->addr_filters_sync(event);
		event->hw.addr_filters_gen = event->addr_filters_gen;
	}
	raw_spin_unlock(&ifh->lock);
}

namespace {

long perf_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *event = (struct perf_event *)file->private_data;
	void (*func)(struct perf_event *);
	u32 flags = (u32)arg;

	switch (cmd) {
	case PERF_CMD_ENABLE:
		func = perf_event_enable_locked;
		break;
	case PERF_CMD_DISABLE:
		func = perf_event_disable_locked;
		break;
	case PERF_CMD_RESET:
		func = _perf_event_reset;
		break;
	case PERF_CMD_REFRESH: {
		PerfCtxLock guard(event);
		return _perf_event_refresh(event, (int)arg);
	}
	case PERF_CMD_PERIOD: {
		PerfCtxLock guard(event);
		return perf_event_period(event, (u64 __user *)arg);
	}
	case PERF_CMD_ID: {
		u64 id = primary_event_id(event);
		return copy_to_user((void __user *)arg, &id, sizeof(id)) ? -EFAULT : 0;
	}
	case PERF_CMD_SET_OUTPUT: {
		if ((int)arg == -1)
			return perf_event_set_output(event, nullptr);
		struct fd output = fdget((unsigned int)arg);
		if (!output.file)
			return -EBADF;
		if (output.file->f_op != &perf_fops) {
			fdput(output);
			return -EBADF;
		}
		int ret = perf_event_set_output(event, (struct perf_event *)output.file->private_data);
		fdput(output);
		return ret;
	}
	case PERF_CMD_SET_FILTER:
		return perf_event_set_filter(event, (const char __user *)arg);
	case PERF_CMD_SET_BPF: {
		PerfCtxLock guard(event);
		return perf_event_set_bpf_prog(event, (u32)arg);
	}
	case PERF_CMD_PAUSE_OUTPUT: {
		MutexGuard guard(event->mmap_mutex);
		struct perf_buffer *rb = event->rb;
		if (!rb || !rb->nr_pages)
			return -EINVAL;
		WRITE_ONCE(rb->paused, arg ? 1 : 0);
		return 0;
	}
	default:
		return -ENOTTY;
	}

	PerfCtxLock guard(event);
	if (flags & PERF_IOC_FLAG_GROUP) {
		struct perf_event *leader = event->group_leader;
		func(leader);
		each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
			func(sib);
	} else {
		func(event);
	}
	return 0;
}

long perf_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	unsigned int nr = cmd & 0xff, size = (cmd >> 16) & 0x3fff;

	/* A 32-bit pointer argument says 4 bytes: the commands are the 8-byte ones. */
	if ((nr == 6 || nr == 7) && size == 4)
		cmd = (cmd & ~(0x3fffU << 16)) | (8U << 16);
	return perf_ioctl(file, cmd, arg);
}

int perf_fasync(int fd, struct file *filp, int on)
{
	auto *event = (struct perf_event *)filp->private_data;
	struct inode *inode = file_inode(filp);

	inode_lock(inode);
	int ret = fasync_helper(fd, filp, on, &event->fasync);
	inode_unlock(inode);
	return ret < 0 ? ret : 0;
}

/*
 * Takes the children of an event (marked dead, so that no fork adds one)
 * out of their contexts and frees them, the first one each time. A child's
 * context mutex is taken before child_mutex, as fork and exit take them:
 * a fork walking that context's groups, or an exit tearing it down, is
 * done with the child before it goes.
 */
void free_children(struct perf_event *event)
{
	for (;;) {
		mutex_lock(&event->child_mutex);
		if (list_empty(&event->child_list)) {
			mutex_unlock(&event->child_mutex);
			return;
		}
		struct perf_event *child = list_first_entry(&event->child_list, struct perf_event, child_entry);
		struct perf_event_context *ctx = child->ctx;
		get_ctx(ctx);
		mutex_unlock(&event->child_mutex);

		mutex_lock(&ctx->mutex);
		mutex_lock(&event->child_mutex);
		bool removed = false, out = false;
		/*
		 * Whichever copy is first now, if it is of the context held:
		 * the one seen may have gone meanwhile, and a copy never moves
		 * to another context.
		 */
		if (!list_empty(&event->child_list) &&
		    list_first_entry(&event->child_list, struct perf_event, child_entry)->ctx == ctx) {
			child = list_first_entry(&event->child_list, struct perf_event, child_entry);
			/* Taken off where its task runs: a child counting on another processor is that one's to stop. */
			event_function_call(ctx, child->cpu, [&] {
				if (list_empty(&child->event_entry))
					return;
				__perf_remove_from_context(child, this_cpu_ptr(&perf_cpu_ctx), ctx, REMOVE_FROM_GROUP);
				child->state = PERF_EVENT_STATE_DEAD;
				removed = true;
			});
			/* One already out of its context belongs to whoever took it out, who unlinks and frees it. */
			out = !removed;
			if (removed)
				list_del_init(&child->child_entry);
		}
		mutex_unlock(&event->child_mutex);
		mutex_unlock(&ctx->mutex);
		put_ctx(ctx);
		if (removed)
			put_event(child);
		else if (out)
			schedule_timeout_uninterruptible(1);
	}
}

void perf_event_release_kernel(struct perf_event *event)
{
	/*
	 * The owner's list is guarded by the owner's own mutex; the owner may
	 * be exiting meanwhile (its exit clears the pointer under that mutex),
	 * so it is pinned under RCU before the mutex is taken.
	 */
	rcu_read_lock();
	struct task_struct *owner = READ_ONCE(event->owner);
	if (owner && owner != EXITED_TASK_MARK)
		get_task_struct(owner);
	else
		owner = nullptr;
	rcu_read_unlock();
	if (owner) {
		{
			MutexGuard guard(owner->perf_event_mutex);
			if (event->owner) {
				list_del_init(&event->owner_entry);
				event->owner = nullptr;
			}
		}
		put_task_struct(owner);
	}
	{
		PerfCtxLock guard(event);
		perf_remove_from_context(event, REMOVE_FROM_GROUP);
		RawSpinLockIrqSave lock(event->ctx->lock);
		event->state = PERF_EVENT_STATE_DEAD;
	}
	free_children(event);
	put_event(event);
}

int perf_release(struct inode *, struct file *file)
{
	perf_event_release_kernel((struct perf_event *)file->private_data);
	return 0;
}

/* ---- Mapping ---- */

void perf_mmap_open(struct vm_area_struct *vma)
{
	auto *event = (struct perf_event *)vma->vm_file->private_data;

	atomic_inc(&event->mmap_count);
	atomic_inc(&event->rb->mmap_count);
	if (event->rb->aux_nr_pages && vma->vm_pgoff == event->rb->aux_pgoff)
		atomic_inc(&event->rb->aux_mmap_count);
	if (event->pmu->event_mapped)
		event->pmu->event_mapped(event);
}

/* A stop of the events writing into one buffer, on one processor. */
struct remote_output {
	struct perf_buffer *rb;
	int err;
};

/* An AUX event writing into the buffer (its parent's for a copy) stops here: it must not write to freed pages. */
void __perf_event_output_stop(struct perf_event *event, struct remote_output *ro)
{
	struct perf_event *parent = event->parent ? event->parent : event;
	struct stop_event_data sd = { event, false };

	if (!event->pmu->setup_aux)
		return;
	if (READ_ONCE(parent->rb) == ro->rb)
		ro->err = __perf_event_stop(&sd);
}

/* Run on a processor: the AUX events of the event's PMU there, processor-wide and of the running task. */
int __perf_pmu_output_stop(void *info)
{
	auto *event = (struct perf_event *)info;
	struct remote_output ro = { event->rb, 0 };
	struct perf_event_context *cctx = &this_cpu_ptr(&perf_cpu_ctx)->ctx;

	{
		RawSpinLockIrqSave lock(cctx->lock);
		each_entry(struct perf_event, e, &cctx->event_list, event_entry)
			if (e->pmu == event->pmu)
				__perf_event_output_stop(e, &ro);
	}
	int n = event->pmu->task_ctx_nr;
	struct perf_event_context *ctx = n >= 0 ? READ_ONCE(current->perf_event_ctxp[n]) : nullptr;
	if (ctx) {
		RawSpinLockIrqSave lock(ctx->lock);
		if (ctx->task == current && ctx->is_active)
			each_entry(struct perf_event, e, &ctx->event_list, event_entry)
				if (e->pmu == event->pmu)
					__perf_event_output_stop(e, &ro);
	}
	return ro.err;
}

/*
 * Every event writing into the event's buffer stops where it counts, so
 * that none writes into the AUX pages about to be freed; an event that
 * moved meanwhile is looked for again.
 */
void perf_pmu_output_stop(struct perf_event *event)
{
	struct perf_buffer *rb = event->rb;

	for (;;) {
		struct cpumask cpus;
		cpumask_clear(&cpus);
		{
			SpinLockIrqSave guard(rb->event_lock);
			each_entry(struct perf_event, iter, &rb->event_list, rb_entry) {
				int cpu = iter->cpu >= 0 ? iter->cpu : READ_ONCE(iter->oncpu);
				if (cpu >= 0)
					cpumask_set_cpu((unsigned int)cpu, &cpus);
			}
		}
		bool moved = false;
		unsigned int cpu;
		for_each_cpu(cpu, &cpus) {
			if (cpu_function_call((int)cpu, __perf_pmu_output_stop, event) == -EAGAIN) {
				moved = true;
				break;
			}
		}
		if (!moved)
			return;
	}
}

/*
 * Detaches, once a buffer's last mapping went, every event still writing
 * into it (those redirected into it): their records are dropped until
 * they get a buffer again. Events already on their way to be freed detach
 * themselves; each of the others is held while its mapping lock is taken,
 * and the walk starts over after each (the list changed).
 */
void perf_detach_redirected(struct perf_buffer *rb)
{
	for (;;) {
		struct perf_event *found = nullptr;
		rcu_read_lock();
		struct perf_event *e;
		list_for_each_entry_rcu(e, &rb->event_list, rb_entry) {
			if (atomic_inc_not_zero(&e->refcount)) {
				found = e;
				break;
			}
		}
		rcu_read_unlock();
		if (!found)
			return;
		{
			MutexGuard guard(found->mmap_mutex);
			if (found->rb == rb) {
				ring_buffer_attach(found, nullptr);
				ring_buffer_put(rb);
			}
		}
		put_event(found);
	}
}

void perf_mmap_buffer_unmapped(struct perf_buffer *rb, struct mm_struct *mm, struct user_struct *mmap_user,
			       long mmap_locked, unsigned long data_pages);

void perf_mmap_close(struct vm_area_struct *vma)
{
	auto *event = (struct perf_event *)vma->vm_file->private_data;
	struct perf_buffer *rb = ring_buffer_get(event);
	if (!rb)
		return;
	struct user_struct *mmap_user = rb->mmap_user;
	long mmap_locked = rb->mmap_locked;
	unsigned long data_pages = (unsigned long)rb->nr_pages;

	if (event->pmu->event_unmapped)
		event->pmu->event_unmapped(event);
	/* The AUX area's last mapping gives its pages back (a writer still holding them finishes first). */
	if (rb->aux_nr_pages && vma->vm_pgoff == rb->aux_pgoff &&
	    atomic_dec_and_mutex_lock(&rb->aux_mmap_count, &event->mmap_mutex)) {
		perf_pmu_output_stop(event);
		struct user_struct *user = mmap_user ? mmap_user : current_user();
		atomic_long_add(-(long)rb->aux_nr_pages, &user->locked_vm);
		WRITE_ONCE(vma->vm_mm->pinned_vm, vma->vm_mm->pinned_vm - (unsigned long)rb->aux_mmap_locked);
		rb->aux_mmap_locked = 0;
		rb_free_aux(rb);
		mutex_unlock(&event->mmap_mutex);
	}
	/*
	 * Decided once, here: two events mapping one buffer may close their
	 * last mappings at the same time, and only the close that took the
	 * count to 0 gives the buffer's pages back.
	 */
	bool last_of_buffer = atomic_dec_and_test(&rb->mmap_count);
	if (!atomic_dec_and_mutex_lock(&event->mmap_count, &event->mmap_mutex)) {
		ring_buffer_put(rb);
		return;
	}
	/*
	 * The last mapping of this event: it stops writing into the buffer,
	 * unless the buffer's own last close detached it meanwhile (and
	 * dropped the reference it held).
	 */
	bool attached = event->rb == rb;
	if (attached)
		ring_buffer_attach(event, nullptr);
	mutex_unlock(&event->mmap_mutex);
	if (attached)
		ring_buffer_put(rb); /* the event's reference */
	if (last_of_buffer)
		perf_mmap_buffer_unmapped(rb, vma->vm_mm, mmap_user, mmap_locked, data_pages);
	ring_buffer_put(rb);
}

/* The buffer's last mapping went: every event writing into it is detached, and its locked pages go back. */
void perf_mmap_buffer_unmapped(struct perf_buffer *rb, struct mm_struct *mm, struct user_struct *mmap_user,
			       long mmap_locked, unsigned long data_pages)
{
	perf_detach_redirected(rb);
	if (mmap_user) {
		atomic_long_add(-((long)data_pages + 1), &mmap_user->locked_vm);
		WRITE_ONCE(mm->pinned_vm, mm->pinned_vm - (unsigned long)mmap_locked);
		free_uid(mmap_user);
	}
}

/*
 * Lowers the mapping count a refused AUX mapping raised, with the event's
 * mmap_mutex released and a buffer reference held. The closes that lowered
 * it meanwhile saw our count and left the buffer alone: when ours was the
 * last, the tear-down is ours.
 */
void perf_mmap_unraise(struct perf_buffer *rb, struct vm_area_struct *vma)
{
	if (atomic_add_unless(&rb->mmap_count, -1, 1))
		return;
	struct user_struct *mmap_user = rb->mmap_user;
	long mmap_locked = rb->mmap_locked;
	unsigned long data_pages = (unsigned long)rb->nr_pages;
	if (atomic_dec_and_test(&rb->mmap_count))
		perf_mmap_buffer_unmapped(rb, vma->vm_mm, mmap_user, mmap_locked, data_pages);
}

int perf_mmap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	auto *event = (struct perf_event *)vma->vm_file->private_data;
	rcu_read_lock();
	struct perf_buffer *rb = rcu_dereference(event->rb);
	struct page *page = rb ? perf_mmap_to_page(rb, vmf->pgoff) : nullptr;
	if (page)
		get_page(page);
	rcu_read_unlock();
	if (!page)
		return VM_FAULT_SIGBUS;
	vmf->page = page;
	return 0;
}

/*
 * The AUX area is mapped and unmapped whole: a piece left at another
 * offset would never be seen as the area's last mapping, so its pages and
 * their charge would stay after the area was unmapped.
 */
int perf_mmap_split(struct vm_area_struct *vma, unsigned long)
{
	auto *event = (struct perf_event *)vma->vm_file->private_data;
	MutexGuard guard(event->mmap_mutex);
	struct perf_buffer *rb = event->rb;
	return rb && rb->aux_nr_pages && vma->vm_pgoff == rb->aux_pgoff ? -EINVAL : 0;
}

constinit const struct vm_operations_struct perf_mmap_vmops = {
	.open = perf_mmap_open,
	.close = perf_mmap_close,
	.split = perf_mmap_split,
	.fault = perf_mmap_fault,
};

/*
 * Pages beyond the user's allowance are pinned in the process: they must
 * fit its locked-memory limit with those pinned already, unless the caller
 * may lock memory or the paranoia setting is at its lowest.
 */
bool perf_mmap_charge_allowed(struct vm_area_struct *vma, long extra)
{
	long lock_limit = (long)(task_rlimit_cur(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT);
	long pinned = (long)READ_ONCE(vma->vm_mm->pinned_vm) + extra;
	return pinned <= lock_limit || sysctl_perf_event_paranoid <= -1 || capable(CAP_IPC_LOCK);
}

/*
 * The AUX area: mapped behind the data area at the offset and size the
 * reader wrote into the control page, after the data area itself.
 */
int perf_mmap_aux(struct perf_event *event, struct vm_area_struct *vma, unsigned long vma_size)
{
	MutexGuard guard(event->mmap_mutex);
	struct perf_buffer *rb = event->rb;
	if (!rb || !atomic_read(&event->mmap_count))
		return -EINVAL;
	struct perf_event_mmap_page *up = rb->user_page;
	u64 aux_offset = READ_ONCE(up->aux_offset), aux_size = READ_ONCE(up->aux_size);
	if (aux_offset < PAGE_SIZE + ((u64)rb->nr_pages << PAGE_SHIFT))
		return -EINVAL;
	if (aux_offset != (u64)vma->vm_pgoff << PAGE_SHIFT)
		return -EINVAL;
	if (aux_size != vma_size)
		return -EINVAL;
	unsigned long nr_pages = vma_size / PAGE_SIZE;
	if (!nr_pages || (nr_pages & (nr_pages - 1)) || nr_pages >= (1UL << PERF_MAX_PAGES_SHIFT))
		return -EINVAL;
	/*
	 * Raised only from non-zero: at 0 the last close of a mapping of the
	 * buffer (this event's data area, closing while we hold the mutex, or
	 * another event's) is tearing the buffer down.
	 */
	if (!atomic_inc_not_zero(&rb->mmap_count))
		return -EINVAL;
	int err = 0;
	if (rb->aux_nr_pages) {
		/* Another mapping of the same area. */
		if ((unsigned long)rb->aux_nr_pages != nr_pages || rb->aux_pgoff != vma->vm_pgoff ||
		    !atomic_inc_not_zero(&rb->aux_mmap_count))
			err = -EINVAL;
	} else {
		struct user_struct *user = rb->mmap_user ? rb->mmap_user : current_user();
		long user_limit = (long)(sysctl_perf_event_mlock >> (PAGE_SHIFT - 10)) * (long)num_online_cpus();
		long user_locked = atomic_long_read(&user->locked_vm) + (long)nr_pages;
		long extra = user_locked > user_limit ? user_locked - user_limit : 0;
		if (!perf_mmap_charge_allowed(vma, extra))
			err = -EPERM;
		else
			err = rb_alloc_aux(rb, event, vma->vm_pgoff, (int)nr_pages, (long)event->attr.aux_watermark,
					   (vma->vm_flags & VM_WRITE) ? 1 : 0);
		if (!err) {
			atomic_long_add((long)nr_pages, &user->locked_vm);
			WRITE_ONCE(vma->vm_mm->pinned_vm, vma->vm_mm->pinned_vm + (unsigned long)extra);
			rb->aux_mmap_locked = extra;
			atomic_set(&rb->aux_mmap_count, 1);
		}
	}
	if (err) {
		/* The event's reference holds the buffer until then; ours holds it after. */
		atomic_inc(&rb->refcount);
		guard.unlock();
		perf_mmap_unraise(rb, vma);
		ring_buffer_put(rb);
		return err;
	}
	atomic_inc(&event->mmap_count);
	vma->vm_flags |= VM_DONTCOPY | VM_DONTEXPAND | VM_DONTDUMP;
	vma->vm_ops = &perf_mmap_vmops;
	if (event->pmu->event_mapped)
		event->pmu->event_mapped(event);
	return 0;
}

int perf_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *event = (struct perf_event *)file->private_data;

	if (event->cpu == -1 && event->attr.inherit)
		return -EINVAL;
	if (!(vma->vm_flags & VM_SHARED))
		return -EINVAL;
	unsigned long vma_size = vma->vm_end - vma->vm_start;
	if (vma->vm_pgoff != 0)
		return perf_mmap_aux(event, vma, vma_size);
	unsigned long nr_pages = (vma_size / PAGE_SIZE) - 1;
	if (nr_pages != 0 && (nr_pages & (nr_pages - 1)))
		return -EINVAL;
	if (vma_size != PAGE_SIZE * (1 + nr_pages))
		return -EINVAL;
	if (nr_pages >= (1UL << PERF_MAX_PAGES_SHIFT))
		return -ENOMEM;

	MutexGuard guard(event->mmap_mutex);
	struct perf_buffer *rb = event->rb;
	/*
	 * An event with a buffer (its own, or one it was redirected into) maps
	 * that buffer. One whose buffer just lost its last mapping is detached
	 * and gets a new one. The page count is checked before the mapping
	 * count is raised: a count raised and lowered again could end at 0
	 * with no close left to give the buffer's pages back.
	 */
	if (rb && atomic_read(&rb->mmap_count) && (unsigned long)rb->nr_pages != nr_pages)
		return -EINVAL;
	if (rb && !atomic_inc_not_zero(&rb->mmap_count)) {
		ring_buffer_attach(event, nullptr);
		ring_buffer_put(rb);
		rb = nullptr;
	}
	if (rb) {
		atomic_inc(&event->mmap_count);
	} else {
		/*
		 * Each user may lock perf_event_mlock_kb per online processor
		 * for buffers; beyond that the pages count against the
		 * locked-memory limit.
		 */
		struct user_struct *user = current_user();
		long user_extra = (long)nr_pages + 1;
		long user_limit = (long)(sysctl_perf_event_mlock >> (PAGE_SHIFT - 10)) * (long)num_online_cpus();
		long user_locked = atomic_long_read(&user->locked_vm) + user_extra;
		long extra = user_locked > user_limit ? user_locked - user_limit : 0;
		if (!perf_mmap_charge_allowed(vma, extra))
			return -EPERM;
		rb = rb_alloc((int)nr_pages, event->attr.watermark ? event->attr.wakeup_watermark : 0, event->cpu,
			      (vma->vm_flags & VM_WRITE) ? 1 : 0);
		if (!rb)
			return -ENOMEM;
		/* The user is charged every page; what lies beyond the allowance is pinned in the process. */
		atomic_long_add(user_extra, &user->locked_vm);
		WRITE_ONCE(vma->vm_mm->pinned_vm, vma->vm_mm->pinned_vm + (unsigned long)extra);
		atomic_inc(&user->__count);
		rb->mmap_user = user;
		rb->mmap_locked = extra;
		atomic_set(&rb->mmap_count, 1);
		atomic_set(&event->mmap_count, 1);
		ring_buffer_attach(event, rb);
		perf_event_update_userpage(event);
	}
	vma->vm_flags |= VM_DONTCOPY | VM_DONTEXPAND | VM_DONTDUMP;
	vma->vm_ops = &perf_mmap_vmops;
	/* The PMU may let the mapping process read the counter itself. */
	if (event->pmu->event_mapped)
		event->pmu->event_mapped(event);
	return 0;
}

/* ---- Wake-ups ---- */

void ring_buffer_wakeup(struct perf_event *event)
{
	rcu_read_lock();
	struct perf_buffer *rb = rcu_dereference(event->rb);
	/* Lockless: an event leaving the list waits a grace period before it joins another. */
	struct perf_event *e;
	if (rb)
		list_for_each_entry_rcu(e, &rb->event_list, rb_entry)
			wake_up_all(&e->waitq);
	rcu_read_unlock();
}

/*
 * A pending disable of an event that is not counting, under its context's
 * lock: carried out here (-1), or the processor its task context is active
 * on when that is another's (an event delivered to a sleeping task whose
 * task ran on elsewhere before the work came, while the event itself could
 * not go on). The test and the disable share one hold of the lock, so the
 * task cannot come back on in between.
 */
int pending_disable_run(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;

	RawSpinLockIrqSave guard(ctx->lock);
	struct task_struct *task = READ_ONCE(ctx->task);
	if (task == EXITED_TASK_MARK) {
		WRITE_ONCE(event->pending_disable, 0);
		return -1;
	}
	if (task && ctx->is_active && !(task == current && task_ctx_on_this_cpu(ctx))) {
		/* Active for another task on this processor: a state that cannot be. */
		if (WARN_ON_ONCE(ctx->oncpu == (int)smp_processor_id()))
			return -1;
		return ctx->oncpu;
	}
	WRITE_ONCE(event->pending_disable, 0);
	__perf_event_disable(event);
	return -1;
}

void perf_pending_event(struct irq_work *entry)
{
	struct perf_event *event = container_of(entry, struct perf_event, pending);

	if (READ_ONCE(event->pending_disable)) {
		/* Its task moved on and counts elsewhere by now: the disable follows it there. */
		int cpu = READ_ONCE(event->oncpu);
		if (cpu < 0) {
			cpu = pending_disable_run(event);
		} else if (cpu == (int)smp_processor_id()) {
			WRITE_ONCE(event->pending_disable, 0);
			perf_event_disable_local(event);
			cpu = -1;
		}
		if (cpu >= 0) {
			irq_work_queue_on(&event->pending, cpu);
			return;
		}
	}
	if (READ_ONCE(event->pending_wakeup)) {
		WRITE_ONCE(event->pending_wakeup, 0);
		perf_event_wakeup(event);
	}
}

/* ---- How long sampling interrupts may take ---- */

constexpr int DEFAULT_SAMPLE_RATE = 100000;
constexpr int DEFAULT_CPU_TIME_MAX_PERCENT = 25;
constexpr u64 NR_ACCUMULATED_SAMPLES = 128;

constinit int sysctl_perf_cpu_time_max_percent = DEFAULT_CPU_TIME_MAX_PERCENT;
constinit int max_samples_per_tick = (DEFAULT_SAMPLE_RATE + HZ - 1) / HZ;
constinit int perf_sample_period_ns = NSEC_PER_SEC / DEFAULT_SAMPLE_RATE;
constinit int perf_sample_allowed_ns = NSEC_PER_SEC / DEFAULT_SAMPLE_RATE * DEFAULT_CPU_TIME_MAX_PERCENT / 100;
DEFINE_PER_CPU(u64, running_sample_length);
constinit u64 perf_duration_avg, perf_duration_allowed;

void update_perf_cpu_limits()
{
	u64 tmp = (u64)perf_sample_period_ns * (u64)sysctl_perf_cpu_time_max_percent / 100;
	WRITE_ONCE(perf_sample_allowed_ns, (int)(tmp ? tmp : 1));
}

void perf_duration_warn(struct irq_work *)
{
	printk_ratelimited(KERN_INFO "perf: interrupt took too long (%lld > %lld), lowering "
				     "kernel.perf_event_max_sample_rate to %d\n",
			   (long long)READ_ONCE(perf_duration_avg), (long long)READ_ONCE(perf_duration_allowed),
			   READ_ONCE(sysctl_perf_event_sample_rate));
}
struct irq_work perf_duration_work; /* set up with the contexts */

int perf_proc_update_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	/* With the duration check off the rate is only stored. */
	if (sysctl_perf_cpu_time_max_percent == 100 || sysctl_perf_cpu_time_max_percent == 0)
		return -EINVAL;
	int rate = sysctl_perf_event_sample_rate;
	WRITE_ONCE(max_samples_per_tick, (rate + HZ - 1) / HZ);
	WRITE_ONCE(perf_sample_period_ns, (int)(NSEC_PER_SEC / (u64)rate));
	update_perf_cpu_limits();
	return 0;
}

int perf_cpu_time_max_percent_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
				      loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	if (sysctl_perf_cpu_time_max_percent == 100 || sysctl_perf_cpu_time_max_percent == 0) {
		pr_warn("perf: Dynamic interrupt throttling disabled, can hang your system!\n");
		WRITE_ONCE(perf_sample_allowed_ns, 0);
	} else {
		update_perf_cpu_limits();
	}
	return 0;
}

} // namespace

extern "C" void perf_sample_event_took(u64 sample_len_ns)
{
	u64 allowed_ns = (u64)READ_ONCE(perf_sample_allowed_ns);
	if (allowed_ns == 0)
		return;
	/* A decaying sum of the last durations; its 128th part is their mean. */
	u64 running_len = __this_cpu_read(running_sample_length);
	running_len -= running_len / NR_ACCUMULATED_SAMPLES;
	running_len += sample_len_ns;
	__this_cpu_write(running_sample_length, running_len);
	u64 avg_len = running_len / NR_ACCUMULATED_SAMPLES;
	if (avg_len <= allowed_ns)
		return;
	WRITE_ONCE(perf_duration_avg, avg_len);
	WRITE_ONCE(perf_duration_allowed, allowed_ns);
	/* Room for a quarter more than the mean now takes; a tick's share of the percentage bounds it. */
	avg_len += avg_len / 4;
	u64 max = (TICK_NSEC / 100) * (u64)sysctl_perf_cpu_time_max_percent;
	if (avg_len < max)
		max /= avg_len;
	else
		max = 1;
	WRITE_ONCE(perf_sample_allowed_ns, (int)avg_len);
	WRITE_ONCE(max_samples_per_tick, (int)max);
	WRITE_ONCE(sysctl_perf_event_sample_rate, (int)(max * HZ));
	WRITE_ONCE(perf_sample_period_ns, (int)(NSEC_PER_SEC / (max * HZ)));
	if (!irq_work_queue(&perf_duration_work))
		early_printk("perf: interrupt took too long (%lld > %lld), lowering "
			     "kernel.perf_event_max_sample_rate to %d\n",
			     (long long)(avg_len - avg_len / 5), (long long)allowed_ns,
			     READ_ONCE(sysctl_perf_event_sample_rate));
}

namespace {

/* ---- Overflow ---- */

/* Counts a sample interrupt in this tick's share; 1 when it throttled the event. */
int __perf_event_account_interrupt(struct perf_event *event, int throttle)
{
	struct hw_perf_event *hwc = &event->hw;

	/*
	 * Every interrupt counts in the tick's share, also one whose caller
	 * may not stop the event (the first of a software event's batch);
	 * only a caller that can stop it throttles it.
	 */
	u64 seq = __this_cpu_read(perf_throttled_seq);
	if (hwc->interrupts_seq != seq) {
		hwc->interrupts_seq = seq;
		hwc->interrupts = 1;
	} else if (++hwc->interrupts >= (u64)READ_ONCE(max_samples_per_tick) && throttle) {
		__this_cpu_inc(perf_throttled_count);
		hwc->interrupts = INTERRUPTS_THROTTLED;
		perf_log_throttle(event, 0);
		return 1;
	}
	if (event->attr.freq) {
		u64 now = perf_clock();
		s64 delta = (s64)(now - hwc->freq_time_stamp);
		hwc->freq_time_stamp = now;
		/* Two ticks at most: a longer gap says nothing of the rate. */
		if (delta > 0 && delta < (s64)(2 * TICK_NSEC))
			perf_adjust_period(event, (u64)delta, hwc->last_period, true);
	}
	return 0;
}

int __perf_event_overflow(struct perf_event *event, int throttle, struct perf_sample_data *data,
			  struct pt_regs *regs)
{
	struct hw_perf_event *hwc = &event->hw;
	int ret = 0;

	/* A counting event's counter ran through its width: the count is folded in, nothing is sampled. */
	if (unlikely(!event->attr.sample_period))
		return 0;
	/*
	 * At most the sample rate's share of samples per tick: the sample that
	 * reaches it throttles the event (announced in its ring), and the tick
	 * lifts the throttle.
	 */
	if (hwc->interrupts == INTERRUPTS_THROTTLED || __perf_event_account_interrupt(event, throttle))
		return 1;
	event->pending_kill = FASYNC_POLL_IN;
	if (__atomic_load_n(&event->event_limit, __ATOMIC_RELAXED) &&
	    __atomic_sub_fetch(&event->event_limit, 1, __ATOMIC_RELAXED) == 0) {
		ret = 1;
		event->pending_kill = FASYNC_POLL_HUP;
		perf_event_disable_inatomic(event);
	}
	event->overflow_handler(event, data, regs);
	if (*perf_event_fasync(event) && event->pending_kill) {
		WRITE_ONCE(event->pending_wakeup, 1);
		irq_work_queue(&event->pending);
	}
	return ret;
}

/* ---- Inheritance ---- */

struct perf_event *inherit_event(struct perf_event *parent_event, struct task_struct *child,
				 struct perf_event *group_leader, struct perf_event_context *child_ctx)
{
	struct perf_event *parent = parent_event->parent ? parent_event->parent : parent_event;

	if (parent->state == PERF_EVENT_STATE_DEAD)
		return nullptr;
	struct perf_event *child_event = perf_event_alloc(&parent->attr, parent_event->cpu, child, group_leader,
							  parent, parent->overflow_handler,
							  parent->overflow_handler_context);
	if (IS_ERR(child_event))
		return child_event;
	child_event->state = parent_event->state >= PERF_EVENT_STATE_INACTIVE ? PERF_EVENT_STATE_INACTIVE
									       : PERF_EVENT_STATE_OFF;
	child_event->hw.sample_period = parent_event->hw.sample_period;
	child_event->hw.last_period = parent_event->hw.sample_period;
	child_event->hw.period_left = (s64)parent_event->hw.sample_period;
	child_event->clock = parent->clock;
	/*
	 * The release of the top-level event marks it dead before it takes
	 * its copies out under child_mutex: checked again under that mutex, a
	 * copy is made only of an event that still lives (its count not yet
	 * zero), and joins the list of copies in the same hold. One made just
	 * before the mark is on the list the release empties.
	 */
	MutexGuard guard(parent->child_mutex);
	if (parent->state == PERF_EVENT_STATE_DEAD || !atomic_inc_not_zero(&parent->refcount)) {
		guard.unlock();
		_free_event(child_event);
		return nullptr;
	}
	child_event->ctx = child_ctx;
	get_ctx(child_ctx);
	perf_event__header_size(child_event);
	{
		RawSpinLockIrqSave lock(child_ctx->lock);
		add_event_to_ctx(child_event, child_ctx);
	}
	list_add_tail(&child_event->child_entry, &parent->child_list);
	return child_event;
}

/*
 * One group of the parent's context into the child's context of slot
 * ctxn, made on first need; a leader without inherit is left out. Any
 * group left out or failed makes the child's context something other
 * than a copy of the parent's: *inherited_all is cleared.
 */
int inherit_task_group(struct perf_event *parent_leader, struct perf_event_context *parent_ctx,
		       struct task_struct *child, int ctxn, bool *inherited_all)
{
	if (!parent_leader->attr.inherit) {
		*inherited_all = false;
		return 0;
	}
	struct perf_event_context *child_ctx = child->perf_event_ctxp[ctxn];
	if (!child_ctx) {
		child_ctx = alloc_perf_context(parent_ctx->pmu, child);
		if (!child_ctx) {
			*inherited_all = false;
			return -ENOMEM;
		}
		child->perf_event_ctxp[ctxn] = child_ctx;
	}
	struct perf_event *leader = inherit_event(parent_leader, child, nullptr, child_ctx);

	if (IS_ERR_OR_NULL(leader)) {
		/* A leader being released is not copied: the child lacks its group. */
		*inherited_all = false;
		return IS_ERR(leader) ? (int)PTR_ERR(leader) : 0;
	}
	each_entry(struct perf_event, sib, &parent_leader->sibling_list, group_entry) {
		struct perf_event *c = inherit_event(sib, child, leader, child_ctx);
		if (IS_ERR_OR_NULL(c)) {
			*inherited_all = false;
			if (IS_ERR(c))
				return (int)PTR_ERR(c);
		}
	}
	return 0;
}

/* Adds an exited child's counts and times into its parent event, and frees it. */
void perf_event_read_event(struct perf_event *event, struct task_struct *task);

void sync_child_event(struct perf_event *child_event)
{
	struct perf_event *parent = child_event->parent;

	{
		/*
		 * The count joins the parent's in the same hold of child_mutex
		 * that takes the copy off its list: a reader summing the copies
		 * under that mutex sees the count once, not in both places.
		 */
		MutexGuard guard(parent->child_mutex);
		atomic64_add((long)event_count(child_event), &parent->child_count);
		parent->child_total_time_enabled +=
			child_event->total_time_enabled + child_event->child_total_time_enabled;
		parent->child_total_time_running +=
			child_event->total_time_running + child_event->child_total_time_running;
		list_del_init(&child_event->child_entry);
	}
	put_event(child_event);
}

void perf_event_exit_ctx(struct task_struct *task, int ctxn)
{
	WARN_ON_ONCE(task != current);
	/* Pinned: a preemption during the tear-down does not hand the context to another task. */
	struct perf_event_context *ctx = perf_pin_task_context(task, ctxn);
	if (!ctx)
		return;
	mutex_lock(&ctx->mutex);
	struct perf_event_context *clone_parent;
	{
		RawSpinLockIrqSave lock(ctx->lock);
		update_all_times_locked(ctx);
		task_ctx_sched_out(ctx);
		WRITE_ONCE(ctx->task, EXITED_TASK_MARK);
		clone_parent = unclone_ctx_locked(ctx);
	}
	{
		SpinLockIrq tl(task->perf_event_lock);
		WRITE_ONCE(task->perf_event_ctxp[ctxn], nullptr);
	}
	/* The slot's reference; the pin's goes at the end. */
	put_ctx(ctx);
	if (clone_parent)
		put_ctx(clone_parent);
	/* Off the PMU already: no sample of this context follows its listeners' EXIT record. */
	perf_event_task(task, ctx, 0);
	/*
	 * Held over the whole tear-down: a release taking the copies out of
	 * their contexts waits for it, and finds each copy either still here
	 * or already folded into its parent and gone from its list.
	 */
	while (!list_empty(&ctx->event_list)) {
		struct perf_event *event = list_first_entry(&ctx->event_list, struct perf_event, event_entry);
		{
			RawSpinLockIrqSave lock(ctx->lock);
			/* A copy goes with its group; a group opened on the task stays whole for its readers. */
			__perf_remove_from_context(event, this_cpu_ptr(&perf_cpu_ctx), ctx,
						   event->parent ? REMOVE_FROM_GROUP : 0);
			event->state = PERF_EVENT_STATE_EXIT;
			/* A copy that asks for its own figures leaves them in its parent's ring. */
			if (event->parent && event->attr.inherit_stat)
				perf_event_read_event(event, task);
		}
		if (event->parent) {
			sync_child_event(event);
			continue;
		}
		/* An event opened on the task stays readable through its file and polls as hung up. */
		wake_up_all(&event->waitq);
	}
	mutex_unlock(&ctx->mutex);
	perf_unpin_context(ctx);
	put_ctx(ctx);
}

} // namespace

extern "C" constinit const struct file_operations perf_fops = {
	.llseek = no_llseek,
	.read = perf_read,
	.poll = perf_poll,
	.unlocked_ioctl = perf_ioctl,
	.compat_ioctl = perf_compat_ioctl,
	.mmap = perf_mmap,
	.release = perf_release,
	.fasync = perf_fasync,
};

extern "C" {

struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu, struct task_struct *task,
						    perf_overflow_handler_t overflow_handler, void *context)
{
	struct perf_event *event = perf_event_alloc(attr, cpu, task, nullptr, nullptr, overflow_handler, context);
	if (IS_ERR(event))
		return event;
	/* A kernel user owns it: no file, no owner task. */
	event->owner = EXITED_TASK_MARK;
	struct perf_event_context *ctx = find_get_context(event->pmu, task, event);
	if (IS_ERR(ctx)) {
		_free_event(event);
		return (struct perf_event *)ctx;
	}
	mutex_lock(&ctx->mutex);
	if (ctx->task == EXITED_TASK_MARK || !exclusive_event_installable(event, ctx)) {
		int err = ctx->task == EXITED_TASK_MARK ? -ESRCH : -EBUSY;
		mutex_unlock(&ctx->mutex);
		perf_unpin_context(ctx);
		put_ctx(ctx);
		_free_event(event);
		return (struct perf_event *)ERR_PTR(err);
	}
	perf_install_in_context(ctx, event, event->cpu);
	perf_unpin_context(ctx);
	perf_event__header_size(event);
	mutex_unlock(&ctx->mutex);
	return event;
}

void perf_event_release_kernel_counter(struct perf_event *event)
{
	perf_event_release_kernel(event);
}

/* A breakpoint hit: counted, and sampled by its period, like a software event. */
void perf_bp_event(struct perf_event *bp, void *data)
{
	struct perf_sample_data sample;
	struct pt_regs *regs = (struct pt_regs *)data;

	perf_sample_data_init(&sample, bp->attr.bp_addr, 0);
	if (!bp->hw.state && !perf_exclude_event(bp, regs))
		perf_swevent_event(bp, 1, &sample, regs);
}

void perf_event_wakeup(struct perf_event *event)
{
	ring_buffer_wakeup(event);
	wake_up_all(&event->waitq);
	if (event->pending_kill) {
		kill_fasync(perf_event_fasync(event), SIGIO, event->pending_kill);
		event->pending_kill = 0;
	}
}

void perf_output_wakeup(struct perf_output_handle *handle)
{
	__atomic_store_n(&handle->rb->poll, (int)(POLLIN | POLLRDNORM), __ATOMIC_SEQ_CST);
	WRITE_ONCE(handle->event->pending_wakeup, 1);
	irq_work_queue(&handle->event->pending);
}

struct perf_buffer *ring_buffer_get(struct perf_event *event)
{
	rcu_read_lock();
	struct perf_buffer *rb = rcu_dereference(event->rb);
	if (rb && !atomic_inc_not_zero(&rb->refcount))
		rb = nullptr;
	rcu_read_unlock();
	return rb;
}

static void rb_free_rcu(struct rcu_head *head)
{
	rb_free(container_of(head, struct perf_buffer, rcu_head));
}

void ring_buffer_put(struct perf_buffer *rb)
{
	if (atomic_dec_and_test(&rb->refcount))
		call_rcu(&rb->rcu_head, rb_free_rcu);
}

void ring_buffer_attach(struct perf_event *event, struct perf_buffer *rb)
{
	struct perf_buffer *old = event->rb;

	/* An AUX writer stops first: it must not write into a buffer being swapped under it. */
	if (event->pmu && event->pmu->setup_aux)
		perf_event_stop(event, 0);
	if (old) {
		WARN_ON_ONCE(event->rcu_pending);
		SpinLockIrqSave guard(old->event_lock);
		list_del_rcu(&event->rb_entry);
		/*
		 * Walkers of the old list may stand on this entry: it may join
		 * another list only once they are gone. Detaching alone need not wait.
		 */
		event->rcu_batches = get_state_synchronize_rcu();
		event->rcu_pending = 1;
	}
	if (rb) {
		if (event->rcu_pending) {
			cond_synchronize_rcu(event->rcu_batches);
			event->rcu_pending = 0;
		}
		SpinLockIrqSave guard(rb->event_lock);
		list_add_rcu(&event->rb_entry, &rb->event_list);
	}
	rcu_assign_pointer(event->rb, rb);
	/* A wake-up may have been missed while the buffer changed; the caller puts the old one. */
	if (old)
		wake_up_all(&event->waitq);
}

void perf_event_update_userpage(struct perf_event *event)
{
	rcu_read_lock();
	struct perf_buffer *rb = rcu_dereference(event->rb);
	if (rb) {
		struct perf_event_mmap_page *up = rb->user_page;
		/* A reader retries while `lock` changes under it. */
		WRITE_ONCE(up->lock, up->lock + 1);
		smp_wmb();
		/* With a user-readable counter the reader adds what the counter shows past prev_count. */
		/* A stopped counter (throttled, say) holds no live value: the reader reads the offset alone. */
		bool live = event->state == PERF_EVENT_STATE_ACTIVE && !(event->hw.state & PERF_HES_STOPPED);
		up->index = live && event->pmu->event_idx ? (u32)event->pmu->event_idx(event) : 0;
		up->offset = (s64)event_count(event);
		if (up->index)
			up->offset -= (s64)event->hw.prev_count;
		/* A counting event's times run on to now from the stamps of its schedule-in. */
		u64 now = perf_clock(), enabled = event->total_time_enabled, running = event->total_time_running;
		if (event->state == PERF_EVENT_STATE_ACTIVE) {
			u64 ctx_time = event->shadow_ctx_time + now;
			enabled = ctx_time - event->tstamp_enabled;
			running = ctx_time - event->tstamp_running;
		}
		up->time_enabled = enabled + event->child_total_time_enabled;
		up->time_running = running + event->child_total_time_running;
		arch_perf_update_userpage(event, up, now);
		up->size = sizeof(*up);
		smp_wmb();
		WRITE_ONCE(up->lock, up->lock + 1);
	}
	rcu_read_unlock();
}

void perf_event_header__init_id(struct perf_event_header *header, struct perf_sample_data *data,
			       struct perf_event *event)
{
	header->size = sizeof(*header);
	if (!event->attr.sample_id_all)
		return;
	__perf_event_header__init_id(data, event);
	header->size = (u16)(header->size + event->id_header_size);
}

/* The identity trailer a side-band record carries, in the fields' fixed order. */
static void __perf_event__output_id_sample(struct perf_output_handle *handle, struct perf_sample_data *data,
					   u64 st)
{
	if (st & PERF_SAMPLE_TID)
		perf_output_put(handle, data->tid_entry);
	if (st & PERF_SAMPLE_TIME)
		perf_output_put(handle, data->time);
	if (st & PERF_SAMPLE_ID)
		perf_output_put(handle, data->id);
	if (st & PERF_SAMPLE_STREAM_ID)
		perf_output_put(handle, data->stream_id);
	if (st & PERF_SAMPLE_CPU)
		perf_output_put(handle, data->cpu_entry);
	if (st & PERF_SAMPLE_IDENTIFIER)
		perf_output_put(handle, data->id);
}

void perf_event__output_id_sample(struct perf_event *event, struct perf_output_handle *handle,
				 struct perf_sample_data *data)
{
	if (event->attr.sample_id_all)
		__perf_event__output_id_sample(handle, data, event->attr.sample_type);
}

/* The user registers of the sampled moment: the interrupted ones, or those saved when the task entered. */
static void sample_regs_user(struct perf_regs *regs_user, struct pt_regs *regs)
{
	if (regs && user_mode(regs)) {
		regs_user->abi = perf_reg_abi(current);
		regs_user->regs = regs;
	} else if (current->mm) {
		perf_get_regs_user(regs_user, regs, nullptr);
	} else {
		regs_user->abi = PERF_SAMPLE_REGS_ABI_NONE;
		regs_user->regs = nullptr;
	}
}

/* How much of the user stack a sample copies: what was asked, what exists, and what the record holds. */
static u64 sample_ustack_size(u64 asked, u32 header_size, struct pt_regs *regs)
{
	unsigned long sp = regs->sp;
	unsigned long top = test_tsk_thread_flag(current, TIF_ADDR32)
				    ? ((current->personality & ADDR_LIMIT_3GB) ? 0xc0000000UL : 0xffffe000UL)
				    : TASK_SIZE_MAX;
	if (!sp || sp >= top)
		return 0;
	u64 room = top - sp;
	if (room > 0xffff)
		room = 0xffff;
	u64 size = asked < room ? asked : room;
	header_size += 2 * sizeof(u64);
	if (header_size + sizeof(u64) >= 0xffff)
		return 0;
	if (header_size + size > 0xffff)
		size = ((0xffffULL - header_size - sizeof(u64)) + 7) & ~7ULL;
	return size;
}

void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data,
			 struct perf_event *event, struct pt_regs *regs)
{
	u64 st = event->attr.sample_type;
	/* Summed wide: the parts a sample may carry can together pass what the 16-bit size field holds. */
	u32 size = (u32)sizeof(*header) + event->header_size;

	header->type = PERF_RECORD_SAMPLE;
	header->misc = regs ? (u16)perf_misc_flags(regs) : PERF_RECORD_MISC_KERNEL;
	/* A record the hardware wrote earlier (PEBS) carries the time of the event, not of its delivery. */
	u64 pmu_time = data->time;
	__perf_event_header__init_id(data, event);
	if (unlikely(data->time_from_pmu))
		data->time = pmu_time;
	if (st & PERF_SAMPLE_IP)
		data->ip = regs ? perf_instruction_pointer(regs) : 0;
	if (st & PERF_SAMPLE_CALLCHAIN) {
		data->callchain = regs ? perf_callchain(event, regs) : nullptr;
		u64 nr = data->callchain ? data->callchain->nr : 0;
		size += (u32)(8 * (1 + nr));
	}
	if (st & PERF_SAMPLE_RAW)
		size += raw_total_size(data);
	if (st & PERF_SAMPLE_BRANCH_STACK) {
		u64 nr = data->br_stack ? data->br_stack->nr : 0;
		size += (u32)(sizeof(u64) + nr * sizeof(struct perf_branch_entry));
	}
	if (st & (PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER))
		sample_regs_user(&data->regs_user, regs);
	if (st & PERF_SAMPLE_REGS_USER) {
		u32 regs_size = 8;
		if (data->regs_user.abi)
			regs_size += 8 * (u32)__builtin_popcountll(event->attr.sample_regs_user);
		size += regs_size;
	}
	if (st & PERF_SAMPLE_REGS_INTR) {
		u32 regs_size = 8;
		if (regs) {
			data->regs_intr.regs = regs;
			data->regs_intr.abi = perf_reg_abi(current);
			regs_size += 8 * (u32)__builtin_popcountll(event->attr.sample_regs_intr);
		}
		size += regs_size;
	}
	/* Last: the stack dump takes what room the rest of the record leaves. */
	if (st & PERF_SAMPLE_STACK_USER) {
		u64 dump = data->regs_user.abi ? sample_ustack_size(event->attr.sample_stack_user, size,
								    data->regs_user.regs)
					       : 0;
		data->stack_user_size = dump;
		size += (u32)(8 + (dump ? 8 + dump : 0));
	}
	/*
	 * A record its size field cannot describe (a long raw record, say) is
	 * not written: size 0 makes the reservation fail and count it lost.
	 */
	header->size = size > 0xffff ? 0 : (u16)size;
}

void perf_output_sample_regs(struct perf_output_handle *handle, struct pt_regs *regs, u64 mask)
{
	for (int bit = 0; mask; bit++, mask >>= 1) {
		if (!(mask & 1))
			continue;
		u64 val = perf_reg_value(regs, bit);
		perf_output_put(handle, val);
	}
}

void perf_output_sample(struct perf_output_handle *handle, struct perf_event_header *header,
			struct perf_sample_data *data, struct perf_event *event)
{
	u64 st = data->type;

	perf_output_put(handle, *header);
	if (st & PERF_SAMPLE_IDENTIFIER)
		perf_output_put(handle, data->id);
	if (st & PERF_SAMPLE_IP)
		perf_output_put(handle, data->ip);
	if (st & PERF_SAMPLE_TID)
		perf_output_put(handle, data->tid_entry);
	if (st & PERF_SAMPLE_TIME)
		perf_output_put(handle, data->time);
	if (st & PERF_SAMPLE_ADDR)
		perf_output_put(handle, data->addr);
	if (st & PERF_SAMPLE_ID)
		perf_output_put(handle, data->id);
	if (st & PERF_SAMPLE_STREAM_ID)
		perf_output_put(handle, data->stream_id);
	if (st & PERF_SAMPLE_CPU)
		perf_output_put(handle, data->cpu_entry);
	if (st & PERF_SAMPLE_PERIOD)
		perf_output_put(handle, data->period);
	if (st & PERF_SAMPLE_READ)
		perf_output_read(handle, event);
	if (st & PERF_SAMPLE_CALLCHAIN) {
		u64 nr = data->callchain ? data->callchain->nr : 0;
		perf_output_put(handle, nr);
		if (nr)
			perf_output_copy(handle, data->callchain->ip, (unsigned int)(nr * sizeof(u64)));
	}
	if (st & PERF_SAMPLE_RAW) {
		/* The size word and the data, padded with zeros to a multiple of eight bytes. */
		u32 total = raw_total_size(data);
		u32 size = total - (u32)sizeof(u32);
		perf_output_put(handle, size);
		if (data->raw) {
			perf_output_copy(handle, data->raw->data, data->raw->size);
			for (const struct perf_raw_frag *f = data->raw->frag; f; f = f->next) {
				if (f->copy)
					perf_output_custom(handle, f->copy, f->data, f->size);
				else
					perf_output_copy(handle, f->data, f->size);
			}
			perf_output_skip(handle, size - raw_data_size(data->raw));
		} else {
			perf_output_skip(handle, size);
		}
	}
	if (st & PERF_SAMPLE_BRANCH_STACK) {
		u64 nr = data->br_stack ? data->br_stack->nr : 0;
		perf_output_put(handle, nr);
		if (nr)
			perf_output_copy(handle, data->br_stack->entries,
					 (unsigned int)(nr * sizeof(struct perf_branch_entry)));
	}
	if (st & PERF_SAMPLE_REGS_USER) {
		u64 abi = data->regs_user.abi;
		perf_output_put(handle, abi);
		if (abi)
			perf_output_sample_regs(handle, data->regs_user.regs, event->attr.sample_regs_user);
	}
	if (st & PERF_SAMPLE_STACK_USER) {
		u64 size = data->stack_user_size;
		perf_output_put(handle, size);
		if (size) {
			auto *sp = (const void __user *)data->regs_user.regs->sp;
			u64 copied = perf_output_copy_user(handle, sp, (unsigned int)size);
			perf_output_put(handle, copied);
		}
	}
	if (st & PERF_SAMPLE_WEIGHT)
		perf_output_put(handle, data->weight);
	if (st & PERF_SAMPLE_DATA_SRC)
		perf_output_put(handle, data->data_src);
	if (st & PERF_SAMPLE_TRANSACTION)
		perf_output_put(handle, data->txn);
	if (st & PERF_SAMPLE_REGS_INTR) {
		u64 abi = data->regs_intr.abi;
		perf_output_put(handle, abi);
		if (abi)
			perf_output_sample_regs(handle, data->regs_intr.regs, event->attr.sample_regs_intr);
	}
	/* A reader asking to be woken every n samples counts samples only, not side-band records. */
	if (!event->attr.watermark && event->attr.wakeup_events) {
		struct perf_buffer *rb = handle->rb;
		if (++rb->events >= event->attr.wakeup_events) {
			rb->events -= event->attr.wakeup_events;
			handle->wakeup = 1;
		}
	}
}

} // extern "C"

namespace {

/* One sample into the event's ring, reserved by begin (forward, backward, or as the event asks). */
void __perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs,
			 int (*begin)(struct perf_output_handle *, struct perf_event *, unsigned int))
{
	struct perf_output_handle handle;
	struct perf_event_header header;

	rcu_read_lock();
	perf_prepare_sample(&header, data, event, regs);
	if (!begin(&handle, event, header.size)) {
		perf_output_sample(&handle, &header, data, event);
		perf_output_end(&handle);
	}
	rcu_read_unlock();
}

} // namespace

extern "C" {

void perf_event_output_forward(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	__perf_event_output(event, data, regs, perf_output_begin_forward);
}

void perf_event_output_backward(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	__perf_event_output(event, data, regs, perf_output_begin_backward);
}

void perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	__perf_event_output(event, data, regs, perf_output_begin);
}

int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	return __perf_event_overflow(event, 1, data, regs);
}

int perf_event_account_interrupt(struct perf_event *event) { return __perf_event_account_interrupt(event, 1); }

u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running)
{
	*enabled = 0;
	*running = 0;
	MutexGuard guard(event->child_mutex);
	struct event_values v = perf_event_read_one(event);
	u64 total = v.count;
	*enabled += v.enabled;
	*running += v.running;
	each_entry(struct perf_event, child, &event->child_list, child_entry) {
		v = perf_event_read_one(child);
		total += v.count;
		*enabled += v.enabled;
		*running += v.running;
	}
	return total;
}

/*
 * Counts nr of software event event_id for the events of this processor and
 * of the current task that wait for it. The caller has preemption off and
 * holds the recursion level.
 */
void ___perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	struct perf_sample_data data;

	if (WARN_ON_ONCE(!regs))
		return;
	perf_sample_data_init(&data, addr, 0);
	do_perf_sw_event(PERF_TYPE_SOFTWARE, event_id, nr, &data, regs);
}

/* The same from anywhere: a count made inside a count at the same level is dropped. */
void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	preempt_disable_notrace();
	int rctx = get_recursion_context();
	if (rctx >= 0) {
		___perf_sw_event(event_id, nr, regs, addr);
		put_recursion_context(rctx);
	}
	preempt_enable_notrace();
}

int perf_swevent_get_recursion_context(void) { return get_recursion_context(); }
void perf_swevent_put_recursion_context(int rctx) { put_recursion_context(rctx); }

/*
 * A record built for one event only (the function event's perf events each
 * trace their own functions), at the recursion level rctx, which ends here.
 * It is called only where the event is scheduled in; with interrupts off
 * it stays so, and no context lock is taken, as the caller may hold one.
 */
void perf_tp_event_deliver(struct perf_event *event, u16 type, u64 count, void *record, int size,
			   struct pt_regs *regs, int rctx)
{
	struct perf_sample_data data;
	struct perf_raw_record raw = { (u32)size, record, nullptr };
	unsigned long flags;

	perf_trace_buf_update(record, type);
	local_irq_save(flags);
	if (READ_ONCE(event->state) == PERF_EVENT_STATE_ACTIVE && !(READ_ONCE(event->hw.state) & PERF_HES_STOPPED) &&
	    !event->attr.exclude_kernel) {
		perf_sample_data_init(&data, 0, 0);
		data.raw = &raw;
		perf_swevent_event(event, count, &data, regs);
	}
	local_irq_restore(flags);
	put_recursion_context(rctx);
}

void perf_tp_event_rctx(int type, u64 count, void *record, int entry_size, struct pt_regs *regs, int rctx,
			struct hlist_head *lists, struct task_struct *task)
{
	struct perf_sample_data data;
	struct perf_raw_record raw = { (u32)entry_size, record, nullptr };

	perf_sample_data_init(&data, 0, 0);
	data.raw = &raw;
	/* This processor's events and the running task's (also those of its hardware context's groups). */
	tp_list_event(lists, type, count, &data, regs);
	/* The running task's events have just had the record. */
	if (task && task != current) {
		tp_task_ctx_event(task, perf_sw_context, type, count, &data, regs);
		tp_task_ctx_event(task, perf_hw_context, type, count, &data, regs);
	}
	put_recursion_context(rctx);
}

} // extern "C"

namespace {

/* A tracepoint fires in the kernel: the sample's registers are its caller's, whose call chain is walked from frame up. */
void tp_caller_regs(struct pt_regs *regs, unsigned long ip, unsigned long frame)
{
	*regs = {};
	regs->ip = ip;
	regs->cs = __KERNEL_CS;
	regs->sp = regs->bp = frame;
}

} // namespace

extern "C" {

void perf_tp_event(int type, u64 count, void *record, int entry_size, struct hlist_head *lists,
		   struct task_struct *task)
{
	struct pt_regs regs;

	tp_caller_regs(&regs, _RET_IP_, (unsigned long)__builtin_frame_address(0));
	preempt_disable_notrace();
	int rctx = get_recursion_context();
	if (rctx >= 0)
		perf_tp_event_rctx(type, count, record, entry_size, &regs, rctx, lists, task);
	preempt_enable_notrace();
}

void perf_uprobe_tp_event(int type, void *record, int entry_size, struct hlist_head *lists)
{
	struct perf_sample_data data;
	struct perf_raw_record raw = { (u32)entry_size, record, nullptr };
	struct pt_regs regs;

	tp_caller_regs(&regs, _RET_IP_, (unsigned long)__builtin_frame_address(0));
	preempt_disable_notrace();
	int rctx = get_recursion_context();
	if (rctx >= 0) {
		perf_sample_data_init(&data, 0, 0);
		data.raw = &raw;
		tp_list_event(lists, type, 1, &data, &regs);
		uprobe_ctx_event(&this_cpu_ptr(&perf_cpu_ctx)->ctx, type, 1, &data, &regs);
		uprobe_ctx_event(READ_ONCE(current->perf_event_ctxp[perf_sw_context]), type, 1, &data, &regs);
		uprobe_ctx_event(READ_ONCE(current->perf_event_ctxp[perf_hw_context]), type, 1, &data, &regs);
		put_recursion_context(rctx);
	}
	preempt_enable_notrace();
}

} // extern "C"

namespace {

/* Offers a record to every listener here: this processor's events and the running task's. */
/* Gives a side-band record to every event of a context that counts here. */
template <typename Data>
void perf_iterate_ctx(struct perf_event_context *ctx, void (*output)(struct perf_event *, Data *), Data *data)
{
	raw_spin_lock(&ctx->lock);
	each_entry(struct perf_event, event, &ctx->event_list, event_entry)
		if (event->state >= PERF_EVENT_STATE_INACTIVE && event_filter_match(event))
			output(event, data);
	raw_spin_unlock(&ctx->lock);
}

/*
 * The processor's side-band events and the running task's events; with a
 * task context, only that context's events (a context being torn down,
 * whose task no longer names it).
 */
template <typename Data>
void perf_iterate_sb(void (*output)(struct perf_event *, Data *), Data *data, struct perf_event_context *task_ctx)
{
	unsigned long flags;

	local_irq_save(flags);
	if (task_ctx) {
		perf_iterate_ctx(task_ctx, output, data);
		local_irq_restore(flags);
		return;
	}
	{
		/* The processor context's lock keeps the events' states and the control group still. */
		struct perf_event_context *cctx = &this_cpu_ptr(&perf_cpu_ctx)->ctx;
		RawSpinLock guard(cctx->lock);
		rcu_read_lock();
		struct perf_event *event;
		list_for_each_entry_rcu(event, &this_cpu_ptr(&pmu_sb_events)->list, sb_list) {
			/* On the list from its allocation: one not yet in its context is skipped. */
			if (!__atomic_load_n(&event->ctx, __ATOMIC_ACQUIRE))
				continue;
			if (event->state >= PERF_EVENT_STATE_INACTIVE && event_filter_match(event))
				output(event, data);
		}
		rcu_read_unlock();
	}
	for (int n = 0; n < perf_nr_task_contexts; n++) {
		struct perf_event_context *ctx = READ_ONCE(current->perf_event_ctxp[n]);
		if (ctx && READ_ONCE(ctx->task) == current)
			perf_iterate_ctx(ctx, output, data);
	}
	local_irq_restore(flags);
}

/* Writes header, body and the id trailer of one side-band record; a full ring drops it. */
template <typename Body>
void output_side_band(struct perf_event *event, u32 type, u16 misc, unsigned int body_size, Body body)
{
	struct perf_output_handle handle;
	struct perf_sample_data sample;
	struct perf_event_header header = { type, misc, 0 };

	perf_event_header__init_id(&header, &sample, event);
	header.size = (u16)(header.size + body_size);
	if (perf_output_begin(&handle, event, header.size))
		return;
	perf_output_put(&handle, header);
	body(&handle);
	perf_event__output_id_sample(event, &handle, &sample);
	perf_output_end(&handle);
}

struct task_ids {
	u32 pid, tid;
};

task_ids ids_of(const struct perf_event *event, struct task_struct *task)
{
	return { perf_task_id(event, task, __PIDTYPE_TGID), perf_task_id(event, task, PIDTYPE_PID) };
}

/* A name with its terminator, zero-padded to a multiple of 8. */
unsigned int padded_len(const char *name)
{
	return ((unsigned int)strlen(name) + 1 + 7) & ~7U;
}

void output_name(struct perf_output_handle *handle, const char *name, unsigned int padded)
{
	unsigned int len = (unsigned int)strlen(name);
	perf_output_copy(handle, name, len);
	perf_output_skip(handle, padded - len);
}

void perf_log_throttle(struct perf_event *event, int enable)
{
	u64 time = event->clock(), id = primary_event_id(event), stream_id = event->id;

	output_side_band(event, enable ? PERF_RECORD_UNTHROTTLE : PERF_RECORD_THROTTLE, 0, 24,
			 [&](struct perf_output_handle *h) {
				 perf_output_put(h, time);
				 perf_output_put(h, id);
				 perf_output_put(h, stream_id);
			 });
}

/* An instruction-trace run begins (once until the PMU says it has): the task it traces, in the data area. */
void perf_log_itrace_start(struct perf_event *event)
{
	if (event->parent)
		event = event->parent;
	if (!(event->pmu->capabilities & PERF_PMU_CAP_ITRACE) || event->hw.itrace_started)
		return;
	task_ids ids = ids_of(event, current);
	output_side_band(event, PERF_RECORD_ITRACE_START, 0, 8, [&](struct perf_output_handle *h) {
		perf_output_put(h, ids.pid);
		perf_output_put(h, ids.tid);
	});
}

} // namespace

/* Samples the PMU had to drop (records it could not attribute), announced in the event's data area. */
extern "C" void perf_log_lost_samples(struct perf_event *event, u64 lost)
{
	output_side_band(event, PERF_RECORD_LOST_SAMPLES, 0, 8, [&](struct perf_output_handle *h) {
		perf_output_put(h, lost);
	});
}

/* New AUX data (or an overwrite or truncation) announced in the event's data area. */
extern "C" void perf_event_aux_event(struct perf_event *event, unsigned long head, unsigned long size, u64 flags)
{
	u64 offset = head, sz = size;
	output_side_band(event, PERF_RECORD_AUX, 0, 24, [&](struct perf_output_handle *h) {
		perf_output_put(h, offset);
		perf_output_put(h, sz);
		perf_output_put(h, flags);
	});
}

namespace {

/*
 * A new mapping of a file one of the event's filters names: those filters
 * start at the mapping now, and the event, counting here, loads them.
 */
void __perf_addr_filters_adjust(struct perf_event *event, struct vm_area_struct *vma)
{
	if (!has_addr_filter(event))
		return;
	struct perf_addr_filters_head *ifh = perf_event_addr_filters(event);
	bool moved = false;
	unsigned int count = 0;
	{
		RawSpinLockIrqSave fl(ifh->lock);
		struct perf_addr_filter *filter;
		list_for_each_entry(filter, &ifh->list, entry) {
			if (filter->inode && filter_window_overlaps(filter, vma)) {
				event->addr_filters_offs[count] = filter_load_base(vma);
				moved = true;
			}
			count++;
		}
		if (moved)
			event->addr_filters_gen++;
	}
	/* The mapping task runs here: so does each of its active events. */
	if (moved) {
		struct stop_event_data sd = { event, true };
		(void)__perf_event_stop(&sd);
	}
}

/* A new executable mapping of a filtered file: the filters on it start there now. */
void perf_addr_filters_adjust(struct vm_area_struct *vma)
{
	if (!vma->vm_file || !(vma->vm_flags & VM_EXEC))
		return;
	/*
	 * A switch may hand the context to a relative between the read and the
	 * lock, and its new owner may exit and free it: RCU keeps it.
	 */
	rcu_read_lock();
	for (int n = 0; n < perf_nr_task_contexts; n++) {
		struct perf_event_context *ctx = rcu_dereference(current->perf_event_ctxp[n]);
		if (!ctx)
			continue;
		RawSpinLockIrqSave guard(ctx->lock);
		/* A context handed to another thread at a switch meanwhile is that thread's now. */
		if (ctx->task != current)
			continue;
		each_entry(struct perf_event, event, &ctx->event_list, event_entry)
			__perf_addr_filters_adjust(event, vma);
	}
	rcu_read_unlock();
}

/* A READ record: the task, then the event's values in its read format. */
void perf_event_read_event(struct perf_event *event, struct task_struct *task)
{
	task_ids ids = ids_of(event, task);
	output_side_band(event, PERF_RECORD_READ, 0, 8 + event->read_size, [&](struct perf_output_handle *h) {
		perf_output_put(h, ids);
		perf_output_read(h, event);
	});
}

/* A FORK or EXIT record. */
struct perf_task_event {
	struct task_struct *child, *parent;
	bool fork;
};

void perf_event_task_output(struct perf_event *event, struct perf_task_event *te)
{
	const struct perf_event_attr &a = event->attr;
	if (!(a.comm || a.mmap || a.mmap2 || a.mmap_data || a.task))
		return;
	u64 time = event->clock();
	task_ids child = ids_of(event, te->child), parent = ids_of(event, te->parent);
	output_side_band(event, te->fork ? PERF_RECORD_FORK : PERF_RECORD_EXIT, 0, 24, [&](struct perf_output_handle *h) {
		perf_output_put(h, child.pid);
		perf_output_put(h, parent.pid);
		perf_output_put(h, child.tid);
		perf_output_put(h, parent.tid);
		perf_output_put(h, time);
	});
}

} // namespace

/*
 * A FORK (new) or EXIT record of `task`, the running task its parent or
 * itself: with a task context, to that context's listeners only (an
 * exiting task's context, written once its events are off the PMU and
 * before they go); else to this processor's side-band listeners and the
 * running task's contexts.
 */
extern "C" void perf_event_task(struct task_struct *task, struct perf_event_context *task_ctx, int new_task)
{
	if (!atomic_read(&nr_comm_events) && !atomic_read(&nr_mmap_events) && !atomic_read(&nr_task_events))
		return;
	struct perf_task_event te = { task, current, new_task != 0 };
	perf_iterate_sb(perf_event_task_output, &te, task_ctx);
}

namespace {

/* At a switch, in the task being switched out (before its events stop) or in (after they start). */
struct perf_switch_event {
	struct task_struct *them; /* the task on the other side of the switch */
	u16 misc;
};

/* A task's own events get the bare record; a processor's also learn who the other task is. */
void perf_event_switch_output(struct perf_event *event, struct perf_switch_event *se)
{
	if (!event->attr.context_switch)
		return;
	if (event->ctx->task) {
		output_side_band(event, PERF_RECORD_SWITCH, se->misc, 0, [](struct perf_output_handle *) {});
		return;
	}
	task_ids them = ids_of(event, se->them);
	output_side_band(event, PERF_RECORD_SWITCH_CPU_WIDE, se->misc, 8, [&](struct perf_output_handle *h) {
		perf_output_put(h, them.pid);
		perf_output_put(h, them.tid);
	});
}

void perf_event_switch(struct task_struct *other, bool out)
{
	struct perf_switch_event se = { other, (u16)(out ? PERF_RECORD_MISC_SWITCH_OUT : 0) };
	perf_iterate_sb(perf_event_switch_output, &se, nullptr);
}

} // namespace

extern "C" {

void perf_event_fork(struct task_struct *task) { perf_event_task(task, nullptr, 1); }

} // extern "C"

namespace {

struct perf_comm_event {
	char comm[TASK_COMM_LEN];
	unsigned int padded;
	struct task_struct *who;
	bool exec;
};

void perf_event_comm_output(struct perf_event *event, struct perf_comm_event *ce)
{
	if (!event->attr.comm)
		return;
	output_side_band(event, PERF_RECORD_COMM, ce->exec ? PERF_RECORD_MISC_COMM_EXEC : 0, 8 + ce->padded,
			 [&, who = ids_of(event, ce->who)](struct perf_output_handle *h) {
				 perf_output_put(h, who.pid);
				 perf_output_put(h, who.tid);
				 output_name(h, ce->comm, ce->padded);
			 });
}

/* A mapping's record, MMAP or MMAP2 by what each event asked for. */
struct perf_mmap_event {
	const char *name;
	unsigned int padded;
	struct task_struct *who;
	u64 start, len, pgoff, ino, gen;
	u32 maj, min, prot, flags;
	bool exec;
	u16 misc;
};

void perf_event_mmap_output(struct perf_event *event, struct perf_mmap_event *me)
{
	const struct perf_event_attr &a = event->attr;
	if (me->exec ? !(a.mmap || a.mmap2) : !a.mmap_data)
		return;
	bool two = a.mmap2;
	output_side_band(event, two ? PERF_RECORD_MMAP2 : PERF_RECORD_MMAP, me->misc, 32 + (two ? 32 : 0) + me->padded,
			 [&, who = ids_of(event, me->who)](struct perf_output_handle *h) {
				 perf_output_put(h, who.pid);
				 perf_output_put(h, who.tid);
				 perf_output_put(h, me->start);
				 perf_output_put(h, me->len);
				 perf_output_put(h, me->pgoff);
				 if (two) {
					 perf_output_put(h, me->maj);
					 perf_output_put(h, me->min);
					 perf_output_put(h, me->ino);
					 perf_output_put(h, me->gen);
					 perf_output_put(h, me->prot);
					 perf_output_put(h, me->flags);
				 }
				 output_name(h, me->name, me->padded);
			 });
}

} // namespace

extern "C" {

void perf_event_comm(struct task_struct *task, bool exec)
{
	if (!atomic_read(&nr_comm_events))
		return;
	struct perf_comm_event ce = {};
	strscpy(ce.comm, task->comm, sizeof(ce.comm));
	ce.padded = padded_len(ce.comm);
	ce.who = task;
	ce.exec = exec;
	perf_iterate_sb(perf_event_comm_output, &ce, nullptr);
}

void perf_event_mmap(struct vm_area_struct *vma)
{
	perf_addr_filters_adjust(vma);
	if (!atomic_read(&nr_mmap_events))
		return;
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file;
	char fixed[16] = {};
	char *buf = nullptr;
	const char *name;
	u32 maj = 0, min = 0, prot = 0, flags = 0;
	u64 ino = 0, gen = 0;

	if (file) {
		buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
		if (!buf) {
			name = "//enomem";
		} else {
			/* Eight bytes stay for the padding. */
			char *p = file_path(file, buf, PAGE_SIZE - 8);
			name = IS_ERR(p) ? "//toolong" : p;
		}
		struct inode *inode = file_inode(file);
		maj = MAJOR(inode->i_sb->s_dev);
		min = MINOR(inode->i_sb->s_dev);
		ino = inode->i_ino;
		gen = inode->i_generation;
	} else if (vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(vma)) {
		/* A mapping that names itself: the vDSO and the other special mappings. */
		name = vma->vm_ops->name(vma);
	} else if (const char *arch = arch_vma_name(vma)) {
		name = arch;
	} else if (mm && vma->vm_start <= mm->start_brk && vma->vm_end >= mm->brk) {
		name = "[heap]";
	} else if (mm && vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack) {
		name = "[stack]";
	} else {
		name = "//anon";
	}
	if (!file) {
		strscpy(fixed, name, sizeof(fixed));
		name = fixed;
	}
	unsigned long vmf = vma->vm_flags;
	prot = ((vmf & VM_READ) ? 1 : 0) | ((vmf & VM_WRITE) ? 2 : 0) | ((vmf & VM_EXEC) ? 4 : 0);
	flags = (vmf & VM_MAYSHARE) ? 1 : 2;
	if (vmf & VM_DENYWRITE)
		flags |= 0x800;
	if (vmf & VM_MAYEXEC)
		flags |= 0x1000;
	if (vmf & VM_LOCKED)
		flags |= 0x2000;
	if (vmf & VM_HUGETLB)
		flags |= 0x40000;
	struct perf_mmap_event me = {};
	me.exec = vmf & VM_EXEC;
	me.name = name;
	me.padded = padded_len(name);
	me.start = vma->vm_start;
	me.len = vma->vm_end - vma->vm_start;
	me.pgoff = (u64)vma->vm_pgoff << PAGE_SHIFT;
	me.who = current;
	me.maj = maj;
	me.min = min;
	me.ino = ino;
	me.gen = gen;
	me.prot = prot;
	me.flags = flags;
	me.misc = (u16)(PERF_RECORD_MISC_USER | (me.exec ? 0 : PERF_RECORD_MISC_MMAP_DATA));
	perf_iterate_sb(perf_event_mmap_output, &me, nullptr);
	kfree(buf);
}

/*
 * The scheduler tick, interrupts off: the contexts with events active
 * here, where one runs in frequency mode or the last tick throttled one.
 */
void perf_event_task_tick(void)
{
	WARN_ON_ONCE(!irqs_disabled());
	__this_cpu_inc(perf_throttled_seq);
	int throttled = __this_cpu_read(perf_throttled_count);
	__this_cpu_write(perf_throttled_count, 0);
	if (!atomic_read(&nr_freq_events) && !throttled)
		return;

	struct perf_event_context *ctx, *tmp;
	list_for_each_entry_safe(ctx, tmp, this_cpu_ptr(&active_ctx_list), active_ctx_list) {
		if (!READ_ONCE(ctx->nr_freq) && !throttled)
			continue;
		raw_spin_lock(&ctx->lock);
		{
			PmuDisabled off(ctx->pmu);
			ctx_adjust_freq_locked(ctx);
		}
		raw_spin_unlock(&ctx->lock);
	}
}

} // extern "C"

namespace {

/*
 * Counters are shared by the processor's context and the task's, in the
 * order processor pinned, task pinned, processor flexible, task flexible:
 * a task with hardware events takes the processor's flexible groups off
 * first, so that its pinned groups find the counters those held.
 */
void task_ctx_sched_in(struct task_struct *task, struct perf_event_context *ctx, int ctxn)
{
	struct perf_cpu_context *cpuctx = this_cpu_ptr(&perf_cpu_ctx);
	struct perf_event_context *cctx = &cpuctx->ctx;
	bool share = ctxn == perf_hw_context && READ_ONCE(ctx->nr_events) && READ_ONCE(cctx->nr_events);

	/* The processor's context lock comes first. */
	if (share)
		raw_spin_lock(&cctx->lock);
	raw_spin_lock(&ctx->lock);
	/*
	 * An empty context stays off: the hooks may stop before anything is
	 * put in it. One still on here was handed over at the switch-out
	 * (its events never left the PMU).
	 */
	if (ctx->task == task && ctx->nr_events && cpuctx->task_ctx[ctxn] != ctx) {
		PmuDisabled off(ctx->pmu);
		if (share) {
			update_context_time_locked(cctx);
			ctx_flexible_sched_out(cctx, cpuctx);
		}
		task_ctx_activate_locked(ctx);
		if (share)
			perf_event_sched_in(cpuctx, ctx, task);
		else
			ctx_sched_in(ctx, cpuctx, EVENT_ALL, task);
	}
	raw_spin_unlock(&ctx->lock);
	if (share)
		raw_spin_unlock(&cctx->lock);
}

constexpr int CGRP_SWITCH_OUT = 0x1;
constexpr int CGRP_SWITCH_IN = 0x2;

/*
 * The task about to run here is in another control group: the processor's
 * context goes off under the old group and on under the new one, with its
 * times brought up to date first, so that a control-group event's times
 * cover only its group's tasks.
 */
void perf_cgroup_switch(struct task_struct *task, int mode)
{
	struct perf_cpu_context *cpuctx = this_cpu_ptr(&perf_cpu_ctx);
	struct perf_event_context *cctx = &cpuctx->ctx;
	unsigned long flags;

	local_irq_save(flags);
	if (cpuctx->nr_cgroups) {
		raw_spin_lock(&cctx->lock);
		update_context_time_locked(cctx);
		if (mode & CGRP_SWITCH_OUT) {
			ctx_sched_out(cctx, cpuctx, EVENT_ALL);
			cpuctx->cgrp = nullptr;
		}
		if (mode & CGRP_SWITCH_IN) {
			WARN_ON_ONCE(cpuctx->cgrp);
			perf_cpuctx_set_cgrp(cpuctx, perf_cgroup_from_task(task));
			ctx_sched_in(cctx, cpuctx, EVENT_ALL, task);
		}
		raw_spin_unlock(&cctx->lock);
	}
	local_irq_restore(flags);
}

/*
 * A scheduler software event: a switch happens in the kernel, so the
 * sample's registers are the scheduler's, and a kernel call chain is walked
 * up from the hook's frame.
 */
noinline void sched_sw_event(u32 id, unsigned long ip, unsigned long frame)
{
	struct pt_regs regs = {};

	regs.ip = ip;
	regs.cs = __KERNEL_CS;
	regs.sp = regs.bp = frame;
	__perf_sw_event(id, 1, &regs, 0);
}

} // namespace

extern "C" {

/*
 * Two contexts hold the same events, in the same states, when both are
 * copies of one context made at the same generation of it. A pinned
 * context is being changed or torn down and is never equivalent.
 *
 * A context is not exchanged with the one it was copied from, though
 * that one holds the same events too: it holds the top-level events, and
 * handed to a child they would leave with it when it exits, torn down
 * while the task that opened them still runs (their files reporting an
 * exited task) and without the READ record of the child's own counts
 * that an inherit_stat copy leaves. Between copies, every task always
 * holds copies, and the top-level events stay with their task.
 */
bool context_equiv(struct perf_event_context *ctx1, struct perf_event_context *ctx2)
{
	lockdep_assert_held(&ctx1->lock);
	lockdep_assert_held(&ctx2->lock);
	if (ctx1->pin_count || ctx2->pin_count)
		return false;
	return ctx1->parent_ctx && ctx1->parent_ctx == ctx2->parent_ctx && ctx1->parent_gen == ctx2->parent_gen;
}

} // extern "C"

namespace {

/* Whether an event's times follow its clock (update_event_times moves them). */
bool event_times_live(const struct perf_event *event)
{
	return event->state >= PERF_EVENT_STATE_INACTIVE && event->group_leader->state >= PERF_EVENT_STATE_INACTIVE;
}

/* The event that a copy counts for: its parent, or the event itself. */
const struct perf_event *primary_event(const struct perf_event *event)
{
	return event->parent ? event->parent : event;
}

/*
 * The counts of an inherit_stat pair follow the tasks, not the contexts
 * that were exchanged: each side's count and times go to the other. Both
 * are brought up to date first (the active one is read on the PMU here),
 * and both have their stamps set again from the exchanged totals, so that
 * their clocks carry on from those totals instead of giving back the old
 * ones at the next update.
 */
void __perf_event_sync_stat(struct perf_event *event, struct perf_event *next_event)
{
	if (!event->attr.inherit_stat)
		return;
	if (event->state == PERF_EVENT_STATE_ACTIVE)
		event->pmu->read(event);
	if (event_times_live(event))
		update_event_times(event);
	if (event_times_live(next_event))
		update_event_times(next_event);

	/* The active one may still be counted into from an NMI here: exchanged atomically. */
	long value = atomic64_read(&next_event->count);
	long old = atomic64_read(&event->count);
	for (long seen; (seen = atomic64_cmpxchg(&event->count, old, value)) != old;)
		old = seen;
	atomic64_set(&next_event->count, old);
	u64 t = event->total_time_enabled;
	event->total_time_enabled = next_event->total_time_enabled;
	next_event->total_time_enabled = t;
	t = event->total_time_running;
	event->total_time_running = next_event->total_time_running;
	next_event->total_time_running = t;

	if (event_times_live(event))
		perf_event_rebase_times(event);
	if (event_times_live(next_event))
		perf_event_rebase_times(next_event);
	perf_event_update_userpage(event);
	perf_event_update_userpage(next_event);
}

/* The event of next_ctx that counts for the same top-level event as `event`, looked for from `from` on. */
struct perf_event *stat_partner(struct perf_event_context *next_ctx, struct perf_event *from,
				const struct perf_event *event)
{
	const struct perf_event *want = primary_event(event);
	struct perf_event *e = from;
	for (; &e->event_entry != &next_ctx->event_list; e = list_next_entry(e, event_entry))
		if (primary_event(e) == want)
			return e;
	each_entry(struct perf_event, e2, &next_ctx->event_list, event_entry)
		if (primary_event(e2) == want)
			return e2;
	return nullptr;
}

} // namespace

extern "C" {

/*
 * Both contexts locked, the first active here and about to be handed to
 * the next task. The two lists are walked in step; a pair is matched by
 * the top-level event both count for, so that a list whose order
 * differs from the other's still pairs each copy with its twin.
 */
void perf_event_sync_stat(struct perf_event_context *ctx, struct perf_event_context *next_ctx)
{
	if (!ctx->nr_stat)
		return;
	update_context_time_locked(ctx);
	struct perf_event *next_event = list_first_entry(&next_ctx->event_list, struct perf_event, event_entry);
	each_entry(struct perf_event, event, &ctx->event_list, event_entry) {
		if (&next_event->event_entry == &next_ctx->event_list)
			next_event = list_first_entry(&next_ctx->event_list, struct perf_event, event_entry);
		struct perf_event *partner = event->attr.inherit_stat ? stat_partner(next_ctx, next_event, event) : nullptr;
		if (partner) {
			__perf_event_sync_stat(event, partner);
			next_event = partner;
		}
		next_event = list_next_entry(next_event, event_entry);
	}
}

namespace {

/*
 * A task context at its task's switch-out. When the next task has a
 * context of the same slot that is equivalent to it (threads of one
 * program with inherited counters), the two contexts change tasks and
 * the events stay on the PMU; otherwise the context leaves the CPU.
 */
void perf_event_context_sched_out(struct task_struct *task, int ctxn, struct task_struct *next)
{
	struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
	if (!ctx)
		return;
	bool do_switch = true;
	rcu_read_lock();
	struct perf_event_context *next_ctx = next && next != task ? READ_ONCE(next->perf_event_ctxp[ctxn]) : nullptr;
	if (next_ctx) {
		struct perf_event_context *parent = READ_ONCE(ctx->parent_ctx);
		struct perf_event_context *next_parent = READ_ONCE(next_ctx->parent_ctx);
		/* Copies of one context only (see context_equiv). */
		if (parent && next_parent == parent) {
			raw_spin_lock(&ctx->lock);
			raw_spin_lock_nested(&next_ctx->lock, 1);
			/* The exchanged context stays this processor's task context: only its task changes. */
			if (this_cpu_ptr(&perf_cpu_ctx)->task_ctx[ctxn] == ctx && ctx->task == task &&
			    next_ctx->task == next && !next_ctx->is_active && context_equiv(ctx, next_ctx)) {
				WRITE_ONCE(ctx->task, next);
				WRITE_ONCE(next_ctx->task, task);
				void *data = ctx->task_ctx_data;
				ctx->task_ctx_data = next_ctx->task_ctx_data;
				next_ctx->task_ctx_data = data;
				/* Both slots change under both locks: a locked look-up sees the pair before or after. */
				WRITE_ONCE(task->perf_event_ctxp[ctxn], next_ctx);
				WRITE_ONCE(next->perf_event_ctxp[ctxn], ctx);
				perf_event_sync_stat(ctx, next_ctx);
				do_switch = false;
			}
			raw_spin_unlock(&next_ctx->lock);
			raw_spin_unlock(&ctx->lock);
		}
	}
	rcu_read_unlock();
	if (do_switch) {
		raw_spin_lock(&ctx->lock);
		task_ctx_sched_out(ctx);
		raw_spin_unlock(&ctx->lock);
	}
}

/* The PMUs of this CPU that asked for a call at every context switch, and their number. */
DEFINE_PER_CPU(struct list_head, sched_cb_list);
} // namespace
DEFINE_PER_CPU(int, perf_sched_cb_usages);
namespace {

/* Each PMU on the list is called, disabled, with the switching task's context of it (if any) locked. */
void perf_pmu_sched_task(struct task_struct *task, struct task_struct *other, bool sched_in)
{
	struct perf_cpu_context *cpuctx = this_cpu_ptr(&perf_cpu_ctx);

	if (task == other)
		return;
	struct perf_sched_cb *cb;
	list_for_each_entry(cb, this_cpu_ptr(&sched_cb_list), sched_cb_entry) {
		struct pmu *pmu = cb->unique_pmu;

		if (WARN_ON_ONCE(!pmu->sched_task))
			continue;
		struct perf_event_context *task_ctx = task->perf_event_ctxp[perf_hw_context];
		if (task_ctx && task_ctx->pmu != pmu)
			task_ctx = nullptr;
		raw_spin_lock(&cpuctx->ctx.lock);
		if (task_ctx)
			raw_spin_lock(&task_ctx->lock);
		{
			PmuDisabled off(pmu);
			pmu->sched_task(task_ctx, sched_in);
		}
		if (task_ctx)
			raw_spin_unlock(&task_ctx->lock);
		raw_spin_unlock(&cpuctx->ctx.lock);
	}
}

} // namespace

bool perf_cgroup_related(const struct perf_cgroup *a, const struct perf_cgroup *b)
{
	if (!a || !b)
		return false;
	return cgroup_is_descendant(a->css.cgroup, b->css.cgroup) || cgroup_is_descendant(b->css.cgroup, a->css.cgroup);
}

struct perf_cgroup *perf_task_cgroup(struct task_struct *task)
{
	return task ? perf_cgroup_from_task(task) : nullptr;
}

/* Called by the PMU with interrupts off, on the CPU its event is added on or removed from. */
void perf_sched_cb_inc(struct pmu *pmu)
{
	if (WARN_ON_ONCE(!pmu->sched_cb))
		return;
	struct perf_sched_cb *cb = this_cpu_ptr(pmu->sched_cb);
	if (!cb->sched_cb_usage++)
		list_add(&cb->sched_cb_entry, this_cpu_ptr(&sched_cb_list));
	__this_cpu_inc(perf_sched_cb_usages);
}

void perf_sched_cb_dec(struct pmu *pmu)
{
	if (WARN_ON_ONCE(!pmu->sched_cb))
		return;
	struct perf_sched_cb *cb = this_cpu_ptr(pmu->sched_cb);

	__this_cpu_dec(perf_sched_cb_usages);
	if (!WARN_ON_ONCE(cb->sched_cb_usage <= 0) && !--cb->sched_cb_usage)
		list_del_init(&cb->sched_cb_entry);
}

/* The switch-out of the events that need the hooks: switch records, then the task's contexts. */
void __perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next)
{
	if (atomic_read(&nr_switch_events) && prev != next)
		perf_event_switch(next, true);
	for (int n = 0; n < perf_nr_task_contexts; n++)
		perf_event_context_sched_out(prev, n, next);
}

/* Called in context_switch with the run-queue lock held and interrupts off. */
void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *next)
{
	if (__this_cpu_read(perf_sched_cb_usages))
		perf_pmu_sched_task(prev, next, false);
	/* Most switches count for no event: the sample's registers are built only for one. */
	if (__atomic_load_n(&perf_swevent_enabled[PERF_COUNT_SW_CONTEXT_SWITCHES], __ATOMIC_RELAXED))
		sched_sw_event(PERF_COUNT_SW_CONTEXT_SWITCHES, _RET_IP_, (unsigned long)__builtin_frame_address(0));
	if (static_branch_unlikely(&perf_sched_events))
		__perf_event_task_sched_out(prev, next);
}

/* The switch-in: control-group events first, then the task's contexts, then the switch records. */
void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
	struct perf_cpu_context *cpuctx = this_cpu_ptr(&perf_cpu_ctx);
	if (atomic_read(this_cpu_ptr(&perf_cgroup_events))) {
		rcu_read_lock();
		if (perf_cgroup_from_task(task) != cpuctx->cgrp)
			perf_cgroup_switch(task, CGRP_SWITCH_OUT | CGRP_SWITCH_IN);
		rcu_read_unlock();
	}
	for (int n = 0; n < perf_nr_task_contexts; n++) {
		struct perf_event_context *ctx = task->perf_event_ctxp[n];
		if (!ctx)
			continue;
		task_ctx_sched_in(task, ctx, n);
	}
	if (atomic_read(&nr_switch_events) && prev != task)
		perf_event_switch(prev, false);
}

/* Called in finish_task_switch, in the task switched to. */
void perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
	if (static_branch_unlikely(&perf_sched_events))
		__perf_event_task_sched_in(prev, task);
	if (__this_cpu_read(perf_sched_cb_usages))
		perf_pmu_sched_task(task, prev, true);
	if (task->sched_migrated) {
		task->sched_migrated = 0;
		if (__atomic_load_n(&perf_swevent_enabled[PERF_COUNT_SW_CPU_MIGRATIONS], __ATOMIC_RELAXED))
			sched_sw_event(PERF_COUNT_SW_CPU_MIGRATIONS, _RET_IP_,
				       (unsigned long)__builtin_frame_address(0));
	}
}

} // extern "C"

namespace {

/* An exec dropped the old program's mappings: the event's file filters wait for the new ones. */
void perf_event_addr_filters_exec(struct perf_event *event)
{
	if (!has_addr_filter(event))
		return;
	struct perf_addr_filters_head *ifh = perf_event_addr_filters(event);
	bool any = false;
	{
		RawSpinLockIrqSave fl(ifh->lock);
		unsigned int count = 0;
		struct perf_addr_filter *filter;
		list_for_each_entry(filter, &ifh->list, entry) {
			if (filter->inode) {
				event->addr_filters_offs[count] = 0;
				any = true;
			}
			count++;
		}
		if (any)
			event->addr_filters_gen++;
	}
	if (any)
		perf_event_stop(event, 1);
}

} // namespace

extern "C" {

void perf_event_exec(void)
{
	for (int n = 0; n < perf_nr_task_contexts; n++) {
		/* Pinned: the context stays this task's while its events change. */
		struct perf_event_context *ctx = perf_pin_task_context(current, n);
		if (!ctx)
			continue;
		struct perf_event_context *clone_parent = nullptr;
		MutexGuard guard(ctx->mutex);
		{
			struct perf_event_context *cctx = &this_cpu_ptr(&perf_cpu_ctx)->ctx;
			unsigned long flags;
			local_irq_save(flags);
			raw_spin_lock(&cctx->lock);
			raw_spin_lock(&ctx->lock);
			bool enabled = false;
			update_context_time_locked(ctx);
			each_entry(struct perf_event, event, &ctx->event_list, event_entry) {
				if (!event->attr.enable_on_exec)
					continue;
				/* Once: a later exec leaves the event as it finds it. */
				event->attr.enable_on_exec = 0;
				if (event->state >= PERF_EVENT_STATE_INACTIVE)
					continue;
				__perf_event_mark_enabled(event);
				enabled = true;
			}
			/* Its events changed: it is a copy of its relatives no more. */
			if (enabled)
				clone_parent = unclone_ctx_locked(ctx);
			if (enabled && ctx->is_active) {
				PmuDisabled off(ctx->pmu);
				struct perf_cpu_context *cpuctx = this_cpu_ptr(&perf_cpu_ctx);
				if (n == perf_hw_context && cctx->nr_events) {
					ctx_resched(cpuctx, ctx, ctx);
				} else {
					ctx_sched_in(ctx, cpuctx, EVENT_ALL, current);
				}
			}
			raw_spin_unlock(&ctx->lock);
			raw_spin_unlock(&cctx->lock);
			local_irq_restore(flags);
		}
		if (clone_parent)
			put_ctx(clone_parent);
		/* The old program's mappings are gone: file filters wait for the new ones. */
		each_entry(struct perf_event, event, &ctx->event_list, event_entry)
			perf_event_addr_filters_exec(event);
		guard.unlock();
		perf_unpin_context(ctx);
		put_ctx(ctx);
	}
}

/*
 * The inheritance of one slot whose parent context exists; out of line, so
 * that the fork of a task without contexts (most) keeps a small frame.
 */
static noinline int perf_event_init_context(struct task_struct *child, int n)
{
	/*
	 * Pinned, the parent's context stays the parent's while it is
	 * copied: a preemption meanwhile does not exchange it for a
	 * relative's.
	 */
	struct perf_event_context *parent_ctx = perf_pin_task_context(current, n);
	if (!parent_ctx)
		return 0;
	int ret = 0;
	bool inherited_all = true;
	{
		MutexGuard guard(parent_ctx->mutex);
		each_entry(struct perf_event, leader, &parent_ctx->pinned_groups, group_entry) {
			ret = inherit_task_group(leader, parent_ctx, child, n, &inherited_all);
			if (ret)
				break;
		}
		/*
		 * The rotation reorders the flexible list under the context's lock
		 * only, which the walk does not hold: it waits until the walk is done.
		 */
		if (!ret) {
			{
				RawSpinLockIrqSave lock(parent_ctx->lock);
				parent_ctx->rotate_disable = 1;
			}
			each_entry(struct perf_event, leader, &parent_ctx->flexible_groups, group_entry) {
				ret = inherit_task_group(leader, parent_ctx, child, n, &inherited_all);
				if (ret)
					break;
			}
		}
		RawSpinLockIrqSave lock(parent_ctx->lock);
		parent_ctx->rotate_disable = 0;
		struct perf_event_context *child_ctx = child->perf_event_ctxp[n];
		if (!ret && child_ctx && inherited_all) {
			/*
			 * Every group was copied: the child's context is a clone,
			 * of the context the parent's own was cloned from, if it
			 * was, so that all relatives name one parent.
			 */
			if (parent_ctx->parent_ctx) {
				child_ctx->parent_ctx = parent_ctx->parent_ctx;
				child_ctx->parent_gen = parent_ctx->parent_gen;
			} else {
				child_ctx->parent_ctx = parent_ctx;
				child_ctx->parent_gen = parent_ctx->generation;
			}
			get_ctx(child_ctx->parent_ctx);
		}
	}
	perf_unpin_context(parent_ctx);
	put_ctx(parent_ctx);
	if (ret)
		perf_event_free_task(child);
	return ret;
}

int perf_event_init_task(struct task_struct *child)
{
	spin_lock_init(&child->perf_event_lock);
	mutex_init(&child->perf_event_mutex);
	INIT_LIST_HEAD(&child->perf_event_list);
	for (int n = 0; n < perf_nr_task_contexts; n++)
		child->perf_event_ctxp[n] = nullptr;

	for (int n = 0; n < perf_nr_task_contexts; n++) {
		/* A slot where the parent has no context has nothing to inherit. */
		if (!READ_ONCE(current->perf_event_ctxp[n]))
			continue;
		int ret = perf_event_init_context(child, n);
		if (ret)
			return ret;
	}
	return 0;
}

void perf_event_exit_task(struct task_struct *child)
{
	{
		MutexGuard guard(child->perf_event_mutex);
		each_entry_safe(struct perf_event, event, tmp, &child->perf_event_list, owner_entry) {
			list_del_init(&event->owner_entry);
			WRITE_ONCE(event->owner, nullptr);
		}
	}
	for (int n = 0; n < perf_nr_task_contexts; n++)
		perf_event_exit_ctx(child, n);
	/* Both slots are empty now: the processor's listeners only. */
	perf_event_task(child, nullptr, 0);
}

} // extern "C"

namespace {

/*
 * Takes the first event left in a context of a child that never ran out
 * of the context and of its parent's list of copies, and frees it; false
 * when none was left.
 */
bool perf_free_event(struct perf_event_context *ctx)
{
	struct perf_event *event;
	{
		RawSpinLockIrqSave lock(ctx->lock);
		if (list_empty(&ctx->event_list))
			return false;
		event = list_first_entry(&ctx->event_list, struct perf_event, event_entry);
		__perf_remove_from_context(event, this_cpu_ptr(&perf_cpu_ctx), ctx, REMOVE_FROM_GROUP);
	}
	struct perf_event *parent = event->parent;
	if (!WARN_ON_ONCE(!parent)) {
		MutexGuard guard(parent->child_mutex);
		list_del_init(&event->child_entry);
	}
	put_event(event);
	return true;
}

} // namespace

extern "C" {

/* A fork that failed: the child's inherited events go without counting anything. */
void perf_event_free_task(struct task_struct *task)
{
	for (int n = 0; n < perf_nr_task_contexts; n++) {
		struct perf_event_context *ctx = task->perf_event_ctxp[n];
		if (!ctx)
			continue;
		{
			/* Marked exited first: an install or a per-event call finds a dead context. */
			MutexGuard guard(ctx->mutex);
			{
				RawSpinLockIrqSave lock(ctx->lock);
				WRITE_ONCE(ctx->task, EXITED_TASK_MARK);
			}
			{
				SpinLockIrq tl(task->perf_event_lock);
				WRITE_ONCE(task->perf_event_ctxp[n], nullptr);
			}
			/* A parent's release may take children out meanwhile: take the first one left. */
			while (perf_free_event(ctx))
				;
		}
		put_ctx(ctx);
	}
}

void perf_event_delayed_put(struct task_struct *task)
{
	for (int n = 0; n < perf_nr_task_contexts; n++)
		WARN_ON_ONCE(task->perf_event_ctxp[n]);
}

/* prctl's switch of every event the caller opened. */
int perf_event_task_enable(void)
{
	MutexGuard guard(current->perf_event_mutex);
	each_entry(struct perf_event, event, &current->perf_event_list, owner_entry) {
		PerfCtxLock ctx_guard(event);
		perf_event_enable_locked(event);
	}
	return 0;
}

int perf_event_task_disable(void)
{
	MutexGuard guard(current->perf_event_mutex);
	each_entry(struct perf_event, event, &current->perf_event_list, owner_entry) {
		PerfCtxLock ctx_guard(event);
		perf_event_disable_locked(event);
	}
	return 0;
}

} // extern "C"

namespace {

/* Default operations of a PMU that leaves them out. */
void perf_pmu_nop_void(struct pmu *) {}
void perf_pmu_nop_txn(struct pmu *, unsigned int) {}
int perf_pmu_nop_int(struct pmu *) { return 0; }
int perf_event_idx_default(struct perf_event *) { return 0; }

/* The kind of the default transaction open on this processor. */
DEFINE_PER_CPU(unsigned int, nop_txn_flags);

/* A group's adds with the unit disabled once around them; any other kind of transaction does nothing. */
void perf_pmu_start_txn(struct pmu *pmu, unsigned int flags)
{
	__this_cpu_write(nop_txn_flags, flags);
	if (flags & ~PMU_TXN_KIND_ADD)
		return;
	perf_pmu_disable(pmu);
}

int perf_pmu_commit_txn(struct pmu *pmu)
{
	unsigned int flags = __this_cpu_read(nop_txn_flags);

	__this_cpu_write(nop_txn_flags, 0);
	if (flags & ~PMU_TXN_KIND_ADD)
		return 0;
	perf_pmu_enable(pmu);
	return 0;
}

void perf_pmu_cancel_txn(struct pmu *pmu)
{
	unsigned int flags = __this_cpu_read(nop_txn_flags);

	__this_cpu_write(nop_txn_flags, 0);
	if (flags & ~PMU_TXN_KIND_ADD)
		return;
	perf_pmu_enable(pmu);
}

} // namespace

extern "C" {

void perf_pmu_disable(struct pmu *pmu)
{
	if (!pmu->pmu_disable || !pmu->pmu_disable_count)
		return;
	int *count = this_cpu_ptr(pmu->pmu_disable_count);
	if (!(*count)++)
		pmu->pmu_disable(pmu);
}

void perf_pmu_enable(struct pmu *pmu)
{
	if (!pmu->pmu_enable || !pmu->pmu_disable_count)
		return;
	int *count = this_cpu_ptr(pmu->pmu_disable_count);
	if (!--(*count))
		pmu->pmu_enable(pmu);
}

/* The callbacks that tell samples taken in a guest (set by a hypervisor's PMU), or none. */
constinit struct perf_guest_info_callbacks *perf_guest_cbs;

int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs)
{
	WRITE_ONCE(perf_guest_cbs, cbs);
	return 0;
}

int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *)
{
	WRITE_ONCE(perf_guest_cbs, nullptr);
	return 0;
}

/* A registration that failed gives back the per-CPU state it made: the PMU's owner may go away now. */
static int perf_pmu_register_undo(struct pmu *pmu, int err)
{
	free_percpu(pmu->pmu_disable_count);
	pmu->pmu_disable_count = nullptr;
	free_percpu(pmu->sched_cb);
	pmu->sched_cb = nullptr;
	return err;
}

int perf_pmu_register(struct pmu *pmu, const char *name, int type)
{
	if (pmu->pmu_enable && !pmu->pmu_disable_count) {
		pmu->pmu_disable_count = alloc_percpu(int);
		if (!pmu->pmu_disable_count)
			return -ENOMEM;
	}
	if (pmu->sched_task && !pmu->sched_cb) {
		pmu->sched_cb = alloc_percpu(struct perf_sched_cb);
		if (!pmu->sched_cb)
			return perf_pmu_register_undo(pmu, -ENOMEM);
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct perf_sched_cb *cb = per_cpu_ptr(pmu->sched_cb, cpu);
			INIT_LIST_HEAD(&cb->sched_cb_entry);
			cb->unique_pmu = pmu;
		}
	}
	if (!pmu->hrtimer_interval_ms)
		pmu->hrtimer_interval_ms = PERF_MUX_INTERVAL_MS;
	/* All PMUs share the core's per-CPU contexts. */
	pmu->pmu_cpu_context = &perf_cpu_ctx;
	if (!pmu->start_txn) {
		if (pmu->pmu_enable) {
			pmu->start_txn = perf_pmu_start_txn;
			pmu->commit_txn = perf_pmu_commit_txn;
			pmu->cancel_txn = perf_pmu_cancel_txn;
		} else {
			pmu->start_txn = perf_pmu_nop_txn;
			pmu->commit_txn = perf_pmu_nop_int;
			pmu->cancel_txn = perf_pmu_nop_void;
		}
	}
	if (!pmu->pmu_enable) {
		pmu->pmu_enable = perf_pmu_nop_void;
		pmu->pmu_disable = perf_pmu_nop_void;
	}
	if (!pmu->event_idx)
		pmu->event_idx = perf_event_idx_default;
	MutexGuard guard(pmus_lock);
	if (name)
		pmu->name = name;
	/* A named PMU without a fixed type gets the lowest free one above the fixed types. */
	if (type < 0 && pmu->name) {
		type = idr_alloc(&pmu_idr, pmu, PERF_TYPE_MAX, 0, GFP_KERNEL);
		if (type < 0)
			return perf_pmu_register_undo(pmu, type);
	}
	pmu->type = type;
	if (pmu_bus_running) {
		int ret = pmu_dev_alloc(pmu);
		if (ret) {
			if (pmu->type >= 0 && idr_find(&pmu_idr, pmu->type) == pmu)
				idr_remove(&pmu_idr, pmu->type);
			pmu->type = -1;
			return perf_pmu_register_undo(pmu, ret);
		}
	}
	list_add_tail_rcu(&pmu->entry, &pmus);
	return 0;
}

/* Takes a PMU off the registry; its events must all be gone. */
void perf_pmu_unregister(struct pmu *pmu)
{
	{
		MutexGuard guard(pmus_lock);
		list_del_rcu(&pmu->entry);
	}
	/* Lookups run under both. */
	synchronize_srcu(&pmus_srcu);
	synchronize_rcu();
	INIT_LIST_HEAD(&pmu->entry);
	{
		MutexGuard guard(pmus_lock);
		if (pmu->type >= 0 && idr_find(&pmu_idr, pmu->type) == pmu)
			idr_remove(&pmu_idr, pmu->type);
	}
	if (pmu->dev) {
		device_del(pmu->dev);
		put_device(pmu->dev);
		pmu->dev = nullptr;
	}
	free_percpu(pmu->pmu_disable_count);
	pmu->pmu_disable_count = nullptr;
	free_percpu(pmu->sched_cb);
	pmu->sched_cb = nullptr;
}

} // extern "C"

namespace {

bool is_perf_file(const struct file *file) { return file->f_op == &perf_fops; }

} // namespace

extern struct cgroup_subsys perf_event_cgrp_subsys;

namespace {

/* Binds an event to the control group whose directory `fd` is open on; a group member must share its leader's. */
int perf_cgroup_connect(int fd, struct perf_event *event, struct perf_event *group_leader)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	struct cgroup_subsys_state *css = css_tryget_online_from_dir(f.file->f_path.dentry, &perf_event_cgrp_subsys);
	fdput(f);
	if (IS_ERR(css))
		return (int)PTR_ERR(css);
	event->cgrp = container_of(css, struct perf_cgroup, css);
	account_event_cpu(event, event->cpu);
	if (group_leader && group_leader->cgrp != event->cgrp)
		return -EINVAL; /* the reference goes with the event */
	return 0;
}

struct cgroup_subsys_state *perf_cgroup_css_alloc(struct cgroup_subsys_state *)
{
	auto *pcg = (struct perf_cgroup *)kzalloc(sizeof(struct perf_cgroup), GFP_KERNEL);
	if (!pcg)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	pcg->info = alloc_percpu(struct perf_cgroup_info);
	if (!pcg->info) {
		kfree(pcg);
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	}
	return &pcg->css;
}

void perf_cgroup_css_free(struct cgroup_subsys_state *css)
{
	struct perf_cgroup *pcg = container_of(css, struct perf_cgroup, css);
	free_percpu(pcg->info);
	kfree(pcg);
}

/* A task that moved while running here switches the processor's context to its new group at once. */
/*
 * Run where a task that moved to another control group is running: the
 * processor's control-group events switch to the task's new group.
 */
void __perf_cgroup_move(void *info)
{
	auto *task = (struct task_struct *)info;

	rcu_read_lock();
	if (task == current)
		perf_cgroup_switch(task, CGRP_SWITCH_OUT | CGRP_SWITCH_IN);
	rcu_read_unlock();
}

void perf_cgroup_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct cgroup_subsys_state *css;

	cgroup_taskset_for_each(task, css, tset) {
		if (!task_curr(task))
			continue;
		smp_call_function_single(task_cpu(task), __perf_cgroup_move, task, 1);
	}
}

/* Reads the caller's attribute record under the size rule. */
int perf_copy_attr(struct perf_event_attr __user *uattr, struct perf_event_attr *attr)
{
	u32 size;

	memset(attr, 0, sizeof(*attr));
	if (!access_ok(VERIFY_WRITE, uattr, PERF_ATTR_SIZE_VER0))
		return -EFAULT;
	int ret = get_user(size, &uattr->size);
	if (ret)
		return ret;
	if (size > PAGE_SIZE)
		goto err_size;
	if (!size)
		size = PERF_ATTR_SIZE_VER0;
	if (size < PERF_ATTR_SIZE_VER0)
		goto err_size;
	/* A newer caller's record is accepted if everything this system does not know is zero. */
	if (size > sizeof(*attr)) {
		auto *addr = (unsigned char __user *)uattr + sizeof(*attr);
		auto *end = (unsigned char __user *)uattr + size;
		for (; addr < end; addr++) {
			unsigned char val;
			ret = get_user(val, addr);
			if (ret)
				return ret;
			if (val)
				goto err_size;
		}
		size = sizeof(*attr);
	}
	if (copy_from_user(attr, uattr, size))
		return -EFAULT;
	attr->size = size;
	if (attr->__reserved_1)
		return -EINVAL;
	if (attr->sample_type & ~(PERF_SAMPLE_MAX - 1))
		return -EINVAL;
	if (attr->read_format & ~(PERF_FORMAT_MAX - 1))
		return -EINVAL;
	if (attr->sample_type & PERF_SAMPLE_BRANCH_STACK) {
		u64 mask = attr->branch_sample_type;
		if (mask & ~(PERF_SAMPLE_BRANCH_MAX - 1))
			return -EINVAL;
		if (!(mask & ~PERF_SAMPLE_BRANCH_PLM_ALL))
			return -EINVAL;
		if (!(mask & PERF_SAMPLE_BRANCH_PLM_ALL)) {
			if (!attr->exclude_kernel)
				mask |= PERF_SAMPLE_BRANCH_KERNEL;
			if (!attr->exclude_user)
				mask |= PERF_SAMPLE_BRANCH_USER;
			if (!attr->exclude_hv)
				mask |= PERF_SAMPLE_BRANCH_HV;
			attr->branch_sample_type = mask;
		}
		if ((mask & (PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_HV)) && perf_paranoid_kernel() &&
		    !perf_privileged())
			return -EACCES;
	}
	if (attr->sample_type & PERF_SAMPLE_REGS_USER) {
		ret = perf_reg_validate(attr->sample_regs_user);
		if (ret)
			return ret;
	}
	if (attr->sample_type & PERF_SAMPLE_STACK_USER) {
		if (attr->sample_stack_user >= 0xffff || (attr->sample_stack_user & 7))
			return -EINVAL;
	}
	if (attr->sample_type & PERF_SAMPLE_REGS_INTR) {
		ret = perf_reg_validate(attr->sample_regs_intr);
		if (ret)
			return ret;
	}
	return 0;

err_size:
	put_user((u32)sizeof(*attr), &uattr->size);
	return -E2BIG;
}

int event_clock_choice(struct perf_event *event, clockid_t clk_id)
{
	bool nmi_safe = true;

	switch (clk_id) {
	case CLOCK_MONOTONIC:
		event->clock = ktime_get_mono_fast_ns;
		break;
	case CLOCK_MONOTONIC_RAW:
		event->clock = ktime_get_raw_fast_ns;
		break;
	case CLOCK_REALTIME:
		event->clock = ktime_get_real_ns;
		nmi_safe = false;
		break;
	case CLOCK_BOOTTIME:
		event->clock = ktime_get_boot_ns;
		nmi_safe = false;
		break;
	case CLOCK_TAI:
		event->clock = ktime_get_tai_ns;
		nmi_safe = false;
		break;
	default:
		return -EINVAL;
	}
	if (!nmi_safe && !(event->pmu->capabilities & PERF_PMU_CAP_NO_NMI))
		return -EINVAL;
	return 0;
}

/*
 * The context a group leader is in, with a reference taken, and the
 * mutexes of it and of ctx held, the lower address first (the same
 * context once). A context being freed, or one the leader left before
 * its mutex was taken, is looked up again.
 */
struct perf_event_context *perf_event_ctx_lock_double(struct perf_event *leader, struct perf_event_context *ctx)
{
	for (;;) {
		struct perf_event_context *gctx = perf_event_ctx_get(leader);
		struct mutex *first = gctx < ctx ? &gctx->mutex : &ctx->mutex;
		struct mutex *second = gctx < ctx ? &ctx->mutex : &gctx->mutex;
		mutex_lock(first);
		if (second != first)
			mutex_lock_nested(second, SINGLE_DEPTH_NESTING);
		if (READ_ONCE(leader->ctx) == gctx)
			return gctx;
		if (second != first)
			mutex_unlock(second);
		mutex_unlock(first);
		put_ctx(gctx);
	}
}

/*
 * A software group that a hardware event joins goes over to the hardware
 * context: the leader and then each member leave the old context, and
 * once no reader of the old lists can still see them, the members and
 * then the leader (which brings its members on) are installed in ctx,
 * each as it started, off or waiting. Both mutexes are held; each event
 * moves its reference from the old context to ctx.
 */
void perf_move_group(struct perf_event *leader, struct perf_event_context *gctx, struct perf_event_context *ctx)
{
	perf_remove_from_context(leader, 0);
	put_ctx(gctx);
	each_entry(struct perf_event, sib, &leader->sibling_list, group_entry) {
		perf_remove_from_context(sib, 0);
		put_ctx(gctx);
	}
	synchronize_rcu();
	auto start_state = [](struct perf_event *e) {
		e->state = e->attr.disabled ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;
	};
	each_entry(struct perf_event, sib, &leader->sibling_list, group_entry) {
		start_state(sib);
		perf_install_in_context(ctx, sib, sib->cpu);
		get_ctx(ctx);
	}
	start_state(leader);
	perf_install_in_context(ctx, leader, leader->cpu);
	get_ctx(ctx);
}

long do_perf_event_open(struct perf_event_attr __user *attr_uptr, pid_t pid, int cpu, int group_fd,
			unsigned long flags)
{
	struct perf_event_attr attr;
	struct perf_event *group_leader = nullptr, *output_event = nullptr, *event;
	struct task_struct *task = nullptr;
	struct perf_event_context *ctx, *gctx = nullptr;
	struct fd group = { nullptr, 0 };
	struct file *event_file;
	struct pmu *ctx_pmu;
	bool move_group = false;
	int event_fd, err;

	if (flags & ~(PERF_FLAG_FD_NO_GROUP | PERF_FLAG_FD_OUTPUT | PERF_FLAG_PID_CGROUP | PERF_FLAG_FD_CLOEXEC))
		return -EINVAL;
	if (perf_paranoid_any() && !perf_privileged())
		return -EACCES;
	err = perf_copy_attr(attr_uptr, &attr);
	if (err)
		return err;
	if (!attr.exclude_kernel && perf_paranoid_kernel() && !perf_privileged())
		return -EACCES;
	if (attr.freq) {
		if (attr.sample_freq > (u64)sysctl_perf_event_sample_rate)
			return -EINVAL;
	} else if (attr.sample_period & (1ULL << 63)) {
		return -EINVAL;
	}
	if (!attr.sample_max_stack)
		attr.sample_max_stack = (u16)sysctl_perf_event_max_stack;
	if ((flags & PERF_FLAG_PID_CGROUP) && (pid == -1 || cpu == -1))
		return -EINVAL;

	event_fd = get_unused_fd_flags((flags & PERF_FLAG_FD_CLOEXEC) ? O_CLOEXEC : 0);
	if (event_fd < 0)
		return event_fd;

	if (group_fd != -1) {
		group = fdget((unsigned int)group_fd);
		if (!group.file || !is_perf_file(group.file)) {
			err = -EBADF;
			goto err_fd;
		}
		group_leader = (struct perf_event *)group.file->private_data;
		if (flags & PERF_FLAG_FD_OUTPUT)
			output_event = group_leader;
		if (flags & PERF_FLAG_FD_NO_GROUP)
			group_leader = nullptr;
	}
	if (pid != -1 && !(flags & PERF_FLAG_PID_CGROUP)) {
		rcu_read_lock();
		task = pid ? find_task_by_vpid(pid) : current;
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		if (!task) {
			err = -ESRCH;
			goto err_group_fd;
		}
	}
	if (task && group_leader && group_leader->attr.inherit != attr.inherit) {
		err = -EINVAL;
		goto err_task;
	}
	get_online_cpus();
	if (task) {
		err = mutex_lock_interruptible(&task->signal->cred_guard_mutex);
		if (err)
			goto err_cpus;
		if (!ptrace_may_access(task, PTRACE_MODE_READ_REALCREDS)) {
			err = -EACCES;
			goto err_cred;
		}
	}
	event = perf_event_alloc(&attr, cpu, task, group_leader, nullptr, nullptr, nullptr);
	if (IS_ERR(event)) {
		err = (int)PTR_ERR(event);
		goto err_cred;
	}
	/* What the caller asked for decides: a driver may give a counting event a period of its own. */
	if (attr.sample_period && (event->pmu->capabilities & PERF_PMU_CAP_NO_INTERRUPT)) {
		err = -EOPNOTSUPP;
		goto err_alloc;
	}
	/* With PERF_FLAG_PID_CGROUP the pid is the descriptor of the control group's directory. */
	if (int cgroup_fd = (flags & PERF_FLAG_PID_CGROUP) ? pid : -1; cgroup_fd != -1) {
		err = perf_cgroup_connect(cgroup_fd, event, group_leader);
		if (err)
			goto err_alloc;
	}
	if (attr.use_clockid) {
		err = event_clock_choice(event, attr.clockid);
		if (err)
			goto err_alloc;
	}
	ctx_pmu = event->pmu;
	if (group_leader) {
		bool sw = event->event_caps & PERF_EV_CAP_SOFTWARE;
		if (sw != (bool)(group_leader->event_caps & PERF_EV_CAP_SOFTWARE)) {
			/*
			 * A software event joins a hardware group in its context
			 * (it never waits for a counter); a hardware event makes
			 * a group of software events wait for counters: the
			 * whole group goes over to the hardware context.
			 */
			if (sw)
				ctx_pmu = group_leader->pmu;
			else if (is_software_group(group_leader))
				move_group = true;
		} else if (sw) {
			/* A software group that went over to the hardware context takes more software members there. */
			rcu_read_lock();
			ctx_pmu = READ_ONCE(group_leader->ctx)->pmu;
			rcu_read_unlock();
		}
	}
	ctx = find_get_context(ctx_pmu, task, event);
	if (IS_ERR(ctx)) {
		err = (int)PTR_ERR(ctx);
		goto err_alloc;
	}
	/* An exclusive unit's event has the hardware to itself: it joins no group. */
	if (group_leader && is_exclusive_pmu(event->pmu)) {
		err = -EBUSY;
		goto err_context;
	}
	if (group_leader) {
		err = -EINVAL;
		if (group_leader->group_leader != group_leader)
			goto err_context;
		if (group_leader->clock != event->clock)
			goto err_context;
		if (group_leader->cpu != event->cpu)
			goto err_context;
		/*
		 * The same task's, or the same processor's. The leader's context
		 * is read under RCU: a group moved meanwhile frees its old one.
		 */
		rcu_read_lock();
		bool other_target = READ_ONCE(group_leader->ctx)->task != ctx->task;
		rcu_read_unlock();
		if (other_target)
			goto err_context;
		if (group_leader->ctx != ctx && !move_group)
			goto err_context;
		if (attr.pinned || attr.exclusive)
			goto err_context;
	}
	if (output_event) {
		err = perf_event_set_output_ctx(event, ctx, output_event);
		if (err)
			goto err_context;
	}
	event_file = anon_inode_getfile("[perf_event]", &perf_fops, event,
					O_RDWR | ((flags & PERF_FLAG_FD_CLOEXEC) ? O_CLOEXEC : 0));
	if (IS_ERR(event_file)) {
		err = (int)PTR_ERR(event_file);
		goto err_context;
	}
	event->filp = event_file;

	if (move_group) {
		gctx = perf_event_ctx_lock_double(group_leader, ctx);
		if (gctx->task == EXITED_TASK_MARK) {
			err = -ESRCH;
			goto err_locked;
		}
		/*
		 * Another member joined first: a group no longer of software
		 * events only is where it belongs if that is here, and
		 * joins nothing elsewhere. In the same context nothing moves.
		 */
		if (!is_software_group(group_leader) && gctx != ctx) {
			err = -EINVAL;
			goto err_locked;
		}
		if (gctx == ctx) {
			put_ctx(gctx);
			gctx = nullptr;
			move_group = false;
		}
	} else {
		mutex_lock(&ctx->mutex);
	}
	if (ctx->task == EXITED_TASK_MARK) {
		err = -ESRCH;
		goto err_locked;
	}
	/* The leader's group may have moved meanwhile: a member goes where its leader is. */
	if (group_leader && !move_group && group_leader->ctx != ctx) {
		err = -EINVAL;
		goto err_locked;
	}
	if (!exclusive_event_installable(event, ctx)) {
		/* An exclusive unit's event joins no group, so none moves. */
		WARN_ON_ONCE(move_group);
		err = -EBUSY;
		goto err_locked;
	}
	{
		unsigned int read_size = perf_event__read_size(event, group_leader ? group_leader->nr_siblings + 1 : 0);
		unsigned int header_size = __perf_event_header_size(event, 0);
		unsigned int id_size = perf_event__id_header_size(event);
		if (read_size + header_size + id_size + sizeof(struct perf_event_header) >= 16 * 1024) {
			err = -E2BIG;
			goto err_locked;
		}
	}
	if (move_group)
		perf_move_group(group_leader, gctx, ctx);
	/* The event now belongs to its file. */
	event->owner = current;
	/* A new event makes a context differ from its relatives: it was uncloned when it was found. */
	WARN_ON_ONCE(ctx->parent_ctx);
	perf_install_in_context(ctx, event, event->cpu);
	perf_unpin_context(ctx);
	perf_event__header_size(event);
	if (group_leader) {
		perf_event__header_size(group_leader);
		each_entry(struct perf_event, sib, &group_leader->sibling_list, group_entry)
			perf_event__header_size(sib);
	}
	if (move_group) {
		mutex_unlock(&gctx->mutex);
		/* The moved events hold ctx now: the last reference on the old context goes. */
		put_ctx(gctx);
	}
	mutex_unlock(&ctx->mutex);
	if (task) {
		mutex_unlock(&task->signal->cred_guard_mutex);
		put_task_struct(task);
	}
	put_online_cpus();
	{
		MutexGuard guard(current->perf_event_mutex);
		list_add_tail(&event->owner_entry, &current->perf_event_list);
	}
	fdput(group);
	fd_install((unsigned int)event_fd, event_file);
	return event_fd;

err_locked:
	if (move_group) {
		if (gctx != ctx)
			mutex_unlock(&gctx->mutex);
		put_ctx(gctx);
	}
	mutex_unlock(&ctx->mutex);
	perf_unpin_context(ctx);
	/* Releasing the file frees the event, which holds the context reference. */
	event->ctx = ctx;
	fput(event_file);
	ctx = nullptr;
	event = nullptr;
	goto err_cred;
err_context:
	perf_unpin_context(ctx);
	put_ctx(ctx);
err_alloc:
	if (event)
		_free_event(event);
err_cred:
	if (task)
		mutex_unlock(&task->signal->cred_guard_mutex);
err_cpus:
	put_online_cpus();
err_task:
	if (task)
		put_task_struct(task);
err_group_fd:
	fdput(group);
err_fd:
	put_unused_fd((unsigned int)event_fd);
	return err;
}

constinit int perf_zero = 0, perf_one = 1, perf_hundred = 100, perf_int_max = INT_MAX, perf_stack_max = 655360, perf_contexts_max = 1000;
constinit int perf_paranoid_min = -1;

constinit struct ctl_table perf_sysctls[] = {
	{ .procname = "perf_event_paranoid", .data = &sysctl_perf_event_paranoid, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &perf_paranoid_min,
	  .extra2 = &perf_int_max },
	{ .procname = "perf_event_mlock_kb", .data = &sysctl_perf_event_mlock, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &perf_zero, .extra2 = &perf_int_max },
	{ .procname = "perf_event_max_sample_rate", .data = &sysctl_perf_event_sample_rate,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = perf_proc_update_handler, .extra1 = &perf_one,
	  .extra2 = &perf_int_max },
	{ .procname = "perf_cpu_time_max_percent", .data = &sysctl_perf_cpu_time_max_percent,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = perf_cpu_time_max_percent_handler,
	  .extra1 = &perf_zero, .extra2 = &perf_hundred },
	{ .procname = "perf_event_max_stack", .data = &sysctl_perf_event_max_stack, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = perf_event_max_stack_handler, .extra1 = &perf_zero,
	  .extra2 = &perf_stack_max },
	{ .procname = "perf_event_max_contexts_per_stack", .data = &sysctl_perf_event_max_contexts_per_stack,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = perf_event_max_stack_handler, .extra1 = &perf_zero,
	  .extra2 = &perf_contexts_max },
	{},
};

int __init perf_event_sysctl_init(void)
{
	register_sysctl("kernel", perf_sysctls);
	return 0;
}
core_initcall(perf_event_sysctl_init);

} // namespace

struct cgroup_subsys perf_event_cgrp_subsys = [] {
	struct cgroup_subsys ss = {};
	ss.css_alloc = perf_cgroup_css_alloc;
	ss.css_free = perf_cgroup_css_free;
	ss.attach = perf_cgroup_attach;
	/* Counting below a group is whole in either hierarchy. */
	ss.implicit_on_dfl = true;
	return ss;
}();

SYSCALL_DEFINE5(perf_event_open, struct perf_event_attr __user *, attr_uptr, pid_t, pid, int, cpu, int, group_fd,
		unsigned long, flags)
{
	return do_perf_event_open(attr_uptr, pid, cpu, group_fd, flags);
}

extern "C" void __init perf_event_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct perf_cpu_context *cpuctx = per_cpu_ptr(&perf_cpu_ctx, cpu);
		INIT_LIST_HEAD(per_cpu_ptr(&sched_cb_list, cpu));
		mutex_init(&per_cpu_ptr(&swevent_htable, cpu)->hlist_mutex);
		INIT_LIST_HEAD(per_cpu_ptr(&active_ctx_list, cpu));
		raw_spin_lock_init(&per_cpu_ptr(&pmu_sb_events, cpu)->lock);
		INIT_LIST_HEAD(&per_cpu_ptr(&pmu_sb_events, cpu)->list);
		atomic_set(per_cpu_ptr(&perf_cgroup_events, cpu), 0);
		__perf_event_init_context(&cpuctx->ctx);
		cpuctx->ctx.pmu = &perf_swevent;
		raw_spin_lock_init(&cpuctx->hrtimer_lock);
		hrtimer_init(&cpuctx->mux_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		cpuctx->mux_timer.function = perf_mux_hrtimer_handler;
		cpuctx->mux_timer.irqsafe = 1;
		cpuctx->hrtimer_interval = PERF_MUX_INTERVAL_MS * NSEC_PER_MSEC;
		/* A processor's context is always scheduled in: its events count whatever runs there. */
		cpuctx->ctx.is_active = 1;
		cpuctx->ctx.oncpu = (int)cpu;
		cpuctx->ctx.timestamp = perf_clock();
	}
	init_irq_work(&perf_duration_work, perf_duration_warn);
	perf_pmu_register(&perf_swevent, "software", PERF_TYPE_SOFTWARE);
	perf_pmu_register(&perf_cpu_clock, nullptr, -1);
	perf_pmu_register(&perf_task_clock, nullptr, -1);
	perf_pmu_register(&perf_tracepoint, "tracepoint", PERF_TYPE_TRACEPOINT);
	perf_uprobe.attr_groups = uprobe_attr_groups;
	perf_pmu_register(&perf_uprobe, "uprobe", -1);
}

/* ---- Processors going away ---- */

namespace {

/* Run on a processor going offline: its context's events leave it, each group taken apart. */
int __perf_event_exit_context(void *info)
{
	auto *ctx = (struct perf_event_context *)info;
	struct perf_cpu_context *cpuctx = container_of(ctx, struct perf_cpu_context, ctx);

	raw_spin_lock(&ctx->lock);
	while (!list_empty(&ctx->event_list)) {
		struct perf_event *event = list_first_entry(&ctx->event_list, struct perf_event, event_entry);
		__perf_remove_from_context(event, cpuctx, ctx, REMOVE_FROM_GROUP);
	}
	raw_spin_unlock(&ctx->lock);
	return 0;
}

void perf_event_exit_cpu_context(int cpu)
{
	struct perf_event_context *ctx = &per_cpu_ptr(&perf_cpu_ctx, cpu)->ctx;

	MutexGuard guard(ctx->mutex);
	cpu_function_call(cpu, __perf_event_exit_context, ctx);
	per_cpu_ptr(&perf_cpu_ctx, cpu)->online = 0;
}

int perf_event_init_cpu(unsigned int cpu)
{
	struct perf_cpu_context *cpuctx = per_cpu_ptr(&perf_cpu_ctx, cpu);
	/* Software events exist: the processor coming up gets its table for them. */
	struct swevent_htable *swhash = per_cpu_ptr(&swevent_htable, cpu);
	{
		MutexGuard guard(swhash->hlist_mutex);
		if (swhash->hlist_refcount > 0 && !swhash->swevent_hlist) {
			auto *hlist = (struct swevent_hlist *)kzalloc(sizeof(struct swevent_hlist), GFP_KERNEL);
			if (!hlist)
				return -ENOMEM;
			rcu_assign_pointer(swhash->swevent_hlist, hlist);
		}
	}
	MutexGuard guard(cpuctx->ctx.mutex);
	cpuctx->online = 1;
	return 0;
}

int perf_event_exit_cpu(unsigned int cpu)
{
	perf_event_exit_cpu_context((int)cpu);
	return 0;
}

/* Counters stop before the machine restarts. */
int perf_reboot(struct notifier_block *, unsigned long, void *)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		perf_event_exit_cpu_context((int)cpu);
	return NOTIFIER_RESULT_OK;
}

constinit struct notifier_block perf_reboot_notifier = { .notifier_call = perf_reboot, .priority = INT_MIN };

int __init perf_event_cpu_life_init(void)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		per_cpu_ptr(&perf_cpu_ctx, cpu)->online = 1;
	register_reboot_notifier(&perf_reboot_notifier);
	return cpuhp_setup_state_nocalls(CPUHP_AP_PERF_ONLINE, "perf:online", perf_event_init_cpu, perf_event_exit_cpu);
}
early_initcall(perf_event_cpu_life_init);

} // namespace

/* ---- BPF programs on events, and events in BPF perf-event arrays ---- */

extern "C" {

struct file *perf_event_get(unsigned int fd)
{
	struct file *file = fget(fd);

	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != &perf_fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EBADF);
	}
	return file;
}

const struct perf_event_attr *perf_event_attrs(struct perf_event *event)
{
	if (!event)
		return (const struct perf_event_attr *)ERR_PTR(-EINVAL);
	return &event->attr;
}

/* The count of an event active on this processor, read here with interrupts off. */
u64 perf_event_read_local(struct perf_event *event)
{
	unsigned long flags;

	local_irq_save(flags);
	if (event->oncpu == smp_processor_id() && event->state == PERF_EVENT_STATE_ACTIVE)
		event->pmu->read(event);
	u64 val = (u64)atomic64_read(&event->count);
	local_irq_restore(flags);
	return val;
}

void bpf_overflow_handler(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	struct bpf_perf_event_data_kern ctx = { regs, data };
	struct bpf_prog *prog = READ_ONCE(event->prog);
	unsigned int ret = 0;

	preempt_disable();
	this_cpu_inc(bpf_prog_active);
	if (prog && this_cpu_read(bpf_prog_active) == 1) {
		rcu_read_lock();
		ret = bpf_prog_run(prog, &ctx);
		rcu_read_unlock();
	}
	this_cpu_dec(bpf_prog_active);
	preempt_enable();
	if (ret)
		event->orig_overflow_handler(event, data, regs);
}

/*
 * PERF_CMD_SET_BPF: a tracepoint event (a kprobe event included)
 * takes a program on its trace event; a hardware or software event takes a
 * perf-event program in front of its overflow handler.
 */
int perf_event_set_bpf_prog(struct perf_event *event, u32 prog_fd)
{
	if (event->attr.type == PERF_TYPE_HARDWARE || event->attr.type == PERF_TYPE_SOFTWARE) {
		if (event->prog)
			return -EEXIST;
		struct bpf_prog *prog = bpf_prog_get_type(prog_fd, BPF_PROG_TYPE_PERF_EVENT);
		if (IS_ERR(prog))
			return (int)PTR_ERR(prog);
		event->orig_overflow_handler = READ_ONCE(event->overflow_handler);
		WRITE_ONCE(event->prog, prog);
		/* An overflow that sees the new handler sees its program and the handler it replaced. */
		smp_wmb();
		WRITE_ONCE(event->overflow_handler, bpf_overflow_handler);
		return 0;
	}
	if (event->attr.type != PERF_TYPE_TRACEPOINT)
		return -EINVAL;
	if (event->prog)
		return -EEXIST;
	struct bpf_prog *prog = bpf_prog_get(prog_fd);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int err = perf_trace_attach_bpf((int)event->attr.config, prog, event);
	if (err) {
		bpf_prog_put(prog);
		return err;
	}
	event->prog = prog;
	return 0;
}

/* Before the event goes: no probe or overflow runs the program once this returns. */
void perf_event_free_bpf_prog(struct perf_event *event)
{
	struct bpf_prog *prog = event->prog;

	if (!prog)
		return;
	if (event->attr.type == PERF_TYPE_TRACEPOINT)
		perf_trace_detach_bpf((int)event->attr.config, prog, event);
	else
		WRITE_ONCE(event->overflow_handler, event->orig_overflow_handler);
	/* Probes and overflows run with preemption off: any still running the program are done after this. */
	synchronize_sched();
	WRITE_ONCE(event->prog, nullptr);
	bpf_prog_put(prog);
}

} // extern "C"
