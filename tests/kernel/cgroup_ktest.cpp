/*
 * The control-group core in the running kernel: cgroups made and removed on
 * the default hierarchy with their levels, ancestor ids and counts; css
 * references that drop to zero once a removed cgroup's last user lets go;
 * tasks moved into a cgroup sharing one css set, found by task iteration
 * and moved back; the version-1 mount options; the scheduling domains
 * the cpuset controller partitions the processors into; and the lookups
 * of a cgroup from a path or directory, with its task counts; and the
 * cpuacct controller's charge of a kernel thread.
 */
#include <varno/ktest.h>
#include <varno/cgroup.h>
#include <varno/kernfs.h>
#include <varno/kthread.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/mount.h>
#include <varno/rw.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/cpumask.h>
#include <varno/cpu.h>
#include <varno/cgroupstats.h>
#include <varno/dcache.h>
#include <varno/binfmts.h>
#include <varno/kstrtox.h>
#include "../../kernel/cgroup/cgroup-internal.h"
#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/task_group.h"
#include <varno/sched/policy.h>
#include <varno/rcupdate.h>

extern struct cgroup_subsys cpuset_cgrp_subsys;
extern struct cgroup_subsys cpuacct_cgrp_subsys;
extern struct cgroup_subsys cpu_cgrp_subsys;
extern struct cgroup_subsys pids_cgrp_subsys;

namespace {

struct vfsmount *mount_dfl(struct ktest *t)
{
	struct vfsmount *mnt = vfs_kern_mount(&cgroup2_fs_type, 0, "cgroup2", nullptr);

	if (IS_ERR(mnt)) {
		ktest_fail(t, __FILE__, __LINE__, "cgroup2 mount: %ld", PTR_ERR(mnt));
		return nullptr;
	}
	return mnt;
}

/* Writes text to a control file below the mount; the write's result. */
ssize_t write_file(struct vfsmount *mnt, const char *path, const char *text)
{
	struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_WRONLY, 0);

	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t ret = __kernel_write(f, text, strlen(text), &pos);
	fput(f);
	return ret;
}

/* As the directory operations are called: with an active reference on the node. */
struct cgroup *make_cgroup(struct cgroup *parent, const char *name, int *err)
{
	*err = -ENODEV;
	if (kernfs_get_active(parent->kn)) {
		*err = cgroup_kf_syscall_ops.mkdir(parent->kn, name, 0755);
		kernfs_put_active(parent->kn);
	}
	if (*err)
		return nullptr;
	struct kernfs_node *kn = kernfs_find_and_get(parent->kn, name);
	*err = -ENOENT;
	if (!kn)
		return nullptr;
	struct cgroup *cgrp = (struct cgroup *)kn->priv;
	kernfs_put(kn);
	return cgrp;
}

int remove_cgroup(struct cgroup *cgrp)
{
	struct kernfs_node *kn = cgrp->kn;

	if (!kernfs_get_active(kn))
		return 0;
	int ret = cgroup_kf_syscall_ops.rmdir(kn);
	kernfs_put_active(kn);
	return ret;
}

#define ASSERT_MADE(t, cgrp, err)                                                          \
	do {                                                                               \
		if (!(cgrp)) {                                                             \
			ktest_fail((t), __FILE__, __LINE__, "mkdir %s: %d", #cgrp, (err)); \
			return;                                                            \
		}                                                                          \
	} while (0)

/* Freeing is asynchronous (work queues, grace periods): wait up to 5 s for the count. */
bool wait_nr_cgrps(int want)
{
	for (int i = 0; i < 500; i++) {
		if (atomic_read(&cgrp_dfl_root.nr_cgrps) == want)
			return true;
		msleep(10);
	}
	return false;
}

int attach(struct cgroup *cgrp, struct task_struct *task)
{
	mutex_lock(&cgroup_mutex);
	percpu_down_write(&cgroup_threadgroup_rwsem);
	int ret = cgroup_attach_task(cgrp, task, false);
	percpu_up_write(&cgroup_threadgroup_rwsem);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

int idle_thread(void *)
{
	while (!kthread_should_stop())
		msleep(5);
	return 0;
}

void hierarchy_create_and_remove(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	struct cgroup *root = &cgrp_dfl_root.cgrp;
	int base = atomic_read(&cgrp_dfl_root.nr_cgrps), err;

	if (!mnt)
		return;
	struct cgroup *a = make_cgroup(root, "kt_a", &err);
	ASSERT_MADE(t, a, err);
	struct cgroup *b = make_cgroup(a, "kt_b", &err);
	ASSERT_MADE(t, b, err);
	struct cgroup *c = make_cgroup(root, "kt_c", &err);
	ASSERT_MADE(t, c, err);
	KTEST_EXPECT_EQ(t, atomic_read(&cgrp_dfl_root.nr_cgrps), base + 3);
	/* A refused mkdir leaves nothing once its half-made cgroup is freed. */
	KTEST_EXPECT_EQ(t, make_cgroup(root, "kt_a", &err) == nullptr && err == -EEXIST, true);
	KTEST_EXPECT_EQ(t, make_cgroup(root, "bad\nname", &err) == nullptr && err == -EINVAL, true);
	KTEST_EXPECT_EQ(t, a->level, 1);
	KTEST_EXPECT_EQ(t, b->level, 2);
	KTEST_EXPECT_EQ(t, b->ancestor_ids[0], root->id);
	KTEST_EXPECT_EQ(t, b->ancestor_ids[1], a->id);
	KTEST_EXPECT_EQ(t, b->ancestor_ids[2], b->id);

	static const struct {
		const char *name;
		int cgrp, ancestor;
		bool want;
	} cases[] = {
		{ "b under a", 2, 1, true },  { "b under root", 2, 0, true }, { "a under itself", 1, 1, true },
		{ "a under b", 1, 2, false }, { "b under c", 2, 3, false },   { "root under a", 0, 1, false },
	};
	struct cgroup *by_index[] = { root, a, b, c };
	for (const auto &k : cases)
		KTEST_CASE_EQ(t, k.name, cgroup_is_descendant(by_index[k.cgrp], by_index[k.ancestor]), k.want);

	KTEST_EXPECT_EQ(t, remove_cgroup(a), -EBUSY);
	KTEST_EXPECT_EQ(t, cgroup_is_dead(a), false);
	KTEST_EXPECT_EQ(t, remove_cgroup(b), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(c), 0);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(mnt);
}

void css_refs_return_to_zero(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	struct cgroup *root = &cgrp_dfl_root.cgrp;
	int base = atomic_read(&cgrp_dfl_root.nr_cgrps), err;

	if (!mnt)
		return;
	KTEST_ASSERT(t, write_file(mnt, "cgroup.subtree_control", "+pids") > 0);
	struct cgroup *a = make_cgroup(root, "kt_refs", &err);
	ASSERT_MADE(t, a, err);
	struct cgroup_subsys_state *css = rcu_dereference_raw(a->subsys[pids_cgrp_id]);
	KTEST_ASSERT(t, css);
	KTEST_EXPECT(t, css->flags & CSS_ONLINE);
	KTEST_EXPECT(t, css_tryget_online(css));

	struct task_struct *task = kthread_run(idle_thread, nullptr, "kt_cgroup");
	KTEST_ASSERT(t, !IS_ERR(task));
	KTEST_EXPECT_EQ(t, attach(a, task), 0);
	KTEST_EXPECT(t, task_css(task, pids_cgrp_id) == css);
	KTEST_EXPECT_EQ(t, a->populated_cnt, 1);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), -EBUSY);
	KTEST_EXPECT_EQ(t, attach(root, task), 0);
	KTEST_EXPECT_EQ(t, a->populated_cnt, 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);

	/* Killed: no new online reference; still held by this test, so not released. */
	KTEST_EXPECT(t, !css_tryget_online(css));
	for (int i = 0; i < 500 && (css->flags & CSS_ONLINE); i++)
		msleep(10);
	KTEST_EXPECT(t, !(css->flags & CSS_ONLINE));
	KTEST_EXPECT(t, !(css->flags & CSS_RELEASED));
	KTEST_EXPECT_EQ(t, atomic_read(&cgrp_dfl_root.nr_cgrps), base + 1);
	css_put(css);
	/* The css held its cgroup: the cgroup is freed only after the css. */
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kthread_stop(task);
	KTEST_EXPECT(t, write_file(mnt, "cgroup.subtree_control", "-pids") > 0);
	kern_unmount(mnt);
}

void migration_shares_css_sets(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	struct cgroup *root = &cgrp_dfl_root.cgrp;
	int base = atomic_read(&cgrp_dfl_root.nr_cgrps), err;

	if (!mnt)
		return;
	struct cgroup *a = make_cgroup(root, "kt_mig", &err);
	ASSERT_MADE(t, a, err);
	struct task_struct *t1 = kthread_run(idle_thread, nullptr, "kt_mig1");
	struct task_struct *t2 = kthread_run(idle_thread, nullptr, "kt_mig2");
	KTEST_ASSERT(t, !IS_ERR(t1) && !IS_ERR(t2));
	struct css_set *home = task_css_set(t1);

	KTEST_EXPECT(t, task_css_set(t2) == home);
	KTEST_EXPECT_EQ(t, attach(a, t1), 0);
	KTEST_EXPECT(t, task_css_set(t1) != home);
	KTEST_EXPECT_EQ(t, attach(a, t2), 0);
	KTEST_EXPECT(t, task_css_set(t1) == task_css_set(t2));
	KTEST_EXPECT(t, task_css_set(t1)->dfl_cgrp == a);
	/* Moving to where it already is changes nothing. */
	struct css_set *shared = task_css_set(t1);
	KTEST_EXPECT_EQ(t, attach(a, t1), 0);
	KTEST_EXPECT(t, task_css_set(t1) == shared);

	struct css_task_iter it;
	struct task_struct *p;
	int seen1 = 0, seen2 = 0, others = 0;
	css_task_iter_start(&a->self, &it);
	while ((p = css_task_iter_next(&it))) {
		if (p == t1)
			seen1++;
		else if (p == t2)
			seen2++;
		else
			others++;
	}
	css_task_iter_end(&it);
	KTEST_EXPECT_EQ(t, seen1, 1);
	KTEST_EXPECT_EQ(t, seen2, 1);
	KTEST_EXPECT_EQ(t, others, 0);

	/* A cgroup that distributes controllers takes no tasks. */
	struct cgroup *b = make_cgroup(root, "kt_mig_dist", &err);
	ASSERT_MADE(t, b, err);
	KTEST_ASSERT(t, write_file(mnt, "cgroup.subtree_control", "+pids") > 0);
	/* The tasks of a moved to a set with a's new pids css. */
	shared = task_css_set(t1);
	KTEST_EXPECT(t, shared == task_css_set(t2));
	KTEST_EXPECT(t, shared->subsys[pids_cgrp_id] == rcu_dereference_raw(a->subsys[pids_cgrp_id]));
	KTEST_EXPECT(t, write_file(mnt, "kt_mig_dist/cgroup.subtree_control", "+pids") > 0);
	KTEST_EXPECT_EQ(t, attach(b, t1), -EBUSY);
	KTEST_EXPECT(t, task_css_set(t1) == shared);
	KTEST_EXPECT(t, write_file(mnt, "kt_mig_dist/cgroup.subtree_control", "-pids") > 0);

	KTEST_EXPECT_EQ(t, attach(root, t1), 0);
	KTEST_EXPECT_EQ(t, attach(root, t2), 0);
	KTEST_EXPECT(t, task_css_set(t1) == home && task_css_set(t2) == home);
	KTEST_EXPECT_EQ(t, a->populated_cnt, 0);
	kthread_stop(t1);
	kthread_stop(t2);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(b), 0);
	KTEST_EXPECT(t, write_file(mnt, "cgroup.subtree_control", "-pids") > 0);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(mnt);
}

void v1_mount_options(struct ktest *t)
{
	const u16 pids = 1U << pids_cgrp_id, freezer = 1U << freezer_cgrp_id;
	static const struct {
		const char *opts;
		int want;
		u16 mask;
	} cases[] = {
		{ "pids", 0, 1U << pids_cgrp_id },
		{ "pids,freezer", 0, (1U << pids_cgrp_id) | (1U << freezer_cgrp_id) },
		{ "", -EINVAL, 0 },
		{ "pids,,freezer", -EINVAL, 0 },
		{ "all,pids", -EINVAL, 0 },
		{ "pids,all", -EINVAL, 0 },
		{ "nosuch", -ENOENT, 0 },
		{ "cpuset", 0, 1U << cpuset_cgrp_id },
		{ "noprefix,cpuset", 0, 1U << cpuset_cgrp_id },
		{ "cpu", 0, 1U << cpu_cgrp_id },
		{ "cpu,cpuacct", 0, (1U << cpu_cgrp_id) | (1U << cpuacct_cgrp_id) },
		{ "noprefix,cpu", -EINVAL, 0 },
		{ "devices", 0, 1U << devices_cgrp_id },
		{ "none", -EINVAL, 0 },
		{ "none,pids", -EINVAL, 0 },
		{ "noprefix,pids", -EINVAL, 0 },
		{ "name=", -EINVAL, 0 },
		{ "name=a/b", -EINVAL, 0 },
		{ "name=x,name=y", -EINVAL, 0 },
		{ "none,name=x", 0, 0 },
		{ "release_agent=/a,release_agent=/b", -EINVAL, 0 },
	};
	for (const auto &k : cases) {
		char buf[64];
		struct cgroup_sb_opts opts;

		strscpy(buf, k.opts, sizeof(buf));
		int ret = parse_cgroupfs_options(buf, &opts);
		KTEST_CASE_EQ(t, k.opts, ret, k.want);
		if (!ret)
			KTEST_CASE_EQ(t, k.opts, opts.subsys_mask, k.mask);
		kfree(opts.release_agent);
		kfree(opts.name);
	}
	/* No options ask for every controller usable on version 1. */
	struct cgroup_sb_opts opts;
	KTEST_EXPECT_EQ(t, parse_cgroupfs_options(nullptr, &opts), 0);
	KTEST_EXPECT_EQ(t, opts.subsys_mask, pids | freezer | (1U << cpuset_cgrp_id) | (1U << cpu_cgrp_id) |
						  (1U << cpuacct_cgrp_id) | (1U << devices_cgrp_id));
}


/* Sleeps interruptibly until stopped, so its state is steady while it is counted. */
int sleeping_thread(void *)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

void lookups_from_outside(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	int base = atomic_read(&cgrp_dfl_root.nr_cgrps), err;

	if (!mnt)
		return;
	struct cgroup *a = make_cgroup(&cgrp_dfl_root.cgrp, "kt_look", &err);
	ASSERT_MADE(t, a, err);

	struct cgroup *got = cgroup_get_from_path("kt_look");
	KTEST_EXPECT(t, got == a);
	if (!IS_ERR(got))
		cgroup_put(got);
	KTEST_EXPECT_EQ(t, PTR_ERR(cgroup_get_from_path("kt_nosuch")), -ENOENT);
	KTEST_EXPECT_EQ(t, PTR_ERR(cgroup_get_from_path("kt_look/cgroup.procs")), -ENOTDIR);

	struct file *dir = file_open_root(mnt->mnt_root, mnt, "kt_look", O_RDONLY | O_DIRECTORY, 0);
	struct file *reg = file_open_root(mnt->mnt_root, mnt, "kt_look/cgroup.procs", O_RDONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(dir) && !IS_ERR(reg));
	struct cgroup_subsys_state *css = css_tryget_online_from_dir(dir->f_path.dentry, nullptr);
	KTEST_EXPECT(t, css == &a->self);
	if (!IS_ERR(css))
		css_put(css);
	KTEST_EXPECT_EQ(t, PTR_ERR(css_tryget_online_from_dir(reg->f_path.dentry, nullptr)), -EBADF);
	/* pids is not enabled in a's parent: a has no pids css. */
	KTEST_EXPECT_EQ(t, PTR_ERR(css_tryget_online_from_dir(dir->f_path.dentry, cgroup_subsys[pids_cgrp_id])),
			-ENOENT);
	struct cgroupstats stats = {};
	KTEST_EXPECT_EQ(t, cgroupstats_build(&stats, dir->f_path.dentry), -EINVAL);
	fput(reg);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
	/* A removed cgroup is not found through its open directory. */
	KTEST_EXPECT_EQ(t, PTR_ERR(css_tryget_online_from_dir(dir->f_path.dentry, nullptr)), -ENOENT);
	fput(dir);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(mnt);

	/* Task counts of a version-1 cgroup: one thread asleep in it. */
	struct vfsmount *v1 = vfs_kern_mount(&cgroup_fs_type, 0, "cgroup", (void *)"none,name=kt_stats");
	KTEST_ASSERT(t, !IS_ERR(v1));
	struct cgroup_root *croot = cgroup_root_from_kf(kernfs_root_from_sb(v1->mnt_sb));
	struct cgroup *s = make_cgroup(&croot->cgrp, "kt_s", &err);
	ASSERT_MADE(t, s, err);
	struct task_struct *sleeper = kthread_run(sleeping_thread, nullptr, "kt_stats");
	KTEST_ASSERT(t, !IS_ERR(sleeper));
	KTEST_EXPECT_EQ(t, attach(s, sleeper), 0);
	for (int i = 0; i < 500 && READ_ONCE(sleeper->state) != TASK_INTERRUPTIBLE; i++)
		msleep(10);
	struct file *sdir = file_open_root(v1->mnt_root, v1, "kt_s", O_RDONLY | O_DIRECTORY, 0);
	KTEST_ASSERT(t, !IS_ERR(sdir));
	stats = {};
	KTEST_EXPECT_EQ(t, cgroupstats_build(&stats, sdir->f_path.dentry), 0);
	KTEST_EXPECT_EQ(t, stats.nr_sleeping, 1ULL);
	KTEST_EXPECT_EQ(t, stats.nr_running + stats.nr_uninterruptible + stats.nr_stopped + stats.nr_io_wait, 0ULL);
	fput(sdir);
	KTEST_EXPECT_EQ(t, attach(&croot->cgrp, sleeper), 0);
	kthread_stop(sleeper);
	KTEST_EXPECT_EQ(t, remove_cgroup(s), 0);
	for (int i = 0; i < 500 && atomic_read(&croot->nr_cgrps) != 1; i++)
		msleep(10);
	kern_unmount(v1);
}

/* The processors load-balanced together with cpu, or an empty mask when cpu is balanced with none. */
void balanced_with(int cpu, struct cpumask *mask)
{
	cpumask_clear(mask);
	rcu_read_lock_sched();
	struct rq *rq = cpu_rq(cpu);
	if (rcu_dereference_sched(rq->sd))
		cpumask_copy(mask, &rq->rd->span);
	rcu_read_unlock_sched();
}

void cpuset_domain_partitions(struct ktest *t)
{
	if (num_online_cpus() < 4)
		KTEST_SKIP(t, "needs 4 processors");
	struct file_system_type *fs = get_fs_type("cpuset");
	KTEST_ASSERT(t, fs);
	struct vfsmount *mnt = vfs_kern_mount(fs, 0, "cpuset", nullptr);
	put_filesystem(fs);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct cgroup_root *croot = cgroup_root_from_kf(kernfs_root_from_sb(mnt->mnt_sb));
	int err;
	struct cgroup *a = make_cgroup(&croot->cgrp, "kt_a", &err);
	ASSERT_MADE(t, a, err);
	struct cgroup *b = make_cgroup(&croot->cgrp, "kt_b", &err);
	ASSERT_MADE(t, b, err);
	struct cgroup *c = make_cgroup(a, "kt_c", &err);
	ASSERT_MADE(t, c, err);

	/* Each step: writes, then the processors cpu 0 and cpu 3 are balanced with. */
	static const struct {
		const char *name;
		const char *writes[3][2];
		const char *with0, *with3;
	} steps[] = {
		{ "the root balances everything", { { "kt_a/cpus", "0-1" }, { "kt_b/cpus", "2-3" } }, "0-3", "0-3" },
		{ "two disjoint balancing children", { { "sched_load_balance", "0" } }, "0-1", "2-3" },
		{ "overlapping children merge", { { "kt_a/cpus", "0-2" } }, "0-3", "0-3" },
		{ "a non-balancing child hands over to its children",
		  { { "kt_a/kt_c/cpus", "0-1" }, { "kt_a/sched_load_balance", "0" } }, "0-1", "2-3" },
		{ "no balancing cpuset: no domain",
		  { { "kt_b/sched_load_balance", "0" }, { "kt_a/kt_c/sched_load_balance", "0" } }, "", "" },
		{ "the root balances again", { { "sched_load_balance", "1" } }, "0-3", "0-3" },
	};
	for (const auto &k : steps) {
		for (const auto &w : k.writes) {
			if (w[0])
				KTEST_CASE_EQ(t, w[0], write_file(mnt, w[0], w[1]), (ssize_t)strlen(w[1]));
		}
		struct cpumask got, want;
		balanced_with(0, &got);
		KTEST_CASE_EQ(t, k.name, cpulist_parse(k.with0, &want), 0);
		KTEST_CASE_EQ(t, k.name, cpumask_equal(&got, &want), true);
		balanced_with(3, &got);
		KTEST_CASE_EQ(t, k.name, cpulist_parse(k.with3, &want), 0);
		KTEST_CASE_EQ(t, k.name, cpumask_equal(&got, &want), true);
	}

	KTEST_EXPECT_EQ(t, remove_cgroup(c), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(b), 0);
	/* Unmounted with no child left, the hierarchy goes and cpuset returns to the default one. */
	for (int i = 0; i < 500 && atomic_read(&croot->nr_cgrps) != 1; i++)
		msleep(10);
	kern_unmount(mnt);
	for (int i = 0; i < 500 && cpuset_cgrp_subsys.root != &cgrp_dfl_root; i++)
		msleep(10);
	KTEST_EXPECT(t, cpuset_cgrp_subsys.root == &cgrp_dfl_root);
}

/* Reads a control file holding one number; ~0 when it cannot be read or parsed. */
u64 read_u64_file(struct vfsmount *mnt, const char *path)
{
	struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY, 0);
	char buf[32] = {};
	unsigned long long v;

	if (IS_ERR(f))
		return ~0ULL;
	int n = kernel_read(f, 0, buf, sizeof(buf) - 1);
	fput(f);
	if (n <= 0 || kstrtoull(buf, 10, &v))
		return ~0ULL;
	return v;
}

/* Burns processor time in the kernel until stopped. */
int spinning_thread(void *)
{
	while (!kthread_should_stop())
		cpu_relax();
	return 0;
}

void cpuacct_kernel_thread_is_system_time(struct ktest *t)
{
	struct vfsmount *mnt = vfs_kern_mount(&cgroup_fs_type, 0, "cgroup", (void *)"cpuacct");
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct cgroup_root *croot = cgroup_root_from_kf(kernfs_root_from_sb(mnt->mnt_sb));
	int err;
	struct cgroup *k = make_cgroup(&croot->cgrp, "kt_acct", &err);
	ASSERT_MADE(t, k, err);
	struct task_struct *spinner = kthread_run(spinning_thread, nullptr, "kt_acct");
	KTEST_ASSERT(t, !IS_ERR(spinner));
	KTEST_EXPECT_EQ(t, attach(k, spinner), 0);
	u64 sys = 0;
	for (int i = 0; i < 500 && !(sys = read_u64_file(mnt, "kt_acct/cpuacct.usage_sys")); i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, attach(&croot->cgrp, spinner), 0);
	kthread_stop(spinner);
	KTEST_EXPECT(t, sys > 0 && sys != ~0ULL);
	KTEST_EXPECT_EQ(t, read_u64_file(mnt, "kt_acct/cpuacct.usage_user"), 0ULL);
	u64 sum = read_u64_file(mnt, "kt_acct/cpuacct.usage");
	KTEST_EXPECT_EQ(t, sum, read_u64_file(mnt, "kt_acct/cpuacct.usage_sys"));
	KTEST_EXPECT(t, read_u64_file(mnt, "cpuacct.usage_sys") > sum);

	KTEST_EXPECT_EQ(t, remove_cgroup(k), 0);
	for (int i = 0; i < 500 && atomic_read(&croot->nr_cgrps) != 1; i++)
		msleep(10);
	kern_unmount(mnt);
	for (int i = 0; i < 500 && cpuacct_cgrp_subsys.root != &cgrp_dfl_root; i++)
		msleep(10);
	KTEST_EXPECT(t, cpuacct_cgrp_subsys.root == &cgrp_dfl_root);
}

int count_group(struct task_group *tg, void *data)
{
	(*static_cast<int *>(data))++;
	return 0;
}

/*
 * A cpu group is a task group under the root one; a fair task moved in
 * queues on the group's queues, a real-time one is refused. The lookups by
 * id and of the effective state find it while it lives.
 */
void cpu_groups_and_lookups(struct ktest *t)
{
	struct cgroup_subsys *ss = &cpu_cgrp_subsys;
	struct vfsmount *mnt = vfs_kern_mount(&cgroup_fs_type, 0, "cgroup", (void *)"cpu");
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct cgroup_root *croot = cgroup_root_from_kf(kernfs_root_from_sb(mnt->mnt_sb));
	int err, before = 0, with = 0;

	rcu_read_lock();
	walk_tg_tree_from(&root_task_group, count_group, tg_nop, &before);
	rcu_read_unlock();

	struct cgroup *k = make_cgroup(&croot->cgrp, "kt_cpu", &err);
	ASSERT_MADE(t, k, err);
	struct cgroup_subsys_state *css = READ_ONCE(k->subsys[ss->id]);
	KTEST_ASSERT(t, css != nullptr);
	struct task_group *tg = container_of(css, struct task_group, css);
	int id = css->id;

	KTEST_EXPECT(t, tg->parent == &root_task_group);
	rcu_read_lock();
	walk_tg_tree_from(&root_task_group, count_group, tg_nop, &with);
	KTEST_EXPECT(t, css_from_id(id, ss) == css);
	KTEST_EXPECT(t, css_from_id(1 << 30, ss) == nullptr);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, with, before + 1);

	struct cgroup_subsys_state *e = cgroup_get_e_css(k, ss);
	KTEST_EXPECT(t, e == css);
	css_put(e);

	struct task_struct *sleeper = kthread_run(sleeping_thread, nullptr, "kt_cpu");
	KTEST_ASSERT(t, !IS_ERR(sleeper));
	for (int i = 0; i < 500 && READ_ONCE(sleeper->state) != TASK_INTERRUPTIBLE; i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, attach(k, sleeper), 0);
	KTEST_EXPECT(t, sleeper->sched_task_group == tg);
	KTEST_EXPECT(t, sleeper->se.cfs_rq == tg->cfs_rq[task_cpu(sleeper)]);
	KTEST_EXPECT(t, sleeper->se.parent == tg->se[task_cpu(sleeper)]);

	struct task_struct *rt = kthread_run(sleeping_thread, nullptr, "kt_cpu_rt");
	KTEST_ASSERT(t, !IS_ERR(rt));
	struct sched_param param = { .sched_priority = 1 };
	KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(rt, SCHED_FIFO, &param), 0);
	KTEST_EXPECT_EQ(t, attach(k, rt), -EINVAL);
	KTEST_EXPECT(t, task_group(rt) == &root_task_group);
	kthread_stop(rt);

	KTEST_EXPECT_EQ(t, attach(&croot->cgrp, sleeper), 0);
	KTEST_EXPECT(t, sleeper->sched_task_group == &root_task_group);
	KTEST_EXPECT(t, sleeper->se.cfs_rq == &task_rq(sleeper)->cfs);
	kthread_stop(sleeper);

	KTEST_EXPECT_EQ(t, remove_cgroup(k), 0);
	bool gone = false;
	for (int i = 0; i < 500 && !gone; i++) {
		rcu_read_lock();
		gone = css_from_id(id, ss) == nullptr;
		rcu_read_unlock();
		if (!gone)
			msleep(10);
	}
	KTEST_EXPECT(t, gone);
	for (int i = 0; i < 500 && atomic_read(&croot->nr_cgrps) != 1; i++)
		msleep(10);
	kern_unmount(mnt);
	for (int i = 0; i < 500 && cpu_cgrp_subsys.root != &cgrp_dfl_root; i++)
		msleep(10);
	KTEST_EXPECT(t, cpu_cgrp_subsys.root == &cgrp_dfl_root);

	/* Without the controller enabled below the root, the root's state governs. */
	struct vfsmount *dfl = mount_dfl(t);
	if (!dfl)
		return;
	int base = atomic_read(&cgrp_dfl_root.nr_cgrps);
	struct cgroup *d = make_cgroup(&cgrp_dfl_root.cgrp, "kt_ecss", &err);
	ASSERT_MADE(t, d, err);
	e = cgroup_get_e_css(d, &pids_cgrp_subsys);
	KTEST_EXPECT(t, e == READ_ONCE(cgrp_dfl_root.cgrp.subsys[pids_cgrp_id]));
	css_put(e);
	KTEST_EXPECT_EQ(t, remove_cgroup(d), 0);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(dfl);
}

} // namespace

KTEST_SUITE(cgroup, KTEST_CASE(hierarchy_create_and_remove), KTEST_CASE(css_refs_return_to_zero),
	    KTEST_CASE(migration_shares_css_sets), KTEST_CASE(v1_mount_options),
	    KTEST_CASE(cpuset_domain_partitions), KTEST_CASE(lookups_from_outside),
	    KTEST_CASE(cpuacct_kernel_thread_is_system_time), KTEST_CASE(cpu_groups_and_lookups));
