/*
 * User namespaces: each maps ranges of its own user, group and project ids
 * onto its parent's and so onto kernel ids, and scopes capabilities. The
 * maps are written once (uid_map, gid_map, projid_map) and then never change.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/uidgid.h>
#include <varno/workqueue.h>
#include <varno/ns_common.h>
#include <varno/list.h>
#include <varno/pid_namespace.h>

struct cred;
struct file;
struct seq_file;

#define UID_GID_MAP_MAX_EXTENTS 5

struct uid_gid_extent {
	u32 first;
	u32 lower_first;
	u32 count;
};

struct uid_gid_map {
	u32 nr_extents;
	struct uid_gid_extent extent[UID_GID_MAP_MAX_EXTENTS];
};

#define USERNS_SETGROUPS_ALLOWED 1UL
#define USERNS_INIT_FLAGS USERNS_SETGROUPS_ALLOWED
/* A user namespace whose parent is this deep cannot be made. */
#define MAX_USERNS_LEVEL 32

enum ucount_type {
	UCOUNT_USER_NAMESPACES,
	UCOUNT_PID_NAMESPACES,
	UCOUNT_UTS_NAMESPACES,
	UCOUNT_IPC_NAMESPACES,
	UCOUNT_NET_NAMESPACES,
	UCOUNT_MNT_NAMESPACES,
	UCOUNT_CGROUP_NAMESPACES,
	UCOUNT_COUNTS,
};

struct user_namespace {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	struct uid_gid_map projid_map;
	atomic_t count;
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	kgid_t group;
	struct ns_common ns;
	unsigned long flags;
	struct work_struct work;
	void *set;                  /* sysctl set: the sysctl work fills it */
	void *sysctls;
	struct ucounts *ucounts;
	int ucount_max[UCOUNT_COUNTS];
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct user_namespace init_user_ns;
/* Whether tasks without system-administration capability may make user namespaces. */
extern int unprivileged_userns_clone;

void __put_user_ns(struct user_namespace *ns);
/* Gives credentials being prepared a new child namespace of their own. */
int create_user_ns(struct cred *new_cred);
/* With CLONE_NEWUSER: new credentials in a new namespace, for the caller to commit. */
int unshare_userns(unsigned long unshare_flags, struct cred **new_cred);
/* Whether setgroups may be used inside ns. */
bool userns_may_setgroups(const struct user_namespace *ns);
/* The kernel id the range [id, id + count - 1] of map starts at, or -1 unless one extent holds it all. */
u32 map_id_range_down(const struct uid_gid_map *map, u32 id, u32 count);
/* Whether the caller's user namespace is ns or a descendant of it. */
bool current_in_userns(const struct user_namespace *target_ns);

/*
 * The map and setgroups files of /proc/<pid>/: file->private_data is the
 * file's seq_file, whose private data is the target namespace; file->f_cred
 * are the opener's credentials.
 */
ssize_t proc_uid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos);
ssize_t proc_gid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos);
ssize_t proc_projid_map_write(struct file *file, const char __user *buf, size_t size, loff_t *ppos);
ssize_t proc_setgroups_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
int proc_setgroups_show(struct seq_file *seq, void *v);
extern const struct seq_operations proc_uid_seq_operations;
extern const struct seq_operations proc_gid_seq_operations;
extern const struct seq_operations proc_projid_seq_operations;

/* Per-user namespace counts: one entry per (user namespace, kernel uid). */
struct ucounts {
	struct hlist_node node;
	struct user_namespace *ns;
	kuid_t uid;
	int count;                      /* references, under ucounts_lock */
	atomic_t ucount[UCOUNT_COUNTS];
};

/* Charges one namespace of kind type to uid in ns and every ancestor; NULL past a limit or without memory. */
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type);
void dec_ucount(struct ucounts *ucounts, enum ucount_type type);
void put_ucounts(struct ucounts *ucounts);
bool setup_userns_sysctls(struct user_namespace *ns);
void retire_userns_sysctls(struct user_namespace *ns);

#ifdef __cplusplus
}
#endif

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->count);
	return ns;
}

static inline void put_user_ns(struct user_namespace *ns)
{
	if (ns && atomic_dec_and_test(&ns->count))
		__put_user_ns(ns);
}
