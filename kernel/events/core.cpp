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
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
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
#include <varno/uaccess.h>
#include <asm/irq_regs.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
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
constinit int sysctl_perf_event_max_sample_rate = 100000;
constinit int sysctl_perf_event_max_stack = 127;
constinit int sysctl_perf_event_mlock = 512 + (PAGE_SIZE / 1024);
}

extern "C" const struct file_operations perf_fops;

namespace {

constinit LIST_HEAD(pmus);
constinit DEFINE_MUTEX(pmus_lock);
/* Guards every task's list of the events it opened. */
constinit DEFINE_MUTEX(perf_owner_mutex);
constinit atomic64_t perf_event_id = { 0 };
DEFINE_PER_CPU(struct perf_cpu_context, perf_cpu_ctx);
/* Per processor and execution level: set while perf handles an event there. */
DEFINE_PER_CPU(int[4], perf_recursion);

constexpr int PERF_MAX_PAGES_SHIFT = 16;
constexpr u64 MIN_CLOCK_PERIOD_NS = 10000;

bool perf_privileged(void) { return capable(CAP_SYS_ADMIN); }
bool perf_paranoid_any(void) { return sysctl_perf_event_paranoid > 2; }
bool perf_paranoid_kernel(void) { return sysctl_perf_event_paranoid > 1; }
bool perf_paranoid_cpu(void) { return sysctl_perf_event_paranoid > 0; }

u64 perf_clock(void) { return local_clock(); }

/* ---- Contexts ---- */

void get_ctx(struct perf_event_context *ctx) { atomic_inc(&ctx->refcount); }

void free_ctx(struct rcu_head *head)
{
	kfree(container_of(head, struct perf_event_context, rcu_head));
}

void put_ctx(struct perf_event_context *ctx)
{
	if (atomic_dec_and_test(&ctx->refcount))
		call_rcu(&ctx->rcu_head, free_ctx);
}

void init_ctx(struct perf_event_context *ctx, struct pmu *pmu, struct task_struct *task)
{
	raw_spin_lock_init(&ctx->lock);
	mutex_init(&ctx->mutex);
	INIT_LIST_HEAD(&ctx->group_list);
	INIT_LIST_HEAD(&ctx->event_list);
	atomic_set(&ctx->refcount, 1);
	ctx->pmu = pmu;
	ctx->task = task;
	ctx->oncpu = -1;
}

struct perf_event_context *alloc_ctx(struct pmu *pmu, struct task_struct *task)
{
	auto *ctx = (struct perf_event_context *)kzalloc(sizeof(struct perf_event_context), GFP_KERNEL);

	if (ctx)
		init_ctx(ctx, pmu, task);
	return ctx;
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
}

/* Enabled time runs while the event is enabled and its context scheduled in; running time while it counts. */
void update_event_time_locked(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	u64 delta = ctx->time - event->tstamp;

	lockdep_assert_held(&ctx->lock);
	if (event->state >= PERF_EVENT_STATE_INACTIVE)
		event->total_time_enabled += delta;
	if (event->state == PERF_EVENT_STATE_ACTIVE)
		event->total_time_running += delta;
	event->tstamp = ctx->time;
}

bool event_filter_match(const struct perf_event *event)
{
	return event->cpu == -1 || event->cpu == smp_processor_id();
}

void event_sched_out_locked(struct perf_event *event)
{
	if (event->state != PERF_EVENT_STATE_ACTIVE)
		return;
	update_event_time_locked(event);
	event->pmu->del(event, 0);
	event->state = PERF_EVENT_STATE_INACTIVE;
	event->oncpu = -1;
	event->ctx->nr_active--;
}

void event_sched_in_locked(struct perf_event *event)
{
	if (event->state != PERF_EVENT_STATE_INACTIVE || !event_filter_match(event))
		return;
	update_event_time_locked(event);
	event->state = PERF_EVENT_STATE_ACTIVE;
	event->oncpu = smp_processor_id();
	if (event->pmu->add(event, PERF_EF_START)) {
		event->state = PERF_EVENT_STATE_INACTIVE;
		event->oncpu = -1;
		return;
	}
	event->ctx->nr_active++;
}

void group_sched_out_locked(struct perf_event *leader)
{
	event_sched_out_locked(leader);
	each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
		event_sched_out_locked(sib);
}

void group_sched_in_locked(struct perf_event *leader)
{
	if (leader->state != PERF_EVENT_STATE_INACTIVE)
		return;
	event_sched_in_locked(leader);
	if (leader->state != PERF_EVENT_STATE_ACTIVE)
		return;
	each_entry(struct perf_event, sib, &leader->sibling_list, group_entry)
		event_sched_in_locked(sib);
}

void ctx_sched_in_locked(struct perf_event_context *ctx)
{
	each_entry(struct perf_event, leader, &ctx->group_list, group_entry)
		group_sched_in_locked(leader);
}

void ctx_sched_out_locked(struct perf_event_context *ctx)
{
	each_entry(struct perf_event, leader, &ctx->group_list, group_entry)
		group_sched_out_locked(leader);
}

/* Brings every event's times up to the context's time (before a state change of many). */
void update_all_times_locked(struct perf_event_context *ctx)
{
	update_context_time_locked(ctx);
	each_entry(struct perf_event, event, &ctx->event_list, event_entry)
		update_event_time_locked(event);
}

void add_event_to_ctx_locked(struct perf_event *event, struct perf_event_context *ctx)
{
	lockdep_assert_held(&ctx->lock);
	event->tstamp = ctx->time;
	list_add_tail(&event->event_entry, &ctx->event_list);
	if (event->group_leader == event) {
		list_add_tail(&event->group_entry, &ctx->group_list);
	} else {
		list_add_tail(&event->group_entry, &event->group_leader->sibling_list);
		event->group_leader->nr_siblings++;
	}
	ctx->nr_events++;
}

/* Takes an event out of its context; its siblings become groups of their own. */
void remove_event_locked(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;

	if (list_empty(&event->event_entry))
		return;
	update_context_time_locked(ctx);
	if (event->group_leader == event)
		group_sched_out_locked(event);
	else
		event_sched_out_locked(event);
	update_event_time_locked(event);
	list_del_init(&event->event_entry);
	ctx->nr_events--;
	if (event->group_leader != event) {
		list_del_init(&event->group_entry);
		event->group_leader->nr_siblings--;
		return;
	}
	list_del_init(&event->group_entry);
	each_entry_safe(struct perf_event, sib, tmp, &event->sibling_list, group_entry) {
		list_move_tail(&sib->group_entry, &ctx->group_list);
		sib->group_leader = sib;
		if (sib->state == PERF_EVENT_STATE_INACTIVE && ctx->is_active)
			group_sched_in_locked(sib);
	}
	event->nr_siblings = 0;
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

/* Brings an event's count and times up to date. */
void perf_event_read_one(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;
	unsigned long flags;

	if (!ctx)
		return;
	raw_spin_lock_irqsave(&ctx->lock, flags);
	update_context_time_locked(ctx);
	if (event->state == PERF_EVENT_STATE_ACTIVE)
		event->pmu->read(event);
	if (!list_empty(&event->event_entry))
		update_event_time_locked(event);
	raw_spin_unlock_irqrestore(&ctx->lock, flags);
}

u64 primary_event_id(const struct perf_event *event)
{
	return event->parent ? event->parent->id : event->id;
}

/* ---- The sample record ---- */

unsigned int compute_read_size(const struct perf_event *event, int nr_siblings)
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

unsigned int compute_header_size(const struct perf_event *event, unsigned int read_size)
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

unsigned int compute_id_header_size(const struct perf_event *event)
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

void perf_event_header_sizes(struct perf_event *event)
{
	struct perf_event *leader = event->group_leader;

	event->read_size = (u16)compute_read_size(event, leader->nr_siblings);
	event->header_size = (u16)compute_header_size(event, event->read_size);
	event->id_header_size = (u16)compute_id_header_size(event);
}

void fill_id_fields(struct perf_sample_data *data, struct perf_event *event)
{
	u64 st = event->attr.sample_type;

	data->type = st;
	if (st & PERF_SAMPLE_TID) {
		data->tid_entry.pid = (u32)task_tgid_vnr(current);
		data->tid_entry.tid = (u32)task_pid_vnr(current);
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

/* Values of one event for a read record, with its context's lock held (samples) or not. */
void read_values_locked(struct perf_event *event, u64 *enabled, u64 *running)
{
	struct perf_event_context *ctx = event->ctx;

	update_context_time_locked(ctx);
	if (event->state == PERF_EVENT_STATE_ACTIVE)
		event->pmu->read(event);
	update_event_time_locked(event);
	*enabled = event->total_time_enabled + event->child_total_time_enabled;
	*running = event->total_time_running + event->child_total_time_running;
}

void output_read(struct perf_output_handle *handle, struct perf_event *event)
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

u32 raw_total_size(const struct perf_sample_data *data)
{
	if (!data->raw)
		return 2 * sizeof(u32);
	return (data->raw->size + (u32)sizeof(u32) + 7) & ~7U;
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

u64 perf_swevent_set_period(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	u64 period = hwc->last_period;

	hwc->last_period = hwc->sample_period;
	if (hwc->period_left < 0)
		return 0;
	u64 nr = (period + (u64)hwc->period_left) / period;
	hwc->period_left -= (s64)(nr * period);
	return nr;
}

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
	hwc->period_left += (s64)nr;
	if (hwc->period_left < 0)
		return;
	perf_swevent_overflow(event, 0, data, regs);
}

void swevent_ctx_event_locked(struct perf_event_context *ctx, u32 event_id, u64 nr,
			      struct perf_sample_data *data, struct pt_regs *regs)
{
	each_entry(struct perf_event, event, &ctx->event_list, event_entry) {
		if (event->state != PERF_EVENT_STATE_ACTIVE || event->attr.type != PERF_TYPE_SOFTWARE ||
		    event->attr.config != event_id || perf_exclude_event(event, regs))
			continue;
		perf_swevent_event(event, nr, data, regs);
	}
}

void swevent_ctx_event(struct perf_event_context *ctx, u32 event_id, u64 nr, struct perf_sample_data *data,
		       struct pt_regs *regs)
{
	unsigned long flags;

	if (!ctx)
		return;
	raw_spin_lock_irqsave(&ctx->lock, flags);
	if (ctx->is_active)
		swevent_ctx_event_locked(ctx, event_id, nr, data, regs);
	raw_spin_unlock_irqrestore(&ctx->lock, flags);
}

int perf_swevent_init(struct perf_event *event)
{
	u64 id = event->attr.config;

	if (event->attr.type != PERF_TYPE_SOFTWARE)
		return -ENOENT;
	if (id == PERF_COUNT_SW_CPU_CLOCK || id == PERF_COUNT_SW_TASK_CLOCK || id >= PERF_COUNT_SW_MAX)
		return -ENOENT;
	if (!event->parent) {
		atomic_inc((atomic_t *)&perf_swevent_enabled[id]);
		event->destroy = [](struct perf_event *e) {
			atomic_dec((atomic_t *)&perf_swevent_enabled[e->attr.config]);
		};
	}
	return 0;
}

int perf_swevent_add(struct perf_event *event, int flags)
{
	struct hw_perf_event *hwc = &event->hw;

	if (hwc->sample_period) {
		hwc->last_period = hwc->sample_period;
		perf_swevent_set_period(event);
	}
	hwc->state = (flags & PERF_EF_START) ? 0 : PERF_HES_STOPPED;
	return 0;
}

void perf_swevent_del(struct perf_event *, int) {}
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
	if (flags & PERF_EF_START)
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
	if (flags & PERF_EF_START)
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

void tp_perf_event_destroy(struct perf_event *event)
{
	perf_trace_event_reg((int)event->attr.config, false);
}

int perf_tp_event_init(struct perf_event *event)
{
	if (event->attr.type != PERF_TYPE_TRACEPOINT)
		return -ENOENT;
	if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
		return -EOPNOTSUPP;
	/* The raw record shows kernel data: only at the lowest paranoia level or to the privileged. */
	if ((event->attr.sample_type & PERF_SAMPLE_RAW) && sysctl_perf_event_paranoid > -1 && !perf_privileged())
		return -EPERM;
	int ret = perf_trace_event_reg((int)event->attr.config, true);
	if (ret)
		return ret;
	event->destroy = tp_perf_event_destroy;
	return 0;
}

constinit struct pmu perf_tracepoint = {
	.entry = LIST_HEAD_INIT(perf_tracepoint.entry),
	.dev = nullptr,
	.name = "tracepoint",
	.type = PERF_TYPE_TRACEPOINT,
	.capabilities = 0,
	.task_ctx_nr = perf_sw_context,
	.event_init = perf_tp_event_init,
	.add = perf_swevent_add,
	.del = perf_swevent_del,
	.start = perf_swevent_start,
	.stop = perf_swevent_stop,
	.read = perf_swevent_read,
};

void tp_ctx_event(struct perf_event_context *ctx, int type, u64 count, struct perf_sample_data *data,
		  struct pt_regs *regs)
{
	unsigned long flags;

	if (!ctx)
		return;
	raw_spin_lock_irqsave(&ctx->lock, flags);
	if (ctx->is_active) {
		each_entry(struct perf_event, event, &ctx->event_list, event_entry) {
			if (event->state != PERF_EVENT_STATE_ACTIVE || event->attr.type != PERF_TYPE_TRACEPOINT ||
			    event->attr.config != (u64)type || (event->hw.state & PERF_HES_STOPPED) ||
			    event->attr.exclude_kernel)
				continue;
			perf_swevent_event(event, count, data, regs);
		}
	}
	raw_spin_unlock_irqrestore(&ctx->lock, flags);
}

/* ---- The event_source bus: one device per named PMU, with its type number ---- */

ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	auto *pmu = (struct pmu *)dev_get_drvdata(dev);
	return snprintf(buf, PAGE_SIZE, "%d\n", pmu->type);
}

constinit struct device_attribute dev_attr_type = __ATTR(type, 0444, type_show, nullptr);
constinit struct attribute *pmu_dev_attrs[] = { &dev_attr_type.attr, nullptr };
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

int pmu_dev_alloc_locked(struct pmu *pmu)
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
	int ret = dev_set_name(dev, "%s", pmu->name);
	if (!ret)
		ret = device_add(dev);
	if (ret) {
		put_device(dev);
		return ret;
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
		ret = pmu_dev_alloc_locked(pmu);
		if (ret)
			pr_warn("perf: failed to add the device of PMU %s: %d\n", pmu->name, ret);
	}
	pmu_bus_running = true;
	return 0;
}
device_initcall(perf_event_sysfs_init);

/* ---- Event allocation ---- */

void perf_pending_event(struct irq_work *entry);

int perf_init_event(struct perf_event *event)
{
	MutexGuard guard(pmus_lock);
	int ret = -ENOENT;

	/* The PMU registered under the type asks first; then every PMU is asked. */
	each_entry(struct pmu, pmu, &pmus, entry) {
		if (pmu->type != (int)event->attr.type)
			continue;
		event->pmu = pmu;
		ret = pmu->event_init(event);
		if (ret != -ENOENT)
			goto out;
	}
	each_entry(struct pmu, pmu, &pmus, entry) {
		if (pmu->type == (int)event->attr.type)
			continue;
		event->pmu = pmu;
		ret = pmu->event_init(event);
		if (ret != -ENOENT)
			goto out;
	}
out:
	if (ret)
		event->pmu = nullptr;
	return ret;
}

/* Sample fields that are not built yet (call chains, branch stacks, register and stack dumps). */
constexpr u64 SAMPLE_UNBUILT = PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_BRANCH_STACK | PERF_SAMPLE_REGS_USER |
			       PERF_SAMPLE_STACK_USER | PERF_SAMPLE_REGS_INTR;

struct perf_event *perf_event_alloc(struct perf_event_attr *attr, int cpu, struct task_struct *task,
				    struct perf_event *group_leader, struct perf_event *parent_event,
				    perf_overflow_handler_t overflow_handler, void *context)
{
	if ((unsigned int)cpu >= nr_cpu_ids) {
		if (!task || cpu != -1)
			return (struct perf_event *)ERR_PTR(-EINVAL);
	}
	/* FIXME: call chains, branch stacks, register and stack dumps come with their samplers. */
	if (attr->sample_type & SAMPLE_UNBUILT)
		return (struct perf_event *)ERR_PTR(-EOPNOTSUPP);
	if (attr->write_backward)
		return (struct perf_event *)ERR_PTR(-EOPNOTSUPP);

	auto *event = (struct perf_event *)kzalloc(sizeof(struct perf_event), GFP_KERNEL);
	if (!event)
		return (struct perf_event *)ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&event->event_entry);
	INIT_LIST_HEAD(&event->group_entry);
	INIT_LIST_HEAD(&event->sibling_list);
	INIT_LIST_HEAD(&event->child_list);
	INIT_LIST_HEAD(&event->child_entry);
	INIT_LIST_HEAD(&event->owner_entry);
	INIT_LIST_HEAD(&event->rb_entry);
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
	event->overflow_handler = overflow_handler ? overflow_handler : perf_event_output;
	event->overflow_handler_context = context;

	struct hw_perf_event *hwc = &event->hw;
	hwc->sample_period = attr->freq ? 1 : attr->sample_period;
	hwc->last_period = hwc->sample_period;
	hwc->period_left = (s64)hwc->sample_period;
	if (!attr->sample_period && !attr->freq)
		hwc->sample_period = 0;
	hwc->state = PERF_HES_STOPPED;

	int err = perf_init_event(event);
	if (err) {
		kfree(event);
		return (struct perf_event *)ERR_PTR(err);
	}
	/* The clock's timer set-up may have turned a frequency into a period. */
	if (event->attr.freq)
		hwc->sample_period = attr->sample_freq ? 1 : 0;
	return event;
}

void free_event_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct perf_event, rcu_head));
}

void free_event(struct perf_event *event)
{
	irq_work_sync(&event->pending);
	if (event->rb) {
		struct perf_buffer *rb = event->rb;
		ring_buffer_attach(event, nullptr);
		ring_buffer_put(rb);
	}
	if (event->destroy)
		event->destroy(event);
	if (event->ctx)
		put_ctx(event->ctx);
	call_rcu(&event->rcu_head, free_event_rcu);
}

void put_event(struct perf_event *event);

void put_event(struct perf_event *event)
{
	if (!atomic_dec_and_test(&event->refcount))
		return;
	struct perf_event *parent = event->parent;
	free_event(event);
	if (parent)
		put_event(parent);
}

/* ---- Contexts of a target ---- */

struct perf_event_context *find_get_context(struct pmu *pmu, struct task_struct *task, struct perf_event *event)
{
	if (!task) {
		if (perf_paranoid_cpu() && !perf_privileged())
			return (struct perf_event_context *)ERR_PTR(-EACCES);
		if (!cpu_online((unsigned int)event->cpu))
			return (struct perf_event_context *)ERR_PTR(-ENODEV);
		struct perf_event_context *ctx = &per_cpu_ptr(&perf_cpu_ctx, event->cpu)->ctx;
		get_ctx(ctx);
		return ctx;
	}
	int ctxn = pmu->task_ctx_nr;
	for (;;) {
		struct perf_event_context *ctx;
		{
			SpinLockIrq guard(task->perf_event_lock);
			ctx = task->perf_event_ctxp[ctxn];
			if (ctx && ctx->task != EXITED_TASK_MARK) {
				get_ctx(ctx);
				return ctx;
			}
			if (task->flags & PF_EXITING)
				return (struct perf_event_context *)ERR_PTR(-ESRCH);
		}
		ctx = alloc_ctx(pmu, task);
		if (!ctx)
			return (struct perf_event_context *)ERR_PTR(-ENOMEM);
		SpinLockIrq guard(task->perf_event_lock);
		if (!task->perf_event_ctxp[ctxn] && !(task->flags & PF_EXITING)) {
			/* The task's reference, and the caller's. */
			get_ctx(ctx);
			/* Published whole: the switch-in reads it without the lock. */
			AtomicRef(task->perf_event_ctxp[ctxn]).store(ctx, MemoryOrder::Release);
			return ctx;
		}
		guard.unlock();
		kfree(ctx);
	}
}

/* Installs an event; a processor context's events are installed on their processor. */
struct install_args {
	struct perf_event_context *ctx;
	struct perf_event *event;
};

void install_locked(struct perf_event_context *ctx, struct perf_event *event)
{
	/*
	 * A context made for the running caller was never switched in: it is
	 * now, so that the caller's next switch-out counts and stops it.
	 * FIXME: a context made for a task running on another processor
	 * starts at that task's next switch-in.
	 */
	if (!ctx->is_active && ctx->task == current) {
		ctx->is_active = 1;
		ctx->oncpu = smp_processor_id();
		ctx->timestamp = perf_clock();
	}
	update_context_time_locked(ctx);
	add_event_to_ctx_locked(event, ctx);
	if (!ctx->is_active)
		return;
	struct perf_event *leader = event->group_leader;
	if (leader == event)
		group_sched_in_locked(event);
	else if (leader->state == PERF_EVENT_STATE_ACTIVE)
		event_sched_in_locked(event);
}

/* Runs `fn` on an event's context: on its processor for a processor context, else here. */
template <typename Fn> void event_function_call(struct perf_event_context *ctx, int cpu, Fn fn)
{
	if (!ctx->task) {
		struct call {
			Fn *fn;
			struct perf_event_context *ctx;
		} c = { &fn, ctx };
		smp_call_function_single(cpu, [](void *info) {
			auto *cl = (struct call *)info;
			raw_spin_lock(&cl->ctx->lock);
			(*cl->fn)();
			raw_spin_unlock(&cl->ctx->lock);
		}, &c, 1);
		return;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&ctx->lock, flags);
	fn();
	raw_spin_unlock_irqrestore(&ctx->lock, flags);
}

void perf_install_in_context(struct perf_event_context *ctx, struct perf_event *event, int cpu)
{
	event->ctx = ctx;
	event_function_call(ctx, cpu, [&] { install_locked(ctx, event); });
}

void perf_remove_from_context(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;

	event_function_call(ctx, event->cpu, [&] { remove_event_locked(event); });
}

/* ---- Enable, disable, reset, refresh, period ---- */

void enable_locked(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;

	if (event->state >= PERF_EVENT_STATE_INACTIVE || event->state <= PERF_EVENT_STATE_ERROR)
		return;
	if (list_empty(&event->event_entry))
		return;
	update_context_time_locked(ctx);
	update_event_time_locked(event);
	event->state = PERF_EVENT_STATE_INACTIVE;
	if (!ctx->is_active)
		return;
	struct perf_event *leader = event->group_leader;
	if (leader == event)
		group_sched_in_locked(event);
	else if (leader->state == PERF_EVENT_STATE_ACTIVE)
		event_sched_in_locked(event);
}

void disable_locked(struct perf_event *event)
{
	struct perf_event_context *ctx = event->ctx;

	if (event->state < PERF_EVENT_STATE_INACTIVE || list_empty(&event->event_entry))
		return;
	update_context_time_locked(ctx);
	if (event->group_leader == event)
		group_sched_out_locked(event);
	else
		event_sched_out_locked(event);
	update_event_time_locked(event);
	event->state = PERF_EVENT_STATE_OFF;
}

template <typename Fn> void for_event_and_children(struct perf_event *event, Fn fn)
{
	fn(event);
	MutexGuard guard(event->child_mutex);
	each_entry(struct perf_event, child, &event->child_list, child_entry)
		fn(child);
}

void perf_event_enable(struct perf_event *event)
{
	for_event_and_children(event, [](struct perf_event *e) {
		event_function_call(e->ctx, e->cpu, [e] { enable_locked(e); });
	});
}

void perf_event_disable(struct perf_event *event)
{
	for_event_and_children(event, [](struct perf_event *e) {
		event_function_call(e->ctx, e->cpu, [e] { disable_locked(e); });
	});
}

void perf_event_reset(struct perf_event *event)
{
	for_event_and_children(event, [](struct perf_event *e) {
		event_function_call(e->ctx, e->cpu, [e] {
			update_context_time_locked(e->ctx);
			if (e->state == PERF_EVENT_STATE_ACTIVE)
				e->pmu->read(e);
			atomic64_set(&e->count, 0);
		});
	});
	perf_event_update_userpage(event);
}

int perf_event_refresh(struct perf_event *event, int refresh)
{
	if (event->attr.inherit || !event->hw.sample_period)
		return -EINVAL;
	event->event_limit += refresh;
	perf_event_enable(event);
	return 0;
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
	if (event->attr.freq && value > (u64)sysctl_perf_event_max_sample_rate)
		return -EINVAL;
	event_function_call(event->ctx, event->cpu, [&] {
		if (event->attr.freq) {
			event->attr.sample_freq = value;
		} else {
			event->attr.sample_period = value;
			event->hw.sample_period = value;
		}
		event->hw.last_period = event->hw.sample_period;
		event->hw.period_left = (s64)event->hw.sample_period;
	});
	return 0;
}

/* ---- The event file ---- */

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
	auto add = [&](struct perf_event *ldr) {
		size_t n = 1;
		perf_event_read_one(ldr);
		if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
			values[n++] += ldr->total_time_enabled + ldr->child_total_time_enabled;
		if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
			values[n++] += ldr->total_time_running + ldr->child_total_time_running;
		values[n++] += event_count(ldr);
		if (fmt & PERF_FORMAT_ID)
			values[n++] = primary_event_id(ldr);
		each_entry(struct perf_event, sib, &ldr->sibling_list, group_entry) {
			perf_event_read_one(sib);
			values[n++] += event_count(sib);
			if (fmt & PERF_FORMAT_ID)
				values[n++] = primary_event_id(sib);
		}
	};
	add(leader);
	each_entry(struct perf_event, child, &leader->child_list, child_entry)
		add(child);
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
	MutexGuard guard(event->ctx->mutex);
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

int perf_event_set_output(struct perf_event *event, struct perf_event *output_event)
{
	struct perf_buffer *rb = nullptr;

	if (output_event == event)
		return -EINVAL;
	if (output_event) {
		if (output_event->cpu != event->cpu)
			return -EINVAL;
		if (output_event->cpu == -1 && output_event->ctx != event->ctx)
			return -EINVAL;
		if (output_event->clock != event->clock)
			return -EINVAL;
	}
	MutexGuard guard(event->mmap_mutex);
	if (atomic_read(&event->mmap_count))
		return -EBUSY;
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

long perf_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *event = (struct perf_event *)file->private_data;
	void (*func)(struct perf_event *);
	u32 flags = (u32)arg;

	switch (cmd) {
	case PERF_EVENT_IOC_ENABLE:
		func = perf_event_enable;
		break;
	case PERF_EVENT_IOC_DISABLE:
		func = perf_event_disable;
		break;
	case PERF_EVENT_IOC_RESET:
		func = perf_event_reset;
		break;
	case PERF_EVENT_IOC_REFRESH: {
		MutexGuard guard(event->ctx->mutex);
		return perf_event_refresh(event, (int)arg);
	}
	case PERF_EVENT_IOC_PERIOD: {
		MutexGuard guard(event->ctx->mutex);
		return perf_event_period(event, (u64 __user *)arg);
	}
	case PERF_EVENT_IOC_ID: {
		u64 id = primary_event_id(event);
		return copy_to_user((void __user *)arg, &id, sizeof(id)) ? -EFAULT : 0;
	}
	case PERF_EVENT_IOC_SET_OUTPUT: {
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
	case PERF_EVENT_IOC_SET_FILTER:
		/* FIXME: trace filters come with tracepoint events, address filters with instruction tracing. */
		return -EINVAL;
	case PERF_EVENT_IOC_SET_BPF:
		/* FIXME: BPF programs of the perf-event type are not built. */
		return -EINVAL;
	case PERF_EVENT_IOC_PAUSE_OUTPUT: {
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

	MutexGuard guard(event->ctx->mutex);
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

/* Takes the children of an event out of their contexts and frees them. */
void free_children(struct perf_event *event)
{
	MutexGuard guard(event->child_mutex);
	each_entry_safe(struct perf_event, child, tmp, &event->child_list, child_entry) {
		struct perf_event_context *ctx = child->ctx;
		{
			RawSpinLockIrqSave lock(ctx->lock);
			/*
			 * Whoever takes a child out of its context drops its
			 * reference: one already out belongs to its task's
			 * exit (or failed fork), which folds and frees it.
			 */
			if (list_empty(&child->event_entry))
				continue;
			remove_event_locked(child);
			child->state = PERF_EVENT_STATE_DEAD;
		}
		list_del_init(&child->child_entry);
		put_event(child);
	}
}

void perf_event_release_kernel(struct perf_event *event)
{
	struct task_struct *owner = READ_ONCE(event->owner);

	if (owner) {
		MutexGuard guard(perf_owner_mutex);
		if (event->owner) {
			list_del_init(&event->owner_entry);
			event->owner = nullptr;
		}
	}
	{
		MutexGuard guard(event->ctx->mutex);
		perf_remove_from_context(event);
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
}

void perf_mmap_close(struct vm_area_struct *vma)
{
	auto *event = (struct perf_event *)vma->vm_file->private_data;
	MutexGuard guard(event->mmap_mutex);
	struct perf_buffer *rb = event->rb;

	if (rb && atomic_dec_and_test(&rb->mmap_count) && rb->mmap_user) {
		/* The last mapping of the buffer gives its locked pages back. */
		atomic_long_add(-rb->mmap_locked, &rb->mmap_user->locked_vm);
		free_uid(rb->mmap_user);
		rb->mmap_user = nullptr;
	}
	if (!atomic_dec_and_test(&event->mmap_count) || !rb)
		return;
	/* The last mapping of this event: it stops writing into the buffer. */
	ring_buffer_attach(event, nullptr);
	ring_buffer_put(rb);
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

constinit const struct vm_operations_struct perf_mmap_vmops = {
	.open = perf_mmap_open,
	.close = perf_mmap_close,
	.fault = perf_mmap_fault,
};

int perf_mmap(struct file *file, struct vm_area_struct *vma)
{
	auto *event = (struct perf_event *)file->private_data;

	if (event->cpu == -1 && event->attr.inherit)
		return -EINVAL;
	if (!(vma->vm_flags & VM_SHARED))
		return -EINVAL;
	unsigned long vma_size = vma->vm_end - vma->vm_start;
	/* FIXME: the AUX area (a mapping at a page offset) is not built. */
	if (vma->vm_pgoff != 0)
		return -EINVAL;
	unsigned long nr_pages = (vma_size / PAGE_SIZE) - 1;
	if (nr_pages != 0 && (nr_pages & (nr_pages - 1)))
		return -EINVAL;
	if (vma_size != PAGE_SIZE * (1 + nr_pages))
		return -EINVAL;
	if (nr_pages >= (1UL << PERF_MAX_PAGES_SHIFT))
		return -ENOMEM;

	MutexGuard guard(event->mmap_mutex);
	struct perf_buffer *rb = event->rb;
	if (rb) {
		if ((unsigned long)rb->nr_pages != nr_pages || !atomic_read(&event->mmap_count))
			return -EINVAL;
		atomic_inc(&event->mmap_count);
		atomic_inc(&rb->mmap_count);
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
		long lock_limit = (long)(task_rlimit_cur(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT);
		if (extra > lock_limit && sysctl_perf_event_paranoid > -1 && !capable(CAP_IPC_LOCK))
			return -EPERM;
		rb = rb_alloc((int)nr_pages, event->attr.watermark ? event->attr.wakeup_watermark : 0, event->cpu,
			      (vma->vm_flags & VM_WRITE) ? 1 : 0);
		if (!rb)
			return -ENOMEM;
		atomic_long_add(user_extra, &user->locked_vm);
		atomic_inc(&user->__count);
		rb->mmap_user = user;
		rb->mmap_locked = user_extra;
		atomic_set(&rb->mmap_count, 1);
		atomic_set(&event->mmap_count, 1);
		ring_buffer_attach(event, rb);
		perf_event_update_userpage(event);
	}
	vma->vm_flags |= VM_DONTCOPY | VM_DONTEXPAND | VM_DONTDUMP;
	vma->vm_ops = &perf_mmap_vmops;
	return 0;
}

/* ---- Wake-ups ---- */

void ring_buffer_wakeup(struct perf_event *event)
{
	rcu_read_lock();
	struct perf_buffer *rb = rcu_dereference(event->rb);
	if (rb) {
		SpinLockIrqSave guard(rb->event_lock);
		each_entry(struct perf_event, e, &rb->event_list, rb_entry)
			wake_up_all(&e->waitq);
	}
	rcu_read_unlock();
}

void perf_pending_event(struct irq_work *entry)
{
	struct perf_event *event = container_of(entry, struct perf_event, pending);

	if (READ_ONCE(event->pending_disable)) {
		WRITE_ONCE(event->pending_disable, 0);
		struct perf_event_context *ctx = event->ctx;
		unsigned long flags;
		raw_spin_lock_irqsave(&ctx->lock, flags);
		disable_locked(event);
		raw_spin_unlock_irqrestore(&ctx->lock, flags);
	}
	if (READ_ONCE(event->pending_wakeup)) {
		WRITE_ONCE(event->pending_wakeup, 0);
		perf_event_wakeup(event);
	}
}

/* ---- Overflow ---- */

int __perf_event_overflow(struct perf_event *event, int throttle, struct perf_sample_data *data,
			  struct pt_regs *regs)
{
	struct hw_perf_event *hwc = &event->hw;
	int ret = 0;

	/* At most the sample rate's share of samples per tick; the rest are dropped until the next tick. */
	if (throttle) {
		u64 seq = (u64)jiffies;
		u64 max = ((u64)sysctl_perf_event_max_sample_rate + HZ - 1) / HZ;
		if (hwc->interrupts_seq != seq) {
			hwc->interrupts_seq = seq;
			hwc->interrupts = 1;
		} else if (++hwc->interrupts > max) {
			return 1;
		}
	}
	event->pending_kill = FASYNC_POLL_IN;
	if (event->event_limit && --event->event_limit == 0) {
		ret = 1;
		event->pending_kill = FASYNC_POLL_HUP;
		WRITE_ONCE(event->pending_disable, 1);
		irq_work_queue(&event->pending);
	}
	event->overflow_handler(event, data, regs);
	if (event->fasync && event->pending_kill) {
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
	child_event->ctx = child_ctx;
	get_ctx(child_ctx);
	perf_event_header_sizes(child_event);
	{
		RawSpinLockIrqSave guard(child_ctx->lock);
		add_event_to_ctx_locked(child_event, child_ctx);
	}
	atomic_inc(&parent->refcount);
	MutexGuard guard(parent->child_mutex);
	list_add_tail(&child_event->child_entry, &parent->child_list);
	return child_event;
}

int inherit_group(struct perf_event *parent_leader, struct task_struct *child,
		  struct perf_event_context *child_ctx)
{
	struct perf_event *leader = inherit_event(parent_leader, child, nullptr, child_ctx);

	if (IS_ERR(leader))
		return (int)PTR_ERR(leader);
	if (!leader)
		return 0;
	each_entry(struct perf_event, sib, &parent_leader->sibling_list, group_entry) {
		struct perf_event *c = inherit_event(sib, child, leader, child_ctx);
		if (IS_ERR(c))
			return (int)PTR_ERR(c);
	}
	return 0;
}

/* Adds an exited child's counts and times into its parent event, and frees it. */
void sync_child_event(struct perf_event *child_event)
{
	struct perf_event *parent = child_event->parent;

	atomic64_add((long)event_count(child_event), &parent->child_count);
	{
		MutexGuard guard(parent->child_mutex);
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
	struct perf_event_context *ctx;
	{
		SpinLockIrq guard(task->perf_event_lock);
		ctx = task->perf_event_ctxp[ctxn];
		if (!ctx)
			return;
	}
	mutex_lock(&ctx->mutex);
	{
		RawSpinLockIrqSave lock(ctx->lock);
		update_all_times_locked(ctx);
		ctx_sched_out_locked(ctx);
		ctx->is_active = 0;
		WRITE_ONCE(ctx->task, EXITED_TASK_MARK);
	}
	{
		SpinLockIrq tl(task->perf_event_lock);
		WRITE_ONCE(task->perf_event_ctxp[ctxn], nullptr);
	}
	/* The mutex is dropped for each child event: always take the first event left. */
	while (!list_empty(&ctx->event_list)) {
		struct perf_event *event = list_first_entry(&ctx->event_list, struct perf_event, event_entry);
		{
			RawSpinLockIrqSave lock(ctx->lock);
			remove_event_locked(event);
			event->state = PERF_EVENT_STATE_EXIT;
		}
		if (event->parent) {
			mutex_unlock(&ctx->mutex);
			sync_child_event(event);
			mutex_lock(&ctx->mutex);
			continue;
		}
		/* An event opened on the task stays readable through its file and polls as hung up. */
		wake_up_all(&event->waitq);
	}
	mutex_unlock(&ctx->mutex);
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

void perf_event_wakeup(struct perf_event *event)
{
	ring_buffer_wakeup(event);
	wake_up_all(&event->waitq);
	if (event->pending_kill) {
		kill_fasync(&event->fasync, SIGIO, event->pending_kill);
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

	if (old) {
		SpinLockIrqSave guard(old->event_lock);
		list_del_init(&event->rb_entry);
	}
	if (rb) {
		SpinLockIrqSave guard(rb->event_lock);
		list_add_tail(&event->rb_entry, &rb->event_list);
	}
	rcu_assign_pointer(event->rb, rb);
	if (old)
		synchronize_rcu();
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
		up->index = 0;
		up->offset = (s64)event_count(event);
		up->time_enabled = event->total_time_enabled + event->child_total_time_enabled;
		up->time_running = event->total_time_running + event->child_total_time_running;
		up->size = sizeof(*up);
		smp_wmb();
		WRITE_ONCE(up->lock, up->lock + 1);
	}
	rcu_read_unlock();
}

void perf_event_header_init_id(struct perf_event_header *header, struct perf_sample_data *data,
			       struct perf_event *event)
{
	header->size = sizeof(*header);
	if (!event->attr.sample_id_all)
		return;
	fill_id_fields(data, event);
	header->size = (u16)(header->size + event->id_header_size);
}

void perf_event_output_id_sample(struct perf_event *event, struct perf_output_handle *handle,
				 struct perf_sample_data *data)
{
	u64 st = event->attr.sample_type;

	if (!event->attr.sample_id_all)
		return;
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

void perf_prepare_sample(struct perf_event_header *header, struct perf_sample_data *data,
			 struct perf_event *event, struct pt_regs *regs)
{
	u64 st = event->attr.sample_type;

	header->type = PERF_RECORD_SAMPLE;
	header->size = (u16)(sizeof(*header) + event->header_size);
	header->misc = regs && user_mode(regs) ? PERF_RECORD_MISC_USER : PERF_RECORD_MISC_KERNEL;
	fill_id_fields(data, event);
	if (st & PERF_SAMPLE_IP)
		data->ip = regs ? regs->ip : 0;
	if (st & PERF_SAMPLE_RAW)
		header->size = (u16)(header->size + raw_total_size(data));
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
		output_read(handle, event);
	if (st & PERF_SAMPLE_RAW) {
		/* The size word and the data, padded with zeros to a multiple of eight bytes. */
		u32 total = raw_total_size(data);
		u32 size = total - (u32)sizeof(u32);
		perf_output_put(handle, size);
		if (data->raw) {
			perf_output_copy(handle, data->raw->data, data->raw->size);
			perf_output_skip(handle, size - data->raw->size);
		} else {
			perf_output_skip(handle, size);
		}
	}
	if (st & PERF_SAMPLE_WEIGHT)
		perf_output_put(handle, data->weight);
	if (st & PERF_SAMPLE_DATA_SRC)
		perf_output_put(handle, data->data_src);
	if (st & PERF_SAMPLE_TRANSACTION)
		perf_output_put(handle, data->txn);
}

void perf_event_output(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	struct perf_output_handle handle;
	struct perf_event_header header;

	perf_prepare_sample(&header, data, event, regs);
	if (perf_output_begin(&handle, event, header.size))
		return;
	perf_output_sample(&handle, &header, data, event);
	perf_output_end(&handle);
}

int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
	return __perf_event_overflow(event, 1, data, regs);
}

u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running)
{
	*enabled = 0;
	*running = 0;
	MutexGuard guard(event->child_mutex);
	perf_event_read_one(event);
	u64 total = event_count(event);
	*enabled += event->total_time_enabled + event->child_total_time_enabled;
	*running += event->total_time_running + event->child_total_time_running;
	each_entry(struct perf_event, child, &event->child_list, child_entry) {
		perf_event_read_one(child);
		total += event_count(child);
		*enabled += child->total_time_enabled;
		*running += child->total_time_running;
	}
	return total;
}

void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
	struct perf_sample_data data;

	preempt_disable_notrace();
	int rctx = get_recursion_context();
	if (rctx >= 0) {
		perf_sample_data_init(&data, addr, 0);
		swevent_ctx_event(&this_cpu_ptr(&perf_cpu_ctx)->ctx, event_id, nr, &data, regs);
		swevent_ctx_event(READ_ONCE(current->perf_event_ctxp[perf_sw_context]), event_id, nr, &data, regs);
		put_recursion_context(rctx);
	}
	preempt_enable_notrace();
}

void perf_tp_event(int type, u64 count, void *record, int entry_size)
{
	struct perf_sample_data data;
	struct perf_raw_record raw = { (u32)entry_size, record };
	struct pt_regs regs = {};

	/* A tracepoint fires in the kernel: the sample's registers are its caller's. */
	regs.ip = _RET_IP_;
	regs.cs = __KERNEL_CS;
	preempt_disable_notrace();
	int rctx = get_recursion_context();
	if (rctx >= 0) {
		perf_sample_data_init(&data, 0, 0);
		data.raw = &raw;
		tp_ctx_event(&this_cpu_ptr(&perf_cpu_ctx)->ctx, type, count, &data, &regs);
		tp_ctx_event(READ_ONCE(current->perf_event_ctxp[perf_sw_context]), type, count, &data, &regs);
		put_recursion_context(rctx);
	}
	preempt_enable_notrace();
}

/* Called in context_switch with the run-queue lock held and interrupts off. */
void perf_event_task_sched_out(struct task_struct *prev, struct task_struct *)
{
	struct pt_regs regs = {};

	/* A switch happens in the kernel: the sample's registers are the scheduler's. */
	regs.ip = _RET_IP_;
	regs.cs = __KERNEL_CS;
	perf_sw_event(PERF_COUNT_SW_CONTEXT_SWITCHES, 1, &regs, 0);
	for (int n = 0; n < perf_nr_task_contexts; n++) {
		struct perf_event_context *ctx = prev->perf_event_ctxp[n];
		if (!ctx)
			continue;
		raw_spin_lock(&ctx->lock);
		if (ctx->is_active) {
			update_context_time_locked(ctx);
			ctx_sched_out_locked(ctx);
			ctx->is_active = 0;
			ctx->oncpu = -1;
		}
		raw_spin_unlock(&ctx->lock);
	}
}

/* Called in finish_task_switch, in the task switched to. */
void perf_event_task_sched_in(struct task_struct *, struct task_struct *task)
{
	for (int n = 0; n < perf_nr_task_contexts; n++) {
		struct perf_event_context *ctx = task->perf_event_ctxp[n];
		if (!ctx)
			continue;
		raw_spin_lock(&ctx->lock);
		if (ctx->task == task) {
			ctx->is_active = 1;
			ctx->oncpu = smp_processor_id();
			ctx->timestamp = perf_clock();
			ctx_sched_in_locked(ctx);
		}
		raw_spin_unlock(&ctx->lock);
	}
	if (task->sched_migrated) {
		struct pt_regs regs = {};
		task->sched_migrated = 0;
		regs.ip = _RET_IP_;
		regs.cs = __KERNEL_CS;
		perf_sw_event(PERF_COUNT_SW_CPU_MIGRATIONS, 1, &regs, 0);
	}
}

int perf_event_init_task(struct task_struct *child)
{
	spin_lock_init(&child->perf_event_lock);
	INIT_LIST_HEAD(&child->perf_event_list);
	for (int n = 0; n < perf_nr_task_contexts; n++)
		child->perf_event_ctxp[n] = nullptr;

	for (int n = 0; n < perf_nr_task_contexts; n++) {
		struct perf_event_context *parent_ctx = READ_ONCE(current->perf_event_ctxp[n]);
		if (!parent_ctx)
			continue;
		MutexGuard guard(parent_ctx->mutex);
		struct perf_event_context *child_ctx = nullptr;
		each_entry(struct perf_event, leader, &parent_ctx->group_list, group_entry) {
			if (!leader->attr.inherit)
				continue;
			if (!child_ctx) {
				child_ctx = alloc_ctx(parent_ctx->pmu, child);
				if (!child_ctx)
					return -ENOMEM;
				child_ctx->parent_ctx = parent_ctx;
				child->perf_event_ctxp[n] = child_ctx;
			}
			int ret = inherit_group(leader, child, child_ctx);
			if (ret)
				return ret;
		}
	}
	return 0;
}

void perf_event_exit_task(struct task_struct *child)
{
	{
		MutexGuard guard(perf_owner_mutex);
		each_entry_safe(struct perf_event, event, tmp, &child->perf_event_list, owner_entry) {
			list_del_init(&event->owner_entry);
			WRITE_ONCE(event->owner, nullptr);
		}
	}
	for (int n = 0; n < perf_nr_task_contexts; n++)
		perf_event_exit_ctx(child, n);
}

/* A fork that failed: the child's inherited events go without counting anything. */
void perf_event_free_task(struct task_struct *task)
{
	for (int n = 0; n < perf_nr_task_contexts; n++) {
		struct perf_event_context *ctx = task->perf_event_ctxp[n];
		if (!ctx)
			continue;
		task->perf_event_ctxp[n] = nullptr;
		for (;;) {
			struct perf_event *event;
			{
				/* A parent's release may take children out meanwhile: take the first one left. */
				RawSpinLockIrqSave lock(ctx->lock);
				if (list_empty(&ctx->event_list))
					break;
				event = list_first_entry(&ctx->event_list, struct perf_event, event_entry);
				remove_event_locked(event);
			}
			struct perf_event *parent = event->parent;
			MutexGuard guard(parent->child_mutex);
			list_del_init(&event->child_entry);
			guard.unlock();
			put_event(event);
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
	MutexGuard guard(perf_owner_mutex);
	each_entry(struct perf_event, event, &current->perf_event_list, owner_entry) {
		MutexGuard ctx_guard(event->ctx->mutex);
		perf_event_enable(event);
	}
	return 0;
}

int perf_event_task_disable(void)
{
	MutexGuard guard(perf_owner_mutex);
	each_entry(struct perf_event, event, &current->perf_event_list, owner_entry) {
		MutexGuard ctx_guard(event->ctx->mutex);
		perf_event_disable(event);
	}
	return 0;
}

int perf_pmu_register(struct pmu *pmu, const char *name, int type)
{
	MutexGuard guard(pmus_lock);
	if (name)
		pmu->name = name;
	pmu->type = type;
	list_add_tail(&pmu->entry, &pmus);
	if (pmu_bus_running)
		return pmu_dev_alloc_locked(pmu);
	return 0;
}

} // extern "C"

namespace {

bool is_perf_file(const struct file *file) { return file->f_op == &perf_fops; }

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
	/* FIXME: register masks are checked by the register sampler, not built yet: only empty ones pass. */
	if ((attr->sample_type & PERF_SAMPLE_REGS_USER) && attr->sample_regs_user)
		return -EINVAL;
	if (attr->sample_type & PERF_SAMPLE_STACK_USER) {
		if (attr->sample_stack_user >= 0xffff || (attr->sample_stack_user & 7))
			return -EINVAL;
	}
	if ((attr->sample_type & PERF_SAMPLE_REGS_INTR) && attr->sample_regs_intr)
		return -EINVAL;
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

long do_perf_event_open(struct perf_event_attr __user *attr_uptr, pid_t pid, int cpu, int group_fd,
			unsigned long flags)
{
	struct perf_event_attr attr;
	struct perf_event *group_leader = nullptr, *output_event = nullptr, *event;
	struct task_struct *task = nullptr;
	struct perf_event_context *ctx;
	struct fd group = { nullptr, 0 };
	struct file *event_file;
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
		if (attr.sample_freq > (u64)sysctl_perf_event_max_sample_rate)
			return -EINVAL;
	} else if (attr.sample_period & (1ULL << 63)) {
		return -EINVAL;
	}
	if (!attr.sample_max_stack)
		attr.sample_max_stack = (u16)sysctl_perf_event_max_stack;
	if ((flags & PERF_FLAG_PID_CGROUP) && (pid == -1 || cpu == -1))
		return -EINVAL;
	/* FIXME: control-group events come with the perf_event controller. */
	if (flags & PERF_FLAG_PID_CGROUP)
		return -EOPNOTSUPP;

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
	if (pid != -1) {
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
	if (event->hw.sample_period && (event->pmu->capabilities & PERF_PMU_CAP_NO_INTERRUPT)) {
		err = -EOPNOTSUPP;
		goto err_alloc;
	}
	if (attr.use_clockid) {
		err = event_clock_choice(event, attr.clockid);
		if (err)
			goto err_alloc;
	}
	/* Software events join whatever group they are put in: their context is the leader's. */
	ctx = find_get_context(group_leader ? group_leader->pmu : event->pmu, task, event);
	if (IS_ERR(ctx)) {
		err = (int)PTR_ERR(ctx);
		goto err_alloc;
	}
	if (group_leader) {
		err = -EINVAL;
		if (group_leader->group_leader != group_leader)
			goto err_context;
		if (group_leader->clock != event->clock)
			goto err_context;
		if (group_leader->cpu != event->cpu)
			goto err_context;
		if (group_leader->ctx != ctx)
			goto err_context;
		if (attr.pinned || attr.exclusive)
			goto err_context;
	}
	if (output_event) {
		err = perf_event_set_output(event, output_event);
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

	mutex_lock(&ctx->mutex);
	if (ctx->task == EXITED_TASK_MARK) {
		err = -ESRCH;
		goto err_locked;
	}
	{
		unsigned int read_size = compute_read_size(event, group_leader ? group_leader->nr_siblings + 1 : 0);
		unsigned int header_size = compute_header_size(event, 0);
		unsigned int id_size = compute_id_header_size(event);
		if (read_size + header_size + id_size + sizeof(struct perf_event_header) >= 16 * 1024) {
			err = -E2BIG;
			goto err_locked;
		}
	}
	/* The event now belongs to its file. */
	event->owner = current;
	perf_install_in_context(ctx, event, event->cpu);
	perf_event_header_sizes(event);
	if (group_leader) {
		perf_event_header_sizes(group_leader);
		each_entry(struct perf_event, sib, &group_leader->sibling_list, group_entry)
			perf_event_header_sizes(sib);
	}
	mutex_unlock(&ctx->mutex);
	if (task) {
		mutex_unlock(&task->signal->cred_guard_mutex);
		put_task_struct(task);
	}
	put_online_cpus();
	{
		MutexGuard guard(perf_owner_mutex);
		list_add_tail(&event->owner_entry, &current->perf_event_list);
	}
	fdput(group);
	fd_install((unsigned int)event_fd, event_file);
	return event_fd;

err_locked:
	mutex_unlock(&ctx->mutex);
	/* Releasing the file frees the event, which holds the context reference. */
	event->ctx = ctx;
	fput(event_file);
	ctx = nullptr;
	event = nullptr;
	goto err_cred;
err_context:
	put_ctx(ctx);
err_alloc:
	if (event)
		free_event(event);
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

constinit int perf_zero = 0, perf_int_max = INT_MAX, perf_stack_max = 1024;
constinit int perf_paranoid_min = -1;

constinit struct ctl_table perf_sysctls[] = {
	{ .procname = "perf_event_paranoid", .data = &sysctl_perf_event_paranoid, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &perf_paranoid_min,
	  .extra2 = &perf_int_max },
	{ .procname = "perf_event_mlock_kb", .data = &sysctl_perf_event_mlock, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &perf_zero, .extra2 = &perf_int_max },
	{ .procname = "perf_event_max_sample_rate", .data = &sysctl_perf_event_max_sample_rate,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &perf_zero,
	  .extra2 = &perf_int_max },
	{ .procname = "perf_event_max_stack", .data = &sysctl_perf_event_max_stack, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &perf_zero, .extra2 = &perf_stack_max },
	{},
};

int __init perf_event_sysctl_init(void)
{
	register_sysctl("kernel", perf_sysctls);
	return 0;
}
core_initcall(perf_event_sysctl_init);

} // namespace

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
		init_ctx(&cpuctx->ctx, &perf_swevent, nullptr);
		/* A processor's context is always scheduled in: its events count whatever runs there. */
		cpuctx->ctx.is_active = 1;
		cpuctx->ctx.oncpu = (int)cpu;
		cpuctx->ctx.timestamp = perf_clock();
	}
	perf_pmu_register(&perf_swevent, "software", PERF_TYPE_SOFTWARE);
	perf_pmu_register(&perf_cpu_clock, nullptr, -1);
	perf_pmu_register(&perf_task_clock, nullptr, -1);
	perf_pmu_register(&perf_tracepoint, "tracepoint", PERF_TYPE_TRACEPOINT);
}
