/*
 * When and over which CPU sets the scheduling domains are built: the NUMA
 * distance levels found at start-up, the first build once the secondary
 * CPUs are up, repartitioning, the options that isolate CPUs or relax idle
 * balancing, and the admission checks the cpuset controller asks about
 * deadline bandwidth.
 */
#include <varno/types.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/sched/prio.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/topology.h>
#include "sched.h"
#include "cfs.h"
#include "fair_lb.h"
#include "partition.h"

extern "C" {
/* CPUs named by "isolcpus=": never part of a partition built here. */
constinit struct cpumask cpu_isolated_map = {};
constinit int sched_max_numa_distance = 0;
constinit enum numa_topology_type sched_numa_topology_type = NUMA_DIRECT;
}

namespace {

/* The current partition. */
constinit struct cpumask *doms_cur = nullptr;
constinit int ndoms_cur = 0;
constinit struct sched_domain_attr *dattr_cur = nullptr;
/* Used when no array can be had. */
constinit struct cpumask fallback_doms = {};

bool find_numa_distance_locked(int distance)
{
	if (distance == node_distance(0, 0))
		return true;
	for (int i = 0; i < sched_domains_numa_levels; i++) {
		if (sched_domains_numa_distance[i] == distance)
			return true;
	}
	return false;
}

void print_numa_error(const char *what)
{
	printk(KERN_WARNING "ERROR: %s\n\n", what);
	for (int i = 0; i < nr_node_ids; i++) {
		printk(KERN_WARNING "  ");
		for (int j = 0; j < nr_node_ids; j++)
			printk(KERN_CONT "%02d ", node_distance(i, j));
		printk(KERN_CONT "\n");
	}
	printk(KERN_WARNING "\n");
}

void init_numa_topology_type(void)
{
	int a, b, c, n = sched_max_numa_distance;

	if (sched_domains_numa_levels <= 1) {
		sched_numa_topology_type = NUMA_DIRECT;
		return;
	}
	for_each_online_node(a) {
		for_each_online_node(b) {
			if (node_distance(a, b) < n)
				continue;
			/* A node close to both far ends glues them together. */
			for_each_online_node(c) {
				if (node_distance(a, c) < n && node_distance(b, c) < n) {
					sched_numa_topology_type = NUMA_GLUELESS_MESH;
					return;
				}
			}
			sched_numa_topology_type = NUMA_BACKPLANE;
			return;
		}
	}
}

void sched_init_numa(void)
{
	int next_distance, curr_distance = node_distance(0, 0);
	struct sched_domain_topology_level *tl;
	int level = 0;
	int i, j, k;
	bool warned = false;

	sched_domains_numa_distance =
		static_cast<int *>(kzalloc(sizeof(int) * (size_t)nr_node_ids, GFP_KERNEL));
	if (!sched_domains_numa_distance)
		return;

	/*
	 * The distinct distances, ascending: node 0's row is taken to stand
	 * for all (each row is checked only with scheduler debugging on).
	 */
	for (i = 0; i < nr_node_ids; i++) {
		for (j = 0; j < nr_node_ids; j++) {
			next_distance = curr_distance;
			for (k = 0; k < nr_node_ids; k++) {
				int distance = node_distance(i, k);

				if (distance > curr_distance &&
				    (distance < next_distance || next_distance == curr_distance))
					next_distance = distance;

				if (sched_debug_enabled && !warned) {
					if (node_distance(k, i) != distance) {
						print_numa_error("Node-distance not symmetric");
						warned = true;
					} else if (i && !find_numa_distance_locked(distance)) {
						print_numa_error("Node-0 not representative");
						warned = true;
					}
				}
			}
			/*
			 * The array has room for one distance per node. Scanning
			 * every row can find more (a four-node table can hold six
			 * distinct distances): those get no level.
			 */
			if (next_distance != curr_distance && level < nr_node_ids) {
				sched_domains_numa_distance[level++] = next_distance;
				sched_domains_numa_levels = level;
				curr_distance = next_distance;
			} else {
				break;
			}
		}
		if (!sched_debug_enabled)
			break;
	}

	if (!level)
		return;

	/* No NUMA level is visible until all masks exist. */
	sched_domains_numa_levels = 0;

	sched_domains_numa_masks =
		static_cast<struct cpumask ***>(kzalloc(sizeof(void *) * (size_t)level, GFP_KERNEL));
	if (!sched_domains_numa_masks)
		return;

	for (i = 0; i < level; i++) {
		sched_domains_numa_masks[i] = static_cast<struct cpumask **>(
			kzalloc((size_t)nr_node_ids * sizeof(void *), GFP_KERNEL));
		if (!sched_domains_numa_masks[i])
			return;

		for (j = 0; j < nr_node_ids; j++) {
			auto *mask = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
			if (!mask)
				return;
			sched_domains_numa_masks[i][j] = mask;
			for_each_node(k) {
				if (node_distance(j, k) > sched_domains_numa_distance[i])
					continue;
				cpumask_or(mask, mask, cpumask_of_node(k));
			}
		}
	}

	/* The table's levels, then one "NUMA" level per distance. */
	for (i = 0; sched_domain_topology[i].mask; i++)
		;
	tl = static_cast<struct sched_domain_topology_level *>(
		kzalloc((size_t)(i + level + 1) * sizeof(*tl), GFP_KERNEL));
	if (!tl)
		return;
	for (i = 0; sched_domain_topology[i].mask; i++)
		tl[i] = sched_domain_topology[i];
	for (j = 0; j < level; i++, j++) {
		tl[i].mask = sd_numa_mask;
		tl[i].sd_flags = cpu_numa_flags;
		tl[i].flags = SDTL_OVERLAPPING_GROUPS;
		tl[i].numa_level = j;
		tl[i].name = "NUMA";
	}
	sched_domain_topology = tl;

	sched_domains_numa_levels = level;
	sched_max_numa_distance = sched_domains_numa_distance[level - 1];

	init_numa_topology_type();
}

bool dattrs_equal(struct sched_domain_attr *cur, int idx_cur, struct sched_domain_attr *newa, int idx_new)
{
	struct sched_domain_attr tmp = { -1 };

	if (!newa && !cur)
		return true;
	return !memcmp(cur ? (cur + idx_cur) : &tmp, newa ? (newa + idx_new) : &tmp,
		       sizeof(struct sched_domain_attr));
}

} // namespace

extern "C" {

bool find_numa_distance(int distance)
{
	return find_numa_distance_locked(distance);
}

void sched_domains_numa_masks_set(unsigned int cpu)
{
	int node = cpu_to_node((int)cpu);

	for (int i = 0; i < sched_domains_numa_levels; i++) {
		for (int j = 0; j < nr_node_ids; j++) {
			if (node_distance(j, node) <= sched_domains_numa_distance[i])
				cpumask_set_cpu(cpu, sched_domains_numa_masks[i][j]);
		}
	}
}

void sched_domains_numa_masks_clear(unsigned int cpu)
{
	for (int i = 0; i < sched_domains_numa_levels; i++) {
		for (int j = 0; j < nr_node_ids; j++)
			cpumask_clear_cpu(cpu, sched_domains_numa_masks[i][j]);
	}
}

struct cpumask *alloc_sched_domains(unsigned int ndoms)
{
	return static_cast<struct cpumask *>(kcalloc(ndoms, sizeof(struct cpumask), GFP_KERNEL));
}

void free_sched_domains(struct cpumask *doms, unsigned int ndoms)
{
	(void)ndoms;
	kfree(doms);
}

void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new)
{
	int i, j, n;
	int new_topology;

	mutex_lock(&sched_domains_mutex);

	unregister_sched_domain_sysctl();

	new_topology = 0; /* the architecture never reports a topology change */
	n = doms_new ? ndoms_new : 0;

	/* Detach the partitions that do not stay. */
	for (i = 0; i < ndoms_cur; i++) {
		for (j = 0; j < n && !new_topology; j++) {
			if (cpumask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j))
				goto match1;
		}
		rcu_read_lock();
		{
			int cpu;

			for_each_cpu(cpu, &doms_cur[i])
				cpu_attach_domain(nullptr, &def_root_domain, cpu);
		}
		rcu_read_unlock();
match1:;
	}

	n = ndoms_cur;
	if (!doms_new) {
		n = 0;
		doms_new = &fallback_doms;
		cpumask_andnot(doms_new, cpu_active_mask, &cpu_isolated_map);
		WARN_ON_ONCE(dattr_new);
	}

	/* Build the partitions that are new. */
	for (i = 0; i < ndoms_new; i++) {
		for (j = 0; j < n && !new_topology; j++) {
			if (cpumask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j))
				goto match2;
		}
		build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr);
match2:;
	}

	if (doms_cur != &fallback_doms)
		free_sched_domains(doms_cur, (unsigned int)ndoms_cur);
	kfree(dattr_cur);
	doms_cur = doms_new;
	dattr_cur = dattr_new;
	ndoms_cur = ndoms_new;

	register_sched_domain_sysctl();

	mutex_unlock(&sched_domains_mutex);
}

void __init sched_init_smp(void)
{
	struct cpumask non_isolated_cpus;

	sched_init_numa();

	mutex_lock(&sched_domains_mutex);
	ndoms_cur = 1;
	doms_cur = alloc_sched_domains(1);
	if (!doms_cur)
		doms_cur = &fallback_doms;
	cpumask_andnot(doms_cur, cpu_active_mask, &cpu_isolated_map);
	build_sched_domains(doms_cur, nullptr);
	register_sched_domain_sysctl();
	cpumask_andnot(&non_isolated_cpus, cpu_possible_mask, &cpu_isolated_map);
	if (cpumask_empty(&non_isolated_cpus))
		cpumask_set_cpu(smp_processor_id(), &non_isolated_cpus);
	mutex_unlock(&sched_domains_mutex);

	/* The start-up thread runs on the CPUs left to the scheduler. */
	if (set_cpus_allowed_ptr(current, &non_isolated_cpus) < 0)
		BUG();

	sched_init_granularity();
	init_sched_rt_class();
	init_sched_dl_class();
	sched_smp_initialized = true;
}

/* Whether a cpuset may shrink to trial without overcommitting deadline bandwidth. */
int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial)
{
	struct dl_bw *cur_dl_b;
	unsigned long flags;
	int ret = 1, trial_cpus;

	if (cpumask_empty(cur))
		return ret;

	rcu_read_lock_sched();
	cur_dl_b = dl_bw_of((int)cpumask_first(cur));
	trial_cpus = (int)cpumask_weight(trial);

	raw_spin_lock_irqsave(&cur_dl_b->lock, flags);
	if (cur_dl_b->bw != (u64)-1 && cur_dl_b->bw * (u64)trial_cpus < cur_dl_b->total_bw)
		ret = 0;
	raw_spin_unlock_irqrestore(&cur_dl_b->lock, flags);
	rcu_read_unlock_sched();
	return ret;
}

int task_can_attach(struct task_struct *p, const struct cpumask *cs_cpus_allowed)
{
	int dl_cpu;

	return task_can_attach_dl(p, cs_cpus_allowed, &dl_cpu);
}

int task_can_attach_dl(struct task_struct *p, const struct cpumask *cs_cpus_allowed, int *dl_cpu)
{
	int ret = 0;

	*dl_cpu = -1;
	if (p->flags & PF_NO_SETAFFINITY)
		return -EINVAL;

	if (!dl_prio(p->prio))
		return 0;

	/* The task's root domain may be replaced meanwhile: read it inside the section. */
	rcu_read_lock_sched();
	if (!cpumask_intersects(&task_rq(p)->rd->span, cs_cpus_allowed)) {
		unsigned int dest_cpu = (unsigned int)cpumask_next_and(-1, cpu_active_mask, cs_cpus_allowed);
		struct dl_bw *dl_b;
		bool overflow;
		int cpus;
		unsigned long flags;

		/* No active processor to carry the bandwidth: nowhere to admit it. */
		if (dest_cpu >= nr_cpu_ids) {
			rcu_read_unlock_sched();
			return -EBUSY;
		}
		dl_b = dl_bw_of((int)dest_cpu);
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		cpus = dl_bw_cpus((int)dest_cpu);
		overflow = dl_b->bw != (u64)-1 && dl_b->bw * (u64)cpus < dl_b->total_bw + p->dl.dl_bw;
		if (overflow) {
			ret = -EBUSY;
		} else {
			/* Admitted here; the source pool lets go of it when the task moves. */
			dl_b->total_bw += p->dl.dl_bw;
			*dl_cpu = (int)dest_cpu;
		}
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	}
	rcu_read_unlock_sched();
	return ret;
}

void task_cancel_attach_dl(int dl_cpu, u64 dl_bw)
{
	struct dl_bw *dl_b;
	unsigned long flags;

	rcu_read_lock_sched();
	dl_b = dl_bw_of(dl_cpu);
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	dl_bw_release(dl_b, dl_bw);
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	rcu_read_unlock_sched();
}

} // extern "C"

static int __init isolated_cpu_setup(char *str)
{
	/* Parsed aside: a list refused half-way must not isolate its first part. */
	static struct cpumask __initdata parsed;

	if (cpulist_parse(str, &parsed)) {
		printk(KERN_ERR "sched: Error, all isolcpus= values must be between 0 and %u\n", nr_cpu_ids);
		return 0;
	}
	cpumask_copy(&cpu_isolated_map, &parsed);
	return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

static int __init setup_relax_domain_level(char *str)
{
	if (kstrtoint(str, 0, &default_relax_domain_level)) {
		printk(KERN_WARNING "Unable to set relax_domain_level\n");
		default_relax_domain_level = -1;
	}
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);
