/*
 * STAND-IN for what control-group writeback asks of control groups until
 * the cgroup core, the memory controller and the io controller exist: a
 * controller state is a bare id, parent, reference count and list of
 * writeback contexts; a memory cgroup names the io state its pages are
 * written under. Only the two roots exist unless someone adds states
 * (cgwb_standin_add), and neither controller is on the unified hierarchy
 * unless cgwb_standin_dfl is set, so every inode uses the root context.
 * Bodies: mm/cgroup_standin.cpp (block F).
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/atomic.h>

struct page;
struct task_struct;

enum cgroup_subsys_id {
	memory_cgrp_id,
	io_cgrp_id,
};

struct cgroup_subsys_state {
	struct cgroup_subsys_state *parent;	/* none for a root */
	int id;
	atomic_t refcnt;
	bool online;
	/* The writeback contexts bound to this state; next cleared once offline. */
	struct list_head cgwb_list;
	/* Memory states: the io state currently effective for this cgroup. */
	struct cgroup_subsys_state *e_io;
	struct list_head standin_node;
};

struct mem_cgroup {
	struct cgroup_subsys_state css;
};

struct blkcg {
	struct cgroup_subsys_state css;
};

extern "C" {
extern bool cgwb_standin_dfl;
extern struct mem_cgroup cgwb_standin_root_memcg;
extern struct blkcg cgwb_standin_root_blkcg;

/* Makes a state findable by cgwb_standin_css_from_id; the caller sets id, parent and e_io first. */
void cgwb_standin_add(struct cgroup_subsys_state *css, enum cgroup_subsys_id ss);
void cgwb_standin_remove(struct cgroup_subsys_state *css, enum cgroup_subsys_id ss);

bool cgroup_subsys_on_dfl(enum cgroup_subsys_id ss);
struct cgroup_subsys_state *cgwb_standin_css_from_id(int id, enum cgroup_subsys_id ss);
void css_get(struct cgroup_subsys_state *css);
bool css_tryget_online(struct cgroup_subsys_state *css);
void css_put(struct cgroup_subsys_state *css);
/* The effective io state of a memory state, with a reference. */
struct cgroup_subsys_state *cgwb_standin_get_e_css(struct cgroup_subsys_state *memcg_css,
					     enum cgroup_subsys_id ss);
/* The state of a controller for the task, taken while online. */
struct cgroup_subsys_state *task_get_css(struct task_struct *task, enum cgroup_subsys_id ss);
/* The task's current state of a controller; no reference (RCU). */
struct cgroup_subsys_state *task_css(struct task_struct *task, enum cgroup_subsys_id ss);
struct cgroup_subsys_state *mem_cgroup_css_from_page(struct page *page);
struct list_head *mem_cgroup_cgwb_list(struct mem_cgroup *memcg);
struct list_head *blkcg_cgwb_list(struct blkcg *blkcg);
struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css);
struct blkcg *css_to_blkcg(struct cgroup_subsys_state *css);
}
