/*
 * Control groups: the objects of the hierarchies (cgroups, controller
 * states, css sets and their links), the controller operations table and
 * the control-file description.
 *
 * Lock order: cgroup_mutex, then cgroup_threadgroup_rwsem, then css_set_lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/rcupdate.h>
#include <varno/mutex.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <varno/swork.h>
#include <varno/idr.h>
#include <varno/percpu-refcount.h>
#include <varno/percpu-rwsem.h>

/* Ties tasks to the cgroups and controller states that govern them. A task points to one css_set,
   which holds a state pointer per controller, so finding a task's state is a single array lookup;
   cgrp_cset_link records join css sets and cgroups many to many. Every cgroup embeds a state of
   its own, self, whose flags, count and parent pointer stand for the cgroup itself. A cgroup_root
   contains the top cgroup of one hierarchy, while cgroup_subsys and cftype carry the callbacks
   through which controllers take part. */
struct cgroup;
struct cgroup_root;
struct cgroup_subsys;
struct css_set;
struct task_struct;
struct seq_file;
struct kernfs_node;
struct kernfs_root;
struct kernfs_ops;
struct kernfs_open_file;

/* Controller ids: indexes into cgroup_subsys and every per-controller array. */
enum cgroup_subsys_id {
	/* The values index arrays sized by the last enumerator, so they must stay dense and the count
	   must stay one above the highest id, here 10 + 1 = 11. */
	cpuset_cgrp_id = 0,
	cpu_cgrp_id = 1,
	cpuacct_cgrp_id = 2,
	io_cgrp_id = 3,
	memory_cgrp_id = 4,
	devices_cgrp_id = 5,
	freezer_cgrp_id = 6,
	net_cls_cgrp_id = 7,
	perf_event_cgrp_id = 8,
	net_prio_cgrp_id = 9,
	pids_cgrp_id = 10,
	CGROUP_SUBSYS_COUNT = 11,
};

/* css flags */
#define CSS_NO_REF   0x1
/* cgroup_is_dead() tests this bit on the cgroup's own state, so a cgroup counts as dead before the
   bit is first set as well as after it is cleared. */
#define CSS_ONLINE   0x2
#define CSS_RELEASED 0x4
#define CSS_VISIBLE  0x8
#define CSS_DYING    0x10

/* cgroup flags (bit numbers) */
#define CGRP_NOTIFY_ON_RELEASE     0
/* A bit number, not a mask like the css flags: number 1 stands for mask 0x2. */
#define CGRP_CPUSET_CLONE_CHILDREN 1

/* cgroup_root flags */
#define CGRP_ROOT_NOPREFIX 0x2
#define CGRP_ROOT_XATTR    0x4

/* cftype flags */
#define CFTYPE_ONLY_ON_ROOT    0x1
#define CFTYPE_NOT_ON_ROOT     0x2
#define CFTYPE_NO_PREFIX       0x8
#define CFTYPE_WORLD_WRITABLE  0x10
#define __CFTYPE_ONLY_ON_DFL   0x10000
#define __CFTYPE_NOT_ON_DFL    0x20000

#define MAX_CFTYPE_NAME 64
#define CGROUP_FILE_NAME_MAX (MAX_CFTYPE_NAME + 32 + 2)

struct cgroup_subsys_state {
	struct cgroup *cgroup;
	struct cgroup_subsys *ss;
	struct percpu_ref refcnt;
	/* Null at the top of a hierarchy, which is where cgroup_parent() stops. */
	struct cgroup_subsys_state *parent;
	struct list_head sibling;
	struct list_head children;
	int id;
	unsigned int flags;
	u64 serial_nr;
	atomic_t online_cnt;
	struct callback_head callback_head;
	struct work_struct destroy_work;
	struct swork_event destroy_swork;
};

/* The node of a file that receives change notifications. */
struct cgroup_file {
	struct kernfs_node *kn;
};

struct css_set {
	atomic_t refcount;
	struct hlist_node hlist;
	struct list_head tasks;
	/* Tasks in the middle of a migration sit here instead of on tasks, so a full walk has to cover
	   both lists. */
	struct list_head mg_tasks;
	struct list_head cgrp_links;
	struct cgroup *dfl_cgrp;
	/* task_get_css() dereferences the entry it picks without a null check, so the slot must be
	   filled for the controller asked about. */
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	struct list_head mg_preload_node;
	struct list_head mg_node;
	struct cgroup *mg_src_cgrp;
	struct cgroup *mg_dst_cgrp;
	struct css_set *mg_dst_cset;
	struct list_head e_cset_node[CGROUP_SUBSYS_COUNT];
	struct list_head task_iters;
	bool dead;
	struct callback_head callback_head;
};

struct cgroup {
	/* Embedded rather than pointed to, because container_of() turns a pointer to self back into
	   its cgroup. */
	struct cgroup_subsys_state self;
	unsigned long flags;
	int id;
	int level;
	int populated_cnt;
	struct kernfs_node *kn;
	struct cgroup_file procs_file;
	struct cgroup_file events_file;
	/* One bit per controller: ids 0 to 10 take 11 of the 16 bits. More than 16 controllers would
	   need wider masks. */
	u16 subtree_control;
	u16 subtree_ss_mask;
	u16 old_subtree_control;
	u16 old_subtree_ss_mask;
	struct cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	struct cgroup_root *root;
	struct list_head cset_links;
	struct list_head e_csets[CGROUP_SUBSYS_COUNT];
	struct list_head pidlists;
	struct mutex pidlist_mutex;
	wait_queue_head_t offline_waitq;
	struct work_struct release_agent_work;
	/* Lets cgroup_is_descendant() answer with one comparison: for an ancestor at level 2 it checks
	   entry 2 against that ancestor's id, with no walk up the tree. */
	int *ancestor_ids; /* level + 1 entries, indexed by level */
};

#define PATH_MAX_CGROUP 4096

struct cgroup_root {
	struct kernfs_root *kf_root;
	unsigned int subsys_mask;
	int hierarchy_id;
	struct cgroup cgrp;
	/* A single int is enough for the ancestor_ids of a level 0 cgroup, which has 0 + 1 entries. */
	int cgrp_ancestor_id_storage;
	atomic_t nr_cgrps;
	struct list_head root_list;
	unsigned int flags;
	struct idr cgroup_idr;
	char release_agent_path[PATH_MAX_CGROUP];
	char name[MAX_CFTYPE_NAME];
	struct work_struct destroy_work; /* takes the hierarchy down once its root cgroup is freed */
};

/* One record per pair of cgroup and css set, linked into a list on each side, so either can find
   all its partners. */
struct cgrp_cset_link {
	struct cgroup *cgrp;
	struct css_set *cset;
	struct list_head cset_link;
	struct list_head cgrp_link;
};

struct cgroup_taskset {
	struct list_head src_csets;
	struct list_head dst_csets;
	int ssid;
	struct list_head *csets;
	/* The cursor of cgroup_taskset_first() and cgroup_taskset_next(); it lives in the set itself,
	   so two walks of one set cannot overlap. */
	struct css_set *cur_cset;
	struct task_struct *cur_task;
};

struct cftype {
	char name[MAX_CFTYPE_NAME];
	unsigned long private_;
	size_t max_write_len;
	unsigned int flags;
	unsigned int file_offset;
	struct cgroup_subsys *ss;
	struct list_head node;
	struct kernfs_ops *kf_ops;

	u64 (*read_u64)(struct cgroup_subsys_state *css, struct cftype *cft);
	s64 (*read_s64)(struct cgroup_subsys_state *css, struct cftype *cft);
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	int (*write_u64)(struct cgroup_subsys_state *css, struct cftype *cft, u64 val);
	int (*write_s64)(struct cgroup_subsys_state *css, struct cftype *cft, s64 val);
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
};

struct cgroup_subsys {
	struct cgroup_subsys_state *(*css_alloc)(struct cgroup_subsys_state *parent_css);
	int (*css_online)(struct cgroup_subsys_state *css);
	void (*css_offline)(struct cgroup_subsys_state *css);
	void (*css_released)(struct cgroup_subsys_state *css);
	void (*css_free)(struct cgroup_subsys_state *css);
	void (*css_reset)(struct cgroup_subsys_state *css);
	/* May refuse a migration; cancel_attach then undoes what an earlier success set up. */
	int (*can_attach)(struct cgroup_taskset *tset);
	void (*cancel_attach)(struct cgroup_taskset *tset);
	void (*attach)(struct cgroup_taskset *tset);
	void (*post_attach)(void);
	int (*can_fork)(struct task_struct *task);
	void (*cancel_fork)(struct task_struct *task);
	void (*fork)(struct task_struct *task);
	void (*exit)(struct task_struct *task);
	void (*free)(struct task_struct *task);
	void (*bind)(struct cgroup_subsys_state *root_css);

	/* Adjacent bit-fields share one memory location, so concurrent writers of different flags
	   still need a common lock. */
	bool early_init : 1;
	bool implicit_on_dfl : 1;
	bool broken_hierarchy : 1;
	bool warned_broken_hierarchy : 1;

	int id;
	const char *name;
	const char *legacy_name;
	struct cgroup_root *root;
	struct idr css_idr;
	struct list_head cfts;
	struct cftype *dfl_cftypes;
	struct cftype *legacy_cftypes;
	u32 depends_on;
};

/* Tasks of a css, including those being migrated. */
struct css_task_iter {
	struct cgroup_subsys *ss;
	struct list_head *cset_pos;
	struct list_head *cset_head;
	struct list_head *task_pos;
	struct list_head *tasks_head;
	struct list_head *mg_tasks_head;
	struct css_set *cur_cset;
	struct task_struct *cur_task;
	struct list_head iters_node;
};
