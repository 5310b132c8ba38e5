/*
 * Version-1 hierarchies: mount options, remount, rename, the legacy core
 * files, pid lists of "cgroup.procs" and "tasks", and the release agent.
 */
#include "cgroup-internal.h"
#include <varno/slab.h>
#include <varno/vmalloc.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/seq_file.h>
#include <varno/sort.h>
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/sched/signal.h>
#include <varno/umh.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/printk.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/jiffies.h>
#include <varno/cgroupstats.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/delayacct.h>
#include <varno/lock_guard.h>
#include <varno/trace_events_cgroup.h>

// Counted in jiffies, as mod_delayed_work takes it. A pid list outlives the read that built it by
// this long, and cgroup_pidlist_stop pushes the expiry out again, so a file read in many small
// pieces keeps its sorted array instead of building one per read.
#define CGROUP_PIDLIST_DESTROY_DELAY 250

namespace {

// A controller masked by cgroup_no_v1_mask is treated like one that is not there: naming it gives
// -ENOENT, while the implied full set leaves it out without an error.
bool cgroup_v1_usable(int ssid)
{
	return cgroup_ssid_enabled(ssid) && !(cgroup_no_v1_mask & (1U << ssid));
}

bool valid_name_char(char c)
{
	return isalnum(c) || c == '.' || c == '-' || c == '_';
}

/*
 * The release agent runs as a full-rights helper of the initial namespaces:
 * only an administrator there may name it, never one of a user namespace
 * that mounted or opened the hierarchy. cred is the mounter's or the
 * opener's; the caller must hold the capability as well.
 */
bool may_set_release_agent(const struct cred *cred)
{
	return cred->user_ns == &init_user_ns && capable(CAP_SYS_ADMIN);
}

} // namespace

// Fills opts from the comma-separated option string, which strsep cuts up in place; null data
// gives no token and so selects the full set. An error return may leave release_agent or name
// allocated, so the caller frees both whatever the result. That works because opts is cleared
// before the first return.
int parse_cgroupfs_options(char *data, struct cgroup_sb_opts *opts)
{
	char *token, *o = data;
	bool all_ss = false, one_ss = false;
	u16 mask = (u16)~0U;
	struct cgroup_subsys *ss;
	int nr_opts = 0, i;

	memset(opts, 0, sizeof(*opts));
	while ((token = strsep(&o, ",")) != nullptr) {
		nr_opts++;
		if (!*token)
			return -EINVAL;
		if (!strcmp(token, "none")) {
			opts->none = true;
			continue;
		}
		if (!strcmp(token, "all")) {
			// "all" and a named controller exclude each other in either order: this test catches
			// "cpu,all", the one in the controller loop "all,cpu".
			if (one_ss)
				return -EINVAL;
			all_ss = true;
			continue;
		}
		if (!strcmp(token, "noprefix")) {
			opts->flags |= CGRP_ROOT_NOPREFIX;
			continue;
		}
		if (!strcmp(token, "clone_children")) {
			opts->cpuset_clone_children = true;
			continue;
		}
		if (!strcmp(token, "xattr")) {
			opts->flags |= CGRP_ROOT_XATTR;
			continue;
		}
		if (!strncmp(token, "release_agent=", 14)) {
			if (opts->release_agent)
				return -EINVAL;
			if (!may_set_release_agent(current_cred()))
				return -EPERM;
			opts->release_agent = kstrndup(token + 14, PATH_MAX_CGROUP - 1, GFP_KERNEL);
			if (!opts->release_agent)
				return -ENOMEM;
			continue;
		}
		if (!strncmp(token, "name=", 5)) {
			const char *name = token + 5;

			if (!*name)
				return -EINVAL;
			for (const char *c = name; *c; c++)
				if (!valid_name_char(*c))
					return -EINVAL;
			if (opts->name)
				return -EINVAL;
			opts->name = kstrndup(name, MAX_CFTYPE_NAME - 1, GFP_KERNEL);
			if (!opts->name)
				return -ENOMEM;
			continue;
		}
		bool found = false;

		for (i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
			ss = cgroup_subsys[i];
			if (!ss || strcmp(token, ss->legacy_name) || !cgroup_v1_usable(i))
				continue;
			if (all_ss)
				return -EINVAL;
			opts->subsys_mask |= 1U << i;
			one_ss = true;
			found = true;
			break;
		}
		if (!found)
			return -ENOENT;
	}

	// Options such as "xattr" alone select every usable controller. "name=x" alone leaves the mask
	// empty, which lets cgroup_mount look for an existing hierarchy by its name.
	if (all_ss || (!one_ss && !opts->none && !opts->name)) {
		for (i = 0; i < CGROUP_SUBSYS_COUNT; i++)
			if (cgroup_subsys[i] && cgroup_v1_usable(i))
				opts->subsys_mask |= 1U << i;
	}
	if (!opts->subsys_mask && !opts->name)
		return -EINVAL;
	// Without prefixes, files of two controllers could clash, so noprefix goes with cpuset alone.
	// mask is all ones here and the test comes down to the bits other than cpuset's:
	// "noprefix,cpuset" passes, "noprefix,cpuset,cpu" does not.
	if ((opts->flags & CGRP_ROOT_NOPREFIX) && (opts->subsys_mask & mask & ~(1U << cpuset_cgrp_id)))
		return -EINVAL;
	if (opts->subsys_mask && opts->none)
		return -EINVAL;
	return 0;
}

int cgroup_show_options(struct seq_file *seq, struct kernfs_root *kf_root)
{
	struct cgroup_root *root = cgroup_root_from_kf(kf_root);
	struct cgroup_subsys *ss;
	int ssid;

	if (root == &cgrp_dfl_root)
		return 0;
	for_each_subsys_in(ss, ssid, root->subsys_mask) {
		seq_putc(seq, ',');
		seq_escape(seq, ss->legacy_name, ",= \t\n\\");
	}
	if (root->flags & CGRP_ROOT_NOPREFIX)
		seq_puts(seq, ",noprefix");
	if (root->flags & CGRP_ROOT_XATTR)
		seq_puts(seq, ",xattr");
	spin_lock(&release_agent_path_lock);
	if (root->release_agent_path[0]) {
		seq_puts(seq, ",release_agent=");
		// The path may hold any character, unlike the checked name, so separators are escaped to
		// keep a comma in it from reading as a further option.
		seq_escape(seq, root->release_agent_path, ", \t\n\\");
	}
	spin_unlock(&release_agent_path_lock);
	if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags))
		seq_puts(seq, ",clone_children");
	if (root->name[0]) {
		seq_puts(seq, ",name=");
		seq_escape(seq, root->name, ", \t\n\\");
	}
	return 0;
}

// Only the controller set and the release agent can change; the flags, and a name if one is given,
// must match. With cpu and cpuacct bound and "cpu,memory" asked for, added_mask is memory and
// removed_mask is cpuacct.
int cgroup_remount(struct kernfs_root *kf_root, int *flags, char *data)
{
	struct cgroup_root *root = cgroup_root_from_kf(kf_root);
	struct cgroup_sb_opts opts;
	u16 added_mask, removed_mask;
	int ret;

	if (root == &cgrp_dfl_root) {
		pr_err("cgroup: remount is not allowed\n");
		return -EINVAL;
	}
	// Returns with cgroup_mutex held, which out_unlock drops. The drain matters because
	// controllers to be added come from the default hierarchy, where their old states may still be
	// going offline.
	cgroup_lock_and_drain_offline(&cgrp_dfl_root.cgrp);
	ret = parse_cgroupfs_options(data, &opts);
	if (ret)
		goto out_unlock;
	if (opts.subsys_mask != root->subsys_mask || opts.release_agent)
		pr_warn("cgroup: option changes via remount are deprecated (pid=%d comm=%s)\n",
			task_tgid_nr(current), current->comm);
	added_mask = (u16)(opts.subsys_mask & ~root->subsys_mask);
	removed_mask = (u16)(root->subsys_mask & ~opts.subsys_mask);
	if ((opts.flags ^ root->flags) || (opts.name && strcmp(opts.name, root->name))) {
		pr_err("cgroup: option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"\n", opts.flags,
		       opts.name ?: "", root->flags, root->name);
		ret = -EINVAL;
		goto out_unlock;
	}
	// Removed children stay on this list until css_release_work_fn unlinks them, so a remount
	// right after an rmdir can still find the hierarchy busy.
	if (!list_empty(&root->cgrp.self.children)) {
		ret = -EBUSY;
		goto out_unlock;
	}
	// Binding the added controllers can be refused with -EBUSY before anything has moved, so it
	// goes first; the removed ones are given back only after it succeeded.
	ret = rebind_subsystems(root, added_mask);
	if (ret)
		goto out_unlock;
	WARN_ON(rebind_subsystems(&cgrp_dfl_root, removed_mask));
	if (opts.release_agent) {
		spin_lock(&release_agent_path_lock);
		strscpy(root->release_agent_path, opts.release_agent, PATH_MAX_CGROUP);
		spin_unlock(&release_agent_path_lock);
	}
	trace_cgroup_remount(root);
out_unlock:
	kfree(opts.release_agent);
	kfree(opts.name);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

/*
 * Moves every task of from into to, one at a time: a task that forks
 * meanwhile leaves its child in from's css sets, which the next round
 * picks up. Used by cpusets left without processors or nodes.
 */
extern "C" int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from)
{
	struct cgroup_mgctx mgctx = CGROUP_MGCTX_INIT(mgctx);
	struct cgrp_cset_link *link;
	struct css_task_iter it;
	struct task_struct *task;
	int ret;

	if (cgroup_on_dfl(to))
		return -EINVAL;
	if (!cgroup_may_migrate_to(to))
		return -EBUSY;

	mutex_lock(&cgroup_mutex);
	percpu_down_write(&cgroup_threadgroup_rwsem);

	spin_lock_irq(&css_set_lock);
	list_for_each_entry(link, &from->cset_links, cset_link)
		cgroup_migrate_add_src(link->cset, to, &mgctx);
	spin_unlock_irq(&css_set_lock);

	ret = cgroup_migrate_prepare_dst(&mgctx);
	if (ret)
		goto out_err;
	do {
		// The walk starts afresh for each task, as the move changes the lists it runs over. The
		// extra reference on the task is needed because css_task_iter_end drops the iterator's
		// own.
		css_task_iter_start(&from->self, &it);
		do {
			task = css_task_iter_next(&it);
		} while (task && (task->flags & PF_EXITING));
		if (task)
			get_task_struct(task);
		css_task_iter_end(&it);
		if (task) {
			ret = cgroup_migrate(task, false, &mgctx, to->root);
			if (!ret)
				trace_cgroup_transfer_tasks(to, task, false);
			put_task_struct(task);
		}
	} while (task && !ret);
out_err:
	cgroup_migrate_finish(&mgctx);
	percpu_up_write(&cgroup_threadgroup_rwsem);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

// Adds to the counters without clearing them first, so the caller passes a zeroed stats.
extern "C" int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry)
{
	struct kernfs_node *kn = kernfs_node_from_dentry(dentry);
	struct cgroup *cgrp;
	struct css_task_iter it;
	struct task_struct *tsk;

	/* A directory of a version-1 hierarchy only. */
	if (dentry->d_sb->s_type != &cgroup_fs_type || !kn || kernfs_type(kn) != KERNFS_DIR)
		return -EINVAL;

	// css_release_work_fn needs this mutex before it clears kn->priv and queues the free, so a
	// cgroup found here stays in memory for the whole walk, which runs outside the RCU section.
	MutexGuard guard(cgroup_mutex);
	rcu_read_lock();
	cgrp = (struct cgroup *)rcu_dereference_raw(kn->priv);
	if (!cgrp || cgroup_is_dead(cgrp)) {
		rcu_read_unlock();
		return -ENOENT;
	}
	rcu_read_unlock();

	css_task_iter_start(&cgrp->self, &it);
	while ((tsk = css_task_iter_next(&it))) {
		switch (READ_ONCE(tsk->state)) {
		case TASK_RUNNING:
			stats->nr_running++;
			break;
		case TASK_INTERRUPTIBLE:
			stats->nr_sleeping++;
			break;
		case TASK_UNINTERRUPTIBLE:
			stats->nr_uninterruptible++;
			break;
		case TASK_STOPPED:
			stats->nr_stopped++;
			break;
		default:
			if (delayacct_is_task_waiting_on_io(tsk))
				stats->nr_io_wait++;
			break;
		}
	}
	css_task_iter_end(&it);
	return 0;
}

int cgroup_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name)
{
	struct cgroup *cgrp = (struct cgroup *)kn->priv;
	int ret;

	if (kernfs_type(kn) != KERNFS_DIR)
		return -ENOTDIR;
	if (kn->parent != new_parent)
		return -EIO;
	if (cgroup_on_dfl(cgrp))
		return -EPERM;
	// Removal waits for active references while it holds cgroup_mutex, as cgroup_destroy_locked
	// does in kernfs_remove. The references of both nodes are therefore stepped out of before the
	// mutex is taken here; keeping them could deadlock.
	kernfs_break_active_protection(new_parent);
	kernfs_break_active_protection(kn);
	mutex_lock(&cgroup_mutex);
	ret = kernfs_rename(kn, new_parent, new_name);
	if (!ret)
		trace_cgroup_rename(cgrp);
	mutex_unlock(&cgroup_mutex);
	kernfs_unbreak_active_protection(kn);
	kernfs_unbreak_active_protection(new_parent);
	return ret;
}

/* ---- the release agent ---- */

void check_for_release(struct cgroup *cgrp)
{
	// Only queues work, as callers hold css_set_lock or cgroup_mutex: cgroup_release_agent takes
	// both locks itself and sleeps. A cgroup qualifies once it has neither tasks in its subtree
	// nor online children.
	if (cgrp && test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags) && !cgrp->populated_cnt &&
	    !css_has_online_children(&cgrp->self) && !cgroup_is_dead(cgrp))
		schedule_work(&cgrp->release_agent_work);
}

void cgroup_release_agent(struct work_struct *work)
{
	struct cgroup *cgrp = container_of(work, struct cgroup, release_agent_work);
	char *pathbuf = nullptr, *agentbuf = nullptr;
	char *argv[3], *envp[3];
	int ret;

	mutex_lock(&cgroup_mutex);
	pathbuf = (char *)kmalloc(PATH_MAX_CGROUP, GFP_KERNEL);
	// Writers of the path hold cgroup_mutex too, so the copy is whole, and the agent can run from
	// it after the mutex is dropped. An empty path means that no agent is set.
	agentbuf = kstrdup(cgrp->root->release_agent_path, GFP_KERNEL);
	if (!pathbuf || !agentbuf || !agentbuf[0])
		goto out;
	spin_lock_irq(&css_set_lock);
	ret = cgroup_path_ns_locked(cgrp, pathbuf, PATH_MAX_CGROUP, &init_cgroup_ns);
	spin_unlock_irq(&css_set_lock);
	// The returned length may exceed the buffer, which means a cut path; the agent is not run on
	// it, as it could name another cgroup.
	if (ret < 0 || ret >= PATH_MAX_CGROUP)
		goto out;
	argv[0] = agentbuf;
	argv[1] = pathbuf;
	argv[2] = nullptr;
	envp[0] = (char *)"HOME=/";
	envp[1] = (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	envp[2] = nullptr;
	// An agent that removes the cgroup needs this mutex itself. UMH_WAIT_EXEC waits for the
	// program to start, not for it to finish.
	mutex_unlock(&cgroup_mutex);
	call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
	goto out_free;
out:
	mutex_unlock(&cgroup_mutex);
out_free:
	kfree(agentbuf);
	kfree(pathbuf);
}

/* ---- pid lists ---- */

namespace {

// One sorted snapshot per file type and pid namespace, as ids differ between namespaces. The
// owner's pidlist_mutex guards it. The namespace is held by a reference, while owner is a plain
// pointer: cgroup_pidlist_destroy_all empties the list before the cgroup is freed.
struct cgroup_pidlist {
	struct {
		enum cgroup_filetype type;
		struct pid_namespace *ns;
	} key;
	pid_t *list;
	int length;
	struct list_head links;
	struct cgroup *owner;
	struct delayed_work destroy_dwork;
};

void pidlist_free(void *p) { kvfree(p); }

void cgroup_pidlist_destroy_work_fn(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct cgroup_pidlist *l = container_of(dwork, struct cgroup_pidlist, destroy_dwork);
	struct cgroup_pidlist *tofree = nullptr;

	mutex_lock(&l->owner->pidlist_mutex);
	// A reader may have armed the work again between its firing and this lock. The list then
	// stays, and the later run frees it.
	if (!delayed_work_pending(dwork)) {
		list_del(&l->links);
		pidlist_free(l->list);
		put_pid_ns(l->key.ns);
		tofree = l;
	}
	mutex_unlock(&l->owner->pidlist_mutex);
	kfree(tofree);
}

int cmppid(const void *a, const void *b)
{
	return *(const pid_t *)a - *(const pid_t *)b;
}

// Swaps each pair of neighbouring bits, so 1 becomes 2, 2 becomes 1 and 6 (0110) becomes 9 (1001);
// applied twice it gives the id back. The default hierarchy sorts by this value, so ids 1, 2, 3, 4
// are listed as 2, 1, 3, 4.
pid_t pid_fry(pid_t pid)
{
	unsigned int p = (unsigned int)pid;

	return (pid_t)(((p & 0x55555555U) << 1) | ((p & 0xAAAAAAAAU) >> 1));
}

pid_t cgroup_pid_fry(struct cgroup *cgrp, pid_t pid)
{
	return cgroup_on_dfl(cgrp) ? pid_fry(pid) : pid;
}

int fried_cmppid(const void *a, const void *b)
{
	return pid_fry(*(const pid_t *)a) - pid_fry(*(const pid_t *)b);
}

struct cgroup_pidlist *cgroup_pidlist_find(struct cgroup *cgrp, enum cgroup_filetype type)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct cgroup_pidlist *l;

	list_for_each_entry(l, &cgrp->pidlists, links)
		if (l->key.type == type && l->key.ns == ns)
			return l;
	return nullptr;
}

struct cgroup_pidlist *cgroup_pidlist_find_create(struct cgroup *cgrp, enum cgroup_filetype type)
{
	struct cgroup_pidlist *l = cgroup_pidlist_find(cgrp, type);

	if (l)
		return l;
	l = (struct cgroup_pidlist *)kzalloc(sizeof(*l), GFP_KERNEL);
	if (!l)
		return nullptr;
	INIT_DELAYED_WORK(&l->destroy_dwork, cgroup_pidlist_destroy_work_fn);
	l->key.type = type;
	l->key.ns = get_pid_ns(task_active_pid_ns(current));
	l->owner = cgrp;
	list_add(&l->links, &cgrp->pidlists);
	return l;
}

// Expects a sorted list and packs it in place. For 3, 3, 5, 5, 7 the writes put 5 and 7 behind the
// first 3 and the result is 3; duplicates at the very end leave through the goto, before src would
// index past the array.
int pidlist_uniq(pid_t *list, int length)
{
	int src, dest = 1;

	if (length == 0 || length == 1)
		return length;
	for (src = 1; src < length; src++) {
		while (list[src] == list[src - 1]) {
			src++;
			if (src == length)
				goto after;
		}
		list[dest] = list[src];
		dest++;
	}
after:
	return dest;
}

int pidlist_array_load(struct cgroup *cgrp, enum cgroup_filetype type, struct cgroup_pidlist **lp)
{
	struct cgrp_cset_link *link;
	struct css_task_iter it;
	struct task_struct *tsk;
	struct cgroup_pidlist *l;
	pid_t *array;
	int length = 0, n = 0;

	spin_lock_irq(&css_set_lock);
	// Each linked task holds a reference on its set, so the sum is an upper bound at this moment.
	// Tasks may still arrive after the unlock; the n == length test below leaves them out rather
	// than overrun the array.
	list_for_each_entry(link, &cgrp->cset_links, cset_link)
		length += atomic_read(&link->cset->refcount);
	spin_unlock_irq(&css_set_lock);

	array = (pid_t *)kvmalloc((size_t)(length ?: 1) * sizeof(pid_t), GFP_KERNEL);
	if (!array)
		return -ENOMEM;
	css_task_iter_start(&cgrp->self, &it);
	while ((tsk = css_task_iter_next(&it))) {
		pid_t pid;

		if (n == length)
			break;
		if (type == CGROUP_FILE_PROCS)
			pid = task_tgid_vnr(tsk);
		else
			pid = task_pid_vnr(tsk);
		if (pid > 0)
			array[n++] = pid;
	}
	css_task_iter_end(&it);
	length = n;
	sort(array, length, sizeof(pid_t), cgroup_on_dfl(cgrp) ? fried_cmppid : cmppid, nullptr);
	if (type == CGROUP_FILE_PROCS)
		length = pidlist_uniq(array, length);

	l = cgroup_pidlist_find_create(cgrp, type);
	if (!l) {
		pidlist_free(array);
		return -ENOMEM;
	}
	// A new entry has a null list, which kvfree accepts. An old array can go because readers use
	// it only under pidlist_mutex, held here.
	pidlist_free(l->list);
	l->list = array;
	l->length = length;
	*lp = l;
	return 0;
}

struct cgroup *seq_cgroup(struct seq_file *s)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)s->private_;
	return (struct cgroup *)of->kn->parent->priv;
}

enum cgroup_filetype seq_type(struct seq_file *s)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)s->private_;
	return (enum cgroup_filetype)((struct cftype *)of->kn->priv)->private_;
}

} // namespace

void *cgroup_pidlist_start(struct seq_file *s, loff_t *pos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)s->private_;
	struct cgroup *cgrp = seq_cgroup(s);
	struct cgroup_pidlist *l;
	enum cgroup_filetype type = seq_type(s);
	int index = 0, pid = (int)*pos;
	int *iter, ret;

	// Held on return, on null and error as well; cgroup_pidlist_stop drops it. *pos carries an id
	// in its sort form, not an index, so a read resumes at the right place even when the list was
	// rebuilt with other ids in between.
	mutex_lock(&cgrp->pidlist_mutex);
	// The list used by an earlier read of this open file may have expired since, so the old
	// pointer only tells that there was one, and the list is looked up again.
	if (of->priv)
		of->priv = cgroup_pidlist_find(cgrp, type);
	if (!of->priv) {
		ret = pidlist_array_load(cgrp, type, (struct cgroup_pidlist **)&of->priv);
		if (ret)
			return ERR_PTR(ret);
	}
	l = (struct cgroup_pidlist *)of->priv;

	if (pid) {
		int end = l->length;

		// Finds the first entry not below pid. With 10, 20, 30 and pid 25: mid 1 holds 20, index
		// becomes 2; mid 2 holds 30, end becomes 2; the read goes on at 30.
		while (index < end) {
			int mid = (index + end) / 2;

			if (cgroup_pid_fry(cgrp, l->list[mid]) == pid) {
				index = mid;
				break;
			} else if (cgroup_pid_fry(cgrp, l->list[mid]) <= pid) {
				index = mid + 1;
			} else {
				end = mid;
			}
		}
	}
	if (index >= l->length)
		return nullptr;
	iter = l->list + index;
	*pos = cgroup_pid_fry(cgrp, *iter);
	return iter;
}

void cgroup_pidlist_stop(struct seq_file *s, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)s->private_;
	struct cgroup_pidlist *l = (struct cgroup_pidlist *)of->priv;

	if (l)
		mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, CGROUP_PIDLIST_DESTROY_DELAY);
	mutex_unlock(&seq_cgroup(s)->pidlist_mutex);
}

void *cgroup_pidlist_next(struct seq_file *s, void *v, loff_t *pos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)s->private_;
	struct cgroup_pidlist *l = (struct cgroup_pidlist *)of->priv;
	pid_t *p = (pid_t *)v;
	pid_t *end = l->list + l->length;

	// Past the last id *pos is raised by one, so the next start finds no entry and ends the file;
	// leaving it would list the last id again.
	p++;
	if (p >= end) {
		(*pos)++;
		return nullptr;
	}
	*pos = cgroup_pid_fry(seq_cgroup(s), *p);
	return p;
}

int cgroup_pidlist_show(struct seq_file *s, void *v)
{
	seq_printf(s, "%d\n", *(int *)v);
	return 0;
}

void cgroup_pidlist_destroy_all(struct cgroup *cgrp)
{
	struct cgroup_pidlist *l, *tmp_l;

	// An expiry of zero makes the work run at once, but it needs pidlist_mutex, so the flush comes
	// after the unlock. Once flushed, nothing may remain on the list.
	mutex_lock(&cgrp->pidlist_mutex);
	list_for_each_entry_safe(l, tmp_l, &cgrp->pidlists, links)
		mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, 0);
	mutex_unlock(&cgrp->pidlist_mutex);
	flush_workqueue(cgroup_pidlist_destroy_wq);
	BUG_ON(!list_empty(&cgrp->pidlists));
}

/* ---- legacy core files ---- */

namespace {

ssize_t cgroup_tasks_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return __cgroup_procs_write(of, buf, nbytes, off, false);
}

ssize_t cgroup_procs_write_v1(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	return __cgroup_procs_write(of, buf, nbytes, off, true);
}

ssize_t cgroup_release_agent_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup *cgrp;

	/* The opener's rights count too: a descriptor handed to an administrator does not lend them. */
	if (!may_set_release_agent(of->file->f_cred))
		return -EPERM;
	cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENODEV;
	spin_lock(&release_agent_path_lock);
	strscpy(cgrp->root->release_agent_path, strim(buf), PATH_MAX_CGROUP);
	spin_unlock(&release_agent_path_lock);
	cgroup_kn_unlock(of->kn);
	return (ssize_t)nbytes;
}

int cgroup_release_agent_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgrp = seq_cgroup(seq);

	spin_lock(&release_agent_path_lock);
	seq_puts(seq, cgrp->root->release_agent_path);
	spin_unlock(&release_agent_path_lock);
	seq_putc(seq, '\n');
	return 0;
}

int cgroup_sane_behavior_show(struct seq_file *seq, void *v)
{
	seq_puts(seq, "0\n");
	return 0;
}

u64 cgroup_read_notify_on_release(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return test_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
}

int cgroup_write_notify_on_release(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	if (val)
		set_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
	else
		clear_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
	return 0;
}

u64 cgroup_clone_children_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
}

int cgroup_clone_children_write(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	if (val)
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
	else
		clear_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
	return 0;
}

} // namespace

// private_ tells "cgroup.procs" and "tasks" apart in the pid-list callbacks they share; their
// write callbacks move a whole process or a single thread. The empty entry ends the table, as the
// loops over it stop at an empty name.
struct cftype cgroup_legacy_base_files[] = {
	{ .name = "cgroup.procs", .private_ = CGROUP_FILE_PROCS, .seq_show = cgroup_pidlist_show,
	  .seq_start = cgroup_pidlist_start, .seq_next = cgroup_pidlist_next,
	  .seq_stop = cgroup_pidlist_stop, .write = cgroup_procs_write_v1 },
	{ .name = "cgroup.clone_children", .read_u64 = cgroup_clone_children_read,
	  .write_u64 = cgroup_clone_children_write },
	{ .name = "cgroup.sane_behavior", .flags = CFTYPE_ONLY_ON_ROOT,
	  .seq_show = cgroup_sane_behavior_show },
	{ .name = "tasks", .private_ = CGROUP_FILE_TASKS, .seq_show = cgroup_pidlist_show,
	  .seq_start = cgroup_pidlist_start, .seq_next = cgroup_pidlist_next,
	  .seq_stop = cgroup_pidlist_stop, .write = cgroup_tasks_write },
	{ .name = "notify_on_release", .read_u64 = cgroup_read_notify_on_release,
	  .write_u64 = cgroup_write_notify_on_release },
	{ .name = "release_agent", .max_write_len = PATH_MAX_CGROUP - 1, .flags = CFTYPE_ONLY_ON_ROOT,
	  .seq_show = cgroup_release_agent_show, .write = cgroup_release_agent_write },
	{},
};
