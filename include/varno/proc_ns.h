/*
 * Namespace kinds as the namespace files (/proc/<pid>/ns/<kind>) and setns
 * see them: one constant operations table per kind.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/ns_common.h>

struct task_struct;
struct nsproxy;
struct user_namespace;
struct file;

struct proc_ns_operations {
	const char *name;
	int type;                                   /* the kind's clone flag */
	struct ns_common *(*get)(struct task_struct *task);
	void (*put)(struct ns_common *ns);
	int (*install)(struct nsproxy *nsproxy, struct ns_common *ns);
	struct user_namespace *(*owner)(struct ns_common *ns);
	struct ns_common *(*get_parent)(struct ns_common *ns); /* hierarchical kinds only */
};

/* Inode numbers of the initial namespaces. */
enum {
	PROC_ROOT_INO = 1,
	PROC_IPC_INIT_INO = 0xEFFFFFFFU,
	PROC_UTS_INIT_INO = 0xEFFFFFFEU,
	PROC_USER_INIT_INO = 0xEFFFFFFDU,
	PROC_PID_INIT_INO = 0xEFFFFFFCU,
	PROC_CGROUP_INIT_INO = 0xEFFFFFFBU,
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct proc_ns_operations pidns_operations;
extern const struct proc_ns_operations utsns_operations;
extern const struct proc_ns_operations userns_operations;

/* An inode number for a new namespace (from the proc inode numbers), and its release. */
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

/* The namespace file open on fd: -EBADF for a bad descriptor, -EINVAL for another file. */
struct file *proc_ns_fget(int fd);

/* The owning user namespace of ns with a reference, if the caller may see it; else -EPERM. */
struct ns_common *ns_get_owner(struct ns_common *ns);

#ifdef __cplusplus
}
#endif

/* The namespace a namespace file's inode stands for. */
#define get_proc_ns(inode) ((struct ns_common *)(inode)->i_private)

static inline int ns_alloc_inum(struct ns_common *ns)
{
	atomic_long_set(&ns->stashed, 0);
	return proc_alloc_inum(&ns->inum);
}

static inline void ns_free_inum(struct ns_common *ns)
{
	proc_free_inum(ns->inum);
}
