/*
 * The System V IPC registry inside ipc/: identifiers, the generic get,
 * permission checks, lookup and locking, reference-counted RCU-freed
 * objects and the /proc/sysvipc files (util.cpp); the kinds' set-up and
 * tear-down per namespace.
 */
#pragma once
#include <varno/ipc.h>
#include <varno/ipc_namespace.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/err.h>

struct seq_file;

#define SEQ_MULTIPLIER IPCMNI

/* The arguments of one get call. */
struct ipc_params {
	key_t key;
	int flg;
	union {
		size_t size;   /* shared memory */
		int nsems;     /* semaphores */
	} u;
};

/* A kind's hooks into ipcget. */
struct ipc_ops {
	int (*getnew)(struct ipc_namespace *ns, struct ipc_params *params);
	int (*associate)(struct kern_ipc_perm *perm, int flg);
	int (*more_checks)(struct kern_ipc_perm *perm, struct ipc_params *params);
};

#define sem_ids(ns) ((ns)->ids[IPC_SEM_IDS])
#define msg_ids(ns) ((ns)->ids[IPC_MSG_IDS])
#define shm_ids(ns) ((ns)->ids[IPC_SHM_IDS])

static inline int ipcid_to_idx(int id) { return id % SEQ_MULTIPLIER; }
static inline int ipcid_to_seqx(int id) { return id / SEQ_MULTIPLIER; }
static inline bool ipc_checkid(struct kern_ipc_perm *ipcp, int id)
{
	return (unsigned long)ipcid_to_seqx(id) != ipcp->seq;
}

static inline void ipc_lock_object(struct kern_ipc_perm *perm) { spin_lock(&perm->lock); }
static inline void ipc_unlock_object(struct kern_ipc_perm *perm) { spin_unlock(&perm->lock); }
static inline void ipc_assert_locked_object(struct kern_ipc_perm *perm) { lockdep_assert_held(&perm->lock); }
static inline void ipc_unlock(struct kern_ipc_perm *perm)
{
	ipc_unlock_object(perm);
	rcu_read_unlock();
}
/* Whether the object is still live (its lock held). */
static inline bool ipc_valid_object(struct kern_ipc_perm *perm) { return !perm->deleted; }

void ipc_init_ids(struct ipc_ids *ids);
void ipc_destroy_ids(struct ipc_ids *ids);
int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops, struct ipc_params *params);
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *newp, int limit);
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp);
int ipc_get_maxid(struct ipc_ids *ids);
struct kern_ipc_perm *ipc_obtain_object_idr(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id);
int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, short flag);
int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out);
struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids, int id, int cmd,
					     struct ipc64_perm *perm, int extra_perm);
void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out);
void ipc64_perm_to_ipc_perm(struct ipc64_perm *in, struct ipc_perm *out);

void *ipc_alloc(size_t size);
void ipc_free(void *ptr);
void *ipc_rcu_alloc(size_t size);
bool ipc_rcu_getref(void *ptr);
void ipc_rcu_putref(void *ptr, void (*func)(struct rcu_head *head));
void ipc_rcu_free(struct rcu_head *head);
/* The object that an ipc_rcu header's callback head stands in front of. */
void *ipc_rcu_to_struct(struct rcu_head *head);

/* Visits every live object, locked, with rwsem held for writing; free must remove and unlock it. */
void free_ipcs(struct ipc_namespace *ns, struct ipc_ids *ids,
	       void (*free)(struct ipc_namespace *, struct kern_ipc_perm *));

void ipc_init_proc_interface(const char *path, const char *header, int ids,
			     int (*show)(struct seq_file *, void *));

/* The kinds. */
void sem_init_ns(struct ipc_namespace *ns);
void msg_init_ns(struct ipc_namespace *ns);
void shm_init_ns(struct ipc_namespace *ns);
void sem_exit_ns(struct ipc_namespace *ns);
void msg_exit_ns(struct ipc_namespace *ns);
void shm_exit_ns(struct ipc_namespace *ns);
void sem_init(void);
void msg_init(void);
void shm_init(void);
void shm_destroy_orphaned(struct ipc_namespace *ns);

/* The operations behind the system calls, for the 32-bit entries. */
struct msg_msg;
struct sembuf;
struct timespec64;
long do_msg_fill(void __user *dest, struct msg_msg *msg, size_t bufsz);
long do_msgsnd(int msqid, long mtype, void __user *mtext, size_t msgsz, int msgflg);
long do_msgrcv(int msqid, void __user *buf, size_t bufsz, long msgtyp, int msgflg,
	       long (*msg_handler)(void __user *, struct msg_msg *, size_t));
long do_semtimedop(int semid, struct sembuf __user *tsops, unsigned nsops, const struct timespec64 *timeout);

/* The user namespace of the credentials that opened a /proc/sysvipc file. */
struct user_namespace *ipc_seq_user_ns(struct seq_file *s);

/* Registers /proc/sys/fs/mqueue (mq_sysctl.cpp). */
void mq_register_sysctl_table(void);

/* The caller's IPC namespace. */
struct ipc_namespace *current_ipc_ns(void);
