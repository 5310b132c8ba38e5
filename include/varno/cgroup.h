/*
 * Control groups: the interface of the core to controllers and to the rest
 * of the kernel (fork and exit hooks, membership queries, walks).
 */
#pragma once
#include <varno/cgroup-defs.h>
#include <varno/sched.h>
#include <varno/spinlock.h>
#include <varno/kernfs.h>
#include <varno/ns_common.h>

struct seq_file;
struct pid;
struct pid_namespace;
struct file_system_type;
struct cgroup_namespace;
struct user_namespace;
struct ucounts;
struct proc_ns_operations;

/* A cgroup namespace: paths of its members start at root_cset's cgroups. */
struct cgroup_namespace {
	atomic_t count;
	struct ns_common ns;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct css_set *root_cset;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct mutex cgroup_mutex;
extern spinlock_t css_set_lock;
extern struct percpu_rw_semaphore cgroup_threadgroup_rwsem;
extern struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT];
extern const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT];
extern int cgroup_subsys_enabled_key[CGROUP_SUBSYS_COUNT];
extern int cgroup_subsys_on_dfl_key[CGROUP_SUBSYS_COUNT];
extern struct cgroup_root cgrp_dfl_root;
extern struct css_set init_css_set;
extern struct file_system_type cgroup_fs_type;
extern struct file_system_type cgroup2_fs_type;

/* Start-up. */
int cgroup_init_early(void);
int cgroup_init(void);

/* Process creation and exit. */
void cgroup_fork(struct task_struct *child);
int cgroup_can_fork(struct task_struct *child);
void cgroup_cancel_fork(struct task_struct *child);
void cgroup_post_fork(struct task_struct *child);
void cgroup_exit(struct task_struct *tsk);
void cgroup_free(struct task_struct *tsk);

/*
 * Sockets on the default hierarchy: a new socket takes a reference on its
 * creator's cgroup (a clone on its parent's) unless net_prio or net_cls
 * turned binding off for their tags.
 */
struct sock_cgroup_data;
extern bool cgroup_sk_alloc_disabled;
void cgroup_sk_alloc(struct sock_cgroup_data *skcd);
struct cgroup *sock_cgroup_ptr(const struct sock_cgroup_data *skcd);
void cgroup_sk_free(struct sock_cgroup_data *skcd);
void cgroup_sk_alloc_disable(void);

/* Css references. */
void cgroup_get(struct cgroup *cgrp);
void cgroup_put(struct cgroup *cgrp);
struct cgroup_subsys_state *of_css(struct kernfs_open_file *of);

/* Walks. */
struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos,
					   struct cgroup_subsys_state *parent);
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
						    struct cgroup_subsys_state *root);
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
						     struct cgroup_subsys_state *root);
struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos);
bool css_has_online_children(struct cgroup_subsys_state *css);

void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it);
struct task_struct *css_task_iter_next(struct css_task_iter *it);
void css_task_iter_end(struct css_task_iter *it);

struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset,
					 struct cgroup_subsys_state **dst_cssp);
struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset,
					struct cgroup_subsys_state **dst_cssp);

/* Files. */
int cgroup_add_dfl_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_add_legacy_cftypes(struct cgroup_subsys *ss, struct cftype *cfts);
int cgroup_rm_cftypes(struct cftype *cfts);
void cgroup_file_notify(struct cgroup_file *cfile);

/* Paths and membership. */
int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns);
int task_cgroup_path(struct task_struct *task, char *buf, size_t buflen);
int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		     struct task_struct *tsk);
int cgroup_attach_task_all(struct task_struct *from, struct task_struct *tsk);

/* Lookups from outside: a directory, a descriptor or a path of the default hierarchy. */
struct dentry;
struct cgroupstats;
struct cgroup_subsys_state *css_tryget_online_from_dir(struct dentry *dentry, struct cgroup_subsys *ss);
struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss);
struct cgroup_subsys_state *cgroup_get_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss);
struct cgroup *cgroup_get_from_fd(int fd);
struct cgroup *cgroup_get_from_path(const char *path);
int cgroupstats_build(struct cgroupstats *stats, struct dentry *dentry);

/* Cgroup namespaces (namespace.cpp). */
extern struct cgroup_namespace init_cgroup_ns;
extern const struct proc_ns_operations cgroupns_operations;
struct cgroup_namespace *copy_cgroup_ns(unsigned long flags, struct user_namespace *user_ns,
					struct cgroup_namespace *old_ns);
void free_cgroup_ns(struct cgroup_namespace *ns);
int cgroup_transfer_tasks(struct cgroup *to, struct cgroup *from);

#ifdef __cplusplus
}
#endif

static inline void get_cgroup_ns(struct cgroup_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->count);
}

static inline void put_cgroup_ns(struct cgroup_namespace *ns)
{
	if (ns && atomic_dec_and_test(&ns->count))
		free_cgroup_ns(ns);
}

/* Continues a log line with the cgroup's directory name. */
static inline void pr_cont_cgroup_name(struct cgroup *cgrp)
{
	pr_cont_kernfs_name(cgrp->kn);
}

static inline bool cgroup_on_dfl(const struct cgroup *cgrp)
{
	return cgrp->root == &cgrp_dfl_root;
}

static inline bool cgroup_is_dead(const struct cgroup *cgrp)
{
	return !(cgrp->self.flags & CSS_ONLINE);
}

static inline struct cgroup *cgroup_parent(struct cgroup *cgrp)
{
	struct cgroup_subsys_state *parent_css = cgrp->self.parent;

	return parent_css ? container_of(parent_css, struct cgroup, self) : nullptr;
}

/* Whether cgrp is ancestor itself or one of its descendants. */
static inline bool cgroup_is_descendant(struct cgroup *cgrp, struct cgroup *ancestor)
{
	if (cgrp->root != ancestor->root || cgrp->level < ancestor->level)
		return false;
	return cgrp->ancestor_ids[ancestor->level] == ancestor->id;
}

static inline void css_get(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_get(&css->refcnt);
}

/* A reference unless the count already reached zero. */
static inline bool css_tryget(struct cgroup_subsys_state *css)
{
	if (css->flags & CSS_NO_REF)
		return true;
	return percpu_ref_tryget(&css->refcnt);
}

/* A reference unless the css has been killed. */
static inline bool css_tryget_online(struct cgroup_subsys_state *css)
{
	if (css->flags & CSS_NO_REF)
		return true;
	return percpu_ref_tryget_live(&css->refcnt);
}

/* Each controller's two switches under its own name (the same counters as the arrays' entries). */
#define CGROUP_SUBSYS_KEYS(name)                                                                 \
	inline constinit int &name##_cgrp_subsys_enabled_key = cgroup_subsys_enabled_key[name##_cgrp_id]; \
	inline constinit int &name##_cgrp_subsys_on_dfl_key = cgroup_subsys_on_dfl_key[name##_cgrp_id];
CGROUP_SUBSYS_KEYS(cpuset)
CGROUP_SUBSYS_KEYS(cpu)
CGROUP_SUBSYS_KEYS(cpuacct)
CGROUP_SUBSYS_KEYS(io)
CGROUP_SUBSYS_KEYS(memory)
CGROUP_SUBSYS_KEYS(devices)
CGROUP_SUBSYS_KEYS(freezer)
CGROUP_SUBSYS_KEYS(net_cls)
CGROUP_SUBSYS_KEYS(perf_event)
CGROUP_SUBSYS_KEYS(net_prio)
CGROUP_SUBSYS_KEYS(pids)
#undef CGROUP_SUBSYS_KEYS

static inline void css_put(struct cgroup_subsys_state *css)
{
	if (!(css->flags & CSS_NO_REF))
		percpu_ref_put(&css->refcnt);
}

/* The task's css set; caller holds RCU, css_set_lock or cgroup_mutex. */
static inline struct css_set *task_css_set(struct task_struct *task)
{
	return rcu_dereference_raw(task->cgroups);
}

static inline struct cgroup_subsys_state *task_css(struct task_struct *task, int subsys_id)
{
	return task_css_set(task)->subsys[subsys_id];
}

/* The task's css of a controller with a reference, retried while a migration takes it offline. */
static inline struct cgroup_subsys_state *task_get_css(struct task_struct *task, int subsys_id)
{
	struct cgroup_subsys_state *css;

	rcu_read_lock();
	for (;;) {
		css = task_css(task, subsys_id);
		if (css_tryget_online(css))
			break;
		cpu_relax();
	}
	rcu_read_unlock();
	return css;
}

#define css_for_each_child(pos, parent)                                                   \
	for ((pos) = css_next_child(nullptr, (parent)); (pos); (pos) = css_next_child((pos), (parent)))
#define css_for_each_descendant_pre(pos, css)                                             \
	for ((pos) = css_next_descendant_pre(nullptr, (css)); (pos);                      \
	     (pos) = css_next_descendant_pre((pos), (css)))
#define css_for_each_descendant_post(pos, css)                                            \
	for ((pos) = css_next_descendant_post(nullptr, (css)); (pos);                     \
	     (pos) = css_next_descendant_post((pos), (css)))
#define cgroup_taskset_for_each(task, dst_css, tset)                                      \
	for ((task) = cgroup_taskset_first((tset), &(dst_css)); (task);                   \
	     (task) = cgroup_taskset_next((tset), &(dst_css)))
