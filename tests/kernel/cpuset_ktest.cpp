/*
 * The cpuset controller on a machine of two memory nodes: a task moved into
 * a cpuset of node 1 allocates from node 1 only, and which other nodes
 * __cpuset_node_allowed still grants depends on the request (hardwall or
 * not) and on the nearest mem-exclusive or mem-hardwall ancestor. And the
 * /proc cpuset line of a task in the root cpuset while version-1
 * hierarchies come and go.
 */
#include <varno/ktest.h>
#include <varno/cgroup.h>
#include <varno/cpuset.h>
#include <varno/kernfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/mount.h>
#include <varno/rw.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/nodemask.h>
#include <varno/sched.h>
#include <varno/kthread.h>
#include <varno/slab.h>
#include <varno/seq_file.h>
#include <varno/atomic.h>
#include "../../kernel/cgroup/cgroup-internal.h"

extern struct cgroup_subsys cpuset_cgrp_subsys;

namespace {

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

int attach(struct cgroup *cgrp, struct task_struct *task)
{
	mutex_lock(&cgroup_mutex);
	percpu_down_write(&cgroup_threadgroup_rwsem);
	int ret = cgroup_attach_task(cgrp, task, false);
	percpu_up_write(&cgroup_threadgroup_rwsem);
	mutex_unlock(&cgroup_mutex);
	return ret;
}

void node_allowed_by_request(struct ktest *t)
{
	if (!node_state(1, N_MEMORY))
		KTEST_SKIP(t, "needs memory on node 1");
	struct file_system_type *fs = get_fs_type("cpuset");
	KTEST_ASSERT(t, fs);
	struct vfsmount *mnt = vfs_kern_mount(fs, 0, "cpuset", nullptr);
	put_filesystem(fs);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	struct cgroup_root *croot = cgroup_root_from_kf(kernfs_root_from_sb(mnt->mnt_sb));
	struct cgroup *root = &croot->cgrp;

	KTEST_EXPECT(t, kernfs_get_active(root->kn));
	int err = cgroup_kf_syscall_ops.mkdir(root->kn, "kt_n1", 0755);
	kernfs_put_active(root->kn);
	KTEST_ASSERT(t, err == 0);
	struct kernfs_node *kn = kernfs_find_and_get(root->kn, "kt_n1");
	KTEST_ASSERT(t, kn);
	struct cgroup *n1 = (struct cgroup *)kn->priv;
	kernfs_put(kn);
	KTEST_EXPECT(t, write_file(mnt, "kt_n1/cpus", "0") > 0);
	KTEST_EXPECT(t, write_file(mnt, "kt_n1/mems", "1") > 0);

	nodemask_t before = current->mems_allowed;
	KTEST_ASSERT(t, attach(n1, current) == 0);
	nodemask_t only1 = nodemask_of_node(1);
	KTEST_EXPECT(t, nodes_equal(current->mems_allowed, only1));
	nodemask_t asked = cpuset_mems_allowed(current);
	KTEST_EXPECT(t, nodes_equal(asked, only1));

	/* The root is mem-exclusive: outside node 1, it decides for requests that are not hardwall. */
	static const struct {
		const char *name;
		const char *hardwall;
		int node;
		gfp_t gfp;
		bool want;
	} cases[] = {
		{ "own node", "0", 1, GFP_KERNEL, true },
		{ "own node, hardwall", "0", 1, GFP_KERNEL | __GFP_HARDWALL, true },
		{ "other node, root decides", "0", 0, GFP_KERNEL, true },
		{ "other node, hardwall", "0", 0, GFP_KERNEL | __GFP_HARDWALL, false },
		{ "other node below a hardwall cpuset", "1", 0, GFP_KERNEL, false },
		{ "own node below a hardwall cpuset", "1", 1, GFP_KERNEL, true },
	};
	for (const auto &k : cases) {
		KTEST_CASE_EQ(t, k.name, write_file(mnt, "kt_n1/mem_hardwall", k.hardwall), 1);
		KTEST_CASE_EQ(t, k.name, __cpuset_node_allowed(k.node, k.gfp), k.want);
	}
	/* A page for this task comes from node 1. */
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_HARDWALL, 0);
	KTEST_ASSERT(t, page);
	KTEST_EXPECT_EQ(t, page_to_nid(page), 1);
	__free_pages(page, 0);

	KTEST_EXPECT_EQ(t, attach(root, current), 0);
	set_mems_allowed(before);
	mutex_lock(&cgroup_mutex);
	kn = n1->kn;
	mutex_unlock(&cgroup_mutex);
	KTEST_EXPECT(t, kernfs_get_active(kn));
	KTEST_EXPECT_EQ(t, cgroup_kf_syscall_ops.rmdir(kn), 0);
	kernfs_put_active(kn);
	for (int i = 0; i < 500 && atomic_read(&croot->nr_cgrps) != 1; i++)
		msleep(10);
	kern_unmount(mnt);
	for (int i = 0; i < 500 && cpuset_cgrp_subsys.root != &cgrp_dfl_root; i++)
		msleep(10);
	KTEST_EXPECT(t, cpuset_cgrp_subsys.root == &cgrp_dfl_root);
}

struct cpuset_path_reader {
	atomic_t reads;
	atomic_t wrong;
};

/* Reads its own /proc cpuset line until stopped; a kernel thread stays in the root cpuset. */
int read_cpuset_paths(void *arg)
{
	auto *r = (struct cpuset_path_reader *)arg;
	char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);

	while (page && !kthread_should_stop()) {
		struct seq_file m = {};

		m.buf = page;
		m.size = PAGE_SIZE;
		int ret = proc_cpuset_show(&m, nullptr, nullptr, current);
		if (ret || m.count != 2 || memcmp(page, "/\n", 2))
			atomic_inc(&r->wrong);
		atomic_inc(&r->reads);
	}
	kfree(page);
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/*
 * The root cpuset's css names the root cgroup of whichever hierarchy the
 * controller is bound to, and an unmount frees a version-1 root. A reader
 * of /proc/<pid>/cpuset meanwhile reads "/" each time, never through the
 * freed root (with freed objects poisoned, such a read faults).
 */
void proc_cpuset_read_while_hierarchies_go(struct ktest *t)
{
	struct file_system_type *fs = get_fs_type("cpuset");
	KTEST_ASSERT(t, fs);
	struct cpuset_path_reader r = {};
	struct task_struct *reader = kthread_run(read_cpuset_paths, &r, "kt_cpuset_path");
	KTEST_ASSERT(t, !IS_ERR(reader));

	int mounts = 0;
	for (int i = 0; i < 60; i++) {
		struct vfsmount *mnt = vfs_kern_mount(fs, 0, "cpuset", nullptr);
		if (IS_ERR(mnt)) {
			msleep(10);
			continue;
		}
		mounts++;
		kern_unmount(mnt);
		for (int j = 0; j < 500 && cpuset_cgrp_subsys.root != &cgrp_dfl_root; j++)
			msleep(1);
	}
	put_filesystem(fs);
	kthread_stop(reader);
	KTEST_EXPECT(t, mounts > 0);
	KTEST_EXPECT(t, atomic_read(&r.reads) > 0);
	KTEST_EXPECT_EQ(t, atomic_read(&r.wrong), 0);
	KTEST_EXPECT(t, cpuset_cgrp_subsys.root == &cgrp_dfl_root);
}

} // namespace

KTEST_SUITE(cpuset_nodes, KTEST_CASE(node_allowed_by_request), KTEST_CASE(proc_cpuset_read_while_hierarchies_go));
