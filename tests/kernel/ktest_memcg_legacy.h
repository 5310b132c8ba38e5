/*
 * A memory group of the case's own on a version-1 hierarchy, for suites
 * that need a real group (its counters, its kernel-memory index).
 */
#pragma once
#include <varno/cgroup.h>
#include <varno/delay.h>
#include <varno/err.h>
#include <varno/kernfs.h>
#include <varno/mount.h>
#include "../../kernel/cgroup/cgroup-internal.h"
#include "../../mm/memcontrol_internal.h"

namespace ktest_memcg {

/*
 * A memory group on a version-1 hierarchy of its own for the scope: the
 * controller's legacy behaviour (its own swappiness, no dirty tracking of
 * its own). Not made while the default hierarchy uses the controller.
 */
class LegacyGroup {
public:
	explicit LegacyGroup(const char *name)
	{
		struct vfsmount *mnt = vfs_kern_mount(&cgroup_fs_type, 0, "cgroup", (void *)"memory");
		if (IS_ERR(mnt))
			return;
		mnt_ = mnt;
		root_ = cgroup_root_from_kf(kernfs_root_from_sb(mnt_->mnt_sb));
		struct kernfs_node *parent = root_->cgrp.kn;
		if (!kernfs_get_active(parent))
			return;
		int err = cgroup_kf_syscall_ops.mkdir(parent, name, 0755);
		kernfs_put_active(parent);
		if (err)
			return;
		struct kernfs_node *kn = kernfs_find_and_get(parent, name);
		if (!kn)
			return;
		cgrp_ = (struct cgroup *)kn->priv;
		kernfs_put(kn);
		memcg_ = memcg::from_css(READ_ONCE(cgrp_->subsys[memory_cgrp_id]));
	}
	~LegacyGroup()
	{
		if (cgrp_ && kernfs_get_active(cgrp_->kn)) {
			struct kernfs_node *kn = cgrp_->kn;
			cgroup_kf_syscall_ops.rmdir(kn);
			kernfs_put_active(kn);
		}
		if (!mnt_)
			return;
		for (int i = 0; i < 500 && atomic_read(&root_->nr_cgrps) != 1; i++)
			msleep(10);
		kern_unmount(mnt_);
		/* The controller goes back to the default hierarchy once the root is released. */
		for (int i = 0; i < 500 && memory_cgrp_subsys.root != &cgrp_dfl_root; i++)
			msleep(10);
	}
	LegacyGroup(const LegacyGroup &) = delete;
	LegacyGroup &operator=(const LegacyGroup &) = delete;

	bool ok() const { return memcg_ && !memcg::on_dfl(); }
	struct mem_cgroup *memcg() const { return memcg_; }
	struct cgroup *cgroup() const { return cgrp_; }

private:
	struct vfsmount *mnt_ = nullptr;
	struct cgroup_root *root_ = nullptr;
	struct cgroup *cgrp_ = nullptr;
	struct mem_cgroup *memcg_ = nullptr;
};

} // namespace ktest_memcg
