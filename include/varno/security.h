/*
 * The security framework's hooks and the key-ring services that the
 * process and credential code call. The framework itself is not built yet:
 * kernel/security_standin.cpp serves them with the capability module's
 * rules and no other module.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/capability.h>

struct cred;
struct task_struct;
struct user_namespace;
struct inode;
struct key;

/* security_capable's audit argument. */
#define SECURITY_CAP_NOAUDIT 0
#define SECURITY_CAP_AUDIT   1

#ifdef __cplusplus
extern "C" {
#endif

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap);
int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap);
int security_capget(struct task_struct *target, kernel_cap_t *effective,
		    kernel_cap_t *inheritable, kernel_cap_t *permitted);
int security_capset(struct cred *new_cred, const struct cred *old,
		    const kernel_cap_t *effective, const kernel_cap_t *inheritable,
		    const kernel_cap_t *permitted);

int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
int security_kernel_act_as(struct cred *new_cred, u32 secid);
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
int security_kernel_create_files_as(struct cred *new_cred, struct inode *inode);

struct key *key_get(struct key *key);
void key_put(struct key *key);
void key_fsuid_changed(struct task_struct *tsk);
void key_fsgid_changed(struct task_struct *tsk);
int install_thread_keyring_to_cred(struct cred *new_cred);

/* Tracing: may the caller trace child (mode PTRACE_MODE_*), may parent trace the caller. */
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
int security_ptrace_traceme(struct task_struct *parent);

/* Audit record of a capset call (only while the current call is audited). */
void __audit_log_capset(const struct cred *new_cred, const struct cred *old);

#ifdef __cplusplus
}
#endif
