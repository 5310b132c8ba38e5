/*
 * Trace events of the control-group core (system "cgroup"): hierarchies
 * set up, remounted and destroyed; groups made, removed, released and
 * renamed; tasks moved into a group.
 *
 * A group is recorded with its path from the hierarchy's root. Every site
 * that records a group fires with cgroup_mutex held, which orders the
 * renames of group directories, so the path is read from the directory
 * nodes without the kernfs rename lock, a sleeping lock a probe cannot take.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_cgroup.h>
#include <varno/cgroup-defs.h>
#include <varno/kernfs.h>
#include <varno/sched.h>

namespace {

const char CGROUP[] = "cgroup";

/* The length of the node's path from its hierarchy's root, "/" for the root itself. */
u32 kn_path_len(const struct kernfs_node *kn)
{
	if (!kn->parent)
		return 1;
	u32 len = 0;
	for (; kn->parent; kn = kn->parent)
		len += 1 + (u32)strlen(kn->name);
	return len;
}

/* Writes the path into buf of size bytes (at most size - 1 and a NUL), from the root down. */
void kn_path(const struct kernfs_node *kn, char *buf, u32 size)
{
	if (!size)
		return;
	u32 len = kn_path_len(kn);
	if (!kn->parent || len == 1) {
		strscpy(buf, "/", size);
		return;
	}
	/* Components are placed from the end of the full path backwards; those past the buffer are dropped. */
	u32 end = len;
	for (; kn->parent; kn = kn->parent) {
		const u32 n = (u32)strlen(kn->name);
		const u32 start = end - n - 1;
		for (u32 i = 0; i <= n; i++) {
			const u32 at = start + i;
			if (at < size - 1)
				buf[at] = i ? kn->name[i - 1] : '/';
		}
		end = start;
	}
	buf[len < size - 1 ? len : size - 1] = 0;
}

u32 cgroup_path_size(const struct cgroup *cgrp) { return cgrp->kn ? kn_path_len(cgrp->kn) + 1 : 7; }

void write_cgroup_path(trace_dyn_writer &w, u32 &loc, const struct cgroup *cgrp)
{
	if (!cgrp->kn) {
		w.string(loc, nullptr);
		return;
	}
	u32 len = cgroup_path_size(cgrp);
	char *at = w.area(loc, len);
	kn_path(cgrp->kn, at, len);
}

/* ---- hierarchies ---- */

struct trace_event_raw_cgroup_root {
	struct trace_entry ent;
	int root;
	u16 ss_mask;
	u32 __data_loc_name;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_cgroup_root) == 28 &&
	      __builtin_offsetof(trace_event_raw_cgroup_root, __data_loc_name) == 24);

u32 size_cgroup_root(struct cgroup_root *root) { return trace_dyn_strlen(root->name); }
void fill_cgroup_root(trace_event_raw_cgroup_root *e, trace_dyn_writer &w, struct cgroup_root *root)
{
	e->root = root->hierarchy_id;
	e->ss_mask = (u16)root->subsys_mask;
	w.string(e->__data_loc_name, root->name);
}
void output_cgroup_root(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_cgroup_root>(ent);
	trace_seq_printf(s, "root=%d ss_mask=%#x name=%s\n", e->root, e->ss_mask, trace_event_str(e, e->__data_loc_name));
}
const struct ftrace_event_field cgroup_root_fields[] = {
	TRACE_FIELD(trace_event_raw_cgroup_root, "int", root, 1),
	TRACE_FIELD(trace_event_raw_cgroup_root, "u16", ss_mask, 0),
	TRACE_FIELD_DYN(trace_event_raw_cgroup_root, "char", name, 1),
};
const char print_fmt_cgroup_root[] = "\"root=%d ss_mask=%#x name=%s\", REC->root, REC->ss_mask, __get_str(name)";

/* ---- groups ---- */

struct trace_event_raw_cgroup {
	struct trace_entry ent;
	int root;
	int id;
	int level;
	u32 __data_loc_path;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_cgroup) == 32);

u32 size_cgroup(struct cgroup *cgrp) { return cgroup_path_size(cgrp); }
void fill_cgroup(trace_event_raw_cgroup *e, trace_dyn_writer &w, struct cgroup *cgrp)
{
	e->root = cgrp->root->hierarchy_id;
	e->id = cgrp->id;
	e->level = cgrp->level;
	write_cgroup_path(w, e->__data_loc_path, cgrp);
}
void output_cgroup(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_cgroup>(ent);
	trace_seq_printf(s, "root=%d id=%d level=%d path=%s\n", e->root, e->id, e->level,
			 trace_event_str(e, e->__data_loc_path));
}
const struct ftrace_event_field cgroup_fields[] = {
	TRACE_FIELD(trace_event_raw_cgroup, "int", root, 1),
	TRACE_FIELD(trace_event_raw_cgroup, "int", id, 1),
	TRACE_FIELD(trace_event_raw_cgroup, "int", level, 1),
	TRACE_FIELD_DYN(trace_event_raw_cgroup, "char", path, 1),
};
const char print_fmt_cgroup[] =
	"\"root=%d id=%d level=%d path=%s\", REC->root, REC->id, REC->level, __get_str(path)";

/* ---- tasks moved ---- */

struct trace_event_raw_cgroup_migrate {
	struct trace_entry ent;
	int dst_root;
	int dst_id;
	int dst_level;
	u32 __data_loc_dst_path;
	int pid;
	u32 __data_loc_comm;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_cgroup_migrate) == 40);

u32 size_cgroup_migrate(struct cgroup *dst_cgrp, struct task_struct *task, bool threadgroup)
{
	return cgroup_path_size(dst_cgrp) + trace_dyn_strlen(task->comm);
}
void fill_cgroup_migrate(trace_event_raw_cgroup_migrate *e, trace_dyn_writer &w, struct cgroup *dst_cgrp,
			 struct task_struct *task, bool threadgroup)
{
	e->dst_root = dst_cgrp->root->hierarchy_id;
	e->dst_id = dst_cgrp->id;
	e->dst_level = dst_cgrp->level;
	write_cgroup_path(w, e->__data_loc_dst_path, dst_cgrp);
	e->pid = task->pid;
	w.string(e->__data_loc_comm, task->comm);
}
void output_cgroup_migrate(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_cgroup_migrate>(ent);
	trace_seq_printf(s, "dst_root=%d dst_id=%d dst_level=%d dst_path=%s pid=%d comm=%s\n", e->dst_root, e->dst_id,
			 e->dst_level, trace_event_str(e, e->__data_loc_dst_path), e->pid,
			 trace_event_str(e, e->__data_loc_comm));
}
const struct ftrace_event_field cgroup_migrate_fields[] = {
	TRACE_FIELD(trace_event_raw_cgroup_migrate, "int", dst_root, 1),
	TRACE_FIELD(trace_event_raw_cgroup_migrate, "int", dst_id, 1),
	TRACE_FIELD(trace_event_raw_cgroup_migrate, "int", dst_level, 1),
	TRACE_FIELD_DYN(trace_event_raw_cgroup_migrate, "char", dst_path, 1),
	TRACE_FIELD(trace_event_raw_cgroup_migrate, "int", pid, 1),
	TRACE_FIELD_DYN(trace_event_raw_cgroup_migrate, "char", comm, 1),
};
const char print_fmt_cgroup_migrate[] =
	"\"dst_root=%d dst_id=%d dst_level=%d dst_path=%s pid=%d comm=%s\", REC->dst_root, REC->dst_id, "
	"REC->dst_level, __get_str(dst_path), REC->pid, __get_str(comm)";

} // namespace

TRACE_EVENT_CLASS_DYN(CGROUP, cgroup_root);
TRACE_EVENT_DEFINE(cgroup_setup_root, cgroup_root);
TRACE_EVENT_DEFINE(cgroup_remount, cgroup_root);
TRACE_EVENT_DEFINE(cgroup_destroy_root, cgroup_root);
TRACE_EVENT_CLASS_DYN(CGROUP, cgroup);
TRACE_EVENT_DEFINE(cgroup_mkdir, cgroup);
TRACE_EVENT_DEFINE(cgroup_rmdir, cgroup);
TRACE_EVENT_DEFINE(cgroup_release, cgroup);
TRACE_EVENT_DEFINE(cgroup_rename, cgroup);
TRACE_EVENT_CLASS_DYN(CGROUP, cgroup_migrate);
TRACE_EVENT_DEFINE(cgroup_attach_task, cgroup_migrate);
TRACE_EVENT_DEFINE(cgroup_transfer_tasks, cgroup_migrate);
