/*
 * Automatic NUMA balancing, the statistics side: a task with an address
 * space periodically arms a window of it for hinting faults; each fault is
 * counted by the page's node and by the CPU's node, split into private and
 * shared accesses, and decayed once per pass of the scanner. The counts
 * choose the task's preferred node, gather tasks that share memory into
 * groups, tune the scan rate, and decide whether a faulting page should
 * follow the task.
 */
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/hugetlb.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mempolicy.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/mm_tables.h>
#include <varno/nodemask.h>
#include <varno/pagemap.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/task_work.h>
#include <varno/topology.h>
#include "sched.h"
#include "partition.h"
#include "numa_internal.h"

extern "C" {
unsigned int sysctl_numa_balancing_scan_delay = 1000;
unsigned int sysctl_numa_balancing_scan_period_min = 1000;
unsigned int sysctl_numa_balancing_scan_period_max = 60000;
unsigned int sysctl_numa_balancing_scan_size = 256;
}

namespace {

/* Scanning walks at most this much address space per second. */
constexpr unsigned int MAX_SCAN_MB_PER_SEC = 2560;
/* The scan-period adaptation divides the period into slots. */
constexpr unsigned long NUMA_PERIOD_SLOTS = 10;
constexpr unsigned long NUMA_PERIOD_THRESHOLD = 7;
/* A node is active for a group when its CPU faults times this exceed the group's maximum. */
constexpr unsigned long ACTIVE_NODE_FRACTION = 3;
/* Granted to the scanning thread so that a sibling is likely to scan next time (two ticks). */
constexpr u64 SCAN_WINNER_PENALTY_NS = 8000000;

/* Widened first: a scan size of 16 TiB or more would wrap to 0 pages in 32 bits. */
inline unsigned long scan_pages_per_pass(void)
{
	return (unsigned long)READ_ONCE(sysctl_numa_balancing_scan_size) << (20 - PAGE_SHIFT);
}

/* How many passes of the scan size cover the task's resident memory. */
unsigned int task_nr_scan_windows(struct task_struct *p)
{
	const unsigned long nr_scan_pages = scan_pages_per_pass();
	unsigned long rss = p->mm ? get_mm_rss(p->mm) : 0;

	if (!rss)
		rss = nr_scan_pages;
	rss = ((rss - 1) | (nr_scan_pages - 1)) + 1;
	return (unsigned int)(rss / nr_scan_pages);
}

inline unsigned long group_faults_idx_sum(const unsigned long *faults, enum numa_faults_stats s, int nid)
{
	return faults[task_faults_idx(s, nid, 0)] + faults[task_faults_idx(s, nid, 1)];
}

/* The faults of nodes near nid, for topologies where nearby nodes matter. */
unsigned long score_nearby_nodes(struct task_struct *p, int nid, int maxdist, bool task)
{
	unsigned long score = 0;
	int node;

	if (sched_numa_topology_type == NUMA_DIRECT)
		return 0;

	for_each_online_node(node) {
		unsigned long faults;
		const int dist = node_distance(nid, node);

		/* The farthest nodes, and nodes farther than the level looked at, do not count. */
		if (dist == sched_max_numa_distance || node == nid)
			continue;
		if (sched_numa_topology_type == NUMA_BACKPLANE && dist > maxdist)
			continue;

		faults = task ? task_faults(p, node) : group_faults(p, node);
		if (!faults)
			continue;
		/* In a glueless mesh a node's faults count for less the farther it is. */
		if (sched_numa_topology_type == NUMA_GLUELESS_MESH) {
			faults *= (unsigned long)(sched_max_numa_distance - dist);
			faults /= (unsigned long)(sched_max_numa_distance - LOCAL_DISTANCE);
		}
		score += faults;
	}
	return score;
}

/* Faults as thousandths of the total. */
inline unsigned long fault_share(unsigned long faults, unsigned long total)
{
	return 1000 * faults / total;
}

/* Run time since the last placement and the period it ran in (both ns). */
u64 numa_get_avg_runtime(struct task_struct *p, u64 *period)
{
	u64 runtime, delta;
	const u64 now = p->se.exec_start;

	runtime = p->se.sum_exec_runtime;
	if (p->last_task_numa_placement) {
		delta = runtime - p->last_sum_exec_runtime;
		*period = now - p->last_task_numa_placement;
	} else {
		const unsigned long w = scale_load_down(p->se.load.weight);
		delta = w ? p->se.avg.load_sum / w : 0;
		*period = LOAD_AVG_MAX;
	}
	p->last_sum_exec_runtime = runtime;
	p->last_task_numa_placement = now;
	return delta;
}

void numa_group_count_active_nodes(struct numa_group *numa_group)
{
	unsigned long max_faults = 0;
	int nid, active_nodes = 0;

	for_each_online_node(nid) {
		const unsigned long faults = group_faults_idx_sum(numa_group->faults_cpu, NUMA_MEM, nid);
		if (faults > max_faults)
			max_faults = faults;
	}
	for_each_online_node(nid) {
		const unsigned long faults = group_faults_idx_sum(numa_group->faults_cpu, NUMA_MEM, nid);
		if (faults * ACTIVE_NODE_FRACTION > max_faults)
			active_nodes++;
	}
	numa_group->max_faults_cpu = max_faults;
	numa_group->active_nodes = active_nodes;
}

bool get_numa_group(struct numa_group *grp)
{
	return atomic_inc_not_zero(&grp->refcount);
}

void put_numa_group(struct numa_group *grp)
{
	if (atomic_dec_and_test(&grp->refcount))
		kfree_rcu(grp, rcu);
}

/* Starts the scan over at the beginning of the address space. */
void reset_ptenuma_scan(struct task_struct *p)
{
	WRITE_ONCE(p->mm->numa_scan_seq, READ_ONCE(p->mm->numa_scan_seq) + 1);
	p->mm->numa_scan_offset = 0;
}

/* Areas whose pages can be moved at all. */
bool vma_migratable(struct vm_area_struct *vma)
{
	if (vma->vm_flags & (VM_IO | VM_PFNMAP))
		return false;
	/* A mapping that must stay in low memory cannot follow its users. */
	if (vma->vm_file && gfp_zone(mapping_gfp_mask(vma->vm_file->f_mapping)) < (int)policy_zone)
		return false;
	return true;
}

bool numa_scan_skips(struct vm_area_struct *vma)
{
	if (!vma_migratable(vma) || !vma_policy_mof(vma) || is_vm_hugetlb_page(vma) ||
	    (vma->vm_flags & VM_MIXEDMAP))
		return true;
	if (!vma->vm_mm)
		return true;
	/*
	 * Read-only file pages are shared libraries and the like: faulting on
	 * them costs every user and moving them helps little.
	 */
	if (vma->vm_file && (vma->vm_flags & (VM_READ | VM_WRITE)) == VM_READ)
		return true;
	/* Nothing may touch it, so nothing will take the hinting fault. */
	if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)))
		return true;
	return false;
}

} // namespace

extern "C" {

int task_faults_idx(enum numa_faults_stats s, int nid, int priv)
{
	return 2 * ((int)s * nr_node_ids + nid) + priv;
}

unsigned long task_faults(struct task_struct *p, int nid)
{
	if (!p->numa_faults)
		return 0;
	return group_faults_idx_sum(p->numa_faults, NUMA_MEM, nid);
}

unsigned long group_faults(struct task_struct *p, int nid)
{
	struct numa_group *ng = p->numa_group;

	if (!ng)
		return 0;
	return group_faults_idx_sum(ng->faults, NUMA_MEM, nid);
}

unsigned long group_faults_cpu(struct numa_group *group, int nid)
{
	return group_faults_idx_sum(group->faults_cpu, NUMA_MEM, nid);
}

bool numa_is_active_node(int nid, struct numa_group *ng)
{
	return group_faults_cpu(ng, nid) * ACTIVE_NODE_FRACTION > ng->max_faults_cpu;
}

/*
 * Placement weighs other processors' current tasks without their locks:
 * the total is read once, so a decay or a leave that brings it to 0
 * meanwhile cannot become the divisor.
 */
unsigned long task_weight(struct task_struct *p, int nid, int dist)
{
	const unsigned long total = READ_ONCE(p->total_numa_faults);

	if (!p->numa_faults || !total)
		return 0;
	return fault_share(task_faults(p, nid) + score_nearby_nodes(p, nid, dist, true), total);
}

unsigned long group_weight(struct task_struct *p, int nid, int dist)
{
	struct numa_group *ng = p->numa_group;

	if (!ng)
		return 0;
	const unsigned long total = READ_ONCE(ng->total_faults);
	if (!total)
		return 0;
	return fault_share(group_faults(p, nid) + score_nearby_nodes(p, nid, dist, false), total);
}

unsigned int task_scan_min(struct task_struct *p)
{
	const unsigned int scan_size = READ_ONCE(sysctl_numa_balancing_scan_size);
	unsigned int windows = 1;

	if (scan_size < MAX_SCAN_MB_PER_SEC)
		windows = MAX_SCAN_MB_PER_SEC / (scan_size ? scan_size : 1);
	const unsigned int floor = 1000 / windows;
	const unsigned int scan = sysctl_numa_balancing_scan_period_min / task_nr_scan_windows(p);
	return floor > scan ? floor : scan;
}

unsigned int task_scan_max(struct task_struct *p)
{
	const unsigned int smin = task_scan_min(p);
	const unsigned int smax = sysctl_numa_balancing_scan_period_max / task_nr_scan_windows(p);
	return smin > smax ? smin : smax;
}

void task_tick_numa(struct rq *rq, struct task_struct *curr)
{
	struct callback_head *work = &curr->numa_work;

	if (!curr->mm || (curr->flags & PF_EXITING) || work->next != work)
		return;

	/* Due by the task's own run time, so that a mostly idle task costs little. */
	const u64 period = (u64)curr->numa_scan_period * NSEC_PER_MSEC;
	if (curr->se.sum_exec_runtime > curr->node_stamp + period) {
		if (!curr->node_stamp)
			curr->numa_scan_period = task_scan_min(curr);
		curr->node_stamp += period;
		if (!time_before(jiffies, curr->mm->numa_next_scan)) {
			init_task_work(work, task_numa_work);
			task_work_add(curr, work, true);
		}
	}
}

void task_numa_work(struct callback_head *work)
{
	struct task_struct *p = current;
	struct mm_struct *mm = p->mm;
	const unsigned long now = jiffies;
	u64 runtime = p->se.sum_exec_runtime;
	struct vm_area_struct *vma;
	unsigned long start, end;
	long pages, virtpages;

	WARN_ON_ONCE(p != container_of(work, struct task_struct, numa_work));
	work->next = work;
	if ((p->flags & PF_EXITING) || !mm)
		return;

	if (!mm->numa_next_scan)
		mm->numa_next_scan = now + msecs_to_jiffies(sysctl_numa_balancing_scan_delay);

	unsigned long migrate = READ_ONCE(mm->numa_next_scan);
	if (time_before(now, migrate))
		return;

	if (p->numa_scan_period == 0) {
		p->numa_scan_period_max = task_scan_max(p);
		p->numa_scan_period = task_scan_min(p);
	}

	/* One thread of the address space scans per period: the others lose this exchange. */
	const unsigned long next_scan = now + msecs_to_jiffies(p->numa_scan_period);
	if (!__atomic_compare_exchange_n(&mm->numa_next_scan, &migrate, next_scan, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return;

	p->node_stamp += SCAN_WINNER_PENALTY_NS;

	start = mm->numa_scan_offset;
	pages = (long)scan_pages_per_pass();
	/* Sparse areas: limit the virtual range walked as well as the pages marked. */
	virtpages = pages * 8;
	if (!pages)
		return;

	down_read(&mm->mmap_sem);
	vma = find_vma(mm, start);
	if (!vma) {
		reset_ptenuma_scan(p);
		start = 0;
		vma = mm->mmap;
	}
	for (; vma; vma = vma->vm_next) {
		if (numa_scan_skips(vma))
			continue;
		do {
			start = start > vma->vm_start ? start : vma->vm_start;
			end = ALIGN(start + ((unsigned long)pages << PAGE_SHIFT), PMD_SIZE);
			end = end < vma->vm_end ? end : vma->vm_end;
			const unsigned long nr_pte_updates = change_prot_numa(vma, start, end);

			/* Only entries actually armed count against the pass; empty ranges are cheap. */
			if (nr_pte_updates)
				pages -= (long)((end - start) >> PAGE_SHIFT);
			virtpages -= (long)((end - start) >> PAGE_SHIFT);
			start = end;
			if (pages <= 0 || virtpages <= 0)
				goto out;
		} while (end != vma->vm_end);
	}
out:
	/* Ran past the last area: the next pass starts over and counts as a new sequence. */
	if (vma)
		mm->numa_scan_offset = start;
	else
		reset_ptenuma_scan(p);
	up_read(&mm->mmap_sem);

	/* Scanning is charged at 32 times its cost, keeping it near 3 % of the task's run time. */
	if (p->se.sum_exec_runtime > runtime) {
		const u64 diff = p->se.sum_exec_runtime - runtime;
		p->node_stamp += 32 * diff;
	}
}

void update_task_scan_period(struct task_struct *p, unsigned long shared, unsigned long priv)
{
	const unsigned long remote = p->numa_faults_locality[0];
	const unsigned long local = p->numa_faults_locality[1];
	long diff;

	/*
	 * Nothing faulted, or pages could not move: scanning harder will not
	 * help, so back off.
	 */
	if (local + shared == 0 || p->numa_faults_locality[2]) {
		/* Doubled in 64 bits: a maximum above 2^31 ms must not wrap the period to 0. */
		u64 period = (u64)p->numa_scan_period << 1;
		if (period > p->numa_scan_period_max)
			period = p->numa_scan_period_max;
		p->numa_scan_period = (unsigned int)period;
		p->mm->numa_next_scan = jiffies + msecs_to_jiffies((unsigned int)period);
		return;
	}

	const long period_slot = (long)DIV_ROUND_UP(p->numa_scan_period, NUMA_PERIOD_SLOTS);
	const long ratio = (long)((local * NUMA_PERIOD_SLOTS) / (local + remote));

	if (ratio >= (long)NUMA_PERIOD_THRESHOLD) {
		long slot = ratio - (long)NUMA_PERIOD_THRESHOLD;
		if (!slot)
			slot = 1;
		diff = slot * period_slot;
	} else {
		diff = -((long)NUMA_PERIOD_THRESHOLD - ratio) * period_slot;
		/* Shared faults say little about where the task belongs: scan faster only for private ones. */
		const long private_ratio = (long)DIV_ROUND_UP(priv * NUMA_PERIOD_SLOTS, priv + shared + 1);
		diff = (diff * private_ratio) / (long)NUMA_PERIOD_SLOTS;
	}

	const long lo = (long)task_scan_min(p), hi = (long)task_scan_max(p);
	long period = (long)p->numa_scan_period + diff;
	period = period < lo ? lo : (period > hi ? hi : period);
	p->numa_scan_period = (unsigned int)period;
	memset(p->numa_faults_locality, 0, sizeof(p->numa_faults_locality));
}

int preferred_group_nid(struct task_struct *p, int nid)
{
	nodemask_t nodes;
	int dist;

	if (sched_numa_topology_type == NUMA_DIRECT)
		return nid;

	/* A mesh: the node scoring highest with its neighbours weighed by distance. */
	if (sched_numa_topology_type == NUMA_GLUELESS_MESH) {
		unsigned long score, max_score = 0;
		int node, max_node = nid;

		dist = sched_max_numa_distance;
		for_each_online_node(node) {
			score = group_weight(p, node, dist);
			if (score > max_score) {
				max_score = score;
				max_node = node;
			}
		}
		return max_node;
	}

	/*
	 * A backplane: narrow down from the largest groups of nodes to the
	 * smallest, keeping at each level the group with the most faults.
	 */
	nodes = node_online_map;
	for (dist = sched_max_numa_distance; dist > LOCAL_DISTANCE; dist--) {
		unsigned long max_faults = 0;
		nodemask_t max_group;
		int a, b;

		nodes_clear(max_group);

		if (!find_numa_distance(dist))
			continue;

		for_each_node_mask(a, nodes) {
			unsigned long faults = 0;
			nodemask_t this_group;

			nodes_clear(this_group);
			for_each_node_mask(b, nodes) {
				if (node_distance(a, b) < dist) {
					faults += group_faults(p, b);
					node_set(b, this_group);
					node_clear(b, nodes);
				}
			}
			if (faults > max_faults) {
				max_faults = faults;
				max_group = this_group;
				nid = a;
			}
		}
		if (!max_faults)
			break;
		nodes = max_group;
	}
	return nid;
}

void task_numa_placement(struct task_struct *p)
{
	int seq, nid, max_nid = -1, max_group_nid = -1;
	unsigned long max_faults = 0, max_group_faults = 0;
	unsigned long fault_types[2] = { 0, 0 };
	unsigned long total_faults;
	u64 runtime, period;
	spinlock_t *group_lock = nullptr;
	struct numa_group *ng = p->numa_group;

	/* Once per scanner pass: the counts then describe a whole pass over memory. */
	seq = READ_ONCE(p->mm->numa_scan_seq);
	if (p->numa_scan_seq == seq)
		return;
	p->numa_scan_seq = seq;
	p->numa_scan_period_max = task_scan_max(p);

	total_faults = p->numa_faults_locality[0] + p->numa_faults_locality[1];
	runtime = numa_get_avg_runtime(p, &period);

	if (ng) {
		group_lock = &ng->lock;
		spin_lock_irq(group_lock);
	}

	for_each_online_node(nid) {
		unsigned long faults = 0, group_faults_sum = 0;

		for (int priv = 0; priv < 2; priv++) {
			const int mem_idx = task_faults_idx(NUMA_MEM, nid, priv);
			const int membuf_idx = task_faults_idx(NUMA_MEMBUF, nid, priv);
			const int cpu_idx = task_faults_idx(NUMA_CPU, nid, priv);
			const int cpubuf_idx = task_faults_idx(NUMA_CPUBUF, nid, priv);

			/* The old count halves each pass; the pass's faults come on top. */
			const long diff = (long)p->numa_faults[membuf_idx] - (long)(p->numa_faults[mem_idx] / 2);
			fault_types[priv] += p->numa_faults[membuf_idx];
			p->numa_faults[membuf_idx] = 0;

			/* CPU faults weighted by the share of the period the task actually ran. */
			u64 f_weight = (runtime << 16) / (period + 1);
			f_weight = (f_weight * p->numa_faults[cpubuf_idx]) / (total_faults + 1);
			const long f_diff = (long)f_weight - (long)(p->numa_faults[cpu_idx] / 2);
			p->numa_faults[cpubuf_idx] = 0;

			p->numa_faults[mem_idx] += (unsigned long)diff;
			p->numa_faults[cpu_idx] += (unsigned long)f_diff;
			faults += p->numa_faults[mem_idx];
			p->total_numa_faults += (unsigned long)diff;
			if (ng) {
				/* The group's arrays are the task's first two kinds, same layout. */
				ng->faults[mem_idx] += (unsigned long)diff;
				ng->faults_cpu[mem_idx] += (unsigned long)f_diff;
				ng->total_faults += (unsigned long)diff;
				group_faults_sum += ng->faults[mem_idx];
			}
		}

		if (faults > max_faults) {
			max_faults = faults;
			max_nid = nid;
		}
		if (group_faults_sum > max_group_faults) {
			max_group_faults = group_faults_sum;
			max_group_nid = nid;
		}
	}

	update_task_scan_period(p, fault_types[0], fault_types[1]);

	if (ng) {
		numa_group_count_active_nodes(ng);
		spin_unlock_irq(group_lock);
		max_nid = preferred_group_nid(p, max_group_nid);
	}

	if (max_faults) {
		if (max_nid != p->numa_preferred_nid)
			sched_setnuma(p, max_nid);
		if (cpu_to_node((int)task_cpu(p)) != p->numa_preferred_nid)
			numa_migrate_preferred(p);
	}
}

void task_numa_group(struct task_struct *p, int cpupid, int flags, int *priv)
{
	struct numa_group *grp, *my_grp;
	struct task_struct *tsk;
	bool join = false;
	const int cpu = cpupid_to_cpu(cpupid);

	if (unlikely(!p->numa_group)) {
		const size_t size = sizeof(struct numa_group) + 4 * (size_t)nr_node_ids * sizeof(unsigned long);

		grp = static_cast<struct numa_group *>(kzalloc(size, GFP_KERNEL | __GFP_NOWARN));
		if (!grp)
			return;
		atomic_set(&grp->refcount, 1);
		grp->active_nodes = 1;
		grp->max_faults_cpu = 0;
		spin_lock_init(&grp->lock);
		grp->gid = p->pid;
		grp->faults_cpu = grp->faults + 2 * nr_node_ids;
		for (int i = 0; i < 4 * nr_node_ids; i++)
			grp->faults[i] = p->numa_faults[i];
		grp->total_faults = p->total_numa_faults;
		grp->nr_tasks++;
		rcu_assign_pointer(p->numa_group, grp);
	}

	rcu_read_lock();
	if ((unsigned int)cpu >= nr_cpu_ids || !cpu_possible(cpu))
		goto no_join;
	/*
	 * A task past its signal teardown may lose its last reference while
	 * this read section lasts: it is no partner, its fields and group may
	 * be freed under the reads below.
	 */
	tsk = task_rcu_dereference(&cpu_rq(cpu)->curr);
	if (!tsk || cpupid_to_pid(cpupid) != (tsk->pid & NUMA_CPUPID_PID_MASK))
		goto no_join;

	grp = rcu_dereference(tsk->numa_group);
	if (!grp)
		goto no_join;
	my_grp = p->numa_group;
	if (grp == my_grp)
		goto no_join;

	/* The smaller group moves into the larger; of two equal ones, the lower address moves. */
	if (my_grp->nr_tasks > grp->nr_tasks)
		goto no_join;
	if (my_grp->nr_tasks == grp->nr_tasks && my_grp > grp)
		goto no_join;

	/* Threads of one process share memory; others only when the page says so. */
	if (tsk->mm == p->mm)
		join = true;
	if (flags & NUMA_FAULT_SHARED)
		join = true;
	*priv = !join;

	if (join && !get_numa_group(grp))
		goto no_join;

	rcu_read_unlock();
	if (!join)
		return;

	{
		struct numa_group *first = my_grp < grp ? my_grp : grp;
		struct numa_group *second = first == my_grp ? grp : my_grp;

		spin_lock_irq(&first->lock);
		spin_lock(&second->lock);
		for (int i = 0; i < 4 * nr_node_ids; i++) {
			my_grp->faults[i] -= p->numa_faults[i];
			grp->faults[i] += p->numa_faults[i];
		}
		my_grp->total_faults -= p->total_numa_faults;
		grp->total_faults += p->total_numa_faults;
		my_grp->nr_tasks--;
		grp->nr_tasks++;
		spin_unlock(&second->lock);
		spin_unlock_irq(&first->lock);
	}

	rcu_assign_pointer(p->numa_group, grp);
	put_numa_group(my_grp);
	return;

no_join:
	rcu_read_unlock();
}

void task_numa_fault(int last_cpupid, int mem_node, int pages, int flags)
{
	struct task_struct *p = current;
	const bool migrated = flags & NUMA_FAULT_MIGRATED;
	const int cpu_node = numa_node_id();
	int local = !!(flags & NUMA_FAULT_LOCAL);
	int priv;

	if (!(sched_numa_balancing > 0) || !p->mm)
		return;
	if (mem_node < 0 || mem_node >= nr_node_ids || pages <= 0)
		return;

	if (unlikely(!p->numa_faults)) {
		const size_t size = sizeof(*p->numa_faults) * 4 * 2 * (size_t)nr_node_ids;

		p->numa_faults = static_cast<unsigned long *>(kzalloc(size, GFP_KERNEL | __GFP_NOWARN));
		if (!p->numa_faults)
			return;
		p->total_numa_faults = 0;
		memset(p->numa_faults_locality, 0, sizeof(p->numa_faults_locality));
	}

	/* A page nobody touched under balancing yet is this task's own. */
	if (last_cpupid == NUMA_CPUPID_NONE) {
		priv = 1;
	} else {
		priv = cpupid_to_pid(last_cpupid) == (p->pid & NUMA_CPUPID_PID_MASK);
		if (!priv && !(flags & NUMA_FAULT_NO_GROUP))
			task_numa_group(p, last_cpupid, flags, &priv);
	}

	/*
	 * A group spread over several nodes uses them all: a shared fault
	 * between two of its active nodes is as good as local.
	 */
	struct numa_group *ng = p->numa_group;
	if (!priv && !local && ng && ng->active_nodes > 1 && numa_is_active_node(cpu_node, ng) &&
	    numa_is_active_node(mem_node, ng))
		local = 1;

	task_numa_placement(p);

	if (time_after(jiffies, p->numa_migrate_retry))
		numa_migrate_preferred(p);

	if (migrated)
		p->numa_pages_migrated += (unsigned long)pages;
	if (flags & NUMA_FAULT_MIGRATE_FAIL)
		p->numa_faults_locality[2] += (unsigned long)pages;

	p->numa_faults[task_faults_idx(NUMA_MEMBUF, mem_node, priv)] += (unsigned long)pages;
	p->numa_faults[task_faults_idx(NUMA_CPUBUF, cpu_node, priv)] += (unsigned long)pages;
	p->numa_faults_locality[local] += (unsigned long)pages;
}

bool should_numa_migrate_memory(struct task_struct *p, struct page *page, int src_nid, int dst_cpu)
{
	struct numa_group *ng = p->numa_group;
	const int dst_nid = cpu_to_node(dst_cpu);
	const int this_cpupid = cpu_pid_to_cpupid(dst_cpu, current->pid);
	const int last_cpupid = page_cpupid_xchg_last(page, this_cpupid);

	/*
	 * One access from a node proves little: the page moves only when the
	 * previous recorded access came from the same node.
	 */
	if (!cpupid_pid_unset(last_cpupid) && cpu_to_node(cpupid_to_cpu(last_cpupid)) != dst_nid)
		return false;

	/* Always move private pages. */
	if (cpupid_to_pid(last_cpupid) == (p->pid & NUMA_CPUPID_PID_MASK))
		return true;
	if (!ng)
		return true;

	/* The destination runs the group far more than the source does. */
	if (group_faults_cpu(ng, dst_nid) > group_faults_cpu(ng, src_nid) * ACTIVE_NODE_FRACTION)
		return true;

	/*
	 * Move only when the destination's share of the group's CPU faults,
	 * relative to its memory faults, exceeds the source's by more than 4/3.
	 */
	return group_faults_cpu(ng, dst_nid) * group_faults(p, src_nid) * 3 >
	       group_faults_cpu(ng, src_nid) * group_faults(p, dst_nid) * 4;
}

void task_numa_free(struct task_struct *p, bool final)
{
	struct numa_group *grp = p->numa_group;
	unsigned long *numa_faults = p->numa_faults;

	if (grp) {
		unsigned long flags;

		spin_lock_irqsave(&grp->lock, flags);
		for (int i = 0; i < 4 * nr_node_ids; i++)
			grp->faults[i] -= numa_faults[i];
		grp->total_faults -= p->total_numa_faults;
		grp->nr_tasks--;
		spin_unlock_irqrestore(&grp->lock, flags);
		RCU_INIT_POINTER(p->numa_group, nullptr);
		put_numa_group(grp);
	}

	/*
	 * At exec the task lives on, and other processors read its counters
	 * under RCU alone (placement's swap search, its sched file): the array
	 * stays and only starts over from zero. It goes with the task itself.
	 */
	if (!final) {
		if (numa_faults)
			memset(numa_faults, 0, 8 * (size_t)nr_node_ids * sizeof(*numa_faults));
		p->total_numa_faults = 0;
		memset(p->numa_faults_locality, 0, sizeof(p->numa_faults_locality));
		return;
	}
	p->numa_faults = nullptr;
	kfree(numa_faults);
}

int task_numa_group_id(struct task_struct *p)
{
	int gid = 0;

	rcu_read_lock();
	struct numa_group *ng = rcu_dereference(p->numa_group);
	if (ng)
		gid = ng->gid;
	rcu_read_unlock();
	return gid;
}

void show_numa_stats(struct task_struct *p, struct seq_file *m)
{
	int node;

	rcu_read_lock();
	struct numa_group *ng = rcu_dereference(p->numa_group);
	for_each_online_node(node) {
		unsigned long tsf = 0, tpf = 0, gsf = 0, gpf = 0;

		if (p->numa_faults) {
			tsf = p->numa_faults[task_faults_idx(NUMA_MEM, node, 0)];
			tpf = p->numa_faults[task_faults_idx(NUMA_MEM, node, 1)];
		}
		if (ng) {
			gsf = ng->faults[task_faults_idx(NUMA_MEM, node, 0)];
			gpf = ng->faults[task_faults_idx(NUMA_MEM, node, 1)];
		}
		print_numa_stats(m, node, tsf, tpf, gsf, gpf);
	}
	rcu_read_unlock();
}

} // extern "C"
