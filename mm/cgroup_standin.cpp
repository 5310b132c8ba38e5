/*
 * STAND-IN for memory cgroups, which the page allocator asks on every
 * allocation but which do not exist yet: nothing is charged. Delete each
 * piece when its subsystem lands.
 */
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/topology.h>
#include "page_alloc_internal.h"

/* STAND-IN: no memory cgroups: nothing is charged. */
bool memcg_kmem_in_use = false;
int memcg_kmem_charge(struct page *page, gfp_t gfp, int order) { return 0; }
void memcg_kmem_uncharge(struct page *page, int order) {}

/*
 * ---- F: control-group writeback ----
 * STAND-IN: controller states for control-group writeback (include/varno/cgwb_standin.h):
 * the two roots, plus states added by hand, found by id in a short list.
 */
#include <varno/spinlock.h>
#include <varno/sched.h>
#include <varno/kernel.h>
#include <varno/cgwb_standin.h>

bool cgwb_standin_dfl;

struct blkcg cgwb_standin_root_blkcg = {
	.css = { nullptr, 1, ATOMIC_INIT(1), true,
		 LIST_HEAD_INIT(cgwb_standin_root_blkcg.css.cgwb_list), nullptr,
		 LIST_HEAD_INIT(cgwb_standin_root_blkcg.css.standin_node) },
};
struct mem_cgroup cgwb_standin_root_memcg = {
	.css = { nullptr, 1, ATOMIC_INIT(1), true,
		 LIST_HEAD_INIT(cgwb_standin_root_memcg.css.cgwb_list), &cgwb_standin_root_blkcg.css,
		 LIST_HEAD_INIT(cgwb_standin_root_memcg.css.standin_node) },
};

namespace {
DEFINE_SPINLOCK(cgwb_standin_lock);
LIST_HEAD(cgwb_standin_memcgs);
LIST_HEAD(cgwb_standin_blkcgs);

struct list_head *standin_list(enum cgroup_subsys_id ss)
{
	return ss == memory_cgrp_id ? &cgwb_standin_memcgs : &cgwb_standin_blkcgs;
}
} // namespace

void cgwb_standin_add(struct cgroup_subsys_state *css, enum cgroup_subsys_id ss)
{
	atomic_set(&css->refcnt, 1);
	css->online = true;
	INIT_LIST_HEAD(&css->cgwb_list);
	SpinLock guard(cgwb_standin_lock);
	list_add_tail(&css->standin_node, standin_list(ss));
}

void cgwb_standin_remove(struct cgroup_subsys_state *css, enum cgroup_subsys_id ss)
{
	SpinLock guard(cgwb_standin_lock);
	list_del_init(&css->standin_node);
	css->online = false;
}

bool cgroup_subsys_on_dfl(enum cgroup_subsys_id ss) { return cgwb_standin_dfl; }

struct cgroup_subsys_state *cgwb_standin_css_from_id(int id, enum cgroup_subsys_id ss)
{
	struct cgroup_subsys_state *root = ss == memory_cgrp_id ? &cgwb_standin_root_memcg.css
								 : &cgwb_standin_root_blkcg.css;
	if (id == root->id)
		return root;
	struct cgroup_subsys_state *found = nullptr;
	SpinLock guard(cgwb_standin_lock);
	struct cgroup_subsys_state *css;
	list_for_each_entry(css, standin_list(ss), standin_node) {
		if (css->id == id) {
			found = css;
			break;
		}
	}
	return found;
}

void css_get(struct cgroup_subsys_state *css) { atomic_inc(&css->refcnt); }

bool css_tryget_online(struct cgroup_subsys_state *css)
{
	if (!__atomic_load_n(&css->online, __ATOMIC_ACQUIRE))
		return false;
	atomic_inc(&css->refcnt);
	return true;
}

void css_put(struct cgroup_subsys_state *css) { atomic_dec(&css->refcnt); }

struct cgroup_subsys_state *cgwb_standin_get_e_css(struct cgroup_subsys_state *memcg_css,
					     enum cgroup_subsys_id ss)
{
	struct cgroup_subsys_state *io = __atomic_load_n(&memcg_css->e_io, __ATOMIC_ACQUIRE);
	if (!io)
		io = &cgwb_standin_root_blkcg.css;
	css_get(io);
	return io;
}

/* STAND-IN: every task is in the root cgroups. */
struct cgroup_subsys_state *task_css(struct task_struct *task, enum cgroup_subsys_id ss)
{
	return ss == memory_cgrp_id ? &cgwb_standin_root_memcg.css : &cgwb_standin_root_blkcg.css;
}

struct cgroup_subsys_state *task_get_css(struct task_struct *task, enum cgroup_subsys_id ss)
{
	struct cgroup_subsys_state *css = task_css(task, ss);
	css_get(css);
	return css;
}

/* STAND-IN: pages are not charged, so every page belongs to the root. */
struct cgroup_subsys_state *mem_cgroup_css_from_page(struct page *page)
{
	return &cgwb_standin_root_memcg.css;
}

struct list_head *mem_cgroup_cgwb_list(struct mem_cgroup *memcg) { return &memcg->css.cgwb_list; }
struct list_head *blkcg_cgwb_list(struct blkcg *blkcg) { return &blkcg->css.cgwb_list; }
struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css)
{
	return container_of(css, struct mem_cgroup, css);
}
struct blkcg *css_to_blkcg(struct cgroup_subsys_state *css) { return container_of(css, struct blkcg, css); }
