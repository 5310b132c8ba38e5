/*
 * Zone, node and event counters.
 *
 * Every update lands in a signed byte of the updating processor's per-CPU
 * set; only when that differential passes the processor's threshold is it
 * folded into the zone (or node) total and the system-wide total. A periodic
 * per-CPU work item, driven by the shepherd, and the idle hook fold what is
 * left so that the lag does not persist.
 */
#include <varno/export.h>
#include <varno/vmstat.h>
#include <varno/mmzone.h>
#include <varno/mm.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/nodemask.h>
#include <varno/topology.h>
#include <varno/workqueue.h>
#include <varno/notifier.h>
#include <varno/jiffies.h>
#include <varno/timer.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bitops.h>
#include <varno/atomic.h>

/* The largest per-CPU threshold: every differential must fit its signed byte. */
static constexpr int MAX_STAT_THRESHOLD = 125;

extern "C" {
constinit atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
constinit atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
constinit int sysctl_stat_interval = HZ;

const char *const vmstat_text[] = {
	/* zone counters */
	"nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
	"nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock",
	"nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_page_table_pages", "nr_kernel_stack",
	"nr_overhead", "nr_bounce", "nr_zspages", "numa_hit", "numa_miss", "numa_foreign",
	"numa_interleave", "numa_local", "numa_other", "nr_free_cma",
	/* node counters */
	"nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file",
	"nr_unevictable", "nr_isolated_anon", "nr_isolated_file", "nr_pages_scanned",
	"workingset_refault", "workingset_activate", "workingset_nodereclaim", "nr_anon_pages",
	"nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp",
	"nr_shmem", "nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_anon_transparent_hugepages",
	"nr_unstable", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied",
	"nr_written",
	/* writeback thresholds */
	"nr_dirty_threshold", "nr_dirty_background_threshold",
	/* events */
	"pgpgin", "pgpgout", "pswpin", "pswpout",
	"pgalloc_dma", "pgalloc_dma32", "pgalloc_normal", "pgalloc_movable",
	"allocstall_dma", "allocstall_dma32", "allocstall_normal", "allocstall_movable",
	"pgskip_dma", "pgskip_dma32", "pgskip_normal", "pgskip_movable",
	"pgfree", "pgactivate", "pgdeactivate", "pgfault", "pgmajfault", "pglazyfreed",
	"pgrefill", "pgsteal_kswapd", "pgsteal_direct", "pgscan_kswapd", "pgscan_direct",
	"pgscan_direct_throttle", "zone_reclaim_failed", "pginodesteal", "slabs_scanned",
	"kswapd_inodesteal", "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly",
	"pageoutrun", "pgrotated", "drop_pagecache", "drop_slab", "numa_pte_updates",
	"numa_huge_pte_updates", "numa_hint_faults", "numa_hint_faults_local",
	"numa_pages_migrated", "pgmigrate_success", "pgmigrate_fail", "compact_migrate_scanned",
	"compact_free_scanned", "compact_isolated", "compact_stall", "compact_fail",
	"compact_success", "compact_daemon_wake", "htlb_buddy_alloc_success",
	"htlb_buddy_alloc_fail", "unevictable_pgs_culled", "unevictable_pgs_scanned",
	"unevictable_pgs_rescued", "unevictable_pgs_mlocked", "unevictable_pgs_munlocked",
	"unevictable_pgs_cleared", "unevictable_pgs_stranded", "balloon_inflate",
	"balloon_deflate", "balloon_migrate",
};
}

static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) ==
		      (int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + 2 + (int)NR_VM_EVENT_ITEMS,
	      "one name per counter");
static_assert(NR_VM_ZONE_STAT_ITEMS == 22 && NR_VM_NODE_STAT_ITEMS == 26,
	      "counter numbering is user-visible");

/*
 * This processor's copy of a per-CPU byte, read and compare-exchanged in one
 * instruction each, so an interrupt on this processor or a migration between
 * the two steps makes the exchange fail and the caller retry.
 */
#ifdef __VARNO_HOST_TEST
static inline s8 pcp_read(s8 *pcp)
{
	return AtomicRef(*this_cpu_ptr(pcp)).load(MemoryOrder::Relaxed);
}
static inline s8 pcp_cmpxchg(s8 *pcp, s8 old, s8 nw)
{
	AtomicRef(*this_cpu_ptr(pcp)).compare_exchange(old, nw, MemoryOrder::Relaxed, MemoryOrder::Relaxed);
	return old;
}
#else
static inline s8 pcp_read(s8 *pcp)
{
	return this_cpu_read(*pcp);
}
static inline s8 pcp_cmpxchg(s8 *pcp, s8 old, s8 nw)
{
	asm volatile("cmpxchgb %2, %%gs:%1" : "+a"(old), "+m"(*pcp) : "q"(nw) : "memory");
	return old;
}
#endif

static inline s8 pcp_xchg(s8 *pcp, s8 nw)
{
	s8 old;

	do {
		old = pcp_read(pcp);
	} while (pcp_cmpxchg(pcp, old, nw) != old);
	return old;
}

namespace {

enum class Step { Mod, Inc, Dec };

/*
 * The new differential and the amount to fold for differential x (delta
 * already added) and threshold t. Increments and decrements overstep by half
 * a threshold so that a counter moving one way folds once per 1.5 t updates.
 */
struct FoldResult {
	long diff;
	long fold;
};

constexpr FoldResult fold_rule(Step step, long x, long t)
{
	const long half = t >> 1;

	switch (step) {
	case Step::Mod:
		if (x > t || x < -t)
			return { 0, x };
		break;
	case Step::Inc:
		if (x > t)
			return { -half, x + half };
		break;
	case Step::Dec:
		if (x < -t)
			return { half, x - half };
		break;
	}
	return { x, 0 };
}

static_assert(fold_rule(Step::Inc, 31, 30).diff == -15 && fold_rule(Step::Inc, 31, 30).fold == 46);
static_assert(fold_rule(Step::Inc, 1, 0).diff == 0 && fold_rule(Step::Inc, 1, 0).fold == 1);

/*
 * Lock-free: the new differential is stored only if it did not change
 * under us (then it is read again, with the threshold). The common case
 * comes first: a differential that stays within its threshold, where no
 * step's rule folds anything, is stored before anything else is worked
 * out; past the threshold the step's rule gives the new differential and
 * the amount folded.
 */
inline void diff_update(s8 *diff, s8 *threshold, long delta, Step step, atomic_long_t *local,
			atomic_long_t *global)
{
	for (;;) {
		const long t = pcp_read(threshold);
		const s8 old = pcp_read(diff);
		const long x = old + delta;

		if (likely(x <= t && x >= -t)) {
			if (likely(pcp_cmpxchg(diff, old, (s8)x) == old))
				return;
			continue;
		}
		const FoldResult r = fold_rule(step, x, t);
		if (pcp_cmpxchg(diff, old, (s8)r.diff) == old) {
			if (r.fold) {
				atomic_long_add(r.fold, local);
				atomic_long_add(r.fold, global);
			}
			return;
		}
	}
}

/*
 * Every zone and node counter update. The double-underscore forms take the
 * same steps as the lock-free ones: their callers may still be preempted
 * here, so the update must not be lost to another task of this processor;
 * rather than disabling preemption around a plain read-modify-write (two
 * calls costing more than the update), they store with the same
 * one-instruction local exchange, which nearly always succeeds at the first
 * try. The differential and the amounts folded are the same.
 */
inline void zone_mod(struct zone *zone, enum zone_stat_item item, long delta, Step step)
{
	struct per_cpu_pageset *pcp = zone->pageset;

	diff_update(pcp->vm_stat_diff + item, &pcp->stat_threshold, delta, step, &zone->vm_stat[item],
		    &vm_zone_stat[item]);
}

inline void node_mod(struct pglist_data *pgdat, enum node_stat_item item, long delta, Step step)
{
	struct per_cpu_nodestat *pcp = pgdat->per_cpu_nodestats;

	diff_update(pcp->vm_node_stat_diff + item, &pcp->stat_threshold, delta, step, &pgdat->vm_stat[item],
		    &vm_node_stat[item]);
}

} // namespace

extern "C" {

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	zone_mod(zone, item, delta, Step::Mod);
}
void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	zone_mod(zone, item, 1, Step::Inc);
}
void __inc_zone_state_fold(struct zone *zone, enum zone_stat_item item)
{
	zone_mod(zone, item, 0, Step::Inc);
}
void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	zone_mod(zone, item, -1, Step::Dec);
}
void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__inc_zone_state(page_zone(page), item);
}
void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__dec_zone_state(page_zone(page), item);
}
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	zone_mod(zone, item, delta, Step::Mod);
}
void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	zone_mod(page_zone(page), item, 1, Step::Inc);
}
void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	zone_mod(page_zone(page), item, -1, Step::Dec);
}

void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	node_mod(pgdat, item, delta, Step::Mod);
}
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	node_mod(pgdat, item, 1, Step::Inc);
}
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	node_mod(pgdat, item, -1, Step::Dec);
}
void __inc_node_page_state(struct page *page, enum node_stat_item item)
{
	__inc_node_state(page_pgdat(page), item);
}
void __dec_node_page_state(struct page *page, enum node_stat_item item)
{
	__dec_node_state(page_pgdat(page), item);
}
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	node_mod(pgdat, item, delta, Step::Mod);
}
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	node_mod(pgdat, item, 1, Step::Inc);
}
void inc_node_page_state(struct page *page, enum node_stat_item item)
{
	node_mod(page_pgdat(page), item, 1, Step::Inc);
}
void dec_node_page_state(struct page *page, enum node_stat_item item)
{
	node_mod(page_pgdat(page), item, -1, Step::Dec);
}

unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	return vm_stat_clamp(atomic_long_read(&pgdat->vm_stat[item]));
}

unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item)
{
	struct zone *zones = NODE_DATA(node)->node_zones;
	unsigned long count = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++)
		count += zone_page_state(zones + i, item);
	return count;
}

/* Events. */

void sum_vm_events(unsigned long *ret)
{
	int cpu;

	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	for_each_online_cpu(cpu) {
		const struct vm_event_state *this_state = &per_cpu(vm_event_states, cpu);

		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += this_state->event[i];
	}
}

void all_vm_events(unsigned long *ret)
{
	get_online_cpus();
	sum_vm_events(ret);
	put_online_cpus();
}

void vm_events_fold_cpu(int cpu)
{
	struct vm_event_state *fold_state = &per_cpu(vm_event_states, cpu);

	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events((enum vm_event_item)i, (long)fold_state->event[i]);
		fold_state->event[i] = 0;
	}
}

/* Thresholds. */

int calculate_normal_threshold(struct zone *zone)
{
	/* Zone size in units of 128 MiB: the threshold grows with its logarithm. */
	const unsigned long mem = zone->managed_pages >> (27 - PAGE_SHIFT);
	int threshold = 2 * fls(num_online_cpus()) * (1 + fls64(mem));

	return threshold > MAX_STAT_THRESHOLD ? MAX_STAT_THRESHOLD : threshold;
}

int calculate_pressure_threshold(struct zone *zone)
{
	/*
	 * Under pressure the lag of all processors together must stay inside
	 * the gap between the low and min marks, or a watermark check could pass
	 * on a stale count while the zone is really below min.
	 */
	const int distance = (int)(zone->watermark[WMARK_LOW] - zone->watermark[WMARK_MIN]);
	int threshold = (int)((unsigned int)distance / num_online_cpus());

	if (threshold <= 0)
		threshold = 1;
	return threshold > MAX_STAT_THRESHOLD ? MAX_STAT_THRESHOLD : threshold;
}

void refresh_zone_stat_thresholds(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	int cpu;

	for_each_online_pgdat(pgdat) {
		for_each_online_cpu(cpu)
			per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
	}

	for_each_populated_zone(zone) {
		struct pglist_data *zone_pgdat = zone->zone_pgdat;
		const int threshold = calculate_normal_threshold(zone);

		for_each_online_cpu(cpu) {
			struct per_cpu_nodestat *ns = per_cpu_ptr(zone_pgdat->per_cpu_nodestats, cpu);

			per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
			if (ns->stat_threshold < threshold)
				ns->stat_threshold = (s8)threshold;
		}

		/*
		 * Where the summed lag could exceed the gap between the low and min
		 * marks, free-page checks near the marks must add up the
		 * differentials themselves.
		 */
		const unsigned long tolerate_drift = zone->watermark[WMARK_LOW] - zone->watermark[WMARK_MIN];
		const unsigned long max_drift = (unsigned long)num_online_cpus() * threshold;

		if (max_drift > tolerate_drift)
			zone->percpu_drift_mark = zone->watermark[WMARK_HIGH] + max_drift;
	}
}

void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate_pressure)(struct zone *))
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		int cpu;

		if (!zone->percpu_drift_mark)
			continue;
		const int threshold = calculate_pressure(zone);
		for_each_online_cpu(cpu)
			per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
	}
}

} // extern "C"

/* Folding. */

namespace {

/* Add the per-counter sums of one fold pass to the system-wide totals; one change per counter. */
int fold_diff(const int *zone_diff, const int *node_diff)
{
	int changes = 0;

	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (zone_diff[i]) {
			atomic_long_add(zone_diff[i], &vm_zone_stat[i]);
			changes++;
		}
	}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		if (node_diff[i]) {
			atomic_long_add(node_diff[i], &vm_node_stat[i]);
			changes++;
		}
	}
	return changes;
}

/*
 * Move every non-zero differential of one processor's array into its own
 * total and into the pass's per-counter sum; take() empties one differential
 * and returns what it held. True when anything moved.
 */
template <typename Take>
bool fold_diffs(s8 *diff, int n, atomic_long_t *total, int *pass_sum, Take take)
{
	bool moved = false;

	for (int i = 0; i < n; i++) {
		const int v = take(&diff[i]);

		if (v) {
			atomic_long_add(v, &total[i]);
			pass_sum[i] += v;
			moved = true;
		}
	}
	return moved;
}

/* Differentials of the running processor: an interrupt may update them meanwhile. */
s8 take_own_diff(s8 *diff)
{
	return pcp_xchg(diff, 0);
}

/* Differentials of a processor that is offline: nobody else writes them. */
s8 take_offline_diff(s8 *diff)
{
	const s8 v = *diff;

	if (v)
		*diff = 0;
	return v;
}

/* The per-CPU page list of a remote zone goes back to the buddy lists after this many quiet passes. */
constexpr s8 REMOTE_PCP_EXPIRE = 3;

} // namespace

extern "C" {

int refresh_cpu_vm_stats(bool do_pagesets)
{
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	struct pglist_data *pgdat;
	struct zone *zone;
	int changes = 0;

	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = zone->pageset;

		if (fold_diffs(p->vm_stat_diff, NR_VM_ZONE_STAT_ITEMS, zone->vm_stat, global_zone_diff,
			       take_own_diff)) {
			/* Activity here: keep this zone's per-CPU pages a while longer. */
			pcp_xchg(&p->expire, REMOTE_PCP_EXPIRE);
		}

		if (!do_pagesets)
			continue;
		/*
		 * A remote zone's per-CPU pages are handed back only after
		 * several passes without counter activity there, so that a
		 * processor that stopped using the zone does not sit on them.
		 */
		struct per_cpu_pageset *mine = this_cpu_ptr(p);
		if (!mine->expire || !mine->pcp.count)
			continue;
		if (zone_to_nid(zone) == numa_node_id()) {
			mine->expire = 0;
			continue;
		}
		if (--mine->expire)
			continue;
		if (mine->pcp.count) {
			drain_zone_pages(zone, &mine->pcp);
			changes++;
		}
	}

	for_each_online_pgdat(pgdat) {
		struct per_cpu_nodestat *p = pgdat->per_cpu_nodestats;

		fold_diffs(p->vm_node_stat_diff, NR_VM_NODE_STAT_ITEMS, pgdat->vm_stat,
			   global_node_diff, take_own_diff);
	}

	return changes + fold_diff(global_zone_diff, global_node_diff);
}

void refresh_vm_stats(struct work_struct *work)
{
	refresh_cpu_vm_stats(true);
}

/* Fold the differentials of a processor that is already offline. */
void cpu_vm_stats_fold(int cpu)
{
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);

		fold_diffs(p->vm_stat_diff, NR_VM_ZONE_STAT_ITEMS, zone->vm_stat, global_zone_diff,
			   take_offline_diff);
	}

	for_each_online_pgdat(pgdat) {
		struct per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);

		fold_diffs(p->vm_node_stat_diff, NR_VM_NODE_STAT_ITEMS, pgdat->vm_stat,
			   global_node_diff, take_offline_diff);
	}

	fold_diff(global_zone_diff, global_node_diff);
}

void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		const int v = pset->vm_stat_diff[i];

		if (v) {
			pset->vm_stat_diff[i] = 0;
			atomic_long_add(v, &zone->vm_stat[i]);
			atomic_long_add(v, &vm_zone_stat[i]);
		}
	}
}

/* Only zone differentials count: node-only activity does not wake a processor. */
bool need_update(int cpu)
{
	struct zone *zone;

	for_each_populated_zone(zone) {
		const struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);

		if (memchr_inv(p->vm_stat_diff, 0, sizeof(p->vm_stat_diff)))
			return true;
	}
	return false;
}

} // extern "C"

/* Periodic folding. */

namespace {
DEFINE_PER_CPU(struct delayed_work, vmstat_work);
}
static constinit struct workqueue_struct *vmstat_wq;
static void vmstat_shepherd(struct work_struct *w);
static constinit DECLARE_DELAYED_WORK(shepherd, vmstat_shepherd);

static void vmstat_update(struct work_struct *w)
{
	/* A processor whose counters stayed quiet is not woken again until the shepherd sees activity. */
	if (refresh_cpu_vm_stats(true))
		queue_delayed_work_on(smp_processor_id(), vmstat_wq, this_cpu_ptr(&vmstat_work),
				      round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

static void vmstat_shepherd(struct work_struct *w)
{
	int cpu;

	get_online_cpus();
	for_each_online_cpu(cpu) {
		struct delayed_work *dw = &per_cpu(vmstat_work, cpu);

		if (!work_pending(&dw->work) && need_update(cpu))
			queue_delayed_work_on(cpu, vmstat_wq, dw, 0);
	}
	put_online_cpus();

	schedule_delayed_work(&shepherd, round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

extern "C" void quiet_vmstat(void)
{
	if (system_state != SYSTEM_RUNNING)
		return;
	if (!work_pending(&this_cpu_ptr(&vmstat_work)->work))
		return;
	if (!need_update(smp_processor_id()))
		return;
	/* Fold without draining: the processor is about to idle, not to lose its pages. */
	refresh_cpu_vm_stats(false);
}

extern "C" int vmstat_refresh(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	/* Each processor folds its own differentials: only it may touch them while it runs. */
	int err = schedule_on_each_cpu(refresh_vm_stats);

	if (err)
		return err;
	/*
	 * After a full fold no total should be negative; one that is shows an
	 * unbalanced update somewhere. Mlocked pages are excused: their count
	 * is known to go briefly negative while pages move between zones.
	 */
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		const long val = atomic_long_read(&vm_zone_stat[i]);

		if (val < 0 && i != NR_MLOCK) {
			pr_warn("%s: %s %ld\n", __func__, vmstat_text[i], val);
			err = -EINVAL;
		}
	}
	if (err)
		return err;
	if (write)
		*ppos += (loff_t)*lenp;
	else
		*lenp = 0;
	return 0;
}

static int vmstat_cpuup_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	const int cpu = (int)(long)hcpu;

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		refresh_zone_stat_thresholds();
		node_set_state(cpu_to_node(cpu), N_CPU);
		break;
	case CPU_DOWN_PREPARE:
		cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
		break;
	case CPU_DEAD: {
		refresh_zone_stat_thresholds();
		const int node = cpu_to_node(cpu);
		get_online_cpus();
		if (!cpumask_intersects(cpumask_of_node(node), cpu_online_mask))
			node_clear_state(node, N_CPU);
		put_online_cpus();
		break;
	}
	default:
		break;
	}
	return NOTIFIER_RESULT_OK;
}

static constinit struct notifier_block vmstat_notifier = {
	.notifier_call = vmstat_cpuup_callback,
	.next = nullptr,
	.priority = 0,
};

extern "C" int __init setup_vmstat(void)
{
	int cpu;

	/* No processor may come or go between the registration and the walk of the online ones. */
	cpu_maps_update_begin();
	__register_cpu_notifier(&vmstat_notifier);
	for_each_online_cpu(cpu)
		node_set_state(cpu_to_node(cpu), N_CPU);
	cpu_maps_update_done();
	/* Deferrable: the periodic fold never wakes an idle processor by itself. */
	for_each_possible_cpu(cpu)
		INIT_DEFERRABLE_WORK(&per_cpu(vmstat_work, cpu), vmstat_update);
	vmstat_wq = alloc_workqueue("vmstat", WQ_FREEZABLE | WQ_MEM_RECLAIM, 0);
	/* Without its queue the per-processor work is never armed: the counters fold by threshold only. */
	if (!vmstat_wq) {
		pr_err("vmstat: no work queue, periodic folding is off\n");
		return -ENOMEM;
	}
	schedule_delayed_work(&shepherd, round_jiffies_relative((unsigned long)sysctl_stat_interval));
	return 0;
}
device_initcall(setup_vmstat);

EXPORT_SYMBOL(vm_zone_stat);
EXPORT_SYMBOL(vm_node_stat);
EXPORT_SYMBOL(vm_event_states);
EXPORT_SYMBOL(all_vm_events);
EXPORT_SYMBOL(__mod_zone_page_state);
EXPORT_SYMBOL(__inc_zone_page_state);
EXPORT_SYMBOL(__dec_zone_page_state);
EXPORT_SYMBOL(mod_zone_page_state);
EXPORT_SYMBOL(inc_zone_page_state);
EXPORT_SYMBOL(dec_zone_page_state);
EXPORT_SYMBOL(__mod_node_page_state);
EXPORT_SYMBOL(__inc_node_page_state);
EXPORT_SYMBOL(__dec_node_page_state);
EXPORT_SYMBOL(mod_node_page_state);
EXPORT_SYMBOL(inc_node_page_state);
EXPORT_SYMBOL(dec_node_page_state);
