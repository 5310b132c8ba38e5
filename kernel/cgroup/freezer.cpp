/*
 * The freezer controller: stops and resumes every task of a cgroup subtree
 * through the task freezer. A cgroup is FREEZING while it or an ancestor
 * asks for it, and FROZEN once every task and every child has stopped;
 * the FROZEN bit is worked out when "freezer.state" is read.
 */
#include <varno/cgroup.h>
#include <varno/freezer.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/seq_file.h>
#include <varno/kernfs.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>
#include <varno/err.h>
#include <varno/errno.h>

enum freezer_state_flags {
	CGROUP_FREEZER_ONLINE = (1 << 0),
	CGROUP_FREEZING_SELF = (1 << 1),
	CGROUP_FREEZING_PARENT = (1 << 2),
	CGROUP_FROZEN = (1 << 3),
	CGROUP_FREEZING = CGROUP_FREEZING_SELF | CGROUP_FREEZING_PARENT,
};

namespace {

struct freezer {
	struct cgroup_subsys_state css;
	unsigned int state;
};

DEFINE_MUTEX(freezer_mutex);

struct freezer *css_freezer(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct freezer, css) : nullptr;
}

struct freezer *task_freezer(struct task_struct *task)
{
	return css_freezer(task_css(task, freezer_cgrp_id));
}

struct freezer *parent_freezer(struct freezer *freezer)
{
	return css_freezer(freezer->css.parent);
}

const char *freezer_state_strs(unsigned int state)
{
	if (state & CGROUP_FROZEN)
		return "FROZEN";
	if (state & CGROUP_FREEZING)
		return "FREEZING";
	return "THAWED";
}

struct cgroup_subsys_state *freezer_css_alloc(struct cgroup_subsys_state *parent_css)
{
	auto *freezer = (struct freezer *)kzalloc(sizeof(struct freezer), GFP_KERNEL);

	if (!freezer)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	return &freezer->css;
}

int freezer_css_online(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);
	struct freezer *parent = parent_freezer(freezer);

	MutexGuard guard(freezer_mutex);
	freezer->state |= CGROUP_FREEZER_ONLINE;
	if (parent && (parent->state & CGROUP_FREEZING)) {
		freezer->state |= CGROUP_FREEZING_PARENT | CGROUP_FROZEN;
		atomic_inc(&system_freezing_cnt);
	}
	return 0;
}

void freezer_css_offline(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);

	MutexGuard guard(freezer_mutex);
	if (freezer->state & CGROUP_FREEZING)
		atomic_dec(&system_freezing_cnt);
	freezer->state = 0;
}

void freezer_css_free(struct cgroup_subsys_state *css)
{
	kfree(css_freezer(css));
}

void freezer_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct cgroup_subsys_state *new_css;

	MutexGuard guard(freezer_mutex);
	cgroup_taskset_for_each(task, new_css, tset) {
		struct freezer *freezer = css_freezer(new_css);

		if (!(freezer->state & CGROUP_FREEZING)) {
			__thaw_task(task);
		} else {
			freeze_task(task);
			while (freezer && (freezer->state & CGROUP_FROZEN)) {
				freezer->state &= ~CGROUP_FROZEN;
				freezer = parent_freezer(freezer);
			}
		}
	}
}

void freezer_fork(struct task_struct *task)
{
	struct freezer *freezer;

	/* The root never freezes: nothing to do for its tasks. */
	if (!task_css(task, freezer_cgrp_id)->parent)
		return;
	MutexGuard guard(freezer_mutex);
	rcu_read_lock();
	freezer = task_freezer(task);
	if (freezer->state & CGROUP_FREEZING)
		freeze_task(task);
	rcu_read_unlock();
}

void update_if_frozen(struct cgroup_subsys_state *css)
{
	struct freezer *freezer = css_freezer(css);
	struct cgroup_subsys_state *pos;
	struct css_task_iter it;
	struct task_struct *task;

	if (!(freezer->state & CGROUP_FREEZING) || (freezer->state & CGROUP_FROZEN))
		return;

	rcu_read_lock();
	css_for_each_child(pos, css) {
		struct freezer *child = css_freezer(pos);

		if ((child->state & CGROUP_FREEZER_ONLINE) && !(child->state & CGROUP_FROZEN)) {
			rcu_read_unlock();
			return;
		}
	}
	rcu_read_unlock();

	css_task_iter_start(css, &it);
	while ((task = css_task_iter_next(&it))) {
		if (freezing(task)) {
			if (!frozen(task) && !freezer_should_skip(task))
				goto out_iter_end;
		}
	}
	freezer->state |= CGROUP_FROZEN;
out_iter_end:
	css_task_iter_end(&it);
}

struct cgroup_subsys_state *seq_css(struct seq_file *m)
{
	return of_css((struct kernfs_open_file *)m->private_);
}

int freezer_read(struct seq_file *m, void *v)
{
	struct cgroup_subsys_state *css = seq_css(m), *pos;

	mutex_lock(&freezer_mutex);
	rcu_read_lock();
	css_for_each_descendant_post(pos, css) {
		if (!css_tryget_online(pos))
			continue;
		rcu_read_unlock();
		update_if_frozen(pos);
		rcu_read_lock();
		css_put(pos);
	}
	rcu_read_unlock();
	mutex_unlock(&freezer_mutex);
	seq_puts(m, freezer_state_strs(css_freezer(css)->state));
	seq_putc(m, '\n');
	return 0;
}

void freeze_cgroup(struct freezer *freezer)
{
	struct css_task_iter it;
	struct task_struct *task;

	css_task_iter_start(&freezer->css, &it);
	while ((task = css_task_iter_next(&it)))
		freeze_task(task);
	css_task_iter_end(&it);
}

void unfreeze_cgroup(struct freezer *freezer)
{
	struct css_task_iter it;
	struct task_struct *task;

	css_task_iter_start(&freezer->css, &it);
	while ((task = css_task_iter_next(&it)))
		__thaw_task(task);
	css_task_iter_end(&it);
}

void freezer_apply_state(struct freezer *freezer, bool freeze, unsigned int state)
{
	if (!(freezer->state & CGROUP_FREEZER_ONLINE))
		return;
	if (freeze) {
		if (!(freezer->state & CGROUP_FREEZING))
			atomic_inc(&system_freezing_cnt);
		freezer->state |= state;
		freeze_cgroup(freezer);
	} else {
		bool was_freezing = freezer->state & CGROUP_FREEZING;

		freezer->state &= ~state;
		if (!(freezer->state & CGROUP_FREEZING)) {
			if (was_freezing)
				atomic_dec(&system_freezing_cnt);
			freezer->state &= ~CGROUP_FROZEN;
			unfreeze_cgroup(freezer);
		}
	}
}

void freezer_change_state(struct freezer *freezer, bool freeze)
{
	struct cgroup_subsys_state *pos;

	mutex_lock(&freezer_mutex);
	rcu_read_lock();
	css_for_each_descendant_pre(pos, &freezer->css) {
		struct freezer *pos_f = css_freezer(pos);
		struct freezer *parent = parent_freezer(pos_f);

		if (!css_tryget_online(pos))
			continue;
		rcu_read_unlock();
		if (pos_f == freezer)
			freezer_apply_state(pos_f, freeze, CGROUP_FREEZING_SELF);
		else
			freezer_apply_state(pos_f, parent->state & CGROUP_FREEZING, CGROUP_FREEZING_PARENT);
		rcu_read_lock();
		css_put(pos);
	}
	rcu_read_unlock();
	mutex_unlock(&freezer_mutex);
}

ssize_t freezer_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	bool freeze;

	buf = strim(buf);
	if (!strcmp(buf, "THAWED"))
		freeze = false;
	else if (!strcmp(buf, "FROZEN"))
		freeze = true;
	else
		return -EINVAL;
	freezer_change_state(css_freezer(of_css(of)), freeze);
	return (ssize_t)nbytes;
}

u64 freezer_self_freezing_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (css_freezer(css)->state & CGROUP_FREEZING_SELF) ? 1 : 0;
}

u64 freezer_parent_freezing_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (css_freezer(css)->state & CGROUP_FREEZING_PARENT) ? 1 : 0;
}

struct cftype files[] = {
	{ .name = "state", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = freezer_read, .write = freezer_write },
	{ .name = "self_freezing", .flags = CFTYPE_NOT_ON_ROOT, .read_u64 = freezer_self_freezing_read },
	{ .name = "parent_freezing", .flags = CFTYPE_NOT_ON_ROOT,
	  .read_u64 = freezer_parent_freezing_read },
	{},
};

} // namespace

extern "C" bool cgroup_freezing(struct task_struct *task)
{
	bool ret;

	rcu_read_lock();
	ret = task_freezer(task)->state & CGROUP_FREEZING;
	rcu_read_unlock();
	return ret;
}

struct cgroup_subsys freezer_cgrp_subsys = {
	.css_alloc = freezer_css_alloc,
	.css_online = freezer_css_online,
	.css_offline = freezer_css_offline,
	.css_free = freezer_css_free,
	.attach = freezer_attach,
	.fork = freezer_fork,
	.legacy_cftypes = files,
};
