/*
 * Pid namespaces: the number space a pid's numbers live in. Only the
 * initial namespace exists so far; nested namespaces (their creation, the
 * per-level pid caches beyond level 0, teardown) come with their own work.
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

/* STAND-IN until nested pid namespaces exist: only init_pid_ns is ever referenced. */
static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		kref_get(&ns->kref);
	return ns;
}

void put_pid_ns(struct pid_namespace *ns);
/* Mounts the namespace's internal proc instance when its init is created. */
int pid_ns_prepare_proc(struct pid_namespace *ns);

#ifdef __cplusplus
}
#endif
