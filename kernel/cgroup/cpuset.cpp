/*
 * The cpuset controller: confines the tasks of a cgroup to a set of
 * processors and memory nodes, partitions the processors into scheduling
 * domains, follows processor and memory hot-plug, moves tasks' memory when
 * their nodes change, and answers the allocators' and the scheduler's
 * questions about where a task may run and allocate.
 *
 * Locks: cpuset_mutex serialises every change (files, attach, hot-plug,
 * domain rebuilds); callback_lock (raw, interrupts off) is held around every
 * store into a mask or the flags, so that allocation and scheduler paths
 * that cannot sleep read consistent masks under it alone.
 */
#include <varno/cpuset.h>
#include <varno/cgroup.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/nodemask.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/seq_file.h>
#include <varno/printk.h>
#include <varno/kernfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/lock_guard.h>
#include <varno/mempolicy.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/notifier.h>
#include <varno/nsproxy.h>
#include <varno/preempt.h>
#include <varno/security.h>
#include <varno/freezer.h>
#include <varno/timekeeping.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/sched/affinity.h>
#include <varno/sched/task.h>
#include <varno/sched/mm.h>
#include "cgroup-internal.h"
#include "../sched/partition.h"
#include "../sched/topology.h"

namespace {

/* The memory-pressure meter: a low-pass filter over reclaim events. */
struct fmeter {
	// Events not yet folded into val, counted as 1000 per event and capped at FM_MAXCNT.
	// fmeter_update() empties it.
	int cnt;
	// The filtered rate. A steady one event per second settles near 1000, since each second adds
	// 67 and the decay takes away 6.7 percent of what is there.
	int val;
	time64_t time;
	spinlock_t lock;
};

// These are bit positions within cpuset::flags, not masks, so they go to set_bit() and test_bit()
// as they are and need a shift when building a word, as in top_cpuset.
enum cpuset_flagbits_t {
	CS_ONLINE = 0,
	CS_CPU_EXCLUSIVE = 1,
	CS_MEM_EXCLUSIVE = 2,
	CS_MEM_HARDWALL = 3,
	CS_MEMORY_MIGRATE = 4,
	CS_SCHED_LOAD_BALANCE = 5,
	CS_SPREAD_PAGE = 6,
	CS_SPREAD_SLAB = 7,
};

// Stored in cftype::private_, so that a few shared handlers can serve all the files. A new file
// needs an enumerator, an entry in files[] and a case in every handler the entry names:
// cpuset_read_u64() ends in BUG() for a value it does not know.
enum cpuset_filetype_t {
	FILE_MEMORY_MIGRATE = 0,
	FILE_CPULIST = 1,
	FILE_MEMLIST = 2,
	FILE_EFFECTIVE_CPULIST = 3,
	FILE_EFFECTIVE_MEMLIST = 4,
	FILE_CPU_EXCLUSIVE = 5,
	FILE_MEM_EXCLUSIVE = 6,
	FILE_MEM_HARDWALL = 7,
	FILE_SCHED_LOAD_BALANCE = 8,
	FILE_SCHED_RELAX_DOMAIN_LEVEL = 9,
	FILE_MEMORY_PRESSURE_ENABLED = 10,
	FILE_MEMORY_PRESSURE = 11,
	FILE_SPREAD_PAGE = 12,
	FILE_SPREAD_SLAB = 13,
};

} // namespace

/* The css comes first: the record is found from its css. */
struct cpuset {
	struct cgroup_subsys_state css;
	// Bits from cpuset_flagbits_t. Once the cpuset is online, update_flag() replaces the whole
	// word at once, which relies on cpuset_mutex to keep other flag writers out between the copy
	// and the store.
	unsigned long flags;
	// What was configured. In v2 mode hot-plug leaves it alone; in legacy mode hot-plug narrows it
	// and it is kept equal to effective_cpus.
	struct cpumask cpus_allowed;
	nodemask_t mems_allowed;
	// What the tasks really get: the configured processors limited to the parent's effective ones,
	// or in v2 mode the parent's whole set when that intersection is empty.
	struct cpumask effective_cpus;
	nodemask_t effective_mems;
	// The nodes the tasks were last given, which makes it the source of the next page migration.
	// It must therefore be updated after the migrations have been queued, not before.
	nodemask_t old_mems_allowed;
	struct fmeter fmeter;
	// Attaches that passed cpuset_can_attach() and have neither finished nor been cancelled. While
	// it is non-zero, validate_change() refuses to empty a mask and the hot-plug work waits.
	int attach_in_progress;
	// Scratch for generate_sched_domains(): the number of the group this cpuset has been merged
	// into, or -1 once its group has been written out. It means nothing between calls.
	int pn;
	// The level asked for, where -1 means no request. Among the cpusets that share a scheduling
	// domain the highest value wins.
	int relax_domain_level;
};
static_assert(offsetof(struct cpuset, css) == 0);

extern struct cgroup_subsys cpuset_cgrp_subsys;

namespace {

// The root record is static and is handed out by cpuset_css_alloc() when there is no parent. Both
// exclusive bits are set because is_cpuset_subset() lets a child be exclusive only under an
// exclusive parent; without them no cpuset in the legacy hierarchy could become exclusive.
struct cpuset top_cpuset = {
	.css = {},
	.flags = (1UL << CS_ONLINE) | (1UL << CS_CPU_EXCLUSIVE) | (1UL << CS_MEM_EXCLUSIVE),
	.cpus_allowed = {},
	.mems_allowed = {},
	.effective_cpus = {},
	.effective_mems = {},
	.old_mems_allowed = {},
	.fmeter = { 0, 0, 0, __SPIN_LOCK_UNLOCKED(top_cpuset.fmeter.lock) },
	.attach_in_progress = 0,
	.pn = 0,
	.relax_domain_level = -1,
};

DEFINE_MUTEX(cpuset_mutex);
DEFINE_RAW_SPINLOCK(callback_lock);
DECLARE_WAIT_QUEUE_HEAD(cpuset_attach_wq);

/* Online cpusets other than the top one (plain counters in this build). */
int cpusets_enabled_key;
int cpusets_pre_enable_key;

// Asks the hot-plug work to rebuild the scheduling domains even if it finds no change in the
// processors. It is set without cpuset_mutex, hence the READ_ONCE() and WRITE_ONCE() accesses.
bool force_rebuild;
struct workqueue_struct *cpuset_migrate_mm_wq;
// The cpuset whose tasks update_tasks_nodemask() is walking, otherwise null.
// current_cpuset_is_being_rebound() compares it with the caller's own cpuset.
struct cpuset *cpuset_being_rebound;
// Carries the source cpuset from cpuset_can_attach() to cpuset_attach(), which needs its
// old_mems_allowed as the place to migrate pages from. There is one slot, so it describes one
// migration at a time.
struct cpuset *cpuset_attach_old_cs;
/*
 * Deadline bandwidth the scheduler admitted to the destination's pool (of
 * processor cpuset_attach_dl_cpu) for the migration under way: given back
 * when the migration fails or is cancelled, kept when it is applied.
 */
u64 cpuset_attach_dl_bw;
int cpuset_attach_dl_cpu;
struct cpumask cpus_attach;
nodemask_t cpuset_attach_nodemask_to;

void cpuset_hotplug_workfn(struct work_struct *work);
DECLARE_WORK(cpuset_hotplug_work, cpuset_hotplug_workfn);

// Passing null through is what ends the upward walks: parent_cs() of the top cpuset yields null
// instead of a pointer computed from nothing.
struct cpuset *css_cs(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct cpuset, css) : nullptr;
}

struct cpuset *task_cs(struct task_struct *task)
{
	return css_cs(task_css(task, cpuset_cgrp_id));
}

struct cpuset *parent_cs(struct cpuset *cs)
{
	return css_cs(cs->css.parent);
}

bool cs_test(const struct cpuset *cs, int bit)
{
	return test_bit(bit, &cs->flags);
}

// A css marked CSS_NO_REF is not reference counted, so its refcnt must not be consulted and it
// never counts as dying.
bool css_is_dying(struct cgroup_subsys_state *css)
{
	return !(css->flags & CSS_NO_REF) && percpu_ref_is_dying(&css->refcnt);
}

// The bit alone is not enough. Removal kills the reference count before the offline callback has
// cleared CS_ONLINE, and a cpuset in that interval must already be left out of walks and refuse
// writes.
bool is_cpuset_online(struct cpuset *cs)
{
	return cs_test(cs, CS_ONLINE) && !css_is_dying(&cs->css);
}

bool is_cpu_exclusive(const struct cpuset *cs) { return cs_test(cs, CS_CPU_EXCLUSIVE); }
bool is_mem_exclusive(const struct cpuset *cs) { return cs_test(cs, CS_MEM_EXCLUSIVE); }
bool is_mem_hardwall(const struct cpuset *cs) { return cs_test(cs, CS_MEM_HARDWALL); }
bool is_sched_load_balance(const struct cpuset *cs) { return cs_test(cs, CS_SCHED_LOAD_BALANCE); }
bool is_memory_migrate(const struct cpuset *cs) { return cs_test(cs, CS_MEMORY_MIGRATE); }
bool is_spread_page(const struct cpuset *cs) { return cs_test(cs, CS_SPREAD_PAGE); }
bool is_spread_slab(const struct cpuset *cs) { return cs_test(cs, CS_SPREAD_SLAB); }

bool is_in_v2_mode(void)
{
	return cgroup_subsys_on_dfl_key[cpuset_cgrp_id] != 0;
}

bool cgroup_is_populated(struct cgroup *cgrp)
{
	return READ_ONCE(cgrp->populated_cnt) != 0;
}

/* Walks over online cpusets; the caller holds the RCU read lock. */
#define cpuset_for_each_child(child_cs, pos_css, parent_cs)                                \
	css_for_each_child((pos_css), &(parent_cs)->css)                                   \
		if (!is_cpuset_online(((child_cs) = css_cs((pos_css))))) {                 \
		} else
// Visits root_cs itself first, then parents before their children. Assigning
// css_rightmost_descendant(pos_css) to pos_css inside the body skips the rest of that subtree. The
// trailing else takes the loop body as its statement, so continue in the body moves on to the next
// css.
#define cpuset_for_each_descendant_pre(des_cs, pos_css, root_cs)                           \
	css_for_each_descendant_pre((pos_css), &(root_cs)->css)                            \
		if (!is_cpuset_online(((des_cs) = css_cs((pos_css))))) {                   \
		} else

/* ---- the memory-pressure meter ---- */

constexpr int FM_COEF = 933;
// After 99 steps a value has shrunk to about a thousandth, so longer gaps are cut to this many
// steps, which bounds the loop in fmeter_update() however long the meter lay idle.
constexpr int FM_MAXTICKS = 99;
// Together with the coefficient this keeps the arithmetic within an int: 67 * 1000000 fits, and
// val cannot climb much beyond a million, so 933 * val fits too.
constexpr int FM_MAXCNT = 1000000;
constexpr int FM_SCALE = 1000;

void fmeter_init(struct fmeter *fmp)
{
	fmp->cnt = 0;
	fmp->val = 0;
	fmp->time = 0;
	spin_lock_init(&fmp->lock);
}

/* Decay is applied before the pending count, so a late first read still sees the whole event. */
void fmeter_update(struct fmeter *fmp)
{
	// Time has one-second resolution, so calls within the same second change nothing and events
	// pile up in cnt. Example: one event leaves cnt at 1000; a second later val becomes 67 * 1000
	// / 1000 = 67, and after one more quiet second 933 * 67 / 1000 = 62. The value halves about
	// every ten seconds. The caller holds the meter's lock.
	time64_t now = ktime_get_seconds();
	u32 ticks = (u32)(now - fmp->time);

	if (ticks == 0)
		return;
	ticks = ticks < (u32)FM_MAXTICKS ? ticks : (u32)FM_MAXTICKS;
	while (ticks-- > 0)
		fmp->val = (FM_COEF * fmp->val) / FM_SCALE;
	fmp->time = now;
	fmp->val += ((FM_SCALE - FM_COEF) * fmp->cnt) / FM_SCALE;
	fmp->cnt = 0;
}

void fmeter_markevent(struct fmeter *fmp)
{
	// Updating before adding the event matters: the events already pending belong to an earlier
	// second and must be folded in before time moves on.
	SpinLock guard(fmp->lock);
	fmeter_update(fmp);
	fmp->cnt = fmp->cnt + FM_SCALE < FM_MAXCNT ? fmp->cnt + FM_SCALE : FM_MAXCNT;
}

int fmeter_getrate(struct fmeter *fmp)
{
	SpinLock guard(fmp->lock);
	fmeter_update(fmp);
	return fmp->val;
}

} // namespace

extern "C" {
int cpuset_memory_pressure_enabled;
/* Read inline by the page allocator on every allocation: true once a cpuset below the top exists. */
bool cpusets_in_use;
}

namespace {

void cpusets_enabled_inc(void)
{
	cpusets_pre_enable_key++;
	cpusets_enabled_key++;
	WRITE_ONCE(cpusets_in_use, true);
}

void cpusets_enabled_dec(void)
{
	cpusets_enabled_key--;
	cpusets_pre_enable_key--;
	WRITE_ONCE(cpusets_in_use, cpusets_enabled_key > 0);
}

// Counts the top cpuset as well, which is never in the counter. generate_sched_domains() sizes its
// array with this.
int nr_cpusets(void)
{
	return cpusets_enabled_key + 1;
}

/* ---- nearest resources ---- */

void guarantee_online_cpus(struct cpuset *cs, struct cpumask *pmask)
{
	// Climbs until some processor of the set is online. Example: with effective processors 3 here
	// and 2-3 in the parent, taking processor 3 offline makes this return 2 even before the
	// hot-plug work has updated either mask. The caller must hold cpuset_mutex or callback_lock so
	// that the masks stand still.
	while (!cpumask_intersects(&cs->effective_cpus, cpu_online_mask)) {
		cs = parent_cs(cs);
		if (!cs) {
			/* Hot-plug processing is pending: the online processors will do until then. */
			cpumask_copy(pmask, cpu_online_mask);
			return;
		}
	}
	cpumask_and(pmask, &cs->effective_cpus, cpu_online_mask);
}

void guarantee_online_mems(struct cpuset *cs, nodemask_t *pmask)
{
	// The climb stops at the top cpuset whether or not its nodes intersect, so the result is taken
	// from the top's mask at worst. As with the processors, the masks must be held still by one of
	// the two locks.
	while (!nodes_intersects(cs->effective_mems, node_states[N_MEMORY]) && parent_cs(cs))
		cs = parent_cs(cs);
	nodes_and(*pmask, cs->effective_mems, node_states[N_MEMORY]);
}

/* ---- trial copies and validation ---- */

bool is_cpuset_subset(const struct cpuset *p, const struct cpuset *q)
{
	// Comparing booleans with <= expresses an implication: if p is exclusive then q must be too.
	// Example: an exclusive child under a non-exclusive parent gives 1 <= 0, so the check fails.
	return cpumask_subset(&p->cpus_allowed, &q->cpus_allowed) &&
	       nodes_subset(p->mems_allowed, q->mems_allowed) &&
	       is_cpu_exclusive(p) <= is_cpu_exclusive(q) && is_mem_exclusive(p) <= is_mem_exclusive(q);
}

struct cpuset *alloc_trial_cpuset(struct cpuset *cs)
{
	// A bytewise copy of the whole record, css included. It owns none of the references or links
	// it appears to hold, so it serves for comparing masks and flags and as scratch, and must be
	// released with plain kfree().
	auto *trial = (struct cpuset *)kmemdup(cs, sizeof(*cs), GFP_KERNEL);

	return trial;
}

void free_trial_cpuset(struct cpuset *trial)
{
	kfree(trial);
}

// Decides whether cur may take on the masks and flags in trial, and changes nothing itself. Each
// block loads ret with its error before testing, so the order of the blocks decides which error a
// change with several problems reports. The caller holds cpuset_mutex, which keeps the answer true
// until the change is stored.
int validate_change(struct cpuset *cur, struct cpuset *trial)
{
	struct cgroup_subsys_state *css;
	struct cpuset *c, *par;
	int ret = 0;

	rcu_read_lock();

	// Children must still fit within the new configuration. Example: shrinking a cpuset from 0-3
	// to 0-1 fails with -EBUSY while a child is configured with 2.
	ret = -EBUSY;
	cpuset_for_each_child(c, css, cur)
		if (!is_cpuset_subset(c, trial))
			goto out;

	ret = 0;
	// The top cpuset has neither parent nor siblings, so the remaining checks, which start from
	// par, do not apply to it.
	if (cur == &top_cpuset)
		goto out;

	par = parent_cs(cur);
	ret = -EACCES;
	if (!is_in_v2_mode() && !is_cpuset_subset(trial, par))
		goto out;

	ret = -EINVAL;
	// Exclusivity binds both sides: an overlap is refused if either the changed cpuset or the
	// sibling is exclusive. The walk over the parent's children also meets cur itself, whose old
	// masks would normally overlap the trial, hence the c != cur test.
	cpuset_for_each_child(c, css, par) {
		if ((is_cpu_exclusive(trial) || is_cpu_exclusive(c)) && c != cur &&
		    cpumask_intersects(&trial->cpus_allowed, &c->cpus_allowed))
			goto out;
		if ((is_mem_exclusive(trial) || is_mem_exclusive(c)) && c != cur &&
		    nodes_intersects(trial->mems_allowed, c->mems_allowed))
			goto out;
	}

	ret = -ENOSPC;
	// A mask that is already empty may stay empty, but one in use must not become empty under
	// tasks that are present or on their way. Without the attach_in_progress test, a write landing
	// between cpuset_can_attach() and cpuset_attach() could take away the resources that had just
	// been checked.
	if ((cgroup_is_populated(cur->css.cgroup) || cur->attach_in_progress)) {
		if (!cpumask_empty(&cur->cpus_allowed) && cpumask_empty(&trial->cpus_allowed))
			goto out;
		if (!nodes_empty(cur->mems_allowed) && nodes_empty(trial->mems_allowed))
			goto out;
	}

	ret = -EBUSY;
	// For an exclusive processor set the scheduler has the last word and may refuse the new mask.
	if (is_cpu_exclusive(cur) && !cpuset_cpumask_can_shrink(&cur->cpus_allowed, &trial->cpus_allowed))
		goto out;

	ret = 0;
out:
	rcu_read_unlock();
	return ret;
}

/* ---- scheduling domains ---- */

void update_domain_attr(struct sched_domain_attr *dattr, struct cpuset *c)
{
	if (dattr->relax_domain_level < c->relax_domain_level)
		dattr->relax_domain_level = c->relax_domain_level;
}

void update_domain_attr_tree(struct sched_domain_attr *dattr, struct cpuset *root_cs)
{
	struct cpuset *cp;
	struct cgroup_subsys_state *pos_css;

	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, root_cs) {
		// Descendants of a cpuset without configured processors have nothing to contribute, so the
		// whole branch is skipped.
		if (cpumask_empty(&cp->cpus_allowed)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		if (is_sched_load_balance(cp))
			update_domain_attr(dattr, cp);
	}
	rcu_read_unlock();
}

bool cpusets_overlap(struct cpuset *a, struct cpuset *b)
{
	return cpumask_intersects(&a->effective_cpus, &b->effective_cpus);
}

// Computes the processor masks the scheduler should balance within. If the top cpuset balances, a
// single domain covers everything. Otherwise the balancing cpusets are collected, those with
// overlapping processors are merged into groups, and each group becomes one domain. Returns the
// number of domains; the arrays left in the two out parameters go on to partition_sched_domains().
// The caller holds cpuset_mutex, which also protects the pn fields.
int generate_sched_domains(struct cpumask **domains, struct sched_domain_attr **attributes)
{
	struct cpuset *cp;
	struct cpuset **csa = nullptr;
	int csn;
	int i, j, k;
	struct cpumask non_isolated_cpus;
	struct cpumask *doms = nullptr;
	struct sched_domain_attr *dattr = nullptr;
	int ndoms = 0;
	int nslot;
	struct cgroup_subsys_state *pos_css;

	cpumask_andnot(&non_isolated_cpus, cpu_possible_mask, &cpu_isolated_map);

	if (is_sched_load_balance(&top_cpuset)) {
		ndoms = 1;
		doms = alloc_sched_domains(ndoms);
		if (!doms)
			goto done;
		// Attributes are optional: a failed allocation leaves dattr null and the masks are still
		// used.
		dattr = (struct sched_domain_attr *)kmalloc(sizeof(struct sched_domain_attr), GFP_KERNEL);
		if (dattr) {
			dattr->relax_domain_level = -1;
			update_domain_attr_tree(dattr, &top_cpuset);
		}
		cpumask_and(doms, &top_cpuset.effective_cpus, &non_isolated_cpus);
		goto done;
	}

	csa = (struct cpuset **)kmalloc_array((size_t)nr_cpusets(), sizeof(cp), GFP_KERNEL);
	if (!csa)
		goto done;
	csn = 0;

	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, &top_cpuset) {
		if (cp == &top_cpuset)
			continue;
		/* Descend past cpusets with processors that do not balance balanceable ones. */
		if (!cpumask_empty(&cp->cpus_allowed) &&
		    !(is_sched_load_balance(cp) && cpumask_intersects(&cp->cpus_allowed, &non_isolated_cpus)))
			continue;
		// Once a cpuset is taken, its descendants are skipped, because their processors lie within
		// its own and would only be merged back into it. The bound on csn keeps the store inside
		// the array.
		if (is_sched_load_balance(cp) && csn < nr_cpusets())
			csa[csn++] = cp;
		pos_css = css_rightmost_descendant(pos_css);
	}
	rcu_read_unlock();

	// Every cpuset starts as a group of its own, so the number of groups begins at csn and drops
	// by one with each merge.
	for (i = 0; i < csn; i++)
		csa[i]->pn = i;
	ndoms = csn;

restart:
	for (i = 0; i < csn; i++) {
		struct cpuset *a = csa[i];
		int apn = a->pn;

		for (j = 0; j < csn; j++) {
			struct cpuset *b = csa[j];
			int bpn = b->pn;

			// Example: A has 0-3, B has 2-5 and C has 8-9, numbered 0, 1 and 2. A and B overlap,
			// so every member of group 1 is renumbered to 0 and ndoms falls from 3 to 2.
			if (apn != bpn && cpusets_overlap(a, b)) {
				for (k = 0; k < csn; k++) {
					struct cpuset *c = csa[k];

					if (c->pn == bpn)
						c->pn = apn;
				}
				ndoms--;
				// The scan starts over because the renumbering made the cached apn and bpn stale.
				// It ends when no two cpusets of different groups overlap, after at most csn - 1
				// merges.
				goto restart;
			}
		}
	}

	doms = alloc_sched_domains((unsigned int)ndoms);
	if (!doms)
		goto done;
	dattr = (struct sched_domain_attr *)kmalloc_array((size_t)ndoms, sizeof(struct sched_domain_attr),
							  GFP_KERNEL);

	for (nslot = 0, i = 0; i < csn; i++) {
		struct cpuset *a = csa[i];
		struct cpumask *dp;
		int apn = a->pn;

		// This cpuset was already written out with an earlier member of its group.
		if (apn < 0)
			continue;
		dp = doms + nslot;
		if (nslot == ndoms) {
			static int warnings = 10;

			if (warnings) {
				pr_warn("rebuild_sched_domains confused: nslot %d, ndoms %d, csn %d, i %d, apn %d\n",
					nslot, ndoms, csn, i, apn);
				warnings--;
			}
			continue;
		}
		cpumask_clear(dp);
		if (dattr)
			dattr[nslot].relax_domain_level = -1;
		// Starting at i is enough: any earlier member of this group would have written the whole
		// group out and set this pn to -1. In the example above, slot 0 receives 0-5 and slot 1
		// receives 8-9, less any isolated processors.
		for (j = i; j < csn; j++) {
			struct cpuset *b = csa[j];

			if (apn == b->pn) {
				cpumask_or(dp, dp, &b->effective_cpus);
				cpumask_and(dp, dp, &non_isolated_cpus);
				if (dattr)
					update_domain_attr_tree(dattr + nslot, b);
				b->pn = -1;
			}
		}
		nslot++;
	}
	BUG_ON(nslot != ndoms);

done:
	kfree(csa);
	// Without masks the result is one domain and two null pointers, the same request
	// cpuset_update_active_cpus() makes for the default domain. Running out of memory therefore
	// costs the partitioning, not the scheduling.
	if (!doms) {
		kfree(dattr);
		dattr = nullptr;
		ndoms = 1;
	}
	*domains = doms;
	*attributes = dattr;
	return ndoms;
}

// The caller holds cpuset_mutex and the hot-plug lock is taken inside it, so that order must be
// kept. Holding off hot-plug from the comparison through partition_sched_domains() ensures that
// the masks handed over still match the active processors.
void rebuild_sched_domains_locked(void)
{
	struct sched_domain_attr *attr;
	struct cpumask *doms;
	int ndoms;

	lockdep_assert_held(&cpuset_mutex);
	get_online_cpus();
	/* A hot-plug event is pending: its work rebuilds the domains with the final masks. */
	if (!cpumask_equal(&top_cpuset.effective_cpus, cpu_active_mask)) {
		put_online_cpus();
		return;
	}
	ndoms = generate_sched_domains(&doms, &attr);
	partition_sched_domains(ndoms, doms, attr);
	put_online_cpus();
}

} // namespace

extern "C" void rebuild_sched_domains(void)
{
	MutexGuard guard(cpuset_mutex);
	rebuild_sched_domains_locked();
}

/* ---- applying a cpuset to its tasks ---- */

namespace {

void update_tasks_cpumask(struct cpuset *cs)
{
	struct css_task_iter it;
	struct task_struct *task;

	css_task_iter_start(&cs->css, &it);
	while ((task = css_task_iter_next(&it)))
		set_cpus_allowed_ptr(task, &cs->effective_cpus);
	css_task_iter_end(&it);
}

void cpuset_update_task_spread_flag(struct cpuset *cs, struct task_struct *tsk)
{
	// Both flags are written either way, so a task that moves out of a spreading cpuset loses the
	// setting as well.
	if (is_spread_page(cs))
		task_set_spread_page(tsk);
	else
		task_clear_spread_page(tsk);
	if (is_spread_slab(cs))
		task_set_spread_slab(tsk);
	else
		task_clear_spread_slab(tsk);
}

void update_tasks_flags(struct cpuset *cs)
{
	struct css_task_iter it;
	struct task_struct *task;

	css_task_iter_start(&cs->css, &it);
	while ((task = css_task_iter_next(&it)))
		cpuset_update_task_spread_flag(cs, task);
	css_task_iter_end(&it);
}

struct cpuset_migrate_mm_work {
	struct work_struct work;
	struct mm_struct *mm;
	nodemask_t from;
	nodemask_t to;
};

void cpuset_migrate_mm_workfn(struct work_struct *work)
{
	auto *mwork = container_of(work, struct cpuset_migrate_mm_work, work);

	// Moves the pages in a worker, outside the locks of whoever queued it. The reference on mm
	// dropped afterwards was taken by get_task_mm() in update_tasks_nodemask() or cpuset_attach().
	do_migrate_pages(mwork->mm, &mwork->from, &mwork->to, MPOL_MF_MOVE_ALL);
	mmput(mwork->mm);
	kfree(mwork);
}

/* Takes over the caller's reference on mm. */
void cpuset_migrate_mm(struct mm_struct *mm, const nodemask_t *from, const nodemask_t *to)
{
	auto *mwork = (struct cpuset_migrate_mm_work *)kzalloc(sizeof(struct cpuset_migrate_mm_work),
								GFP_KERNEL);

	// Migration is best effort: without memory for the request the pages stay where they are, but
	// the reference must still be dropped.
	if (!mwork) {
		mmput(mm);
		return;
	}
	mwork->mm = mm;
	mwork->from = *from;
	mwork->to = *to;
	INIT_WORK(&mwork->work, cpuset_migrate_mm_workfn);
	queue_work(cpuset_migrate_mm_wq, &mwork->work);
}

void flush_migrate_mm(void)
{
	if (cpuset_migrate_mm_wq)
		flush_workqueue(cpuset_migrate_mm_wq);
}

/*
 * The union first, then the new set: a lockless reader of mems_allowed
 * never sees an empty set, and one that raced a disjoint change retries.
 */
void cpuset_change_task_nodemask(struct task_struct *tsk, nodemask_t *newmems)
{
	bool need_loop;
	unsigned long flags = 0;

	task_lock(tsk);
	// The sequence count is needed when a reader could come away with no usable node, or when a
	// memory policy is rebound as well. Example: going from nodes 0-1 to 1-2 keeps node 1 valid
	// throughout, so a task without a policy needs no retry; going from 0 to 1 does.
	need_loop = tsk->mempolicy || !nodes_intersects(*newmems, tsk->mems_allowed);
	if (need_loop) {
		// Readers spin while the sequence is odd. An interrupt or a preempting task reading it on
		// this processor would wait for a writer that cannot run, so both are shut out before the
		// write section opens.
		local_irq_save(flags);
		preempt_disable();
		write_seqcount_begin(&tsk->mems_allowed_seq);
	}
	nodes_or(tsk->mems_allowed, tsk->mems_allowed, *newmems);
	mpol_rebind_task(tsk, newmems, MPOL_REBIND_STEP1);
	mpol_rebind_task(tsk, newmems, MPOL_REBIND_STEP2);
	tsk->mems_allowed = *newmems;
	if (need_loop) {
		write_seqcount_end(&tsk->mems_allowed_seq);
		preempt_enable();
		local_irq_restore(flags);
	}
	task_unlock(tsk);
}

// Shared static storage, guarded by cpuset_mutex, which every caller of update_tasks_nodemask()
// holds.
nodemask_t update_tasks_nodemask_newmems;

// Gives every task of cs its current nodes, rebinds the memory policies of their address spaces
// and, if memory_migrate is set, queues the pages to follow.
void update_tasks_nodemask(struct cpuset *cs)
{
	nodemask_t *newmems = &update_tasks_nodemask_newmems;
	struct css_task_iter it;
	struct task_struct *task;

	cpuset_being_rebound = cs;
	guarantee_online_mems(cs, newmems);

	css_task_iter_start(&cs->css, &it);
	while ((task = css_task_iter_next(&it))) {
		struct mm_struct *mm;
		bool migrate;

		cpuset_change_task_nodemask(task, newmems);
		mm = get_task_mm(task);
		// Tasks without an address space, such as kernel threads, have no mappings to rebind or
		// pages to move.
		if (!mm)
			continue;
		migrate = is_memory_migrate(cs);
		mpol_rebind_mm(mm, &cs->mems_allowed);
		// Each branch disposes of the reference from get_task_mm(): migration hands it to the
		// worker, the other drops it here.
		if (migrate)
			cpuset_migrate_mm(mm, &cs->old_mems_allowed, newmems);
		else
			mmput(mm);
	}
	css_task_iter_end(&it);

	// Stored after the walk because every migration queued above copied the old value as its
	// source.
	cs->old_mems_allowed = *newmems;
	cpuset_being_rebound = nullptr;
}

/* ---- configuration changes ---- */

void update_cpumasks_hier(struct cpuset *cs, struct cpumask *new_cpus)
{
	struct cpuset *cp;
	struct cgroup_subsys_state *pos_css;
	bool need_rebuild_sched_domains = false;

	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, cs) {
		struct cpuset *parent = parent_cs(cp);

		// Example in v2 mode: a child configured with 4-5 under a parent whose effective set is
		// 0-3 has an empty intersection and so runs on 0-3, while its own configuration is kept.
		cpumask_and(new_cpus, &cp->cpus_allowed, &parent->effective_cpus);
		if (is_in_v2_mode() && cpumask_empty(new_cpus))
			cpumask_copy(new_cpus, &parent->effective_cpus);
		// With the effective set unchanged nothing below can change either, so the whole branch is
		// skipped.
		if (cpumask_equal(new_cpus, &cp->effective_cpus)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		// Updating tasks may sleep, which the RCU read lock forbids. The reference pins this css
		// as the walk's position while the lock is dropped, and it is put back only after the lock
		// has been retaken.
		if (!css_tryget_online(&cp->css))
			continue;
		rcu_read_unlock();

		{
			RawSpinLockIrq guard(callback_lock);
			cpumask_copy(&cp->effective_cpus, new_cpus);
		}
		WARN_ON(!is_in_v2_mode() && !cpumask_equal(&cp->cpus_allowed, &cp->effective_cpus));
		update_tasks_cpumask(cp);
		if (!cpumask_empty(&cp->cpus_allowed) && is_sched_load_balance(cp))
			need_rebuild_sched_domains = true;

		rcu_read_lock();
		css_put(&cp->css);
	}
	rcu_read_unlock();

	if (need_rebuild_sched_domains)
		rebuild_sched_domains_locked();
}

int update_cpumask(struct cpuset *cs, struct cpuset *trialcs, const char *buf)
{
	int retval;

	if (cs == &top_cpuset)
		return -EACCES;
	// An empty string clears the mask. It is handled apart from the parser, and validate_change()
	// still decides whether the cpuset may be emptied.
	if (!*buf) {
		cpumask_clear(&trialcs->cpus_allowed);
	} else {
		retval = cpulist_parse(buf, &trialcs->cpus_allowed);
		if (retval < 0)
			return retval;
		if (!cpumask_subset(&trialcs->cpus_allowed, &top_cpuset.cpus_allowed))
			return -EINVAL;
	}
	if (cpumask_equal(&cs->cpus_allowed, &trialcs->cpus_allowed))
		return 0;
	retval = validate_change(cs, trialcs);
	if (retval < 0)
		return retval;
	{
		RawSpinLockIrq guard(callback_lock);
		cpumask_copy(&cs->cpus_allowed, &trialcs->cpus_allowed);
	}
	/* The trial's processor mask is free now: use it as scratch. */
	update_cpumasks_hier(cs, &trialcs->cpus_allowed);
	return 0;
}

// The counterpart of update_cpumasks_hier() for memory nodes, with the same parent-first order,
// pruning and pinning. No scheduling domain depends on the nodes, so nothing is rebuilt.
void update_nodemasks_hier(struct cpuset *cs, nodemask_t *new_mems)
{
	struct cpuset *cp;
	struct cgroup_subsys_state *pos_css;

	rcu_read_lock();
	cpuset_for_each_descendant_pre(cp, pos_css, cs) {
		struct cpuset *parent = parent_cs(cp);

		nodes_and(*new_mems, cp->mems_allowed, parent->effective_mems);
		if (is_in_v2_mode() && nodes_empty(*new_mems))
			*new_mems = parent->effective_mems;
		if (nodes_equal(*new_mems, cp->effective_mems)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		if (!css_tryget_online(&cp->css))
			continue;
		rcu_read_unlock();

		{
			RawSpinLockIrq guard(callback_lock);
			cp->effective_mems = *new_mems;
		}
		WARN_ON(!is_in_v2_mode() && !nodes_equal(cp->mems_allowed, cp->effective_mems));
		update_tasks_nodemask(cp);

		rcu_read_lock();
		css_put(&cp->css);
	}
	rcu_read_unlock();
}

int update_nodemask(struct cpuset *cs, struct cpuset *trialcs, const char *buf)
{
	int retval;

	if (cs == &top_cpuset)
		return -EACCES;
	if (!*buf) {
		nodes_clear(trialcs->mems_allowed);
	} else {
		retval = nodelist_parse(buf, trialcs->mems_allowed);
		if (retval < 0)
			return retval;
		if (!nodes_subset(trialcs->mems_allowed, top_cpuset.mems_allowed))
			return -EINVAL;
	}
	if (nodes_equal(cs->mems_allowed, trialcs->mems_allowed))
		return 0;
	retval = validate_change(cs, trialcs);
	if (retval < 0)
		return retval;
	{
		RawSpinLockIrq guard(callback_lock);
		cs->mems_allowed = trialcs->mems_allowed;
	}
	// The configured nodes have been copied by now, so the trial's mask can serve as scratch for
	// the walk.
	update_nodemasks_hier(cs, &trialcs->mems_allowed);
	return 0;
}

int update_relax_domain_level(struct cpuset *cs, s64 val)
{
	// Compared as a signed 64-bit value before the cast, so a large input is refused instead of
	// wrapping into range.
	if (val < -1 || val >= sched_domain_level_max)
		return -EINVAL;
	if (val != cs->relax_domain_level) {
		cs->relax_domain_level = (int)val;
		if (!cpumask_empty(&cs->cpus_allowed) && is_sched_load_balance(cs))
			rebuild_sched_domains_locked();
	}
	return 0;
}

// Sets or clears one flag by way of a trial copy, so the validation sees the complete new state
// and a refusal leaves cs untouched.
int update_flag(int bit, struct cpuset *cs, int turning_on)
{
	struct cpuset *trialcs;
	bool balance_flag_changed, spread_flag_changed;
	int err;

	trialcs = alloc_trial_cpuset(cs);
	if (!trialcs)
		return -ENOMEM;
	if (turning_on)
		set_bit(bit, &trialcs->flags);
	else
		clear_bit(bit, &trialcs->flags);

	err = validate_change(cs, trialcs);
	if (err < 0)
		goto out;

	// Both comparisons must come before cs->flags is overwritten, after which the two records
	// would no longer differ.
	balance_flag_changed = is_sched_load_balance(cs) != is_sched_load_balance(trialcs);
	spread_flag_changed = is_spread_slab(cs) != is_spread_slab(trialcs) ||
			      is_spread_page(cs) != is_spread_page(trialcs);
	{
		RawSpinLockIrq guard(callback_lock);
		cs->flags = trialcs->flags;
	}
	if (!cpumask_empty(&trialcs->cpus_allowed) && balance_flag_changed)
		rebuild_sched_domains_locked();
	if (spread_flag_changed)
		update_tasks_flags(cs);
out:
	free_trial_cpuset(trialcs);
	return err;
}

/* ---- control files ---- */

int cpuset_common_seq_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	struct cftype *cft = (struct cftype *)of->kn->priv;
	struct cpuset *cs = css_cs(of_css(of));
	int ret = 0;

	// callback_lock alone is enough to print a mask that is not half updated, and a reader need
	// not wait for a long change under cpuset_mutex.
	RawSpinLockIrq guard(callback_lock);
	switch ((cpuset_filetype_t)cft->private_) {
	case FILE_CPULIST:
		seq_printf(sf, "%*pbl\n", cpumask_pr_args(&cs->cpus_allowed));
		break;
	case FILE_MEMLIST:
		seq_printf(sf, "%*pbl\n", nodemask_pr_args(&cs->mems_allowed));
		break;
	case FILE_EFFECTIVE_CPULIST:
		seq_printf(sf, "%*pbl\n", cpumask_pr_args(&cs->effective_cpus));
		break;
	case FILE_EFFECTIVE_MEMLIST:
		seq_printf(sf, "%*pbl\n", nodemask_pr_args(&cs->effective_mems));
		break;
	default:
		ret = -EINVAL;
	}
	return ret;
}

u64 cpuset_read_u64(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct cpuset *cs = css_cs(css);

	switch ((cpuset_filetype_t)cft->private_) {
	case FILE_CPU_EXCLUSIVE:
		return is_cpu_exclusive(cs);
	case FILE_MEM_EXCLUSIVE:
		return is_mem_exclusive(cs);
	case FILE_MEM_HARDWALL:
		return is_mem_hardwall(cs);
	case FILE_SCHED_LOAD_BALANCE:
		return is_sched_load_balance(cs);
	case FILE_MEMORY_MIGRATE:
		return is_memory_migrate(cs);
	case FILE_MEMORY_PRESSURE_ENABLED:
		return (u64)cpuset_memory_pressure_enabled;
	case FILE_MEMORY_PRESSURE:
		return (u64)fmeter_getrate(&cs->fmeter);
	case FILE_SPREAD_PAGE:
		return is_spread_page(cs);
	case FILE_SPREAD_SLAB:
		return is_spread_slab(cs);
	default:
		BUG();
	}
	return 0;
}

s64 cpuset_read_s64(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct cpuset *cs = css_cs(css);

	if ((cpuset_filetype_t)cft->private_ == FILE_SCHED_RELAX_DOMAIN_LEVEL)
		return cs->relax_domain_level;
	BUG();
	return 0;
}

int cpuset_write_u64(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	struct cpuset *cs = css_cs(css);
	int retval = 0;

	MutexGuard guard(cpuset_mutex);
	// The cgroup may have been removed while the writer waited for the mutex.
	if (!is_cpuset_online(cs))
		return -ENODEV;

	switch ((cpuset_filetype_t)cft->private_) {
	case FILE_CPU_EXCLUSIVE:
		retval = update_flag(CS_CPU_EXCLUSIVE, cs, val != 0);
		break;
	case FILE_MEM_EXCLUSIVE:
		retval = update_flag(CS_MEM_EXCLUSIVE, cs, val != 0);
		break;
	case FILE_MEM_HARDWALL:
		retval = update_flag(CS_MEM_HARDWALL, cs, val != 0);
		break;
	case FILE_SCHED_LOAD_BALANCE:
		retval = update_flag(CS_SCHED_LOAD_BALANCE, cs, val != 0);
		break;
	case FILE_MEMORY_MIGRATE:
		retval = update_flag(CS_MEMORY_MIGRATE, cs, val != 0);
		break;
	case FILE_MEMORY_PRESSURE_ENABLED:
		cpuset_memory_pressure_enabled = val != 0;
		break;
	case FILE_SPREAD_PAGE:
		retval = update_flag(CS_SPREAD_PAGE, cs, val != 0);
		break;
	case FILE_SPREAD_SLAB:
		retval = update_flag(CS_SPREAD_SLAB, cs, val != 0);
		break;
	default:
		retval = -EINVAL;
		break;
	}
	return retval;
}

int cpuset_write_s64(struct cgroup_subsys_state *css, struct cftype *cft, s64 val)
{
	struct cpuset *cs = css_cs(css);

	MutexGuard guard(cpuset_mutex);
	if (!is_cpuset_online(cs))
		return -ENODEV;
	if ((cpuset_filetype_t)cft->private_ != FILE_SCHED_RELAX_DOMAIN_LEVEL)
		return -EINVAL;
	return update_relax_domain_level(cs, val);
}

ssize_t cpuset_write_resmask(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cftype *cft = (struct cftype *)of->kn->priv;
	struct cpuset *cs = css_cs(of_css(of));
	struct cpuset *trialcs;
	int retval = -ENODEV;

	// Drops surrounding white space, including the newline that echo adds, so that a blank write
	// reaches the update functions as an empty string.
	buf = strim(buf);

	/*
	 * Removing the cgroup drains active references and then waits for
	 * cpuset_mutex through offlining: a writer holding both would never let
	 * it finish. The css reference keeps the record alive meanwhile.
	 */
	css_get(&cs->css);
	kernfs_break_active_protection(of->kn);
	// Lets pending hot-plug work finish first, so the new list is checked against up-to-date
	// masks. This must come before taking cpuset_mutex, which the work itself needs.
	flush_work(&cpuset_hotplug_work);

	mutex_lock(&cpuset_mutex);
	if (!is_cpuset_online(cs))
		goto out_unlock;

	trialcs = alloc_trial_cpuset(cs);
	if (!trialcs) {
		retval = -ENOMEM;
		goto out_unlock;
	}
	switch ((cpuset_filetype_t)cft->private_) {
	case FILE_CPULIST:
		retval = update_cpumask(cs, trialcs, buf);
		break;
	case FILE_MEMLIST:
		retval = update_nodemask(cs, trialcs, buf);
		break;
	default:
		retval = -EINVAL;
		break;
	}
	free_trial_cpuset(trialcs);
out_unlock:
	mutex_unlock(&cpuset_mutex);
	kernfs_unbreak_active_protection(of->kn);
	css_put(&cs->css);
	// The write returns once the pages it caused to move have been handled. The wait is made after
	// the mutex is released, so other changes are not held up by page copying.
	flush_migrate_mm();
	// Zero means success and is turned into the full byte count; an error passes through.
	return retval ?: (ssize_t)nbytes;
}

// One entry per control file, ended by the empty one. private_ tells the shared handlers which
// file they are serving.
struct cftype files[] = {
	{ .name = "cpus", .private_ = FILE_CPULIST, .max_write_len = 100U + 6U * NR_CPUS,
	  .seq_show = cpuset_common_seq_show, .write = cpuset_write_resmask },
	{ .name = "mems", .private_ = FILE_MEMLIST, .max_write_len = 100U + 6U * MAX_NUMNODES,
	  .seq_show = cpuset_common_seq_show, .write = cpuset_write_resmask },
	{ .name = "effective_cpus", .private_ = FILE_EFFECTIVE_CPULIST, .seq_show = cpuset_common_seq_show },
	{ .name = "effective_mems", .private_ = FILE_EFFECTIVE_MEMLIST, .seq_show = cpuset_common_seq_show },
	{ .name = "cpu_exclusive", .private_ = FILE_CPU_EXCLUSIVE, .read_u64 = cpuset_read_u64,
	  .write_u64 = cpuset_write_u64 },
	{ .name = "mem_exclusive", .private_ = FILE_MEM_EXCLUSIVE, .read_u64 = cpuset_read_u64,
	  .write_u64 = cpuset_write_u64 },
	{ .name = "mem_hardwall", .private_ = FILE_MEM_HARDWALL, .read_u64 = cpuset_read_u64,
	  .write_u64 = cpuset_write_u64 },
	{ .name = "sched_load_balance", .private_ = FILE_SCHED_LOAD_BALANCE, .read_u64 = cpuset_read_u64,
	  .write_u64 = cpuset_write_u64 },
	{ .name = "sched_relax_domain_level", .private_ = FILE_SCHED_RELAX_DOMAIN_LEVEL,
	  .read_s64 = cpuset_read_s64, .write_s64 = cpuset_write_s64 },
	{ .name = "memory_migrate", .private_ = FILE_MEMORY_MIGRATE, .read_u64 = cpuset_read_u64,
	  .write_u64 = cpuset_write_u64 },
	{ .name = "memory_pressure", .private_ = FILE_MEMORY_PRESSURE, .read_u64 = cpuset_read_u64 },
	{ .name = "memory_spread_page", .private_ = FILE_SPREAD_PAGE, .read_u64 = cpuset_read_u64,
	  .write_u64 = cpuset_write_u64 },
	{ .name = "memory_spread_slab", .private_ = FILE_SPREAD_SLAB, .read_u64 = cpuset_read_u64,
	  .write_u64 = cpuset_write_u64 },
	{ .name = "memory_pressure_enabled", .private_ = FILE_MEMORY_PRESSURE_ENABLED,
	  .flags = CFTYPE_ONLY_ON_ROOT, .read_u64 = cpuset_read_u64, .write_u64 = cpuset_write_u64 },
	{},
};

/* ---- lifecycle ---- */

struct cgroup_subsys_state *cpuset_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct cpuset *cs;

	if (!parent_css)
		return &top_cpuset.css;
	// The zeroed record has empty masks and no CS_ONLINE bit, so walks pass over it until
	// cpuset_css_online() has run.
	cs = (struct cpuset *)kzalloc(sizeof(*cs), GFP_KERNEL);
	if (!cs)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	set_bit(CS_SCHED_LOAD_BALANCE, &cs->flags);
	fmeter_init(&cs->fmeter);
	cs->relax_domain_level = -1;
	return &cs->css;
}

int cpuset_css_online(struct cgroup_subsys_state *css)
{
	struct cpuset *cs = css_cs(css);
	struct cpuset *parent = parent_cs(cs);
	struct cpuset *tmp_cs;
	struct cgroup_subsys_state *pos_css;

	if (!parent)
		return 0;

	MutexGuard guard(cpuset_mutex);
	set_bit(CS_ONLINE, &cs->flags);
	if (is_spread_page(parent))
		set_bit(CS_SPREAD_PAGE, &cs->flags);
	if (is_spread_slab(parent))
		set_bit(CS_SPREAD_SLAB, &cs->flags);
	cpusets_enabled_inc();

	// In v2 mode a new cpuset starts with its parent's effective resources. In legacy mode its
	// masks stay empty, and cpuset_can_attach() refuses tasks with -ENOSPC until both lists are
	// written or cloned below.
	if (is_in_v2_mode()) {
		RawSpinLockIrq cb(callback_lock);
		cpumask_copy(&cs->effective_cpus, &parent->effective_cpus);
		cs->effective_mems = parent->effective_mems;
	}

	if (!test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags))
		return 0;

	/* Cloning the parent's lists would break a sibling's exclusivity. */
	rcu_read_lock();
	cpuset_for_each_child(tmp_cs, pos_css, parent) {
		if (is_mem_exclusive(tmp_cs) || is_cpu_exclusive(tmp_cs)) {
			rcu_read_unlock();
			return 0;
		}
	}
	rcu_read_unlock();

	// The earlier guard on this lock ended with the v2 block, so the two never nest.
	RawSpinLockIrq cb(callback_lock);
	cs->mems_allowed = parent->mems_allowed;
	cs->effective_mems = parent->mems_allowed;
	cpumask_copy(&cs->cpus_allowed, &parent->cpus_allowed);
	cpumask_copy(&cs->effective_cpus, &parent->cpus_allowed);
	return 0;
}

void cpuset_css_offline(struct cgroup_subsys_state *css)
{
	struct cpuset *cs = css_cs(css);

	MutexGuard guard(cpuset_mutex);
	// Going through update_flag(), rather than clearing the bit directly, is what rebuilds the
	// domains without this cpuset. The counter is lowered afterwards, so nr_cpusets() still
	// includes it during that rebuild.
	if (is_sched_load_balance(cs))
		update_flag(CS_SCHED_LOAD_BALANCE, cs, 0);
	cpusets_enabled_dec();
	clear_bit(CS_ONLINE, &cs->flags);
}

void cpuset_css_free(struct cgroup_subsys_state *css)
{
	kfree(css_cs(css));
}

// Adapts the top cpuset to the hierarchy it now belongs to. In v2 mode the configured masks hold
// everything possible and hot-plug touches only the effective ones; in legacy mode configured and
// effective masks must be equal. cpuset_hotplug_workfn() keeps to the same division.
void cpuset_bind(struct cgroup_subsys_state *root_css)
{
	MutexGuard guard(cpuset_mutex);
	RawSpinLockIrq cb(callback_lock);

	if (is_in_v2_mode()) {
		cpumask_copy(&top_cpuset.cpus_allowed, cpu_possible_mask);
		top_cpuset.mems_allowed = node_possible_map;
	} else {
		cpumask_copy(&top_cpuset.cpus_allowed, &top_cpuset.effective_cpus);
		top_cpuset.mems_allowed = top_cpuset.effective_mems;
	}
}

/* ---- attaching tasks ---- */

/* The tasks do not move: their deadline bandwidth leaves the destination's pool again. */
void cpuset_free_attach_dl_bw(void)
{
	if (cpuset_attach_dl_bw)
		task_cancel_attach_dl(cpuset_attach_dl_cpu, cpuset_attach_dl_bw);
	cpuset_attach_dl_bw = 0;
}

// Ends what a successful cpuset_can_attach() began, and must run exactly once for it, from either
// cpuset_attach() or cpuset_cancel_attach(). The last one out wakes the hot-plug work.
void cpuset_attach_done_locked(struct cpuset *cs)
{
	cs->attach_in_progress--;
	if (!cs->attach_in_progress)
		wake_up(&cpuset_attach_wq);
}

int cpuset_can_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *css;
	struct cpuset *cs;
	struct task_struct *task;
	int ret = 0;

	cpuset_attach_old_cs = task_cs(cgroup_taskset_first(tset, &css));
	cs = css_cs(css);

	MutexGuard guard(cpuset_mutex);
	if (!is_in_v2_mode() && (cpumask_empty(&cs->cpus_allowed) || nodes_empty(cs->mems_allowed)))
		return -ENOSPC;

	// Starts a new sum. Each deadline task admitted below adds its bandwidth, so if the third task
	// is refused, the bandwidth of the first two is returned in one call.
	cpuset_attach_dl_bw = 0;
	cgroup_taskset_for_each(task, css, tset) {
		int dl_cpu;

		ret = task_can_attach_dl(task, &cs->cpus_allowed, &dl_cpu);
		if (ret)
			break;
		if (dl_cpu >= 0) {
			cpuset_attach_dl_cpu = dl_cpu;
			cpuset_attach_dl_bw += task->dl.dl_bw;
		}
		ret = security_task_setscheduler(task);
		if (ret)
			break;
	}
	if (ret) {
		cpuset_free_attach_dl_bw();
		return ret;
	}
	// The mutex is dropped between this check and cpuset_attach(). The counter stands in for it,
	// keeping the destination from being emptied meanwhile.
	cs->attach_in_progress++;
	return 0;
}

void cpuset_cancel_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *css;

	cgroup_taskset_first(tset, &css);
	MutexGuard guard(cpuset_mutex);
	cpuset_free_attach_dl_bw();
	cpuset_attach_done_locked(css_cs(css));
}

void cpuset_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct task_struct *leader;
	struct cgroup_subsys_state *css;
	struct cpuset *cs;
	struct cpuset *oldcs = cpuset_attach_old_cs;

	cgroup_taskset_first(tset, &css);
	cs = css_cs(css);

	MutexGuard guard(cpuset_mutex);
	// Tasks in the top cpuset may use every possible processor, not just those online, so the
	// hot-plug work does not have to touch their masks when processors come and go.
	if (cs == &top_cpuset)
		cpumask_copy(&cpus_attach, cpu_possible_mask);
	else
		guarantee_online_cpus(cs, &cpus_attach);
	guarantee_online_mems(cs, &cpuset_attach_nodemask_to);

	cgroup_taskset_for_each(task, css, tset) {
		WARN_ON_ONCE(set_cpus_allowed_ptr(task, &cpus_attach));
		cpuset_change_task_nodemask(task, &cpuset_attach_nodemask_to);
		cpuset_update_task_spread_flag(cs, task);
	}

	/* The address space follows once, through the thread-group leader. */
	cpuset_attach_nodemask_to = cs->effective_mems;
	cgroup_taskset_for_each(leader, css, tset) {
		struct mm_struct *mm;

		// Threads of a group share one address space, so handling the leader alone avoids
		// rebinding and migrating the same memory once per thread.
		if (!thread_group_leader(leader))
			continue;
		mm = get_task_mm(leader);
		if (!mm)
			continue;
		mpol_rebind_mm(mm, &cpuset_attach_nodemask_to);
		if (is_memory_migrate(cs))
			cpuset_migrate_mm(mm, &oldcs->old_mems_allowed, &cpuset_attach_nodemask_to);
		else
			mmput(mm);
	}
	cs->old_mems_allowed = cpuset_attach_nodemask_to;
	/* The admitted bandwidth now belongs to the moved tasks. */
	cpuset_attach_dl_bw = 0;
	cpuset_attach_done_locked(cs);
}

void cpuset_post_attach(void)
{
	flush_migrate_mm();
}

void cpuset_fork(struct task_struct *task)
{
	// Outside the top cpuset the child takes its parent's masks again when it joins, because a
	// cpuset change may have reached the parent after the task structure was duplicated.
	if (task_css_set(task)->subsys[cpuset_cgrp_id] == &top_cpuset.css)
		return;
	set_cpus_allowed_ptr(task, &current->cpus_allowed);
	task->mems_allowed = current->mems_allowed;
}

/* ---- hot-plug ---- */

struct cpumask hotplug_new_cpus;
nodemask_t hotplug_new_mems;
struct cpumask hotplug_cs_cpus;
nodemask_t hotplug_cs_mems;

// Moves the tasks to the nearest ancestor that has both processors and memory. The climb ends at
// the top cpuset at the latest. It runs without cpuset_mutex, and a failed transfer is only
// reported.
void remove_tasks_in_empty_cpuset(struct cpuset *cs)
{
	struct cpuset *parent = parent_cs(cs);

	while (cpumask_empty(&parent->cpus_allowed) || nodes_empty(parent->mems_allowed))
		parent = parent_cs(parent);
	if (cgroup_transfer_tasks(parent->css.cgroup, cs->css.cgroup)) {
		pr_err("cpuset: failed to transfer tasks out of empty cpuset ");
		pr_cont_cgroup_name(cs->css.cgroup);
		pr_cont("\n");
	}
}

// Overwrites the configured masks too, so the loss is permanent: a cpuset with 2-3 becomes 2 when
// processor 3 goes and stays 2 when it returns. In v2 mode only the effective set shrinks, and 2-3
// comes back by itself.
void hotplug_update_tasks_legacy(struct cpuset *cs, struct cpumask *new_cpus, nodemask_t *new_mems,
				 bool cpus_updated, bool mems_updated)
{
	bool is_empty;

	{
		RawSpinLockIrq cb(callback_lock);
		cpumask_copy(&cs->cpus_allowed, new_cpus);
		cpumask_copy(&cs->effective_cpus, new_cpus);
		cs->mems_allowed = *new_mems;
		cs->effective_mems = *new_mems;
	}
	// An emptied set is not applied, since a task cannot run on no processor; its tasks are moved
	// to an ancestor below instead.
	if (cpus_updated && !cpumask_empty(&cs->cpus_allowed))
		update_tasks_cpumask(cs);
	if (mems_updated && !nodes_empty(cs->mems_allowed))
		update_tasks_nodemask(cs);

	is_empty = cpumask_empty(&cs->cpus_allowed) || nodes_empty(cs->mems_allowed);
	/* The transfer re-enters the attach callbacks, which take the mutex. */
	if (is_empty) {
		// The caller holds the mutex on entry and gets it back on return, but must assume that the
		// cpuset's state may have changed in between.
		mutex_unlock(&cpuset_mutex);
		remove_tasks_in_empty_cpuset(cs);
		mutex_lock(&cpuset_mutex);
	}
}

void hotplug_update_tasks(struct cpuset *cs, struct cpumask *new_cpus, nodemask_t *new_mems,
			  bool cpus_updated, bool mems_updated)
{
	// Falls back to the parent's effective sets, which the parent-first walk has already updated.
	if (cpumask_empty(new_cpus))
		cpumask_copy(new_cpus, &parent_cs(cs)->effective_cpus);
	if (nodes_empty(*new_mems))
		*new_mems = parent_cs(cs)->effective_mems;
	{
		RawSpinLockIrq cb(callback_lock);
		cpumask_copy(&cs->effective_cpus, new_cpus);
		cs->effective_mems = *new_mems;
	}
	if (cpus_updated)
		update_tasks_cpumask(cs);
	if (mems_updated)
		update_tasks_nodemask(cs);
}

void cpuset_hotplug_update_tasks(struct cpuset *cs)
{
	bool cpus_updated, mems_updated;

retry:
	// The wait cannot be made under the mutex, because the attach needs the mutex to finish. A new
	// attach may start between the wake-up and the lock, hence the second look and the retry.
	wait_event(cpuset_attach_wq, READ_ONCE(cs->attach_in_progress) == 0);

	mutex_lock(&cpuset_mutex);
	if (cs->attach_in_progress) {
		mutex_unlock(&cpuset_mutex);
		goto retry;
	}
	cpumask_and(&hotplug_cs_cpus, &cs->cpus_allowed, &parent_cs(cs)->effective_cpus);
	nodes_and(hotplug_cs_mems, cs->mems_allowed, parent_cs(cs)->effective_mems);
	cpus_updated = !cpumask_equal(&hotplug_cs_cpus, &cs->effective_cpus);
	mems_updated = !nodes_equal(hotplug_cs_mems, cs->effective_mems);

	if (is_in_v2_mode())
		hotplug_update_tasks(cs, &hotplug_cs_cpus, &hotplug_cs_mems, cpus_updated, mems_updated);
	else
		hotplug_update_tasks_legacy(cs, &hotplug_cs_cpus, &hotplug_cs_mems, cpus_updated,
					    mems_updated);
	mutex_unlock(&cpuset_mutex);
}

// Brings all cpusets in line with the active processors and the nodes that have memory: the top
// cpuset first, then its descendants from parent to child, and the scheduling domains last, from
// the final masks. The static hotplug_ masks are used by this work alone.
void cpuset_hotplug_workfn(struct work_struct *work)
{
	bool cpus_updated, mems_updated;
	bool on_dfl = is_in_v2_mode();

	mutex_lock(&cpuset_mutex);
	cpumask_copy(&hotplug_new_cpus, cpu_active_mask);
	hotplug_new_mems = node_states[N_MEMORY];
	cpus_updated = !cpumask_equal(&top_cpuset.effective_cpus, &hotplug_new_cpus);
	mems_updated = !nodes_equal(top_cpuset.effective_mems, hotplug_new_mems);

	if (cpus_updated) {
		RawSpinLockIrq cb(callback_lock);
		if (!on_dfl)
			cpumask_copy(&top_cpuset.cpus_allowed, &hotplug_new_cpus);
		cpumask_copy(&top_cpuset.effective_cpus, &hotplug_new_cpus);
	}
	if (mems_updated) {
		{
			RawSpinLockIrq cb(callback_lock);
			if (!on_dfl)
				top_cpuset.mems_allowed = hotplug_new_mems;
			top_cpuset.effective_mems = hotplug_new_mems;
		}
		update_tasks_nodemask(&top_cpuset);
	}
	mutex_unlock(&cpuset_mutex);

	// The mutex is released before the walk because cpuset_hotplug_update_tasks() takes it for
	// each cpuset, after waiting for attaches. The css reference holds the walk's position while
	// the RCU lock is dropped.
	if (cpus_updated || mems_updated) {
		struct cpuset *cs;
		struct cgroup_subsys_state *pos_css;

		rcu_read_lock();
		cpuset_for_each_descendant_pre(cs, pos_css, &top_cpuset) {
			if (cs == &top_cpuset || !css_tryget_online(&cs->css))
				continue;
			rcu_read_unlock();
			cpuset_hotplug_update_tasks(cs);
			rcu_read_lock();
			css_put(&cs->css);
		}
		rcu_read_unlock();
	}

	if (cpus_updated || READ_ONCE(force_rebuild)) {
		// Cleared before the rebuild, so that a request arriving during it is kept for the next
		// run.
		WRITE_ONCE(force_rebuild, false);
		rebuild_sched_domains();
	}
}

int cpuset_track_online_nodes(struct notifier_block *self, unsigned long action, void *arg)
{
	// The notifier merely queues the work, which reads the node state afresh when it runs; several
	// events may thus be covered by one run.
	schedule_work(&cpuset_hotplug_work);
	return NOTIFIER_RESULT_OK;
}

struct notifier_block cpuset_track_online_nodes_nb = {
	.notifier_call = cpuset_track_online_nodes,
	.next = nullptr,
	.priority = 10,
};

/* ---- the legacy file system ---- */

struct dentry *cpuset_mount(struct file_system_type *fs_type, int flags, const char *unused_dev_name,
			    void *data)
{
	struct file_system_type *cgroup_fs = get_fs_type("cgroup");
	struct dentry *ret = (struct dentry *)ERR_PTR(-ENODEV);

	if (cgroup_fs) {
		// Mounting this type yields a cgroup mount with the cpuset controller; noprefix makes its
		// files appear as cpus rather than cpuset.cpus.
		char mountopts[] = "cpuset,noprefix,release_agent=/sbin/cpuset_release_agent";

		ret = cgroup_fs->mount(cgroup_fs, flags, unused_dev_name, mountopts);
		put_filesystem(cgroup_fs);
	}
	return ret;
}

void cpuset_kill_sb(struct super_block *sb)
{
	/* The superblock is cgroup's: mounting handed it over. */
	cgroup_fs_type.kill_sb(sb);
}

struct file_system_type cpuset_fs_type = {
	.name = "cpuset",
	.mount = cpuset_mount,
	.kill_sb = cpuset_kill_sb,
};

} // namespace

struct cgroup_subsys cpuset_cgrp_subsys = {
	.css_alloc = cpuset_css_alloc,
	.css_online = cpuset_css_online,
	.css_offline = cpuset_css_offline,
	.css_free = cpuset_css_free,
	.can_attach = cpuset_can_attach,
	.cancel_attach = cpuset_cancel_attach,
	.attach = cpuset_attach,
	.post_attach = cpuset_post_attach,
	.fork = cpuset_fork,
	.bind = cpuset_bind,
	.early_init = true,
	.legacy_cftypes = files,
};

/* ---- the interface to the rest of the kernel ---- */

extern "C" {

int __init cpuset_init(void)
{
	// Before the processors and nodes are known the top cpuset allows everything, so nothing is
	// refused during early boot. cpuset_init_smp() replaces these masks with the real ones.
	cpumask_setall(&top_cpuset.cpus_allowed);
	nodes_setall(top_cpuset.mems_allowed);
	cpumask_setall(&top_cpuset.effective_cpus);
	nodes_setall(top_cpuset.effective_mems);
	fmeter_init(&top_cpuset.fmeter);
	set_bit(CS_SCHED_LOAD_BALANCE, &top_cpuset.flags);
	top_cpuset.relax_domain_level = -1;
	return register_filesystem(&cpuset_fs_type);
}

void __init cpuset_init_smp(void)
{
	cpumask_copy(&top_cpuset.cpus_allowed, cpu_active_mask);
	top_cpuset.mems_allowed = node_states[N_MEMORY];
	top_cpuset.old_mems_allowed = top_cpuset.mems_allowed;
	cpumask_copy(&top_cpuset.effective_cpus, cpu_active_mask);
	top_cpuset.effective_mems = node_states[N_MEMORY];
	register_memory_notifier(&cpuset_track_online_nodes_nb);
	// Ordered, so migrations run one at a time in the order queued. flush_migrate_mm() tests for
	// null because it could be reached before this point.
	cpuset_migrate_mm_wq = alloc_ordered_workqueue("cpuset_migrate_mm", 0);
	BUG_ON(!cpuset_migrate_mm_wq);
}

void cpuset_update_active_cpus(bool cpu_online)
{
	/* The scheduler runs on one default domain until the work computes the real partition. */
	partition_sched_domains(1, nullptr, nullptr);
	/*
	 * The work must put the partition back even when it finds the root's
	 * processors unchanged: a processor that went and came back before the
	 * work read the active set leaves it nothing to compare.
	 */
	WRITE_ONCE(force_rebuild, true);
	schedule_work(&cpuset_hotplug_work);
}

void cpuset_force_rebuild(void)
{
	WRITE_ONCE(force_rebuild, true);
}

// Must not be called with cpuset_mutex held, because the work being waited for takes it.
void cpuset_wait_for_hotplug(void)
{
	flush_work(&cpuset_hotplug_work);
}

// Usable where sleeping is not allowed: callback_lock steadies the masks and RCU keeps the task's
// cpuset from being freed during the climb.
void cpuset_cpus_allowed(struct task_struct *tsk, struct cpumask *pmask)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&callback_lock, flags);
	rcu_read_lock();
	guarantee_online_cpus(task_cs(tsk), pmask);
	rcu_read_unlock();
	raw_spin_unlock_irqrestore(&callback_lock, flags);
}

void cpuset_cpus_allowed_fallback(struct task_struct *tsk)
{
	rcu_read_lock();
	do_set_cpus_allowed(tsk, &task_cs(tsk)->effective_cpus);
	rcu_read_unlock();
}

nodemask_t cpuset_mems_allowed(struct task_struct *tsk)
{
	nodemask_t mask;
	unsigned long flags;

	raw_spin_lock_irqsave(&callback_lock, flags);
	rcu_read_lock();
	guarantee_online_mems(task_cs(tsk), &mask);
	rcu_read_unlock();
	raw_spin_unlock_irqrestore(&callback_lock, flags);
	return mask;
}

int cpuset_nodemask_valid_mems_allowed(const nodemask_t *nodemask)
{
	return nodes_intersects(*nodemask, current->mems_allowed);
}

int cpuset_mems_allowed_intersects(const struct task_struct *tsk1, const struct task_struct *tsk2)
{
	return nodes_intersects(tsk1->mems_allowed, tsk2->mems_allowed);
}

bool current_cpuset_is_being_rebound(void)
{
	bool ret;

	rcu_read_lock();
	ret = task_cs(current) == cpuset_being_rebound;
	rcu_read_unlock();
	return ret;
}

// Decides whether the current task may allocate from a node. The cheap tests that need no lock
// come first; the walk up the hierarchy is made only for requests that may go beyond the task's
// own nodes.
bool __cpuset_node_allowed(int node, gfp_t gfp_mask)
{
	struct cpuset *cs;
	bool allowed;
	unsigned long flags;

	// In an interrupt, current is merely whichever task was interrupted, so its limits do not
	// apply.
	if (in_interrupt())
		return true;
	if (node_isset(node, current->mems_allowed))
		return true;
	/* An out-of-memory victim may take what it needs to exit. */
	if (unlikely(test_thread_flag(TIF_MEMDIE)))
		return true;
	if (gfp_mask & __GFP_HARDWALL)
		return false;
	if (current->flags & PF_EXITING)
		return true;

	raw_spin_lock_irqsave(&callback_lock, flags);
	rcu_read_lock();
	cs = task_cs(current);
	// Finds the nearest cpuset that walls off memory. Example: a task limited to node 0 under a
	// mem_exclusive parent with nodes 0-1 may take node 1 here, but a request with __GFP_HARDWALL
	// was already refused above.
	while (!(is_mem_exclusive(cs) || is_mem_hardwall(cs)) && parent_cs(cs))
		cs = parent_cs(cs);
	allowed = node_isset(node, cs->mems_allowed);
	rcu_read_unlock();
	raw_spin_unlock_irqrestore(&callback_lock, flags);
	return allowed;
}

nodemask_t *cpuset_current_mems_allowed(void)
{
	return &current->mems_allowed;
}

unsigned int read_mems_allowed_begin(void)
{
	// If the first cpuset appears between begin and retry, the 0 returned here is compared with
	// the real count. At worst that causes one needless retry.
	if (!READ_ONCE(cpusets_in_use))
		return 0;
	return read_seqcount_begin(&current->mems_allowed_seq);
}

bool read_mems_allowed_retry(unsigned int seq)
{
	if (!READ_ONCE(cpusets_in_use))
		return false;
	return read_seqcount_retry(&current->mems_allowed_seq, seq);
}

void __cpuset_memory_pressure_bump(void)
{
	rcu_read_lock();
	fmeter_markevent(&task_cs(current)->fmeter);
	rcu_read_unlock();
}

void cpuset_memory_pressure_bump(void)
{
	if (READ_ONCE(cpuset_memory_pressure_enabled))
		__cpuset_memory_pressure_bump();
}

bool cpuset_do_page_mem_spread(void)
{
	return task_spread_page(current);
}

static int cpuset_spread_node(int *rotor)
{
	// The first use starts at a random allowed node, so tasks do not all begin on the same one.
	// After that the rotor goes round: with nodes 0, 2 and 3 allowed, 2 is followed by 3 and then
	// by 0.
	if (*rotor == NUMA_NO_NODE)
		*rotor = node_random(&current->mems_allowed);
	*rotor = next_node_in(*rotor, current->mems_allowed);
	return *rotor;
}

int cpuset_mem_spread_node(void)
{
	return cpuset_spread_node(&current->cpuset_mem_spread_rotor);
}
EXPORT_SYMBOL_GPL(cpuset_mem_spread_node);

int cpuset_slab_spread_node(void)
{
	return cpuset_spread_node(&current->cpuset_slab_spread_rotor);
}

int proc_cpuset_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		     struct task_struct *tsk)
{
	char *buf;
	int retval;

	// Allocated before the locks are taken, since GFP_KERNEL may sleep and css_set_lock is a
	// spinlock.
	buf = (char *)kmalloc(PATH_MAX_CGROUP, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	/*
	 * The root cpuset's css is not counted and moves between hierarchies:
	 * its cgroup is a version-1 root that unmounting rebinds and frees
	 * under cgroup_mutex. A css reference does not keep that cgroup, so
	 * the css and its cgroup are looked up with the mutex held.
	 */
	{
		MutexGuard guard(cgroup_mutex);
		SpinLockIrq cset_guard(css_set_lock);

		retval = cgroup_path_ns_locked(task_css(tsk, cpuset_cgrp_id)->cgroup, buf, PATH_MAX_CGROUP,
					       current->nsproxy->cgroup_ns);
	}
	// A length that reaches the buffer size means the path was cut short, so an error is returned
	// rather than a partial path.
	if (retval >= PATH_MAX_CGROUP)
		retval = -ENAMETOOLONG;
	if (retval >= 0) {
		seq_puts(m, buf);
		seq_putc(m, '\n');
		retval = 0;
	}
	kfree(buf);
	return retval;
}

void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task)
{
	seq_printf(m, "Mems_allowed:\t%*pb\n", nodemask_pr_args(&task->mems_allowed));
	seq_printf(m, "Mems_allowed_list:\t%*pbl\n", nodemask_pr_args(&task->mems_allowed));
}

void cpuset_print_current_mems_allowed(void)
{
	// RCU keeps the task's cpuset and its cgroup in place while the name is printed.
	rcu_read_lock();
	pr_info("%s cpuset=", current->comm);
	pr_cont_cgroup_name(task_cs(current)->css.cgroup);
	pr_cont(" mems_allowed=%*pbl\n", nodemask_pr_args(&current->mems_allowed));
	rcu_read_unlock();
}

} // extern "C"
