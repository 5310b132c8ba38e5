/*
 * The per-node reclaim thread "kswapd<nid>": woken by the page allocator
 * when a zone falls below its low watermark, it reclaims until some
 * eligible zone of its node is back at the high watermark for the order
 * asked, wakes the node's compaction thread and sleeps again, first
 * briefly and then until woken.
 */
#include <varno/bug.h>
#include <varno/compaction.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/freezer.h>
#include <varno/init.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/sched/affinity.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <varno/wait.h>
#include <varno/writeback.h>
#include "page_alloc_internal.h"
#include <varno/trace_events_vmscan.h>

DEFINE_TRACE(mm_vmscan_kswapd_sleep);
DEFINE_TRACE(mm_vmscan_kswapd_wake);
DEFINE_TRACE(mm_vmscan_wakeup_kswapd);
#include "vmscan_internal.h"

namespace {

constexpr unsigned int KSWAPD_TASK_FLAGS = PF_MEMALLOC | PF_WRITE_CONGESTED | PF_RECLAIM_THREAD;
constexpr long SHORT_SLEEP = HZ / 10;

bool node_hopeless(struct pglist_data *pgdat) { return pgdat->kswapd_failures >= RECLAIM_RETRIES_MAX; }

/* The node's processors, or none when it has no online one. */
bool node_has_online_cpu(int nid)
{
	const struct cpumask *mask = cpumask_of_node(nid);
	int cpu;

	for_each_cpu_and(cpu, mask, cpu_online_mask)
		return true;
	return false;
}

/* Every managed zone up to classzone_idx is balanced: the thread may sleep. */
bool prepare_kswapd_sleep(struct pglist_data *pgdat, int order, int classzone_idx)
{
	/* Throttled direct reclaimers might otherwise sleep on with nobody to wake them. */
	if (waitqueue_active(&pgdat->pfmemalloc_wait))
		wake_up_all(&pgdat->pfmemalloc_wait);
	if (node_hopeless(pgdat))
		return true;
	for (int i = 0; i <= classzone_idx; i++) {
		struct zone *zone = &pgdat->node_zones[i];

		if (!managed_zone(zone))
			continue;
		if (!zone_balanced(zone, order, classzone_idx))
			return false;
	}
	return true;
}

/*
 * A waker that came after the short sleep ran out, before the thread ran
 * again, found it still queued: its wake-up changed nothing, and only the
 * request it left is there to tell. True when that request is one a waker
 * would wake the thread for: some zone is eligible and none of them is
 * balanced for it. A waker always names a managed zone at or below its
 * classzone, so a request without one is the empty request the thread left
 * itself (order 0, zone 0), on a node whose lowest zone is empty.
 */
bool kswapd_request_pending(struct pglist_data *pgdat)
{
	const int order = READ_ONCE(pgdat->kswapd_order);
	const int classzone_idx = (int)READ_ONCE(pgdat->kswapd_classzone_idx);
	bool eligible = false;

	if (node_hopeless(pgdat))
		return false;
	for (int i = 0; i <= classzone_idx; i++) {
		struct zone *zone = &pgdat->node_zones[i];

		if (!managed_zone(zone))
			continue;
		if (zone_balanced(zone, order, classzone_idx))
			return false;
		eligible = true;
	}
	return eligible;
}

/* Ages the anonymous active lists while they outgrow their inactive lists (only with swap). */
void age_active_anon(struct pglist_data *pgdat, struct scan_control *sc)
{
	if (!total_swap_pages)
		return;
	struct mem_cgroup *memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);
	do {
		struct lruvec *lruvec = mem_cgroup_lruvec(pgdat, memcg);

		if (inactive_list_is_low(lruvec, false, sc))
			shrink_active_list(RECLAIM_BATCH, lruvec, sc, LRU_ACTIVE_ANON);
		memcg = mem_cgroup_iter(nullptr, memcg, nullptr);
	} while (memcg);
}

/* One reclaim pass for balancing; true when it scanned as much as it aimed to reclaim. */
bool kswapd_shrink_node(struct pglist_data *pgdat, struct scan_control *sc)
{
	sc->nr_to_reclaim = 0;
	for (int z = 0; z <= (int)sc->reclaim_idx; z++) {
		struct zone *zone = &pgdat->node_zones[z];

		if (!managed_zone(zone))
			continue;
		unsigned long high = zone->watermark[WMARK_HIGH];
		sc->nr_to_reclaim += high > RECLAIM_BATCH ? high : RECLAIM_BATCH;
	}
	shrink_node(pgdat, sc);

	/* Enough freed for compaction to build the block: balance the rest at order 0. */
	if (sc->order && sc->nr_reclaimed >= (2UL << sc->order))
		sc->order = 0;
	return sc->nr_scanned >= sc->nr_to_reclaim;
}

} // namespace

extern "C" {

bool zone_balanced(struct zone *zone, int order, int classzone_idx)
{
	unsigned long mark = zone->watermark[WMARK_HIGH];

	if (!zone_watermark_ok_safe(zone, (unsigned int)order, mark, classzone_idx))
		return false;
	clear_bit(PGDAT_CONGESTED, &zone->zone_pgdat->flags);
	clear_bit(PGDAT_DIRTY, &zone->zone_pgdat->flags);
	return true;
}

/*
 * Reclaims on the node until one eligible zone is balanced for order, or
 * the priority runs out. Returns the order it finished at: 0 when enough
 * was freed for compaction to make the larger block.
 */
int balance_pgdat(struct pglist_data *pgdat, int order, int classzone_idx)
{
	unsigned long nr_soft_reclaimed, nr_soft_scanned;
	struct scan_control sc = {};

	sc.gfp_mask = GFP_KERNEL;
	sc.order = order;
	sc.priority = RECLAIM_PRIORITY_DEFAULT;
	sc.may_writepage = !laptop_mode;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	count_vm_event(PAGEOUTRUN);

	do {
		unsigned long nr_reclaimed = sc.nr_reclaimed;
		bool raise_priority = true;

		sc.reclaim_idx = (enum zone_type)classzone_idx;

		/* One eligible zone balanced is enough: the allocation can succeed there. */
		for (int i = classzone_idx; i >= 0; i--) {
			struct zone *zone = &pgdat->node_zones[i];

			if (!managed_zone(zone))
				continue;
			if (zone_balanced(zone, sc.order, classzone_idx))
				goto out;
		}

		age_active_anon(pgdat, &sc);

		/* Pages are not coming back by themselves: write them. */
		if (sc.priority < RECLAIM_PRIORITY_DEFAULT - 2 || !pgdat_reclaimable(pgdat))
			sc.may_writepage = 1;

		sc.nr_scanned = 0;
		nr_soft_scanned = 0;
		nr_soft_reclaimed = mem_cgroup_soft_limit_reclaim(pgdat, sc.order, sc.gfp_mask, &nr_soft_scanned);
		sc.nr_reclaimed += nr_soft_reclaimed;

		if (kswapd_shrink_node(pgdat, &sc))
			raise_priority = false;

		/* Direct reclaimers wait on the reserves: let them go once there are enough. */
		if (waitqueue_active(&pgdat->pfmemalloc_wait) && allow_direct_reclaim(pgdat))
			wake_up_all(&pgdat->pfmemalloc_wait);

		if (try_to_freeze() || kthread_should_stop())
			break;

		if (raise_priority || sc.nr_reclaimed - nr_reclaimed == 0)
			sc.priority--;
	} while (sc.priority >= 1);

	if (!sc.nr_reclaimed)
		pgdat->kswapd_failures++;
out:
	return sc.order;
}

} // extern "C"

namespace {

void kswapd_try_to_sleep(struct pglist_data *pgdat, int alloc_order, int reclaim_order, int classzone_idx)
{
	long remaining = 0;
	DEFINE_WAIT(wait);

	if (freezing(current) || kthread_should_stop())
		return;

	prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);

	/* A short sleep first: if the node is unbalanced again soon, sleeping longer would hurt. */
	if (prepare_kswapd_sleep(pgdat, reclaim_order, classzone_idx)) {
		reset_isolation_suitable(pgdat);
		/* Reclaim freed enough; compaction builds the larger block. */
		wakeup_kcompactd(pgdat, alloc_order, classzone_idx);
		remaining = schedule_timeout(SHORT_SLEEP);
		/* Woken early: keep what was asked of this run for the next. */
		if (remaining) {
			if ((int)pgdat->kswapd_classzone_idx < classzone_idx)
				pgdat->kswapd_classzone_idx = (enum zone_type)classzone_idx;
			if (pgdat->kswapd_order < reclaim_order)
				pgdat->kswapd_order = reclaim_order;
		}
		finish_wait(&pgdat->kswapd_wait, &wait);
		prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	}

	if (!remaining && prepare_kswapd_sleep(pgdat, reclaim_order, classzone_idx) &&
	    !kswapd_request_pending(pgdat)) {
		/*
		 * The counters' per-CPU drift is harmless while nobody checks
		 * the watermarks closely: the normal thresholds while asleep,
		 * the tighter ones while reclaiming.
		 */
		trace_mm_vmscan_kswapd_sleep(pgdat->node_id);
		set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
		if (!kthread_should_stop())
			schedule();
		set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
	} else {
		if (remaining)
			count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
		else
			count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
	}
	finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd(void *p)
{
	struct pglist_data *pgdat = (struct pglist_data *)p;
	struct task_struct *tsk = current;
	struct reclaim_state reclaim_state = {};
	int alloc_order, reclaim_order;
	int classzone_idx;

	if (node_has_online_cpu(pgdat->node_id))
		set_cpus_allowed_ptr(tsk, cpumask_of_node(pgdat->node_id));
	tsk->reclaim_state = &reclaim_state;
	tsk->flags |= KSWAPD_TASK_FLAGS;
	set_freezable();

	pgdat->kswapd_order = alloc_order = reclaim_order = 0;
	pgdat->kswapd_classzone_idx = (enum zone_type)(classzone_idx = 0);
	for (;;) {
		bool ret;

kswapd_try_sleep:
		kswapd_try_to_sleep(pgdat, alloc_order, reclaim_order, classzone_idx);

		/* What was asked while balancing or asleep. */
		alloc_order = reclaim_order = pgdat->kswapd_order;
		classzone_idx = (int)pgdat->kswapd_classzone_idx;
		pgdat->kswapd_order = 0;
		pgdat->kswapd_classzone_idx = (enum zone_type)0;

		ret = try_to_freeze();
		if (kthread_should_stop())
			break;
		/* Back from the freezer: the request may be stale; sleep and see. */
		if (ret)
			continue;

		trace_mm_vmscan_kswapd_wake(pgdat->node_id, classzone_idx, alloc_order);
		reclaim_order = balance_pgdat(pgdat, alloc_order, classzone_idx);
		/* Gave up on the high order: compaction gets alloc_order, the sleep test reclaim_order. */
		if (reclaim_order < alloc_order)
			goto kswapd_try_sleep;

		alloc_order = reclaim_order = pgdat->kswapd_order;
		classzone_idx = (int)pgdat->kswapd_classzone_idx;
	}

	tsk->flags &= ~KSWAPD_TASK_FLAGS;
	tsk->reclaim_state = nullptr;
	return 0;
}

/*
 * Orders the stop of a node's thread (memory hot-remove) against the
 * processor-online path, which re-binds the thread through pgdat->kswapd:
 * once stopped, the thread's task may be freed, so the pointer is taken out
 * of sight before the stop and used only under this lock.
 */
DEFINE_MUTEX(kswapd_task_lock);

/* A processor of a node came online: its thread may run there again. */
int cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	if (action == CPU_ONLINE || action == (CPU_ONLINE | CPU_TASKS_FROZEN)) {
		MutexGuard guard(kswapd_task_lock);
		int nid;

		for_each_node_state(nid, N_MEMORY) {
			struct pglist_data *pgdat = NODE_DATA(nid);

			if (node_has_online_cpu(nid) && pgdat->kswapd)
				set_cpus_allowed_ptr(pgdat->kswapd, cpumask_of_node(nid));
		}
	}
	return NOTIFIER_RESULT_OK;
}

struct notifier_block kswapd_cpu_nb = { .notifier_call = cpu_callback };

} // namespace

extern "C" {

void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx)
{
	if (!managed_zone(zone))
		return;
	if (cpusets_enabled() && !__cpuset_node_allowed(zone_to_nid(zone), GFP_KERNEL | __GFP_HARDWALL))
		return;

	struct pglist_data *pgdat = zone->zone_pgdat;

	if (pgdat->kswapd_classzone_idx < classzone_idx)
		pgdat->kswapd_classzone_idx = classzone_idx;
	if (pgdat->kswapd_order < order)
		pgdat->kswapd_order = order;

	if (!waitqueue_active(&pgdat->kswapd_wait))
		return;
	/* A hopeless node stays asleep until some reclaim frees a page there. */
	if (node_hopeless(pgdat))
		return;

	/* One balanced zone is enough: the allocation can be served there. */
	for (int z = 0; z <= (int)classzone_idx; z++) {
		struct zone *zone2 = &pgdat->node_zones[z];

		if (!managed_zone(zone2))
			continue;
		if (zone_balanced(zone2, order, classzone_idx))
			return;
	}
	trace_mm_vmscan_wakeup_kswapd(pgdat->node_id, zone_idx(zone), order);
	wake_up_interruptible(&pgdat->kswapd_wait);
}

int kswapd_run(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);
	int ret = 0;

	if (pgdat->kswapd)
		return 0;
	struct task_struct *t = kthread_create_on_node(kswapd, pgdat, NUMA_NO_NODE, "kswapd%d", nid);
	if (IS_ERR(t)) {
		/* Without background reclaim at boot the machine would not survive its first pressure. */
		BUG_ON(system_state == SYSTEM_BOOTING);
		pr_err("vmscan: Failed to start kswapd on node %d\n", nid);
		return (int)PTR_ERR(t);
	}
	{
		MutexGuard guard(kswapd_task_lock);
		pgdat->kswapd = t;
	}
	wake_up_process(t);
	return ret;
}

void kswapd_stop(int nid)
{
	struct task_struct *kswapd;

	{
		MutexGuard guard(kswapd_task_lock);
		kswapd = NODE_DATA(nid)->kswapd;
		NODE_DATA(nid)->kswapd = nullptr;
	}
	if (kswapd)
		kthread_stop(kswapd);
}

} // extern "C"

static int kswapd_init(void)
{
	int nid;

	swap_setup();
	for_each_node_state(nid, N_MEMORY)
		kswapd_run(nid);
	register_cpu_notifier(&kswapd_cpu_nb);
	return 0;
}
device_initcall(kswapd_init);
