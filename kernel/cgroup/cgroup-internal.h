/*
 * What the files of the control-group core share: the migration context,
 * the lock helpers of control files, and the version-1 pieces.
 */
#pragma once
#include <varno/cgroup.h>
#include <varno/kernfs.h>

/* The loop body becomes the statement of the trailing else, so an empty slot in cgroup_subsys is
   skipped and an else written after the body cannot bind to the macro's if. A break leaves ss and
   ssid at the current entry; a walk that runs out leaves ssid at CGROUP_SUBSYS_COUNT, and ss may
   then be null, so neither should be used as a result. */
#define for_each_subsys(ss, ssid)                                                          \
	for ((ssid) = 0; (ssid) < CGROUP_SUBSYS_COUNT; (ssid)++)                           \
		if (!((ss) = cgroup_subsys[(ssid)])) {                                      \
		} else

/* The mask expression is evaluated again for each id, so a body that changes it affects the ids
   still to come. With mask 0x5, ids 0 and 2 are visited; for id 1 the test short-circuits and ss
   keeps its previous value. */
#define for_each_subsys_in(ss, ssid, mask)                                                 \
	for ((ssid) = 0; (ssid) < CGROUP_SUBSYS_COUNT; (ssid)++)                           \
		if (!((mask) & (1U << (ssid))) || !((ss) = cgroup_subsys[(ssid)])) {        \
		} else

/*
 * for_each_subsys_in for a mask read once before the walk (the callback
 * masks of fork and exit, fixed once the subsystems are up): only its set
 * bits are visited, in the same ascending order.
 */
#define for_each_subsys_of(ss, ssid, mask)                                                 \
	for (unsigned long ss_left_ = (mask) & ((1UL << CGROUP_SUBSYS_COUNT) - 1);          \
	     ss_left_ && ((ssid) = __builtin_ctzl(ss_left_), true); ss_left_ &= ss_left_ - 1) \
		if (!((ss) = cgroup_subsys[(ssid)])) {                                      \
		} else

/* The css sets of one migration, from preload to finish. */
struct cgroup_mgctx {
	struct list_head preloaded_src_csets;
	struct list_head preloaded_dst_csets;
	struct cgroup_taskset tset;
	/* Bit n stands for subsystem id n, as for_each_subsys_in tests it. Sixteen bits hold ids 0 to
	   15; the bit of id 16, 0x10000, would be cut to 0 when stored here. */
	u16 ss_mask;
};

/* The argument must be the variable being initialised: empty list heads point to themselves, and
   the taskset also points to its own source list. A context copied by assignment would still point
   into the original. The values are positional, so reordering the fields of either struct means
   reordering them here. */
#define CGROUP_MGCTX_INIT(name)                                                            \
	{ LIST_HEAD_INIT(name.preloaded_src_csets), LIST_HEAD_INIT(name.preloaded_dst_csets), \
	  { LIST_HEAD_INIT(name.tset.src_csets), LIST_HEAD_INIT(name.tset.dst_csets), 0,      \
	    &name.tset.src_csets, nullptr, nullptr },                                        \
	  0 }

/* Parsed options of a version-1 mount. */
struct cgroup_sb_opts {
	u16 subsys_mask;
	unsigned int flags;
	char *release_agent;
	bool cpuset_clone_children;
	char *name;
	bool none;
};

/* Pid-list file kinds (the private value of the files). */
enum cgroup_filetype {
	/* Zero is also what a static file entry holds when it sets no private value. */
	CGROUP_FILE_PROCS = 0,
	CGROUP_FILE_TASKS = 1,
};

extern struct list_head cgroup_roots;
extern int cgroup_root_count;
extern bool cgrp_dfl_visible;
extern u16 cgroup_no_v1_mask;
extern u16 cgrp_dfl_inhibit_ss_mask;
extern unsigned long cgrp_dfl_implicit_ss_mask;
extern struct workqueue_struct *cgroup_pidlist_destroy_wq;
extern struct workqueue_struct *cgroup_destroy_wq;
/* Declared without a length, so code that sees only this line cannot use sizeof to find the end. */
extern struct cftype cgroup_legacy_base_files[];
/* A holder must not sleep, so blocking allocations and copies to or from user space belong outside
   the lock. */
extern spinlock_t release_agent_path_lock;
extern struct kernfs_syscall_ops cgroup_kf_syscall_ops;

/* Core (cgroup.cpp). */
void get_css_set(struct css_set *cset);
void put_css_set(struct css_set *cset);
struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn, bool drain_offline);
void cgroup_kn_unlock(struct kernfs_node *kn);
struct cgroup *task_cgroup_from_root(struct task_struct *task, struct cgroup_root *root);
struct cgroup *cset_cgroup_from_root(struct css_set *cset, struct cgroup_root *root);
bool cgroup_may_migrate_to(struct cgroup *dst_cgrp);
void cgroup_migrate_finish(struct cgroup_mgctx *mgctx);
/* The source sets gathered here, the destination step, the migration and the finish call all work
   on the same mgctx, so it has to outlive the whole sequence. */
void cgroup_migrate_add_src(struct css_set *src_cset, struct cgroup *dst_cgrp,
			    struct cgroup_mgctx *mgctx);
int cgroup_migrate_prepare_dst(struct cgroup_mgctx *mgctx);
int cgroup_migrate(struct task_struct *leader, bool threadgroup, struct cgroup_mgctx *mgctx,
		   struct cgroup_root *root);
int cgroup_destroy_locked(struct cgroup *cgrp);
void css_task_iter_advance(struct css_task_iter *it);
int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup);
ssize_t __cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off,
			     bool threadgroup);
struct cgroup_root *cgroup_root_from_kf(struct kernfs_root *kf_root);
int rebind_subsystems(struct cgroup_root *dst_root, u16 ss_mask);
void init_cgroup_root(struct cgroup_root *root, struct cgroup_sb_opts *opts);
int cgroup_setup_root(struct cgroup_root *root, u16 ss_mask);
void cgroup_lock_and_drain_offline(struct cgroup *cgrp);
void cgroup_free_root(struct cgroup_root *root);
int cgroup_path_ns_locked(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns);
bool cgroup_ssid_enabled(int ssid);
char *strstrip_cgroup(char *s);

/* Version 1 (cgroup-v1.cpp). */
int parse_cgroupfs_options(char *data, struct cgroup_sb_opts *opts);
void check_for_release(struct cgroup *cgrp);
/* The signature is that of a workqueue handler, which runs in process context and may sleep. */
void cgroup_release_agent(struct work_struct *work);
void cgroup_pidlist_destroy_all(struct cgroup *cgrp);
int cgroup_show_options(struct seq_file *seq, struct kernfs_root *kf_root);
int cgroup_remount(struct kernfs_root *kf_root, int *flags, char *data);
int cgroup_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
/* These four follow the seq_file protocol: stop is called after start even when start found
   nothing, so anything start acquires must be releasable there, and next has to advance pos or a
   later read would repeat an entry. */
void *cgroup_pidlist_start(struct seq_file *s, loff_t *pos);
void *cgroup_pidlist_next(struct seq_file *s, void *v, loff_t *pos);
void cgroup_pidlist_stop(struct seq_file *s, void *v);
int cgroup_pidlist_show(struct seq_file *s, void *v);
