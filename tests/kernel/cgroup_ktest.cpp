/*
 * The control-group core in the running kernel: cgroups made and removed on
 * the default hierarchy with their levels, ancestor ids and counts; css
 * references that drop to zero once a removed cgroup's last user lets go;
 * tasks moved into a cgroup sharing one css set, found by task iteration
 * and moved back; the version-1 mount options; the scheduling domains
 * the cpuset controller partitions the processors into (and restores after
 * a processor event), and the deadline bandwidth a cancelled move into a
 * cpuset gives back; and the lookups
 * of a cgroup from a path or directory, with its task counts; and the
 * cpuacct controller's charge of a kernel thread; the cpu controller's
 * weight and bandwidth files, the throttling of a limited group and its
 * limit on a processor brought back; the memory controller's page
 * protocol, refusals, LRU vectors, protection and shared walks.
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
#include <varno/cpuset.h>
#include <varno/dcache.h>
#include <varno/binfmts.h>
#include <varno/kstrtox.h>
#include <varno/completion.h>
#include <varno/etherdevice.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/sched/task.h>
#include <varno/sched/signal.h>
#include <uapi/varno/sched.h>
#include <varno/nsproxy.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include "../../kernel/cgroup/cgroup-internal.h"
#include "../../kernel/sched/sched.h"
#include "../../kernel/sched/task_group.h"
#include "../../kernel/sched/topology.h"
#include "../../kernel/sched/partition.h"
#include <varno/sched/policy.h>
#include <varno/rcupdate.h>
#include <varno/memcontrol.h>
#include <varno/rmap.h>
#include <varno/mm_tables.h>
#include <uapi/varno/mman.h>
#include <varno/vmstat.h>
#include <varno/backing-dev.h>
#include <varno/eventfd.h>
#include <varno/sched/affinity.h>
#include <varno/pipe_fs_i.h>
#include <varno/sock.h>
#include <varno/netprio_cgroup.h>
#include <varno/page-flags.h>
#include <varno/ktime.h>
#include <varno/page_counter.h>
#include <varno/mm_space.h>
#include <varno/mm_inline.h>
#include <varno/pagemap.h>
#include <varno/vmscan.h>
#include <varno/shrinker.h>
#include <varno/gfp.h>
#include <varno/topology.h>
#include <varno/swap.h>
#include <varno/swap_cgroup.h>
#include "../../mm/memcontrol_internal.h"
#include "ktest_uprog.h"
#include "ktest_mm_borrowed.h"
#include "ktest_log.h"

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

/*
 * The groups on the default hierarchy once those an earlier case removed
 * are freed: a case counts from it. Read at once, a base that held a group
 * still on its way out was met while one of the case's own groups lived
 * on, and the next case's base held that one.
 */
int settled_nr_cgrps()
{
	int n = 0;

	for (int i = 0; i < 2000; i++) {
		int live = 0;
		struct cgroup_subsys_state *pos;

		mutex_lock(&cgroup_mutex);
		rcu_read_lock();
		css_for_each_descendant_pre(pos, &cgrp_dfl_root.cgrp.self)
			live += !cgroup_is_dead(pos->cgroup);
		rcu_read_unlock();
		n = atomic_read(&cgrp_dfl_root.nr_cgrps);
		mutex_unlock(&cgroup_mutex);
		if (n == live)
			break;
		msleep(10);
	}
	return n;
}

/*
 * Freeing is asynchronous (several work-queue hops and grace periods, each
 * slowed tenfold on a loaded host): wait up to 20 s for the count.
 */
bool wait_nr_cgrps(int want)
{
	for (int i = 0; i < 2000; i++) {
		if (atomic_read(&cgrp_dfl_root.nr_cgrps) == want)
			return true;
		msleep(10);
	}
	printk(KERN_ERR "ktest: %d groups on the default hierarchy, not %d\n", atomic_read(&cgrp_dfl_root.nr_cgrps),
	       want);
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
	int base = settled_nr_cgrps(), err;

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
	int base = settled_nr_cgrps(), err;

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
	int base = settled_nr_cgrps(), err;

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

/* The css sets linked to a cgroup (its cset_links), under the lock. */
int nr_linked_sets(struct cgroup *cgrp)
{
	struct cgrp_cset_link *link;
	int n = 0;

	spin_lock_irq(&css_set_lock);
	list_for_each_entry(link, &cgrp->cset_links, cset_link)
		n++;
	spin_unlock_irq(&css_set_lock);
	return n;
}

/*
 * A source whose move is a no-op (its set already is the destination)
 * may also be another source's destination: the migration keeps its
 * hold on it even when the set's own last task exits and is freed
 * between preparing and committing.
 */
void migration_destination_held_while_its_tasks_exit(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	struct cgroup *root = &cgrp_dfl_root.cgrp;
	int base = settled_nr_cgrps(), err;

	if (!mnt)
		return;
	struct cgroup *src = make_cgroup(root, "kt_hold_src", &err);
	ASSERT_MADE(t, src, err);
	struct cgroup *dst = make_cgroup(root, "kt_hold_dst", &err);
	ASSERT_MADE(t, dst, err);
	struct task_struct *mover = kthread_run(idle_thread, nullptr, "kt_hold_a");
	struct task_struct *stayer = kthread_run(idle_thread, nullptr, "kt_hold_b");
	KTEST_ASSERT(t, !IS_ERR(mover) && !IS_ERR(stayer));
	KTEST_EXPECT_EQ(t, attach(src, mover), 0);
	KTEST_EXPECT_EQ(t, attach(dst, stayer), 0);
	struct css_set *x = task_css_set(mover), *y = task_css_set(stayer);
	KTEST_EXPECT_EQ(t, atomic_read(&y->refcount), 1);
	KTEST_EXPECT_EQ(t, nr_linked_sets(dst), 1);

	struct cgroup_mgctx mgctx = CGROUP_MGCTX_INIT(mgctx);
	mutex_lock(&cgroup_mutex);
	/* x first: its destination is y, then y's own move is found a no-op. */
	spin_lock_irq(&css_set_lock);
	cgroup_migrate_add_src(x, dst, &mgctx);
	cgroup_migrate_add_src(y, dst, &mgctx);
	spin_unlock_irq(&css_set_lock);
	KTEST_EXPECT_EQ(t, cgroup_migrate_prepare_dst(&mgctx), 0);
	KTEST_EXPECT(t, x->mg_dst_cset == y);
	KTEST_EXPECT(t, !y->mg_src_cgrp);
	/* The stayer's link and the migration's hold. */
	KTEST_EXPECT_EQ(t, atomic_read(&y->refcount), 2);

	kthread_stop(stayer);
	for (int i = 0; i < 3; i++)
		rcu_barrier();
	bool kept = true;
	for (int i = 0; i < 20 && (kept = nr_linked_sets(dst) == 1); i++)
		msleep(10);
	KTEST_EXPECT(t, kept);
	if (kept) {
		percpu_down_write(&cgroup_threadgroup_rwsem);
		KTEST_EXPECT_EQ(t, cgroup_migrate(mover, false, &mgctx, dst->root), 0);
		percpu_up_write(&cgroup_threadgroup_rwsem);
		KTEST_EXPECT(t, task_css_set(mover) == y);
	}
	cgroup_migrate_finish(&mgctx);
	mutex_unlock(&cgroup_mutex);
	if (kept) {
		KTEST_EXPECT_EQ(t, atomic_read(&y->refcount), 1);
		KTEST_EXPECT_EQ(t, dst->populated_cnt, 1);
		KTEST_EXPECT_EQ(t, src->populated_cnt, 0);
	}

	KTEST_EXPECT_EQ(t, attach(root, mover), 0);
	kthread_stop(mover);
	KTEST_EXPECT_EQ(t, remove_cgroup(src), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(dst), 0);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(mnt);
}

u64 read_u64_file(struct vfsmount *mnt, const char *path);

/* Reads a short control file into buf (NUL-terminated); the length or an error. */
int read_text(struct vfsmount *mnt, const char *path, char *buf, int len)
{
	struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY, 0);

	buf[0] = 0;
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	int n = kernel_read(f, 0, buf, len - 1);
	fput(f);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

int flagging_thread(void *arg)
{
	atomic_set((atomic_t *)arg, 1);
	return idle_thread(nullptr);
}

/* An id written to cgroup.procs names that task or is refused; never another task. */
void procs_write_takes_whole_ids(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	struct cgroup *root = &cgrp_dfl_root.cgrp;
	int base = settled_nr_cgrps(), err;

	if (!mnt)
		return;
	struct cgroup *a = make_cgroup(root, "kt_ids", &err);
	ASSERT_MADE(t, a, err);
	atomic_t started = ATOMIC_INIT(0);
	struct task_struct *task = kthread_run(flagging_thread, &started, "kt_ids");
	KTEST_ASSERT(t, !IS_ERR(task));
	/* Until its function runs, a new kernel thread may not be moved. */
	for (int i = 0; i < 500 && !atomic_read(&started); i++)
		msleep(10);
	KTEST_ASSERT(t, atomic_read(&started));
	pid_t pid = task_pid_nr(task);
	/* The permission check of a write warns of nothing (a kernfs lock not held). */
	const bool clean = !test_taint(TAINT_WARN);

	static const struct {
		const char *name, *pre;
		bool hex;
		const char *post;
		unsigned long long add;
		int want;
	} cases[] = {
		{ "decimal", "", false, "\n", 0, 0 },
		{ "hexadecimal", "0x", true, "", 0, 0 },
		{ "2^32 above the id", "", false, "", 1ULL << 32, -EINVAL },
		{ "2^63 above the id", "", false, "", 1ULL << 63, -EINVAL },
		{ "negative", "-", false, "", 0, -EINVAL },
		{ "trailing letters", "", false, "x", 0, -EINVAL },
	};
	for (const auto &k : cases) {
		char text[48];
		unsigned long long v = (unsigned long long)pid + k.add;

		if (k.hex)
			snprintf(text, sizeof(text), "%s%llx%s", k.pre, v, k.post);
		else
			snprintf(text, sizeof(text), "%s%llu%s", k.pre, v, k.post);
		ssize_t ret = write_file(mnt, "kt_ids/cgroup.procs", text);
		KTEST_CASE_EQ(t, k.name, ret < 0 ? (int)ret : 0, k.want);
		KTEST_CASE_EQ(t, k.name, task_css_set(task)->dfl_cgrp == a, k.want == 0);
		/* Nothing else moved in. */
		KTEST_CASE_EQ(t, k.name, a->populated_cnt, k.want == 0 ? 1 : 0);
		KTEST_EXPECT_EQ(t, attach(root, task), 0);
	}
	if (clean)
		KTEST_EXPECT(t, !test_taint(TAINT_WARN));
	kthread_stop(task);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(mnt);
}

/*
 * The pids limit: "max" takes a decimal count up to the pid limit; a fork
 * refused by an ancestor's limit leaves every counter as it was and is
 * counted in the forking cgroup's events.
 */
void pids_limits_and_max_file(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	struct cgroup *root = &cgrp_dfl_root.cgrp;
	int base = settled_nr_cgrps(), err;
	char buf[32];

	if (!mnt)
		return;
	KTEST_ASSERT(t, write_file(mnt, "cgroup.subtree_control", "+pids") > 0);
	struct cgroup *p = make_cgroup(root, "kt_pids", &err);
	ASSERT_MADE(t, p, err);

	static const struct {
		const char *text;
		int want;
		const char *shows;
	} cases[] = {
		{ "10", 0, "10\n" },		{ "010", 0, "10\n" },	      { " 7 \n", 0, "7\n" },
		{ "0", 0, "0\n" },		{ "4194304", 0, "4194304\n" }, { "max", 0, "max\n" },
		{ "4194305", -EINVAL, "max\n" }, { "-1", -EINVAL, "max\n" }, { "0x10", -EINVAL, "max\n" },
		{ "maxx", -EINVAL, "max\n" },	{ "", -EINVAL, "max\n" },
		/* Past 64 bits: refused like any other bad number, not as out of range. */
		{ "99999999999999999999", -EINVAL, "max\n" },
	};
	for (const auto &k : cases) {
		ssize_t ret = write_file(mnt, "kt_pids/pids.max", k.text);
		KTEST_CASE_EQ(t, k.text, ret < 0 ? (int)ret : 0, k.want);
		read_text(mnt, "kt_pids/pids.max", buf, sizeof(buf));
		KTEST_CASE_EQ(t, k.text, strcmp(buf, k.shows), 0);
		if (k.want)
			write_file(mnt, "kt_pids/pids.max", "max");
	}

	/* Parent limited to 3, two tasks in one child, this one in the other: a fork here is refused. */
	KTEST_ASSERT(t, write_file(mnt, "kt_pids/cgroup.subtree_control", "+pids") > 0);
	struct cgroup *c1 = make_cgroup(p, "c1", &err);
	ASSERT_MADE(t, c1, err);
	struct cgroup *c2 = make_cgroup(p, "c2", &err);
	ASSERT_MADE(t, c2, err);
	struct task_struct *t1 = kthread_run(idle_thread, nullptr, "kt_pids1");
	struct task_struct *t2 = kthread_run(idle_thread, nullptr, "kt_pids2");
	KTEST_ASSERT(t, !IS_ERR(t1) && !IS_ERR(t2));
	KTEST_EXPECT_EQ(t, attach(c1, t1), 0);
	KTEST_EXPECT_EQ(t, attach(c1, t2), 0);
	struct task_struct *self = current;
	struct css_set *home = task_css_set(self);
	KTEST_EXPECT_EQ(t, attach(c2, self), 0);
	KTEST_EXPECT(t, write_file(mnt, "kt_pids/pids.max", "3") > 0);
	percpu_down_read(&cgroup_threadgroup_rwsem);
	int ret = pids_cgrp_subsys.can_fork(self);
	percpu_up_read(&cgroup_threadgroup_rwsem);
	KTEST_EXPECT_EQ(t, ret, -EAGAIN);
	KTEST_EXPECT_EQ(t, read_u64_file(mnt, "kt_pids/pids.current"), 3ULL);
	KTEST_EXPECT_EQ(t, read_u64_file(mnt, "kt_pids/c2/pids.current"), 1ULL);
	read_text(mnt, "kt_pids/c2/pids.events", buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, strcmp(buf, "max 1\n"), 0);
	read_text(mnt, "kt_pids/pids.events", buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, strcmp(buf, "max 0\n"), 0);
	/* Room again: a fork charged and cancelled leaves the counts as they were. */
	KTEST_EXPECT_EQ(t, attach(root, t2), 0);
	KTEST_EXPECT_EQ(t, read_u64_file(mnt, "kt_pids/pids.current"), 2ULL);
	percpu_down_read(&cgroup_threadgroup_rwsem);
	ret = pids_cgrp_subsys.can_fork(self);
	KTEST_EXPECT_EQ(t, read_u64_file(mnt, "kt_pids/c2/pids.current"), 2ULL);
	if (!ret)
		pids_cgrp_subsys.cancel_fork(self);
	percpu_up_read(&cgroup_threadgroup_rwsem);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, read_u64_file(mnt, "kt_pids/pids.current"), 2ULL);
	KTEST_EXPECT_EQ(t, read_u64_file(mnt, "kt_pids/c2/pids.current"), 1ULL);
	/* Moving in is never refused: current passes max. */
	KTEST_EXPECT(t, write_file(mnt, "kt_pids/pids.max", "1") > 0);
	KTEST_EXPECT_EQ(t, attach(c2, t2), 0);
	KTEST_EXPECT_EQ(t, read_u64_file(mnt, "kt_pids/pids.current"), 3ULL);
	KTEST_EXPECT_EQ(t, read_u64_file(mnt, "kt_pids/c2/pids.current"), 2ULL);

	KTEST_EXPECT_EQ(t, attach(root, t1), 0);
	KTEST_EXPECT_EQ(t, attach(root, t2), 0);
	KTEST_EXPECT_EQ(t, attach(home->dfl_cgrp, self), 0);
	KTEST_EXPECT_EQ(t, read_u64_file(mnt, "kt_pids/pids.current"), 0ULL);
	kthread_stop(t1);
	kthread_stop(t2);
	KTEST_EXPECT_EQ(t, remove_cgroup(c1), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(c2), 0);
	KTEST_EXPECT(t, write_file(mnt, "kt_pids/cgroup.subtree_control", "-pids") > 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(p), 0);
	KTEST_EXPECT(t, write_file(mnt, "cgroup.subtree_control", "-pids") > 0);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(mnt);
}

/* A kernel thread that, once let go, asks the pids controller for a fork as a fork does. */
struct refused_fork_job {
	struct completion go, done;
	int ret;
};

int refused_fork_thread(void *arg)
{
	struct refused_fork_job *job = static_cast<struct refused_fork_job *>(arg);

	wait_for_completion(&job->go);
	percpu_down_read(&cgroup_threadgroup_rwsem);
	job->ret = pids_cgrp_subsys.can_fork(current);
	if (!job->ret)
		pids_cgrp_subsys.cancel_fork(current);
	percpu_up_read(&cgroup_threadgroup_rwsem);
	complete(&job->done);
	return idle_thread(nullptr);
}

/*
 * The first fork a cgroup's limit refuses is reported with the cgroup's
 * path while the fork holds the thread-group lock for reading. A migration
 * holds cgroup_mutex while it waits for that lock: the report must not
 * need cgroup_mutex, or the fork and the migration wait for each other.
 */
void pids_refused_fork_reported_without_cgroup_mutex(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	struct cgroup *root = &cgrp_dfl_root.cgrp;
	int base = settled_nr_cgrps(), err;
	struct refused_fork_job job = {};
	char buf[32];

	if (!mnt)
		return;
	KTEST_ASSERT(t, write_file(mnt, "cgroup.subtree_control", "+pids") > 0);
	struct cgroup *c = make_cgroup(root, "kt_pids_report", &err);
	ASSERT_MADE(t, c, err);
	init_completion(&job.go);
	init_completion(&job.done);
	struct task_struct *task = kthread_run(refused_fork_thread, &job, "kt_pids_rep");
	KTEST_ASSERT(t, !IS_ERR(task));
	KTEST_EXPECT_EQ(t, attach(c, task), 0);
	KTEST_EXPECT(t, write_file(mnt, "kt_pids_report/pids.max", "0") > 0);

	/* cgroup_mutex held as a migration holds it: the refusal still completes. */
	mutex_lock(&cgroup_mutex);
	complete(&job.go);
	bool finished = wait_for_completion_timeout(&job.done, 2 * HZ) != 0;
	mutex_unlock(&cgroup_mutex);
	KTEST_EXPECT(t, finished);
	if (!finished)
		wait_for_completion(&job.done);
	KTEST_EXPECT_EQ(t, job.ret, -EAGAIN);
	read_text(mnt, "kt_pids_report/pids.events", buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, strcmp(buf, "max 1\n"), 0);
	KTEST_EXPECT_EQ(t, read_u64_file(mnt, "kt_pids_report/pids.current"), 1ULL);

	KTEST_EXPECT_EQ(t, attach(root, task), 0);
	kthread_stop(task);
	KTEST_EXPECT_EQ(t, remove_cgroup(c), 0);
	KTEST_EXPECT(t, write_file(mnt, "cgroup.subtree_control", "-pids") > 0);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(mnt);
}

/* A two-thread group of kernel threads: the second thread exits first when let go. */
struct pair_args {
	struct completion started, release_thread, release_leader;
	struct task_struct *thread;
};

int pair_thread(void *arg)
{
	struct pair_args *p = static_cast<struct pair_args *>(arg);

	get_task_struct(current);
	p->thread = current;
	complete(&p->started);
	wait_for_completion(&p->release_thread);
	do_exit(0);
}

int pair_leader(void *arg)
{
	struct pair_args *p = static_cast<struct pair_args *>(arg);

	if (kernel_thread(pair_thread, p, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_FS | CLONE_FILES) <= 0)
		complete(&p->started);
	wait_for_completion(&p->release_leader);
	do_exit(0);
}

/*
 * A group move started from a thread already released (as the old leader
 * is when another thread execs while cgroup.procs is written) still finds
 * the group's live threads, and ends.
 */
void group_move_from_a_released_thread(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	struct cgroup *root = &cgrp_dfl_root.cgrp;
	int base = settled_nr_cgrps(), err;
	struct pair_args p = {};

	if (!mnt)
		return;
	struct cgroup *src = make_cgroup(root, "kt_grp_src", &err);
	ASSERT_MADE(t, src, err);
	struct cgroup *dst = make_cgroup(root, "kt_grp_dst", &err);
	ASSERT_MADE(t, dst, err);
	init_completion(&p.started);
	init_completion(&p.release_thread);
	init_completion(&p.release_leader);
	pid_t lp = kernel_thread(pair_leader, &p, CLONE_FS | CLONE_FILES | SIGCHLD);
	KTEST_ASSERT(t, lp > 0);
	wait_for_completion(&p.started);
	rcu_read_lock();
	struct task_struct *leader = find_task_by_vpid(lp);
	if (leader)
		get_task_struct(leader);
	rcu_read_unlock();
	KTEST_ASSERT(t, leader && p.thread);
	KTEST_EXPECT_EQ(t, attach(src, leader), 0);
	KTEST_EXPECT_EQ(t, attach(src, p.thread), 0);

	complete(&p.release_thread);
	for (int i = 0; i < 500 && get_nr_threads(leader) != 1; i++)
		msleep(10);
	KTEST_ASSERT(t, get_nr_threads(leader) == 1);

	mutex_lock(&cgroup_mutex);
	percpu_down_write(&cgroup_threadgroup_rwsem);
	int ret = cgroup_attach_task(dst, p.thread, true);
	percpu_up_write(&cgroup_threadgroup_rwsem);
	mutex_unlock(&cgroup_mutex);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT(t, task_css_set(leader)->dfl_cgrp == dst);
	KTEST_EXPECT_EQ(t, src->populated_cnt, 0);

	KTEST_EXPECT_EQ(t, attach(root, leader), 0);
	complete(&p.release_leader);
	KTEST_EXPECT_EQ(t, kernel_wait4(lp, nullptr, 0, nullptr), (long)lp);
	put_task_struct(p.thread);
	put_task_struct(leader);
	KTEST_EXPECT_EQ(t, remove_cgroup(src), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(dst), 0);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(mnt);
}

/* What a thread inside a new cgroup namespace gets from its mounts. */
struct ns_mount_job {
	struct completion go, done;
	struct kernfs_node *v1_root, *v2_root; /* the nodes the mounts' roots show */
	int v1_err, v2_err, new_err;
};

struct kernfs_node *mount_root_node(struct file_system_type *fs, const char *opts, int *err)
{
	char buf[32];

	strscpy(buf, opts, sizeof(buf));
	struct vfsmount *mnt = vfs_kern_mount(fs, 0, fs->name, buf[0] ? buf : nullptr);
	*err = IS_ERR(mnt) ? (int)PTR_ERR(mnt) : 0;
	if (*err)
		return nullptr;
	struct kernfs_node *kn = kernfs_node_from_dentry(mnt->mnt_root);
	kern_unmount(mnt);
	return kn;
}

int ns_mount_thread(void *arg)
{
	struct ns_mount_job *job = (struct ns_mount_job *)arg;
	struct nsproxy *nsp = nullptr;

	wait_for_completion(&job->go);
	job->v1_err = job->v2_err = job->new_err = unshare_nsproxy_namespaces(CLONE_NEWCGROUP, &nsp, nullptr,
									     nullptr);
	if (!job->v1_err) {
		switch_task_namespaces(current, nsp);
		job->v1_root = mount_root_node(&cgroup_fs_type, "none,name=kt_nsh", &job->v1_err);
		job->v2_root = mount_root_node(&cgroup2_fs_type, "", &job->v2_err);
		mount_root_node(&cgroup_fs_type, "none,name=kt_nsnew", &job->new_err);
	}
	complete(&job->done);
	return idle_thread(nullptr);
}

/*
 * Mounted inside a cgroup namespace, a hierarchy shows the namespace root's
 * cgroup as its root, and no new hierarchy can be made from there.
 */
void mounts_inside_a_cgroup_namespace(struct ktest *t)
{
	struct vfsmount *dfl = mount_dfl(t);
	int err;

	if (!dfl)
		return;
	/* Parsing cuts the option text up: each mount gets its own copy. */
	char opts[] = "none,name=kt_nsh";
	struct vfsmount *v1 = vfs_kern_mount(&cgroup_fs_type, 0, "cgroup", opts);
	KTEST_ASSERT(t, !IS_ERR(v1));
	struct cgroup_root *croot = cgroup_root_from_kf(kernfs_root_from_sb(v1->mnt_sb));
	struct cgroup *a = make_cgroup(&croot->cgrp, "kt_nsa", &err);
	ASSERT_MADE(t, a, err);
	struct cgroup *d = make_cgroup(&cgrp_dfl_root.cgrp, "kt_nsd", &err);
	ASSERT_MADE(t, d, err);

	static struct ns_mount_job job;
	job = {};
	init_completion(&job.go);
	init_completion(&job.done);
	struct task_struct *task = kthread_run(ns_mount_thread, &job, "kt_nsmount");
	KTEST_ASSERT(t, !IS_ERR(task));
	KTEST_EXPECT_EQ(t, attach(a, task), 0);
	KTEST_EXPECT_EQ(t, attach(d, task), 0);
	complete(&job.go);
	wait_for_completion(&job.done);

	KTEST_EXPECT_EQ(t, job.v1_err, 0);
	KTEST_EXPECT(t, job.v1_root == a->kn);
	KTEST_EXPECT_EQ(t, job.v2_err, 0);
	KTEST_EXPECT(t, job.v2_root == d->kn);
	KTEST_EXPECT_EQ(t, job.new_err, -EPERM);
	bool made_new = false;
	struct cgroup_root *pos;
	mutex_lock(&cgroup_mutex);
	list_for_each_entry(pos, &cgroup_roots, root_list)
		made_new |= !strcmp(pos->name, "kt_nsnew");
	mutex_unlock(&cgroup_mutex);
	KTEST_EXPECT(t, !made_new);

	KTEST_EXPECT_EQ(t, attach(&croot->cgrp, task), 0);
	KTEST_EXPECT_EQ(t, attach(&cgrp_dfl_root.cgrp, task), 0);
	kthread_stop(task);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(d), 0);
	kern_unmount(v1);
	kern_unmount(dfl);
}

/*
 * Only an administrator of the initial user namespace names the release
 * agent, by option or through the file; the file checks its opener too.
 */
void release_agent_needs_initial_admin(struct ktest *t)
{
	char mount_opts[] = "none,name=kt_ra";
	struct vfsmount *v1 = vfs_kern_mount(&cgroup_fs_type, 0, "cgroup", mount_opts);
	KTEST_ASSERT(t, !IS_ERR(v1));

	enum { ADMIN, NO_CAP, CHILD_USERNS };
	static const struct {
		const char *name;
		int who;
		int want;
		const char *shows;
	} cases[] = {
		{ "initial administrator", ADMIN, 0, "/kt/agent1\n" },
		{ "without CAP_SYS_ADMIN", NO_CAP, -EPERM, "/kt/agent1\n" },
		{ "administrator of a child user namespace", CHILD_USERNS, -EPERM, "/kt/agent1\n" },
	};
	const char *paths[] = { "/kt/agent1", "/kt/agent2", "/kt/agent3" };
	int i = 0;

	for (const auto &k : cases) {
		struct cred *cred = prepare_creds();
		KTEST_ASSERT(t, cred);
		int made = 0;

		if (k.who == NO_CAP)
			cap_lower(&cred->cap_effective, CAP_SYS_ADMIN);
		if (k.who == CHILD_USERNS)
			made = create_user_ns(cred);
		KTEST_CASE_EQ(t, k.name, made, 0);
		const struct cred *old = override_creds(cred);
		char opts[64];

		snprintf(opts, sizeof(opts), "none,name=kt_ra,release_agent=%s", paths[i]);
		struct cgroup_sb_opts parsed;
		int pret = parse_cgroupfs_options(opts, &parsed);
		kfree(parsed.release_agent);
		kfree(parsed.name);
		ssize_t ret = write_file(v1, "release_agent", paths[i]);
		revert_creds(old);
		put_cred(cred);

		KTEST_CASE_EQ(t, k.name, pret, k.want);
		KTEST_CASE_EQ(t, k.name, ret < 0 ? (int)ret : 0, k.want);
		char buf[64];
		read_text(v1, "release_agent", buf, sizeof(buf));
		KTEST_CASE_EQ(t, k.name, strcmp(buf, k.shows), 0);
		i++;
	}
	/* A descriptor opened by a child namespace's administrator lends nothing to the initial one. */
	struct cred *cred = prepare_creds();
	KTEST_ASSERT(t, cred && create_user_ns(cred) == 0);
	const struct cred *old = override_creds(cred);
	struct file *f = file_open_root(v1->mnt_root, v1, "release_agent", O_WRONLY, 0);
	revert_creds(old);
	put_cred(cred);
	KTEST_ASSERT(t, !IS_ERR(f));
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, __kernel_write(f, "/kt/agent4", 10, &pos), (ssize_t)-EPERM);
	fput(f);
	kern_unmount(v1);
}

struct queue_blocker {
	struct work_struct work;
	struct completion release;
};

void queue_blocker_fn(struct work_struct *work)
{
	wait_for_completion(&container_of(work, struct queue_blocker, work)->release);
}

/*
 * A hierarchy is destroyed from its root's free step on cgroup_destroy while
 * a controller's state on the default hierarchy is being killed, its offline
 * step queued behind: both complete.
 */
void hierarchy_destroyed_while_a_css_dies(struct ktest *t)
{
	struct vfsmount *dfl = mount_dfl(t);
	int err;

	if (!dfl)
		return;
	const int base = settled_nr_cgrps();
	char opts[] = "none,name=kt_gone";
	struct vfsmount *v1 = vfs_kern_mount(&cgroup_fs_type, 0, "cgroup", opts);
	KTEST_ASSERT(t, !IS_ERR(v1));
	KTEST_ASSERT(t, write_file(dfl, "cgroup.subtree_control", "+pids") > 0);
	struct cgroup *x = make_cgroup(&cgrp_dfl_root.cgrp, "kt_dying", &err);
	ASSERT_MADE(t, x, err);
	KTEST_ASSERT(t, rcu_access_pointer(x->subsys[pids_cgrp_id]) != nullptr);
	/* pids has a child state on the default hierarchy: no version-1 hierarchy can take it. */
	char pids_opts[] = "pids";
	KTEST_EXPECT_EQ(t, PTR_ERR(vfs_kern_mount(&cgroup_fs_type, 0, "cgroup", pids_opts)), -EBUSY);

	/* Hold the queue so that the root's free step and the offline step line up behind it. */
	static struct queue_blocker b;
	INIT_WORK(&b.work, queue_blocker_fn);
	init_completion(&b.release);
	queue_work(cgroup_destroy_wq, &b.work);
	kern_unmount(v1);
	for (int i = 0; i < 3; i++) {
		rcu_barrier();
		msleep(20);
	}
	KTEST_EXPECT(t, write_file(dfl, "cgroup.subtree_control", "-pids") > 0);
	complete(&b.release);

	bool offline = false, gone = false;
	for (int i = 0; i < 300 && !(offline && gone); i++) {
		msleep(10);
		mutex_lock(&cgroup_mutex);
		offline = rcu_access_pointer(x->subsys[pids_cgrp_id]) == nullptr;
		gone = true;
		struct cgroup_root *pos;
		list_for_each_entry(pos, &cgroup_roots, root_list)
			gone &= strcmp(pos->name, "kt_gone") != 0;
		mutex_unlock(&cgroup_mutex);
	}
	KTEST_EXPECT(t, offline);
	KTEST_EXPECT(t, gone);
	KTEST_EXPECT_EQ(t, remove_cgroup(x), 0);
	/* Released in the background: the next case counts the groups it starts with. */
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(dfl);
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
						  (1U << cpuacct_cgrp_id) | (1U << devices_cgrp_id) |
						  (1U << net_cls_cgrp_id) | (1U << net_prio_cgrp_id) | (1U << perf_event_cgrp_id) |
						  (1U << memory_cgrp_id) | (1U << io_cgrp_id));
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
	int base = settled_nr_cgrps(), err;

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

	/*
	 * Each step: writes, then the processors cpu 0 and cpu 3 are balanced
	 * with. A processor event step calls the scheduler's hook as a
	 * processor that went off line and came back before the hot-plug work
	 * ran leaves it: the default domain in place and the active set as
	 * before; the work must still restore the partition.
	 */
	static const struct {
		const char *name;
		const char *writes[3][2];
		const char *with0, *with3;
		bool processor_event;
	} steps[] = {
		{ "the root balances everything", { { "kt_a/cpus", "0-1" }, { "kt_b/cpus", "2-3" } }, "0-3", "0-3" },
		{ "two disjoint balancing children", { { "sched_load_balance", "0" } }, "0-1", "2-3" },
		{ "overlapping children merge", { { "kt_a/cpus", "0-2" } }, "0-3", "0-3" },
		{ "a non-balancing child hands over to its children",
		  { { "kt_a/kt_c/cpus", "0-1" }, { "kt_a/sched_load_balance", "0" } }, "0-1", "2-3" },
		{ "a processor event with the active set unchanged", {}, "0-1", "2-3", true },
		{ "no balancing cpuset: no domain",
		  { { "kt_b/sched_load_balance", "0" }, { "kt_a/kt_c/sched_load_balance", "0" } }, "", "" },
		{ "the root balances again", { { "sched_load_balance", "1" } }, "0-3", "0-3" },
	};
	for (const auto &k : steps) {
		for (const auto &w : k.writes) {
			if (w[0])
				KTEST_CASE_EQ(t, w[0], write_file(mnt, w[0], w[1]), (ssize_t)strlen(w[1]));
		}
		if (k.processor_event) {
			cpuset_update_active_cpus(true);
			cpuset_wait_for_hotplug();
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

u64 dl_pool_total(int cpu)
{
	unsigned long flags;

	rcu_read_lock_sched();
	struct dl_bw *dl_b = dl_bw_of(cpu);
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	u64 total = dl_b->total_bw;
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	rcu_read_unlock_sched();
	return total;
}

/*
 * A deadline task moved into a cpuset of another root domain is admitted
 * to that domain's bandwidth pool when the cpuset allows the move; when
 * another controller then refuses it (cpu takes no deadline task), the
 * move is cancelled and the pool gives the bandwidth back.
 */
void cpuset_cancelled_move_gives_back_deadline_bandwidth(struct ktest *t)
{
	if (num_online_cpus() < 4)
		KTEST_SKIP(t, "needs 4 processors");
	char opts[] = "cpuset,cpu";
	struct vfsmount *mnt = vfs_kern_mount(&cgroup_fs_type, 0, "cgroup", opts);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct cgroup_root *croot = cgroup_root_from_kf(kernfs_root_from_sb(mnt->mnt_sb));
	int err;
	struct cgroup *a = make_cgroup(&croot->cgrp, "kt_dla", &err);
	ASSERT_MADE(t, a, err);
	struct cgroup *b = make_cgroup(&croot->cgrp, "kt_dlb", &err);
	ASSERT_MADE(t, b, err);
	static const char *const writes[][2] = {
		{ "kt_dla/cpuset.cpus", "0-1" }, { "kt_dla/cpuset.mems", "0" },
		{ "kt_dlb/cpuset.cpus", "2-3" }, { "kt_dlb/cpuset.mems", "0" },
		{ "cpuset.sched_load_balance", "0" },
	};
	for (const auto &w : writes)
		KTEST_CASE_EQ(t, w[0], write_file(mnt, w[0], w[1]), (ssize_t)strlen(w[1]));

	struct task_struct *task = kthread_run(idle_thread, nullptr, "kt_dl_move");
	KTEST_ASSERT(t, !IS_ERR(task));
	KTEST_EXPECT_EQ(t, attach(a, task), 0);
	/*
	 * A sleeping task moves to its new processors at its next wake-up; until
	 * then it counts in the root domain of the processor it slept on, which
	 * a deadline policy refuses for an affinity outside that domain.
	 */
	for (int i = 0; i < 500 && task_cpu(task) > 1; i++)
		msleep(10);
	KTEST_EXPECT(t, task_cpu(task) <= 1);
	struct sched_attr attr = {};
	attr.size = sizeof(attr);
	attr.sched_policy = SCHED_DEADLINE;
	attr.sched_runtime = 10 * NSEC_PER_MSEC;
	attr.sched_deadline = 100 * NSEC_PER_MSEC;
	attr.sched_period = 100 * NSEC_PER_MSEC;
	KTEST_EXPECT_EQ(t, sched_setattr(task, &attr), 0);

	u64 before = dl_pool_total(2);
	KTEST_EXPECT_EQ(t, attach(b, task), -EINVAL);
	KTEST_EXPECT_EQ(t, dl_pool_total(2), before);
	/* The task stays where it was. */
	rcu_read_lock();
	bool stayed = task_css(task, cpuset_cgrp_id)->cgroup == a;
	rcu_read_unlock();
	KTEST_EXPECT(t, stayed);

	attr.sched_policy = SCHED_NORMAL;
	attr.sched_runtime = attr.sched_deadline = attr.sched_period = 0;
	KTEST_EXPECT_EQ(t, sched_setattr(task, &attr), 0);
	KTEST_EXPECT_EQ(t, attach(&croot->cgrp, task), 0);
	kthread_stop(task);
	KTEST_EXPECT_EQ(t, write_file(mnt, "cpuset.sched_load_balance", "1"), 1);
	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(b), 0);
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

	/* A fair task boosted by a real-time lock waiter still moves; it is fair again in its new group. */
	KTEST_EXPECT_EQ(t, attach(&croot->cgrp, sleeper), 0);
	{
		RawSpinLockIrq guard{ sleeper->pi_lock };
		rt_mutex_setprio(sleeper, rt);
	}
	KTEST_EXPECT(t, sleeper->sched_class != &fair_sched_class);
	KTEST_EXPECT_EQ(t, attach(k, sleeper), 0);
	{
		RawSpinLockIrq guard{ sleeper->pi_lock };
		rt_mutex_setprio(sleeper, nullptr);
	}
	KTEST_EXPECT(t, sleeper->sched_class == &fair_sched_class);
	KTEST_EXPECT(t, sleeper->sched_task_group == tg);
	KTEST_EXPECT(t, sleeper->se.cfs_rq == tg->cfs_rq[task_cpu(sleeper)]);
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
	int base = settled_nr_cgrps();
	struct cgroup *d = make_cgroup(&cgrp_dfl_root.cgrp, "kt_ecss", &err);
	ASSERT_MADE(t, d, err);
	e = cgroup_get_e_css(d, &pids_cgrp_subsys);
	KTEST_EXPECT(t, e == READ_ONCE(cgrp_dfl_root.cgrp.subsys[pids_cgrp_id]));
	css_put(e);
	KTEST_EXPECT_EQ(t, remove_cgroup(d), 0);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(dfl);
}

/* ---- the cpu controller's bandwidth limits ---- */

/* The cpu controller on a version-1 hierarchy of its own, one group below its root. */
struct CpuBandwidthFixture {
	struct ktest *t;
	struct vfsmount *mnt = nullptr;
	struct cgroup_root *root = nullptr;
	struct cgroup *cg = nullptr;
	struct task_group *tg = nullptr;

	bool setup(struct ktest *kt, const char *name)
	{
		int err;

		t = kt;
		mnt = vfs_kern_mount(&cgroup_fs_type, 0, "cgroup", (void *)"cpu");
		if (IS_ERR(mnt)) {
			ktest_fail(t, __FILE__, __LINE__, "cpu mount: %ld", PTR_ERR(mnt));
			mnt = nullptr;
			return false;
		}
		root = cgroup_root_from_kf(kernfs_root_from_sb(mnt->mnt_sb));
		cg = make_cgroup(&root->cgrp, name, &err);
		if (!cg) {
			ktest_fail(t, __FILE__, __LINE__, "mkdir %s: %d", name, err);
			return false;
		}
		tg = container_of(READ_ONCE(cg->subsys[cpu_cgrp_id]), struct task_group, css);
		return true;
	}

	/* A group file's text, "" when it cannot be read. */
	const char *read(const char *path, char *buf, int len) { return read_text(mnt, path, buf, len) > 0 ? buf : ""; }

	~CpuBandwidthFixture()
	{
		if (!mnt)
			return;
		if (cg)
			KTEST_EXPECT_EQ(t, remove_cgroup(cg), 0);
		for (int i = 0; i < 500 && atomic_read(&root->nr_cgrps) != 1; i++)
			msleep(10);
		kern_unmount(mnt);
		for (int i = 0; i < 500 && cpu_cgrp_subsys.root != &cgrp_dfl_root; i++)
			msleep(10);
		KTEST_EXPECT(t, cpu_cgrp_subsys.root == &cgrp_dfl_root);
	}
};

/*
 * The files' rules, in order on one group and its child: the weight's
 * clamp, a negative quota as no limit, the bounds of quota and period, and
 * a limit that may not exceed the parent's (nor the parent's fall below a
 * child's). A refused write leaves what was read before.
 */
void cpu_bandwidth_settings(struct ktest *t)
{
	CpuBandwidthFixture f;
	if (!f.setup(t, "kt_bw"))
		return;
	int err;
	struct cgroup *child = make_cgroup(f.cg, "sub", &err);
	ASSERT_MADE(t, child, err);

	static const struct {
		const char *file, *text;
		int err; /* 0: the whole text is taken */
		const char *reads;
	} rows[] = {
		{ "kt_bw/cpu.shares", "1", 0, "2\n" },
		{ "kt_bw/cpu.shares", "300000", 0, "262144\n" },
		{ "cpu.shares", "2048", -EINVAL, "1024\n" },
		{ "cpu.cfs_quota_us", "50000", -EINVAL, "-1\n" },
		{ "kt_bw/cpu.cfs_quota_us", "-5", 0, "-1\n" },
		{ "kt_bw/cpu.cfs_quota_us", "999", -EINVAL, "-1\n" },
		{ "kt_bw/cpu.cfs_quota_us", "1000", 0, "1000\n" },
		{ "kt_bw/cpu.cfs_period_us", "999", -EINVAL, "100000\n" },
		{ "kt_bw/cpu.cfs_period_us", "1000001", -EINVAL, "100000\n" },
		{ "kt_bw/cpu.cfs_quota_us", "25000", 0, "25000\n" },
		{ "kt_bw/sub/cpu.cfs_quota_us", "50000", -EINVAL, "-1\n" },
		{ "kt_bw/sub/cpu.cfs_quota_us", "20000", 0, "20000\n" },
		{ "kt_bw/cpu.cfs_quota_us", "10000", -EINVAL, "25000\n" },
		{ "kt_bw/cpu.cfs_period_us", "200000", -EINVAL, "100000\n" },
		{ "kt_bw/cpu.cfs_quota_us", "-1", 0, "-1\n" },
		{ "kt_bw/sub/cpu.cfs_quota_us", "50000", 0, "50000\n" },
		{ "kt_bw/sub/cpu.cfs_period_us", "1000000", 0, "1000000\n" },
		{ "kt_bw/sub/cpu.cfs_quota_us", "50000", 0, "50000\n" },
	};
	char buf[64];

	for (const auto &r : rows) {
		ssize_t want = r.err ? r.err : (ssize_t)strlen(r.text);
		ssize_t ret = write_file(f.mnt, r.file, r.text);
		if (ret != want)
			ktest_fail(t, __FILE__, __LINE__, "%s <- %s: %ld, not %ld", r.file, r.text, (long)ret, (long)want);
		const char *got = f.read(r.file, buf, sizeof(buf));
		if (strcmp(got, r.reads))
			ktest_fail(t, __FILE__, __LINE__, "%s <- %s: reads %s", r.file, r.text, got);
	}
	/* The refused periods left the parent's; the child's 50 ms a second is a 5% ratio. */
	KTEST_EXPECT_EQ(t, f.tg->cfs_bandwidth.period, 100000000ULL);
	struct task_group *sub = container_of(READ_ONCE(child->subsys[cpu_cgrp_id]), struct task_group, css);
	KTEST_EXPECT_EQ(t, sub->cfs_bandwidth.quota, 50000000ULL);
	KTEST_EXPECT_EQ(t, sub->cfs_bandwidth.hierarchical_quota, (s64)to_ratio(1000000, 50000));
	/* An empty group is never throttled; its period timer ran while a quota was set if the host stalled. */
	const char *stat = f.read("kt_bw/cpu.stat", buf, sizeof(buf));
	long long periods = -1;
	char want[64];
	KTEST_EXPECT_EQ(t, sscanf(stat, "nr_periods %lld", &periods), 1);
	snprintf(want, sizeof(want), "nr_periods %lld\nnr_throttled 0\nthrottled_time 0\n", periods);
	if (periods < 0 || strcmp(stat, want))
		ktest_fail(t, __FILE__, __LINE__, "cpu.stat reads %s", stat);
	KTEST_EXPECT_EQ(t, remove_cgroup(child), 0);
}

int stat_field(const char *text, const char *name, long long *v)
{
	const char *p = strstr(text, name);
	return p && sscanf(p + strlen(name), " %lld", v) == 1 ? 0 : -EINVAL;
}

/*
 * A busy thread in a group limited to 20% is held near its quota: throttled
 * in some periods, with the time counted in cpu.stat. Set back to no limit,
 * the group's period timer stops itself; removed while the timer is armed,
 * the group takes its timers down with it.
 */
void cpu_bandwidth_throttles_a_busy_group(struct ktest *t)
{
	CpuBandwidthFixture f;
	if (!f.setup(t, "kt_thr"))
		return;
	struct cfs_bandwidth *cfs_b = &f.tg->cfs_bandwidth;
	char buf[96];

	KTEST_EXPECT_EQ(t, write_file(f.mnt, "kt_thr/cpu.cfs_quota_us", "20000"), 5);
	struct task_struct *spinner = kthread_run(spinning_thread, nullptr, "kt_thr");
	KTEST_ASSERT(t, !IS_ERR(spinner));
	KTEST_EXPECT_EQ(t, attach(f.cg, spinner), 0);

	msleep(100);
	u64 ran = READ_ONCE(spinner->se.sum_exec_runtime);
	ktime_t start = ktime_get();
	msleep(600);
	ran = READ_ONCE(spinner->se.sum_exec_runtime) - ran;
	u64 elapsed = (u64)(ktime_get() - start);
	/* 20% and a slice or two of each period: never half. */
	if (ran * 2 >= elapsed)
		ktest_fail(t, __FILE__, __LINE__, "ran %llu ns in %llu", (unsigned long long)ran,
			   (unsigned long long)elapsed);
	long long periods = 0, throttled = 0, throttled_time = 0;
	f.read("kt_thr/cpu.stat", buf, sizeof(buf));
	KTEST_EXPECT_EQ(t, stat_field(buf, "nr_periods", &periods), 0);
	KTEST_EXPECT_EQ(t, stat_field(buf, "nr_throttled", &throttled), 0);
	KTEST_EXPECT_EQ(t, stat_field(buf, "throttled_time", &throttled_time), 0);
	KTEST_EXPECT(t, periods >= 3);
	KTEST_EXPECT(t, throttled >= 1 && throttled <= periods);
	KTEST_EXPECT(t, throttled_time > 0);

	/* No limit: the spinner runs freely, the timer stops within a few periods. */
	KTEST_EXPECT_EQ(t, write_file(f.mnt, "kt_thr/cpu.cfs_quota_us", "-1"), 2);
	for (int i = 0; i < 100 && READ_ONCE(cfs_b->period_active); i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, READ_ONCE(cfs_b->period_active), 0);
	KTEST_EXPECT(t, !hrtimer_active(&cfs_b->period_timer));

	/* Limited again and the thread gone: the group goes with its timer armed. */
	KTEST_EXPECT_EQ(t, write_file(f.mnt, "kt_thr/cpu.cfs_quota_us", "20000"), 5);
	KTEST_EXPECT_EQ(t, attach(&f.root->cgrp, spinner), 0);
	kthread_stop(spinner);
	KTEST_EXPECT_EQ(t, READ_ONCE(cfs_b->period_active), 1);
}

/*
 * A quota set while a processor is down holds there once it is back,
 * though the group never ran there (its queue on no list of that CPU);
 * taken off while it is down, it is off there too.
 */
void cpu_bandwidth_on_a_processor_brought_back(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	CpuBandwidthFixture f;
	if (!f.setup(t, "kt_hp"))
		return;
	unsigned int cpu = cpumask_last(cpu_online_mask);
	struct cfs_rq *cfs_rq = f.tg->cfs_rq[cpu];

	KTEST_EXPECT(t, !cfs_rq->on_list);
	static const struct {
		const char *quota;
		int enabled;
	} steps[] = { { "20000", 1 }, { "-1", 0 } };
	for (const auto &s : steps) {
		if (cpu_down(cpu)) {
			t->skipped = "the processor cannot be taken down";
			return;
		}
		KTEST_EXPECT_EQ(t, write_file(f.mnt, "kt_hp/cpu.cfs_quota_us", s.quota), (ssize_t)strlen(s.quota));
		KTEST_ASSERT(t, cpu_up(cpu) == 0);
		KTEST_EXPECT_EQ(t, READ_ONCE(cfs_rq->runtime_enabled), s.enabled);
	}
}

struct ThrottledDrawThreads {
	struct completion go; /* the real-time thread may take the processor */
};

/* Runs a millisecond, lets the real-time thread in, and spins on when it may. */
int drawing_thread(void *arg)
{
	auto *d = static_cast<ThrottledDrawThreads *>(arg);
	u64 start = local_clock();

	while (local_clock() - start < NSEC_PER_MSEC)
		cpu_relax();
	complete(&d->go);
	while (!kthread_should_stop())
		cpu_relax();
	return 0;
}

int preempting_thread(void *arg)
{
	auto *d = static_cast<ThrottledDrawThreads *>(arg);

	wait_for_completion(&d->go);
	/*
	 * A real-time spinner starves its processor's soft-interrupt threads,
	 * and with them the timers and grace periods the test thread waits on:
	 * it spins two periods at most, by when a host stall has spoilt the
	 * attempt anyway.
	 */
	u64 start = local_clock();
	while (!kthread_should_stop() && local_clock() - start < 2 * NSEC_PER_SEC)
		cpu_relax();
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/* The kernel thread made to run on cpu. */
struct task_struct *run_bound(int (*fn)(void *), void *arg, const char *name, unsigned int cpu)
{
	struct task_struct *p = kthread_create(fn, arg, "%s", name);

	if (!IS_ERR(p)) {
		kthread_bind(p, cpu);
		wake_up_process(p);
	}
	return p;
}

/*
 * A task running on a processor where its new group is throttled draws run
 * time from the pool at once (its move makes it the queue's current task).
 * The queue, throttled with run time in hand, is put back at the next
 * period with nothing more: it was handed the whole refilled pool, which
 * then sat in an empty queue while the group's other processors got none.
 *
 * The set-up within one 1 s period: a thread on Y draws a 50 ms slice and is
 * kept from running by a real-time thread; a spinner on X uses the rest of
 * the 200 ms quota and throttles X's queue. Both leave the group: X's queue
 * stays throttled and empty, Y's gives its unused slice back to the pool.
 * The test thread then moves into the group on X and out again.
 */
void cpu_bandwidth_throttled_queue_that_drew_is_not_refilled(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	CpuBandwidthFixture f;
	if (!f.setup(t, "kt_drew"))
		return;
	unsigned int x = cpumask_last(cpu_online_mask), y = cpumask_first(cpu_online_mask);
	struct cfs_bandwidth *cfs_b = &f.tg->cfs_bandwidth;
	struct cfs_rq *qx = f.tg->cfs_rq[x];
	unsigned int slice = sysctl_sched_cfs_bandwidth_slice;
	cpumask_t allowed;
	cpumask_copy(&allowed, &current->cpus_allowed);

	/* Kept off Y, where the real-time thread will spin. */
	set_cpus_allowed_ptr(current, cpumask_of(x));
	WRITE_ONCE(sysctl_sched_cfs_bandwidth_slice, 50000U);
	KTEST_EXPECT_EQ(t, write_file(f.mnt, "kt_drew/cpu.cfs_period_us", "1000000"), 7);
	KTEST_EXPECT_EQ(t, write_file(f.mnt, "kt_drew/cpu.cfs_quota_us", "200000"), 6);
	/*
	 * The set-up must fit in one period, from its start: a host that stalls
	 * the machine past the period's end refills and puts the queue back
	 * before the test looks, and the attempt is made again.
	 */
	bool drew = false, fitted = false;
	for (int attempt = 0; attempt < 5 && !fitted; attempt++) {
		int periods = READ_ONCE(cfs_b->nr_periods);
		for (int i = 0; i < 300 && READ_ONCE(cfs_b->nr_periods) == periods; i++)
			msleep(5);
		periods = READ_ONCE(cfs_b->nr_periods);

		ThrottledDrawThreads d;
		init_completion(&d.go);
		struct task_struct *rt = run_bound(preempting_thread, &d, "kt_drew_rt", y);
		KTEST_ASSERT(t, !IS_ERR(rt));
		struct sched_param param = { .sched_priority = 1 };
		KTEST_EXPECT_EQ(t, sched_setscheduler_nocheck(rt, SCHED_FIFO, &param), 0);
		struct task_struct *drawer = run_bound(drawing_thread, &d, "kt_drew_y", y);
		KTEST_ASSERT(t, !IS_ERR(drawer));
		KTEST_EXPECT_EQ(t, attach(f.cg, drawer), 0);
		struct task_struct *spinner = run_bound(spinning_thread, nullptr, "kt_drew_x", x);
		KTEST_ASSERT(t, !IS_ERR(spinner));
		KTEST_EXPECT_EQ(t, attach(f.cg, spinner), 0);
		for (int i = 0; i < 200 && !READ_ONCE(qx->throttled); i++)
			msleep(5);
		KTEST_EXPECT_EQ(t, attach(&f.root->cgrp, spinner), 0);
		KTEST_EXPECT_EQ(t, attach(&f.root->cgrp, drawer), 0);
		kthread_stop(spinner);
		kthread_stop(rt);
		kthread_stop(drawer);

		KTEST_EXPECT_EQ(t, attach(f.cg, current), 0);
		KTEST_EXPECT_EQ(t, attach(&f.root->cgrp, current), 0);
		drew = READ_ONCE(qx->throttled) && READ_ONCE(qx->runtime_remaining) > 0;
		fitted = READ_ONCE(cfs_b->nr_periods) == periods;
	}
	set_cpus_allowed_ptr(current, &allowed);
	if (!fitted) {
		WRITE_ONCE(sysctl_sched_cfs_bandwidth_slice, slice);
		KTEST_EXPECT_EQ(t, write_file(f.mnt, "kt_drew/cpu.cfs_quota_us", "-1"), 2);
		KTEST_SKIP(t, "the host stalled the set-up past a period five times");
	}
	KTEST_EXPECT(t, drew);

	/* The next period puts the queue back and leaves the refilled pool whole. */
	int periods = READ_ONCE(cfs_b->nr_periods);
	for (int i = 0; i < 300 && READ_ONCE(cfs_b->nr_periods) == periods; i++)
		msleep(5);
	/* The period timer counts the period before it hands the run time out. */
	for (int i = 0; i < 100 && READ_ONCE(qx->throttled); i++)
		msleep(5);
	KTEST_EXPECT(t, !READ_ONCE(qx->throttled));
	if (drew) {
		s64 local = READ_ONCE(qx->runtime_remaining);
		u64 pool = READ_ONCE(cfs_b->runtime);
		if (local > 50 * (s64)NSEC_PER_MSEC || pool < 200 * NSEC_PER_MSEC)
			ktest_fail(t, __FILE__, __LINE__, "queue holds %lld ns, pool %llu ns", (long long)local,
				   (unsigned long long)pool);
	}
	WRITE_ONCE(sysctl_sched_cfs_bandwidth_slice, slice);
	KTEST_EXPECT_EQ(t, write_file(f.mnt, "kt_drew/cpu.cfs_quota_us", "-1"), 2);
}
/*
 * A group idle for a period stops its timer; the first draw afterwards
 * starts it again, and the run time left in the pool then lasts until the
 * timer's next refill. With the stale expiry of the last refill, every
 * update dropped what the queue had drawn and drew a slice again: the pool
 * emptied in a few ticks and the group was throttled after a fraction of
 * its quota.
 */
void cpu_bandwidth_pool_after_an_idle_period(struct ktest *t)
{
	CpuBandwidthFixture f;
	if (!f.setup(t, "kt_idle"))
		return;
	struct cfs_bandwidth *cfs_b = &f.tg->cfs_bandwidth;
	unsigned int x = cpumask_last(cpu_online_mask);
	struct cfs_rq *qx = f.tg->cfs_rq[x];
	unsigned int slice = sysctl_sched_cfs_bandwidth_slice;

	WRITE_ONCE(sysctl_sched_cfs_bandwidth_slice, 20000U);
	KTEST_EXPECT_EQ(t, write_file(f.mnt, "kt_idle/cpu.cfs_quota_us", "50000"), 5);
	for (int i = 0; i < 100 && READ_ONCE(cfs_b->period_active); i++)
		msleep(10);
	KTEST_EXPECT_EQ(t, READ_ONCE(cfs_b->period_active), 0);

	struct task_struct *spinner = run_bound(spinning_thread, nullptr, "kt_idle", x);
	KTEST_ASSERT(t, !IS_ERR(spinner));
	int periods = READ_ONCE(cfs_b->nr_periods);
	KTEST_EXPECT_EQ(t, attach(f.cg, spinner), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(cfs_b->period_active), 1);
	KTEST_EXPECT(t, (s64)(READ_ONCE(cfs_b->runtime_expires) - local_clock()) > 0);

	/* Before the next refill the spinner runs more than a slice's worth, unthrottled. */
	u64 start = READ_ONCE(spinner->se.sum_exec_runtime);
	while (READ_ONCE(spinner->se.sum_exec_runtime) - start < 25 * NSEC_PER_MSEC && !READ_ONCE(qx->throttled) &&
	       READ_ONCE(cfs_b->nr_periods) == periods)
		msleep(1);
	/*
	 * A loaded host can stretch the 1 ms sleeps past the whole quota; a
	 * throttle after the spinner ran its quota out is the right one, so
	 * only one before the slice's worth counts.
	 */
	u64 ran = READ_ONCE(spinner->se.sum_exec_runtime) - start;
	if (READ_ONCE(cfs_b->nr_periods) == periods && READ_ONCE(qx->throttled) && ran < 25 * NSEC_PER_MSEC)
		ktest_fail(t, __FILE__, __LINE__, "throttled after %llu ns of a 50 ms quota", (unsigned long long)ran);
	KTEST_EXPECT_EQ(t, attach(&f.root->cgrp, spinner), 0);
	kthread_stop(spinner);
	WRITE_ONCE(sysctl_sched_cfs_bandwidth_slice, slice);
}


/* Rounds of the quota and period writes raced against each other. */
constexpr int RACE_ROUNDS = 200;

struct RacingQuotaWrites {
	struct vfsmount *mnt;
	atomic_t round; /* the round the quota writer may start */
	atomic_t done;	/* the last round it finished */
};

int racing_quota_writer(void *arg)
{
	auto *w = static_cast<RacingQuotaWrites *>(arg);
	char text[16];

	for (int r = 1; r <= RACE_ROUNDS && !kthread_should_stop(); r++) {
		while (atomic_read(&w->round) < r && !kthread_should_stop())
			cpu_relax();
		snprintf(text, sizeof(text), "%d", 10000 + r);
		write_file(w->mnt, "kt_race/cpu.cfs_quota_us", text);
		atomic_set(&w->done, r);
	}
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/*
 * A write of the quota and one of the period at the same time both hold:
 * each keeps the other value as it stands when it is applied, not as it
 * was read before the other write went in.
 */
void cpu_bandwidth_quota_and_period_written_together(struct ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors to overlap the writes");
	CpuBandwidthFixture f;
	if (!f.setup(t, "kt_race"))
		return;
	RacingQuotaWrites w = { f.mnt, ATOMIC_INIT(0), ATOMIC_INIT(0) };
	struct task_struct *writer = kthread_run(racing_quota_writer, &w, "kt_race");
	KTEST_ASSERT(t, !IS_ERR(writer));
	char text[16];
	int lost = 0, r;

	for (r = 1; r <= RACE_ROUNDS; r++) {
		atomic_set(&w.round, r);
		snprintf(text, sizeof(text), "%d", 100000 + r);
		write_file(f.mnt, "kt_race/cpu.cfs_period_us", text);
		u64 deadline = ktime_get_ns() + 5 * NSEC_PER_SEC;
		while (atomic_read(&w.done) < r && ktime_get_ns() < deadline)
			cpu_relax();
		if (atomic_read(&w.done) < r)
			break;
		if (f.tg->cfs_bandwidth.quota != (u64)(10000 + r) * 1000 ||
		    f.tg->cfs_bandwidth.period != (u64)(100000 + r) * 1000)
			lost++;
	}
	kthread_stop(writer);
	KTEST_EXPECT_EQ(t, r, RACE_ROUNDS + 1);
	KTEST_EXPECT_EQ(t, lost, 0);
}


/* ---- the memory controller ---- */

/* Two memory groups below the default root, a task in each, and address spaces owned by them. */
struct MemcgFixture {
	struct ktest *t;
	struct vfsmount *mnt = nullptr;
	struct cgroup *cg[2] = {};
	struct mem_cgroup *memcg[2] = {};
	struct task_struct *task[2] = {};
	struct mm_struct *mm[2] = {};
	int base = 0;
	/* The charges of a case come from one processor's stock. */
	cpumask_t allowed;
	bool pinned = false;

	bool setup(struct ktest *kt, bool nested)
	{
		int err;

		t = kt;
		cpumask_copy(&allowed, &current->cpus_allowed);
		pinned = set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())) == 0;
		mnt = mount_dfl(t);
		if (!mnt)
			return false;
		base = settled_nr_cgrps();
		if (write_file(mnt, "cgroup.subtree_control", "+memory") <= 0) {
			ktest_fail(t, __FILE__, __LINE__, "enabling memory");
			return false;
		}
		cg[0] = make_cgroup(&cgrp_dfl_root.cgrp, "kt_mem0", &err);
		if (cg[0] && nested && write_file(mnt, "kt_mem0/cgroup.subtree_control", "+memory") <= 0)
			cg[0] = nullptr;
		cg[1] = cg[0] ? make_cgroup(nested ? cg[0] : &cgrp_dfl_root.cgrp, "kt_mem1", &err) : nullptr;
		if (!cg[0] || !cg[1]) {
			ktest_fail(t, __FILE__, __LINE__, "mkdir: %d", err);
			return false;
		}
		for (int i = 0; i < 2; i++) {
			memcg[i] = memcg::from_css(READ_ONCE(cg[i]->subsys[memory_cgrp_id]));
			mm[i] = (struct mm_struct *)kzalloc(sizeof(struct mm_struct), GFP_KERNEL);
			task[i] = kthread_run(idle_thread, nullptr, "kt_memcg%d", i);
			if (!memcg[i] || !mm[i] || IS_ERR(task[i])) {
				ktest_fail(t, __FILE__, __LINE__, "fixture %d", i);
				task[i] = nullptr;
				return false;
			}
			/* Only the owner decides where an address space's pages are charged. */
			mm[i]->owner = task[i];
			if (!nested || i == 1)
				KTEST_EXPECT_EQ(t, attach(cg[i], task[i]), 0);
		}
		return true;
	}

	~MemcgFixture()
	{
		for (int i = 0; i < 2; i++) {
			if (task[i]) {
				attach(&cgrp_dfl_root.cgrp, task[i]);
				kthread_stop(task[i]);
			}
			kfree(mm[i]);
		}
		if (cg[1])
			KTEST_EXPECT_EQ(t, remove_cgroup(cg[1]), 0);
		if (cg[0])
			KTEST_EXPECT_EQ(t, remove_cgroup(cg[0]), 0);
		if (mnt) {
			KTEST_EXPECT(t, wait_nr_cgrps(base));
			/* Released groups leave the default root only in the background. */
			for (int i = 0; i < 500 && write_file(mnt, "cgroup.subtree_control", "-memory") <= 0; i++)
				msleep(10);
			kern_unmount(mnt);
		}
		if (pinned)
			set_cpus_allowed_ptr(current, &allowed);
	}

	/* Pages charged ahead for group i in the processors' stocks. */
	long stocked(int i)
	{
		long n = 0;
		int cpu;

		for_each_possible_cpu(cpu) {
			if (READ_ONCE(per_cpu(memcg_stock, cpu).cached) == memcg[i])
				n += READ_ONCE(per_cpu(memcg_stock, cpu).nr_pages);
		}
		return n;
	}
	long raw_count(int i) { return (long)page_counter_read(&memcg[i]->memory); }
	/* Pages given to pages (or forced), the stocks left out. */
	long count(int i) { return raw_count(i) - stocked(i); }
};

/*
 * Pages charged to two groups and freed as one list alternating between
 * them: each group's counter, statistics and page links return to zero,
 * and a cancelled charge leaves nothing behind.
 */
void memcg_page_protocol(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, false))
		return;
	constexpr int N = 6;
	struct page *pages[N] = {};
	struct mem_cgroup *got = nullptr;
	LIST_HEAD(list);

	for (int i = 0; i < N; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, pages[i]);
		KTEST_EXPECT_EQ(t, mem_cgroup_try_charge(pages[i], f.mm[i % 2], GFP_KERNEL, &got, false), 0);
		KTEST_EXPECT(t, got == f.memcg[i % 2]);
		mem_cgroup_commit_charge(pages[i], got, false, false);
		KTEST_EXPECT(t, pages[i]->mem_cgroup == f.memcg[i % 2]);
	}
	KTEST_EXPECT_EQ(t, f.count(0), N / 2);
	KTEST_EXPECT_EQ(t, f.count(1), N / 2);
	KTEST_EXPECT_EQ(t, memcg::mem_cgroup_read_stat(f.memcg[0], MEM_CGROUP_STAT_CACHE), N / 2);
	KTEST_EXPECT_EQ(t, (long)memcg::mem_cgroup_read_events(f.memcg[1], MEM_CGROUP_EVENTS_PGPGIN), N / 2);

	/* A try step that is not committed gives its page back. */
	struct page *extra = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, extra);
	KTEST_EXPECT_EQ(t, mem_cgroup_try_charge(extra, f.mm[0], GFP_KERNEL, &got, false), 0);
	KTEST_EXPECT_EQ(t, f.count(0), N / 2 + 1);
	mem_cgroup_cancel_charge(extra, got, false);
	KTEST_EXPECT_EQ(t, f.count(0), N / 2);
	KTEST_EXPECT(t, extra->mem_cgroup == nullptr);
	__free_page(extra);

	/* One page alone, then the rest as a list that changes group at every page. */
	mem_cgroup_uncharge(pages[0]);
	KTEST_EXPECT(t, pages[0]->mem_cgroup == nullptr);
	KTEST_EXPECT_EQ(t, f.count(0), N / 2 - 1);
	for (int i = 1; i < N; i++)
		list_add_tail(&pages[i]->lru, &list);
	mem_cgroup_uncharge_list(&list);
	for (int i = 0; i < 2; i++) {
		KTEST_CASE_EQ(t, i ? "group 1 count" : "group 0 count", f.count(i), 0);
		KTEST_CASE_EQ(t, "cache statistic", memcg::mem_cgroup_read_stat(f.memcg[i], MEM_CGROUP_STAT_CACHE), 0);
		KTEST_CASE_EQ(t, "pgpgout", (long)memcg::mem_cgroup_read_events(f.memcg[i], MEM_CGROUP_EVENTS_PGPGOUT), N / 2);
	}
	for (int i = 0; i < N; i++) {
		KTEST_EXPECT(t, pages[i]->mem_cgroup == nullptr);
		INIT_LIST_HEAD(&pages[i]->lru);
		__free_page(pages[i]);
	}
}

/* A kernel thread that, once let go, makes a memory group's OOM report. */
struct oom_report_job {
	struct completion go, done;
	struct mem_cgroup *memcg;
	struct task_struct *victim;
};

int oom_report_thread(void *arg)
{
	struct oom_report_job *job = static_cast<struct oom_report_job *>(arg);

	wait_for_completion(&job->go);
	mem_cgroup_print_oom_info(job->memcg, job->victim);
	complete(&job->done);
	return idle_thread(nullptr);
}

/*
 * A group's OOM report names the groups by their paths. An accounted
 * allocation made under cgroup_mutex can hit its group's limit: the report
 * must then complete without cgroup_mutex, and still print the paths.
 */
void memcg_oom_report_without_cgroup_mutex(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, true))
		return;
	struct oom_report_job job = {};

	init_completion(&job.go);
	init_completion(&job.done);
	job.memcg = f.memcg[0];
	job.victim = f.task[1];
	struct task_struct *task = kthread_run(oom_report_thread, &job, "kt_oom_rep");
	KTEST_ASSERT(t, !IS_ERR(task));

	const u64 seq = ktest_log::seq_now();
	mutex_lock(&cgroup_mutex);
	complete(&job.go);
	bool finished = wait_for_completion_timeout(&job.done, 2 * HZ) != 0;
	mutex_unlock(&cgroup_mutex);
	KTEST_EXPECT(t, finished);
	if (!finished)
		wait_for_completion(&job.done);
	kthread_stop(task);

	static char text[4096];
	char dict[16];

	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "Task in /kt_mem0/kt_mem1 killed as a result of limit of /kt_mem0\n"));
	KTEST_EXPECT(t, strstr(text, "Memory cgroup stats for /kt_mem0:"));
	KTEST_EXPECT(t, strstr(text, "Memory cgroup stats for /kt_mem0/kt_mem1:"));

	/* Without a task the report names the group over its limit alone. */
	const u64 seq2 = ktest_log::seq_now();
	mem_cgroup_print_oom_info(f.memcg[1], nullptr);
	ktest_log::since(seq2, text, sizeof(text), dict, sizeof(dict));
	KTEST_EXPECT(t, strstr(text, "Memory limit reached of cgroup /kt_mem0/kt_mem1\n"));
}

/*
 * The per-processor charge stock: a charge takes a batch of 32 pages from
 * the counters and hands out the rest from the stock; a charge for
 * another group on the processor gives the stocked pages back first; a
 * charge that fits alone but not as a batch succeeds without reclaim; a
 * refused charge that reclaims drains the stocks of the group over its
 * limit on the other processors too; emptying a group drains its stocks.
 */
void memcg_charge_stock(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, false))
		return;
	KTEST_ASSERT(t, f.pinned);
	constexpr int N = 40;
	struct page *pages[N + 1] = {};
	struct mem_cgroup *got;
	auto charge = [&](int i, int g, gfp_t gfp) {
		if (!pages[i])
			pages[i] = alloc_page(GFP_KERNEL);
		if (!pages[i])
			return -ENOMEM;
		int ret = mem_cgroup_try_charge(pages[i], f.mm[g], gfp, &got, false);
		if (!ret)
			mem_cgroup_commit_charge(pages[i], got, false, false);
		return ret;
	};

	struct Step {
		const char *name;
		int upto;		/* pages 0 .. upto-1 charged to group 0 */
		long raw, stocked;	/* group 0's counter and stock afterwards */
	};
	const Step steps[] = {
		{ "one page takes a batch", 1, 32, 31 },
		{ "the batch serves 32 pages", 32, 32, 0 },
		{ "the 33rd takes the next batch", 33, 64, 31 },
	};
	int done = 0;
	for (const Step &st : steps) {
		for (; done < st.upto; done++)
			KTEST_CASE_EQ(t, st.name, charge(done, 0, GFP_KERNEL), 0);
		KTEST_CASE_EQ(t, st.name, f.raw_count(0), st.raw);
		KTEST_CASE_EQ(t, st.name, f.stocked(0), st.stocked);
	}
	unsigned long failcnt0 = f.memcg[0]->memory.failcnt;

	/* Another group charging here gives group 0's stocked pages back. */
	KTEST_EXPECT_EQ(t, charge(33, 1, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, f.raw_count(0), 33L);
	KTEST_EXPECT_EQ(t, f.stocked(0), 0L);
	KTEST_EXPECT_EQ(t, f.stocked(1), 31L);
	KTEST_EXPECT(t, per_cpu(memcg_stock, raw_smp_processor_id()).cached == f.memcg[1]);

	/* One page of room: the batch is refused, the page alone fits, nothing is reclaimed. */
	KTEST_EXPECT_EQ(t, page_counter_limit(&f.memcg[0]->memory, 34), 0);
	unsigned long max0 = memcg::mem_cgroup_read_events(f.memcg[0], MEMCG_MAX);
	KTEST_EXPECT_EQ(t, charge(34, 0, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, f.raw_count(0), 34L);
	KTEST_EXPECT_EQ(t, f.memcg[0]->memory.failcnt - failcnt0, 1UL);
	KTEST_EXPECT_EQ(t, memcg::mem_cgroup_read_events(f.memcg[0], MEMCG_MAX) - max0, 0UL);
	KTEST_EXPECT_EQ(t, page_counter_limit(&f.memcg[0]->memory, PAGE_COUNTER_MAX), 0);

	/* Pages of group 0 stocked on another processor, and no room left here. */
	int here = raw_smp_processor_id(), there = -1, cpu;
	/* Not the boot processor: it is taken down below. */
	for_each_online_cpu(cpu) {
		if (cpu != here && cpu != __boot_cpu_id) {
			there = cpu;
			break;
		}
	}
	if (there >= 0) {
		struct Ctx {
			struct page *page;
			struct mm_struct *mm;
		} ctx = { pages[35] = alloc_page(GFP_KERNEL), f.mm[0] };

		KTEST_ASSERT(t, ctx.page);
		long ret = work_on_cpu(there, [](void *arg) -> long {
			auto *c = (struct Ctx *)arg;
			struct mem_cgroup *m;
			int err = mem_cgroup_try_charge(c->page, c->mm, GFP_KERNEL, &m, false);

			if (!err)
				mem_cgroup_commit_charge(c->page, m, false, false);
			return err;
		}, &ctx);
		KTEST_EXPECT_EQ(t, ret, 0L);
		KTEST_EXPECT_EQ(t, (long)per_cpu(memcg_stock, there).nr_pages, 31L);
		KTEST_EXPECT_EQ(t, page_counter_limit(&f.memcg[0]->memory, page_counter_read(&f.memcg[0]->memory)), 0);
		/* Its retry may or may not find the other processor's drain done; the drain is queued either way. */
		int ret36 = charge(36, 0, GFP_KERNEL | __GFP_NORETRY);
		KTEST_EXPECT(t, ret36 == 0 || ret36 == -ENOMEM);
		flush_work(&per_cpu(memcg_stock, there).work);
		KTEST_EXPECT_EQ(t, (long)per_cpu(memcg_stock, there).nr_pages, 0L);
		KTEST_EXPECT_EQ(t, f.stocked(0), 0L);
		if (ret36)
			KTEST_EXPECT_EQ(t, charge(36, 0, GFP_NOWAIT), 0);
		KTEST_EXPECT_EQ(t, page_counter_limit(&f.memcg[0]->memory, PAGE_COUNTER_MAX), 0);

		/* A processor taken down gives its stock back. */
		ctx.page = pages[37] = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, ctx.page);
		KTEST_EXPECT_EQ(t, work_on_cpu(there, [](void *arg) -> long {
			auto *c = (struct Ctx *)arg;
			struct mem_cgroup *m;
			int err = mem_cgroup_try_charge(c->page, c->mm, GFP_KERNEL, &m, false);

			if (!err)
				mem_cgroup_commit_charge(c->page, m, false, false);
			return err;
		}, &ctx), 0L);
		KTEST_EXPECT_EQ(t, f.stocked(0), 31L);
		long before = f.raw_count(0);
		if (cpu_down(there) == 0) {
			KTEST_EXPECT_EQ(t, f.stocked(0), 0L);
			KTEST_EXPECT_EQ(t, f.raw_count(0), before - 31);
			KTEST_EXPECT_EQ(t, cpu_up(there), 0);
		}
	}
	for (int i = 0; i <= N; i++) {
		if (!pages[i])
			continue;
		mem_cgroup_uncharge(pages[i]);
		__free_page(pages[i]);
	}
	memcg::drain_all_stock_wait(f.memcg[0]);
	memcg::drain_all_stock_wait(f.memcg[1]);
	KTEST_EXPECT_EQ(t, f.raw_count(0), 0L);
	KTEST_EXPECT_EQ(t, f.raw_count(1), 0L);
}

/*
 * A pipe's page charged as kernel memory of the writer's group loses the
 * charge when the pipe hands it over, and keeps it while someone else
 * holds the page too (the hand-over is refused).
 */
void memcg_pipe_page_handed_over(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, false))
		return;
	KTEST_ASSERT(t, memcg_kmem_enabled());
	const struct {
		const char *name;
		bool extra_ref;
		int ret;
		bool still_charged;
	} cases[] = {
		{ "held by the pipe alone: handed over uncharged", false, 0, false },
		{ "held elsewhere too: refused, still charged", true, 1, true },
	};
	for (const auto &c : cases) {
		struct page *page = alloc_page(GFP_KERNEL);

		KTEST_ASSERT(t, page);
		long before = f.count(0);
		KTEST_CASE_EQ(t, c.name, memcg_kmem_charge_memcg(page, GFP_KERNEL, 0, f.memcg[0]), 0);
		__SetPageKmemcg(page);
		KTEST_CASE_EQ(t, c.name, f.count(0), before + 1);
		struct pipe_buffer buf = {};
		buf.page = page;
		buf.len = 10;
		buf.ops = &anon_pipe_buf_ops;
		if (c.extra_ref)
			get_page(page);
		KTEST_CASE_EQ(t, c.name, pipe_buf_steal(nullptr, &buf), c.ret);
		KTEST_CASE_EQ(t, c.name, page->mem_cgroup != nullptr, c.still_charged);
		KTEST_CASE_EQ(t, c.name, f.count(0), before + (c.still_charged ? 1 : 0));
		if (c.extra_ref)
			put_page(page);
		if (c.ret == 0)
			unlock_page(page);
		/* A page still charged is uncharged by the allocator when freed. */
		__free_page(page);
		KTEST_CASE_EQ(t, c.name, f.count(0), before);
	}
}

/*
 * Socket memory on the default hierarchy: a socket made by a task of a
 * group is bound to it (a copy shares it, one made in the root gets
 * none); charges within the limit succeed, one past it is kept all the
 * same and reported; both count in the group's "sock" statistic and
 * come back whole; a group is under socket pressure while it or an
 * ancestor is.
 */
void memcg_socket_charges(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, true))
		return;
	struct mem_cgroup *parent = f.memcg[0], *child = f.memcg[1];
	KTEST_ASSERT(t, mem_cgroup_sockets_enabled());

	struct sock *sk[3] = {};
	for (auto &s : sk) {
		s = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL);
		KTEST_ASSERT(t, s);
	}
	KTEST_ASSERT(t, attach(f.cg[1], current) == 0);
	mem_cgroup_sk_alloc(sk[0]);
	KTEST_ASSERT(t, attach(&cgrp_dfl_root.cgrp, current) == 0);
	sk[1]->sk_memcg = sk[0]->sk_memcg;
	mem_cgroup_sk_alloc(sk[1]);
	mem_cgroup_sk_alloc(sk[2]);
	KTEST_CASE_EQ(t, "made in the group: bound to it", sk[0]->sk_memcg == child, true);
	KTEST_CASE_EQ(t, "a copy shares it", sk[1]->sk_memcg == child, true);
	KTEST_CASE_EQ(t, "made in the root: none", sk[2]->sk_memcg == nullptr, true);

	memcg::drain_all_stock_wait(child);
	long base = f.count(1), sock0 = memcg::mem_cgroup_read_stat(child, MEMCG_SOCK);
	const struct {
		const char *name;
		long room;		/* pages left under the limit before the charge */
		unsigned int pages;
		bool ret;
	} cases[] = {
		{ "within the limit", 64, 4, true },
		{ "past the limit: forced and reported", 0, 4, false },
	};
	long charged = 0;
	for (const auto &c : cases) {
		memcg::drain_all_stock_wait(child);
		KTEST_CASE_EQ(t, c.name, page_counter_limit(&child->memory, f.raw_count(1) + c.room), 0);
		KTEST_CASE_EQ(t, c.name, mem_cgroup_charge_skmem(child, c.pages), c.ret);
		charged += c.pages;
		KTEST_CASE_EQ(t, c.name, f.count(1), base + charged);
		KTEST_CASE_EQ(t, c.name, memcg::mem_cgroup_read_stat(child, MEMCG_SOCK), sock0 + charged);
	}
	KTEST_EXPECT_EQ(t, page_counter_limit(&child->memory, PAGE_COUNTER_MAX), 0);
	mem_cgroup_uncharge_skmem(child, (unsigned int)charged);
	KTEST_EXPECT_EQ(t, f.count(1), base);
	KTEST_EXPECT_EQ(t, memcg::mem_cgroup_read_stat(child, MEMCG_SOCK), sock0);

	KTEST_CASE_EQ(t, "no pressure at rest", mem_cgroup_under_socket_pressure(child), false);
	unsigned long saved = parent->socket_pressure;
	WRITE_ONCE(parent->socket_pressure, jiffies + 10 * HZ);
	KTEST_CASE_EQ(t, "the parent's pressure reaches the child", mem_cgroup_under_socket_pressure(child), true);
	WRITE_ONCE(parent->socket_pressure, saved);
	KTEST_CASE_EQ(t, "and ends with it", mem_cgroup_under_socket_pressure(child), false);

	for (auto &s : sk) {
		mem_cgroup_sk_free(s);
		kfree(s);
	}
}

/*
 * Sockets' cgroups: a socket made in a group holds that group (which
 * outlives its removal until the last such socket goes), one made in the
 * root names the root, a clone takes a reference of its own (also once
 * binding is off, as its free drops one), a tagged word is left alone,
 * and with binding off a new socket names no group.
 */
void sockets_bound_to_groups(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	if (!mnt)
		return;
	int base = settled_nr_cgrps(), err;
	struct cgroup *g = make_cgroup(&cgrp_dfl_root.cgrp, "kt_sock", &err);
	ASSERT_MADE(t, g, err);

	struct sock_cgroup_data made{}, root{}, tagged{}, clone{}, fresh{};
	KTEST_ASSERT(t, attach(g, current) == 0);
	cgroup_sk_alloc(&made);
	KTEST_ASSERT(t, attach(&cgrp_dfl_root.cgrp, current) == 0);
	cgroup_sk_alloc(&root);
	tagged.is_data = 1;
	tagged.prioidx = 3;
	const u64 tag = tagged.val;
	cgroup_sk_alloc(&tagged);

	const bool was_disabled = cgroup_sk_alloc_disabled;
	cgroup_sk_alloc_disable();
	clone = made;
	cgroup_sk_alloc(&clone);
	cgroup_sk_alloc(&fresh);
	cgroup_sk_alloc_disabled = was_disabled;

	const struct {
		const char *name;
		u64 got, want;
	} cases[] = {
		{ "made in the group", made.val, reinterpret_cast<u64>(g) },
		{ "made in the root", root.val, reinterpret_cast<u64>(&cgrp_dfl_root.cgrp) },
		{ "a tagged word is kept", tagged.val, tag },
		{ "a clone names its parent's group", clone.val, made.val },
		{ "binding off: none", fresh.val, 0 },
	};
	for (const auto &c : cases)
		KTEST_CASE_EQ(t, c.name, c.got, c.want);

	KTEST_EXPECT_EQ(t, remove_cgroup(g), 0);
	cgroup_sk_free(&made);
	/* The clone's own reference keeps the removed group. */
	bool freed = false;
	for (int i = 0; i < 50 && !freed; i++) {
		msleep(10);
		freed = atomic_read(&cgrp_dfl_root.nr_cgrps) == base;
	}
	KTEST_EXPECT(t, !freed);
	cgroup_sk_free(&clone);
	cgroup_sk_free(&root);
	cgroup_sk_free(&tagged);
	cgroup_sk_free(&fresh);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	kern_unmount(mnt);
}

/*
 * A socket's word that names its group gives the group's reference back
 * when a priority index or class id replaces it (as for a socket made by a
 * task of a priority group): a removed group is freed once no word names
 * it.
 */
void socket_words_give_back_their_group(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	if (!mnt)
		return;
	int base = settled_nr_cgrps(), err;
	struct cgroup *g = make_cgroup(&cgrp_dfl_root.cgrp, "kt_sockword", &err);
	ASSERT_MADE(t, g, err);

	struct sock_cgroup_data prio{}, cls{};
	const bool was_disabled = cgroup_sk_alloc_disabled;
	cgroup_sk_alloc_disabled = false;
	KTEST_ASSERT(t, attach(g, current) == 0);
	cgroup_sk_alloc(&prio);
	cgroup_sk_alloc(&cls);
	cgroup_sk_alloc_disabled = was_disabled;
	KTEST_ASSERT(t, attach(&cgrp_dfl_root.cgrp, current) == 0);
	KTEST_EXPECT_EQ(t, prio.val, reinterpret_cast<u64>(g));
	sock_cgroup_set_prioidx(&prio, 5);
	sock_cgroup_set_classid(&cls, 7);
	KTEST_EXPECT_EQ(t, sock_cgroup_prioidx(&prio), 5);
	KTEST_EXPECT_EQ(t, sock_cgroup_classid(&cls), 7u);

	KTEST_EXPECT_EQ(t, remove_cgroup(g), 0);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	cgroup_sk_free(&prio);
	cgroup_sk_free(&cls);
	kern_unmount(mnt);
}

/*
 * Usage thresholds of a group, checked directly (the charge path checks
 * only every 128 page events): a threshold equal to the usage at
 * registration counts as reached and fires when usage drops below it;
 * two thresholds passed between two checks fire once each; unregistering
 * an eventfd removes all its entries, a second time changes nothing; the
 * commits' ratelimited check fires a passed threshold by itself.
 */
void memcg_usage_thresholds(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, false))
		return;
	struct file *files[2] = { eventfd_file_create(0, EFD_NONBLOCK), eventfd_file_create(0, EFD_NONBLOCK) };
	struct eventfd_ctx *ctx[2] = {};
	LIST_HEAD(held);
	struct mem_cgroup *memcg = f.memcg[0], *got;
	int charged = 0;

	for (int i = 0; i < 2; i++) {
		KTEST_ASSERT(t, !IS_ERR(files[i]));
		ctx[i] = eventfd_ctx_fileget(files[i]);
		KTEST_ASSERT(t, !IS_ERR(ctx[i]));
	}
	auto signals = [&](int i) {
		u64 cnt = 0;

		return eventfd_ctx_read(ctx[i], 1, &cnt) == 0 ? (long)cnt : 0L;
	};
	/* The group's usage in pages: pages charged, or uncharged newest first. */
	auto usage_to = [&](int n) {
		for (; charged < n; charged++) {
			struct page *pg = alloc_page(GFP_KERNEL);

			if (!pg)
				return false;
			if (mem_cgroup_try_charge(pg, f.mm[0], GFP_KERNEL, &got, false)) {
				__free_page(pg);
				return false;
			}
			mem_cgroup_commit_charge(pg, got, false, false);
			list_add(&pg->lru, &held);
		}
		for (; charged > n; charged--) {
			struct page *pg = list_first_entry(&held, struct page, lru);

			list_del(&pg->lru);
			mem_cgroup_uncharge(pg);
			INIT_LIST_HEAD(&pg->lru);
			__free_page(pg);
		}
		/* Exactly the pages held, none stocked ahead. */
		memcg::drain_all_stock_wait(memcg);
		return true;
	};

	KTEST_EXPECT_EQ(t, mem_cgroup_usage_register_event(memcg, ctx[0], "8k4"), -EINVAL);
	KTEST_ASSERT(t, usage_to(2));
	KTEST_EXPECT_EQ(t, mem_cgroup_usage_register_event(memcg, ctx[0], "8192"), 0);
	memcg::check_thresholds(memcg);
	KTEST_CASE_EQ(t, "threshold equal to usage: reached, not signalled", signals(0), 0);
	KTEST_ASSERT(t, usage_to(1));
	memcg::check_thresholds(memcg);
	KTEST_CASE_EQ(t, "usage below the reached threshold", signals(0), 1);

	KTEST_EXPECT_EQ(t, mem_cgroup_usage_register_event(memcg, ctx[1], "12288"), 0);
	KTEST_EXPECT_EQ(t, mem_cgroup_usage_register_event(memcg, ctx[1], "16384"), 0);
	KTEST_ASSERT(t, usage_to(5));
	memcg::check_thresholds(memcg);
	KTEST_CASE_EQ(t, "two thresholds passed at once", signals(1), 2);
	KTEST_CASE_EQ(t, "the lower one passed upwards too", signals(0), 1);
	memcg::check_thresholds(memcg);
	KTEST_CASE_EQ(t, "no change, no signal", signals(1), 0);

	mem_cgroup_usage_unregister_event(memcg, ctx[1]);
	mem_cgroup_usage_unregister_event(memcg, ctx[1]);
	KTEST_ASSERT(t, usage_to(1));
	memcg::check_thresholds(memcg);
	KTEST_CASE_EQ(t, "unregistered: both of its entries gone", signals(1), 0);
	KTEST_CASE_EQ(t, "the other eventfd's threshold stays", signals(0), 1);
	mem_cgroup_usage_unregister_event(memcg, ctx[0]);

	/*
	 * The charge path's own check (the fixture keeps this task on one
	 * processor): within 128 page events after the usage passes a
	 * threshold, a commit fires it, and only once.
	 */
	KTEST_EXPECT_EQ(t, mem_cgroup_usage_register_event(memcg, ctx[0], "16384"), 0);
	KTEST_ASSERT(t, usage_to(4 + 130));
	KTEST_CASE_EQ(t, "commits alone signal a threshold passed", signals(0), 1);
	mem_cgroup_usage_unregister_event(memcg, ctx[0]);

	KTEST_EXPECT(t, usage_to(0));
	for (int i = 0; i < 2; i++) {
		eventfd_ctx_put(ctx[i]);
		fput(files[i]);
	}
}

/*
 * A statistic is kept per processor without atomics: an update counted
 * on one processor and undone on another leaves parts that add up to a
 * negative number for a moment, which reads as 0.
 */
void memcg_negative_stat_reads_zero(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, false))
		return;
	struct mem_cgroup *memcg = f.memcg[1];
	constexpr int idx = MEM_CGROUP_STAT_WRITEBACK;
	int other = -1, cpu;

	preempt_disable();
	int here = smp_processor_id();

	for_each_possible_cpu(cpu) {
		if (cpu != here)
			other = cpu;
	}
	long base = memcg::mem_cgroup_read_stat(memcg, idx);

	KTEST_EXPECT_EQ(t, base, 0L);
	per_cpu_ptr(memcg->head.stat, here)->count[idx] -= 5;
	if (other >= 0)
		per_cpu_ptr(memcg->head.stat, other)->count[idx] += 2;
	long seen = memcg::mem_cgroup_read_stat(memcg, idx);

	per_cpu_ptr(memcg->head.stat, here)->count[idx] += 5;
	if (other >= 0)
		per_cpu_ptr(memcg->head.stat, other)->count[idx] -= 2;
	preempt_enable();
	KTEST_CASE_EQ(t, "parts summing below zero", seen, 0L);
	KTEST_CASE_EQ(t, "parts restored", memcg::mem_cgroup_read_stat(memcg, idx), 0L);
}

/*
 * A group at its limit refuses a charge according to the allocation's
 * flags; outside a user fault no group OOM is armed; a refusal counts in
 * failcnt and the events. Pages that are on no LRU list cannot be
 * reclaimed, so every refusal is final.
 */
void memcg_charge_refusals(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, false))
		return;
	struct mem_cgroup *m = f.memcg[0];
	constexpr int LIMIT = 4;

	KTEST_EXPECT_EQ(t, page_counter_limit(&m->memory, LIMIT), 0);
	struct page *pages[LIMIT + 1] = {};
	struct mem_cgroup *got;

	for (int i = 0; i < LIMIT; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, pages[i]);
		KTEST_EXPECT_EQ(t, mem_cgroup_try_charge(pages[i], f.mm[0], GFP_KERNEL, &got, false), 0);
		mem_cgroup_commit_charge(pages[i], got, false, false);
	}
	struct Case {
		const char *name;
		gfp_t gfp;
		int ret;
		/* Added by the attempt: every pass of the charge loop is refused once, and reclaims once. */
		unsigned long failcnt, max_events, oom_events;
	};
	const Case cases[] = {
		/*
		 * The first pass is refused twice (a batch of 32, then the page
		 * alone); a pass after draining the stocks, then 5 retries.
		 */
		{ "GFP_KERNEL retries, then gives up with an OOM event", GFP_KERNEL, -ENOMEM, 8, 7, 1 },
		{ "__GFP_NORETRY gives up after the drained pass", GFP_KERNEL | __GFP_NORETRY, -ENOMEM, 3, 2, 0 },
		{ "no direct reclaim: refused at once", GFP_NOWAIT, -ENOMEM, 2, 0, 0 },
		{ "__GFP_NOFAIL is forced past the limit", GFP_KERNEL | __GFP_NOFAIL, 0, 8, 7, 0 },
	};
	struct page *probe = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, probe);
	for (const Case &c : cases) {
		unsigned long fail0 = m->memory.failcnt;
		unsigned long max0 = memcg::mem_cgroup_read_events(m, MEMCG_MAX), oom0 = memcg::mem_cgroup_read_events(m, MEMCG_OOM);
		int ret = mem_cgroup_try_charge(probe, f.mm[0], c.gfp, &got, false);

		KTEST_CASE_EQ(t, c.name, ret, c.ret);
		KTEST_CASE_EQ(t, c.name, m->memory.failcnt - fail0, c.failcnt);
		KTEST_CASE_EQ(t, c.name, memcg::mem_cgroup_read_events(m, MEMCG_MAX) - max0, c.max_events);
		KTEST_CASE_EQ(t, c.name, memcg::mem_cgroup_read_events(m, MEMCG_OOM) - oom0, c.oom_events);
		KTEST_CASE_EQ(t, c.name, current->memcg_in_oom == nullptr, true);
		KTEST_CASE_EQ(t, c.name, f.count(0), (long)LIMIT + (ret ? 0 : 1));
		if (!ret)
			mem_cgroup_cancel_charge(probe, got, false);
	}
	__free_page(probe);
	for (int i = 0; i < LIMIT; i++) {
		mem_cgroup_uncharge(pages[i]);
		__free_page(pages[i]);
	}
	KTEST_EXPECT_EQ(t, f.count(0), 0);
}

/*
 * A page on an LRU list moves to its new group's vector when it is
 * committed with lrucare, and the vectors' list sizes follow it.
 */
void memcg_lru_vectors(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, false))
		return;
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	KTEST_ASSERT(t, page);
	struct pglist_data *pgdat = page_pgdat(page);
	int zid = page_zonenum(page);
	struct lruvec *node_vec = node_lruvec(pgdat);
	struct lruvec *group_vec = mem_cgroup_lruvec(pgdat, f.memcg[0]);

	KTEST_EXPECT(t, group_vec != node_vec);
	KTEST_EXPECT(t, mem_cgroup_lruvec(pgdat, root_mem_cgroup) == node_vec);
	KTEST_EXPECT(t, mem_cgroup_lruvec(pgdat, nullptr) == node_vec);
	lru_cache_add(page);
	lru_add_drain();
	KTEST_EXPECT(t, PageLRU(page));
	enum lru_list lru = page_lru(page);
	long in_group = READ_ONCE(group_vec->lru_zone_size[zid][lru]);

	/* Group reclaim's start node: the local one while the group has pages on no node. */
	atomic_set(&f.memcg[0]->numainfo_events, 1);
	KTEST_EXPECT_EQ(t, mem_cgroup_select_victim_node(f.memcg[0]), numa_node_id());
	KTEST_EXPECT(t, nodes_empty(f.memcg[0]->scan_nodes) && !atomic_read(&f.memcg[0]->numainfo_events));

	struct mem_cgroup *got;
	KTEST_EXPECT_EQ(t, mem_cgroup_try_charge(page, f.mm[0], GFP_KERNEL, &got, false), 0);
	mem_cgroup_commit_charge(page, got, true, false);
	KTEST_EXPECT(t, PageLRU(page));
	KTEST_EXPECT(t, mem_cgroup_page_lruvec(page, pgdat) == group_vec);
	KTEST_EXPECT_EQ(t, READ_ONCE(group_vec->lru_zone_size[zid][lru]), in_group + 1);
	KTEST_EXPECT_EQ(t, memcg::nr_lru_pages(f.memcg[0], 1u << lru, -1), 1UL);
	KTEST_EXPECT_EQ(t, lruvec_lru_size(group_vec, lru, MAX_NR_ZONES - 1), 1UL);
	KTEST_EXPECT_EQ(t, lruvec_lru_size(group_vec, lru, zid ? zid - 1 : 0), zid ? 0UL : 1UL);
	/* Once the mask is refreshed, the node of its file page. */
	atomic_set(&f.memcg[0]->numainfo_events, 1);
	KTEST_EXPECT_EQ(t, mem_cgroup_select_victim_node(f.memcg[0]), pgdat->node_id);
	KTEST_EXPECT(t, node_isset(pgdat->node_id, f.memcg[0]->scan_nodes));

	/* Taken off the group's list, it can be uncharged; its last reference frees it. */
	KTEST_EXPECT_EQ(t, isolate_lru_page(page), 0);
	KTEST_EXPECT_EQ(t, READ_ONCE(group_vec->lru_zone_size[zid][lru]), in_group);
	put_page(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, f.count(0), 0);
}

/*
 * What dirty throttling reads of a group: its own dirty, writeback and
 * file pages, and the headroom left under the tightest of its and its
 * ancestors' limits and high boundaries; the root group has no domain.
 */
void memcg_writeback_stats(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, true))
		return;
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	KTEST_ASSERT(t, page);
	lru_cache_add(page);
	lru_add_drain();
	struct mem_cgroup *got;
	KTEST_ASSERT(t, mem_cgroup_try_charge(page, f.mm[1], GFP_KERNEL, &got, false) == 0);
	mem_cgroup_commit_charge(page, got, true, false);
	mem_cgroup_inc_page_stat(page, MEM_CGROUP_STAT_DIRTY);
	mem_cgroup_inc_page_stat(page, MEM_CGROUP_STAT_WRITEBACK);
	mem_cgroup_inc_page_stat(page, MEM_CGROUP_STAT_WRITEBACK);

	struct bdi_writeback wb {};
	wb.memcg_css = &f.memcg[1]->css;
	KTEST_EXPECT(t, mem_cgroup_wb_domain(&wb) == &f.memcg[1]->cgwb_domain);
	const struct {
		const char *name;
		unsigned long parent_max, child_high;
	} cases[] = {
		{ "the child's high is tighter", 100000, 5000 },
		{ "the parent's limit is tighter", 1000, 5000 },
	};
	for (const auto &c : cases) {
		KTEST_CASE_EQ(t, c.name, page_counter_limit(&f.memcg[0]->memory, c.parent_max), 0);
		WRITE_ONCE(f.memcg[1]->high, c.child_high);
		unsigned long filepages, headroom, dirty, writeback;
		mem_cgroup_wb_stats(&wb, &filepages, &headroom, &dirty, &writeback);
		const unsigned long want = min(c.child_high - (unsigned long)f.raw_count(1),
					       c.parent_max - (unsigned long)f.raw_count(0));
		KTEST_CASE_EQ(t, c.name, headroom, want);
		KTEST_CASE_EQ(t, c.name, dirty, 1UL);
		KTEST_CASE_EQ(t, c.name, writeback, 2UL);
		KTEST_CASE_EQ(t, c.name, filepages, 1UL);
	}
	KTEST_EXPECT_EQ(t, page_counter_limit(&f.memcg[0]->memory, PAGE_COUNTER_MAX), 0);
	WRITE_ONCE(f.memcg[1]->high, PAGE_COUNTER_MAX);
	wb.memcg_css = &root_mem_cgroup->css;
	KTEST_EXPECT(t, mem_cgroup_wb_domain(&wb) == nullptr);

	mem_cgroup_dec_page_stat(page, MEM_CGROUP_STAT_DIRTY);
	mem_cgroup_dec_page_stat(page, MEM_CGROUP_STAT_WRITEBACK);
	mem_cgroup_dec_page_stat(page, MEM_CGROUP_STAT_WRITEBACK);
	KTEST_EXPECT_EQ(t, isolate_lru_page(page), 0);
	put_page(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, f.count(1), 0);
}

/*
 * A file page's group counts it as mapped while some pte maps it: from the
 * first mapping to the last unmapping, however many come between, and the
 * node's count follows the same transitions.
 */
void memcg_file_mapped_stat(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, true))
		return;
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	KTEST_ASSERT(t, page);
	struct mem_cgroup *got;
	KTEST_ASSERT(t, mem_cgroup_try_charge(page, f.mm[1], GFP_KERNEL, &got, false) == 0);
	mem_cgroup_commit_charge(page, got, false, false);
	const unsigned long node_before = node_page_state(page_pgdat(page), NR_FILE_MAPPED);

	for (int i = 0; i < 3; i++) {
		page_add_file_rmap(page, false);
		KTEST_EXPECT_EQ(t, memcg::mem_cgroup_read_stat(f.memcg[1], MEM_CGROUP_STAT_FILE_MAPPED), 1L);
	}
	KTEST_EXPECT_EQ(t, page_mapcount(page), 3);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, memcg::mem_cgroup_read_stat(f.memcg[1], MEM_CGROUP_STAT_FILE_MAPPED), 1L);
		page_remove_rmap(page, false);
	}
	KTEST_EXPECT_EQ(t, memcg::mem_cgroup_read_stat(f.memcg[1], MEM_CGROUP_STAT_FILE_MAPPED), 0L);
	KTEST_EXPECT(t, !page_mapped(page));
	KTEST_EXPECT_EQ(t, node_page_state(page_pgdat(page), NR_FILE_MAPPED), node_before);

	mem_cgroup_uncharge(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, f.count(1), 0);
}

/*
 * While charges move out of the group, the group lock is its move_lock:
 * held from lock to unlock by this task, given back by the unlock, and the
 * mapped count still follows the first mapping and the last unmapping.
 */
void memcg_file_mapped_stat_during_a_move(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, true))
		return;
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	KTEST_ASSERT(t, page);
	struct mem_cgroup *got;
	KTEST_ASSERT(t, mem_cgroup_try_charge(page, f.mm[1], GFP_KERNEL, &got, false) == 0);
	mem_cgroup_commit_charge(page, got, false, false);
	struct mem_cgroup *memcg = f.memcg[1];
	const int nesting = *rcu_read_lock_nesting_of(current);

	atomic_inc(&memcg->head.moving_account);
	KTEST_EXPECT(t, lock_page_memcg(page) == memcg);
	KTEST_EXPECT(t, memcg->head.move_lock_task == current);
	KTEST_EXPECT(t, spin_is_locked(&memcg->move_lock));
	unlock_page_memcg(page);
	KTEST_EXPECT(t, memcg->head.move_lock_task == nullptr);
	KTEST_EXPECT(t, !spin_is_locked(&memcg->move_lock));
	KTEST_EXPECT_EQ(t, *rcu_read_lock_nesting_of(current), nesting);

	for (int i = 0; i < 2; i++)
		page_add_file_rmap(page, false);
	KTEST_EXPECT_EQ(t, memcg::mem_cgroup_read_stat(memcg, MEM_CGROUP_STAT_FILE_MAPPED), 1L);
	page_remove_rmap(page, false);
	KTEST_EXPECT_EQ(t, memcg::mem_cgroup_read_stat(memcg, MEM_CGROUP_STAT_FILE_MAPPED), 1L);
	page_remove_rmap(page, false);
	KTEST_EXPECT_EQ(t, memcg::mem_cgroup_read_stat(memcg, MEM_CGROUP_STAT_FILE_MAPPED), 0L);
	KTEST_EXPECT(t, memcg->head.move_lock_task == nullptr);
	KTEST_EXPECT(t, !spin_is_locked(&memcg->move_lock));
	KTEST_EXPECT_EQ(t, *rcu_read_lock_nesting_of(current), nesting);
	atomic_dec(&memcg->head.moving_account);

	mem_cgroup_uncharge(page);
	put_page(page);
	KTEST_EXPECT_EQ(t, f.count(1), 0);
}

/* The page a pte of mm maps at addr, or NULL. */
struct page *mapped_page(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	if (!pmd)
		return nullptr;
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t val = *pte;
	pte_unmap_unlock(pte, ptl);
	return pte_present(val) ? pfn_to_page(pte_pfn(val)) : nullptr;
}

/*
 * Reclaim on behalf of one group asks about a page's use only in the
 * address spaces that group (or a descendant) owns: a page shared with a
 * space of a sibling group and used in both counts once for each group,
 * and each test leaves the other group's accessed bit in place.
 */
void memcg_referenced_in_group_only(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, false))
		return;
	ktest_mm::BorrowedSpace s;
	KTEST_ASSERT(t, s.ok());
	unsigned long a = s.map(1, PROT_READ | PROT_WRITE);
	KTEST_ASSERT(t, a);
	KTEST_ASSERT(t, ktest_mm::write_word(a, 7) == 0);
	struct mm_struct *child = s.fork();
	KTEST_ASSERT(t, child);
	struct page *page = mapped_page(s.mm(), a);
	KTEST_EXPECT(t, page && mapped_page(child, a) == page);
	/* Used in both spaces. */
	unuse_mm(s.mm());
	use_mm(child);
	KTEST_EXPECT_EQ(t, ktest_mm::read_word(a), 7);
	unuse_mm(child);
	use_mm(s.mm());
	KTEST_EXPECT_EQ(t, ktest_mm::read_word(a), 7);

	struct task_struct *owner = s.mm()->owner;
	s.mm()->owner = f.task[0];
	child->owner = f.task[1];
	if (page) {
		unsigned long vm_flags;
		KTEST_EXPECT_EQ(t, page_referenced(page, 0, f.memcg[1], &vm_flags), 1);
		KTEST_EXPECT(t, vm_flags & VM_WRITE);
		KTEST_EXPECT_EQ(t, page_referenced(page, 0, f.memcg[1], &vm_flags), 0);
		KTEST_EXPECT_EQ(t, page_referenced(page, 0, f.memcg[0], &vm_flags), 1);
		KTEST_EXPECT_EQ(t, page_referenced(page, 0, nullptr, &vm_flags), 0);
	}
	s.mm()->owner = owner;
	child->owner = owner;
	mmput(child);
}

/*
 * Protection by memory.low, parent chain included, and the pre-order walk
 * of a subtree; reclaimers sharing a walk get different groups, and one
 * whose walk another finished gets none.
 */
void memcg_low_and_walks(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, true))
		return;
	struct mem_cgroup *parent = f.memcg[0], *child = f.memcg[1];

	KTEST_EXPECT(t, memcg::parent_of(child) == parent);
	struct Case {
		const char *name;
		unsigned long child_low, parent_low, child_pages;
		bool protected_;
	};
	const Case cases[] = {
		{ "below low, parent below its low", 10, 10, 5, true },
		{ "exactly at low", 5, 10, 5, false },
		{ "below low, parent at its low", 10, 5, 5, false },
		{ "no low", 0, 10, 5, false },
	};
	for (const Case &c : cases) {
		page_counter_charge(&child->memory, c.child_pages);
		WRITE_ONCE(child->low, c.child_low);
		WRITE_ONCE(parent->low, c.parent_low);
		KTEST_CASE_EQ(t, c.name, mem_cgroup_low(root_mem_cgroup, child), c.protected_);
		page_counter_uncharge(&child->memory, c.child_pages);
	}
	child->low = parent->low = 0;
	KTEST_EXPECT_EQ(t, mem_cgroup_low(root_mem_cgroup, root_mem_cgroup), false);

	struct mem_cgroup *iter, *seen[4] = {};
	int n = 0;
	for_each_mem_cgroup_tree(iter, parent) {
		if (n < 4)
			seen[n] = iter;
		n++;
	}
	KTEST_EXPECT_EQ(t, n, 2);
	KTEST_EXPECT(t, seen[0] == parent && seen[1] == child);
	KTEST_EXPECT_EQ(t, mem_cgroup_count_children(parent), 2);

	struct mem_cgroup_reclaim_cookie a = { NODE_DATA(first_node(node_states[N_MEMORY])), 3, 0 };
	struct mem_cgroup_reclaim_cookie b = a;
	struct mem_cgroup *first = mem_cgroup_iter(parent, nullptr, &a);
	struct mem_cgroup *second = mem_cgroup_iter(parent, nullptr, &b);
	KTEST_EXPECT(t, first && second && first != second);
	/* The walk's end: b's next step finishes it for both. */
	struct mem_cgroup *end = mem_cgroup_iter(parent, second, &b);
	KTEST_EXPECT(t, end == nullptr);
	KTEST_EXPECT(t, mem_cgroup_iter(parent, first, &a) == nullptr);
}

/*
 * The soft-limit tree of a node: groups above their soft limits come out
 * largest excess first (the later of equal ones first), groups back under
 * their limits drop out, and soft-limit reclaim ignores higher orders.
 */
void memcg_soft_limit_trees(struct ktest *t)
{
	MemcgFixture f;

	if (!f.setup(t, false))
		return;
	const int nid = first_node(node_states[N_MEMORY]);
	struct Case {
		const char *name;
		unsigned long excess[2];
		int order[2]; /* groups in the order they come out; -1: none */
	};
	const Case cases[] = {
		{ "equal excess: the later first", { 5, 5 }, { 1, 0 } },
		{ "larger second", { 3, 7 }, { 1, 0 } },
		{ "larger first", { 7, 3 }, { 0, 1 } },
		{ "under the limit: not on the tree", { 0, 4 }, { 1, -1 } },
	};
	for (const Case &c : cases) {
		for (int i = 0; i < 2; i++) {
			f.memcg[i]->soft_limit = 2;
			if (c.excess[i])
				page_counter_charge(&f.memcg[i]->memory, 2 + c.excess[i]);
			memcg::update_tree(f.memcg[i], nid);
			KTEST_CASE_EQ(t, c.name, f.memcg[i]->nodeinfo[nid]->on_tree, c.excess[i] != 0);
		}
		for (int k = 0; k < 2; k++) {
			struct mem_cgroup_per_node *mz = memcg::largest_soft_limit_node(nid);
			struct mem_cgroup *want = c.order[k] < 0 ? nullptr : f.memcg[c.order[k]];

			KTEST_CASE_EQ(t, c.name, mz ? mz->memcg == want : want == nullptr, true);
			if (mz)
				css_put(&mz->memcg->css);
		}
		KTEST_CASE_EQ(t, c.name, memcg::largest_soft_limit_node(nid) == nullptr, true);
		for (int i = 0; i < 2; i++)
			if (c.excess[i])
				page_counter_uncharge(&f.memcg[i]->memory, 2 + c.excess[i]);
	}

	/* Back under the limit without a refresh: the search drops it. */
	page_counter_charge(&f.memcg[0]->memory, 8);
	memcg::update_tree(f.memcg[0], nid);
	unsigned long scanned = 0;
	KTEST_EXPECT_EQ(t, mem_cgroup_soft_limit_reclaim(NODE_DATA(nid), 1, GFP_KERNEL, &scanned), 0UL);
	KTEST_EXPECT(t, f.memcg[0]->nodeinfo[nid]->on_tree);
	page_counter_uncharge(&f.memcg[0]->memory, 8);
	KTEST_EXPECT(t, memcg::largest_soft_limit_node(nid) == nullptr);
	KTEST_EXPECT(t, !f.memcg[0]->nodeinfo[nid]->on_tree);
	for (int i = 0; i < 2; i++)
		f.memcg[i]->soft_limit = PAGE_COUNTER_MAX;
}

/*
 * A legacy hierarchy of the memory controller alone. The controller leaves
 * the default hierarchy in the background after the earlier cases, so the
 * mount is tried again for up to five seconds.
 */
struct vfsmount *mount_legacy(const char *controllers)
{
	auto *mnt = static_cast<struct vfsmount *>(ERR_PTR(-EBUSY));

	for (int i = 0; i < 500; i++) {
		mnt = vfs_kern_mount(&cgroup_fs_type, 0, "cgroup", (void *)controllers);
		if (!IS_ERR(mnt))
			break;
		msleep(10);
	}
	return mnt;
}

struct vfsmount *mount_legacy_memory()
{
	return mount_legacy("memory");
}

struct priomap_writer {
	struct vfsmount *mnt;
	ssize_t ret;
	struct completion done;
};

int write_priomap_thread(void *arg)
{
	auto *w = static_cast<priomap_writer *>(arg);

	w->ret = write_file(w->mnt, "net_prio.ifpriomap", "ktprio0 5");
	complete(&w->done);
	return 0;
}

/*
 * A write to "ifpriomap" that looked its device up before an unregister
 * and takes the lock after it is refused: the unregister dropped the
 * device's map, and a map made after it would never be freed. The writer
 * holds its device reference while it waits for the lock this case holds
 * across the unregister.
 */
void ifpriomap_write_behind_an_unregister(struct ktest *t)
{
	struct vfsmount *mnt = mount_legacy("net_prio");
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct net_device *dev = alloc_netdev(0, "ktprio0", NET_NAME_USER, ether_setup);
	if (!dev || register_netdev(dev)) {
		if (dev)
			free_netdev(dev);
		kern_unmount(mnt);
		KTEST_ASSERT(t, !"device registered");
	}
	const int refs = netdev_refcnt_read(dev);
	priomap_writer w = { mnt, 0, {} };
	init_completion(&w.done);

	rtnl_lock();
	struct task_struct *task = kthread_run(write_priomap_thread, &w, "kt_priomap");
	bool looked_up = false;
	if (!IS_ERR(task)) {
		for (int i = 0; i < 5000 && !looked_up; i++) {
			looked_up = netdev_refcnt_read(dev) > refs;
			if (!looked_up)
				msleep(1);
		}
	}
	unregister_netdevice(dev);
	rtnl_unlock(); /* waits for the writer's reference */
	KTEST_EXPECT(t, !IS_ERR(task));
	if (!IS_ERR(task))
		wait_for_completion(&w.done);
	KTEST_EXPECT(t, looked_up);
	KTEST_EXPECT_EQ(t, w.ret, (ssize_t)-ENODEV);
	struct netprio_map *left = rcu_dereference_protected(dev->priomap, true);
	KTEST_EXPECT(t, left == nullptr);
	kfree(left);
	free_netdev(dev);
	kern_unmount(mnt);
}

/*
 * A legacy group may switch use_hierarchy on once no child is online,
 * while a child made before (its counters unlinked, removed but still
 * held by a charge) lives on: the group's reclaim walks then reach that
 * child. The child's release takes it out of the group's shared
 * positions as well, or the next walk would start from a freed group.
 */
void memcg_walk_forgets_unlinked_child(struct ktest *t)
{
	struct vfsmount *mnt = mount_legacy_memory();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct cgroup_root *croot = cgroup_root_from_kf(kernfs_root_from_sb(mnt->mnt_sb));
	int err;
	struct cgroup *a = make_cgroup(&croot->cgrp, "kt_wpa", &err);
	ASSERT_MADE(t, a, err);
	struct cgroup *b = make_cgroup(a, "kt_wpb", &err);
	ASSERT_MADE(t, b, err);
	struct mem_cgroup *ma = memcg::from_css(a->subsys[memory_cgrp_id]);
	struct mem_cgroup *mb = memcg::from_css(b->subsys[memory_cgrp_id]);

	KTEST_EXPECT(t, !ma->use_hierarchy && !memcg::parent_of(mb));
	/* Held as a page charged to it would hold it. */
	css_get(&mb->css);
	KTEST_EXPECT_EQ(t, remove_cgroup(b), 0);
	/* The child goes offline in the background. */
	for (int i = 0; i < 500 && css_has_online_children(&ma->css); i++)
		msleep(10);
	KTEST_EXPECT(t, !css_has_online_children(&ma->css));
	/* What writing 1 to memory.use_hierarchy does now that no child is online. */
	ma->use_hierarchy = true;

	const int nid = first_node(node_states[N_MEMORY]);
	struct mem_cgroup_reclaim_cookie cookie = { NODE_DATA(nid), 2, 0 };
	struct mem_cgroup *first = mem_cgroup_iter(ma, nullptr, &cookie);
	struct mem_cgroup *second = first ? mem_cgroup_iter(ma, first, &cookie) : nullptr;

	KTEST_EXPECT(t, first == ma);
	KTEST_EXPECT(t, second == mb);
	mem_cgroup_iter_break(ma, second);
	struct mem_cgroup **position = &ma->nodeinfo[nid]->iter[2].position;

	KTEST_EXPECT(t, READ_ONCE(*position) == mb);
	css_put(&mb->css);
	bool forgotten = false;

	for (int i = 0; i < 500 && !(forgotten = READ_ONCE(*position) != mb); i++)
		msleep(10);
	KTEST_EXPECT(t, forgotten);
	/* Left behind, the freed group is never looked at: only its address is compared. */
	struct mem_cgroup *expected = mb;
	__atomic_compare_exchange_n(position, &expected, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);

	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
	for (int i = 0; i < 500 && atomic_read(&croot->nr_cgrps) != 1; i++)
		msleep(10);
	kern_unmount(mnt);
	for (int i = 0; i < 500 && memory_cgrp_subsys.root != &cgrp_dfl_root; i++)
		msleep(10);
	KTEST_EXPECT(t, memory_cgrp_subsys.root == &cgrp_dfl_root);
}

/*
 * On a legacy hierarchy without use_hierarchy a group's counters are its
 * own. A page left charged to such a group after its removal is swapped
 * out with its slot's record and memory-plus-swap charge on the root, not
 * on the group of the directory above, which never accounted for it.
 */
void memcg_swapout_of_removed_group(struct ktest *t)
{
	if (!do_swap_account)
		KTEST_SKIP(t, "needs swap accounting (swapaccount=1)");
	struct vfsmount *mnt = mount_legacy_memory();
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct cgroup_root *croot = cgroup_root_from_kf(kernfs_root_from_sb(mnt->mnt_sb));
	int err;
	struct cgroup *a = make_cgroup(&croot->cgrp, "kt_swa", &err);
	ASSERT_MADE(t, a, err);
	struct cgroup *b = make_cgroup(a, "kt_swb", &err);
	ASSERT_MADE(t, b, err);
	struct mem_cgroup *ma = memcg::from_css(a->subsys[memory_cgrp_id]);
	struct mem_cgroup *mb = memcg::from_css(b->subsys[memory_cgrp_id]);

	KTEST_ASSERT(t, memcg::memsw_accounting());
	KTEST_EXPECT(t, !ma->use_hierarchy && !memcg::parent_of(mb));
	struct task_struct *task = kthread_run(idle_thread, nullptr, "kt_swapout");
	auto *mm = (struct mm_struct *)kzalloc(sizeof(struct mm_struct), GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);

	KTEST_ASSERT(t, !IS_ERR(task) && mm && page);
	mm->owner = task;
	KTEST_EXPECT_EQ(t, attach(b, task), 0);
	struct mem_cgroup *got = nullptr;

	KTEST_EXPECT_EQ(t, mem_cgroup_try_charge(page, mm, GFP_KERNEL, &got, false), 0);
	KTEST_ASSERT(t, got == mb);
	mem_cgroup_commit_charge(page, got, false, false);
	KTEST_EXPECT_EQ(t, attach(&croot->cgrp, task), 0);
	kthread_stop(task);
	kfree(mm);

	/* Removed: the page's charge (and reference) keeps the group, offline, without an identifier. */
	KTEST_EXPECT_EQ(t, remove_cgroup(b), 0);
	for (int i = 0; i < 500 && atomic_read(&mb->id.ref); i++)
		msleep(10);
	KTEST_ASSERT(t, atomic_read(&mb->id.ref) == 0);
	KTEST_EXPECT_EQ(t, (long)page_counter_read(&mb->memsw), 1L);

	const int type = MAX_SWAPFILES - 1;

	KTEST_ASSERT(t, nr_swapfiles <= (unsigned int)type);
	KTEST_ASSERT(t, swap_cgroup_swapon(type, 16) == 0);
	swp_entry_t entry = swp_entry(type, 3);
	const long a_memsw = (long)page_counter_read(&ma->memsw);

	/* The page's last reference on the removed group goes here. */
	mem_cgroup_swapout(page, entry);
	KTEST_EXPECT(t, page->mem_cgroup == nullptr);
	KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(entry), mem_cgroup_id(root_mem_cgroup));
	KTEST_EXPECT_EQ(t, (long)page_counter_read(&ma->memsw), a_memsw);
	KTEST_EXPECT_EQ(t, memcg::mem_cgroup_read_stat(ma, MEM_CGROUP_STAT_SWAP), 0L);

	/* The slot is freed: its record goes, and the parent's counter stays as it was. */
	mem_cgroup_uncharge_swap(entry);
	KTEST_EXPECT_EQ(t, lookup_swap_cgroup_id(entry), (unsigned short)0);
	KTEST_EXPECT_EQ(t, (long)page_counter_read(&ma->memsw), a_memsw);
	swap_cgroup_swapoff(type);
	__free_page(page);

	KTEST_EXPECT_EQ(t, remove_cgroup(a), 0);
	for (int i = 0; i < 500 && atomic_read(&croot->nr_cgrps) != 1; i++)
		msleep(10);
	kern_unmount(mnt);
	for (int i = 0; i < 500 && memory_cgrp_subsys.root != &cgrp_dfl_root; i++)
		msleep(10);
	KTEST_EXPECT(t, memory_cgrp_subsys.root == &cgrp_dfl_root);
}

/* Makes and removes one memory group after another until stopped; counts identifiers found wrong. */
struct IdChurn {
	atomic_t rounds;
	atomic_t wrong;
};

int id_churn_thread(void *arg)
{
	auto *c = (struct IdChurn *)arg;

	while (!kthread_should_stop()) {
		int err;
		struct cgroup *cg = make_cgroup(&cgrp_dfl_root.cgrp, "kt_idchurn", &err);

		if (!cg) {
			msleep(1);
			continue;
		}
		struct mem_cgroup *m = memcg::from_css(READ_ONCE(cg->subsys[memory_cgrp_id]));

		rcu_read_lock();
		if (!m || !mem_cgroup_id(m) || mem_cgroup_from_id(mem_cgroup_id(m)) != m)
			atomic_inc(&c->wrong);
		rcu_read_unlock();
		remove_cgroup(cg);
		atomic_inc(&c->rounds);
	}
	return 0;
}

/* Frees the slots first..first+n-1 of a swap area type each time go passes done. */
struct SlotFreer {
	int type, first, n;
	atomic_t go, done;
};

int slot_freer_thread(void *arg)
{
	auto *f = (struct SlotFreer *)arg;

	while (!kthread_should_stop()) {
		int round = atomic_read(&f->go);

		/* A spin, so that both processors free their slots at the same moment. */
		if (round == atomic_read(&f->done)) {
			cpu_relax();
			continue;
		}
		for (int i = 0; i < f->n; i++)
			mem_cgroup_uncharge_swap(swp_entry(f->type, f->first + i));
		atomic_set(&f->done, round);
	}
	return 0;
}

/* Makes n memory groups below the default root and gives their identifiers (0 for a failure). */
void make_id_set(struct cgroup **cg, unsigned short *id, int n)
{
	char name[16];
	int err;

	for (int i = 0; i < n; i++) {
		snprintf(name, sizeof(name), "kt_idset%d", i);
		cg[i] = make_cgroup(&cgrp_dfl_root.cgrp, name, &err);
		id[i] = cg[i] ? mem_cgroup_id(memcg::from_css(READ_ONCE(cg[i]->subsys[memory_cgrp_id]))) : 0;
	}
}

/*
 * The last identifier reference of a removed group goes when its last
 * swap slot is freed, outside cgroup_mutex: on two processors at once,
 * while groups are made and removed on a third. Every identifier keeps
 * naming its own group until it is given back, none is found after, and
 * every one given back can be taken again.
 */
void memcg_identifiers_given_back_by_swap_slots(struct ktest *t)
{
	if (!do_swap_account)
		KTEST_SKIP(t, "needs swap accounting (swapaccount=1)");
	if (num_online_cpus() < 3)
		KTEST_SKIP(t, "needs three processors");
	MemcgFixture f;

	if (!f.setup(t, false))
		return;
	constexpr int GROUPS = 32, ROUNDS = 40, SET = 80;
	/* Two areas' records: their locks would take the two processors' turns apart. */
	const int type = MAX_SWAPFILES - 1, other_type = MAX_SWAPFILES - 2;

	KTEST_ASSERT(t, nr_swapfiles <= (unsigned int)other_type);
	/* The identifiers free before: the same ones must be free after. */
	static struct cgroup *set_cg[SET];
	static unsigned short before[SET], after[SET];

	make_id_set(set_cg, before, SET);
	for (int i = 0; i < SET; i++) {
		KTEST_ASSERT(t, set_cg[i]);
		KTEST_EXPECT_EQ(t, remove_cgroup(set_cg[i]), 0);
	}
	KTEST_ASSERT(t, wait_nr_cgrps(f.base + 2));

	KTEST_ASSERT(t, swap_cgroup_swapon(type, GROUPS) == 0);
	KTEST_ASSERT(t, swap_cgroup_swapon(other_type, GROUPS) == 0);
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	int cpus[3], nr = 0, cpu, wrong = 0;

	cpus[nr++] = raw_smp_processor_id();
	for_each_online_cpu(cpu) {
		if (nr < 3 && cpu != cpus[0])
			cpus[nr++] = cpu;
	}
	struct IdChurn churn = {};
	struct SlotFreer freer = { other_type, 0, GROUPS, {}, {} };
	struct task_struct *churner = kthread_create(id_churn_thread, &churn, "kt_idchurn");
	struct task_struct *other = kthread_create(slot_freer_thread, &freer, "kt_slotfree");

	KTEST_ASSERT(t, !IS_ERR(churner) && !IS_ERR(other));
	kthread_bind(other, (unsigned int)cpus[1]);
	kthread_bind(churner, (unsigned int)cpus[2]);
	wake_up_process(other);
	wake_up_process(churner);
	/* Slots 0 to GROUPS - 1 are freed here, the others on the second processor. */
	auto slot = [&](int i) { return i < GROUPS ? swp_entry(type, i) : swp_entry(other_type, i - GROUPS); };

	for (int r = 1; r <= ROUNDS; r++) {
		struct mem_cgroup *m[2 * GROUPS] = {};
		unsigned short id[2 * GROUPS] = {};
		char name[16];
		int err;

		for (int i = 0; i < 2 * GROUPS; i++) {
			snprintf(name, sizeof(name), "kt_idrec%d", i);
			struct cgroup *cg = make_cgroup(&cgrp_dfl_root.cgrp, name, &err);

			/* Not a return: the helper threads run on this frame's data. */
			if (!cg) {
				ktest_fail(t, __FILE__, __LINE__, "mkdir %s: %d", name, err);
				goto stop;
			}
			m[i] = memcg::from_css(READ_ONCE(cg->subsys[memory_cgrp_id]));
			id[i] = mem_cgroup_id(m[i]);
			/* Only the slot is charged: the page stands for one the group had. */
			page->mem_cgroup = m[i];
			KTEST_EXPECT_EQ(t, mem_cgroup_try_charge_swap(page, slot(i)), 0);
			page->mem_cgroup = nullptr;
			KTEST_EXPECT_EQ(t, remove_cgroup(cg), 0);
		}
		/* Offline, each group's identifier is held by its slot's record alone. */
		for (int i = 0; i < 2 * GROUPS; i++) {
			for (int k = 0; k < 500 && atomic_read(&m[i]->id.ref) != 1; k++)
				msleep(1);
			if (atomic_read(&m[i]->id.ref) != 1) {
				ktest_fail(t, __FILE__, __LINE__, "group %d still online", i);
				goto stop;
			}
			rcu_read_lock();
			wrong += mem_cgroup_from_id(id[i]) != m[i];
			rcu_read_unlock();
		}
		atomic_set(&freer.go, r);
		for (int i = 0; i < GROUPS; i++)
			mem_cgroup_uncharge_swap(swp_entry(type, i));
		while (atomic_read(&freer.done) != r)
			cpu_relax();
		rcu_read_lock();
		for (int i = 0; i < 2 * GROUPS; i++) {
			struct mem_cgroup *now = mem_cgroup_from_id(id[i]);

			/* Given back: gone, or already taken again by the third processor's group. */
			wrong += now == m[i] || (now && mem_cgroup_id(now) != id[i]);
		}
		rcu_read_unlock();
	}
stop:
	kthread_stop(churner);
	kthread_stop(other);
	KTEST_EXPECT_EQ(t, wrong, 0);
	KTEST_EXPECT_EQ(t, atomic_read(&churn.wrong), 0);
	KTEST_EXPECT(t, atomic_read(&churn.rounds) > 0);
	rcu_read_lock();
	for (int i = 0; i < 2; i++)
		KTEST_EXPECT(t, mem_cgroup_from_id(mem_cgroup_id(f.memcg[i])) == f.memcg[i]);
	KTEST_EXPECT(t, mem_cgroup_from_id(mem_cgroup_id(root_mem_cgroup)) == root_mem_cgroup);
	rcu_read_unlock();
	swap_cgroup_swapoff(type);
	swap_cgroup_swapoff(other_type);
	__free_page(page);

	KTEST_ASSERT(t, wait_nr_cgrps(f.base + 2));
	make_id_set(set_cg, after, SET);
	for (int i = 0; i < SET; i++) {
		KTEST_CASE_EQ(t, "identifier taken again", after[i], before[i]);
		if (set_cg[i])
			KTEST_EXPECT_EQ(t, remove_cgroup(set_cg[i]), 0);
	}
}

/*
 * The page protocol (try, commit, uncharge) of one page charged to a
 * group beside the same charged to the root, in ns per page: the cost a
 * fault pays for being in a group.
 */
u64 charge_ns_per_page(struct mm_struct *mm)
{
	constexpr int ROUNDS = 20000;
	struct page *page = alloc_page(GFP_KERNEL);
	struct mem_cgroup *memcg;

	if (!page)
		return 0;
	const ktime_t start = ktime_get();
	for (int i = 0; i < ROUNDS; i++) {
		if (mem_cgroup_try_charge(page, mm, GFP_KERNEL, &memcg, false))
			break;
		mem_cgroup_commit_charge(page, memcg, false, false);
		mem_cgroup_uncharge(page);
	}
	const u64 ns = (u64)(ktime_get() - start);
	__free_page(page);
	return ns / ROUNDS;
}

void bench_memcg_charge(const struct kbench *b, bool in_group)
{
	struct ktest quiet = {};
	MemcgFixture f;
	u64 ns = 0;

	if (f.setup(&quiet, false))
		ns = charge_ns_per_page(in_group ? f.mm[0] : nullptr);
	kbench_report(b, "ns/page", ns);
}

void bench_memcg_charge_root(const struct kbench *b) { bench_memcg_charge(b, false); }
void bench_memcg_charge_group(const struct kbench *b) { bench_memcg_charge(b, true); }

/*
 * What a program pays for running in a memory group (tests/user/mm_bench.c):
 * started from this thread, it runs in this thread's group, the fixture's
 * first group or the root, set up alike.
 */
void bench_memcg_program(const struct kbench *b, const char *what, const char *unit, bool in_group)
{
	struct ktest quiet = {};
	MemcgFixture f;
	u64 ns = 0;

	if (f.setup(&quiet, false) && (!in_group || attach(f.cg[0], current) == 0)) {
		/* A first run warms what the first program of a group pays once. */
		ktest_uprog::bench_result("mm_bench", what);
		/*
		 * The lowest of three: how many of the exited children's
		 * deferred frees fall inside a run's window moves from run
		 * to run by more than a group's own share.
		 */
		for (int i = 0; i < 3; i++) {
			const u64 run = ktest_uprog::bench_result("mm_bench", what);

			if (run && (!ns || run < ns))
				ns = run;
		}
		if (in_group)
			attach(&cgrp_dfl_root.cgrp, current);
	}
	kbench_report(b, unit, ns);
}

void bench_memcg_fault_root(const struct kbench *b) { bench_memcg_program(b, "anon_fault", "ns/page", false); }
void bench_memcg_fault_group(const struct kbench *b) { bench_memcg_program(b, "anon_fault", "ns/page", true); }
void bench_memcg_fork_root(const struct kbench *b) { bench_memcg_program(b, "fork_exit", "ns/fork", false); }
void bench_memcg_fork_group(const struct kbench *b) { bench_memcg_program(b, "fork_exit", "ns/fork", true); }

/* A group-aware cache that counts a few objects for this task's calls and records its scans. */
struct GroupCache {
	struct shrinker s = {};
	struct task_struct *owner = current;
	int calls = 0;

	static unsigned long count(struct shrinker *s, struct shrink_control *)
	{
		return container_of(s, GroupCache, s)->owner == current ? 10 : 0;
	}
	static unsigned long scan(struct shrinker *s, struct shrink_control *sc)
	{
		container_of(s, GroupCache, s)->calls++;
		return sc->nr_to_scan;
	}
};

/*
 * Slab shrinking for a group asks the group-aware caches only while the
 * group is online: an offline group's index (and with it its list_lru
 * lists) has gone to its parent, whose objects it must not shrink.
 */
void memcg_offline_group_slab_not_shrunk(struct ktest *t)
{
	struct vfsmount *mnt = mount_dfl(t);
	int base = settled_nr_cgrps(), err;

	if (!mnt)
		return;
	KTEST_ASSERT(t, write_file(mnt, "cgroup.subtree_control", "+memory") > 0);
	struct cgroup *cg = make_cgroup(&cgrp_dfl_root.cgrp, "kt_slab", &err);
	ASSERT_MADE(t, cg, err);
	struct mem_cgroup *memcg = memcg::from_css(READ_ONCE(cg->subsys[memory_cgrp_id]));
	KTEST_ASSERT(t, memcg);
	css_get(&memcg->css);

	GroupCache c;
	c.s.count_objects = GroupCache::count;
	c.s.scan_objects = GroupCache::scan;
	c.s.seeks = DEFAULT_SEEKS;
	c.s.flags = SHRINKER_PER_MEMCG;
	KTEST_ASSERT(t, register_shrinker(&c.s) == 0);

	const int nid = first_online_node;
	KTEST_EXPECT(t, memcg_kmem_enabled());
	shrink_slab(GFP_KERNEL, nid, memcg, 1000, 1000);
	KTEST_EXPECT(t, c.calls > 0);
	/* The root group stands for the node's own lists: it is always asked. */
	c.calls = 0;
	shrink_slab(GFP_KERNEL, nid, root_mem_cgroup, 1000, 1000);
	KTEST_EXPECT(t, c.calls > 0);
	KTEST_EXPECT_EQ(t, remove_cgroup(cg), 0);
	for (int i = 0; i < 500 && (memcg->css.flags & CSS_ONLINE); i++)
		msleep(10);
	KTEST_EXPECT(t, !(memcg->css.flags & CSS_ONLINE));
	/* Held here: the group is offline but not freed, and its kernel memory still accounted. */
	KTEST_EXPECT(t, memcg_kmem_enabled());
	c.calls = 0;
	KTEST_EXPECT_EQ(t, shrink_slab(GFP_KERNEL, nid, memcg, 1000, 1000), 0UL);
	KTEST_EXPECT_EQ(t, c.calls, 0);
	unregister_shrinker(&c.s);

	css_put(&memcg->css);
	KTEST_EXPECT(t, wait_nr_cgrps(base));
	for (int i = 0; i < 500 && write_file(mnt, "cgroup.subtree_control", "-memory") <= 0; i++)
		msleep(10);
	kern_unmount(mnt);
}

} // namespace

KBENCH(memcg_charge_root, bench_memcg_charge_root);
KBENCH(memcg_charge_group, bench_memcg_charge_group);
KBENCH(memcg_fault_root, bench_memcg_fault_root);
KBENCH(memcg_fault_group, bench_memcg_fault_group);
KBENCH(memcg_fork_exit_root, bench_memcg_fork_root);
KBENCH(memcg_fork_exit_group, bench_memcg_fork_group);

KTEST_SUITE(cgroup, KTEST_CASE(hierarchy_create_and_remove), KTEST_CASE(css_refs_return_to_zero),
	    KTEST_CASE(migration_shares_css_sets), KTEST_CASE(v1_mount_options),
	    KTEST_CASE(cpuset_domain_partitions), KTEST_CASE(cpuset_cancelled_move_gives_back_deadline_bandwidth),
	    KTEST_CASE(lookups_from_outside),
	    KTEST_CASE(cpuacct_kernel_thread_is_system_time), KTEST_CASE(cpu_groups_and_lookups),
	    KTEST_CASE(cpu_bandwidth_settings), KTEST_CASE(cpu_bandwidth_throttles_a_busy_group),
	    KTEST_CASE(cpu_bandwidth_on_a_processor_brought_back), KTEST_CASE(cpu_bandwidth_quota_and_period_written_together),
	    KTEST_CASE(cpu_bandwidth_throttled_queue_that_drew_is_not_refilled), KTEST_CASE(cpu_bandwidth_pool_after_an_idle_period),
	    KTEST_CASE(memcg_page_protocol), KTEST_CASE(memcg_oom_report_without_cgroup_mutex),
	    KTEST_CASE(memcg_charge_stock), KTEST_CASE(memcg_pipe_page_handed_over),
	    KTEST_CASE(memcg_socket_charges), KTEST_CASE(sockets_bound_to_groups),
	    KTEST_CASE(memcg_charge_refusals), KTEST_CASE(memcg_lru_vectors), KTEST_CASE(memcg_writeback_stats),
	    KTEST_CASE(memcg_low_and_walks), KTEST_CASE(memcg_soft_limit_trees), KTEST_CASE(memcg_usage_thresholds),
	    KTEST_CASE(socket_words_give_back_their_group),
	    KTEST_CASE(memcg_offline_group_slab_not_shrunk),
	    KTEST_CASE(memcg_swapout_of_removed_group), KTEST_CASE(memcg_walk_forgets_unlinked_child),
	    KTEST_CASE(memcg_identifiers_given_back_by_swap_slots),
	    KTEST_CASE(memcg_negative_stat_reads_zero),
	    KTEST_CASE(memcg_file_mapped_stat), KTEST_CASE(memcg_referenced_in_group_only),
	    KTEST_CASE(migration_destination_held_while_its_tasks_exit),
	    KTEST_CASE(procs_write_takes_whole_ids), KTEST_CASE(pids_limits_and_max_file),
	    KTEST_CASE(pids_refused_fork_reported_without_cgroup_mutex),
	    KTEST_CASE(group_move_from_a_released_thread),
	    KTEST_CASE(mounts_inside_a_cgroup_namespace), KTEST_CASE(release_agent_needs_initial_admin),
	    KTEST_CASE(hierarchy_destroyed_while_a_css_dies),
	    KTEST_CASE(memcg_file_mapped_stat_during_a_move), KTEST_CASE(ifpriomap_write_behind_an_unregister));
