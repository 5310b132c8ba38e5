/*
 * The pids controller: limits the number of tasks in a cgroup subtree.
 * Every task charged to a cgroup counts in it and in each ancestor below
 * the root; a fork fails with -EAGAIN once any of those counts would pass
 * its limit. Moving tasks in is never refused.
 */
#include <varno/cgroup.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/kstrtox.h>
#include <varno/seq_file.h>
#include <varno/printk.h>
#include <varno/kernfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/pid.h>

// Each cgroup keeps an atomic count of tasks, and a charge or uncharge walks from one css up
// through its parents, stopping before the root, which is never charged. A fork is charged in
// can_fork; cancel_fork gives that charge back if the fork fails later, and free gives it back
// once the task is gone. A migration moves the charge in can_attach, and cancel_attach reverses
// the move. No lock guards the counts or the limit, so they are atomics or go through READ_ONCE
// and WRITE_ONCE.
#define PIDS_MAX (PID_MAX_LIMIT + 1ULL)
#define PIDS_MAX_STR "max"

namespace {

struct pids_cgroup {
	struct cgroup_subsys_state css;
	atomic64_t counter;
	// Ranges from 0 to PIDS_MAX; PIDS_MAX itself means no limit and is shown as "max".
	s64 limit;
	struct cgroup_file events_file;
	// Counts refused forks of tasks in this cgroup, even when it was an ancestor's limit that was
	// hit.
	atomic64_t events_limit;
};

struct pids_cgroup *css_pids(struct cgroup_subsys_state *css)
{
	return container_of(css, struct pids_cgroup, css);
}

// Null at the root, which is what ends the charge loops before the root is counted.
struct pids_cgroup *parent_pids(struct pids_cgroup *pids)
{
	return pids->css.parent ? css_pids(pids->css.parent) : nullptr;
}

struct cgroup_subsys_state *pids_css_alloc(struct cgroup_subsys_state *parent)
{
	auto *pids = (struct pids_cgroup *)kzalloc(sizeof(struct pids_cgroup), GFP_KERNEL);

	if (!pids)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	pids->limit = PIDS_MAX;
	atomic64_set(&pids->counter, 0);
	atomic64_set(&pids->events_limit, 0);
	return &pids->css;
}

void pids_css_free(struct cgroup_subsys_state *css)
{
	kfree(css_pids(css));
}

void pids_cancel(struct pids_cgroup *pids, int num)
{
	// A negative result means that a charge was released twice or never made.
	WARN_ON_ONCE(atomic64_add_return(-num, &pids->counter) < 0);
}

void pids_uncharge(struct pids_cgroup *pids, int num)
{
	for (struct pids_cgroup *p = pids; parent_pids(p); p = parent_pids(p))
		pids_cancel(p, num);
}

// Ignores the limits, so a migration can push a count above them; forks then fail until the count
// falls again.
void pids_charge(struct pids_cgroup *pids, int num)
{
	for (struct pids_cgroup *p = pids; parent_pids(p); p = parent_pids(p))
		atomic64_add(num, &p->counter);
}

// Adds first and judges the returned value, so two racing forks cannot both take the last place:
// with limit 10 and count 9, one sees 10 and passes, the other sees 11 and reverts.
int pids_try_charge(struct pids_cgroup *pids, int num)
{
	struct pids_cgroup *p, *q;

	for (p = pids; parent_pids(p); p = parent_pids(p)) {
		s64 new_value = atomic64_add_return(num, &p->counter);

		if (new_value > READ_ONCE(p->limit))
			goto revert;
	}
	return 0;

// p is the level that refused and it is already charged: the loop undoes the levels below it, then
// p itself is undone. Levels above p were not reached.
revert:
	for (q = pids; q != p; q = parent_pids(q))
		pids_cancel(q, num);
	pids_cancel(p, num);
	return -EAGAIN;
}

int pids_can_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct cgroup_subsys_state *dst_css;

	cgroup_taskset_for_each(task, dst_css, tset) {
		struct pids_cgroup *pids = css_pids(dst_css);
		struct pids_cgroup *old_pids = css_pids(task_css(task, pids_cgrp_id));

		// Charging before releasing keeps a shared ancestor from dipping: it goes 5, 6, 5 and not
		// 5, 4, 5, where a concurrent fork could take the freed place.
		pids_charge(pids, 1);
		pids_uncharge(old_pids, 1);
	}
	return 0;
}

void pids_cancel_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct cgroup_subsys_state *dst_css;

	// Works only while task_css still gives the source css, as it did in pids_can_attach.
	cgroup_taskset_for_each(task, dst_css, tset) {
		struct pids_cgroup *pids = css_pids(dst_css);
		struct pids_cgroup *old_pids = css_pids(task_css(task, pids_cgrp_id));

		pids_charge(old_pids, 1);
		pids_uncharge(pids, 1);
	}
}

/* The forking task's css: the child still shares its parent's set here. */
struct pids_cgroup *current_pids(void)
{
	return css_pids(task_css(current, pids_cgrp_id));
}

int pids_can_fork(struct task_struct *task)
{
	struct pids_cgroup *pids = current_pids();
	int err = pids_try_charge(pids, 1);

	if (err) {
		/*
		 * The fork holds cgroup_threadgroup_rwsem for reading, and a
		 * migration waits for it holding cgroup_mutex: the path comes
		 * from the directory nodes alone, never through cgroup_mutex.
		 */
		if (atomic64_inc_return(&pids->events_limit) == 1) {
			pr_info("cgroup: fork rejected by pids controller in ");
			pr_cont_kernfs_path(pids->css.cgroup->kn);
			pr_cont("\n");
		}
		cgroup_file_notify(&pids->events_file);
	}
	return err;
}

// Relies on the current task not having changed cgroup since pids_can_fork, so that the same
// counters are released.
void pids_cancel_fork(struct task_struct *task)
{
	pids_uncharge(current_pids(), 1);
}

void pids_free(struct task_struct *task)
{
	pids_uncharge(css_pids(task_css(task, pids_cgrp_id)), 1);
}

// A limit below the present count is accepted: running tasks stay, and only further forks are
// refused.
ssize_t pids_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct pids_cgroup *pids = css_pids(of_css(of));
	long long limit;

	buf = strim(buf);
	if (!strcmp(buf, PIDS_MAX_STR)) {
		limit = PIDS_MAX;
	} else {
		/* A number too large for 64 bits is as invalid as one past the limit. */
		if (kstrtoll(buf, 10, &limit) || limit < 0 || limit >= (long long)PIDS_MAX)
			return -EINVAL;
	}
	WRITE_ONCE(pids->limit, limit);
	return (ssize_t)nbytes;
}

int pids_max_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	s64 limit = READ_ONCE(css_pids(of_css(of))->limit);

	if (limit >= (s64)PIDS_MAX)
		seq_printf(sf, "%s\n", PIDS_MAX_STR);
	else
		seq_printf(sf, "%lld\n", (long long)limit);
	return 0;
}

s64 pids_current_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return atomic64_read(&css_pids(css)->counter);
}

int pids_events_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;

	seq_printf(sf, "max %lld\n", (long long)atomic64_read(&css_pids(of_css(of))->events_limit));
	return 0;
}

// The files are left off the root, where no count is kept. The empty entry ends the table.
struct cftype pids_files[] = {
	{ .name = "max", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = pids_max_show, .write = pids_max_write },
	{ .name = "current", .flags = CFTYPE_NOT_ON_ROOT, .read_s64 = pids_current_read },
	{ .name = "events", .flags = CFTYPE_NOT_ON_ROOT,
	  .file_offset = offsetof(struct pids_cgroup, events_file), .seq_show = pids_events_show },
	{},
};

} // namespace

struct cgroup_subsys pids_cgrp_subsys = {
	.css_alloc = pids_css_alloc,
	.css_free = pids_css_free,
	.can_attach = pids_can_attach,
	.cancel_attach = pids_cancel_attach,
	.can_fork = pids_can_fork,
	.cancel_fork = pids_cancel_fork,
	.free = pids_free,
	.dfl_cftypes = pids_files,
	.legacy_cftypes = pids_files,
};
