/*
 * Pid namespaces: the number spaces a pid's numbers live in. They nest: a
 * task has one number in its own namespace and one in every ancestor, and
 * the first task of a namespace is its init, the reaper of its orphans.
 */
#pragma once
#include <varno/ns_common.h>
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/kref.h>
#include <varno/workqueue.h>
#include <varno/pid.h>
#include <varno/uidgid.h>

struct user_namespace;
struct kmem_cache;
struct vfsmount;
struct dentry;
struct fs_pin;
struct ucounts;

struct pidmap {
	atomic_t nr_free;
	void *page;
};

/* Set in nr_hashed while new numbers may be hashed in the namespace. */
#define PIDNS_HASH_ADDING (1U << 31)

struct pid_namespace {
	struct kref kref;
	struct pidmap pidmap[PIDMAP_ENTRIES];
	struct callback_head rcu;
	int last_pid;
	unsigned int nr_hashed;
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	struct vfsmount *proc_mnt;
	struct dentry *proc_self;
	struct dentry *proc_thread_self;
	struct fs_pin *bacct;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct work_struct proc_work;
	kgid_t pid_gid;
	int hide_pid;
	int reboot;
	struct ns_common ns;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct pid_namespace init_pid_ns;

/* The initial namespace is never freed, so its references are not counted. */
static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		kref_get(&ns->kref);
	return ns;
}

/* The deepest level a pid namespace may have. */
#define MAX_PID_NS_LEVEL 32

void put_pid_ns(struct pid_namespace *ns);
/* Without CLONE_NEWPID old_ns with a reference, else a new child of it (or an error pointer). */
struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns,
				  struct pid_namespace *old_ns);
/* Run by the namespace's exiting init: kills and reaps every other task of the namespace. */
void zap_pid_ns_processes(struct pid_namespace *pid_ns);
/* A reboot request inside a namespace kills its init; 0 in the initial namespace. */
int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd);
/* "ns_last_pid": where the caller's pid namespace starts its next number search. */
struct ctl_table;
int pid_ns_ctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* Unmounts the namespace's internal proc instance once its last number is gone. */
void pid_ns_release_proc(struct pid_namespace *ns);
/* Mounts the namespace's internal proc instance when its init is created. */
int pid_ns_prepare_proc(struct pid_namespace *ns);

#ifdef __cplusplus
}
#endif
