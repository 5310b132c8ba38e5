/*
 * The control-group core's tracepoints (system "cgroup"): hierarchies set
 * up, remounted and destroyed; groups made, removed, released and renamed;
 * tasks moved into a group.
 */
#pragma once
#include <varno/tracepoint.h>

struct cgroup;
struct cgroup_root;
struct task_struct;

DECLARE_TRACE(cgroup_setup_root, TP_PROTO(struct cgroup_root *root), TP_ARGS(root))
DECLARE_TRACE(cgroup_remount, TP_PROTO(struct cgroup_root *root), TP_ARGS(root))
DECLARE_TRACE(cgroup_destroy_root, TP_PROTO(struct cgroup_root *root), TP_ARGS(root))
DECLARE_TRACE(cgroup_mkdir, TP_PROTO(struct cgroup *cgrp), TP_ARGS(cgrp))
DECLARE_TRACE(cgroup_rmdir, TP_PROTO(struct cgroup *cgrp), TP_ARGS(cgrp))
DECLARE_TRACE(cgroup_release, TP_PROTO(struct cgroup *cgrp), TP_ARGS(cgrp))
DECLARE_TRACE(cgroup_rename, TP_PROTO(struct cgroup *cgrp), TP_ARGS(cgrp))
DECLARE_TRACE(cgroup_attach_task, TP_PROTO(struct cgroup *dst_cgrp, struct task_struct *task, bool threadgroup),
	      TP_ARGS(dst_cgrp, task, threadgroup))
DECLARE_TRACE(cgroup_transfer_tasks, TP_PROTO(struct cgroup *dst_cgrp, struct task_struct *task, bool threadgroup),
	      TP_ARGS(dst_cgrp, task, threadgroup))
