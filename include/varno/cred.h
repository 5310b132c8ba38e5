/*
 * Task credentials. A cred is never changed once published: a task copies
 * its current credentials (prepare_creds), edits the copy and installs it
 * whole (commit_creds) or throws it away (abort_creds). real_cred is what
 * others see of a task, cred what the task uses when it acts; they differ
 * only while override_creds is in force.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/rcupdate.h>
#include <varno/uidgid.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/sched/user.h>
#include <asm/current.h>

struct key;
struct inode;
struct task_struct;

struct group_info {
	atomic_t usage;
	int ngroups;
	kgid_t gid[0];
};

#define NGROUPS_MAX 65536

/* Default key ring for request-key (jit_keyring). */
#define KEY_REQKEY_DEFL_NO_CHANGE     -1
#define KEY_REQKEY_DEFL_DEFAULT       0
#define KEY_REQKEY_DEFL_THREAD_KEYRING 1

struct cred {
	atomic_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned int securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	kernel_cap_t cap_ambient;
	unsigned char jit_keyring;
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	void *security;
	struct user_struct *user;
	struct user_namespace *user_ns;
	struct group_info *group_info;
	struct callback_head rcu;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct cred init_cred;
extern struct group_info init_groups;

void cred_init(void);
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
const struct cred *get_task_cred(struct task_struct *task);
int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *tsk);
void __put_cred(struct cred *cred);
int set_security_override(struct cred *new_cred, u32 secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx);
/* Files created under new_cred belong to inode's owner and group. */
int set_create_files_as(struct cred *new_cred, struct inode *inode);

void groups_free(struct group_info *group_info);

#ifdef __cplusplus
}
#endif

static inline struct group_info *get_group_info(struct group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}

static inline void put_group_info(struct group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}

static inline struct cred *get_new_cred(struct cred *cred)
{
	atomic_inc(&cred->usage);
	return cred;
}

static inline const struct cred *get_cred(const struct cred *cred)
{
	return get_new_cred(const_cast<struct cred *>(cred));
}

static inline void put_cred(const struct cred *_cred)
{
	struct cred *cred = const_cast<struct cred *>(_cred);

	if (atomic_dec_and_test(&cred->usage))
		__put_cred(cred);
}

/*
 * The current task's subjective credentials. Only the task itself replaces
 * its pointers, so it may read them without RCU.
 */
#define current_cred() (current->cred)
#define current_real_cred() (current->real_cred)
#define current_cred_xxx(xxx) (current_cred()->xxx)
#define current_uid()       (current_cred_xxx(uid))
#define current_gid()       (current_cred_xxx(gid))
#define current_euid()      (current_cred_xxx(euid))
#define current_egid()      (current_cred_xxx(egid))
#define current_fsuid()     (current_cred_xxx(fsuid))
#define current_fsgid()     (current_cred_xxx(fsgid))
#define current_cap()       (current_cred_xxx(cap_effective))
#define current_user()      (current_cred_xxx(user))
#define current_user_ns()   (current_cred_xxx(user_ns))

/* Another task's objective credentials: valid inside an RCU read section. */
#define __task_cred(task) rcu_dereference((task)->real_cred)
#define task_cred_xxx(task, xxx) ({                 \
	__typeof__(((struct cred *)nullptr)->xxx) ___val; \
	rcu_read_lock();                                \
	___val = __task_cred((task))->xxx;              \
	rcu_read_unlock();                              \
	___val;                                         \
})
#define task_uid(task)  (task_cred_xxx((task), uid))
#define task_euid(task) (task_cred_xxx((task), euid))
