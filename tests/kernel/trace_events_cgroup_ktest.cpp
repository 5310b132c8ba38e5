/*
 * The "cgroup" events fired by hand: a hierarchy whose controller mask
 * needs more than 16 bits and that has no name; a group two levels down
 * (its path from the directory nodes), one without a directory node
 * ("(null)", the task's name whole after it), and the default hierarchy's
 * root ("/"). Fired by the core: a group made and removed on the mounted
 * default hierarchy.
 */
#include <varno/ktest.h>
#include <varno/err.h>
#include <varno/mount.h>
#include <varno/cgroup.h>
#include <varno/cgroup-defs.h>
#include <varno/kernfs.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_cgroup.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"
#include "../../kernel/cgroup/cgroup-internal.h"

namespace {

constexpr size_t SIZE = 65536;

struct fixture {
	struct cgroup_root root;
	struct cgroup grp, lost;
	struct kernfs_node top, mid, leaf;
};

void expect_in_order(struct ktest *t, const char *buf, const char *const *frags, size_t n)
{
	const char *at = buf;
	for (size_t i = 0; i < n; i++) {
		const char *hit = strstr(at, frags[i]);
		if (!hit) {
			ktest_fail(t, __FILE__, __LINE__, "missing (in order): %s", frags[i]);
			return;
		}
		at = hit + strlen(frags[i]);
	}
}

void hierarchies_groups_and_moves(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	auto *f = static_cast<struct fixture *>(kzalloc(sizeof(struct fixture), GFP_KERNEL));
	KTEST_ASSERT(t, buf && f);
	f->root.hierarchy_id = 5;
	f->root.subsys_mask = 0x1ffff;
	f->top.name = "";
	f->mid.name = "kt";
	f->mid.parent = &f->top;
	f->leaf.name = "grp";
	f->leaf.parent = &f->mid;
	f->grp.root = &f->root;
	f->grp.id = 9;
	f->grp.level = 2;
	f->grp.kn = &f->leaf;
	f->lost.root = &f->root;
	f->lost.id = 10;
	f->lost.level = 1;

	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/cgroup/enable", "1"), 1L);
	trace_cgroup_setup_root(&f->root);
	trace_cgroup_mkdir(&f->grp);
	trace_cgroup_rename(&f->lost);
	trace_cgroup_attach_task(&f->lost, current, true);
	trace_cgroup_transfer_tasks(&f->grp, current, false);
	trace_cgroup_rmdir(&cgrp_dfl_root.cgrp);
	ktest_tracefs::write("events/cgroup/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);

	char attach[128], transfer[128];
	snprintf(attach, sizeof(attach), "cgroup_attach_task: dst_root=5 dst_id=10 dst_level=1 dst_path=(null) pid=%d comm=%s\n",
		 current->pid, current->comm);
	snprintf(transfer, sizeof(transfer),
		 "cgroup_transfer_tasks: dst_root=5 dst_id=9 dst_level=2 dst_path=/kt/grp pid=%d comm=%s\n", current->pid,
		 current->comm);
	char dfl[96];
	snprintf(dfl, sizeof(dfl), "cgroup_rmdir: root=%d id=%d level=0 path=/\n", cgrp_dfl_root.hierarchy_id,
		 cgrp_dfl_root.cgrp.id);
	const char *const lines[] = {
		"cgroup_setup_root: root=5 ss_mask=0xffff name=\n",
		"cgroup_mkdir: root=5 id=9 level=2 path=/kt/grp\n",
		"cgroup_rename: root=5 id=10 level=1 path=(null)\n",
		attach,
		transfer,
		dfl,
	};
	expect_in_order(t, buf, lines, ARRAY_SIZE(lines));

	ktest_tracefs::read("events/cgroup/cgroup_attach_task/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:__data_loc char[] comm;\toffset:36;\tsize:4;\tsigned:1;") != nullptr);
	kfree(f);
	kfree(buf);
}

void group_made_and_removed(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct vfsmount *mnt = vfs_kern_mount(&cgroup2_fs_type, 0, "cgroup2", nullptr);
	if (IS_ERR(mnt)) {
		kfree(buf);
		KTEST_SKIP(t, "no cgroup2 mount");
	}
	struct kernfs_node *top = cgrp_dfl_root.cgrp.kn;
	int made = -ENODEV, removed = -ENODEV, id = -1;

	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	ktest_tracefs::write("events/cgroup/cgroup_mkdir/enable", "1");
	ktest_tracefs::write("events/cgroup/cgroup_rmdir/enable", "1");
	if (kernfs_get_active(top)) {
		made = cgroup_kf_syscall_ops.mkdir(top, "kt_trace_grp", 0755);
		kernfs_put_active(top);
	}
	struct kernfs_node *kn = made ? nullptr : kernfs_find_and_get(top, "kt_trace_grp");
	if (kn) {
		id = static_cast<struct cgroup *>(kn->priv)->id;
		if (kernfs_get_active(kn)) {
			removed = cgroup_kf_syscall_ops.rmdir(kn);
			kernfs_put_active(kn);
		}
		kernfs_put(kn);
	}
	ktest_tracefs::write("events/cgroup/cgroup_rmdir/enable", "0");
	ktest_tracefs::write("events/cgroup/cgroup_mkdir/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	kern_unmount(mnt);

	KTEST_EXPECT_EQ(t, made, 0);
	KTEST_EXPECT_EQ(t, removed, 0);
	char mkdir_line[96], rmdir_line[96];
	snprintf(mkdir_line, sizeof(mkdir_line), "cgroup_mkdir: root=%d id=%d level=1 path=/kt_trace_grp\n",
		 cgrp_dfl_root.hierarchy_id, id);
	snprintf(rmdir_line, sizeof(rmdir_line), "cgroup_rmdir: root=%d id=%d level=1 path=/kt_trace_grp\n",
		 cgrp_dfl_root.hierarchy_id, id);
	const char *const lines[] = { mkdir_line, rmdir_line };
	expect_in_order(t, buf, lines, ARRAY_SIZE(lines));
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_cgroup, KTEST_CASE(hierarchies_groups_and_moves), KTEST_CASE(group_made_and_removed));
