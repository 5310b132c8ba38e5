/*
 * The clock tree: registration, the two framework locks, gating counts,
 * rate and parent changes with their notifiers, phase and accuracy.
 *
 * Every clock hangs below its parent, or on the root list (no possible
 * parents) or the orphan list (its parent is not registered). The prepare
 * lock (a mutex) guards the tree and all rate state; the enable lock guards
 * the enable counts. Both are re-entrant for the task that holds them, so a
 * provider operation or notifier may call back into the framework. Topology
 * changes take both, so the enable path sees a stable tree under the enable
 * lock alone.
 */
#include "clk.h"
#include "clk-basic.h"
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/trace_events_clk.h>

DEFINE_TRACE(clk_enable);
DEFINE_TRACE(clk_enable_complete);
DEFINE_TRACE(clk_disable);
DEFINE_TRACE(clk_disable_complete);
DEFINE_TRACE(clk_prepare);
DEFINE_TRACE(clk_prepare_complete);
DEFINE_TRACE(clk_unprepare);
DEFINE_TRACE(clk_unprepare_complete);
DEFINE_TRACE(clk_set_rate);
DEFINE_TRACE(clk_set_rate_complete);
DEFINE_TRACE(clk_set_parent);
DEFINE_TRACE(clk_set_parent_complete);
DEFINE_TRACE(clk_set_phase);
DEFINE_TRACE(clk_set_phase_complete);

// Heads of the two lists that every walk starts from. A clock is linked through child_node, the
// same node that links it into its parent's children, so it can be on one of these lists or below
// a parent, but not both.
constinit struct hlist_head clk_root_list = {};
constinit struct hlist_head clk_orphan_list = {};

namespace {

// The owner and the nesting depth belong to whoever holds the mutex. The owner is also read
// without the mutex, to find out whether the caller is that holder.
constinit DEFINE_MUTEX(prepare_lock);
constinit struct task_struct *prepare_owner;
constinit int prepare_refcnt;

// The same trio for the spinlock, kept apart because enabling may happen where sleeping on the
// mutex is not allowed.
constinit DEFINE_SPINLOCK(enable_lock);
constinit struct task_struct *enable_owner;
constinit int enable_refcnt;

/* One per consumer handle that has rate notifiers. */
struct clk_notifier {
	// Registration finds an entry by this handle; __clk_notify compares the handle's core, so
	// listeners on different handles of one clock all hear its changes.
	struct clk *clk;
	struct srcu_notifier_head notifier_head;
	struct list_head node;
};

// Changed and walked under the prepare lock.
constinit LIST_HEAD(clk_notifier_list);

// Set from the command line before the late initcall clk_disable_unused reads it.
constinit bool clk_ignore_unused;

// Takes the enable lock with interrupts off, or goes one level deeper if this task already holds
// it. The returned flags must go back to clk_enable_unlock.
unsigned long clk_enable_lock()
{
	unsigned long flags;

	if (!spin_trylock_irqsave(&enable_lock, flags)) {
		// The unlocked read is good enough: the owner can equal current only if this very task
		// stored it, and then it cannot change under us.
		if (READ_ONCE(enable_owner) == current) {
			enable_refcnt++;
			return flags;
		}
		spin_lock_irqsave(&enable_lock, flags);
	}
	// From here the lock is newly taken, so an owner or depth left over means an earlier unlock
	// went wrong.
	WARN_ON_ONCE(enable_owner != nullptr);
	WARN_ON_ONCE(enable_refcnt != 0);
	enable_refcnt = 1;
	WRITE_ONCE(enable_owner, current);
	return flags;
}

void clk_enable_unlock(unsigned long flags)
{
	WARN_ON_ONCE(enable_owner != current);
	WARN_ON_ONCE(enable_refcnt == 0);
	// An inner unlock drops one level and ignores its flags; the outermost one restores the
	// interrupt state that was found when the lock was first taken.
	if (--enable_refcnt) {
		return;
	}
	// The owner must be cleared while the lock is still held, or this store could wipe out the
	// owner written by the next holder.
	WRITE_ONCE(enable_owner, nullptr);
	spin_unlock_irqrestore(&enable_lock, flags);
}

// Holds the enable lock for a scope and keeps the flags for the matching unlock. Copying is
// deleted because a second destructor would unlock twice.
class [[nodiscard]] ClkEnableLock {
public:
	ClkEnableLock() : flags_(clk_enable_lock()) {}
	~ClkEnableLock() { clk_enable_unlock(flags_); }
	ClkEnableLock(const ClkEnableLock &) = delete;
	ClkEnableLock &operator=(const ClkEnableLock &) = delete;

private:
	unsigned long flags_;
};

/* ---- accessors ---- */

bool clk_core_is_prepared(struct clk_core *core)
{
	// Without a hardware query the framework's own count has to answer, which says nothing about a
	// clock the boot loader left running.
	if (!core->ops->is_prepared)
		return core->prepare_count;
	return core->ops->is_prepared(core->hw);
}

bool clk_core_is_enabled(struct clk_core *core)
{
	if (!core->ops->is_enabled)
		return core->enable_count;
	return core->ops->is_enabled(core->hw);
}

/* The cached rate; a clock that needs a parent and has none produces nothing. */
unsigned long clk_core_get_rate_nolock(struct clk_core *core)
{
	if (!core)
		return 0;
	if (!core->num_parents)
		return core->rate;
	if (!core->parent)
		return 0;
	return core->rate;
}

// Depth-first search that includes core itself. __clk_core_init refuses a second clock of the same
// name, so the first match is the one.
struct clk_core *clk_core_lookup_subtree(const char *name, struct clk_core *core)
{
	if (!strcmp(core->name, name))
		return core;
	struct clk_core *child;
	hlist_for_each_entry(child, &core->children, child_node) {
		struct clk_core *found = clk_core_lookup_subtree(name, child);
		if (found)
			return found;
	}
	return nullptr;
}

struct clk_core *clk_core_lookup(const char *name)
{
	// A hole in a clock's parent_names arrives here as null and matches nothing.
	if (!name)
		return nullptr;
	struct hlist_head *const lists[] = { &clk_root_list, &clk_orphan_list };
	for (struct hlist_head *list : lists) {
		struct clk_core *root;
		hlist_for_each_entry(root, list, child_node) {
			struct clk_core *found = clk_core_lookup_subtree(name, root);
			if (found)
				return found;
		}
	}
	return nullptr;
}

// Resolves a possible parent by name on first use and keeps the result in core->parents. A parent
// that is not registered yet stays null in the cache, so the next call looks again;
// clk_core_evict_parent_cache clears the entry when the parent unregisters.
struct clk_core *clk_core_get_parent_by_index(struct clk_core *core, u8 index)
{
	if (!core || index >= core->num_parents)
		return nullptr;
	if (!core->parents[index])
		core->parents[index] = clk_core_lookup(core->parent_names[index]);
	return core->parents[index];
}

// Finds the index to write into the hardware for a given parent. The comparison goes through the
// lazy cache, so it may fill entries as it runs; a clock that is not a possible parent gives
// -EINVAL.
int clk_fetch_parent_index(struct clk_core *core, struct clk_core *parent)
{
	if (!parent)
		return -EINVAL;
	for (int i = 0; i < core->num_parents; i++)
		if (clk_core_get_parent_by_index(core, (u8)i) == parent)
			return i;
	return -EINVAL;
}

/* The parent the hardware has selected (index 0 for a clock with one possible parent). */
struct clk_core *__clk_init_parent(struct clk_core *core)
{
	u8 index = 0;

	if (core->num_parents > 1 && core->ops->get_parent)
		index = core->ops->get_parent(core->hw);
	// An index outside the list, such as the multiplexer's no_parent, comes back as null, and the
	// caller then treats the clock as an orphan.
	return clk_core_get_parent_by_index(core, index);
}

// Intersects the clock's own limits with those of its consumer handles: the highest minimum and
// the lowest maximum win. Handles asking for [100, 400] and [200, 300] leave [200, 300]. Ranges
// that do not overlap leave a minimum above the maximum.
void clk_core_get_boundaries(struct clk_core *core, unsigned long *min_rate, unsigned long *max_rate)
{
	struct clk *clk_user;

	*min_rate = core->min_rate;
	*max_rate = core->max_rate;
	hlist_for_each_entry(clk_user, &core->clks, clks_node)
		*min_rate = max(*min_rate, clk_user->min_rate);
	hlist_for_each_entry(clk_user, &core->clks, clks_node)
		*max_rate = min(*max_rate, clk_user->max_rate);
}

// A clock without recalc_rate, such as a gate or a multiplexer, runs at its parent's rate.
unsigned long clk_recalc(struct clk_core *core, unsigned long parent_rate)
{
	if (core->ops->recalc_rate)
		return core->ops->recalc_rate(core->hw, parent_rate);
	return parent_rate;
}

/* ---- gating ---- */

void clk_core_unprepare(struct clk_core *core);
// Declared early because clk_core_enable calls it to undo its work on the parent.
void clk_core_disable(struct clk_core *core);

// Counts a user in. Only the step from 0 to 1 touches the hardware, and it first takes one count
// on the parent, so the chain comes up from the root down and each prepared clock holds exactly
// one count on its parent. The caller holds the prepare lock; a null core ends the recursion above
// a root.
int clk_core_prepare(struct clk_core *core)
{
	if (!core)
		return 0;
	if (core->prepare_count == 0) {
		int ret = clk_core_prepare(core->parent);
		if (ret)
			return ret;
		trace_clk_prepare(core);
		if (core->ops->prepare)
			ret = core->ops->prepare(core->hw);
		trace_clk_prepare_complete(core);
		if (ret) {
			// The parent's count was taken for this clock, which stays unprepared with its own
			// count at 0, so it has to be given back.
			clk_core_unprepare(core->parent);
			return ret;
		}
	}
	core->prepare_count++;
	return 0;
}

// The mirror of clk_core_prepare: the last user switches this clock off first and then releases
// the parent, so the clock does not lose its input while still prepared.
void clk_core_unprepare(struct clk_core *core)
{
	if (!core)
		return;
	if (WARN(core->prepare_count == 0, "%s already unprepared\n", core->name))
		return;
	// __clk_core_init takes one count for a critical clock. Dropping from 1 would mean that a
	// consumer is giving back a count it did not take.
	if (WARN(core->prepare_count == 1 && (core->flags & CLKF_CRITICAL),
		 "Unpreparing critical %s\n", core->name))
		return;
	if (--core->prepare_count > 0)
		return;
	WARN(core->enable_count > 0, "Unpreparing enabled %s\n", core->name);
	trace_clk_unprepare(core);
	if (core->ops->unprepare)
		core->ops->unprepare(core->hw);
	trace_clk_unprepare_complete(core);
	clk_core_unprepare(core->parent);
}

// Works like clk_core_prepare, but on the enable counts and under the enable lock, so the enable
// operations must not sleep. A clock has to be prepared before it can be enabled.
int clk_core_enable(struct clk_core *core)
{
	if (!core)
		return 0;
	if (WARN(core->prepare_count == 0, "Enabling unprepared %s\n", core->name))
		return -ESHUTDOWN;
	if (core->enable_count == 0) {
		int ret = clk_core_enable(core->parent);
		if (ret)
			return ret;
		/* Gating may be asked from the idle path, where RCU does not watch. */
		trace_clk_enable_rcuidle(core);
		if (core->ops->enable)
			ret = core->ops->enable(core->hw);
		trace_clk_enable_complete_rcuidle(core);
		if (ret) {
			// Gives back the count taken on the parent above; this clock's own count has not been
			// raised yet.
			clk_core_disable(core->parent);
			return ret;
		}
	}
	core->enable_count++;
	return 0;
}

// Only the step from 1 to 0 gates the hardware, and the parent is released after the clock itself.
void clk_core_disable(struct clk_core *core)
{
	if (!core)
		return;
	if (WARN(core->enable_count == 0, "%s already disabled\n", core->name))
		return;
	if (WARN(core->enable_count == 1 && (core->flags & CLKF_CRITICAL),
		 "Disabling critical %s\n", core->name))
		return;
	if (--core->enable_count > 0)
		return;
	trace_clk_disable_rcuidle(core);
	if (core->ops->disable)
		core->ops->disable(core->hw);
	trace_clk_disable_complete_rcuidle(core);
	clk_core_disable(core->parent);
}

// Takes the two locks one after the other, since prepare may sleep and so cannot run under the
// spinlock. A failed enable gives the prepare count back, so on error the caller owes nothing. A
// null core succeeds, which lets callers pass a parent that may not exist.
int clk_core_prepare_enable(struct clk_core *core)
{
	int ret;
	{
		ClkPrepareLock guard;
		ret = clk_core_prepare(core);
	}
	if (ret)
		return ret;
	{
		ClkEnableLock guard;
		ret = clk_core_enable(core);
	}
	if (ret) {
		ClkPrepareLock guard;
		clk_core_unprepare(core);
	}
	return ret;
}

// Reverse order of clk_core_prepare_enable: the clock must be disabled before its prepare count
// may fall to 0, otherwise clk_core_unprepare warns.
void clk_core_disable_unprepare(struct clk_core *core)
{
	{
		ClkEnableLock guard;
		clk_core_disable(core);
	}
	ClkPrepareLock guard;
	clk_core_unprepare(core);
}

/* ---- the unused-clock sweep ---- */

void clk_disable_unused_subtree(struct clk_core *core)
{
	struct clk_core *child;

	// Children go first, so a clock is switched off after the unused clocks that it feeds.
	hlist_for_each_entry(child, &core->children, child_node)
		clk_disable_unused_subtree(child);
	// Some clocks can be reached only while their parent runs. The parent is brought up for the
	// check and the disable, and released again at the end.
	if (core->flags & CLKF_PARENT_ON_FOR_OPS)
		clk_core_prepare_enable(core->parent);
	{
		ClkEnableLock guard;
		// Switches off a clock that no one has counted but the hardware reports as running.
		// Without is_enabled there is no way to tell, and the clock is left alone. The counts are
		// not touched.
		if (core->enable_count == 0 && !(core->flags & CLKF_KEEP_UNUSED) && core->ops->is_enabled &&
		    core->ops->is_enabled(core->hw)) {
			trace_clk_disable(core);
			// A provider may need a special sequence for a clock that was never enabled through
			// the framework, so disable_unused takes precedence over disable.
			if (core->ops->disable_unused)
				core->ops->disable_unused(core->hw);
			else if (core->ops->disable)
				core->ops->disable(core->hw);
			trace_clk_disable_complete(core);
		}
	}
	if (core->flags & CLKF_PARENT_ON_FOR_OPS)
		clk_core_disable_unprepare(core->parent);
}

void clk_unprepare_unused_subtree(struct clk_core *core)
{
	struct clk_core *child;

	hlist_for_each_entry(child, &core->children, child_node)
		clk_unprepare_unused_subtree(child);
	// The same test for the prepare side. It relies on the disable pass having finished over the
	// whole tree first.
	if (core->prepare_count == 0 && !(core->flags & CLKF_KEEP_UNUSED) && core->ops->is_prepared &&
	    core->ops->is_prepared(core->hw)) {
		trace_clk_unprepare(core);
		if (core->ops->unprepare_unused)
			core->ops->unprepare_unused(core->hw);
		else if (core->ops->unprepare)
			core->ops->unprepare(core->hw);
		trace_clk_unprepare_complete(core);
	}
}

int clk_ignore_unused_setup(char *)
{
	clk_ignore_unused = true;
	// A __setup handler returns 1 to say that the option has been consumed.
	return 1;
}
__setup("clk_ignore_unused", clk_ignore_unused_setup);

/* ---- notifiers ---- */

/* Every notifier chain of the clock's handles hears the event; the last result is returned. */
int __clk_notify(struct clk_core *core, unsigned long msg, unsigned long old_rate, unsigned long new_rate)
{
	struct clk_notifier *cn;
	struct clk_notifier_data cnd;
	// The answer when no handle of this clock has a chain, so a clock without listeners raises no
	// objection.
	int ret = NOTIFIER_RESULT_DONE;

	cnd.old_rate = old_rate;
	cnd.new_rate = new_rate;
	list_for_each_entry(cn, &clk_notifier_list, node) {
		if (cn->clk->core == core) {
			// Listeners are told the handle they registered on, not the one through which the
			// change was asked for.
			cnd.clk = cn->clk;
			ret = srcu_notifier_call_chain(&cn->notifier_head, msg, &cnd);
		}
	}
	return ret;
}

/* ---- clocks whose provider went away ---- */

int clk_nodrv_prepare_enable(struct clk_hw *)
{
	return -ENXIO;
}

void clk_nodrv_disable_unprepare(struct clk_hw *)
{
	// Consumers of an unregistered clock still run their counts down to 0 and arrive here; there
	// is no hardware left to switch, so it only warns, once.
	WARN_ON_ONCE(1);
}

int clk_nodrv_set_rate(struct clk_hw *, unsigned long, unsigned long)
{
	return -ENXIO;
}

int clk_nodrv_set_parent(struct clk_hw *, u8)
{
	return -ENXIO;
}

// Put in place by clk_unregister so that handles which outlive the provider call no provider code.
// The address also serves as a mark: ops equal to &clk_nodrv_ops means the clock is unregistered.
// Queries such as is_enabled are left out, so those accessors fall back to the counts.
constinit const struct clk_ops clk_nodrv_ops = {
	.prepare = clk_nodrv_prepare_enable,
	.unprepare = clk_nodrv_disable_unprepare,
	.enable = clk_nodrv_prepare_enable,
	.disable = clk_nodrv_disable_unprepare,
	.set_parent = clk_nodrv_set_parent,
	.set_rate = clk_nodrv_set_rate,
};

/* ---- rates, accuracies, topology ---- */

void __clk_recalc_accuracies(struct clk_core *core)
{
	// The parent's cached accuracy is the input, so each clock must be updated before its
	// children.
	unsigned long parent_accuracy = core->parent ? core->parent->accuracy : 0;
	struct clk_core *child;

	if (core->ops->recalc_accuracy)
		core->accuracy = core->ops->recalc_accuracy(core->hw, parent_accuracy);
	else
		core->accuracy = parent_accuracy;
	hlist_for_each_entry(child, &core->children, child_node)
		__clk_recalc_accuracies(child);
}

// Re-reads the rates of a whole subtree from the top down, each child working from the rate just
// stored in its parent. A msg of 0 keeps notifiers quiet; any other msg reaches listeners even
// where the rate came out the same.
void __clk_recalc_rates(struct clk_core *core, unsigned long msg)
{
	unsigned long old_rate = core->rate;
	unsigned long parent_rate = core->parent ? core->parent->rate : 0;
	struct clk_core *child;

	core->rate = clk_recalc(core, parent_rate);
	if (core->notifier_count && msg)
		__clk_notify(core, msg, old_rate, core->rate);
	hlist_for_each_entry(child, &core->children, child_node)
		__clk_recalc_rates(child, msg);
}

/*
 * Whether hanging core below parent would close a loop: parent is core
 * itself or lies in core's subtree. The tree would then have no root, and
 * every walk through it would recurse for ever.
 */
bool clk_core_would_loop(struct clk_core *core, struct clk_core *parent)
{
	// Climbs from the candidate to its root. If b hangs below a and c below b, moving a below c
	// climbs c, b, a and meets a, so the move is refused.
	for (; parent; parent = parent->parent)
		if (parent == core)
			return true;
	return false;
}

// The flag says whether the top of the chain is missing, so the whole subtree shares it and has to
// change together.
void clk_core_update_orphan_status(struct clk_core *core, bool is_orphan)
{
	struct clk_core *child;

	core->orphan = is_orphan;
	hlist_for_each_entry(child, &core->children, child_node)
		clk_core_update_orphan_status(child, is_orphan);
}

/* Moves core below new_parent (null: to the orphan list); both locks are held. */
void clk_reparent(struct clk_core *core, struct clk_core *new_parent)
{
	bool was_orphan = core->orphan;

	// child_node must be linked at this point; it comes off whichever list holds it, be it a
	// parent's children, the roots or the orphans.
	hlist_del(&core->child_node);
	if (new_parent) {
		bool becomes_orphan = new_parent->orphan;
		// core becomes an ordinary child of new_parent, so the new_child shortcut must go, or
		// clk_change_rate would visit core a second time.
		if (new_parent->new_child == core)
			new_parent->new_child = nullptr;
		hlist_add_head(&core->child_node, &new_parent->children);
		// Walks the subtree only when the flag really flips.
		if (was_orphan != becomes_orphan)
			clk_core_update_orphan_status(core, becomes_orphan);
	} else {
		hlist_add_head(&core->child_node, &clk_orphan_list);
		if (!was_orphan)
			clk_core_update_orphan_status(core, true);
	}
	core->parent = new_parent;
}

/*
 * The first half of a parent switch: while a prepared clock changes parent,
 * both parents and the clock run, so a racing enable changes no hardware
 * state. Returns the old parent.
 */
struct clk_core *__clk_set_parent_before(struct clk_core *core, struct clk_core *parent)
{
	struct clk_core *old_parent = core->parent;

	// Here both parents must run for the register access itself, whether or not the clock is in
	// use.
	if (core->flags & CLKF_PARENT_ON_FOR_OPS) {
		clk_core_prepare_enable(old_parent);
		clk_core_prepare_enable(parent);
	}
	// Take a clock that is prepared but not enabled. The new parent gets a prepare and an enable
	// count; enabling the clock raises the old parent's enable count through the old link. After
	// the move, __clk_set_parent_after disables the clock, which now releases the new parent's
	// enable count, and drops one of each from the old parent. The new parent ends with the one
	// prepare count and the old parent with none from this clock.
	if (core->prepare_count) {
		clk_core_prepare_enable(parent);
		ClkEnableLock guard;
		clk_core_enable(core);
	}
	ClkEnableLock guard;
	clk_reparent(core, parent);
	return old_parent;
}

/* The second half: the clock's hold on its parent has moved from old_parent to parent. */
void __clk_set_parent_after(struct clk_core *core, struct clk_core *parent, struct clk_core *old_parent)
{
	// The clock is disabled first, through its new link, and only then does the old parent lose
	// the counts taken for the switch.
	if (core->prepare_count) {
		{
			ClkEnableLock guard;
			clk_core_disable(core);
		}
		clk_core_disable_unprepare(old_parent);
	}
	if (core->flags & CLKF_PARENT_ON_FOR_OPS) {
		clk_core_disable_unprepare(parent);
		clk_core_disable_unprepare(old_parent);
	}
}

// Moves the clock in the tree and then in the hardware, between the two halves that keep both
// parents running. The caller has already checked that parent is allowed and that p_index belongs
// to it.
int __clk_set_parent(struct clk_core *core, struct clk_core *parent, u8 p_index)
{
	int ret = 0;
	struct clk_core *old_parent = __clk_set_parent_before(core, parent);

	trace_clk_set_parent(core, parent);
	// Detaching to null is a change of bookkeeping alone; there is no index to write for it.
	if (parent && core->ops->set_parent)
		ret = core->ops->set_parent(core->hw, p_index);
	trace_clk_set_parent_complete(core, parent);
	// The hardware refused: the tree link goes back, and the second half runs with the parents
	// swapped so that the counts are taken off the parent that was tried.
	if (ret) {
		{
			ClkEnableLock guard;
			clk_reparent(core, old_parent);
		}
		__clk_set_parent_after(core, old_parent, parent);
		return ret;
	}
	__clk_set_parent_after(core, parent, old_parent);
	return 0;
}

/* Tells the subtree's notifiers what a parent switch would do; a stop result ends it. */
int __clk_speculate_rates(struct clk_core *core, unsigned long parent_rate)
{
	int ret = NOTIFIER_RESULT_DONE;
	// The rate is worked out but not stored, so a veto needs no undoing in the tree.
	unsigned long new_rate = clk_recalc(core, parent_rate);
	struct clk_core *child;

	if (core->notifier_count)
		ret = __clk_notify(core, CLK_RATE_WILL_CHANGE, core->rate, new_rate);
	if (ret & NOTIFIER_STOP_BIT) {
		pr_debug("%s: clk notifier callback for clock %s aborted with error %d\n", "__clk_speculate_rates",
			 core->name, ret);
		return ret;
	}
	hlist_for_each_entry(child, &core->children, child_node) {
		ret = __clk_speculate_rates(child, new_rate);
		if (ret & NOTIFIER_STOP_BIT)
			break;
	}
	return ret;
}

// Changes a parent on explicit request: checks, asks the notifiers, switches, then refreshes the
// cached values. A null parent detaches the clock to the orphan list with an assumed parent rate
// of 0. The caller holds the prepare lock.
int clk_core_set_parent(struct clk_core *core, struct clk_core *parent)
{
	int p_index = 0;
	unsigned long p_rate = 0;

	if (!core)
		return 0;
	if (core->parent == parent)
		return 0;
	/* An unregistered clock is off the tree's lists and must stay off them. */
	if (core->ops == &clk_nodrv_ops)
		return -ENXIO;
	if (core->num_parents > 1 && !core->ops->set_parent)
		return -ENOSYS;
	// Such a clock may change parent only while no one has it prepared.
	if ((core->flags & CLKF_GATE_FOR_PARENT) && core->prepare_count)
		return -EBUSY;
	if (parent) {
		p_index = clk_fetch_parent_index(core, parent);
		// The parent must be in the clock's own list, and it must not hang below the clock.
		if (p_index < 0 || clk_core_would_loop(core, parent)) {
			pr_debug("%s: clk %s can not be parent of clk %s\n", "clk_core_set_parent", parent->name,
				 core->name);
			return -EINVAL;
		}
		p_rate = parent->rate;
	}
	// Listeners are asked before the first register write, while refusing is still cheap.
	int ret = __clk_speculate_rates(core, p_rate);
	if (ret & NOTIFIER_STOP_BIT)
		return ret;
	ret = __clk_set_parent(core, parent, (u8)p_index);
	if (ret) {
		// The switch was rolled back, so this re-reads the old rates and tells listeners that the
		// announced change did not happen.
		__clk_recalc_rates(core, CLK_RATE_CHANGE_ABORTED);
		return ret;
	}
	__clk_recalc_rates(core, CLK_RATE_CHANGED);
	__clk_recalc_accuracies(core);
	return 0;
}

/* Topology only: the provider has already switched the parent in hardware. */
void clk_core_reparent(struct clk_core *core, struct clk_core *new_parent)
{
	{
		// Neither set_parent nor a veto is involved here, so only the list change needs the enable
		// lock and the cached values are refreshed afterwards.
		ClkEnableLock guard;
		clk_reparent(core, new_parent);
	}
	__clk_recalc_accuracies(core);
	__clk_recalc_rates(core, CLK_RATE_CHANGED);
}

// Answers which rate the clock would give for req->rate, changing req but no hardware. The current
// parent is filled in first as a default that determine_rate may replace with a better one.
int clk_core_round_rate_nolock(struct clk_core *core, struct clk_rate_request *req)
{
	if (!core)
		return 0;
	struct clk_core *parent = core->parent;
	req->best_parent_hw = parent ? parent->hw : nullptr;
	req->best_parent_rate = parent ? parent->rate : 0;

	if (core->ops->determine_rate)
		return core->ops->determine_rate(core->hw, req);
	if (core->ops->round_rate) {
		long rate = core->ops->round_rate(core->hw, req->rate, &req->best_parent_rate);
		if (rate < 0)
			return (int)rate;
		req->rate = (unsigned long)rate;
	} else if (core->flags & CLKF_RATE_FROM_PARENT) {
		// The clock cannot round by itself but may ask its parent, so the same request moves up.
		// With no parent it ends at the null check with req->rate unchanged.
		return clk_core_round_rate_nolock(parent, req);
	} else {
		// A clock that can neither round nor pass the request on stays at the rate it has.
		req->rate = core->rate;
	}
	return 0;
}

// For a wanted rate of 100 and a best of 90, a candidate of 104 wins with closest, as 4 is less
// than 10, but loses without it because it overshoots. Both comparisons are strict, so on a tie
// the earlier parent stays.
bool mux_is_better_rate(unsigned long rate, unsigned long now, unsigned long best, bool closest)
{
	if (closest) {
		return clk_basic::rate_distance(rate, now) < clk_basic::rate_distance(rate, best);
	}
	return now <= rate && now > best;
}

int clk_mux_determine_rate_flags(struct clk_hw *hw, struct clk_rate_request *req, bool closest)
{
	struct clk_core *core = hw->core, *best_parent = nullptr;
	unsigned long best = 0;

	// The parent is fixed, so only its rate matters: what it could deliver if the clock may pass
	// rates up, otherwise what it delivers now.
	if (core->flags & CLKF_NO_REPARENT_ON_RATE) {
		struct clk_core *parent = core->parent;
		if (core->flags & CLKF_RATE_FROM_PARENT) {
			if (parent) {
				// Rounding in the parent overwrites the request, including best_parent_hw, so it
				// works on a copy.
				struct clk_rate_request parent_req = *req;
				int ret = clk_core_round_rate_nolock(parent, &parent_req);
				if (ret)
					return ret;
				best = parent_req.rate;
			}
		} else if (parent) {
			best = clk_core_get_rate_nolock(parent);
		} else {
			best = clk_core_get_rate_nolock(core);
		}
		req->best_parent_rate = best;
		req->rate = best;
		return 0;
	}

	for (unsigned int i = 0; i < core->num_parents; i++) {
		struct clk_core *parent = clk_core_get_parent_by_index(core, (u8)i);
		unsigned long parent_rate;

		// A possible parent that is not registered cannot be chosen.
		if (!parent)
			continue;
		if (core->flags & CLKF_RATE_FROM_PARENT) {
			struct clk_rate_request parent_req = *req;
			// A parent that fails to round is passed over rather than failing the whole search.
			if (clk_core_round_rate_nolock(parent, &parent_req))
				continue;
			parent_rate = parent_req.rate;
		} else {
			parent_rate = clk_core_get_rate_nolock(parent);
		}
		if (mux_is_better_rate(req->rate, parent_rate, best, closest)) {
			best_parent = parent;
			best = parent_rate;
		}
	}
	if (!best_parent)
		return -EINVAL;
	req->best_parent_hw = best_parent->hw;
	req->best_parent_rate = best;
	req->rate = best;
	return 0;
}

// Writes the plan for a rate change into the subtree without touching hardware: new rate, new
// parent and index. clk_propagate_rate_change and clk_change_rate then work from these fields.
void clk_calc_subtree(struct clk_core *core, unsigned long new_rate, struct clk_core *new_parent, u8 p_index)
{
	struct clk_core *child;

	core->new_rate = new_rate;
	core->new_parent = new_parent;
	core->new_parent_index = p_index;
	core->new_child = nullptr;
	// core is not among new_parent's children yet, so new_child is what lets the later top-down
	// walks find it there.
	if (new_parent && new_parent != core->parent)
		new_parent->new_child = core;
	hlist_for_each_entry(child, &core->children, child_node) {
		child->new_rate = clk_recalc(child, new_rate);
		// Children keep their parent, hence the null. Their rates follow from the planned rate
		// above them.
		clk_calc_subtree(child, child->new_rate, nullptr, 0);
	}
}

/* Works out the new rates of the subtree; the answer is the top-most clock that changes. */
struct clk_core *clk_calc_new_rates(struct clk_core *core, unsigned long rate)
{
	if (IS_ERR_OR_NULL(core))
		return nullptr;

	// top starts as the clock itself and moves up whenever a parent has to change rate too. Null
	// means the request cannot be met, and clk_core_set_rate_nolock turns that into -EINVAL.
	struct clk_core *top = core;
	struct clk_core *old_parent = core->parent, *parent = core->parent;
	unsigned long best_parent_rate = parent ? parent->rate : 0;
	unsigned long new_rate, min_rate, max_rate;
	int p_index = 0;

	clk_core_get_boundaries(core, &min_rate, &max_rate);

	// The provider picks the rate and possibly another parent, with the allowed range handed over
	// in the request. The answer replaces both local values.
	if (core->ops->determine_rate) {
		struct clk_rate_request req = {};
		req.rate = rate;
		req.min_rate = min_rate;
		req.max_rate = max_rate;
		req.best_parent_hw = parent ? parent->hw : nullptr;
		req.best_parent_rate = best_parent_rate;
		if (core->ops->determine_rate(core->hw, &req) < 0)
			return nullptr;
		best_parent_rate = req.best_parent_rate;
		new_rate = req.rate;
		parent = req.best_parent_hw ? req.best_parent_hw->core : nullptr;
	} else if (core->ops->round_rate) {
		long ret = core->ops->round_rate(core->hw, rate, &best_parent_rate);
		if (ret < 0)
			return nullptr;
		new_rate = (unsigned long)ret;
		// round_rate is not told the limits, so its answer is checked here.
		if (new_rate < min_rate || new_rate > max_rate)
			return nullptr;
	} else if (!parent || !(core->flags & CLKF_RATE_FROM_PARENT)) {
		// Nothing can change here. new_rate is still set, because a child that passed its request
		// up reads it from the parent.
		core->new_rate = core->rate;
		return nullptr;
	} else {
		// The clock has no rate control of its own, so the parent is asked for the wanted rate and
		// this clock takes whatever the parent settles on.
		top = clk_calc_new_rates(parent, rate);
		new_rate = parent->new_rate;
		clk_calc_subtree(core, new_rate, parent, 0);
		return top;
	}

	// The same rule as in clk_core_set_parent: a clock that must be gated for a switch cannot
	// change parent while prepared.
	if (parent != old_parent && (core->flags & CLKF_GATE_FOR_PARENT) && core->prepare_count) {
		pr_debug("%s: %s not gated but wants to reparent\n", "clk_calc_new_rates", core->name);
		return nullptr;
	}
	if (parent && core->num_parents > 1)
		p_index = clk_fetch_parent_index(core, parent);
	// determine_rate may name any clock, so its choice is checked against the list of possible
	// parents and for loops before it is planned.
	if (parent && (p_index < 0 || (parent != old_parent && clk_core_would_loop(core, parent)))) {
		pr_debug("%s: clk %s can not be parent of clk %s\n", "clk_calc_new_rates", parent->name, core->name);
		return nullptr;
	}
	// The provider wants a different input rate, say 200 from a parent now at 100, so planning
	// goes on one level up and the top-most change moves there.
	if ((core->flags & CLKF_RATE_FROM_PARENT) && parent && best_parent_rate != parent->rate)
		top = clk_calc_new_rates(parent, best_parent_rate);

	// Must come after the recursion: planning the parent walks down over this clock as an ordinary
	// child and clears its new_parent, and it also resets the parent's new_child.
	clk_calc_subtree(core, new_rate, parent, (u8)p_index);
	return top;
}

/* Announces the computed change; the answer is the last clock whose notifiers vetoed it. */
struct clk_core *clk_propagate_rate_change(struct clk_core *core, unsigned long event)
{
	struct clk_core *child, *tmp, *fail_clk = nullptr;

	// A clock whose rate stays the same cannot change its children through itself, so its whole
	// subtree is left out.
	if (core->rate == core->new_rate)
		return nullptr;
	if (core->notifier_count) {
		int ret = __clk_notify(core, event, core->rate, core->new_rate);
		if (ret & NOTIFIER_STOP_BIT)
			fail_clk = core;
	}
	// A veto does not end the walk. The abort message later takes the same route, so the clocks
	// told of the abort have also heard the announcement.
	hlist_for_each_entry(child, &core->children, child_node) {
		// This child is about to leave for another parent and is reached from there through
		// new_child.
		if (child->new_parent && child->new_parent != core)
			continue;
		tmp = clk_propagate_rate_change(child, event);
		if (tmp)
			fail_clk = tmp;
	}
	if (core->new_child) {
		tmp = clk_propagate_rate_change(core->new_child, event);
		if (tmp)
			fail_clk = tmp;
	}
	return fail_clk;
}

/* Writes the computed change to the hardware, from the top down. */
void clk_change_rate(struct clk_core *core)
{
	unsigned long old_rate = core->rate, best_parent_rate = 0;
	// A null new_parent in the plan means that the present parent stays.
	struct clk_core *parent = core->new_parent ? core->new_parent : core->parent;
	bool skip_set_rate = false;

	// Parents are changed before their children, so this is already the parent's new rate.
	if (parent)
		best_parent_rate = parent->rate;

	// Some clocks accept a new rate only while running; the counts taken here are given back after
	// the rate has been read.
	if (core->flags & CLKF_UNGATE_FOR_RATE) {
		clk_core_prepare(core);
		ClkEnableLock guard;
		clk_core_enable(core);
	}

	if (core->new_parent && core->new_parent != core->parent) {
		struct clk_core *old_parent = __clk_set_parent_before(core, core->new_parent);
		trace_clk_set_parent(core, core->new_parent);
		if (core->ops->set_rate_and_parent) {
			// The combined operation sets both at once, so set_rate must not follow it.
			skip_set_rate = true;
			core->ops->set_rate_and_parent(core->hw, core->new_rate, best_parent_rate,
						       core->new_parent_index);
		} else if (core->ops->set_parent) {
			core->ops->set_parent(core->hw, core->new_parent_index);
		}
		trace_clk_set_parent_complete(core, core->new_parent);
		__clk_set_parent_after(core, core->new_parent, old_parent);
	}

	if (core->flags & CLKF_PARENT_ON_FOR_OPS)
		clk_core_prepare_enable(parent);

	trace_clk_set_rate(core, core->new_rate);
	if (!skip_set_rate && core->ops->set_rate)
		core->ops->set_rate(core->hw, core->new_rate, best_parent_rate);
	trace_clk_set_rate_complete(core, core->new_rate);

	// The rate is worked out again from the operations and the parent's rate, since hardware may
	// settle on something other than the plan; the children build on this value.
	core->rate = clk_recalc(core, best_parent_rate);

	if (core->flags & CLKF_UNGATE_FOR_RATE) {
		{
			ClkEnableLock guard;
			clk_core_disable(core);
		}
		clk_core_unprepare(core);
	}
	if (core->flags & CLKF_PARENT_ON_FOR_OPS)
		clk_core_disable_unprepare(parent);

	// Listeners hear of the change only if the stored rate really differs.
	if (core->notifier_count && old_rate != core->rate)
		__clk_notify(core, CLK_RATE_CHANGED, old_rate, core->rate);

	// Reaching the rate may have altered what suits the children, so the plan below this clock is
	// made afresh before the walk goes on.
	if (core->flags & CLKF_RECALC_AFTER_RATE)
		clk_calc_new_rates(core, core->new_rate);

	struct clk_core *child;
	struct hlist_node *tmp;
	// The next child is fetched in advance, because changing a child may take it off this list.
	hlist_for_each_entry_safe(child, tmp, &core->children, child_node) {
		if (child->new_parent && child->new_parent != core)
			continue;
		clk_change_rate(child);
	}
	// The clock that was planned to move here is not on the list above. Its change moves it below
	// core, and clk_reparent then clears new_child.
	if (core->new_child)
		clk_change_rate(core->new_child);
}

// Sets a rate in three passes: plan it, announce it, write it. Nothing reaches the hardware until
// the first two have succeeded. The caller holds the prepare lock.
int clk_core_set_rate_nolock(struct clk_core *core, unsigned long req_rate)
{
	if (!core)
		return 0;
	if (clk_core_get_rate_nolock(core) == req_rate)
		return 0;
	if ((core->flags & CLKF_GATE_FOR_RATE) && core->prepare_count)
		return -EBUSY;

	struct clk_core *top = clk_calc_new_rates(core, req_rate);
	if (!top)
		return -EINVAL;

	struct clk_core *fail_clk = clk_propagate_rate_change(top, CLK_RATE_WILL_CHANGE);
	if (fail_clk) {
		pr_debug("%s: failed to set %s rate\n", "clk_core_set_rate_nolock", fail_clk->name);
		// The plan is still in place, so the same walk takes the abort to the clocks that heard
		// the announcement.
		clk_propagate_rate_change(top, CLK_RATE_CHANGE_ABORTED);
		return -EBUSY;
	}
	clk_change_rate(top);
	// Keeps what was asked for rather than what was reached, so that __clk_put and
	// clk_set_rate_range can try it again when limits change.
	core->req_rate = req_rate;
	return 0;
}

/* ---- registration ---- */

const char *const init_step = "__clk_core_init";

// Refuses operation sets the framework could not work with: a new rate is planned by rounding and
// read back afterwards, and the selected parent must be readable to place the clock in the tree.
int check_ops(const struct clk_core *core)
{
	const struct clk_ops *ops = core->ops;

	if (ops->set_rate && !(ops->recalc_rate && (ops->round_rate || ops->determine_rate))) {
		pr_err("%s: %s must implement .round_rate or .determine_rate in addition to .recalc_rate\n",
		       init_step, core->name);
		return -EINVAL;
	}
	if (ops->set_parent && !ops->get_parent) {
		pr_err("%s: %s must implement .get_parent & .set_parent\n", init_step, core->name);
		return -EINVAL;
	}
	if (core->num_parents > 1 && !ops->get_parent) {
		pr_err("%s: %s must implement .get_parent as it has multi parents\n", init_step, core->name);
		return -EINVAL;
	}
	// The combined operation serves only when rate and parent change together; for a change of one
	// alone the single operations are still needed.
	if (ops->set_rate_and_parent && !(ops->set_parent && ops->set_rate)) {
		pr_err("%s: %s must implement .set_parent & .set_rate\n", init_step, core->name);
		return -EINVAL;
	}
	return 0;
}

// Places a filled-in clock in the tree, reads its state from the hardware and adopts waiting
// orphans. An error return comes before the clock is linked anywhere, so clk_register can simply
// free it.
int __clk_core_init(struct clk_core *core)
{
	ClkPrepareLock guard;

	if (clk_core_lookup(core->name)) {
		pr_debug("%s: clk %s already initialized\n", init_step, core->name);
		return -EEXIST;
	}
	int ret = check_ops(core);
	if (ret)
		return ret;
	// A missing name draws only a warning: the slot stays null and that parent is not found by
	// lookup.
	for (int i = 0; i < core->num_parents; i++)
		WARN(!core->parent_names[i], "%s: invalid NULL in %s's .parent_names\n", init_step, core->name);

	{
		// Enabling walks the parent links under this lock alone, so linking needs it as well as
		// the prepare lock.
		ClkEnableLock enable_guard;
		core->parent = __clk_init_parent(core);
		if (core->parent) {
			hlist_add_head(&core->child_node, &core->parent->children);
			core->orphan = core->parent->orphan;
		} else if (core->num_parents) {
			// It has possible parents but none could be resolved, so it waits here until a later
			// registration supplies one.
			hlist_add_head(&core->child_node, &clk_orphan_list);
			core->orphan = true;
		} else {
			hlist_add_head(&core->child_node, &clk_root_list);
			core->orphan = false;
		}
	}

	if (core->ops->recalc_accuracy)
		core->accuracy = core->ops->recalc_accuracy(core->hw, core->parent ? core->parent->accuracy : 0);
	else
		core->accuracy = core->parent ? core->parent->accuracy : 0;
	core->phase = core->ops->get_phase ? core->ops->get_phase(core->hw) : 0;
	unsigned long rate;
	if (core->ops->recalc_rate)
		rate = core->ops->recalc_rate(core->hw, clk_core_get_rate_nolock(core->parent));
	else
		rate = core->parent ? core->parent->rate : 0;
	// The rate found at registration also stands in as the requested one until a consumer asks for
	// another.
	core->rate = core->req_rate = rate;

	/* Clocks waiting for this one (or for a clock below it) come home. */
	struct clk_core *orphan;
	struct hlist_node *tmp;
	// Adopting an orphan takes it off this list, so the next one is fetched beforehand.
	hlist_for_each_entry_safe(orphan, tmp, &clk_orphan_list, child_node) {
		struct clk_core *parent = __clk_init_parent(orphan);
		/* Two clocks naming each other as parent: the first stays an orphan. */
		if (parent && !clk_core_would_loop(orphan, parent)) {
			// The two halves run without set_parent between them, because the hardware already
			// uses this parent. What is needed is the move in the tree, and for an orphan already
			// prepared, its counts on the parent; there is no old parent to release.
			__clk_set_parent_before(orphan, parent);
			__clk_set_parent_after(orphan, parent, nullptr);
			__clk_recalc_accuracies(orphan);
			// Orphans were running on an assumed parent rate of 0, so rates and accuracies below
			// them are worked out again, without notifying.
			__clk_recalc_rates(orphan, 0);
		}
	}

	if (core->ops->init)
		core->ops->init(core->hw);
	// These counts keep a critical clock running; clk_core_unprepare and clk_core_disable refuse
	// to drop the last one.
	if (core->flags & CLKF_CRITICAL) {
		clk_core_prepare(core);
		ClkEnableLock enable_guard;
		clk_core_enable(core);
	}
	// The first reference belongs to the registration and is dropped by clk_unregister.
	kref_init(&core->ref);
	return 0;
}

// copied is how many parent_names slots were dealt with before stopping: 2 frees slots 1 and 0.
// Arrays that were never allocated and empty slots are null, which kfree and kfree_const accept.
void free_core_names(struct clk_core *core, int copied)
{
	while (--copied >= 0)
		kfree_const(core->parent_names[copied]);
	kfree(core->parent_names);
	kfree(core->parents);
	kfree_const(core->name);
	kfree(core);
}

/* Forgets gone in the parent caches of core's subtree. */
void clk_core_evict_parent_cache_subtree(struct clk_core *core, struct clk_core *gone)
{
	struct clk_core *child;

	for (int i = 0; i < core->num_parents; i++)
		if (core->parents[i] == gone)
			core->parents[i] = nullptr;
	hlist_for_each_entry(child, &core->children, child_node)
		clk_core_evict_parent_cache_subtree(child, gone);
}

/*
 * An unregistered clock must no longer resolve as anyone's possible parent:
 * its core goes when the last handle is put, and a stale cache entry would
 * let a re-parenting or an adoption hang a clock below it.
 */
void clk_core_evict_parent_cache(struct clk_core *gone)
{
	struct hlist_head *const lists[] = { &clk_root_list, &clk_orphan_list };
	struct clk_core *root;

	for (struct hlist_head *list : lists)
		hlist_for_each_entry(root, list, child_node)
			clk_core_evict_parent_cache_subtree(root, gone);
}

void __clk_release(struct kref *ref)
{
	struct clk_core *core = container_of(ref, struct clk_core, ref);
	// Read now because core is freed before the parent's reference is dropped. That drop may
	// release the parent too, and so on up a chain of unregistered clocks.
	struct clk_core *parent = core->parent; /* pinned by clk_unregister */
	struct clk *clk;
	struct hlist_node *tmp;

	/* Consumers have put theirs: what is left is the handle registration made. */
	hlist_for_each_entry_safe(clk, tmp, &core->clks, clks_node)
		kfree(clk);
	free_core_names(core, core->num_parents);
	if (parent)
		kref_put(&parent->ref, __clk_release);
}

} // namespace

/* ---- the prepare lock ---- */

extern "C" void clk_prepare_lock(void)
{
	// Blocks until the mutex is free, so callers must be able to sleep. A task that already holds
	// it goes one level deeper instead of deadlocking on itself.
	if (!mutex_trylock(&prepare_lock)) {
		if (READ_ONCE(prepare_owner) == current) {
			prepare_refcnt++;
			return;
		}
		mutex_lock(&prepare_lock);
	}
	WARN_ON_ONCE(prepare_owner != nullptr);
	WARN_ON_ONCE(prepare_refcnt != 0);
	prepare_refcnt = 1;
	WRITE_ONCE(prepare_owner, current);
}

extern "C" void clk_prepare_unlock(void)
{
	WARN_ON_ONCE(prepare_owner != current);
	WARN_ON_ONCE(prepare_refcnt == 0);
	if (--prepare_refcnt)
		return;
	// Cleared before the mutex is released, so that the next holder's entry is not overwritten.
	WRITE_ONCE(prepare_owner, nullptr);
	mutex_unlock(&prepare_lock);
}

extern "C" {

unsigned long clk_core_get_rate_recalc(struct clk_core *core)
{
	// The rate of such a clock can change behind the framework, so it and everything below it is
	// read again, without notifying.
	if (core && (core->flags & CLKF_RATE_UNCACHED))
		__clk_recalc_rates(core, 0);
	return clk_core_get_rate_nolock(core);
}

unsigned long clk_core_get_accuracy_recalc(struct clk_core *core)
{
	if (!core)
		return 0;
	if (core->flags & CLKF_ACCURACY_UNCACHED)
		__clk_recalc_accuracies(core);
	return core->accuracy;
}

struct clk *__clk_lookup(const char *name)
{
	struct clk_core *core = clk_core_lookup(name);

	// Gives the handle made at registration, not a new one, so the caller has nothing to put.
	return core ? core->hw->clk : nullptr;
}

/*
 * Drops a consumer handle: its range no longer narrows the window, so a
 * requested rate it kept out is applied again.
 */
void __clk_put(struct clk *clk)
{
	if (!clk || WARN_ON_ONCE(IS_ERR(clk)))
		return;
	struct module *owner;
	{
		ClkPrepareLock guard;
		struct clk_core *core = clk->core;
		// Comes off the list before the limits are worked out below, so its range no longer
		// counts; __clk_release also frees what is still listed, and this handle is freed here.
		hlist_del(&clk->clks_node);
		// If this handle capped the clock at 100 while 200 had been requested, 200 is now tried
		// again. The result is ignored, since the handle goes either way.
		if (clk->min_rate > core->req_rate || clk->max_rate < core->req_rate)
			clk_core_set_rate_nolock(core, core->req_rate);
		// Read before the put, which may free core.
		owner = core->owner;
		kref_put(&core->ref, __clk_release);
	}
	module_put(owner);
	kfree(clk);
}

/* ---- accessors ---- */

const char *__clk_get_name(const struct clk *clk)
{
	return clk ? clk->core->name : nullptr;
}
EXPORT_SYMBOL_GPL(__clk_get_name);

const char *clk_hw_get_name(const struct clk_hw *hw)
{
	return hw->core->name;
}
EXPORT_SYMBOL_GPL(clk_hw_get_name);

struct clk_hw *__clk_get_hw(struct clk *clk)
{
	return clk ? clk->core->hw : nullptr;
}
EXPORT_SYMBOL_GPL(__clk_get_hw);

unsigned int clk_hw_get_num_parents(const struct clk_hw *hw)
{
	return hw->core->num_parents;
}
EXPORT_SYMBOL_GPL(clk_hw_get_num_parents);

struct clk_hw *clk_hw_get_parent(const struct clk_hw *hw)
{
	return hw->core->parent ? hw->core->parent->hw : nullptr;
}
EXPORT_SYMBOL_GPL(clk_hw_get_parent);

struct clk_hw *clk_hw_get_parent_by_index(const struct clk_hw *hw, unsigned int index)
{
	// Checked before the cast to u8; index 256 would otherwise wrap to 0 and name the first
	// parent.
	if (index >= hw->core->num_parents)
		return nullptr;
	struct clk_core *parent = clk_core_get_parent_by_index(hw->core, (u8)index);
	return parent ? parent->hw : nullptr;
}
EXPORT_SYMBOL_GPL(clk_hw_get_parent_by_index);

unsigned long clk_hw_get_rate(const struct clk_hw *hw)
{
	return clk_core_get_rate_nolock(hw->core);
}
EXPORT_SYMBOL_GPL(clk_hw_get_rate);

unsigned long __clk_get_flags(struct clk *clk)
{
	return clk ? clk->core->flags : 0;
}
EXPORT_SYMBOL_GPL(__clk_get_flags);

unsigned long clk_hw_get_flags(const struct clk_hw *hw)
{
	return hw->core->flags;
}
EXPORT_SYMBOL_GPL(clk_hw_get_flags);

bool __clk_is_enabled(struct clk *clk)
{
	return clk ? clk_core_is_enabled(clk->core) : false;
}
EXPORT_SYMBOL_GPL(__clk_is_enabled);

bool clk_hw_is_prepared(const struct clk_hw *hw)
{
	return clk_core_is_prepared(hw->core);
}

bool clk_hw_is_enabled(const struct clk_hw *hw)
{
	return clk_core_is_enabled(hw->core);
}

unsigned int __clk_get_enable_count(struct clk *clk)
{
	return clk ? clk->core->enable_count : 0;
}

void clk_hw_set_rate_range(struct clk_hw *hw, unsigned long min_rate, unsigned long max_rate)
{
	// Only stores the limits, which take effect at the next rate request; the current rate is not
	// adjusted.
	hw->core->min_rate = min_rate;
	hw->core->max_rate = max_rate;
}
EXPORT_SYMBOL_GPL(clk_hw_set_rate_range);

struct clk *clk_get_parent(struct clk *clk)
{
	if (!clk)
		return nullptr;
	ClkPrepareLock guard;
	struct clk_core *parent = clk->core->parent;
	/*
	 * An unregistered parent is kept only for the counts an unregistered
	 * child still holds there: its provider may have freed its clk_hw.
	 */
	if (!parent || parent->ops == &clk_nodrv_ops)
		return nullptr;
	return parent->hw->clk;
}
EXPORT_SYMBOL_GPL(clk_get_parent);

bool clk_has_parent(struct clk *clk, struct clk *parent)
{
	// A null on either side stands for no clock and is accepted, in line with clk_set_parent.
	if (!clk || !parent)
		return true;
	struct clk_core *core = clk->core, *parent_core = parent->core;
	if (core->parent == parent_core)
		return true;
	// Compares names, so the parent counts even if its slot in the cache has not been resolved.
	for (int i = 0; i < core->num_parents; i++)
		if (core->parent_names[i] && !strcmp(core->parent_names[i], parent_core->name))
			return true;
	return false;
}
EXPORT_SYMBOL_GPL(clk_has_parent);

bool clk_is_match(const struct clk *p, const struct clk *q)
{
	if (p == q)
		return true;
	// Two handles of one clock match through their core. Error pointers and null match only when
	// they are identical.
	if (!IS_ERR_OR_NULL(p) && !IS_ERR_OR_NULL(q))
		return p->core == q->core;
	return false;
}
EXPORT_SYMBOL_GPL(clk_is_match);

/* ---- gating ---- */

int clk_prepare(struct clk *clk)
{
	// Null is a valid clock that does nothing, so drivers with an optional clock need no special
	// case.
	if (!clk)
		return 0;
	ClkPrepareLock guard;
	return clk_core_prepare(clk->core);
}
EXPORT_SYMBOL_GPL(clk_prepare);

void clk_unprepare(struct clk *clk)
{
	// Unlike clk_prepare, this also ignores error pointers, so a cleanup path may pass on the
	// result of a failed lookup.
	if (IS_ERR_OR_NULL(clk))
		return;
	ClkPrepareLock guard;
	clk_core_unprepare(clk->core);
}
EXPORT_SYMBOL_GPL(clk_unprepare);

int clk_enable(struct clk *clk)
{
	if (!clk)
		return 0;
	// Only the spinlock is taken, so this may be called where sleeping is not allowed, provided
	// the clock was prepared beforehand.
	ClkEnableLock guard;
	return clk_core_enable(clk->core);
}
EXPORT_SYMBOL_GPL(clk_enable);

void clk_disable(struct clk *clk)
{
	if (IS_ERR_OR_NULL(clk))
		return;
	ClkEnableLock guard;
	clk_core_disable(clk->core);
}
EXPORT_SYMBOL_GPL(clk_disable);

/* ---- rates ---- */

unsigned long clk_get_rate(struct clk *clk)
{
	if (!clk)
		return 0;
	ClkPrepareLock guard;
	return clk_core_get_rate_recalc(clk->core);
}
EXPORT_SYMBOL_GPL(clk_get_rate);

long clk_round_rate(struct clk *clk, unsigned long rate)
{
	if (!clk)
		return 0;
	ClkPrepareLock guard;
	struct clk_rate_request req = {};
	// The limits cover all handles of the clock, so the answer reflects other consumers' ranges
	// too.
	clk_core_get_boundaries(clk->core, &req.min_rate, &req.max_rate);
	req.rate = rate;
	int ret = clk_core_round_rate_nolock(clk->core, &req);
	// The result is signed so that a negative error fits beside a rate.
	if (ret)
		return ret;
	return (long)req.rate;
}
EXPORT_SYMBOL_GPL(clk_round_rate);

unsigned long clk_hw_round_rate(struct clk_hw *hw, unsigned long rate)
{
	// For providers asking about another clock from inside an operation. It takes no lock, and an
	// error comes back as rate 0.
	struct clk_rate_request req = {};

	clk_core_get_boundaries(hw->core, &req.min_rate, &req.max_rate);
	req.rate = rate;
	if (clk_core_round_rate_nolock(hw->core, &req))
		return 0;
	return req.rate;
}
EXPORT_SYMBOL_GPL(clk_hw_round_rate);

int __clk_determine_rate(struct clk_hw *hw, struct clk_rate_request *req)
{
	// A provider may pass its parent here without checking that there is one.
	if (!hw) {
		req->rate = 0;
		return 0;
	}
	return clk_core_round_rate_nolock(hw->core, req);
}
EXPORT_SYMBOL_GPL(__clk_determine_rate);

int __clk_mux_determine_rate(struct clk_hw *hw, struct clk_rate_request *req)
{
	return clk_mux_determine_rate_flags(hw, req, false);
}
EXPORT_SYMBOL_GPL(__clk_mux_determine_rate);

int __clk_mux_determine_rate_closest(struct clk_hw *hw, struct clk_rate_request *req)
{
	return clk_mux_determine_rate_flags(hw, req, true);
}
EXPORT_SYMBOL_GPL(__clk_mux_determine_rate_closest);

int clk_set_rate(struct clk *clk, unsigned long rate)
{
	if (!clk)
		return 0;
	ClkPrepareLock guard;
	return clk_core_set_rate_nolock(clk->core, rate);
}
EXPORT_SYMBOL_GPL(clk_set_rate);

int clk_set_rate_range(struct clk *clk, unsigned long min, unsigned long max)
{
	if (!clk)
		return 0;
	if (min > max) {
		pr_err("%s: clk %s dev %s con %s: invalid range [%lu, %lu]\n", "clk_set_rate_range",
		       clk->core->name, clk->dev_id, clk->con_id, min, max);
		return -EINVAL;
	}
	ClkPrepareLock guard;
	if (min == clk->min_rate && max == clk->max_rate)
		return 0;
	unsigned long old_min = clk->min_rate, old_max = clk->max_rate;
	// The limits must be in the handle before the request, because clk_core_get_boundaries reads
	// them from there. The rate last asked for is then requested again within the new range.
	clk->min_rate = min;
	clk->max_rate = max;
	int ret = clk_core_set_rate_nolock(clk->core, clk->core->req_rate);
	if (ret) {
		/* A range the call refused must not go on narrowing later requests. */
		clk->min_rate = old_min;
		clk->max_rate = old_max;
	}
	return ret;
}
EXPORT_SYMBOL_GPL(clk_set_rate_range);

int clk_set_min_rate(struct clk *clk, unsigned long rate)
{
	if (!clk)
		return 0;
	// The other limit stays as it is, so a minimum above the current maximum is refused with
	// -EINVAL.
	return clk_set_rate_range(clk, rate, clk->max_rate);
}
EXPORT_SYMBOL_GPL(clk_set_min_rate);

int clk_set_max_rate(struct clk *clk, unsigned long rate)
{
	if (!clk)
		return 0;
	return clk_set_rate_range(clk, clk->min_rate, rate);
}
EXPORT_SYMBOL_GPL(clk_set_max_rate);

int clk_set_parent(struct clk *clk, struct clk *parent)
{
	if (!clk)
		return 0;
	ClkPrepareLock guard;
	return clk_core_set_parent(clk->core, parent ? parent->core : nullptr);
}
EXPORT_SYMBOL_GPL(clk_set_parent);

void clk_hw_reparent(struct clk_hw *hw, struct clk_hw *new_parent)
{
	if (!hw)
		return;
	// Takes no prepare lock itself, so a provider must call it with that lock held, for instance
	// from within an operation.
	clk_core_reparent(hw->core, new_parent ? new_parent->core : nullptr);
}

int clk_set_phase(struct clk *clk, int degrees)
{
	if (!clk)
		return 0;
	// Brings the angle into 0 to 359. In C++ the remainder keeps the sign, so -90 stays -90 and
	// becomes 270 in the next step, while 450 becomes 90.
	degrees %= 360;
	if (degrees < 0)
		degrees += 360;
	ClkPrepareLock guard;
	struct clk_core *core = clk->core;
	trace_clk_set_phase(core, degrees);
	int ret = core->ops->set_phase ? core->ops->set_phase(core->hw, degrees) : -EINVAL;
	trace_clk_set_phase_complete(core, degrees);
	// A refused phase leaves the cached one as it was, and clk_get_phase reports the cached value.
	if (!ret)
		core->phase = degrees;
	return ret;
}
EXPORT_SYMBOL_GPL(clk_set_phase);

int clk_get_phase(struct clk *clk)
{
	if (!clk)
		return 0;
	ClkPrepareLock guard;
	return clk->core->phase;
}
EXPORT_SYMBOL_GPL(clk_get_phase);

unsigned long clk_get_accuracy(struct clk *clk)
{
	if (!clk)
		return 0;
	ClkPrepareLock guard;
	return clk_core_get_accuracy_recalc(clk->core);
}
EXPORT_SYMBOL_GPL(clk_get_accuracy);

/* ---- notifiers ---- */

int clk_notifier_register(struct clk *clk, struct notifier_block *nb)
{
	struct clk_notifier *cn;

	if (!clk || !nb)
		return -EINVAL;
	ClkPrepareLock guard;
	bool found = false;
	list_for_each_entry(cn, &clk_notifier_list, node) {
		if (cn->clk == clk) {
			found = true;
			break;
		}
	}
	// When the loop runs to its end, cn points at no real entry, so the flag decides and a new
	// entry is made for this handle's first notifier.
	if (!found) {
		cn = static_cast<struct clk_notifier *>(kzalloc(sizeof(*cn), GFP_KERNEL));
		if (!cn)
			return -ENOMEM;
		cn->clk = clk;
		srcu_init_notifier_head(&cn->notifier_head);
		list_add_tail(&cn->node, &clk_notifier_list);
	}
	int ret = srcu_notifier_chain_register(&cn->notifier_head, nb);
	// The tree walks check this count first and skip the search through the notifier list when it
	// is 0.
	clk->core->notifier_count++;
	return ret;
}
EXPORT_SYMBOL_GPL(clk_notifier_register);

int clk_notifier_unregister(struct clk *clk, struct notifier_block *nb)
{
	struct clk_notifier *cn;

	if (!clk || !nb)
		return -EINVAL;
	ClkPrepareLock guard;
	list_for_each_entry(cn, &clk_notifier_list, node) {
		if (cn->clk != clk)
			continue;
		int ret = srcu_notifier_chain_unregister(&cn->notifier_head, nb);
		/* A block that was not on the chain leaves the count alone: the others still listen. */
		if (!ret)
			clk->core->notifier_count--;
		// The last block is gone, so the entry goes as well. The SRCU state has to be cleaned up
		// before its memory is freed, and returning straight after means the list walk does not go
		// on from a freed node.
		if (!cn->notifier_head.head) {
			cleanup_srcu_struct(&cn->notifier_head.srcu);
			list_del(&cn->node);
			kfree(cn);
		}
		return ret;
	}
	// No entry exists for this handle; a block registered through another handle of the same clock
	// is not found here.
	return -ENOENT;
}
EXPORT_SYMBOL_GPL(clk_notifier_unregister);

/* ---- registration ---- */

struct clk *clk_register(struct device *dev, struct clk_hw *hw)
{
	const struct clk_init_data *init = hw->init;
	int copied = 0, ret;

	auto *core = static_cast<struct clk_core *>(kzalloc(sizeof(struct clk_core), GFP_KERNEL));
	if (!core)
		return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
	core->name = kstrdup_const(init->name, GFP_KERNEL);
	if (!core->name) {
		kfree(core);
		return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
	}
	core->ops = init->ops;
	if (dev && dev->driver)
		core->owner = dev->driver->owner;
	core->hw = hw;
	core->flags = init->flags;
	core->num_parents = init->num_parents;
	core->min_rate = 0;
	core->max_rate = ULONG_MAX;
	// Needed before __clk_core_init, which calls provider operations that look back through
	// hw->core; clk_mux_get_parent reads the parent count that way.
	hw->core = core;

	// Both arrays start zeroed, so an empty name slot reads as null and the parent cache starts
	// out unresolved.
	if (core->num_parents) {
		core->parent_names = static_cast<const char **>(
			kcalloc(core->num_parents, sizeof(char *), GFP_KERNEL));
		core->parents = static_cast<struct clk_core **>(
			kcalloc(core->num_parents, sizeof(struct clk_core *), GFP_KERNEL));
		if (!core->parent_names || !core->parents) {
			ret = -ENOMEM;
			goto fail;
		}
		// copied outlives the loop because free_core_names needs it; the slot that failed is not
		// included.
		for (; copied < core->num_parents; copied++) {
			const char *name = init->parent_names ? init->parent_names[copied] : nullptr;
			if (!name)
				continue;
			core->parent_names[copied] = kstrdup_const(name, GFP_KERNEL);
			if (!core->parent_names[copied]) {
				ret = -ENOMEM;
				goto fail;
			}
		}
	}

	hw->clk = __clk_create_clk(hw, nullptr, nullptr);
	if (IS_ERR(hw->clk)) {
		ret = (int)PTR_ERR(hw->clk);
		hw->clk = nullptr;
		goto fail;
	}
	ret = __clk_core_init(core);
	if (!ret) {
		clk_debug_register(core);
		return hw->clk;
	}
	// The handle goes before the core it belongs to, and hw is left pointing at neither.
	__clk_free_clk(hw->clk);
	hw->clk = nullptr;
fail:
	free_core_names(core, copied);
	hw->core = nullptr;
	return static_cast<struct clk *>(ERR_PTR(ret));
}
EXPORT_SYMBOL_GPL(clk_register);

int clk_hw_register(struct device *dev, struct clk_hw *hw)
{
	return (int)PTR_ERR_OR_ZERO(clk_register(dev, hw));
}
EXPORT_SYMBOL_GPL(clk_hw_register);

// Detaches a clock from its provider while consumers may still hold handles. It swaps in inert
// operations, turns the children into orphans, unlinks the clock and drops the registration's
// reference; the core lives on until the last handle is put.
void clk_unregister(struct clk *clk)
{
	if (!clk || WARN_ON_ONCE(IS_ERR(clk)))
		return;
	struct clk_core *core = clk->core;

	clk_debug_unregister(core);
	ClkPrepareLock guard;
	// The swapped operations show that this has run before; running again would drop a reference
	// that is no longer held.
	if (core->ops == &clk_nodrv_ops) {
		pr_err("%s: unregistered clock: %s\n", "clk_unregister", core->name);
		return;
	}
	{
		ClkEnableLock enable_guard;
		// Under the enable lock, so that a concurrent enable or disable does not see its
		// operations replaced halfway.
		core->ops = &clk_nodrv_ops;
	}
	struct clk_core *child;
	struct hlist_node *t;
	// Each child moves to the orphan list during the loop, so the next one is fetched first.
	hlist_for_each_entry_safe(child, t, &core->children, child_node) {
		/*
		 * A child that refuses to change parent (a fixed multiplexer, a
		 * prepared clock gated for re-parenting, a vetoing notifier) must
		 * still let go: it would otherwise point at a freed clock.
		 */
		if (clk_core_set_parent(child, nullptr)) {
			struct clk_core *old_parent = __clk_set_parent_before(child, nullptr);
			__clk_set_parent_after(child, nullptr, old_parent);
			__clk_recalc_rates(child, CLK_RATE_CHANGED);
			__clk_recalc_accuracies(child);
		}
	}
	{
		ClkEnableLock enable_guard;
		// Comes after the children have left. From here on lookup by name does not find the clock,
		// so an entry evicted below cannot be filled with it again.
		hlist_del_init(&core->child_node);
	}
	clk_core_evict_parent_cache(core);
	/*
	 * The clock keeps its parent: its consumers' unprepare and disable
	 * still give back the counts it holds there, so the parent's core
	 * must outlive it even if the parent unregisters first.
	 */
	if (core->parent)
		kref_get(&core->parent->ref);
	if (core->prepare_count)
		pr_warn("%s: unregistering prepared clock: %s\n", "clk_unregister", core->name);
	// Frees the core right away if no consumer handle holds it.
	kref_put(&core->ref, __clk_release);
}
EXPORT_SYMBOL_GPL(clk_unregister);

void clk_hw_unregister(struct clk_hw *hw)
{
	clk_unregister(hw->clk);
}
EXPORT_SYMBOL_GPL(clk_hw_unregister);

} // extern "C"

namespace {

int clk_disable_unused()
{
	struct clk_core *core;

	if (clk_ignore_unused) {
		pr_warn("clk: Not disabling unused clocks\n");
		return 0;
	}
	// The disable pass covers roots and orphans completely before the unprepare pass begins,
	// because a clock must be disabled before it is unprepared. Holding the lock throughout keeps
	// clocks from being registered or prepared between the passes.
	ClkPrepareLock guard;
	hlist_for_each_entry(core, &clk_root_list, child_node)
		clk_disable_unused_subtree(core);
	hlist_for_each_entry(core, &clk_orphan_list, child_node)
		clk_disable_unused_subtree(core);
	hlist_for_each_entry(core, &clk_root_list, child_node)
		clk_unprepare_unused_subtree(core);
	hlist_for_each_entry(core, &clk_orphan_list, child_node)
		clk_unprepare_unused_subtree(core);
	return 0;
}
// Runs late in boot, so that built-in drivers have had the chance to claim the clocks they need.
late_initcall_sync(clk_disable_unused);

} // namespace
