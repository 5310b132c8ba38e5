/*
 * Stands in for the kernel parts that the statistics code links against, as plain state that tests
 * set and read. reset() rebuilds the nodes, counters, log and queue; add_zone() then fills zones
 * and rebuilds the fallback zonelists that the zone walkers follow. Queued work only lands in a
 * list with its delay and processor, until run() takes it out and calls its function on the
 * caller's thread. as_cpu() decides which processor the code under test believes it runs on.
 * Pointers to nodes and zones last until the next reset().
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "vmstat/vmstat_env.h"
#include "common/percpu_host.h"

#include "host_prefix.h"
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/topology.h>
#include <varno/init.h>
#include <varno/smp.h>
#include <varno/percpu.h>
#include "host_unprefix.h"

namespace {

std::vector<std::pair<struct zone *, int>> drain_log;
std::vector<struct delayed_work *> work_queue;
/* The processor each queued item was bound to; -1 for none. */
std::map<struct delayed_work *, int> work_cpu;
// Owns the nodes; node_data only borrows the pointers. The deleter also releases the per-CPU
// blocks that hang off each node.
std::vector<std::unique_ptr<struct pglist_data, void (*)(void *)>> nodes;
int online_nodes;
int cpu_node[HOST_NR_CPUS];

struct pglist_data *new_node(int nid)
{
	// The zeroed block leaves every pageset null, which add_zone() reads as not allocated yet, and
	// every zone unpopulated.
	auto *p = (struct pglist_data *)std::calloc(1, sizeof(struct pglist_data));
	p->node_id = nid;
	p->per_cpu_nodestats = alloc_percpu(struct per_cpu_nodestat);
	// Slots that no test adds need the back pointer too: next_zone() steps through all of them and
	// uses zone_pgdat to reach the next node.
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		p->node_zones[i].zone_pgdat = p;
		p->node_zones[i].node = nid;
		p->node_zones[i].name = zone_names[i];
	}
	return p;
}

void free_node(void *ptr)
{
	auto *p = (struct pglist_data *)ptr;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		free_percpu(p->node_zones[i].pageset);
	free_percpu(p->per_cpu_nodestats);
	std::free(p);
}

} // namespace

extern "C" {
struct pglist_data *node_data[MAX_NUMNODES];
nodemask_t node_states[NR_NODE_STATES];
const char *const zone_names[MAX_NR_ZONES] = { "DMA", "DMA32", "Normal", "Movable", "Device" };
DEFINE_PER_CPU(int, __preempt_count);
DEFINE_PER_CPU(int, cpu_number);
enum system_states system_state = SYSTEM_RUNNING;
// Only the addresses matter: they give two distinct queue handles, which the queue functions here
// ignore.
static char fake_queues[2];
struct workqueue_struct *system_wq = (struct workqueue_struct *)&fake_queues[0];

/* No huge-page pools on the host: the free-area report has no huge-page lines. */
void hugetlb_show_meminfo(void) {}
/* No swap areas in these tests: the summary has nothing to add. */
void show_swap_cache_info(void) {}
void get_online_cpus(void) {}
void put_online_cpus(void) {}
void cpu_maps_update_begin(void) {}
void cpu_maps_update_done(void) {}
int __register_cpu_notifier(struct notifier_block *nb)
{
	vmstat_env::cpu_notifier = nb;
	return 0;
}
struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
					       void *key, const char *lock_name, ...)
{
	return (struct workqueue_struct *)&fake_queues[1];
}
/* The fake timer keeps every delay as given. */
unsigned long round_jiffies_relative(unsigned long j) { return j; }
/* Each online processor in turn runs func, from this thread; the caller's processor is restored. */
int schedule_on_each_cpu(work_func_t func)
{
	const int self = host_cpu;
	int cpu;

	for_each_online_cpu(cpu) {
		vmstat_env::as_cpu(cpu);
		func(nullptr);
	}
	vmstat_env::as_cpu(self);
	return 0;
}
int cpu_to_node(int cpu) { return cpu_node[cpu]; }
const struct cpumask *cpumask_of_node(int node) { return node_to_cpumask_map[node]; }

unsigned long totalram_pages;
unsigned long totalreserve_pages;
/* The host has no block devices: no page cache of theirs to count. */
unsigned long nr_blockdev_pages(void) { return 0; }

struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
				      nodemask_t *nodes)
{
	// Skips zones above the wanted type and, if a mask is given, zones of nodes outside it. The
	// terminating entry has a null zone, which ends the scan and tells the caller that nothing is
	// left.
	while (z->zone && (z->zone_idx > (int)highest_zoneidx ||
			   (nodes && !node_isset(zone_to_nid(z->zone), *nodes))))
		z++;
	return z;
}

struct pglist_data *first_online_pgdat(void) { return online_nodes ? node_data[0] : nullptr; }
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
	const int next = pgdat->node_id + 1;
	return next < online_nodes ? node_data[next] : nullptr;
}
struct zone *next_zone(struct zone *zone)
{
	struct pglist_data *pgdat = zone->zone_pgdat;

	// Unpopulated slots are returned as well. After the last slot of a node the walk goes on to
	// the first slot of the next one, and it gives null after the last node.
	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
		return zone + 1;
	pgdat = next_online_pgdat(pgdat);
	return pgdat ? pgdat->node_zones : nullptr;
}

void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp)
{
	drain_log.emplace_back(zone, host_cpu);
	pcp->count = 0;
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *, struct delayed_work *dw,
			   unsigned long delay)
{
	// An item already pending keeps its first delay and processor, as with the real queue.
	if (work_pending(&dw->work))
		return false;
	atomic64_set(&dw->work.data, 1);
	dw->timer.expires = delay; /* the fake keeps the delay, not a due time */
	work_queue.push_back(dw);
	// The entry survives run() and a cancel, so the last binding can still be read once the item
	// has left the queue; reset() drops it.
	work_cpu[dw] = cpu;
	return true;
}
bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dw, unsigned long delay)
{
	return queue_delayed_work_on(-1, wq, dw, delay);
}
bool cancel_delayed_work_sync(struct delayed_work *dw)
{
	auto it = std::find(work_queue.begin(), work_queue.end(), dw);
	if (it == work_queue.end())
		return false;
	work_queue.erase(it);
	atomic64_set(&dw->work.data, 0);
	return true;
}
/* Delayed-work set-up: the fake queue never arms the item's timer. */
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *)
{
	timer->entry.next = nullptr;
	timer->entry.pprev = nullptr;
	timer->flags = flags;
}
void delayed_work_timer_fn(unsigned long) {}
}

namespace vmstat_env {

struct notifier_block *cpu_notifier;

void reset(unsigned int ncpus, const std::vector<std::vector<int>> &cpus_of_node)
{
	host_cpus_reset(ncpus);
	nodes.clear();
	std::memset(node_data, 0, sizeof(node_data));
	std::memset(node_to_cpumask_map, 0, sizeof(node_to_cpumask_map));
	std::memset(cpu_node, 0, sizeof(cpu_node));
	online_nodes = (int)cpus_of_node.size();
	for (int nid = 0; nid < online_nodes; nid++) {
		nodes.emplace_back(new_node(nid), free_node);
		node_data[nid] = nodes.back().get();
		for (int cpu : cpus_of_node[nid]) {
			cpu_node[cpu] = nid;
			node_to_cpumask_map[nid]->bits[0] |= 1UL << cpu;
		}
	}
	// A single node with an empty list, the default argument, stands for all processors on node 0:
	// 4 processors give (1 << 4) - 1 = 15. From 64 on the shift would be undefined, so the whole
	// word is set.
	if (cpus_of_node.size() == 1 && cpus_of_node[0].empty())
		node_to_cpumask_map[0]->bits[0] = ncpus >= 64 ? ~0UL : (1UL << ncpus) - 1;
	for (auto &a : vm_zone_stat)
		atomic_long_set(&a, 0);
	for (auto &a : vm_node_stat)
		atomic_long_set(&a, 0);
	std::memset(&vm_event_states, 0, sizeof(vm_event_states));
	std::memset(node_states, 0, sizeof(node_states));
	totalram_pages = totalreserve_pages = 0;
	host_log_reset();
	drain_log.clear();
	// Work items belong to the code under test and outlive the reset. Left marked as pending, they
	// would be refused by the next queue_delayed_work_on().
	for (struct delayed_work *dw : work_queue)
		atomic64_set(&dw->work.data, 0);
	work_queue.clear();
	work_cpu.clear();
	system_state = SYSTEM_RUNNING;
	as_cpu(0);
}

struct zone *add_zone(const ZoneSpec &s)
{
	struct zone *z = &node_data[s.nid]->node_zones[s.idx];
	z->present_pages = s.present;
	z->managed_pages = s.managed;
	z->watermark[WMARK_MIN] = s.wmark_min;
	z->watermark[WMARK_LOW] = s.wmark_low;
	z->watermark[WMARK_HIGH] = s.wmark_high;
	if (!z->pageset)
		z->pageset = alloc_percpu(struct per_cpu_pageset);
	for (auto &area : z->free_area)
		for (auto &list : area.free_list)
			INIT_LIST_HEAD(&list);
	/* Fallback zonelists: every populated zone, highest zone index first, nodes in order. */
	for (int nid = 0; nid < online_nodes; nid++) {
		// Each node's list names the zones of all nodes, so one new zone means rebuilding all the
		// lists. Normal and DMA32 on node 0 and Normal on node 1 give the order Normal 0, Normal
		// 1, DMA32 0. The page counts must be set before this, since populated_zone() decides
		// which zones are listed.
		struct zoneref *ref = node_data[nid]->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
		for (int idx = MAX_NR_ZONES - 1; idx >= 0; idx--) {
			for (int other = 0; other < online_nodes; other++) {
				struct zone *zz = &node_data[other]->node_zones[idx];
				if (populated_zone(zz)) {
					ref->zone = zz;
					ref->zone_idx = idx;
					ref++;
				}
			}
		}
		ref->zone = nullptr;
		ref->zone_idx = 0;
	}
	return z;
}

struct pglist_data *node(int nid) { return node_data[nid]; }

void as_cpu(int cpu)
{
	host_cpu = cpu;
	cpu_number = cpu;
}

const std::vector<HostLogLine> &log() { return host_log().lines(); }
int warnings() { return (int)host_warnings().size(); }
const std::vector<std::pair<struct zone *, int>> &drains() { return drain_log; }
std::vector<struct delayed_work *> queued() { return work_queue; }
int queued_on(struct delayed_work *dw)
{
	auto it = work_cpu.find(dw);
	return it == work_cpu.end() ? -2 : it->second;
}

bool run(struct delayed_work *dw, int cpu)
{
	auto it = std::find(work_queue.begin(), work_queue.end(), dw);
	if (it == work_queue.end())
		return false;
	// The item is taken off and unmarked before the call so that its function can queue itself
	// again; while still pending, that request would be refused. The processor chosen here stays
	// current after the return.
	work_queue.erase(it);
	atomic64_set(&dw->work.data, 0);
	as_cpu(cpu);
	dw->work.func(&dw->work);
	return true;
}

} // namespace vmstat_env
