/*
 * Virtual-memory statistics: zone, node and event counters.
 *
 * Zone and node counters are shared atomic totals (per zone, per node and
 * system-wide) plus a small signed differential per processor that is folded
 * into the totals once it passes the processor's threshold. A reader of a
 * total therefore sees a value that may lag by up to (online processors x
 * threshold) pages; zone_page_state_snapshot() adds the differentials in for
 * callers that cannot live with that lag. Event counters live only per
 * processor and are summed when read.
 *
 * The forms with a leading double underscore are for callers that already
 * exclude re-entry on the same processor (they only keep the task on its
 * processor); the others may be used from any context, interrupts included.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/mmzone.h>
#include <varno/vm_event_item.h>

struct page;
struct zone;
struct pglist_data;
struct per_cpu_pageset;
struct work_struct;
struct ctl_table;

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

#ifdef __cplusplus
extern "C" {
#endif
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);

/* Fold interval of the per-processor work, in jiffies ("stat_interval"). */
extern int sysctl_stat_interval;
/*
 * Counter names in statistics-file order: the zone counters, the node
 * counters, the two writeback thresholds, then the events.
 */
extern const char *const vmstat_text[];

/* Events: sums over processors. */
void all_vm_events(unsigned long *ret);
void sum_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

/* Zone counters. */
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
/* The fold __inc_zone_state makes, for an increment already made in place past the threshold. */
void __inc_zone_state_fold(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);

/* Node counters. */
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);

/* Readers (negative totals read as 0). */
unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item);
unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item);

/* Folding and thresholds. */
int refresh_cpu_vm_stats(bool do_pagesets);
void refresh_vm_stats(struct work_struct *work);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);
bool need_update(int cpu);
void quiet_vmstat(void);
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds(void);
void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate_pressure)(struct zone *));
int vmstat_refresh(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* Start-up (initcall): hotplug notifier, per-CPU work and the shepherd. */
int setup_vmstat(void);
#ifdef __cplusplus
}
#endif

/* Events. this_cpu_inc is one instruction, so the plain forms are interrupt-safe. */
static inline void __count_vm_event(enum vm_event_item item)
{
	this_cpu_inc(vm_event_states.event[item]);
}
static inline void count_vm_event(enum vm_event_item item)
{
	this_cpu_inc(vm_event_states.event[item]);
}
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	this_cpu_add(vm_event_states.event[item], delta);
}
static inline void count_vm_events(enum vm_event_item item, long delta)
{
	this_cpu_add(vm_event_states.event[item], delta);
}
/* The per-zone event groups start at their _DMA member; the device zone has none. */
#define __count_zone_vm_events(item, zone, delta) \
	__count_vm_events((enum vm_event_item)(item##_DMA + zone_idx(zone)), (delta))
#define count_zone_vm_events(item, zone, delta) \
	count_vm_events((enum vm_event_item)(item##_DMA + zone_idx(zone)), (delta))

/*
 * Totals. Unfolded differentials can leave a total briefly below zero;
 * readers see 0 then, never a huge unsigned count.
 */
static inline unsigned long vm_stat_clamp(long x)
{
	return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long global_page_state(enum zone_stat_item item)
{
	return vm_stat_clamp(atomic_long_read(&vm_zone_stat[item]));
}
static inline unsigned long global_node_page_state(enum node_stat_item item)
{
	return vm_stat_clamp(atomic_long_read(&vm_node_stat[item]));
}
static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
	return vm_stat_clamp(atomic_long_read(&zone->vm_stat[item]));
}
/* The zone total with every online processor's differential added in. */
static inline unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	int cpu;
	for_each_online_cpu(cpu)
		x += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[item];
	return vm_stat_clamp(x);
}
static inline unsigned long node_page_state_snapshot(struct pglist_data *pgdat, enum node_stat_item item)
{
	long x = atomic_long_read(&pgdat->vm_stat[item]);
	int cpu;
	for_each_online_cpu(cpu)
		x += per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
	return vm_stat_clamp(x);
}

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic_long_add(x, &zone->vm_stat[item]);
	atomic_long_add(x, &vm_zone_stat[item]);
}
static inline void node_page_state_add(long x, struct pglist_data *pgdat, enum node_stat_item item)
{
	atomic_long_add(x, &pgdat->vm_stat[item]);
	atomic_long_add(x, &vm_node_stat[item]);
}
