/*
 * Scheduling domains, groups and root domains.
 *
 * A build works on one partition of processors: every object it may need is
 * preallocated per processor and level first, so that the construction
 * itself cannot fail half-way; the objects a domain ends up pointing at are
 * then claimed (their slots cleared) and everything left over is freed.
 * Domains that add nothing over their child are pruned when a processor
 * attaches its chain, so a one-processor partition ends with no domain at all.
 */
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/nodemask.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/topology.h>
#include "sched.h"
#include "fair_lb.h"

extern "C" {

// The default root domain is static storage, so it must not reach the kfree() in
// free_rootdomain(); init_defrootdomain() gives it a reference of its own for that.
constinit struct root_domain def_root_domain = {};
DEFINE_MUTEX(sched_domains_mutex);
// Scratch mask shared by both group builders and the debug print. Each clears it before use, so
// nothing left in it may be relied on across calls.
constinit struct cpumask sched_domains_tmpmask = {};
constinit int sched_domain_level_max = 0;
// A negative value means no default request, and set_domain_attribute() then leaves the flags as
// sd_init() set them.
constinit int default_relax_domain_level = -1;
constinit bool sched_smp_initialized = false;

/*
 * The NUMA level being built and the per-level node masks and distances,
 * filled by the NUMA set-up of sched_init_smp; until then no table entry
 * reaches them.
 */
constinit int sched_domains_curr_level = 0;
constinit int sched_domains_numa_levels = 0;
constinit int *sched_domains_numa_distance = nullptr;
constinit struct cpumask ***sched_domains_numa_masks = nullptr;

// Shortcuts into each processor's attached chain, rewritten by update_top_cache_domain() at every
// attach. The pointers are published with RCU because readers may still follow the old ones.
DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
DEFINE_PER_CPU(struct sched_domain *, sd_numa);
DEFINE_PER_CPU(struct sched_domain *, sd_asym);

} // extern "C"

namespace {

/* cpu_coregroup_mask (last-level-cache sharers) is the platform's: arch/x86/kernel/smpboot_topology.cpp. */

constexpr size_t MASK_BYTES = sizeof(struct cpumask);

/* Per-CPU slots of one level, as plain arrays indexed by CPU number. */
template <typename T> T *&slot(T **array, int cpu)
{
	// Returned by reference, so that claim_allocations() can clear a slot by assigning to it.
	return *per_cpu_ptr(array, cpu);
}

} // namespace

extern "C" {

/* --- root domains ------------------------------------------------------ */

int init_rootdomain(struct root_domain *rd)
{
	// The reference count starts at zero: references come from rq_attach_root() and
	// sched_get_rd(), and build_sched_domains() reads zero as "no queue ever joined".
	memset(rd, 0, sizeof(*rd));
	rd->rto_cpu = -1;
	raw_spin_lock_init(&rd->rto_lock);
	init_irq_work(&rd->rto_push_work, rto_push_irq_work_func);
	rd->rto_push_work.flags = IRQ_WORK_HARD;

	init_dl_bw(&rd->dl_bw);
	if (cpudl_init(&rd->cpudl) != 0)
		return -ENOMEM;
	if (cpupri_init(&rd->cpupri) != 0) {
		// Undo the first set-up, so that a failed call leaves the caller nothing but the bare
		// structure to free.
		cpudl_cleanup(&rd->cpudl);
		return -ENOMEM;
	}
	return 0;
}

void init_defrootdomain(void)
{
	init_rootdomain(&def_root_domain);
	// One reference belongs to no run queue. Queues may therefore all leave for other root domains
	// without the count reaching zero.
	atomic_set(&def_root_domain.refcount, 1);
}

// Runs as an RCU callback once the last reference is gone, and is called directly by
// build_sched_domains() for a root domain that was never attached.
void free_rootdomain(struct callback_head *rcu)
{
	struct root_domain *rd = container_of(rcu, struct root_domain, rcu);

	cpupri_cleanup(&rd->cpupri);
	cpudl_cleanup(&rd->cpudl);
	kfree(rd);
}

void set_rq_online(struct rq *rq)
{
	if (rq->online)
		return;

	// The online bit is set before the classes are told; set_rq_offline() mirrors this and clears
	// it after they are told. In both, the callbacks run with the bit set.
	cpumask_set_cpu(rq->cpu, &rq->rd->online);
	rq->online = 1;

	const struct sched_class *cls;
	for_each_class(cls) {
		if (cls->rq_online)
			cls->rq_online(rq);
	}
}

void set_rq_offline(struct rq *rq)
{
	if (!rq->online)
		return;

	const struct sched_class *cls;
	for_each_class(cls) {
		if (cls->rq_offline)
			cls->rq_offline(rq);
	}
	cpumask_clear_cpu(rq->cpu, &rq->rd->online);
	rq->online = 0;
}

// Moves a queue from its present root domain, if it has one, to rd. The whole switch happens under
// the queue's lock; only the release of the old root domain is left until after it.
void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old_rd = nullptr;
	unsigned long flags;

	raw_spin_lock_irqsave(&rq->lock, flags);

	if (rq->rd) {
		old_rd = rq->rd;
		// Must come before rq->rd changes, because set_rq_offline() clears the bit in whatever
		// root domain the queue points at.
		if (cpumask_test_cpu(rq->cpu, &old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu(rq->cpu, &old_rd->span);
		/* Freed below, outside the lock, only if this was the last user. */
		if (!atomic_dec_and_test(&old_rd->refcount))
			old_rd = nullptr;
	}

	atomic_inc(&rd->refcount);
	rq->rd = rd;
	cpumask_set_cpu(rq->cpu, &rd->span);
	// A processor that is not active joins the span only, and its queue stays offline in the new
	// root domain.
	if (cpumask_test_cpu(rq->cpu, cpu_active_mask))
		set_rq_online(rq);

	raw_spin_unlock_irqrestore(&rq->lock, flags);

	// Freeing waits for a grace period, since readers may still hold the pointer they loaded from
	// rq->rd.
	if (old_rd)
		call_rcu_sched(&old_rd->rcu, free_rootdomain);
}

void sched_get_rd(struct root_domain *rd)
{
	atomic_inc(&rd->refcount);
}

void sched_put_rd(struct root_domain *rd)
{
	if (!atomic_dec_and_test(&rd->refcount))
		return;
	call_rcu_sched(&rd->rcu, free_rootdomain);
}

// Processors attached to the same root domain get the same record here, so their deadline
// bandwidth is accounted together.
struct dl_bw *dl_bw_of(int cpu)
{
	return &cpu_rq(cpu)->rd->dl_bw;
}

int dl_bw_cpus(int cpu)
{
	struct root_domain *rd = cpu_rq(cpu)->rd;
	int i, cpus = 0;

	// Counts only active processors: with a span of 0-3 and processor 2 inactive the result is 3.
	for_each_cpu_and(i, &rd->span, cpu_active_mask)
		cpus++;
	return cpus;
}

/* --- topology levels --------------------------------------------------- */

const struct cpumask *cpu_smt_mask(int cpu)
{
	return topology_sibling_cpumask((unsigned int)cpu);
}

const struct cpumask *cpu_cpu_mask(int cpu)
{
	return cpumask_of_node(cpu_to_node(cpu));
}

const struct cpumask *sd_numa_mask(int cpu)
{
	// The answer depends on sched_domains_curr_level, so sd_init() must set that before it calls a
	// level's mask function.
	return sched_domains_numa_masks[sched_domains_curr_level][cpu_to_node(cpu)];
}

int cpu_smt_flags(void)
{
	return SD_SHARED_CAPACITY | SD_SHARED_CACHE;
}

int cpu_core_flags(void)
{
	return SD_SHARED_CACHE;
}

int cpu_numa_flags(void)
{
	return SD_NUMA_LEVEL;
}

// Ordered from the narrowest level to the widest, because each entry's domain becomes the parent
// of the one before and must contain its span. The entry with a null mask ends the table.
constinit struct sched_domain_topology_level default_topology[] = {
	{ cpu_smt_mask, cpu_smt_flags, 0, 0, {}, "SMT" },
	{ cpu_coregroup_mask, cpu_core_flags, 0, 0, {}, "MC" },
	{ cpu_cpu_mask, nullptr, 0, 0, {}, "DIE" },
	{ nullptr, nullptr, 0, 0, {}, nullptr },
};

constinit struct sched_domain_topology_level *sched_domain_topology = default_topology;

void set_sched_topology(struct sched_domain_topology_level *tl)
{
	// Refused once scheduler start-up is complete; the table in use then stays as it is.
	if (WARN_ON_ONCE(sched_smp_initialized))
		return;
	sched_domain_topology = tl;
}

bool cpus_share_cache(int this_cpu, int that_cpu)
{
	// The id is the lowest processor in the cache domain, so if 4-7 share a cache all four hold 4.
	// A processor without such a domain holds its own number and matches only itself.
	return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

int group_balance_cpu(struct sched_group *sg)
{
	// The first processor in both the group and its balance mask. Ring groups have a full mask, so
	// for them it is simply the lowest member: 4 for a group of 4-7.
	return cpumask_next_and(-1, sched_group_cpus(sg), sched_group_mask(sg));
}

} // extern "C"

// Starts from the current table on each use, so the table must not be swapped between
// alloc_sd_data() and free_sd_data() or the wrong levels would be freed.
#define for_each_sd_topology(tl) for (tl = sched_domain_topology; tl->mask; tl++)

namespace {

/* --- destruction ------------------------------------------------------- */

void free_sched_groups(struct sched_group *sg, bool free_sgc)
{
	if (!sg)
		return;

	// The ring must be closed, as the walk ends only on returning to its start. The next pointer
	// is read before the group is freed, and first is afterwards compared only as an address.
	struct sched_group *first = sg;
	do {
		struct sched_group *next = sg->next;
		// With free_sgc false the capacity records are left alone: they still sit in the per-CPU
		// slots and free_sd_data_level() frees them from there.
		if (free_sgc && atomic_dec_and_test(&sg->sgc->ref))
			kfree(sg->sgc);
		kfree(sg);
		sg = next;
	} while (sg != first);
}

void destroy_sched_domains_rcu(struct callback_head *rcu)
{
	struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);

	// The callback is queued on the lowest domain, and one grace period covers the whole chain
	// above it.
	while (sd) {
		struct sched_domain *parent = sd->parent;
		destroy_sched_domain(sd);
		sd = parent;
	}
}

} // namespace

extern "C" {

void destroy_sched_domain(struct sched_domain *sd)
{
	/*
	 * Overlapping groups belong to this domain alone. A shared ring is
	 * held, group by group, by every domain that can walk it: a group
	 * goes with the last of them, never while another processor's
	 * balancer may still reach it through its own domain.
	 */
	if (sd->flags & SD_OVERLAPPING_GROUPS) {
		free_sched_groups(sd->groups, true);
	} else {
		struct sched_group *sg = sd->groups, *first = sg;
		do {
			struct sched_group *next = sg->next;
			if (atomic_dec_and_test(&sg->ref)) {
				// A shared-ring group is the sole user of its capacity record, so the two go
				// together without looking at the record's own count.
				kfree(sg->sgc);
				kfree(sg);
			}
			sg = next;
		} while (sg != first);
	}
	// Each domain over the same cache holds one reference, taken in sd_init(); the last one to go
	// frees the record.
	if (sd->shared && atomic_dec_and_test(&sd->shared->ref))
		kfree(sd->shared);
	kfree(sd);
}

void destroy_sched_domains(struct sched_domain *sd)
{
	// Null is accepted: a queue attached for the first time, or one whose chain was pruned away
	// entirely, has no old domain.
	if (sd)
		call_rcu(&sd->rcu, destroy_sched_domains_rcu);
}

/* --- pruning ----------------------------------------------------------- */

int sd_degenerate(struct sched_domain *sd)
{
	// One processor has nothing to balance with, as on the SMT level of a core with a single
	// thread.
	if (cpumask_weight(sched_domain_span(sd)) == 1)
		return 1;

	/* Balancing flags only mean something with more than one group. */
	if (sd->flags & (SD_LOAD_BALANCE | SD_BALANCE_ON_IDLE | SD_BALANCE_ON_EXEC |
			 SD_BALANCE_ON_FORK | SD_ASYM_CAPACITY | SD_SHARED_CAPACITY |
			 SD_SHARED_POWER | SD_SHARED_CACHE)) {
		if (sd->groups != sd->groups->next)
			return 0;
	}
	// Affine wake-ups work on the span and not on the groups, so this flag keeps a domain even
	// when it has a single group.
	if (sd->flags & SD_AFFINE_WAKEUP)
		return 0;
	return 1;
}

} // extern "C"

namespace {

// Tells whether parent can be dropped: it is degenerate by itself, or it covers the same
// processors as sd and has no effective flag that sd lacks. With a child and parent both spanning
// 0-3, the parent has one group, its balancing flags are masked out, and SD_AFFINE_WAKEUP is
// already in the child.
int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
	if (sd_degenerate(parent))
		return 1;
	if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
		return 0;

	unsigned long pflags = (unsigned long)parent->flags;
	if (parent->groups == parent->groups->next) {
		pflags &= ~(unsigned long)(SD_LOAD_BALANCE | SD_BALANCE_ON_IDLE | SD_BALANCE_ON_EXEC |
					   SD_BALANCE_ON_FORK | SD_ASYM_CAPACITY |
					   SD_SHARED_CAPACITY | SD_SHARED_POWER | SD_SHARED_CACHE |
					   SD_SPREAD_SIBLINGS);
		if (nr_node_ids == 1)
			pflags &= ~(unsigned long)SD_SERIAL_BALANCE;
	}
	// Non-zero when the parent has a flag the child does not, in which case dropping it would lose
	// behaviour.
	if (~(unsigned long)sd->flags & pflags)
		return 0;
	return 1;
}

/* --- debug print ------------------------------------------------------- */

int sched_domain_debug_one(struct sched_domain *sd, int cpu, int level, struct cpumask *groupmask)
{
	struct sched_group *group = sd->groups;

	// Collects the processors of the groups seen so far, both to spot repeats and to compare with
	// the domain's span at the end.
	cpumask_clear(groupmask);

	printk(KERN_DEBUG "%*s domain %d: ", level, "", level);

	if (!(sd->flags & SD_LOAD_BALANCE)) {
		printk(KERN_CONT "does not load-balance\n");
		if (sd->parent)
			printk(KERN_ERR "ERROR: !SD_LOAD_BALANCE domain has parent");
		// A non-zero result makes sched_domain_debug() stop climbing the chain.
		return -1;
	}

	printk(KERN_CONT "span %*pbl level %s\n", (int)nr_cpu_ids,
	       cpumask_bits(sched_domain_span(sd)), sd->name);

	if (!cpumask_test_cpu(cpu, sched_domain_span(sd)))
		printk(KERN_ERR "ERROR: domain->span does not contain CPU%d\n", cpu);
	if (!cpumask_test_cpu(cpu, sched_group_cpus(group)))
		printk(KERN_ERR "ERROR: domain->groups does not contain CPU%d\n", cpu);

	printk(KERN_DEBUG "%*s groups:", level + 1, "");
	do {
		if (!group) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: group is NULL\n");
			break;
		}
		if (!cpumask_weight(sched_group_cpus(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: empty group\n");
			break;
		}
		// Overlapping groups may repeat processors by design, so only disjoint rings are checked
		// for it.
		if (!(sd->flags & SD_OVERLAPPING_GROUPS) &&
		    cpumask_intersects(groupmask, sched_group_cpus(group))) {
			printk(KERN_CONT "\n");
			printk(KERN_ERR "ERROR: repeated CPUs\n");
			break;
		}
		cpumask_or(groupmask, groupmask, sched_group_cpus(group));

		printk(KERN_CONT " %*pbl", (int)nr_cpu_ids, cpumask_bits(sched_group_cpus(group)));
		if (group->sgc->capacity != SCHED_CAPACITY_SCALE)
			printk(KERN_CONT " (cpu_capacity = %d)", (int)group->sgc->capacity);

		group = group->next;
	} while (group != sd->groups);
	printk(KERN_CONT "\n");

	if (!cpumask_equal(sched_domain_span(sd), groupmask))
		printk(KERN_ERR "ERROR: groups don't span domain->span\n");
	if (sd->parent && !cpumask_subset(sched_domain_span(sd), sched_domain_span(sd->parent)))
		printk(KERN_ERR "ERROR: parent span is not a superset of domain->span\n");
	return 0;
}

void sched_domain_debug(struct sched_domain *sd, int cpu)
{
	if (!sched_debug_enabled)
		return;

	if (!sd) {
		printk(KERN_DEBUG "CPU%d attaching NULL sched-domain.\n", cpu);
		return;
	}

	printk(KERN_DEBUG "CPU%d attaching sched-domain:\n", cpu);
	for (int level = 0; sd; level++) {
		if (sched_domain_debug_one(sd, cpu, level, &sched_domains_tmpmask))
			break;
		sd = sd->parent;
	}
}

/* --- shortcut pointers ------------------------------------------------- */

struct sched_domain *highest_flag_domain(int cpu, int flag)
{
	struct sched_domain *hsd = nullptr;

	for (struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
		// Stops at the first level without the flag, so it relies on the flag being set on an
		// unbroken run of levels from the bottom. With SD_SHARED_CACHE on SMT and MC but not on
		// DIE, it returns MC.
		if (!(sd->flags & flag))
			break;
		hsd = sd;
	}
	return hsd;
}

struct sched_domain *lowest_flag_domain(int cpu, int flag)
{
	// Unlike highest_flag_domain(), this skips levels without the flag, since NUMA levels sit
	// above others that lack it.
	for (struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
		if (sd->flags & flag)
			return sd;
	}
	return nullptr;
}

void update_top_cache_domain(int cpu)
{
	struct sched_domain_shared *sds = nullptr;
	// The values for a processor with no cache-sharing domain left after pruning: a cache of its
	// own, of size one.
	int id = cpu, size = 1;

	struct sched_domain *sd = highest_flag_domain(cpu, SD_SHARED_CACHE);
	if (sd) {
		id = (int)cpumask_first(sched_domain_span(sd));
		size = (int)cpumask_weight(sched_domain_span(sd));
		sds = sd->shared;
	}
	rcu_assign_pointer(per_cpu(sd_llc, cpu), sd);
	per_cpu(sd_llc_size, cpu) = size;
	per_cpu(sd_llc_id, cpu) = id;
	rcu_assign_pointer(per_cpu(sd_llc_shared, cpu), sds);

	rcu_assign_pointer(per_cpu(sd_numa, cpu), lowest_flag_domain(cpu, SD_NUMA_LEVEL));
	rcu_assign_pointer(per_cpu(sd_asym, cpu), highest_flag_domain(cpu, SD_PACK_ASYM));
}

} // namespace

// Prunes the new chain, moves the queue to the new root domain, publishes the chain and retires
// the old one. The caller hands over sd: redundant levels are freed here, and sd may end up null.
extern "C" void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	/* Remove the parents that add nothing over their child. */
	for (struct sched_domain *tmp = sd; tmp;) {
		struct sched_domain *parent = tmp->parent;
		if (!parent)
			break;

		if (sd_parent_degenerate(tmp, parent)) {
			// tmp does not advance after a removal, so the next pass compares it with its new
			// parent and several redundant levels in a row all go.
			tmp->parent = parent->parent;
			if (parent->parent)
				parent->parent->child = tmp;
			/*
			 * Spreading over siblings was the parent's decision
			 * for this span; the child now takes it over.
			 */
			if (parent->flags & SD_SPREAD_SIBLINGS)
				tmp->flags |= SD_SPREAD_SIBLINGS;
			// Freed at once, without a grace period, because the new chain has not been published
			// in rq->sd yet.
			destroy_sched_domain(parent);
		} else {
			tmp = tmp->parent;
		}
	}

	// The loop above only removes parents, so the lowest domain needs its own test. Its parent
	// then becomes the bottom and must drop the child pointer to the freed domain.
	if (sd && sd_degenerate(sd)) {
		struct sched_domain *tmp = sd;
		sd = sd->parent;
		destroy_sched_domain(tmp);
		if (sd)
			sd->child = nullptr;
	}

	sched_domain_debug(sd, cpu);

	rq_attach_root(rq, rd);
	struct sched_domain *old = rq->sd;
	rcu_assign_pointer(rq->sd, sd);
	/*
	 * The shortcut pointers lead into the old chain until they are
	 * refreshed: only then may its grace period start, or a reader that
	 * found them after it started could outlive it.
	 */
	update_top_cache_domain(cpu);
	destroy_sched_domains(old);
}

// Maps a processor to the one whose slot represents its group at this level: the first of its
// child domain's span, or itself at the lowest level. With child spans 0-3 and 4-7, processor 6
// gives 4. A null sg asks for the number only.
extern "C" int get_group(int cpu, struct sd_data *sdd, struct sched_group **sg)
{
	struct sched_domain *sd = slot(sdd->sd, cpu);
	struct sched_domain *child = sd->child;

	if (child)
		cpu = (int)cpumask_first(sched_domain_span(child));

	if (sg) {
		*sg = slot(sdd->sg, cpu);
		(*sg)->sgc = slot(sdd->sgc, cpu);
		/* Shared groups own their capacity record. */
		atomic_set(&(*sg)->sgc->ref, 1);
	}
	return cpu;
}

namespace {

/* --- groups ------------------------------------------------------------ */

/* A domain's hold on each group of its shared ring (see destroy_sched_domain). */
void hold_group_ring(struct sched_group *sg)
{
	struct sched_group *g = sg;
	do {
		atomic_inc(&g->ref);
		g = g->next;
	} while (g != sg);
}

// Builds the ring of disjoint groups for a span, one group per child span. For span 0-7 with
// children 0-3 and 4-7, processor 0 links the groups in slots 0 and 4; processors 1-7 only find
// their own group and take references.
int build_sched_groups(struct sched_domain *sd, int cpu)
{
	struct sd_data *sdd = static_cast<struct sd_data *>(sd->private_);
	const struct cpumask *span = sched_domain_span(sd);
	struct cpumask *covered = &sched_domains_tmpmask;
	struct sched_group *first = nullptr, *last = nullptr;

	get_group(cpu, sdd, &sd->groups);

	/* The first processor of the span builds the ring for all of them. */
	if ((unsigned int)cpu != cpumask_first(span)) {
		// The ring is complete by now, because build_sched_domains() visits processors in
		// ascending order and so reached the first of this span earlier.
		hold_group_ring(sd->groups);
		return 0;
	}

	cpumask_clear(covered);

	int i;
	for_each_cpu(i, span) {
		// Already placed in a group by an earlier round, so each group is built once.
		if (cpumask_test_cpu(i, covered))
			continue;

		struct sched_group *sg;
		int group = get_group(i, sdd, &sg);
		cpumask_setall(sched_group_mask(sg));

		int j;
		for_each_cpu(j, span) {
			// Gathers all processors that map to the same representative; the span being walked is
			// already limited to the partition.
			if (get_group(j, sdd, nullptr) != group)
				continue;
			cpumask_set_cpu(j, covered);
			cpumask_set_cpu(j, sched_group_cpus(sg));
		}

		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	last->next = first;
	hold_group_ring(sd->groups);
	return 0;
}

/* The balance mask of an overlapping group: its processors whose child domain is exactly the group. */
void build_group_mask(struct sched_domain *sd, struct sched_group *sg)
{
	struct sd_data *sdd = static_cast<struct sd_data *>(sd->private_);
	int i;

	for_each_cpu(i, sched_group_cpus(sg)) {
		struct sched_domain *sibling = slot(sdd->sd, i);
		// At the lowest level there is no child span to compare with the group.
		if (!sibling->child)
			continue;
		if (!cpumask_equal(sched_group_cpus(sg), sched_domain_span(sibling->child)))
			continue;
		cpumask_set_cpu(i, sched_group_mask(sg));
	}

	WARN_ON_ONCE(cpumask_empty(sched_group_mask(sg)));
}

// Builds a private ring for this one domain, for levels where spans differ between processors and
// groups cannot be shared. Groups are allocated here, but capacity records come from the per-CPU
// slots and are shared by reference count.
int build_overlap_sched_groups(struct sched_domain *sd, int cpu)
{
	struct sched_group *first = nullptr, *last = nullptr, *groups = nullptr;
	const struct cpumask *span = sched_domain_span(sd);
	struct cpumask *covered = &sched_domains_tmpmask;
	struct sd_data *sdd = static_cast<struct sd_data *>(sd->private_);
	int i;

	cpumask_clear(covered);

	// Starts at cpu and wraps round, so the group built from this processor's own child domain
	// comes first in the ring.
	for_each_cpu_wrap(i, span, cpu) {
		if (cpumask_test_cpu(i, covered))
			continue;

		struct sched_domain *sibling = slot(sdd->sd, i);
		/* A processor whose own domain at this level does not hold it yet. */
		if (!cpumask_test_cpu(i, sched_domain_span(sibling)))
			continue;

		auto *sg = static_cast<struct sched_group *>(
			kzalloc_node(sizeof(struct sched_group) + MASK_BYTES, GFP_KERNEL,
				     cpu_to_node(cpu)));
		if (!sg) {
			if (first) {
				last->next = first;
				// sd->groups is not set yet, so the cleanup in build_sched_domains() could not
				// find these groups; they have to be freed here.
				free_sched_groups(first, false);
			}
			return -ENOMEM;
		}

		struct cpumask *sg_span = sched_group_cpus(sg);
		if (sibling->child)
			cpumask_copy(sg_span, sched_domain_span(sibling->child));
		else
			cpumask_set_cpu(i, sg_span);
		// A group may reach past this domain's span, and the next groups skip everything it
		// covers.
		cpumask_or(covered, covered, sg_span);

		sg->sgc = slot(sdd->sgc, i);
		// Only the first user of a capacity record fills its balance mask; later domains that pick
		// the same record share that mask.
		if (atomic_inc_return(&sg->sgc->ref) == 1)
			build_group_mask(sd, sg);

		// A starting value of one full SCHED_CAPACITY_SCALE per processor, so a group of four gets
		// four times the scale.
		sg->sgc->capacity = (unsigned int)(SCHED_CAPACITY_SCALE * cpumask_weight(sg_span));

		/*
		 * The domain's own group is the one this processor balances
		 * for; without one, any group that contains it.
		 */
		if ((cpumask_test_cpu(cpu, sg_span) && !groups) || group_balance_cpu(sg) == cpu)
			groups = sg;

		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
		last->next = first;
	}
	sd->groups = groups;
	return 0;
}

/* --- construction ------------------------------------------------------ */

void free_sd_data_level(struct sd_data *sdd)
{
	int j;

	// Walks every possible processor although only those of the partition were given objects; the
	// other slots, and claimed ones, are null and kfree() ignores null.
	for_each_possible_cpu(j) {
		if (sdd->sd) {
			struct sched_domain *sd = slot(sdd->sd, j);
			// A domain still in its slot was not claimed, so after a failed build its private
			// groups must go with it.
			if (sd && (sd->flags & SD_OVERLAPPING_GROUPS))
				free_sched_groups(sd->groups, false);
			kfree(sd);
		}
		if (sdd->sds)
			kfree(slot(sdd->sds, j));
		if (sdd->sg)
			kfree(slot(sdd->sg, j));
		if (sdd->sgc)
			kfree(slot(sdd->sgc, j));
	}
	free_percpu(sdd->sd);
	// Cleared so that a later build that fails at a lower level can run this over the levels it
	// did not reach without freeing anything twice.
	sdd->sd = nullptr;
	free_percpu(sdd->sds);
	sdd->sds = nullptr;
	free_percpu(sdd->sg);
	sdd->sg = nullptr;
	free_percpu(sdd->sgc);
	sdd->sgc = nullptr;
}

void free_sd_data(void)
{
	struct sched_domain_topology_level *tl;

	for_each_sd_topology(tl)
		free_sd_data_level(&tl->data);
}

// Returns at the first failure and leaves what it has allocated in place; build_sched_domains()
// releases it through free_sd_data().
int alloc_sd_data(const struct cpumask *cpu_map)
{
	struct sched_domain_topology_level *tl;

	for_each_sd_topology(tl) {
		struct sd_data *sdd = &tl->data;

		sdd->sd = alloc_percpu(struct sched_domain *);
		sdd->sds = alloc_percpu(struct sched_domain_shared *);
		sdd->sg = alloc_percpu(struct sched_group *);
		sdd->sgc = alloc_percpu(struct sched_group_capacity *);
		if (!sdd->sd || !sdd->sds || !sdd->sg || !sdd->sgc)
			return -ENOMEM;

		int j;
		for_each_cpu(j, cpu_map) {
			int node = cpu_to_node(j);

			// The extra MASK_BYTES hold the processor mask that follows the structure.
			auto *sd = static_cast<struct sched_domain *>(
				kzalloc_node(sizeof(struct sched_domain) + MASK_BYTES, GFP_KERNEL, node));
			if (!sd)
				return -ENOMEM;
			slot(sdd->sd, j) = sd;

			auto *sds = static_cast<struct sched_domain_shared *>(
				kzalloc_node(sizeof(struct sched_domain_shared), GFP_KERNEL, node));
			if (!sds)
				return -ENOMEM;
			slot(sdd->sds, j) = sds;

			auto *sg = static_cast<struct sched_group *>(
				kzalloc_node(sizeof(struct sched_group) + MASK_BYTES, GFP_KERNEL, node));
			if (!sg)
				return -ENOMEM;
			// A group starts as a ring of one, so that a walk over it ends even before it is
			// linked to others.
			sg->next = sg;
			slot(sdd->sg, j) = sg;

			auto *sgc = static_cast<struct sched_group_capacity *>(
				kzalloc_node(sizeof(struct sched_group_capacity) + MASK_BYTES, GFP_KERNEL,
					     node));
			if (!sgc)
				return -ENOMEM;
			slot(sdd->sgc, j) = sgc;
		}
	}
	return 0;
}

/* The node distance of the NUMA level being built. */
int numa_level_distance(const struct sched_domain_topology_level *tl)
{
	if (!sched_domains_numa_distance || tl->numa_level >= sched_domains_numa_levels)
		return 0;
	return sched_domains_numa_distance[tl->numa_level];
}

struct sched_domain *sd_init(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
			     struct sched_domain *child, int cpu)
{
	struct sd_data *sdd = &tl->data;
	struct sched_domain *sd = slot(sdd->sd, cpu);
	int sd_flags = 0;

	/* First: sd_numa_mask answers for the NUMA level named here. */
	sched_domains_curr_level = tl->numa_level;
	// Counts the level's full mask, not the part inside the partition. With a mask of 8 processors
	// of which 4 are in cpu_map, the intervals are 8 and 16 although the span holds 4.
	int sd_weight = (int)cpumask_weight(tl->mask(cpu));

	if (tl->sd_flags)
		sd_flags = tl->sd_flags();
	if (WARN_ONCE(sd_flags & ~SD_TOPOLOGY_FLAGS, "wrong sd_flags in topology description\n"))
		sd_flags &= SD_TOPOLOGY_FLAGS;

	memset(sd, 0, sizeof(*sd));
	sd->min_interval = (unsigned long)sd_weight;
	sd->max_interval = 2UL * (unsigned long)sd_weight;
	sd->busy_factor = 32;
	sd->imbalance_pct = 125;
	sd->flags = SD_LOAD_BALANCE | SD_BALANCE_ON_IDLE | SD_BALANCE_ON_EXEC | SD_BALANCE_ON_FORK |
		    SD_AFFINE_WAKEUP | sd_flags;
	sd->last_balance = jiffies;
	sd->next_decay_max_lb_cost = jiffies;
	sd->balance_interval = (unsigned int)sd_weight;
	sd->name = tl->name;
	sd->child = child;

	cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));
	// The first processor of the span names the slot whose shared record all domains of this span
	// use.
	int sd_id = (int)cpumask_first(sched_domain_span(sd));

	/* Asymmetric capacities below: wake-up placement must look at all of them. */
	if (sd->flags & SD_ASYM_CAPACITY) {
		for (struct sched_domain *t = sd; t; t = t->child)
			t->flags |= SD_BALANCE_ON_WAKE;
	}

	// The order of these tests matters: the SMT level has both sharing flags and must take this
	// branch, not the cache one.
	if (sd->flags & SD_SHARED_CAPACITY) {
		sd->flags |= SD_SPREAD_SIBLINGS;
		sd->imbalance_pct = 110;
		sd->smt_gain = 1178;
	} else if (sd->flags & SD_SHARED_CACHE) {
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
	} else if (sd->flags & SD_NUMA_LEVEL) {
		sd->cache_nice_tries = 2;
		sd->busy_idx = 3;
		sd->idle_idx = 2;
		sd->flags |= SD_SERIAL_BALANCE;
		// The test is strict: a distance of 30 keeps these flags and 31 loses them, so fork, exec
		// and affine wake-ups do not spread tasks that far.
		if (numa_level_distance(tl) > 30)
			sd->flags &= ~(SD_BALANCE_ON_EXEC | SD_BALANCE_ON_FORK | SD_AFFINE_WAKEUP);
	} else {
		sd->flags |= SD_SPREAD_SIBLINGS;
		sd->cache_nice_tries = 1;
		sd->busy_idx = 2;
		sd->idle_idx = 1;
	}

	// Tested apart from the chain above so that the SMT level gets a shared record too. It may be
	// the top cache domain once its parents are pruned.
	if (sd->flags & SD_SHARED_CACHE) {
		sd->shared = slot(sdd->sds, sd_id);
		atomic_inc(&sd->shared->ref);
		atomic_set(&sd->shared->nr_busy_cpus, sd_weight);
	}

	sd->private_ = sdd;
	return sd;
}

void set_domain_attribute(struct sched_domain *sd, struct sched_domain_attr *attr)
{
	int request;

	// The partition's own request wins; a missing or negative one falls back to the default.
	if (!attr || attr->relax_domain_level < 0) {
		if (default_relax_domain_level < 0)
			return;
		request = default_relax_domain_level;
	} else {
		request = attr->relax_domain_level;
	}

	// Levels up to and including the request balance on wake-up and idle, those above do not. A
	// request of 1 turns the flags on at levels 0 and 1 and off at level 2.
	if (request < sd->level)
		sd->flags &= ~(SD_BALANCE_ON_WAKE | SD_BALANCE_ON_IDLE);
	else
		sd->flags |= (SD_BALANCE_ON_WAKE | SD_BALANCE_ON_IDLE);
}

struct sched_domain *build_sched_domain(struct sched_domain_topology_level *tl,
					const struct cpumask *cpu_map,
					struct sched_domain_attr *attr, struct sched_domain *child,
					int cpu)
{
	struct sched_domain *sd = sd_init(tl, cpu_map, child, cpu);

	if (child) {
		// The lowest domain keeps level 0 from the memset() in sd_init().
		sd->level = child->level + 1;
		if (sd->level > sched_domain_level_max)
			sched_domain_level_max = sd->level;
		child->parent = sd;

		if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
			printk(KERN_ERR "BUG: arch topology borken\n");
			printk(KERN_ERR "     the %s domain not a subset of the %s domain\n",
			       child->name, sd->name);
			/* Fix up the span so the balancer still sees every processor. */
			cpumask_or(sched_domain_span(sd), sched_domain_span(sd),
				   sched_domain_span(child));
		}
	}
	// Must follow the level assignment above, which it compares with the request.
	set_domain_attribute(sd, attr);
	return sd;
}

// Takes the objects in use out of the slots, so that free_sd_data() frees only the leftovers. With
// a shared group for 0-3, slot 0 has references and is cleared, while the groups in slots 1-3 have
// none and are freed later.
void claim_allocations(int cpu, struct sched_domain *sd)
{
	struct sd_data *sdd = static_cast<struct sd_data *>(sd->private_);

	WARN_ON_ONCE(slot(sdd->sd, cpu) != sd);
	slot(sdd->sd, cpu) = nullptr;

	if (slot(sdd->sds, cpu) && atomic_read(&slot(sdd->sds, cpu)->ref))
		slot(sdd->sds, cpu) = nullptr;
	if (slot(sdd->sg, cpu) && atomic_read(&slot(sdd->sg, cpu)->ref))
		slot(sdd->sg, cpu) = nullptr;
	if (slot(sdd->sgc, cpu) && atomic_read(&slot(sdd->sgc, cpu)->ref))
		slot(sdd->sgc, cpu) = nullptr;
}

} // namespace

// Allocates, builds the chains, builds the groups, claims and sizes them, then attaches. Each pass
// finishes for all processors before the next starts, because groups read other processors'
// domains. Failures can only occur before the claiming pass, so no run queue sees a half-built
// chain.
extern "C" int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr)
{
	struct sched_domain **bottom = nullptr;
	struct root_domain *rd = nullptr;
	struct rq *rq = nullptr;
	int i, ret = -ENOMEM;

	if (alloc_sd_data(cpu_map))
		goto out;

	bottom = alloc_percpu(struct sched_domain *);
	if (!bottom)
		goto out;

	rd = static_cast<struct root_domain *>(kzalloc(sizeof(*rd), GFP_KERNEL));
	if (!rd)
		goto out;
	if (init_rootdomain(rd) != 0) {
		// init_rootdomain() has undone its own work, so a plain kfree() is enough; the null keeps
		// the exit path from freeing it again.
		kfree(rd);
		rd = nullptr;
		goto out;
	}

	/* Domain chains. */
	for_each_cpu(i, cpu_map) {
		struct sched_domain_topology_level *tl;
		struct sched_domain *sd = nullptr;

		for_each_sd_topology(tl) {
			sd = build_sched_domain(tl, cpu_map, attr, sd, i);
			// Remembers the lowest domain of each processor; the later passes climb from it
			// through the parent pointers.
			if (tl == sched_domain_topology)
				*per_cpu_ptr(bottom, i) = sd;
			if ((tl->flags & SDTL_OVERLAPPING_GROUPS) || sched_feat(FORCE_SD_OVERLAP))
				sd->flags |= SD_OVERLAPPING_GROUPS;
			// The whole partition is covered, so wider levels would add nothing. Their
			// preallocated objects stay in the slots and are freed at the end.
			if (cpumask_equal(cpu_map, sched_domain_span(sd)))
				break;
		}
	}

	/* Groups. */
	for_each_cpu(i, cpu_map) {
		for (struct sched_domain *sd = *per_cpu_ptr(bottom, i); sd; sd = sd->parent) {
			sd->span_weight = cpumask_weight(sched_domain_span(sd));
			int err = (sd->flags & SD_OVERLAPPING_GROUPS) ? build_overlap_sched_groups(sd, i)
								      : build_sched_groups(sd, i);
			if (err)
				goto out;
		}
	}

	/* Claim what the domains use and size the groups. */
	for (i = (int)nr_cpumask_bits - 1; i >= 0; i--) {
		if (!cpumask_test_cpu(i, cpu_map))
			continue;

		for (struct sched_domain *sd = *per_cpu_ptr(bottom, i); sd; sd = sd->parent) {
			claim_allocations(i, sd);

			struct sched_group *sg = sd->groups;
			if (WARN_ON_ONCE(!sg))
				continue;
			do {
				sg->group_weight = cpumask_weight(sched_group_cpus(sg));
				sg = sg->next;
			} while (sg != sd->groups);

			// Only the balancing processor of a group sets its capacity, which avoids repeating
			// the work for every member.
			if (i == group_balance_cpu(sd->groups))
				update_group_capacity(sd, i);
		}
	}

	/* Attach. */
	rcu_read_lock();
	for_each_cpu(i, cpu_map) {
		rq = cpu_rq(i);
		struct sched_domain *sd = *per_cpu_ptr(bottom, i);

		// Raises the root domain's maximum to the largest original capacity among its processors,
		// before each queue is attached.
		if (rq->cpu_capacity_orig > READ_ONCE(rd->max_cpu_capacity))
			WRITE_ONCE(rd->max_cpu_capacity, rq->cpu_capacity_orig);
		cpu_attach_domain(sd, rd, i);
	}
	rcu_read_unlock();

	if (rq && sched_debug_enabled)
		printk(KERN_INFO "span: %*pbl (max cpu_capacity = %lu)\n", (int)nr_cpu_ids,
		       cpumask_bits(cpu_map), rq->rd->max_cpu_capacity);

	ret = 0;
out:
	// Zero means that no queue was attached, so the root domain is still private and can be freed
	// without a grace period.
	if (rd && !atomic_read(&rd->refcount))
		free_rootdomain(&rd->rcu);
	free_percpu(bottom);
	// Runs on success as well, where it frees the preallocated objects that no domain claimed.
	free_sd_data();
	return ret;
}
