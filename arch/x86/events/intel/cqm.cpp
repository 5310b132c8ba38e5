/*
 * Cache-occupancy monitoring: the "intel_cqm" PMU counts how many bytes
 * of the last-level cache the monitored code occupies. The hardware
 * counts per Resource Monitoring ID: a processor is tagged with an RMID
 * (IA32_PQR_ASSOC) while a monitored context runs, and the counter of an
 * RMID is read one package at a time (IA32_QM_EVTSEL, IA32_QM_CTR).
 *
 * RMIDs are few and a freed one still shows occupancy for a while: events
 * that may share one form a group; a freed RMID waits in limbo until its
 * occupancy has fallen below a threshold; a rotation worker takes RMIDs
 * from running groups to serve waiting ones and raises the threshold when
 * it gets stuck. The PMU only counts: no sampling, no interrupt.
 *
 * Memory-bandwidth monitoring (MBM, events 2 and 3) shares the RMIDs: its
 * counters count bytes moved to and from memory, total and local, in
 * 24-bit counters that wrap within seconds. A sample per package and RMID
 * keeps the last reading and the bytes so far, and a timer per package
 * reads every monitored RMID each second, before a counter can wrap twice.
 */
#include "../perf_event.h"
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/device.h>
#include <varno/hrtimer.h>
#include <varno/ktime.h>
#include <varno/workqueue.h>
#include <varno/init.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/topology.h>

namespace {

constexpr u32 MSR_IA32_QM_EVTSEL = 0xc8d;
constexpr u32 MSR_IA32_QM_CTR = 0xc8e;
constexpr u32 MSR_IA32_PQR_ASSOC = 0xc8f;
constexpr u64 RMID_VAL_ERROR = 1ULL << 63;
constexpr u64 RMID_VAL_UNAVAIL = 1ULL << 62;
constexpr u32 INVALID_RMID = ~0U;
constexpr u64 QOS_L3_OCCUP_EVENT_ID = 1;
constexpr u64 QOS_MBM_TOTAL_EVENT_ID = 2;
constexpr u64 QOS_MBM_LOCAL_EVENT_ID = 3;
/* A freed RMID is tested only after 250 ms (63 ticks at 250 a second). */
constexpr unsigned long RMID_AVAILABLE_MINIMUM = 63;
constexpr unsigned int RMID_ROTATION_MS = 250;

enum rmid_recycle_state { RMID_YOUNG = 0, RMID_AVAILABLE, RMID_DIRTY };

struct cqm_rmid_entry {
	u32 rmid;
	enum rmid_recycle_state state;
	struct list_head list;
	unsigned long queue_time;
};

struct intel_pqr_state {
	u32 rmid;
	u32 closid;
	int rmid_usecnt;
};

/* Counted so far, and the counter's last reading. */
struct sample {
	u64 total_bytes;
	u64 prev_msr;
};

constexpr unsigned int MBM_CNTR_WIDTH = 24;
constexpr u64 MBM_CNTR_MASK = (1ULL << MBM_CNTR_WIDTH) - 1;
/* The counters wrap after some seconds at full bandwidth: read each one every second. */
constexpr unsigned int MBM_CTR_OVERFLOW_TIME = 1000;

} // namespace

u32 cqm_max_rmid = INVALID_RMID;
unsigned int cqm_l3_scale;
bool cqm_enabled, mbm_enabled;
struct cqm_rmid_entry **cqm_rmid_ptrs;
constinit LIST_HEAD(cqm_rmid_free_lru);
constinit LIST_HEAD(cqm_rmid_limbo_lru);
u32 intel_cqm_rotation_rmid = INVALID_RMID;
/* Counter units: an RMID in limbo that occupies more on some package is dirty. */
unsigned int __intel_cqm_threshold;
/* Bytes: how far the rotation may raise the threshold. */
unsigned int __intel_cqm_max_threshold;
constinit LIST_HEAD(cache_groups);
constinit DEFINE_MUTEX(cache_mutex);
constinit DEFINE_RAW_SPINLOCK(cache_lock);
struct cpumask cqm_cpumask;
DEFINE_PER_CPU(struct intel_pqr_state, pqr_state);
/* Per package and RMID, at package id * (cqm_max_rmid + 1) + RMID. */
struct sample *mbm_local, *mbm_total;
int mbm_socket_max;
struct hrtimer *mbm_timers;

namespace {

void intel_cqm_rmid_rotate(struct work_struct *work);
DECLARE_DELAYED_WORK(intel_cqm_rmid_work, intel_cqm_rmid_rotate);
struct pmu intel_cqm_pmu;
char *llc_scale_text;

inline bool __rmid_valid(u32 rmid) { return rmid && rmid != INVALID_RMID; }

inline struct cqm_rmid_entry *__rmid_entry(u32 rmid)
{
	struct cqm_rmid_entry *entry = cqm_rmid_ptrs[rmid];

	WARN_ON(entry->rmid != rmid);
	return entry;
}

u64 __rmid_read(u32 rmid)
{
	x86_pmu_wrmsr(MSR_IA32_QM_EVTSEL, ((u64)rmid << 32) | QOS_L3_OCCUP_EVENT_ID);
	return x86_pmu_rdmsr(MSR_IA32_QM_CTR);
}

void pqr_write(u32 rmid, u32 closid)
{
	x86_pmu_wrmsr(MSR_IA32_PQR_ASSOC, ((u64)closid << 32) | rmid);
}

/* The head of the free list, or the invalid RMID. */
u32 __get_rmid(void)
{
	lockdep_assert_held(&cache_mutex);
	if (list_empty(&cqm_rmid_free_lru))
		return INVALID_RMID;
	struct cqm_rmid_entry *entry = list_first_entry(&cqm_rmid_free_lru, struct cqm_rmid_entry, list);
	list_del(&entry->list);
	return entry->rmid;
}

void __put_rmid(u32 rmid)
{
	lockdep_assert_held(&cache_mutex);
	if (WARN_ON(!__rmid_valid(rmid)))
		return;
	struct cqm_rmid_entry *entry = __rmid_entry(rmid);
	entry->queue_time = jiffies;
	entry->state = RMID_YOUNG;
	list_add_tail(&entry->list, &cqm_rmid_limbo_lru);
}

inline bool is_task_event(const struct perf_event *e) { return e->hw.target != nullptr; }

/* Whether two events cannot share the hardware at the same time (so cannot both hold RMIDs). */
bool __conflict_event(struct perf_event *a, struct perf_event *b)
{
	if (a->cgrp && b->cgrp) {
		WARN_ON_ONCE(a->cgrp == b->cgrp);
		return perf_cgroup_related(a->cgrp, b->cgrp);
	}
	if (a->cgrp || b->cgrp) {
		struct perf_event *cg = a->cgrp ? a : b, *other = a->cgrp ? b : a;
		if (!is_task_event(other))
			return true;
		return perf_cgroup_related(cg->cgrp, perf_task_cgroup(other->hw.target));
	}
	/* Machine-wide monitoring sees every task's occupancy. */
	return !is_task_event(a) || !is_task_event(b);
}

/* Whether b may share a's RMID (a is a group leader). */
bool __match_event(struct perf_event *a, struct perf_event *b)
{
	if (is_task_event(a) != is_task_event(b))
		return false;
	if (a->cgrp != b->cgrp)
		return false;
	if (!is_task_event(b))
		return true;
	if (a->hw.target == b->hw.target) {
		b->hw.is_group_event = true;
		return true;
	}
	return b->parent == a;
}

struct rmid_read {
	u32 rmid;
	u32 evt_type;
	atomic64_t value;
};

inline bool is_mbm_event(u64 id) { return id == QOS_MBM_TOTAL_EVENT_ID || id == QOS_MBM_LOCAL_EVENT_ID; }

/*
 * This CPU's package as an index of the bandwidth arrays: the logical id,
 * which runs below the package count (a physical id need not).
 */
inline u32 mbm_package(void) { return (u32)topology_logical_package_id(raw_smp_processor_id()); }

/* This package's occupancy of the RMID, added to the sum. */
void __intel_cqm_event_count(void *info)
{
	auto *rr = static_cast<struct rmid_read *>(info);
	u64 val = __rmid_read(rr->rmid);

	if (val & (RMID_VAL_ERROR | RMID_VAL_UNAVAIL))
		return;
	atomic64_add((long)val, &rr->value);
}

} // namespace

/*
 * The bytes counted for the RMID on this package: the counter's progress
 * since the last reading, modulo its width, in bytes. first only takes the
 * reading as the start. A reading without data leaves the count as it is.
 */
u64 update_sample(u32 rmid, u32 evt_type, int first)
{
	u32 pkg = mbm_package();
	u32 vrmid = pkg * (cqm_max_rmid + 1) + rmid;
	struct sample *mbm_current;
	u32 eventid;

	if (evt_type == QOS_MBM_LOCAL_EVENT_ID) {
		mbm_current = &mbm_local[vrmid];
		eventid = (u32)QOS_MBM_LOCAL_EVENT_ID;
	} else {
		mbm_current = &mbm_total[vrmid];
		eventid = (u32)QOS_MBM_TOTAL_EVENT_ID;
	}
	x86_pmu_wrmsr(MSR_IA32_QM_EVTSEL, ((u64)rmid << 32) | eventid);
	u64 val = x86_pmu_rdmsr(MSR_IA32_QM_CTR);
	if (val & (RMID_VAL_ERROR | RMID_VAL_UNAVAIL))
		return mbm_current->total_bytes;
	if (first) {
		mbm_current->prev_msr = val;
		mbm_current->total_bytes = 0;
		return 0;
	}
	u64 bytes = ((val - mbm_current->prev_msr) & MBM_CNTR_MASK) * cqm_l3_scale;
	mbm_current->total_bytes += bytes;
	mbm_current->prev_msr = val;
	return mbm_current->total_bytes;
}

namespace {

/* This package's bandwidth count of the RMID, added to the sum. */
void __intel_mbm_event_count(void *info)
{
	auto *rr = static_cast<struct rmid_read *>(info);
	u64 val = update_sample(rr->rmid, rr->evt_type, 0);

	if (val & (RMID_VAL_ERROR | RMID_VAL_UNAVAIL))
		return;
	atomic64_add((long)val, &rr->value);
}

/* This package's sample of the RMID starts afresh. */
void __intel_mbm_event_init(void *info)
{
	auto *rr = static_cast<struct rmid_read *>(info);
	update_sample(rr->rmid, rr->evt_type, 1);
}

void init_mbm_sample(u32 rmid, u32 evt_type)
{
	struct rmid_read rr = { rmid, evt_type, {} };
	atomic64_set(&rr.value, 0);
	on_each_cpu_mask(&cqm_cpumask, __intel_mbm_event_init, &rr, true);
}

void cqm_mask_call(struct rmid_read *rr)
{
	if (is_mbm_event(rr->evt_type))
		on_each_cpu_mask(&cqm_cpumask, __intel_mbm_event_count, rr, true);
	else
		on_each_cpu_mask(&cqm_cpumask, __intel_cqm_event_count, rr, true);
}

void __mbm_start_timer(void *)
{
	hrtimer_start(&mbm_timers[mbm_package()],
		      ms_to_ktime(MBM_CTR_OVERFLOW_TIME), HRTIMER_MODE_REL_PINNED);
}

void __mbm_stop_timer(void *)
{
	hrtimer_cancel(&mbm_timers[mbm_package()]);
}

void mbm_start_timers(void) { on_each_cpu_mask(&cqm_cpumask, __mbm_start_timer, nullptr, true); }
void mbm_stop_timers(void) { on_each_cpu_mask(&cqm_cpumask, __mbm_stop_timer, nullptr, true); }

} // namespace

/* Every monitored bandwidth RMID read on this package, so that no counter wraps unseen. */
enum hrtimer_restart mbm_hrtimer_handle(struct hrtimer *hrtimer)
{
	struct perf_event *iter, *iter1;
	unsigned long flags;
	enum hrtimer_restart ret = HRTIMER_NORESTART;

	raw_spin_lock_irqsave(&cache_lock, flags);
	if (list_empty(&cache_groups))
		goto out;
	list_for_each_entry(iter, &cache_groups, hw.cqm_groups_entry) {
		u32 grp_rmid = iter->hw.cqm_rmid;

		if (!__rmid_valid(grp_rmid))
			continue;
		if (is_mbm_event(iter->attr.config))
			update_sample(grp_rmid, (u32)iter->attr.config, 0);
		list_for_each_entry(iter1, &iter->hw.cqm_group_entry, hw.cqm_group_entry) {
			if (!iter1->hw.is_group_event)
				break;
			if (is_mbm_event(iter1->attr.config))
				update_sample(iter1->hw.cqm_rmid, (u32)iter1->attr.config, 0);
		}
	}
	hrtimer_forward_now(hrtimer, ms_to_ktime(MBM_CTR_OVERFLOW_TIME));
	ret = HRTIMER_RESTART;
out:
	raw_spin_unlock_irqrestore(&cache_lock, flags);
	return ret;
}

namespace {

/* Gives the group (leader and members) a new RMID and answers the old one; nothing counted is lost. */
u32 intel_cqm_xchg_rmid(struct perf_event *group, u32 rmid)
{
	u32 old_rmid = group->hw.cqm_rmid;
	unsigned long flags;

	lockdep_assert_held(&cache_mutex);
	if (__rmid_valid(old_rmid) && !__rmid_valid(rmid)) {
		struct rmid_read rr = { old_rmid, (u32)group->attr.config, {} };
		atomic64_set(&rr.value, 0);
		cqm_mask_call(&rr);
		atomic64_set(&group->count, atomic64_read(&rr.value));
	}
	raw_spin_lock_irqsave(&cache_lock, flags);
	group->hw.cqm_rmid = rmid;
	struct perf_event *event;
	list_for_each_entry(event, &group->hw.cqm_group_entry, hw.cqm_group_entry)
		event->hw.cqm_rmid = rmid;
	raw_spin_unlock_irqrestore(&cache_lock, flags);
	/* The new RMID's counters start from here for every bandwidth event of the group. */
	if (__rmid_valid(rmid)) {
		if (is_mbm_event(group->attr.config))
			init_mbm_sample(rmid, (u32)group->attr.config);
		list_for_each_entry(event, &group->hw.cqm_group_entry, hw.cqm_group_entry)
			if (is_mbm_event(event->attr.config))
				init_mbm_sample(rmid, (u32)event->attr.config);
	}
	return old_rmid;
}

/* Marks the available RMIDs in limbo that still occupy more than the threshold on this package. */
void intel_cqm_stable(void *)
{
	struct cqm_rmid_entry *entry;

	list_for_each_entry(entry, &cqm_rmid_limbo_lru, list) {
		if (entry->state != RMID_AVAILABLE)
			break;
		if (__rmid_read(entry->rmid) > __intel_cqm_threshold)
			entry->state = RMID_DIRTY;
	}
}

/* A clean RMID for the first waiting group after the head that does not conflict with the head. */
bool intel_cqm_sched_in_event(u32 rmid)
{
	if (list_empty(&cache_groups))
		return false;
	struct perf_event *leader = list_first_entry(&cache_groups, struct perf_event, hw.cqm_groups_entry);
	struct perf_event *event = leader;
	list_for_each_entry_continue(event, &cache_groups, hw.cqm_groups_entry) {
		if (__rmid_valid(event->hw.cqm_rmid))
			continue;
		if (__conflict_event(event, leader))
			continue;
		intel_cqm_xchg_rmid(event, rmid);
		return true;
	}
	return false;
}

/* Moves limbo RMIDs that are old and clean on every package on; answers whether a rotation RMID exists. */
bool __intel_cqm_rmid_stabilize(unsigned int *available)
{
	struct cqm_rmid_entry *entry, *tmp;
	unsigned int nr_available = 0;

	lockdep_assert_held(&cache_mutex);
	*available = 0;
	list_for_each_entry(entry, &cqm_rmid_limbo_lru, list) {
		if (time_after(entry->queue_time + RMID_AVAILABLE_MINIMUM, jiffies))
			break;
		entry->state = RMID_AVAILABLE;
		nr_available++;
	}
	*available = nr_available;
	if (!nr_available)
		return false;
	on_each_cpu_mask(&cqm_cpumask, intel_cqm_stable, nullptr, true);
	list_for_each_entry_safe(entry, tmp, &cqm_rmid_limbo_lru, list) {
		if (entry->state == RMID_YOUNG)
			break;
		if (entry->state == RMID_DIRTY)
			continue;
		list_del(&entry->list);
		if (!__rmid_valid(intel_cqm_rotation_rmid)) {
			intel_cqm_rotation_rmid = entry->rmid;
			continue;
		}
		if (intel_cqm_sched_in_event(entry->rmid))
			continue;
		list_add_tail(&entry->list, &cqm_rmid_free_lru);
	}
	return __rmid_valid(intel_cqm_rotation_rmid);
}

/* Groups holding RMIDs that conflict with event lose them into limbo. */
void intel_cqm_sched_out_conflicting_events(struct perf_event *event)
{
	struct perf_event *group, *g;

	list_for_each_entry_safe(group, g, &cache_groups, hw.cqm_groups_entry) {
		if (group == event)
			continue;
		if (!__rmid_valid(group->hw.cqm_rmid))
			continue;
		if (!__conflict_event(group, event))
			continue;
		u32 old = intel_cqm_xchg_rmid(group, INVALID_RMID);
		if (__rmid_valid(old))
			__put_rmid(old);
	}
}

bool __intel_cqm_rmid_rotate(void)
{
	struct perf_event *group, *start;
	unsigned int threshold_limit, nr_needed, nr_available;
	bool rotated = false;

	MutexGuard guard(cache_mutex);
again:
	if (list_empty(&cache_groups) && list_empty(&cqm_rmid_limbo_lru))
		return rotated;
	start = nullptr;
	nr_needed = 0;
	list_for_each_entry(group, &cache_groups, hw.cqm_groups_entry) {
		if (!__rmid_valid(group->hw.cqm_rmid)) {
			if (!start)
				start = group;
			nr_needed++;
		}
	}
	if (!nr_needed && list_empty(&cqm_rmid_limbo_lru))
		return rotated;
	if (nr_needed) {
		/* The head group gives its RMID up and goes to the tail. */
		struct perf_event *head = list_first_entry(&cache_groups, struct perf_event, hw.cqm_groups_entry);
		if (head != start) {
			u32 rmid = intel_cqm_xchg_rmid(head, INVALID_RMID);
			if (__rmid_valid(rmid))
				__put_rmid(rmid);
			/* The bandwidth timers walk the group list under the lock alone. */
			unsigned long flags;
			raw_spin_lock_irqsave(&cache_lock, flags);
			list_rotate_left(&cache_groups);
			raw_spin_unlock_irqrestore(&cache_lock, flags);
		}
		if (__rmid_valid(intel_cqm_rotation_rmid)) {
			intel_cqm_xchg_rmid(start, intel_cqm_rotation_rmid);
			intel_cqm_rotation_rmid = __get_rmid();
			intel_cqm_sched_out_conflicting_events(start);
			if (__intel_cqm_threshold)
				__intel_cqm_threshold--;
		}
		rotated = true;
	}
	threshold_limit = __intel_cqm_max_threshold / cqm_l3_scale;
	while (__intel_cqm_rmid_stabilize(&nr_available) && __intel_cqm_threshold < threshold_limit) {
		if (!nr_needed)
			break;
		/* Too few clean ones to be worth stealing: rotate again rather than loosen the threshold. */
		if (nr_available < (cqm_max_rmid + 1) / 4)
			goto again;
		__intel_cqm_threshold++;
	}
	return rotated;
}

void intel_cqm_rmid_rotate(struct work_struct *)
{
	__intel_cqm_rmid_rotate();
	schedule_delayed_work(&intel_cqm_rmid_work, msecs_to_jiffies(RMID_ROTATION_MS));
}

/* The event's RMID: a matching group's, a free one, or none while a conflicting group holds one. */
void intel_cqm_setup_event(struct perf_event *event, struct perf_event **group)
{
	struct perf_event *iter;
	bool conflict = false;

	event->hw.is_group_event = false;
	list_for_each_entry(iter, &cache_groups, hw.cqm_groups_entry) {
		u32 rmid = iter->hw.cqm_rmid;

		if (__match_event(iter, event)) {
			event->hw.cqm_rmid = rmid;
			*group = iter;
			if (is_mbm_event(event->attr.config) && __rmid_valid(rmid))
				init_mbm_sample(rmid, (u32)event->attr.config);
			return;
		}
		if (__conflict_event(iter, event) && __rmid_valid(rmid))
			conflict = true;
	}
	u32 rmid = conflict ? INVALID_RMID : __get_rmid();
	event->hw.cqm_rmid = rmid;
	if (is_mbm_event(event->attr.config) && __rmid_valid(rmid))
		init_mbm_sample(rmid, (u32)event->attr.config);
}

void intel_cqm_event_read(struct perf_event *event)
{
	unsigned long flags;

	/* Task events are read over every package, by count. */
	if (event->cpu == -1)
		return;
	raw_spin_lock_irqsave(&cache_lock, flags);
	u32 rmid = event->hw.cqm_rmid;
	if (__rmid_valid(rmid)) {
		u64 val = is_mbm_event(event->attr.config) ? update_sample(rmid, (u32)event->attr.config, 0)
							     : __rmid_read(rmid);
		if (!(val & (RMID_VAL_ERROR | RMID_VAL_UNAVAIL)))
			atomic64_set(&event->count, (long)val);
	}
	raw_spin_unlock_irqrestore(&cache_lock, flags);
}

u64 intel_cqm_event_count(struct perf_event *event)
{
	unsigned long flags;

	if (event->cpu != -1)
		return (u64)atomic64_read(&event->count) + (u64)atomic64_read(&event->child_count);
	/* A member that is not on its leader's task reports nothing of its own (the leader reports). */
	if (list_empty(&event->hw.cqm_groups_entry) && !event->hw.is_group_event)
		return 0;
	if (in_interrupt())
		return (u64)atomic64_read(&event->count) + (u64)atomic64_read(&event->child_count);
	struct rmid_read rr = { READ_ONCE(event->hw.cqm_rmid), (u32)event->attr.config, {} };
	atomic64_set(&rr.value, 0);
	if (__rmid_valid(rr.rmid)) {
		cqm_mask_call(&rr);
		raw_spin_lock_irqsave(&cache_lock, flags);
		if (event->hw.cqm_rmid == rr.rmid)
			atomic64_set(&event->count, atomic64_read(&rr.value));
		raw_spin_unlock_irqrestore(&cache_lock, flags);
	}
	return (u64)atomic64_read(&event->count) + (u64)atomic64_read(&event->child_count);
}

void intel_cqm_event_start(struct perf_event *event, int)
{
	struct intel_pqr_state *state = this_cpu_ptr(&pqr_state);
	u32 rmid = event->hw.cqm_rmid;

	if (!(event->hw.cqm_state & PERF_HES_STOPPED))
		return;
	event->hw.cqm_state &= ~PERF_HES_STOPPED;
	if (state->rmid_usecnt++) {
		if (!WARN_ON_ONCE(state->rmid != rmid))
			return;
	} else {
		WARN_ON_ONCE(state->rmid);
	}
	state->rmid = rmid;
	pqr_write(rmid, state->closid);
}

void intel_cqm_event_stop(struct perf_event *event, int)
{
	struct intel_pqr_state *state = this_cpu_ptr(&pqr_state);

	if (event->hw.cqm_state & PERF_HES_STOPPED)
		return;
	event->hw.cqm_state |= PERF_HES_STOPPED;
	intel_cqm_event_read(event);
	if (!--state->rmid_usecnt) {
		state->rmid = 0;
		pqr_write(0, state->closid);
	} else {
		WARN_ON_ONCE(!state->rmid);
	}
}

int intel_cqm_event_add(struct perf_event *event, int mode)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&cache_lock, flags);
	event->hw.cqm_state = PERF_HES_STOPPED;
	if (__rmid_valid(event->hw.cqm_rmid) && (mode & PMU_FLAG_START))
		intel_cqm_event_start(event, mode);
	raw_spin_unlock_irqrestore(&cache_lock, flags);
	return 0;
}

void intel_cqm_event_del(struct perf_event *event, int mode) { intel_cqm_event_stop(event, mode); }

/* The group keeps its RMID while it has members: the first one leads it then. */
void intel_cqm_event_destroy(struct perf_event *event)
{
	struct perf_event *group_other = nullptr;
	unsigned long flags;

	MutexGuard guard(cache_mutex);
	raw_spin_lock_irqsave(&cache_lock, flags);
	if (!list_empty(&event->hw.cqm_group_entry)) {
		group_other = list_first_entry(&event->hw.cqm_group_entry, struct perf_event, hw.cqm_group_entry);
		list_del(&event->hw.cqm_group_entry);
	}
	if (!list_empty(&event->hw.cqm_groups_entry)) {
		if (group_other) {
			list_replace(&event->hw.cqm_groups_entry, &group_other->hw.cqm_groups_entry);
		} else {
			u32 rmid = event->hw.cqm_rmid;
			if (__rmid_valid(rmid))
				__put_rmid(rmid);
			list_del(&event->hw.cqm_groups_entry);
		}
	}
	raw_spin_unlock_irqrestore(&cache_lock, flags);
	/* Nothing monitored any more: the bandwidth timers stop. */
	if (mbm_enabled && list_empty(&cache_groups))
		mbm_stop_timers();
}

int intel_cqm_event_init(struct perf_event *event)
{
	struct perf_event *group = nullptr;
	unsigned long flags;
	u64 id = event->attr.config;

	if (event->attr.type != (u32)intel_cqm_pmu.type)
		return -ENOENT;
	if (id < QOS_L3_OCCUP_EVENT_ID || id > QOS_MBM_LOCAL_EVENT_ID)
		return -EINVAL;
	if ((id == QOS_L3_OCCUP_EVENT_ID && !cqm_enabled) ||
	    ((id == QOS_MBM_TOTAL_EVENT_ID || id == QOS_MBM_LOCAL_EVENT_ID) && !mbm_enabled))
		return -EINVAL;
	if (event->attr.exclude_user || event->attr.exclude_kernel || event->attr.exclude_hv ||
	    event->attr.exclude_idle || event->attr.exclude_host || event->attr.exclude_guest ||
	    event->attr.sample_period)
		return -EINVAL;
	INIT_LIST_HEAD(&event->hw.cqm_group_entry);
	INIT_LIST_HEAD(&event->hw.cqm_groups_entry);
	event->destroy = intel_cqm_event_destroy;
	bool need_rotation;
	{
		MutexGuard guard(cache_mutex);
		/* The first monitored event starts the bandwidth timers. */
		if (mbm_enabled && list_empty(&cache_groups))
			mbm_start_timers();
		intel_cqm_setup_event(event, &group);
		raw_spin_lock_irqsave(&cache_lock, flags);
		if (group)
			list_add_tail(&event->hw.cqm_group_entry, &group->hw.cqm_group_entry);
		else
			list_add_tail(&event->hw.cqm_groups_entry, &cache_groups);
		raw_spin_unlock_irqrestore(&cache_lock, flags);
		need_rotation = !group && !__rmid_valid(event->hw.cqm_rmid);
	}
	/* A new group waits without an RMID: the rotation serves it (and runs on from then). */
	if (need_rotation)
		mod_delayed_work(system_wq, &intel_cqm_rmid_work, 0);
	return 0;
}

/* --- sysfs --- */

#define CQM_TEXT_ATTR(var, fname, txt) PMU_EVENT_ATTR_STRING(fname, var, txt)

CQM_TEXT_ATTR(attr_llc, "llc_occupancy", "event=0x01");
CQM_TEXT_ATTR(attr_llc_pkg, "llc_occupancy.per-pkg", "1");
CQM_TEXT_ATTR(attr_llc_unit, "llc_occupancy.unit", "Bytes");
CQM_TEXT_ATTR(attr_llc_scale, "llc_occupancy.scale", nullptr); /* the scale, set at start-up */
CQM_TEXT_ATTR(attr_llc_snapshot, "llc_occupancy.snapshot", "1");
CQM_TEXT_ATTR(attr_total_bytes, "total_bytes", "event=0x02");
CQM_TEXT_ATTR(attr_total_bytes_pkg, "total_bytes.per-pkg", "1");
CQM_TEXT_ATTR(attr_total_bytes_unit, "total_bytes.unit", "MB");
CQM_TEXT_ATTR(attr_total_bytes_scale, "total_bytes.scale", "1e-6");
CQM_TEXT_ATTR(attr_local_bytes, "local_bytes", "event=0x03");
CQM_TEXT_ATTR(attr_local_bytes_pkg, "local_bytes.per-pkg", "1");
CQM_TEXT_ATTR(attr_local_bytes_unit, "local_bytes.unit", "MB");
CQM_TEXT_ATTR(attr_local_bytes_scale, "local_bytes.scale", "1e-6");
PMU_FORMAT_ATTR(event, "config:0-7");

struct attribute *intel_cqm_events_attr[] = {
	&attr_llc.attr.attr, &attr_llc_pkg.attr.attr, &attr_llc_unit.attr.attr, &attr_llc_scale.attr.attr,
	&attr_llc_snapshot.attr.attr, nullptr,
};
struct attribute *intel_mbm_events_attr[] = {
	&attr_total_bytes.attr.attr,	   &attr_local_bytes.attr.attr,	    &attr_total_bytes_pkg.attr.attr,
	&attr_local_bytes_pkg.attr.attr,   &attr_total_bytes_unit.attr.attr, &attr_local_bytes_unit.attr.attr,
	&attr_total_bytes_scale.attr.attr, &attr_local_bytes_scale.attr.attr, nullptr,
};
struct attribute *intel_cmt_mbm_events_attr[] = {
	&attr_llc.attr.attr,		   &attr_total_bytes.attr.attr,	      &attr_local_bytes.attr.attr,
	&attr_llc_pkg.attr.attr,	   &attr_total_bytes_pkg.attr.attr,   &attr_local_bytes_pkg.attr.attr,
	&attr_llc_unit.attr.attr,	   &attr_total_bytes_unit.attr.attr,  &attr_local_bytes_unit.attr.attr,
	&attr_llc_scale.attr.attr,	   &attr_total_bytes_scale.attr.attr, &attr_local_bytes_scale.attr.attr,
	&attr_llc_snapshot.attr.attr,	   nullptr,
};
struct attribute_group intel_cqm_events_group = { .name = "events", .attrs = intel_cqm_events_attr };
struct attribute *intel_cqm_formats_attr[] = { &format_attr_event.attr.attr, nullptr };
struct attribute_group intel_cqm_format_group = { .name = "format", .attrs = intel_cqm_formats_attr };

ssize_t max_recycle_threshold_show(struct device *, struct device_attribute *, char *page)
{
	MutexGuard guard(cache_mutex);
	return snprintf(page, PAGE_SIZE - 1, "%u\n", __intel_cqm_max_threshold);
}

ssize_t max_recycle_threshold_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	unsigned int bytes;
	int ret = kstrtouint(buf, 0, &bytes);

	if (ret)
		return ret;
	MutexGuard guard(cache_mutex);
	__intel_cqm_max_threshold = bytes;
	unsigned int cachelines = bytes / cqm_l3_scale;
	/* A lower ceiling takes effect at once. */
	if (__intel_cqm_threshold > cachelines)
		__intel_cqm_threshold = cachelines;
	return (ssize_t)count;
}

struct device_attribute dev_attr_max_recycle_threshold =
	__ATTR(max_recycle_threshold, 0644, max_recycle_threshold_show, max_recycle_threshold_store);
struct attribute *intel_cqm_attrs[] = { &dev_attr_max_recycle_threshold.attr, nullptr };
struct attribute_group intel_cqm_group = { .name = nullptr, .attrs = intel_cqm_attrs };

const struct attribute_group *intel_cqm_attr_groups[] = {
	&intel_cqm_events_group, &intel_cqm_format_group, &intel_cqm_group, nullptr,
};

/* --- processors --- */

/* One reader per package: the first processor of the package that comes up. */
void cqm_pick_event_reader(int cpu)
{
	unsigned int other;

	for_each_cpu(other, &cqm_cpumask)
		if (topology_physical_package_id(other) == topology_physical_package_id(cpu))
			return;
	cpumask_set_cpu((unsigned int)cpu, &cqm_cpumask);
}

int intel_cqm_cpu_starting(unsigned int cpu)
{
	struct intel_pqr_state *state = &per_cpu(pqr_state, cpu);
	struct cpuinfo_x86 *c = &cpu_data(cpu);

	state->rmid = 0;
	state->closid = 0;
	state->rmid_usecnt = 0;
	WARN_ON(c->x86_cache_max_rmid != (int)cqm_max_rmid);
	WARN_ON(c->x86_cache_occ_scale != (int)cqm_l3_scale);
	cqm_pick_event_reader((int)cpu);
	return 0;
}

int intel_cqm_cpu_exit(unsigned int cpu)
{
	if (!cpumask_test_and_clear_cpu(cpu, &cqm_cpumask))
		return 0;
	unsigned int other;
	for_each_online_cpu(other) {
		if (other == cpu)
			continue;
		if (topology_physical_package_id(other) == topology_physical_package_id(cpu)) {
			cpumask_set_cpu(other, &cqm_cpumask);
			break;
		}
	}
	return 0;
}

void cqm_cleanup(void)
{
	if (!cqm_rmid_ptrs)
		return;
	for (u32 r = 0; r <= cqm_max_rmid; r++)
		kfree(cqm_rmid_ptrs[r]);
	kfree(cqm_rmid_ptrs);
	cqm_rmid_ptrs = nullptr;
	cqm_enabled = false;
	INIT_LIST_HEAD(&cqm_rmid_free_lru);
	INIT_LIST_HEAD(&cqm_rmid_limbo_lru);
}

int intel_cqm_setup_rmid_cache(void)
{
	unsigned int nr_rmids = cqm_max_rmid + 1;

	cqm_rmid_ptrs = static_cast<struct cqm_rmid_entry **>(kcalloc(nr_rmids, sizeof(void *), GFP_KERNEL));
	if (!cqm_rmid_ptrs)
		return -ENOMEM;
	for (unsigned int r = 0; r < nr_rmids; r++) {
		auto *entry = static_cast<struct cqm_rmid_entry *>(kzalloc(sizeof(struct cqm_rmid_entry), GFP_KERNEL));
		if (!entry) {
			for (unsigned int i = 0; i < r; i++)
				kfree(cqm_rmid_ptrs[i]);
			kfree(cqm_rmid_ptrs);
			cqm_rmid_ptrs = nullptr;
			return -ENOMEM;
		}
		INIT_LIST_HEAD(&entry->list);
		entry->rmid = r;
		cqm_rmid_ptrs[r] = entry;
		list_add_tail(&entry->list, &cqm_rmid_free_lru);
	}
	/* RMID 0 is the unmonitored code's. */
	struct cqm_rmid_entry *entry = __rmid_entry(0);
	list_del(&entry->list);
	MutexGuard guard(cache_mutex);
	intel_cqm_rotation_rmid = __get_rmid();
	return 0;
}

void intel_cqm_set_llc_limits(void)
{
	int llc_kb = boot_cpu_data.x86_cache_size > 0 ? boot_cpu_data.x86_cache_size : 0;

	__intel_cqm_max_threshold = (unsigned int)llc_kb * 1024 / (cqm_max_rmid + 1);
}

void mbm_cleanup(void)
{
	if (mbm_timers) {
		for (int i = 0; i < mbm_socket_max; i++)
			hrtimer_cancel(&mbm_timers[i]);
	}
	kfree(mbm_local);
	kfree(mbm_total);
	kfree(mbm_timers);
	mbm_local = mbm_total = nullptr;
	mbm_timers = nullptr;
	mbm_enabled = false;
}

int intel_mbm_init(void)
{
	size_t array_size;

	mbm_socket_max = (int)topology_max_packages();
	if (mbm_socket_max < 1)
		mbm_socket_max = 1;
	array_size = sizeof(struct sample) * (cqm_max_rmid + 1) * (size_t)mbm_socket_max;
	mbm_local = static_cast<struct sample *>(kzalloc(array_size, GFP_KERNEL));
	mbm_total = static_cast<struct sample *>(kzalloc(array_size, GFP_KERNEL));
	mbm_timers = static_cast<struct hrtimer *>(
		kcalloc((size_t)mbm_socket_max, sizeof(struct hrtimer), GFP_KERNEL));
	if (!mbm_local || !mbm_total || !mbm_timers) {
		kfree(mbm_local);
		kfree(mbm_total);
		kfree(mbm_timers);
		mbm_local = mbm_total = nullptr;
		mbm_timers = nullptr;
		return -ENOMEM;
	}
	for (int i = 0; i < mbm_socket_max; i++) {
		hrtimer_init(&mbm_timers[i], CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		mbm_timers[i].function = mbm_hrtimer_handle;
	}
	return 0;
}

} // namespace

/* The PMU from what processor identification found; -ENODEV without cache-occupancy monitoring. */
int intel_cqm_init(void)
{
	char scale[20];
	unsigned int cpu;
	int ret;

	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL || boot_cpu_data.x86_cache_max_rmid < 0)
		return -ENODEV;
	cqm_enabled = boot_cpu_has(X86_FEATURE_CQM_OCCUP_LLC);
	mbm_enabled = boot_cpu_has(X86_FEATURE_CQM_MBM_TOTAL) && boot_cpu_has(X86_FEATURE_CQM_MBM_LOCAL);
	if (!cqm_enabled && !mbm_enabled)
		return -ENODEV;
	cqm_l3_scale = (unsigned int)boot_cpu_data.x86_cache_occ_scale;
	get_online_cpus();
	cqm_max_rmid = INVALID_RMID;
	for_each_online_cpu(cpu) {
		struct cpuinfo_x86 *c = &cpu_data(cpu);

		if ((unsigned int)c->x86_cache_occ_scale != cqm_l3_scale) {
			pr_err("Multiple LLC scale values, disabling\n");
			ret = -EINVAL;
			goto out;
		}
		cqm_max_rmid = min(cqm_max_rmid, (u32)c->x86_cache_max_rmid);
	}
	intel_cqm_set_llc_limits();
	snprintf(scale, sizeof(scale), "%u", cqm_l3_scale);
	llc_scale_text = kstrdup(scale, GFP_KERNEL);
	if (!llc_scale_text) {
		ret = -ENOMEM;
		goto out;
	}
	attr_llc_scale.event_str = llc_scale_text;
	ret = intel_cqm_setup_rmid_cache();
	if (ret)
		goto out;
	if (mbm_enabled && intel_mbm_init()) {
		/* Occupancy alone still works. */
		mbm_cleanup();
		if (!cqm_enabled) {
			ret = -ENOMEM;
			goto out;
		}
	}
	if (cqm_enabled && mbm_enabled)
		intel_cqm_events_group.attrs = intel_cmt_mbm_events_attr;
	else if (mbm_enabled)
		intel_cqm_events_group.attrs = intel_mbm_events_attr;
	else
		intel_cqm_events_group.attrs = intel_cqm_events_attr;
	intel_cqm_pmu = {};
	intel_cqm_pmu.task_ctx_nr = perf_sw_context;
	intel_cqm_pmu.hrtimer_interval_ms = RMID_ROTATION_MS;
	intel_cqm_pmu.event_init = intel_cqm_event_init;
	intel_cqm_pmu.add = intel_cqm_event_add;
	intel_cqm_pmu.del = intel_cqm_event_del;
	intel_cqm_pmu.start = intel_cqm_event_start;
	intel_cqm_pmu.stop = intel_cqm_event_stop;
	intel_cqm_pmu.read = intel_cqm_event_read;
	intel_cqm_pmu.count = intel_cqm_event_count;
	intel_cqm_pmu.attr_groups = intel_cqm_attr_groups;
	ret = perf_pmu_register(&intel_cqm_pmu, "intel_cqm", -1);
	if (ret) {
		pr_err("Intel CQM perf registration failed: %d\n", ret);
		goto out;
	}
out:
	put_online_cpus();
	if (!ret) {
		if (cqm_enabled)
			pr_info("Intel CQM monitoring enabled\n");
		if (mbm_enabled)
			pr_info("Intel MBM enabled\n");
		cpumask_clear(&cqm_cpumask);
		cpuhp_setup_state(CPUHP_AP_PERF_X86_CQM_STARTING, "perf/x86/cqm:starting", intel_cqm_cpu_starting,
				  nullptr);
		cpuhp_setup_state_nocalls(CPUHP_AP_PERF_X86_CQM_ONLINE, "perf/x86/cqm:online", nullptr,
					  intel_cqm_cpu_exit);
	}
	if (ret) {
		kfree(llc_scale_text);
		llc_scale_text = nullptr;
		cqm_cleanup();
		mbm_cleanup();
		cqm_enabled = false;
	}
	return ret;
}

/* The PMU and its state taken away again (for a simulated unit's end). */
void intel_cqm_exit(void)
{
	if (!cqm_enabled && !mbm_enabled)
		return;
	cancel_delayed_work_sync(&intel_cqm_rmid_work);
	cpuhp_remove_state(CPUHP_AP_PERF_X86_CQM_ONLINE);
	cpuhp_remove_state(CPUHP_AP_PERF_X86_CQM_STARTING);
	perf_pmu_unregister(&intel_cqm_pmu);
	MutexGuard guard(cache_mutex);
	cqm_cleanup();
	mbm_cleanup();
	kfree(llc_scale_text);
	llc_scale_text = nullptr;
	intel_cqm_rotation_rmid = INVALID_RMID;
	__intel_cqm_threshold = 0;
	cqm_max_rmid = INVALID_RMID;
}

namespace {

int __init intel_cqm_initcall(void)
{
	int ret = intel_cqm_init();

	return ret == -ENODEV ? 0 : ret;
}
device_initcall(intel_cqm_initcall);

} // namespace
