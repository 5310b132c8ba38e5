/*
 * The control-group core: css sets and task linkage, the fork and exit
 * hooks, migration, controller distribution on the default hierarchy,
 * control files, cgroup and css lifecycle, mounting and start-up.
 *
 * Every task points at one css set, shared by all tasks with the same
 * membership; a set links to one cgroup per hierarchy. Lock order:
 * cgroup_mutex, cgroup_threadgroup_rwsem, css_set_lock.
 */
#include "cgroup-internal.h"
#include <varno/sock.h>
#include <varno/slab.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/string.h>
#include <varno/kstrtox.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/sched/signal.h>
#include <varno/sched/task.h>
#include <varno/proc_fs.h>
#include <varno/sysfs.h>
#include <varno/kobject.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/delay.h>
#include <varno/trace_events_cgroup.h>

DEFINE_TRACE(cgroup_setup_root);
DEFINE_TRACE(cgroup_remount);
DEFINE_TRACE(cgroup_destroy_root);
DEFINE_TRACE(cgroup_mkdir);
DEFINE_TRACE(cgroup_rmdir);
DEFINE_TRACE(cgroup_release);
DEFINE_TRACE(cgroup_rename);
DEFINE_TRACE(cgroup_attach_task);
DEFINE_TRACE(cgroup_transfer_tasks);
#include <varno/lock_guard.h>
#include <varno/init.h>
#include <varno/bug.h>
#include <varno/namei.h>
#include <varno/stat.h>
#include <varno/dcache.h>
#include <varno/nsproxy.h>
#include <varno/file.h>

#define CGROUP_SUPER_MAGIC  0x27E0EB
#define CGROUP2_SUPER_MAGIC 0x63677270

extern struct cgroup_subsys cpuset_cgrp_subsys;
extern struct cgroup_subsys cpu_cgrp_subsys;
extern struct cgroup_subsys cpuacct_cgrp_subsys;
extern struct cgroup_subsys devices_cgrp_subsys;
extern struct cgroup_subsys freezer_cgrp_subsys;
extern struct cgroup_subsys pids_cgrp_subsys;
extern struct cgroup_subsys memory_cgrp_subsys;
extern struct cgroup_subsys net_cls_cgrp_subsys;
extern struct cgroup_subsys net_prio_cgrp_subsys;
extern struct cgroup_subsys perf_event_cgrp_subsys;
extern struct cgroup_subsys io_cgrp_subsys;

extern "C" {

DEFINE_MUTEX(cgroup_mutex);
DEFINE_SPINLOCK(css_set_lock);
// Has no static initialiser: cgroup_init sets it up, so nothing may take it before that.
// Migrations hold it for write from the preloading of the css sets to their cleanup.
struct percpu_rw_semaphore cgroup_threadgroup_rwsem;
EXPORT_SYMBOL_GPL(cgroup_mutex);
EXPORT_SYMBOL_GPL(css_set_lock);

/* The controllers built into this kernel; the other ids stay empty. */
struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT] = {
	&cpuset_cgrp_subsys, &cpu_cgrp_subsys, &cpuacct_cgrp_subsys, &io_cgrp_subsys, &memory_cgrp_subsys, &devices_cgrp_subsys,
	&freezer_cgrp_subsys, &net_cls_cgrp_subsys, &perf_event_cgrp_subsys, &net_prio_cgrp_subsys, &pids_cgrp_subsys,
};

const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT] = {
	"cpuset", "cpu", "cpuacct", "io", "memory", "devices",
	"freezer", "net_cls", "perf_event", "net_prio", "pids",
};

// Cleared in cgroup_init for controllers named in cgroup_disable=, and read through
// cgroup_ssid_enabled. A disabled controller keeps its root css but gets no files and can be
// neither mounted nor distributed.
int cgroup_subsys_enabled_key[CGROUP_SUBSYS_COUNT] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };
// Non-zero while an enabled controller sits on the default hierarchy; cgroup_init sets it and
// rebind_subsystems keeps it in step with ss->root.
int cgroup_subsys_on_dfl_key[CGROUP_SUBSYS_COUNT];
EXPORT_SYMBOL_GPL(cgroup_subsys_enabled_key);
EXPORT_SYMBOL_GPL(cgroup_subsys_on_dfl_key);

struct cgroup_root cgrp_dfl_root;
EXPORT_SYMBOL_GPL(cgrp_dfl_root);
// A new task points here from cgroup_fork until cgroup_post_fork puts it on its parent's set. The
// set stands for the root cgroup of each hierarchy, and cgroup_init_early gives it a first
// reference.
struct css_set init_css_set;

} // extern "C"

LIST_HEAD(cgroup_roots);
int cgroup_root_count;
// Set by the first cgroup2 mount and not cleared again; until then proc_cgroup_show leaves the
// default hierarchy out.
bool cgrp_dfl_visible;
u16 cgroup_no_v1_mask;
// Controllers without files for the default hierarchy, which cannot be enabled there. The implicit
// mask below holds those that are active there without being listed or switched.
u16 cgrp_dfl_inhibit_ss_mask;
unsigned long cgrp_dfl_implicit_ss_mask;
struct workqueue_struct *cgroup_pidlist_destroy_wq;
struct workqueue_struct *cgroup_destroy_wq;
DEFINE_SPINLOCK(release_agent_path_lock);

namespace {

DEFINE_SPINLOCK(cgroup_idr_lock);
DEFINE_SPINLOCK(cgroup_file_kn_lock);
struct idr cgroup_hierarchy_idr;

#define CSS_SET_HASH_BITS 7
struct hlist_head css_set_table[1 << CSS_SET_HASH_BITS];
int css_set_count = 1;
// Next serial number for a css or a cgroup. Both draw from it and are linked under cgroup_mutex,
// so siblings stand in rising order, which css_next_child uses to find its place again.
u64 css_serial_nr_next = 1;
// False until the first mount or task walk. Up to then tasks are on no list and hold no reference,
// and a fork needs no css_set_lock.
bool use_task_css_set_links;
// Bit masks of the controllers that have the callback, filled in cgroup_init_subsys, so that fork
// and exit visit only those.
u16 have_fork_callback, have_exit_callback, have_free_callback, have_canfork_callback;
u16 cgroup_disable_mask;

extern struct cftype cgroup_dfl_base_files[];

/* ---- small helpers ---- */

u16 cgroup_control(struct cgroup *cgrp)
{
	// What a cgroup may show and pass on is what its parent distributes. A root has no parent, so
	// there it is what is bound to the hierarchy, less, on the default one, the controllers that
	// are inhibited or work implicitly.
	struct cgroup *parent = cgroup_parent(cgrp);
	u16 root_ss_mask = (u16)cgrp->root->subsys_mask;

	if (parent)
		return parent->subtree_control;
	if (cgroup_on_dfl(cgrp))
		root_ss_mask &= ~(cgrp_dfl_inhibit_ss_mask | cgrp_dfl_implicit_ss_mask);
	return root_ss_mask;
}

// Like cgroup_control, but for what is really active, dependencies and implicit controllers
// included. css_visible compares the two to tell a shown controller from one that is active in the
// background.
u16 cgroup_ss_mask(struct cgroup *cgrp)
{
	struct cgroup *parent = cgroup_parent(cgrp);

	if (parent)
		return parent->subtree_ss_mask;
	return (u16)cgrp->root->subsys_mask;
}

/* The closure of subtree_control under depends_on, limited to what this cgroup may have. */
u16 cgroup_calc_subtree_ss_mask(u16 subtree_control, u16 this_ss_mask)
{
	u16 cur_ss_mask = subtree_control;
	struct cgroup_subsys *ss;
	int ssid;

	cur_ss_mask |= (u16)cgrp_dfl_implicit_ss_mask;
	// Runs until nothing is added. If io were asked for and depended on memory, the first round
	// would add memory and the second find nothing new. Masking with this_ss_mask in each round
	// drops a dependency that is not on offer, so the result stays within what this cgroup has
	// itself.
	for (;;) {
		u16 new_ss_mask = cur_ss_mask;

		for_each_subsys_in(ss, ssid, cur_ss_mask)
			new_ss_mask |= (u16)ss->depends_on;
		new_ss_mask &= this_ss_mask;
		if (new_ss_mask == cur_ss_mask)
			break;
		cur_ss_mask = new_ss_mask;
	}
	return cur_ss_mask;
}

// Null when the controller is not enabled in this very cgroup; a null ss means the cgroup's own
// css. No reference is taken, so the caller holds cgroup_mutex or the RCU read lock while it uses
// the result.
struct cgroup_subsys_state *cgroup_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	if (ss)
		return rcu_dereference_raw(cgrp->subsys[ss->id]);
	return &cgrp->self;
}

/* The css of ss serving cgrp: its own, or the nearest ancestor's that distributes ss. */
struct cgroup_subsys_state *cgroup_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	if (!ss)
		return &cgrp->self;
	// A cgroup has its own css only if its parent's subtree_ss_mask has the bit. With memory
	// distributed by the root but not by A, the loop for A/B climbs one step and ends at A, whose
	// css then serves both.
	while (cgroup_parent(cgrp) && !(cgroup_parent(cgrp)->subtree_ss_mask & (1U << ss->id)))
		cgrp = cgroup_parent(cgrp);
	if (!cgroup_parent(cgrp) && !(cgrp->root->subsys_mask & (1U << ss->id)))
		return nullptr;
	return cgroup_css(cgrp, ss);
}

// A css that is active only as a dependency exists and works but shows no files, as cgroup_control
// lacks its bit. An implicit controller on the default hierarchy is the exception: it is not in
// cgroup_control either, yet its files are shown.
bool css_visible(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;

	if (cgroup_control(cgrp) & (1U << ss->id))
		return true;
	if (!(cgroup_ss_mask(cgrp) & (1U << ss->id)))
		return false;
	return cgroup_on_dfl(cgrp) && ss->implicit_on_dfl;
}

// Takes an id from start up to, but not including, end; an end of 0 means no limit. Callers that
// pass a null ptr only reserve the id and publish the object later with cgroup_idr_replace, once
// it can be found by others.
int cgroup_idr_alloc(struct idr *idr, void *ptr, int start, int end)
{
	int ret;

	// The preload allocates while sleeping is still allowed; inside the spinlock idr_alloc has to
	// make do with GFP_NOWAIT.
	idr_preload(GFP_KERNEL);
	spin_lock_bh(&cgroup_idr_lock);
	ret = idr_alloc(idr, ptr, start, end, GFP_NOWAIT);
	spin_unlock_bh(&cgroup_idr_lock);
	idr_preload_end();
	return ret;
}

void *cgroup_idr_replace(struct idr *idr, void *ptr, int id)
{
	spin_lock_bh(&cgroup_idr_lock);
	void *ret = idr_replace(idr, ptr, id);
	spin_unlock_bh(&cgroup_idr_lock);
	return ret;
}

void cgroup_idr_remove(struct idr *idr, int id)
{
	spin_lock_bh(&cgroup_idr_lock);
	idr_remove(idr, id);
	spin_unlock_bh(&cgroup_idr_lock);
}

/* ---- css sets ---- */

bool css_set_populated(struct css_set *cset)
{
	// Tasks under migration sit on mg_tasks and still count, so a set does not look empty in the
	// middle of a move.
	return !list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks);
}

void cgroup_update_populated(struct cgroup *cgrp, bool populated)
{
	// populated_cnt counts populated css sets plus populated children, so a change climbs on only
	// while a counter passes between 0 and 1. With two populated sets in A, emptying one takes A
	// from 2 to 1 and stops there: no release check, no event, and the parents are left alone.
	do {
		bool trigger;

		if (populated)
			trigger = !cgrp->populated_cnt++;
		else
			trigger = !--cgrp->populated_cnt;
		if (!trigger)
			break;
		check_for_release(cgrp);
		cgroup_file_notify(&cgrp->events_file);
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
}

void css_set_update_populated(struct css_set *cset, bool populated)
{
	struct cgrp_cset_link *link;

	list_for_each_entry(link, &cset->cgrp_links, cgrp_link)
		cgroup_update_populated(link->cgrp, populated);
}

// Moves a task between sets under css_set_lock. A null from_cset means a task that is linked for
// the first time, a null to_cset one that exits. References are the caller's business: none is
// taken or dropped here.
void css_set_move_task(struct task_struct *task, struct css_set *from_cset, struct css_set *to_cset,
		       bool use_mg_tasks)
{
	// The target is marked populated before the source is emptied, so a cgroup common to both does
	// not drop to 0 in between and raise a false release or event.
	if (to_cset && !css_set_populated(to_cset))
		css_set_update_populated(to_cset, true);

	if (from_cset) {
		struct css_task_iter *it, *pos;

		WARN_ON_ONCE(list_empty(&task->cg_list));
		// A walk that has this task as its next stop is moved on first, since the list entry is
		// about to leave the list the walk runs over.
		list_for_each_entry_safe(it, pos, &from_cset->task_iters, iters_node)
			if (it->task_pos == &task->cg_list)
				css_task_iter_advance(it);
		list_del_init(&task->cg_list);
		if (!css_set_populated(from_cset))
			css_set_update_populated(from_cset, false);
	} else {
		WARN_ON_ONCE(!list_empty(&task->cg_list));
	}

	if (to_cset) {
		WARN_ON_ONCE(task->flags & PF_EXITING);
		// cgroup_sk_alloc reads this pointer under RCU without css_set_lock, so it is written in
		// one store.
		WRITE_ONCE(task->cgroups, to_cset);
		list_add_tail(&task->cg_list, use_mg_tasks ? &to_cset->mg_tasks : &to_cset->tasks);
	}
}

// Sums the css pointers, folds the upper bits in and keeps the top 7 bits of a product, which
// gives an index from 0 to 127. Equal css arrays give equal keys, so a set has to be hashed again
// when its pointers change, as cgroup_init does for init_css_set.
unsigned long css_set_hash(struct cgroup_subsys_state *css[])
{
	unsigned long key = 0;

	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		key += (unsigned long)css[i];
	key = (key >> 16) ^ key;
	return (key * 0x61C8864680B583EBUL) >> (64 - CSS_SET_HASH_BITS);
}

void free_css_set_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct css_set, callback_head));
}

// The last drop unlinks the set everywhere before css_set_lock is released, so a lookup cannot
// find a set whose count is zero. Root cgroups were linked without a reference by link_css_set and
// are therefore not put here.
void put_css_set_locked(struct css_set *cset)
{
	struct cgrp_cset_link *link, *tmp_link;
	struct cgroup_subsys *ss;
	int ssid;

	if (!atomic_dec_and_test(&cset->refcount))
		return;
	for_each_subsys(ss, ssid) {
		list_del(&cset->e_cset_node[ssid]);
		if (cset->subsys[ssid])
			css_put(cset->subsys[ssid]);
	}
	hlist_del(&cset->hlist);
	css_set_count--;
	list_for_each_entry_safe(link, tmp_link, &cset->cgrp_links, cgrp_link) {
		list_del(&link->cset_link);
		list_del(&link->cgrp_link);
		if (cgroup_parent(link->cgrp))
			cgroup_put(link->cgrp);
		kfree(link);
	}
	// The memory goes after a grace period, as a reader may have fetched the set from a task under
	// RCU.
	call_rcu(&cset->callback_head, free_css_set_rcu);
}

} // namespace

/* The drop that may be the last one: under the lock. */
static noinline void put_css_set_last(struct css_set *cset)
{
	SpinLockIrqSave guard(css_set_lock);
	put_css_set_locked(cset);
}

/* put_css_set's body, in line in the free of every task. */
static __always_inline void put_css_set_inline(struct css_set *cset)
{
	/* Only the last drop needs the lock. */
	if (atomic_add_unless(&cset->refcount, -1, 1))
		return;
	put_css_set_last(cset);
}

/* Cgroup namespaces hold their root set with these. */
void put_css_set(struct css_set *cset)
{
	put_css_set_inline(cset);
}

void get_css_set(struct css_set *cset) { atomic_inc(&cset->refcount); }

namespace {

// True if cset is what old_cset becomes by moving to new_cgrp: the same css array, new_cgrp on its
// own hierarchy and old_cset's cgroups on the others. The css pointers alone do not settle it, as
// a hierarchy without controllers, or two cgroups served by one ancestor's css, do not show in
// them.
bool compare_css_sets(struct css_set *cset, struct css_set *old_cset, struct cgroup *new_cgrp,
		      struct cgroup_subsys_state *template_[])
{
	struct list_head *l1, *l2;

	if (memcmp(template_, cset->subsys, sizeof(cset->subsys)))
		return false;
	l1 = &cset->cgrp_links;
	l2 = &old_cset->cgrp_links;
	// Both lists hold one link per hierarchy in the same order, because link_css_set appends and
	// find_css_set follows the order of the old set. So they are walked in step, and a different
	// length or root is a bug, not a mismatch.
	for (;;) {
		l1 = l1->next;
		l2 = l2->next;
		if (l1 == &cset->cgrp_links) {
			BUG_ON(l2 != &old_cset->cgrp_links);
			break;
		}
		BUG_ON(l2 == &old_cset->cgrp_links);
		struct cgrp_cset_link *link1 = list_entry(l1, struct cgrp_cset_link, cgrp_link);
		struct cgrp_cset_link *link2 = list_entry(l2, struct cgrp_cset_link, cgrp_link);
		struct cgroup *cgrp1 = link1->cgrp, *cgrp2 = link2->cgrp;

		BUG_ON(cgrp1->root != cgrp2->root);
		if (cgrp1->root == new_cgrp->root) {
			if (cgrp1 != new_cgrp)
				return false;
		} else if (cgrp1 != cgrp2) {
			return false;
		}
	}
	return true;
}

// Fills template_ on the way, also when no set is found, and find_css_set builds the new set from
// it. Controllers of cgrp's hierarchy get the css that serves cgrp; the others keep old_cset's.
struct css_set *find_existing_css_set(struct css_set *old_cset, struct cgroup *cgrp,
				      struct cgroup_subsys_state *template_[])
{
	struct cgroup_root *root = cgrp->root;
	struct cgroup_subsys *ss;
	struct css_set *cset;
	int i;

	for (i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		ss = cgroup_subsys[i];
		if (!ss) {
			template_[i] = nullptr;
			continue;
		}
		if (root->subsys_mask & (1U << i))
			template_[i] = cgroup_e_css(cgrp, ss);
		else
			template_[i] = old_cset->subsys[i];
	}
	unsigned long key = css_set_hash(template_);
	hlist_for_each_entry(cset, &css_set_table[key], hlist) {
		if (compare_css_sets(cset, old_cset, cgrp, template_))
			return cset;
	}
	return nullptr;
}

void free_cgrp_cset_links(struct list_head *links_to_free)
{
	struct cgrp_cset_link *link, *tmp_link;

	list_for_each_entry_safe(link, tmp_link, links_to_free, cset_link) {
		list_del(&link->cset_link);
		kfree(link);
	}
}

// Allocates the links outside css_set_lock, chained through cset_link, so that linking under the
// lock cannot run out of memory. On failure the partial chain is freed and the list is left empty.
int allocate_cgrp_cset_links(int count, struct list_head *tmp_links)
{
	INIT_LIST_HEAD(tmp_links);
	for (int i = 0; i < count; i++) {
		auto *link = (struct cgrp_cset_link *)kzalloc(sizeof(struct cgrp_cset_link), GFP_KERNEL);
		if (!link) {
			free_cgrp_cset_links(tmp_links);
			return -ENOMEM;
		}
		list_add(&link->cset_link, tmp_links);
	}
	return 0;
}

// Uses up one preallocated link, so the caller must have allocated enough. Appending to cgrp_links
// keeps the hierarchy order that compare_css_sets relies on. A cgroup below the root is
// referenced, so its memory outlasts its removal while a set still names it.
void link_css_set(struct list_head *tmp_links, struct css_set *cset, struct cgroup *cgrp)
{
	BUG_ON(list_empty(tmp_links));
	struct cgrp_cset_link *link = list_first_entry(tmp_links, struct cgrp_cset_link, cset_link);

	if (cgroup_on_dfl(cgrp))
		cset->dfl_cgrp = cgrp;
	link->cset = cset;
	link->cgrp = cgrp;
	list_move_tail(&link->cset_link, &cgrp->cset_links);
	list_add_tail(&link->cgrp_link, &cset->cgrp_links);
	if (cgroup_parent(cgrp))
		cgroup_get(cgrp);
}

void init_css_set_lists(struct css_set *cset)
{
	INIT_LIST_HEAD(&cset->tasks);
	INIT_LIST_HEAD(&cset->mg_tasks);
	INIT_LIST_HEAD(&cset->cgrp_links);
	INIT_LIST_HEAD(&cset->mg_preload_node);
	INIT_LIST_HEAD(&cset->mg_node);
	INIT_LIST_HEAD(&cset->task_iters);
	INIT_HLIST_NODE(&cset->hlist);
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		INIT_LIST_HEAD(&cset->e_cset_node[i]);
}

// Returns, with a reference held, the set that equals old_cset except on cgrp's hierarchy, and
// makes it if there is none; null means out of memory. The lock is dropped for the allocations,
// and cgroup_mutex, held by the migration paths, keeps two callers from making the same set twice.
struct css_set *find_css_set(struct css_set *old_cset, struct cgroup *cgrp)
{
	struct cgroup_subsys_state *template_[CGROUP_SUBSYS_COUNT] = {};
	struct css_set *cset;
	struct list_head tmp_links;
	struct cgrp_cset_link *link;
	struct cgroup_subsys *ss;
	int ssid;

	spin_lock_irq(&css_set_lock);
	cset = find_existing_css_set(old_cset, cgrp, template_);
	if (cset)
		get_css_set(cset);
	spin_unlock_irq(&css_set_lock);
	if (cset)
		return cset;

	cset = (struct css_set *)kzalloc(sizeof(*cset), GFP_KERNEL);
	if (!cset)
		return nullptr;
	if (allocate_cgrp_cset_links(cgroup_root_count, &tmp_links) < 0) {
		kfree(cset);
		return nullptr;
	}
	atomic_set(&cset->refcount, 1);
	init_css_set_lists(cset);
	memcpy(cset->subsys, template_, sizeof(cset->subsys));

	spin_lock_irq(&css_set_lock);
	// One link per hierarchy: cgrp on its own, the old set's cgroup on the others.
	// cgroup_root_count links were allocated for this, and the check after the loop makes sure
	// that they are used up exactly.
	list_for_each_entry(link, &old_cset->cgrp_links, cgrp_link) {
		struct cgroup *c = link->cgrp;

		if (c->root == cgrp->root)
			c = cgrp;
		link_css_set(&tmp_links, cset, c);
	}
	BUG_ON(!list_empty(&tmp_links));
	css_set_count++;
	hlist_add_head(&cset->hlist, &css_set_table[css_set_hash(cset->subsys)]);
	for_each_subsys(ss, ssid) {
		struct cgroup_subsys_state *css = cset->subsys[ssid];

		if (!css)
			continue;
		// The set is listed at the css's own cgroup, which may be an ancestor of cgrp. A walk
		// started on a controller's css runs over this list and so also reaches tasks of
		// descendants that the css serves.
		list_add_tail(&cset->e_cset_node[ssid], &css->cgroup->e_csets[ssid]);
		css_get(css);
	}
	spin_unlock_irq(&css_set_lock);
	return cset;
}

/* First mount: every task goes onto its css set's list. */
void cgroup_enable_task_cg_lists(void)
{
	struct task_struct *p, *g;

	spin_lock_irq(&css_set_lock);
	if (use_task_css_set_links)
		goto out_unlock;
	use_task_css_set_links = true;
	read_lock(&tasklist_lock);
	for_each_process_thread(g, p) {
		WARN_ON_ONCE(!list_empty(&p->cg_list) || task_css_set(p) != &init_css_set);
		// An exiting task may be past cgroup_exit, which would not take it off the list again, so
		// it stays unlinked. The flag is read under siglock to order the test against the exit.
		spin_lock(&p->sighand->siglock);
		if (!(p->flags & PF_EXITING)) {
			struct css_set *cset = task_css_set(p);

			if (!css_set_populated(cset))
				css_set_update_populated(cset, true);
			list_add_tail(&p->cg_list, &cset->tasks);
			get_css_set(cset);
		}
		spin_unlock(&p->sighand->siglock);
	}
	read_unlock(&tasklist_lock);
out_unlock:
	spin_unlock_irq(&css_set_lock);
}

} // namespace

// Callers hold css_set_lock, which guards the links. A set has one link per hierarchy, so finding
// none is a bug. init_css_set is answered without a search, as it stands for the root cgroups.
struct cgroup *cset_cgroup_from_root(struct css_set *cset, struct cgroup_root *root)
{
	struct cgroup *res = nullptr;

	if (cset == &init_css_set) {
		res = &root->cgrp;
	} else {
		struct cgrp_cset_link *link;

		list_for_each_entry(link, &cset->cgrp_links, cgrp_link) {
			if (link->cgrp->root == root) {
				res = link->cgrp;
				break;
			}
		}
	}
	BUG_ON(!res);
	return res;
}

struct cgroup *task_cgroup_from_root(struct task_struct *task, struct cgroup_root *root)
{
	return cset_cgroup_from_root(task_css_set(task), root);
}

bool cgroup_ssid_enabled(int ssid)
{
	return cgroup_subsys[ssid] && cgroup_subsys_enabled_key[ssid];
}

char *strstrip_cgroup(char *s) { return strim(s); }

/* ---- references ---- */

extern "C" void cgroup_get(struct cgroup *cgrp)
{
	WARN_ON_ONCE(cgroup_is_dead(cgrp));
	css_get(&cgrp->self);
}

extern "C" void cgroup_put(struct cgroup *cgrp) { css_put(&cgrp->self); }

static bool cgroup_tryget(struct cgroup *cgrp) { return css_tryget(&cgrp->self); }

// Maps an open control file to the css it speaks for: the directory gives the cgroup, the cftype
// the controller. Core files have no controller and get the cgroup's own css.
extern "C" struct cgroup_subsys_state *of_css(struct kernfs_open_file *of)
{
	struct cgroup *cgrp = (struct cgroup *)of->kn->parent->priv;
	struct cftype *cft = (struct cftype *)of->kn->priv;

	if (cft->ss)
		return rcu_dereference_raw(cgrp->subsys[cft->ss->id]);
	return &cgrp->self;
}
EXPORT_SYMBOL_GPL(of_css);

/* ---- fork and exit ---- */

extern "C" void cgroup_fork(struct task_struct *child)
{
	// The child starts on init_css_set, without a reference and on no list; cgroup_post_fork puts
	// it on the set of current.
	RCU_INIT_POINTER(child->cgroups, &init_css_set);
	INIT_LIST_HEAD(&child->cg_list);
}

extern "C" int cgroup_can_fork(struct task_struct *child)
{
	struct cgroup_subsys *ss;
	int i, j, ret;

	for_each_subsys_of(ss, i, have_canfork_callback) {
		ret = ss->can_fork(child);
		if (ret)
			goto out_revert;
	}
	return 0;

out_revert:
	// Undoes the controllers before the one that refused, whose id is i; that one gets no
	// cancel_fork itself. If the controller with id 4 says no, ids 0 to 3 are cancelled.
	for_each_subsys(ss, j) {
		if (j >= i)
			break;
		if (ss->cancel_fork)
			ss->cancel_fork(child);
	}
	return ret;
}

extern "C" void cgroup_cancel_fork(struct task_struct *child)
{
	struct cgroup_subsys *ss;
	int i;

	for_each_subsys(ss, i)
		if (ss->cancel_fork)
			ss->cancel_fork(child);
}

extern "C" void cgroup_post_fork(struct task_struct *child)
{
	struct cgroup_subsys *ss;
	int i;

	// The set of current is read under css_set_lock, and the child joins it with a reference of
	// its own. The cg_list test covers a child that cgroup_enable_task_cg_lists has linked
	// already. The fork callbacks run after this, so they see the final membership.
	if (use_task_css_set_links) {
		spin_lock_irq(&css_set_lock);
		if (list_empty(&child->cg_list)) {
			struct css_set *cset = task_css_set(current);

			get_css_set(cset);
			css_set_move_task(child, nullptr, cset, false);
		}
		spin_unlock_irq(&css_set_lock);
	}
	for_each_subsys_of(ss, i, have_fork_callback)
		ss->fork(child);
}

extern "C" void cgroup_exit(struct task_struct *tsk)
{
	struct cgroup_subsys *ss;
	struct css_set *cset;
	int i;

	cset = task_css_set(tsk);
	// A linked task keeps its reference after it has left the list, for cgroup_free to drop. A
	// task that was not linked holds none, so one is taken here to keep that later drop balanced.
	if (!list_empty(&tsk->cg_list)) {
		rt_spin_lock_inline(&css_set_lock);
		css_set_move_task(tsk, cset, nullptr, false);
		rt_spin_unlock_inline(&css_set_lock);
	} else {
		get_css_set(cset);
	}
	for_each_subsys_of(ss, i, have_exit_callback)
		ss->exit(tsk);
}

extern "C" void cgroup_free(struct task_struct *task)
{
	struct css_set *cset = task_css_set(task);
	struct cgroup_subsys *ss;
	int ssid;

	for_each_subsys_of(ss, ssid, have_free_callback)
		ss->free(task);
	put_css_set_inline(cset);
}

/* ---- walks ---- */

extern "C" struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos,
						      struct cgroup_subsys_state *parent)
{
	struct cgroup_subsys_state *next;

	if (!pos) {
		next = list_entry_rcu(parent->children.next, struct cgroup_subsys_state, sibling);
	} else if (likely(!(pos->flags & CSS_RELEASED))) {
		next = list_entry_rcu(pos->sibling.next, struct cgroup_subsys_state, sibling);
	} else {
		// A released pos has been unlinked, and its next pointer may lead to a css freed since.
		// The walk starts over and takes the first sibling with a higher serial number. With
		// siblings 5, 8 and 9 and pos 7 already gone, that is 8.
		list_for_each_entry_rcu(next, &parent->children, sibling)
			if (next->serial_nr > pos->serial_nr)
				break;
	}
	// Running off the end leaves next computed from the list head in parent, which is not a css;
	// comparing the addresses catches this, also for a parent without children.
	if (&next->sibling != &parent->children)
		return next;
	return nullptr;
}

// For a root with children A (which has A1) and B the order is root, A, A1, B. Parents come first,
// so settings can be passed down in one walk. When a css has no child, the loop climbs until it
// finds an ancestor's next sibling, and stops at root even if root has siblings.
extern "C" struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
							       struct cgroup_subsys_state *root)
{
	struct cgroup_subsys_state *next;

	if (!pos)
		return root;
	next = css_next_child(nullptr, pos);
	if (next)
		return next;
	while (pos != root) {
		next = css_next_child(pos, pos->parent);
		if (next)
			return next;
		pos = pos->parent;
	}
	return nullptr;
}

static struct cgroup_subsys_state *css_leftmost_descendant(struct cgroup_subsys_state *pos)
{
	struct cgroup_subsys_state *last;

	do {
		last = pos;
		pos = css_next_child(nullptr, pos);
	} while (pos);
	return last;
}

// The tree root, A with A1, and B comes out as A1, A, B, root: children are done before their
// parent, which cgroup_apply_control_disable needs when it takes css away. root itself is the last
// stop.
extern "C" struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
								struct cgroup_subsys_state *root)
{
	struct cgroup_subsys_state *next;

	if (!pos)
		return css_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	next = css_next_child(pos, pos->parent);
	if (next)
		return css_leftmost_descendant(next);
	return pos->parent;
}

// Follows the last child on each level down to the css that a pre-order walk would visit last; a
// walk that steps on from there skips the whole subtree of pos.
extern "C" struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos)
{
	struct cgroup_subsys_state *last, *tmp;

	do {
		last = pos;
		pos = nullptr;
		css_for_each_child(tmp, last)
			pos = tmp;
	} while (pos);
	return last;
}

// Removed children stay linked until their release, so the flag decides and not an empty list. RCU
// covers the walk alone: without cgroup_mutex the answer may be out of date on return.
extern "C" bool css_has_online_children(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys_state *child;
	bool ret = false;

	rcu_read_lock();
	css_for_each_child(child, css) {
		if (child->flags & CSS_ONLINE) {
			ret = true;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

/* Walks cgrp and every online descendant, parents first (or children first). */
#define cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)                            \
	css_for_each_descendant_pre((d_css), &(cgrp)->self)                               \
		if (!(((dsct) = (d_css)->cgroup), !cgroup_is_dead(dsct))) {                \
		} else
// The comma expression sets dsct as a side effect of the test. The empty branch followed by else
// lets the macro take a statement or a block and skip dead cgroups, without capturing an else of
// the caller's.
#define cgroup_for_each_live_descendant_post(dsct, d_css, cgrp)                           \
	css_for_each_descendant_post((d_css), &(cgrp)->self)                              \
		if (!(((dsct) = (d_css)->cgroup), !cgroup_is_dead(dsct))) {                \
		} else

/* ---- task iteration ---- */

namespace {

// Steps to the next populated set, or clears both positions at the end of the list, which ends the
// walk. Sets without tasks are passed over, so task_pos points at a real task afterwards. Runs
// under css_set_lock.
void css_task_iter_advance_css_set(struct css_task_iter *it)
{
	struct list_head *l = it->cset_pos;
	struct cgrp_cset_link *link;
	struct css_set *cset;

	do {
		l = l->next;
		if (l == it->cset_head) {
			it->cset_pos = nullptr;
			it->task_pos = nullptr;
			return;
		}
		if (it->ss) {
			cset = container_of(l, struct css_set, e_cset_node[0]);
			/* e_cset_node is an array: step back to the set from this controller's entry. */
			cset = (struct css_set *)((char *)l - offsetof(struct css_set, e_cset_node) -
						  it->ss->id * sizeof(struct list_head));
		} else {
			link = list_entry(l, struct cgrp_cset_link, cset_link);
			cset = link->cset;
		}
	} while (!css_set_populated(cset));

	it->cset_pos = l;
	// The walk covers tasks first and mg_tasks after it, so a migration in progress hides no task;
	// a set with migrating tasks alone starts in the second list.
	if (!list_empty(&cset->tasks))
		it->task_pos = cset->tasks.next;
	else
		it->task_pos = cset->mg_tasks.next;
	it->tasks_head = &cset->tasks;
	it->mg_tasks_head = &cset->mg_tasks;

	// The reference keeps the current set in memory between two calls, when the lock is not held,
	// and the entry on task_iters lets css_set_move_task find this iterator and move it on. Both
	// pass from the old set to the new one here.
	if (it->cur_cset) {
		list_del(&it->iters_node);
		put_css_set_locked(it->cur_cset);
	}
	get_css_set(cset);
	it->cur_cset = cset;
	list_add(&it->iters_node, &cset->task_iters);
}

} // namespace

// task_pos is the task to be handed out next, not the last one given. The end of tasks leads on to
// mg_tasks, and the end of that to the next set. Also called from css_set_move_task when that next
// task leaves.
void css_task_iter_advance(struct css_task_iter *it)
{
	struct list_head *l = it->task_pos;

	l = l->next;
	if (l == it->tasks_head)
		l = it->mg_tasks_head->next;
	if (l == it->mg_tasks_head)
		css_task_iter_advance_css_set(it);
	else
		it->task_pos = l;
}

extern "C" void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it)
{
	/* Cpuset hot-plug processing may walk the root's tasks before any mount linked them. */
	cgroup_enable_task_cg_lists();
	memset(it, 0, sizeof(*it));
	INIT_LIST_HEAD(&it->iters_node);
	// The position begins on the list head, so the first advance finds the first populated set.
	// The lock is not held on return: the caller may sleep between calls and has to finish with
	// css_task_iter_end.
	spin_lock_irq(&css_set_lock);
	it->ss = css->ss;
	if (it->ss)
		it->cset_pos = &css->cgroup->e_csets[css->ss->id];
	else
		it->cset_pos = &css->cgroup->cset_links;
	it->cset_head = it->cset_pos;
	css_task_iter_advance_css_set(it);
	spin_unlock_irq(&css_set_lock);
}

extern "C" struct task_struct *css_task_iter_next(struct css_task_iter *it)
{
	// The task handed out before is released here, so a caller that wants it beyond this call
	// takes its own reference. The position moves on before the lock is dropped, so the returned
	// task may leave its set without disturbing the walk.
	if (it->cur_task) {
		put_task_struct(it->cur_task);
		it->cur_task = nullptr;
	}
	spin_lock_irq(&css_set_lock);
	if (it->task_pos) {
		it->cur_task = list_entry(it->task_pos, struct task_struct, cg_list);
		get_task_struct(it->cur_task);
		css_task_iter_advance(it);
	}
	spin_unlock_irq(&css_set_lock);
	return it->cur_task;
}

extern "C" void css_task_iter_end(struct css_task_iter *it)
{
	// cur_cset is null when there was no populated set at all. A walk may be ended early, as the
	// reference on the task last handed out is dropped here too.
	if (it->cur_cset) {
		spin_lock_irq(&css_set_lock);
		list_del(&it->iters_node);
		put_css_set_locked(it->cur_cset);
		spin_unlock_irq(&css_set_lock);
	}
	if (it->cur_task)
		put_task_struct(it->cur_task);
}

/* ---- migration ---- */

extern "C" struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset,
						   struct cgroup_subsys_state **dst_cssp)
{
	// Walks mg_tasks of each set on tset->csets. Before the move these are the sources, whose
	// mg_dst_cset names the target; afterwards they are the destinations, which have none, so
	// their own css is the answer. can_attach and attach thus get the same destination css for a
	// task.
	struct css_set *cset = tset->cur_cset;
	struct task_struct *task = tset->cur_task;

	while (&cset->mg_node != tset->csets) {
		if (!task)
			task = list_first_entry(&cset->mg_tasks, struct task_struct, cg_list);
		else
			task = list_next_entry(task, cg_list);
		if (&task->cg_list != &cset->mg_tasks) {
			tset->cur_cset = cset;
			tset->cur_task = task;
			if (cset->mg_dst_cset)
				*dst_cssp = cset->mg_dst_cset->subsys[tset->ssid];
			else
				*dst_cssp = cset->subsys[tset->ssid];
			return task;
		}
		cset = list_next_entry(cset, mg_node);
		task = nullptr;
	}
	return nullptr;
}

extern "C" struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset,
						    struct cgroup_subsys_state **dst_cssp)
{
	tset->cur_cset = list_first_entry(tset->csets, struct css_set, mg_node);
	tset->cur_task = nullptr;
	return cgroup_taskset_next(tset, dst_cssp);
}

namespace {

// Passes over tasks on their way out, tasks on no list and tasks whose set is not a source, which
// are where they should be already. The rest are parked on mg_tasks, apart from tasks of the same
// set that do not take part in this move.
void cgroup_taskset_add(struct task_struct *task, struct cgroup_mgctx *mgctx)
{
	struct css_set *cset;

	if (task->flags & PF_EXITING)
		return;
	if (list_empty(&task->cg_list))
		return;
	cset = task_css_set(task);
	if (!cset->mg_src_cgrp)
		return;
	list_move_tail(&task->cg_list, &cset->mg_tasks);
	if (list_empty(&cset->mg_node))
		list_add_tail(&cset->mg_node, &mgctx->tset.src_csets);
	if (list_empty(&cset->mg_dst_cset->mg_node))
		list_add_tail(&cset->mg_dst_cset->mg_node, &mgctx->tset.dst_csets);
}

int cgroup_taskset_migrate(struct cgroup_mgctx *mgctx, struct cgroup_root *root)
{
	struct cgroup_taskset *tset = &mgctx->tset;
	struct cgroup_subsys *ss;
	struct task_struct *task, *tmp_task;
	struct css_set *cset, *tmp_cset;
	int ssid, failed_ssid = -1, ret = 0;

	if (list_empty(&tset->src_csets))
		return 0;

	// Controllers are asked in turn before a task moves. A refusal by the third cancels the first
	// two and leaves the tasks on their old sets; once they agree, the move itself has no way to
	// fail, and attach returns nothing.
	for_each_subsys_in(ss, ssid, root->subsys_mask) {
		if (!ss->can_attach)
			continue;
		tset->ssid = ssid;
		ret = ss->can_attach(tset);
		if (ret) {
			failed_ssid = ssid;
			goto out_cancel_attach;
		}
	}

	spin_lock_irq(&css_set_lock);
	list_for_each_entry(cset, &tset->src_csets, mg_node) {
		list_for_each_entry_safe(task, tmp_task, &cset->mg_tasks, cg_list) {
			struct css_set *from_cset = task_css_set(task);
			struct css_set *to_cset = cset->mg_dst_cset;

			// The task's reference passes from the old set to the new one. Dropping the old one
			// may free that set, so it comes after the move has taken the task off its list.
			get_css_set(to_cset);
			css_set_move_task(task, from_cset, to_cset, true);
			put_css_set_locked(from_cset);
		}
	}
	spin_unlock_irq(&css_set_lock);

	// From here the taskset walks the destination sets, so the attach callbacks find the tasks
	// where they are now.
	tset->csets = &tset->dst_csets;
	for_each_subsys_in(ss, ssid, root->subsys_mask) {
		if (!ss->attach)
			continue;
		tset->ssid = ssid;
		ss->attach(tset);
	}
	ret = 0;
	goto out_release_tset;

out_cancel_attach:
	for_each_subsys_in(ss, ssid, root->subsys_mask) {
		if (ssid == failed_ssid)
			break;
		if (ss->cancel_attach) {
			tset->ssid = ssid;
			ss->cancel_attach(tset);
		}
	}
out_release_tset:
	// Success leaves the tasks on mg_tasks of the destinations, a refusal on that of the sources.
	// Joining the two lists of sets lets one loop put them back on the main lists in both cases
	// and clear mg_node for the next migration.
	spin_lock_irq(&css_set_lock);
	list_splice_init(&tset->dst_csets, &tset->src_csets);
	list_for_each_entry_safe(cset, tmp_cset, &tset->src_csets, mg_node) {
		list_splice_tail_init(&cset->mg_tasks, &cset->tasks);
		list_del_init(&cset->mg_node);
	}
	spin_unlock_irq(&css_set_lock);
	tset->csets = &tset->src_csets;
	return ret;
}

} // namespace

// On the default hierarchy a cgroup below the root that distributes controllers may not take in
// tasks; the root is exempt, and version 1 has no such rule. cgroup_subtree_control_write keeps
// the other half of it.
bool cgroup_may_migrate_to(struct cgroup *dst_cgrp)
{
	return !cgroup_on_dfl(dst_cgrp) || !cgroup_parent(dst_cgrp) || !dst_cgrp->subtree_control;
}

// Clears the migration marks of the preloaded sets and drops their preload references, which may
// free a set that lost its last task. It has to follow a failed preparation too, or the sets would
// still look taken to the next migration.
void cgroup_migrate_finish(struct cgroup_mgctx *mgctx)
{
	LIST_HEAD(preloaded);
	struct css_set *cset, *tmp_cset;

	spin_lock_irq(&css_set_lock);
	list_splice_tail_init(&mgctx->preloaded_src_csets, &preloaded);
	list_splice_tail_init(&mgctx->preloaded_dst_csets, &preloaded);
	list_for_each_entry_safe(cset, tmp_cset, &preloaded, mg_preload_node) {
		cset->mg_src_cgrp = nullptr;
		cset->mg_dst_cgrp = nullptr;
		cset->mg_dst_cset = nullptr;
		list_del_init(&cset->mg_preload_node);
		put_css_set_locked(cset);
	}
	spin_unlock_irq(&css_set_lock);
}

// Marks src_cset as a source and notes where its tasks shall go. The caller holds css_set_lock.
// The reference keeps the set until cgroup_migrate_finish, even if its last task leaves. Threads
// that share a set find it preloaded already, and it is not added twice.
void cgroup_migrate_add_src(struct css_set *src_cset, struct cgroup *dst_cgrp,
			    struct cgroup_mgctx *mgctx)
{
	struct cgroup *src_cgrp;

	// A dead set names a removed cgroup: it has no tasks to move, and a set derived from it would
	// link to that cgroup once more.
	if (src_cset->dead)
		return;
	src_cgrp = cset_cgroup_from_root(src_cset, dst_cgrp->root);
	if (!list_empty(&src_cset->mg_preload_node))
		return;
	WARN_ON(src_cset->mg_src_cgrp);
	WARN_ON(src_cset->mg_dst_cgrp);
	WARN_ON(!list_empty(&src_cset->mg_tasks));
	WARN_ON(!list_empty(&src_cset->mg_node));
	src_cset->mg_src_cgrp = src_cgrp;
	src_cset->mg_dst_cgrp = dst_cgrp;
	get_css_set(src_cset);
	list_add_tail(&src_cset->mg_preload_node, &mgctx->preloaded_src_csets);
}

// Looks up or builds a destination set for each source before a task moves, because find_css_set
// allocates and may fail. On -ENOMEM the sets prepared so far stay on their lists for
// cgroup_migrate_finish.
int cgroup_migrate_prepare_dst(struct cgroup_mgctx *mgctx)
{
	struct css_set *src_cset, *tmp_cset;

	list_for_each_entry_safe(src_cset, tmp_cset, &mgctx->preloaded_src_csets, mg_preload_node) {
		struct css_set *dst_cset = find_css_set(src_cset, src_cset->mg_dst_cgrp);

		if (!dst_cset)
			return -ENOMEM;
		WARN_ON_ONCE(src_cset->mg_dst_cset || dst_cset->mg_dst_cset);
		/*
		 * Moving this set's tasks is a no-op: it stops being a source.
		 * It may already be, or later become, another source's
		 * destination, so it stays held on the destination list (the
		 * preload reference) until the finish, not dropped here while
		 * the last task of its own could exit and free it.
		 */
		if (src_cset == dst_cset) {
			src_cset->mg_src_cgrp = nullptr;
			src_cset->mg_dst_cgrp = nullptr;
			list_move_tail(&src_cset->mg_preload_node, &mgctx->preloaded_dst_csets);
			put_css_set(dst_cset);
			continue;
		}
		src_cset->mg_dst_cset = dst_cset;
		// Two sources may lead to one destination. Its first appearance keeps the reference from
		// find_css_set as the preload reference; a later one finds it listed and gives its
		// reference back.
		if (list_empty(&dst_cset->mg_preload_node))
			list_add_tail(&dst_cset->mg_preload_node, &mgctx->preloaded_dst_csets);
		else
			put_css_set(dst_cset);
	}
	return 0;
}

// Needs the source sets preloaded and their destinations prepared, under cgroup_mutex and with
// cgroup_threadgroup_rwsem held for write. With threadgroup set, the threads go into one taskset,
// so the controllers accept or refuse the process as a whole.
int cgroup_migrate(struct task_struct *leader, bool threadgroup, struct cgroup_mgctx *mgctx,
		   struct cgroup_root *root)
{
	struct task_struct *task;

	spin_lock_irq(&css_set_lock);
	rcu_read_lock();
	if (threadgroup) {
		for_each_thread(leader, task)
			cgroup_taskset_add(task, mgctx);
	} else {
		cgroup_taskset_add(leader, mgctx);
	}
	rcu_read_unlock();
	spin_unlock_irq(&css_set_lock);
	return cgroup_taskset_migrate(mgctx, root);
}

// The whole sequence for one thread or one process: preload the sets, prepare destinations, move,
// clean up. The caller holds cgroup_mutex and has cgroup_threadgroup_rwsem for write; the cleanup
// also runs after a failure.
int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup)
{
	struct cgroup_mgctx mgctx = CGROUP_MGCTX_INIT(mgctx);
	struct task_struct *task;
	int ret;

	if (!cgroup_may_migrate_to(dst_cgrp))
		return -EBUSY;

	/*
	 * The group's threads are walked from the group's own list: an exec
	 * by another thread may release the old leader meanwhile, and a walk
	 * round the ring from a released thread never comes back to it.
	 */
	spin_lock_irq(&css_set_lock);
	rcu_read_lock();
	if (threadgroup) {
		for_each_thread(leader, task)
			cgroup_migrate_add_src(task_css_set(task), dst_cgrp, &mgctx);
	} else {
		cgroup_migrate_add_src(task_css_set(leader), dst_cgrp, &mgctx);
	}
	rcu_read_unlock();
	spin_unlock_irq(&css_set_lock);

	ret = cgroup_migrate_prepare_dst(&mgctx);
	if (!ret)
		ret = cgroup_migrate(leader, threadgroup, &mgctx, dst_cgrp->root);
	cgroup_migrate_finish(&mgctx);
	if (!ret)
		trace_cgroup_attach_task(dst_cgrp, leader, threadgroup);
	return ret;
}

// Puts tsk into from's cgroup on each version-1 hierarchy in turn. A failure ends the loop and
// leaves tsk in the cgroups it has reached by then.
extern "C" int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk)
{
	struct cgroup_root *root;
	int retval = 0;

	mutex_lock(&cgroup_mutex);
	percpu_down_write(&cgroup_threadgroup_rwsem);
	list_for_each_entry(root, &cgroup_roots, root_list) {
		struct cgroup *from_cgrp;

		if (root == &cgrp_dfl_root)
			continue;
		spin_lock_irq(&css_set_lock);
		from_cgrp = task_cgroup_from_root(from, root);
		spin_unlock_irq(&css_set_lock);
		retval = cgroup_attach_task(from_cgrp, tsk, false);
		if (retval)
			break;
	}
	percpu_up_write(&cgroup_threadgroup_rwsem);
	mutex_unlock(&cgroup_mutex);
	return retval;
}
EXPORT_SYMBOL_GPL(cgroup_attach_task_all);

/* ---- locking a cgroup from one of its file nodes ---- */

void cgroup_lock_and_drain_offline(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	struct cgroup_subsys *ss;
	int ssid;

// Waits until no live cgroup in the subtree has a dying css and returns with cgroup_mutex held.
// Without this, a controller switched off and on again at once would meet its old css still in
// place.
restart:
	mutex_lock(&cgroup_mutex);
	cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) {
		for_each_subsys(ss, ssid) {
			struct cgroup_subsys_state *css = cgroup_css(dsct, ss);
			DEFINE_WAIT(wait);

			if (!css || !percpu_ref_is_dying(&css->refcnt))
				continue;
			// The reference keeps the cgroup and its wait queue while the mutex is dropped.
			// offline_css wakes the queue under the mutex, so joining the queue before the unlock
			// means the wake-up cannot be missed. The tree may have changed by then, and the walk
			// starts over.
			cgroup_get(dsct);
			prepare_to_wait(&dsct->offline_waitq, &wait, TASK_UNINTERRUPTIBLE);
			mutex_unlock(&cgroup_mutex);
			schedule();
			finish_wait(&dsct->offline_waitq, &wait);
			cgroup_put(dsct);
			goto restart;
		}
	}
}

static struct cgroup *kn_cgroup(struct kernfs_node *kn)
{
	if (kernfs_type(kn) == KERNFS_DIR)
		return (struct cgroup *)kn->priv;
	return (struct cgroup *)kn->parent->priv;
}

// Success returns with cgroup_mutex held, a reference on the cgroup and kn's active protection
// broken, to be undone by cgroup_kn_unlock on the same node. On null nothing is held.
struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn, bool drain_offline)
{
	struct cgroup *cgrp = kn_cgroup(kn);

	/* Removal of kn may wait for this operation: step out of its active reference. */
	if (!cgrp || !cgroup_tryget(cgrp))
		return nullptr;
	kernfs_break_active_protection(kn);
	if (drain_offline)
		cgroup_lock_and_drain_offline(cgrp);
	else
		mutex_lock(&cgroup_mutex);
	// The cgroup may have been removed while the mutex was awaited. The reference taken above
	// keeps it readable for this test, and cgroup_kn_unlock gives everything back.
	if (!cgroup_is_dead(cgrp))
		return cgrp;
	cgroup_kn_unlock(kn);
	return nullptr;
}

void cgroup_kn_unlock(struct kernfs_node *kn)
{
	struct cgroup *cgrp = kn_cgroup(kn);

	mutex_unlock(&cgroup_mutex);
	kernfs_unbreak_active_protection(kn);
	cgroup_put(cgrp);
}

/* ---- writing cgroup.procs and tasks ---- */

ssize_t __cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off,
			     bool threadgroup)
{
	struct task_struct *tsk;
	struct cgroup_subsys *ss;
	struct cgroup *cgrp;
	int pid, ssid, ret;

	/* An id that does not fit a pid is refused, not cut down to another task's. */
	if (kstrtoint(strim(buf), 0, &pid) || pid < 0)
		return -EINVAL;

	cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENODEV;

	percpu_down_write(&cgroup_threadgroup_rwsem);
	rcu_read_lock();
	if (pid) {
		tsk = find_task_by_vpid(pid);
		if (!tsk) {
			ret = -ESRCH;
			goto out_unlock_rcu;
		}
	} else {
		tsk = current;
	}
	// For "cgroup.procs" the id of any thread stands for its process, so the leader is taken;
	// "tasks" moves the very thread named. An id of 0 means the writer itself.
	if (threadgroup)
		tsk = tsk->group_leader;
	// Kernel threads tied to their processors carry PF_NO_SETAFFINITY; moving one could put it
	// under a cpuset that contradicts its binding.
	if (tsk->no_cgroup_migration || (tsk->flags & PF_NO_SETAFFINITY)) {
		ret = -EINVAL;
		goto out_unlock_rcu;
	}
	// So far RCU alone keeps the task. The checks below may sleep, so a reference takes over
	// before the read section ends.
	get_task_struct(tsk);
	rcu_read_unlock();

	{
		const struct cred *cred = current_cred(), *tcred = get_task_cred(tsk);

		ret = 0;
		if (!uid_eq(cred->euid, GLOBAL_ROOT_UID) && !uid_eq(cred->euid, tcred->uid) &&
		    !uid_eq(cred->euid, tcred->suid))
			ret = -EACCES;
		put_cred(tcred);
	}
	if (!ret && cgroup_on_dfl(cgrp)) {
		struct cgroup *com_cgrp;

		spin_lock_irq(&css_set_lock);
		com_cgrp = task_cgroup_from_root(tsk, &cgrp_dfl_root);
		spin_unlock_irq(&css_set_lock);
		// Climbs from the task's cgroup to the nearest one that also contains the destination: for
		// a move from /a/x to /a/y/z this is /a. The loop ends at the root at the latest, as every
		// cgroup of the hierarchy is below it.
		while (!cgroup_is_descendant(cgrp, com_cgrp))
			com_cgrp = cgroup_parent(com_cgrp);
		/* Write access to the common ancestor's cgroup.procs decides. */
		struct inode *inode = nullptr;

		if (com_cgrp->procs_file.kn) {
			/* A new inode is filled from its node under the kernfs lock. */
			mutex_lock(&kernfs_mutex);
			inode = kernfs_get_inode(of->file->f_path.dentry->d_sb, com_cgrp->procs_file.kn);
			mutex_unlock(&kernfs_mutex);
		}

		if (!inode) {
			ret = -ENOMEM;
		} else {
			ret = inode_permission(inode, MAY_WRITE);
			iput(inode);
		}
	}
	if (!ret)
		ret = cgroup_attach_task(cgrp, tsk, threadgroup);
	put_task_struct(tsk);
	goto out_unlock_threadgroup;

out_unlock_rcu:
	rcu_read_unlock();
out_unlock_threadgroup:
	percpu_up_write(&cgroup_threadgroup_rwsem);
	// Runs for the controllers that have the callback, after a refused move as well, once
	// cgroup_threadgroup_rwsem is free but still under cgroup_mutex.
	for_each_subsys(ss, ssid)
		if (ss->post_attach)
			ss->post_attach();
	cgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;
}

static ssize_t cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return __cgroup_procs_write(of, buf, nbytes, off, true);
}

/* ---- control files ---- */

namespace {

// A controller's file is named after the controller, a dot and the cftype: "x" of cpu becomes
// "cpu.x". The prefix is left out for a file flagged so and on a hierarchy mounted with noprefix.
// buf has to hold CGROUP_FILE_NAME_MAX bytes. Adding and removing both use this, so the names
// agree.
char *cgroup_file_name(struct cgroup *cgrp, const struct cftype *cft, char *buf)
{
	struct cgroup_subsys *ss = cft->ss;

	if (ss && !(cft->flags & CFTYPE_NO_PREFIX) && !(cgrp->root->flags & CGRP_ROOT_NOPREFIX)) {
		const char *dot = cgroup_on_dfl(cgrp) ? ss->name : ss->legacy_name;

		snprintf(buf, CGROUP_FILE_NAME_MAX, "%s.%s", dot, cft->name);
	} else {
		strscpy(buf, cft->name, CGROUP_FILE_NAME_MAX);
	}
	return buf;
}

// Permissions follow from the callbacks present: a reader gives 0444, a writer 0200, or 0222 when
// flagged world-writable. A file with both and no flag is 0644.
umode_t cgroup_file_mode(const struct cftype *cft)
{
	umode_t mode = 0;

	if (cft->read_u64 || cft->read_s64 || cft->seq_show)
		mode |= 0444;
	if (cft->write_u64 || cft->write_s64 || cft->write)
		mode |= (cft->flags & CFTYPE_WORLD_WRITABLE) ? 0222 : 0200;
	return mode;
}

// A seq_show callback wins over the number readers, and read_u64 over read_s64; a file with none
// of them answers -EINVAL.
int cgroup_seqfile_show(struct seq_file *m, void *arg)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)m->private_;
	struct cftype *cft = (struct cftype *)of->kn->priv;
	struct cgroup_subsys_state *css = of_css(of);

	if (cft->seq_show)
		return cft->seq_show(m, arg);
	if (cft->read_u64)
		seq_printf(m, "%llu\n", (unsigned long long)cft->read_u64(css, cft));
	else if (cft->read_s64)
		seq_printf(m, "%lld\n", (long long)cft->read_s64(css, cft));
	else
		return -EINVAL;
	return 0;
}

void *cgroup_seqfile_start(struct seq_file *seq, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)seq->private_;
	return ((struct cftype *)of->kn->priv)->seq_start(seq, ppos);
}

void *cgroup_seqfile_next(struct seq_file *seq, void *v, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)seq->private_;
	return ((struct cftype *)of->kn->priv)->seq_next(seq, v, ppos);
}

void cgroup_seqfile_stop(struct seq_file *seq, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)seq->private_;
	struct cftype *cft = (struct cftype *)of->kn->priv;

	if (cft->seq_stop)
		cft->seq_stop(seq, v);
}

// A write callback gets the raw buffer and does its own locking; the number callbacks get a parsed
// value. Base 0 lets 16, 0x10 and 020 mean the same number. Success reports the whole nbytes as
// written, so the writer does not come back with a rest.
ssize_t cgroup_file_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup *cgrp = (struct cgroup *)of->kn->parent->priv;
	struct cftype *cft = (struct cftype *)of->kn->priv;
	struct cgroup_subsys_state *css;
	int ret;

	if (cft->write)
		return cft->write(of, buf, nbytes, off);

	/* The css cannot go away while the file's active reference is held. */
	rcu_read_lock();
	css = cgroup_css(cgrp, cft->ss);
	rcu_read_unlock();
	if (!css)
		return -ENODEV;

	if (cft->write_u64) {
		unsigned long long v;

		ret = kstrtoull(buf, 0, &v);
		if (!ret)
			ret = cft->write_u64(css, cft, v);
	} else if (cft->write_s64) {
		long long v;

		ret = kstrtoll(buf, 0, &v);
		if (!ret)
			ret = cft->write_s64(css, cft, v);
	} else {
		ret = -EINVAL;
	}
	return ret ?: (ssize_t)nbytes;
}

// For files shown in one go. Leaving the iteration callbacks out matters, as cgroup_seqfile_start
// calls the cftype's seq_start without a test; cgroup_init_cftypes picks between these and the
// ones below by that very field.
struct kernfs_ops cgroup_kf_single_ops = {
	.seq_show = cgroup_seqfile_show,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
};

struct kernfs_ops cgroup_kf_ops = {
	.seq_show = cgroup_seqfile_show,
	.seq_start = cgroup_seqfile_start,
	.seq_next = cgroup_seqfile_next,
	.seq_stop = cgroup_seqfile_stop,
	.atomic_write_len = PAGE_SIZE,
	.write = cgroup_file_write,
};

int cgroup_add_file(struct cgroup_subsys_state *css, struct cgroup *cgrp, struct cftype *cft)
{
	char name[CGROUP_FILE_NAME_MAX];
	struct kernfs_node *kn;

	kn = __kernfs_create_file(cgrp->kn, cgroup_file_name(cgrp, cft, name), cgroup_file_mode(cft), 0,
				  cft->kf_ops, cft, nullptr, nullptr);
	if (IS_ERR(kn))
		return (int)PTR_ERR(kn);

	// A creator who is not global root becomes the owner of the file, so whoever was allowed to
	// make the directory can also use the files in it. If that fails, the new file is removed
	// again.
	if (!uid_eq(current_fsuid(), GLOBAL_ROOT_UID) || !gid_eq(current_fsgid(), GLOBAL_ROOT_GID)) {
		struct iattr iattr = {};

		iattr.ia_valid = IATTR_UID | IATTR_GID;
		iattr.ia_uid = current_fsuid();
		iattr.ia_gid = current_fsgid();
		int ret = kernfs_setattr(kn, &iattr);
		if (ret) {
			kernfs_remove(kn);
			return ret;
		}
	}

	// file_offset says where in the css the matching cgroup_file lies; 0 means that there is none.
	// Once the node is stored there, cgroup_file_notify can reach it.
	if (cft->file_offset) {
		struct cgroup_file *cfile = (struct cgroup_file *)((char *)css + cft->file_offset);

		spin_lock_irq(&cgroup_file_kn_lock);
		cfile->kn = kn;
		spin_unlock_irq(&cgroup_file_kn_lock);
	}
	return 0;
}

// Adds or removes those files of a table that fit this cgroup. When an addition fails, cft_end is
// set to that entry and the loop restarts as a removal: if the third of five fails, the first two
// are removed again. ret still carries the error at the end.
int cgroup_addrm_files(struct cgroup_subsys_state *css, struct cgroup *cgrp, struct cftype cfts[],
		       bool is_add)
{
	struct cftype *cft, *cft_end = nullptr;
	int ret = 0;

restart:
	for (cft = cfts; cft != cft_end && cft->name[0] != '\0'; cft++) {
		if ((cft->flags & __CFTYPE_ONLY_ON_DFL) && !cgroup_on_dfl(cgrp))
			continue;
		if ((cft->flags & __CFTYPE_NOT_ON_DFL) && cgroup_on_dfl(cgrp))
			continue;
		if ((cft->flags & CFTYPE_NOT_ON_ROOT) && !cgroup_parent(cgrp))
			continue;
		if ((cft->flags & CFTYPE_ONLY_ON_ROOT) && cgroup_parent(cgrp))
			continue;

		if (is_add) {
			ret = cgroup_add_file(css, cgrp, cft);
			if (ret) {
				pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files",
					cft->name, ret);
				cft_end = cft;
				is_add = false;
				goto restart;
			}
		} else {
			char name[CGROUP_FILE_NAME_MAX];

			if (cft->file_offset) {
				struct cgroup_file *cfile =
					(struct cgroup_file *)((char *)css + cft->file_offset);

				spin_lock_irq(&cgroup_file_kn_lock);
				// Cleared before the node goes, so that a notification cannot reach a removed
				// node.
				cfile->kn = nullptr;
				spin_unlock_irq(&cgroup_file_kn_lock);
			}
			kernfs_remove_by_name(cgrp->kn, cgroup_file_name(cgrp, cft, name));
		}
	}
	return ret;
}

// Works on the hierarchy the controller is bound to now. A css whose directory is not populated is
// passed over; it gets these files later from css_populate_dir, as the table is on ss->cfts by
// then. New files stay hidden until kernfs_activate, which runs only if none failed.
int cgroup_apply_cftypes(struct cftype *cfts, bool is_add)
{
	struct cgroup_subsys *ss = cfts[0].ss;
	struct cgroup *root = ss ? &ss->root->cgrp : &cgrp_dfl_root.cgrp;
	struct cgroup_subsys_state *css;
	int ret = 0;

	css_for_each_descendant_pre(css, cgroup_css(root, ss)) {
		struct cgroup *cgrp = css->cgroup;

		if (!(css->flags & CSS_VISIBLE))
			continue;
		ret = cgroup_addrm_files(css, cgrp, cfts, is_add);
		if (ret)
			break;
	}
	if (is_add && !ret)
		kernfs_activate(root->kn);
	return ret;
}

// Undoes cgroup_init_cftypes, also a half-done one: entries not reached have a null kf_ops, which
// kfree accepts. The length test has to match the one there, or a shared static kf_ops would be
// freed.
void cgroup_exit_cftypes(struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft->name[0] != '\0'; cft++) {
		if (cft->max_write_len && cft->max_write_len != PAGE_SIZE)
			kfree(cft->kf_ops);
		cft->kf_ops = nullptr;
		cft->ss = nullptr;
		cft->flags &= ~(__CFTYPE_ONLY_ON_DFL | __CFTYPE_NOT_ON_DFL);
	}
}

int cgroup_init_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft->name[0] != '\0'; cft++) {
		struct kernfs_ops *kf_ops;

		WARN_ON(cft->ss || cft->kf_ops);
		kf_ops = cft->seq_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
		// A write limit other than a page needs a kf_ops of its own, as the static ones serve many
		// files at once.
		if (cft->max_write_len && cft->max_write_len != PAGE_SIZE) {
			kf_ops = (struct kernfs_ops *)kmemdup(kf_ops, sizeof(*kf_ops), GFP_KERNEL);
			if (!kf_ops) {
				cgroup_exit_cftypes(cfts);
				return -ENOMEM;
			}
			kf_ops->atomic_write_len = cft->max_write_len;
		}
		cft->kf_ops = kf_ops;
		cft->ss = ss;
	}
	return 0;
}

int cgroup_rm_cftypes_locked(struct cftype *cfts)
{
	if (!cfts || !cfts[0].ss)
		return -ENOENT;
	list_del(&cfts->node);
	cgroup_apply_cftypes(cfts, false);
	cgroup_exit_cftypes(cfts);
	return 0;
}

// A disabled controller or an empty table counts as success with nothing registered, so callers
// need no test. When the files cannot be made throughout the hierarchy, the table is taken off
// again, and the first error is returned.
int cgroup_add_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	int ret;

	if (!cgroup_ssid_enabled(ss->id))
		return 0;
	if (!cfts || cfts[0].name[0] == '\0')
		return 0;
	ret = cgroup_init_cftypes(ss, cfts);
	if (ret)
		return ret;
	mutex_lock(&cgroup_mutex);
	list_add_tail(&cfts->node, &ss->cfts);
	ret = cgroup_apply_cftypes(cfts, true);
	if (ret)
		cgroup_rm_cftypes_locked(cfts);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

int css_populate_dir(struct cgroup_subsys_state *css)
{
	struct cgroup *cgrp = css->cgroup;
	struct cftype *cfts, *failed_cfts;
	int ret;

	if (css->flags & CSS_VISIBLE)
		return 0;
	// The cgroup's own css takes this way out and does not get CSS_VISIBLE; its files stay until
	// the directory itself is removed.
	if (!css->ss) {
		if (cgroup_on_dfl(cgrp))
			cfts = cgroup_dfl_base_files;
		else
			cfts = cgroup_legacy_base_files;
		return cgroup_addrm_files(&cgrp->self, cgrp, cfts, true);
	}
	list_for_each_entry(cfts, &css->ss->cfts, node) {
		ret = cgroup_addrm_files(css, cgrp, cfts, true);
		if (ret < 0) {
			failed_cfts = cfts;
			goto err;
		}
	}
	css->flags |= CSS_VISIBLE;
	return 0;
err:
	// Undoes the tables before the failed one only: cgroup_addrm_files has already cleaned up
	// after itself there.
	list_for_each_entry(cfts, &css->ss->cfts, node) {
		if (cfts == failed_cfts)
			break;
		cgroup_addrm_files(css, cgrp, cfts, false);
	}
	return ret;
}

void css_clear_dir(struct cgroup_subsys_state *css)
{
	struct cgroup *cgrp = css->cgroup;
	struct cftype *cfts;

	if (!(css->flags & CSS_VISIBLE))
		return;
	css->flags &= ~CSS_VISIBLE;
	list_for_each_entry(cfts, &css->ss->cfts, node)
		cgroup_addrm_files(css, cgrp, cfts, false);
}

} // namespace

// The flag is set in the table itself, so the files appear on the default hierarchy alone,
// wherever the controller is bound later. cgroup_exit_cftypes clears it again.
extern "C" int cgroup_add_dfl_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft && cft->name[0] != '\0'; cft++)
		cft->flags |= __CFTYPE_ONLY_ON_DFL;
	return cgroup_add_cftypes(ss, cfts);
}

extern "C" int cgroup_add_legacy_cftypes(struct cgroup_subsys *ss, struct cftype *cfts)
{
	for (struct cftype *cft = cfts; cft && cft->name[0] != '\0'; cft++)
		cft->flags |= __CFTYPE_NOT_ON_DFL;
	return cgroup_add_cftypes(ss, cfts);
}

extern "C" int cgroup_rm_cftypes(struct cftype *cfts)
{
	MutexGuard guard(cgroup_mutex);
	return cgroup_rm_cftypes_locked(cfts);
}
EXPORT_SYMBOL_GPL(cgroup_rm_cftypes);

extern "C" void cgroup_file_notify(struct cgroup_file *cfile)
{
	// kn is null before the file is made and after its removal. cgroup_addrm_files clears it under
	// this lock, so the node stays while it is notified.
	SpinLockIrqSave guard(cgroup_file_kn_lock);

	if (cfile->kn)
		kernfs_notify(cfile->kn);
}

/* ---- css lifecycle ---- */

namespace {

void css_free_work_fn(struct work_struct *work)
{
	// Last stage in the life of a css: the last put leads to css_release, then css_release_work_fn
	// under cgroup_mutex, a grace period, and this work item, which may sleep.
	struct cgroup_subsys_state *css = container_of(work, struct cgroup_subsys_state, destroy_work);
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;

	percpu_ref_exit(&css->refcnt);
	if (ss) {
		// Parent and id are read out first, since css_free frees the css. The references on the
		// cgroup and the parent css, taken in init_and_link_css, go last, as dropping them may
		// start the release of those.
		struct cgroup_subsys_state *parent = css->parent;
		int id = css->id;

		ss->css_free(css);
		cgroup_idr_remove(&ss->css_idr, id);
		cgroup_put(cgrp);
		if (parent)
			css_put(parent);
	} else {
		atomic_dec(&cgrp->root->nr_cgrps);
		cgroup_pidlist_destroy_all(cgrp);
		// The work is part of cgrp, so it must have finished or been cancelled before the memory
		// goes.
		cancel_work_sync(&cgrp->release_agent_work);
		if (cgroup_parent(cgrp)) {
			cgroup_put(cgroup_parent(cgrp));
			if (cgrp->kn)
				kernfs_put(cgrp->kn);
			kfree(cgrp);
		} else {
			// A root cgroup is embedded in its cgroup_root, so nothing is freed by itself here:
			// the whole hierarchy is torn down.
			trace_cgroup_destroy_root(cgrp->root);
			cgroup_free_root(cgrp->root);
		}
	}
}

void css_free_rcu_fn(struct callback_head *rcu_head)
{
	struct cgroup_subsys_state *css = container_of(rcu_head, struct cgroup_subsys_state, callback_head);

	INIT_WORK(&css->destroy_work, css_free_work_fn);
	queue_work(cgroup_destroy_wq, &css->destroy_work);
}

void css_release_work_fn(struct swork_event *sev)
{
	struct cgroup_subsys_state *css = container_of(sev, struct cgroup_subsys_state, destroy_swork);
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;

	mutex_lock(&cgroup_mutex);
	// A walk standing on this css sees the flag and no longer follows its next pointer, which is
	// why the flag goes up before the unlinking.
	css->flags |= CSS_RELEASED;
	list_del_rcu(&css->sibling);
	if (ss) {
		// css_from_id finds nothing from now on, but the id stays taken until css_free_work_fn
		// removes it, so no new css gets it while this one still exists.
		cgroup_idr_replace(&ss->css_idr, nullptr, css->id);
		if (ss->css_released)
			ss->css_released(css);
	} else {
		trace_cgroup_release(cgrp);
		cgroup_idr_remove(&cgrp->root->cgroup_idr, cgrp->id);
		cgrp->id = -1;
		// css_tryget_online_from_dir reads this pointer under RCU. Readers that still saw the
		// cgroup are covered by the grace period started below.
		if (cgrp->kn)
			WRITE_ONCE(cgrp->kn->priv, nullptr);
	}
	mutex_unlock(&cgroup_mutex);
	call_rcu(&css->callback_head, css_free_rcu_fn);
}

void css_release(struct percpu_ref *ref)
{
	struct cgroup_subsys_state *css = container_of(ref, struct cgroup_subsys_state, refcnt);

	// The last put may come from a context that cannot sleep, while the next stage needs
	// cgroup_mutex, so it is handed on as work.
	INIT_SWORK(&css->destroy_swork, css_release_work_fn);
	swork_queue(&css->destroy_swork);
}

// Clears and links the css but does not publish it in cgrp->subsys, which is left to online_css;
// the id stays -1 until one is allocated. The references on the cgroup and the parent css are
// given back in css_free_work_fn. A css for this controller must not exist here yet.
void init_and_link_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss, struct cgroup *cgrp)
{
	cgroup_get(cgrp);
	memset(css, 0, sizeof(*css));
	css->cgroup = cgrp;
	css->ss = ss;
	css->id = -1;
	INIT_LIST_HEAD(&css->sibling);
	INIT_LIST_HEAD(&css->children);
	css->serial_nr = css_serial_nr_next++;
	atomic_set(&css->online_cnt, 0);
	if (cgroup_parent(cgrp)) {
		css->parent = cgroup_css(cgroup_parent(cgrp), ss);
		css_get(css->parent);
	}
	BUG_ON(cgroup_css(cgrp, ss));
}

// The css becomes visible in its cgroup only after css_online has succeeded, so nobody finds one
// that is half ready. online_cnt counts the css itself and its online children; this is what makes
// a parent go offline after them.
int online_css(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;
	int ret = 0;

	if (ss->css_online)
		ret = ss->css_online(css);
	if (!ret) {
		css->flags |= CSS_ONLINE;
		rcu_assign_pointer(css->cgroup->subsys[ss->id], css);
		atomic_inc(&css->online_cnt);
		if (css->parent)
			atomic_inc(&css->parent->online_cnt);
	}
	return ret;
}

void offline_css(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;

	if (!(css->flags & CSS_ONLINE))
		return;
	if (ss->css_reset)
		ss->css_reset(css);
	if (ss->css_offline)
		ss->css_offline(css);
	css->flags &= ~CSS_ONLINE;
	// The empty slot lets cgroup_apply_control_enable make a new css later, and the wake-up tells
	// waiters in cgroup_lock_and_drain_offline that they may look again.
	RCU_INIT_POINTER(css->cgroup->subsys[ss->id], nullptr);
	wake_up_all(&css->cgroup->offline_waitq);
}

struct cgroup_subsys_state *css_create(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	struct cgroup_subsys_state *parent_css = cgroup_css(parent, ss);
	struct cgroup_subsys_state *css;
	int err;

	css = ss->css_alloc(parent_css);
	if (!css)
		css = (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	if (IS_ERR(css))
		return css;

	init_and_link_css(css, ss, cgrp);
	err = percpu_ref_init(&css->refcnt, css_release, 0, GFP_KERNEL);
	if (err)
		goto err_free_css;
	// Ids start at 2, as 1 belongs to the root css. The entry is null at first and filled in once
	// the css is linked, so css_from_id does not return one that has no place in the tree yet.
	err = cgroup_idr_alloc(&ss->css_idr, nullptr, 2, 0);
	if (err < 0)
		goto err_free_css;
	css->id = err;
	list_add_tail_rcu(&css->sibling, &parent_css->children);
	cgroup_idr_replace(&ss->css_idr, css, css->id);

	err = online_css(css);
	if (err)
		goto err_list_del;

	// cgroup_parent(parent) is null for a cgroup directly below the root, so only deeper nesting
	// warns, and just once per controller.
	if (ss->broken_hierarchy && !ss->warned_broken_hierarchy && cgroup_parent(parent)) {
		pr_warn("cgroup: %s (%d) created nested cgroup for controller \"%s\" which has incomplete hierarchy support. Nested cgroups may change behavior in the future.\n",
			current->comm, current->pid, ss->name);
		if (!strcmp(ss->name, "memory"))
			pr_warn("cgroup: \"memory\" requires setting use_hierarchy to 1 on the root\n");
		ss->warned_broken_hierarchy = true;
	}
	return css;

err_list_del:
	list_del_rcu(&css->sibling);
err_free_css:
	// After init_and_link_css a failure takes the ordinary way through css_free_work_fn, which
	// gives back the references taken there; the controller's css_free alone would leave them
	// behind.
	call_rcu(&css->callback_head, css_free_rcu_fn);
	return (struct cgroup_subsys_state *)ERR_PTR(err);
}

// Takes the css offline and drops the reference from kill_css. The parent follows in the same loop
// if it was killed as well and this was its last online child. css can still be read after the
// put, because its release needs cgroup_mutex, held here.
void css_killed_work_fn(struct work_struct *work)
{
	struct cgroup_subsys_state *css = container_of(work, struct cgroup_subsys_state, destroy_work);

	mutex_lock(&cgroup_mutex);
	do {
		offline_css(css);
		css_put(css);
		css = css->parent;
	} while (css && atomic_dec_and_test(&css->online_cnt));
	mutex_unlock(&cgroup_mutex);
}

// Called once percpu_ref_tryget_live is known to fail on all processors, so no new user comes in.
// It must not sleep, hence the work item. With children still online the count stays above zero,
// and the last of them takes this css offline.
void css_killed_ref_fn(struct percpu_ref *ref)
{
	struct cgroup_subsys_state *css = container_of(ref, struct cgroup_subsys_state, refcnt);

	if (atomic_dec_and_test(&css->online_cnt)) {
		INIT_WORK(&css->destroy_work, css_killed_work_fn);
		queue_work(cgroup_destroy_wq, &css->destroy_work);
	}
}

// Removes the files and starts the asynchronous end of the css. Killing the counter drops its base
// reference, so the extra one keeps the css until css_killed_work_fn. CSS_DYING turns a second
// call into a no-op; without it the counter would be killed twice.
void kill_css(struct cgroup_subsys_state *css)
{
	if (css->flags & CSS_DYING)
		return;
	css->flags |= CSS_DYING;
	css_clear_dir(css);
	css_get(css);
	percpu_ref_kill_and_confirm(&css->refcnt, css_killed_ref_fn);
}

/* ---- controller distribution ---- */

void cgroup_propagate_control(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;

	// Parents first, as a cgroup's masks are cut to what its parent distributes. Taking memory out
	// of A's mask clears it in A/B and then in A/B/C within the same walk.
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		dsct->subtree_control &= cgroup_control(dsct);
		dsct->subtree_ss_mask = cgroup_calc_subtree_ss_mask(dsct->subtree_control, cgroup_ss_mask(dsct));
	}
}

// The copy covers the whole subtree, since propagating a change at cgrp can alter the masks of its
// descendants as well. It holds one state, so a second save before the finalize would overwrite
// it.
void cgroup_save_control(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;

	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		dsct->old_subtree_control = dsct->subtree_control;
		dsct->old_subtree_ss_mask = dsct->subtree_ss_mask;
	}
}

void cgroup_restore_control(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;

	cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) {
		dsct->subtree_control = dsct->old_subtree_control;
		dsct->subtree_ss_mask = dsct->old_subtree_ss_mask;
	}
}

// Makes the missing css, parents first, as css_create links each to its parent's. It stops at the
// first error and leaves what it has made; undoing that is up to the caller, through
// cgroup_finalize_control or, in cgroup_mkdir, by destroying the cgroup.
int cgroup_apply_control_enable(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	struct cgroup_subsys *ss;
	int ssid, ret;

	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		for_each_subsys(ss, ssid) {
			struct cgroup_subsys_state *css = cgroup_css(dsct, ss);

			// A dying css must not be met here: cgroup_subtree_control_write and the mount paths
			// drain such ones before they change the masks.
			WARN_ON_ONCE(css && percpu_ref_is_dying(&css->refcnt));
			if (!(cgroup_ss_mask(dsct) & (1U << ss->id)))
				continue;
			if (!css) {
				css = css_create(dsct, ss);
				if (IS_ERR(css))
					return (int)PTR_ERR(css);
			}
			if (css_visible(css)) {
				ret = css_populate_dir(css);
				if (ret)
					return ret;
			}
		}
	}
	return 0;
}

void cgroup_apply_control_disable(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	struct cgroup_subsys *ss;
	int ssid;

	cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) {
		for_each_subsys(ss, ssid) {
			struct cgroup_subsys_state *css = cgroup_css(dsct, ss);

			if (!css)
				continue;
			WARN_ON_ONCE(percpu_ref_is_dying(&css->refcnt));
			// Two cases: a css that is no longer wanted is killed, while one kept as a dependency
			// of another controller, or a root's css, which has no parent, loses its files and is
			// reset so that old settings stop acting.
			if (css->parent && !(cgroup_ss_mask(dsct) & (1U << ss->id))) {
				kill_css(css);
			} else if (!css_visible(css)) {
				css_clear_dir(css);
				if (ss->css_reset)
					ss->css_reset(css);
			}
		}
	}
}

// The css that serve the tasks may have changed though their cgroups have not. So each set is
// migrated to its own cgroup: find_css_set works the css out anew, and a set for which nothing
// changed comes out as its own destination and is left alone.
int cgroup_update_dfl_csses(struct cgroup *cgrp)
{
	struct cgroup_mgctx mgctx = CGROUP_MGCTX_INIT(mgctx);
	struct cgroup_subsys_state *d_css;
	struct cgroup *dsct;
	struct css_set *src_cset;
	int ret;

	percpu_down_write(&cgroup_threadgroup_rwsem);
	spin_lock_irq(&css_set_lock);
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		struct cgrp_cset_link *link;

		list_for_each_entry(link, &dsct->cset_links, cset_link)
			cgroup_migrate_add_src(link->cset, dsct, &mgctx);
	}
	spin_unlock_irq(&css_set_lock);

	ret = cgroup_migrate_prepare_dst(&mgctx);
	if (ret)
		goto out_finish;

	spin_lock_irq(&css_set_lock);
	list_for_each_entry(src_cset, &mgctx.preloaded_src_csets, mg_preload_node) {
		struct task_struct *task, *ntask;

		list_for_each_entry_safe(task, ntask, &src_cset->tasks, cg_list)
			cgroup_taskset_add(task, &mgctx);
	}
	spin_unlock_irq(&css_set_lock);
	ret = cgroup_taskset_migrate(&mgctx, cgrp->root);
out_finish:
	cgroup_migrate_finish(&mgctx);
	percpu_up_write(&cgroup_threadgroup_rwsem);
	return ret;
}

// The order matters: first the masks, then the css they call for, then the tasks moved onto them.
// Any css no longer wanted is left to cgroup_finalize_control, which runs when the tasks are off
// it. On error the caller still has to finalize.
int cgroup_apply_control(struct cgroup *cgrp)
{
	int ret;

	cgroup_propagate_control(cgrp);
	ret = cgroup_apply_control_enable(cgrp);
	if (ret)
		return ret;
	return cgroup_update_dfl_csses(cgrp);
}

// After a failure the saved masks come back, and the disable pass removes what the attempt had
// added. After a success the same pass removes what the new masks no longer name.
void cgroup_finalize_control(struct cgroup *cgrp, int ret)
{
	if (ret) {
		cgroup_restore_control(cgrp);
		cgroup_propagate_control(cgrp);
	}
	cgroup_apply_control_disable(cgrp);
}

void cgroup_print_ss_mask(struct seq_file *seq, u16 ss_mask)
{
	struct cgroup_subsys *ss;
	bool printed = false;
	int ssid;

	for_each_subsys_in(ss, ssid, ss_mask) {
		if (printed)
			seq_putc(seq, ' ');
		seq_printf(seq, "%s", ss->name);
		printed = true;
	}
	if (printed)
		seq_putc(seq, '\n');
}

struct cgroup *seq_css_cgroup(struct seq_file *seq)
{
	return of_css((struct kernfs_open_file *)seq->private_)->cgroup;
}

int cgroup_controllers_show(struct seq_file *seq, void *v)
{
	cgroup_print_ss_mask(seq, cgroup_control(seq_css_cgroup(seq)));
	return 0;
}

int cgroup_subtree_control_show(struct seq_file *seq, void *v)
{
	cgroup_print_ss_mask(seq, seq_css_cgroup(seq)->subtree_control);
	return 0;
}

int cgroup_events_show(struct seq_file *seq, void *v)
{
	// The count includes populated children, so 1 means that there is a live task somewhere in the
	// subtree, not necessarily in this cgroup.
	seq_printf(seq, "populated %d\n", seq_css_cgroup(seq)->populated_cnt ? 1 : 0);
	return 0;
}

// Takes words such as "+memory -io". A later word overrides an earlier one on the same controller,
// so "+io -io" disables it. The line is parsed in full before the lock is taken, so a bad word
// changes nothing. Inhibited and disabled controllers count as unknown.
ssize_t cgroup_subtree_control_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	u16 enable = 0, disable = 0;
	struct cgroup *cgrp, *child;
	struct cgroup_subsys *ss;
	char *tok;
	int ssid, ret;

	buf = strim(buf);
	while ((tok = strsep(&buf, " "))) {
		if (tok[0] == '\0')
			continue;
		bool found = false;

		for (ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
			ss = cgroup_subsys[ssid];
			if (!ss || !cgroup_ssid_enabled(ssid) || (cgrp_dfl_inhibit_ss_mask & (1U << ssid)))
				continue;
			if (strcmp(tok + 1, ss->name))
				continue;
			if (*tok == '+') {
				enable |= 1U << ssid;
				disable &= ~(1U << ssid);
			} else if (*tok == '-') {
				disable |= 1U << ssid;
				enable &= ~(1U << ssid);
			} else {
				return -EINVAL;
			}
			found = true;
			break;
		}
		if (!found)
			return -EINVAL;
	}

	// With the drain, a controller switched off just before is entirely gone and can be switched
	// on again with a new css.
	cgrp = cgroup_kn_lock_live(of->kn, true);
	if (!cgrp)
		return -ENODEV;

	// Bits already in the wanted state are dropped, so repeating a write is no error. Enabling
	// requires that the parent distributes the controller; disabling is refused while a live child
	// still passes it on, so changes go top down when enabling and bottom up when disabling.
	for_each_subsys(ss, ssid) {
		u16 bit = (u16)(1U << ssid);

		if (enable & bit) {
			if (cgrp->subtree_control & bit) {
				enable &= ~bit;
				continue;
			}
			if (!(cgroup_control(cgrp) & bit)) {
				ret = -ENOENT;
				goto out_unlock;
			}
		} else if (disable & bit) {
			if (!(cgrp->subtree_control & bit)) {
				disable &= ~bit;
				continue;
			}
			struct cgroup_subsys_state *pos;

			css_for_each_child(pos, &cgrp->self) {
				child = pos->cgroup;
				if (!cgroup_is_dead(child) && (child->subtree_control & bit)) {
					ret = -EBUSY;
					goto out_unlock;
				}
			}
		}
	}

	if (!enable && !disable) {
		ret = 0;
		goto out_unlock;
	}

	// Counterpart of cgroup_may_migrate_to: below the root, a cgroup that holds tasks may not
	// start to distribute controllers. populated_cnt would include the tasks of children, so the
	// cgroup's own css sets are looked at instead.
	if (enable && cgroup_parent(cgrp)) {
		struct cgrp_cset_link *link;

		spin_lock_irq(&css_set_lock);
		ret = 0;
		list_for_each_entry(link, &cgrp->cset_links, cset_link) {
			if (css_set_populated(link->cset)) {
				ret = -EBUSY;
				break;
			}
		}
		spin_unlock_irq(&css_set_lock);
		if (ret)
			goto out_unlock;
	}

	cgroup_save_control(cgrp);
	cgrp->subtree_control |= enable;
	cgrp->subtree_control &= ~disable;
	ret = cgroup_apply_control(cgrp);
	cgroup_finalize_control(cgrp, ret);
	// Files made on the way stay hidden until this call, so a failed change does not show them for
	// a moment.
	if (!ret)
		kernfs_activate(cgrp->kn);

out_unlock:
	cgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;
}

// The offsets let the nodes be found again from the cgroup: events_file for notifications from
// cgroup_update_populated, procs_file for the permission check on the common ancestor in
// __cgroup_procs_write.
struct cftype cgroup_dfl_base_files[] = {
	{ .name = "cgroup.procs", .file_offset = offsetof(struct cgroup, procs_file),
	  .seq_show = cgroup_pidlist_show, .seq_start = cgroup_pidlist_start,
	  .seq_next = cgroup_pidlist_next, .seq_stop = cgroup_pidlist_stop,
	  .write = cgroup_procs_write },
	{ .name = "cgroup.controllers", .seq_show = cgroup_controllers_show },
	{ .name = "cgroup.subtree_control", .seq_show = cgroup_subtree_control_show,
	  .write = cgroup_subtree_control_write },
	{ .name = "cgroup.events", .flags = CFTYPE_NOT_ON_ROOT,
	  .file_offset = offsetof(struct cgroup, events_file), .seq_show = cgroup_events_show },
	{},
};

/* ---- mkdir, rmdir ---- */

/* The lists, locks and work every cgroup starts with, the root one included; online from the start. */
void init_cgroup_housekeeping(struct cgroup *cgrp)
{
	INIT_LIST_HEAD(&cgrp->self.sibling);
	INIT_LIST_HEAD(&cgrp->self.children);
	INIT_LIST_HEAD(&cgrp->cset_links);
	INIT_LIST_HEAD(&cgrp->pidlists);
	mutex_init(&cgrp->pidlist_mutex);
	cgrp->self.cgroup = cgrp;
	cgrp->self.flags |= CSS_ONLINE;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		INIT_LIST_HEAD(&cgrp->e_csets[i]);
	init_waitqueue_head(&cgrp->offline_waitq);
	INIT_WORK(&cgrp->release_agent_work, cgroup_release_agent);
}

int cgroup_mkdir(struct kernfs_node *parent_kn, const char *name, umode_t mode)
{
	struct cgroup *parent, *cgrp, *tcgrp;
	struct cgroup_root *root;
	struct kernfs_node *kn;
	int level, ret;

	// proc_cgroup_show prints one hierarchy per line, and a newline inside a name would break that
	// format.
	if (strchr(name, '\n'))
		return -EINVAL;

	parent = cgroup_kn_lock_live(parent_kn, false);
	if (!parent)
		return -ENODEV;
	root = parent->root;
	level = parent->level + 1;

	// One allocation, with level + 1 ids behind the struct: a cgroup at level 2 has slots 0, 1 and
	// 2, for the root, its parent and itself. They are filled below once the id is known and go
	// with the struct in one kfree.
	cgrp = (struct cgroup *)kzalloc(sizeof(*cgrp) + (level + 1) * sizeof(int), GFP_KERNEL);
	if (!cgrp) {
		ret = -ENOMEM;
		goto out_unlock;
	}
	cgrp->ancestor_ids = (int *)(cgrp + 1);
	ret = percpu_ref_init(&cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
	if (ret)
		goto out_free_cgrp;
	// Reserves the id with a null entry; the cgroup is entered by cgroup_idr_replace below, after
	// it has been linked.
	cgrp->id = cgroup_idr_alloc(&root->cgroup_idr, nullptr, 2, 0);
	if (cgrp->id < 0) {
		ret = -ENOMEM;
		goto out_cancel_ref;
	}

	init_cgroup_housekeeping(cgrp);

	cgrp->self.parent = &parent->self;
	cgrp->root = root;
	cgrp->level = level;
	for (tcgrp = cgrp; tcgrp; tcgrp = cgroup_parent(tcgrp))
		cgrp->ancestor_ids[tcgrp->level] = tcgrp->id;
	if (test_bit(CGRP_NOTIFY_ON_RELEASE, &parent->flags))
		set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
	if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &parent->flags))
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cgrp->flags);
	// From the linking on, the cgroup is part of the tree and holds a reference on its parent, so
	// a later failure goes through cgroup_destroy_locked. Up to here, dropping the counter and a
	// plain free are enough.
	cgrp->self.serial_nr = css_serial_nr_next++;
	list_add_tail_rcu(&cgrp->self.sibling, &cgroup_parent(cgrp)->self.children);
	atomic_inc(&root->nr_cgrps);
	cgroup_get(parent);
	cgroup_idr_replace(&root->cgroup_idr, cgrp, cgrp->id);
	// On version 1 children get the controllers of the hierarchy without being asked, so the mask
	// is taken over from the parent; on the default hierarchy it starts empty until someone writes
	// to "cgroup.subtree_control".
	if (!cgroup_on_dfl(cgrp))
		cgrp->subtree_control = cgroup_control(cgrp);
	cgroup_propagate_control(cgrp);

	kn = kernfs_create_dir(parent->kn, name, mode, cgrp);
	if (IS_ERR(kn)) {
		ret = (int)PTR_ERR(kn);
		goto out_destroy;
	}
	cgrp->kn = kn;
	// This reference keeps cgrp->kn usable until css_free_work_fn, past the removal of the
	// directory.
	kernfs_get(kn);
	if (!uid_eq(current_fsuid(), GLOBAL_ROOT_UID) || !gid_eq(current_fsgid(), GLOBAL_ROOT_GID)) {
		struct iattr iattr = {};

		iattr.ia_valid = IATTR_UID | IATTR_GID;
		iattr.ia_uid = current_fsuid();
		iattr.ia_gid = current_fsgid();
		ret = kernfs_setattr(kn, &iattr);
		if (ret)
			goto out_destroy;
	}
	ret = css_populate_dir(&cgrp->self);
	if (ret)
		goto out_destroy;
	ret = cgroup_apply_control_enable(cgrp);
	if (ret)
		goto out_destroy;
	// Shows the directory and its files in one step, when the controllers are in place.
	kernfs_activate(kn);
	trace_cgroup_mkdir(cgrp);
	ret = 0;
	goto out_unlock;

out_cancel_ref:
	percpu_ref_exit(&cgrp->self.refcnt);
out_free_cgrp:
	kfree(cgrp);
out_unlock:
	cgroup_kn_unlock(parent_kn);
	return ret;
out_destroy:
	cgroup_destroy_locked(cgrp);
	goto out_unlock;
}

} // namespace

int cgroup_destroy_locked(struct cgroup *cgrp)
{
	struct cgroup_subsys_state *css;
	struct cgrp_cset_link *link;
	int ssid;

	// populated_cnt covers live tasks in the subtree, but empty children do not show in it, so
	// online ones are looked for as well. Children that were removed and only await release do not
	// block the removal.
	if (cgrp->populated_cnt || css_has_online_children(&cgrp->self))
		return -EBUSY;
	// From here css_has_online_children no longer counts this cgroup for its parent, and marking
	// its css sets dead makes cgroup_migrate_add_src pass over them. The sets themselves may live
	// on as long as something holds them.
	cgrp->self.flags &= ~CSS_ONLINE;
	spin_lock_irq(&css_set_lock);
	list_for_each_entry(link, &cgrp->cset_links, cset_link)
		link->cset->dead = true;
	spin_unlock_irq(&css_set_lock);
	for (ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		css = cgrp->subsys[ssid];
		if (css)
			kill_css(css);
	}
	// Waits for running operations on the files. Those that want cgroup_mutex have stepped out of
	// their active reference in cgroup_kn_lock_live, so waiting with the mutex held does not
	// deadlock.
	if (cgrp->kn)
		kernfs_remove(cgrp->kn);
	check_for_release(cgroup_parent(cgrp));
	// Drops the base reference. The release follows once child cgroups, controllers' css and css
	// sets have dropped theirs, possibly much later.
	percpu_ref_kill(&cgrp->self.refcnt);
	return 0;
}

namespace {

int cgroup_rmdir(struct kernfs_node *kn)
{
	struct cgroup *cgrp;
	int ret;

	// Null means that the cgroup was removed by someone else meanwhile; it is gone as asked, so
	// the result is success.
	cgrp = cgroup_kn_lock_live(kn, false);
	if (!cgrp)
		return 0;
	ret = cgroup_destroy_locked(cgrp);
	if (!ret)
		trace_cgroup_rmdir(cgrp);
	cgroup_kn_unlock(kn);
	return ret;
}

int cgroup_show_path(struct seq_file *sf, struct kernfs_node *kf_node, struct kernfs_root *kf_root)
{
	char *buf = (char *)kmalloc(PATH_MAX_CGROUP, GFP_KERNEL);
	struct cgroup_root *kf_cgroot = cgroup_root_from_kf(kf_root);
	struct cgroup *ns_cgroup;
	int len;

	if (!buf)
		return -ENOMEM;
	spin_lock_irq(&css_set_lock);
	// The path is shown relative to the reader's cgroup namespace, on the hierarchy of this mount.
	// A path that does not fit becomes -ERANGE and is not printed in part.
	ns_cgroup = cset_cgroup_from_root(current->nsproxy->cgroup_ns->root_cset, kf_cgroot);
	len = kernfs_path_from_node(kf_node, ns_cgroup->kn, buf, PATH_MAX_CGROUP);
	spin_unlock_irq(&css_set_lock);
	if (len >= PATH_MAX_CGROUP)
		len = -ERANGE;
	else if (len > 0)
		seq_escape(sf, buf, " \t\n\\");
	kfree(buf);
	return len < 0 ? len : 0;
}

} // namespace

struct kernfs_syscall_ops cgroup_kf_syscall_ops = {
	.remount_fs = cgroup_remount,
	.show_options = cgroup_show_options,
	.mkdir = cgroup_mkdir,
	.rmdir = cgroup_rmdir,
	.rename = cgroup_rename,
	.show_path = cgroup_show_path,
};

struct cgroup_root *cgroup_root_from_kf(struct kernfs_root *kf_root)
{
	struct cgroup *root_cgrp = (struct cgroup *)kf_root->kn->priv;

	return root_cgrp->root;
}

/* ---- hierarchies ---- */

int rebind_subsystems(struct cgroup_root *dst_root, u16 ss_mask)
{
	struct cgroup *dcgrp = &dst_root->cgrp;
	struct cgroup_subsys *ss;
	int ssid, ret;

	// The whole set is checked before a controller is moved, so a refusal leaves both hierarchies
	// as they were. One with child css cannot move unless it is implicit, and none goes straight
	// from one version-1 hierarchy to another: it has to return to the default one first.
	for_each_subsys_in(ss, ssid, ss_mask) {
		if (css_next_child(nullptr, cgroup_css(&ss->root->cgrp, ss)) && !ss->implicit_on_dfl)
			return -EBUSY;
		if (ss->root != &cgrp_dfl_root && dst_root != &cgrp_dfl_root)
			return -EBUSY;
	}

	for_each_subsys_in(ss, ssid, ss_mask) {
		struct cgroup_root *src_root = ss->root;
		struct cgroup *scgrp = &src_root->cgrp;
		struct cgroup_subsys_state *css = cgroup_css(scgrp, ss);
		struct css_set *cset;

		WARN_ON(!css || cgroup_css(dcgrp, ss));
		// With the bit gone from the source, applying control there takes tasks off child css, and
		// finalizing kills those. Just the root css is left to carry over.
		src_root->subsys_mask &= ~(1U << ssid);
		WARN_ON(cgroup_apply_control(scgrp));
		cgroup_finalize_control(scgrp, 0);

		// The root css itself changes hands: the same object under a new cgroup. The pointers in
		// the css sets stay as they are, so no set is hashed again; only their entries in the list
		// of the css's cgroup are moved.
		RCU_INIT_POINTER(scgrp->subsys[ssid], nullptr);
		rcu_assign_pointer(dcgrp->subsys[ssid], css);
		ss->root = dst_root;
		css->cgroup = dcgrp;

		spin_lock_irq(&css_set_lock);
		for (int b = 0; b < (1 << CSS_SET_HASH_BITS); b++)
			hlist_for_each_entry(cset, &css_set_table[b], hlist)
				list_move_tail(&cset->e_cset_node[ss->id], &dcgrp->e_csets[ss->id]);
		spin_unlock_irq(&css_set_lock);

		dst_root->subsys_mask |= 1U << ssid;
		if (dst_root == &cgrp_dfl_root) {
			cgroup_subsys_on_dfl_key[ssid] = 1;
		} else {
			// On version 1 the root distributes what is bound to it, without a write to a control
			// file. On the default hierarchy this is left to the user.
			dcgrp->subtree_control |= 1U << ssid;
			cgroup_subsys_on_dfl_key[ssid] = 0;
		}
		// The controller has changed hierarchies by now, so a failure to give its css to the
		// destination's cgroups is logged and does not stop the rest.
		ret = cgroup_apply_control(dcgrp);
		if (ret)
			pr_warn("cgroup: partial failure to rebind %s controller (err=%d)\n", ss->name, ret);
		if (ss->bind)
			ss->bind(css);
	}
	kernfs_activate(dcgrp->kn);
	return 0;
}

void init_cgroup_root(struct cgroup_root *root, struct cgroup_sb_opts *opts)
{
	struct cgroup *cgrp = &root->cgrp;

	INIT_LIST_HEAD(&root->root_list);
	atomic_set(&root->nr_cgrps, 1);
	cgrp->root = root;
	// Child cgroups have their ids behind the struct; the root is embedded in cgroup_root and has
	// its single slot, for level 0, in there.
	cgrp->ancestor_ids = &root->cgrp_ancestor_id_storage;
	init_cgroup_housekeeping(cgrp);
	idr_init(&root->cgroup_idr);
	root->flags = opts->flags;
	if (opts->release_agent)
		strscpy(root->release_agent_path, opts->release_agent, PATH_MAX_CGROUP);
	if (opts->name)
		strscpy(root->name, opts->name, MAX_CFTYPE_NAME);
	if (opts->cpuset_clone_children)
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags);
}

int cgroup_setup_root(struct cgroup_root *root, u16 ss_mask)
{
	LIST_HEAD(tmp_links);
	struct cgroup *root_cgrp = &root->cgrp;
	struct css_set *cset;
	int i, ret;

	// The end of the range is not included, so the root cgroup gets id 1 and cgroup_mkdir hands
	// out 2 and above.
	ret = cgroup_idr_alloc(&root->cgroup_idr, root_cgrp, 1, 2);
	if (ret < 0)
		return ret;
	root_cgrp->id = ret;
	root_cgrp->ancestor_ids[0] = ret;

	ret = percpu_ref_init(&root_cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
	if (ret)
		return ret;
	// Links are allocated before css_set_lock is taken, one for each existing set. Twice the count
	// leaves room for sets made in between, as by the rebind below; with 10 sets there are 20
	// links, and free_links returns those not used.
	ret = allocate_cgrp_cset_links(2 * css_set_count, &tmp_links);
	if (ret)
		goto cancel_ref;
	// Cyclic, so the number of a hierarchy that has just gone is not handed out again at once. The
	// default hierarchy is set up first and gets 0, which task_cgroup_path relies on when it
	// starts looking at 1.
	ret = idr_alloc_cyclic(&cgroup_hierarchy_idr, root, 0, 0, GFP_KERNEL);
	if (ret < 0)
		goto free_links;
	root->hierarchy_id = ret;

	root->kf_root = kernfs_create_root(&cgroup_kf_syscall_ops, KERNFS_ROOT_CREATE_DEACTIVATED,
					   root_cgrp);
	if (IS_ERR(root->kf_root)) {
		ret = (int)PTR_ERR(root->kf_root);
		goto exit_root_id;
	}
	root_cgrp->kn = root->kf_root->kn;

	ret = css_populate_dir(&root_cgrp->self);
	if (ret)
		goto destroy_root;
	// The last step that can be refused. Listing and linking the root come after it, so the error
	// path need not undo them.
	ret = rebind_subsystems(root, ss_mask);
	if (ret)
		goto destroy_root;

	list_add(&root->root_list, &cgroup_roots);
	cgroup_root_count++;

	// Each set needs one link per hierarchy, so the existing ones are linked to the new root
	// cgroup here, and each populated one raises its count. All tasks thus start out in the root.
	spin_lock_irq(&css_set_lock);
	for (i = 0; i < (1 << CSS_SET_HASH_BITS); i++) {
		hlist_for_each_entry(cset, &css_set_table[i], hlist) {
			link_css_set(&tmp_links, cset, root_cgrp);
			if (css_set_populated(cset))
				cgroup_update_populated(root_cgrp, true);
		}
	}
	spin_unlock_irq(&css_set_lock);

	BUG_ON(!list_empty(&root_cgrp->self.children));
	BUG_ON(atomic_read(&root->nr_cgrps) != 1);
	kernfs_activate(root_cgrp->kn);
	trace_cgroup_setup_root(root);
	ret = 0;
	// Success takes this way too, to free the links left over.
	goto free_links;

destroy_root:
	kernfs_destroy_root(root->kf_root);
	root->kf_root = nullptr;
exit_root_id:
	idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
cancel_ref:
	percpu_ref_exit(&root_cgrp->self.refcnt);
free_links:
	free_cgrp_cset_links(&tmp_links);
	return ret;
}

static void cgroup_destroy_root(struct cgroup_root *root)
{
	struct cgroup *cgrp = &root->cgrp;
	struct cgrp_cset_link *link, *tmp_link;

	// The controllers go back to the default hierarchy, so dying css there have to be gone first.
	// This returns with cgroup_mutex held, which is why the destruction must not run where it
	// would block the offline work it waits for.
	cgroup_lock_and_drain_offline(&cgrp_dfl_root.cgrp);
	BUG_ON(atomic_read(&root->nr_cgrps));
	BUG_ON(!list_empty(&cgrp->self.children));
	WARN_ON(rebind_subsystems(&cgrp_dfl_root, (u16)root->subsys_mask));

	spin_lock_irq(&css_set_lock);
	// Root cgroups are linked without a reference, so the links are freed with nothing to put. The
	// sets stay and are simply one hierarchy shorter.
	list_for_each_entry_safe(link, tmp_link, &cgrp->cset_links, cset_link) {
		list_del(&link->cset_link);
		list_del(&link->cgrp_link);
		kfree(link);
	}
	spin_unlock_irq(&css_set_lock);

	if (!list_empty(&root->root_list)) {
		list_del(&root->root_list);
		cgroup_root_count--;
	}
	idr_remove(&cgroup_hierarchy_idr, root->hierarchy_id);
	mutex_unlock(&cgroup_mutex);
	/*
	 * The controllers' root states now name the default hierarchy's root
	 * cgroup, but a reader under RCU alone (the cpuset line of the
	 * out-of-memory report) may still hold this root's cgroup, read before
	 * the rebind: it is freed, and its kernfs node with it, only once such
	 * readers are done.
	 */
	synchronize_rcu();
	kernfs_destroy_root(root->kf_root);
	idr_destroy(&root->cgroup_idr);
	kfree(root);
}

static void cgroup_destroy_root_work_fn(struct work_struct *work)
{
	cgroup_destroy_root(container_of(work, struct cgroup_root, destroy_work));
}

/*
 * Reached from the root cgroup's free step on cgroup_destroy, which runs
 * one item at a time: the destruction's drain may wait for offline work
 * queued there behind it, so the destruction runs on the system queue.
 */
void cgroup_free_root(struct cgroup_root *root)
{
	INIT_WORK(&root->destroy_work, cgroup_destroy_root_work_fn);
	queue_work(system_wq, &root->destroy_work);
}

/* ---- mounting ---- */

namespace {

/* Has the mount system call start over once it returns: a dying hierarchy is gone by then. */
int cgroup_restart_mount(void)
{
	// -ERESTARTNOINTR takes effect on the signal path back to user space; the pending flag sends
	// the task there without a real signal.
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

struct dentry *cgroup_mount(struct file_system_type *fs_type, int flags, const char *unused_dev_name,
			    void *data)
{
	bool is_v2 = fs_type == &cgroup2_fs_type;
	struct super_block *pinned_sb = nullptr;
	struct cgroup_namespace *ns = current->nsproxy->cgroup_ns;
	struct cgroup_subsys *ss;
	struct cgroup_root *root = nullptr;
	struct cgroup_sb_opts opts = {};
	struct dentry *dentry;
	bool new_sb = false;
	int ret, i;

	/* The namespace is held until the mount's root is found in it. */
	get_cgroup_ns(ns);
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN)) {
		put_cgroup_ns(ns);
		return (struct dentry *)ERR_PTR(-EPERM);
	}

	// Tasks must be on the lists of their css sets before cgroups can be walked or moved between;
	// later mounts find this done.
	cgroup_enable_task_cg_lists();

	if (is_v2) {
		if (data && *(char *)data) {
			pr_err("cgroup: cgroup2: unknown option \"%s\"\n", (char *)data);
			put_cgroup_ns(ns);
			return (struct dentry *)ERR_PTR(-EINVAL);
		}
		// The default hierarchy exists from start-up on, so this mount just makes it visible and
		// takes a reference. cgroup_kill_sb gives it back and does not kill this root.
		cgrp_dfl_visible = true;
		root = &cgrp_dfl_root;
		cgroup_get(&root->cgrp);
		goto out_mount;
	}

	cgroup_lock_and_drain_offline(&cgrp_dfl_root.cgrp);
	ret = parse_cgroupfs_options((char *)data, &opts);
	if (ret)
		goto out_unlock;

	for_each_subsys_in(ss, i, opts.subsys_mask) {
		if (ss->root == &cgrp_dfl_root)
			continue;
		// A hierarchy on its way out may still own the controller. The reference is taken merely
		// to find that out and is given back at once; if it is refused, the mount waits 10 ms
		// without the mutex, so that the teardown can go on, and starts over.
		if (!percpu_ref_tryget_live(&ss->root->cgrp.self.refcnt)) {
			mutex_unlock(&cgroup_mutex);
			msleep(10);
			ret = cgroup_restart_mount();
			goto out_free;
		}
		cgroup_put(&ss->root->cgrp);
	}

	{
		struct cgroup_root *r;

		// Looks for a hierarchy to share. A name, if given, must match; controllers, if given,
		// must match exactly. The same name with other controllers is -EBUSY, while without a name
		// a different set merely means another hierarchy, and the search goes on.
		list_for_each_entry(r, &cgroup_roots, root_list) {
			bool name_match = false;

			if (r == &cgrp_dfl_root)
				continue;
			if (opts.name) {
				if (strcmp(opts.name, r->name))
					continue;
				name_match = true;
			}
			if ((opts.subsys_mask || opts.none) && opts.subsys_mask != r->subsys_mask) {
				if (!name_match)
					continue;
				ret = -EBUSY;
				goto out_unlock;
			}
			if (r->flags ^ opts.flags)
				pr_warn("cgroup: new mount options do not match the existing superblock, will be ignored\n");

			// Pinning keeps the super block from being shut down between the unlock and
			// kernfs_mount, which would kill the root just found. Null means that it has no super
			// block, so kernfs_mount makes one; a root that is dying already leads to a restart.
			pinned_sb = kernfs_pin_sb(r->kf_root, nullptr);
			if (IS_ERR(pinned_sb) || !percpu_ref_tryget_live(&r->cgrp.self.refcnt)) {
				mutex_unlock(&cgroup_mutex);
				if (!IS_ERR_OR_NULL(pinned_sb))
					deactivate_super(pinned_sb);
				msleep(10);
				ret = cgroup_restart_mount();
				goto out_free;
			}
			root = r;
			ret = 0;
			goto out_unlock;
		}
	}

	// A name by itself can find a hierarchy but not make one; that takes controllers or an
	// explicit "none".
	if (!opts.subsys_mask && !opts.none) {
		ret = -EINVAL;
		goto out_unlock;
	}
	/* A namespace sees existing hierarchies only: none is made from inside one. */
	if (ns != &init_cgroup_ns) {
		ret = -EPERM;
		goto out_unlock;
	}
	root = (struct cgroup_root *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root) {
		ret = -ENOMEM;
		goto out_unlock;
	}
	init_cgroup_root(root, &opts);
	ret = cgroup_setup_root(root, opts.subsys_mask);
	if (ret) {
		/* The root cgroup's id is still in the allocator: free its nodes too. */
		idr_destroy(&root->cgroup_idr);
		kfree(root);
		root = nullptr;
	}

out_unlock:
	mutex_unlock(&cgroup_mutex);
out_free:
	kfree(opts.release_agent);
	kfree(opts.name);
	if (ret) {
		put_cgroup_ns(ns);
		return (struct dentry *)ERR_PTR(ret);
	}

out_mount:
	dentry = kernfs_mount(fs_type, flags, root->kf_root,
			      is_v2 ? CGROUP2_SUPER_MAGIC : CGROUP_SUPER_MAGIC, &new_sb);
	if (IS_ERR(dentry)) {
		cgroup_put(&root->cgrp);
	} else {
		struct super_block *sb = dentry->d_sb;

		// A new super block keeps the root reference until cgroup_kill_sb. One that was there
		// before has its own, so the reference taken for this mount is surplus.
		if (!new_sb)
			cgroup_put(&root->cgrp);
		/* Inside a cgroup namespace the mount shows the namespace root's cgroup and below. */
		if (ns != &init_cgroup_ns) {
			struct cgroup *cgrp;
			struct dentry *nsdentry;

			mutex_lock(&cgroup_mutex);
			spin_lock_irq(&css_set_lock);
			cgrp = cset_cgroup_from_root(ns->root_cset, root);
			spin_unlock_irq(&css_set_lock);
			mutex_unlock(&cgroup_mutex);
			nsdentry = kernfs_node_dentry(cgrp->kn, sb);
			dput(dentry);
			/* The namespace root's cgroup was removed: there is nothing to show. */
			if (!IS_ERR(nsdentry) && d_really_is_negative(nsdentry)) {
				dput(nsdentry);
				nsdentry = (struct dentry *)ERR_PTR(-ENOENT);
			}
			dentry = nsdentry;
			/* The super block's own references (a new one's root cgroup) go with it. */
			if (IS_ERR(dentry))
				deactivate_locked_super(sb);
		}
	}
	if (pinned_sb) {
		WARN_ON(new_sb);
		deactivate_super(pinned_sb);
	}
	put_cgroup_ns(ns);
	return dentry;
}

void cgroup_kill_sb(struct super_block *sb)
{
	struct kernfs_root *kf_root = kernfs_root_from_sb(sb);
	struct cgroup_root *root = cgroup_root_from_kf(kf_root);

	/*
	 * Removed child cgroups stay on the list until they are released, in
	 * the background: counting them would leave a hierarchy unmounted just
	 * after an rmdir alive with nothing to kill it later. They hold
	 * references on the root, so it goes once they are gone.
	 */
	if (css_has_online_children(&root->cgrp.self) || root == &cgrp_dfl_root)
		cgroup_put(&root->cgrp);
	else
		percpu_ref_kill(&root->cgrp.self.refcnt);
	kernfs_kill_sb(sb);
}

} // namespace

// Both types share cgroup_mount, which tells them apart by fs_type. FS_USERNS_MOUNT admits mounts
// from user namespaces, so the capability check in cgroup_mount decides who may mount.
struct file_system_type cgroup_fs_type = {
	.name = "cgroup",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = cgroup_mount,
	.kill_sb = cgroup_kill_sb,
};

struct file_system_type cgroup2_fs_type = {
	.name = "cgroup2",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = cgroup_mount,
	.kill_sb = cgroup_kill_sb,
};

/* ---- lookups from outside ---- */

extern "C" struct cgroup_subsys_state *css_tryget_online_from_dir(struct dentry *dentry,
								   struct cgroup_subsys *ss)
{
	struct kernfs_node *kn = kernfs_node_from_dentry(dentry);
	struct file_system_type *s_type = dentry->d_sb->s_type;
	struct cgroup_subsys_state *css = nullptr;
	struct cgroup *cgrp;

	if ((s_type != &cgroup_fs_type && s_type != &cgroup2_fs_type) || !kn ||
	    kernfs_type(kn) != KERNFS_DIR)
		return (struct cgroup_subsys_state *)ERR_PTR(-EBADF);

	rcu_read_lock();
	/* The node's cgroup is cleared when the cgroup is released. */
	cgrp = (struct cgroup *)rcu_dereference_raw(kn->priv);
	if (cgrp)
		css = ss ? cgroup_css(cgrp, ss) : &cgrp->self;
	// A css that is being taken down refuses the reference. The caller gets either a css it has to
	// put or an error pointer, not null.
	if (!css || !css_tryget_online(css))
		css = (struct cgroup_subsys_state *)ERR_PTR(-ENOENT);
	rcu_read_unlock();
	return css;
}
EXPORT_SYMBOL_GPL(css_tryget_online_from_dir);

/* Under RCU; no reference. Released states were taken out of the map already. */
extern "C" struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss)
{
	WARN_ON_ONCE(!rcu_read_lock_held());
	return static_cast<struct cgroup_subsys_state *>(idr_find(&ss->css_idr, id));
}

/*
 * The state that governs cgrp for ss: its own, or the nearest ancestor's
 * where the controller is not enabled below; the root's as a last resort.
 */
extern "C" struct cgroup_subsys_state *cgroup_get_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	struct cgroup_subsys_state *css;

	rcu_read_lock();
	do {
		css = cgroup_css(cgrp, ss);
		// A css on its way offline refuses the reference, and the search goes on at the parent,
		// just as for a cgroup that has none.
		if (css && css_tryget_online(css))
			goto out_unlock;
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);

	css = init_css_set.subsys[ss->id];
	css_get(css);
out_unlock:
	rcu_read_unlock();
	return css;
}
EXPORT_SYMBOL_GPL(cgroup_get_e_css);

extern "C" struct cgroup *cgroup_get_from_fd(int fd)
{
	struct cgroup_subsys_state *css;
	struct cgroup *cgrp;
	struct file *f = fget((unsigned int)fd);

	if (!f)
		return (struct cgroup *)ERR_PTR(-EBADF);
	css = css_tryget_online_from_dir(f->f_path.dentry, nullptr);
	fput(f);
	if (IS_ERR(css))
		return (struct cgroup *)ERR_PTR(PTR_ERR(css));
	// The reference on the cgroup's own css is the reference on the cgroup, which the caller drops
	// with cgroup_put. The file is no longer needed for it. Cgroups of version-1 hierarchies are
	// refused, after giving that reference back.
	cgrp = css->cgroup;
	if (!cgroup_on_dfl(cgrp)) {
		cgroup_put(cgrp);
		return (struct cgroup *)ERR_PTR(-EBADF);
	}
	return cgrp;
}
EXPORT_SYMBOL_GPL(cgroup_get_from_fd);

/* ---- sockets ---- */

/* Set once net_prio or net_cls is configured: their tags need the socket's word. */
bool cgroup_sk_alloc_disabled;

/* The cgroup a socket's word names: the default root for an empty word or the tag form. */
extern "C" struct cgroup *sock_cgroup_ptr(const struct sock_cgroup_data *skcd)
{
	u64 v = READ_ONCE(skcd->val);

	// Bit 0 marks the tag form. A cgroup pointer is aligned and has it clear, so one word can hold
	// either. It is read once, as another processor may replace it.
	return (v & 1) || !v ? &cgrp_dfl_root.cgrp : reinterpret_cast<struct cgroup *>(v);
}

extern "C" void cgroup_sk_alloc_disable(void)
{
	// The exchange lets just one caller pass, so the message appears once even if both controllers
	// are configured at the same moment.
	if (__atomic_exchange_n(&cgroup_sk_alloc_disabled, true, __ATOMIC_RELAXED))
		return;
	pr_info("cgroup: cgroup: disabling cgroup2 socket matching due to net_prio or net_cls activation\n");
}

extern "C" void cgroup_sk_alloc(struct sock_cgroup_data *skcd)
{
	/*
	 * A clone copied its parent's word (under RCU): the reference is taken
	 * even once binding is disabled, as the clone's free drops one all the
	 * same. The parent's word may have given its reference back meanwhile
	 * (replaced by a priority index or class id): a group whose last
	 * reference is gone is named by no clone.
	 */
	if (skcd->val) {
		if (!cgroup_tryget(sock_cgroup_ptr(skcd)))
			skcd->val = 0;
		return;
	}
	if (__atomic_load_n(&cgroup_sk_alloc_disabled, __ATOMIC_RELAXED))
		return;
	/*
	 * In interrupt context current is whatever task was interrupted: its
	 * group is not the socket's, and the retry below could spin on a
	 * group on its way out that only that very task would leave.
	 */
	if (in_interrupt())
		return;
	rcu_read_lock();
	for (;;) {
		struct cgroup *cgrp = task_css_set(current)->dfl_cgrp;

		/* A migrating task may still point at a group on its way out. */
		if (likely(cgroup_tryget(cgrp))) {
			skcd->val = reinterpret_cast<u64>(cgrp);
			break;
		}
		cpu_relax();
	}
	rcu_read_unlock();
}

extern "C" void cgroup_sk_free(struct sock_cgroup_data *skcd)
{
	// For an empty word or the tag form this names the default root, which carries CSS_NO_REF, so
	// the put changes no count.
	cgroup_put(sock_cgroup_ptr(skcd));
}

extern "C" struct cgroup *cgroup_get_from_path(const char *path)
{
	struct kernfs_node *kn;
	struct cgroup *cgrp;

	// Releasing a cgroup takes this mutex, so the cgroup behind a directory found by the walk
	// stays until cgroup_get holds it. The walk starts at the default hierarchy's root, and a path
	// to a file gives -ENOTDIR.
	MutexGuard guard(cgroup_mutex);
	kn = kernfs_walk_and_get(cgrp_dfl_root.cgrp.kn, path);
	if (!kn)
		return (struct cgroup *)ERR_PTR(-ENOENT);
	if (kernfs_type(kn) == KERNFS_DIR) {
		cgrp = (struct cgroup *)kn->priv;
		cgroup_get(cgrp);
	} else {
		cgrp = (struct cgroup *)ERR_PTR(-ENOTDIR);
	}
	kernfs_put(kn);
	return cgrp;
}
EXPORT_SYMBOL_GPL(cgroup_get_from_path);

/* ---- paths and /proc ---- */

int cgroup_path_ns_locked(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns)
{
	// The path starts at the namespace's root cgroup on cgrp's own hierarchy. With the namespace
	// rooted at /a, the cgroup /a/b comes out as "/b". The caller holds css_set_lock for the
	// lookup.
	struct cgroup *root = cset_cgroup_from_root(ns->root_cset, cgrp->root);

	return kernfs_path_from_node(cgrp->kn, root->kn, buf, buflen);
}

extern "C" int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns)
{
	MutexGuard guard(cgroup_mutex);
	SpinLockIrq cset_guard(css_set_lock);

	return cgroup_path_ns_locked(cgrp, buf, buflen, ns);
}
EXPORT_SYMBOL_GPL(cgroup_path_ns);

extern "C" int task_cgroup_path(struct task_struct *task, char *buf, size_t buflen)
{
	struct cgroup_root *root, *found = nullptr;
	int ret;

	mutex_lock(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	// Picks the hierarchy with the lowest id from 1 on; 0, the default one, does not count. The
	// list is in order of creation, newest first, so it is searched to the end. If there is none,
	// the answer is "/" with its length of 1.
	list_for_each_entry(root, &cgroup_roots, root_list) {
		if (root->hierarchy_id >= 1 && (!found || root->hierarchy_id < found->hierarchy_id))
			found = root;
	}
	if (found) {
		ret = cgroup_path_ns_locked(task_cgroup_from_root(task, found), buf, buflen, &init_cgroup_ns);
	} else {
		strscpy(buf, "/", buflen);
		ret = 1;
	}
	spin_unlock_irq(&css_set_lock);
	mutex_unlock(&cgroup_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(task_cgroup_path);

extern "C" int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
				struct task_struct *tsk)
{
	struct cgroup_root *root;
	char *buf;
	int retval = 0;

	buf = (char *)kmalloc(PATH_MAX_CGROUP, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	mutex_lock(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	list_for_each_entry(root, &cgroup_roots, root_list) {
		struct cgroup_subsys *ss;
		struct cgroup *cgrp;
		int ssid, count = 0;

		if (root == &cgrp_dfl_root && !cgrp_dfl_visible)
			continue;
		// One line per hierarchy, such as "4:cpu,cpuacct:/a/b"; the default one has an empty
		// middle field. count tells whether a comma belongs before "name=", so a hierarchy without
		// controllers gives "5:name=x:/".
		seq_printf(m, "%d:", root->hierarchy_id);
		if (root != &cgrp_dfl_root) {
			for_each_subsys_in(ss, ssid, root->subsys_mask)
				seq_printf(m, "%s%s", count++ ? "," : "", ss->legacy_name);
		}
		if (root->name[0])
			seq_printf(m, "%sname=%s", count ? "," : "", root->name);
		seq_putc(m, ':');
		cgrp = task_cgroup_from_root(tsk, root);
		// An exiting task is shown at the root on version 1. On the default hierarchy it keeps
		// showing its last cgroup, which may have been removed since and is then marked as
		// deleted.
		if (cgroup_on_dfl(cgrp) || !(tsk->flags & PF_EXITING)) {
			int len = cgroup_path_ns_locked(cgrp, buf, PATH_MAX_CGROUP, current->nsproxy->cgroup_ns);

			if (len >= PATH_MAX_CGROUP)
				retval = -ENAMETOOLONG;
			else if (len < 0)
				retval = len;
			if (retval)
				goto out_unlock;
			seq_puts(m, buf);
		} else {
			seq_puts(m, "/");
		}
		if (cgroup_on_dfl(cgrp) && cgroup_is_dead(cgrp))
			seq_puts(m, " (deleted)\n");
		else
			seq_putc(m, '\n');
	}
out_unlock:
	spin_unlock_irq(&css_set_lock);
	mutex_unlock(&cgroup_mutex);
	kfree(buf);
	return retval;
}

namespace {

int proc_cgroupstats_show(struct seq_file *m, void *v)
{
	seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
	MutexGuard guard(cgroup_mutex);
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		struct cgroup_subsys *ss = cgroup_subsys[i];

		if (!ss)
			continue;
		seq_printf(m, "%s\t%d\t%d\t%d\n", ss->legacy_name, ss->root->hierarchy_id,
			   atomic_read(&ss->root->nr_cgrps), cgroup_ssid_enabled(i) ? 1 : 0);
	}
	return 0;
}

int cgroupstats_open(struct inode *inode, struct file *file)
{
	return single_open(file, proc_cgroupstats_show, nullptr);
}

const struct file_operations proc_cgroupstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = cgroupstats_open,
	.release = single_release,
};

/* ---- start-up ---- */

void cgroup_init_subsys(struct cgroup_subsys *ss, bool early)
{
	struct cgroup_subsys_state *css;

	pr_debug("cgroup: Initializing cgroup subsys %s\n", ss->name);
	mutex_lock(&cgroup_mutex);
	idr_init(&ss->css_idr);
	INIT_LIST_HEAD(&ss->cfts);
	ss->root = &cgrp_dfl_root;
	css = ss->css_alloc(nullptr);
	BUG_ON(IS_ERR_OR_NULL(css));
	init_and_link_css(css, ss, &cgrp_dfl_root.cgrp);
	// Set after init_and_link_css, which clears the css. The root css of a controller is not
	// counted, as it stays for as long as the system runs.
	css->flags |= CSS_NO_REF;
	if (early) {
		// Early controllers are set up before the id map can allocate, so the id is written by
		// hand. cgroup_init enters the css in the map later, where the range leaves it the same
		// id, 1.
		css->id = 1;
	} else {
		css->id = cgroup_idr_alloc(&ss->css_idr, css, 1, 2);
		BUG_ON(css->id < 0);
	}
	init_css_set.subsys[ss->id] = css;
	if (ss->fork)
		have_fork_callback |= 1U << ss->id;
	if (ss->exit)
		have_exit_callback |= 1U << ss->id;
	if (ss->free)
		have_free_callback |= 1U << ss->id;
	if (ss->can_fork)
		have_canfork_callback |= 1U << ss->id;
	BUG_ON(online_css(css));
	mutex_unlock(&cgroup_mutex);
}

// Either name of a controller counts. legacy_name may be null, and then the entry in
// cgroup_subsys_name stands in for it. Empty and unknown words are passed over without a message,
// and "all" ends the parsing where it is allowed.
void cgroup_parse_ss_list(char *str, u16 *mask, bool allow_all)
{
	char *token;

	while ((token = strsep(&str, ",")) != nullptr) {
		if (!*token)
			continue;
		if (allow_all && !strcmp(token, "all")) {
			*mask = (u16)~0U;
			break;
		}
		for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
			struct cgroup_subsys *ss = cgroup_subsys[i];
			const char *legacy = ss && ss->legacy_name ? ss->legacy_name : cgroup_subsys_name[i];

			if (!strcmp(token, cgroup_subsys_name[i]) || !strcmp(token, legacy))
				*mask |= 1U << i;
		}
	}
}

int __init cgroup_disable(char *str)
{
	cgroup_parse_ss_list(str, &cgroup_disable_mask, false);
	return 1;
}
__setup("cgroup_disable=", cgroup_disable);

int __init cgroup_no_v1(char *str)
{
	cgroup_parse_ss_list(str, &cgroup_no_v1_mask, true);
	return 1;
}
__setup("cgroup_no_v1=", cgroup_no_v1);

int __init cgroup_wq_init(void)
{
	cgroup_destroy_wq = alloc_workqueue("cgroup_destroy", 0, 1);
	BUG_ON(!cgroup_destroy_wq);
	// css_release queues simple work, so its worker has to be there before the first css is
	// released.
	BUG_ON(swork_get());
	// A queue of its own: cgroup_pidlist_destroy_all flushes it from an item on cgroup_destroy_wq,
	// and flushing the queue that item runs on would wait for itself.
	cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
	BUG_ON(!cgroup_pidlist_destroy_wq);
	return 0;
}
core_initcall(cgroup_wq_init);

} // namespace

extern "C" int __init cgroup_init_early(void)
{
	// Static and so all zero: the default root gets no flags, no name and no release agent.
	static struct cgroup_sb_opts opts;
	struct cgroup_subsys *ss;
	int i;

	init_css_set_lists(&init_css_set);
	atomic_set(&init_css_set.refcount, 1);
	init_cgroup_root(&cgrp_dfl_root, &opts);
	cgrp_dfl_root.cgrp.self.flags |= CSS_NO_REF;
	RCU_INIT_POINTER(init_task.cgroups, &init_css_set);
	INIT_LIST_HEAD(&init_task.cg_list);

	for_each_subsys(ss, i) {
		WARN(!ss->css_alloc || !ss->css_free || ss->name || ss->id,
		     "invalid cgroup_subsys %d:%s css_alloc=%p css_free=%p id:name=%d:%s\n", i,
		     cgroup_subsys_name[i], (void *)ss->css_alloc, (void *)ss->css_free, ss->id,
		     ss->name);
		WARN(strlen(cgroup_subsys_name[i]) > 32, "cgroup_subsys_name %s too long\n",
		     cgroup_subsys_name[i]);
		// A controller's id is its place in cgroup_subsys. cgroup_subsys_name is indexed by the
		// same number, so the two arrays have to stay in the same order.
		ss->id = i;
		ss->name = cgroup_subsys_name[i];
		if (!ss->legacy_name)
			ss->legacy_name = cgroup_subsys_name[i];
		if (ss->early_init)
			cgroup_init_subsys(ss, true);
	}
	return 0;
}

extern "C" int __init cgroup_init(void)
{
	struct cgroup_subsys *ss;
	int ssid;

	BUG_ON(percpu_init_rwsem(&cgroup_threadgroup_rwsem));
	// Keeps the semaphore's readers on their slow path from the start, so that a writer need not
	// wait for a grace period at each migration; the readers pay a little more in return.
	rcu_sync_enter_start(&cgroup_threadgroup_rwsem.rss);
	BUG_ON(cgroup_init_cftypes(nullptr, cgroup_dfl_base_files));
	BUG_ON(cgroup_init_cftypes(nullptr, cgroup_legacy_base_files));
	idr_init(&cgroup_hierarchy_idr);

	mutex_lock(&cgroup_mutex);
	// cgroup_setup_root finds the sets to link through this table, so init_css_set has to be in it
	// first. The key covers the css of the early controllers only, and the set moves to its final
	// bucket at the end.
	hlist_add_head(&init_css_set.hlist, &css_set_table[css_set_hash(init_css_set.subsys)]);
	BUG_ON(cgroup_setup_root(&cgrp_dfl_root, 0));
	mutex_unlock(&cgroup_mutex);

	for_each_subsys(ss, ssid) {
		if (ss->early_init) {
			struct cgroup_subsys_state *css = init_css_set.subsys[ss->id];

			css->id = cgroup_idr_alloc(&ss->css_idr, css, 1, 2);
			BUG_ON(css->id < 0);
		} else {
			cgroup_init_subsys(ss, false);
		}
		// init_css_set did not come from find_css_set, so its place in the list of each
		// controller's root css is made by hand.
		list_add_tail(&init_css_set.e_cset_node[ssid], &cgrp_dfl_root.cgrp.e_csets[ssid]);

		if (cgroup_disable_mask & (1U << ssid)) {
			cgroup_subsys_enabled_key[ssid] = 0;
			pr_info("Disabling %s control group subsystem\n", ss->name);
			continue;
		}
		if (cgroup_no_v1_mask & (1U << ssid))
			pr_info("Disabling %s control group subsystem in v1 mounts\n", ss->name);

		cgrp_dfl_root.subsys_mask |= 1U << ss->id;
		cgroup_subsys_on_dfl_key[ssid] = 1;
		if (ss->implicit_on_dfl)
			cgrp_dfl_implicit_ss_mask |= 1UL << ss->id;
		else if (!ss->dfl_cftypes)
			cgrp_dfl_inhibit_ss_mask |= (u16)(1U << ss->id);

		// One table for both kinds of hierarchy is added once and without a restricting flag; a
		// second round would find its entries in use and trip the check in cgroup_init_cftypes.
		if (ss->dfl_cftypes == ss->legacy_cftypes) {
			WARN_ON(cgroup_add_cftypes(ss, ss->dfl_cftypes));
		} else {
			WARN_ON(cgroup_add_dfl_cftypes(ss, ss->dfl_cftypes));
			WARN_ON(cgroup_add_legacy_cftypes(ss, ss->legacy_cftypes));
		}
		if (ss->bind)
			ss->bind(init_css_set.subsys[ssid]);

		// The tables above were merely registered, as cgroup_apply_cftypes passes over a css that
		// is not visible yet. This makes the root's files and marks the css visible, so that files
		// added later appear at once.
		mutex_lock(&cgroup_mutex);
		css_populate_dir(init_css_set.subsys[ssid]);
		mutex_unlock(&cgroup_mutex);
	}

	/* The css pointers of init_css_set are final now: rehash it. */
	hlist_del(&init_css_set.hlist);
	hlist_add_head(&init_css_set.hlist, &css_set_table[css_set_hash(init_css_set.subsys)]);

	WARN_ON(sysfs_create_mount_point(fs_kobj, "cgroup"));
	WARN_ON(register_filesystem(&cgroup_fs_type));
	WARN_ON(register_filesystem(&cgroup2_fs_type));
	WARN_ON(!proc_create("cgroups", 0, nullptr, &proc_cgroupstats_operations));
	return 0;
}
