/*
 * Services the namespace sets call in subsystems that are not built yet
 * (STAND-INs in kernel/nsproxy_kinds_standin.cpp and kernel/unshare_standin.cpp):
 * IPC and control-group namespaces and descriptor tables. Neither of those
 * kinds of namespace can be created yet, and no task has a descriptor table
 * to unshare.
 */
#pragma once
#include <varno/types.h>

struct ipc_namespace;
struct cgroup_namespace;
struct user_namespace;
struct files_struct;

#ifdef __cplusplus
extern "C" {
#endif

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns, struct ipc_namespace *ns);
void put_ipc_ns(struct ipc_namespace *ns);
struct cgroup_namespace *copy_cgroup_ns(unsigned long flags, struct user_namespace *user_ns,
					struct cgroup_namespace *old_ns);
void put_cgroup_ns(struct cgroup_namespace *ns);

/* With CLONE_FILES: a private copy of the caller's descriptor table when it is shared. */
int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp);
int unshare_files(struct files_struct **displaced);
void put_files_struct(struct files_struct *files);
/* Installs new_fd as the caller's table; the old one is returned for the caller to drop. */
struct files_struct *install_files_struct(struct files_struct *new_fd);

#ifdef __cplusplus
}
#endif
