/*
 * Background and on-demand compaction: one thread per node with memory
 * ("kcompactd%d"), woken by the node's reclaim thread once it has balanced
 * the node for a high-order request; and whole-node compaction on demand
 * through /proc/sys/vm/compact_memory (every online node) and the node
 * device's "compact" file (one node). Also the two compaction settings.
 */
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/compaction.h>
#include <varno/kthread.h>
#include <varno/mutex.h>
#include <varno/freezer.h>
#include <varno/wait.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/topology.h>
#include <varno/node.h>
#include <varno/device.h>
#include <varno/sysctl.h>
#include <varno/pagemap.h>
#include <varno/vmstat.h>
#include <varno/nodemask.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/err.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include "page_alloc_internal.h"
#include <varno/trace_events_compaction.h>

DEFINE_TRACE(mm_compaction_kcompactd_sleep);
DEFINE_TRACE(mm_compaction_kcompactd_wake);
DEFINE_TRACE(mm_compaction_wakeup_kcompactd);

int sysctl_compact_memory;
static int min_extfrag_threshold;
static int max_extfrag_threshold = 1000;

/* Compacts every populated zone of the node until its scanners meet. */
void compact_node(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	struct compact_control cc = {};

	cc.order = -1;
	cc.mode = MIGRATE_SYNC;
	cc.ignore_skip_hint = true;
	cc.whole_zone = true;

	for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];

		if (!populated_zone(zone))
			continue;
		cc.nr_freepages = 0;
		cc.nr_migratepages = 0;
		cc.zone = zone;
		cc.contended = false;
		INIT_LIST_HEAD(&cc.freepages);
		INIT_LIST_HEAD(&cc.migratepages);
		compact_zone(zone, &cc);
		WARN_ON_ONCE(!list_empty(&cc.freepages));
		WARN_ON_ONCE(!list_empty(&cc.migratepages));
	}
}

static void compact_nodes(void)
{
	int nid;

	/* Recently added pages sit in per-CPU batches, off the LRU lists, until drained. */
	lru_add_drain_all();
	for_each_online_node(nid)
		compact_node(nid);
}

/* Any write compacts every online node; the value is neither parsed nor kept. */
int sysctl_compaction_handler(struct ctl_table *table, int write, void *buffer, size_t *length,
			      loff_t *ppos)
{
	if (write)
		compact_nodes();
	else
		*length = 0;
	return 0;
}

int sysctl_extfrag_handler(struct ctl_table *table, int write, void *buffer, size_t *length,
			   loff_t *ppos)
{
	return proc_dointvec_minmax(table, write, buffer, length, ppos);
}

static int one_int = 1;
static int zero_int;

static struct ctl_table compaction_table[] = {
	{ .procname = "compact_memory", .data = &sysctl_compact_memory, .maxlen = sizeof(int),
	  .mode = 0200, .proc_handler = sysctl_compaction_handler },
	{ .procname = "extfrag_threshold", .data = &sysctl_extfrag_threshold, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = sysctl_extfrag_handler, .extra1 = &min_extfrag_threshold,
	  .extra2 = &max_extfrag_threshold },
	{ .procname = "compact_unevictable_allowed", .data = &sysctl_compact_unevictable_allowed,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero_int,
	  .extra2 = &one_int },
	{},
};

/* ---------------------------------------------------------------------------
 * The node's "compact" file
 */

static ssize_t sysfs_compact_node(struct device *dev, struct device_attribute *attr, const char *buf,
				  size_t count)
{
	int nid = (int)dev->id;

	if (nid >= 0 && nid < nr_node_ids && node_online(nid)) {
		lru_add_drain_all();
		compact_node(nid);
	}
	return (ssize_t)count;
}
static DEVICE_ATTR(compact, 0200, nullptr, sysfs_compact_node);

int compaction_register_node(struct node *node)
{
	return device_create_file(&node->dev, &dev_attr_compact);
}

void compaction_unregister_node(struct node *node)
{
	device_remove_file(&node->dev, &dev_attr_compact);
}

/* ---------------------------------------------------------------------------
 * The per-node thread
 */

static bool kcompactd_work_requested(pg_data_t *pgdat)
{
	return pgdat->kcompactd_max_order > 0 || kthread_should_stop();
}

static bool kcompactd_node_suitable(pg_data_t *pgdat)
{
	enum zone_type classzone_idx = pgdat->kcompactd_classzone_idx;

	for (int zoneid = 0; zoneid <= (int)classzone_idx; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];

		if (!populated_zone(zone))
			continue;
		if (compaction_suitable(zone, pgdat->kcompactd_max_order, 0, (int)classzone_idx) ==
		    COMPACT_CONTINUE)
			return true;
	}
	return false;
}

static void kcompactd_do_work(pg_data_t *pgdat)
{
	struct compact_control cc = {};

	cc.order = pgdat->kcompactd_max_order;
	cc.classzone_idx = (int)pgdat->kcompactd_classzone_idx;
	cc.mode = MIGRATE_SYNC_LIGHT;
	cc.ignore_skip_hint = true;

	trace_mm_compaction_kcompactd_wake(pgdat->node_id, cc.order, cc.classzone_idx);
	count_vm_event(KCOMPACTD_WAKE);

	for (int zoneid = 0; zoneid <= cc.classzone_idx; zoneid++) {
		struct zone *zone = &pgdat->node_zones[zoneid];
		enum compact_result status;

		if (!populated_zone(zone))
			continue;
		if (compaction_deferred(zone, cc.order))
			continue;
		if (compaction_suitable(zone, cc.order, 0, zoneid) != COMPACT_CONTINUE)
			continue;

		cc.nr_freepages = 0;
		cc.nr_migratepages = 0;
		cc.contended = false;
		cc.zone = zone;
		INIT_LIST_HEAD(&cc.freepages);
		INIT_LIST_HEAD(&cc.migratepages);

		if (kthread_should_stop())
			return;
		status = compact_zone(zone, &cc);

		if (status == COMPACT_SUCCESS)
			compaction_defer_reset(zone, cc.order, false);
		else if (status == COMPACT_PARTIAL_SKIPPED || status == COMPACT_COMPLETE)
			defer_compaction(zone, cc.order);
		WARN_ON_ONCE(!list_empty(&cc.freepages));
		WARN_ON_ONCE(!list_empty(&cc.migratepages));
	}

	/* Clear only what this pass served: a stronger request that came meanwhile stays. */
	if (pgdat->kcompactd_max_order <= cc.order)
		pgdat->kcompactd_max_order = 0;
	if ((int)pgdat->kcompactd_classzone_idx >= cc.classzone_idx)
		pgdat->kcompactd_classzone_idx = (enum zone_type)(pgdat->nr_zones - 1);
}

void wakeup_kcompactd(pg_data_t *pgdat, int order, int classzone_idx)
{
	if (!order)
		return;
	if (pgdat->kcompactd_max_order < order)
		pgdat->kcompactd_max_order = order;
	if ((int)pgdat->kcompactd_classzone_idx > classzone_idx)
		pgdat->kcompactd_classzone_idx = (enum zone_type)classzone_idx;

	/*
	 * A busy thread sees the request when its pass ends. The request must
	 * be visible before the queue is looked at: the thread queues itself
	 * and then reads the request, so without the barrier each side could
	 * miss the other's write and the thread sleep on a recorded request.
	 */
	smp_mb();
	if (!waitqueue_active(&pgdat->kcompactd_wait))
		return;
	if (!kcompactd_node_suitable(pgdat))
		return;
	trace_mm_compaction_wakeup_kcompactd(pgdat->node_id, order, classzone_idx);
	wake_up_interruptible(&pgdat->kcompactd_wait);
}

static int kcompactd(void *p)
{
	pg_data_t *pgdat = (pg_data_t *)p;
	const struct cpumask *cpumask = cpumask_of_node(pgdat->node_id);

	if (!cpumask_empty(cpumask))
		set_cpus_allowed_ptr(current, cpumask);
	set_freezable();

	pgdat->kcompactd_max_order = 0;
	pgdat->kcompactd_classzone_idx = (enum zone_type)(pgdat->nr_zones - 1);

	while (!kthread_should_stop()) {
		trace_mm_compaction_kcompactd_sleep(pgdat->node_id);
		wait_event_interruptible(pgdat->kcompactd_wait, kcompactd_work_requested(pgdat) ||
									freezing(current));
		if (try_to_freeze())
			continue;
		if (kthread_should_stop())
			break;
		if (pgdat->kcompactd_max_order > 0)
			kcompactd_do_work(pgdat);
	}
	return 0;
}

/*
 * Orders the stop of a node's thread (memory hot-remove) against the
 * processor-online path, which re-binds the thread through pgdat->kcompactd:
 * once the thread has been stopped its task may be freed, so the pointer is
 * taken out of sight before the stop and only used under this lock.
 */
static DEFINE_MUTEX(kcompactd_task_lock);

int kcompactd_run(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	struct task_struct *t;

	if (pgdat->kcompactd)
		return 0;
	t = kthread_run(kcompactd, pgdat, "kcompactd%d", nid);
	if (IS_ERR(t)) {
		pr_err("Failed to start kcompactd on node %d\n", nid);
		pgdat->kcompactd = nullptr;
		return (int)PTR_ERR(t);
	}
	{
		MutexGuard guard(kcompactd_task_lock);
		pgdat->kcompactd = t;
	}
	return 0;
}

void kcompactd_stop(int nid)
{
	struct task_struct *kcompactd;

	{
		MutexGuard guard(kcompactd_task_lock);
		kcompactd = NODE_DATA(nid)->kcompactd;
		NODE_DATA(nid)->kcompactd = nullptr;
	}
	if (kcompactd)
		kthread_stop(kcompactd);
}

/* A processor of a node came online: let the node's thread run there again. */
static int cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	int nid;

	if ((action & ~CPU_TASKS_FROZEN) == CPU_ONLINE) {
		MutexGuard guard(kcompactd_task_lock);

		for_each_node_state(nid, N_MEMORY) {
			pg_data_t *pgdat = NODE_DATA(nid);
			const struct cpumask *mask = cpumask_of_node(pgdat->node_id);

			if (cpumask_intersects(cpu_online_mask, mask) && pgdat->kcompactd)
				set_cpus_allowed_ptr(pgdat->kcompactd, mask);
		}
	}
	return NOTIFIER_RESULT_OK;
}

static struct notifier_block cpu_callback_nb = { .notifier_call = cpu_callback };

static int __init kcompactd_init(void)
{
	int nid;

	for_each_node_state(nid, N_MEMORY)
		kcompactd_run(nid);
	register_cpu_notifier(&cpu_callback_nb);
	register_sysctl("vm", compaction_table);
	return 0;
}
subsys_initcall(kcompactd_init);
