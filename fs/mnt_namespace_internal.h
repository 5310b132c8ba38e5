/* The per-user count of mount namespaces, and joining one (fs/namespace_ns.cpp). */
#pragma once

struct ucounts;
struct user_namespace;
struct nsproxy;
struct ns_common;

#ifdef __cplusplus
extern "C" {
#endif
/* A charge for one more mount namespace owned by ns, or NULL when the limit is reached. */
struct ucounts *inc_mnt_namespaces(struct user_namespace *ns);
void dec_mnt_namespaces(struct ucounts *ucounts);
/* The install operation of the mount-namespace kind. */
int mntns_install(struct nsproxy *nsproxy, struct ns_common *ns);
#ifdef __cplusplus
}
#endif
