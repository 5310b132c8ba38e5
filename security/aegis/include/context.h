/*
 * Aegis task contexts: the profile a task runs under and the state of
 * change_hat and change_profile, behind the credentials' security pointer.
 */
#pragma once
#include <varno/cred.h>
#include <varno/sched.h>
#include "policy.h"

struct aa_task_cxt {
	struct aa_profile *profile;
	struct aa_profile *onexec;
	struct aa_profile *previous;
	u64 token;
};

static inline struct aa_task_cxt *cred_cxt(const struct cred *cred)
{
	return static_cast<struct aa_task_cxt *>(cred->security);
}

extern "C" {
struct aa_task_cxt *aa_alloc_task_context(gfp_t flags);
void aa_free_task_context(struct aa_task_cxt *cxt);
void aa_dup_task_context(struct aa_task_cxt *new_cxt, const struct aa_task_cxt *old);
int aa_replace_current_profile(struct aa_profile *profile);
int aa_set_current_onexec(struct aa_profile *profile);
int aa_set_current_hat(struct aa_profile *profile, u64 token);
int aa_restore_previous_profile(u64 cookie);
struct aa_profile *aa_get_task_profile(struct task_struct *task);
struct aa_profile *aa_cred_profile(const struct cred *cred);
struct aa_profile *__aa_current_profile(void);
struct aa_profile *aa_current_profile(void);
}
