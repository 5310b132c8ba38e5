/*
 * IPC namespaces: the three System V registries, the limits and counters of
 * System V IPC and POSIX message queues, and the namespace's internal
 * mount of the "mqueue" file system (ipc/namespace.cpp).
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/idr.h>
#include <varno/rwsem.h>
#include <varno/ns_common.h>

struct user_namespace;
struct ucounts;
struct vfsmount;
struct task_struct;
struct nsproxy;

/* One registry of System V objects of one kind. */
struct ipc_ids {
	int in_use;
	unsigned short seq;
	struct rw_semaphore rwsem;
	struct idr ipcs_idr;
	int next_id;           /* -1, or the identifier asked for the next creation */
};

struct ipc_namespace {
	atomic_t count;
	struct ipc_ids ids[3];                /* semaphore sets, message queues, segments */

	int sem_ctls[4];                      /* SEMMSL, SEMMNS, SEMOPM, SEMMNI */
	int used_sems;

	unsigned int msg_ctlmax;
	unsigned int msg_ctlmnb;
	unsigned int msg_ctlmni;
	atomic_t msg_bytes;
	atomic_t msg_hdrs;

	size_t shm_ctlmax;
	size_t shm_ctlall;
	unsigned long shm_tot;
	int shm_ctlmni;
	int shm_rmid_forced;

	struct vfsmount *mq_mnt;
	unsigned int mq_queues_count;
	unsigned int mq_queues_max;
	unsigned int mq_msg_max;
	unsigned int mq_msgsize_max;
	unsigned int mq_msg_default;
	unsigned int mq_msgsize_default;

	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct ns_common ns;
};

#define IPC_SEM_IDS 0
#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

/* Defaults of every namespace. */
#define DFLT_QUEUESMAX      256
#define MIN_MSGMAX          1
#define DFLT_MSG            10U
#define DFLT_MSGMAX         10
#define HARD_MSGMAX         65536
#define MIN_MSGSIZEMAX      128
#define DFLT_MSGSIZE        8192U
#define DFLT_MSGSIZEMAX     8192
#define HARD_MSGSIZEMAX     (16 * 1024 * 1024)

#ifdef __cplusplus
extern "C" {
#endif

extern struct ipc_namespace init_ipc_ns;
extern const struct proc_ns_operations ipcns_operations;

/* Without CLONE_NEWIPC old_ns with one more reference, else a new namespace (or an error pointer). */
struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns, struct ipc_namespace *ns);
void put_ipc_ns(struct ipc_namespace *ns);

/* The mqueue file system's side of a namespace (ipc/mqueue.cpp). */
int mq_init_ns(struct ipc_namespace *ns);
void mq_clear_sbinfo(struct ipc_namespace *ns);
void mq_put_mnt(struct ipc_namespace *ns);

#ifdef __cplusplus
}
#endif

static inline struct ipc_namespace *get_ipc_ns(struct ipc_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->count);
	return ns;
}
