/*
 * User namespaces. Only the initial namespace exists so far (creation,
 * identity maps and setgroups come with the user-namespace work); the
 * credentials and capability checks already walk the parent chain.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/uidgid.h>
#include <varno/workqueue.h>
#include <varno/pid_namespace.h>

struct cred;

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

void __put_user_ns(struct user_namespace *ns);
/* Gives credentials being prepared a new child namespace of their own. */
int create_user_ns(struct cred *new_cred);
/* Whether setgroups may be used inside ns. */
bool userns_may_setgroups(const struct user_namespace *ns);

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
