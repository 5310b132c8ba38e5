/*
 * Aegis profile changes: exec transitions, change_hat and change_profile.
 */
#pragma once
#include "policy.h"

/* Declares how a task's profile changes, either through the exec hooks that lsm.cpp registers or
   on request through the hat and profile calls, whose permtest flag is passed beside the target. */
struct varno_binprm;

extern "C" {
int aegis_bprm_set_creds(struct varno_binprm *bprm);
int aegis_bprm_secureexec(struct varno_binprm *bprm);
void aegis_bprm_committing_creds(struct varno_binprm *bprm);
void aegis_bprm_committed_creds(struct varno_binprm *bprm);
int aa_change_hat(const char *hats[], int count, u64 token, bool permtest);
int aa_change_profile(const char *ns_name, const char *name, bool onexec, bool permtest);
struct aa_profile *find_attach(struct aa_namespace *ns, struct list_head *list, const char *name);
}
