/* See fs/mntns_standin.cpp: the per-user count of mount namespaces. */
#pragma once

struct ucounts;
struct user_namespace;

#ifdef __cplusplus
extern "C" {
#endif
/* A charge for one more mount namespace owned by ns, or NULL when the limit is reached. */
struct ucounts *inc_mnt_namespaces(struct user_namespace *ns);
void dec_mnt_namespaces(struct ucounts *ucounts);
#ifdef __cplusplus
}
#endif
