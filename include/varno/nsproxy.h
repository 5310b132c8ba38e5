/*
 * Namespace sets: the namespaces a task reaches through one shared,
 * reference-counted nsproxy (its user namespace hangs off its credentials
 * instead). Tasks that share every namespace share the proxy; a change to
 * any of them builds a new one.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>

struct task_struct;
struct fs_struct;
struct cred;
struct user_namespace;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct cgroup_namespace;

struct nsproxy {
	atomic_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	/* Where this task's future children get their pid (its own is that of its pid). */
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
	struct cgroup_namespace *cgroup_ns;
};

/* The namespace clone flags handled through the proxy (a new user namespace goes through credentials). */
#define NSPROXY_CLONE_FLAGS                                                                             \
	(0x00020000UL /* mount */ | 0x02000000UL /* cgroup */ | 0x04000000UL /* uts */ |               \
	 0x08000000UL /* ipc */ | 0x20000000UL /* pid */ | 0x40000000UL /* net */)

#ifdef __cplusplus
extern "C" {
#endif

extern struct nsproxy init_nsproxy;

int copy_namespaces(unsigned long flags, struct task_struct *tsk);
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
				      struct user_namespace *user_ns, struct fs_struct *new_fs);
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp,
			       struct cred *new_cred, struct fs_struct *new_fs);
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_nsp);
void exit_task_namespaces(struct task_struct *tsk);
void free_nsproxy(struct nsproxy *ns);
int nsproxy_cache_init(void);

/*
 * The body of setns once the namespace is known: checks the kind against
 * nstype (0 = any), builds a copy of the caller's proxy, lets the kind's
 * install() join it and switches the caller to it.
 */
struct ns_common;
int setns_install_ns(struct ns_common *ns, int nstype);

long sys_unshare(unsigned long unshare_flags);
long sys_setns(int fd, int nstype);

#ifdef __cplusplus
}
#endif

static inline void get_nsproxy(struct nsproxy *ns)
{
	atomic_inc(&ns->count);
}

static inline void put_nsproxy(struct nsproxy *ns)
{
	if (atomic_dec_and_test(&ns->count))
		free_nsproxy(ns);
}
